/*
 * Checks how text is read as integers, floating-point numbers, decimals, booleans, GUIDs, dates,
 * times and timestamps. Some tests call a reader directly and see the bare parse result; others go
 * through Convert from dtString, where trimming, clamping and the ignore flag also take part. The
 * two layers differ on purpose-built cases such as a trailing blank or a decimal comma, so a
 * change in a reader needs both sets of expectations compared. Most cases sit in tables that feed
 * parameterised tests. The last tests cover what readers could share by accident: format settings
 * between threads and the locale of the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <cmath>
#include <thread>
#include <vector>

#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;

// ---- integer reading ----------------------------------------------------------------------

struct TIntegerCase {
    const char* Name;
    // Held as std::string, not as a C string, because some cases contain a NUL that has to be
    // passed on with the text behind it.
    std::string Text;
    bool Unsigned;
    // The 64-bit pattern read, with negative numbers in two's complement, or no value when the
    // text is refused.
    std::optional<uint64_t> Bits;
};

// The bare reader skips leading blanks but refuses trailing ones. Prefixes choose the base: $, x
// and 0x for 16, % for 2 and & for 8, so "&17" is 8 + 7 = 15. A hex pattern may fill all 64 bits
// even when read as signed, while a signed decimal above the Int64 maximum is refused. The "-" and
// "1" around the NUL are separate literals because "\01" would be a single octal escape.
const TIntegerCase kIntegerCases[] = {
    {"Decimal", "42", false, 42},
    {"LeadingBlanksAndTabs", " \t 42", false, 42},
    {"TrailingBlankIsNoInteger", "42 ", false, std::nullopt},
    {"DollarHex", "$FF", false, 255},
    {"ZeroXHex", "0x1F", false, 31},
    {"XHex", "x1f", false, 31},
    {"Binary", "%101", false, 5},
    {"Octal", "&17", false, 15},
    {"NegativeHex", "-$10", false, static_cast<uint64_t>(-16)},
    {"HexPatternIsSigned", "$FFFFFFFFFFFFFFFF", false, UINT64_MAX},
    {"DecimalAboveInt64", "9223372036854775808", false, std::nullopt},
    {"Int64Minimum", "-9223372036854775808", false, uint64_t{1} << 63},
    {"UnsignedMaximum", "18446744073709551615", true, UINT64_MAX},
    {"UnsignedOverflow", "18446744073709551616", true, std::nullopt},
    {"UnsignedRefusesMinus", "-0", true, std::nullopt},
    {"NulEndsTheNumber", std::string("12\0xyz", 6), false, 12},
    {"NulRightAfterSign", std::string("-\0" "1", 3), false, std::nullopt},
    {"SignOnly", "+", false, std::nullopt},
    {"PrefixOnly", "$", false, std::nullopt},
    {"Empty", "", false, std::nullopt},
    {"DigitOutsideBase", "%102", false, std::nullopt},
    {"ThreeHundredDigits", std::string(300, '1'), false, std::nullopt},
};

class IntegerReading : public testing::TestWithParam<TIntegerCase> {};

TEST_P(IntegerReading, ReadsThePattern) {
    const auto& c = GetParam();
    // Comparing the optionals covers both sides at once: a refusal must give no value, and a
    // reading must give exactly these bits.
    EXPECT_EQ(ReadIntegerBits(c.Text, c.Unsigned), c.Bits);
}

INSTANTIATE_TEST_SUITE_P(Texts, IntegerReading, testing::ValuesIn(kIntegerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the integer text rule through the dtString converters ---------------------------------

struct TIntegerRuleCase {
    const char* Name;
    const char* Text;
    uint16_t Dest;
    bool Ignore;
    TConvertStatus Status;
    int64_t Stored;  // meaningful when something is stored
    // False when the conversion has to leave the destination alone, as it does for a failure
    // without the ignore flag.
    bool Written;
};

// With the ignore flag a failure still stores something: 0 for text that is no number, the nearest
// limit for a small type, so 300 becomes 127 in dtInt8, and the integer part for a fraction, so
// 12.7 becomes 12. Numbers beyond the Int64 range are not clamped but store 0. Unlike the bare
// reader, the converter trims trailing blanks and accepts "-0" for an unsigned 64-bit destination.
const TIntegerRuleCase kIntegerRuleCases[] = {
    {"Trimmed", "  42  ", dtInt32, false, csSuccess, 42, true},
    {"EmptyKeepsDestination", "", dtInt32, false, csInvalidIntegerValue, 0, false},
    {"EmptyStoresZero", "", dtInt32, true, csInvalidIntegerValue, 0, true},
    {"NotANumber", "abc", dtInt32, true, csInvalidIntegerValue, 0, true},
    {"Clamped", "300", dtInt8, true, csValueOutOfRange, 127, true},
    {"ClampedLow", "-129", dtInt8, true, csValueOutOfRange, -128, true},
    {"FractionCut", "12.7", dtInt32, true, csFractionTruncated, 12, true},
    {"FractionNotStored", "12.5", dtInt32, false, csFractionTruncated, 0, false},
    {"CommaIsNoNumber", "12,5", dtInt32, true, csInvalidIntegerValue, 0, true},
    {"Exponent", "1e3", dtInt16, false, csSuccess, 1000, true},
    {"BeyondInt64StoresZero", "1E30", dtInt32, true, csValueOutOfRange, 0, true},
    {"Int64Overflow", "9223372036854775808", dtInt64, true, csValueOutOfRange, 0, true},
    {"Int64Minimum", "-9223372036854775808", dtInt64, false, csSuccess, INT64_MIN, true},
    {"NegativeIntoUnsigned", "-1", dtUInt8, true, csValueOutOfRange, 0, true},
    {"MinusZeroUnsigned64", "-0", dtUInt64, false, csSuccess, 0, true},
    {"HexIntoUInt64", "$FFFFFFFFFFFFFFFF", dtUInt64, false, csSuccess, -1, true},
    {"NaNIsOutOfRange", "NaN", dtInt32, true, csValueOutOfRange, 0, true},
    {"NaNIntoInt64", "nan", dtInt64, false, csValueOutOfRange, 0, false},
};

class IntegerTextRule : public testing::TestWithParam<TIntegerRuleCase> {};

TEST_P(IntegerTextRule, StatusAndStoredValue) {
    const auto& c = GetParam();
    // The filler bytes make an unwanted write visible, which a zero start would hide in the rows
    // that expect 0.
    int64_t dest = 0x5A5A5A5A5A5A5A5A;
    const int64_t before = dest;
    TConvertInfo info = Info(c.Text, &dest, 0, c.Ignore);
    info.SourceLen = static_cast<int32_t>(std::strlen(c.Text));
    EXPECT_EQ(Convert(dtString, c.Dest, info), c.Status);
    if (!c.Written) {
        EXPECT_EQ(dest, before);
        return;
    }
    int64_t value = 0;
    // A destination narrower than 64 bits fills just the low bytes, and the filler stays above
    // them. Casting to the destination's type drops it: after clamping 300 to dtInt8 the low byte
    // is 7F, which reads as 127. This relies on little-endian byte order.
    switch (c.Dest) {
        case dtInt8: value = static_cast<int8_t>(dest); break;
        case dtUInt8: value = static_cast<uint8_t>(dest); break;
        case dtInt16: value = static_cast<int16_t>(dest); break;
        case dtInt32: value = static_cast<int32_t>(dest); break;
        default: value = dest; break;
    }
    EXPECT_EQ(value, c.Stored);
}

INSTANTIATE_TEST_SUITE_P(Texts, IntegerTextRule, testing::ValuesIn(kIntegerRuleCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(IntegerTextRule, NulInsideTheCopyEndsTheNumber) {
    const char text[] = "12\0xyz";
    int32_t dest = 0;
    TConvertInfo info = Info(text, &dest);
    // The length is set by hand because strlen would stop at the NUL and hand over only "12", so
    // the rule would not be tested.
    info.SourceLen = 6;
    EXPECT_EQ(Convert(dtString, dtInt32, info), csSuccess);
    EXPECT_EQ(dest, 12);
}

// ---- floating-point, decimal and boolean readings --------------------------------------------

struct TFloatCase {
    const char* Name;
    const char* Text;
    std::optional<double> Value;
};

// The bare reader knows the point as its only decimal separator. An exponent sign without digits
// is ignored, so "5e+" is 5, and a lone point counts as 0, but empty text is refused.
const TFloatCase kFloatCases[] = {
    {"Plain", "1.5", 1.5},
    {"Trimmed", "  -2.25\t", -2.25},
    {"Exponent", "1e3", 1000.0},
    {"ExponentSignWithoutDigits", "5e+", 5.0},
    {"PointOnly", ".", 0.0},
    {"Infinity", "-INF", -INFINITY},
    {"CommaRefused", "1,5", std::nullopt},
    {"Garbage", "1.5x", std::nullopt},
    {"TwoPoints", "1.2.3", std::nullopt},
    {"Empty", "", std::nullopt},
};

class FloatReading : public testing::TestWithParam<TFloatCase> {};

TEST_P(FloatReading, ReadsTheValue) {
    const auto& c = GetParam();
    const auto value = ReadFloatText(c.Text);
    // This has to stop the test on a mismatch, since the comparison below reads the expected value
    // whenever a value was read.
    ASSERT_EQ(value.has_value(), c.Value.has_value());
    if (value) {
        EXPECT_EQ(static_cast<double>(*value), *c.Value);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, FloatReading, testing::ValuesIn(kFloatCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Through the converter a single comma is taken as the decimal separator, so "1,5" is 1.5, but a
// comma and a point together are refused. For dtSingle the limit is 3.4E38, slightly below the
// largest float: 3.402E38 would fit the type and is still reported out of range and stored as
// 3.4E38.
TEST(FloatTextRule, SeparatorsAndSingleLimit) {
    struct TCase {
        const char* Text;
        uint16_t Dest;
        TConvertStatus Status;
        double Value;
    };
    const TCase cases[] = {
        {"1,5", dtFloat, csSuccess, 1.5},
        {"1.5", dtFloat, csSuccess, 1.5},
        {"1,234.5", dtFloat, csInvalidNumericValue, 0},
        {"1.234,5", dtFloat, csInvalidNumericValue, 0},
        {"3.5E38", dtSingle, csValueOutOfRange, 3.4E38},
        {"3.402E38", dtSingle, csValueOutOfRange, 3.4E38},
        {"-3.5E38", dtSingle, csValueOutOfRange, -3.4E38},
        {"3.4E38", dtSingle, csSuccess, 3.4E38},
    };
    for (const auto& c : cases) {
        // Both variables start at -7, so the zeros expected for refused text must have been
        // written by the converter.
        double d = -7;
        float f = -7;
        void* dest = c.Dest == dtSingle ? static_cast<void*>(&f) : static_cast<void*>(&d);
        TConvertInfo info = Info(c.Text, dest, 0, true);
        info.SourceLen = static_cast<int32_t>(std::strlen(c.Text));
        EXPECT_EQ(Convert(dtString, c.Dest, info), c.Status) << c.Text;
        const double stored = c.Dest == dtSingle ? static_cast<double>(f) : d;
        // 3.4E38 has no exact float form, so the expected value takes the same rounding through
        // float before the two are compared.
        const double expected = c.Dest == dtSingle ? static_cast<double>(static_cast<float>(c.Value)) : c.Value;
        EXPECT_EQ(stored, expected) << c.Text;
    }
}

struct TDecimalCase {
    const char* Name;
    const char* Text;
    TDecimalReadResult Result;
    const char* Value;  // the decimal's text when read
};

// Blank text reads as zero, and zeros that carry no value are dropped: "-000.0500" becomes
// "-0.05". Size is judged after the exponent is applied: 1e64 has 65 integer digits and is too
// large, whereas 1e1000 is refused as invalid.
const TDecimalCase kDecimalCases[] = {
    {"Blank", "   ", TDecimalReadResult::drOk, "0"},
    {"Plain", "123.4500", TDecimalReadResult::drOk, "123.45"},
    {"LeadingZeros", "-000.0500", TDecimalReadResult::drOk, "-0.05"},
    {"Exponent", "1.5E3", TDecimalReadResult::drOk, "1500"},
    {"NegativeExponent", "12e-4", TDecimalReadResult::drOk, "0.0012"},
    {"ExponentTooLarge", "1e1000", TDecimalReadResult::drInvalid, nullptr},
    {"SecondPoint", "1.2.3", TDecimalReadResult::drInvalid, nullptr},
    {"Comma", "1,5", TDecimalReadResult::drInvalid, nullptr},
    {"TrailingBlanks", "7.25  ", TDecimalReadResult::drOk, "7.25"},
    {"SixtyFiveIntegerDigits", "1e64", TDecimalReadResult::drTooLarge, nullptr},
};

class DecimalReading : public testing::TestWithParam<TDecimalCase> {};

TEST_P(DecimalReading, ReadsTheValue) {
    const auto& c = GetParam();
    TDecimalDigits d;
    EXPECT_EQ(ReadDecimalText(c.Text, d), c.Result);
    // Rows without a value check only the result code; what the digits hold after a failed reading
    // is left open.
    if (c.Value != nullptr) {
        EXPECT_EQ(DecimalToText(d, '.'), c.Value);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, DecimalReading, testing::ValuesIn(kDecimalCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DecimalTextRule, SecondSeparatorIsRefused) {
    // "1,234,567" must never read as 1.234567.
    for (const char* text : {"1,234,567", "1.234,5", "1,234.5"}) {
        // The marker 77 must survive, since the ignore flag is off and the text is refused.
        int64_t dest = 77;
        TConvertInfo info = Info(text, &dest, 0, false);
        info.SourceLen = static_cast<int32_t>(std::strlen(text));
        EXPECT_EQ(Convert(dtString, dtBCD, info), csInvalidNumericValue) << text;
        EXPECT_EQ(dest, 77) << text;
    }
    int64_t dest = 0;
    TConvertInfo info = Info("1,5", &dest);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtString, dtBCD, info), csSuccess);
    // One comma is accepted as the decimal separator: 1.5 times 10000 is 15000.
    EXPECT_EQ(dest, 15000);
}

struct TBooleanCase {
    const char* Text;
    // No value means the text is neither a number nor one of the accepted words, which differs
    // from reading false.
    std::optional<bool> Value;
};

// Numbers other than zero are true, and so is NaN. Blanks around the text and the case of the
// letters do not matter, but of the words only true and false count, so "yes" is refused.
TEST(BooleanTextRule, NumbersAndWords) {
    const TBooleanCase cases[] = {{"true", true}, {"TRUE", true},  {"2.5", true},  {"0", false},
                                  {"0.0", false}, {"False", false}, {" nan ", true}, {"yes", std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReadBooleanText(c.Text), c.Value) << c.Text;
    }
}

TEST(GuidTextRule, BracesAddedAndShapeChecked) {
    EXPECT_EQ(NormalizeGuidText(" 01234567-89ab-cdef-0123-456789abcdef "),
              std::optional<std::string>("{01234567-89ab-cdef-0123-456789abcdef}"));
    // A missing closing brace is added just like a missing pair, and the letters keep their case.
    EXPECT_EQ(NormalizeGuidText("{01234567-89AB-CDEF-0123-456789ABCDEF"),
              std::optional<std::string>("{01234567-89AB-CDEF-0123-456789ABCDEF}"));
    EXPECT_EQ(NormalizeGuidText("hello"), std::nullopt);
    // The length and hyphens are right here; the final g is refused because it is no hexadecimal
    // digit.
    EXPECT_EQ(NormalizeGuidText("{01234567-89ab-cdef-0123-456789abcdeg}"), std::nullopt);
    EXPECT_EQ(NormalizeGuidText("{"), std::nullopt);
}

// ---- date and time readings ------------------------------------------------------------------

TFormatSettings IsoSettings() {
    TFormatSettings s;
    s.ShortDateFormat = "yyyy-mm-dd";
    // Minutes are written nn in these formats, because mm already stands for the month in the date
    // format.
    s.LongTimeFormat = "hh:nn:ss";
    return s;
}

struct TDateCase {
    const char* Name;
    const char* Text;
    uint16_t Dest;
    TConvertStatus Status;
    int64_t Value;  // day number, milliseconds or the dtDateTime milliseconds
};

// Has to stay above the table: both are initialised at run time, in the order they are declared,
// and the rows copy this value.
const int32_t kJan15 = DateToDayNumber(2024, 1, 15);

// A dtDate value counts days, dtTime counts milliseconds since midnight, and dtDateTime is days
// times 86400000 plus those milliseconds. "1:05 PM" is 13 * 3600000 + 5 * 60000 = 47100000.
// Fraction digits count by position, so .5 is 500 ms, .05 is 50 ms and .000001 vanishes. A date
// that loses a time, even half a second, still stores its day but reports csDataTruncated.
const TDateCase kDateCases[] = {
    {"Date", "2024-01-15", dtDate, csSuccess, kJan15},
    {"DateWithTimeLosesIt", "2024-01-15 10:30:00", dtDate, csDataTruncated, kJan15},
    {"SlashIsNoSeparator", "15/01/2024", dtDate, csInvalidDateTimeValue, 0},
    {"InvalidDay", "2023-02-29", dtDate, csInvalidDateTimeValue, 0},
    {"Time", "10:30", dtTime, csSuccess, 10 * 3600000 + 30 * 60000},
    {"TimeTenthOfASecond", "10:30:15.5", dtTime, csSuccess, 10 * 3600000 + 30 * 60000 + 15500},
    {"TimeHundredths", "10:30:15.05", dtTime, csSuccess, 10 * 3600000 + 30 * 60000 + 15050},
    {"TimeMicrosecondIsBelowAMillisecond", "10:30:15.000001", dtTime, csSuccess, 10 * 3600000 + 30 * 60000 + 15000},
    {"TimeSixDigits", "10:30:15.123456", dtTime, csSuccess, 10 * 3600000 + 30 * 60000 + 15123},
    {"DateTimeFraction", "2024-01-15 00:00:00.25", dtDateTime, csSuccess, static_cast<int64_t>(kJan15) * 86400000 + 250},
    {"DateFractionLost", "2024-01-15 00:00:00.5", dtDate, csDataTruncated, kJan15},
    {"TimePM", "1:05 PM", dtTime, csSuccess, 47100000},
    {"TwelveAM", "12:00 am", dtTime, csSuccess, 0},
    {"HourWithMarkerTooLarge", "13:05 PM", dtTime, csInvalidDateTimeValue, 0},
    {"TrailingSeparator", "10:30:", dtTime, csInvalidDateTimeValue, 0},
    {"MinuteOutOfRange", "10:60", dtTime, csInvalidDateTimeValue, 0},
    {"DateTime", "2024-01-15 10:30:00", dtDateTime, csSuccess,
     static_cast<int64_t>(kJan15) * 86400000 + 10 * 3600000 + 30 * 60000},
    {"TimeOnlyIsDayZero", "06:00", dtDateTime, csSuccess, static_cast<int64_t>(693594) * 86400000 + 6 * 3600000},
};

class DateTimeTextRule : public testing::TestWithParam<TDateCase> {};

TEST_P(DateTimeTextRule, ReadsWithTheSettingsFormats) {
    const auto& c = GetParam();
    const TFormatSettings settings = IsoSettings();
    // Eight zeroed bytes serve all three destinations: dtDateTime writes a double, the other two a
    // 32-bit integer in the first four bytes.
    int64_t raw = 0;
    TConvertInfo info = Info(c.Text, &raw);
    info.SourceLen = static_cast<int32_t>(std::strlen(c.Text));
    info.FormatSettings = &settings;
    EXPECT_EQ(Convert(dtString, c.Dest, info), c.Status);
    // csDataTruncated belongs to the storing outcomes here although the ignore flag is off, so the
    // value is checked for it too.
    if (c.Status == csSuccess || c.Status == csDataTruncated) {
        int64_t value = 0;
        if (c.Dest == dtDateTime) {
            double d = 0;
            // The bytes are copied into a variable of the right type, since reading the integer
            // through a double pointer would break the aliasing rules.
            std::memcpy(&d, &raw, 8);
            value = static_cast<int64_t>(d);
        } else {
            int32_t v = 0;
            std::memcpy(&v, &raw, 4);
            value = v;
        }
        EXPECT_EQ(value, c.Value);
    } else {
        EXPECT_EQ(raw, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, DateTimeTextRule, testing::ValuesIn(kDateCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DateTimeTextRule, TwoNumbersAreInTheCurrentYear) {
    const TFormatSettings settings = IsoSettings();
    // With a year-first format two numbers are month and day, so "01-15" is the fifteenth of
    // January and the year comes from the clock.
    const auto value = ParseDateTimeText("01-15", MakeDateParseSettings(settings, TDateParseKind::dpDate));
    ASSERT_TRUE(value);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900, hence the addition before the expected day number is built.
    EXPECT_EQ(value->Days, DateToDayNumber(static_cast<uint32_t>(local.tm_year + 1900), 1, 15));
}

struct TTimeStampCase {
    const char* Name;
    const char* Text;
    TConvertStatus Status;
    TSQLTimeStamp Value;
};

// Fractions are nanoseconds, so .123 becomes 123000000, and a tenth digit is cut without rounding.
// A text that cannot be read, even if only its fraction is bad, stores midnight of 1899-12-30
// under the ignore flag, not a half-read timestamp.
const TTimeStampCase kTimeStampCases[] = {
    {"Fraction", "2024-01-15 10:30:00.123", csSuccess, {2024, 1, 15, 10, 30, 0, 123000000}},
    // The text is trimmed before the fraction is split off.
    {"TrailingBlank", "2024-01-15 10:30:00.123 ", csSuccess, {2024, 1, 15, 10, 30, 0, 123000000}},
    {"NineDigitsKept", "2024-01-15 10:30:00.1234567891", csSuccess, {2024, 1, 15, 10, 30, 0, 123456789}},
    {"NoFraction", "2024-01-15 10:30:00", csSuccess, {2024, 1, 15, 10, 30, 0, 0}},
    {"BadFractionIsAStatus", "2024-01-15 10:30:00.5x", csInvalidDateTimeValue, {1899, 12, 30, 0, 0, 0, 0}},
    {"Garbage", "yesterday", csInvalidDateTimeValue, {1899, 12, 30, 0, 0, 0, 0}},
};

class TimeStampTextRule : public testing::TestWithParam<TTimeStampCase> {};

TEST_P(TimeStampTextRule, SplitsTheFraction) {
    const auto& c = GetParam();
    const TFormatSettings settings = IsoSettings();
    TSQLTimeStamp ts{};
    TConvertInfo info = Info(c.Text, &ts, 0, true);
    info.SourceLen = static_cast<int32_t>(std::strlen(c.Text));
    info.FormatSettings = &settings;
    EXPECT_EQ(Convert(dtString, dtSQLTimeStamp, info), c.Status);
    // The byte comparison covers the whole structure at once, so the streamed fields are needed to
    // see which one differs.
    EXPECT_EQ(std::memcmp(&ts, &c.Value, sizeof ts), 0)
        << ts.Year << "-" << ts.Month << "-" << ts.Day << " " << ts.Hour << ":" << ts.Minute << ":" << ts.Second
        << "." << ts.Fractions;
}

INSTANTIATE_TEST_SUITE_P(Texts, TimeStampTextRule, testing::ValuesIn(kTimeStampCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DateTimeTextRule, ConcurrentParsesWithDifferentFormatsDoNotMix) {
    // Each parse reads its own settings: a day-first and a year-first reader running at the
    // same time never see each other's format.
    TFormatSettings dayFirst;
    // Day first with points and year first with hyphens: a parse using the other thread's format
    // would fail on its text or give another day.
    dayFirst.ShortDateFormat = "dd.mm.yyyy";
    const TFormatSettings yearFirst = IsoSettings();
    const int32_t expected = DateToDayNumber(2024, 3, 7);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The settings, the expected day and the counter are captured by reference and must
        // outlive the threads.
        threads.emplace_back([&, t] {
            const bool iso = t % 2 == 0;
            const char* text = iso ? "2024-03-07" : "07.03.2024";
            for (int i = 0; i < 500; ++i) {
                int32_t day = 0;
                TConvertInfo info = Info(text, &day);
                info.SourceLen = static_cast<int32_t>(std::strlen(text));
                info.FormatSettings = iso ? &yearFirst : &dayFirst;
                if (Convert(dtString, dtDate, info) != csSuccess || day != expected) {
                    // Threads only count mismatches, in an atomic because four of them may add at
                    // once; the test checks the total in its own thread.
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        // Joining has to come before the total is read and before the captured locals go out of
        // scope.
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(TextReaders, IndependentOfTheProcessLocale) {
    // A comma locale must change neither the number readings nor the float texts.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The name is copied because a later setlocale call may overwrite the string the first one
    // returned.
    const std::string saved = previous != nullptr ? previous : "C";
    // A failed call leaves the locale unchanged, so skipping here has nothing to restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "de_DE.UTF-8 locale not installed (package locales-all)";
    }
    const auto value = ReadFloatText("1234.5");
    const std::string text = FloatToText(0.1L, 15, false, '.');
    TDecimalDigits d;
    ReadDecimalText("2.5", d);
    const long double back = DecimalToLongDouble(d);
    // The locale is restored before the first check, because a failing ASSERT_TRUE leaves the test
    // at once and would keep the German locale for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(value);
    EXPECT_EQ(static_cast<double>(*value), 1234.5);
    EXPECT_EQ(text, "0.1");
    EXPECT_EQ(static_cast<double>(back), 2.5);
}

}  // namespace
}  // namespace halvik
