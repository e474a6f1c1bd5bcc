// The HTTP client's connections and pools, driven by raw requests written on pooled
// connections to a keep-alive server on loopback that counts its accepts.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/ScHttp.h"
#include "net/ScSecureConnection.h"
#include "tests/net/LoopbackPeer.h"

namespace halvik {
namespace {

using Clock = std::chrono::steady_clock;

// Answers "GET /ok" with "ok", "/extra" with "ok" and five bytes too many, "/close" with
// "ok" and Connection: close; closes a connection idle for `idleMs`.
class TKeepAliveServer {
public:
    // The address is zero-filled, so the bind asks for port 0 and the system picks a free one.
    // getsockname below reads the chosen port back, which lets servers of several tests exist
    // without agreeing on numbers.
    explicit TKeepAliveServer(int idleMs = 10000) : FIdleMs(idleMs) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(FListen, 16);
        socklen_t length = sizeof(a);
        getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &length);
        FPort = ntohs(a.sin_port);
        // Started last, because Run polls FListen from its first round and the tests read FPort
        // without a lock.
        FThread = std::thread([this] { Run(); });
    }
    // Run notices the flag after its current poll, which waits at most 20 ms. The join comes
    // before the listener is closed, since the thread still polls that descriptor until it ends.
    ~TKeepAliveServer() {
        FStop.store(true);
        FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }
    int Accepts() const { return FAccepts.load(); }
    int IdleCloses() const { return FIdleCloses.load(); }

private:
    // Pending keeps received bytes that do not yet form a complete request head. LastUse is set on
    // accept and on received data, and the idle time is measured from it.
    struct TClient {
        std::string Pending;
        Clock::time_point LastUse;
    };

    // One thread serves the listener and all clients. The 20 ms poll timeout is also the tick at
    // which the stop flag and the idle times are looked at, so an idle connection is closed a
    // little after FIdleMs, not exactly on it.
    void Run() {
        std::map<int, TClient> clients;
        while (!FStop.load()) {
            // Rebuilt in each round with the listener at index 0 and the clients after it. A
            // client accepted below is not in this list yet and gets its first read in the next
            // round.
            std::vector<pollfd> fds{{FListen, POLLIN, 0}};
            for (const auto& [fd, client] : clients) {
                fds.push_back({fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++FAccepts;
                    clients[fd] = {std::string(), Clock::now()};
                }
            }
            // Walks the poll list and not the map, so erasing a client inside the loop disturbs no
            // iterator.
            for (size_t i = 1; i < fds.size(); ++i) {
                const int fd = fds[i].fd;
                TClient& client = clients[fd];
                bool close = false;
                // Hang-up and error flags count here as well as readable data: recv then reports 0
                // or -1 and the connection is closed.
                if (fds[i].revents != 0) {
                    char buffer[4096];
                    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                    close = n <= 0;
                    if (n > 0) {
                        client.Pending.append(buffer, static_cast<size_t>(n));
                        client.LastUse = Clock::now();
                    }
                    // One read can bring half a request or several, so the loop answers each
                    // complete head and leaves the rest in Pending. For "GET /ok HTTP/1.1", "Host:
                    // test" and the blank line, the end is found at offset 28 and 32 bytes are
                    // erased. A closing answer ends the loop and drops what follows it.
                    for (size_t end; !close && (end = client.Pending.find("\r\n\r\n")) != std::string::npos;) {
                        const std::string request = client.Pending.substr(0, end);
                        client.Pending.erase(0, end + 4);
                        close = Answer(fd, request);
                    }
                } else if (Clock::now() - client.LastUse > std::chrono::milliseconds(FIdleMs)) {
                    close = true;
                    ++FIdleCloses;
                }
                if (close) {
                    ::close(fd);
                    clients.erase(fd);
                }
            }
        }
        // Clients still connected when the server stops are closed here, as nothing else holds
        // their descriptors.
        for (const auto& [fd, client] : clients) {
            ::close(fd);
        }
    }

    // Sends one answer and returns whether Run must close the connection after it. The body length
    // stays 2 in each case, so for "/extra" the five additional bytes lie behind the end of the
    // answer and remain in the client's stream.
    static bool Answer(int fd, const std::string& request) {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
        const bool close = request.find("GET /close") == 0;
        answer += close ? "Connection: close\r\n\r\nok" : "\r\nok";
        if (request.find("GET /extra") == 0) {
            answer += "EXTRA";
        }
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        return close;
    }

    int FListen = -1;
    int FPort = 0;
    int FIdleMs;
    // Atomic because the server thread counts while the test thread reads.
    std::atomic<int> FAccepts{0};
    std::atomic<int> FIdleCloses{0};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// The tests pass different group names, and the group is part of what selects a pool, so one test
// does not get a connection another one left behind.
TScSecureConnectionParameters Parameters(const std::string& group, int port) {
    TScSecureConnectionParameters p;
    p.ConnectionGroupName = group;
    p.Hostname = "127.0.0.1";
    p.Port = port;
    p.Timeout = 5;
    return p;
}

// One raw request on a pooled connection; the response decides whether it goes back.
std::string Exchange(const TScSecureConnectionParameters& parameters, const std::string& path,
                     TScSecureConnection** used = nullptr) {
    TScSecureConnection* connection = TScConnectionPoolManager::GetConnection(parameters, 2000);
    // Taken while the connection is surely ours. The response may hand it back to the pool below,
    // and the lease is what ties the later Disconnect to this use of it.
    const uint64_t lease = connection->Lease();
    // A reused connection arrives already connected; a new one has to be opened first.
    if (!connection->GetConnected()) {
        connection->Connect();
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
    connection->WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    std::string body;
    {
        // The inner block destroys the response before Disconnect is called, so by then a
        // connection fit for reuse is already back in the pool.
        TScHttpWebResponse response(connection);
        response.RetrieveHeaders();
        body = response.ReadAsString(1024);
    }
    if (used != nullptr) {
        *used = connection;
    }
    // If the connection went back to the pool, this lease is over and the call leaves it open.
    // Release then pairs with GetConnection; after it, the pointer stored in used serves for
    // comparison unless the caller holds the connection itself.
    connection->Disconnect(lease);
    TCRWebHandler::Release(connection);
    return body;
}

// The accept count tells reuse from replacement. After "/ok" the second request travels on the
// first socket, giving 1. After "/extra" unread bytes remain, and after "/close" the server has
// hung up, so a second socket is needed, giving 2.
TEST(ConnectionPool, ReusesOnlyConnectionsAtTheirAnswersEnd) {
    struct {
        const char* first;
        int accepts;  // after the first and a second "/ok"
    } const cases[] = {{"/ok", 1}, {"/extra", 2}, {"/close", 2}};
    int group = 0;
    for (const auto& c : cases) {
        // A new server for each case starts the accept count at zero, and the numbered group gives
        // the case its own pool.
        TKeepAliveServer server;
        const auto parameters = Parameters("reuse-" + std::to_string(group++), server.Port());
        EXPECT_EQ(Exchange(parameters, c.first), "ok");
        EXPECT_EQ(Exchange(parameters, "/ok"), "ok") << "a reused connection never starts with old bytes";
        EXPECT_EQ(server.Accepts(), c.accepts) << c.first;
    }
}

TEST(ConnectionPool, IdleConnectionClosedByTheServerIsReplaced) {
    TKeepAliveServer server(100);
    const auto parameters = Parameters("idle", server.Port());
    EXPECT_EQ(Exchange(parameters, "/ok"), "ok");
    // The pooled connection is idle until the server has closed it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The deadline turns a server that does not close the connection into a failed assertion
    // instead of an endless wait.
    while (server.IdleCloses() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.IdleCloses(), 1);
    EXPECT_EQ(Exchange(parameters, "/ok"), "ok");
    // One accept for the first request and one for the replacement. Had the pool handed out the
    // closed connection, the exchange above could not have returned "ok".
    EXPECT_EQ(server.Accepts(), 2);
}

// Exchange written out by hand, so that the test keeps the connection and its first lease beyond
// the return to the pool.
TEST(ConnectionPool, DisconnectAfterReturnLeavesThePooledConnectionWorking) {
    TKeepAliveServer server;
    const auto parameters = Parameters("late-disconnect", server.Port());
    TScSecureConnection* first = TScConnectionPoolManager::GetConnection(parameters, 2000);
    const uint64_t firstLease = first->Lease();
    first->Connect();
    const std::string request = "GET /ok HTTP/1.1\r\nHost: test\r\n\r\n";
    first->WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    {
        TScHttpWebResponse response(first);
        response.RetrieveHeaders();
        EXPECT_EQ(response.ReadAsString(1024), "ok");
    }  // back in the pool here
    first->Disconnect(firstLease);
    // The lease ended when the response gave the connection back, so disconnecting with it must
    // not close the socket the next request will use.
    EXPECT_TRUE(first->GetConnected());
    TScSecureConnection* used = nullptr;
    EXPECT_EQ(Exchange(parameters, "/ok", &used), "ok");
    // The same object came out of the pool again, which makes the next Disconnect a test of an old
    // lease on a connection leased anew since.
    EXPECT_EQ(used, first);
    first->Disconnect(firstLease);  // also after another request took and returned it
    EXPECT_TRUE(first->GetConnected());
    TCRWebHandler::Release(first);
    EXPECT_EQ(Exchange(parameters, "/ok"), "ok");
    // Three requests, one accept: neither late Disconnect closed the socket.
    EXPECT_EQ(server.Accepts(), 1);
}

TEST(ConnectionPool, WaitForASlotIsBounded) {
    TKeepAliveServer server;
    auto parameters = Parameters("bounded", server.Port());
    parameters.MaxPoolSize = 1;
    // Takes the single slot without connecting; a connection counts against the limit from the
    // moment it is handed out.
    TScSecureConnection* held = TScConnectionPoolManager::GetConnection(parameters, 1000);
    const auto start = Clock::now();
    try {
        TScConnectionPoolManager::GetConnection(parameters, 200);
        ADD_FAILURE() << "a second connection was handed out";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Maximum connections reached in pool");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The wait was 200 ms. The lower bound, with some tolerance, shows that the call really waited
    // for a slot, and the upper one that it gave up.
    EXPECT_GE(seconds, 0.15);
    EXPECT_LT(seconds, 2.0);
    std::thread giveBack([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Nothing has returned this connection yet, so its current lease is still the holder's and
        // Disconnect applies.
        held->Disconnect(held->Lease());
        TCRWebHandler::Release(held);
    });
    // The slot comes free after about 100 ms, well within the 3000 ms allowed, so this call must
    // succeed where the one above failed.
    TScSecureConnection* next = TScConnectionPoolManager::GetConnection(parameters, 3000);
    giveBack.join();
    next->Disconnect(next->Lease());
    TCRWebHandler::Release(next);
}

TEST(ConnectionPool, ValidationClosesConnectionsNotUsedForEightPasses) {
    TKeepAliveServer server;
    const auto parameters = Parameters("validate", server.Port());
    EXPECT_EQ(Exchange(parameters, "/ok"), "ok");
    // Holding the pool keeps it reachable for the counts below. Validate is called on it directly,
    // so no interval has to elapse.
    const TScPoolHold pool = TScConnectionPoolManager::Pool(parameters);
    ASSERT_EQ(pool->IdleCount(), 1u);
    int passes = 0;
    // The limit of 20 ends the loop if validation does not close the connection, and the bounds
    // below then fail.
    while (pool->IdleCount() == 1 && passes < 20) {
        pool->Validate();
        ++passes;
    }
    EXPECT_GE(passes, 8);
    EXPECT_LE(passes, 9);
    // The closed connection must also leave the total, or it would go on occupying a slot.
    EXPECT_EQ(pool->TotalCount(), 0u);
}

// The validation thread on a clock the test moves: each 30 s step is one pass, so eight
// passes take milliseconds instead of four minutes.
class ValidationThread : public ::testing::Test {
protected:
    void SetUp() override { TScConnectionPoolManager::SetClock(FClock); }
    // Takes the test's clock out again, so that tests running later do not depend on one that
    // nobody advances.
    void TearDown() override { TScConnectionPoolManager::SetClock(nullptr); }
    // Moves the clock one interval on and waits (real time, bounded) for the pass it causes.
    bool Step() {
        // Read before the clock moves: a pass that finishes before the wait begins still raises
        // the count above this value. The result is false if no pass comes within 5 seconds of
        // real time.
        const uint64_t before = TScConnectionPoolManager::ValidationPasses();
        FClock->Advance(30000);
        return TScConnectionPoolManager::WaitForValidationPass(before, 5000) > before;
    }

    std::shared_ptr<TScManualPoolClock> FClock = std::make_shared<TScManualPoolClock>(1000000);
};

TEST_F(ValidationThread, ClosesIdleConnectionsAndRemovesEmptyPools) {
    TKeepAliveServer server;
    const auto parameters = Parameters("thread-validate", server.Port());
    EXPECT_EQ(Exchange(parameters, "/ok"), "ok");
    {
        const TScPoolHold pool = TScConnectionPoolManager::Pool(parameters);
        ASSERT_TRUE(TScConnectionPoolManager::ValidationThreadStarted());
        // Less than an interval starts no pass.
        const uint64_t before = TScConnectionPoolManager::ValidationPasses();
        // One millisecond short of the interval. The wait below returns the old count after 200
        // ms, and the single millisecond added next completes 30000 and brings the pass.
        FClock->Advance(29999);
        EXPECT_EQ(TScConnectionPoolManager::WaitForValidationPass(before, 200), before);
        FClock->Advance(1);
        ASSERT_GT(TScConnectionPoolManager::WaitForValidationPass(before, 5000), before);
        // Starts at 1 because the pass just caused has already aged the connection once.
        int passes = 1;
        while (pool->IdleCount() == 1 && passes < 20) {
            ASSERT_TRUE(Step()) << "no pass after " << passes;
            ++passes;
        }
        EXPECT_GE(passes, 8);
        EXPECT_LE(passes, 9);
        EXPECT_EQ(pool->TotalCount(), 0u);
        // Held, so still listed although empty.
        ASSERT_TRUE(Step());
        // A lower bound, since pools of other tests in the same process may be listed too.
        EXPECT_GE(TScConnectionPoolManager::PoolCount(), 1u);
    }
    // Nobody holds any pool now and every idle connection has aged out: all pools go.
    ASSERT_TRUE(Step());
    EXPECT_EQ(TScConnectionPoolManager::PoolCount(), 0u);
    // A request of the group later gets a fresh pool that works.
    EXPECT_EQ(Exchange(parameters, "/ok"), "ok");
    // The aged connection was closed along with its pool, so the second request needed an accept
    // of its own.
    EXPECT_EQ(server.Accepts(), 2);
}

TEST_F(ValidationThread, AFailedPassDoesNotEndTheThread) {
    TKeepAliveServer server;
    const auto parameters = Parameters("thread-failure", server.Port());
    EXPECT_EQ(Exchange(parameters, "/ok"), "ok");
    const TScPoolHold pool = TScConnectionPoolManager::Pool(parameters);
    const uint64_t before = TScConnectionPoolManager::ValidationPasses();
    // Makes the thread's next look at the clock fail; the advance that follows is what prompts it.
    FClock->FailNextRead();
    FClock->Advance(30000);
    EXPECT_EQ(TScConnectionPoolManager::WaitForValidationPass(before, 300), before) << "the failed pass counted";
    // The thread is still there: the following intervals bring passes, which age the
    // connection out as usual.
    int passes = 0;
    while (pool->IdleCount() == 1 && passes < 20) {
        ASSERT_TRUE(Step()) << "no pass after the failure";
        ++passes;
    }
    // Without a lower bound, the test leaves open whether the failed pass had already aged the
    // connection.
    EXPECT_LE(passes, 9);
    EXPECT_EQ(pool->IdleCount(), 0u);
}

// Each row changes a copy of one parameter set and says whether the result may share its pool.
// Parameters are compared and pools looked up, but no connection is opened, so port 1 needs no
// server.
TEST(ConnectionPoolKey, TrustCredentialsAndHostCase) {
    const auto base = Parameters("key", 1);
    struct {
        const char* name;
        void (*change)(TScSecureConnectionParameters&);
        bool samePool;
    } const cases[] = {
        {"HostNameCase", [](TScSecureConnectionParameters& p) { p.Hostname = "127.0.0.1"; }, true},
        {"ProxyHostCase", [](TScSecureConnectionParameters& p) { p.ProxyOptions.Hostname = ""; }, true},
        {"Timeout", [](TScSecureConnectionParameters& p) { p.Timeout = 99; }, true},
        {"TrustServerCertificate", [](TScSecureConnectionParameters& p) { p.SSLOptions.TrustServerCertificate = true; },
         false},
        {"IgnoreValidity",
         [](TScSecureConnectionParameters& p) { p.SSLOptions.IgnoreServerCertificateValidity = true; }, false},
        {"ServerName", [](TScSecureConnectionParameters& p) { p.SSLOptions.ServerName = "other"; }, false},
        {"CA", [](TScSecureConnectionParameters& p) { p.SSLOptions.CA = "ca.pem"; }, false},
        {"ClientCert", [](TScSecureConnectionParameters& p) { p.SSLOptions.Cert = "me.pem"; }, false},
        {"Protocols", [](TScSecureConnectionParameters& p) { p.SSLOptions.SecurityText = "TLS1.3"; }, false},
        {"ProxyPasswordCase", [](TScSecureConnectionParameters& p) { p.ProxyOptions.Password = "SECRET"; }, false},
        {"ProxyUserCase", [](TScSecureConnectionParameters& p) { p.ProxyOptions.Username = "AL"; }, false},
        // A transport that makes the CONNECT handshake itself never serves a request that
        // speaks to the proxy on its own.
        {"ProxyByCaller", [](TScSecureConnectionParameters& p) { p.ProxyOptions.HttpProxyByCaller = true; }, false},
        {"Group", [](TScSecureConnectionParameters& p) { p.ConnectionGroupName = "other"; }, false},
    };
    auto withProxy = base;
    // Mixed case in the host and lower case in user and password, so the rows below can differ
    // from them in letter case alone: host names match regardless of case, credentials do not.
    withProxy.ProxyOptions.Hostname = "Proxy.Example";
    withProxy.ProxyOptions.Username = "al";
    withProxy.ProxyOptions.Password = "secret";
    for (const auto& c : cases) {
        // A fresh copy for each row keeps the changes from adding up.
        auto changed = withProxy;
        c.change(changed);
        // Replaces the empty host set by the row, so what is compared is "PROXY.example" with
        // "Proxy.Example".
        if (std::string(c.name) == "ProxyHostCase") {
            changed.ProxyOptions.Hostname = "PROXY.example";
        }
        // The base host is a numeric address without letters, so this row compares two spellings
        // of a name instead and skips the pool lookup.
        if (std::string(c.name) == "HostNameCase") {
            changed.Hostname = "LOCALHOST";
            auto lower = withProxy;
            lower.Hostname = "localhost";
            EXPECT_TRUE(changed.IsEqual(lower)) << c.name;
            continue;
        }
        EXPECT_EQ(changed.IsEqual(withProxy), c.samePool) << c.name;
        // Both holds live until the whole comparison is done, so neither pool can be removed and
        // its address reused in between.
        EXPECT_EQ(&*TScConnectionPoolManager::Pool(changed) == &*TScConnectionPoolManager::Pool(withProxy), c.samePool)
            << c.name;
    }
}

// A secure connection needs the I/O handler that supplies TLS (the connect through one is
// tests/security/ScHttpsPeerTest.cpp); a connection is initialized once.
TEST(SecureConnection, SecureNeedsAnIOHandlerAndInitializesOnce) {
    auto* connection = new TScSecureConnection();
    auto parameters = Parameters("", 1);
    parameters.IsSecure = true;
    // The inner handler checks the message and rethrows, so the outer macro still sees the
    // exception and checks its type.
    EXPECT_THROW(
        {
            try {
                connection->Initialize(parameters);
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "Secure connection is not available");
                throw;
            }
        },
        Exception);
    // The refused attempt does not count as the one initialization: the same object accepts plain
    // parameters now and raises on the call after that.
    parameters.IsSecure = false;
    connection->Initialize(parameters);
    EXPECT_THROW(connection->Initialize(parameters), Exception);
    TCRWebHandler::Release(connection);
}

}  // namespace
}  // namespace halvik
