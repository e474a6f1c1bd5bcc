// SQLCancel from a second thread while a call runs on the statement: the call in progress ends
// with HY008 and cleans up itself, and the connection goes on. The driver is called in-process
// (no driver manager) so that ThreadSanitizer sees both threads inside it.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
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

class Cancel : public testing::Test {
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
test::TestServer* Cancel::Server = nullptr;

// One fetch of the whole table into bound arrays; the second thread cancels it on the way.
TEST_F(Cancel, FromAnotherThreadEndsALongFetchWithHY008) {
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
TEST_F(Cancel, FromAnotherThreadEndsARunningExecution) {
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

}  // namespace
}  // namespace halvik
