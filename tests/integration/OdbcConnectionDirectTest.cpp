// The driver's connection exports called in-process against the test server, with the
// negotiated login: the answers the driver manager would give in the driver's place (it
// refuses an isolation level of 16 itself) and what reaches the server.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/RowsThenError.h"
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

// With autocommit off, every transaction runs at the level the application set, until it sets
// another; a level is sent once, when it changes, never again for each transaction.
TEST_F(DirectConnection, TransactionsRunAtTheLevelSet) {
    Connect();
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    const auto count = [](const std::vector<std::string>& lines, const char* text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const size_t before = Server->TraceLines().size();
    // Each level differs from the one before (the session starts at READ COMMITTED).
    const std::pair<intptr_t, const char*> levels[] = {{SQL_TXN_SERIALIZABLE, "3"},
                                                       {SQL_TXN_READ_UNCOMMITTED, "0"},
                                                       {SQL_TXN_REPEATABLE_READ, "2"},
                                                       {SQL_TXN_READ_COMMITTED, "1"}};
    constexpr int transactions = 3;
    for (const auto& [level, server] : levels) {
        ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_TXN_ISOLATION, IntAttr(level), 0), SQL_SUCCESS);
        for (int i = 0; i < transactions; ++i) {
            EXPECT_EQ(Query("select @@isolation"), server) << level << " transaction " << i;
            ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
        }
    }
    std::vector<std::string> trace = Server->TraceLines();
    trace.erase(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(count(trace, "ISOLATION LEVEL"), std::size(levels)) << testing::PrintToString(trace);
    EXPECT_EQ(count(trace, "BEGIN TRANSACTION"), std::size(levels) * transactions);
    // Per transaction: its start, the query and the commit; and one SET per level.
    EXPECT_EQ(trace.size(), std::size(levels) * (transactions * 3 + 1)) << testing::PrintToString(trace);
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

// A pool's reset (SQL_ATTR_RESET_CONNECTION) ends what the server holds, whoever opened it:
// here the application's own BEGIN TRAN in autocommit mode, of which the driver knows nothing.
// The statements still allocated (one with rows unread) are freed first; one request does the
// rest.
TEST_F(DirectConnection, ResetRollsBackWhatTheServerHoldsInOneRequest) {
    Connect();
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
    for (const char* sql : {"create table reset_rows (id int)",
                            "begin tran insert into reset_rows values (1) insert into reset_rows values (2)",
                            "select id from reset_rows"}) {
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)))
            << sql << " " << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    }
    const size_t before = Server->TraceLines().size();
    EXPECT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_RESET_CONNECTION, IntAttr(SQL_RESET_CONNECTION_YES), 0),
              SQL_SUCCESS)
        << testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_INVALID_HANDLE);
    std::vector<std::string> requests = Server->TraceLines();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    std::erase_if(requests, [](const std::string& line) { return line.rfind("LANGUAGE ", 0) != 0; });
    ASSERT_EQ(requests.size(), 1u) << testing::PrintToString(requests);
    EXPECT_EQ(requests[0].rfind("LANGUAGE IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", 0), 0u) << requests[0];
    EXPECT_EQ(Query("select @@trancount"), "0");
    EXPECT_EQ(Query("select count(*) from reset_rows"), "0");
}

// The out connection string of a DSN-less connect, given back, logs in again.
TEST_F(DirectConnection, OutStringLogsInAgain) {
    std::string text = "Server=" + Server->Host() + ";Port=" + std::to_string(Server->Port()) +
                       ";UID=" + Server->User() + ";PWD={direct;pw}}};Port=" + std::to_string(Server->Port());
    std::array<SQLCHAR, 1024> out{};
    SQLSMALLINT outLength = 0;
    ASSERT_EQ(SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, out.data(),
                               out.size(), &outLength, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS_WITH_INFO)  // the login's informational messages
        << testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
    const std::string outText = reinterpret_cast<char*>(out.data());
    EXPECT_EQ(outText.find("Port="), outText.rfind("Port=")) << outText;
    EXPECT_EQ(outText.find("direct;pw"), std::string::npos) << outText;
    ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
    ASSERT_EQ(SQLDriverConnect(Dbc, nullptr, out.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS_WITH_INFO)
        << outText << " " << testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
    EXPECT_EQ(Query("select 5"), "5");
}

// An out connection string longer than a SQLSMALLINT length can hold (a 70,000-byte value the
// driver echoes back) is reported as 32,767 with 01004, never a wrapped length, and the buffer
// holds its start, terminated within the room given; the connect itself goes ahead.
TEST_F(DirectConnection, OverlongOutStringIsReportedAsTheLargestLength) {
    struct TCase {
        SQLSMALLINT Room;  // 0: no buffer
    };
    const TCase cases[] = {{0}, {1024}, {32767}};
    const std::string url = "http://127.0.0.1/" + std::string(70000, 'u');
    const std::string text = "Server=" + Server->Host() + ";Port=" + std::to_string(Server->Port()) + ";UID=" +
                             Server->User() + ";PWD={direct;pw}}};Http Url=" + url;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Room);
        std::vector<SQLCHAR> out(static_cast<size_t>(c.Room) + 16, 0xEE);
        SQLSMALLINT outLength = 0;
        std::string in = text;
        ASSERT_EQ(SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS,
                                   c.Room > 0 ? out.data() : nullptr, c.Room, &outLength, SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS_WITH_INFO)
            << testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        EXPECT_EQ(outLength, 32767);
        EXPECT_EQ(States(SQL_HANDLE_DBC, Dbc), (std::vector<std::string>{"01004", "01000", "01000"}));
        if (c.Room > 0) {
            const size_t room = static_cast<size_t>(c.Room);
            EXPECT_EQ(out[room - 1], 0);
            const std::string head(reinterpret_cast<const char*>(out.data()));
            EXPECT_EQ(head.size(), room - 1);
            EXPECT_EQ(head.find("Data Source="), 0u) << head.substr(0, 40);
            EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(room), out.end(),
                                    [](SQLCHAR b) { return b == 0xEE; }));
        }
        EXPECT_EQ(Query("select 5"), "5");
        ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
    }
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
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)))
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
    // Unsigned smallint and int are described one type wider, so that their whole range fits
    // the type an application reads them as; unsigned bigint stays SQL_BIGINT.
    check({{{SQL_INTEGER, SQL_TRUE, 4}, {SQL_BIGINT, SQL_TRUE, 8}, {SQL_BIGINT, SQL_TRUE, 8}}});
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

// ---- A lost connection ----

// The scripted answer of "select lost_rows": a result of one int column whose rows stop after
// 600 (in 512-byte packets, so the first fetches find rows) and then the connection closes
// without the answer's end.
std::string LostRowsScript() {
    std::string tokens = "ee0b00" "0100" "0161" "00" "00000000" "38" "00";  // ROWFMT: a INT4
    for (uint32_t i = 1; i <= 600; ++i) {
        tokens += "d1" + test::ScriptHex(test::LittleEndianBytes(i, 4));
    }
    return "rule ^LANGUAGE select lost_rows$\n  times always\n  packet 504\n  tokens " + tokens +
           "\n  delay 50\n  close\nend\n";
}

// What the application calls after the fetch that met the closed link.
enum class TAfterLoss {
    alFetchAgain,
    alMoreResults,
    alExecOtherStatement,
    alEndTranCommit,
    alEndTranEnvRollback,
    alSwitchCatalog,
    alReset
};

struct TLostCase {
    const char* Name;
    intptr_t OdbcVersion;
    TAfterLoss After;
};

const TLostCase kLostCases[] = {
    {"Odbc3FetchAgain", SQL_OV_ODBC3, TAfterLoss::alFetchAgain},
    {"Odbc3MoreResults", SQL_OV_ODBC3, TAfterLoss::alMoreResults},
    {"Odbc3ExecOther", SQL_OV_ODBC3, TAfterLoss::alExecOtherStatement},
    {"Odbc3EndTranCommit", SQL_OV_ODBC3, TAfterLoss::alEndTranCommit},
    {"Odbc3EndTranEnvRollback", SQL_OV_ODBC3, TAfterLoss::alEndTranEnvRollback},
    {"Odbc3SwitchCatalog", SQL_OV_ODBC3, TAfterLoss::alSwitchCatalog},
    {"Odbc3Reset", SQL_OV_ODBC3, TAfterLoss::alReset},
    {"Odbc2FetchAgain", SQL_OV_ODBC2, TAfterLoss::alFetchAgain},
    {"Odbc2ExecOther", SQL_OV_ODBC2, TAfterLoss::alExecOtherStatement},
    {"Odbc2EndTranCommit", SQL_OV_ODBC2, TAfterLoss::alEndTranCommit},
    {"Odbc2EndTranEnvRollback", SQL_OV_ODBC2, TAfterLoss::alEndTranEnvRollback},
};

class LostLink : public test::ServerSuite<LostLink>, public testing::WithParamInterface<TLostCase> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        options.Script = LostRowsScript();
        return options;
    }
};

// A link that drops in the middle of a result is a communication link failure (08S01, the same
// code for an ODBC 2 application) on the fetch that meets it and on every later call that needs
// the server, SQLEndTran included; each answers at once, and SQLDisconnect still frees the
// connection.
TEST_P(LostLink, IsReportedAsCommunicationLinkFailure) {
    const TLostCase& c = GetParam();
    ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    RegisterDriverClasses(&TODBCASEEnvironment::Make);
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, IntAttr(c.OdbcVersion), 0);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    std::string text = Server->ConnectionKeys();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
        << testing::PrintToString(States(SQL_HANDLE_DBC, dbc));
    // A transaction is open when the link drops: SQLEndTran has work to do on the server.
    ASSERT_EQ(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    const std::vector<std::string> lost = {"08S01"};

    SQLCHAR select[] = "select lost_rows";
    SQLRETURN rc = SQLExecDirect(stmt, select, SQL_NTS);
    int rows = 0;
    while (rc == SQL_SUCCESS && rows <= 600) {
        rc = SQLFetch(stmt);
        rows += rc == SQL_SUCCESS ? 1 : 0;
    }
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_LE(rows, 600);
    EXPECT_EQ(States(SQL_HANDLE_STMT, stmt), lost);

    const auto start = std::chrono::steady_clock::now();
    SQLSMALLINT type = SQL_HANDLE_DBC;
    SQLHANDLE handle = dbc;
    SQLHSTMT other = SQL_NULL_HSTMT;
    switch (c.After) {
        case TAfterLoss::alFetchAgain:
            rc = SQLFetch(stmt);
            type = SQL_HANDLE_STMT;
            handle = stmt;
            break;
        case TAfterLoss::alMoreResults:
            rc = SQLMoreResults(stmt);
            type = SQL_HANDLE_STMT;
            handle = stmt;
            break;
        case TAfterLoss::alExecOtherStatement: {
            ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &other), SQL_SUCCESS);
            SQLCHAR again[] = "select 1";
            rc = SQLExecDirect(other, again, SQL_NTS);
            type = SQL_HANDLE_STMT;
            handle = other;
            break;
        }
        case TAfterLoss::alEndTranCommit:
            rc = SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
            break;
        case TAfterLoss::alEndTranEnvRollback:
            rc = SQLEndTran(SQL_HANDLE_ENV, env, SQL_ROLLBACK);
            type = SQL_HANDLE_ENV;
            handle = env;
            break;
        case TAfterLoss::alSwitchCatalog: {
            SQLCHAR name[] = "master";
            rc = SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, name, SQL_NTS);
            break;
        }
        case TAfterLoss::alReset:
            rc = SQLSetConnectAttr(dbc, SQL_ATTR_RESET_CONNECTION, IntAttr(SQL_RESET_CONNECTION_YES), 0);
            break;
    }
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(type, handle), lost);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A pool asks this before it hands the connection out again.
    SQLUINTEGER dead = 99;
    EXPECT_EQ(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_TRUE));

    if (other != SQL_NULL_HSTMT) {
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, other), SQL_SUCCESS);
    }
    // A reset frees the statements (the driver manager has let go of them).
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt),
              c.After == TAfterLoss::alReset ? SQL_INVALID_HANDLE : SQL_SUCCESS);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLDisconnect(dbc))) << testing::PrintToString(States(SQL_HANDLE_DBC, dbc));
    // The handle connects again and works: nothing of the lost link stays behind.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
        << testing::PrintToString(States(SQL_HANDLE_DBC, dbc));
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    SQLCHAR one[] = "select 1";
    EXPECT_EQ(SQLExecDirect(stmt, one, SQL_NTS), SQL_SUCCESS) << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    EXPECT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_SUCCESS);
    EXPECT_EQ(SQLDisconnect(dbc), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Calls, LostLink, testing::ValuesIn(kLostCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace halvik
