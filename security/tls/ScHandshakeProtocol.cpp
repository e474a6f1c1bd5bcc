/*
 * Runs the cryptographic side of the TLS handshake: it records the messages, derives secrets and
 * record keys, makes and checks signatures and Finished values, and packs session state into
 * tickets. Create picks a service for the protocol version, and CreateFrom moves the recorded
 * state into another service. The transcript is the shared state: its hash feeds the secrets, the
 * Finished values and the TLS 1.3 signatures, so messages must be added in wire order and each
 * computation made at its point in the handshake. TLS 1.3 replaces the master secret with a chain
 * in which each stage consumes the secret left by the one before. Ticket keys are process-wide,
 * guarded by a mutex and looked up by the name carried in the ticket.
 */
#include "security/tls/ScHandshakeProtocol.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "crypto/ScClock.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScKeyParams.h"
#include "security/tls/ScSSL3HandshakeLayer.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

std::unique_ptr<THMAC> Hmac(TScHashAlgorithm hash, std::span<const uint8_t> key) {
    return std::make_unique<THMAC>(CreateHash(hash), key);
}

// One-shot HMAC over a single buffer, sized by the hash. HkdfExtract, the TLS 1.3 Finished and
// binder values and the ticket MAC all go through it.
TSecureBytes MacOf(TScHashAlgorithm hash, std::span<const uint8_t> key, std::span<const uint8_t> data) {
    auto mac = Hmac(hash, key);
    mac->TransformBlock(data);
    TSecureBytes out(mac->GetHashSize());
    mac->Final(out);
    return out;
}

// Used where the handshake must end with an alert to the peer, while a plain EScError marks misuse
// by the calling code. Being noreturn, it lets callers use an optional or a pointer right after
// the check that refuses an empty one.
[[noreturn]] void Refuse(TScAlertDescription alert, TScErrorCode code) {
    throw EScProtocolError(alert, code);
}

}  // namespace

// ---- P_hash and the PRFs -------------------------------------------------------------

TExpansionDeriveBytes::TExpansionDeriveBytes(std::unique_ptr<THashAlgorithm> hash, std::span<const uint8_t> secret,
                                             std::span<const uint8_t> seed) {
    // An empty seed is refused because the seed also serves as A(0), the start of the chain.
    if (!hash || seed.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    FMac = std::make_unique<THMAC>(std::move(hash), secret);
    FSeed.assign(seed.begin(), seed.end());
    // FA holds A(i) and starts as the seed itself, so it has the seed's length until the first
    // NextBlock.
    FA = FSeed;
    FBlock.resize(FMac->GetHashSize());
    // A position at the end of the block means nothing is left to hand out, which makes the first
    // GetBytes compute block 1.
    FPos = FBlock.size();
}

TExpansionDeriveBytes::~TExpansionDeriveBytes() = default;

void TExpansionDeriveBytes::NextBlock() {
    // A(i) = HMAC(secret, A(i-1)); block = HMAC(secret, A(i) + seed).
    FMac->TransformBlock(FA);
    // The resize has to follow the TransformBlock above: on the first round FA still holds the
    // whole seed, and resizing earlier would cut or pad it before it was hashed.
    FA.resize(FMac->GetHashSize());
    FMac->Final(FA);
    // The same keyed MAC serves both computations of a round, so it is restarted after each Final.
    // The restart at the end leaves it ready for the next block.
    FMac->Initialize();
    FMac->TransformBlock(FA);
    FMac->TransformBlock(FSeed);
    FMac->Final(FBlock);
    FMac->Initialize();
    FPos = 0;
}

// Continues the stream where the last call stopped, so the sizes of the calls don't change the
// bytes. With a 32-byte hash, a request for 10 bytes and then one for 30 takes the 22 bytes left
// in block 1 and 8 from block 2, the same as one request for 40.
void TExpansionDeriveBytes::GetBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        if (FPos == FBlock.size()) {
            NextBlock();
        }
        const size_t n = std::min(out.size() - done, FBlock.size() - FPos);
        std::memcpy(out.data() + done, FBlock.data() + FPos, n);
        FPos += n;
        done += n;
    }
}

// SHA-384 suites keep their hash. Everything else, including suites whose record MAC is SHA-1 and
// a suite not yet chosen, falls back to SHA-256. The test for caNone comes first so that Info
// isn't asked about a missing suite.
TScHashAlgorithm SuitePrfHash(TScSSLCipherAlgorithm suite) {
    return suite != caNone && TCipherSuites::Info(suite).Hash == haSHA2_384 ? haSHA2_384 : haSHA2_256;
}

// Expands the secret over label + seed to exactly length bytes. TLS 1.0 and 1.1 ignore suiteHash
// and XOR an MD5 stream with a SHA-1 stream; TLS 1.2 uses one stream of the suite's hash. Other
// protocols are refused, so SSL 3.0 and TLS 1.3 can't be derived through here.
TSecureBytes TlsPrf(TScSSLProtocol protocol, TScHashAlgorithm suiteHash, std::span<const uint8_t> secret,
                    std::string_view label, std::span<const uint8_t> seed, size_t length) {
    TSecureBytes labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    TSecureBytes out(length);
    if (protocol == spTls1 || protocol == spTls11) {
        // RFC 2246 5: S1 the first and S2 the last ceil(L/2) bytes.
        const size_t half = (secret.size() + 1) / 2;
        // For an odd length the two halves share the middle byte: a 5-byte secret gives half = 3,
        // so MD5 gets bytes 0 to 2 and SHA-1 bytes 2 to 4. A 48-byte master secret splits cleanly
        // into 24 and 24.
        TExpansionDeriveBytes md5(std::make_unique<THash_MD5>(), secret.first(half), labelSeed);
        TExpansionDeriveBytes sha1(std::make_unique<THash_SHA1>(), secret.last(half), labelSeed);
        TSecureBytes other(length);
        md5.GetBytes(out);
        sha1.GetBytes(other);
        for (size_t i = 0; i < length; ++i) {
            out[i] ^= other[i];
        }
        return out;
    }
    if (protocol != spTls12) {
        throw EScError(seInvalidInputArgs);
    }
    TExpansionDeriveBytes p(CreateHash(suiteHash == haSHA2_384 ? haSHA2_384 : haSHA2_256), secret, labelSeed);
    p.GetBytes(out);
    return out;
}

// ---- HKDF ----------------------------------------------------------------------------

TSecureBytes HkdfExtract(TScHashAlgorithm hash, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
    // The salt is the HMAC key and the input keying material is the data. Swapping them would
    // still run but give a different secret.
    return MacOf(hash, salt, ikm);
}

// Builds T(1), T(2) and so on, each an HMAC over the previous block, info and a one-byte counter,
// and cuts the last block to fit. For 42 bytes with SHA-256 it takes all 32 bytes of T(1) and 10
// of T(2). A length of zero returns an empty result.
TSecureBytes HkdfExpand(TScHashAlgorithm hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        size_t length) {
    auto mac = Hmac(hash, prk);
    const size_t l = mac->GetHashSize();
    // The counter is a single byte starting at 1, so 255 blocks are the most it can number. For
    // SHA-256 that is 8160 bytes.
    if (length > 255 * l) {
        throw EScError(seInvalidInputArgs);
    }
    TSecureBytes out;
    TSecureBytes t;
    for (uint8_t counter = 1; out.size() < length; ++counter) {
        mac->Initialize();
        // On the first round t is empty and adds nothing. It is resized only after being hashed,
        // since a block of zeros here would change T(1).
        mac->TransformBlock(t);
        mac->TransformBlock(info);
        mac->TransformBlock(std::span(&counter, 1));
        t.resize(l);
        mac->Final(t);
        out.insert(out.end(), t.begin(), t.begin() + static_cast<ptrdiff_t>(std::min(l, length - out.size())));
    }
    return out;
}

TSecureBytes HkdfExpandLabel(TScHashAlgorithm hash, std::span<const uint8_t> secret, std::string_view label,
                             std::span<const uint8_t> context, size_t length) {
    constexpr std::string_view prefix = "tls13 ";
    // Both the label with its prefix and the context carry a one-byte length, and the output
    // length takes two bytes. Larger values would be silently cut by the casts below.
    if (context.size() > 255 || prefix.size() + label.size() > 255 || length > 0xFFFF) {
        throw EScError(seInvalidInputArgs);
    }
    // RFC 8446 7.1: struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
    std::vector<uint8_t> info;
    // For the label "key", an empty context and 16 bytes of output, info is 00 10, then 09 and the
    // nine characters of "tls13 key", then 00: 13 bytes in all. The requested length is part of
    // the input, so asking for fewer bytes gives a different key and not a prefix of the longer
    // one.
    info.push_back(static_cast<uint8_t>(length >> 8));
    info.push_back(static_cast<uint8_t>(length));
    info.push_back(static_cast<uint8_t>(prefix.size() + label.size()));
    info.insert(info.end(), prefix.begin(), prefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(static_cast<uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    return HkdfExpand(hash, secret, info, length);
}

// ---- signature schemes ---------------------------------------------------------------

namespace {

// Links the code on the wire to what signing and verifying need: the hash, the key type and the
// padding.
struct TSchemeRow {
    uint16_t Code;
    TScSignatureSchemeInfo Info;
};

// Being listed here means a scheme is recognised, not that it is accepted. Ed25519 has haNone,
// which the signing and verifying code tests for and refuses, and the SHA-1 rows let a
// CertificateVerify that uses them get an alert of its own.
constexpr TSchemeRow SchemeRows[] = {
    {0x0401, {ssRSA_PKCS1_SHA256, haSHA2_256, aaRSA, pmPKCS1}},
    {0x0501, {ssRSA_PKCS1_SHA384, haSHA2_384, aaRSA, pmPKCS1}},
    {0x0601, {ssRSA_PKCS1_SHA512, haSHA2_512, aaRSA, pmPKCS1}},
    {0x0403, {ssECDSA_SECP256r1_SHA256, haSHA2_256, aaEC, pmNone}},
    {0x0503, {ssECDSA_SECP384r1_SHA384, haSHA2_384, aaEC, pmNone}},
    {0x0603, {ssECDSA_SECP521r1_SHA512, haSHA2_512, aaEC, pmNone}},
    {0x0804, {ssRSA_PSS_RSAE_SHA256, haSHA2_256, aaRSA, pmPSS}},
    {0x0805, {ssRSA_PSS_RSAE_SHA384, haSHA2_384, aaRSA, pmPSS}},
    {0x0806, {ssRSA_PSS_RSAE_SHA512, haSHA2_512, aaRSA, pmPSS}},
    {0x0809, {ssRSA_PSS_PSS_SHA256, haSHA2_256, aaRSA, pmPSS}},
    {0x080A, {ssRSA_PSS_PSS_SHA384, haSHA2_384, aaRSA, pmPSS}},
    {0x080B, {ssRSA_PSS_PSS_SHA512, haSHA2_512, aaRSA, pmPSS}},
    {0x0807, {ssEd25519, haNone, aaEC, pmNone}},
    {0x0201, {ssRSA_PKCS1_SHA1, haSHA1, aaRSA, pmPKCS1}},
    {0x0203, {ssECDSA_SHA1, haSHA1, aaEC, pmNone}},
};

// RFC 8446 4.2.3: PSS with MGF1 over the scheme's hash and a salt of the digest's length.
TScPSSParams PssFor(TScHashAlgorithm hash) {
    // The hash must be a real one, because its digest size sets the salt length, for example 32
    // for SHA-256. Callers turn haNone schemes away before they get here.
    TScPSSParams pss;
    pss.HashAlgorithm = hash;
    pss.MGFHashAlgorithm = hash;
    pss.SaltLength = static_cast<int32_t>(CreateHash(hash)->GetHashSize());
    return pss;
}

TScAsymmetricAlgorithm KeyAlgorithmOf(const TScCertificate& certificate) {
    return certificate.GetKey()->GetAlgorithm();
}

// RFC 8446 4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
std::vector<uint8_t> Tls13VerifyContent(TScSSLConnectionEnd signer, std::span<const uint8_t> transcriptHash) {
    constexpr std::string_view client = "TLS 1.3, client CertificateVerify";
    constexpr std::string_view server = "TLS 1.3, server CertificateVerify";
    const std::string_view context = signer == ceClient ? client : server;
    // The whole buffer starts as spaces, which leaves the first 64 bytes in place as the padding
    // while the rest is overwritten.
    std::vector<uint8_t> content(64 + context.size() + 1 + transcriptHash.size(), 0x20);
    auto out = std::copy(context.begin(), context.end(), content.begin() + 64);
    *out++ = 0;
    std::copy(transcriptHash.begin(), transcriptHash.end(), out);
    return content;
}

}  // namespace

// An unknown code gives nullopt and not an error, so that callers can skip it in an offered list
// or refuse it with their own alert.
std::optional<TScSignatureSchemeInfo> SignatureSchemeInfo(uint16_t code) {
    for (const auto& row : SchemeRows) {
        if (row.Code == code) {
            return row.Info;
        }
    }
    return std::nullopt;
}

// Takes the first scheme in the client's order that fits the key and uses neither SHA-1 nor
// haNone. For an RSA key and the offers 0x0403, 0x0804, 0x0401, the first is for EC keys and is
// skipped, and 0x0804 is returned. An extension that was sent but holds nothing usable gives
// nullopt, not the default.
std::optional<uint16_t> KeyExchangeScheme(TScAsymmetricAlgorithm key, std::span<const uint16_t> clientSchemes,
                                          bool schemesOffered) {
    if (key != aaRSA && key != aaEC) {
        return std::nullopt;
    }
    // The default only when the client named none at all: a signature it never offered
    // would be refused by it.
    if (!schemesOffered) {
        return key == aaRSA ? 0x0401 : 0x0403;
    }
    for (const uint16_t offered : clientSchemes) {
        const auto info = SignatureSchemeInfo(offered);
        if (info && info->Key == key && info->Hash != haSHA1 && info->Hash != haNone) {
            return offered;
        }
    }
    return std::nullopt;
}

// ---- the protocol service ------------------------------------------------------------

THandshakeProtocolService::THandshakeProtocolService(TScSSLConnectionEnd end, TScSSLCipherAlgorithm suite)
    : FEnd(end), FSuite(suite) {}

THandshakeProtocolService::~THandshakeProtocolService() {
    SecureWipe(FTranscript);
}

// TLS 1.0 to 1.2 share one class that is told its version, while SSL 3.0 and TLS 1.3 have their
// own. Other values throw, so the result is never null.
std::unique_ptr<THandshakeProtocolService> THandshakeProtocolService::Create(TScSSLProtocol protocol,
                                                                            TScSSLConnectionEnd end,
                                                                            TScSSLCipherAlgorithm suite) {
    switch (protocol) {
        case spTls1:
        case spTls11:
        case spTls12: return std::make_unique<TTlsHandshakeProtocol>(protocol, end, suite);
        case spTls13: return std::make_unique<TTls13HandshakeProtocol>(end, suite);
        case spSsl3: return std::make_unique<TSsl3HandshakeProtocol>(end, suite);
        default: throw EScError(seNotAvailable);
    }
}

// Carries a handshake over to the service of another protocol without losing the messages recorded
// so far. The end and the suite are copied, and the transcript and master secret are moved, so old
// must not be used to continue the handshake.
std::unique_ptr<THandshakeProtocolService> THandshakeProtocolService::CreateFrom(THandshakeProtocolService& old,
                                                                                TScSSLProtocol protocol) {
    auto result = Create(protocol, old.FEnd, old.FSuite);
    result->FTranscript = std::move(old.FTranscript);
    result->FTranscriptLength = std::exchange(old.FTranscriptLength, 0);
    result->FMasterSecret = std::move(old.FMasterSecret);
    old.FTranscript.clear();
    old.FMasterSecret.clear();
    // The old object's cached hash belongs to a transcript it no longer has. SIZE_MAX matches no
    // real length, which forces a fresh hash.
    old.FHashedLength = SIZE_MAX;
    return result;
}

void THandshakeProtocolService::SetSuite(TScSSLCipherAlgorithm suite) {
    FSuite = suite;
    // The suite selects the transcript hash, so a digest cached under the former suite could have
    // the wrong algorithm even though the messages are unchanged.
    FHashedLength = SIZE_MAX;
}

// FTranscript.size() is the room available and FTranscriptLength the part in use. The message must
// not be a view into the transcript: when the buffer grows, the old one is wiped before the
// message is copied.
void THandshakeProtocolService::AddToTranscript(std::span<const uint8_t> message) {
    const size_t need = FTranscriptLength + message.size();
    if (need > FTranscript.size()) {
        // Grown by half again at least, so that a long handshake copies little; the old
        // buffer is wiped as it goes.
        std::vector<uint8_t> grown(std::max({need, FTranscript.size() * 3 / 2, size_t{16384}}));
        std::copy_n(FTranscript.begin(), FTranscriptLength, grown.begin());
        SecureWipe(FTranscript);
        FTranscript = std::move(grown);
    }
    std::copy(message.begin(), message.end(), FTranscript.begin() + static_cast<ptrdiff_t>(FTranscriptLength));
    FTranscriptLength = need;
}

// Hashes the whole transcript on demand and caches the digest by the length it covered. Adding a
// message changes the length and so renews the digest by itself. Any change that could keep or
// restore the same length must set FHashedLength to SIZE_MAX, as the truncating and resetting
// methods do.
std::vector<uint8_t> THandshakeProtocolService::GetTranscriptHash() {
    if (FHashedLength != FTranscriptLength) {
        auto hash = CreateTranscriptHash();
        FTranscriptHash = hash->ComputeHash(Transcript());
        FHashedLength = FTranscriptLength;
    }
    return FTranscriptHash;
}

void THandshakeProtocolService::SetMasterSecret(std::span<const uint8_t> secret) {
    SecureWipe(FMasterSecret);
    FMasterSecret.assign(secret.begin(), secret.end());
}

// Drops the messages after the given length and zeroes their bytes. A length at or past the end
// changes nothing, so this can't extend the transcript.
void THandshakeProtocolService::TruncateTranscript(size_t length) {
    if (length >= FTranscriptLength) {
        return;
    }
    SecureWipe(std::span(FTranscript).subspan(length, FTranscriptLength - length));
    FTranscriptLength = length;
    // Without this, cutting a message and adding another of the same size would bring back the
    // hashed length and return the digest of the dropped message.
    FHashedLength = SIZE_MAX;
}

void THandshakeProtocolService::ResetTranscript() {
    SecureWipe(FTranscript);
    FTranscriptLength = 0;
    FHashedLength = SIZE_MAX;
}

void THandshakeProtocolService::ClearSecrets() {
    ResetTranscript();
    SecureWipe(FMasterSecret);
    FMasterSecret.clear();
}

// In the extended case randoms is ignored and the hash is taken at once, so the call must come
// after ClientKeyExchange is added and before any later message. Otherwise randoms is the seed as
// it stands, client_random first, the reverse of the order used for the key block.
void THandshakeProtocolService::ComputeMasterSecret(std::span<const uint8_t> premaster,
                                                    std::span<const uint8_t> randoms, bool extended) {
    if (extended) {
        // RFC 7627 4: the session hash covers the transcript up to ClientKeyExchange.
        const auto sessionHash = GetTranscriptHash();
        DeriveMasterSecret(premaster, sessionHash, "extended master secret");
    } else {
        DeriveMasterSecret(premaster, randoms, "master secret");
    }
}

// The master secret is 48 bytes whatever the premaster's length. It goes through SetMasterSecret,
// which wipes the former one.
void THandshakeProtocolService::DeriveMasterSecret(std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                                                   std::string_view label) {
    auto master = TlsPrf(GetProtocol(), PrfHash(), secret, label, seed, 48);
    SetMasterSecret(master);
}

// Expands the master secret into six parts in a fixed order: MAC keys, cipher keys and IVs, the
// client's before the server's in each pair. It needs client_random + server_random, a master
// secret and a chosen suite. Parts that the suite doesn't use come back empty.
TScKeyBlock THandshakeProtocolService::DeriveKeyBlock(std::span<const uint8_t> randoms) {
    if (randoms.size() != 64 || FMasterSecret.empty() || FSuite == caNone) {
        throw EScError(seInvalidInputArgs);
    }
    const auto& info = TCipherSuites::Info(FSuite);
    const bool aead = info.Mode == cmGCM || info.Cipher == scChaCha20Poly1305;
    // An AEAD cipher authenticates records itself, so no MAC keys are cut from the block.
    // Reserving room for them would shift every key after them.
    const size_t macLength = aead ? 0 : CreateHash(info.Hash)->GetHashSize();
    // RFC 5246 6.3: fixed IVs for the AEADs; CBC IVs only in SSL 3.0 and TLS 1.0 (later versions send
    // an explicit IV per record).
    const size_t ivLength = aead || (GetProtocol() <= spTls1 && info.Mode == cmCBC) ? info.IVLength : 0;
    // The seed is server_random + client_random.
    std::array<uint8_t, 64> seed{};
    std::memcpy(seed.data(), randoms.data() + 32, 32);
    std::memcpy(seed.data() + 32, randoms.data(), 32);
    // AES-128-CBC with SHA-1 in TLS 1.0 needs 2 * (20 + 16 + 16) = 104 bytes. The MAC keys then
    // take bytes 0 to 39, the cipher keys 40 to 71 and the IVs 72 to 103. In TLS 1.2 the same
    // suite has no IVs here and needs 72.
    const size_t total = 2 * (macLength + info.KeyLength + ivLength);
    const auto block = ExpandKeyBlock(seed, total);
    TScKeyBlock keys;
    size_t pos = 0;
    // Copies the next piece and moves on, so the order of the calls below is the layout of the key
    // block and must be the same at both ends.
    auto take = [&](TSecureBytes& part, size_t length) {
        part.assign(block.begin() + static_cast<ptrdiff_t>(pos), block.begin() + static_cast<ptrdiff_t>(pos + length));
        pos += length;
    };
    take(keys.ClientMac, macLength);
    take(keys.ServerMac, macLength);
    take(keys.ClientKey, info.KeyLength);
    take(keys.ServerKey, info.KeyLength);
    take(keys.ClientIV, ivLength);
    take(keys.ServerIV, ivLength);
    return keys;
}

TSecureBytes THandshakeProtocolService::ExpandKeyBlock(std::span<const uint8_t> seed, size_t length) const {
    return TlsPrf(GetProtocol(), PrfHash(), FMasterSecret, "key expansion", seed, length);
}

std::unique_ptr<THashAlgorithm> THandshakeProtocolService::CreateRecordMac(TScHashAlgorithm hash,
                                                                          std::span<const uint8_t> key) const {
    return Hmac(hash, key);
}

// Builds the cipher, IV and MAC for one direction. cpBoth is refused because a result holds the
// keys of a single writer.
TScDirectionKeys THandshakeProtocolService::CreateCipherSuite(TCipherPart part, std::span<const uint8_t> randoms) {
    if (part == cpBoth) {
        throw EScError(seInvalidInputArgs);
    }
    const auto keys = DeriveKeyBlock(randoms);
    // True when the client is the one writing in this direction. For a server, cpLocal gives false
    // == true, hence the server's keys, and its other direction gives false == false, hence the
    // client's. Both ends thus choose the same keys for the same stream.
    const bool client = (FEnd == ceClient) == (part == cpLocal);
    const auto& info = TCipherSuites::Info(FSuite);
    TScDirectionKeys result;
    result.Cipher = TCipherSuites::CreateCipher(FSuite);
    result.Cipher->SetMode(info.Mode);
    result.Cipher->SetKey(client ? keys.ClientKey : keys.ServerKey);
    const auto& iv = client ? keys.ClientIV : keys.ServerIV;
    // For CBC the IV goes into the cipher, and is empty from TLS 1.1 on, where each record brings
    // its own. In other modes the IV is handed back for the record layer.
    if (info.Mode == cmCBC) {
        if (!iv.empty()) {
            result.Cipher->SetIV(iv);
        }
    } else {
        result.IV = iv;
    }
    const auto& macKey = client ? keys.ClientMac : keys.ServerMac;
    if (!macKey.empty()) {
        result.Mac = CreateRecordMac(info.Hash, macKey);
    }
    return result;
}

// Covers the transcript as it stands, so this must run before the Finished message itself is
// added.
void THandshakeProtocolService::WriteFinished(THandshakeMessage& message) {
    message.WriteBytes(ComputeFinished(FEnd));
}

// Computes what the peer should have sent, using the peer's label or key. The received Finished
// must not be in the transcript yet, or the hash would cover the message being checked.
void THandshakeProtocolService::VerifyFinished(std::span<const uint8_t> body) {
    const auto expected = ComputeFinished(FEnd == ceClient ? ceServer : ceClient);
    // A wrong length is a malformed message and gets decode_error. A right length with wrong
    // content gets decrypt_error below, after a comparison whose time doesn't show where the bytes
    // differ.
    if (body.size() != expected.size()) {
        Refuse(adDecodeError, seInvalidMessage);
    }
    if (!ConstantTimeEquals(body, expected)) {
        Refuse(adDecryptError, seHashVerificationNotCorrespond);
    }
}

namespace {

// The signature of data with the certificate's key: before TLS 1.2 (info null) RSA signs
// the MD5+SHA-1 digest and ECDSA the SHA-1 digest alone (RFC 4492 5.10); from TLS 1.2 the
// scheme's hash and padding.
std::vector<uint8_t> SignData(const TScCertificate& certificate, const TScSignatureSchemeInfo* info,
                              std::span<const uint8_t> data) {
    if (info != nullptr) {
        const TScPSSParams pss = PssFor(info->Hash);
        return certificate.Sign(data, info->Hash, info->Padding, &pss);
    }
    switch (KeyAlgorithmOf(certificate)) {
        case aaRSA: {
            TMD5SHA1CryptoServiceProvider digest;
            // The digest is MD5 followed by SHA-1, 36 bytes that belong to no single algorithm, so
            // it is signed as a ready-made hash under haNone.
            return certificate.SignHash(digest.ComputeHash(data), haNone, pmPKCS1);
        }
        case aaEC: return certificate.Sign(data, haSHA1);
        default: Refuse(adUnsupportedCertificate, seCannotSignData);
    }
}

// Returns false both for a signature that doesn't match and for one the certificate code rejects
// with EScError, so callers answer the two with the same alert.
bool VerifyData(const TScCertificate& certificate, const TScSignatureSchemeInfo* info, std::span<const uint8_t> data,
                std::span<const uint8_t> signature) {
    try {
        if (info != nullptr) {
            const TScPSSParams pss = PssFor(info->Hash);
            return certificate.VerifySign(data, signature, info->Hash, info->Padding, &pss);
        }
        switch (KeyAlgorithmOf(certificate)) {
            case aaRSA: {
                TMD5SHA1CryptoServiceProvider digest;
                return certificate.VerifyHashSign(digest.ComputeHash(data), signature, haNone, pmPKCS1);
            }
            case aaEC: return certificate.VerifySign(data, signature, haSHA1);
            default: return false;
        }
    } catch (const EScError&) {
        return false;
    }
}

// A signature as sent: from TLS 1.2 the scheme's code first, then a 16-bit-length
// signature. decode_error when it overruns or is empty.
struct TReceivedSignature {
    // Empty when no scheme was sent, before TLS 1.2, and also when the code is unknown. Callers
    // must test it before use from TLS 1.2 on.
    std::optional<TScSignatureSchemeInfo> Info;
    std::vector<uint8_t> Signature;
};

// Reads the signature but doesn't judge the scheme or look at what follows it in the message.
// Those checks belong to the callers.
TReceivedSignature ReadSignature(THandshakeMessage& message, bool withScheme) {
    TReceivedSignature received;
    try {
        if (withScheme) {
            received.Info = SignatureSchemeInfo(message.ReadWord());
        }
        THandshakeMessage bytes = message.ReadWindow(message.ReadWord());
        received.Signature = bytes.ReadBytes(bytes.RestCount());
    } catch (const EScError&) {
        Refuse(adDecodeError, seInvalidMessage);
    }
    if (received.Signature.empty()) {
        Refuse(adDecodeError, seInvalidMessage);
    }
    return received;
}

}  // namespace

// The transcript must end just before this message, as its current content is what gets signed.
// Below TLS 1.2 no scheme code is written and scheme is ignored.
void THandshakeProtocolService::WriteCertificateVerify(THandshakeMessage& message, const TScCertificate& certificate,
                                                       TScSSLSignatureScheme scheme) {
    const TScSSLProtocol protocol = GetProtocol();
    if (protocol < spTls12) {
        const auto key = KeyAlgorithmOf(certificate);
        const auto digest = LegacyVerifyDigest(key);
        switch (key) {
            case aaRSA: message.WriteBytes16(certificate.SignHash(digest, haNone, pmPKCS1)); break;
            case aaEC: message.WriteBytes16(certificate.SignHash(digest, haSHA1)); break;
            default: Refuse(adUnsupportedCertificate, seCannotSignData);
        }
        return;
    }
    const auto info = SignatureSchemeInfo(TCipherSuites::SignatureSchemeCode(scheme));
    if (!info || info->Key != KeyAlgorithmOf(certificate) || info->Hash == haNone) {
        Refuse(adUnsupportedCertificate, seCannotSignData);
    }
    // TLS 1.3 signs a fixed prefix and the transcript hash, while TLS 1.2 signs the messages
    // themselves. The scheme's hash can differ from the suite's, for example SHA-512 beside
    // SHA-256, which is why the transcript is kept as bytes and not as a running hash.
    const auto signature = protocol == spTls13
                               ? SignData(certificate, &*info, Tls13VerifyContent(FEnd, GetTranscriptHash()))
                               : SignData(certificate, &*info, Transcript());
    message.WriteWord(TCipherSuites::SignatureSchemeCode(scheme));
    message.WriteBytes16(signature);
}

// Mirrors WriteCertificateVerify from the other end. It reads the signature, requires the message
// to end there, then checks it against the transcript, which must not include this message yet. A
// normal return means the signature matched; every failure throws.
void THandshakeProtocolService::VerifyCertificateVerify(THandshakeMessage& message, const TScCertificate* peer) {
    if (peer == nullptr) {
        Refuse(adHandshakeFailure, seServerCertificateNotReceived);
    }
    const TScSSLProtocol protocol = GetProtocol();
    const auto received = ReadSignature(message, protocol >= spTls12);
    if (message.RestCount() != 0) {
        Refuse(adDecodeError, seInvalidMessage);
    }
    bool valid = false;
    if (protocol < spTls12) {
        const auto key = KeyAlgorithmOf(*peer);
        // Any other key type leaves valid false and ends in the common refusal below.
        if (key == aaRSA || key == aaEC) {
            const auto digest = LegacyVerifyDigest(key);
            try {
                valid = peer->VerifyHashSign(digest, received.Signature, key == aaRSA ? haNone : haSHA1, pmPKCS1);
            } catch (const EScError&) {
                valid = false;
            }
        }
    } else {
        const auto& info = received.Info;
        if (!info || info->Hash == haNone) {
            Refuse(adDecryptError, seInvalidSignatureSchemeAlgorithm);
        }
        // The key type is compared before verifying, so an RSA certificate presented with an ECDSA
        // scheme is refused without trying the signature.
        if (info->Key != KeyAlgorithmOf(*peer)) {
            Refuse(adDecryptError, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
        }
        // RFC 8446 4.4.3: SHA-1 schemes are not for CertificateVerify in TLS 1.3; in TLS
        // 1.2 we never offer them (RFC 5246 7.4.8: the scheme must be one we offered).
        if (info->Hash == haSHA1) {
            Refuse(adInsufficientSecurity,
                   protocol == spTls13 ? seInvalidHashAlgorithm : seCertificateNotCorrespondToRequiredSignatureAlgorithms);
        }
        // The content names the peer, not this end, as the signer. Passing FEnd here would make
        // every genuine signature fail.
        valid = protocol == spTls13
                    ? VerifyData(*peer, &*info, Tls13VerifyContent(FEnd == ceClient ? ceServer : ceClient,
                                                                    GetTranscriptHash()),
                                 received.Signature)
                    : VerifyData(*peer, &*info, Transcript(), received.Signature);
    }
    if (!valid) {
        Refuse(adDecryptError, seHashVerificationNotCorrespond);
    }
}

// Any key type other than RSA gets SHA-1, so callers have to sort out unsupported types
// themselves. The digest is 36 bytes for RSA and 20 otherwise.
TSecureBytes THandshakeProtocolService::LegacyVerifyDigest(TScAsymmetricAlgorithm key) {
    // RFC 4346 7.4.8, RFC 4492 5.10: MD5 and SHA-1 of the messages for RSA, SHA-1 for ECDSA.
    std::unique_ptr<THashAlgorithm> hash;
    if (key == aaRSA) {
        hash = std::make_unique<TMD5SHA1CryptoServiceProvider>();
    } else {
        hash = CreateHash(haSHA1);
    }
    TSecureBytes digest(hash->GetHashSize());
    hash->TransformBlock(Transcript());
    hash->Final(digest);
    return digest;
}

namespace {

// client_random + server_random + the ServerKeyExchange parameters (RFC 5246 7.4.3).
std::vector<uint8_t> SignedParams(std::span<const uint8_t> randoms, std::span<const uint8_t> params) {
    if (randoms.size() != 64) {
        throw EScError(seInvalidInputArgs);
    }
    std::vector<uint8_t> data(randoms.size() + params.size());
    std::copy(params.begin(), params.end(), std::copy(randoms.begin(), randoms.end(), data.begin()));
    return data;
}

}  // namespace

// Expects the message body to hold the complete key exchange parameters and nothing else, then
// appends the signature, preceded by the scheme code in TLS 1.2.
void THandshakeProtocolService::WriteKeyExchangeSignature(THandshakeMessage& message,
                                                          const TScCertificate* certificate,
                                                          std::span<const uint8_t> randoms,
                                                          std::span<const uint16_t> clientSchemes,
                                                          bool schemesOffered) {
    if (certificate == nullptr) {
        Refuse(adHandshakeFailure, seServerCertificateNotSpecified);
    }
    // Taken before anything is appended, because the signature covers the parameters and neither
    // the scheme code nor itself.
    const auto data = SignedParams(randoms, message.Body());
    if (GetProtocol() < spTls12) {
        message.WriteBytes16(SignData(*certificate, nullptr, data));
        return;
    }
    const auto algorithm = KeyAlgorithmOf(*certificate);
    if (algorithm != aaRSA && algorithm != aaEC) {
        Refuse(adUnsupportedCertificate, seCannotSignData);
    }
    const auto code = KeyExchangeScheme(algorithm, clientSchemes, schemesOffered);
    if (!code) {
        Refuse(adHandshakeFailure, seInvalidSignatureSchemeAlgorithm);
    }
    // KeyExchangeScheme returns codes that have a row in the table, so the lookup succeeds here.
    const auto info = SignatureSchemeInfo(*code);
    const auto signature = SignData(*certificate, &*info, data);
    message.WriteWord(*code);
    message.WriteBytes16(signature);
}

void THandshakeProtocolService::VerifyKeyExchangeSignature(THandshakeMessage& message,
                                                           const TScCertificate* server,
                                                           std::span<const uint8_t> randoms) {
    if (server == nullptr) {
        Refuse(adHandshakeFailure, seServerCertificateNotReceived);
    }
    // The caller must have read exactly the parameters. The signed part runs from the start of the
    // body to the read position, so it has to be copied before ReadSignature moves on.
    const auto data = SignedParams(randoms, message.Body().first(message.ReadPos() - message.StartPos()));
    const bool withScheme = GetProtocol() >= spTls12;
    const auto received = ReadSignature(message, withScheme);
    if (withScheme) {
        if (!received.Info || received.Info->Hash == haNone) {
            Refuse(adDecryptError, seInvalidSignatureSchemeAlgorithm);
        }
        if (received.Info->Key != KeyAlgorithmOf(*server)) {
            Refuse(adDecryptError, seHashVerificationNotCorrespond);
        }
    }
    if (!VerifyData(*server, withScheme ? &*received.Info : nullptr, data, received.Signature)) {
        Refuse(adDecryptError, seHashVerificationNotCorrespond);
    }
}

// ---- NewSessionTicket ------------------------------------------------------------------

namespace {
// Declared ahead so that ticket messages are stamped by the same clock that Decode later uses to
// judge their age.
int64_t TicketNow();
}  // namespace

// Issues a ticket holding the state needed to resume, and gives the session the same secret. The
// lifetime is sent to the peer but not stored in the ticket, so whoever decodes it must supply one
// again. In TLS 1.3 the resumption secret has to be ready before this call.
void THandshakeProtocolService::WriteNewSessionTicket(THandshakeMessage& message, TScSSLSessionInfo& session,
                                                      uint32_t lifetimeSeconds, IScRandom& random,
                                                      const TScTicketHooks* hooks) {
    TScTicketContents contents;
    contents.CreationTime = static_cast<uint32_t>(TicketNow());
    random.Random(std::span(reinterpret_cast<uint8_t*>(&contents.AgeAdd), 4));
    contents.Nonce[7] = static_cast<uint8_t>(++session.TicketCounter);
    contents.Protocol = GetProtocol();
    contents.Suite = FSuite;
    contents.SessionID = session.SessionID;
    const auto secret = TicketSecret();
    contents.MasterSecret.assign(secret.begin(), secret.end());
    const auto ticket = TScSessionTickets::Encode(contents, random, hooks);
    session.SetMasterSecret(secret);
    message.WriteInt32(lifetimeSeconds);
    if (GetProtocol() == spTls13) {
        // The peer needs AgeAdd to hide the ticket's age and the nonce to derive the PSK. Both are
        // in the ticket as well, so the server can recover them without keeping state.
        message.WriteInt32(contents.AgeAdd);
        message.WriteBytes8(contents.Nonce);
        message.WriteBytes16(ticket);
        // An empty extension list, whose length field has to be present in TLS 1.3.
        message.WriteWord(0);
    } else {
        message.WriteBytes16(ticket);
    }
}

// Reads the fields in the order WriteNewSessionTicket sends them. The session is changed after the
// whole message has been accepted, so a malformed one leaves it as it was. An empty ticket is
// refused in TLS 1.3 but let through in earlier versions.
void THandshakeProtocolService::ReadNewSessionTicket(THandshakeMessage& message, TScSSLSessionInfo& session) {
    auto ticket = std::make_unique<TScNewSessionTicket>();
    try {
        ticket->Lifetime = message.ReadInt32();
        if (GetProtocol() == spTls13) {
            ticket->AgeAdd = message.ReadInt32();
            THandshakeMessage nonce = message.ReadWindow(message.ReadByte());
            ticket->Nonce = nonce.ReadBytes(nonce.RestCount());
        }
        THandshakeMessage bytes = message.ReadWindow(message.ReadWord());
        ticket->Ticket = bytes.ReadBytes(bytes.RestCount());
        if (GetProtocol() == spTls13) {
            THandshakeMessage extensions = message.ReadWindow(message.ReadWord());
            ticket->ExtraData = extensions.ReadBytes(extensions.RestCount());
        }
    } catch (const EScError&) {
        Refuse(adDecodeError, seInvalidMessage);
    }
    // RFC 8446 4.6.1: opaque ticket<1..2^16-1>.
    if (message.RestCount() != 0 || (GetProtocol() == spTls13 && ticket->Ticket.empty())) {
        Refuse(adDecodeError, seInvalidMessage);
    }
    // The time of arrival by the local clock; the message carries a lifetime but no date.
    ticket->CreationTime = static_cast<uint32_t>(TicketNow());
    session.Tickets.push_back(std::move(ticket));
    session.SetMasterSecret(TicketSecret());
}

// Fills the session from a ticket the peer presents. False means the ticket can't be used, and the
// session is then untouched, so the caller can go on with a full handshake.
bool THandshakeProtocolService::ProcessSessionTicket(std::span<const uint8_t> ticket, TScSSLSessionInfo& session,
                                                     uint32_t lifetimeSeconds, std::optional<uint32_t> obfuscatedAge,
                                                     const TScTicketHooks* hooks) {
    auto contents = TScSessionTickets::Decode(ticket, lifetimeSeconds, obfuscatedAge, hooks);
    if (!contents) {
        return false;
    }
    session.Protocol = contents->Protocol;
    session.CipherSuite = contents->Suite;
    session.Compression = csNone;
    session.SessionID = contents->SessionID;
    session.SetMasterSecret(contents->MasterSecret);
    session.TicketNonce.assign(contents->Nonce.begin(), contents->Nonce.end());
    return true;
}

// ---- TLS 1.0 to 1.2 ------------------------------------------------------------------

TTlsHandshakeProtocol::TTlsHandshakeProtocol(TScSSLProtocol protocol, TScSSLConnectionEnd end,
                                             TScSSLCipherAlgorithm suite)
    : THandshakeProtocolService(end, suite), FProtocol(protocol) {
    if (protocol != spTls1 && protocol != spTls11 && protocol != spTls12) {
        throw EScError(seInvalidInputArgs);
    }
}

// Before TLS 1.2 the digest is MD5 and SHA-1 side by side, 36 bytes, whatever the suite. From TLS
// 1.2 it follows the suite's PRF hash, so the suite must be set before the first hash that
// matters.
std::unique_ptr<THashAlgorithm> TTlsHandshakeProtocol::CreateTranscriptHash() const {
    if (FProtocol < spTls12) {
        return std::make_unique<TMD5SHA1CryptoServiceProvider>();
    }
    return CreateHash(PrfHash());
}

TSecureBytes TTlsHandshakeProtocol::ComputeFinished(TScSSLConnectionEnd end) {
    // RFC 5246 7.4.9: PRF(master_secret, finished_label, Hash(handshake_messages))[0..11].
    if (FMasterSecret.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    const auto hash = GetTranscriptHash();
    return TlsPrf(FProtocol, PrfHash(), FMasterSecret, end == ceClient ? "client finished" : "server finished", hash,
                  12);
}

// ---- TLS 1.3 -------------------------------------------------------------------------

TTls13HandshakeProtocol::TTls13HandshakeProtocol(TScSSLConnectionEnd end, TScSSLCipherAlgorithm suite)
    : THandshakeProtocolService(end, suite) {}

TTls13HandshakeProtocol::~TTls13HandshakeProtocol() = default;

std::unique_ptr<THashAlgorithm> TTls13HandshakeProtocol::CreateTranscriptHash() const {
    return CreateHash(PrfHash());
}

// Has to agree with PrfHash, since it sets the length of every secret in the schedule.
size_t TTls13HandshakeProtocol::HashLength() const {
    return PrfHash() == haSHA2_384 ? 48 : 32;
}

// The hash of no messages, which is the context for secrets that don't depend on the transcript,
// such as "derived" and the binder key.
std::vector<uint8_t> TTls13HandshakeProtocol::EmptyHash() const {
    return CreateTranscriptHash()->ComputeHash({});
}

TSecureBytes TTls13HandshakeProtocol::DeriveSecret(std::span<const uint8_t> secret, std::string_view label,
                                                   std::span<const uint8_t> transcriptHash) const {
    return HkdfExpandLabel(PrfHash(), secret, label, transcriptHash, HashLength());
}

void TTls13HandshakeProtocol::ClearSecrets() {
    THandshakeProtocolService::ClearSecrets();
    for (TSecureBytes* secret : {&FCurrentSecret, &FBinderKey, &FBinderFinishedKey, &FClientTraffic, &FServerTraffic,
                                 &FClientHandshakeTraffic, &FServerHandshakeTraffic, &FResumptionMaster}) {
        SecureWipe(*secret);
        secret->clear();
    }
}

// TLS 1.3 has no key block: keys come from the traffic secret of each direction. Throwing keeps a
// caller from using the TLS 1.2 path by accident.
TScKeyBlock TTls13HandshakeProtocol::DeriveKeyBlock(std::span<const uint8_t>) {
    throw EScError(seInvalidInputArgs);
}

// Must run while the transcript holds just the first ClientHello and after the suite is set,
// because ReplaceTranscriptByHash later puts this digest in that message's place.
void TTls13HandshakeProtocol::SaveTranscriptHash() {
    FClientHelloHash = GetTranscriptHash();
}

// After a HelloRetryRequest the first hello counts as a synthetic message made of its hash. With
// SHA-256 that is a 4-byte header ending in 32 and the digest, 36 bytes. It must run before the
// HelloRetryRequest is added, as the reset drops everything recorded.
void TTls13HandshakeProtocol::ReplaceTranscriptByHash() {
    if (FClientHelloHash.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    ResetTranscript();
    std::vector<uint8_t> messageHash = {htMessageHash, 0, 0, static_cast<uint8_t>(FClientHelloHash.size())};
    messageHash.insert(messageHash.end(), FClientHelloHash.begin(), FClientHelloHash.end());
    AddToTranscript(messageHash);
}

// First stage of the schedule. Without a PSK the input is HashLength zero bytes and the binder
// keys are left alone. The empty salt equals a salt of zeros, because HMAC pads its key with
// zeros. FCurrentSecret then holds the "derived" secret, which salts the next stage.
void TTls13HandshakeProtocol::ComputeEarlySecret(std::span<const uint8_t> psk) {
    const TSecureBytes zeros(HashLength());
    auto early = HkdfExtract(PrfHash(), {}, psk.empty() ? std::span<const uint8_t>(zeros) : psk);
    const auto empty = EmptyHash();
    if (!psk.empty()) {
        FBinderKey = DeriveSecret(early, "res binder", empty);
        FBinderFinishedKey = HkdfExpandLabel(PrfHash(), FBinderKey, "finished", {}, HashLength());
    }
    FCurrentSecret = DeriveSecret(early, "derived", empty);
    SecureWipe(early);
}

// Second stage, to be called when the transcript ends with ServerHello. If no PSK has started the
// schedule, it runs the early stage with zeros first. An earlier ComputeEarlySecret with a PSK
// stays in effect, which is how the PSK enters the handshake keys.
void TTls13HandshakeProtocol::ComputeHandshakeSecrets(std::span<const uint8_t> sharedSecret) {
    if (FCurrentSecret.empty()) {
        ComputeEarlySecret({});
    }
    auto handshake = HkdfExtract(PrfHash(), FCurrentSecret, sharedSecret);
    const auto th = GetTranscriptHash();
    FClientHandshakeTraffic = DeriveSecret(handshake, "c hs traffic", th);
    FServerHandshakeTraffic = DeriveSecret(handshake, "s hs traffic", th);
    // Two copies are kept because ComputeApplicationSecrets overwrites the traffic secrets, while
    // a Finished still to come needs the handshake ones.
    FClientTraffic = FClientHandshakeTraffic;
    FServerTraffic = FServerHandshakeTraffic;
    SecureWipe(FCurrentSecret);
    FCurrentSecret = DeriveSecret(handshake, "derived", EmptyHash());
    SecureWipe(handshake);
}

// Third stage, for the point where the transcript ends with the server's Finished. It needs
// ComputeHandshakeSecrets to have run. The master secret stays in FCurrentSecret for the
// resumption secret.
void TTls13HandshakeProtocol::ComputeApplicationSecrets() {
    const TSecureBytes zeros(HashLength());
    auto master = HkdfExtract(PrfHash(), FCurrentSecret, zeros);
    const auto th = GetTranscriptHash();
    FClientTraffic = DeriveSecret(master, "c ap traffic", th);
    FServerTraffic = DeriveSecret(master, "s ap traffic", th);
    SecureWipe(FCurrentSecret);
    FCurrentSecret = std::move(master);
}

// Last stage, taken once the client's Finished is in the transcript. It uses up the master secret,
// so ComputeApplicationSecrets has to come before it.
void TTls13HandshakeProtocol::ComputeResumptionSecret() {
    FResumptionMaster = DeriveSecret(FCurrentSecret, "res master", GetTranscriptHash());
    SecureWipe(FCurrentSecret);
    FCurrentSecret.clear();
}

// Steps the secret forward one way: the old value is wiped and can't be worked out from the new
// one. Keys already made are unaffected, so CreateCipherSuite must be called again for this
// direction.
void TTls13HandshakeProtocol::UpdateClientTrafficSecret() {
    auto next = HkdfExpandLabel(PrfHash(), FClientTraffic, "traffic upd", {}, HashLength());
    SecureWipe(FClientTraffic);
    FClientTraffic = std::move(next);
}

void TTls13HandshakeProtocol::UpdateServerTrafficSecret() {
    auto next = HkdfExpandLabel(PrfHash(), FServerTraffic, "traffic upd", {}, HashLength());
    SecureWipe(FServerTraffic);
    FServerTraffic = std::move(next);
}

// To be called when both Finished messages are done with. From then on ComputeFinished falls back
// to the application secrets.
void TTls13HandshakeProtocol::ForgetHandshakeSecrets() {
    for (TSecureBytes* secret : {&FClientHandshakeTraffic, &FServerHandshakeTraffic}) {
        SecureWipe(*secret);
        secret->clear();
    }
}

void TTls13HandshakeProtocol::SetTrafficSecrets(std::span<const uint8_t> client, std::span<const uint8_t> server) {
    FClientTraffic.assign(client.begin(), client.end());
    FServerTraffic.assign(server.begin(), server.end());
}

// Derives the key and a 12-byte IV from the current traffic secret of the chosen direction, so the
// result depends on which stage ran last. The randoms are ignored, as they are already in the
// transcript. Suites that are neither GCM nor ChaCha20-Poly1305 are refused, and no separate MAC
// is set.
TScDirectionKeys TTls13HandshakeProtocol::CreateCipherSuite(TCipherPart part, std::span<const uint8_t>) {
    const auto& info = TCipherSuites::Info(FSuite);
    if (part == cpBoth || (info.Mode != cmGCM && info.Cipher != scChaCha20Poly1305)) {
        throw EScError(seInvalidInputArgs);
    }
    const bool client = (FEnd == ceClient) == (part == cpLocal);
    const auto& secret = client ? FClientTraffic : FServerTraffic;
    if (secret.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    auto key = HkdfExpandLabel(PrfHash(), secret, "key", {}, info.KeyLength);
    TScDirectionKeys result;
    result.Cipher = TCipherSuites::CreateCipher(FSuite);
    result.Cipher->SetMode(info.Mode);
    result.Cipher->SetKey(key);
    SecureWipe(key);
    result.IV = HkdfExpandLabel(PrfHash(), secret, "iv", {}, 12);
    return result;
}

TSecureBytes TTls13HandshakeProtocol::ComputeFinished(TScSSLConnectionEnd end) {
    // RFC 8446 4.4.4: the handshake traffic secret during the handshake, the application
    // one after it (post-handshake authentication).
    const auto& handshake = end == ceClient ? FClientHandshakeTraffic : FServerHandshakeTraffic;
    // The presence of the handshake secret decides which base is used, so calling
    // ForgetHandshakeSecrets too early would change the Finished key and the peer would reject the
    // result.
    const auto& base = !handshake.empty() ? handshake : (end == ceClient ? FClientTraffic : FServerTraffic);
    if (base.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    auto finishedKey = HkdfExpandLabel(PrfHash(), base, "finished", {}, HashLength());
    auto verify = MacOf(PrfHash(), finishedKey, GetTranscriptHash());
    SecureWipe(finishedKey);
    return verify;
}

// The nonce gives each ticket its own PSK from a single resumption secret, so tickets with
// different nonces don't share a key.
TSecureBytes TTls13HandshakeProtocol::TicketPsk(std::span<const uint8_t> resumptionSecret,
                                                std::span<const uint8_t> nonce) const {
    return HkdfExpandLabel(PrfHash(), resumptionSecret, "resumption", nonce, HashLength());
}

// Restarts the schedule with this PSK, replacing FCurrentSecret as well as the binder keys. The
// PSK must not be empty, since the binder keys are set only for a real one.
TSecureBytes TTls13HandshakeProtocol::ComputeBinder(std::span<const uint8_t> truncatedHello,
                                                    std::span<const uint8_t> psk) {
    ComputeEarlySecret(psk);
    // RFC 8446 4.2.11.2: over the transcript before this hello (after a HelloRetryRequest)
    // and the truncated hello.
    auto hash = CreateTranscriptHash();
    hash->TransformBlock(Transcript());
    hash->TransformBlock(truncatedHello);
    std::vector<uint8_t> digest(hash->GetHashSize());
    hash->Final(digest);
    return MacOf(PrfHash(), FBinderFinishedKey, digest);
}

// Fills in the binder of a finished hello whose last bytes are placeholders of the right size. It
// handles exactly one binder, and nothing may follow it.
void TTls13HandshakeProtocol::UpdatePskBinder(THandshakeMessage& hello, std::span<const uint8_t> psk) {
    const size_t l = HashLength();
    // The header is hashed too, and its length must already count the binders, so it is written
    // before the bytes are taken.
    hello.WriteHeader();
    const auto bytes = hello.WithHeader();
    // The one binder ends the hello: list length (2), binder length (1), L bytes.
    if (bytes.size() < 4 + 3 + l || bytes[bytes.size() - l - 1] != l ||
        bytes[bytes.size() - l - 2] != l + 1 || bytes[bytes.size() - l - 3] != 0) {
        throw EScError(seInvalidInputArgs);
    }
    const auto binder = ComputeBinder(bytes.first(bytes.size() - l - 3), psk);
    for (size_t i = 0; i < l; ++i) {
        hello.SetByte(binder[i], hello.EndPos() - l + i);
    }
}

// bindersLength has to include the two-byte length of the list, so that the cut falls where the
// client made it. The key schedule stays set to this PSK even when the result is false, so
// continuing without it takes a new ComputeEarlySecret with an empty PSK.
bool TTls13HandshakeProtocol::CheckPskBinder(std::span<const uint8_t> hello, size_t bindersLength,
                                             std::span<const uint8_t> psk, std::span<const uint8_t> binder) {
    if (bindersLength > hello.size()) {
        Refuse(adDecodeError, seInvalidMessage);
    }
    const auto expected = ComputeBinder(hello.first(hello.size() - bindersLength), psk);
    return ConstantTimeEquals(expected, binder);
}

// ---- session tickets -----------------------------------------------------------------

namespace {

// Name travels in the ticket and finds the key again; Key both encrypts and authenticates. Valid
// tells an unused slot from a real pair.
struct TTicketKey {
    std::array<uint8_t, 16> Name{};
    std::array<uint8_t, 16> Key{};
    int64_t Created = 0;
    bool Valid = false;
};

struct TTicketKeys {
    std::mutex Lock;  // guards the two pairs and the random source
    TTicketKey Current;
    TTicketKey Previous;
    std::unique_ptr<IScRandom> Random;
};

// Built on first use, which C++ guarantees happens once even when several threads arrive together.
TTicketKeys& Keys() {
    static TTicketKeys keys;
    return keys;
}

// Null means the system clock. It is atomic because it is read both with and without the key lock
// held.
std::atomic<int64_t (*)()> TicketClock{nullptr};

int64_t TicketNow() {
    const auto clock = TicketClock.load();
    return clock != nullptr ? clock() : ScGetUTCUnixTime();
}

// The pair for a new ticket: the current one while it is at most a day old.
TTicketKey CurrentKey() {
    auto& keys = Keys();
    std::scoped_lock lock(keys.Lock);
    const int64_t now = TicketNow();
    if (!keys.Current.Valid || now - keys.Current.Created > TScSessionTickets::KeyLifetimeSeconds ||
        now < keys.Current.Created) {
        if (!keys.Random) {
            keys.Random = std::make_unique<TScRandomLFSR>();
        }
        // Keeps tickets under the former key readable until the next renewal. On the first call
        // this copies an invalid pair, which KeyByName skips.
        keys.Previous = keys.Current;
        keys.Random->Random(keys.Current.Name);
        keys.Random->Random(keys.Current.Key);
        keys.Current.Created = now;
        keys.Current.Valid = true;
    }
    return keys.Current;
}

// Name must have at most 16 bytes; callers pass the first 16 of the ticket. No match means the key
// has been replaced since or was never ours, and the ticket is then declined.
std::optional<TTicketKey> KeyByName(std::span<const uint8_t> name) {
    auto& keys = Keys();
    std::scoped_lock lock(keys.Lock);
    for (const TTicketKey* key : {&keys.Current, &keys.Previous}) {
        // The name is public (it travels in clear): an ordinary compare.
        if (key->Valid && std::equal(name.begin(), name.end(), key->Name.begin())) {
            return *key;
        }
    }
    return std::nullopt;
}

// A ticket is the key name in bytes 0 to 15, the IV in 16 to 31, the encrypted state in 32 to 159
// and the MAC from 160. The state takes 128 bytes, eight whole AES blocks, so it needs no padding.
constexpr size_t PlainStart = 32;
constexpr size_t PlainSize = 128;
constexpr size_t MacStart = PlainStart + PlainSize;

}  // namespace

void TScSessionTickets::SetClockForTest(int64_t (*clock)()) {
    TicketClock.store(clock);
}

// Seals the state with the process-wide pair or with one from TicketKeyHandler. OnEncodeTicket
// takes over the whole job, and its result is then checked for size alone, 65535 being the most
// the ticket's 16-bit length can carry.
std::vector<uint8_t> TScSessionTickets::Encode(const TScTicketContents& contents, IScRandom& random,
                                               const TScTicketHooks* hooks) {
    // These limits match the fixed slots below. A longer ID or secret would run into the next
    // field.
    if (contents.SessionID.size() > 32 || contents.MasterSecret.size() > 48 || contents.MasterSecret.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    if (hooks != nullptr && hooks->OnEncodeTicket) {
        std::vector<uint8_t> made;
        hooks->OnEncodeTicket(contents, made);
        if (made.empty() || made.size() > 65535) {
            throw EScError(seInvalidInputArgs);
        }
        return made;
    }
    TTicketKey key;
    if (hooks != nullptr && hooks->TicketKeyHandler) {
        hooks->TicketKeyHandler(key.Name, key.Key);
    } else {
        key = CurrentKey();
    }
    std::vector<uint8_t> ticket(TicketSize);
    std::memcpy(ticket.data(), key.Name.data(), 16);
    random.Random(std::span(ticket).subspan(16, 16));
    TSecureBytes plain(PlainSize);
    random.Random(plain);  // the filler after the fields stays random
    // The layout is creation time at 0, AgeAdd at 4, nonce at 8, protocol at 16, suite at 17,
    // compression at 19, ID length and ID at 20 and 21, secret length and secret at 53 and 54. The
    // fields end at 102, leaving 26 random bytes. Decode reads the same offsets, so both must
    // change together.
    std::memcpy(plain.data(), &contents.CreationTime, 4);
    std::memcpy(plain.data() + 4, &contents.AgeAdd, 4);
    std::memcpy(plain.data() + 8, contents.Nonce.data(), 8);
    plain[16] = static_cast<uint8_t>(contents.Protocol);
    TCipherSuites::WriteCipherSuiteCode(contents.Suite, plain, 17);
    plain[19] = 0;  // no compression
    plain[20] = static_cast<uint8_t>(contents.SessionID.size());
    // Clears the full slot over the random filler, so a short ID is followed by zeros. The length
    // byte before it tells how much is real.
    std::memset(plain.data() + 21, 0, 32);
    std::copy(contents.SessionID.begin(), contents.SessionID.end(), plain.begin() + 21);
    plain[53] = static_cast<uint8_t>(contents.MasterSecret.size());
    std::memset(plain.data() + 54, 0, 48);
    std::copy(contents.MasterSecret.begin(), contents.MasterSecret.end(), plain.begin() + 54);

    // The suite is named just to obtain an AES-128 cipher; its key exchange and MAC play no part.
    auto aes = TCipherSuites::CreateCipher(caRSA_AES_128_CBC_SHA);
    aes->SetMode(cmCBC);
    aes->SetKey(key.Key);
    aes->SetIV(std::span(ticket).subspan(16, 16));
    aes->EncodeInPlace(plain);
    std::memcpy(ticket.data() + PlainStart, plain.data(), PlainSize);
    // Computed after encryption over bytes 0 to 159, so the name and IV are covered too and Decode
    // can check it before decrypting.
    const auto mac = MacOf(haSHA2_256, key.Key, std::span(ticket).first(MacStart));
    std::memcpy(ticket.data() + MacStart, mac.data(), 32);
    SecureWipe(key.Key);
    return ticket;
}

// Opens a ticket or returns nullopt for any reason it can't be used, without telling which. The
// order is key lookup, MAC, decryption, field checks, then age.
std::optional<TScTicketContents> TScSessionTickets::Decode(std::span<const uint8_t> ticket, uint32_t lifetimeSeconds,
                                                           std::optional<uint32_t> obfuscatedAge,
                                                           const TScTicketHooks* hooks) {
    if (hooks != nullptr && hooks->OnDecodeTicket) {
        TScTicketContents judged;
        bool valid = false;
        hooks->OnDecodeTicket(ticket, judged, valid);
        // The contents from the hook get the same bounds as a built-in ticket. Lifetime and age
        // are not examined on this path, so the hook has to settle them through valid.
        if (!valid || judged.Protocol > spTls13 || judged.Suite == caNone || judged.MasterSecret.empty() ||
            judged.MasterSecret.size() > 48 || judged.SessionID.size() > 32) {
            return std::nullopt;
        }
        return judged;
    }
    if (ticket.size() != TicketSize) {
        return std::nullopt;
    }
    std::optional<TTicketKey> key;
    if (hooks != nullptr && hooks->TicketKeyLookupHandler) {
        TTicketKey found;
        // The lookup handler replaces the built-in keys entirely: when it finds nothing, the
        // process-wide pairs are not tried.
        if (hooks->TicketKeyLookupHandler(ticket.first(16), found.Key)) {
            std::copy_n(ticket.begin(), 16, found.Name.begin());
            key = found;
        }
    } else {
        key = KeyByName(ticket.first(16));
    }
    if (!key) {
        return std::nullopt;
    }
    // The MAC first, in constant time: nothing of a forged ticket is decrypted.
    const auto mac = MacOf(haSHA2_256, key->Key, ticket.first(MacStart));
    if (!ConstantTimeEquals(mac, ticket.subspan(MacStart, 32))) {
        SecureWipe(key->Key);
        return std::nullopt;
    }
    TSecureBytes plain(ticket.begin() + PlainStart, ticket.begin() + MacStart);
    auto aes = TCipherSuites::CreateCipher(caRSA_AES_128_CBC_SHA);
    aes->SetMode(cmCBC);
    aes->SetKey(key->Key);
    aes->SetIV(ticket.subspan(16, 16));
    aes->DecodeInPlace(plain);
    SecureWipe(key->Key);

    TScTicketContents contents;
    std::memcpy(&contents.CreationTime, plain.data(), 4);
    std::memcpy(&contents.AgeAdd, plain.data() + 4, 4);
    std::memcpy(contents.Nonce.data(), plain.data() + 8, 8);
    const uint8_t protocol = plain[16];
    contents.Suite = TCipherSuites::CodeToCipherSuite(static_cast<uint16_t>((plain[17] << 8) | plain[18]));
    const size_t idLength = plain[20];
    const size_t secretLength = plain[53];
    // The lengths must be checked before the copies below, which rely on them to stay inside their
    // slots. The protocol is tested as a number before it is cast to the enumeration.
    if (protocol > spTls13 || contents.Suite == caNone || plain[19] != 0 || idLength > 32 || secretLength == 0 ||
        secretLength > 48) {
        return std::nullopt;
    }
    contents.Protocol = static_cast<TScSSLProtocol>(protocol);
    contents.SessionID.assign(plain.begin() + 21, plain.begin() + 21 + static_cast<ptrdiff_t>(idLength));
    contents.MasterSecret.assign(plain.begin() + 54, plain.begin() + 54 + static_cast<ptrdiff_t>(secretLength));
    const int64_t now = TicketNow();
    // A ticket from the future is refused, as happens when the clock has been set back. An age
    // equal to the lifetime still passes.
    if (contents.CreationTime > now || now - contents.CreationTime > lifetimeSeconds) {
        return std::nullopt;
    }
    if (obfuscatedAge) {
        // RFC 8446 4.2.11.1: the age in milliseconds, offset by ticket_age_add.
        const uint32_t ageMs = *obfuscatedAge - contents.AgeAdd;
        // The product is taken in 64 bits because a lifetime above 4294967 seconds would overflow
        // 32 bits in milliseconds.
        if (ageMs > uint64_t{lifetimeSeconds} * 1000) {
            return std::nullopt;
        }
    }
    return contents;
}

}  // namespace halvik
