#pragma once

// The TCP transport in the shape the SSH client needs: a connection that wraps one TCP
// transport (owned or borrowed) and reports its closing, and a listening thread that hands
// each accepted connection to a handler (SSH local port forwarding serves local clients so).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/CRFunctions.h"
#include "base/Thread.h"
#include "net/CRVioTcp.h"

namespace halvik {

class TScTCPConnection {
public:
    using TNotifyEvent = std::function<void(TScTCPConnection& sender)>;

    // A new TCP transport, owned.
    TScTCPConnection();
    // Takes the transport (EScError seInvalidInputArgs for null) and frees it at the end.
    explicit TScTCPConnection(std::unique_ptr<TCRVioTcp> vio);
    // Borrows the transport (EScError seInvalidInputArgs for null): the close handler it
    // had is kept, called after this connection's own handlers, and put back on the
    // transport when the connection is destroyed, so that the transport never calls into
    // a connection that is gone.
    explicit TScTCPConnection(TCRVioTcp* vio);
    ~TScTCPConnection();

    TScTCPConnection(const TScTCPConnection&) = delete;
    TScTCPConnection& operator=(const TScTCPConnection&) = delete;

    // Called when the transport closes, OnDisconnect first, then OnClose, then the
    // transport's previous handler; each runs even when an earlier one raised, and the
    // first exception continues afterwards. Set them before the transport can close.
    TNotifyEvent OnDisconnect;
    TNotifyEvent OnClose;

    TCRVioTcp& Vio() { return *FVio; }
    bool OwnsVio() const { return FOwnedVio != nullptr; }
    bool IsClosed() { return !FVio->GetConnected(); }

private:
    // Shared with the handler installed on the transport, which may run on another thread
    // or after the connection is gone.
    struct TCloseState {
        std::recursive_mutex Lock;  // a handler may destroy the connection it reports on
        TScTCPConnection* Owner = nullptr;  // null once the connection is destroyed
        TCRVio::TNotifyEvent Previous;
        bool Fired = false;
    };

    void Attach();
    static void NotifyClosed(const std::shared_ptr<TCloseState>& state, TCRVio& sender);

    std::unique_ptr<TCRVioTcp> FOwnedVio;  // set when the transport is owned
    TCRVioTcp* FVio = nullptr;
    std::shared_ptr<TCloseState> FState;
};

class TScTCPServerThread {
public:
    using TNotifyEvent = std::function<void(TScTCPServerThread& sender)>;
    // Receives an accepted connection. The handler takes it by moving it out; whatever is
    // still in the pointer when the handler returns or raises is closed and freed.
    using TAcceptEvent = std::function<void(TScTCPServerThread& sender, std::unique_ptr<TCRVioTcp>& vio)>;
    using TCheckLimitEvent = std::function<void(TScTCPServerThread& sender, bool& stop)>;
    using TErrorEvent = std::function<void(TScTCPServerThread& sender, const std::exception& error)>;

    struct TEvents {
        TNotifyEvent OnBeforeBind;  // listener configured, not yet bound (constructor's thread)
        TNotifyEvent OnStart;       // the thread begins accepting
        TNotifyEvent OnStop;        // the thread stops accepting, also after an error
        TAcceptEvent OnAccept;
        TCheckLimitEvent OnCheckLimit;  // consulted while the connection limit is not met
        TErrorEvent OnError;            // an accept or a hand-over failed; accepting goes on
    };

    // Pause after a failed accept (descriptor table full, for one) before the next try:
    // the connection is still pending, so trying again at once would spin.
    static constexpr int32_t AcceptRetryPauseMs = 100;

    // Binds and listens (a failure leaves as the transport's SocketException), then
    // starts the thread, which waits for Start. maxConnections below 1 means no limit.
    TScTCPServerThread(TEvents events, const std::string& bindAddress, int32_t port, TIPVersion ipVersion,
                       int32_t receiveTimeout, bool keepAlive, int backlog, int32_t maxConnections);
    // Stops the thread (also one never started or blocked waiting for a connection),
    // waits for it and closes the listener.
    ~TScTCPServerThread();

    TScTCPServerThread(const TScTCPServerThread&) = delete;
    TScTCPServerThread& operator=(const TScTCPServerThread&) = delete;

    void Start();
    // Asks the thread to stop and wakes it; does not wait.
    void Terminate();
    bool Stopped() const { return FStopped.load(); }
    bool Terminated() const { return FTerminated.load(); }
    int32_t ConnectionCount() const { return FConnectionCount.load(); }
    // The bound port (the one the system chose for port 0).
    int32_t LocalPort() { return FListener->GetLocalPort(); }

private:
    void Execute();
    bool LimitReached();
    // Waits for a pending connection or a wake-up; true when one is pending.
    bool WaitForPending();
    void PauseAfterFailure();
    void ReportError(const std::exception& error);

    TEvents FEvents;
    std::unique_ptr<TEvent> FStartEvent;
    int32_t FMaxConnections;
    std::atomic<int32_t> FConnectionCount{0};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FStopped{false};
    int FWakeFd = -1;  // eventfd that interrupts the waits; owned
    std::unique_ptr<TCRVioTcp> FListener;
    TJThread FThread;  // last member: starts after everything it uses
};

}  // namespace halvik
