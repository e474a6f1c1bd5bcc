// The engine against the TDS 5.0 test server in scripted mode: the server reassembles the
// engine's request packets (its rule matches the whole request text) and answers with exact
// token bytes, cut into packets and paced as the script says.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "tds/TdsConversation.h"
#include "tests/support/TestServer.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using test::TTestContext;
using test::TTestProtocol;

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A login record the server can parse (host, user, password, application, packet size) and
// the capability token after it. The login answer itself is scripted.
std::vector<uint8_t> LoginPayload(const std::string& user, const std::string& password) {
    std::vector<uint8_t> rec(568, 0);
    auto put = [&](size_t offset, const std::string& text, size_t size) {
        std::copy(text.begin(), text.end(), rec.begin() + static_cast<long>(offset));
        rec[offset + size] = static_cast<uint8_t>(text.size());
    };
    put(0, "client", 30);
    put(31, user, 30);
    put(62, password, 30);
    put(93, "4242", 30);
    const uint8_t order[] = {3, 1, 6, 10, 9, 1, 0, 0, 0};
    std::copy(std::begin(order), std::end(order), rec.begin() + 124);
    put(140, "enginetest", 30);
    rec[458] = 5;
    put(462, "enginetest", 10);
    put(480, "us_english", 30);
    rec[511] = 1;
    rec[556] = 1;
    put(557, "512", 6);
    const uint8_t capability[] = {0xE2, 32,   0,    1,    14,   0x00, 0x00, 0x60, 0x69, 0xB7, 0xFD, 0xFF,
                                  0x8F, 0x65, 0x81, 0xFF, 0xFF, 0xFF, 0xD6, 2,    14,   0,    0,    0,
                                  0,    0,    0,    0x40, 0,    0x01, 0x02, 0x40, 0,    0,    0};
    rec.insert(rec.end(), std::begin(capability), std::end(capability));
    return rec;
}

std::vector<uint8_t> LanguagePayload(const std::string& text) {
    std::vector<uint8_t> payload = {0x21};
    test::PutLE32(payload, static_cast<uint32_t>(text.size() + 1));
    payload.push_back(0);
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

// Escapes a request text for the script's regular expression.
std::string RegexQuote(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

struct TServerClient {
    test::TestServer Server;
    TTestProtocol Protocol;
    std::unique_ptr<TTestContext> Context;
    size_t FColumns = 0;

    explicit TServerClient(const std::string& script) : Server(Options(script)) {}

    static test::TestServerOptions Options(const std::string& script) {
        test::TestServerOptions options;
        options.Script = "rule ^LOGIN\n  tokens fd 0000 0000 00000000\nend\n" + script;
        return options;
    }

    // Connects, logs in (the scripted answer is one DONE) and prepares a context.
    void Login(size_t columns) {
        Protocol.CreateVio(Server.Host(), Server.Port());
        Protocol.ConnectForTest(512);
        Context = std::make_unique<TTestContext>(&Protocol);
        Send(tdspacket::Login, LoginPayload(Server.User(), Server.Password()));
        Context->ReadResponse();
        ASSERT_EQ(Context->FDoneStatus, 0);
        FColumns = columns;
    }

    // `context` (default: the client's own) sends the message.
    void Send(uint8_t type, const std::vector<uint8_t>& payload, TTestContext* context = nullptr) {
        TTestContext& sender = context != nullptr ? *context : *Context;
        auto& w = sender.WriteStream();
        w.Clear();
        w.Skip(8);
        w.Write(payload);
        sender.FlushPacket(type, 0);
    }

    // Sends the request and reads every row; returns the error text ("" when none).
    std::string FetchAll(const std::string& text, std::vector<int32_t>& firstColumn) {
        auto outcome = std::async(std::launch::async, [&]() -> std::string {
            try {
                Context->InitCommand();
                Context->SetIntColumns(FColumns);  // the scripted answers carry no row format
                Send(tdspacket::Request, LanguagePayload(text));
                return ReadAll(*Context, firstColumn);
            } catch (const Exception& e) {
                return e.what();
            }
        });
        if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "reading the response did not end";
            outcome.wait();
        }
        return outcome.get();
    }

    // Reads every row of the answer to the request `context` sent (InitCommand, the columns
    // and the request done by the caller); returns the error text ("" when none).
    static std::string ReadAll(TTestContext& context, std::vector<int32_t>& firstColumn) {
        try {
            context.StartResponse();
            TTDSCellValues cells(context.FFieldInfos.size());
            while (context.FetchRow(cells, false)) {
                firstColumn.push_back(TTestContext::CellInt(cells[0]));
            }
            return "";
        } catch (const Exception& e) {
            return e.what();
        }
    }
};

TEST(TdsAgainstTestServer, HundredThousandRowsInSmallPacketsWithDelays) {
    constexpr int32_t Rows = 100000;
    // A request of several packets: the rule matches only when the server reassembled it.
    const std::string text = "select '" + std::string(1500, 'q') + "' from rows100k";
    std::ostringstream script;
    script << "rule ^LANGUAGE " << RegexQuote(text) << "$\n  packet 504\n";
    std::mt19937 random(8);
    std::vector<uint8_t> tokens;
    for (int32_t i = 0; i < Rows; ++i) {
        test::AddRow(tokens, {i, -i});
        if (i % 4096 == 4095) {
            script << "  tokens " << Hex(tokens) << "\n";
            tokens.clear();
            if (random() % 3 == 0) {
                script << "  delay " << 1 + random() % 15 << "\n";
            }
        }
    }
    test::AddDone(tokens, 0x10, Rows);
    script << "  tokens " << Hex(tokens) << "\nend\n";

    TServerClient c(script.str());
    if (!c.Server.IsRunning()) {
        GTEST_SKIP() << "test server not available: " << c.Server.StartError();
    }
    c.Login(2);
    std::vector<int32_t> values;
    EXPECT_EQ(c.FetchAll(text, values), "");
    ASSERT_EQ(values.size(), static_cast<size_t>(Rows));
    bool inOrder = true;
    for (int32_t i = 0; i < Rows; ++i) {
        inOrder = inOrder && values[static_cast<size_t>(i)] == i;
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(c.Context->FRowsAffected, Rows);
    EXPECT_TRUE(c.Protocol.Reader().HasThread());
    EXPECT_TRUE(c.Protocol.IsIdle());
}

struct BrokenAnswerCase {
    const char* name;
    const char* steps;  // script lines after the rows
    const char* error;
};
const BrokenAnswerCase kBrokenAnswerCases[] = {
    // The last packet cuts a ROW short: nothing more will come.
    {"TruncatedRow", "  tokens d1 2a00\n", "unexpected end of response"},
    // The server goes away in the middle of the answer.
    {"CloseMidResponse", "  tokens d1 2a00\n  close\n", "Connection has been gracefully closed by server"},
};
class TdsBrokenAnswer : public testing::TestWithParam<BrokenAnswerCase> {};
TEST_P(TdsBrokenAnswer, RaisesInsteadOfHanging) {
    const auto& c = GetParam();
    std::vector<uint8_t> rows;
    for (int32_t i = 0; i < 300; ++i) {
        test::AddRow(rows, {i});
    }
    const std::string script = std::string("rule ^LANGUAGE select broken$\n  packet 504\n  tokens ") +
                               Hex(rows) + "\n  delay 20\n" + c.steps + "end\n";
    TServerClient client(script);
    if (!client.Server.IsRunning()) {
        GTEST_SKIP() << "test server not available: " << client.Server.StartError();
    }
    client.Login(1);
    std::vector<int32_t> values;
    EXPECT_EQ(client.FetchAll("select broken", values), c.error);
    EXPECT_EQ(values.size(), 300u);
    EXPECT_TRUE(client.Protocol.IsIdle());
}
INSTANTIATE_TEST_SUITE_P(Answers, TdsBrokenAnswer, testing::ValuesIn(kBrokenAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A call that leaves its answer hands the context to the connection's conversation: its one
// attention reaches the server while the answer is held back (the server's `attention` step
// ends the answer there), the rest up to the acknowledgement is read away, and the connection
// is idle again with no link lost.
TEST(TdsAgainstTestServer, ConversationEndsAHeldAnswer) {
    std::vector<uint8_t> rows;
    for (int32_t i = 0; i < 2000; ++i) {
        test::AddRow(rows, {i});
    }
    const std::string script = "rule ^LANGUAGE select slowly$\n  attention\n  packet 504\n  tokens " +
                               Hex(rows) + "\n  delay 20000\n  tokens fd 1000 0000 00000000\nend\n";
    TServerClient c(script);
    if (!c.Server.IsRunning()) {
        GTEST_SKIP() << "test server not available: " << c.Server.StartError();
    }
    c.Login(1);
    c.Context->InitCommand();
    c.Context->SetIntColumns(1);
    c.Send(tdspacket::Request, LanguagePayload("select slowly"));
    c.Context->StartResponse();
    ASSERT_TRUE(c.Context->FRowPending);
    const auto start = std::chrono::steady_clock::now();
    c.Context->Detach();
    c.Protocol.Conversation().Finish(std::move(c.Context), true);
    ASSERT_EQ(c.Protocol.Conversation().WaitUntilFinished(start + std::chrono::seconds(15), nullptr),
              TTDSConversation::TWait::twFinished);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the answer ran to its end: the attention did not stop it";
    EXPECT_FALSE(c.Protocol.LinkLost());
    EXPECT_TRUE(c.Protocol.IsIdle());
}

// The script of the races: "select first" answers 300 one-int rows in packets of 504 bytes at
// once; "select second" answers half of its rows, waits delayMs (an attention arriving then
// ends the answer there, as a server's does), then the other half. Every time asked.
std::string ConversationRaceScript(int32_t secondRows, int delayMs) {
    std::vector<uint8_t> first;
    for (int32_t i = 0; i < 300; ++i) {
        test::AddRow(first, {i});
    }
    test::AddDone(first, 0x10, 300);
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    for (int32_t i = 0; i < secondRows / 2; ++i) {
        test::AddRow(before, {i});
        test::AddRow(after, {secondRows / 2 + i});
    }
    test::AddDone(after, 0x10, secondRows);
    return "rule ^LANGUAGE select first$\n  times always\n  packet 504\n  tokens " + Hex(first) +
           "\nend\nrule ^LANGUAGE select second$\n  times always\n  attention\n  tokens " + Hex(before) +
           "\n  delay " + std::to_string(delayMs) + "\n  tokens " + Hex(after) + "\nend\n";
}

// A call leaves its answer after a random number of its rows, so that the conversation's
// attention lands anywhere around the answer's end (inside it, or after it, acknowledged in a
// message of its own, or not at all when the answer was whole): the conversation always reads
// up to the acknowledgement, and the next request, sent once it ended, gets its whole answer.
TEST(TdsAgainstTestServer, ConversationsRacingTheEndOfTheirAnswerNeverReachTheNextOne) {
    TServerClient c(ConversationRaceScript(100, 30));
    if (!c.Server.IsRunning()) {
        GTEST_SKIP() << "test server not available: " << c.Server.StartError();
    }
    c.Login(1);
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> rowsRead(0, 300);
    constexpr int Rounds = 60;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        auto first = std::make_unique<TTestContext>(&c.Protocol);
        first->InitCommand();
        first->SetIntColumns(1);
        c.Send(tdspacket::Request, LanguagePayload("select first"), first.get());
        first->StartResponse();
        TTDSCellValues cells(1);
        for (int read = rowsRead(random); read > 0 && first->FetchRow(cells, false); --read) {
        }
        first->Detach();
        c.Protocol.Conversation().Finish(std::move(first), true);
        ASSERT_EQ(c.Protocol.Conversation().WaitUntilFinished(
                      std::chrono::steady_clock::now() + std::chrono::seconds(30), nullptr),
                  TTDSConversation::TWait::twFinished);
        ASSERT_FALSE(c.Protocol.LinkLost());
        ASSERT_TRUE(c.Protocol.IsIdle());
        TTestContext second(&c.Protocol);
        second.InitCommand();
        second.SetIntColumns(1);
        c.Send(tdspacket::Request, LanguagePayload("select second"), &second);
        std::vector<int32_t> values;
        ASSERT_EQ(TServerClient::ReadAll(second, values), "");
        ASSERT_EQ(values.size(), 100u);
        for (int32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(values[static_cast<size_t>(i)], i);
        }
        ASSERT_TRUE(c.Protocol.IsIdle());
    }
}

}  // namespace
}  // namespace halvik
