// Rows written through static, keyset-driven and dynamic cursors: SQLSetPos SQL_UPDATE,
// SQL_DELETE and SQL_ADD and SQLBulkOperations' add, update and delete by bookmark, through the
// unixODBC driver manager and the driver against the test server. Each case checks the server's rows afterwards (read on a
// second connection), the row statuses, the rows processed, the return code and the states.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestServer.h"
#include "tests/support/TwoConnectionSuite.h"

namespace halvik::test {
namespace {

constexpr size_t PositionedRowset = 3;

// One rowset row bound row-wise.
struct BoundRow {
    SQLINTEGER K;
    SQLLEN KInd;
    char V[21];
    SQLLEN VInd;
};

class PositionedWrite : public test::TwoConnectionSuite<PositionedWrite> {
public:
    static test::TestServerOptions SuiteOptions() { return {}; }

protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ConnectBoth("HalvikWrite", "pw_")); }

    std::string State() {
        const auto states = States(SQL_HANDLE_STMT, Stmt);
        return states.empty() ? "" : states.front();
    }
    // Every record as "state (row, column): text", for failure messages.
    std::vector<std::string> AllStates() {
        std::vector<std::string> lines;
        for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_STMT, Stmt)) {
            lines.push_back(record.State + " (" + std::to_string(record.Row) + ", " +
                            std::to_string(record.Column) + "): " + record.Text);
        }
        return lines;
    }

    std::string OtherValue(const std::string& sql) {
        const auto rows = OtherRows(sql);
        return rows.empty() ? "<none>" : rows.front();
    }

    // The table k int primary key, v varchar(20) null with rows k = 1..5, v = "v<k>"; with
    // another definition, its k and v get those rows.
    void MakeKeyedTable(const std::string& definition = "(k int primary key, v varchar(20) null)") {
        OtherExec("create table " + Table + " " + definition);
        for (int k = 1; k <= 5; ++k) {
            OtherExec("insert into " + Table + " (k, v) values (" + std::to_string(k) + ", 'v" + std::to_string(k) +
                      "')");
        }
    }

    // A cursor of type CursorType over `sql` (k and v its first two columns), rowset of three, k
    // and v bound row-wise or column-wise, the first rowset fetched. Bookmarks are the caller's
    // to switch on.
    void Open(const std::string& sql, bool rowWise) {
        RowWise = rowWise;
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(CursorType), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(PositionedRowset), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, Statuses, 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &Processed, 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, sql))) << ::testing::PrintToString(AllStates());
        if (rowWise) {
            ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_BIND_TYPE,
                                                     reinterpret_cast<SQLPOINTER>(sizeof(BoundRow)), 0)));
            ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, &Rows[0].K, 0, &Rows[0].KInd), SQL_SUCCESS);
            ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, Rows[0].V, sizeof(Rows[0].V), &Rows[0].VInd), SQL_SUCCESS);
        } else {
            ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_BIND_TYPE,
                                                     reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)));
            ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, Keys, 0, KeyInd), SQL_SUCCESS);
            ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, Values, sizeof(Values[0]), ValueInd), SQL_SUCCESS);
        }
        ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    }

    SQLINTEGER K(size_t i) const { return RowWise ? Rows[i].K : Keys[i]; }
    std::string V(size_t i) const { return RowWise ? Rows[i].V : Values[i]; }
    void SetK(size_t i, SQLINTEGER k) {
        (RowWise ? Rows[i].K : Keys[i]) = k;
        (RowWise ? Rows[i].KInd : KeyInd[i]) = sizeof(SQLINTEGER);
    }
    void SetV(size_t i, const std::string& v) {
        std::strcpy(RowWise ? Rows[i].V : Values[i], v.c_str());
        (RowWise ? Rows[i].VInd : ValueInd[i]) = SQL_NTS;
    }
    void SetVInd(size_t i, SQLLEN ind) { (RowWise ? Rows[i].VInd : ValueInd[i]) = ind; }

    // The cursor type the statement ran with (a keyset-driven or dynamic cursor over a table
    // without a key runs static).
    SQLULEN OpenedType() {
        SQLULEN type = 99;
        EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr), SQL_SUCCESS);
        return type;
    }

    // Runs body once per scrollable cursor type, each over a table of its own (the fixture's
    // table name with the type appended), on a statement closed and unbound.
    template <class Body>
    void ForEachScrollableCursor(Body body) {
        const std::string base = Table;
        for (SQLULEN cursor : {SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC}) {
            SCOPED_TRACE("cursor " + std::to_string(cursor));
            Table = base + "_" + std::to_string(cursor);
            CursorType = cursor;
            SQLFreeStmt(Stmt, SQL_CLOSE);
            SQLFreeStmt(Stmt, SQL_UNBIND);
            body();
        }
    }

    // A fresh table named `table` (MakeKeyedTable's rows) and a cursor of type CursorType with
    // bookmarks over it, k and v bound column-wise and the bookmarks in Marks, first rowset fetched.
    void OpenWithBookmarks(const std::string& table, const std::string& definition) {
        Table = table;
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        ASSERT_NO_FATAL_FAILURE(MakeKeyedTable(definition));
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0)));
        ASSERT_NO_FATAL_FAILURE(Open("select k, v from " + Table + " order by k", false));
        ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, Marks, sizeof(SQLINTEGER), MarkInd), SQL_SUCCESS);
    }

    SQLULEN CursorType = SQL_CURSOR_STATIC;
    bool RowWise = false;
    SQLUSMALLINT Statuses[PositionedRowset] = {};
    SQLULEN Processed = 0;
    SQLINTEGER Keys[PositionedRowset] = {};
    SQLLEN KeyInd[PositionedRowset] = {};
    char Values[PositionedRowset][21] = {};
    SQLLEN ValueInd[PositionedRowset] = {};
    BoundRow Rows[PositionedRowset] = {};
    SQLINTEGER Marks[PositionedRowset] = {};
    SQLLEN MarkInd[PositionedRowset] = {};
};

// The server's rows of the keyed table as "k|v", from the model after the operation.
std::vector<std::string> Expected(const std::map<int, std::string>& model) {
    std::vector<std::string> rows;
    for (const auto& [k, v] : model) {
        rows.push_back(std::to_string(k) + "|" + v);
    }
    return rows;
}

// The operation table: SQL_UPDATE, SQL_DELETE and SQL_ADD, each on one row (RowNumber 2) and on
// the rowset (RowNumber 0), with k and v bound row-wise and column-wise, on a static, a
// keyset-driven and a dynamic cursor, over a table with a primary key, one keyed by its identity
// column, one without a key, and one without a key but with a timestamp column (the cursor reads
// every column; only k and v are bound; without a key the cursor runs static).
TEST_F(PositionedWrite, SetPosOperations) {
    struct Kind {
        const char* Name;
        const char* Definition;
        const char* Columns;
        bool Keyed;
    };
    const Kind kinds[] = {
        {"primary key", "(k int primary key, v varchar(20) null)", "k, v", true},
        {"identity", "(id numeric(10,0) identity, k int, v varchar(20) null)", "k, v, id", true},
        {"no key", "(k int, v varchar(20) null, f float null)", "k, v, f", false},
        {"timestamp", "(k int, v varchar(20) null, ts timestamp)", "k, v, ts", false},
    };
    struct Case {
        const Kind* Table;
        SQLULEN Cursor;
        SQLUSMALLINT Operation;
        SQLSETPOSIROW Row;
        bool RowWise;
    };
    std::vector<Case> cases;
    for (const Kind& kind : kinds) {
        for (SQLULEN cursor : {SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC}) {
            for (SQLUSMALLINT operation : {SQL_UPDATE, SQL_DELETE, SQL_ADD}) {
                for (SQLSETPOSIROW row : {0, 2}) {
                    for (bool rowWise : {false, true}) {
                        cases.push_back({&kind, cursor, operation, row, rowWise});
                    }
                }
            }
        }
    }
    const std::string base = Table;
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(std::string(c.Table->Name) + ": cursor " + std::to_string(c.Cursor) + " operation " +
                     std::to_string(c.Operation) + " row " + std::to_string(c.Row) +
                     (c.RowWise ? " row-wise" : " column-wise"));
        Table = base + "_" + std::to_string(n);
        ASSERT_NO_FATAL_FAILURE(MakeKeyedTable(c.Table->Definition));
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        CursorType = c.Cursor;
        ASSERT_NO_FATAL_FAILURE(Open(std::string("select ") + c.Table->Columns + " from " + Table + " order by k", c.RowWise));
        EXPECT_EQ(OpenedType(), c.Table->Keyed ? c.Cursor : SQLULEN{SQL_CURSOR_STATIC});
        std::map<int, std::string> model;
        for (int k = 1; k <= 5; ++k) {
            model[k] = "v" + std::to_string(k);
        }
        const size_t first = c.Row == 0 ? 0 : c.Row - 1;
        const size_t last = c.Row == 0 ? PositionedRowset - 1 : c.Row - 1;
        SQLUSMALLINT expectedStatus = SQL_ROW_SUCCESS;
        for (size_t i = first; i <= last; ++i) {
            const int k = K(i);
            switch (c.Operation) {
                case SQL_UPDATE:
                    SetV(i, "u" + std::to_string(k));
                    model[k] = "u" + std::to_string(k);
                    expectedStatus = SQL_ROW_UPDATED;
                    break;
                case SQL_DELETE:
                    model.erase(k);
                    expectedStatus = SQL_ROW_DELETED;
                    break;
                default:
                    SetK(i, static_cast<SQLINTEGER>(10 + i));
                    SetV(i, "a" + std::to_string(10 + i));
                    model[static_cast<int>(10 + i)] = "a" + std::to_string(10 + i);
                    expectedStatus = SQL_ROW_ADDED;
                    break;
            }
        }
        for (size_t i = 0; i < PositionedRowset; ++i) {
            Statuses[i] = 99;
        }
        Processed = 77;
        ASSERT_EQ(SQLSetPos(Stmt, c.Row, c.Operation, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(OtherRows("select k, v from " + Table + " order by k"), Expected(model));
        for (size_t i = 0; i < PositionedRowset; ++i) {
            EXPECT_EQ(Statuses[i], i >= first && i <= last ? expectedStatus : 99) << i;
        }
        EXPECT_EQ(Processed, last - first + 1);
        SQLLEN count = -7;
        EXPECT_EQ(SQLRowCount(Stmt, &count), SQL_SUCCESS);
        EXPECT_EQ(count, static_cast<SQLLEN>(last - first + 1));
        // The cursor shows what it wrote: updated values, deleted rows as deleted.
        if (c.Operation != SQL_ADD) {
            ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0)));
            for (size_t i = first; i <= last; ++i) {
                if (c.Operation == SQL_DELETE) {
                    EXPECT_EQ(Statuses[i], SQL_ROW_DELETED) << i;
                } else {
                    EXPECT_EQ(V(i), "u" + std::to_string(K(i))) << i;
                }
            }
        }
    }
}

// The same operations by bookmark through SQLBulkOperations, on each scrollable cursor type; the
// bookmarks name rows across the result, not only the rowset fetched.
TEST_F(PositionedWrite, BulkOperationsByBookmark) {
    ForEachScrollableCursor([&] {
        MakeKeyedTable();
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0)));
        ASSERT_NO_FATAL_FAILURE(Open("select k, v from " + Table + " order by k", false));
        SQLINTEGER marks[PositionedRowset] = {};
        SQLLEN markInd[PositionedRowset] = {};
        ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, marks, sizeof(SQLINTEGER), markInd), SQL_SUCCESS);

        // Update rows 5 and 1 by bookmark; a bookmark of 0 is SQL_ROW_NOROW with 01S01.
        marks[0] = 5;
        marks[1] = 0;
        marks[2] = 1;
        SetK(0, 5);
        SetV(0, "b5");
        SetK(2, 1);
        SetV(2, "b1");
        EXPECT_EQ(SQLBulkOperations(Stmt, SQL_UPDATE_BY_BOOKMARK), SQL_SUCCESS_WITH_INFO)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(State(), "01S01");
        EXPECT_EQ(Statuses[0], SQL_ROW_UPDATED);
        EXPECT_EQ(Statuses[1], SQL_ROW_NOROW);
        EXPECT_EQ(Statuses[2], SQL_ROW_UPDATED);
        EXPECT_EQ(Processed, 2u);
        EXPECT_EQ(OtherRows("select k, v from " + Table + " order by k"),
                  (std::vector<std::string>{"1|b1", "2|v2", "3|v3", "4|v4", "5|b5"}));

        // Fetch by bookmark shows the values written.
        marks[1] = 4;
        ASSERT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_SUCCESS) << State();
        EXPECT_EQ(V(0), "b5");
        EXPECT_EQ(V(1), "v4");
        EXPECT_EQ(V(2), "b1");

        // Delete rows 4 and 1; then fetching them by bookmark reports them deleted.
        marks[0] = 4;
        marks[1] = 1;
        marks[2] = 0;
        EXPECT_EQ(SQLBulkOperations(Stmt, SQL_DELETE_BY_BOOKMARK), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Statuses[0], SQL_ROW_DELETED);
        EXPECT_EQ(Statuses[1], SQL_ROW_DELETED);
        EXPECT_EQ(OtherRows("select k from " + Table + " order by k"), (std::vector<std::string>{"2", "3", "5"}));
        marks[2] = 2;
        EXPECT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Statuses[0], SQL_ROW_DELETED);
        EXPECT_EQ(Statuses[1], SQL_ROW_DELETED);
        EXPECT_EQ(Statuses[2], SQL_ROW_SUCCESS);

        // Add three rows: each gets its bookmark, which then names it.
        for (size_t i = 0; i < PositionedRowset; ++i) {
            SetK(i, static_cast<SQLINTEGER>(20 + i));
            SetV(i, "n" + std::to_string(20 + i));
            marks[i] = 0;
        }
        ASSERT_EQ(SQLBulkOperations(Stmt, SQL_ADD), SQL_SUCCESS) << State();
        EXPECT_EQ(Processed, 3u);
        for (size_t i = 0; i < PositionedRowset; ++i) {
            EXPECT_EQ(Statuses[i], SQL_ROW_ADDED);
            EXPECT_EQ(marks[i], static_cast<SQLINTEGER>(6 + i));
        }
        EXPECT_EQ(OtherValue("select count(*) from " + Table + " where k >= 20"), "3");
        std::swap(marks[0], marks[2]);
        for (size_t i = 0; i < PositionedRowset; ++i) {
            SetK(i, -1);
        }
        ASSERT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_SUCCESS) << State();
        EXPECT_EQ(K(0), 22);
        EXPECT_EQ(K(1), 21);
        EXPECT_EQ(K(2), 20);
    });
}

// An added row of a table with an identity column shows the value the server gave it, and the
// bookmark SQL_ADD returned updates, fetches and deletes that row, on each scrollable cursor type.
TEST_F(PositionedWrite, AddedRowsCarryTheirIdentity) {
    ForEachScrollableCursor([&] {
        OtherExec("create table " + Table + " (id numeric(10,0) identity, v varchar(20) null)");
        OtherExec("insert into " + Table + " (v) values ('first')");
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0)));
        ASSERT_NO_FATAL_FAILURE(Open("select id, v from " + Table, false));
        SQLINTEGER marks[PositionedRowset] = {};
        SQLLEN markInd[PositionedRowset] = {};
        ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, marks, sizeof(SQLINTEGER), markInd), SQL_SUCCESS);
        // Only v is sent: the identity column is left to the server.
        for (size_t i = 0; i < PositionedRowset; ++i) {
            KeyInd[i] = SQL_COLUMN_IGNORE;
        }
        SetV(0, "x");
        SetV(1, "y");
        SetV(2, "z");
        ASSERT_EQ(SQLBulkOperations(Stmt, SQL_ADD), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        EXPECT_EQ(OtherRows("select id, v from " + Table + " order by id"),
                  (std::vector<std::string>{"1|first", "2|x", "3|y", "4|z"}));
        // Update the middle one by its bookmark, fetch all three, delete the last.
        const SQLINTEGER added[PositionedRowset] = {marks[0], marks[1], marks[2]};
        marks[0] = 0;
        marks[2] = 0;
        SetV(1, "y2");
        EXPECT_EQ(SQLBulkOperations(Stmt, SQL_UPDATE_BY_BOOKMARK), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Statuses[1], SQL_ROW_UPDATED);
        EXPECT_EQ(OtherValue("select v from " + Table + " where id = 3"), "y2");
        for (size_t i = 0; i < PositionedRowset; ++i) {
            marks[i] = added[i];
            KeyInd[i] = 0;
            Keys[i] = -1;
        }
        ASSERT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_SUCCESS) << State();
        EXPECT_EQ(Keys[0], 2);
        EXPECT_EQ(Keys[1], 3);
        EXPECT_EQ(Keys[2], 4);
        EXPECT_EQ(V(1), "y2");
        marks[0] = 0;
        marks[1] = 0;
        EXPECT_EQ(SQLBulkOperations(Stmt, SQL_DELETE_BY_BOOKMARK), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Statuses[2], SQL_ROW_DELETED);
        EXPECT_EQ(OtherRows("select id from " + Table + " order by id"), (std::vector<std::string>{"1", "2", "3"}));
    });
}

// A table without a key holding the same row three times: an update or delete changes exactly
// one of them, and the session's own row limit is back afterwards, also after a failed update.
TEST_F(PositionedWrite, KeylessDuplicatesChangeOneRow) {
    OtherExec("create table " + Table + " (k int not null, v varchar(20) null, f float null, r real null)");
    for (int i = 0; i < 3; ++i) {
        OtherExec("insert into " + Table + " values (1, 'same', 0.1, 0.375)");
    }
    ASSERT_NO_FATAL_FAILURE(Open("select k, v, f, r from " + Table, false));
    // The application's own limit on the cursor's connection.
    SQLHSTMT own = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &own), SQL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(MustExecDirect(own, "set rowcount 7"));
    SQLFreeHandle(SQL_HANDLE_STMT, own);

    SetV(1, "changed");
    ASSERT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherValue("select count(*) from " + Table + " where v = 'changed'"), "1");
    EXPECT_EQ(OwnValue("select @@setrowcount"), "7");
    // Float and real compare exactly as binary parameters: the same row again.
    SetV(1, "again");
    ASSERT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherRows("select v from " + Table + " order by v"),
              (std::vector<std::string>{"again", "same", "same"}));
    // k is NOT NULL: the update fails on the server, the limit still comes back.
    KeyInd[0] = SQL_NULL_DATA;
    EXPECT_EQ(SQLSetPos(Stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(Statuses[0], SQL_ROW_ERROR);
    EXPECT_EQ(OwnValue("select @@setrowcount"), "7");
    EXPECT_EQ(OtherValue("select count(*) from " + Table + " where v = 'same'"), "2");
    // Delete one of the two duplicates.
    ASSERT_EQ(SQLSetPos(Stmt, 3, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    EXPECT_EQ(OtherValue("select count(*) from " + Table), "2");
    EXPECT_EQ(OwnValue("select @@setrowcount"), "7");
}

// The row version is never written and not compared: on a keyless table with a timestamp
// column the same row is updated twice in a row, and an add leaves the column to the server.
TEST_F(PositionedWrite, RowVersionColumnIsNeverWritten) {
    OtherExec("create table " + Table + " (k int not null, v varchar(20) null, ts timestamp)");
    OtherExec("insert into " + Table + " (k, v) values (1, 'a')");
    OtherExec("insert into " + Table + " (k, v) values (2, 'b')");
    ASSERT_NO_FATAL_FAILURE(Open("select * from " + Table + " order by k", false));
    SQLCHAR version[PositionedRowset][8] = {};
    SQLLEN versionInd[PositionedRowset] = {};
    ASSERT_EQ(SQLBindCol(Stmt, 3, SQL_C_BINARY, version, sizeof(version[0]), versionInd), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0)));
    for (const char* value : {"a1", "a2"}) {
        SCOPED_TRACE(value);
        SetV(0, value);
        ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(OtherValue("select v from " + Table + " where k = 1"), value);
    }
    SetK(0, 3);
    SetV(0, "c");
    ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherValue("select count(*) from " + Table + " where k = 3 and ts is not null"), "1");
}

// Partial binding: a column left unbound keeps its server value on update (and SQLGetData reads
// it unchanged), gets its default on add; SQL_COLUMN_IGNORE leaves a bound column out; a bound
// SQL_NULL_DATA writes NULL.
TEST_F(PositionedWrite, OnlyBoundColumnsAreWritten) {
    OtherExec("create table " + Table +
              " (k int primary key, v varchar(20) null, w varchar(20) default 'dw' not null, n int null)");
    OtherExec("insert into " + Table + " values (1, 'v1', 'w1', 11)");
    OtherExec("insert into " + Table + " values (2, 'v2', 'w2', 22)");
    // k and v bound, w and n not.
    ASSERT_NO_FATAL_FAILURE(Open("select k, v, w, n from " + Table + " order by k", false));
    SetV(0, "v1x");
    ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherValue("select v, w, n from " + Table + " where k = 1"), "v1x|w1|11");
    ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
    char w[21] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 3, SQL_C_CHAR, w, sizeof(w), &ind))) << State();
    EXPECT_STREQ(w, "w1");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 2, SQL_C_CHAR, w, sizeof(w), &ind))) << State();
    EXPECT_STREQ(w, "v1x");

    // v ignored, NULL through the indicator of a second row: the first keeps v, the second loses it.
    SetVInd(0, SQL_COLUMN_IGNORE);
    SetVInd(1, SQL_NULL_DATA);
    ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherRows("select k, v, w from " + Table + " order by k"),
              (std::vector<std::string>{"1|v1x|w1", "2|-|w2"}));

    // An add of k alone: v NULL by its NULL_DATA, w its default, n NULL.
    SetK(0, 3);
    SetVInd(0, SQL_COLUMN_IGNORE);
    ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherValue("select k, v, w, n from " + Table + " where k = 3"), "3|-|dw|-");
    // The cursor shows the added row as the server holds it: w its default.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_ABSOLUTE, 3))) << State();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 3, SQL_C_CHAR, w, sizeof(w), &ind))) << State();
    EXPECT_STREQ(w, "dw");
}

// A row another connection changed or deleted after the fetch: the statement finds nothing, the
// row is SQL_ROW_ERROR with 01001; RowNumber 0 gives SQL_SUCCESS_WITH_INFO while one row
// succeeded, SQL_ERROR when none did.
TEST_F(PositionedWrite, RowsTheServerDidNotChangeAreErrors) {
    MakeKeyedTable();
    ASSERT_NO_FATAL_FAILURE(Open("select k, v from " + Table + " order by k", false));
    OtherExec("delete from " + Table + " where k = 2");
    SetV(1, "lost");
    EXPECT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "01001");
    EXPECT_EQ(Statuses[1], SQL_ROW_ERROR);
    EXPECT_EQ(Processed, 0u);

    SetV(0, "one");
    SetV(2, "three");
    EXPECT_EQ(SQLSetPos(Stmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(Statuses[0], SQL_ROW_UPDATED);
    EXPECT_EQ(Statuses[1], SQL_ROW_ERROR);
    EXPECT_EQ(Statuses[2], SQL_ROW_UPDATED);
    EXPECT_EQ(Processed, 2u);
    EXPECT_EQ(OtherRows("select k, v from " + Table + " where k <= 3 order by k"),
              (std::vector<std::string>{"1|one", "3|three"}));

    OtherExec("delete from " + Table + " where k <= 3");
    EXPECT_EQ(SQLSetPos(Stmt, 0, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    for (size_t i = 0; i < PositionedRowset; ++i) {
        EXPECT_EQ(Statuses[i], SQL_ROW_ERROR) << i;
    }
}

// States: SQL_ROW_IGNORE in the row-operation array skips a row of a rowset-wide call; a deleted
// row cannot be named again (HY109); bulk operations by bookmark without bookmarks are HY092;
// SQLBulkOperations without a cursor is HY010 or 24000 like SQLSetPos.
TEST_F(PositionedWrite, IgnoredRowsAndRefusals) {
    MakeKeyedTable();
    ASSERT_NO_FATAL_FAILURE(Open("select k, v from " + Table + " order by k", false));
    SQLUSMALLINT operations[PositionedRowset] = {SQL_ROW_PROCEED, SQL_ROW_IGNORE, SQL_ROW_PROCEED};
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_OPERATION_PTR, operations, 0)));
    ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    EXPECT_EQ(OtherRows("select k from " + Table + " order by k"), (std::vector<std::string>{"2", "4", "5"}));
    // The array applies to RowNumber 0 only.
    ASSERT_EQ(SQLSetPos(Stmt, 2, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << State();
    EXPECT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "HY109");
    EXPECT_EQ(SQLSetPos(Stmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(State(), "HY109");
    for (SQLSMALLINT operation : {SQL_UPDATE_BY_BOOKMARK, SQL_DELETE_BY_BOOKMARK}) {
        EXPECT_EQ(SQLBulkOperations(Stmt, operation), SQL_ERROR);
        EXPECT_EQ(State(), "HY092") << operation;
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_EQ(SQLBulkOperations(Stmt, SQL_ADD), SQL_ERROR);
    EXPECT_EQ(State(), "HY010");
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "update " + Table + " set v = 'w' where k = 4")));
    EXPECT_EQ(SQLBulkOperations(Stmt, SQL_ADD), SQL_ERROR);
    EXPECT_EQ(State(), "24000");
}

// Text and image columns: written from bound buffers by update and add, kept out of a keyless
// WHERE clause, and the cursor shows the values sent.
TEST_F(PositionedWrite, TextAndImageColumns) {
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "primary key" : "no key");
        Table = std::string("pw_lobs_") + (keyed ? "k" : "n");
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        OtherExec("create table " + Table + " (k int" + (keyed ? " primary key" : "") +
                  ", v varchar(20) null, t text null, i image null)");
        OtherExec("insert into " + Table + " values (1, 'v1', 'text one', 0x0102)");
        OtherExec("insert into " + Table + " values (2, 'v2', null, null)");
        ASSERT_NO_FATAL_FAILURE(Open("select k, v, t, i from " + Table + " order by k", false));
        char text[PositionedRowset][40] = {};
        SQLLEN textInd[PositionedRowset] = {};
        unsigned char image[PositionedRowset][8] = {};
        SQLLEN imageInd[PositionedRowset] = {};
        ASSERT_EQ(SQLBindCol(Stmt, 3, SQL_C_CHAR, text, sizeof(text[0]), textInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(Stmt, 4, SQL_C_BINARY, image, sizeof(image[0]), imageInd), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0)));
        EXPECT_STREQ(text[0], "text one");
        // Row 1 gets a new text, row 2 (NULLs so far) a text and an image.
        std::strcpy(text[0], "text changed");
        textInd[0] = SQL_NTS;
        imageInd[0] = SQL_COLUMN_IGNORE;
        std::strcpy(text[1], "text two");
        textInd[1] = SQL_NTS;
        image[1][0] = 0xAB;
        image[1][1] = 0xCD;
        imageInd[1] = 2;
        ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(OtherRows("select k, t, i from " + Table + " order by k"),
                  (std::vector<std::string>{"1|text changed|0102", "2|text two|ABCD"}));
        // An add with a text.
        SetK(0, 3);
        SetV(0, "v3");
        std::strcpy(text[0], "text three");
        textInd[0] = SQL_NTS;
        imageInd[0] = SQL_NULL_DATA;
        ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        EXPECT_EQ(OtherValue("select k, t, i from " + Table + " where k = 3"), "3|text three|-");
        // The cursor shows what was written.
        for (size_t i = 0; i < PositionedRowset; ++i) {
            text[i][0] = 0;
        }
        ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0)));
        EXPECT_STREQ(text[0], "text changed");
        EXPECT_STREQ(text[1], "text two");
        EXPECT_STREQ(text[2], "text three");
        EXPECT_EQ(imageInd[1], 2);
        EXPECT_EQ(image[1][1], 0xCD);
    }
}

// Columns bound for data at execution: SQL_UPDATE and SQL_ADD return SQL_NEED_DATA, SQLParamData
// names each value by its bound address, SQLPutData sends it (in pieces, or NULL), the last
// SQLParamData writes the rows. SQLCancel while values are awaited writes nothing.
TEST_F(PositionedWrite, DataAtExecution) {
    MakeKeyedTable();
    ASSERT_NO_FATAL_FAILURE(Open("select k, v from " + Table + " order by k", false));
    ValueInd[1] = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_NEED_DATA) << ::testing::PrintToString(AllStates());
    SQLPOINTER named = nullptr;
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_NEED_DATA);
    EXPECT_EQ(named, static_cast<SQLPOINTER>(Values[1]));
    ASSERT_EQ(SQLPutData(Stmt, const_cast<char*>("da"), 2), SQL_SUCCESS);
    ASSERT_EQ(SQLPutData(Stmt, const_cast<char*>("ta"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(Statuses[1], SQL_ROW_UPDATED);
    EXPECT_EQ(OtherValue("select v from " + Table + " where k = 2"), "data");

    // Rows 1 and 3 of an add wait for v (one of them NULL), row 2 has its value in the buffer.
    for (size_t i = 0; i < PositionedRowset; ++i) {
        SetK(i, static_cast<SQLINTEGER>(10 + i));
        SetV(i, "b" + std::to_string(10 + i));
    }
    ValueInd[0] = SQL_LEN_DATA_AT_EXEC(0);
    ValueInd[2] = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_NEED_DATA);
    // Nothing else runs on the statement meanwhile.
    EXPECT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0), SQL_ERROR);
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_NEED_DATA);
    EXPECT_EQ(named, static_cast<SQLPOINTER>(Values[0]));
    ASSERT_EQ(SQLPutData(Stmt, const_cast<char*>("first"), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_NEED_DATA);
    EXPECT_EQ(named, static_cast<SQLPOINTER>(Values[2]));
    ASSERT_EQ(SQLPutData(Stmt, nullptr, SQL_NULL_DATA), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(Stmt, &named), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherRows("select k, v from " + Table + " where k >= 10 order by k"),
              (std::vector<std::string>{"10|first", "11|b11", "12|-"}));
    for (size_t i = 0; i < PositionedRowset; ++i) {
        EXPECT_EQ(Statuses[i], SQL_ROW_ADDED) << i;
    }

    // Cancelled while waiting: nothing written, and the cursor still updates.
    ValueInd[0] = SQL_DATA_AT_EXEC;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0)));
    ValueInd[0] = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_NEED_DATA);
    ASSERT_EQ(SQLCancel(Stmt), SQL_SUCCESS);
    EXPECT_EQ(OtherValue("select v from " + Table + " where k = 1"), "v1");
    SetV(0, "after");
    ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(OtherValue("select v from " + Table + " where k = 1"), "after");
}

// Every bit SQLGetInfo claims for a static, keyset-driven or dynamic cursor names an operation
// that works on that cursor type: each runs on a fresh cursor over the keyed table (which keeps
// the type asked for) and succeeds; so does every SQL_POS_OPERATIONS bit. A forward-only cursor
// claims no positioned statement.
TEST_F(PositionedWrite, EveryClaimedOperationWorks) {
    SQLUINTEGER positioned = 0;
    ASSERT_EQ(SQLGetInfo(Dbc, SQL_POS_OPERATIONS, &positioned, sizeof(positioned), nullptr), SQL_SUCCESS);
    SQLUINTEGER locks = 0;
    ASSERT_EQ(SQLGetInfo(Dbc, SQL_LOCK_TYPES, &locks, sizeof(locks), nullptr), SQL_SUCCESS);
    EXPECT_EQ(locks, static_cast<SQLUINTEGER>(SQL_LCK_NO_CHANGE));

    SQLINTEGER marks[PositionedRowset] = {};
    SQLLEN markInd[PositionedRowset] = {};
    int tables = 0;
    // A fresh table and a cursor of type CursorType with bookmarks over it, first rowset fetched.
    const auto fresh = [&] {
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        Table = "pw_claims_" + std::to_string(tables++);
        MakeKeyedTable();
        SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0);
        Open("select k, v from " + Table + " order by k", false);
        EXPECT_EQ(OpenedType(), CursorType);
        SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, marks, sizeof(SQLINTEGER), markInd);
        for (size_t i = 0; i < PositionedRowset; ++i) {
            marks[i] = static_cast<SQLINTEGER>(i + 1);
        }
    };
    const auto setPos = [&](SQLUSMALLINT operation) {
        return [this, operation] { return SQLSetPos(Stmt, 1, operation, SQL_LOCK_NO_CHANGE); };
    };
    const auto bulk = [&](SQLSMALLINT operation) {
        return [this, operation] { return SQLBulkOperations(Stmt, operation); };
    };
    const auto scroll = [&](SQLSMALLINT orientation, SQLLEN offset) {
        return [this, orientation, offset] { return SQLFetchScroll(Stmt, orientation, offset); };
    };
    const auto addRows = [&] {
        for (size_t i = 0; i < PositionedRowset; ++i) {
            SetK(i, static_cast<SQLINTEGER>(30 + i));
        }
        return SQLBulkOperations(Stmt, SQL_ADD);
    };
    const std::map<SQLUINTEGER, std::function<SQLRETURN()>> ca1 = {
        {SQL_CA1_NEXT, scroll(SQL_FETCH_NEXT, 0)},
        {SQL_CA1_ABSOLUTE, scroll(SQL_FETCH_ABSOLUTE, 2)},
        {SQL_CA1_RELATIVE, scroll(SQL_FETCH_RELATIVE, 1)},
        {SQL_CA1_BOOKMARK, [&] { return SQLFetchScroll(Stmt, SQL_FETCH_BOOKMARK, 0); }},
        {SQL_CA1_LOCK_NO_CHANGE, setPos(SQL_POSITION)},
        {SQL_CA1_POS_POSITION, setPos(SQL_POSITION)},
        {SQL_CA1_POS_UPDATE, setPos(SQL_UPDATE)},
        {SQL_CA1_POS_DELETE, setPos(SQL_DELETE)},
        {SQL_CA1_POS_REFRESH, setPos(SQL_REFRESH)},
        {SQL_CA1_BULK_ADD, addRows},
        {SQL_CA1_BULK_UPDATE_BY_BOOKMARK, bulk(SQL_UPDATE_BY_BOOKMARK)},
        {SQL_CA1_BULK_DELETE_BY_BOOKMARK, bulk(SQL_DELETE_BY_BOOKMARK)},
        {SQL_CA1_BULK_FETCH_BY_BOOKMARK, bulk(SQL_FETCH_BY_BOOKMARK)},
    };
    const std::map<SQLUINTEGER, SQLUSMALLINT> pos = {{SQL_POS_POSITION, SQL_POSITION},
                                                     {SQL_POS_REFRESH, SQL_REFRESH},
                                                     {SQL_POS_UPDATE, SQL_UPDATE},
                                                     {SQL_POS_DELETE, SQL_DELETE},
                                                     {SQL_POS_ADD, SQL_ADD}};
    struct CursorInfo {
        SQLULEN Type;
        SQLUSMALLINT Info;
    };
    for (const CursorInfo& cursor : {CursorInfo{SQL_CURSOR_STATIC, SQL_STATIC_CURSOR_ATTRIBUTES1},
                                     CursorInfo{SQL_CURSOR_KEYSET_DRIVEN, SQL_KEYSET_CURSOR_ATTRIBUTES1},
                                     CursorInfo{SQL_CURSOR_DYNAMIC, SQL_DYNAMIC_CURSOR_ATTRIBUTES1}}) {
        SCOPED_TRACE("cursor " + std::to_string(cursor.Type));
        CursorType = cursor.Type;
        SQLUINTEGER claimed = 0;
        ASSERT_EQ(SQLGetInfo(Dbc, cursor.Info, &claimed, sizeof(claimed), nullptr), SQL_SUCCESS);
        EXPECT_NE(claimed & SQL_CA1_POS_UPDATE, 0u);
        SQLINTEGER fetchMark = 2;
        for (SQLUINTEGER bit = 1; bit != 0; bit <<= 1) {
            if ((claimed & bit) == 0) {
                continue;
            }
            SCOPED_TRACE("cursor attributes bit " + std::to_string(bit));
            const auto operation = ca1.find(bit);
            ASSERT_NE(operation, ca1.end()) << "a claim this test cannot check";
            ASSERT_NO_FATAL_FAILURE(fresh());
            SQLSetStmtAttr(Stmt, SQL_ATTR_FETCH_BOOKMARK_PTR, &fetchMark, 0);
            EXPECT_EQ(operation->second(), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        }
        for (SQLUINTEGER bit = 1; bit != 0; bit <<= 1) {
            if ((positioned & bit) == 0) {
                continue;
            }
            SCOPED_TRACE("SQL_POS_OPERATIONS bit " + std::to_string(bit));
            ASSERT_NE(pos.find(bit), pos.end()) << "a claim this test cannot check";
            ASSERT_NO_FATAL_FAILURE(fresh());
            SetK(0, 40);
            EXPECT_EQ(setPos(pos.at(bit))(), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        }
    }
    SQLUINTEGER value = 0;
    ASSERT_EQ(SQLGetInfo(Dbc, SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, &value, sizeof(value), nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, static_cast<SQLUINTEGER>(SQL_CA1_NEXT));
    // Only read-only concurrency is claimed, for every cursor type.
    for (SQLUSMALLINT info : {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2, SQL_STATIC_CURSOR_ATTRIBUTES2,
                              SQL_KEYSET_CURSOR_ATTRIBUTES2, SQL_DYNAMIC_CURSOR_ATTRIBUTES2}) {
        ASSERT_EQ(SQLGetInfo(Dbc, info, &value, sizeof(value), nullptr), SQL_SUCCESS);
        EXPECT_EQ(value & (SQL_CA2_LOCK_CONCURRENCY | SQL_CA2_OPT_ROWVER_CONCURRENCY | SQL_CA2_OPT_VALUES_CONCURRENCY |
                           SQL_CA2_SIMULATE_UNIQUE),
                  0u)
            << info;
    }
}

// In manual-commit mode every positioned and bulk write joins the connection's transaction,
// opened for it when none is: after SQLEndTran(SQL_COMMIT) with the static cursor kept open, and
// for a cursor opened under autocommit before autocommit was switched off. The second connection
// sees nothing of the write until SQLEndTran, and then what SQL_COMMIT kept or SQL_ROLLBACK
// undid. In autocommit each write is committed at once; inside the application's own BEGIN
// TRANSACTION it goes with that transaction, whose depth it leaves as it was. Each kept write
// counts its one row for SQLRowCount. Over a keyed table (one statement per row) and a keyless
// table with a text column (the checked batch, which must take its savepoint branch).
TEST_F(PositionedWrite, WritesJoinTheConnectionsTransaction) {
    enum class Road { KeptAcrossCommit, AutocommitSwitchedOff, Autocommit, OwnBegin };
    struct Operation {
        const char* Name;
        SQLSMALLINT Code;
        bool Bulk;
    };
    const Operation operations[] = {
        {"SQLSetPos update", SQL_UPDATE, false},
        {"SQLSetPos delete", SQL_DELETE, false},
        {"SQLSetPos add", SQL_ADD, false},
        {"bulk add", SQL_ADD, true},
        {"bulk update by bookmark", SQL_UPDATE_BY_BOOKMARK, true},
        {"bulk delete by bookmark", SQL_DELETE_BY_BOOKMARK, true},
    };
    struct Kind {
        const char* Name;
        const char* Definition;
    };
    const Kind kinds[] = {{"keyed", "(k int primary key, v varchar(20) null)"},
                          {"keyless with text", "(k int not null, v text null)"}};
    struct Ending {
        const char* Name;
        Road How;
        bool Commit;
    };
    const Ending endings[] = {
        {"kept across a commit, rolled back", Road::KeptAcrossCommit, false},
        {"kept across a commit, committed", Road::KeptAcrossCommit, true},
        {"autocommit switched off, rolled back", Road::AutocommitSwitchedOff, false},
        {"autocommit switched off, committed", Road::AutocommitSwitchedOff, true},
        {"autocommit", Road::Autocommit, true},
        {"own begin transaction, rolled back", Road::OwnBegin, false},
        {"own begin transaction, committed", Road::OwnBegin, true},
    };
    const std::vector<std::string> before = {"1|v1", "2|v2", "3|v3", "4|v4", "5|v5"};
    const auto setAutocommit = [&](SQLULEN on) {
        ASSERT_EQ(SQLSetConnectAttr(Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(on), 0),
                  SQL_SUCCESS);
    };
    const auto ownExec = [&](const std::string& sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
        MustExecDirect(stmt, sql);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    };
    const std::string base = Table;
    // The bulk operations act on the rowset's third row only.
    SQLUSMALLINT rowOperations[PositionedRowset] = {SQL_ROW_IGNORE, SQL_ROW_IGNORE, SQL_ROW_PROCEED};
    int tables = 0;
    for (const Kind& kind : kinds) {
        for (const Operation& operation : operations) {
            for (const Ending& ending : endings) {
                SCOPED_TRACE(std::string(kind.Name) + ", " + operation.Name + ", " + ending.Name);
                ASSERT_NO_FATAL_FAILURE(setAutocommit(
                    ending.How == Road::KeptAcrossCommit ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON));
                ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_OPERATION_PTR,
                                                         operation.Bulk ? rowOperations : nullptr, 0)));
                ASSERT_NO_FATAL_FAILURE(
                    OpenWithBookmarks(base + "_" + std::to_string(tables++), kind.Definition));
                Marks[2] = 3;
                switch (ending.How) {
                    case Road::KeptAcrossCommit:
                        ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
                        break;
                    case Road::AutocommitSwitchedOff:
                        ASSERT_NO_FATAL_FAILURE(setAutocommit(SQL_AUTOCOMMIT_OFF));
                        break;
                    case Road::OwnBegin:
                        ASSERT_NO_FATAL_FAILURE(ownExec("begin transaction"));
                        break;
                    case Road::Autocommit:
                        break;
                }
                std::vector<std::string> written = before;
                if (operation.Code == SQL_ADD) {
                    SetK(2, 13);
                    SetV(2, "a13");
                    written.push_back("13|a13");
                } else if (operation.Code == SQL_DELETE || operation.Code == SQL_DELETE_BY_BOOKMARK) {
                    written.erase(written.begin() + 2);
                } else {
                    SetV(2, "w3");
                    written[2] = "3|w3";
                }
                const SQLRETURN rc = operation.Bulk ? SQLBulkOperations(Stmt, operation.Code)
                                                    : SQLSetPos(Stmt, 3, operation.Code, SQL_LOCK_NO_CHANGE);
                ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(AllStates());
                SQLLEN count = -7;
                EXPECT_EQ(SQLRowCount(Stmt, &count), SQL_SUCCESS);
                EXPECT_EQ(count, 1);
                const bool manual =
                    ending.How == Road::KeptAcrossCommit || ending.How == Road::AutocommitSwitchedOff;
                // Until its transaction ends the write is the connection's own.
                EXPECT_EQ(OtherRows("select k, v from " + Table + " order by k"),
                          ending.How == Road::Autocommit ? written : before);
                EXPECT_EQ(OwnValue("select @@trancount"), ending.How == Road::Autocommit ? "0" : "1");
                if (manual) {
                    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, ending.Commit ? SQL_COMMIT : SQL_ROLLBACK),
                              SQL_SUCCESS);
                    ASSERT_NO_FATAL_FAILURE(setAutocommit(SQL_AUTOCOMMIT_ON));
                } else if (ending.How == Road::OwnBegin) {
                    ASSERT_NO_FATAL_FAILURE(ownExec(ending.Commit ? "commit" : "rollback"));
                }
                EXPECT_EQ(OwnValue("select @@trancount"), "0");
                EXPECT_EQ(OtherRows("select k, v from " + Table + " order by k"),
                          ending.Commit ? written : before);
            }
        }
    }
    SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_OPERATION_PTR, nullptr, 0);
}

// SQLRowCount after a write the server refused (the row changed behind the cursor: 01001) is
// 0, on a keyed and a keyless table, for SQLSetPos and the bulk update and delete by bookmark.
TEST_F(PositionedWrite, RowCountOfARefusedWriteIsZero) {
    const char* definitions[] = {"(k int primary key, v varchar(20) null)", "(k int not null, v text null)"};
    const std::string base = Table;
    int tables = 0;
    for (const char* definition : definitions) {
        for (const bool bulk : {false, true}) {
            for (const SQLSMALLINT operation : {SQL_UPDATE, SQL_DELETE}) {
                SCOPED_TRACE(std::string(definition) + (bulk ? " bulk " : " SQLSetPos ") +
                             std::to_string(operation));
                ASSERT_NO_FATAL_FAILURE(OpenWithBookmarks(base + "_" + std::to_string(tables++), definition));
                OtherExec("delete from " + Table + " where k = 2");
                Marks[0] = 2;
                Marks[1] = 0;
                Marks[2] = 0;
                SetV(0, "w2");
                const SQLRETURN rc =
                    bulk ? SQLBulkOperations(Stmt, operation == SQL_UPDATE ? SQL_UPDATE_BY_BOOKMARK
                                                                           : SQL_DELETE_BY_BOOKMARK)
                         : SQLSetPos(Stmt, 2, operation, SQL_LOCK_NO_CHANGE);
                EXPECT_TRUE(rc == SQL_ERROR || rc == SQL_SUCCESS_WITH_INFO) << rc;
                std::vector<std::string> states;
                for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_STMT, Stmt)) {
                    states.push_back(record.State);
                }
                EXPECT_NE(std::find(states.begin(), states.end(), "01001"), states.end())
                    << ::testing::PrintToString(AllStates());
                SQLLEN count = -7;
                EXPECT_EQ(SQLRowCount(Stmt, &count), SQL_SUCCESS);
                EXPECT_EQ(count, 0);
            }
        }
    }
}

}  // namespace
}  // namespace halvik::test
