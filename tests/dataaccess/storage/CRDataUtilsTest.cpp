/*
 * Checks the numeric, date, hex, text and byte helpers of the storage layer. Small tables and
 * direct cases pin down formats and limits, while two tests send random values to a Python process
 * and compare its answers line by line; they are skipped when Python gives no output. Numbers are
 * built from an unscaled magnitude, a scale and a sign byte. The string comparisons depend on the
 * process-wide locale, so their tests set it before they compare.
 */
#include "dataaccess/storage/CRDataUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "base/Exceptions.h"
#include "dataaccess/storage/FieldDesc.h"
#include "tests/dataaccess/storage/PythonOracle.h"

namespace halvik {
namespace {

// Builds a number worth magnitude / 10^scale: 12345 with scale 2 is 123.45. The magnitude is not
// checked here against precision, which lets a case below pass five digits with a precision of 3.
DB_NUMERIC MakeNumeric(unsigned __int128 magnitude, uint8_t scale, uint8_t sign, uint8_t precision = 38) {
    DB_NUMERIC num{};
    num.precision = precision;
    num.scale = scale;
    num.sign = sign;
    SetDBNumericMagnitude(num, magnitude);
    return num;
}

// std::to_string has no form for 128-bit integers. Digits come out lowest first and go in at the
// front, so 123 grows as 3, 23, 123; zero needs its own branch since the loop would leave the text
// empty.
std::string U128ToString(unsigned __int128 value) {
    if (value == 0) {
        return "0";
    }
    std::string text;
    while (value != 0) {
        text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return text;
}

struct NumericTextCase {
    const char* Name;
    uint64_t Magnitude;
    uint8_t Scale;
    // 1 is positive and other values are negative, except that a zero magnitude gets no minus
    // sign.
    uint8_t Sign;
    const char* Text;
};

// The scale is the number of fraction digits, padded with zeros on the left: 12345 at scale 7
// becomes 0012345 after the point, with one 0 before it.
const NumericTextCase kNumericTextCases[] = {
    {"Plain", 12345, 2, 1, "123.45"},
    {"AllFraction", 12345, 5, 1, "0.12345"},
    {"LeadingFractionZeros", 12345, 7, 1, "0.0012345"},
    {"Negative", 12345, 2, 0, "-123.45"},
    {"ZeroWithScale", 0, 3, 1, "0.000"},
    {"NegativeZeroHasNoSign", 0, 0, 0, "0"},
    {"SingleDigit", 5, 0, 1, "5"},
    {"SignByteOtherThanOneIsNegative", 7, 0, 2, "-7"},
};

class NumericText : public testing::TestWithParam<NumericTextCase> {};

TEST_P(NumericText, Formats) {
    const auto& c = GetParam();
    EXPECT_EQ(DBNumericToStr(MakeNumeric(c.Magnitude, c.Scale, c.Sign)), c.Text);
}

INSTANTIATE_TEST_SUITE_P(Table, NumericText, testing::ValuesIn(kNumericTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(NumericText, LargestMagnitudeIs2To128Minus1) {
    // precision stays 0 here; the text does not depend on it and shows all 39 digits.
    DB_NUMERIC num{};
    num.sign = 1;
    std::memset(num.val, 0xFF, sizeof(num.val));
    EXPECT_EQ(DBNumericToStr(num), "340282366920938463463374607431768211455");
}

TEST(NumericDouble, Table) {
    EXPECT_DOUBLE_EQ(DBNumericToDouble(MakeNumeric(12345, 2, 1)), 123.45);
    EXPECT_DOUBLE_EQ(DBNumericToDouble(MakeNumeric(12345, 2, 0)), -123.45);
    EXPECT_DOUBLE_EQ(DBNumericToDouble(MakeNumeric(0, 4, 1)), 0.0);
    // A 20-digit value keeps its magnitude.
    const unsigned __int128 big = static_cast<unsigned __int128>(12345678901234567890ull) * 10 + 1;
    EXPECT_NEAR(DBNumericToDouble(MakeNumeric(big, 0, 1, 21)), 1.2345678901234567890e20, 1e6);
}

TEST(NumericBcd, ToPackedDecimal) {
    // Zero comes out in a form of its own, 8 digits with 2 places and no sign bit, in place of the
    // precision 10, scale 5 and negative sign passed in.
    const TBcd zero = DBNumericToBcd(MakeNumeric(0, 5, 0, 10));
    EXPECT_EQ(zero.Precision, 8);
    EXPECT_EQ(zero.SignSpecialPlaces, 2);
    // 0x82 is the sign bit 0x80 plus 2 places. Digits are packed two to a byte from the high half,
    // so five digits are 12 34 50 with the last half byte left at zero.
    const TBcd five = DBNumericToBcd(MakeNumeric(12345, 2, 0, 5));
    EXPECT_EQ(five.Precision, 5);
    EXPECT_EQ(five.SignSpecialPlaces, 0x82);
    EXPECT_EQ(five.Fraction[0], 0x12);
    EXPECT_EQ(five.Fraction[1], 0x34);
    EXPECT_EQ(five.Fraction[2], 0x50);
    // Digits are aligned to the precision: 12345 in six places becomes 012345, which moves them by
    // half a byte compared with the case above.
    const TBcd six = DBNumericToBcd(MakeNumeric(12345, 2, 1, 6));
    EXPECT_EQ(six.SignSpecialPlaces, 2);
    EXPECT_EQ(six.Fraction[0], 0x01);
    EXPECT_EQ(six.Fraction[1], 0x23);
    EXPECT_EQ(six.Fraction[2], 0x45);
    EXPECT_EQ(six.Fraction[3], 0x00);
    // More digits than the precision: an overflow, not the low digits.
    EXPECT_THROW(DBNumericToBcd(MakeNumeric(12345, 0, 1, 3)), Exception);
}

TEST(NumericBcd, FromPackedDecimalAndOverflow) {
    TBcd bcd;
    bcd.Precision = 5;
    bcd.SignSpecialPlaces = 2;
    bcd.Fraction[0] = 0x12;
    bcd.Fraction[1] = 0x34;
    bcd.Fraction[2] = 0x50;
    DB_NUMERIC num{};
    BcdToDBNumeric(num, bcd);
    EXPECT_EQ(num.precision, 5);
    EXPECT_EQ(num.scale, 2);
    EXPECT_EQ(num.sign, 1);
    EXPECT_EQ(DBNumericToStr(num), "123.45");
    // 40 nines need more than 16 bytes.
    TBcd huge;
    huge.Precision = 40;
    for (int k = 0; k < 40; ++k) {
        SetBcdDigit(huge, k, 9);
    }
    DB_NUMERIC untouched{};
    // 77 is a marker: the overflow must be found before the destination is changed.
    untouched.precision = 77;
    try {
        BcdToDBNumeric(untouched, huge);
        FAIL() << "no overflow";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Numeric overflow");
    }
    EXPECT_EQ(untouched.precision, 77);
    // Round trip of the largest magnitude through the packed form.
    DB_NUMERIC largest{};
    largest.precision = 39;
    largest.sign = 1;
    std::memset(largest.val, 0xFF, 16);
    DB_NUMERIC back{};
    BcdToDBNumeric(back, DBNumericToBcd(largest));
    EXPECT_EQ(std::memcmp(back.val, largest.val, 16), 0);
}

// Random 128-bit magnitudes at every scale, checked against Python's int and decimal.
TEST(NumericOracle, TextAndDoubleMatchPythonDecimal) {
    std::mt19937_64 rng(20261212);
    std::vector<std::string> lines;
    std::vector<DB_NUMERIC> values;
    for (int i = 0; i < 400; ++i) {
        unsigned __int128 magnitude = (static_cast<unsigned __int128>(rng()) << 64) | rng();
        // The shift by 0 to 127 bits spreads the values over many lengths; without it nearly all
        // would have 38 or 39 digits.
        magnitude >>= rng() % 128;  // all magnitudes, from 0 up to 2^128 - 1
        const auto scale = static_cast<uint8_t>(rng() % 45);
        const auto sign = static_cast<uint8_t>(rng() % 2);
        values.push_back(MakeNumeric(magnitude, scale, sign));
        lines.push_back(U128ToString(magnitude) + " " + std::to_string(scale) + " " + std::to_string(sign));
    }
    // The precision of 100 keeps Python exact: scaleb and the minus round to the context
    // precision, and the default of 28 digits would cut values of up to 39. The 'f' format avoids
    // exponents, and zero is not negated, so no minus sign is expected on it.
    const auto output = test::RunPythonOracle(
        "import sys\n"
        "from decimal import Decimal, getcontext\n"
        "getcontext().prec = 100\n"
        "for line in sys.stdin:\n"
        "    v, s, g = (int(x) for x in line.split())\n"
        "    d = Decimal(v).scaleb(-s)\n"
        "    if g != 1 and v != 0: d = -d\n"
        "    print(format(d, 'f'), repr(float(d)))\n",
        lines);
    if (!output) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    ASSERT_EQ(output->size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const auto& line = (*output)[i];
        const auto space = line.find(' ');
        EXPECT_EQ(DBNumericToStr(values[i]), line.substr(0, space)) << lines[i];
        const double expected = std::stod(line.substr(space + 1));
        const double actual = DBNumericToDouble(values[i]);
        // The relative tolerance is a little under two units of 2^-52, room for small rounding
        // differences. For an expected zero the tolerance is zero too, so the result must be
        // exact.
        EXPECT_NEAR(actual, expected, std::fabs(expected) * 4e-16) << lines[i];
    }
}

// Day numbers and calendar dates against Python's date.toordinal on random dates.
TEST(DateOracle, DayNumbersMatchPythonOrdinals) {
    std::mt19937 rng(1899);
    // Edges come first: 1 and 3652059 are 0001-01-01 and 9999-12-31, 59 and 60 the end of February
    // in year 1, 365 and 366 its turn to year 2, DateDelta day zero of date-times, and 730119 the
    // last day of 1999.
    std::vector<int32_t> dayNumbers = {1, 2, 59, 60, 365, 366, DateDelta, DateDelta + 1, 730119, 3652059};
    for (int i = 0; i < 2000; ++i) {
        dayNumbers.push_back(static_cast<int32_t>(rng() % 3652059) + 1);
    }
    std::vector<std::string> lines;
    for (auto day : dayNumbers) {
        lines.push_back(std::to_string(day));
    }
    const auto output = test::RunPythonOracle(
        "import sys, datetime\n"
        "for line in sys.stdin:\n"
        "    d = datetime.date.fromordinal(int(line))\n"
        "    print(d.year, d.month, d.day, d.toordinal())\n",
        lines);
    if (!output) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    ASSERT_EQ(output->size(), dayNumbers.size());
    for (size_t i = 0; i < dayNumbers.size(); ++i) {
        int year = 0, month = 0, day = 0, ordinal = 0;
        ASSERT_EQ(std::sscanf((*output)[i].c_str(), "%d %d %d %d", &year, &month, &day, &ordinal), 4);
        const TDateParts parts = DayNumberToDate(dayNumbers[i]);
        EXPECT_EQ(parts.Year, year) << dayNumbers[i];
        EXPECT_EQ(parts.Month, month) << dayNumbers[i];
        EXPECT_EQ(parts.Day, day) << dayNumbers[i];
        // The opposite direction, then the same date counted from DateDelta: ordinal 730119
        // encodes as 730119 - 693594 = 36525.
        EXPECT_EQ(DateToDayNumber(year, month, day), ordinal);
        const auto encoded = TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month),
                                           static_cast<uint16_t>(day));
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, ordinal - DateDelta);
    }
}

struct EncodeDateCase {
    const char* Name;
    uint16_t Year, Month, Day;
    std::optional<double> Expected;
};

// 2000 is a leap year because 400 divides it; 1900 is not. Years run from 1 to 9999. Days count
// from 1899-12-30 as 0, so 2000-02-29 is 36526 + 31 + 28 = 36585, and 0001-01-01 comes out
// negative.
const EncodeDateCase kEncodeDateCases[] = {
    {"LeapDay2000", 2000, 2, 29, 36585.0},
    {"NoLeapDay1900", 1900, 2, 29, std::nullopt},
    {"YearZero", 0, 1, 1, std::nullopt},
    {"Year10000", 10000, 1, 1, std::nullopt},
    {"DayZeroOfDateTime", 1899, 12, 30, 0.0},
    {"Month13", 2020, 13, 1, std::nullopt},
    {"Day0", 2020, 1, 0, std::nullopt},
    {"April31", 2021, 4, 31, std::nullopt},
    {"FirstDay", 1, 1, 1, 1.0 - DateDelta},
};

class EncodeDate : public testing::TestWithParam<EncodeDateCase> {};

TEST_P(EncodeDate, Table) {
    const auto& c = GetParam();
    EXPECT_EQ(TryEncodeDate(c.Year, c.Month, c.Day), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Table, EncodeDate, testing::ValuesIn(kEncodeDateCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(EncodeTime, BoundsAndValue) {
    const auto last = TryEncodeTime(23, 59, 59, 999);
    ASSERT_TRUE(last.has_value());
    EXPECT_DOUBLE_EQ(*last, 86399999.0 / MSecsPerDay);
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0).has_value());
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0).has_value());
    EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0).has_value());
    EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000).has_value());
}

TEST(TimeStampRecord, ToDateTimeAndBack) {
    EXPECT_DOUBLE_EQ(TimeStampToDateTime(TDateTimeRec{43200000, DateDelta}), 0.5);
    // Before day zero the time counts away from zero: day -1 at noon is -1.5, not -0.5.
    EXPECT_DOUBLE_EQ(TimeStampToDateTime(TDateTimeRec{43200000, DateDelta - 1}), -1.5);
    EXPECT_THROW(TimeStampToDateTime(TDateTimeRec{-1, DateDelta}), Exception);
    try {
        // The message joins the raw fields as day, point, milliseconds, so '0.5' here is day 0 and
        // 5 ms, not half a day.
        TimeStampToDateTime(TDateTimeRec{5, 0});
        FAIL() << "day 0 accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "'0.5' is not a valid timestamp");
    }
    const TDateTimeRec back = DateTimeToDateTimeRec(-1.5);
    EXPECT_EQ(back.Date, DateDelta - 1);
    EXPECT_EQ(back.Time, 43200000);
    const TDateTimeRec rounded = DateTimeToDateTimeRec(1.0 + 1234.4 / MSecsPerDay);
    EXPECT_EQ(rounded.Date, DateDelta + 1);
    EXPECT_EQ(rounded.Time, 1234);
}

struct HexCase {
    const char* Name;
    const char* Text;
    int32_t Count;
    std::vector<uint8_t> Bytes;
};

// Conversion stops at the first bad pair and does not resume: 12zz34 yields just 0x12. The count
// is in bytes, so 1 takes two characters of 0102, and a count of 4 on AB ends at the terminator
// after one byte.
const HexCase kHexCases[] = {
    {"MixedCase", "0aFF", 2, {0x0A, 0xFF}},
    {"StopsAtCount", "0102", 1, {0x01}},
    // Characters between the digits and the capitals, and capitals past F, are no hex digits.
    {"CapitalGIsRejected", "0G", 1, {}},
    {"LowerGIsRejected", "0g", 1, {}},
    {"ColonIsRejected", "1:", 1, {}},
    {"StopsAtBadSecondPair", "12zz34", 3, {0x12}},
    {"StopsAtTerminator", "AB", 4, {0xAB}},
};

class HexToBin : public testing::TestWithParam<HexCase> {};

TEST_P(HexToBin, Table) {
    const auto& c = GetParam();
    std::vector<uint8_t> buffer(static_cast<size_t>(c.Count), 0xCC);
    const int32_t produced = HexToBinA(c.Text, buffer.data(), c.Count);
    ASSERT_EQ(produced, static_cast<int32_t>(c.Bytes.size()));
    buffer.resize(static_cast<size_t>(produced));
    EXPECT_EQ(buffer, c.Bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, HexToBin, testing::ValuesIn(kHexCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(HexToBin, RoundTripsBinToHex) {
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    std::string text(512, '\0');
    BinToHexA(bytes.data(), text.data(), 256);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(504), "FCFDFEFF");
    std::vector<uint8_t> back(256);
    EXPECT_EQ(HexToBinA(text.c_str(), back.data(), 256), 256);
    EXPECT_EQ(back, bytes);
}

TEST(Trim, InPlaceAndCopies) {
    char text[8] = "ab  ";
    EXPECT_EQ(StrTrimA(text, 4), 2);
    EXPECT_STREQ(text, "ab");
    char blanks[8] = "   ";
    EXPECT_EQ(StrTrimA(blanks, 3), 0);
    EXPECT_STREQ(blanks, "");
    // Zero characters at the end are trimmed like blanks, so the four units shrink to one.
    char16_t wide[8] = u"x \0 ";
    EXPECT_EQ(StrTrimW(wide, 4), 1);
    EXPECT_EQ(wide[1], 0);
    EXPECT_EQ(TrimmedStrA("a b \0\0", 6), "a b");
    EXPECT_EQ(TrimmedStrA("xy  ", -1), "xy");
    EXPECT_EQ(TrimmedStrW(u"  ", -1), u"");
    EXPECT_EQ(StrLenW(nullptr), 0u);
    EXPECT_EQ(StrLenW(u"abc"), 3u);
}

TEST(CompareStrings, CollationInCLocale) {
    const std::string saved = std::setlocale(LC_COLLATE, nullptr);
    std::setlocale(LC_ALL, "C");
    EXPECT_LT(CompareStrLA("abc", "abd", 3), 0);
    EXPECT_EQ(CompareStrLA("abc", "abc", 3), 0);
    EXPECT_GT(CompareStrLA("abc", "ab", 3), 0);
    EXPECT_LT(CompareStrLA("ab", "abc", 2), 0);  // a longer second string sorts after
    EXPECT_LT(CompareStrLA("B", "a", 1), 0);      // C collation: capitals first
    // Ignoring case turns the order of the letters around: B precedes a by code, 66 before 97, but
    // b follows A as text.
    EXPECT_EQ(CompareTextLA("HeLLo", "hello", 5), 0);
    EXPECT_GT(CompareTextLA("b", "A", 1), 0);
    EXPECT_EQ(CompareTextW(u"MiXeD", u"mixed"), 0);
    EXPECT_LT(CompareStrW(u"a", u"b"), 0);
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(CompareStrings, FieldNamesMatchAsTheLocaleComparisonDoes) {
    // SameFieldName answers plain ASCII names without the locale's conversions; its answer
    // must be the locale comparison's in every locale, the Turkish dotted i included.
    const struct {
        const char* A;
        const char* B;
    } pairs[] = {
        {"TABLE_CAT", "TABLE_CAT"}, {"table_cat", "TABLE_CAT"}, {"TABLE_CAT", "TABLE_SCHEM"},
        {"id", "ID"},               {"a b", "ab"},              {"a-b", "a_b"},
        {"x", "x "},                {"", ""},                   {"", "a"},
        {"\xC3\xA4", "\xC3\x84"},   {"\xC3\xA4x", "\xC3\x84X"}, {"\xC3\xA4", "a"},
        {"\xC4\xB0" "D", "id"},        {"ORDINAL_POSITION", "ordinal_position"},
    };
    // Copied into a string, since a later setlocale call may overwrite the buffer that the pointer
    // refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C", "C.UTF-8", "en_US.UTF-8", "tr_TR.UTF-8"}) {
        if (std::setlocale(LC_ALL, locale) == nullptr) {
            continue;  // not installed here
        }
        for (const auto& p : pairs) {
            // The expected answer comes from the locale comparison itself, as it can differ
            // between locales. SameFieldName must give it in both orders, and TextKeyLA must give
            // equal keys for just the pairs that compare equal.
            const bool expected = CompareTextLA(p.A, p.B, -1) == 0;
            EXPECT_EQ(SameFieldName(p.A, p.B), expected) << locale << ": " << p.A << " / " << p.B;
            EXPECT_EQ(SameFieldName(p.B, p.A), expected) << locale << ": " << p.B << " / " << p.A;
            EXPECT_EQ(TextKeyLA(p.A) == TextKeyLA(p.B), expected) << locale << ": " << p.A << " / " << p.B;
        }
    }
    // The key is the text in capitals as wide characters. The literal below is split before b
    // because the hex escape would otherwise take that letter as a further digit.
    if (std::setlocale(LC_ALL, "C.UTF-8") != nullptr) {
        // Plain characters around a multibyte one convert as the locale reads them.
        EXPECT_EQ(TextKeyLA("a\xC3\xA4" "b"), L"A\u00C4B");
        EXPECT_EQ(TextKeyLA("\xC3"), L"\u00C3");  // an invalid sequence keeps its byte
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(Bytes, SwapAndCopy) {
    EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
    char buffer[] = "abcdef";
    // The source comes first. Copying abcd two places up overlaps; a plain forward loop would read
    // bytes it had already written and give ababab.
    CopyBuffer(buffer, buffer + 2, 4);  // overlapping move
    EXPECT_STREQ(buffer, "ababcd");
    // Zero and negative counts copy nothing.
    CopyBuffer(buffer, buffer + 1, 0);
    CopyBuffer(buffer, buffer + 1, -3);
    EXPECT_STREQ(buffer, "ababcd");
}

}  // namespace
}  // namespace halvik
