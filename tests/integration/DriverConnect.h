#pragma once

// One SQLDriverConnect of the built driver through the driver manager, as the driver tests of
// the secure transports (TLS, SSH) make it: its diagnostics, how long it took and the answer
// of `select 4242` when it connected; and the logins the test server saw.

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/TestServer.h"

namespace halvik::test {

struct TConnectResult {
    SQLRETURN Return = SQL_ERROR;
    std::vector<TDiagRecord> Records;
    std::chrono::milliseconds Took{0};
    int Answer = 0;  // of `select 4242`; 0 when not connected
    std::string FirstState() const { return Records.empty() ? std::string() : Records[0].State; }
    std::string Text() const {
        std::string text;
        for (const TDiagRecord& r : Records) {
            text += r.State + " " + r.Text + "\n";
        }
        return text;
    }
};

// Connects with the connection string `text`, runs `select 4242` when connected, and
// disconnects. `answer`, when given, gets the query's value too.
inline TConnectResult ConnectWith(std::string text, int* answer = nullptr) {
    TConnectResult result;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    const auto start = std::chrono::steady_clock::now();
    result.Return = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, nullptr, 0,
                                     nullptr, SQL_DRIVER_NOPROMPT);
    result.Took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.Records = DiagRecords(SQL_HANDLE_DBC, dbc);
    if (SQL_SUCCEEDED(result.Return)) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        SQLINTEGER value = 0;
        SQLLEN indicator = 0;
        if (SQL_SUCCEEDED(ExecDirect(stmt, "select 4242")) && SQLFetch(stmt) == SQL_SUCCESS &&
            SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, &indicator))) {
            result.Answer = value;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    if (answer != nullptr) {
        *answer = result.Answer;
    }
    return result;
}

// The LOGIN lines of the server's trace.
inline size_t CountLogins(const TestServer& server) {
    size_t n = 0;
    for (const std::string& line : server.TraceLines()) {
        n += line.rfind("LOGIN", 0) == 0 ? 1 : 0;
    }
    return n;
}

}  // namespace halvik::test
