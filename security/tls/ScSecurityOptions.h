#pragma once

// The settings a TLS connection runs with: what is offered and accepted, whom to trust and
// which certificate faults to overlook, and how long its waits last. The client component
// builds them, the secure connection keeps a copy, and the controller and the handshake
// layers read it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScConsts.h"
#include "security/tls/ScHandshakeProtocol.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace halvik {

class TScStorage;
class TTLSHelloExtensions;

struct TScSecurityOptions {
    // The distinguished names (DER) of the authorities a CertificateRequest names, in the
    // server's order: TLS 1.2's certificate_authorities, TLS 1.3's extension of that name.
    using TAuthorities = std::vector<std::vector<uint8_t>>;
    // This end's certificate list (the client: when the server asks for one, with the
    // authorities it named; the server end: its own, with none).
    using TCertificateRequestEvent =
        std::function<void(const TAuthorities& authorities, std::vector<std::shared_ptr<TScCertificate>>& list)>;
    // Asked before the peer's chain is verified; verify false skips the verification.
    using TVerifyCertificateEvent = std::function<void(bool& verify)>;
    // Server end: the client's hello extensions once its ClientHello is read; accept false
    // refuses the handshake (handshake_failure).
    using TAfterClientHelloEvent = std::function<void(const TTLSHelloExtensions& extensions, bool& accept)>;

    std::vector<TScSSLCipherAlgorithm> CipherAlgorithms;  // in preference order
    TScCompression Compression = csNone;
    TScSSLProtocols Protocols;
    TScSSLConnectionEnd ConnectionEnd = ceClient;
    TCertificateRequestEvent OnCertificateRequest;
    TScServerCertificateValidationEvent OnServerCertificateValidation;
    TScObtainCRLEvent OnObtainCRL;
    TVerifyCertificateEvent OnVerifyCertificate;
    std::shared_ptr<TScCertificate> CACertificate;  // the trust anchor; else the root store
    std::shared_ptr<TScStorage> TrustedStorage;     // further trusted certificates
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
    bool IgnoreServerCertificateValidity = false;
    bool TrustSelfSignedCertificate = false;
    // No chain verification at all.
    bool TrustServerCertificate = false;
    std::string HostName;  // what the leaf is compared with; empty: no name check
    bool OrderCertificateChain = false;
    bool DisableInsertEmptyFragment = false;
    // A peer's close_notify leaves the connection open (only the transport reads stop).
    bool DisableCloseSocketOnShutdownAlert = false;
    bool AsyncInput = false;
    bool DeferServerHandshake = false;
    int32_t MinDHKeyLength = 1024;  // bits
    bool UseClientInitiatedRenegotiation = false;
    // Milliseconds the controller waits for a running handshake or for data. 0 (what a
    // connection's time-out of 0 seconds becomes) and negative values wait without limit.
    int32_t Timeout = 0;
    TScExtendedMasterSecretMode ExtendedMasterSecretMode = emsmAllow;
    TTLSHelloExtensions* ClientHelloExtensions = nullptr;  // not owned
    TTLSHelloExtensions* ServerHelloExtensions = nullptr;  // not owned
    TScSSLSessionInfo* SessionInfo = nullptr;              // the session to resume; not owned
    // Server end.
    bool AllowClientRenegotiation = false;
    // Our record_size_limit answered to a client's (64 to 16385); 0: none answered.
    int32_t RecordSizeLimit = 0;
    // The authorities a CertificateRequest names: the subjects of these certificates.
    std::vector<std::shared_ptr<TScCertificate>> CertificateRequestCAs;
    // The groups key exchanges may use (RFC 8446 / 7919 codes); empty: every one we compute.
    std::vector<uint16_t> AllowedGroups;
    TAfterClientHelloEvent AfterClientHello;
    bool RequestClientCertificate = false;
    int32_t TicketLifetime = 600;  // seconds
    int32_t TicketCount = 0;
    // The server's own hand in its tickets (TScTicketHooks): the whole ticket, or only its
    // keys.
    decltype(TScTicketHooks::OnEncodeTicket) OnEncodeTicket;
    decltype(TScTicketHooks::OnDecodeTicket) OnDecodeTicket;
    decltype(TScTicketHooks::TicketKeyHandler) TicketKeyHandler;
    decltype(TScTicketHooks::TicketKeyLookupHandler) TicketKeyLookupHandler;

    // The four hooks above as the ticket code takes them.
    TScTicketHooks TicketHooks() const {
        return {OnEncodeTicket, OnDecodeTicket, TicketKeyHandler, TicketKeyLookupHandler};
    }

    // The controller's wait in milliseconds: negative for no limit.
    int32_t WaitTimeoutMs() const noexcept { return Timeout > 0 ? Timeout : -1; }

    // What the chain check reads, with the key use the negotiated exchange needs.
    TScTLSVerifyOptions VerifyOptions(TScTLSKeyUse keyUse) const;
};

}  // namespace halvik
