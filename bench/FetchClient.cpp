// Fetches one query through the unixODBC driver manager in one of three ways and prints
// "rows seconds checksum": bound columns with a row array, bound columns one row at a time,
// or SQLGetData per column. Used by bench/fetch.sh to compare drivers on the same data; the
// checksum (over the values as text, so that both drivers' C conversions are compared) must be
// the same for every driver. Under callgrind started with --instr-atstart=no only the execute
// and the fetch are counted (bench/fetch-budget.sh): not the connect, not the disconnect.
//
//   fetch_client "<connection string>" "<query>" array|row|getdata

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

namespace {

constexpr SQLULEN kArrayRows = 1000;
constexpr SQLLEN kCellBytes = 64;

[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof(message), &length);
    std::fprintf(stderr, "%s failed: %s %s\n", what, state, message);
    std::exit(2);
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    if (!SQL_SUCCEEDED(rc)) {
        Fail(type, handle, what);
    }
}

// FNV-1a over each value's text and its length (a NULL adds a marker).
struct TChecksum {
    uint64_t Value = 1469598103934665603ull;
    void Add(const char* data, SQLLEN length) {
        if (length == SQL_NULL_DATA) {
            Mix(0xFF);
            return;
        }
        for (SQLLEN i = 0; i < length; ++i) {
            Mix(static_cast<unsigned char>(data[i]));
        }
        Mix(0);
    }
    void Mix(unsigned char byte) {
        Value ^= byte;
        Value *= 1099511628211ull;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fetch_client CONNECTION QUERY array|row|getdata\n");
        return 1;
    }
    const std::string mode = argv[3];
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLHSTMT stmt = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    Check(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[1]), SQL_NTS, nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc, "SQLAllocHandle");

    CALLGRIND_START_INSTRUMENTATION;
    const auto start = std::chrono::steady_clock::now();
    Check(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(argv[2]), SQL_NTS), SQL_HANDLE_STMT, stmt, "SQLExecDirect");
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    const SQLULEN rowsPerFetch = mode == "array" ? kArrayRows : 1;
    std::vector<char> cells(static_cast<size_t>(columns) * rowsPerFetch * kCellBytes);
    std::vector<SQLLEN> lengths(static_cast<size_t>(columns) * rowsPerFetch);
    SQLULEN fetched = 0;
    if (mode != "getdata") {
        // Column-wise binding: column c's cells follow each other.
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowsPerFetch), 0);
        SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
        for (SQLSMALLINT c = 0; c < columns; ++c) {
            Check(SQLBindCol(stmt, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR,
                             &cells[static_cast<size_t>(c) * rowsPerFetch * kCellBytes], kCellBytes,
                             &lengths[static_cast<size_t>(c) * rowsPerFetch]),
                  SQL_HANDLE_STMT, stmt, "SQLBindCol");
        }
    }
    TChecksum sum;
    uint64_t rows = 0;
    while (true) {
        const SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) {
            break;
        }
        Check(rc, SQL_HANDLE_STMT, stmt, "SQLFetch");
        if (mode == "getdata") {
            for (SQLSMALLINT c = 0; c < columns; ++c) {
                SQLLEN length = 0;
                Check(SQLGetData(stmt, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR, cells.data(), kCellBytes,
                                 &length),
                      SQL_HANDLE_STMT, stmt, "SQLGetData");
                sum.Add(cells.data(), length);
            }
            ++rows;
            continue;
        }
        for (SQLULEN r = 0; r < fetched; ++r) {
            for (SQLSMALLINT c = 0; c < columns; ++c) {
                const size_t cell = static_cast<size_t>(c) * rowsPerFetch + r;
                sum.Add(&cells[cell * kCellBytes], lengths[cell]);
            }
        }
        rows += fetched;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("%llu %.4f %016llx\n", static_cast<unsigned long long>(rows), seconds,
                static_cast<unsigned long long>(sum.Value));
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
