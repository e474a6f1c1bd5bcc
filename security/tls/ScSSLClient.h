#pragma once

// The TLS client component: the way the rest of the system uses TLS as a client. It keeps
// the connection settings (host, port, proxy and HTTP tunnel, protocols, suites, the key
// storage and the names of the CA and client certificates in it, the security switches),
// opens a secure connection over TCP or the HTTP tunnel (or over a given transport, or two
// callbacks), switches it to TLS with options built from those settings, and moves
// application data.
//
// Names: the certificate is checked against SecurityOptions' ServerName, or, when that is
// empty, against HostName; the same name goes out as SNI when it is a DNS name (never an IP
// literal). A time-out of 0 seconds means no limit, for the handshake and every wait.
//
// Failures are not hidden: once the bytes that arrived before a failure are read, reads and
// writes raise it; reads return 0 only after the peer's close_notify or our own Disconnect. A
// secure read that waits out the time-out raises the transport's receive time-out (EAGAIN)
// and the connection goes on.
//
// Threads: one reader (ReadNoWait, ReadBuffer, WaitForData, WaitForDataOrWakeup) and one
// writer (WriteBuffer) may run at once, and ShutdownReceive and Disconnect may come from any
// thread. Connect, the secure switch and the setters run while nobody reads or writes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/LoadingState.h"
#include "net/CRVio.h"
#include "net/CRVioHandler.h"
#include "net/ScThreads.h"
#include "net/ScTransportOptions.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScSecurityOptions.h"

namespace halvik {

class TCustomSecureConnection;
class TSecureSocket;
class TScCancellationToken;
class TScCertificate;
class TScStorage;

// The security switches of a client.
struct TScSSLSecurityOptions {
    bool AllowLoadCRLByHttp = true;
    bool DisableCRLValidation = false;
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
    bool IgnoreServerCertificateValidity = false;
    bool TrustSelfSignedCertificate = false;
    bool TrustServerCertificate = false;
    // The storage's certificates count as trusted issuers.
    bool TrustStorageCertificates = false;
    bool UseClientInitiatedRenegotiation = false;
    bool UseExtendedMasterSecret = true;
    bool UseSecureSessionResumption = false;
    bool UseSecureRenegotiation = true;
    bool UseSignatureAlgorithmsExtension = true;
    // The name sent as SNI and verified; empty: the client's HostName.
    std::string ServerName;
    // An expected server subject, compared by the driver's SSL handler; empty: none.
    std::string ServerCertDN;
};

class TScSSLClient;

// A settings bundle a caller keeps (per request, say) and copies into a client with
// TScSSLClient::AssignOptions.
struct TScSSLClientOptions {
    using TValidationEvent = std::function<void(TScSSLClient& sender, const TScCertificate& leaf,
                                                const std::vector<std::shared_ptr<TScCertificate>>& chain,
                                                TScCertificateStatusSet& status)>;

    TScSSLClientOptions();
    TScSSLClientOptions(const TScSSLClientOptions& other) { other.AssignTo(*this); }
    TScSSLClientOptions& operator=(const TScSSLClientOptions& other) {
        if (this != &other) {
            other.AssignTo(*this);
        }
        return *this;
    }
    // Copies everything, the hello extensions one by one.
    void AssignTo(TScSSLClientOptions& dest) const;

    std::vector<TScSSLCipherAlgorithm> CipherSuites;  // the client's default list
    TScSSLProtocols Protocols;                         // TLS 1.1 and 1.2
    std::shared_ptr<TScStorage> Storage;
    std::string ClientCertificateName;
    std::string CACertificateName;
    bool AllowLoadCRLByHttp = true;
    bool DisableCRLValidation = false;
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
    bool IgnoreServerCertificateValidity = false;
    bool TrustSelfSignedCertificate = false;
    bool TrustServerCertificate = false;
    bool TrustStorageCertificates = false;
    bool UseClientInitiatedRenegotiation = false;
    std::string ServerName;
    bool UseSecureSessionResumption = false;
    bool DisableInsertEmptyFragment = false;
    TTLSHelloExtensions ClientHelloExtensions;
    TValidationEvent OnServerCertificateValidation;
    TScObtainCRLEvent OnObtainCRL;
};

class TScSSLClient final : public TCRIOHandle {
public:
    using TNotifyEvent = std::function<void(TScSSLClient& sender)>;
    using TAsyncReceiveEvent = std::function<void(TScSSLClient& sender)>;
    using TAsyncErrorEvent = std::function<void(TScSSLClient& sender, const Exception& error)>;
    // Called after the client's own check of the server's chain; may add to status.
    using TValidationEvent = std::function<void(TScSSLClient& sender, const TScCertificate& leaf,
                                                const std::vector<std::shared_ptr<TScCertificate>>& chain,
                                                TScCertificateStatusSet& status)>;
    using TReceiveEvent = std::function<int32_t(std::span<uint8_t> buffer)>;
    using TSendEvent = std::function<void(std::span<const uint8_t> data)>;

    // The 33 suites in order of preference; with aeadOnly the first eleven.
    static std::vector<TScSSLCipherAlgorithm> DefaultCipherSuites(bool aeadOnly = false);

    TScSSLClient();
    ~TScSSLClient() override;
    TScSSLClient(const TScSSLClient&) = delete;
    TScSSLClient& operator=(const TScSSLClient&) = delete;

    // Copies the settings into dest through its setters (the events and the session stay).
    void AssignTo(TScSSLClient& dest) const;
    // Takes the bundle's settings: seClientOpened on a secure connection. Each of its hello
    // extensions replaces ours of the same type.
    void AssignOptions(const TScSSLClientOptions& options);

    // ---- settings. While connected: seClientOpened for the connection's own settings; the
    // TLS ones only once the connection is secure.
    // The local address the connection leaves from (trimmed); empty: any.
    const std::string& BindAddress() const noexcept { return FBindAddress; }
    void SetBindAddress(std::string_view value);
    const std::string& HostName() const noexcept { return FHostName; }
    void SetHostName(std::string_view value);
    int32_t Port() const noexcept { return FPort; }
    void SetPort(int32_t value);
    TIPVersion IPVersion() const noexcept { return FIPVersion; }
    void SetIPVersion(TIPVersion value);
    const THttpOptions& HttpOptions() const noexcept { return FHttpOptions; }
    void SetHttpOptions(const THttpOptions& value);
    const TProxyOptions& ProxyOptions() const noexcept { return FProxyOptions; }
    void SetProxyOptions(const TProxyOptions& value);
    void SetHttpUserAgent(std::string value) { FHttpUserAgent = std::move(value); }
    // Seconds; 0: no limit. Reaches an open connection at once.
    int32_t Timeout() const noexcept { return FTimeout.load(); }
    void SetTimeout(int32_t seconds);

    const TScSSLSecurityOptions& SecurityOptions() const noexcept { return FSecurityOptions; }
    void SetSecurityOptions(const TScSSLSecurityOptions& value);
    const std::vector<TScSSLCipherAlgorithm>& CipherSuites() const noexcept { return FCipherSuites; }
    void SetCipherSuites(std::vector<TScSSLCipherAlgorithm> value);
    TScSSLProtocols Protocols() const noexcept { return FProtocols; }
    void SetProtocols(TScSSLProtocols value);
    TScCompression Compression() const noexcept { return FCompression; }
    void SetCompression(TScCompression value);
    bool DisableInsertEmptyFragment() const noexcept { return FDisableInsertEmptyFragment; }
    void SetDisableInsertEmptyFragment(bool value);
    void SetDisableCloseSocketOnShutdownAlert(bool value) { FDisableCloseSocketOnShutdownAlert = value; }
    int32_t MinDHKeyLength() const noexcept { return FMinDHKeyLength; }
    void SetMinDHKeyLength(int32_t bits);

    // The key storage (shared with its other users); changing it disconnects the client.
    const std::shared_ptr<TScStorage>& Storage() const noexcept { return FStorage; }
    void SetStorage(std::shared_ptr<TScStorage> storage);
    const std::string& CertName() const noexcept { return FCertName; }
    void SetCertName(std::string_view value);
    const std::string& CACertName() const noexcept { return FCACertName; }
    void SetCACertName(std::string_view value);

    void SetOnServerCertificateValidation(TValidationEvent handler) { FOnValidation = std::move(handler); }
    // Extensions a client hello adds when asked for: ALPN (its protocol names), max
    // fragment length, record size limit.
    TTLSHelloExtensions& ClientHelloExtensions() noexcept { return FClientHelloExtensions; }
    // What the server's hello answered to them: the ALPN protocol it selected.
    const TTLSHelloExtensions& ServerHelloExtensions() const noexcept { return FServerHelloExtensions; }

    // Connect and Disconnect: Before... on the caller's thread before it acts, AfterConnect
    // once the plain connection is open; AfterDisconnect once the transport has closed (on
    // the thread that closed it).
    void SetBeforeConnect(TNotifyEvent handler) { FBeforeConnect = std::move(handler); }
    void SetAfterConnect(TNotifyEvent handler) { FAfterConnect = std::move(handler); }
    void SetBeforeDisconnect(TNotifyEvent handler) { FBeforeDisconnect = std::move(handler); }
    void SetAfterDisconnect(TNotifyEvent handler) {
        std::scoped_lock lock(FLock);
        FAfterDisconnect = std::move(handler);
    }

    // Data arrived: OnAsyncReceive runs on the process-wide event processor (ecAsynchronous,
    // and ecSynchronous, as there is no main thread to synchronise with), or at once on the
    // receiving thread (ecDirectly: it must not wait for more data there). An exception
    // other than EAbort goes to OnAsyncError. Disconnect and the destructor return once no
    // delivery runs or waits.
    TScEventCallMode EventsCallMode() const noexcept { return FDataEvent.CallMode(); }
    void SetEventsCallMode(TScEventCallMode value);
    void SetOnAsyncReceive(TAsyncReceiveEvent handler);
    void SetOnAsyncError(TAsyncErrorEvent handler);
    // The revocation lists' last source, after the storage and the download.
    void SetOnObtainCRL(TScObtainCRLEvent handler) { FOnObtainCRL = std::move(handler); }

    // ---- connection
    bool GetConnected() const;
    void SetConnected(bool value);
    // Opens the plain connection (TCP through the proxy, or the HTTP tunnel): seWrongHostname
    // for an empty host, seWrongPort for port 0, before any socket. A token's Cancel aborts it.
    // While loading it is only recorded.
    void Connect(TScCancellationToken* token = nullptr);
    // Loading: the settings are applied as a whole between BeginLoading and Loaded (see
    // base/LoadingState.h); Loaded connects when a connect was recorded meanwhile, and a failure
    // passes on (the record is cleared in every case).
    void BeginLoading() { FLoading.Begin(); }
    void Loaded();
    bool IsLoading() const { return FLoading.IsLoading(); }
    bool LoadedConnected() const { return FLoading.ConnectPending(); }
    // close_notify when secure, then closes. Any thread; a blocked read returns 0.
    void Disconnect();
    // For tests: runs in Disconnect, on its thread, right after it has looked whether the
    // connection is secure and before it acts on that (a test holds it there while a
    // handshake on another thread goes on). Set before the threads start.
    void SetAfterSecureCheck(std::function<void()> hook) { FAfterSecureCheck = std::move(hook); }
    // Runs TLS over vio, which is connected already; the client takes it over.
    void CreateSecureSocketOnVio(std::unique_ptr<TCRVio> vio);
    // Waits up to timeoutMs (-1: no limit) for the callbacks' transport to have bytes (or
    // its end); false on the time-out or when wakeup is signalled.
    using TSourceWaitEvent = std::function<bool(int32_t timeoutMs, const TVioWakeup& wakeup)>;
    // Runs TLS over two callbacks (a transport of someone else's). With `onWait` the waits
    // for data watch that transport; without, they see only what a read decrypted.
    void CreateSecureConnection(TReceiveEvent onReceive, TSendEvent onSend, TSourceWaitEvent onWait = {});

    // True runs the handshake on the open connection: seClientClosed without one.
    void SetIsSecure(bool value);
    bool GetIsSecure() const;
    // A new handshake on the secure connection: seConnectionNotSecure on a plain one.
    void Renegotiate();

    // A limit for every wait from now on, the connect, a proxy's step and the handshake
    // included: they end at it with text. Kept for the next connection too.
    void SetDeadline(std::chrono::steady_clock::time_point at, std::string text);
    void ClearDeadline();

    // ---- data
    // What is there now (secure: waiting for a record as the time-out allows).
    int32_t ReadNoWait(std::span<uint8_t> buffer);
    // Until the buffer is full, the end, or the time-out.
    int32_t ReadBuffer(std::span<uint8_t> buffer);
    // Secure: the decrypted bytes there now, straight into `slices` (TCustomSecureConnection::
    // ReadAvailable); 0 when none, -1 at the end, on a failure or after our own end.
    int32_t ReadAvailable(std::span<const iovec> slices);
    // Sends every byte; returns the count. 0 without a connection or after Disconnect;
    // a failure of the connection raises.
    int32_t WriteBuffer(std::span<const uint8_t> buffer);
    // True once data waits (or the connection has ended: the read then says how).
    bool WaitForData(int32_t timeoutMs);
    // As WaitForData, but also ends, with false, when wakeup is signalled.
    bool WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup);
    // A read blocked on another thread returns end of stream at once; writes go on.
    void ShutdownReceive();
    // Of the connection's own transport (TCP, the HTTP tunnel, another handler's connection),
    // from any thread: ends it at once (a read or write blocked on it returns, failed; no
    // close_notify), and what TCRVio::SendRoom says of it for `bytes` of the caller's (with the
    // records' overhead).
    void ShutdownTransport();
    TSendRoom TransportSendRoom(int64_t bytes);

    // A copy of the negotiated session; null before TLS.
    std::unique_ptr<TScSSLSessionInfo> GetSessionInfo() const;
    // The session the next secure switch resumes: the client is set to its suite, version
    // and compression, and up to TLS 1.2 session resumption is switched on.
    void SetSessionInfo(const TScSSLSessionInfo& info);
    // The session of source: seSourceConnectionNotSecure when it has none,
    // seSourceSessionTicketAbsent when it cannot be resumed (a TLS 1.3 session without a
    // ticket, an older one with neither ticket nor session id).
    void SetSessionInfo(const TScSSLClient& source);

    // Of the open TCP connection; "" and 0 otherwise.
    std::string GetLocalAddress() const;
    int32_t GetLocalPort() const;
    std::string GetRemoteAddress() const;
    int32_t GetRemotePort() const;
    // setsockopt on the open TCP connection: false when it fails or there is none.
    bool SetSocketOption(int level, int name, int32_t value);
    std::exception_ptr GetLastException() const;

    // The options a handshake would run with now (for the secure switch and for tests).
    TScSecurityOptions BuildSecurityOptions();

private:
    std::shared_ptr<TCustomSecureConnection> Current() const;
    void Install(std::shared_ptr<TCustomSecureConnection> connection);
    void CheckClosed() const;
    void CheckInactive() const;
    void CheckCertificates() const;
    // With CertName that certificate; else, for each authority in the server's order, the
    // storage's first certificate with its private key issued by it (no authorities: the
    // storage's first with its private key).
    void ChooseCertificate(const TScSecurityOptions::TAuthorities& authorities,
                           std::vector<std::shared_ptr<TScCertificate>>& list) const;
    TSecureSocket* CurrentSocket(std::shared_ptr<TCustomSecureConnection>& hold) const;
    // Installs the close notification and the data handler on a new connection.
    void Prepare(TCustomSecureConnection& connection);
    // No delivery runs or waits once this returns (until the next connection).
    void StopEvents();
    // The TLS of https revocation-list downloads, made on first use.
    std::shared_ptr<TCRIOHandler> CRLDownloadHandler();
    // Raises the connection's failure, if it has one.
    static void RaiseFailure(TCustomSecureConnection& connection);
    void ApplyDeadline(TCRVio& vio) const;
    // A read (fill: until the buffer is full, the end or the time-out); 0 after our own end.
    int32_t Receive(std::span<uint8_t> buffer, bool fill);
    // The failed handshake's error, until our own Disconnect or the next connection.
    void RaiseHandshakeFailure() const;

    TLoadingState FLoading;
    std::string FBindAddress;
    std::string FHostName;
    int32_t FPort = 0;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    TProxyOptions FProxyOptions;
    THttpOptions FHttpOptions;
    std::string FHttpUserAgent;
    std::atomic<int32_t> FTimeout{30};  // set while another thread may read
    TScSSLSecurityOptions FSecurityOptions;
    std::vector<TScSSLCipherAlgorithm> FCipherSuites;
    TScSSLProtocols FProtocols;
    TScCompression FCompression = csNone;
    bool FDisableInsertEmptyFragment = false;
    bool FDisableCloseSocketOnShutdownAlert = false;
    int32_t FMinDHKeyLength = 1024;
    std::shared_ptr<TScStorage> FStorage;
    std::string FCertName;
    std::string FCACertName;
    TValidationEvent FOnValidation;
    TScObtainCRLEvent FOnObtainCRL;
    std::shared_ptr<TCRIOHandler> FCRLDownloadHandler;
    std::unique_ptr<TScSSLSessionInfo> FSessionInfo;
    TTLSHelloExtensions FClientHelloExtensions;
    TTLSHelloExtensions FServerHelloExtensions;
    TNotifyEvent FBeforeConnect;
    TNotifyEvent FAfterConnect;
    TNotifyEvent FBeforeDisconnect;
    std::function<void()> FAfterSecureCheck;

    TScDataEvent FDataEvent;

    std::mutex FStateLock;  // connect, the secure switch and the connection's replacement
    mutable std::mutex FLock;  // guards the fields below
    std::shared_ptr<TCustomSecureConnection> FConnection;  // readers and writers hold a copy
    TCRVio* FVio = nullptr;  // the connection's transport when it has one
    bool FClosedByUs = false;
    bool FReceiveShut = false;
    std::exception_ptr FFailure;  // the secure switch's failure
    std::optional<std::chrono::steady_clock::time_point> FDeadline;
    std::string FDeadlineText;
    TNotifyEvent FAfterDisconnect;  // read by the transport's close handler
};

}  // namespace halvik
