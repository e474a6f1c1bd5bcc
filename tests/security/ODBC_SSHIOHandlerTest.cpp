// The driver's SSH tunnel handler through the handler contract, as the TDS engine drives it: a
// handler transport over a direct-tcpip channel through a private sshd to an echo server. A
// write from a second thread goes out while a read waits (an attention during a fetch); a
// time-out of 0 reads without limit; the wait with a wake-up ends on the wake-up and on its
// time-out; a receive shutdown ends a blocked read at once; and a write after the tunnel ended
// is a short count with the transport's send error set, never bytes written.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/CRVioHandler.h"
#include "security/ssh/ODBC_SSHIOHandler.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshdPeer.h"
#include "tests/security/SshdTunnelOptions.h"

namespace halvik {
namespace {

using Clock = std::chrono::steady_clock;

class SshTunnelHandler : public ::testing::Test {
protected:
    void SetUp() override {
        FSshd = std::make_unique<test::TSshdPeer>("PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n");
        if (!FSshd->Available()) {
            GTEST_SKIP() << FSshd->SkipReason();
        }
        FEcho = std::make_unique<test::TPythonServer>("tcp_echo_server.py", "socket", std::vector<std::string>{});
        ASSERT_TRUE(FEcho->Available()) << FEcho->SkipReason();
        FOptions = test::KeyLoginTunnelOptions(*FSshd);
        FVio = std::make_unique<TCRVioHandler>("127.0.0.1", FEcho->Port(), FHandler, nullptr, nullptr, nullptr,
                                               &FOptions, TIPVersion::ivIPv4);
        FVio->Connect();
    }

    // Reads until `count` bytes came or a read returns nothing.
    std::string ReadText(size_t count) {
        std::string text;
        while (text.size() < count) {
            uint8_t buffer[256];
            const int32_t n = FVio->ReadNoWait(std::span<uint8_t>(buffer, std::min(sizeof(buffer), count - text.size())));
            if (n <= 0) {
                break;
            }
            text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
        return text;
    }
    int32_t WriteText(const std::string& text) {
        return FVio->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    std::unique_ptr<test::TSshdPeer> FSshd;
    std::unique_ptr<test::TPythonServer> FEcho;
    TSSHOptions FOptions;
    TODBCSSHIOHandler FHandler;
    std::unique_ptr<TCRVioHandler> FVio;
};

TEST_F(SshTunnelHandler, ReadsWritesAndWaitsAsTheEngineDoes) {
    EXPECT_EQ(FHandler.GetHandlerType(), "ssh");
    ASSERT_EQ(WriteText("hello"), 5);
    EXPECT_EQ(ReadText(5), "hello");

    // Time-out 0: the read waits for the echo of a write another thread makes 1.5 s later,
    // and that write is not held up by the waiting read.
    FVio->SetTimeout(0);
    EXPECT_EQ(FVio->GetTimeout(), 0);
    const auto start = Clock::now();  // before the writer's 1.5 s begin
    auto late = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return WriteText("late");
    });
    EXPECT_EQ(ReadText(4), "late");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(late.get(), 4);

    // The wait with a wake-up: its time-out, then the wake-up from another thread.
    TVioWakeup wakeup;
    EXPECT_FALSE(FVio->WaitForDataOrWakeup(100, wakeup));
    auto signal = std::async(std::launch::async, [&wakeup] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        wakeup.Signal();
    });
    const auto waitStart = Clock::now();
    EXPECT_FALSE(FVio->WaitForDataOrWakeup(-1, wakeup));
    EXPECT_LT(Clock::now() - waitStart, std::chrono::seconds(2));
    signal.get();
    wakeup.Reset();
    ASSERT_EQ(WriteText("x"), 1);
    EXPECT_TRUE(FVio->WaitForDataOrWakeup(5000, wakeup));
    EXPECT_EQ(ReadText(1), "x");
}

TEST_F(SshTunnelHandler, ShutdownEndsABlockedReadAndAWriteAfterTheEndIsShort) {
    FVio->SetTimeout(0);
    auto reader = std::async(std::launch::async, [this] {
        uint8_t buffer[16];
        return FVio->ReadNoWait(buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    FVio->ShutdownReceive();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    FVio->Close();
    EXPECT_EQ(WriteText("after the end"), 0);
    EXPECT_FALSE(FVio->LastSendError().empty());
}

}  // namespace
}  // namespace halvik
