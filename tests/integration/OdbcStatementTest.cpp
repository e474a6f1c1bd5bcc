// Statements through the unixODBC driver manager against the project's TDS 5.0 test server,
// with the real driver library: executing with parameters, describing and fetching results,
// SQLGetData in pieces, bound columns and rowsets, parameter arrays, the statement's state
// checks and attributes, and the clients isql and pyodbc.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

// The driver's default login: the password goes encrypted with the server's RSA key.
TestServerOptions ServerOptions() {
    TestServerOptions options;
    options.Auth = "negotiate";
    options.Trace = true;  // parameter arrays are counted in requests
    // Answers whose tokens end before their last packet, which follows empty 300 ms later:
    // rows of an int column a (1, 2, 3) and their DONE, and a count of 3.
    options.Script =
        "rule ^LANGUAGE select a from t_ends_empty$\n"
        "  tokens ee 0b00 0100 01 61 00 00000000 38 00 d1 01000000 d1 02000000 d1 03000000 "
        "fd 1000 0000 03000000\n"
        "  delay 300\n"
        "end\n"
        "rule ^LANGUAGE update t_ends_empty set a = 1$\n"
        "  tokens fd 1000 0000 03000000\n"
        "  delay 300\n"
        "end\n";
    return options;
}

class Statements : public test::ServerSuite<Statements> {
public:
    static test::TestServerOptions SuiteOptions() { return ServerOptions(); }

protected:

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        FSetup.AddDataSource("HalvikServer", {{"Server", Server->Host()},
                                              {"Port", std::to_string(Server->Port())},
                                              {"UID", Server->User()}});
        Connect("");
    }

    void TearDown() override { Disconnect(); }

    void Connect(const std::string& extra) {
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        std::string text = "DSN=HalvikServer;PWD=" + Server->Password() + ";" + extra;
        const SQLRETURN rc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    void Disconnect() {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
            Stmt = SQL_NULL_HSTMT;
        }
        if (Dbc != SQL_NULL_HDBC) {
            SQLDisconnect(Dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
            Dbc = SQL_NULL_HDBC;
        }
        if (Env != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
            Env = SQL_NULL_HENV;
        }
    }

    SQLRETURN Exec(const std::string& sql) {
        return SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }
    void MustExec(const std::string& sql) {
        const SQLRETURN rc = Exec(sql);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    std::vector<std::string> StmtStates() { return States(SQL_HANDLE_STMT, Stmt); }
    // A connection of FreeTDS's driver with a statement, freed with the object.
    struct TFreeTds {
        SQLHENV Env = SQL_NULL_HENV;
        SQLHDBC Dbc = SQL_NULL_HDBC;
        SQLHSTMT Stmt = SQL_NULL_HSTMT;
        TFreeTds() = default;
        TFreeTds(const TFreeTds&) = delete;
        TFreeTds& operator=(const TFreeTds&) = delete;
        ~TFreeTds() {
            if (Stmt != SQL_NULL_HSTMT) {
                SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
            }
            if (Dbc != SQL_NULL_HDBC) {
                DisconnectDriver(Env, Dbc);
            }
        }
    };
    // FreeTDS's driver on the same server, with a statement; the test is skipped when it is not
    // installed.
    static void OpenFreeTds(TFreeTds& freeTds) {
        ASSERT_NO_FATAL_FAILURE(ConnectFreeTds(freeTds.Env, freeTds.Dbc, Server->Host(), Server->Port(),
                                               Server->User(), Server->Password()));
        if (freeTds.Dbc == SQL_NULL_HDBC) {
            GTEST_SKIP() << "FreeTDS's ODBC driver (package tdsodbc) is not installed";
        }
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, freeTds.Dbc, &freeTds.Stmt), SQL_SUCCESS);
    }
    // Language requests since trace line `from` whose text starts with `prefix`.
    // Requests that ran the statement: language requests with its text, and executions of a
    // dynamic statement prepared with it (a prepared parameter array runs that way).
    static size_t InsertRequestsSince(size_t from, const std::string& prefix) {
        const std::vector<std::string> lines = Server->TraceLines();
        size_t count = 0;
        std::vector<std::string> prepared;  // "DYNAMIC execute <id>" of statements with the text
        for (size_t i = from; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.rfind("LANGUAGE " + prefix, 0) == 0) {
                ++count;
            } else if (line.rfind("DYNAMIC prepare ", 0) == 0 && line.find(prefix) != std::string::npos) {
                const size_t idEnd = line.find(' ', 16);
                prepared.push_back("DYNAMIC execute " + line.substr(16, idEnd - 16));
            } else {
                for (const std::string& execute : prepared) {
                    const bool same = line.rfind(execute, 0) == 0 &&
                                      (line.size() == execute.size() || line[execute.size()] == ' ');
                    count += same ? 1 : 0;
                }
            }
        }
        return count;
    }
    std::pair<int, std::string> Run(const std::string& command) {
        return RunCommand(FSetup.ChildEnvironment() + " " + command);
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

TEST_F(Statements, ParametersOfEveryKindGoInAndComeBack) {
    MustExec("create table t_kinds (i int, s varchar(40) null, w varchar(40) null, n numeric(12,3) null, "
             "d datetime null, b varbinary(10) null, f float null, big bigint null)");
    ASSERT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(
                                   "insert into t_kinds values (?, ?, ?, ?, ?, ?, ?, ?)")),
                         SQL_NTS),
              SQL_SUCCESS);
    SQLSMALLINT params = 0;
    ASSERT_EQ(SQLNumParams(Stmt, &params), SQL_SUCCESS);
    EXPECT_EQ(params, 8);
    SQLINTEGER i = 42;
    char s[] = "it's";
    const char16_t w[] = u"gr\u00fc\u00dfe";
    SQL_NUMERIC_STRUCT n{};
    n.precision = 12;
    n.scale = 3;
    n.sign = 0;  // negative
    n.val[0] = 0x39;
    n.val[1] = 0x30;  // 12345 -> -12.345
    // A fraction that the server's 1/300 s ticks keep exactly.
    SQL_TIMESTAMP_STRUCT d{2024, 2, 29, 13, 14, 15, 100000000};
    unsigned char b[] = {0x00, 0xFF, 0x10};
    double f = -1.5e10;
    SQLBIGINT big = -9000000000000000000LL;
    SQLLEN sLen = SQL_NTS, wLen = static_cast<SQLLEN>(sizeof(w) - 2), bLen = 3, nullInd = SQL_NULL_DATA;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &i, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, s, sizeof s, &sLen),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 40, 0,
                               const_cast<char16_t*>(w), sizeof w, &wLen),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 4, SQL_PARAM_INPUT, SQL_C_NUMERIC, SQL_NUMERIC, 12, 3, &n, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 5, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &d, 0,
                               nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 6, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 10, 0, b, 3, &bLen),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 7, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &f, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 8, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &big, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    SQLLEN rows = 0;
    EXPECT_EQ(SQLRowCount(Stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 1);
    // The same prepared statement again, with NULLs.
    i = 43;
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 40, 0, s, sizeof s, &nullInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);

    ASSERT_EQ(Exec("select i, s, w, n, d, b, f, big from t_kinds order by i"), SQL_SUCCESS);
    SQLSMALLINT columns = 0;
    ASSERT_EQ(SQLNumResultCols(Stmt, &columns), SQL_SUCCESS);
    EXPECT_EQ(columns, 8);
    SQLCHAR name[8] = {};
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(Stmt, 4, name, sizeof name, &nameLength, &type, &size, &digits, &nullable),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "n");
    EXPECT_EQ(type, SQL_NUMERIC);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(digits, 3);
    EXPECT_EQ(nullable, SQL_NULLABLE);

    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER gotI = 0;
    char text[64] = {};
    SQLLEN ind = 0;
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &gotI, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(gotI, 42);
    EXPECT_EQ(ind, 4);
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_STREQ(text, "it's");
    EXPECT_EQ(SQLGetData(Stmt, 3, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_STREQ(text, "gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(SQLGetData(Stmt, 4, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_STREQ(text, "-12.345");
    SQL_TIMESTAMP_STRUCT gotD{};
    EXPECT_EQ(SQLGetData(Stmt, 5, SQL_C_TYPE_TIMESTAMP, &gotD, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(gotD.year, 2024);
    EXPECT_EQ(gotD.day, 29);
    EXPECT_EQ(gotD.second, 15);
    EXPECT_EQ(gotD.fraction, 100000000u);
    unsigned char gotB[8] = {};
    EXPECT_EQ(SQLGetData(Stmt, 6, SQL_C_BINARY, gotB, sizeof gotB, &ind), SQL_SUCCESS);
    EXPECT_EQ(ind, 3);
    EXPECT_EQ(std::memcmp(gotB, b, 3), 0);
    double gotF = 0;
    EXPECT_EQ(SQLGetData(Stmt, 7, SQL_C_DOUBLE, &gotF, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(gotF, f);
    SQLBIGINT gotBig = 0;
    EXPECT_EQ(SQLGetData(Stmt, 8, SQL_C_SBIGINT, &gotBig, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(gotBig, big);
    // A value read whole answers SQL_NO_DATA for the next call on its column.
    EXPECT_EQ(SQLGetData(Stmt, 8, SQL_C_SBIGINT, &gotBig, 0, &ind), SQL_NO_DATA);

    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    // NULL without an indicator to say so: 22002; with one, SQL_NULL_DATA.
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, nullptr), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"22002"});
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_EQ(ind, SQL_NULL_DATA);
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    // One result per statement.
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
}

// The precision of the date-time kinds: ODBC 3's SQL_DESC_PRECISION counts the digits of the
// seconds' fraction (as DECIMAL_DIGITS does), ODBC 2's SQL_COLUMN_PRECISION the column size.
TEST_F(Statements, DateTimePrecisionIsTheFractionDigits) {
    MustExec("create table t_dtp (bd bigdatetime, d datetime, bt bigtime, n numeric(12,3))");
    MustExec("insert into t_dtp values ('2024-01-02 03:04:05.123456', '2024-01-02 03:04:05', '03:04:05.5', 1.5)");
    ASSERT_EQ(Exec("select bd, d, bt, n from t_dtp"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    struct Expected {
        SQLUSMALLINT column;
        SQLLEN precision;
        SQLLEN columnPrecision;
    };
    for (const Expected e : {Expected{1, 6, 26}, Expected{2, 3, 23}, Expected{3, 6, 15}, Expected{4, 12, 12}}) {
        SQLLEN precision = -1;
        SQLLEN columnPrecision = -1;
        ASSERT_EQ(SQLColAttribute(Stmt, e.column, SQL_DESC_PRECISION, nullptr, 0, nullptr, &precision), SQL_SUCCESS);
        ASSERT_EQ(SQLColAttribute(Stmt, e.column, SQL_COLUMN_PRECISION, nullptr, 0, nullptr, &columnPrecision),
                  SQL_SUCCESS);
        EXPECT_EQ(precision, e.precision) << "column " << e.column;
        EXPECT_EQ(columnPrecision, e.columnPrecision) << "column " << e.column;
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
}

TEST_F(Statements, SearchedUpdateOfNoRowIsNoDataUnderOdbc3AndSuccessUnderBehavior2) {
    MustExec("create table t_upd (a int)");
    MustExec("insert into t_upd values (1)");
    EXPECT_EQ(Exec("update t_upd set a = 2 where a = 99"), SQL_NO_DATA);
    SQLLEN rows = -5;
    EXPECT_EQ(SQLRowCount(Stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(Exec("update t_upd set a = 2 where a = 1"), SQL_SUCCESS);
    Disconnect();
    Connect("ODBC Behavior=2;");
    EXPECT_EQ(Exec("update t_upd set a = 3 where a = 99"), SQL_SUCCESS);
}

// With autocommit off, statements run inside a transaction that SQLEndTran ends.
TEST_F(Statements, ManualCommitRunsStatementsInATransaction) {
    MustExec("create table t_tran (a int)");
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    MustExec("insert into t_tran values (1)");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_ROLLBACK), SQL_SUCCESS);
    MustExec("insert into t_tran values (2)");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a from t_tran"), SQL_SUCCESS);
    std::vector<int> seen;
    SQLINTEGER a = 0;
    while (SQLFetch(Stmt) == SQL_SUCCESS) {
        SQLGetData(Stmt, 1, SQL_C_SLONG, &a, 0, nullptr);
        seen.push_back(a);
    }
    EXPECT_EQ(seen, std::vector<int>{2});
    SQLFreeStmt(Stmt, SQL_CLOSE);
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
              SQL_SUCCESS);
}

// The statement's own state checks: every row is one export in one state.
TEST_F(Statements, StateChecksGiveTheirStates) {
    MustExec("create table t_state (a int)");
    MustExec("insert into t_state values (1)");
    SQLHSTMT fresh = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &fresh), SQL_SUCCESS);
    // Fresh statement (no text): SQLCloseCursor 24000, SQLFreeStmt SQL_CLOSE succeeds,
    // an unknown option HY092, cursor names IM001.
    EXPECT_EQ(SQLCloseCursor(fresh), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, fresh), std::vector<std::string>{"24000"});
    EXPECT_EQ(SQLFreeStmt(fresh, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(fresh, 4), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, fresh), std::vector<std::string>{"HY092"});
    SQLCHAR cursor[20];
    EXPECT_EQ(SQLGetCursorName(fresh, cursor, sizeof cursor, nullptr), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, fresh), std::vector<std::string>{"IM001"});
    // Executed without a result: a fetch is 24000, SQL_ATTR_ROW_NUMBER too.
    ASSERT_EQ(SQLExecDirect(fresh, reinterpret_cast<SQLCHAR*>(const_cast<char*>("insert into t_state values (2)")),
                            SQL_NTS),
              SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(fresh), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, fresh), std::vector<std::string>{"24000"});
    SQLULEN number = 77;
    EXPECT_EQ(SQLGetStmtAttr(fresh, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, fresh), std::vector<std::string>{"24000"});
    // An open cursor: SQLPrepare and SQLExecDirect 24000; the row number counts from 1.
    ASSERT_EQ(SQLPrepare(fresh, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select a from t_state order by a")),
                         SQL_NTS),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(fresh), SQL_SUCCESS);
    EXPECT_EQ(SQLExecDirect(fresh, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 1")), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, fresh), std::vector<std::string>{"24000"});
    ASSERT_EQ(SQLFetch(fresh), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(fresh), SQL_SUCCESS);
    EXPECT_EQ(SQLGetStmtAttr(fresh, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(number, 2u);
    // SQLCloseCursor closes it; SQLExecute runs the text again without a new prepare.
    EXPECT_EQ(SQLCloseCursor(fresh), SQL_SUCCESS);
    EXPECT_EQ(SQLCloseCursor(fresh), SQL_ERROR);
    EXPECT_EQ(SQLExecute(fresh), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(fresh), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(fresh, SQL_DROP), SQL_SUCCESS);
}

TEST_F(Statements, AttributesAreFullWidthAlwaysWrittenAndSizeZeroIsRefused) {
    // A value wider than 16 or 32 bits comes back whole.
    const SQLULEN big = (SQLULEN{1} << 40) + 3;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_MAX_LENGTH, reinterpret_cast<SQLPOINTER>(big), 0), SQL_SUCCESS);
    SQLULEN value = 0;
    ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_MAX_LENGTH, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, big);
    struct Case {
        SQLINTEGER attribute;
        SQLULEN expected;
    };
    for (const Case& c : {Case{SQL_ATTR_ROW_ARRAY_SIZE, 1}, Case{SQL_ATTR_PARAMSET_SIZE, 1},
                          Case{SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY}, Case{SQL_ATTR_RETRIEVE_DATA, SQL_RD_ON},
                          Case{SQL_ATTR_USE_BOOKMARKS, SQL_UB_OFF}, Case{SQL_ATTR_MAX_ROWS, 0}}) {
        SCOPED_TRACE(c.attribute);
        value = 0xDEADBEEFDEADBEEF;
        EXPECT_EQ(SQLGetStmtAttr(Stmt, c.attribute, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, c.expected);
    }
    for (SQLINTEGER attribute : {SQL_ATTR_ROW_ARRAY_SIZE, SQL_ATTR_PARAMSET_SIZE, SQLINTEGER{SQL_ROWSET_SIZE}}) {
        SCOPED_TRACE(attribute);
        EXPECT_EQ(SQLSetStmtAttr(Stmt, attribute, reinterpret_cast<SQLPOINTER>(0), 0), SQL_ERROR);
        EXPECT_EQ(StmtStates(), std::vector<std::string>{"HY024"});
    }
    EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 1u);
    // The same through the descriptors' array size field.
    for (SQLINTEGER descriptor : {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC}) {
        SQLHDESC desc = nullptr;
        ASSERT_EQ(SQLGetStmtAttr(Stmt, descriptor, &desc, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(SQLSetDescField(desc, 0, SQL_DESC_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(0), 0), SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_DESC, desc), std::vector<std::string>{"HY024"});
    }
    EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 1u);
}

// 10 KB of text in 100-byte pieces; then non-ASCII text as UTF-8 and as UTF-16, from a narrow
// and a Unicode column, with odd and even buffer sizes: the pieces joined are the value and
// each piece's length is what remained, in bytes of the target form.
TEST_F(Statements, GetDataInPiecesReportsWhatRemains) {
    MustExec("create table t_long (id int, t text null, v varchar(100) null, u univarchar(100) null, "
             "c unichar(14) null, ut unitext null)");
    std::string big;
    for (int i = 0; big.size() < 10240; ++i) {
        big += std::to_string(i % 10);
    }
    const std::string accents = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xc3\xa0 \xf0\x9f\x98\x80 fin";  // été € à 😀 fin
    MustExec("insert into t_long values (1, '" + big + "', '" + accents + "', '" + accents + "', '" + accents +
             "', '" + accents + "')");
    ASSERT_EQ(Exec("select t, v, u, c, ut from t_long"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    std::string joined;
    char piece[100];
    SQLLEN ind = 0;
    SQLRETURN rc;
    size_t calls = 0;
    while ((rc = SQLGetData(Stmt, 1, SQL_C_CHAR, piece, sizeof piece, &ind)) != SQL_NO_DATA) {
        ASSERT_TRUE(SQL_SUCCEEDED(rc));
        EXPECT_EQ(ind, static_cast<SQLLEN>(big.size() - joined.size()));
        if (rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ(StmtStates(), std::vector<std::string>{"01004"});
        }
        joined += piece;
        ++calls;
    }
    EXPECT_EQ(joined, big);
    EXPECT_EQ(calls, (big.size() + 98) / 99);

    const std::u16string wide = u"\u00e9t\u00e9 \u20ac \u00e0 \U0001F600 fin";
    // varchar, univarchar, unichar (14 UTF-16 units: no padding), unitext; in pieces, and whole
    // (a varchar then takes its direct routine, narrow and wide).
    for (SQLUSMALLINT column : {2, 3, 4, 5}) {
        for (SQLLEN bufferSize : {SQLLEN{5}, SQLLEN{6}, SQLLEN{64}}) {
            SCOPED_TRACE(std::to_string(column) + "/" + std::to_string(bufferSize));
            // UTF-8.
            joined.clear();
            char narrow[64];
            while ((rc = SQLGetData(Stmt, column, SQL_C_CHAR, narrow, bufferSize, &ind)) != SQL_NO_DATA) {
                ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(StmtStates());
                EXPECT_EQ(ind, static_cast<SQLLEN>(accents.size() - joined.size()));
                joined += narrow;
            }
            EXPECT_EQ(joined, accents);
            // UTF-16: lengths in bytes of the wide form.
            std::u16string got;
            char16_t buffer[32];
            while ((rc = SQLGetData(Stmt, column, SQL_C_WCHAR, buffer, bufferSize, &ind)) != SQL_NO_DATA) {
                ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(StmtStates());
                EXPECT_EQ(ind, static_cast<SQLLEN>((wide.size() - got.size()) * 2));
                got += buffer;
            }
            EXPECT_EQ(got, wide);
        }
    }
}

// Numbers and datetimes read as text whole, and the same text in pieces from a small buffer
// (the whole read takes the direct routine, the cut one the kept value), narrow and wide.
TEST_F(Statements, GetDataOfNumbersAndDatesAsTextWholeAndInPieces) {
    MustExec("create table t_text (n numeric(18,4) null, d datetime null, f float null, i int null)");
    MustExec("insert into t_text values (-12.5, '1753-01-01 23:59:59.997', 0.1, -2147483648)");
    const std::vector<std::string> expected = {"-12.5000", "1753-01-01 23:59:59.997", "0.1", "-2147483648"};
    // The small buffer of each column: a number's whole digits must fit (22003 otherwise),
    // only its fraction comes in pieces.
    const std::vector<SQLLEN> small = {4, 4, 4, 12};
    ASSERT_EQ(Exec("select n, d, f, i from t_text"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    for (SQLUSMALLINT column = 1; column <= 4; ++column) {
        const std::string& want = expected[column - 1];
        SCOPED_TRACE(want);
        for (SQLLEN bufferSize : {small[column - 1], SQLLEN{64}}) {
            std::string joined;
            char narrow[64];
            SQLLEN ind = 0;
            SQLRETURN rc;
            while ((rc = SQLGetData(Stmt, column, SQL_C_CHAR, narrow, bufferSize, &ind)) != SQL_NO_DATA) {
                ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(StmtStates());
                EXPECT_EQ(ind, static_cast<SQLLEN>(want.size() - joined.size()));
                EXPECT_EQ(rc == SQL_SUCCESS_WITH_INFO,
                          want.size() - joined.size() >= static_cast<size_t>(bufferSize));
                joined += narrow;
            }
            EXPECT_EQ(joined, want);
            std::u16string got;
            char16_t wide[32];
            while ((rc = SQLGetData(Stmt, column, SQL_C_WCHAR, wide, bufferSize * 2, &ind)) != SQL_NO_DATA) {
                ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(StmtStates());
                EXPECT_EQ(ind, static_cast<SQLLEN>((want.size() - got.size()) * 2));
                got += wide;
            }
            EXPECT_EQ(got, std::u16string(want.begin(), want.end()));
        }
    }
}

// Once the first row has shown each column's route, later rows take the short way: it must
// still refuse what the full checks refuse, hand a value out once, report NULL, and stop at the
// end of the rows and after the cursor closed. Rows are read on two threads in turn as well: a
// thread's call on a statement another thread used last takes the pin's locked way.
TEST_F(Statements, GetDataOnAKnownRouteKeepsEveryCheck) {
    MustExec("create table t_route (k int, i int null, v varchar(10) null)");
    MustExec("insert into t_route values (1, 1, 'one')");
    MustExec("insert into t_route values (2, null, 'two')");
    MustExec("insert into t_route values (3, 3, null)");
    MustExec("insert into t_route values (4, 4, 'four')");
    ASSERT_EQ(Exec("select i, v from t_route order by k"), SQL_SUCCESS);
    char text[16];
    SQLLEN ind = 0;
    // Row 1 finds the routes.
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_EQ(std::string(text), "one");

    // Row 2: NULL on a known route, the second read of a column, and the calls the checks refuse.
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    struct Case {
        const char* name;
        SQLUSMALLINT column;
        SQLLEN bufferLength;
        bool withIndicator;
        SQLRETURN rc;
        const char* state;  // nullptr: no diagnostic
        SQLLEN ind;         // the indicator, checked when rc is SQL_SUCCESS
    };
    const Case cases[] = {
        {"null value", 1, sizeof text, true, SQL_SUCCESS, nullptr, SQL_NULL_DATA},
        {"null value again: handed out", 1, sizeof text, true, SQL_NO_DATA, nullptr, 0},
        {"negative buffer length", 2, -1, true, SQL_ERROR, "HY090", 0},
        {"no such column", 3, sizeof text, true, SQL_ERROR, "07009", 0},
        {"value", 2, sizeof text, true, SQL_SUCCESS, nullptr, 3},
        {"value again: handed out", 2, sizeof text, true, SQL_NO_DATA, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ind = 0;
        EXPECT_EQ(SQLGetData(Stmt, c.column, SQL_C_CHAR, text, c.bufferLength, c.withIndicator ? &ind : nullptr),
                  c.rc);
        EXPECT_EQ(StmtStates(), c.state != nullptr ? std::vector<std::string>{c.state} : std::vector<std::string>{});
        if (c.rc == SQL_SUCCESS) {
            EXPECT_EQ(ind, c.ind);
        }
    }
    EXPECT_EQ(std::string(text), "two");

    // Row 3: NULL without an indicator is 22002; the other column still reads.
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, nullptr), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"22002"});
    ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_EQ(std::string(text), "3");

    // Row 4 on another thread, then back on this one.
    std::string other;
    std::thread reader([&] {
        char mine[16];
        SQLLEN length = 0;
        if (SQLFetch(Stmt) == SQL_SUCCESS &&
            SQLGetData(Stmt, 2, SQL_C_CHAR, mine, sizeof mine, &length) == SQL_SUCCESS) {
            other = mine;
        }
    });
    reader.join();
    EXPECT_EQ(other, "four");
    ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_EQ(std::string(text), "4");

    // Past the last row, and after the cursor closed, no row is current.
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"24000"});
    ASSERT_EQ(SQLCloseCursor(Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"HY010"});
}

// Column-wise bound arrays with indicators, a row status array and a rows-fetched count over
// 25 rows with a rowset of 10; then a value that overflows its C type in one row only.
TEST_F(Statements, ColumnWiseRowsetsWithStatusesAndAPartialRowError) {
    MustExec("create table t_rows (id int, a int, s varchar(10) null)");
    for (int i = 0; i < 25; ++i) {
        MustExec("insert into t_rows values (" + std::to_string(i) + ", " + std::to_string(i) + ", " +
                 (i % 3 == 0 ? std::string("null") : "'r" + std::to_string(i) + "'") + ")");
    }
    SQLINTEGER a[10];
    SQLLEN aInd[10];
    char s[10][11];
    SQLLEN sInd[10];
    SQLUSMALLINT status[10];
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(10), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a, 0, aInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, s, sizeof s[0], sInd), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a, s from t_rows order by id"), SQL_SUCCESS);
    for (int block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        const size_t expected = block < 2 ? 10 : 5;
        EXPECT_EQ(fetched, expected);
        for (size_t r = 0; r < 10; ++r) {
            if (r >= expected) {
                EXPECT_EQ(status[r], SQL_ROW_NOROW);
                continue;
            }
            const int value = block * 10 + static_cast<int>(r);
            EXPECT_EQ(status[r], SQL_ROW_SUCCESS);
            EXPECT_EQ(a[r], value);
            if (value % 3 == 0) {
                EXPECT_EQ(sInd[r], SQL_NULL_DATA);
            } else {
                EXPECT_EQ(std::string(s[r]), "r" + std::to_string(value));
                EXPECT_EQ(sInd[r], static_cast<SQLLEN>(std::string(s[r]).size()));
            }
        }
    }
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    SQLFreeStmt(Stmt, SQL_CLOSE);

    // One row holds 300: it does not fit a tinyint buffer; the other nine keep their values.
    MustExec("update t_rows set a = 300 where id = 4");
    SQLSCHAR tiny[10];
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_STINYINT, tiny, 0, aInd), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a, s from t_rows order by id"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(fetched, 10u);
    for (size_t r = 0; r < 10; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(status[r], r == 4 ? SQL_ROW_ERROR : SQL_ROW_SUCCESS);
        if (r != 4) {
            EXPECT_EQ(tiny[r], static_cast<int>(r));
            EXPECT_EQ(aInd[r], 1);
        }
    }
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"22003"});
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
}

// Row-wise binding with a bind offset: the same rowset lands in the second half of a buffer.
TEST_F(Statements, RowWiseBindingHonoursTheBindOffset) {
    MustExec("create table t_rowwise (a int, s varchar(8))");
    for (int i = 0; i < 3; ++i) {
        MustExec("insert into t_rowwise values (" + std::to_string(i) + ", 'v" + std::to_string(i) + "')");
    }
    struct Row {
        SQLINTEGER A;
        SQLLEN AInd;
        char S[9];
        SQLLEN SInd;
    };
    Row rows[6] = {};
    SQLLEN offset = static_cast<SQLLEN>(3 * sizeof(Row));
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, &rows[0].A, 0, &rows[0].AInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, rows[0].S, sizeof rows[0].S, &rows[0].SInd), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a, s from t_rowwise order by a"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].A, 0);
        EXPECT_EQ(rows[3 + i].A, i);
        EXPECT_EQ(rows[3 + i].AInd, 4);
        EXPECT_EQ(std::string(rows[3 + i].S), "v" + std::to_string(i));
        EXPECT_EQ(rows[3 + i].SInd, 2);
    }
}

// Bound columns follow the binding of the moment: a column bound again with another C type
// takes its new routine at the next fetch, and after SQL_UNBIND nothing is written into the old
// buffers. SQLGetData of a fixed-size value checks its range and NULL as the bound path does.
TEST_F(Statements, BoundColumnsFollowRebindingAndUnbinding) {
    MustExec("create table t_plan (id int, a int null, b smallint, s varchar(10))");
    for (int i = 0; i < 6; ++i) {
        MustExec("insert into t_plan values (" + std::to_string(i) + ", " +
                 (i == 3 || i == 5 ? std::string("null") : std::to_string(i * 7)) + ", " + std::to_string(i * 100) +
                 ", 's" + std::to_string(i) + "')");
    }
    SQLINTEGER a[2] = {};
    double d[2] = {};
    SQLLEN aInd[2] = {};
    char s[2][11] = {};
    SQLLEN sInd[2] = {};
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a, 0, aInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 3, SQL_C_CHAR, s, sizeof s[0], sInd), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a, b, s from t_plan order by id"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(a[1], 7);
    EXPECT_STREQ(s[1], "s1");
    // Column 1 again, as a double, between two fetches of the same result.
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_DOUBLE, d, 0, aInd), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(d[0], 14.0);
    EXPECT_EQ(aInd[0], static_cast<SQLLEN>(sizeof(double)));
    EXPECT_EQ(aInd[1], SQL_NULL_DATA);
    EXPECT_EQ(a[0], 0);
    EXPECT_STREQ(s[0], "s2");
    // Unbound: the last rowset leaves every old buffer as it was.
    ASSERT_EQ(SQLFreeStmt(Stmt, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(d[0], 14.0);
    EXPECT_STREQ(s[0], "s2");
    EXPECT_EQ(aInd[1], SQL_NULL_DATA);
    // The current row is the rowset's last: a = NULL, b = 500.
    SQLSCHAR tiny = 0;
    SQLSMALLINT small = 0;
    SQLINTEGER value = 0;
    SQLLEN ind = 0;
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_STINYINT, &tiny, 0, &ind), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"22003"});
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_SSHORT, &small, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(small, 500);
    EXPECT_EQ(ind, 2);
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_SSHORT, &small, 0, &ind), SQL_NO_DATA);
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"22002"});
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(ind, SQL_NULL_DATA);
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
}

// One row per SQLFetch (or SQLFetchScroll's SQL_FETCH_NEXT): whatever the application changes
// between two fetches holds from the next one (the bindings, the rowset size, the bind offset's
// pointer and the value behind it, the status and count pointers, column 0), and the cursor's
// checks hold on every call, however many fetches found nothing to check before.
TEST_F(Statements, OneRowFetchesFollowEveryChangeBetweenThem) {
    MustExec("create table t_onerow (k int, a int, s varchar(8))");
    for (int k = 1; k <= 12; ++k) {
        MustExec("insert into t_onerow values (" + std::to_string(k) + ", " + std::to_string(k * 10) + ", 's" +
                 std::to_string(k) + "')");
    }
    struct Row {
        SQLINTEGER A;
        SQLLEN AInd;
        char S[9];
        SQLLEN SInd;
    };
    Row rows[3] = {};
    double d = 0;
    SQLLEN offset = 0;
    SQLUSMALLINT statuses[2] = {};
    SQLULEN fetched = 0;
    const auto bindA = [&] { ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, &rows[0].A, 0, &rows[0].AInd), SQL_SUCCESS); };
    const auto set = [&](SQLINTEGER attribute, SQLPOINTER value) {
        ASSERT_EQ(SQLSetStmtAttr(Stmt, attribute, value, 0), SQL_SUCCESS);
    };
    set(SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)));
    bindA();
    ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, rows[0].S, sizeof rows[0].S, &rows[0].SInd), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a, s from t_onerow order by k"), SQL_SUCCESS);

    struct Step {
        const char* Name;
        std::function<void()> Change;  // before the fetch
        bool Scroll;                   // SQLFetchScroll(SQL_FETCH_NEXT) instead of SQLFetch
        SQLRETURN Rc;
        const char* State;             // the fetch's diagnostic; nullptr: none
        std::function<void()> Check;   // after the fetch
    };
    const auto none = [] {};
    const Step steps[] = {
        {"first row", none, false, SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(rows[0].A, 10);
             EXPECT_STREQ(rows[0].S, "s1");
         }},
        {"nothing changed", none, true, SQL_SUCCESS, nullptr, [&] { EXPECT_EQ(rows[0].A, 20); }},
        {"bind offset pointer set", [&] {
             offset = sizeof(Row);
             set(SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset);
         },
         false, SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(rows[0].A, 20);
             EXPECT_EQ(rows[1].A, 30);
             EXPECT_STREQ(rows[1].S, "s3");
         }},
        {"only the offset's value changed", [&] { offset = 2 * sizeof(Row); }, false, SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(rows[1].A, 30);
             EXPECT_EQ(rows[2].A, 40);
             EXPECT_EQ(rows[2].AInd, 4);
         }},
        {"bind offset pointer removed", [&] { set(SQL_ATTR_ROW_BIND_OFFSET_PTR, nullptr); }, true, SQL_SUCCESS,
         nullptr, [&] { EXPECT_EQ(rows[0].A, 50); }},
        {"column 1 bound again as a double",
         [&] { ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_DOUBLE, &d, 0, &rows[0].AInd), SQL_SUCCESS); }, false,
         SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(d, 60.0);
             EXPECT_EQ(rows[0].AInd, static_cast<SQLLEN>(sizeof(double)));
             EXPECT_EQ(rows[0].A, 50);
         }},
        {"column 1 unbound", [&] { ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, nullptr, 0, nullptr), SQL_SUCCESS); },
         false, SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(d, 60.0);
             EXPECT_STREQ(rows[0].S, "s7");
         }},
        {"two rows a rowset, with statuses and a count",
         [&] {
             bindA();
             set(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2));
             set(SQL_ATTR_ROW_STATUS_PTR, statuses);
             set(SQL_ATTR_ROWS_FETCHED_PTR, &fetched);
         },
         false, SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(rows[0].A, 80);
             EXPECT_EQ(rows[1].A, 90);
             EXPECT_EQ(fetched, 2u);
             EXPECT_EQ(statuses[1], SQL_ROW_SUCCESS);
         }},
        {"one row a rowset again",
         [&] {
             set(SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1));
             statuses[1] = 99;
         },
         false, SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(rows[0].A, 100);
             EXPECT_EQ(rows[1].A, 90);
             EXPECT_EQ(fetched, 1u);
             EXPECT_EQ(statuses[0], SQL_ROW_SUCCESS);
             EXPECT_EQ(statuses[1], 99);
         }},
        {"status and count pointers removed",
         [&] {
             set(SQL_ATTR_ROW_STATUS_PTR, nullptr);
             set(SQL_ATTR_ROWS_FETCHED_PTR, nullptr);
             fetched = 77;
             statuses[0] = 77;
         },
         true, SQL_SUCCESS, nullptr,
         [&] {
             EXPECT_EQ(rows[0].A, 110);
             EXPECT_EQ(fetched, 77u);
             EXPECT_EQ(statuses[0], 77);
         }},
        {"column 0 bound while bookmarks are off",
         [&] {
             static SQLINTEGER bookmark = 0;
             ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, &bookmark, sizeof bookmark, nullptr), SQL_SUCCESS);
         },
         false, SQL_ERROR, "07009", [&] { EXPECT_EQ(rows[0].A, 110); }},
        {"column 0 unbound: the row the refused fetch left",
         [&] { ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, nullptr, 0, nullptr), SQL_SUCCESS); }, false,
         SQL_SUCCESS, nullptr, [&] { EXPECT_EQ(rows[0].A, 120); }},
        {"past the last row", none, false, SQL_NO_DATA, nullptr, none},
        {"and again", none, true, SQL_NO_DATA, nullptr, none},
        {"cursor closed", [&] { ASSERT_EQ(SQLCloseCursor(Stmt), SQL_SUCCESS); }, false, SQL_ERROR, "HY010", none},
        {"run again: the first row", [&] { ASSERT_EQ(Exec("select a, s from t_onerow order by k"), SQL_SUCCESS); },
         false, SQL_SUCCESS, nullptr, [&] { EXPECT_EQ(rows[0].A, 10); }},
        {"second row of the new cursor", none, false, SQL_SUCCESS, nullptr, [&] { EXPECT_EQ(rows[0].A, 20); }},
        {"closed and run without a result",
         [&] {
             ASSERT_EQ(SQLCloseCursor(Stmt), SQL_SUCCESS);
             ASSERT_EQ(Exec("update t_onerow set a = a where k = 1"), SQL_SUCCESS);
         },
         true, SQL_ERROR, "24000", none},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.Name);
        ASSERT_NO_FATAL_FAILURE(step.Change());
        const SQLRETURN rc = step.Scroll ? SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0) : SQLFetch(Stmt);
        EXPECT_EQ(rc, step.Rc);
        EXPECT_EQ(StmtStates(), step.State != nullptr ? std::vector<std::string>{step.State} : std::vector<std::string>{});
        step.Check();
    }
}

// A prepared query describes its result before it runs (its parameters not yet bound); a
// prepared INSERT asked for its columns runs nothing.
TEST_F(Statements, PreparedStatementsDescribeBeforeTheyRun) {
    MustExec("create table t_desc (a int, s varchar(12) null)");
    MustExec("insert into t_desc values (1, 'one')");
    const auto prepare = [&](const char* sql) {
        return SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    };
    ASSERT_EQ(prepare("select a, s from t_desc where a > ?"), SQL_SUCCESS);
    SQLSMALLINT columns = -1;
    ASSERT_EQ(SQLNumResultCols(Stmt, &columns), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    EXPECT_EQ(columns, 2);
    SQLCHAR name[8] = {};
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(Stmt, 2, name, sizeof name, &nameLength, &type, &size, &digits, &nullable), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "s");
    EXPECT_EQ(type, SQL_VARCHAR);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(nullable, SQL_NULLABLE);
    SQLLEN concise = 0;
    ASSERT_EQ(SQLColAttribute(Stmt, 1, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &concise), SQL_SUCCESS);
    EXPECT_EQ(concise, SQL_INTEGER);
    SQLINTEGER low = 0;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &low, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER a = 0;
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &a, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);

    ASSERT_EQ(prepare("insert into t_desc values (2, 'two')"), SQL_SUCCESS);
    ASSERT_EQ(SQLNumResultCols(Stmt, &columns), SQL_SUCCESS);
    EXPECT_EQ(columns, 0);
    ASSERT_EQ(Exec("select count(*) from t_desc"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER count = -1;
    SQLGetData(Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
    EXPECT_EQ(count, 1);
}

// What a statement tells of one run of a text: each column's description (SQLDescribeCol and
// the attributes an application reads to show it) and every row as text, or the states of a
// run that failed.
struct TRunSeen {
    std::vector<std::string> Columns;
    std::vector<std::vector<std::string>> Rows;
    std::vector<std::string> Failure;
    bool operator==(const TRunSeen&) const = default;
};

void PrintTo(const TRunSeen& seen, std::ostream* out) {
    *out << ::testing::PrintToString(seen.Columns) << " rows " << ::testing::PrintToString(seen.Rows)
         << " failure " << ::testing::PrintToString(seen.Failure);
}

TRunSeen RunAndSee(SQLHSTMT stmt, const std::string& text) {
    TRunSeen seen;
    const SQLRETURN rc =
        SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        seen.Failure = States(SQL_HANDLE_STMT, stmt);
        SQLFreeStmt(stmt, SQL_CLOSE);
        return seen;
    }
    SQLSMALLINT count = 0;
    SQLNumResultCols(stmt, &count);
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
        SQLCHAR name[64] = {};
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(stmt, c, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
        std::string column = reinterpret_cast<char*>(name) + std::string(" ") + std::to_string(type) + " " +
                             std::to_string(size) + " " + std::to_string(digits) + " " +
                             std::to_string(nullable);
        for (const SQLUSMALLINT field :
             {SQL_DESC_BASE_COLUMN_NAME, SQL_DESC_TABLE_NAME, SQL_DESC_TYPE_NAME, SQL_DESC_LABEL}) {
            SQLCHAR text[64] = {};
            SQLSMALLINT length = 0;
            SQLColAttribute(stmt, c, field, text, sizeof text, &length, nullptr);
            column += std::string(" ") + reinterpret_cast<char*>(text);
        }
        for (const SQLUSMALLINT field : {SQL_DESC_UNNAMED, SQL_DESC_OCTET_LENGTH, SQL_DESC_UPDATABLE}) {
            SQLLEN number = 0;
            SQLColAttribute(stmt, c, field, nullptr, 0, nullptr, &number);
            column += " " + std::to_string(number);
        }
        seen.Columns.push_back(column);
    }
    while (count > 0 && SQL_SUCCEEDED(SQLFetch(stmt))) {
        std::vector<std::string> row;
        for (SQLUSMALLINT c = 1; c <= count; ++c) {
            char value[128] = {};
            SQLLEN indicator = 0;
            SQLGetData(stmt, c, SQL_C_CHAR, value, sizeof value, &indicator);
            row.push_back(indicator == SQL_NULL_DATA ? "NULL" : value);
        }
        seen.Rows.push_back(row);
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    return seen;
}

// A statement run text after text describes each result as a new statement does: results of
// one shape whose columns differ only in name, type, length or nullability, duplicate names
// made unique, a text run again after its table changed under it, and escapes scanned or not
// (SQL_ATTR_NOSCAN) for the same text. The statement keeps what it built for the text and
// the result before; none of it may outlive a change.
TEST_F(Statements, StatementsRunAgainDescribeTheirOwnResults) {
    struct TStep {
        std::string Text;
        SQLULEN NoScan = SQL_NOSCAN_OFF;
        bool Fails = false;  // else a run succeeds (unscanned escapes: either)
    };
    const TStep steps[] = {
        {"select 1"},
        {"select 1"},
        {"select 2 as b"},
        {"select 2 as c"},
        {"select 'x'"},
        {"select 1, 2"},
        {"select 1 as a, 2 as a, 3 as A"},
        {"select 1 as a, 2 as a, 3 as A"},
        {"select 1 as a, 2 as a_1, 3 as a"},
        {"create table t_shape (a int, b varchar(10))"},
        {"insert into t_shape values (1, 'one')"},
        {"select a, b from t_shape"},
        {"select a, b from t_shape"},
        {"drop table t_shape"},
        {"create table t_shape (a int null, b varchar(20) null)"},
        {"insert into t_shape values (null, 'twenty characters!!!')"},
        {"select a, b from t_shape"},
        {"drop table t_shape"},
        {"create table t_shape (b int, a varchar(10))"},
        {"insert into t_shape values (2, 'two')"},
        {"select a, b from t_shape"},
        {"select a as b, b as a from t_shape"},
        {"select {fn ucase('a')}"},
        {"select {fn ucase('a')}", SQL_NOSCAN_ON},
        {"select {fn ucase('a')}"},
        {"drop table t_shape"},
        {"select a, b from t_shape", SQL_NOSCAN_OFF, true},
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Text);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(step.NoScan), 0),
                  SQL_SUCCESS);
        const TRunSeen again = RunAndSee(Stmt, step.Text);
        SQLHSTMT fresh = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &fresh), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(fresh, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(step.NoScan), 0),
                  SQL_SUCCESS);
        const bool writes = step.Text.rfind("select", 0) != 0;
        // A statement that changes the table ran once already; the new statement reads.
        const TRunSeen first = writes ? again : RunAndSee(fresh, step.Text);
        SQLFreeHandle(SQL_HANDLE_STMT, fresh);
        EXPECT_EQ(again, first);
        if (step.NoScan == SQL_NOSCAN_OFF) {
            EXPECT_EQ(again.Failure.empty(), !step.Fails) << ::testing::PrintToString(again.Failure);
        }
    }
    // The names a result of duplicate names shows, run after run.
    for (int run = 0; run < 2; ++run) {
        const TRunSeen seen = RunAndSee(Stmt, "select 1 as a, 2 as a, 3 as A");
        ASSERT_EQ(seen.Columns.size(), 3u);
        std::vector<std::string> names;
        for (const std::string& column : seen.Columns) {
            names.push_back(column.substr(0, column.find(' ')));
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a", "a_1", "A_2"})) << run;
    }
}

// The end of a forward result, found after the rows the open read (one block of 25), after a
// later read, with no row at all, or at the row limit: SQLFetch answers SQL_NO_DATA with no row
// fetched (and again after it), SQLGetData has no row, and the batch's next result follows.
TEST_F(Statements, TheEndOfAResultIsTheSameWhereverItIsFound) {
    MustExec("create table t_end (a int)");
    for (int i = 1; i <= 30; ++i) {
        MustExec("insert into t_end values (" + std::to_string(i) + ")");
    }
    struct TCase {
        int Rows;
        SQLULEN MaxRows;
    };
    const TCase cases[] = {{0, 0}, {1, 0}, {25, 0}, {26, 0}, {3, 2}};
    SQLULEN fetched = 99;
    SQLUSMALLINT status = 99;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, &status, 0), SQL_SUCCESS);
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Rows) + " rows, max " + std::to_string(c.MaxRows));
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(c.MaxRows), 0),
                  SQL_SUCCESS);
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(
                Exec("select a from t_end where a <= " + std::to_string(c.Rows) + " order by a select 7"),
                SQL_SUCCESS)
                << ::testing::PrintToString(StmtStates());
            const int expected = c.MaxRows != 0 ? static_cast<int>(c.MaxRows) : c.Rows;
            for (int row = 1; row <= expected; ++row) {
                ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << row;
                SQLINTEGER a = 0;
                ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &a, 0, nullptr), SQL_SUCCESS);
                EXPECT_EQ(a, row);
                EXPECT_EQ(fetched, 1u);
                EXPECT_EQ(status, SQL_ROW_SUCCESS);
            }
            for (int past = 0; past < 2; ++past) {
                fetched = 99;
                status = 99;
                EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA) << past;
                EXPECT_EQ(fetched, 0u);
                EXPECT_EQ(status, SQL_ROW_NOROW);
                SQLINTEGER a = 0;
                EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &a, 0, nullptr), SQL_ERROR);
                EXPECT_EQ(StmtStates(), std::vector<std::string>{"24000"});
            }
            ASSERT_EQ(SQLMoreResults(Stmt), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
            ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
            SQLINTEGER seven = 0;
            ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &seven, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(seven, 7);
            EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
            EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
            SQLFreeStmt(Stmt, SQL_CLOSE);
        }
    }
    SQLSetStmtAttr(Stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(0), 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
}

// The rowset size changed between fetches over 20 rows, on every cursor type: SQL_FETCH_NEXT
// moves by the rowset the previous fetch delivered and then fetches one of the new size;
// SQL_FETCH_PRIOR, SQL_FETCH_LAST and the edges of SQL_FETCH_RELATIVE and SQL_FETCH_ABSOLUTE
// count with the new size (ODBC's cursor positioning rules). FreeTDS's driver gives the same
// rows on the forward-only and static cursors' steps (SQL_FETCH_NEXT only).
struct TRowsetStep {
    SQLULEN Size;
    SQLSMALLINT Orientation;
    SQLLEN Offset;
    SQLRETURN Rc;
    SQLULEN First;  // first row of the rowset; 0 for SQL_NO_DATA
    SQLULEN Rows;
};

const std::vector<TRowsetStep>& ForwardRowsetSteps() {
    static const std::vector<TRowsetStep> steps = {
        {3, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 3},  {1, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 4, 1},
        {4, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 5, 4},  {2, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 9, 2},
        {7, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 11, 7}, {5, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 18, 3},
        {2, SQL_FETCH_NEXT, 0, SQL_NO_DATA, 0, 0},
    };
    return steps;
}

const std::vector<TRowsetStep>& ScrollRowsetSteps() {
    static const std::vector<TRowsetStep> steps = {
        {3, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 3},
        {1, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 4, 1},
        {4, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 5, 4},
        {2, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 9, 2},
        {5, SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 4, 5},  // back by the new size
        {2, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 9, 2},   // on by the previous one (5)
        {6, SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 3, 6},
        {4, SQL_FETCH_PRIOR, 0, SQL_SUCCESS_WITH_INFO, 1, 4},  // 3 <= 4: the first rowset, 01S06
        {3, SQL_FETCH_RELATIVE, 5, SQL_SUCCESS, 6, 3},
        {7, SQL_FETCH_RELATIVE, -6, SQL_SUCCESS_WITH_INFO, 1, 7},  // before row 1, within the new size
        {2, SQL_FETCH_ABSOLUTE, -3, SQL_SUCCESS, 18, 2},
        {5, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 20, 1},
        {1, SQL_FETCH_NEXT, 0, SQL_NO_DATA, 0, 0},
        {3, SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 18, 3},  // from after the end: the last rows
        {4, SQL_FETCH_LAST, 0, SQL_SUCCESS, 17, 4},
        {9, SQL_FETCH_NEXT, 0, SQL_NO_DATA, 0, 0},  // 17 + 4 is past the end
        {25, SQL_FETCH_ABSOLUTE, -22, SQL_SUCCESS_WITH_INFO, 1, 20},
        {2, SQL_FETCH_NEXT, 0, SQL_NO_DATA, 0, 0},  // 1 + 25 is past the end
        {30, SQL_FETCH_LAST, 0, SQL_SUCCESS, 1, 20},
        {2, SQL_FETCH_ABSOLUTE, 4, SQL_SUCCESS, 4, 2},
        {3, SQL_FETCH_RELATIVE, -5, SQL_NO_DATA, 0, 0},  // 4 - 5 < 1 and 5 > 3: before the start
        {3, SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 3},
    };
    return steps;
}

// Runs `steps` on stmt over the rows 10, 20, ..., 200 of column 1 (ordered); the failures name
// `who`.
void CheckRowsetSteps(SQLHSTMT stmt, const std::vector<TRowsetStep>& steps, const std::string& who) {
    std::vector<SQLINTEGER> values(30);
    std::vector<SQLLEN> indicators(30);
    std::vector<SQLUSMALLINT> statuses(30);
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, statuses.data(), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, values.data(), 0, indicators.data()), SQL_SUCCESS);
    for (size_t i = 0; i < steps.size(); ++i) {
        const TRowsetStep& step = steps[i];
        SCOPED_TRACE(who + " step " + std::to_string(i + 1));
        ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(step.Size), 0),
                  SQL_SUCCESS);
        std::fill(values.begin(), values.end(), -1);
        const SQLRETURN rc = SQLFetchScroll(stmt, step.Orientation, step.Offset);
        ASSERT_EQ(rc, step.Rc) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        if (rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ(States(SQL_HANDLE_STMT, stmt), std::vector<std::string>{"01S06"});
        }
        if (rc == SQL_NO_DATA) {
            continue;
        }
        EXPECT_EQ(fetched, step.Rows);
        std::vector<SQLINTEGER> expected;
        for (SQLULEN r = 0; r < step.Rows; ++r) {
            expected.push_back(static_cast<SQLINTEGER>((step.First + r) * 10));
        }
        EXPECT_EQ(std::vector<SQLINTEGER>(values.begin(), values.begin() + static_cast<ptrdiff_t>(step.Rows)),
                  expected);
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_UNBIND);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
}

TEST_F(Statements, ChangedRowsetSizeFollowsTheCursorPositioningRules) {
    MustExec("create table t_rowsets (k int primary key, a int)");
    for (int i = 1; i <= 20; ++i) {
        MustExec("insert into t_rowsets values (" + std::to_string(i) + ", " + std::to_string(i * 10) + ")");
    }
    const std::string query = "select a, k from t_rowsets order by k";
    const struct {
        SQLULEN CursorType;
        const char* Name;
    } cursors[] = {{SQL_CURSOR_FORWARD_ONLY, "forward-only"},
                   {SQL_CURSOR_STATIC, "static"},
                   {SQL_CURSOR_KEYSET_DRIVEN, "keyset-driven"},
                   {SQL_CURSOR_DYNAMIC, "dynamic"}};
    for (const auto& cursor : cursors) {
        ASSERT_EQ(
            SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursor.CursorType), 0),
            SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(Exec(query))) << ::testing::PrintToString(StmtStates());
        SQLULEN granted = 99;
        SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, &granted, 0, nullptr);
        EXPECT_EQ(granted, cursor.CursorType) << cursor.Name;
        ASSERT_NO_FATAL_FAILURE(CheckRowsetSteps(
            Stmt, cursor.CursorType == SQL_CURSOR_FORWARD_ONLY ? ForwardRowsetSteps() : ScrollRowsetSteps(),
            cursor.Name));
    }
    SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
    // FreeTDS's driver on the same table.
    TFreeTds freeTds;
    ASSERT_NO_FATAL_FAILURE(OpenFreeTds(freeTds));
    if (IsSkipped()) {
        return;
    }
    const SQLHSTMT stmt = freeTds.Stmt;
    for (const SQLULEN cursorType : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC}) {
        SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursorType), 0);
        ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(stmt, query)))
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        ASSERT_NO_FATAL_FAILURE(
            CheckRowsetSteps(stmt, ForwardRowsetSteps(), "FreeTDS " + std::to_string(cursorType)));
    }
}

// A static cursor scrolled with a rowset of 5 over 12 rows: each orientation's rowset, rows
// fetched, statuses and bookmarks (the row's number in the result, bound as column 0).
TEST_F(Statements, StaticCursorScrollsByEveryOrientationWithBookmarks) {
    MustExec("create table t_scroll (a int)");
    for (int i = 1; i <= 12; ++i) {
        MustExec("insert into t_scroll values (" + std::to_string(i * 10) + ")");
    }
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0),
              SQL_SUCCESS);
    SQLINTEGER a[5];
    SQLLEN aInd[5];
    uint32_t marks[5];
    SQLLEN markInd[5];
    SQLUSMALLINT status[5];
    SQLULEN fetched = 0;
    uint32_t fetchMark = 3;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(5), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_FETCH_BOOKMARK_PTR, &fetchMark, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, marks, sizeof marks[0], markInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, a, 0, aInd), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a from t_scroll order by a"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    struct Case {
        SQLSMALLINT orientation;
        SQLLEN offset;
        SQLRETURN rc;
        SQLULEN first;  // first row of the rowset (1-based)
        SQLULEN rows;
    };
    const Case cases[] = {
        {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 5},
        {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 6, 5},
        {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 11, 2},
        {SQL_FETCH_NEXT, 0, SQL_NO_DATA, 0, 0},            // after the end
        {SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 8, 5},           // from after the end: the last rowset
        {SQL_FETCH_ABSOLUTE, -1, SQL_SUCCESS, 12, 1},
        {SQL_FETCH_RELATIVE, -3, SQL_SUCCESS, 9, 4},
        {SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 4, 5},
        {SQL_FETCH_PRIOR, 0, SQL_SUCCESS_WITH_INFO, 1, 5},  // 01S06: moved to the first rowset
        {SQL_FETCH_PRIOR, 0, SQL_NO_DATA, 0, 0},           // before the start
        {SQL_FETCH_RELATIVE, 2, SQL_SUCCESS, 2, 5},        // from before the start: as ABSOLUTE 2
        {SQL_FETCH_ABSOLUTE, 0, SQL_NO_DATA, 0, 0},
        {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 5},
        {SQL_FETCH_RELATIVE, 2, SQL_SUCCESS, 3, 5},
        {SQL_FETCH_ABSOLUTE, 11, SQL_SUCCESS, 11, 2},
        {SQL_FETCH_ABSOLUTE, 13, SQL_NO_DATA, 0, 0},
        {SQL_FETCH_ABSOLUTE, -12, SQL_SUCCESS, 1, 5},
        {SQL_FETCH_LAST, 0, SQL_SUCCESS, 8, 5},
        {SQL_FETCH_FIRST, 0, SQL_SUCCESS, 1, 5},
        {SQL_FETCH_BOOKMARK, 1, SQL_SUCCESS, 4, 5},       // bookmark 3, one row further
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.orientation) + " " + std::to_string(c.offset));
        fetched = 99;
        const SQLRETURN rc = SQLFetchScroll(Stmt, c.orientation, c.offset);
        ASSERT_EQ(rc, c.rc) << ::testing::PrintToString(StmtStates());
        if (rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ(StmtStates(), std::vector<std::string>{"01S06"});
        }
        if (rc == SQL_NO_DATA) {
            continue;
        }
        EXPECT_EQ(fetched, c.rows);
        for (SQLULEN r = 0; r < 5; ++r) {
            if (r >= c.rows) {
                EXPECT_EQ(status[r], SQL_ROW_NOROW);
                continue;
            }
            EXPECT_EQ(status[r], SQL_ROW_SUCCESS);
            EXPECT_EQ(a[r], static_cast<SQLINTEGER>((c.first + r) * 10));
            EXPECT_EQ(marks[r], c.first + r);
            EXPECT_EQ(markInd[r], 4);
        }
        // The rowset's first row is the current row.
        SQLULEN number = 0;
        EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(number, c.first);
        SQLINTEGER value = 0;
        uint32_t mark = 0;
        SQLLEN ind = 0;
        EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, static_cast<SQLINTEGER>(c.first * 10));
        EXPECT_EQ(SQLGetData(Stmt, 0, SQL_C_VARBOOKMARK, &mark, sizeof mark, &ind), SQL_SUCCESS);
        EXPECT_EQ(mark, c.first);
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_UNBIND);
    // Forward-only, over many more rows than one block of the store holds (the blocks behind
    // the rowset are reused): every row's bookmark is its own number, never an earlier row's.
    {
        std::vector<SQLINTEGER> many(300);
        for (size_t i = 0; i < many.size(); ++i) {
            many[i] = static_cast<SQLINTEGER>(1000 + i);
        }
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(many.size()), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, many.data(), 0,
                                   nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(Exec("insert into t_scroll values (?)"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
        SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    SQLHSTMT forward = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &forward), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(forward, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(forward, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(5), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(forward, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(forward, 0, SQL_C_VARBOOKMARK, marks, sizeof marks[0], markInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(forward, 1, SQL_C_SLONG, a, 0, aInd), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(forward, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select a from t_scroll order by a")),
                            SQL_NTS),
              SQL_SUCCESS);
    uint32_t expected = 1;
    while (SQLFetch(forward) == SQL_SUCCESS) {
        for (SQLULEN r = 0; r < fetched; ++r, ++expected) {
            ASSERT_EQ(marks[r], expected);
        }
    }
    EXPECT_EQ(expected, 313u);
    SQLFreeHandle(SQL_HANDLE_STMT, forward);
    // A forward-only cursor refuses to move back; column 0 bound without bookmarks is 07009.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("select a from t_scroll order by a"), SQL_SUCCESS);
    EXPECT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_PRIOR, 0), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"HY106"});
    SQLFreeStmt(Stmt, SQL_CLOSE);  // with its rows unread: the next statement gets its own answer
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_OFF), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, marks, sizeof marks[0], markInd), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a from t_scroll order by a"), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(Stmt), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"07009"});
}

// Parameter arrays: each set's status is its own and written once the set ran; ignored sets
// never run; PARAMS_PROCESSED counts the sets processed.
TEST_F(Statements, ParameterArraysHonourIgnoreAndReportEachSet) {
    MustExec("create table t_arr (a int)");
    SQLINTEGER values[4] = {1, 2, 3, 4};
    SQLUSMALLINT operations[4] = {SQL_PARAM_PROCEED, SQL_PARAM_IGNORE, SQL_PARAM_PROCEED, SQL_PARAM_PROCEED};
    SQLUSMALLINT statuses[4] = {99, 99, 99, 99};
    SQLULEN processed = 0;
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(4), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_OPERATION_PTR, operations, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr),
              SQL_SUCCESS);
    const size_t traced = Server->TraceLines().size();
    ASSERT_EQ(Exec("insert into t_arr values (?)"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    EXPECT_EQ(InsertRequestsSince(traced, "insert into t_arr"), 1u);  // the three sets in one batch
    EXPECT_EQ(processed, 3u);
    EXPECT_EQ(statuses[0], SQL_PARAM_SUCCESS);
    EXPECT_EQ(statuses[1], SQL_PARAM_UNUSED);
    EXPECT_EQ(statuses[2], SQL_PARAM_SUCCESS);
    EXPECT_EQ(statuses[3], SQL_PARAM_SUCCESS);
    SQLLEN rows = 0;
    EXPECT_EQ(SQLRowCount(Stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 3);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_OPERATION_PTR, nullptr, 0);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_EQ(Exec("select a from t_arr order by a"), SQL_SUCCESS);
    std::vector<int> seen;
    SQLINTEGER a = 0;
    while (SQLFetch(Stmt) == SQL_SUCCESS) {
        SQLGetData(Stmt, 1, SQL_C_SLONG, &a, 0, nullptr);
        seen.push_back(a);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
    SQLFreeStmt(Stmt, SQL_CLOSE);

    // A set whose value cannot be read is left out of the batch: that set is an error, the
    // others run, and the execution succeeds with information.
    SQL_DATE_STRUCT dates[3] = {{2024, 1, 2}, {2024, 2, 30}, {2024, 3, 4}};
    std::fill(std::begin(statuses), std::end(statuses), SQLUSMALLINT{99});
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_TIMESTAMP, 23, 0, dates, 0,
                               nullptr),
              SQL_SUCCESS);
    MustExec("create table t_arr_date (d datetime)");
    EXPECT_EQ(Exec("insert into t_arr_date values (?)"), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"22007"});  // ODBC's answer for a date structure of no day
    EXPECT_EQ(statuses[0], SQL_PARAM_SUCCESS);
    EXPECT_EQ(statuses[1], SQL_PARAM_ERROR);
    EXPECT_EQ(statuses[2], SQL_PARAM_SUCCESS);
    EXPECT_EQ(processed, 3u);
    // Ignored sets beside the refused one are unused and not processed; with no set left to
    // run the execution fails. A searched update that changes no row beside a refused set
    // answers SQL_SUCCESS_WITH_INFO, not SQL_NO_DATA: the refused set's record is the news.
    const struct {
        const char* Sql;
        SQLUSMALLINT Operations[3];
        SQLRETURN Rc;
        std::vector<SQLUSMALLINT> Statuses;
        SQLULEN Processed;
    } refusedCases[] = {
        {"insert into t_arr_date values (?)",
         {SQL_PARAM_IGNORE, SQL_PARAM_PROCEED, SQL_PARAM_PROCEED},
         SQL_SUCCESS_WITH_INFO,
         {SQL_PARAM_UNUSED, SQL_PARAM_ERROR, SQL_PARAM_SUCCESS},
         2},
        {"insert into t_arr_date values (?)",
         {SQL_PARAM_IGNORE, SQL_PARAM_PROCEED, SQL_PARAM_IGNORE},
         SQL_ERROR,
         {SQL_PARAM_UNUSED, SQL_PARAM_ERROR, SQL_PARAM_UNUSED},
         1},
        {"update t_arr_date set d = ? where d < '1900-01-01'",
         {SQL_PARAM_PROCEED, SQL_PARAM_PROCEED, SQL_PARAM_PROCEED},
         SQL_SUCCESS_WITH_INFO,
         {SQL_PARAM_SUCCESS, SQL_PARAM_ERROR, SQL_PARAM_SUCCESS},
         3},
    };
    for (const auto& c : refusedCases) {
        SCOPED_TRACE(c.Sql + std::string(" ") + std::to_string(c.Operations[2]));
        std::fill(std::begin(statuses), std::end(statuses), SQLUSMALLINT{99});
        ASSERT_EQ(
            SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_OPERATION_PTR, const_cast<SQLUSMALLINT*>(c.Operations), 0),
            SQL_SUCCESS);
        EXPECT_EQ(Exec(c.Sql), c.Rc);
        EXPECT_EQ(StmtStates(), std::vector<std::string>{"22007"});
        EXPECT_EQ(std::vector<SQLUSMALLINT>(statuses, statuses + 3), c.Statuses);
        EXPECT_EQ(processed, c.Processed);
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_OPERATION_PTR, nullptr, 0);
    // A batch the server fails does not say which set failed: no set claims success.
    std::fill(std::begin(statuses), std::end(statuses), SQLUSMALLINT{99});
    values[0] = 1;
    values[1] = 0;
    values[2] = 2;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(Exec("insert into t_arr values (10 / ?)"), SQL_ERROR);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(statuses[i], SQL_PARAM_DIAG_UNAVAILABLE) << i;
    }
    EXPECT_EQ(processed, 3u);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_EQ(Exec("select count(*) from t_arr_date"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER count = -1;
    SQLGetData(Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
    EXPECT_EQ(count, 3);
}

// Lengths the driver must not read past: a negative length other than the defined markers is
// refused before anything is sent, SQL_DEFAULT_PARAM too; ColumnSize and DecimalDigits beyond
// what the SQL type can describe are refused, never cut down.
TEST_F(Statements, BadLengthsAndSizesAreRefused) {
    MustExec("create table t_bad (s varchar(10) null, n numeric(10,2) null)");
    char text[] = "abc";
    struct Case {
        SQLLEN length;
        const char* state;
    };
    for (const Case& c : {Case{-7, "HY090"}, Case{-50, "HY090"}, Case{SQL_DEFAULT_PARAM, "07S01"}}) {
        SCOPED_TRACE(c.length);
        SQLLEN length = c.length;
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, text, sizeof text,
                                   &length),
                  SQL_SUCCESS);
        EXPECT_EQ(Exec("insert into t_bad (s) values (?)"), SQL_ERROR);
        EXPECT_EQ(StmtStates(), std::vector<std::string>{c.state});
    }
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    for (auto [size, digits] : {std::pair<SQLULEN, SQLSMALLINT>{70000, 2}, {10, 70}, {10, -1}}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, size, digits, text,
                                   sizeof text, nullptr),
                  SQL_ERROR);
        EXPECT_EQ(StmtStates(), std::vector<std::string>{"HY104"});
    }
    ASSERT_EQ(Exec("select count(*) from t_bad"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER count = -1;
    SQLGetData(Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
    EXPECT_EQ(count, 0);
}

// Data at execution with a row-wise bound array of 3 sets: SQLParamData names each set's own
// bound address (base + set * bind type + bind offset), and each value lands in its own row.
TEST_F(Statements, DataAtExecutionNamesEachSetsOwnAddress) {
    MustExec("create table t_dae (id int, t text)");
    struct Row {
        SQLINTEGER Id;
        SQLLEN IdInd;
        char Token[16];
        SQLLEN TokenInd;
    };
    Row rows[4] = {};
    SQLLEN offset = static_cast<SQLLEN>(sizeof(Row));  // the sets start at rows[1]
    for (int i = 0; i < 3; ++i) {
        rows[1 + i].Id = 10 + i;
        rows[1 + i].IdInd = 0;
        rows[1 + i].TokenInd = SQL_LEN_DATA_AT_EXEC(0);
    }
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_BIND_OFFSET_PTR, &offset, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &rows[0].Id, 0,
                               &rows[0].IdInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 100000, 0, rows[0].Token,
                               0, &rows[0].TokenInd),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("insert into t_dae values (?, ?)"), SQL_NEED_DATA) << ::testing::PrintToString(StmtStates());
    SQLPOINTER named = nullptr;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(SQLParamData(Stmt, &named), SQL_NEED_DATA);
        EXPECT_EQ(named, static_cast<SQLPOINTER>(rows[1 + i].Token));
        const std::string first = "value " + std::to_string(i) + " ";
        const std::string second(70000, static_cast<char>('a' + i));
        ASSERT_EQ(SQLPutData(Stmt, const_cast<char*>(first.data()), static_cast<SQLLEN>(first.size())), SQL_SUCCESS);
        ASSERT_EQ(SQLPutData(Stmt, const_cast<char*>(second.data()), static_cast<SQLLEN>(second.size())),
                  SQL_SUCCESS);
    }
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_BIND_OFFSET_PTR, nullptr, 0);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_EQ(Exec("select id, t from t_dae order by id"), SQL_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        SQLINTEGER id = 0;
        SQLGetData(Stmt, 1, SQL_C_SLONG, &id, 0, nullptr);
        EXPECT_EQ(id, 10 + i);
        std::string text(80000, '\0');
        SQLLEN ind = 0;
        ASSERT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, text.data(), static_cast<SQLLEN>(text.size()), &ind), SQL_SUCCESS);
        text.resize(static_cast<size_t>(ind));
        EXPECT_EQ(text, "value " + std::to_string(i) + " " + std::string(70000, static_cast<char>('a' + i)));
    }
}

// A value SQLPutData cannot take ends the exchange: the statement does not run with a part.
TEST_F(Statements, FailedPutDataEndsTheExchange) {
    MustExec("create table t_dae2 (t text)");
    SQLLEN ind = SQL_DATA_AT_EXEC;
    char token[] = "x";
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 100, 0, token, 0, &ind),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("insert into t_dae2 values (?)"), SQL_NEED_DATA);
    SQLPOINTER named = nullptr;
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_NEED_DATA);
    EXPECT_EQ(named, static_cast<SQLPOINTER>(token));
    char piece[] = "part";
    ASSERT_EQ(SQLPutData(Stmt, piece, 4), SQL_SUCCESS);
    EXPECT_EQ(SQLPutData(Stmt, piece, -7), SQL_ERROR);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"HY090"});
    EXPECT_NE(SQLParamData(Stmt, &named), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    ASSERT_EQ(Exec("select count(*) from t_dae2"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER count = -1;
    SQLGetData(Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
    EXPECT_EQ(count, 0);
}

// A procedure call whose output parameter stands between input ones: the later arguments
// still go, the output and the return status come back into their buffers.
TEST_F(Statements, OutputParameterInTheMiddleOfACallKeepsTheLaterArguments) {
    MustExec("create proc p_mid @a int, @b int output, @c int as begin select @b = @a * 10 + @c return 7 end");
    SQLINTEGER status = -1, a = 4, b = -1, c = 2;
    SQLLEN bInd = 0;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 3, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &b, 0, &bInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 4, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &c, 0, nullptr), SQL_SUCCESS);
    SQLSMALLINT count = 0;
    ASSERT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("{? = call p_mid(?, ?, ?)}")), SQL_NTS),
              SQL_SUCCESS);
    ASSERT_EQ(SQLNumParams(Stmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 4);
    const SQLRETURN rc = SQLExecute(Stmt);
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << ::testing::PrintToString(StmtStates());
    EXPECT_EQ(b, 42);
    EXPECT_EQ(bInd, 4);
    EXPECT_EQ(status, 7);
}

// A procedure call over an array of parameter sets, each set's results read with SQLMoreResults:
// every set's return value and output parameter hold that set's own answer, bound as output
// and as input-output, column-wise and row-wise, whether the outputs end the call's answer or
// follow a result (the first set got the last set's input, or NULL, once the later sets' values
// were read).
TEST_F(Statements, ProcedureArrayGivesEachSetItsOwnOutputs) {
    MustExec("create proc p_arr @a int, @b int output as begin select @b = @a * 2 return @a + 1 end");
    MustExec(
        "create proc p_arr_rows @a int, @b int output as begin select @a select @b = @a * 2 return @a + 1 "
        "end");
    struct TSet {
        SQLINTEGER Status, A, B;
        SQLLEN StatusInd, AInd, BInd;
    };
    constexpr size_t MaxSets = 3;
    const auto check = [&](const std::string& procedure, size_t sets, SQLSMALLINT direction, bool rowWise) {
        SCOPED_TRACE(procedure + ", " + std::to_string(sets) + " set(s), b " +
                     (direction == SQL_PARAM_OUTPUT ? "out" : "in-out") +
                     (rowWise ? ", row-wise" : ", column-wise"));
        // The sets row-wise, and the same column-wise: a = 10, 20, 30 and b = -5, -6, -7.
        TSet rows[MaxSets];
        SQLINTEGER status[MaxSets], a[MaxSets], b[MaxSets];
        SQLLEN statusInd[MaxSets], aInd[MaxSets], bInd[MaxSets];
        for (size_t i = 0; i < MaxSets; ++i) {
            rows[i] =
                TSet{-1, 10 * static_cast<SQLINTEGER>(i + 1), -5 - static_cast<SQLINTEGER>(i), 99, 0, 99};
            status[i] = rows[i].Status;
            a[i] = rows[i].A;
            b[i] = rows[i].B;
            statusInd[i] = rows[i].StatusInd;
            aInd[i] = rows[i].AInd;
            bInd[i] = rows[i].BInd;
        }
        SQLUSMALLINT statuses[MaxSets] = {99, 99, 99};
        SQLULEN processed = 0;
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(sets), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
        const SQLULEN bindType = rowWise ? sizeof(TSet) : SQL_PARAM_BIND_BY_COLUMN;
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(bindType), 0),
                  SQL_SUCCESS);
        const auto bind = [&](SQLUSMALLINT number, SQLSMALLINT io, SQLINTEGER* column, SQLINTEGER* row,
                              SQLLEN* columnInd, SQLLEN* rowInd) {
            ASSERT_EQ(SQLBindParameter(Stmt, number, io, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                       rowWise ? row : column, 0, rowWise ? rowInd : columnInd),
                      SQL_SUCCESS);
        };
        bind(1, SQL_PARAM_OUTPUT, status, &rows[0].Status, statusInd, &rows[0].StatusInd);
        bind(2, SQL_PARAM_INPUT, a, &rows[0].A, aInd, &rows[0].AInd);
        bind(3, direction, b, &rows[0].B, bInd, &rows[0].BInd);
        SQLRETURN rc = Exec("{? = call " + procedure + "(?, ?)}");
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(StmtStates());
        // At most a result and a count a set.
        for (size_t results = 1; (rc = SQLMoreResults(Stmt)) != SQL_NO_DATA && results <= 2 * sets;
             ++results) {
            ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(StmtStates());
        }
        EXPECT_EQ(rc, SQL_NO_DATA);
        EXPECT_EQ(processed, sets);
        for (size_t i = 0; i < sets; ++i) {
            SCOPED_TRACE("set " + std::to_string(i));
            const SQLINTEGER input = 10 * static_cast<SQLINTEGER>(i + 1);
            EXPECT_EQ(statuses[i], SQL_PARAM_SUCCESS);
            EXPECT_EQ(rowWise ? rows[i].Status : status[i], input + 1);
            EXPECT_EQ(rowWise ? rows[i].StatusInd : statusInd[i], 4);
            EXPECT_EQ(rowWise ? rows[i].B : b[i], input * 2);
            EXPECT_EQ(rowWise ? rows[i].BInd : bInd[i], 4);
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    };
    for (const char* procedure : {"p_arr", "p_arr_rows"}) {
        for (const size_t sets : {size_t{1}, size_t{2}, MaxSets}) {
            for (const SQLSMALLINT direction :
                 {SQLSMALLINT{SQL_PARAM_OUTPUT}, SQLSMALLINT{SQL_PARAM_INPUT_OUTPUT}}) {
                check(procedure, sets, direction, false);
                check(procedure, sets, direction, true);
            }
        }
    }
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, 0);
}

// An output value longer than its buffer is cut with 01004: a warning, so the call ran and
// says SQL_SUCCESS_WITH_INFO, and the length is the whole value's.
TEST_F(Statements, OutputValueCutToItsBufferWarnsAndTheCallRan) {
    MustExec("create table t_outcut (a int)");
    MustExec("create proc p_cut @s varchar(20) output as begin insert into t_outcut values (1) "
             "select @s = 'abcdefghij' end");
    char s[5] = {};
    SQLLEN sInd = 0;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, s, sizeof s, &sInd),
              SQL_SUCCESS);
    EXPECT_EQ(Exec("{call p_cut(?)}"), SQL_SUCCESS_WITH_INFO) << ::testing::PrintToString(StmtStates());
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"01004"});
    EXPECT_STREQ(s, "abcd");
    EXPECT_EQ(sInd, 10);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_EQ(Exec("select count(*) from t_outcut"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER count = -1;
    SQLGetData(Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
    EXPECT_EQ(count, 1);
}

// A time fraction the value cannot keep is a warning, not a stop: the statement runs and the
// call says SQL_SUCCESS_WITH_INFO with 01S07.
TEST_F(Statements, DroppedFractionWarnsAndTheStatementRuns) {
    MustExec("create table t_frac (d datetime)");
    SQL_TIMESTAMP_STRUCT d{2024, 5, 6, 7, 8, 9, 100000001};
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &d, 0,
                               nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(Exec("insert into t_frac values (?)"), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(StmtStates(), std::vector<std::string>{"01S07"});
    SQLLEN rows = 0;
    EXPECT_EQ(SQLRowCount(Stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 1);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_EQ(Exec("select d from t_frac"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQL_TIMESTAMP_STRUCT got{};
    ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_TYPE_TIMESTAMP, &got, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(got.second, 9);
    EXPECT_EQ(got.fraction, 100000000u);
}

// An answer may end in an empty last packet: until it arrives nothing tells whether another
// token follows, and once it has the answer ends there, without an error.
TEST_F(Statements, AnswerEndingInAnEmptyPacketEndsThere) {
    ASSERT_EQ(Exec("select a from t_ends_empty"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    for (SQLINTEGER expected = 1; expected <= 3; ++expected) {
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
        SQLINTEGER a = 0;
        ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &a, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(a, expected);
    }
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA) << ::testing::PrintToString(StmtStates());
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA) << ::testing::PrintToString(StmtStates());
    ASSERT_EQ(SQLFreeStmt(Stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(Exec("update t_ends_empty set a = 1"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    SQLLEN rows = 0;
    EXPECT_EQ(SQLRowCount(Stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, 3);
    ASSERT_EQ(SQLFreeStmt(Stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(Exec("select 5"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER five = 0;
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &five, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(five, 5);
}

// A raw value far beyond 65,535 bytes goes whole.
TEST_F(Statements, LongValuesAreSentWhole) {
    MustExec("create table t_big (t text)");
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 1000) {
        big[i] = static_cast<char>('a' + (i / 1000) % 26);
    }
    SQLLEN length = static_cast<SQLLEN>(big.size());
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, big.size(), 0, big.data(),
                               length, &length),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("insert into t_big values (?)"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_EQ(Exec("select t from t_big"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    std::string got(big.size() + 1, '\0');
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_CHAR, got.data(), static_cast<SQLLEN>(got.size()), &ind), SQL_SUCCESS);
    EXPECT_EQ(ind, static_cast<SQLLEN>(big.size()));
    got.resize(big.size());
    EXPECT_EQ(got, big);
}

// The clients: isql runs statements and shows rows; pyodbc executes with parameters of the
// common Python kinds, executemany with fast_executemany, fetchmany, rowcount.

TEST_F(Statements, IsqlRunsStatementsAndShowsRows) {
    HALVIK_SKIP_WITHOUT_ISQL();
    const std::string input = FSetup.Folder() + "/isql-input.sql";
    {
        std::ofstream file(input);
        file << "create table t_isql (a int, b varchar(9))\n"
                "insert into t_isql values (7, 'seven')\n"
                "select a, b from t_isql\n";
    }
    const auto [status, output] = Run("isql -v HalvikServer " + Server->User() + " " + Server->Password() + " < " + input);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("| 7"), std::string::npos) << output;
    EXPECT_NE(output.find("seven"), std::string::npos) << output;
    EXPECT_NE(output.find("1 rows fetched"), std::string::npos) << output;
}

// A real is shown whole: its text is the shortest that reads back as the same real, at most 15
// characters, the display size the driver states. The edges of the type (the largest, the
// smallest normal and denormal, the longest texts) and 3,000 random reals (seeded), sent exactly
// as SQL_C_FLOAT parameters declared REAL, read back through bound columns and SQLGetData into
// buffers of the display size plus one (no cut, no diagnostic) and through isql's table, which
// sizes its columns by the display size. FreeTDS's driver beside them ("%.9g", also reading back):
// it states 14, so that isql cuts its longest texts ("-3.40282347e+3").
TEST_F(Statements, RealsAreShownWholeAndReadBack) {
    struct TEdge {
        float Value;
        const char* Ours;
        const char* FreeTds;
    };
    const TEdge edges[] = {
        {std::numeric_limits<float>::max(), "3.4028235E38", "3.40282347e+38"},
        {-std::numeric_limits<float>::max(), "-3.4028235E38", "-3.40282347e+38"},
        {std::numeric_limits<float>::min(), "1.1754944E-38", "1.17549435e-38"},
        {-std::numeric_limits<float>::min(), "-1.1754944E-38", "-1.17549435e-38"},
        {std::numeric_limits<float>::denorm_min(), "1E-45", "1.40129846e-45"},
        {0.1f, "0.1", "0.100000001"},
        {-1.234567e-5f, "-1.234567E-5", "-1.23456703e-05"},
        {16777216.0f, "16777216", "16777216"},
        {-0.0000135707805f, "-1.35707805E-5", "-1.35707805e-05"},
        {-1.29366775e-27f, "-1.29366775E-27", "-1.29366775e-27"},
        {-0.000123456789f, "-0.00012345679", "-0.00012345679"},
        {-0.000102665195f, "-0.000102665195", "-0.000102665195"},
        {99999992.0f, "99999990", "99999992"},
        {1073741824.0f, "1073741800", "1.07374182e+09"},
    };
    std::vector<float> values;
    for (const TEdge& edge : edges) {
        values.push_back(edge.Value);
    }
    std::mt19937 random(20261220);
    while (values.size() < std::size(edges) + 3000) {
        const float v = std::bit_cast<float>(static_cast<uint32_t>(random()));
        if (std::isfinite(v)) {
            values.push_back(v);
        }
    }
    MustExec("create table t_real (id int, r real)");
    {
        std::vector<SQLINTEGER> ids(values.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            ids[i] = static_cast<SQLINTEGER>(i);
        }
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(values.size()), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, ids.data(), 0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_FLOAT, SQL_REAL, 0, 0, values.data(), 0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(Exec("insert into t_real values (?, ?)"), SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
        SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    }
    const std::string select = "select id, r from t_real order by id";
    // The text of row id reads back as the real sent for it.
    const auto readsBack = [&](size_t id, const std::string& text) {
        return id < values.size() &&
               std::bit_cast<uint32_t>(std::strtof(text.c_str(), nullptr)) == std::bit_cast<uint32_t>(values[id]);
    };
    // The display size a driver states for the real column.
    const auto displaySizeOf = [&](SQLHSTMT stmt) {
        SQLLEN displaySize = 0;
        EXPECT_TRUE(SQL_SUCCEEDED(ExecDirect(stmt, select))) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        EXPECT_EQ(SQLColAttribute(stmt, 2, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &displaySize), SQL_SUCCESS);
        SQLFreeStmt(stmt, SQL_CLOSE);
        return displaySize;
    };
    // Every row's text through one driver: bound arrays of 100 rows or SQLGetData, each into a
    // buffer of width bytes, whole (no diagnostic).
    const auto texts = [&](SQLHSTMT stmt, bool getData, SQLLEN width) {
        std::vector<std::string> out;
        EXPECT_TRUE(SQL_SUCCEEDED(ExecDirect(stmt, select))) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        if (getData) {
            SQLRETURN rc = SQL_SUCCESS;
            while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
                std::vector<char> text(static_cast<size_t>(width));
                SQLLEN length = 0;
                EXPECT_EQ(SQLGetData(stmt, 2, SQL_C_CHAR, text.data(), width, &length), SQL_SUCCESS)
                    << out.size() << ": " << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
                out.emplace_back(text.data());
            }
            EXPECT_EQ(rc, SQL_NO_DATA);
        } else {
            constexpr SQLULEN Rowset = 100;
            SQLULEN fetched = 0;
            std::vector<char> buffer(Rowset * static_cast<size_t>(width));
            std::vector<SQLLEN> lengths(Rowset);
            EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(Rowset), 0),
                      SQL_SUCCESS);
            EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
            EXPECT_EQ(SQLBindCol(stmt, 2, SQL_C_CHAR, buffer.data(), width, lengths.data()), SQL_SUCCESS);
            SQLRETURN rc = SQL_SUCCESS;
            while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
                for (SQLULEN r = 0; r < fetched; ++r) {
                    out.emplace_back(&buffer[r * static_cast<size_t>(width)], static_cast<size_t>(lengths[r]));
                }
            }
            EXPECT_EQ(rc, SQL_NO_DATA) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
            SQLFreeStmt(stmt, SQL_UNBIND);
            SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
            SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        return out;
    };
    SQLULEN columnSize = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(select)));
    ASSERT_EQ(SQLDescribeCol(Stmt, 2, nullptr, 0, nullptr, nullptr, &columnSize, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(columnSize, 7u);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    const SQLLEN displaySize = displaySizeOf(Stmt);
    EXPECT_EQ(displaySize, 15);
    std::vector<std::string> ours;
    for (const bool getData : {false, true}) {
        SCOPED_TRACE(getData ? "SQLGetData" : "bound arrays");
        const std::vector<std::string> got = texts(Stmt, getData, displaySize + 1);
        ASSERT_EQ(got.size(), values.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_LE(got[i].size(), 15u) << got[i];
            ASSERT_TRUE(readsBack(i, got[i])) << "row " << i << ": " << got[i];
        }
        for (size_t i = 0; i < std::size(edges); ++i) {
            EXPECT_EQ(got[i], edges[i].Ours);
        }
        if (!ours.empty()) {
            EXPECT_EQ(got, ours);
        }
        ours = got;
    }
    // isql's table: "| id | r |" lines, each cell as wide as its column's display size.
    if (HasIsql()) {
        const std::string input = FSetup.Folder() + "/isql-real.sql";
        std::ofstream(input) << select << "\n";
        const auto [status, output] =
            Run("isql -v HalvikServer " + Server->User() + " " + Server->Password() + " < " + input);
        EXPECT_EQ(status, 0) << output;
        size_t rows = 0;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const size_t bar = line.find('|', 1);
            if (line.rfind("| ", 0) != 0 || bar == std::string::npos || line.find('|', bar + 1) == std::string::npos) {
                continue;
            }
            const std::string id = line.substr(2, line.find(' ', 2) - 2);
            if (id == "id") {
                continue;
            }
            std::string cell = line.substr(bar + 1, line.find('|', bar + 1) - bar - 1);
            cell.erase(cell.find_last_not_of(' ') + 1);
            cell.erase(0, cell.find_first_not_of(' '));
            const size_t row = std::stoul(id);
            EXPECT_TRUE(readsBack(row, cell)) << line;
            EXPECT_EQ(cell, ours[row]) << line;
            ++rows;
        }
        EXPECT_EQ(rows, values.size()) << output.substr(0, 2000);
    }
    TFreeTds freeTds;
    ASSERT_NO_FATAL_FAILURE(OpenFreeTds(freeTds));
    if (IsSkipped()) {
        return;
    }
    const SQLHSTMT stmt = freeTds.Stmt;
    EXPECT_EQ(displaySizeOf(stmt), 14);
    const std::vector<std::string> theirs = texts(stmt, true, displaySize + 1);
    ASSERT_EQ(theirs.size(), values.size());
    for (size_t i = 0; i < std::size(edges); ++i) {
        EXPECT_EQ(theirs[i], edges[i].FreeTds);
    }
    for (size_t i = 0; i < theirs.size(); ++i) {
        EXPECT_TRUE(readsBack(i, theirs[i])) << "FreeTDS row " << i << ": " << theirs[i];
    }
}

// SQL_C_FLOAT takes any value whose nearest float is finite: the texts of FLT_MAX (the driver's
// own "3.4028235E38" and "%.9g"'s "3.40282347e+38"), held above FLT_MAX by a varchar column as
// text and by a float column as the double nearest them, read as +-FLT_MAX by SQLGetData and by
// a bound column; 3.5E38 is out of range (22003). FreeTDS's driver reads the texts of FLT_MAX
// alike, and 3.5E38 as an infinity without a word.
TEST_F(Statements, TheTextsOfTheLargestRealReadAsFloats) {
    constexpr float Max = std::numeric_limits<float>::max();
    constexpr float Infinity = std::numeric_limits<float>::infinity();
    struct TSource {
        const char* Text;
        std::optional<float> Value;  // nullopt: 22003
        float FreeTds;
    };
    const TSource sources[] = {
        {"3.4028235E38", Max, Max},          {"-3.4028235E38", -Max, -Max},
        {"3.40282347e+38", Max, Max},        {"-3.40282347e+38", -Max, -Max},
        {"3.5E38", std::nullopt, Infinity},  {"-3.5E38", std::nullopt, -Infinity},
    };
    MustExec("create table t_flt_max (id int, s varchar(40), f float)");
    for (size_t i = 0; i < std::size(sources); ++i) {
        MustExec("insert into t_flt_max values (" + std::to_string(i) + ", '" + sources[i].Text + "', " +
                 sources[i].Text + ")");
    }
    const auto shown = [](std::optional<float> value) {
        char text[48] = "22003";
        if (value) {
            std::snprintf(text, sizeof text, "%a", static_cast<double>(*value));
        }
        return std::string(text);
    };
    // Every source through one driver, column by column, by SQLGetData or a bound column: the
    // float read ("%a") or the SQLSTATE, one line each.
    const auto readAll = [&](SQLHSTMT stmt) {
        std::vector<std::string> lines;
        for (const char* column : {"s", "f"}) {
            for (const bool bound : {false, true}) {
                for (size_t i = 0; i < std::size(sources); ++i) {
                    const std::string where = std::string(column) + (bound ? " bound " : " SQLGetData ") +
                                              sources[i].Text + ": ";
                    const std::string sql =
                        std::string("select ") + column + " from t_flt_max where id = " + std::to_string(i);
                    if (!SQL_SUCCEEDED(ExecDirect(stmt, sql))) {
                        lines.push_back(where + ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt)));
                        continue;
                    }
                    float value = 0;
                    SQLLEN indicator = 0;
                    SQLRETURN rc = SQL_SUCCESS;
                    if (bound) {
                        EXPECT_EQ(SQLBindCol(stmt, 1, SQL_C_FLOAT, &value, 0, &indicator), SQL_SUCCESS);
                        rc = SQLFetch(stmt);
                    } else if ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
                        rc = SQLGetData(stmt, 1, SQL_C_FLOAT, &value, 0, &indicator);
                    }
                    const std::vector<std::string> states = States(SQL_HANDLE_STMT, stmt);
                    lines.push_back(where + (rc == SQL_SUCCESS ? shown(value)
                                             : states.empty() ? "rc " + std::to_string(rc)
                                                              : states.front()));
                    SQLFreeStmt(stmt, SQL_CLOSE);
                    SQLFreeStmt(stmt, SQL_UNBIND);
                }
            }
        }
        return lines;
    };
    const auto expected = [&](bool freeTds) {
        std::vector<std::string> lines;
        for (const char* column : {"s", "f"}) {
            for (const bool bound : {false, true}) {
                for (const TSource& source : sources) {
                    lines.push_back(std::string(column) + (bound ? " bound " : " SQLGetData ") + source.Text + ": " +
                                    shown(freeTds ? source.FreeTds : source.Value));
                }
            }
        }
        return lines;
    };
    EXPECT_EQ(readAll(Stmt), expected(false));
    TFreeTds freeTds;
    ASSERT_NO_FATAL_FAILURE(OpenFreeTds(freeTds));
    if (IsSkipped()) {
        return;
    }
    const SQLHSTMT stmt = freeTds.Stmt;
    EXPECT_EQ(readAll(stmt), expected(true)) << "FreeTDS";
}

TEST_F(Statements, PyodbcExecutesFetchesAndCountsRows) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const std::string script =
        "import pyodbc, datetime, decimal\n"
        "c = pyodbc.connect('DSN=HalvikServer;PWD=" + Server->Password() + "', autocommit=True)\n"
        "cur = c.cursor()\n"
        "cur.execute('create table t_py (i int, s varchar(20) null, b varbinary(8) null, n numeric(9,2) null, "
        "d datetime null, dd date null)')\n"
        "cur.execute('insert into t_py values (?, ?, ?, ?, ?, ?)', 1, 'gr\\u00fc\\u00dfe', b'\\x00\\x01', "
        "decimal.Decimal('-12.50'), datetime.datetime(2024, 2, 29, 13, 14, 15), datetime.date(2020, 1, 2))\n"
        "print(cur.rowcount)\n"
        "cur.execute('insert into t_py values (?, ?, ?, ?, ?, ?)', 2, None, None, None, None, None)\n"
        "cur.fast_executemany = True\n"
        "cur.executemany('insert into t_py (i, s) values (?, ?)', [(3, 'c'), (4, 'd'), (5, 'e')])\n"
        "for row in cur.execute('select i, s, b, n, d, dd from t_py where i < 3 order by i'):\n"
        "    print(repr(tuple(row)))\n"
        "cur.execute('select i from t_py order by i')\n"
        "print([r[0] for r in cur.fetchmany(2)], [r[0] for r in cur.fetchmany(10)])\n"
        "cur.execute('update t_py set i = 0 where i = 99')\n"
        "print(cur.rowcount)\n"
        "print(cur.nextset())\n";
    const size_t traced = Server->TraceLines().size();
    const auto [status, output] = Run(std::string(Python) + " -c \"" + script + "\"");
    EXPECT_EQ(status, 0) << output;
    // fast_executemany: the three rows in one request.
    EXPECT_EQ(InsertRequestsSince(traced, "insert into t_py (i, s)"), 1u);
    EXPECT_EQ(output,
              "1\n"
              "(1, 'gr\xc3\xbc\xc3\x9f" "e', b'\\x00\\x01', Decimal('-12.50'), datetime.datetime(2024, 2, 29, 13, 14, 15), "
              "datetime.date(2020, 1, 2))\n"
              "(2, None, None, None, None, None)\n"
              "[1, 2] [3, 4, 5]\n"
              "0\n"
              "False\n");
}

}  // namespace
}  // namespace halvik::test
