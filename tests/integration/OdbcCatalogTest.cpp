// The catalog functions through the unixODBC driver manager against the project's TDS 5.0
// test server, logged in with the negotiated login: SQLColumns and SQLProcedureColumns with
// their type columns fixed up in the three "String Types" modes with AllowFixedTypes on and
// off, SQLTables and its enumeration forms, SQLProcedures, the fixed layouts, the rules that
// answer empty without asking the server, and pyodbc's catalog calls.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/CatalogArgumentCases.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

// Matches a part of a line, not the whole of it, so it serves both for fragments of SQL in the
// trace and for a SQLSTATE among the diagnostics.
bool ContainsName(const std::vector<std::string>& lines, const std::string& piece) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(piece) != std::string::npos; });
}

// One result row: column name -> value as text ("" for NULL is marked by absence).
using TRow = std::map<std::string, std::optional<std::string>>;

// The server and the objects in it are shared by all the tests, while each test has its own ODBC
// setup and connection. Several tests compare the full list of cat% tables or procedures, so one
// that adds such a name to the default database must drop it again. The helpers Rows and Layout
// both consume the open result and close its cursor, so a call's answer can be read by one of
// them, once.
class Catalog : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // When the suite is set up again in the same process, the running server is kept. That
        // keeps it in step with Created, which says that its tables exist.
        if (!Server) {
            TestServerOptions options;
            options.Auth = "negotiate";  // the password travels RSA-OAEP encrypted
            options.Trace = true;
            Server = std::make_unique<TestServer>(options);
        }
    }

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // The password is left out of the data source; Connect adds it to the connection string.
        FSetup.AddDataSource(
            "HalvikCatalog",
            {{"Server", Server->Host()}, {"Port", std::to_string(Server->Port())}, {"UID", Server->User()}});
        Connect("");
        if (!Created) {
            // One sqlite database serves every connection of the server: made once.
            MustExec(
                "create table cat_types (c char(10), v varchar(20) null, u univarchar(20), n unichar(5), "
                "b binary(4), t text null, e datetime, f float, m numeric(12,3), d date, i int)");
            // The two names differ just where the underscores stand, so the pattern cat_x_y finds
            // both tables and the escaped one finds a single table.
            MustExec("create table cat_x_y (k int)");
            MustExec("create table catAxBy (k int)");
            MustExec("create table cat_parent (id int primary key, name varchar(10) null)");
            // The primary key on k and the unique index on pid give SQLStatistics two indexes to
            // report, and the reference gives SQLForeignKeys its row.
            MustExec("create table cat_child (k int, pid int references cat_parent(id), primary key (k))");
            MustExec("create unique index cat_child_pid on cat_child (pid)");
            // The output parameter is declared third, before @e, which shows that the driver's
            // listing order is not simply the declared one.
            MustExec(
                "create procedure cat_proc @c char(10), @u univarchar(20), @v varchar(20) output, "
                "@e datetime as select 1");
            Created = true;
        }
    }

    void TearDown() override { Disconnect(); }

    void Connect(const std::string& extra) {
        // Lets a test call Connect again for other settings. Stmt is a new handle afterwards:
        // attributes set on the old one are gone, and the old handle must not be used.
        Disconnect();
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        // ODBC requires the version to be set before a connection is allocated on the environment.
        // It also selects the ODBC 3 type codes and SQLSTATEs the tests expect.
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        // The string must be writable memory, as SQLDriverConnect takes a non-const pointer.
        std::string text = "DSN=HalvikCatalog;PWD=" + Server->Password() + ";" + extra;
        const SQLRETURN rc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    // Frees from the inside out: statement, connection, environment. The null checks and resets
    // make a second call do nothing, and let it clean up after a Connect that stopped half way.
    void Disconnect() {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
            Stmt = SQL_NULL_HSTMT;
        }
        if (Dbc != SQL_NULL_HDBC) {
            SQLDisconnect(Dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
            Dbc = SQL_NULL_HDBC;
        }
        if (Env != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
            Env = SQL_NULL_HENV;
        }
    }

    void MustExec(const std::string& sql) {
        const SQLRETURN rc =
            SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        // In ODBC 3 a statement that succeeds without touching a row may return SQL_NO_DATA, so
        // that is no failure here.
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // Without the close, the next call on the shared statement would meet an open cursor.
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }

    // Every row of the open result by column name; closes the cursor.
    std::vector<TRow> Rows() {
        std::vector<TRow> rows;
        SQLSMALLINT count = 0;
        EXPECT_EQ(SQLNumResultCols(Stmt, &count), SQL_SUCCESS);
        std::vector<std::string> names;
        // The names are read before any row because each row is keyed by them.
        for (SQLSMALLINT c = 1; c <= count; ++c) {
            SQLCHAR name[128] = {};
            SQLSMALLINT length = 0;
            SQLDescribeCol(Stmt, static_cast<SQLUSMALLINT>(c), name, sizeof name, &length, nullptr, nullptr,
                           nullptr, nullptr);
            names.emplace_back(reinterpret_cast<char*>(name));
        }
        while (true) {
            const SQLRETURN rc = SQLFetch(Stmt);
            if (rc == SQL_NO_DATA) {
                break;
            }
            EXPECT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            // EXPECT records the failure but goes on; without the break a fetch that keeps failing
            // would loop for ever.
            if (!SQL_SUCCEEDED(rc)) {
                break;
            }
            TRow row;
            for (SQLSMALLINT c = 1; c <= count; ++c) {
                // Longer values would be cut, at 511 characters and a terminator. The longest
                // names the tests use have 255 bytes.
                char buffer[512] = {};
                SQLLEN indicator = 0;
                SQLGetData(Stmt, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buffer, sizeof buffer, &indicator);
                // NULL becomes an empty optional and an empty string stays a string, so the two
                // remain distinct for Field and for comparisons of whole rows.
                row[names[static_cast<size_t>(c - 1)]] =
                    indicator == SQL_NULL_DATA ? std::nullopt : std::optional<std::string>(buffer);
            }
            rows.push_back(std::move(row));
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return rows;
    }

    // The ODBC prototypes take non-const pointers even for input arguments. The pointer is passed
    // on, not copied, so the text has to outlive the call.
    static SQLCHAR* Text(const char* text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)); }

    // With two arguments the first is the table and the second the column. A catalog can be given
    // just in the form with three arguments, where it comes first.
    std::vector<TRow> Columns(const char* table, const char* column = nullptr) {
        return Columns(nullptr, table, column);
    }
    std::vector<TRow> Columns(const char* catalog, const char* table, const char* column) {
        const SQLRETURN rc =
            SQLColumns(Stmt, catalog ? Text(catalog) : nullptr, catalog ? SQL_NTS : 0, nullptr, 0,
                       Text(table), SQL_NTS, column ? Text(column) : nullptr, column ? SQL_NTS : 0);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        return Rows();
    }
    std::vector<TRow> ProcedureColumns(const char* procedure, const char* column = nullptr) {
        const SQLRETURN rc = SQLProcedureColumns(Stmt, nullptr, 0, nullptr, 0, Text(procedure), SQL_NTS,
                                                 column ? Text(column) : nullptr, column ? SQL_NTS : 0);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        return Rows();
    }
    // Null and "" are different requests here: the enumeration forms of SQLTables need empty
    // strings in the other places, and null means the argument was not given.
    std::vector<TRow> Tables(const char* catalog, const char* schema, const char* table, const char* types) {
        const SQLRETURN rc =
            SQLTables(Stmt, catalog ? Text(catalog) : nullptr, catalog ? SQL_NTS : 0,
                      schema ? Text(schema) : nullptr, schema ? SQL_NTS : 0, table ? Text(table) : nullptr,
                      table ? SQL_NTS : 0, types ? Text(types) : nullptr, types ? SQL_NTS : 0);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        return Rows();
    }

    // (name, SQL type, column size) of every result column of the open result.
    std::vector<std::tuple<std::string, SQLSMALLINT, SQLULEN>> Layout() {
        std::vector<std::tuple<std::string, SQLSMALLINT, SQLULEN>> layout;
        SQLSMALLINT count = 0;
        SQLNumResultCols(Stmt, &count);
        for (SQLSMALLINT c = 1; c <= count; ++c) {
            SQLCHAR name[128] = {};
            SQLSMALLINT length = 0;
            SQLSMALLINT type = 0;
            SQLULEN size = 0;
            // Describes the columns without fetching, so it works the same on an answer that has
            // no rows.
            SQLDescribeCol(Stmt, static_cast<SQLUSMALLINT>(c), name, sizeof name, &length, &type, &size,
                           nullptr, nullptr);
            layout.emplace_back(reinterpret_cast<char*>(name), type, size);
        }
        // Closes the cursor, so the rows can no longer be read after Layout.
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return layout;
    }

    std::vector<std::string> TraceSince(size_t mark) const {
        // The lines are copied before iterators into them are taken, because the server's trace
        // grows with each request.
        const std::vector<std::string> lines = Server->TraceLines();
        return std::vector<std::string>(
            lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())), lines.end());
    }

    static std::unique_ptr<TestServer> Server;
    static bool Created;
    // Holds the test's own ODBC configuration, with the data source that SetUp adds, and the
    // folder where the Python scripts are written.
    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};
std::unique_ptr<TestServer> Catalog::Server;
bool Catalog::Created = false;

// Returns the first row whose column holds exactly this value, or null. A NULL value and a missing
// column both count as no match. The pointer refers into the given vector, so it dies with it.
const TRow* Find(const std::vector<TRow>& rows, const std::string& key, const std::string& name) {
    for (const TRow& row : rows) {
        const auto it = row.find(key);
        if (it != row.end() && it->second == name) {
            return &row;
        }
    }
    return nullptr;
}

// The two markers keep a column absent from the result apart from one that is NULL; an empty
// string comes back as itself.
std::string Field(const TRow& row, const std::string& name) {
    const auto it = row.find(name);
    return it == row.end() ? "<missing>" : it->second.value_or("<null>");
}

// ---- FixTypeColumns: String Types modes x AllowFixedTypes ----

// The type columns one column or parameter is reported with: DATA_TYPE, COLUMN_SIZE,
// BUFFER_LENGTH, SQL_DATA_TYPE, CHAR_OCTET_LENGTH.
struct TTypeColumns {
    // All values are text because Rows reads every column as SQL_C_CHAR.
    const char* Name;
    const char* DataType;
    const char* Size;
    const char* Length;
    const char* SqlDataType;
    const char* Octets;
};

// One connection setting with the rows expected under it. A char(10) goes from 12 with length 10
// (Default) to -9 with length 20 (Unicode, two bytes a character), and to -8 when fixed types are
// allowed. A parameter keeps the variable type in both cases: @c is 12 even where column c is 1. A
// list may leave columns out, which are then not checked in that mode.
struct TModeCase {
    const char* Settings;
    std::vector<TTypeColumns> Columns;     // SQLColumns on cat_types
    std::vector<TTypeColumns> Parameters;  // SQLProcedureColumns on cat_proc (fixed types never)
};

// The server reports (as ASE's system tables do): char(10) 1/10/10, varchar(20) 12/20/20,
// univarchar(20) -9 with 40 bytes, unichar(5) -8 with 10 bytes, binary(4) -2/4/4, text -1
// 2147483647/16, datetime 11 (ODBC 2 code) 23/8, float 6 (SQL_FLOAT).
const TModeCase ModeCases[] = {
    {"String Types=Default;AllowFixedTypes=False",
     {{"c", "12", "10", "10", "12", "10"},
      {"v", "12", "20", "20", "12", "20"},
      {"u", "-9", "20", "40", "-9", "40"},
      {"n", "-9", "5", "10", "-9", "10"},
      {"b", "-3", "4", "4", "-3", "4"},
      {"t", "-1", "2147483647", "16", "-1", "2147483647"},
      {"e", "93", "23", "16", "9", "16"},
      {"f", "8", "15", "8", "8", "8"},
      {"i", "4", "10", "4", "4", "4"}},
     {{"@c", "12", "10", "10", "12", "10"},
      {"@u", "-9", "20", "40", "-9", "40"},
      {"@v", "12", "20", "20", "12", "20"},
      {"@e", "93", "23", "16", "9", "16"}}},
    {"String Types=Default;AllowFixedTypes=True",
     {{"c", "1", "10", "10", "1", "10"},
      {"v", "12", "20", "20", "12", "20"},
      {"u", "-9", "20", "40", "-9", "40"},
      {"n", "-8", "5", "10", "-8", "10"},
      {"b", "-2", "4", "4", "-2", "4"},
      {"t", "-1", "2147483647", "16", "-1", "2147483647"}},
     {{"@c", "12", "10", "10", "12", "10"}, {"@u", "-9", "20", "40", "-9", "40"}}},
    {"String Types=Ansi;AllowFixedTypes=False",
     {{"c", "12", "10", "10", "12", "10"},
      {"v", "12", "20", "20", "12", "20"},
      {"u", "12", "20", "20", "12", "20"},
      {"n", "12", "5", "5", "12", "5"},
      {"b", "-3", "4", "4", "-3", "4"},
      {"t", "-1", "2147483647", "16", "-1", "2147483647"}},
     {{"@c", "12", "10", "10", "12", "10"}, {"@u", "12", "20", "20", "12", "20"}}},
    {"String Types=Ansi;AllowFixedTypes=True",
     {{"c", "1", "10", "10", "1", "10"},
      {"u", "12", "20", "20", "12", "20"},
      {"n", "1", "5", "5", "1", "5"},
      {"b", "-2", "4", "4", "-2", "4"}},
     {{"@c", "12", "10", "10", "12", "10"}, {"@u", "12", "20", "20", "12", "20"}}},
    {"String Types=Unicode;AllowFixedTypes=False",
     {{"c", "-9", "10", "20", "-9", "20"},
      {"v", "-9", "20", "40", "-9", "40"},
      {"u", "-9", "20", "40", "-9", "40"},
      {"n", "-9", "5", "10", "-9", "10"},
      {"b", "-3", "4", "4", "-3", "4"},
      {"t", "-10", "1073741823", "2147483647", "-10", "2147483647"},
      {"e", "93", "23", "16", "9", "16"}},
     {{"@c", "-9", "10", "20", "-9", "20"},
      {"@u", "-9", "20", "40", "-9", "40"},
      {"@v", "-9", "20", "40", "-9", "40"}}},
    {"String Types=Unicode;AllowFixedTypes=True",
     {{"c", "-8", "10", "20", "-8", "20"},
      {"v", "-9", "20", "40", "-9", "40"},
      {"n", "-8", "5", "10", "-8", "10"},
      {"b", "-2", "4", "4", "-2", "4"}},
     {{"@c", "-9", "10", "20", "-9", "20"}, {"@u", "-9", "20", "40", "-9", "40"}}},
};

void ExpectTypeColumns(const std::vector<TRow>& rows, const std::string& nameColumn, const TTypeColumns& want,
                       const std::string& context) {
    const TRow* row = Find(rows, nameColumn, want.Name);
    // Leaves this helper alone, so the caller still checks the remaining columns of the mode.
    ASSERT_NE(row, nullptr) << context << " " << want.Name;
    EXPECT_EQ(Field(*row, "DATA_TYPE"), want.DataType) << context << " " << want.Name;
    EXPECT_EQ(Field(*row, "COLUMN_SIZE"), want.Size) << context << " " << want.Name;
    EXPECT_EQ(Field(*row, "BUFFER_LENGTH"), want.Length) << context << " " << want.Name;
    EXPECT_EQ(Field(*row, "SQL_DATA_TYPE"), want.SqlDataType) << context << " " << want.Name;
    EXPECT_EQ(Field(*row, "CHAR_OCTET_LENGTH"), want.Octets) << context << " " << want.Name;
}

TEST_F(Catalog, FixTypeColumnsFollowsStringTypesAndAllowFixedTypes) {
    for (const TModeCase& mode : ModeCases) {
        // The settings belong to the connection, so each mode needs a new one.
        Connect(mode.Settings);
        const std::vector<TRow> columns = Columns("cat_types");
        EXPECT_EQ(columns.size(), 11u) << mode.Settings;
        for (const TTypeColumns& want : mode.Columns) {
            ExpectTypeColumns(columns, "COLUMN_NAME", want, std::string("SQLColumns ") + mode.Settings);
        }
        const std::vector<TRow> parameters = ProcedureColumns("cat_proc");
        // Four parameters and the return value.
        EXPECT_EQ(parameters.size(), 5u) << mode.Settings;
        for (const TTypeColumns& want : mode.Parameters) {
            ExpectTypeColumns(parameters, "COLUMN_NAME", want,
                              std::string("SQLProcedureColumns ") + mode.Settings);
        }
    }
}

TEST_F(Catalog, DateTimeAndFloatColumnsFollowTheOdbcConventions) {
    const std::vector<TRow> columns = Columns("cat_types");
    ASSERT_EQ(columns.size(), 11u);
    // The date column comes before the float one: the subcode must not leak into it.
    const TRow* date = Find(columns, "COLUMN_NAME", "d");
    const TRow* flt = Find(columns, "COLUMN_NAME", "f");
    const TRow* stamp = Find(columns, "COLUMN_NAME", "e");
    // Checked before the pointers are dereferenced, since Find gives null for a column that is not
    // listed.
    ASSERT_TRUE(date && flt && stamp);
    EXPECT_EQ(Field(*date, "DATA_TYPE"), "91");
    // The verbose type and the subcode make up the concise type: 9 with subcode 1 is 91 for the
    // date, and 9 with subcode 3 is 93 for the datetime.
    EXPECT_EQ(Field(*date, "SQL_DATETIME_SUB"), "1");
    EXPECT_EQ(Field(*date, "BUFFER_LENGTH"), "10");
    EXPECT_EQ(Field(*stamp, "SQL_DATETIME_SUB"), "3");
    EXPECT_EQ(Field(*stamp, "NUM_PREC_RADIX"), "<null>");
    EXPECT_EQ(Field(*flt, "SQL_DATETIME_SUB"), "<null>");
    // The server reports float as 6; the driver turns it into 8, the code for a double.
    EXPECT_EQ(Field(*flt, "SQL_DATA_TYPE"), "8");
    // Ordinal positions in table order, nullability from the declaration.
    EXPECT_EQ(Field(columns.front(), "COLUMN_NAME"), "c");
    EXPECT_EQ(Field(columns.back(), "ORDINAL_POSITION"), "11");
    // Column v is declared null. Column c has no null clause, which makes it NOT NULL on this
    // server.
    EXPECT_EQ(Field(*Find(columns, "COLUMN_NAME", "v"), "IS_NULLABLE"), "YES");
    EXPECT_EQ(Field(*Find(columns, "COLUMN_NAME", "c"), "IS_NULLABLE"), "NO");
}

TEST_F(Catalog, ProcedureColumnsListTheReturnValueAndParametersInOrder) {
    std::vector<TRow> rows = ProcedureColumns("cat_proc");
    ASSERT_EQ(rows.size(), 5u);
    // Input parameters (1), the output one (4), the return value (5).
    std::vector<std::string> order;
    // Joins name and kind, so that one comparison covers the order, the kinds and the absence of
    // further rows.
    for (const TRow& row : rows) {
        order.push_back(Field(row, "COLUMN_NAME") + ":" + Field(row, "COLUMN_TYPE"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"@c:1", "@u:1", "@e:1", "@v:4", "RETURN_VALUE:5"}));
    // The column argument filters the return value by its name like any parameter. It is an int,
    // so its type is 4, and its position is 0, before the first parameter.
    rows = ProcedureColumns("cat_proc", "RETURN_VALUE");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "DATA_TYPE"), "4");
    EXPECT_EQ(Field(rows[0], "ORDINAL_POSITION"), "0");
    EXPECT_EQ(ProcedureColumns("cat_proc", "@u").size(), 1u);
    EXPECT_TRUE(ProcedureColumns("no_such_proc").empty());
}

// ---- layouts ----

TEST_F(Catalog, AnswersAreDescribedByTheFixedLayouts) {
    // An answer with rows and an empty one are described alike.
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLColumns(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS, nullptr, 0)));
    const auto columns = Layout();
    ASSERT_EQ(columns.size(), 18u);
    // The result index counts from 0, so 9 is the tenth column.
    EXPECT_EQ(columns[9],
              std::make_tuple(std::string("NUM_PREC_RADIX"), SQLSMALLINT{SQL_SMALLINT}, SQLULEN{5}));
    EXPECT_EQ(columns[16],
              std::make_tuple(std::string("ORDINAL_POSITION"), SQLSMALLINT{SQL_INTEGER}, SQLULEN{10}));
    EXPECT_EQ(columns[17], std::make_tuple(std::string("IS_NULLABLE"), SQLSMALLINT{SQL_VARCHAR}, SQLULEN{3}));
    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLColumns(Stmt, nullptr, 0, nullptr, 0, Text("no_such_table"), SQL_NTS, nullptr, 0)));
    // Compares names, types and sizes of all 18 columns, so an empty answer must not take its
    // description from anywhere but the layout.
    EXPECT_EQ(Layout(), columns);

    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLProcedureColumns(Stmt, nullptr, 0, nullptr, 0, Text("no_such_proc"), SQL_NTS, nullptr, 0)));
    const auto parameters = Layout();
    ASSERT_EQ(parameters.size(), 19u);
    EXPECT_EQ(std::get<0>(parameters[4]), "COLUMN_TYPE");
    EXPECT_EQ(std::get<1>(parameters[4]), SQL_SMALLINT);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLProcedures(Stmt, nullptr, 0, nullptr, 0, nullptr, 0)));
    EXPECT_EQ(Layout().size(), 8u);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLTables(Stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)));
    const auto tables = Layout();
    ASSERT_EQ(tables.size(), 5u);
    // Names as long as the server's longest identifier (255 bytes) in UTF-8.
    EXPECT_EQ(tables[0], std::make_tuple(std::string("TABLE_CAT"), SQLSMALLINT{SQL_VARCHAR}, SQLULEN{765}));
}

// ---- SQLTables ----

// An answer made in memory follows the statement's cursor type like a server's: a static
// cursor scrolls it (also on a statement that never ran a query), a forward-only one refuses
// to, reading each row once.
TEST_F(Catalog, CatalogAnswersFollowTheCursorType) {
    // Moves the cursor and reads COLUMN_NAME (result column 4) of the row it lands on. On failure
    // it returns a marker that matches no column, and the trace says which step it was.
    const auto columnAt = [&](SQLSMALLINT orientation, const char* where) -> std::string {
        SCOPED_TRACE(where);
        const SQLRETURN rc = SQLFetchScroll(Stmt, orientation, 0);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        if (!SQL_SUCCEEDED(rc)) {
            return "<failed>";
        }
        SQLCHAR name[64] = {};
        SQLLEN length = 0;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 4, SQL_C_CHAR, name, sizeof name, &length)));
        return reinterpret_cast<char*>(name);
    };
    // The cursor type has to be set while no cursor is open on the statement.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_SUCCESS);
    // The first pass runs on a statement of this connection that has not run anything yet, the
    // second on the same statement after its cursor was closed.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLColumns(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS, nullptr, 0)));
        // Rows come in table order, from c to i; after the jump back to the first, the next one is
        // v.
        EXPECT_EQ(columnAt(SQL_FETCH_LAST, "last"), "i");
        EXPECT_EQ(columnAt(SQL_FETCH_FIRST, "first"), "c");
        EXPECT_EQ(columnAt(SQL_FETCH_NEXT, "second"), "v");
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0),
              SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLColumns(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS, nullptr, 0)));
    EXPECT_EQ(columnAt(SQL_FETCH_NEXT, "forward"), "c");
    EXPECT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_FIRST, 0), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY106"});
    // The refused scroll must not move the cursor: c was read already, so 11 - 1 = 10 columns
    // remain.
    EXPECT_EQ(Rows().size(), 10u);  // the other ten columns, each once
}

// A statement's next catalog answer fills the storage of the one before (closed by then): long
// and short answers of every layout in a row read the same as each on a statement of its own.
TEST_F(Catalog, AnswersInARowOnOneStatementHoldNothingOfTheOneBefore) {
    // The calls mix three layouts and answers of different lengths, so a short answer follows a
    // longer one. Each lambda uses the fixture's current Stmt at the time it is called.
    const std::vector<std::function<std::vector<TRow>()>> calls = {
        [&] { return Tables(nullptr, nullptr, nullptr, nullptr); },
        [&] { return Columns("cat_types"); },
        [&] { return ProcedureColumns("cat_proc"); },
        [&] { return Columns("cat_parent"); },
        [&] { return Tables(nullptr, nullptr, "cat_child", nullptr); },
        [&] { return Columns("cat_%"); },
        [&] { return Columns("cat_x_y"); },
    };
    std::vector<std::vector<TRow>> inARow;
    for (const auto& call : calls) {
        inARow.push_back(call());
        // Two empty answers would compare equal below and prove nothing.
        ASSERT_FALSE(inARow.back().empty());
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        // Replaces the member itself, so the same lambdas now run on a statement without any
        // earlier answer.
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        EXPECT_EQ(calls[i](), inARow[i]) << "call " << i;
    }
}

TEST_F(Catalog, TablesListsTablesAndTheEnumerationForms) {
    std::vector<TRow> rows = Tables(nullptr, nullptr, "cat_types", nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "TABLE_CAT"), Server->Database());
    EXPECT_EQ(Field(rows[0], "TABLE_SCHEM"), "dbo");
    EXPECT_EQ(Field(rows[0], "TABLE_TYPE"), "TABLE");

    // The type list: apostrophes and blanks dropped; a type the server has not gives no query.
    EXPECT_EQ(Tables(nullptr, nullptr, "cat_types", "'VIEW', 'TABLE'").size(), 1u);
    EXPECT_TRUE(Tables(nullptr, nullptr, "cat_types", "VIEW").empty());
    const size_t mark = Server->TraceLines().size();
    EXPECT_TRUE(Tables(nullptr, nullptr, "%", "SYNONYM").empty());
    // The empty answer must come without the table query, so the trace may not name the system
    // table it reads.
    EXPECT_FALSE(ContainsName(TraceSince(mark), "sysobjects"));
    EXPECT_FALSE(Tables(nullptr, nullptr, nullptr, "SYSTEM TABLE").empty());

    // Empty strings with "%" as the type ask for the list of table types instead of tables.
    rows = Tables("", "", "", "%");
    std::vector<std::string> types;
    for (const TRow& row : rows) {
        types.push_back(Field(row, "TABLE_TYPE"));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"SYSTEM TABLE", "TABLE", "VIEW"}));

    // The row limit holds for answers made in memory too.
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
    EXPECT_EQ(Tables("", "", "", "%").size(), 2u);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(0), 0), SQL_SUCCESS);

    // "%" as the catalog with empty schema and table lists the databases; the other columns, such
    // as TABLE_NAME, are NULL then.
    rows = Tables("%", "", "", nullptr);
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(Find(rows, "TABLE_CAT", Server->Database()) != nullptr);
    EXPECT_TRUE(Find(rows, "TABLE_CAT", "master") != nullptr);
    EXPECT_EQ(Field(rows[0], "TABLE_NAME"), "<null>");

    // The same form for the schema lists the owners.
    rows = Tables("", "%", "", nullptr);
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(Find(rows, "TABLE_SCHEM", "dbo") != nullptr);

    // A catalog the server does not know answers empty, never an error; one that holds a
    // wildcard is a pattern over the current database.
    EXPECT_TRUE(Tables("nosuchdb", nullptr, nullptr, nullptr).empty());
    EXPECT_TRUE(Columns("nosuchdb", "cat_types", nullptr).empty());
    // The underscores count as wildcards, so the name is not looked up as a database and the table
    // of the current one is found.
    EXPECT_FALSE(Tables("no_such_db", nullptr, "cat_types", nullptr).empty());
    // Another database the server lists is read through its prefix and labelled with its name:
    // its own system tables answer, so the current database's table is not there.
    const size_t other = Server->TraceLines().size();
    rows = Tables("master", nullptr, "sysdatabases", nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "TABLE_CAT"), "master");
    EXPECT_EQ(Field(rows[0], "TABLE_TYPE"), "SYSTEM TABLE");
    // Shows that the query itself was sent to the other database's system tables, not merely
    // labelled with its name.
    EXPECT_TRUE(ContainsName(TraceSince(other), "FROM   [master].dbo.sysusers su"));
    EXPECT_TRUE(Tables("master", nullptr, "cat_types", nullptr).empty());
}

TEST_F(Catalog, AnEscapedUnderscoreReachesTheServerBracketed) {
    const size_t mark = Server->TraceLines().size();
    // The driver receives cat\_x\_y and turns each escaped underscore into [_], the form in which
    // LIKE takes it literally.
    std::vector<TRow> rows = Tables(nullptr, nullptr, "cat\\_x\\_y", nullptr);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "TABLE_NAME"), "cat_x_y");
    EXPECT_TRUE(ContainsName(TraceSince(mark), "so.name LIKE N'cat[_]x[_]y'"))
        << ::testing::PrintToString(TraceSince(mark));
    // Unescaped, the underscore is a wildcard: catAxBy matches too.
    EXPECT_EQ(Tables(nullptr, nullptr, "cat_x_y", nullptr).size(), 2u);
    // An apostrophe in a name stays inside its literal.
    EXPECT_TRUE(Tables(nullptr, nullptr, "x' or 1=1 --", nullptr).empty());
}

TEST_F(Catalog, EmptyArgumentsFollowEmptyStringsAsNullInMetadata) {
    // On by default for ASE: an empty catalog is the current database.
    EXPECT_FALSE(Tables("", nullptr, "cat_types", nullptr).empty());
    EXPECT_EQ(Columns("cat_types").size(), 11u);
    Connect("EmptyStringsAsNullInMetadata=0");
    // Taken after the new connection is made, so that nothing sent at login counts.
    const size_t mark = Server->TraceLines().size();
    // With the setting off, an empty catalog stays an empty string, which no database matches.
    // SQLColumns does the same, and its empty answer still has the 18 columns.
    EXPECT_TRUE(Tables("", nullptr, "cat_types", nullptr).empty());
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLColumns(Stmt, Text(""), SQL_NTS, nullptr, 0, Text("cat_types"), SQL_NTS, nullptr, 0)));
    EXPECT_EQ(Layout().size(), 18u);
    EXPECT_FALSE(ContainsName(TraceSince(mark), "sysobjects"));
    // NULL arguments are patterns that match everything.
    EXPECT_EQ(Columns("cat_types").size(), 11u);
}

TEST_F(Catalog, ProceduresListsTheProceduresOfTheDatabase) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLProcedures(Stmt, nullptr, 0, nullptr, 0, Text("cat%"), SQL_NTS)));
    const std::vector<TRow> rows = Rows();
    // cat_proc is the one procedure of the default database that starts with "cat", so a test that
    // adds another there must drop it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "PROCEDURE_NAME"), "cat_proc");
    EXPECT_EQ(Field(rows[0], "PROCEDURE_CAT"), Server->Database());
    EXPECT_EQ(Field(rows[0], "PROCEDURE_TYPE"), "1");
}

TEST_F(Catalog, CatalogCallsNeedAClosedCursorAndValidLengths) {
    MustExec("select 1");
    // Unlike MustExec, this leaves the cursor open, and that is what the next call must refuse
    // with 24000.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(Stmt, Text("select 1"), SQL_NTS)));
    EXPECT_EQ(SQLColumns(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS, nullptr, 0), SQL_ERROR);
    EXPECT_TRUE(ContainsName(States(SQL_HANDLE_STMT, Stmt), "24000"));
    SQLFreeStmt(Stmt, SQL_CLOSE);
    // A negative length other than SQL_NTS is invalid. The cursor is closed by now, so the length
    // is the one thing left to refuse.
    EXPECT_EQ(SQLColumns(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), -5, nullptr, 0), SQL_ERROR);
    EXPECT_TRUE(ContainsName(States(SQL_HANDLE_STMT, Stmt), "HY090"));
    // After a catalog answer the statement runs ordinary SQL again.
    EXPECT_EQ(Columns("cat_types").size(), 11u);
    MustExec("select 2");
}

TEST_F(Catalog, EveryCatalogFunctionReportedIsExported) {
    // What SQLGetFunctions offers must answer (not IM001 or HYC00).
    SQLUSMALLINT supported = SQL_FALSE;
    // These four must be reported as supported. The ones in the second loop may be missing, but
    // when they are reported they have to work.
    for (const SQLUSMALLINT id :
         {SQL_API_SQLTABLES, SQL_API_SQLCOLUMNS, SQL_API_SQLPROCEDURES, SQL_API_SQLPROCEDURECOLUMNS}) {
        ASSERT_EQ(SQLGetFunctions(Dbc, id, &supported), SQL_SUCCESS);
        EXPECT_EQ(supported, SQL_TRUE) << id;
    }
    for (const SQLUSMALLINT id :
         {SQL_API_SQLCOLUMNPRIVILEGES, SQL_API_SQLTABLEPRIVILEGES, SQL_API_SQLFOREIGNKEYS,
          SQL_API_SQLPRIMARYKEYS, SQL_API_SQLSPECIALCOLUMNS, SQL_API_SQLSTATISTICS}) {
        ASSERT_EQ(SQLGetFunctions(Dbc, id, &supported), SQL_SUCCESS);
        if (supported != SQL_TRUE) {
            continue;
        }
        SQLRETURN rc = SQL_ERROR;
        switch (id) {
            case SQL_API_SQLCOLUMNPRIVILEGES:
                rc =
                    SQLColumnPrivileges(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS, nullptr, 0);
                break;
            case SQL_API_SQLTABLEPRIVILEGES:
                rc = SQLTablePrivileges(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS);
                break;
            case SQL_API_SQLFOREIGNKEYS:
                rc = SQLForeignKeys(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS, nullptr, 0,
                                    nullptr, 0, nullptr, 0);
                break;
            case SQL_API_SQLPRIMARYKEYS:
                rc = SQLPrimaryKeys(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS);
                break;
            case SQL_API_SQLSPECIALCOLUMNS:
                rc = SQLSpecialColumns(Stmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, Text("cat_types"),
                                       SQL_NTS, SQL_SCOPE_CURROW, SQL_NULLABLE);
                break;
            // SQL_API_SQLSTATISTICS is the one id of the list without a case of its own.
            default:
                rc = SQLStatistics(Stmt, nullptr, 0, nullptr, 0, Text("cat_types"), SQL_NTS, SQL_INDEX_ALL,
                                   SQL_QUICK);
                break;
        }
        EXPECT_TRUE(SQL_SUCCEEDED(rc))
            << id << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // Each function needs a statement without an open cursor, and the rows themselves do not
        // matter here.
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
}

// ---- keys, indexes, privileges ----

TEST_F(Catalog, KeysIndexesAndPrivilegesComeFromTheCatalogProcedures) {
    // The trace is read much later, in one go, so the mark covers all calls of this test up to
    // that point.
    const size_t mark = Server->TraceLines().size();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLPrimaryKeys(Stmt, nullptr, 0, nullptr, 0, Text("cat_parent"), SQL_NTS)));
    std::vector<TRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "COLUMN_NAME"), "id");
    EXPECT_EQ(Field(rows[0], "KEY_SEQ"), "1");

    ASSERT_TRUE(
        SQL_SUCCEEDED(SQLSpecialColumns(Stmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, Text("cat_child"),
                                        SQL_NTS, SQL_SCOPE_TRANSACTION, SQL_NULLABLE)));
    rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // The primary key column identifies the row; pid has a unique index too but is not the answer.
    EXPECT_EQ(Field(rows[0], "COLUMN_NAME"), "k");
    EXPECT_EQ(Field(rows[0], "DATA_TYPE"), "4");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSpecialColumns(Stmt, SQL_ROWVER, nullptr, 0, nullptr, 0, Text("cat_child"),
                                                SQL_NTS, SQL_SCOPE_CURROW, SQL_NO_NULLS)));
    // cat_child has no timestamp column to report, so the test looks at the layout rather than at
    // rows.
    EXPECT_EQ(Layout().size(), 8u);

    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLStatistics(Stmt, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK)));
    rows = Rows();
    // The index behind the primary key and cat_child_pid.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(Find(rows, "INDEX_NAME", "cat_child_pid") != nullptr);
    EXPECT_EQ(Field(rows[0], "ASC_OR_DESC"), "A");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLStatistics(Stmt, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS,
                                            SQL_INDEX_UNIQUE, SQL_ENSURE)));
    const auto statistics = Layout();
    ASSERT_EQ(statistics.size(), 13u);
    EXPECT_EQ(statistics[9], std::make_tuple(std::string("ASC_OR_DESC"), SQLSMALLINT{SQL_CHAR}, SQLULEN{1}));
    EXPECT_EQ(std::get<1>(statistics[7]), SQL_SMALLINT);  // ORDINAL_POSITION

    ASSERT_TRUE(SQL_SUCCEEDED(SQLForeignKeys(Stmt, nullptr, 0, nullptr, 0, Text("cat_parent"), SQL_NTS,
                                             nullptr, 0, nullptr, 0, nullptr, 0)));
    rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "FKTABLE_NAME"), "cat_child");
    EXPECT_EQ(Field(rows[0], "FKCOLUMN_NAME"), "pid");
    EXPECT_EQ(Field(rows[0], "PKCOLUMN_NAME"), "id");

    ASSERT_TRUE(SQL_SUCCEEDED(SQLTablePrivileges(Stmt, nullptr, 0, nullptr, 0, Text("cat_parent"), SQL_NTS)));
    rows = Rows();
    // The privileges are granted on the table as a whole and give five rows. Asked for one column,
    // as below, they are four.
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_TRUE(Find(rows, "PRIVILEGE", "SELECT") != nullptr);
    // The pattern na% matches name but not id, so all four rows belong to one column.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLColumnPrivileges(Stmt, nullptr, 0, Text("dbo"), SQL_NTS, Text("cat_parent"),
                                                  SQL_NTS, Text("na%"), SQL_NTS)));
    rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(Field(rows[0], "COLUMN_NAME"), "name");

    const std::vector<std::string> sent = TraceSince(mark);
    // SQL_INDEX_ALL with SQL_QUICK goes out as N'N', N'Q', and SQL_INDEX_UNIQUE with SQL_ENSURE as
    // N'Y', N'E' in the next check.
    EXPECT_TRUE(ContainsName(
        sent, "sp_odbc_getindexinfo N'cat_child', NULL, N'" + Server->Database() + "', N'%', N'N', N'Q'"))
        << ::testing::PrintToString(sent);
    EXPECT_TRUE(ContainsName(sent, "N'Y', N'E'"));
    // SQL_ROWVER, SQL_SCOPE_CURROW and SQL_NO_NULLS go out as N'V', N'C' and N'O'.
    EXPECT_TRUE(ContainsName(sent, "sp_odbc_getversioncolumns N'cat_child', NULL, N'" + Server->Database() +
                                   "', N'V', N'C', N'O', 3"));

    // A table the owner/object query does not find: empty, without calling the procedure.
    const size_t missing = Server->TraceLines().size();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLColumnPrivileges(Stmt, nullptr, 0, Text("dbo"), SQL_NTS,
                                                  Text("no_such_table"), SQL_NTS, nullptr, 0)));
    EXPECT_EQ(Layout().size(), 8u);
    EXPECT_FALSE(ContainsName(TraceSince(missing), "sp_odbc_getcolumnprivileges"));
}

TEST_F(Catalog, InvalidOptionsAreRefused) {
    struct TCase {
        // Each case holds a single bad value, 99, so the SQLSTATE shows which argument was
        // refused. Fields that the chosen function does not take are 0.
        SQLUSMALLINT IdentifierType, Scope, Nullable, Unique, Reserved;
        const char* State;
    };
    const TCase cases[] = {
        {99, SQL_SCOPE_CURROW, SQL_NULLABLE, 0, 0, "HY097"},
        {SQL_BEST_ROWID, 99, SQL_NULLABLE, 0, 0, "HY098"},
        {SQL_BEST_ROWID, SQL_SCOPE_CURROW, 99, 0, 0, "HY099"},
        {0, 0, 0, 99, SQL_QUICK, "HY100"},
        {0, 0, 0, SQL_INDEX_ALL, 99, "HY101"},
    };
    for (const TCase& c : cases) {
        // A nonzero identifier type selects SQLSpecialColumns; 0 is no valid type there and marks
        // the cases meant for SQLStatistics.
        const SQLRETURN rc = c.IdentifierType != 0
                                 ? SQLSpecialColumns(Stmt, c.IdentifierType, nullptr, 0, nullptr, 0,
                                                     Text("cat_child"), SQL_NTS, c.Scope, c.Nullable)
                                 : SQLStatistics(Stmt, nullptr, 0, nullptr, 0, Text("cat_child"), SQL_NTS,
                                                 c.Unique, c.Reserved);
        EXPECT_EQ(rc, SQL_ERROR) << c.State;
        EXPECT_TRUE(ContainsName(States(SQL_HANDLE_STMT, Stmt), c.State)) << c.State;
    }
}

// ---- The order of the argument checks (SQL_ATTR_METADATA_ID, AllowNullStringsInMetadata) ----

// The requests the server got since mark (LANGUAGE, RPC, DYNAMIC lines).
size_t Requests(const std::vector<std::string>& lines) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        // A search from position 0 that must match at 0 tests the start of the line, so other
        // trace lines are not counted.
        return line.rfind("LANGUAGE ", 0) == 0 || line.rfind("RPC ", 0) == 0 || line.rfind("DYNAMIC ", 0) == 0;
    }));
}

TEST_F(Catalog, ArgumentChecksComeInTheirOrderAndSendNothing) {
    RunCatalogArgumentCases(*Server, true, [&](bool strict) {
        // Connect closes the previous connection itself, so the statement returned for the last
        // mode is no longer valid.
        Connect(strict ? "AllowNullStringsInMetadata=No" : "");
        return Stmt;
    });
}

// ---- The texts sent: every function and argument form ----

TEST_F(Catalog, TheTextsSentForEveryArgumentForm) {
    // Each call sends one request (two with another catalog: its existence check first); the
    // requests hold every piece of Sent, the last one none of Unsent. The trace writes a
    // backslash doubled.
    struct TCase {
        const char* Name;
        // Whether SQL_ATTR_METADATA_ID is set on the statement for this call, which makes the
        // names identifiers instead of patterns.
        bool MetadataId;
        // A plain function pointer, so the lambdas cannot capture anything; that is why the
        // statement and the database name come in as arguments.
        SQLRETURN (*Call)(SQLHSTMT, SQLCHAR* db);
        // Each piece may stand in any of the requests, whereas Unsent is held against the last one
        // alone.
        std::vector<std::string> Sent;
        std::vector<std::string> Unsent;
        size_t Requests;
    };
    const std::string db = Server->Database();
    const TCase cases[] = {
        {"tables, null names", false,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLTables(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); },
         {"SELECT   '" + db + "' as TABLE_CAT,", "FROM   sysusers su,   sysobjects so WHERE   su.uid = so.uid   "
                                                 "AND so.type in ('S','U','V') ORDER BY"},
         {"LIKE"}, 1},
        {"tables, %", false,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLTables(s, nullptr, 0, CatalogText("%"), SQL_NTS, CatalogText("%"), SQL_NTS, nullptr, 0); },
         {"su.uid = so.uid   AND so.type in ('S','U','V') ORDER BY"}, {"LIKE"}, 1},
        {"tables, escaped wildcard and [", false,
         [](SQLHSTMT s, SQLCHAR* db) {
             // The unescaped underscore in d_o and the % stay wildcards. The escaped underscore
             // becomes [_], and the bracket, which would open a character set in LIKE, becomes
             // [[].
             return SQLTables(s, nullptr, 0, CatalogText("d_o"), SQL_NTS, CatalogText("cat\\_x[y%"), SQL_NTS, nullptr, 0);
         },
         {"AND su.name LIKE N'd_o' AND so.name LIKE N'cat[_]x[[]y%' AND so.type in ('S','U','V') ORDER BY"}, {}, 1},
        {"tables, unquoted before converted", false,
         [](SQLHSTMT s, SQLCHAR*) {
             // Once converted, the second name reads [_]abc[_], which begins and ends with
             // brackets. Unquoting done after the conversion could take these for quoting, so it
             // has to come first.
             return SQLTables(s, nullptr, 0, CatalogText("\"dbo\""), SQL_NTS, CatalogText("\\_abc\\_"), SQL_NTS, nullptr, 0);
         },
         {"AND su.name LIKE N'dbo' AND so.name LIKE N'[_]abc[_]' AND so.type"}, {}, 1},
        {"tables, type list", false,
         [](SQLHSTMT s, SQLCHAR* db) {
             // The requested types become U and V; S, which stands in the list when no types are
             // given, is gone.
             return SQLTables(s, nullptr, 0, nullptr, 0, CatalogText("cat%"), SQL_NTS, CatalogText("'VIEW', 'TABLE'"), SQL_NTS);
         },
         {"AND so.name LIKE N'cat%' AND so.type in ('U','V') ORDER BY"}, {}, 1},
        {"tables, another catalog", false,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLTables(s, CatalogText("master"), SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0); },
         {"SELECT   'master' as TABLE_CAT,", "FROM   [master].dbo.sysusers su,   [master].dbo.sysobjects so WHERE"}, {}, 2},
        {"tables, METADATA_ID", true,
         [](SQLHSTMT s, SQLCHAR* db) {
             // As an identifier the name is compared whole and in upper case, so _, [ and % are
             // ordinary characters. One backslash in the name is two in the trace and therefore
             // four in the expected literal.
             return SQLTables(s, db, SQL_NTS, CatalogText("dbo"), SQL_NTS, CatalogText("cat\\_x[y%"), SQL_NTS, nullptr, 0);
         },
         {"AND UPPER(su.name) = N'DBO' AND UPPER(so.name) = N'CAT\\\\_X[Y%' AND so.type in ('S','U','V') ORDER BY"},
         {"LIKE", "[_]", "[[]"}, 1},
        {"columns, NOT NULL from bit 0x08 alone", false,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLColumns(s, nullptr, 0, nullptr, 0, CatalogText("cat_types"), SQL_NTS, nullptr, 0); },
         {"convert(smallint, case when sc.status & 8 = 8 then 1 else 0 end) as NULLABLE",
          "case when sc.status & 8 = 8 then 'YES' else 'NO' end as IS_NULLABLE",
          "AND so.name LIKE N'cat_types' ORDER BY"},
         {"convert(bit, sc.status)"}, 1},
        {"columns, METADATA_ID", true,
         [](SQLHSTMT s, SQLCHAR* db) {
             return SQLColumns(s, db, SQL_NTS, nullptr, 0, CatalogText("cat_types"), SQL_NTS, CatalogText("c"), SQL_NTS);
         },
         {"AND UPPER(so.name) = N'CAT_TYPES' AND UPPER(sc.name) = N'C' ORDER BY"}, {"LIKE"}, 1},
        {"procedures, another catalog", false,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLProcedures(s, CatalogText("master"), SQL_NTS, CatalogText("dbo"), SQL_NTS, nullptr, 0); },
         {"SELECT   N'master' as PROCEDURE_CAT,   u.name as PROCEDURE_SCHEM,",
          "FROM   [master].dbo.sysobjects o,   [master].dbo.sysprocedures p,   [master].dbo.sysusers u WHERE   "
          "u.name LIKE N'dbo' AND o.name LIKE N'%' AND   p.sequence = 0",
          "p.id = o.id AND   u.uid = o.uid ORDER BY"},
         {"user_name(", "user_id("}, 2},
        {"procedure columns, another catalog", false,
         [](SQLHSTMT s, SQLCHAR* db) {
             // The parameters and the return value come from two halves of a single request, and
             // both must carry the prefix of the other database. Owners are joined from its
             // sysusers because user_name() would look the uid up in the current database.
             return SQLProcedureColumns(s, CatalogText("master"), SQL_NTS, CatalogText("dbo"), SQL_NTS,
                                        CatalogText("cat_proc"), SQL_NTS, nullptr, 0);
         },
         {"[master].dbo.systypes t,   sybsystemprocs.dbo.spt_datatype_info d,   [master].dbo.sysusers u WHERE   "
          "u.name LIKE N'dbo' AND o.name LIKE N'cat_proc' AND c.name LIKE N'%' AND   o.id = c.id AND   u.uid = o.uid AND",
          "FROM   [master].dbo.sysobjects o,   [master].dbo.sysprocedures p,   [master].dbo.sysusers u WHERE   "
          "u.name LIKE N'dbo' AND o.name LIKE N'cat_proc' AND 'RETURN_VALUE' LIKE N'%' AND   p.sequence = 0"},
         {"user_name("}, 2},
        {"procedure columns, METADATA_ID", true,
         [](SQLHSTMT s, SQLCHAR* db) {
             return SQLProcedureColumns(s, db, SQL_NTS, nullptr, 0, CatalogText("cat_proc"), SQL_NTS, CatalogText("@c"),
                                        SQL_NTS);
         },
         {"UPPER(o.name) = N'CAT_PROC' AND UPPER(c.name) = N'@C' AND   o.id = c.id",
          "UPPER(o.name) = N'CAT_PROC' AND UPPER('RETURN_VALUE') = N'@C' AND   p.sequence = 0"},
         {"LIKE"}, 1},
        {"table privileges, patterns", false,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLTablePrivileges(s, nullptr, 0, nullptr, 0, CatalogText("cat\\_x[y"), SQL_NTS); },
         {"LANGUAGE exec [" + db + "].dbo.sp_odbc_gettableprivileges N'cat[_]x[[]y', N'%', N'" + db + "', 1"}, {}, 1},
        {"table privileges, METADATA_ID", true,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLTablePrivileges(s, db, SQL_NTS, nullptr, 0, CatalogText("cat_x%"), SQL_NTS); },
         {"sp_odbc_gettableprivileges N'cat[_]x[%]', NULL, N'" + db + "', 1"}, {}, 1},
        {"column privileges, owner checked by name", false,
         [](SQLHSTMT s, SQLCHAR* db) {
             // The owner and table are looked up first and the procedure is called second, hence
             // two requests. In n[a]% just the opening bracket is wrapped, giving n[[]a]%, since a
             // lone closing one has no meaning in LIKE.
             return SQLColumnPrivileges(s, nullptr, 0, CatalogText("dbo"), SQL_NTS, CatalogText("cat_parent"), SQL_NTS,
                                        CatalogText("n[a]%"), SQL_NTS);
         },
         {"LANGUAGE select so.name from sysusers su, sysobjects so where su.uid = so.uid and su.name = 'dbo' and "
          "so.name = 'cat_parent'",
          "LANGUAGE exec sp_odbc_getcolumnprivileges N'cat_parent', N'dbo', NULL, N'n[[]a]%'"},
         {"gid"}, 2},
        {"primary keys, names as written", false,
         [](SQLHSTMT s, SQLCHAR* db) { return SQLPrimaryKeys(s, nullptr, 0, CatalogText("o'k"), SQL_NTS, CatalogText("x_y[z"), SQL_NTS); },
         {"LANGUAGE exec [" + db + "].dbo.sp_odbc_primarykey N'x_y[z', N'o''k', N'" + db + "'"}, {}, 1},
        {"foreign keys", false,
         [](SQLHSTMT s, SQLCHAR* db) {
             // Both tables are named, and the four names not given go out as NULL.
             return SQLForeignKeys(s, nullptr, 0, nullptr, 0, CatalogText("cat_parent"), SQL_NTS, nullptr, 0, nullptr,
                                   0, CatalogText("cat_child"), SQL_NTS);
         },
         {"LANGUAGE exec sp_odbc_fkeys N'cat_parent', NULL, NULL, N'cat_child', NULL, NULL"}, {}, 1},
        {"special columns", false,
         [](SQLHSTMT s, SQLCHAR* db) {
             // The letters follow the arguments: R for the best row identifier, T for the
             // transaction scope, U for nullable columns allowed.
             return SQLSpecialColumns(s, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, CatalogText("cat_child"), SQL_NTS,
                                      SQL_SCOPE_TRANSACTION, SQL_NULLABLE);
         },
         {"LANGUAGE exec [" + db + "].dbo.sp_odbc_getversioncolumns N'cat_child', NULL, N'" + db +
          "', N'R', N'T', N'U', 3"},
         {}, 1},
        {"statistics", false,
         [](SQLHSTMT s, SQLCHAR* db) {
             // Naming another catalog adds the check that it exists, so two requests are expected,
             // and the procedure runs in that database.
             return SQLStatistics(s, CatalogText("master"), SQL_NTS, nullptr, 0, CatalogText("cat_child"), SQL_NTS,
                                  SQL_INDEX_UNIQUE, SQL_ENSURE);
         },
         {"LANGUAGE exec [master].dbo.sp_odbc_getindexinfo N'cat_child', NULL, N'master', N'%', N'Y', N'E'"}, {}, 2},
    };
    for (const TCase& c : cases) {
        // Set for every case, also to false, so a case does not depend on the one before it.
        SQLSetStmtAttr(Stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(c.MetadataId ? SQL_TRUE : SQL_FALSE),
                       0);
        const size_t mark = Server->TraceLines().size();
        EXPECT_TRUE(SQL_SUCCEEDED(c.Call(Stmt, Text(db.c_str())))) << c.Name << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        // The rows are of no interest; reading them closes the cursor, which the next case needs.
        Rows();
        const std::vector<std::string> sent = TraceSince(mark);
        EXPECT_EQ(Requests(sent), c.Requests) << c.Name << " " << ::testing::PrintToString(sent);
        // With another catalog the first line is the existence check, so the catalog query is the
        // last one. If nothing was sent the text is empty and the request count above fails.
        const std::string last = sent.empty() ? std::string() : sent.back();
        const std::string all = ::testing::PrintToString(sent);
        for (const std::string& piece : c.Sent) {
            EXPECT_TRUE(ContainsName(sent, piece)) << c.Name << ": " << piece
                                                                                        << "\n" << all;
        }
        for (const std::string& piece : c.Unsent) {
            EXPECT_EQ(last.find(piece), std::string::npos) << c.Name << ": " << piece << "\n" << last;
        }
    }
    // The attribute stays on the statement until it is changed, so the default is put back.
    SQLSetStmtAttr(Stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_FALSE), 0);
}

// ---- Names that could end a literal or a bracket ----

TEST_F(Catalog, NamesWithQuotesBracketsAndMarkersAreFoundByEveryFunction) {
    // Each table has one column named like it and a primary key on it.
    const char* const names[] = {"q'uote", "br]ack", "op[en", "dq\"uote", "ma?rk", "at@sign", "da--sh", "se;mi"};
    // Created between square brackets ("?" and "@" inside are no markers), a "]" between double
    // quotes (the test server takes no doubled "]").
    const auto bracketed = [](const std::string& name) {
        // A name with a closing bracket would end its own bracket quoting, so br]ack is written in
        // double quotes and the others in brackets.
        return name.find(']') != std::string::npos ? "\"" + name + "\"" : "[" + name + "]";
    };
    for (const std::string name : names) {
        MustExec("create table " + bracketed(name) + " (" + bracketed(name) + " int not null primary key)");
    }
    const std::string db = Server->Database();
    for (const std::string name : names) {
        // Returns a pointer into the string it is given, so it takes names that live longer than
        // the call, not temporaries.
        const auto text = [](const std::string& value) { return Text(value.c_str()); };
        // An exact name reaches a pattern argument with its wildcard-free characters as written.
        const size_t sent = Server->TraceLines().size();
        std::vector<TRow> rows = Tables(nullptr, nullptr, name.c_str(), nullptr);
        ASSERT_EQ(rows.size(), 1u) << name << ::testing::PrintToString(TraceSince(sent));
        EXPECT_EQ(Field(rows[0], "TABLE_NAME"), name);
        // As an identifier (SQL_ATTR_METADATA_ID): compared as written, whatever it holds.
        SQLSetStmtAttr(Stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0);
        const SQLRETURN rc = SQLTables(Stmt, text(db), SQL_NTS, Text("dbo"), SQL_NTS, text(name), SQL_NTS, nullptr, 0);
        // Put back at once, because the calls that follow pass null arguments and patterns.
        SQLSetStmtAttr(Stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_FALSE), 0);
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << name;
        Rows();
        if (name.find('"') != std::string::npos) {
            continue;  // the test server reads no column of such a table (its PRAGMA drops the quote)
        }
        // The same name is passed as table and as column, so one call sends it in both places.
        rows = Columns(name.c_str(), name.c_str());
        ASSERT_EQ(rows.size(), 1u) << name;
        EXPECT_EQ(Field(rows[0], "COLUMN_NAME"), name);
        EXPECT_EQ(Field(rows[0], "NULLABLE"), "0") << name;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLPrimaryKeys(Stmt, nullptr, 0, nullptr, 0, text(name), SQL_NTS))) << name;
        rows = Rows();
        ASSERT_EQ(rows.size(), 1u) << name;
        EXPECT_EQ(Field(rows[0], "COLUMN_NAME"), name);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSpecialColumns(Stmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, text(name),
                                                    SQL_NTS, SQL_SCOPE_CURROW, SQL_NULLABLE)));
        EXPECT_EQ(Rows().size(), 1u) << name;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLStatistics(Stmt, nullptr, 0, nullptr, 0, text(name), SQL_NTS, SQL_INDEX_ALL,
                                                SQL_QUICK)));
        Rows();
        ASSERT_TRUE(SQL_SUCCEEDED(SQLTablePrivileges(Stmt, nullptr, 0, nullptr, 0, text(name), SQL_NTS)));
        // The same five table and four column privilege rows as for an ordinary name: the special
        // characters change nothing in the answer.
        EXPECT_EQ(Rows().size(), 5u) << name;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLColumnPrivileges(Stmt, nullptr, 0, Text("dbo"), SQL_NTS, text(name), SQL_NTS,
                                                      text(name), SQL_NTS)));
        EXPECT_EQ(Rows().size(), 4u) << name;
    }
    // A name made to end its literal is one statement that finds nothing; the table stays.
    const size_t mark = Server->TraceLines().size();
    // The first text tries to close a string literal, the second a bracketed database name; both
    // then carry a second statement.
    for (const char* inject : {"x'; drop table cat_parent --", "x]; drop table cat_parent --"}) {
        // Given as the catalog too, where the name would otherwise become the prefix of the system
        // tables.
        EXPECT_TRUE(Tables(inject, nullptr, inject, nullptr).empty());
        EXPECT_TRUE(Columns(nullptr, inject, inject).empty());
        ASSERT_TRUE(SQL_SUCCEEDED(SQLPrimaryKeys(Stmt, nullptr, 0, Text(inject), SQL_NTS, Text(inject), SQL_NTS)));
        EXPECT_TRUE(Rows().empty());
    }
    // Both columns of cat_parent are still there, so no drop was carried out.
    EXPECT_EQ(Columns("cat_parent").size(), 2u);
    for (const std::string& line : TraceSince(mark)) {
        EXPECT_EQ(line.find("LANGUAGE drop"), std::string::npos) << line;
    }
}

// Names of 1, 128, 129, 200 and 255 bytes, ASCII and not, come back whole from every catalog
// function (a name cut at 128 bytes finds nothing when passed back).
TEST_F(Catalog, LongNamesComeBackWhole) {
    std::vector<std::string> names;
    for (size_t length : {1, 128, 129, 200, 255}) {
        // One letter and length - 1 fillers: length 1 gives just "l", length 255 a name of the
        // longest size tried here.
        names.push_back("l" + std::string(length - 1, 'x'));
    }
    std::string accented = "l";
    // Grows from 1 byte in steps of 2 while the result still fits: after 127 rounds it is 1 + 254
    // = 255 bytes, but 128 characters.
    while (accented.size() + 2 <= 255) {
        accented += "\xc3\xa9";  // é
    }
    names.push_back(accented);
    names.push_back("l" + std::string(100, 'y') + "\xc3\xa9");  // 103 bytes, past 101 characters
    int number = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(std::to_string(name.size()) + " bytes");
        const auto text = [](const std::string& value) { return Text(value.c_str()); };
        // The child table needs a name of its own, since the tested one may already have the full
        // length. The number keeps the names apart.
        const std::string child = "cat_long_" + std::to_string(number++);
        MustExec("create table [" + name + "] ([" + name + "] int not null primary key)");
        MustExec("create table " + child + " ([" + name + "] int references [" + name + "])");
        // Replaces the first letter, so the procedure name is exactly as long as the table name.
        const std::string procedure = "p" + name.substr(1);  // no two objects share a name
        MustExec("create procedure " + procedure + " @p int as select 1");
        // Looks at the first row and checks that each given field holds the full name, not a
        // shortened one. An empty answer means that the name passed in was cut on its way to the
        // server.
        const auto expectWhole = [&](const std::vector<TRow>& rows, std::initializer_list<const char*> fields,
                                     const std::string& expected) {
            ASSERT_FALSE(rows.empty());
            for (const char* field : fields) {
                EXPECT_EQ(Field(rows[0], field), expected) << field;
            }
        };
        expectWhole(Tables(nullptr, nullptr, name.c_str(), nullptr), {"TABLE_NAME"}, name);
        expectWhole(Columns(name.c_str()), {"TABLE_NAME", "COLUMN_NAME"}, name);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLPrimaryKeys(Stmt, nullptr, 0, nullptr, 0, text(name), SQL_NTS)));
        expectWhole(Rows(), {"TABLE_NAME", "COLUMN_NAME"}, name);
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLForeignKeys(Stmt, nullptr, 0, nullptr, 0, text(name), SQL_NTS, nullptr, 0, nullptr, 0, nullptr, 0)));
        // The referencing column carries the long name as well, so one row shows it on both sides
        // of the key.
        expectWhole(Rows(), {"PKTABLE_NAME", "PKCOLUMN_NAME", "FKCOLUMN_NAME"}, name);
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLStatistics(Stmt, nullptr, 0, nullptr, 0, text(name), SQL_NTS, SQL_INDEX_ALL, SQL_QUICK)));
        expectWhole(Rows(), {"TABLE_NAME"}, name);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSpecialColumns(Stmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, text(name),
                                                    SQL_NTS, SQL_SCOPE_CURROW, SQL_NULLABLE)));
        expectWhole(Rows(), {"COLUMN_NAME"}, name);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLProcedures(Stmt, nullptr, 0, nullptr, 0, text(procedure), SQL_NTS)));
        expectWhole(Rows(), {"PROCEDURE_NAME"}, procedure);
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLProcedureColumns(Stmt, nullptr, 0, nullptr, 0, text(procedure), SQL_NTS, nullptr, 0)));
        expectWhole(Rows(), {"PROCEDURE_NAME"}, procedure);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLTablePrivileges(Stmt, nullptr, 0, nullptr, 0, text(name), SQL_NTS)));
        expectWhole(Rows(), {"TABLE_NAME"}, name);
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLColumnPrivileges(Stmt, nullptr, 0, Text("dbo"), SQL_NTS, text(name), SQL_NTS, text(name), SQL_NTS)));
        expectWhole(Rows(), {"TABLE_NAME", "COLUMN_NAME"}, name);
        MustExec("drop procedure " + procedure);
        // The child refers to the long-named table, so it goes first. Its name starts with "cat",
        // and left behind it would show up in the lists other tests compare.
        MustExec("drop table " + child);
        MustExec("drop table [" + name + "]");
    }
}

// SQLColumns' NULLABLE against SQLDescribeCol of the same column: two independent paths.
TEST_F(Catalog, ColumnsNullableAgreesWithTheDescribedColumns) {
    // Puts identity, bit, checked and timestamp columns next to the two declared null (n and v),
    // so that nullability is compared across different kinds of columns.
    MustExec("create table cat_nulls (id numeric(6,0) identity, b1 bit, b2 bit, b3 bit, n int null, "
             "c int not null check (c > 0) check (c < 9), v varchar(5) null, t timestamp)");
    const std::vector<TRow> rows = Columns("cat_nulls");
    ASSERT_EQ(rows.size(), 8u);
    for (const TRow& row : rows) {
        const std::string column = Field(row, "COLUMN_NAME");
        const std::string sql = "select " + column + " from cat_nulls";
        // The statement is prepared and not executed; the description comes from that, independent
        // of the system tables SQLColumns reads.
        ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(Stmt, Text(sql.c_str()), SQL_NTS))) << sql;
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLDescribeCol(Stmt, 1, nullptr, 0, nullptr, &type, &size, &digits, &nullable)))
            << sql << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
        // Both sides use the ODBC numbers, so 1 for a nullable column must read "1" in the catalog
        // row.
        EXPECT_EQ(Field(row, "NULLABLE"), std::to_string(nullable)) << column;
        EXPECT_EQ(Field(row, "IS_NULLABLE"), nullable == SQL_NULLABLE ? "YES" : "NO") << column;
        EXPECT_EQ(Field(row, "DATA_TYPE"), std::to_string(type)) << column;
        EXPECT_EQ(Field(row, "COLUMN_SIZE"), std::to_string(size)) << column;
    }
    // The cases after this one list the cat% tables of the same server.
    MustExec("drop table cat_nulls");
}

// ---- Owners: another database, a group ----

TEST_F(Catalog, AnotherDatabasesProceduresNameItsOwners) {
    // In the second database uid 3 is carol; in the default database it is alice.
    static bool made = false;
    // The database stays in the shared server, so creating it again when the test is repeated
    // would fail.
    if (!made) {
        MustExec("create database cat_db2");
        MustExec("use cat_db2");
        MustExec("create procedure carol.cat_p2 @a int, @b varchar(5) output as select 1");
        // Back to the default database, so that cat_db2 is another catalog for the calls below.
        MustExec("use " + Server->Database());
        made = true;
    }
    ASSERT_TRUE(SQL_SUCCEEDED(SQLProcedures(Stmt, Text("cat_db2"), SQL_NTS, nullptr, 0, Text("cat_p2"), SQL_NTS)));
    std::vector<TRow> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Field(rows[0], "PROCEDURE_CAT"), "cat_db2");
    // An owner looked up by uid in the current database would read alice here.
    EXPECT_EQ(Field(rows[0], "PROCEDURE_SCHEM"), "carol");
    // Now the owner is used as a filter, which must be matched against the users of the other
    // database too.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLProcedures(Stmt, Text("cat_db2"), SQL_NTS, Text("carol"), SQL_NTS, nullptr, 0)));
    EXPECT_EQ(Rows().size(), 1u);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLProcedureColumns(Stmt, Text("cat_db2"), SQL_NTS, Text("carol"), SQL_NTS,
                                                  Text("cat_p2"), SQL_NTS, nullptr, 0)));
    rows = Rows();
    ASSERT_EQ(rows.size(), 3u);  // RETURN_VALUE, @a, @b
    for (const TRow& row : rows) {
        EXPECT_EQ(Field(row, "PROCEDURE_SCHEM"), "carol") << Field(row, "COLUMN_NAME");
    }
    // An unknown catalog answers empty.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLProcedures(Stmt, Text("no_such_db"), SQL_NTS, nullptr, 0, nullptr, 0)));
    EXPECT_TRUE(Rows().empty());
}

// The privileges of a table in another database answer the same rows with its owner named and
// without it.
TEST_F(Catalog, PrivilegesOfAnotherCatalogWithAndWithoutTheOwner) {
    MustExec("create database cat_db3");
    MustExec("use cat_db3");
    MustExec("create table cat_only3 (k int, v int)");
    // After this the table can be reached through the catalog argument alone, as the current
    // database does not hold it.
    MustExec("use " + Server->Database());
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLColumnPrivileges(Stmt, Text("cat_db3"), SQL_NTS, nullptr, 0, Text("cat_only3"), SQL_NTS, nullptr, 0)));
    const std::vector<TRow> columns = Rows();
    EXPECT_FALSE(columns.empty());
    ASSERT_TRUE(SQL_SUCCEEDED(SQLColumnPrivileges(Stmt, Text("cat_db3"), SQL_NTS, Text("dbo"), SQL_NTS,
                                                  Text("cat_only3"), SQL_NTS, nullptr, 0)));
    // Compares whole rows, so owner, grantor and all other columns must agree, not just the number
    // of rows.
    EXPECT_EQ(Rows(), columns);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLTablePrivileges(Stmt, Text("cat_db3"), SQL_NTS, nullptr, 0, Text("cat_only3"), SQL_NTS)));
    const std::vector<TRow> tables = Rows();
    EXPECT_FALSE(tables.empty());
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLTablePrivileges(Stmt, Text("cat_db3"), SQL_NTS, Text("dbo"), SQL_NTS, Text("cat_only3"), SQL_NTS)));
    EXPECT_EQ(Rows(), tables);
}

TEST_F(Catalog, ColumnPrivilegesAnswerForAnOwnerInAGroup) {
    MustExec("create table alice.cat_owned (k int, v int)");  // alice is a member of staff
    ASSERT_TRUE(SQL_SUCCEEDED(SQLColumnPrivileges(Stmt, nullptr, 0, Text("alice"), SQL_NTS, Text("cat_owned"),
                                                  SQL_NTS, Text("k"), SQL_NTS)));
    const std::vector<TRow> rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(Field(rows[0], "TABLE_SCHEM"), "alice");
    EXPECT_EQ(Field(rows[0], "COLUMN_NAME"), "k");
    // Dropped because its name would appear among the cat% tables that other tests list.
    MustExec("drop table alice.cat_owned");
}

// ---- FreeTDS's driver on the same server ----

TEST_F(Catalog, FreeTdsListsTheSameTablesAndColumns) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // Lists the files of the installed package and keeps the path of the driver library. The
    // status is that of grep, so a missing package shows as nonzero.
    const auto [found, library] = RunCommand("dpkg -L tdsodbc 2>/dev/null | grep '/libtdsodbc.so$'");
    if (found != 0 || library.empty()) {
        GTEST_SKIP() << "FreeTDS's ODBC driver (package tdsodbc) is not installed";
    }
    // The user tables named cat% with their columns and ordinals; a table's own column list
    // through SQLColumns per table (FreeTDS's sp_columns takes no table pattern). One table and
    // its column have names of 200 bytes, which come back whole from both.
    const std::string longName = "cat_long" + std::string(192, 'x');
    MustExec("create table " + longName + " (" + longName + " int)");
    // Drops the table when the test body is left, also through a failed ASSERT, which returns
    // early. The connection is still open then, because TearDown runs after the body.
    struct TAtExit {
        std::function<void()> Run;
        ~TAtExit() { Run(); }
    } drop{[this, longName] { MustExec("drop table " + longName); }};
    const std::string path = FSetup.Folder() + "/catalog_names.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(path) << R"PY(
import sys, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True)
cur = c.cursor()
tables = sorted((r.table_schem, r.table_name) for r in cur.tables(table='cat%', tableType='TABLE'))
print(tables)
for schema, table in tables:
    print(table, [(r.column_name, r.ordinal_position) for r in cur.columns(table=table)])
)PY";
    // The same script runs twice, with the connection string as its one argument, so the two
    // outputs can be compared directly. Error output is merged in to appear in a failure message.
    const auto [ownStatus, own] = RunCommand(FSetup.ChildEnvironment() + " " + Python + " " + path +
                                             " 'DSN=HalvikCatalog;PWD=" + Server->Password() + "' 2>&1");
    ASSERT_EQ(ownStatus, 0) << own;
    const std::string folder = FSetup.Folder() + "/freetds";
    RunCommand("mkdir -p '" + folder + "'");
    // The command's output ends with a line break and could hold more than one path, so the first
    // line is taken.
    std::ofstream(folder + "/odbcinst.ini") << "[FreeTDS]\nDriver = " << library.substr(0, library.find('\n')) << "\n";
    // An empty file keeps data sources of the machine out of this run; the driver is named in the
    // connection string instead.
    std::ofstream(folder + "/odbc.ini") << "";
    const auto [theirStatus, theirs] = RunCommand(
        "ODBCSYSINI='" + folder + "' ODBCINSTINI=odbcinst.ini ODBCINI='" + folder + "/odbc.ini' " + Python + " " +
        path + " 'DRIVER={FreeTDS};SERVER=" + Server->Host() + ";PORT=" + std::to_string(Server->Port()) +
        ";UID=" + Server->User() + ";PWD=" + Server->Password() + ";TDS_Version=5.0;ClientCharset=UTF-8;Encryption=require' 2>&1");
    ASSERT_EQ(theirStatus, 0) << theirs;
    // These two checks show that the output holds real rows; two outputs that are equal but empty
    // would pass the comparison that follows.
    EXPECT_NE(own.find("'cat_parent'"), std::string::npos) << own;
    EXPECT_NE(own.find("[('" + longName + "', 1)]"), std::string::npos) << own;
    EXPECT_EQ(own, theirs);
}

// ---- pyodbc ----

TEST_F(Catalog, PyodbcCatalogCalls) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // The script is put together from raw strings so that the password can be set in between.
    const std::string script = R"PY(
import pyodbc
def show(settings):
    c = pyodbc.connect('DSN=HalvikCatalog;PWD=)PY" +
                               Server->Password() +
                               R"PY(;' + settings, autocommit=True)
    cur = c.cursor()
    cols = [(r.column_name, r.data_type, r.column_size, r.buffer_length) for r in cur.columns(table='cat_types')
            if r.column_name in ('c', 'u', 't')]
    params = [(r.column_name, r.column_type, r.data_type, r.column_size) for r in cur.procedureColumns(procedure='cat_proc')
              if r.column_name in ('@c', '@u', 'RETURN_VALUE')]
    print(settings, cols, params)
    c.close()
show('String Types=Default;AllowFixedTypes=False')
show('String Types=Ansi;AllowFixedTypes=True')
show('String Types=Unicode;AllowFixedTypes=True')
c = pyodbc.connect('DSN=HalvikCatalog;PWD=)PY" +
                               Server->Password() +
                               R"PY(', autocommit=True)
cur = c.cursor()
print([(r.table_schem, r.table_name, r.table_type) for r in cur.tables(table='cat%', tableType='TABLE')])
print(sorted(r.table_type for r in cur.tables(tableType='%', catalog='', schema='', table='')))
print([r.procedure_name for r in cur.procedures(procedure='cat%')])
print([(r.column_name, r.key_seq) for r in cur.primaryKeys(table='cat_parent')])
print([(r.fktable_name, r.fkcolumn_name) for r in cur.foreignKeys(table='cat_parent')])
)PY";
    const std::string path = FSetup.Folder() + "/catalog.py";
    std::ofstream(path) << script;
    const auto [status, output] = RunCommand(FSetup.ChildEnvironment() + " " + Python + " " + path);
    EXPECT_EQ(status, 0) << output;
    // The output is compared as a whole. The type rows are the ones ModeCases expects for these
    // three settings, and the table list is complete, so a cat% table left behind by another test
    // would fail here.
    EXPECT_EQ(
        output,
        "String Types=Default;AllowFixedTypes=False [('c', 12, 10, 10), ('u', -9, 20, 40), "
        "('t', -1, 2147483647, 16)] [('@c', 1, 12, 10), ('@u', 1, -9, 20), ('RETURN_VALUE', 5, 4, 10)]\n"
        "String Types=Ansi;AllowFixedTypes=True [('c', 1, 10, 10), ('u', 12, 20, 20), "
        "('t', -1, 2147483647, 16)] [('@c', 1, 12, 10), ('@u', 1, 12, 20), ('RETURN_VALUE', 5, 4, 10)]\n"
        "String Types=Unicode;AllowFixedTypes=True [('c', -8, 10, 20), ('u', -9, 20, 40), "
        "('t', -10, 1073741823, 2147483647)] [('@c', 1, -9, 10), ('@u', 1, -9, 20), ('RETURN_VALUE', 5, 4, "
        "10)]\n"
        "[('dbo', 'catAxBy', 'TABLE'), ('dbo', 'cat_child', 'TABLE'), ('dbo', 'cat_parent', 'TABLE'), "
        "('dbo', 'cat_types', 'TABLE'), ('dbo', 'cat_x_y', 'TABLE')]\n"
        "['SYSTEM TABLE', 'TABLE', 'VIEW']\n"
        "['cat_proc']\n"
        "[('id', 1)]\n"
        "[('cat_child', 'pid')]\n");
}

}  // namespace
}  // namespace halvik::test
