#pragma once

// The settings one SSH connection runs with. The client component fills a fresh object at
// every connect; the connection keeps its own copy and its key exchange, authentication
// and channels read it. This holds the fields the key exchange reads; the connection,
// authentication and channel fields join it with those layers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SecureMemory.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik {

class Exception;

class IScRandom;
class TKeyExchanger;
class TScKey;
class TScSSHClientInfo;
class TSsh2Channel;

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
    // The window each channel grants the server, and the largest data packet it takes.
    uint32_t WindowSize = 1048576;
    uint32_t MaxPacketSize = 32768;

    // ---- The connection
    // Seconds between keep-alive requests once connected (0: none), and how many may go
    // unanswered before the connection is ended.
    int32_t ServerAliveInterval = 0;
    int32_t ServerAliveCountMax = 3;
    // Run on the process-wide event processor's thread, never on the receive thread: the
    // error that ended the connection (once), and the end of a connected connection.
    std::function<void(const Exception& error)> OnConnectionError;
    std::function<void()> OnDisconnected;
    // A connection the server forwards from a port it listens on for us: channel is opened
    // and not yet confirmed; the handler reaches destHost:destPort, confirms the channel and
    // takes it. A SocketException refuses the open as a failed connect, anything else as
    // prohibited. Runs on the receive thread.
    std::function<void(std::unique_ptr<TSsh2Channel>& channel, const std::string& destHost, int32_t destPort)>
        OnRemotePortForwarding;
};

}  // namespace halvik
