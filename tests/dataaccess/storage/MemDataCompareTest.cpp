/*
 * Checks how TestMemData orders stored values and how a sorted text column comes out. Small
 * builders turn C++ values into the bytes, length and type that CompareValues takes, and a table
 * of such pairs drives a parameterised test. Heap strings and variants go through record buffers
 * and CompareFieldValue instead, and their complex fields are freed before the buffers go. The
 * locale test changes process-wide state, so it saves the C locale and puts it back before
 * checking the order.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "base/Bcd.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/MemData.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace halvik {
namespace {

using test::TestMemData;

// A value in its stored form: the bytes a field would hold, its value length and type.
struct Value {
    TDataType Type;
    std::vector<uint8_t> Bytes;
    // Counts UTF-16 units for Wide and bytes for Str and Bin. Raw leaves it 0.
    int32_t Len = 0;
};

// Copies the object bytes as they are, so T must be trivially copyable and as wide as the stored
// form: dtBoolean rows pass a uint16_t, not a bool.
template <class T>
Value Raw(TDataType type, T value) {
    Value v{type, std::vector<uint8_t>(sizeof(T)), 0};
    std::memcpy(v.Bytes.data(), &value, sizeof(T));
    return v;
}

// Len leaves out the terminator that is appended afterwards: Str("abc") holds four bytes with Len
// 3.
Value Str(std::string text) {
    Value v{TDataType::dtString, std::vector<uint8_t>(text.begin(), text.end()), static_cast<int32_t>(text.size())};
    v.Bytes.push_back(0);
    return v;
}

// The buffer is sized in bytes with room for the terminator, which c_str() supplies to the copy:
// u"abc" takes (3 + 1) * 2 = 8 bytes, while Len is 3.
Value Wide(std::u16string text) {
    Value v{TDataType::dtWideString, std::vector<uint8_t>((text.size() + 1) * 2), static_cast<int32_t>(text.size())};
    std::memcpy(v.Bytes.data(), text.c_str(), v.Bytes.size());
    return v;
}

Value Bin(TDataType type, std::vector<uint8_t> bytes) {
    // Taken before the move below, which leaves bytes without its content.
    const auto len = static_cast<int32_t>(bytes.size());
    return Value{type, std::move(bytes), len};
}

// Builds a decimal from its digits, most significant first, with places of them after the point:
// Fmt(4, 2, false, {1, 2, 3, 0}) is 12.30. The sign bit shares a byte with places, so places must
// stay below that bit.
Value Fmt(int precision, int places, bool negative, std::vector<uint8_t> digits) {
    TBcd bcd;
    bcd.Precision = static_cast<uint8_t>(precision);
    bcd.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? BcdSignBit : 0));
    for (size_t k = 0; k < digits.size(); ++k) {
        SetBcdDigit(bcd, static_cast<int>(k), digits[k]);
    }
    return Raw(TDataType::dtFMTBCD, bcd);
}

// The value is magnitude divided by ten to the power of scale, so Numeric(12345, 2, 1) is 123.45.
// A sign of 1 means positive and 0 negative.
Value Numeric(uint64_t magnitude, uint8_t scale, uint8_t sign) {
    DB_NUMERIC num{};
    // Wide enough for any uint64_t magnitude, which has at most 20 digits.
    num.precision = 38;
    num.scale = scale;
    num.sign = sign;
    SetDBNumericMagnitude(num, magnitude);
    return Raw(TDataType::dtODBCNumeric, num);
}

struct CompareCase {
    const char* Name;
    Value A;
    Value B;
    TCompareOptions Options;
    int Expected;  // sign
};

// Rows sit on the edges of the rules. UInt32High would come out negative if read as signed. A gap
// of 1e-9 counts between two floats, but not once one side is a date-time. In
// TimeStampOffsetByUtc, 10:00 at +02:00 is 08:00 UTC and so precedes 09:00 UTC. With coPartialKey
// the first value may be a prefix of the second; with coPartialCompare it may lie anywhere inside
// it, so {2, 3} matches {1, 2, 3} and {3, 2} does not. The first GUID is the smaller by bytes, yet
// orders after.
const CompareCase kCompareCases[] = {
    {"Int8", Raw(TDataType::dtInt8, int8_t{-1}), Raw(TDataType::dtInt8, int8_t{1}), 0, -1},
    {"UInt8", Raw(TDataType::dtUInt8, uint8_t{200}), Raw(TDataType::dtUInt8, uint8_t{1}), 0, 1},
    {"Int32", Raw(TDataType::dtInt32, int32_t{-5}), Raw(TDataType::dtInt32, int32_t{-5}), 0, 0},
    {"UInt32High", Raw(TDataType::dtUInt32, uint32_t{0x80000000u}), Raw(TDataType::dtUInt32, uint32_t{1}), 0, 1},
    {"Int64Signed", Raw(TDataType::dtInt64, int64_t{-1}), Raw(TDataType::dtInt64, int64_t{1}), 0, -1},
    {"UInt64Unsigned", Raw(TDataType::dtUInt64, uint64_t{0x8000000000000000ull}), Raw(TDataType::dtUInt64, uint64_t{1}), 0, 1},
    {"SingleExact", Raw(TDataType::dtSingle, 1.5f), Raw(TDataType::dtSingle, 1.25f), 0, 1},
    {"FloatTinyDifference", Raw(TDataType::dtFloat, 1.0), Raw(TDataType::dtFloat, 1.0 + 1e-9), 0, -1},
    {"FloatAgainstDateWithinEpsilon", Raw(TDataType::dtFloat, 40000.5), Raw(TDataType::dtDateTime, 40000.5 + 1e-9), 0, 0},
    {"DateTimesWithinEpsilon", Raw(TDataType::dtDateTime, 40000.5), Raw(TDataType::dtDateTime, 40000.5 + 1e-9), 0, 0},
    {"DateTimesApart", Raw(TDataType::dtDateTime, 40000.5), Raw(TDataType::dtDateTime, 40000.6), 0, -1},
    {"BCDRounded", Raw(TDataType::dtBCD, int64_t{15000}), Raw(TDataType::dtBCD, int64_t{14999}), 0, 1},
    {"FMTBCDByValue", Fmt(4, 2, false, {1, 2, 3, 0}), Fmt(3, 1, false, {1, 2, 3}), 0, 0},
    {"FMTBCDSign", Fmt(2, 0, true, {5, 0}), Fmt(1, 0, false, {1}), 0, -1},
    {"FMTBCDLarger", Fmt(3, 0, false, {1, 0, 0}), Fmt(3, 1, false, {9, 9, 9}), 0, 1},
    {"NumericByValue", Numeric(12345, 2, 1), Numeric(1234500, 4, 1), 0, 0},
    {"NumericNegative", Numeric(1, 0, 0), Numeric(0, 0, 1), 0, -1},
    {"TimeStamp", Raw(TDataType::dtSQLTimeStamp, TSQLTimeStamp{2020, 1, 31, 0, 0, 0, 0}),
     Raw(TDataType::dtSQLTimeStamp, TSQLTimeStamp{2020, 1, 30, 23, 59, 59, 0}), 0, 1},
    {"TimeStampOffsetByUtc", Raw(TDataType::dtSQLTimeStampOffset, TSQLTimeStampOffset{2020, 5, 1, 10, 0, 0, 0, 2, 0}),
     Raw(TDataType::dtSQLTimeStampOffset, TSQLTimeStampOffset{2020, 5, 1, 9, 0, 0, 0, 0, 0}), 0, -1},
    {"BooleanNonZeroEqual", Raw(TDataType::dtBoolean, uint16_t{1}), Raw(TDataType::dtBoolean, uint16_t{7}), 0, 0},
    {"BooleanFalseFirst", Raw(TDataType::dtBoolean, uint16_t{0}), Raw(TDataType::dtBoolean, uint16_t{7}), 0, -1},
    {"BooleanHighByteIsTrue", Raw(TDataType::dtBoolean, uint16_t{0x100}), Raw(TDataType::dtBoolean, uint16_t{0}), 0, 1},
    {"ODBCDateByDay", Bin(TDataType::dtODBCDate, {0xE4, 0x07, 1, 0, 30, 0}), Bin(TDataType::dtODBCDate, {0xE4, 0x07, 1, 0, 31, 0}),
     0, -1},
    {"ODBCDateByYear", Bin(TDataType::dtODBCDate, {0xE5, 0x07, 1, 0, 1, 0}), Bin(TDataType::dtODBCDate, {0xE4, 0x07, 12, 0, 31, 0}),
     0, 1},
    {"ODBCDateEqual", Bin(TDataType::dtODBCDate, {0xE4, 0x07, 2, 0, 29, 0}), Bin(TDataType::dtODBCDate, {0xE4, 0x07, 2, 0, 29, 0}),
     0, 0},
    {"ODBCTimeBySecond", Bin(TDataType::dtODBCTime, {23, 0, 59, 0, 58, 0}), Bin(TDataType::dtODBCTime, {23, 0, 59, 0, 59, 0}), 0,
     -1},
    {"BytesTrailingZeros", Bin(TDataType::dtBytes, {0x41, 0, 0}), Bin(TDataType::dtBytes, {0x41}), 0, 0},
    {"BytesTrailingNonZero", Bin(TDataType::dtBytes, {0x41, 0, 1}), Bin(TDataType::dtBytes, {0x41}), 0, 1},
    {"VarBytesShorterFirst", Bin(TDataType::dtVarBytes, {1, 2}), Bin(TDataType::dtVarBytes, {1, 2, 0}), 0, -1},
    {"VarBytesUnsigned", Bin(TDataType::dtVarBytes, {0x80}), Bin(TDataType::dtVarBytes, {0x7F}), 0, 1},
    {"VarBytesPartialKey", Bin(TDataType::dtVarBytes, {1, 2}), Bin(TDataType::dtVarBytes, {1, 2, 3}), coPartialKey, 0},
    {"VarBytesPartialCompare", Bin(TDataType::dtVarBytes, {2, 3}), Bin(TDataType::dtVarBytes, {1, 2, 3}), coPartialCompare, 0},
    {"VarBytesPartialCompareMiss", Bin(TDataType::dtVarBytes, {3, 2}), Bin(TDataType::dtVarBytes, {1, 2, 3}), coPartialCompare, 1},
    {"GuidSmallerOrdersAfter", Bin(TDataType::dtODBCGuid, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
     Bin(TDataType::dtODBCGuid, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 1},
    {"TextOrdinal", Str("B"), Str("a"), coOrdinalCompare, -1},
    {"TextCaseInsensitive", Str("HeLLo"), Str("hello"), coCaseInsensitive, 0},
    {"TextPartialKey", Str("ab"), Str("abc"), coPartialKey, 0},
    {"TextPartialKeyLonger", Str("abcd"), Str("abc"), coPartialKey, 1},
    {"TextPartialCompare", Str("bc"), Str("abcd"), coPartialCompare, 0},
    {"TextPartialCompareMiss", Str("cb"), Str("abcd"), coPartialCompare, 1},
    {"TextAgainstInteger", Str("42"), Raw(TDataType::dtInt32, int32_t{42}), 0, 0},
    {"TextAgainstUInt64", Str("18446744073709551615"), Raw(TDataType::dtUInt64, uint64_t{~0ull}), 0, 0},
    {"TextAgainstWide", Str("abc"), Wide(u"abd"), 0, -1},
    {"WideEqual", Wide(u"\u00e9t\u00e9"), Wide(u"\u00e9t\u00e9"), 0, 0},
    {"WidePartialKeyEmpty", Wide(u""), Wide(u"xyz"), coPartialKey, 0},
    {"WideCaseInsensitive", Wide(u"ABC"), Wide(u"abc"), coCaseInsensitive, 0},
    {"WideAgainstText", Wide(u"b"), Str("a"), coOrdinalCompare, 1},
};

class CompareValues : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareValues, SignOfResult) {
    const auto& c = GetParam();
    // No fields are needed, because CompareValues receives both values as pointer, length and
    // type.
    TestMemData data({});
    data.Start();
    const int result = data.CompareValues(c.A.Bytes.data(), c.A.Len, c.A.Type, c.B.Bytes.data(), c.B.Len, c.B.Type,
                                          false, c.Options);
    // Reduces the result to -1, 0 or 1, since just the sign is part of the contract: 3 becomes 1 -
    // 0 = 1.
    EXPECT_EQ((result > 0) - (result < 0), c.Expected);
}

// GoogleTest needs unique alphanumeric names here, so a new row must bring its own Name.
INSTANTIATE_TEST_SUITE_P(ByDataType, CompareValues, testing::ValuesIn(kCompareCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CompareValuesErrors, NoTextFormAndUnknownType) {
    TestMemData data({});
    data.Start();
    const Value text = Str("x");
    const Value date = Raw(TDataType::dtODBCDate, uint64_t{0});
    const Value unknown = Raw(TDataType::dtUnknown, uint64_t{0});
    const Value guid = Str("{00000000-0000-0000-0000-000000000000}");
    const Value wide = Wide(u"x");
    EXPECT_THROW(data.CompareValues(text.Bytes.data(), 1, TDataType::dtString, unknown.Bytes.data(), 0,
                                    TDataType::dtUnknown, false, 0),
                 Exception);
    // Two values of the same unknown type are refused as well, rather than taken as equal.
    EXPECT_THROW(data.CompareValues(unknown.Bytes.data(), 0, TDataType::dtUnknown, unknown.Bytes.data(), 0,
                                    TDataType::dtUnknown, false, 0),
                 Exception);
    // The GUID is well-formed text, 36 characters and two braces, so the exception comes from
    // pairing it with a wide string and not from its content.
    EXPECT_THROW(data.CompareValues(wide.Bytes.data(), 1, TDataType::dtWideString, guid.Bytes.data(), 38,
                                    TDataType::dtGuid, false, 0),
                 Exception);
    (void)date;
}

// The field data of a dtExtString holds a reference to heap text, so a comparison of the raw field
// bytes would order addresses instead of words.
TEST(CompareValuesHeap, ExtStringsFollowReferences) {
    TestMemData data({{TDataType::dtExtString, 10, "E"}});
    data.Start();
    TRecBuf a = data.AllocRecBuf();
    TRecBuf b = data.AllocRecBuf();
    data.InitRecord(a.get());
    data.InitRecord(b.get());
    data.PutField(data.Field(0), a.get(), "apple", 5, false, false);
    data.PutField(data.Field(0), b.get(), "banana", 6, false, false);
    const TFieldDesc& field = data.Field(0);
    EXPECT_LT(data.CompareFieldValue(TData::FieldData(field, a.get()), 5, TDataType::dtExtString, field, b.get(), 0), 0);
    // The same slot on both sides must give 0.
    EXPECT_EQ(data.CompareFieldValue(TData::FieldData(field, a.get()), 5, TDataType::dtExtString, field, a.get(), 0), 0);
    // Must run while the record buffers exist, because the references to the heap strings are
    // stored in them.
    data.FreeComplexFields(a.get(), true);
    data.FreeComplexFields(b.get(), true);
}

TEST(CompareValuesVariant, TaggedValues) {
    TestMemData data({{TDataType::dtVariant, 0, "V"}});
    data.Start();
    TRecBuf a = data.AllocRecBuf();
    TRecBuf b = data.AllocRecBuf();
    data.InitRecord(a.get());
    data.InitRecord(b.get());
    // Runs after InitRecord and before the first PutFieldAsVariant, so the variant slots are set
    // up when values are written to them.
    data.CreateComplexFields(a.get(), true);
    data.CreateComplexFields(b.get(), true);
    const TFieldDesc& field = data.Field(0);
    // Reuses the same two records, so each call replaces the variants of the call before. The
    // result is reduced to its sign.
    auto compare = [&](const TVariant& x, const TVariant& y) {
        data.PutFieldAsVariant(field, a.get(), x);
        data.PutFieldAsVariant(field, b.get(), y);
        const int r = data.CompareFieldValue(TData::FieldData(field, a.get()), 0, TDataType::dtVariant, field, b.get(), 0);
        return (r > 0) - (r < 0);
    };
    EXPECT_EQ(compare(TVariant(int32_t{5}), TVariant(7.5)), -1);  // numbers by value
    EXPECT_EQ(compare(TVariant(int64_t{9}), TVariant(uint8_t{9})), 0);
    EXPECT_EQ(compare(TVariant("b"), TVariant(int32_t{1})), 1);  // text against text form
    // The shorter array is a prefix of the longer one, and the longer one orders after it.
    EXPECT_EQ(compare(TVariant(std::vector<uint8_t>{1, 2}), TVariant(std::vector<uint8_t>{1})), 1);
    EXPECT_EQ(compare(TVariant(std::vector<uint8_t>{1, 3}), TVariant(std::vector<uint8_t>{1, 2})), 1);
    EXPECT_EQ(compare(TVariant(std::vector<uint8_t>{7}), TVariant(std::vector<uint8_t>{7})), 0);
    data.FreeComplexFields(a.get(), true);
    data.FreeComplexFields(b.get(), true);
}

// Sorting a text column follows the collation of the current locale.
class LocaleSort : public testing::TestWithParam<const char*> {};

TEST_P(LocaleSort, SortsByCollation) {
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // A null result means that the locale was left as it was, so the skip has nothing to restore.
    if (std::setlocale(LC_ALL, GetParam()) == nullptr) {
        GTEST_SKIP() << "locale " << GetParam() << " is not installed";
    }
    TestMemData data({{TDataType::dtString, 8, "S"}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    const std::vector<std::string> words = {"b", "B", "a", "\xC3\xA9", "A", "e", "f"};
    for (const auto& word : words) {
        data.InitRecord(rec.get());
        data.PutField(data.Field(0), rec.get(), word.data(), static_cast<uint16_t>(word.size()), false, false);
        data.AppendRecord(rec.get());
    }
    // Set after the rows are appended, so rows already stored must be put in order too.
    data.SetIndexFieldNames("S");
    std::vector<std::string> sorted;
    data.SetToBegin();
    while (true) {
        data.GetNextRecord(rec.get());
        // The end shows only after a read has been tried, so the flag is tested before rec is
        // used; otherwise the last word could be added twice.
        if (data.GetEOF()) {
            break;
        }
        sorted.emplace_back(reinterpret_cast<const char*>(TData::FieldData(data.Field(0), rec.get())));
    }
    // Waits until the sorted rows have been read, since the sort depends on the locale, and comes
    // before the checks so that later tests in this process run under the old one.
    std::setlocale(LC_ALL, saved.c_str());
    if (std::string(GetParam()) == "C") {
        // The C locale orders by byte: capitals from 0x41, small letters from 0x61, then 0xC3, the
        // first byte of the accented e.
        EXPECT_EQ(sorted, (std::vector<std::string>{"A", "B", "a", "b", "e", "f", "\xC3\xA9"}));
    } else {
        // Letters of one kind sit together whatever their case, and the accented e sorts
        // between e and f.
        auto at = [&sorted](const std::string& word) {
            // A word that is missing gives sorted.size(), one past the last position.
            return std::find(sorted.begin(), sorted.end(), word) - sorted.begin();
        };
        // The distance is checked without its sign, as locales may put either case first.
        EXPECT_EQ(std::abs(at("a") - at("A")), 1);
        EXPECT_EQ(std::abs(at("b") - at("B")), 1);
        EXPECT_LT(at("B"), at("e"));
        EXPECT_LT(at("e"), at("\xC3\xA9"));
        EXPECT_LT(at("\xC3\xA9"), at("f"));
    }
}

// The locale name has characters that a test name may not contain, hence the mapping. Another
// locale that doesn't start with C would also become Utf8 and clash.
INSTANTIATE_TEST_SUITE_P(Locales, LocaleSort, testing::Values("C", "en_US.UTF-8"),
                         [](const auto& info) { return std::string(info.param[0] == 'C' ? "C" : "Utf8"); });

}  // namespace
}  // namespace halvik
