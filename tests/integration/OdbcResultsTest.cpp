// Results and messages through the driver manager against the test server: every result of a
// batch or procedure (SQLMoreResults, SQLRowCount, pyodbc's nextset() beside FreeTDS's driver
// on the same batches), output parameters once the last result is read, and the server's
// informational messages as 01000 records on the call that read them.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

// ---- scripted answers: tokens as a server sends them ----

std::string HexLE(uint64_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        text += pair;
    }
    return text;
}

std::string HexText(const std::string& text) {
    std::string hex;
    for (const unsigned char c : text) {
        hex += HexLE(c, 1);
    }
    return hex;
}

// An EED token: message number, severity, text (state 1, no procedure, line 1).
std::string Eed(uint32_t number, int severity, const std::string& text) {
    const std::string sqlState = severity <= 10 ? "01000" : "ZZZZZ";
    const std::string server = "HALVIK";
    const std::string body = HexLE(number, 4) + "01" + HexLE(static_cast<uint64_t>(severity), 1) +
                             HexLE(sqlState.size(), 1) + HexText(sqlState) + "00" + "0000" +
                             HexLE(text.size(), 2) + HexText(text) + HexLE(server.size(), 1) +
                             HexText(server) + "00" + "0100";
    return "e5" + HexLE(body.size() / 2, 2) + body;
}

// One int column named a; rows of it; DONE with status and count.
const std::string IntColumnFormat = "ee0b000100016100000000003800";
std::string IntRow(int32_t value) {
    return "d1" + HexLE(static_cast<uint32_t>(value), 4);
}
std::string Done(uint16_t status, uint32_t count) {
    return "fd" + HexLE(status, 2) + "0000" + HexLE(count, 4);
}

// Thirty rows with an informational message (50005, severity 5) after the 27th: the first
// block of rows holds 25, so the message is read by a later SQLFetch. A batch whose second
// statement raises severity 5 (a result of its own), and one that only raises it.
std::string MessageScript() {
    std::string rows = IntColumnFormat;
    for (int i = 1; i <= 30; ++i) {
        rows += IntRow(i);
        if (i == 27) {
            rows += Eed(50005, 5, "five during rows");
        }
    }
    rows += Done(0x10, 30);
    return "rule ^LANGUAGE select notice_rows$\n  tokens " + rows +
           "\nend\n"
           "rule ^LANGUAGE select 1 as a raise_five$\n  tokens " +
           IntColumnFormat + IntRow(1) + Done(0x11, 1) + Eed(50005, 5, "five after a result") + Done(0, 0) +
           "\nend\n"
           "rule ^LANGUAGE raise_five$\n  tokens " +
           Eed(50005, 5, "five alone") + Done(0, 0) + "\nend\n";
}

// Answers of a statement A that another statement interrupts: 60 rows (more than the first
// block), then by name nothing more, a PRINT, a RAISERROR followed by `select 7`, a further
// select, or the count of an update. The rest comes 50 ms after the first 40 rows, so that
// the answer is still arriving when the other statement sends its request.
std::string InterruptedRestsScript() {
    std::string first = IntColumnFormat;
    std::string last;
    for (int i = 1; i <= 60; ++i) {
        (i <= 40 ? first : last) += IntRow(i);
    }
    const std::string more = Done(0x11, 60);
    const std::string select7 = IntColumnFormat + IntRow(7) + Done(0x10, 1);
    const std::pair<const char*, std::string> rests[] = {
        {"rows", last + Done(0x10, 60)},
        {"print", last + more + Eed(0, 10, "printed after the rows") + Done(0, 0)},
        {"raiserror", last + more + Eed(50009, 16, "raised after the rows") + Done(0x03, 0) + select7},
        {"select", last + more + select7},
        {"count", last + more + Done(0x10, 3)},
    };
    std::string script;
    for (const auto& [name, rest] : rests) {
        script += std::string("rule ^LANGUAGE select a from t_rest_") + name + "$\n  times always\n  tokens " +
                  first + "\n  delay 50\n  tokens " + rest + "\nend\n";
    }
    return script;
}

// Answers whose rest fails while a closing cursor reads it: 40 rows (the first block holds 25),
// then, 100 ms later, an error of the server (`refused`) or the end of the connection
// (`dropped`). A statement whose first result is a count and whose rest fails the same way
// (`later_refused`, `later_dropped`) is open without a cursor until the next text closes it.
std::string CloseFailureScript() {
    std::string rows = IntColumnFormat;
    for (int i = 1; i <= 40; ++i) {
        rows += IntRow(i);
    }
    const std::string refused = Eed(50020, 16, "the rest was refused") + Done(0x02, 0);
    std::string script;
    for (const auto& [name, first] : {std::pair<std::string, std::string>{"", rows},
                                      std::pair<std::string, std::string>{"later_", Done(0x11, 3) + rows}}) {
        script += "rule ^LANGUAGE select a from t_close_" + name + "refused$\n  times always\n  tokens " + first +
                  "\n  delay 100\n  tokens " + refused + "\nend\n";
        script += "rule ^LANGUAGE select a from t_close_" + name + "dropped$\n  times always\n  tokens " + first +
                  "\n  delay 100\n  close\nend\n";
    }
    return script;
}

// Each set of `select ? as a from t_endtran_arriving`: 60 rows, the last 20 of them 100 ms after
// the first 40 (the first block holds 25), then a further result of 30 rows (101 to 130); the
// DONEs say that a transaction is open.
std::string StillArrivingScript() {
    std::string first = IntColumnFormat;
    std::string rest;
    for (int i = 1; i <= 60; ++i) {
        (i <= 40 ? first : rest) += IntRow(i);
    }
    rest += Done(0x15, 60) + IntColumnFormat;
    for (int i = 101; i <= 130; ++i) {
        rest += IntRow(i);
    }
    rest += Done(0x14, 30);
    return "rule ^LANGUAGE select .* from t_endtran_arriving\n  times always\n  tokens " + first +
           "\n  delay 100\n  tokens " + rest + "\nend\n";
}

class Results : public ServerSuite<Results> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Script =
            MessageScript() + InterruptedRestsScript() + CloseFailureScript() + StillArrivingScript();
        options.Trace = true;  // what a description sends
        options.ExtraArgs = {"--plugin", SourceDir() + "/tests/integration/wide_results.py"};
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        FSetup.AddDataSource(
            "HalvikResults",
            {{"Server", Server->Host()}, {"Port", std::to_string(Server->Port())}, {"UID", Server->User()}});
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        std::string text = "DSN=HalvikResults;PWD=" + Server->Password();
        ConnectRc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr,
                                     0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(ConnectRc)) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        ConnectRecords = DiagRecords(SQL_HANDLE_DBC, Dbc);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        DisconnectDriver(Env, Dbc);
    }

    SQLRETURN Exec(const std::string& sql) { return ExecDirect(Stmt, sql); }
    void MustExec(const std::string& sql) { MustExecDirect(Stmt, sql); }
    SQLLEN RowCount() {
        SQLLEN count = -2;
        EXPECT_EQ(SQLRowCount(Stmt, &count), SQL_SUCCESS);
        return count;
    }
    SQLSMALLINT ColumnCount() {
        SQLSMALLINT count = -1;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(Stmt, &count)));
        return count;
    }
    // The first column of every row left in the open result, as integers.
    std::vector<long> Column1() {
        std::vector<long> values;
        while (SQL_SUCCEEDED(SQLFetch(Stmt))) {
            SQLINTEGER value = 0;
            SQLLEN indicator = 0;
            EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, &indicator)));
            values.push_back(value);
        }
        return values;
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
    SQLRETURN ConnectRc = SQL_ERROR;
    std::vector<TDiagRecord> ConnectRecords;
};

// pyodbc's nextset() through the driver and through FreeTDS's ODBC driver on the same batches:
// the same results, rows, counts, messages and errors (results_walk.py prints both).
TEST_F(Results, PyodbcWalksEveryResultAsFreeTdsDoes) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const std::string walker = SourceDir() + "/tests/integration/results_walk.py";
    const auto [status, output] =
        RunCommand(FSetup.ChildEnvironment() + " " + Python + " " + walker + " " + Server->Host() + " " +
                   std::to_string(Server->Port()) + " " + Server->User() + " " + Server->Password() + " " +
                   DriverLibrary());
    EXPECT_EQ(status, 0) << output;
    const std::string expected =
        "select 1 as a; select 2 as b\n"
        "  execute: ['a'] [(1,)] []\n"
        "  nextset: ['b'] [(2,)] []\n"
        "insert into rw_t values (1) select count(*) as n from rw_t\n"
        "  execute: count 1 []\n"
        "  nextset: ['n'] [(1,)] []\n"
        "insert into rw_t values (1); insert into rw_t values (2); delete from rw_t where i = 99\n"
        "  execute: count 1 []\n"
        "  nextset: count 1 []\n"
        "  nextset: count 0 []\n"
        "exec rw_two\n"
        "  execute: ['x'] [(10,)] []\n"
        "  nextset: ['y'] [(20,)] []\n"
        "declare @o int, @r int exec @r = rw_out @o output select @o as o, @r as r\n"
        "  execute: ['o', 'r'] [(5, 7)] []\n"
        "select 1 as a select * from rw_missing select 3 as c\n"
        "  execute: ['a'] [(1,)] []\n"
        "  nextset: error 208\n"
        "select 1 as a print 'between' select 2 as b\n"
        "  execute: ['a'] [(1,)] []\n"
        "  nextset: count -1 ['01000 0 between']\n"
        "  nextset: ['b'] [(2,)] []\n"
        "print 'only'\n"
        "  execute: count -1 ['01000 0 only']\n"
        "exec rw_inserts\n"
        "  execute: count 1 []\n"
        "exec rw_print\n"
        "  execute: ['a'] [(1,)] ['01000 0 in proc']\n"
        "  nextset: count -1 ['01000 0 after']\n"
        "select 1 as a where 1 = 0 select 2 as b\n"
        "  execute: ['a'] [] []\n"
        "  nextset: ['b'] [(2,)] []\n"
        "create table rw_u (i int null)\n"
        "  execute: count -1 []\n"
        "declare @v int select @v = 1 select @v as v\n"
        "  execute: ['v'] [(1,)] []\n";
    EXPECT_EQ(output.substr(0, expected.size()), expected) << output;
    const std::string tail = output.substr(std::min(output.size(), expected.size()));
    EXPECT_TRUE(tail == "freetds: same\n" || tail == "freetds: missing\n") << output;
}

// Every result of a statement run with a parameter array, walked through SQLMoreResults: the
// first column's values of a result set ("14"), or "count N" for a result without columns;
// one entry per result, then the parameter statuses and the sets processed.
struct TArrayWalk {
    std::vector<std::string> Results;
    std::vector<SQLUSMALLINT> Statuses;
    SQLULEN Processed = 0;
};

// Closes stmt and puts its parameters back to one set, unbound, without statuses or a count.
void EndParamArray(SQLHSTMT stmt) {
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    SetParamArray(stmt, 1, nullptr, nullptr);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_BIND_BY_COLUMN), 0);
}

SQLLEN RowCountOf(SQLHSTMT stmt) {
    SQLLEN count = -2;
    SQLRowCount(stmt, &count);
    return count;
}

// The current result as WalkResults writes it: "count N" for a count, else its rows' first
// column (every row fetched).
std::string ResultText(SQLHSTMT stmt) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    if (columns == 0) {
        return "count " + std::to_string(RowCountOf(stmt));
    }
    std::string rows;
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
        SQLINTEGER value = 0;
        SQLLEN indicator = 0;
        SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, &indicator);
        rows += (rows.empty() ? "" : " ") + std::to_string(value);
    }
    return rows;
}

// Every result of stmt from the current one on (rc: the return code of the call that opened it),
// walked through SQLMoreResults to SQL_NO_DATA: the first column's values of a result set
// ("14 15"), "count N" for a result without columns, "error N" (the server's message number)
// for a call that failed.
std::vector<std::string> WalkResults(SQLHSTMT stmt, SQLRETURN rc) {
    std::vector<std::string> walk;
    for (size_t calls = 0; rc != SQL_NO_DATA && calls < 200; ++calls, rc = SQLMoreResults(stmt)) {
        if (rc == SQL_ERROR) {
            std::vector<SQLINTEGER> natives;
            States(SQL_HANDLE_STMT, stmt, &natives);
            walk.push_back("error " + (natives.empty() ? std::string("?") : std::to_string(natives.front())));
            continue;
        }
        walk.push_back(ResultText(stmt));
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    return walk;
}

TArrayWalk WalkParamArray(SQLHSTMT stmt, const std::string& sql, std::vector<SQLINTEGER> values) {
    TArrayWalk walk;
    walk.Statuses.assign(values.size(), 99);
    SetParamArray(stmt, values.size(), walk.Statuses.data(), &walk.Processed);
    EXPECT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(), 0,
                               nullptr),
              SQL_SUCCESS);
    SQLRETURN rc = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (SQL_SUCCEEDED(rc)) {
        rc = SQLExecute(stmt);
    }
    // The application's buffers are its own again once the call returns.
    std::fill(values.begin(), values.end(), -1);
    walk.Results = WalkResults(stmt, rc);
    EndParamArray(stmt);
    return walk;
}

// A parameter array over a query or a procedure that selects gives one result per set, in set
// order (SQLGetInfo's SQL_PAS_BATCH); an array of updates keeps its one count of every row
// changed. FreeTDS's driver (1.3, TDS 5.0) sends the later sets as one batch of text and gives
// every set's result too, but a set whose query finds no row as a count, not an empty result;
// of a procedure call it keeps only the first set's result. Its walk is pinned beside ours.
TEST_F(Results, ParamArrayGivesEverySetsResults) {
    SQLUINTEGER selects = 0;
    ASSERT_EQ(SQLGetInfo(Dbc, SQL_PARAM_ARRAY_SELECTS, &selects, sizeof selects, nullptr), SQL_SUCCESS);
    EXPECT_EQ(selects, static_cast<SQLUINTEGER>(SQL_PAS_BATCH));
    MustExec("create procedure pa_select @v int as select @v * 10 as x");
    MustExec("create procedure pa_two @v int as select @v as a select @v + 1 as b");
    MustExec("create table pa_t (k int, v int null)");
    MustExec(
        "insert into pa_t (k) values (7) insert into pa_t (k) values (8) insert into pa_t (k) values (8)");
    const std::vector<SQLUSMALLINT> allRan(3, SQL_PARAM_SUCCESS);
    const struct {
        const char* Sql;
        std::vector<std::string> Results;
        std::vector<std::string> FreeTds;  // empty: not compared
    } cases[] = {
        {"select ? * 2", {"14", "16", "18"}, {"14", "16", "18"}},
        {"select k from pa_t where k = ? order by k", {"7", "8 8", ""}, {"7", "8 8", "count 0"}},
        {"{call pa_select(?)}", {"70", "80", "90"}, {"70"}},
        {"exec pa_two ?", {"7", "8", "8", "9", "9", "10"}, {"7", "8", "8", "9", "9", "10"}},
        {"update pa_t set v = 1 where k = ?", {"count 3"}, {}},
    };
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(
        ConnectFreeTds(env, dbc, Server->Host(), Server->Port(), Server->User(), Server->Password()));
    SQLHSTMT theirs = SQL_NULL_HSTMT;
    if (dbc != SQL_NULL_HDBC) {
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &theirs), SQL_SUCCESS);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sql);
        const TArrayWalk walk = WalkParamArray(Stmt, c.Sql, {7, 8, 9});
        EXPECT_EQ(walk.Results, c.Results);
        EXPECT_EQ(walk.Statuses, allRan);
        EXPECT_EQ(walk.Processed, 3u);
        if (!c.FreeTds.empty() && theirs != SQL_NULL_HSTMT) {
            EXPECT_EQ(WalkParamArray(theirs, c.Sql, {7, 8, 9}).Results, c.FreeTds) << "FreeTDS";
        }
    }
    // A set the server fails: its SQLMoreResults fails with the server's error, the set is
    // SQL_PARAM_ERROR, and the sets after it still follow.
    MustExec(
        "create procedure pa_fail @v int as begin if @v = 8 begin raiserror 50010 'eight' return -1 end "
        "select @v as x end");
    {
        std::vector<SQLINTEGER> values = {7, 8, 9};
        std::vector<SQLUSMALLINT> statuses(3, 99);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses.data(), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(),
                                   0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(Exec("{call pa_fail(?)}"), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(Column1(), std::vector<long>{7});
        std::vector<SQLINTEGER> natives;
        SQLRETURN rc = SQLMoreResults(Stmt);
        while (rc == SQL_SUCCESS_WITH_INFO || (rc == SQL_SUCCESS && ColumnCount() == 0)) {
            rc = SQLMoreResults(Stmt);  // the failed call's own count, if any
        }
        EXPECT_EQ(rc, SQL_ERROR);
        States(SQL_HANDLE_STMT, Stmt, &natives);
        EXPECT_EQ(natives, std::vector<SQLINTEGER>{50010});
        EXPECT_EQ(statuses[1], SQL_PARAM_ERROR);
        do {
            rc = SQLMoreResults(Stmt);
        } while (rc == SQL_SUCCESS && ColumnCount() == 0);
        ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(Column1(), std::vector<long>{9});
        while (SQLMoreResults(Stmt) == SQL_SUCCESS) {
        }
        EXPECT_EQ(statuses,
                  (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_ERROR, SQL_PARAM_SUCCESS}));
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
        SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    }
    // A cursor closed after the first set's result runs the sets still to come; none of their
    // results is handed out.
    std::vector<SQLINTEGER> values = {1, 2, 3};
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(), 0,
                               nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("select ? * 2"), SQL_SUCCESS);
    ASSERT_EQ(SQLCloseCursor(Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    EXPECT_EQ(Exec("select 5"), SQL_SUCCESS);
    EXPECT_EQ(Column1(), std::vector<long>{5});
    if (theirs != SQL_NULL_HSTMT) {
        SQLFreeHandle(SQL_HANDLE_STMT, theirs);
        DisconnectDriver(env, dbc);
    }
}

// A procedure called over ten parameter sets whose third fails: the statuses and the sets
// processed say only what ran, whenever the application looks. A set still to run is
// SQL_PARAM_UNUSED and not counted; the failed set is SQL_PARAM_ERROR. The sets select nothing,
// so they run at the execution, which stops at the third and fails with its error (after which
// the driver manager answers SQLMoreResults itself, SQL_NO_DATA): sets 1 and 2 ran, 3 failed and
// the rest are unused, also once the statement is closed (a close does not run sets a failure
// stopped). Parameters bound row-wise and column-wise. A set that fails at SQLMoreResults (below)
// leaves the later sets to the next SQLMoreResults.
TEST_F(Results, ParamArrayStatusesSayWhatRan) {
    MustExec("create table pl_t (v int)");
    MustExec(
        "create procedure pl @v int as begin if @v = 30 begin raiserror 50011 'thirty' return -1 end "
        "insert into pl_t values (@v) end");
    constexpr size_t Sets = 10;
    struct RowWiseSet {
        SQLINTEGER Value;
        SQLLEN Indicator;
    };
    for (const bool rowWise : {false, true}) {
        SCOPED_TRACE(rowWise ? "row-wise" : "column-wise");
        MustExec("delete from pl_t");
        std::vector<SQLINTEGER> values(Sets);
        std::vector<SQLLEN> indicators(Sets, 0);
        std::vector<RowWiseSet> rows(Sets);
        for (size_t i = 0; i < Sets; ++i) {
            values[i] = static_cast<SQLINTEGER>(10 * (i + 1));
            rows[i] = {values[i], 0};
        }
        std::vector<SQLUSMALLINT> statuses(Sets, 99);
        SQLULEN processed = 77;
        SetParamArray(Stmt, Sets, statuses.data(), &processed);
        ASSERT_EQ(
            SQLSetStmtAttr(
                Stmt, SQL_ATTR_PARAM_BIND_TYPE,
                reinterpret_cast<SQLPOINTER>(rowWise ? sizeof(RowWiseSet) : SQL_PARAM_BIND_BY_COLUMN), 0),
            SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0,
                                   rowWise ? &rows[0].Value : values.data(), 0,
                                   rowWise ? &rows[0].Indicator : indicators.data()),
                  SQL_SUCCESS);
        // The statuses as they must read: set n < ran has run (the failed third set
        // SQL_PARAM_ERROR), the others are unused; the sets processed are the ones that ran.
        const auto checkRan = [&](size_t ran) {
            std::vector<SQLUSMALLINT> expected(Sets, SQL_PARAM_UNUSED);
            for (size_t i = 0; i < ran; ++i) {
                expected[i] = i == 2 ? SQL_PARAM_ERROR : SQL_PARAM_SUCCESS;
            }
            EXPECT_EQ(statuses, expected);
            EXPECT_EQ(processed, ran);
        };
        // The sets select nothing: they run at the execution, which fails with the third.
        SQLRETURN rc = Exec("{call pl(?)}");
        ASSERT_EQ(rc, SQL_ERROR) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        std::vector<SQLINTEGER> natives;
        States(SQL_HANDLE_STMT, Stmt, &natives);
        EXPECT_EQ(natives, std::vector<SQLINTEGER>{50011});
        checkRan(3);
        EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
        SQLFreeStmt(Stmt, SQL_CLOSE);
        checkRan(3);
        EndParamArray(Stmt);
        // Every set that ran has its row, and only those.
        ASSERT_TRUE(SQL_SUCCEEDED(Exec("select v from pl_t order by v")));
        EXPECT_EQ(Column1(), (std::vector<long>{10, 20}));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    // Sets run by SQLMoreResults, one a call as before: a set whose error follows its result fails
    // the SQLMoreResults that reads past the result; one that fails before any result of its own
    // fails the SQLMoreResults that runs it, the counts of the sets before it handed out each by
    // its own call. Each failed set is SQL_PARAM_ERROR, and the sets after it still follow.
    MustExec("create procedure pl_late @v int as begin select @v as x if @v = 20 raiserror 50012 'late' end");
    MustExec(
        "create procedure pl_quiet @v int as begin if @v = 10 select @v as x if @v = 30 begin raiserror "
        "50013 "
        "'quiet' return -1 end insert into pl_t values (@v) end");
    const struct {
        const char* Call;
        std::vector<std::string> Walk;
        std::vector<SQLUSMALLINT> Statuses;
    } walks[] = {
        {"{call pl_late(?)}",
         {"10", "20", "error 50012", "30", "40"},
         {SQL_PARAM_SUCCESS, SQL_PARAM_ERROR, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS}},
        {"{call pl_quiet(?)}",
         {"10", "count 1", "error 50013", "count 1"},
         {SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_ERROR, SQL_PARAM_SUCCESS}},
    };
    for (const auto& w : walks) {
        SCOPED_TRACE(w.Call);
        std::vector<SQLINTEGER> values = {10, 20, 30, 40};
        std::vector<SQLUSMALLINT> statuses(values.size(), 99);
        SQLULEN processed = 77;
        SetParamArray(Stmt, values.size(), statuses.data(), &processed);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(),
                                   0, nullptr),
                  SQL_SUCCESS);
        const SQLRETURN rc = Exec(w.Call);
        ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(WalkResults(Stmt, rc), w.Walk);
        EXPECT_EQ(statuses, w.Statuses);
        EXPECT_EQ(processed, values.size());
        EndParamArray(Stmt);
    }
}

// A procedure array of ten sets, each inserting its value and setting an output value (with and
// without a select of its own), parameters bound column-wise and row-wise, ended in each way an
// application ends a statement's results. Every set runs by the time the application can no
// longer read its results: sets whose answers carry no rows at the execution itself, the others
// when the results end. SQLMoreResults hands out each set's results and output values as one
// set's execution does; the close writes the statuses and no output value, freeing the statement
// or its connection writes nothing at all.
class ParamArrayRuns : public Results {
protected:
    static constexpr size_t Sets = 10;
    static constexpr SQLINTEGER Untouched = -7;
    enum class TEnd { teMoreResults, teFreeStmtClose, teCloseCursor, teFreeHandle, teDisconnect, teEndTran };
    struct TRowWiseSet {
        SQLINTEGER Value;
        SQLLEN ValueInd;
        SQLINTEGER Out;
        SQLLEN OutInd;
    };
    // One execution of the array on a connection of its own, its parameters and statuses.
    struct TRun {
        SQLHENV Env = SQL_NULL_HENV;
        SQLHDBC Dbc = SQL_NULL_HDBC;
        SQLHSTMT Stmt = SQL_NULL_HSTMT;
        std::vector<SQLINTEGER> Values = std::vector<SQLINTEGER>(Sets);
        std::vector<SQLLEN> ValueInds = std::vector<SQLLEN>(Sets, 0);
        std::vector<SQLINTEGER> Outs = std::vector<SQLINTEGER>(Sets, Untouched);
        std::vector<SQLLEN> OutInds = std::vector<SQLLEN>(Sets, 0);
        std::vector<TRowWiseSet> Rows = std::vector<TRowWiseSet>(Sets);
        std::vector<SQLUSMALLINT> Statuses = std::vector<SQLUSMALLINT>(Sets, 99);
        SQLULEN Processed = 77;
        bool RowWise = false;
        SQLINTEGER Out(size_t set) const { return RowWise ? Rows[set].Out : Outs[set]; }
    };

    void SetUp() override {
        Results::SetUp();
        // The suite's server outlives a test: what an earlier test made goes first.
        for (const char* drop : {"drop procedure pr_plain", "drop procedure pr_sel", "drop procedure pr_two",
                                 "drop table pr_t"}) {
            Exec(drop);
            SQLFreeStmt(Stmt, SQL_CLOSE);
        }
        MustExec("create table pr_t (v int)");
        MustExec("create procedure pr_plain @v int, @o int output as begin insert into pr_t values (@v) "
                 "select @o = @v + 1000 end");
        MustExec("create procedure pr_sel @v int, @o int output as begin insert into pr_t values (@v) "
                 "select @v as x select @o = @v + 1000 end");
        MustExec(
            "create procedure pr_two @v int, @o int output as begin insert into pr_t values (@v) "
            "select @v as x select @v + 100 as y select @o = @v + 1000 end");
    }

    void Start(TRun& run, bool autocommit) {
        std::string text = "DSN=HalvikResults;PWD=" + Server->Password();
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(run.Env, run.Dbc, text));
        if (!autocommit) {
            ASSERT_EQ(SQLSetConnectAttr(run.Dbc, SQL_ATTR_AUTOCOMMIT,
                                        reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
                      SQL_SUCCESS);
        }
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, run.Dbc, &run.Stmt), SQL_SUCCESS);
    }

    // Binds the ten sets (values 1 to 10) and executes the call.
    SQLRETURN Execute(TRun& run, const std::string& procedure, size_t sets = Sets) {
        Bind(run, sets);
        return ExecDirect(run.Stmt, "{call " + procedure + "(?, ?)}");
    }
    void Bind(TRun& run, size_t sets = Sets) {
        for (size_t i = 0; i < Sets; ++i) {
            run.Values[i] = static_cast<SQLINTEGER>(i + 1);
            run.Rows[i] = {run.Values[i], 0, Untouched, 0};
        }
        SQLHSTMT st = run.Stmt;
        SetParamArray(st, sets, run.Statuses.data(), &run.Processed);
        EXPECT_EQ(SQLSetStmtAttr(st, SQL_ATTR_PARAM_BIND_TYPE,
                                 reinterpret_cast<SQLPOINTER>(run.RowWise ? sizeof(TRowWiseSet)
                                                                          : SQL_PARAM_BIND_BY_COLUMN),
                                 0),
                  SQL_SUCCESS);
        TRowWiseSet& row = run.Rows[0];
        EXPECT_EQ(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0,
                                   run.RowWise ? &row.Value : run.Values.data(), 0,
                                   run.RowWise ? &row.ValueInd : run.ValueInds.data()),
                  SQL_SUCCESS);
        EXPECT_EQ(SQLBindParameter(st, 2, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0,
                                   run.RowWise ? &row.Out : run.Outs.data(), 0,
                                   run.RowWise ? &row.OutInd : run.OutInds.data()),
                  SQL_SUCCESS);
    }

    // The rows in the table, read on the fixture's own connection.
    std::vector<long> TableRows() {
        EXPECT_TRUE(SQL_SUCCEEDED(Exec("select v from pr_t order by v")));
        std::vector<long> rows = Column1();
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return rows;
    }
    static std::vector<long> AllRows() {
        std::vector<long> rows;
        for (size_t i = 1; i <= Sets; ++i) {
            rows.push_back(static_cast<long>(i));
        }
        return rows;
    }
};

TEST_F(ParamArrayRuns, EverySetRunsWhateverEndsTheResults) {
    // The walk of one set's execution: the array's is ten of them in set order.
    std::vector<std::string> oneSet[2];
    for (const bool withSelect : {false, true}) {
        TRun run;
        ASSERT_NO_FATAL_FAILURE(Start(run, true));
        ASSERT_EQ(Execute(run, withSelect ? "pr_sel" : "pr_plain", 1), SQL_SUCCESS);
        oneSet[withSelect] = WalkResults(run.Stmt, SQL_SUCCESS);
        EXPECT_EQ(run.Out(0), 1001);
        SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt);
        DisconnectDriver(run.Env, run.Dbc);
    }
    const struct {
        TEnd End;
        const char* Name;
    } ends[] = {{TEnd::teMoreResults, "SQLMoreResults"}, {TEnd::teFreeStmtClose, "SQLFreeStmt(SQL_CLOSE)"},
                {TEnd::teCloseCursor, "SQLCloseCursor"},  {TEnd::teFreeHandle, "SQLFreeHandle"},
                {TEnd::teDisconnect, "SQLDisconnect"}};
    for (const bool withSelect : {false, true}) {
        for (const bool rowWise : {false, true}) {
            for (const auto& end : ends) {
                SCOPED_TRACE(std::string(withSelect ? "pr_sel" : "pr_plain") + (rowWise ? " row-wise " : " column-wise ") +
                             end.Name);
                MustExec("delete from pr_t");
                TRun run;
                run.RowWise = rowWise;
                ASSERT_NO_FATAL_FAILURE(Start(run, true));
                ASSERT_EQ(Execute(run, withSelect ? "pr_sel" : "pr_plain"), SQL_SUCCESS)
                    << ::testing::PrintToString(States(SQL_HANDLE_STMT, run.Stmt));
                std::vector<SQLUSMALLINT> ranAtExecution(Sets, SQL_PARAM_SUCCESS);
                if (withSelect) {
                    // The first set's rows are open: the sets after it wait.
                    std::fill(ranAtExecution.begin() + 1, ranAtExecution.end(), SQL_PARAM_UNUSED);
                } else {
                    // Nothing to read in between: every set ran before SQLExecute returned.
                    EXPECT_EQ(TableRows(), AllRows());
                }
                EXPECT_EQ(run.Statuses, ranAtExecution);
                EXPECT_EQ(run.Processed, withSelect ? 1u : Sets);
                bool freed = false;
                switch (end.End) {
                    case TEnd::teMoreResults: {
                        std::vector<std::string> expected;
                        for (size_t i = 0; i < Sets; ++i) {
                            std::vector<std::string> set = oneSet[withSelect];
                            if (withSelect) {
                                for (std::string& result : set) {
                                    result = result == "1" ? std::to_string(i + 1) : result;
                                }
                            }
                            expected.insert(expected.end(), set.begin(), set.end());
                        }
                        EXPECT_EQ(WalkResults(run.Stmt, SQL_SUCCESS), expected);
                        for (size_t i = 0; i < Sets; ++i) {
                            EXPECT_EQ(run.Out(i), static_cast<SQLINTEGER>(1001 + i)) << "set " << i + 1;
                        }
                        break;
                    }
                    case TEnd::teFreeStmtClose:
                        EXPECT_EQ(SQLFreeStmt(run.Stmt, SQL_CLOSE), SQL_SUCCESS);
                        break;
                    case TEnd::teCloseCursor:
                        // A statement whose results hold no cursor has none to close (24000); its
                        // sets ran already.
                        EXPECT_EQ(SQLCloseCursor(run.Stmt), withSelect ? SQL_SUCCESS : SQL_ERROR);
                        break;
                    case TEnd::teFreeHandle:
                        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt), SQL_SUCCESS);
                        freed = true;
                        break;
                    case TEnd::teDisconnect:
                        EXPECT_EQ(SQLDisconnect(run.Dbc), SQL_SUCCESS);
                        freed = true;
                        break;
                    case TEnd::teEndTran:
                        break;
                }
                EXPECT_EQ(TableRows(), AllRows());
                if (end.End != TEnd::teMoreResults) {
                    // The sets run by the close hand out no output value; freeing writes no status.
                    for (size_t i = 1; i < Sets; ++i) {
                        EXPECT_EQ(run.Out(i), Untouched) << "set " << i + 1;
                    }
                    EXPECT_EQ(run.Statuses, freed ? ranAtExecution : std::vector<SQLUSMALLINT>(Sets, SQL_PARAM_SUCCESS));
                    EXPECT_EQ(run.Processed, freed && withSelect ? 1u : Sets);
                } else {
                    EXPECT_EQ(run.Statuses, std::vector<SQLUSMALLINT>(Sets, SQL_PARAM_SUCCESS));
                    EXPECT_EQ(run.Processed, Sets);
                }
                if (end.End != TEnd::teFreeHandle && end.End != TEnd::teDisconnect) {
                    SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt);
                }
                if (end.End == TEnd::teDisconnect) {
                    SQLFreeHandle(SQL_HANDLE_DBC, run.Dbc);
                    SQLFreeHandle(SQL_HANDLE_ENV, run.Env);
                } else {
                    DisconnectDriver(run.Env, run.Dbc);
                }
            }
        }
    }
}

// pyodbc's executemany over a procedure that inserts one row per set, fast_executemany on (one
// SQLExecute over the array, no SQLMoreResults, no status read) and off, with no select of the
// procedure's own, one and two, in autocommit and in pyodbc's default manual commit, on a server
// granting everything and on one granting as ASE 15.0: every row is in the table once the
// application's commit returns (fast, manual, two selects: the sets after the first run in the
// commit, inside the transaction it ends), and the same once the connection is closed. A
// procedure whose third set raises an error before its row: executemany raises (the sets run at
// the execution, or one by one without the fast path), and the table holds the first two sets'
// rows; where the sets after the first wait for the commit, the commit raises instead and ends
// nothing, and closing the connection rolls back; no set after the third ever runs. (FreeTDS's
// driver runs only the first set; its fast path crashes pyodbc: not compared.)
TEST_F(ParamArrayRuns, PyodbcExecutemanyRunsEverySet) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const std::string script = SourceDir() + "/tests/integration/executemany_sets.py";
    const auto [status, output] =
        RunCommand(FSetup.ChildEnvironment() + " " + Python + " " + script + " " + DriverLibrary());
    EXPECT_EQ(status, 0) << output;
    const std::string all =
        "ran ['10', '20', '30', '40', '50', '60'], closed ['10', '20', '30', '40', '50', '60']";
    const std::string raised = "raised ['10', '20'], closed ['10', '20']";
    const struct {
        const char* Procedure;
        std::string FastAutocommit, FastManual, Autocommit, Manual;
    } procedures[] = {
        {"em_plain", all, all, all, all},
        {"em_select", all, all, all, all},
        {"em_two", all, all, all, all},
        {"em_third", raised, raised, raised, raised},
        // The first set's rows hold the others back: a close runs them and reports nothing, the
        // commit runs them and fails at the third.
        {"em_two_third", "ran ['10', '20'], closed ['10', '20']", "ran, commit raised [], closed []", raised,
         raised},
    };
    std::string expected;
    for (const char* server : {"full", "ase150"}) {
        for (const auto& p : procedures) {
            const std::string head = std::string(server) + " " + p.Procedure + " fast=";
            expected += head + "True autocommit: " + p.FastAutocommit + "\n";
            expected += head + "True manual: " + p.FastManual + "\n";
            expected += head + "False autocommit: " + p.Autocommit + "\n";
            expected += head + "False manual: " + p.Manual + "\n";
        }
    }
    EXPECT_EQ(output, expected);
}

// Manual commit: the sets of one execution belong to its transaction. SQLEndTran(SQL_COMMIT)
// right after the execution runs every set still queued and commits every set's row (another
// connection reads them, once), with the first set's rows still open and not read, also when
// its answer holds a further result with rows (pr_two). Every result stays for SQLMoreResults,
// in set order and whole, rows and output values included, as if no commit had come between;
// the next SQLEndTran has nothing to warn about.
TEST_F(ParamArrayRuns, EndTranCommitsEverySetOfTheExecution) {
    for (const char* procedure : {"pr_plain", "pr_sel", "pr_two"}) {
        SCOPED_TRACE(procedure);
        // The walk of one set's execution: the array's is ten of them in set order.
        std::vector<std::string> oneSet;
        {
            TRun run;
            ASSERT_NO_FATAL_FAILURE(Start(run, true));
            ASSERT_EQ(Execute(run, procedure, 1), SQL_SUCCESS);
            oneSet = WalkResults(run.Stmt, SQL_SUCCESS);
            SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt);
            DisconnectDriver(run.Env, run.Dbc);
        }
        std::vector<std::string> expected;
        for (size_t i = 0; i < Sets; ++i) {
            for (const std::string& result : oneSet) {
                expected.push_back(result == "1"     ? std::to_string(i + 1)
                                   : result == "101" ? std::to_string(i + 101)
                                                     : result);
            }
        }
        MustExec("delete from pr_t");
        TRun run;
        ASSERT_NO_FATAL_FAILURE(Start(run, false));
        ASSERT_EQ(Execute(run, procedure), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, run.Stmt));
        ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, run.Dbc, SQL_COMMIT), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_DBC, run.Dbc));
        EXPECT_EQ(TableRows(), AllRows());
        EXPECT_EQ(run.Statuses, std::vector<SQLUSMALLINT>(Sets, SQL_PARAM_SUCCESS));
        EXPECT_EQ(run.Processed, Sets);
        EXPECT_EQ(WalkResults(run.Stmt, SQL_SUCCESS), expected);
        for (size_t i = 0; i < Sets; ++i) {
            EXPECT_EQ(run.Out(i), static_cast<SQLINTEGER>(1001 + i)) << "set " << i + 1;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt);
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, run.Dbc, SQL_COMMIT), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_DBC, run.Dbc));
        EXPECT_EQ(TableRows(), AllRows());
        DisconnectDriver(run.Env, run.Dbc);
    }
}

// The same with a set that fails in SQLEndTran's run (the fifth, before its row): SQLEndTran
// fails with its error and ends nothing (a rollback then leaves the table empty); the statuses
// say what ran, and neither the rollback nor freeing the statement runs the sets after it.
// Before the rollback SQLMoreResults still hands out what the sets before it returned.
TEST_F(ParamArrayRuns, EndTranFailsAtAFailingSetAndEndsNothing) {
    MustExec(
        "create procedure pr_two5 @v int, @o int output as begin if @v = 5 begin raiserror 50057 "
        "'five first' return -1 end insert into pr_t values (@v) select @v as x select @v + 100 as y "
        "select @o = @v + 1000 end");
    // The first four sets' results, each whole, as one set's execution walks them (the run
    // below holds the table until it ends).
    std::vector<std::string> expected;
    {
        TRun one;
        ASSERT_NO_FATAL_FAILURE(Start(one, true));
        ASSERT_EQ(Execute(one, "pr_two5", 1), SQL_SUCCESS);
        const std::vector<std::string> oneSet = WalkResults(one.Stmt, SQL_SUCCESS);
        SQLFreeHandle(SQL_HANDLE_STMT, one.Stmt);
        DisconnectDriver(one.Env, one.Dbc);
        for (int set = 1; set <= 4; ++set) {
            for (const std::string& result : oneSet) {
                expected.push_back(result == "1"     ? std::to_string(set)
                                   : result == "101" ? std::to_string(set + 100)
                                                     : result);
            }
        }
    }
    MustExec("delete from pr_t");
    TRun run;
    ASSERT_NO_FATAL_FAILURE(Start(run, false));
    ASSERT_EQ(Execute(run, "pr_two5"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, run.Stmt));
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, run.Dbc, SQL_COMMIT), SQL_ERROR);
    std::vector<SQLINTEGER> natives;
    EXPECT_EQ(States(SQL_HANDLE_DBC, run.Dbc, &natives), std::vector<std::string>{"25S01"});
    EXPECT_EQ(natives, std::vector<SQLINTEGER>{50057});
    const std::vector<SQLUSMALLINT> ran = {
        SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_ERROR,
        SQL_PARAM_UNUSED,  SQL_PARAM_UNUSED,  SQL_PARAM_UNUSED,  SQL_PARAM_UNUSED,  SQL_PARAM_UNUSED};
    EXPECT_EQ(run.Statuses, ran);
    EXPECT_EQ(run.Processed, 5u);
    std::vector<std::string> walk = {ResultText(run.Stmt)};
    while (walk.size() < expected.size()) {
        const SQLRETURN rc = SQLMoreResults(run.Stmt);
        ASSERT_TRUE(SQL_SUCCEEDED(rc))
            << walk.size() << ::testing::PrintToString(States(SQL_HANDLE_STMT, run.Stmt));
        walk.push_back(ResultText(run.Stmt));
    }
    EXPECT_EQ(walk, expected);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, run.Dbc, SQL_ROLLBACK), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_DBC, run.Dbc));
    EXPECT_EQ(TableRows(), std::vector<long>{});
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, run.Dbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(TableRows(), std::vector<long>{});
    EXPECT_EQ(run.Statuses, ran);
    DisconnectDriver(run.Env, run.Dbc);
}

// SQLEndTran(SQL_COMMIT) while the open set's answer is still arriving (the rows past the first
// block and a further result with rows come 100 ms later: a scripted answer): it waits for the
// rest, reads it into the statement's store, runs the other sets and commits. SQLMoreResults
// hands out every set's results whole afterwards, each result of more than a block too.
TEST_F(Results, EndTranReadsAnOpenAnswerStillArriving) {
    ASSERT_EQ(
        SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_SUCCESS);
    const auto rows = [](int first, int last) {
        std::string text;
        for (int i = first; i <= last; ++i) {
            text += (i == first ? "" : " ") + std::to_string(i);
        }
        return text;
    };
    const std::string x = rows(1, 60);
    const std::string y = rows(101, 130);
    for (const SQLULEN cursor : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC}) {
        SCOPED_TRACE(cursor == SQL_CURSOR_STATIC ? "static" : "forward-only");
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursor), 0),
                  SQL_SUCCESS);
        constexpr size_t Sets = 3;
        std::vector<SQLINTEGER> values = {1, 2, 3};
        std::vector<SQLUSMALLINT> statuses(Sets, 99);
        SQLULEN processed = 77;
        SetParamArray(Stmt, Sets, statuses.data(), &processed);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(),
                                   0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(Exec("select ? as a from t_endtran_arriving"), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(statuses,
                  (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_UNUSED, SQL_PARAM_UNUSED}));
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        EXPECT_EQ(statuses, std::vector<SQLUSMALLINT>(Sets, SQL_PARAM_SUCCESS));
        EXPECT_EQ(processed, Sets);
        EXPECT_EQ(WalkResults(Stmt, SQL_SUCCESS), (std::vector<std::string>{x, y, x, y, x, y}));
        EndParamArray(Stmt);
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
    }
    SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
              SQL_SUCCESS);
}

// A set run by a close whose answer ends with the server's error (after its row), fails before
// anything of its own, or outlasts SQL_ATTR_QUERY_TIMEOUT (one second; the set would wait a
// minute): SQLCloseCursor and SQLFreeStmt(SQL_CLOSE) fail with that error, once (the time-out
// within seconds), and the cursor is closed all the same. The statuses and the sets processed say what ran:
// the failed set SQL_PARAM_ERROR, the sets after it unused, and neither the close nor freeing
// the statement runs them. No output value is written; the statement serves the next text.
TEST_F(ParamArrayRuns, ACloseReportsTheErrorOfASetItRuns) {
    MustExec("create procedure pr_end5 @v int, @o int output as begin insert into pr_t values (@v) if @v = 1 "
             "select @v as x select @o = @v + 1000 if @v = 5 raiserror 50055 'five at the end' end");
    MustExec("create procedure pr_first5 @v int, @o int output as begin if @v = 5 begin raiserror 50056 "
             "'five first' return -1 end insert into pr_t values (@v) if @v = 1 select @v as x "
             "select @o = @v + 1000 end");
    MustExec(
        "create procedure pr_slow5 @v int, @o int output as begin if @v = 5 waitfor delay '00:01:00' "
        "insert into pr_t values (@v) if @v = 1 select @v as x select @o = @v + 1000 end");
    const struct {
        const char* Procedure;
        const char* State;
        SQLINTEGER Native;
        std::vector<long> Rows;
        SQLULEN TimeLimit;  // seconds; 0: none
    } procedures[] = {{"pr_end5", "HY000", 50055, {1, 2, 3, 4, 5}, 0},
                      {"pr_first5", "HY000", 50056, {1, 2, 3, 4}, 0},
                      {"pr_slow5", "HYT00", 0, {1, 2, 3, 4}, 1}};
    const std::vector<SQLUSMALLINT> ran = {SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS,
                                           SQL_PARAM_SUCCESS, SQL_PARAM_ERROR,   SQL_PARAM_UNUSED,
                                           SQL_PARAM_UNUSED,  SQL_PARAM_UNUSED,  SQL_PARAM_UNUSED,
                                           SQL_PARAM_UNUSED};
    for (const auto& p : procedures) {
        for (const bool closeCursor : {true, false}) {
            SCOPED_TRACE(std::string(p.Procedure) + (closeCursor ? " SQLCloseCursor" : " SQLFreeStmt(SQL_CLOSE)"));
            MustExec("delete from pr_t");
            TRun run;
            ASSERT_NO_FATAL_FAILURE(Start(run, true));
            EXPECT_EQ(SQLSetStmtAttr(run.Stmt, SQL_ATTR_QUERY_TIMEOUT,
                                     reinterpret_cast<SQLPOINTER>(p.TimeLimit), 0),
                      SQL_SUCCESS);
            ASSERT_EQ(Execute(run, p.Procedure), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, run.Stmt));
            const auto start = std::chrono::steady_clock::now();
            const SQLRETURN rc = closeCursor ? SQLCloseCursor(run.Stmt) : SQLFreeStmt(run.Stmt, SQL_CLOSE);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
            EXPECT_EQ(rc, SQL_ERROR);
            std::vector<SQLINTEGER> natives;
            EXPECT_EQ(States(SQL_HANDLE_STMT, run.Stmt, &natives), std::vector<std::string>{p.State});
            EXPECT_EQ(natives, std::vector<SQLINTEGER>{p.Native});
            EXPECT_EQ(run.Statuses, ran);
            EXPECT_EQ(run.Processed, 5u);
            EXPECT_EQ(TableRows(), p.Rows);
            // Closed: no cursor to close, no result left.
            EXPECT_EQ(SQLCloseCursor(run.Stmt), SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_STMT, run.Stmt), std::vector<std::string>{"24000"});
            EXPECT_EQ(SQLMoreResults(run.Stmt), SQL_NO_DATA);
            EXPECT_EQ(ExecDirect(run.Stmt, "select 7"), SQL_SUCCESS);
            EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt), SQL_SUCCESS);
            EXPECT_EQ(run.Statuses, ran);
            EXPECT_EQ(TableRows(), p.Rows);
            EXPECT_EQ(run.Outs, std::vector<SQLINTEGER>(Sets, Untouched));
            DisconnectDriver(run.Env, run.Dbc);
        }
    }
}

// The first set's answer without rows, a later set's with rows: SQLExecute hands out the first
// set's count with no cursor open, the sets after the one with rows still to run. The next use
// of the statement ends those results and runs them: new text, a catalog function, SQLExecute
// again. The application has by then bound a smaller array of two sets, with a status array of
// two: the earlier execution's sets are not written past it.
TEST_F(ParamArrayRuns, SetsLeftWithoutACursorRunAtTheStatementsNextUse) {
    MustExec(
        "create procedure pr_third @v int, @o int output as begin insert into pr_t values (@v) "
        "if @v = 3 select @v as x select @o = @v + 1000 end");
    enum class TNext { tnText, tnCatalog, tnExecute };
    const struct {
        TNext Next;
        const char* Name;
        std::vector<long> Rows;  // beyond the array's ten
    } nexts[] = {{TNext::tnText, "new text", {21, 22}},
                 {TNext::tnCatalog, "SQLTables", {}},
                 {TNext::tnExecute, "SQLExecute again", {21, 22}}};
    for (const auto& next : nexts) {
        SCOPED_TRACE(next.Name);
        MustExec("delete from pr_t");
        TRun run;
        ASSERT_NO_FATAL_FAILURE(Start(run, true));
        if (next.Next == TNext::tnExecute) {
            const std::string call = "{call pr_third(?, ?)}";
            ASSERT_EQ(
                SQLPrepare(run.Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(call.c_str())), SQL_NTS),
                SQL_SUCCESS);
        }
        // Ten sets, the third with rows.
        SQLRETURN rc = SQL_ERROR;
        if (next.Next == TNext::tnExecute) {
            Bind(run);
            rc = SQLExecute(run.Stmt);
        } else {
            rc = Execute(run, "pr_third");
        }
        ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, run.Stmt));
        SQLSMALLINT columns = -1;
        EXPECT_EQ(SQLNumResultCols(run.Stmt, &columns), SQL_SUCCESS);
        EXPECT_EQ(columns, 0);
        EXPECT_EQ(run.Processed, 3u);
        std::vector<SQLUSMALLINT> small(2, 99);
        std::vector<SQLINTEGER> values = {21, 22};
        SetParamArray(run.Stmt, small.size(), small.data(), &run.Processed);
        switch (next.Next) {
            case TNext::tnText:
                SQLFreeStmt(run.Stmt, SQL_RESET_PARAMS);
                EXPECT_EQ(SQLBindParameter(run.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0,
                                           values.data(), 0, nullptr),
                          SQL_SUCCESS);
                EXPECT_EQ(ExecDirect(run.Stmt, "insert into pr_t values (?)"), SQL_SUCCESS);
                break;
            case TNext::tnCatalog:
                EXPECT_EQ(
                    SQLTables(run.Stmt, nullptr, 0, nullptr, 0,
                              reinterpret_cast<SQLCHAR*>(const_cast<char*>("pr_t")), SQL_NTS, nullptr, 0),
                    SQL_SUCCESS);
                break;
            case TNext::tnExecute:
                run.Values[0] = 21;
                run.Values[1] = 22;
                EXPECT_EQ(SQLExecute(run.Stmt), SQL_SUCCESS)
                    << ::testing::PrintToString(States(SQL_HANDLE_STMT, run.Stmt));
                break;
        }
        std::vector<long> rows = AllRows();
        rows.insert(rows.end(), next.Rows.begin(), next.Rows.end());
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(TableRows(), rows);
        EXPECT_EQ(small, next.Rows.empty() ? std::vector<SQLUSMALLINT>(2, 99)
                                           : std::vector<SQLUSMALLINT>(2, SQL_PARAM_SUCCESS));
        SQLFreeHandle(SQL_HANDLE_STMT, run.Stmt);
        DisconnectDriver(run.Env, run.Dbc);
    }
}

// SQLMoreResults after an error: the failing statement's error at the call that reached it,
// with the server's message and number; the results after it stay readable; SQL_NO_DATA once
// none is left, and again after that. A closed cursor drops the results still pending.
TEST_F(Results, ErrorOfALaterStatementFailsMoreResultsAndTheRestFollows) {
    ASSERT_EQ(Exec("select 1 as a select * from res_missing select 3 as c"), SQL_SUCCESS);
    EXPECT_EQ(Column1(), std::vector<long>{1});
    ASSERT_EQ(SQLMoreResults(Stmt), SQL_ERROR);
    const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, Stmt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Native, 208);
    EXPECT_NE(records[0].Text.find("res_missing not found"), std::string::npos) << records[0].Text;
    EXPECT_EQ(ColumnCount(), 0);
    ASSERT_EQ(SQLMoreResults(Stmt), SQL_SUCCESS);
    EXPECT_EQ(Column1(), std::vector<long>{3});
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);

    // Closed after the first result: the others are gone, the connection serves the next one.
    ASSERT_EQ(Exec("select 1 as a select 2 as b select 3 as c"), SQL_SUCCESS);
    ASSERT_EQ(SQLCloseCursor(Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
    ASSERT_EQ(Exec("select 4 as d"), SQL_SUCCESS);
    EXPECT_EQ(Column1(), std::vector<long>{4});
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
}

// Closing a cursor whose answer's rest is still coming and then fails (the server's error, a
// dropped connection): SQLCloseCursor, SQLFreeStmt(SQL_CLOSE), a new statement text and
// SQLFreeHandle return at once with SQL_SUCCESS, and the statement is closed (no 24000 for an
// open cursor): the connection's conversation drops the rest, its error with it (the
// application gave the answer up). After a server's error the statement runs the next text;
// after a lost connection the next call reports the lost link.
TEST_F(Results, ACloseReturnsAtOnceAndTheConnectionDropsAFailingRest) {
    enum class TClose { CloseCursor, FreeClose, NewText, FreeHandle };
    struct TCase {
        const char* Select;
        TClose Close;
        bool LinkLost;
    };
    const TCase cases[] = {
        {"select a from t_close_refused", TClose::CloseCursor, false},
        {"select a from t_close_refused", TClose::FreeClose, false},
        {"select a from t_close_dropped", TClose::CloseCursor, true},
        {"select a from t_close_dropped", TClose::FreeClose, true},
        {"select a from t_close_dropped", TClose::FreeHandle, true},
        {"select a from t_close_later_refused", TClose::NewText, false},
        {"select a from t_close_later_dropped", TClose::NewText, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Select) + " close " + std::to_string(static_cast<int>(c.Close)));
        TearDown();
        SetUp();
        ASSERT_EQ(Exec(c.Select), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        if (ColumnCount() > 0) {
            ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        }
        SQLRETURN rc = SQL_ERROR;
        switch (c.Close) {
            case TClose::CloseCursor:
                rc = SQLCloseCursor(Stmt);
                break;
            case TClose::FreeClose:
                rc = SQLFreeStmt(Stmt, SQL_CLOSE);
                break;
            case TClose::NewText:
                rc = Exec("select 1 as one");
                break;
            case TClose::FreeHandle:
                rc = SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
                Stmt = SQL_NULL_HSTMT;
                ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
                break;
        }
        const std::vector<TDiagRecord> records = Stmt != SQL_NULL_HSTMT && c.Close != TClose::FreeHandle
                                                     ? DiagRecords(SQL_HANDLE_STMT, Stmt)
                                                     : std::vector<TDiagRecord>{};
        std::string seen;
        for (const TDiagRecord& record : records) {
            seen += record.State + "/" + std::to_string(record.Native) + ":" + record.Text + " ";
        }
        if (c.Close == TClose::NewText && c.LinkLost) {
            // The new text waited for the conversation, which met the dropped link.
            EXPECT_EQ(rc, SQL_ERROR);
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records[0].State, "08S01") << seen;
        } else {
            EXPECT_TRUE(SQL_SUCCEEDED(rc)) << seen;
        }
        if (c.Close == TClose::NewText) {
            SQLFreeStmt(Stmt, SQL_CLOSE);  // the new text's own cursor
        }
        // Closed: a second close has no cursor to close.
        EXPECT_EQ(SQLCloseCursor(Stmt), SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"24000"});
        EXPECT_EQ(SQLFreeStmt(Stmt, SQL_CLOSE), SQL_SUCCESS);
        // The statement serves the next text, or reports the lost link.
        rc = Exec("select 5 as five");
        if (c.LinkLost) {
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"08S01"});
        } else {
            ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            EXPECT_EQ(Column1(), std::vector<long>{5});
        }
    }
}

// Each statement's own count, -1 where the server sends none (DDL, declarations); a batch
// whose first statement returns no rows opens on its count.
TEST_F(Results, RowCountIsEachStatementsOwn) {
    MustExec("create table res_counts (i int null)");
    struct TCase {
        const char* Sql;
        std::vector<SQLLEN> Counts;  // per result; -9: a result with columns
    };
    const TCase cases[] = {
        {"create table res_other (i int null)", {-1}},
        {"insert into res_counts values (1) insert into res_counts values (2) select i from res_counts",
         {1, 1, -9}},
        {"update res_counts set i = i + 1 delete from res_counts where i = 3", {2, 1}},
        {"declare @v int select @v = 1", {-1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sql);
        const SQLRETURN rc = Exec(c.Sql);
        ASSERT_TRUE(rc == SQL_SUCCESS) << rc << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        std::vector<SQLLEN> counts;
        do {
            counts.push_back(ColumnCount() > 0 ? -9 : RowCount());
        } while (SQLMoreResults(Stmt) == SQL_SUCCESS);
        EXPECT_EQ(counts, c.Counts);
    }
}

// SQLGetData keeps each column's way of reading for the rest of a result: the next result, or
// the next statement on the handle, reads its own columns (other types, other places in the
// row, fewer of them) and refuses a column the earlier result had.
TEST_F(Results, GetDataReadsEachResultsOwnColumns) {
    const auto text = [this](SQLUSMALLINT column) {
        char buffer[32] = {};
        SQLLEN indicator = 0;
        EXPECT_EQ(SQLGetData(Stmt, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        return indicator == SQL_NULL_DATA ? std::string("NULL") : std::string(buffer);
    };
    const auto outOfRange = [this](SQLUSMALLINT column) {
        char buffer[32] = {};
        SQLLEN indicator = 0;
        EXPECT_EQ(SQLGetData(Stmt, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator), SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"07009"});
    };
    ASSERT_EQ(Exec("select 7 as a, 'first' as b, 2.5 as c select 'second' as z, 9 as y"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(text(1), "7");
    EXPECT_EQ(text(2), "first");
    EXPECT_EQ(text(3), "2.5");
    ASSERT_EQ(SQLMoreResults(Stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(text(1), "second");
    EXPECT_EQ(text(2), "9");
    outOfRange(3);
    ASSERT_EQ(SQLCloseCursor(Stmt), SQL_SUCCESS);
    ASSERT_EQ(Exec("select null as n, 'third' as t"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(text(1), "NULL");
    EXPECT_EQ(text(2), "third");
    outOfRange(3);
}

// A procedure's output parameter and return status arrive once its last result is read, as
// ODBC has it; each select of the procedure is a result.
TEST_F(Results, OutputParametersAfterTheLastResult) {
    MustExec("create procedure res_out @o int output as select 1 as a select @o = 5 select 2 as b return 7");
    ASSERT_EQ(
        SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("{? = call res_out(?)}")), SQL_NTS),
        SQL_SUCCESS);
    SQLINTEGER status = 0;
    SQLINTEGER out = 1;
    SQLLEN statusIndicator = 0;
    SQLLEN outIndicator = 0;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &status, 0,
                               &statusIndicator),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &out, 0,
                               &outIndicator),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(Column1(), std::vector<long>{1});
    ASSERT_EQ(SQLMoreResults(Stmt), SQL_SUCCESS);
    EXPECT_EQ(Column1(), std::vector<long>{2});
    ASSERT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(outIndicator, static_cast<SQLLEN>(sizeof(SQLINTEGER)));
}

// PRINT and RAISERROR of severity 5 reach the call that read them: SQLExecDirect, SQLFetch (a
// message between rows) or SQLMoreResults, which return SQL_SUCCESS_WITH_INFO with one 01000
// record per message, the server's text and number.
TEST_F(Results, InformationalMessagesOnTheCallThatReadThem) {
    enum class TCall { Execute, Fetch, MoreResults };
    struct TCase {
        const char* Sql;
        TCall Where;
        SQLINTEGER Native;
        const char* Text;
    };
    const TCase cases[] = {
        {"print 'printed %1!', 42", TCall::Execute, 0, "printed 42"},
        {"raise_five", TCall::Execute, 50005, "five alone"},
        {"select notice_rows", TCall::Fetch, 50005, "five during rows"},
        {"select 1 as a print 'then'", TCall::MoreResults, 0, "then"},
        {"select 1 as a raise_five", TCall::MoreResults, 50005, "five after a result"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sql);
        std::vector<TDiagRecord> seen;
        int infos = 0;
        int fetches = 0;
        int infoFetch = 0;  // the fetch that returned the message
        const auto take = [&](SQLRETURN rc, TCall call) {
            fetches += call == TCall::Fetch ? 1 : 0;
            if (rc == SQL_SUCCESS_WITH_INFO) {
                EXPECT_TRUE(call == c.Where);
                ++infos;
                infoFetch = fetches;
                seen = DiagRecords(SQL_HANDLE_STMT, Stmt);
            } else {
                EXPECT_EQ(rc, SQL_SUCCESS);
            }
        };
        take(Exec(c.Sql), TCall::Execute);
        for (;;) {
            SQLRETURN rc = SQL_SUCCESS;
            while (ColumnCount() > 0 && (rc = SQLFetch(Stmt)) != SQL_NO_DATA && rc != SQL_ERROR) {
                take(rc, TCall::Fetch);
            }
            rc = SQLMoreResults(Stmt);
            if (rc == SQL_NO_DATA || rc == SQL_ERROR) {
                EXPECT_EQ(rc, SQL_NO_DATA);
                break;
            }
            take(rc, TCall::MoreResults);
        }
        EXPECT_EQ(infos, 1);
        if (c.Where == TCall::Fetch) {
            EXPECT_GT(infoFetch, 25);  // not with the first block, read by the execution
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].State, "01000");
        EXPECT_EQ(seen[0].Native, c.Native);
        EXPECT_NE(seen[0].Text.find(c.Text), std::string::npos) << seen[0].Text;
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
}

// Statement A partly read (one row of 60), statement B then executes `select 1` on the same
// connection: everything of A's answer (rows, PRINT, RAISERROR, a further select, a count)
// reaches A, in order, exactly as when nothing came between; B sees only its own answer, or,
// when A's answer still holds more than the rows of its current result, is refused (HY000
// "Connection is busy with results for another command") and A keeps that answer. 50 rounds
// each, identical every time.
// A suite of its own (a process of its own under CTest): its 500 rounds outlast the time
// unixODBC keeps the per-test odbc.ini files of the suite's other tests in step.
class InterruptedAnswers : public Results {};

TEST_F(InterruptedAnswers, AnotherStatementNeverTakesOrDropsWhatIsLeftOfAnAnswer) {
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &other), SQL_SUCCESS);
    const auto describeCall = [](SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
        std::string text = std::to_string(rc);
        for (const TDiagRecord& record : DiagRecords(type, handle)) {
            text += " " + record.State + "/" + std::to_string(record.Native) + ":" + record.Text;
        }
        return text;
    };
    // A's walk after its first row: every call with its return code and records, every value.
    const auto walkRest = [&] {
        std::string transcript;
        for (;;) {
            SQLRETURN rc;
            while ((rc = SQLFetch(Stmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
                SQLINTEGER value = 0;
                SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
                transcript += "row " + std::to_string(value) + (rc == SQL_SUCCESS ? "" : " info") + "\n";
            }
            transcript += "fetch " + describeCall(SQL_HANDLE_STMT, Stmt, rc) + "\n";
            rc = SQLMoreResults(Stmt);
            transcript += "more " + describeCall(SQL_HANDLE_STMT, Stmt, rc) + "\n";
            if (rc == SQL_NO_DATA || transcript.size() > 20000) {
                return transcript;
            }
        }
    };
    for (const char* rest : {"rows", "print", "raiserror", "select", "count"}) {
        SCOPED_TRACE(rest);
        const std::string sql = std::string("select a from t_rest_") + rest;
        ASSERT_EQ(Exec(sql), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        const std::string alone = walkRest();
        SQLFreeStmt(Stmt, SQL_CLOSE);
        ASSERT_NE(alone.find("row 60\n"), std::string::npos) << alone;
        for (int round = 0; round < 50; ++round) {
            ASSERT_EQ(Exec(sql), SQL_SUCCESS);
            ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
            const SQLRETURN rc = ExecDirect(other, "select 1");
            if (SQL_SUCCEEDED(rc)) {
                EXPECT_EQ(rc, SQL_SUCCESS) << describeCall(SQL_HANDLE_STMT, other, rc);
                SQLINTEGER value = 0;
                EXPECT_EQ(SQLFetch(other), SQL_SUCCESS);
                EXPECT_EQ(SQLGetData(other, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
                EXPECT_EQ(value, 1);
                EXPECT_EQ(SQLFetch(other), SQL_NO_DATA);
            } else {
                const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, other);
                ASSERT_EQ(records.size(), 1u) << describeCall(SQL_HANDLE_STMT, other, rc);
                EXPECT_EQ(records[0].State, "HY000");
                EXPECT_NE(records[0].Text.find("Connection is busy with results for another command"),
                          std::string::npos)
                    << records[0].Text;
            }
            SQLFreeStmt(other, SQL_CLOSE);
            ASSERT_EQ(walkRest(), alone) << "round " << round;
            SQLFreeStmt(Stmt, SQL_CLOSE);
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, other);
}

// The login's messages (changed database, changed language) are posted on the connection.
TEST_F(Results, LoginMessagesArePostedOnTheConnection) {
    EXPECT_EQ(ConnectRc, SQL_SUCCESS_WITH_INFO);
    std::vector<SQLINTEGER> natives;
    for (const TDiagRecord& record : ConnectRecords) {
        EXPECT_EQ(record.State, "01000");
        natives.push_back(record.Native);
    }
    EXPECT_EQ(natives, (std::vector<SQLINTEGER>{5701, 5703}));
}

// ---- column metadata ----

// SQLColAttribute for a column of every server type against ODBC's tables: column size
// (SQL_DESC_LENGTH), transfer octet length (SQL_DESC_OCTET_LENGTH and ODBC 2's
// SQL_COLUMN_LENGTH), display size, precision, scale, the server's type name and unsigned.
TEST_F(Results, ColumnAttributesFollowOdbcsTables) {
    struct TCase {
        const char* Declared;
        const char* Literal;
        const char* TypeName;
        SQLLEN Concise, Length, Octet, Display, Precision, Scale, Unsigned;
    };
    constexpr SQLLEN Long = 2147483647;
    const TCase cases[] = {
        {"int", "-5", "int", SQL_INTEGER, 10, 4, 11, 10, 0, SQL_FALSE},
        {"smallint", "300", "smallint", SQL_SMALLINT, 5, 2, 6, 5, 0, SQL_FALSE},
        {"tinyint", "200", "tinyint", SQL_TINYINT, 3, 1, 3, 3, 0, SQL_TRUE},
        {"bigint", "9000000000", "bigint", SQL_BIGINT, 19, 8, 20, 19, 0, SQL_FALSE},
        // Unsigned smallint and int are described as the next wider SQL type (applications that
        // read SQL_INTEGER into a signed C int would wrap 4000000000), their column size their
        // own digits, octet length and display size the wider type's; marked unsigned.
        {"unsigned smallint", "65000", "unsigned smallint", SQL_INTEGER, 5, 4, 10, 5, 0, SQL_TRUE},
        {"unsigned int", "4000000000", "unsigned int", SQL_BIGINT, 10, 8, 20, 10, 0, SQL_TRUE},
        {"unsigned bigint", "18000000000000000000", "unsigned bigint", SQL_BIGINT, 20, 8, 20, 20, 0,
         SQL_TRUE},
        {"numeric(10,2)", "-12.34", "numeric", SQL_NUMERIC, 10, 12, 12, 10, 2, SQL_FALSE},
        {"decimal(20,5)", "1.5", "decimal", SQL_DECIMAL, 20, 22, 22, 20, 5, SQL_FALSE},
        {"money", "1.25", "money", SQL_DECIMAL, 19, 21, 21, 19, 4, SQL_FALSE},
        {"smallmoney", "1.25", "smallmoney", SQL_DECIMAL, 10, 12, 12, 10, 4, SQL_FALSE},
        {"float", "1.5", "float", SQL_DOUBLE, 15, 8, 24, 15, 0, SQL_FALSE},
        {"real", "3.25", "real", SQL_REAL, 7, 4, 15, 7, 0, SQL_FALSE},
        {"datetime", "'2024-02-29 23:59:59.997'", "datetime", SQL_TYPE_TIMESTAMP, 23, 16, 23, 3, 3, SQL_TRUE},
        {"smalldatetime", "'2024-02-29 12:31'", "smalldatetime", SQL_TYPE_TIMESTAMP, 16, 16, 16, 0, 0,
         SQL_TRUE},
        {"date", "'1999-12-31'", "date", SQL_TYPE_DATE, 10, 6, 10, 10, 0, SQL_TRUE},
        // time and bigtime: hh:mm:ss with three and six fraction digits.
        {"time", "'13:14:15.500'", "time", SQL_TYPE_TIME, 12, 6, 12, 3, 3, SQL_TRUE},
        {"bigdatetime", "'2024-02-29 23:59:59.123456'", "bigdatetime", SQL_TYPE_TIMESTAMP, 26, 16, 26, 6, 6,
         SQL_TRUE},
        {"bigtime", "'01:02:03.456789'", "bigtime", SQL_TYPE_TIME, 15, 6, 15, 6, 6, SQL_TRUE},
        {"char(5)", "'ab'", "char", SQL_VARCHAR, 5, 5, 5, 5, 0, SQL_TRUE},
        {"varchar(20)", "'hello'", "varchar", SQL_VARCHAR, 20, 20, 20, 20, 0, SQL_TRUE},
        {"unichar(4)", "'abc'", "unichar", SQL_WVARCHAR, 4, 8, 4, 4, 0, SQL_TRUE},
        {"univarchar(10)", "'abc'", "univarchar", SQL_WVARCHAR, 10, 20, 10, 10, 0, SQL_TRUE},
        {"text", "'long text'", "text", SQL_LONGVARCHAR, Long, Long, Long, Long, 0, SQL_TRUE},
        {"unitext", "'uni'", "unitext", SQL_WLONGVARCHAR, Long, Long, Long, Long, 0, SQL_TRUE},
        {"image", "0x0102", "image", SQL_LONGVARBINARY, Long, Long, Long, Long, 0, SQL_TRUE},
        {"binary(4)", "0xdeadbeef", "binary", SQL_VARBINARY, 4, 4, 8, 4, 0, SQL_TRUE},
        {"varbinary(8)", "0x00ff", "varbinary", SQL_VARBINARY, 8, 8, 16, 8, 0, SQL_TRUE},
        {"bit", "1", "bit", SQL_BIT, 1, 1, 1, 1, 0, SQL_TRUE},
    };
    std::string columns;
    std::string values;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "c" + std::to_string(i);
        columns += (i > 0 ? ", " : "") + name + " " + cases[i].Declared +
                   (cases[i].Concise == SQL_BIT ? "" : " null");
        values += (i > 0 ? ", " : "") + std::string(cases[i].Literal);
    }
    MustExec("create table res_types (" + columns + ")");
    MustExec("insert into res_types values (" + values + ")");
    ASSERT_EQ(Exec("select * from res_types"), SQL_SUCCESS);
    ASSERT_EQ(ColumnCount(), static_cast<SQLSMALLINT>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Declared);
        const auto column = static_cast<SQLUSMALLINT>(i + 1);
        const auto number = [&](SQLUSMALLINT field) {
            SQLLEN value = -99;
            EXPECT_EQ(SQLColAttribute(Stmt, column, field, nullptr, 0, nullptr, &value), SQL_SUCCESS)
                << field;
            return value;
        };
        SQLCHAR name[64] = {};
        SQLSMALLINT nameLength = 0;
        ASSERT_EQ(SQLColAttribute(Stmt, column, SQL_DESC_TYPE_NAME, name, sizeof(name), &nameLength, nullptr),
                  SQL_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<char*>(name), c.TypeName);
        EXPECT_EQ(number(SQL_DESC_UNSIGNED), c.Unsigned);
        EXPECT_EQ(number(SQL_DESC_CONCISE_TYPE), c.Concise);
        EXPECT_EQ(number(SQL_DESC_LENGTH), c.Length);
        EXPECT_EQ(number(SQL_DESC_OCTET_LENGTH), c.Octet);
        EXPECT_EQ(number(SQL_COLUMN_LENGTH), c.Octet);
        EXPECT_EQ(number(SQL_DESC_DISPLAY_SIZE), c.Display);
        EXPECT_EQ(number(SQL_DESC_PRECISION), c.Precision);
        EXPECT_EQ(number(SQL_DESC_SCALE), c.Scale);
        SQLULEN size = 0;
        SQLSMALLINT digits = -1;
        ASSERT_EQ(SQLDescribeCol(Stmt, column, nullptr, 0, nullptr, nullptr, &size, &digits, nullptr),
                  SQL_SUCCESS);
        EXPECT_EQ(static_cast<SQLLEN>(size), c.Length);
        EXPECT_EQ(digits, c.Scale);
    }
    // smalldatetime's text is "yyyy-mm-dd hh:mm:ss", seconds kept whatever its column size (16)
    // says, and no fraction (it holds whole minutes).
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    char text[64] = {};
    SQLLEN indicator = 0;
    ASSERT_EQ(SQLGetData(Stmt, 15, SQL_C_CHAR, text, sizeof(text), &indicator), SQL_SUCCESS);
    EXPECT_STREQ(text, "2024-02-29 12:31:00");
}

// ---- prepared queries without FROM ----

// A prepared SELECT without FROM is described before it runs, as one with FROM is; one that
// only assigns variables has no columns, and describing it sends nothing.
TEST_F(Results, PreparedSelectsWithoutFromAreDescribed) {
    // (The test server types a result column of a literal by its values: with no row it
    // describes text, so only the count and the names are checked.)
    struct TCase {
        const char* Sql;
        SQLSMALLINT Columns;
        const char* Name;  // of column 1
    };
    const TCase cases[] = {
        {"select 1", 1, "_0"},  // an unnamed column's name
        {"select @@version", 1, "_0"},
        {"select ?", 1, "_0"},
        {"select 6 * 7 as answer, 'x' as letter", 2, "answer"},
        {"select @v = 1", 0, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Sql);
        ASSERT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(c.Sql)), SQL_NTS),
                  SQL_SUCCESS);
        const size_t before = Server->TraceLines().size();
        EXPECT_EQ(ColumnCount(), c.Columns) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        if (c.Columns > 0) {
            SQLCHAR name[32] = {};
            ASSERT_EQ(
                SQLDescribeCol(Stmt, 1, name, sizeof(name), nullptr, nullptr, nullptr, nullptr, nullptr),
                SQL_SUCCESS);
            EXPECT_STREQ(reinterpret_cast<char*>(name), c.Name);
        } else {
            EXPECT_EQ(Server->TraceLines().size(), before);
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    // Described, then run: the row comes as usual.
    ASSERT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 41 + 1")), SQL_NTS),
              SQL_SUCCESS);
    EXPECT_EQ(ColumnCount(), 1);
    ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS);
    EXPECT_EQ(Column1(), std::vector<long>{42});
}

// ---- wide results ----

// ODBC counts a result's columns in a SQLSMALLINT: a wider result is refused with a clear
// error and the connection goes on. Thousands of columns of one name (or of none) are
// described at once, with the names made unique as ever.
TEST_F(Results, WideResultsAreDescribedOrRefused) {
    struct TCase {
        int Count;
        std::string Name;
        bool Refused;
    };
    const TCase cases[] = {
        {8000, "c", false}, {4000, "", false}, {32767, "c", false}, {32768, "c", true}, {65535, "c", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Count);
        const auto start = std::chrono::steady_clock::now();
        const SQLRETURN rc = Exec("exec sp_res_wide " + std::to_string(c.Count) + ", '" + c.Name + "'");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (c.Refused) {
            ASSERT_EQ(rc, SQL_ERROR);
            const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, Stmt);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_NE(records[0].Text.find("has " + std::to_string(c.Count) + " columns"), std::string::npos)
                << records[0].Text;
            ASSERT_EQ(Exec("select 5 as e"), SQL_SUCCESS);
            EXPECT_EQ(Column1(), std::vector<long>{5});
            SQLFreeStmt(Stmt, SQL_CLOSE);
            continue;
        }
        ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        if (c.Count == 8000) {
            // Linear naming: well under a second alone; the bound leaves room for a loaded
            // machine and still catches naming that tries name after name for each column.
            EXPECT_LT(elapsed, std::chrono::seconds(10));
        }
        ASSERT_EQ(ColumnCount(), c.Count);
        const auto name = [&](SQLUSMALLINT column) {
            SQLCHAR text[32] = {};
            EXPECT_EQ(
                SQLDescribeCol(Stmt, column, text, sizeof(text), nullptr, nullptr, nullptr, nullptr, nullptr),
                SQL_SUCCESS);
            return std::string(reinterpret_cast<char*>(text));
        };
        EXPECT_EQ(name(1), c.Name.empty() ? "_0" : c.Name);
        EXPECT_EQ(name(2), c.Name + "_1");
        EXPECT_EQ(name(static_cast<SQLUSMALLINT>(c.Count)), c.Name + "_" + std::to_string(c.Count - 1));
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        SQLINTEGER last = 0;
        ASSERT_EQ(SQLGetData(Stmt, static_cast<SQLUSMALLINT>(c.Count), SQL_C_SLONG, &last, 0, nullptr),
                  SQL_SUCCESS);
        EXPECT_EQ(last, c.Count - 1);
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
}

}  // namespace
}  // namespace halvik::test
