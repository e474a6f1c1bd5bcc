/*
 * Tests packed decimals: rescaling to another precision and scale, digit queries, powers of ten
 * and conversion to and from 64-bit currency values. MakeBcd builds an input from plain digits,
 * and Digits reads a result back with its leading zeros, so the tests compare the stored layout
 * and not just the value. Tables of worked cases cover the edges, and a last test compares random
 * values with answers computed by a Python script.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "BaseTestTools.h"
#include "base/Bcd.h"
#include "base/Exceptions.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// Builds a packed decimal from its digit string (precision = length) and places.
TBcd MakeBcd(const std::string& digits, int places, bool negative = false) {
    TBcd bcd;
    bcd.Precision = static_cast<uint8_t>(digits.size());
    // Places and sign share this byte, so the sign is merged in as a bit and `places` must stay
    // below the flag bits.
    bcd.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? BcdSignBit : 0));
    for (size_t k = 0; k < digits.size(); ++k) {
        SetBcdDigit(bcd, static_cast<int>(k), static_cast<uint8_t>(digits[k] - '0'));
    }
    return bcd;
}

std::string Digits(const TBcd& bcd) {
    std::string text;
    for (int k = 0; k < bcd.Precision; ++k) {
        text += static_cast<char>('0' + GetBcdDigit(bcd, k));
    }
    return text;
}

// Unused digits must be zero because BcdIsZero looks at the digit bytes without regard to
// precision, so a leftover digit would make a zero value look non-zero.
bool NibblesBeyondPrecisionAreZero(const TBcd& bcd) {
    for (int k = bcd.Precision; k < MaxBcdDigits; ++k) {
        if (GetBcdDigit(bcd, k) != 0) {
            return false;
        }
    }
    return true;
}

// The first three values describe the input, `precision` and `scale` the target layout. The result
// counts as exact unless a non-zero digit is lost at either end.
struct NormalizeCase {
    const char* name;
    const char* digits;
    int places;
    bool negative;
    int precision, scale;
    std::string expectedDigits;
    bool expectedExact;
};

// "123456" with 3 places is 123.456; at precision 5 and scale 2 it becomes 123.45, cut and not
// rounded, so it is inexact. "12345" at precision 3 and scale 0 loses its leading 12 and keeps
// 345. Cutting only zeros, as in 123.400 to 123.4, stays exact.
const NormalizeCase kNormalizeCases[] = {
    {"CutFractionDigit", "123456", 3, false, 5, 2, "12345", false},
    {"WidenBothEnds", "123456", 3, false, 7, 4, "1234560", true},
    {"LoseLeadingDigits", "12345", 0, false, 3, 0, "345", false},
    {"ZeroFractionCutIsExact", "123400", 3, false, 4, 1, "1234", true},
    {"LeadingZerosCutIsExact", "00123", 0, false, 3, 0, "123", true},
    {"MoreIntegerDigits", "1205", 2, true, 8, 2, "00001205", true},
    {"SameLayoutKeepsDigits", "9999", 1, false, 4, 1, "9999", true},
    {"NegativeKeepsSignWhenAllCut", "000005", 6, true, 2, 0, "00", false},
    {"ToFullWidth", "1", 0, false, 64, 30, std::string(33, '0') + "1" + std::string(30, '0'), true},
};

class NormalizeBcdTable : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeBcdTable, RescalesAndReportsLoss) {
    const auto& c = GetParam();
    const TBcd in = MakeBcd(c.digits, c.places, c.negative);
    TBcd out;
    // Filling the output with ones first exposes whatever NormalizeBcd leaves unwritten: stale
    // digits would read as 15, and the sign and special bits would still be set.
    std::memset(static_cast<void*>(&out), 0xFF, sizeof out);
    EXPECT_EQ(NormalizeBcd(in, out, c.precision, c.scale), c.expectedExact);
    EXPECT_EQ(out.Precision, c.precision);
    EXPECT_EQ(BcdPlaces(out), c.scale);
    EXPECT_EQ(BcdIsNegative(out), c.negative);
    EXPECT_EQ((out.SignSpecialPlaces & BcdSpecialBit), 0);
    EXPECT_EQ(Digits(out), c.expectedDigits);
    EXPECT_TRUE(NibblesBeyondPrecisionAreZero(out));
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizeBcdTable, testing::ValuesIn(kNormalizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeBcd, RefusesImpossibleTargetsAndLeavesOutputAlone) {
    const TBcd in = MakeBcd("123", 1);
    TBcd out = MakeBcd("77", 0);
    // The pairs are more than 64 digits, a negative precision, a negative scale, and a scale
    // larger than the precision.
    for (auto [p, s] : {std::pair{65, 0}, std::pair{-1, 0}, std::pair{5, -1}, std::pair{3, 4}}) {
        EXPECT_FALSE(NormalizeBcd(in, out, p, s));
        EXPECT_EQ(Digits(out), "77");
        EXPECT_EQ(out.Precision, 2);
    }
}

TEST(NormalizeBcd, InPlaceAndMalformedPrecisionStayInBounds) {
    // Input and output are the same record here, so no digit may be overwritten before it is read.
    // 987.65 at precision 9 and scale 4 has five integer digits, 00987, followed by 6500.
    TBcd value = MakeBcd("98765", 2);
    EXPECT_TRUE(NormalizeBcd(value, value, 9, 4));
    EXPECT_EQ(Digits(value), "009876500");
    // A precision beyond the 64 nibbles must not read past the record.
    TBcd wild = MakeBcd("1", 0);
    wild.Precision = 200;
    wild.SignSpecialPlaces = 0x3F;
    TBcd out;
    NormalizeBcd(wild, out, 10, 2);
    EXPECT_TRUE(NibblesBeyondPrecisionAreZero(out));
    EXPECT_EQ(BcdSignificantDigits(wild), 1);
}

TEST(BcdQueries, CountDigitsScaleAndZero) {
    struct Case {
        const char* digits;
        int places;
        int significant, scale;
        bool integer, zero;
    };
    // Significant digits leave out zeros at both ends, and the scale leaves out trailing zeros of
    // the fraction: 12.30 has the digits 123 and scale 1, while 12.00 has scale 0 and counts as an
    // integer.
    const Case cases[] = {
        {"1230", 2, 3, 1, false, false},  // 12.30
        {"1200", 0, 2, 0, true, false},   // 1200
        {"1200", 2, 2, 0, true, false},   // 12.00
        {"105", 2, 3, 2, false, false},   // 1.05
        {"0005", 2, 1, 2, false, false},  // 0.05
        {"0000", 2, 0, 0, true, true},   {"", 0, 0, 0, true, true},
    };
    for (const auto& c : cases) {
        const TBcd bcd = MakeBcd(c.digits, c.places);
        EXPECT_EQ(BcdSignificantDigits(bcd), c.significant) << c.digits << "/" << c.places;
        EXPECT_EQ(BcdActualScale(bcd), c.scale) << c.digits << "/" << c.places;
        EXPECT_EQ(BcdIsInteger(bcd), c.integer) << c.digits << "/" << c.places;
        EXPECT_EQ(BcdIsZero(bcd), c.zero) << c.digits << "/" << c.places;
    }
    // Zero tests the digit bytes only; places above precision give scale 0.
    TBcd odd = MakeBcd("12", 0);
    odd.Precision = 0;
    EXPECT_FALSE(BcdIsZero(odd));
    TBcd overPlaced = MakeBcd("15", 0);
    overPlaced.SignSpecialPlaces = 3;
    EXPECT_EQ(BcdActualScale(overPlaced), 0);
}

// The expected values are written as products of 1e18 because the comparison is exact and each
// multiplication may round: 40 is taken as 18 + 18 + 4. An exponent of 400 exceeds the range of a
// double and gives infinity.
TEST(PowerOf10, ExactTableAndRepeatedProducts) {
    EXPECT_EQ(PowerOf10(0), 1.0);
    EXPECT_EQ(PowerOf10(18), 1e18);
    EXPECT_EQ(PowerOf10(19), 1e18 * 10.0);
    EXPECT_EQ(PowerOf10(40), 1e18 * 1e18 * 1e4);
    EXPECT_EQ(PowerOf10(36), 1e18 * 1e18);
    EXPECT_TRUE(std::isinf(PowerOf10(400)));
}

TEST(Currency, RoundTripsAndRefusesOverflow) {
    // Currency values count ten-thousandths, which is why the decimal has 4 places. INT64_MIN is
    // included because its magnitude does not fit a positive int64_t.
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-12345678}, INT64_MAX, INT64_MIN}) {
        const TBcd bcd = CurrToBcd(v);
        EXPECT_EQ(bcd.Precision, 32);
        EXPECT_EQ(BcdPlaces(bcd), 4);
        EXPECT_EQ(BcdToCurr(bcd), v);
    }
    EXPECT_EQ(BcdToCurr(MakeBcd("123456", 5)), 12346);  // 1.23456 rounds to 1.2346
    EXPECT_EQ(BcdToCurr(MakeBcd("123454", 5, true)), -12345);
    EXPECT_EQ(BcdToCurr(MakeBcd("7", 0)), 70000);
    // These digits are 2^63, one more than INT64_MAX, so the positive value must throw while the
    // negative one is exactly INT64_MIN.
    EXPECT_THROW(BcdToCurr(MakeBcd("9223372036854775808", 4)), EArgumentOutOfRangeException);
    EXPECT_EQ(BcdToCurr(MakeBcd("9223372036854775808", 4, true)), INT64_MIN);
    EXPECT_THROW(BcdToCurr(MakeBcd(std::string(40, '9'), 0)), EArgumentOutOfRangeException);
}

// Random values, precisions and scales against Python's decimal module.
TEST(NormalizeBcd, MatchesPythonDecimalOnRandomValues) {
    if (!test::HaveProgram(test::Python)) {
        GTEST_SKIP() << "needs " << test::Python;
    }
    // The fixed seed repeats the same samples on each run, so a failure can be reproduced.
    std::mt19937 rng(20261212);
    struct Sample {
        std::string digits;
        int places;
        bool negative;
        int p, s;
    };
    std::vector<Sample> samples;
    std::ostringstream input;
    for (int i = 0; i < 600; ++i) {
        Sample x;
        const int precision = 1 + static_cast<int>(rng() % 64);
        // Places may equal the precision, which leaves a pure fraction with no integer digits.
        x.places = static_cast<int>(rng() % (precision + 1));
        // A zero is chosen outright a third of the time and by the second draw in a tenth of the
        // rest, so about 40% of the digits are zero.
        for (int k = 0; k < precision; ++k) {
            // Runs of zeros are common in real data and at the edges of the rules.
            x.digits += (rng() % 3 == 0) ? '0' : static_cast<char>('0' + rng() % 10);
        }
        x.negative = rng() % 2;
        x.p = 1 + static_cast<int>(rng() % 64);
        x.s = static_cast<int>(rng() % (x.p + 1));
        input << (x.negative ? "-" : "") << x.digits << " " << x.places << " " << x.p << " " << x.s << "\n";
        samples.push_back(x);
    }
    // The context precision of 300 keeps Decimal from rounding or refusing: 64 digits rescaled to
    // as many as 64 places need far more than the default 28. The script works on the magnitude
    // only, cuts with ROUND_DOWN and keeps the low p digits by the modulo on overflow.
    const char* script = R"PY(
import sys
from decimal import Decimal, getcontext, ROUND_DOWN
getcontext().prec = 300
for line in sys.stdin:
    text, places, p, s = line.split()
    places, p, s = int(places), int(p), int(s)
    neg = text.startswith('-')
    digits = text.lstrip('-')
    v = Decimal(int(digits)).scaleb(-places)
    t = v.quantize(Decimal(1).scaleb(-s), rounding=ROUND_DOWN)
    exact = t == v
    units = int(t.scaleb(s))
    if units >= 10 ** p:
        exact = False
        units %= 10 ** p
    n = v.normalize()
    sig = 0 if v == 0 else len(n.as_tuple().digits)
    scale = 0 if v == 0 else max(0, -n.as_tuple().exponent)
    print(str(units).zfill(p), int(exact), sig, scale, int(v == v.to_integral_value()))
)PY";
    const auto output = test::RunPython(script, input.str());
    ASSERT_TRUE(output.has_value());
    const auto lines = test::SplitLines(*output);
    // The samples and answers are matched by position, so a missing line must stop the test before
    // the loop indexes `lines`.
    ASSERT_EQ(lines.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& x = samples[i];
        std::istringstream expected(lines[i]);
        std::string digits;
        int exact, significant, scale, integer;
        expected >> digits >> exact >> significant >> scale >> integer;
        const TBcd in = MakeBcd(x.digits, x.places, x.negative);
        TBcd out;
        const bool gotExact = NormalizeBcd(in, out, x.p, x.s);
        SCOPED_TRACE(x.digits + " places " + std::to_string(x.places) + " -> " + std::to_string(x.p) + "," +
                     std::to_string(x.s));
        EXPECT_EQ(Digits(out), digits);
        EXPECT_EQ(gotExact, exact == 1);
        // The sign must survive even when every remaining digit is zero.
        EXPECT_EQ(BcdIsNegative(out), x.negative);
        EXPECT_EQ(BcdSignificantDigits(in), significant);
        EXPECT_EQ(BcdActualScale(in), scale);
        EXPECT_EQ(BcdIsInteger(in), integer == 1);
    }
}

}  // namespace
}  // namespace halvik
