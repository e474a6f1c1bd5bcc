// The text rules of the catalog functions: wildcard detection, the table-type list, and the
// pieces a name becomes in the ASE catalog SQL (wildcard escapes, literals, database
// prefixes), which must never let a name end its literal or bracket early.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "odbc/ODBC_ASEMetaData.h"
#include "odbc/ODBC_MetaData.h"
#include "odbc/ODBC_Statement.h"
#include "tds/ASEParser.h"
#include "tests/odbc/OdbcTestClasses.h"

namespace halvik {
namespace {

TEST(CatalogText, HasWildcards) {
    struct TCase {
        const char* Text;
        bool Wildcards;
    };
    // In the last case the underscore follows a backslash: escaped as written.
    const TCase cases[] = {
        {"", false},      {"plain", false}, {"a%", true},   {"_a", true},       {"a_b", true},
        {"a\\_b", false}, {"a\\%", true},   {"\\_", false}, {"a\\\\_b", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TODBCMetaData::HasWildcards(c.Text), c.Wildcards) << c.Text;
    }
}

TEST(CatalogText, SplitTableTypes) {
    EXPECT_EQ(TODBCMetaData::SplitTableTypes("'TABLE', 'VIEW'"), (std::vector<std::string>{"TABLE", "VIEW"}));
    EXPECT_EQ(TODBCMetaData::SplitTableTypes("SYSTEM TABLE"), (std::vector<std::string>{"SYSTEM TABLE"}));
    EXPECT_EQ(TODBCMetaData::SplitTableTypes("TABLE,,\tVIEW "),
              (std::vector<std::string>{"TABLE", "", "VIEW"}));
    EXPECT_EQ(TODBCMetaData::SplitTableTypes(""), (std::vector<std::string>{""}));
}

TEST(CatalogText, ConvertWildcardEscapes) {
    struct TCase {
        const char* In;
        const char* Out;
    };
    const TCase cases[] = {
        {"", ""},           {"a\\_b", "a[_]b"}, {"100\\%", "100[%]"},
        {"a\\b", "a\\b"},    // other backslashes stay
        {"a\\", "a\\"},      // a trailing backslash stays
        {"\\\\_", "\\[_]"},  // the second backslash escapes the underscore
        {"%_x", "%_x"},      // unescaped wildcards stay wildcards
        {"a[b", "a[[]b"},    // "[" would open a character class
        {"[x]", "[[]x]"},    // a "]" alone is no special character
        {"\\_abc\\_", "[_]abc[_]"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TODBCASEMetaData::ConvertWildcardEscapes(c.In), c.Out) << c.In;
    }
}

TEST(CatalogText, NamesCannotEndTheirLiteralOrBracket) {
    EXPECT_EQ(TODBCASEMetaData::NameLiteral("t"), "N't'");
    EXPECT_EQ(TODBCASEMetaData::NameLiteral("x' or 1=1 --"), "N'x'' or 1=1 --'");
    EXPECT_EQ(TODBCASEMetaData::NameLiteral(""), "N''");
    EXPECT_EQ(TODBCASEMetaData::DatabasePrefix(""), "");
    EXPECT_EQ(TODBCASEMetaData::DatabasePrefix("sales"), "[sales].dbo.");
    EXPECT_EQ(TODBCASEMetaData::DatabasePrefix("a]; drop table t --"), "[a]]; drop table t --].dbo.");
    EXPECT_EQ(TODBCASEMetaData::LikeCondition("so.name", "it's\\_x"), "so.name LIKE N'it''s[_]x'");
}

// With SQL_ATTR_METADATA_ID on a name is compared as it is: no wildcard escape is converted and
// no character of it is a wildcard.
TEST(CatalogText, IdentifiersAreComparedAsWritten) {
    struct TCase {
        const char* In;
        const char* Condition;  // IdentifierCondition("so.name", In)
        const char* Escaped;    // EscapeWildcards(In): a pattern that matches In alone
    };
    const TCase cases[] = {
        {"cat_x", "UPPER(so.name) = N'CAT_X'", "cat[_]x"},
        {"a\\_b", "UPPER(so.name) = N'A\\_B'", "a\\[_]b"},
        {"a[b", "UPPER(so.name) = N'A[B'", "a[[]b"},
        {"100%", "UPPER(so.name) = N'100%'", "100[%]"},
        {" it's ", "UPPER(so.name) = N'IT''S'", " it's "},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TODBCASEMetaData::IdentifierCondition("so.name", c.In), c.Condition) << c.In;
        EXPECT_EQ(TODBCASEMetaData::EscapeWildcards(c.In), c.Escaped) << c.In;
    }
}

// The lexeme codes of text as the server's tokenizer reads it, blanks and comments left out.
// The tokenizer reads a doubled apostrophe as two literals side by side: they count as one.
std::vector<int32_t> Shape(const std::string& text) {
    TASEParser parser(text);
    std::vector<int32_t> codes;
    std::string lexem;
    int32_t previous = lkEnd;
    for (int32_t code = parser.GetNext(lexem); code != lkEnd; code = parser.GetNext(lexem)) {
        if (code != lkBlank && code != lkComment && !(code == lkString && previous == lkString)) {
            codes.push_back(code);
        }
        previous = code;
    }
    return codes;
}

// Random names put into every piece of catalog SQL a name becomes read as the same statement
// as a plain name: no name ends its literal or bracket, opens a comment or adds a statement.
TEST(CatalogText, RandomNamesKeepTheShapeOfTheStatement) {
    const auto statement = [](const std::string& name) {
        return "select " + TODBCASEMetaData::NameLiteral(name) + " as c from " +
               TODBCASEMetaData::DatabasePrefix(name) + "sysobjects so where " +
               TODBCASEMetaData::LikeCondition("so.name", name) + " and " +
               TODBCASEMetaData::IdentifierCondition("so.name", name) + " and so.uid = " +
               TODBCASEMetaData::NameLiteral(TODBCASEMetaData::EscapeWildcards(name)) + " order by 1";
    };
    const std::vector<int32_t> plain = Shape(statement("t"));
    const std::string alphabet = "ab'\"[]?@-;%_\\ \t\n/*x";
    std::mt19937 random(20261213);
    for (int round = 0; round < 2000; ++round) {
        std::string name;
        const size_t length = 1 + random() % 12;
        for (size_t i = 0; i < length; ++i) {
            name += alphabet[random() % alphabet.size()];
        }
        ASSERT_EQ(Shape(statement(name)), plain) << name << "\n" << statement(name);
    }
}

// ---- A connection with a single default catalog and schema ----

// Answers SQLTables with one row of its own catalog and schema, and records what it was asked.
class TDefaultNamesMetaData : public TODBCMetaData {
public:
    using TODBCMetaData::TODBCMetaData;
    static inline int Calls = 0;
    static inline std::string Catalog;

protected:
    using TRows = std::unique_ptr<TODBCResultRows>;
    using TText = const std::string&;
    std::vector<std::string> GetSupportedTableTypes() const override { return {"TABLE"}; }
    TRows GetTables(TODBCStatement&, TText catalog, TText, TText, const std::vector<std::string>&) override {
        ++Calls;
        Catalog = catalog;
        TRows rows = CreateTablesFields();
        rows->AddRow({TVariant(std::string("own")), TVariant(std::string("owner")), TVariant(std::string("t")),
                      TVariant(std::string("TABLE"))});
        return rows;
    }
    TRows GetColumns(TODBCStatement&, TText, TText, TText, TText) override { return CreateColumnsFields(); }
    TRows GetProcedures(TODBCStatement&, TText, TText, TText) override { return CreateProceduresFields(); }
    TRows GetProcedureColumns(TODBCStatement&, TText, TText, TText, TText) override {
        return CreateProcedureColumnsFields();
    }
    TRows GetTablePrivileges(TODBCStatement&, TText, TText, TText) override { return CreateTablePrivilegesFields(); }
    TRows GetColumnPrivileges(TODBCStatement&, TText, TText, TText, TText) override {
        return CreateColumnPrivilegesFields();
    }
    TRows GetPrimaryKeys(TODBCStatement&, TText, TText, TText) override { return CreatePrimaryKeysFields(); }
    TRows GetForeignKeys(TODBCStatement&, TText, TText, TText, TText, TText, TText) override {
        return CreateForeignKeysFields();
    }
    TRows GetSpecialColumns(TODBCStatement&, int16_t, TText, TText, TText, int16_t, int16_t) override {
        return CreateSpecialColumnsFields();
    }
    TRows GetStatistics(TODBCStatement&, TText, TText, TText, int16_t, int16_t) override {
        return CreateStatisticsFields();
    }
};

class TDefaultNamesConnection : public test::TTestConnection {
public:
    using TTestConnection::TTestConnection;
    bool UsesDefaultCatalog() const override { return true; }
    bool UsesDefaultSchema() const override { return true; }
    std::unique_ptr<TODBCMetaData> MakeMetaData() const override {
        return std::make_unique<TDefaultNamesMetaData>(*this);
    }
};

class TDefaultNamesEnvironment : public test::TTestEnvironment {
public:
    static std::shared_ptr<TODBCEnvironment> Make() { return std::make_shared<TDefaultNamesEnvironment>(); }

protected:
    std::shared_ptr<TODBCConnection> MakeConnection() override {
        return std::make_shared<TDefaultNamesConnection>(std::static_pointer_cast<TODBCEnvironment>(shared_from_this()));
    }
};

TEST(CatalogDefaultNames, OneDefaultCatalogAndSchemaAreMatchedAndFilledIn) {
    test::FakeServer().Reset();
    RegisterDriverClasses(&TDefaultNamesEnvironment::Make);
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    SQLCHAR connect[] = "Server=h";  // the fake server link
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, connect, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    const auto text = [](const char* value) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(value)); };
    // The rows of SQLTables (catalog, schema) as TABLE_CAT / TABLE_SCHEM; "-" for no call.
    const auto tables = [&](const char* catalog, const char* schema) {
        std::vector<std::string> rows;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLTables(stmt, catalog ? text(catalog) : nullptr, catalog ? SQL_NTS : 0,
                                            schema ? text(schema) : nullptr, schema ? SQL_NTS : 0, text("t"),
                                            SQL_NTS, nullptr, 0)));
        while (SQL_SUCCEEDED(SQLFetch(stmt))) {
            char cat[32] = {};
            char schem[32] = {};
            SQLGetData(stmt, 1, SQL_C_CHAR, cat, sizeof cat, nullptr);
            SQLGetData(stmt, 2, SQL_C_CHAR, schem, sizeof schem, nullptr);
            rows.push_back(std::string(cat) + "/" + schem);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        return rows;
    };
    struct TCase {
        const char* Catalog;
        const char* Schema;
        bool Compatible;  // the client flag under which the compatible DBMS name is reported
        std::vector<std::string> Rows;
        const char* Asked;  // the catalog GetTables got; nullptr: not called
    };
    const TCase cases[] = {
        {nullptr, nullptr, false, {"default/default"}, ""},
        {"DEFAULT", "\"Default\"", false, {"default/default"}, "default"},
        {"%", nullptr, false, {"default/default"}, "default"},
        {"other", nullptr, false, {}, nullptr},
        {nullptr, "other", false, {}, nullptr},
        // A compatible client: written only where the argument was empty.
        {"default", nullptr, true, {"own/default"}, "default"},
        {nullptr, "default", true, {"default/owner"}, ""},
    };
    for (const TCase& c : cases) {
        if (c.Compatible) {
            SQLHENV handle = env;
            RunInFrame<TODBCEnvironment>(handle, [](TODBCEnvironment& environment) { environment.SetClientFlag58(); });
        }
        TDefaultNamesMetaData::Calls = 0;
        TDefaultNamesMetaData::Catalog = "<none>";
        const std::string context = std::string(c.Catalog ? c.Catalog : "null") + " " + (c.Schema ? c.Schema : "null");
        EXPECT_EQ(tables(c.Catalog, c.Schema), c.Rows) << context;
        EXPECT_EQ(TDefaultNamesMetaData::Calls, c.Asked ? 1 : 0) << context;
        if (c.Asked != nullptr) {
            EXPECT_EQ(TDefaultNamesMetaData::Catalog, c.Asked) << context;
        }
    }
    // The catalog list is the one default catalog.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLTables(stmt, text("%"), SQL_NTS, text(""), SQL_NTS, text(""), SQL_NTS, nullptr, 0)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt)));
    char cat[32] = {};
    SQLGetData(stmt, 1, SQL_C_CHAR, cat, sizeof cat, nullptr);
    EXPECT_STREQ(cat, "default");
    EXPECT_EQ(SQLFetch(stmt), SQL_NO_DATA);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    test::FakeServer().Reset();
}

}  // namespace
}  // namespace halvik
