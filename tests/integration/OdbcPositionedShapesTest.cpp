// Positioned writes over result shapes that put the updating table's columns under other names,
// in other places or beside other tables' rows: labels equal to other base columns, swapped
// labels, expressions, a join, a self-join, ORDER BY an alias, a keyless table with duplicate
// rows. For every shape, cursor type and operation a model of the updating table predicts the
// server's rows: exactly the row fetched changes, in the column bound. A keyset-driven or dynamic
// cursor either keeps its type and shows every row as a static read does, or runs static with
// 01S02.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestServer.h"
#include "tests/support/TwoConnectionSuite.h"

namespace halvik::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr SQLUSMALLINT MaxColumns = 3;

// One result shape. Columns names, per result column, the updating table's column it shows
// ("" for an expression or another table's column); Write is the result column written; Key the
// updating table's key column ("" for a table without a key).
struct Shape {
    const char* Name;
    std::vector<std::string> Setup;  // {T} stands for the case's table prefix
    std::string Query;
    std::string Table;                  // the updating table (with {T})
    std::vector<std::string> Base;      // its columns, in the order the model keeps them
    std::vector<std::string> Columns;   // per result column
    size_t Write;
    std::string Key;
};

std::string Expand(std::string text, const std::string& prefix) {
    for (size_t at = text.find("{T}"); at != std::string::npos; at = text.find("{T}", at)) {
        text.replace(at, 3, prefix);
    }
    return text;
}

// The rows as text; in order only where the query orders them.
std::vector<std::string> Joined(const Rows& rows, bool ordered = false) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += (c > 0 ? "|" : "") + row[c];
        }
        out.push_back(line);
    }
    if (!ordered) {
        std::sort(out.begin(), out.end());
    }
    return out;
}

// The tables: {T}k keyed, its labels' names taken from each other; {T}j with 40 rows for the
// key 1 of {T}k (more than one range of a keyed cursor's reads) and one for 2; {T}n keyless
// with a duplicate row.
std::vector<std::string> Tables() {
    std::vector<std::string> setup = {
        "create table {T}k (id int primary key, b int)",
        "insert into {T}k values (1, 2)",
        "insert into {T}k values (2, 1)",
        "insert into {T}k values (3, 3)",
        "create table {T}j (pid int, v varchar(10), jid int primary key)",
        "insert into {T}j values (2, 'w01', 0)",
        "create table {T}n (a int, b int)",
        "insert into {T}n values (1, 1)",
        "insert into {T}n values (1, 1)",
        "insert into {T}n values (2, 2)",
    };
    for (int n = 1; n <= 40; ++n) {
        const std::string number = std::to_string(n);
        setup.push_back("insert into {T}j values (1, 'v" + std::string(n < 10 ? "0" : "") + number + "', " + number +
                        ")");
    }
    return setup;
}

const std::vector<Shape>& Shapes() {
    static const std::vector<std::string> labelled = Tables();
    static const std::vector<Shape> shapes = {
        {"label equal to the key's name", labelled, "select b as id, id as k from {T}k", "{T}k", {"id", "b"},
         {"b", "id"}, 0, "id"},
        {"swapped labels", labelled, "select id as b, b as id from {T}k", "{T}k", {"id", "b"}, {"id", "b"}, 1,
         "id"},
        {"expression labelled as the key", labelled, "select convert(int, b + 1) as id, id as k, b from {T}k", "{T}k",
         {"id", "b"}, {"", "id", "b"}, 2, "id"},
        {"join repeating the key", labelled,
         "select {T}k.id, {T}j.v from {T}k, {T}j where {T}k.id = {T}j.pid", "{T}k", {"id", "b"}, {"id", ""}, 0,
         "id"},
        {"self-join", labelled, "select a.id, a.b from {T}k a, {T}k c where a.id = c.b", "{T}k", {"id", "b"},
         {"id", "b"}, 1, "id"},
        {"ORDER BY an alias", labelled, "select b as id, id as k from {T}k order by k", "{T}k", {"id", "b"},
         {"b", "id"}, 0, "id"},
        {"ORDER BY a label hiding a column", labelled, "select b as id, id as k from {T}k order by id desc", "{T}k",
         {"id", "b"}, {"b", "id"}, 0, "id"},
        {"ORDER BY an expression's alias", labelled,
         "select convert(int, 10 - b) as e, id as k, b from {T}k order by e", "{T}k", {"id", "b"}, {"", "id", "b"},
         2, "id"},
        {"keyless duplicates", labelled, "select a, b from {T}n", "{T}n", {"a", "b"}, {"a", "b"}, 1, ""},
    };
    return shapes;
}

class PositionedShapes : public test::TwoConnectionSuite<PositionedShapes> {
public:
    static test::TestServerOptions SuiteOptions() { return {}; }

protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ConnectBoth("HalvikShapes", "ps_")); }

    std::vector<std::string> StmtStates() {
        std::vector<std::string> lines;
        for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_STMT, Stmt)) {
            lines.push_back(record.State + ": " + record.Text);
        }
        return lines;
    }

    // The rows of a query read on the second connection (forward-only), NULL as "-".
    Rows OtherRows(const std::string& sql) {
        Rows rows;
        EXPECT_TRUE(SQL_SUCCEEDED(ExecDirect(OtherStmt, sql))) << sql;
        SQLSMALLINT columns = 0;
        SQLNumResultCols(OtherStmt, &columns);
        while (SQL_SUCCEEDED(SQLFetch(OtherStmt))) {
            std::vector<std::string> row;
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                char text[64] = {};
                SQLLEN ind = 0;
                SQLGetData(OtherStmt, c, SQL_C_CHAR, text, sizeof(text), &ind);
                row.push_back(ind == SQL_NULL_DATA ? "-" : text);
            }
            rows.push_back(row);
        }
        SQLCloseCursor(OtherStmt);
        return rows;
    }

    // The updating table as the model keeps it: its columns in the shape's order.
    Rows TableRows(const Shape& shape, const std::string& prefix) {
        std::string list;
        for (const std::string& column : shape.Base) {
            list += (list.empty() ? "" : ", ") + column;
        }
        return OtherRows("select " + list + " from " + Expand(shape.Table, prefix));
    }

    SQLULEN CursorType = SQL_CURSOR_STATIC;
    SQLINTEGER Bookmark = 0;
    SQLLEN BookmarkInd = 0;
    char Values[MaxColumns][32] = {};
    SQLLEN Ind[MaxColumns] = {};
};

// The model's row the fetched one shows: by key, or (keyless) by every column the result shows.
size_t ModelRow(const Shape& shape, const Rows& model, const std::vector<std::string>& fetched) {
    for (size_t r = 0; r < model.size(); ++r) {
        bool same = true;
        for (size_t c = 0; c < shape.Columns.size(); ++c) {
            const std::string& base = shape.Columns[c];
            if (base.empty() || (!shape.Key.empty() && base != shape.Key)) {
                continue;
            }
            const size_t at = std::find(shape.Base.begin(), shape.Base.end(), base) - shape.Base.begin();
            same = same && model[r][at] == fetched[c];
        }
        if (same) {
            return r;
        }
    }
    ADD_FAILURE() << "the fetched row is no row of the table";
    return 0;
}

enum class Operation { opUpdate, opDelete, opUpdateByBookmark };

TEST_F(PositionedShapes, WritesReachTheRowFetchedAndKeyedCursorsShowEachRowsValues) {
    const Operation operations[] = {Operation::opUpdate, Operation::opDelete, Operation::opUpdateByBookmark};
    int number = 0;
    for (const Shape& shape : Shapes()) {
        for (SQLULEN cursor : {SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC}) {
            for (Operation operation : operations) {
                SCOPED_TRACE(std::string(shape.Name) + ", cursor " + std::to_string(cursor) + ", operation " +
                             std::to_string(static_cast<int>(operation)));
                const std::string prefix = "ps" + std::to_string(number++);
                for (const std::string& sql : shape.Setup) {
                    ASSERT_NO_FATAL_FAILURE(OtherExec(Expand(sql, prefix)));
                }
                const std::string query = Expand(shape.Query, prefix);
                const bool ordered = query.find("order by") != std::string::npos;
                const std::vector<std::string> expectedRows = Joined(OtherRows(query), ordered);
                Rows model = TableRows(shape, prefix);

                SQLFreeStmt(Stmt, SQL_CLOSE);
                SQLFreeStmt(Stmt, SQL_UNBIND);
                ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE,
                                                         reinterpret_cast<SQLPOINTER>(cursor), 0)));
                ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS,
                                                         reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0)));
                const SQLRETURN executed = ExecDirect(Stmt, query);
                const auto states = StmtStates();
                ASSERT_TRUE(SQL_SUCCEEDED(executed)) << ::testing::PrintToString(states);
                SQLULEN opened = 99;
                ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, &opened, 0, nullptr), SQL_SUCCESS);
                if (opened != cursor) {
                    EXPECT_EQ(opened, SQLULEN{SQL_CURSOR_STATIC});
                    EXPECT_EQ(executed, SQL_SUCCESS_WITH_INFO);
                    EXPECT_TRUE(!states.empty() && states.front().rfind("01S02", 0) == 0)
                        << ::testing::PrintToString(states);
                }
                // The cursor's rows, one rowset of one row at a time, are the query's rows.
                ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, &Bookmark, sizeof Bookmark, &BookmarkInd),
                          SQL_SUCCESS);
                for (SQLUSMALLINT c = 0; c < shape.Columns.size(); ++c) {
                    ASSERT_EQ(SQLBindCol(Stmt, c + 1, SQL_C_CHAR, Values[c], sizeof Values[c], &Ind[c]),
                              SQL_SUCCESS);
                }
                Rows seen;
                while (true) {
                    const SQLRETURN rc = SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0);
                    if (rc == SQL_NO_DATA) {
                        break;
                    }
                    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(StmtStates());
                    std::vector<std::string> row;
                    for (size_t c = 0; c < shape.Columns.size(); ++c) {
                        row.push_back(Ind[c] == SQL_NULL_DATA ? "-" : Values[c]);
                    }
                    seen.push_back(row);
                }
                EXPECT_EQ(Joined(seen, ordered), expectedRows);

                // The second row is the one written.
                ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_ABSOLUTE, 2), SQL_SUCCESS)
                    << ::testing::PrintToString(StmtStates());
                std::vector<std::string> fetched;
                for (size_t c = 0; c < shape.Columns.size(); ++c) {
                    fetched.push_back(Values[c]);
                }
                const size_t target = ModelRow(shape, model, fetched);
                if (operation == Operation::opDelete) {
                    model.erase(model.begin() + static_cast<ptrdiff_t>(target));
                    ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
                        << ::testing::PrintToString(StmtStates());
                } else {
                    const std::string& base = shape.Columns[shape.Write];
                    const size_t at = std::find(shape.Base.begin(), shape.Base.end(), base) - shape.Base.begin();
                    model[target][at] = "99";
                    for (size_t c = 0; c < shape.Columns.size(); ++c) {
                        Ind[c] = SQL_COLUMN_IGNORE;
                    }
                    std::strcpy(Values[shape.Write], "99");
                    Ind[shape.Write] = SQL_NTS;
                    const SQLRETURN rc = operation == Operation::opUpdate
                                             ? SQLSetPos(Stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE)
                                             : SQLBulkOperations(Stmt, SQL_UPDATE_BY_BOOKMARK);
                    ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(StmtStates());
                }
                EXPECT_EQ(Joined(TableRows(shape, prefix)), Joined(model));
            }
        }
    }
}

}  // namespace
}  // namespace halvik::test
