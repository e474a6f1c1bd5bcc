#pragma once

// A connection of the driver loaded in-process (its own ODBC functions, no driver manager)
// through a road of tests/integration/CancelRoads.h, with one statement.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"

namespace halvik::test {

// A connection through a path, with one statement.
class TSendConnection {
public:
    void Open(const std::string& keys) {
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, keys));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }
    ~TSendConnection() { Close(); }
    // SQLDisconnect and the frees; the time SQLDisconnect took.
    SendClock::duration Close() {
        if (Dbc == SQL_NULL_HDBC) {
            return {};
        }
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        Stmt = SQL_NULL_HSTMT;
        const auto start = SendClock::now();
        // Never refused (25000) over a conversation the connection still finishes (a connection
        // a pool's reset closed already says it is not connected, 08003).
        if (!SQL_SUCCEEDED(SQLDisconnect(Dbc))) {
            EXPECT_EQ(States(SQL_HANDLE_DBC, Dbc), std::vector<std::string>{"08003"});
        }
        const auto took = SendClock::now() - start;
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, Env);
        Dbc = SQL_NULL_HDBC;
        Env = SQL_NULL_HENV;
        return took;
    }
    SQLUINTEGER Dead() {
        SQLUINTEGER dead = 99;
        EXPECT_EQ(SQLGetConnectAttr(Dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
        return dead;
    }
    // `select 1` on the statement: its value, or the SQLSTATEs of its failure ("08S01").
    std::string SelectOne() {
        const auto failure = [this] {
            std::string states;
            for (const std::string& state : States(SQL_HANDLE_STMT, Stmt)) {
                states += (states.empty() ? "" : " ") + state;
            }
            return states;
        };
        SQLFreeStmt(Stmt, SQL_CLOSE);
        if (!SQL_SUCCEEDED(ExecDirect(Stmt, "select 1"))) {
            return failure();
        }
        SQLINTEGER value = 0;
        if (SQLFetch(Stmt) != SQL_SUCCESS ||
            SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr) != SQL_SUCCESS) {
            return failure();
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return std::to_string(value);
    }

    // `select 1` with a query time-out of `seconds`: its value or its SQLSTATEs, and the time
    // it took.
    std::pair<std::string, long long> SelectOneWithin(SQLULEN seconds) {
        SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
        const auto start = SendClock::now();
        std::string outcome = SelectOne();
        const long long took = MsBetween(start, SendClock::now());
        SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
        return {std::move(outcome), took};
    }
    // SQLEndTran with SQL_ATTR_CONNECTION_TIMEOUT at `seconds`: the SQLSTATEs of its failure (""
    // on success), and the time it took.
    std::pair<std::string, long long> EndTranWithin(SQLSMALLINT completion, SQLULEN seconds) {
        SQLSetConnectAttr(Dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
        const auto start = SendClock::now();
        const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, Dbc, completion);
        const long long took = MsBetween(start, SendClock::now());
        std::string states;
        if (!SQL_SUCCEEDED(rc)) {
            for (const std::string& state : States(SQL_HANDLE_DBC, Dbc)) {
                states += (states.empty() ? "" : " ") + state;
            }
        }
        SQLSetConnectAttr(Dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
        return {states, took};
    }
    // Manual commit with an insert of `value` into #pending (made here) before it.
    void BeginWorkWithAnInsert(int value) {
        ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "create table #pending (a int)")))
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        ASSERT_EQ(
            SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
        ASSERT_TRUE(
            SQL_SUCCEEDED(ExecDirect(Stmt, "insert into #pending values (" + std::to_string(value) + ")")))
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }

    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// The suites over a route (the case's Route): the test server, the path to it (a relay, and
// stunnel or an SSH server as the route needs), a connection through the path. A route the
// machine cannot make is skipped.
template <typename Suite, typename Case>
class TRouteSuite : public ServerSuite<Suite>, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(Suite::Server->IsRunning()) << Suite::Server->StartError();
        Path = std::make_unique<TSendPath>(this->GetParam().Route, *Suite::Server);
        if (!Path->SkipReason().empty()) {
            GTEST_SKIP() << Path->SkipReason();
        }
        ASSERT_NO_FATAL_FAILURE(Connection.Open(Path->Keys()));
    }
    TLinkProxy& Relay() { return Path->Relay(); }

    std::unique_ptr<TSendPath> Path;
    TSendConnection Connection;  // closed before the path's peers stop
};

}  // namespace halvik::test
