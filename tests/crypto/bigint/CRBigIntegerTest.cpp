/*
 * Checks big integers tied to the data-access unit: values read from decimal records, the
 * exceptions raised on bad input, and the random source behind primality tests. Two tables drive
 * the parameterised tests, and each row's Name becomes part of a test name, so it must be unique
 * and alphanumeric. The unit stays with a value through arithmetic and decides which kind of
 * exception a failure raises.
 */
#include "crypto/bigint/CRBigInteger.h"

#include "crypto/ScError.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace halvik {
namespace {

// Digits packs two decimal digits per byte, high nibble first. With Precision 5, the bytes 0x12
// 0x34 0x50 read as 12345 and the last nibble is left out.
struct TBcdCase {
    const char* Name;
    uint8_t Precision;
    uint8_t SignPlaces;
    std::vector<uint8_t> Digits;
    const char* Decimal;
};

void PrintTo(const TBcdCase& c, std::ostream* os) { *os << c.Name; }

const TBcdCase BcdCases[] = {
    {"OddPrecision", 5, 0, {0x12, 0x34, 0x50}, "12345"},
    {"EvenPrecision", 4, 0, {0x12, 0x34}, "1234"},
    {"TwoChunks", 20, 0, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "10000000000000000000"},
    {"SignAndPlacesIgnored", 5, 0x82, {0x12, 0x34, 0x50}, "12345"},
    {"PrecisionZero", 0, 0, {0x99}, "0"},
    {"DigitsBeyondPrecisionIgnored", 3, 0, {0x12, 0x39, 0x99}, "123"},
    {"SixtyFourDigits", 64, 0, std::vector<uint8_t>(32, 0x99), "9999999999999999999999999999999999999999999999999999999999999999"},
    // A precision past the record's 64 digits reads the 64 it has, nothing beyond.
    {"PrecisionAboveRecord", 200, 0, std::vector<uint8_t>(32, 0x11), "1111111111111111111111111111111111111111111111111111111111111111"},
    // Nibbles above 9 add their value like digits: 0x1F reads as 1*10 + 15.
    {"NibbleAboveNine", 2, 0, {0x1F}, "25"},
};

class CRBigIntegerBcd : public testing::TestWithParam<TBcdCase> {};

TEST_P(CRBigIntegerBcd, ReadsAllDigits) {
    const auto& c = GetParam();
    TBcd bcd;
    bcd.Precision = c.Precision;
    bcd.SignSpecialPlaces = c.SignPlaces;
    // The copy checks no bound, so a row may list at most the 32 bytes that hold the record's 64
    // digits.
    std::copy(c.Digits.begin(), c.Digits.end(), bcd.Fraction);
    const TBigInteger v = CreateFromBcd(bcd);
    EXPECT_EQ(v.ToString(), c.Decimal);
    // Addresses are compared: the value must refer to the unit object itself, not to an equal one.
    EXPECT_EQ(&v.Unit(), &CRBigIntegerUnit());
}

INSTANTIATE_TEST_SUITE_P(Records, CRBigIntegerBcd, testing::ValuesIn(BcdCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The data-access unit raises plain exceptions with the texts, never EScError; results
// keep the unit of the value that made them.
struct TCRFailureCase {
    const char* Name;
    // Holds the failing call until the test invokes it, so the exception arises inside the try
    // block and not while the table is being built.
    std::function<void()> Body;
    const char* Text;
};

void PrintTo(const TCRFailureCase& c, std::ostream* os) { *os << c.Name; }

TBigInteger CR(int64_t v) { return TBigInteger::CreateFromInt64(v, CRBigIntegerUnit()); }

// DerivedValueKeepsUnit fails on 3 + 4 - 10 = -3, a value two operations away from the ones
// created with the unit. NoInverse works because 2 and 4 share the factor 2.
const TCRFailureCase CRFailureCases[] = {
    {"NoInverse", [] { CR(2).ModInverse(CR(4)); }, "The BigInteger value has no inverse"},
    {"Radix", [] { CR(5).ToStringRadix(40); }, "Radix must be in following range: [2..36]"},
    {"BadText", [] { TBigInteger::CreateFromString("12G", 16, CRBigIntegerUnit()); },
     "Invalid input arguments"},
    {"MinusZero", [] { TBigInteger::CreateFromString("-0", 16, CRBigIntegerUnit()); },
     "Value negative underflow"},
    {"NegativeBitCount", [] { CR(-1).BitCount(); }, "Value negative underflow"},
    {"NegativeExponent", [] { CR(2).ModPow(CR(-1), CR(7)); }, "Only positive exponent is allowed"},
    {"DerivedValueKeepsUnit", [] { CR(3).Add(CR(4)).Subtract(CR(10)).GetBytes(); },
     "Value negative underflow"},
    {"UnpreparedModulus", [] { CR(3).MultiplyMod(CR(4), CR(11)); }, "Invalid input arguments"},
    {"MissingSource", [] { CR(3).GenerateRandomBits(8, nullptr); }, "Internal Error"},
};

class CRBigIntegerFailure : public testing::TestWithParam<TCRFailureCase> {};

TEST_P(CRBigIntegerFailure, PlainExceptionWithText) {
    const auto& c = GetParam();
    try {
        c.Body();
        ADD_FAILURE() << "no exception";
    } catch (const EScError& e) {
        // Handlers are tried in order, so EScError is caught first and cannot pass as a plain
        // exception that happens to have the right text.
        ADD_FAILURE() << "EScError from the data-access unit: " << e.what();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.Text);
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, CRBigIntegerFailure, testing::ValuesIn(CRFailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CRBigInteger, PrimalityUsesItsOwnSource) {
    ASSERT_NE(CRBigIntegerRandom(), nullptr);
    EXPECT_NE(CRBigIntegerRandom(), ScBigIntegerRandom());
    // The value is 2^127 - 1, a known Mersenne prime, so any answer but true is an error.
    EXPECT_TRUE(TBigInteger::CreateFromString("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 16, CRBigIntegerUnit())
                    .IsProbablePrime(10));
}

}  // namespace
}  // namespace halvik
