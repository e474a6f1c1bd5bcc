/*
 * Checks how ODBC string arguments and C++ strings are turned into each other. StringArgIn copies
 * a pointer and length into a std::string, StringArgOut copies a string into a buffer of limited
 * size, and StoreLength puts a length into a 16-bit or 32-bit variable. The first two run from
 * tables, one test per row, each comparing the returned state and the bytes written; the last
 * loops over its own small table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "odbc/ODBC_StringArgs.h"

namespace halvik {
namespace {

struct InCase {
    const char* name;
    const char* text;  // null: a null pointer
    SQLINTEGER length;
    TSQLState state;
    // A std::string, so that a row can expect zero bytes inside the text; a plain literal would
    // end at the first one.
    std::string expected;
};

// GoogleTest finds this by argument lookup and shows the row's name on a failure instead of the
// struct's raw bytes.
void PrintTo(const InCase& c, std::ostream* os) {
    *os << c.name;
}

const InCase kInCases[] = {
    {"ExactLength", "abc", 3, TSQLState::ssSuccess, "abc"},
    {"NullTerminated", "abc", SQL_NTS, TSQLState::ssSuccess, "abc"},
    {"ZerosInside", "abc\0\0", 5, TSQLState::ssSuccess, std::string("abc\0\0", 5)},
    {"Prefix", "abcdef", 2, TSQLState::ssSuccess, "ab"},
    {"EmptyByLength", "abc", 0, TSQLState::ssSuccess, ""},
    {"NullPointerZeroLength", nullptr, 0, TSQLState::ssHY009, ""},
    {"NullPointerNts", nullptr, SQL_NTS, TSQLState::ssHY009, ""},
    {"NullDataLength", "abc", SQL_NULL_DATA, TSQLState::ssHY090, ""},
    {"NegativeLength", "abc", -100, TSQLState::ssHY090, ""},
};

class StringIn : public testing::TestWithParam<InCase> {};

TEST_P(StringIn, TakesBytesUnchanged) {
    const InCase& c = GetParam();
    // Starts non-empty so that the refused rows prove the output is cleared, not merely left
    // alone.
    std::string out = "left over";
    EXPECT_EQ(StringArgIn(reinterpret_cast<const SQLCHAR*>(c.text), c.length, out), c.state);
    EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, StringIn, testing::ValuesIn(kInCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutCase {
    const char* name;
    std::string value;
    bool nullBuffer;
    // Counts the terminator: "abc" needs 4, and with 3 only "ab" and the terminator fit.
    SQLINTEGER bufferLength;
    TSQLState state;
    std::string written;  // buffer contents up to and including the terminator; "" = untouched
};

void PrintTo(const OutCase& c, std::ostream* os) {
    *os << c.name;
}

const OutCase kOutCases[] = {
    {"Fits", "abc", false, 4, TSQLState::ssSuccess, std::string("abc\0", 4)},
    {"OneShort", "abc", false, 3, TSQLState::ss01004, std::string("ab\0", 3)},
    {"NullBufferAnyLength", "abc", true, -5, TSQLState::ssSuccess, ""},
    {"ZeroBuffer", "abc", false, 0, TSQLState::ss01004, ""},
    {"NegativeBuffer", "abc", false, -1, TSQLState::ssHY090, ""},
    {"EmptyValue", "", false, 1, TSQLState::ssSuccess, std::string("\0", 1)},
    // Two 2-byte UTF-8 characters into 4 bytes: cut inside the second character.
    {"CutsInsideACharacter", "\xC3\xA9\xC3\xA8", false, 4, TSQLState::ss01004,
     std::string("\xC3\xA9\xC3\0", 4)},
};

class StringOut : public testing::TestWithParam<OutCase> {};

TEST_P(StringOut, WritesWithOdbcLengthRules) {
    const OutCase& c = GetParam();
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    // No size can be negative, so a call that leaves the length unset fails the check below.
    SQLINTEGER fullLength = -77;
    EXPECT_EQ(StringArgOut(c.value, c.nullBuffer ? nullptr : buffer, c.bufferLength, fullLength), c.state);
    // The whole length is expected in every row, also when the text is cut, the buffer is null or
    // its length is refused.
    EXPECT_EQ(fullLength, static_cast<SQLINTEGER>(c.value.size()));
    EXPECT_EQ(std::string(buffer, c.written.size()), c.written);
    // For rows that write nothing this looks at the first byte; for "OneShort" it looks at index
    // 3.
    EXPECT_EQ(buffer[c.written.size()], '#') << "wrote past what the rules allow";
}

INSTANTIATE_TEST_SUITE_P(Rules, StringOut, testing::ValuesIn(kOutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 16-bit length variable never wraps: what it cannot hold is 32767 with 01004 (70096 would
// wrap to 4560, 65536 to 0, 32768 to a negative).
TEST(StoreLength, ShortVariableSaturatesWithTruncation) {
    struct TCase {
        SQLINTEGER Length;
        SQLSMALLINT Stored;
        TSQLState State;
    };
    const TCase cases[] = {
        {0, 0, TSQLState::ssSuccess},          {32767, 32767, TSQLState::ssSuccess},
        {32768, 32767, TSQLState::ss01004},    {65536, 32767, TSQLState::ss01004},
        {70096, 32767, TSQLState::ss01004},    {SQL_NULL_DATA, SQL_NULL_DATA, TSQLState::ssSuccess},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Length);
        SQLSMALLINT narrow = 0;
        EXPECT_EQ(StoreLength(&narrow, c.Length), c.State);
        EXPECT_EQ(narrow, c.Stored);
        SQLINTEGER wide = 0;
        EXPECT_EQ(StoreLength(&wide, c.Length), TSQLState::ssSuccess);
        EXPECT_EQ(wide, c.Length);
    }
    // With nowhere to store the length nothing is truncated, so 70000 gives success here and not
    // 01004.
    EXPECT_EQ(StoreLength(static_cast<SQLSMALLINT*>(nullptr), 70000), TSQLState::ssSuccess);  // no crash
}

}  // namespace
}  // namespace halvik
