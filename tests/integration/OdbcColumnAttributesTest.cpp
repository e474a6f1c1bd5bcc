// How result columns are described, attribute by attribute, through SQLColAttribute and
// SQLGetDescField on the IRD, against the test server (which sends ROWFMT2: each column's table
// and real name), beside FreeTDS's driver on the same result; pyodbc's cursor.description; the
// IPD's type-row attributes; and the current schema the catalog attributes fall back on.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

class ColumnAttributes : public ServerSuite<ColumnAttributes> {
public:
    static TestServerOptions SuiteOptions() { return {}; }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        FSetup.AddDataSource(
            "HalvikColumns",
            {{"Server", Server->Host()}, {"Port", std::to_string(Server->Port())}, {"UID", Server->User()}});
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, "DSN=HalvikColumns;PWD=" + Server->Password()));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        DisconnectDriver(Env, Dbc);
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// The tables and the one query every case describes: an identity, an aliased column, money,
// numeric, univarchar, datetime, a computed expression and a column of the joined table.
const char* const Tables[] = {
    "create table ca_orders (id numeric(10,0) identity, name varchar(20) not null, amount money null, "
    "qty numeric(10,2) null, note univarchar(10) null, made datetime null)",
    "create table ca_owners (oid int not null, owner varchar(30) null)",
    "insert into ca_orders (name, amount, qty, note, made) values ('first', 1.25, 2.50, 'n', '2024-02-29 10:11:12')",
    "insert into ca_owners values (1, 'me')",
};
const char* const Query =
    "select o.id, o.name as label1, o.amount, o.qty, o.note, o.made, o.qty * 2 as twice, w.owner "
    "from ca_orders o, ca_owners w where o.id = w.oid";
const char* const ColumnNames[] = {"id", "label1", "amount", "qty", "note", "made", "twice", "owner"};
constexpr SQLUSMALLINT Columns = 8;

// An attribute, the width SQLGetDescField writes it with (0: text).
struct TAttribute {
    const char* Name;
    SQLUSMALLINT Id;
    int Width;
};
const TAttribute Attributes[] = {
    {"NAME", SQL_DESC_NAME, 0},
    {"LABEL", SQL_DESC_LABEL, 0},
    {"BASE_COLUMN_NAME", SQL_DESC_BASE_COLUMN_NAME, 0},
    {"TABLE_NAME", SQL_DESC_TABLE_NAME, 0},
    {"BASE_TABLE_NAME", SQL_DESC_BASE_TABLE_NAME, 0},
    {"SCHEMA_NAME", SQL_DESC_SCHEMA_NAME, 0},
    {"CATALOG_NAME", SQL_DESC_CATALOG_NAME, 0},
    {"TYPE_NAME", SQL_DESC_TYPE_NAME, 0},
    {"LOCAL_TYPE_NAME", SQL_DESC_LOCAL_TYPE_NAME, 0},
    {"LITERAL_PREFIX", SQL_DESC_LITERAL_PREFIX, 0},
    {"LITERAL_SUFFIX", SQL_DESC_LITERAL_SUFFIX, 0},
    {"CONCISE_TYPE", SQL_DESC_CONCISE_TYPE, 2},
    {"TYPE", SQL_DESC_TYPE, 2},
    {"LENGTH", SQL_DESC_LENGTH, 8},
    {"OCTET_LENGTH", SQL_DESC_OCTET_LENGTH, 8},
    {"PRECISION", SQL_DESC_PRECISION, 2},
    {"SCALE", SQL_DESC_SCALE, 2},
    {"DISPLAY_SIZE", SQL_DESC_DISPLAY_SIZE, 8},
    {"NUM_PREC_RADIX", SQL_DESC_NUM_PREC_RADIX, 4},
    {"NULLABLE", SQL_DESC_NULLABLE, 2},
    {"UNSIGNED", SQL_DESC_UNSIGNED, 2},
    {"FIXED_PREC_SCALE", SQL_DESC_FIXED_PREC_SCALE, 2},
    {"UPDATABLE", SQL_DESC_UPDATABLE, 2},
    {"AUTO_UNIQUE_VALUE", SQL_DESC_AUTO_UNIQUE_VALUE, 4},
    {"CASE_SENSITIVE", SQL_DESC_CASE_SENSITIVE, 4},
    {"SEARCHABLE", SQL_DESC_SEARCHABLE, 2},
    {"UNNAMED", SQL_DESC_UNNAMED, 2},
};

// Every attribute of every column through SQLColAttribute, as text ("!" + the SQLSTATEs when
// the call failed): [column][attribute name].
using TAnswers = std::vector<std::map<std::string, std::string>>;

TAnswers ColAttributes(SQLHSTMT stmt) {
    TAnswers answers(Columns);
    for (SQLUSMALLINT column = 1; column <= Columns; ++column) {
        for (const TAttribute& a : Attributes) {
            char text[256] = {};
            SQLSMALLINT length = 0;
            SQLLEN number = -12345;
            const SQLRETURN rc = SQLColAttribute(stmt, column, a.Id, text, sizeof text, &length, &number);
            answers[column - 1][a.Name] = !SQL_SUCCEEDED(rc) ? "!" + testing::PrintToString(States(SQL_HANDLE_STMT, stmt))
                                          : a.Width == 0     ? std::string(text)
                                                             : std::to_string(number);
        }
    }
    return answers;
}

// The same through SQLGetDescField on the statement's IRD, each number read at its width.
TAnswers DescFields(SQLHSTMT stmt) {
    SQLHDESC ird = SQL_NULL_HDESC;
    EXPECT_EQ(SQLGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
    TAnswers answers(Columns);
    for (SQLSMALLINT column = 1; column <= static_cast<SQLSMALLINT>(Columns); ++column) {
        for (const TAttribute& a : Attributes) {
            alignas(8) unsigned char value[256] = {};
            SQLINTEGER length = 0;
            const SQLRETURN rc = SQLGetDescField(ird, column, static_cast<SQLSMALLINT>(a.Id), value,
                                                 a.Width == 0 ? sizeof value : 0, &length);
            std::string answer;
            if (!SQL_SUCCEEDED(rc)) {
                answer = "!" + testing::PrintToString(States(SQL_HANDLE_DESC, ird));
            } else if (a.Width == 0) {
                answer = reinterpret_cast<char*>(value);
            } else if (a.Width == 2) {
                SQLSMALLINT n = 0;
                std::memcpy(&n, value, sizeof n);
                answer = std::to_string(n);
            } else if (a.Width == 4) {
                SQLINTEGER n = 0;
                std::memcpy(&n, value, sizeof n);
                answer = std::to_string(n);
            } else {
                SQLLEN n = 0;
                std::memcpy(&n, value, sizeof n);
                answer = std::to_string(n);
            }
            answers[static_cast<size_t>(column) - 1][a.Name] = answer;
        }
    }
    return answers;
}

std::string Line(const std::map<std::string, std::string>& answers) {
    std::string out;
    for (const TAttribute& a : Attributes) {
        out += std::string(out.empty() ? "" : " ") + a.Name + "=" + answers.at(a.Name);
    }
    return out;
}

// What the driver answers for each column; {catalog} is the connection's current catalog.
const char* const Expected[Columns] = {
    // id numeric(10,0) identity
    "NAME=id LABEL=id BASE_COLUMN_NAME=id TABLE_NAME=ca_orders BASE_TABLE_NAME=ca_orders SCHEMA_NAME=dbo "
    "CATALOG_NAME={catalog} TYPE_NAME=numeric LOCAL_TYPE_NAME=numeric LITERAL_PREFIX= LITERAL_SUFFIX= "
    "CONCISE_TYPE=2 TYPE=2 LENGTH=10 OCTET_LENGTH=12 PRECISION=10 SCALE=0 DISPLAY_SIZE=12 NUM_PREC_RADIX=10 "
    "NULLABLE=0 UNSIGNED=0 FIXED_PREC_SCALE=0 UPDATABLE=0 AUTO_UNIQUE_VALUE=1 CASE_SENSITIVE=0 SEARCHABLE=2 "
    "UNNAMED=0",
    // name varchar(20) not null, labelled label1
    "NAME=label1 LABEL=label1 BASE_COLUMN_NAME=name TABLE_NAME=ca_orders BASE_TABLE_NAME=ca_orders "
    "SCHEMA_NAME=dbo CATALOG_NAME={catalog} TYPE_NAME=varchar LOCAL_TYPE_NAME=varchar LITERAL_PREFIX=' "
    "LITERAL_SUFFIX=' CONCISE_TYPE=12 TYPE=12 LENGTH=20 OCTET_LENGTH=20 PRECISION=20 SCALE=0 DISPLAY_SIZE=20 "
    "NUM_PREC_RADIX=0 NULLABLE=0 UNSIGNED=1 FIXED_PREC_SCALE=0 UPDATABLE=0 AUTO_UNIQUE_VALUE=0 "
    "CASE_SENSITIVE=0 SEARCHABLE=3 UNNAMED=0",
    // amount money
    "NAME=amount LABEL=amount BASE_COLUMN_NAME=amount TABLE_NAME=ca_orders BASE_TABLE_NAME=ca_orders "
    "SCHEMA_NAME=dbo CATALOG_NAME={catalog} TYPE_NAME=money LOCAL_TYPE_NAME=money LITERAL_PREFIX=$ "
    "LITERAL_SUFFIX= CONCISE_TYPE=3 TYPE=3 LENGTH=19 OCTET_LENGTH=21 PRECISION=19 SCALE=4 DISPLAY_SIZE=21 "
    "NUM_PREC_RADIX=10 NULLABLE=1 UNSIGNED=0 FIXED_PREC_SCALE=1 UPDATABLE=0 AUTO_UNIQUE_VALUE=0 "
    "CASE_SENSITIVE=0 SEARCHABLE=2 UNNAMED=0",
    // qty numeric(10,2)
    "NAME=qty LABEL=qty BASE_COLUMN_NAME=qty TABLE_NAME=ca_orders BASE_TABLE_NAME=ca_orders SCHEMA_NAME=dbo "
    "CATALOG_NAME={catalog} TYPE_NAME=numeric LOCAL_TYPE_NAME=numeric LITERAL_PREFIX= LITERAL_SUFFIX= "
    "CONCISE_TYPE=2 TYPE=2 LENGTH=10 OCTET_LENGTH=12 PRECISION=10 SCALE=2 DISPLAY_SIZE=12 NUM_PREC_RADIX=10 "
    "NULLABLE=1 UNSIGNED=0 FIXED_PREC_SCALE=0 UPDATABLE=0 AUTO_UNIQUE_VALUE=0 CASE_SENSITIVE=0 SEARCHABLE=2 "
    "UNNAMED=0",
    // note univarchar(10)
    "NAME=note LABEL=note BASE_COLUMN_NAME=note TABLE_NAME=ca_orders BASE_TABLE_NAME=ca_orders SCHEMA_NAME=dbo "
    "CATALOG_NAME={catalog} TYPE_NAME=univarchar LOCAL_TYPE_NAME=nvarchar LITERAL_PREFIX=N' LITERAL_SUFFIX=' "
    "CONCISE_TYPE=-9 TYPE=-9 LENGTH=10 OCTET_LENGTH=20 PRECISION=10 SCALE=0 DISPLAY_SIZE=10 NUM_PREC_RADIX=0 "
    "NULLABLE=1 UNSIGNED=1 FIXED_PREC_SCALE=0 UPDATABLE=0 AUTO_UNIQUE_VALUE=0 CASE_SENSITIVE=0 SEARCHABLE=3 "
    "UNNAMED=0",
    // made datetime
    "NAME=made LABEL=made BASE_COLUMN_NAME=made TABLE_NAME=ca_orders BASE_TABLE_NAME=ca_orders SCHEMA_NAME=dbo "
    "CATALOG_NAME={catalog} TYPE_NAME=datetime LOCAL_TYPE_NAME=datetime LITERAL_PREFIX=' LITERAL_SUFFIX=' "
    "CONCISE_TYPE=93 TYPE=9 LENGTH=23 OCTET_LENGTH=16 PRECISION=3 SCALE=3 DISPLAY_SIZE=23 NUM_PREC_RADIX=0 "
    "NULLABLE=1 UNSIGNED=1 FIXED_PREC_SCALE=0 UPDATABLE=0 AUTO_UNIQUE_VALUE=0 CASE_SENSITIVE=0 SEARCHABLE=3 "
    "UNNAMED=0",
    // qty * 2: an expression, no table, no base column
    "NAME=twice LABEL=twice BASE_COLUMN_NAME= TABLE_NAME= BASE_TABLE_NAME= SCHEMA_NAME= CATALOG_NAME= "
    "TYPE_NAME=float LOCAL_TYPE_NAME=float LITERAL_PREFIX= LITERAL_SUFFIX= CONCISE_TYPE=8 TYPE=8 LENGTH=15 "
    "OCTET_LENGTH=8 PRECISION=15 SCALE=0 DISPLAY_SIZE=24 NUM_PREC_RADIX=10 NULLABLE=1 UNSIGNED=0 "
    "FIXED_PREC_SCALE=0 UPDATABLE=0 AUTO_UNIQUE_VALUE=0 CASE_SENSITIVE=0 SEARCHABLE=2 UNNAMED=0",
    // owner varchar(30) of the joined table
    "NAME=owner LABEL=owner BASE_COLUMN_NAME=owner TABLE_NAME=ca_owners BASE_TABLE_NAME=ca_owners "
    "SCHEMA_NAME=dbo CATALOG_NAME={catalog} TYPE_NAME=varchar LOCAL_TYPE_NAME=varchar LITERAL_PREFIX=' "
    "LITERAL_SUFFIX=' CONCISE_TYPE=12 TYPE=12 LENGTH=30 OCTET_LENGTH=30 PRECISION=30 SCALE=0 DISPLAY_SIZE=30 "
    "NUM_PREC_RADIX=0 NULLABLE=1 UNSIGNED=1 FIXED_PREC_SCALE=0 UPDATABLE=0 AUTO_UNIQUE_VALUE=0 "
    "CASE_SENSITIVE=0 SEARCHABLE=3 UNNAMED=0",
};

// Where FreeTDS's driver answers otherwise on the same result: (column, attribute, its answer).
// Every other cell must be equal. Why ours is the one ODBC asks for:
struct TDifference {
    const char* Column;  // "*": every column
    const char* Attribute;
    const char* Theirs;
};
const TDifference FreeTdsDifferences[] = {
    // SQL_DESC_NAME is the label where there is one; FreeTDS gives the base column.
    {"label1", "NAME", "name"},
    // FreeTDS fills only BASE_TABLE_NAME of the table names, and leaves SCHEMA_NAME and
    // CATALOG_NAME empty although ROWFMT2 names the table's owner and database, which ours are.
    {"*", "TABLE_NAME", ""},
    {"*", "SCHEMA_NAME", ""},
    {"*", "CATALOG_NAME", ""},
    // FreeTDS has no type rows to take these from.
    {"*", "LOCAL_TYPE_NAME", ""},
    {"note", "LITERAL_PREFIX", "'"},
    // Non-numeric columns are unsigned (ODBC: SQL_TRUE "if the column is unsigned (or not numeric)").
    {"label1", "UNSIGNED", "0"},
    {"note", "UNSIGNED", "0"},
    {"made", "UNSIGNED", "0"},
    {"owner", "UNSIGNED", "0"},
    // Fixed precision and scale belong to money (data-source specific); FreeTDS marks any
    // column with a scale.
    {"amount", "FIXED_PREC_SCALE", "0"},
    {"qty", "FIXED_PREC_SCALE", "1"},
    // FreeTDS counts a float's precision in bits (53) but gives no radix (it would be 2); ours
    // are decimal digits with radix 10. Money is an exact numeric: radix 10.
    {"twice", "LENGTH", "53"},
    {"twice", "PRECISION", "53"},
    {"twice", "NUM_PREC_RADIX", "0"},
    {"amount", "NUM_PREC_RADIX", "0"},
    // FreeTDS answers case-sensitive and searchable with LIKE for every column, numbers
    // included; ours come from the type rows (numbers: SQL_PRED_BASIC, no LIKE).
    {"*", "CASE_SENSITIVE", "1"},
    {"id", "SEARCHABLE", "3"},
    {"amount", "SEARCHABLE", "3"},
    {"qty", "SEARCHABLE", "3"},
    {"twice", "SEARCHABLE", "3"},
};

// Runs query through FreeTDS's driver on server (as its user) and hands the statement to read;
// nothing when FreeTDS is not installed.
template <class Read>
void WithFreeTds(const TestServer& server, const std::string& query, Read read) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(
        ConnectFreeTds(env, dbc, server.Host(), server.Port(), server.User(), server.Password()));
    if (dbc == SQL_NULL_HDBC) {
        return;
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    if (SQL_SUCCEEDED(ExecDirect(stmt, query))) {
        read(stmt);
    } else {
        ADD_FAILURE() << "FreeTDS: " << query << " " << testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    DisconnectDriver(env, dbc);
}

std::map<std::string, std::string> Parse(const std::string& line) {
    std::map<std::string, std::string> cells;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) {
            end = line.size();
        }
        const std::string cell = line.substr(at, end - at);
        const size_t eq = cell.find('=');
        cells[cell.substr(0, eq)] = cell.substr(eq + 1);
        at = end + 1;
    }
    return cells;
}

// One result of every kind of column, every attribute through SQLColAttribute and through
// SQLGetDescField on the IRD (the same answers), and beside FreeTDS's driver on the same result.
TEST_F(ColumnAttributes, EveryAttributeOfEveryKindOfColumn) {
    for (const char* sql : Tables) {
        ASSERT_NO_FATAL_FAILURE(MustExecDirect(Stmt, sql));
    }
    char catalog[128] = {};
    ASSERT_EQ(SQLGetConnectAttr(Dbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof catalog, nullptr), SQL_SUCCESS);
    std::vector<std::map<std::string, std::string>> expected;
    for (const char* line : Expected) {
        std::string text = line;
        for (size_t at; (at = text.find("{catalog}")) != std::string::npos;) {
            text.replace(at, 9, catalog);
        }
        expected.push_back(Parse(text));
    }
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, Query))) << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    const TAnswers ours = ColAttributes(Stmt);
    const TAnswers fields = DescFields(Stmt);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    for (size_t c = 0; c < Columns; ++c) {
        SCOPED_TRACE(ColumnNames[c]);
        EXPECT_EQ(Line(ours[c]), Line(expected[c])) << "SQLColAttribute";
        EXPECT_EQ(Line(fields[c]), Line(expected[c])) << "SQLGetDescField";
    }

    ASSERT_NO_FATAL_FAILURE(WithFreeTds(*Server, Query, [&](SQLHSTMT stmt) {
        const TAnswers theirs = ColAttributes(stmt);
        for (size_t c = 0; c < Columns; ++c) {
            SCOPED_TRACE(ColumnNames[c]);
            std::map<std::string, std::string> want = expected[c];
            for (const TDifference& d : FreeTdsDifferences) {
                if (std::string(d.Column) == "*" || d.Column == std::string(ColumnNames[c])) {
                    want[d.Attribute] = d.Theirs;
                }
            }
            // Both drivers read every column READONLY: this server never sets ROWFMT2's
            // updatable bit.
            EXPECT_EQ(Line(theirs[c]), Line(want)) << "FreeTDS";
        }
    }));
    MustExecDirect(Stmt, "drop table ca_orders");
    MustExecDirect(Stmt, "drop table ca_owners");
}

// pyodbc's cursor.description of the same result: what SQLDescribeCol gives (name, type, column
// size, decimal digits, nullable), the same through FreeTDS's driver but for the float's size
// (its SQLDescribeCol gives the label, as ours does).
TEST_F(ColumnAttributes, PyodbcDescriptionOfTheSameResult) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const std::string setup = FSetup.Folder() + "/describe-setup.sql";
    {
        std::FILE* file = std::fopen(setup.c_str(), "w");
        ASSERT_NE(file, nullptr);
        for (const char* sql : Tables) {
            std::fprintf(file, "%s\n", sql);
        }
        std::fprintf(file, "--\ndrop table ca_orders\ndrop table ca_owners\n");
        std::fclose(file);
    }
    const auto [status, output] =
        RunCommand(FSetup.ChildEnvironment() + " " + Python + " " + SourceDir() +
                   "/tests/integration/column_description.py " + Server->Host() + " " +
                   std::to_string(Server->Port()) + " " + Server->User() + " " + Server->Password() + " " +
                   DriverLibrary() + " " + setup + " '" + Query + "'");
    ASSERT_EQ(status, 0) << output;
    const std::string ours =
        "ours:\n"
        "  id Decimal 10 10 0 False\n"
        "  label1 str 20 20 0 False\n"
        "  amount Decimal 19 19 4 True\n"
        "  qty Decimal 10 10 2 True\n"
        "  note str 10 10 0 True\n"
        "  made datetime 23 23 3 True\n"
        "  twice float 15 15 0 True\n"
        "  owner str 30 30 0 True\n";
    ASSERT_EQ(output.substr(0, ours.size()), ours) << output;
    const std::string rest = output.substr(ours.size());
    if (rest != "theirs: missing\n") {
        // FreeTDS counts a float's bits.
        std::string theirs = "theirs:\n" + ours.substr(std::strlen("ours:\n"));
        theirs.replace(theirs.find("float 15 15"), 11, "float 53 53");
        EXPECT_EQ(rest, theirs);
    }
}

// The IPD's type-row attributes follow the SQL type each parameter is bound as: the first row
// of the type, or the row whose column size is the parameter's (datetime among the timestamps).
TEST_F(ColumnAttributes, ParameterRecordsNameTheirTypeRow) {
    struct TCase {
        SQLSMALLINT SqlType;
        SQLULEN Size;
        SQLSMALLINT Digits;
        const char* TypeName;
        const char* LocalTypeName;
    };
    const TCase cases[] = {
        {SQL_VARCHAR, 20, 0, "varchar", "varchar"},
        {SQL_WVARCHAR, 10, 0, "univarchar", "nvarchar"},
        {SQL_INTEGER, 0, 0, "int", "int"},
        {SQL_DECIMAL, 10, 2, "decimal", "decimal"},
        {SQL_TYPE_TIMESTAMP, 23, 3, "datetime", "datetime"},
        {SQL_TYPE_TIMESTAMP, 26, 6, "bigdatetime", "bigdatetime"},
        {SQL_DOUBLE, 0, 0, "float", "float"},
    };
    char buffers[std::size(cases)][32] = {};
    SQLLEN lengths[std::size(cases)] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        ASSERT_EQ(SQLBindParameter(Stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, c.SqlType,
                                   c.Size, c.Digits, buffers[i], sizeof buffers[i], &lengths[i]),
                  SQL_SUCCESS);
    }
    SQLHDESC ipd = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr), SQL_SUCCESS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.TypeName);
        const auto record = static_cast<SQLSMALLINT>(i + 1);
        char text[64] = {};
        SQLINTEGER length = 0;
        ASSERT_EQ(SQLGetDescField(ipd, record, SQL_DESC_TYPE_NAME, text, sizeof text, &length), SQL_SUCCESS);
        EXPECT_STREQ(text, c.TypeName);
        EXPECT_EQ(length, static_cast<SQLINTEGER>(std::strlen(c.TypeName)));
        ASSERT_EQ(SQLGetDescField(ipd, record, SQL_DESC_LOCAL_TYPE_NAME, text, sizeof text, &length), SQL_SUCCESS);
        EXPECT_STREQ(text, c.LocalTypeName);
        SQLINTEGER sensitive = -1;
        ASSERT_EQ(SQLGetDescField(ipd, record, SQL_DESC_CASE_SENSITIVE, &sensitive, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(sensitive, SQL_FALSE);  // as the type rows say
    }
    // Another type for the same parameter finds its own row.
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_BIGINT, 0, 0, buffers[0], sizeof buffers[0],
                               &lengths[0]),
              SQL_SUCCESS);
    char text[64] = {};
    ASSERT_EQ(SQLGetDescField(ipd, 1, SQL_DESC_TYPE_NAME, text, sizeof text, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(text, "bigint");
}

// The type-row attributes of a column (kept by its IRD record once looked up) follow the
// statement's result: a new result, the next result of a batch and a new prepare each describe
// their own column 1 (an int, then a varchar).
TEST_F(ColumnAttributes, TypeRowFollowsTheResult) {
    SQLHDESC ird = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
    // LITERAL_PREFIX, LOCAL_TYPE_NAME and SEARCHABLE of column 1, through the IRD first (which
    // keeps the row), then through SQLColAttribute.
    const auto typeRow = [&]() {
        std::string lines[2];
        for (int way = 0; way < 2; ++way) {
            for (SQLUSMALLINT field :
                 {SQL_DESC_LITERAL_PREFIX, SQL_DESC_LOCAL_TYPE_NAME, SQL_DESC_SEARCHABLE}) {
                char text[64] = {};
                SQLLEN number = 0;
                SQLRETURN rc = SQL_ERROR;
                if (way == 0) {
                    rc = SQLGetDescField(
                        ird, 1, static_cast<SQLSMALLINT>(field),
                        field == SQL_DESC_SEARCHABLE ? static_cast<SQLPOINTER>(&number) : text,
                        field == SQL_DESC_SEARCHABLE ? 0 : sizeof text, nullptr);
                    if (field == SQL_DESC_SEARCHABLE) {
                        number = static_cast<SQLSMALLINT>(number);
                    }
                } else {
                    rc = SQLColAttribute(Stmt, 1, field, text, sizeof text, nullptr, &number);
                }
                EXPECT_TRUE(SQL_SUCCEEDED(rc)) << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
                lines[way] += field == SQL_DESC_SEARCHABLE ? std::to_string(number) : std::string(text) + "|";
            }
        }
        EXPECT_EQ(lines[0], lines[1]) << "IRD and SQLColAttribute";
        return lines[0];
    };
    const std::string number = "|int|2";
    const std::string text = "'|varchar|3";
    // A new result on the statement.
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "select convert(int, 1)")));
    EXPECT_EQ(typeRow(), number);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "select convert(varchar(5), 'a')")));
    EXPECT_EQ(typeRow(), text) << "a new result";
    SQLFreeStmt(Stmt, SQL_CLOSE);
    // The next result of a batch.
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "select convert(int, 1) select convert(varchar(5), 'a')")));
    EXPECT_EQ(typeRow(), number);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLMoreResults(Stmt)));
    EXPECT_EQ(typeRow(), text) << "SQLMoreResults";
    SQLFreeStmt(Stmt, SQL_CLOSE);
    // A new prepare, described before it runs by the first read of its IRD.
    ASSERT_EQ(
        SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select convert(int, 1)")), SQL_NTS),
        SQL_SUCCESS);
    EXPECT_EQ(typeRow(), number);
    ASSERT_EQ(
        SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select convert(varchar(5), 'a')")),
                   SQL_NTS),
        SQL_SUCCESS);
    EXPECT_EQ(typeRow(), text) << "a new prepare";
}

// What reading the IRD of a statement prepared but not run gives, by the first call that reads
// it: its count, a record through SQLGetDescRec, a record's field, or a copy of it.
enum class TIrdRead { Count, Record, Field, Copy };

struct TPreparedIrdCase {
    const char* Name;
    const char* Sql;  // null: nothing prepared
    TIrdRead Read;
    const char* Ours;    // what the driver answers
    const char* Theirs;  // what FreeTDS's driver answers (null: as ours)
};

// A handle's diagnostics as " state:native" each.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    for (const TDiagRecord& record : DiagRecords(type, handle)) {
        text += " " + record.State + ":" + std::to_string(record.Native);
    }
    return text;
}

// A read of stmt's IRD, as one line: the answer, or "error", the return code and the
// diagnostics on the descriptor (the source of a copy), on the copy's target and on the statement.
std::string ReadIrd(SQLHDBC dbc, SQLHSTMT stmt, TIrdRead read) {
    SQLHDESC ird = SQL_NULL_HDESC;
    EXPECT_EQ(SQLGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
    SQLHDESC target = SQL_NULL_HDESC;
    std::string answer;
    SQLRETURN rc = SQL_ERROR;
    switch (read) {
        case TIrdRead::Count: {
            SQLSMALLINT count = -1;
            rc = SQLGetDescField(ird, 0, SQL_DESC_COUNT, &count, 0, nullptr);
            answer = "count " + std::to_string(count);
            break;
        }
        case TIrdRead::Record: {
            char name[64] = {};
            SQLSMALLINT nameLength = -1;
            SQLSMALLINT type = -1;
            SQLSMALLINT subType = -1;
            SQLLEN length = -1;
            SQLSMALLINT precision = -1;
            SQLSMALLINT scale = -1;
            SQLSMALLINT nullable = -1;
            rc = SQLGetDescRec(ird, 2, reinterpret_cast<SQLCHAR*>(name), sizeof name, &nameLength, &type, &subType,
                               &length, &precision, &scale, &nullable);
            answer = std::string(name) + " type " + std::to_string(type) + " sub " + std::to_string(subType) +
                     " length " + std::to_string(length) + " precision " + std::to_string(precision) + " scale " +
                     std::to_string(scale) + " nullable " + std::to_string(nullable);
            break;
        }
        case TIrdRead::Field: {
            char name[64] = {};
            SQLINTEGER length = -1;
            rc = SQLGetDescField(ird, 4, SQL_DESC_NAME, name, sizeof name, &length);
            answer = "name " + std::string(name);
            break;
        }
        case TIrdRead::Copy: {
            EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, dbc, &target), SQL_SUCCESS);
            rc = SQLCopyDesc(ird, target);
            if (rc == SQL_SUCCESS) {
                SQLSMALLINT count = -1;
                EXPECT_EQ(SQLGetDescField(target, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
                answer = "copied " + std::to_string(count) + ", types";
                for (SQLSMALLINT record = 1; record <= count; ++record) {
                    SQLSMALLINT type = 0;
                    SQLGetDescField(target, record, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr);
                    answer += " " + std::to_string(type);
                }
            }
            break;
        }
    }
    if (rc != SQL_SUCCESS) {
        answer = "error " + std::to_string(rc) + " desc" + Diagnostics(SQL_HANDLE_DESC, ird);
        if (target != SQL_NULL_HDESC) {
            answer += " target" + Diagnostics(SQL_HANDLE_DESC, target);
        }
        answer += " stmt" + Diagnostics(SQL_HANDLE_STMT, stmt);
    }
    if (target != SQL_NULL_HDESC) {
        SQLFreeHandle(SQL_HANDLE_DESC, target);
    }
    return answer;
}

// A case on a statement of its own: prepared, its IRD read first; then, after "|", what
// SQLNumResultCols gives, and the same read again where it answers otherwise.
std::string PreparedIrd(SQLHDBC dbc, const TPreparedIrdCase& c) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    std::string line;
    if (c.Sql != nullptr &&
        !SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(c.Sql)), SQL_NTS))) {
        line = "prepare " + testing::PrintToString(States(SQL_HANDLE_STMT, stmt));
    } else {
        line = ReadIrd(dbc, stmt, c.Read);
        SQLSMALLINT count = -1;
        if (SQL_SUCCEEDED(SQLNumResultCols(stmt, &count))) {
            const std::string again = ReadIrd(dbc, stmt, c.Read);
            line += " | " + std::to_string(count) + " columns" + (again != line ? ", then " + again : "");
        } else {
            line += " |" + Diagnostics(SQL_HANDLE_STMT, stmt);
        }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return line;
}

// After SQLPrepare the IRD holds the statement's result columns before it runs, whichever call
// reads it first (SQLGetDescField, SQLGetDescRec, SQLCopyDesc), as SQLNumResultCols does; a
// statement without result columns has none; one the server cannot describe fails the read
// with the server's error on the descriptor. FreeTDS's driver beside it: it gives no columns
// for a prepared statement of this server, neither through the IRD nor through
// SQLNumResultCols, and a copy from an IRD of a statement not prepared succeeds with none.
TEST_F(ColumnAttributes, PreparedStatementDescribesItsIrdBeforeItRuns) {
    for (const char* sql : Tables) {
        ASSERT_NO_FATAL_FAILURE(MustExecDirect(Stmt, sql));
    }
    // The table columns of Query (the test server types an expression it has no row of as text).
    const char* const columns =
        "select o.id, o.name as label1, o.amount, o.qty, o.note, o.made, w.owner "
        "from ca_orders o, ca_owners w where o.id = w.oid";
    const char* const insert = "insert into ca_owners values (2, 'x')";
    const char* const missing = "select a from ca_missing";
    const char* const parameter = "select owner, oid from ca_owners where oid = ?";
    const TPreparedIrdCase cases[] = {
        {"count", columns, TIrdRead::Count, "count 7 | 7 columns", "count 0 | 0 columns"},
        {"record", columns, TIrdRead::Record,
         "label1 type 12 sub 0 length 20 precision 20 scale 0 nullable 0 | 7 columns",
         "error 100 desc stmt | 0 columns"},
        {"field", columns, TIrdRead::Field, "name qty | 7 columns", "error -1 desc 07005:0 stmt | 0 columns"},
        {"copy", columns, TIrdRead::Copy, "copied 7, types 2 12 3 2 -9 93 12 | 7 columns",
         "copied 0, types | 0 columns"},
        {"parameter", parameter, TIrdRead::Count, "count 2 | 2 columns", "count 0 | 0 columns"},
        {"no columns", insert, TIrdRead::Count, "count 0 | 0 columns", nullptr},
        {"no columns copied", insert, TIrdRead::Copy, "copied 0, types | 0 columns", nullptr},
        // The server's error 208, as SQLNumResultCols posts it; a copy's on its target, where
        // ODBC and the driver manager read them.
        {"no table", missing, TIrdRead::Count, "error -1 desc HY000:208 stmt | HY000:208", "count 0 | 0 columns"},
        {"no table copied", missing, TIrdRead::Copy, "error -1 desc target HY000:208 stmt | HY000:208",
         "copied 0, types | 0 columns"},
        {"not prepared", nullptr, TIrdRead::Count, "error -1 desc HY007:0 stmt | HY010:0", nullptr},
        {"not prepared copied", nullptr, TIrdRead::Copy, "error -1 desc target HY007:0 stmt | HY010:0",
         "copied 0, types | HY010:0"},
    };
    for (const TPreparedIrdCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(PreparedIrd(Dbc, c), c.Ours);
    }
    // None ran: the insert added no row.
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "select count(*) from ca_owners")));
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    SQLINTEGER rows = 0;
    ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &rows, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(rows, 1);
    SQLFreeStmt(Stmt, SQL_CLOSE);

    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(
        ConnectFreeTds(env, dbc, Server->Host(), Server->Port(), Server->User(), Server->Password()));
    if (dbc != SQL_NULL_HDBC) {
        for (const TPreparedIrdCase& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_EQ(PreparedIrd(dbc, c), c.Theirs != nullptr ? c.Theirs : c.Ours) << "FreeTDS";
        }
        DisconnectDriver(env, dbc);
    }
    MustExecDirect(Stmt, "drop table ca_orders");
    MustExecDirect(Stmt, "drop table ca_owners");
}

// The server names the database user the way ASE does: a login that sysusers does not list
// uses the database as its owner, "dbo", which is also the owner the catalog gives the tables it
// makes; SQL_USER_NAME is that user too.
TEST_F(ColumnAttributes, CurrentUserIsTheDatabaseUser) {
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "select USER, user_name()")));
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    char user[64] = {};
    char function[64] = {};
    ASSERT_EQ(SQLGetData(Stmt, 1, SQL_C_CHAR, user, sizeof user, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(Stmt, 2, SQL_C_CHAR, function, sizeof function, nullptr), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    EXPECT_STREQ(user, "dbo");
    EXPECT_STREQ(function, "dbo");
    char info[64] = {};
    ASSERT_EQ(SQLGetInfo(Dbc, SQL_USER_NAME, info, sizeof info, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(info, "dbo");
}

// Logged in as bob, who owns a table ow_t beside dbo's ow_t, with a table of dbo in a second
// database: a column reports the database and owner of its own table, and a row written through
// a cursor over one owner's table goes to that table, not to the other owner's of the same name.
class OwnedTables : public ServerSuite<OwnedTables> {
public:
    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.User = "bob";
        options.Password = "bob-pw";
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        ASSERT_NO_FATAL_FAILURE(
            ConnectDriver(Env, Dbc, "DRIVER={" + DriverLibrary() + "};" + Server->ConnectionKeys()));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        ExecDirect(Stmt, "create database ow_db2");  // the first test makes it
        for (const char* sql :
             {"create table dbo.ow_t (k int primary key, v varchar(10) null)",
              "create table ow_t (k int primary key, v varchar(10) null)",
              "create table ow_db2.dbo.ow_u (x int null)", "insert into dbo.ow_t values (1, 'theirs')",
              "insert into ow_t values (1, 'mine')"}) {
            ASSERT_NO_FATAL_FAILURE(MustExecDirect(Stmt, sql));
        }
    }

    void TearDown() override {
        SQLFreeStmt(Stmt, SQL_CLOSE);
        for (const char* sql : {"drop table ow_t", "drop table dbo.ow_t", "drop table ow_db2.dbo.ow_u",
                                "drop table ow_db2.bob.ow_t", "drop table ow_db2.dbo.ow_t"}) {
            ExecDirect(Stmt, sql);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        DisconnectDriver(Env, Dbc);
    }

    // The rows of a query as "a|b" lines, through a statement of its own.
    std::vector<std::string> Rows(const std::string& sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
        EXPECT_TRUE(SQL_SUCCEEDED(ExecDirect(stmt, sql))) << sql;
        std::vector<std::string> rows;
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            char k[32] = {};
            char v[32] = {};
            SQLLEN ind = 0;
            SQLGetData(stmt, 1, SQL_C_CHAR, k, sizeof k, &ind);
            SQLGetData(stmt, 2, SQL_C_CHAR, v, sizeof v, &ind);
            rows.push_back(std::string(k) + "|" + (ind == SQL_NULL_DATA ? "NULL" : v));
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return rows;
    }

    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// Each column's table, owner and database through SQLColAttribute and the IRD, FreeTDS's answers
// beside: two owners' ow_t in one join stay two tables, a table of another database names that
// database, and a computed column names none.
TEST_F(OwnedTables, ColumnsReportTheirTablesOwnerAndDatabase) {
    const char* const query =
        "select a.k, b.v, a.v, a.k + 1 as e, u.x from dbo.ow_t a, ow_t b, ow_db2..ow_u u where a.k = b.k";
    struct TColumn {
        const char* Table;
        const char* Schema;
        const char* Catalog;
    };
    const TColumn want[] = {{"ow_t", "dbo", "halvik"},
                            {"ow_t", "bob", "halvik"},
                            {"ow_t", "dbo", "halvik"},
                            {"", "", ""},
                            {"ow_u", "dbo", "ow_db2"}};
    const auto describe = [&](SQLHSTMT stmt, bool descriptor) {
        std::vector<std::string> lines;
        SQLHDESC ird = SQL_NULL_HDESC;
        EXPECT_EQ(SQLGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
        for (SQLUSMALLINT column = 1; column <= std::size(want); ++column) {
            std::string line;
            for (SQLUSMALLINT field :
                 {SQL_DESC_BASE_TABLE_NAME, SQL_DESC_SCHEMA_NAME, SQL_DESC_CATALOG_NAME}) {
                if (field != SQL_DESC_BASE_TABLE_NAME) {
                    line += ' ';
                }
                char text[128] = {};
                const SQLRETURN rc =
                    descriptor ? SQLGetDescField(ird, static_cast<SQLSMALLINT>(column),
                                                 static_cast<SQLSMALLINT>(field), text, sizeof text, nullptr)
                               : SQLColAttribute(stmt, column, field, text, sizeof text, nullptr, nullptr);
                EXPECT_TRUE(SQL_SUCCEEDED(rc));
                line += text;
            }
            lines.push_back(line);
        }
        return lines;
    };
    std::vector<std::string> expected;
    for (const TColumn& c : want) {
        expected.push_back(std::string(c.Table) + " " + c.Schema + " " + c.Catalog);
    }
    ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, query)))
        << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(describe(Stmt, false), expected) << "SQLColAttribute";
    EXPECT_EQ(describe(Stmt, true), expected) << "SQLGetDescField";
    SQLFreeStmt(Stmt, SQL_CLOSE);

    // FreeTDS gives the tables' names and no owner or database (see FreeTdsDifferences).
    std::vector<std::string> theirs;
    for (const TColumn& c : want) {
        theirs.push_back(std::string(c.Table) + "  ");
    }
    WithFreeTds(*Server, query,
                [&](SQLHSTMT stmt) { EXPECT_EQ(describe(stmt, false), theirs) << "FreeTDS"; });
}

// A row updated, added or deleted through a cursor over one owner's ow_t goes to that owner's
// table, not to the other owner's of the same name, whichever of the two was created first (the
// server keeps the first under the name itself), in the database in use and in another: bob's
// read by its bare name (or `db..ow_t`), dbo's by `db.dbo.ow_t`.
TEST_F(OwnedTables, RowsWrittenThroughACursorGoToTheTableRead) {
    struct TOperation {
        const char* Name;
        SQLULEN Cursor;
        SQLUSMALLINT Operation;
        std::vector<std::string> Rows;  // of the table read after it; "1|*": its own first row
    };
    const TOperation operations[] = {
        {"static update", SQL_CURSOR_STATIC, SQL_UPDATE, {"1|changed"}},
        {"static delete", SQL_CURSOR_STATIC, SQL_DELETE, {}},
        {"static add", SQL_CURSOR_STATIC, SQL_ADD, {"1|*", "2|changed"}},
        {"keyset update", SQL_CURSOR_KEYSET_DRIVEN, SQL_UPDATE, {"1|changed"}},
        {"keyset delete", SQL_CURSOR_KEYSET_DRIVEN, SQL_DELETE, {}},
    };
    struct TLayout {
        const char* Database;
        const char* First;  // the owner whose ow_t was created first
    };
    const TLayout layouts[] = {{"halvik", "dbo"}, {"halvik", "bob"}, {"ow_db2", "dbo"}, {"ow_db2", "bob"}};
    struct TOwner {
        const char* Name;
        const char* Value;  // its row's v
    };
    const TOwner owners[] = {{"dbo", "theirs"}, {"bob", "mine"}};
    for (const TLayout& layout : layouts) {
        const std::string db = layout.Database;
        const bool here = db == "halvik";
        // Both tables anew, in the layout's order: `owner.ow_t` in the database in use,
        // `db.owner.ow_t` in the other.
        const std::string prefix = here ? "" : db + ".";
        for (const char* owner : {"bob", "dbo"}) {
            ExecDirect(Stmt, "drop table " + prefix + owner + ".ow_t");
        }
        for (const bool first : {true, false}) {
            const std::string owner = (std::string(layout.First) == "dbo") == first ? "dbo" : "bob";
            ASSERT_NO_FATAL_FAILURE(
                MustExecDirect(Stmt, "create table " + prefix + owner + ".ow_t (k int primary key, v varchar(10) null)"));
        }
        for (const TOwner& read : owners) {
            const TOwner& other = &read == &owners[0] ? owners[1] : owners[0];
            const auto name = [&](const TOwner& owner) {
                return std::string(owner.Name) == "dbo" ? db + ".dbo.ow_t" : here ? std::string("ow_t") : db + "..ow_t";
            };
            for (const TOperation& c : operations) {
                SCOPED_TRACE(db + ", " + layout.First + "'s created first, " + read.Name + "'s read, " + c.Name);
                SQLFreeStmt(Stmt, SQL_CLOSE);
                SQLFreeStmt(Stmt, SQL_UNBIND);
                for (const TOwner& owner : owners) {
                    const std::string table = db + "." + owner.Name + ".ow_t";
                    ASSERT_NO_FATAL_FAILURE(MustExecDirect(Stmt, "delete from " + table));
                    ASSERT_NO_FATAL_FAILURE(
                        MustExecDirect(Stmt, "insert into " + table + " values (1, '" + owner.Value + "')"));
                }
                ASSERT_TRUE(SQL_SUCCEEDED(
                    SQLSetStmtAttr(Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(c.Cursor), 0)));
                ASSERT_TRUE(SQL_SUCCEEDED(
                    SQLSetStmtAttr(Stmt, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), 0)));
                ASSERT_TRUE(SQL_SUCCEEDED(ExecDirect(Stmt, "select k, v from " + name(read))))
                    << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
                SQLINTEGER k = 0;
                SQLLEN kInd = 0;
                char v[11] = {};
                SQLLEN vInd = 0;
                ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_SLONG, &k, 0, &kInd), SQL_SUCCESS);
                ASSERT_EQ(SQLBindCol(Stmt, 2, SQL_C_CHAR, v, sizeof v, &vInd), SQL_SUCCESS);
                ASSERT_EQ(SQLFetchScroll(Stmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
                ASSERT_EQ(k, 1);
                ASSERT_STREQ(v, read.Value);
                std::strcpy(v, "changed");
                vInd = SQL_NTS;
                if (c.Operation == SQL_ADD) {
                    k = 2;
                    ASSERT_EQ(SQLBulkOperations(Stmt, SQL_ADD), SQL_SUCCESS)
                        << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
                } else {
                    ASSERT_EQ(SQLSetPos(Stmt, 1, c.Operation, SQL_LOCK_NO_CHANGE), SQL_SUCCESS)
                        << testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
                }
                SQLFreeStmt(Stmt, SQL_CLOSE);
                std::vector<std::string> rows = c.Rows;
                for (std::string& row : rows) {
                    if (row == "1|*") {
                        row = std::string("1|") + read.Value;
                    }
                }
                EXPECT_EQ(Rows("select k, v from " + db + "." + read.Name + ".ow_t order by k"), rows);
                EXPECT_EQ(Rows("select k, v from " + db + "." + other.Name + ".ow_t order by k"),
                          std::vector<std::string>{std::string("1|") + other.Value});
            }
        }
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_UNBIND);
    ExecDirect(Stmt, "drop table ow_db2.bob.ow_t");
    ExecDirect(Stmt, "drop table ow_db2.dbo.ow_t");
}

}  // namespace
}  // namespace halvik::test
