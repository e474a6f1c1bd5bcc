// Heap growth per connect through the unixODBC driver manager, with and without its connection
// pool, and with a new connection handle per connect or one handle reused. Each connect runs
// "select @@spid" so that the output shows whether the pool handed back the same server session.
// Usage: pool_leak_client CONNECTION-STRING pool|nopool new|reuse CONNECTS
// Prints: heap bytes in use after the warm-up and after CONNECTS more, bytes per connect, and the
// number of server sessions seen. unixODBC 2.3.11 pools only when odbcinst.ini's [ODBC] section
// says `Pooling = Yes` and the driver's section gives a CPTimeout ("pool" also asks for it by
// SQLSetEnvAttr, as pyodbc does); run it with the driver built without sanitizers (the tree's
// tests/libhalvik_budget_driver.so, or a plain build's driver), e.g.
//   ODBCSYSINI=DIR ODBCINSTINI=odbcinst.ini pool_leak_client
//     "DRIVER=Halvik;Server=127.0.0.1;Port=PORT;UID=sa;PWD=..." pool new 1000
#include <malloc.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

bool Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    if (SQL_SUCCEEDED(rc)) {
        return true;
    }
    SQLCHAR state[6] = {};
    SQLCHAR text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &length);
    std::fprintf(stderr, "%s failed: %s %s\n", what, state, text);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s CONNECTION-STRING pool|nopool new|reuse CONNECTS\n", argv[0]);
        return 2;
    }
    std::string connect = argv[1];
    const bool pool = std::strcmp(argv[2], "pool") == 0;
    const bool reuse = std::strcmp(argv[3], "reuse") == 0;
    const long connects = std::atol(argv[4]);
    constexpr long WarmUp = 20;
    if (pool && !SQL_SUCCEEDED(SQLSetEnvAttr(SQL_NULL_HENV, SQL_ATTR_CONNECTION_POOLING,
                                             reinterpret_cast<SQLPOINTER>(SQL_CP_ONE_PER_DRIVER), 0))) {
        std::fprintf(stderr, "pooling refused\n");
        return 1;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    std::vector<long> sessions;  // reserved now: its growth is not the heap's growth measured
    sessions.reserve(static_cast<size_t>(WarmUp + connects));
    size_t start = 0;
    for (long i = 0; i < WarmUp + connects; ++i) {
        if (i == WarmUp) {
            start = HeapInUse();
        }
        if (dbc == SQL_NULL_HDBC) {
            SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        }
        if (!Check(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connect.data()), SQL_NTS,
                                    nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
                   SQL_HANDLE_DBC, dbc, "connect")) {
            return 1;
        }
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        SQLINTEGER spid = 0;
        SQLLEN indicator = 0;
        if (Check(
                SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select @@spid")), SQL_NTS),
                SQL_HANDLE_STMT, stmt, "select") &&
            SQL_SUCCEEDED(SQLFetch(stmt)) &&
            SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &spid, 0, &indicator))) {
            sessions.push_back(spid);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        SQLDisconnect(dbc);
        if (!reuse) {
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            dbc = SQL_NULL_HDBC;
        }
    }
    const size_t end = HeapInUse();
    std::sort(sessions.begin(), sessions.end());
    sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
    std::printf(
        "%s %s: heap %zu -> %zu bytes over %ld connects: %ld bytes per connect; %zu server sessions\n",
        pool ? "pool" : "nopool", reuse ? "reuse" : "new", start, end, connects,
        (static_cast<long>(end) - static_cast<long>(start)) / connects, sessions.size());
    if (dbc != SQL_NULL_HDBC) {
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
