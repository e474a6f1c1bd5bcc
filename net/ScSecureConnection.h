#pragma once

// The HTTP client's connections and their pools. A TScSecureConnection is a buffered,
// reference-counted web handler over a plain TCP transport, or, for https, over a handler
// transport (TCRVioHandler) whose I/O handler the caller supplies in the parameters: this
// layer knows TLS only through that contract, and the TLS code above it implements it (the
// driver's SSL handler). A secure connection without a handler is refused. Requests of
// a connection group with keep-alive take their connections from a TScConnectionPool, one per
// parameter set that decides where and how the connection goes and whom it trusts.
//
// A connection goes back to its pool only when its answer was read to its framed end and
// neither side said close (the response decides, TScHttpWebResponse); any other is closed.
// Each hand-out is a lease: once a connection is back in its pool, an earlier holder's
// Disconnect with its old lease only lets go of it and never closes the connection under the
// pool or under the request that took it next.
//
// Lock order: the manager's lock, then a pool's lock, then a connection's lock. The validation
// thread holds the manager's lock through a pass (no call in it blocks).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/CRVioHandler.h"
#include "net/CRVioTcp.h"
#include "net/CRWebHandler.h"
#include "net/ScTransportOptions.h"

namespace halvik {

class TScConnectionPool;
class TPoolRegistry;

struct TScSecureConnectionParameters {
    int32_t MinPoolSize = 0;
    int32_t MaxPoolSize = 100;
    std::string ConnectionGroupName;
    std::string Hostname;
    int32_t Port = 0;
    TIPVersion IPVersion = TIPVersion::ivIPv4;
    int32_t Timeout = 15;  // read/write time-out, seconds
    bool IsSecure = false;
    TProxyOptions ProxyOptions;
    TSSLOptions SSLOptions;
    // Where a secure connection obtains TLS (not owned; outlives the connections made with
    // it). Not compared: the trust settings are.
    TCRIOHandler* IOHandler = nullptr;

    // The same pool: equal limits, group, target, proxy and trust settings. Host names compare
    // without case; user names and passwords exactly.
    bool IsEqual(const TScSecureConnectionParameters& other) const;
};

class TScSecureConnection : public TCRWebHandler {
public:
    TScSecureConnection() = default;

    // Creates the transport; "Secure connection is already created" the second time, "Secure
    // connection is not available" for a secure one without an I/O handler.
    void Initialize(const TScSecureConnectionParameters& parameters);
    void Connect();
    // For a secure connection, runs the TLS handshake on the open connection (after any
    // proxy tunnel is up); nothing once TLS runs, or for a plain connection.
    void StartSecure();
    bool IsSecure() const;
    void SetTimeout(int32_t seconds);
    // Ends the use under `lease` (0: whatever lease is current). A connection handed out
    // under that lease goes back to its pool, which closes it; one that is back in its pool
    // already, or handed out under another lease, is left alone.
    void Disconnect(uint64_t lease = 0);
    // Closes the transport at once (also from another thread, to abort a blocked read).
    void Close();
    // Still connected, and the peer has not closed its side.
    bool CheckIsValid();
    uint64_t Lease() const;

    int32_t WriteData(std::span<const uint8_t> buffer) override;
    bool GetConnected() override;
    void RaiseReadError() override;
    int32_t ReadNoWait(std::span<uint8_t> buffer) override;
    bool WaitForData(int32_t timeoutMs) override;
    const char* ClassName() const override { return "TScSecureConnection"; }
    void ReturnToPool() override;
    void CloseConnection() override { Close(); }

private:
    friend class TScConnectionPool;
    ~TScSecureConnection() override;

    mutable std::mutex FLock;  // guards the flags, the lease and the pool link
    std::unique_ptr<TCRVio> FVio;
    TCRVioTcp* FTcp = nullptr;             // FVio of a plain connection
    TCRVioHandler* FSecureVio = nullptr;   // FVio of a secure one
    bool FClosed = true;
    TScConnectionPool* FPool = nullptr;  // while handed out by a pool
    uint64_t FLease = 0;
    uint64_t FEpoch = 0;  // the pool's epoch at which it was last found good
};

class TScConnectionPool {
public:
    explicit TScConnectionPool(const TScSecureConnectionParameters& parameters);
    ~TScConnectionPool();
    TScConnectionPool(const TScConnectionPool&) = delete;
    TScConnectionPool& operator=(const TScConnectionPool&) = delete;

    const TScSecureConnectionParameters& Parameters() const { return FParameters; }
    // An idle connection (probed first when the pool's epoch moved on) or a new, unconnected
    // one; the caller holds its reference. Waits for a free slot at most `waitMs`, then raises
    // "Maximum connections reached in pool".
    TScSecureConnection* GetConnection(int32_t waitMs);
    // Takes back a connection it handed out: kept when still good, closed otherwise.
    void Return(TScSecureConnection* connection);
    // One validation pass: closes connections not returned for eight passes, probes those
    // not returned since the last one, and sheds about an eighth of the idle surplus.
    void Validate();
    // Every idle connection is probed before its next use.
    void AdvanceEpoch();
    size_t IdleCount();
    size_t TotalCount();

private:
    struct TIdle {
        TScSecureConnection* Connection;
        uint64_t Sequence;
    };
    void Free(TScSecureConnection* connection);

    TScSecureConnectionParameters FParameters;
    std::mutex FLock;
    std::condition_variable FSlotFree;
    std::deque<TIdle> FIdle;  // oldest first
    int32_t FHandedOut = 0;
    uint64_t FReturnSequence = 0;
    uint64_t FHistory[8] = {};  // the return sequence at the last eight passes, newest first
    int64_t FExcess = 0;
    uint64_t FEpoch = 1;
};

// The time the pools' validation thread counts its 30-second intervals in. The process uses
// the steady clock; a test puts in a TScManualPoolClock and moves it on, so that the passes
// of several minutes run in milliseconds.
class TScPoolClock {
public:
    virtual ~TScPoolClock() = default;
    // Milliseconds on this clock; may throw (the thread takes that as a failed pass).
    virtual int64_t NowMs() = 0;
    // Waits on `wake`, whose mutex `lock` holds, until the clock reaches `deadlineMs` or
    // `wake` is notified with `done()` true. Returns with the lock held.
    virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadlineMs,
                           const std::function<bool()>& done) = 0;
};

class TScSteadyPoolClock final : public TScPoolClock {
public:
    int64_t NowMs() override;
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadlineMs,
                   const std::function<bool()>& done) override;
};

// A clock that moves only when told. Advance and FailNextRead may come from any thread.
class TScManualPoolClock final : public TScPoolClock {
public:
    explicit TScManualPoolClock(int64_t startMs = 0) : FNow(startMs) {}
    int64_t NowMs() override;
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, int64_t deadlineMs,
                   const std::function<bool()>& done) override;
    // Moves the clock on by `ms` and wakes the waiter.
    void Advance(int64_t ms);
    // The next NowMs raises Exception: the validation thread meets a failure.
    void FailNextRead() { FFailNext.store(true); }

private:
    std::atomic<int64_t> FNow;
    std::atomic<bool> FFailNext{false};
    std::mutex FLock;  // guards the waiter's mutex and signal below
    std::mutex* FWaitLock = nullptr;
    std::condition_variable* FWaitSignal = nullptr;
};

class TScPoolHold;

// The process's pools, one per distinct parameter set, and their validation thread: started
// with the first pooled request, a pass every 30 s on the manager's clock, pools visited last
// to first; a pool that nobody holds and that has no connection left is removed. A failed
// pass (of one pool, or of the clock) is skipped, and the thread goes on.
class TScConnectionPoolManager {
public:
    static TScSecureConnection* GetConnection(const TScSecureConnectionParameters& parameters, int32_t waitMs);
    // The pool for `parameters` (created on first use), kept in the list while held.
    static TScPoolHold Pool(const TScSecureConnectionParameters& parameters);
    static size_t PoolCount();
    // Runs one validation pass over every pool now, on the calling thread.
    static void ValidateAll();
    // Puts in the validation thread's clock (null: the steady clock); the next pass comes an
    // interval after the clock's present time.
    static void SetClock(std::shared_ptr<TScPoolClock> clock);
    // Passes the validation thread has finished.
    static uint64_t ValidationPasses();
    // Waits at most `timeoutMs` of real time until more than `passes` passes are finished;
    // returns the number finished.
    static uint64_t WaitForValidationPass(uint64_t passes, int32_t timeoutMs);
    static bool ValidationThreadStarted();
};

// Keeps one pool in the manager's list; move-only.
class TScPoolHold {
public:
    TScPoolHold(TScPoolHold&& other) noexcept : FPool(std::exchange(other.FPool, nullptr)) {}
    TScPoolHold& operator=(TScPoolHold&&) = delete;
    TScPoolHold(const TScPoolHold&) = delete;
    TScPoolHold& operator=(const TScPoolHold&) = delete;
    ~TScPoolHold();
    TScConnectionPool& operator*() const { return *FPool; }
    TScConnectionPool* operator->() const { return FPool; }

private:
    friend class TPoolRegistry;
    explicit TScPoolHold(TScConnectionPool* pool) : FPool(pool) {}
    TScConnectionPool* FPool;
};

}  // namespace halvik
