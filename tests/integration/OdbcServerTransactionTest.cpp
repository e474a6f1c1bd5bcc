// The transaction the driver acts on is the one the server holds, through the driver manager
// against the test server (a lock wait of 1 s): the server ends the manual-commit transaction by
// itself (a write that meets the lock-wait time-out, 12205), a procedure ends it (ROLLBACK,
// COMMIT), the application's own SQL ends it or nests it (COMMIT, ROLLBACK, BEGIN TRANSACTION),
// or it is not ended at all. After each road the next write opens a new transaction, SQLEndTran,
// autocommit and SQLDisconnect work, and the application hears of an end it cannot know about.
// The same against a server that never reports its transaction in the DONE status; FreeTDS's
// ODBC driver beside it; pyodbc's sockets over the roads.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"
#include "tests/support/TwoConnectionSuite.h"

namespace halvik::test {
namespace {

SQLPOINTER Attr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// The roads on which the server ends the transaction; Error: the road's answer carries the error
// that ended it (the call reports it, so SQLEndTran has nothing to add).
enum class TRoad { rdLockWait, rdLockWaitPositioned, rdProcedureRollback, rdProcedureCommit, rdOwnCommit,
                   rdOwnRollback };
struct TRoadCase {
    const char* Name;
    TRoad How;
    bool Error;
};
const TRoadCase kRoads[] = {
    {"a write that meets 12205", TRoad::rdLockWait, true},
    {"a positioned write that meets 12205", TRoad::rdLockWaitPositioned, true},
    {"a procedure's rollback", TRoad::rdProcedureRollback, false},
    {"a procedure's commit", TRoad::rdProcedureCommit, false},
    {"the application's commit", TRoad::rdOwnCommit, false},
    {"the application's rollback", TRoad::rdOwnRollback, false},
};

// The statement that ends the transaction on a road without a lock wait; null on the others.
const char* EndingStatement(TRoad how) {
    switch (how) {
        case TRoad::rdProcedureRollback:
            return "exec tx_end_rollback";
        case TRoad::rdProcedureCommit:
            return "exec tx_end_commit";
        case TRoad::rdOwnCommit:
            return "commit";
        case TRoad::rdOwnRollback:
            return "rollback";
        default:
            return nullptr;
    }
}

// What the application does right after the road.
enum class TNext { nxNothing, nxCommit, nxRollback, nxAutocommitOn, nxDisconnect };

template <typename Suite>
class TransactionSuite : public TwoConnectionSuite<Suite> {
protected:
    using Base = TwoConnectionSuite<Suite>;
    using Base::Dbc;
    using Base::Other;
    using Base::OtherStmt;
    using Base::Stmt;
    using Base::Table;

    static constexpr const char* DataSource = "HalvikTransactions";

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Base::ConnectBoth(DataSource, "tx_"));
        ASSERT_NO_FATAL_FAILURE(Base::OtherExec("create table " + Table + " (k int primary key, v varchar(20))"));
        for (int k = 1; k <= 5; ++k) {
            ASSERT_NO_FATAL_FAILURE(
                Base::OtherExec("insert into " + Table + " values (" + std::to_string(k) + ", 'v" + std::to_string(k) + "')"));
        }
    }
    void TearDown() override {
        SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, Attr(SQL_AUTOCOMMIT_ON), 0);
        ExecDirect(OtherStmt, "rollback");
        SQLFreeStmt(OtherStmt, SQL_CLOSE);
        ExecDirect(OtherStmt, "drop table " + Table);
        SQLFreeStmt(OtherStmt, SQL_CLOSE);
        Base::TearDown();
    }

    // Runs sql on the cursor's connection and closes its cursor.
    SQLRETURN Run(const std::string& sql) {
        const SQLRETURN rc = ExecDirect(Stmt, sql);
        LastRecords = DiagRecords(SQL_HANDLE_STMT, Stmt);
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return rc;
    }
    void MustRun(const std::string& sql) {
        const SQLRETURN rc = Run(sql);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << " " << Printed(LastRecords);
    }
    SQLRETURN Autocommit(bool on) {
        const SQLRETURN rc =
            SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, Attr(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
        LastRecords = DiagRecords(SQL_HANDLE_DBC, Dbc);
        return rc;
    }
    SQLRETURN EndTran(SQLSMALLINT completion) {
        const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, Dbc, completion);
        LastRecords = DiagRecords(SQL_HANDLE_DBC, Dbc);
        return rc;
    }
    // The count another connection sees (committed rows only).
    std::string Seen(const std::string& condition) {
        const auto rows = Base::OtherRows("select count(*) from " + Table + " where " + condition);
        return rows.empty() ? "<none>" : rows.front();
    }
    // The other session takes the table's write lock and keeps it until ReleaseLock.
    void HoldLock() { ASSERT_NO_FATAL_FAILURE(Base::OtherExec("begin tran update " + Table + " set v = 'held' where k = 5")); }
    void ReleaseLock() { ASSERT_NO_FATAL_FAILURE(Base::OtherExec("rollback")); }

    // The trace lines of the cursor's connection since Mark (the other session sends no BEGIN
    // TRANSACTION and no update of its own meanwhile).
    void Mark() { Marked = Base::Server->TraceLines().size(); }
    std::vector<std::string> TraceSinceMark() {
        std::vector<std::string> lines = Base::Server->TraceLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(Marked, lines.size())));
        return lines;
    }
    size_t BeginsSinceMark() {
        const std::vector<std::string> lines = TraceSinceMark();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "LANGUAGE BEGIN TRANSACTION"));
    }

    // Disconnects the cursor's connection (which must succeed) and connects it again.
    void Reconnect() {
        ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS) << Printed(DiagRecords(SQL_HANDLE_DBC, Dbc));
        std::string text = std::string("DSN=") + DataSource + ";PWD=" + Base::Server->Password() + ";";
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    // A write of row 1 while the other session holds the lock: 12205 after the lock wait, the
    // server's number and text as the native error and message.
    void MeetLockWait(bool positioned) {
        SQLHSTMT cursor = SQL_NULL_HSTMT;
        SQLINTEGER key = 0;
        char value[21] = {};
        SQLLEN keyInd = 0;
        SQLLEN valueInd = 0;
        if (positioned) {
            ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &cursor), SQL_SUCCESS);
            ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(cursor, SQL_ATTR_CURSOR_TYPE, Attr(SQL_CURSOR_STATIC), 0)));
            ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(cursor, "select k, v from " + Table + " where k = 1")));
            ASSERT_EQ(SQLBindCol(cursor, 1, SQL_C_SLONG, &key, 0, &keyInd), SQL_SUCCESS);
            ASSERT_EQ(SQLBindCol(cursor, 2, SQL_C_CHAR, value, sizeof(value), &valueInd), SQL_SUCCESS);
            ASSERT_EQ(SQLFetchScroll(cursor, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
            std::strcpy(value, "mine");
            valueInd = SQL_NTS;
        }
        ASSERT_NO_FATAL_FAILURE(HoldLock());
        SQLRETURN rc = SQL_SUCCESS;
        std::vector<TDiagRecord> records;
        if (positioned) {
            rc = SQLSetPos(cursor, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
            records = DiagRecords(SQL_HANDLE_STMT, cursor);
            SQLFreeHandle(SQL_HANDLE_STMT, cursor);
        } else {
            rc = Run("update " + Table + " set v = 'mine' where k = 1");
            records = LastRecords;
        }
        ASSERT_NO_FATAL_FAILURE(ReleaseLock());
        EXPECT_EQ(rc, SQL_ERROR);
        ASSERT_EQ(records.size(), 1u) << Printed(records);
        EXPECT_EQ(records[0].State, "HY000");
        EXPECT_EQ(records[0].Native, 12205);
        EXPECT_NE(records[0].Text.find("Could not acquire a lock"), std::string::npos) << records[0].Text;
    }

    // Runs the road on a manual-commit transaction that has read (one that had written would
    // hold the lock the other session needs for the lock-wait roads).
    void TakeRoad(const TRoadCase& road) {
        ASSERT_NO_FATAL_FAILURE(MustRun("select count(*) from " + Table));
        if (const char* statement = EndingStatement(road.How)) {
            ASSERT_NO_FATAL_FAILURE(MustRun(statement));
        } else {
            ASSERT_NO_FATAL_FAILURE(MeetLockWait(road.How == TRoad::rdLockWaitPositioned));
        }
    }

    // What a call that ends the transaction after the road returns: the road's error told the
    // application; a road without one is told with a warning.
    void ExpectToldOnce(SQLRETURN rc, bool told) {
        if (told) {
            EXPECT_EQ(rc, SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_TRUE(LastRecords.empty()) << Printed(LastRecords);
            return;
        }
        EXPECT_EQ(rc, SQL_SUCCESS_WITH_INFO) << Printed(LastRecords);
        ASSERT_EQ(LastRecords.size(), 1u) << Printed(LastRecords);
        EXPECT_EQ(LastRecords[0].State, "01000");
        EXPECT_NE(LastRecords[0].Text.find("The transaction had already ended on the server"), std::string::npos)
            << LastRecords[0].Text;
    }

    static std::string Printed(const std::vector<TDiagRecord>& records) {
        std::string text;
        for (const TDiagRecord& record : records) {
            text += record.State + " (" + std::to_string(record.Native) + ") " + record.Text + "; ";
        }
        return text;
    }

    // Manual commit in chained mode (or not), each end the application has: a write and
    // SQL_COMMIT, a write and SQL_ROLLBACK, a write and autocommit on, a write and SQLDisconnect
    // (refused: the write is still open), SQL_ROLLBACK and SQLDisconnect. Each succeeds and does
    // what it says, as another connection sees; no call of the driver's leaves a transaction of
    // its own behind (@@trancount 0 after each end).
    void CheckEndsChainedOrNot() {
        for (const bool chained : {true, false}) {
            SCOPED_TRACE(chained ? "chained" : "unchained");
            if (chained) {
                ASSERT_NO_FATAL_FAILURE(MustRun("set chained on"));
            }
            ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (30, 'commit')"));
            EXPECT_EQ(EndTran(SQL_COMMIT), SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_EQ(Seen("k = 30"), "1");
            ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (31, 'rollback')"));
            EXPECT_EQ(EndTran(SQL_ROLLBACK), SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_EQ(Seen("k = 31"), "0");
            ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (32, 'autocommit')"));
            EXPECT_EQ(Autocommit(true), SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_EQ(Seen("k = 32"), "1");
            // Under autocommit chained mode goes off only outside a transaction: none is left.
            if (chained) {
                ASSERT_NO_FATAL_FAILURE(MustRun("set chained off"));
                ASSERT_NO_FATAL_FAILURE(MustRun("set chained on"));
            }
            ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (33, 'open')"));
            EXPECT_EQ(SQLDisconnect(Dbc), SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_DBC, Dbc), std::vector<std::string>{"25000"});
            EXPECT_EQ(EndTran(SQL_ROLLBACK), SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_EQ(Seen("k = 33"), "0");
            ASSERT_NO_FATAL_FAILURE(Reconnect());
            EXPECT_EQ(Seen("k in (30, 32)"), "2");
            ASSERT_NO_FATAL_FAILURE(Base::OtherExec("delete from " + Table + " where k in (30, 32)"));
        }
    }

    std::vector<TDiagRecord> LastRecords;
    size_t Marked = 0;
};

class ServerTransaction : public TransactionSuite<ServerTransaction> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Trace = true;
        options.ExtraArgs = {"--lock-wait", "1"};
        // A statement that waits until an attention ends it; the scripted acknowledgement's DONE
        // carries no transaction state, as a server's need not.
        options.Script = "rule ^LANGUAGE select tx_wait$\n  times always\n  attention\n  delay 20000\n"
                         "  tokens fd 0000 0000 00000000\nend\n";
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TransactionSuite::SetUp());
        ASSERT_NO_FATAL_FAILURE(OtherExec("create proc tx_end_rollback as rollback transaction"));
        ASSERT_NO_FATAL_FAILURE(OtherExec("create proc tx_end_commit as commit transaction"));
    }
    void TearDown() override {
        for (const char* procedure : {"tx_end_rollback", "tx_end_commit"}) {
            ExecDirect(OtherStmt, std::string("drop proc ") + procedure);
            SQLFreeStmt(OtherStmt, SQL_CLOSE);
        }
        TransactionSuite::TearDown();
    }
};

// Every road, and after it each thing the application may do. Nothing is wedged: the next write
// opens a new transaction (another connection sees nothing of it and SQL_ROLLBACK undoes it),
// SQLEndTran either way, autocommit on and SQLDisconnect succeed; the first of them that ends a
// transaction warns when the road had no error.
TEST_F(ServerTransaction, AfterTheServerEndedIt) {
    for (const TRoadCase& road : kRoads) {
        for (const TNext next : {TNext::nxNothing, TNext::nxCommit, TNext::nxRollback, TNext::nxAutocommitOn,
                                 TNext::nxDisconnect}) {
            SCOPED_TRACE(std::string(road.Name) + ", next " + std::to_string(static_cast<int>(next)));
            ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(TakeRoad(road));
            bool told = road.Error;
            switch (next) {
                case TNext::nxNothing:
                    break;
                case TNext::nxCommit:
                case TNext::nxRollback:
                    ExpectToldOnce(EndTran(next == TNext::nxCommit ? SQL_COMMIT : SQL_ROLLBACK), told);
                    told = true;
                    break;
                case TNext::nxAutocommitOn:
                    ExpectToldOnce(Autocommit(true), told);
                    ASSERT_NO_FATAL_FAILURE(Reconnect());
                    continue;
                case TNext::nxDisconnect:
                    ASSERT_NO_FATAL_FAILURE(Reconnect());
                    continue;
            }
            // The write retried and an insert: a new transaction, nothing of it seen elsewhere.
            Mark();
            ASSERT_NO_FATAL_FAILURE(MustRun("update " + Table + " set v = 'retried' where k = 1"));
            ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (10, 'new')"));
            EXPECT_EQ(BeginsSinceMark(), 1u) << testing::PrintToString(TraceSinceMark());
            EXPECT_EQ(Seen("v = 'retried' or k = 10"), "0");
            ExpectToldOnce(EndTran(SQL_ROLLBACK), told);
            EXPECT_EQ(Seen("v = 'retried' or k = 10"), "0");
            EXPECT_EQ(Seen("k = 1 and v = 'v1'"), "1");
            // Autocommit on commits what the next transaction holds; the connection closes.
            ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (11, 'kept')"));
            EXPECT_EQ(Autocommit(true), SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_EQ(Seen("k = 11"), "1");
            ASSERT_NO_FATAL_FAILURE(OtherExec("delete from " + Table + " where k = 11"));
            ASSERT_NO_FATAL_FAILURE(Reconnect());
        }
    }
}

// A manual-commit transaction the server does not end (one that writes, one that only reads,
// one in chained mode): its statements share one BEGIN TRANSACTION, never nested, and SQLEndTran
// ends it either way with SQL_SUCCESS.
TEST_F(ServerTransaction, OneTransactionWhileTheServerKeepsIt) {
    struct TKeptCase {
        const char* Name;
        bool Chained;
        std::vector<std::string> Statements;
        const char* SeenAfterCommit;
    };
    const TKeptCase cases[] = {
        {"writes", false,
         {"insert into " + Table + " values (30, 'a')", "update " + Table + " set v = 'b' where k = 30",
          "insert into " + Table + " values (31, 'c')"},
         "2"},
        {"reads", false, {"select count(*) from " + Table, "select max(k) from " + Table}, "0"},
        {"chained", true,
         {"insert into " + Table + " values (30, 'a')", "insert into " + Table + " values (31, 'c')"}, "2"},
    };
    for (const TKeptCase& c : cases) {
        for (const SQLSMALLINT completion : {SQL_COMMIT, SQL_ROLLBACK}) {
            SCOPED_TRACE(std::string(c.Name) + (completion == SQL_COMMIT ? ", commit" : ", rollback"));
            if (c.Chained) {
                ASSERT_NO_FATAL_FAILURE(MustRun("set chained on"));
            }
            ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
            Mark();
            for (const std::string& statement : c.Statements) {
                ASSERT_NO_FATAL_FAILURE(MustRun(statement));
            }
            EXPECT_EQ(OwnValue("select @@trancount"), "1");
            EXPECT_EQ(BeginsSinceMark(), 1u) << testing::PrintToString(TraceSinceMark());
            EXPECT_EQ(EndTran(completion), SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_EQ(Seen("k in (30, 31)"), completion == SQL_COMMIT ? c.SeenAfterCommit : "0");
            EXPECT_EQ(BeginsSinceMark(), 1u);
            ASSERT_EQ(Autocommit(true), SQL_SUCCESS);
            if (c.Chained) {
                // Refused inside a transaction: none is open (a select would begin one).
                ASSERT_NO_FATAL_FAILURE(MustRun("set chained off"));
            }
            EXPECT_EQ(OwnValue("select @@trancount"), "0");
            ASSERT_NO_FATAL_FAILURE(OtherExec("delete from " + Table + " where k in (30, 31)"));
        }
    }
}

// The application's own BEGIN TRANSACTION, inside the manual-commit transaction or under
// autocommit: SQLEndTran ends every level (the row is seen or gone, @@trancount is 0), and under
// autocommit SQLDisconnect closes over it (the server rolls it back).
TEST_F(ServerTransaction, TheApplicationsOwnBeginTransaction) {
    for (const bool autocommit : {false, true}) {
        for (const SQLSMALLINT completion : {SQL_COMMIT, SQL_ROLLBACK}) {
            SCOPED_TRACE(std::string(autocommit ? "autocommit" : "manual commit") +
                         (completion == SQL_COMMIT ? ", commit" : ", rollback"));
            ASSERT_EQ(Autocommit(autocommit), SQL_SUCCESS);
            ASSERT_NO_FATAL_FAILURE(MustRun("begin tran"));
            ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (40, 'own')"));
            EXPECT_EQ(EndTran(completion), SQL_SUCCESS) << Printed(LastRecords);
            EXPECT_EQ(Seen("k = 40"), completion == SQL_COMMIT ? "1" : "0");
            ASSERT_EQ(Autocommit(true), SQL_SUCCESS);
            EXPECT_EQ(OwnValue("select @@trancount"), "0");
            ASSERT_NO_FATAL_FAILURE(OtherExec("delete from " + Table + " where k = 40"));
        }
    }
    ASSERT_NO_FATAL_FAILURE(MustRun("begin tran"));
    ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (41, 'own')"));
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    EXPECT_EQ(Seen("k = 41"), "0");
}

// SQL_ATTR_TXN_ISOLATION is in force after the call, whatever level the application's own SQL
// set before (also when the attribute does not change); a transaction then runs at it, and its
// start is one request.
TEST_F(ServerTransaction, IsolationAttributeOverTheSessionsLevel) {
    const struct {
        const char* OwnLevel;
        intptr_t Attribute;
        const char* Server;
    } cases[] = {{"0", SQL_TXN_READ_COMMITTED, "1"}, {"3", SQL_TXN_REPEATABLE_READ, "2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Server);
        ASSERT_NO_FATAL_FAILURE(MustRun(std::string("set transaction isolation level ") + c.OwnLevel));
        ASSERT_EQ(OwnValue("select @@isolation"), c.OwnLevel);
        ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_TXN_ISOLATION, Attr(c.Attribute), 0), SQL_SUCCESS);
        EXPECT_EQ(OwnValue("select @@isolation"), c.Server);
        ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
        Mark();
        EXPECT_EQ(OwnValue("select @@isolation"), c.Server);
        EXPECT_EQ(TraceSinceMark(), (std::vector<std::string>{"LANGUAGE BEGIN TRANSACTION", "LANGUAGE select @@isolation"}));
        EXPECT_EQ(EndTran(SQL_COMMIT), SQL_SUCCESS);
        ASSERT_EQ(Autocommit(true), SQL_SUCCESS);
    }
}

// A statement cancelled inside the manual-commit transaction (its query time-out) leaves the
// transaction as the answers before the attention left it: the acknowledgement's DONE says
// nothing of it, and SQLEndTran commits the work.
TEST_F(ServerTransaction, ACancelledStatementLeavesTheTransaction) {
    ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (50, 'kept')"));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(1), 0)));
    EXPECT_EQ(Run("select tx_wait"), SQL_ERROR);
    ASSERT_FALSE(LastRecords.empty());
    EXPECT_EQ(LastRecords[0].State, "HYT00");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, Attr(0), 0)));
    EXPECT_EQ(EndTran(SQL_COMMIT), SQL_SUCCESS) << Printed(LastRecords);
    EXPECT_EQ(Seen("k = 50"), "1");
}

// A rowset-wide positioned write whose first row meets 12205 ends the call there: SQL_ERROR with
// the server's error for that row, and no later row is written (each would have run in a new
// transaction the application never saw begin).
TEST_F(ServerTransaction, PositionedWriteStopsAtAnErrorThatEndedTheTransaction) {
    ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
    SQLUSMALLINT statuses[3] = {};
    SQLINTEGER keys[3] = {};
    SQLLEN keyInd[3] = {};
    char values[3][21] = {};
    SQLLEN valueInd[3] = {};
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, Attr(SQL_CURSOR_STATIC), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Attr(3), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "select k, v from " + Table + " where k <= 3 order by k")));
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, keys, 0, keyInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, values, sizeof(values[0]), valueInd), SQL_SUCCESS);
    ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    for (size_t i = 0; i < 3; ++i) {
        std::strcpy(values[i], "mine");
        valueInd[i] = SQL_NTS;
    }
    ASSERT_NO_FATAL_FAILURE(HoldLock());
    Mark();
    EXPECT_EQ(SQLSetPos(Stmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, Stmt);
    ASSERT_NO_FATAL_FAILURE(ReleaseLock());
    ASSERT_EQ(records.size(), 1u) << Printed(records);
    EXPECT_EQ(records[0].Native, 12205);
    EXPECT_EQ(records[0].Row, 1);
    EXPECT_EQ(statuses[0], SQL_ROW_ERROR);
    EXPECT_EQ(statuses[1], SQL_ROW_SUCCESS);
    EXPECT_EQ(statuses[2], SQL_ROW_SUCCESS);
    const std::vector<std::string> trace = TraceSinceMark();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& line) { return line.starts_with("LANGUAGE UPDATE "); }),
              1)
        << testing::PrintToString(trace);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_EQ(EndTran(SQL_ROLLBACK), SQL_SUCCESS) << Printed(LastRecords);
    EXPECT_EQ(Seen("v = 'mine'"), "0");
}

// A parameter array whose sets run one at a time (the statement has results): a set whose error
// ended the transaction stops the array, as a failed set stops it at execution; the sets after
// it stay unused and are never sent.
TEST_F(ServerTransaction, ParameterArrayStopsAtAnErrorThatEndedTheTransaction) {
    ASSERT_NO_FATAL_FAILURE(OtherExec("create proc tx_arr @k int as\nif @k > 50 insert into " + Table +
                                      " values (@k, 'arr')\nselect @k"));
    ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
    SQLINTEGER keys[3] = {50, 51, 52};
    SQLUSMALLINT statuses[3] = {};
    SQLULEN processed = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, Attr(3), 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0)));
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, keys, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "{call tx_arr(?)}"))) << Printed(DiagRecords(SQL_HANDLE_STMT, Stmt));
    while (SQL_SUCCEEDED(SQLFetch(Stmt))) {
    }
    ASSERT_NO_FATAL_FAILURE(HoldLock());
    Mark();
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_ERROR);
    std::vector<SQLINTEGER> natives;
    States(SQL_HANDLE_STMT, Stmt, &natives);
    ASSERT_NO_FATAL_FAILURE(ReleaseLock());
    EXPECT_NE(std::find(natives.begin(), natives.end(), 12205), natives.end()) << testing::PrintToString(natives);
    EXPECT_EQ(SQLMoreResults(Stmt), SQL_NO_DATA);
    EXPECT_EQ(statuses[0], SQL_PARAM_SUCCESS);
    EXPECT_EQ(statuses[1], SQL_PARAM_ERROR);
    EXPECT_EQ(statuses[2], SQL_PARAM_UNUSED);
    EXPECT_EQ(processed, 2u);
    const std::vector<std::string> trace = TraceSinceMark();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& line) { return line.find("= 52") != std::string::npos; }),
              0)
        << testing::PrintToString(trace);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, Attr(1), 0);
    EXPECT_TRUE(SQL_SUCCEEDED(EndTran(SQL_ROLLBACK))) << Printed(LastRecords);
    EXPECT_EQ(Seen("v = 'arr'"), "0");
    ExecDirect(OtherStmt, "drop proc tx_arr");
    SQLFreeStmt(OtherStmt, SQL_CLOSE);
}

// Chained mode and not, on a server that reports its transaction.
TEST_F(ServerTransaction, EndsDoWhatTheySayChainedOrNot) {
    CheckEndsChainedOrNot();
}

// pyodbc over the roads: each connection closes (pyodbc rolls back, then disconnects) and
// leaves no socket behind; what it wrote after the server's end is rolled back with it.
TEST_F(ServerTransaction, PyodbcClosesAfterEveryRoad) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const std::string connection = std::string("DSN=") + DataSource + ";PWD=" + Server->Password() + ";";
    const auto [status, output] =
        RunCommand(FSetup.ChildEnvironment() + " " + Python + " " + SourceDir() +
                   "/tests/integration/pyodbc_transaction_roads.py '" + connection + "' " + Table);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output,
              "lock wait 12205\nprocedure rollback -\nprocedure commit -\nown commit -\nown rollback -\n"
              "sockets 0\nseen 0\n");
}

// FreeTDS's ODBC driver on the same roads, where they apply (it has no positioned writes over
// TDS 5.0): it never wedges and its SQLEndTran succeeds, but it begins its next transaction only
// in SQLEndTran ("IF @@TRANCOUNT > 0 ROLLBACK BEGIN TRANSACTION"), so what the application writes
// after the server's end is committed at once, and another connection sees it; and its COMMIT
// ends one level of the application's own BEGIN TRANSACTION (@@trancount stays 2, the row is
// not committed). This driver opens a new transaction for the next write, and ends every level.
TEST_F(ServerTransaction, BesideFreeTds) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(
        ConnectFreeTds(env, dbc, Server->Host(), Server->Port(), Server->User(), Server->Password()));
    if (dbc == SQL_NULL_HDBC) {
        GTEST_SKIP() << "FreeTDS's ODBC driver (tdsodbc) is not installed";
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    // Whether sql ran (a statement that changed no row answers SQL_NO_DATA there).
    const auto ran = [&](const std::string& sql) {
        const SQLRETURN rc = ExecDirect(stmt, sql);
        SQLFreeStmt(stmt, SQL_CLOSE);
        return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
    };
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, Attr(SQL_AUTOCOMMIT_OFF), 0)));
    int key = 60;
    for (const TRoadCase& road : kRoads) {
        if (road.How == TRoad::rdLockWaitPositioned) {
            continue;
        }
        SCOPED_TRACE(road.Name);
        ASSERT_TRUE(ran("select count(*) from " + Table));
        if (const char* statement = EndingStatement(road.How)) {
            EXPECT_TRUE(ran(statement));
        } else {
            ASSERT_NO_FATAL_FAILURE(HoldLock());
            EXPECT_FALSE(ran("update " + Table + " set v = 'mine' where k = 1"));
            ASSERT_NO_FATAL_FAILURE(ReleaseLock());
        }
        const std::string k = std::to_string(++key);
        ASSERT_TRUE(ran("insert into " + Table + " values (" + k + ", 'after')"));
        EXPECT_EQ(Seen("k = " + k), "1");
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_SUCCESS);
        EXPECT_EQ(Seen("k = " + k), "1");
    }
    ASSERT_TRUE(ran("begin tran"));
    ASSERT_TRUE(ran("insert into " + Table + " values (70, 'own')"));
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(Seen("k = 70"), "0");
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_SUCCESS);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    DisconnectDriver(env, dbc);
}

// A server that never reports its transaction in the DONE status: the driver sees it at its own
// BEGIN TRANSACTION and asks @@trancount where it decides. Manual commit opens one transaction,
// never a nested one; SQLEndTran ends it; after 12205 the next write opens a new one (the
// driver cannot tell how that transaction ended, so SQLEndTran warns).
class ServerTransactionUnreported : public TransactionSuite<ServerTransactionUnreported> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Trace = true;
        options.ExtraArgs = {"--lock-wait", "1", "--no-transaction-bit"};
        return options;
    }
};

TEST_F(ServerTransactionUnreported, OneTransactionAndANewOneAfterTheServersEnd) {
    ASSERT_EQ(Autocommit(false), SQL_SUCCESS);
    Mark();
    ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (30, 'a')"));
    ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (31, 'b')"));
    EXPECT_EQ(OwnValue("select @@trancount"), "1");
    EXPECT_EQ(BeginsSinceMark(), 1u) << testing::PrintToString(TraceSinceMark());
    EXPECT_EQ(Seen("k in (30, 31)"), "0");
    EXPECT_EQ(EndTran(SQL_COMMIT), SQL_SUCCESS) << Printed(LastRecords);
    EXPECT_EQ(Seen("k in (30, 31)"), "2");

    ASSERT_NO_FATAL_FAILURE(TakeRoad(kRoads[0]));
    Mark();
    ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (32, 'c')"));
    EXPECT_EQ(BeginsSinceMark(), 1u) << testing::PrintToString(TraceSinceMark());
    EXPECT_EQ(OwnValue("select @@trancount"), "1");
    EXPECT_EQ(Seen("k = 32"), "0");
    ExpectToldOnce(EndTran(SQL_ROLLBACK), false);
    EXPECT_EQ(Seen("k = 32"), "0");
    ASSERT_NO_FATAL_FAILURE(MustRun("insert into " + Table + " values (33, 'd')"));
    EXPECT_EQ(Autocommit(true), SQL_SUCCESS) << Printed(LastRecords);
    EXPECT_EQ(Seen("k = 33"), "1");
    ASSERT_NO_FATAL_FAILURE(Reconnect());
}

// In chained mode a select begins a transaction: the @@trancount the driver asks where the server
// does not report its transaction must not count one the asking began (it did, and SQL_COMMIT
// then failed with 25S01 after committing, SQL_ROLLBACK failed, autocommit could not be switched
// on and SQLDisconnect refused for ever).
TEST_F(ServerTransactionUnreported, EndsDoWhatTheySayChainedOrNot) {
    CheckEndsChainedOrNot();
}

}  // namespace
}  // namespace halvik::test
