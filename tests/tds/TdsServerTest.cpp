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

TEST(TdsAgainstTestServer, AttentionIsAcknowledged) {
    std::vector<uint8_t> rows;
    for (int32_t i = 0; i < 2000; ++i) {
        test::AddRow(rows, {i});
    }
    test::AddDone(rows, 0x10, 2000);
    const std::string script = "rule ^LANGUAGE select slowly$\n  packet 504\n  tokens " + Hex(rows) +
                               "\n  delay 300\n  tokens fd 1000 0000 00000000\nend\n";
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
    c.Context->Cancel();
    EXPECT_TRUE(c.Context->FCancelSent);
    auto drained = std::async(std::launch::async, [&] {
        TTDSCellValues cells(1);
        while (c.Context->FetchRow(cells, false)) {
        }
    });
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    drained.get();
    EXPECT_FALSE(c.Context->FCancelSent);
    EXPECT_TRUE(c.Protocol.IsIdle());
}

// SQLCancel calls Cancel from another thread while the command's thread fetches: the
// attention and the fetch must not race (ThreadSanitizer) and the response ends acknowledged.
TEST(TdsAgainstTestServer, CancelFromAnotherThreadWhileFetching) {
    std::vector<uint8_t> rows;
    for (int32_t i = 0; i < 2000; ++i) {
        test::AddRow(rows, {i});
    }
    const std::string script = "rule ^LANGUAGE select slowly$\n  packet 504\n  tokens " + Hex(rows) +
                               "\n  delay 200\n  tokens " + Hex(rows) + "\n  delay 200\n  tokens fd 1000 0000 00000000\nend\n";
    TServerClient c(script);
    if (!c.Server.IsRunning()) {
        GTEST_SKIP() << "test server not available: " << c.Server.StartError();
    }
    c.Login(1);
    c.Context->InitCommand();
    c.Context->SetIntColumns(1);
    c.Send(tdspacket::Request, LanguagePayload("select slowly"));
    c.Context->StartResponse();
    auto fetching = std::async(std::launch::async, [&] {
        TTDSCellValues cells(1);
        size_t count = 0;
        while (c.Context->FetchRow(cells, false)) {
            ++count;
        }
        return count;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto cancelling = std::async(std::launch::async, [&] {
        c.Context->Cancel();
        c.Context->Cancel();  // a second call sends nothing more
    });
    cancelling.get();
    ASSERT_EQ(fetching.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LE(fetching.get(), 4000u);  // how many rows came before the attention is timing
    EXPECT_FALSE(c.Context->FCancelSent);
    EXPECT_TRUE(c.Protocol.IsIdle());
}

// The script of the cancel races: "select first" answers 300 one-int rows in packets of 504
// bytes; "select second" answers half of its rows, waits delayMs (an attention arriving then
// ends the answer there, as a server's does), then the other half. `always`: every time asked.
std::string CancelRaceScript(int32_t secondRows, int delayMs, bool always) {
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
    const std::string times = always ? "  times always\n" : "";
    return "rule ^LANGUAGE select first$\n" + times + "  packet 504\n  tokens " + Hex(first) +
           "\nend\nrule ^LANGUAGE select second$\n" + times + "  attention\n  tokens " + Hex(before) +
           "\n  delay " + std::to_string(delayMs) + "\n  tokens " + Hex(after) + "\nend\n";
}

// One command's cancel lands at the moment its answer's last packet is read (the connection
// already takes the answer as read, the command's own mark is still to come) and another
// command has sent its request: the attention must not go out, or the server ends the other
// command's answer early. The first command's reading steps are taken here by hand, so that
// the moment is exact; the server cuts the second answer at an attention during its delay.
TEST(TdsAgainstTestServer, CancelOfAnAnswerJustReadLeavesTheNextCommandsAnswerWhole) {
    const std::string script = CancelRaceScript(200, 1000, false);
    TServerClient c(script);
    if (!c.Server.IsRunning()) {
        GTEST_SKIP() << "test server not available: " << c.Server.StartError();
    }
    c.Login(1);
    // The first command reads its packets on its own thread only.
    c.Context->FNoBackgroundRead = true;
    c.Context->InitCommand();
    c.Context->SetIntColumns(1);
    c.Send(tdspacket::Request, LanguagePayload("select first"));
    c.Context->StartResponse();
    ASSERT_TRUE(c.Context->FRowPending);
    ASSERT_FALSE(c.Context->ResponseComplete());
    // The rest of its answer, packet by packet as its read does, up to its own mark.
    std::vector<uint8_t> body(c.Protocol.MaxPacketSize());
    for (;;) {
        const TTDSPacketHeaderInfo header = c.Protocol.ReadPacketHeader();
        c.Protocol.ReadPacketBody(std::span<uint8_t>(body.data(), static_cast<size_t>(header.PayloadLength)),
                                  header.Last);
        if (header.Last) {
            break;
        }
    }
    ASSERT_TRUE(c.Protocol.IsIdle());
    ASSERT_FALSE(c.Context->ResponseComplete());

    TTestContext second(&c.Protocol);
    second.InitCommand();
    second.SetIntColumns(1);
    c.Send(tdspacket::Request, LanguagePayload("select second"), &second);
    c.Context->Cancel();
    EXPECT_FALSE(c.Protocol.AttentionPending());

    auto reading = std::async(std::launch::async, [&] {
        std::vector<int32_t> values;
        const std::string error = TServerClient::ReadAll(second, values);
        return std::make_pair(error, values);
    });
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [error, values] = reading.get();
    EXPECT_EQ(error, "");
    ASSERT_EQ(values.size(), 200u);
    for (int32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(values[static_cast<size_t>(i)], i);
    }
    EXPECT_EQ(second.FDoneStatus, 0x10);
    EXPECT_TRUE(c.Protocol.IsIdle());
}

// The same race run freely: a cancel from another thread at a random moment around the end of
// the first command's answer, while the second command sends as soon as that answer is read.
// The first answer may end early (its cancel came in time) or whole; the second is always
// whole, and the connection ends every round idle.
TEST(TdsAgainstTestServer, CancelsRacingTheEndOfTheirAnswerNeverReachTheNextOne) {
    const std::string script = CancelRaceScript(100, 30, true);
    TServerClient c(script);
    if (!c.Server.IsRunning()) {
        GTEST_SKIP() << "test server not available: " << c.Server.StartError();
    }
    c.Login(1);
    TTestContext second(&c.Protocol);
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> pause(0, 1500);
    constexpr int Rounds = 60;
    int cut = 0;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        c.Context->InitCommand();
        c.Context->SetIntColumns(1);
        c.Send(tdspacket::Request, LanguagePayload("select first"));
        const int wait = pause(random);
        auto cancelling = std::async(std::launch::async, [&c, wait] {
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
            c.Context->Cancel();
        });
        auto reading = std::async(std::launch::async, [&] {
            std::vector<int32_t> firstValues;
            std::vector<int32_t> secondValues;
            std::string error = TServerClient::ReadAll(*c.Context, firstValues);
            if (error.empty()) {
                second.InitCommand();
                second.SetIntColumns(1);
                c.Send(tdspacket::Request, LanguagePayload("select second"), &second);
                error = TServerClient::ReadAll(second, secondValues);
            }
            return std::make_tuple(error, firstValues.size(), secondValues);
        });
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        cancelling.get();
        const auto [error, firstCount, secondValues] = reading.get();
        ASSERT_EQ(error, "");
        ASSERT_LE(firstCount, 300u);
        cut += firstCount < 300u ? 1 : 0;
        ASSERT_EQ(secondValues.size(), 100u);
        for (int32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(secondValues[static_cast<size_t>(i)], i);
        }
        ASSERT_TRUE(c.Protocol.IsIdle());
    }
    RecordProperty("FirstAnswersCut", cut);
}

}  // namespace
}  // namespace halvik
