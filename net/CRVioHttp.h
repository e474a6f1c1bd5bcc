#pragma once

// The HTTP tunnel transport: a TCP conversation carried through a script on a web server,
// one HTTP request per tunnel command (c connect, t connect info, r read, w write, s wait,
// l keep-alive, x close). The script holds the real connection.
//
// Threads: the caller's (and a reader thread of the TDS engine or of TLS or SSH over the
// tunnel), the connector during Connect, and the keep-alive timer while connected. Close and
// destruction are safe from any thread: Close aborts every request in flight (read, write,
// wait, keep-alive) and takes a held read answer out under a lock. A failed keep-alive on the
// timer thread only marks the tunnel closed and keeps its failure for the next read or write.
//
// c, r and w are never repeated automatically (a gateway may have passed the first one on:
// a repeated w would run a statement twice); t, s, l and x may be.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"
#include "net/CRVio.h"
#include "net/CRVioSocket.h"
#include "net/ScTransportOptions.h"

namespace halvik {

class TCRIOHandler;
class TScHttpWebRequest;
class TScHttpWebResponse;

enum class TTunnelCommand : uint8_t { tcClose, tcRead, tcWrite, tcWaitData, tcKeepAlive, tcConnect, tcConnectInfo };

class TCRVioHttp : public TCRVio {
public:
    static constexpr int32_t WriteChunkSize = 2097152;

    // Either option object may be null. Hostname and Port name the server the script reaches.
    TCRVioHttp(TCRIOHandler* ioHandler, const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
               std::string hostname, int32_t port, TIPVersion ipVersion);
    ~TCRVioHttp() override;

    int32_t GetConnectionTimeout() override { return FConnectionTimeout.load(); }
    void SetConnectionTimeout(int32_t value) override { FConnectionTimeout.store(value); }
    int32_t GetSendTimeout() override { return FSendTimeout.load(); }
    void SetSendTimeout(int32_t value) override { FSendTimeout.store(value); }
    int32_t GetReceiveTimeout() override { return FReceiveTimeout.load(); }
    void SetReceiveTimeout(int32_t value) override { FReceiveTimeout.store(value); }
    int32_t GetTimeout() override { return FReceiveTimeout.load(); }
    void SetTimeout(int32_t value) override { FReceiveTimeout.store(value); }
    bool GetConnected() override { return !FTunnelClosed.load(); }

    void Connect() override;
    void Close() override;
    // Ends every request in flight and marks the tunnel closed (see TCRVio::Shutdown); Close
    // still tells the script.
    void Shutdown() override;
    int32_t ReadNoWait(std::span<uint8_t> buffer) override;
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override;
    int32_t Write(std::span<const uint8_t> buffer) override { return WriteNoWait(buffer); }
    bool WaitForData(int32_t timeoutMs) override;

    const std::string& ScriptUrl() const { return FScriptUrl; }
    const std::string& ConnectUrl() const { return FConnectUrl; }
    const std::string& TunnelId() const { return FTunnelId; }
    int32_t TunnelPort() const { return FTunnelPort.load(); }
    int32_t KeepAliveInterval() const { return FKeepAliveInterval.load(); }

    // The answer checks, exposed for the fuzzers: the flag "OK:" (returns), "ER:text" or any
    // other three bytes (HttpException); `read` gives the answer's bytes as a response would.
    using TReader = std::function<int32_t(uint8_t* buffer, int32_t count)>;
    static void CheckFlag(const TReader& read);
    // The connect-info lines after the flag: tunnel port and keep-alive period in ms, the
    // period derived with `receiveTimeout` (seconds). HttpException when malformed.
    static void ParseConnectInfo(const TReader& read, int32_t receiveTimeout, int32_t& tunnelPort,
                                 int32_t& keepAliveMs);

private:
    struct TExchange;
    class TInFlight;

    std::unique_ptr<TScHttpWebRequest> CreateRequest(const std::string& url, TTunnelCommand command);
    // Sends the request; the answer's flag is checked. A failure closes the tunnel (marks it
    // closed on the timer thread) and propagates.
    std::unique_ptr<TExchange> DoRequest(std::unique_ptr<TScHttpWebRequest> request, bool checkPending);
    void CheckPendingError();
    // For a request that failed: once the deadline has passed it failed because of it (each
    // request's time limit ends by the deadline), so the deadline's failure (ETIMEDOUT and its
    // text) is recorded on `direction`, as a TCP wait records it; false otherwise.
    bool RecordDeadlineFailure(TVioDirection direction);
    void FailTunnel();
    void WriteChunk(std::span<const uint8_t> chunk);
    // Sends the gathered writes (FWriteLock held); false after a failure, whose text is kept
    // for the next read.
    bool FlushWritesLocked();
    bool FlushWrites();
    void ResetIdleTimer();
    void KeepAlive();
    void TimerLoop();
    void StopTimer();
    void SendConnectRequest();
    // Sends x within one deadline over its whole exchange; never throws.
    void SendCloseCommand() noexcept;
    bool PauseUnlessClosed(int32_t ms);
    void Register(TScHttpWebRequest* request);
    void Unregister(TScHttpWebRequest* request);

    TCRIOHandler* FIOHandler;
    THttpOptions FHttpOptions;
    TProxyOptions FProxyOptions;
    std::string FHostname;
    int32_t FPort;
    TIPVersion FIPVersion;
    std::string FTunnelId;
    std::string FScriptUrl;
    std::string FConnectUrl;
    std::string FConnectInfoUrl;
    std::atomic<int32_t> FTunnelPort{0};
    std::atomic<bool> FTunnelClosed{true};
    std::atomic<int32_t> FConnectionTimeout{30};
    std::atomic<int32_t> FSendTimeout{0};
    std::atomic<int32_t> FReceiveTimeout{30};
    std::atomic<int32_t> FKeepAliveInterval{0};

    std::mutex FPendingLock;  // guards FPending
    std::unique_ptr<TExchange> FPending;

    // Writes are gathered until a read or wait starts, or a chunk is full: the TDS engine
    // writes packet by packet, and one request per packet would cost a round trip each.
    // While a read or a wait is in flight on another thread (an attention during a response,
    // TLS over the tunnel writing while its receive thread waits) a write goes at once.
    std::mutex FWriteLock;  // guards FWriteBuffer; held while it is sent, to keep the order
    std::vector<uint8_t> FWriteBuffer;
    std::atomic<int32_t> FReaders{0};

    std::mutex FErrorLock;  // guards FPendingError
    std::string FPendingError;

    std::mutex FFlightLock;  // guards FInFlight and FAbortAll
    std::vector<TScHttpWebRequest*> FInFlight;
    bool FAbortAll = false;  // Close ran: requests registered from now on are aborted at once
    std::atomic<bool> FOpen{false};  // the script holds a tunnel for us (x is owed)
    std::condition_variable FClosing;  // pauses between failed tries end at Close

    std::mutex FTimerLock;      // guards FTimerStop
    std::mutex FTimerJoinLock;  // one joining thread at a time
    std::condition_variable FTimerWake;
    bool FTimerStop = false;
    std::atomic<uint32_t> FLastActivity{0};
    TThread FTimer;

    std::mutex FConnectLock;  // guards FConnectRequest's lifetime against Close
    std::unique_ptr<TScHttpWebRequest> FConnectRequest;
    std::atomic<bool> FConnectDone{false};
    std::atomic<bool> FConnectSent{false};
    std::string FConnectStatus;
};

}  // namespace halvik
