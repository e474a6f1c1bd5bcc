/*
 * Exercises the SQL dialect object, from quoting and splitting names to reading tables and columns
 * out of statements, along with the table list and field descriptors that go with it. Small
 * subclasses override the quote characters, letter case, blob rule and parser hooks to show that
 * the base algorithms consult them. Two helpers flatten the parsed tables and columns into text,
 * so that statements can be checked from tables of cases.
 */
#include "dataaccess/storage/SQLInfo.h"

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "dataaccess/storage/FieldDesc.h"

namespace halvik {
namespace {

// One row of the parameterized test. Name becomes the suffix of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct NormalizeCase {
    const char* Name;
    std::string Value;
    bool QuoteNames;
    bool UnQuoteNames;
    std::string Expected;
};

// A name is split at the dots outside quotes and each part is treated by itself, so "a.b".c has
// two parts. With both flags false, quotes appear just where a part needs them. QuoteNames adds
// them even to plain parts, and UnQuoteNames alone strips them and undoubles inner quotes; with
// both set, "a b" ends up quoted.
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
    // Upper-casing applies to parts given without quotes. A bracketed part keeps its case, as the
    // mixed example further down shows: [a]].b] is unchanged while c d becomes [C D].
    EXPECT_EQ(info.NormalizeName("abc.def", false, false), "ABC.DEF");
    EXPECT_EQ(info.Quote("x"), "[x]");
    // A name that is already properly quoted comes back as it is, so quoting twice does not nest.
    EXPECT_EQ(info.Quote("[x]"), "[x]");
    EXPECT_EQ(info.UnQuote("[x]"), "x");
    EXPECT_TRUE(info.QuotesNeeded("abc"));  // lower case letters need quotes in an upper dialect
    EXPECT_FALSE(info.QuotesNeeded("ABC$1"));
    EXPECT_EQ(info.QuoteIfNeed("ABC"), "ABC");
    // "]" inside a bracketed name is doubled; a name that only looks bracketed is quoted whole.
    EXPECT_EQ(info.Quote("x]; drop table t --"), "[x]]; drop table t --]");
    // The bracket after x is not doubled, so it would close the name early and the text is not one
    // quoted name. Both right brackets are therefore doubled and a new pair is put around the
    // whole; the left bracket inside stays single.
    EXPECT_EQ(info.Quote("[x] drop table t --]"), "[[x]] drop table t --]]]");
    EXPECT_EQ(info.Quote("[x]]y]"), "[x]]y]");
    EXPECT_EQ(info.UnQuote("[x]]y]"), "x]y");
    EXPECT_EQ(info.NormalizeName("[a]].b].c d", false, false), "[a]].b].[C D]");
    EXPECT_EQ(info.NormalizeName("my ]tab's", false, false), "[MY ]]TAB'S]");
}

TEST(SQLInfo, QuoteRules) {
    const TSQLInfo& info = DefaultSQLInfo();
    EXPECT_FALSE(info.QuotesNeeded(""));
    // A leading digit forces quotes, although digits, $ and _ are accepted after the first letter.
    EXPECT_TRUE(info.QuotesNeeded("1abc"));
    EXPECT_FALSE(info.QuotesNeeded("a1$_"));
    EXPECT_TRUE(info.QuotesNeeded("a-b"));
    EXPECT_TRUE(info.IsQuoted("\"x\""));
    // A lone quote character is both first and last, yet it cannot be an opening and a closing
    // quote at once.
    EXPECT_FALSE(info.IsQuoted("\""));
    EXPECT_EQ(info.UnQuote("\"x\""), "x");
    EXPECT_EQ(info.ParamMarker(), ':');
}

TEST(SQLInfo, SplitObjectName) {
    const TSQLInfo& info = DefaultSQLInfo();
    // Parts are assigned from the right: tab, own and db fill Name, Schema and Catalog, and the
    // leading srv shows up in none of them.
    const auto four = info.SplitObjectName("srv.db.own.tab");
    EXPECT_EQ(four.Name, "tab");
    EXPECT_EQ(four.Schema, "own");
    EXPECT_EQ(four.Catalog, "db");
    const auto quoted = info.SplitObjectName("\"a.b\".c");
    EXPECT_EQ(quoted.Name, "c");
    // Splitting keeps the quotes on a part, so the dot inside it remains unambiguous when the name
    // is put together again.
    EXPECT_EQ(quoted.Schema, "\"a.b\"");
    EXPECT_EQ(quoted.Catalog, "");
    EXPECT_EQ(info.SplitObjectName("t").Name, "t");
}

TEST(SQLInfo, NamesLists) {
    const TSQLInfo& info = DefaultSQLInfo();
    // Commas and semicolons both separate, blanks around an entry are trimmed and empty entries
    // are dropped. The flag decides whether quotes are stripped.
    EXPECT_EQ(info.ParseNamesList(" a ; b,,\"c\" ", false), (std::vector<std::string>{"a", "b", "\"c\""}));
    EXPECT_EQ(info.ParseNamesList(" a ; b,,\"c\" ", true), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(info.NamesListToText({"a", "b c"}, true, ", "), "a, \"b c\"");
    // The position is 1-based and is moved past the separator by the call. In " first ; second "
    // the semicolon is character 8, so the next search starts at 9. At the end it is one past the
    // 16 characters, and a further call gives an empty name.
    int32_t pos = 1;
    const std::string list = " first ; second ";
    EXPECT_EQ(ExtractFieldName(list, pos), "first");
    EXPECT_EQ(pos, 9);
    EXPECT_EQ(ExtractFieldName(list, pos), "second");
    EXPECT_EQ(pos, static_cast<int32_t>(list.size()) + 1);
    EXPECT_EQ(ExtractFieldName(list, pos), "");
}

// The same lookups must give the same answers during an update and after it ends, and they ignore
// case until CaseSensitive is set.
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
    // With the last argument false, an unmatched alias falls back to the name alone; with true,
    // the alias has to match too.
    EXPECT_EQ(tables.FindByNameAndAlias("Items", "x", false), second);
    EXPECT_EQ(tables.FindByNameAndAlias("Items", "x", true), nullptr);
    // The switch is made after earlier lookups have run, so their case-insensitive results must
    // not carry over.
    tables.CaseSensitive = true;
    EXPECT_EQ(tables.IndexOf("items"), -1);
    EXPECT_EQ(tables.IndexOf("Items"), 1);
    try {
        // Two tables were added, so 1 is the last valid index and 2 is the first one out of range.
        tables.GetItem(2);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "List index (2) out of bounds");
    }
}

// The rules of a record-set class that counts dtXML as a blob.
class XmlBlobRules : public TDataTypeRules {
public:
    // Widens the base rule rather than replacing it, so the other blob types keep their answer.
    bool IsBlobDataType(TDataType dataType) const override {
        return dataType == TDataType::dtXML || TDataTypeRules::IsBlobDataType(dataType);
    }
};

TEST(FieldDescs, CachedFlagsAndAssign) {
    static const XmlBlobRules xmlRules;
    TFieldDesc base;
    base.SetDataType(TDataType::dtXML);
    EXPECT_FALSE(base.IsBlob());
    // The same data type gives different flags depending on the rules handed to the constructor:
    // dtXML is no blob under the default rules and is one here.
    TFieldDesc widened(xmlRules);
    widened.SetDataType(TDataType::dtXML);
    EXPECT_TRUE(widened.IsBlob());
    EXPECT_TRUE(widened.IsComplex());
    // Assign keeps the source's cached flags, not those the receiver's class computes.
    widened.FName = "X";
    base.Assign(widened);
    EXPECT_TRUE(base.IsBlob());
    EXPECT_EQ(base.FName, "X");
    // Setting the type again, even to the same value, recomputes the flags under the receiver's
    // own rules and so drops the copied ones.
    base.SetDataType(TDataType::dtXML);
    EXPECT_FALSE(base.IsBlob());
}

// Without a converter the mapped type and length are the field's own, Int32 and 10. Once a
// converter is set they come from the mapping, String and 20, and Assign carries that mapping
// over.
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
    // The source must be a TCRFieldDesc as well; a plain descriptor is refused with an exception.
    EXPECT_THROW(copy.Assign(plain), Exception);

    TCRTablesInfo tables;
    TCRTableInfo* table = tables.Add();
    TCRTableInfo* other = tables.Add();
    // The field belongs to the second table while the first is passed as the updating one, so the
    // true flag makes it read-only. The call with false clears that again, and FRequired ends up
    // cleared too.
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
    // Raw pointers are taken before the moves below, since the unique pointers are empty
    // afterwards. The list then owns the descriptors and the pointers serve to compare identity.
    TFieldDesc* parentPtr = parent.get();
    TFieldDesc* childPtr = child.get();
    TFieldDesc* renamedPtr = renamed.get();
    fields.Add(std::move(parent));
    fields.Add(std::move(child));
    fields.Add(std::move(renamed));
    // Names match regardless of case. A child field is found by its short name, without its
    // parent's name in front.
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

// The FROM list as the reader sees it: "name/alias" per table.
std::string TablesOf(const TSQLInfo& info, std::string_view sql) {
    TCRTablesInfo tables;
    info.ParseTablesInfo(sql, tables);
    std::string out;
    for (int32_t i = 0; i < tables.GetCount(); ++i) {
        out += (i > 0 ? " " : "") + tables.GetItem(i)->TableName() + "/" + tables.GetItem(i)->TableAlias();
    }
    return out;
}

// Only the FROM list of the outermost statement counts, so subqueries in the select list, derived
// tables and WITH bodies add nothing. Join conditions and comments are skipped, and a hint word
// such as holdlock is not taken for an alias. Quotes and the empty middle part of db..v are kept
// as written.
TEST(SQLInfoReaders, TablesOfTheFromList) {
    const struct {
        const char* Sql;
        const char* Expected;
    } cases[] = {
        {"select * from t", "t/"},
        {"SELECT a FROM dbo.t x WHERE a = 1", "dbo.t/x"},
        {"select a from t as x, u y order by a", "t/x u/y"},
        {"select * from \"my t\" \"q\", db..v", "\"my t\"/\"q\" db..v/"},
        {"select * from a inner join b on a.k = b.k left outer join c z on (z.k = a.k) where 1 = 1",
         "a/ b/ c/z"},
        {"select * from a cross join b", "a/ b/"},
        {"select * from t holdlock, u", "t/ u/"},
        // A derived table adds nothing; its inner FROM is not the statement's.
        {"select * from (select k from inner_t) d, u", "u/"},
        {"select k, (select max(v) from w) from t group by k", "t/"},
        {"with c as (select 1 x from w) select * from c", "c/"},
        {"select * from t /* , hidden */ -- , also\n where 1=1", "t/"},
        {"select 1", ""},
        {"update t set a = 1", ""},
        {"", ""},
    };
    const TSQLInfo info;
    for (const auto& c : cases) {
        // The statement is appended to the message because the cases share one loop and would
        // otherwise be hard to tell apart.
        EXPECT_EQ(TablesOf(info, c.Sql), c.Expected) << c.Sql;
    }
}

// Each entry as "name|table|index|expr|alias".
std::vector<std::string> ColumnsOf(const TSQLInfo& info, std::string_view sql) {
    TCRColumnsInfo columns;
    info.ParseColumnsInfo(sql, columns);
    std::vector<std::string> out;
    for (int32_t i = 0; i < columns.GetCount(); ++i) {
        const TCRColumnInfo& c = columns.GetItem(i);
        out.push_back(c.Name + "|" + c.Table + "|" + std::to_string(c.TableIndex) + "|" + c.Expr + "|" + c.Alias);
    }
    return out;
}

// A prefix is matched against table names and aliases: with "from t, u x", t.b gets index 0 and
// x.c gets 1. A column without a prefix gets index 0 if there is a single table, but -1 if there
// are two, as its owner is then unknown. A computed expression has no name and index -1, keeping
// just its text and alias. "label = expr" is read as an alias in front, so "n = b" yields column b
// with alias n.
TEST(SQLInfoReaders, ColumnsOfTheSelectList) {
    using V = std::vector<std::string>;
    const struct {
        const char* Sql;
        V Expected;
    } cases[] = {
        {"select a, t.b, x.c from t, u x", {"a||-1|a|", "b|t|0|t.b|", "c|x|1|x.c|"}},
        {"select k from t", {"k||0|k|"}},
        {"select *, t.* from t", {"*||0|*|", "*|t|0|t.*|"}},
        {"select a as x, b y, c \"z z\" from t", {"a||0|a|x", "b||0|b|y", "c||0|c|\"z z\""}},
        {"select label = a + 1, n = b from t", {"||-1|a + 1|label", "b||0|b|n"}},
        {"select count(*) n, max(t.v), 'x' lit, 1 one from t",
         {"||-1|count(*)|n", "||-1|max(t.v)|", "||-1|'x'|lit", "||-1|1|one"}},
        {"select distinct top 5 a, b from t", {"a||0|a|", "b||0|b|"}},
        {"select a + b total, case when a > 0 then 1 else 0 end flag from t",
         {"||-1|a + b|total", "||-1|case when a > 0 then 1 else 0 end|flag"}},
        {"select (select max(v) from w) m, k from t", {"||-1|(select max(v) from w)|m", "k||0|k|"}},
        {"select a from t where a in (select b from u)", {"a||0|a|"}},
        {"select 1", {"||-1|1|"}},
        {"delete from t", {}},
    };
    const TSQLInfo info;
    for (const auto& c : cases) {
        EXPECT_EQ(ColumnsOf(info, c.Sql), c.Expected) << c.Sql;
    }
    TCRColumnsInfo none;
    EXPECT_THROW(none.GetItem(0), Exception);
}

// A dialect's hooks see the lexeme after each name and may read on: here a table's "(index i)"
// hint is taken into its name, and a column's "!" suffix is taken off.
class HookedInfo : public TSQLInfo {
public:
    // On entry code and lexem hold the lexeme after the table name; on return they must hold the
    // first one not consumed, past blanks, since the reader goes on from there. For "t (index i)
    // x" the name grows to "t(indexi)" and the lexeme left is x, which becomes the alias.
    void AfterTableName(TSQLParser& parser, int32_t& code, std::string& lexem, std::string& name) const override {
        if (code == lxLeftBracket) {
            name += "(";
            // The test for the end of the text stops the loop if the parenthesis is not closed.
            while ((code = parser.GetNext(lexem)) != lkEnd && code != lxRightBracket) {
                if (code != lkBlank) {
                    name += lexem;
                }
            }
            name += ")";
            code = parser.GetNext(lexem);
            while (code == lkBlank) {
                code = parser.GetNext(lexem);
            }
        }
    }
    // The suffix is consumed without being added to anything, so "a !" is reported as plain column
    // a, in its expression text as well.
    void AfterColumnName(TSQLParser& parser, int32_t& code, std::string& lexem) const override {
        if (lexem == "!") {
            code = parser.GetNext(lexem);
            while (code == lkBlank) {
                code = parser.GetNext(lexem);
            }
        }
        // Counts calls whether or not a suffix was present. The counter is mutable because the
        // hook is const.
        ++ColumnNames;
    }
    mutable int ColumnNames = 0;
};

TEST(SQLInfoReaders, HooksAfterNames) {
    const HookedInfo info;
    EXPECT_EQ(TablesOf(info, "select * from t (index i) x, u"), "t(indexi)/x u/");
    EXPECT_EQ(ColumnsOf(info, "select a !, b from t"), (std::vector<std::string>{"a||0|a|", "b||0|b|"}));
    // Two columns, two calls: the hook also runs for b, which has no suffix.
    EXPECT_EQ(info.ColumnNames, 2);
}

}  // namespace
}  // namespace halvik
