#pragma once

// The channel components over an SSH client: TScSSHChannel, a direct data stream to a host
// and port reached through the SSH server; TScSSHShell, an interactive session or one
// command; TScSSHSubSystem, a session bound to a named subsystem. Each opens one TSsh2Channel
// on its client's connection and reads and writes through it with blocking calls bounded by
// Timeout. With Direct False a TScSSHChannel forwards ports instead (ScSSHForwarding): local
// (a listener here, each connection carried to DestHost:DestPort), dynamic (the destination
// read from a SOCKS request) or remote (the server listens and its connections come back to
// DestHost:DestPort).
//
// A channel registers with its client; when the client's connection ends the channel lets go
// of its SSH-2 channel, so a channel never outlives the connection it ran on.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/CRVioSocket.h"

namespace halvik {

class TLocalForwarding;
class TScSSHClient;
class TSsh2Channel;
class TSsh2Connection;

class TScSSHCustomChannel {
public:
    TScSSHCustomChannel() = default;
    virtual ~TScSSHCustomChannel();
    TScSSHCustomChannel(const TScSSHCustomChannel&) = delete;
    TScSSHCustomChannel& operator=(const TScSSHCustomChannel&) = delete;

    // The client whose connection carries the channel (not owned). Setting it disconnects
    // the channel and moves its registration to the new client.
    TScSSHClient* GetClient() const { return FClient; }
    void SetClient(TScSSHClient* value);
    // Seconds; 2147484 or more waits without a practical limit. Applies to an open channel
    // at once.
    int32_t GetTimeout() const { return FTimeout; }
    void SetTimeout(int32_t value);
    // "name=value" lines sent as "env" requests once the channel opens (name and value
    // trimmed; the value is everything after the first "="; a line with no name is skipped).
    const std::vector<std::string>& GetEnvironment() const { return FEnvironment; }
    void SetEnvironment(std::vector<std::string> value);

    bool IsConnected();
    void SetConnected(bool value);
    void Connect() { SetConnected(true); }
    void Disconnect() { SetConnected(false); }

    // Waits until buffer.size() bytes are buffered or the time-out passes, then reads what is
    // buffered, up to the buffer's size (0 when nothing came).
    size_t ReadBuffer(std::span<uint8_t> buffer);
    // Waits for the first byte only, then reads what is buffered, up to the buffer's size.
    size_t ReadNoWait(std::span<uint8_t> buffer);
    // Sends all of data; 0 when the channel is not open. A failed send raises.
    size_t WriteBuffer(std::span<const uint8_t> data);
    bool WaitForData(size_t count, int32_t timeoutMs);
    // Bytes buffered and not read yet.
    size_t InCount();
    // The exit status the server reported (0 when none).
    uint32_t ExitStatus();

    std::function<void()> OnConnect;

protected:
    virtual void CheckDirectMode() {}
    // A forwarding mode is running (its listener, or the server's remote forwarding).
    virtual bool ForwardingConnected() { return false; }
    virtual void DoConnect();
    virtual void DoDisconnect();
    // Opens a direct-tcpip channel to host:port, or a session when host is empty, and sends
    // the environment.
    void OpenChannel(const std::string& host, int32_t port);
    // seClientOpened while connected.
    void CheckInactive();
    int32_t TimeoutMs() const;
    TSsh2Channel* Channel() { return FChannel.get(); }

    // Held across every use of the SSH-2 channel (reads wait under it).
    std::recursive_mutex FLock;

private:
    friend class TScSSHClient;
    // The client's connection ended or the client is going away: the SSH-2 channel is freed
    // (forget: the client too).
    void ReleaseChannel(bool forgetClient);

    TScSSHClient* FClient = nullptr;
    int32_t FTimeout = 30;
    std::vector<std::string> FEnvironment;
    std::unique_ptr<TSsh2Channel> FChannel;
};

class TScSSHChannel final : public TScSSHCustomChannel {
public:
    TScSSHChannel();
    ~TScSSHChannel() override;

    const std::string& GetDestHost() const { return FDestHost; }
    void SetDestHost(std::string_view value);
    int32_t GetDestPort() const { return FDestPort; }
    void SetDestPort(int32_t value);
    bool GetDirect() const { return FDirect; }
    void SetDirect(bool value);
    bool GetRemote() const { return FRemote; }
    void SetRemote(bool value);
    bool GetDynamic() const { return FDynamic; }
    void SetDynamic(bool value);

    // Forwarding: the port listened on (here for local and dynamic forwarding, on the server
    // for remote; 0 lets the system choose), whether a local listener takes connections from
    // every interface (else "localhost" only), and the address family.
    int32_t GetSourcePort() const { return FSourcePort; }
    void SetSourcePort(int32_t value);
    bool GetGatewayPorts() const { return FGatewayPorts; }
    void SetGatewayPorts(bool value);
    TIPVersion GetIPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion value);
    // The port the forwarding listens on (the chosen one for port 0); -1 when not forwarding.
    int32_t GetListenPort();

    // Forwarding events, on the listener's or a worker's thread: a local connection came or
    // ended ("host:port" of its peer); a forwarded connection failed.
    std::function<void(const std::string& peer)> OnSocketConnect;
    std::function<void(const std::string& peer)> OnSocketDisconnect;
    std::function<void(const std::exception& error)> OnError;

protected:
    void CheckDirectMode() override;
    bool ForwardingConnected() override;
    void DoConnect() override;
    void DoDisconnect() override;

private:
    void ConnectForwarding();
    void DisconnectForwarding();

    std::string FDestHost;
    int32_t FDestPort = 0;
    bool FDirect = false;
    bool FRemote = false;
    bool FDynamic = false;
    int32_t FSourcePort = 0;
    bool FGatewayPorts = false;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    std::unique_ptr<TLocalForwarding> FLocalForwarding;
    int32_t FRemoteListenPort = -1;  // set while the server keeps our remote forwarding
};

class TScSSHShell final : public TScSSHCustomChannel {
public:
    ~TScSSHShell() override;
    // Opens a new session, runs command and returns what it wrote to its standard output.
    std::string ExecuteCommand(std::string_view command);

protected:
    void DoConnect() override;

private:
    bool FExecMode = false;
};

class TScSSHSubSystem final : public TScSSHCustomChannel {
public:
    ~TScSSHSubSystem() override;
    const std::string& GetSubsystem() const { return FSubsystem; }
    void SetSubsystem(std::string_view value);

protected:
    void DoConnect() override;

private:
    std::string FSubsystem;
};

}  // namespace halvik
