// A cancel through the unixODBC driver manager (libodbc linked into the test, the built driver
// registered in a private odbcinst.ini), on the roads of tests/integration/CancelRoads.h:
// - unixODBC 2.3.11's connection pool (`[ODBC] Pooling = Yes`, the driver's `Threading = 1` and
//   `CPTimeout = 120`, an ODBC 3.80 application): a connection whose cancelled conversation may
//   never end (a relay that swallows everything) is never handed to the next connect, and one
//   whose conversation ended before SQLDisconnect is (the same session). The cancel is the
//   query time-out's: SQLCancel from another thread through unixODBC 2.3.11 is not safe
//   (docs/ODBC.md), and the pool's own test is what follows it;
// - pyodbc closing a connection whose cancelled statement the road never lets finish, a child
//   process each (tests/integration/pyodbc_cancel_close.py): close() rolls back with no time-out
//   set and disconnects, and must return within the rollback's bound, leaving no thread or
//   descriptor behind. pyodbc cancels with cursor.cancel() from another thread, the driver
//   registered with Threading = 1, a single cancel deep inside the call (the driver manager's
//   race is with calls that begin or end at the same moment).

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

using std::chrono::seconds;

constexpr SQLULEN QueryTimeoutSeconds = 3;

// ---- unixODBC's pool ----

class CancelRoadsPool : public ServerSuite<CancelRoadsPool> {
public:
    // A statement whose attention the server acknowledges 4 s late.
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Script =
            "rule ^LANGUAGE select 'acknowledged 4 s late'$\n  times always\n  attention\n  ackdelay 4000\n"
            "  delay 60000\n  tokens fd 0000 0000 00000000\nend\n";
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // Pooled as the application asks for it; the environment declares ODBC 3.80, so that
        // the pool resets a connection it takes back (SQL_ATTR_RESET_CONNECTION).
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                                                reinterpret_cast<SQLPOINTER>(SQL_CP_ONE_PER_DRIVER), 0)));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3_80), 0)));
    }
    void TearDown() override {
        Free();
        if (Env != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
        }
    }

    // Connects the connection handle with keys (the driver's name prefixed) and allocates a
    // statement; a failure is fatal. The handle is made once and connected again after each
    // SQLDisconnect: unixODBC 2.3.11's pool leaks two iconv descriptors for every new handle it
    // connects (README, "What the driver does not do").
    void Connect(const std::string& keys) {
        if (Dbc == SQL_NULL_HDBC) {
            ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        }
        std::string text = "DRIVER={" + std::string(PooledDriver) + "};" + keys;
        const SQLRETURN rc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }
    // SQLDisconnect (the connection goes back to the pool), the statement freed; its time.
    long long Disconnect() {
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        Stmt = SQL_NULL_HSTMT;
        const auto start = SendClock::now();
        const SQLRETURN rc = SQLDisconnect(Dbc);
        const long long ms = MsOf(SendClock::now() - start);
        EXPECT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        return ms;
    }
    void Free() {
        if (Stmt != SQL_NULL_HSTMT) {
            Disconnect();
        }
        if (Dbc != SQL_NULL_HDBC) {
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
            Dbc = SQL_NULL_HDBC;
        }
    }
    // `sql`'s one integer on the statement, or the SQLSTATEs of its failure, on a thread of its
    // own: a call that has not returned within `bound` fails the test and `release` lets it go.
    std::string ReadInt(const std::string& sql, SendClock::duration bound,
                        const std::function<void()>& release, long long* took = nullptr) {
        std::string answer;
        TTimedCall call(
            [&] {
                SQLFreeStmt(Stmt, SQL_CLOSE);
                SQLRETURN rc = ExecDirect(Stmt, sql);
                SQLINTEGER value = 0;
                if (SQL_SUCCEEDED(rc) && (rc = SQLFetch(Stmt)) == SQL_SUCCESS) {
                    rc = SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
                }
                answer = SQL_SUCCEEDED(rc) ? std::to_string(value) : "";
                return rc;
            },
            Stmt, release);
        if (!call.Wait(bound)) {
            ADD_FAILURE() << sql << " did not answer within " << MsOf(bound) << " ms";
            release();
            call.Wait(seconds(60));
        }
        if (took != nullptr) {
            *took = MsBetween(call.Start(), call.End());
        }
        std::string states;
        for (const std::string& state : call.StatesSeen()) {
            states += (states.empty() ? "" : " ") + state;
        }
        return answer.empty() ? states : answer;
    }

    static constexpr const char* PooledDriver = "Halvik ASE Pooled";
    TOdbcTestEnv Setup{
        DriverLibrary(), PooledDriver, {{"Threading", "1"}, {"CPTimeout", "120"}}, {{"Pooling", "Yes"}}};
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// The relay takes everything of a statement and passes nothing on; its query time-out cancels
// it. SQLDisconnect returns within 1 s, and the next SQLDriverConnect with the same string gets a
// connection whose `select 1` answers within 5 s (through the relay, which passes later
// connections plainly): the pool never hands out a connection whose conversation may not end.
TEST_F(CancelRoadsPool, AConnectionStillFinishingIsNeverHandedOut) {
    TLinkProxy::TOptions relay;
    relay.ClientReceiveBuffer = 0;
    relay.PassOthers = true;
    TSendPath path(TSendRoute::srTcp, *Server, relay);
    ASSERT_NO_FATAL_FAILURE(Connect(path.Keys()));
    const std::string spid = ReadInt("select @@spid", seconds(10), [] {});
    ASSERT_EQ(
        SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(QueryTimeoutSeconds), 0),
        SQL_SUCCESS);
    path.Relay().Swallow(true);
    long long cancelled = 0;
    const std::string outcome = ReadInt(
        PaddedSelect(256000), seconds(60), [&] { path.Relay().Cut(); }, &cancelled);
    const long long disconnect = Disconnect();
    ASSERT_NO_FATAL_FAILURE(Connect(path.Keys()));
    long long answered = 0;
    const std::string next = ReadInt(
        "select 1", seconds(5), [&] { path.Relay().Cut(); }, &answered);
    const std::string nextSpid = ReadInt("select @@spid", seconds(5), [&] { path.Relay().Cut(); });
    std::printf(
        "[ measured ] swallowed statement: %s after %lld ms; SQLDisconnect %lld ms; the next connection's "
        "select 1: %s in %lld ms, session %s (the cancelled one %s)\n",
        outcome.c_str(), cancelled, disconnect, next.c_str(), answered, nextSpid.c_str(), spid.c_str());
    EXPECT_EQ(outcome, "HYT00");
    EXPECT_LE(disconnect, 1000);
    EXPECT_EQ(next, "1");
    EXPECT_NE(nextSpid, spid) << "the pool handed out the connection whose conversation never ended";
}

// A statement whose attention the server acknowledges 4 s late, cancelled by its query
// time-out; the next statement on the connection waits for that conversation to end. Then the
// connection goes back to the pool, and the next connect with the same string gets the same
// session.
TEST_F(CancelRoadsPool, AConnectionWhoseConversationEndedIsHandedOutAgain) {
    ASSERT_NO_FATAL_FAILURE(Connect(Server->ConnectionKeys()));
    const std::string spid = ReadInt("select @@spid", seconds(10), [] {});
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
    long long cancelled = 0;
    const std::string outcome = ReadInt(
        "select 'acknowledged 4 s late'", seconds(30), [&] { Server->Stop(); }, &cancelled);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0), SQL_SUCCESS);
    const std::string after = ReadInt("select @@spid", seconds(30), [&] { Server->Stop(); });
    const long long disconnect = Disconnect();
    ASSERT_NO_FATAL_FAILURE(Connect(Server->ConnectionKeys()));
    const std::string again = ReadInt("select @@spid", seconds(10), [&] { Server->Stop(); });
    std::printf(
        "[ measured ] late acknowledgement: %s after %lld ms; session %s, then %s; SQLDisconnect %lld ms; "
        "the next connect's session %s\n",
        outcome.c_str(), cancelled, spid.c_str(), after.c_str(), disconnect, again.c_str());
    EXPECT_EQ(outcome, "HYT00");
    EXPECT_EQ(after, spid);
    EXPECT_LE(disconnect, 1000);
    EXPECT_EQ(again, spid) << "the pool did not keep a connection whose conversation had ended";
}

// ---- pyodbc's close() ----

struct TPyodbcCase {
    const char* Name;
    TSendRoute Route;
    bool Swallows;  // the relay takes everything (a 256 KB statement); else it stops reading (8 MB)
};

// Every transport once, and TLS inside each tunnel, either hostility.
const TPyodbcCase kPyodbcCases[] = {
    {"TcpStopsReading", TSendRoute::srTcp, false},
    {"TlsSwallows", TSendRoute::srTls, true},
    {"HttpTunnelStopsReading", TSendRoute::srHttpTunnel, false},
    {"SshTunnelSwallows", TSendRoute::srSshTunnel, true},
    {"TlsInHttpTunnelSwallows", TSendRoute::srTlsInHttp, true},
    {"TlsInSshTunnelStopsReading", TSendRoute::srTlsInSsh, false},
};

class CancelRoadsPyodbcClose : public ServerSuite<CancelRoadsPyodbcClose> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.ExtraArgs = {"--packet-size", "65535"};
        return options;
    }

protected:
    void SetUp() override {
        HALVIK_SKIP_WITHOUT_PYODBC();
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
    }
};

// One road and its pyodbc process.
struct TPyodbcRun {
    const TPyodbcCase* Case = nullptr;
    std::unique_ptr<TSendPath> Path;
    std::filesystem::path Folder;
    std::unique_ptr<TPeerProcess> Child;
    std::string Failure;  // what went wrong on the test's side

    std::string Output() const {
        std::ifstream in(Folder / "out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Printed(const std::string& text) const { return Output().find(text) != std::string::npos; }
    // The numbers after "key " on its line, or empty.
    std::string Field(const std::string& key) const {
        const std::string out = Output();
        const size_t at = out.find("\n" + key + " ");
        if (at == std::string::npos) {
            return {};
        }
        const size_t start = at + key.size() + 2;
        return out.substr(start, out.find('\n', start) - start);
    }
};

// Each road's process connects, inserts, runs the statement, cancels it once the road holds it,
// and closes: the cancelled call returns HY008, close() returns within the rollback's bound
// plus 2 s, and no thread or descriptor is left once it returned. All roads at once.
TEST_F(CancelRoadsPyodbcClose, CloseReturnsAndLeavesNothing) {
    TOdbcTestEnv setup(DriverLibrary(), "Halvik ASE Threading 1", {{"Threading", "1"}});
    std::vector<std::unique_ptr<TPyodbcRun>> runs;
    for (const TPyodbcCase& c : kPyodbcCases) {
        auto run = std::make_unique<TPyodbcRun>();
        run->Case = &c;
        // The process's first connection passes plainly; the relay acts on its second.
        TLinkProxy::TOptions relay;
        relay.ClientReceiveBuffer = 0;
        relay.ControlledConnection = 2;
        run->Path = std::make_unique<TSendPath>(c.Route, *Server, relay);
        if (!run->Path->SkipReason().empty()) {
            GTEST_SKIP() << c.Name << ": " << run->Path->SkipReason();
        }
        const std::string database = "close_" + std::to_string(runs.size() + 1);
        {
            SQLHENV env = SQL_NULL_HENV;
            SQLHDBC dbc = SQL_NULL_HDBC;
            SQLHSTMT stmt = SQL_NULL_HSTMT;
            ASSERT_NO_FATAL_FAILURE(
                ConnectDriver(env, dbc, "DRIVER={Halvik ASE Threading 1};" + Server->ConnectionKeys()));
            SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
            ASSERT_NO_FATAL_FAILURE(MustExecDirect(stmt, "create database " + database));
            ASSERT_NO_FATAL_FAILURE(MustExecDirect(stmt, "use " + database));
            ASSERT_NO_FATAL_FAILURE(MustExecDirect(stmt, "create table t (id int)"));
            SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            DisconnectDriver(env, dbc);
        }
        run->Folder = std::filesystem::path(setup.Folder()) / c.Name;
        std::filesystem::create_directories(run->Folder);
        const std::string keys =
            "DRIVER={Halvik ASE Threading 1};" + run->Path->Keys() + "Database=" + database;
        const std::string size = std::to_string(c.Swallows ? 256000 : 8 << 20);
        run->Child = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     setup.ChildEnvironment() + " exec " + Python + " " + SourceDir() +
                                         "/tests/integration/pyodbc_cancel_close.py '" + keys + "' '" +
                                         run->Folder.string() + "' " + size},
            run->Folder / "out");
        runs.push_back(std::move(run));
    }
    // Each road's part on a thread of its own: the hostility once the process is ready, the
    // cancel once the road holds the statement, then the process's last line.
    std::vector<std::thread> drivers;
    for (auto& run : runs) {
        drivers.emplace_back([r = run.get()] {
            TLinkProxy& relay = r->Path->Relay();
            if (!WaitFor([r] { return r->Printed("ready\n"); }, seconds(120))) {
                r->Failure = "the process never got ready";
                return;
            }
            const uint64_t before = relay.UpBytes();
            relay.Swallow(r->Case->Swallows);
            std::ofstream(r->Folder / "go").close();
            const bool held = WaitFor(
                [&] {
                    if (r->Case->Swallows) {
                        return relay.SwallowedBytes() >= 256000;
                    }
                    if (relay.UpBytes() < before + 65536) {
                        return false;
                    }
                    relay.HoldUp(true);
                    return true;
                },
                seconds(60));
            if (!held) {
                r->Failure = "the road never held the statement";
                relay.Cut();
                return;
            }
            std::ofstream(r->Folder / "cancel").close();
            if (!WaitFor([r] { return r->Printed("\nleft "); }, RollbackBound + seconds(90))) {
                r->Failure = "the process never finished";
                relay.Cut();
            }
        });
    }
    for (std::thread& driver : drivers) {
        driver.join();
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run->Case->Name);
        const std::string out = run->Output();
        std::printf("[ measured ] %s: %s\n", run->Case->Name, out.c_str());
        EXPECT_EQ(run->Failure, "") << out;
        const std::string cancelled = run->Field("cancelled");
        EXPECT_EQ(cancelled.substr(0, 6), "HY008 ") << out;
        const std::string closed = run->Field("closed");
        ASSERT_FALSE(closed.empty()) << "close() never returned:\n" << out;
        EXPECT_LE(std::stoll(closed), MsOf(RollbackBound + seconds(2))) << out;
        EXPECT_EQ(run->Field("left"), "0 0") << "threads and descriptors left after close():\n" << out;
    }
}

}  // namespace
}  // namespace halvik::test
