// The HTTP tunnel transport: its answer checks on scripted bytes, and the transport against
// tests/server/httptunnel.py with an echo target on loopback.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/CRVioHttp.h"
#include "net/ScHttp.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/net/ProxyPeers.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Hands out `text` in pieces of at most `piece` bytes per read.
TCRVioHttp::TReader PieceReader(const std::string& text, int32_t piece, size_t& at) {
    // The lambda keeps references to `text` and `at`, so both must outlive the reader it returns.
    // `at` doubles as a result: after the call the test can see how many bytes were taken.
    return [&text, piece, &at](uint8_t* buffer, int32_t count) {
        // The smallest of three limits wins: bytes left, bytes asked for and `piece`. With seven
        // bytes of text, `at` at 6, `piece` 2 and a request for 3, the read gives 1; once the text
        // is used up it gives 0.
        const int32_t n = static_cast<int32_t>(std::min<size_t>({text.size() - at, static_cast<size_t>(count),
                                                                 static_cast<size_t>(piece)}));
        std::memcpy(buffer, text.data() + at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
        return n;
    };
}

// Runs CheckFlag on each answer cut three ways. Pieces of 1 and 2 split the three-byte flag over
// several reads, and the outcome must not change.
TEST(HttpTunnelAnswers, FlagsAcrossReads) {
    struct TCase {
        const char* Body;
        const char* Error;  // nullptr: accepted
    };
    // The OK flag passes in either case. After "ER:" the rest of the answer becomes the exception
    // text, or a general text when nothing follows; "<html>" is quoted back, and an answer that
    // ends before the third byte has its own error.
    const TCase cases[] = {
        {"OK:data", nullptr},
        {"ok:", nullptr},
        {"ER:", "HTTP script reported error"},
        {"ER:server went away", "server went away"},
        {"<html>", "HTTP script unknown error: <html>"},
        {"OK", "Invalid script response. Failed to read success flag"},
    };
    for (const TCase& c : cases) {
        for (const int32_t piece : {1, 2, 64}) {
            SCOPED_TRACE(std::string(c.Body) + " in pieces of " + std::to_string(piece));
            const std::string text = c.Body;
            size_t at = 0;
            if (c.Error == nullptr) {
                EXPECT_NO_THROW(TCRVioHttp::CheckFlag(PieceReader(text, piece, at)));
                // Exactly the flag may be consumed: the four bytes of "data" belong to the
                // tunnelled stream, and a check that read further would lose them for the next
                // reader.
                EXPECT_EQ(at, 3u);
                continue;
            }
            try {
                TCRVioHttp::CheckFlag(PieceReader(text, piece, at));
                ADD_FAILURE();
            } catch (const HttpException& e) {
                EXPECT_STREQ(e.what(), c.Error);
            }
        }
    }
}

TEST(HttpTunnelAnswers, ConnectInfoLinesAndPeriods) {
    struct TCase {
        std::string Body;
        int32_t ReceiveTimeout;
        int32_t Port;
        int32_t KeepAliveMs;  // -1: refused
    };
    // The expected period is the script's seconds less the receive time-out, but at least one
    // second: 60 - 30 gives 30000 ms, 100 - 30 gives 70000, and 2 - 30 falls below the floor and
    // gives 1000. Blanks and a carriage return around a number are tolerated. A second line
    // without its line feed, a missing line, a non-number and a 70-digit line are refused.
    const TCase cases[] = {
        {"7\n60\n", 30, 7, 30000},
        {"7\n100\n", 30, 7, 70000},
        {" 7 \n 1\r\n", 30, 7, 1000},
        {"7\n2\n", 30, 7, 1000},
        {"7\n60\n", 0, 7, 53000},  // no receive time-out counts as 7 s
        {"7\n60", 30, 0, -1},
        {"7\n", 30, 0, -1},
        {"x\n60\n", 30, 0, -1},
        {std::string(70, '1') + "\n60\n", 30, 0, -1},
    };
    for (const TCase& c : cases) {
        for (const int32_t piece : {1, 3, 64}) {
            SCOPED_TRACE(c.Body + " in pieces of " + std::to_string(piece));
            size_t at = 0;
            int32_t port = 0;
            int32_t period = 0;
            if (c.KeepAliveMs < 0) {
                EXPECT_THROW(TCRVioHttp::ParseConnectInfo(PieceReader(c.Body, piece, at), c.ReceiveTimeout, port, period),
                             HttpException);
                continue;
            }
            TCRVioHttp::ParseConnectInfo(PieceReader(c.Body, piece, at), c.ReceiveTimeout, port, period);
            EXPECT_EQ(port, c.Port);
            EXPECT_EQ(period, c.KeepAliveMs);
        }
    }
}

// Checks how the given address is tidied: blanks and tabs at the ends go, and a slash is added
// unless the address ends in one or in ".php". The suffix test minds case, so "TUNNEL.PHP" gets
// the slash.
TEST(HttpTunnelAddresses, ScriptAddressAndIdentifier) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/tunnel.php", "http://h/tunnel.php"},
        {"  http://h/t/ \t", "http://h/t/"},
        {"http://h/TUNNEL.PHP", "http://h/TUNNEL.PHP/"},
        {"http://h:8080", "http://h:8080/"},
    };
    for (const auto& [given, expected] : cases) {
        THttpOptions options;
        options.Url = given;
        TCRVioHttp vio(nullptr, &options, nullptr, "db&a=x", 5000, TIPVersion::ivIPv4);
        EXPECT_EQ(vio.ScriptUrl(), expected);
        // The host goes into the query percent-encoded, here "db&a=x" as "db%26a%3Dx"; left raw,
        // its "&a=" would read as a second `a` parameter.
        EXPECT_EQ(vio.ConnectUrl(), std::string(expected) + "?a=c&s=db%26a%3Dx&p=5000&id=" + vio.TunnelId() + "&port=0");
    }
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        TCRVioHttp vio(nullptr, nullptr, nullptr, "h", 1, TIPVersion::ivIPv4);
        const std::string& id = vio.TunnelId();
        const size_t sep = id.find('_');
        ASSERT_NE(sep, std::string::npos);
        EXPECT_LE(sep, 6u);
        EXPECT_LE(id.size() - sep - 1, 6u);
        ids.insert(id);
        // Nothing was sent, so nothing is read and closing sends nothing.
        uint8_t b[4];
        EXPECT_EQ(vio.ReadNoWait(b), 0);
        EXPECT_FALSE(vio.WaitForData(0));
    }
    EXPECT_EQ(ids.size(), 20u);  // made in the same tick, yet all different
}

// The whole connect runs inside the deadline the TDS engine sets (the login time-out): a
// script that says nothing, or drips its answer a byte at a time, ends in the deadline's text.
TEST(HttpTunnelDeadline, StallingOrDrippingScriptEndsAtTheDeadline) {
    const std::pair<const char*, test::TLoopbackPeer::TScript> peers[] = {
        {"silent", [](int fd) { test::TLoopbackPeer::WaitForClose(fd); }},
        {"drip",
         [](int fd) {
             // The body is the announced 100 bytes, a three-byte flag and 97 more, so the answer
             // itself is well formed and its pace is the one thing tested.
             const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nOK:" + std::string(97, 'x');
             for (const char c : answer) {
                 if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
                     return;
                 }
                 pollfd p{fd, POLLIN, 0};
                 if (::poll(&p, 1, 100) > 0) {
                     return;  // the client closed
                 }
             }
         }},
    };
    for (const auto& [name, script] : peers) {
        SCOPED_TRACE(name);
        test::TLoopbackPeer peer(script, false, 16);
        THttpOptions options;
        options.Url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
        TCRVioHttp vio(nullptr, &options, nullptr, "127.0.0.1", 1, TIPVersion::ivIPv4);
        // The deadline is an absolute time set before Connect, and its text is what the exception
        // must carry in place of a general connect or read error.
        vio.SetDeadline(Clock::now() + std::chrono::seconds(1), "Login timeout expired");
        const auto start = Clock::now();
        try {
            vio.Connect();
            ADD_FAILURE();
        } catch (const SocketException& e) {
            EXPECT_STREQ(e.what(), "Login timeout expired");
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        ::shutdown(peer.ListenFd(), SHUT_RDWR);
    }
}

// Echoes every connection; a connection that sends "bye" is closed by the target.
class TEchoTarget {
public:
    // The port is bound and listening before the thread starts, so a tunnel may name Port() as its
    // target as soon as the constructor returns.
    TEchoTarget() {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FPort = test::BindLoopback(FListen, false);
        ::listen(FListen, 8);
        FThread = std::thread([this] { Run(); });
    }
    ~TEchoTarget() {
        // Run must be over before the listener closes, or it would go on polling a descriptor
        // number that the process may already have given to something else.
        FStop.store(true);
        FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }

private:
    void Run() {
        std::vector<int> clients;
        std::vector<uint8_t> buffer(65536);
        while (!FStop.load()) {
            // The poll set is rebuilt on each pass, with the listener at index 0 and the clients
            // after it. The 20 ms limit on the poll is what lets the loop notice FStop when no
            // traffic comes.
            std::vector<pollfd> fds{{FListen, POLLIN, 0}};
            for (const int fd : clients) {
                fds.push_back({fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients.push_back(fd);
                }
            }
            // Walks the snapshot and not `clients`, so the erase below does not disturb the loop,
            // and a connection accepted in this pass is first served in the next one.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                // The word counts only when one receive returns just these three bytes, so a test
                // has to send it as a write of its own.
                if (n <= 0 || (n == 3 && std::memcmp(buffer.data(), "bye", 3) == 0)) {
                    ::close(fds[i].fd);
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                    continue;
                }
                test::TLoopbackPeer::SendAll(fds[i].fd, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        for (const int fd : clients) {
            ::close(fd);
        }
    }

    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Counts the entries of /proc/self/task, one for each thread of the process; the directory
// iterator leaves out "." and "..".
size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Sets up the chain for one test: transport, script in a process of its own, and FTarget as the
// server behind it. The script's trace file is how the tests see which requests really arrived.
class HttpTunnelLive : public ::testing::Test {
protected:
    void SetUp() override {
        FFolder = fs::temp_directory_path() / ("halvik-tunnel-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FFolder);
    }
    void TearDown() override {
        // The script goes first because it writes its trace into the folder being removed. The
        // error_code form of remove_all keeps a failed removal from throwing out of TearDown.
        FScript.reset();
        std::error_code ignored;
        fs::remove_all(FFolder, ignored);
    }
    // Starts the script with `options`; false when it does not come up.
    bool StartScript(std::vector<std::string> options) {
        FScriptPort = test::FreePort();
        std::vector<std::string> argv{"/usr/bin/python3", test::SourceDir() + "/tests/server/httptunnel.py", "--port",
                                      std::to_string(FScriptPort), "--trace", (FFolder / "trace").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        FScript = std::make_unique<test::TPeerProcess>(argv, FFolder / "script.out");
        return FScript->WaitForPort(FScriptPort);
    }
    // Builds the transport without connecting it, so a test can still set time-outs that must be
    // in place before Connect.
    std::unique_ptr<TCRVioHttp> Tunnel(int targetPort) {
        THttpOptions options;
        options.Url = "http://127.0.0.1:" + std::to_string(FScriptPort) + "/";
        options.Username = "tu";
        options.Password = "tp";
        auto vio = std::make_unique<TCRVioHttp>(nullptr, &options, nullptr, "127.0.0.1", targetPort, TIPVersion::ivIPv4);
        vio->SetConnectionTimeout(5);
        return vio;
    }
    // The commands the script saw, with their body sizes ("w 2097152").
    std::vector<std::string> Trace() {
        std::vector<std::string> lines;
        std::ifstream in(FFolder / "trace");
        for (std::string line; std::getline(in, line);) {
            // Drops the first word of the line, up to and including the space. For a line without
            // a space find gives npos, npos + 1 wraps to 0 and the whole line is kept.
            lines.push_back(line.substr(line.find(' ') + 1));
        }
        return lines;
    }
    size_t CountInTrace(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : Trace()) {
            // rfind with position 0 tests the start of the line alone. The prefix need not be a
            // whole word: "w" finds writes of any size, "w 51200" those whose size starts so.
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    fs::path FFolder;
    int FScriptPort = 0;
    std::unique_ptr<test::TPeerProcess> FScript;
    TEchoTarget FTarget;
};

TEST_F(HttpTunnelLive, FiveMebibytesEchoInEveryAnswerForm) {
    const std::vector<std::string> modes[] = {{"--user", "tu", "--password", "tp"},
                                              {"--chunked", "--user", "tu", "--password", "tp"},
                                              {"--split", "--user", "tu", "--password", "tp"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode[0]);
        // The old script is stopped before its trace is deleted, so the counts below belong to
        // this mode alone.
        FScript.reset();
        std::error_code ignored;
        fs::remove(FFolder / "trace", ignored);
        ASSERT_TRUE(StartScript(mode));
        auto vio = Tunnel(FTarget.Port());
        vio->Connect();
        EXPECT_TRUE(vio->GetConnected());
        EXPECT_FALSE(vio->WaitForData(0));
        const std::vector<uint8_t> data = test::Pattern(5 * 1024 * 1024);
        EXPECT_EQ(vio->Write(data), static_cast<int32_t>(data.size()));
        std::vector<uint8_t> back(data.size());
        EXPECT_EQ(vio->Read(back), static_cast<int32_t>(back.size())) << vio->LastError();
        EXPECT_TRUE(back == data);
        vio->Close();
        const auto trace = Trace();
        // Five MiB is cut into requests of at most 2 MiB: 5242880 = 2 x 2097152 + 1048576.
        const std::vector<std::string> writes = {"w 2097152", "w 2097152", "w 1048576"};
        std::vector<std::string> seen;
        for (const std::string& line : trace) {
            if (line.rfind("w ", 0) == 0) {
                seen.push_back(line);
            }
        }
        EXPECT_EQ(seen, writes);
        EXPECT_EQ(CountInTrace("x"), 1u);
    }
}

TEST_F(HttpTunnelLive, PacketSizedWritesGoInOneRequest) {
    ASSERT_TRUE(StartScript({}));
    auto vio = Tunnel(FTarget.Port());
    vio->Connect();
    const std::vector<uint8_t> packet = test::Pattern(512);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(vio->Write(packet), 512);
    }
    std::vector<uint8_t> back(51200);
    // The hundred writes of 512 bytes are held back until the read begins, so the script sees one
    // request of 51200 bytes and not a hundred small ones.
    EXPECT_EQ(vio->Read(back), 51200);
    EXPECT_EQ(CountInTrace("w"), 1u);
    EXPECT_EQ(CountInTrace("w 51200"), 1u);
    vio->Close();
}

TEST_F(HttpTunnelLive, RefusedConnectNamesTheScriptsText) {
    ASSERT_TRUE(StartScript({"--refuse"}));
    auto vio = Tunnel(FTarget.Port());
    const auto start = Clock::now();
    try {
        vio->Connect();
        ADD_FAILURE();
    } catch (const HttpException& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot establish HTTP connection: connection refused");
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(vio->GetConnected());
    // The password must not show up in the error text. The search minds case, so "HTTP" is no
    // match, but a lower-case "http" in the text would be.
    EXPECT_EQ(std::string(vio->LastError()).find("tp"), std::string::npos);
}

TEST_F(HttpTunnelLive, DataCommandsAreNotRepeatedAfterAGatewayTimeout) {
    ASSERT_TRUE(StartScript({"--fail504", "w,r"}));
    // A failed data command ends the tunnel, so each command gets a tunnel of its own.
    auto writer = Tunnel(FTarget.Port());
    writer->Connect();
    const std::vector<uint8_t> data{'a', 'b', 'c', 'd'};
    // The write is gathered and goes out when the read starts; the read reports its failure.
    EXPECT_EQ(writer->WriteNoWait(data), 4);
    uint8_t echo[16];
    EXPECT_EQ(writer->ReadNoWait(echo), 0);
    EXPECT_NE(writer->LastError().find("ateway"), std::string::npos) << writer->LastError();
    // One w shows that there was no second try, which could deliver the same bytes twice; no r
    // shows that the read stopped at the failed write.
    EXPECT_EQ(CountInTrace("w"), 1u);
    EXPECT_EQ(CountInTrace("r"), 0u);
    writer->Close();
    auto reader = Tunnel(FTarget.Port());
    reader->Connect();
    uint8_t buffer[16];
    EXPECT_EQ(reader->ReadNoWait(buffer), 0);
    EXPECT_NE(reader->LastError(), "");
    EXPECT_EQ(CountInTrace("r"), 1u);
    reader->Close();
}

TEST_F(HttpTunnelLive, KeepAliveFailureClosesFromTheTimerAndLeavesNoThread) {
    // FTarget's thread is already running here and still runs at the end, so it cancels out; what
    // the comparison finds is a thread left behind by the transport.
    const size_t before = ThreadCount();
    ASSERT_TRUE(StartScript({"--keepalive", "2", "--lose-tunnel"}));
    auto vio = Tunnel(FTarget.Port());
    vio->Connect();
    EXPECT_EQ(vio->KeepAliveInterval(), 1000);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (vio->GetConnected() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(vio->GetConnected());
    uint8_t buffer[16];
    // The timer's failure is kept, and the next read on the caller's thread returns 0 and reports
    // it.
    EXPECT_EQ(vio->ReadNoWait(buffer), 0);
    EXPECT_EQ(vio->LastError(), "tunnel lost");
    const auto start = Clock::now();
    vio->Close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    vio.reset();
    EXPECT_EQ(ThreadCount(), before);
}

TEST_F(HttpTunnelLive, KeepAliveOnlyWhileIdle) {
    ASSERT_TRUE(StartScript({"--keepalive", "2"}));
    auto vio = Tunnel(FTarget.Port());
    // Idle: a keep-alive each second. Two come (a loaded machine may take longer to bring
    // them); then, a second and a half on, no more than one a second has come since the
    // connect began (a loaded machine brings fewer, never more).
    const auto connecting = Clock::now();
    vio->Connect();
    while (CountInTrace("l") < 2 && Clock::now() - connecting < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(CountInTrace("l"), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t idle = CountInTrace("l");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connecting).count();
    // `seconds` is cut to whole seconds, so 3.9 s count as 3 and the bound is 5; the margin of 2
    // covers the lost fraction and one more.
    EXPECT_LE(idle, static_cast<size_t>(seconds) + 2);
    // Busy: no keep-alive. A keep-alive the timer sent just before the traffic started may
    // reach the script's trace late on a loaded machine, so the count is taken again once the
    // traffic has run for half a second; the 2.5 s after that span two keep-alive periods.
    const std::vector<uint8_t> data{'p', 'i', 'n', 'g'};
    const auto busyFor = [&](std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            // ASSERT inside the lambda leaves just the lambda, so after a failure here the test
            // still goes on to the counts below.
            ASSERT_EQ(vio->Write(data), 4);
            uint8_t back[4];
            ASSERT_EQ(vio->Read(back), 4);
        }
    };
    busyFor(std::chrono::milliseconds(500));
    const size_t busyStart = CountInTrace("l");
    EXPECT_LE(busyStart, idle + 1);
    busyFor(std::chrono::milliseconds(2500));
    EXPECT_EQ(CountInTrace("l"), busyStart);
    vio->Close();
}

TEST_F(HttpTunnelLive, CloseFromAnotherThreadEndsHeldRequests) {
    ASSERT_TRUE(StartScript({}));
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "WaitForData(-1)" : "read held at the script");
        auto vio = Tunnel(FTarget.Port());
        vio->Connect();
        std::atomic<bool> done{false};
        bool waited = false;
        int32_t read = -1;
        // The script traces the command it then holds: "s" for the wait, "r" for the read.
        const char* const command = wait ? "s" : "r";
        // The trace runs on through both rounds, so the held command is recognised by growth over
        // this count.
        const size_t reads = CountInTrace(command);
        std::thread reader([&] {
            uint8_t buffer[16];
            if (wait) {
                waited = vio->WaitForData(-1);
                read = vio->ReadNoWait(buffer);
            } else {
                read = vio->ReadNoWait(buffer);
            }
            done.store(true);
        });
        // The close comes once the script holds the read (its trace shows it).
        const auto held = Clock::now() + std::chrono::seconds(10);
        while (CountInTrace(command) == reads && Clock::now() < held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(CountInTrace(command), reads);
        const auto start = Clock::now();
        vio->Close();
        while (!done.load() && Clock::now() - start < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        reader.join();
        EXPECT_EQ(read, 0);
        // A close ends the unlimited wait with true, as data would, and the read after it gives
        // the 0; in the read round `waited` keeps its first value.
        EXPECT_EQ(waited, wait);
    }
}

// A script (or a gateway before it) that drips its answer to the close command keeps each
// read inside its time-out; Close and destruction still return at once, with the tunnel
// given up.
TEST_F(HttpTunnelLive, CloseAgainstADrippingScriptReturnsInTime) {
    ASSERT_TRUE(StartScript({"--drip-close"}));
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "Close");
        auto vio = Tunnel(FTarget.Port());
        vio->Connect();
        const auto start = Clock::now();
        if (destroy) {
            vio.reset();
        } else {
            vio->Close();
            EXPECT_FALSE(vio->GetConnected());
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
    // One close command for each round: the destructor sends it as Close does.
    EXPECT_EQ(CountInTrace("x"), 2u);
}

// A write the script takes and never answers (its server does not read) ends at the send
// time-out, not at the receive time-out that bounds reads: the write fails and the read that
// sent it reports the failure.
TEST_F(HttpTunnelLive, StalledWriteEndsAtTheSendTimeout) {
    ASSERT_TRUE(StartScript({"--stall-writes"}));
    auto vio = Tunnel(FTarget.Port());
    // The two time-outs lie far apart, 15 s against 1 s, so ending within 5 s shows which of them
    // applied.
    vio->SetTimeout(15);
    vio->SetSendTimeout(1);
    vio->Connect();
    const std::vector<uint8_t> data = test::Pattern(100);
    ASSERT_EQ(vio->Write(data), 100);  // gathered: it goes out with the read
    const auto start = Clock::now();
    uint8_t buffer[16];
    EXPECT_EQ(vio->ReadNoWait(buffer), 0);
    EXPECT_NE(vio->LastError(), "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(CountInTrace("w"), 1u);
    vio->Close();
}

TEST_F(HttpTunnelLive, WaitAfterTheServerClosedReportsIt) {
    ASSERT_TRUE(StartScript({}));
    auto vio = Tunnel(FTarget.Port());
    vio->Connect();
    const std::vector<uint8_t> bye{'b', 'y', 'e'};
    ASSERT_EQ(vio->Write(bye), 3);
    const auto start = Clock::now();
    // A closed connection counts as readable: the wait returns true, and the read then tells the
    // close by 0 and "closed".
    EXPECT_TRUE(vio->WaitForData(-1));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    uint8_t buffer[16];
    EXPECT_EQ(vio->ReadNoWait(buffer), 0);
    EXPECT_EQ(vio->LastError(), "closed");
    vio->Close();
}

}  // namespace
}  // namespace halvik
