// The connection's channel registry and the channel base: numbers, removal with and without
// closing (a broken transport's failure swallowed, any other passed on after the removal),
// open results, and a connection released while a channel unregisters on another thread.

#include "security/ssh/ScClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "net/CRVio.h"

namespace halvik {
namespace {

// Runs a connection's channel registry without a network, through one subclass whose transport
// calls are stubs and one channel subclass that logs what is done to it. A channel registers
// itself while its base is constructed, and from then on the connection reaches it by number to
// adjust, close or remove it. The tests compare the shared log, FindChannel and IsClosed after
// each step. Channels keep a reference to the log, so it is declared before them.
class TOpenConnection final : public TSshConnection {
public:
    explicit TOpenConnection(bool open = true) { FClosed = !open; }
    // Released here and not left to the base: virtual calls made during this body still reach the
    // overrides below, which they no longer do once the base destructor has started.
    ~TOpenConnection() override { ReleaseResources(); }

    void ExchangeIdentification() override {}
    TDataPacket& ReceiveData(size_t minCount) override { return ReadFromSocket(minCount); }
    void Close() override {
        std::scoped_lock lock(FLock);
        FClosed = true;
    }
    void Connect(TCRVio&) override {}
    void Disconnect(const std::string&) override {}
    void SendIgnore(std::string_view) override {}
    bool IsMarkedClosed() {
        std::scoped_lock lock(FLock);
        return FClosed;
    }
};

// Records what the connection does to it; its close may fail as asked.
class TRecordingChannel final : public TSshChannel {
public:
    // Selects what Close throws: cfSocket a SocketException, which removal swallows, and cfOther
    // an EScError, which it passes on.
    enum TCloseFailure { cfNone, cfSocket, cfOther };

    TRecordingChannel(TSshConnection& connection, std::vector<std::string>& log)
        : TSshChannel(connection, ctSession), FLog(log) {}

    void SendData(std::span<const uint8_t>) override {}
    void Close() override {
        // Logged before any throw, so a failing close still leaves its entry and the tests can see
        // that it was attempted.
        FLog.push_back("close " + std::to_string(LocalNumber()));
        if (Failure == cfSocket) {
            throw SocketException("Connection reset by peer", 104);
        }
        if (Failure == cfOther) {
            throw EScError(seCannotSendData);
        }
        // Skipped when Close throws, so a channel that reports closed after a failed close got
        // that state from its removal.
        FClosed.store(true);
    }
    void AdjustWindow() override { FLog.push_back("adjust " + std::to_string(LocalNumber())); }
    void DoClosed() override {
        FLog.push_back("closed " + std::to_string(LocalNumber()));
        // Calling an empty std::function throws bad_function_call, and most tests set no hook.
        if (OnDoClosed) {
            OnDoClosed();
        }
    }

    TCloseFailure Failure = cfNone;
    std::function<void()> OnDoClosed;

private:
    std::vector<std::string>& FLog;
};

TEST(SSHChannelRegistry, NumbersFromOneAndNoneOnAClosedConnection) {
    std::vector<std::string> log;
    TOpenConnection connection;
    TRecordingChannel first(connection, log);
    TRecordingChannel second(connection, log);
    EXPECT_EQ(first.LocalNumber(), 1);
    EXPECT_EQ(second.LocalNumber(), 2);
    EXPECT_EQ(connection.FindChannel(2), &second);
    EXPECT_EQ(connection.FindChannel(3), nullptr);

    TOpenConnection closed(false);
    TRecordingChannel refused(closed, log);
    // 0 means no number was given: a closed connection registers nothing, and the channel counts
    // as closed though its Close never ran.
    EXPECT_EQ(refused.LocalNumber(), 0);
    EXPECT_EQ(closed.FindChannel(0), nullptr);
    EXPECT_TRUE(refused.IsClosed());
}

TEST(SSHChannelRegistry, RemoveClosesNotifiesDetachesAndForgets) {
    struct TCase {
        const char* Name;
        bool CloseIt;
        TRecordingChannel::TCloseFailure Failure;
        bool Throws;
        std::vector<std::string> Log;
    };
    const TCase cases[] = {
        {"close", true, TRecordingChannel::cfNone, false, {"close 1", "closed 1"}},
        {"without closing", false, TRecordingChannel::cfNone, false, {"closed 1"}},
        {"broken transport", true, TRecordingChannel::cfSocket, false, {"close 1", "closed 1"}},
        {"other failure passes on", true, TRecordingChannel::cfOther, true, {"close 1", "closed 1"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> log;
        TOpenConnection connection;
        TRecordingChannel channel(connection, log);
        channel.Failure = row.Failure;
        if (row.Throws) {
            EXPECT_THROW(connection.RemoveChannel(1, row.CloseIt), EScError);
        } else {
            connection.RemoveChannel(1, row.CloseIt);
        }
        EXPECT_EQ(log, row.Log);
        EXPECT_EQ(connection.FindChannel(1), nullptr);
        EXPECT_TRUE(channel.IsClosed());  // detached
        // A channel still registered would log a second "close 1", or throw again in the last row.
        connection.RemoveChannel(1, true);  // gone: nothing happens
        EXPECT_EQ(log.size(), row.Log.size());
    }
}

TEST(SSHChannelRegistry, CloseAllAndAdjustAllGoInNumberOrder) {
    std::vector<std::string> log;
    TOpenConnection connection;
    std::vector<std::unique_ptr<TRecordingChannel>> channels;
    // Eleven channels reach two-digit numbers. Sorted as text, 10 would come straight after 1 and
    // log[1] would be "adjust 10".
    for (int i = 0; i < 11; ++i) {
        channels.push_back(std::make_unique<TRecordingChannel>(connection, log));
    }
    channels[1]->Failure = TRecordingChannel::cfOther;
    connection.AdjustAllWindows();
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(log[1], "adjust 2");
    EXPECT_EQ(log[9], "adjust 10");
    log.clear();
    // A failing close still removes every channel; the failure comes after.
    EXPECT_THROW(connection.CloseAllChannels(), EScError);
    // Eleven channels with a "close" and a "closed" entry each, including number 2, whose close
    // throws.
    EXPECT_EQ(log.size(), 22u);
    for (const auto& channel : channels) {
        EXPECT_TRUE(channel->IsClosed());
    }
    connection.Close();
    log.clear();
    connection.AdjustAllWindows();
    EXPECT_TRUE(log.empty());
}

TEST(SSHChannelRegistry, UnregisterRemovesWithoutClosing) {
    std::vector<std::string> log;
    TOpenConnection connection;
    TRecordingChannel channel(connection, log);
    channel.Unregister();
    EXPECT_EQ(log, std::vector<std::string>{"closed 1"});
    EXPECT_EQ(connection.FindChannel(1), nullptr);
    channel.Unregister();  // detached: nothing happens
    EXPECT_EQ(log.size(), 1u);
}

TEST(SSHChannelRegistry, OpenResults) {
    std::vector<std::string> log;
    TOpenConnection connection;
    TRecordingChannel channel(connection, log);
    EXPECT_FALSE(channel.WaitOpenResult(10));
    channel.OpenFailed("administratively prohibited");
    // A result is already stored, so even a zero timeout returns true; true means answered, not
    // accepted.
    EXPECT_TRUE(channel.WaitOpenResult(0));
    EXPECT_FALSE(channel.OpenSucceeded());
    EXPECT_EQ(channel.OpenFailureMessage(), "administratively prohibited");
    // A later confirmation replaces the failure and clears its message.
    channel.OpenConfirmed();
    EXPECT_TRUE(channel.OpenSucceeded());
    EXPECT_EQ(channel.OpenFailureMessage(), "");
    channel.MarkEof();
    EXPECT_TRUE(channel.IsEndOfInput());
}

// A connection released while one of its channels unregisters on another thread waits until
// the unregistration has finished (else the other thread would touch a freed connection).
TEST(SSHChannelRegistry, ReleaseWaitsForAnUnregistrationInProgress) {
    std::vector<std::string> log;
    auto connection = std::make_unique<TOpenConnection>();
    TRecordingChannel channel(*connection, log);
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    // The order matters: inside tells the main thread that the callback is running, the sleep
    // holds the unregistration open, and finished is set last.
    channel.OnDoClosed = [&] {
        inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished.store(true);
    };
    std::thread unregistering([&] { channel.Unregister(); });
    // Releasing any earlier could destroy the connection before the unregistration has begun, and
    // the wait would not be exercised.
    while (!inside.load()) {
        std::this_thread::yield();
    }
    connection.reset();
    // Checked before the join, since after it finished would be true whether or not the release
    // had waited.
    EXPECT_TRUE(finished.load());
    unregistering.join();
    EXPECT_TRUE(channel.IsClosed());
}

}  // namespace
}  // namespace halvik
