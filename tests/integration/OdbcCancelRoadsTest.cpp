// A cancel on the roads a connection meets, the driver called in-process and SQLCancel from
// another thread (tests/integration/CancelRoads.h builds the roads):
// - honest but slow: a local forwarder (`ssh -L`, a stunnel client) on a slow uplink, a slow hop
//   behind the driver's own SSH tunnel and behind TLS inside either tunnel, a slow relay with the
//   system's buffers, a server that acknowledges the attention late, an acknowledgement that
//   arrives a byte every 2 s: the cancelled call returns at once, the connection finishes the
//   interrupted conversation, `select 1` then gives 1 and the transaction's earlier insert
//   commits;
// - hostile: a relay that stops reading mid-request, one that takes everything and passes
//   nothing on, over TCP, TLS, both tunnels and TLS inside each: the call returns at once, and
//   only the application's limits end the waits that follow (query time-out, connection
//   time-out, the rollback's own bound), SQLDisconnect never waits and never refuses;
// - closing a cursor whose answer is still coming, behind `ssh -L` on a slow downlink and behind
//   a relay that stops passing the answer on.
// The rows of a suite run at once, each on its road, its connection and its own database (the
// test server lets one session at a time write a database), so that a suite takes the time of
// its slowest row.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/CancelConnection.h"
#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

using std::chrono::seconds;
using test::CancelPrompt;
using test::MsBetween;
using test::MsOf;
using test::PaddedSelect;
using test::RollbackBound;
using test::SendClock;
using test::States;
using test::TLinkProxy;
using test::TSendConnection;
using test::TSendPath;
using test::TSendRoute;
using test::TTimedCall;
using test::WaitFor;

// The application's limit set on the calls after a cancel on a hostile road (query time-out,
// connection time-out), and the time within which such a call must give HYT00.
constexpr SQLULEN AppLimitSeconds = 3;
constexpr auto AppLimitBound = seconds(5);
// The cancel comes this long after the statement began.
constexpr auto CancelAfter = seconds(3);
// The rows of the bench table the close rows read: about 2 MB of row tokens.
constexpr int CloseRows = 36000;

// HALVIK_CANCEL_ROADS_LARGE=1: the forwarder and tunnel rows at the sizes the faults were seen
// with (4 MB at 100 KB/s, 5 MB through `ssh -L` at 12 KB/s: up to seven minutes a row), measured
// for docs/STATUS.md, not in CI.
bool LargeRoads() {
    const char* value = std::getenv("HALVIK_CANCEL_ROADS_LARGE");
    return value != nullptr && *value != '\0' && *value != '0';
}

// The server of the roads: the bench table for the close rows, packets of 64 KiB, and the
// scripted statements of a server slow to acknowledge an attention.
test::TestServerOptions RoadServer() {
    test::TestServerOptions options;
    options.Trace = true;
    options.ExtraArgs = {"--bench-rows", std::to_string(CloseRows + 4000), "--packet-size", "65535"};
    std::string script;
    for (const auto& [statement, step] : {std::pair{"acknowledged 12 s late", "ackdelay 12000"},
                                          {"acknowledged 30 s late", "ackdelay 30000"},
                                          {"acknowledged a byte every 2 s", "drip 2000"}}) {
        script += std::string("rule ^LANGUAGE select '") + statement + "'$\n  times always\n  attention\n  " +
                  step + "\n  delay 60000\n  tokens fd 0000 0000 00000000\nend\n";
    }
    options.Script = script;
    return options;
}

// One call of a row, as it went: its return code, SQLSTATEs and time (-1: it never returned).
struct TStep {
    std::string What;
    SQLRETURN Rc = SQL_SUCCESS;
    std::vector<std::string> States;
    long long Ms = -1;
    std::string Value;  // what a select read
};

std::string Describe(const TStep& step) {
    std::string text =
        step.What + " " + (step.Ms < 0 ? std::string("never returned") : std::to_string(step.Ms) + " ms");
    text += " rc " + std::to_string(step.Rc);
    for (const std::string& state : step.States) {
        text += " " + state;
    }
    return step.Value.empty() ? text : text + " = " + step.Value;
}

// One row of a suite: its road (made on the test's thread: a peer ends with the thread that
// started it), a database of its own, a connection through the road, and the steps of its flow,
// which runs on a thread of its own; a row that outlives its bound is let go by cutting the
// relay, which ends the calls waiting on it.
class TRoadRow {
public:
    TRoadRow(std::string name, TSendRoute route, const test::TestServer& server, TLinkProxy::TOptions relay,
             test::TTlsEnd tlsEnd)
        : Name(std::move(name)), FServer(server) {
        Path = std::make_unique<TSendPath>(route, server, relay, tlsEnd);
    }
    ~TRoadRow() {
        FRun.reset();
        Connection.Close();
        Path.reset();
    }
    TRoadRow(const TRoadRow&) = delete;
    TRoadRow& operator=(const TRoadRow&) = delete;

    // The row's database with one table t (id int), made through a direct connection.
    void MakeDatabase(int number) {
        FDatabase = "roads_" + std::to_string(number);
        TSendConnection direct;
        ASSERT_NO_FATAL_FAILURE(direct.Open(FServer.ConnectionKeys()));
        ASSERT_NO_FATAL_FAILURE(test::MustExecDirect(direct.Stmt, "create database " + FDatabase));
        ASSERT_NO_FATAL_FAILURE(test::MustExecDirect(direct.Stmt, "use " + FDatabase));
        ASSERT_NO_FATAL_FAILURE(test::MustExecDirect(direct.Stmt, "create table t (id int)"));
    }

    // Starts the flow on the row's thread.
    void Start() {
        FRun = std::make_unique<TTimedCall>(
            [this] {
                Flow(*this);
                return SQLRETURN{SQL_SUCCESS};
            },
            SQLHSTMT{}, [this] { Path->Relay().Cut(); });
    }
    // Waits until the flow ended, or until `deadline`: then the relay is cut and the flow
    // waited for 60 s more (Hung when it still runs: its steps are not read then). False when
    // it overran.
    bool Finish(SendClock::time_point deadline) {
        if (FRun->Wait(deadline - SendClock::now())) {
            return true;
        }
        Path->Relay().Cut();
        Hung = !FRun->Wait(seconds(60));
        return false;
    }

    // On the row's thread: connects through the road to the row's database; with `insert`,
    // autocommit off and one row inserted into t. False (the step says why) when that failed.
    bool Connect(bool insert) {
        TStep& step = AddStep(insert ? "connect and insert" : "connect");
        const auto start = SendClock::now();
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        std::string keys = Path->Keys() + "Database=" + FDatabase + ";";
        step.Rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Connection.Env);
        SQLSetEnvAttr(Connection.Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, Connection.Env, &Connection.Dbc);
        step.Rc = SQLDriverConnect(Connection.Dbc, nullptr, reinterpret_cast<SQLCHAR*>(keys.data()), SQL_NTS,
                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        step.States = States(SQL_HANDLE_DBC, Connection.Dbc);
        if (SQL_SUCCEEDED(step.Rc)) {
            SQLAllocHandle(SQL_HANDLE_STMT, Connection.Dbc, &Connection.Stmt);
            if (insert) {
                step.Rc = SQLSetConnectAttr(Connection.Dbc, SQL_ATTR_AUTOCOMMIT,
                                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
                if (SQL_SUCCEEDED(step.Rc)) {
                    step.Rc = test::ExecDirect(Connection.Stmt, "insert into t values (1)");
                    step.States = States(SQL_HANDLE_STMT, Connection.Stmt);
                }
                SQLFreeStmt(Connection.Stmt, SQL_CLOSE);
            }
        }
        step.Ms = MsBetween(start, SendClock::now());
        return SQL_SUCCEEDED(step.Rc);
    }

    // On the row's thread: sql from a thread of its own, cancelled from this one once `ready`
    // holds (looked at every 5 ms, for 60 s at most): steps "SQLCancel" and "cancelled call"
    // (its time counted from the cancel). False when the call was not cancelled, or never
    // returned within 60 s of the cancel: the connection is then busy for good.
    bool ExecuteAndCancel(const std::string& sql, const std::function<bool()>& ready) {
        const auto exec =
            std::make_unique<TTimedCall>([this, &sql] { return test::ExecDirect(Connection.Stmt, sql); },
                                         Connection.Stmt, [this] { Path->Relay().Cut(); });
        if (!WaitFor([&] { return exec->Done() || ready(); }, seconds(60)) || exec->Done()) {
            TStep& step = AddStep("cancelled call");
            step.Value = "no cancel: the call ended first, or the road never held it";
            if (exec->Wait(seconds(60))) {
                step.Rc = exec->Rc();
                step.States = exec->StatesSeen();
                step.Ms = MsBetween(exec->Start(), exec->End());
            }
            return false;
        }
        TStep& cancel = AddStep("SQLCancel");
        const auto start = SendClock::now();
        cancel.Rc = SQLCancel(Connection.Stmt);
        cancel.Ms = MsBetween(start, SendClock::now());
        TStep& call = AddStep("cancelled call");
        if (!exec->Wait(seconds(60))) {
            return false;
        }
        call.Rc = exec->Rc();
        call.States = exec->StatesSeen();
        call.Ms = MsBetween(start, exec->End());
        return true;
    }

    // On the row's thread: `select <value>` on the statement, timed; the step's value is what
    // it read.
    TStep& Select(const std::string& what, int value) {
        TStep& step = AddStep(what);
        const auto start = SendClock::now();
        step.Rc = test::ExecDirect(Connection.Stmt, "select " + std::to_string(value));
        if (SQL_SUCCEEDED(step.Rc)) {
            SQLINTEGER read = 0;
            step.Rc = SQLFetch(Connection.Stmt);
            if (step.Rc == SQL_SUCCESS) {
                step.Rc = SQLGetData(Connection.Stmt, 1, SQL_C_SLONG, &read, 0, nullptr);
                step.Value = std::to_string(read);
            }
        }
        step.Ms = MsBetween(start, SendClock::now());
        step.States = States(SQL_HANDLE_STMT, Connection.Stmt);
        SQLFreeStmt(Connection.Stmt, SQL_CLOSE);
        return step;
    }

    // On the row's thread: a call, timed, its SQLSTATEs read from `handle` (none read for a
    // null handle: a handle the call freed).
    TStep& Timed(const std::string& what, SQLSMALLINT handleType, SQLHANDLE handle,
                 const std::function<SQLRETURN()>& call) {
        TStep& step = AddStep(what);
        const auto start = SendClock::now();
        step.Rc = call();
        step.Ms = MsBetween(start, SendClock::now());
        if (handle != nullptr) {
            step.States = States(handleType, handle);
        }
        return step;
    }

    // On the row's thread: how many rows of t another session sees (the committed ones).
    void CountCommitted() {
        TStep& step = AddStep("rows committed");
        TSendConnection direct;
        direct.Open(FServer.ConnectionKeys());
        step.Rc = test::ExecDirect(direct.Stmt, "select count(*) from " + FDatabase + "..t");
        SQLINTEGER count = -1;
        if (SQL_SUCCEEDED(step.Rc) && SQLFetch(direct.Stmt) == SQL_SUCCESS) {
            SQLGetData(direct.Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
        }
        step.States = States(SQL_HANDLE_STMT, direct.Stmt);
        step.Value = std::to_string(count);
        step.Ms = 0;
    }

    // The step of that name (a failed check when the row never got there).
    const TStep& Step(const std::string& what) const {
        for (const TStep& step : FSteps) {
            if (step.What == what) {
                return step;
            }
        }
        static const TStep missing = [] {
            TStep step;
            step.What = "(not reached)";
            return step;
        }();
        ADD_FAILURE() << "the row never got to " << what;
        return missing;
    }
    bool Reached(const std::string& what) const {
        return std::any_of(FSteps.begin(), FSteps.end(),
                           [&](const TStep& step) { return step.What == what; });
    }
    void Print() const {
        std::string line;
        for (const TStep& step : FSteps) {
            line += (line.empty() ? "" : "; ") + Describe(step);
        }
        std::printf("[ measured ] %s: %s\n", Name.c_str(), line.c_str());
    }

    std::string Name;
    std::unique_ptr<TSendPath> Path;
    TSendConnection Connection;
    std::function<void(TRoadRow&)> Flow;  // what the row's thread does
    bool Hung = false;                    // its flow still ran after the relay was cut

private:
    TStep& AddStep(const std::string& what) {
        FSteps.emplace_back();
        FSteps.back().What = what;
        return FSteps.back();
    }

    const test::TestServer& FServer;
    std::string FDatabase;
    std::deque<TStep> FSteps;  // a deque: a step's reference stays valid while others are added
    std::unique_ptr<TTimedCall> FRun;
};

// ---- The rows' cases ----

struct THonestCase {
    const char* Name;
    TSendRoute Route;
    uint64_t Rate;          // bytes a second the relay passes of the driver's side (0: unpaced)
    size_t StatementBytes;  // a select padded to that size; 0: Statement
    const char* Statement;  // a statement the server's script answers
};

// How a hostile road treats the driver's bytes once the statement is under way.
enum class THostility : uint8_t {
    hStopsReading,  // the relay stops reading mid-request (8 MB: the rest waits in the driver)
    hSwallows,      // it takes every byte and passes nothing on, either way
};

struct THostileCase {
    const char* Name;
    TSendRoute Route;
    THostility Hostility;
    bool DisconnectAtOnce;  // SQLDisconnect right after the commit's HYT00, the transaction open
};

struct TCloseCase {
    const char* Name;
    TSendRoute Route;
    uint64_t DownRate;  // the server's bytes through the relay, bytes a second
    bool HoldAnswer;    // the relay stops passing the answer on once the first row is read
};

// A suite of roads: each test makes its rows on the suite's server, runs them at once and checks
// each.
template <typename Suite>
class TRoadSuite : public test::ServerSuite<Suite> {
public:
    static test::TestServerOptions SuiteOptions() { return RoadServer(); }

protected:
    void SetUp() override { ASSERT_TRUE(Suite::Server->IsRunning()) << Suite::Server->StartError(); }

    // A row on its road, with its database; false (the test skipped or failed) when a peer
    // could not start or the database could not be made.
    bool AddRow(const std::string& name, TSendRoute route, TLinkProxy::TOptions relay, test::TTlsEnd tlsEnd,
                std::function<void(TRoadRow&)> flow) {
        auto row = std::make_unique<TRoadRow>(name, route, *Suite::Server, relay, tlsEnd);
        if (!row->Path->SkipReason().empty()) {
            FSkipReason = name + ": " + row->Path->SkipReason();
            return false;
        }
        row->MakeDatabase(static_cast<int>(FRows.size()) + 1);
        if (::testing::Test::HasFatalFailure()) {
            return false;
        }
        row->Flow = std::move(flow);
        FRows.push_back(std::move(row));
        return true;
    }
    // A row for each case on its road (the relay with the system's buffers, and the case's
    // DownRate where it has one), every row's flow run at once, each waited for until `bound`
    // after the start; then `check` on each row that ended. Returns at once when a peer could
    // not start (the test skipped) or a row could not be made.
    template <typename Case>
    void RunRows(const std::vector<Case>& cases, test::TTlsEnd tlsEnd, SendClock::duration bound,
                 void (*flow)(const Case&, TRoadRow&),
                 const std::function<void(const Case&, const TRoadRow&)>& check) {
        for (const Case& c : cases) {
            TLinkProxy::TOptions relay;
            relay.ClientReceiveBuffer = 0;
            if constexpr (requires { c.DownRate; }) {
                relay.DownRate = c.DownRate;
            }
            if (!AddRow(c.Name, c.Route, relay, tlsEnd, [&c, flow](TRoadRow& row) { flow(c, row); })) {
                ASSERT_FALSE(::testing::Test::HasFatalFailure());
                GTEST_SKIP() << FSkipReason;
            }
        }
        const auto deadline = SendClock::now() + bound;
        for (auto& row : FRows) {
            row->Start();
        }
        for (auto& row : FRows) {
            EXPECT_TRUE(row->Finish(deadline))
                << row->Name << ": the row outlived its bound; the relay was cut";
            if (row->Hung) {
                ADD_FAILURE() << row->Name << ": the row's calls did not return when its relay was cut";
                continue;
            }
            row->Print();
        }
        for (size_t i = 0; i < FRows.size(); ++i) {
            if (FRows[i]->Hung) {
                continue;  // its steps are still being written
            }
            SCOPED_TRACE(FRows[i]->Name);
            check(cases[i], *FRows[i]);
        }
    }
    // The cancelled call of a row returned HY008 within CancelPrompt of SQLCancel, which returned at
    // once.
    static void ExpectPromptCancel(const TRoadRow& row) {
        EXPECT_EQ(row.Step("SQLCancel").Rc, SQL_SUCCESS);
        EXPECT_LT(row.Step("SQLCancel").Ms, 1000);
        const TStep& call = row.Step("cancelled call");
        EXPECT_EQ(call.Rc, SQL_ERROR);
        EXPECT_EQ(call.States, std::vector<std::string>{"HY008"});
        EXPECT_GE(call.Ms, 0) << "the cancelled call never returned";
        EXPECT_LE(call.Ms, MsOf(CancelPrompt)) << "the cancelled call waited for the road";
    }
    // A call bounded by the application's 3 s limit gave HYT00 within 5 s.
    static void ExpectAppLimit(const TStep& step) {
        EXPECT_EQ(step.Rc, SQL_ERROR) << Describe(step);
        EXPECT_EQ(step.States, std::vector<std::string>{"HYT00"}) << Describe(step);
        EXPECT_GE(step.Ms, 0) << Describe(step);
        EXPECT_LE(step.Ms, MsOf(AppLimitBound)) << Describe(step);
    }
    // Every request padded by PaddedSelect that the server read was read whole.
    static void ExpectEveryRequestWhole() {
        for (const std::string& line : Suite::Server->TraceLines()) {
            if (line.find("select 1 as a /* xxx") != std::string::npos) {
                EXPECT_NE(line.find(" whole */"), std::string::npos)
                    << "a request cut at " << line.size() << " bytes";
            }
        }
    }

    // Honest roads. Each row: the relay with the system's buffers, paced once the connection is
    // in; the statement cancelled 3 s after it began, no query time-out. The cancelled call
    // returns HY008 at once; the connection finishes the interrupted conversation by itself (the
    // rest of the request, the attention, the answer up to its acknowledgement), so that
    // `select 1` then gives 1 and the insert made before the statement in the same transaction
    // commits. No timer of the driver's own may end these links: they all move, slowly.
    void RunHonest(const std::vector<THonestCase>& cases) {
        // The slowest road's drain, and room for the rest.
        auto bound = seconds(120);
        for (const THonestCase& c : cases) {
            if (c.Rate != 0) {
                bound = std::max(bound, seconds(60 + static_cast<long>(c.StatementBytes / c.Rate)));
            }
        }
        // A slow hop in front of stunnel would end TLS there: stunnel gives up records that
        // arrive in pieces slowly.
        RunRows<THonestCase>(
            cases, test::TTlsEnd::teRecordsWhole, bound, &HonestFlow,
            [](const THonestCase&, const TRoadRow& row) {
                ExpectPromptCancel(row);
                EXPECT_EQ(row.Step("select 1").Value, "1") << Describe(row.Step("select 1"));
                EXPECT_EQ(row.Step("commit").Rc, SQL_SUCCESS) << Describe(row.Step("commit"));
                EXPECT_EQ(row.Step("rows committed").Value, "1") << "the insert before the cancel was lost";
            });
        ExpectEveryRequestWhole();
    }
    static void HonestFlow(const THonestCase& c, TRoadRow& row) {
        if (!row.Connect(true)) {
            return;
        }
        row.Path->Relay().PaceUp(c.Rate);
        const std::string sql = c.StatementBytes > 0 ? PaddedSelect(c.StatementBytes)
                                                     : "select '" + std::string(c.Statement) + "'";
        const auto start = SendClock::now();
        if (!row.ExecuteAndCancel(sql, [&] { return SendClock::now() >= start + CancelAfter; })) {
            return;
        }
        row.Select("select 1", 1);
        row.Timed("commit", SQL_HANDLE_DBC, row.Connection.Dbc,
                  [&] { return SQLEndTran(SQL_HANDLE_DBC, row.Connection.Dbc, SQL_COMMIT); });
        row.CountCommitted();
    }

    // Hostile roads. Each row: manual commit, a row inserted, then a statement the road stops
    // (8 MB, the relay stops reading once 64 KiB went) or swallows (256 KB, all taken, nothing
    // passed on), cancelled once the road holds it. The cancelled call returns HY008 at once;
    // what follows waits only within the application's limits: `select 1` under a query
    // time-out of 3 s and SQLEndTran(SQL_COMMIT) under a connection time-out of 3 s give HYT00
    // within 5 s; SQLEndTran(SQL_ROLLBACK) without a time-out returns within the driver's own
    // bound; freeing the statement and SQLDisconnect return at once, and SQLDisconnect succeeds
    // (never 25000), also right after the commit's HYT00 with the transaction open.
    void RunHostile(const std::vector<THostileCase>& cases) {
        RunRows<THostileCase>(
            cases, test::TTlsEnd::teStunnel, seconds(150), &HostileFlow,
            [](const THostileCase& c, const TRoadRow& row) {
                ExpectPromptCancel(row);
                ExpectAppLimit(row.Step("select 1 under a query time-out"));
                ExpectAppLimit(row.Step("commit under a connection time-out"));
                if (!c.DisconnectAtOnce) {
                    const TStep& rollback = row.Step("rollback");
                    EXPECT_GE(rollback.Ms, 0);
                    EXPECT_LE(rollback.Ms, MsOf(RollbackBound + seconds(2))) << Describe(rollback);
                }
                EXPECT_LE(row.Step("free statement").Ms, 1000) << Describe(row.Step("free statement"));
                const TStep& disconnect = row.Step("disconnect");
                EXPECT_EQ(disconnect.Rc, SQL_SUCCESS) << Describe(disconnect);
                EXPECT_GE(disconnect.Ms, 0);
                EXPECT_LE(disconnect.Ms, 1000) << Describe(disconnect);
            });
    }
    static void HostileFlow(const THostileCase& c, TRoadRow& row) {
        if (!row.Connect(true)) {
            return;
        }
        TLinkProxy& relay = row.Path->Relay();
        const bool stops = c.Hostility == THostility::hStopsReading;
        const std::string sql = PaddedSelect(stops ? 8 << 20 : 256000);
        const uint64_t before = relay.UpBytes();
        relay.Swallow(!stops);
        const auto held = [&] {
            if (!stops) {
                return relay.SwallowedBytes() >= sql.size();
            }
            if (relay.UpBytes() < before + 65536) {
                return false;
            }
            relay.HoldUp(true);
            return true;
        };
        if (!row.ExecuteAndCancel(sql, held)) {
            return;
        }
        const SQLHDBC dbc = row.Connection.Dbc;
        SQLSetStmtAttr(row.Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(AppLimitSeconds), 0);
        row.Select("select 1 under a query time-out", 1);
        SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(AppLimitSeconds), 0);
        row.Timed("commit under a connection time-out", SQL_HANDLE_DBC, dbc,
                  [&] { return SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT); });
        SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
        if (!c.DisconnectAtOnce) {
            row.Timed("rollback", SQL_HANDLE_DBC, dbc,
                      [&] { return SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK); });
        }
        const SQLHSTMT stmt = row.Connection.Stmt;
        row.Timed("free statement", SQL_HANDLE_STMT, nullptr,
                  [&] { return SQLFreeHandle(SQL_HANDLE_STMT, stmt); });
        row.Connection.Stmt = SQL_NULL_HSTMT;
        row.Timed("disconnect", SQL_HANDLE_DBC, dbc, [&] { return SQLDisconnect(dbc); });
    }

    // Closing a cursor whose answer is still coming: about 2 MB of rows, the first read, then
    // SQLCloseCursor, which returns at once; the connection drops the rest of the answer by
    // itself. Behind a slow downlink the next statement, with no time-out, gets its own answer
    // (`select 987654`, never a row of the abandoned one); behind a relay that stops passing
    // the answer on, the next statement under a query time-out of 3 s gives HYT00 within 5 s.
    void RunClose(const std::vector<TCloseCase>& cases) {
        RunRows<TCloseCase>(
            cases, test::TTlsEnd::teStunnel, seconds(150), &CloseFlow,
            [](const TCloseCase& c, const TRoadRow& row) {
                EXPECT_EQ(row.Step("first row").Rc, SQL_SUCCESS) << Describe(row.Step("first row"));
                const TStep& close = row.Step("close");
                EXPECT_EQ(close.Rc, SQL_SUCCESS) << Describe(close);
                EXPECT_GE(close.Ms, 0);
                EXPECT_LE(close.Ms, MsOf(CancelPrompt)) << "the close waited for the rest of the answer";
                if (c.HoldAnswer) {
                    ExpectAppLimit(row.Step("next statement under a query time-out"));
                } else {
                    EXPECT_EQ(row.Step("next statement").Value, "987654")
                        << Describe(row.Step("next statement"));
                }
            });
    }
    static void CloseFlow(const TCloseCase& c, TRoadRow& row) {
        if (!row.Connect(false)) {
            return;
        }
        const SQLHSTMT stmt = row.Connection.Stmt;
        row.Timed("first row", SQL_HANDLE_STMT, stmt, [&] {
            const SQLRETURN rc =
                test::ExecDirect(stmt, "select top " + std::to_string(CloseRows) + " * from bench_rows");
            return SQL_SUCCEEDED(rc) ? SQLFetch(stmt) : rc;
        });
        if (c.HoldAnswer) {
            row.Path->Relay().HoldDown(true);
        }
        row.Timed("close", SQL_HANDLE_STMT, stmt, [&] { return SQLCloseCursor(stmt); });
        if (c.HoldAnswer) {
            SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(AppLimitSeconds), 0);
            row.Select("next statement under a query time-out", 987654);
        } else {
            row.Select("next statement", 987654);
        }
    }

    std::string FSkipReason;
    std::vector<std::unique_ptr<TRoadRow>> FRows;
};

// ---- Honest roads ----

// Local forwarders whose far side is slow: `ssh -L` through sshd (the relay between ssh and
// sshd) at 50 KB/s with 1 MB and at 12 KB/s with 600 KB; a stunnel client (the relay between it
// and the stunnel in front of the server) at 50 KB/s with 1 MB. Each drains in under a minute.
class CancelRoadsForwarders : public TRoadSuite<CancelRoadsForwarders> {};

TEST_F(CancelRoadsForwarders, CancelReturnsAndTheConnectionFinishesTheConversation) {
    const std::vector<THonestCase> cases =
        LargeRoads() ? std::vector<THonestCase>{
                           {"SshForward100KBs4MB", TSendRoute::srSshForward, 100000, 4000000, nullptr},
                           {"SshForward12KBs5MB", TSendRoute::srSshForward, 12000, 5000000, nullptr},
                           {"StunnelClient100KBs4MB", TSendRoute::srStunnelClient, 100000, 4000000, nullptr},
                       }
                     : std::vector<THonestCase>{
                           {"SshForward50KBs", TSendRoute::srSshForward, 50000, 1000000, nullptr},
                           {"SshForward12KBs", TSendRoute::srSshForward, 12000, 600000, nullptr},
                           {"StunnelClient50KBs", TSendRoute::srStunnelClient, 50000, 1000000, nullptr},
                       };
    RunHonest(cases);
}

// A slow hop behind the transport's far end: the driver's own SSH tunnel (sshd forwards to the
// relay), TLS inside the SSH tunnel and inside the HTTP tunnel (the relay in front of stunnel),
// 500 KB at 25 KB/s. The tunnel's far end takes the request at once; the hop sets the pace.
class CancelRoadsTunnels : public TRoadSuite<CancelRoadsTunnels> {};

TEST_F(CancelRoadsTunnels, CancelReturnsAndTheConnectionFinishesTheConversation) {
    const size_t bytes = LargeRoads() ? 4000000 : 500000;
    const uint64_t rate = LargeRoads() ? 100000 : 25000;
    const std::vector<THonestCase> cases = {
        {"SshTunnelSlowHop", TSendRoute::srSshTunnel, rate, bytes, nullptr},
        {"TlsInSshTunnelSlowHop", TSendRoute::srTlsInSsh, rate, bytes, nullptr},
        {"TlsInHttpTunnelSlowHop", TSendRoute::srTlsInHttp, rate, bytes, nullptr},
    };
    RunHonest(cases);
}

// A plain relay with the system's buffers reading 5, 10 and 15 KB/s: loopback acknowledges such
// a reader in steps of more than 100 KB, seconds apart.
class CancelRoadsSlowRelays : public TRoadSuite<CancelRoadsSlowRelays> {};

TEST_F(CancelRoadsSlowRelays, CancelReturnsAndTheConnectionFinishesTheConversation) {
    const std::vector<THonestCase> cases = {
        {"Relay5KBs", TSendRoute::srTcp, 5000, 200000, nullptr},
        {"Relay10KBs", TSendRoute::srTcp, 10000, 250000, nullptr},
        {"Relay15KBs", TSendRoute::srTcp, 15000, 300000, nullptr},
    };
    RunHonest(cases);
}

// A server slow to answer the attention: it acknowledges 12 s and 30 s after it came (a real
// server rolling back a large update sends nothing until it is done), and one whose
// acknowledgement arrives a byte every 2 s (about 32 s for its 17 bytes).
class CancelRoadsLateServer : public TRoadSuite<CancelRoadsLateServer> {};

TEST_F(CancelRoadsLateServer, CancelReturnsAndTheConnectionFinishesTheConversation) {
    const std::vector<THonestCase> cases = {
        {"Acknowledged12sLate", TSendRoute::srTcp, 0, 0, "acknowledged 12 s late"},
        {"Acknowledged30sLate", TSendRoute::srTcp, 0, 0, "acknowledged 30 s late"},
        {"AcknowledgedAByteEvery2s", TSendRoute::srTcp, 0, 0, "acknowledged a byte every 2 s"},
    };
    RunHonest(cases);
}

// ---- Hostile roads ----

// Every transport, and TLS inside each tunnel; over TCP also SQLDisconnect with the transaction
// still open.
std::vector<THostileCase> HostileCases(THostility hostility) {
    return {
        {"Tcp", TSendRoute::srTcp, hostility, false},
        {"Tls", TSendRoute::srTls, hostility, false},
        {"HttpTunnel", TSendRoute::srHttpTunnel, hostility, false},
        {"SshTunnel", TSendRoute::srSshTunnel, hostility, false},
        {"TlsInHttpTunnel", TSendRoute::srTlsInHttp, hostility, false},
        {"TlsInSshTunnel", TSendRoute::srTlsInSsh, hostility, false},
        {"TcpDisconnectInTransaction", TSendRoute::srTcp, hostility, true},
    };
}

class CancelRoadsStopReading : public TRoadSuite<CancelRoadsStopReading> {};

TEST_F(CancelRoadsStopReading, OnlyTheApplicationsLimitsEndTheWaits) {
    const std::vector<THostileCase> cases = HostileCases(THostility::hStopsReading);
    RunHostile(cases);
}

class CancelRoadsSwallow : public TRoadSuite<CancelRoadsSwallow> {};

TEST_F(CancelRoadsSwallow, OnlyTheApplicationsLimitsEndTheWaits) {
    const std::vector<THostileCase> cases = HostileCases(THostility::hSwallows);
    RunHostile(cases);
}

// ---- Closing a cursor whose answer is still coming ----

// `ssh -L` whose downlink (sshd to ssh) carries 50 KB/s; a plain relay passing 100 KB/s of the
// answer that then stops passing it on.
class CancelRoadsClose : public TRoadSuite<CancelRoadsClose> {};

TEST_F(CancelRoadsClose, CloseReturnsAndTheConnectionDropsTheRest) {
    const std::vector<TCloseCase> cases = {
        {"SshForward50KBsDownlink", TSendRoute::srSshForward, 50000, false},
        {"RelayStopsPassingTheAnswer", TSendRoute::srTcp, 100000, true},
    };
    RunClose(cases);
}

}  // namespace
}  // namespace halvik
