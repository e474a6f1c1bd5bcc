// unixODBC's connection pool with an application that declares ODBC 3.80: a pooled
// SQLDisconnect never reaches the driver; the driver manager sets SQL_ATTR_RESET_CONNECTION
// instead and hands the same server session to the next connect with the same connection
// string. What one user left on that session must not reach the next one.
//
// The pool is process-wide and keyed by the connection string: each suite runs in a process of
// its own (one CTest test per suite) against a server of its own.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

SQLPOINTER IntAttr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// The built driver under a name of its own (unixODBC keeps a driver's odbcinst.ini entries
// for the process), pooled as the pool's users configure it.
TOdbcTestEnv PooledSetup() {
    return TOdbcTestEnv(DriverLibrary(), "Halvik ASE Pooled", {{"Threading", "1"}, {"CPTimeout", "120"}},
                        {{"Pooling", "Yes"}});
}

// What the application says in diagnostics: each record's SQLSTATE and native error.
std::string DiagText(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    for (const TDiagRecord& record : DiagRecords(type, handle)) {
        text += record.State + " (" + std::to_string(record.Native) + ") " + record.Text + "; ";
    }
    return text;
}

// One user of the application's connection handle: connects it at construction, disconnects it
// (back to the pool) when it goes. Each user connects the same handle again, as unixODBC 2.3.11
// leaks two iconv descriptors for every pooled connect with a new handle. Failures are test
// failures naming the SQLSTATEs.
class TUser {
public:
    TUser(SQLHDBC dbc, const std::string& connectionString) : FDbc(dbc) {
        std::string text = connectionString;
        const SQLRETURN rc = SQLDriverConnect(FDbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        FConnected = SQL_SUCCEEDED(rc);
        EXPECT_TRUE(FConnected) << DiagText(SQL_HANDLE_DBC, FDbc);
    }
    ~TUser() {
        if (FConnected) {
            EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS) << DiagText(SQL_HANDLE_DBC, FDbc);
        }
    }
    TUser(const TUser&) = delete;
    TUser& operator=(const TUser&) = delete;

    SQLHDBC Dbc() const { return FDbc; }
    bool IsConnected() const { return FConnected; }

    // Runs sql, which must succeed, and frees its statement.
    void Exec(const std::string& sql) {
        SQLHSTMT stmt = Statement();
        const SQLRETURN rc = SQLExecDirect(stmt, Text(sql), SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << ": " << DiagText(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    // Every row of a query, each as its columns' text.
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        SQLHSTMT stmt = Statement();
        if (!SQL_SUCCEEDED(SQLExecDirect(stmt, Text(sql), SQL_NTS))) {
            ADD_FAILURE() << sql << ": " << DiagText(SQL_HANDLE_STMT, stmt);
        } else {
            SQLSMALLINT columns = 0;
            SQLNumResultCols(stmt, &columns);
            while (SQL_SUCCEEDED(SQLFetch(stmt))) {
                std::vector<std::string>& row = rows.emplace_back();
                for (SQLUSMALLINT column = 1; column <= columns; ++column) {
                    char value[256] = {};
                    SQLLEN indicator = 0;
                    SQLGetData(stmt, column, SQL_C_CHAR, value, sizeof(value), &indicator);
                    row.emplace_back(indicator == SQL_NULL_DATA ? "NULL" : value);
                }
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return rows;
    }
    std::string Value(const std::string& sql) {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? std::string("(no row)") : rows[0][0];
    }
    SQLUINTEGER Attribute(SQLINTEGER attribute) {
        SQLUINTEGER value = 99;
        EXPECT_EQ(SQLGetConnectAttr(FDbc, attribute, &value, 0, nullptr), SQL_SUCCESS);
        return value;
    }
    SQLHSTMT Statement() {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
        return stmt;
    }
    static SQLCHAR* Text(const std::string& sql) {
        return reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str()));
    }

private:
    SQLHDBC FDbc = SQL_NULL_HDBC;
    bool FConnected = false;
};

// An ODBC 3.80 application of the pooled driver.
template <typename Suite>
class PooledSuite : public ServerSuite<Suite> {
protected:
    void SetUp() override {
        ASSERT_TRUE(this->Server->IsRunning()) << this->Server->StartError();
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        ASSERT_EQ(SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, IntAttr(SQL_OV_ODBC3_80), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &OtherDbc), SQL_SUCCESS);
    }
    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_DBC, OtherDbc);
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, Env);
    }

    // The connection string of the pooled users, and one that reaches the same server as
    // another pool entry: a session of its own.
    std::string Pooled() const { return "DRIVER={Halvik ASE Pooled};" + this->Server->ConnectionKeys(); }
    std::string Other() const { return Pooled() + "Connection Timeout=20;"; }

    TOdbcTestEnv Setup = PooledSetup();
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;       // the pooled users'
    SQLHDBC OtherDbc = SQL_NULL_HDBC;  // another session's
};

class PoolReset : public PooledSuite<PoolReset> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        // A write that meets another session's open transaction fails after a second (12205).
        options.ExtraArgs = {"--lock-wait", "1"};
        return options;
    }
};

TEST_F(PoolReset, NextUserFindsTheSessionAsTheConnectLeftIt) {
    TUser setup(OtherDbc, Other());
    setup.Exec("create table pool_rows (id int)");
    setup.Exec(
        "insert into pool_rows values (1) insert into pool_rows values (2) insert into pool_rows values (3)");
    setup.Exec("create database pool_other");
    const std::string home = Server->Database();

    std::string spid;
    {
        // The last user leaves another database, chained mode, a row-count limit, a text size,
        // another isolation level, a manual-commit transaction holding a row and its lock, and a
        // cursor with rows unread.
        TUser last(Dbc, Pooled());
        spid = last.Value("select @@spid");
        last.Exec("use pool_other");
        last.Exec("set chained on");
        last.Exec("set rowcount 1");
        last.Exec("set textsize 10");
        // A level the driver does not know of: the reset sends the connect's whatever it believes.
        last.Exec("set transaction isolation level serializable");
        ASSERT_EQ(SQLSetConnectAttr(last.Dbc(), SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0),
                  SQL_SUCCESS);
        last.Exec("insert into " + home + "..pool_rows values (99)");
        SQLHSTMT open = last.Statement();
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLExecDirect(open, TUser::Text("select id from " + home + "..pool_rows"), SQL_NTS)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(open)));
    }
    // While the session waits in the pool its transaction holds nothing: another session's
    // write goes through at once (12205 after the server's lock wait otherwise).
    setup.Exec("insert into pool_rows values (4)");

    {
        TUser next(Dbc, Pooled());
        EXPECT_EQ(next.Value("select @@spid"), spid) << "the pool handed out another session";
        EXPECT_EQ(next.Attribute(SQL_ATTR_AUTOCOMMIT), static_cast<SQLUINTEGER>(SQL_AUTOCOMMIT_ON));
        EXPECT_EQ(next.Attribute(SQL_ATTR_TXN_ISOLATION), static_cast<SQLUINTEGER>(SQL_TXN_READ_COMMITTED));
        const std::vector<std::vector<std::string>> session = {{"0", home, "0", "1", "2147483647", "0"}};
        EXPECT_EQ(
            next.Rows("select @@trancount, db_name(), @@tranchained, @@isolation, @@textsize, @@setrowcount"),
            session);
        // Every row, and the last user's uncommitted one gone.
        const std::vector<std::vector<std::string>> rows = {{"1"}, {"2"}, {"3"}, {"4"}};
        EXPECT_EQ(next.Rows("select id from pool_rows order by id"), rows);
    }
    // A session returned clean goes out again.
    TUser again(Dbc, Pooled());
    EXPECT_EQ(again.Value("select @@spid"), spid);
    EXPECT_EQ(again.Value("select db_name()"), home);
}

class PoolResetLostLink : public PooledSuite<PoolResetLostLink> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Trace = true;
        // The server goes away when the first reset arrives.
        options.Script = "rule ^LANGUAGE IF @@TRANCOUNT\n  close\nend\n";
        return options;
    }
};

// A reset that cannot be done leaves the connection dead, so the pool drops it: the next user
// gets a fresh session, which the pool then keeps.
TEST_F(PoolResetLostLink, NextUserGetsAFreshSession) {
    std::string first;
    {
        TUser last(Dbc, Pooled());
        first = last.Value("select @@spid");
    }
    const std::vector<std::string> trace = Server->TraceLines();
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string& line) {
        return line.rfind("LANGUAGE IF @@TRANCOUNT", 0) == 0;
    })) << "no reset reached the server";
    std::string fresh;
    {
        TUser next(Dbc, Pooled());
        fresh = next.Value("select @@spid");
        EXPECT_NE(fresh, first);
    }
    TUser again(Dbc, Pooled());
    EXPECT_EQ(again.Value("select @@spid"), fresh);
}

}  // namespace
}  // namespace halvik::test
