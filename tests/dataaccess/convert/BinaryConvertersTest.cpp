/*
 * Checks how raw bytes, counted bytes and GUID text convert to numbers, dates, text, binary and
 * GUID destinations. A test fills a TConvertInfo through Info with source, destination, room and
 * an ignore flag, sets the source length, runs Convert, and compares both the status and the
 * stored bytes. Convert also writes lengths back into the info, so it is built anew before another
 * conversion. Several destinations are prefilled with a marker byte, so that a refused or partial
 * write can be told from a full one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "dataaccess/storage/StringHeap.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;

// Runs one conversion of a dtBytes source into a fixed-width destination that starts as
// the bytes 0xA5.
struct TFixedCase {
    const char* Name;
    std::vector<uint8_t> Source;
    uint16_t Dest;
    // In this table the flag never changes the status of a given source, only what is stored: for
    // three bytes into dtInt32, nothing without it and the three bytes with it.
    bool Ignore;
    TConvertStatus Status;
    // Only as many bytes as are listed here are compared, so an entry should give the full width
    // of its destination.
    std::vector<uint8_t> Stored;  // the destination's bytes afterwards
};

// Must stay ahead of the table below, which copies it while being initialized; objects in one
// source file are initialized in the order they are defined.
const std::vector<uint8_t> kZeros16(16, 0);

// Integers are stored low byte first. A boolean is two bytes, and any nonzero byte in a source of
// the right length gives 0xFF, 0xFF. The date fallback 0x5A, 0x95, 0x0A, 0 is 0x000A955A, or
// 693594, the day number of 1899-12-30 when 0001-01-01 is day 1; the time fallback is 0.
const TFixedCase kFixedCases[] = {
    {"ExactInt32", {1, 0, 0, 0}, dtInt32, false, csSuccess, {1, 0, 0, 0}},
    {"ShortInt32Untouched", {1, 2, 3}, dtInt32, false, csInvalidBinaryValue, {0xA5, 0xA5, 0xA5, 0xA5}},
    {"ShortInt32Partial", {1, 2, 3}, dtInt32, true, csInvalidBinaryValue, {1, 2, 3, 0xA5}},
    {"LongInt16Partial", {1, 0, 0, 0}, dtInt16, true, csInvalidBinaryValue, {1, 0}},
    {"BooleanTrue", {0, 1}, dtBoolean, false, csSuccess, {0xFF, 0xFF}},
    {"BooleanFalse", {0, 0}, dtBoolean, false, csSuccess, {0, 0}},
    {"BooleanWrongLengthStillWritten", {5}, dtBoolean, false, csInvalidBinaryValue, {0, 0}},
    {"BooleanWrongLengthIgnored", {5}, dtBoolean, true, csInvalidBinaryValue, {0xFF, 0xFF}},
    {"NegativeDateKept", {0xFF, 0xFF, 0xFF, 0xFF}, dtDate, false, csInvalidDateTimeValue, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"NegativeDateFallback", {0xFF, 0xFF, 0xFF, 0xFF}, dtDate, true, csInvalidDateTimeValue, {0x5A, 0x95, 0x0A, 0}},
    {"NegativeTimeFallback", {0xFF, 0xFF, 0xFF, 0xFF}, dtTime, true, csInvalidDateTimeValue, {0, 0, 0, 0}},
    {"NullTimeStamp", kZeros16, dtSQLTimeStamp, false, csSuccess, kZeros16},
};

class BytesToFixedWidth : public testing::TestWithParam<TFixedCase> {};

TEST_P(BytesToFixedWidth, CopiesAndChecks) {
    const auto& c = GetParam();
    uint8_t dest[40];
    std::memset(dest, 0xA5, sizeof dest);
    TConvertInfo info = Info(c.Source.data(), dest, 0, c.Ignore);
    info.SourceLen = static_cast<int32_t>(c.Source.size());
    EXPECT_EQ(Convert(dtBytes, c.Dest, info), c.Status);
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + c.Stored.size()), c.Stored);
}

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Bytes, BytesToFixedWidth, testing::ValuesIn(kFixedCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BytesToFixedWidth, DateTimeFloats) {
    // The values are milliseconds. -0.5 is still accepted and kept as it is, while -1.0 is refused
    // and, with the ignore flag set, replaced by day 693594 times 86400000 milliseconds per day.
    for (const auto& [value, status] : std::vector<std::pair<double, TConvertStatus>>{
             {-0.5, csSuccess}, {-1.0, csInvalidDateTimeValue}, {86400000.0 * 693594, csSuccess}}) {
        double dest = 0;
        TConvertInfo info = Info(&value, &dest, 0, true);
        info.SourceLen = 8;
        EXPECT_EQ(Convert(dtBytes, dtDateTime, info), status) << value;
        EXPECT_EQ(dest, status == csSuccess ? value : 693594.0 * 86400000) << value;
    }
}

TEST(BytesToFixedWidth, TimeStampChecks) {
    struct TCase {
        TSQLTimeStamp Value;
        TConvertStatus Status;
    };
    // February 29 passes in 2024 but not in 2023, and month 13, hour 24 and minute 60 are refused.
    // The fraction is not range-checked: 0xFFFFFFFF goes through unchanged. Refused values become
    // 1899-12-30 because the ignore flag is set.
    const TCase cases[] = {{{2023, 2, 29, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
                           {{2024, 2, 29, 0, 0, 0, 0}, csSuccess},
                           {{2024, 13, 1, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
                           {{2024, 1, 1, 24, 0, 0, 0}, csInvalidSQLTimeStampValue},
                           {{2024, 1, 1, 0, 60, 0, 0}, csInvalidSQLTimeStampValue},
                           {{2024, 1, 1, 0, 0, 0, 0xFFFFFFFF}, csSuccess}};
    for (const auto& c : cases) {
        TSQLTimeStamp dest{};
        TConvertInfo info = Info(&c.Value, &dest, 0, true);
        info.SourceLen = 16;
        EXPECT_EQ(Convert(dtBytes, dtSQLTimeStamp, info), c.Status);
        const TSQLTimeStamp expected = c.Status == csSuccess ? c.Value : TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(&dest, &expected, sizeof dest), 0);
    }
    // The date and time are valid, so the refusal comes from the zone, hour 2 with minute -30. The
    // fallback clears the minute but keeps the hour.
    const TSQLTimeStampOffset zoned{2024, 1, 1, 0, 0, 0, 0, 2, -30};
    TSQLTimeStampOffset dest{};
    TConvertInfo info = Info(&zoned, &dest, 0, true);
    info.SourceLen = 20;
    EXPECT_EQ(Convert(dtBytes, dtSQLTimeStampOffset, info), csInvalidSQLTimeStampValue);
    EXPECT_EQ(dest.TimeZoneMinute, 0);
    EXPECT_EQ(dest.TimeZoneHour, 2);
}

struct TBytesTextCase {
    const char* Name;
    uint16_t Source;
    std::vector<uint8_t> Bytes;
    uint16_t Dest;
    std::u16string Text;  // compared unit by unit (8-bit results widened)
};

// Fixed dtBytes loses trailing zeros, while dtVarBytes carries its own count and keeps them. In
// the wide case with three bytes, the lone last byte 0x42 becomes a full unit with a zero high
// byte. Expected texts that contain zeros are given an explicit length, since a plain literal
// would stop at the first one.
const TBytesTextCase kBytesTextCases[] = {
    {"PlainDropsTrailingZeros", dtBytes, {0x41, 0x42, 0, 0}, dtString, u"AB"},
    {"CountedKeepsThem", dtVarBytes, {0x41, 0x42, 0, 0}, dtString, std::u16string(u"AB\0\0", 4)},
    {"OnlyZeros", dtBytes, {0, 0}, dtString, u""},
    {"WideOddLastByte", dtBytes, {0x41, 0, 0x42}, dtWideString, u"AB"},
    {"WideTrailingZeroUnits", dtBytes, {0x41, 0, 0, 0}, dtWideString, u"A"},
    {"WideCountedKeepsZero", dtVarBytes, {0x41, 0, 0, 0}, dtWideString, std::u16string(u"A\0", 2)},
};

class BytesToText : public testing::TestWithParam<TBytesTextCase> {};

TEST_P(BytesToText, RawCharacters) {
    const auto& c = GetParam();
    std::vector<uint8_t> source;
    if (c.Source == dtVarBytes) {
        // A counted source starts with its length in two bytes, low byte first. The high byte is
        // fixed at 0, so a case may hold at most 255 bytes. SourceLen below covers only the data
        // after this prefix.
        source = {static_cast<uint8_t>(c.Bytes.size()), 0};
    }
    source.insert(source.end(), c.Bytes.begin(), c.Bytes.end());
    uint8_t dest[64] = {};
    // Room is counted in characters: 30 wide units and a terminator take 62 of the 64 bytes.
    TConvertInfo info = Info(source.data(), dest, 30);
    info.SourceLen = static_cast<int32_t>(c.Bytes.size());
    EXPECT_EQ(Convert(c.Source, c.Dest, info), csSuccess);
    // Convert replaces SourceLen with the length of the text in characters, so four wide source
    // bytes come back as 2 when counted.
    EXPECT_EQ(info.SourceLen, static_cast<int32_t>(c.Text.size()));
    std::u16string got;
    for (size_t i = 0; i < c.Text.size(); ++i) {
        got += c.Dest == dtString ? static_cast<char16_t>(dest[i]) : static_cast<char16_t>(dest[2 * i] | dest[2 * i + 1] << 8);
    }
    EXPECT_EQ(got, c.Text);
}

INSTANTIATE_TEST_SUITE_P(Bytes, BytesToText, testing::ValuesIn(kBytesTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BytesToBytes, VarBytesRoomAndOffset) {
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t dest[16];
    std::memset(dest, 0xEE, sizeof dest);
    // Ten bytes do not fit a room of 4, and without the ignore flag not even the count is written.
    TConvertInfo info = Info(ten, dest, 4);
    info.SourceLen = 10;
    EXPECT_EQ(Convert(dtBytes, dtVarBytes, info), csBinaryTruncated);
    EXPECT_EQ(dest[0], 0xEE);
    info = Info(ten, dest, 4, true);
    info.SourceLen = 10;
    EXPECT_EQ(Convert(dtBytes, dtVarBytes, info), csBinaryTruncated);
    // The count takes two bytes, so the four bytes that fit lie at indexes 2 to 5 and the last of
    // them has the value 3.
    EXPECT_EQ(dest[0], 4);
    EXPECT_EQ(dest[5], 3);
    EXPECT_EQ(info.DestLen, 4);
    std::memset(dest, 0xEE, sizeof dest);
    info = Info(ten, dest, 10);
    info.SourceLen = 2;
    // The offset counts from the start of the data, after the two-byte count: the new bytes go to
    // indexes 5 and 6, the stored count becomes 3 + 2 = 5, and the skipped bytes stay untouched.
    info.DestOffset = 3;
    EXPECT_EQ(Convert(dtBytes, dtVarBytes, info), csSuccess);
    EXPECT_EQ(dest[0], 5);
    EXPECT_EQ(dest[2], 0xEE);
    EXPECT_EQ(dest[5], 0);
    EXPECT_EQ(dest[6], 1);
}

TEST(BytesToBytes, HeapArray) {
    TStringHeap heap;
    const uint8_t bytes[5] = {9, 8, 7, 6, 5};
    // The destination receives a pointer to a buffer taken from the heap. Skipping 2 of the 5
    // source bytes leaves 3, beginning with 7, and the buffer has to be given back to the same
    // heap.
    void* slot = nullptr;
    TConvertInfo info = Info(bytes, &slot, 10);
    info.SourceLen = 5;
    info.SourceOffset = 2;
    info.StringHeap = &heap;
    EXPECT_EQ(Convert(dtBytes, dtByteArray, info), csSuccess);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(info.DestLen, 3);
    EXPECT_EQ(static_cast<uint8_t*>(slot)[0], 7);
    heap.DisposeBuf(slot);
}

TEST(BytesToGuid, UpperCaseInByteOrder) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<uint8_t>(i + 1);
    }
    char dest[40];
    // The room of 38 is 36 characters plus two braces, and the array leaves space for the
    // terminator. The bytes are printed in memory order, with no swapping in the leading groups.
    TConvertInfo info = Info(bytes, dest, 38);
    info.SourceLen = 16;
    EXPECT_EQ(Convert(dtBytes, dtGuid, info), csSuccess);
    EXPECT_STREQ(dest, "{01020304-0506-0708-090A-0B0C0D0E0F10}");
    info = Info(bytes, dest, 38);
    info.SourceLen = 15;
    EXPECT_EQ(Convert(dtBytes, dtGuid, info), csInvalidGUIDValue);
    // For a source of the wrong length the flag changes the status as well: the result is the
    // all-zero GUID and success, unlike the fixed-width cases above.
    info = Info(bytes, dest, 38, true);
    info.SourceLen = 15;
    EXPECT_EQ(Convert(dtBytes, dtGuid, info), csSuccess);
    EXPECT_STREQ(dest, "{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidSources, TextAndBytes) {
    const char* guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
    char text[40];
    // The GUID text has 38 characters, so a room of 37 is one short. Both runs report truncation,
    // and the one with the flag keeps the first 37 characters.
    TConvertInfo info = Info(guid, text, 37);
    info.SourceLen = 38;
    EXPECT_EQ(Convert(dtGuid, dtString, info), csStringTruncated);
    info = Info(guid, text, 37, true);
    info.SourceLen = 38;
    EXPECT_EQ(Convert(dtGuid, dtString, info), csStringTruncated);
    EXPECT_EQ(std::strlen(text), 37u);
    info = Info(guid, text, 38);
    info.SourceLen = 38;
    // The 8-bit conversion honours the source offset and gives the 28 characters from index 10 on.
    // The wide conversion below is given the same offset and still yields all 38.
    info.SourceOffset = 10;
    EXPECT_EQ(Convert(dtGuid, dtString, info), csSuccess);
    EXPECT_STREQ(text, guid + 10);
    char16_t wide[40] = {};
    info = Info(guid, wide, 38);
    info.SourceLen = 38;
    info.SourceOffset = 10;
    EXPECT_EQ(Convert(dtGuid, dtWideString, info), csSuccess);
    EXPECT_EQ(std::u16string(wide).size(), 38u);
    uint8_t bytes[18];
    std::memset(bytes, 0x55, sizeof bytes);
    info = Info(guid, bytes, 10);
    info.SourceLen = 38;
    EXPECT_EQ(Convert(dtGuid, dtBytes, info), csBinaryTruncated);
    EXPECT_EQ(bytes[0], 0x55);
    info = Info(guid, bytes, 10, true);
    info.SourceLen = 38;
    EXPECT_EQ(Convert(dtGuid, dtBytes, info), csSuccess);
    // The GUID itself has 0x99 at this index, so with too little room the result is not its first
    // ten bytes. Index 10 shows that nothing is written past the room.
    EXPECT_EQ(bytes[9], 0);
    EXPECT_EQ(bytes[10], 0x55);
    // A var-bytes destination never claims more bytes than its room.
    std::memset(bytes, 0x55, sizeof bytes);
    info = Info(guid, bytes, 10, true);
    info.SourceLen = 38;
    EXPECT_EQ(Convert(dtGuid, dtVarBytes, info), csSuccess);
    // The count is put together from its two bytes, low byte first.
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 10);
    // With room for 16 the value fits completely: two count bytes and 16 data bytes fill the
    // 18-byte array exactly, with the GUID's first byte at index 2 and its last at index 17.
    info = Info(guid, bytes, 16);
    info.SourceLen = 38;
    EXPECT_EQ(Convert(dtGuid, dtVarBytes, info), csSuccess);
    EXPECT_EQ(bytes[0], 16);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x11);
    EXPECT_EQ(bytes[17], 0xFF);
}

}  // namespace
}  // namespace halvik
