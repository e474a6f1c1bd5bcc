// The TCP connection wrapper and the listening thread: close notifications and their
// order, a borrowed transport given back its handler, the listener's limits and hand-over,
// no descriptor leaked when a hand-over fails, no busy loop when accepting fails, and a
// clean stop while clients connect (run under AddressSanitizer and ThreadSanitizer).
#include "net/ScTCPConnection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/support/Sanitizers.h"

using namespace halvik;
using namespace std::chrono_literals;

namespace {

// A plain-socket client, independent of the transport under test.
int (&ConnectLoopback)(int32_t) = test::TLoopbackPeer::ConnectLoopback;

int OpenDescriptorCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Reads until the peer closes; returns what came.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

template <typename TPredicate>
bool WaitUntil(TPredicate done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50us);
    }
    return true;
}

std::unique_ptr<TScTCPServerThread> Listen(TScTCPServerThread::TEvents events, int32_t maxConnections = 0,
                                           int backlog = 16) {
    return std::make_unique<TScTCPServerThread>(std::move(events), "127.0.0.1", 0, TIPVersion::ivIPv4, 30, true,
                                                backlog, maxConnections);
}

// ---- TScTCPConnection -------------------------------------------------------------------

TEST(ScTCPConnection, NullTransportIsRefused) {
    try {
        TScTCPConnection connection(static_cast<TCRVioTcp*>(nullptr));
        ADD_FAILURE();
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
    }
    EXPECT_THROW(TScTCPConnection(std::unique_ptr<TCRVioTcp>()), EScError);
}

TEST(ScTCPConnection, CloseCallsDisconnectThenCloseThenThePreviousHandler) {
    TCRVioTcp vio;
    std::vector<std::string> calls;
    vio.SetOnClose([&](TCRVio&) { calls.push_back("previous"); });
    TScTCPConnection connection(&vio);
    EXPECT_FALSE(connection.OwnsVio());
    connection.OnDisconnect = [&](TScTCPConnection&) {
        calls.push_back("disconnect");
        throw std::runtime_error("disconnect failed");
    };
    connection.OnClose = [&](TScTCPConnection&) { calls.push_back("close"); };
    vio.Close();  // the transport reports the handler's exception its own way
    EXPECT_EQ(calls, (std::vector<std::string>{"disconnect", "close", "previous"}));
    EXPECT_TRUE(connection.IsClosed());
}

// The borrowed transport used to keep the destroyed connection's handler: its next close
// called into freed memory (AddressSanitizer reports it).
TEST(ScTCPConnection, DestroyedBorrowerGivesTheTransportItsHandlerBack) {
    TCRVioTcp vio;
    int previousCalls = 0;
    vio.SetOnClose([&](TCRVio&) { ++previousCalls; });
    {
        auto connection = std::make_unique<TScTCPConnection>(&vio);
        connection->OnClose = [](TScTCPConnection&) { FAIL() << "the connection is gone"; };
    }
    vio.Close();
    EXPECT_EQ(previousCalls, 1);
}

TEST(ScTCPConnection, OwnedTransportIsFreedWithTheConnection) {
    int closes = 0;
    {
        auto vio = std::make_unique<TCRVioTcp>();
        vio->SetOnClose([&](TCRVio&) { ++closes; });
        TScTCPConnection connection(std::move(vio));
        EXPECT_TRUE(connection.OwnsVio());
    }
    EXPECT_EQ(closes, 1);  // closed by its destructor, through the connection's handler
}

// ---- TScTCPServerThread -----------------------------------------------------------------

// Several clients at once through the listener: each accepted transport echoes on its own
// thread.
TEST(ScTCPServerThread, EchoesForSeveralClientsAtOnce) {
    std::mutex lock;
    std::vector<std::jthread> echoes;
    TScTCPServerThread::TEvents events;
    events.OnAccept = [&](TScTCPServerThread&, std::unique_ptr<TCRVioTcp>& accepted) {
        std::scoped_lock guard(lock);
        echoes.emplace_back([vio = std::move(accepted)] {
            uint8_t buffer[512];
            int32_t n;
            while ((n = vio->ReadNoWait(buffer)) > 0) {
                vio->Write(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
            }
            vio->Close();
        });
    };
    auto server = Listen(events);
    server->Start();
    const int32_t port = server->LocalPort();
    std::vector<std::jthread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            const int fd = ConnectLoopback(port);
            ASSERT_GE(fd, 0);
            const std::string message = "client " + std::to_string(c) + std::string(1000 + c, 'x');
            ASSERT_EQ(::send(fd, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
            ::shutdown(fd, SHUT_WR);
            good += ReadAll(fd) == message;
            ::close(fd);
        });
    }
    clients.clear();
    EXPECT_EQ(good, 6);
    server.reset();
    std::scoped_lock guard(lock);
    echoes.clear();
}

TEST(ScTCPServerThread, ConnectionLimitEndsAccepting) {
    std::atomic<int> accepted{0}, stops{0};
    TScTCPServerThread::TEvents events;
    events.OnAccept = [&](TScTCPServerThread&, std::unique_ptr<TCRVioTcp>&) { ++accepted; };
    events.OnStop = [&](TScTCPServerThread&) { ++stops; };
    auto server = Listen(events, 2);
    server->Start();
    const int32_t port = server->LocalPort();
    const int first = ConnectLoopback(port), second = ConnectLoopback(port);
    ASSERT_TRUE(WaitUntil([&] { return server->Stopped(); }));
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(ConnectLoopback(port), -1) << "the listener is closed after the limit";
    ::close(first);
    ::close(second);
}

TEST(ScTCPServerThread, CheckLimitStopsBeforeAccepting) {
    std::atomic<int> accepted{0};
    TScTCPServerThread::TEvents events;
    events.OnAccept = [&](TScTCPServerThread&, std::unique_ptr<TCRVioTcp>&) { ++accepted; };
    events.OnCheckLimit = [](TScTCPServerThread&, bool& stop) { stop = true; };
    auto server = Listen(events);
    const int client = ConnectLoopback(server->LocalPort());
    server->Start();
    ASSERT_TRUE(WaitUntil([&] { return server->Stopped(); }));
    EXPECT_EQ(accepted, 0);
    ::close(client);
}

// A client that connected before Start is accepted after it; without an OnAccept handler
// the connection is closed at once (the client reads end of stream).
TEST(ScTCPServerThread, EarlyClientIsAcceptedAndClosedWithoutAHandler) {
    std::atomic<int> starts{0};
    TScTCPServerThread::TEvents events;
    events.OnStart = [&](TScTCPServerThread&) { ++starts; };
    auto server = Listen(events);
    const int client = ConnectLoopback(server->LocalPort());
    ASSERT_GE(client, 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server->ConnectionCount(), 0);
    server->Start();
    EXPECT_EQ(ReadAll(client), "");
    EXPECT_EQ(server->ConnectionCount(), 1);
    EXPECT_EQ(starts, 1);
    ::close(client);
}

// A hand-over whose handler raises used to leave the accepted socket open: 1,000 of them
// leave the process's descriptor count where it was.
TEST(ScTCPServerThread, RaisingHandOversLeakNoDescriptor) {
    const int before = OpenDescriptorCount();
    {
        std::atomic<int> errors{0};
        TScTCPServerThread::TEvents events;
        events.OnAccept = [](TScTCPServerThread&, std::unique_ptr<TCRVioTcp>&) {
            throw std::runtime_error("no room for this client");
        };
        events.OnError = [&](TScTCPServerThread&, const std::exception&) { ++errors; };
        auto server = Listen(events);
        server->Start();
        const int32_t port = server->LocalPort();
        for (int i = 0; i < 1000; ++i) {
            const int client = ConnectLoopback(port);
            ASSERT_GE(client, 0) << i;
            ASSERT_TRUE(WaitUntil([&] { return errors.load() == i + 1; })) << i;
            EXPECT_EQ(ReadAll(client), "") << "the refused connection is closed";
            ::close(client);
        }
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Stopping the listener while clients keep connecting ends cleanly.
TEST(ScTCPServerThread, StopsCleanlyWhileClientsConnect) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> accepted{0};
        TScTCPServerThread::TEvents events;
        events.OnAccept = [&](TScTCPServerThread&, std::unique_ptr<TCRVioTcp>&) { ++accepted; };
        // A backlog the clients cannot fill: a dropped SYN would hold a client for a second.
        auto server = Listen(events, 0, 512);
        server->Start();
        const int32_t port = server->LocalPort();
        std::atomic<bool> stop{false};
        std::vector<std::jthread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&] {
                while (!stop) {
                    const int fd = ConnectLoopback(port);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            });
        }
        EXPECT_TRUE(WaitUntil([&] { return accepted.load() > 10; })) << accepted.load();
        server.reset();  // terminates, wakes and joins the thread, closes the listener
        stop = true;
        clients.clear();
    }
}

// A never-started listener is stopped by its destructor too.
TEST(ScTCPServerThread, NeverStartedListenerStops) {
    std::atomic<int> starts{0};
    TScTCPServerThread::TEvents events;
    events.OnStart = [&](TScTCPServerThread&) { ++starts; };
    Listen(events).reset();
    EXPECT_EQ(starts, 0);
}

TEST(ScTCPServerThread, PortInUseLeavesTheConstructor) {
    TScTCPServerThread::TEvents events;
    auto server = Listen(events);
    EXPECT_THROW(TScTCPServerThread(events, "127.0.0.1", server->LocalPort(), TIPVersion::ivIPv4, 30, true, 3, 0),
                 SocketException);
}

// With the descriptor table full, accept fails while the connection stays pending; the
// thread used to retry at full speed. It pauses between tries now. Runs in a child, whose
// descriptor limit can be lowered without harming the test runner.
TEST(ScTCPServerThread, FailingAcceptDoesNotSpin) {
#if defined(HALVIK_UNDER_TSAN)
    GTEST_SKIP() << "fork with threads is not run under ThreadSanitizer";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> errors{0};
        std::atomic<bool> started{false};
        TScTCPServerThread::TEvents events;
        events.OnStart = [&](TScTCPServerThread&) { started = true; };
        events.OnError = [&](TScTCPServerThread&, const std::exception&) { ++errors; };
        auto server = Listen(events);
        // Everything that needs a descriptor happens first: the client's socket, the
        // thread's start, and the failure raised below once (a sanitizer's first check of
        // a type may need a descriptor; later ones use its cache).
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        try {
            throw SocketException("warm-up", EMFILE);
        } catch (const std::exception& e) {
            events.OnError(*server, e);
            errors = 0;
        }
        server->Start();
        WaitUntil([&] { return started.load(); });
        // No descriptor left for accept: the limit is the lowest number free now.
        const int probe = ::dup(0);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlimit saved = limit;
        limit.rlim_cur = static_cast<rlim_t>(probe);
        ::close(probe);
        setrlimit(RLIMIT_NOFILE, &limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server->LocalPort()));
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // The first failed accept (a loaded machine may take a while to get there), then the
        // pace of the retries: about five in half a second with the pause, thousands without
        // it (a loaded machine makes fewer, never more).
        const bool failed = WaitUntil([&] { return errors.load() >= 1; }, 20s);
        const int first = errors.load();
        std::this_thread::sleep_for(500ms);
        const int failures = errors.load() - first;
        setrlimit(RLIMIT_NOFILE, &saved);  // the thread's end may need a descriptor again
        server.reset();
        ::close(client);
        _exit(!failed ? 9 : failures <= 20 ? 0 : 10 + std::min(failures, 100));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 9) << "no accept failed";
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 9)
        << "failed accepts in 500 ms: " << WEXITSTATUS(status) - 10;
}

}  // namespace
