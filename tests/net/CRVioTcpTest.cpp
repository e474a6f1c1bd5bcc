/*
 * Exercises the TCP transport over real loopback sockets, together with the address helpers it
 * resolves hosts with. A typical test starts a peer whose script runs on its side of the accepted
 * connection, connects a transport to it, and checks return values, the recorded error and, where
 * it matters, the kernel's own view of the socket. Promises hold a peer back until the test has
 * reached the state it wants, and waits on the transport's other threads carry a limit, so a hang
 * shows as a failure. Cases that need ::1 are passed over on machines without it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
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

// Whether, within five seconds, the thread is blocked in a system call that waits for the
// socket (a receive or a poll), as /proc tells it.
bool BlockedOnTheSocket(pid_t thread) {
    // The first word of this file is the number of the system call the thread is in, followed by
    // its arguments, so one read of a number is enough. The file is opened afresh on each round
    // because its content is made at the time of reading.
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
        std::ifstream in(path);
        long number = -1;  // "running" when it is in no system call
        if (in >> number) {
            // A waiting poll may show under either number. Some platforms have no plain poll call
            // and leave SYS_poll undefined, hence the guard below.
            bool waits = number == SYS_recvfrom || number == SYS_ppoll;
#ifdef SYS_poll
            waits = waits || number == SYS_poll;
#endif
            if (waits) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() < deadline);
    return false;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The count includes "." and ".." and the descriptor that opendir itself uses, three more than the
// process holds otherwise. Two counts are therefore good for comparing with each other, not as an
// absolute number; a directory that cannot be opened gives 0.
size_t OpenDescriptorCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

std::unique_ptr<TCRVioTcp> Connected(const std::string& host, int port,
                                     TIPVersion version = TIPVersion::ivIPv4) {
    auto vio = std::make_unique<TCRVioTcp>(nullptr, "", host, port, version);
    vio->Connect();
    return vio;
}

// ---------------------------------------------------------------------------------------
// Address helpers

struct IPv4TextCase {
    const char* name;
    const char* text;
    bool valid;
    uint8_t bytes[4];
};
const IPv4TextCase kIPv4TextCases[] = {
    {"FourParts", "10.1.2.3", true, {10, 1, 2, 3}},
    {"Zeros", "0.0.0.0", true, {0, 0, 0, 0}},
    {"Max", "255.255.255.255", false, {}},  // indistinguishable from the invalid mark
    {"ThreeParts", "10.1.2", false, {}},
    {"FiveParts", "1.2.3.4.5", false, {}},
    {"PartTooLarge", "256.1.1.1", false, {}},
    {"Letters", "a.b.c.d", false, {}},
    {"EmptyPart", "1..2.3", false, {}},
    {"TrailingDot", "1.2.3.4.", false, {}},
};
class IPv4Text : public testing::TestWithParam<IPv4TextCase> {};
TEST_P(IPv4Text, ParsesOnlyFourDecimalParts) {
    const auto& c = GetParam();
    const uint32_t address = StrToIPv4Address(c.text);
    if (!c.valid) {
        EXPECT_EQ(address, 0xFFFFFFFFu);
        return;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    EXPECT_EQ(0, std::memcmp(bytes, c.bytes, 4));
    EXPECT_EQ(IPv4AddressToStr(address), c.text);
}
INSTANTIATE_TEST_SUITE_P(Texts, IPv4Text, testing::ValuesIn(kIPv4TextCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResolveCase {
    const char* name;
    const char* host;
    TIPVersion version;
    int family;  // 0: does not resolve
    bool needsIPv6;
};
const ResolveCase kResolveCases[] = {
    {"V6LiteralBoth", "::1", TIPVersion::ivIPBoth, AF_INET6, true},
    {"V4LiteralBothFallsBack", "127.0.0.1", TIPVersion::ivIPBoth, AF_INET, false},
    {"V4LiteralV6Only", "127.0.0.1", TIPVersion::ivIPv6, 0, false},
    {"V4LiteralV4", "127.0.0.1", TIPVersion::ivIPv4, AF_INET, false},
    {"V6LiteralV4Only", "::1", TIPVersion::ivIPv4, 0, false},
    {"UnknownName", "no-such-host.invalid", TIPVersion::ivIPBoth, 0, false},
};
class Resolve : public testing::TestWithParam<ResolveCase> {};
TEST_P(Resolve, TakesTheRequestedFamilyInOrder) {
    const auto& c = GetParam();
    if (c.needsIPv6 && !test::HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no ::1";
    }
    const auto info = GetAddressInfo(c.host, c.version);
    if (c.family == 0) {
        EXPECT_FALSE(info.has_value());
        return;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Family, c.family);
    EXPECT_EQ(info->AddressLength, c.family == AF_INET6 ? 28u : 16u);
    EXPECT_EQ(info->GetPort(), 0);
}
INSTANTIATE_TEST_SUITE_P(Hosts, Resolve, testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpAddress, PortGoesInNetworkOrder) {
    auto info = GetAddressInfo("127.0.0.1", TIPVersion::ivIPv4);
    ASSERT_TRUE(info);
    info->SetPort(5000);
    // Bytes 0 and 1 of a sockaddr_in hold the family, 2 and 3 the port with its high byte first.
    // 5000 is 0x1388, so 0x13 comes before 0x88; stored in host order on a little-endian machine
    // they would be swapped.
    const auto* raw = reinterpret_cast<const uint8_t*>(&info->Address);
    EXPECT_EQ(raw[2], 0x13);
    EXPECT_EQ(raw[3], 0x88);
}

// ---------------------------------------------------------------------------------------
// Buffered reads and writes on loopback, IPv4 and IPv6

class LoopbackFamily : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam() && !test::HasIPv6Loopback()) {
            GTEST_SKIP() << "this machine has no ::1";
        }
    }
    std::string Host() const { return GetParam() ? "::1" : "127.0.0.1"; }
    TIPVersion Version() const { return GetParam() ? TIPVersion::ivIPBoth : TIPVersion::ivIPv4; }
};

TEST_P(LoopbackFamily, SmallReadsComeFromOneReadAhead) {
    const auto data = Pattern(5000);
    // `sent` lets the test start reading after the peer has handed all 5000 bytes to the kernel.
    // Reading sooner could fill the read-ahead with part of them, and the later check for an empty
    // socket would fail.
    std::promise<void> sent;
    TLoopbackPeer peer(
        [&](int fd) {
            TLoopbackPeer::SendAll(fd, data);
            sent.set_value();
            TLoopbackPeer::WaitForClose(fd);
        },
        GetParam());
    ASSERT_TRUE(peer.Bound());
    auto vio = Connected(Host(), peer.Port(), Version());
    sent.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one segment on loopback

    EXPECT_EQ(vio->Read(std::span<uint8_t>()), 0);
    std::vector<uint8_t> got(100);
    ASSERT_EQ(vio->Read(got), 100);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    // The other 4900 bytes were read ahead: no more data waits on the socket.
    EXPECT_FALSE(vio->WaitForData(0));
    // The wait above looks at the socket and not at the read-ahead, so it can say false while 4900
    // bytes are still to be had from Read.
    std::vector<uint8_t> rest(4900);
    ASSERT_EQ(vio->Read(rest), 4900);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 100));
}

TEST_P(LoopbackFamily, LargeReadTakesBufferedBytesThenReadsDirectly) {
    const auto data = Pattern(70000, 7);
    TLoopbackPeer peer(
        [&](int fd) {
            TLoopbackPeer::SendAll(fd, std::vector<uint8_t>(data.begin(), data.begin() + 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            TLoopbackPeer::SendAll(fd, std::vector<uint8_t>(data.begin() + 10, data.end()));
            TLoopbackPeer::WaitForClose(fd);
        },
        GetParam());
    auto vio = Connected(Host(), peer.Port(), Version());
    // One byte is asked for and the read-ahead keeps what came with it. If the first ten had
    // arrived, nine are left in it, and the read of 69999 has to take those nine first and then
    // the rest from the socket; the comparison finds a lost, doubled or reordered byte.
    std::vector<uint8_t> first(1);
    ASSERT_EQ(vio->Read(first), 1);  // fills the read-ahead with what has arrived
    std::vector<uint8_t> got(data.size() - 1);
    ASSERT_EQ(vio->Read(got), static_cast<int32_t>(got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 1));
}

TEST_P(LoopbackFamily, WriteReachesPeerAndAddressesAreReported) {
    const auto data = Pattern(200000, 3);
    std::promise<std::vector<uint8_t>> received;
    TLoopbackPeer peer([&](int fd) { received.set_value(TLoopbackPeer::ReceiveAll(fd, data.size())); },
                       GetParam());
    auto vio = Connected(Host(), peer.Port(), Version());
    EXPECT_EQ(vio->Write(data), static_cast<int32_t>(data.size()));
    EXPECT_EQ(received.get_future().get(), data);
    EXPECT_EQ(vio->GetRemotePort(), peer.Port());
    // IPv6 addresses are reported as eight full groups of four digits, without the :: short form.
    EXPECT_EQ(vio->GetRemoteAddress(),
              GetParam() ? "0000:0000:0000:0000:0000:0000:0000:0001" : std::string("127.0.0.1"));
    EXPECT_GT(vio->GetLocalPort(), 0);
}

TEST_P(LoopbackFamily, NoDelayIsReallySet) {
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); }, GetParam());
    auto vio = Connected(Host(), peer.Port(), Version());
    int value = 0;
    socklen_t length = sizeof(value);
    // Asks the kernel directly, so the result does not rest on the transport's own option getter,
    // which the keep-alive check below uses.
    ASSERT_EQ(getsockopt(vio->GetSocketHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_NE(value, 0);
    EXPECT_NE(vio->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackFamily, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "IPv6" : "IPv4"); });

TEST(TcpTransport, PeerCloseGivesZeroWithoutError) {
    // The script returns at once and the connection is closed. A read of 0 then means end of
    // stream, and the empty text and code 0 are what set it apart from a time-out, which also
    // returns 0 but records EAGAIN.
    TLoopbackPeer peer([](int) {});
    auto vio = Connected("127.0.0.1", peer.Port());
    std::vector<uint8_t> buffer(16);
    EXPECT_EQ(vio->ReadNoWait(buffer), 0);
    EXPECT_TRUE(vio->LastError().empty());
    EXPECT_EQ(vio->LastErrorCode(), 0);
}

TEST(TcpTransport, WriteWithoutSocketReportsInvalidSocket) {
    // Without a Connect there is no socket. Write answers with 0 and a recorded text, while
    // ReadNoWait and WaitForData throw, so a caller has to handle both ways.
    TCRVioTcp vio(nullptr, "", "127.0.0.1", 1, TIPVersion::ivIPv4);
    const uint8_t byte = 1;
    EXPECT_EQ(vio.Write(std::span<const uint8_t>(&byte, 1)), 0);
    EXPECT_EQ(vio.LastError(), "Error on data writing to the connection: Invalid socket");
    std::vector<uint8_t> buffer(4);
    EXPECT_THROW(vio.ReadNoWait(buffer), SocketException);
    EXPECT_THROW(vio.WaitForData(0), SocketException);
}

TEST(TcpTransport, ReceiveTimeOutWaitsTheSetSecondsOnce) {
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); });
    auto vio = Connected("127.0.0.1", peer.Port());
    vio->SetReceiveTimeout(1);
    std::vector<uint8_t> buffer(16);
    const auto start = Clock::now();
    EXPECT_EQ(vio->ReadNoWait(buffer), 0);
    const double elapsed = SecondsSince(start);
    // The 0.9 leaves room for timer rounding; the upper bound catches a read that waits the one
    // second three times over.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.5);  // not a multiple of the time-out
    EXPECT_EQ(vio->LastErrorCode(), EAGAIN);
    EXPECT_NE(vio->LastError().find("Error on data reading from the connection:"), std::string::npos);
}

// A command sends its attention while another thread reads the same connection. The failure
// that the read records (here its time-out) is what the reading thread must find afterwards,
// however many sends succeed meanwhile; under ThreadSanitizer this is also the race check of
// the error state the two directions share.
TEST(TcpTransport, ReadFailureSurvivesConcurrentWrites) {
    // The peer drains what it gets and sends nothing. Without the draining the socket buffers
    // would fill and block the writer; without the silence the read would not time out.
    TLoopbackPeer peer([](int fd) {
        uint8_t sink[4096];
        while (::recv(fd, sink, sizeof(sink), 0) > 0) {
        }
    });
    auto vio = Connected("127.0.0.1", peer.Port());
    vio->SetReceiveTimeout(1);
    std::atomic<bool> reading{true};
    // These are plain variables written by the reader thread; the test looks at them after the
    // join, which orders the two. `reading` is polled while the thread runs and so is atomic.
    int32_t readCount = -1;
    int32_t readCode = 0;
    std::string readText;
    std::thread reader([&] {
        std::vector<uint8_t> buffer(16);
        readCount = vio->ReadNoWait(buffer);  // the peer never answers
        readCode = vio->LastErrorCode();
        readText = vio->LastError();
        reading.store(false);
    });
    const std::vector<uint8_t> bytes(64, 0x5A);
    bool written = true;
    while (reading.load() && written) {
        written = vio->Write(bytes) == 64;
    }
    EXPECT_TRUE(written) << vio->LastError();
    reader.join();
    EXPECT_EQ(readCount, 0);
    EXPECT_EQ(readCode, EAGAIN);
    EXPECT_NE(readText.find("Error on data reading from the connection:"), std::string::npos) << readText;
}

// Reads the time-out back from the kernel. A fraction of a second is dropped, which does not
// matter here as the tests set whole seconds.
int32_t SocketTimeoutSeconds(int fd, int option) {
    timeval tv{};
    socklen_t length = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, option, &tv, &length);
    return static_cast<int32_t>(tv.tv_sec);
}

// A negative value means that the setter is not called, since 0 is a value of its own with an
// effect to test.
struct SocketOptionCase {
    const char* name;
    int32_t receiveBefore;  // set before Connect; -1: leave the default
    int32_t sendBefore;
    int32_t receiveAfter;  // set on the open socket; -1: none
    int32_t sendAfter;
    int32_t expectedReceive;
    int32_t expectedSend;
};
// Unset, the socket gets 30 s for receiving and none for sending. Zero acts differently on an open
// socket: a receive time-out of 0 clears the 30 s, while a send time-out of 0 leaves the earlier 9
// s in place.
const SocketOptionCase kSocketOptionCases[] = {
    {"DefaultReceiveTimeOutReachesTheSocket", -1, -1, -1, -1, 30, 0},
    {"TimeOutsSetBeforeConnect", 7, 9, -1, -1, 7, 9},
    {"ZeroReceiveTimeOutRemovesIt", -1, -1, 0, -1, 0, 0},
    {"ZeroSendTimeOutLeavesTheSocketAlone", -1, 9, -1, 0, 30, 9},
    {"ChangedOnTheOpenSocket", -1, -1, 12, 4, 12, 4},
};
class SocketOptions : public testing::TestWithParam<SocketOptionCase> {};
TEST_P(SocketOptions, TimeOutsInSecondsReachTheSocket) {
    const auto& c = GetParam();
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); });
    TCRVioTcp vio(nullptr, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
    if (c.receiveBefore >= 0) {
        vio.SetReceiveTimeout(c.receiveBefore);
    }
    if (c.sendBefore >= 0) {
        vio.SetSendTimeout(c.sendBefore);
    }
    vio.Connect();
    if (c.receiveAfter >= 0) {
        vio.SetReceiveTimeout(c.receiveAfter);
    }
    if (c.sendAfter >= 0) {
        vio.SetSendTimeout(c.sendAfter);
    }
    EXPECT_EQ(SocketTimeoutSeconds(vio.GetSocketHandle(), SO_RCVTIMEO), c.expectedReceive);
    EXPECT_EQ(SocketTimeoutSeconds(vio.GetSocketHandle(), SO_SNDTIMEO), c.expectedSend);
}
INSTANTIATE_TEST_SUITE_P(Options, SocketOptions, testing::ValuesIn(kSocketOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpTransport, BindWithoutAddressTakesTheWildcardOfItsFamily) {
    struct {
        TIPVersion version;
        const char* expected;
        bool needsIPv6;
    } const cases[] = {
        {TIPVersion::ivIPv4, "0.0.0.0", false},
        {TIPVersion::ivIPBoth, "::", true},
        {TIPVersion::ivIPv6, "::", true},
    };
    for (const auto& c : cases) {
        if (c.needsIPv6 && !test::HasIPv6Loopback()) {
            continue;
        }
        TCRVioTcp server(nullptr, "", "", 0, c.version);
        server.Bind();
        EXPECT_EQ(server.GetBindAddress(), c.expected);
        EXPECT_GT(server.GetLocalPort(), 0);
    }
}

TEST(TcpTransport, AddressSettersRefuseWhileConnected) {
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); });
    auto vio = Connected("127.0.0.1", peer.Port());
    try {
        vio->SetPort(1);
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "Cannot change port for the active connection");
    }
    EXPECT_EQ(vio->GetPort(), peer.Port());
    EXPECT_THROW(vio->SetHost("other"), SocketException);
    EXPECT_THROW(vio->SetIPVersion(TIPVersion::ivIPv6), SocketException);
    vio->Close();
    vio->SetHost("other");
    EXPECT_EQ(vio->GetHost(), "other");
}

TEST(TcpTransport, OnCloseFiresOnceForTwoCloses) {
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); });
    auto vio = Connected("127.0.0.1", peer.Port());
    int fired = 0;
    vio->SetOnClose([&](TCRVio&) { ++fired; });
    vio->Close();
    vio->Close();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(vio->GetConnected());
}

// ---------------------------------------------------------------------------------------
// Connect failures

struct ConnectFailureCase {
    const char* name;
    const char* host;
    bool refusedPort;  // connect to a port nobody listens on
    int32_t connectionTimeout;
    const char* messageStart;
};
// A time-out of 0 connects directly; with 5 a numeric address stays on the calling thread and a
// name goes through a connector. The expected texts end in a line break because more detail
// follows in the message, so just the start is compared.
const ConnectFailureCase kConnectFailureCases[] = {
    {"RefusedDirect", "127.0.0.1", true, 0, "Cannot connect to server on host '127.0.0.1':\r\n"},
    {"RefusedTimedOnCallingThread", "127.0.0.1", true, 5, "Cannot connect to server on host '127.0.0.1':\r\n"},
    {"UnknownHostDirect", "no-such-host.invalid", false, 0, "Unknown host 'no-such-host.invalid':\r\n"},
    {"UnknownHostThroughConnector", "no-such-host.invalid", false, 5, "Unknown host 'no-such-host.invalid':\r\n"},
};
class ConnectFailure : public testing::TestWithParam<ConnectFailureCase> {};
TEST_P(ConnectFailure, RaisesWithTextAndLeavesNoSocket) {
    const auto& c = GetParam();
    int port = 1;
    if (c.refusedPort) {
        // The peer goes out of scope at the closing brace and gives the port up, so the connect
        // below meets a port that was free a moment ago and is refused.
        TLoopbackPeer closed(nullptr);  // take a free port, then give it back
        port = closed.Port();
    }
    TCRVioTcp vio(nullptr, "", c.host, port, TIPVersion::ivIPv4);
    vio.SetConnectionTimeout(c.connectionTimeout);
    try {
        vio.Connect();
        FAIL() << "connected";
    } catch (const SocketException& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.messageStart, 0), 0u) << e.what();
        if (c.refusedPort) {
            EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
        }
    }
    EXPECT_FALSE(vio.GetConnected());
}
INSTANTIATE_TEST_SUITE_P(Failures, ConnectFailure, testing::ValuesIn(kConnectFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpTransport, ConnectTimeOutAgainstFullAcceptQueue) {
    // A listener that never accepts, with a backlog of 0: after one queued connection the
    // kernel drops further handshakes, so a connect there does not answer.
    TLoopbackPeer listener(nullptr, false, 0);
    ASSERT_TRUE(listener.Bound());
    std::vector<std::unique_ptr<TCRVioTcp>> fillers;
    // Two tries fill the queue. One of them may itself time out, which is swallowed, but at least
    // one must have connected; those that did stay open in `fillers` for the rest of the test.
    for (int i = 0; i < 2; ++i) {
        auto filler =
            std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", listener.Port(), TIPVersion::ivIPv4);
        filler->SetConnectionTimeout(1);
        try {
            filler->Connect();
            fillers.push_back(std::move(filler));
        } catch (const SocketException&) {
        }
    }
    ASSERT_FALSE(fillers.empty());

    // A numeric address is connected on the calling thread; with a resolver in place (as for
    // a name) the connect runs on a connector thread. Both end alike at the time-out.
    for (const bool connectorThread : {false, true}) {
        if (connectorThread) {
            // The resolver does not belong to one transport and does the ordinary lookup; its
            // presence alone moves the connect to the other thread. The reset at the end of the
            // round keeps it from reaching later tests.
            SetNameResolver([](const std::string& host, TIPVersion version, int32_t& error) {
                return GetAddressInfo(host, version, error);
            });
        }
        // Taken before the transport exists, so a socket left open by the transport or its
        // connector thread shows as a higher count after Close.
        const size_t descriptorsBefore = OpenDescriptorCount();
        TCRVioTcp vio(nullptr, "", "127.0.0.1", listener.Port(), TIPVersion::ivIPv4);
        vio.SetConnectionTimeout(2);
        const auto start = Clock::now();
        try {
            vio.Connect();
            ADD_FAILURE() << "connected to a full accept queue";
        } catch (const SocketException& e) {
            EXPECT_STREQ(e.what(), "Cannot connect to server on host '127.0.0.1': Connection timed out");
            // Code 0 because the transport's own limit ended the attempt, not an error from the
            // kernel.
            EXPECT_EQ(e.ErrorCode(), 0);
        }
        const double elapsed = SecondsSince(start);
        EXPECT_GE(elapsed, 1.9) << connectorThread;
        EXPECT_LT(elapsed, 4.0) << connectorThread;
        // Closing stops an abandoned connector, which closes the socket it opened.
        const auto closeStart = Clock::now();
        vio.Close();
        EXPECT_LT(SecondsSince(closeStart), 1.0);
        EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << connectorThread;
        SetNameResolver(nullptr);
    }
}

// The peer takes three bytes, the size of a SOCKS5 greeting that offers one method, and then
// closes. The error must name the proxy, and the half-made connection must not be left marked as
// connected.
TEST(TcpTransport, FailedProxyHandshakeClosesTheSocket) {
    // A proxy that reads the greeting and hangs up without a reply.
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::ReceiveAll(fd, 3); });
    TProxyOptions proxy;
    proxy.Hostname = "127.0.0.1";
    proxy.Port = peer.Port();
    proxy.SocksVersion = TCRSocksVersion::svSocks5;
    proxy.ResolveDNS = false;
    TCRVioTcp vio(&proxy, "", "db.example", 5000, TIPVersion::ivIPv4);
    try {
        vio.Connect();
        FAIL() << "connected through a proxy that refused";
    } catch (const SocketException& e) {
        EXPECT_NE(std::string(e.what()).find("proxy closed the connection"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(vio.GetConnected());
}

TEST(TcpTransport, HttpProxyByCallerConnectsStraightToTheProxy) {
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); });
    TProxyOptions proxy;
    // This proxy cannot be reached, as its name does not resolve. A successful connect shows that
    // with HttpProxyByCaller the proxy options are dropped and the host given to the constructor
    // is dialled directly.
    proxy.Hostname = "no-such-host.invalid";
    proxy.Port = 1;
    proxy.HttpProxyByCaller = true;
    TCRVioTcp vio(&proxy, "", "127.0.0.1", peer.Port(), TIPVersion::ivIPv4);
    vio.Connect();
    EXPECT_TRUE(vio.GetConnected());
    EXPECT_TRUE(vio.ProxyOptions().Hostname.empty());
}

// ---------------------------------------------------------------------------------------
// Descriptors above 1024, closing from another thread, the server side

TEST(TcpTransport, DescriptorAbove1024Works) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1200);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200) {
        GTEST_SKIP() << "descriptor limit below 1200";
    }
    std::vector<int> fillers;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD_CLOEXEC takes the lowest free number, so the loop fills the gaps up to 1101, and the
    // next socket opened must land above 1024. It also ends if the descriptor limit is hit first.
    while (true) {
        const int fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        fillers.push_back(fd);
        if (fd > 1100) {
            break;
        }
    }
    std::promise<void> go;
    TLoopbackPeer peer([&](int fd) {
        go.get_future().wait();
        TLoopbackPeer::SendAll(fd, Pattern(10));
        TLoopbackPeer::WaitForClose(fd);
    });
    auto vio = Connected("127.0.0.1", peer.Port());
    // Closing the fillers does not renumber the socket, which keeps its high number for the rest
    // of the test. select with its fd_set handles descriptors below 1024, so the waits below have
    // to work by another call, such as poll.
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(devNull);
    ASSERT_GT(vio->GetSocketHandle(), 1024);
    EXPECT_FALSE(vio->WaitForData(0));
    go.set_value();
    EXPECT_TRUE(vio->WaitForData(5000));
    std::vector<uint8_t> got(10);
    EXPECT_EQ(vio->Read(got), 10);
    EXPECT_EQ(got, Pattern(10));
}

TEST(TcpTransport, CloseFromAnotherThreadEndsABlockedRead) {
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); });
    auto vio = Connected("127.0.0.1", peer.Port());
    vio->SetReceiveTimeout(0);  // no time-out: only the close can end the read
    std::promise<pid_t> reading;
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(64);
        // The thread id is published before the read begins, so BlockedOnTheSocket may look at
        // this thread too early; it copes by asking again until the thread waits.
        reading.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        return vio->Read(buffer);
    });
    // The close comes once the read waits on the socket (a read that began after it would
    // meet a closed transport instead).
    const bool blocked = BlockedOnTheSocket(reading.get_future().get());
    vio->Close();
    EXPECT_TRUE(blocked) << "the read never waited on the socket";
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_FALSE(vio->GetConnected());
}

TEST(TcpTransport, CloseFromAnotherThreadEndsAnUnlimitedWait) {
    TLoopbackPeer peer([](int fd) { TLoopbackPeer::WaitForClose(fd); });
    auto vio = Connected("127.0.0.1", peer.Port());
    auto waiter = std::async(std::launch::async, [&] {
        // The wait may return or throw when the socket goes; the test asks just that it ends, so
        // both are turned into a value and the result is dropped.
        try {
            return vio->WaitForData(-1);
        } catch (const SocketException&) {
            return false;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vio->Close();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    waiter.get();
}

// Bound, listening and accepting; a connect time-out set on the listener (it bounds connects,
// not binds) must not turn the bind into a connect to the bind address.
class TcpTransportBind : public ::testing::TestWithParam<int32_t> {};

TEST_P(TcpTransportBind, BindListenAcceptServesAClient) {
    TCRVioTcp server(nullptr, "", "", 0, TIPVersion::ivIPv4);
    server.SetConnectionTimeout(GetParam());
    server.SetBindAddress("127.0.0.1");
    server.Bind();
    server.Listen(4);
    EXPECT_THROW(server.Bind(), SocketException);  // already has a socket
    const int port = server.GetLocalPort();
    ASSERT_GT(port, 0);

    // The connect completes before Accept is called, as the kernel finishes the handshake and
    // queues the connection for the listener; this is why one thread can play both sides.
    auto client = Connected("127.0.0.1", port);
    auto [handle, remote] = server.Accept();
    auto accepted = server.CreateFromAccepted(handle, remote);
    // The client's local port is the remote port seen by the server, which shows that the handle
    // and address from Accept belong to this client.
    EXPECT_EQ(accepted->GetRemotePort(), client->GetLocalPort());
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    getsockopt(accepted->GetSocketHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_NE(noDelay, 0);

    const auto data = Pattern(3000, 9);
    EXPECT_EQ(client->Write(data), 3000);
    std::vector<uint8_t> got(3000);
    size_t done = 0;
    while (done < got.size()) {
        // ReadNoWait may return fewer bytes than asked, so each call continues where the last one
        // ended. The ASSERT ends the test on 0, which would otherwise loop for ever.
        const int32_t n = accepted->ReadNoWait(std::span<uint8_t>(got).subspan(done));
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, data);
}

INSTANTIATE_TEST_SUITE_P(ConnectTimeOuts, TcpTransportBind, ::testing::Values(0, 5));

// ---------------------------------------------------------------------------------------
// Asynchronous receive

TEST(TcpTransport, AsyncReceiveCallsBackAndEndReadReads) {
    std::promise<void> go;
    TLoopbackPeer peer([&](int fd) {
        go.get_future().wait();
        TLoopbackPeer::SendAll(fd, Pattern(32));
        TLoopbackPeer::WaitForClose(fd);
    });
    auto vio = Connected("127.0.0.1", peer.Port());
    std::vector<uint8_t> buffer(32);
    std::promise<int32_t> received;
    // The receive goes into `buffer`, so it has to outlive the callback. EndRead is called inside
    // the callback, and its count goes through the promise to the test thread.
    vio->BeginRead(buffer, [&] { received.set_value(vio->EndRead()); });
    // The peer has not been released yet, so the first receive is surely still pending.
    EXPECT_THROW(vio->BeginRead(buffer, [] {}), Exception);  // one pending receive only
    go.set_value();
    auto result = received.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 32);
    EXPECT_EQ(buffer, Pattern(32));
    EXPECT_THROW(vio->EndRead(), Exception);  // nothing pending any more
    vio->Close();
}

TEST(TcpTransport, AsyncReceiveNotifiesUntilSwitchedOff) {
    std::promise<void> go;
    TLoopbackPeer peer([&](int fd) {
        go.get_future().wait();
        TLoopbackPeer::SendAll(fd, Pattern(8));
        TLoopbackPeer::WaitForClose(fd);
    });
    auto vio = Connected("127.0.0.1", peer.Port());
    std::atomic<int> notified{0};
    std::vector<uint8_t> got(8);
    std::atomic<int32_t> total{0};
    vio->SetOnAsyncReceive([&](TCRVio& sender) {
        ++notified;
        // Reads on behind the bytes already in `got`, as the eight may come in several notices.
        // `total` is atomic because the test thread polls it.
        const int32_t n =
            sender.ReadNoWait(std::span<uint8_t>(got).subspan(static_cast<size_t>(total.load())));
        total += n > 0 ? n : 0;
        // The handler switches its own notices off once all eight bytes are in, which is a call
        // back into the transport from within its receive callback.
        if (total.load() == 8) {
            sender.SetAsyncReceive(false);
        }
    });
    vio->SetAsyncReceive(true);
    go.set_value();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (total.load() < 8 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(total.load(), 8);
    EXPECT_GE(notified.load(), 1);
    EXPECT_EQ(got, Pattern(8));
    vio->Close();
}

TEST(TcpTransport, EndReadAfterPeerCloseReturnsZeroQuietly) {
    TLoopbackPeer peer([](int) {});  // accepts and closes at once
    auto vio = Connected("127.0.0.1", peer.Port());
    std::vector<uint8_t> buffer(16);
    std::promise<int32_t> result;
    vio->BeginRead(buffer, [&] {
        // An exception must not leave the callback, where the test could not see it; caught here,
        // it is passed on, and f.get() throws it in the test.
        try {
            result.set_value(vio->EndRead());
        } catch (...) {
            result.set_exception(std::current_exception());
        }
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    // The receive thread ends and closes the transport.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (vio->GetConnected() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(vio->GetConnected());
}

TEST(TcpTransport, CloseInsideTheReceiveCallbackDoesNotWaitForItself) {
    std::promise<void> go;
    TLoopbackPeer peer([&](int fd) {
        go.get_future().wait();
        TLoopbackPeer::SendAll(fd, Pattern(4));
        TLoopbackPeer::WaitForClose(fd);
    });
    auto vio = Connected("127.0.0.1", peer.Port());
    std::vector<uint8_t> buffer(4);
    std::promise<void> closed;
    int fired = 0;
    vio->SetOnClose([&](TCRVio&) { ++fired; });
    vio->BeginRead(buffer, [&] {
        vio->EndRead();
        // This Close runs on the receive thread itself. Waiting there for the receive thread to
        // end would never finish, `closed` would stay unset and the wait below would fail after 5
        // s.
        vio->Close();
        closed.set_value();
    });
    go.set_value();
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    vio->Close();  // from this thread: frees the finished receive thread
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(vio->GetConnected());
}

}  // namespace
}  // namespace halvik
