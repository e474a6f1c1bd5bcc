// The driver's connection exports called in-process against the test server, with the
// negotiated login: the answers the driver manager would give in the driver's place (it
// refuses an isolation level of 16 itself) and what reaches the server.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

using test::States;

SQLPOINTER IntAttr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

class DirectConnection : public test::ServerSuite<DirectConnection> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;  // negotiated login
        options.Password = "direct;pw}";
        options.Trace = true;
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, IntAttr(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
    }
    void TearDown() override {
        SQLDisconnect(Dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, Env);
    }
    void Connect(const std::string& extra = "") {
        std::string text = "Server=" + Server->Host() + ";Port=" + std::to_string(Server->Port()) +
                           ";UID=" + Server->User() + ";PWD={direct;pw}}}" + extra;
        const SQLRETURN rc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
    }
    // The single value a query answers, as text.
    std::string Query(const char* sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
        char value[128] = {};
        SQLLEN indicator = 0;
        if (!SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)) ||
            !SQL_SUCCEEDED(SQLFetch(stmt)) ||
            !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof(value), &indicator))) {
            ADD_FAILURE() << sql << " " << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return value;
    }
    SQLUINTEGER Isolation() {
        std::array<uint8_t, 8> buffer;
        buffer.fill(0xFF);
        SQLINTEGER length = 0;
        EXPECT_EQ(SQLGetConnectAttr(Dbc, SQL_ATTR_TXN_ISOLATION, buffer.data(), 0, &length), SQL_SUCCESS);
        EXPECT_EQ(length, 4);
        EXPECT_EQ(buffer[4], 0xFF);
        SQLUINTEGER level = 0;
        std::memcpy(&level, buffer.data(), sizeof(level));
        return level;
    }

    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
};

TEST_F(DirectConnection, IsolationLevelsAndTheRefusedOne) {
    // Before connecting: the level is applied after the login.
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_TXN_ISOLATION, IntAttr(SQL_TXN_REPEATABLE_READ), 0), SQL_SUCCESS);
    // 16 is refused before it is stored, also before connecting.
    EXPECT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_TXN_ISOLATION, IntAttr(16), 0), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, Dbc), (std::vector<std::string>{"HY000"}));
    Connect();
    // The login was the negotiated one: a security flag set, no password in the record.
    const std::vector<std::string> trace = Server->TraceLines();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].find("LOGIN "), 0u) << trace[0];
    EXPECT_EQ(trace[0].find("seclogin=0x00"), std::string::npos) << trace[0];
    EXPECT_EQ(Query("select @@isolation"), "2");
    EXPECT_EQ(Isolation(), static_cast<SQLUINTEGER>(SQL_TXN_REPEATABLE_READ));
    const std::pair<intptr_t, const char*> levels[] = {{SQL_TXN_READ_UNCOMMITTED, "0"},
                                                       {SQL_TXN_SERIALIZABLE, "3"},
                                                       {SQL_TXN_READ_COMMITTED, "1"}};
    for (const auto& [level, server] : levels) {
        ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_TXN_ISOLATION, IntAttr(level), 0), SQL_SUCCESS);
        EXPECT_EQ(Query("select @@isolation"), server) << level;
    }
    EXPECT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_TXN_ISOLATION, IntAttr(16), 0), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, Dbc), (std::vector<std::string>{"HY000"}));
    EXPECT_EQ(Isolation(), static_cast<SQLUINTEGER>(SQL_TXN_READ_COMMITTED));
    EXPECT_EQ(Query("select @@isolation"), "1");
}

// A USE the server refuses leaves the catalog where it was, and the refused name does not
// become the database of the next connect.
TEST_F(DirectConnection, RefusedCatalogSwitchIsNotKept) {
    Connect();
    EXPECT_EQ(Query("select db_name()"), Server->Database());
    SQLCHAR missing[] = "no_such_database";
    EXPECT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_CURRENT_CATALOG, missing, SQL_NTS), SQL_ERROR);
    char name[64] = {};
    SQLINTEGER length = 0;
    EXPECT_EQ(SQLGetConnectAttr(Dbc, SQL_ATTR_CURRENT_CATALOG, name, sizeof(name), &length), SQL_SUCCESS);
    EXPECT_EQ(std::string(name), Server->Database());
    ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
    Connect();
    EXPECT_EQ(Query("select db_name()"), Server->Database());
}

// The out connection string of a DSN-less connect, given back, logs in again.
TEST_F(DirectConnection, OutStringLogsInAgain) {
    std::string text = "Server=" + Server->Host() + ";Port=" + std::to_string(Server->Port()) +
                       ";UID=" + Server->User() + ";PWD={direct;pw}}};Port=" + std::to_string(Server->Port());
    std::array<SQLCHAR, 1024> out{};
    SQLSMALLINT outLength = 0;
    ASSERT_EQ(SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, out.data(),
                               out.size(), &outLength, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS)
        << testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
    const std::string outText = reinterpret_cast<char*>(out.data());
    EXPECT_EQ(outText.find("Port="), outText.rfind("Port=")) << outText;
    EXPECT_EQ(outText.find("direct;pw"), std::string::npos) << outText;
    ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
    ASSERT_EQ(SQLDriverConnect(Dbc, nullptr, out.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS)
        << outText << " " << testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
    EXPECT_EQ(Query("select 5"), "5");
}

// A compatible client (recognised by its SQLGetInfo sequence) knows no unsigned integers: from
// the call that sets client flag 58 on, unsigned smallint reads as a signed int, unsigned int
// and unsigned bigint as signed bigints, on this connection and on every later connect of
// the environment.
TEST_F(DirectConnection, CompatibleClientReadsUnsignedAsWiderSigned) {
    Connect();
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
    const auto exec = [&](const char* sql) {
        SQLFreeStmt(stmt, SQL_CLOSE);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)))
            << sql << " " << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    };
    exec("create table t_flag58 (a unsigned smallint, b unsigned int, c unsigned bigint)");
    exec("insert into t_flag58 values (65535, 4294967295, 9223372036854775807)");
    struct TColumn {
        SQLSMALLINT Type;
        SQLLEN Unsigned;
        SQLLEN OctetLength;  // of the default C type
    };
    // Describes the three columns and reads each with SQL_C_DEFAULT.
    const auto check = [&](const std::array<TColumn, 3>& expected) {
        exec("select a, b, c from t_flag58");
        ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
        const char* values[] = {"65535", "4294967295", "9223372036854775807"};
        for (SQLUSMALLINT n = 1; n <= 3; ++n) {
            SCOPED_TRACE(n);
            const TColumn& column = expected[n - 1u];
            SQLSMALLINT type = 0;
            ASSERT_EQ(SQLDescribeCol(stmt, n, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr), SQL_SUCCESS);
            EXPECT_EQ(type, column.Type);
            SQLLEN isUnsigned = -1;
            EXPECT_EQ(SQLColAttribute(stmt, n, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned), SQL_SUCCESS);
            EXPECT_EQ(isUnsigned, column.Unsigned);
            std::array<uint8_t, 16> buffer;
            buffer.fill(0xEE);
            SQLLEN indicator = 0;
            ASSERT_EQ(SQLGetData(stmt, n, SQL_C_DEFAULT, buffer.data(), buffer.size(), &indicator), SQL_SUCCESS);
            EXPECT_EQ(indicator, column.OctetLength);
            EXPECT_EQ(buffer[static_cast<size_t>(column.OctetLength)], 0xEE);
            // The value itself is kept whichever type carries it.
            uint64_t got = 0;
            std::memcpy(&got, buffer.data(), static_cast<size_t>(column.OctetLength));
            EXPECT_EQ(std::to_string(got), values[n - 1u]);
        }
    };
    check({{{SQL_SMALLINT, SQL_TRUE, 2}, {SQL_INTEGER, SQL_TRUE, 4}, {SQL_BIGINT, SQL_TRUE, 8}}});
    // The compatible client's opening sequence; 93 sets the flag.
    const SQLUSMALLINT sequence[] = {23, 24, 81,  79,  83,  78,  81,  72, 82, 44, 43, 144,
                                     150, 167, 146, 151, 168, 111, 16, 23, 24, 46, 17, 93};
    for (SQLUSMALLINT info : sequence) {
        std::array<char, 512> answer{};
        SQLSMALLINT length = 0;
        SQLGetInfo(Dbc, info, answer.data(), static_cast<SQLSMALLINT>(answer.size()), &length);
    }
    char dbms[64] = {};
    ASSERT_EQ(SQLGetInfo(Dbc, SQL_DBMS_NAME, dbms, sizeof(dbms), nullptr), SQL_SUCCESS);
    ASSERT_STREQ(dbms, "Microsoft SQL Server");
    const std::array<TColumn, 3> widened = {{{SQL_INTEGER, SQL_FALSE, 4}, {SQL_BIGINT, SQL_FALSE, 8},
                                             {SQL_BIGINT, SQL_FALSE, 8}}};
    check(widened);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    // The flag holds for the environment: a new connect sets the same rules up.
    ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
    Connect();
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
    check(widened);
    exec("drop table t_flag58");
    // An unsigned bigint above the signed maximum is refused, never wrapped to a negative.
    exec("create table t_flag58big (c unsigned bigint)");
    exec("insert into t_flag58big values (18446744073709551615)");
    // The first rows are read when the statement executes: the execution fails.
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLCHAR select[] = "select c from t_flag58big";
    EXPECT_EQ(SQLExecDirect(stmt, select, SQL_NTS), SQL_ERROR);
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof(message), &length),
              SQL_SUCCESS);
    EXPECT_NE(std::string(reinterpret_cast<char*>(message)).find("18446744073709551615"), std::string::npos)
        << message;
    exec("drop table t_flag58big");
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// "String Types" reports the character columns as 8-bit (Ansi) or UTF-16 (Unicode) text;
// Default keeps each column's own kind. The text read is the same in every mode.
TEST_F(DirectConnection, StringTypesChooseTheCharacterColumnsKind) {
    struct TCase {
        const char* Mode;
        SQLSMALLINT VarChar;
        SQLSMALLINT UniVarChar;
    };
    const TCase cases[] = {
        {"Default", SQL_VARCHAR, SQL_WVARCHAR},
        {"Ansi", SQL_VARCHAR, SQL_VARCHAR},
        {"Unicode", SQL_WVARCHAR, SQL_WVARCHAR},
    };
    bool created = false;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Mode);
        Connect(std::string(";String Types=") + c.Mode);
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
        const auto exec = [&](const char* sql) {
            SQLFreeStmt(stmt, SQL_CLOSE);
            ASSERT_TRUE(
                SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)))
                << sql << " " << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        };
        if (!created) {
            exec("create table t_strtypes (v varchar(20), u univarchar(20))");
            exec("insert into t_strtypes values ('abc', 'xyz')");
            created = true;
        }
        exec("select v, u from t_strtypes");
        ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
        const SQLSMALLINT expected[] = {c.VarChar, c.UniVarChar};
        const char* values[] = {"abc", "xyz"};
        for (SQLUSMALLINT n = 1; n <= 2; ++n) {
            SQLSMALLINT type = 0;
            ASSERT_EQ(SQLDescribeCol(stmt, n, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr), SQL_SUCCESS);
            EXPECT_EQ(type, expected[n - 1u]) << n;
            char value[32] = {};
            SQLLEN indicator = 0;
            ASSERT_EQ(SQLGetData(stmt, n, SQL_C_CHAR, value, sizeof(value), &indicator), SQL_SUCCESS) << n;
            EXPECT_STREQ(value, values[n - 1u]) << n;
        }
        if (&c == &cases[std::size(cases) - 1]) {
            exec("drop table t_strtypes");
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
    }
}

}  // namespace
}  // namespace halvik
