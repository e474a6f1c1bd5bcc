/*
 * Plays the server side of an SSH key exchange in memory, with no socket. The constructor queues
 * the server's KEXINIT; after that SendPayload takes each client message and queues the answer
 * before it returns, and ReceivePacket hands out the queue in order. The script chooses the
 * algorithms offered and bends single messages, such as forced shares, trailing octets or extra
 * packets. The server computes the exchange hash and the six keys itself while building its reply,
 * so a test can compare them with the transforms the client installs through SetOutgoingKeys and
 * SetIncomingKeys.
 */
#include "tests/security/SshKexTestServer.h"

#include <algorithm>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "crypto/bigint/DHPrimes.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/ssh/ScSSHData.h"

namespace halvik::test {

namespace {

// The limit on tries when the script asks for a rare value. A zero top octet turns up about once
// in 256 draws, so reaching it means that the wish cannot be met.
constexpr int MaxRedraws = 20000;

// The default covers curve25519, nistp256, group14-sha256 and group-exchange-sha256.
TScHashAlgorithm MethodHash(TScKeyExchangeAlgorithm algorithm) {
    switch (algorithm) {
        case keDHGroup14Sha1:
        case keDHGroup1Sha1:
        case keDHExchSha1:
            return haSHA1;
        case keECDHSha2Nistp384:
            return haSHA2_384;
        case keECDHSha2Nistp521:
        case keDHGroup16Sha512:
        case keDHGroup18Sha512:
            return haSHA2_512;
        default:
            return haSHA2_256;
    }
}

bool IsECDH(TScKeyExchangeAlgorithm algorithm) {
    return algorithm == keCurve25519Sha256 || algorithm == keECDHSha2Nistp256 ||
           algorithm == keECDHSha2Nistp384 || algorithm == keECDHSha2Nistp521;
}

// These methods get their group by a message of its own, and the exchange hash then covers the
// requested sizes, p and g as well.
bool IsGex(TScKeyExchangeAlgorithm algorithm) { return algorithm == keDHExchSha1 || algorithm == keDHExchSha256; }

TScECName MethodCurve(TScKeyExchangeAlgorithm algorithm) {
    switch (algorithm) {
        case keECDHSha2Nistp256:
            return secp256r1;
        case keECDHSha2Nistp384:
            return secp384r1;
        case keECDHSha2Nistp521:
            return secp521r1;
        default:
            return x25519;
    }
}

// Meant for the fixed groups only: the default serves both group14 methods, which differ just in
// their hash.
const TBigInteger& FixedPrime(TScKeyExchangeAlgorithm algorithm) {
    switch (algorithm) {
        case keDHGroup1Sha1:
            return DHPrime1024();
        case keDHGroup16Sha512:
            return DHPrime4096();
        case keDHGroup18Sha512:
            return DHPrime8192();
        default:
            return DHPrime2048();
    }
}

std::vector<uint8_t> ToVector(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }

// The magnitude of an SSH-form ECDSA component, without its sign byte.
size_t MPIntMagnitudeSize(std::span<const uint8_t> value) {
    // A positive value whose top bit is set carries a zero octet in front, so 33 octets starting
    // with 00 count as 32. An empty value counts as 0.
    return !value.empty() && value[0] == 0 ? value.size() - 1 : value.size();
}

}  // namespace

std::vector<uint8_t> RSABlob(const TBigInteger& e, const TBigInteger& n) {
    TSSHDataStream out;
    out.WriteAString("ssh-rsa");
    out.WriteBigInteger(e);
    out.WriteBigInteger(n);
    return ToVector(out.Data());
}

std::vector<uint8_t> DSABlob(const TBigInteger& p, const TBigInteger& q, const TBigInteger& g, const TBigInteger& y) {
    TSSHDataStream out;
    out.WriteAString("ssh-dss");
    out.WriteBigInteger(p);
    out.WriteBigInteger(q);
    out.WriteBigInteger(g);
    out.WriteBigInteger(y);
    return ToVector(out.Data());
}

// The name, curve and point are written as given, with no check that they belong together, so a
// test can also build blobs that do not match.
std::vector<uint8_t> ECDSABlob(std::string_view name, std::string_view curve, std::span<const uint8_t> point) {
    TSSHDataStream out;
    out.WriteAString(name);
    out.WriteAString(curve);
    out.WriteAsString(point);
    return ToVector(out.Data());
}

TSshKexTestServer::TSshKexTestServer(std::shared_ptr<TScKey> hostKey, TSshKexServerScript script)
    : FHostKey(std::move(hostKey)), FScript(std::move(script)) {
    FParameters.KexAlgorithms =
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
        "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
        "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1,"
        "diffie-hellman-group-exchange-sha1";
    FParameters.HostKeyAlgorithms =
        "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa,"
        "ssh-dss";
    FParameters.CompressionClient = "none";
    FParameters.CompressionServer = "none";
    FParameters.ClientVersion = "SSH-2.0-Halvik_10.5";
    // The text after the blank belongs to the identification string, so the exchange hash has to
    // cover it too.
    FParameters.ServerVersion = "SSH-2.0-TestServer_1.0 comment";
    FParameters.OnServerKeyValidate = [](TKeyExchanger&, const TScKey&, bool& accept) { accept = true; };
    // FParameters keeps the address of this object's FInfo, so a copy of the server would still
    // point at the first one's.
    FParameters.ClientInfo = &FInfo;
    SetClientCiphers("aes128-ctr");
    SetClientMacs("hmac-sha2-256");
    // The KEXINIT is queued here, so the client can read it before sending its own.
    ServerStartExchange();
}

void TSshKexTestServer::SetClientCiphers(std::string_view names) {
    TScSSHCiphers ciphers;
    size_t start = 0;
    while (start < names.size()) {
        // The last name has no comma behind it: find gives npos and min cuts that to the size. For
        // "a,bc" the rounds take 0 to 1 and 2 to 4, then start is 5 and the loop ends. An empty
        // list adds nothing.
        const size_t end = std::min(names.find(',', start), names.size());
        ciphers.Add(CipherFactory::SSHNameToCipherAlgorithm(names.substr(start, end - start)));
        start = end + 1;
    }
    TScSSHConnectionInfoUtils::SetCiphersClient(FInfo, ciphers);
    TScSSHConnectionInfoUtils::SetCiphersServer(FInfo, ciphers);
}

void TSshKexTestServer::SetClientMacs(std::string_view names) {
    TScSSHHMacAlgorithms macs;
    size_t start = 0;
    while (start < names.size()) {
        const size_t end = std::min(names.find(',', start), names.size());
        macs.Add(CipherFactory::SSHNameToHMACAlgorithm(names.substr(start, end - start)));
        start = end + 1;
    }
    TScSSHConnectionInfoUtils::SetHMacAlgorithms(FInfo, macs);
}

TSshKexTestServer::~TSshKexTestServer() = default;

// Puts the script's extra message in front of the payload when this is the chosen point. Payloads
// queued with iaNone never get one.
void TSshKexTestServer::Queue(std::vector<uint8_t> payload, TInjectAt at) {
    if (at != TInjectAt::iaNone && FScript.InjectAt == at) {
        TSSHDataStream extra;
        extra.WriteByte(FScript.InjectType);
        switch (FScript.InjectType) {
            case 1:  // DISCONNECT
                // The reason code for a disconnect by the application, followed by the description
                // and the language tag.
                extra.WriteInt32(11);
                extra.WriteAString("closed by the test server");
                extra.WriteAString("");
                break;
            case 4:  // DEBUG
                extra.WriteBool(false);
                extra.WriteAString("debug text");
                extra.WriteAString("");
                break;
            // The type octet is already written as the script gave it, so any other number also
            // goes out with this one-string body.
            default:  // IGNORE
                extra.WriteAString("padding");
                break;
        }
        FQueue.push_back(ToVector(extra.Data()));
    }
    FQueue.push_back(std::move(payload));
}

std::vector<uint8_t> TSshKexTestServer::BuildKexInit() const {
    TSSHDataStream out;
    out.WriteByte(20);
    // A fixed cookie keeps the server's KEXINIT the same for the same script.
    const uint8_t cookie[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    out.WriteBytes(cookie);
    std::string kex = FScript.KexAlgorithms;
    if (FScript.Strict) {
        // The marker goes only into the list sent. FScript.KexAlgorithms stays without it, so the
        // negotiation in OnClientKexInit cannot pick it as a method.
        kex += ",kex-strict-s-v00@openssh.com";
    }
    out.WriteAString(kex);
    out.WriteAString(FScript.HostKeyAlgorithms);
    // Ciphers, MACs and compression are each listed twice, for client to server and then server to
    // client; the script has one list for both directions.
    out.WriteAString(FScript.Ciphers);
    out.WriteAString(FScript.Ciphers);
    out.WriteAString(FScript.Macs);
    out.WriteAString(FScript.Macs);
    out.WriteAString(FScript.Compression);
    out.WriteAString(FScript.Compression);
    out.WriteAString("");
    out.WriteAString("");
    out.WriteBool(FScript.FirstKexPacketFollows);
    out.WriteInt32(0);
    // An octet after the reserved field, where the message should end. It is part of the stored
    // KEXINIT and so of the exchange hash.
    if (FScript.TrailingKexInit) {
        out.WriteByte(0);
    }
    return ToVector(out.Data());
}

void TSshKexTestServer::ServerStartExchange() {
    // The payload is kept exactly as sent because the exchange hash covers its octets. The flag
    // stops a second KEXINIT in the same exchange.
    FServerKexInit = BuildKexInit();
    FServerKexInitSent = true;
    Queue(FServerKexInit, TInjectAt::iaKexInit);
}

std::vector<uint8_t> TSshKexTestServer::PopPacket() {
    // Everything runs on the caller's thread, so waiting could never bring a packet; an empty
    // queue is an error at once.
    if (FQueue.empty()) {
        throw EScError("the test server has nothing to send");
    }
    std::vector<uint8_t> payload = std::move(FQueue.front());
    FQueue.pop_front();
    return payload;
}

std::vector<uint8_t> TSshKexTestServer::ReceivePacket() {
    // Both counters are seen from the client: FSequenceIn counts what it receives and FSequenceOut
    // what it sends, even an empty payload.
    ++FSequenceIn;
    return PopPacket();
}

void TSshKexTestServer::SendPayload(std::span<const uint8_t> payload) {
    ++FSequenceOut;
    if (payload.empty()) {
        return;
    }
    // 20 is KEXINIT, 30 the DH or ECDH share, 32 the group-exchange share and 34 the group
    // request. Others, such as the client's NEWKEYS, are counted but need no answer, as the
    // server's keys are derived with its reply.
    switch (payload[0]) {
        case 20:
            OnClientKexInit(payload);
            break;
        case 30:
        case 32:
            OnDHInit(payload);
            break;
        case 34:
            OnGexRequest(payload);
            break;
        default:
            break;
    }
}

void TSshKexTestServer::OnClientKexInit(std::span<const uint8_t> payload) {
    FClientKexInit = ToVector(payload);
    FClientKexInits.push_back(FClientKexInit);
    // In a re-exchange that the client starts, the server has not sent its KEXINIT yet and answers
    // with it here.
    if (!FServerKexInitSent) {
        ServerStartExchange();
    }
    TSSHDataReader reader(FClientKexInit);
    reader.ReadByte();
    reader.ReadBytesRef(16);
    const std::string kex = reader.ReadAString();
    const std::string hostKeys = reader.ReadAString();
    const std::string ciphersClient = reader.ReadAString();
    const std::string ciphersServer = reader.ReadAString();
    const std::string macsClient = reader.ReadAString();
    const std::string macsServer = reader.ReadAString();
    // The server's choice; where there is none the client fails on its own and the server
    // says nothing more.
    try {
        FAlgorithm = CipherFactory::SSHNameToKeyExchangeAlgorithm(
            TKeyExchanger::NegotiateAlgorithm(kex, FScript.KexAlgorithms, seInvalidKeyExchangeAlgorithm));
        FHostKeyAlgorithm = TKeyExchanger::NegotiateAlgorithm(hostKeys, FScript.HostKeyAlgorithms, seVerifyHostKeyFailed);
        FCipherClient = CipherFactory::SSHNameToCipherAlgorithm(
            TKeyExchanger::NegotiateAlgorithm(ciphersClient, FScript.Ciphers, seVerifyEncAlgFailed));
        FCipherServer = CipherFactory::SSHNameToCipherAlgorithm(
            TKeyExchanger::NegotiateAlgorithm(ciphersServer, FScript.Ciphers, seVerifyEncAlgFailed));
        FMacClient = CipherFactory::SSHNameToHMACAlgorithm(
            TKeyExchanger::NegotiateAlgorithm(macsClient, FScript.Macs, seVerifyMacAlgFailed));
        FMacServer = CipherFactory::SSHNameToHMACAlgorithm(
            TKeyExchanger::NegotiateAlgorithm(macsServer, FScript.Macs, seVerifyMacAlgFailed));
    } catch (const EScError&) {
        return;
    }
    FHash = MethodHash(FAlgorithm);
    // A group exchange gets p and g later, in OnGexRequest, and the curve methods need neither.
    if (!IsGex(FAlgorithm) && !IsECDH(FAlgorithm)) {
        FP = FixedPrime(FAlgorithm);
        FG = TBigInteger::CreateFromInt64(2);
    }
}

// The sizes the client asks for are not read: the group comes from the script, or is the 2048-bit
// prime with generator 2.
void TSshKexTestServer::OnGexRequest(std::span<const uint8_t>) {
    FP = FScript.GexPrime ? *FScript.GexPrime : DHPrime2048();
    FG = FScript.GexGenerator ? *FScript.GexGenerator : TBigInteger::CreateFromInt64(2);
    TSSHDataStream out;
    out.WriteByte(31);
    out.WriteBigInteger(FP);
    out.WriteBigInteger(FG);
    Queue(ToVector(out.Data()), TInjectAt::iaNone);
}

void TSshKexTestServer::OnDHInit(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    // An mpint and a string share the same length-prefixed form, so one read serves both the DH
    // value e and the curve point.
    SendReply(reader.ReadStringRef());
}

// Signs the exchange hash and wraps it with its algorithm name. leadingZero reports an RSA
// signature starting with a zero octet or an ECDSA component shorter than the order; for DSA and
// Ed25519 it stays false.
std::vector<uint8_t> TSshKexTestServer::SignatureBlob(std::span<const uint8_t> exchangeHash, bool& leadingZero) const {
    const std::string name = FScript.SignatureName.empty() ? FHostKeyAlgorithm : FScript.SignatureName;
    std::vector<uint8_t> signature;
    leadingZero = false;
    switch (FHostKey->GetAlgorithm()) {
        case aaRSA:
            // With RSA a scripted name also selects the hash that is signed; for the other key
            // types it changes only the label.
            signature = FHostKey->Sign(exchangeHash, CipherFactory::SSHHostKeyNameToHashAlgorithm(name));
            leadingZero = signature[0] == 0;
            if (FScript.StripRSALeadingZero) {
                while (!signature.empty() && signature[0] == 0) {
                    signature.erase(signature.begin());
                }
            }
            break;
        case aaDSA:
            signature = FHostKey->Sign(exchangeHash, haSHA1, pmPKCS1, nullptr, sfSSH);
            break;
        case aaEC: {
            const TScECName curve = FHostKey->GetECData().Curve;
            if (curve == x25519) {
                // Ed25519 hashes the message itself, so no hash is named.
                signature = FHostKey->Sign(exchangeHash, haNone);
            } else {
                signature = FHostKey->Sign(exchangeHash, CipherFactory::GetSSHSignatureHash(aaEC, curve), pmPKCS1,
                                           nullptr, sfSSH);
                TSSHDataReader parts(signature);
                // Rounded up to whole octets: 256 bits give 32, 521 bits give 66. A component with
                // fewer octets had leading zeros that its SSH form dropped.
                const size_t orderBytes = (static_cast<size_t>(FHostKey->GetBitCount()) + 7) / 8;
                const size_t r = MPIntMagnitudeSize(parts.ReadStringRef());
                const size_t s = MPIntMagnitudeSize(parts.ReadStringRef());
                leadingZero = r < orderBytes || s < orderBytes;
            }
            break;
        }
    }
    TSSHDataStream out;
    out.WriteAString(name);
    out.WriteAsString(signature);
    // This octet lies inside the signature string, while TrailingReply adds one after it, at the
    // end of the packet.
    if (FScript.TrailingSignature) {
        out.WriteByte(0);
    }
    return ToVector(out.Data());
}

// Draws server shares until the secret and the signature have the form the script wants, then
// queues the reply, derives the keys and queues NEWKEYS. The loop ends only by that return or by
// the error at the limit.
void TSshKexTestServer::SendReply(std::span<const uint8_t> clientShare) {
    // A forced blob replaces what is sent and hashed, but the signature is still made with
    // FHostKey.
    const std::vector<uint8_t> hostKeyBlob =
        FScript.ForcedHostKeyBlob ? *FScript.ForcedHostKeyBlob : FHostKey->ExportSSHPublicBlob();
    const bool ecdh = IsECDH(FAlgorithm);
    for (int draw = 0;; ++draw) {
        if (draw > MaxRedraws) {
            throw EScError("the test server found no value of the kind asked for");
        }
        TBigInteger k;
        std::vector<uint8_t> rawSecret;
        std::vector<uint8_t> serverShare;
        TBigInteger f, e;
        if (ecdh) {
            auto ephemeral = TScKey::Create();
            ephemeral->GenerateEC(MethodCurve(FAlgorithm));
            serverShare = ephemeral->GetECData().Public;
            const TSecureBytes secret = ephemeral->DeriveSecret(clientShare);
            rawSecret.assign(secret.begin(), secret.end());
            k = TBigInteger::CreateFromBytes(rawSecret);
        } else {
            e = TBigInteger::CreateFromBytes(clientShare);
            TBigInteger y;
            y.GenerateRandomBits(512, &DefaultKeyRandom());
            f = FG.ModPow(y, FP, TExponentPrivacy::epSecret);
            k = e.ModPow(y, FP, TExponentPrivacy::epSecret);
            // Padded to the size of p, 256 octets for 2048 bits, so that a zero top octet stays
            // visible to the test below.
            rawSecret = k.GetBytesPadded(static_cast<int>((FP.BitCount() + 7) / 8));
        }
        // These are the two edge cases of the mpint form of K: leading zero octets are dropped,
        // and a set top bit puts a zero octet in front. Asking for both at once can never succeed
        // and ends at the limit.
        if ((FScript.LeadingZeroSecret && rawSecret[0] != 0) || (FScript.TopBitSecret && (rawSecret[0] & 0x80) == 0)) {
            ++FRedraws;
            continue;
        }
        // f is replaced after K was computed, and before the hash, so the signature covers the
        // value really sent. It has no effect on the curve methods, which send serverShare.
        switch (FScript.ForcedF) {
            case TForcedF::ffNone:
                break;
            case TForcedF::ffZero:
                f = TBigInteger();
                break;
            case TForcedF::ffOne:
                f = TBigInteger::CreateFromInt64(1);
                break;
            case TForcedF::ffPMinus1:
                f = FP.SubtractInt(1);
                break;
            case TForcedF::ffP:
                f = FP;
                break;
        }
        if (FScript.ForcedQS) {
            serverShare = *FScript.ForcedQS;
        }

        // The exchange hash, written here apart from the client's code.
        TSSHDataStream encodedK;
        // Encoded once, as the same octets go into the exchange hash and into each key derivation.
        encodedK.WriteBigInteger(k);
        TSSHDataStream h(8192);
        h.WriteAString(FParameters.ClientVersion);
        h.WriteAString(FParameters.ServerVersion);
        h.WriteAsString(FClientKexInit);
        h.WriteAsString(FServerKexInit);
        h.WriteAsString(hostKeyBlob);
        if (ecdh) {
            h.WriteAsString(clientShare);
            h.WriteAsString(serverShare);
        } else {
            if (IsGex(FAlgorithm)) {
                // The request's sizes are assumed here, not taken from the message: a client that
                // asks for other values gets a different hash and a signature that does not match.
                h.WriteInt32(1024);
                h.WriteInt32(2048);
                h.WriteInt32(8192);
                h.WriteBigInteger(FP);
                h.WriteBigInteger(FG);
            }
            h.WriteBigInteger(e);
            h.WriteBigInteger(f);
        }
        // The encoding already has its length in front, so it is added raw.
        h.WriteBytes(encodedK.Data());
        const std::vector<uint8_t> exchangeHash = CipherFactory::CreateHash(FHash)->ComputeHash(h.Data());

        bool leadingZero = false;
        const std::vector<uint8_t> signatureBlob = SignatureBlob(exchangeHash, leadingZero);
        // A PKCS#1 RSA signature of the same hash comes out the same, so a new try needs a fresh
        // share and with it a new hash.
        if ((FScript.StripRSALeadingZero || FScript.LeadingZeroECDSA) && !leadingZero) {
            ++FRedraws;
            continue;
        }

        TSSHDataStream reply;
        // In a group exchange 31 already stands for the group message, so the reply there is 33.
        reply.WriteByte(IsGex(FAlgorithm) ? 33 : 31);
        reply.WriteAsString(hostKeyBlob);
        if (ecdh) {
            reply.WriteAsString(serverShare);
        } else {
            reply.WriteBigInteger(f);
        }
        reply.WriteAsString(signatureBlob);
        if (FScript.TrailingReply) {
            reply.WriteByte(0);
        }
        Queue(ToVector(reply.Data()), TInjectAt::iaReply);
        // The client can read the reply only after this call returns, so the server's keys exist
        // before the client installs its own.
        DeriveServerKeys(encodedK.Data(), exchangeHash);
        Queue({21}, TInjectAt::iaNewKeys);
        return;
    }
}

void TSshKexTestServer::DeriveServerKeys(std::span<const uint8_t> encodedK, std::span<const uint8_t> exchangeHash) {
    // The session identifier is the hash of the first exchange and stays for later ones, which
    // derive their keys from a new hash but this old identifier.
    if (FServerSessionId.empty()) {
        FServerSessionId.assign(exchangeHash.begin(), exchangeHash.end());
    }
    // The order follows the letters A to F: IVs, cipher keys, then MAC keys, each client to server
    // first. With aes128-ctr and hmac-sha2-256 the sizes are 16, 16, 16, 16, 32 and 32.
    const size_t sizes[6] = {
        CipherFactory::GetBlockSize(FCipherClient), CipherFactory::GetBlockSize(FCipherServer),
        CipherFactory::GetKeySize(FCipherClient),   CipherFactory::GetKeySize(FCipherServer),
        CipherFactory::GetHMACSize(FMacClient),     CipherFactory::GetHMACSize(FMacServer)};
    for (int i = 0; i < 6; ++i) {
        FServerKeys[i] = TKeyExchanger::DeriveKey(FHash, encodedK, exchangeHash, static_cast<char>('A' + i),
                                                  FServerSessionId, sizes[i]);
    }
}

void TSshKexTestServer::SetOutgoingKeys(TSshTransforms transforms) {
    FClientOut = std::move(transforms);
    // Strict key exchange restarts the numbering with each new set of keys.
    if (FSession.StrictKex) {
        FSequenceOut = 0;
    }
}

void TSshKexTestServer::SetIncomingKeys(TSshTransforms transforms) {
    FClientIn = std::move(transforms);
    if (FSession.StrictKex) {
        FSequenceIn = 0;
    }
    // Installing the incoming keys counts as the end of an exchange; clearing the flag lets the
    // client's next KEXINIT draw a new one from the server.
    ++FExchanges;
    FServerKexInitSent = false;
}

namespace {

// Compares what the installed objects do, not their keys: both ciphers encode the same 64 octets,
// whole blocks for 8- and 16-octet ciphers, and both MACs hash the same message. A wrong IV shows
// up as well as a wrong key.
bool KeysWork(const TSshTransforms& installed, TScSymmetricAlgorithm cipher, TScHMACAlgorithm mac,
              const TSecureBytes& iv, const TSecureBytes& key, const TSecureBytes& macKey) {
    if (!installed.Cipher || !installed.Mac || installed.CipherAlgorithm != cipher || installed.MacAlgorithm != mac) {
        return false;
    }
    std::vector<uint8_t> ours(64, 0x5A), theirs(64, 0x5A);
    installed.Cipher->EncodeInPlace(ours);
    CipherFactory::CreateCipher(cipher, key, iv)->EncodeInPlace(theirs);
    const std::vector<uint8_t> message = {'a', 'b', 'c'};
    return ours == theirs &&
           installed.Mac->ComputeHash(message) == CipherFactory::CreateHMAC(mac, macKey)->ComputeHash(message);
}

}  // namespace

bool TSshKexTestServer::OutgoingKeysMatch() const {
    // Even positions hold the client-to-server values, A, C and E.
    return KeysWork(FClientOut, FCipherClient, FMacClient, FServerKeys[0], FServerKeys[2], FServerKeys[4]);
}

bool TSshKexTestServer::IncomingKeysMatch() const {
    // Odd positions hold the server-to-client values, B, D and F.
    return KeysWork(FClientIn, FCipherServer, FMacServer, FServerKeys[1], FServerKeys[3], FServerKeys[5]);
}

}  // namespace halvik::test
