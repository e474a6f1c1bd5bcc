// What a peer starts toward the client, against a scripted paramiko server
// (ssh_requests_server.py): "tcpip-forward" and "cancel-tcpip-forward" global requests,
// "session" opens, and "pty-req", "env", "shell", "exec" and "subsystem" on the client's own
// session channel; then the client's break and keep-alive as the server sees them, the EOF
// hooks, the IGNORE rate counted by the server and the identification line's end on the wire.
// One table: without handlers everything stays refused and the channel open; with them each
// request is served; without the permissions the first session request closes the channel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshTestClient.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// A connection that accepts the peer's "session" opens (a client never does).
class TServingConnection final : public TSsh2Connection {
public:
    using TSsh2Connection::TSsh2Connection;
    bool AcceptSessionChannel() override { return true; }
};

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Waits up to 15 s for a line of the record that starts with prefix.
bool AwaitLine(const std::string& path, const std::string& prefix) {
    for (int i = 0; i < 300; ++i) {
        for (const std::string& line : Lines(path)) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct TRequestsCase {
    const char* name;
    bool serve;      // handlers set, session opens and requests accepted
    bool permitted;  // the connection's permissions hold shell, SFTP and remote forwarding
    int32_t ignoreRate;
    bool lineEndLF;
    std::vector<std::string> expected;  // the record but its last line (the IGNORE count)
};

const std::vector<std::string> kRefusedAll = {
    "ident crlf",     "tcpip-forward 7001 failure", "tcpip-forward 7002 failure", "cancel 7001 failure",
    "session-open refused 1", "session-open refused 1", "pty-req failure", "env failure",
    "shell failure",  "exec failure", "subsystem failure", "channel open", "request break",
    "request keepalive@com", "data hello", "exit-status none"};

const std::vector<std::string> kServed = {
    "ident lf",       "tcpip-forward 7001 success", "tcpip-forward 7002 failure", "cancel 7001 success",
    "session-open refused 1", "session-open accepted", "pty-req success", "env failure",
    "shell success",  "exec success", "subsystem success", "channel open", "request break",
    "request keepalive@com", "data hello", "exit-status 7"};

const std::vector<std::string> kNotPermitted = {
    "ident crlf",     "tcpip-forward 7001 failure", "tcpip-forward 7002 failure", "cancel 7001 success",
    "session-open refused 1", "session-open accepted", "pty-req failure", "channel closed"};

const TRequestsCase kRequestsCases[] = {
    {"NoHandlers", false, true, 0, false, kRefusedAll},
    {"Served", true, true, 100, true, kServed},
    {"NotPermitted", true, false, 0, false, kNotPermitted},
};

class SshServerRequests : public testing::TestWithParam<TRequestsCase> {};

TEST_P(SshServerRequests, AnsweredAsConfigured) {
    const TRequestsCase& c = GetParam();
    char folder[] = "/tmp/halvik-requests-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string record = std::string(folder) + "/record";
    test::TPythonServer server("ssh_requests_server.py", "paramiko",
                               {test::SourceDir() + "/tests/data/ssh/ed25519256.key", record});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }

    std::mutex lock;
    std::vector<std::string> served;  // what the handlers saw
    int opens = 0;
    int endsOfFile = 0;
    std::atomic<bool> connected{false};
    std::vector<std::unique_ptr<TSsh2Channel>> accepted;

    test::TSshTestClient client(server.Port(), "curve25519-sha256@libssh.org", "ssh-ed25519");
    client.Parameters.User = "u";
    client.Parameters.MsgIgnoreRate = c.ignoreRate;
    client.Parameters.LineEndLF = c.lineEndLF;
    if (!c.permitted) {
        TScSSHConnectionInfoUtils::SetUserByte(client.Info(), TScSSHChannelPermissions{});
    }
    if (c.serve) {
        client.MakeConnection = [](const TSshConnectionParameters& parameters) {
            return std::make_unique<TServingConnection>(parameters);
        };
        TSshConnectionParameters& p = client.Parameters;
        p.OnConnected = [&connected] { connected.store(true); };
        p.OnCheckRemoteForwarding = [](const TScSSHConnectionInfo*, const std::string&, int32_t port, bool& allow) {
            allow = allow && port == 7001;
        };
        p.OnTcpipForward = [&](const std::string& address, int32_t port) {
            std::scoped_lock guard(lock);
            served.push_back("forward " + address + ":" + std::to_string(port));
        };
        p.OnCheckCancelForwarding = [](const TScSSHConnectionInfo*, const std::string&, int32_t) {};
        p.OnCancelTcpipForward = [&](const std::string& address, int32_t port) {
            std::scoped_lock guard(lock);
            served.push_back("cancel " + address + ":" + std::to_string(port));
        };
        // The first open is refused by the handler, the second accepted.
        p.OnOpenSessionChannel = [&](const TChannelRequest& request) {
            {
                std::scoped_lock guard(lock);
                if (++opens == 1) {
                    throw EScError(seChannelFailedAdministrativelyProhibited);
                }
            }
            // Not under the test's lock: the channel registers under the connection's.
            auto confirmed = client.Connection().ConfirmChannelOpen(request);
            std::scoped_lock guard(lock);
            accepted.push_back(std::move(confirmed));
        };
        p.AcceptSessionRequests = true;
        p.OnOpenSession = [&](TSsh2Channel&, const TScTerminalInfo& terminal, const std::string& request,
                              const std::string& command) {
            std::scoped_lock guard(lock);
            served.push_back(request + " [" + command + "] " + terminal.TerminalType + " " +
                             std::to_string(terminal.Cols) + "x" + std::to_string(terminal.Rows));
        };
    }
    client.Connect();
    auto channel = client.Connection().OpenSessionChannel(10000);
    channel->TimeoutMs = 10000;
    if (c.serve) {
        channel->SetOnEndOfFile([&] {
            std::scoped_lock guard(lock);
            ++endsOfFile;
        });
        channel->SetOnExitStatus([](uint32_t& status) { status = 7; });
    }
    ASSERT_TRUE(AwaitLine(record, "channel ")) << testing::PrintToString(Lines(record));
    if (c.permitted) {
        EXPECT_TRUE(channel->SendBreak(250));
        EXPECT_FALSE(channel->SendKeepAlive());
        EXPECT_FALSE(channel->IsClosed());
        const std::string hello = "hello";
        channel->SendData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
        EXPECT_TRUE(AwaitLine(record, "exit-status ")) << testing::PrintToString(Lines(record));
    } else {
        EXPECT_TRUE(channel->IsClosed());
    }
    client.Connection().Disconnect(std::string());
    ASSERT_TRUE(AwaitLine(record, "ignores ")) << testing::PrintToString(Lines(record));

    std::vector<std::string> lines = Lines(record);
    const std::string ignores = lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, c.expected);
    int count = -1;
    int same = -1;
    std::sscanf(ignores.c_str(), "ignores %d same %d", &count, &same);
    if (c.ignoreRate == 0) {
        EXPECT_EQ(ignores, "ignores 0 same 0");
    } else {
        // One after each message the client sent once authenticated (the open, the answers,
        // the requests, the data, the exit status), each with that message's bytes.
        EXPECT_GE(count, 10) << ignores;
        EXPECT_EQ(same, count) << ignores;
    }
    // The connection is ended: its receive thread takes the test's lock no more.
    std::unique_lock guard(lock);
    if (c.serve && c.permitted) {
        const std::vector<std::string> expected = {"forward 127.0.0.1:7001", "cancel 127.0.0.1:7001",
                                                   "shell [] xterm 100x40", "exec [echo hi] xterm 100x40",
                                                   "sftp [] xterm 100x40"};
        EXPECT_EQ(served, expected);
        EXPECT_EQ(endsOfFile, 1);
        EXPECT_TRUE(connected.load());
        EXPECT_EQ(channel->ExitStatus(), std::optional<uint32_t>(7));
    } else if (c.serve) {
        EXPECT_EQ(served, std::vector<std::string>{"cancel 127.0.0.1:7001"});
    } else {
        EXPECT_TRUE(served.empty());
    }
    guard.unlock();
    accepted.clear();
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Paramiko, SshServerRequests, testing::ValuesIn(kRequestsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik
