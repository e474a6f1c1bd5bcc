#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>

#include "base/Assert.h"
#include "net/CRVioHandler.h"

namespace halvik {
namespace {

class TFakeHandle : public TCRIOHandle {
public:
    std::deque<uint8_t> Incoming;
    std::vector<uint8_t> Outgoing;
    int32_t Timeout = 0;
    bool Connected = true;
    bool ReceiveShut = false;
    std::optional<TCRIODeadline> Deadline;
};

// A handler over an in-memory byte queue that records what the transport asks of it.
class TFakeHandler : public TCRIOHandler {
public:
    std::vector<int32_t> TimeoutsSet;
    int Connects = 0;
    int Disconnects = 0;
    std::string LastHost;
    TSSLOptions LastSSL;
    std::vector<uint8_t> Greeting;
    std::optional<TCRIODeadline> ConnectDeadline;
    int DeadlineCalls = 0;
    std::vector<int32_t> WaitTimeouts;

    std::unique_ptr<TCRIOHandle> Connect(const std::string& hostname, int32_t, const THttpOptions*,
                                         const TProxyOptions*, const TSSLOptions* sslOptions,
                                         const TSSHOptions*, TIPVersion, const TCRIODeadline* deadline) override {
        ++Connects;
        LastHost = hostname;
        LastSSL = *sslOptions;
        ConnectDeadline.reset();
        if (deadline != nullptr) {
            ConnectDeadline = *deadline;
        }
        auto handle = std::make_unique<TFakeHandle>();
        handle->Incoming.assign(Greeting.begin(), Greeting.end());
        handle->Deadline = ConnectDeadline;
        return handle;
    }
    void SetDeadline(TCRIOHandle& handle, const TCRIODeadline* deadline) override {
        ++DeadlineCalls;
        auto& h = static_cast<TFakeHandle&>(handle);
        h.Deadline.reset();
        if (deadline != nullptr) {
            h.Deadline = *deadline;
        }
    }
    bool WaitForDataOrWakeup(TCRIOHandle& handle, int32_t timeoutMs, const TVioWakeup& wakeup) override {
        WaitTimeouts.push_back(timeoutMs);
        return !wakeup.IsSignalled() && !static_cast<TFakeHandle&>(handle).Incoming.empty();
    }
    void ShutdownReceive(TCRIOHandle& handle) override { static_cast<TFakeHandle&>(handle).ReceiveShut = true; }
    void Disconnect(TCRIOHandle& handle) override {
        ++Disconnects;
        static_cast<TFakeHandle&>(handle).Connected = false;
    }
    int32_t ReadNoWait(TCRIOHandle& handle, std::span<uint8_t> buffer) override {
        auto& h = static_cast<TFakeHandle&>(handle);
        size_t n = 0;
        while (n < buffer.size() && !h.Incoming.empty()) {
            buffer[n++] = h.Incoming.front();
            h.Incoming.pop_front();
        }
        return static_cast<int32_t>(n);
    }
    int32_t Write(TCRIOHandle& handle, std::span<const uint8_t> buffer) override {
        auto& h = static_cast<TFakeHandle&>(handle);
        h.Outgoing.insert(h.Outgoing.end(), buffer.begin(), buffer.end());
        return static_cast<int32_t>(buffer.size());
    }
    bool WaitForData(TCRIOHandle& handle, int32_t) override {
        return !static_cast<TFakeHandle&>(handle).Incoming.empty();
    }
    int32_t GetTimeout(TCRIOHandle& handle) override { return static_cast<TFakeHandle&>(handle).Timeout; }
    void SetTimeout(TCRIOHandle& handle, int32_t value) override {
        TimeoutsSet.push_back(value);
        static_cast<TFakeHandle&>(handle).Timeout = value;
    }
};

struct EarlyTimeoutCase {
    const char* name;
    int32_t timeout;
    std::vector<int32_t> expectedCalls;
};
class HandlerEarlyTimeout : public testing::TestWithParam<EarlyTimeoutCase> {};
TEST_P(HandlerEarlyTimeout, IsAppliedOnceTheHandleExists) {
    const auto& c = GetParam();
    TFakeHandler handler;
    TCRVioHandler vio("db", 5000, handler, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
    vio.SetTimeout(c.timeout);
    EXPECT_EQ(vio.GetTimeout(), c.timeout);
    EXPECT_TRUE(handler.TimeoutsSet.empty());
    vio.Connect();
    EXPECT_EQ(handler.TimeoutsSet, c.expectedCalls);
}
const EarlyTimeoutCase kEarlyTimeoutCases[] = {
    {"Positive", 15, {15}},
    {"Zero", 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Timeouts, HandlerEarlyTimeout, testing::ValuesIn(kEarlyTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandlerTransport, ForwardsReadsWritesAndKeepsOptionCopies) {
    TFakeHandler handler;
    handler.Greeting = {1, 2, 3, 4, 5};
    TSSLOptions ssl;
    ssl.Enabled = true;
    ssl.CA = "ca.pem";
    TCRVioHandler vio("db.local", 5000, handler, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4);
    ssl.CA = "changed";  // the transport keeps its own copy

    std::vector<uint8_t> buffer(4);
    EXPECT_EQ(vio.Read(buffer), 0);  // no handle yet
    EXPECT_FALSE(vio.WaitForData(0));
    vio.Connect();
    EXPECT_EQ(handler.LastHost, "db.local");
    EXPECT_EQ(handler.LastSSL.CA, "ca.pem");
    EXPECT_TRUE(vio.WaitForData(0));
    EXPECT_EQ(vio.Read(buffer), 4);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 4}));
    const uint8_t out[] = {9, 8};
    EXPECT_EQ(vio.Write(out), 2);
    EXPECT_EQ(static_cast<TFakeHandle*>(vio.Handle())->Outgoing, (std::vector<uint8_t>{9, 8}));
    EXPECT_THROW(vio.BeginRead(buffer, [] {}), Exception);
    EXPECT_THROW(vio.EndRead(), Exception);

    vio.Close();
    EXPECT_EQ(handler.Disconnects, 1);
    EXPECT_TRUE(vio.GetConnected());  // this Close leaves the closed flag alone
    vio.Connect();                    // frees the old handle, asks for a new one
    EXPECT_EQ(handler.Connects, 2);
}

TEST(HandlerContract, OmittedOperationsFailTheAssertion) {
    class TMinimal : public TCRIOHandler {
    public:
        std::unique_ptr<TCRIOHandle> Connect(const std::string&, int32_t, const THttpOptions*,
                                             const TProxyOptions*, const TSSLOptions*, const TSSHOptions*,
                                             TIPVersion, const TCRIODeadline*) override {
            return std::make_unique<TCRIOHandle>();
        }
    } handler;
    TCRIOHandle handle;
    std::vector<uint8_t> buffer(1);
    try {
        handler.ReadNoWait(handle, buffer);
        FAIL() << "no assertion";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.AssertMessage(), "Not overriden in an inherited class");
    }
    EXPECT_THROW(handler.Disconnect(handle), EAssertionFailed);
    EXPECT_THROW(handler.SetTimeout(handle, 1), EAssertionFailed);
    EXPECT_FALSE(handler.GetIsSecure(handle));
    // A handler that cannot wait for both lets the read go ahead unless woken already.
    TVioWakeup wakeup;
    EXPECT_TRUE(handler.WaitForDataOrWakeup(handle, 1000, wakeup));
    wakeup.Signal();
    EXPECT_FALSE(handler.WaitForDataOrWakeup(handle, 1000, wakeup));
}

// The login deadline set on the transport reaches the handler: at Connect when set before,
// on the handle when moved or cleared after, so the handler's own transport and handshake
// end by it.
TEST(HandlerTransport, ForwardsTheDeadlineToConnectAndTheHandle) {
    TFakeHandler handler;
    TCRVioHandler vio("db", 5000, handler, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
    const auto at = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    vio.SetDeadline(at, "Login timeout expired");
    EXPECT_EQ(handler.DeadlineCalls, 0);  // no handle yet: kept for Connect
    vio.Connect();
    ASSERT_TRUE(handler.ConnectDeadline.has_value());
    EXPECT_EQ(handler.ConnectDeadline->At, at);
    EXPECT_EQ(handler.ConnectDeadline->Text, "Login timeout expired");

    auto& handle = *static_cast<TFakeHandle*>(vio.Handle());
    const auto later = at + std::chrono::seconds(3);
    vio.SetDeadline(later, "moved");
    ASSERT_TRUE(handle.Deadline.has_value());
    EXPECT_EQ(handle.Deadline->At, later);
    EXPECT_EQ(handle.Deadline->Text, "moved");
    vio.ClearDeadline();
    EXPECT_FALSE(handle.Deadline.has_value());
    EXPECT_FALSE(vio.HasDeadline());

    // A connect after the deadline went runs without one.
    vio.Close();
    vio.Connect();
    EXPECT_FALSE(handler.ConnectDeadline.has_value());
}

// The TDS reader waits with WaitForDataOrWakeup and, when a stop finds the server silent,
// ends a blocked read with ShutdownReceive: both must reach the handle.
TEST(HandlerTransport, ForwardsTheWaitAndTheReceiveShutdown) {
    TFakeHandler handler;
    TCRVioHandler vio("db", 5000, handler, nullptr, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
    TVioWakeup wakeup;
    EXPECT_TRUE(vio.WaitForDataOrWakeup(100, wakeup));  // no handle: the read reports it
    vio.ShutdownReceive();                              // no handle: nothing to do

    handler.Greeting = {1, 2, 3};
    vio.Connect();
    auto& handle = *static_cast<TFakeHandle*>(vio.Handle());
    EXPECT_TRUE(vio.WaitForDataOrWakeup(250, wakeup));
    EXPECT_EQ(handler.WaitTimeouts, (std::vector<int32_t>{250}));

    // A small read buffers all three bytes; the two left count as readable without asking
    // the handler, whose own queue is empty now.
    uint8_t one[1];
    EXPECT_EQ(vio.Read(one), 1);
    EXPECT_TRUE(handle.Incoming.empty());
    wakeup.Signal();
    EXPECT_TRUE(vio.WaitForDataOrWakeup(250, wakeup));
    EXPECT_EQ(handler.WaitTimeouts.size(), 1u);
    uint8_t two[2];
    EXPECT_EQ(vio.Read(two), 2);
    // Nothing buffered: the handler answers, here the signalled wake-up.
    EXPECT_FALSE(vio.WaitForDataOrWakeup(250, wakeup));
    EXPECT_EQ(handler.WaitTimeouts.size(), 2u);

    vio.ShutdownReceive();
    EXPECT_TRUE(handle.ReceiveShut);
}

TEST(TransportOptions, AssignCopiesWhatTheOwnersRelyOn) {
    TProxyOptions proxy;
    EXPECT_TRUE(proxy.ResolveDNS);
    EXPECT_EQ(proxy.SocksVersion, TCRSocksVersion::svNoSocks);
    proxy.Hostname = "proxy";
    proxy.HttpProxyByCaller = true;
    TProxyOptions copy;
    copy.Assign(proxy);
    EXPECT_TRUE(copy.HttpProxyByCaller);
    EXPECT_EQ(copy.Hostname, "proxy");

    // A source without proxy settings leaves the destination's proxy settings alone.
    TProxyOptions destinationProxy;
    destinationProxy.Hostname = "kept";
    THttpOptions destination;
    destination.SetProxyOptions(&destinationProxy);
    THttpOptions source;
    source.Enabled = true;
    source.Url = "https://tunnel/";
    destination.Assign(source);
    EXPECT_TRUE(destination.Enabled);
    EXPECT_EQ(destinationProxy.Hostname, "kept");
    // With both set, the referenced settings are copied, the references stay.
    source.SetProxyOptions(&proxy);
    destination.Assign(source);
    EXPECT_EQ(destination.ProxyOptions(), &destinationProxy);
    EXPECT_EQ(destinationProxy.Hostname, "proxy");
}

}  // namespace
}  // namespace halvik
