#pragma once

// The cryptography of SSL 3.0 (RFC 6101): the MD5/SHA-1 expansion that makes the master
// secret and the key block, the record MAC, and the keyed outer hash of Finished, with the
// version object that computes them for a handshake layer (made by
// THandshakeProtocolService::Create when SSL 3.0 is negotiated).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/tls/ScHandshakeProtocol.h"

namespace halvik {

// The SSL 3.0 expansion (RFC 6101 6.1, 6.2.2): block i is MD5(secret + SHA-1(label_i +
// secret + seed)) with label_i the letter 'A' + i - 1 written i times; 26 blocks (416
// bytes) at most. Reads continue across GetBytes calls.
class TSsl3DeriveBytes {
public:
    static constexpr size_t MaxBytes = 416;

    // randoms: exactly 64 bytes, client random first (else seInvalidInputArgs); the seed is
    // them in that order when clientFirst is set, else server random first.
    TSsl3DeriveBytes(std::span<const uint8_t> secret, std::span<const uint8_t> randoms, bool clientFirst);
    ~TSsl3DeriveBytes();
    TSsl3DeriveBytes(const TSsl3DeriveBytes&) = delete;
    TSsl3DeriveBytes& operator=(const TSsl3DeriveBytes&) = delete;

    // The next out.size() bytes; past 416 in all, EScError seSsl3PseudoRandomError.
    void GetBytes(std::span<uint8_t> out);

private:
    void NextBlock();

    TSecureBytes FSecret;
    std::array<uint8_t, 64> FSeed{};
    std::array<uint8_t, 16> FBlock{};
    size_t FPos = 16;
    unsigned FCounter = 0;
};

// The SSL 3.0 record MAC (RFC 6101 5.2.3.1): hash(secret + pad_2 + hash(secret + pad_1 +
// data)), data being what the record layer feeds (sequence number, type, length,
// fragment). MD5 (48 pad bytes) or SHA-1 (40).
class TSsl3RecordMAC final : public THashAlgorithm {
public:
    // haMD5 or haSHA1 (else seInvalidInputArgs), a secret that is not empty.
    TSsl3RecordMAC(TScHashAlgorithm hash, std::span<const uint8_t> secret);
    ~TSsl3RecordMAC() override;

    void Initialize() override;
    size_t GetHashSize() const override { return FInner->GetHashSize(); }
    size_t GetBlockSize() const override { return FInner->GetBlockSize(); }
    std::string_view ClassName() const override { return "TSsl3RecordMAC"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;

protected:
    void HashCore(std::span<const uint8_t> data) override;
    void HashFinal(std::span<uint8_t> digest) override;

private:
    TSsl3RecordMAC(const TSsl3RecordMAC& other);

    TScHashAlgorithm FHash;
    TSecureBytes FSecret;
    std::unique_ptr<THashAlgorithm> FInner;
    bool FStarted = false;
};

// The SSL 3.0 outer hash of Finished and CertificateVerify (RFC 6101 5.6.8, 5.6.9):
// hash(master + pad_2 + hash(messages + master + pad_1)) for an inner hash (MD5 or SHA-1)
// that has absorbed the messages (and, for Finished, the sender). The inner hash is
// finished and restarted.
TSecureBytes Ssl3HandshakeHash(THashAlgorithm& inner, TScHashAlgorithm hash, std::span<const uint8_t> master);

// SSL 3.0's version object.
class TSsl3HandshakeProtocol final : public THandshakeProtocolService {
public:
    TSsl3HandshakeProtocol(TScSSLConnectionEnd end, TScSSLCipherAlgorithm suite);

    TScSSLProtocol GetProtocol() const override { return spSsl3; }
    std::unique_ptr<THashAlgorithm> CreateTranscriptHash() const override;
    // The first 48 bytes of the expansion of the premaster secret, seed client random
    // first; the label is not used. A seed other than the 64 random bytes (an extended
    // master secret's session hash) is seInvalidInputArgs: SSL 3.0 has none.
    void DeriveMasterSecret(std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                            std::string_view label) override;
    // 36 bytes: the MD5 then the SHA-1 outer hash over the transcript and the end's
    // sender ("CLNT" or "SRVR").
    TSecureBytes ComputeFinished(TScSSLConnectionEnd end) override;

protected:
    TSecureBytes ExpandKeyBlock(std::span<const uint8_t> seed, size_t length) const override;
    std::unique_ptr<THashAlgorithm> CreateRecordMac(TScHashAlgorithm hash,
                                                    std::span<const uint8_t> key) const override;
    // RFC 6101 5.6.8: the outer hashes keyed with the master secret over the transcript (no
    // sender): MD5 then SHA-1 for RSA, the SHA-1 one for ECDSA.
    TSecureBytes LegacyVerifyDigest(TScAsymmetricAlgorithm key) override;

private:
    // The MD5+SHA-1 digest keyed with the master secret over the transcript and sender.
    TSecureBytes KeyedTranscriptDigest(std::span<const uint8_t> sender) const;
};

}  // namespace halvik
