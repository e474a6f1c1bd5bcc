#pragma once

// The cryptography of each TLS version for the handshake layers: the transcript and its
// hash, the PRFs of TLS 1.0/1.1 and 1.2 (RFC 2246 5, RFC 5246 5) with the master secret
// (RFC 7627 for the extended one) and key block, HKDF with the TLS 1.3 labels and key
// schedule (RFC 8446 7), Finished, CertificateVerify, PSK binders, and the server's
// session tickets.
//
// Failures the peer caused raise EScProtocolError carrying the alert the handshake layer
// sends; misuse by the caller raises EScError seInvalidInputArgs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/SecureMemory.h"
#include "crypto/ScCipherSuites.h"
#include "crypto/ScUtils.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/keys/ScKeyTypes.h"
#include "security/tls/ScSSLMessages.h"
#include "security/tls/ScSSLTypes.h"

namespace halvik {

class IScRandom;
class TScCertificate;

// P_hash (RFC 5246 5) as a stream: successive GetBytes calls continue one output.
class TExpansionDeriveBytes {
public:
    // seInvalidInputArgs for a null hash or an empty seed; an empty secret keys the HMAC
    // with nothing.
    TExpansionDeriveBytes(std::unique_ptr<THashAlgorithm> hash, std::span<const uint8_t> secret,
                          std::span<const uint8_t> seed);
    ~TExpansionDeriveBytes();
    void GetBytes(std::span<uint8_t> out);

private:
    void NextBlock();

    std::unique_ptr<THashAlgorithm> FMac;
    TSecureBytes FSeed;
    TSecureBytes FA;      // A(i)
    TSecureBytes FBlock;  // HMAC(secret, A(i) + seed)
    size_t FPos = 0;
};

// The TLS PRF: TLS 1.0 and 1.1 XOR P_MD5 and P_SHA1 over the two halves of the secret
// (sharing the middle byte of an odd-length secret); TLS 1.2 one P_hash with SHA-384 for
// the SHA-384 suites and SHA-256 for every other.
TSecureBytes TlsPrf(TScSSLProtocol protocol, TScHashAlgorithm suiteHash, std::span<const uint8_t> secret,
                    std::string_view label, std::span<const uint8_t> seed, size_t length);

// HKDF (RFC 5869) over a SHA-2 hash, and HKDF-Expand-Label (RFC 8446 7.1); a context
// longer than 255 bytes is seInvalidInputArgs.
TSecureBytes HkdfExtract(TScHashAlgorithm hash, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
TSecureBytes HkdfExpand(TScHashAlgorithm hash, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        size_t length);
TSecureBytes HkdfExpandLabel(TScHashAlgorithm hash, std::span<const uint8_t> secret, std::string_view label,
                             std::span<const uint8_t> context, size_t length);

// The hash a suite's PRF, HKDF and transcript use: SHA-384 for the SHA-384 suites, else
// SHA-256.
TScHashAlgorithm SuitePrfHash(TScSSLCipherAlgorithm suite);

// A signature scheme's hash, key family and padding (RFC 8446 4.2.3).
struct TScSignatureSchemeInfo {
    TScSSLSignatureScheme Scheme;
    TScHashAlgorithm Hash;
    TScAsymmetricAlgorithm Key;
    TScPaddingMode Padding;
};
// nullopt for a code outside the 15 known schemes.
std::optional<TScSignatureSchemeInfo> SignatureSchemeInfo(uint16_t code);
// The scheme a TLS 1.2 server signs with for a key of this family: the client's first one
// for the key that is not SHA-1; rsa_pkcs1_sha256 or ecdsa_secp256r1_sha256 when the client
// sent no signature_algorithms (schemesOffered false); nullopt when its list holds none we
// sign with (RFC 5246 7.4.1.4.1) or the key is of another family.
std::optional<uint16_t> KeyExchangeScheme(TScAsymmetricAlgorithm key, std::span<const uint16_t> clientSchemes,
                                          bool schemesOffered);

// The keys of one direction, ready for TRecordLayer::SetLocalCipher / SetRemoteCipher.
struct TScDirectionKeys {
    std::unique_ptr<TSymmetricAlgorithm> Cipher;
    TSecureBytes IV;  // AEAD salt or nonce; empty otherwise
    std::unique_ptr<THashAlgorithm> Mac;  // null for AEAD suites
};

// The key block of TLS 1.0 to 1.2 split in its parts (RFC 5246 6.3); parts a suite does
// not use are empty (no MAC keys for AEAD suites, IVs only for TLS 1.0 CBC and the AEADs).
struct TScKeyBlock {
    TSecureBytes ClientMac, ServerMac, ClientKey, ServerKey, ClientIV, ServerIV;
};

// What a server's session ticket carries.
struct TScTicketContents {
    uint32_t CreationTime = 0;
    uint32_t AgeAdd = 0;
    std::array<uint8_t, 8> Nonce{};
    TScSSLProtocol Protocol = spTls12;
    TScSSLCipherAlgorithm Suite = caNone;
    std::vector<uint8_t> SessionID;
    TSecureBytes MasterSecret;
};

// A server's own hand in its tickets (each may be empty; Encode and Decode go together, as do
// the two key handlers).
struct TScTicketHooks {
    // Makes the whole ticket for contents (not empty, at most 65535 bytes) instead of the
    // built-in protection.
    std::function<void(const TScTicketContents& contents, std::vector<uint8_t>& ticket)> OnEncodeTicket;
    // Judges a received ticket instead of the built-in check: fills contents and sets valid
    // (false when called). Contents with an unknown suite or version, or a master secret
    // empty or above 48 bytes, are refused all the same.
    std::function<void(std::span<const uint8_t> ticket, TScTicketContents& contents, bool& valid)> OnDecodeTicket;
    // The key name and key that protect a new ticket, instead of the process-wide pair.
    std::function<void(std::array<uint8_t, 16>& name, std::array<uint8_t, 16>& key)> TicketKeyHandler;
    // The key that belongs to a received ticket's key name; false: none (a full handshake).
    std::function<bool(std::span<const uint8_t> name, std::array<uint8_t, 16>& key)> TicketKeyLookupHandler;
};

// The server's ticket protection: process-wide keys (a 16-byte name and key, renewed
// after a day, the previous pair still accepted), AES-128-CBC under the key and a random
// IV, and HMAC-SHA-256 under the same key over name, IV and ciphertext. Any thread.
class TScSessionTickets {
public:
    static constexpr size_t TicketSize = 192;
    static constexpr uint32_t KeyLifetimeSeconds = 86400;

    // A 192-byte ticket; seInvalidInputArgs for a session ID above 32 bytes or a master
    // secret above 48.
    static std::vector<uint8_t> Encode(const TScTicketContents& contents, IScRandom& random,
                                       const TScTicketHooks* hooks = nullptr);
    // The contents when the ticket is ours and intact: its MAC is compared in constant
    // time before anything is decrypted; the version, suite and master-secret length must
    // be sane, and the ticket not older than lifetimeSeconds (nor from the future). A
    // ticket of the client's reported obfuscated age (TLS 1.3) must fit its lifetime too.
    static std::optional<TScTicketContents> Decode(std::span<const uint8_t> ticket, uint32_t lifetimeSeconds,
                                                   std::optional<uint32_t> obfuscatedAge = std::nullopt,
                                                   const TScTicketHooks* hooks = nullptr);
    // The Unix clock tickets and their keys read (null: the system's); for tests.
    static void SetClockForTest(int64_t (*clock)());
};

enum TCipherPart : uint8_t { cpLocal, cpRemote, cpBoth };

// The contract every version's protocol object fulfils, with the parts shared by all of
// them (transcript, master secret). Owned by its handshake layer; one thread at a time.
class THandshakeProtocolService {
public:
    // The object of a version (SSL 3.0 to TLS 1.3).
    static std::unique_ptr<THandshakeProtocolService> Create(TScSSLProtocol protocol, TScSSLConnectionEnd end,
                                                             TScSSLCipherAlgorithm suite);
    // An object of another version that takes old's transcript and master secret, old's
    // being emptied.
    static std::unique_ptr<THandshakeProtocolService> CreateFrom(THandshakeProtocolService& old,
                                                                 TScSSLProtocol protocol);

    virtual ~THandshakeProtocolService();
    THandshakeProtocolService(const THandshakeProtocolService&) = delete;
    THandshakeProtocolService& operator=(const THandshakeProtocolService&) = delete;

    virtual TScSSLProtocol GetProtocol() const = 0;
    TScSSLConnectionEnd ConnectionEnd() const noexcept { return FEnd; }
    TScSSLCipherAlgorithm Suite() const noexcept { return FSuite; }
    // The suite chosen once the ServerHello is known (the hash of the transcript follows).
    void SetSuite(TScSSLCipherAlgorithm suite);

    // A handshake message with its header.
    void AddToTranscript(std::span<const uint8_t> message);
    std::span<const uint8_t> Transcript() const noexcept { return {FTranscript.data(), FTranscriptLength}; }
    // Keeps the first length bytes of the transcript (the bytes after them wiped): a TLS 1.3
    // client goes back to the handshake's transcript after each post-handshake exchange.
    void TruncateTranscript(size_t length);
    // The hash of the transcript so far (36 bytes MD5+SHA-1 before TLS 1.2, the suite's
    // hash from it); computed again only when messages were added.
    std::vector<uint8_t> GetTranscriptHash();
    virtual std::unique_ptr<THashAlgorithm> CreateTranscriptHash() const = 0;

    std::span<const uint8_t> MasterSecret() const noexcept { return FMasterSecret; }
    void SetMasterSecret(std::span<const uint8_t> secret);
    // Zeroes the transcript and the secrets.
    virtual void ClearSecrets();

    // TLS 1.0 to 1.2: master_secret = PRF(premaster, "master secret", randoms) or, with
    // the extended master secret (RFC 7627), PRF(premaster, "extended master secret",
    // transcript hash after ClientKeyExchange); 48 bytes. randoms: client then server.
    void ComputeMasterSecret(std::span<const uint8_t> premaster, std::span<const uint8_t> randoms, bool extended);
    virtual void DeriveMasterSecret(std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                                    std::string_view label);

    // TLS 1.0 to 1.2: the key block from the master secret (randoms: client then server).
    virtual TScKeyBlock DeriveKeyBlock(std::span<const uint8_t> randoms);
    // The record keys of a part: local is this end's write side. TLS 1.3 takes the traffic
    // secrets in force (randoms unused).
    virtual TScDirectionKeys CreateCipherSuite(TCipherPart part, std::span<const uint8_t> randoms);

    // Finished: writes this end's verify_data; VerifyFinished checks the peer's (a length
    // other than the verify_data's is decode_error, a value that differs decrypt_error,
    // compared in constant time).
    void WriteFinished(THandshakeMessage& message);
    void VerifyFinished(std::span<const uint8_t> body);
    // The verify_data of an end over the transcript so far.
    virtual TSecureBytes ComputeFinished(TScSSLConnectionEnd end) = 0;

    // CertificateVerify signed with certificate's private key. TLS 1.2 and 1.3 write the
    // scheme; before TLS 1.2 the scheme is ignored (MD5+SHA-1 for RSA, SHA-1 for ECDSA).
    virtual void WriteCertificateVerify(THandshakeMessage& message, const TScCertificate& certificate,
                                        TScSSLSignatureScheme scheme);
    // The peer's CertificateVerify: handshake_failure without a certificate, decrypt_error
    // for an unknown scheme, one of another key family or a signature that does not
    // verify, insufficient_security for a SHA-1 scheme (never offered), decode_error for
    // an empty signature or bytes after it.
    virtual void VerifyCertificateVerify(THandshakeMessage& message, const TScCertificate* peer);

    // Server: signs client_random, server_random and the ServerKeyExchange parameters
    // written so far (the message's body) and appends the signature; TLS 1.2 chooses the
    // client's first scheme for the key that is not SHA-1 and writes its code first. A
    // client that sent no signature_algorithms (schemesOffered false) gets rsa_pkcs1_sha256
    // or ecdsa_secp256r1_sha256; one whose list holds no scheme we sign with for the key
    // gets handshake_failure (RFC 5246 7.4.1.4.1). No certificate: handshake_failure.
    void WriteKeyExchangeSignature(THandshakeMessage& message, const TScCertificate* certificate,
                                   std::span<const uint8_t> randoms, std::span<const uint16_t> clientSchemes,
                                   bool schemesOffered);
    // Client: the parameters end at the message's read position; the signature that
    // follows must verify with the server's key (decrypt_error otherwise, and for an
    // unknown scheme or one of another key family; SHA-1 schemes are accepted, as servers
    // still send them). No certificate: handshake_failure.
    void VerifyKeyExchangeSignature(THandshakeMessage& message, const TScCertificate* server,
                                    std::span<const uint8_t> randoms);

    // Server: a NewSessionTicket carrying a ticket of the session (its ID, this suite and
    // version, and the secret a resumption needs: the master secret, in TLS 1.3 the
    // resumption master secret), which the session keeps too. TLS 1.2 writes the lifetime
    // and the ticket (RFC 5077 3.3); TLS 1.3 adds ticket_age_add, a nonce that counts the
    // session's tickets and an empty extension block (RFC 8446 4.6.1).
    void WriteNewSessionTicket(THandshakeMessage& message, TScSSLSessionInfo& session, uint32_t lifetimeSeconds,
                               IScRandom& random, const TScTicketHooks* hooks = nullptr);
    // Client: the ticket joins the session's tickets with the local time of its arrival
    // and the session keeps the secret to resume with. Lengths that overrun, an empty TLS
    // 1.3 ticket or bytes after the message are decode_error.
    void ReadNewSessionTicket(THandshakeMessage& message, TScSSLSessionInfo& session);
    // Server: fills the session from a ticket of ours that is still good (version, suite,
    // ID, secret, nonce); false leaves the session as it was and means a full handshake.
    bool ProcessSessionTicket(std::span<const uint8_t> ticket, TScSSLSessionInfo& session, uint32_t lifetimeSeconds,
                              std::optional<uint32_t> obfuscatedAge = std::nullopt,
                              const TScTicketHooks* hooks = nullptr);

    // TLS 1.3 operations; nothing in the earlier versions.
    virtual void SaveTranscriptHash() {}
    virtual void ReplaceTranscriptByHash() {}
    virtual void ComputeEarlySecret(std::span<const uint8_t> psk) { (void)psk; }
    virtual void ComputeHandshakeSecrets(std::span<const uint8_t> sharedSecret) { (void)sharedSecret; }
    virtual void ComputeApplicationSecrets() {}
    virtual void ComputeResumptionSecret() {}
    virtual void UpdateClientTrafficSecret() {}
    virtual void UpdateServerTrafficSecret() {}

protected:
    THandshakeProtocolService(TScSSLConnectionEnd end, TScSSLCipherAlgorithm suite);
    TScHashAlgorithm PrfHash() const { return SuitePrfHash(FSuite); }
    // The key block's bytes from the master secret (seed: server random, client random):
    // the version's PRF with "key expansion".
    virtual TSecureBytes ExpandKeyBlock(std::span<const uint8_t> seed, size_t length) const;
    // A direction's record MAC keyed with key: HMAC over the suite's hash.
    virtual std::unique_ptr<THashAlgorithm> CreateRecordMac(TScHashAlgorithm hash, std::span<const uint8_t> key) const;
    // The secret a ticket carries: the master secret, in TLS 1.3 the resumption secret.
    virtual std::span<const uint8_t> TicketSecret() const { return FMasterSecret; }
    // Empties the transcript (its bytes wiped).
    void ResetTranscript();
    // Before TLS 1.2: what a CertificateVerify signs for a key (RSA: MD5 and SHA-1 of the
    // transcript, 36 bytes; ECDSA: its SHA-1).
    virtual TSecureBytes LegacyVerifyDigest(TScAsymmetricAlgorithm key);

    const TScSSLConnectionEnd FEnd;
    TScSSLCipherAlgorithm FSuite;
    TSecureBytes FMasterSecret;

private:
    std::vector<uint8_t> FTranscript;
    size_t FTranscriptLength = 0;
    size_t FHashedLength = SIZE_MAX;
    std::vector<uint8_t> FTranscriptHash;
};

// TLS 1.0, 1.1 and 1.2.
class TTlsHandshakeProtocol final : public THandshakeProtocolService {
public:
    TTlsHandshakeProtocol(TScSSLProtocol protocol, TScSSLConnectionEnd end, TScSSLCipherAlgorithm suite);
    TScSSLProtocol GetProtocol() const override { return FProtocol; }
    std::unique_ptr<THashAlgorithm> CreateTranscriptHash() const override;
    TSecureBytes ComputeFinished(TScSSLConnectionEnd end) override;

private:
    const TScSSLProtocol FProtocol;
};

// TLS 1.3: the key schedule without early data or exporters.
class TTls13HandshakeProtocol final : public THandshakeProtocolService {
public:
    TTls13HandshakeProtocol(TScSSLConnectionEnd end, TScSSLCipherAlgorithm suite);
    ~TTls13HandshakeProtocol() override;

    TScSSLProtocol GetProtocol() const override { return spTls13; }
    std::unique_ptr<THashAlgorithm> CreateTranscriptHash() const override;
    void ClearSecrets() override;
    void DeriveMasterSecret(std::span<const uint8_t>, std::span<const uint8_t>, std::string_view) override {}
    TScKeyBlock DeriveKeyBlock(std::span<const uint8_t> randoms) override;
    TScDirectionKeys CreateCipherSuite(TCipherPart part, std::span<const uint8_t> randoms) override;
    TSecureBytes ComputeFinished(TScSSLConnectionEnd end) override;

    // The hash of ClientHello1, kept when the first ServerHello arrives; a
    // HelloRetryRequest then replaces the transcript by message_hash(ClientHello1)
    // (RFC 8446 4.4.1), the layer adding the HelloRetryRequest after it.
    void SaveTranscriptHash() override;
    void ReplaceTranscriptByHash() override;
    // Early secret from the PSK (L zero bytes without one); with a PSK also the binder
    // key "res binder" and its finished key.
    void ComputeEarlySecret(std::span<const uint8_t> psk) override;
    void ComputeHandshakeSecrets(std::span<const uint8_t> sharedSecret) override;
    void ComputeApplicationSecrets() override;
    void ComputeResumptionSecret() override;
    // The next application traffic secret of a side ("traffic upd"), made the one in force.
    void UpdateClientTrafficSecret() override;
    void UpdateServerTrafficSecret() override;

    // The PSK of a ticket: HKDF-Expand-Label(resumption secret, "resumption", nonce, L).
    TSecureBytes TicketPsk(std::span<const uint8_t> resumptionSecret, std::span<const uint8_t> nonce) const;
    // HMAC(binder finished key, Hash(truncated ClientHello)) after ComputeEarlySecret(psk).
    TSecureBytes ComputeBinder(std::span<const uint8_t> truncatedHello, std::span<const uint8_t> psk);
    // Client: writes the hello's header and fills the binder of the one PSK offered,
    // which ends the hello (RFC 8446 4.2.11.2): the binder covers the hello, header with
    // its full length included, up to the binders list. seInvalidInputArgs when the hello
    // does not end with one binder of the hash's length.
    void UpdatePskBinder(THandshakeMessage& hello, std::span<const uint8_t> psk);
    // Server: the binder received for the PSK of an identity, compared in constant time;
    // bindersLength is the size of the binders list with its length field.
    bool CheckPskBinder(std::span<const uint8_t> hello, size_t bindersLength, std::span<const uint8_t> psk,
                        std::span<const uint8_t> binder);

    // Traffic secrets in force, for tests and for key installation.
    std::span<const uint8_t> ClientTrafficSecret() const noexcept { return FClientTraffic; }
    std::span<const uint8_t> ServerTrafficSecret() const noexcept { return FServerTraffic; }
    std::span<const uint8_t> ResumptionMasterSecret() const noexcept { return FResumptionMaster; }
    void SetTrafficSecrets(std::span<const uint8_t> client, std::span<const uint8_t> server);
    // Once both Finished are through: the handshake traffic secrets are wiped, so that a
    // later Finished (post-handshake authentication) is keyed by the application secret.
    void ForgetHandshakeSecrets();

protected:
    std::span<const uint8_t> TicketSecret() const override { return FResumptionMaster; }

private:
    size_t HashLength() const;
    TSecureBytes DeriveSecret(std::span<const uint8_t> secret, std::string_view label,
                              std::span<const uint8_t> transcriptHash) const;
    std::vector<uint8_t> EmptyHash() const;

    std::vector<uint8_t> FClientHelloHash;
    TSecureBytes FCurrentSecret;
    TSecureBytes FBinderKey;
    TSecureBytes FBinderFinishedKey;
    TSecureBytes FClientTraffic;
    TSecureBytes FServerTraffic;
    TSecureBytes FClientHandshakeTraffic;
    TSecureBytes FServerHandshakeTraffic;
    TSecureBytes FResumptionMaster;
};

}  // namespace halvik
