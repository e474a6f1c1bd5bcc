/*
 * Checks conversions that start from narrow or wide text and end in other text, heap strings, raw
 * bytes, numbers, GUIDs or booleans. A test fills a conversion record through Info, sets the
 * lengths and offsets its case needs, runs Convert with a source and a destination type code, and
 * compares the status, the destination and often the lengths written back into the record. Several
 * destinations start with a filler or marker value, so a write that should not happen shows up.
 * Calling Info again replaces the whole record, so settings of the step before do not carry over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataaccess/convert/CRDecimal.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "dataaccess/storage/StringHeap.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;

TEST(TextToText, MeasuredAndCut) {
    char dest[8];
    std::memset(dest, '#', sizeof dest);
    TConvertInfo info = Info("abc\0def", dest, 7);
    // A source length of -1 asks the converter to measure the text itself, so it stops at the NUL
    // and "def" is not copied.
    info.SourceLen = -1;
    EXPECT_EQ(Convert(dtString, dtString, info), csSuccess);
    EXPECT_STREQ(dest, "abc");
    // The refill matters: without it the 'a' left by the first conversion would hide whether the
    // refused one wrote to the buffer.
    std::memset(dest, '#', sizeof dest);
    info = Info("abc", dest, 2);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtString, dtString, info), csStringTruncated);
    EXPECT_EQ(dest[0], '#');
    // With the ignore flag the same overflow still reports the truncation, but the two characters
    // that fit are stored with a NUL after them.
    info = Info("abc", dest, 2, true);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtString, dtString, info), csStringTruncated);
    EXPECT_STREQ(dest, "ab");
    EXPECT_EQ(info.DestLen, 2);
}

TEST(TextToText, AnsiToWideCountsUnitsOfTheConvertedText) {
    const std::string text = "a\xC3\xA9z";  // a, e-acute (two bytes), z
    char16_t dest[8] = {};
    TConvertInfo info = Info(text.data(), dest, 7);
    info.SourceLen = static_cast<int32_t>(text.size());
    // The four source bytes become three UTF-16 units. Skipping one leaves two, and SourceLen is
    // rewritten from 4 bytes to those 2 units.
    info.SourceOffset = 1;
    EXPECT_EQ(Convert(dtString, dtWideString, info), csSuccess);
    EXPECT_EQ(std::u16string(dest), u"\u00E9z");
    EXPECT_EQ(info.SourceLen, 2);
}

// A cut never leaves half a character: the 8-bit text is UTF-8, and UTF-16 keeps its
// surrogate pairs whole.
TEST(TextToText, CutsAtACharacterBoundary) {
    // In UTF-8 this text takes 4 bytes: a, b and two for the last letter. A room of 3 would split
    // that letter, so the cut falls back to 2 bytes, while SourceLen reports the full converted
    // length of 4.
    const char16_t text[] = u"ab\u00E9";
    char dest[8];
    TConvertInfo info = Info(text, dest, 3, true);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtWideString, dtString, info), csStringTruncated);
    EXPECT_EQ(std::string(dest), "ab");
    EXPECT_EQ(info.DestLen, 2);
    EXPECT_EQ(info.SourceLen, 4);

    const std::string euro = "a\xE2\x82\xAC";  // a and the euro sign, 3 bytes
    // The text is 1 + 3 bytes long, so with a room of 1, 2 or 3 the euro sign never fits whole and
    // only "a" may remain.
    for (int32_t room = 1; room <= 3; ++room) {
        info = Info(euro.data(), dest, room, true);
        info.SourceLen = static_cast<int32_t>(euro.size());
        EXPECT_EQ(Convert(dtString, dtString, info), csStringTruncated);
        EXPECT_EQ(std::string(dest), "a") << room;
    }

    const char16_t pair[] = u"x\U0001F600";  // x and a surrogate pair
    char16_t wide[8];
    // Two units would hold x and the first half of the pair. The cut has to drop that half as
    // well, leaving one unit.
    info = Info(pair, wide, 2, true);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtWideString, dtWideString, info), csStringTruncated);
    EXPECT_EQ(std::u16string(wide), u"x");
}

TEST(TextToText, WideToWideOffsetAndMeasure) {
    char16_t dest[8] = {};
    TConvertInfo info = Info(u"abcd", dest, 7);
    info.SourceLen = -1;
    // The offset applies after the length has been measured: 4 units less 2 leave "cd".
    info.SourceOffset = 2;
    EXPECT_EQ(Convert(dtWideString, dtWideString, info), csSuccess);
    EXPECT_EQ(std::u16string(dest), u"cd");
}

// For the heap types the record points at a pointer slot, not at characters. The converter stores
// a buffer from the heap in that slot, and the caller has to give it back with DisposeBuf.
TEST(TextToText, HeapDestinations) {
    TStringHeap heap;
    void* slot = nullptr;
    TConvertInfo info = Info("hello", &slot, 10);
    info.SourceLen = 5;
    info.StringHeap = &heap;
    EXPECT_EQ(Convert(dtString, dtExtString, info), csSuccess);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(static_cast<char*>(slot), "hello");
    // and read back from the heap slot
    char dest[8] = {};
    // As a source, too, a heap string is passed by the address of its slot, so the converter
    // follows one more pointer to reach the text.
    info = Info(&slot, dest, 7);
    info.SourceLen = 5;
    EXPECT_EQ(Convert(dtExtString, dtString, info), csSuccess);
    EXPECT_STREQ(dest, "hello");
    void* wide = nullptr;
    info = Info(&slot, &wide, 10);
    info.SourceLen = 5;
    info.StringHeap = &heap;
    EXPECT_EQ(Convert(dtExtString, dtExtWideString, info), csSuccess);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(wide)), u"hello");
    // Both buffers are released last, because the wide copy was made by reading the narrow one
    // through its slot.
    heap.DisposeBuf(slot);
    heap.DisposeBuf(wide);
}

struct TTextBytesCase {
    const char* Name;
    uint16_t Source;
    uint16_t Dest;
    int32_t SourceOffset;
    int32_t DestOffset;
    int32_t DestLen;
    bool Ignore;
    TConvertStatus Status;
    // Expected start of the destination, counted from its first byte. It can include a 0xCC filler
    // byte that the conversion must leave alone.
    std::vector<uint8_t> Bytes;
    // DestLen after the call. For dtVarBytes it counts the destination offset too: offset 1 plus 2
    // text bytes gives 3, the same number the two-byte length prefix holds.
    int32_t WrittenLen;
};

// The source offset counts bytes here, even for wide text: u"ab" is 61 00 62 00, and skipping 1
// leaves the three bytes 00 62 00.
const TTextBytesCase kTextBytesCases[] = {
    {"AnsiBytes", dtString, dtBytes, 0, 0, 8, false, csSuccess, {'a', 'b'}, 2},
    {"AnsiBytesCut", dtString, dtBytes, 0, 0, 1, true, csBinaryTruncated, {'a'}, 1},
    {"AnsiVarBytesOffset", dtString, dtVarBytes, 0, 1, 8, false, csSuccess, {3, 0, 0xCC, 'a', 'b'}, 3},
    {"WideBytes", dtWideString, dtBytes, 0, 0, 8, false, csSuccess, {0x61, 0, 0x62, 0}, 4},
    {"WideBytesOffset", dtWideString, dtBytes, 1, 0, 8, false, csSuccess, {0, 0x62, 0}, 3},
};

class TextBytes : public testing::TestWithParam<TTextBytesCase> {};

TEST_P(TextBytes, CopiesTheTextBytes) {
    const auto& c = GetParam();
    uint8_t dest[16];
    std::memset(dest, 0xCC, sizeof dest);
    // Both branches are cast because narrow and wide literals have no common pointer type for the
    // conditional operator.
    const void* source = c.Source == dtString ? static_cast<const void*>("ab") : static_cast<const void*>(u"ab");
    TConvertInfo info = Info(source, dest, c.DestLen, c.Ignore);
    // The length is given in characters, so 2 stands for two bytes of narrow text but four bytes
    // of wide text.
    info.SourceLen = 2;
    info.SourceOffset = c.SourceOffset;
    info.DestOffset = c.DestOffset;
    EXPECT_EQ(Convert(c.Source, c.Dest, info), c.Status);
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + c.Bytes.size()), c.Bytes);
    EXPECT_EQ(info.DestLen, c.WrittenLen);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextBytes, testing::ValuesIn(kTextBytesCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A source offset past the end leaves nothing: a length of 0, never a negative one.
TEST(TextBytesOffsets, PastTheEndIsEmpty) {
    for (const uint16_t dest : {dtBytes, dtVarBytes}) {
        uint8_t out[8];
        std::memset(out, 0xCC, sizeof out);
        TConvertInfo info = Info("ab", out, 8);
        info.SourceLen = 2;
        info.SourceOffset = 5;
        EXPECT_EQ(Convert(dtString, dest, info), csSuccess);
        EXPECT_EQ(info.SourceLen, 0);
        EXPECT_EQ(info.DestLen, 0);
        // For dtVarBytes the first two bytes are the length prefix, so the untouched data area is
        // checked from index 2; plain bytes have no prefix and are checked from index 0.
        EXPECT_EQ(out[dest == dtVarBytes ? 2 : 0], 0xCC);
    }
}

TEST(TextToNumbers, WideTextReadsLikeItsAnsiForm) {
    int32_t dest = 0;
    TConvertInfo info = Info(u" 42 ", &dest);
    info.SourceLen = 4;
    EXPECT_EQ(Convert(dtWideString, dtInt32, info), csSuccess);
    EXPECT_EQ(dest, 42);
    // Arabic-Indic digits are no ASCII digits.
    info = Info(u"\u0661\u0662", &dest);
    info.SourceLen = 2;
    EXPECT_EQ(Convert(dtWideString, dtInt32, info), csInvalidIntegerValue);
    // The source offset plays no part in a reading.
    info = Info("12345", &dest);
    info.SourceLen = 5;
    info.SourceOffset = 3;
    EXPECT_EQ(Convert(dtString, dtInt32, info), csSuccess);
    EXPECT_EQ(dest, 12345);
}

// A dtBCD value is an integer holding the number times 10000. Extra digits are cut, not rounded:
// 1.23456 gives 12345, and -1.23 with a scale of 1 gives -1.2, stored as -12000. Empty text reads
// as zero with success, while "abc" is refused and stores zero under the ignore flag.
TEST(TextToNumbers, DecimalDestinations) {
    struct TCase {
        const char* Text;
        uint16_t Dest;
        int32_t DestLen;
        int32_t DestScale;
        bool Ignore;
        TConvertStatus Status;
        int64_t Bcd;
    };
    const TCase cases[] = {
        {"", dtBCD, 0, 0, false, csSuccess, 0},
        {"abc", dtBCD, 0, 0, true, csInvalidNumericValue, 0},
        {"1.23456", dtBCD, 0, 0, true, csFractionTruncated, 12345},
        {"-1.23", dtBCD, 0, 1, true, csInvalidValueScale, -12000},
        {"12.5", dtBCD, 0, 0, false, csSuccess, 125000},
    };
    for (const auto& c : cases) {
        // Starting from 99 shows that the rows expecting 0 really had a zero written.
        int64_t dest = 99;
        TConvertInfo info = Info(c.Text, &dest, c.DestLen, c.Ignore);
        info.SourceLen = static_cast<int32_t>(std::strlen(c.Text));
        info.DestScale = c.DestScale;
        EXPECT_EQ(Convert(dtString, c.Dest, info), c.Status) << c.Text;
        EXPECT_EQ(dest, c.Bcd) << c.Text;
    }
    TBcd bcd{};
    // For dtFMTBCD the destination length is the precision: 5 digits with scale 2 hold 123.45, and
    // the last 6 is cut.
    TConvertInfo info = Info("123.456", &bcd, 5, true);
    info.SourceLen = 7;
    info.DestScale = 2;
    EXPECT_EQ(Convert(dtString, dtFMTBCD, info), csInvalidValueScale);
    EXPECT_EQ(DecimalToText(UnpackBcd(bcd), '.'), "123.45");
    // Six integer digits do not fit a precision of 4, so the value is clamped to the largest one
    // that does, 9999.
    info = Info("123456", &bcd, 4, true);
    info.SourceLen = 6;
    EXPECT_EQ(Convert(dtString, dtFMTBCD, info), csValueOutOfRange);
    EXPECT_EQ(DecimalToText(UnpackBcd(bcd), '.'), "9999");
}

TEST(TextToGuid, KeepsTheLetterCase) {
    char dest[40];
    // The source has 36 characters and the braces add two, hence a length of 38; the buffer of 40
    // also has space for the ending NUL.
    TConvertInfo info = Info("01234567-89ab-cdef-0123-456789ABCDEF", dest, 38);
    info.SourceLen = 36;
    EXPECT_EQ(Convert(dtString, dtGuid, info), csSuccess);
    EXPECT_STREQ(dest, "{01234567-89ab-cdef-0123-456789ABCDEF}");
    EXPECT_EQ(info.DestLen, 38);
    info = Info("hello", dest, 38);
    info.SourceLen = 5;
    EXPECT_EQ(Convert(dtString, dtGuid, info), csInvalidGUIDValue);
}

TEST(TextToBoolean, WordsAndNumbers) {
    int16_t dest = 5;
    TConvertInfo info = Info("yes", &dest);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtString, dtBoolean, info), csInvalidBooleanValue);
    // A refused word leaves the destination as it was, so the marker 5 must survive.
    EXPECT_EQ(dest, 5);
    info = Info("TRUE", &dest);
    info.SourceLen = 4;
    EXPECT_EQ(Convert(dtString, dtBoolean, info), csSuccess);
    // True is stored as -1, all bits of the 16-bit value set, so comparing a stored boolean with 1
    // would fail.
    EXPECT_EQ(dest, -1);
}

}  // namespace
}  // namespace halvik
