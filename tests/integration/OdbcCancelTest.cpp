// The driver's statement exports called in-process against the test server (no driver manager
// in between, which would answer some calls itself): the state table, and SQLCancel from a
// second thread while a call runs on the statement (the call in progress ends with HY008 and
// cleans up itself, and the connection goes on), which ThreadSanitizer sees whole.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Frame.h"
#include "tests/integration/CancelCalls.h"
#include "tests/net/StunnelPeer.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

constexpr int BenchRows = 300000;

using test::CancelCallHeldAt;
using test::CancelHeldCall;
using test::ConnectDriver;
using test::DisconnectDriver;
using test::RowTokens;
using test::States;
using test::TraceCount;
using test::WaitForTrace;

// One int column whose rows the server trickles, one every 10 ms for about a minute, until an
// attention ends the answer: no fetch of many rows can end on its own while a cancel is tried.
std::string TrickledRowsRule() {
    constexpr int Rows = 6000;
    std::string rule = "rule ^LANGUAGE select a from t_trickle$\n  times always\n  attention\n";
    rule += "  tokens ee 0b00 0100 01 61 00 00000000 38 00\n";
    for (int i = 1; i <= Rows; ++i) {
        char row[40];
        std::snprintf(row, sizeof(row), "  tokens d1 %02x%02x0000\n  delay 10\n", i & 0xFF, (i >> 8) & 0xFF);
        rule += row;
    }
    char done[48];
    std::snprintf(done, sizeof(done), "  tokens fd 1000 0000 %02x%02x0000\nend\n", Rows & 0xFF,
                  (Rows >> 8) & 0xFF);
    return rule + done;
}

// The rows of a held answer: one int column `a`, 1 to HeldRows.
constexpr int HeldRows = 3005;

// `select a from TABLE`: the first `before` rows at once, then a hold of holdMs that an attention
// ends as a server does (its DONE with the attention bit), then the rest.
std::string HeldRowsRule(const std::string& table, int before, int holdMs) {
    std::string rule = "rule ^LANGUAGE select a from " + table + "$\n  times always\n  attention\n";
    rule += "  tokens ee 0b00 0100 01 61 00 00000000 38 00\n";
    rule +=
        RowTokens(1, before) + "  delay " + std::to_string(holdMs) + "\n" + RowTokens(before + 1, HeldRows);
    char done[48];
    std::snprintf(done, sizeof(done), "  tokens fd 1000 0000 %02x%02x0000\nend\n", HeldRows & 0xFF,
                  (HeldRows >> 8) & 0xFF);
    return rule + done;
}

// `select a from TABLE`: a result of one row (`a` = 1) at once, a hold of holdMs before the next
// result that an attention ends, then that result (`a` = 2).
std::string NextResultHeldRule(const std::string& table, int holdMs) {
    return "rule ^LANGUAGE select a from " + table + "$\n  times always\n  attention\n" +
           "  tokens ee 0b00 0100 01 61 00 00000000 38 00\n"
           "  tokens d1 01000000 fd 1100 0000 01000000\n  delay " +
           std::to_string(holdMs) +
           "\n  tokens ee 0b00 0100 01 61 00 00000000 38 00\n"
           "  tokens d1 02000000 fd 1000 0000 01000000\nend\n";
}

// The catalog procedure of SQLTables' list of databases: held 20 s (an attention ends the hold),
// then one database, "held".
std::string CatalogHeldRule() {
    return "rule ^RPC sp_odbc_databases$\n  times always\n  attention\n  delay 20000\n"
           "  tokens ee 0b00 0100 01 61 00 00000000 27 10 00\n"
           "  tokens d1 04 68656c64 fd 1000 0000 01000000\nend\n";
}

// `select ? as x from t_further_held`: a result of one row (`x` = 1), then a hold of 20 s before
// the next result that an attention ends, then that result (`y` = 2); the DONEs say that a
// transaction is open.
std::string FurtherResultHeldRule() {
    return "rule ^LANGUAGE select .* from t_further_held\n  times always\n  attention\n"
           "  tokens ee 0b00 0100 01 78 00 00000000 38 00\n"
           "  tokens d1 01000000 fd 1500 0000 01000000\n  delay 20000\n"
           "  tokens ee 0b00 0100 01 79 00 00000000 38 00\n"
           "  tokens d1 02000000 fd 1400 0000 01000000\nend\n";
}

// `select a from t_env_held`: one row, then a hold of 20 s that an attention ends; what the
// server sends after it saw the attention switches the session's database to "cancel_db" (an
// ENVCHANGE) before the acknowledgement.
std::string EnvChangeAfterAttentionRule() {
    return "rule ^LANGUAGE select a from t_env_held$\n  times always\n"
           "  attention e3 0c00 01 09 63616e63656c5f6462 00\n"
           "  tokens ee 0b00 0100 01 61 00 00000000 38 00 d1 01000000\n  delay 20000\n"
           "  tokens fd 1000 0000 01000000\nend\n";
}

// `select a from t_byte_by_byte`: one packet whose 28 bytes (a column format, a row, the DONE)
// arrive one every 150 ms, then the empty last packet; an attention is read only after it and
// acknowledged in a message of its own.
std::string ByteByByteRule() {
    std::string rule =
        "rule ^LANGUAGE select a from t_byte_by_byte$\n  times always\n  raw 0400 0024 0000 0100\n";
    const char* const bytes[] = {"ee", "0b", "00", "01", "00", "01", "61", "00", "00", "00",
                                 "00", "00", "38", "00", "d1", "07", "00", "00", "00", "fd",
                                 "10", "00", "00", "00", "01", "00", "00", "00"};
    for (const char* b : bytes) {
        rule += std::string("  raw ") + b + "\n  delay 150\n";
    }
    return rule + "end\n";
}

class Direct : public test::ServerSuite<Direct> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        options.Auth = "negotiate";
        options.Trace = true;
        options.ExtraArgs = {"--bench-rows", std::to_string(BenchRows)};
        // Held after 5 rows, within the first block SQLExecDirect reads (25 rows); held after
        // 30, within the second, which the 26th SQLFetch reads.
        options.Script =
            TrickledRowsRule() + HeldRowsRule("t_hold_2s", 5, 2000) + HeldRowsRule("t_hold_30s", 5, 30000) +
            HeldRowsRule("t_late_hold_2s", 30, 2000) + HeldRowsRule("t_late_hold_30s", 30, 30000) +
            NextResultHeldRule("t_next_held_2s", 2000) + NextResultHeldRule("t_next_held_20s", 20000) +
            CatalogHeldRule() + EnvChangeAfterAttentionRule() + ByteByByteRule() + FurtherResultHeldRule();
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        std::string keys;
        ASSERT_NO_FATAL_FAILURE(keys = ConnectionKeys());
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, keys));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }
    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        DisconnectDriver(Env, Dbc);
    }
    // The cancel cases below, run over TCP and over TLS.
    void CancelALongFetch();
    void CancelARunningExecution();
    // The keys that reach the server (a fatal failure when they cannot be made).
    virtual std::string ConnectionKeys() { return Server->ConnectionKeys(); }
    SQLRETURN Exec(const char* sql) {
        return SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    }
    // `select count(*) from table` on `reader` (a statement of another connection); -1 when it
    // gave no row.
    static SQLINTEGER CountRows(SQLHSTMT reader, const std::string& table) {
        SQLINTEGER count = -1;
        const std::string sql = "select count(*) from " + table;
        EXPECT_EQ(SQLExecDirect(reader, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS),
                  SQL_SUCCESS)
            << sql;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLFetch(reader)));
        SQLGetData(reader, 1, SQL_C_SLONG, &count, 0, nullptr);
        SQLFreeStmt(reader, SQL_CLOSE);
        return count;
    }
    // The requests the server's trace shows for `procedure`: one a set.
    size_t RpcRequests(const std::string& procedure) {
        const std::vector<std::string> lines = Server->TraceLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("RPC " + procedure + " ", 0) == 0;
        }));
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

    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// A fetch of 5,000 rows (50 s) from the trickled answer, so that it cannot end before the cancel,
// whatever the machine's speed. The second thread cancels until the fetch returns: a cancel that
// finds no call running does nothing (ODBC 3), so the one that ends the fetch landed inside it.
// The fetch ends with HY008, and the connection goes on.
void Direct::CancelALongFetch() {
    constexpr SQLULEN ArraySize = 5000;
    std::vector<SQLINTEGER> ids(ArraySize);
    std::vector<SQLLEN> indicators(ArraySize);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(ArraySize), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, ids.data(), 0, indicators.data()), SQL_SUCCESS);
    ASSERT_EQ(Exec("select a from t_trickle"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    std::atomic<bool> fetched{false};
    std::thread canceller([this, &fetched] {
        while (!fetched.load()) {
            EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const SQLRETURN rc = SQLFetch(Stmt);
    fetched.store(true);
    canceller.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY008"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "the cancel waited for the rows";
    ExpectUsable();
}

// SQLCancel (typically from another thread) just after a call failed leaves that call's records
// for its thread to read.
TEST_F(Direct, CancelKeepsTheRecordsOfTheCallBefore) {
    ASSERT_EQ(Exec("select * from no_such_table"), SQL_ERROR);
    const std::vector<std::string> before = States(SQL_HANDLE_STMT, Stmt);
    ASSERT_FALSE(before.empty());
    std::thread canceller([this] { EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS); });
    canceller.join();
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), before);
    ExpectUsable();
}

// A statement the server keeps running: the execution ends with HY008 long before the delay.
// The second thread cancels until the execution returns (a cancel before it starts does
// nothing), so the verdict does not depend on which thread runs first.
void Direct::CancelARunningExecution() {
    std::atomic<bool> executed{false};
    std::thread canceller([this, &executed] {
        while (!executed.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const SQLRETURN rc = Exec("waitfor delay '00:00:20' select 1");
    executed.store(true);
    canceller.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY008"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ExpectUsable();
}

// Waits (at most 60 s) until done() holds; false when it never did.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ten sets of a procedure that waits a second and then inserts (from the fourth set on it waits
// until an attention ends the wait), cancelled from another thread in each call that runs sets:
// SQLExecute (the sets select nothing and run at the execution), SQLMoreResults and SQLCloseCursor
// (the first set selects its value: the sets after it wait for those calls). The cancels start
// once the server's trace shows the fourth set's request and go on until the call returns (one
// that finds no call running does nothing). The call ends with HY008, and no set after the cancelled
// fourth ever runs, neither at SQLMoreResults, nor at the close, nor when the statement is freed.
// The table and the statuses agree: three sets ran (SQL_PARAM_SUCCESS, each with its row), the
// fourth was cut short (SQL_PARAM_ERROR, no row), the others are unused; four were processed.
TEST_F(Direct, CancelStopsTheSetsOfAProcedureArrayNotRunYet) {
    ASSERT_EQ(Exec("create table pc_t (v int)"), SQL_SUCCESS);
    ASSERT_EQ(
        Exec("create procedure pc_wait @v int as begin if @v > 3 waitfor delay '00:01:00' waitfor delay "
             "'00:00:01' insert into pc_t values (@v) end"),
        SQL_SUCCESS);
    ASSERT_EQ(
        Exec("create procedure pc_first @v int as begin if @v > 3 waitfor delay '00:01:00' if @v > 1 waitfor "
             "delay '00:00:01' insert into pc_t values (@v) if @v = 1 select @v as x end"),
        SQL_SUCCESS);
    SQLHENV otherEnv = SQL_NULL_HENV;
    SQLHDBC other = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(ConnectDriver(otherEnv, other, ConnectionKeys()));
    SQLHSTMT reader = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, other, &reader), SQL_SUCCESS);
    const auto run = [&](const char* sql) {
        const SQLRETURN rc =
            SQLExecDirect(reader, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql;  // a delete of no row
    };
    const auto rowsInTable = [&] { return CountRows(reader, "pc_t"); };
    const auto requests = [&](const std::string& procedure) { return RpcRequests(procedure); };
    enum class TCall { tcExecute, tcMoreResults, tcCloseCursor };
    const struct {
        TCall Call;
        const char* Name;
        const char* Procedure;
    } calls[] = {{TCall::tcExecute, "SQLExecute", "pc_wait"},
                 {TCall::tcMoreResults, "SQLMoreResults", "pc_first"},
                 {TCall::tcCloseCursor, "SQLCloseCursor", "pc_first"}};
    constexpr size_t Sets = 10;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.Name);
        run("delete from pc_t");
        SQLFreeStmt(reader, SQL_CLOSE);
        std::vector<SQLINTEGER> values(Sets);
        for (size_t i = 0; i < Sets; ++i) {
            values[i] = static_cast<SQLINTEGER>(i + 1);
        }
        std::vector<SQLUSMALLINT> statuses(Sets, 99);
        SQLULEN processed = 77;
        test::SetParamArray(Stmt, Sets, statuses.data(), &processed);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(),
                                   0, nullptr),
                  SQL_SUCCESS);
        const std::string call = std::string("{call ") + c.Procedure + "(?)}";
        const size_t before = requests(c.Procedure);
        if (c.Call != TCall::tcExecute) {
            ASSERT_EQ(Exec(call.c_str()), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        }
        std::atomic<bool> returned{false};
        std::thread canceller([&] {
            EXPECT_TRUE(WaitUntil([&] { return returned.load() || requests(c.Procedure) >= before + 4; }));
            while (!returned.load()) {
                EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        SQLRETURN rc = SQL_SUCCESS;
        switch (c.Call) {
            case TCall::tcExecute:
                rc = Exec(call.c_str());
                break;
            case TCall::tcMoreResults:
                for (size_t n = 0; n < 40 && (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO); ++n) {
                    rc = SQLMoreResults(Stmt);
                }
                break;
            case TCall::tcCloseCursor:
                rc = SQLCloseCursor(Stmt);
                break;
        }
        returned.store(true);
        canceller.join();
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY008"});
        const auto ranAsStatusesSay = [&] {
            for (size_t i = 0; i < Sets; ++i) {
                EXPECT_EQ(statuses[i], i < 3    ? SQL_PARAM_SUCCESS
                                       : i == 3 ? SQL_PARAM_ERROR
                                                : SQL_PARAM_UNUSED)
                    << "set " << i + 1;
            }
            EXPECT_EQ(processed, 4u);
            EXPECT_EQ(rowsInTable(), 3);
        };
        ranAsStatusesSay();
        // What is left to read (the counts of the sets that ran at the execution) runs nothing.
        for (size_t n = 0; n < 40 && SQL_SUCCEEDED(SQLMoreResults(Stmt)); ++n) {
        }
        SQLCloseCursor(Stmt);  // no cursor (24000) or the cancelled one: either way nothing runs
        EXPECT_EQ(SQLFreeStmt(Stmt, SQL_CLOSE), SQL_SUCCESS);
        ranAsStatusesSay();
        EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, Stmt), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        ranAsStatusesSay();
    }
    SQLFreeHandle(SQL_HANDLE_STMT, reader);
    DisconnectDriver(otherEnv, other);
    ExpectUsable();
}

// In manual commit SQLEndTran first runs the sets still queued on the connection's statements:
// a call on the statement as the application's own are. While another thread's call is inside
// the statement (held there by the test hook; the statement is parked with that thread, whose
// calls take no lock), SQLEndTran waits for it (it counts as a second busy call on the
// statement), then runs the sets and commits every row.
TEST_F(Direct, EndTranWaitsForACallInsideTheStatementWhoseSetsItRuns) {
    ASSERT_EQ(Exec("create table pe_t (v int)"), SQL_SUCCESS);
    ASSERT_EQ(
        Exec(
            "create procedure pe_first @v int as begin insert into pe_t values (@v) if @v = 1 select @v as x "
            "end"),
        SQL_SUCCESS);
    ASSERT_EQ(
        SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_SUCCESS);
    constexpr size_t Sets = 5;
    std::vector<SQLINTEGER> values = {1, 2, 3, 4, 5};
    std::vector<SQLUSMALLINT> statuses(Sets, 99);
    test::SetParamArray(Stmt, Sets, statuses.data(), nullptr);
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(), 0, nullptr),
              SQL_SUCCESS);
    std::atomic<bool> executed{false};
    std::atomic<bool> fetch{false};
    SQLRETURN executeRc = SQL_ERROR;
    SQLRETURN fetchRc = SQL_ERROR;
    std::thread owner([&] {
        executeRc = Exec("{call pe_first(?)}");
        executed.store(true);
        WaitUntil([&] { return fetch.load(); });
        fetchRc = SQLFetch(Stmt);
    });
    ASSERT_TRUE(WaitUntil([&] { return executed.load(); }));
    test::TCallHolder held(Stmt, TBusyCallPoint::bcBegin);
    fetch.store(true);
    EXPECT_TRUE(held.WaitReached());
    std::atomic<bool> ended{false};
    SQLRETURN endRc = SQL_ERROR;
    std::thread ender([&] {
        endRc = SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT);
        ended.store(true);
    });
    EXPECT_TRUE(WaitUntil([&] { return ended.load() || THandleRegistry::BusyCalls(Stmt) >= 2; }));
    EXPECT_FALSE(ended.load()) << "SQLEndTran ran the statement's sets while another call was inside it";
    held.Release();
    owner.join();
    ender.join();
    EXPECT_EQ(executeRc, SQL_SUCCESS);
    EXPECT_EQ(fetchRc, SQL_SUCCESS);
    SQLINTEGER first = 0;
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &first, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(endRc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
    EXPECT_EQ(statuses, std::vector<SQLUSMALLINT>(Sets, SQL_PARAM_SUCCESS));
    SQLHENV otherEnv = SQL_NULL_HENV;
    SQLHDBC other = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(ConnectDriver(otherEnv, other, ConnectionKeys()));
    SQLHSTMT reader = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, other, &reader), SQL_SUCCESS);
    EXPECT_EQ(CountRows(reader, "pe_t"), static_cast<SQLINTEGER>(Sets));
    SQLFreeHandle(SQL_HANDLE_STMT, reader);
    DisconnectDriver(otherEnv, other);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
              SQL_SUCCESS);
}

// SQLCancel on a statement whose queued sets SQLEndTran(SQL_COMMIT) runs stops that run as it
// stops an execution, wherever it lands: at the run's start (the run held there by the test
// hook), also while the first set's answer still arrives, while a queued set waits on the server
// (the fourth set's request in the server's trace; the set waits 20 s), or while the run reads
// the first set's answer, whose further result the server holds back 20 s (a scripted answer).
// SQLEndTran fails with HY008 at once and ends nothing: the rollback after it (which waits for no
// held answer: the server was asked to end it) takes back what the transaction wrote before the
// array and every set that ran. The statuses say what ran (the set cut short is
// SQL_PARAM_ERROR), the sets after it never run, the statement's cursor is closed, and the
// connection goes on.
TEST_F(Direct, CancelStopsEndTransRunOfTheSetsAndEndsNothing) {
    ASSERT_EQ(Exec("create table pt_t (v int)"), SQL_SUCCESS);
    ASSERT_EQ(Exec("create procedure pt_wait @v int as begin insert into pt_t values (@v) select @v as x "
                   "select @v as y if @v = 4 waitfor delay '00:00:20' end"),
              SQL_SUCCESS);
    SQLHENV otherEnv = SQL_NULL_HENV;
    SQLHDBC other = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(ConnectDriver(otherEnv, other, ConnectionKeys()));
    SQLHSTMT reader = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, other, &reader), SQL_SUCCESS);
    const auto rowsInTable = [&] { return CountRows(reader, "pt_t"); };
    const auto requests = [&](const std::string& procedure) { return RpcRequests(procedure); };
    ASSERT_EQ(
        SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_SUCCESS);
    enum class TMoment { tmRunStart, tmQueuedSetWaits, tmFurtherResultHeld };
    const struct {
        TMoment Moment;
        const char* Name;
        const char* Text;
        size_t Ran;  // sets run to their end before the cancel
    } moments[] = {{TMoment::tmRunStart, "at the run's start", "{call pt_wait(?)}", 1},
                   {TMoment::tmRunStart, "at the run's start, the first set's further result held",
                    "select ? as x from t_further_held", 1},
                   {TMoment::tmQueuedSetWaits, "while the fourth set waits", "{call pt_wait(?)}", 3},
                   {TMoment::tmFurtherResultHeld, "while the first set's further result is held",
                    "select ? as x from t_further_held", 1}};
    constexpr size_t Sets = 6;
    for (const auto& m : moments) {
        SCOPED_TRACE(m.Name);
        ASSERT_EQ(Exec("insert into pt_t values (99)"), SQL_SUCCESS);
        SQLFreeStmt(Stmt, SQL_CLOSE);
        std::vector<SQLINTEGER> values = {1, 2, 3, 4, 5, 6};
        std::vector<SQLUSMALLINT> statuses(Sets, 99);
        SQLULEN processed = 77;
        test::SetParamArray(Stmt, Sets, statuses.data(), &processed);
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values.data(),
                                   0, nullptr),
                  SQL_SUCCESS);
        const size_t before = requests("pt_wait");
        ASSERT_EQ(Exec(m.Text), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        const auto endTran = [&] { return SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT); };
        SQLRETURN rc = SQL_SUCCESS;
        std::chrono::steady_clock::duration waited{};
        auto cancelled = std::chrono::steady_clock::now();
        if (m.Moment == TMoment::tmRunStart) {
            rc = CancelCallHeldAt(Stmt, TBusyCallPoint::bcBegin, endTran);
        } else {
            test::TCallHolder began(Stmt, TBusyCallPoint::bcBegin, false);
            std::chrono::steady_clock::time_point returned;
            std::thread ender([&] {
                rc = endTran();
                returned = std::chrono::steady_clock::now();
            });
            EXPECT_TRUE(began.WaitReached());
            if (m.Moment == TMoment::tmQueuedSetWaits) {
                EXPECT_TRUE(WaitUntil([&] { return requests("pt_wait") >= before + 4; }));
            }
            EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
            cancelled = std::chrono::steady_clock::now();
            ender.join();
            waited = returned - cancelled;
        }
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_DBC, Dbc), std::vector<std::string>{"HY008"});
        EXPECT_LT(waited, std::chrono::seconds(10)) << "SQLEndTran waited for the server";
        for (size_t i = 0; i < Sets; ++i) {
            EXPECT_EQ(statuses[i], i < m.Ran                                             ? SQL_PARAM_SUCCESS
                                   : i == m.Ran && m.Moment == TMoment::tmQueuedSetWaits ? SQL_PARAM_ERROR
                                                                                         : SQL_PARAM_UNUSED)
                << "set " << i + 1;
        }
        EXPECT_EQ(processed, m.Moment == TMoment::tmQueuedSetWaits ? m.Ran + 1 : m.Ran);
        EXPECT_EQ(SQLCloseCursor(Stmt), SQL_ERROR);  // none is open
        EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"24000"});
        // The server ended what the cancel stopped: the rollback waits for no held answer.
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_ROLLBACK), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(10));
        EXPECT_EQ(rowsInTable(), 0);
        EXPECT_EQ(SQLFreeStmt(Stmt, SQL_CLOSE), SQL_SUCCESS);
        EXPECT_EQ(rowsInTable(), 0);
        test::SetParamArray(Stmt, 1, nullptr, nullptr);
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, reader);
    DisconnectDriver(otherEnv, other);
    ExpectUsable();
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
              SQL_SUCCESS);
}

TEST_F(Direct, CancelFromAnotherThreadEndsALongFetchWithHY008) {
    CancelALongFetch();
}

TEST_F(Direct, CancelFromAnotherThreadEndsARunningExecution) {
    CancelARunningExecution();
}

// The same over TLS (stunnel in front of the server): the attention goes out through the TLS
// client while the reader thread waits in it.
class DirectOverTls : public Direct {
protected:
    std::string ConnectionKeys() override {
        test::TStunnelOptions options;
        options.ConnectPort = Server->Port();
        options.CertChain = {test::DriverCert("localhost.pem")};
        options.Key = test::DriverCert("leaf.key");
        FTls = std::make_unique<test::TStunnelPeer>(options);
        EXPECT_TRUE(FTls->IsRunning()) << FTls->StartError();
        return "Server=localhost;Port=" + std::to_string(FTls->Port()) + ";UID=" + Server->User() +
               ";PWD=" + Server->Password() + ";Use SSL=1;SSL CA Cert=" + test::DriverCert("ca.pem");
    }
    void TearDown() override {
        Direct::TearDown();
        FTls.reset();
    }
    std::unique_ptr<test::TStunnelPeer> FTls;
};

TEST_F(DirectOverTls, CancelFromAnotherThreadEndsALongFetchWithHY008) {
    CancelALongFetch();
}

TEST_F(DirectOverTls, CancelFromAnotherThreadEndsARunningExecution) {
    CancelARunningExecution();
}

// The same through the SSH tunnel (a private sshd, key login): the attention goes out through
// the channel while the reader thread waits on it.
class DirectOverSsh : public Direct {
protected:
    void SetUp() override {
        FSshd = std::make_unique<test::TSshdPeer>("AllowTcpForwarding yes\n");
        if (!FSshd->Available()) {
            GTEST_SKIP() << FSshd->SkipReason();
        }
        const std::string key = FSshd->Folder() + "/client_key";
        ASSERT_EQ(std::system(("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1").c_str()), 0);
        FSshd->Authorize(key + ".pub");
        FKeys = ";Use SSH=1;SSH Host name=127.0.0.1;SSH Port=" + std::to_string(FSshd->Port()) +
                ";SSH User Name=root;SSH Client Key=" + key + ";SSH Storage Path=" + FSshd->Folder() + "/known";
        Direct::SetUp();
    }
    std::string ConnectionKeys() override { return Server->ConnectionKeys() + FKeys; }
    void TearDown() override {
        if (Dbc != SQL_NULL_HDBC) {
            Direct::TearDown();
        }
        FSshd.reset();
    }
    std::unique_ptr<test::TSshdPeer> FSshd;
    std::string FKeys;
};

TEST_F(DirectOverSsh, CancelFromAnotherThreadEndsALongFetchWithHY008) {
    CancelALongFetch();
}

TEST_F(DirectOverSsh, CancelFromAnotherThreadEndsARunningExecution) {
    CancelARunningExecution();
}

// SQL_ATTR_QUERY_TIMEOUT reaches the command: a statement the server keeps running ends with
// HYT00 after about the time-out, long before the delay, and the connection goes on. A time-out
// of 0 (the default) waits for the answer.
TEST_F(Direct, QueryTimeoutEndsAWaitWithHYT00) {
    SQLULEN timeout = 99;
    ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, &timeout, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(timeout, 0u);
    ASSERT_EQ(Exec("waitfor delay '00:00:01' select 1"), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_CLOSE);

    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0),
              SQL_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exec("waitfor delay '00:00:20' select 1"), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HYT00"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ExpectUsable();
    // A statement that answers in time is not touched by the limit.
    SQLFreeStmt(Stmt, SQL_CLOSE);
    ASSERT_EQ(Exec("select 7"), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
}

// Closing a result with unread rows sends an attention; the next statement on the connection
// must get its own answer, never the rest of the cancelled one or the attention's
// acknowledgement. Over loopback the acknowledgement races the end of the answer, so each case
// runs many rounds: a short answer the server has all but sent when the attention arrives, and
// answers still streaming in 512-byte packets when it goes out.
TEST_F(Direct, ClosingAResultWithUnreadRowsLeavesTheNextStatementItsOwnAnswer) {
    test::TestServerOptions options;
    options.ExtraArgs = {"--bench-rows", "100000", "--packet-size", "512"};
    test::TestServer small(options);
    ASSERT_TRUE(small.IsRunning()) << small.StartError();
    struct Case {
        test::TestServer* server;
        const char* select;
        int rounds;
    };
    const Case cases[] = {
        {Server.get(), "select top 300 * from bench_rows", 200},
        {&small, "select top 300 * from bench_rows", 200},
        {&small, "select * from bench_rows", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.select) + (c.server == &small ? " (512-byte packets)" : ""));
        SQLHDBC dbc = SQL_NULL_HDBC;
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &dbc), SQL_SUCCESS);
        std::string text = c.server->ConnectionKeys();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
            << ::testing::PrintToString(States(SQL_HANDLE_DBC, dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
        const auto exec = [&](const char* sql) {
            return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
        };
        const auto firstValue = [&](SQLINTEGER& value) {
            const SQLRETURN rc = SQLFetch(stmt);
            value = -1;
            if (rc == SQL_SUCCESS) {
                SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
            }
            return rc;
        };
        int failures = 0;
        for (int round = 0; round < c.rounds && failures < 3; ++round) {
            SQLINTEGER value = 0;
            // The same statement again: it starts from its own first row.
            for (int pass = 0; pass < 2; ++pass) {
                ASSERT_EQ(exec(c.select), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
                const SQLRETURN rc = firstValue(value);
                if (rc != SQL_SUCCESS || value != 1) {
                    ADD_FAILURE() << "round " << round << " pass " << pass << ": rc " << rc << ", id " << value << ' '
                                  << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
                    ++failures;
                }
                ASSERT_EQ(SQLFreeStmt(stmt, SQL_CLOSE), SQL_SUCCESS);
            }
            // Another statement: its one row, then the end.
            ASSERT_EQ(exec("select count(*) from bench_rows"), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
            const SQLRETURN rc = firstValue(value);
            if (rc != SQL_SUCCESS || value != (c.server == &small ? 100000 : BenchRows) ||
                SQLFetch(stmt) != SQL_NO_DATA) {
                ADD_FAILURE() << "round " << round << " count: rc " << rc << ", value " << value << ' '
                              << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
                ++failures;
            }
            ASSERT_EQ(SQLFreeStmt(stmt, SQL_CLOSE), SQL_SUCCESS);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
}

// A value the store holds but cannot read (a server's numeric(5,0) of six digits) fails each
// time SQLGetData asks for it, through the direct routine (text) and the general path (the
// numeric structure); a retry never hands out another column's value or claims the data was
// already returned.
TEST_F(Direct, AValueThatCannotBeReadFailsEachTimeItIsAsked) {
    test::TestServerOptions options;
    options.Auth = "negotiate";
    // ROWFMT: a int, n numeric(5,0); one row: 7, 123456.
    options.Script =
        "rule ^LANGUAGE select a, n from t_wide$\n"
        "  tokens ee 1700 0200 01 61 00 00000000 38 00 01 6e 00 00000000 6c 11 05 00 00 "
        "d1 07000000 04 00 01e240 fd 1000 0000 01000000\n"
        "end\n";
    test::TestServer scripted(options);
    ASSERT_TRUE(scripted.IsRunning()) << scripted.StartError();
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &dbc), SQL_SUCCESS);
    std::string text = scripted.ConnectionKeys();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)))
        << ::testing::PrintToString(States(SQL_HANDLE_DBC, dbc));
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select a, n from t_wide")),
                            SQL_NTS),
              SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_NUMERIC}) {
        SCOPED_TRACE("C type " + std::to_string(cType));
        // Column 1 first, through the same path: what a stale value would be.
        SQL_NUMERIC_STRUCT number{};
        char textValue[64] = {};
        void* target = cType == SQL_C_CHAR ? static_cast<void*>(textValue) : static_cast<void*>(&number);
        SQLLEN ind = 0;
        ASSERT_EQ(SQLGetData(stmt, 1, cType, target, sizeof textValue, &ind), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            number = SQL_NUMERIC_STRUCT{};
            std::memset(textValue, 0, sizeof textValue);
            ind = -99;
            EXPECT_EQ(SQLGetData(stmt, 2, cType, target, sizeof textValue, &ind), SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_STMT, stmt), std::vector<std::string>{"HY000"});
            EXPECT_EQ(number.val[0], 0) << "a value was handed out";
            EXPECT_STREQ(textValue, "");
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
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

// A streamed output parameter: the call answers SQL_PARAM_DATA_AVAILABLE with the other output
// values already in their buffers; SQLParamData names the stream by its token and SQLGetData
// reads it in pieces, each length what remains; the next SQLParamData ends the exchange.
TEST_F(Direct, StreamedOutputParameterIsReadInPieces) {
    ASSERT_EQ(Exec("create proc p_stream @a int, @s varchar(100) output, @n int output as "
                   "begin select @s = 'abcdefghijklmnopqrstuvwxyz0123', @n = @a * 2 end"),
              SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    SQLINTEGER a = 21, n = 0;
    SQLLEN streamInd = 0;
    const auto token = reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(2));
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_OUTPUT_STREAM, SQL_C_CHAR, SQL_VARCHAR, 100, 0, token, 0,
                               &streamInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 3, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(Exec("{call p_stream(?, ?, ?)}"), SQL_PARAM_DATA_AVAILABLE)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(n, 42);
    char piece[8];
    SQLLEN ind = 0;
    // Nothing is named yet.
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, piece, sizeof piece, &ind), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY010"});
    SQLPOINTER named = nullptr;
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_PARAM_DATA_AVAILABLE);
    EXPECT_EQ(named, token);
    EXPECT_EQ(SQLGetData(Stmt, 3, SQL_C_CHAR, piece, sizeof piece, &ind), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"07009"});
    const std::string expected = "abcdefghijklmnopqrstuvwxyz0123";
    std::string joined;
    SQLRETURN rc;
    while ((rc = SQLGetData(Stmt, 2, SQL_C_CHAR, piece, sizeof piece, &ind)) != SQL_NO_DATA) {
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(ind, static_cast<SQLLEN>(expected.size() - joined.size()));
        joined += piece;
    }
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(SQLParamData(Stmt, &named), SQL_SUCCESS);
    EXPECT_EQ(SQLParamData(Stmt, &named), SQL_ERROR);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ExpectUsable();
}

// The state table: every statement export that checks the state, called in every state a
// statement reaches, with the driver's own answer (no driver manager in between): the return
// code, the SQLSTATE and the state the statement is left in.
// SQLCancel while no call runs on a statement with an open cursor: nothing changes for an ODBC 3
// application, which reads on; an ODBC 2 application's cursor is closed.
TEST_F(Direct, CancelBetweenCallsClosesTheCursorOnlyForOdbc2) {
    const std::pair<intptr_t, bool> cases[] = {{SQL_OV_ODBC3, false}, {SQL_OV_ODBC2, true}};
    for (const auto& [version, closes] : cases) {
        SCOPED_TRACE("ODBC version " + std::to_string(version));
        SQLHENV env = SQL_NULL_HENV;
        SQLHDBC dbc = SQL_NULL_HDBC;
        SQLHSTMT s = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
        ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(version), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
        std::string keys = Server->ConnectionKeys();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(keys.data()), SQL_NTS,
                                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &s), SQL_SUCCESS);
        ASSERT_EQ(SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select top 3 id from bench_rows")),
                                SQL_NTS),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
        SQLINTEGER id = 0;
        if (closes) {
            EXPECT_EQ(SQLFetch(s), SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_STMT, s), std::vector<std::string>{"S1010"});
        } else {
            ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
            EXPECT_EQ(SQLGetData(s, 1, SQL_C_SLONG, &id, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(id, 2);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, s);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
}

// Reads the open result's rows `from` to HeldRows (column 1 by SQLGetData), each a call started
// after the cancel: every one succeeds with its own value, and the result ends after the last.
void ExpectRowsToTheEnd(SQLHSTMT stmt, int from) {
    for (int row = from; row <= HeldRows; ++row) {
        const SQLRETURN rc = SQLFetch(stmt);
        ASSERT_EQ(rc, SQL_SUCCESS) << "row " << row << ' '
                                   << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
        SQLINTEGER value = 0;
        ASSERT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS) << "row " << row;
        ASSERT_EQ(value, row);
    }
    EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
}

// SQLCancel while a call waits for rows the server holds back (the test server's script: 5 or
// 30 rows at once, then a hold of 2 s or 30 s that an attention ends, then the rest of 3,005):
// the attention goes out at once, and that call ends with HY008 long before the hold would end,
// whether it is SQLExecDirect waiting for its first block (5 rows) or the SQLFetch of row 26
// waiting for the rest of its block (30). Calls made after SQLCancel returned never get HY008,
// and the connection goes on. The cancel comes 0.3 s after the call began and the request
// reached the server; wherever in the call it lands, the verdict is the same.
// FreeTDS 1.3.17 (its tdsodbc loaded directly, tests/integration/freetds_cancel.py) on the same
// answers: its SQLExecDirect returns at once with the first rows, and its SQLFetch waiting for
// the held rows ends with HY008 6 to 34 ms after SQLCancel (the attention sent at once); its
// next SQLFetch returns SQL_NO_DATA.
TEST_F(Direct, CancelReachesTheCallWaitingForHeldRows) {
    struct Case {
        const char* table;
        bool fetchWaits;  // else SQLExecDirect waits
    };
    const Case cases[] = {
        {"t_hold_2s", false}, {"t_hold_30s", false}, {"t_late_hold_2s", true}, {"t_late_hold_30s", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        SQLFreeStmt(Stmt, SQL_CLOSE);
        const std::string select = std::string("select a from ") + c.table;
        if (c.fetchWaits) {
            ASSERT_EQ(Exec(select.c_str()), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            for (int row = 1; row <= 25; ++row) {
                ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << "row " << row;
            }
        }
        const std::string request = "LANGUAGE " + select;
        const size_t requests = TraceCount(*Server, request) - (c.fetchWaits ? 1 : 0);
        const std::chrono::milliseconds waited = CancelHeldCall(
            Stmt, *Server, [&] { return c.fetchWaits ? SQLFetch(Stmt) : Exec(select.c_str()); }, request, requests);
        RecordProperty(std::string(c.table) + "_ms_after_cancel", static_cast<int>(waited.count()));
        // The next call, made after SQLCancel returned: no cursor is open, and it says so.
        EXPECT_EQ(SQLFetch(Stmt), SQL_ERROR);
        const std::vector<std::string> states = States(SQL_HANDLE_STMT, Stmt);
        EXPECT_TRUE(states == std::vector<std::string>{"HY010"} ||
                    states == std::vector<std::string>{"24000"})
            << ::testing::PrintToString(states);
        ASSERT_NO_FATAL_FAILURE(ExpectUsable());
    }
}

// What the cancelled answer changed in the session is kept, as if the call had read it:
// SQLExecDirect waiting at the hold for its first rows is cancelled, the connection's conversation reads the
// server's answer to the attention, whose ENVCHANGE switches the database, and SQL_ATTR_CURRENT_CATALOG then
// names the database the server last reported.
TEST_F(Direct, ACancelledAnswersSessionChangesAreKept) {
    const std::string request = "LANGUAGE select a from t_env_held";
    CancelHeldCall(
        Stmt, *Server, [&] { return Exec("select a from t_env_held"); }, request,
        TraceCount(*Server, request));
    // The next call waits for the conversation: once it is through, so is the change.
    ASSERT_NO_FATAL_FAILURE(ExpectUsable());
    SQLCHAR catalog[64] = {0};
    SQLINTEGER length = 0;
    ASSERT_EQ(SQLGetConnectAttr(Dbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof(catalog), &length),
              SQL_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(catalog)), "cancel_db");
}

// An answer that arrives a byte at a time, cancelled while the call waits inside its first token
// (and inside its packet): SQLExecDirect ends with HY008 at once; the connection's conversation
// reads the answer on from the start of that token, sends the attention and reads its
// acknowledgement, and the next statement gets its own answer.
TEST_F(Direct, AnAnswerArrivingAByteAtATimeIsCancelledInsideItsToken) {
    const std::string request = "LANGUAGE select a from t_byte_by_byte";
    const std::chrono::milliseconds waited = CancelHeldCall(
        Stmt, *Server, [&] { return Exec("select a from t_byte_by_byte"); }, request,
        TraceCount(*Server, request));
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the call waited for the answer's bytes";
    const auto next = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(ExpectUsable());
    RecordProperty("next_statement_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - next)
                                        .count()));
}

// SQLMoreResults waiting for a result the server holds back (one row, then a hold of 20 s that an
// attention ends, then the second result): SQLCancel 0.3 s into the wait sends the attention at
// once, SQLMoreResults ends with HY008 and the cursor is closed, and the connection goes on.
// Before, no attention went out: the call waited the whole hold and then failed with HY000
// ("Query opening was canceled during data fetching"). A cancel between the calls has no
// effect: SQLMoreResults then gives the second result whole. FreeTDS 1.3.17
// (tests/integration/freetds_cancel.py) on the same answer: its SQLMoreResults ends with HY008
// 4 ms after SQLCancel.
TEST_F(Direct, CancelReachesSQLMoreResultsWaitingForTheNextResult) {
    const auto firstResult = [this](const char* select) {
        SQLFreeStmt(Stmt, SQL_CLOSE);
        ASSERT_EQ(Exec(select), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    };
    {
        SCOPED_TRACE("a cancel during the wait");
        ASSERT_NO_FATAL_FAILURE(firstResult("select a from t_next_held_20s"));
        CancelHeldCall(Stmt, *Server, [this] { return SQLMoreResults(Stmt); });
        EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);  // the rest went with the cursor
        ASSERT_NO_FATAL_FAILURE(ExpectUsable());
    }
    {
        SCOPED_TRACE("a cancel between the calls");
        ASSERT_NO_FATAL_FAILURE(firstResult("select a from t_next_held_2s"));
        std::thread canceller([this] { EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS); });
        canceller.join();
        ASSERT_EQ(SQLMoreResults(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLINTEGER value = 0;
        EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 2);
        EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
        EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
        ASSERT_NO_FATAL_FAILURE(ExpectUsable());
    }
}

// A catalog function waiting for the server's answer to its query (SQLTables' list of
// databases, held 20 s): SQLCancel 0.3 s into the wait sends the attention, the call ends with
// HY008 within milliseconds, and the statement and the connection go on. Before, the cancel
// reached only the statement's own record set: no attention went out, the call waited the whole
// hold and failed with HY000 ("Query opening was canceled during data fetching").
TEST_F(Direct, CancelReachesACatalogFunctionWaitingForItsAnswer) {
    SQLFreeStmt(Stmt, SQL_CLOSE);
    const std::string request = "RPC sp_odbc_databases";
    const size_t requests = TraceCount(*Server, request);
    CancelHeldCall(
        Stmt, *Server,
        [this] {
            return SQLTables(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(SQL_ALL_CATALOGS)), SQL_NTS,
                             reinterpret_cast<SQLCHAR*>(const_cast<char*>("")), 0,
                             reinterpret_cast<SQLCHAR*>(const_cast<char*>("")), 0, nullptr, 0);
        },
        request, requests);
    ASSERT_NO_FATAL_FAILURE(ExpectUsable());
}

// A cancel that comes after SQLExecDirect returned and before the next call has no effect on an
// ODBC 3 application: the rows after the hold are read whole, also when another statement of
// the connection runs before them (and reads the held answer into this statement's store).
// (FreeTDS 1.3.17 discards the rest of the answer: its next SQLFetch reads none of the rows, not
// even the 5 it had, and returns SQL_NO_DATA.)
TEST_F(Direct, CancelBetweenCallsLeavesAHeldAnswerWhole) {
    struct Case {
        const char* select;
        bool another;
    };
    const Case cases[] = {{"select a from t_hold_2s", false}, {"select a from t_late_hold_2s", true}};
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &other), SQL_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        SQLFreeStmt(Stmt, SQL_CLOSE);
        ASSERT_EQ(Exec(c.select), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        std::thread canceller([this] { EXPECT_EQ(SQLCancel(Stmt), SQL_SUCCESS); });
        canceller.join();
        if (c.another) {
            ASSERT_EQ(
                SQLExecDirect(other, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 41 + 1")), SQL_NTS),
                SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, other));
            EXPECT_EQ(SQLFetch(other), SQL_SUCCESS);
            EXPECT_EQ(SQLFreeStmt(other, SQL_CLOSE), SQL_SUCCESS);
        }
        ExpectRowsToTheEnd(Stmt, 1);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, other);
}

// SQLCancel from another thread while a call on the statement is held (the test hook) as it
// begins or as it ends, the answer's 3,005 rows streaming: the cancel reaches that call alone. A
// call held as it begins ends with HY008, except SQLGetData, which copies from the row in hand
// and completes; a call held as it ends returns what it had decided, and a call that returns
// success leaves its result whole. Every call made after SQLCancel returned reads on without
// HY008: the rest of the rows, also after another statement of the connection ran in between
// (reading the pending answer into this statement's store), or a new execution when the
// cancelled call closed the cursor. (FreeTDS 1.3.17, which has no such hook, cancelled between
// the SQLFetch of row 10 and its SQLGetData: that SQLGetData and the next SQLFetch fail with
// 24000, the cursor gone.)
TEST_F(Direct, CancelReachesOnlyTheCallItCameDuring) {
    enum class TCall { ExecDirect, Fetch, GetData };
    struct Case {
        TCall call;
        TBusyCallPoint point;
        bool another;  // another statement runs after the held call
        SQLRETURN answer;
    };
    const Case cases[] = {
        {TCall::ExecDirect, TBusyCallPoint::bcBegin, false, SQL_ERROR},
        {TCall::ExecDirect, TBusyCallPoint::bcBegin, true, SQL_ERROR},
        {TCall::ExecDirect, TBusyCallPoint::bcEnd, false, SQL_SUCCESS},
        {TCall::ExecDirect, TBusyCallPoint::bcEnd, true, SQL_SUCCESS},
        {TCall::Fetch, TBusyCallPoint::bcBegin, false, SQL_ERROR},
        {TCall::Fetch, TBusyCallPoint::bcBegin, true, SQL_ERROR},
        {TCall::Fetch, TBusyCallPoint::bcEnd, false, SQL_SUCCESS},
        {TCall::Fetch, TBusyCallPoint::bcEnd, true, SQL_SUCCESS},
        {TCall::GetData, TBusyCallPoint::bcBegin, false, SQL_SUCCESS},
        {TCall::GetData, TBusyCallPoint::bcBegin, true, SQL_SUCCESS},
        {TCall::GetData, TBusyCallPoint::bcEnd, false, SQL_SUCCESS},
        {TCall::GetData, TBusyCallPoint::bcEnd, true, SQL_SUCCESS},
    };
    const char* const names[] = {"SQLExecDirect", "SQLFetch", "SQLGetData"};
    const std::string select = "select top " + std::to_string(HeldRows) + " id from bench_rows";
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &other), SQL_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(names[static_cast<int>(c.call)]) +
                     (c.point == TBusyCallPoint::bcBegin ? " held as it begins" : " held as it ends") +
                     (c.another ? ", another statement after it" : ""));
        SQLFreeStmt(Stmt, SQL_CLOSE);
        // The held call is row 10's SQLFetch or SQLGetData.
        if (c.call != TCall::ExecDirect) {
            ASSERT_EQ(Exec(select.c_str()), SQL_SUCCESS);
            for (int row = 1; row <= 9; ++row) {
                ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
            }
            if (c.call == TCall::GetData) {
                ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
            }
        }
        SQLINTEGER value = 0;
        const SQLRETURN rc = CancelCallHeldAt(Stmt, c.point, [&] {
            switch (c.call) {
                case TCall::ExecDirect:
                    return Exec(select.c_str());
                case TCall::Fetch:
                    return SQLFetch(Stmt);
                case TCall::GetData:
                    break;
            }
            return SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
        });
        EXPECT_EQ(rc, c.answer) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        if (rc != c.answer) {
            continue;
        }
        if (rc == SQL_ERROR) {
            EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY008"});
        }
        if (c.another) {
            ASSERT_EQ(
                SQLExecDirect(other, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 41 + 1")), SQL_NTS),
                SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, other));
            SQLINTEGER answer = 0;
            ASSERT_EQ(SQLFetch(other), SQL_SUCCESS);
            EXPECT_EQ(SQLGetData(other, 1, SQL_C_SLONG, &answer, 0, nullptr), SQL_SUCCESS);
            EXPECT_EQ(answer, 42);
            EXPECT_EQ(SQLFreeStmt(other, SQL_CLOSE), SQL_SUCCESS);
        }
        if (rc == SQL_ERROR) {
            // The cancelled call closed the cursor: the next fetch says so, never HY008.
            EXPECT_EQ(SQLFetch(Stmt), SQL_ERROR);
            const std::vector<std::string> states = States(SQL_HANDLE_STMT, Stmt);
            EXPECT_TRUE(states == std::vector<std::string>{"HY010"} ||
                        states == std::vector<std::string>{"24000"})
                << ::testing::PrintToString(states);
            SQLFreeStmt(Stmt, SQL_CLOSE);
            ASSERT_EQ(Exec(select.c_str()), SQL_SUCCESS)
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            ExpectRowsToTheEnd(Stmt, 1);
            continue;
        }
        switch (c.call) {
            case TCall::ExecDirect:
                ExpectRowsToTheEnd(Stmt, 1);
                break;
            case TCall::Fetch:
                EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
                [[fallthrough]];
            case TCall::GetData:
                EXPECT_EQ(value, 10);
                ExpectRowsToTheEnd(Stmt, 11);
                break;
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, other);
}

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
    using S = TStatementState;
    // The answer in each state: the return code, the SQLSTATE posted ("" for none) and the
    // state the statement is in afterwards.
    struct TAnswer {
        SQLRETURN rc;
        const char* sqlState;
        S next;
    };
    struct TCall {
        const char* name;
        std::function<SQLRETURN(SQLHSTMT)> call;
        // In Inactive, Parsed, Executed, Fetching, Fetched, NeedData.
        std::array<TAnswer, 6> expected;
    };
    const auto ok = [](S next) { return TAnswer{SQL_SUCCESS, "", next}; };
    const auto noData = [](S next) { return TAnswer{SQL_NO_DATA, "", next}; };
    const auto hy010 = [](S next) { return TAnswer{SQL_ERROR, "HY010", next}; };
    const auto s24000 = [](S next) { return TAnswer{SQL_ERROR, "24000", next}; };
    const auto error = [](const char* state, S next) { return TAnswer{SQL_ERROR, state, next}; };
    constexpr S I = S::ssInactive, P = S::ssSqlParsed, Pr = S::ssPrepared, E = S::ssExecuted, F = S::ssFetching,
                D = S::ssFetched, N = S::ssNeedParamData;
    SQLULEN value = 0;
    SQLSMALLINT count = 0;
    SQLPOINTER named = nullptr;
    SQLINTEGER column = 0;
    SQLLEN columnInd = 0;
    char piece[] = "1234";
    const TCall calls[] = {
        {"SQLExecute", [](SQLHSTMT s) { return SQLExecute(s); },
         {hy010(I), ok(F), ok(E), s24000(F), s24000(D), hy010(N)}},
        {"SQLPrepare",
         [](SQLHSTMT s) { return SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 1")), SQL_NTS); },
         {ok(P), ok(P), ok(P), s24000(F), s24000(D), ok(P)}},
        {"SQLExecDirect",
         [](SQLHSTMT s) {
             return SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 1")), SQL_NTS);
         },
         {ok(F), ok(F), ok(F), s24000(F), s24000(D), ok(F)}},
        {"SQLCloseCursor", [](SQLHSTMT s) { return SQLCloseCursor(s); },
         {s24000(I), s24000(P), s24000(E), ok(P), ok(P), s24000(N)}},
        {"SQLFreeStmt(SQL_CLOSE)", [](SQLHSTMT s) { return SQLFreeStmt(s, SQL_CLOSE); },
         {ok(I), ok(P), ok(P), ok(P), ok(P), ok(P)}},
        // An ODBC 3 application's open cursor stays open (ODBC 2: see the test below).
        {"SQLCancel", [](SQLHSTMT s) { return SQLCancel(s); }, {ok(I), ok(P), ok(E), ok(F), ok(D), ok(Pr)}},
        {"SQLFetch", [](SQLHSTMT s) { return SQLFetch(s); },
         {hy010(I), hy010(P), s24000(E), ok(F), noData(D), hy010(N)}},
        {"SQLFetchScroll(NEXT)", [](SQLHSTMT s) { return SQLFetchScroll(s, SQL_FETCH_NEXT, 0); },
         {hy010(I), hy010(P), s24000(E), ok(F), noData(D), hy010(N)}},
        {"SQLFetchScroll(PRIOR)", [](SQLHSTMT s) { return SQLFetchScroll(s, SQL_FETCH_PRIOR, 0); },
         {hy010(I), hy010(P), s24000(E), error("HY106", F), error("HY106", D), hy010(N)}},
        {"SQLGetData", [&](SQLHSTMT s) { return SQLGetData(s, 1, SQL_C_SLONG, &column, 0, &columnInd); },
         {hy010(I), hy010(P), s24000(E), s24000(F), s24000(D), hy010(N)}},
        {"SQLBindCol", [&](SQLHSTMT s) { return SQLBindCol(s, 1, SQL_C_SLONG, &column, 0, &columnInd); },
         {ok(I), ok(P), ok(E), ok(F), ok(D), ok(N)}},
        {"SQLNumParams", [&](SQLHSTMT s) { return SQLNumParams(s, &count); },
         {hy010(I), ok(P), ok(E), ok(F), ok(D), ok(N)}},
        {"SQLNumResultCols", [&](SQLHSTMT s) { return SQLNumResultCols(s, &count); },
         {hy010(I), ok(P), ok(E), ok(F), ok(D), hy010(N)}},
        {"SQLDescribeCol",
         [&](SQLHSTMT s) { return SQLDescribeCol(s, 1, nullptr, 0, nullptr, &count, &value, nullptr, nullptr); },
         {hy010(I), ok(P), error("07009", E), ok(F), ok(D), hy010(N)}},
        {"SQLRowCount", [&](SQLHSTMT s) { SQLLEN rows = 0; return SQLRowCount(s, &rows); },
         {hy010(I), hy010(P), ok(E), ok(F), ok(D), hy010(N)}},
        {"SQLParamData", [&](SQLHSTMT s) { return SQLParamData(s, &named); },
         {hy010(I), hy010(P), hy010(E), hy010(F), hy010(D), TAnswer{SQL_NEED_DATA, "", N}}},
        // Before SQLParamData has named a value there is nothing to put data into.
        {"SQLPutData", [&](SQLHSTMT s) { return SQLPutData(s, piece, 4); },
         {hy010(I), hy010(P), hy010(E), hy010(F), hy010(D), hy010(N)}},
        {"SQLGetStmtAttr(ROW_NUMBER)",
         [&](SQLHSTMT s) { return SQLGetStmtAttr(s, SQL_ATTR_ROW_NUMBER, &value, 0, nullptr); },
         {s24000(I), s24000(P), s24000(E), s24000(F), s24000(D), s24000(N)}},
        {"SQLSetStmtAttr(CURSOR_TYPE)",
         [](SQLHSTMT s) {
             return SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
         },
         {ok(I), ok(P), s24000(E), s24000(F), s24000(D), error("HY011", N)}},
        {"SQLMoreResults", [](SQLHSTMT s) { return SQLMoreResults(s); },
         {noData(I), noData(P), noData(P), noData(P), noData(P), hy010(N)}},
    };
    for (const TCall& c : calls) {
        for (int state = Inactive; state <= NeedData; ++state) {
            SCOPED_TRACE(std::string(c.name) + " in " + names[state]);
            SQLHSTMT s = SQL_NULL_HSTMT;
            ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &s), SQL_SUCCESS);
            reach(s, static_cast<TReach>(state));
            const TAnswer& expected = c.expected[static_cast<size_t>(state)];
            EXPECT_EQ(c.call(s), expected.rc);
            const auto states = States(SQL_HANDLE_STMT, s);
            if (*expected.sqlState == '\0') {
                EXPECT_TRUE(states.empty()) << ::testing::PrintToString(states);
            } else {
                EXPECT_EQ(states, std::vector<std::string>{expected.sqlState});
            }
            const std::shared_ptr<TODBCStatement> statement = FindHandle<TODBCStatement>(s);
            ASSERT_NE(statement, nullptr);
            EXPECT_EQ(static_cast<int>(statement->State()), static_cast<int>(expected.next));
            EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, s), SQL_SUCCESS);
        }
    }
}

}  // namespace
}  // namespace halvik
