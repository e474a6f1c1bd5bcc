/*
 * Runs the client side of an SSH-2 key exchange, from the two KEXINITs through the Diffie-Hellman,
 * group-exchange or elliptic-curve step to the NEWKEYS that switch each direction to fresh keys.
 * Run pulls the packets it needs one after another; Start and ProcessMessage make the same steps
 * one payload at a time, guided by FStatus. The steps feed each other through members: both
 * KEXINIT payloads, the shares and the encoded secret go into the exchange hash, which the
 * server's signature must cover and from which DeriveKey makes the keys. Session ID, host key blob
 * and strict flag are kept in the connection's TSshKexSession, where a re-exchange finds them.
 */
#include "security/ssh/ScSSH2KeyExchange.h"

#include <algorithm>
#include <array>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "crypto/bigint/DHPrimes.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik {

namespace {

constexpr size_t CookieSize = 16;

// The markers that ride in the key-exchange list of the first KEXINIT only.
constexpr std::string_view ExtInfoClient = "ext-info-c";
constexpr std::string_view StrictClient = "kex-strict-c-v00@openssh.com";
constexpr std::string_view StrictServer = "kex-strict-s-v00@openssh.com";

// RSA host keys outside these sizes are refused: smaller ones can be forged, larger ones
// cost seconds per check (OpenSSH's limits).
constexpr size_t MinRSAHostKeyBits = 1024;
// Both limits are inclusive: 1024 and 16384 bits pass, 1023 and 16385 do not.
constexpr size_t MaxRSAHostKeyBits = 16384;
// ssh-dss signatures are r || s of 20 bytes each: q must have 160 bits.
constexpr size_t DSSSubgroupBits = 160;

// What the negotiated method name decides: the message flow (Family), the hash used for both the
// exchange hash and the key derivation, and the curve or prime.
struct TKexMethod {
    TScKeyExchangeAlgorithm Algorithm;
    TKexFamily Family;
    TScHashAlgorithm Hash;
    TScECName Curve;                   // ECDH only
    const TBigInteger& (*Prime)();     // fixed groups only
};

// The x25519 in rows that are not kfECDH is only filler: ProcessKexInit copies it into FCurve, but
// SendMethodInit reads FCurve for kfECDH alone. The order of rows carries no preference, that
// comes from the client's configured list. Prime is a function, so just the chosen group's prime
// is fetched.
constexpr TKexMethod KexMethods[] = {
    {keCurve25519Sha256, TKexFamily::kfECDH, haSHA2_256, x25519, nullptr},
    {keECDHSha2Nistp521, TKexFamily::kfECDH, haSHA2_512, secp521r1, nullptr},
    {keECDHSha2Nistp384, TKexFamily::kfECDH, haSHA2_384, secp384r1, nullptr},
    {keECDHSha2Nistp256, TKexFamily::kfECDH, haSHA2_256, secp256r1, nullptr},
    {keDHExchSha256, TKexFamily::kfGex, haSHA2_256, x25519, nullptr},
    {keDHGroup16Sha512, TKexFamily::kfDH, haSHA2_512, x25519, &DHPrime4096},
    {keDHGroup18Sha512, TKexFamily::kfDH, haSHA2_512, x25519, &DHPrime8192},
    {keDHGroup14Sha256, TKexFamily::kfDH, haSHA2_256, x25519, &DHPrime2048},
    {keDHGroup14Sha1, TKexFamily::kfDH, haSHA1, x25519, &DHPrime2048},
    {keDHGroup1Sha1, TKexFamily::kfDH, haSHA1, x25519, &DHPrime1024},
    {keDHExchSha1, TKexFamily::kfGex, haSHA1, x25519, nullptr},
};

// A method that can be negotiated by name but has no row here ends the exchange with an error, so
// a new method needs both the name mapping and a row.
const TKexMethod& FindMethod(TScKeyExchangeAlgorithm algorithm) {
    for (const TKexMethod& method : KexMethods) {
        if (method.Algorithm == algorithm) {
            return method;
        }
    }
    throw EScError(seInvalidKeyExchangeAlgorithm);
}

// Holds the same set as IsSSHEncryptThenMac in ScSSH2DataHandler.h. The two must stay equal,
// because the flag derived from this one tells the packet layer whether packet_length travels in
// plain text.
constexpr TScHMACAlgorithm EncryptThenMacAlgorithms[] = {
    hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA2_224_etm, hmacSHA2_384_etm, hmacSHA1_etm};

bool IsEncryptThenMac(TScHMACAlgorithm algorithm) {
    return std::find(std::begin(EncryptThenMacAlgorithms), std::end(EncryptThenMacAlgorithms), algorithm) !=
           std::end(EncryptThenMacAlgorithms);
}

// Folds ASCII letters only and ignores the locale, so the result for algorithm names does not
// depend on the machine's settings.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The non-empty pieces of a comma-separated list, untrimmed.
std::vector<std::string_view> SplitList(std::string_view list) {
    // The views point into list, so the caller's text must outlive the result. ",a,,b" gives "a"
    // and "b"; an empty list gives no names.
    std::vector<std::string_view> names;
    size_t start = 0;
    // The bound is inclusive so that a list ending in a comma, or an empty one, takes a last round
    // with start == size(), finds nothing and leaves the loop.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (end > start) {
            names.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

// Compares exactly, case included, unlike NegotiateAlgorithm, and looks at whole names: a marker
// that is merely part of a longer name does not count.
bool ListHas(std::string_view list, std::string_view name) {
    const auto names = SplitList(list);
    return std::find(names.begin(), names.end(), name) != names.end();
}

[[noreturn]] void Fail(TScErrorCode code, std::string_view detail) {
    throw EScError(std::string(ErrorMessage(code)) + " (" + std::string(detail) + ")", code);
}

// A message that carries more than its fields came from the wire: a protocol error.
void RequireEnd(const TSSHDataReader& reader) {
    if (reader.GetRest() != 0) {
        Fail(seInvalidMessage, "bytes after the last field");
    }
}

// An mpint of an unsigned big-endian value, leading zero bytes dropped first.
void WriteMinimalMPInt(TSSHDataStream& stream, std::span<const uint8_t> magnitude) {
    // A fixed-width secret can begin with zero bytes, which an mpint must not carry: 00 00 1A 2B
    // is written as the number 1A 2B. Both sides hash this encoding, so one byte too many would
    // give different keys. A value of all zeros leaves an empty magnitude.
    size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) {
        ++skip;
    }
    stream.WriteMPInt(magnitude.subspan(skip));
}

// Frees secret bytes now rather than when the owner dies (the storage wipes itself).
template <typename TBytes>
void Wipe(TBytes& bytes) {
    // Swapping with an empty temporary hands the old storage to that temporary, which frees it at
    // the end of the statement; clear() would keep the bytes allocated.
    TBytes().swap(bytes);
}

}  // namespace

// --- transforms -------------------------------------------------------------------------

TSshTransforms::TSshTransforms() = default;
TSshTransforms::TSshTransforms(TSshTransforms&&) noexcept = default;
TSshTransforms& TSshTransforms::operator=(TSshTransforms&&) noexcept = default;
TSshTransforms::~TSshTransforms() = default;

// --- exchanger --------------------------------------------------------------------------

TKeyExchanger::TKeyExchanger(ISsh2KexConnection& connection)
    : FConnection(connection), FFirst(connection.GetKexSession().SessionId.empty()) {
    // FFirst is settled once, here: an empty session ID in the connection means no exchange has
    // got as far as NEWKEYS yet. A re-exchange takes over the existing ID, since it stays the same
    // for the whole connection and enters each key derivation.
    if (!FFirst) {
        FSessionId = connection.GetKexSession().SessionId;
    }
}

// Covers an exchange that ends in an exception half way; after a completed one ProcessNewKeys has
// already wiped and this does nothing more.
TKeyExchanger::~TKeyExchanger() { WipeSecrets(); }

// Picks the first client name that the server also lists, so the client's order decides: "a,b"
// against "b,a" gives "a". Names match regardless of case and the client's spelling is returned.
// With no common name it throws the caller's error code, with both lists in the text.
std::string TKeyExchanger::NegotiateAlgorithm(std::string_view clientList, std::string_view serverList,
                                              TScErrorCode errorCode) {
    const auto serverNames = SplitList(serverList);
    for (std::string_view name : SplitList(clientList)) {
        for (std::string_view serverName : serverNames) {
            if (SameText(name, serverName)) {
                return std::string(name);
            }
        }
    }
    throw EScError(std::string(ErrorMessage(errorCode)) + " (" + std::string(clientList) + " <-> " +
                       std::string(serverList) + ")",
                   errorCode);
}

// Derives length bytes of key material. The first digest covers K, H, the letter and the session
// ID; each further one covers K, H and all digests so far, until there is enough. encodedK must be
// the mpint with its length prefix, as FSharedSecret holds it.
TSecureBytes TKeyExchanger::DeriveKey(TScHashAlgorithm hash, std::span<const uint8_t> encodedK,
                                      std::span<const uint8_t> exchangeHash, char letter,
                                      std::span<const uint8_t> sessionId, size_t length) {
    const std::unique_ptr<THashAlgorithm> hasher = CipherFactory::CreateHash(hash);
    const size_t digestSize = hasher->GetDigestLength();
    // Room for whole digests, plus one spare so that the first digest fits even for length 0. For
    // 64 bytes from a 20-byte hash: 83 / 20 * 20 + 20 = 100 bytes, of which four rounds fill 80
    // and the final resize keeps 64.
    TSecureBytes material((length + digestSize - 1) / digestSize * digestSize + digestSize);
    const uint8_t letterByte = static_cast<uint8_t>(letter);
    hasher->TransformBlock(encodedK);
    hasher->TransformBlock(exchangeHash);
    hasher->TransformBlock(std::span<const uint8_t>(&letterByte, 1));
    hasher->TransformBlock(sessionId);
    hasher->Final(std::span<uint8_t>(material).first(digestSize));
    size_t have = digestSize;
    while (have < length) {
        // Final has ended the previous digest, so the hasher must be restarted before it takes the
        // next round's input.
        hasher->Initialize();
        hasher->TransformBlock(encodedK);
        hasher->TransformBlock(exchangeHash);
        hasher->TransformBlock(std::span<const uint8_t>(material).first(have));
        hasher->Final(std::span<uint8_t>(material).subspan(have, digestSize));
        have += digestSize;
    }
    material.resize(length);
    return material;
}

// --- drivers ----------------------------------------------------------------------------

void TKeyExchanger::Run() {
    // The blocking driver: each step returns only when its message has been sent, or received and
    // checked, and any failure leaves as an exception. The calls follow the same order as the
    // states in ProcessMessage, so a change to one sequence belongs in the other too.
    FPeerStarted = false;
    SendKexInit();
    ProcessKexInit(ReceiveKexPacket());
    SendMethodInit();
    // Group exchange needs one more round trip: the server first sends the group, and the client's
    // share can be computed only after that.
    if (FFamily == TKexFamily::kfGex) {
        ProcessDHGroup(ReceiveKexPacket());
        SendGexInit();
    }
    ProcessReply(ReceiveKexPacket());
    SendNewKeys();
    ProcessNewKeys(ReceiveKexPacket());
}

// Opens an exchange from our side without waiting; the server's answers are then to be passed to
// ProcessMessage, beginning with its KEXINIT in state sWAIT_INIT.
void TKeyExchanger::Start() {
    FPeerStarted = false;
    SendKexInit();
}

// Handles one received payload and sends whatever follows from it. The state alone selects the
// step; each Process method then checks the message type itself, so a message out of order fails
// there.
void TKeyExchanger::ProcessMessage(std::span<const uint8_t> payload) {
    switch (FStatus) {
        case sINITIAL:
            // The server opened this exchange and payload is its KEXINIT. Ours has to go out
            // before the method's first message, and its bytes must be stored in FOwnKexInit
            // before the exchange hash is computed.
            FPeerStarted = true;
            SendKexInit();
            ProcessKexInit(payload);
            SendMethodInit();
            break;
        case sWAIT_INIT:
            ProcessKexInit(payload);
            SendMethodInit();
            break;
        case sWAIT_DHE_GROUP:
            ProcessDHGroup(payload);
            SendGexInit();
            break;
        case sWAIT_DH_REPLY:
        case sWAIT_DHE_REPLY:
        case sWAIT_ECDH_REPLY:
            ProcessReply(payload);
            SendNewKeys();
            break;
        case sWAIT_NEWKEYS:
            ProcessNewKeys(payload);
            break;
        case sFINISHED:
            break;
    }
}

// Returns the next payload that belongs to the exchange. It skips IGNORE, DEBUG and UNIMPLEMENTED,
// turns a DISCONNECT into an exception with the server's text, and leaves the check of other types
// to the caller's ExpectType.
std::vector<uint8_t> TKeyExchanger::ReceiveKexPacket() {
    for (;;) {
        std::vector<uint8_t> payload = FConnection.ReceivePacket();
        // Guards the payload[0] below.
        if (payload.empty()) {
            Fail(seInvalidMessage, "empty payload");
        }
        const uint8_t messageType = payload[0];
        if (messageType == MsgDisconnect) {
            std::string text;
            try {
                TSSHDataReader reader(payload);
                reader.ReadByte();
                reader.ReadUInt32();
                text = reader.ReadAString();
            } catch (const EScError&) {
                // A truncated DISCONNECT still ends the connect; only its text is lost.
            }
            throw EScError::CreateFmt(ErrorMessage(seConnectionClosedWithMessage), {std::string_view(text)},
                                      seConnectionClosedWithMessage);
        }
        if (messageType == MsgIgnore || messageType == MsgDebug || messageType == MsgUnimplemented) {
            // FStrict can become true only when the server's KEXINIT is processed, so a skipped
            // message before it cannot be judged yet. It is counted below, and ProcessKexInit
            // refuses the exchange afterwards if the server turns out to be strict.
            if (FStrict) {
                Unexpected(messageType);
            }
            if (FPeerKexInit.empty()) {
                ++FPacketsBeforeKexInit;
            }
            continue;
        }
        return payload;
    }
}

// Both branches raise seUnexpectedPacketType; just the text tells a strict violation from an
// ordinary wrong message.
void TKeyExchanger::Unexpected(uint8_t messageType) const {
    if (FStrict) {
        throw EScError("Strict key exchange violated: message " + std::to_string(messageType) +
                           " arrived before the server's first NEWKEYS",
                       seUnexpectedPacketType);
    }
    Fail(seUnexpectedPacketType, "message " + std::to_string(messageType));
}

// Also the length check for the callers: once it has passed, the payload has at least its type
// byte. An empty payload is reported as message 0.
void TKeyExchanger::ExpectType(std::span<const uint8_t> payload, uint8_t messageType) const {
    if (payload.empty() || payload[0] != messageType) {
        Unexpected(payload.empty() ? 0 : payload[0]);
    }
}

// --- KEXINIT ----------------------------------------------------------------------------

void TKeyExchanger::SendKexInit() {
    TSshConnectionParameters& parameters = FConnection.GetParameters();
    // Each KEXINIT's lists are built afresh: the markers go into the first one only.
    std::string kexList = parameters.KexAlgorithms;
    // Checked before the markers are appended, because afterwards the list would no longer be
    // empty and an exchange without any real method would be offered.
    if (kexList.empty()) {
        throw EScError(seVerifyKeyExAlgFailed);
    }
    if (FFirst) {
        kexList += ",";
        kexList += ExtInfoClient;
        kexList += ",";
        kexList += StrictClient;
    }
    if (parameters.HostKeyAlgorithms.empty()) {
        throw EScError(seVerifyHostKeyFailed);
    }
    const std::string ciphersClient = Info().CiphersClient().GetAsString();
    const std::string ciphersServer = Info().CiphersServer().GetAsString();
    if (ciphersClient.empty() || ciphersServer.empty()) {
        throw EScError(seVerifyEncAlgFailed);
    }
    const std::string macs = Info().HMacAlgorithms().GetAsString();
    if (macs.empty()) {
        throw EScError(seVerifyMacAlgFailed);
    }
    if (parameters.CompressionClient.empty() || parameters.CompressionServer.empty()) {
        throw EScError(seVerifyCompressAlgFailed);
    }

    // Fresh random bytes in every KEXINIT. They enter the exchange hash, so the client contributes
    // to its uniqueness and an old signature of the server cannot be replayed.
    std::array<uint8_t, CookieSize> cookie{};
    IScRandom& random = parameters.Random != nullptr ? *parameters.Random : DefaultKeyRandom();
    random.Random(cookie);

    TSSHDataStream stream;
    stream.WriteMessageType(MsgKexInit);
    stream.WriteBytes(cookie);
    stream.WriteAString(kexList);
    stream.WriteAString(parameters.HostKeyAlgorithms);
    stream.WriteAString(ciphersClient);
    stream.WriteAString(ciphersServer);
    // One configured MAC list is offered for both directions. ProcessKexInit still negotiates each
    // direction separately, so the two results may differ.
    stream.WriteAString(macs);
    stream.WriteAString(macs);
    stream.WriteAString(parameters.CompressionClient);
    stream.WriteAString(parameters.CompressionServer);
    // The two language lists, left empty.
    stream.WriteAString("");
    stream.WriteAString("");
    // No guessed packet follows our KEXINIT; SendMethodInit runs only after the server's lists are
    // known.
    stream.WriteBool(false);
    stream.WriteInt32(0);
    // The exact payload is kept, since the exchange hash covers it byte for byte; building it
    // again would give another cookie.
    FOwnKexInit.assign(stream.Data().begin(), stream.Data().end());
    // The state is moved on before the packet leaves, so it already expects the server's KEXINIT
    // when that can arrive. The other Send methods keep the same order.
    if (FStatus == sINITIAL) {
        FStatus = sWAIT_INIT;
    }
    FConnection.SendPayload(FOwnKexInit);
}

// Reads the server's lists and settles every algorithm of the exchange, publishing the results to
// the connection information. Nothing may be sent for the method before this has returned, as
// SendMethodInit depends on FFamily, FCurve, FP and FG.
void TKeyExchanger::ProcessKexInit(std::span<const uint8_t> payload) {
    ExpectType(payload, MsgKexInit);
    // A copy, because the payload is needed again for the exchange hash after the caller's buffer
    // may be gone. A non-empty FPeerKexInit also tells ReceiveKexPacket to stop counting early
    // packets.
    FPeerKexInit.assign(payload.begin(), payload.end());
    TSSHDataReader reader(FPeerKexInit);
    reader.ReadByte();
    reader.ReadBytesRef(CookieSize);
    const std::string kexList = reader.ReadAString();
    const std::string hostKeyList = reader.ReadAString();
    const std::string ciphersClient = reader.ReadAString();
    const std::string ciphersServer = reader.ReadAString();
    const std::string macsClient = reader.ReadAString();
    const std::string macsServer = reader.ReadAString();
    const std::string compressionClient = reader.ReadAString();
    const std::string compressionServer = reader.ReadAString();
    reader.ReadStringRef();  // languages, ignored
    reader.ReadStringRef();
    const bool firstKexPacketFollows = reader.ReadBool();
    reader.ReadUInt32();
    RequireEnd(reader);

    // The strict marker counts in the first exchange only; a re-exchange that carries it changes
    // nothing here.
    if (FFirst && ListHas(kexList, StrictServer)) {
        // One IGNORE received ahead of the KEXINIT is enough: ReceiveKexPacket counted 1 and the
        // exchange ends. Such a packet would have shifted the sequence numbers unseen, which
        // strict mode exists to prevent.
        if (FPacketsBeforeKexInit != 0) {
            throw EScError("Strict key exchange violated: the server's KEXINIT was not its first packet",
                           seUnexpectedPacketType);
        }
        FStrict = true;
        // FStrict ends with this exchange's NEWKEYS, while the session's flag is left set.
        FConnection.GetKexSession().StrictKex = true;
    }
    // A guessed packet would have to be told apart and dropped; no client guesses.
    if (firstKexPacketFollows) {
        Fail(seInvalidMessage, "first_kex_packet_follows");
    }

    TSshConnectionParameters& parameters = FConnection.GetParameters();
    // Negotiates with the configured list, not the one sent: the markers SendKexInit appended are
    // not in it, so a server echoing one cannot get it chosen as a method.
    FAlgorithm = CipherFactory::SSHNameToKeyExchangeAlgorithm(
        NegotiateAlgorithm(parameters.KexAlgorithms, kexList, seInvalidKeyExchangeAlgorithm));
    const TKexMethod& method = FindMethod(FAlgorithm);
    FFamily = method.Family;
    FHash = method.Hash;
    FCurve = method.Curve;
    // Fixed groups have their modulus ready now, with generator 2. For group exchange FP and FG
    // are filled by ProcessDHGroup, and the elliptic-curve methods do not use them.
    if (method.Prime != nullptr) {
        FP = method.Prime();
        FG = TBigInteger::CreateFromInt64(2);
    }

    TScSSHClientInfo& info = Info();
    // For RSA the name fixes the signature hash but not the key type: several names share the kind
    // aaRSA. VerifySignature may still replace the name and the hash, but the kind stays.
    FHostKeyAlgorithm = NegotiateAlgorithm(parameters.HostKeyAlgorithms, hostKeyList, seVerifyHostKeyFailed);
    FHostKeyKind = CipherFactory::SSHNameToPublicKeyAlgorithm(FHostKeyAlgorithm);
    FSignatureHash = CipherFactory::SSHHostKeyNameToHashAlgorithm(FHostKeyAlgorithm);
    TScSSHConnectionInfoUtils::SetHostKeyAlgorithm(info, FHostKeyAlgorithm);
    TScSSHConnectionInfoUtils::SetHostKeyType(info, FHostKeyKind);

    FCipherClient = CipherFactory::SSHNameToCipherAlgorithm(
        NegotiateAlgorithm(info.CiphersClient().GetAsString(), ciphersClient, seVerifyEncAlgFailed));
    FCipherServer = CipherFactory::SSHNameToCipherAlgorithm(
        NegotiateAlgorithm(info.CiphersServer().GetAsString(), ciphersServer, seVerifyEncAlgFailed));
    const std::string macs = info.HMacAlgorithms().GetAsString();
    // Each direction is matched against the server's list for that direction: client means what we
    // send, server what we receive.
    FMacClient = CipherFactory::SSHNameToHMACAlgorithm(NegotiateAlgorithm(macs, macsClient, seVerifyMacAlgFailed));
    FMacServer = CipherFactory::SSHNameToHMACAlgorithm(NegotiateAlgorithm(macs, macsServer, seVerifyMacAlgFailed));
    const TScCompressionAlgorithm compressionToServer = CipherFactory::SSHNameToCompressionAlgorithm(
        NegotiateAlgorithm(parameters.CompressionClient, compressionClient, seVerifyCompressAlgFailed));
    const TScCompressionAlgorithm compressionToClient = CipherFactory::SSHNameToCompressionAlgorithm(
        NegotiateAlgorithm(parameters.CompressionServer, compressionServer, seVerifyCompressAlgFailed));
    // The stack carries no compressor.
    if (compressionToServer != csaNone || compressionToClient != csaNone) {
        throw EScError(seVerifyCompressAlgFailed);
    }
    TScSSHConnectionInfoUtils::SetCipherClient(info, FCipherClient);
    TScSSHConnectionInfoUtils::SetCipherServer(info, FCipherServer);
    TScSSHConnectionInfoUtils::SetHMacClient(info, FMacClient);
    TScSSHConnectionInfoUtils::SetHMacServer(info, FMacServer);
    TScSSHConnectionInfoUtils::SetCompressionClient(info, compressionToServer);
    TScSSHConnectionInfoUtils::SetCompressionServer(info, compressionToClient);
}

// The connection information is reached through a pointer that may be null; going through here
// turns that into an EScError instead of a crash.
TScSSHClientInfo& TKeyExchanger::Info() const {
    TScSSHClientInfo* info = FConnection.GetParameters().ClientInfo;
    if (info == nullptr) {
        Fail(seInternalError, "the connection has no connection information");
    }
    return *info;
}

// --- methods ----------------------------------------------------------------------------

void TKeyExchanger::SendMethodInit() {
    // Sends the first message after the KEXINITs. Fixed-group and elliptic-curve methods send the
    // client's share at once; group exchange can only ask for a group and sends its share later in
    // SendGexInit.
    TSSHDataStream stream;
    switch (FFamily) {
        case TKexFamily::kfDH:
            // 64 random bytes make a private exponent of up to 512 bits.
            MakeDHShare(64);
            stream.WriteMessageType(MsgKexDHInit);
            stream.WriteBigInteger(FE);
            FStatus = sWAIT_DH_REPLY;
            break;
        case TKexFamily::kfGex:
            stream.WriteMessageType(MsgKexGexRequest);
            // ComputeExchangeHash writes the same three sizes in the same order. If they differed
            // from what was requested here, the server's signature would not verify.
            stream.WriteInt32(GexMinBits);
            stream.WriteInt32(GexPreferredBits);
            stream.WriteInt32(GexMaxBits);
            FStatus = sWAIT_DHE_GROUP;
            break;
        case TKexFamily::kfECDH: {
            TSshConnectionParameters& parameters = FConnection.GetParameters();
            // A new key pair for each exchange, dropped again in WipeSecrets, so recorded traffic
            // cannot be opened later with a long-term key.
            FEphemeralKey = TScKey::Create();
            FEphemeralKey->GenerateEC(FCurve, parameters.Random);
            FQC = FEphemeralKey->GetECData().Public;
            // The elliptic-curve init uses the same message number as the plain Diffie-Hellman
            // init; the negotiated method tells the server how to read it.
            stream.WriteMessageType(MsgKexDHInit);
            stream.WriteAsString(FQC);
            FStatus = sWAIT_ECDH_REPLY;
            break;
        }
    }
    FConnection.SendPayload(stream.Data());
}

// Takes the server's group, checks it and computes the client's share in it. The group message has
// the same number as the plain Diffie-Hellman reply, hence MsgKexDHReply; FStatus or the order in
// Run keeps the two apart.
void TKeyExchanger::ProcessDHGroup(std::span<const uint8_t> payload) {
    ExpectType(payload, MsgKexDHReply);
    TSSHDataReader reader(payload);
    reader.ReadByte();
    TBigInteger p = reader.ReadAsBigInteger();
    TBigInteger g = reader.ReadAsBigInteger();
    RequireEnd(reader);
    // A group outside what was asked is refused: a small or composite modulus gives a
    // secret a listener can compute, a huge one costs minutes of CPU.
    const size_t bits = p.BitCount();
    if (bits < GexMinBits || bits > GexMaxBits) {
        Fail(seInvalidMessage, "group-exchange prime of " + std::to_string(bits) + " bits");
    }
    if (!p.IsOdd()) {
        Fail(seInvalidMessage, "even group-exchange modulus");
    }
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    // Leaves 2 to p - 2. A generator of 1 would make every share 1, and p - 1 could yield only 1
    // or p - 1, so the secret would be known to anyone.
    if (g.LessThan(two) || g.GreaterThan(p.Subtract(two))) {
        Fail(seInvalidMessage, "group-exchange generator out of range");
    }
    FP = std::move(p);
    FG = std::move(g);
    // The exponent grows with the group: 512 bits for a prime below 2048 bits, 1024 bits from
    // there on.
    MakeDHShare(bits < 2048 ? 64 : 128);
}

// Sends the share that ProcessDHGroup has computed, so it must run after it; FE would otherwise
// not belong to the server's group.
void TKeyExchanger::SendGexInit() {
    TSSHDataStream stream;
    stream.WriteMessageType(MsgKexGexInit);
    stream.WriteBigInteger(FE);
    FStatus = sWAIT_DHE_REPLY;
    FConnection.SendPayload(stream.Data());
}

// Draws the private exponent x into FX and sets FE = g^x mod p. FP and FG must be set before.
void TKeyExchanger::MakeDHShare(size_t byteCount) {
    TSecureBytes randomBytes(byteCount);
    IScRandom* random = FConnection.GetParameters().Random;
    (random != nullptr ? *random : DefaultKeyRandom()).Random(randomBytes);
    FX = TBigInteger::CreateFromBytes(randomBytes);
    // x of 0 or 1 would give e = 1 or g (a chance of 2^-511): moved out of reach.
    if (FX.BitCount() < 2) {
        // 0 becomes 2 and 1 becomes 3.
        FX = FX.AddInt(2);
    }
    // epSecret tells ModPow that the exponent is private; the same holds for the second use of FX
    // in ComputeDHSecret.
    FE = FG.ModPow(FX, FP, TExponentPrivacy::epSecret);
}

void TKeyExchanger::CheckServerF() const {
    // 1 < f < p - 1: f = 0, 1 or p - 1 gives a K the listener knows.
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    // With p = 23 the accepted values are 2 to 21; 22 is -1 mod p, and its powers are only 1 and
    // 22.
    if (FF.LessOrEqual(one) || FF.GreaterOrEqual(FP.Subtract(one))) {
        throw EScError(seServerF_OutOfRange);
    }
}

// K = f^x mod p, stored already encoded as an mpint. CheckServerF must have passed first.
void TKeyExchanger::ComputeDHSecret() {
    const TBigInteger k = FF.ModPow(FX, FP, TExponentPrivacy::epSecret);
    std::vector<uint8_t> magnitude = k.GetBytes();
    TSSHDataStream stream;
    WriteMinimalMPInt(stream, magnitude);
    // The magnitude sits in an ordinary vector that does not clear itself, so the secret is erased
    // by hand.
    SecureWipe(magnitude);
    FSharedSecret = stream.ToBytes();
}

// Combines our ephemeral private key with the server's share FQS and stores the secret in the same
// mpint form as ComputeDHSecret, so hashing and key derivation need not know which method ran.
void TKeyExchanger::ComputeECDHSecret() {
    TSecureBytes secret;
    try {
        secret = FEphemeralKey->DeriveSecret(FQS);
    } catch (const EScError& error) {
        // A share that is no point of the curve (infinity included), or an X25519 result
        // of zero (a low-order point): the server's share is refused.
        if (error.ErrorCode() == seWrongECPointFormat || error.ErrorCode() == seInvalidInputArgs) {
            throw EScError(seIllegalKeyShareParameters);
        }
        // Other failures have nothing to do with the server's share and pass on unchanged.
        throw;
    }
    TSSHDataStream stream;
    WriteMinimalMPInt(stream, secret);
    FSharedSecret = stream.ToBytes();
}

// --- reply, host key, signature ---------------------------------------------------------

void TKeyExchanger::ProcessReply(std::span<const uint8_t> payload) {
    // Elliptic-curve and fixed-group replies share one message number; only the group-exchange
    // reply has its own.
    ExpectType(payload, FFamily == TKexFamily::kfGex ? MsgKexGexReply : MsgKexDHReply);
    TSSHDataReader reader(payload);
    reader.ReadByte();
    const std::vector<uint8_t> hostKeyBlob = reader.ReadString();
    // The middle field is the one difference between the families: a point or X25519 share as raw
    // bytes, otherwise the number f.
    if (FFamily == TKexFamily::kfECDH) {
        FQS = reader.ReadString();
    } else {
        FF = reader.ReadAsBigInteger();
    }
    const std::vector<uint8_t> signatureBlob = reader.ReadString();
    RequireEnd(reader);

    // The host key is read and checked before any work is done with the server's values.
    const std::shared_ptr<TScKey> hostKey = ReadHostKey(hostKeyBlob);
    if (FFamily == TKexFamily::kfECDH) {
        ComputeECDHSecret();
    } else {
        CheckServerF();
        ComputeDHSecret();
    }
    // Needs FSharedSecret, so it cannot move above the secret's computation.
    ComputeExchangeHash(hostKeyBlob);
    VerifySignature(*hostKey, signatureBlob);
    // The first exchange hash becomes the session ID, taken only after its signature has verified.
    // It must be set before SendNewKeys, which stores it in the session and derives keys with it.
    if (FFirst) {
        FSessionId.assign(FExchangeHash.begin(), FExchangeHash.end());
    }
    // Comes last so that the application is asked only about a key whose private half the server
    // has just proved to hold.
    DecideTrust(*hostKey, hostKeyBlob);
}

// Imports the server's host key and refuses one that does not fit the negotiation or the size
// limits. The type name is read separately first, so a blob of another type is rejected before it
// is imported.
std::shared_ptr<TScKey> TKeyExchanger::ReadHostKey(std::span<const uint8_t> blob) const {
    std::string typeName;
    {
        TSSHDataReader reader(blob);
        typeName = reader.ReadAString();
    }
    // The key's type must be the negotiated one: "ssh-rsa" for every RSA signature name,
    // and for ECDSA the negotiated curve.
    const std::string expected = FHostKeyKind == aaRSA ? std::string("ssh-rsa") : FHostKeyAlgorithm;
    if (!SameText(typeName, expected)) {
        Fail(seVerifyHostKeyFailed, "host key of type " + typeName);
    }
    auto key = TScKey::Create();
    key->ImportSSHPublicBlob(blob);
    switch (key->GetAlgorithm()) {
        case aaRSA: {
            const size_t bits = static_cast<size_t>(key->GetBitCount());
            if (bits < MinRSAHostKeyBits || bits > MaxRSAHostKeyBits) {
                Fail(seHostKeyNotVerifed, "RSA host key of " + std::to_string(bits) + " bits");
            }
            break;
        }
        case aaDSA:
            // q is the order of the subgroup that r and s are reduced by, so another size would
            // not fit the 20-byte halves of the signature.
            if (key->GetDSAData().Q.BitCount() != DSSSubgroupBits) {
                throw EScError(seBrokenKey);
            }
            break;
        case aaEC: {
            // The curve identifier inside the blob must be the one its name states.
            const TScECData ec = key->GetECData();
            if (!SameText(CipherFactory::GetSSHHostKeyName(aaEC, ec.Curve), typeName)) {
                Fail(seVerifyHostKeyFailed, "host key curve differs from its name");
            }
            break;
        }
    }
    return key;
}

// Hashes, in a fixed order, everything both sides have seen plus the secret. The server hashes the
// same bytes, so a list altered on the way shows up as a signature that does not verify.
void TKeyExchanger::ComputeExchangeHash(std::span<const uint8_t> hostKeyBlob) {
    const TSshConnectionParameters& parameters = FConnection.GetParameters();
    TSSHDataStream stream(4096);
    stream.WriteAString(parameters.ClientVersion);
    stream.WriteAString(parameters.ServerVersion);
    stream.WriteAsString(FOwnKexInit);
    stream.WriteAsString(FPeerKexInit);
    stream.WriteAsString(hostKeyBlob);
    switch (FFamily) {
        case TKexFamily::kfECDH:
            stream.WriteAsString(FQC);
            stream.WriteAsString(FQS);
            break;
        case TKexFamily::kfGex:
            // Group exchange adds the requested sizes and the group, then falls through to the two
            // shares it has in common with plain Diffie-Hellman.
            stream.WriteInt32(GexMinBits);
            stream.WriteInt32(GexPreferredBits);
            stream.WriteInt32(GexMaxBits);
            stream.WriteBigInteger(FP);
            stream.WriteBigInteger(FG);
            [[fallthrough]];
        case TKexFamily::kfDH:
            stream.WriteBigInteger(FE);
            stream.WriteBigInteger(FF);
            break;
    }
    // Written raw because FSharedSecret already carries its mpint length; WriteAsString would
    // prefix a second one.
    stream.WriteBytes(FSharedSecret);
    const std::unique_ptr<THashAlgorithm> hasher = CipherFactory::CreateHash(FHash);
    FExchangeHash = hasher->ComputeHash(stream.Data());
}

// Checks the server's signature over the exchange hash. The blob holds a signature name and the
// signature itself, and the name may differ from the negotiated one only as allowed below.
void TKeyExchanger::VerifySignature(const TScKey& hostKey, std::span<const uint8_t> signatureBlob) {
    TSSHDataReader reader(signatureBlob);
    const std::string signatureName = reader.ReadAString();
    const std::span<const uint8_t> signature = reader.ReadStringRef();
    RequireEnd(reader);

    if (signatureName != FHostKeyAlgorithm) {
        // Another signature name of the same key (an RSA key signing with rsa-sha2-512
        // where rsa-sha2-256 was agreed) is taken when the client offers it too.
        bool sameKind = false;
        // A name the lookup does not know raises an error there; here it simply counts as another
        // kind and is refused.
        try {
            sameKind = CipherFactory::SSHNameToPublicKeyAlgorithm(signatureName) == FHostKeyKind;
        } catch (const EScError&) {
            sameKind = false;
        }
        if (!sameKind || (FHostKeyKind != aaRSA && !SameText(signatureName, FHostKeyAlgorithm))) {
            Fail(seVerifyHostKeyFailed, "signature " + signatureName);
        }
        // The single signature name takes the place of the client list, so this succeeds only if
        // the configured list contains it. With rsa-sha2-256 agreed and a rsa-sha2-512 signature,
        // both offered, the name and FSignatureHash change to the latter.
        FHostKeyAlgorithm = NegotiateAlgorithm(signatureName, FConnection.GetParameters().HostKeyAlgorithms,
                                                          seVerifyHostKeyFailed);
        FSignatureHash = CipherFactory::SSHHostKeyNameToHashAlgorithm(FHostKeyAlgorithm);
        TScSSHConnectionInfoUtils::SetHostKeyAlgorithm(Info(), FHostKeyAlgorithm);
    }

    bool verified = false;
    switch (hostKey.GetAlgorithm()) {
        case aaRSA: {
            // Some servers strip the leading zero bytes of the signature: put them back.
            const size_t modulusBytes = static_cast<size_t>(hostKey.GetByteCount());
            // For a 2048-bit key a signature of 255 bytes gets one zero byte in front to make 256.
            // One longer than the modulus is not tried at all: verified stays false and the
            // exchange fails.
            if (signature.size() <= modulusBytes) {
                std::vector<uint8_t> padded(modulusBytes - signature.size(), 0);
                padded.insert(padded.end(), signature.begin(), signature.end());
                verified = hostKey.VerifySign(FExchangeHash, padded, FSignatureHash, pmPKCS1);
            }
            break;
        }
        case aaDSA:
            verified = hostKey.VerifySign(FExchangeHash, signature, haSHA1, pmPKCS1, nullptr, sfSSH);
            break;
        case aaEC: {
            const TScECName curve = hostKey.GetECData().Curve;
            // For elliptic-curve keys the hash follows from the curve of the key, so
            // FSignatureHash is not used here.
            const TScHashAlgorithm hash = CipherFactory::GetSSHSignatureHash(aaEC, curve);
            verified = hostKey.VerifySign(FExchangeHash, signature, hash, pmPKCS1, nullptr, sfSSH);
            break;
        }
    }
    if (!verified) {
        throw EScError(seHostKeyNotVerifed);
    }
}

// Decides whether the verified key is one the client accepts. In the first exchange a stored key
// that matches is enough; otherwise the application's handler has the last word, and with neither
// the key is refused.
void TKeyExchanger::DecideTrust(const TScKey& hostKey, std::span<const uint8_t> hostKeyBlob) {
    TSshKexSession& session = FConnection.GetKexSession();
    if (!FFirst) {
        // A re-exchange, whoever started it, must present the key accepted at connect;
        // the application is not asked again.
        if (!std::equal(hostKeyBlob.begin(), hostKeyBlob.end(), session.HostKeyBlob.begin(),
                        session.HostKeyBlob.end())) {
            Fail(seHostKeyNotVerifed, "the host key changed in a re-exchange");
        }
        return;
    }
    TSshConnectionParameters& parameters = FConnection.GetParameters();
    bool accepted = false;
    if (parameters.HostKey) {
        try {
            const std::vector<uint8_t> stored = parameters.HostKey->ExportSSHPublicBlob();
            // Compares the whole exported blob, so type and every parameter must be equal. A
            // stored key that cannot be exported counts as no match and leaves the decision to the
            // handler.
            accepted = std::equal(stored.begin(), stored.end(), hostKeyBlob.begin(), hostKeyBlob.end());
        } catch (const Exception&) {
            accepted = false;
        }
    }
    if (!accepted && parameters.OnServerKeyValidate) {
        parameters.OnServerKeyValidate(*this, hostKey, accepted);
    }
    if (!accepted) {
        throw EScError(seHostKeyNotVerifed);
    }
    // Remembered so that later exchanges on this connection can demand exactly the same bytes.
    session.HostKeyBlob.assign(hostKeyBlob.begin(), hostKeyBlob.end());
}

// --- NEWKEYS ----------------------------------------------------------------------------

void TKeyExchanger::SendNewKeys() {
    // NEWKEYS itself still goes out under the old keys, and everything after it under the new
    // ones. So the packet is sent first and SetOutgoingKeys called afterwards; swapping the two
    // would make NEWKEYS unreadable to the server.
    FStatus = sWAIT_NEWKEYS;
    const uint8_t newKeys = MsgNewKeys;
    FConnection.SendPayload(std::span<const uint8_t>(&newKeys, 1));
    // From now on an exchanger created for this connection sees a session ID and treats its
    // exchange as a re-exchange.
    if (FFirst) {
        FConnection.GetKexSession().SessionId = FSessionId;
    }
    FConnection.SetOutgoingKeys(CreateTransforms(true));
}

// The server's NEWKEYS is the last packet under its old keys, so the incoming keys change here,
// independently of the outgoing ones.
void TKeyExchanger::ProcessNewKeys(std::span<const uint8_t> payload) {
    ExpectType(payload, MsgNewKeys);
    if (payload.size() != 1) {
        Fail(seInvalidMessage, "NEWKEYS with data");
    }
    FConnection.SetIncomingKeys(CreateTransforms(false));
    FStatus = sFINISHED;
    // The strict rules of the first exchange end with the server's NEWKEYS.
    FStrict = false;
    // Must follow CreateTransforms, which needs FSharedSecret; both directions have their keys by
    // now, as SendNewKeys ran earlier.
    WipeSecrets();
}

// Derives IV, cipher key and MAC key for one direction and sets up the cipher and MAC with them.
// Both calls work from the same secret, hash and session ID, and only the letters keep the two
// directions' keys apart.
TSshTransforms TKeyExchanger::CreateTransforms(bool outgoing) const {
    TSshTransforms transforms;
    transforms.CipherAlgorithm = outgoing ? FCipherClient : FCipherServer;
    transforms.MacAlgorithm = outgoing ? FMacClient : FMacServer;
    transforms.EncryptThenMac = IsEncryptThenMac(transforms.MacAlgorithm);
    // Outgoing uses 'A' for the IV, 'C' for the cipher key and 'E' for the MAC key; incoming 'B',
    // 'D' and 'F'. The offsets 2 and 4 below step through them. The letters are tied to the
    // client's role: a server would swap the two sets.
    const char first = outgoing ? 'A' : 'B';
    const TSecureBytes iv = DeriveKey(FHash, FSharedSecret, FExchangeHash, first, FSessionId,
                                      CipherFactory::GetBlockSize(transforms.CipherAlgorithm));
    const TSecureBytes key = DeriveKey(FHash, FSharedSecret, FExchangeHash, static_cast<char>(first + 2), FSessionId,
                                       CipherFactory::GetKeySize(transforms.CipherAlgorithm));
    const TSecureBytes macKey = DeriveKey(FHash, FSharedSecret, FExchangeHash, static_cast<char>(first + 4),
                                          FSessionId, CipherFactory::GetHMACSize(transforms.MacAlgorithm));
    transforms.Cipher = CipherFactory::CreateCipher(transforms.CipherAlgorithm, key, iv);
    // A cipher object works in one direction only, as the packet layer uses it either to build or
    // to decode.
    if (outgoing) {
        transforms.Cipher->CreateEncryptor();
    } else {
        transforms.Cipher->CreateDecryptor();
    }
    transforms.Mac = CipherFactory::CreateHMAC(transforms.MacAlgorithm, macKey);
    return transforms;
}

// Clears the private exponent, the shared secret and the ephemeral key. It can be called again
// without effect, which ProcessNewKeys followed by the destructor relies on.
void TKeyExchanger::WipeSecrets() {
    FX.SetZero();
    Wipe(FSharedSecret);
    FEphemeralKey.reset();
}

}  // namespace halvik
