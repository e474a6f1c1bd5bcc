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

}  // namespace
}  // namespace halvik
