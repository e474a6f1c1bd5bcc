#include "net/ScSecureConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "base/Exceptions.h"
#include "base/Thread.h"

namespace halvik {

namespace {

const char* const SConnectionActive = "Secure connection is already created";
const char* const SSecureNotAvailable = "Secure connection is not available";
const char* const SMaxConnectionsReached = "Maximum connections reached in pool";
const char* const SConnectionClosed =
    "Error on data reading from the connection: \r\nAn existing connection was forcibly closed by the remote host";

constexpr int32_t ValidateIntervalMs = 30000;

bool SameHost(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The settings that decide whom a TLS connection trusts and how it authenticates: a
// connection opened without certificate checks must never serve a request that wants them.
bool SameTrust(const TSSLOptions& a, const TSSLOptions& b) {
    return a.Enabled == b.Enabled && a.CA == b.CA && a.Cert == b.Cert && a.Key == b.Key && a.Cipher == b.Cipher &&
           a.IgnoreServerCertificateValidity == b.IgnoreServerCertificateValidity &&
           a.IgnoreServerCertificateConstraints == b.IgnoreServerCertificateConstraints &&
           a.IgnoreServerCertificateInsecurity == b.IgnoreServerCertificateInsecurity &&
           a.TrustServerCertificate == b.TrustServerCertificate &&
           a.TrustSelfSignedCertificate == b.TrustSelfSignedCertificate && a.WalletLocation == b.WalletLocation &&
           a.SecurityText == b.SecurityText && SameHost(a.ServerName, b.ServerName);
}

}  // namespace

bool TScSecureConnectionParameters::IsEqual(const TScSecureConnectionParameters& o) const {
    const TProxyOptions& p = ProxyOptions;
    const TProxyOptions& q = o.ProxyOptions;
    return MinPoolSize == o.MinPoolSize && MaxPoolSize == o.MaxPoolSize &&
           ConnectionGroupName == o.ConnectionGroupName && SameHost(Hostname, o.Hostname) && Port == o.Port &&
           IPVersion == o.IPVersion && IsSecure == o.IsSecure && SameHost(p.Hostname, q.Hostname) &&
           p.Port == q.Port && p.Username == q.Username && p.Password == q.Password &&
           p.SocksVersion == q.SocksVersion && p.HttpProxyByCaller == q.HttpProxyByCaller &&
           SameTrust(SSLOptions, o.SSLOptions);
}

// ---------------------------------------------------------------------------------------
// TScSecureConnection

TScSecureConnection::~TScSecureConnection() {
    try {
        Close();
    } catch (...) {
    }
}

void TScSecureConnection::Initialize(const TScSecureConnectionParameters& parameters) {
    std::scoped_lock lock(FLock);
    if (FVio) {
        throw Exception(SConnectionActive);
    }
    if (parameters.IsSecure) {
        if (parameters.IOHandler == nullptr) {
            throw Exception(SSecureNotAvailable);
        }
        // The handler's connection makes a proxy's handshake itself unless the caller does
        // (HttpProxyByCaller), as the TCP transport below does.
        auto vio = std::make_unique<TCRVioHandler>(parameters.Hostname, parameters.Port, *parameters.IOHandler,
                                                   nullptr, &parameters.ProxyOptions, &parameters.SSLOptions,
                                                   nullptr, parameters.IPVersion);
        vio->SetTimeout(parameters.Timeout);
        FSecureVio = vio.get();
        FVio = std::move(vio);
    } else {
        // The HTTP request sets HttpProxyByCaller (it speaks to an HTTP proxy itself); without
        // it the transport makes the CONNECT or SOCKS handshake for whoever connects.
        auto vio = std::make_unique<TCRVioTcp>(&parameters.ProxyOptions, std::string(), parameters.Hostname,
                                               parameters.Port, parameters.IPVersion);
        vio->SetConnectionTimeout(parameters.Timeout);
        vio->SetReceiveTimeout(parameters.Timeout);
        vio->SetSendTimeout(parameters.Timeout);
        FTcp = vio.get();
        FVio = std::move(vio);
    }
    FClosed = true;
}

void TScSecureConnection::Connect() {
    FVio->Connect();
    std::scoped_lock lock(FLock);
    FClosed = false;
}

void TScSecureConnection::StartSecure() {
    if (FSecureVio != nullptr && !FSecureVio->GetIsSecure()) {
        FSecureVio->SetIsSecure(true);
    }
}

bool TScSecureConnection::IsSecure() const {
    return FSecureVio != nullptr;
}

void TScSecureConnection::SetTimeout(int32_t seconds) {
    if (FSecureVio != nullptr) {
        FSecureVio->SetTimeout(seconds);
        return;
    }
    FVio->SetReceiveTimeout(seconds);
    FVio->SetSendTimeout(seconds);
}

uint64_t TScSecureConnection::Lease() const {
    std::scoped_lock lock(FLock);
    return FLease;
}

void TScSecureConnection::Disconnect(uint64_t lease) {
    TScConnectionPool* pool = nullptr;
    {
        std::scoped_lock lock(FLock);
        if (lease != 0 && lease != FLease) {
            return;  // an earlier holder: the connection is the pool's or another request's now
        }
        if (FPool == nullptr && FEpoch != 0) {
            return;  // back in its pool: the holder only lets go
        }
        FClosed = true;
        pool = FPool;
    }
    if (pool != nullptr) {
        pool->AdvanceEpoch();
        pool->Return(this);  // not connected any more: the pool closes it
    } else if (FVio) {
        FVio->Close();
    }
}

void TScSecureConnection::Close() {
    {
        std::scoped_lock lock(FLock);
        FClosed = true;
    }
    if (FVio) {
        FVio->Close();
    }
}

void TScSecureConnection::ReturnToPool() {
    TScConnectionPool* pool = nullptr;
    {
        std::scoped_lock lock(FLock);
        pool = FPool;
    }
    if (pool != nullptr) {
        pool->Return(this);
    }
}

bool TScSecureConnection::CheckIsValid() {
    if (!GetConnected()) {
        return false;
    }
    if (FSecureVio != nullptr) {
        // The TLS client's reader sees the peer's close (the connection then ends) and
        // keeps stray records as data, which make the connection unusable as well.
        return !FSecureVio->WaitForData(0) && BufferedCount() == 0;
    }
    // A peer that closed an idle connection has left its end of stream (or stray bytes,
    // which make the connection unusable as well) to read.
    const int sd = FTcp->GetSocketHandle();
    pollfd fd{sd, POLLIN, 0};
    return sd != -1 && ::poll(&fd, 1, 0) == 0 && BufferedCount() == 0;
}

int32_t TScSecureConnection::WriteData(std::span<const uint8_t> buffer) {
    const int32_t written = FVio->Write(buffer);
    if (written != static_cast<int32_t>(buffer.size())) {
        throw SocketException(FVio->LastSendError(), FVio->LastSendErrorCode());
    }
    return written;
}

bool TScSecureConnection::GetConnected() {
    std::scoped_lock lock(FLock);
    return !FClosed && FVio && FVio->GetConnected();
}

void TScSecureConnection::RaiseReadError() {
    const std::string text = FVio ? FVio->LastError() : std::string();
    if (!text.empty()) {
        throw SocketException(text, FVio->LastErrorCode());
    }
    throw SocketException(SConnectionClosed);
}

int32_t TScSecureConnection::ReadNoWait(std::span<uint8_t> buffer) {
    return FVio ? FVio->ReadNoWait(buffer) : 0;
}

bool TScSecureConnection::WaitForData(int32_t timeoutMs) {
    return TCRWebHandler::WaitForData(timeoutMs) || (GetConnected() && FVio->WaitForData(timeoutMs));
}

// ---------------------------------------------------------------------------------------
// TScConnectionPool

TScConnectionPool::TScConnectionPool(const TScSecureConnectionParameters& parameters) : FParameters(parameters) {}

TScConnectionPool::~TScConnectionPool() {
    std::deque<TIdle> idle;
    {
        std::scoped_lock lock(FLock);
        idle.swap(FIdle);
    }
    for (const TIdle& entry : idle) {
        Free(entry.Connection);
    }
}

void TScConnectionPool::Free(TScSecureConnection* connection) {
    connection->Close();
    TCRWebHandler::Release(connection);
}

TScSecureConnection* TScConnectionPool::GetConnection(int32_t waitMs) {
    static std::atomic<uint64_t> leases{0};
    TScSecureConnection* connection = nullptr;
    uint64_t epoch = 0;
    {
        std::unique_lock lock(FLock);
        if (!FSlotFree.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)),
                                [this] { return FHandedOut < FParameters.MaxPoolSize; })) {
            throw Exception(SMaxConnectionsReached);
        }
        ++FHandedOut;
        epoch = FEpoch;
        // Idle connections are taken oldest first, each probed (a poll that does not wait):
        // a server may have closed one that sat idle.
        while (!FIdle.empty() && connection == nullptr) {
            TScSecureConnection* candidate = FIdle.front().Connection;
            FIdle.pop_front();
            if (candidate->CheckIsValid()) {
                connection = candidate;
            } else {
                lock.unlock();
                Free(candidate);
                lock.lock();
            }
        }
    }
    if (connection == nullptr) {
        connection = new TScSecureConnection();
        try {
            connection->Initialize(FParameters);
        } catch (...) {
            TCRWebHandler::Release(connection);
            std::scoped_lock lock(FLock);
            --FHandedOut;
            FSlotFree.notify_one();
            throw;
        }
    }
    std::scoped_lock lock(connection->FLock);
    connection->FPool = this;
    connection->FLease = ++leases;
    connection->FEpoch = epoch;
    return connection;
}

void TScConnectionPool::Return(TScSecureConnection* connection) {
    {
        std::scoped_lock lock(connection->FLock);
        if (connection->FPool != this) {
            return;  // not handed out by this pool (any more)
        }
        connection->FPool = nullptr;
    }
    bool keep = connection->GetConnected();
    uint64_t epoch = 0;
    {
        std::scoped_lock lock(FLock);
        epoch = FEpoch;
    }
    keep = keep && (connection->FEpoch == epoch || connection->CheckIsValid());
    if (keep) {
        connection->AddRef();  // the pool's own reference while the connection is idle
    }
    {
        std::scoped_lock lock(FLock);
        if (keep) {
            connection->FEpoch = FEpoch;
            FIdle.push_back({connection, ++FReturnSequence});
        }
        --FHandedOut;
        // Under the lock: once the count is down, a validation pass may free an empty pool.
        FSlotFree.notify_one();
    }
    if (!keep) {
        connection->Close();
    }
}

void TScConnectionPool::Validate() {
    std::vector<TScSecureConnection*> removed;
    {
        std::scoped_lock lock(FLock);
        const uint64_t previous = FHistory[0];
        const uint64_t eightAgo = FHistory[7];
        std::copy_backward(FHistory, FHistory + 7, FHistory + 8);
        FHistory[0] = FReturnSequence;
        const int64_t shed = (FExcess + 6) / 8;
        FExcess = static_cast<int64_t>(FIdle.size()) - FParameters.MinPoolSize - shed;
        std::deque<TIdle> kept;
        for (const TIdle& entry : FIdle) {
            const bool recent = entry.Sequence > eightAgo;
            const bool fresh = entry.Sequence > previous && entry.Connection->FEpoch == FEpoch;
            if (recent && (fresh || entry.Connection->CheckIsValid())) {
                kept.push_back(entry);
            } else {
                removed.push_back(entry.Connection);
            }
        }
        while (static_cast<int64_t>(removed.size()) < shed && !kept.empty()) {
            removed.push_back(kept.front().Connection);
            kept.pop_front();
        }
        FIdle.swap(kept);
    }
    for (TScSecureConnection* connection : removed) {
        Free(connection);
    }
}

void TScConnectionPool::AdvanceEpoch() {
    std::scoped_lock lock(FLock);
    ++FEpoch;
}

size_t TScConnectionPool::IdleCount() {
    std::scoped_lock lock(FLock);
    return FIdle.size();
}

size_t TScConnectionPool::TotalCount() {
    std::scoped_lock lock(FLock);
    return FIdle.size() + static_cast<size_t>(FHandedOut);
}

// ---------------------------------------------------------------------------------------
// Clocks

int64_t TScSteadyPoolClock::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TScSteadyPoolClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                   int64_t deadlineMs, const std::function<bool()>& done) {
    const std::chrono::steady_clock::time_point deadline{std::chrono::milliseconds(deadlineMs)};
    wake.wait_until(lock, deadline, done);
}

int64_t TScManualPoolClock::NowMs() {
    if (FFailNext.exchange(false)) {
        throw Exception("The clock could not be read");
    }
    return FNow.load();
}

void TScManualPoolClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                   int64_t deadlineMs, const std::function<bool()>& done) {
    {
        std::scoped_lock guard(FLock);
        FWaitLock = lock.mutex();
        FWaitSignal = &wake;
    }
    wake.wait(lock, [&] { return done() || FNow.load() >= deadlineMs; });
}

void TScManualPoolClock::Advance(int64_t ms) {
    std::mutex* waitLock = nullptr;
    std::condition_variable* waitSignal = nullptr;
    {
        std::scoped_lock guard(FLock);
        waitLock = FWaitLock;
        waitSignal = FWaitSignal;
    }
    if (waitLock == nullptr) {
        FNow += ms;
        return;
    }
    {
        // Under the waiter's mutex: a waiter between its check and its wait would miss the
        // notification otherwise.
        std::scoped_lock guard(*waitLock);
        FNow += ms;
    }
    waitSignal->notify_all();
}

// ---------------------------------------------------------------------------------------
// TScConnectionPoolManager

// The manager's state; one per process, torn down when the library unloads. At teardown the
// thread is stopped and the pools are freed; a pool with connections still handed out is left
// behind rather than waited for (its connections come back to it).
class TPoolRegistry {
public:
    ~TPoolRegistry() {
        {
            std::scoped_lock lock(FLock);
            FStopping = true;
        }
        FWake.notify_all();
        if (FThread.joinable()) {
            FThread.join();
        }
        std::scoped_lock lock(FLock);
        for (TEntry& entry : FPools) {
            if (entry.Pool->TotalCount() != entry.Pool->IdleCount()) {
                (void)entry.Pool.release();  // still in use: never waited for
            }
        }
        FPools.clear();
    }

    TScPoolHold Hold(const TScSecureConnectionParameters& parameters) {
        std::scoped_lock lock(FLock);
        if (!FThread.joinable() && !FStopping) {
            FNextPassMs = FClock->NowMs() + ValidateIntervalMs;
            FThread = TThread([this] { Run(); });
        }
        for (TEntry& entry : FPools) {
            if (entry.Pool->Parameters().IsEqual(parameters)) {
                ++entry.Users;
                return TScPoolHold(entry.Pool.get());
            }
        }
        FPools.push_back({std::make_unique<TScConnectionPool>(parameters), 1});
        return TScPoolHold(FPools.back().Pool.get());
    }

    void Let(TScConnectionPool* pool) noexcept {
        std::scoped_lock lock(FLock);
        for (TEntry& entry : FPools) {
            if (entry.Pool.get() == pool) {
                --entry.Users;
                return;
            }
        }
    }

    size_t Count() {
        std::scoped_lock lock(FLock);
        return FPools.size();
    }

    void ValidateAll() {
        std::scoped_lock lock(FLock);
        Pass();
    }

    void SetClock(std::shared_ptr<TScPoolClock> clock) {
        {
            std::scoped_lock lock(FLock);
            FClock = clock ? std::move(clock) : std::make_shared<TScSteadyPoolClock>();
            FNextPassMs = FClock->NowMs() + ValidateIntervalMs;
        }
        FWake.notify_all();
    }

    uint64_t Passes() {
        std::scoped_lock lock(FLock);
        return FPasses;
    }

    uint64_t WaitForPass(uint64_t passes, int32_t timeoutMs) {
        std::unique_lock lock(FLock);
        FPassDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FPasses > passes; });
        return FPasses;
    }

    bool Started() {
        std::scoped_lock lock(FLock);
        return FThread.joinable();
    }

private:
    struct TEntry {
        std::unique_ptr<TScConnectionPool> Pool;
        int32_t Users;  // holds: requests taking a connection, callers looking at the pool
    };

    // One pass under FLock: every pool validated, last to first; one pool's failure leaves the
    // others to go on. A pool nobody holds and without connections goes.
    void Pass() {
        for (size_t i = FPools.size(); i-- > 0;) {
            TEntry& entry = FPools[i];
            try {
                entry.Pool->Validate();
            } catch (...) {
            }
            if (entry.Users == 0 && entry.Pool->TotalCount() == 0) {
                FPools.erase(FPools.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    void Run() {
        std::unique_lock lock(FLock);
        while (!FStopping) {
            const std::shared_ptr<TScPoolClock> clock = FClock;
            try {
                clock->WaitUntil(lock, FWake, FNextPassMs, [&] { return FStopping || FClock != clock; });
                if (FStopping || FClock != clock) {
                    continue;
                }
                const int64_t start = clock->NowMs();
                if (start < FNextPassMs) {
                    continue;
                }
                // The interval counts from the start of a pass, so a long pass shortens the wait.
                FNextPassMs = start + ValidateIntervalMs;
                Pass();
                ++FPasses;
                FPassDone.notify_all();
            } catch (...) {
                // A failed pass is skipped; the next one comes an interval later.
                FNextPassMs += ValidateIntervalMs;
            }
        }
    }

    std::mutex FLock;  // guards everything below; held through a pass
    std::condition_variable FWake;
    std::condition_variable FPassDone;
    bool FStopping = false;
    std::vector<TEntry> FPools;
    std::shared_ptr<TScPoolClock> FClock = std::make_shared<TScSteadyPoolClock>();
    int64_t FNextPassMs = 0;
    uint64_t FPasses = 0;
    TThread FThread;
};

namespace {

TPoolRegistry& Registry() {
    static TPoolRegistry registry;
    return registry;
}

}  // namespace

TScPoolHold::~TScPoolHold() {
    if (FPool != nullptr) {
        Registry().Let(FPool);
    }
}

TScPoolHold TScConnectionPoolManager::Pool(const TScSecureConnectionParameters& parameters) {
    return Registry().Hold(parameters);
}

TScSecureConnection* TScConnectionPoolManager::GetConnection(const TScSecureConnectionParameters& parameters,
                                                             int32_t waitMs) {
    // Held while the connection is taken; afterwards the handed-out connection keeps the pool.
    const TScPoolHold pool = Pool(parameters);
    return pool->GetConnection(waitMs);
}

size_t TScConnectionPoolManager::PoolCount() {
    return Registry().Count();
}

void TScConnectionPoolManager::ValidateAll() {
    Registry().ValidateAll();
}

void TScConnectionPoolManager::SetClock(std::shared_ptr<TScPoolClock> clock) {
    Registry().SetClock(std::move(clock));
}

uint64_t TScConnectionPoolManager::ValidationPasses() {
    return Registry().Passes();
}

uint64_t TScConnectionPoolManager::WaitForValidationPass(uint64_t passes, int32_t timeoutMs) {
    return Registry().WaitForPass(passes, timeoutMs);
}

bool TScConnectionPoolManager::ValidationThreadStarted() {
    return Registry().Started();
}

}  // namespace halvik
