#pragma once

// The TCP transport: resolves the target, opens and connects (or binds) a stream socket,
// on a short-lived connector thread when a connect time-out is set and the name needs a
// lookup, applies the socket options, reads and writes with recv and send, and offers bind,
// listen and accept for the few places that act as a server.
//
// Lock order: a connector's FLock, then the transport's FSockLock, then FConnectEventLock.
// The waiting thread never holds FSockLock while it takes a connector's FLock.
// FConnectorLock is held only around its own fields, never while another lock is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/Thread.h"
#include "net/CRVioSocket.h"
#include "net/ScTransportOptions.h"

namespace halvik {

enum class TCRConnectMode : uint8_t { cmBind = 0, cmConnect = 1 };

class TCRVioTcp;

// One timed connect, run on its own thread (or, for a numeric address, on the calling thread
// through RunHere). Shared by the transport and that thread: the
// transport waits for the hand-over at most the connect time-out and then abandons it. An
// abandoned connector is woken, closes the socket it opened and ends; one still inside the
// name lookup (which nothing can interrupt) ends when the lookup returns, and nobody waits
// for it meanwhile: its thread is handed to a process-wide list that joins finished threads
// and, at unload, every thread still running.
class TConnector {
public:
    TConnector(std::string host, int32_t port, TCRVioTcp& vio);
    ~TConnector();

    TConnector(const TConnector&) = delete;
    TConnector& operator=(const TConnector&) = delete;

    // Starts the thread of `connector`, which keeps the connector alive until it ends.
    static TThread Start(const std::shared_ptr<TConnector>& connector);
    // Under FLock: true when the connector had not handed over yet and is now abandoned.
    bool Abandon();
    // The thread has left Execute.
    bool Finished() const { return FFinished.load(); }
    // Joins `thread` unless the connector is inside its name lookup; that one goes to the
    // process-wide list of abandoned connects. Never waits for a name lookup.
    static void Release(std::shared_ptr<TConnector> connector, TThread thread);

    // Runs the connect on the calling thread, its connect limited to `timeoutMs` (-1: none),
    // and hands over as the thread would. True when it gave up at the limit.
    bool RunHere(int32_t timeoutMs);

private:
    void Execute(int32_t timeoutMs);
    void Wake();

    std::mutex FLock;  // decides hand-over against abandonment
    TCRVioTcp* FVio;   // null once handed over or abandoned
    std::atomic<bool> FAborted{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FResolving{false};  // inside the name lookup, which nothing interrupts
    bool FTimedOut = false;               // RunHere's connect reached its limit
    int FWakeFd = -1;  // eventfd that interrupts the connect; owned
    std::string FHostname;
    int32_t FPort;
    TIPVersion FIPVersion;
    int FSd;
};

// TCP transport. One thread connects, reads and writes; Close and destruction may come from
// any thread, any number of times.
class TCRVioTcp : public TCRVioSocket {
public:
    TCRVioTcp();
    TCRVioTcp(const TProxyOptions* proxyOptions, std::string httpUserAgent, std::string hostname,
              int32_t port, TIPVersion ipVersion);
    ~TCRVioTcp() override;

    // Raises SocketException with the text TryConnect left ("Unknown host ...", "Cannot
    // connect to server on host ...", "... Connection timed out", "Socket was aborted").
    void Connect() override;
    void Close() override;
    bool DataAvailable() override;
    int32_t ReadNoWait(std::span<uint8_t> buffer) override;
    int32_t TryReceive(std::span<uint8_t> buffer) override;
    int32_t TryReceiveScattered(std::span<const iovec> slices) override;
    bool CanReceiveNoWait() const override { return true; }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override;
    // A send that does not block, then a wait for room of at most waitMs (and the deadline),
    // repeated until some bytes went.
    int32_t WriteBounded(std::span<const uint8_t> buffer, int32_t waitMs) override;
    int32_t Write(std::span<const uint8_t> buffer) override;

    // Server side: bind to BindAddress and Port, listen, accept.
    void Bind();
    // Client side: binds the socket the next Connect uses to address, on a port the system
    // picks, so that the connection leaves from that address.
    void BindLocal(const std::string& address);
    void Listen(int backlog);
    // Accepts one connection; returns its handle and the peer address.
    std::pair<int, TAddressInfo> Accept();
    // A transport over an accepted handle (ownership of the handle passes to it); no-delay
    // on, keep-alive as on this listening transport. Its users read it with ReadNoWait.
    std::unique_ptr<TCRVioTcp> CreateFromAccepted(int handle, const TAddressInfo& remoteAddress);

    void ShutdownSocket(int how);
    int SetSocketOption(int level, int option, int32_t value);
    int32_t GetSocketOption(int level, int option);
    // SIOCOUTQ: bytes written and not yet acknowledged by the peer, -1 without a socket.
    int64_t UnacknowledgedBytes() override;
    // A small write (up to SmallWriteBytes): free when the socket is writable (poll). A larger
    // one: free while it fits in half the send buffer beside what is queued (the kernel counts
    // its own bookkeeping of the queued bytes against the buffer too). Full otherwise; free
    // without a socket.
    TSendRoom SendRoom(int64_t bytes) override;
    static constexpr int64_t SmallWriteBytes = 2048;
    // The bytes the sends took, and SIOCOUTQ.
    TSendProgress SendProgress() override;

    const TAddressInfo& GetLocalSockAddr();
    const TAddressInfo& GetRemoteSockAddr();
    static std::string GetAddressText(const TAddressInfo& address);
    static int32_t GetAddressPort(const TAddressInfo& address);
    std::string GetLocalAddress() { return GetAddressText(GetLocalSockAddr()); }
    int32_t GetLocalPort() { return GetAddressPort(GetLocalSockAddr()); }
    std::string GetRemoteAddress() { return GetAddressText(GetRemoteSockAddr()); }
    int32_t GetRemotePort() { return GetAddressPort(GetRemoteSockAddr()); }

    TProxyOptions& ProxyOptions() { return FProxyOptions; }

    // Server side of SOCKS 4 and 5 on an accepted transport: reads exactly the client's
    // request (a SOCKS 5 greeting is answered with method 0), within the receive time-out,
    // and returns the destination; bytes the client sent after it stay unread. A refused
    // request gets its refusal reply, then SocketException; the connection stays open.
    void ReadSocksRequest(std::string& host, int32_t& port);
    // The success reply in the version ReadSocksRequest saw; the address is echoed as given
    // (a name as a name), never resolved.
    void SendSocksReply(const std::string& host, int32_t port);
    TCRSocksVersion SocksServerVersion() const { return FSocksServerVersion; }

    // Resolve, create and connect (or bind) one socket. `aborted` is read between the steps;
    // `wakeFd`, when given, interrupts the connect when it becomes readable. On success `sock`
    // holds the socket and `remoteAddress` the peer (or bound) address. `resolving`, when
    // given, is set while the name lookup runs. `connectTimeoutMs` (-1: none) limits the
    // interruptible connect; past it the error code is ETIMEDOUT.
    static bool ConnectSocket(const std::string& host, int32_t port, TIPVersion ipVersion, bool isConnect,
                              const std::atomic<bool>& aborted, int& sock,
                              std::optional<TAddressInfo>& remoteAddress, std::string& errorText,
                              int32_t& errorCode, int wakeFd = -1, std::atomic<bool>* resolving = nullptr,
                              int32_t connectTimeoutMs = -1);

protected:
    bool TryConnect() override;
    void CloseHandle() override;
    bool BoundsSendWaits() const override { return true; }
    // Waits up to `timeoutMs` for the connector's hand-over; true when it came.
    virtual bool WaitConnected(int32_t timeoutMs);

private:
    friend class TConnector;
    friend class TVioProxyStream;
    void StopConnector();
    void ApplySocketOptions();
    // The handshake of the proxy options, bounded by what is left of the connect time-out
    // counted from `start` (the start of Connect).
    void RunProxyHandshake(std::chrono::steady_clock::time_point start);
    // One receive that waits at most until `deadline` (none: the receive time-out alone):
    // bytes read, 0 when the peer closed or failed (LastError set), -1 at the deadline.
    int32_t ReceiveUntil(std::span<uint8_t> buffer, std::optional<std::chrono::steady_clock::time_point> deadline);
    // ReadNoWait and WriteNoWait: one receive or send (transfer) on the socket, retried only
    // when interrupted; a failure leaves failureText with the error code as the last error.
    template <class TTransfer>
    int32_t TransferNoWait(TTransfer transfer, TVioDirection direction, const char* failureText);

    std::string FHttpUserAgent;
    TProxyOptions FProxyOptions;
    std::mutex FConnectorLock;               // guards FConnector and FConnectorThread
    std::shared_ptr<TConnector> FConnector;  // current timed connect
    TThread FConnectorThread;                // its thread
    std::mutex FConnectEventLock;            // guards FConnectSignalled
    std::condition_variable FConnectEvent;
    bool FConnectSignalled = false;
    std::optional<TAddressInfo> FLocalSockAddr;
    std::optional<TAddressInfo> FRemoteSockAddr;
    TCRConnectMode FConnectMode = TCRConnectMode::cmConnect;
    TCRSocksVersion FSocksServerVersion = TCRSocksVersion::svNoSocks;
    std::atomic<int64_t> FWrittenBytes{0};  // what WriteNoWait and WriteBounded sent, ever
};

}  // namespace halvik
