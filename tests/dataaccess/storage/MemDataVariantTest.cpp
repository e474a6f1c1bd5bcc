/*
 * Tests how a record store converts variants into typed fields and back, and what it refuses. Most
 * tests start a TestMemData over a short field list, allocate and initialise one record, write
 * with PutFieldAsVariant, then read with GetFieldAsVariant or inspect the record bytes directly.
 * Conversions and refusals are driven by tables, while integer ranges are worked out from each
 * type's bounds as text, so that 64-bit limits are not lost in arithmetic. The rest covers record
 * layout, time stamps, blob rollback copies, mapped values and shared objects carried in variants.
 * Complex fields live outside the record buffer's own lifetime, so they must be freed while both
 * store and buffer exist.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/MemData.h"
#include "dataaccess/storage/SharedObject.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace halvik {
namespace {

using test::FieldSpec;
using test::TestMemData;

// A started store over fields and one initialised record with its complex fields, freed
// when the test ends.
struct OneRecord {
    // The order matters: the store is described and opened before it hands out a buffer, and the
    // buffer is initialised before complex fields are created in it.
    explicit OneRecord(std::vector<FieldSpec> fields) : Data(std::move(fields)) {
        Data.Start();
        Rec = Data.AllocRecBuf();
        Data.InitRecord(Rec.get());
        Data.CreateComplexFields(Rec.get(), true);
    }
    // The destructor body runs before the members are destroyed, so the store and the buffer are
    // both still there for this call.
    ~OneRecord() { Data.FreeComplexFields(Rec.get(), true); }
    // Each destructor frees the complex fields of its record, so a copy referring to the same ones
    // would free them twice.
    OneRecord(const OneRecord&) = delete;
    OneRecord& operator=(const OneRecord&) = delete;

    // Declared before the buffer, so the buffer is destroyed first and the store outlives it.
    TestMemData Data;
    TRecBuf Rec;
};

// One field of a type, a value written through the variant path and the value read back.
struct RoundTripCase {
    // Becomes the last part of the generated test name, so it must be unique in its table and use
    // only characters GoogleTest accepts there.
    const char* Name;
    // Table braces fill Type, Length, Name, Fixed and Scale in that order, so {dtFloat, 0, "",
    // false, 2} is a float with scale 2.
    FieldSpec Field;
    TVariant Written;
    // Its variant kind counts as well as its value: a UInt32 field given an int32 7 must read back
    // as a uint32 7.
    TVariant Expected;
};

// Many rows sit where a simpler conversion would go wrong. 256 has a zero low byte and 65536 two
// of them, so a boolean cut down to its low bits would read false. Currency counts
// ten-thousandths, so 123456 is 12.3456 and becomes 12. The float text 2.25 at scale 1 gives 2.3,
// so this half goes up, unlike the half-to-even rounding of integer stores. A dtString field cuts
// at its length, whereas dtExtVarBytes keeps three bytes despite a length of 2.
const RoundTripCase kRoundTripCases[] = {
    {"Int8Negative", {TDataType::dtInt8}, TVariant(int32_t{-1}), TVariant(int8_t{-1})},
    {"Int32FromDouble", {TDataType::dtInt32}, TVariant(41.7), TVariant(int32_t{42})},
    {"Int64FromText64Bit", {TDataType::dtInt64}, TVariant("5000000000"), TVariant(int64_t{5000000000})},
    {"Int64FromCurrency", {TDataType::dtInt64}, TVariant::Currency(123456), TVariant(int64_t{12})},
    {"UInt64FromTextAboveSigned", {TDataType::dtUInt64}, TVariant("18446744073709551615"), TVariant(uint64_t{~0ull})},
    {"UInt64FromUnsigned", {TDataType::dtUInt64}, TVariant(uint64_t{1ull << 63}), TVariant(uint64_t{1ull << 63})},
    {"UInt32FromInt", {TDataType::dtUInt32}, TVariant(int32_t{7}), TVariant(uint32_t{7})},
    {"FloatRounded", {TDataType::dtFloat, 0, "", false, 2}, TVariant(1.006), TVariant(1.01)},
    {"FloatIntegerNotRounded", {TDataType::dtFloat, 0, "", false, 2}, TVariant(int32_t{7}), TVariant(7.0)},
    {"FloatFromText", {TDataType::dtFloat, 0, "", false, 1}, TVariant("2.25"), TVariant(2.3)},
    {"SingleRounded", {TDataType::dtSingle, 0, "", false, 1}, TVariant(1.26), TVariant(static_cast<double>(1.3f))},
    {"Extended", {TDataType::dtExtended}, TVariant(0.125), TVariant(0.125)},
    {"BooleanFrom256", {TDataType::dtBoolean}, TVariant(int32_t{256}), TVariant(true)},
    {"BooleanFrom65536", {TDataType::dtBoolean}, TVariant(int32_t{65536}), TVariant(true)},
    {"BooleanFromText", {TDataType::dtBoolean}, TVariant("True"), TVariant(true)},
    {"BitFrom256IsTrue", {TDataType::dtODBCBit}, TVariant(int32_t{256}), TVariant(uint8_t{1})},
    {"BitFromZero", {TDataType::dtODBCBit}, TVariant(int32_t{0}), TVariant(uint8_t{0})},
    {"StringCut", {TDataType::dtString, 3}, TVariant("abcdef"), TVariant("abc")},
    {"StringFromNumber", {TDataType::dtString, 10}, TVariant(int32_t{42}), TVariant("42")},
    {"EmptyTextIsAValue", {TDataType::dtString, 10}, TVariant(""), TVariant("")},
    {"ExtString", {TDataType::dtExtString, 100}, TVariant("heap text"), TVariant("heap text")},
    {"WideString", {TDataType::dtWideString, 4}, TVariant(u"\u00e9t\u00e9s!"), TVariant(u"\u00e9t\u00e9s")},
    {"ExtWideString", {TDataType::dtExtWideString, 10}, TVariant(u"wide"), TVariant(u"wide")},
    {"Bytes", {TDataType::dtBytes, 4}, TVariant(std::vector<uint8_t>{1, 2, 3}), TVariant(std::vector<uint8_t>{1, 2, 3})},
    {"VarBytesEmpty", {TDataType::dtVarBytes, 4}, TVariant(std::vector<uint8_t>{}), TVariant(std::vector<uint8_t>{})},
    {"ExtVarBytesBeyondLength", {TDataType::dtExtVarBytes, 2}, TVariant(std::vector<uint8_t>{9, 8, 7}),
     TVariant(std::vector<uint8_t>{9, 8, 7})},
    {"GuidEmptyReadsAsZeroGuid", {TDataType::dtGuid, 38}, TVariant(""), TVariant("{00000000-0000-0000-0000-000000000000}")},
    {"Currency", {TDataType::dtBCD}, TVariant::Currency(-25000), TVariant::Currency(-25000)},
    {"DecimalFromText", {TDataType::dtFMTBCD, 10}, TVariant("12.30"), TVariant(StrToBcd("12.30"))},
    {"DateKeepsDayOnly", {TDataType::dtDate}, TVariant::Date(44000.75), TVariant::Date(44000.0)},
    {"TimeKeepsTimeOnly", {TDataType::dtTime}, TVariant::Date(44000.25), TVariant::Date(0.25)},
    {"Numeric", {TDataType::dtODBCNumeric}, TVariant("-123.45"), TVariant(StrToBcd("-123.45"))},
    {"VariantHolder", {TDataType::dtVariant}, TVariant(u"anything"), TVariant(u"anything")},
    {"MemoText", {TDataType::dtMemo}, TVariant("memo text"), TVariant("memo text")},
    {"WideMemo", {TDataType::dtWideMemo}, TVariant(u"wide memo"), TVariant(u"wide memo")},
    {"BlobBytes", {TDataType::dtBlob}, TVariant("abc"), TVariant(std::vector<uint8_t>{'a', 'b', 'c'})},
};

class VariantRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Each case gets its own store and record, so no value or null indicator carries over from another
// row.
TEST_P(VariantRoundTrip, WriteThenRead) {
    const auto& c = GetParam();
    OneRecord one({c.Field});
    TestMemData& data = one.Data;
    data.PutFieldAsVariant(data.Field(0), one.Rec.get(), c.Written);
    // Checked apart from the value, because empty text and an empty byte array must also count as
    // written values and not as null.
    EXPECT_FALSE(data.GetNull(data.Field(0), one.Rec.get()));
    TVariant read;
    data.GetFieldAsVariant(data.Field(0), one.Rec.get(), read);
    // Comparing the kind separately stops an equal number of another type from passing, whatever
    // CompareVariants makes of mixed kinds.
    EXPECT_EQ(read.VarType(), c.Expected.VarType()) << VarTypeName(read.VarType());
    EXPECT_EQ(CompareVariants(read, c.Expected), TVariantRelationship::vrEqual)
        << read.AsString() << " != " << c.Expected.AsString();
}

INSTANTIATE_TEST_SUITE_P(ByDataType, VariantRoundTrip, testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct RefusedCase {
    const char* Name;
    FieldSpec Field;
    TVariant Written;
};

// The rows mix values that do not fit with kinds that are not taken. 5000000000 exceeds the signed
// and the unsigned 32-bit maximum, and 65536 bytes is one more than a 16-bit length can count.
// Currency(10000) is exactly 1, which a UInt64 could hold, so there the kind is refused and not
// the amount. Day -700000 lies before 1 January of year 1, which is day -693593 counted from 30
// December 1899.
const RefusedCase kRefusedCases[] = {
    {"CurrencyIntoUInt64", {TDataType::dtUInt64}, TVariant::Currency(10000)},
    {"TextTooBigForInt32", {TDataType::dtInt32}, TVariant("5000000000")},
    {"BytesLongerThanField", {TDataType::dtBytes, 2}, TVariant(std::vector<uint8_t>{1, 2, 3})},
    {"VarBytesLongerThanField", {TDataType::dtVarBytes, 2}, TVariant(std::vector<uint8_t>{1, 2, 3})},
    {"TextIntoVarBytes", {TDataType::dtVarBytes, 8}, TVariant("abc")},
    {"ExtVarBytesOver64K", {TDataType::dtExtVarBytes, 10}, TVariant(std::vector<uint8_t>(65536, 1))},
    {"NoRuleForObject", {TDataType::dtObject}, TVariant(int32_t{1})},
    {"NoRuleForByteArray", {TDataType::dtByteArray}, TVariant(int32_t{1})},
    {"NegativeIntoUInt64", {TDataType::dtUInt64}, TVariant(int32_t{-5})},
    {"NegativeIntoUInt32", {TDataType::dtUInt32}, TVariant(int32_t{-1})},
    {"TooBigForUInt32", {TDataType::dtUInt32}, TVariant(int64_t{5000000000})},
    {"DateTimeFarOutOfRange", {TDataType::dtDateTime}, TVariant(1e300)},
    {"DateBeforeYearOne", {TDataType::dtDate}, TVariant(-700000.0)},
};

class VariantRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(VariantRefused, NothingWritten) {
    const auto& c = GetParam();
    OneRecord one({c.Field});
    TestMemData& data = one.Data;
    uint8_t* rec = one.Rec.get();
    // A copy of all RecordSize bytes, so a refusal that comes after a partial write is caught
    // wherever in the record it happened.
    std::vector<uint8_t> before(rec, rec + data.RecordSize());
    EXPECT_THROW(data.PutFieldAsVariant(data.Field(0), rec, c.Written), Exception);
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + data.RecordSize()), before);
}

INSTANTIATE_TEST_SUITE_P(Table, VariantRefused, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every integer field code with its range and the name its range errors use.
struct IntegerStore {
    TDataType Type;
    // Goes into the middle of the expected error text, which is why it carries its own article:
    // "128 is out of range for a signed 8-bit field".
    const char* Kind;
    // The bounds as text, and as variants of the widest integer kind that holds them.
    const char* LowText;
    const char* HighText;
    // Low and High are used only as doubles, for the float checks at the end of each store; the
    // exact bound checks work from the text.
    TVariant Low;
    TVariant High;
};

// Int64 variants hold these bounds except the UInt64 maximum, which needs an unsigned one.
const IntegerStore kIntegerStores[] = {
    {TDataType::dtInt8, "a signed 8-bit", "-128", "127", TVariant(int64_t{-128}), TVariant(int64_t{127})},
    {TDataType::dtUInt8, "an unsigned 8-bit", "0", "255", TVariant(int64_t{0}), TVariant(int64_t{255})},
    {TDataType::dtInt16, "a signed 16-bit", "-32768", "32767", TVariant(int64_t{-32768}), TVariant(int64_t{32767})},
    {TDataType::dtUInt16, "an unsigned 16-bit", "0", "65535", TVariant(int64_t{0}), TVariant(int64_t{65535})},
    {TDataType::dtInt32, "a signed 32-bit", "-2147483648", "2147483647", TVariant(int64_t{INT32_MIN}),
     TVariant(int64_t{INT32_MAX})},
    {TDataType::dtUInt32, "an unsigned 32-bit", "0", "4294967295", TVariant(int64_t{0}), TVariant(int64_t{UINT32_MAX})},
    {TDataType::dtInt64, "a signed 64-bit", "-9223372036854775808", "9223372036854775807", TVariant(INT64_MIN),
     TVariant(INT64_MAX)},
    {TDataType::dtUInt64, "an unsigned 64-bit", "0", "18446744073709551615", TVariant(int64_t{0}),
     TVariant(UINT64_MAX)},
};

// Text one above or below a decimal integer, however long.
std::string Step(const std::string& text, int direction) {
    // Expects plain decimal text: not empty, no plus sign, no leading zeros and no "-0". Only the
    // sign of direction counts; the step is one either way.
    const bool negative = text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    // Zero has no smaller magnitude to borrow from, so the crossing to negative is handled here;
    // the borrow loop below would run off the front of the text.
    if (digits == "0" && direction < 0) {
        return "-1";
    }
    // Away from zero adds one to the magnitude, towards zero takes one.
    if ((direction > 0) != negative) {
        size_t i = digits.size();
        // Carries through trailing nines: "199" becomes "100" here and then "200" when the digit
        // before the nines is raised.
        while (i > 0 && digits[i - 1] == '9') {
            digits[--i] = '0';
        }
        // All digits were nines, so the number grows by one place: "99" has become "00" and ends
        // as "100".
        if (i == 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[i - 1];
        }
    } else {
        size_t i = digits.size();
        // Borrows through trailing zeros. The loop stops because the magnitude is at least 1 here,
        // so some digit is not zero.
        while (digits[i - 1] == '0') {
            digits[--i] = '9';
        }
        --digits[i - 1];
        // Drops the leading zero a borrow can leave, as in "10" to "09" to "9". The size test
        // keeps the single "0" that comes from "1".
        if (digits.size() > 1 && digits[0] == '0') {
            digits.erase(0, 1);
        }
    }
    // Stepping "-1" up leaves the magnitude "0", which must lose its sign.
    return negative && digits != "0" ? "-" + digits : digits;
}

// The same number as an integer variant when one holds it (int64 or uint64), else empty.
std::optional<TVariant> AsIntegerVariant(const std::string& text) {
    // Signed comes first, so an unsigned variant is made only for values above the int64 maximum.
    if (const auto i = TryStrToInt64(text)) {
        return TVariant(*i);
    }
    // strtoull accepts a minus sign and wraps the result: "-9223372036854775809" would come back
    // as 9223372036854775807, a different number that fits.
    if (text[0] != '-') {
        // strtoull sets errno on overflow but does not clear it on success, so an old error would
        // otherwise look like a failure here. 18446744073709551616 overflows and yields no
        // variant.
        errno = 0;
        char* end = nullptr;
        const unsigned long long u = std::strtoull(text.c_str(), &end, 10);
        if (errno == 0 && *end == 0) {
            return TVariant(static_cast<uint64_t>(u));
        }
    }
    return std::nullopt;
}

// Each integer store takes its bounds and refuses one past them, from an integer, a float
// and a text source, with the range error and an untouched record; nothing wraps.
TEST(VariantFields, IntegerStoresKeepTheirRange) {
    for (const IntegerStore& store : kIntegerStores) {
        OneRecord one({{store.Type}});
        TestMemData& data = one.Data;
        uint8_t* rec = one.Rec.get();
        const TFieldDesc& field = data.Field(0);
        for (const std::string& bound : {std::string(store.LowText), std::string(store.HighText)}) {
            const bool low = bound == store.LowText;
            // For a signed 8-bit store the high bound 127 gives 126 inside and 128 outside, and
            // the low bound -128 gives -127 and -129. For unsigned stores the value outside the
            // low bound is -1.
            const std::string inside = Step(bound, low ? 1 : -1);
            const std::string outside = Step(bound, low ? -1 : 1);
            for (const std::string& text : {bound, inside, outside}) {
                const bool fits = text != outside;
                std::vector<TVariant> sources{TVariant(text)};
                // Past the UInt64 maximum or below the Int64 minimum no integer variant exists, so
                // those values are tried as text only.
                if (const auto integer = AsIntegerVariant(text)) {
                    sources.push_back(*integer);
                }
                // Doubles only where they are exact: the 64-bit bounds are not.
                const double real = std::strtod(text.c_str(), nullptr);
                // The limit is 2 to the 53rd; below it a double holds each whole number exactly.
                // Beyond it the bound and its neighbours could become the same double.
                if (std::fabs(real) < 9007199254740992.0) {
                    sources.push_back(TVariant(real));
                }
                for (const TVariant& source : sources) {
                    SCOPED_TRACE(std::string(store.Kind) + " <- " + VarTypeName(source.VarType()) + " " + text);
                    // Zero fits each of these stores. Writing it first gives each source the same
                    // starting record, so a value left by the previous source cannot pass for a
                    // new one.
                    data.PutFieldAsVariant(field, rec, TVariant(int64_t{0}));
                    const std::vector<uint8_t> before(rec, rec + data.RecordSize());
                    if (fits) {
                        data.PutFieldAsVariant(field, rec, source);
                        TVariant read;
                        data.GetFieldAsVariant(field, rec, read);
                        EXPECT_EQ(read.AsString(), text);
                        continue;
                    }
                    try {
                        data.PutFieldAsVariant(field, rec, source);
                        // ADD_FAILURE records the failure without leaving the test, so the record
                        // comparison below still runs.
                        ADD_FAILURE() << "stored";
                    } catch (const EConvertError& e) {
                        EXPECT_EQ(std::string(e.what()),
                                  source.AsString() + " is out of range for " + store.Kind + " field");
                    }
                    EXPECT_EQ(std::vector<uint8_t>(rec, rec + data.RecordSize()), before);
                }
            }
        }
        // Floats round half to even before the range is checked; the 64-bit bounds as floats.
        SCOPED_TRACE(store.Kind);
        // The small maxima are all odd, so half below them rounds down to the even neighbour: 127
        // gives 126.5, stored as 126. Near the 64-bit maxima a double cannot hold a half, so 1e18,
        // which is exact, is stored instead.
        data.PutFieldAsVariant(field, rec, TVariant(store.High.AsDouble() > 1e18 ? 1e18 : store.High.AsDouble() - 0.5));
        TVariant read;
        data.GetFieldAsVariant(field, rec, read);
        EXPECT_EQ(read.AsDouble(), store.High.AsDouble() > 1e18 ? 1e18 : store.High.AsDouble() - 1.0);
        // As a double the Int64 maximum rounds up to 2 to the 63rd, already one too many, so this
        // holds even though adding 1.0 is lost there.
        EXPECT_THROW(data.PutFieldAsVariant(field, rec, TVariant(store.High.AsDouble() + 1.0)), EConvertError);
        // Subtracting 1 would not do: doubles just below the Int64 minimum are 2048 apart, so the
        // result would round back to the minimum, which fits. 1e4 is large enough to move it.
        EXPECT_THROW(data.PutFieldAsVariant(field, rec, TVariant(store.Low.AsDouble() - 1e4)), EConvertError);
        // NaN compares false with both bounds, so a check that only asks whether a value is too
        // small or too large would let it through.
        EXPECT_THROW(data.PutFieldAsVariant(field, rec, TVariant(std::nan(""))), EConvertError);
        EXPECT_THROW(data.PutFieldAsVariant(field, rec, TVariant("12x")), EConvertError);
    }
}

TEST(VariantFields, GuidTextLongerThanItsSlotIsCut) {
    // A GUID field declared longer than 38 still has a 38-character slot; the variant path
    // wrote the whole text past the record.
    TestMemData data({{TDataType::dtGuid, 100}, {TDataType::dtInt32}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    // Written before the GUID, so that an overrun reaching this field shows up when 77 is read
    // back at the end.
    data.PutFieldAsVariant(data.Field(1), rec.get(), TVariant(int32_t{77}));
    // 38 characters plus 60 make 98, within the declared length of 100, so only the slot's own
    // size can cause the cut.
    const std::string text = "{00000000-0000-0000-0000-000000000000}" + std::string(60, 'X');
    data.PutFieldAsVariant(data.Field(0), rec.get(), TVariant(text));
    TVariant read;
    data.GetFieldAsVariant(data.Field(0), rec.get(), read);
    EXPECT_EQ(read.AsString(), text.substr(0, 38));
    data.GetFieldAsVariant(data.Field(1), rec.get(), read);
    EXPECT_EQ(read.AsInt32(), 77);
}

TEST(VariantFields, NullWritesOnlyTheIndicator) {
    TestMemData data({{TDataType::dtInt32}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    data.PutFieldAsVariant(data.Field(0), rec.get(), TVariant(int32_t{9}));
    data.PutFieldAsVariant(data.Field(0), rec.get(), TVariant::Null());
    EXPECT_TRUE(data.GetNull(data.Field(0), rec.get()));
    // The old value's bytes stay under the null indicator. This looks at the low byte of the
    // integer, so it relies on the field starting the record and on little-endian storage.
    EXPECT_EQ(rec[0], 9);
    TVariant read;
    data.GetFieldAsVariant(data.Field(0), rec.get(), read);
    EXPECT_TRUE(read.IsNull());
}

TEST(VariantFields, OneByteIntegersInBothLayouts) {
    // Overrides the size of the two 8-bit types only; other types keep the default layout.
    class OneByteRules : public TDataTypeRules {
    public:
        int32_t GetFieldTypeSize(TDataType type, uint16_t length) const override {
            return type == TDataType::dtInt8 || type == TDataType::dtUInt8 ? 1
                                                                            : TDataTypeRules::GetFieldTypeSize(type, length);
        }
    };
    static const OneByteRules rules;
    // The cast gives both list elements the same pointer type, without which the loop's braced
    // list would not compile.
    for (const TDataTypeRules* layout : {&TDataTypeRules::Default(), static_cast<const TDataTypeRules*>(&rules)}) {
        TestMemData data({{TDataType::dtInt8}, {TDataType::dtUInt8}}, *layout);
        data.Start();
        TRecBuf rec = data.AllocRecBuf();
        data.InitRecord(rec.get());
        // Both values have the top bit of their byte set, so they show whether the sign is handled
        // by type: 200 read as signed would be -56, and -1 read as unsigned would be 255.
        data.PutFieldAsVariant(data.Field(0), rec.get(), TVariant(int32_t{-1}));
        data.PutFieldAsVariant(data.Field(1), rec.get(), TVariant(int32_t{200}));
        TVariant read;
        data.GetFieldAsVariant(data.Field(0), rec.get(), read);
        EXPECT_EQ(read.AsInt64(), -1);
        data.GetFieldAsVariant(data.Field(1), rec.get(), read);
        EXPECT_EQ(read.AsInt64(), 200);
    }
}

TEST(VariantFields, TimeStampsAndOffsets) {
    TestMemData data({{TDataType::dtSQLTimeStamp}, {TDataType::dtSQLTimeStampOffset}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    // The last member counts billionths of a second, so 123456000 is 0.123456 s; the format checks
    // below show it as 123 and 1234560.
    const TSQLTimeStamp stamp{2021, 6, 7, 12, 30, 45, 123456000};
    data.PutFieldAsVariant(data.Field(0), rec.get(), VarSQLTimeStampCreate(stamp));
    TVariant read;
    data.GetFieldAsVariant(data.Field(0), rec.get(), read);
    ASSERT_TRUE(VarIsSQLTimeStamp(read));
    EXPECT_EQ(SQLTimeStampCompare(VarToSQLTimeStamp(read), stamp), 0);
    // The offset field takes the date and time; its zone keeps the bytes it had.
    TSQLTimeStampOffset zoned{2000, 1, 1, 0, 0, 0, 0, -5, 30};
    // The zone is planted straight into the record bytes, and memcpy avoids assuming that the
    // field is aligned for the struct.
    std::memcpy(TData::FieldData(data.Field(1), rec.get()), &zoned, sizeof(zoned));
    data.PutFieldAsVariant(data.Field(1), rec.get(), TVariant::Date(0.5));
    std::memcpy(&zoned, TData::FieldData(data.Field(1), rec.get()), sizeof(zoned));
    // Date value 0.5 is half a day after day zero, 30 December 1899, hence the year 1899 and hour
    // 12.
    EXPECT_EQ(zoned.Year, 1899);
    EXPECT_EQ(zoned.Hour, 12);
    EXPECT_EQ(zoned.TimeZoneHour, -5);
    EXPECT_EQ(zoned.TimeZoneMinute, 30);
    EXPECT_THROW(VarToSQLTimeStamp(TVariant("text")), Exception);
    EXPECT_THROW(VarSQLTimeStampCreate(TSQLTimeStamp{2020, 13, 1, 0, 0, 0, 0}), Exception);
    EXPECT_EQ(SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss.zzz", stamp), "2021-06-07 12:30:45.123");
    EXPECT_EQ(SQLTimeStampToStr("zzzzzzz", stamp), "1234560");
    // 5000000 billionths are 5 milliseconds, padded to three digits; capital letters work like
    // small ones.
    EXPECT_EQ(SQLTimeStampToStr("ZZZ", TSQLTimeStamp{2021, 1, 1, 0, 0, 0, 5000000}), "005");
    TFormatSettings settings;
    settings.ShortDateFormat = "yyyy/mm/dd";
    // Each slash in the pattern is replaced by this separator, so yyyy/mm/dd comes out as
    // 2021.01.02.
    settings.DateSeparator = '.';
    settings.LongTimeFormat = "hh:nn:ss";
    EXPECT_EQ(SQLTimeStampToStr("", TSQLTimeStamp{2021, 1, 2, 0, 0, 0, 0}, settings), "2021.01.02");
    EXPECT_EQ(SQLTimeStampToStr("c", TSQLTimeStamp{2021, 1, 2, 3, 4, 5, 0}, settings), "2021.01.02 03:04:05");
}

TEST(VariantFields, BlobsReadTheirRollbackCopyOnRequest) {
    OneRecord one({{TDataType::dtMemo}});
    TestMemData& data = one.Data;
    uint8_t* rec = one.Rec.get();
    TBlob* blob = data.GetBlob(data.Field(0), rec);
    blob->SetAsString("before");
    // Commit makes "before" the copy to roll back to; the next SetAsString changes only the
    // current text.
    blob->Commit();
    blob->SetAsString("after");
    // The text was set on the blob itself and not through PutFieldAsVariant, so the field's null
    // indicator is cleared by hand before reading.
    data.SetNull(data.Field(0), rec, false);
    TVariant read;
    data.GetFieldAsVariant(data.Field(0), rec, read, true);
    EXPECT_EQ(read.AsString(), "before");
    // Reading the rollback copy must leave the blob's own switch off, or later reads would keep
    // returning the old text.
    EXPECT_FALSE(blob->GetUseRollback());
    data.GetFieldAsVariant(data.Field(0), rec, read, false);
    EXPECT_EQ(read.AsString(), "after");
}

TEST(VariantFields, MappedValuesInTheBaseAreTheStoredOnes) {
    TestMemData data({{TDataType::dtExtString, 20, "E"}, {TDataType::dtInt32, 0, "I"}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    TVariant read;
    // Nothing has been written to the field yet, so a null result is expected and not an error.
    data.GetMappedFieldAsVariant(data.Field(0), rec.get(), read, false, true);
    EXPECT_TRUE(read.IsNull());
    data.PutFieldAsVariant(data.Field(0), rec.get(), TVariant("mapped"));
    data.PutFieldAsVariant(data.Field(1), rec.get(), TVariant(int32_t{12}));
    // Heap values handed back unconverted are read through their reference, inline or not.
    data.GetMappedFieldAsVariant(data.Field(0), rec.get(), read, false, true);
    EXPECT_EQ(read.AsString(), "mapped");
    data.GetMappedFieldAsVariant(data.Field(1), rec.get(), read, false, false);
    EXPECT_EQ(read.AsInt64(), 12);
    const TData::TMappedValue mapped = data.GetMappedFieldData(data.Field(1), rec.get());
    // The pointer leads into the record itself and not to a copy, which is why NoFree must be set:
    // the caller has nothing to release.
    EXPECT_EQ(mapped.Data, TData::FieldData(data.Field(1), rec.get()));
    EXPECT_TRUE(mapped.NoFree);
    // This record is not held by a OneRecord, so the heap text written above has to be freed here.
    data.FreeComplexFields(rec.get(), true);
}

TEST(SharedObjects, CarriedInVariants) {
    auto blob = MakeShared<TBlob>();
    TVariant value;
    blob->ToVariant(value);
    // The variant gives back the same object and not a copy.
    EXPECT_EQ(TSharedObject::FromVariant(value), blob.Get());
    // Putting the blob in a variant adds no reference, so the variant does not keep it alive; the
    // owner must outlast it.
    EXPECT_EQ(blob->RefCount(), 1);
    EXPECT_EQ(TSharedObject::FromVariant(TVariant()), nullptr);
    EXPECT_EQ(TSharedObject::FromVariant(TVariant::Null()), nullptr);
    // Empty and null variants give a null pointer, but a variant holding some other kind of value
    // is an error, be it a time stamp or a plain integer.
    EXPECT_THROW(TSharedObject::FromVariant(VarSQLTimeStampCreate(TSQLTimeStamp{2020, 1, 1, 0, 0, 0, 0})), Exception);
    EXPECT_THROW(TSharedObject::FromVariant(TVariant(int32_t{1})), Exception);
}

TEST(VariantFields, ReadingUnknownCodesFails) {
    // No fields are needed, because GetDataAsVariant takes the bytes and the type code directly
    // and not a field of a record.
    TestMemData data({});
    data.Start();
    const uint8_t zero[16] = {};
    TVariant value;
    try {
        data.GetDataAsVariant(zero, 0, TDataType::dtObject, 0, false, false, value);
        // FAIL leaves the test at once, so the reads below run only if the unsupported type was
        // refused.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot convert type 35");
    }
    // Zero bytes in an ODBC date or time are converted and not refused; for the time only the
    // resulting kind is checked.
    data.GetDataAsVariant(zero, 0, TDataType::dtODBCDate, 0, false, false, value);
    EXPECT_DOUBLE_EQ(value.AsDateTime(), -693593.99999999);
    data.GetDataAsVariant(zero, 0, TDataType::dtODBCTime, 0, false, false, value);
    EXPECT_EQ(value.VarType(), TVarType::varDate);
}

}  // namespace
}  // namespace halvik
