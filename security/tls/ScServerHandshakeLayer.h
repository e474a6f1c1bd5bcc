#pragma once

// The server's handshake, SSL 3.0 (only when the options name it) to TLS 1.3: full
// handshakes with ECDHE (x25519, P-256, P-384, P-521), finite-field DHE (the RFC 7919
// groups) or, below TLS 1.3, RSA key exchange, signed with an RSA or ECDSA certificate, for
// the AES-CBC, AES-GCM and ChaCha20-Poly1305 suites. TLS 1.3 answers a client whose key shares we cannot use with a HelloRetryRequest
// and signs with rsa_pss_rsae_* or the ECDSA scheme of the key's curve; its
// CertificateRequest has an empty context and signature_algorithms. The client's suite
// order wins; anonymous suites are never chosen. A client certificate is asked for when
// the options say so and is checked for clientAuth with no host name. A client that
// renegotiates gets no_renegotiation, unless AllowClientRenegotiation lets a new handshake
// run (secure renegotiation only, RFC 5746); the server may ask for one itself
// (HelloRequest). One that signals a fallback below our highest
// version gets inappropriate_fallback (RFC 7507).
//
// Resumption is by ticket only (no session ids are issued): up to TLS 1.2 a session_ticket
// of ours resumes in an abbreviated handshake, and `TicketCount` above 0 answers the
// extension and sends a ticket before our Finished (only with the extended master secret,
// which a ticket's session then always has, RFC 7627 5.3); TLS 1.3 sends `TicketCount`
// NewSessionTickets after the client's Finished and resumes a ticket's PSK with a fresh
// key share (psk_dhe_ke), its binder checked in constant time.
//
// The options also set the record limits answered (record_size_limit, max_fragment_length),
// the groups allowed, the authorities a CertificateRequest names, and a handler that may
// refuse a ClientHello.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/SecureMemory.h"
#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScSecurityOptions.h"

namespace halvik {

class IScRandom;
class TTLSHelloExtensions;
class TTLSKeyShareExtension;
class TTLSMaxFragmentLengthExtension;
class TTLSRecordSizeLimitExtension;

class TServerHandshakeLayer final : public THandshakeLayer {
public:
    // The suites accepted when the options name none: ECDHE (ECDSA, then RSA), DHE-RSA,
    // then RSA key exchange, each AEAD before CBC.
    static const std::vector<TScSSLCipherAlgorithm>& DefaultSuites();

    // How long writes pause after our HelloRequest for the client's hello: a prompt
    // answer comes well within it, even over long distances.
    static constexpr int32_t HelloAnswerWaitMs = 1000;

    // The certificates presented come from the options' OnCertificateRequest (asked once,
    // here); the first one's private key signs and decrypts.
    TServerHandshakeLayer(TRecordLayer& recordLayer, const TScSecurityOptions& options, IScRandom& random);
    ~TServerHandshakeLayer() override;

    // The premaster secret of a DHE exchange: Z = Yc^x mod p with its leading zero bytes
    // stripped (RFC 5246 8.1.2), so one in 256 handshakes has a shorter one. Yc outside
    // 1 < Yc < p - 1, or longer than p, is illegal_parameter.
    static TSecureBytes DhePremaster(uint16_t group, const TTLSKeyShareExtension& share,
                                     std::span<const uint8_t> clientPublic);

    // TLS 1.3, after the handshake: count NewSessionTickets in a row (none of them enters
    // the transcript). Any thread; they go out under the record layer's send lock.
    void SendNewSessionTickets(int count);

protected:
    void ProcessHandshakeMessage(THandshakeMessage& message) override;
    bool ChangeCipherSpecExpected() const override { return FStep == stChangeCipherSpec; }
    void ChangeRemoteCipher() override;
    void DoNextStep(TScHandshakeType type) override;
    // Up to TLS 1.2, over a connection with secure renegotiation (RFC 5746; else
    // seRenegotiationDenied): our HelloRequest. Writes pause for HelloAnswerWaitMs or until
    // the client's hello comes, and then wait for the new handshake to end; a client that
    // ignores the request leaves them going on under the keys in force. Its ClientHello is
    // taken as AllowClientRenegotiation's would be.
    void Renegotiate() override;

private:
    enum TStep : uint8_t {
        stClientHello,
        stCertificate,
        stKeyExchange,
        stCertificateVerify,
        stChangeCipherSpec,
        stFinished,
        stDone
    };
    enum TKeyExchange : uint8_t { kxNone, kxRSA, kxDHE, kxECDHE };

    // Runs an action; a failure that sent no alert sends one (decode_error for a malformed
    // message, else handshake_failure) and is raised as EScAlertError.
    template <class TAction>
    void WithAlerts(TAction&& action);
    void ProcessClientHello(THandshakeMessage& message);
    // TLS 1.3: the suite, the key share (or a HelloRetryRequest's group) and the scheme.
    void ChooseTls13(std::span<const uint16_t> clientSuites, const TTLSHelloExtensions& extensions);
    // A second ClientHello after our HelloRetryRequest: one share, of the group we named.
    void ProcessRetriedHello(THandshakeMessage& message);
    void SendHelloRetryRequest();
    void SendTls13Flight();
    void CompleteTls13(THandshakeMessage& message);
    // TLS 1.3 Certificate from the client: an empty context, entries with extensions.
    void ProcessTls13ClientCertificate(THandshakeMessage& message);
    // The first suite of the client's list that we run with this version and certificate.
    TScSSLCipherAlgorithm ChooseSuite(std::span<const uint16_t> clientSuites, TScSSLProtocol protocol);
    void SendServerFlight();
    void SendServerKeyExchange();
    void ProcessClientCertificate(THandshakeMessage& message);
    void ProcessClientKeyExchange(THandshakeMessage& message);
    void ProcessRsaKeyExchange(THandshakeMessage& message);
    void ProcessFinished(THandshakeMessage& message);
    void SendServerFinishedFlight();
    // Up to TLS 1.2: the ServerHello, echoing the client's session id when resuming.
    void SendServerHello();
    // Up to TLS 1.2: a ticket of ours from the client's session_ticket, for a resumption
    // in this version with a suite the client still offers; else a full handshake.
    void TryResumeTicket(std::span<const uint8_t> ticket, std::span<const uint16_t> clientSuites);
    // TLS 1.3: the first identity of pre_shared_key that is a ticket of ours for this
    // suite's hash; its binder must match (decrypt_error otherwise).
    void ChoosePsk(THandshakeMessage& hello, const TTLSHelloExtensions& extensions);
    // Our NewSessionTicket (when answered), change_cipher_spec and Finished.
    void SendTicketAndFinished();
    // A ClientHello after our Finished that we take: the state of a new handshake, run under
    // the keys in force until the change_cipher_spec.
    void StartNewHandshake();
    // Whether the options' AllowedGroups (empty: all) take a group.
    bool GroupAllowed(uint16_t group) const;
    // The client's record_size_limit (answered with ours when the options have one) or,
    // without it, its max_fragment_length (echoed): the record layer's limits follow.
    void ChooseRecordLimits(const TTLSMaxFragmentLengthExtension* fragment,
                            const TTLSRecordSizeLimitExtension* sizeLimit, bool tls13);
    // Our answer to the limit taken, for the ServerHello or (TLS 1.3) EncryptedExtensions.
    void AddRecordLimitAnswer(TTLSHelloExtensions& list) const;
    // certificate_authorities: the DER subjects of CertificateRequestCAs, each with a length.
    std::vector<uint8_t> AuthorityNames() const;
    // TLS 1.3: our Finished and our application write keys.
    void SendTls13Finished();
    void EndHandshake();

    TScSecurityOptions FOptions;
    IScRandom& FRandom;
    TScSSLProtocols FProtocols;  // of TLS 1.0 to 1.2
    bool FTls13 = false;         // TLS 1.3 is ours to speak
    bool FRetryDue = false;      // the client's shares need a HelloRetryRequest
    bool FHelloRetry = false;    // a HelloRetryRequest went out in this handshake
    bool FCompatSent = false;    // our compatibility change_cipher_spec went out
    std::vector<uint8_t> FSessionId;  // echoed in TLS 1.3
    std::vector<uint8_t> FClientShare;  // the client's TLS 1.3 key share of FGroup
    uint16_t FScheme = 0;  // our TLS 1.3 CertificateVerify scheme
    std::vector<std::shared_ptr<TScCertificate>> FCertificates;
    std::vector<TScSSLCipherAlgorithm> FAllowed;
    TStep FStep = stClientHello;
    TKeyExchange FKeyExchange = kxNone;
    std::array<uint8_t, 2> FClientVersion{};  // the hello's legacy version, for the RSA premaster
    std::vector<uint16_t> FClientGroups;
    std::vector<uint16_t> FClientSchemes;
    bool FClientSchemesOffered = false;  // the client sent signature_algorithms
    bool FClientPointFormats = false;
    bool FSecureRenegotiation = false;
    bool FExtendedMasterSecret = false;
    bool FClientCertificateSent = false;
    bool FTicketAnswered = false;  // up to TLS 1.2: session_ticket answered, a ticket follows
    bool FResuming = false;        // an abbreviated handshake, or TLS 1.3 with a ticket's PSK
    int FPskIdentity = -1;         // TLS 1.3: the pre_shared_key identity taken
    bool FRenegotiation = false;   // this handshake renegotiates
    bool FHelloRequested = false;  // our HelloRequest waits for the client's hello
    std::vector<uint8_t> FClientVerifyData, FServerVerifyData;  // of the last handshake (RFC 5746)
    uint8_t FFragmentCode = 0;     // the max_fragment_length echoed; 0: none
    uint16_t FSizeLimitAnswer = 0; // our record_size_limit answered; 0: none
    uint16_t FGroup = 0;
    std::unique_ptr<TTLSKeyShareExtension> FShare;  // our ephemeral ECDHE or DHE key
    TSecureBytes FPreMasterSecret;
};

}  // namespace halvik
