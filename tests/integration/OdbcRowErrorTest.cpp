// Rows, then a server error in the same answer, through the unixODBC driver manager and the
// driver: every row the server sent before its error reaches the application, in order and with
// its values, whatever the rowset size, the fetch path (direct into bound buffers, or through
// the store), bound columns or SQLGetData, forward-only or static. The rowsets up to the last
// good row come with SQL_SUCCESS (the last one cut short there); the next fetch fails with the
// server's error (HY000, its number as the native error, its text), once; then the result has
// ended, and the connection runs the next statement.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/RowsThenError.h"
#include "tests/support/RowsThenRefused.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

// The answers the server has a script for; {0, 0} has the error before the first row, and the
// last holds its end back half a second, so that the connection stays busy with it.
const TRowsThenError kAnswers[] = {{24, 0},   {25, 0}, {26, 0}, {300, 0},
                                   {1000, 0}, {30, 4}, {0, 0},  {300, 0, 500}};

// Answers with a row whose row version the driver refuses after their good rows (25 and 50 put
// it first in a block of the default 25 rows).
const TRowsThenRefused kRefused[] = {{1, 0}, {24, 0}, {25, 0}, {26, 0}, {50, 0}, {300, 4}};

// Room for s (varchar(20)) and its NUL: the length a bound text column needs to go direct.
constexpr SQLLEN TextRoom = 21;

enum class TCursor {
    Forward,           // forward-only, bookmarks off: bound columns go direct (rowsets above one)
    ForwardBookmarks,  // forward-only, bookmarks on: every row through the store
    Static,
};

enum class TColumns {
    Bound,    // a and s bound
    GetData,  // s by SQLGetData of the current row; a bound, or by SQLGetData too for a rowset of one
};

struct TCase {
    TRowsThenError Answer;
    SQLULEN Rowset;
    TCursor Cursor;
    TColumns Columns;
};

std::string RowText(int32_t a, SQLLEN indicator, const char* s) {
    return std::to_string(a) + " | " + (indicator == SQL_NULL_DATA ? std::string("NULL") : std::string(s));
}

// The diagnostic records of a handle as "STATE native text".
std::vector<std::string> RowDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<std::string> out;
    for (const TDiagRecord& record : DiagRecords(type, handle)) {
        out.push_back(record.State + " " + std::to_string(record.Native) + " " + record.Text);
    }
    return out;
}

// The record the server's error leaves: HY000, its number, its text (after the driver's
// prefixes).
void ExpectServerError(const std::vector<std::string>& records, const TRowsThenError& answer) {
    ASSERT_EQ(records.size(), 1u) << testing::PrintToString(records);
    const std::string head = "HY000 " + std::to_string(RowsThenErrorNumber) + " ";
    EXPECT_EQ(records[0].rfind(head, 0), 0u) << records[0];
    const std::string text = RowsThenErrorMessage(answer);
    EXPECT_EQ(records[0].substr(records[0].size() - std::min(records[0].size(), text.size())), text)
        << records[0];
}

class OdbcRowsThenError : public ServerSuite<OdbcRowsThenError>, public testing::WithParamInterface<TCase> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Auth = "negotiate";
        for (const TRowsThenError& answer : kAnswers) {
            options.Script += RowsThenErrorRule(answer);
        }
        for (const TRowsThenRefused& answer : kRefused) {
            options.Script += RowsThenRefusedRule(answer);
        }
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(
            Env, Dbc, std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};" + Server->ConnectionKeys()));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        DisconnectDriver(Env, Dbc);
    }

    SQLRETURN Exec(const std::string& sql) {
        return SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }

    // Another statement on the connection runs while Stmt's answer is still being read.
    void ExpectAnotherStatementRuns() {
        SQLHSTMT other = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &other), SQL_SUCCESS);
        ASSERT_EQ(SQLExecDirect(other, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 43")), SQL_NTS),
                  SQL_SUCCESS)
            << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, other));
        ASSERT_EQ(SQLFetch(other), SQL_SUCCESS);
        SQLINTEGER value = 0;
        EXPECT_EQ(SQLGetData(other, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 43);
        SQLFreeHandle(SQL_HANDLE_STMT, other);
    }

    // The connection runs the next statement: the answer after the error is read away.
    void ExpectNextStatementRuns() {
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        const SQLULEN one = 1;
        SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(one), 0);
        SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
        SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
        ASSERT_EQ(Exec("select 42"), SQL_SUCCESS)
            << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
        SQLINTEGER value = 0;
        EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

TEST_P(OdbcRowsThenError, EveryRowThenTheErrorOnceAndTheConnectionGoesOn) {
    const TCase& c = GetParam();
    const SQLULEN rowset = c.Rowset;
    const auto set = [&](SQLINTEGER attribute, SQLPOINTER value) {
        ASSERT_EQ(SQLSetStmtAttr(Stmt, attribute, value, 0), SQL_SUCCESS) << attribute;
    };
    set(SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(
                                  c.Cursor == TCursor::Static ? SQL_CURSOR_STATIC : SQL_CURSOR_FORWARD_ONLY));
    set(SQL_ATTR_USE_BOOKMARKS,
        reinterpret_cast<SQLPOINTER>(c.Cursor == TCursor::ForwardBookmarks ? SQL_UB_VARIABLE : SQL_UB_OFF));
    set(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset));
    std::vector<SQLUSMALLINT> statuses(rowset);
    SQLULEN fetched = 0;
    set(SQL_ATTR_ROW_STATUS_PTR, statuses.data());
    set(SQL_ATTR_ROWS_FETCHED_PTR, &fetched);
    std::vector<SQLINTEGER> a(rowset);
    std::vector<SQLLEN> aInd(rowset);
    std::vector<char> s(rowset * TextRoom);
    std::vector<SQLLEN> sInd(rowset);
    const bool bindA = c.Columns == TColumns::Bound || rowset > 1;
    if (bindA) {
        ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a.data(), 0, aInd.data()), SQL_SUCCESS);
    }
    if (c.Columns == TColumns::Bound) {
        ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, s.data(), TextRoom, sInd.data()), SQL_SUCCESS);
    }
    ASSERT_EQ(Exec(RowsThenErrorSql(c.Answer)), SQL_SUCCESS)
        << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));

    std::vector<std::string> rows;     // every row delivered, in order
    std::vector<SQLULEN> rowsetSizes;  // rows of each successful fetch
    std::vector<std::string> current;  // the current row by SQLGetData after each fetch
    std::vector<std::string> expectedCurrent;
    SQLRETURN rc = SQL_SUCCESS;
    for (int guard = 0; guard < 2000; ++guard) {
        fetched = 0;
        rc = SQLFetch(Stmt);
        if (rc != SQL_SUCCESS) {
            break;
        }
        rowsetSizes.push_back(fetched);
        for (SQLULEN i = 0; i < rowset; ++i) {
            EXPECT_EQ(statuses[i], i < fetched ? SQL_ROW_SUCCESS : SQL_ROW_NOROW) << i;
        }
        const size_t first = rows.size();
        for (SQLULEN i = 0; i < fetched; ++i) {
            if (c.Columns == TColumns::Bound) {
                rows.push_back(RowText(a[i], sInd[i], s.data() + i * TextRoom));
            } else if (bindA) {
                rows.push_back(std::to_string(a[i]));
            }
        }
        if (c.Columns == TColumns::GetData) {
            // The current row: the rowset's last (forward-only) or first (static).
            SQLINTEGER value = 0;
            SQLLEN valueInd = 0;
            char text[TextRoom] = {};
            SQLLEN textInd = 0;
            EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, &valueInd), SQL_SUCCESS);
            EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, &textInd), SQL_SUCCESS);
            current.push_back(RowText(value, textInd, text));
            const size_t at = c.Cursor == TCursor::Static ? first : first + fetched - 1;
            expectedCurrent.push_back(RowsThenErrorRow(static_cast<int32_t>(at + 1)));
            if (!bindA) {
                rows.push_back(current.back());
            }
        }
    }

    // Every row, in order, in full rowsets but the last.
    std::vector<std::string> expected;
    for (int32_t i = 1; i <= c.Answer.Rows; ++i) {
        expected.push_back(c.Columns == TColumns::Bound || !bindA ? RowsThenErrorRow(i) : std::to_string(i));
    }
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(current, expectedCurrent);
    ASSERT_FALSE(rowsetSizes.empty());
    for (size_t k = 0; k + 1 < rowsetSizes.size(); ++k) {
        EXPECT_EQ(rowsetSizes[k], rowset) << "fetch " << k;
    }
    EXPECT_EQ(rowsetSizes.size(), (static_cast<size_t>(c.Answer.Rows) + rowset - 1) / rowset);

    // Then the server's error, once; then the result has ended.
    ASSERT_EQ(rc, SQL_ERROR);
    ExpectServerError(RowDiagnostics(SQL_HANDLE_STMT, Stmt), c.Answer);
    SQLINTEGER value = 0;
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"24000"});
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA) << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
    if (c.Cursor == TCursor::Static) {
        // A static cursor keeps the rows read before the error.
        ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_ABSOLUTE, c.Answer.Rows), SQL_SUCCESS)
            << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(fetched, 1u);
        char text[TextRoom] = {};
        SQLLEN textInd = 0;
        EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, &textInd), SQL_SUCCESS);
        EXPECT_EQ(RowText(value, textInd, text), RowsThenErrorRow(c.Answer.Rows));
        EXPECT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_ABSOLUTE, c.Answer.Rows + 1), SQL_NO_DATA);
    }
    ExpectNextStatementRuns();
}

std::vector<TCase> Cases() {
    std::vector<TCase> cases;
    for (const TRowsThenError& answer : kAnswers) {
        if (answer.Rows == 0 || answer.DoneDelayMs > 0) {
            continue;
        }
        for (const SQLULEN rowset : {SQLULEN{1}, SQLULEN{7}, SQLULEN{1000}}) {
            for (const TCursor cursor : {TCursor::Forward, TCursor::ForwardBookmarks, TCursor::Static}) {
                for (const TColumns columns : {TColumns::Bound, TColumns::GetData}) {
                    if (cursor == TCursor::ForwardBookmarks && columns == TColumns::GetData) {
                        continue;  // SQLGetData reads the same row buffer with bookmarks off
                    }
                    cases.push_back({answer, rowset, cursor, columns});
                }
            }
        }
    }
    return cases;
}

std::string CaseName(const testing::TestParamInfo<TCase>& info) {
    const TCase& c = info.param;
    static const char* const cursors[] = {"Forward", "ForwardBookmarks", "Static"};
    return "Rows" + std::to_string(c.Answer.Rows) + "After" + std::to_string(c.Answer.RowsAfter) + "Rowset" +
           std::to_string(c.Rowset) + cursors[static_cast<int>(c.Cursor)] +
           (c.Columns == TColumns::Bound ? "Bound" : "GetData");
}

INSTANTIATE_TEST_SUITE_P(Answers, OdbcRowsThenError, testing::ValuesIn(Cases()), CaseName);

// An error before the first row fails the execution itself; the connection goes on.
TEST_F(OdbcRowsThenError, AnErrorBeforeTheFirstRowFailsTheExecution) {
    const TRowsThenError answer{0, 0};
    ASSERT_EQ(Exec(RowsThenErrorSql(answer)), SQL_ERROR);
    ExpectServerError(RowDiagnostics(SQL_HANDLE_STMT, Stmt), answer);
    ExpectNextStatementRuns();
}

// A static cursor asked for its last rowset reads every row to find it and meets the error on
// the way: that fetch fails with it; the rows before it stay, and the next fetches find them.
TEST_F(OdbcRowsThenError, AStaticCursorsLastRowsetAfterTheError) {
    const TRowsThenError answer{300, 0};
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(Exec(RowsThenErrorSql(answer)), SQL_SUCCESS);
    ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_LAST, 0), SQL_ERROR);
    ExpectServerError(RowDiagnostics(SQL_HANDLE_STMT, Stmt), answer);
    for (const auto& [orientation, row] :
         {std::pair{SQL_FETCH_LAST, 300}, std::pair{SQL_FETCH_FIRST, 1}, std::pair{SQL_FETCH_LAST, 300}}) {
        ASSERT_EQ(SQLFetchScroll(Stmt, static_cast<SQLSMALLINT>(orientation), 0), SQL_SUCCESS)
            << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
        SQLINTEGER value = 0;
        char text[TextRoom] = {};
        SQLLEN textInd = 0;
        EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, &textInd), SQL_SUCCESS);
        EXPECT_EQ(RowText(value, textInd, text), RowsThenErrorRow(row));
    }
    ExpectNextStatementRuns();
}

// Closing the cursor before the fetch that would fail drops the error with the rest of the
// result: the connection goes on, and the next result has no stale error.
TEST_F(OdbcRowsThenError, ClosingBeforeTheErrorDropsIt) {
    const TRowsThenError answer{26, 0};
    const SQLULEN rowset = 7;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0),
              SQL_SUCCESS);
    std::vector<SQLINTEGER> a(rowset);
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a.data(), 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(Exec(RowsThenErrorSql(answer)), SQL_SUCCESS);
    for (const SQLULEN rows : {7, 7, 7, 5}) {
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        EXPECT_EQ(fetched, rows);
    }
    ExpectNextStatementRuns();
}

// Another statement on the connection while the first one's answer, error included, is still
// being read: it runs (the first one's rows go into its store), and the first one goes on with
// every row, then the error.
TEST_F(OdbcRowsThenError, AnotherStatementBeforeTheErrorLeavesItToTheFirst) {
    const TRowsThenError answer{300, 0, 500};
    const SQLULEN rowset = 7;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0),
              SQL_SUCCESS);
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    std::vector<SQLINTEGER> a(rowset);
    std::vector<char> s(rowset * TextRoom);
    std::vector<SQLLEN> sInd(rowset);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a.data(), 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, s.data(), TextRoom, sInd.data()), SQL_SUCCESS);
    ASSERT_EQ(Exec(RowsThenErrorSql(answer)), SQL_SUCCESS);
    std::vector<std::string> rows;
    const auto take = [&] {
        for (SQLULEN i = 0; i < fetched; ++i) {
            rows.push_back(RowText(a[i], sInd[i], s.data() + i * TextRoom));
        }
    };
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    take();

    ExpectAnotherStatementRuns();

    SQLRETURN rc = SQL_SUCCESS;
    for (int guard = 0; guard < 100; ++guard) {
        rc = SQLFetch(Stmt);
        if (rc != SQL_SUCCESS) {
            break;
        }
        take();
    }
    std::vector<std::string> expected;
    for (int32_t i = 1; i <= answer.Rows; ++i) {
        expected.push_back(RowsThenErrorRow(i));
    }
    EXPECT_EQ(rows, expected);
    ASSERT_EQ(rc, SQL_ERROR);
    ExpectServerError(RowDiagnostics(SQL_HANDLE_STMT, Stmt), answer);
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    ExpectNextStatementRuns();
}

// Another statement on the connection while the first one's rows, a refused value among them,
// are still unread: it runs, and the first one goes on with every row before the refused one,
// then the refusal. One-row rowsets put the refused row first in the block it is read with.
TEST_F(OdbcRowsThenError, AnotherStatementBeforeARefusedValueLeavesItToTheFirst) {
    for (const TRowsThenRefused& answer : kRefused) {
        SCOPED_TRACE(testing::PrintToString(answer));
        SQLINTEGER a = 0;
        ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, &a, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(Exec(RowsThenRefusedSql(answer)), SQL_SUCCESS)
            << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
        std::vector<int32_t> rows;
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        rows.push_back(a);

        ExpectAnotherStatementRuns();

        SQLRETURN rc = SQL_SUCCESS;
        for (int guard = 0; guard < 1000; ++guard) {
            rc = SQLFetch(Stmt);
            if (rc != SQL_SUCCESS) {
                break;
            }
            rows.push_back(a);
        }
        std::vector<int32_t> expected;
        for (int32_t i = 1; i <= answer.Rows; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(rows, expected);
        ASSERT_EQ(rc, SQL_ERROR);
        const std::vector<std::string> records = RowDiagnostics(SQL_HANDLE_STMT, Stmt);
        ASSERT_EQ(records.size(), 1u) << testing::PrintToString(records);
        EXPECT_NE(records[0].find(RowsThenRefusedMessage), std::string::npos) << records[0];
        EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        ExpectNextStatementRuns();
    }
}

// A value the driver refuses to store (a row version of 4 bytes) after good rows: every row
// before it reaches the application, in bound buffers written directly or through the store,
// the rowset that holds it cut short there; the next fetch fails with the refusal (HY000), once;
// then the result has ended, and the connection runs the next statement.
TEST_F(OdbcRowsThenError, RowsBeforeARefusedValueThenTheRefusalOnce) {
    for (const TRowsThenRefused& answer : kRefused) {
        for (const SQLULEN rowset : {SQLULEN{1}, SQLULEN{7}, SQLULEN{1000}}) {
            for (const TCursor cursor : {TCursor::Forward, TCursor::ForwardBookmarks, TCursor::Static}) {
                SCOPED_TRACE(testing::PrintToString(answer) + ", rowset " + std::to_string(rowset) +
                             ", cursor " + std::to_string(static_cast<int>(cursor)));
                ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE,
                                         reinterpret_cast<SQLPOINTER>(cursor == TCursor::Static
                                                                          ? SQL_CURSOR_STATIC
                                                                          : SQL_CURSOR_FORWARD_ONLY),
                                         0),
                          SQL_SUCCESS);
                ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS,
                                         reinterpret_cast<SQLPOINTER>(
                                             cursor == TCursor::ForwardBookmarks ? SQL_UB_VARIABLE : SQL_UB_OFF),
                                         0),
                          SQL_SUCCESS);
                ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0),
                          SQL_SUCCESS);
                SQLULEN fetched = 0;
                ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
                std::vector<SQLINTEGER> a(rowset);
                std::vector<char> s(rowset * TextRoom);
                std::vector<SQLLEN> sInd(rowset);
                std::vector<uint8_t> v(rowset * 8);
                std::vector<SQLLEN> vInd(rowset);
                ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a.data(), 0, nullptr), SQL_SUCCESS);
                ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, s.data(), TextRoom, sInd.data()), SQL_SUCCESS);
                ASSERT_EQ(SQLBindCol(Stmt, 4, SQL_C_BINARY, v.data(), 8, vInd.data()), SQL_SUCCESS);
                ASSERT_EQ(Exec(RowsThenRefusedSql(answer)), SQL_SUCCESS)
                    << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
                std::vector<std::string> rows;
                SQLRETURN rc = SQL_SUCCESS;
                for (int guard = 0; guard < 1000; ++guard) {
                    fetched = 0;
                    rc = SQLFetch(Stmt);
                    if (rc != SQL_SUCCESS) {
                        break;
                    }
                    for (SQLULEN i = 0; i < fetched; ++i) {
                        uint64_t version = 0;
                        for (size_t k = 0; k < 8; ++k) {
                            version = (version << 8) | v[i * 8 + k];
                        }
                        rows.push_back(RowText(a[i], sInd[i], s.data() + i * TextRoom) + " | " +
                                       std::to_string(vInd[i]) + ":" + std::to_string(version));
                    }
                }
                std::vector<std::string> expected;
                for (int32_t i = 1; i <= answer.Rows; ++i) {
                    expected.push_back(
                        std::to_string(i) + " | " +
                        (RowsThenRefusedTextIsNull(i) ? std::string("NULL") : RowsThenRefusedText(i)) +
                        " | 8:" + std::to_string(i));
                }
                EXPECT_EQ(rows, expected);
                ASSERT_EQ(rc, SQL_ERROR);
                const std::vector<std::string> records = RowDiagnostics(SQL_HANDLE_STMT, Stmt);
                ASSERT_EQ(records.size(), 1u) << testing::PrintToString(records);
                EXPECT_EQ(records[0].rfind("HY000 ", 0), 0u) << records[0];
                EXPECT_NE(records[0].find(RowsThenRefusedMessage), std::string::npos) << records[0];
                EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA)
                    << testing::PrintToString(RowDiagnostics(SQL_HANDLE_STMT, Stmt));
                ExpectNextStatementRuns();
            }
        }
    }
}

}  // namespace
}  // namespace halvik::test
