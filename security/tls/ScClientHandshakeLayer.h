#pragma once

// The client's TLS handshake. TLS 1.0 to 1.2: a full handshake with RSA key transport,
// DHE-RSA, anonymous DH or ECDHE (x25519, P-256, P-384) and an RSA or ECDSA server
// certificate. TLS 1.3 (RFC 8446): key shares over the elliptic curves and the RFC 7919
// groups, HelloRetryRequest, resumption by ticket (psk_dhe_ke), and after the handshake
// NewSessionTicket, KeyUpdate and CertificateRequest in any order. The server's chain and
// name are checked through the options. A CertificateRequest (in TLS 1.3 also one after the
// handshake) is answered with the list the options' OnCertificateRequest fills (the
// certificate chooser; its first certificate signs CertificateVerify with its attached
// private key), or an empty Certificate without one.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScSecurityOptions.h"

namespace halvik {

class IScRandom;
class TTLSHelloExtensions;
class TTLSKeyShareExtension;

class TClientHandshakeLayer final : public THandshakeLayer {
public:
    enum TKeyExchange : uint8_t { kxRSA, kxDHE, kxAnon, kxECDHE };
    static TKeyExchange KeyExchangeOf(TScSSLCipherAlgorithm suite);

    // The suites offered when the options name none: ECDHE with AES-GCM, ChaCha20-Poly1305,
    // then AES-CBC, ECDSA before RSA; then DHE-RSA and RSA key transport likewise.
    static const std::vector<TScSSLCipherAlgorithm>& DefaultSuites();
    // The suites of options (or the default ones) that this layer can run for protocols.
    static std::vector<TScSSLCipherAlgorithm> OfferedSuites(const TScSecurityOptions& options,
                                                            TScSSLProtocols protocols);

    TClientHandshakeLayer(TRecordLayer& recordLayer, const TScSecurityOptions& options, IScRandom& random);
    ~TClientHandshakeLayer() override;

    void SendClientHello() override;

protected:
    void ProcessHandshakeMessage(THandshakeMessage& message) override;
    bool ChangeCipherSpecExpected() const override { return FStep == stServerChangeCipherSpec; }
    void ChangeRemoteCipher() override;
    void DoNextStep(TScHandshakeType type) override;
    // A new handshake over this connection (secure renegotiation only: seRenegotiationDenied
    // without it); run by StartRenegotiation and by a server's HelloRequest.
    void Renegotiate() override;

private:
    // The server's ALPN answer: one of our names, kept in the options' ServerHelloExtensions
    // (none there when it answered none).
    void TakeSelectedProtocol(const TTLSHelloExtensions& extensions);
    enum TStep : uint8_t {
        stIdle,
        stServerHello,
        stCertificate,
        stKeyExchange,
        stHelloDone,
        stServerChangeCipherSpec,
        stServerFinished,
        // TLS 1.3
        stEncryptedExtensions,
        stServerCertificate,  // CertificateRequest or Certificate
        stServerCertificateVerify,
        stServerFinished13,
        stDone
    };

    // RFC 8446 4.6.1 (and likewise for a TLS 1.2 session): a session is offered only to a
    // host its server's certificate names, by the name rules of the chain check. A session
    // handed over from a connection to another host would otherwise resume without the
    // name check of a full handshake.
    bool SessionServesHost(const TScSSLSessionInfo& session) const;
    // The hello of FClientRandom, FLegacySessionID, FOffered and the extensions the
    // handshake state calls for; the PSK binder filled last.
    void WriteClientHello(THandshakeMessage& hello);
    void ProcessServerHello(THandshakeMessage& message);
    // TLS 1.3: a ServerHello with supported_versions, or a HelloRetryRequest.
    // A renegotiation's ServerHello keeps the session's version (protocol_version), suite
    // (illegal_parameter) and extended-master-secret use (handshake_failure).
    void CheckRenegotiationKeepsSession(TScSSLProtocol protocol, uint16_t suite, const TTLSHelloExtensions& extensions);
    void ProcessTls13ServerHello(THandshakeMessage& message, bool retry, std::span<const uint8_t> sessionID,
                                 uint16_t code, const TTLSHelloExtensions& extensions);
    void ProcessHelloRetryRequest(TScSSLCipherAlgorithm suite, const TTLSHelloExtensions& extensions);
    void ProcessEncryptedExtensions(THandshakeMessage& message);
    // max_fragment_length and record_size_limit of the server's answer into the record
    // layer; typeBytes: what the limit counts beyond the plaintext (1 in TLS 1.3).
    void ApplyRecordLimits(const TTLSHelloExtensions& extensions, size_t typeBytes);
    // A TLS 1.3 CertificateRequest: its context and signature_algorithms.
    void ReadTls13CertificateRequest(THandshakeMessage& message, bool duringHandshake);
    void ProcessTls13Certificate(THandshakeMessage& message);
    void ProcessTls13CertificateVerify(THandshakeMessage& message);
    // Our Certificate (with the chooser's list, or empty) and CertificateVerify when the
    // server asked for one, then Finished.
    void SendTls13ClientAuthentication(bool withFinished);
    void SendTls13ClientFlight();
    void ProcessNewSessionTicket(THandshakeMessage& message);
    // A post-handshake CertificateRequest: answered over the handshake's transcript and
    // this exchange's own messages.
    void AnswerPostHandshakeRequest();
    // Adds the message to the protocol object's transcript ahead of the layer's, for keys
    // that change while the message is processed.
    void SyncTranscriptWith(const THandshakeMessage& message);
    void ProcessServerKeyExchange(THandshakeMessage& message);
    void ReadDHParameters(THandshakeMessage& message);
    void ReadECParameters(THandshakeMessage& message);
    // The premaster secret of the negotiated key exchange; the ClientKeyExchange body is
    // written into exchange.
    TSecureBytes WriteKeyExchange(THandshakeMessage& exchange);
    TSecureBytes WriteDHKeyExchange(THandshakeMessage& exchange);
    // The scheme our certificate signs CertificateVerify with in TLS 1.2 (one the server
    // asked for); nullopt when none fits the key.
    std::optional<TScSSLSignatureScheme> ClientScheme(const TScCertificate& certificate) const;
    // The TLS 1.3 scheme of our certificate: rsa_pss_rsae_* for an RSA key, the scheme of
    // an ECDSA key's curve; one the server's CertificateRequest lists, else nullopt.
    std::optional<TScSSLSignatureScheme> Tls13ClientScheme(const TScCertificate& certificate) const;
    // After ServerHelloDone: Certificate when one was asked for, ClientKeyExchange,
    // CertificateVerify when a certificate was sent, change_cipher_spec and Finished.
    void SendClientFlight();
    void ProcessFinished(THandshakeMessage& message);
    void SendChangeCipherSpecAndFinished();
    // The session becomes resumable and application data flows again.
    void CompleteHandshake();
    // Inside a catch: sends the alert the error carries, or the one its code calls for, and
    // raises the alert error.
    [[noreturn]] void RaiseWithAlert();

    TScSecurityOptions FOptions;
    IScRandom& FRandom;
    TScSSLProtocols FProtocols;
    TScSSLProtocol FHighest = spTls12;
    std::vector<TScSSLCipherAlgorithm> FOffered;
    std::vector<uint16_t> FGroups;
    std::vector<uint16_t> FSchemes;
    bool FExtendedMasterSecret = false;
    bool FCertificateRequested = false;
    TCertificateRequest FRequest;
    TKeyExchange FKeyExchange = kxECDHE;
    std::vector<uint8_t> FClientVersion;  // the version bytes of this handshake's ClientHello
    TStep FStep = stIdle;
    std::unique_ptr<TTLSKeyShareExtension> FShare;  // our ECDHE key pair
    std::vector<uint8_t> FServerPoint;
    uint16_t FGroup = 0;
    std::vector<uint8_t> FDHPrime, FDHGenerator, FDHServerValue;
    std::vector<uint8_t> FOfferedSessionID;  // non-empty when a session is offered for resumption
    bool FAbbreviated = false;               // the server resumed it
    bool FTicketAcknowledged = false;        // the server will send a NewSessionTicket
    bool FTicketReceived = false;
    bool FFinishedSent = false;
    uint8_t FMaxFragmentCode = 0;            // the max_fragment_length we asked for; 0: none
    uint16_t FRecordSizeLimit = 0;           // the record_size_limit we sent; 0: none
    std::vector<std::string> FAlpnOffered;   // the protocol names we offered; empty: none
    bool FRenegotiation = false;        // this handshake renegotiates the connection
    bool FSecureRenegotiation = false;  // the server sent renegotiation_info (RFC 5746)
    std::vector<uint8_t> FClientVerifyData, FServerVerifyData;  // of the last handshake

    // TLS 1.3
    bool FTls13Offered = false;
    std::vector<uint8_t> FLegacySessionID;             // the session id the hello carries
    std::vector<uint8_t> FSessionTicketData;           // the session_ticket extension's data
    std::unique_ptr<TTLSKeyShareExtension> FShares;    // our key shares
    bool FHelloRetried = false;
    std::vector<uint8_t> FCookie;                      // from a HelloRetryRequest
    TSecureBytes FPsk;                                 // the ticket's PSK offered; empty: none
    const TScNewSessionTicket* FPskTicket = nullptr;  // in SessionInfo()
    TScSSLCipherAlgorithm FPskSuite = caNone;
    std::vector<uint8_t> FRequestContext;              // of the CertificateRequest answered
    size_t FHandshakeTranscriptLength = 0;             // the transcript through our Finished
};

}  // namespace halvik
