/*
 * Checks conversions from numeric types to other numbers, text, raw bytes and heap buffers, mostly
 * from tables of cases. A case holds its source as raw storage bytes with a pair of type codes;
 * the test converts it into a prefilled buffer and compares the status and what was stored. The
 * prefill tells an untouched destination from one that received a value. After the tables come
 * tests of buffer ownership in heap slots, then round trips through text over random bit patterns,
 * which fixed seeds make repeatable.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "dataaccess/storage/StringHeap.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;

// A source value in its storage form, up to 34 bytes.
struct TValue {
    // A byte array promises no alignment, so values go in and out through memcpy. Bytes beyond the
    // value stay zero.
    uint8_t Bytes[34] = {};
};

// The type is named at the call, as in Of<int16_t>(300): deduced from the literal it would be int,
// and four bytes would be stored instead of two.
template <class T>
TValue Of(T v) {
    TValue value;
    std::memcpy(value.Bytes, &v, sizeof v);
    return value;
}

// Goes through the same digit form as the converters' text functions: the text is parsed into
// digits, which are packed into a TBcd. The text uses a point whatever separator a case sets for
// its output.
TValue Decimal(const char* text) {
    TDecimalDigits d;
    EXPECT_EQ(DecimalFromText(text, '.', d), TDecimalReadResult::drOk) << text;
    TValue value;
    const TBcd bcd = PackBcd(d);
    std::memcpy(value.Bytes, &bcd, sizeof bcd);
    return value;
}

// Copies the 10 bytes of the x87 extended format. A long double object is larger, and Of would
// copy its padding too.
TValue Extended(long double v) {
    TValue value;
    std::memcpy(value.Bytes, &v, 10);
    return value;
}

// The destination read back as a 64-bit integer (integers, dtBCD, dtBoolean), a double
// (floats) or a decimal text (dtFMTBCD).
struct TStored {
    int64_t Integer = 0;
    double Float = 0;
    std::string Decimal;
};

// Reads just the width of the destination type, as the rest of the buffer still holds the prefill.
// Narrow signed types are sign-extended, so -128 in one byte compares equal to -128 in the case.
TStored ReadBack(uint16_t dest, const uint8_t* bytes) {
    TStored s;
    switch (dest) {
        case dtInt8: s.Integer = static_cast<int8_t>(bytes[0]); break;
        case dtUInt8: s.Integer = bytes[0]; break;
        case dtInt16: case dtBoolean: { int16_t v; std::memcpy(&v, bytes, 2); s.Integer = v; break; }
        case dtUInt16: { uint16_t v; std::memcpy(&v, bytes, 2); s.Integer = v; break; }
        case dtInt32: { int32_t v; std::memcpy(&v, bytes, 4); s.Integer = v; break; }
        case dtUInt32: { uint32_t v; std::memcpy(&v, bytes, 4); s.Integer = v; break; }
        // An unsigned 64-bit value is read into the signed field bit for bit, so a case expecting
        // 1E19 casts it to int64_t. For dtBCD this is the stored integer, the value times 10000.
        case dtInt64: case dtUInt64: case dtBCD: std::memcpy(&s.Integer, bytes, 8); break;
        case dtSingle: { float v; std::memcpy(&v, bytes, 4); s.Float = v; break; }
        case dtFloat: case dtCurrency: std::memcpy(&s.Float, bytes, 8); break;
        // Starts from 0 because just 10 of the object's bytes are overwritten.
        case dtExtended: { long double v = 0; std::memcpy(&v, bytes, 10); s.Float = static_cast<double>(v); break; }
        case dtFMTBCD: { TBcd b; std::memcpy(&b, bytes, sizeof b); s.Decimal = DecimalToText(UnpackBcd(b), '.'); break; }
        default: break;
    }
    return s;
}

// One conversion and its outcome. Of the three expected values the test compares the one that
// suits Dest; the others are placeholders.
struct TNumberCase {
    const char* Name;
    uint16_t Source;
    TValue Value;
    uint16_t Dest;
    // For dtFMTBCD this is the precision, the number of digits allowed. With precision 5 and scale
    // 2, the value 1234 is too large and is stored as 999.99. For dtBCD a non-zero length puts
    // scale 0 into force: 2.5 becomes 20000 with length 1, but stays 25000 with length 0.
    int32_t DestLen;
    // Decimals beyond the scale are cut, not rounded: 1.25 at scale 1 is stored as 1.2, and 0.125
    // at scale 2 as 0.12. The status is then csInvalidValueScale.
    int32_t DestScale;
    // With true, a failed conversion still stores the nearest or cut value next to its status.
    bool Ignore;
    TConvertStatus Status;
    // False means that no byte of the destination may change. It is a field of its own because it
    // does not follow from Ignore: the 1E15 into dtBCD case stores a limit without it.
    bool Written;
    // A true boolean is expected as -1 when stored as dtBoolean, but as 1 when converted to an
    // integer.
    int64_t Integer;      // integer, dtBCD and dtBoolean destinations
    // Compared exactly. For dtSingle the expectation is a float widened to double, since the
    // double 3.4e38 differs from the float nearest to it.
    double Float;         // floating destinations
    const char* Decimal;  // dtFMTBCD destinations
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Out-of-range values with Ignore clamp to the nearest limit, but some store 0: 300 into Int8
// gives 127, while UInt64 values with the top bit set give 0. Floats behave alike: 40000 into
// Int16 gives 32767, 1e30 gives 0. A lost fraction has its own status, and the range is judged
// after the cut: 127.5 fits Int8 as 127, 128.0 does not. dtBCD has four decimals in a 64-bit
// integer, so whole numbers fit up to 922337203685477 on either side of zero.
const TNumberCase kNumberCases[] = {
    // integer sources (the integer range rule)
    {"Int16ClampHigh", dtInt16, Of<int16_t>(300), dtInt8, 0, 0, true, csValueOutOfRange, true, 127, 0, nullptr},
    {"Int16ClampLow", dtInt16, Of<int16_t>(-300), dtInt8, 0, 0, true, csValueOutOfRange, true, -128, 0, nullptr},
    {"Int16NotStored", dtInt16, Of<int16_t>(300), dtInt8, 0, 0, false, csValueOutOfRange, false, 0, 0, nullptr},
    {"Int8NegativeToUnsigned", dtInt8, Of<int8_t>(-1), dtUInt8, 0, 0, true, csValueOutOfRange, true, 0, 0, nullptr},
    {"UInt64TopBitToInt64", dtUInt64, Of<uint64_t>(uint64_t{1} << 63), dtInt64, 0, 0, true, csValueOutOfRange, true, 0, 0, nullptr},
    {"UInt64MaxToInt8", dtUInt64, Of<uint64_t>(UINT64_MAX), dtInt8, 0, 0, true, csValueOutOfRange, true, 0, 0, nullptr},
    {"UInt64SmallToInt8", dtUInt64, Of<uint64_t>(300), dtInt8, 0, 0, true, csValueOutOfRange, true, 127, 0, nullptr},
    {"Int32Widens", dtInt32, Of<int32_t>(-5), dtInt64, 0, 0, false, csSuccess, true, -5, 0, nullptr},
    {"Int64ToBcdLimit", dtInt64, Of<int64_t>(-922337203685478), dtBCD, 0, 0, true, csValueOutOfRange, true, -9223372036854770000, 0, nullptr},
    {"Int64ToBcdEdge", dtInt64, Of<int64_t>(-922337203685477), dtBCD, 0, 0, false, csSuccess, true, -9223372036854770000, 0, nullptr},
    {"UInt64MaxToFloat", dtUInt64, Of<uint64_t>(UINT64_MAX), dtFloat, 0, 0, false, csSuccess, true, 0, 18446744073709551616.0, nullptr},
    {"Int32ToBoolean", dtInt32, Of<int32_t>(2), dtBoolean, 0, 0, false, csSuccess, true, -1, 0, nullptr},
    // A precision counts the digits the value needs: 1000 does not fit NUMERIC(1,0).
    {"Int32ThousandIntoPrecisionOne", dtInt32, Of<int32_t>(1000), dtFMTBCD, 1, 0, true, csValueOutOfRange, true, 0, 0, "9"},
    {"Int32IntoPrecisionFour", dtInt32, Of<int32_t>(1234), dtFMTBCD, 4, 0, false, csSuccess, true, 0, 0, "1234"},
    {"Int32NegativeNines", dtInt32, Of<int32_t>(-123), dtFMTBCD, 2, 0, true, csValueOutOfRange, true, 0, 0, "-99"},
    {"Int32NinesWithScale", dtInt32, Of<int32_t>(1234), dtFMTBCD, 5, 2, true, csValueOutOfRange, true, 0, 0, "999.99"},
    {"Int32FitsWithScale", dtInt32, Of<int32_t>(123), dtFMTBCD, 5, 2, false, csSuccess, true, 0, 0, "123"},
    // boolean sources
    {"TrueIsOne", dtBoolean, Of<int16_t>(2), dtInt32, 0, 0, false, csSuccess, true, 1, 0, nullptr},
    {"TrueIntoBcd", dtBoolean, Of<int16_t>(-1), dtBCD, 0, 0, false, csSuccess, true, 10000, 0, nullptr},
    {"TrueIntoPrecisionZero", dtBoolean, Of<int16_t>(-1), dtFMTBCD, 0, 2, true, csValueOutOfRange, true, 0, 0, "000000.00"},
    {"FalseIntoPrecisionZero", dtBoolean, Of<int16_t>(0), dtFMTBCD, 0, 2, false, csSuccess, true, 0, 0, "0"},
    // floating-point sources
    {"FloatOverInt8", dtFloat, Of<double>(128.0), dtInt8, 0, 0, true, csValueOutOfRange, true, 127, 0, nullptr},
    {"FloatFractionCut", dtFloat, Of<double>(127.5), dtInt8, 0, 0, true, csFractionTruncated, true, 127, 0, nullptr},
    {"FloatFractionNotStored", dtFloat, Of<double>(127.5), dtInt8, 0, 0, false, csFractionTruncated, false, 0, 0, nullptr},
    {"FloatBeyond64BitsStoresZero", dtFloat, Of<double>(1e30), dtInt16, 0, 0, true, csValueOutOfRange, true, 0, 0, nullptr},
    {"FloatInsideClamps", dtFloat, Of<double>(40000.0), dtInt16, 0, 0, true, csValueOutOfRange, true, 32767, 0, nullptr},
    {"SingleIntoUInt16", dtSingle, Of<float>(40000.0f), dtUInt16, 0, 0, false, csSuccess, true, 40000, 0, nullptr},
    {"FloatNegativeHalfUnsigned", dtFloat, Of<double>(-0.5), dtUInt8, 0, 0, true, csFractionTruncated, true, 0, 0, nullptr},
    {"Float2Pow63ToInt64", dtFloat, Of<double>(9223372036854775808.0), dtInt64, 0, 0, true, csValueOutOfRange, true, 0, 0, nullptr},
    {"Float1e19ToUInt64", dtFloat, Of<double>(1e19), dtUInt64, 0, 0, false, csSuccess, true, static_cast<int64_t>(10000000000000000000ull), 0, nullptr},
    {"Float2Pow64ToUInt64", dtFloat, Of<double>(18446744073709551616.0), dtUInt64, 0, 0, false, csValueOutOfRange, false, 0, 0, nullptr},
    // NaN is out of range for every integer and decimal destination.
    {"NaNIntoInt32", dtFloat, Of<double>(kNaN), dtInt32, 0, 0, true, csValueOutOfRange, true, 0, 0, nullptr},
    {"NaNIntoBcd", dtFloat, Of<double>(kNaN), dtBCD, 0, 0, false, csValueOutOfRange, false, 0, 0, nullptr},
    {"NaNIntoFmtBcd", dtFloat, Of<double>(kNaN), dtFMTBCD, 0, 0, false, csValueOutOfRange, false, 0, 0, nullptr},
    {"NaNIsTrue", dtFloat, Of<double>(kNaN), dtBoolean, 0, 0, false, csSuccess, true, -1, 0, nullptr},
    {"FloatIntoSingleOver", dtFloat, Of<double>(3.5e38), dtSingle, 0, 0, true, csValueOutOfRange, true, 0, static_cast<double>(3.4e38f), nullptr},
    {"FloatIntoSingleLimit", dtFloat, Of<double>(3.4e38), dtSingle, 0, 0, false, csSuccess, true, 0, static_cast<double>(3.4e38f), nullptr},
    {"ExtendedOverflowsDouble", dtExtended, Extended(1e400L), dtFloat, 0, 0, false, csSuccess, true, 0, INFINITY, nullptr},
    {"FloatToBcdFraction", dtFloat, Of<double>(1.23456), dtBCD, 0, 0, true, csFractionTruncated, true, 12345, 0, nullptr},
    {"FloatToBcdScale", dtFloat, Of<double>(2.5), dtBCD, 0, 0 - 0, true, csSuccess, true, 25000, 0, nullptr},
    {"FloatToBcdScaleZero", dtFloat, Of<double>(2.5), dtBCD, 1, 0, true, csInvalidValueScale, true, 20000, 0, nullptr},
    {"FloatToBcdScaleZeroNegative", dtFloat, Of<double>(-2.5), dtBCD, 1, 0, true, csInvalidValueScale, true, -20000, 0, nullptr},
    {"FloatToBcdRange", dtFloat, Of<double>(1e20), dtBCD, 0, 0, true, csValueOutOfRange, true, 9223372036854770000, 0, nullptr},
    {"FloatToBcdExact", dtFloat, Of<double>(1.00005), dtBCD, 0, 0, false, csFractionTruncated, false, 0, 0, nullptr},
    {"CurrencyToBcdTolerance", dtCurrency, Of<double>(1.000005), dtBCD, 0, 0, false, csSuccess, true, 10000, 0, nullptr},
    {"CurrencyToBcdReports", dtCurrency, Of<double>(1.00005), dtBCD, 0, 0, false, csFractionTruncated, false, 0, 0, nullptr},
    {"FloatToFmtBcd", dtFloat, Of<double>(0.1), dtFMTBCD, 5, 2, false, csSuccess, true, 0, 0, "0.1"},
    {"SingleToFmtBcdScale", dtSingle, Of<float>(0.1f), dtFMTBCD, 5, 2, false, csSuccess, true, 0, 0, "0.1"},
    {"SingleToFmtBcdCut", dtSingle, Of<float>(0.125f), dtFMTBCD, 5, 2, true, csInvalidValueScale, true, 0, 0, "0.12"},
    {"FloatToFmtBcdUnbounded", dtFloat, Of<double>(-1.5e20), dtFMTBCD, 0, 0, false, csSuccess, true, 0, 0, "-150000000000000000000"},
    // decimal sources
    {"BcdToInt32", dtBCD, Of<int64_t>(12345), dtInt32, 0, 0, true, csFractionTruncated, true, 1, 0, nullptr},
    {"BcdNegativeHalfToUInt8", dtBCD, Of<int64_t>(-15000), dtUInt8, 0, 0, true, csFractionTruncated, true, 0, 0, nullptr},
    {"BcdNegativeToUInt64", dtBCD, Of<int64_t>(-20000), dtUInt64, 0, 0, true, csValueOutOfRange, true, 0, 0, nullptr},
    {"BcdToBooleanHalf", dtBCD, Of<int64_t>(5000), dtBoolean, 0, 0, true, csFractionTruncated, true, 0, 0, nullptr},
    {"BcdToFloat", dtBCD, Of<int64_t>(-12345), dtFloat, 0, 0, false, csSuccess, true, 0, -1.2345, nullptr},
    {"BcdScaleRule", dtBCD, Of<int64_t>(12345), dtBCD, 0, 2, true, csInvalidValueScale, true, 12300, 0, nullptr},
    {"BcdScaleRuleNegative", dtBCD, Of<int64_t>(-12345), dtBCD, 0, 2, true, csInvalidValueScale, true, -12300, 0, nullptr},
    {"BcdToFmtBcdUnbounded", dtBCD, Of<int64_t>(15000), dtFMTBCD, 0, 0, false, csSuccess, true, 0, 0, "1.5000"},
    {"BcdToFmtBcdScaleZero", dtBCD, Of<int64_t>(15000), dtFMTBCD, 5, 0, true, csInvalidValueScale, true, 0, 0, "1"},
    {"FmtBcdToInt16", dtFMTBCD, Decimal("123.45"), dtInt16, 0, 0, true, csFractionTruncated, true, 123, 0, nullptr},
    // An integer part beyond 64 bits is a status, not an exception.
    {"FmtBcdHugeToInt64", dtFMTBCD, Decimal("1E20"), dtInt64, 0, 0, false, csValueOutOfRange, false, 0, 0, nullptr},
    {"FmtBcdNegativeToUInt64", dtFMTBCD, Decimal("-1.5"), dtUInt64, 0, 0, false, csValueOutOfRange, false, 0, 0, nullptr},
    {"FmtBcdToBcdFraction", dtFMTBCD, Decimal("1.23456"), dtBCD, 0, 0, true, csFractionTruncated, true, 12345, 0, nullptr},
    {"FmtBcdToBcdLimit", dtFMTBCD, Decimal("1E15"), dtBCD, 0, 0, false, csValueOutOfRange, true, INT64_MAX, 0, nullptr},
    {"FmtBcdToBcdScale", dtFMTBCD, Decimal("1.25"), dtBCD, 0, 1, true, csInvalidValueScale, true, 12000, 0, nullptr},
    {"FmtBcdScaleCut", dtFMTBCD, Decimal("12.5"), dtFMTBCD, 3, 0, true, csInvalidValueScale, true, 0, 0, "12"},
    {"FmtBcdPrecision", dtFMTBCD, Decimal("1234"), dtFMTBCD, 3, 0, true, csValueOutOfRange, true, 0, 0, "999"},
    {"FmtBcdNinesBelowOne", dtFMTBCD, Decimal("5"), dtFMTBCD, 2, 3, true, csValueOutOfRange, true, 0, 0, "0.999"},
    {"FmtBcdHundredNeedsThreeDigits", dtFMTBCD, Decimal("100"), dtFMTBCD, 2, 0, true, csValueOutOfRange, true, 0, 0, "99"},
    {"FmtBcdToSingleInfinity", dtFMTBCD, Decimal("1E40"), dtSingle, 0, 0, false, csSuccess, true, 0, INFINITY, nullptr},
    {"FmtBcdToFloatExact", dtFMTBCD, Decimal("0.1"), dtFloat, 0, 0, false, csSuccess, true, 0, 0.1, nullptr},
};

class NumberConverters : public testing::TestWithParam<TNumberCase> {};

// Runs one case and checks the status first, then either that nothing was written or that the
// right value was.
TEST_P(NumberConverters, StatusAndStoredValue) {
    const auto& c = GetParam();
    uint8_t dest[34];
    std::memset(dest, 0xA5, sizeof dest);
    // A copy of the whole prefilled buffer, so that even a single stray byte in a conversion that
    // should store nothing is noticed.
    uint8_t before[34];
    std::memcpy(before, dest, sizeof dest);
    TConvertInfo info = Info(c.Value.Bytes, dest, c.DestLen, c.Ignore);
    info.DestScale = c.DestScale;
    EXPECT_EQ(Convert(c.Source, c.Dest, info), c.Status);
    if (!c.Written) {
        EXPECT_EQ(std::memcmp(dest, before, sizeof dest), 0) << "destination written";
        return;
    }
    const TStored stored = ReadBack(c.Dest, dest);
    // Decimals are compared as text, which also checks the stored scale: 1.5 from dtBCD must read
    // "1.5000".
    if (c.Dest == dtFMTBCD) {
        EXPECT_EQ(stored.Decimal, c.Decimal);
    } else if (c.Dest == dtSingle || c.Dest == dtFloat || c.Dest == dtCurrency || c.Dest == dtExtended) {
        EXPECT_EQ(stored.Float, c.Float);
    } else {
        EXPECT_EQ(stored.Integer, c.Integer);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, NumberConverters, testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- numbers into text ----------------------------------------------------------------------

struct TNumberTextCase {
    const char* Name;
    uint16_t Source;
    TValue Value;
    // Room in characters, without the terminator. When a number does not fit, the status tells
    // what was lost: 123.456 in 5 characters loses decimals and is csFractionTruncated, in 2
    // characters it loses whole digits and is csValueOverflow.
    int32_t DestLen;
    // Pads the decimals with zeros: a dtBCD value of 1.5 with scale 4 is written "1.5000". With 0
    // the trailing zeros go, and -12.0000 is written "-12".
    int32_t SourceScale;
    char Separator;
    bool Ignore;
    TConvertStatus Status;
    const char* Text;  // null: nothing written
};

// Doubles and reals change to exponent form at different sizes: 1E14 is still written out as a
// double and 1E15 is not, while a real changes at 1E10. On the small side 0.00001 is the last
// power of ten a double writes out, and 1E-4 the last for a real. Shortest digits may differ from
// the exact value: the real 1073741824 is written "1073741800", because the eight digits 10737418
// are enough to read it back. Negative zero loses its sign.
const TNumberTextCase kNumberTextCases[] = {
    {"Int64Minimum", dtInt64, Of<int64_t>(INT64_MIN), 30, 0, '.', false, csSuccess, "-9223372036854775808"},
    {"Int32Overflow", dtInt32, Of<int32_t>(-5), 1, 0, '.', false, csValueOverflow, nullptr},
    {"Int32OverflowCut", dtInt32, Of<int32_t>(-5), 1, 0, '.', true, csValueOverflow, "-"},
    {"UInt64Max", dtUInt64, Of<uint64_t>(UINT64_MAX), 30, 0, '.', false, csSuccess, "18446744073709551615"},
    {"TrueIsOne", dtBoolean, Of<int16_t>(-1), 5, 0, '.', false, csSuccess, "1"},
    {"TrueNoRoom", dtBoolean, Of<int16_t>(-1), 0, 0, '.', true, csValueOverflow, ""},
    {"FloatFraction", dtFloat, Of<double>(123.456), 5, 0, ',', true, csFractionTruncated, "123,4"},
    {"FloatOverflow", dtFloat, Of<double>(123.456), 2, 0, ',', true, csValueOverflow, "12"},
    {"FloatExponentFraction", dtFloat, Of<double>(1.5e20), 3, 0, '.', true, csFractionTruncated, "1.5"},
    {"Float1e15", dtFloat, Of<double>(1e15), 30, 0, '.', false, csSuccess, "1E15"},
    {"Float1e14", dtFloat, Of<double>(1e14), 30, 0, '.', false, csSuccess, "100000000000000"},
    {"FloatMicro", dtFloat, Of<double>(0.000001), 30, 0, '.', false, csSuccess, "1E-6"},
    {"FloatTenMicro", dtFloat, Of<double>(0.00001), 30, 0, '.', false, csSuccess, "0.00001"},
    // A double is written in the shortest form that reads back as the same double.
    {"FloatThird", dtFloat, Of<double>(1.0 / 3), 30, 0, '.', false, csSuccess, "0.3333333333333333"},
    {"FloatSumShortest", dtFloat, Of<double>(0.1 + 0.2), 30, 0, '.', false, csSuccess, "0.30000000000000004"},
    {"FloatTenth", dtFloat, Of<double>(0.1), 30, 0, '.', false, csSuccess, "0.1"},
    {"FloatNaN", dtFloat, Of<double>(kNaN), 30, 0, '.', false, csSuccess, "Nan"},
    {"FloatMinusInf", dtFloat, Of<double>(-INFINITY), 30, 0, '.', false, csSuccess, "-Inf"},
    {"FloatNegativeZero", dtFloat, Of<double>(-0.0), 30, 0, '.', false, csSuccess, "0"},
    // A real is written in the shortest form that reads back as the same real: fixed form from
    // 1E-4 up to below 1E10, so that no text is longer than 15 characters.
    {"SingleTenth", dtSingle, Of<float>(0.1f), 30, 0, '.', false, csSuccess, "0.1"},
    {"SingleTenBillion", dtSingle, Of<float>(1e10f), 30, 0, '.', false, csSuccess, "1E10"},
    {"SingleBillion", dtSingle, Of<float>(1e9f), 30, 0, '.', false, csSuccess, "1000000000"},
    {"SingleTwoTo24", dtSingle, Of<float>(16777216.0f), 30, 0, '.', false, csSuccess, "16777216"},
    {"SingleTwoTo30", dtSingle, Of<float>(1073741824.0f), 30, 0, '.', false, csSuccess, "1073741800"},
    {"SingleMax", dtSingle, Of<float>(-std::numeric_limits<float>::max()), 30, 0, '.', false, csSuccess,
     "-3.4028235E38"},
    {"SingleSmallestNormal", dtSingle, Of<float>(-std::numeric_limits<float>::min()), 30, 0, '.', false, csSuccess,
     "-1.1754944E-38"},
    {"SingleSmallestDenormal", dtSingle, Of<float>(std::numeric_limits<float>::denorm_min()), 30, 0, '.', false,
     csSuccess, "1E-45"},
    {"SingleFourthPlace", dtSingle, Of<float>(-0.000102665195f), 15, 0, ',', false, csSuccess, "-0,000102665195"},
    {"SingleFifthPlace", dtSingle, Of<float>(-0.0000135707805f), 30, 0, '.', false, csSuccess, "-1.35707805E-5"},
    {"SingleExponent", dtSingle, Of<float>(-1.29366775e-27f), 15, 0, '.', false, csSuccess, "-1.29366775E-27"},
    {"SingleSeventhPlace", dtSingle, Of<float>(-1.234567e-5f), 30, 0, '.', false, csSuccess, "-1.234567E-5"},
    {"SingleNegativeZero", dtSingle, Of<float>(-0.0f), 30, 0, '.', false, csSuccess, "0"},
    // An exact tie at the fifteenth digit rounds away from zero, not to even.
    {"FloatSixteenDigits", dtFloat, Of<double>(1234567890123445.0), 30, 0, '.', false, csSuccess, "1.234567890123445E15"},
    {"FloatNegativeSixteenDigits", dtFloat, Of<double>(-1234567890123445.0), 30, 0, '.', false, csSuccess,
     "-1.234567890123445E15"},
    {"BcdPadded", dtBCD, Of<int64_t>(15000), 10, 4, '.', false, csSuccess, "1.5000"},
    {"BcdFractionCut", dtBCD, Of<int64_t>(15000), 3, 4, '.', true, csFractionTruncated, "1.5"},
    {"BcdOverflow", dtBCD, Of<int64_t>(1234560000), 3, 0, '.', false, csValueOverflow, nullptr},
    {"BcdComma", dtBCD, Of<int64_t>(12345), 10, 0, ',', false, csSuccess, "1,2345"},
    {"BcdNegativeWhole", dtBCD, Of<int64_t>(-120000), 10, 0, '.', false, csSuccess, "-12"},
    {"FmtBcdStoredDigits", dtFMTBCD, Decimal("12.50"), 10, 4, '.', false, csSuccess, "12.5000"},
    {"FmtBcdZero", dtFMTBCD, Decimal("0"), 10, 0, '.', false, csSuccess, "0"},
};

class NumberText : public testing::TestWithParam<TNumberTextCase> {};

// The separator comes from settings local to the test, which outlive the call that uses them. The
// buffer is larger than the room in the cases.
TEST_P(NumberText, WritesTheTextForm) {
    const auto& c = GetParam();
    TFormatSettings settings;
    settings.DecimalSeparator = c.Separator;
    char dest[64];
    std::memset(dest, '#', sizeof dest);
    TConvertInfo info = Info(c.Value.Bytes, dest, c.DestLen, c.Ignore);
    info.SourceScale = c.SourceScale;
    info.FormatSettings = &settings;
    EXPECT_EQ(Convert(c.Source, dtString, info), c.Status);
    if (c.Text == nullptr) {
        // A terminator written at the front would also replace this mark, so even an empty text
        // counts as written.
        EXPECT_EQ(dest[0], '#');
    } else {
        EXPECT_EQ(std::string(dest), c.Text);
        // DestLen returns the characters written, without the terminator; for a cut text that is
        // the cut length.
        EXPECT_EQ(info.DestLen, static_cast<int32_t>(std::strlen(c.Text)));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, NumberText, testing::ValuesIn(kNumberTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Leaves one of 16 units for the terminator. SourceLen returns the length of the number's text, 3
// for "-42".
TEST(NumberText, WideDestinationHasTheSameCharacters) {
    const int32_t v = -42;
    char16_t dest[16] = {};
    TConvertInfo info = Info(&v, dest, 15);
    EXPECT_EQ(Convert(dtInt32, dtWideString, info), csSuccess);
    EXPECT_EQ(std::u16string(dest), u"-42");
    EXPECT_EQ(info.SourceLen, 3);
}

struct TNumberBytesCase {
    const char* Name;
    uint16_t Source;
    TValue Value;
    uint16_t Dest;
    // Room for the data alone. The two-byte length in front of dtVarBytes comes on top of it: room
    // 2 yields four bytes, {2, 0, 4, 3}.
    int32_t DestLen;
    bool Ignore;
    TConvertStatus Status;
    std::vector<uint8_t> Bytes;  // what the destination holds from its start
};

// Values are copied as stored, lowest byte first, so cutting keeps the low end: -2 in one byte is
// 0xFE. Booleans are the exception, as true is first turned into 1, whatever non-zero value the
// source holds. The extended 1.0 has its top mantissa bit in the eighth byte, hence the 0x80; the
// two bytes with sign and exponent are cut.
const TNumberBytesCase kNumberBytesCases[] = {
    {"Int16LowByte", dtInt16, Of<int16_t>(-2), dtBytes, 1, true, csBinaryTruncated, {0xFE}},
    {"Int32Whole", dtInt32, Of<int32_t>(0x01020304), dtBytes, 8, false, csSuccess, {4, 3, 2, 1}},
    {"Int32VarBytes", dtInt32, Of<int32_t>(0x01020304), dtVarBytes, 8, false, csSuccess, {4, 0, 4, 3, 2, 1}},
    {"Int32VarBytesCut", dtInt32, Of<int32_t>(0x01020304), dtVarBytes, 2, true, csBinaryTruncated, {2, 0, 4, 3}},
    {"TrueTwoBytes", dtBoolean, Of<int16_t>(-1), dtBytes, 2, false, csSuccess, {1, 0}},
    {"TrueOneByte", dtBoolean, Of<int16_t>(5), dtBytes, 1, true, csBinaryTruncated, {1}},
    {"ExtendedCut", dtExtended, Extended(1.0L), dtBytes, 8, true, csBinaryTruncated, {0, 0, 0, 0, 0, 0, 0, 0x80}},
    {"BcdEightBytes", dtBCD, Of<int64_t>(1), dtBytes, 8, false, csSuccess, {1, 0, 0, 0, 0, 0, 0, 0}},
};

class NumberBytes : public testing::TestWithParam<TNumberBytesCase> {};

// The byte right after the expected ones must keep its mark. This catches writes past the room,
// and also padding: an Int32 with room for 8 fills four bytes and leaves the fifth alone.
TEST_P(NumberBytes, CopiesTheStoredBytes) {
    const auto& c = GetParam();
    uint8_t dest[40];
    std::memset(dest, 0xCC, sizeof dest);
    TConvertInfo info = Info(c.Value.Bytes, dest, c.DestLen, c.Ignore);
    EXPECT_EQ(Convert(c.Source, c.Dest, info), c.Status);
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + c.Bytes.size()), c.Bytes);
    EXPECT_EQ(dest[c.Bytes.size()], 0xCC) << "written past the room";
}

INSTANTIATE_TEST_SUITE_P(Values, NumberBytes, testing::ValuesIn(kNumberBytesCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Works on bit patterns because comparing doubles would not do: a NaN differs from itself, and
// -0.0 equals 0.0. The patterns are a NaN with a payload bit, negative zero, the smallest denormal
// and minus infinity.
TEST(NumberConverters, FloatCurrencyCopyKeepsEveryBit) {
    for (const uint64_t bits : {0x7FF8000000000001ull, 0x8000000000000000ull, 0x0000000000000001ull, 0xFFF0000000000000ull}) {
        uint64_t dest = 0;
        TConvertInfo info = Info(&bits, &dest);
        EXPECT_EQ(Convert(dtFloat, dtCurrency, info), csSuccess);
        EXPECT_EQ(dest, bits);
    }
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

// Heap destinations: a new buffer in the slot, the old one given back; which converters
// write DestLen back differs by kind.
TEST(NumberHeapDestinations, BuffersAndWrittenBackLengths) {
    TStringHeap heap;
    // In decimal this is 16909060, eight digits; as bytes it is 4, 3, 2, 1. The text and byte
    // steps below expect these.
    const int32_t v = 0x01020304;
    void* slot = nullptr;
    TConvertInfo info = test::Info(&v, &slot, 10);
    info.StringHeap = &heap;
    EXPECT_EQ(test::Convert(dtInt32, dtExtString, info), csSuccess);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(static_cast<char*>(slot), "16909060");
    EXPECT_EQ(info.DestLen, 8);
    // The old buffer goes back to the heap when the next value replaces it.
    void* first = slot;
    // The slot still holds the first buffer, which this call replaces. Room for 3 characters cuts
    // the number to "169", and the status reports the overflow although a buffer is delivered.
    info = test::Info(&v, &slot, 3, true);
    info.StringHeap = &heap;
    EXPECT_EQ(test::Convert(dtInt32, dtExtWideString, info), csValueOverflow);
    ASSERT_NE(slot, first);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(slot)), u"169");
    heap.DisposeBuf(slot);
    // dtByteArray writes DestLen back; dtExtVarBytes keeps it and carries the length word.
    slot = nullptr;
    info = test::Info(&v, &slot, 10);
    info.StringHeap = &heap;
    EXPECT_EQ(test::Convert(dtInt32, dtByteArray, info), csSuccess);
    EXPECT_EQ(info.DestLen, 4);
    // dtByteArray has no length in front; the data starts at the first byte.
    EXPECT_EQ(static_cast<uint8_t*>(slot)[0], 4);
    heap.DisposeBuf(slot);
    slot = nullptr;
    info = test::Info(&v, &slot, 10);
    info.StringHeap = &heap;
    EXPECT_EQ(test::Convert(dtInt32, dtExtVarBytes, info), csSuccess);
    EXPECT_EQ(info.DestLen, 10);
    const auto* p = static_cast<uint8_t*>(slot);
    // The length word, low byte first, says 4. The data follows from index 2, so p[5] is the last
    // of the four bytes.
    EXPECT_EQ(p[0] | p[1] << 8, 4);
    EXPECT_EQ(p[2], 4);
    EXPECT_EQ(p[5], 1);
    heap.DisposeBuf(slot);
    slot = nullptr;
    info = test::Info(&v, &slot, 2);
    info.StringHeap = &heap;
    EXPECT_EQ(test::Convert(dtInt32, dtExtVarBytes, info), csBinaryTruncated);
    // Four bytes do not fit in 2 and errors are not ignored, so no buffer is made and there is
    // none to dispose of.
    EXPECT_EQ(slot, nullptr);
}

// SourceScale also sets the decimals for wide text: 15000 stands for 1.5 and is written "1.50",
// four characters, which SourceLen reports.
TEST(NumberHeapDestinations, DecimalTextWithScaleIntoWide) {
    const int64_t amount = 15000;  // 1.5
    char16_t dest[16] = {};
    TConvertInfo info = test::Info(&amount, dest, 15);
    info.SourceScale = 2;
    EXPECT_EQ(test::Convert(dtBCD, dtWideString, info), csSuccess);
    EXPECT_EQ(std::u16string(dest), u"1.50");
    EXPECT_EQ(info.SourceLen, 4);
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

// A double written as text reads back as the same double, and integers as the same integer,
// on random values of every magnitude.
TEST(NumberTextRoundTrip, DoublesAndIntegersReadBack) {
    std::mt19937_64 random(2026);
    for (int k = 0; k < 20000; ++k) {
        double value = 0;
        // Random bits, not random numbers, give the exponents equal weight, so tiny and huge
        // values come up as often as ordinary ones.
        const uint64_t bits = random();
        std::memcpy(&value, &bits, sizeof value);
        // Infinities and NaN are left out, as a NaN could not pass the equality check below.
        if (!std::isfinite(value)) {
            continue;
        }
        char text[64] = {};
        TConvertInfo info = test::Info(&value, text, 63);
        ASSERT_EQ(test::Convert(typecodes::dtFloat, typecodes::dtString, info), csSuccess);
        double back = 0;
        info = test::Info(text, &back);
        // A text source needs its length set; it is not taken from the terminator here.
        info.SourceLen = static_cast<int32_t>(std::strlen(text));
        ASSERT_EQ(test::Convert(typecodes::dtString, typecodes::dtFloat, info), csSuccess) << text;
        ASSERT_EQ(back, value) << text;

        // Shifting by 0 to 63 places spreads the integers over the possible bit lengths;
        // unshifted, half of them would use the top bit. The next line negates every second one.
        const auto integer = static_cast<int64_t>(random() >> (random() % 64));
        const int64_t signedValue = k % 2 == 0 ? integer : -integer;
        info = test::Info(&signedValue, text, 63);
        ASSERT_EQ(test::Convert(typecodes::dtInt64, typecodes::dtString, info), csSuccess);
        int64_t integerBack = 0;
        info = test::Info(text, &integerBack);
        info.SourceLen = static_cast<int32_t>(std::strlen(text));
        ASSERT_EQ(test::Convert(typecodes::dtString, typecodes::dtInt64, info), csSuccess) << text;
        ASSERT_EQ(integerBack, signedValue) << text;
    }
}

// A real written as text reads back as the same real, in at most 15 characters, in the
// fewest digits that do, fixed form from 1E-4 up to below 1E10: random bit patterns of every
// magnitude and the edges of the range and of the layout.
TEST(NumberTextRoundTrip, RealsReadBackInTheirShortestText) {
    std::mt19937 random(20261218);
    std::vector<float> values;
    for (int k = 0; k < 5000; ++k) {
        // A 32-bit random number is taken as the bits of a real, which covers denormals and both
        // signs.
        values.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
    }
    for (const float v : {std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(), 0.1f, 1e-4f, 9.9999997e-5f, 1e10f, 9.9999998e9f,
                          16777216.0f, 16777217.0f, 99999992.0f, 0.000102665195f, 1.17549421e-38f}) {
        values.push_back(v);
        // The neighbours on both sides put values just inside and just outside each edge. Beyond
        // the largest real this gives infinity, and below the smallest denormal zero; the loop
        // skips both.
        values.push_back(std::nextafter(v, 0.0f));
        values.push_back(std::nextafter(v, HUGE_VALF));
    }
    size_t longerThan14 = 0;
    size_t checked = 0;
    for (float v : values) {
        for (const float value : {v, -v}) {
            if (!std::isfinite(value) || value == 0) {
                continue;
            }
            ++checked;
            char text[16];
            std::memset(text, '#', sizeof text);
            // Room for 15 characters with errors not ignored: a text of 16 would fail the status
            // check, which proves the limit on length.
            TConvertInfo info = test::Info(&value, text, 15);
            ASSERT_EQ(test::Convert(typecodes::dtSingle, typecodes::dtString, info), csSuccess) << value;
            const std::string written(text);
            char direct[FloatTextCapacity];
            // The function returns the length, and the string is built from it, so no terminator
            // is assumed. Its result must match what the registered converter wrote.
            ASSERT_EQ(std::string(direct, ShortestSingleText(value, '.', direct)), written);
            longerThan14 += written.size() > 14 ? 1 : 0;
            // Comparing bits is stricter than comparing values, as it tells signed zeros apart.
            // strtof serves as a reader independent of the tested code.
            ASSERT_EQ(std::bit_cast<uint32_t>(std::strtof(text, nullptr)), std::bit_cast<uint32_t>(value)) << text;
            // The registry's own reading of the text, within its single range (to 3.4E38).
            if (std::fabs(value) <= 3.4e38f) {
                float back = 0;
                info = test::Info(text, &back);
                info.SourceLen = static_cast<int32_t>(written.size());
                ASSERT_EQ(test::Convert(typecodes::dtString, typecodes::dtSingle, info), csSuccess) << text;
                ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(value)) << text;
            }
            // The significant digits, and the decimal exponent of the first as C rounds the real
            // to that many digits: the layout follows the exponent.
            const bool exponentForm = written.find('E') != std::string::npos;
            const std::string mantissa = exponentForm ? written.substr(0, written.find('E')) : written;
            std::string digits;
            for (const char c : mantissa) {
                // Zeros are skipped until the first significant digit: "0.000102665195" leaves
                // 102665195.
                if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) {
                    digits += c;
                }
            }
            // Zeros at the end of a fixed text merely hold places: "1073741800" has the eight
            // significant digits 10737418. A mantissa in exponent form has no such places to fill.
            while (!exponentForm && digits.size() > 1 && digits.back() == '0') {
                digits.pop_back();
            }
            char scientific[32];
            // The precision counts decimals after the first digit, hence the 1 less. The eight
            // digits 10737418 print as 1.0737418e+09. Rounding to the same number of digits
            // matters, as it can carry a value up to the next power of ten.
            std::snprintf(scientific, sizeof scientific, "%.*e", static_cast<int>(digits.size()) - 1,
                          static_cast<double>(std::fabs(value)));
            // atoi accepts the sign and leading zero, so "+09" gives 9.
            const int exponent = std::atoi(std::strchr(scientific, 'e') + 1);
            // Exponents from -4 to 9 belong to the fixed form: 0.000102665195 has -4 and is
            // written out, 1.35707805E-5 has -5 and is not.
            ASSERT_EQ(exponentForm, exponent < -4 || exponent >= 10) << text;
            // One digit fewer, rounded correctly, no longer reads back as the real.
            if (digits.size() > 1) {
                char shorter[32];
                // Two less than the digit count gives one significant digit fewer than the text
                // has. A text of one digit cannot be shortened, hence the condition above.
                std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size()) - 2,
                              static_cast<double>(value));
                EXPECT_NE(std::strtof(shorter, nullptr), value) << text << " against " << shorter;
            }
        }
    }
    // About 5000 values in both signs make some 10000 checks, less the few patterns that are not
    // finite. The bound shows that the skip did not empty the test.
    EXPECT_GT(checked, 9000u);
    // The few reals that need the 15th character (a sign, nine digits, a point and "E-xx", or a
    // sign and "0.000" before nine digits).
    EXPECT_GT(longerThan14, 0u);
    // Texts of 15 characters must stay the exception. At least one is certain, since
    // "-0.000102665195" comes from the listed values.
    EXPECT_LT(longerThan14, checked / 10);
}

}  // namespace
}  // namespace halvik
