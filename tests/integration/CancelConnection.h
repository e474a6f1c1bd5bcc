#pragma once

// A connection of the driver loaded in-process (its own ODBC functions, no driver manager)
// through a road of tests/integration/CancelRoads.h, with one statement.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"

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
        SQLDisconnect(Dbc);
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

    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

}  // namespace halvik::test
