// Port forwarding through a private sshd (AllowTcpForwarding yes) on loopback: local forwarding
// to an HTTP server (curl) and to the echo server (half-close, the 33rd connection, a channel
// open that times out), dynamic forwarding as SOCKS 5 and 4 (curl) with a refused destination
// and a malformed request, remote forwarding on port 0 and on a fixed port (also requested
// while keep-alives wait for a server that is stopped), and 32 flows while the client
// disconnects. Channel components over a bare SSH-2 connection (no client): a direct channel,
// a remote forwarding whose forwarded connections are answered by components given the
// server's request, and what the connection's release leaves. Loading: the TLS client, the SSH
// client and a channel component record a connect and make it in Loaded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHChannel.h"
#include "security/ssh/ScSSHClient.h"
#include "security/ssh/ScSSHConnectionParameter.h"
#include "security/tls/ScSSLClient.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/security/SshClientTestUtil.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshTestClient.h"
#include "tests/security/SshdPeer.h"

namespace halvik {
namespace {

// A TCP connection to 127.0.0.1:port (or [::1]:port) whose reads give up after 20 seconds; -1
// when refused.
int ConnectLocal(int port, bool ipv6 = false) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    sockaddr_in6 address6{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(static_cast<uint16_t>(port));
    address6.sin6_addr = in6addr_loopback;
    const int connected = ipv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&address6), sizeof(address6))
                               : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (connected != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Everything until the peer's end (or a failure or the read limit).
std::vector<uint8_t> ReadUntilEnd(int fd) {
    std::vector<uint8_t> received;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return received;
        }
        received.insert(received.end(), buffer, buffer + n);
    }
}

// Whether the peer ends the connection (an orderly end, after any bytes) before the read limit.
bool PeerCloses(int fd) {
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return n == 0;
        }
    }
}

// Over fd (closed here): sends data from a thread of its own, shuts the write side, reads until
// the peer's end.
std::vector<uint8_t> HalfCloseRoundTrip(int fd, const std::vector<uint8_t>& data) {
    if (fd == -1) {
        return {};
    }
    auto writer = std::async(std::launch::async, [&] {
        SendAll(fd, data);
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<uint8_t> received = ReadUntilEnd(fd);
    writer.get();
    ::close(fd);
    return received;
}

std::vector<uint8_t> ForwardRandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    DefaultKeyRandom().Random(bytes);
    return bytes;
}

// One byte there and back: the flow through the forwarding is up.
bool Echoes(int fd) {
    const std::vector<uint8_t> one{42};
    uint8_t back = 0;
    return SendAll(fd, one) && ::recv(fd, &back, 1, 0) == 1 && back == 42;
}

// curl with args; its output, and whether it succeeded.
std::pair<std::string, bool> Curl(const std::string& args) {
    const std::string command = "curl -s --max-time 30 " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {std::string(), false};
    }
    std::string output;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {output, status == 0};
}

// The body of http_body_server.py for size bytes.
bool IsBody(const std::string& body, size_t size) {
    if (body.size() != size) {
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<uint8_t>(body[i]) != i % 251) {
            return false;
        }
    }
    return true;
}

// The socket inodes the processes hold (their "socket:[inode]" descriptors).
std::set<std::string> SocketInodes(const std::vector<pid_t>& pids) {
    std::set<std::string> inodes;
    for (const pid_t pid : pids) {
        std::error_code error;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error && target.rfind("socket:[", 0) == 0) {
                inodes.insert(target.substr(8, target.size() - 9));
            }
        }
    }
    return inodes;
}

// The local address (hex, as /proc/net/tcp writes it) of a listening TCP socket on port that
// one of owners holds; of an IPv6 one with table "/proc/net/tcp6". Empty when none does. The
// owners matter: on a busy machine another test's listener may hold the same port on the other
// loopback address.
std::string ListeningAddress(int port, const std::vector<pid_t>& owners, const char* table = "/proc/net/tcp") {
    const std::set<std::string> inodes = SocketInodes(owners);
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.substr(local.find(':') + 1) == wanted && inodes.count(inode) != 0) {
            return local.substr(0, local.find(':'));
        }
    }
    return std::string();
}

constexpr const char* Loopback = "0100007F";
constexpr const char* Loopback6 = "00000000000000000000000001000000";

template <class TCondition>
bool WaitUntil(TCondition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class SshForwardingSshd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FSshd = test::StartSshd("AllowTcpForwarding yes\n");
        FEcho = std::make_unique<test::TPythonServer>("tcp_echo_server.py", "socket", std::vector<std::string>{});
        FHttp = std::make_unique<test::TPythonServer>("http_body_server.py", "http.server", std::vector<std::string>{});
    }
    static void TearDownTestSuite() {
        FHttp.reset();
        FEcho.reset();
        FSshd.reset();
    }
    void SetUp() override {
        if (!FSshd->Available()) {
            GTEST_SKIP() << FSshd->SkipReason();
        }
        ASSERT_TRUE(FEcho->Available()) << FEcho->SkipReason();
        ASSERT_TRUE(FHttp->Available()) << FHttp->SkipReason();
        FClient = test::RootClient(FSshd->Port());
    }
    void TearDown() override { FClient.reset(); }

    // A forwarding channel of the client, connected: local to destPort unless dynamic or remote.
    std::unique_ptr<TScSSHChannel> Forwarding(int destPort, bool dynamic = false, bool remote = false,
                                              int sourcePort = 0) {
        auto channel = std::make_unique<TScSSHChannel>();
        channel->SetClient(FClient.get());
        channel->SetDirect(false);
        channel->SetDynamic(dynamic);
        channel->SetRemote(remote);
        channel->SetSourcePort(sourcePort);
        channel->SetDestHost("127.0.0.1");
        channel->SetDestPort(destPort);
        channel->SetTimeout(10);
        return channel;
    }

    // sshd's processes: the ones that hold a remote forwarding's listeners.
    static std::vector<pid_t> SshdProcesses() {
        std::vector<pid_t> pids = test::Descendants(FSshd->Pid());
        pids.push_back(FSshd->Pid());
        return pids;
    }

    // A connection to a forwarding's port on loopback; -1 when refused. For a remote forwarding
    // sshd binds both loopback addresses on the port it got; where another socket holds that
    // port on one of them (a busy machine: other tests' listeners and connections) only the
    // other listens, and the forwarding has succeeded all the same: the connection goes where
    // sshd listens, never to the other listener. A local forwarding's listener is this
    // process's, on 127.0.0.1.
    static int ConnectForwarded(int port) {
        const std::vector<pid_t> sshd = SshdProcesses();
        if (ListeningAddress(port, sshd).empty() && !ListeningAddress(port, sshd, "/proc/net/tcp6").empty()) {
            return ConnectLocal(port, true);
        }
        return ConnectLocal(port);
    }

    static std::unique_ptr<test::TSshdPeer> FSshd;
    static std::unique_ptr<test::TPythonServer> FEcho;
    static std::unique_ptr<test::TPythonServer> FHttp;
    std::unique_ptr<TScSSHClient> FClient;
};

std::unique_ptr<test::TSshdPeer> SshForwardingSshd::FSshd;
std::unique_ptr<test::TPythonServer> SshForwardingSshd::FEcho;
std::unique_ptr<test::TPythonServer> SshForwardingSshd::FHttp;

// Local forwarding: the listener takes loopback only (GatewayPorts false); curl fetches through
// it byte for byte (HTTP/1.1 and 1.0). To the echo server, a client that sends and then shuts
// its write side gets the whole reply and then the end: its end of input went on as EOF, not as
// a close that would have lost the reply, and the server's close came back as the socket's end.
// A port in use fails the connect with the bind error.
TEST_F(SshForwardingSshd, LocalForwardingCarriesHttpAndHalfClose) {
    auto http = Forwarding(FHttp->Port());
    http->Connect();
    ASSERT_TRUE(http->IsConnected());
    const int httpPort = http->GetListenPort();
    ASSERT_GT(httpPort, 0);
    EXPECT_EQ(ListeningAddress(httpPort, {::getpid()}), Loopback);
    for (const char* version : {"", "--http1.0 "}) {
        const auto [body, ok] = Curl(std::string(version) + "http://127.0.0.1:" + std::to_string(httpPort) + "/3000000");
        EXPECT_TRUE(ok) << version;
        EXPECT_TRUE(IsBody(body, 3000000)) << version << " got " << body.size() << " bytes";
    }

    auto echo = Forwarding(FEcho->Port());
    echo->Connect();
    const int echoPort = echo->GetListenPort();
    for (const size_t size : {size_t{0}, size_t{1}, size_t{70000}, size_t{5} << 20}) {
        const std::vector<uint8_t> sent = ForwardRandomBytes(size);
        EXPECT_TRUE(HalfCloseRoundTrip(ConnectForwarded(echoPort), sent) == sent) << size;
    }

    auto taken = Forwarding(FEcho->Port(), false, false, echoPort);
    try {
        taken->Connect();
        ADD_FAILURE() << "a second listener on the same port";
    } catch (const SocketException& error) {
        EXPECT_NE(error.ErrorCode(), 0) << error.Message();
    }
    EXPECT_FALSE(taken->IsConnected());

    http->Disconnect();
    EXPECT_FALSE(http->IsConnected());
    EXPECT_EQ(ConnectLocal(httpPort), -1);
}

// The end of a forwarding is reported like a channel's: OnDisconnect, then
// AfterChannelDisconnect, once, when Disconnect stops the local listener or cancels the remote
// forwarding, before Disconnect returns; when the client's disconnect ends it, through the event
// processor. A forwarding that never started reports nothing.
TEST_F(SshForwardingSshd, ForwardingEndReportedOnce) {
    struct TRow {
        bool Dynamic, Remote;
    };
    const TRow rows[] = {{false, false}, {true, false}, {false, true}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.Dynamic) + std::to_string(row.Remote));
        auto forwarding = Forwarding(FEcho->Port(), row.Dynamic, row.Remote);
        std::string events;
        forwarding->SetOnDisconnect([&] { events += "D"; });
        forwarding->SetAfterChannelDisconnect([&](TScSSHCustomChannel& sender, TScSSHChannelInfo&) {
            events += &sender == forwarding.get() ? "A" : "?";
        });
        forwarding->Connect();
        ASSERT_TRUE(forwarding->IsConnected());
        if (!row.Dynamic) {
            const std::vector<uint8_t> sent = ForwardRandomBytes(1000);
            const std::vector<uint8_t> received = HalfCloseRoundTrip(ConnectForwarded(forwarding->GetListenPort()), sent);
            EXPECT_TRUE(received == sent) << received.size() << " bytes came back";
        }
        EXPECT_EQ(events, "");
        forwarding->Disconnect();
        EXPECT_EQ(events, "DA");
        forwarding->Disconnect();
        EXPECT_EQ(events, "DA");
    }

    auto first = Forwarding(FEcho->Port());
    first->Connect();
    auto taken = Forwarding(FEcho->Port(), false, false, first->GetListenPort());
    int ends = 0;
    taken->SetOnDisconnect([&] { ++ends; });
    EXPECT_THROW(taken->Connect(), SocketException);
    taken->Disconnect();
    EXPECT_EQ(ends, 0);

    std::mutex lock;
    std::condition_variable changed;
    std::string events;
    bool onTestThread = false;
    const std::thread::id testThread = std::this_thread::get_id();
    const auto add = [&](const char* event) {
        std::scoped_lock held(lock);
        events += event;
        onTestThread = onTestThread || std::this_thread::get_id() == testThread;
        changed.notify_all();
    };
    first->SetOnDisconnect([&] { add("D"); });
    first->SetAfterChannelDisconnect([&](TScSSHCustomChannel&, TScSSHChannelInfo&) { add("A"); });
    FClient->Disconnect();
    std::unique_lock held(lock);
    EXPECT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return events == "DA"; })) << events;
    EXPECT_FALSE(onTestThread);
    held.unlock();
    first->Disconnect();
    held.lock();
    EXPECT_EQ(events, "DA");
}

// 32 flows live at once; the 33rd connection is accepted and closed at once, with both events.
// Once a flow ends, the next connection is carried again.
TEST_F(SshForwardingSshd, ThirtyThirdLocalConnectionIsClosed) {
    auto echo = Forwarding(FEcho->Port());
    std::atomic<int> connects{0}, disconnects{0};
    echo->OnSocketConnect = [&](const std::string&) { ++connects; };
    echo->OnSocketDisconnect = [&](const std::string&) { ++disconnects; };
    echo->Connect();
    const int port = echo->GetListenPort();
    std::vector<int> open;
    for (int i = 0; i < 32; ++i) {
        open.push_back(ConnectLocal(port));
        ASSERT_TRUE(Echoes(open.back())) << i;
    }
    const int extra = ConnectLocal(port);
    uint8_t byte = 0;
    EXPECT_EQ(::recv(extra, &byte, 1, 0), 0);
    ::close(extra);
    EXPECT_EQ(connects.load(), 33);
    EXPECT_EQ(disconnects.load(), 1);

    ::close(open.back());
    open.pop_back();
    EXPECT_TRUE(WaitUntil([&] { return disconnects.load() == 2; }));
    const int again = ConnectLocal(port);
    EXPECT_TRUE(Echoes(again));
    ::close(again);
    for (const int fd : open) {
        ::close(fd);
    }
}

// Dynamic forwarding: curl through it as SOCKS 5 (address and host name) and SOCKS 4. A refused
// destination (the server's OPEN_FAILURE) and a request that is no SOCKS each end in a closed
// connection; the socket is freed once (AddressSanitizer) and the listener goes on accepting.
TEST_F(SshForwardingSshd, DynamicForwardingAsSocks) {
    auto socks = Forwarding(0, true);
    // The failures reach OnChannelError with the component's channel information, and OnError
    // is then left out.
    std::atomic<int> channelErrors{0};
    std::atomic<int> errors{0};
    socks->OnChannelError = [&](TScSSHCustomChannel& sender, TScSSHChannelInfo& info, const std::exception&) {
        channelErrors += &sender == socks.get() && &info == &socks->ChannelInfo() ? 1 : 100;
    };
    socks->OnError = [&](const std::exception&) { ++errors; };
    socks->Connect();
    const std::string proxy = "127.0.0.1:" + std::to_string(socks->GetListenPort());
    const std::string target = "http://127.0.0.1:" + std::to_string(FHttp->Port()) + "/200000";
    const std::string byName = "http://localhost:" + std::to_string(FHttp->Port()) + "/200000";
    for (const std::string& args :
         {"--socks5 " + proxy + " " + target, "--socks5-hostname " + proxy + " " + byName,
          "--socks4 " + proxy + " " + target}) {
        const auto [body, ok] = Curl(args);
        EXPECT_TRUE(ok && IsBody(body, 200000)) << args << ": " << body.size() << " bytes";
    }

    const test::TSshdPeer::TRefusingPort closedPort;
    EXPECT_FALSE(
        Curl("--socks5 " + proxy + " http://127.0.0.1:" + std::to_string(closedPort.Port()) + "/").second);
    const int fd = ConnectLocal(socks->GetListenPort());
    const std::string junk = "GET / HTTP/1.0\r\n\r\n";
    SendAll(fd, std::vector<uint8_t>(junk.begin(), junk.end()));
    ReadUntilEnd(fd);
    ::close(fd);
    const auto [body, ok] = Curl("--socks5 " + proxy + " " + target);
    EXPECT_TRUE(ok && IsBody(body, 200000)) << "after the failures";
    EXPECT_GE(channelErrors.load(), 1);
    EXPECT_LT(channelErrors.load(), 100);
    EXPECT_EQ(errors.load(), 0);
}

// A local forwarding whose channel open gets no answer (the sshd processes serving the
// connection are stopped) closes that connection after the time-out; once the server runs
// again, the listener carries the next one.
TEST_F(SshForwardingSshd, ChannelOpenTimeOutClosesTheConnection) {
    auto echo = Forwarding(FEcho->Port());
    echo->SetTimeout(1);
    echo->Connect();
    const int port = echo->GetListenPort();
    const std::vector<pid_t> serving = test::Descendants(FSshd->Pid());
    ASSERT_FALSE(serving.empty());
    test::SignalAll(serving, SIGSTOP);
    const int fd = ConnectLocal(port);
    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    test::SignalAll(serving, SIGCONT);
    ::close(fd);
    EXPECT_EQ(got, 0);
    EXPECT_LT(waited, std::chrono::seconds(5));
    const int next = ConnectLocal(port);
    EXPECT_TRUE(Echoes(next));
    ::close(next);
}

// Remote forwarding on port 0 (the port sshd chose comes with its success) and on a fixed port:
// a connection to the port sshd opened reaches the echo server, with half-close. sshd's
// GatewayPorts no binds loopback only; where another program listens on the port on 127.0.0.1,
// sshd listens on [::1] alone and the forwarding carries there. Disconnecting cancels the
// forwarding. A forwarded connection whose destination refuses is closed, and the next
// forwarding still carries.
TEST_F(SshForwardingSshd, RemoteForwardingOnPortZeroAndAFixedPort) {
    // Another program's listener on 127.0.0.1 that never accepts: a connection to it is taken
    // and never answered.
    const test::TLoopbackPeer other(nullptr);
    ASSERT_TRUE(other.Bound());
    struct TCase {
        const char* Name;
        int Requested;
    };
    const TCase cases[] = {
        {"port 0", 0},
        {"a fixed port", test::TSshdPeer::FreePortForPeers()},
        {"a port another listener holds on 127.0.0.1", other.Port()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto remote = Forwarding(FEcho->Port(), false, true, c.Requested);
        remote->Connect();
        ASSERT_TRUE(remote->IsConnected());
        const int port = remote->GetListenPort();
        ASSERT_GT(port, 0);
        if (c.Requested != 0) {
            EXPECT_EQ(port, c.Requested);
        }
        // Loopback only: 127.0.0.1, or [::1] alone where the port was taken on 127.0.0.1.
        const std::string listener = ListeningAddress(port, SshdProcesses());
        const std::string listener6 = ListeningAddress(port, SshdProcesses(), "/proc/net/tcp6");
        if (c.Requested == other.Port()) {
            EXPECT_EQ(listener, "");
            EXPECT_EQ(listener6, Loopback6);
        } else {
            EXPECT_TRUE(listener == Loopback || (listener.empty() && listener6 == Loopback6))
                << listener << " " << listener6;
        }
        const std::vector<uint8_t> sent = ForwardRandomBytes(300000);
        const std::vector<uint8_t> received = HalfCloseRoundTrip(ConnectForwarded(port), sent);
        EXPECT_TRUE(received == sent) << received.size() << " bytes came back";
        remote->Disconnect();
        EXPECT_FALSE(remote->IsConnected());
        EXPECT_TRUE(WaitUntil([&] {
            return ListeningAddress(port, SshdProcesses()).empty() &&
                   ListeningAddress(port, SshdProcesses(), "/proc/net/tcp6").empty();
        }));
    }

    // A destination nobody listens on: each connection sshd forwards is refused (OPEN_FAILURE,
    // a failed connect) and closed by sshd; the forwarding and the connection go on.
    const test::TSshdPeer::TRefusingPort nobody;
    auto refused = Forwarding(nobody.Port(), false, true, 0);
    refused->Connect();
    for (int i = 0; i < 3; ++i) {
        const int fd = ConnectForwarded(refused->GetListenPort());
        ASSERT_NE(fd, -1) << i;
        EXPECT_TRUE(ReadUntilEnd(fd).empty()) << i;
        ::close(fd);
    }
    EXPECT_TRUE(refused->IsConnected());
    auto echo = Forwarding(FEcho->Port(), false, true, 0);
    echo->Connect();
    const std::vector<uint8_t> sent = ForwardRandomBytes(1000);
    EXPECT_TRUE(HalfCloseRoundTrip(ConnectForwarded(echo->GetListenPort()), sent) == sent);
}

// Keep-alives every second wait unanswered while the sshd processes of the connection are
// stopped; a remote forwarding requested meanwhile queues behind them. Once sshd runs again it
// answers in order, the keep-alives with REQUEST_FAILURE first: none of those settles the
// forwarding, which gets its own success and its port.
TEST_F(SshForwardingSshd, RemoteForwardingBehindOutstandingKeepAlives) {
    FClient->Options().SetServerAliveInterval(1);
    FClient->Options().SetServerAliveCountMax(10);
    FClient->Connect();
    const std::vector<pid_t> serving = test::Descendants(FSshd->Pid());
    ASSERT_FALSE(serving.empty());
    test::SignalAll(serving, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto remote = Forwarding(FEcho->Port(), false, true, 0);
    auto connected = std::async(std::launch::async, [&] { remote->Connect(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    test::SignalAll(serving, SIGCONT);
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    connected.get();
    const int port = remote->GetListenPort();
    ASSERT_GT(port, 0);
    const std::vector<uint8_t> sent = ForwardRandomBytes(1000);
    EXPECT_TRUE(HalfCloseRoundTrip(ConnectForwarded(port), sent) == sent);
}

// A remote forwarding whose answer comes after the time-out (sshd's processes stopped for
// longer) fails with seCannotListenPF; the late success is answered by a cancel, so sshd does
// not keep listening on the port for nobody, and the port can be asked for again.
TEST_F(SshForwardingSshd, LateRemoteForwardingSuccessIsCancelled) {
    FClient->Connect();
    const std::vector<pid_t> serving = test::Descendants(FSshd->Pid());
    ASSERT_FALSE(serving.empty());
    const int port = test::TSshdPeer::FreePortForPeers();
    auto remote = Forwarding(FEcho->Port(), false, true, port);
    remote->SetTimeout(1);
    test::SignalAll(serving, SIGSTOP);
    try {
        remote->Connect();
        ADD_FAILURE() << "a forwarding without an answer";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seCannotListenPF);
    }
    test::SignalAll(serving, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(WaitUntil([&] { return ListeningAddress(port, SshdProcesses()).empty(); }));
    remote->SetTimeout(10);
    remote->Connect();
    EXPECT_EQ(remote->GetListenPort(), port);
    const std::vector<uint8_t> sent = ForwardRandomBytes(1000);
    EXPECT_TRUE(HalfCloseRoundTrip(ConnectForwarded(port), sent) == sent);
}

// 32 flows move data both ways while the client disconnects: every flow ends, its socket sees
// the end, nothing hangs (ThreadSanitizer runs this too).
TEST_F(SshForwardingSshd, ThirtyTwoFlowsWhileTheClientDisconnects) {
    auto echo = Forwarding(FEcho->Port());
    echo->Connect();
    const int port = echo->GetListenPort();
    std::vector<std::future<void>> flows;
    std::atomic<int> running{0};
    for (int i = 0; i < 32; ++i) {
        flows.push_back(std::async(std::launch::async, [&] {
            const int fd = ConnectLocal(port);
            if (fd == -1) {
                return;
            }
            ++running;
            const std::vector<uint8_t> block(16384, 7);
            uint8_t back[16384];
            while (SendAll(fd, block) && ::recv(fd, back, sizeof(back), 0) > 0) {
            }
            ::close(fd);
        }));
    }
    EXPECT_TRUE(WaitUntil([&] { return running.load() == 32; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    FClient->Disconnect();
    for (std::future<void>& flow : flows) {
        EXPECT_EQ(flow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    EXPECT_FALSE(echo->IsConnected());
}

// An SSH-2 connection of root without a client component, whose forwarded connections go to
// onForwarded.
std::unique_ptr<test::TSshTestClient> BareConnection(
    int port, std::function<void(TSsh2Connection&, const TChannelRequest&)> onForwarded = {}) {
    auto bare = std::make_unique<test::TSshTestClient>(port, "curve25519-sha256", "ssh-ed25519");
    bare->Parameters.User = "root";
    bare->Parameters.Authentication = atPublicKey;
    bare->Parameters.ClientKey = test::FixtureKey("ed25519256.key");
    bare->Parameters.OnRemotePortForwarding = std::move(onForwarded);
    bare->Connect();
    return bare;
}

// Channel components over a connection given in place of a client. A direct channel carries
// 300 kB through the echo server; its events see the connection information given. A remote
// forwarding asks the bare connection's server to listen; each connection sshd forwards from
// there reaches the connection's handler as a request, which a component given that request
// answers (its events see the connection and the remote mark): the bytes go both ways through
// it. The request is answered once: the component cannot connect with it again, and a handler
// that leaves a request unanswered refuses it (sshd closes that connection; the connection
// goes on). Freeing the connection releases every component on it: none stays connected, the
// forwarding has ended, and each has forgotten the connection (ASan sees any later use).
TEST_F(SshForwardingSshd, ComponentsOverABareConnection) {
    std::mutex lock;
    std::condition_variable answeredCv;
    std::vector<std::unique_ptr<TScSSHChannel>> answered;
    std::vector<TScErrorCode> answerErrors;
    std::atomic<bool> leaveUnanswered{false};
    TSsh2Connection* seen = nullptr;
    auto bare = BareConnection(FSshd->Port(), [&](TSsh2Connection& connection, const TChannelRequest& request) {
        if (leaveUnanswered.load()) {
            return;
        }
        auto answer = std::make_unique<TScSSHChannel>();
        TScSSHChannelUtils::SetConnection(*answer, &connection);
        TScSSHChannelUtils::SetChannelRequest(*answer, request);
        answer->SetDirect(true);
        answer->SetDestHost(request.DestHost);
        answer->SetDestPort(request.DestPort);
        answer->SetTimeout(10);
        answer->Connect();
        std::scoped_lock guard(lock);
        seen = &connection;
        answered.push_back(std::move(answer));
        answeredCv.notify_all();
    });
    TSsh2Connection& connection = bare->Connection();

    TScSSHChannel direct;
    TScSSHChannelUtils::SetConnection(direct, &connection);
    TScSSHChannelUtils::SetClientInfo(direct, &bare->Info());
    direct.SetDirect(true);
    direct.SetDestHost("127.0.0.1");
    direct.SetDestPort(FEcho->Port());
    direct.SetTimeout(10);
    direct.Connect();
    ASSERT_TRUE(direct.IsConnected());
    EXPECT_EQ(direct.ChannelInfo().Client(), &bare->Info());
    EXPECT_FALSE(direct.ChannelInfo().Remote());
    const std::vector<uint8_t> sent = ForwardRandomBytes(300000);
    size_t written = 0;
    const std::vector<uint8_t> received = test::EchoThrough(direct, sent, written);
    EXPECT_EQ(written, sent.size());
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();

    TScSSHChannel remote;
    TScSSHChannelUtils::SetConnection(remote, &connection);
    remote.SetRemote(true);
    remote.SetDestHost("127.0.0.1");
    remote.SetDestPort(FEcho->Port());
    remote.SetTimeout(10);
    remote.Connect();
    ASSERT_TRUE(remote.IsConnected());
    const int port = remote.GetListenPort();
    ASSERT_GT(port, 0);

    const int fd = ConnectForwarded(port);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(SendAll(fd, std::vector<uint8_t>{'p', 'i', 'n', 'g'}));
    TScSSHChannel* answer = nullptr;
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(answeredCv.wait_for(guard, std::chrono::seconds(10), [&] { return !answered.empty(); }));
        answer = answered.front().get();
    }
    EXPECT_EQ(seen, &connection);
    EXPECT_TRUE(answer->IsConnected());
    EXPECT_TRUE(answer->ChannelInfo().Remote());
    EXPECT_FALSE(answer->ChannelInfo().IsSession());
    EXPECT_EQ(answer->ChannelInfo().Client(), &connection);
    EXPECT_EQ(answer->ChannelInfo().DestPort(), FEcho->Port());
    std::vector<uint8_t> ping(4);
    EXPECT_EQ(answer->ReadBuffer(ping), 4u);
    EXPECT_EQ(std::string(ping.begin(), ping.end()), "ping");
    answer->WriteString("pong");
    uint8_t pong[4] = {};
    EXPECT_EQ(::recv(fd, pong, sizeof(pong), MSG_WAITALL), 4);
    EXPECT_EQ(std::string(pong, pong + 4), "pong");
    answer->Disconnect();
    EXPECT_TRUE(PeerCloses(fd));
    ::close(fd);
    EXPECT_EQ(test::ScErrorOf([&] { answer->Connect(); }), seOpenChannelError);
    EXPECT_FALSE(answer->IsConnected());

    leaveUnanswered.store(true);
    const int refused = ConnectForwarded(port);
    ASSERT_NE(refused, -1);
    EXPECT_TRUE(PeerCloses(refused));
    ::close(refused);
    EXPECT_TRUE(connection.IsConnected());
    leaveUnanswered.store(false);

    // One more answered connection stays open while the connection goes.
    const int open = ConnectForwarded(port);
    ASSERT_NE(open, -1);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(answeredCv.wait_for(guard, std::chrono::seconds(10), [&] { return answered.size() == 2; }));
    }
    ASSERT_TRUE(answered.back()->IsConnected());

    bare.reset();
    for (TScSSHCustomChannel* component : {static_cast<TScSSHCustomChannel*>(&direct),
                                           static_cast<TScSSHCustomChannel*>(&remote),
                                           static_cast<TScSSHCustomChannel*>(answered.back().get())}) {
        EXPECT_FALSE(component->IsConnected());
        EXPECT_EQ(TScSSHChannelUtils::Channel(*component), nullptr);
        EXPECT_EQ(test::ScErrorOf([&] { component->Connect(); }), seClientNotDefined);
    }
    EXPECT_EQ(remote.GetListenPort(), -1);
    std::vector<uint8_t> some(4);
    EXPECT_EQ(direct.ReadBuffer(some), 0u);
    EXPECT_TRUE(PeerCloses(open));
    ::close(open);
}

// Loading, for the three components: Connected := True only records the connect (nothing is
// opened; a False meanwhile, as setters that disconnect first send, leaves the record); Loaded
// makes it, or passes its failure on; the record is cleared either way, so a second Loaded does
// nothing.
// The loading members of one component, whatever its class.
struct TLoadable {
    std::function<void()> BeginLoading, Loaded;
    std::function<void(bool)> SetConnected;
    std::function<bool()> IsConnected, IsLoading, Pending;
};

template <typename T, typename TConnected, typename TPending>
TLoadable LoadableOf(T* c, TConnected connected, TPending pending) {
    return TLoadable{[c] { c->BeginLoading(); }, [c] { c->Loaded(); }, [c](bool v) { c->SetConnected(v); },
                     [c, connected] { return (c->*connected)(); }, [c] { return c->IsLoading(); },
                     [c, pending] { return (c->*pending)(); }};
}

TEST_F(SshForwardingSshd, LoadedConnectsWhatWasRecorded) {
    const test::TSshdPeer::TRefusingPort nobody;
    std::vector<std::shared_ptr<void>> keep;
    const auto tls = [&](int port) {
        auto client = std::make_shared<TScSSLClient>();
        client->SetHostName("127.0.0.1");
        client->SetPort(port);
        keep.push_back(client);
        return LoadableOf(client.get(), &TScSSLClient::GetConnected, &TScSSLClient::LoadedConnected);
    };
    const auto ssh = [&](int port) {
        std::shared_ptr<TScSSHClient> client = test::RootClient(port);
        keep.push_back(client);
        return LoadableOf(client.get(), &TScSSHClient::IsConnected, &TScSSHClient::LoadedConnected);
    };
    const auto channel = [&](int destPort) {
        auto component = std::make_shared<TScSSHChannel>();
        component->SetClient(FClient.get());
        component->SetDirect(true);
        component->SetDestHost("127.0.0.1");
        component->SetDestPort(destPort);
        component->SetTimeout(10);
        keep.push_back(component);
        return LoadableOf(component.get(), &TScSSHChannel::IsConnected, &TScSSHChannel::ConnectPending);
    };
    struct TRow {
        const char* Name;
        TLoadable Component;
        bool Connects;
    };
    const TRow rows[] = {
        {"TLS client", tls(FEcho->Port()), true},         {"TLS client, refused", tls(nobody.Port()), false},
        {"SSH client", ssh(FSshd->Port()), true},         {"SSH client, refused", ssh(nobody.Port()), false},
        {"SSH channel", channel(FEcho->Port()), true},    {"SSH channel, refused", channel(nobody.Port()), false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const TLoadable& c = row.Component;
        c.BeginLoading();
        EXPECT_FALSE(c.Pending());
        c.SetConnected(true);
        c.SetConnected(false);
        EXPECT_TRUE(c.IsLoading());
        EXPECT_TRUE(c.Pending());
        EXPECT_FALSE(c.IsConnected());
        bool failed = false;
        try {
            c.Loaded();
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_EQ(failed, !row.Connects);
        EXPECT_EQ(c.IsConnected(), row.Connects);
        EXPECT_FALSE(c.IsLoading());
        EXPECT_FALSE(c.Pending());
        EXPECT_NO_THROW(c.Loaded());
        c.SetConnected(false);
        EXPECT_FALSE(c.IsConnected());
    }
}

}  // namespace
}  // namespace halvik
