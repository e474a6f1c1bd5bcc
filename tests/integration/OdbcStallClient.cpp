// One ODBC call against a server that stalls, timed from the application's side: connects
// through the driver manager, executes a statement under a query time-out, then makes the call
// under test and, after it, one more call on the same connection. Prints one line:
//
//   exec=STATE call=STATE ms=N next=STATE next_ms=N
//
// where STATE is OK (success), NO_DATA, the first SQLSTATE of an error, or - (not made). The
// test runs it for this driver and for FreeTDS's, each run under a watchdog that kills a
// process whose call never returns.
//
//   odbc_stall_client CONNECTION-STRING SQL CALL [QUERY-TIMEOUT]
//
//   fetch       SQLFetch until it stops succeeding (the rows before the stall are read)
//   more        SQLMoreResults once, the current result's rows unread
//   close       SQLCloseCursor after one row
//   free        SQLFreeHandle(SQL_HANDLE_STMT) after one row
//   disconnect  SQLDisconnect after one row, the statement still holding its answer
//   describe    SQLNumResultCols of SQL prepared (SQLPrepare in place of the execution)
//   columns     SQLColumns of the table SQL names (no execution before it)
//   execute     SQLExecute of SQL prepared (the prepare reaches the server with it)
//   setpos      SQLSetPos(SQL_UPDATE) of the first row of SQL, a static cursor of two bound
//               columns (an int and a text)
//   bulkadd     SQLBulkOperations(SQL_ADD) of a row through the same cursor
//
// The next call: `select 1` on the statement (free: on a new one); after a disconnect,
// freeing the connection handle.

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libodbc.so\nleak:libodbcinst.so\nleak:libltdl.so\nleak:libtdsodbc.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;

std::string State(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        return "OK";
    }
    if (rc == SQL_NO_DATA) {
        return "NO_DATA";
    }
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[512];
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof(text), &length))) {
        return "rc" + std::to_string(rc);
    }
    std::fprintf(stderr, "%s %s\n", reinterpret_cast<const char*>(state), reinterpret_cast<const char*>(text));
    return reinterpret_cast<const char*>(state);
}

long long Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

SQLRETURN Exec(SQLHSTMT stmt, const char* sql) {
    std::string text = sql;
    return SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
}

// `select 1` read to its end.
std::string SelectOne(SQLHSTMT stmt) {
    SQLRETURN rc = Exec(stmt, "select 1");
    if (SQL_SUCCEEDED(rc)) {
        rc = SQLFetch(stmt);
    }
    const std::string state = State(SQL_HANDLE_STMT, stmt, rc);
    SQLCloseCursor(stmt);
    return state;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s CONNECTION-STRING SQL CALL [QUERY-TIMEOUT]\n",
                     argv[0]);
        return 2;
    }
    const std::string call = argv[3];
    const SQLULEN timeout = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string in = argv[1];
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, nullptr, 0,
                                    nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        std::printf("connect=%s\n", State(SQL_HANDLE_DBC, dbc, rc).c_str());
        return 1;
    }
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);

    // The row buffers of the positioned calls: the columns read, then written back or added.
    SQLINTEGER id = 0;
    SQLCHAR name[41] = {0};
    SQLLEN idLength = 0;
    SQLLEN nameLength = 0;
    const bool positioned = call == "setpos" || call == "bulkadd";
    if (positioned) {
        SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
        SQLSetStmtAttr(stmt, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_VALUES), 0);
        SQLBindCol(stmt, 1, SQL_C_SLONG, &id, 0, &idLength);
        SQLBindCol(stmt, 2, SQL_C_CHAR, name, sizeof(name), &nameLength);
    }
    std::string execState = "OK";
    if (call == "describe" || call == "execute") {
        std::string text = argv[2];
        execState = State(SQL_HANDLE_STMT, stmt,
                          SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS));
    } else if (call != "columns") {
        execState = State(SQL_HANDLE_STMT, stmt, Exec(stmt, argv[2]));
    }
    if (call != "fetch" && call != "more" && call != "describe" && call != "columns" && call != "execute" &&
        execState == "OK") {
        execState = State(SQL_HANDLE_STMT, stmt, SQLFetch(stmt));  // one row read
    }
    std::string callState = "-";
    std::string nextState = "-";
    long long callMs = 0;
    long long nextMs = 0;
    if (execState == "OK") {
        const auto start = Clock::now();
        if (call == "fetch") {
            while ((rc = SQLFetch(stmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            }
            callState = State(SQL_HANDLE_STMT, stmt, rc);
        } else if (call == "more") {
            callState = State(SQL_HANDLE_STMT, stmt, SQLMoreResults(stmt));
        } else if (call == "close") {
            callState = State(SQL_HANDLE_STMT, stmt, SQLCloseCursor(stmt));
        } else if (call == "free") {
            callState = State(SQL_HANDLE_STMT, stmt, SQLFreeHandle(SQL_HANDLE_STMT, stmt));
            stmt = SQL_NULL_HSTMT;
        } else if (call == "disconnect") {
            callState = State(SQL_HANDLE_DBC, dbc, SQLDisconnect(dbc));
        } else if (call == "describe") {
            SQLSMALLINT columns = 0;
            callState = State(SQL_HANDLE_STMT, stmt, SQLNumResultCols(stmt, &columns));
        } else if (call == "execute") {
            callState = State(SQL_HANDLE_STMT, stmt, SQLExecute(stmt));
        } else if (call == "setpos") {
            callState = State(SQL_HANDLE_STMT, stmt, SQLSetPos(stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE));
        } else if (call == "bulkadd") {
            id = -1;
            callState = State(SQL_HANDLE_STMT, stmt, SQLBulkOperations(stmt, SQL_ADD));
        } else if (call == "columns") {
            std::string table = argv[2];
            callState = State(SQL_HANDLE_STMT, stmt,
                              SQLColumns(stmt, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(table.data()),
                                         SQL_NTS, nullptr, 0));
        }
        callMs = Since(start);

        const auto next = Clock::now();
        if (call == "disconnect") {
            if (stmt != SQL_NULL_HSTMT && callState != "OK") {
                SQLFreeHandle(SQL_HANDLE_STMT, stmt);
                SQLDisconnect(dbc);
            }
            stmt = SQL_NULL_HSTMT;
            nextState = State(SQL_HANDLE_DBC, dbc, SQLFreeHandle(SQL_HANDLE_DBC, dbc));
            dbc = SQL_NULL_HDBC;
        } else {
            if (stmt == SQL_NULL_HSTMT) {
                SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
                SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0);
            } else {
                SQLFreeStmt(stmt, SQL_CLOSE);
                SQLFreeStmt(stmt, SQL_UNBIND);
            }
            nextState = SelectOne(stmt);
        }
        nextMs = Since(next);
    }
    std::printf("exec=%s call=%s ms=%lld next=%s next_ms=%lld\n", execState.c_str(), callState.c_str(), callMs,
                nextState.c_str(), nextMs);
    std::fflush(stdout);
    if (stmt != SQL_NULL_HSTMT) {
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    if (dbc != SQL_NULL_HDBC) {
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
