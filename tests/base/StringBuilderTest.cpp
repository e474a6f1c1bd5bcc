/*
 * Checks the string builders through their public calls: each test changes a builder and compares
 * its text, length or capacity. The tests pin how capacity grows, which ranges are refused, and
 * what can be read after the length shrinks. Replacement is driven by a table of cases, and one
 * test feeds views of a builder's own text back into it. Within a test the steps build on each
 * other, so changing one call changes the expected values after it.
 */
#include <gtest/gtest.h>

#include "base/StringBuilder.h"

namespace halvik {
namespace {

TEST(AnsiStringBuilder, GrowsByTheDocumentedRule) {
    // From nothing the same rule gives 0 + 1 + 0 / 2, so one character makes a capacity of exactly
    // 1.
    AnsiStringBuilder empty(0);
    empty.Append('x');
    EXPECT_EQ(empty.Capacity(), 1u);

    AnsiStringBuilder b(16);
    b.Append("0123456789");
    EXPECT_EQ(b.Capacity(), 16u);
    b.Append("abcdefghij");
    EXPECT_EQ(b.Capacity(), 28u);  // 10 + 10 + 16 / 2
    EXPECT_EQ(b.ToString(), "0123456789abcdefghij");

    b.SetLength(0);
    EXPECT_EQ(b.Capacity(), 28u);
    EXPECT_EQ(b.ToString(), "");
    b.Append('q', 3);
    EXPECT_EQ(b.ToString(), "qqq");
}

struct ReplaceCase {
    const char* name;
    const char* text;
    const char* oldValue;
    const char* newValue;
    const char* expected;
};

// The first row pins that the search resumes after the inserted text: two matches of "x" give four
// characters, where a rescan would keep finding new ones.
const ReplaceCase kReplaceCases[] = {
    {"LongerReplacementIsNotRescanned", "xx", "x", "xx", "xxxx"},
    {"Shorter", "a--b--c", "--", "-", "a-b-c"},
    {"SameLength", "abcabc", "bc", "XY", "aXYaXY"},
    {"ToEmpty", "aXbXc", "X", "", "abc"},
    {"NoMatch", "abc", "z", "y", "abc"},
    {"EmptyOldChangesNothing", "abc", "", "y", "abc"},
    {"NonOverlapping", "aaaa", "aa", "b", "bb"},
    {"GrowsPastCapacity", "?,?,?", "?", "@param", "@param,@param,@param"},
};

class BuilderReplace : public testing::TestWithParam<ReplaceCase> {};

TEST_P(BuilderReplace, ReplacesLeftToRight) {
    const auto& c = GetParam();
    AnsiStringBuilder b(c.text, 0);
    b.Replace(c.oldValue, c.newValue);
    EXPECT_EQ(b.ToString(), c.expected);
    EXPECT_EQ(b.Length(), std::string(c.expected).size());
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderReplace, testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnsiStringBuilder, NeverShowsBytesBeyondTheLength) {
    AnsiStringBuilder b(8);
    b.Append("secret!!");
    b.SetLength(2);
    EXPECT_EQ(b.GetChar(1), 'e');
    EXPECT_EQ(b.GetChar(2), '\0');  // stale "c" stays hidden
    EXPECT_EQ(b.GetChar(-1), '\0');
    b.SetLength(4);  // extending shows zeros, not the old text
    EXPECT_EQ(b.ToString(), std::string("se\0\0", 4));
}

TEST(AnsiStringBuilder, InsertAndRangedAppendCheckTheirRanges) {
    AnsiStringBuilder b("SELECT  FROM t", 0);
    // Index 7 lies between the two spaces, so the star gets one on each side.
    b.Insert(7, "*");
    EXPECT_EQ(b.ToString(), "SELECT * FROM t");
    // An index equal to the length is valid and appends.
    b.Insert(b.Length(), ";");
    EXPECT_EQ(b.ToString(), "SELECT * FROM t;");
    EXPECT_THROW(b.Insert(100, "x"), EArgumentOutOfRangeException);
    b.Append("0123456789", 3, 2);
    EXPECT_EQ(b.View().substr(b.Length() - 2), "34");
    // Start 2 with count 2 would end at 4, past the 3 characters; the next call already starts
    // past the end.
    EXPECT_THROW(b.Append("abc", 2, 2), EArgumentOutOfRangeException);
    EXPECT_THROW(b.Append("abc", 4, 1), EArgumentOutOfRangeException);
    // The doubled length, 2 * 18 = 36, also shows that the refused calls above left the text
    // unchanged.
    b.Append(b);
    EXPECT_EQ(b.Length(), 2 * std::string("SELECT * FROM t;34").size());
}

// Text taken from the builder itself stays valid while the builder grows or shifts under it.
TEST(AnsiStringBuilder, OwnTextCanBeAddedBack) {
    AnsiStringBuilder b("abc", 3);  // full: every change below must grow
    b.Append(b.View());
    EXPECT_EQ(b.ToString(), "abcabc");
    // The source spans the insertion point: "abc" goes in after the first "a", ahead of the
    // "bcabc" that shifts right.
    b.Insert(1, b.View().substr(0, 3));
    EXPECT_EQ(b.ToString(), "aabcbcabc");
    b.Append(b.View().substr(6), 1, 2);
    EXPECT_EQ(b.ToString(), "aabcbcabcbc");
    b.Replace(b.View().substr(2, 2), b.View().substr(0, 4));  // "bc" -> "aabc"
    EXPECT_EQ(b.ToString(), "aaaabcaabcaaabcaabc");
}

TEST(WideStringBuilder, WorksInUtf16Units) {
    WideStringBuilder b(0);
    b.Append(u"\u00e9t\u00e9");
    // The two halves of one surrogate pair arrive separately and count as two units, so the length
    // is 3 + 2 = 5.
    b.Append(char16_t(0xD83D));
    b.Append(char16_t(0xDE00));
    EXPECT_EQ(b.Length(), 5u);
    b.Replace(u"\u00e9", u"e");
    EXPECT_EQ(b.ToString(), u"ete\U0001F600");
}

}  // namespace
}  // namespace halvik
