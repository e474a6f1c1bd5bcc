/*
 * Checks how variant values convert into client types and how other types convert into a variant.
 * The first part calls ConvertVariantValue directly, largely from a table of value, destination
 * type and expected outcome, and VariantDataBytes for the raw byte form. The second part goes
 * through Convert with a slot that holds the handle of a shared variant holder. A TConvertInfo
 * carries addresses, lengths and flags into a call and takes lengths back, so a new one is built
 * before each conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataaccess/convert/CRDecimal.h"
#include "dataaccess/convert/CRVariantBridge.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "dataaccess/storage/SharedObject.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Info;

struct TVariantCase {
    const char* Name;
    TVariant Value;
    uint16_t Dest;
    // In this table a failing conversion with the flag set still returns its status but also
    // stores a replacement value, while without it the destination stays untouched.
    bool Ignore;
    TConvertStatus Status;
    bool Written;
    int64_t Stored;
};

const TVariantCase kVariantCases[] = {
    {"HexText", TVariant("0x1F"), dtInt32, false, csSuccess, true, 31},
    {"DollarText", TVariant("$1F"), dtInt32, false, csSuccess, true, 31},
    {"LeadingBlank", TVariant(" 31"), dtInt32, false, csSuccess, true, 31},
    {"TrailingBlankFails", TVariant("31 "), dtInt32, true, csInvalidIntegerValue, true, 0},
    // A 64-bit value out of the destination's range is out of range, not its low half.
    {"Int64IntoInt32", TVariant(int64_t{5000000000}), dtInt32, false, csValueOutOfRange, false, 0},
    {"Int64IntoInt32Clamped", TVariant(int64_t{5000000000}), dtInt32, true, csValueOutOfRange, true, INT32_MAX},
    {"Int64IntoUInt32", TVariant(int64_t{5000000000}), dtUInt32, true, csValueOutOfRange, true, 4294967295},
    {"HalfToEven", TVariant(2.5), dtInt8, false, csSuccess, true, 2},
    {"HalfToEvenUp", TVariant(3.5), dtInt8, false, csSuccess, true, 4},
    {"DoubleOutOfRange", TVariant(300.0), dtInt8, true, csValueOutOfRange, true, 127},
    // Not a number and the infinities are out of every integer range (22003), not bad text.
    {"NaNIntoInteger", TVariant(std::nan("")), dtInt32, false, csValueOutOfRange, false, 0},
    {"NaNIntoIntegerZero", TVariant(std::nan("")), dtInt64, true, csValueOutOfRange, true, 0},
    {"InfinityIntoInteger", TVariant(HUGE_VAL), dtInt16, true, csValueOutOfRange, true, 32767},
    {"NegativeInfinityIntoInteger", TVariant(-HUGE_VAL), dtInt64, true, csValueOutOfRange, true, INT64_MIN},
    {"HugeIntoUInt64", TVariant(1e30), dtUInt64, false, csValueOutOfRange, false, 0},
    {"TrueIsMinusOne", TVariant(true), dtInt8, false, csSuccess, true, -1},
    {"TrueIntoUnsigned", TVariant(true), dtUInt8, true, csValueOutOfRange, true, 0},
    {"NullIntoInteger", TVariant::Null(), dtInt32, false, csInvalidIntegerValue, false, 0},
    {"NullIntoBoolean", TVariant::Null(), dtBoolean, false, csInvalidBooleanValue, false, 0},
    {"YesIsNoBoolean", TVariant("yes"), dtBoolean, false, csInvalidBooleanValue, false, 0},
    {"TrueText", TVariant("TRUE"), dtBoolean, false, csSuccess, true, -1},
    {"TwoText", TVariant("2"), dtBoolean, false, csSuccess, true, -1},
    {"DateLosesTime", TVariant(45000.75), dtDate, false, csDataTruncated, false, 0},
    {"DateLosesTimeStored", TVariant(45000.75), dtDate, true, csDataTruncated, true, 738594},
    {"TimeOfOtherDay", TVariant(45000.75), dtTime, true, csDataTruncated, true, 64800000},
    {"TimeOnly", TVariant::Date(0.5), dtTime, false, csSuccess, true, 43200000},
    {"CurrencyIntoBcd", TVariant::Currency(12345), dtBCD, false, csSuccess, true, 12345},
};

class VariantSource : public testing::TestWithParam<TVariantCase> {};

TEST_P(VariantSource, BaseFormThenDestination) {
    const auto& c = GetParam();
    // A marker that differs from the Stored values in the table, so an untouched destination can
    // be told from a written one.
    int64_t dest = 0x7777;
    TConvertInfo info = Info(nullptr, &dest, 0, c.Ignore);
    EXPECT_EQ(ConvertVariantValue(c.Value, info, c.Dest), c.Status);
    if (!c.Written) {
        EXPECT_EQ(dest, 0x7777);
        return;
    }
    // A narrow destination type covers just the low bytes of dest and the marker stays above them:
    // -1 as dtInt8 leaves 0x77FF, which the cast back to int8_t reads as -1. This counts on
    // little-endian order.
    int64_t stored = dest;
    switch (c.Dest) {
        case dtInt8: stored = static_cast<int8_t>(dest); break;
        case dtUInt8: stored = static_cast<uint8_t>(dest); break;
        case dtInt16: case dtBoolean: stored = static_cast<int16_t>(dest); break;
        case dtInt32: case dtDate: case dtTime: stored = static_cast<int32_t>(dest); break;
        case dtUInt32: stored = static_cast<uint32_t>(dest); break;
        // The 64-bit types and dtBCD, a scaled 64-bit integer, use the whole of dest.
        default: break;
    }
    EXPECT_EQ(stored, c.Stored);
}

INSTANTIATE_TEST_SUITE_P(Values, VariantSource, testing::ValuesIn(kVariantCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(VariantSource, TextsAndTheirLengths) {
    char text[32];
    TConvertInfo info = Info(nullptr, text, 31);
    EXPECT_EQ(ConvertVariantValue(TVariant::Null(), info, dtString), csSuccess);
    EXPECT_STREQ(text, "");
    info = Info(nullptr, text, 31);
    EXPECT_EQ(ConvertVariantValue(TVariant(true), info, dtString), csSuccess);
    EXPECT_STREQ(text, "True");
    // UTF-16 text is measured in code units.
    char16_t wide[8] = {};
    // Room for three code units. The emoji takes two of them as a surrogate pair and 'a' the
    // third, so 'b' is cut, while SourceLen still reports the full four units. The last argument
    // lets the cut text be stored along with the status.
    info = Info(nullptr, wide, 3, true);
    EXPECT_EQ(ConvertVariantValue(TVariant(std::u16string(u"\U0001F600ab")), info, dtWideString), csStringTruncated);
    EXPECT_EQ(info.SourceLen, 4);
    EXPECT_EQ(std::u16string(wide), u"\U0001F600a");
    // Chunked reads continue at the source offset.
    info = Info(nullptr, text, 31);
    info.SourceOffset = 2;
    EXPECT_EQ(ConvertVariantValue(TVariant("abcdef"), info, dtString), csSuccess);
    EXPECT_STREQ(text, "cdef");
}

TEST(VariantSource, BytesOfTheValue) {
    uint8_t dest[32];
    std::memset(dest, 0xEE, sizeof dest);
    TConvertInfo info = Info(nullptr, dest, 10);
    EXPECT_EQ(ConvertVariantValue(TVariant("AB"), info, dtBytes), csSuccess);
    EXPECT_EQ(info.SourceLen, 3);
    EXPECT_EQ(info.DestLen, 3);
    EXPECT_EQ(dest[2], 0);
    // UTF-16 text: its code units and terminator, two bytes each.
    info = Info(nullptr, dest, 10);
    EXPECT_EQ(ConvertVariantValue(TVariant(std::u16string(u"A")), info, dtBytes), csSuccess);
    EXPECT_EQ(info.DestLen, 4);
    // An array delivers count times the element size.
    TVariantArray items = {TVariant(int32_t{1}), TVariant(int32_t{2}), TVariant(int32_t{3}), TVariant(int32_t{4})};
    info = Info(nullptr, dest, 32);
    // Four int32_t items give 4 * 4 = 16 bytes, so dest[12] is the low byte of the fourth item.
    EXPECT_EQ(ConvertVariantValue(TVariant(items), info, dtBytes), csSuccess);
    EXPECT_EQ(info.DestLen, 16);
    EXPECT_EQ(dest[12], 4);
    // Null writes nothing; a value without bytes is no mapping.
    std::memset(dest, 0xEE, sizeof dest);
    info = Info(nullptr, dest, 10);
    EXPECT_EQ(ConvertVariantValue(TVariant::Null(), info, dtVarBytes), csSuccess);
    EXPECT_EQ(dest[0], 0xEE);
}

TEST(VariantSource, DataBytes) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(VariantDataBytes(TVariant(int16_t{-2}), bytes), csSuccess);
    EXPECT_EQ(bytes, std::vector<uint8_t>({0xFE, 0xFF}));
    EXPECT_EQ(VariantDataBytes(TVariant(std::u16string(u"ab")), bytes), csSuccess);
    EXPECT_EQ(bytes.size(), 6u);
    // bytes still holds the six bytes of the call before, so the empty result shows that the
    // vector is cleared for Null.
    EXPECT_EQ(VariantDataBytes(TVariant::Null(), bytes), csSuccess);
    EXPECT_TRUE(bytes.empty());
    // Elements of 4 bytes and 1 byte have no common element size, so the array has no flat byte
    // form.
    TVariantArray mixed = {TVariant(int32_t{1}), TVariant(int8_t{1})};
    EXPECT_EQ(VariantDataBytes(TVariant(mixed), bytes), csInvalidDataMapping);
}

TEST(VariantSource, DecimalsAsAnExtendedValue) {
    int64_t bcd = 0;
    // dtBCD keeps four decimals in an integer scaled by 10000. 1.23456 becomes 12345.6 and is cut,
    // not rounded, to 12345, with the status telling of the lost digit.
    TConvertInfo info = Info(nullptr, &bcd, 0, true);
    EXPECT_EQ(ConvertVariantValue(TVariant(1.23456), info, dtBCD), csFractionTruncated);
    EXPECT_EQ(bcd, 12345);
    TBcd fmt{};
    info = Info(nullptr, &fmt, 0);
    EXPECT_EQ(ConvertVariantValue(TVariant(1.25), info, dtFMTBCD), csSuccess);
    EXPECT_EQ(DecimalToText(UnpackBcd(fmt), '.'), "1.25");
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;

// Wraps a variant in a new holder. The caller must keep the returned RefPtr while it uses a slot
// filled from GetHandle, since the slot is a plain void*.
RefPtr<TSharedVariant> Holder(TVariant value = {}) {
    auto holder = RefPtr<TSharedVariant>::Adopt(new TSharedVariant());
    holder->FValue = std::move(value);
    return holder;
}

TEST(VariantSlots, ValuesOfOtherKindsIntoTheHolder) {
    auto holder = Holder();
    // Convert gets the address of the slot and reaches the holder through it. The holder is reused
    // below, so a new value must replace both the content and the type of the last.
    void* slot = holder->GetHandle();
    const int16_t small = -7;
    TConvertInfo info = Info(&small, &slot);
    EXPECT_EQ(Convert(dtInt16, dtVariant, info), csSuccess);
    EXPECT_EQ(holder->FValue.VarType(), TVarType::varSmallint);
    EXPECT_EQ(holder->FValue.AsInt32(), -7);
    const int16_t yes = 1;
    EXPECT_EQ(Convert(dtBoolean, dtVariant, info = Info(&yes, &slot)), csSuccess);
    EXPECT_EQ(holder->FValue.VarType(), TVarType::varBoolean);
    // A single is widened to double. The expected value is 0.1f widened, which differs from the
    // double 0.1.
    const float single = 0.1f;
    EXPECT_EQ(Convert(dtSingle, dtVariant, info = Info(&single, &slot)), csSuccess);
    EXPECT_EQ(holder->FValue.VarType(), TVarType::varDouble);
    EXPECT_EQ(holder->FValue.AsDouble(), static_cast<double>(0.1f));
    // Day numbers count from 0001-01-01 as day 1, date-times from 1899-12-30 as 0, so day 693594 +
    // 1 is date-time 1.0.
    const int32_t day = 693594 + 1;
    EXPECT_EQ(Convert(dtDate, dtVariant, info = Info(&day, &slot)), csSuccess);
    EXPECT_EQ(holder->FValue.VarType(), TVarType::varDate);
    EXPECT_EQ(holder->FValue.AsDateTime(), 1.0);
    // The whole text, whatever the source offset.
    info = Info("abcd", &slot);
    info.SourceLen = 4;
    info.SourceOffset = 2;
    EXPECT_EQ(Convert(dtString, dtVariant, info), csSuccess);
    EXPECT_EQ(holder->FValue.AsString(), "abcd");
    const uint8_t bytes[] = {1, 2, 3};
    info = Info(bytes, &slot);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtBytes, dtVariant, info), csSuccess);
    EXPECT_EQ(holder->FValue.AsBytes(), std::vector<uint8_t>({1, 2, 3}));
    // A date before 0001-01-01 is a status and leaves the holder alone.
    const int32_t zero = 0;
    EXPECT_EQ(Convert(dtDate, dtVariant, info = Info(&zero, &slot)), csInvalidDateTimeValue);
    EXPECT_EQ(holder->FValue.VarType(), TVarType::varBytes);
}

TEST(VariantSlots, HolderAsSource) {
    auto holder = Holder(TVariant(int64_t{42}));
    void* slot = holder->GetHandle();
    char text[16];
    TConvertInfo info = Info(&slot, text, 15);
    EXPECT_EQ(Convert(dtVariant, dtString, info), csSuccess);
    EXPECT_STREQ(text, "42");
    // A slot without a handle has no variant to read, and the answer is a status instead of a
    // dereference of null.
    void* empty = nullptr;
    int32_t dest = 0;
    EXPECT_EQ(Convert(dtVariant, dtInt32, info = Info(&empty, &dest)), csInvalidDataMapping);
}

// A real held in a variant is written as the registry writes a real: its shortest text.
TEST(VariantSlots, RealTextIsTheRegistrysText) {
    // Includes the edges of float: the smallest normal, the largest finite value, 2^24 and the
    // smallest subnormal. The text must read back to exactly the same value.
    for (const float v : {0.1f, -1.17549435e-38f, 3.4028235e38f, 16777216.0f, -1.234567e-5f, 1e-45f}) {
        auto holder = Holder(TVariant(v));
        void* slot = holder->GetHandle();
        char held[32] = {};
        TConvertInfo info = Info(&slot, held, 31);
        EXPECT_EQ(Convert(dtVariant, dtString, info), csSuccess);
        char own[32] = {};
        EXPECT_EQ(Convert(dtSingle, dtString, info = Info(&v, own, 31)), csSuccess);
        EXPECT_STREQ(held, own);
        EXPECT_EQ(std::strtof(held, nullptr), v) << held;
    }
}

}  // namespace
}  // namespace halvik
