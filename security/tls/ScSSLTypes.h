#pragma once

// The vocabulary of the TLS layers: connection ends, record and handshake enumerations with
// their wire codes, alert descriptions, the configured cipher-suite list, the session kept
// for resumption and its tickets, and the finite-field groups of RFC 7919. The suites,
// signature schemes and protocol versions themselves are the tables of crypto/ScCipherSuites.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ScCipherSuites.h"
#include "crypto/SecureMemory.h"
#include "crypto/ScUtils.h"

namespace halvik {

class TBigInteger;
class TScCertificate;

enum TScSSLConnectionEnd : uint8_t { ceClient, ceServer };

// Result of record processing.
enum TScSSLStatus : uint8_t { ssOK, ssContinueNeeded, ssMessageIncomplete, ssShuttedDown };

enum TScContentType : uint8_t {
    ctChangeCipherSpec, ctAlert, ctHandshake, ctApplicationData, ctHeartBeat, ctUnknown
};

// Wire codes; the values from 201 on are states of the handshake layer, never on the wire.
enum TScHandshakeType : uint8_t {
    htHelloRequest = 0,
    htClientHello = 1,
    htServerHello = 2,
    htNewSessionTicket = 4,
    htEndOfEarlyData = 5,
    htEncryptedExtensions = 8,
    htCertificate = 11,
    htServerKeyExchange = 12,
    htCertificateRequest = 13,
    htServerHelloDone = 14,
    htCertificateVerify = 15,
    htClientKeyExchange = 16,
    htFinished = 20,
    htKeyUpdate = 24,
    htMessageHash = 254,
    htShuttdownSent = 201,
    htShuttdownRecv = 202,
    htShuttedDown = 203,
    htChangeCipherSpec = 204,
    htNothing = 255,
};

// Wire codes.
enum TScAlertLevel : uint8_t { alWarning = 1, alFatal = 2 };

// Wire codes of RFC 8446 and RFC 5246.
enum TScAlertDescription : uint8_t {
    adCloseNotify = 0,
    adUnexpectedMessage = 10,
    adBadRecordMac = 20,
    adDecryptionFailed = 21,
    adRecordOverflow = 22,
    adDecompressionFailure = 30,
    adHandshakeFailure = 40,
    adBadCertificate = 42,
    adUnsupportedCertificate = 43,
    adCertificateRevoked = 44,
    adCertificateExpired = 45,
    adCertificateUnknown = 46,
    adIllegalParameter = 47,
    adUnknownCa = 48,
    adAccessDenied = 49,
    adDecodeError = 50,
    adDecryptError = 51,
    adExportRestriction = 60,
    adProtocolVersion = 70,
    adInsufficientSecurity = 71,
    adInternalError = 80,
    adInappropriateFallback = 86,
    adUserCanceled = 90,
    adNoRenegotiation = 100,
    adMissingExtension = 109,
    adUnsupportedExtension = 110,
    adUnrecognizedName = 112,
    adBadCertificateStatusResponse = 113,
    adUnknownPskIdentity = 115,
    adCertificateRequired = 116,
    adNoApplicationProtocol = 120,
};

// The RFC name of an alert description ("protocol_version" for 70); empty for a code no RFC
// names.
std::string_view AlertDescriptionName(uint8_t description);

enum TScKeyUpdateRequest : uint8_t { kurUpdateNotRequested = 0, kurUpdateRequested = 1 };

enum TScFiniteFieldGroupType : uint8_t { ffDHE2048, ffDHE3072, ffDHE4096, ffDHE6144, ffDHE8192 };

enum TScExtendedMasterSecretMode : uint8_t { emsmDisable, emsmAllow, emsmRequire };

enum TScCredentialVerification : uint8_t { cvManual, cvAuto, cvNone };

// Record compression. Only the null method is offered or accepted (deflate is refused
// when TLS starts); the values name what a peer may announce.
enum TScCompression : uint8_t { csNone, csAllowed, csRequired };

using TScSSLCipherAlgorithms = TScEnumSet<TScSSLCipherAlgorithm>;

// One suite of a client's configured list; its text is the suite's table name.
class TScSSLCipherSuiteItem final : public TScCollectionItem {
public:
    explicit TScSSLCipherSuiteItem(TScSSLCipherAlgorithm suite = caNone) : CipherAlgorithm(suite) {}
    std::string GetAsString() const override;
    // EScError seInvalidCipherAlgorithm for a name the table does not know.
    void SetAsString(std::string_view name) override;

    TScSSLCipherAlgorithm CipherAlgorithm;
};

// The client's suites in order of preference.
class TScSSLCipherSuites final : public TScCollection {
public:
    void Add(TScSSLCipherAlgorithm suite);
    std::vector<TScSSLCipherAlgorithm> GetCipherSuites() const;
};

// A session ticket received (client end) or issued (server end).
class TScNewSessionTicket {
public:
    virtual ~TScNewSessionTicket() = default;
    // A new ticket of the same class with the same values.
    virtual std::unique_ptr<TScNewSessionTicket> Clone() const {
        return std::make_unique<TScNewSessionTicket>(*this);
    }

    uint32_t CreationTime = 0;  // local Unix seconds when received or issued
    uint32_t Lifetime = 0;      // seconds, from the ticket message
    uint32_t AgeAdd = 0;        // TLS 1.3 ticket_age_add
    std::vector<uint8_t> Nonce;
    std::vector<uint8_t> Ticket;
    std::vector<uint8_t> ExtraData;  // kept for the TLS 1.3 layer
};

// What is kept of a session for a later resumption. Owned by the handshake layer that
// made it, copied out to the application (GetSessionInfo) and back into a new connection;
// the copy shares the peer's certificate, so it stays valid after the connection is gone.
// One thread at a time.
class TScSSLSessionInfo {
public:
    TScSSLSessionInfo() = default;
    TScSSLSessionInfo(const TScSSLSessionInfo& other) { Assign(other); }
    TScSSLSessionInfo& operator=(const TScSSLSessionInfo& other) {
        if (this != &other) {
            Assign(other);
        }
        return *this;
    }
    ~TScSSLSessionInfo();

    // Every field, the master secret and a deep copy of the tickets.
    void Assign(const TScSSLSessionInfo& source);
    void SetMasterSecret(std::span<const uint8_t> secret);
    // Zeroes and empties the master secret, clears ExtendedMasterSecretUsed and the tickets.
    void Clear();
    // False also clears the secrets.
    void SetValid(bool value);

    bool Valid = false;
    TScSSLCipherAlgorithm CipherSuite = caNone;
    TScCompression Compression = csNone;
    TScSSLProtocol Protocol = spTls12;
    std::shared_ptr<TScCertificate> RemoteCertificate;  // shared with the handshake layer
    bool DisableInsertEmptyFragment = false;
    std::vector<uint8_t> SessionID;
    TSecureBytes MasterSecret;
    bool ExtendedMasterSecretUsed = false;
    std::vector<uint8_t> TicketNonce;
    std::vector<std::unique_ptr<TScNewSessionTicket>> Tickets;
    int32_t TicketCounter = 0;
};

struct TScSSLVersionHelper {
    // The two version bytes {major, minor}; TLS 1.3 has the TLS 1.2 value.
    static std::array<uint8_t, 2> ToCode(TScSSLProtocol protocol);
    // major * 10 + minor: above 32 TLS 1.2, 32 TLS 1.1, 31 TLS 1.0, lower SSL 3.0. Never
    // TLS 1.3 (chosen through supported_versions).
    static TScSSLProtocol FromCode(uint8_t major, uint8_t minor);
    // spSsl3 for an empty set.
    static TScSSLProtocol Lowest(TScSSLProtocols protocols);
    static TScSSLProtocol Highest(TScSSLProtocols protocols);
    // The highest member not above requested; false when none.
    static bool TryNegotiate(TScSSLProtocols protocols, TScSSLProtocol requested, TScSSLProtocol& result);
    // EScError seNotAgreeOnProtocol when TryNegotiate finds none.
    static TScSSLProtocol Negotiate(TScSSLProtocols protocols, TScSSLProtocol requested);
};

struct TScCompressionHelper {
    // 0 csNone, 1 csRequired (deflate), else EScError seInvalidCompressionAlgorithm.
    static TScCompression FromCode(uint8_t code);
    // The methods a ClientHello offers: {0}, or {0, 1} unless csNone.
    static std::vector<uint8_t> GetCodes(TScCompression compression);
};

struct TScLayersHelper {
    // ctUnknown for a byte outside the table.
    static TScContentType ContentTypeFromByte(uint8_t code);
    static uint8_t ContentTypeToByte(TScContentType type);
    // htNothing for a byte that is no wire code.
    static TScHandshakeType HandshakeTypeFromByte(uint8_t code);
    // The process-wide prime of the group (RFC 7919 appendix A); read-only, any thread.
    static const TBigInteger& GetGroupPrime(TScFiniteFieldGroupType group);
    // The groups' generator 2.
    static const TBigInteger& GetGroupGenerator();
};

}  // namespace halvik
