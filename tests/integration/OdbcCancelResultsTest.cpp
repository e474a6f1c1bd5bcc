// SQLCancel while a call moves through the two results of a batch, the driver's statement
// exports called in-process against the test server's scripted answers: the server holds the
// answer among the first result's rows, before that result's DONE or before the second result,
// and an attention there gets what a server still sends after it saw the attention (the rest of
// the rows, the DONE that ends the first result, the start of the second) before its
// acknowledgement, in the answer's last packet. Whatever the point, the cancelled call ends
// with HY008 or returns what it was asked for with the rest of the answer whole; closing the
// cursor succeeds; and the next statement reads exactly its own rows.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Common.h"
#include "tests/integration/CancelCalls.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

using test::RowHex;
using test::States;

// The batch's two results of one int column `a`: 1 to 40, then 101 to 120.
constexpr int FirstRows = 40;
constexpr int SecondFrom = 101;
constexpr int SecondTo = 120;
const char* const FormatA = " ee 0b00 0100 01 61 00 00000000 38 00";

// A DONE token of `status` and `count`, as the script's hex.
std::string DoneHex(unsigned status, int count) {
    char done[40];
    std::snprintf(done, sizeof(done), " fd %02x%02x 0000 %02x%02x0000", status & 0xFF, (status >> 8) & 0xFF,
                  count & 0xFF, (count >> 8) & 0xFF);
    return done;
}

// Where the server holds the batch's answer.
enum class THold { hoAmongRows, hoBeforeDone, hoBeforeSecond };

// `select a from TABLE`: the batch's answer held holdMs at `hold`. An attention during the hold
// gets, before its acknowledgement: among the rows, the first result's other rows and its DONE
// (more, count); before that DONE, the DONE; before the second result, that result's format and
// first five rows.
std::string BatchRule(const std::string& table, THold hold, int holdMs) {
    const std::string endFirst = DoneHex(0x11, FirstRows);
    const std::string second =
        FormatA + RowHex(SecondFrom, SecondTo) + DoneHex(0x10, SecondTo - SecondFrom + 1);
    std::string before;
    std::string after;
    std::string onAttention;
    switch (hold) {
        case THold::hoAmongRows:
            before = FormatA + RowHex(1, 30);
            after = RowHex(31, FirstRows) + endFirst;
            onAttention = after;
            break;
        case THold::hoBeforeDone:
            before = FormatA + RowHex(1, FirstRows);
            after = endFirst;
            onAttention = endFirst;
            break;
        case THold::hoBeforeSecond:
            before = FormatA + RowHex(1, FirstRows) + endFirst;
            onAttention = FormatA + RowHex(SecondFrom, SecondFrom + 4);
            break;
    }
    return "rule ^LANGUAGE select a from " + table + "$\n  times always\n  attention" + onAttention +
           "\n  tokens" + before + "\n  delay " + std::to_string(holdMs) + "\n  tokens" + after + second +
           "\nend\n";
}

// `select v from t_value_as_token`: one varchar column, rows 1 to 30 of short texts, except row
// 26, whose 229 bytes begin with a length of 227 and the body of an informational EED: read
// from its length byte on (0xE5, the EED token), it is a server message.
std::string ValueAsTokenRule() {
    const std::string message(206, 'x');
    // Length 227; number 227, state 1, class 10, SQL state 01000, status 0, transaction state 0, a
    // text of 206 bytes; no server or procedure name; line 0.
    std::string eed = "e300 e3000000 01 0a 05 3031303030 00 0000 ce00 ";
    for (const char c : message) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(c));
        eed += hex;
    }
    eed += " 00 00 0000";
    std::string rows;
    for (int i = 1; i <= 30; ++i) {
        if (i == 26) {
            rows += " d1 e5 " + eed;
        } else {
            char row[24];
            std::snprintf(row, sizeof(row), " d1 03 72%02x%02x", '0' + i / 10,
                          '0' + i % 10);  // "r" and two digits
            rows += row;
        }
    }
    return "rule ^LANGUAGE select v from t_value_as_token$\n  times always\n"
           "  tokens ee 0c00 0100 01 76 00 00000000 27 ff 00" +
           rows + DoneHex(0x10, 30) + "\nend\n";
}

// The suite's batches: three holds of 20 s (a call that waits for one is cancelled) and three of
// 1 s (a call that is cancelled without waiting reads on after it).
const struct {
    const char* table;
    THold hold;
    int holdMs;
} Batches[] = {
    {"t_rows_20s", THold::hoAmongRows, 20000},      {"t_done_20s", THold::hoBeforeDone, 20000},
    {"t_second_20s", THold::hoBeforeSecond, 20000}, {"t_rows_1s", THold::hoAmongRows, 1000},
    {"t_done_1s", THold::hoBeforeDone, 1000},       {"t_second_1s", THold::hoBeforeSecond, 1000},
};

class CancelAcrossResults : public test::ServerSuite<CancelAcrossResults> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        options.Trace = true;
        options.ExtraArgs = {"--bench-rows", "100"};
        for (const auto& batch : Batches) {
            options.Script += BatchRule(batch.table, batch.hold, batch.holdMs);
        }
        options.Script += ValueAsTokenRule();
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        ASSERT_NO_FATAL_FAILURE(test::ConnectDriver(Env, Dbc, Server->ConnectionKeys()));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }
    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        test::DisconnectDriver(Env, Dbc);
    }

    // One SQLFetch, then column 1 by SQLGetData into `value`; the fetch's return code.
    SQLRETURN FetchValue(SQLINTEGER& value) {
        const SQLRETURN rc = SQLFetch(Stmt);
        if (rc == SQL_SUCCESS) {
            EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        }
        return rc;
    }
    // Reads the rows of the current result from row `from` (1-based) on, which read `first`,
    // `first` + 1, ... up to `last`, and the result's end.
    void ExpectRows(int from, int first, int last) {
        for (int expected = first + from - 1; expected <= last; ++expected) {
            SQLINTEGER value = 0;
            ASSERT_EQ(FetchValue(value), SQL_SUCCESS)
                << "value " << expected << ' ' << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            ASSERT_EQ(value, expected);
        }
        ASSERT_EQ(SQLFetch(Stmt), SQL_NO_DATA) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    }
    // Reads `rows` rows of the first result (they read 1 to rows).
    void ReadFirst(int rows) {
        for (int expected = 1; expected <= rows; ++expected) {
            SQLINTEGER value = 0;
            ASSERT_EQ(FetchValue(value), SQL_SUCCESS) << "row " << expected;
            ASSERT_EQ(value, expected);
        }
    }
    // The cursor closes without a word, and the next statement reads exactly its rows.
    void ExpectCloseAndNextStatement() {
        EXPECT_EQ(SQLFreeStmt(Stmt, SQL_CLOSE), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_EQ(test::ExecDirect(Stmt, "select id from bench_rows where id <= 60 order by id"), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_NO_FATAL_FAILURE(ExpectRows(1, 1, 60));
        EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
        EXPECT_EQ(SQLFreeStmt(Stmt, SQL_CLOSE), SQL_SUCCESS);
    }

    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// A call that waits at the hold: the SQLFetch of row 26 (which waits for the rest of its block
// of 25 among the rows, for the token after row 40 before the DONE), or SQLMoreResults before
// the second result. SQLCancel 0.3 s into the wait: the attention goes out, the server sends the
// rest it owes and the acknowledgement, and the call ends with HY008 at once.
TEST_F(CancelAcrossResults, ACallWaitingAtTheHoldEndsWithHY008) {
    const struct {
        const char* table;
        bool moreResults;  // else SQLFetch of row 26
    } cases[] = {{"t_rows_20s", false}, {"t_done_20s", false}, {"t_second_20s", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string select = std::string("select a from ") + c.table;
        ASSERT_EQ(test::ExecDirect(Stmt, select), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_NO_FATAL_FAILURE(ReadFirst(c.moreResults ? FirstRows : 25));
        if (c.moreResults) {
            ASSERT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
        }
        const std::chrono::milliseconds waited = test::CancelHeldCall(
            Stmt, *Server, [&] { return c.moreResults ? SQLMoreResults(Stmt) : SQLFetch(Stmt); });
        RecordProperty(std::string(c.table) + "_ms_after_cancel", static_cast<int>(waited.count()));
        ASSERT_NO_FATAL_FAILURE(ExpectCloseAndNextStatement());
    }
}

// A call that SQLCancel reaches as it begins (held there by the test hook) while the server holds
// the answer 1 s: SQLGetData of the first block's last row (it copies from the row in hand and
// completes), or, on the first result's last row, the SQLFetch that would end that result or
// SQLMoreResults. The call ends with HY008, or returns its answer and the rest of the batch reads
// whole after it.
TEST_F(CancelAcrossResults, ACallCancelledAsItBeginsEndsWithHY008OrLeavesTheAnswerWhole) {
    enum class TCall { GetData, Fetch, MoreResults };
    const struct {
        const char* table;
        TCall call;
    } cases[] = {
        {"t_rows_1s", TCall::GetData},     {"t_done_1s", TCall::GetData}, {"t_second_1s", TCall::GetData},
        {"t_second_1s", TCall::Fetch},     {"t_done_1s", TCall::Fetch},   {"t_second_1s", TCall::MoreResults},
        {"t_done_1s", TCall::MoreResults},
    };
    const char* const names[] = {"SQLGetData", "SQLFetch", "SQLMoreResults"};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + ": " + names[static_cast<int>(c.call)]);
        const std::string select = std::string("select a from ") + c.table;
        ASSERT_EQ(test::ExecDirect(Stmt, select), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // SQLGetData on row 25, the last of the first block (read before the hold); the others on
        // row 40, the first result's last.
        const int before = c.call == TCall::GetData ? 25 : FirstRows;
        if (c.call == TCall::GetData) {
            ASSERT_NO_FATAL_FAILURE(ReadFirst(before - 1));
            ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        } else {
            ASSERT_NO_FATAL_FAILURE(ReadFirst(before));
        }
        SQLINTEGER value = 0;
        const SQLRETURN rc = test::CancelCallHeldAt(Stmt, TBusyCallPoint::bcBegin, [&] {
            switch (c.call) {
                case TCall::GetData:
                    break;
                case TCall::Fetch:
                    return SQLFetch(Stmt);
                case TCall::MoreResults:
                    return SQLMoreResults(Stmt);
            }
            return SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
        });
        if (rc == SQL_ERROR) {
            EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY008"});
        } else if (c.call == TCall::GetData) {
            EXPECT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            EXPECT_EQ(value, before);
            ASSERT_NO_FATAL_FAILURE(ExpectRows(before + 1, 1, FirstRows));
            ASSERT_EQ(SQLMoreResults(Stmt), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            ASSERT_NO_FATAL_FAILURE(ExpectRows(1, SecondFrom, SecondTo));
            EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
        } else {
            // SQLFetch ended the first result; SQLMoreResults opened the second.
            EXPECT_EQ(rc, c.call == TCall::Fetch ? SQL_NO_DATA : SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            if (c.call == TCall::Fetch) {
                ASSERT_EQ(SQLMoreResults(Stmt), SQL_SUCCESS)
                    << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            }
            ASSERT_NO_FATAL_FAILURE(ExpectRows(1, SecondFrom, SecondTo));
            EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectCloseAndNextStatement());
    }
}

// A result closed after a block of 25 rows whose answer has all arrived (the 26th row's token
// read, its value not): closing reads the rest as rows, never a value's bytes as a token. Row 26
// holds the bytes of a server message from its length byte on; taken for a token, they reached
// the statement as a message of the server's.
TEST_F(CancelAcrossResults, ClosingAfterAFullBlockTakesNoValueForAToken) {
    ASSERT_EQ(test::ExecDirect(Stmt, "select v from t_value_as_token"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(ExpectCloseAndNextStatement());
}

// SQLCancel from another thread at any moment of SQLColumns and SQLTables, which read their
// query's answer and then open the rows they made: each call ends with HY008 or gives exactly its
// row; none comes back empty.
TEST_F(CancelAcrossResults, CatalogCallsCancelledAtAnyMomentGiveHY008OrTheirRows) {
    std::atomic<bool> done{false};
    std::thread canceller([this, &done] {
        while (!done.load()) {
            EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
            std::this_thread::yield();
        }
    });
    // A call's outcome: "HY008", or the rows its fetches gave (a fetch may be cancelled too).
    const auto run = [this](bool columns) -> std::string {
        const SQLRETURN rc =
            columns ? SQLColumns(Stmt, nullptr, 0, nullptr, 0, (SQLCHAR*)"bench_rows", SQL_NTS,
                                 (SQLCHAR*)"id", SQL_NTS)
                    : SQLTables(Stmt, nullptr, 0, nullptr, 0, (SQLCHAR*)"bench_rows", SQL_NTS, nullptr, 0);
        if (rc != SQL_SUCCESS) {
            return std::to_string(rc) + ' ' + ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        }
        std::string rows;
        for (;;) {
            const SQLRETURN fetched = SQLFetch(Stmt);
            if (fetched == SQL_NO_DATA) {
                return rows;
            }
            if (fetched != SQL_SUCCESS) {
                return rows + "fetch " + std::to_string(fetched) + ' ' +
                       ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            }
            char name[64] = {};
            SQLLEN length = 0;
            SQLGetData(Stmt, columns ? 4 : 3, SQL_C_CHAR, name, sizeof(name), &length);
            rows += std::string(name) + ';';
        }
    };
    std::vector<std::string> outcomes;
    for (int call = 0; call < 400; ++call) {
        outcomes.push_back(run(call % 2 == 0));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    done.store(true);
    canceller.join();
    int cancelled = 0;
    for (size_t call = 0; call < outcomes.size(); ++call) {
        const std::string& outcome = outcomes[call];
        const bool whole = outcome == (call % 2 == 0 ? "id;" : "bench_rows;");
        EXPECT_TRUE(whole || outcome == "-1 { \"HY008\" }" ||
                    outcome.find("fetch -1 { \"HY008\" }") != std::string::npos)
            << "call " << call << ": " << outcome;
        cancelled += whole ? 0 : 1;
    }
    RecordProperty("cancelled", cancelled);
}

}  // namespace
}  // namespace halvik
