// The TCP transport under several threads and slow or failing peers: closing from two threads
// after a timed connect, an abandoned name lookup, each direction's failure kept apart, the
// wake-up of a waiting receive, and the resolver's own message for an unknown host.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/CRVioTcp.h"
#include "tests/net/LoopbackPeer.h"

namespace halvik {
namespace {

using test::Pattern;
using test::TLoopbackPeer;
using Clock = std::chrono::steady_clock;

double SecondsSinceStart(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether, within five seconds, the kernel shows an IPv4 connect to the port that has sent its
// SYN and waits for the answer (SYN_SENT): the connect is under way.
bool ConnectUnderWay(int port) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = remote.find(':');
            if (state == "02" && colon != std::string::npos &&
                std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (Clock::now() < deadline);
    return false;
}

// A peer that accepts any number of connections and holds each open until the client closes.
class TAcceptingPeer {
public:
    TAcceptingPeer()
        : FPeer(nullptr, false, 64) {
        FThread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(FPeer.ListenFd(), nullptr, nullptr);
                if (fd < 0) {
                    return;  // the listener was shut down
                }
                std::scoped_lock lock(FLock);
                FAccepted.push_back(fd);
            }
        });
    }
    ~TAcceptingPeer() {
        ::shutdown(FPeer.ListenFd(), SHUT_RDWR);
        FThread.join();
        for (const int fd : FAccepted) {
            ::close(fd);
        }
    }
    int Port() const { return FPeer.Port(); }

private:
    TLoopbackPeer FPeer;
    std::mutex FLock;
    std::vector<int> FAccepted;
    std::thread FThread;
};

// Two threads close a transport that connected through its connector (a connect time-out is
// set), at the same moment; the destructor closes a third time. The connector must be stopped
// exactly once (AddressSanitizer sees a double free, ThreadSanitizer the race otherwise).
TEST(TcpTransportThreads, TwoClosesAfterATimedConnectAreSafe) {
    TAcceptingPeer peer;
    for (int round = 0; round < 40; ++round) {
        auto vio = std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
        vio->SetConnectionTimeout(5);
        vio->Connect();
        ASSERT_TRUE(vio->GetConnected());
        std::atomic<int> ready{0};
        auto closer = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            vio->Close();
        };
        std::thread a(closer);
        std::thread b(closer);
        a.join();
        b.join();
        EXPECT_FALSE(vio->GetConnected());
        vio.reset();
    }
}

// A resolver that takes its time, as a slow name service does; released by the test. Its
// state is shared with the lookups, which may outlive the test (nobody waits for them).
class TSlowResolver {
public:
    explicit TSlowResolver(std::chrono::milliseconds delay) : FState(std::make_shared<TState>()) {
        SetNameResolver([state = FState, delay](const std::string& host, TIPVersion version, int32_t& error) {
            {
                std::unique_lock lock(state->Lock);
                state->Changed.wait_for(lock, delay, [&] { return state->Released; });
            }
            return GetAddressInfo(host, version, error);
        });
    }
    ~TSlowResolver() {
        Release();
        SetNameResolver(nullptr);
    }
    void Release() {
        std::scoped_lock lock(FState->Lock);
        FState->Released = true;
        FState->Changed.notify_all();
    }

private:
    struct TState {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Released = false;
    };
    std::shared_ptr<TState> FState;
};

// Close from another thread while a timed connect is in progress, inside the name lookup or
// inside the connect to a listener that never answers, on a connector thread (a resolver in
// place) or on the calling thread (a numeric address, no resolver): Close returns at once and
// so does the connect, with "Socket was aborted".
TEST(TcpTransportThreads, CloseDuringATimedConnectEndsIt) {
    TLoopbackPeer listener(nullptr, false, 0);
    ASSERT_TRUE(listener.Bound());
    // Fill the accept queue: connects there do not answer.
    std::vector<std::unique_ptr<TCRVioTcp>> fillers;
    for (int i = 0; i < 2; ++i) {
        auto filler = std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", listener.Port(), TIPVersion::ivIPv4);
        filler->SetConnectionTimeout(1);
        try {
            filler->Connect();
            fillers.push_back(std::move(filler));
        } catch (const SocketException&) {
        }
    }
    enum class TWhere { InsideLookup, ConnectorThread, CallingThread };
    for (const TWhere where : {TWhere::InsideLookup, TWhere::ConnectorThread, TWhere::CallingThread}) {
        const int row = static_cast<int>(where);
        auto entered = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        if (where != TWhere::CallingThread) {
            SetNameResolver([entered, released, where](const std::string& host, TIPVersion version,
                                                       int32_t& error) {
                entered->set_value();
                if (where == TWhere::InsideLookup) {
                    released.wait_for(std::chrono::seconds(10));
                }
                return GetAddressInfo(host, version, error);
            });
        }
        TCRVioTcp vio(nullptr, "", "127.0.0.1", listener.Port(), TIPVersion::ivIPv4);
        vio.SetConnectionTimeout(10);
        auto connect = std::async(std::launch::async, [&]() -> std::string {
            try {
                vio.Connect();
                return "connected";
            } catch (const SocketException& e) {
                return e.what();
            }
        });
        if (where != TWhere::CallingThread) {
            ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        }
        if (where != TWhere::InsideLookup) {
            ASSERT_TRUE(ConnectUnderWay(listener.Port())) << row;  // now inside the connect
        }
        const auto start = Clock::now();
        vio.Close();
        EXPECT_LT(SecondsSinceStart(start), 0.5) << row;
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(2)), std::future_status::ready) << row;
        EXPECT_EQ(connect.get(), "Socket was aborted") << row;
        EXPECT_FALSE(vio.GetConnected());
        vio.Close();
        release->set_value();
        SetNameResolver(nullptr);
    }
}

TEST(TcpTransportThreads, AbandonedNameLookupDoesNotHoldUpCloseOrDestruction) {
    TSlowResolver resolver(std::chrono::seconds(4));
    auto vio = std::make_unique<TCRVioTcp>(nullptr, "", "localhost", 1, TIPVersion::ivIPv4);
    vio->SetConnectionTimeout(1);
    const auto start = Clock::now();
    try {
        vio->Connect();
        FAIL() << "connected";
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "Cannot connect to server on host 'localhost': Connection timed out");
    }
    EXPECT_LT(SecondsSinceStart(start), 2.5);
    const auto closeStart = Clock::now();
    vio->Close();
    vio->Close();
    vio.reset();
    EXPECT_LT(SecondsSinceStart(closeStart), 0.5);  // not the 3 s the lookup still has to go
    resolver.Release();
}

TEST(TcpTransportThreads, UnknownHostReportsTheResolversMessage) {
    for (const int32_t timeout : {0, 5}) {
        TCRVioTcp vio(nullptr, "", "no-such-host.invalid", 1, TIPVersion::ivIPv4);
        vio.SetConnectionTimeout(timeout);
        try {
            vio.Connect();
            FAIL() << "connected";
        } catch (const SocketException& e) {
            const int32_t code = e.ErrorCode();
            EXPECT_NE(code, 0) << e.what();
            const std::string expected = VioFormat("Unknown host 'no-such-host.invalid':\r\n%s.\r\nSocket Error Code: %d($%X)",
                                                   ResolverErrorText(code).c_str(), code, code);
            EXPECT_EQ(e.what(), expected);
            if (code < 0) {
                EXPECT_EQ(ResolverErrorText(code), gai_strerror(code));
            }
        }
    }
}

// A receive fails (its time-out) and a send fails (the peer reset the connection): each
// direction keeps its own failure, and LastError follows the one that failed last.
TEST(TcpTransportThreads, EachDirectionKeepsItsOwnFailure) {
    std::promise<void> resetNow;
    auto reset = resetNow.get_future();
    TLoopbackPeer peer([&](int fd) {
        reset.wait();
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        // Closed by the peer object right after: with linger 0 that sends a reset.
    });
    TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
    vio.Connect();
    vio.SetReceiveTimeout(1);
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(vio.ReadNoWait(buffer), 0);
    EXPECT_EQ(vio.LastReceiveErrorCode(), EAGAIN);
    EXPECT_EQ(vio.LastSendErrorCode(), 0);
    resetNow.set_value();
    const std::vector<uint8_t> bytes(4096, 1);
    const auto start = Clock::now();
    while (vio.Write(bytes) == 4096 && SecondsSinceStart(start) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int32_t sendCode = vio.LastSendErrorCode();
    EXPECT_TRUE(sendCode == EPIPE || sendCode == ECONNRESET) << vio.LastSendError();
    EXPECT_NE(vio.LastSendError().find("Error on data writing to the connection:"), std::string::npos);
    EXPECT_EQ(vio.LastReceiveErrorCode(), EAGAIN);
    EXPECT_NE(vio.LastReceiveError().find("Error on data reading from the connection:"), std::string::npos);
    EXPECT_EQ(vio.LastErrorCode(), sendCode);
}

TEST(TcpTransportThreads, WakeupEndsAnUnlimitedWaitAndDataEndsItToo) {
    std::promise<void> sendNow;
    auto send = sendNow.get_future();
    TLoopbackPeer peer([&](int fd) {
        send.wait();
        TLoopbackPeer::SendAll(fd, Pattern(3));
        TLoopbackPeer::WaitForClose(fd);
    });
    TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
    vio.Connect();
    TVioWakeup wakeup;
    auto waiter = std::async(std::launch::async, [&] { return vio.WaitForDataOrWakeup(-1, wakeup); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    wakeup.Signal();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(wakeup.IsSignalled());
    wakeup.Reset();
    EXPECT_FALSE(wakeup.IsSignalled());
    EXPECT_FALSE(vio.WaitForDataOrWakeup(50, wakeup));  // a time-out, nothing arrived
    sendNow.set_value();
    EXPECT_TRUE(vio.WaitForDataOrWakeup(5000, wakeup));
    // One byte taken: the other two sit in the read-ahead buffer, and they count.
    std::vector<uint8_t> one(1);
    ASSERT_EQ(vio.Read(one), 1);
    wakeup.Signal();
    EXPECT_TRUE(vio.WaitForDataOrWakeup(-1, wakeup));
}

TEST(TcpTransportThreads, ShutdownReceiveEndsABlockedReceiveButSendsStillGo) {
    std::promise<std::vector<uint8_t>> received;
    TLoopbackPeer peer([&](int fd) { received.set_value(TLoopbackPeer::ReceiveAll(fd, 5)); });
    TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
    vio.Connect();
    vio.SetReceiveTimeout(0);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(8);
        return vio.ReadNoWait(buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vio.ShutdownReceive();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(vio.Write(Pattern(5)), 5);
    auto bytes = received.get_future();
    ASSERT_EQ(bytes.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(bytes.get(), Pattern(5));
}

}  // namespace
}  // namespace halvik
