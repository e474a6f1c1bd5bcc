#pragma once

// The settings one SSH connection runs with. The client component fills a fresh object at
// every connect; the connection keeps its own copy and its key exchange, authentication
// and channels read it. This holds the fields the key exchange reads; the connection,
// authentication and channel fields join it with those layers.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik {

class Exception;

class IScRandom;
class TKeyExchanger;
class TScSSHClientInfo;
class TScSSHConnectionInfo;
class TScTerminalInfo;
class TSsh2Channel;
class TSsh2Connection;

// A channel the peer asks to open, as it asked: handed to the application's handler and back
// to the connection's ConfirmChannelOpen.
struct TChannelRequest {
    TScChannelType ChannelType = ctSession;
    std::string DestHost;
    int32_t DestPort = 0;
    uint32_t RemoteChannel = 0;  // the peer's sender channel
    uint32_t WindowSize = 0;
    uint32_t MaxPacketSize = 0;
};

// Asks the application whether to trust a server's host key: set accept to trust it.
using TScServerKeyValidate = std::function<void(TKeyExchanger& sender, const TScKey& key, bool& accept)>;

class TSshConnectionParameters {
public:
    TSshConnectionParameters() = default;
    // Copies every field; the key, the random source and the hook are shared, not copied.
    TSshConnectionParameters(const TSshConnectionParameters&) = default;
    TSshConnectionParameters& operator=(const TSshConnectionParameters&) = default;
    ~TSshConnectionParameters() = default;

    // The random source of the connection (not owned); the client sets the process-wide one.
    IScRandom* Random = nullptr;
    // Comma-separated SSH names, in the order of preference, without blanks.
    std::string KexAlgorithms;
    std::string HostKeyAlgorithms;
    std::string CompressionClient;
    std::string CompressionServer;
    // Re-key after this many bytes sent or received (0: no byte limit; a 64-bit-block
    // cipher still re-keys after 1 GiB, and every cipher before 2^31 packets).
    int64_t RekeyLimit = 1073741824;
    // The server key kept from an earlier validation or named in the key storage; null
    // when none is known.
    std::shared_ptr<TScKey> HostKey;
    TScServerKeyValidate OnServerKeyValidate;
    // The client's connection information (not owned): the cipher and MAC lists offered,
    // and where the key exchange records what it negotiated.
    TScSSHClientInfo* ClientInfo = nullptr;
    // The own identification string (empty: the default) and the server's, filled by the
    // version exchange; both without line end.
    std::string ClientVersion;
    std::string ServerVersion;
    // Incoming packets are always verified: a connection refuses False (seNotAvailable)
    // rather than read a server's MAC bytes as the next packet.
    bool UseMac = true;

    // ---- Authentication
    std::string User;
    // Kept exactly as given (blanks at either end belong to it); wiped when replaced or freed.
    TSecretString Password;
    TScSSHAuthentication Authentication = atPassword;
    // The user's key for public-key authentication (private half needed).
    std::shared_ptr<TScKey> ClientKey;
    // Run on the connecting thread during authentication: the server's banner, and the prompts
    // of a keyboard-interactive round (responses hold one empty entry per prompt to fill).
    std::function<void(const std::string& message)> OnBanner;
    std::function<void(const std::string& name, const std::string& instruction,
                       const std::vector<std::string>& prompts, std::vector<TSecretString>& responses)>
        OnAuthenticationPrompt;

    // ---- Channels
    // The window each channel grants the server, and the largest data packet it takes (the
    // receiving framing takes a whole packet of that size).
    uint32_t WindowSize = 1048576;
    uint32_t MaxPacketSize = 131072;

    // ---- The connection
    // Seconds between keep-alive requests once connected (0: none), and how many may go
    // unanswered before the connection is ended.
    int32_t ServerAliveInterval = 0;
    int32_t ServerAliveCountMax = 3;
    // Run on the process-wide event processor's thread, never on the receive thread: the
    // error that ended the connection (once), and the end of a connected connection.
    std::function<void(const Exception& error)> OnConnectionError;
    std::function<void()> OnDisconnected;
    // A connection the server forwards from a port it listens on for us ("forwarded-tcpip"):
    // request holds the server's channel, window and maximum packet and the forwarding's
    // destination (DestHost, DestPort). The handler accepts it with the connection's
    // ConfirmChannelOpen (itself, or through a channel component given the request) and owns
    // the channel. Returning without accepting refuses the open as prohibited, and so does an
    // exception before the accept (a SocketException as a failed connect). Runs on the receive
    // thread.
    std::function<void(TSsh2Connection& connection, const TChannelRequest& request)> OnRemotePortForwarding;

    // The identification line ends with LF alone (else CR LF).
    bool LineEndLF = false;
    // 0 to 100: the chance in percent that an SSH_MSG_IGNORE carrying the same bytes follows
    // a message, once keys are in place (100: after every one; 0: never).
    int32_t MsgIgnoreRate = 0;
    // Run on the event processor's thread once the connection is up.
    std::function<void()> OnConnected;

    // ---- What a peer starts. Each stays refused unless its handler is set; all run on the
    // receive thread.
    // "tcpip-forward": allow is preset to whether the connection's permissions hold remote
    // forwarding; allowed, OnTcpipForward starts it and the answer is SUCCESS.
    std::function<void(const TScSSHConnectionInfo* info, const std::string& host, int32_t port, bool& allow)>
        OnCheckRemoteForwarding;
    std::function<void(const std::string& bindAddress, int32_t port)> OnTcpipForward;
    // "cancel-tcpip-forward": with the check set the cancel is allowed, and OnCancelTcpipForward
    // stops it.
    std::function<void(const TScSSHConnectionInfo* info, const std::string& host, int32_t port)>
        OnCheckCancelForwarding;
    std::function<void(const std::string& bindAddress, int32_t port)> OnCancelTcpipForward;
    // A "session" channel the peer opens, where the connection accepts such opens: the handler
    // takes the request to ConfirmChannelOpen; returning without that, or an exception before
    // it, refuses the open as prohibited.
    std::function<void(const TChannelRequest& request)> OnOpenSessionChannel;
    // The peer's "pty-req", "env", "shell", "exec" and "subsystem" on a session channel go
    // through the permission check only when this is set, and the session start (shell,
    // command or subsystem) reaches OnOpenSession; an exception from it closes the channel.
    bool AcceptSessionRequests = false;
    std::function<void(TSsh2Channel& channel, const TScTerminalInfo& terminal, const std::string& request,
                       const std::string& command)>
        OnOpenSession;

    // The own host keys of a server end, one per algorithm (not owned).
    const std::shared_ptr<TScKey>& GetHostKey(TScAsymmetricAlgorithm algorithm) const {
        return HostKeys.at(static_cast<size_t>(algorithm));
    }
    // seBadKeyAlgorithm when key is not of algorithm; null clears the slot.
    void SetHostKey(TScAsymmetricAlgorithm algorithm, std::shared_ptr<TScKey> key) {
        if (key) {
            key->SetReady(true);
            if (key->GetAlgorithm() != algorithm) {
                static constexpr const char* Names[] = {"DSA", "RSA", "EC"};
                throw EScError::CreateFmt(ErrorMessage(seBadKeyAlgorithm),
                                          {key->GetName(), std::string(Names[static_cast<size_t>(algorithm)])},
                                          seBadKeyAlgorithm);
            }
        }
        HostKeys.at(static_cast<size_t>(algorithm)) = std::move(key);
    }
    std::array<std::shared_ptr<TScKey>, 3> HostKeys;
};

}  // namespace halvik
