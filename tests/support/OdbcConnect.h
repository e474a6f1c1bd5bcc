#pragma once

// An ODBC 3 environment and a connection made by SQLDriverConnect (no prompt), through whatever
// ODBC functions the test links: the driver manager's or the driver's own.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"

namespace halvik::test {

// Allocates env and dbc and connects dbc with text; a failure is a fatal test failure naming the
// connection's SQLSTATEs (call it inside ASSERT_NO_FATAL_FAILURE).
inline void ConnectDriver(SQLHENV& env, SQLHDBC& dbc, std::string text) {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr,
                                          0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        std::string records;
        for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_DBC, dbc)) {
            records += record.State + " " + record.Text + "; ";
        }
        FAIL() << "SQLDriverConnect returned " << rc << ": " << records;
    }
}

// Connects FreeTDS's ODBC driver (TDS 5.0, UTF-8, the password encrypted) through the driver manager to a
// server at host:port, beside whatever connections of the built driver the test holds (the connection string
// names the driver's library). Leaves dbc null when FreeTDS is not installed; a failed connect is a fatal
// failure (call it inside ASSERT_NO_FATAL_FAILURE).
inline void ConnectFreeTds(SQLHENV& env, SQLHDBC& dbc, const std::string& host, uint16_t port,
                           const std::string& user, const std::string& password) {
    if (FreeTdsLibrary().empty()) {
        return;
    }
    ConnectDriver(env, dbc,
                  "DRIVER={" + FreeTdsLibrary() + "};SERVER=" + host + ";PORT=" + std::to_string(port) +
                      ";UID=" + user + ";PWD=" + password +
                      ";TDS_Version=5.0;ClientCharset=UTF-8;Encryption=require");
}

// Runs sql on stmt by SQLExecDirect.
inline SQLRETURN ExecDirect(SQLHSTMT stmt, const std::string& sql) {
    return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
}

// Runs sql, which must succeed (SQL_NO_DATA included), and closes its cursor; a failure is a
// fatal test failure naming the statement's SQLSTATEs (call it inside ASSERT_NO_FATAL_FAILURE).
inline void MustExecDirect(SQLHSTMT stmt, const std::string& sql) {
    const SQLRETURN rc = ExecDirect(stmt, sql);
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
        << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    SQLFreeStmt(stmt, SQL_CLOSE);
}

// Gives stmt's parameters `sets` values each (SQL_ATTR_PARAMSET_SIZE), the sets' statuses going
// to statuses and the count of sets processed to processed (null: not asked for).
inline void SetParamArray(SQLHSTMT stmt, size_t sets, SQLUSMALLINT* statuses, SQLULEN* processed) {
    EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(sets), 0),
              SQL_SUCCESS);
    EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, processed, 0), SQL_SUCCESS);
}

// Disconnects and frees what ConnectDriver allocated.
inline void DisconnectDriver(SQLHENV env, SQLHDBC dbc) {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// The session's database as the connection reports it: SQLGetInfo(SQL_DATABASE_NAME), or with
// `attribute` SQLGetConnectAttr(SQL_ATTR_CURRENT_CATALOG); a failed call gives "failed: " and the
// connection's SQLSTATEs.
inline std::string SessionDatabase(SQLHDBC dbc, bool attribute = false) {
    char name[128] = {};
    SQLSMALLINT infoLength = 0;
    SQLINTEGER attrLength = 0;
    const SQLRETURN rc = attribute
                             ? SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, name, sizeof(name), &attrLength)
                             : SQLGetInfo(dbc, SQL_DATABASE_NAME, name, sizeof(name), &infoLength);
    return rc == SQL_SUCCESS ? std::string(name) : "failed: " + ::testing::PrintToString(States(SQL_HANDLE_DBC, dbc));
}

}  // namespace halvik::test
