// The SSH-2 connection against real servers on loopback. User authentication: public keys of
// every kind (ssh-keygen files and a PuTTY file) against sshd, password, keyboard-interactive,
// a banner and "none" against asyncssh; Ed25519 and RSA keys and a round trip against
// dropbear. Channels through sshd: direct-tcpip round trips to an echo server while both ends
// re-key, a reader that stops, commands with stdout, stderr and a signal. The server's key
// against the one given. Then, against sshd after public-key authentication: the DISCONNECT of Disconnect and
// the sends after it, the keep-alive against a session whose sshd processes are stopped, and re-keying while
// several threads send and wait for answers (both ends with a small re-key limit, so that
// each side starts exchanges). The client component: its options, and connects against sshd
// with the keys taken by name from a memory and a file key storage; the channel components over
// it (a direct channel to the echo server, a command with its environment, a subsystem).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "net/ScThreads.h"
#include "crypto/ScRNG.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScStorage.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHChannel.h"
#include "security/ssh/ScSSHClient.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHForwarding.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/security/DropbearPeer.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshClientTestUtil.h"
#include "tests/security/SshTestClient.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::Descendants;
using test::FixtureKey;
using test::RootClient;
using test::SignalAll;
using test::StartSshd;


// Whether sshd's log holds text within 10 seconds.
bool LogShows(const test::TSshdPeer& sshd, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(sshd.Folder() + "/sshd.log");
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

EScError AsScError(const Exception& error) {
    const auto* scError = dynamic_cast<const EScError*>(&error);
    return scError != nullptr ? scError->Clone() : EScError(error.Message());
}

// Each key kind authenticates root (its public half is in sshd's authorized keys); RSA goes out
// under rsa-sha2-256, which sshd names in server-sig-algs (it refuses "ssh-rsa"). A key sshd
// does not know fails with the methods it still offers.
TEST(SshAuthenticationSshd, PublicKeys) {
    auto sshd = StartSshd("");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    {
        std::ofstream out(sshd->Folder() + "/authorized_keys");
        for (const char* name : {"ed25519256", "ecdsa256", "ecdsa384", "ecdsa521", "rsa2048"}) {
            std::ifstream in(test::SourceDir() + "/tests/data/ssh/" + name + ".key.pub");
            out << in.rdbuf() << "\n";
        }
    }
    struct TRow {
        const char* File;
        bool Accepted;
    };
    const TRow rows[] = {
        {"ed25519256.key", true}, {"ecdsa256.key", true}, {"ecdsa384.key", true},
        {"ecdsa521.key", true},   {"rsa2048.key", true},  {"ed25519256-v3-plain.ppk", true},
        {"rsa3072.key", false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.File);
        test::TSshTestClient client(sshd->Port(), "curve25519-sha256", "ssh-ed25519");
        client.Parameters.User = "root";
        client.Parameters.Authentication = atPublicKey;
        client.Parameters.ClientKey = FixtureKey(row.File);
        try {
            TSsh2Connection& connection = client.Connect();
            EXPECT_TRUE(row.Accepted);
            EXPECT_TRUE(connection.IsConnected());
            EXPECT_NE(connection.ServerSignatureAlgorithms().find("rsa-sha2-256"), std::string::npos);
            EXPECT_TRUE(connection.RequestGlobal("keepalive@openssh.com", 10000).has_value());
        } catch (const EScError& error) {
            EXPECT_FALSE(row.Accepted) << error.Message();
            EXPECT_EQ(error.ErrorCode(), seAuthenticationFailed);
            EXPECT_EQ(error.Message(), "Authentication failed \r\npublickey,password,keyboard-interactive");
        }
    }
}

// Password and keyboard-interactive against asyncssh, each row a server of its own options.
TEST(SshAuthenticationAsyncssh, PasswordPromptsBannerAndNone) {
    struct TRow {
        const char* Name;
        std::vector<std::string> ServerOptions;
        TScSSHAuthentication Method;
        const char* User;
        const char* Password;
        bool PromptHandler;  // answers "Password: " with the password and "Code: " with 4242
        bool Accepted;
        const char* Failures;  // the methods the refusal names
    };
    const std::string blanks = "  pass word  ";
    const TRow rows[] = {
        // Blanks at either end belong to the password.
        {"password with blanks",
         {"--password", blanks},
         atPassword,
         "halvik",
         "  pass word  ",
         false,
         true,
         ""},
        {"password trimmed",
         {"--password", blanks},
         atPassword,
         "halvik",
         "pass word",
         false,
         false,
         "publickey,password"},
        // One prompt without a handler gets the password; two get empty answers.
        {"one prompt, no handler",
         {"--password", "secret", "--prompts", "1"},
         atKeyboardInteractive,
         "halvik",
         "secret",
         false,
         true,
         ""},
        {"two prompts, no handler",
         {"--password", "secret", "--prompts", "2"},
         atKeyboardInteractive,
         "halvik",
         "secret",
         false,
         false,
         "publickey,keyboard-interactive"},
        {"two prompts, handler",
         {"--password", "secret", "--prompts", "2"},
         atKeyboardInteractive,
         "halvik",
         "secret",
         true,
         true,
         ""},
        {"one prompt, handler",
         {"--password", "secret", "--prompts", "1"},
         atKeyboardInteractive,
         "halvik",
         "secret",
         true,
         true,
         ""},
        // "none" is tried first: accepted, the wrong password never matters.
        {"none accepted",
         {"--none-user", "guest", "--password", "secret"},
         atPassword,
         "guest",
         "wrong",
         false,
         true,
         ""},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> arguments = {test::SourceDir() + "/tests/data/ssh/ed25519256.key",
                                              "--banner", "Welcome, tester"};
        arguments.insert(arguments.end(), row.ServerOptions.begin(), row.ServerOptions.end());
        test::TPythonServer server("asyncssh_server.py", "asyncssh", arguments);
        if (!server.Available()) {
            GTEST_SKIP() << server.SkipReason();
        }
        test::TSshTestClient client(server.Port(), "curve25519-sha256", "ssh-ed25519");
        client.Parameters.User = row.User;
        client.Parameters.Password = row.Password;
        client.Parameters.Authentication = row.Method;
        std::vector<std::string> banners;
        client.Parameters.OnBanner = [&banners](const std::string& message) { banners.push_back(message); };
        std::vector<std::string> seenPrompts;
        if (row.PromptHandler) {
            client.Parameters.OnAuthenticationPrompt =
                [&](const std::string& name, const std::string& instruction,
                    const std::vector<std::string>& prompts, std::vector<TSecretString>& responses) {
                    EXPECT_EQ(name, "Halvik test");
                    EXPECT_EQ(instruction, "Answer the prompts");
                    ASSERT_EQ(responses.size(), prompts.size());
                    seenPrompts = prompts;
                    for (size_t i = 0; i < prompts.size(); ++i) {
                        EXPECT_TRUE(responses[i].empty());
                        responses[i] = prompts[i] == "Code: " ? "4242" : row.Password;
                    }
                };
        }
        try {
            TSsh2Connection& connection = client.Connect();
            EXPECT_TRUE(row.Accepted);
            EXPECT_TRUE(connection.IsConnected());
        } catch (const EScError& error) {
            EXPECT_FALSE(row.Accepted) << error.Message();
            EXPECT_EQ(error.ErrorCode(), seAuthenticationFailed);
            EXPECT_EQ(error.Message(), std::string("Authentication failed \r\n") + row.Failures);
        }
        EXPECT_EQ(banners, std::vector<std::string>{"Welcome, tester"});
        if (row.PromptHandler) {
            EXPECT_FALSE(seenPrompts.empty());
        }
    }
}

// A connected, authenticated client of sshd (root with the fixtures' Ed25519 key); more sets
// further parameters before the connect.
std::unique_ptr<test::TSshTestClient> ConnectRoot(const test::TSshdPeer& sshd, int64_t rekeyLimit = 1073741824,
                                                  const std::function<void(TSshConnectionParameters&)>& more = {}) {
    auto client = std::make_unique<test::TSshTestClient>(sshd.Port(), "curve25519-sha256", "ssh-ed25519");
    client->Parameters.User = "root";
    client->Parameters.Authentication = atPublicKey;
    client->Parameters.ClientKey = FixtureKey("ed25519256.key");
    client->Parameters.RekeyLimit = rekeyLimit;
    if (more) {
        more(client->Parameters);
    }
    client->Connect();
    return client;
}

// Everything the channel delivers until the server's EOF or close.
std::vector<uint8_t> ReadToEnd(TSsh2Channel& channel) {
    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const size_t count = channel.ReadData(buffer);
        if (count > 0) {
            received.insert(received.end(), buffer.begin(),
                            buffer.begin() + static_cast<std::ptrdiff_t>(count));
            continue;
        }
        if (!channel.WaitForData(1, 30000)) {
            if (channel.GetDataLength() == 0) {
                return received;
            }
        }
    }
}

std::vector<uint8_t> RandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    DefaultKeyRandom().Random(bytes);
    return bytes;
}

// Sends size random bytes through channel from a writer thread (then EOF) while the calling
// thread reads; beforeReading runs first. Expects everything back byte for byte.
void ExpectEcho(TSsh2Channel& channel, size_t size, const std::function<void()>& beforeReading = {}) {
    const std::vector<uint8_t> sent = RandomBytes(size);
    auto writer = std::async(std::launch::async, [&] {
        channel.SendData(sent);
        channel.SendEof();
    });
    if (beforeReading) {
        beforeReading();
    }
    const std::vector<uint8_t> received = ReadToEnd(channel);
    writer.get();
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();
}

class SshChannelSshd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FSshd = StartSshd("RekeyLimit 1M\nAllowTcpForwarding yes\nAcceptEnv GREETING\n");
        FEcho =
            std::make_unique<test::TPythonServer>("tcp_echo_server.py", "socket", std::vector<std::string>{});
    }
    static void TearDownTestSuite() {
        FEcho.reset();
        FSshd.reset();
    }
    void SetUp() override {
        if (!FSshd->Available()) {
            GTEST_SKIP() << FSshd->SkipReason();
        }
        ASSERT_TRUE(FEcho->Available()) << FEcho->SkipReason();
    }

    static std::unique_ptr<test::TSshdPeer> FSshd;
    static std::unique_ptr<test::TPythonServer> FEcho;
};

std::unique_ptr<test::TSshdPeer> SshChannelSshd::FSshd;
std::unique_ptr<test::TPythonServer> SshChannelSshd::FEcho;

// Random data of 0 to 8 MiB through direct-tcpip channels to the echo server comes back byte
// for byte, a writer thread sending while the test reads; with a 1 MiB re-key limit on both
// ends the large transfers run through exchanges started by either side.
TEST_F(SshChannelSshd, DirectTcpipRoundTripsWhileReKeying) {
    auto client = ConnectRoot(*FSshd, 1048576);
    TSsh2Connection& connection = client->Connection();
    for (const size_t size : {size_t{0}, size_t{1}, size_t{32768}, size_t{1048583}, size_t{8} << 20}) {
        SCOPED_TRACE(size);
        auto channel = connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(FEcho->Port()),
                                                         "127.0.0.1", 40000, 10000);
        ExpectEcho(*channel, size);
    }
    EXPECT_GE(connection.CompletedReExchanges(), 8u);
    EXPECT_TRUE(connection.IsConnected());
}

// A reproducible stream of bytes (xorshift64), made chunk by chunk on both sides of a transfer
// so that neither holds the whole of it.
class TByteStream {
public:
    explicit TByteStream(uint64_t seed) : FState(seed) {}
    void Fill(std::span<uint8_t> bytes) {
        for (uint8_t& byte : bytes) {
            if (FLeft == 0) {
                FState ^= FState << 13;
                FState ^= FState >> 7;
                FState ^= FState << 17;
                FWord = FState;
                FLeft = 8;
            }
            byte = static_cast<uint8_t>(FWord);
            FWord >>= 8;
            --FLeft;
        }
    }

private:
    uint64_t FState;
    uint64_t FWord = 0;
    int FLeft = 0;
};

// total bytes of the stream seeded with seed out through channel (then EOF) from a writer
// thread while the calling thread reads the echo and compares it with the same stream as it
// comes: true when every byte came back in order and the echo ended there.
bool StreamEchoes(TSsh2Channel& channel, size_t total, uint64_t seed) {
    static constexpr size_t Chunk = 1 << 20;
    auto writer = std::async(std::launch::async, [&channel, total, seed] {
        TByteStream stream(seed);
        std::vector<uint8_t> chunk(Chunk);
        for (size_t sent = 0; sent < total; sent += chunk.size()) {
            chunk.resize(std::min(Chunk, total - sent));
            stream.Fill(chunk);
            channel.SendData(chunk);
        }
        channel.SendEof();
    });
    TByteStream expected(seed);
    std::vector<uint8_t> buffer(65536), wanted(65536);
    size_t received = 0;
    bool intact = true;
    for (;;) {
        const size_t count = channel.ReadData(buffer);
        if (count == 0) {
            if (!channel.WaitForData(1, 30000) && channel.GetDataLength() == 0) {
                break;
            }
            continue;
        }
        const size_t compared = std::min(count, total - std::min(total, received));
        expected.Fill(std::span(wanted).first(compared));
        intact = intact && compared == count && std::equal(buffer.begin(), buffer.begin() + count, wanted.begin());
        received += count;
    }
    writer.get();
    EXPECT_EQ(received, total);
    return intact && received == total;
}

// The size of a long transfer: ThreadSanitizer's tree moves less (the threads and the steps are
// the same, the time is not).
constexpr size_t TransferSize(size_t full, size_t underThreadSanitizer) {
#if defined(HALVIK_UNDER_TSAN)
    return underThreadSanitizer;
#else
    static_cast<void>(underThreadSanitizer);
    return full;
#endif
}

// 256 MiB each way through a direct-tcpip channel to the echo server, with a 1 MiB re-key limit
// on both ends: hundreds of exchanges, started by either side while data flows both ways, and
// the stream comes back byte for byte. (ThreadSanitizer's tree moves 32 MiB: the threads and
// the exchanges are the same, the time is not.)
TEST_F(SshChannelSshd, LargeTransferWhileBothEndsReKey) {
    constexpr size_t Total = TransferSize(size_t{256} << 20, size_t{32} << 20);
    auto client = ConnectRoot(*FSshd, 1048576);
    TSsh2Connection& connection = client->Connection();
    auto channel = connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(FEcho->Port()),
                                                     "127.0.0.1", 40003, 30000);
    EXPECT_TRUE(StreamEchoes(*channel, Total, 0x9e3779b97f4a7c15u));
    // One exchange per MiB either way at the least, whichever side began each.
    EXPECT_GE(connection.CompletedReExchanges(), Total >> 20);
    EXPECT_TRUE(connection.IsConnected());
}

// A reader that stops holds the server at one window: however much the echo sends back, no
// more than the window is queued; once the reader goes on, everything arrives.
TEST_F(SshChannelSshd, StoppedReaderHoldsTheServerAtOneWindow) {
    auto client = ConnectRoot(*FSshd);
    TSsh2Connection& connection = client->Connection();
    auto channel = connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(FEcho->Port()),
                                                     "127.0.0.1", 40001, 10000);
    ExpectEcho(*channel, size_t{6} << 20, [&] {
        // The echo's first data arrives (a loaded machine may take a while to get it there),
        // then the server has time to send more than the window if it ignored it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (channel->GetDataLength() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GT(channel->GetDataLength(), 0u);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_LE(channel->GetDataLength(), channel->LocalWindowSize());
    });
}

// Commands on session channels: 4 MiB to stderr (dropped, its window granted back) and 1 MiB to
// stdout complete with exit status 0; a command killed by SIGKILL reports "exit-signal" KILL
// while a second channel on the same connection carries on; an unknown subsystem is refused.
TEST_F(SshChannelSshd, SessionCommands) {
    auto client = ConnectRoot(*FSshd);
    TSsh2Connection& connection = client->Connection();
    {
        auto channel = connection.OpenSessionChannel(10000);
        channel->SendExec("head -c 4194304 /dev/zero >&2; head -c 1048576 /dev/urandom");
        EXPECT_EQ(ReadToEnd(*channel).size(), 1048576u);
        for (int i = 0; i < 100 && !channel->ExitStatus(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(channel->ExitStatus(), std::optional<uint32_t>(0));
    }
    auto killed = connection.OpenSessionChannel(10000);
    auto other = connection.OpenSessionChannel(10000);
    killed->SendExec("kill -9 $$");
    EXPECT_TRUE(ReadToEnd(*killed).empty());
    for (int i = 0; i < 100 && killed->ExitSignal().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(killed->ExitSignal(), "KILL");
    other->SendExec("echo still here");
    const std::vector<uint8_t> output = ReadToEnd(*other);
    EXPECT_EQ(std::string(output.begin(), output.end()), "still here\n");
    EXPECT_TRUE(connection.IsConnected());

    auto subsystem = connection.OpenSessionChannel(10000);
    EXPECT_FALSE(subsystem->SendSubsystem("no-such-subsystem"));
}

// Requests on a live session: sshd answers the keep-alive with FAILURE, and a break with
// FAILURE where the session has no terminal, SUCCESS where it has one; no FAILURE closes the
// channel: the command reads its line after both and answers.
TEST_F(SshChannelSshd, KeepAliveAndBreakOnALiveSession) {
    auto client = ConnectRoot(*FSshd);
    TSsh2Connection& connection = client->Connection();
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "with a terminal" : "without a terminal");
        auto channel = connection.OpenSessionChannel(10000);
        channel->TimeoutMs = 10000;
        if (terminal) {
            channel->SendPtyRequest(TScTerminalInfo{});
        }
        channel->SendExec("stty -echo 2>/dev/null; read line; echo \"got $line\"");
        EXPECT_FALSE(channel->SendKeepAlive());
        EXPECT_EQ(channel->SendBreak(100), terminal);
        EXPECT_FALSE(channel->IsClosed());
        const std::string line = "x\n";
        channel->SendData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        const std::vector<uint8_t> output = ReadToEnd(*channel);
        const std::string text(output.begin(), output.end());
        EXPECT_NE(text.find("got x"), std::string::npos) << text;
    }
    EXPECT_TRUE(connection.IsConnected());
}

// A subsystem processor playing rounds with the echo server over the channel it serves: Start
// sends the first round, ProcessData takes what came back and sends the next once a round is
// whole; after the last it closes the channel.
class TEchoRounds final : public TScSSHSubSystemProcessor {
public:
    static constexpr int Rounds = 20;
    TEchoRounds(TSsh2Channel& channel, std::atomic<int>& finished) : TScSSHSubSystemProcessor(channel), FFinished(finished) {}
    void Start() override { SendRound(); }
    void ProcessData() override {
        uint8_t buffer[4096];
        const size_t count = Channel().ReadData(buffer);
        FReceived.insert(FReceived.end(), buffer, buffer + count);
        if (FReceived.size() < RoundBytes(FRound).size()) {
            return;
        }
        Mismatches += FReceived == RoundBytes(FRound) ? 0 : 1;
        FReceived.clear();
        if (++FRound == Rounds) {
            Channel().Close();
            return;
        }
        SendRound();
    }
    void Finish() override { FFinished.fetch_add(1); }
    int Completed() const { return FRound; }
    std::atomic<int> Mismatches{0};

private:
    static std::vector<uint8_t> RoundBytes(int round) {
        std::vector<uint8_t> bytes(static_cast<size_t>(1000 * (round + 1)));
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i + static_cast<size_t>(round));
        }
        return bytes;
    }
    void SendRound() { Channel().SendData(RoundBytes(FRound)); }

    std::atomic<int>& FFinished;
    std::atomic<int> FRound{0};
    std::vector<uint8_t> FReceived;
};

// The processor over a client's direct channel, run by its handler from the flow list: every
// round comes back whole, Finish runs once, and the handler leaves the list once finished. A
// drain reader (AddReader) keeps a channel readable: 3 MiB echoed back past three windows
// never stall the sender.
TEST_F(SshChannelSshd, SubsystemProcessorEchoesThroughItsHandler) {
    auto client = ConnectRoot(*FSshd);
    TSsh2Connection& connection = client->Connection();
    TListRWFlows flows;
    std::atomic<int> finished{0};
    auto channel = connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(FEcho->Port()), "127.0.0.1",
                                                     0, 10000);
    channel->TimeoutMs = 10000;
    std::unique_ptr<TScSSHSubSystemProcessor> processor = std::make_unique<TEchoRounds>(*channel, finished);
    auto& rounds = static_cast<TEchoRounds&>(*processor);
    flows.AddSubSystemReader(channel, processor);
    EXPECT_FALSE(channel);
    EXPECT_FALSE(processor);
    for (int i = 0; i < 300 && finished.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(finished.load(), 1);
    EXPECT_EQ(rounds.Completed(), TEchoRounds::Rounds);
    EXPECT_EQ(rounds.Mismatches.load(), 0);

    auto drained = connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(FEcho->Port()), "127.0.0.1",
                                                     0, 10000);
    drained->TimeoutMs = 10000;
    TSsh2Channel& sender = *drained;
    flows.AddReader(drained);
    sender.SendData(RandomBytes(size_t{3} << 20));
    flows.StopAll();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_TRUE(connection.IsConnected());
}

// dropbear (strict key exchange, a small default window): Ed25519 and RSA keys authenticate
// root under each of its host keys (Ed25519, ECDSA P-256, RSA as rsa-sha2-256), and direct-tcpip
// round trips of 0 to 8 MiB to the echo server come back byte for byte, the sender waiting for
// dropbear's adjusts.
TEST(SshDropbear, PublicKeysHostKeysAndDirectTcpip) {
    std::string authorized;
    for (const char* name : {"ed25519256", "rsa2048"}) {
        std::ifstream in(test::SourceDir() + "/tests/data/ssh/" + name + ".key.pub");
        authorized +=
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) + "\n";
    }
    test::TDropbearPeer dropbear(authorized);
    if (!dropbear.Available()) {
        GTEST_SKIP() << dropbear.SkipReason();
    }
    test::TPythonServer echo("tcp_echo_server.py", "socket", {});
    ASSERT_TRUE(echo.Available()) << echo.SkipReason();
    struct TRow {
        const char* KeyFile;
        const char* HostKey;
        std::vector<size_t> Sizes;
    };
    const TRow rows[] = {
        {"ed25519256.key", "ssh-ed25519", {0, 1, 32768, 1048583, size_t{8} << 20}},
        {"rsa2048.key", "ecdsa-sha2-nistp256", {size_t{2} << 20}},
        {"ed25519256.key", "rsa-sha2-256", {size_t{2} << 20}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.KeyFile) + " " + row.HostKey);
        try {
            test::TSshTestClient client(dropbear.Port(), "curve25519-sha256", row.HostKey);
            client.Parameters.User = "root";
            client.Parameters.Authentication = atPublicKey;
            client.Parameters.ClientKey = FixtureKey(row.KeyFile);
            TSsh2Connection& connection = client.Connect();
            EXPECT_TRUE(connection.GetKexSession().StrictKex);
            EXPECT_EQ(client.Info().HostKeyAlgorithm(), row.HostKey);
            for (const size_t size : row.Sizes) {
                SCOPED_TRACE(size);
                auto channel = connection.OpenDirectTcpipChannel(
                    "127.0.0.1", static_cast<uint32_t>(echo.Port()), "127.0.0.1", 40002, 10000);
                // dropbear's small window makes 8 MiB hundreds of adjust round trips through
                // two peer processes: on two loaded cores under ASan one wait passed 10 s. The
                // limit only guards against a hang.
                channel->TimeoutMs = 60000;
                ExpectEcho(*channel, size);
            }
        } catch (const std::exception& e) {
            // What dropbear says of it decides whose fault it is.
            std::ifstream in(dropbear.Folder() + "/dropbear.log");
            ADD_FAILURE() << e.what() << "\ndropbear's log:\n"
                          << std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
}

// Nothing of a channel follows its CLOSE: dropbear frees a channel's number once both CLOSEs
// have passed and ends the whole connection ("Unknown channel") on any later message for it.
// A small window makes the reader's last read grant an adjust just as the server's EOF and
// CLOSE arrive; the adjust used to slip out after the CLOSE the receive thread answered with
// (dropbear exited within a few hundred channels).
TEST(SshDropbear, NothingOfAChannelFollowsItsClose) {
    std::ifstream in(test::SourceDir() + "/tests/data/ssh/ed25519256.key.pub");
    test::TDropbearPeer dropbear(std::string(std::istreambuf_iterator<char>(in), {}) + "\n");
    if (!dropbear.Available()) {
        GTEST_SKIP() << dropbear.SkipReason();
    }
    test::TPythonServer echo("tcp_echo_server.py", "socket", {});
    ASSERT_TRUE(echo.Available()) << echo.SkipReason();
    test::TSshTestClient client(dropbear.Port(), "curve25519-sha256", "ssh-ed25519");
    client.Parameters.User = "root";
    client.Parameters.Authentication = atPublicKey;
    client.Parameters.ClientKey = FixtureKey("ed25519256.key");
    client.Parameters.WindowSize = 32768;
    client.Parameters.MaxPacketSize = 16384;
    TSsh2Connection& connection = client.Connect();
    for (int round = 0; round < 300 && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE(round);
        try {
            auto channel = connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(echo.Port()),
                                                             "127.0.0.1", 40002, 30000);
            channel->TimeoutMs = 30000;
            ExpectEcho(*channel, 32768);
        } catch (const std::exception& e) {
            std::ifstream log(dropbear.Folder() + "/dropbear.log");
            ADD_FAILURE() << e.what() << "\ndropbear's log:\n"
                          << std::string(std::istreambuf_iterator<char>(log), {});
        }
    }
    EXPECT_TRUE(connection.IsConnected());
}

// With the server's key given, the server must present exactly that key: sshd's own key
// connects; another key fails inside the key exchange with "Host key not verified", before
// any authentication request leaves (sshd accepts exactly one public key, the first one).
TEST(SshConnectionSshd, ServerKeyMustBeTheGivenOne) {
    auto sshd = StartSshd("LogLevel VERBOSE\n");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    auto ownKey = TScKey::Create();
    ownKey->ImportFromFile(sshd->Folder() + "/host_ed25519.pub");
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "sshd's key" : "another key");
        test::TSshTestClient client(sshd->Port(), "curve25519-sha256", "ssh-ed25519");
        client.Parameters.User = "root";
        client.Parameters.Authentication = atPublicKey;
        client.Parameters.ClientKey = FixtureKey("ed25519256.key");
        client.Parameters.OnServerKeyValidate = nullptr;
        client.Parameters.HostKey = own ? ownKey : FixtureKey("ed25519256.key");
        try {
            client.Connect();
            EXPECT_TRUE(own);
        } catch (const EScError& error) {
            EXPECT_FALSE(own) << error.Message();
            EXPECT_EQ(error.ErrorCode(), seHostKeyNotVerifed);
            EXPECT_EQ(error.Message(), "Host key not verified");
        }
    }
    EXPECT_TRUE(LogShows(*sshd, "Accepted publickey for root"));
    std::ifstream in(sshd->Folder() + "/sshd.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("Accepted publickey"), log.rfind("Accepted publickey")) << log;
}

// Disconnect writes its DISCONNECT (reason 11, by application, with the message: sshd logs
// both) before the connection counts as closed; afterwards sends fail, and a request waiting
// for its answer gets none.
TEST(SshConnectionSshd, DisconnectThenEverySendFails) {
    auto sshd = StartSshd("LogLevel VERBOSE\n");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    test::TSshTestClient client(sshd->Port(), "curve25519-sha256", "ssh-ed25519");
    TSsh2Connection& connection = client.Open();
    test::AuthenticateRoot(connection);
    connection.StartReceiving();
    ASSERT_TRUE(connection.RequestGlobal("keepalive@openssh.com", 10000).has_value());
    connection.Disconnect("the test is done");
    EXPECT_TRUE(LogShows(*sshd, ":11: the test is done"));
    EXPECT_TRUE(connection.IsClosed());
    try {
        connection.SendIgnore("late");
        ADD_FAILURE() << "a send on a closed connection went through";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seConnectionClosed);
    }
    EXPECT_THROW(connection.RequestGlobal("keepalive@openssh.com", 1000), EScError);
    connection.Disconnect("again");  // nothing more to send: no error
}

// ServerAliveInterval 1, ServerAliveCountMax 2: while sshd answers, the ticks go on; once the
// processes serving the connection are stopped, the third unanswered tick ends the connection
// with "Timeout expired, session has not responded" (through OnConnectionError, once).
TEST(SshConnectionSshd, KeepAliveEndsAStoppedSession) {
    auto sshd = StartSshd("");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    test::TSshTestClient client(sshd->Port(), "curve25519-sha256", "ssh-ed25519");
    client.Parameters.ServerAliveInterval = 1;
    client.Parameters.ServerAliveCountMax = 2;
    auto errors = std::make_shared<std::promise<EScError>>();
    auto disconnected = std::make_shared<std::promise<void>>();
    client.Parameters.OnConnectionError = [errors](const Exception& error) {
        errors->set_value(AsScError(error));
    };
    client.Parameters.OnDisconnected = [disconnected] { disconnected->set_value(); };
    TSsh2Connection& connection = client.Open();
    test::AuthenticateRoot(connection);
    connection.StartReceiving();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ASSERT_TRUE(connection.IsConnected()) << "answered keep-alives ended the connection";

    const std::vector<pid_t> serving = Descendants(sshd->Pid());
    ASSERT_FALSE(serving.empty());
    SignalAll(serving, SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    std::future<EScError> error = errors->get_future();
    const bool ended = error.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto elapsed = std::chrono::steady_clock::now() - stopped;
    SignalAll(serving, SIGCONT);
    ASSERT_TRUE(ended) << "the keep-alive never gave up";
    const EScError reported = error.get();
    EXPECT_EQ(reported.ErrorCode(), seTimeoutSession);
    EXPECT_EQ(reported.Message(), "Timeout expired, session has not responded");
    // Ticks 1 and 2 go out unanswered, tick 3 disconnects: two to four seconds after the stop.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(disconnected->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// Four threads send IGNOREs of 1000 bytes and every 25th message wait for the answer to a
// global request, while a 16 KiB re-key limit on both ends makes each side start exchanges
// (the client counts what it receives too). Every request is answered, the connection stays
// up, and the strict sequence numbers, which restart at every NEWKEYS, stay in step with
// sshd's (it would drop the connection at the first bad MAC).
TEST(SshConnectionSshd, ReKeysWhileThreadsSend) {
    auto sshd = StartSshd("RekeyLimit 16K\n");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    test::TSshTestClient client(sshd->Port(), "curve25519-sha256", "ssh-ed25519");
    client.Parameters.RekeyLimit = 16 * 1024;
    auto failure = std::make_shared<std::promise<EScError>>();
    client.Parameters.OnConnectionError = [failure](const Exception& error) {
        failure->set_value(AsScError(error));
    };
    TSsh2Connection& connection = client.Open();
    ASSERT_TRUE(connection.GetKexSession().StrictKex);
    test::AuthenticateRoot(connection);
    connection.StartReceiving();

    constexpr int Threads = 4;
    constexpr int Messages = 200;
    std::vector<std::future<int>> answered;
    for (int t = 0; t < Threads; ++t) {
        answered.push_back(std::async(std::launch::async, [&connection] {
            int count = 0;
            const std::string filler(1000, 'x');
            for (int i = 0; i < Messages; ++i) {
                connection.SendIgnore(filler);
                if (i % 25 == 24 && connection.RequestGlobal("keepalive@openssh.com", 20000).has_value()) {
                    ++count;
                }
            }
            return count;
        }));
    }
    for (auto& result : answered) {
        try {
            EXPECT_EQ(result.get(), Messages / 25);
        } catch (const EScError& error) {
            ADD_FAILURE() << error.Message();
        }
    }
    std::future<EScError> error = failure->get_future();
    if (error.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        std::ifstream log(sshd->Folder() + "/sshd.log");
        ADD_FAILURE() << "the connection ended: " << error.get().Message() << "\nsshd: " << log.rdbuf();
    }
    if (!connection.IsConnected()) {
        std::ifstream log(sshd->Folder() + "/sshd.log");
        ADD_FAILURE() << "sshd ended the connection: " << log.rdbuf();
    }
    // 800 KB out at 16 KiB a key: many exchanges, whichever side started each (fewer than
    // 50: data keeps flowing while one runs).
    EXPECT_GE(connection.CompletedReExchanges(), 10u);
}

// Eight direct-tcpip channels echo at once from sixteen threads while both ends re-key every
// 64 KiB and the client's keep-alive ticks every second: the exchanges run one at a time (sshd
// ends the connection at a second KEXINIT of ours during one), every stream comes back intact,
// nothing fails the connection and ThreadSanitizer's tree reports no race.
TEST(SshConnectionSshd, EightChannelsWhileReKeyingWithKeepAlive) {
    auto sshd = StartSshd("RekeyLimit 64K\nAllowTcpForwarding yes\n");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    test::TPythonServer echo("tcp_echo_server.py", "socket", {});
    ASSERT_TRUE(echo.Available()) << echo.SkipReason();
    auto failure = std::make_shared<std::promise<EScError>>();
    auto client = ConnectRoot(*sshd, 64 * 1024, [failure](TSshConnectionParameters& parameters) {
        parameters.ServerAliveInterval = 1;
        parameters.ServerAliveCountMax = 30;
        parameters.OnConnectionError = [failure](const Exception& error) { failure->set_value(AsScError(error)); };
    });
    TSsh2Connection& connection = client->Connection();

    constexpr int Channels = 8;
    std::vector<std::unique_ptr<TSsh2Channel>> channels;
    for (int i = 0; i < Channels; ++i) {
        channels.push_back(connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(echo.Port()),
                                                             "127.0.0.1", 41000 + static_cast<uint32_t>(i), 30000));
    }
    std::vector<std::future<bool>> results;
    for (int i = 0; i < Channels; ++i) {
        results.push_back(std::async(std::launch::async, [&channels, i] {
            return StreamEchoes(*channels[static_cast<size_t>(i)], size_t{1} << 20, 1000 + static_cast<uint64_t>(i));
        }));
    }
    for (int i = 0; i < Channels; ++i) {
        EXPECT_TRUE(results[static_cast<size_t>(i)].get()) << "channel " << i;
    }
    std::future<EScError> error = failure->get_future();
    if (error.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        ADD_FAILURE() << "the connection ended: " << error.get().Message() << "\nsshd: "
                      << std::ifstream(sshd->Folder() + "/sshd.log").rdbuf();
    }
    EXPECT_TRUE(connection.IsConnected());
    // 16 MiB through at 64 KiB a key, whichever side started each. Not an exact count: what
    // the other side sends while an exchange runs (a trigger then starts nothing) stretches
    // the keys' lives, more so on a loaded machine; at the 1 GiB default there would be none.
    EXPECT_GE(connection.CompletedReExchanges(), 20u);
}

// ---- The client component ------------------------------------------------------------

using test::ScErrorOf;

// The re-key limit text: empty keeps the 1 GiB default (not "never"), "0" turns the byte limit
// off, suffixes in either case, a bare number in kilobytes; a text that is no size is refused
// and the old value stays. The identification and the other texts as the options keep them.
TEST(SshClientOptions, TextsAsStored) {
    TScSSHClient client;
    struct TRow {
        const char* Text;
        const char* Stored;
        int64_t Bytes;
    };
    const TRow rows[] = {
        {"", "", 1073741824},          {"0", "0", 0},
        {" 1g ", "1G", 1073741824},    {"512m", "512M", 536870912},
        {"1.5M", "1.5M", 1572864},     {"100", "100", 102400},
        {"2Kbytes", "2K", 2048},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Text);
        client.Options().SetRekeyLimit(row.Text);
        EXPECT_EQ(client.Options().GetRekeyLimit(), row.Stored);
        EXPECT_EQ(client.Options().RekeyLimitBytes(), row.Bytes);
    }
    for (const char* bad : {"lots", "-1M", "1e400G"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(client.Options().SetRekeyLimit(bad), EConvertError);
        EXPECT_EQ(client.Options().GetRekeyLimit(), "2K");
    }

    for (const auto& [given, stored] : {std::pair{-250, 48}, std::pair{101, 0}, std::pair{100, 100}}) {
        client.Options().SetMsgIgnoreRate(given);
        EXPECT_EQ(client.Options().GetMsgIgnoreRate(), stored) << given;
    }
    client.SetUser("  root ");
    client.SetHostName(" example.org ");
    client.SetPassword(TSecretString("  blanks at both ends "));
    EXPECT_EQ(client.GetUser(), "root");
    EXPECT_EQ(client.GetHostName(), "example.org");
    EXPECT_EQ(std::string(client.GetPassword()), "  blanks at both ends ");
    EXPECT_EQ(client.Options().GetClientVersion(), "SSH-2.0-Halvik_10.5");

    TScSSHClient copy;
    client.AssignTo(copy);
    EXPECT_EQ(copy.GetUser(), "root");
    EXPECT_EQ(copy.GetPassword(), client.GetPassword());
    EXPECT_EQ(copy.Options().GetRekeyLimit(), "2K");
    EXPECT_EQ(copy.CiphersClient().Count(), 9u);
}

// Connect checks the key storage, then the user, before any socket is opened (nothing listens
// on port 1); a connection asked to skip the MAC is refused before it touches its transport.
TEST(SshClientOptions, RefusedBeforeTheNetwork) {
    TScSSHClient client;
    client.SetHostName("127.0.0.1");
    client.SetPort(1);
    EXPECT_EQ(ScErrorOf([&] { client.Connect(); }), seStorageNoSet);
    client.SetKeyStorage(TScMemoryStorage::Create());
    EXPECT_EQ(ScErrorOf([&] { client.Connect(); }), seEmptyUsername);
    EXPECT_FALSE(client.IsConnected());

    TSshConnectionParameters parameters;
    parameters.UseMac = false;
    TSsh2Connection connection(parameters);
    TCRVioTcp unused;
    try {
        connection.OpenTransport(unused);
        ADD_FAILURE() << "a connection without MAC was opened";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seNotAvailable);
        EXPECT_EQ(error.Message(), "Not available: SSH without message authentication");
    }
}

// The user's key and the server's key by name, from a memory storage and from a file storage
// (keys saved, then read back by a fresh storage on the folder). The user's key under the user's
// name or under PrivateKeyName; the server's key named by HostKeyName must be sshd's, and
// OnServerKeyValidate cannot overrule a named key. Without a name, OnServerKeyValidate decides.
// Settings are frozen while connected, the socket buffer sizes are not; Disconnect ends the
// connection and AfterDisconnect reports it.
TEST(SshClientSshd, KeysByNameFromStorages) {
    auto sshd = StartSshd("LogLevel VERBOSE\n");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    auto hostKey = TScKey::Create();
    hostKey->ImportFromFile(sshd->Folder() + "/host_ed25519.pub");
    test::TScratchDir folder;
    {
        auto files = TScFileStorage::Create();
        files->SetPath(folder.Path());
        files->SetPassword("pw");
        auto user = FixtureKey("ed25519256.key");
        user->SetName("mine");
        files->GetKeys()->Add(user);
        auto server = TScKey::Create();
        server->ImportFromFile(sshd->Folder() + "/host_ed25519.pub");
        server->SetName("sshd");
        files->GetKeys()->Add(server);
        auto other = FixtureKey("ecdsa256.key.pub");
        other->SetName("other");
        files->GetKeys()->Add(other);
    }
    auto memory = TScMemoryStorage::Create();
    for (const auto& [name, key] : {std::pair{"root", FixtureKey("ed25519256.key")}, std::pair{"sshd", hostKey},
                                    std::pair{"other", FixtureKey("ecdsa256.key.pub")}}) {
        key->SetName(name);
        memory->GetKeys()->Add(key);
    }
    auto files = TScFileStorage::Create();
    files->SetPath(folder.Path());
    files->SetPassword("pw");

    struct TRow {
        const char* What;
        bool FromFiles;
        const char* PrivateKeyName;
        const char* HostKeyName;
        bool AcceptAny;  // OnServerKeyValidate accepts whatever it is asked about
        TScErrorCode Expected;
    };
    const TRow rows[] = {
        {"memory, user's key by user name, sshd's key named", false, "", "sshd", false, seSuccess},
        {"files, keys named", true, "mine", "sshd", false, seSuccess},
        {"another key named, the handler would accept", false, "", "other", true, seHostKeyNotVerifed},
        {"a named key the storage lacks", true, "mine", "absent", true, seHostKeyNotVerifed},
        {"no key named, the handler accepts", true, "mine", "", true, seSuccess},
        {"no key named, no handler", false, "", "", false, seHostKeyNotVerifed},
        {"no user key under that name", true, "", "sshd", false, sePrivateKeyNotFound},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.What);
        TScSSHClient client;
        client.SetHostName("127.0.0.1");
        client.SetPort(sshd->Port());
        client.SetUser("root");
        client.SetAuthentication(atPublicKey);
        client.SetKeyStorage(row.FromFiles ? std::shared_ptr<TScStorage>(files) : memory);
        client.SetPrivateKeyName(row.PrivateKeyName);
        client.SetHostKeyName(row.HostKeyName);
        int validations = 0;
        if (row.AcceptAny) {
            client.OnServerKeyValidate = [&validations](const TScKey&, bool& accept) {
                ++validations;
                accept = true;
            };
        }
        auto ended = std::make_shared<std::promise<void>>();
        client.AfterDisconnect = [ended] { ended->set_value(); };
        const TScErrorCode code = ScErrorOf([&] { client.Connect(); });
        EXPECT_EQ(code, row.Expected);
        if (*row.HostKeyName != '\0') {
            EXPECT_EQ(validations, 0);
        }
        if (code != seSuccess) {
            EXPECT_FALSE(client.IsConnected());
            continue;
        }
        ASSERT_TRUE(client.IsConnected());
        EXPECT_EQ(client.ClientInfo().CipherClient(), saAES256_ctr);
        EXPECT_EQ(ScErrorOf([&] { client.SetHostName("localhost"); }), seClientOpened);
        EXPECT_EQ(ScErrorOf([&] { client.Options().SetRekeyLimit("1M"); }), seClientOpened);
        client.Options().SetSocketSendBufferSize(65536);
        auto channel = client.Connection()->OpenSessionChannel(10000);
        channel->SendExec("echo connected");
        const std::vector<uint8_t> output = ReadToEnd(*channel);
        EXPECT_EQ(std::string(output.begin(), output.end()), "connected\n");
        channel.reset();
        client.Disconnect();
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        client.SetHostName("localhost");
    }
}

// A HostKeyName naming another key than the server's: against sshd and dropbear the connect
// ends inside the key exchange with "Host key not verified". The pass-through proxy records what
// the client sent once the server's key-exchange reply was on its way: at most a DISCONNECT, then
// the close; no NEWKEYS, no authentication request, so the password never leaves.
TEST(SshClientSshd, WrongNamedHostKeyStopsBeforeAuthentication) {
    auto sshd = StartSshd("");
    test::TDropbearPeer dropbear("");  // nobody authorized: authentication is never reached
    const std::pair<const char*, int> servers[] = {{"sshd", sshd->Available() ? sshd->Port() : 0},
                                                   {"dropbear", dropbear.Available() ? dropbear.Port() : 0}};
    auto storage = TScMemoryStorage::Create();
    auto other = FixtureKey("ecdsa256.key.pub");
    other->SetName("other");
    storage->GetKeys()->Add(other);
    int tried = 0;
    for (const auto& [name, port] : servers) {
        SCOPED_TRACE(name);
        if (port == 0) {
            continue;
        }
        ++tried;
        test::TScratchDir folder;
        const std::string record = folder.File("record");
        test::TPythonServer proxy("ssh_inject_proxy.py", "socket", {std::to_string(port), "none", "ignore", record});
        ASSERT_TRUE(proxy.Available()) << proxy.SkipReason();
        TScSSHClient client;
        client.SetHostName("127.0.0.1");
        client.SetPort(proxy.Port());
        client.SetUser("root");
        client.SetAuthentication(atPassword);
        client.SetPassword(TSecretString("never-sent"));
        client.SetKeyStorage(storage);
        client.SetHostKeyName("other");
        try {
            client.Connect();
            ADD_FAILURE() << "the connect took another server key";
        } catch (const EScError& error) {
            EXPECT_EQ(error.ErrorCode(), seHostKeyNotVerifed);
            EXPECT_EQ(error.Message(), "Host key not verified");
        }
        EXPECT_FALSE(client.IsConnected());
        std::string line;
        for (int i = 0; i < 200 && line.empty(); ++i) {
            std::ifstream in(record);
            std::getline(in, line);
            if (line.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        EXPECT_TRUE(line == "closed" || line == "1 closed") << line;
    }
    if (tried == 0) {
        GTEST_SKIP() << sshd->SkipReason() << "; " << dropbear.SkipReason();
    }
}

// The re-key limit text reaches the connection: "1M" re-keys while 4 MiB come through a
// command, the default (empty) does not.
TEST(SshClientSshd, RekeyLimitText) {
    auto sshd = StartSshd("");
    if (!sshd->Available()) {
        GTEST_SKIP() << sshd->SkipReason();
    }
    for (const auto& [text, rekeys] : {std::pair{"1M", true}, std::pair{"", false}}) {
        SCOPED_TRACE(text);
        auto client = RootClient(sshd->Port());
        client->Options().SetRekeyLimit(text);
        client->Connect();
        auto channel = client->Connection()->OpenSessionChannel(10000);
        channel->SendExec("head -c 4194304 /dev/zero");
        EXPECT_EQ(ReadToEnd(*channel).size(), 4194304u);
        EXPECT_EQ(client->Connection()->CompletedReExchanges() > 0, rekeys);
    }
}

// A direct channel component to the echo server: 1 MiB written from one thread comes back byte
// for byte through ReadBuffer; a read with nothing coming returns 0 after the time-out; settings
// are frozen while open (an unchanged value passes). Conflicting modes are refused before any
// channel opens, and I/O needs direct mode. When the
// client disconnects, its channels let go of their SSH-2 channels (the channel outlives the
// client here: ASan sees any use of the freed connection).
TEST_F(SshChannelSshd, DirectChannelComponent) {
    TScSSHChannel channel;
    {
        auto client = RootClient(FSshd->Port());
        channel.SetClient(client.get());
        channel.SetDestHost("127.0.0.1");
        channel.SetDestPort(FEcho->Port());
        struct TRow {
            bool Direct, Remote, Dynamic;
            TScErrorCode Expected;
        };
        const TRow rows[] = {
            {true, true, false, seRemoteAndDirectSet},
            {true, false, true, seDynamicAndDirectSet},
            {false, true, true, seRemoteAndDynamicSet},
        };
        for (const TRow& row : rows) {
            channel.SetDirect(row.Direct);
            channel.SetRemote(row.Remote);
            channel.SetDynamic(row.Dynamic);
            EXPECT_EQ(ScErrorOf([&] { channel.Connect(); }), row.Expected) << row.Direct << row.Remote << row.Dynamic;
            EXPECT_FALSE(channel.IsConnected());
        }
        std::vector<uint8_t> some(16);
        EXPECT_EQ(ScErrorOf([&] { channel.ReadBuffer(some); }), seNotDirectChannel);
        channel.SetRemote(false);
        channel.SetDynamic(false);
        channel.SetDirect(true);

        channel.SetTimeout(1);
        channel.Connect();
        ASSERT_TRUE(channel.IsConnected());
        EXPECT_EQ(channel.ReadBuffer(some), 0u);
        channel.SetDestHost("127.0.0.1");
        EXPECT_EQ(ScErrorOf([&] { channel.SetDestHost("localhost"); }), seClientOpened);
        channel.SetTimeout(30);

        const std::vector<uint8_t> sent = RandomBytes(1 << 20);
        size_t written = 0;
        const std::vector<uint8_t> received = test::EchoThrough(channel, sent, written);
        EXPECT_EQ(written, sent.size());
        EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();

        client->Disconnect();
        EXPECT_FALSE(channel.IsConnected());
        EXPECT_EQ(channel.ReadBuffer(some), 0u);
        EXPECT_EQ(channel.WriteBuffer(sent), 0u);
    }
    EXPECT_EQ(channel.GetClient(), nullptr);
    EXPECT_EQ(ScErrorOf([&] { channel.Connect(); }), seClientNotDefined);
}

// A command through the shell component connects the client itself and returns its output;
// the environment goes out as "env" requests (sshd accepts GREETING): the value is everything
// after the first "=", trimmed, and a line without a name sends nothing. A subsystem sshd does
// not have is refused.
TEST_F(SshChannelSshd, ShellAndSubsystemComponents) {
    auto client = RootClient(FSshd->Port());
    TScSSHShell shell;
    shell.SetClient(client.get());
    shell.SetEnvironment({"=ignored", " GREETING = a=b ", "NOVALUE"});
    EXPECT_EQ(shell.ExecuteCommand("printf '%s|' \"$GREETING\"; head -c 100000 /dev/zero | wc -c"), "a=b|100000\n");
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(shell.ExecuteCommand("exit 3"), "");
    for (int i = 0; i < 100 && shell.ExitStatus() != 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(shell.ExitStatus(), 3u);

    TScSSHSubSystem subsystem;
    subsystem.SetClient(client.get());
    subsystem.SetSubsystem("no-such-subsystem");
    EXPECT_EQ(ScErrorOf([&] { subsystem.Connect(); }), seOpenChannelError);
    EXPECT_FALSE(subsystem.IsConnected());
}

// ---- Channel components: the data event, stream and string reads ----------------------

// A direct channel component to the echo server, connected.
std::unique_ptr<TScSSHChannel> EchoChannel(TScSSHClient& client, int echoPort) {
    auto channel = std::make_unique<TScSSHChannel>();
    channel->SetClient(&client);
    channel->SetDestHost("127.0.0.1");
    channel->SetDestPort(echoPort);
    channel->SetDirect(true);
    return channel;
}

// What a data handler saw, filled on the handler's thread.
struct TEventLog {
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Received;
    std::vector<TScErrorCode> Errors;
    bool Disconnected = false;
    int LateCalls = 0;
    bool OnMainThread = false;

    // Waits up to 20 s until ready holds.
    bool WaitFor(const std::function<bool()>& ready) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(20), ready);
    }
};

// The data event of a direct channel to the echo server, in each call mode: the handler reads
// with ReadString, and 256 KiB written in pieces comes back through it whole and in order (the
// asynchronous modes off the caller's thread). An exception from the handler reaches
// OnAsyncError with its code and stops nothing; an EAbort reaches nobody. Once Disconnect has
// returned, no handler runs, though the echo of 1 MiB was still on its way.
TEST_F(SshChannelSshd, DataEventComponent) {
    const std::thread::id mainThread = std::this_thread::get_id();
    for (const TScEventCallMode mode :
         {TScEventCallMode::ecAsynchronous, TScEventCallMode::ecSynchronous, TScEventCallMode::ecDirectly}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto client = RootClient(FSshd->Port());
        auto channel = EchoChannel(*client, FEcho->Port());
        channel->SetEventsCallMode(mode);
        TEventLog log;
        std::atomic<int> throwKind{0};
        channel->SetOnAsyncReceive([&](TScSSHCustomChannel& sender) {
            // The kind is read first: the run that completes one step must not throw for the
            // next. A run may find nothing (its bytes went to the run before): it throws nothing.
            const int kind = throwKind.load();
            const std::string piece = sender.ReadString();
            {
                std::scoped_lock lock(log.Lock);
                log.LateCalls += log.Disconnected ? 1 : 0;
                log.OnMainThread = log.OnMainThread || std::this_thread::get_id() == mainThread;
                log.Received += piece;
            }
            log.Changed.notify_all();
            if (kind == 1 && !piece.empty()) {
                throw EScError(seCannotSendData);
            }
            if (kind == 2 && !piece.empty()) {
                throw EAbort();
            }
        });
        channel->SetOnAsyncError([&](TScSSHCustomChannel&, const Exception& error) {
            const auto* scError = dynamic_cast<const EScError*>(&error);
            {
                std::scoped_lock lock(log.Lock);
                log.Errors.push_back(scError != nullptr ? scError->ErrorCode() : seSuccess);
            }
            log.Changed.notify_all();
        });
        channel->Connect();

        const std::vector<uint8_t> sent = RandomBytes(256 << 10);
        for (size_t at = 0; at < sent.size(); at += 4096) {
            channel->WriteBuffer(std::span(sent).subspan(at, 4096));
        }
        const std::string expected(sent.begin(), sent.end());
        EXPECT_TRUE(log.WaitFor([&] { return log.Received.size() >= sent.size(); }));
        {
            std::scoped_lock lock(log.Lock);
            EXPECT_TRUE(log.Received == expected) << "received " << log.Received.size();
            EXPECT_EQ(log.OnMainThread, false);
            log.Received.clear();
        }

        throwKind.store(1);
        channel->WriteString("a");
        EXPECT_TRUE(log.WaitFor([&] { return log.Errors.size() == 1; }));
        throwKind.store(2);
        channel->WriteString("b");
        EXPECT_TRUE(log.WaitFor([&] { return log.Received == "ab"; }));
        throwKind.store(0);
        channel->WriteString("c");
        EXPECT_TRUE(log.WaitFor([&] { return log.Received == "abc"; }));
        {
            std::scoped_lock lock(log.Lock);
            EXPECT_EQ(log.Errors, std::vector<TScErrorCode>{seCannotSendData});
        }

        const std::vector<uint8_t> more = RandomBytes(1 << 20);
        channel->WriteBuffer(more);
        channel->Disconnect();
        {
            std::scoped_lock lock(log.Lock);
            log.Disconnected = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::scoped_lock lock(log.Lock);
        EXPECT_EQ(log.LateCalls, 0);
    }
}

// Without a data handler no channel starts the event processor; setting one does. Run in a
// process of its own, the only one that can tell whether anyone started the processor.
TEST_F(SshChannelSshd, EventProcessorStartsOnlyForAHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        int code = 0;
        {
            auto client = RootClient(FSshd->Port());
            auto channel = EchoChannel(*client, FEcho->Port());
            channel->Connect();
            channel->WriteString("ping");
            std::vector<uint8_t> answer(4);
            code = channel->ReadBuffer(answer) != 4 ? 3 : AsyncEventProcessorStarted() ? 1 : 0;
            channel->SetOnAsyncReceive([](TScSSHCustomChannel&) {});
            code = code != 0 ? code : AsyncEventProcessorStarted() ? 0 : 2;
        }
        std::_Exit(code);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// The other reads of a component, on ten echoed bytes: Skip drops, ReadBytes takes at most its
// buffer, ReadToStream takes the rest, ReadString answers at once with what is there (nothing).
// A stream that fails raises and keeps the bytes queued. WriteString on a closed channel raises
// seCannotSendData.
TEST_F(SshChannelSshd, ComponentReadsAndWriteString) {
    auto client = RootClient(FSshd->Port());
    auto channel = EchoChannel(*client, FEcho->Port());
    channel->SetTimeout(5);
    channel->Connect();
    channel->WriteString("0123456789");
    ASSERT_TRUE(channel->WaitForData(10, 5000));
    EXPECT_EQ(channel->Skip(3), 3u);
    std::vector<uint8_t> four(4);
    EXPECT_EQ(channel->ReadBytes(four), 4u);
    EXPECT_EQ(std::string(four.begin(), four.end()), "3456");
    std::ostringstream failing;
    failing.setstate(std::ios::badbit);
    EXPECT_EQ(ScErrorOf([&] { channel->ReadToStream(failing); }), seInvalidInputArgs);
    EXPECT_EQ(channel->InCount(), 3u);
    std::ostringstream rest;
    EXPECT_EQ(channel->ReadToStream(rest), 3u);
    EXPECT_EQ(rest.str(), "789");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(channel->ReadString(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(channel->OutCount(), 0u);
    EXPECT_GT(channel->LocalWindow(), 0u);
    channel->Disconnect();
    EXPECT_EQ(ScErrorOf([&] { channel->WriteString("x"); }), seCannotSendData);
    EXPECT_EQ(ScErrorOf([&] { channel->WriteString(""); }), seSuccess);
}

// ---- Channel components: the channel's end, BeforeChannelConnect, the data hooks ----------

// What the close events saw: "D" for OnDisconnect, "A" for AfterChannelDisconnect, and whether
// any ran on the test's thread.
struct TCloseLog {
    std::mutex Lock;
    std::condition_variable Changed;
    std::string Events;
    bool OnTestThread = false;
    bool InfoRight = true;

    void Add(const char* event, std::thread::id testThread) {
        {
            std::scoped_lock lock(Lock);
            Events += event;
            OnTestThread = OnTestThread || std::this_thread::get_id() == testThread;
        }
        Changed.notify_all();
    }
    bool WaitFor(const std::string& events) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, std::chrono::seconds(20), [&] { return Events == events; });
    }
    std::string Seen() {
        std::scoped_lock lock(Lock);
        return Events;
    }
};

// OnDisconnect and then AfterChannelDisconnect report each end of a channel once: the server's
// close (sshd closes a command's session when the command has ended; it closes a direct channel
// only after our EOF, which a component does not send) and the client's disconnect through the
// event processor, our Disconnect of a direct channel on our thread before it returns. A second
// Disconnect reports nothing more; a reconnected channel's end is reported again; a component
// destroyed while connected reports nothing.
TEST_F(SshChannelSshd, ChannelEndReportedOnceInOrder) {
    enum class TEnd { Server, Disconnect, Client };
    struct TRow {
        const char* Name;
        TEnd End;
    };
    const TRow rows[] = {{"server closes", TEnd::Server}, {"Disconnect", TEnd::Disconnect}, {"client ends", TEnd::Client}};
    const std::thread::id testThread = std::this_thread::get_id();
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        auto client = RootClient(FSshd->Port());
        const int port = row.End == TEnd::Server ? -1 : FEcho->Port();
        std::unique_ptr<TScSSHCustomChannel> channel;
        TScSSHShell* shell = nullptr;
        if (row.End == TEnd::Server) {
            auto made = std::make_unique<TScSSHShell>();
            made->SetClient(client.get());
            shell = made.get();
            channel = std::move(made);
        } else {
            channel = EchoChannel(*client, port);
        }
        TCloseLog log;
        channel->SetOnDisconnect([&] { log.Add("D", testThread); });
        channel->SetAfterChannelDisconnect([&](TScSSHCustomChannel& sender, TScSSHChannelInfo& info) {
            {
                std::scoped_lock lock(log.Lock);
                log.InfoRight = log.InfoRight && &sender == channel.get() && &info == &channel->ChannelInfo() &&
                                info.DestPort() == port && info.Owner() == channel.get();
            }
            log.Add("A", testThread);
        });
        for (const std::string expected : {"DA", "DADA"}) {
            if (shell == nullptr) {
                channel->Connect();
                ASSERT_TRUE(channel->IsConnected());
            }
            switch (row.End) {
            case TEnd::Server:
                // The command's output, then the server's close: that ends ExecuteCommand.
                EXPECT_EQ(shell->ExecuteCommand("printf x"), "x");
                EXPECT_TRUE(log.WaitFor(expected)) << log.Seen();
                EXPECT_FALSE(channel->IsConnected());
                break;
            case TEnd::Disconnect:
                channel->WriteString("ping");
                channel->Disconnect();
                EXPECT_EQ(log.Seen(), expected);
                break;
            case TEnd::Client:
                client->Disconnect();
                EXPECT_TRUE(log.WaitFor(expected)) << log.Seen();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            channel->Disconnect();
            EXPECT_EQ(log.Seen(), expected);
        }
        {
            std::scoped_lock lock(log.Lock);
            EXPECT_EQ(log.OnTestThread, row.End == TEnd::Disconnect);
            EXPECT_TRUE(log.InfoRight);
        }
        channel->Connect();
        channel.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(log.Seen(), "DADA");
    }
}

// BeforeChannelConnect sees the channel's destination (a session for a shell) with Direct
// false; what it sets is kept. One that raises refuses the connect: the error reaches the
// caller, nothing is open, and no end is reported for it; the next connect goes through.
TEST_F(SshChannelSshd, BeforeChannelConnectDecidesAndRefuses) {
    auto client = RootClient(FSshd->Port());
    auto channel = EchoChannel(*client, FEcho->Port());
    int ends = 0;
    channel->SetAfterChannelDisconnect([&](TScSSHCustomChannel&, TScSSHChannelInfo&) { ++ends; });
    struct TRow {
        int Action;  // 0 leaves Direct, 1 sets it, 2 raises
        TScErrorCode Expected;
        bool Direct;
    };
    const TRow rows[] = {{0, seSuccess, false}, {1, seSuccess, true}, {2, seNotAvailable, false}, {0, seSuccess, false}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Action);
        bool sawDirect = true;
        std::string host;
        int32_t port = 0;
        bool session = true;
        channel->BeforeChannelConnect = [&](TScSSHCustomChannel&, TScSSHChannelInfo& info, bool& direct) {
            sawDirect = direct || info.Direct;
            host = info.DestHost();
            port = info.DestPort();
            session = info.IsSession();
            if (row.Action == 2) {
                throw EScError(seNotAvailable);
            }
            direct = row.Action == 1;
        };
        const int endsBefore = ends;
        EXPECT_EQ(ScErrorOf([&] { channel->Connect(); }), row.Expected);
        EXPECT_FALSE(sawDirect);
        EXPECT_EQ(host, "127.0.0.1");
        EXPECT_EQ(port, FEcho->Port());
        EXPECT_FALSE(session);
        EXPECT_EQ(channel->IsConnected(), row.Expected == seSuccess);
        if (row.Expected == seSuccess) {
            EXPECT_EQ(channel->ChannelInfo().Direct, row.Direct);
            channel->WriteString("x");
            std::vector<uint8_t> one(1);
            EXPECT_EQ(channel->ReadBuffer(one), 1u);
        }
        channel->Disconnect();
        EXPECT_EQ(ends, endsBefore + (row.Expected == seSuccess ? 1 : 0));
    }

    TScSSHShell shell;
    shell.SetClient(client.get());
    bool session = false;
    int32_t port = 0;
    shell.BeforeChannelConnect = [&](TScSSHCustomChannel&, TScSSHChannelInfo& info, bool&) {
        session = info.IsSession();
        port = info.DestPort();
    };
    EXPECT_EQ(shell.ExecuteCommand("echo hi"), "hi\n");
    EXPECT_TRUE(session);
    EXPECT_EQ(port, -1);
}

// The data hooks see every byte, in order: the write hook before each write, the read hook after
// each read, through every read of a component (taken in turn) and a command's output; a table
// of sizes around the packet and window sizes.
TEST_F(SshChannelSshd, DataHooksSeeEveryByte) {
    auto client = RootClient(FSshd->Port());
    for (const size_t size : {size_t{1}, size_t{4095}, size_t{32769}, size_t{2097152 + 3}}) {
        SCOPED_TRACE(size);
        auto channel = EchoChannel(*client, FEcho->Port());
        std::vector<uint8_t> hookRead, hookWritten;
        channel->OnChannelDataRead = [&](TScSSHCustomChannel&, TScSSHChannelInfo&, std::span<const uint8_t> bytes) {
            hookRead.insert(hookRead.end(), bytes.begin(), bytes.end());
        };
        channel->OnChannelDataWrite = [&](TScSSHCustomChannel&, TScSSHChannelInfo&, std::span<const uint8_t> bytes) {
            hookWritten.insert(hookWritten.end(), bytes.begin(), bytes.end());
        };
        channel->SetTimeout(10);
        channel->Connect();
        const std::vector<uint8_t> sent = RandomBytes(size);
        auto writer = std::async(std::launch::async, [&] {
            for (size_t at = 0; at < sent.size(); at += 16384) {
                channel->WriteBuffer(std::span(sent).subspan(at, std::min<size_t>(16384, sent.size() - at)));
            }
        });
        std::vector<uint8_t> received;
        std::vector<uint8_t> buffer(20000);
        for (int turn = 0; received.size() < sent.size(); ++turn) {
            const size_t want = std::min(buffer.size(), sent.size() - received.size());
            const auto into = std::span(buffer).first(want);
            size_t count = 0;
            switch (turn % 5) {
            case 0:
                count = channel->ReadBuffer(into);
                received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count));
                break;
            case 1:
                count = channel->ReadNoWait(into);
                received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count));
                break;
            case 2:
                count = channel->ReadBytes(into);
                received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count));
                break;
            case 3: {
                std::ostringstream stream;
                count = channel->ReadToStream(stream);
                const std::string text = stream.str();
                received.insert(received.end(), text.begin(), text.end());
                break;
            }
            default: {
                const std::string text = channel->ReadString();
                count = text.size();
                received.insert(received.end(), text.begin(), text.end());
                break;
            }
            }
            if (count == 0 && turn % 5 != 4 && !channel->WaitForData(1, 10000)) {
                break;
            }
        }
        writer.get();
        EXPECT_TRUE(received == sent) << "received " << received.size();
        EXPECT_TRUE(hookRead == sent) << "read hook saw " << hookRead.size();
        EXPECT_TRUE(hookWritten == sent) << "write hook saw " << hookWritten.size();
    }

    TScSSHShell shell;
    shell.SetClient(client.get());
    std::string seen;
    shell.OnChannelDataRead = [&](TScSSHCustomChannel&, TScSSHChannelInfo&, std::span<const uint8_t> bytes) {
        seen.append(bytes.begin(), bytes.end());
    };
    const std::string output = shell.ExecuteCommand("head -c 300000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(output, std::string(300000, 'x'));
    EXPECT_EQ(seen, output);
}

// SHA-256 of what passes through, fed piece by piece.
class TDigest {
public:
    TDigest() : FHash(CipherFactory::CreateHash(haSHA2_256)) {}
    void Add(std::span<const uint8_t> bytes) { FHash->TransformBlock(bytes); }
    std::vector<uint8_t> Finish() {
        FHash->TransformFinalBlock({});
        return FHash->Hash();
    }

private:
    std::unique_ptr<THashAlgorithm> FHash;
};

// The stream of a direct channel to the echo server, written on one thread and read on
// another: 64 MiB come back byte for byte (SHA-256 of both sides; 16 MiB in the
// ThreadSanitizer tree). Then a reader that sleeps between small reads: the server is held at
// one window (never more buffered than the channel's window) and every byte still arrives.
// The stream has no position, and only a direct channel has one.
TEST_F(SshChannelSshd, StreamOverADirectChannel) {
    constexpr size_t Total = TransferSize(size_t{64} << 20, size_t{16} << 20);
    auto client = RootClient(FSshd->Port());
    auto channel = EchoChannel(*client, FEcho->Port());
    channel->Connect();
    TScSSHStream& stream = channel->GetStream();
    EXPECT_EQ(&channel->GetStream(), &stream);

    const auto transfer = [&](size_t total, size_t readSize, const std::function<void()>& betweenReads) {
        auto writer = std::async(std::launch::async, [&stream, total] {
            TByteStream source(0x5eed);
            TDigest digest;
            std::vector<uint8_t> chunk(1 << 20);
            for (size_t sent = 0; sent < total; sent += chunk.size()) {
                chunk.resize(std::min(chunk.size(), total - sent));
                source.Fill(chunk);
                digest.Add(chunk);
                EXPECT_EQ(stream.Write(chunk), chunk.size());
            }
            return digest.Finish();
        });
        TDigest digest;
        std::vector<uint8_t> buffer(readSize);
        size_t received = 0;
        while (received < total) {
            const size_t count = stream.Read(std::span(buffer).first(std::min(readSize, total - received)));
            if (count == 0) {
                break;
            }
            digest.Add(std::span(buffer).first(count));
            received += count;
            betweenReads();
        }
        EXPECT_EQ(received, total);
        EXPECT_TRUE(digest.Finish() == writer.get());
    };
    transfer(Total, 65536, [] {});

    const uint64_t window = TSshConnectionParameters().WindowSize;
    size_t mostBuffered = 0;
    transfer(size_t{6} << 20, 16384, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        mostBuffered = std::max(mostBuffered, channel->InCount());
    });
    EXPECT_GT(mostBuffered, 0u);
    EXPECT_LE(mostBuffered, window);

    EXPECT_THROW(stream.Seek(0, 0), Exception);
    EXPECT_THROW(stream.SetSize(0), Exception);
    TScSSHChannel forwarding;
    EXPECT_EQ(ScErrorOf([&] { TScSSHStream bad(&forwarding); }), seNotDirectChannel);
    EXPECT_EQ(ScErrorOf([&] { TScSSHStream bad(nullptr); }), seNotDirectChannel);
    EXPECT_EQ(ScErrorOf([&] { forwarding.GetStream(); }), seNotDirectChannel);
}

// What the shell sends until marker shows up, or until nothing more comes within the time-out.
std::string ShellOutputUntil(TScSSHShell& shell, const std::string& marker) {
    std::string output;
    std::vector<uint8_t> buffer(4096);
    while (output.find(marker) == std::string::npos) {
        const size_t count = shell.ReadNoWait(buffer);
        if (count == 0) {
            break;
        }
        output.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return output;
}

// The interactive shell asks for the terminal it is given: inside it $TERM, `stty size` and
// `tty` show that terminal, its size and a pseudo-terminal; a window change reaches the shell
// (`stty size` again). Without a terminal type no terminal is asked for ("not a tty").
TEST_F(SshChannelSshd, ShellTerminal) {
    auto client = RootClient(FSshd->Port());
    struct TRow {
        std::string Type;
        std::vector<std::string> Expected;
    };
    const TRow rows[] = {
        {"xterm", {"T=xterm.", "43 132", "/dev/pts/"}},
        {"", {"not a tty"}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Type);
        TScSSHShell shell;
        shell.SetClient(client.get());
        shell.SetTimeout(3);
        TScTerminalInfo terminal;
        terminal.TerminalType = row.Type;
        terminal.Cols = 132;
        terminal.Rows = 43;
        shell.SetTerminalInfo(terminal);
        shell.Connect();
        // A line typed before the shell set up its terminal may be discarded: typed again
        // until it has run.
        std::string first;
        for (int attempt = 0; attempt < 10 && first.find("MARKONE") == std::string::npos; ++attempt) {
            shell.WriteString("echo \"T=$TERM.\"; stty size; tty; echo MARK\"\"ONE\n");
            first += ShellOutputUntil(shell, "MARKONE");
        }
        for (const std::string& expected : row.Expected) {
            EXPECT_NE(first.find(expected), std::string::npos) << expected << " in " << first;
        }
        if (!row.Type.empty()) {
            terminal.Cols = 100;
            terminal.Rows = 30;
            shell.SetTerminalInfo(terminal);
            shell.SendWindowChange();
            shell.WriteString("stty size; echo MARK\"\"TWO\n");
            const std::string second = ShellOutputUntil(shell, "MARKTWO");
            EXPECT_NE(second.find("30 100"), std::string::npos) << second;
        }
    }
}

// NonBlocking: ExecuteCommand returns "" at once and leaves the output to the caller's reads;
// ReadString answers at once with what is there.
TEST_F(SshChannelSshd, ShellNonBlockingCommand) {
    auto client = RootClient(FSshd->Port());
    TScSSHShell shell;
    shell.SetClient(client.get());
    shell.SetNonBlocking(true);
    // The command answers only once the file exists: the calls return before that. Were they
    // to wait for the answer, a helper makes the file after 20 s and says so.
    const std::string go = FSshd->Folder() + "/go-nonblocking";
    std::filesystem::remove(go);
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    bool helped = false;
    std::thread helper([&] {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(20), [&] { return returned; })) {
            helped = true;
            std::ofstream(go).put('\n');
        }
    });
    const std::string command = "while [ ! -e '" + go + "' ]; do sleep 0.05; done; echo late";
    EXPECT_EQ(shell.ExecuteCommand(command), "");
    EXPECT_EQ(shell.ReadString(), "");
    {
        std::scoped_lock guard(lock);
        returned = true;
    }
    changed.notify_all();
    helper.join();
    EXPECT_FALSE(helped) << "the calls waited for the command's answer";
    std::ofstream(go).put('\n');
    EXPECT_TRUE(shell.WaitForData(5, 10000));
    EXPECT_EQ(shell.ReadString(), "late\n");
    std::filesystem::remove(go);
}

// The client's BindAddress is the source of its connection: sshd sees the second loopback
// address when the client binds to it, the first one otherwise ($SSH_CLIENT in a command).
// An address of no local interface fails the connect.
TEST_F(SshChannelSshd, ClientBindAddress) {
    struct TRow {
        std::string Bind;
        std::string Seen;
    };
    for (const TRow& row : {TRow{"", "127.0.0.1 "}, TRow{"127.0.0.2", "127.0.0.2 "}}) {
        SCOPED_TRACE(row.Bind);
        auto client = RootClient(FSshd->Port());
        client->Options().SetBindAddress(row.Bind);
        TScSSHShell shell;
        shell.SetClient(client.get());
        const std::string seen = shell.ExecuteCommand("echo \"$SSH_CLIENT\"");
        EXPECT_EQ(seen.substr(0, row.Seen.size()), row.Seen) << seen;
    }
    auto client = RootClient(FSshd->Port());
    client->Options().SetBindAddress("192.0.2.1");
    EXPECT_THROW(client->Connect(), Exception);
    EXPECT_FALSE(client->IsConnected());
}

}  // namespace
}  // namespace halvik
