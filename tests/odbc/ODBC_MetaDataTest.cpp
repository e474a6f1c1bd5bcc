// The text rules of the catalog functions: wildcard detection, the table-type list, and the
// pieces a name becomes in the ASE catalog SQL (wildcard escapes, literals, database
// prefixes), which must never let a name end its literal or bracket early.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odbc/ODBC_ASEMetaData.h"
#include "odbc/ODBC_MetaData.h"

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

}  // namespace
}  // namespace halvik
