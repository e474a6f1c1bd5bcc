// SQLSetPos through the unixODBC driver manager and the driver against the test server: a
// static cursor positioned on a row of its rowset (SQLGetData reads that row), refreshed (the
// bound buffers and row statuses filled again), rows fetched by bookmark through
// SQLBulkOperations, and the calls refused with their states.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

constexpr size_t Rowset = 3;

class Positioned : public test::ServerSuite<Positioned> {
public:
    static test::TestServerOptions SuiteOptions() { return {}; }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        FSetup.AddDataSource(
            "HalvikServer",
            {{"Server", Server->Host()}, {"Port", std::to_string(Server->Port())}, {"UID", Server->User()}});
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, "DSN=HalvikServer;PWD=" + Server->Password() + ";"));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        Table = "pos_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        MustExec("create table " + Table + " (k int primary key, v varchar(10) null)");
        for (int k = 1; k <= 5; ++k) {
            MustExec("insert into " + Table + " values (" + std::to_string(k) + ", 'v" + std::to_string(k) +
                     "')");
        }
    }

    void TearDown() override {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        }
        DisconnectDriver(Env, Dbc);
    }

    SQLRETURN Exec(const std::string& sql) { return ExecDirect(Stmt, sql); }
    void MustExec(const std::string& sql) { ASSERT_NO_FATAL_FAILURE(MustExecDirect(Stmt, sql)); }
    std::string State() {
        const auto states = States(SQL_HANDLE_STMT, Stmt);
        return states.empty() ? "" : states.front();
    }

    // A static cursor over the table in key order, rowset of three, k and v bound column-wise,
    // and the first rowset fetched.
    void OpenStatic() {
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(Rowset), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, Statuses, 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &Fetched, 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(Exec("select k, v from " + Table + " order by k")))
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, Keys, 0, KeyInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, Values, sizeof(Values[0]), ValueInd), SQL_SUCCESS);
        ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
        ASSERT_EQ(Fetched, Rowset);
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
    std::string Table;
    SQLUSMALLINT Statuses[Rowset] = {};
    SQLULEN Fetched = 0;
    SQLINTEGER Keys[Rowset] = {};
    SQLLEN KeyInd[Rowset] = {};
    char Values[Rowset][11] = {};
    SQLLEN ValueInd[Rowset] = {};
};

TEST_F(Positioned, PositionMakesTheRowCurrentForGetData) {
    OpenStatic();
    for (SQLSETPOSIROW row : {3, 1, 2}) {
        SCOPED_TRACE(row);
        ASSERT_EQ(SQLSetPos(Stmt, row, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
        char v[11] = {};
        SQLLEN ind = 0;
        ASSERT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, v, sizeof(v), &ind), SQL_SUCCESS) << State();
        EXPECT_EQ(std::string(v), "v" + std::to_string(row));
    }
    // The next rowset follows the rowset, not the positioned row.
    ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Keys[0], 4);
    EXPECT_EQ(Fetched, 2u);
    EXPECT_EQ(Statuses[2], SQL_ROW_NOROW);
}

// A forward-only cursor holds only its rowset's last row: that one can be positioned on.
TEST_F(Positioned, ForwardOnlyPositionsOnItsLastRowOnly) {
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(Rowset), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select k, v from " + Table + " order by k")));
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, Keys, 0, KeyInd), SQL_SUCCESS);
    ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetPos(Stmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    char v[11] = {};
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, v, sizeof(v), &ind), SQL_SUCCESS) << State();
    EXPECT_STREQ(v, "v3");
    for (const auto& [row, operation] :
         std::vector<std::pair<SQLSETPOSIROW, SQLUSMALLINT>>{
             {1, SQL_POSITION}, {3, SQL_REFRESH}, {3, SQL_UPDATE}, {3, SQL_DELETE}, {1, SQL_ADD}}) {
        EXPECT_EQ(SQLSetPos(Stmt, row, operation, SQL_LOCK_NO_CHANGE), SQL_ERROR);
        EXPECT_EQ(State(), "HYC00");
    }
}

TEST_F(Positioned, RefreshFillsTheBoundBuffersAgain) {
    OpenStatic();
    // The application scribbled over its buffers; one row, then the whole rowset, come back.
    for (size_t i = 0; i < Rowset; ++i) {
        Keys[i] = -1;
        std::strcpy(Values[i], "x");
        Statuses[i] = 99;
    }
    ASSERT_EQ(SQLSetPos(Stmt, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    EXPECT_EQ(Keys[1], 2);
    EXPECT_STREQ(Values[1], "v2");
    EXPECT_EQ(Statuses[1], SQL_ROW_SUCCESS);
    EXPECT_EQ(Keys[0], -1);
    EXPECT_EQ(Statuses[0], 99);
    ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    for (size_t i = 0; i < Rowset; ++i) {
        EXPECT_EQ(Keys[i], static_cast<SQLINTEGER>(i + 1));
        EXPECT_EQ(std::string(Values[i]), "v" + std::to_string(i + 1));
        EXPECT_EQ(Statuses[i], SQL_ROW_SUCCESS);
    }
    // Row 0 leaves the rowset's first row current.
    char v[11] = {};
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, v, sizeof(v), &ind), SQL_SUCCESS) << State();
    EXPECT_STREQ(v, "v1");
}

TEST_F(Positioned, RefusedCallsAndTheirStates) {
    // No cursor yet.
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0)));
    EXPECT_EQ(SQLSetPos(Stmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "HY010");
    OpenStatic();
    struct Case {
        SQLSETPOSIROW Row;
        SQLUSMALLINT Operation;
        SQLUSMALLINT Lock;
        const char* State;
    };
    const Case cases[] = {
        {1, SQL_POSITION, SQL_LOCK_EXCLUSIVE, "HYC00"},
        {1, SQL_POSITION, SQL_LOCK_UNLOCK, "HYC00"},
        {1, SQL_POSITION, 7, "HY092"},
        {1, 9, SQL_LOCK_NO_CHANGE, "HY092"},
        {0, SQL_POSITION, SQL_LOCK_NO_CHANGE, "HY109"},
        {Rowset + 1, SQL_POSITION, SQL_LOCK_NO_CHANGE, "HY107"},
        {1, SQL_UPDATE, SQL_LOCK_EXCLUSIVE, "HYC00"},
        {0, SQL_ADD, 9, "HY092"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Row) + "/" + std::to_string(c.Operation) + "/" +
                     std::to_string(c.Lock));
        EXPECT_EQ(SQLSetPos(Stmt, c.Row, c.Operation, c.Lock), SQL_ERROR);
        EXPECT_EQ(State(), c.State);
    }
    // A short last rowset: a row past the rows delivered.
    ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetPos(Stmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "HY109");
    // After the end: no rowset.
    ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_NO_DATA);
    EXPECT_EQ(SQLSetPos(Stmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "HY109");
    // A statement without a result.
    SQLFreeStmt(Stmt, SQL_CLOSE);
    MustExec("update " + Table + " set v = 'u' where k = 1");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("update " + Table + " set v = 'w' where k = 1")));
    EXPECT_EQ(SQLSetPos(Stmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "24000");
}

// Rows fetched by the bookmarks in the bound column 0 (variable-length bookmarks, the row's
// number), column-wise and row-wise; a bookmark that names no row is SQL_ROW_NOROW with 01S01.
TEST_F(Positioned, BulkFetchByBookmark) {
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0)));
    OpenStatic();
    SQLINTEGER marks[Rowset] = {};
    SQLLEN markInd[Rowset] = {};
    ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, marks, sizeof(SQLINTEGER), markInd), SQL_SUCCESS);
    ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS);
    EXPECT_EQ(marks[2], 3);
    // The refresh writes each row's own bookmark back.
    marks[1] = 0;
    ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    EXPECT_EQ(marks[1], 2);

    struct Case {
        SQLINTEGER Marks[Rowset];
        SQLRETURN Rc;
        SQLULEN Found;
        SQLINTEGER Keys[Rowset];  // 0: SQL_ROW_NOROW
    };
    const Case cases[] = {
        {{5, 1, 4}, SQL_SUCCESS, 3, {5, 1, 4}},
        {{5, 0, 2}, SQL_SUCCESS_WITH_INFO, 2, {5, 0, 2}},
        {{9, 0, 6}, SQL_ERROR, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Marks[0]);
        for (size_t i = 0; i < Rowset; ++i) {
            marks[i] = c.Marks[i];
            Keys[i] = -1;
        }
        EXPECT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), c.Rc) << State();
        EXPECT_EQ(Fetched, c.Found);
        for (size_t i = 0; i < Rowset; ++i) {
            if (c.Keys[i] == 0) {
                EXPECT_EQ(Statuses[i], SQL_ROW_NOROW) << i;
                EXPECT_EQ(Keys[i], -1) << i;
            } else {
                EXPECT_EQ(Statuses[i], SQL_ROW_SUCCESS) << i;
                EXPECT_EQ(Keys[i], c.Keys[i]) << i;
                EXPECT_EQ(std::string(Values[i]), "v" + std::to_string(c.Keys[i]));
            }
        }
        if (c.Rc != SQL_SUCCESS) {
            EXPECT_EQ(State(), "01S01");
        }
    }
    // The first row found is the current one.
    marks[0] = 4;
    marks[1] = 2;
    ASSERT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_SUCCESS_WITH_INFO);
    char v[11] = {};
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, v, sizeof(v), &ind), SQL_SUCCESS) << State();
    EXPECT_STREQ(v, "v4");

    // What SQLBulkOperations refuses.
    EXPECT_EQ(SQLBulkOperations(Stmt, 99), SQL_ERROR);
    EXPECT_EQ(State(), "HY092");
    // No cursor: closed (the driver manager's sequence error), or a statement without a result.
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_ERROR);
    EXPECT_EQ(State(), "HY010");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("update " + Table + " set v = 'w' where k = 1")));
    EXPECT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_ERROR);
    EXPECT_EQ(State(), "24000");
}

}  // namespace
}  // namespace halvik::test
