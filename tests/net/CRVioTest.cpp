// The transport base on a scripted transport: the retrying write, the buffered read and the
// close notification, without sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "net/CRVio.h"

namespace halvik {
namespace {

// Each ReadNoWait / WriteNoWait takes the next step: a byte count (bytes come from a counter)
// or 0 with an error code.
struct TStep {
    int32_t Count;
    int32_t ErrorCode = 0;
};

class TScriptedVio : public TCRVio {
public:
    std::deque<TStep> Reads;
    std::deque<TStep> Writes;
    int ReadCalls = 0;
    int WriteCalls = 0;
    std::vector<size_t> ReadSizes;  // what each receive asked for

    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(std::span<uint8_t> buffer) override {
        ++ReadCalls;
        ReadSizes.push_back(buffer.size());
        ClearLastError();
        if (Reads.empty()) {
            return 0;
        }
        const TStep step = Reads.front();
        Reads.pop_front();
        if (step.ErrorCode != 0) {
            SetLastError("read failed", step.ErrorCode);
            return 0;
        }
        const int32_t n = std::min<int32_t>(step.Count, static_cast<int32_t>(buffer.size()));
        for (int32_t i = 0; i < n; ++i) {
            buffer[static_cast<size_t>(i)] = FNext++;
        }
        return n;
    }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override {
        ++WriteCalls;
        ClearLastError(TVioDirection::vdSend);
        if (Writes.empty()) {
            return static_cast<int32_t>(buffer.size());
        }
        const TStep step = Writes.front();
        Writes.pop_front();
        if (step.ErrorCode != 0) {
            SetLastError(TVioDirection::vdSend, "write failed", step.ErrorCode);
            return 0;
        }
        return std::min<int32_t>(step.Count, static_cast<int32_t>(buffer.size()));
    }
    bool WaitForData(int32_t) override { return !Reads.empty(); }

private:
    uint8_t FNext = 0;
};

struct WriteCase {
    const char* name;
    std::vector<TStep> steps;
    int32_t expectedTotal;
    int expectedCalls;
    bool expectPauses;
};
const WriteCase kWriteCases[] = {
    {"AllAtOnce", {{100}}, 100, 1, false},
    {"PartialWritesGoOn", {{30}, {30}, {40}}, 100, 3, false},
    {"ThreeEmptyWritesEnd", {{10}, {0}, {0}, {0}}, 10, 4, true},
    {"EmptyWriteThenProgressResetsTheRetries", {{0}, {0}, {50}, {0}, {0}, {50}}, 100, 6, true},
    {"ErrorStopsAtOnce", {{20}, {0, 104}}, 20, 2, false},
};
class RetryingWrite : public testing::TestWithParam<WriteCase> {};
TEST_P(RetryingWrite, StopsAfterThreeEmptyAttemptsOrAnError) {
    const auto& c = GetParam();
    TScriptedVio vio;
    vio.Writes.assign(c.steps.begin(), c.steps.end());
    std::vector<uint8_t> data(100);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vio.Write(data), c.expectedTotal);
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(vio.WriteCalls, c.expectedCalls);
    if (c.expectPauses) {
        EXPECT_GE(elapsedMs, 15);  // 10 ms between empty attempts
    }
}
INSTANTIATE_TEST_SUITE_P(Writes, RetryingWrite, testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BufferedRead, SmallReadFillsTheReadAheadOnce) {
    TScriptedVio vio;
    vio.Connect();
    vio.Reads = {{5000}};
    std::vector<uint8_t> got(100);
    EXPECT_EQ(vio.Read(got), 100);
    EXPECT_EQ(vio.ReadSizes, std::vector<size_t>{32768});
    std::vector<uint8_t> rest(4900);
    EXPECT_EQ(vio.Read(rest), 4900);  // from the buffer: no further receive
    EXPECT_EQ(vio.ReadCalls, 1);
    EXPECT_EQ(rest[0], 100);
}

TEST(BufferedRead, LargeReadTakesBufferedBytesThenReadsDirectly) {
    TScriptedVio vio;
    vio.Connect();
    vio.Reads = {{10}, {3000}, {1087}};
    std::vector<uint8_t> first(1);
    ASSERT_EQ(vio.Read(first), 1);  // 9 stay buffered
    std::vector<uint8_t> got(4096);
    EXPECT_EQ(vio.Read(got), 4096);
    // After the 9 buffered bytes, receives go straight into the caller's memory.
    EXPECT_EQ(vio.ReadSizes, (std::vector<size_t>{32768, 4087, 1087}));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], static_cast<uint8_t>(i + 1)) << i;
    }
}

// A read waits for the whole buffer asked for (a packet's header, its body), receive by receive:
// what each receive brings counts as received at once, so that another thread that looks at
// the count while the read waits sees the bytes that came (an answer arriving a byte at a time
// is not silence).
TEST(BufferedRead, EachReceiveCountsAsItArrives) {
    class TCountingVio : public TScriptedVio {
    public:
        std::vector<int64_t> Seen;  // ReceivedBytes at each receive
        int32_t ReadNoWait(std::span<uint8_t> buffer) override {
            Seen.push_back(ReceivedBytes());
            return TScriptedVio::ReadNoWait(buffer);
        }
    };
    for (const size_t asked : {size_t{8}, size_t{4096}}) {
        SCOPED_TRACE(asked);
        TCountingVio vio;
        for (size_t i = 0; i < 4; ++i) {
            vio.Reads.push_back({static_cast<int32_t>(asked / 4)});
        }
        std::vector<uint8_t> buffer(asked);
        ASSERT_EQ(vio.Read(buffer), static_cast<int32_t>(asked));
        ASSERT_EQ(vio.Seen.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(vio.Seen[i], static_cast<int64_t>(i * (asked / 4)));
        }
        EXPECT_EQ(vio.ReceivedBytes(), static_cast<int64_t>(asked));
    }
}

TEST(BufferedRead, EndOfStreamOrErrorGivesAShortCount) {
    TScriptedVio vio;
    vio.Connect();
    vio.Reads = {{0, 104}};
    std::vector<uint8_t> got(10);
    EXPECT_EQ(vio.Read(got), 0);
    EXPECT_EQ(vio.LastErrorCode(), 104);
    EXPECT_EQ(vio.Read(std::span<uint8_t>()), 0);
    vio.Reads = {{3}};
    std::vector<uint8_t> big(3000);
    EXPECT_EQ(vio.Read(big), 3);  // then the peer has closed
    EXPECT_TRUE(vio.LastError().empty());
}

TEST(TransportClose, HandlerThatRaisesDoesNotDisturbClosing) {
    TScriptedVio vio;
    vio.Connect();
    int calls = 0;
    vio.SetOnClose([&](TCRVio&) {
        ++calls;
        throw Exception("handler failed");
    });
    EXPECT_NO_THROW(vio.Close());
    EXPECT_NO_THROW(vio.Close());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(vio.GetConnected());
    vio.Connect();  // a transport can be connected again after Close
    EXPECT_TRUE(vio.GetConnected());
}

TEST(TransportContract, BaseWaitIsAContractViolation) {
    class TNoWait : public TCRVio {
    public:
        void Connect() override {}
        int32_t ReadNoWait(std::span<uint8_t>) override { return 0; }
        int32_t WriteNoWait(std::span<const uint8_t>) override { return 0; }
    } vio;
    EXPECT_THROW(vio.WaitForData(0), Exception);
    EXPECT_THROW(vio.DataAvailable(), Exception);
}

}  // namespace
}  // namespace halvik
