#include "dataaccess/storage/SQLInfo.h"

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "dataaccess/storage/FieldDesc.h"

namespace halvik {
namespace {

struct NormalizeCase {
    const char* Name;
    std::string Value;
    bool QuoteNames;
    bool UnQuoteNames;
    std::string Expected;
};

const NormalizeCase kNormalizeCases[] = {
    {"QuoteBothParts", "sch.tab", true, false, "\"sch\".\"tab\""},
    {"UnquoteNeedless", "\"sch\".\"tab\"", false, true, "sch.tab"},
    {"KeepNeededQuotes", "\"my tab\"", false, false, "\"my tab\""},
    {"QuoteWhenNeeded", "my tab", false, false, "\"my tab\""},
    {"PlainStaysPlain", "Tab_1", false, false, "Tab_1"},
    {"DotInsideQuotes", "\"a.b\".c", true, false, "\"a.b\".\"c\""},
    {"UnquoteButRequoteNeeded", "\"a b\"", true, true, "\"a b\""},
    {"Empty", "", true, false, ""},
    // A quote inside a name is doubled, so that the name can never close its quotes.
    {"InnerQuoteDoubled", "it\"s x", false, false, "\"it\"\"s x\""},
    {"DoubledQuoteKept", "\"it\"\"s\".t", false, false, "\"it\"\"s\".t"},
    {"DoubledQuoteUnquoted", "\"it\"\"s\"", false, true, "it\"s"},
    // Starts and ends with a quote but is no single quoted name: quoted as a whole.
    {"LooksQuotedButIsNot", "\"a\" or \"b\"", false, false, "\"\"\"a\"\" or \"\"b\"\"\""},
};

class NormalizeName : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeName, BaseDialect) {
    const auto& c = GetParam();
    EXPECT_EQ(DefaultSQLInfo().NormalizeName(c.Value, c.QuoteNames, c.UnQuoteNames), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NormalizeName, testing::ValuesIn(kNormalizeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A dialect that stores names upper-cased and quotes with brackets.
class UpperBracketInfo : public TSQLInfo {
public:
    char LeftQuote() const override { return '['; }
    char RightQuote() const override { return ']'; }
    TIdentCase IdentCase() const override { return TIdentCase::icUpper; }
};

TEST(SQLInfo, DialectOverrides) {
    const UpperBracketInfo info;
    EXPECT_EQ(info.NormalizeName("abc.def", false, false), "ABC.DEF");
    EXPECT_EQ(info.Quote("x"), "[x]");
    EXPECT_EQ(info.Quote("[x]"), "[x]");
    EXPECT_EQ(info.UnQuote("[x]"), "x");
    EXPECT_TRUE(info.QuotesNeeded("abc"));  // lower case letters need quotes in an upper dialect
    EXPECT_FALSE(info.QuotesNeeded("ABC$1"));
    EXPECT_EQ(info.QuoteIfNeed("ABC"), "ABC");
    // "]" inside a bracketed name is doubled; a name that only looks bracketed is quoted whole.
    EXPECT_EQ(info.Quote("x]; drop table t --"), "[x]]; drop table t --]");
    EXPECT_EQ(info.Quote("[x] drop table t --]"), "[[x]] drop table t --]]]");
    EXPECT_EQ(info.Quote("[x]]y]"), "[x]]y]");
    EXPECT_EQ(info.UnQuote("[x]]y]"), "x]y");
    EXPECT_EQ(info.NormalizeName("[a]].b].c d", false, false), "[a]].b].[C D]");
    EXPECT_EQ(info.NormalizeName("my ]tab's", false, false), "[MY ]]TAB'S]");
}

TEST(SQLInfo, QuoteRules) {
    const TSQLInfo& info = DefaultSQLInfo();
    EXPECT_FALSE(info.QuotesNeeded(""));
    EXPECT_TRUE(info.QuotesNeeded("1abc"));
    EXPECT_FALSE(info.QuotesNeeded("a1$_"));
    EXPECT_TRUE(info.QuotesNeeded("a-b"));
    EXPECT_TRUE(info.IsQuoted("\"x\""));
    EXPECT_FALSE(info.IsQuoted("\""));
    EXPECT_EQ(info.UnQuote("\"x\""), "x");
    EXPECT_EQ(info.ParamMarker(), ':');
}

TEST(SQLInfo, SplitObjectName) {
    const TSQLInfo& info = DefaultSQLInfo();
    const auto four = info.SplitObjectName("srv.db.own.tab");
    EXPECT_EQ(four.Name, "tab");
    EXPECT_EQ(four.Schema, "own");
    EXPECT_EQ(four.Catalog, "db");
    const auto quoted = info.SplitObjectName("\"a.b\".c");
    EXPECT_EQ(quoted.Name, "c");
    EXPECT_EQ(quoted.Schema, "\"a.b\"");
    EXPECT_EQ(quoted.Catalog, "");
    EXPECT_EQ(info.SplitObjectName("t").Name, "t");
}

TEST(SQLInfo, NamesLists) {
    const TSQLInfo& info = DefaultSQLInfo();
    EXPECT_EQ(info.ParseNamesList(" a ; b,,\"c\" ", false), (std::vector<std::string>{"a", "b", "\"c\""}));
    EXPECT_EQ(info.ParseNamesList(" a ; b,,\"c\" ", true), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(info.NamesListToText({"a", "b c"}, true, ", "), "a, \"b c\"");
    int32_t pos = 1;
    const std::string list = " first ; second ";
    EXPECT_EQ(ExtractFieldName(list, pos), "first");
    EXPECT_EQ(pos, 9);
    EXPECT_EQ(ExtractFieldName(list, pos), "second");
    EXPECT_EQ(pos, static_cast<int32_t>(list.size()) + 1);
    EXPECT_EQ(ExtractFieldName(list, pos), "");
}

TEST(TablesInfo, LookupsWithAndWithoutIndex) {
    TCRTablesInfo tables;
    tables.BeginUpdate();
    TCRTableInfo* first = tables.Add();
    first->SetTableName("Orders");
    first->SetTableAlias("o");
    TCRTableInfo* second = tables.Add();
    second->SetTableName("Items");
    EXPECT_EQ(tables.IndexOf("ORDERS"), 0);  // linear while updating
    tables.EndUpdate();
    EXPECT_EQ(tables.IndexOf("orders"), 0);
    EXPECT_EQ(tables.IndexOf("items"), 1);
    EXPECT_EQ(tables.IndexByAlias("O"), 0);
    EXPECT_EQ(tables.IndexOf("none"), -1);
    EXPECT_EQ(tables.FindByName("Items"), second);
    EXPECT_EQ(tables.FindByNameAndAlias("Items", "x", false), second);
    EXPECT_EQ(tables.FindByNameAndAlias("Items", "x", true), nullptr);
    tables.CaseSensitive = true;
    EXPECT_EQ(tables.IndexOf("items"), -1);
    EXPECT_EQ(tables.IndexOf("Items"), 1);
    try {
        tables.GetItem(2);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "List index (2) out of bounds");
    }
}

// The rules of a record-set class that counts dtXML as a blob.
class XmlBlobRules : public TDataTypeRules {
public:
    bool IsBlobDataType(TDataType dataType) const override {
        return dataType == TDataType::dtXML || TDataTypeRules::IsBlobDataType(dataType);
    }
};

TEST(FieldDescs, CachedFlagsAndAssign) {
    static const XmlBlobRules xmlRules;
    TFieldDesc base;
    base.SetDataType(TDataType::dtXML);
    EXPECT_FALSE(base.IsBlob());
    TFieldDesc widened(xmlRules);
    widened.SetDataType(TDataType::dtXML);
    EXPECT_TRUE(widened.IsBlob());
    EXPECT_TRUE(widened.IsComplex());
    // Assign keeps the source's cached flags, not those the receiver's class computes.
    widened.FName = "X";
    base.Assign(widened);
    EXPECT_TRUE(base.IsBlob());
    EXPECT_EQ(base.FName, "X");
    base.SetDataType(TDataType::dtXML);
    EXPECT_FALSE(base.IsBlob());
}

TEST(FieldDescs, CRFieldDescMappingAndTables) {
    TCRFieldDesc field;
    field.SetDataType(TDataType::dtInt32);
    field.FLength = 10;
    EXPECT_EQ(field.GetMapDataType(), TDataType::dtInt32);
    EXPECT_EQ(field.GetMapLength(), 10);
    auto* converter = reinterpret_cast<TOnDemandConverter*>(&field);  // any non-null token
    field.FMapLength = 20;
    field.SetOnDemandConverter(converter, TDataType::dtString);
    EXPECT_EQ(field.GetMapDataType(), TDataType::dtString);
    EXPECT_EQ(field.GetMapLength(), 20);
    TCRFieldDesc copy;
    copy.Assign(field);
    EXPECT_EQ(copy.GetMapDataType(), TDataType::dtString);
    EXPECT_EQ(copy.FMapLength, 20);
    TFieldDesc plain;
    EXPECT_THROW(copy.Assign(plain), Exception);

    TCRTablesInfo tables;
    TCRTableInfo* table = tables.Add();
    TCRTableInfo* other = tables.Add();
    field.FTableInfo = other;
    field.FRequired = true;
    field.ApplyUpdatingTable(true, table);
    EXPECT_TRUE(field.FReadOnly);
    field.ApplyUpdatingTable(false, table);
    EXPECT_FALSE(field.FReadOnly);
    EXPECT_FALSE(field.FRequired);
    field.FActualName = "my col";
    EXPECT_EQ(field.ActualNameQuoted(DefaultSQLInfo(), false), "\"my col\"");
    field.FActualName = "changed";  // the quoted form is cached
    EXPECT_EQ(field.ActualNameQuoted(DefaultSQLInfo(), false), "\"my col\"");
}

TEST(FieldDescs, FindFieldPasses) {
    TFieldDescs fields;
    auto parent = std::make_unique<TFieldDesc>();
    parent->FName = "ADDR";
    auto child = std::make_unique<TFieldDesc>();
    child->FName = "CITY";
    child->SetParentField(parent.get());
    auto renamed = std::make_unique<TFieldDesc>();
    renamed->FName = "ID_1";
    renamed->FActualName = "ID";
    TFieldDesc* parentPtr = parent.get();
    TFieldDesc* childPtr = child.get();
    TFieldDesc* renamedPtr = renamed.get();
    fields.Add(std::move(parent));
    fields.Add(std::move(child));
    fields.Add(std::move(renamed));
    EXPECT_EQ(fields.FindField("addr"), parentPtr);
    EXPECT_EQ(fields.FindField("city"), childPtr);
    EXPECT_EQ(fields.FindField("id"), renamedPtr);  // by the server's column name
    EXPECT_EQ(fields.FindField("nope"), nullptr);
    try {
        fields.FieldByName("nope");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Field nope not found");
    }
}

}  // namespace
}  // namespace halvik
