/*
 * Runs one client connection that opens in plain form and can be switched to TLS later. Settings
 * gather in members, Connect or a Create method builds the connection, and SetIsSecure turns the
 * settings into handshake options. FStateLock serialises connecting, the switch and renegotiation.
 * FLock guards the connection pointer, its transport pointer, the deadline, the stored handshake
 * failure and the flags that tell our own close from a failure. Reads, writes and waits take a
 * shared pointer to the connection under FLock and then work without it, so another thread can
 * close the connection meanwhile.
 */
#include "security/tls/ScSSLClient.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScStorage.h"
#include "security/tls/ODBC_SSLIOHandler.h"
#include "security/tls/ScSecureSocket.h"
#include "security/x509/ScCRLSource.h"
#include "security/x509/ScCertificate.h"
#include "security/x509/ScDistinguishedName.h"

namespace halvik {

namespace {

// How long WaitForDataOrWakeup sleeps on the receive buffer before it looks at the wake-up
// again: decrypted data arrives through a condition, the wake-up through an eventfd.
constexpr int32_t WakeupSliceMs = 20;

// Asked of every certificate a choice walks: builds no key object (a certificate linked to a
// container's shared key would otherwise make its own copy of it here).
bool HasPrivateKey(const TScCertificate& certificate) {
    return certificate.GetHasPrivateKey();
}

// TLS over callbacks whose transport can be waited on (TLS inside the SSH tunnel): its waits
// watch that transport, as nothing else brings its bytes in.
TSecureConnection* SourceWaitOf(TCustomSecureConnection& connection) {
    if (!connection.IsSecure()) {
        return nullptr;
    }
    // The result is borrowed from the caller's connection and is valid only while the caller holds
    // its shared pointer. On null the callers go on to the connection's own WaitForData.
    auto* callbacks = dynamic_cast<TSecureConnection*>(&connection);
    return callbacks != nullptr && callbacks->HasSourceWait() ? callbacks : nullptr;
}

}  // namespace

namespace {
// The client's suites in order of preference: the eleven AEAD ones first.
constexpr TScSSLCipherAlgorithm ClientSuites[] = {
    caAES_256_GCM_SHA384,           caAES_128_GCM_SHA256,           caCHACHA20_POLY1305_SHA256,
    caECDHE_RSA_AES_256_GCM_SHA384, caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_RSA_CHACHA20_POLY1305_SHA256,
    caECDHE_ECDSA_AES_256_GCM_SHA384, caECDHE_ECDSA_AES_128_GCM_SHA256, caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
    caDHE_RSA_AES_256_GCM_SHA384,   caDHE_RSA_AES_128_GCM_SHA256,
    caECDHE_RSA_AES_256_CBC_SHA,    caECDHE_RSA_AES_128_CBC_SHA,    caECDHE_RSA_AES_256_CBC_SHA384,
    caECDHE_RSA_AES_128_CBC_SHA256, caECDHE_RSA_3DES_168_CBC_SHA,   caECDHE_ECDSA_AES_256_CBC_SHA,
    caECDHE_ECDSA_AES_128_CBC_SHA,  caECDHE_ECDSA_AES_256_CBC_SHA384, caECDHE_ECDSA_AES_128_CBC_SHA256,
    caECDHE_ECDSA_3DES_168_CBC_SHA, caDHE_RSA_AES_256_CBC_SHA,      caDHE_RSA_AES_128_CBC_SHA,
    caDHE_RSA_AES_256_CBC_SHA256,   caDHE_RSA_AES_128_CBC_SHA256,   caDHE_RSA_3DES_168_CBC_SHA,
    caRSA_AES_256_GCM_SHA384,       caRSA_AES_128_GCM_SHA256,       caRSA_AES_256_CBC_SHA,
    caRSA_AES_128_CBC_SHA,          caRSA_AES_256_CBC_SHA256,       caRSA_AES_128_CBC_SHA256,
    caRSA_3DES_168_CBC_SHA,
};
// Must match the head of ClientSuites: three suites without a key exchange in their name, six
// ECDHE and two DHE ones make 11. The two caRSA GCM suites stand further down, so a list cut at
// this count leaves them out. A suite added to or taken from the head needs this number changed
// with it.
constexpr size_t AeadSuites = 11;

}  // namespace

// Copies ClientSuites from the start, keeping the order of preference: the first 11 entries when
// aeadOnly is set, else the whole table.
std::vector<TScSSLCipherAlgorithm> TScSSLClient::DefaultCipherSuites(bool aeadOnly) {
    return {std::begin(ClientSuites), std::begin(ClientSuites) + (aeadOnly ? AeadSuites : std::size(ClientSuites))};
}

TScSSLClient::TScSSLClient() : FCipherSuites(DefaultCipherSuites()), FProtocols{spTls11, spTls12, spTls13} {
    // The HTTP options get the address of this object's own proxy options. SetProxyOptions assigns
    // into that same object and never replaces it, so the address holds for the client's lifetime.
    FHttpOptions.SetProxyOptions(&FProxyOptions);
}

// Disconnect runs handlers and network calls that may throw, and an exception leaving a destructor
// would end the process, so it is swallowed here.
TScSSLClient::~TScSSLClient() {
    StopEvents();
    try {
        Disconnect();
    } catch (...) {
        // Going away regardless.
    }
    {
        std::scoped_lock lock(FLock);
        // Cleared only after Disconnect, so the handler is still in place for that close. A close
        // callback that runs later, while the members are being destroyed, finds none.
        FAfterDisconnect = nullptr;
    }
}

// These defaults hold no TLS 1.3, while a new TScSSLClient has it on. AssignOptions overwrites the
// client's protocols, so passing untouched options turns TLS 1.3 off for that client.
TScSSLClientOptions::TScSSLClientOptions()
    : CipherSuites(TScSSLClient::DefaultCipherSuites()), Protocols{spTls11, spTls12} {}

// Copies field by field: a field reaches dest only if it has a line here, and reaches a client
// only if TScSSLClient::AssignOptions has one too.
void TScSSLClientOptions::AssignTo(TScSSLClientOptions& dest) const {
    dest.CipherSuites = CipherSuites;
    dest.Protocols = Protocols;
    dest.Storage = Storage;
    dest.ClientCertificateName = ClientCertificateName;
    dest.CACertificateName = CACertificateName;
    dest.AllowLoadCRLByHttp = AllowLoadCRLByHttp;
    dest.DisableCRLValidation = DisableCRLValidation;
    dest.IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
    dest.IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
    dest.IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
    dest.TrustSelfSignedCertificate = TrustSelfSignedCertificate;
    dest.TrustServerCertificate = TrustServerCertificate;
    dest.TrustStorageCertificates = TrustStorageCertificates;
    dest.UseClientInitiatedRenegotiation = UseClientInitiatedRenegotiation;
    dest.ServerName = ServerName;
    dest.UseSecureSessionResumption = UseSecureSessionResumption;
    dest.DisableInsertEmptyFragment = DisableInsertEmptyFragment;
    dest.ClientHelloExtensions.Assign(ClientHelloExtensions);
    dest.OnServerCertificateValidation = OnServerCertificateValidation;
    dest.OnObtainCRL = OnObtainCRL;
}

// Goes through the setters, so their checks apply: a connected dest throws seClientOpened at the
// first one, before anything has changed. The session, the deadline, the event handlers and the
// hello extensions are not carried over.
void TScSSLClient::AssignTo(TScSSLClient& dest) const {
    if (&dest == this) {
        return;
    }
    dest.SetBindAddress(FBindAddress);
    dest.SetHostName(FHostName);
    dest.SetPort(FPort);
    dest.SetTimeout(FTimeout.load());
    dest.SetIPVersion(FIPVersion);
    dest.SetCipherSuites(FCipherSuites);
    dest.SetCompression(FCompression);
    dest.SetProtocols(FProtocols);
    dest.SetDisableInsertEmptyFragment(FDisableInsertEmptyFragment);
    dest.SetDisableCloseSocketOnShutdownAlert(FDisableCloseSocketOnShutdownAlert);
    dest.SetMinDHKeyLength(FMinDHKeyLength);
    dest.SetEventsCallMode(FDataEvent.CallMode());
    dest.SetStorage(FStorage);
    dest.SetCertName(FCertName);
    dest.SetCACertName(FCACertName);
    dest.SetHttpOptions(FHttpOptions);
    dest.SetProxyOptions(FProxyOptions);
    dest.SetSecurityOptions(FSecurityOptions);
}

// Allowed on an open connection as long as it is not secure yet, which lets options arrive between
// connecting and the switch to TLS. A storage other than the current one still closes that
// connection, because SetStorage disconnects.
void TScSSLClient::AssignOptions(const TScSSLClientOptions& options) {
    CheckInactive();
    SetCipherSuites(options.CipherSuites);
    SetProtocols(options.Protocols);
    SetStorage(options.Storage);
    SetCertName(options.ClientCertificateName);
    SetCACertName(options.CACertificateName);
    // Starts from the current options, so that a field TScSSLClientOptions does not set here, such
    // as UseExtendedMasterSecret, keeps its value.
    TScSSLSecurityOptions security = FSecurityOptions;
    security.AllowLoadCRLByHttp = options.AllowLoadCRLByHttp;
    security.DisableCRLValidation = options.DisableCRLValidation;
    security.IgnoreServerCertificateConstraints = options.IgnoreServerCertificateConstraints;
    security.IgnoreServerCertificateInsecurity = options.IgnoreServerCertificateInsecurity;
    security.IgnoreServerCertificateValidity = options.IgnoreServerCertificateValidity;
    security.TrustSelfSignedCertificate = options.TrustSelfSignedCertificate;
    security.TrustServerCertificate = options.TrustServerCertificate;
    security.TrustStorageCertificates = options.TrustStorageCertificates;
    security.UseClientInitiatedRenegotiation = options.UseClientInitiatedRenegotiation;
    security.ServerName = options.ServerName;
    security.UseSecureSessionResumption = options.UseSecureSessionResumption;
    SetSecurityOptions(security);
    SetDisableInsertEmptyFragment(options.DisableInsertEmptyFragment);
    FOnValidation = options.OnServerCertificateValidation;
    FOnObtainCRL = options.OnObtainCRL;
    for (size_t i = 0; i < options.ClientHelloExtensions.Count(); ++i) {
        const auto& extension = options.ClientHelloExtensions.Items(i);
        // Extensions merge by type: one of the same type is replaced, and the client's others
        // stay. The client adds a copy, since the options keep their own.
        FClientHelloExtensions.Remove(extension.GetExtensionType());
        FClientHelloExtensions.Add(TTLSHelloExtensions::Copy(extension));
    }
}

// ---- settings ------------------------------------------------------------------------

namespace {
// Strips spaces, tabs and line ends from both sides. For " db1 \n" first is 1 and last is 3, so 3
// characters from index 1 give "db1". A value of blanks alone becomes empty, which Connect rejects
// when it is the host name.
std::string Trimmed(std::string_view value) {
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = value.find_last_not_of(" \t\r\n");
    return std::string(value.substr(first, last - first + 1));
}
}  // namespace

// For settings the transport is built from: they cannot change while any connection is open,
// secure or not.
void TScSSLClient::CheckClosed() const {
    if (GetConnected()) {
        throw EScError(seClientOpened);
    }
}

// For settings read only when TLS starts: an open plain connection may still change them, because
// BuildSecurityOptions collects them at the moment SetIsSecure is called.
void TScSSLClient::CheckInactive() const {
    if (GetConnected() && GetIsSecure()) {
        throw EScError(seClientOpened);
    }
}

void TScSSLClient::SetBindAddress(std::string_view value) {
    CheckClosed();
    FBindAddress = Trimmed(value);
}

void TScSSLClient::SetHostName(std::string_view value) {
    CheckClosed();
    FHostName = Trimmed(value);
}

void TScSSLClient::SetPort(int32_t value) {
    CheckClosed();
    FPort = value;
}

void TScSSLClient::SetIPVersion(TIPVersion value) {
    CheckClosed();
    FIPVersion = value;
}

void TScSSLClient::SetHttpOptions(const THttpOptions& value) {
    CheckClosed();
    FHttpOptions.Assign(value);
}

void TScSSLClient::SetProxyOptions(const TProxyOptions& value) {
    CheckClosed();
    FProxyOptions.Assign(value);
}

// Has no state check, so it works at any time and from another thread: the value is atomic, a live
// connection is told at once, and Receive loads it anew on each filling read.
void TScSSLClient::SetTimeout(int32_t seconds) {
    FTimeout.store(seconds);
    if (auto connection = Current()) {
        connection->SetTimeout(seconds);
    }
}

void TScSSLClient::SetSecurityOptions(const TScSSLSecurityOptions& value) {
    CheckInactive();
    FSecurityOptions = value;
}

void TScSSLClient::SetCipherSuites(std::vector<TScSSLCipherAlgorithm> value) {
    CheckInactive();
    FCipherSuites = std::move(value);
}

void TScSSLClient::SetProtocols(TScSSLProtocols value) {
    CheckInactive();
    FProtocols = value;
}

void TScSSLClient::SetCompression(TScCompression value) {
    CheckInactive();
    FCompression = value;
}

void TScSSLClient::SetDisableInsertEmptyFragment(bool value) {
    CheckInactive();
    FDisableInsertEmptyFragment = value;
}

void TScSSLClient::SetMinDHKeyLength(int32_t bits) {
    CheckInactive();
    FMinDHKeyLength = bits;
}

// Unlike the other setters this one does not refuse an open connection but closes it, plain or
// secure. Setting the same storage again does nothing.
void TScSSLClient::SetStorage(std::shared_ptr<TScStorage> storage) {
    if (storage == FStorage) {
        return;
    }
    Disconnect();
    FStorage = std::move(storage);
}

// Only the name is kept. The certificate is looked up when connecting, when TLS starts and when
// the server asks for one, so the storage may be filled after this call.
void TScSSLClient::SetCertName(std::string_view value) {
    CheckInactive();
    FCertName = std::string(value);
}

void TScSSLClient::SetCACertName(std::string_view value) {
    CheckInactive();
    FCACertName = std::string(value);
}

// ---- connection ----------------------------------------------------------------------

std::shared_ptr<TCustomSecureConnection> TScSSLClient::Current() const {
    // The copy keeps the connection alive for the caller even if Install replaces it on another
    // thread a moment later. Callers must use one copy throughout and not call Current twice for
    // one operation.
    std::scoped_lock lock(FLock);
    return FConnection;
}

bool TScSSLClient::GetConnected() const {
    const auto connection = Current();
    return connection && connection->GetConnected();
}

void TScSSLClient::Loaded() {
    if (FLoading.End()) {
        Connect();
    }
}

void TScSSLClient::SetConnected(bool value) {
    // When Record returns true the request goes no further here, and Loaded connects later if End
    // then returns true. Setting the state the client already has does nothing.
    if (FLoading.Record(value) || value == GetConnected()) {
        return;
    }
    if (value) {
        Connect();
    } else {
        Disconnect();
    }
}

// Finds configuration errors before any network traffic. A name without a storage throws, and so
// does a client certificate without its private key. A name the storage does not hold passes, and
// the CA certificate needs no key.
void TScSSLClient::CheckCertificates() const {
    if (!FCACertName.empty()) {
        if (!FStorage) {
            throw EScError(seStorageNoSet);
        }
        (void)FStorage->GetCertificates()->FindCertificate(FCACertName);  // loads it when present
    }
    if (!FCertName.empty()) {
        if (!FStorage) {
            throw EScError(seStorageNoSet);
        }
        const auto certificate = FStorage->GetCertificates()->FindCertificate(FCertName);
        if (certificate && !HasPrivateKey(*certificate)) {
            throw EScError(seCertificateMustBePrivate);
        }
    }
}

// Callers hold FLock, which guards FDeadline and its text. Without a deadline the transport's own
// is cleared, so none from earlier use stays in force.
void TScSSLClient::ApplyDeadline(TCRVio& vio) const {
    if (FDeadline) {
        vio.SetDeadline(*FDeadline, FDeadlineText);
    } else {
        vio.ClearDeadline();
    }
}

// Swaps the current connection and resets all that described the old one: the transport pointer,
// both closing flags and the stored failure. With nullptr it just retires the old connection.
void TScSSLClient::Install(std::shared_ptr<TCustomSecureConnection> connection) {
    std::shared_ptr<TCustomSecureConnection> old;
    {
        std::scoped_lock lock(FLock);
        old = std::exchange(FConnection, std::move(connection));
        // Only a TSecureSocket has a transport to reach. For a callback connection, or none, FVio
        // is null and the deadline and shutdown methods pass it by. FVio points into FConnection,
        // so the two must change together under FLock.
        auto* socket = dynamic_cast<TSecureSocket*>(FConnection.get());
        FVio = socket != nullptr ? &socket->Vio() : nullptr;
        FClosedByUs = false;
        FReceiveShut = false;
        FFailure = nullptr;
    }
    // Done after FLock is released, because the close handler that Prepare sets takes that lock
    // itself.
    if (old) {
        try {
            old->Disconnect();
        } catch (...) {
            // The old connection is going; its failure is of no interest now.
        }
    }
}

// Checks the settings, builds the transport, retires the old connection, connects the new socket,
// and installs it only once that has succeeded. After a failure the client therefore has no
// current connection.
void TScSSLClient::Connect(TScCancellationToken* token) {
    if (FLoading.Record(true)) {
        return;
    }
    {
        std::scoped_lock state(FStateLock);
        if (GetConnected()) {
            // Leaves the whole method, so FAfterConnect is not called for a client that was
            // connected already.
            return;
        }
        // Called before the host name and port are checked, so the handler may still fill them in.
        if (FBeforeConnect) {
            FBeforeConnect(*this);
        }
        if (FHostName.empty()) {
            throw EScError(seWrongHostname);
        }
        if (FPort == 0) {
            throw EScError(seWrongPort);
        }
        CheckCertificates();
        // With ecDirectly, or with no receive handler, there is nothing for the event processor to
        // deliver, so it is not started.
        if (FDataEvent.HasReceiveHandler() && FDataEvent.CallMode() != TScEventCallMode::ecDirectly) {
            StartAsyncEventProcessor();
        }
        auto vio =
            TSecureSocket::CreateVio(&FHttpOptions, &FProxyOptions, FHttpUserAgent, FHostName, FPort, FIPVersion);
        {
            std::scoped_lock lock(FLock);
            ApplyDeadline(*vio);
        }
        auto socket = std::make_shared<TSecureSocket>(std::move(vio));
        socket->SetTimeout(FTimeout.load());
        // The old connection goes before the new one is opened. From here until the second
        // Install, Current returns null, and other threads see the client as not connected.
        Install(nullptr);
        if (!FBindAddress.empty()) {
            socket->SetBindAddress(FBindAddress);
        }
        // The callbacks must be in place before Connect, so that data or a close right after it is
        // not missed.
        Prepare(*socket);
        socket->Connect(token);  // a failure frees the socket on the way out
        Install(std::move(socket));
    }
    // Called with FStateLock released, so the handler can call methods that take it, such as
    // SetIsSecure.
    if (FAfterConnect) {
        FAfterConnect(*this);
    }
}

void TScSSLClient::Prepare(TCustomSecureConnection& connection) {
    // The handler is looked up at close time and not captured, so the destructor can still take it
    // away. It is copied under FLock and called outside it, which leaves it free to use the
    // client.
    connection.SetOnClose([this] {
        TNotifyEvent handler;
        {
            std::scoped_lock lock(FLock);
            handler = FAfterDisconnect;
        }
        if (handler) {
            handler(*this);
        }
    });
    // Disconnect stops the events, so each new connection has to enable them again.
    FDataEvent.Enable();
    if (FDataEvent.HasReceiveHandler()) {
        connection.SetOnDataReceived([this] { FDataEvent.Arrived(); });
    }
}

// Takes ownership of a transport made by the caller and connects nothing itself. The host name and
// port are not checked, and FBeforeConnect and FAfterConnect are not called.
void TScSSLClient::CreateSecureSocketOnVio(std::unique_ptr<TCRVio> vio) {
    std::scoped_lock state(FStateLock);
    CheckCertificates();
    {
        std::scoped_lock lock(FLock);
        ApplyDeadline(*vio);
    }
    auto socket = std::make_shared<TSecureSocket>(std::move(vio));
    socket->SetTimeout(FTimeout.load());
    Install(nullptr);
    Prepare(*socket);
    Install(std::move(socket));
}

// Builds a connection whose bytes travel through the caller's callbacks. It has no transport
// object, so a deadline set on the client does not reach it; the time-out does.
void TScSSLClient::CreateSecureConnection(TReceiveEvent onReceive, TSendEvent onSend, TSourceWaitEvent onWait) {
    std::scoped_lock state(FStateLock);
    CheckCertificates();
    auto connection = std::make_shared<TSecureConnection>();
    connection->SetTimeout(FTimeout.load());
    connection->SetOnReceiveDataFromSource(std::move(onReceive));
    connection->SetOnSendDataToTarget(std::move(onSend));
    connection->SetOnSourceWait(std::move(onWait));
    Install(nullptr);
    Prepare(*connection);
    connection->Connect(nullptr);
    Install(std::move(connection));
}

// Does not take FStateLock, so it need not wait for a handshake that SetIsSecure is running under
// that lock.
void TScSSLClient::Disconnect() {
    if (FBeforeDisconnect && GetConnected()) {
        FBeforeDisconnect(*this);
    }
    StopEvents();
    std::shared_ptr<TCustomSecureConnection> connection;
    {
        std::scoped_lock lock(FLock);
        // The connection stays installed after it is closed, so its session and last exception can
        // still be asked for. FClosedByUs is set before the close begins, so a read that it breaks
        // off on another thread reports an end and not a failure.
        connection = FConnection;
        FClosedByUs = true;
    }
    if (!connection) {
        return;
    }
    const bool secure = connection->GetConnected() && connection->IsSecure();
    if (FAfterSecureCheck) {
        FAfterSecureCheck();
    }
    if (secure) {
        connection->Shutdown();  // close_notify; failures swallowed
    }
    connection->Disconnect();
}

// The result holds raw pointers to this client's extensions and session, and callbacks that
// capture this, so it must not outlive the client. SetIsSecure calls it under FStateLock.
TScSecurityOptions TScSSLClient::BuildSecurityOptions() {
    TScSecurityOptions options;
    const TScSSLSecurityOptions& s = FSecurityOptions;
    // Verified always; sent as SNI by the handshake only when it is a DNS name.
    options.HostName = !s.ServerName.empty() ? s.ServerName : FHostName;
    options.Protocols = FProtocols;
    options.CipherAlgorithms = FCipherSuites;
    options.Compression = FCompression;
    options.IgnoreServerCertificateConstraints = s.IgnoreServerCertificateConstraints;
    options.IgnoreServerCertificateInsecurity = s.IgnoreServerCertificateInsecurity;
    options.IgnoreServerCertificateValidity = s.IgnoreServerCertificateValidity;
    options.TrustSelfSignedCertificate = s.TrustSelfSignedCertificate;
    options.TrustServerCertificate = s.TrustServerCertificate;
    options.UseClientInitiatedRenegotiation = s.UseClientInitiatedRenegotiation;
    options.ExtendedMasterSecretMode = s.UseExtendedMasterSecret ? emsmAllow : emsmDisable;
    options.DisableInsertEmptyFragment = FDisableInsertEmptyFragment;
    options.DisableCloseSocketOnShutdownAlert = FDisableCloseSocketOnShutdownAlert;
    options.MinDHKeyLength = FMinDHKeyLength;
    // 0 seconds: no limit (0 ms waits without one in the options).
    const int32_t seconds = FTimeout.load();
    // Seconds become milliseconds without overflowing 32 bits: 2147483 gives 2147483000, which
    // fits, while 2147484 would give 2147484000, above the maximum of 2147483647, and is held at
    // that maximum.
    options.Timeout = seconds <= 0 ? 0 : (seconds >= 2147484 ? 2147483647 : seconds * 1000);
    options.ClientHelloExtensions = &FClientHelloExtensions;
    options.ServerHelloExtensions = &FServerHelloExtensions;
    // Drops what an earlier handshake left, so that the list cannot mix two servers' answers.
    FServerHelloExtensions.Clear();
    if (FSessionInfo) {
        // Before TLS 1.3 a session is offered for resumption only if the option asks for it. The
        // session object is still handed over, but marked as not valid.
        if (FSessionInfo->Protocol != spTls13 && !s.UseSecureSessionResumption) {
            FSessionInfo->SetValid(false);
        }
        options.SessionInfo = FSessionInfo.get();
    }
    if (FStorage) {
        if (!FCACertName.empty()) {
            options.CACertificate = FStorage->GetCertificates()->FindCertificate(FCACertName);
        }
        if (s.TrustStorageCertificates) {
            options.TrustedStorage = FStorage;
        }
        // Set only with a storage, since ChooseCertificate has nowhere else to look. The choice is
        // made when the server asks, not now.
        options.OnCertificateRequest = [this](const TScSecurityOptions::TAuthorities& authorities,
                                              std::vector<std::shared_ptr<TScCertificate>>& list) {
            ChooseCertificate(authorities, list);
        };
    }
    if (FOnValidation) {
        options.OnServerCertificateValidation =
            [this](const TScCertificate& leaf, const std::vector<std::shared_ptr<TScCertificate>>& chain,
                   TScCertificateStatusSet& status) { FOnValidation(*this, leaf, chain, status); };
    }
    // With CRL validation disabled OnObtainCRL stays unset, and then the FOnObtainCRL handler is
    // not used either, as it is only the fallback of this source.
    if (!s.DisableCRLValidation) {
        TScCRLSource source;
        source.Storage = FStorage ? FStorage->GetCRLs() : nullptr;
        // The process's file cache: a CRL downloaded once serves the next connections too.
        source.Cache = TScFileStorage::CRLCache();
        source.AllowDownload = s.AllowLoadCRLByHttp;
        source.ProxyOptions = FProxyOptions;
        source.Fallback = FOnObtainCRL;
        source.SSLHandler = CRLDownloadHandler();
        options.OnObtainCRL = source.Event();
    }
    return options;
}

std::shared_ptr<TCRIOHandler> TScSSLClient::CRLDownloadHandler() {
    // Made on first use and then kept for the client's later handshakes. The one path here leads
    // through SetIsSecure, whose FStateLock keeps two threads from making it twice.
    if (!FCRLDownloadHandler) {
        // The download's own connections check no revocation: a download never starts another.
        auto handler = std::make_shared<TODBCSSLIOHandler>();
        handler->CipherSuites = DefaultCipherSuites();
        handler->SecurityOptions.DisableCRLValidation = true;
        handler->DisableInsertEmptyFragment = false;
        FCRLDownloadHandler = std::move(handler);
    }
    return FCRLDownloadHandler;
}

void TScSSLClient::ChooseCertificate(const TScSecurityOptions::TAuthorities& authorities,
                                     std::vector<std::shared_ptr<TScCertificate>>& list) const {
    // Choosing means adding one certificate to the list; a list left as it came means that none
    // was found. This holds for each return below.
    if (!FStorage) {
        return;
    }
    const auto certificates = FStorage->GetCertificates();
    // A configured name decides alone: the server's authorities are not consulted, and if the
    // certificate is absent or has no private key, no other is tried in its place.
    if (!FCertName.empty()) {
        const auto certificate = certificates->FindCertificate(FCertName);
        if (certificate && HasPrivateKey(*certificate)) {
            list.push_back(certificate);
        }
        return;
    }
    // No name: the authorities in the server's order, for each the storage's first
    // certificate with its private key that it issued. A server that names none takes any
    // (RFC 5246 7.4.4, RFC 8446 4.2.4): the storage's first with its private key.
    if (authorities.empty()) {
        for (size_t i = 0; i < certificates->GetCount(); ++i) {
            const auto certificate = certificates->GetCertificate(i);
            if (certificate && HasPrivateKey(*certificate)) {
                list.push_back(certificate);
                return;
            }
        }
        return;
    }
    // The server's order wins over the storage's. With authorities A, B and a storage holding X
    // issued by B and then Y issued by A, Y is chosen. Only the direct issuer is compared, so a
    // certificate from an intermediate below A does not match A.
    for (const auto& der : authorities) {
        TScDistinguishedName authority;
        try {
            authority.Decode(der);
        } catch (const Exception&) {
            continue;  // read once already by the handshake; nothing to match here
        }
        for (size_t i = 0; i < certificates->GetCount(); ++i) {
            const auto certificate = certificates->GetCertificate(i);
            // The try stands inside the loop so that one unreadable certificate does not hide
            // those after it. The private key is asked for last, and only of a certificate whose
            // issuer matches.
            try {
                if (certificate && certificate->GetIssuerName().Equals(authority) && HasPrivateKey(*certificate)) {
                    list.push_back(certificate);
                    return;
                }
            } catch (const Exception&) {
                // A certificate that does not decode is no candidate.
            }
        }
    }
}

// Holds FStateLock for the whole handshake, so a second switch, a renegotiation or a new connect
// waits for it. Asking for the state already reached does nothing.
void TScSSLClient::SetIsSecure(bool value) {
    std::scoped_lock state(FStateLock);
    const auto connection = Current();
    if (!connection) {
        throw EScError(seClientClosed);
    }
    if (connection->IsSecure() == value) {
        return;
    }
    if (value) {
        // Checked again because the certificate name may have changed since CheckCertificates ran
        // at connect time: its setter allows that on an open plain connection.
        if (FStorage && !FCertName.empty()) {
            const auto certificate = FStorage->GetCertificates()->FindCertificate(FCertName);
            if (certificate && !HasPrivateKey(*certificate)) {
                throw EScError(seCertificateMustBePrivate);
            }
        }
        connection->SetSecurityOptions(BuildSecurityOptions());
    }
    try {
        connection->SetIsSecure(value);
    } catch (...) {
        // A failed handshake ends the connection: nothing may go out in plain text after
        // it, and every later read and write raises what it failed with.
        {
            std::scoped_lock lock(FLock);
            // Stored before the close, so that a thread whose read ends with the close can already
            // find the reason.
            FFailure = std::current_exception();
        }
        try {
            // Closes the connection directly and not through the client's own Disconnect, which
            // would set FClosedByUs; with that flag RaiseHandshakeFailure stays silent and the
            // reason would be lost to later reads and writes.
            connection->Disconnect();
        } catch (...) {
            // Closing is all that is left to do.
        }
        throw;
    }
}

// ---- session -------------------------------------------------------------------------

void TScSSLClient::SetSessionInfo(const TScSSLSessionInfo& info) {
    // Prepares the next handshake to resume this session: cipher suite, compression and protocol
    // are narrowed to exactly the session's values, replacing what was configured before.
    CheckInactive();
    if (!FSessionInfo) {
        FSessionInfo = std::make_unique<TScSSLSessionInfo>();
    }
    // Skips the copy when the caller passes the very object this client already holds.
    if (FSessionInfo.get() != &info) {
        FSessionInfo->Assign(info);
    }
    FSessionInfo->Valid = true;
    FCipherSuites = {info.CipherSuite};
    FCompression = info.Compression;
    FProtocols = TScSSLProtocols{info.Protocol};
    FDisableInsertEmptyFragment = info.DisableInsertEmptyFragment;
    if (info.Protocol != spTls13) {
        // Without this BuildSecurityOptions would mark the session as not valid. TLS 1.3 sessions
        // are not subject to that option.
        FSecurityOptions.UseSecureSessionResumption = true;
    }
}

void TScSSLClient::SetSessionInfo(const TScSSLClient& source) {
    const auto session = source.GetSessionInfo();
    if (!session || !session->Valid) {
        throw EScError(seSourceConnectionNotSecure);
    }
    // Only the newest ticket counts, the last in the list. TLS 1.3 resumes by ticket alone, while
    // earlier versions can also resume by session ID, so a TLS 1.2 session with an ID and no
    // ticket is accepted and a TLS 1.3 session like it throws.
    const bool hasTicket = !session->Tickets.empty() && !session->Tickets.back()->Ticket.empty();
    if (session->Protocol == spTls13 ? !hasTicket : !hasTicket && session->SessionID.empty()) {
        throw EScError(seSourceSessionTicketAbsent);
    }
    SetSessionInfo(*session);
}

// ---- socket --------------------------------------------------------------------------

TSecureSocket* TScSSLClient::CurrentSocket(std::shared_ptr<TCustomSecureConnection>& hold) const {
    // The raw pointer returned is valid only as long as the caller keeps hold. It is null without
    // a connection and for a callback connection, and the getters below then return an empty
    // address, port 0 or false.
    hold = Current();
    return dynamic_cast<TSecureSocket*>(hold.get());
}

std::string TScSSLClient::GetLocalAddress() const {
    std::shared_ptr<TCustomSecureConnection> hold;
    auto* socket = CurrentSocket(hold);
    return socket != nullptr ? socket->GetLocalAddress() : std::string();
}

int32_t TScSSLClient::GetLocalPort() const {
    std::shared_ptr<TCustomSecureConnection> hold;
    auto* socket = CurrentSocket(hold);
    return socket != nullptr ? socket->GetLocalPort() : 0;
}

std::string TScSSLClient::GetRemoteAddress() const {
    std::shared_ptr<TCustomSecureConnection> hold;
    auto* socket = CurrentSocket(hold);
    return socket != nullptr ? socket->GetRemoteAddress() : std::string();
}

int32_t TScSSLClient::GetRemotePort() const {
    std::shared_ptr<TCustomSecureConnection> hold;
    auto* socket = CurrentSocket(hold);
    return socket != nullptr ? socket->GetRemotePort() : 0;
}

bool TScSSLClient::SetSocketOption(int level, int name, int32_t value) {
    std::shared_ptr<TCustomSecureConnection> hold;
    auto* socket = CurrentSocket(hold);
    return socket != nullptr && socket->SetSocketOption(level, name, value);
}

// ---- data event ----------------------------------------------------------------------

void TScSSLClient::SetEventsCallMode(TScEventCallMode value) {
    // Setting the mode in force is accepted even on an open connection; only a real change needs
    // it closed.
    if (value == FDataEvent.CallMode()) {
        return;
    }
    CheckClosed();
    FDataEvent.SetCallMode(value);
}

void TScSSLClient::SetOnAsyncReceive(TAsyncReceiveEvent handler) {
    // Read before the handler is moved into the lambda, since a function object that was moved
    // from no longer tells whether it was set.
    const bool set = static_cast<bool>(handler);
    FDataEvent.SetOnReceive(set ? TScDataEvent::TReceive([this, handler = std::move(handler)] { handler(*this); })
                                : TScDataEvent::TReceive());
    if (auto connection = Current()) {
        connection->SetOnDataReceived(set ? TCustomSecureConnection::TDataHandler([this] { FDataEvent.Arrived(); })
                                          : TCustomSecureConnection::TDataHandler());
        // Bytes already waiting would raise no new arrival, and the handler would not hear of them
        // until more came.
        if (set && connection->GetAvailable() > 0) {
            FDataEvent.Arrived();  // what came before the handler was in place
        }
    }
}

void TScSSLClient::SetOnAsyncError(TAsyncErrorEvent handler) {
    FDataEvent.SetOnError(handler ? TScDataEvent::TError([this, handler = std::move(handler)](
                                        const Exception& error) { handler(*this, error); })
                                  : TScDataEvent::TError());
}

void TScSSLClient::StopEvents() {
    FDataEvent.Stop();
}

bool TScSSLClient::GetIsSecure() const {
    const auto connection = Current();
    return connection && connection->IsSecure();
}

void TScSSLClient::Renegotiate() {
    // The same lock as in SetIsSecure and Connect, so a renegotiation cannot overlap the first
    // handshake or a replacement of the connection.
    std::scoped_lock state(FStateLock);
    const auto connection = Current();
    if (!connection || !connection->GetConnected() || !connection->IsSecure()) {
        throw EScError(seConnectionNotSecure);
    }
    connection->Renegotiate();
}

void TScSSLClient::SetDeadline(std::chrono::steady_clock::time_point at, std::string text) {
    std::scoped_lock lock(FLock);
    // Kept as well as applied: the current transport gets it now, and Connect or
    // CreateSecureSocketOnVio gives it to the next one.
    FDeadline = at;
    FDeadlineText = std::move(text);
    if (FVio != nullptr) {
        ApplyDeadline(*FVio);
    }
}

void TScSSLClient::ClearDeadline() {
    std::scoped_lock lock(FLock);
    FDeadline.reset();
    FDeadlineText.clear();
    if (FVio != nullptr) {
        FVio->ClearDeadline();
    }
}

// ---- data ----------------------------------------------------------------------------

void TScSSLClient::RaiseFailure(TCustomSecureConnection& connection) {
    // Returns normally when the connection has recorded no failure, so callers must be ready to go
    // on.
    if (std::exception_ptr error = connection.GetLastException()) {
        std::rethrow_exception(error);
    }
}

void TScSSLClient::RaiseHandshakeFailure() const {
    std::scoped_lock lock(FLock);
    // After our own Disconnect the failure is no longer raised, and reads and writes report a
    // plain end instead.
    if (FFailure && !FClosedByUs) {
        std::rethrow_exception(FFailure);
    }
}

// Does one read, or with fill set repeats reads until the buffer is full, a read gives nothing, or
// the time-out has passed. A failed handshake is raised first, even for an empty buffer.
int32_t TScSSLClient::Receive(std::span<uint8_t> buffer, bool fill) {
    RaiseHandshakeFailure();
    const auto connection = Current();
    if (!connection || buffer.empty()) {
        return 0;
    }
    try {
        if (!fill) {
            return connection->ReadNoWait(buffer);
        }
        // The time-out is read here, not in the connection: it may change on another thread.
        const int32_t seconds = FTimeout.load();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        size_t total = 0;
        while (total < buffer.size()) {
            int32_t n = 0;
            try {
                n = connection->ReadNoWait(buffer.subspan(total));
            } catch (...) {
                if (total > 0) {
                    // If 4 of 10 bytes have arrived when a read fails, those 4 are returned and
                    // not lost.
                    break;  // the bytes that came first; the next read raises the failure
                }
                throw;
            }
            if (n <= 0) {
                break;
            }
            total += static_cast<size_t>(n);
            // The clock is looked at only between reads, after bytes have come; a read that is
            // still waiting is not cut short here. Zero or fewer seconds means no limit.
            if (seconds > 0 && std::chrono::steady_clock::now() > end) {
                break;
            }
        }
        return static_cast<int32_t>(total);
    } catch (...) {
        std::scoped_lock lock(FLock);
        // The flags are read after the failure, under FLock. Disconnect and ShutdownReceive set
        // them before they touch the connection, so a read they broke off is recognised here.
        if (FClosedByUs || FReceiveShut) {
            return 0;  // our own end of the connection, not a failure
        }
        throw;
    }
}

int32_t TScSSLClient::ReadNoWait(std::span<uint8_t> buffer) {
    return Receive(buffer, false);
}

int32_t TScSSLClient::ReadBuffer(std::span<uint8_t> buffer) {
    return Receive(buffer, true);
}

int32_t TScSSLClient::ReadAvailable(std::span<const iovec> slices) {
    RaiseHandshakeFailure();
    const auto connection = Current();
    {
        std::scoped_lock lock(FLock);
        // Our own end gives -1 here, where Receive gives 0. It is tested before the read as well,
        // so that bytes still buffered are not delivered after the client was closed.
        if (!connection || FClosedByUs || FReceiveShut) {
            return -1;
        }
    }
    try {
        return connection->ReadAvailable(slices);
    } catch (...) {
        std::scoped_lock lock(FLock);
        if (FClosedByUs || FReceiveShut) {
            return -1;  // our own end of the connection, not a failure
        }
        throw;
    }
}

int32_t TScSSLClient::WriteBuffer(std::span<const uint8_t> buffer) {
    RaiseHandshakeFailure();
    const auto connection = Current();
    if (!connection) {
        return 0;
    }
    {
        std::scoped_lock lock(FLock);
        if (FClosedByUs) {
            return 0;
        }
    }
    // A connection that ended by itself raises its recorded failure. If it has none, Write is
    // still called and decides the outcome.
    if (!connection->GetConnected()) {
        RaiseFailure(*connection);
    }
    return connection->Write(buffer);
}

bool TScSSLClient::WaitForData(int32_t timeoutMs) {
    const auto connection = Current();
    if (!connection) {
        return false;
    }
    // Tried first, because the connection's own wait would not bring in bytes that arrive only
    // through the callbacks.
    if (auto* callbacks = SourceWaitOf(*connection)) {
        return callbacks->WaitForSource(timeoutMs, nullptr);
    }
    if (connection->WaitForData(timeoutMs)) {
        return true;
    }
    // Ended meanwhile: true, so that the read reports how (a failure, or 0 after the end).
    return !connection->GetConnected();
}

// True means that a read should follow now, for data or for the end of the connection; false means
// a wake-up or the time-out.
bool TScSSLClient::WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup) {
    const auto connection = Current();
    if (!connection) {
        // With no connection a read returns at once, so this says to read unless the wake-up came
        // first.
        return !wakeup.IsSignalled();
    }
    if (!connection->IsSecure()) {
        if (auto* socket = dynamic_cast<TSecureSocket*>(connection.get())) {
            // Without TLS the bytes come straight from the transport, which can watch both the
            // data and the wake-up in one wait, with no need for slices.
            return socket->Vio().WaitForDataOrWakeup(timeoutMs, wakeup);
        }
    }
    if (auto* callbacks = SourceWaitOf(*connection)) {
        return callbacks->WaitForSource(timeoutMs, &wakeup);
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Tested before the data in each round, so the wake-up wins when both are there. While a
        // slice is being waited out it can go unnoticed for up to WakeupSliceMs.
        if (wakeup.IsSignalled()) {
            return false;
        }
        int32_t slice = WakeupSliceMs;
        if (timeoutMs >= 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            if (spent >= timeoutMs) {
                return false;
            }
            // The last slice is cut to what is left: with 50 ms and no data the waits are about
            // 20, 20 and 10. A negative time-out has no limit and uses full slices.
            slice = static_cast<int32_t>(std::min<int64_t>(slice, timeoutMs - spent));
        }
        if (connection->WaitForData(slice)) {
            return true;
        }
        if (!connection->GetConnected()) {
            return true;  // the read says how it ended
        }
    }
}

void TScSSLClient::ShutdownReceive() {
    std::scoped_lock lock(FLock);
    // Set before the transport is shut, under the same lock, so a read that fails because of it
    // finds the flag and reports an end. Writing is not affected by the flag.
    FReceiveShut = true;
    if (FVio != nullptr) {
        FVio->ShutdownReceive();
    }
}

void TScSSLClient::ShutdownTransport() {
    // Sets neither closing flag, so a read that fails because of this raises its failure, unlike
    // after ShutdownReceive or Disconnect.
    std::scoped_lock lock(FLock);
    if (FVio != nullptr) {
        FVio->Shutdown();
    }
}

TSendRoom TScSSLClient::TransportSendRoom(int64_t bytes) {
    // At least a record per write of the caller's, and one more per maximal record's plaintext
    // (16 KiB): each record's header, explicit nonce, MAC or tag and padding stay below
    // RecordOverheadBytes. The caller's writes are TDS packets of at least MinWriteBytes but
    // the last, which bounds the count of records.
    constexpr int64_t RecordOverheadBytes = 96;
    constexpr int64_t MinWriteBytes = 512;
    // An upper bound on the records, rounded up by one for the short last write. For 32768 bytes
    // it is 64 + 2 + 1 = 67 records, so 6432 bytes of overhead and 39200 asked for in all; for 100
    // bytes it is one record and 196.
    const int64_t records = bytes / MinWriteBytes + bytes / 16384 + 1;
    std::scoped_lock lock(FLock);
    return FVio != nullptr ? FVio->SendRoom(bytes + records * RecordOverheadBytes) : TSendRoom::srUnknown;
}

std::unique_ptr<TScSSLSessionInfo> TScSSLClient::GetSessionInfo() const {
    const auto connection = Current();
    return connection ? connection->GetSessionInfo() : nullptr;
}

std::exception_ptr TScSSLClient::GetLastException() const {
    {
        std::scoped_lock lock(FLock);
        // The handshake's failure comes before whatever the connection recorded. Unlike
        // RaiseHandshakeFailure this does not look at FClosedByUs, so the reason can still be
        // asked for after Disconnect, until the next Install clears it.
        if (FFailure) {
            return FFailure;
        }
    }
    const auto connection = Current();
    return connection ? connection->GetLastException() : nullptr;
}

}  // namespace halvik
