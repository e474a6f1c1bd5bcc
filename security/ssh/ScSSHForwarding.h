#pragma once

// Port forwarding over an SSH connection: the flows that move bytes between a local socket and
// a channel, the list that owns them, and the listener of local and dynamic (SOCKS)
// forwarding, which turns each accepted connection into a direct-tcpip channel and a flow.
//
// A flow is one socket and one channel with a worker thread per direction. One-way ends pass
// through: the socket's end of input becomes the channel's EOF and the other direction goes
// on; the server's EOF shuts the socket's write side once everything before it is written.
// The flow ends when both directions have ended, or at once when either side closes (the
// server's CLOSE, a socket error, the connection's end); then the channel is closed and the
// socket shut down and closed. Workers send without holding any lock of the channel
// components, so they wait at the connection's send gate like application threads.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Thread.h"
#include "net/CRVioSocket.h"

namespace halvik {

class TCRVioTcp;
class TScTCPServerThread;
class TSsh2Channel;
class TSsh2Connection;

// The events of a forwarding, run on the listener's or a worker's thread. The address is
// the local peer's, as "host:port".
struct TForwardingEvents {
    std::function<void(const std::string& peer)> OnSocketConnect;
    std::function<void(const std::string& peer)> OnSocketDisconnect;
    std::function<void(const std::exception& error)> OnError;
};

class TRWFlow {
public:
    // Bytes moved per read in each direction.
    static constexpr size_t BlockSize = 32768;

    // Takes the open channel and the connected socket and starts both directions.
    TRWFlow(std::unique_ptr<TSsh2Channel> channel, std::unique_ptr<TCRVioTcp> socket, TForwardingEvents events);
    // Stops the flow and waits for its workers.
    ~TRWFlow();
    TRWFlow(const TRWFlow&) = delete;
    TRWFlow& operator=(const TRWFlow&) = delete;

    // Ends both directions at once (closes the channel, shuts the socket down); does not wait.
    void Stop();
    // Both directions have ended and the socket is closed.
    bool Finished() const { return FFinished.load(); }

private:
    // Shared with the channel's close handler, which may run on the receive thread while the
    // flow is being freed.
    struct TSocketState {
        std::mutex Lock;  // every shutdown and the close of the socket happen under it
        std::unique_ptr<TCRVioTcp> Socket;
        bool ChannelClosed = false;
        bool ToSocketDone = false;  // all the server sent has been written to the socket
        void Shutdown(int how);
        void ChannelClosedEvent();
    };

    void SocketToChannel();
    void ChannelToSocket();
    void Run(void (TRWFlow::*direction)());
    void DirectionEnded();
    void Report(const std::exception& error);

    std::unique_ptr<TSsh2Channel> FChannel;
    std::shared_ptr<TSocketState> FSocket;
    TForwardingEvents FEvents;
    std::string FPeer;
    std::atomic<bool> FStopping{false};
    std::atomic<int> FRunning{2};
    std::atomic<bool> FFinished{false};
    std::vector<uint8_t> FToChannelBuffer;
    std::vector<uint8_t> FToSocketBuffer;
    TThread FToChannel;
    TThread FToSocket;
};

// A subsystem served over a channel this end answers: Start once, ProcessData each time the
// channel has data (it reads from the channel what it takes; what it leaves is offered again),
// Finish once at the end. A derived class implements the subsystem's protocol.
class TScSSHSubSystemProcessor {
public:
    explicit TScSSHSubSystemProcessor(TSsh2Channel& channel) : FChannel(channel) {}
    virtual ~TScSSHSubSystemProcessor() = default;
    TScSSHSubSystemProcessor(const TScSSHSubSystemProcessor&) = delete;
    TScSSHSubSystemProcessor& operator=(const TScSSHSubSystemProcessor&) = delete;

    virtual void ProcessData() = 0;
    virtual void Start() = 0;
    virtual void Finish() = 0;

protected:
    TSsh2Channel& Channel() { return FChannel; }

private:
    TSsh2Channel& FChannel;
};

// One channel read by a worker thread of its own until it ends: its bytes dropped (a channel
// nobody reads must still be drained, or the peer stalls at the window), or handed to a
// subsystem processor. It owns the channel and the processor; the end of input or a close
// finishes the processor and closes the channel.
class TSubSystemHandler {
public:
    // processor: null to drain; it must refer to channel.
    TSubSystemHandler(std::unique_ptr<TSsh2Channel> channel, std::unique_ptr<TScSSHSubSystemProcessor> processor,
                      std::function<void(const std::exception& error)> onError);
    // Stops the reader and waits for it.
    ~TSubSystemHandler();
    TSubSystemHandler(const TSubSystemHandler&) = delete;
    TSubSystemHandler& operator=(const TSubSystemHandler&) = delete;

    // Closes the channel, which ends the reader; does not wait.
    void Stop();
    bool Finished() const { return FFinished.load(); }

private:
    void Run();

    std::unique_ptr<TSsh2Channel> FChannel;
    std::unique_ptr<TScSSHSubSystemProcessor> FProcessor;
    std::function<void(const std::exception& error)> FOnError;
    std::atomic<bool> FFinished{false};
    TThread FReader;
};

// The flows of one forwarding (or of the client's remote forwardings), under one lock: the
// listener's or receive thread adds, the disconnecting thread stops them all.
class TListRWFlows {
public:
    TListRWFlows() = default;
    ~TListRWFlows();
    TListRWFlows(const TListRWFlows&) = delete;
    TListRWFlows& operator=(const TListRWFlows&) = delete;

    // Starts a flow over channel and socket, which it takes (also when it fails to start:
    // then both are freed); finished flows are freed first.
    void AddFlow(std::unique_ptr<TSsh2Channel>& channel, std::unique_ptr<TCRVioTcp>& socket,
                 const TForwardingEvents& events);
    // A reader that drains channel, and one that serves a subsystem over it; each takes what
    // it is given. Errors inside go to onError (on the reader's thread).
    void AddReader(std::unique_ptr<TSsh2Channel>& channel,
                   std::function<void(const std::exception& error)> onError = {});
    void AddSubSystemReader(std::unique_ptr<TSsh2Channel>& channel,
                            std::unique_ptr<TScSSHSubSystemProcessor>& processor,
                            std::function<void(const std::exception& error)> onError = {});
    // Frees the finished flows and readers; returns how many flows remain.
    size_t RemoveFinished();
    // Stops every flow, then every reader, and waits for them.
    void StopAll();

private:
    std::mutex FLock;
    std::vector<std::unique_ptr<TRWFlow>> FFlows;
    std::vector<std::unique_ptr<TSubSystemHandler>> FReaders;
};

// Local or dynamic forwarding: a listener whose connections are carried through direct-tcpip
// channels of connection, each as a flow.
class TLocalForwarding {
public:
    // Flows one listener carries at once; more connections are closed as they come.
    static constexpr size_t MaxFlows = 32;

    struct TSettings {
        std::string BindAddress;  // empty: every interface
        int32_t Port = 0;         // 0: one the system chooses
        TIPVersion IPVersion = TIPVersion::ivIPv4;
        int32_t TimeoutMs = 30000;  // the channel open and the SOCKS request
        bool Dynamic = false;       // the destination comes from a SOCKS 4 or 5 request
        std::string DestHost;
        int32_t DestPort = 0;
    };

    // Binds and listens (a failure, such as a port in use, raises the bind error) and starts
    // accepting. The connection must outlive the forwarding.
    TLocalForwarding(TSsh2Connection& connection, TSettings settings, TForwardingEvents events);
    // Stops the listener, then every flow.
    ~TLocalForwarding();
    TLocalForwarding(const TLocalForwarding&) = delete;
    TLocalForwarding& operator=(const TLocalForwarding&) = delete;

    bool IsRunning() const;
    int32_t ListenPort() const { return FListenPort; }

private:
    void Accept(std::unique_ptr<TCRVioTcp>& socket);

    TSsh2Connection& FConnection;
    const TSettings FSettings;
    const TForwardingEvents FEvents;
    TListRWFlows FFlows;
    int32_t FListenPort = -1;
    std::unique_ptr<TScTCPServerThread> FListener;  // last: stops before the flows go
};

}  // namespace halvik
