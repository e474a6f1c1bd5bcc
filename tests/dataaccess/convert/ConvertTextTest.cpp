/*
 * Pins down the text, number, date and GUID conversion helpers at their edges: truncation,
 * offsets, saturation and what is left in the destination after a failure. The tests call the
 * helpers directly with literal values, without going through the converter registry. Many of them
 * run the same input twice, with the last flag false and then true: false reports an error and
 * mostly leaves the destination alone, true reports it and still stores a cut or substitute value.
 * Buffers are filled with a marker first, so that an unwanted write, or a missing one, shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "dataaccess/storage/StringHeap.h"

namespace halvik {
namespace {

TEST(TextWriters, CutOnlyWhenErrorsAreIgnored) {
    char dest[8];
    std::memset(dest, '#', sizeof dest);
    int32_t sourceLen = -1;
    int32_t destLen = 4;
    // Six characters do not fit a room of 4, and with the flag off not even the first is written.
    EXPECT_EQ(AnsiTextToBuf("abcdef", 0, sourceLen, dest, 0, destLen, false), csStringTruncated);
    EXPECT_EQ(dest[0], '#');
    sourceLen = -1;
    destLen = 4;
    // With the flag on, four characters and a terminator are stored, so the buffer needs one byte
    // more than destLen says. The status still reports the cut. The source length of -1 comes back
    // as the measured 6, and destLen as the 4 characters kept.
    EXPECT_EQ(AnsiTextToBuf("abcdef", 0, sourceLen, dest, 0, destLen, true), csStringTruncated);
    EXPECT_STREQ(dest, "abcd");
    EXPECT_EQ(destLen, 4);
    EXPECT_EQ(sourceLen, 6);
}

TEST(TextWriters, AppendsAfterTheOffset) {
    char dest[16] = "xy";
    int32_t sourceLen = 3;
    int32_t destLen = 10;
    EXPECT_EQ(AnsiTextToBuf("abc", 0, sourceLen, dest, 2, destLen, false), csSuccess);
    EXPECT_STREQ(dest, "xyabc");
    // The returned length counts from the start of the buffer: 2 characters already there plus 3
    // appended.
    EXPECT_EQ(destLen, 5);
    // A source offset continues inside the value; one past its end copies nothing.
    sourceLen = 4;
    destLen = 10;
    EXPECT_EQ(AnsiTextToBuf("abcd", 2, sourceLen, dest, 0, destLen, false), csSuccess);
    EXPECT_STREQ(dest, "cd");
    // The source length comes back as what remained after the offset, 4 - 2 = 2.
    EXPECT_EQ(sourceLen, 2);
    sourceLen = 4;
    destLen = 10;
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(AnsiTextToBuf("abcd", 9, sourceLen, dest, 0, destLen, true), csSuccess);
    // An empty result is still terminated, and nothing after the terminator is touched.
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(dest[1], '#');
    EXPECT_EQ(destLen, 0);
    EXPECT_EQ(sourceLen, 0);
}

TEST(TextWriters, NegativeOffsetsNeverReachACopy) {
    char dest[8];
    std::memset(dest, '#', sizeof dest);
    int32_t sourceLen = 3;
    int32_t destLen = 5;
    // Both negative offsets act as 0: the whole text is taken and lands at the start of the
    // buffer.
    EXPECT_EQ(AnsiTextToBuf("abc", -5, sourceLen, dest, -3, destLen, true), csSuccess);
    EXPECT_STREQ(dest, "abc");
    // An offset beyond the room writes nothing and leaves the length as it was.
    sourceLen = 3;
    destLen = 2;
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(AnsiTextToBuf("abc", 0, sourceLen, dest, 4, destLen, true), csStringTruncated);
    EXPECT_EQ(dest[0], '#');
    EXPECT_EQ(destLen, 2);
}

TEST(TextWriters, WideCountsCodeUnits) {
    char16_t dest[8] = {};
    int32_t sourceLen = -1;
    int32_t destLen = 3;
    // From offset 1 three units remain, exactly the room given. Counted in bytes they would be 6
    // and would not fit.
    EXPECT_EQ(WideTextToBuf(u"abcd", 1, sourceLen, dest, 0, destLen, true), csSuccess);
    EXPECT_EQ(std::u16string(dest), u"bcd");
    EXPECT_EQ(sourceLen, 3);
}

// The slot holds a pointer owned by the heap. Writing at offset 2 keeps "ab" of the old text, adds
// "xy" and puts a new buffer in the slot, so a pointer saved earlier must not be used again except
// for comparison. The last buffer is released by the test itself.
TEST(HeapWriters, KeepTheOldPrefixAndFreeTheOldBuffer) {
    TStringHeap heap;
    void* slot = nullptr;
    int32_t sourceLen = 4;
    int32_t destLen = 20;
    EXPECT_EQ(AnsiTextToHeap(&heap, "abcd", 0, sourceLen, &slot, 0, destLen, false), csSuccess);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(static_cast<char*>(slot), "abcd");
    void* first = slot;
    sourceLen = 2;
    destLen = 20;
    EXPECT_EQ(AnsiTextToHeap(&heap, "xy", 0, sourceLen, &slot, 2, destLen, false), csSuccess);
    EXPECT_STREQ(static_cast<char*>(slot), "abxy");
    EXPECT_EQ(destLen, 4);
    EXPECT_NE(slot, first);
    heap.DisposeBuf(slot);
}

TEST(HeapWriters, VarBytesCarryTheirLength) {
    TStringHeap heap;
    void* slot = nullptr;
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    int32_t sourceLen = 5;
    int32_t destLen = 3;
    EXPECT_EQ(VarBytesToHeap(&heap, bytes, 0, sourceLen, &slot, 0, destLen, false), csBinaryTruncated);
    // A refused write allocates nothing, so there is no buffer to dispose of here.
    EXPECT_EQ(slot, nullptr);
    sourceLen = 5;
    destLen = 3;
    EXPECT_EQ(VarBytesToHeap(&heap, bytes, 0, sourceLen, &slot, 0, destLen, true), csBinaryTruncated);
    ASSERT_NE(slot, nullptr);
    const auto* p = static_cast<const uint8_t*>(slot);
    // The buffer starts with a two-byte length, low byte first, and the data follows from index 2.
    // The length is that of the cut data, 3, not of the source, 5.
    EXPECT_EQ(p[0] | (p[1] << 8), 3);
    EXPECT_EQ(p[2], 1);
    EXPECT_EQ(p[4], 3);
    heap.DisposeBuf(slot);
}

struct TNumericTextCase {
    const char* Text;
    int32_t Precision;
    int32_t Scale;
    TConvertStatus Status;
};

// Precision minus scale is the room for integer digits. "123.456" with 5 and 2 has room for 3, so
// only its fraction is too long; with 4 and 2 there is room for 2, and the overflow is reported
// rather than the fraction. In "-0.5" neither the sign nor the leading zero counts as a digit, so
// precision 1 is enough.
TEST(NumberTexts, CheckNumericText) {
    const TNumericTextCase cases[] = {
        {"123.456", 5, 2, csFractionTruncated}, {"123.456", 4, 2, csValueOverflow}, {"-0.5", 1, 1, csSuccess},
        {"12345", 4, 0, csValueOverflow},       {"12.5", 4, 2, csSuccess},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckNumericText(c.Text, c.Precision, c.Scale, '.'), c.Status) << c.Text;
    }
}

TEST(NumberTexts, PadAndCurrency) {
    std::string s = "12";
    EXPECT_EQ(PadNumericText(s, 2, 10, '.'), csSuccess);
    EXPECT_EQ(s, "12.00");
    s = "12.5";
    EXPECT_EQ(PadNumericText(s, 3, 10, '.'), csSuccess);
    EXPECT_EQ(s, "12.500");
    s = "1234.5";
    EXPECT_EQ(PadNumericText(s, 2, 5, '.'), csFractionTruncated);
    // The integer is the value times 10000. Trailing zeros of the fraction are dropped, and the
    // separator with them when nothing is left, as in 50000 giving "5". INT64_MIN is included
    // because its magnitude does not fit an int64_t.
    EXPECT_EQ(CurrencyToText(12345678, '.'), "1234.5678");
    EXPECT_EQ(CurrencyToText(123000, '.'), "12.3");
    EXPECT_EQ(CurrencyToText(-5000, '.'), "-0.5");
    EXPECT_EQ(CurrencyToText(50000, '.'), "5");
    EXPECT_EQ(CurrencyToText(INT64_MIN, ','), "-922337203685477,5808");
}

// Builds a packed decimal from a literal by way of the digit form. A literal that cannot be read
// fails the calling test but does not stop it.
TBcd Bcd(const char* text) {
    TDecimalDigits d;
    EXPECT_EQ(DecimalFromText(text, '.', d), TDecimalReadResult::drOk);
    return PackBcd(d);
}

TEST(Decimals, BcdToCurrencyValue) {
    int64_t v = 0;
    // At scale 2 the value becomes 12.34, stored as 12.34 * 10000 = 123400, while the status still
    // tells that digits were lost.
    EXPECT_EQ(BcdToCurrencyValue(Bcd("12.345"), v, 0, 2, true), csInvalidValueScale);
    EXPECT_EQ(v, 123400);
    v = 1;
    // Currency keeps four decimals and this value has five; with the flag off v keeps its earlier
    // 1.
    EXPECT_EQ(BcdToCurrencyValue(Bcd("1.23456"), v, 0, 0, false), csFractionTruncated);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(BcdToCurrencyValue(Bcd("-922337203685477.5808"), v, 0, 0, false), csSuccess);
    EXPECT_EQ(v, INT64_MIN);
    // The positive limit ends in .5807, so this is one unit too many. The result is set to the
    // maximum even though the flag is off, unlike the fraction error above.
    EXPECT_EQ(BcdToCurrencyValue(Bcd("922337203685477.5808"), v, 0, 0, false), csValueOutOfRange);
    EXPECT_EQ(v, INT64_MAX);
}

TEST(Decimals, FitBcd) {
    TBcd out;
    // Precision 4 with scale 2 can hold at most 99.99, so a larger value is replaced by that limit
    // with its sign kept.
    EXPECT_EQ(FitBcd(out, 4, 2, true, Bcd("123.45")), csValueOutOfRange);
    EXPECT_EQ(DecimalToText(UnpackBcd(out), '.'), "99.99");
    EXPECT_EQ(FitBcd(out, 4, 2, true, Bcd("-123.45")), csValueOutOfRange);
    EXPECT_EQ(DecimalToText(UnpackBcd(out), '.'), "-99.99");
    // Precision 0 and scale 0 set no limit, and the value passes unchanged.
    EXPECT_EQ(FitBcd(out, 0, 0, false, Bcd("123.45")), csSuccess);
    EXPECT_EQ(DecimalToText(UnpackBcd(out), '.'), "123.45");
    EXPECT_EQ(FitBcd(out, 1, 0, false, Bcd("1000")), csValueOutOfRange);
}

TEST(DateFormats, Shorten) {
    // A cut that would end on the separator drops it too, so no format ends in a lone dot.
    EXPECT_EQ(ShortenDateTimeFormat("hh:nn:ss.zzz", 8), "hh:nn:ss");
    EXPECT_EQ(ShortenDateTimeFormat("hh:nn AM/PM", 5), "hh:nn");
    // The marker is recognized in capitals only; the lower-case form comes back whole although it
    // is longer than 5.
    EXPECT_EQ(ShortenDateTimeFormat("hh:nn am/pm", 5), "hh:nn am/pm");
    EXPECT_EQ(ShortenDateTimeFormat("hh:nn:ss.zzz", 12), "hh:nn:ss.zzz");
    EXPECT_EQ(ShortenDateTimeFormat("hh:nn:ss.zzz", 10), "hh:nn:ss.z");
}

TEST(TimeStamps, Validate) {
    TSQLTimeStamp ts{2023, 2, 29, 0, 0, 0, 0};
    EXPECT_EQ(ValidateSQLTimeStamp(ts), csInvalidSQLTimeStampValue);
    // A rejected date is overwritten with a fallback, so the caller's original fields are lost.
    EXPECT_EQ(ts.Year, 1899);
    EXPECT_EQ(ts.Day, 30);
    ts = TSQLTimeStamp{2024, 2, 29, 23, 59, 59, 999999999};
    EXPECT_EQ(ValidateSQLTimeStamp(ts), csSuccess);
    ts = TSQLTimeStamp{2024, 13, 1, 0, 0, 0, 0};
    EXPECT_EQ(ValidateSQLTimeStamp(ts), csInvalidSQLTimeStampValue);
    ts = TSQLTimeStamp{0, 0, 0, 24, 0, 0, 0};
    EXPECT_EQ(ValidateSQLTimeStamp(ts), csInvalidSQLTimeStampValue);
    // All-zero date fields mean a time without a date and are accepted, but the time is still
    // checked, as hour 24 above shows.
    ts = TSQLTimeStamp{0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(ValidateSQLTimeStamp(ts), csSuccess);
    TFormatSettings settings;
    settings.ShortDateFormat = "yyyy-mm-dd";
    // Fractions are nanoseconds: 5000000 is 5 ms, printed as .005 with three digits.
    EXPECT_EQ(SQLTimeStampToText(TSQLTimeStamp{2024, 1, 2, 0, 0, 0, 5000000}, 3, "", settings),
              "2024-01-02 00:00:00.005");
}

TEST(DateReaders, FormatsAndStatuses) {
    int32_t days = 0;
    // Text after the date is reported as truncation, yet the day is stored even with the flag off.
    EXPECT_EQ(TextToDateDays("2024-01-15 10:30", "yyyy-mm-dd", days, false), csDataTruncated);
    EXPECT_EQ(days, DateToDayNumber(2024, 1, 15));
    EXPECT_EQ(TextToDateDays("15.01.2024", "dd.mm.yyyy", days, false), csSuccess);
    EXPECT_EQ(days, DateToDayNumber(2024, 1, 15));
    days = 5;
    // The separators must match the format. After this failure days keeps its 5, whereas the next
    // call, with the flag on, replaces it with a fallback.
    EXPECT_EQ(TextToDateDays("2024/01/15", "yyyy-mm-dd", days, false), csInvalidDateTimeValue);
    EXPECT_EQ(days, 5);
    EXPECT_EQ(TextToDateDays("garbage", "", days, true), csInvalidDateTimeValue);
    EXPECT_EQ(days, 693594);
    int32_t ms = 0;
    EXPECT_EQ(TextToTimeMSecs("15.01.2024 00:00:02", "hh:nn:ss", ms, false), csSuccess);
    EXPECT_EQ(ms, 2000);
    double dt = 0;
    EXPECT_TRUE(ParseDateTimeText("1899-12-31 12:00", "yyyy-mm-dd hh:nn", dt));
    EXPECT_EQ(dt, 1.5);
    // The whole part counts days from 1899-12-30 and the fraction is always the time of day, even
    // before that date. Day -1 at 06:00 is therefore -1.25, not -0.75.
    EXPECT_TRUE(ParseDateTimeText("1899-12-29 06:00", "yyyy-mm-dd hh:nn", dt));
    EXPECT_EQ(dt, -1.25);
    TSQLTimeStamp ts{};
    // Outer blanks are skipped and the ninth fraction digit is one nanosecond. A bad fraction, as
    // in the call below, fails and clears the record.
    EXPECT_TRUE(ParseSQLTimeStampText(" 2024-01-15 10:30:00.000000001 ", "yyyy-mm-dd hh:nn:ss", ts));
    EXPECT_EQ(ts.Fractions, 1u);
    EXPECT_FALSE(ParseSQLTimeStampText("2024-01-15 10:30:00.0x", "yyyy-mm-dd hh:nn:ss", ts));
    EXPECT_EQ(ts.Year, 0);
}

TEST(Guids, TextToBuffer) {
    char dest[40];
    int32_t sourceLen = 0;
    int32_t destLen = 0;
    // Braces are added to the bare form, 36 + 2 = 38 characters, and the terminator comes on top
    // of that.
    EXPECT_EQ(GuidTextToBuf("01234567-89ab-cdef-0123-456789abcdef", sourceLen, dest, destLen, false), csSuccess);
    EXPECT_STREQ(dest, "{01234567-89ab-cdef-0123-456789abcdef}");
    EXPECT_EQ(destLen, 38);
    EXPECT_EQ(GuidTextToBuf("hello", sourceLen, dest, destLen, true), csInvalidGUIDValue);
    EXPECT_STREQ(dest, "{00000000-0000-0000-0000-000000000000}");
}

struct TGuidBytesCase {
    const char* Name;
    const char* Text;
    std::vector<uint8_t> Bytes;
};

TEST(Guids, TextToBytes) {
    // The bytes follow the order of the text, with no swapping of the first three groups. A
    // closing brace or an unusable character ends the reading, and the rest is zero.
    const TGuidBytesCase cases[] = {
        {"Braced", "{00112233-4455-6677-8899-AABBCCDDEEFF}",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"Bare", "00112233-4455-6677-8899-aabbccddeeff",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"GCountsAsZero", "{00112233-4455-6677-8899-AABBCCDDEEGG}",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00}},
        {"StopsAtZz", "{00112233-4455-6677-8899-AABBCCDDEEzz}",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x00}},
        {"EarlyBrace", "{0011}", {0x00, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        uint8_t dest[16];
        // The filler shows that the zeros after an early stop are really written and not just left
        // over.
        std::memset(dest, 0x77, sizeof dest);
        EXPECT_EQ(GuidTextToBytes(c.Text, static_cast<int32_t>(std::strlen(c.Text)), dest, 16, false), csSuccess)
            << c.Name;
        EXPECT_EQ(std::vector<uint8_t>(dest, dest + 16), c.Bytes) << c.Name;
    }
    uint8_t small[10];
    std::memset(small, 0x77, sizeof small);
    EXPECT_EQ(GuidTextToBytes("{00112233-4455-6677-8899-AABBCCDDEEFF}", 38, small, 10, false), csBinaryTruncated);
    EXPECT_EQ(small[0], 0x77);
    // The tenth byte of this GUID is 0x99 but small[9] is 0, so a short destination does not
    // simply get the first ten bytes, even though the call reports success.
    EXPECT_EQ(GuidTextToBytes("{00112233-4455-6677-8899-AABBCCDDEEFF}", 38, small, 10, true), csSuccess);
    EXPECT_EQ(small[9], 0);
}

}  // namespace
}  // namespace halvik
