// The driver's statement exports called in-process against the test server (no driver manager
// in between, which would answer some calls itself): the state table, and SQLCancel from a
// second thread while a call runs on the statement (the call in progress ends with HY008 and
// cleans up itself, and the connection goes on), which ThreadSanitizer sees whole.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

constexpr int BenchRows = 300000;

std::vector<std::string> States(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<std::string> states;
    for (SQLSMALLINT n = 1;; ++n) {
        SQLCHAR state[6] = {};
        SQLCHAR message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, n, state, &native, message, sizeof(message), &length))) {
            break;
        }
        states.push_back(reinterpret_cast<char*>(state));
    }
    return states;
}

class Direct : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::TestServerOptions options;
        options.Auth = "plain";
        options.Password = "";
        options.ExtraArgs = {"--bench-rows", std::to_string(BenchRows)};
        Server = new test::TestServer(options);
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        std::string text = "Server=" + Server->Host() + ";Port=" + std::to_string(Server->Port()) +
                           ";UID=" + Server->User() + ";PWD=;";
        const SQLRETURN rc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }
    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        SQLDisconnect(Dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, Env);
    }
    SQLRETURN Exec(const char* sql) {
        return SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    }
    // The connection still answers: a new statement text runs and fetches on the same handle.
    void ExpectUsable() {
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        ASSERT_EQ(Exec("select 41 + 1"), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        SQLINTEGER value = 0;
        EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    }

    static test::TestServer* Server;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};
test::TestServer* Direct::Server = nullptr;

// One fetch of the whole table into bound arrays; the second thread cancels it on the way.
TEST_F(Direct, CancelFromAnotherThreadEndsALongFetchWithHY008) {
    std::vector<SQLINTEGER> ids(BenchRows);
    std::vector<SQLLEN> indicators(BenchRows);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(BenchRows), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, ids.data(), 0, indicators.data()), SQL_SUCCESS);
    ASSERT_EQ(Exec("select * from bench_rows"), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
    });
    const SQLRETURN rc = SQLFetch(Stmt);
    canceller.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY008"});
    ExpectUsable();
}

// A statement the server keeps running: the execution ends with HY008 long before the delay.
TEST_F(Direct, CancelFromAnotherThreadEndsARunningExecution) {
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
    });
    const auto start = std::chrono::steady_clock::now();
    const SQLRETURN rc = Exec("waitfor delay '00:00:20' select 1");
    canceller.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY008"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ExpectUsable();
}

// The ODBC 2 fetch: SQL_ROWSET_SIZE rows into the bound arrays, the count and the statuses
// into its arguments; SQL_ATTR_ROW_ARRAY_SIZE is another setting and stays.
TEST_F(Direct, ExtendedFetchUsesTheRowsetSizeAndItsArguments) {
    ASSERT_EQ(Exec("create table t_ext (a int)"), SQL_SUCCESS);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Exec(("insert into t_ext values (" + std::to_string(i) + ")").c_str()), SQL_SUCCESS);
    }
    SQLINTEGER a[3] = {};
    SQLLEN ind[3] = {};
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a, 0, ind), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a from t_ext order by a"), SQL_SUCCESS);
    SQLULEN rows = 0;
    SQLUSMALLINT statuses[3] = {};
    ASSERT_EQ(SQLExtendedFetch(Stmt, SQL_FETCH_NEXT, 0, &rows, statuses), SQL_SUCCESS);
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(a[2], 2);
    ASSERT_EQ(SQLExtendedFetch(Stmt, SQL_FETCH_NEXT, 0, &rows, statuses), SQL_SUCCESS);
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(a[1], 4);
    EXPECT_EQ(statuses[2], SQL_ROW_NOROW);
    EXPECT_EQ(SQLExtendedFetch(Stmt, SQL_FETCH_NEXT, 0, &rows, statuses), SQL_NO_DATA);
    SQLULEN arraySize = 0;
    ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, &arraySize, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(arraySize, 1u);
}

// The state table: every statement export that checks the state, called in every state a
// statement reaches, with the driver's own answer (no driver manager in between).
TEST_F(Direct, StateTableGivesEachExportsAnswerInEachState) {
    ASSERT_EQ(Exec("create table t_state_table (a int)"), SQL_SUCCESS);
    ASSERT_EQ(Exec("insert into t_state_table values (1)"), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    enum TReach { Inactive, Parsed, Executed, Fetching, Fetched, NeedData };
    const char* names[] = {"Inactive", "Parsed", "Executed", "Fetching", "Fetched", "NeedData"};
    SQLLEN daeInd = SQL_DATA_AT_EXEC;
    SQLINTEGER token = 0;
    const auto reach = [&](SQLHSTMT s, TReach state) {
        const auto run = [&](const char* sql) {
            return SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
        };
        switch (state) {
            case Inactive:
                break;
            case Parsed:
                ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select a from t_state_table")),
                                     SQL_NTS),
                          SQL_SUCCESS);
                break;
            case Executed:
                ASSERT_EQ(run("insert into t_state_table values (2)"), SQL_SUCCESS);
                break;
            case Fetching:
                ASSERT_EQ(run("select a from t_state_table"), SQL_SUCCESS);
                break;
            case Fetched:
                ASSERT_EQ(run("select a from t_state_table"), SQL_SUCCESS);
                while (SQLFetch(s) == SQL_SUCCESS) {
                }
                break;
            case NeedData:
                ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &token, 0, &daeInd),
                          SQL_SUCCESS);
                ASSERT_EQ(run("insert into t_state_table values (?)"), SQL_NEED_DATA);
                break;
        }
    };
    struct TCall {
        const char* name;
        std::function<SQLRETURN(SQLHSTMT)> call;
        // The answer in Inactive, Parsed, Executed, Fetching, Fetched, NeedData: the return
        // code and the SQLSTATE posted ("" for none).
        std::array<std::pair<SQLRETURN, const char*>, 6> expected;
    };
    const std::pair<SQLRETURN, const char*> ok{SQL_SUCCESS, ""}, noData{SQL_NO_DATA, ""},
        needData{SQL_NEED_DATA, ""}, hy010{SQL_ERROR, "HY010"}, s24000{SQL_ERROR, "24000"}, hy011{SQL_ERROR, "HY011"};
    SQLULEN value = 0;
    SQLSMALLINT count = 0;
    SQLPOINTER named = nullptr;
    char piece[] = "1234";
    const TCall calls[] = {
        {"SQLExecute", [](SQLHSTMT s) { return SQLExecute(s); }, {hy010, ok, ok, s24000, s24000, hy010}},
        {"SQLPrepare",
         [](SQLHSTMT s) { return SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 1")), SQL_NTS); },
         {ok, ok, ok, s24000, s24000, ok}},
        {"SQLCloseCursor", [](SQLHSTMT s) { return SQLCloseCursor(s); }, {s24000, s24000, s24000, ok, ok, s24000}},
        {"SQLFreeStmt(SQL_CLOSE)", [](SQLHSTMT s) { return SQLFreeStmt(s, SQL_CLOSE); }, {ok, ok, ok, ok, ok, ok}},
        {"SQLFetch", [](SQLHSTMT s) { return SQLFetch(s); }, {hy010, hy010, s24000, ok, noData, hy010}},
        {"SQLNumParams", [&](SQLHSTMT s) { return SQLNumParams(s, &count); }, {hy010, ok, ok, ok, ok, ok}},
        {"SQLParamData", [&](SQLHSTMT s) { return SQLParamData(s, &named); },
         {hy010, hy010, hy010, hy010, hy010, needData}},
        // Before SQLParamData has named a value there is nothing to put data into.
        {"SQLPutData", [&](SQLHSTMT s) { return SQLPutData(s, piece, 4); },
         {hy010, hy010, hy010, hy010, hy010, hy010}},
        {"SQLGetStmtAttr(ROW_NUMBER)",
         [&](SQLHSTMT s) { return SQLGetStmtAttr(s, SQL_ATTR_ROW_NUMBER, &value, 0, nullptr); },
         {s24000, s24000, s24000, s24000, s24000, s24000}},
        {"SQLSetStmtAttr(CURSOR_TYPE)",
         [](SQLHSTMT s) {
             return SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
         },
         {ok, ok, s24000, s24000, s24000, hy011}},
        {"SQLMoreResults", [](SQLHSTMT s) { return SQLMoreResults(s); },
         {noData, noData, noData, noData, noData, hy010}},
    };
    for (const TCall& c : calls) {
        for (int state = Inactive; state <= NeedData; ++state) {
            SCOPED_TRACE(std::string(c.name) + " in " + names[state]);
            SQLHSTMT s = SQL_NULL_HSTMT;
            ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &s), SQL_SUCCESS);
            reach(s, static_cast<TReach>(state));
            const auto [rc, sqlState] = c.expected[static_cast<size_t>(state)];
            EXPECT_EQ(c.call(s), rc);
            const auto states = States(SQL_HANDLE_STMT, s);
            if (*sqlState == '\0') {
                EXPECT_TRUE(states.empty()) << ::testing::PrintToString(states);
            } else {
                EXPECT_EQ(states, std::vector<std::string>{sqlState});
            }
            EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, s), SQL_SUCCESS);
        }
    }
}

}  // namespace
}  // namespace halvik
