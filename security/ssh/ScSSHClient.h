#pragma once

// The SSH-2 client component: algorithm preferences, the server address and credentials, the
// key storage with the names of the user's key and of the expected server key, and the less
// common connection settings. Connect opens the TCP transport (directly or through a proxy),
// fills the connection parameters and runs a TSsh2Connection over it (identification, key
// exchange, the server key check, authentication).
//
// Settings are frozen while connected (seClientOpened), except the two socket buffer sizes,
// which apply to the open socket at once. Connect, Disconnect and IsConnected are serialised
// by one lock; events run on the calling thread, the end of the connection on the event
// processor's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/LoadingState.h"
#include "crypto/SecureMemory.h"
#include "net/CRVioSocket.h"
#include "net/ScTransportOptions.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik {

class TCRIOHandler;
class TCRVioTcp;
class TListRWFlows;
class TScKey;
class TScSSHClient;
class TScSSHCustomChannel;
class TScStorage;
class TSsh2Channel;
class TSsh2Connection;
class TSshConnectionParameters;
struct TChannelRequest;

class TScSSHClientOptions {
public:
    explicit TScSSHClientOptions(TScSSHClient& owner) : FOwner(owner) {}

    // Copies every option through the setters.
    void AssignTo(TScSSHClientOptions& dest) const;

    // Re-key after this much data either way: a size text ("1G", "512M", "100K", a bare
    // number in kilobytes). Empty keeps the default of 1 GiB; "0" turns the byte limit off.
    // Trimmed and upper-cased when set; a text that is no size fails with EConvertError.
    const std::string& GetRekeyLimit() const { return FRekeyLimit; }
    void SetRekeyLimit(std::string_view value);
    // The limit in bytes the connection runs with (0: none).
    int64_t RekeyLimitBytes() const;

    int32_t GetServerAliveCountMax() const { return FServerAliveCountMax; }
    void SetServerAliveCountMax(int32_t value);
    int32_t GetServerAliveInterval() const { return FServerAliveInterval; }
    void SetServerAliveInterval(int32_t value);
    // The local address the socket binds to before connecting (empty: any); trimmed.
    const std::string& GetBindAddress() const { return FBindAddress; }
    void SetBindAddress(std::string_view value);
    bool GetTCPKeepAlive() const { return FTCPKeepAlive; }
    void SetTCPKeepAlive(bool value);
    TIPVersion GetIPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion value);
    const std::string& GetClientVersion() const { return FClientVersion; }
    void SetClientVersion(std::string_view value);
    // Stored as the absolute value modulo 101 (a percentage).
    int32_t GetMsgIgnoreRate() const { return FMsgIgnoreRate; }
    void SetMsgIgnoreRate(int32_t value);
    // SO_RCVBUF and SO_SNDBUF (0 or less: the system's); applied at once while connected.
    int32_t GetSocketReceiveBufferSize() const { return FSocketReceiveBufferSize; }
    void SetSocketReceiveBufferSize(int32_t value);
    int32_t GetSocketSendBufferSize() const { return FSocketSendBufferSize; }
    void SetSocketSendBufferSize(int32_t value);

private:
    TScSSHClient& FOwner;
    std::string FRekeyLimit;
    int32_t FServerAliveCountMax = 3;
    int32_t FServerAliveInterval = 0;
    std::string FBindAddress;
    bool FTCPKeepAlive = true;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    std::string FClientVersion{TSshUtils::GetClientVersion(false)};
    int32_t FMsgIgnoreRate = 0;
    int32_t FSocketReceiveBufferSize = 32768;
    int32_t FSocketSendBufferSize = 32768;
};

class TScSSHClient {
public:
    using TNotifyEvent = std::function<void()>;
    using TBannerEvent = std::function<void(const std::string& banner)>;
    // Decides on a server key no expected key matched: set accept to trust it.
    using TServerKeyValidateEvent = std::function<void(const TScKey& newServerKey, bool& accept)>;
    // Fills responses (one entry per prompt) for a keyboard-interactive round.
    using TAuthenticationPromptEvent =
        std::function<void(const std::string& name, const std::string& instruction,
                           const std::vector<std::string>& prompts, std::vector<TSecretString>& responses)>;

    TScSSHClient();
    ~TScSSHClient();
    TScSSHClient(const TScSSHClient&) = delete;
    TScSSHClient& operator=(const TScSSHClient&) = delete;

    // Copies the algorithm lists, Authentication, the options, the proxy options, HostName,
    // Port, User, Password, Timeout, KeyStorage and the two key names into dest.
    void AssignTo(TScSSHClient& dest) const;

    bool IsConnected();
    // True connects (a no-op when connected), False disconnects. While loading a True is
    // only recorded.
    void SetConnected(bool value);
    void Connect() { SetConnected(true); }
    void Disconnect() { SetConnected(false); }

    // Loading: the settings are applied as a whole between BeginLoading and Loaded (see
    // base/LoadingState.h); Loaded connects when a connect was recorded meanwhile, and a failure
    // passes on (the record is cleared in every case).
    void BeginLoading() { FLoading.Begin(); }
    void Loaded();
    bool IsLoading() const { return FLoading.IsLoading(); }
    bool LoadedConnected() const { return FLoading.ConnectPending(); }

    // The algorithm lists offered, in the order of preference. Change them only while closed.
    TScSSHCiphers& CiphersClient() { return FCiphersClient; }
    TScSSHCiphers& CiphersServer() { return FCiphersServer; }
    TScSSHHMacAlgorithms& HMACAlgorithms() { return FHMACAlgorithms; }
    TScSSHKeyExchangeAlgorithms& KeyExchangeAlgorithms() { return FKeyExchangeAlgorithms; }
    TScSSHHostKeyAlgorithms& HostKeyAlgorithms() { return FHostKeyAlgorithms; }

    TScSSHAuthentication GetAuthentication() const { return FAuthentication; }
    void SetAuthentication(TScSSHAuthentication value);
    // Empty connects to "localhost"; trimmed.
    const std::string& GetHostName() const { return FHostName; }
    void SetHostName(std::string_view value);
    // 0 connects to 22.
    int32_t GetPort() const { return FPort; }
    void SetPort(int32_t value);
    // The user name is trimmed; the password is kept exactly as given.
    const std::string& GetUser() const { return FUser; }
    void SetUser(std::string_view value);
    const TSecretString& GetPassword() const { return FPassword; }
    void SetPassword(const TSecretString& value);
    // Seconds.
    int32_t GetTimeout() const { return FTimeout; }
    void SetTimeout(int32_t value);
    // A deadline for the whole transport, whatever Timeout says: the TCP connect, the key
    // exchange and authentication, and every later read or write of the socket end by it
    // with `text` (TCRVio::SetDeadline). Applies to the open socket at once and to the
    // socket of every later connect, until ClearDeadline; any thread may set or clear it.
    void SetDeadline(std::chrono::steady_clock::time_point at, std::string text);
    void ClearDeadline();
    // Of the transport to the SSH server, from any thread: ends it at once (every send and
    // receive blocked on it returns, and the connection ends as after a lost link).
    void ShutdownTransport();

    TScSSHClientOptions& Options() { return FOptions; }
    TProxyOptions& ProxyOptions() { return FProxyOptions; }
    // Enabled: the connection to the SSH server runs through the HTTP tunnel script at its
    // Url (plain http; through ProxyOptions when those name a proxy) instead of TCP.
    THttpOptions& HttpOptions() { return FHttpOptions; }

    // Where the user's key and the expected server key are found by name (shared with
    // whoever else holds it). Setting it disconnects first.
    const std::shared_ptr<TScStorage>& GetKeyStorage() const { return FKeyStorage; }
    void SetKeyStorage(std::shared_ptr<TScStorage> value);
    // The user's key (empty: the key named like User).
    const std::string& GetPrivateKeyName() const { return FPrivateKeyName; }
    void SetPrivateKeyName(std::string_view value);
    // The server's key. Set: the server's key must equal the storage's key of this name,
    // else the connect fails with seHostKeyNotVerifed whatever OnServerKeyValidate would
    // say. Empty: the key named like the host is expected when the storage has one, and
    // OnServerKeyValidate decides on any other.
    const std::string& GetHostKeyName() const { return FHostKeyName; }
    void SetHostKeyName(std::string_view value);

    // The connection information (the lists offered, what was negotiated).
    const TScSSHClientInfo& ClientInfo() const { return FClientInfo; }
    // The open connection (null when closed).
    TSsh2Connection* Connection() { return FConnection.get(); }

    TNotifyEvent BeforeConnect;
    TNotifyEvent AfterConnect;
    TNotifyEvent BeforeDisconnect;
    // Runs once a connected connection ends (by Disconnect or the peer), on the event
    // processor's thread.
    TNotifyEvent AfterDisconnect;
    TBannerEvent OnBanner;
    TServerKeyValidateEvent OnServerKeyValidate;
    TAuthenticationPromptEvent OnAuthenticationPrompt;

private:
    friend class TScSSHClientOptions;
    friend class TScSSHCustomChannel;

    void RegisterChannel(TScSSHCustomChannel& channel);
    void UnregisterChannel(TScSSHCustomChannel& channel);

    // seClientOpened while connected.
    void CheckInactive();
    void InternalConnect();
    // The transport to the SSH server: TCP (through the proxy when one is named) or the HTTP
    // tunnel.
    void ConnectTcp(int32_t port);
    void ConnectHttpTunnel(int32_t port);
    // Takes vio as the transport in slot, with the deadline when one is set.
    template <typename TVio, typename TNew>
    void Adopt(std::unique_ptr<TVio>& slot, std::unique_ptr<TNew> vio) {
        std::scoped_lock lock(FDeadlineLock);
        if (FDeadlineAt.time_since_epoch().count() != 0) {
            vio->SetDeadline(FDeadlineAt, FDeadlineText);
        }
        slot = std::move(vio);
    }
    void InternalDisconnect();
    void FillParameters(TSshConnectionParameters& parameters);
    std::shared_ptr<TScKey> StoredKey(const std::string& name) const;
    void ApplySocketBufferSizes();
    // The server forwards a connection from a port of our remote forwarding: connect to the
    // request's destination, accept the channel and carry both as a flow (receive thread).
    void DoRemotePortForwarding(TSsh2Connection& connection, const TChannelRequest& request);

    std::recursive_mutex FLock;
    TLoadingState FLoading;
    TScSSHCiphers FCiphersClient;
    TScSSHCiphers FCiphersServer;
    TScSSHHMacAlgorithms FHMACAlgorithms;
    TScSSHKeyExchangeAlgorithms FKeyExchangeAlgorithms;
    TScSSHHostKeyAlgorithms FHostKeyAlgorithms;
    TScSSHAuthentication FAuthentication = atPassword;
    std::string FHostName;
    int32_t FPort = 22;
    std::string FUser;
    TSecretString FPassword;
    int32_t FTimeout = 30;
    TScSSHClientOptions FOptions{*this};
    TProxyOptions FProxyOptions;
    THttpOptions FHttpOptions;
    std::shared_ptr<TScStorage> FKeyStorage;
    std::string FPrivateKeyName;
    std::string FHostKeyName;
    TScSSHClientInfo FClientInfo;
    // The server key accepted through OnServerKeyValidate during the current connect.
    bool FKeyAccepted = false;
    std::shared_ptr<TScKey> FAcceptedKey;
    std::mutex FDeadlineLock;  // guards the two below and their application to FVio
    std::chrono::steady_clock::time_point FDeadlineAt{};  // epoch: none
    std::string FDeadlineText;
    // The connection goes before its transport: TCP, or the HTTP tunnel (FHttpVio), which
    // reaches an https script through the TLS handler (it outlives the tunnel's requests).
    std::unique_ptr<TCRIOHandler> FHttpsHandler;
    std::unique_ptr<TCRVioTcp> FVio;
    std::unique_ptr<TCRVio> FHttpVio;
    std::unique_ptr<TSsh2Connection> FConnection;
    // The channel components attached (not owned); each lets go of its SSH-2 channel before
    // the connection is freed.
    std::vector<TScSSHCustomChannel*> FChannels;
    // The flows of connections the server forwarded back (remote forwarding).
    std::unique_ptr<TListRWFlows> FFlows;
};

}  // namespace halvik
