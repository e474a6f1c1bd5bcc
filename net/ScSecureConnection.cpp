#include "net/ScSecureConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "base/Exceptions.h"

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
           p.SocksVersion == q.SocksVersion && SameTrust(SSLOptions, o.SSLOptions);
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
        // TLS comes through the I/O handler, which this build does not supply.
        throw Exception(SSecureNotAvailable);
    }
    TProxyOptions proxy = parameters.ProxyOptions;
    proxy.HttpProxyByCaller = true;  // the request itself speaks to an HTTP proxy
    FVio = std::make_unique<TCRVioTcp>(&proxy, std::string(), parameters.Hostname, parameters.Port,
                                       parameters.IPVersion);
    FVio->SetConnectionTimeout(parameters.Timeout);
    FVio->SetReceiveTimeout(parameters.Timeout);
    FVio->SetSendTimeout(parameters.Timeout);
    FClosed = true;
}

void TScSecureConnection::Connect() {
    FVio->Connect();
    std::scoped_lock lock(FLock);
    FClosed = false;
}

void TScSecureConnection::SetTimeout(int32_t seconds) {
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
    // A peer that closed an idle connection has left its end of stream (or stray bytes,
    // which make the connection unusable as well) to read.
    const int sd = FVio->GetSocketHandle();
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
    }
    FSlotFree.notify_one();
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
// TScConnectionPoolManager

namespace {

// The manager's state; one per process, torn down when the library unloads. The validation
// thread wakes every 30 s; a pass that fails is skipped. At teardown the thread is stopped
// and the pools are freed; a pool with connections still handed out is left behind rather
// than waited for.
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
        for (auto& pool : FPools) {
            if (pool->TotalCount() != pool->IdleCount()) {
                (void)pool.release();  // still in use: never waited for
            }
        }
        FPools.clear();
    }

    TScConnectionPool& Pool(const TScSecureConnectionParameters& parameters) {
        std::scoped_lock lock(FLock);
        if (!FThread.joinable() && !FStopping) {
            FThread = std::thread([this] { Run(); });
        }
        for (auto& pool : FPools) {
            if (pool->Parameters().IsEqual(parameters)) {
                return *pool;
            }
        }
        FPools.push_back(std::make_unique<TScConnectionPool>(parameters));
        return *FPools.back();
    }

    size_t Count() {
        std::scoped_lock lock(FLock);
        return FPools.size();
    }

    void ValidateAll() {
        std::vector<TScConnectionPool*> pools;
        {
            std::scoped_lock lock(FLock);
            for (auto& pool : FPools) {
                pools.push_back(pool.get());
            }
        }
        for (TScConnectionPool* pool : pools) {
            try {
                pool->Validate();
            } catch (...) {
                // One pool's failed pass leaves the others and the next pass to go on.
            }
        }
    }

private:
    void Run() {
        std::unique_lock lock(FLock);
        while (!FStopping) {
            if (FWake.wait_for(lock, std::chrono::milliseconds(ValidateIntervalMs), [this] { return FStopping; })) {
                return;
            }
            lock.unlock();
            ValidateAll();
            lock.lock();
        }
    }

    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    std::vector<std::unique_ptr<TScConnectionPool>> FPools;
    std::thread FThread;
};

TPoolRegistry& Registry() {
    static TPoolRegistry registry;
    return registry;
}

}  // namespace

TScConnectionPool& TScConnectionPoolManager::Pool(const TScSecureConnectionParameters& parameters) {
    return Registry().Pool(parameters);
}

TScSecureConnection* TScConnectionPoolManager::GetConnection(const TScSecureConnectionParameters& parameters,
                                                             int32_t waitMs) {
    return Pool(parameters).GetConnection(waitMs);
}

size_t TScConnectionPoolManager::PoolCount() {
    return Registry().Count();
}

void TScConnectionPoolManager::ValidateAll() {
    Registry().ValidateAll();
}

}  // namespace halvik
