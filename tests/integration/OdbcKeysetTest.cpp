// Keyset-driven cursors through the unixODBC driver manager against the test server: the keys
// are read at execution and the rows by key when a rowset touches them, so a second connection
// that changes or deletes rows between the two is seen: a changed row shows its new values, a
// deleted one reads SQL_ROW_DELETED with its bound buffers untouched, and no row shows up twice
// or under another row's number. SQL_REFRESH reads the rowset again by key. Queries whose rows
// are not one per table row, and tables without a key, get a static cursor with 01S02.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestServer.h"
#include "tests/support/TwoConnectionSuite.h"

namespace halvik::test {
namespace {

constexpr size_t KeysetRowset = 3;
// More rows than one data statement reads (the keyset fetch size is 25).
constexpr int RowCount = 40;

class Keyset : public test::TwoConnectionSuite<Keyset> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        options.Trace = true;
        return options;
    }

protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(ConnectBoth("HalvikKeyset", "ks_")); }

    std::vector<std::string> AllStates() { return States(SQL_HANDLE_STMT, Stmt); }
    // The rows of a query on the second connection as "k|v".
    void OtherRowsCheck(const std::string& sql, const std::vector<std::string>& expected) {
        ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(OtherStmt, sql))) << sql;
        std::vector<std::string> rows;
        while (SQL_SUCCEEDED(SQLFetch(OtherStmt))) {
            char k[32] = {};
            char v[32] = {};
            SQLLEN ind = 0;
            SQLGetData(OtherStmt, 1, SQL_C_CHAR, k, sizeof(k), &ind);
            SQLGetData(OtherStmt, 2, SQL_C_CHAR, v, sizeof(v), &ind);
            rows.push_back(std::string(k) + "|" + (ind == SQL_NULL_DATA ? "-" : v));
        }
        SQLCloseCursor(OtherStmt);
        EXPECT_EQ(rows, expected) << sql;
    }

    // k int primary key (or the definition given), v varchar(20): rows k = 1..count, v = "v<k>".
    void MakeTable(int count, const std::string& definition = "(k int primary key, v varchar(20) null)") {
        OtherExec("create table " + Table + " " + definition);
        for (int k = 1; k <= count; ++k) {
            OtherExec("insert into " + Table + " (k, v) values (" + std::to_string(k) + ", 'v" + std::to_string(k) +
                      "')");
        }
    }

    // The cursor type asked for, a rowset of three with k and v bound column-wise, and sql run;
    // the return code of the execution.
    SQLRETURN Open(SQLULEN cursorType, const std::string& sql) {
        EXPECT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursorType), 0),
                  SQL_SUCCESS);
        EXPECT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(KeysetRowset), 0),
                  SQL_SUCCESS);
        EXPECT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, Statuses, 0), SQL_SUCCESS);
        EXPECT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &Fetched, 0), SQL_SUCCESS);
        const SQLRETURN rc = ExecDirect(Stmt, sql);
        ExecStates = AllStates();
        EXPECT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, Keys, 0, KeyInd), SQL_SUCCESS);
        EXPECT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, Values, sizeof(Values[0]), ValueInd), SQL_SUCCESS);
        return rc;
    }
    SQLULEN CursorType() {
        SQLULEN type = 99;
        EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr), SQL_SUCCESS);
        return type;
    }
    // Marks the bound buffers, so that a row left alone shows.
    void Poison() {
        for (size_t i = 0; i < KeysetRowset; ++i) {
            Keys[i] = -1;
            std::strcpy(Values[i], "untouched");
            KeyInd[i] = ValueInd[i] = 12345;
        }
    }
    // Row i of the rowset as "k|v", "deleted" or "norow" (with the buffers checked untouched).
    std::string Row(size_t i) {
        if (Statuses[i] == SQL_ROW_DELETED || Statuses[i] == SQL_ROW_NOROW) {
            EXPECT_EQ(Keys[i], -1) << i;
            EXPECT_STREQ(Values[i], "untouched") << i;
            return Statuses[i] == SQL_ROW_DELETED ? "deleted" : "norow";
        }
        return std::to_string(Keys[i]) + "|" + Values[i];
    }
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        for (size_t i = 0; i < KeysetRowset; ++i) {
            rows.push_back(Row(i));
        }
        return rows;
    }
    SQLRETURN Scroll(SQLSMALLINT orientation, SQLLEN offset) {
        Poison();
        return SQLFetchScroll(Stmt, orientation, offset);
    }

    std::vector<std::string> ExecStates;  // the states of the last Open's execution
    SQLINTEGER Keys[KeysetRowset] = {};
    SQLLEN KeyInd[KeysetRowset] = {};
    char Values[KeysetRowset][21] = {};
    SQLLEN ValueInd[KeysetRowset] = {};
    SQLUSMALLINT Statuses[KeysetRowset] = {};
    SQLULEN Fetched = 0;
};

using Texts = std::vector<std::string>;

// Rows deleted and changed by another connection after the key read: before the first range
// (row 2) and after it (rows 27 and 28, past the first data statement's 25 rows). Every row
// keeps its number; a deleted one never shows another row's values, and no row shows twice.
TEST_F(Keyset, RowsChangedBetweenTheKeyReadAndTheRangeFetch) {
    MakeTable(RowCount);
    ASSERT_EQ(Open(SQL_CURSOR_KEYSET_DRIVEN, "select k, v from " + Table + " order by k"), SQL_SUCCESS)
        << ::testing::PrintToString(AllStates());
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_KEYSET_DRIVEN));
    SQLULEN sensitivity = 0;
    EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_SENSITIVITY, &sensitivity, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(sensitivity, static_cast<SQLULEN>(SQL_SENSITIVE));

    OtherExec("delete from " + Table + " where k = 2");
    OtherExec("update " + Table + " set v = 'early' where k = 3");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(Fetched, KeysetRowset);
    EXPECT_EQ(Rows(), (Texts{"1|v1", "deleted", "3|early"}));
    EXPECT_EQ(Statuses[1], SQL_ROW_DELETED);

    // Rows already read keep the values read; the rows of the next range are read when touched.
    OtherExec("update " + Table + " set v = 'late' where k = 4");
    OtherExec("update " + Table + " set v = 'late' where k = 27");
    OtherExec("delete from " + Table + " where k = 28");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"4|v4", "5|v5", "6|v6"}));
    ASSERT_EQ(Scroll(SQL_FETCH_ABSOLUTE, 26), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"26|v26", "27|late", "deleted"}));

    // A walk over the whole cursor: every row once, at its own number; the last rowset is cut.
    ASSERT_EQ(Scroll(SQL_FETCH_FIRST, 0), SQL_SUCCESS);
    std::set<int> seen;
    int position = 1;
    SQLRETURN rc = SQL_SUCCESS;
    while (true) {
        for (size_t i = 0; i < Fetched; ++i, ++position) {
            if (Statuses[i] == SQL_ROW_DELETED) {
                EXPECT_TRUE(position == 2 || position == 28) << position;
                continue;
            }
            EXPECT_EQ(Keys[i], position);
            EXPECT_TRUE(seen.insert(Keys[i]).second) << "row " << Keys[i] << " shown twice";
        }
        if (Fetched < KeysetRowset) {
            break;
        }
        rc = Scroll(SQL_FETCH_NEXT, 0);
        if (rc == SQL_NO_DATA) {
            break;
        }
        ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(RowCount - 2));
    EXPECT_EQ(position, RowCount + 1);
    // Backwards from the end reads the same rows.
    ASSERT_EQ(Scroll(SQL_FETCH_LAST, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"38|v38", "39|v39", "40|v40"}));
    ASSERT_EQ(Scroll(SQL_FETCH_ABSOLUTE, 27), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"27|late", "deleted", "29|v29"}));
}

// A dynamic cursor reads its rowset's rows again at every fetch: a row another connection
// changed shows its new values at the next fetch without SQL_REFRESH, also a row read before; a
// deleted row reads SQL_ROW_DELETED at its own number, never another row's values, and no row
// shows twice. The keyset-driven cursor over the same rows keeps the values it read.
TEST_F(Keyset, DynamicCursorShowsChangesAtTheNextFetch) {
    MakeTable(RowCount);
    ASSERT_EQ(Open(SQL_CURSOR_DYNAMIC, "select k, v from " + Table + " order by k"), SQL_SUCCESS)
        << ::testing::PrintToString(ExecStates);
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_DYNAMIC));
    OtherExec("delete from " + Table + " where k = 2");
    OtherExec("update " + Table + " set v = 'early' where k = 3");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(Rows(), (Texts{"1|v1", "deleted", "3|early"}));

    OtherExec("update " + Table + " set v = 'late' where k in (1, 4, 27)");
    OtherExec("update " + Table + " set v = 'later' where k = 3");
    OtherExec("delete from " + Table + " where k in (5, 28)");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"4|late", "deleted", "6|v6"}));
    ASSERT_EQ(Scroll(SQL_FETCH_PRIOR, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"1|late", "deleted", "3|later"}));
    OtherExec("update " + Table + " set v = 'again' where k = 1");
    ASSERT_EQ(Scroll(SQL_FETCH_RELATIVE, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"1|again", "deleted", "3|later"}));
    // SQLGetData reads the current row as fetched.
    char v[21] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 2, SQL_C_CHAR, v, sizeof(v), &ind)));
    EXPECT_STREQ(v, "again");
    ASSERT_EQ(Scroll(SQL_FETCH_ABSOLUTE, 26), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"26|v26", "27|late", "deleted"}));

    // A walk over the whole cursor: every row once, at its own number.
    ASSERT_EQ(Scroll(SQL_FETCH_FIRST, 0), SQL_SUCCESS);
    std::set<int> seen;
    int position = 1;
    while (true) {
        for (size_t i = 0; i < Fetched; ++i, ++position) {
            if (Statuses[i] == SQL_ROW_DELETED) {
                EXPECT_TRUE(position == 2 || position == 5 || position == 28) << position;
                continue;
            }
            EXPECT_EQ(Keys[i], position);
            EXPECT_TRUE(seen.insert(Keys[i]).second) << "row " << Keys[i] << " shown twice";
        }
        const SQLRETURN rc = Fetched < KeysetRowset ? SQL_NO_DATA : Scroll(SQL_FETCH_NEXT, 0);
        if (rc == SQL_NO_DATA) {
            break;
        }
        ASSERT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(RowCount - 3));
    EXPECT_EQ(position, RowCount + 1);
    SQLCloseCursor(Stmt);

    // A keyset-driven cursor shows a row as it read it until SQL_REFRESH.
    ASSERT_EQ(Open(SQL_CURSOR_KEYSET_DRIVEN, "select k, v from " + Table + " order by k"), SQL_SUCCESS);
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"1|again", "3|later", "4|late"}));
    OtherExec("update " + Table + " set v = 'unseen' where k = 1");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    ASSERT_EQ(Scroll(SQL_FETCH_PRIOR, 0), SQL_SUCCESS);
    EXPECT_EQ(Row(0), "1|again");
}

// SQL_REFRESH on a keyset-driven or dynamic cursor reads the rowset's rows again by key: a
// changed row shows its new values, a row deleted (or whose key changed) since becomes
// SQL_ROW_DELETED with its buffers left alone. A static cursor's refresh keeps the values it
// holds.
TEST_F(Keyset, RefreshReadsTheRowsetAgainByKey) {
    const std::string base = Table;
    for (const SQLULEN type : {SQLULEN{SQL_CURSOR_KEYSET_DRIVEN}, SQLULEN{SQL_CURSOR_DYNAMIC}}) {
        SCOPED_TRACE("cursor " + std::to_string(type));
        Table = base + "_" + std::to_string(type);
        MakeTable(6);
        ASSERT_EQ(Open(type, "select k, v from " + Table + " where k > 1 order by k"), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
        EXPECT_EQ(Rows(), (Texts{"2|v2", "3|v3", "4|v4"}));
        OtherExec("update " + Table + " set v = 'new' where k = 2");
        OtherExec("delete from " + Table + " where k = 3");
        OtherExec("update " + Table + " set k = 40 where k = 4");
        Poison();
        ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(Rows(), (Texts{"2|new", "deleted", "deleted"}));
        // The current row is the first: SQLGetData reads its new value.
        char v[21] = {};
        SQLLEN ind = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 2, SQL_C_CHAR, v, sizeof(v), &ind)));
        EXPECT_STREQ(v, "new");
        // A row the refresh found deleted cannot be positioned on.
        EXPECT_EQ(SQLSetPos(Stmt, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
        EXPECT_EQ(AllStates().front(), "HY109");
        // The refresh of one row reads that row only again.
        OtherExec("update " + Table + " set v = 'newer' where k = 2");
        Poison();
        ASSERT_EQ(SQLSetPos(Stmt, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
        EXPECT_EQ(Row(0), "2|newer");
        SQLCloseCursor(Stmt);
    }

    // The same on a static cursor: the rows as read at execution.
    ASSERT_EQ(Open(SQL_CURSOR_STATIC, "select k, v from " + Table + " order by k"), SQL_SUCCESS);
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"1|v1", "2|newer", "5|v5"}));
    OtherExec("update " + Table + " set v = 'static' where k = 2");
    ASSERT_EQ(SQLSetPos(Stmt, 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"1|v1", "2|newer", "5|v5"}));
}

// The key may be two columns, or the identity column of a table without a primary key; a
// changed key column makes the row one the cursor no longer finds.
TEST_F(Keyset, TwoColumnKeysAndIdentityColumns) {
    OtherExec("create table " + Table + " (a int not null, k int not null, v varchar(20) null, primary key (a, k))");
    for (int k = 1; k <= 4; ++k) {
        OtherExec("insert into " + Table + " values (7, " + std::to_string(k) + ", 'v" + std::to_string(k) + "')");
    }
    ASSERT_EQ(Open(SQL_CURSOR_KEYSET_DRIVEN, "select k, v, a from " + Table + " order by k"), SQL_SUCCESS)
        << ::testing::PrintToString(ExecStates);
    OtherExec("update " + Table + " set a = 8 where k = 2");
    OtherExec("update " + Table + " set v = 'x' where k = 3");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"1|v1", "deleted", "3|x"}));
    SQLCloseCursor(Stmt);

    OtherExec("create table " + Table + "_id (k numeric(10,0) identity, v varchar(20) null)");
    for (int k = 1; k <= 4; ++k) {
        OtherExec("insert into " + Table + "_id (v) values ('i" + std::to_string(k) + "')");
    }
    ASSERT_EQ(Open(SQL_CURSOR_KEYSET_DRIVEN, "select k, v from " + Table + "_id"), SQL_SUCCESS)
        << ::testing::PrintToString(ExecStates);
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_KEYSET_DRIVEN));
    OtherExec("delete from " + Table + "_id where k = 1");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"deleted", "2|i2", "3|i3"}));
    SQLCloseCursor(Stmt);

    // SQL_ATTR_MAX_ROWS limits the keys the cursor numbers.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
    ASSERT_EQ(Open(SQL_CURSOR_KEYSET_DRIVEN, "select k, v from " + Table + "_id order by k"), SQL_SUCCESS);
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Fetched, 2u);
    EXPECT_EQ(Rows(), (Texts{"2|i2", "3|i3", "norow"}));
    EXPECT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_NO_DATA);
}

// A table whose name begins like the server's own helper objects (hv_) is an ordinary table:
// its key is found, so the cursor stays keyset-driven without 01S02 and reads rows by key.
TEST_F(Keyset, TableNamedLikeTheServersHelpers) {
    const std::string table = "hv_" + Table;
    OtherExec("create table " + table + " (k int primary key, v varchar(20) null)");
    for (int k = 1; k <= 3; ++k) {
        OtherExec("insert into " + table + " (k, v) values (" + std::to_string(k) + ", 'v" + std::to_string(k) + "')");
    }
    ASSERT_EQ(Open(SQL_CURSOR_KEYSET_DRIVEN, "select k, v from " + table + " order by k"), SQL_SUCCESS)
        << ::testing::PrintToString(ExecStates);
    EXPECT_EQ(ExecStates, Texts{});
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_KEYSET_DRIVEN));
    OtherExec("update " + table + " set v = 'x' where k = 2");
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    EXPECT_EQ(Rows(), (Texts{"1|v1", "2|x", "3|v3"}));
}

// Every column type reads the same through a keyset-driven cursor as through a static one: the
// values are copied from the data statement's rows into the cursor's rows in their stored form
// (text longer than 255 bytes lives apart from the record, text columns are blobs). The keys
// are found again whatever their kind (a number, text, a char key that reads padded, a date
// with milliseconds, one whose milliseconds the server rounds to its 1/300 s), and a row
// another connection deletes between the key read and the range reads as deleted.
TEST_F(Keyset, EveryColumnTypeReadsAsThroughAStaticCursor) {
    const std::string columns = "d datetime null, n numeric(18,4) null, f float null, r real null, s smallint null, "
                                "b varbinary(8) null, t text null, w varchar(300) null";
    const std::string values[] = {
        "'2026-01-02 03:04:05.123', 12345.6789, 1.5, 2.25, -7, 0x0102, 'text one', '" + std::string(280, 'w') + "'",
        "null, null, null, null, null, null, null, null",
        "'1900-01-01 00:00:00.003', -0.0001, -1e300, 0, 32767, 0x, '', ''",
        "'2079-06-06 23:59:59.997', 99999999999999.9999, 0, -1.5, 0, 0xffffffffffffffff, 'three', 'x'",
    };
    const std::string tables[][2] = {
        {Table + "_i", "k int not null primary key"},
        {Table + "_v", "k varchar(10) not null primary key"},
        {Table + "_d", "k datetime not null primary key"},
        // the driver sends a char key back padded to its length and a datetime key as it read it
        // (rounded to 1/300 s): the server must find the rows by both
        {Table + "_c", "k char(6) not null primary key"},
        {Table + "_o", "k datetime not null primary key"},
    };
    const std::string keys[][4] = {
        {"-5", "0", "7", "2147483647"},
        {"'a'", "'bb'", "'c c'", "'dddddd'"},
        {"'2026-01-01 00:00:00.003'", "'2026-01-01 00:00:00.010'", "'2026-01-01 00:00:00.500'",
         "'2026-01-01 00:00:01.000'"},
        {"'a'", "'bb '", "'c c'", "'dddddd'"},
        {"'2026-01-01 00:00:00.001'", "'2026-01-01 00:00:00.006'", "'2026-01-01 00:00:00.011'",
         "'2026-01-01 23:59:59.999'"},
    };
    const auto read = [&](SQLULEN cursorType, const std::string& sql, const std::function<void()>& between) {
        EXPECT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursorType), 0),
                  SQL_SUCCESS);
        EXPECT_EQ(ExecDirect(Stmt, sql), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        EXPECT_EQ(CursorType(), cursorType);
        between();
        Texts rows;
        SQLUSMALLINT status = 0;
        EXPECT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, &status, 0), SQL_SUCCESS);
        SQLSMALLINT count = 0;
        SQLNumResultCols(Stmt, &count);
        while (SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0))) {
            if (status == SQL_ROW_DELETED) {
                rows.push_back("deleted");
                continue;
            }
            std::string row;
            for (SQLSMALLINT c = 1; c <= count; ++c) {
                char text[700] = {};
                SQLLEN ind = 0;
                EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, text,
                                                     sizeof(text), &ind)));
                row += (ind == SQL_NULL_DATA ? std::string("-") : std::string(text)) + "|";
            }
            rows.push_back(row);
        }
        SQLCloseCursor(Stmt);
        EXPECT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, Statuses, 0), SQL_SUCCESS);
        return rows;
    };
    for (size_t t = 0; t < std::size(tables); ++t) {
        const std::string& table = tables[t][0];
        SCOPED_TRACE(tables[t][1]);
        OtherExec("create table " + table + " (" + tables[t][1] + ", " + columns + ")");
        for (size_t i = 0; i < std::size(values); ++i) {
            OtherExec("insert into " + table + " values (" + keys[t][i] + ", " + values[i] + ")");
        }
        const std::string sql = "select * from " + table + " order by k";
        const Texts expected = read(SQL_CURSOR_STATIC, sql, [] {});
        ASSERT_EQ(expected.size(), std::size(values));
        EXPECT_EQ(read(SQL_CURSOR_KEYSET_DRIVEN, sql, [] {}), expected);
        Texts withDelete = expected;
        withDelete[2] = "deleted";
        const auto deleteThird = [&] { OtherExec("delete from " + table + " where k = " + keys[t][2]); };
        EXPECT_EQ(read(SQL_CURSOR_KEYSET_DRIVEN, sql, deleteThird), withDelete);
    }
}

// Which queries keep a keyset-driven or dynamic cursor: those whose rows are the rows of one
// keyed table (TOP and a WHERE clause included). DISTINCT, grouping, aggregates, UNION and a
// table without a key run as a static cursor with 01S02; their rows are all there.
TEST_F(Keyset, QueriesThatCannotBeReadByKeyGetAStaticCursor) {
    MakeTable(5);
    struct Case {
        std::string SQL;
        bool Keyset;
        Texts First;
    };
    const Case cases[] = {
        {"select top 4 k, v from " + Table + " order by k desc", true, {"5|v5", "4|v4", "3|v3"}},
        {"select k, v from " + Table + " where v <> 'v1' order by k", true, {"2|v2", "3|v3", "4|v4"}},
        {"select distinct k, v from " + Table + " order by k", false, {"1|v1", "2|v2", "3|v3"}},
        {"select k, max(v) from " + Table + " group by k order by k", false, {"1|v1", "2|v2", "3|v3"}},
        {"select count(*), 'n' from " + Table, false, {"5|n", "norow", "norow"}},
        {"select k, v from " + Table + " where k = 1 union select k, v from " + Table + " where k = 2",
         false,
         {"1|v1", "2|v2", "norow"}},
    };
    for (const SQLULEN type : {SQLULEN{SQL_CURSOR_KEYSET_DRIVEN}, SQLULEN{SQL_CURSOR_DYNAMIC}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("cursor " + std::to_string(type) + ": " + c.SQL);
            const SQLRETURN rc = Open(type, c.SQL);
            SQLULEN sensitivity = 0;
            EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_SENSITIVITY, &sensitivity, 0, nullptr), SQL_SUCCESS);
            if (c.Keyset) {
                EXPECT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(ExecStates);
                EXPECT_EQ(CursorType(), type);
                EXPECT_EQ(sensitivity, static_cast<SQLULEN>(SQL_SENSITIVE));
            } else {
                EXPECT_EQ(rc, SQL_SUCCESS_WITH_INFO);
                EXPECT_EQ(ExecStates, Texts{"01S02"});
                EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_STATIC));
                EXPECT_EQ(sensitivity, static_cast<SQLULEN>(SQL_INSENSITIVE));
            }
            ASSERT_TRUE(SQL_SUCCEEDED(Scroll(SQL_FETCH_NEXT, 0))) << ::testing::PrintToString(AllStates());
            EXPECT_EQ(Rows(), c.First);
            SQLCloseCursor(Stmt);
        }
    }

    // A keyless table, and a query with a parameter.
    SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    OtherExec("create table " + Table + "_nokey (k int not null, v varchar(20) null)");
    OtherExec("insert into " + Table + "_nokey values (1, 'a')");
    for (const SQLULEN type : {SQLULEN{SQL_CURSOR_KEYSET_DRIVEN}, SQLULEN{SQL_CURSOR_DYNAMIC}}) {
        EXPECT_EQ(Open(type, "select k, v from " + Table + "_nokey"), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(ExecStates, Texts{"01S02"});
        EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_STATIC));
        ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
        EXPECT_EQ(Row(0), "1|a");
        SQLCloseCursor(Stmt);
    }

}

// A query with parameters keeps its keyset-driven or dynamic cursor: the values of the
// execution travel with the key statement and with every data statement (so a row that no longer
// meets the query's condition at a later range reads SQL_ROW_DELETED), also when the
// application changes its buffers after the execution. Each execution of a prepared query reads
// the keys its own values select.
TEST_F(Keyset, QueriesWithParametersKeepTheirCursor) {
    MakeTable(RowCount);
    SQLINTEGER low = 3;
    SQLLEN lowInd = 0;
    char skip[21] = "v5";
    SQLLEN skipInd = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &low, 0, &lowInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, skip, sizeof(skip), &skipInd),
              SQL_SUCCESS);
    const std::string sql = "select k, v from " + Table + " where k >= ? and v <> ? order by k";
    for (const SQLULEN type : {SQLULEN{SQL_CURSOR_KEYSET_DRIVEN}, SQLULEN{SQL_CURSOR_DYNAMIC}}) {
        SCOPED_TRACE("cursor " + std::to_string(type));
        low = 3;
        std::strcpy(skip, "v5");
        ASSERT_EQ(Open(type, sql), SQL_SUCCESS) << ::testing::PrintToString(ExecStates);
        EXPECT_EQ(CursorType(), type);
        // The buffers changed after the execution: the cursor keeps the execution's values.
        low = 100;
        std::strcpy(skip, "v4");
        ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        EXPECT_EQ(Rows(), (Texts{"3|v3", "4|v4", "6|v6"}));
        // Past the first range of 25 rows: a row changed to the skipped value no longer meets
        // the condition when its range is read.
        OtherExec("update " + Table + " set v = 'v5' where k = 30");
        ASSERT_EQ(Scroll(SQL_FETCH_ABSOLUTE, 26), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        EXPECT_EQ(Rows(), (Texts{"29|v29", "deleted", "31|v31"}));
        ASSERT_EQ(Scroll(SQL_FETCH_LAST, 0), SQL_SUCCESS);
        EXPECT_EQ(Rows(), (Texts{"38|v38", "39|v39", "40|v40"}));
        SQLCloseCursor(Stmt);
        OtherExec("update " + Table + " set v = 'v30' where k = 30");
    }

    // A marker in the select list is not in the key statement: the cursor runs static.
    low = 3;
    std::strcpy(skip, "v1");
    EXPECT_EQ(Open(SQL_CURSOR_DYNAMIC, "select k, ? from " + Table + " where k >= 39 order by k"),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(ExecStates, Texts{"01S02"});
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_STATIC));
    ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
    EXPECT_EQ(Rows(), (Texts{"39|3", "40|3", "norow"}));
    SQLCloseCursor(Stmt);

    // Prepared once, executed with two sets of values.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_DYNAMIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS), SQL_SUCCESS);
    for (const SQLINTEGER from : {38, 1}) {
        SCOPED_TRACE("from " + std::to_string(from));
        low = from;
        std::strcpy(skip, "v2");
        ASSERT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(AllStates());
        EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_DYNAMIC));
        ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
        const Texts expected = from == 38 ? Texts{"38|v38", "39|v39", "40|v40"} : Texts{"1|v1", "3|v3", "4|v4"};
        EXPECT_EQ(Rows(), expected);
        EXPECT_EQ(Scroll(SQL_FETCH_ABSOLUTE, 4), from == 38 ? SQL_NO_DATA : SQL_SUCCESS);
        SQLCloseCursor(Stmt);
    }
}

// The cursor type and its sensitivity answer consistently: a dynamic cursor is kept when asked
// for and reads SQL_SENSITIVE; SQL_SENSITIVE makes a dynamic cursor of a forward-only or
// static one and keeps a keyset-driven or dynamic one; SQL_INSENSITIVE makes any cursor static;
// SQL_UNSPECIFIED changes nothing. A value outside the lists is HY024 and changes nothing; an
// open cursor refuses both attributes with 24000.
TEST_F(Keyset, CursorTypeAndSensitivityAgree) {
    const auto set = [&](SQLINTEGER attribute, SQLULEN value) {
        return SQLSetStmtAttr(Stmt, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
    };
    const auto sensitivity = [&] {
        SQLULEN value = 99;
        EXPECT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_CURSOR_SENSITIVITY, &value, 0, nullptr), SQL_SUCCESS);
        return value;
    };
    for (const SQLULEN type : {SQLULEN{SQL_CURSOR_FORWARD_ONLY}, SQLULEN{SQL_CURSOR_STATIC},
                               SQLULEN{SQL_CURSOR_KEYSET_DRIVEN}, SQLULEN{SQL_CURSOR_DYNAMIC}}) {
        SCOPED_TRACE("cursor " + std::to_string(type));
        ASSERT_EQ(set(SQL_ATTR_CURSOR_TYPE, type), SQL_SUCCESS);
        EXPECT_EQ(CursorType(), type);
        const bool sensitive = type == SQL_CURSOR_KEYSET_DRIVEN || type == SQL_CURSOR_DYNAMIC;
        EXPECT_EQ(sensitivity(), static_cast<SQLULEN>(sensitive ? SQL_SENSITIVE : SQL_INSENSITIVE));
        struct Case {
            SQLULEN Sensitivity;
            SQLULEN Type;
        };
        for (const Case& c : {Case{SQL_UNSPECIFIED, type},
                              Case{SQL_SENSITIVE, sensitive ? type : SQLULEN{SQL_CURSOR_DYNAMIC}},
                              Case{SQL_INSENSITIVE, SQL_CURSOR_STATIC}}) {
            SCOPED_TRACE("sensitivity " + std::to_string(c.Sensitivity));
            ASSERT_EQ(set(SQL_ATTR_CURSOR_TYPE, type), SQL_SUCCESS);
            EXPECT_EQ(set(SQL_ATTR_CURSOR_SENSITIVITY, c.Sensitivity), SQL_SUCCESS);
            EXPECT_EQ(CursorType(), c.Type);
        }
        ASSERT_EQ(set(SQL_ATTR_CURSOR_TYPE, type), SQL_SUCCESS);
        EXPECT_EQ(set(SQL_ATTR_CURSOR_SENSITIVITY, 7), SQL_ERROR);
        EXPECT_EQ(AllStates(), Texts{"HY024"});
        EXPECT_EQ(set(SQL_ATTR_CURSOR_TYPE, 7), SQL_ERROR);
        EXPECT_EQ(AllStates(), Texts{"HY024"});
        EXPECT_EQ(CursorType(), type);
    }
    // Scrollable keeps a dynamic cursor dynamic; not scrollable makes it forward-only.
    ASSERT_EQ(set(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_DYNAMIC), SQL_SUCCESS);
    EXPECT_EQ(set(SQL_ATTR_CURSOR_SCROLLABLE, SQL_SCROLLABLE), SQL_SUCCESS);
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_DYNAMIC));
    EXPECT_EQ(set(SQL_ATTR_CURSOR_SCROLLABLE, SQL_NONSCROLLABLE), SQL_SUCCESS);
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_FORWARD_ONLY));

    // SQL_SENSITIVE chooses the cursor the query allows: dynamic over a keyed table, static
    // with 01S02 over a DISTINCT query.
    MakeTable(4);
    ASSERT_EQ(set(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_STATIC), SQL_SUCCESS);
    ASSERT_EQ(set(SQL_ATTR_CURSOR_SENSITIVITY, SQL_SENSITIVE), SQL_SUCCESS);
    ASSERT_EQ(ExecDirect(Stmt, "select k, v from " + Table + " order by k"), SQL_SUCCESS)
        << ::testing::PrintToString(AllStates());
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_DYNAMIC));
    EXPECT_EQ(sensitivity(), static_cast<SQLULEN>(SQL_SENSITIVE));
    for (const SQLINTEGER attribute : {SQL_ATTR_CURSOR_TYPE, SQL_ATTR_CURSOR_SENSITIVITY}) {
        EXPECT_EQ(set(attribute, SQL_CURSOR_STATIC), SQL_ERROR);
        EXPECT_EQ(AllStates(), Texts{"24000"});
    }
    SQLCloseCursor(Stmt);
    ASSERT_EQ(set(SQL_ATTR_CURSOR_SENSITIVITY, SQL_SENSITIVE), SQL_SUCCESS);
    EXPECT_EQ(ExecDirect(Stmt, "select distinct k, v from " + Table), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(AllStates(), Texts{"01S02"});
    EXPECT_EQ(CursorType(), static_cast<SQLULEN>(SQL_CURSOR_STATIC));
    EXPECT_EQ(sensitivity(), static_cast<SQLULEN>(SQL_INSENSITIVE));
}

// What the cursor sends: one key statement at execution, then one data statement per range of
// unread rows (the keyset fetch size of 25, or the rowset when larger).
TEST_F(Keyset, OneKeyStatementAndOneDataStatementPerRange) {
    MakeTable(RowCount);
    const auto sent = [&](size_t mark) {
        std::vector<std::string> lines = Server->TraceLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
        size_t keys = 0;
        size_t data = 0;
        for (const std::string& line : lines) {
            if (line.find("select k from " + Table) != std::string::npos) {
                ++keys;
            } else if (line.find("(k = ") != std::string::npos) {
                ++data;
            }
        }
        return std::make_pair(keys, data);
    };
    // A keyset-driven cursor reads each range once; a dynamic one reads its rowset again at
    // every fetch (13 full rowsets of 3 and the last row, then the first rowset again).
    struct Case {
        SQLULEN Type;
        SQLULEN Rowset;
        size_t DataStatements;
    };
    for (const Case& c : {Case{SQL_CURSOR_KEYSET_DRIVEN, 3, 2}, Case{SQL_CURSOR_KEYSET_DRIVEN, 30, 2},
                          Case{SQL_CURSOR_DYNAMIC, 3, 15}, Case{SQL_CURSOR_DYNAMIC, 30, 3}}) {
        const SQLULEN rowset = c.Rowset;
        SCOPED_TRACE("cursor " + std::to_string(c.Type) + ", rowset " + std::to_string(rowset));
        const size_t mark = Server->TraceLines().size();
        ASSERT_EQ(Open(c.Type, "select k, v from " + Table + " order by k"), SQL_SUCCESS);
        EXPECT_EQ(sent(mark), std::make_pair(size_t{1}, size_t{0})) << ::testing::PrintToString(Server->TraceLines());
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0),
                  SQL_SUCCESS);
        std::vector<SQLINTEGER> keys(rowset);
        std::vector<SQLLEN> ind(rowset);
        ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, keys.data(), 0, ind.data()), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, nullptr, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
        size_t rows = 0;
        while (SQL_SUCCEEDED(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0))) {
            rows += Fetched;
        }
        // Back over rows already read: nothing more is sent.
        ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS);
        EXPECT_EQ(keys[0], 1);
        EXPECT_EQ(rows, static_cast<size_t>(RowCount));
        EXPECT_EQ(sent(mark), std::make_pair(size_t{1}, c.DataStatements));
        SQLCloseCursor(Stmt);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_ROW_STATUS_PTR, Statuses, 0), SQL_SUCCESS);
    }
}

// Positioned writes on keyset-driven and dynamic cursors: an update and a delete reach the rows meant,
// including a row of a range not read yet (by bookmark), and an added row is numbered after the
// last key.
TEST_F(Keyset, PositionedWritesOnKeysetAndDynamicCursors) {
    const std::string base = Table;
    for (const SQLULEN type : {SQLULEN{SQL_CURSOR_KEYSET_DRIVEN}, SQLULEN{SQL_CURSOR_DYNAMIC}}) {
        SCOPED_TRACE("cursor " + std::to_string(type));
        Table = base + "_" + std::to_string(type);
        SQLCloseCursor(Stmt);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        MakeTable(RowCount);
        ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_USE_BOOKMARKS, reinterpret_cast<SQLPOINTER>(SQL_UB_VARIABLE), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(Open(type, "select k, v from " + Table + " order by k"), SQL_SUCCESS);
        ASSERT_EQ(Scroll(SQL_FETCH_NEXT, 0), SQL_SUCCESS);
        std::strcpy(Values[1], "upd");
        ValueInd[1] = SQL_NTS;
        ASSERT_EQ(SQLSetPos(Stmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        ASSERT_EQ(SQLSetPos(Stmt, 3, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(Statuses[2], SQL_ROW_DELETED);

        // Row 35 has not been read: fetched by its bookmark (its number) it is read by key.
        SQLINTEGER marks[KeysetRowset] = {35, 2, 3};
        SQLLEN markInd[KeysetRowset] = {4, 4, 4};
        ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, marks, sizeof(SQLINTEGER), markInd), SQL_SUCCESS);
        Poison();
        EXPECT_EQ(SQLBulkOperations(Stmt, SQL_FETCH_BY_BOOKMARK), SQL_SUCCESS_WITH_INFO)
            << ::testing::PrintToString(AllStates());
        EXPECT_EQ(Rows(), (Texts{"35|v35", "2|upd", "deleted"}));
        ASSERT_EQ(SQLBindCol(Stmt, 0, SQL_C_VARBOOKMARK, nullptr, 0, nullptr), SQL_SUCCESS);

        OtherRowsCheck("select k, v from " + Table + " where k <= 3 order by k", {"1|v1", "2|upd"});
        ASSERT_EQ(Scroll(SQL_FETCH_ABSOLUTE, 1), SQL_SUCCESS);
        EXPECT_EQ(Rows(), (Texts{"1|v1", "2|upd", "deleted"}));
        EXPECT_EQ(CursorType(), type);
    }
}

}  // namespace
}  // namespace halvik::test
