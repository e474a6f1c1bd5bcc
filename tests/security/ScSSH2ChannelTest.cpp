// The end of an SSH-2 channel. Our CLOSE answers the server's (RFC 4254 section 5.3) also when
// the server's came while another message of the channel was on its way: that message's sender
// sends it, through the connection the channel held when the CLOSE was decided, and freeing the
// connection meanwhile waits for it. Nothing of a channel follows its CLOSE, and a message the
// server sent before it saw ours (a want-reply request, its EOF) leaves the connection and its
// other channels working: no reply and no exit status go out.
//
// First on a connection without a transport whose sends a test holds (deterministic, also under
// ThreadSanitizer); then against real peers: a paramiko server that ends channels as ordered
// (ssh_channel_end_server.py) behind a proxy that holds the client's bytes
// (ssh_inject_proxy.py pause), sshd with ClientAliveInterval behind the same proxy, and 300
// echo channels whose CLOSEs the paramiko server counts.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "net/CRVio.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHSocket.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/security/SshClientTestUtil.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshTestClient.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/TestPaths.h"

// Its own namespace: the test sources of an executable may share one unity translation unit.
namespace halvik::channel_end_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<uint8_t> ChannelMessage(uint8_t type, int32_t recipient,
                                    const std::function<void(TSSHDataStream&)>& more = {}) {
    TSSHDataStream out;
    out.WriteByte(type);
    out.WriteInt32(static_cast<uint32_t>(recipient));
    if (more) {
        more(out);
    }
    return {out.Data().begin(), out.Data().end()};
}

std::vector<uint8_t> KeepAliveRequest(int32_t recipient) {
    return ChannelMessage(MsgChannelRequest, recipient, [](TSSHDataStream& out) {
        out.WriteAString("keepalive@openssh.com");
        out.WriteBool(true);
    });
}

// The message types a connection sent, kept by the test: the connection may be gone when the
// test looks. A send of HeldType waits inside the connection until the test lets it go.
struct TSendLog {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<uint8_t> Types;
    uint8_t HeldType = 0;

    // True once a message of type went out (or is held), within 10 s.
    bool AwaitSent(uint8_t type) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 10s, [&] { return std::ranges::find(Types, type) != Types.end(); });
    }
    void Hold(uint8_t type) {
        std::scoped_lock lock(Lock);
        HeldType = type;
    }
    void LetGo() {
        std::scoped_lock lock(Lock);
        HeldType = 0;
        Changed.notify_all();
    }
    std::vector<uint8_t> Sent() {
        std::scoped_lock lock(Lock);
        return Types;
    }
};

// Lets a held send go when the test leaves, also by a failed assertion: a thread waiting for the
// send is joined after it.
struct TLetGoOnExit {
    TSendLog& Log;
    ~TLetGoOnExit() { Log.LetGo(); }
};

// A connected transport that has nothing to read and takes whatever is written.
class TSinkVio final : public TCRVio {
public:
    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(std::span<uint8_t>) override { return 0; }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override {
        return static_cast<int32_t>(buffer.size());
    }
    bool WaitForData(int32_t) override { return false; }
};

// An open connection over a transport that carries nothing: every message a channel sends goes
// to the log instead.
class THeldConnection final : public TSsh2Connection {
public:
    explicit THeldConnection(TSendLog& log) : TSsh2Connection(TSshConnectionParameters{}), FLog(log) {
        FVio.Connect();
        FSocket = std::make_unique<TPlainSocket>(FVio, nullptr);
        std::scoped_lock lock(FLock);
        FClosed = false;
    }
    // Released here, while this object is whole: a send may still be inside SendPayload. The
    // socket goes before the transport it runs on.
    ~THeldConnection() override {
        ReleaseResources();
        FSocket.reset();
    }

    void SendPayload(std::span<const uint8_t> payload) override {
        std::unique_lock lock(FLog.Lock);
        FLog.Types.push_back(payload[0]);
        FLog.Changed.notify_all();
        FLog.Changed.wait(lock, [&] { return payload[0] != FLog.HeldType; });
    }

private:
    TSendLog& FLog;
    TSinkVio FVio;
};

// A session channel on connection, opened by the server's confirmation (its number 7).
std::unique_ptr<TSsh2Channel> OpenedChannel(THeldConnection& connection) {
    auto channel = std::make_unique<TSsh2Channel>(connection, ctSession);
    channel->ProcessMessage(
        ChannelMessage(MsgChannelOpenConfirmation, channel->LocalNumber(), [](TSSHDataStream& out) {
            out.WriteInt32(7);
            out.WriteInt32(1 << 20);
            out.WriteInt32(32768);
        }));
    EXPECT_TRUE(channel->OpenSucceeded());
    return channel;
}

// The server's CLOSE comes while the channel's data is on its way: the receive thread closes
// and unregisters the channel at once, and the data's sender sends our CLOSE right after the
// data. When the connection is freed meanwhile, the free waits for that CLOSE.
TEST(SshChannelEnd, ServerCloseWhileDataIsOnItsWayIsAnswered) {
    for (const bool freeMeanwhile : {false, true}) {
        SCOPED_TRACE(freeMeanwhile ? "connection freed meanwhile" : "connection kept");
        TSendLog log;
        auto connection = std::make_unique<THeldConnection>(log);
        auto channel = OpenedChannel(*connection);
        log.Hold(MsgChannelData);
        auto writer =
            std::async(std::launch::async, [&] { channel->SendData(std::vector<uint8_t>(100, 'x')); });
        const TLetGoOnExit letGo{log};
        ASSERT_TRUE(log.AwaitSent(MsgChannelData));

        channel->ProcessMessage(ChannelMessage(MsgChannelClose, channel->LocalNumber()));
        EXPECT_TRUE(channel->IsClosed());
        EXPECT_EQ(connection->FindChannel(channel->LocalNumber()), nullptr);
        std::future<void> freeing;
        if (freeMeanwhile) {
            freeing = std::async(std::launch::async, [&] { connection.reset(); });
            // Nothing ends the free but the CLOSE on its way.
            EXPECT_EQ(freeing.wait_for(200ms), std::future_status::timeout);
        }
        log.LetGo();
        writer.get();
        if (freeMeanwhile) {
            freeing.get();
        }
        EXPECT_EQ(log.Sent(), (std::vector<uint8_t>{MsgChannelData, MsgChannelClose}));
        channel.reset();
        EXPECT_EQ(log.Sent().size(), 2u);  // our CLOSE went once
    }
}

// What the server sent before it saw our CLOSE, handled on the receive thread once our CLOSE is
// sent, due (the channel's data is on its way) or going (our CLOSE itself is on its way): no
// reply, no exit status, no EOF of the end-of-file hook, and no error (an error there would end
// the whole connection). Before our CLOSE each goes out.
TEST(SshChannelEnd, NothingFollowsOurClose) {
    enum TOurClose { ocNone, ocSent, ocDue, ocGoing };
    enum TServerSends {
        ssRequest,     // a want-reply request
        ssEofStatus,   // its EOF, the exit-status hook set
        ssEofAnswered  // its EOF, the end-of-file hook sending ours
    };
    struct TRow {
        const char* Name;
        TOurClose OurClose;
        TServerSends ServerSends;
        std::vector<uint8_t> Sent;
    };
    const TRow rows[] = {
        {"request before our CLOSE", ocNone, ssRequest, {MsgChannelSuccess}},
        {"request after our CLOSE", ocSent, ssRequest, {MsgChannelClose}},
        {"request while our CLOSE is due", ocDue, ssRequest, {MsgChannelData, MsgChannelClose}},
        {"request while our CLOSE is going", ocGoing, ssRequest, {MsgChannelClose}},
        {"EOF before our CLOSE: exit status", ocNone, ssEofStatus, {MsgChannelRequest}},
        {"EOF after our CLOSE: exit status", ocSent, ssEofStatus, {MsgChannelClose}},
        {"EOF while our CLOSE is due: exit status", ocDue, ssEofStatus, {MsgChannelData, MsgChannelClose}},
        {"EOF while our CLOSE is going: exit status", ocGoing, ssEofStatus, {MsgChannelClose}},
        {"EOF before our CLOSE: our EOF", ocNone, ssEofAnswered, {MsgChannelEof}},
        {"EOF after our CLOSE: our EOF", ocSent, ssEofAnswered, {MsgChannelClose}},
        {"EOF while our CLOSE is due: our EOF", ocDue, ssEofAnswered, {MsgChannelData, MsgChannelClose}},
        {"EOF while our CLOSE is going: our EOF", ocGoing, ssEofAnswered, {MsgChannelClose}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TSendLog log;
        THeldConnection connection(log);
        auto channel = OpenedChannel(connection);
        if (row.ServerSends == ssEofStatus) {
            channel->SetOnExitStatus([](uint32_t& status) { status = 3; });
        } else if (row.ServerSends == ssEofAnswered) {
            channel->SetOnEndOfFile([&] { channel->SendEof(); });
        }
        std::future<void> held;
        const TLetGoOnExit letGo{log};
        if (row.OurClose == ocDue) {
            log.Hold(MsgChannelData);
            held = std::async(std::launch::async, [&] { channel->SendData(std::vector<uint8_t>(100, 'x')); });
            ASSERT_TRUE(log.AwaitSent(MsgChannelData));
            channel->Close();
        } else if (row.OurClose == ocGoing) {
            log.Hold(MsgChannelClose);
            held = std::async(std::launch::async, [&] { channel->Close(); });
            ASSERT_TRUE(log.AwaitSent(MsgChannelClose));
        } else if (row.OurClose == ocSent) {
            channel->Close();
        }
        const int32_t number = channel->LocalNumber();
        EXPECT_NO_THROW(channel->ProcessMessage(
            row.ServerSends == ssRequest ? KeepAliveRequest(number) : ChannelMessage(MsgChannelEof, number)));
        if (held.valid()) {
            log.LetGo();
            held.get();
        }
        EXPECT_EQ(log.Sent(), row.Sent);
    }
}

// ---- Against real peers

std::vector<uint8_t> RandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    DefaultKeyRandom().Random(bytes);
    return bytes;
}

// Sends data through channel from a writer thread, then EOF, while this thread reads pieces of
// pieceSize until the server's EOF or close: what came back.
std::vector<uint8_t> Echo(TSsh2Channel& channel, const std::vector<uint8_t>& data, size_t pieceSize) {
    auto writer = std::async(std::launch::async, [&] {
        channel.SendData(data);
        channel.SendEof();
    });
    std::vector<uint8_t> received;
    std::vector<uint8_t> piece(pieceSize);
    for (;;) {
        const size_t count = channel.ReadData(piece);
        if (count > 0) {
            received.insert(received.end(), piece.begin(),
                            piece.begin() + static_cast<std::ptrdiff_t>(count));
        } else if (!channel.WaitForData(1, 30000) && channel.GetDataLength() == 0) {
            break;
        }
    }
    writer.get();
    return received;
}

// The lines a peer script prints, read as they come.
class TPeerLines {
public:
    explicit TPeerLines(test::TPythonServer& peer) : FPeer(peer) {}

    // Reads until a line satisfies found, for up to timeout; that line, or none.
    std::optional<std::string> Await(const std::function<bool(const std::string&)>& found,
                                     std::chrono::milliseconds timeout = 15s) {
        for (const std::string& line : FLines) {
            if (found(line)) {
                return line;
            }
        }
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::string line = FPeer.ReadLine(static_cast<int>(std::max<int64_t>(left.count(), 1)));
            if (line.empty()) {
                continue;
            }
            FLines.push_back(line);
            if (found(line)) {
                return line;
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> AwaitPrefix(const std::string& prefix,
                                           std::chrono::milliseconds timeout = 15s) {
        return Await([&](const std::string& line) { return line.starts_with(prefix); }, timeout);
    }
    const std::vector<std::string>& Lines() const { return FLines; }

private:
    test::TPythonServer& FPeer;
    std::vector<std::string> FLines;
};

// Waits up to 15 s until the channel is no longer registered with its connection (the
// server's CLOSE has been handled, or the connection has ended).
bool AwaitUnregistered(TSsh2Connection& connection, const TSsh2Channel& channel) {
    const auto deadline = Clock::now() + 15s;
    while (connection.FindChannel(channel.LocalNumber()) != nullptr) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Waits up to 15 s until a write on vio is in progress and the peer has taken none of its
// bytes for 300 ms: the writer is held in its send (the transport's own record, whatever the
// scheduler does with the writer's thread).
bool AwaitHeldSend(TCRVio& vio) {
    const auto deadline = Clock::now() + 15s;
    while (vio.WriteIdleFor() < 300ms) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// How many times text stands in the file at path.
size_t CountInFile(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
        ++count;
    }
    return count;
}

void ExpectOtherChannelWorks(TSsh2Connection& connection) {
    ASSERT_TRUE(connection.IsConnected());
    auto other = connection.OpenDirectTcpipChannel("127.0.0.1", 7, "127.0.0.1", 40001, 10000);
    other->TimeoutMs = 30000;
    const std::vector<uint8_t> data = RandomBytes(65536);
    EXPECT_TRUE(Echo(*other, data, 65536) == data);
}

struct TEndRow {
    const char* Name;
    const char* Action;   // the server's: close, or request (want-reply) before it
    const char* Trigger;  // signal (the test's), or close (our CLOSE)
    bool HeldSend;        // the client's data held by the link across the server's CLOSE
    bool WeClose;         // the test closes the channel (while its data is held, if it is)
    bool ExitStatusHook;  // the channel answers the server's EOF with an exit status
};

const TEndRow kEndRows[] = {
    // The server's CLOSE comes while the client's data is held; released, our CLOSE follows.
    {"ServerClosesAcrossAHeldSend", "close", "signal", true, false, false},
    // Our CLOSE is due behind the held data when the server's request, EOF and CLOSE come.
    {"RequestAndEofWhileOurCloseIsDue", "request", "signal", true, true, true},
    // Our CLOSE is out; the server's request (sshd's keep-alive) crosses it.
    {"RequestCrossesOurClose", "request", "close", false, true, false},
    // Our CLOSE is out; paramiko answers it with EOF and CLOSE.
    {"EofAnswersOurClose", "close", "close", false, true, true},
};

void PrintTo(const TEndRow& row, std::ostream* out) {
    *out << row.Name;
}

class SshChannelEndParamiko : public testing::TestWithParam<TEndRow> {};

TEST_P(SshChannelEndParamiko, OurCloseGoesAndNothingFollowsIt) {
    const TEndRow& row = GetParam();
    test::TPythonServer server(
        "ssh_channel_end_server.py", "paramiko",
        {test::SourceDir() + "/tests/data/ssh/ed25519256.key", row.Action, row.Trigger});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }
    test::TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(server.Port()), "pause", "-"});
    ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
    TPeerLines serverLines(server);
    test::TSshTestClient client(proxy.Port(), "curve25519-sha256@libssh.org", "ssh-ed25519");
    client.Parameters.User = "u";
    TSsh2Connection& connection = client.Connect();
    auto channel = connection.OpenSessionChannel(10000);
    channel->TimeoutMs = 30000;
    if (row.ExitStatusHook) {
        channel->SetOnExitStatus([](uint32_t& status) { status = 3; });
    }

    std::future<TScErrorCode> writer;
    // A failed assertion stops the proxy before the writer is waited for: its send fails then.
    struct TStopOnExit {
        test::TPythonServer& Proxy;
        ~TStopOnExit() { Proxy.Stop(); }
    } stopProxy{proxy};
    Clock::time_point paused;
    if (row.HeldSend) {
        proxy.Signal(SIGUSR1);
        ASSERT_EQ(proxy.ReadLine(10000), "PAUSED");
        paused = Clock::now();
        // More than the link holds: the writer blocks in its send, the data on its way.
        writer = std::async(std::launch::async, [&] {
            const std::vector<uint8_t> data = RandomBytes(16 << 20);
            return test::ScErrorOf([&] { channel->SendData(data); });
        });
        ASSERT_EQ(proxy.ReadLine(30000), "STALLED");
        ASSERT_EQ(writer.wait_for(0s), std::future_status::timeout)
            << "the data was not held: the writer returned error " << writer.get();
        ASSERT_TRUE(AwaitHeldSend(client.Vio())) << "the writer is not held in its send";
    }
    if (row.WeClose) {
        channel->Close();
    }
    if (std::string(row.Trigger) == "signal") {
        server.Signal(SIGUSR1);
    }
    // The server's CLOSE has been handled (or the connection ended) once the channel is
    // unregistered.
    ASSERT_TRUE(AwaitUnregistered(connection, *channel));
    const std::optional<std::string> acted = serverLines.AwaitPrefix("act ");
    ASSERT_TRUE(acted.has_value()) << testing::PrintToString(serverLines.Lines());
    const std::string number = acted->substr(4);
    if (row.HeldSend) {
        // The client's data is held 3 s in all, across the server's CLOSE.
        std::this_thread::sleep_until(paused + 3s);
    }
    const auto released = Clock::now();
    if (row.HeldSend) {
        proxy.Signal(SIGUSR2);
        EXPECT_EQ(proxy.ReadLine(10000), "RELEASED");
    }
    const bool closeCame = serverLines.AwaitPrefix("close " + number).has_value();
    const auto closeAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
    EXPECT_TRUE(closeCame) << "the server never received our CLOSE; it saw "
                           << testing::PrintToString(serverLines.Lines());
    if (row.HeldSend) {
        // Within 1 s of the release on an idle machine; a loaded one gets room.
        EXPECT_LT(closeAfter, 3s);
        std::printf("our CLOSE reached the server %lld ms after the release\n",
                    static_cast<long long>(closeAfter.count()));
        ASSERT_EQ(writer.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(writer.get(), seConnectionClosed);
    }
    ExpectOtherChannelWorks(connection);
    connection.Disconnect("done");
    ASSERT_TRUE(serverLines.AwaitPrefix("end ").has_value()) << testing::PrintToString(serverLines.Lines());
    for (const std::string& line : serverLines.Lines()) {
        EXPECT_NE(line, "reply " + number);
        EXPECT_NE(line, "request " + number + " exit-status");
        EXPECT_NE(line, "disconnect 2");
    }
    // Both channels were opened and closed from both ends.
    EXPECT_EQ(serverLines.Lines().back(), "end 2 2");
}

INSTANTIATE_TEST_SUITE_P(Scripted, SshChannelEndParamiko, testing::ValuesIn(kEndRows),
                         [](const auto& info) { return std::string(info.param.Name); });

// The pattern in which a reader's window adjust is on its way as the server's EOF and CLOSE
// come: a 32 KiB window, 32 KiB echoed, read 4 KiB at a time. The server counts the CLOSEs it
// received: every one of 300 channels.
TEST(SshChannelEnd, EveryEchoChannelGetsOurClose) {
    test::TPythonServer server("ssh_channel_end_server.py", "paramiko",
                               {test::SourceDir() + "/tests/data/ssh/ed25519256.key", "close", "signal"});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }
    TPeerLines serverLines(server);
    test::TSshTestClient client(server.Port(), "curve25519-sha256@libssh.org", "ssh-ed25519");
    client.Parameters.User = "u";
    client.Parameters.WindowSize = 32768;
    client.Parameters.MaxPacketSize = 16384;
    TSsh2Connection& connection = client.Connect();
    constexpr int Channels = 300;
    for (int round = 0; round < Channels && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        auto channel = connection.OpenDirectTcpipChannel("127.0.0.1", 7, "127.0.0.1", 40002, 30000);
        channel->TimeoutMs = 30000;
        const std::vector<uint8_t> data = RandomBytes(32768);
        EXPECT_TRUE(Echo(*channel, data, 4096) == data);
    }
    EXPECT_TRUE(connection.IsConnected());
    connection.Disconnect("done");
    const std::optional<std::string> end = serverLines.AwaitPrefix("end ");
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, "end 300 300");
}

// sshd with ClientAliveInterval sends "keepalive@openssh.com" with want-reply on its first open
// channel once the client has been silent for the interval. The proxy holds the client's bytes
// from just before the channel's CLOSE, so that sshd sends it the keep-alive after our CLOSE
// left: unanswered, it ends nothing, and the other channel still echoes once the bytes pass.
TEST(SshChannelEnd, SshdKeepAliveCrossingOurClose) {
    auto sshd = test::StartSshd("ClientAliveInterval 1\nAllowTcpForwarding yes\nLogLevel DEBUG2\n");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    test::TPythonServer echo("tcp_echo_server.py", "socket", {});
    ASSERT_TRUE(echo.Available()) << echo.SkipReason();
    test::TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(sshd->Port()), "pause", "-"});
    ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
    test::TSshTestClient client(proxy.Port(), "curve25519-sha256", "ssh-ed25519");
    client.Parameters.User = "root";
    client.Parameters.Authentication = atPublicKey;
    client.Parameters.ClientKey = test::FixtureKey("ed25519256.key");
    TSsh2Connection& connection = client.Connect();
    const auto port = static_cast<uint32_t>(echo.Port());
    auto first = connection.OpenDirectTcpipChannel("127.0.0.1", port, "127.0.0.1", 40003, 10000);
    auto second = connection.OpenDirectTcpipChannel("127.0.0.1", port, "127.0.0.1", 40004, 10000);
    second->TimeoutMs = 30000;

    proxy.Signal(SIGUSR1);
    ASSERT_EQ(proxy.ReadLine(10000), "PAUSED");
    first->Close();
    // sshd logs each keep-alive before it sends it: one logged from here on left after our
    // CLOSE, to the first channel, still open for sshd.
    const std::string log = sshd->Folder() + "/sshd.log";
    const std::string request = "request keepalive@openssh.com confirm 1";
    const size_t before = CountInFile(log, request);
    const auto deadline = Clock::now() + 15s;
    while (CountInFile(log, request) == before && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(CountInFile(log, request), before) << "sshd sent no keep-alive";
    proxy.Signal(SIGUSR2);
    EXPECT_EQ(proxy.ReadLine(10000), "RELEASED");
    // sshd's CLOSE answers ours after the keep-alive: handled, the keep-alive was too.
    ASSERT_TRUE(AwaitUnregistered(connection, *first));
    ASSERT_TRUE(connection.IsConnected()) << "the keep-alive that crossed our CLOSE ended the connection";
    const std::vector<uint8_t> data = RandomBytes(65536);
    EXPECT_TRUE(Echo(*second, data, 65536) == data);
}

}  // namespace
}  // namespace halvik::channel_end_test
