/*
 * Pairs a constant table of catalog calls with a loop that plays them against a live statement and
 * compares return code, SQLSTATE and server traffic. Many rows break two rules at once, so the
 * expected state also pins which check comes first. The loop makes two passes, one per connection
 * setting, and all rows of a pass share one statement. Cursor and SQL_ATTR_METADATA_ID are
 * therefore put back into a known state before every call, and the trace is measured just before
 * it.
 */
#pragma once

// The argument checks of the catalog functions as a table, run both on the driver's exports
// directly and through the unixODBC driver manager (which answers some of them itself, before
// the driver: those cases are marked). Expected states are given once with
// AllowNullStringsInMetadata on (the default) and once with it off; "" is success.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "tests/support/OdbcDiag.h"
#include "tests/support/TestServer.h"

namespace halvik::test {

// Rows are filled by position, so swapping two of the neighbouring bools still compiles and
// silently changes the case. Call is a plain function pointer: its lambdas cannot capture, and
// anything known only at run time has to come in as a parameter.
struct TCatalogArgumentCase {
    const char* Name;
    bool MetadataId;
    // Leaves a `select 1` unfetched on the statement, so that the catalog call meets an open
    // cursor.
    bool OpenCursor;
    bool DriverManagerChecks;  // unixODBC answers this case itself
    // db: the server's database name, for the forms that must give a catalog.
    SQLRETURN (*Call)(SQLHSTMT statement, SQLCHAR* db);
    // Both states become a std::string in the loop, so success must be written as "" and not as a
    // null pointer.
    const char* Allowed;
    const char* Strict;
};

// The ODBC prototypes take non-const SQLCHAR* even for input, hence the const_cast. The text may
// be a literal, so a callee must not write through it.
inline SQLCHAR* CatalogText(const char* text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text));
}

// The tables the calls name: cat_types (column c), cat_parent, cat_child, owner dbo.
inline const TCatalogArgumentCase CatalogArgumentCases[] = {
    {"null required table before the cursor", false, true, false,
     [](SQLHSTMT s, SQLCHAR*) { return SQLPrimaryKeys(s, nullptr, 0, nullptr, 0, nullptr, 0); }, "HY009", "HY009"},
    {"SQLTables has no required table", false, true, false,
     [](SQLHSTMT s, SQLCHAR*) { return SQLTables(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); }, "24000",
     "24000"},
    {"cursor before a bad length", false, true, true,
     [](SQLHSTMT s, SQLCHAR*) {
         // -5 is neither a byte count nor SQL_NTS (-3). With the cursor open as well, 24000 shows
         // that the cursor is checked first.
         return SQLColumns(s, nullptr, 0, nullptr, 0, CatalogText("cat_types"), -5, nullptr, 0);
     },
     "24000", "24000"},
    {"IdentifierType before a bad length", false, false, false,
     [](SQLHSTMT s, SQLCHAR*) {
         // 3 is neither SQL_BEST_ROWID (1) nor SQL_ROWVER (2), and the length is bad too: HY097
         // must win.
         return SQLSpecialColumns(s, 3, nullptr, 0, nullptr, 0, CatalogText("cat_child"), -5, SQL_SCOPE_CURROW,
                                  SQL_NULLABLE);
     },
     "HY097", "HY097"},
    {"null table before IdentifierType", false, false, true,
     [](SQLHSTMT s, SQLCHAR*) {
         return SQLSpecialColumns(s, 3, nullptr, 0, nullptr, 0, nullptr, 0, SQL_SCOPE_CURROW, SQL_NULLABLE);
     },
     "HY009", "HY009"},
    {"SQLStatistics null table", false, false, false,
     [](SQLHSTMT s, SQLCHAR*) { return SQLStatistics(s, nullptr, 0, nullptr, 0, nullptr, 0, SQL_INDEX_ALL, SQL_QUICK); },
     "HY009", "HY009"},
    {"SQLColumnPrivileges null table", false, false, false,
     [](SQLHSTMT s, SQLCHAR*) { return SQLColumnPrivileges(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); },
     "HY009", "HY009"},
    {"SQLForeignKeys both tables null", false, false, false,
     [](SQLHSTMT s, SQLCHAR*) {
         return SQLForeignKeys(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
     },
     "HY009", "HY009"},
    {"SQLForeignKeys foreign table alone", false, false, false,
     [](SQLHSTMT s, SQLCHAR*) {
         // The counterpart of the row above: one of the two table names is enough.
         return SQLForeignKeys(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, CatalogText("cat_child"),
                               SQL_NTS);
     },
     "", ""},
    {"null names without METADATA_ID", false, false, false,
     [](SQLHSTMT s, SQLCHAR*) {
         return SQLColumns(s, nullptr, 0, nullptr, 0, CatalogText("cat_types"), SQL_NTS, nullptr, 0);
     },
     "", ""},
    {"METADATA_ID: null catalog", true, false, false,
     [](SQLHSTMT s, SQLCHAR*) {
         // The null catalog is refused under both settings, unlike the null schema and null column
         // below, which only the strict pass refuses.
         return SQLColumns(s, nullptr, 0, CatalogText("dbo"), SQL_NTS, CatalogText("cat_types"), SQL_NTS,
                           CatalogText("c"), SQL_NTS);
     },
     "HY009", "HY009"},
    {"METADATA_ID: null schema", true, false, false,
     [](SQLHSTMT s, SQLCHAR* db) {
         return SQLColumns(s, db, SQL_NTS, nullptr, 0, CatalogText("cat_types"), SQL_NTS, CatalogText("c"), SQL_NTS);
     },
     "", "HY009"},
    {"METADATA_ID: null column", true, false, false,
     [](SQLHSTMT s, SQLCHAR* db) {
         return SQLColumns(s, db, SQL_NTS, CatalogText("dbo"), SQL_NTS, CatalogText("cat_types"), SQL_NTS, nullptr,
                           0);
     },
     "", "HY009"},
    {"METADATA_ID: null table-type list", true, false, false,
     [](SQLHSTMT s, SQLCHAR* db) {
         // The type list is a value list and not an identifier, so METADATA_ID does not make null
         // an error here, even when strict.
         return SQLTables(s, db, SQL_NTS, CatalogText("dbo"), SQL_NTS, CatalogText("cat_types"), SQL_NTS, nullptr, 0);
     },
     "", ""},
    {"METADATA_ID: null foreign catalog", true, false, false,
     [](SQLHSTMT s, SQLCHAR* db) {
         // The primary side is complete, so HY009 can only come from the foreign catalog.
         return SQLForeignKeys(s, db, SQL_NTS, CatalogText("dbo"), SQL_NTS, CatalogText("cat_parent"), SQL_NTS,
                               nullptr, 0, CatalogText("dbo"), SQL_NTS, CatalogText("cat_child"), SQL_NTS);
     },
     "HY009", "HY009"},
    {"METADATA_ID: null procedure", true, false, false,
     [](SQLHSTMT s, SQLCHAR* db) { return SQLProcedures(s, db, SQL_NTS, CatalogText("dbo"), SQL_NTS, nullptr, 0); },
     "", "HY009"},
};

// Runs every case (but those unixODBC answers itself when driverManager is set) on the
// statement that connect(strict) gives, strict meaning AllowNullStringsInMetadata=No; a refused
// call must have sent nothing to server.
template <class Connect>
void RunCatalogArgumentCases(const TestServer& server, bool driverManager, Connect&& connect) {
    std::string database = server.Database();
    for (const bool strict : {false, true}) {
        const SQLHSTMT statement = connect(strict);
        for (const TCatalogArgumentCase& c : CatalogArgumentCases) {
            if (driverManager && c.DriverManagerChecks) {
                continue;
            }
            const std::string context = std::string(c.Name) + (strict ? " (strict)" : "");
            // A successful catalog call leaves its result set open; without this close the next
            // case would fail with 24000.
            SQLFreeStmt(statement, SQL_CLOSE);
            if (c.OpenCursor) {
                // A failed ASSERT returns from the whole function and drops the remaining cases,
                // while a failed EXPECT below lets the next case run.
                ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(statement, CatalogText("select 1"), SQL_NTS)));
            }
            // Set for false as well, because the attribute stays on the statement from one case to
            // the next.
            ASSERT_EQ(SQLSetStmtAttr(statement, SQL_ATTR_METADATA_ID,
                                     reinterpret_cast<SQLPOINTER>(c.MetadataId ? SQL_TRUE : SQL_FALSE), 0),
                      SQL_SUCCESS);
            // Taken after `select 1`, so that its own trace lines are not counted against the
            // catalog call.
            const size_t mark = server.TraceLines().size();
            const SQLRETURN rc = c.Call(statement, CatalogText(database.c_str()));
            // For "METADATA_ID: null schema" the first pass wants "" (success) and the second
            // HY009.
            const std::string want = strict ? c.Strict : c.Allowed;
            if (want.empty()) {
                EXPECT_TRUE(SQL_SUCCEEDED(rc)) << context << " "
                                               << ::testing::PrintToString(States(SQL_HANDLE_STMT, statement));
            } else {
                EXPECT_EQ(rc, SQL_ERROR) << context;
                // Compares the whole list, so a second diagnostic record fails the case too.
                EXPECT_EQ(States(SQL_HANDLE_STMT, statement), std::vector<std::string>{want}) << context;
                EXPECT_EQ(server.TraceLines().size(), mark) << context;
            }
        }
    }
}

}  // namespace halvik::test
