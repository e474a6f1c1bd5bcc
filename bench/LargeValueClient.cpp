// One large value through an ODBC driver (via the unixODBC driver manager), for bench/large.sh
// and the large-value test: prepares a table with a value of a given size, or reads it back
// with SQLGetData in pieces and prints what it cost.
//
//   large_value_client CONNECTION prepare TABLE TYPE BYTES     creates TABLE (id int, v TYPE null)
//                                                             with one row of BYTES bytes
//   large_value_client CONNECTION read TABLE CTYPE PIECE       reads v in pieces of PIECE bytes
//   large_value_client CONNECTION drop TABLE                   drops TABLE
//
// TYPE is image or text; CTYPE binary or char. The read prints "bytes seconds checksum
// peak_kb base_kb": the bytes read, the time from the execute to the last piece, an FNV-1a
// checksum of the bytes, the process's peak resident size (VmHWM) and its resident size
// before the execute (VmRSS), both in KB. Exit status 1 with a message on any failure.
// Built with the system compiler against the driver manager only (no project headers).

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    SQLCHAR state[6] = {};
    SQLCHAR text[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (handle != SQL_NULL_HANDLE) {
        SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof(text), &length);
    }
    std::fprintf(stderr, "%s failed: %s %s\n", what, state, text);
    std::exit(1);
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    if (!SQL_SUCCEEDED(rc)) {
        Fail(type, handle, what);
    }
}

// A line of /proc/self/status in KB ("VmHWM", "VmRSS").
long StatusKb(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

void Exec(SQLHSTMT stmt, const std::string& sql, bool mayFail = false) {
    const SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (!mayFail) {
        Check(rc == SQL_NO_DATA ? SQL_SUCCESS : rc, SQL_HANDLE_STMT, stmt, sql.c_str());
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 4 && std::string(argv[2]) == "drop")) {
        std::fprintf(stderr, "usage: %s CONNECTION prepare TABLE TYPE BYTES | read TABLE CTYPE PIECE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    const std::string table = argv[3];
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    Check(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(argv[1]), SQL_NTS, nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc, "connect");
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc, "statement");
    // No cut at the server's default text size (32 KB).
    Exec(stmt, "set textsize 2147483647");
    if (mode == "drop") {
        Exec(stmt, "drop table " + table);
    } else if (mode == "prepare") {
        const std::string bytes = argv[5];
        Exec(stmt, "drop table " + table, true);
        Exec(stmt, "create table " + table + " (id int, v " + argv[4] + " null)");
        // Random bytes (text: their hex digits), made by the server's storage engine.
        const std::string value = std::string(argv[4]) == "text"
                                      ? "substr(hex(randomblob(" + bytes + " / 2 + 1)), 1, " + bytes + ")"
                                      : "randomblob(" + bytes + ")";
        Exec(stmt, "insert into " + table + " values (1, " + value + ")");
    } else {
        const bool binary = std::string(argv[4]) == "binary";
        const SQLLEN piece = std::strtol(argv[5], nullptr, 10);
        std::vector<char> buffer(static_cast<size_t>(piece));
        const long base = StatusKb("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const std::string sql = "select v from " + table + " where id = 1";
        Check(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS),
              SQL_HANDLE_STMT, stmt, "select");
        Check(SQLFetch(stmt), SQL_HANDLE_STMT, stmt, "fetch");
        uint64_t hash = 14695981039346656037ull;
        uint64_t total = 0;
        for (;;) {
            SQLLEN indicator = 0;
            const SQLRETURN rc = SQLGetData(stmt, 1, binary ? SQL_C_BINARY : SQL_C_CHAR, buffer.data(), piece,
                                            &indicator);
            if (rc == SQL_NO_DATA) {
                break;
            }
            Check(rc, SQL_HANDLE_STMT, stmt, "SQLGetData");
            if (indicator == SQL_NULL_DATA) {
                break;
            }
            const SQLLEN room = binary ? piece : piece - 1;
            const size_t got = static_cast<size_t>(indicator == SQL_NO_TOTAL || indicator > room ? room : indicator);
            for (size_t i = 0; i < got; ++i) {
                hash = (hash ^ static_cast<uint8_t>(buffer[i])) * 1099511628211ull;
            }
            total += got;
            if (rc == SQL_SUCCESS) {
                break;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%llu %.3f %016llx %ld %ld\n", static_cast<unsigned long long>(total), seconds,
                    static_cast<unsigned long long>(hash), StatusKb("VmHWM"), base);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
