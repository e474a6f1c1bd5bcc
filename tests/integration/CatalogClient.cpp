// Runs every catalog function through the unixODBC driver manager, forward-only and static, and
// reads every column of every row as SQL_C_CHAR; prints one line per call, "name rows". Run under
// valgrind's memcheck by tests/integration/catalog-memcheck.sh: the answers the driver makes in
// memory are built and read without a read of memory never written.
//
//   catalog_client "<connection string>"
//
// Exit status 0, or 2 with the failing call and its diagnostic on stderr.

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Prints the first diagnostic record of the handle and ends the process. The zeroed buffers keep
// the output well-formed when the handle has no record: the state and message then print as empty
// strings.
[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof(message), &length);
    std::fprintf(stderr, "%s failed: %s %s\n", what.c_str(), state, message);
    std::exit(2);
}

// The handle must be the one the call was made on, since ODBC keeps diagnostics per handle.
// SQL_SUCCESS_WITH_INFO and SQL_NO_DATA both pass, so a truncated value does not end the run.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        Fail(type, handle, what);
    }
}

// ODBC declares its input strings as non-const SQLCHAR*, so the cast drops const; use it for input
// arguments only.
SQLCHAR* Text(const char* text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text));
}

// Every value of the open result as text (its bytes summed, so that each one is used); the
// rows read.
size_t ReadAll(SQLHSTMT stmt, const std::string& what, unsigned& sum) {
    SQLSMALLINT columns = 0;
    Check(SQLNumResultCols(stmt, &columns), SQL_HANDLE_STMT, stmt, what);
    size_t rows = 0;
    // SQL_NO_DATA is tested here because Check lets it through; an error exits inside Check, so
    // the loop cannot repeat on a failing fetch.
    for (SQLRETURN rc = SQLFetch(stmt); rc != SQL_NO_DATA; rc = SQLFetch(stmt)) {
        Check(rc, SQL_HANDLE_STMT, stmt, what + " SQLFetch");
        for (SQLSMALLINT c = 1; c <= columns; ++c) {
            char value[256];
            SQLLEN length = 0;
            Check(SQLGetData(stmt, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, value, sizeof value, &length),
                  SQL_HANDLE_STMT, stmt, what + " SQLGetData");
            // For a null, length is SQL_NULL_DATA and the buffer holds no value. For a truncated
            // one, length may exceed the buffer: a 300-byte value reports 300, but only 255 bytes
            // and the terminator were stored, so the loop stops at 255.
            for (SQLLEN i = 0; length != SQL_NULL_DATA && i < length && i < SQLLEN{sizeof value} - 1; ++i) {
                sum += static_cast<unsigned char>(value[i]);
            }
        }
        ++rows;
    }
    // Closes the cursor but keeps the statement, which the next catalog call reuses.
    Check(SQLFreeStmt(stmt, SQL_CLOSE), SQL_HANDLE_STMT, stmt, what);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: catalog_client CONNECTION\n");
        return 1;
    }
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLHSTMT stmt = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The version must be set before a connection handle is allocated from the environment. The
    // number itself travels in the pointer argument.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    Check(SQLDriverConnect(dbc, nullptr, Text(argv[1]), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc, "SQLAllocHandle");
    // Order matters: cat_child references cat_parent, and the index needs cat_child. Together they
    // give the key, index and procedure calls below something to report.
    const char* setup[] = {
        "create table cat_parent (id int not null primary key, name varchar(20) null)",
        ("create table cat_child (id int not null primary key, parent int null references cat_parent (id), "
         "note text null)"),
        "create index cat_child_parent on cat_child (parent)",
        "create proc cat_proc @a int, @b varchar(10) output as select @b = 'x' return @a",
    };
    for (const char* sql : setup) {
        Check(SQLExecDirect(stmt, Text(sql), SQL_NTS), SQL_HANDLE_STMT, stmt, sql);
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    struct TCall {
        const char* Name;
        std::function<SQLRETURN(SQLHSTMT)> Run;
    };
    // A null name with length 0 leaves that argument unrestricted; SQL_NTS marks a null-terminated
    // one.
    const TCall calls[] = {
        {"SQLTables",
         [](SQLHSTMT s) { return SQLTables(s, nullptr, 0, nullptr, 0, Text("cat_%"), SQL_NTS, nullptr, 0); }},
        {"SQLTablesTypes",
         [](SQLHSTMT s) {
             return SQLTables(s, Text(""), 0, Text(""), 0, Text(""), 0, Text(SQL_ALL_TABLE_TYPES), SQL_NTS);
         }},
        {"SQLColumns",
         [](SQLHSTMT s) {
             return SQLColumns(s, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS, nullptr, 0);
         }},
        {"SQLPrimaryKeys",
         [](SQLHSTMT s) { return SQLPrimaryKeys(s, nullptr, 0, nullptr, 0, Text("cat_parent"), SQL_NTS); }},
        {"SQLForeignKeys",
         [](SQLHSTMT s) {
             // Only the primary key side is named, so this asks for the foreign keys that refer to
             // cat_parent, here the one in cat_child.
             return SQLForeignKeys(s, nullptr, 0, nullptr, 0, Text("cat_parent"), SQL_NTS, nullptr, 0,
                                   nullptr, 0, nullptr, 0);
         }},
        {"SQLStatistics",
         [](SQLHSTMT s) {
             // SQL_INDEX_ALL includes non-unique indexes; cat_child_parent is one, and
             // SQL_INDEX_UNIQUE would omit it.
             return SQLStatistics(s, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS, SQL_INDEX_ALL,
                                  SQL_QUICK);
         }},
        {"SQLSpecialColumns",
         [](SQLHSTMT s) {
             return SQLSpecialColumns(s, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS,
                                      SQL_SCOPE_SESSION, SQL_NULLABLE);
         }},
        {"SQLProcedures",
         [](SQLHSTMT s) { return SQLProcedures(s, nullptr, 0, nullptr, 0, Text("cat_proc"), SQL_NTS); }},
        {"SQLProcedureColumns",
         [](SQLHSTMT s) {
             return SQLProcedureColumns(s, nullptr, 0, nullptr, 0, Text("cat_proc"), SQL_NTS, nullptr, 0);
         }},
        {"SQLTablePrivileges",
         [](SQLHSTMT s) {
             return SQLTablePrivileges(s, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS);
         }},
        {"SQLColumnPrivileges",
         [](SQLHSTMT s) {
             return SQLColumnPrivileges(s, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS, Text("%"),
                                        SQL_NTS);
         }},
        {"SQLGetTypeInfo", [](SQLHSTMT s) { return SQLGetTypeInfo(s, SQL_ALL_TYPES); }},
    };
    unsigned sum = 0;
    // The cursor type can change only while no cursor is open, which ReadAll ensures by closing
    // each result.
    for (const SQLULEN cursor : {SQLULEN{SQL_CURSOR_FORWARD_ONLY}, SQLULEN{SQL_CURSOR_STATIC}}) {
        Check(SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursor), 0),
              SQL_HANDLE_STMT, stmt, "SQL_ATTR_CURSOR_TYPE");
        for (const TCall& call : calls) {
            Check(call.Run(stmt), SQL_HANDLE_STMT, stmt, call.Name);
            const size_t rows = ReadAll(stmt, call.Name, sum);
            std::printf("%s %s %zu\n", cursor == SQL_CURSOR_STATIC ? "static" : "forward", call.Name, rows);
        }
    }
    // The child goes before the parent its foreign key refers to. Dropping all three lets the next
    // run create the same names in this database.
    for (const char* sql : {"drop proc cat_proc", "drop table cat_child", "drop table cat_parent"}) {
        Check(SQLExecDirect(stmt, Text(sql), SQL_NTS), SQL_HANDLE_STMT, stmt, sql);
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    // Memcheck reports an undefined value once it decides a branch or reaches output, not when it
    // is merely copied or added. Printing the sum makes every byte added to it count.
    std::printf("sum %u\n", sum);
    // Handles are released from the inside out: the statement, the connection after its
    // disconnect, then the environment.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
