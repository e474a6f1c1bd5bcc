/*
 * Pins down the value types of the run time: date-times with their format and parse rules, number
 * and currency text, decimals, and the variant that converts between them all. Tables hold the
 * single rules, and random dates and decimals are compared with Python's own results, skipped
 * where Python is absent. Many calls come in pairs, a Try form that returns an empty optional and
 * a form that throws EConvertError. Settings are passed as arguments, so tests with other
 * separators do not disturb the rest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>

#include "BaseTestTools.h"
#include "base/RunTimeValues.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

TEST(DateTime, EncodesTheDayNumbersOfTheRunTime) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDate(1, 1, 1), MinDateTime);
    EXPECT_EQ(EncodeDate(2000, 2, 29) - EncodeDate(2000, 2, 28), 1.0);
    // 1900 is divisible by 100 but not by 400, so it has no 29 February. Year 0 and hour 24 lie
    // just outside their ranges.
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29).has_value());
    EXPECT_FALSE(TryEncodeDate(0, 1, 1).has_value());
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0).has_value());
    EXPECT_THROW(EncodeDate(2023, 13, 1), EConvertError);
    // Before 1899-12-30 the time is subtracted: -1.25 is 1899-12-29 06:00.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
    const TDateParts d = DecodeDate(-1.25);
    // Packs the three fields into one number, 1899 * 10000 + 12 * 100 + 29, so that a single
    // comparison covers them.
    EXPECT_EQ(d.Year * 10000 + d.Month * 100 + d.Day, 18991229);
    EXPECT_EQ(DecodeTime(-1.25).Hour, 6);
    // A billion days lies far beyond the year 9999.
    EXPECT_THROW(DecodeDate(1e9), EConvertError);
}

TEST(DateTime, RoundingToMidnightCarriesIntoTheNextDay) {
    // 1e-11 of a day is under a microsecond, so the time rounds to midnight and the date must move
    // with it, here to 29 February of a leap year. If only one of the two rounded, the result
    // would be almost a day off. For values below zero the carry still goes forward in time, to 31
    // December.
    const TDateTime almost = EncodeDate(2024, 2, 28) + 0.99999999999;
    const TDateParts d = DecodeDate(almost);
    EXPECT_EQ(d.Month * 100 + d.Day, 229);
    EXPECT_EQ(DecodeTime(almost).Hour, 0);
    const TDateParts n = DecodeDate(-0.99999999999);  // 1899-12-30 23:59:59.99999 rounds up
    EXPECT_EQ(n.Month * 100 + n.Day, 1231);
}

// Random date-times against Python's datetime: day numbers, fields, weekday and month names.
TEST(DateTime, MatchesPythonDatetime) {
    if (!test::HaveProgram(test::Python)) {
        GTEST_SKIP() << "needs " << test::Python;
    }
    // Each line holds the day number, the milliseconds, date, time, four names and the weekday.
    // The year is padded to four digits by hand, since a shorter one could be read as a two-digit
    // year. isoweekday() % 7 + 1 turns Monday = 1 to Sunday = 7 into Sunday = 1 to Saturday = 7.
    const auto output = test::RunPython(R"PY(
import datetime, random
random.seed(11)
base = datetime.datetime(1899, 12, 30)
lo = datetime.datetime(1, 1, 1).toordinal()
hi = datetime.datetime(9999, 12, 31).toordinal()
for i in range(300):
    day = datetime.date.fromordinal(random.randint(lo, hi))
    ms = random.randint(0, 86399999)
    t = datetime.datetime(day.year, day.month, day.day) + datetime.timedelta(milliseconds=ms)
    days = (day - base.date()).days
    print(days, ms, "%04d-" % t.year + t.strftime("%m-%d %H:%M:%S.") + "%03d" % (ms % 1000), t.strftime("%a %b %A %B"),
          day.isoweekday() % 7 + 1)
)PY");
    ASSERT_TRUE(output.has_value());
    for (const auto& line : test::SplitLines(*output)) {
        std::istringstream in(line);
        int64_t days, ms;
        std::string date, time, dayName, monthName, longDay, longMonth;
        int weekday;
        in >> days >> ms >> date >> time >> dayName >> monthName >> longDay >> longMonth >> weekday;
        const double frac = static_cast<double>(ms) / 86400000.0;
        // The time moves the value away from zero on either side: day -2 at 06:00 is -2.25, day 2
        // at 06:00 is 2.25.
        const TDateTime value = days < 0 ? days - frac : days + frac;
        SCOPED_TRACE(line);
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value), date + " " + time);
        EXPECT_EQ(FormatDateTime("ddd mmm dddd mmmm", value),
                  dayName + " " + monthName + " " + longDay + " " + longMonth);
        EXPECT_EQ(DayOfWeek(value), weekday);
        const TDateParts p = DecodeDate(value);
        const auto again = TryEncodeDate(p.Year, p.Month, p.Day);
        ASSERT_TRUE(again.has_value());
        // Encoding the decoded fields has to return the bare day number, without the time.
        EXPECT_EQ(*again, static_cast<double>(days));
        // The default order is day first, yet this text starts with the year; the four-digit first
        // number decides. Comparing formatted text afterwards leaves differences in the last bits
        // of the double out of account.
        const auto parsed = TryStrToDateTime(date + " " + time);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", *parsed), date + " " + time);
    }
}

struct FormatCase {
    const char* name;
    // A slash stands for the date separator, '-' by default, so dd/mm/yyyy gives 05-03-2024. mm is
    // the month unless it follows an hour: h:mm gives 14:07 but mm hh gives 03 14. Quoted text is
    // copied as it is.
    const char* format;
    // An am/pm mark puts the hour before it on the twelve-hour clock, 14 becoming 2, and its own
    // letter case decides that of the output. A single z writes 45 ms as 45, without padding.
    const char* expected;
};

// 2024-03-05 14:07:09.045, a Tuesday.
const FormatCase kFormatCases[] = {
    {"Padded", "dd/mm/yyyy hh:nn:ss", "05-03-2024 14:07:09"},
    {"Unpadded", "d/m/yy h:n:s.z", "5-3-24 14:7:9.45"},
    {"MinutesAfterHours", "h:mm", "14:07"},
    {"MonthNotAfterHours", "mm hh", "03 14"},
    {"TwelveHourClock", "hh:nn am/pm", "02:07 pm"},
    {"TwelveHourUpper", "h AM/PM", "2 PM"},
    {"AP", "h a/p", "2 p"},
    {"AmPmStrings", "hampm", "2PM"},
    {"Names", "ddd, dddd d mmm mmmm", "Tue, Tuesday 5 Mar March"},
    {"QuotedLiterals", "yyyy'y'\"mm\"", "2024ymm"},
    {"C", "c", "5-3-24 14:07:09"},
    {"ShortAndLongTime", "t|tt", "14:07|14:07:09"},
    {"ShortDateSpecifier", "ddddd", "5-3-24"},
    {"LongDateSpecifier", "dddddd", "5 March 2024"},
};

class FormatDateTimeTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatDateTimeTable, Formats) {
    const TDateTime value = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    EXPECT_EQ(FormatDateTime(GetParam().format, value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatDateTimeTable, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DateTimeText, CFormatOmitsMidnightAndHonoursSettings) {
    TFormatSettings fs;
    // The separators replace the '/' and ':' of the format strings, so dd/mm/yyyy comes out as
    // 24.12.2001 and hh:nn as 08_05. Parsing has to expect the same characters.
    fs.DateSeparator = '.';
    fs.TimeSeparator = '_';
    fs.ShortDateFormat = "dd/mm/yyyy";
    fs.LongTimeFormat = "hh:nn";
    const TDateTime midnight = EncodeDate(2001, 12, 24);
    // The date-time text is the short date, then a space and the long time; at exact midnight the
    // time is left out.
    EXPECT_EQ(DateTimeToStr(midnight, fs), "24.12.2001");
    EXPECT_EQ(DateTimeToStr(midnight + EncodeTime(8, 5, 0, 0), fs), "24.12.2001 08_05");
    // Comparing the optional directly with a value also fails when it is empty, so no separate
    // has_value check is needed.
    EXPECT_EQ(TryStrToDate("24.12.2001", fs), midnight);
    EXPECT_EQ(TryStrToDateTime("24.12.2001 08_05", fs), midnight + EncodeTime(8, 5, 0, 0));
}

struct ParseCase {
    const char* name;
    // Sets the order in which day, month and year are read. A first number too long for a day
    // overrides it: 2023-07-14 is read as year first even under dd-mm-yyyy.
    const char* shortDateFormat;
    const char* text;
    int year, month, day, hour, minute, second, ms;  // year 0: must fail; -1: this year
};

// Fractions of a second are decimals cut to milliseconds: .5 is 500 and .123456 is 123. 12 am is
// hour 0, and PM after hour 13 is refused. Text left over after a good date makes the whole parse
// fail.
const ParseCase kParseCases[] = {
    {"IsoDate", "yyyy-mm-dd", "2023-07-14", 2023, 7, 14, 0, 0, 0, 0},
    {"DayFirst", "dd-mm-yyyy", "14-07-2023", 2023, 7, 14, 0, 0, 0, 0},
    {"MonthFirst", "mm-dd-yyyy", "07-14-2023 13:45", 2023, 7, 14, 13, 45, 0, 0},
    {"Fraction", "yyyy-mm-dd", "2023-07-14 13:45:30.5", 2023, 7, 14, 13, 45, 30, 500},
    {"LongFraction", "yyyy-mm-dd", "2023-07-14 00:00:01.123456", 2023, 7, 14, 0, 0, 1, 123},
    {"PmSuffix", "yyyy-mm-dd", "2023-07-14 1:05 PM", 2023, 7, 14, 13, 5, 0, 0},
    {"TwelveAm", "yyyy-mm-dd", "2023-07-14 12:00 am", 2023, 7, 14, 0, 0, 0, 0},
    {"NoSuchDay", "yyyy-mm-dd", "2023-02-29", 0, 0, 0, 0, 0, 0, 0},
    {"BadHour", "yyyy-mm-dd", "2023-02-28 25:00", 0, 0, 0, 0, 0, 0, 0},
    {"Trailing", "yyyy-mm-dd", "2023-02-28 x", 0, 0, 0, 0, 0, 0, 0},
    {"PmAfterThirteen", "yyyy-mm-dd", "2023-02-28 13:00 PM", 0, 0, 0, 0, 0, 0, 0},
    {"LongFirstNumberIsAYear", "dd-mm-yyyy", "2023-07-14", 2023, 7, 14, 0, 0, 0, 0},
    {"TwoNumbersDayMonth", "dd-mm-yyyy", "14-07", -1, 7, 14, 0, 0, 0, 0},
    {"Empty", "yyyy-mm-dd", "", 0, 0, 0, 0, 0, 0, 0},
};

class DateTimeParse : public testing::TestWithParam<ParseCase> {};

TEST_P(DateTimeParse, ReadsByTheShortDateOrder) {
    const auto& c = GetParam();
    TFormatSettings fs;
    fs.ShortDateFormat = c.shortDateFormat;
    const auto v = TryStrToDateTime(c.text, fs);
    // Such rows have no date to compare, so they check that both forms refuse the text and then
    // leave.
    if (c.year == 0) {
        EXPECT_FALSE(v.has_value());
        EXPECT_THROW(StrToDateTime(c.text, fs), EConvertError);
        return;
    }
    ASSERT_TRUE(v.has_value());
    const int year = c.year < 0 ? DecodeDate(Now()).Year : c.year;  // -1: the current year
    EXPECT_EQ(*v, EncodeDateTime(year, c.month, c.day, c.hour, c.minute, c.second, c.ms));
}

INSTANTIATE_TEST_SUITE_P(Cases, DateTimeParse, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DateTimeParse, TwoDigitYearsTakeTheCurrentCentury) {
    // Integer division drops the last two digits: 2024 / 100 * 100 is 2000. The expected year
    // follows the clock and is not fixed in the test.
    const int century = DecodeDate(Now()).Year / 100 * 100;
    EXPECT_EQ(DecodeDate(StrToDate("07-01-05")).Year, century + 5);  // d-m-y by default
    // Leading zeros count as written digits, so 0007 is the year 7 itself and gets no century
    // added.
    EXPECT_EQ(DecodeDate(StrToDate("0007-01-05")).Year, 7);
    EXPECT_EQ(StrToTime("10:30"), EncodeTime(10, 30, 0, 0));
}

// The throwing forms name the text and what it failed to be.
TEST(DateTimeParse, FailuresQuoteTheText) {
    const struct {
        std::function<void()> parse;
        const char* message;
    } cases[] = {
        {[] { StrToDate("31-02-2001"); }, "'31-02-2001' is not a valid date"},
        {[] { StrToTime("25:00"); }, "'25:00' is not a valid time"},
        {[] { StrToDateTime("x"); }, "'x' is not a valid date and time"},
        {[] { StrToBcd("1.2.3"); }, "'1.2.3' is not a valid BCD value"},
    };
    for (const auto& c : cases) {
        try {
            c.parse();
            // ADD_FAILURE records the problem and lets the loop go on, where FAIL would leave the
            // test and hide the later cases.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(NumberText, FloatsAndCurrency) {
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    struct Case {
        double value;
        const char* text;
    };
    // Text carries at most 15 significant digits, so a third ends after fifteen threes. Very large
    // and very small values switch to an exponent written without a plus sign or padding.
    const Case cases[] = {{0.1, "0.1"},
                          {-2.5, "-2.5"},
                          {1e20, "1E20"},
                          {1.5e-5, "1.5E-5"},
                          {123456789012345.0, "123456789012345"},
                          {1.0 / 3, "0.333333333333333"},
                          {100, "100"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FloatToStr(c.value), c.text);
        const auto back = TryStrToFloat(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        // With 15 digits the value may not return bit for bit, so the tolerance scales with its
        // size.
        EXPECT_NEAR(*back, c.value, std::fabs(c.value) * 1e-15) << c.text;
    }
    EXPECT_EQ(FloatToStr(2.5, comma), "2,5");
    // Blanks around the number are ignored, but only the configured separator is accepted. A
    // thousands separator is refused, as is 1e999, which no double can hold.
    EXPECT_EQ(TryStrToFloat(" 2,5 ", comma), 2.5);
    EXPECT_FALSE(TryStrToFloat("2.5", comma).has_value());
    EXPECT_FALSE(TryStrToFloat("1,000").has_value());
    EXPECT_FALSE(TryStrToFloat("").has_value());
    EXPECT_FALSE(TryStrToFloat("1e999").has_value());
    // Currency is an integer counting ten-thousandths, so 12345 stands for 1.2345 and trailing
    // zeros are not written.
    EXPECT_EQ(CurrToStr(12345), "1.2345");
    EXPECT_EQ(CurrToStr(-10000), "-1");
    EXPECT_EQ(CurrToStr(5000, comma), "0,5");
    // The fifth decimal rounds: 1.23456 is 12345.6 units and becomes 12346. A half goes away from
    // zero, so -0.5 units becomes -1.
    EXPECT_EQ(TryStrToCurr("1.23456"), 12346);
    EXPECT_EQ(TryStrToCurr("-0.00005"), -1);
    // Scaled by 10000 this is 9223372036854780000, just above the largest int64.
    EXPECT_FALSE(TryStrToCurr("922337203685478").has_value());
    // The lowest int64 has a magnitude one above the highest, so parsing the digits as a positive
    // int64 and negating would overflow.
    EXPECT_EQ(TryStrToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(TryStrToInt64("9223372036854775808").has_value());
}

// Decimal text round trips and ordering against Python's decimal module.
TEST(DecimalText, MatchesPythonDecimal) {
    if (!test::HaveProgram(test::Python)) {
        GTEST_SKIP() << "needs " << test::Python;
    }
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(99);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) {
        std::string t = rng() % 2 ? "-" : "";
        const int intDigits = static_cast<int>(rng() % 30);
        const int fracDigits = static_cast<int>(rng() % 30);
        for (int k = 0; k < intDigits; ++k) {
            t += static_cast<char>('0' + rng() % 10);
        }
        // Without integer digits a point and at least one fraction digit are added, so that no
        // text is left without a digit. At most 29 + 29 digits arise, fewer than the 65 that are
        // refused below.
        if (fracDigits > 0 || intDigits == 0) {
            t += '.';
            for (int k = 0; k < std::max(fracDigits, 1); ++k) {
                // About one draw in three forces a zero, which makes trailing zeros, the part
                // BcdToStr has to trim, common.
                t += static_cast<char>('0' + (rng() % 3 ? rng() % 10 : 0));
            }
        }
        texts.push_back(t);
    }
    std::string input;
    // Each text is paired with its neighbour, so 200 texts give 199 lines and the output line i
    // belongs to texts i and i + 1.
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        input += texts[i] + " " + texts[i + 1] + "\n";
    }
    // text() writes plain digits without an exponent, trims trailing zeros and turns a negative
    // zero into 0, as BcdToStr must. The second column is 1, 0 or -1, the exact values expected of
    // BcdCompare.
    const auto output = test::RunPython(R"PY(
import sys
from decimal import Decimal, getcontext
getcontext().prec = 200
def text(d):
    if d == 0:
        return "0"
    s = format(d, 'f')
    if '.' in s:
        s = s.rstrip('0').rstrip('.')
    return s
for line in sys.stdin:
    a, b = line.split()
    x, y = Decimal(a), Decimal(b)
    print(text(x), (x > y) - (x < y))
)PY",
                                        input);
    ASSERT_TRUE(output.has_value());
    const auto lines = test::SplitLines(*output);
    ASSERT_EQ(lines.size(), texts.size() - 1);
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string expectedText;
        int order;
        in >> expectedText >> order;
        const TBcd a = StrToBcd(texts[i]);
        const TBcd b = StrToBcd(texts[i + 1]);
        EXPECT_EQ(BcdToStr(a), expectedText) << texts[i];
        EXPECT_EQ(BcdCompare(a, b), order) << texts[i] << " vs " << texts[i + 1];
    }
}

TEST(DecimalText, KeepsWrittenPlacesAndRejectsBadText) {
    const TBcd v = StrToBcd("0012.30");
    // Leading zeros are dropped but the written trailing zero is kept: the digits are 1230 with
    // two places. Only the conversion to text trims it.
    EXPECT_EQ(v.Precision, 4);
    EXPECT_EQ(BcdPlaces(v), 2);
    EXPECT_EQ(BcdToStr(v), "12.3");
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    EXPECT_EQ(BcdToStr(StrToBcd("-0,50", comma), comma), "-0,5");
    // A zero loses its sign, however it was written.
    EXPECT_EQ(BcdToStr(StrToBcd("-0.000")), "0");
    for (const std::string& bad : {std::string(), std::string("-"), std::string("1.2.3"), std::string("1e5"),
                                   std::string("12a"), std::string(65, '9')}) {
        EXPECT_FALSE(TryStrToBcd(bad).has_value()) << bad;
    }
    EXPECT_THROW(StrToBcd("x"), EConvertError);
    // The fraction is cut off, not rounded; rounding would give a value below the int64 range.
    EXPECT_EQ(BcdToInt64(StrToBcd("-9223372036854775808.9")), INT64_MIN);
    EXPECT_THROW(BcdToInt64(StrToBcd("9223372036854775808")), EConvertError);
    // Decimal text never uses an exponent, so tiny and huge doubles are written out in full.
    EXPECT_EQ(BcdToStr(DoubleToBcd(1.25e-7)), "0.000000125");
    EXPECT_EQ(BcdToStr(DoubleToBcd(-3e20)), "-300000000000000000000");
    EXPECT_EQ(BcdToDouble(StrToBcd("2.5")), 2.5);
    EXPECT_THROW(DoubleToBcd(NAN), EConvertError);
}

TEST(Variant, KindsAndConversions) {
    // Empty and Null are separate kinds: a fresh variant is empty, and Null has to be asked for.
    EXPECT_EQ(TVariant().VarType(), TVarType::varEmpty);
    EXPECT_EQ(TVariant::Null().VarType(), TVarType::varNull);
    EXPECT_EQ(TVariant(int16_t{1}).VarType(), TVarType::varSmallint);
    EXPECT_EQ(TVariant(uint64_t{1}).VarType(), TVarType::varUInt64);
    EXPECT_EQ(TVariant::Currency(1).VarType(), TVarType::varCurrency);
    EXPECT_EQ(TVariant(u"x").VarType(), TVarType::varUString);
    EXPECT_EQ(TVariant(StrToBcd("1.5")).VarType(), TVarType::varDecimal);

    // True converts to -1, all bits set, and not to 1.
    EXPECT_EQ(TVariant(true).AsInt64(), -1);
    EXPECT_EQ(TVariant(2.5).AsInt64(), 2);  // half to even
    EXPECT_EQ(TVariant(3.5).AsInt64(), 4);
    EXPECT_EQ(TVariant("  42 ").AsInt32(), 42);
    // Text that is not a plain integer may still convert if it reads as a number, here 4.5 * 10 =
    // 45.
    EXPECT_EQ(TVariant("4.5e1").AsInt64(), 45);
    EXPECT_EQ(TVariant::Currency(123456).AsDouble(), 12.3456);
    EXPECT_EQ(TVariant::Currency(123456).AsString(), "12.3456");
    EXPECT_EQ(TVariant(1.5).AsCurrency(), 15000);
    EXPECT_EQ(TVariant("2024-01-02 03:04:05").AsDateTime(), EncodeDateTime(2024, 1, 2, 3, 4, 5, 0));
    EXPECT_EQ(TVariant::Date(EncodeDate(2024, 1, 2)).AsString(), "2-1-24");
    // Narrow strings hold UTF-8 and wide ones UTF-16, so the one unit U+00E9 becomes the two bytes
    // C3 A9 and back again.
    EXPECT_EQ(TVariant(u"\u00e9").AsString(), "\xC3\xA9");
    EXPECT_EQ(TVariant("\xC3\xA9").AsWideString(), u"\u00e9");
    EXPECT_EQ(TVariant("true").AsBoolean(), true);
    EXPECT_EQ(TVariant(0.0).AsBoolean(), false);
    EXPECT_EQ(BcdToStr(TVariant::Currency(-25000).AsBcd()), "-2.5");
    EXPECT_EQ(BcdToStr(TVariant(int64_t{-7}).AsBcd()), "-7");
    EXPECT_EQ(TVariant(StrToBcd("12.5")).AsInt64(), 12);
    EXPECT_EQ(TVariant().AsString(), "");
    EXPECT_EQ(TVariant(std::vector<uint8_t>{'a', 'b'}).AsString(), "ab");
    // Widened to double, 0.1f is about 0.10000000149, which fifteen digits would show. The float
    // must therefore be written at its own precision.
    EXPECT_EQ(TVariant(float{0.1f}).AsString(), "0.1");
}

struct BadCast {
    const char* name;
    TVariant value;
    std::function<void(const TVariant&)> convert;
    // A fragment looked for inside the message, so a row fixes the kinds or the reason without the
    // full wording.
    const char* message;
};

TEST(Variant, FailedConversionsSayWhatAndWhy) {
    // Each row pairs a value with the conversion it must refuse. Overflow covers both ends of the
    // range: 1 << 40 is too big for Int32, and -1 has no unsigned value. NaN is reported the same
    // way, since no integer can stand for it.
    const BadCast cases[] = {
        {"NullToInt", TVariant::Null(), [](const TVariant& v) { v.AsInt64(); }, "(Null) into type (Int64)"},
        {"TextToInt", TVariant("abc"), [](const TVariant& v) { v.AsInt64(); }, "(String) into type (Int64)"},
        {"TextToDate", TVariant("31-31-31"), [](const TVariant& v) { v.AsDateTime(); }, "into type (Date)"},
        {"BigToInt32", TVariant(int64_t{1} << 40), [](const TVariant& v) { v.AsInt32(); }, "Overflow"},
        {"HugeUnsigned", TVariant(UINT64_MAX), [](const TVariant& v) { v.AsInt64(); }, "Overflow"},
        {"NegativeToUnsigned", TVariant(-1), [](const TVariant& v) { v.AsUInt64(); }, "Overflow"},
        {"NanToInt", TVariant(NAN), [](const TVariant& v) { v.AsInt64(); }, "Overflow"},
        {"BytesToDouble", TVariant(std::vector<uint8_t>{1}), [](const TVariant& v) { v.AsDouble(); },
         "Array Byte"},
        {"IntToBytes", TVariant(5), [](const TVariant& v) { v.AsBytes(); }, "Array Byte"},
        {"NotAnArray", TVariant(5), [](const TVariant& v) { v.ArrayItem(0); }, "not an array"},
    };
    for (const auto& c : cases) {
        try {
            c.convert(c.value);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const EVariantError& e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos) << c.name << ": " << e.Message();
        }
    }
}

TEST(Variant, ArraysCopyByValueAndObjectsAreShared) {
    TVariant a(TVariantArray{TVariant(1), TVariant("x")});
    TVariant b = a;
    // Assignment copied the elements, so changing b must leave a as it was.
    b.SetArrayItem(0, TVariant(2));
    EXPECT_EQ(a.ArrayItem(0).AsInt64(), 1);
    EXPECT_EQ(b.ArrayItem(0).AsInt64(), 2);
    EXPECT_EQ(a.ArrayLength(), 2u);
    EXPECT_THROW(a.ArrayItem(2), EVariantError);
    // A byte array of length 0 is still an array and does not turn into an empty variant.
    const TVariant bytes = CreateVarArray(0);
    EXPECT_EQ(bytes.VarType(), TVarType::varBytes);
    EXPECT_EQ(bytes.ArrayLength(), 0u);
    EXPECT_EQ(CreateVarArray(3).AsBytes(), (std::vector<uint8_t>{0, 0, 0}));

    // A minimal object that supplies its own text and date. The variant has to reach these
    // overrides when it is converted, as the year-only text 2020 shows.
    struct Stamp : TVariantObject {
        TDateTime When;
        explicit Stamp(TDateTime w) : When(w) {}
        std::string ClassName() const override { return "Stamp"; }
        std::string AsString() const override { return FormatDateTime("yyyy", When); }
        std::optional<TDateTime> AsDateTime() const override { return When; }
    };
    auto stamp = std::make_shared<Stamp>(EncodeDate(2020, 1, 1));
    // The cast to the base pointer passes the type a variant stores. Both variants then refer to
    // the same object as stamp, in contrast to arrays, which are copied.
    const TVariant o(std::static_pointer_cast<TVariantObject>(stamp));
    const TVariant copy = o;
    EXPECT_EQ(copy.AsObject().get(), stamp.get());
    EXPECT_EQ(o.AsString(), "2020");
    EXPECT_EQ(o.AsDateTime(), EncodeDate(2020, 1, 1));
    EXPECT_EQ(CompareVariants(o, TVariant::Date(EncodeDate(2021, 1, 1))), TVariantRelationship::vrLessThan);
}

struct CompareCase {
    const char* name;
    TVariant a, b;
    TVariantRelationship expected;
};

TEST(Variant, ComparesByValue) {
    using R = TVariantRelationship;
    // IntsExact uses 2^53 + 1 and 2^53, which become equal as doubles, so integers must be
    // compared as integers. MixedWidths would come out equal if -1 were simply cast to unsigned. A
    // number against text is compared as numbers: 10 is above "9", though "10" sorts before it as
    // text. Where no order exists, as with Null against a value or 10 against "ten", the answer is
    // vrNotEqual and no exception is thrown.
    const CompareCase cases[] = {
        {"NullNull", TVariant::Null(), TVariant::Null(), R::vrEqual},
        {"NullValue", TVariant::Null(), TVariant(1), R::vrNotEqual},
        {"IntsExact", TVariant(int64_t{9007199254740993}), TVariant(int64_t{9007199254740992}),
         R::vrGreaterThan},
        {"MixedWidths", TVariant(int8_t{-1}), TVariant(uint64_t{UINT64_MAX}), R::vrLessThan},
        {"IntDouble", TVariant(2), TVariant(2.5), R::vrLessThan},
        {"TextBytes", TVariant("abc"), TVariant(u"abd"), R::vrLessThan},
        {"TextCase", TVariant("ABC"), TVariant("abc"), R::vrLessThan},
        {"Decimals", TVariant(StrToBcd("10.50")), TVariant(StrToBcd("10.5")), R::vrEqual},
        {"DecimalInt", TVariant(StrToBcd("-3")), TVariant(-2), R::vrLessThan},
        {"Currency", TVariant::Currency(10001), TVariant::Currency(10000), R::vrGreaterThan},
        {"Dates", TVariant::Date(1.5), TVariant::Date(1.5), R::vrEqual},
        {"TextNumber", TVariant(10), TVariant("9"), R::vrGreaterThan},
        {"Uncomparable", TVariant(10), TVariant("ten"), R::vrNotEqual},
        {"Bytes", TVariant(std::vector<uint8_t>{1, 2}), TVariant(std::vector<uint8_t>{1, 3}), R::vrLessThan},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareVariants(c.a, c.b), c.expected) << c.name;
    }
    // The third argument makes the comparison ignore case; without it ABC sorts before abc, as in
    // the table.
    EXPECT_EQ(CompareVariants(TVariant("ABC"), TVariant("abc"), true), R::vrEqual);
}

}  // namespace
}  // namespace halvik
