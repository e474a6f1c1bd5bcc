// A server that floods the client with want-reply global requests and never reads again
// (ssh_fault_server.py chan_flood, small socket buffers on its side): the client's receive
// thread blocks in the send of its answers, holding the connection's send lock. The client
// component with a direct or a session channel must still end: by its Timeout (the socket's
// send time-out), by the keep-alive, or by the application's free of the client, which shuts
// the socket down before it waits for anything (a channel's close waits for the send lock up
// to the send time-out). Every thread returns within the bound: the receive
// thread (the end is reported), the keep-alive and the receive thread again (joined by the
// free), a channel's close and the free itself. A regression fails at the bound, and the
// server is stopped to let the stuck threads go.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "security/ssh/ScSSHChannel.h"
#include "security/ssh/ScSSHClient.h"
#include "tests/security/SshClientTestUtil.h"
#include "tests/security/SshPythonServer.h"

namespace halvik {
namespace {

using Clock = std::chrono::steady_clock;

struct TStallRow {
    const char* Name;
    bool Session;           // a shell (session channel), else a direct channel
    int32_t Timeout;        // the client's, seconds (0: none)
    int32_t AliveInterval;  // ServerAliveInterval (0: no keep-alive)
    int32_t AliveCount;     // ServerAliveCountMax
    bool FreeAtOnce;        // free at the stall, without waiting for the end
    bool ClientFirst;       // the free takes the client first, then the channel
};

const TStallRow kStallRows[] = {
    {"DirectEndedBySendTimeout", false, 2, 0, 3, false, false},
    {"SessionEndedBySendTimeout", true, 2, 0, 3, false, false},
    {"DirectEndedByKeepAlive", false, 0, 1, 2, false, false},
    {"SessionEndedByKeepAlive", true, 0, 1, 2, false, false},
    // Nothing else would end it: the client's free shuts the socket down first.
    {"DirectClientFreedAtOnce", false, 0, 0, 3, true, true},
    {"SessionClientFreedAtOnce", true, 0, 0, 3, true, true},
    // The channel's close waits for the send lock up to the send time-out.
    {"DirectChannelFreedAtOnce", false, 2, 0, 3, true, false},
};

void PrintTo(const TStallRow& row, std::ostream* out) {
    *out << row.Name;
}

class SshStalledPeer : public testing::TestWithParam<TStallRow> {};

TEST_P(SshStalledPeer, EveryThreadReturnsWithinTheBound) {
    const TStallRow& row = GetParam();
    test::TPythonServer server("ssh_fault_server.py", "cryptography", {"--fault", "chan_flood"});
    if (!server.Available()) {
        GTEST_SKIP() << server.SkipReason();
    }
    auto client = test::RootClient(server.Port());
    client->SetTimeout(row.Timeout);
    client->Options().SetServerAliveInterval(row.AliveInterval);
    client->Options().SetServerAliveCountMax(row.AliveCount);
    auto ended = std::make_shared<std::promise<void>>();
    client->AfterDisconnect = [ended] { ended->set_value(); };
    client->Connect();
    std::unique_ptr<TScSSHCustomChannel> channel;
    if (row.Session) {
        channel = std::make_unique<TScSSHShell>();
    } else {
        auto direct = std::make_unique<TScSSHChannel>();
        direct->SetDirect(true);
        direct->SetDestHost("127.0.0.1");
        direct->SetDestPort(1);
        channel = std::move(direct);
    }
    channel->SetClient(client.get());
    channel->Connect();
    const std::vector<uint8_t> go{'g', 'o'};
    ASSERT_EQ(channel->WriteBuffer(go), go.size());
    ASSERT_EQ(server.ReadLine(30000), "STALLED");

    // Timeout, or the keep-alive's ticks up to the one that gives up, or the free's wait for
    // the send lock, plus room for a slow (sanitized) run.
    const auto bound = std::chrono::seconds(row.Timeout + row.AliveInterval * (row.AliveCount + 1) + 1 + 6);
    const auto start = Clock::now();
    std::vector<std::pair<const char*, std::future<void>>> threads;
    const auto release = [&] {
        // A regression: the stopped server lets the stuck sends fail, so that the test ends.
        server.Stop();
        for (auto& [name, thread] : threads) {
            thread.wait();
        }
    };
    if (row.FreeAtOnce) {
        threads.emplace_back("free", std::async(std::launch::async, [&] {
                                 if (row.ClientFirst) {
                                     client.reset();
                                 }
                                 channel.reset();
                                 client.reset();
                             }));
        if (threads.back().second.wait_until(start + bound) != std::future_status::ready) {
            ADD_FAILURE() << "the free did not return";
            release();
            return;
        }
        EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
        return;
    }
    threads.emplace_back("channel close", std::async(std::launch::async, [&] { channel->Disconnect(); }));
    std::future<void> end = ended->get_future();
    if (end.wait_until(start + bound) != std::future_status::ready) {
        ADD_FAILURE() << "the connection did not end";
        release();
        return;
    }
    for (auto& [name, thread] : threads) {
        if (thread.wait_until(start + bound) != std::future_status::ready) {
            ADD_FAILURE() << name << " did not return";
            release();
            return;
        }
    }
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(channel->IsConnected());
    auto freeing = std::async(std::launch::async, [&] {
        channel.reset();
        client.reset();
    });
    threads.emplace_back("free", std::move(freeing));
    if (threads.back().second.wait_until(start + bound) != std::future_status::ready) {
        ADD_FAILURE() << "the free did not return";
        release();
    }
}

INSTANTIATE_TEST_SUITE_P(ChanFlood, SshStalledPeer, testing::ValuesIn(kStallRows),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace halvik
