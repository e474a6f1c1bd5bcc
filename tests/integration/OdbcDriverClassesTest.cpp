// The ASE driver classes through the unixODBC driver manager against the project's TDS 5.0
// test server, logged in with the negotiated login: escape sequences reaching the server
// translated, call escapes sent as one RPC with the return status in the first parameter,
// the ASE SQLGetInfo answers, SQLGetTypeInfo in ODBC 3 and ODBC 2 environments, and pyodbc
// round trips of every type and of SQL text with characters beyond the Basic Multilingual Plane.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/AseTypeInfoTable.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

// Used once, for the server that the suites share. The trace has to be on because many tests check
// what was sent by reading the server's trace lines, not only by looking at results.
TestServerOptions DriverClassesServerOptions() {
    TestServerOptions options;
    options.Auth = "negotiate";  // the password travels RSA-OAEP encrypted
    options.Trace = true;
    return options;
}

// Each test gets its own data source entry, environment, connection and statement, while the
// server outlives them all. Tables and procedures that a test creates are not dropped, so a new
// test has to pick names that no other test here uses (t_prep, t_rt, p_rv and so on).
class DriverClasses : public testing::Test {
protected:
    // One server for every suite of this file: the driver manager keeps a data source's
    // entries for the process, so its port must not change between suites.
    static void SetUpTestSuite() {
        // gtest calls this once for each suite, and the parameterized fixtures below inherit it.
        // The null check lets the later suites reuse the running server and its port.
        if (!Server) {
            Server = std::make_unique<TestServer>(DriverClassesServerOptions());
        }
    }

    // A fatal failure here makes gtest skip the test body but still run TearDown, so Disconnect
    // must cope with handles that were never allocated.
    void SetUp() override {
        // Checked first, so that a server that did not start shows its own start error instead of
        // a connection failure later on.
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // The entry holds no password; Connect adds PWD to the connection string, and the Python
        // scripts do the same in theirs.
        FSetup.AddDataSource("HalvikDriverClasses", {{"Server", Server->Host()},
                                              {"Port", std::to_string(Server->Port())},
                                              {"UID", Server->User()}});
        Connect("", SQL_OV_ODBC3);
    }

    void TearDown() override { Disconnect(); }

    // Expects all three handles to be null, since it overwrites them: a test that wants other
    // settings calls Disconnect first. A failed ASSERT returns from this method only, not from the
    // test that called it. The extra text goes at the end of the connection string as further
    // key=value pairs.
    void Connect(const std::string& extra, SQLULEN odbcVersion) {
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        // The version has to be declared before a connection handle is allocated, because the
        // driver manager refuses SQLAllocHandle for a connection on an environment without one.
        // The number itself travels in the pointer argument.
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(odbcVersion), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        std::string text = "DSN=HalvikDriverClasses;PWD=" + Server->Password() + ";" + extra;
        // SQL_DRIVER_NOPROMPT rules out a dialog, so whatever the login needs must come from the
        // string or the data source entry.
        const SQLRETURN rc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    // Frees from the innermost handle outwards, as ODBC requires: statement, connection,
    // environment. Each handle is set back to null, so a second call does nothing and a Connect
    // that stopped halfway is still cleaned up.
    void Disconnect() {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
            Stmt = SQL_NULL_HSTMT;
        }
        if (Dbc != SQL_NULL_HDBC) {
            // A connection handle cannot be freed while it is still connected. The return code is
            // ignored because the handle may never have got as far as a connection.
            SQLDisconnect(Dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
            Dbc = SQL_NULL_HDBC;
        }
        if (Env != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
            Env = SQL_NULL_HENV;
        }
    }

    // Returns the raw code so that tests can also expect failures. A result set stays open
    // afterwards; the caller closes it with SQL_CLOSE before using the statement again. The cast
    // is there because the ODBC prototype takes non-const text.
    SQLRETURN Exec(const std::string& sql) {
        return SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }
    // For setup statements whose results do not matter. SQL_NO_DATA counts as success because ODBC
    // 3 uses it for a statement that ran but touched no row. A failure ends this helper, not the
    // calling test.
    void MustExec(const std::string& sql) {
        const SQLRETURN rc = Exec(sql);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    // The first column of the first row as text; "<error ...>" when the statement fails.
    std::string FirstValue(const std::string& sql) {
        const SQLRETURN rc = Exec(sql);
        // A failure comes back as text, not as an assertion, so the caller's EXPECT_EQ prints the
        // SQLSTATEs next to the value it wanted.
        if (!SQL_SUCCEEDED(rc)) {
            return "<error " + ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt)) + ">";
        }
        std::string value = "<no row>";
        if (SQL_SUCCEEDED(SQLFetch(Stmt))) {
            // Room for 511 characters and the terminator; a longer value would come back cut off.
            char buffer[512] = {};
            SQLLEN indicator = 0;
            SQLGetData(Stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            // The indicator is what tells NULL from an empty string, since the zeroed buffer reads
            // as "" in both cases.
            value = indicator == SQL_NULL_DATA ? "<null>" : std::string(buffer);
        }
        // SQL_CLOSE discards unread rows and frees the statement for the next call, but keeps
        // parameter bindings. Tests that bind once and execute several times depend on that.
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return value;
    }
    std::string InfoString(SQLUSMALLINT infoType) {
        char buffer[4096] = {};
        SQLSMALLINT length = 0;
        // Demands SQL_SUCCESS exactly: an answer too long for the buffer gives
        // SQL_SUCCESS_WITH_INFO and so fails the test. The string is then built from the reported
        // length, not from the terminator.
        EXPECT_EQ(SQLGetInfo(Dbc, infoType, buffer, sizeof buffer, &length), SQL_SUCCESS) << infoType;
        return std::string(buffer, static_cast<size_t>(length));
    }
    // Only for information types whose answer is a 32-bit number. A 16-bit answer such as
    // SQL_MAX_COLUMN_NAME_LEN needs a variable of its own size, as InfoAnswersOfTheServer does.
    SQLUINTEGER InfoNumber(SQLUSMALLINT infoType) {
        SQLUINTEGER value = 0;
        EXPECT_EQ(SQLGetInfo(Dbc, infoType, &value, sizeof value, nullptr), SQL_SUCCESS) << infoType;
        return value;
    }
    // The trace lines written since the mark.
    std::vector<std::string> TraceSince(size_t mark) const {
        const std::vector<std::string> lines = Server->TraceLines();
        // A mark is the number of trace lines counted before the step under test. Taking the
        // smaller of mark and size keeps the start iterator in range; a mark past the end gives an
        // empty list.
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())),
                                        lines.end());
    }
    std::pair<int, std::string> RunPython(const std::string& script) {
        const std::string path = FSetup.Folder() + "/script.py";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before Python opens it. A named stream still open at the next line could leave
        // the script incomplete on disk.
        std::ofstream(path) << script;
        // The child environment goes in front of the command so that the Python process finds the
        // data source set up by this test. Callers read the pair as exit status and output.
        return RunCommand(FSetup.ChildEnvironment() + " " + Python + " " + path);
    }

    // Static, so the parameterized suites derived from this class share it; it is destroyed when
    // the process ends.
    static std::unique_ptr<TestServer> Server;
    // gtest builds a new fixture object for each test, so this starts afresh each time and SetUp
    // has to add the data source again.
    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};
std::unique_ptr<TestServer> DriverClasses::Server;

// The piece must lie within one trace line; text spread over two lines is not found.
bool Contains(const std::vector<std::string>& lines, const std::string& piece) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(piece) != std::string::npos; });
}

// ---- escapes wired into statements ----

struct TEscapeCase {
    const char* Name;
    const char* Sql;
    const char* Value;  // the first column of the first row as SQL_C_CHAR
    const char* Sent;   // what the server's trace shows of the rewritten text
};

// Sent is matched as a substring; where it begins with LANGUAGE it also fixes the start of the
// statement. The MOD case shows why the operands get parentheses: 2*((7+1)%(3)) is 2*(8%3) = 4,
// while a bare 2*7+1%3 would give 15. UCASE becomes upper, but LTRIM keeps its name, and a brace
// inside quotes is plain data that must come through untouched.
const TEscapeCase EscapeCases[] = {
    {"ScalarFunction", "select {fn UCASE('abc')}", "ABC", "LANGUAGE select upper('abc')"},
    {"NestedFunctions", "select {fn UCASE({fn LTRIM('  x')})}", "X", "select upper(LTRIM('  x'))"},
    {"ModKeepsPrecedence", "select 2*{fn MOD(7+1,3)}", "4", "select 2*((7+1)%(3))"},
    {"DateLiteral", "select {d '2001-02-03'}", "2001-02-03", "CONVERT(DATE, '2001-02-03')"},
    // The literal reaches the server whole and comes back with its microseconds.
    {"TimestampKeepsMicroseconds", "select {ts '2001-02-03 04:05:06.123456'}", "2001-02-03 04:05:06.123456",
     "CONVERT(BIGDATETIME, '2001-02-03 04:05:06.123456')"},
    {"ConvertWithLength", "select {fn CONVERT(12345, SQL_VARCHAR(3))}", "123", "convert(varchar(3),12345)"},
    {"BraceInsideQuotesStays", "select '{fn UCASE(x)}'", "{fn UCASE(x)}", "select '{fn UCASE(x)}'"},
};

// Adds only WithParamInterface, because DriverClasses already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class EscapeCasesTest : public DriverClasses, public testing::WithParamInterface<TEscapeCase> {};

TEST_P(EscapeCasesTest, ReachesTheServerTranslated) {
    const TEscapeCase& c = GetParam();
    // Taken after SetUp has connected, so trace lines of the login cannot satisfy the check below.
    const size_t mark = Server->TraceLines().size();
    EXPECT_EQ(FirstValue(c.Sql), c.Value);
    const std::vector<std::string> sent = TraceSince(mark);
    // The right value alone would not show who resolved the escape; the trace proves that the
    // server received the translated text.
    EXPECT_TRUE(Contains(sent, c.Sent)) << ::testing::PrintToString(sent);
}

// The case name becomes part of the test name, so gtest needs it to be unique and free of blanks
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Escapes, EscapeCasesTest, testing::ValuesIn(EscapeCases),
                         [](const testing::TestParamInfo<TEscapeCase>& info) { return std::string(info.param.Name); });

TEST_F(DriverClasses, NoScanSendsEscapesAsWritten) {
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0), SQL_SUCCESS);
    const size_t mark = Server->TraceLines().size();
    // The return code is left unchecked on purpose: the test is about the text that goes out, not
    // about what the server makes of the braces.
    Exec("select {fn UCASE('abc')}");
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_TRUE(Contains(TraceSince(mark), "LANGUAGE select {fn UCASE('abc')}"));
}

// 10000 levels at 10 opening and 2 closing characters, plus "select " and 'a', make 120010
// characters. That is below the 131072 the driver reports as SQL_MAX_STATEMENT_LEN, so it is the
// depth that stands out, not the length. A translator that recursed once per level without a bound
// could run out of stack here.
TEST_F(DriverClasses, DeeplyNestedEscapeIsRefusedWith42000) {
    std::string sql = "select ";
    for (int i = 0; i < 10000; ++i) {
        sql += "{fn UCASE(";
    }
    sql += "'a'";
    for (int i = 0; i < 10000; ++i) {
        sql += ")}";
    }
    EXPECT_EQ(Exec(sql), SQL_ERROR);
    // Comparing the whole list also checks that there is exactly one diagnostic record.
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"42000"});
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_EQ(FirstValue("select 1"), "1");  // the connection goes on
}

TEST_F(DriverClasses, CallEscapeOutsideTheWholeStatementIsRefused) {
    // A call escape turns into an RPC, not into SQL text, so there is nothing it could be replaced
    // with in the middle of a select.
    EXPECT_EQ(Exec("select 1 {call p_defaults(1)}"), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"42000"});
}

// ---- call escapes: one RPC, the return status in the first parameter ----

TEST_F(DriverClasses, CallWithReturnValueIsOneRpcWithStatusAndOutputs) {
    MustExec("create procedure p_rv (@x int, @y int output, @z varchar(20) output) as\n"
             "begin\n  set @y = @x * 3\n  set @z = upper(@z)\n  return 7\nend");
    // The starting values differ from the expected ones, so 7 and 15 can only have come from the
    // server.
    SQLINTEGER status = -1, x = 5, y = 0;
    // 20 characters for the varchar(20) plus the terminator. SQL_NTS in zInd gives the input
    // length by the terminator, since this parameter travels both ways.
    char z[21] = "abc";
    SQLLEN statusInd = 0, xInd = 0, yInd = 0, zInd = SQL_NTS;
    // The marker before "= call" is parameter 1 and takes the return status, so the procedure's
    // own arguments start at 2: @x is 2, @y is 3 and @z is 4.
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0, &statusInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &x, 0, &xInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 3, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &y, 0, &yInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 4, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, z, sizeof z, &zInd),
              SQL_SUCCESS);
    const size_t mark = Server->TraceLines().size();
    const SQLRETURN rc = Exec("{ ? = call p_rv(?, ?, ?) }");
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    // ODBC guarantees output parameters and the return status only once all results have been
    // consumed, so the results are drained before status, y and z are read. With x = 5 the
    // procedure sets y to 5 * 3 = 15.
    while (SQLMoreResults(Stmt) == SQL_SUCCESS) {
    }
    EXPECT_EQ(status, 7);
    EXPECT_EQ(y, 15);
    EXPECT_STREQ(z, "ABC");
    const std::vector<std::string> sent = TraceSince(mark);
    // One line means one request: the driver did not ask the server about the procedure's
    // parameters first. The ASSERT also guards the sent[0] below.
    ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sent[0].rfind("RPC p_rv", 0), 0u) << sent[0];
    EXPECT_FALSE(Contains(sent, "SELECT")) << "a procedure is no function";
}

TEST_F(DriverClasses, CallWithoutReturnValueGivesTheProcedureRows) {
    // The call passes one marker for two parameters, so @b has to take its default on the server.
    // The row's first column is 41 + 1 = 42.
    MustExec("create proc p_rows @a int, @b varchar(10) = 'dflt' as select @a + 1, @b");
    SQLINTEGER a = 41;
    // A null indicator pointer is allowed for a fixed-length input and means the value is not
    // NULL.
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr), SQL_SUCCESS);
    const size_t mark = Server->TraceLines().size();
    EXPECT_EQ(FirstValue("{call p_rows(?)}"), "42");
    const std::vector<std::string> sent = TraceSince(mark);
    EXPECT_TRUE(Contains(sent, "RPC p_rows")) << ::testing::PrintToString(sent);
}

// ---- PrepareOnExecute: DML is prepared on the server, a query goes unprepared ----

TEST_F(DriverClasses, PreparedInsertIsPreparedPreparedSelectIsNot) {
    MustExec("create table t_prep (i int)");
    SQLINTEGER values[3] = {1, 2, 3};
    // The whole array is bound, but with the default parameter set size of 1 only values[0] is
    // sent. The binding survives SQLPrepare and SQL_CLOSE, so it serves every statement of this
    // test up to SQL_RESET_PARAMS.
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr),
              SQL_SUCCESS);
    const auto prepareAndRun = [&](const char* sql, int runs) {
        // The mark is set before SQLPrepare, so the returned lines cover the request whether it
        // goes out at prepare time or at the first execute.
        const size_t mark = Server->TraceLines().size();
        EXPECT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS), SQL_SUCCESS);
        for (int run = 0; run < runs; ++run) {
            const SQLRETURN rc = SQLExecute(Stmt);
            EXPECT_TRUE(SQL_SUCCEEDED(rc)) << sql << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            // Closes the select's cursor; without this the next SQLExecute on the same statement
            // would fail.
            SQLFreeStmt(Stmt, SQL_CLOSE);
        }
        return TraceSince(mark);
    };
    std::vector<std::string> sent = prepareAndRun("insert into t_prep values (?)", 2);
    EXPECT_TRUE(Contains(sent, "DYNAMIC prepare")) << ::testing::PrintToString(sent);
    EXPECT_FALSE(Contains(sent, "LANGUAGE insert")) << ::testing::PrintToString(sent);
    // The same statement handle is prepared again, so the deallocation of the insert shows up in
    // the trace of this second run.
    sent = prepareAndRun("select i from t_prep where i = ?", 2);  // the insert's statement goes
    EXPECT_TRUE(Contains(sent, "DYNAMIC deallocate")) << ::testing::PrintToString(sent);
    EXPECT_FALSE(Contains(sent, "DYNAMIC prepare")) << ::testing::PrintToString(sent);
    EXPECT_TRUE(Contains(sent, "LANGUAGE select i from t_prep")) << ::testing::PrintToString(sent);
    // Not even with a parameter array.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    sent = prepareAndRun("select i from t_prep where i = ?", 1);
    EXPECT_FALSE(Contains(sent, "DYNAMIC prepare")) << ::testing::PrintToString(sent);
    // A parameter array of an insert is prepared and puts every row.
    sent = prepareAndRun("insert into t_prep values (?)", 1);
    EXPECT_TRUE(Contains(sent, "DYNAMIC prepare")) << ::testing::PrintToString(sent);
    // Back to one parameter set and no bindings: the count query has no markers and must run once,
    // not three times.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    // Two runs with the single value 1 and one run with the array of 1, 2 and 3 make five rows;
    // the selects add none.
    EXPECT_EQ(FirstValue("select count(*) from t_prep"), "5");
}

// ---- the ASE SQLGetInfo answers ----

TEST_F(DriverClasses, InfoAnswersOfTheServer) {
    const std::string keywords = InfoString(SQL_KEYWORDS);
    // The words are separated by commas only; a blank would upset the whole-word checks below.
    EXPECT_EQ(keywords.find(' '), std::string::npos);
    EXPECT_EQ(keywords.rfind("BACKUP,", 0), 0u) << keywords;  // ADD and ALL are SQL-92 words
    for (const char* sql92 : {",SELECT,", ",ALL,", ",ADD,", ",TABLE,", ",WHERE,"}) {
        // Commas are put around the list so that its first and last words match too, and so that
        // ",TRAN," cannot be satisfied by a longer word that merely contains it.
        EXPECT_EQ(("," + keywords + ",").find(sql92), std::string::npos) << sql92;
    }
    for (const char* own : {",BREAK,", ",DUMP,", ",TRAN,", ",WRITETEXT,"}) {
        EXPECT_NE(("," + keywords + ",").find(own), std::string::npos) << own;
    }
    // In ODBC a single blank means that quoted identifiers are not available, which is the answer
    // when the connection does not ask for them. IdentifierQuoteFollowsQuotedIdentifier covers the
    // other answer.
    EXPECT_EQ(InfoString(SQL_IDENTIFIER_QUOTE_CHAR), " ");
    EXPECT_EQ(InfoString(SQL_SCHEMA_TERM), "owner");
    EXPECT_EQ(InfoString(SQL_SPECIAL_CHARACTERS), "#$@/");
    EXPECT_EQ(InfoString(SQL_DBMS_NAME), "Adaptive Server Enterprise");
    EXPECT_EQ(InfoString(SQL_DRIVER_VER), "03.04.0100");  // version 3.4.1 as ##.##.####
    EXPECT_EQ(InfoString(SQL_MULTIPLE_ACTIVE_TXN), "Y");
    EXPECT_EQ(InfoString(SQL_NEED_LONG_DATA_LEN), "Y");
    // Each answer is a bit mask with one flag per target type. The listed types share one mask,
    // whereas the interval type below converts to nothing and answers 0.
    for (const SQLUSMALLINT type : {SQL_CONVERT_BIGINT, SQL_CONVERT_CHAR, SQL_CONVERT_TIMESTAMP,
                                    SQL_CONVERT_LONGVARBINARY, SQL_CONVERT_GUID}) {
        EXPECT_EQ(InfoNumber(type), 0xE7FFFFu) << type;
    }
    EXPECT_EQ(InfoNumber(SQL_CONVERT_INTERVAL_DAY_TIME), 0u);
    EXPECT_EQ(InfoNumber(SQL_MAX_STATEMENT_LEN), 131072u);
    EXPECT_EQ(InfoNumber(SQL_ALTER_TABLE), 0x98E8u);
    EXPECT_EQ(InfoNumber(SQL_SQL92_RELATIONAL_JOIN_OPERATORS), 0x35Au);
    // This answer is 16 bits wide, so it is read into a variable of that size and not through
    // InfoNumber.
    SQLUSMALLINT columnNameLength = 0;
    ASSERT_EQ(SQLGetInfo(Dbc, SQL_MAX_COLUMN_NAME_LEN, &columnNameLength, sizeof columnNameLength, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(columnNameLength, 255);
}

TEST_F(DriverClasses, IdentifierQuoteFollowsQuotedIdentifier) {
    // The setting goes in with the connection string, so the connection made by SetUp has to be
    // replaced. TearDown releases the new one.
    Disconnect();
    Connect("QuotedIdentifier=True", SQL_OV_ODBC3);
    EXPECT_EQ(InfoString(SQL_IDENTIFIER_QUOTE_CHAR), "\"");
}

// ---- SQLGetTypeInfo through the driver manager ----

// Every row of the answer, each as its 19 fields in the documented table's notation: text in
// double quotes, NULL for a null value.
std::vector<std::vector<std::string>> FetchAllAsCells(SQLHSTMT stmt) {
    std::vector<std::vector<std::string>> rows;
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    // The loop ends on an error just as it does at the last row, so callers check the number of
    // rows before they compare them.
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        std::vector<std::string> row;
        // Columns are read in ascending order because a driver need not support SQLGetData in any
        // other order.
        for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
            char buffer[256] = {};
            SQLLEN indicator = 0;
            SQLGetData(stmt, c, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            SQLSMALLINT type = 0;
            SQLDescribeCol(stmt, c, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr);
            // NULL is tested before the type, so a missing text value becomes a bare NULL and not
            // a quoted empty string. Numbers stay unquoted.
            row.push_back(indicator == SQL_NULL_DATA ? "NULL"
                          : type == SQL_VARCHAR      ? "\"" + std::string(buffer) + "\""
                                                     : std::string(buffer));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The documented row i (0-based) as the 19 fields of the answer, DATA_TYPE numbered for odbcVersion.
std::vector<std::string> DocumentedRow(size_t i, SQLULEN odbcVersion) {
    // The documented table is split in two with the same row index: 7 cells from the name rows and
    // 11 from the attribute rows, plus a constant NULL for the last field, make 19. An index past
    // the tables is not checked here, so callers compare row counts first.
    const std::vector<std::string> names = Cells(kNameRows[i]);
    const std::vector<std::string> attributes = Cells(kAttributeRows[i]);
    int type = std::stoi(names[1]);
    // ODBC 3 renumbered date, time and timestamp from 9, 10 and 11 to 91, 92 and 93. An ODBC 2
    // application has to see the old codes, for example 93 - 82 = 11. All other types keep their
    // number.
    if (odbcVersion == SQL_OV_ODBC2 && type >= 91 && type <= 93) {
        type -= 82;
    }
    // The order is that of the SQLGetTypeInfo result set, which is why names[6] sits between two
    // runs of attributes, as field 13.
    return {names[0],      std::to_string(type), names[2],      names[3],      names[4],
            names[5],      attributes[0],        attributes[1], attributes[2], attributes[3],
            attributes[4], attributes[5],        names[6],      attributes[6], attributes[7],
            attributes[8], attributes[9],        attributes[10], "NULL"};
}

// The parameter is the ODBC version. SetUp connects as ODBC 3 in any case, and since the version
// belongs to the environment, each test here drops all handles and connects again.
class TypeInfoVersions : public DriverClasses, public testing::WithParamInterface<SQLULEN> {};

TEST_P(TypeInfoVersions, AllTypesFieldByField) {
    const SQLULEN version = GetParam();
    Disconnect();
    Connect("", version);
    ASSERT_EQ(SQLGetTypeInfo(Stmt, SQL_ALL_TYPES), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    SQLSMALLINT columns = 0;
    ASSERT_EQ(SQLNumResultCols(Stmt, &columns), SQL_SUCCESS);
    ASSERT_EQ(columns, 19);
    char name[64] = {};
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(Stmt, 2, reinterpret_cast<SQLCHAR*>(name), sizeof name, nullptr, &type, &size, nullptr,
                             nullptr),
              SQL_SUCCESS);
    EXPECT_STREQ(name, "DATA_TYPE");
    EXPECT_EQ(type, SQL_SMALLINT);
    const std::vector<std::vector<std::string>> rows = FetchAllAsCells(Stmt);
    // Fatal, because the loop below uses the row number as an index into the documented table.
    ASSERT_EQ(rows.size(), 43u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], DocumentedRow(i, version)) << "row " << i + 1;
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_EQ(FirstValue("select 5"), "5");  // the server's statements come back after the local answer
}

TEST_P(TypeInfoVersions, SingleTypesInTableOrder) {
    const SQLULEN version = GetParam();
    Disconnect();
    Connect("", version);
    // An ODBC 2 application asks for timestamps by the old code, so the request changes with the
    // version just as the DATA_TYPE in the answer does.
    const SQLSMALLINT timestamp = version == SQL_OV_ODBC2 ? SQL_TIMESTAMP : SQL_TYPE_TIMESTAMP;
    // The expected rows also fix the order within a type. The empty list for SQL_INTERVAL_DAY
    // stands for a valid ODBC type that the server does not have: the call succeeds and returns no
    // rows.
    const struct {
        SQLSMALLINT Type;
        std::vector<size_t> Rows;  // 1-based numbers of the documented table
    } cases[] = {
        {timestamp, {41, 42, 43}},
        {SQL_VARCHAR, {5, 11}},
        {SQL_BIGINT, {17, 18, 19}},
        {SQL_GUID, {3}},
        {SQL_INTERVAL_DAY, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Type);
        ASSERT_EQ(SQLGetTypeInfo(Stmt, c.Type), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        const std::vector<std::vector<std::string>> rows = FetchAllAsCells(Stmt);
        ASSERT_EQ(rows.size(), c.Rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            // The row numbers in the cases count from 1 and DocumentedRow counts from 0.
            EXPECT_EQ(rows[i], DocumentedRow(c.Rows[i] - 1, version));
        }
        // Needed before the next round, because SQLGetTypeInfo on a statement with an open cursor
        // is refused with 24000.
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
}

// The version constants are 3 and 2, which gives the names Odbc3 and Odbc2.
INSTANTIATE_TEST_SUITE_P(OdbcVersions, TypeInfoVersions, testing::Values(SQL_OV_ODBC3, SQL_OV_ODBC2),
                         [](const auto& info) { return "Odbc" + std::to_string(info.param); });

TEST_F(DriverClasses, TypeInfoRefusesUnknownTypesAndOpenCursors) {
    EXPECT_EQ(SQLGetTypeInfo(Stmt, 12345), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY004"});
    // Executing a select is enough to open the cursor; no row has to be fetched. The call before
    // this one failed and left no cursor behind.
    ASSERT_EQ(Exec("select 1"), SQL_SUCCESS);
    EXPECT_EQ(SQLGetTypeInfo(Stmt, SQL_ALL_TYPES), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"24000"});
}

// ---- server errors carry the server's message number ----

TEST_F(DriverClasses, ServerErrorCarriesTheNativeNumber) {
    EXPECT_EQ(Exec("select * from no_such_table"), SQL_ERROR);
    std::vector<SQLINTEGER> natives;
    const std::vector<std::string> states = States(SQL_HANDLE_STMT, Stmt, &natives);
    // Fatal, because natives[0] is read next.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(natives[0], 208);  // the server's "not found" message
    SQLINTEGER native = 0;
    // Diagnostic records stay until the next function call on the statement, so the same record
    // can be read again here through its single field.
    ASSERT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, Stmt, 1, SQL_DIAG_NATIVE, &native, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(native, 208);
}


// ---- pyodbc: every type round-trips exactly ----

TEST_F(DriverClasses, PyodbcRoundTripsEveryType) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // The raw string is interrupted once to splice in the password. Row 1 holds values near the
    // limits, row 2 the opposite ends and blanks, row 3 NULLs. The script prints a row only when
    // it differs from what was inserted, so a good run shows just the counts. The datetime uses
    // half a second, which is exactly 150 ticks of 1/300 s and therefore comes back unchanged.
    const std::string script = R"PY(
import pyodbc, datetime, decimal, sys
D = decimal.Decimal
c = pyodbc.connect('DSN=HalvikDriverClasses;PWD=)PY" + Server->Password() +
                               R"PY(', autocommit=True)
cur = c.cursor()
cur.execute('create table t_rt (k int, n numeric(38,10) null, d datetime null, bd bigdatetime null, '
            'u unsigned bigint null, s varchar(40) null, w univarchar(20) null, dt date null, '
            'b varbinary(8) null, f float null, big bigint null, bt bit)')
rows = [
    (1, D('1234567890123456789012345678.0123456789'), datetime.datetime(2024, 2, 29, 13, 14, 15, 500000),
     datetime.datetime(2024, 2, 29, 13, 14, 15, 123000), D(2**64 - 1), 'gr\u00fc\u00dfe \u20ac',
     '\u03a9\u03bc\u03ad\u03b3\u03b1 \U0001F600', datetime.date(1900, 1, 1), b'\x00\xff\x10', -1.5e300, -2**63, True),
    (2, D('-0.0000000001'), datetime.datetime(1753, 1, 1, 0, 0, 0), datetime.datetime(9999, 12, 31, 23, 59, 59, 997000),
     0, ' ', 'x', datetime.date(9999, 12, 31), b'\x00', 0.0, 2**63 - 1, False),
    (3, None, None, None, None, None, None, None, None, None, None, False),
]
for r in rows:
    cur.execute('insert into t_rt values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', *r)
got = [tuple(r) for r in cur.execute('select k, n, d, bd, u, s, w, dt, b, f, big, bt from t_rt order by k')]
for want, have in zip(rows, got):
    if want != have:
        print('differs:', repr(want), repr(have))
print('rows', len(got))
print('where', cur.execute('select k from t_rt where u = ? and bd = ?', D(2**64 - 1), rows[0][3]).fetchone()[0])
cur.fast_executemany = True
many = [(10 + i, D(i).scaleb(-10) + D('99999999999999999999999999'), D(2**64 - 1 - i), '\u00fc%d' % i) for i in range(100)]
cur.executemany('insert into t_rt (k, n, u, w, bt) values (?, ?, ?, ?, 0)', many)
back = [tuple(r) for r in cur.execute('select k, n, u, w from t_rt where k >= 10 order by k')]
print('many', back == many, len(back))
cur.execute('select n, s, w, u, bd, d, dt, big from t_rt')
print('sizes', [(d[0], d[3], d[5]) for d in cur.description if d[0] not in ('u', 'bd')])
print('escapes', cur.execute('select {fn UCASE(?)}, {d \'2001-02-03\'}, {ts \'2001-02-03 04:05:06.123456\'}',
                             'abc').fetchone())
cur.execute('create procedure p_py @x int, @y int output as\nbegin\n  set @y = @x * 2\n  select @x + 1\n  return 9\nend')
print('call', cur.execute('{call p_py(?, ?)}', 20, 0).fetchone()[0])
cur.execute('create procedure p_py2 @x int, @y int output as\nbegin\n  set @y = @x * 2\n  return 9\nend')
cur.execute('declare @y int, @r int\nexec @r = p_py2 4, @y output\nselect @r, @y')
while cur.description is None or len(cur.description) != 2:
    if not cur.nextset():
        break
print('status', tuple(cur.fetchone()))
)PY";
    const size_t mark = Server->TraceLines().size();
    const auto [status, output] = RunPython(script);
    EXPECT_EQ(status, 0) << output;
    // p_py selects 20 + 1 = 21. p_py2 returns 9 and sets @y to 4 * 2 = 8; the script steps over
    // results without exactly two columns to reach that row. The columns u and bd are left out of
    // the sizes, which PyodbcBigdatetimeMicrosecondsAndUbigintSize checks.
    EXPECT_EQ(output,
              "rows 3\n"
              "where 1\n"
              "many True 100\n"
              "sizes [('n', 38, 10), ('s', 40, 0), ('w', 20, 0), ('d', 23, 3), ('dt', 10, 0), ('big', 19, 0)]\n"
              "escapes ('ABC', datetime.date(2001, 2, 3), datetime.datetime(2001, 2, 3, 4, 5, 6, 123456))\n"
              "call 21\n"
              "status (9, 8)\n");
    const std::vector<std::string> sent = TraceSince(mark);
    EXPECT_TRUE(Contains(sent, "select upper(")) << ::testing::PrintToString(sent);
    EXPECT_TRUE(Contains(sent, "CONVERT(BIGDATETIME, '2001-02-03 04:05:06.123456')"));
    // This line can only come from the call escape; p_py2 is run by an exec inside a batch of SQL
    // text.
    EXPECT_TRUE(Contains(sent, "RPC p_py"));
}

// A timestamp parameter keeps its microseconds into a bigdatetime column and is rounded to
// 1/300 s into a datetime column (read back in whole milliseconds); the columns are described with their own fraction digits
// (bigdatetime and bigtime six, datetime three) and an unsigned bigint with 20 digits.
TEST_F(DriverClasses, PyodbcBigdatetimeMicrosecondsAndUbigintSize) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // Rows 2 and 3 sit at the two ends of bigdatetime, and their d stays NULL because datetime
    // starts at 1753. The late value also shows that .999999 is not rounded up past the year 9999.
    // Columns bt and dt get no values; they are there for their descriptions.
    const std::string script = R"PY(
import pyodbc, datetime
c = pyodbc.connect('DSN=HalvikDriverClasses;PWD=)PY" + Server->Password() +
                               R"PY(', autocommit=True)
cur = c.cursor()
cur.execute('create table t_bd (k int, bd bigdatetime null, d datetime null, bt bigtime null, '
            'u unsigned bigint null, dt date null)')
v = datetime.datetime(2024, 2, 29, 13, 14, 15, 123456)
early = datetime.datetime(1, 1, 1, 0, 0, 0, 1)
late = datetime.datetime(9999, 12, 31, 23, 59, 59, 999999)
cur.execute('insert into t_bd (k, bd, d, u) values (1, ?, ?, 0)', v, v)
cur.execute('insert into t_bd (k, bd) values (2, ?)', early)
cur.execute('insert into t_bd (k, bd) values (3, ?)', late)
for r in cur.execute('select k, bd, d from t_bd order by k'):
    print(r[0], r[1], r[2])
print('where', cur.execute('select k from t_bd where bd = ?', v).fetchone()[0])
cur.execute('select bd, d, bt, u, dt from t_bd')
print([(d[0], d[3], d[5]) for d in cur.description])
)PY";
    const auto [status, output] = RunPython(script);
    EXPECT_EQ(status, 0) << output;
    // 0.123456 s is 37.04 ticks of 1/300 s, so datetime stores 37 ticks, or 0.12333 s, which reads
    // back as 123 ms. The sizes are display lengths: 19 characters for date and time, plus a point
    // and six digits make 26, plus a point and three digits make 23; a bigtime is 8 + 1 + 6 = 15.
    EXPECT_EQ(output,
              "1 2024-02-29 13:14:15.123456 2024-02-29 13:14:15.123000\n"
              "2 0001-01-01 00:00:00.000001 None\n"
              "3 9999-12-31 23:59:59.999999 None\n"
              "where 1\n"
              "[('bd', 26, 6), ('d', 23, 3), ('bt', 15, 6), ('u', 20, 0), ('dt', 10, 0)]\n");
}

// Unsigned integers read back whole: pyodbc turns a SQL_INTEGER's four bytes into a signed
// number whatever SQL_DESC_UNSIGNED says, so an unsigned int is described as SQL_BIGINT and an
// unsigned smallint as SQL_INTEGER (unsigned bigint stays SQL_BIGINT, which pyodbc reads as
// unsigned), and SQLColumns reports the same types.
TEST_F(DriverClasses, PyodbcUnsignedMaximaRoundTrip) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // Row 1 writes the maxima as literals and row 2 as parameters, so a difference between them
    // points at parameter sending, while the same error in both points at reading.
    const std::string script = R"PY(
import pyodbc, decimal
c = pyodbc.connect('DSN=HalvikDriverClasses;PWD=)PY" + Server->Password() +
                               R"PY(', autocommit=True)
cur = c.cursor()
cur.execute('create table t_un (k int, ti tinyint, us unsigned smallint, ui unsigned int, ub unsigned bigint)')
cur.execute('insert into t_un values (1, 255, 65535, 4294967295, 18446744073709551615)')
cur.execute('insert into t_un values (2, ?, ?, ?, ?)', 255, 65535, 4294967295, decimal.Decimal(2**64 - 1))
cur.execute('insert into t_un values (3, 0, 0, 0, 0)')
for r in cur.execute('select k, ti, us, ui, ub from t_un order by k'):
    print(tuple(r))
print('where', cur.execute('select count(*) from t_un where ui = ? and us = ?', 4294967295, 65535).fetchone()[0])
cur.execute('select ti, us, ui, ub from t_un')
described = [(d[0], d[3]) for d in cur.description]
print(described)
cols = [(r.column_name, r.data_type, r.column_size) for r in cur.columns(table='t_un') if r.column_name != 'k']
print(cols)
)PY";
    const auto [status, output] = RunPython(script);
    EXPECT_EQ(status, 0) << output;
    // The wider types do not change the reported sizes: they stay the digits of the unsigned
    // maximum, 5 for 65535, 10 for 4294967295 and 20 for the bigint. In the SQLColumns list -6 is
    // SQL_TINYINT, 4 is SQL_INTEGER and -5 is SQL_BIGINT.
    EXPECT_EQ(output,
              "(1, 255, 65535, 4294967295, 18446744073709551615)\n"
              "(2, 255, 65535, 4294967295, 18446744073709551615)\n"
              "(3, 0, 0, 0, 0)\n"
              "where 2\n"
              "[('ti', 3), ('us', 5), ('ui', 10), ('ub', 20)]\n"
              "[('ti', -6, 3), ('us', 4, 5), ('ui', -5, 10), ('ub', -5, 20)]\n");
}

// A date parameter travels as a date: ASE's date holds year 1, so days before 1753 arrive
// whole; into a datetime column the server converts it (and refuses a day before 1753 with its
// own error, never an assertion of the driver).
TEST_F(DriverClasses, PyodbcDateParametersTravelAsDates) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // Row 1 sends a date to both kinds of column: the date column keeps year 1, and the datetime
    // column receives the day at midnight. The where clause checks that a day before 1753 also
    // compares correctly as a parameter.
    const std::string script = R"PY(
import pyodbc, datetime
c = pyodbc.connect('DSN=HalvikDriverClasses;PWD=)PY" + Server->Password() +
                               R"PY(', autocommit=True)
cur = c.cursor()
cur.execute('create table t_dp (k int, dt date null, d datetime null)')
cur.execute('insert into t_dp values (1, ?, ?)', datetime.date(1, 1, 1), datetime.date(2024, 2, 29))
cur.execute('insert into t_dp values (2, ?, null)', datetime.date(1752, 9, 2))
cur.execute('insert into t_dp values (3, ?, null)', datetime.date(9999, 12, 31))
for r in cur.execute('select k, dt, d from t_dp order by k'):
    print(r[0], r[1], r[2])
print('where', cur.execute('select k from t_dp where dt = ?', datetime.date(1752, 9, 2)).fetchone()[0])
)PY";
    const auto [status, output] = RunPython(script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output,
              "1 0001-01-01 2024-02-29 00:00:00\n"
              "2 1752-09-02 None\n"
              "3 9999-12-31 None\n"
              "where 2\n");
}

// TDS 5.0 reads a zero-length text or binary value as NULL, so an empty value goes the way ASE
// stores it (one blank, one zero byte) and stays non-NULL; a NULL stays NULL.
TEST_F(DriverClasses, PyodbcEmptyTextAndBinaryStayNonNull) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // The columns ls and lb repeat the check at a width above 255 bytes. The where clause sends
    // empty values as well: they become the same blank and zero byte that row 1 stores, so they
    // match it, and the NULLs of row 2 match nothing.
    const std::string script = R"PY(
import pyodbc
c = pyodbc.connect('DSN=HalvikDriverClasses;PWD=)PY" + Server->Password() +
                               R"PY(', autocommit=True)
cur = c.cursor()
cur.execute('create table t_e (k int, s varchar(10) null, b varbinary(10) null, w univarchar(10) null, '
            'ls varchar(600) null, lb varbinary(600) null)')
cur.execute('insert into t_e values (1, ?, ?, ?, ?, ?)', '', b'', '', '', b'')
cur.execute('insert into t_e values (2, ?, ?, ?, ?, ?)', None, None, None, None, None)
for r in cur.execute('select k, s, b, w, ls, lb from t_e order by k'):
    print(tuple(r))
print('where', cur.execute('select count(*) from t_e where s = ? and b = ?', '', b'').fetchone()[0])
)PY";
    const auto [status, output] = RunPython(script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output,
              "(1, ' ', b'\\x00', ' ', ' ', b'\\x00')\n"
              "(2, None, None, None, None, None)\n"
              "where 1\n");
}

// The driver exports only the 8-bit functions, so unixODBC converts pyodbc's UTF-16 SQL text,
// and it keeps only the low byte of each surrogate half of a character beyond the Basic
// Multilingual Plane: U+1F600 arrives as "=" and a zero byte, U+1F027 as "<" and a quote that
// ends the literal. With setencoding('utf-8') pyodbc hands the text over as UTF-8 bytes, which
// reach the server unchanged; parameter values go as SQL_C_WCHAR either way.
TEST_F(DriverClasses, PyodbcUtf8SqlTextKeepsCharactersBeyondTheBmp) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // U+1F600 is the pair D83D DE00, whose low bytes are 3D and 00; U+1F027 is D83C DC27, leaving
    // 3C and 27, the quote. The damaged text may thus fail as SQL or come back altered, and the
    // script prints "changed" either way. The parameter is tested before setencoding is called, to
    // show that it does not depend on it.
    const std::string script = R"PY(
import pyodbc
c = pyodbc.connect('DSN=HalvikDriverClasses;PWD=)PY" + Server->Password() +
                               R"PY(', autocommit=True)
cur = c.cursor()
cur.execute('create table t_emoji (k int, s varchar(60) null)')
text = 'smile \U0001F600 tile \U0001F027 euro \u20ac'
try:
    got = cur.execute("select 'utf16 " + text + "'").fetchone()[0]
    print('utf-16 text', 'kept' if got == 'utf16 ' + text else 'changed')
except pyodbc.Error as e:
    print('utf-16 text', 'changed')
print('parameter', cur.execute('select ?', text).fetchone()[0] == text)
c.setencoding(encoding='utf-8')
cur.execute("insert into t_emoji values (1, '" + text + "')")
print('literal', cur.execute('select s from t_emoji where k = 1').fetchone()[0] == text)
print('select', cur.execute("select 'direct " + text + "'").fetchone()[0] == 'direct ' + text)
print('where', cur.execute("select k from t_emoji where s = '" + text + "'").fetchone()[0])
)PY";
    const size_t mark = Server->TraceLines().size();
    const auto [status, output] = RunPython(script);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output,
              "utf-16 text changed\n"
              "parameter True\n"
              "literal True\n"
              "select True\n"
              "where 1\n");
    // The server's own record of the statements: the UTF-8 bytes of every character.
    const std::string text = "smile \xF0\x9F\x98\x80 tile \xF0\x9F\x80\xA7 euro \xE2\x82\xAC";
    const std::vector<std::string> sent = TraceSince(mark);
    // The round trips alone could hide two conversions that cancel out; the trace shows the bytes
    // that actually arrived.
    EXPECT_TRUE(Contains(sent, "LANGUAGE insert into t_emoji values (1, '" + text + "')"))
        << ::testing::PrintToString(sent);
    EXPECT_TRUE(Contains(sent, "LANGUAGE select 'direct " + text + "'"));
    // The statement sent before setencoding must not appear with its characters intact, which
    // confirms that setencoding makes the difference.
    EXPECT_FALSE(Contains(sent, "utf16 " + text));
}

}  // namespace
}  // namespace halvik::test
