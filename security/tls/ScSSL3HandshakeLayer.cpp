/*
 * Supplies the SSL 3.0 cryptography behind a handshake: secret expansion, the record MAC and the
 * digests that prove the handshake. DeriveMasterSecret stretches the agreed secret to 48 bytes and
 * stores it in the base class; the key block, Finished and legacy verify digests are then computed
 * from that stored value, so it has to run first. Both expansions draw on the same MD5-over-SHA-1
 * byte generator. The record MAC and handshake hash share one scheme, an inner hash with 0x36
 * padding wrapped in an outer hash with 0x5C padding, and differ in where the secret enters.
 */
#include "security/tls/ScSSL3HandshakeLayer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/ScError.h"
#include "security/keys/ScKeyTypes.h"
#include "security/tls/ScSSLMessages.h"

namespace halvik {

namespace {

// pad_1 and pad_2: 48 bytes for MD5, 40 for SHA-1 (RFC 6101 5.2.3.1).
size_t PadLength(TScHashAlgorithm hash) {
    return hash == haMD5 ? 48 : 40;
}

void CheckMacArguments(TScHashAlgorithm hash, std::span<const uint8_t> secret) {
    // PadLength treats whatever is not MD5 as SHA-1, and the inner digest buffers hold 20 bytes,
    // so other hashes must be stopped here.
    if ((hash != haMD5 && hash != haSHA1) || secret.empty()) {
        throw EScError(seInvalidInputArgs);
    }
}

void FeedPad(THashAlgorithm& hash, uint8_t value, size_t length) {
    // 48 bytes is the longer of the two pad lengths; SHA-1 uses the first 40.
    std::array<uint8_t, 48> pad{};
    pad.fill(value);
    hash.TransformBlock(std::span(pad).first(length));
}

}  // namespace

// The randoms must be exactly two 32-byte halves. clientFirst true keeps their order as given,
// false swaps the halves.
TSsl3DeriveBytes::TSsl3DeriveBytes(std::span<const uint8_t> secret, std::span<const uint8_t> randoms,
                                   bool clientFirst)
    : FSecret(secret.begin(), secret.end()) {
    if (randoms.size() != 64) {
        throw EScError(seInvalidInputArgs);
    }
    if (clientFirst) {
        std::copy(randoms.begin(), randoms.end(), FSeed.begin());
    } else {
        std::copy(randoms.begin() + 32, randoms.end(), FSeed.begin());
        std::copy(randoms.begin(), randoms.begin() + 32, FSeed.begin() + 32);
    }
}

TSsl3DeriveBytes::~TSsl3DeriveBytes() {
    SecureWipe(FSecret);
    SecureWipe(FSeed);
    SecureWipe(FBlock);
}

void TSsl3DeriveBytes::NextBlock() {
    // The counter is checked before it advances, so a refused block leaves the state as it was.
    if (FCounter >= MaxBytes / 16) {
        throw EScError(seSsl3PseudoRandomError);
    }
    ++FCounter;
    // Block 1 is labelled "A", block 2 "BB", block 3 "CCC"; the differing label is what makes each
    // block differ, since secret and seed stay the same.
    const std::vector<uint8_t> label(FCounter, static_cast<uint8_t>('A' + FCounter - 1));
    auto sha = CreateHash(haSHA1);
    sha->TransformBlock(label);
    sha->TransformBlock(FSecret);
    sha->TransformBlock(FSeed);
    std::array<uint8_t, 20> inner{};
    sha->Final(inner);
    auto md5 = CreateHash(haMD5);
    md5->TransformBlock(FSecret);
    md5->TransformBlock(inner);
    md5->Final(FBlock);
    SecureWipe(inner);
    FPos = 0;
}

// Unread bytes of a block carry over to the next call: from a block boundary, 20 bytes take 16
// from one block and 4 from the next, and the following call starts at that block's fifth byte.
// Splitting a request therefore doesn't change the stream.
void TSsl3DeriveBytes::GetBytes(std::span<uint8_t> out) {
    for (size_t done = 0; done < out.size();) {
        if (FPos == FBlock.size()) {
            NextBlock();
        }
        const size_t take = std::min(out.size() - done, FBlock.size() - FPos);
        std::memcpy(out.data() + done, FBlock.data() + FPos, take);
        FPos += take;
        done += take;
    }
}

TSsl3RecordMAC::TSsl3RecordMAC(TScHashAlgorithm hash, std::span<const uint8_t> secret)
    : FHash(hash), FSecret(secret.begin(), secret.end()) {
    CheckMacArguments(hash, secret);
    FInner = CreateHash(hash);
}

// Copies a MAC in mid-message. FStarted must travel with the cloned hash state, or the copy would
// feed the secret and pad a second time or omit them.
TSsl3RecordMAC::TSsl3RecordMAC(const TSsl3RecordMAC& other)
    : THashAlgorithm(other), FHash(other.FHash), FSecret(other.FSecret), FInner(other.FInner->Clone()),
      FStarted(other.FStarted) {}

TSsl3RecordMAC::~TSsl3RecordMAC() {
    SecureWipe(FSecret);
}

void TSsl3RecordMAC::Initialize() {
    FInner->Initialize();
    FStarted = false;
}

// Same hash and secret, but none of the data fed so far; Clone keeps that data.
std::unique_ptr<THashAlgorithm> TSsl3RecordMAC::CreateNew() const {
    return std::make_unique<TSsl3RecordMAC>(FHash, FSecret);
}

std::unique_ptr<THashAlgorithm> TSsl3RecordMAC::Clone() const {
    return std::unique_ptr<THashAlgorithm>(new TSsl3RecordMAC(*this));
}

// The secret and pad_1 go in just before a message's first data, so construction and Initialize
// need not feed them.
void TSsl3RecordMAC::HashCore(std::span<const uint8_t> data) {
    if (!FStarted) {
        FInner->TransformBlock(FSecret);
        FeedPad(*FInner, 0x36, PadLength(FHash));
        FStarted = true;
    }
    FInner->TransformBlock(data);
}

void TSsl3RecordMAC::HashFinal(std::span<uint8_t> digest) {
    if (!FStarted) {
        HashCore({});  // an empty message still carries the secret and pad_1
    }
    std::array<uint8_t, 20> inner{};
    const auto innerDigest = std::span(inner).first(FInner->GetHashSize());
    FInner->Final(innerDigest);
    // The outer hash reuses the same object, so it has to be reset between the passes.
    FInner->Initialize();
    FInner->TransformBlock(FSecret);
    FeedPad(*FInner, 0x5C, PadLength(FHash));
    FInner->TransformBlock(innerDigest);
    FInner->Final(digest);
    FInner->Initialize();
    FStarted = false;
}

// Expects inner to hold the handshake messages already: here the secret and pad follow the data,
// whereas the record MAC puts them in front. The call finalizes and resets inner, so a caller that
// still needs the running transcript must pass a clone. The result is 16 bytes for MD5, 20 for
// SHA-1.
TSecureBytes Ssl3HandshakeHash(THashAlgorithm& inner, TScHashAlgorithm hash, std::span<const uint8_t> master) {
    CheckMacArguments(hash, master);
    inner.TransformBlock(master);
    FeedPad(inner, 0x36, PadLength(hash));
    std::array<uint8_t, 20> first{};
    const auto firstDigest = std::span(first).first(inner.GetHashSize());
    inner.Final(firstDigest);
    inner.Initialize();
    inner.TransformBlock(master);
    FeedPad(inner, 0x5C, PadLength(hash));
    inner.TransformBlock(firstDigest);
    TSecureBytes result(inner.GetHashSize());
    inner.Final(result);
    inner.Initialize();
    return result;
}

TSsl3HandshakeProtocol::TSsl3HandshakeProtocol(TScSSLConnectionEnd end, TScSSLCipherAlgorithm suite)
    : THandshakeProtocolService(end, suite) {}

std::unique_ptr<THashAlgorithm> TSsl3HandshakeProtocol::CreateTranscriptHash() const {
    return std::make_unique<TMD5SHA1CryptoServiceProvider>();
}

// The label parameter is ignored, as SSL 3.0 expansion has only its letter labels. The 48 bytes
// are exactly three blocks.
void TSsl3HandshakeProtocol::DeriveMasterSecret(std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                                                std::string_view) {
    TSsl3DeriveBytes expansion(secret, seed, true);
    TSecureBytes master(48);
    expansion.GetBytes(master);
    SetMasterSecret(master);
    SecureWipe(master);
}

TSecureBytes TSsl3HandshakeProtocol::ExpandKeyBlock(std::span<const uint8_t> seed, size_t length) const {
    // The seed comes server random first, which is the key block's order (RFC 6101 6.2.2).
    TSsl3DeriveBytes expansion(FMasterSecret, seed, true);
    // A length that is no multiple of 16 leaves the tail of the last block unused: 104 bytes take
    // seven blocks, the last one half.
    TSecureBytes block(length);
    expansion.GetBytes(block);
    return block;
}

std::unique_ptr<THashAlgorithm> TSsl3HandshakeProtocol::CreateRecordMac(TScHashAlgorithm hash,
                                                                        std::span<const uint8_t> key) const {
    return std::make_unique<TSsl3RecordMAC>(hash, key);
}

// The four sender bytes keep the two ends' values apart even over an identical transcript.
TSecureBytes TSsl3HandshakeProtocol::ComputeFinished(TScSSLConnectionEnd end) {
    static constexpr std::array<uint8_t, 4> client{'C', 'L', 'N', 'T'};
    static constexpr std::array<uint8_t, 4> server{'S', 'R', 'V', 'R'};
    return KeyedTranscriptDigest(end == ceClient ? std::span<const uint8_t>(client) : std::span<const uint8_t>(server));
}

TSecureBytes TSsl3HandshakeProtocol::LegacyVerifyDigest(TScAsymmetricAlgorithm key) {
    // No sender bytes here, unlike Finished. The digest is 16 MD5 bytes followed by 20 SHA-1
    // bytes; RSA takes all 36.
    TSecureBytes digest = KeyedTranscriptDigest({});
    if (key != aaRSA) {
        digest.erase(digest.begin(), digest.begin() + 16);  // ECDSA signs the SHA-1 half alone
    }
    return digest;
}

TSecureBytes TSsl3HandshakeProtocol::KeyedTranscriptDigest(std::span<const uint8_t> sender) const {
    if (FMasterSecret.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    TMD5SHA1CryptoServiceProvider hash;
    hash.Protocol = spSsl3;
    hash.SetMasterSecret(FMasterSecret);
    // The sender must follow the transcript, since hashing in another order gives a digest the
    // peer won't match.
    hash.TransformBlock(Transcript());
    hash.TransformBlock(sender);
    TSecureBytes result(hash.GetHashSize());
    hash.Final(result);
    return result;
}

}  // namespace halvik
