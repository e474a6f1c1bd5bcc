#pragma once

// The HTTP client's connections and their pools. A TScSecureConnection is a buffered,
// reference-counted web handler over a plain TCP transport (TLS reaches it only through the
// I/O handler, which this build does not supply: a secure connection is refused). Requests of
// a connection group with keep-alive take their connections from a TScConnectionPool, one per
// parameter set that decides where and how the connection goes and whom it trusts.
//
// A connection goes back to its pool only when its answer was read to its framed end and
// neither side said close (the response decides, TScHttpWebResponse); any other is closed.
// Each hand-out is a lease: once a connection is back in its pool, an earlier holder's
// Disconnect with its old lease only lets go of it and never closes the connection under the
// pool or under the request that took it next.
//
// Lock order: the manager's lock, then a pool's lock, then a connection's lock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/CRVioTcp.h"
#include "net/CRWebHandler.h"
#include "net/ScTransportOptions.h"

namespace halvik {

class TScConnectionPool;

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

    // The same pool: equal limits, group, target, proxy and trust settings. Host names compare
    // without case; user names and passwords exactly.
    bool IsEqual(const TScSecureConnectionParameters& other) const;
};

class TScSecureConnection : public TCRWebHandler {
public:
    TScSecureConnection() = default;

    // Creates the transport; "Secure connection is already created" the second time, "Secure
    // connection is not available" for a secure one.
    void Initialize(const TScSecureConnectionParameters& parameters);
    void Connect();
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
    std::unique_ptr<TCRVioTcp> FVio;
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

// The process's pools, one per distinct parameter set, and their validation thread (started
// with the first pooled request, a pass every 30 s; a failed pass is skipped, not fatal).
class TScConnectionPoolManager {
public:
    static TScSecureConnection* GetConnection(const TScSecureConnectionParameters& parameters, int32_t waitMs);
    // The pool for `parameters` (created on first use); lives until the manager goes.
    static TScConnectionPool& Pool(const TScSecureConnectionParameters& parameters);
    static size_t PoolCount();
    // Runs one validation pass over every pool now (what the thread does every 30 s).
    static void ValidateAll();
};

}  // namespace halvik
