// A cancel that stops a call's read inside a token, the driver called in-process against the test
// server through a relay (tests/security/SshLinkProxy.h), over TCP and TLS (the relay in front of
// stunnel), where a call reads its answer on its own thread, and the HTTP tunnel, whose answers
// the background reader reads:
//   - the read held at its stop (the stop hook, see SetStopHook) inside a row, a row format and a
//     DONE of an execution, a fetch and SQLMoreResults, while the rest of the answer arrives (and,
//     over the HTTP tunnel, the background reader brings it into the stream): only the
//     connection's conversation reads on, from the token's mark;
//   - a cancel and the query time-out inside a value longer than the read stream keeps for a
//     rewind, the relay stalled in the middle of it;
//   - the session's database changed inside a cancelled answer (scripted: rows, the change, the
//     attention's acknowledgement).

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tds/TdsCommandContext.h"
#include "tds/Tds5CommandContext.h"
#include "tests/integration/CancelCalls.h"
#include "tests/integration/CancelConnection.h"
#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

using std::chrono::milliseconds;
using test::MsBetween;
using test::SendClock;
using test::States;
using test::TSendConnection;
using test::TSendPath;
using test::TSendRoute;
using test::TStopHolder;
using test::TTimedCall;

// ---- The script's tokens: one int column `a` ----

const std::string RowFormat = " ee 0b00 0100 01 61 00 00000000 38 00";

std::string Row(int value) {
    char row[24];
    std::snprintf(row, sizeof(row), " d1 %02x%02x0000", value & 0xFF, (value >> 8) & 0xFF);
    return row;
}

std::string Rows(int first, int last) {
    std::string rows;
    for (int i = first; i <= last; ++i) {
        rows += Row(i);
    }
    return rows;
}

// DONE statuses: a count, in a transaction (the tests below write in manual commit, and what a
// scripted answer says of the transaction reaches the driver as the server's word); with more
// results to come.
constexpr uint16_t DoneEnd = 0x0014;
constexpr uint16_t DoneMore = 0x0015;

std::string Done(uint16_t status, int count) {
    char done[40];
    std::snprintf(done, sizeof(done), " fd %02x%02x 0000 %02x%02x0000", status & 0xFF, status >> 8, count & 0xFF,
                  (count >> 8) & 0xFF);
    return done;
}

// ---- A read stopped inside a token while its answer completes ----

enum class TStoppedCall : uint8_t { scExecute, scFetch, scMoreResults };

// One answer to `select a from <Table>`: Before, then a hold of HoldMs, then After. The hold falls
// inside a token with code Token, which the stopped call reads.
struct TStopCase {
    const char* Name;
    TStoppedCall Call;
    uint8_t Token;
    const char* Table;
    std::string Before;
    std::string After;
};

constexpr int HoldMs = 1500;

// What the answers change in the session after the hold: the database, to "stopped_db" (an
// ENVCHANGE), then the answer's last DONE.
std::string ChangeAndEnd(int count) {
    return " e3 0d00 01 0a 73746f707065645f6462 00" + Done(DoneEnd, count);
}

// SQLExecDirect reads up to the result's first block (25 rows); SQLFetch reads the block after the
// 25 rows of the first; SQLMoreResults reads the next result's format and first block.
const std::vector<TStopCase>& StopCases() {
    static const std::vector<TStopCase> cases = {
        {"ExecuteInsideARowFormat", TStoppedCall::scExecute, tds5token::RowFmt, "t_stop_exec_format",
         " ee 0b00 0100", " 01 61 00 00000000 38 00" + Rows(1, 3) + ChangeAndEnd(3)},
        {"ExecuteInsideADone", TStoppedCall::scExecute, tdstoken::Done, "t_stop_exec_done", " fd 1500 0000 05",
         " 000000" + RowFormat + Row(1) + ChangeAndEnd(1)},
        {"ExecuteInsideARow", TStoppedCall::scExecute, tdstoken::Row, "t_stop_exec_row",
         RowFormat + Rows(1, 2) + " d1 0300", " 0000" + Rows(4, 5) + ChangeAndEnd(5)},
        {"FetchInsideARow", TStoppedCall::scFetch, tdstoken::Row, "t_stop_fetch_row",
         RowFormat + Rows(1, 40) + " d1 2900", " 0000" + Rows(42, 45) + ChangeAndEnd(45)},
        {"FetchInsideADone", TStoppedCall::scFetch, tdstoken::Done, "t_stop_fetch_done",
         RowFormat + Rows(1, 30) + " fd 15", " 00 0000 1e000000" + ChangeAndEnd(0)},
        {"MoreResultsInsideARowFormat", TStoppedCall::scMoreResults, tds5token::RowFmt, "t_stop_more_format",
         RowFormat + Row(1) + Done(DoneMore, 1) + " ee 0b00 0100 01",
         " 61 00 00000000 38 00" + Rows(1, 3) + ChangeAndEnd(3)},
        {"MoreResultsInsideADone", TStoppedCall::scMoreResults, tdstoken::Done, "t_stop_more_done",
         RowFormat + Row(1) + Done(DoneMore, 1) + " fd 15",
         " 00 0000 05000000" + RowFormat + Row(1) + ChangeAndEnd(1)},
        {"MoreResultsInsideARow", TStoppedCall::scMoreResults, tdstoken::Row, "t_stop_more_row",
         RowFormat + Row(1) + Done(DoneMore, 1) + RowFormat + Rows(1, 2) + " d1 03",
         " 000000" + Rows(4, 5) + ChangeAndEnd(5)},
    };
    return cases;
}

std::string StopScript() {
    std::string script;
    for (const TStopCase& c : StopCases()) {
        script += std::string("rule ^LANGUAGE select a from ") + c.Table + "$\n  times always\n  tokens" +
                  c.Before + "\n  delay " + std::to_string(HoldMs) + "\n  tokens" + c.After + "\nend\n";
    }
    return script;
}

struct TStopRouteCase {
    std::string Name;
    TSendRoute Route;
    TStopCase Case;
    bool ReaderRoad;  // the background reader's turns read the answer, not the call's thread
};

// Every case over TCP and TLS, where a call reads its answer on its own thread; the stops inside a
// row over the HTTP tunnel, whose answers the background reader reads.
std::vector<TStopRouteCase> StopRouteCases() {
    struct TRoute {
        TSendRoute Route;
        const char* Name;
        bool ReaderRoad;
    };
    std::vector<TStopRouteCase> cases;
    for (const TRoute& route :
         {TRoute{TSendRoute::srTcp, "Tcp", false}, TRoute{TSendRoute::srTls, "Tls", false},
          TRoute{TSendRoute::srHttpTunnel, "HttpTunnel", true}}) {
        for (const TStopCase& c : StopCases()) {
            if (!route.ReaderRoad || c.Token == tdstoken::Row) {
                cases.push_back({std::string(route.Name) + c.Name, route.Route, c, route.ReaderRoad});
            }
        }
    }
    return cases;
}

void PrintTo(const TStopRouteCase& c, std::ostream* out) {
    *out << c.Name;
}

constexpr auto StreamCaseName = [](const auto& info) { return std::string(info.param.Name); };

// The suites over a route (test::TRouteSuite), with a second connection straight to the server.
template <typename Suite, typename Case>
class TStreamSuite : public test::TRouteSuite<Suite, Case> {
protected:
    // A second connection straight to the server.
    void OpenDirect(TSendConnection& connection) {
        ASSERT_NO_FATAL_FAILURE(connection.Open(Suite::Server->ConnectionKeys()));
    }
    // SQL_DATABASE_NAME of the connection.
    std::string DatabaseName() { return test::SessionDatabase(this->Connection.Dbc); }
    // `select count(*) from table` on a connection of its own, straight to the server.
    std::string CountRows(const std::string& table) {
        TSendConnection other;
        OpenDirect(other);
        if (!SQL_SUCCEEDED(test::ExecDirect(other.Stmt, "select count(*) from " + table)) ||
            SQLFetch(other.Stmt) != SQL_SUCCESS) {
            return ::testing::PrintToString(States(SQL_HANDLE_STMT, other.Stmt));
        }
        SQLINTEGER count = -1;
        SQLGetData(other.Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
        return std::to_string(count);
    }
};

class StopInsideToken : public TStreamSuite<StopInsideToken, TStopRouteCase> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        options.Script = StopScript();
        return options;
    }
};

// Manual commit, a row written, then the case's call: its read waits inside the token, SQLCancel
// comes, and the stopped read is held at its stop until the rest of the answer has arrived: where
// the background reader reads the answer, its turns complete it in the stream (so the answer
// counts as complete before the call leaves it); where the call reads on its own thread, nothing
// reads on while it is held. The call ends with HY008; the conversation alone reads the answer
// on, from the token's mark: the close succeeds, `select 1` gives 1, the database the answer
// switched to after the hold is the one the connection reports, and the transaction still holds
// the row, which the commit keeps. Before, the call drained the complete answer itself from the
// middle of the token (the failure swallowed), so the answer's last tokens were never applied,
// and a fetch's close parsed the rest ("Token 00 below minimal", "Broken packet, data length ...
// exceeds field length ...").
TEST_P(StopInsideToken, OnlyTheConversationReadsOnFromTheMark) {
    const TStopCase& c = GetParam().Case;
    const std::string table = std::string("t_kept_") + GetParam().Name;
    SQLHSTMT stmt = Connection.Stmt;
    ASSERT_TRUE(SQL_SUCCEEDED(test::ExecDirect(stmt, "create table " + table + " (a int)")))
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    ASSERT_EQ(SQLSetConnectAttr(Connection.Dbc, SQL_ATTR_AUTOCOMMIT,
                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(test::ExecDirect(stmt, "insert into " + table + " values (7)")))
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    SQLFreeStmt(stmt, SQL_CLOSE);

    const std::string select = std::string("select a from ") + c.Table;
    if (c.Call != TStoppedCall::scExecute) {
        ASSERT_EQ(test::ExecDirect(stmt, select), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    }
    if (c.Call == TStoppedCall::scMoreResults) {
        ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(stmt), SQL_NO_DATA);
    }
    TStopHolder holder(c.Token);
    holder.Arm();
    TTimedCall call(
        [&]() -> SQLRETURN {
            switch (c.Call) {
                case TStoppedCall::scExecute:
                    return test::ExecDirect(stmt, select);
                case TStoppedCall::scFetch: {
                    SQLRETURN rc;
                    while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
                    }
                    return rc;
                }
                case TStoppedCall::scMoreResults:
                    return SQLMoreResults(stmt);
            }
            return SQL_SUCCESS;
        },
        stmt, [&] {
            holder.Release();
            Path->EndRelay();
        });
    ASSERT_TRUE(holder.WaitInside()) << "the call's read never waited inside the token";
    EXPECT_EQ(SQLCancel(stmt), SQL_SUCCESS);
    holder.Release();
    ASSERT_TRUE(call.Wait(std::chrono::seconds(60))) << "the call outlived its cancel by a minute";
    EXPECT_EQ(call.Rc(), SQL_ERROR);
    EXPECT_EQ(call.StatesSeen(), std::vector<std::string>{"HY008"});
    EXPECT_TRUE(holder.Stopped()) << "the cancel did not stop the read";
    EXPECT_EQ(holder.StoppedIn(), c.Token) << "the stop did not leave the read inside the token";
    EXPECT_TRUE(holder.ArrivedWhileHeld())
        << "the rest of the answer did not arrive while the stopped call was held";
    EXPECT_EQ(holder.CompleteWhileHeld(), GetParam().ReaderRoad)
        << "the answer was read on (or not) while the stopped call was held";

    EXPECT_EQ(SQLFreeStmt(stmt, SQL_CLOSE), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    EXPECT_EQ(Connection.SelectOne(), "1");
    EXPECT_EQ(DatabaseName(), "stopped_db");
    EXPECT_EQ(Connection.EndTranWithin(SQL_COMMIT, 0).first, "");
    Connection.Close();  // a write left uncommitted would go with the link
    EXPECT_EQ(CountRows(table), "1");
}

INSTANTIATE_TEST_SUITE_P(Routes, StopInsideToken, ::testing::ValuesIn(StopRouteCases()), StreamCaseName);

// ---- A stop inside a value longer than a rewind keeps ----

// The value: 10,000,000 characters of text, more than TTDSReadMemoryStream::MaxMarkedPages keep.
constexpr int64_t LongValueBytes = 10'000'000;
// What the relay passes of the answer before it stalls.
constexpr uint64_t StallAfterBytes = 6'000'000;

enum class TLongStop : uint8_t { lsNone, lsTimeout, lsCancel };

struct TLongCase {
    const char* Name;
    TSendRoute Route;
    TLongStop Stop;
};

const TLongCase kLongCases[] = {
    {"TcpWhole", TSendRoute::srTcp, TLongStop::lsNone},
    {"TcpQueryTimeout", TSendRoute::srTcp, TLongStop::lsTimeout},
    {"TcpCancel", TSendRoute::srTcp, TLongStop::lsCancel},
    {"TlsWhole", TSendRoute::srTls, TLongStop::lsNone},
    {"TlsQueryTimeout", TSendRoute::srTls, TLongStop::lsTimeout},
    {"TlsCancel", TSendRoute::srTls, TLongStop::lsCancel},
};

void PrintTo(const TLongCase& c, std::ostream* out) {
    *out << c.Name;
}

class StopInsideALongValue : public TStreamSuite<StopInsideALongValue, TLongCase> {
public:
    static test::TestServerOptions SuiteOptions() { return {}; }
    static void SetUpTestSuite() {
        TStreamSuite::SetUpTestSuite();
        if (!Server->IsRunning()) {
            return;
        }
        TSendConnection setup;
        setup.Open(Server->ConnectionKeys());
        Made = SQL_SUCCEEDED(test::ExecDirect(setup.Stmt, "create table t_long_text (v text null)")) &&
               SQL_SUCCEEDED(test::ExecDirect(setup.Stmt, "insert into t_long_text values (substr(hex(randomblob(" +
                                                              std::to_string(LongValueBytes / 2) + ")), 1, " +
                                                              std::to_string(LongValueBytes) + "))"));
    }

protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TStreamSuite::SetUp());
        ASSERT_TRUE(Made) << "the long value was not made";
        ASSERT_TRUE(SQL_SUCCEEDED(test::ExecDirect(Connection.Stmt, "set textsize 2147483647")));
        SQLFreeStmt(Connection.Stmt, SQL_CLOSE);
    }
    // The select, its row and the whole value in pieces of 1 MB: SQL_NO_DATA when all came,
    // else the call that failed.
    SQLRETURN ReadValue(int64_t& bytes) {
        SQLHSTMT stmt = Connection.Stmt;
        bytes = 0;
        SQLRETURN rc = test::ExecDirect(stmt, "select v from t_long_text");
        if (rc != SQL_SUCCESS) {
            return rc;
        }
        if ((rc = SQLFetch(stmt)) != SQL_SUCCESS) {
            return rc;
        }
        std::vector<char> piece(1 << 20);
        SQLLEN length = 0;
        while ((rc = SQLGetData(stmt, 1, SQL_C_BINARY, piece.data(), static_cast<SQLLEN>(piece.size()),
                                &length)) == SQL_SUCCESS_WITH_INFO ||
               rc == SQL_SUCCESS) {
            bytes += length == SQL_NO_TOTAL || length > static_cast<SQLLEN>(piece.size())
                         ? static_cast<SQLLEN>(piece.size())
                         : length;
        }
        return rc;
    }

    static inline bool Made = false;
};

// The relay stalls after 6 MB of the answer, inside the 10 MB value. A query time-out of 5 s ends
// the call with HYT00 within 10 s of its start; SQLCancel once the relay stalled ends it with HY008
// within 3 s. Once the relay passes the rest, the connection's conversation reads past the value
// (it skips the rest of it, it cannot rewind over it) to the answer's end, and `select 1` gives 1.
// Without a stall the whole value arrives. Before, a stop inside a token longer than the stream
// keeps for a rewind was ignored: the call waited for the relay.
TEST_P(StopInsideALongValue, EndsTheCallAndTheConversationSkipsTheRest) {
    const TLongCase& c = GetParam();
    if (c.Stop == TLongStop::lsNone) {
        int64_t bytes = 0;
        EXPECT_EQ(ReadValue(bytes), SQL_NO_DATA) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Connection.Stmt));
        EXPECT_EQ(bytes, LongValueBytes);
        EXPECT_EQ(Connection.SelectOne(), "1");
        return;
    }
    if (c.Stop == TLongStop::lsTimeout) {
        SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    }
    const uint64_t before = Relay().DownBytes();
    Relay().HoldDownAfter(StallAfterBytes);
    int64_t bytes = 0;
    TTimedCall call([&] { return ReadValue(bytes); }, Connection.Stmt, [this] { Relay().HoldDown(false); });
    ASSERT_TRUE(test::WaitFor([&] { return Relay().DownBytes() >= before + StallAfterBytes || call.Done(); },
                              std::chrono::seconds(60)));
    ASSERT_FALSE(call.Done()) << "the call ended before the stall: " << ::testing::PrintToString(call.StatesSeen());
    std::optional<SendClock::time_point> cancelled;
    if (c.Stop == TLongStop::lsCancel) {
        EXPECT_EQ(SQLCancel(Connection.Stmt), SQL_SUCCESS);
        cancelled = SendClock::now();
    }
    const bool ended = call.Wait(std::chrono::seconds(20));
    if (!ended) {
        ADD_FAILURE() << "the call waited for the stalled relay: it is let go";
        Relay().HoldDown(false);
        ASSERT_TRUE(call.Wait(std::chrono::seconds(120)));
    }
    const long long sinceStartMs = MsBetween(call.Start(), call.End());
    std::printf("[ measured ] %s: the call ended %lld ms after its start%s, %s\n", c.Name, sinceStartMs,
                cancelled ? (", " + std::to_string(MsBetween(*cancelled, call.End())) + " ms after SQLCancel").c_str()
                          : "",
                ::testing::PrintToString(call.StatesSeen()).c_str());
    EXPECT_EQ(call.Rc(), SQL_ERROR);
    if (c.Stop == TLongStop::lsTimeout) {
        EXPECT_EQ(call.StatesSeen(), std::vector<std::string>{"HYT00"});
        EXPECT_LT(sinceStartMs, 10000);
    } else {
        EXPECT_EQ(call.StatesSeen(), std::vector<std::string>{"HY008"});
        EXPECT_LT(MsBetween(*cancelled, call.End()), 3000);
    }
    if (!ended) {
        return;
    }
    EXPECT_EQ(Connection.Dead(), static_cast<SQLUINTEGER>(SQL_CD_FALSE)) << "the stop ended the connection";
    Relay().HoldDown(false);
    SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
    EXPECT_EQ(Connection.SelectOne(), "1");
    int64_t again = 0;
    EXPECT_EQ(ReadValue(again), SQL_NO_DATA) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Connection.Stmt));
    EXPECT_EQ(again, LongValueBytes);
}

INSTANTIATE_TEST_SUITE_P(Routes, StopInsideALongValue, ::testing::ValuesIn(kLongCases), StreamCaseName);

// ---- The session's database changed inside a cancelled answer ----

// "cancel_db2": what the scripted answers switch the session's database to.
const std::string DatabaseChange = " e3 0d00 01 0a 63616e63656c5f646232 00";

struct TDatabaseCase {
    const char* Name;
    std::string Rule;  // answers `select a from t_db_<Name>`
    uint8_t Token;     // where the fetch's read is held for the cancel (0: any wait)
    bool HoldStop;     // the stopped read waits for the answer's end first
};

// Rows 1 to 40 and a hold that an attention ends: the server then sends the change and the
// attention's acknowledgement. The fetch that reads the second block waits at a row's start, or
// inside a row cut at the hold. Or the answer ends on its own after the hold (the rows, the change,
// the DONE; no attention), while the read stopped inside a row is held.
const std::vector<TDatabaseCase>& DatabaseCases() {
    static const std::vector<TDatabaseCase> cases = {
        {"AtARow",
         "  attention" + DatabaseChange + "\n  tokens" + RowFormat + Rows(1, 40) + "\n  delay 20000\n  tokens" +
             Rows(41, 45) + Done(0x0010, 45) + "\n",
         0, false},
        {"InsideARow",
         "  attention 0000" + Rows(42, 45) + Done(0x0011, 45) + DatabaseChange + "\n  tokens" + RowFormat +
             Rows(1, 40) + " d1 2900\n  delay 20000\n  tokens 0000" + Rows(42, 45) + Done(0x0010, 45) + "\n",
         tdstoken::Row, false},
        {"InsideARowAnswerEndsFirst",
         "  tokens" + RowFormat + Rows(1, 40) + " d1 2900\n  delay " + std::to_string(HoldMs) + "\n  tokens 0000" +
             Rows(42, 45) + Done(0x0011, 45) + DatabaseChange + Done(0x0000, 0) + "\n",
         tdstoken::Row, true},
    };
    return cases;
}

class CancelledDatabaseChange : public test::ServerSuite<CancelledDatabaseChange>,
                                public ::testing::WithParamInterface<TDatabaseCase> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        for (const TDatabaseCase& c : DatabaseCases()) {
            options.Script += std::string("rule ^LANGUAGE select a from t_db_") + c.Name + "$\n  times always\n" +
                              c.Rule + "end\n";
        }
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        ASSERT_NO_FATAL_FAILURE(Connection.Open(Server->ConnectionKeys()));
    }
    std::string DatabaseName() { return test::SessionDatabase(Connection.Dbc); }
    std::string CurrentCatalog() { return test::SessionDatabase(Connection.Dbc, true); }

    TSendConnection Connection;
};

// SQLCancel reaches the fetch of the second block: the call ends with HY008, and the change the
// server made inside the cancelled answer is what SQL_DATABASE_NAME and SQL_ATTR_CURRENT_CATALOG
// give, asked at once (the calls wait for the connection to finish the answer first) and after the
// next statement.
TEST_P(CancelledDatabaseChange, IsWhatTheConnectionReports) {
    const TDatabaseCase& c = GetParam();
    SQLHSTMT stmt = Connection.Stmt;
    ASSERT_EQ(DatabaseName(), Server->Database());
    ASSERT_EQ(test::ExecDirect(stmt, std::string("select a from t_db_") + c.Name), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    TStopHolder holder(c.Token, c.HoldStop);
    holder.Arm();
    TTimedCall call(
        [&] {
            SQLRETURN rc;
            while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
            }
            return rc;
        },
        stmt, [&] { holder.Release(); });
    ASSERT_TRUE(holder.WaitInside()) << "the fetch never waited";
    EXPECT_EQ(SQLCancel(stmt), SQL_SUCCESS);
    holder.Release();
    ASSERT_TRUE(call.Wait(std::chrono::seconds(60)));
    EXPECT_EQ(call.Rc(), SQL_ERROR);
    EXPECT_EQ(call.StatesSeen(), std::vector<std::string>{"HY008"});
    if (c.HoldStop) {
        // The call reads its answer on its own thread: nothing reads on while it is held.
        EXPECT_TRUE(holder.ArrivedWhileHeld());
        EXPECT_FALSE(holder.CompleteWhileHeld());
    }
    EXPECT_EQ(DatabaseName(), "cancel_db2");
    EXPECT_EQ(CurrentCatalog(), "cancel_db2");
    EXPECT_EQ(SQLFreeStmt(stmt, SQL_CLOSE), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    EXPECT_EQ(Connection.SelectOne(), "1");
    EXPECT_EQ(DatabaseName(), "cancel_db2");
    EXPECT_EQ(CurrentCatalog(), "cancel_db2");
}

INSTANTIATE_TEST_SUITE_P(Script, CancelledDatabaseChange, ::testing::ValuesIn(DatabaseCases()), StreamCaseName);

}  // namespace
}  // namespace halvik
