// The proxy handshakes against real peers on loopback, each started with a private
// configuration on a free port: dante (SOCKS 4 and 5), microsocks (SOCKS 5 with a password),
// tinyproxy and squid (HTTP CONNECT, with and without Basic credentials); and the server side
// of SOCKS driven by curl through a small forwarding harness. A missing peer skips its cases.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/CRVioTcp.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/net/ProxyPeers.h"
#include "tests/support/ProgramRunner.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using test::HaveProgram;
using test::RunCommand;
using test::FreePort;
using test::TPeer;
using test::TPeerProcess;
// Local names for the pair that TProxyPeers puts into its configurations, so the table below and
// the running peers cannot drift apart.
const char* const kUser = test::kProxyUser;
const char* const kPassword = test::kProxyPassword;
const std::string kBanner = "220 target speaks first\r\n";
using Clock = std::chrono::steady_clock;

// A target that speaks first and then echoes, for any number of connections; on 127.0.0.1
// or ::1.
class TBannerEchoTarget {
public:
    // Binds, listens and only then starts the thread, so Run() sees a finished FListen. Nothing is
    // thrown on failure: a failed bind leaves FPort at 0 and skips listen(), and Bound() then
    // returns false. A test has to check Bound() before it uses Port().
    explicit TBannerEchoTarget(bool ipv6) {
        FListen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        FPort = test::BindLoopback(FListen, ipv6);
        FBound = FPort != 0 && ::listen(FListen, 16) == 0;
        FThread = std::thread([this] { Run(); });
    }
    ~TBannerEchoTarget() {
        // Run() looks at the flag at least every 50 ms. The join has to come before the close,
        // because the thread still polls and accepts on FListen until it returns.
        FStop.store(true);
        FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }
    bool Bound() const { return FBound; }

private:
    void Run() {
        // Entry 0 is the listener for the whole run and entries from 1 up are clients. The loops
        // below rely on that split.
        std::vector<pollfd> fds{{FListen, POLLIN, 0}};
        while (!FStop.load()) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            // Walks from the last client down to index 1, so erasing an entry only shifts ones
            // already visited. With three entries the test and decrement give i = 2, then i = 1,
            // and stop before the listener at 0.
            for (size_t i = fds.size(); i-- > 1;) {
                // Any event counts, not just POLLIN: after a hangup or an error recv() returns 0
                // or -1, and the branch below then drops the client.
                if (fds[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
                } else {
                    ::send(fds[i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
                }
            }
            // New clients are accepted after the client loop, so the vector does not grow while it
            // is walked and a new entry is first looked at after the next poll().
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ::send(fd, kBanner.data(), kBanner.size(), MSG_NOSIGNAL);
                    // The client joins the poll set only after its banner was sent, so no echo can
                    // come before the banner on that connection.
                    fds.push_back({fd, POLLIN, 0});
                }
            }
        }
        // Clients still connected at the stop are closed here; index 0 is left out because the
        // destructor closes the listener.
        for (size_t i = 1; i < fds.size(); ++i) {
            ::close(fds[i].fd);
        }
    }

    int FListen = -1;
    bool FBound = false;
    int FPort = 0;
    // Written by the test's thread and read by Run(), hence atomic.
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

struct PeerCase {
    const char* name;
    TPeer peer;
    TCRSocksVersion version;
    // A colon in this text marks the case as IPv6 and moves the target to ::1.
    const char* host;  // "v4", "v6" or a name; the target's port is added
    bool resolveDns;
    // The text "<system user>" is a marker, replaced at run time by the account TProxyPeers made,
    // whose name holds the process id and so cannot stand in a constant table.
    const char* user;
    const char* password;
    // Compared as a substring of the exception text, so a case can name just the part that
    // matters, such as the HTTP status.
    const char* error;  // expected failure (substring), empty: the banner and an echo
};

// Each name becomes part of a test name, so it must be unique and made of letters and digits. Some
// neighbours differ in one field on purpose: the two DanteSocks5NameResolved cases differ only in
// resolveDns, and SquidWrongCasePassword has the right password with the case of its letters
// swapped, so a comparison that ignores case would show.
const PeerCase kPeerCases[] = {
    {"DanteSocks4", TPeer::pDante, TCRSocksVersion::svSocks4, "127.0.0.1", true, "", "", ""},
    {"DanteSocks4ByName", TPeer::pDante, TCRSocksVersion::svSocks4, "localhost", true, "", "", ""},
    {"DanteSocks5", TPeer::pDante, TCRSocksVersion::svSocks5, "127.0.0.1", true, "", "", ""},
    {"DanteSocks5NameResolvedLocally", TPeer::pDante, TCRSocksVersion::svSocks5, "localhost", true, "", "", ""},
    {"DanteSocks5NameResolvedByProxy", TPeer::pDante, TCRSocksVersion::svSocks5, "localhost", false, "", "", ""},
    {"DanteUserName", TPeer::pDanteAuth, TCRSocksVersion::svSocks5, "127.0.0.1", true, "<system user>", kPassword,
     ""},
    {"DanteWrongPassword", TPeer::pDanteAuth, TCRSocksVersion::svSocks5, "127.0.0.1", true, "<system user>",
     "wrong-pw", "Socks access denided"},
    {"MicrosocksNoAuth", TPeer::pMicrosocks, TCRSocksVersion::svSocks5, "127.0.0.1", true, "", "", ""},
    {"MicrosocksIPv6", TPeer::pMicrosocks, TCRSocksVersion::svSocks5, "::1", true, "", "", ""},
    {"MicrosocksPassword", TPeer::pMicrosocksAuth, TCRSocksVersion::svSocks5, "127.0.0.1", false, kUser, kPassword,
     ""},
    {"MicrosocksWrongPassword", TPeer::pMicrosocksAuth, TCRSocksVersion::svSocks5, "127.0.0.1", false, kUser,
     "wrong-pw", "Socks access denided"},
    {"MicrosocksNoCredentials", TPeer::pMicrosocksAuth, TCRSocksVersion::svSocks5, "127.0.0.1", false, "", "",
     "Socks access denided"},
    {"Tinyproxy", TPeer::pTinyproxy, TCRSocksVersion::svNoSocks, "127.0.0.1", true, "", "", ""},
    {"TinyproxyByName", TPeer::pTinyproxy, TCRSocksVersion::svNoSocks, "localhost", true, "", "", ""},
    {"TinyproxyIPv6", TPeer::pTinyproxy, TCRSocksVersion::svNoSocks, "::1", true, "", "", ""},
    {"TinyproxyBasic", TPeer::pTinyproxyAuth, TCRSocksVersion::svNoSocks, "127.0.0.1", true, kUser, kPassword, ""},
    // tinyproxy answers a CONNECT with wrong credentials with 401.
    {"TinyproxyWrongPassword", TPeer::pTinyproxyAuth, TCRSocksVersion::svNoSocks, "127.0.0.1", true, kUser,
     "wrong-pw", "HTTP error: 401"},
    {"SquidBasic", TPeer::pSquidAuth, TCRSocksVersion::svNoSocks, "127.0.0.1", true, kUser, kPassword, ""},
    {"SquidIPv6", TPeer::pSquidAuth, TCRSocksVersion::svNoSocks, "::1", true, kUser, kPassword, ""},
    {"SquidWrongPassword", TPeer::pSquidAuth, TCRSocksVersion::svNoSocks, "127.0.0.1", true, kUser, "wrong-pw",
     "HTTP error: 407"},
    {"SquidWrongCasePassword", TPeer::pSquidAuth, TCRSocksVersion::svNoSocks, "127.0.0.1", true, kUser,
     "pR0XY-S3CRET", "HTTP error: 407"},
};

// CTest runs each case in a process of its own: each starts only the peer it talks to.
class ProxyPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(ProxyPeer, TunnelsToTheTarget) {
    const auto& c = GetParam();
    // Declared first and so destroyed last: the client and the target are gone before the proxy is
    // killed.
    const test::TProxyPeers peers({c.peer});
    std::string reason;
    // Port 0 stands for "no such peer", and `reason` then holds either the missing program or the
    // log of a peer that did not come up.
    const int proxyPort = peers.PortOf(c.peer, reason);
    if (proxyPort == 0) {
        GTEST_SKIP() << reason;
    }
    const bool ipv6 = std::string(c.host).find(':') != std::string::npos;
    if (ipv6 && !test::HasIPv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    TBannerEchoTarget target(ipv6);
    ASSERT_TRUE(target.Bound());
    TProxyOptions proxy;
    proxy.Hostname = "127.0.0.1";
    proxy.Port = proxyPort;
    proxy.SocksVersion = c.version;
    proxy.ResolveDNS = c.resolveDns;
    proxy.Username = std::string(c.user) == "<system user>" ? peers.SystemUser() : c.user;
    proxy.Password = c.password;
    // IPv4 is passed even for the ::1 cases, as the proxy that the client dials is at 127.0.0.1.
    // The options are handed over by address; `proxy` is declared earlier, so it outlives `vio`.
    TCRVioTcp vio(&proxy, "", c.host, target.Port(), TIPVersion::ivIPv4);
    // Both limits keep a proxy that stops answering from blocking the case for good.
    vio.SetConnectionTimeout(10);
    vio.SetReceiveTimeout(10);
    try {
        vio.Connect();
    } catch (const SocketException& e) {
        const std::string text = e.what();
        // Needed beside the next check: find("") returns 0 for any text, so in a case that should
        // succeed the substring test alone would pass on every exception.
        EXPECT_NE(std::string(c.error), "") << text;
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // An empty password has to be left out, since find("") matches at 0 and would report a
        // leak in each case without credentials.
        if (*c.password != '\0') {
            EXPECT_EQ(text.find(c.password), std::string::npos) << "the password appears in: " << text;
        }
        // A refused client must not look connected with bytes left to read, which a caller could
        // take for data from the target. DataAvailable() is asked only while the socket says it is
        // connected.
        EXPECT_FALSE(vio.GetConnected() && vio.DataAvailable());
        return;
    }
    // Reached only when Connect() returned, so a case that expects a refusal fails here.
    ASSERT_EQ(std::string(c.error), "") << "connected through a proxy that should refuse";
    const std::string ping = "ping through the proxy";
    // The ping goes out before the banner is read. The target sends its banner on accept, so the
    // order of the reply is fixed all the same.
    ASSERT_EQ(vio.Write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())),
              static_cast<int32_t>(ping.size()));
    // Exactly the bytes due: 25 for the banner and 22 for the ping, 47 in all. TCP may split or
    // join them freely, so the loop below reads until the buffer is full. Banner bytes swallowed
    // by the handshake would leave it short and fail the case.
    std::string got(kBanner.size() + ping.size(), '\0');
    size_t done = 0;
    while (done < got.size()) {
        const int32_t n = vio.ReadNoWait(std::span(reinterpret_cast<uint8_t*>(got.data()) + done, got.size() - done));
        ASSERT_GT(n, 0) << vio.LastError();
        done += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, kBanner + ping) << "the banner and the echo arrive intact";
}

INSTANTIATE_TEST_SUITE_P(Peers, ProxyPeer, testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The server side of SOCKS under curl

// Accepts SOCKS clients, reads each request, connects to the destination (a name only this
// harness knows maps to 127.0.0.1, as the SSH server would resolve it), replies and pumps.
class TSocksHarness {
public:
    // The .invalid domain is reserved and does not resolve, so curl can fetch from this name only
    // by passing it on unresolved.
    static constexpr const char* PrivateName = "only.ssh.knows.invalid";

    // Port 0 lets the system choose, so the number can be read only after Bind(). The thread
    // starts last because Run() uses the listener at once.
    TSocksHarness() : FListener(nullptr, "", "127.0.0.1", 0, TIPVersion::ivIPv4) {
        FListener.SetBindAddress("127.0.0.1");
        FListener.Bind();
        FListener.Listen(8);
        FPort = FListener.GetLocalPort();
        FThread = std::thread([this] { Run(); });
    }
    ~TSocksHarness() {
        // The flag is set before the shutdown, so a thread woken from poll() by it finds the flag
        // and returns without calling Accept(). The handle is closed only after the join. A client
        // still being pumped is waited for.
        FStop.store(true);
        FListener.ShutdownSocket(SHUT_RDWR);
        FThread.join();
        FListener.Close();
    }
    int Port() const { return FPort; }

private:
    void Run() {
        while (!FStop.load()) {
            pollfd p{FListener.GetSocketHandle(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            if (FStop.load()) {
                return;
            }
            auto [handle, remote] = FListener.Accept();
            // Serves on this same thread, one client at a time; later clients wait in the listen
            // queue. The accepted connection is owned by Serve() and goes away when that returns.
            Serve(FListener.CreateFromAccepted(handle, remote));
        }
    }

    static void Serve(std::unique_ptr<TCRVioTcp> client) {
        client->SetReceiveTimeout(5);
        std::string host;
        int32_t port = 0;
        try {
            // Nothing is sent from here when the request is refused. The status 91 that the long
            // user id test reads therefore has to come from ReadSocksRequest() itself before it
            // throws.
            client->ReadSocksRequest(host, port);
        } catch (const SocketException&) {
            return;
        }
        // Only the address to dial is replaced; the reply below still gets the host the client
        // asked for.
        const std::string dial = host == PrivateName ? "127.0.0.1" : host;
        TCRVioTcp target(nullptr, "", dial, port, host.find(':') != std::string::npos ? TIPVersion::ivIPv6
                                                                                    : TIPVersion::ivIPv4);
        target.SetConnectionTimeout(5);
        try {
            // The reply follows a successful connect, so the client is told of success only when
            // there is a target. If the connect throws, the client gets no reply from here and
            // just sees its connection end.
            target.Connect();
            client->SendSocksReply(host, port);
        } catch (const SocketException&) {
            return;
        }
        Pump(*client, target);
    }

    static void Pump(TCRVioTcp& a, TCRVioTcp& b) {
        // The order of `fds` matches `ends`, so index i names the same side in both and 1 - i is
        // the other one.
        pollfd fds[2] = {{a.GetSocketHandle(), POLLIN, 0}, {b.GetSocketHandle(), POLLIN, 0}};
        TCRVioTcp* ends[2] = {&a, &b};
        uint8_t buffer[16384];
        // An upper bound for one client, since a connection that stays open and idle would
        // otherwise hold the only serving thread.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            if (::poll(fds, 2, 200) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                const int32_t n = ends[i]->ReadNoWait(buffer);
                // End of data or an error on either side, or a short write, ends both directions.
                // There is no half-close: bytes still under way in the other direction are not
                // waited for.
                if (n <= 0 || ends[1 - i]->Write(std::span(buffer, static_cast<size_t>(n))) != n) {
                    return;
                }
            }
        }
    }

    TCRVioTcp FListener;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

TEST(SocksServerSide, CurlFetchesThroughTheHarness) {
    if (!HaveProgram("curl") || !HaveProgram("/usr/bin/python3")) {
        GTEST_SKIP() << "curl or /usr/bin/python3 is not installed";
    }
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("halvik-socks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string content = "file behind the socks harness\n";
    std::ofstream(dir / "file.txt") << content;
    const int webPort = FreePort();
    TPeerProcess web({"/usr/bin/python3", "-m", "http.server", std::to_string(webPort), "--bind", "127.0.0.1",
                      "--directory", dir.string()},
                     dir / "http.log");
    // Checked before any curl call, so a web server that did not start is not taken for a SOCKS
    // failure.
    ASSERT_TRUE(web.WaitForPort(webPort));
    TSocksHarness harness;
    const std::string proxy = "127.0.0.1:" + std::to_string(harness.Port());
    // With --socks4 and --socks5 curl sends an address; with --socks4a and --socks5-hostname it
    // sends the name. The socks4a case expects a refusal, the only one in the table.
    struct {
        const char* name;
        std::string options;
        std::string host;
        bool ok;
    } const cases[] = {
        {"socks4", "--socks4 " + proxy, "127.0.0.1", true},
        {"socks4a", "--socks4a " + proxy, "localhost", false},
        {"socks5", "--socks5 " + proxy, "127.0.0.1", true},
        {"socks5-hostname", "--socks5-hostname " + proxy, "localhost", true},
        {"proxy-user", "--socks5 " + proxy + " --proxy-user u:p", "127.0.0.1", true},
        {"private name", "--socks5-hostname " + proxy, TSocksHarness::PrivateName, true},
    };
    for (const auto& c : cases) {
        const auto result = RunCommand("curl -s --max-time 10 " + c.options + " http://" + c.host + ":" +
                                           std::to_string(webPort) + "/file.txt",
                                       {});
        if (c.ok) {
            // Both checks are needed: without --fail curl exits with 0 for an HTTP error page too,
            // and only the content shows that the right file came back.
            EXPECT_EQ(result.ExitStatus, 0) << c.name;
            EXPECT_EQ(result.Output, content) << c.name;
        } else {
            EXPECT_NE(result.ExitStatus, 0) << c.name << " was served";
        }
    }
    // With an error code remove_all() does not throw, so a failed cleanup does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(SocksServerSide, LongSocks4UserIdGetsStatus91) {
    TSocksHarness harness;
    test::TLoopbackPeer::TScript none;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(harness.Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // A SOCKS 4 CONNECT by hand: version 4, command 1, port 0 * 256 + 80 = 80, address 127.0.0.1.
    // Then come 300 bytes of user id and the closing zero, 8 + 300 + 1 = 309 bytes in all.
    std::vector<uint8_t> request = {4, 1, 0, 80, 127, 0, 0, 1};
    request.insert(request.end(), 300, 'u');
    request.push_back(0);
    test::TLoopbackPeer::SendAll(fd, request);
    // A harness that never answers makes the read give up after 5 s instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto reply = test::TLoopbackPeer::ReceiveAll(fd, 8);
    ::close(fd);
    // A SOCKS 4 reply is 8 bytes long with the status in the second; the size is asserted first so
    // that reply[1] exists.
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[1], 91);
}

}  // namespace
}  // namespace halvik
