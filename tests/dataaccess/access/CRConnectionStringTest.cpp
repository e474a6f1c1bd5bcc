// The connection-string framework: splitting, quoting, applying and building.

#include <gtest/gtest.h>

#include <map>

#include "dataaccess/access/CRConnectionString.h"

namespace halvik {
namespace {

// An owner that keeps its properties in a map, and a builder over it.
struct Owner {
    // Keyed by the numeric property code. Reading with operator[] inserts an empty entry, so a
    // test for absence has to use count.
    std::map<int32_t, TVariant> Props;
    // Grows with each property written and is not cleared between strings, so the latest write of
    // a code is found by searching from the end.
    std::vector<int32_t> SetOrder;
};

// Registers a small parameter set over an Owner. The two functions keep a reference to that owner,
// so it must outlive the builder; a property that is not in the map reads as Null.
class TestBuilder : public TCRConnectionStringBuilder {
public:
    explicit TestBuilder(Owner& owner, bool braces = false)
        : TCRConnectionStringBuilder(
              [&owner](int32_t code) {
                  auto it = owner.Props.find(code);
                  return it == owner.Props.end() ? TVariant::Null() : it->second;
              },
              [&owner](int32_t code, const TVariant& value) {
                  owner.Props[code] = value;
                  owner.SetOrder.push_back(code);
              }),
          FBraces(braces) {
        using P = TConnectionStringParamPriority;
        AddParam(P::ppNormal, "Server", {"Data Source"}, 3, cstString, TVariant::Null());
        AddParam(P::ppNormal, "User ID", {"UID"}, 1, cstString, TVariant::Null());
        AddParam(P::ppNormal, "Password", {"PWD"}, 2, cstString, TVariant::Null());
        // The value behind the type is the default, which is left out when the string is written
        // back while the property still equals it.
        AddParam(P::ppNormal, "Port", {}, 25, cstInteger, TVariant(int32_t{5000}));
        AddParam(P::ppNormal, "Encrypt", {}, 61, cstBoolean, TVariant(false));
        // An enumeration value is its index in the list, and the prefix is dropped in the text:
        // "Socks5" stands for "svSocks5" and gives 2.
        AddParam(P::ppNormal, "Proxy Kind", {}, 59, cstEnum, TVariant(int32_t{0}), {"svNoSocks", "svSocks4", "svSocks5"},
                 "sv");
        AddParam(P::ppHigh, "Database", {}, 24, cstString, TVariant::Null());
        // The negative code makes the name acceptable in a string without anything being passed to
        // the owner.
        AddParam(P::ppNormal, "Ignored", {}, -8, cstString, TVariant::Null());
    }
    bool AcceptsBraces() const override { return FBraces; }

private:
    bool FBraces;
};

using Pairs = TConnectionStringPairs;

struct SplitCase {
    const char* Name;
    const char* Text;
    Pairs Expected;
};

// Inside quotes a doubled quote stands for one, and separators lose their meaning. In the last
// case the outer quotes enclose everything, so the SERVER and UID parts stay text within the PWD
// value. Outside quotes, comment marks and words such as "and" have no special meaning.
const SplitCase kSplitCases[] = {
    {"Empty", "", {}},
    {"EmptySegments", ";;A=1;;", {{"A", "1"}}},
    {"Repeated", "A=1;A=2", {{"A", "1"}, {"A", "2"}}},
    {"QuotedSpecials", "PWD=\"a;b=c\"", {{"PWD", "a;b=c"}}},
    {"DoubledQuote", "PWD=\"a\"\"b\"", {{"PWD", "a\"b"}}},
    {"QuotedBlanksKept", "PWD=\"  x  \"", {{"PWD", "  x  "}}},
    {"CommentIsPlainText", "PWD=ab/*cd;SERVER=x", {{"PWD", "ab/*cd"}, {"SERVER", "x"}}},
    {"WordsKeepTheirCase", "PWD=not or and;X=And", {{"PWD", "not or and"}, {"X", "And"}}},
    {"EqualsInValue", "A=b=c", {{"A", "b=c"}}},
    {"NameWithoutValue", "User;Server=x", {{"User", "Server=x"}}},
    {"InjectionStaysOneValue", "PWD=\"\"\"a\"\";SERVER=evil;UID=\"\"b\"\"\"",
     {{"PWD", "\"a\";SERVER=evil;UID=\"b\""}}},
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, Pairs) {
    Owner owner;
    TestBuilder builder(owner);
    // The true argument lets a name occur more than once, which the case "Repeated" relies on.
    EXPECT_EQ(builder.SplitConnectionString(GetParam().Text, true), GetParam().Expected);
}
INSTANTIATE_TEST_SUITE_P(Texts, Split, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ConnectionStringSplit, Errors) {
    Owner owner;
    TestBuilder builder(owner);
    // In turn: a value without a name, a quote in the middle of an unquoted value, and a quote
    // that is not closed.
    const char* bad[] = {"=1", "PWD=ab\"cd;UID=sa", "A=\"x"};
    for (const char* text : bad) {
        EXPECT_THROW(builder.SplitConnectionString(text, true), EConnectionStringError) << text;
    }
    try {
        builder.SplitConnectionString("=1", true);
    } catch (const EConnectionStringError& e) {
        EXPECT_STREQ(e.what(), "Connection parameter name missing");
    }
    try {
        // With false, a repeated name is an error. Names are compared without regard to case, and
        // the message shows the second spelling.
        builder.SplitConnectionString("A=1;a=2", false);
        FAIL();
    } catch (const EConnectionStringError& e) {
        EXPECT_STREQ(e.what(), "Connection parameter can't be added twice: a");
    }
}

TEST(ConnectionStringSplit, BracesForABuilderThatAcceptsThem) {
    Owner owner;
    TestBuilder builder(owner, true);
    // Within braces a doubled closing brace stands for one, so "{a;b}}c}" reads as "a;b}c" and the
    // semicolon does not separate.
    EXPECT_EQ(builder.SplitConnectionString("PWD={a;b}}c};UID=sa", true), (Pairs{{"PWD", "a;b}c"}, {"UID", "sa"}}));
    EXPECT_THROW(builder.SplitConnectionString("PWD={abc", true), EConnectionStringError);
}

TEST(ConnectionStringQuote, RoundTripOfAwkwardValues) {
    const std::string values[] = {
        "plain", "a\"b", "{x}", "a}b", "a;b", "a=b", "ab/*cd", "\"quoted\"", "\"", "  blanks  ", "\ttab",
        "\"a\";SERVER=evil;UID=\"b\"", "", "}", "{",
    };
    for (bool braces : {false, true}) {
        Owner owner;
        TestBuilder builder(owner, braces);
        for (const auto& value : values) {
            // UID follows the quoted value so that text escaping from the quotes would change the
            // second pair or the number of pairs.
            const std::string text = "PWD=" + builder.QuoteValue(value) + ";UID=u";
            const Pairs pairs = builder.SplitConnectionString(text, true);
            ASSERT_EQ(pairs.size(), 2u) << text;
            EXPECT_EQ(pairs[0].second, value) << text;
            EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"UID", "u"}));
            // The connection string written back splits into the same pairs.
            owner.Props[2] = TVariant(value);
            // The added "1" makes the two values differ, so mixing up the user and the password
            // would be noticed.
            owner.Props[1] = TVariant(value + "1");
            const Pairs written = builder.SplitConnectionString(builder.GetConnectionString(), true);
            std::map<std::string, std::string> byName(written.begin(), written.end());
            EXPECT_EQ(byName["Password"], value) << builder.GetConnectionString();
            EXPECT_EQ(byName["User ID"], value + "1") << builder.GetConnectionString();
        }
    }
}

TEST(ConnectionStringApply, NamesSynonymsPrioritiesAndDefaults) {
    Owner owner;
    TestBuilder builder(owner);
    builder.SetConnectionString("data source=host;UID=sa;PWD=x;Port=6000;Encrypt=true;Proxy Kind=Socks5;"
                                "Database=db;Ignored=1");
    EXPECT_EQ(owner.Props[3].AsString(), "host");
    EXPECT_EQ(owner.Props[1].AsString(), "sa");
    EXPECT_EQ(owner.Props[25].AsInt32(), 6000);
    EXPECT_TRUE(owner.Props[61].AsBoolean());
    EXPECT_EQ(owner.Props[59].AsInt32(), 2);
    EXPECT_EQ(owner.Props.count(-8), 0u);
    // The higher priority is applied first.
    const auto database = std::find(owner.SetOrder.rbegin(), owner.SetOrder.rend(), 24);
    const auto server = std::find(owner.SetOrder.rbegin(), owner.SetOrder.rend(), 3);
    // Distances are measured from the end, so the larger one was written earlier. Database comes
    // after Server in the text but is set before it.
    EXPECT_GT(database - owner.SetOrder.rbegin(), server - owner.SetOrder.rbegin());
    // Written back: defaults left out, names as registered, values quoted where needed.
    owner.Props[2] = TVariant("a;b");
    // High priority comes first, then the order of registration. Synonyms return as the main name,
    // "data source" as "Server", and "true" becomes "True".
    EXPECT_EQ(builder.GetConnectionString(),
              "Database=db;Server=host;User ID=sa;Password=\"a;b\";Port=6000;Encrypt=True;Proxy Kind=Socks5");
    // Blanks inside a name count; letter case does not.
    EXPECT_THROW(builder.ApplyConnectionString("USER  ID=x"), EConnectionStringError);
    // Both names lead to the same property, and the later one in the string wins.
    builder.ApplyConnectionString("user id=y;UID=z");
    EXPECT_EQ(owner.Props[1].AsString(), "z");
}

TEST(ConnectionStringApply, ErrorsRestoreThePreviousString) {
    Owner owner;
    TestBuilder builder(owner);
    builder.SetConnectionString("Server=a;Port=7000");
    try {
        // The first pair is valid, so it could already have reached the owner when the second
        // fails; the old server must be back afterwards.
        builder.SetConnectionString("Server=b;Proxy Kind=Socks9");
        FAIL() << "unknown enumeration name accepted";
    } catch (const EConnectionStringError& e) {
        // The offending pair stands on a line of its own in the message, with the value as it was
        // given.
        EXPECT_NE(std::string(e.what()).find("Invalid connection parameter or value:\r\n  Proxy Kind=Socks9"),
                  std::string::npos);
    }
    EXPECT_EQ(owner.Props[3].AsString(), "a");
    EXPECT_EQ(owner.Props[25].AsInt32(), 7000);
    try {
        builder.SetConnectionString("Server=b;Colour=red");
        FAIL();
    } catch (const EConnectionStringError& e) {
        EXPECT_STREQ(e.what(), "Connection parameter name is unknown: Colour");
    }
    EXPECT_THROW(builder.SetConnectionString("Port=abc"), EConnectionStringError);
    // Text that is not a number is refused for an integer parameter, and the earlier port
    // survives.
    EXPECT_EQ(owner.Props[25].AsInt32(), 7000);
}

}  // namespace
}  // namespace halvik
