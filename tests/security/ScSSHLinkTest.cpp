// The SSH-2 connection over a link that is slow or stops: a relay on 127.0.0.1 (SshLinkProxy.h)
// between the client and sshd or a paramiko server (ssh_sink_server.py) paces the client's
// uploads or its downloads, stops reading the client, stops answering, or sends the client bytes
// of its own. What the keep-alive counts: the server's silence only, so uploads the server takes
// (sshd, and paramiko, which sends nothing at all while it takes them) and downloads it sends
// outlive a short keep-alive, and a server that stops answering and reading is ended after the
// interval times the count plus one, whether a send is stuck or the application keeps sending a
// little (sshd, the paramiko sink and dropbear, OpenSSH's client beside them). The write bound:
// a write ends when no byte moves within Timeout, or when a packet is not out within Timeout
// plus one second per 512 bytes, so steady slow readers are kept and a stopped reader or a
// trickle is ended, with an error that says the peer stopped reading. A receive error while a send is stuck
// ends the connection at once. A bare connection freed while a channel component writes over it.
//
// The long transfers run in a shorter form of the same relation (the rate, Timeout and the time
// a packet takes at that rate); HALVIK_SSH_FULL_LINK_TESTS=1 runs them at full size (by hand:
// about 20 minutes).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHChannel.h"
#include "tests/net/ProxyPeers.h"
#include "tests/security/DropbearPeer.h"
#include "tests/security/SshClientTestUtil.h"
#include "tests/security/SshLinkProxy.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshTestClient.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool FullSize() {
    const char* value = std::getenv("HALVIK_SSH_FULL_LINK_TESTS");
    return value != nullptr && *value != '\0' && *value != '0';
}

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

std::string Sha256Hex(std::span<const uint8_t> bytes) {
    const std::vector<uint8_t> digest = CipherFactory::CreateHash(haSHA2_256)->ComputeHash(bytes);
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : digest) {
        hex += Digits[byte >> 4];
        hex += Digits[byte & 15];
    }
    return hex;
}

// Whether thread tid of this process waits in the kernel for room to send: blocked in a send,
// or in the poll of a send that waits for room.
bool WaitsToSend(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_sendto || number == SYS_sendmsg || number == SYS_ppoll
#ifdef SYS_poll
           || number == SYS_poll
#endif
        ;
}

// Looks every 5 ms until condition holds, for at most limit.
bool PollUntil(const std::function<bool()>& condition, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

pid_t CurrentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The servers a test's links lead to: sshd (root's key, forwarding allowed, so that a direct
// channel reaches the echo server) and the paramiko sink with a window of 64 MiB.
class SshLink : public ::testing::Test {
protected:
    void StartSshd() {
        FSshd = test::StartSshd("AllowTcpForwarding yes\n");
        if (!FSshd->Available()) {
            GTEST_SKIP() << FSshd->SkipReason();
        }
    }
    // Both servers; the test is skipped when either cannot start.
    void StartSshdAndSink() {
        StartSshd();
        if (!IsSkipped()) {
            StartSink();
        }
    }
    void StartSink() {
        FSink = std::make_unique<test::TPythonServer>(
            "ssh_sink_server.py", "paramiko",
            std::vector<std::string>{test::SourceDir() + "/tests/data/ssh/ed25519256.key",
                                     std::to_string(64 << 20)});
        if (!FSink->Available()) {
            GTEST_SKIP() << FSink->SkipReason();
        }
    }

    std::unique_ptr<test::TSshdPeer> FSshd;
    std::unique_ptr<test::TPythonServer> FSink;
};

// Suites of their own, so that they run beside each other.
class SshLinkKeepAlive : public SshLink {};
class SshLinkWriteBound : public SshLink {};
class SshLinkEnd : public SshLink {};

struct TLinkSettings {
    int32_t Timeout = 30;  // the transport's send time-out, seconds (0: none)
    int32_t AliveInterval = 0;
    int32_t AliveCount = 3;
    int32_t SendBuffer = 32768;  // SO_SNDBUF, as the client component sets it by default
};

// A connected client through a link on port: root with the fixtures' key for sshd, "none" for
// the paramiko sink. Errors that end the connection go to onError.
std::unique_ptr<test::TSshTestClient> ConnectThrough(int port, bool paramiko, const TLinkSettings& settings,
                                                     std::function<void(const Exception&)> onError = {}) {
    auto client = std::make_unique<test::TSshTestClient>(
        port, paramiko ? "curve25519-sha256@libssh.org" : "curve25519-sha256", "ssh-ed25519");
    if (paramiko) {
        client->Parameters.User = "u";
    } else {
        client->Parameters.User = "root";
        client->Parameters.Authentication = atPublicKey;
        client->Parameters.ClientKey = test::FixtureKey("ed25519256.key");
    }
    client->Parameters.ServerAliveInterval = settings.AliveInterval;
    client->Parameters.ServerAliveCountMax = settings.AliveCount;
    client->Parameters.OnConnectionError = std::move(onError);
    client->Vio().SetSendTimeout(settings.Timeout);
    client->Vio().SetSendBufferSize(settings.SendBuffer);
    client->Connect();
    return client;
}

// Everything the channel delivers until the server's EOF, or until nothing comes for 60 s (a slow
// link may drain an upload for half a minute after its last write returned).
std::string ReadAnswer(TSsh2Channel& channel) {
    std::string answer;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const size_t count = channel.ReadData(buffer);
        if (count > 0) {
            answer.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
            continue;
        }
        if (!channel.WaitForData(1, 60000)) {
            return answer;
        }
    }
}

// How an upload or a download through a link ended.
struct TTransfer {
    std::string Failure;  // empty: every byte went through
    TScErrorCode Code = seSuccess;
    int64_t Ms = 0;      // from the first byte to the end or the failure
    int64_t TailMs = 0;  // of an upload: from the last write's return to the server's answer
    std::string Answer;  // what the server said of it
    bool StillConnected = false;
};

// Sends data on a session running command (sshd; the paramiko sink takes any) in pieces of at
// most piece bytes, then EOF, and reads the server's answer. beforeData runs, with the channel,
// once the command is on its way (sshd grants the channel's window only once the command
// runs), afterData once the last piece's write returned; the time counts from the first byte of
// data.
TTransfer Upload(TSsh2Connection& connection, const std::string& command, std::span<const uint8_t> data,
                 size_t piece, const std::function<void(TSsh2Channel&)>& beforeData = {},
                 const std::function<void()>& afterData = {}) {
    TTransfer result;
    auto start = Clock::now();
    try {
        auto channel = connection.OpenSessionChannel(30000);
        channel->TimeoutMs = 60000;
        channel->SendExec(command);
        if (beforeData) {
            beforeData(*channel);
        }
        start = Clock::now();
        for (size_t at = 0; at < data.size(); at += piece) {
            channel->SendData(data.subspan(at, std::min(piece, data.size() - at)));
        }
        if (afterData) {
            afterData();
        }
        result.Ms = MsSince(start);
        channel->SendEof();
        result.Answer = ReadAnswer(*channel);
        result.TailMs = MsSince(start) - result.Ms;
    } catch (const EScError& error) {
        result.Ms = MsSince(start);
        result.Failure = error.Message();
        result.Code = error.ErrorCode();
    } catch (const Exception& error) {
        result.Ms = MsSince(start);
        result.Failure = error.Message();
    }
    result.StillConnected = connection.IsConnected();
    return result;
}

// Upload of data to "sha256sum": a failure also when the digest the server answers differs.
TTransfer UploadChecked(TSsh2Connection& connection, std::span<const uint8_t> data, size_t piece,
                        const std::function<void(TSsh2Channel&)>& beforeData = {},
                        const std::function<void()>& afterData = {}) {
    TTransfer result = Upload(connection, "sha256sum", data, piece, beforeData, afterData);
    if (result.Failure.empty() && result.Answer.find(Sha256Hex(data)) == std::string::npos) {
        result.Failure = "the server's digest differs: " + result.Answer;
    }
    return result;
}

// One line per row of a table run, for the figures in the log.
void PrintTransfer(const char* name, const TTransfer& result) {
    std::printf("[ %s ] %lld ms: %s\n", name, static_cast<long long>(result.Ms),
                result.Failure.empty() ? "complete" : result.Failure.c_str());
}

// ---- The keep-alive counts silence only

enum class TPacedKind : uint8_t {
    pkUpload,    // the client uploads, paced
    pkTail,      // the client uploads, paced, and the last write returns long before the end
    pkDownload,  // the server sends, paced
};

struct TPacedRow {
    const char* Name;
    bool Paramiko;  // the sink, which sends nothing while it takes an upload; else sshd
    TPacedKind Kind;
    int32_t Interval;
    int32_t Count;
    size_t Bytes;      // the shorter form: several times interval x (count + 1) at the rate
    size_t FullBytes;  // full size
    uint64_t Rate = 64 * 1024;
    int ReceiveBuffer = 4096;  // the relay's SO_RCVBUF on the client's side (0: the system's)
    int32_t SendBuffer = 32768;  // the client's SO_SNDBUF (0: the system's)
};

const TPacedRow kPacedRows[] = {
    {"SshdUpload1x2", false, TPacedKind::pkUpload, 1, 2, 512 << 10, 1 << 20},
    {"SshdUpload2x3", false, TPacedKind::pkUpload, 2, 3, 1 << 20, 2 << 20},
    {"ParamikoUpload1x2", true, TPacedKind::pkUpload, 1, 2, 512 << 10, 1 << 20},
    {"ParamikoUpload2x3", true, TPacedKind::pkUpload, 2, 3, 1 << 20, 2 << 20},
    {"SshdDownload1x2", false, TPacedKind::pkDownload, 1, 2, 384 << 10, 1 << 20},
    // The tail: the last write returns with the client's send buffer full, which drains at
    // 8,000 B/s for longer than the keep-alive's limit, and no server packet comes meanwhile
    // (the sink's window is larger than the upload; sshd adjusts its window once per 128 KiB it
    // consumes, 16 s apart at that pace).
    {"SshdUploadTail1x2", false, TPacedKind::pkTail, 1, 2, 256 << 10, 256 << 10, 8000},
    {"ParamikoUploadTail1x2", true, TPacedKind::pkTail, 1, 2, 256 << 10, 256 << 10, 8000},
    // The system's buffers at both ends: the client's send buffer takes the whole 1 MiB at once
    // and drains at 40,000 B/s for 26 s, more than twice the keep-alive's limit (2 x 4: 10 s),
    // with no write waiting for room and no server packet: only a look at what the server took
    // sees it live. Loopback reopens the relay's window only once most of its buffer is free
    // (segments of 64 KiB), so what the server takes is acknowledged in steps of 90 to 130 KB,
    // 2.3 to 3.3 s apart at that pace: a keep-alive shorter than the steps cannot see the server
    // live between them, this one is three times longer. The sink, not sshd: sshd's window
    // adjusts, one per 128 KiB it consumes, come as often as the steps and keep such a link up
    // without any look at what the server took.
    {"ParamikoUploadTailSystemBuffers2x4", true, TPacedKind::pkTail, 2, 4, 1 << 20, 1 << 20, 40000, 0, 0},
};

// Transfers through a link passing 64 KiB/s while a short keep-alive ticks: an upload the server
// takes (sshd grants its window back as it reads; the paramiko sink's window is larger than the
// upload, so it sends nothing at all meanwhile) and a download sshd sends both complete, and the
// connection stays up. The uploads were ended after 3 s (1 x 2) and 8 s (2 x 3) with "Broken
// pipe", the download after 5 s: the ticks counted themselves unanswered while the sender held
// the send lock, and only a reply reset the count. The tails complete too: bytes that drain
// from the client's send buffer for many seconds after the last write returned, and what the
// server takes of them is its life (counted only while a write waited for room, the keep-alive
// ended each tail row interval x (count + 1) after the last write, the tail lost). The rows run
// at once, each through a link of its own.
TEST_F(SshLinkKeepAlive, PacedTransfersOutliveIt) {
    StartSshdAndSink();
    if (IsSkipped()) {
        return;
    }
    std::vector<std::future<TTransfer>> runs;
    for (const TPacedRow& row : kPacedRows) {
        runs.push_back(std::async(std::launch::async, [this, &row] {
            const size_t size = FullSize() ? row.FullBytes : row.Bytes;
            const bool download = row.Kind == TPacedKind::pkDownload;
            test::TLinkProxy proxy(row.Paramiko ? FSink->Port() : FSshd->Port(),
                                   {download ? 0 : row.Rate, download ? row.Rate : 0, row.ReceiveBuffer});
            TLinkSettings settings;
            settings.AliveInterval = row.Interval;
            settings.AliveCount = row.Count;
            settings.SendBuffer = row.SendBuffer;
            auto client = ConnectThrough(proxy.Port(), row.Paramiko, settings);
            TSsh2Connection& connection = client->Connection();
            if (!download) {
                const std::vector<uint8_t> data = RandomBytes(size, size);
                const auto start = Clock::now();
                TTransfer result = UploadChecked(connection, data, data.size());
                result.Ms = MsSince(start);  // the whole upload, the server's answer included
                return result;
            }
            TTransfer result;
            const auto start = Clock::now();
            try {
                auto channel = connection.OpenSessionChannel(30000);
                channel->SendExec("head -c " + std::to_string(size) + " /dev/zero");
                result.Answer = ReadAnswer(*channel);
                if (result.Answer != std::string(size, '\0')) {
                    result.Failure = "received " + std::to_string(result.Answer.size()) + " bytes";
                }
            } catch (const Exception& error) {
                result.Failure = error.Message();
            }
            result.Ms = MsSince(start);
            result.StillConnected = connection.IsConnected();
            return result;
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const TPacedRow& row = kPacedRows[i];
        SCOPED_TRACE(row.Name);
        const TTransfer result = runs[i].get();
        EXPECT_EQ(result.Failure, "") << "after " << result.Ms << " ms";
        EXPECT_TRUE(result.StillConnected);
        // A transfer, or a tail, within the keep-alive's limit would pass whatever it counts.
        const int64_t limitMs = int64_t{1000} * row.Interval * (row.Count + 1);
        EXPECT_GT(result.Ms, limitMs) << "the transfer ended within the keep-alive's limit";
        if (row.Kind == TPacedKind::pkTail) {
            EXPECT_GT(result.TailMs, limitMs) << "the tail drained within the keep-alive's limit";
        }
        PrintTransfer(row.Name, result);
    }
}

// A server that stops answering and reading while the client's upload is under way (the link
// stops both ways, the send is stuck): the keep-alive ends the connection with "Timeout
// expired, session has not responded" within the interval times the count plus one, counted
// from the stop, plus a second (and room for a loaded machine); not before the interval
// times the count. The stuck send returns then.
TEST_F(SshLinkKeepAlive, EndsAServerThatStopsAnsweringAndReading) {
    StartSshd();
    if (IsSkipped()) {
        return;
    }
    struct TRow {
        int32_t Interval;
        int32_t Count;
    };
    const TRow rows[] = {{1, 2}, {2, 3}};
    struct TOutcome {
        std::string Failure;
        std::optional<EScError> Reported;
        int64_t EndedMs = -1;
        int64_t SendReturnedMs = -1;
    };
    std::vector<std::future<TOutcome>> runs;
    for (const TRow& row : rows) {
        runs.push_back(std::async(std::launch::async, [this, row] {
            TOutcome outcome;
            test::TLinkProxy proxy(FSshd->Port(), {256 * 1024, 0, 4096});
            auto reported = std::make_shared<std::promise<EScError>>();
            TLinkSettings settings;
            settings.Timeout = 0;  // only the keep-alive ends it
            settings.AliveInterval = row.Interval;
            settings.AliveCount = row.Count;
            auto client = ConnectThrough(proxy.Port(), false, settings, [reported](const Exception& error) {
                const auto* scError = dynamic_cast<const EScError*>(&error);
                reported->set_value(scError != nullptr ? scError->Clone() : EScError(error.Message()));
            });
            const std::vector<uint8_t> data = RandomBytes(4 << 20, 7);
            const uint64_t before = proxy.UpBytes();
            auto upload = std::async(std::launch::async, [&] {
                return Upload(client->Connection(), "cat >/dev/null", data, data.size());
            });
            if (!PollUntil([&] { return proxy.UpBytes() >= before + (128 << 10); }, milliseconds(30000))) {
                outcome.Failure = "the upload did not start";
            }
            proxy.Freeze();
            const auto stopped = Clock::now();
            std::future<EScError> error = reported->get_future();
            if (error.wait_for(std::chrono::seconds(row.Interval * (row.Count + 1) + 30)) ==
                std::future_status::ready) {
                outcome.EndedMs = MsSince(stopped);
                outcome.Reported = error.get();
            }
            if (upload.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
                outcome.SendReturnedMs = MsSince(stopped);
            } else {
                client->Free();  // ends the stuck send so that the thread can be joined
            }
            upload.get();
            return outcome;
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const TRow& row = rows[i];
        SCOPED_TRACE(testing::Message() << row.Interval << " x " << row.Count);
        const TOutcome outcome = runs[i].get();
        EXPECT_EQ(outcome.Failure, "");
        ASSERT_TRUE(outcome.Reported.has_value()) << "the keep-alive did not end the connection";
        EXPECT_EQ(outcome.Reported->ErrorCode(), seTimeoutSession);
        EXPECT_EQ(outcome.Reported->Message(), "Timeout expired, session has not responded");
        const int64_t bound = int64_t{row.Interval} * (row.Count + 1) * 1000 + 1000;
        EXPECT_LE(outcome.EndedMs, bound + 1500) << "the bound is " << bound << " ms";
        EXPECT_GE(outcome.EndedMs, int64_t{row.Interval} * row.Count * 1000);
        EXPECT_GE(outcome.SendReturnedMs, 0) << "the stuck send did not return";
        EXPECT_LE(outcome.SendReturnedMs, outcome.EndedMs + 1500);
        std::printf("[ %d x %d ] ended %lld ms after the stop (bound %lld ms)\n", row.Interval, row.Count,
                    static_cast<long long>(outcome.EndedMs), static_cast<long long>(bound));
    }
}

// ---- The application's own sends are no sign of the server's life

enum class TTrickleServer : uint8_t { tsSshd, tsDropbear, tsParamiko };

struct TTrickleRow {
    const char* Name;
    bool OpenSsh;  // OpenSSH's client in place of ours, beside it
    TTrickleServer Server;
    size_t Piece;  // bytes the application sends every period
    int32_t PeriodMs;
    bool Stall;  // the link stops both ways (TCP left open), else it passes everything
};

const TTrickleRow kTrickleRows[] = {
    {"Sshd", false, TTrickleServer::tsSshd, 200, 500, true},
    {"Paramiko", false, TTrickleServer::tsParamiko, 200, 500, true},
    // dropbear's channel window is 24 KiB: a slower trickle never waits for it.
    {"Dropbear", false, TTrickleServer::tsDropbear, 100, 1000, true},
    {"OpenSshToSshd", true, TTrickleServer::tsSshd, 200, 500, true},
    {"SshdUnstalled", false, TTrickleServer::tsSshd, 200, 500, false},
    {"ParamikoUnstalled", false, TTrickleServer::tsParamiko, 200, 500, false},
    {"DropbearUnstalled", false, TTrickleServer::tsDropbear, 100, 1000, false},
};

// The keep-alive of every row (ServerAliveInterval 1, ServerAliveCountMax 2).
constexpr int32_t kTrickleAliveInterval = 1;
constexpr int32_t kTrickleAliveCount = 2;
// When the link stops, counted from the first byte of the trickle; how long an unstalled
// trickle runs; how long a stalled one may run on before the test gives up on its end.
constexpr auto kTrickleStallAt = std::chrono::seconds(4);
constexpr auto kTrickleSpan = std::chrono::seconds(10);
constexpr auto kTrickleGiveUp = std::chrono::seconds(15);

struct TTrickleOutcome {
    std::string Failure;               // empty: nothing unexpected
    std::optional<EScError> Reported;  // the error that ended our client
    int64_t EndedMs = -1;              // from the stall to the client's end (-1: it did not end)
    bool StillConnected = false;
};

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our client (the rows' keep-alive, Timeout 30, the client component's send buffer) through a link
// to port, one session channel running "sha256sum" (the paramiko sink answers alike): the
// trickle, and with a stall its end; without one, the digest the server answers.
TTrickleOutcome TrickleOurs(const TTrickleRow& row, int port) {
    TTrickleOutcome outcome;
    test::TLinkProxy proxy(port, {});
    using TEnd = std::pair<EScError, Clock::time_point>;
    auto reported = std::make_shared<std::promise<TEnd>>();
    TLinkSettings settings;
    settings.AliveInterval = kTrickleAliveInterval;
    settings.AliveCount = kTrickleAliveCount;
    auto client = ConnectThrough(
        proxy.Port(), row.Server == TTrickleServer::tsParamiko, settings, [reported](const Exception& error) {
            const auto* scError = dynamic_cast<const EScError*>(&error);
            reported->set_value(
                {scError != nullptr ? scError->Clone() : EScError(error.Message()), Clock::now()});
        });
    TSsh2Connection& connection = client->Connection();
    std::future<TEnd> ended = reported->get_future();
    std::vector<uint8_t> sent;
    std::optional<Clock::time_point> stalled;
    std::unique_ptr<TSsh2Channel> channel;
    try {
        channel = connection.OpenSessionChannel(30000);
        channel->TimeoutMs = 60000;
        channel->SendExec("sha256sum");
        const auto start = Clock::now();
        const auto until = row.Stall ? start + kTrickleStallAt + kTrickleGiveUp : start + kTrickleSpan;
        for (int tick = 0; Clock::now() < until; ++tick) {
            if (row.Stall && !stalled && Clock::now() >= start + kTrickleStallAt) {
                proxy.Freeze();
                stalled = Clock::now();
            }
            const std::vector<uint8_t> piece = RandomBytes(row.Piece, static_cast<uint64_t>(tick));
            channel->SendData(piece);
            sent.insert(sent.end(), piece.begin(), piece.end());
            if (ended.wait_until(start + (tick + 1) * milliseconds(row.PeriodMs)) ==
                std::future_status::ready) {
                break;
            }
        }
        if (!row.Stall) {
            channel->SendEof();
            const std::string answer = ReadAnswer(*channel);
            if (answer.find(Sha256Hex(sent)) == std::string::npos) {
                outcome.Failure = "the server's digest differs: " + answer;
            }
        }
    } catch (const Exception& error) {
        if (!row.Stall || ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            outcome.Failure = error.Message();  // the end of a stalled connection is what it waits for
        }
    }
    if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        TEnd end = ended.get();
        outcome.Reported = std::move(end.first);
        if (stalled) {
            outcome.EndedMs = std::chrono::duration_cast<milliseconds>(end.second - *stalled).count();
        }
    }
    outcome.StillConnected = connection.IsConnected();
    return outcome;
}

// OpenSSH's client with the rows' keep-alive and the same trickle from a shell loop, through a link to sshd
// on port, the stall 4 s after it logged in: when it gives up ("Timeout, server ... not responding"). key:
// root's key, readable by its owner only.
TTrickleOutcome TrickleOpenSsh(const TTrickleRow& row, int port, const std::string& key,
                               const std::string& log) {
    TTrickleOutcome outcome;
    test::TLinkProxy proxy(port, {});
    const std::string trickle = "while :; do head -c " + std::to_string(row.Piece) + " /dev/urandom; sleep " +
                                std::to_string(row.PeriodMs / 1000.0) + "; done";
    test::TPeerProcess ssh(
        {"/bin/sh", "-c",
         trickle +
             " | ssh -F /dev/null -o LogLevel=VERBOSE -o BatchMode=yes -o IdentitiesOnly=yes"
             " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
             " -o ServerAliveInterval=" +
             std::to_string(kTrickleAliveInterval) +
             " -o ServerAliveCountMax=" + std::to_string(kTrickleAliveCount) + " -i " + key + " -p " +
             std::to_string(proxy.Port()) + " root@127.0.0.1 'cat >/dev/null'"},
        log);
    const auto logged = [&](const char* text) { return FileText(log).find(text) != std::string::npos; };
    if (!PollUntil([&] { return logged("Authenticated to"); }, milliseconds(30000))) {
        outcome.Failure = "ssh did not log in: " + FileText(log);
        return outcome;
    }
    std::this_thread::sleep_for(kTrickleStallAt);
    proxy.Freeze();
    const auto stalled = Clock::now();
    if (PollUntil([&] { return logged("not responding"); }, kTrickleGiveUp)) {
        outcome.EndedMs = MsSince(stalled);
    }
    return outcome;
}

// An application that keeps sending a little (an interactive session, a forwarded protocol
// with heartbeats of its own) while the server's host freezes or the network splits, the link
// stalled both ways 4 s in with TCP left open: the keep-alive ends the connection within the
// interval times the count plus one after the stall, plus a second (and room for a loaded
// machine), as OpenSSH's client does beside it. Our own bytes going into the socket are no
// sign of the server's life: counted as one, the trickle kept the connection up until the
// socket buffers were full (sshd: ended after 136 s by a broken pipe; dropbear, 100 B/s: still
// up after 60 s). Without the stall the same trickle stays up, the keep-alive's probes
// answered, and every byte arrives. The rows run at once, each through a link of its own.
TEST_F(SshLinkKeepAlive, OurOwnTrickleIsNoSignOfTheServersLife) {
    StartSshdAndSink();
    if (IsSkipped()) {
        return;
    }
    const std::string publicKey = FileText(test::SourceDir() + "/tests/data/ssh/ed25519256.key.pub");
    test::TDropbearPeer dropbear(publicKey + "\n");  // root's key, as for sshd
    const bool openSsh = test::HaveProgram("ssh");
    const std::string key = FSshd->Folder() + "/openssh_client_key";
    std::ofstream(key) << FileText(test::SourceDir() + "/tests/data/ssh/ed25519256.key");
    ::chmod(key.c_str(), 0600);  // ssh ignores a private key others may read
    // Why a row cannot run here (its peer is missing), else empty.
    const auto missing = [&](const TTrickleRow& row) {
        if (row.OpenSsh && !openSsh) {
            return std::string("no ssh client");
        }
        return row.Server == TTrickleServer::tsDropbear ? dropbear.SkipReason() : std::string();
    };
    std::vector<std::future<TTrickleOutcome>> runs;
    for (const TTrickleRow& row : kTrickleRows) {
        runs.push_back(std::async(std::launch::async, [&, this] {
            if (!missing(row).empty()) {
                return TTrickleOutcome{};
            }
            if (row.OpenSsh) {
                return TrickleOpenSsh(row, FSshd->Port(), key, FSshd->Folder() + "/openssh.log");
            }
            const int port = row.Server == TTrickleServer::tsSshd       ? FSshd->Port()
                             : row.Server == TTrickleServer::tsDropbear ? dropbear.Port()
                                                                        : FSink->Port();
            return TrickleOurs(row, port);
        }));
    }
    // The keep-alive gives up about (count + 1) intervals after the stall; a busy machine may
    // add seconds to that, a trickle taken for life adds minutes.
    const int64_t bound = 10000;
    for (size_t i = 0; i < runs.size(); ++i) {
        const TTrickleRow& row = kTrickleRows[i];
        SCOPED_TRACE(row.Name);
        const TTrickleOutcome outcome = runs[i].get();
        if (!missing(row).empty()) {
            std::printf("[ %s ] skipped: %s\n", row.Name, missing(row).c_str());
            continue;
        }
        EXPECT_EQ(outcome.Failure, "");
        if (!row.Stall) {
            EXPECT_FALSE(outcome.Reported.has_value()) << outcome.Reported->Message();
            EXPECT_TRUE(outcome.StillConnected);
            continue;
        }
        std::printf("[ %s ] ended %lld ms after the stall (bound %lld ms)\n", row.Name,
                    static_cast<long long>(outcome.EndedMs), static_cast<long long>(bound));
        if (outcome.EndedMs < 0) {
            ADD_FAILURE() << "not ended within " << kTrickleGiveUp.count() << " s of the stall";
            continue;
        }
        EXPECT_LE(outcome.EndedMs, bound);
        if (!row.OpenSsh) {
            EXPECT_EQ(outcome.Reported ? outcome.Reported->Message() : std::string("none"),
                      "Timeout expired, session has not responded");
            EXPECT_EQ(outcome.Reported ? outcome.Reported->ErrorCode() : seSuccess, seTimeoutSession);
            EXPECT_FALSE(outcome.StillConnected);
        }
    }
}

// ---- The write bound

struct TWriteRow {
    const char* Name;
    uint64_t Rate;    // the link's pace up once the upload starts (0: it stops reading then)
    int32_t Timeout;  // the send time-out, seconds
    size_t Piece;     // bytes per SendData: the packets' size
    size_t Bytes;     // the shorter form
    int32_t FullTimeout;
    size_t FullPiece;
    size_t FullBytes;
    bool Completes;    // else ended with sePeerStoppedReading
    int64_t WithinMs;  // the bound of an ended row, from the first byte of the upload
};

// A small send buffer at the client, a small receive buffer and segments of 536 bytes at the
// relay: the client's writes wait on the relay's pace after a few kilobytes.
const TWriteRow kWriteRows[] = {
    // A packet of 32 KiB takes 4 s at 8 KiB/s, beyond Timeout 3: bytes move all the time.
    {"SteadyAt8KiBsTimeout3", 8192, 3, 32768, 96 << 10, 3, 32768, 1 << 20, true, 0},
    // The driver's Timeout of 30 s at 1,000 B/s: a packet of 32 KiB takes 1.09 times Timeout.
    // The shorter form keeps the rate and the ratio: Timeout 3, packets of 3,300 bytes.
    {"SteadyAt1000Bs", 1000, 3, 3300, 5 * 3300, 30, 32768, 1 << 20, true, 0},
    // A reader that stops: no byte moves within Timeout.
    {"StoppedReader", 0, 2, 32768, 4 << 20, 2, 32768, 4 << 20, false, 2000 + 1000},
    // 100 B/s, below the 512 B/s a packet must keep: a packet of 2 KiB is ended within Timeout
    // plus 4 s from its start (or before, when the link's steps are longer than Timeout).
    {"TrickleBelowTheRate", 100, 2, 2048, 64 << 10, 2, 2048, 64 << 10, false, 2000 + 4000},
};

// A link whose reader keeps a steady pace is not ended however long a packet takes, and every
// byte arrives (the bound of a whole packet by Timeout ended both steady rows after 3 to 5 s); a
// reader that stops is ended within Timeout (plus a second), and a trickle below the rate
// within its bound, with sePeerStoppedReading ("... the peer has stopped reading"). The rows run
// at once.
TEST_F(SshLinkWriteBound, KeepsSteadyReadersAndEndsStoppedOnes) {
    StartSshd();
    if (IsSkipped()) {
        return;
    }
    std::vector<std::future<TTransfer>> runs;
    for (const TWriteRow& row : kWriteRows) {
        runs.push_back(std::async(std::launch::async, [this, &row] {
            test::TLinkProxy proxy(FSshd->Port(), {0, 0, 1024, 536});
            TLinkSettings settings;
            settings.Timeout = FullSize() ? row.FullTimeout : row.Timeout;
            settings.SendBuffer = 1024;
            auto client = ConnectThrough(proxy.Port(), false, settings);
            const std::vector<uint8_t> data = RandomBytes(FullSize() ? row.FullBytes : row.Bytes, 11);
            const auto slowDown = [&](TSsh2Channel& channel) {
                if (row.Rate == 0) {
                    // Answered after the command started (and its window came): the hold must
                    // not keep the command from sshd.
                    channel.SendKeepAlive();
                    proxy.HoldUp(true);
                } else {
                    proxy.PaceUp(row.Rate);
                }
            };
            return UploadChecked(client->Connection(), data, FullSize() ? row.FullPiece : row.Piece,
                                 slowDown);
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const TWriteRow& row = kWriteRows[i];
        SCOPED_TRACE(row.Name);
        const TTransfer result = runs[i].get();
        PrintTransfer(row.Name, result);
        if (row.Completes) {
            EXPECT_EQ(result.Failure, "") << "after " << result.Ms << " ms";
            EXPECT_TRUE(result.StillConnected);
            continue;
        }
        EXPECT_EQ(result.Code, sePeerStoppedReading) << result.Failure;
        EXPECT_EQ(result.Failure, ErrorMessage(sePeerStoppedReading));
        EXPECT_LE(result.Ms, row.WithinMs + 1500);
        EXPECT_GE(result.Ms, row.Timeout * 1000 - 100);
        EXPECT_FALSE(result.StillConnected);
    }
}

struct TLargeBufferRow {
    const char* Name;
    bool Paramiko;     // the sink (no window adjust during the upload); else sshd
    int32_t Timeout;   // the send time-out, seconds (0: none)
    int32_t Interval;  // the keep-alive (0: none)
    int32_t Count;
    size_t Bytes;  // more than the send buffer holds: the write waits; less: it returns at once
};

// Timeout 2 alone with an upload that waits for room, a keep-alive of 1 x 3 alone with an upload
// the send buffer holds whole (against sshd, whose window is larger than the upload, and
// against the sink, which sends nothing at all; the probes wait behind the buffer), and both.
// The keep-alive gives up after 4 s without a sign of the server: shorter than the kernel's wait
// for a third of the buffer (over 5 s) and than the paced drain of the buffer (6 s), so a sender that
// counted only room it was given, or only bytes it wrote, would be ended; 1 x 2 left a loaded
// machine no room (the server's answer after the upload came later than 3 s).
const TLargeBufferRow kLargeBufferRows[] = {
    {"WriteBoundSshd", false, 2, 0, 3, 1 << 20},
    {"KeepAliveSshd", false, 0, 1, 3, 192 << 10},
    {"KeepAliveParamiko", true, 0, 1, 3, 192 << 10},
    {"BothParamiko", true, 2, 1, 3, 1 << 20},
};

// A reader that takes a steady 24 KB/s behind a sender whose socket buffer is large (SO_SNDBUF
// 192 KiB, which Linux doubles): the kernel reports the socket writable, and wakes a blocked
// send, only once a third of that buffer is free (over 5 s at that pace), yet the peer takes
// bytes all the time, also once the last write returned and the buffer drains. Neither the write
// bound (Timeout 2) nor a keep-alive of 1 x 3 may end the upload: the link stays paced for 6 s
// after the client's send first waits for room, or after its last write returned with the
// upload in the buffer, then passes the rest at once, and every byte arrives. With what the
// server acknowledges left uncounted the keep-alive rows were ended 4 s into the drain. The rows
// run at once.
TEST_F(SshLinkWriteBound, SteadyReaderBehindALargeSendBufferIsKept) {
    StartSshdAndSink();
    if (IsSkipped()) {
        return;
    }
    constexpr uint64_t Rate = 24000;
    // Beyond the keep-alive's 4 s, with room for a loaded machine's late ticks.
    const auto paced = std::chrono::seconds(6);
    std::vector<std::future<TTransfer>> runs;
    for (const TLargeBufferRow& row : kLargeBufferRows) {
        runs.push_back(std::async(std::launch::async, [this, &row, paced] {
            test::TLinkProxy proxy(row.Paramiko ? FSink->Port() : FSshd->Port(), {0, 0, 4096});
            TLinkSettings settings;
            settings.Timeout = row.Timeout;
            settings.AliveInterval = row.Interval;
            settings.AliveCount = row.Count;
            settings.SendBuffer = 192 * 1024;
            auto client = ConnectThrough(proxy.Port(), row.Paramiko, settings);
            const std::vector<uint8_t> data = RandomBytes(row.Bytes, 13);
            std::atomic<pid_t> writer{0};
            std::atomic<bool> written{false};
            std::atomic<bool> done{false};
            // Paced until the send has waited for room, or the last write has returned, for
            // `paced`; then unpaced.
            std::jthread pacer([&](std::stop_token stop) {
                if (!PollUntil(
                        [&] { return stop.stop_requested() || written || (writer != 0 && WaitsToSend(writer)); },
                        milliseconds(30000))) {
                    return;
                }
                const auto until = Clock::now() + paced;
                while (!stop.stop_requested() && !done && Clock::now() < until) {
                    std::this_thread::sleep_for(milliseconds(20));
                }
                proxy.PaceUp(0);
            });
            const auto start = Clock::now();
            TTransfer result = UploadChecked(
                client->Connection(), data, data.size(),
                [&](TSsh2Channel&) {
                    proxy.PaceUp(Rate);
                    writer = CurrentTid();
                },
                [&] { written = true; });
            result.Ms = MsSince(start);  // the whole upload, its answer included
            done = true;
            pacer.request_stop();
            pacer.join();
            return result;
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const TLargeBufferRow& row = kLargeBufferRows[i];
        SCOPED_TRACE(row.Name);
        const TTransfer result = runs[i].get();
        PrintTransfer(row.Name, result);
        EXPECT_EQ(result.Failure, "") << "after " << result.Ms << " ms";
        EXPECT_TRUE(result.StillConnected);
        EXPECT_GE(result.Ms, 6000) << "the link was not paced";
    }
}

// ---- The end of a connection

// A send stuck behind a server that stops reading (Timeout 10) and bytes of garbage in place of
// the server's 4 s later: the receive error ends the connection at once, and the stuck send
// returns, both within 1.5 s of the garbage. The receive thread used to wait for the send
// lock, held by the stuck send until its time-out: closed 6 s after the garbage.
TEST_F(SshLinkEnd, ReceiveErrorWhileASendIsStuckEndsAtOnce) {
    StartSshd();
    if (IsSkipped()) {
        return;
    }
    test::TLinkProxy proxy(FSshd->Port(), {0, 0, 4096});
    auto reported = std::make_shared<std::promise<EScError>>();
    TLinkSettings settings;
    settings.Timeout = 10;
    auto client = ConnectThrough(proxy.Port(), false, settings, [reported](const Exception& error) {
        const auto* scError = dynamic_cast<const EScError*>(&error);
        reported->set_value(scError != nullptr ? scError->Clone() : EScError(error.Message()));
    });
    TSsh2Connection& connection = client->Connection();
    auto channel = connection.OpenSessionChannel(30000);
    channel->TimeoutMs = 60000;
    channel->SendExec("cat >/dev/null");
    channel->SendKeepAlive();  // answered once the command started: the hold must not keep it from sshd
    proxy.HoldUp(true);
    std::atomic<pid_t> writer{0};
    const std::vector<uint8_t> data = RandomBytes(4 << 20, 3);
    auto upload = std::async(std::launch::async, [&] {
        writer = CurrentTid();
        try {
            channel->SendData(data);
        } catch (const std::exception&) {
            // The end of the connection.
        }
    });
    const auto stuck = Clock::now();
    ASSERT_TRUE(PollUntil([&] { return writer != 0 && WaitsToSend(writer); }, milliseconds(10000)));
    std::this_thread::sleep_until(stuck + std::chrono::seconds(4));
    ASSERT_TRUE(WaitsToSend(writer)) << "the send is not stuck";
    ASSERT_TRUE(connection.IsConnected());

    proxy.InjectDown(RandomBytes(256 << 10, 5));
    const auto injected = Clock::now();
    EXPECT_TRUE(PollUntil([&] { return !connection.IsConnected(); }, milliseconds(15000)));
    const int64_t closedMs = MsSince(injected);
    EXPECT_EQ(upload.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    const int64_t returnedMs = MsSince(injected);
    std::printf("closed %lld ms and the send returned %lld ms after the garbage\n",
                static_cast<long long>(closedMs), static_cast<long long>(returnedMs));
    EXPECT_LE(closedMs, 1500);
    EXPECT_LE(returnedMs, 1500);
    std::future<EScError> error = reported->get_future();
    ASSERT_EQ(error.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const TScErrorCode code = error.get().ErrorCode();
    EXPECT_TRUE(code == seHashVerificationNotCorrespond || code == seInvalidPacketSize) << code;
}

// A bare connection (no client component) freed while a channel component over it
// (TScSSHChannelUtils::SetConnection) writes into a link that stopped reading, and reads: the
// free shuts the socket down, the writer's write fails and the writer ends the connection on
// its socket. The test holds the writer there until the free waits for the connection's busy
// senders: the socket must still be there (it was freed before that wait, and the writer's
// shutdown of it was a use after free, which AddressSanitizer reported in the held run every
// time). Every thread returns.
TEST_F(SshLinkEnd, FreeWhileAChannelComponentWrites) {
    StartSshd();
    if (IsSkipped()) {
        return;
    }
    test::TPythonServer echo("tcp_echo_server.py", "socket", {});
    ASSERT_TRUE(echo.Available()) << echo.SkipReason();
    test::TLinkProxy proxy(FSshd->Port(), {0, 0, 4096});
    TLinkSettings settings;
    settings.Timeout = 0;
    auto client = ConnectThrough(proxy.Port(), false, settings);
    auto channel = std::make_unique<TScSSHChannel>();
    TScSSHChannelUtils::SetConnection(*channel, &client->Connection());
    channel->SetDirect(true);
    channel->SetDestHost("127.0.0.1");
    channel->SetDestPort(echo.Port());
    channel->SetTimeout(60);
    channel->Connect();
    proxy.HoldUp(true);

    std::atomic<pid_t> writer{0};
    auto reading = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(65536);
        try {
            while (channel->ReadBuffer(buffer) > 0) {
            }
        } catch (const std::exception&) {
            // The end of the connection.
        }
    });
    const std::vector<uint8_t> data = RandomBytes(4 << 20, 9);
    auto writing = std::async(std::launch::async, [&] {
        writer = CurrentTid();
        try {
            channel->WriteBuffer(data);
        } catch (const std::exception&) {
            // The end of the connection.
        }
    });
    ASSERT_TRUE(PollUntil([&] { return writer != 0 && WaitsToSend(writer); }, milliseconds(10000)));

    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    SetSshTestPointHandler([&](TSshTestPoint point) {
        std::unique_lock guard(lock);
        if (point == TSshTestPoint::tpWriteFailed && CurrentTid() == writer) {
            held = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
        } else if (point == TSshTestPoint::tpWaitingForSenders && held) {
            released = true;
            changed.notify_all();
        }
    });
    auto freeing = std::async(std::launch::async, [&] { client->Free(); });
    const bool freed = freeing.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
    const bool wrote = writing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool read = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    SetSshTestPointHandler({});
    EXPECT_TRUE(freed) << "the free did not return";
    EXPECT_TRUE(wrote) << "the writer did not return";
    EXPECT_TRUE(read) << "the reader did not return";
    {
        std::scoped_lock guard(lock);
        EXPECT_TRUE(held) << "the writer's write did not fail";
        EXPECT_TRUE(released) << "the free did not wait for the writer";
    }
    EXPECT_FALSE(channel->IsConnected());
    channel.reset();
}

}  // namespace
}  // namespace halvik
