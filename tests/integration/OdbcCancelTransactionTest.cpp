// The call after a stopped one decides on the server's word: a statement that ends the
// manual-commit transaction on the server (a procedure's or a batch's ROLLBACK, a COMMIT or
// ROLLBACK of the application's own) is stopped by its query time-out or SQLCancel while a relay
// holds the server's answer to it, so that the connection's conversation applies its DONE only once
// the relay lets it go; the next write is made at once (the relay let go once that call waits
// for the conversation) or, as control, after the conversation ended. The write goes into a new
// transaction, SQLEndTran does what it says and tells that the server ended the transaction
// first; on a server that reports its transaction in the DONE status and on one that does not.
// The driver is called in-process (the conversation-wait hook is not exported).

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/CancelCalls.h"
#include "tests/integration/CancelConnection.h"
#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

SQLPOINTER Attr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// A statement that ends the transaction on the server, and what stops it.
struct TStopCase {
    const char* Name;
    const char* Statement;
    const char* Request;  // what its request carries (the relay holds the answer from there on)
    bool TimedOut;        // its query time-out of 1 s (HYT00); else SQLCancel once the server has it (HY008)
    bool Commits;         // the server commits the transaction; else it rolls it back
};
const TStopCase kStops[] = {
    // A call of a procedure without arguments goes as an RPC: its name is in the request.
    {"a timed-out procedure that rolls back", "exec p_rbw", "p_rbw", true, false},
    {"a timed-out batch that rolls back", "rollback tran waitfor delay '00:00:04'",
     "rollback tran waitfor delay '00:00:04'", true, false},
    {"a cancelled commit", "commit tran select 1", "commit tran select 1", false, true},
    {"a cancelled rollback", "rollback tran select 1", "rollback tran select 1", false, false},
};

template <typename Suite>
class StoppedEndSuite : public ServerSuite<Suite> {
protected:
    using ServerSuite<Suite>::Server;

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        ASSERT_NO_FATAL_FAILURE(Other.Open("Server=127.0.0.1;Port=" + std::to_string(Server->Port()) +
                                           ";UID=" + Server->User() + ";PWD=" + Server->Password() + ";"));
        ASSERT_NO_FATAL_FAILURE(OtherExec("create table gate_t (k int)"));
        ASSERT_NO_FATAL_FAILURE(
            OtherExec("create proc p_rbw as rollback transaction waitfor delay '00:00:04'"));
        Path = std::make_unique<TSendPath>(TSendRoute::srTcp, *Server);
        ASSERT_NO_FATAL_FAILURE(Connection.Open(Path->Keys()));
    }
    void TearDown() override {
        if (Path) {
            Path->Relay().HoldDown(false);
        }
        Connection.Close();
        ExecDirect(Other.Stmt, "drop proc p_rbw");
        SQLFreeStmt(Other.Stmt, SQL_CLOSE);
        ExecDirect(Other.Stmt, "drop table gate_t");
        SQLFreeStmt(Other.Stmt, SQL_CLOSE);
    }

    void OtherExec(const std::string& sql) {
        const SQLRETURN rc = ExecDirect(Other.Stmt, sql);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Other.Stmt));
        SQLFreeStmt(Other.Stmt, SQL_CLOSE);
    }
    // Whether another connection sees row k committed.
    bool Committed(int k) {
        SQLHSTMT stmt = Other.Stmt;
        SQLINTEGER count = -1;
        EXPECT_TRUE(
            SQL_SUCCEEDED(ExecDirect(stmt, "select count(*) from gate_t where k = " + std::to_string(k))));
        EXPECT_EQ(SQLFetch(stmt), SQL_SUCCESS);
        SQLGetData(stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
        SQLFreeStmt(stmt, SQL_CLOSE);
        return count == 1;
    }
    SQLRETURN Insert(int k) {
        const SQLRETURN rc =
            ExecDirect(Connection.Stmt, "insert into gate_t values (" + std::to_string(k) + ")");
        SQLFreeStmt(Connection.Stmt, SQL_CLOSE);
        return rc;
    }

    // Row 1 in the manual-commit transaction; `stop` ends that transaction on the server while
    // the relay holds the server's answer, and is stopped; then row 2 is written (with `write`)
    // and `completion` ends the transaction, the first of them at once (the relay lets the
    // answer go once that call waits for the conversation) or once the conversation ended.
    void Run(const TStopCase& stop, bool atOnce, bool write, SQLSMALLINT completion) {
        TLinkProxy& relay = Path->Relay();
        ASSERT_EQ(SQLSetConnectAttr(Connection.Dbc, SQL_ATTR_AUTOCOMMIT, Attr(SQL_AUTOCOMMIT_OFF), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(Insert(1), SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Connection.Stmt));
        // Held from the statement's request on (on a server that does not report its
        // transaction the call asks @@trancount first, which is answered).
        relay.HoldDownAfterUp(stop.Request);
        if (stop.TimedOut) {
            ASSERT_EQ(SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(1), 0), SQL_SUCCESS);
            EXPECT_EQ(ExecDirect(Connection.Stmt, stop.Statement), SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_STMT, Connection.Stmt), std::vector<std::string>{"HYT00"});
            ASSERT_EQ(SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(0), 0), SQL_SUCCESS);
        } else {
            const size_t requests = TraceCount(*Server, std::string("LANGUAGE ") + stop.Statement);
            TTimedCall call([&] { return ExecDirect(Connection.Stmt, stop.Statement); }, Connection.Stmt,
                            [&] { Path->EndRelay(); });
            ASSERT_TRUE(WaitForTrace(*Server, std::string("LANGUAGE ") + stop.Statement, requests));
            EXPECT_EQ(SQLCancel(Connection.Stmt), SQL_SUCCESS);
            ASSERT_TRUE(call.Wait(CancelPrompt));
            EXPECT_EQ(call.Rc(), SQL_ERROR);
            EXPECT_EQ(call.StatesSeen(), std::vector<std::string>{"HY008"});
        }
        SQLFreeStmt(Connection.Stmt, SQL_CLOSE);
        const auto endTran = [&] {
            const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, Connection.Dbc, completion);
            EndTranRecords = DiagRecords(SQL_HANDLE_DBC, Connection.Dbc);
            return rc;
        };
        SQLRETURN ended = SQL_ERROR;
        if (atOnce) {
            // The call waits for the conversation (the relay still holds its answer), which then
            // ends.
            TConversationWaitSeen waits;
            TTimedCall first([&] { return write ? Insert(2) : endTran(); }, SQL_NULL_HSTMT,
                             [&] { Path->EndRelay(); });
            ASSERT_TRUE(WaitFor([&] { return waits.Reached() || first.Done(); }, std::chrono::seconds(30)));
            EXPECT_FALSE(first.Done()) << "the call did not wait for the conversation";
            relay.HoldDown(false);
            ASSERT_TRUE(first.Wait(std::chrono::seconds(30)));
            if (write) {
                EXPECT_EQ(first.Rc(), SQL_SUCCESS);
                ended = endTran();
            } else {
                ended = first.Rc();
            }
        } else {
            relay.HoldDown(false);
            ASSERT_EQ(Connection.SelectOne(), "1");
            if (write) {
                ASSERT_EQ(Insert(2), SQL_SUCCESS)
                    << ::testing::PrintToString(States(SQL_HANDLE_STMT, Connection.Stmt));
            }
            ended = endTran();
        }
        // The server ended the transaction before the application: SQLEndTran says so.
        EXPECT_EQ(ended, SQL_SUCCESS_WITH_INFO);
        const std::vector<TDiagRecord>& records = EndTranRecords;
        ASSERT_EQ(records.size(), 1u) << records.front().State << " " << records.front().Text;
        EXPECT_EQ(records[0].State, "01000");
        EXPECT_NE(records[0].Text.find("The transaction had already ended on the server"), std::string::npos)
            << records[0].Text;
        EXPECT_EQ(Committed(1), stop.Commits);
        EXPECT_EQ(Committed(2), write && completion == SQL_COMMIT)
            << "the write after the stop went outside the transaction";
        EXPECT_EQ(SQLSetConnectAttr(Connection.Dbc, SQL_ATTR_AUTOCOMMIT, Attr(SQL_AUTOCOMMIT_ON), 0),
                  SQL_SUCCESS);
        EXPECT_EQ(Connection.SelectOne(), "1");
        ASSERT_NO_FATAL_FAILURE(OtherExec("delete from gate_t"));
    }

    // Each stop, then a write and SQLEndTran, or SQLEndTran alone, at once; and, as control, a
    // write and SQLEndTran once the conversation ended.
    void RunEveryCase() {
        const struct {
            const char* Name;
            bool AtOnce;
            bool Write;
        } nexts[] = {{"a write at once", true, true},
                     {"SQLEndTran at once", true, false},
                     {"a write later", false, true}};
        for (const TStopCase& stop : kStops) {
            for (const auto& next : nexts) {
                for (const SQLSMALLINT completion : {SQL_ROLLBACK, SQL_COMMIT}) {
                    SCOPED_TRACE(std::string(stop.Name) + ", then " + next.Name +
                                 (completion == SQL_COMMIT ? ", SQL_COMMIT" : ", SQL_ROLLBACK"));
                    ASSERT_NO_FATAL_FAILURE(Run(stop, next.AtOnce, next.Write, completion));
                }
            }
        }
    }

    std::vector<TDiagRecord> EndTranRecords;  // of the last SQLEndTran
    std::unique_ptr<TSendPath> Path;
    TSendConnection Connection;  // through the relay; closed before the relay goes
    TSendConnection Other;       // straight to the server: what is committed
};

class StoppedEnd : public StoppedEndSuite<StoppedEnd> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Trace = true;
        return options;
    }
};

class StoppedEndUnreported : public StoppedEndSuite<StoppedEndUnreported> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Trace = true;
        options.ExtraArgs = {"--no-transaction-bit"};
        return options;
    }
};

TEST_F(StoppedEnd, TheNextWriteAndSQLEndTranActOnTheServersWord) {
    RunEveryCase();
}

// The session's database as the calls that report it give it: SQL_DATABASE_NAME and
// SQL_ATTR_CURRENT_CATALOG after a timed-out batch that switched it (its ENVCHANGE held by the
// relay), asked at once or once the conversation ended, give the database the server switched to.
TEST_F(StoppedEnd, TheSessionsDatabaseIsTheServersWord) {
    const auto databaseName = [this] { return test::SessionDatabase(Connection.Dbc); };
    const auto currentCatalog = [this] { return test::SessionDatabase(Connection.Dbc, true); };
    const std::string home = databaseName();
    ASSERT_NE(home, "master");
    const char* const sql = "use master waitfor delay '00:00:04'";
    for (const bool info : {true, false}) {
        for (const bool atOnce : {true, false}) {
            SCOPED_TRACE(std::string(info ? "SQL_DATABASE_NAME" : "SQL_ATTR_CURRENT_CATALOG") +
                         (atOnce ? ", at once" : ", later"));
            const std::function<std::string()> read = info ? std::function<std::string()>(databaseName)
                                                           : std::function<std::string()>(currentCatalog);
            TLinkProxy& relay = Path->Relay();
            relay.HoldDownAfterUp(sql);
            ASSERT_EQ(SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(1), 0), SQL_SUCCESS);
            EXPECT_EQ(ExecDirect(Connection.Stmt, sql), SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_STMT, Connection.Stmt), std::vector<std::string>{"HYT00"});
            ASSERT_EQ(SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(0), 0), SQL_SUCCESS);
            std::string name;
            if (atOnce) {
                TConversationWaitSeen waits;
                TTimedCall call(
                    [&] {
                        name = read();
                        return SQL_SUCCESS;
                    },
                    SQL_NULL_HSTMT, [&] { Path->EndRelay(); });
                ASSERT_TRUE(
                    WaitFor([&] { return waits.Reached() || call.Done(); }, std::chrono::seconds(30)));
                EXPECT_FALSE(call.Done()) << "the call did not wait for the conversation";
                relay.HoldDown(false);
                ASSERT_TRUE(call.Wait(std::chrono::seconds(30)));
            } else {
                relay.HoldDown(false);
                ASSERT_EQ(Connection.SelectOne(), "1");
                name = read();
            }
            EXPECT_EQ(name, "master");
            ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Connection.Stmt, "use " + home)));
            SQLFreeStmt(Connection.Stmt, SQL_CLOSE);
            EXPECT_EQ(read(), home);
        }
    }
}

// The gate's waits end as the call's other waits for the connection do: a statement's with
// SQLCancel (HY008) or its query time-out, the connection's calls with SQL_ATTR_CONNECTION_TIMEOUT
// (HYT00); the conversation goes on, and once it ended the transaction commits what it held.
// Calls that read nothing the server can change never wait.
TEST_F(StoppedEnd, TheCallsLimitsEndAWaitAtTheGate) {
    ASSERT_EQ(SQLSetConnectAttr(Connection.Dbc, SQL_ATTR_AUTOCOMMIT, Attr(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    ASSERT_EQ(Insert(1), SQL_SUCCESS);
    TLinkProxy& relay = Path->Relay();
    const char* const sql = "waitfor delay '00:00:04'";
    relay.HoldDownAfterUp(sql);
    ASSERT_EQ(SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(1), 0), SQL_SUCCESS);
    EXPECT_EQ(ExecDirect(Connection.Stmt, sql), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Connection.Stmt), std::vector<std::string>{"HYT00"});
    ASSERT_EQ(SQLSetStmtAttr(Connection.Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(0), 0), SQL_SUCCESS);
    SQLFreeStmt(Connection.Stmt, SQL_CLOSE);

    SQLHDBC dbc = Connection.Dbc;
    SQLHSTMT stmt = Connection.Stmt;
    const auto dbcOutcome = [dbc](SQLRETURN rc) {
        const std::vector<std::string> states = States(SQL_HANDLE_DBC, dbc);
        return SQL_SUCCEEDED(rc) ? std::string("ok") : states.empty() ? std::string("?") : states.front();
    };
    const auto write = [stmt] {
        const SQLRETURN rc = ExecDirect(stmt, "insert into gate_t values (2)");
        const std::vector<std::string> states = States(SQL_HANDLE_STMT, stmt);
        return SQL_SUCCEEDED(rc) ? std::string("ok") : states.empty() ? std::string("?") : states.front();
    };
    char text[128] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetInfo(dbc, SQL_DBMS_NAME, text, sizeof(text), &length), SQL_SUCCESS)
        << "a constant of SQLGetInfo waited for the conversation";
    struct TWaitCase {
        const char* Name;
        bool Cancel;         // SQLCancel once the call waits; else its limit of 1 s
        bool StatementCall;  // the limit is the statement's query time-out; else the connection's
        std::function<std::string()> Call;
        const char* State;
    };
    const TWaitCase cases[] = {
        {"a write cancelled", true, true, write, "HY008"},
        {"a write past its query time-out", false, true, write, "HYT00"},
        {"SQL_COMMIT", false, false, [&] { return dbcOutcome(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT)); },
         "HYT00"},
        {"autocommit on", false, false,
         [&] { return dbcOutcome(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, Attr(SQL_AUTOCOMMIT_ON), 0)); },
         "HYT00"},
        {"the isolation level", false, false,
         [&] {
             return dbcOutcome(
                 SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION, Attr(SQL_TXN_READ_COMMITTED), 0));
         },
         "HYT00"},
        {"SQL_DATABASE_NAME", false, false,
         [&] {
             char name[128] = {};
             SQLSMALLINT got = 0;
             return dbcOutcome(SQLGetInfo(dbc, SQL_DATABASE_NAME, name, sizeof(name), &got));
         },
         "HYT00"},
        {"SQL_ATTR_CURRENT_CATALOG", false, false,
         [&] {
             char name[128] = {};
             SQLINTEGER got = 0;
             return dbcOutcome(SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, name, sizeof(name), &got));
         },
         "HYT00"},
    };
    for (const TWaitCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Cancel) {
            if (c.StatementCall) {
                ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(1), 0), SQL_SUCCESS);
            } else {
                ASSERT_EQ(SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, Attr(1), 0), SQL_SUCCESS);
            }
        }
        std::string outcome;
        TConversationWaitSeen waits;
        TTimedCall call(
            [&] {
                outcome = c.Call();
                return SQL_SUCCESS;
            },
            SQL_NULL_HSTMT, [&] { Path->EndRelay(); });
        ASSERT_TRUE(WaitFor([&] { return waits.Reached() || call.Done(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(waits.Reached()) << "the call did not wait at the gate";
        if (c.Cancel) {
            EXPECT_EQ(SQLCancel(stmt), SQL_SUCCESS);
            EXPECT_TRUE(call.Wait(CancelPrompt)) << "SQLCancel did not reach the call at the gate";
        }
        ASSERT_TRUE(call.Wait(std::chrono::seconds(30)));
        EXPECT_EQ(outcome, c.State);
        SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(0), 0);
        SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, Attr(0), 0);
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    relay.HoldDown(false);
    EXPECT_EQ(Connection.SelectOne(), "1");
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_DBC, dbc));
    EXPECT_TRUE(Committed(1));
    EXPECT_FALSE(Committed(2));
    EXPECT_EQ(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, Attr(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
}

TEST_F(StoppedEndUnreported, TheNextWriteAndSQLEndTranActOnTheServersWord) {
    RunEveryCase();
}

}  // namespace
}  // namespace halvik::test
