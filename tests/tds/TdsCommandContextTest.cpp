/*
 * Drives a command context over canned TDS responses and checks how it counts affected rows, hands
 * out rows, routes server messages and ends an answer. Most tests build the response tokens first,
 * give them to a fixture that serves them from an in-memory transport, send a dummy request so
 * that an answer is pending, and then let the context read. Server messages reach the fixture's
 * two lists through the events passed to Connect, while a transport error throws. The error token
 * test sends no request and marks the response pending by hand; the last test uses a TCP transport
 * whose connect fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/CRVioTcp.h"
#include "tds/TdsCommandContext.h"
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

struct TContextFixture {
    // Protocol is declared before Context because the context is built with a pointer to it:
    // members are destroyed in reverse order, so the context goes first. Vio is a plain pointer to
    // a transport the protocol owns.
    TTestProtocol Protocol;
    TMemoryVio* Vio;
    TTestContext Context{&Protocol};
    std::vector<TTDSServerErrorContextArray> MessageBatches;
    std::vector<TTDSServerErrorContext> Infos;

    // A type of its own, since two constructors taking the same byte vector could not be told
    // apart.
    struct TPackets {
        std::vector<uint8_t> Bytes;
    };
    // The response's tokens, cut into 512-byte packets.
    explicit TContextFixture(const std::vector<uint8_t>& response)
        : TContextFixture(TPackets{MakePackets(response, 512)}) {}
    // The response's packets as they are.
    explicit TContextFixture(TPackets packets) {
        auto vio = std::make_unique<TMemoryVio>(std::move(packets.Bytes));
        // The pointer is taken before the move, which leaves the local unique_ptr empty.
        Vio = vio.get();
        Protocol.SetVio(std::move(vio));
        // The error event throws, so an unexpected transport failure ends the test instead of
        // going unnoticed. The two message events capture this, so the fixture must stay at its
        // address while the protocol can call them.
        Protocol.Connect(
            TTDSConnectionSettings{},
            [](int32_t code, const std::string& message, void*) { throw SocketException(message, code); },
            [this](const TTDSServerErrorContextArray& m, void*) { MessageBatches.push_back(m); },
            [this](const TTDSServerErrorContext& m, void*) { Infos.push_back(m); });
        // Matches the 512-byte packets the token constructor cuts.
        Protocol.SetMaxPacketSize(512);
    }
    // Sends a request so that a response is pending, as the command classes do.
    void SendRequest() {
        auto& w = Context.WriteStream();
        w.Clear();
        // Leaves the first 8 bytes for the packet header; the request text starts behind them.
        w.Skip(8);
        w.WriteBytes("select");
        Context.FlushPacket(tdspacket::Request, 0);
    }
};

// One answer made of DONE tokens alone and the count expected from it. Status bit 0x10 says that
// the count is valid, bit 0x01 that more results follow.
struct DoneCase {
    const char* name;
    std::vector<std::pair<uint16_t, int32_t>> dones;  // status, count
    int32_t statementCount;
    int64_t rowsAffected;
    bool moreResults;
};
// Counts of 3 and 4 give 4 for a single statement, where the last count replaces the earlier one,
// and 7 for two statements, where they are added. A count of 5 without bit 0x10 is ignored and
// leaves 0.
const DoneCase kDoneCases[] = {
    {"OneDoneWithCount", {{0x10, 5}}, 0, 5, false},
    {"CountNotValid", {{0x00, 5}}, 0, 0, false},
    {"LastCountWins", {{0x11, 3}, {0x10, 4}}, 1, 4, false},
    {"BatchCountsAddUp", {{0x11, 3}, {0x10, 4}}, 2, 7, false},
};
class DoneHandling : public testing::TestWithParam<DoneCase> {};
TEST_P(DoneHandling, CountsRowsAffected) {
    const auto& c = GetParam();
    std::vector<uint8_t> response;
    for (const auto& [status, count] : c.dones) {
        AddDone(response, status, count);
    }
    TContextFixture f(response);
    // Set before the response is read, as it decides whether a later DONE replaces the count or
    // adds to it.
    f.Context.FStatementCount = c.statementCount;
    f.SendRequest();
    f.Context.InitCommand();
    f.Context.ReadResponse();
    EXPECT_EQ(f.Context.FRowsAffected, c.rowsAffected);
    EXPECT_EQ(f.Context.FMoreResults, c.moreResults);
    EXPECT_FALSE(f.Context.FRowPending);
    // The last DONE has no more-results bit and the last packet has been read, so the connection
    // must be free for another request.
    EXPECT_TRUE(f.Protocol.IsIdle());
}
INSTANTIATE_TEST_SUITE_P(Dones, DoneHandling, testing::ValuesIn(kDoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandContext, RowsAreFetchedThenTheResultEnds) {
    std::vector<uint8_t> response;
    AddRow(response, {1, 10});
    AddRow(response, {2, 20});
    AddDone(response, 0x10, 2);
    TContextFixture f(response);
    // The response holds no column description, only rows and a DONE, so the two integer columns
    // are declared by hand; without them the row bytes could not be split into values.
    f.Context.SetIntColumns(2);
    f.SendRequest();
    // Stops in front of the first row's values with FRowPending set; the rows themselves are left
    // to FetchRow.
    f.Context.StartResponse();
    ASSERT_TRUE(f.Context.FRowPending);
    TTDSCellValues cells(2);
    std::vector<int32_t> seen;
    // FetchRow returns false once it meets the DONE, and that same call takes over the DONE's
    // count, checked below.
    while (f.Context.FetchRow(cells, false)) {
        seen.push_back(TTestContext::CellInt(cells[0]));
        seen.push_back(TTestContext::CellInt(cells[1]));
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 10, 2, 20}));
    EXPECT_EQ(f.Context.FRowsAffected, 2);
    EXPECT_FALSE(f.Protocol.Reader().HasThread());  // one packet: read by the consumer alone
}

// A stop left the read inside the first row (its first value read): whatever the answer's
// completeness, the row reads and the token loop refuse the stream with an internal error
// rather than take the middle of the row for a token; only the conversation reads it on.
TEST(CommandContext, AReadAStopLeftIsRefusedByTheRowsAndTheTokenLoop) {
    std::vector<uint8_t> response;
    AddRow(response, {1, 10});
    AddRow(response, {2, 20});
    AddDone(response, 0x10, 2);
    TContextFixture f(response);
    f.Context.SetIntColumns(2);
    f.SendRequest();
    f.Context.StartResponse();
    ASSERT_TRUE(f.Context.FRowPending);
    // The row's token byte is already consumed, so this reads the value 1 and leaves the stream at
    // position 5, in front of the value 10.
    f.Context.ReadStream().ReadInteger();
    f.Context.ReadStream().NoteStop();
    // The whole answer fits in one packet, so the refusals below cannot come from bytes that are
    // still awaited.
    ASSERT_TRUE(f.Context.ResponseComplete());
    TTDSCellValues cells(2);
    // Row fetch, token loop and row skip are tried in turn on the same stopped stream; a refusal
    // must not clear the stop, or the next one would read on.
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { f.Context.FetchRow(cells, false); }, [&] { f.Context.ProcessTokens(); },
             [&] { f.Context.SkipRows(); }}) {
        try {
            read();
            ADD_FAILURE() << "a stopped read was read on";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("only the connection's conversation reads it on"),
                      std::string::npos)
                << e.what();
        }
    }
    // One token byte plus the four bytes of the first integer.
    EXPECT_EQ(f.Context.ReadStream().Position(), 5) << "the refused reads moved the stream";
}

// The answer's tokens end in a packet without the last-packet bit and an empty last packet
// follows (a server may close its message so). Until that packet is read nothing tells whether
// another token comes; once it is read the answer ends where its tokens did, without an error.
struct EmptyLastPacketCase {
    const char* name;
    int32_t rows;
};
const EmptyLastPacketCase kEmptyLastPacketCases[] = {
    {"AfterRows", 3},
    {"AfterACount", 0},
};
class EmptyLastPacket : public testing::TestWithParam<EmptyLastPacketCase> {};
TEST_P(EmptyLastPacket, EndsTheAnswer) {
    const auto& c = GetParam();
    std::vector<uint8_t> tokens;
    for (int32_t i = 0; i < c.rows; ++i) {
        AddRow(tokens, {i});
    }
    // The count differs from the number of rows (8 for 3 rows, 5 for none), so a count taken from
    // the rows fetched would show.
    AddDone(tokens, 0x10, c.rows + 5);
    std::vector<uint8_t> packets = MakePackets(tokens, 512);
    // Proves that the tokens fill a single packet behind its 8-byte header; only then is
    // packets[1] the status byte of the packet that carries the DONE.
    ASSERT_EQ(packets.size(), tokens.size() + 8);
    packets[1] = 0;  // not the last packet
    // A header with no body: its status byte has the last-packet bit, and its big-endian length of
    // 8 covers just the header.
    packets.insert(packets.end(), {0x04, 0x01, 0x00, 0x08, 0, 0, 2, 0});
    TContextFixture f(TContextFixture::TPackets{packets});
    f.Context.SetIntColumns(c.rows > 0 ? 1 : 0);
    f.Context.FNoBackgroundRead = true;  // every packet read here, in order
    f.SendRequest();
    int32_t seen = 0;
    try {
        f.Context.StartResponse();
        TTDSCellValues cells(1);
        while (f.Context.FetchRow(cells, false)) {
            EXPECT_EQ(TTestContext::CellInt(cells[0]), seen);
            ++seen;
        }
    } catch (const Exception& e) {
        // Recorded without leaving the test, so the checks below still show how far the reading
        // came.
        ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(seen, c.rows);
    EXPECT_EQ(f.Context.FRowsAffected, c.rows + 5);
    EXPECT_TRUE(f.Protocol.IsIdle());
    EXPECT_FALSE(f.Context.ReadStream().HasData());
}
INSTANTIATE_TEST_SUITE_P(Packets, EmptyLastPacket, testing::ValuesIn(kEmptyLastPacketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Severity 10 goes to the info event as it is met. Severities 16 and 11 are gathered and reach the
// message event in one batch, in the order the server sent them.
TEST(CommandContext, InfoGoesOutAtOnceAndErrorsAfterTheLoop) {
    std::vector<uint8_t> response;
    AddMessage(response, 5701, 10);
    AddMessage(response, 208, 16);
    AddMessage(response, 209, 11);
    AddDone(response, 0x02, 0);
    TContextFixture f(response);
    f.SendRequest();
    f.Context.ReadResponse();
    ASSERT_EQ(f.Infos.size(), 1u);
    EXPECT_EQ(f.Infos[0].Number, 5701);
    ASSERT_EQ(f.MessageBatches.size(), 1u);
    ASSERT_EQ(f.MessageBatches[0].size(), 2u);
    EXPECT_EQ(f.MessageBatches[0][0].Number, 208);
    EXPECT_EQ(f.MessageBatches[0][1].Number, 209);
}

// An ERROR or INFO token body: number, state, severity, message (2-byte length in UTF-16
// units), server and procedure (1-byte lengths), then a 2- or 4-byte line.
std::vector<uint8_t> ErrorTokenBody(int32_t number, uint8_t severity, const std::u16string& text,
                                    bool wideLine) {
    std::vector<uint8_t> out;
    test::PutLE32(out, static_cast<uint32_t>(number));
    out.push_back(1);
    out.push_back(severity);
    auto putText = [&](const std::u16string& t) {
        for (char16_t u : t) {
            test::PutLE16(out, static_cast<uint16_t>(u));
        }
    };
    // The length counts UTF-16 units, not the bytes written after it.
    test::PutLE16(out, static_cast<uint16_t>(text.size()));
    putText(text);
    out.push_back(3);
    putText(u"srv");
    out.push_back(0);
    if (wideLine) {
        // Too large for two bytes: a reader taking the narrow form would get 70000 - 65536 = 4464
        // and leave two bytes unread.
        test::PutLE32(out, 70000);
    } else {
        test::PutLE16(out, 42);
    }
    return out;
}

struct ErrorTokenCase {
    const char* name;
    uint32_t protocolVersion;
    uint8_t sentPacketType;
    bool wideLine;
    uint8_t severity;
    int32_t line;
};
// The line's width depends on both the protocol version and the type of the packet sent: at
// 0x72090002 it takes four bytes after a Request but two after type 16.
const ErrorTokenCase kErrorTokenCases[] = {
    {"Tds50InfoNarrowLine", 0x05000000, tdspacket::Request, false, 10, 42},
    {"Tds50ErrorNarrowLine", 0x05000000, tdspacket::Request, false, 16, 42},
    {"Tds72WideLine", 0x72090002, tdspacket::Request, true, 16, 70000},
    {"Tds72AnswerToType16", 0x72090002, 16, false, 16, 42},
};
class ErrorToken : public testing::TestWithParam<ErrorTokenCase> {};
TEST_P(ErrorToken, ReadsTheFieldsAndRoutesBySeverity) {
    const auto& c = GetParam();
    // The body starts behind the token byte, because ReadErrorToken is called directly and not
    // through the token loop.
    TContextFixture f(ErrorTokenBody(208, c.severity, u"Invalid object name '\u00e9t\u00e9'.", c.wideLine));
    f.Protocol.SetProtocolVersionValue(c.protocolVersion);
    f.Context.FSentPacketType = c.sentPacketType;
    // No request was sent, so the response is marked as still to come by hand.
    f.Context.SetResponseComplete(false);
    f.Context.ReadErrorToken();
    const TTDSServerErrorContext* message = nullptr;
    // Errors wait in FMessages for the end of the token loop, which does not run here; severity 10
    // and below is already delivered.
    if (c.severity > 10) {
        ASSERT_EQ(f.Context.FMessages.size(), 1u);
        EXPECT_TRUE(f.Infos.empty());
        message = &f.Context.FMessages[0];
    } else {
        ASSERT_EQ(f.Infos.size(), 1u);
        EXPECT_TRUE(f.Context.FMessages.empty());
        message = &f.Infos[0];
    }
    EXPECT_EQ(message->Number, 208);
    EXPECT_EQ(message->State, 1);
    EXPECT_EQ(message->Message, "Invalid object name '\xC3\xA9t\xC3\xA9'.");
    EXPECT_EQ(message->ServerName, "srv");
    EXPECT_EQ(message->ProcName, "");
    EXPECT_EQ(message->Line, c.line);
    // Nothing may be left over: a wrong line width would leave bytes behind or run past the end.
    EXPECT_FALSE(f.Context.ReadStream().HasData());
}
INSTANTIATE_TEST_SUITE_P(Tokens, ErrorToken, testing::ValuesIn(kErrorTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandContext, FlushFailureGoesToTheErrorEvent) {
    TTestProtocol protocol;
    protocol.SetMaxPacketSize(512);
    protocol.SetVio(std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", 1, TIPVersion::ivIPv4));
    std::vector<std::string> errors;
    // Nothing listens on port 1: the connect fails, the events are stored all the same.
    EXPECT_THROW(protocol.Connect(
                     TTDSConnectionSettings{},
                     [&](int32_t, const std::string& message, void*) { errors.push_back(message); },
                     [](const TTDSServerErrorContextArray&, void*) {}, nullptr),
                 SocketException);
    TTestContext context(&protocol);
    auto& w = context.WriteStream();
    w.Skip(8);
    w.WriteByte(1);
    // The flush reports its failure through the event and does not throw itself; this handler only
    // records. The single entry checked below also shows that the failed connect did not use the
    // event.
    EXPECT_NO_THROW(context.FlushPacket(tdspacket::Request, 0));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Error on data writing to the connection: Invalid socket");
}

}  // namespace
}  // namespace halvik
