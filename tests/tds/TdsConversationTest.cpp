// The conversation a call leaves on its connection (tds/TdsConversation), over an in-memory
// transport: what it writes (one attention, or none), what it reads (the answer to its end and
// the attention's acknowledgement, wherever that comes), and that the connection is busy until
// then and serves the next request with its own answer after.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tds/TdsConversation.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using test::AddDone;
using test::AddMessage;
using test::AddRow;
using test::MakePackets;
using test::TMemoryVio;
using test::TTestContext;
using test::TTestProtocol;

// Attention packets among the bytes the driver wrote (each request here is one packet).
size_t Attentions(const std::vector<uint8_t>& written) {
    size_t count = 0;
    for (size_t at = 0; at + 8 <= written.size();) {
        const size_t length = static_cast<size_t>(written[at + 2]) << 8 | written[at + 3];
        count += written[at] == tdspacket::Attention ? 1 : 0;
        at += length;
    }
    return count;
}

struct TConversationFixture {
    TTestProtocol Protocol;
    TMemoryVio* Vio = nullptr;
    std::vector<TTDSServerErrorContext> Infos;

    explicit TConversationFixture(std::vector<uint8_t> packets) {
        auto vio = std::make_unique<TMemoryVio>(std::move(packets));
        Vio = vio.get();
        Protocol.SetVio(std::move(vio));
        Protocol.Connect(
            TTDSConnectionSettings{},
            [](int32_t code, const std::string& message, void*) { throw SocketException(message, code); },
            [](const TTDSServerErrorContextArray&, void*) {},
            [this](const TTDSServerErrorContext& m, void*) { Infos.push_back(m); });
        Protocol.SetMaxPacketSize(512);
    }
    std::unique_ptr<TTestContext> Request(const char* text) {
        auto context = std::make_unique<TTestContext>(&Protocol);
        context->SetIntColumns(1);
        context->FNoBackgroundRead = true;  // every packet read in order, by the consumer
        auto& w = context->WriteStream();
        w.Clear();
        w.Skip(8);
        w.WriteBytes(text);
        context->FlushPacket(tdspacket::Request, 0);
        return context;
    }
    bool Finished() {
        return Protocol.Conversation().WaitUntilFinished(
                   std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr) ==
               TTDSConversation::TWait::twFinished;
    }
};

// A call read one row of a 200-row answer (three packets: the rest still on its way) and left
// it: a cancel (stopAnswer), or a cursor closed between results. The conversation sends one
// attention, or none, reads everything up to the answer's end and the acknowledgement (inside
// the answer, or as a message of its own when the attention crossed the answer's end), drops
// rows and messages, and the next request gets its own answer.
struct TLeftCase {
    const char* Name;
    uint16_t AnswerEnd;  // status of the answer's last DONE
    bool AckFollows;     // the acknowledgement is a message of its own
    bool StopAnswer;
    size_t Attentions;
};
const TLeftCase kLeftCases[] = {
    {"CancelAckEndsTheAnswer", 0x20, false, true, 1},
    {"CancelAckFollowsTheAnswer", 0x10, true, true, 1},
    {"CloseBetweenResultsReadsOn", 0x10, false, false, 0},
};
class LeftAnswer : public testing::TestWithParam<TLeftCase> {};
TEST_P(LeftAnswer, IsFinishedAndTheNextRequestGetsItsOwn) {
    const TLeftCase& c = GetParam();
    std::vector<uint8_t> answer;
    for (int32_t i = 1; i <= 200; ++i) {
        AddRow(answer, {i});
        if (i == 100) {
            AddMessage(answer, 5701, 10);  // an informational message of the dropped answer
        }
    }
    AddDone(answer, c.AnswerEnd, c.AnswerEnd == 0x10 ? 200 : 0);
    TConversationFixture f(MakePackets(answer, 512));
    if (c.AckFollows) {
        std::vector<uint8_t> ack;
        AddDone(ack, 0x20, 0);
        f.Vio->Append(MakePackets(ack, 512));
    }
    std::vector<uint8_t> next;
    AddDone(next, 0x10, 7);
    f.Vio->Append(MakePackets(next, 512));

    std::unique_ptr<TTestContext> left = f.Request("select a from t");
    left->StartResponse();
    TTDSCellValues cells(1);
    ASSERT_TRUE(left->FetchRow(cells, false));
    ASSERT_FALSE(left->ResponseComplete());
    left->Detach();
    f.Protocol.Conversation().Finish(std::move(left), c.StopAnswer);
    ASSERT_TRUE(f.Finished());

    EXPECT_EQ(Attentions(f.Vio->Written), c.Attentions);
    EXPECT_TRUE(f.Infos.empty()) << "a dropped answer's message reached the connection";
    EXPECT_FALSE(f.Protocol.LinkLost());
    EXPECT_TRUE(f.Protocol.IsIdle());
    std::unique_ptr<TTestContext> after = f.Request("select 7");
    after->InitCommand();
    after->StartResponse();
    EXPECT_EQ(after->FRowsAffected, 7);
    EXPECT_EQ(after->FDoneStatus, 0x10);
}
INSTANTIATE_TEST_SUITE_P(Conversation, LeftAnswer, testing::ValuesIn(kLeftCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The call stopped inside a row (its first bytes read, the rest awaited): the conversation
// reads the row again from its token and drops it, then the rest, and the connection stays in
// step.
TEST(Conversation, StartsAgainAtTheTokenTheCallWasInside) {
    std::vector<uint8_t> answer;
    AddRow(answer, {1, 10});
    AddRow(answer, {2, 20});
    AddDone(answer, 0x20, 0);
    TConversationFixture f(MakePackets(answer, 512));
    std::unique_ptr<TTestContext> left = f.Request("select a, b from t");
    left->SetIntColumns(2);
    left->StartResponse();
    ASSERT_TRUE(left->FRowPending);
    // Half of the first row's values read, as a call does before it waits for the rest.
    uint8_t half[4];
    left->ReadStream().Read(half);
    left->Detach();
    f.Protocol.Conversation().Finish(std::move(left), true);
    ASSERT_TRUE(f.Finished());
    EXPECT_FALSE(f.Protocol.LinkLost()) << "the conversation read from inside the row";
    EXPECT_TRUE(f.Protocol.IsIdle());
}

// What the dropped answer says of the session goes through the same dispatch as a call's: a
// transaction the server ended inside it (a DONE without the in-transaction bit, after an error)
// is seen ended once the conversation is through; the attention's acknowledgement says nothing
// of it (its bit is the session's before the end it acknowledges).
TEST(Conversation, ATransactionTheServerEndedInsideTheDroppedAnswerIsSeenEnded) {
    std::vector<uint8_t> answer;
    AddDone(answer, tdsdone::Count | tdsdone::InTransaction, 1);  // the call's insert: in a transaction
    AddRow(answer, {1});
    std::vector<uint8_t> dropped;
    for (int32_t i = 2; i <= 200; ++i) {
        AddRow(dropped, {i});
    }
    AddDone(dropped, tdsdone::Error, 0);  // an error that ended the transaction
    AddDone(dropped, tdsdone::Attention | tdsdone::InTransaction, 0);
    answer.insert(answer.end(), dropped.begin(), dropped.end());
    TConversationFixture f(MakePackets(answer, 512));
    std::unique_ptr<TTestContext> left = f.Request("insert ...; select a from t");
    left->StartResponse();
    ASSERT_TRUE(f.Protocol.ServerInTransaction()) << "the call read the first DONE itself";
    TTDSCellValues cells(1);
    ASSERT_TRUE(left->FetchRow(cells, false));
    left->Detach();
    f.Protocol.Conversation().Finish(std::move(left), true);
    ASSERT_TRUE(f.Finished());
    EXPECT_FALSE(f.Protocol.LinkLost());
    EXPECT_FALSE(f.Protocol.ServerInTransaction());
}

// A transport that ends under the conversation (the peer is gone) marks the link lost: the
// conversation ends, and the next request meets the lost link instead of waiting.
TEST(Conversation, APeerThatIsGoneLosesTheLink) {
    std::vector<uint8_t> answer;
    for (int32_t i = 1; i <= 200; ++i) {
        AddRow(answer, {i});
    }
    std::vector<uint8_t> packets = MakePackets(answer, 512);
    packets.resize(700);  // the rest never comes: the transport ends inside the second packet
    TConversationFixture f(std::move(packets));
    std::unique_ptr<TTestContext> left = f.Request("select a from t");
    left->StartResponse();
    left->Detach();
    f.Protocol.Conversation().Finish(std::move(left), true);
    ASSERT_TRUE(f.Finished());
    EXPECT_TRUE(f.Protocol.LinkLost());
    EXPECT_EQ(Attentions(f.Vio->Written), 1u);
}

}  // namespace
}  // namespace halvik
