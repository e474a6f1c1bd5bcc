// Positioned writes over rows that the columns a WHERE clause can compare do not tell apart: a
// table without a key whose text or image column no condition compares, and a keyed table whose
// key the select list leaves out. Through the unixODBC driver manager and the driver against the
// test server, the server's rows read on a second connection: a write changes the row it names
// or nothing (SQL_ROW_ERROR with 01001), never another row, in autocommit mode, inside the
// application's transaction and in chained mode.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/TwoConnectionSuite.h"

namespace halvik::test {
namespace {

constexpr size_t AlikeRowset = 3;
constexpr SQLUSMALLINT Untouched = 99;

// A table whose rows 1 and 2 (in the cursor's order) agree in every column a WHERE clause can
// compare, and whose row 3 differs from both. "$t" in the texts stands for the table's name.
struct AlikeTable {
    const char* Name;
    const char* Definition;
    std::vector<std::string> Rows;     // values lists, in the cursor's order
    const char* Query;                 // the cursor's select; its first column is written
    const char* Contents;              // the whole table, as the second connection reads it
    std::vector<std::string> Before;   // Contents' rows, sorted
    const char* Written;               // the value an update gives row 3's first column
    std::vector<std::string> Updated;  // Contents after that update, sorted
    std::vector<std::string> Deleted;  // Contents after row 3 is deleted, sorted
};

const AlikeTable AlikeTables[] = {
    {"text column",
     "(a int not null, t text null)",
     {"(1, 'aaa')", "(1, 'bbb')", "(2, 'ccc')"},
     "select a, t from $t order by a",
     "select a, t from $t",
     {"1|aaa", "1|bbb", "2|ccc"},
     "7",
     {"1|aaa", "1|bbb", "7|ccc"},
     {"1|aaa", "1|bbb"}},
    {"image column",
     "(a int not null, i image null)",
     {"(1, 0xaa)", "(1, 0xbb)", "(2, 0xcc)"},
     "select a, i from $t order by a",
     "select a, i from $t",
     {"1|AA", "1|BB", "2|CC"},
     "7",
     {"1|AA", "1|BB", "7|CC"},
     {"1|AA", "1|BB"}},
    {"key not selected",
     "(id int primary key, v varchar(10) not null, o varchar(10) not null)",
     {"(1, 'a', 'x')", "(2, 'a', 'y')", "(3, 'c', 'z')"},
     "select v from $t order by o",
     "select id, v, o from $t",
     {"1|a|x", "2|a|y", "3|c|z"},
     "C",
     {"1|a|x", "2|a|y", "3|C|z"},
     {"1|a|x", "2|a|y"}},
};

std::string WithTable(std::string text, const std::string& table) {
    for (size_t at = text.find("$t"); at != std::string::npos; at = text.find("$t", at + table.size())) {
        text.replace(at, 2, table);
    }
    return text;
}

class PositionedAlikeRows : public TwoConnectionSuite<PositionedAlikeRows> {
public:
    static TestServerOptions SuiteOptions() { return {}; }

protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ConnectBoth("HalvikAlike", "pa_")); }

    std::vector<std::string> AllStates() {
        std::vector<std::string> lines;
        for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_STMT, Stmt)) {
            lines.push_back(record.State + " (" + std::to_string(record.Row) + "): " + record.Text);
        }
        return lines;
    }
    // The row numbers of the statement's diagnostic records of `state`.
    std::vector<SQLLEN> RowsWithState(const std::string& state) {
        std::vector<SQLLEN> rows;
        for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_STMT, Stmt)) {
            if (record.State == state) {
                rows.push_back(record.Row);
            }
        }
        return rows;
    }

    // The table's rows as the second connection reads them, sorted.
    std::vector<std::string> TableRows(const AlikeTable& table) {
        std::vector<std::string> rows = OtherRows(WithTable(table.Contents, Table));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    void OwnExec(const std::string& sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
        MustExecDirect(stmt, sql);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }

    // Makes the table (committed, on the second connection) and opens a cursor of type `cursor`
    // over it with bookmarks, its first column bound as text, the rowset of three fetched.
    void Open(const AlikeTable& table, SQLULEN cursor) {
        OtherExec(WithTable("create table $t ", Table) + table.Definition);
        for (const std::string& values : table.Rows) {
            OtherExec(WithTable("insert into $t values ", Table) + values);
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursor), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(AlikeRowset), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, Statuses, 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &Processed, 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, WithTable(table.Query, Table))))
            << ::testing::PrintToString(AllStates());
        ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, Marks, sizeof(Marks[0]), MarkInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_CHAR, Values, sizeof(Values[0]), ValueInd), SQL_SUCCESS);
        ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        ASSERT_EQ(Processed, AlikeRowset);
        for (size_t i = 0; i < AlikeRowset; ++i) {
            Read[i] = Values[i];
        }
    }
    void SetValue(size_t i, const std::string& value) {
        std::strcpy(Values[i], value.c_str());
        ValueInd[i] = SQL_NTS;
    }

    SQLUSMALLINT Statuses[AlikeRowset] = {};
    SQLULEN Processed = 0;
    SQLINTEGER Marks[AlikeRowset] = {};
    SQLLEN MarkInd[AlikeRowset] = {};
    char Values[AlikeRowset][21] = {};
    SQLLEN ValueInd[AlikeRowset] = {};
    std::string Read[AlikeRowset];  // the first column of each row as the first fetch read it
};

// Rows 1 and 2 are alike, row 3 stands alone. Each operation runs on a fresh table through a
// static cursor and through keyset-driven and dynamic requests (which run static over these
// queries): a row alike another is SQL_ROW_ERROR with 01001 and the table keeps it as it was;
// row 3 is written; the cursor then shows what the server holds.
TEST_F(PositionedAlikeRows, WritesTheNamedRowOrNone) {
    enum class Via { SetPos, Bookmarks };
    enum class Outcome { Unchanged, Updated, Deleted };
    struct Operation {
        const char* Name;
        Via How;
        SQLUSMALLINT Code;  // SQLSetPos's operation or SQLBulkOperations'
        SQLSETPOSIROW Row;  // SQLSetPos's row number
        SQLINTEGER Bookmarks[AlikeRowset];
        SQLRETURN Returns;
        SQLUSMALLINT Statuses[AlikeRowset];
        Outcome Table;
    };
    const Operation operations[] = {
        {"update row 2",
         Via::SetPos,
         SQL_UPDATE,
         2,
         {},
         SQL_ERROR,
         {Untouched, SQL_ROW_ERROR, Untouched},
         Outcome::Unchanged},
        {"delete row 2",
         Via::SetPos,
         SQL_DELETE,
         2,
         {},
         SQL_ERROR,
         {Untouched, SQL_ROW_ERROR, Untouched},
         Outcome::Unchanged},
        {"update row 3",
         Via::SetPos,
         SQL_UPDATE,
         3,
         {},
         SQL_SUCCESS,
         {Untouched, Untouched, SQL_ROW_UPDATED},
         Outcome::Updated},
        {"delete row 3",
         Via::SetPos,
         SQL_DELETE,
         3,
         {},
         SQL_SUCCESS,
         {Untouched, Untouched, SQL_ROW_DELETED},
         Outcome::Deleted},
        {"update the rowset",
         Via::SetPos,
         SQL_UPDATE,
         0,
         {},
         SQL_SUCCESS_WITH_INFO,
         {SQL_ROW_ERROR, SQL_ROW_ERROR, SQL_ROW_UPDATED},
         Outcome::Updated},
        {"update by bookmarks 2, 3",
         Via::Bookmarks,
         SQL_UPDATE_BY_BOOKMARK,
         0,
         {2, 3, 0},
         SQL_SUCCESS_WITH_INFO,
         {SQL_ROW_ERROR, SQL_ROW_UPDATED, SQL_ROW_NOROW},
         Outcome::Updated},
        {"delete by bookmarks 2, 3",
         Via::Bookmarks,
         SQL_DELETE_BY_BOOKMARK,
         0,
         {2, 3, 0},
         SQL_SUCCESS_WITH_INFO,
         {SQL_ROW_ERROR, SQL_ROW_DELETED, SQL_ROW_NOROW},
         Outcome::Deleted},
    };
    const std::string base = Table;
    int tables = 0;
    for (const AlikeTable& table : AlikeTables) {
        for (SQLULEN cursor : {SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC}) {
            for (const Operation& operation : operations) {
                SCOPED_TRACE(std::string(table.Name) + ", cursor " + std::to_string(cursor) + ": " +
                             operation.Name);
                Table = base + "_" + std::to_string(tables++);
                ASSERT_NO_FATAL_FAILURE(Open(table, cursor));
                SQLULEN opened = 0;
                EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, &opened, 0, nullptr), SQL_SUCCESS);
                EXPECT_EQ(opened, SQLULEN{SQL_CURSOR_STATIC});
                // Rows 1 and 2 (in the rowset, or named by bookmark at its slot) get a value of their
                // own, row 3 the table's.
                for (size_t i = 0; i < AlikeRowset; ++i) {
                    const SQLINTEGER named = operation.How == Via::Bookmarks ? operation.Bookmarks[i]
                                                                             : static_cast<SQLINTEGER>(i + 1);
                    SetValue(i, named == 3 ? table.Written : "9");
                    Marks[i] = operation.Bookmarks[i];
                    Statuses[i] = Untouched;
                }
                const SQLRETURN rc = operation.How == Via::SetPos
                                         ? SQLSetPos(Stmt, operation.Row, operation.Code, SQL_LOCK_NO_CHANGE)
                                         : SQLBulkOperations(Stmt, static_cast<SQLSMALLINT>(operation.Code));
                EXPECT_EQ(rc, operation.Returns) << ::testing::PrintToString(AllStates());
                std::vector<SQLLEN> failed;
                for (size_t i = 0; i < AlikeRowset; ++i) {
                    EXPECT_EQ(Statuses[i], operation.Statuses[i]) << "row " << i + 1;
                    if (operation.Statuses[i] == SQL_ROW_ERROR) {
                        failed.push_back(static_cast<SQLLEN>(i + 1));
                    }
                }
                EXPECT_EQ(RowsWithState("01001"), failed) << ::testing::PrintToString(AllStates());
                const std::vector<std::string>& expected =
                    operation.Table == Outcome::Unchanged ? table.Before
                    : operation.Table == Outcome::Updated ? table.Updated
                                                          : table.Deleted;
                EXPECT_EQ(TableRows(table), expected);
                // The cursor holds what the server kept: rows 1 and 2 as they were read.
                ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0)))
                    << ::testing::PrintToString(AllStates());
                EXPECT_EQ(std::string(Values[0]), Read[0]);
                EXPECT_EQ(std::string(Values[1]), Read[1]);
                if (operation.Table == Outcome::Deleted) {
                    EXPECT_EQ(Statuses[2], SQL_ROW_DELETED);
                } else {
                    EXPECT_EQ(std::string(Values[2]),
                              operation.Table == Outcome::Updated ? table.Written : Read[2]);
                }
            }
        }
    }
}

// The application's transaction and settings around such a write: its row limit (set rowcount 1
// would let a write that matched two rows pass as one), its open transaction (the refused write
// must not end it or undo the application's own writes in it; the written row goes with the
// application's commit or rollback), and chained mode. In autocommit mode the write leaves no
// transaction open.
TEST_F(PositionedAlikeRows, KeepsToTheApplicationsTransaction) {
    enum class Mode { Autocommit, ManualCommit, Chained };
    struct Case {
        const char* Name;
        Mode How;
        bool Commit;
        std::vector<std::string> After;
    };
    const std::vector<std::string> committed = {"1|aaa", "1|bbb", "5|eee", "7|ccc"};
    const std::vector<std::string> before = {"1|aaa", "1|bbb", "2|ccc"};
    const Case cases[] = {
        {"autocommit", Mode::Autocommit, true, {"1|aaa", "1|bbb", "7|ccc"}},
        {"manual commit, committed", Mode::ManualCommit, true, committed},
        {"manual commit, rolled back", Mode::ManualCommit, false, before},
        {"chained, committed", Mode::Chained, true, committed},
        {"chained, rolled back", Mode::Chained, false, before},
    };
    const AlikeTable& table = AlikeTables[0];
    const std::string base = Table;
    int tables = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Table = base + "_" + std::to_string(tables++);
        if (c.How == Mode::ManualCommit) {
            ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT,
                                        reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
                      SQL_SUCCESS);
        }
        if (c.How == Mode::Chained) {
            ASSERT_NO_FATAL_FAILURE(OwnExec("set chained on"));
        }
        ASSERT_NO_FATAL_FAILURE(Open(table, SQL_CURSOR_STATIC));
        if (c.How != Mode::Autocommit) {
            // A write of the application's own, in its transaction.
            ASSERT_NO_FATAL_FAILURE(OwnExec(WithTable("insert into $t values (5, 'eee')", Table)));
        }
        ASSERT_NO_FATAL_FAILURE(OwnExec("set rowcount 1"));
        SetValue(1, "9");
        EXPECT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(RowsWithState("01001"), std::vector<SQLLEN>{2}) << ::testing::PrintToString(AllStates());
        EXPECT_EQ(SQLSetPos(Stmt, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_ERROR)
            << ::testing::PrintToString(AllStates());
        // A statement the server refuses (a is NOT NULL) fails the row with the server's error.
        ValueInd[2] = SQL_NULL_DATA;
        EXPECT_EQ(SQLSetPos(Stmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(Statuses[2], SQL_ROW_ERROR);
        EXPECT_TRUE(RowsWithState("01001").empty()) << ::testing::PrintToString(AllStates());
        SetValue(2, "7");
        EXPECT_EQ(SQLSetPos(Stmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(OwnValue("select @@setrowcount"), "1");
        EXPECT_EQ(OwnValue("select @@trancount"), c.How == Mode::Autocommit ? "0" : "1");
        switch (c.How) {
            case Mode::Autocommit:
                break;
            case Mode::ManualCommit:
                EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, c.Commit ? SQL_COMMIT : SQL_ROLLBACK), SQL_SUCCESS);
                EXPECT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT,
                                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
                          SQL_SUCCESS);
                break;
            case Mode::Chained:
                ASSERT_NO_FATAL_FAILURE(OwnExec(c.Commit ? "commit" : "rollback"));
                ASSERT_NO_FATAL_FAILURE(OwnExec("set chained off"));
                break;
        }
        ASSERT_NO_FATAL_FAILURE(OwnExec("set rowcount 0"));
        EXPECT_EQ(TableRows(table), c.After);
    }
}

// FreeTDS's driver beside this one on the same tables: at TDS 5.0 it keeps the cursor
// forward-only (01S02) and answers SQLSetPos's update and delete with HYC00, so neither driver
// writes a row the application did not name.
TEST_F(PositionedAlikeRows, BesideFreeTds) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(
        ConnectFreeTds(env, dbc, Server->Host(), Server->Port(), Server->User(), Server->Password()));
    if (dbc == SQL_NULL_HDBC) {
        GTEST_SKIP() << "FreeTDS's ODBC driver (package tdsodbc) is not installed";
    }
    const std::string base = Table;
    int tables = 0;
    for (const AlikeTable& table : AlikeTables) {
        SCOPED_TRACE(table.Name);
        Table = base + "_" + std::to_string(tables++);
        ASSERT_NO_FATAL_FAILURE(Open(table, SQL_CURSOR_STATIC));
        SetValue(1, "9");
        EXPECT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
        EXPECT_EQ(RowsWithState("01001"), std::vector<SQLLEN>{2});

        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
        EXPECT_EQ(
            SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
            SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(States(SQL_HANDLE_STMT, stmt), std::vector<std::string>{"01S02"});
        SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(AlikeRowset), 0);
        char values[AlikeRowset][21] = {};
        SQLLEN ind[AlikeRowset] = {};
        ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(stmt, WithTable(table.Query, Table))));
        ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_CHAR, values, sizeof(values[0]), ind), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0)));
        std::strcpy(values[1], "9");
        ind[1] = SQL_NTS;
        for (SQLUSMALLINT operation : {SQL_UPDATE, SQL_DELETE}) {
            EXPECT_EQ(SQLSetPos(stmt, 2, operation, SQL_LOCK_NO_CHANGE), SQL_ERROR);
            EXPECT_EQ(States(SQL_HANDLE_STMT, stmt), std::vector<std::string>{"HYC00"});
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        EXPECT_EQ(TableRows(table), table.Before);
    }
    DisconnectDriver(env, dbc);
}

}  // namespace
}  // namespace halvik::test
