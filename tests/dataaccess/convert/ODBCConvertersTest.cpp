// The converters between internal types and ODBC C types: the registered pairs, the
// interval literal, and case tables of every family run as the ODBC layer runs them (with
// IgnoreConvertErrors set, where a failing case must still report its failure) and
// without the flag (where a failing case must leave the destination alone).

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/Bcd.h"
#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/convert/CRDecimal.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "dataaccess/storage/StringHeap.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using namespace odbccodes;
using TPair = std::pair<uint16_t, uint16_t>;
using TBytes = std::vector<uint8_t>;

// Builds one manager on first use and shares it between the tests. The object is deliberately
// never deleted, so the reference stays valid until the process ends. Tests get it const; one that
// has to register again must build its own manager, since a second registration throws.
const TConverterManager& Manager() {
    static const auto* manager = [] {
        auto* m = new TConverterManager();
        RegisterODBCConverters(*m);
        return m;
    }();
    return *manager;
}

// ---- the registered pairs, rebuilt from the pair tables --------------------------------------------

struct TExpectedPairs {
    // Each pair is (source, destination), so a conversion that works both ways takes two entries.
    std::set<TPair> Pairs;
    // The subset of Pairs whose dictionary entry must also carry a length and scale converter.
    std::set<TPair> Sized;
};

// Rebuilds the registration as plain sets, independently of the code that registers. Rows of ODBC
// codes against internal types give both directions, then the loops below add the conversions
// among ODBC types themselves. Because these are sets, inserting a pair twice does no harm.
TExpectedPairs ExpectedODBCPairs() {
    const std::vector<uint16_t> texts = {dtString, dtExtString, dtWideString, dtExtWideString};
    const std::vector<uint16_t> bytes = {dtBytes, dtVarBytes, dtByteArray, dtExtVarBytes};
    const std::vector<uint16_t> ints = {dtInt8, dtInt16, dtInt32, dtInt64, dtUInt8, dtUInt16, dtUInt32, dtUInt64};
    // Flattens several groups of codes into one list, so a row can be written as named families
    // plus a few single types.
    const auto join = [](std::initializer_list<std::vector<uint16_t>> groups) {
        std::vector<uint16_t> all;
        for (const auto& g : groups) {
            all.insert(all.end(), g.begin(), g.end());
        }
        return all;
    };
    struct TRow {
        std::vector<uint16_t> Codes;
        std::vector<uint16_t> Internal;
    };
    // Interval codes run from 160 to 172: the six up to 165 hold one field (year to second), the
    // seven after them a range of two or more. Only the first group converts to and from plain
    // numbers.
    std::vector<uint16_t> single;
    std::vector<uint16_t> twoField;
    for (uint16_t k = 160; k <= 172; ++k) {
        (k <= 165 ? single : twoField).push_back(k);
    }
    // Each row crosses all its ODBC codes with all its internal types. Gaps are as meaningful as
    // entries: dtCurrency is missing from the interval row, so no currency to interval pair may
    // exist, and ranged intervals take only time, date-time, text and bytes.
    const std::vector<TRow> rows = {
        {{dtODBCDate}, join({texts, {dtDate, dtDateTime, dtSQLTimeStamp}, bytes})},
        {{dtODBCTime}, join({texts, {dtTime, dtDateTime, dtSQLTimeStamp}, bytes})},
        {{dtODBCNumeric, dtODBCDecimal},
         join({ints, {dtSingle, dtFloat, dtExtended, dtCurrency, dtBCD, dtFMTBCD, dtBoolean}, texts, bytes})},
        {{dtODBCGuid}, join({{dtGuid}, bytes, texts})},
        {{dtODBCBit}, join({ints, {dtSingle, dtFloat, dtExtended, dtCurrency, dtBCD, dtFMTBCD, dtBoolean}, texts, bytes,
                            {dtBlob, dtVariant}})},
        {single, join({ints, {dtSingle, dtFloat, dtExtended, dtBCD, dtFMTBCD, dtBoolean, dtTime, dtDateTime}, texts, bytes})},
        {twoField, join({{dtTime, dtDateTime}, texts, bytes})},
    };
    TExpectedPairs e;
    for (const auto& row : rows) {
        for (uint16_t x : row.Codes) {
            for (uint16_t y : row.Internal) {
                e.Pairs.insert({y, x});
                // The two one-way cases: dtUInt64 and dtBlob convert into the bit, but the bit
                // converts into neither. Leaving out this test would add two pairs and break the
                // count of 830.
                if (!(x == dtODBCBit && (y == dtUInt64 || y == dtBlob))) {
                    e.Pairs.insert({x, y});
                }
                // Size converters go with the two BCD types, whichever side of the pair they are
                // on.
                if (y == dtBCD || y == dtFMTBCD) {
                    // The exception is a BCD type going into the bit, which has no size converter,
                    // while the bit going into a BCD type does have one.
                    if (x != dtODBCBit) {
                        e.Sized.insert({y, x});
                    }
                    e.Sized.insert({x, y});
                }
            }
        }
    }
    const std::vector<uint16_t> numerics = {dtODBCNumeric, dtODBCDecimal};
    // Here a may equal b: numeric into numeric is a real conversion, because precision and scale
    // can differ between the two sides. That gives four pairs from two codes.
    for (uint16_t a : numerics) {
        for (uint16_t b : numerics) {
            e.Pairs.insert({a, b});
        }
        e.Pairs.insert({a, dtODBCBit});
        e.Pairs.insert({dtODBCBit, a});
        for (uint16_t k : single) {
            e.Pairs.insert({a, k});
            e.Pairs.insert({k, a});
        }
    }
    // The bit meets only the single-field intervals; a range such as day to hour has no one number
    // to test for zero.
    for (uint16_t k : single) {
        e.Pairs.insert({dtODBCBit, k});
        e.Pairs.insert({k, dtODBCBit});
    }
    // Each interval kind pairs with every other kind but not with itself, which makes 13 * 12 =
    // 156 pairs. A pair being registered does not mean the conversion succeeds: kinds without a
    // common field answer csInvalidDataMapping when run.
    for (uint16_t a = 160; a <= 172; ++a) {
        for (uint16_t b = 160; b <= 172; ++b) {
            if (a != b) {
                e.Pairs.insert({a, b});
            }
        }
    }
    return e;
}

// Bounds of the whole ODBC block, the interval codes 160 to 172 included. A new code outside the
// range would be skipped by the tests that scan the dictionary.
constexpr bool IsODBCCode(uint16_t t) { return t >= 151 && t <= 172; }

// Compares the real dictionary with the rebuilt sets in both directions, so a missing pair and a
// surplus pair both fail.
TEST(ODBCConverterRegistration, RegistersExactlyThePairsOfTheTables) {
    const TExpectedPairs expected = ExpectedODBCPairs();
    // Checks the model before using it: the rows give 630 pairs in both directions together, the
    // loops after them add 4 + 4 + 24 + 12 + 156 = 200. A slip in the tables stops here instead of
    // showing up as a long difference of sets.
    ASSERT_EQ(expected.Pairs.size(), 830u);
    std::set<TPair> registered;
    std::set<TPair> sized;
    const auto& dictionary = Manager().OnDemandConverters();
    // The walk goes by table slot and not by entry, so it meets empty slots, which come back as
    // null and have to be passed over.
    for (int32_t slot = 0; slot < dictionary.TableSize(); ++slot) {
        const TOnDemandConverter* entry = dictionary.EntryAt(slot);
        // One ODBC side is enough to count. Entries with none on either side are among the 748
        // that are only counted at the end.
        if (entry == nullptr || !(IsODBCCode(entry->SourceType) || IsODBCCode(entry->DestType))) {
            continue;
        }
        const TPair pair{entry->SourceType, entry->DestType};
        registered.insert(pair);
        EXPECT_NE(entry->ForwardConverter, nullptr) << pair.first << "->" << pair.second;
        EXPECT_NE(entry->BackwardConverter, nullptr) << pair.first << "->" << pair.second;
        // Both pointers must agree even where they are null, so an entry with just one of the two
        // set is caught too.
        EXPECT_EQ(entry->LengthConverter, entry->ScaleConverter);
        if (entry->LengthConverter != nullptr) {
            EXPECT_EQ(entry->LengthConverter, &TSizeConverters::ZeroSize);
            sized.insert(pair);
        }
    }
    EXPECT_EQ(registered, expected.Pairs);
    EXPECT_EQ(sized, expected.Sized);
    // The total covers what the sets cannot: a pair stored twice would vanish in a set but still
    // raise Count(). The 748 are the entries without an ODBC code and must be adjusted when such a
    // pair is added or removed.
    EXPECT_EQ(Manager().OnDemandConverters().Count(), 748 + 830);
}

// Uses its own manager, as the call would otherwise disturb the shared one. The first registration
// stands outside EXPECT_THROW, so it has to succeed for the test to pass.
TEST(ODBCConverterRegistration, ARepeatedRegistrationFails) {
    TConverterManager manager;
    RegisterODBCConverters(manager);
    EXPECT_THROW(RegisterODBCConverters(manager), EDataTypeMappingError);
}

// Spot checks on pairs that are easy to get wrong: an absent type, a kind into itself, the one-way
// bit, and numeric into itself. A pair that is not registered is reported as nullptr, not by an
// exception.
TEST(ODBCConverterRegistration, LookupsOfTheEdgePairs) {
    EXPECT_EQ(Manager().GetOnDemandConverter(dtCurrency, dtODBCIntervalYear), nullptr);
    EXPECT_EQ(Manager().GetOnDemandConverter(dtODBCIntervalDay, dtODBCIntervalDay), nullptr);
    EXPECT_EQ(Manager().GetOnDemandConverter(dtODBCBit, dtUInt64), nullptr);
    ASSERT_NE(Manager().GetOnDemandConverter(dtUInt64, dtODBCBit), nullptr);
    ASSERT_NE(Manager().GetOnDemandConverter(dtODBCIntervalDay, dtODBCIntervalDayToSecond), nullptr);
    ASSERT_NE(Manager().GetOnDemandConverter(dtODBCNumeric, dtODBCNumeric), nullptr);

    // (dtInt32, minute): forward makes the interval, backward reads it.
    const TOnDemandConverter* pair = Manager().GetOnDemandConverter(dtInt32, dtODBCIntervalMinute);
    ASSERT_NE(pair, nullptr);
    int32_t value = -42;
    TSQLIntervalStruct interval{};
    TConvertInfo info = test::Info(&value, &interval);
    // The interval kind travels in the scale member: DestScale when the interval is written,
    // SourceScale when it is read.
    info.DestScale = isMinute;
    ASSERT_EQ(pair->ForwardConverter(info), csSuccess);
    EXPECT_EQ(interval.interval_type, isMinute);
    // An interval keeps an unsigned magnitude and a separate sign where 1 means negative, so -42
    // becomes sign 1 and minute 42.
    EXPECT_EQ(interval.interval_sign, 1);
    EXPECT_EQ(interval.intval.day_second.minute, 42u);
    int32_t back = 0;
    // The backward converter of the same entry takes the entry's destination type as its source.
    // The two buffers therefore change places and the kind moves from DestScale to SourceScale.
    TConvertInfo backInfo = test::Info(&interval, &back);
    backInfo.SourceScale = isMinute;
    ASSERT_EQ(pair->BackwardConverter(backInfo), csSuccess);
    EXPECT_EQ(back, -42);
}

// ---- building values -----------------------------------------------------------------------------

template <class T>
TBytes Bytes(const T& value) {
    // Copies the object representation, padding included. Two equal values compare equal only if
    // their padding matches, which is why the builders below clear the whole structure before
    // filling it. T must be trivially copyable.
    TBytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

// Adds the terminator, so an expected text also proves that the converter ended the string. When
// the bytes serve as a dtString source, RunCase takes the terminator off the length again.
TBytes Text(std::string_view s) {
    TBytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Fills any kind through the day_second member. Since year_month shares the same union, a and b
// stand for day and hour or for year and month: Interval(isYearToMonth, false, 1, 2) is one year
// and two months. Minutes are c and seconds d.
TSQLIntervalStruct Interval(int32_t kind, bool negative, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0,
                            uint32_t fraction = 0) {
    TSQLIntervalStruct i;
    // Clears padding and unused union bytes, without which the comparisons through Bytes() would
    // depend on stack contents.
    std::memset(&i, 0, sizeof i);
    i.interval_type = static_cast<TSQLInterval>(kind);
    i.interval_sign = negative ? 1 : 0;
    // The fraction counts microseconds, so 5.25 seconds is d = 5 with fraction = 250000.
    i.intval.day_second = {a, b, c, d, fraction};
    return i;
}

// Builds the structure from an unsigned magnitude; the value is val divided by ten to the power of
// scale. Numeric(5, 2, true, 12345) is 123.45, and Numeric(5, -3, true, 12) is 12000.
TSQLNumericStruct Numeric(uint8_t precision, int8_t scale, bool positive, unsigned __int128 val) {
    TSQLNumericStruct n;
    std::memset(&n, 0, sizeof n);
    n.precision = precision;
    // The member is unsigned, so a negative scale is kept as its two's complement byte: -3 is
    // stored as 253. Readers have to cast it back to int8_t to see the sign.
    n.scale = static_cast<uint8_t>(scale);
    // The opposite of the interval sign: here 1 means positive and 0 negative.
    n.sign = positive ? 1 : 0;
    SetDBNumericMagnitude(n, val);
    return n;
}

// Zero or a negative n gives 1. The result is exact up to n = 38; from 39 on it would wrap,
// because ten to the 39th no longer fits into 128 bits.
unsigned __int128 Pow10(int n) {
    unsigned __int128 v = 1;
    while (n-- > 0) {
        v *= 10;
    }
    return v;
}

// Gives the dtDateTime form used in these tests: milliseconds counted from the day number, held in
// a double. The product is formed in 64-bit integers first; for present-day dates it is about
// 6.4e13, well below 2^53, so the double is exact and can be compared byte by byte.
double DateTimeMs(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    const int64_t days = DateToDayNumber(static_cast<uint32_t>(year), static_cast<uint32_t>(month),
                                         static_cast<uint32_t>(day));
    return static_cast<double>(days * MSecsPerDay + ((hour * 60 + minute) * 60 + second) * 1000 + ms);
}

// ---- one case table runner for every family ------------------------------------------------------

struct TConvertCase {
    // Becomes part of the test name, so it must be unique within its table and may use only
    // letters, digits and underscores.
    std::string Name;
    uint16_t Source;
    uint16_t Dest;
    // The raw source bytes. Their number also becomes SourceLen, which is how the cases with short
    // binary input are made.
    TBytes Value;
    // Expected in both runs; the flag may change what is written, but not what is reported.
    TConvertStatus Status;
    TBytes Expected;  // the destination's leading bytes after the call with the flag; empty: not checked
    // For an interval source this has to be the interval kind, otherwise the converter cannot tell
    // which fields count.
    int32_t SourceScale = 0;
    // For an interval destination the kind, for a numeric destination the number of decimals
    // wanted.
    int32_t DestScale = 0;
    // Room in the destination. For text this is characters before the terminator: a length of 10
    // turns the GUID into "{12345678-". For a numeric destination it is the largest precision
    // allowed.
    int32_t DestLen = 64;
};

std::string PrintCase(const testing::TestParamInfo<TConvertCase>& info) { return info.param.Name; }

// Runs the case with the flag set (the status, and the destination when given) and without it
// (the same status; a failing case leaves the destination untouched).
void RunCase(const TConvertCase& c) {
    // Each case looks up its own direction and runs the forward converter, so the backward
    // converters are not exercised here.
    const TOnDemandConverter* pair = Manager().GetOnDemandConverter(c.Source, c.Dest);
    ASSERT_NE(pair, nullptr) << c.Source << "->" << c.Dest;
    for (const bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "IgnoreConvertErrors" : "strict");
        TBytes source = c.Value;
        // Pads the source with zeros so that a converter reading a whole structure from a short
        // value stays inside the buffer. SourceLen below still comes from the unpadded size, so
        // the length checks see the short value.
        source.resize(std::max<size_t>(source.size(), 64));
        // A fill pattern rather than zeros, so that a converter storing zeros still counts as
        // having written. The buffer is larger than the default DestLen of 64 to leave space for a
        // terminator.
        TBytes dest(128, 0xCD);
        TConvertInfo info = test::Info(source.data(), dest.data(), c.DestLen, ignore);
        // Only a dtString source loses its trailing zero byte: Text("five") holds five bytes but
        // passes a length of 4. Other types keep all their bytes, so a binary value ending in
        // zero, such as {7, 0}, still has length 2.
        info.SourceLen = static_cast<int32_t>(c.Value.size()) -
                         ((c.Source == dtString && !c.Value.empty() && c.Value.back() == 0) ? 1 : 0);
        info.SourceScale = c.SourceScale;
        info.DestScale = c.DestScale;
        const TConvertStatus status = pair->ForwardConverter(info);
        EXPECT_EQ(status, c.Status);
        // Compared even for failing cases, because with the flag set a converter may store a
        // substitute: 300 into dtInt8 reports csValueOutOfRange and leaves 127.
        if (ignore && !c.Expected.empty()) {
            EXPECT_EQ(TBytes(dest.begin(), dest.begin() + static_cast<std::ptrdiff_t>(c.Expected.size())), c.Expected);
        }
        // Shortened text and binary are exempt, since they deliver the part that fits even in
        // strict mode. csFractionTruncated is not exempt: 5.25 seconds into dtInt32 must leave all
        // 128 bytes as they were.
        if (!ignore && c.Status != csSuccess && c.Status != csStringTruncated && c.Status != csBinaryTruncated) {
            EXPECT_EQ(dest, TBytes(128, 0xCD)) << "a failing conversion wrote its destination";
        }
    }
}

// ---- intervals ---------------------------------------------------------------------------------------

struct TIntervalTextCase {
    std::string Name;
    std::string Text;
    // The kind the caller asks for. Text with a qualifier must name this kind, and text without
    // one is read as this kind.
    int32_t Kind;
    TConvertStatus Status;
    // Looked at only for csSuccess and csFractionTruncated; other rows leave it empty.
    TSQLIntervalStruct Expected;
};

class IntervalText : public testing::TestWithParam<TIntervalTextCase> {};

TEST_P(IntervalText, Reads) {
    const auto& c = GetParam();
    // Starts from a structure full of wrong values. A field that the reader forgets to reset then
    // shows up as 77 in the byte comparison instead of passing as zero.
    TSQLIntervalStruct interval = Interval(3, true, 77, 77, 77, 77, 77);
    EXPECT_EQ(TextToInterval(c.Text, interval, c.Kind), c.Status);
    // A cut fraction still yields a usable value, so it is compared as well. After any other
    // status only the status itself is checked.
    if (c.Status == csSuccess || c.Status == csFractionTruncated) {
        EXPECT_EQ(Bytes(interval), Bytes(c.Expected));
    }
}

// Three groups of rules. The qualifier must match the kind asked for, while bare text takes that
// kind, so "10:20" read as minute to second is 10 minutes 20 seconds. The fraction counts by
// position: .05 is 50000 and .005 is 5000 microseconds. Digits after the sixth matter only if they
// are not zero: 0.0000015 becomes 1 with csFractionTruncated, but 1.5000000 is exact. The sign
// stands before the quote, and a precision pair is accepted for SECOND but refused for YEAR.
const TIntervalTextCase kIntervalTexts[] = {
    {"YearToMonthLiteral", "{INTERVAL '1-2' YEAR TO MONTH}", isYearToMonth, csSuccess, Interval(isYearToMonth, false, 1, 2)},
    {"YearToMonthAsYear", "{INTERVAL '1-2' YEAR TO MONTH}", isYear, csInvalidIntervalValue, {}},
    {"NegativeDay", "-'5' DAY", isDay, csSuccess, Interval(isDay, true, 5)},
    {"BareNumberTakesTheKind", "5", isMinute, csSuccess, Interval(isMinute, false, 0, 0, 5)},
    {"BareHourMinuteAsMinuteSecond", "10:20", isMinuteToSecond, csSuccess, Interval(isMinuteToSecond, false, 0, 0, 10, 20)},
    {"DayToSecondFraction", "1 2:3:4.5", isDayToSecond, csSuccess, Interval(isDayToSecond, false, 1, 2, 3, 4, 500000)},
    {"SecondsFractionScaled", "5.25", isSecond, csSuccess, Interval(isSecond, false, 0, 0, 0, 5, 250000)},
    {"FractionLeadingZero", "5.05", isSecond, csSuccess, Interval(isSecond, false, 0, 0, 0, 5, 50000)},
    {"FractionTwoLeadingZeros", "5.005", isSecond, csSuccess, Interval(isSecond, false, 0, 0, 0, 5, 5000)},
    {"FractionMicrosecond", "0.000001", isSecond, csSuccess, Interval(isSecond, false, 0, 0, 0, 0, 1)},
    {"FractionBeyondPrecision", "0.0000015", isSecond, csFractionTruncated, Interval(isSecond, false, 0, 0, 0, 0, 1)},
    {"FractionZerosBeyondPrecision", "1.5000000", isSecond, csSuccess, Interval(isSecond, false, 0, 0, 0, 1, 500000)},
    {"UnknownField", "'7' WEEK", isYear, csInvalidIntervalValue, {}},
    {"BadPrecision", "'7' YEAR(x)", isYear, csInvalidIntervalValue, {}},
    {"Precision", "'7' YEAR (2)", isYear, csSuccess, Interval(isYear, false, 7)},
    {"SecondPrecisionPair", "'7.5' SECOND(2, 6)", isSecond, csSuccess, Interval(isSecond, false, 0, 0, 0, 7, 500000)},
    {"PairPrecisionOnlyForSecond", "'7' YEAR(2, 6)", isYear, csInvalidIntervalValue, {}},
    {"LowerCase", "{interval '3 4' day to hour}", isDayToHour, csSuccess, Interval(isDayToHour, false, 3, 4)},
    {"PlusSign", "+'3' HOUR", isHour, csSuccess, Interval(isHour, false, 0, 3)},
    {"QualifierMismatch", "'3:4' DAY TO HOUR", isDayToHour, csInvalidIntervalValue, {}},
    {"TrailingWord", "'3' HOUR AGO", isHour, csInvalidIntervalValue, {}},
    {"ToWithoutField", "'3' HOUR TO", isHour, csInvalidIntervalValue, {}},
    {"Empty", "", isHour, csInvalidIntervalValue, {}},
    {"OnlyQuotes", "''", isHour, csInvalidIntervalValue, {}},
    {"NumberTooLarge", "99999999999", isDay, csInvalidIntervalValue, {}},
    {"UnclosedQuote", "'5 DAY", isDay, csInvalidIntervalValue, {}},
    {"MinuteToSecondFromHourMinuteQualified", "'10:20' MINUTE TO SECOND", isMinuteToSecond, csSuccess,
     Interval(isMinuteToSecond, false, 0, 0, 10, 20)},
    {"HourToSecondFraction", "'1:2:3.000001' HOUR TO SECOND", isHourToSecond, csSuccess,
     Interval(isHourToSecond, false, 0, 1, 2, 3, 1)},
};

INSTANTIATE_TEST_SUITE_P(ODBC, IntervalText, testing::ValuesIn(kIntervalTexts),
                         [](const auto& info) { return info.param.Name; });

// The third argument is the room for the text. The full literal has exactly 36 characters, so 36
// is the smallest room shown to succeed. A room of 20 ends before the closing quote and reports a
// lost fraction; a room of 10 ends before the opening quote, with no digit written, and reports an
// overflow.
TEST(IntervalTextForm, WritesTheLiteralWithItsLengthStatus) {
    const TSQLIntervalStruct value = Interval(isDayToSecond, false, 0, 1, 2, 3, 400000);
    const TIntervalText full = IntervalToText(value, isDayToSecond, 36);
    EXPECT_EQ(full.Text, "{INTERVAL '0 1:2:3.4' DAY TO SECOND}");
    EXPECT_EQ(full.Status, csSuccess);
    EXPECT_EQ(IntervalToText(value, isDayToSecond, 20).Status, csFractionTruncated);
    EXPECT_EQ(IntervalToText(value, isDayToSecond, 10).Status, csValueOverflow);
    // The sign goes outside the quotes, where the reader expects it.
    EXPECT_EQ(IntervalToText(Interval(isYearToMonth, true, 1, 2), isYearToMonth, 99).Text,
              "{INTERVAL -'1-2' YEAR TO MONTH}");
    // A zero fraction writes no decimal point at all, and fields are not padded to two digits.
    EXPECT_EQ(IntervalToText(Interval(isDayToSecond, false, 3, 4, 5, 6), isDayToSecond, 99).Text,
              "{INTERVAL '3 4:5:6' DAY TO SECOND}");
    // The microseconds need their leading zeros but not the trailing ones: 50000 is written as
    // .05, and losing the zero would make it .5.
    EXPECT_EQ(IntervalToText(Interval(isSecond, false, 0, 0, 0, 5, 50000), isSecond, 99).Text,
              "{INTERVAL '5.05' SECOND}");
}

// Writing and reading must agree on the place value of the fraction. A shared mistake in both
// would pass here, which is why the tables above also fix the literal text.
TEST(IntervalTextForm, LeadingZeroFractionsRoundTrip) {
    for (const int32_t kind : {isSecond, isDayToSecond, isHourToSecond, isMinuteToSecond}) {
        for (const uint32_t fraction : {50000u, 5000u, 1u, 500000u, 999999u, 123456u}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " fraction " << fraction);
            // Sets just the fields that belong to the kind and leaves the others zero, as the
            // reader returns them. Day to second gets 2, 3, 4, 5; minute to second gets 0, 0, 4, 5
            // and is the negative one, so the sign takes the round trip as well.
            const TSQLIntervalStruct value = Interval(kind, kind == isMinuteToSecond, kind == isDayToSecond ? 2 : 0,
                                                      kind == isSecond || kind == isMinuteToSecond ? 0 : 3,
                                                      kind == isSecond ? 0 : 4, 5, fraction);
            const TIntervalText text = IntervalToText(value, kind, 99);
            TSQLIntervalStruct back{};
            ASSERT_EQ(TextToInterval(text.Text, back, kind), csSuccess) << text.Text;
            EXPECT_EQ(Bytes(back), Bytes(value)) << text.Text;
        }
    }
}

// Only kinds with one field have a value as a number; a range such as hour to minute reports
// csInvalidDataMapping. An integer loses the fraction of a second and says so, while a float keeps
// it.
TEST(IntervalValues, NumbersOfSingleFieldKinds) {
    EXPECT_EQ(IntervalToInt64(Interval(isMonth, true, 0, 7), isMonth).Value, -7);
    const TIntervalNumber seconds = IntervalToInt64(Interval(isSecond, false, 0, 0, 0, 5, 250000), isSecond);
    EXPECT_EQ(seconds.Value, 5);
    EXPECT_EQ(seconds.Status, csFractionTruncated);
    EXPECT_EQ(IntervalToInt64(Interval(isHourToMinute, false, 0, 1, 2), isHourToMinute).Status, csInvalidDataMapping);
    // The fraction reaches the float.
    EXPECT_DOUBLE_EQ(IntervalToFloat(Interval(isSecond, true, 0, 0, 0, 5, 250000), isSecond).Value, -5.25);

    // The structure is zeroed before the store: no stale fraction survives.
    TSQLIntervalStruct interval = Interval(isSecond, true, 9, 9, 9, 9, 123);
    ASSERT_EQ(Int64ToInterval(12, interval, isSecond, false), csSuccess);
    EXPECT_EQ(Bytes(interval), Bytes(Interval(isSecond, false, 0, 0, 0, 12)));
    // Reuses the structure that held 12 seconds: the comparison covers all bytes, so the old
    // seconds field must be gone once months are stored.
    ASSERT_EQ(Int64ToInterval(-5, interval, isMonth, false), csSuccess);
    EXPECT_EQ(Bytes(interval), Bytes(Interval(isMonth, true, 0, 5)));
    const TBytes before = Bytes(interval);
    // 2^32 is one more than the 32-bit day field can hold. The refused store must leave the
    // previous value whole, including kind and sign.
    EXPECT_EQ(Int64ToInterval(int64_t{1} << 32, interval, isDay, false), csValueOutOfRange);
    EXPECT_EQ(Bytes(interval), before);
}

class IntervalConverters : public testing::TestWithParam<TConvertCase> {};
// The whole check is in RunCase; a new conversion case only needs a row in the table.
TEST_P(IntervalConverters, Convert) { RunCase(GetParam()); }

// 1899-12-30, the date given to a value that has a time but no date. Hour 7 into dtDateTime is
// therefore kMidnight plus 7 * 3600000.
const double kMidnight = DateTimeMs(1899, 12, 30);

const TConvertCase kIntervalCases[] = {
    {"MinuteIntoInt8OutOfRange", dtODBCIntervalMinute, dtInt8, Bytes(Interval(isMinute, false, 0, 0, 300)),
     csValueOutOfRange, Bytes(int8_t{127}), isMinute},
    {"NegativeHourIntoUInt16", dtODBCIntervalHour, dtUInt16, Bytes(Interval(isHour, true, 0, 3)), csValueOutOfRange,
     Bytes(uint16_t{0}), isHour},
    {"SecondWithFractionIntoInt32", dtODBCIntervalSecond, dtInt32, Bytes(Interval(isSecond, false, 0, 0, 0, 5, 250000)),
     csFractionTruncated, Bytes(int32_t{5}), isSecond},
    {"SecondWithFractionIntoTime", dtODBCIntervalSecond, dtTime, Bytes(Interval(isSecond, false, 0, 0, 0, 5, 250000)),
     csSuccess, Bytes(int32_t{5250}), isSecond},
    {"MicrosecondsIntoTimeTruncated", dtODBCIntervalSecond, dtTime, Bytes(Interval(isSecond, false, 0, 0, 0, 5, 250500)),
     csFractionTruncated, Bytes(int32_t{5250}), isSecond},
    {"SecondWithFractionIntoFloat", dtODBCIntervalSecond, dtFloat, Bytes(Interval(isSecond, true, 0, 0, 0, 5, 250000)),
     csSuccess, Bytes(-5.25), isSecond},
    {"SecondWithFractionIntoBCD", dtODBCIntervalSecond, dtBCD, Bytes(Interval(isSecond, false, 0, 0, 0, 5, 250000)),
     csSuccess, Bytes(int64_t{52500}), isSecond, 0, 0},
    {"SecondIntoNumeric", dtODBCIntervalSecond, dtODBCNumeric, Bytes(Interval(isSecond, false, 0, 0, 0, 5, 50000)),
     csSuccess, Bytes(Numeric(10, 2, true, 505)), isSecond, 2, 10},
    {"DayToHourIntoTime", dtODBCIntervalDayToHour, dtTime, Bytes(Interval(isDayToHour, false, 2, 3)), csSuccess,
     Bytes(int32_t{3 * 3600000}), isDayToHour},
    {"NegativeIntervalIntoTime", dtODBCIntervalHour, dtTime, Bytes(Interval(isHour, true, 0, 3)),
     csInvalidDateTimeValue, Bytes(int32_t{0}), isHour},
    {"HourIntoDateTime", dtODBCIntervalHour, dtDateTime, Bytes(Interval(isHour, false, 0, 7)), csSuccess,
     Bytes(kMidnight + 7 * 3600000.0), isHour},
    {"TrueIntoDayIsPositive", dtBoolean, dtODBCIntervalDay, Bytes(int16_t{-1}), csSuccess,
     Bytes(Interval(isDay, false, 1)), 0, isDay},
    {"IntervalIntoBooleanIsTrue", dtODBCIntervalDay, dtBoolean, Bytes(Interval(isDay, true, 2)), csSuccess,
     Bytes(int16_t{-1}), isDay},
    // Any non-zero number stores True, not its low 16 bits (65536 would be False).
    {"Interval65536IntoBooleanIsTrue", dtODBCIntervalDay, dtBoolean, Bytes(Interval(isDay, false, 65536)), csSuccess,
     Bytes(int16_t{-1}), isDay},
    {"HugeUInt64IntoInterval", dtUInt64, dtODBCIntervalDay, Bytes(uint64_t{1} << 63), csValueOutOfRange,
     Bytes(Interval(isDay, false, 0xFFFFFFFFu)), 0, isDay},
    {"UInt64TooLargeForTheField", dtUInt64, dtODBCIntervalDay, Bytes(uint64_t{1} << 32), csValueOutOfRange,
     Bytes(Interval(isDay, false, 0xFFFFFFFFu)), 0, isDay},
    {"IntegerIntoSecondClearsTheFraction", dtInt32, dtODBCIntervalSecond, Bytes(int32_t{-7}), csSuccess,
     Bytes(Interval(isSecond, true, 0, 0, 0, 7)), 0, isSecond},
    {"FloatIntoSecondKeepsTheFraction", dtFloat, dtODBCIntervalSecond, Bytes(5.25), csSuccess,
     Bytes(Interval(isSecond, false, 0, 0, 0, 5, 250000)), 0, isSecond},
    {"FloatIntoMinuteTruncated", dtFloat, dtODBCIntervalMinute, Bytes(-5.5), csFractionTruncated,
     Bytes(Interval(isMinute, true, 0, 0, 5)), 0, isMinute},
    {"NaNIntoInterval", dtFloat, dtODBCIntervalMinute, Bytes(std::nan("")), csValueOutOfRange, {}, 0, isMinute},
    {"BCDIntoHour", dtBCD, dtODBCIntervalHour, Bytes(int64_t{120000}), csSuccess, Bytes(Interval(isHour, false, 0, 12)),
     0, isHour},
    {"NumericIntoSecond", dtODBCNumeric, dtODBCIntervalSecond, Bytes(Numeric(10, 3, false, 5005)), csSuccess,
     Bytes(Interval(isSecond, true, 0, 0, 0, 5, 5000)), 0, isSecond},
    {"BitIntoDay", dtODBCBit, dtODBCIntervalDay, Bytes(uint8_t{1}), csSuccess, Bytes(Interval(isDay, false, 1)), 0, isDay},
    {"DateTimeWithDateIntoHour", dtDateTime, dtODBCIntervalHour, Bytes(DateTimeMs(2024, 1, 1, 12)), csDataTruncated,
     Bytes(Interval(isHour, false, 0, 12)), 0, isHour},
    {"TimeWithMinutesIntoHour", dtTime, dtODBCIntervalHour, Bytes(int32_t{(10 * 60 + 30) * 60000}), csValueOutOfRange,
     Bytes(Interval(isHour, false, 0, 10)), 0, isHour},
    {"TimeIntoHourToMinute", dtTime, dtODBCIntervalHourToMinute, Bytes(int32_t{(10 * 60 + 30) * 60000}), csSuccess,
     Bytes(Interval(isHourToMinute, false, 0, 10, 30)), 0, isHourToMinute},
    {"TimeMillisecondsIntoHourToMinute", dtTime, dtODBCIntervalHourToMinute,
     Bytes(int32_t{(10 * 60 + 30) * 60000 + 500}), csFractionTruncated, Bytes(Interval(isHourToMinute, false, 0, 10, 30)),
     0, isHourToMinute},
    {"TimeIntoSecondTakesMilliseconds", dtTime, dtODBCIntervalSecond, Bytes(int32_t{5250}), csSuccess,
     Bytes(Interval(isSecond, false, 0, 0, 0, 5, 250000)), 0, isSecond},
    {"TimeIntoDay", dtTime, dtODBCIntervalDay, Bytes(int32_t{0}), csInvalidDataMapping, {}, 0, isDay},
    {"TextIntoInterval", dtString, dtODBCIntervalDayToSecond, Text("{INTERVAL '1 2:3:4.5' DAY TO SECOND}"), csSuccess,
     Bytes(Interval(isDayToSecond, false, 1, 2, 3, 4, 500000)), 0, isDayToSecond},
    {"BadTextIntoInterval", dtString, dtODBCIntervalDay, Text("five"), csInvalidIntervalValue, {}, 0, isDay},
    {"IntervalIntoText", dtODBCIntervalSecond, dtString, Bytes(Interval(isSecond, false, 0, 0, 0, 5, 5000)), csSuccess,
     Text("{INTERVAL '5.005' SECOND}"), isSecond},
    {"IntervalIntoShortText", dtODBCIntervalDayToSecond, dtString, Bytes(Interval(isDayToSecond, false, 0, 1, 2, 3, 400000)),
     csFractionTruncated, {}, isDayToSecond, 0, 20},
    {"IntervalIntoBytes", dtODBCIntervalDay, dtBytes, Bytes(Interval(isDay, false, 4)), csSuccess,
     Bytes(Interval(isDay, false, 4)), isDay},
    {"ShortBytesIntoInterval", dtBytes, dtODBCIntervalDay, TBytes(10, 1), csInvalidBinaryValue, {}, 0, isDay},
    // Interval to interval.
    {"DayToSecondIntoHourOutOfRange", dtODBCIntervalDayToSecond, dtODBCIntervalHour,
     Bytes(Interval(isDayToSecond, false, 1, 2)), csValueOutOfRange, Bytes(Interval(isHour, false, 0, 2)), isDayToSecond,
     isHour},
    {"HourToSecondFractionIntoHourToMinute", dtODBCIntervalHourToSecond, dtODBCIntervalHourToMinute,
     Bytes(Interval(isHourToSecond, false, 0, 1, 0, 0, 500000)), csFractionTruncated,
     Bytes(Interval(isHourToMinute, false, 0, 1)), isHourToSecond, isHourToMinute},
    {"YearIntoYearToMonth", dtODBCIntervalYear, dtODBCIntervalYearToMonth, Bytes(Interval(isYear, true, 3)), csSuccess,
     Bytes(Interval(isYearToMonth, true, 3)), isYear, isYearToMonth},
    {"DayIntoMonthNoMapping", dtODBCIntervalDay, dtODBCIntervalMonth, Bytes(Interval(isDay, false, 3)),
     csInvalidDataMapping, Bytes(Interval(isMonth, false, 0)), isDay, isMonth},
    {"SecondIntoDayToHourNoMapping", dtODBCIntervalSecond, dtODBCIntervalDayToHour, Bytes(Interval(isSecond, false, 0, 0, 0, 1)),
     csInvalidDataMapping, {}, isSecond, isDayToHour},
};

INSTANTIATE_TEST_SUITE_P(ODBC, IntervalConverters, testing::ValuesIn(kIntervalCases), PrintCase);

// The interval-to-interval table: the sources each destination accepts.
TEST(IntervalConverters, AcceptedKindPairsFollowTheTable) {
    // Maps each destination kind to the sources it accepts. The rule behind the lists is that the
    // two kinds must have a field in common: day to hour goes into hour to minute because both
    // hold the hour, but second into day to hour has nothing to carry over. Year and month never
    // mix with day to second fields.
    const std::vector<std::pair<int32_t, std::vector<int32_t>>> accepted = {
        {isYear, {isYearToMonth}},
        {isMonth, {isYearToMonth}},
        {isDay, {isDayToHour, isDayToMinute, isDayToSecond}},
        {isHour, {isDayToHour, isDayToMinute, isDayToSecond, isHourToMinute, isHourToSecond}},
        {isMinute, {isDayToMinute, isDayToSecond, isHourToMinute, isHourToSecond, isMinuteToSecond}},
        {isSecond, {isDayToSecond, isHourToSecond, isMinuteToSecond}},
        {isYearToMonth, {isYear, isMonth}},
        {isDayToHour, {isDay, isHour, isDayToMinute, isDayToSecond, isHourToMinute, isHourToSecond}},
        {isDayToMinute, {isDay, isHour, isMinute, isDayToHour, isDayToSecond, isHourToMinute, isHourToSecond, isMinuteToSecond}},
        {isDayToSecond, {isDay, isHour, isMinute, isSecond, isDayToHour, isDayToMinute, isHourToMinute, isHourToSecond,
                         isMinuteToSecond}},
        {isHourToMinute, {isHour, isMinute, isDayToHour, isDayToMinute, isDayToSecond, isHourToSecond, isMinuteToSecond}},
        {isHourToSecond, {isHour, isMinute, isSecond, isDayToHour, isDayToMinute, isDayToSecond, isHourToMinute,
                          isMinuteToSecond}},
        {isMinuteToSecond, {isMinute, isSecond, isDayToMinute, isDayToSecond, isHourToMinute, isHourToSecond}},
    };
    for (const auto& [dest, sources] : accepted) {
        for (int32_t source = isYear; source <= isMinuteToSecond; ++source) {
            // A kind into itself has no registered pair, so the lookup below would end the test.
            if (source == dest) {
                continue;
            }
            // The type code of an interval is 159 plus its kind, so codes 160 to 172 belong to
            // kinds 1 to 13. Lookup needs the code, the converter needs the kind.
            const TOnDemandConverter* pair =
                Manager().GetOnDemandConverter(static_cast<uint16_t>(159 + source), static_cast<uint16_t>(159 + dest));
            ASSERT_NE(pair, nullptr);
            // All fields are zero, so no range check and no lost remainder can cause a failure;
            // whatever is not csSuccess comes from the mapping alone.
            const TSQLIntervalStruct zero = Interval(source, false, 0);
            TSQLIntervalStruct out{};
            TConvertInfo info = test::Info(&zero, &out);
            info.SourceScale = source;
            info.DestScale = dest;
            const bool expected = std::find(sources.begin(), sources.end(), source) != sources.end();
            // Comparing two booleans tests refusals as strictly as acceptances: a kind missing
            // from the list must fail to convert.
            EXPECT_EQ(pair->ForwardConverter(info) == csSuccess, expected) << source << " into " << dest;
        }
    }
}

// ---- numeric structures ----------------------------------------------------------------------------

TEST(NumericValues, IntegersWithTheScaleApplied) {
    // The largest unsigned 64-bit value fits and the next one does not, although the structure can
    // hold both. A negative number is out of range for the unsigned reading.
    const unsigned __int128 maxU64 = UINT64_MAX;
    EXPECT_EQ(NumericToUInt64(Numeric(20, 0, true, maxU64)).Value, UINT64_MAX);
    EXPECT_EQ(NumericToUInt64(Numeric(20, 0, true, maxU64)).Status, csSuccess);
    EXPECT_EQ(NumericToUInt64(Numeric(20, 0, true, maxU64 + 1)).Status, csValueOutOfRange);
    EXPECT_EQ(NumericToUInt64(Numeric(5, 0, false, 1)).Status, csValueOutOfRange);
    // The magnitude is far beyond 64 bits, but the scale comes first: 10^30 with 20 decimals is
    // 10^10, which fits. A range check on the raw magnitude would wrongly refuse it.
    EXPECT_EQ(NumericToInt64(Numeric(38, 20, true, Pow10(30))).Value, 10000000000);
    EXPECT_EQ(NumericToInt64(Numeric(38, 20, true, Pow10(30))).Status, csSuccess);
    // 2^63 is accepted only with a negative sign, where it is INT64_MIN; the same magnitude with a
    // positive sign is one too large.
    EXPECT_EQ(NumericToInt64(Numeric(19, 0, false, static_cast<unsigned __int128>(1) << 63)).Value, INT64_MIN);
    EXPECT_EQ(NumericToInt64(Numeric(19, 0, true, static_cast<unsigned __int128>(1) << 63)).Status, csValueOutOfRange);
    // A negative scale adds zeros: 12 with scale -3 is 12000, as a number and as text.
    EXPECT_EQ(NumericToInt64(Numeric(5, -3, true, 12)).Value, 12000);
    EXPECT_EQ(NumericToText(Numeric(5, -3, false, 12)), "-12000");
    // 123.45 is cut toward zero to 123, and the loss is reported in the status beside the value.
    const TNumericInt cut = NumericToInt64(Numeric(5, 2, true, 12345));
    EXPECT_EQ(cut.Value, 123);
    EXPECT_EQ(cut.Status, csFractionTruncated);

    TSQLNumericStruct n{};
    // The scale is applied on the way in: -7 with two decimals is stored as magnitude 700 with
    // sign 0. Integers take the full precision of 38.
    ASSERT_EQ(Int64ToNumeric(-7, n, 2), csSuccess);
    EXPECT_EQ(Bytes(n), Bytes(Numeric(38, 2, false, 700)));
}

struct TNumericTextCase {
    std::string Name;
    std::string Text;
    // The largest number of digits allowed, counted with the decimals that the scale adds. An
    // exact result stores this number as its precision.
    int32_t MaxPrecision;
    // The decimals of the result; shorter fractions are padded with zeros and longer ones cut.
    int32_t Scale;
    TConvertStatus Status;
    TSQLNumericStruct Expected;
};

class NumericText : public testing::TestWithParam<TNumericTextCase> {};
TEST_P(NumericText, Reads) {
    const auto& c = GetParam();
    TSQLNumericStruct n{};
    EXPECT_EQ(TextToNumeric(c.Text, n, c.MaxPrecision, c.Scale), c.Status);
    // As with the intervals, a cut fraction still has a value to compare, while a refused text is
    // judged by its status alone.
    if (c.Status == csSuccess || c.Status == csFractionTruncated) {
        EXPECT_EQ(Bytes(n), Bytes(c.Expected));
    }
}

// Leading zeros do not count and the fraction is brought to the scale: "-0012.50" with scale 3 is
// 12500. Precision depends on the outcome: an exact result gets the limit passed in, a cut one the
// digits it kept, so "123.456" with scale 2 is Numeric(5, 2, true, 12345). Cut digits that are
// zero are no loss. Point and comma both work as separator and blanks around the number are
// dropped. The long row of nines is within the digit limit but not within the 128-bit magnitude.
// Minus zero comes out positive.
const TNumericTextCase kNumericTexts[] = {
    {"LeadingZerosAndPadding", "-0012.50", 10, 3, csSuccess, Numeric(10, 3, false, 12500)},
    {"TwoPoints", "1.2.3", 10, 3, csInvalidNumericValue, {}},
    {"FractionCut", "123.456", 10, 2, csFractionTruncated, Numeric(5, 2, true, 12345)},
    {"ZerosPastTheScale", "1.2300", 10, 2, csSuccess, Numeric(10, 2, true, 123)},
    {"CommaPoint", " 7,5 ", 10, 1, csSuccess, Numeric(10, 1, true, 75)},
    {"TooManyDigits", "123456", 5, 0, csValueOutOfRange, {}},
    {"PointWithoutDigit", "5.", 10, 0, csInvalidNumericValue, {}},
    {"Empty", "", 10, 0, csInvalidNumericValue, {}},
    {"Exponent", "1E5", 10, 0, csInvalidNumericValue, {}},
    {"Carry", "9999999999999999999999999999999999999999", 40, 0, csValueOutOfRange, {}},
    {"NegativeZero", "-0", 10, 0, csSuccess, Numeric(10, 0, true, 0)},
};
INSTANTIATE_TEST_SUITE_P(ODBC, NumericText, testing::ValuesIn(kNumericTexts),
                         [](const auto& info) { return info.param.Name; });

class NumericConverters : public testing::TestWithParam<TConvertCase> {};
TEST_P(NumericConverters, Convert) { RunCase(GetParam()); }

// Builds an expected dtFMTBCD value through the same digit type and packing that the project uses.
// The parse is not checked here, so pass plain decimal text with a point as separator.
TBytes FmtBcd(std::string_view text) {
    TDecimalDigits d;
    DecimalFromText(text, '.', d);
    return Bytes(PackBcd(d));
}

// DestScale gives the decimals and DestLen the precision. 123.45 into dtBCD is 1234500 because of
// the four implied decimals; with length 19 and scale 0 it is cut to 1230000 and reports
// csInvalidValueScale. In dtVarBytes the leading 19, 0 is a two-byte length, the size of the
// numeric structure, so 18 bytes are too few to read one. Floats enter through their shortest
// text: 0.1f with two decimals is exactly 10, without the digits of its binary expansion. True,
// stored as -1, becomes a positive 1.
const TConvertCase kNumericCases[] = {
    {"FractionIntoInt32", dtODBCNumeric, dtInt32, Bytes(Numeric(5, 2, true, 12345)), csFractionTruncated,
     Bytes(int32_t{123})},
    {"UBigIntMaximum", dtODBCNumeric, dtUInt64, Bytes(Numeric(20, 0, true, UINT64_MAX)), csSuccess, Bytes(UINT64_MAX)},
    {"BigIntMinimum", dtODBCNumeric, dtInt64, Bytes(Numeric(19, 0, false, static_cast<unsigned __int128>(1) << 63)),
     csSuccess, Bytes(INT64_MIN)},
    {"HighHalfIntoInt64", dtODBCNumeric, dtInt64, Bytes(Numeric(38, 0, true, static_cast<unsigned __int128>(1) << 64)),
     csValueOutOfRange, Bytes(int64_t{0})},
    {"ScaleAppliedBeforeRange", dtODBCDecimal, dtInt64, Bytes(Numeric(38, 20, true, Pow10(30))), csSuccess,
     Bytes(int64_t{10000000000})},
    {"NegativeScale", dtODBCNumeric, dtInt32, Bytes(Numeric(5, -2, true, 5)), csSuccess, Bytes(int32_t{500})},
    {"IntoInt8Clamped", dtODBCNumeric, dtInt8, Bytes(Numeric(5, 0, false, 300)), csValueOutOfRange, Bytes(int8_t{-128})},
    {"IntoText", dtODBCNumeric, dtString, Bytes(Numeric(5, 2, true, 12345)), csSuccess, Text("123.45")},
    {"IntoWideText", dtODBCNumeric, dtWideString, Bytes(Numeric(5, 2, false, 5)), csSuccess,
     {'-', 0, '0', 0, '.', 0, '0', 0, '5', 0, 0, 0}},
    {"IntoFloatCorrectlyRounded", dtODBCNumeric, dtFloat, Bytes(Numeric(38, 20, true, Pow10(19) + 1)), csSuccess,
     Bytes(0.1000000000000000055511151231257827)},
    {"IntoFMTBCD", dtODBCNumeric, dtFMTBCD, Bytes(Numeric(5, 2, false, 12345)), csSuccess, FmtBcd("-123.45"), 0, 2, 10},
    {"IntoBCD", dtODBCNumeric, dtBCD, Bytes(Numeric(5, 2, true, 12345)), csSuccess, Bytes(int64_t{1234500}), 0, 0, 0},
    {"IntoBCDScaleRule", dtODBCNumeric, dtBCD, Bytes(Numeric(5, 2, true, 12345)), csInvalidValueScale,
     Bytes(int64_t{1230000}), 0, 0, 19},
    {"IntoBoolean", dtODBCNumeric, dtBoolean, Bytes(Numeric(5, 2, true, 5)), csSuccess, Bytes(int16_t{-1})},
    {"Numeric65536IntoBooleanIsTrue", dtODBCNumeric, dtBoolean, Bytes(Numeric(10, 0, true, 65536)), csSuccess,
     Bytes(int16_t{-1})},
    {"IntoBit", dtODBCNumeric, dtODBCBit, Bytes(Numeric(5, 0, true, 5)), csSuccess, Bytes(uint8_t{1})},
    {"IntoNumericRescaled", dtODBCNumeric, dtODBCDecimal, Bytes(Numeric(5, 2, true, 12345)), csFractionTruncated,
     Bytes(Numeric(4, 1, true, 1234)), 0, 1, 10},
    {"IntoBytes", dtODBCNumeric, dtVarBytes, Bytes(Numeric(5, 2, true, 1)), csSuccess, {19, 0, 5, 2, 1, 1}},
    {"ShortBytes", dtBytes, dtODBCNumeric, TBytes(18, 0), csInvalidBinaryValue, {}},
    {"FromInt", dtInt32, dtODBCNumeric, Bytes(int32_t{-7}), csSuccess, Bytes(Numeric(38, 2, false, 700)), 0, 2, 38},
    {"FromTrueIsOne", dtBoolean, dtODBCNumeric, Bytes(int16_t{-1}), csSuccess, Bytes(Numeric(38, 0, true, 1)), 0, 0, 38},
    {"FromUInt64", dtUInt64, dtODBCNumeric, Bytes(UINT64_MAX), csSuccess, Bytes(Numeric(38, 0, true, UINT64_MAX)), 0,
     0, 38},
    {"FromExponentFloat", dtFloat, dtODBCNumeric, Bytes(1e20), csSuccess, Bytes(Numeric(38, 0, true, Pow10(20))), 0, 0,
     38},
    {"FromSmallExponentFloat", dtFloat, dtODBCNumeric, Bytes(1e-5), csSuccess, Bytes(Numeric(38, 6, true, 10)), 0, 6, 38},
    {"FromFloatShortest", dtFloat, dtODBCNumeric, Bytes(0.1), csSuccess, Bytes(Numeric(38, 3, true, 100)), 0, 3, 38},
    {"FromSingleShortest", dtSingle, dtODBCNumeric, Bytes(0.1f), csSuccess, Bytes(Numeric(38, 2, true, 10)), 0, 2, 38},
    {"FromFloatFractionCut", dtFloat, dtODBCNumeric, Bytes(1.25), csFractionTruncated, Bytes(Numeric(2, 1, true, 12)), 0,
     1, 38},
    {"FromFloatTooLarge", dtFloat, dtODBCNumeric, Bytes(1e20), csValueOverflow, {}, 0, 0, 10},
    {"FromNaN", dtFloat, dtODBCNumeric, Bytes(std::nan("")), csValueOutOfRange, {}, 0, 0, 38},
    {"FromBCD", dtBCD, dtODBCNumeric, Bytes(int64_t{-1234500}), csSuccess, Bytes(Numeric(38, 2, false, 12345)), 0, 2, 38},
    {"FromFMTBCD", dtFMTBCD, dtODBCNumeric, FmtBcd("0.001"), csSuccess, Bytes(Numeric(38, 3, true, 1)), 0, 3, 38},
    {"FromText", dtString, dtODBCNumeric, Text("123.456"), csFractionTruncated, Bytes(Numeric(5, 2, true, 12345)), 0, 2,
     10},
    {"FromBadText", dtString, dtODBCNumeric, Text("12a"), csInvalidNumericValue, {}, 0, 2, 10},
    {"FromBit", dtODBCBit, dtODBCNumeric, Bytes(uint8_t{1}), csSuccess, Bytes(Numeric(38, 0, true, 1)), 0, 0, 38},
};
INSTANTIATE_TEST_SUITE_P(ODBC, NumericConverters, testing::ValuesIn(kNumericCases), PrintCase);

// Writes a 128-bit number in decimal, taking the last digit each time and putting it in front. The
// do loop runs at least once, so zero gives "0" and not an empty field that would upset the
// oracle's split.
std::string U128Text(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

// Python's decimal module as the oracle of the structure's text and of the text reading.
TEST(NumericValues, AgreeWithPythonDecimal) {
    // A fixed seed, so a mismatch found by the oracle comes back on the next run.
    std::mt19937_64 random(20261212);
    std::vector<std::string> lines;
    std::vector<TSQLNumericStruct> read;
    for (int k = 0; k < 2000; ++k) {
        // The random shift of 0 to 127 bits spreads the values over all lengths. Without it nearly
        // every number would have 38 or 39 digits, and short ones would go untested.
        const unsigned __int128 val = (static_cast<unsigned __int128>(random()) << 64 | random()) >> (random() % 128);
        // Scales run from -5 to 39, so numbers with added zeros and numbers with more decimals
        // than digits both occur.
        const auto scale = static_cast<int8_t>(static_cast<int>(random() % 45) - 5);
        const bool positive = random() % 2 == 0;
        const TSQLNumericStruct n = Numeric(38, scale, positive, val);
        const std::string text = NumericToText(n);
        TSQLNumericStruct back{};
        // Chosen independently of the scale above, from 0 to 39, so reading back sometimes pads
        // the fraction and sometimes cuts it.
        const int32_t readScale = static_cast<int32_t>(random() % 40);
        const TConvertStatus status = TextToNumeric(text, back, 60, readScale);
        // One line holds eight fields separated by blanks, in the order in which the script
        // unpacks them. The two sides have to be changed together.
        lines.push_back(U128Text(val) + " " + std::to_string(scale) + " " + (positive ? "1" : "0") + " " + text + " " +
                        std::to_string(readScale) + " " + std::to_string(status) + " " +
                        U128Text(DBNumericMagnitude(back)) + " " + std::to_string(static_cast<int8_t>(back.scale)));
    }
    // The script works out value and status on its own. It compares statuses as numbers: 0 for
    // exact, 4 for a cut fraction, 10 for out of range, so renumbering the status type means
    // editing it. Out of range means whole digits plus read scale above 60, or a magnitude of
    // 2^128 or more: 25 whole digits with 39 decimals make 64 and are refused. Mismatches are
    // printed first, the total last.
    const auto out = test::RunConvertOracle(R"PY(
import sys
from decimal import Decimal, getcontext, ROUND_DOWN
getcontext().prec = 200
bad = 0
for line in sys.stdin:
    val, scale, sign, text, rscale, status, rval, rsc = line.split()
    v = Decimal(int(val)).scaleb(-int(scale))
    if sign == "0" and int(val) != 0: v = -v
    want = format(v, "f")
    if int(scale) < 0 and int(val) != 0: want = format(v.quantize(Decimal(1)), "f")
    if Decimal(text) != v or ("." in text) != (int(scale) > 0):
        print("text", line.strip(), want); bad += 1; continue
    rscale = int(rscale)
    cut = v.quantize(Decimal(1).scaleb(-rscale), rounding=ROUND_DOWN)
    exp_status = "0" if cut == v else "4"
    whole = abs(int(v))
    if (len(str(whole)) if whole != 0 else 0) + rscale > 60: exp_status = "10"
    if abs(int(cut.scaleb(rscale))) >= 2**128: exp_status = "10"
    if status != exp_status:
        print("status", line.strip(), exp_status); bad += 1; continue
    if status in ("0", "4") and Decimal(int(rval)).scaleb(-int(rsc)) != abs(cut):
        print("value", line.strip(), cut); bad += 1
print("bad", bad)
)PY",
                                            lines);
    // No result means the interpreter could not be used, and the test is skipped instead of
    // failing. GTEST_SKIP returns at once, so the lines below can rely on having output.
    if (!out) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    ASSERT_FALSE(out->empty());
    EXPECT_EQ(out->back(), "bad 0");
    // Shows at most ten mismatches. The bound i + 1 leaves out the last line, which is the total
    // and not a mismatch.
    for (size_t i = 0; i + 1 < out->size() && i < 10; ++i) {
        ADD_FAILURE() << (*out)[i];
    }
}

// ---- the bit ---------------------------------------------------------------------------------------------

class BitConverters : public testing::TestWithParam<TConvertCase> {};
TEST_P(BitConverters, Convert) { RunCase(GetParam()); }

// Integers and binary floats ask only whether the value is zero, so 0.4 is 1 with no loss
// reported. Decimal types cut to the whole part first: 0.5 is 0 and 1.5 is 1, both with
// csFractionTruncated. Text must be a number, so "true" is refused. A binary source must be
// exactly one byte; two bytes are an error even though the first still decides the stored bit.
// Booleans hold True as -1 and the bit holds it as 1, so the two directions translate rather than
// copy.
const TConvertCase kBitCases[] = {
    {"Int32FiveIsOne", dtInt32, dtODBCBit, Bytes(int32_t{5}), csSuccess, Bytes(uint8_t{1})},
    {"Int32MinusOneIsOne", dtInt32, dtODBCBit, Bytes(int32_t{-1}), csSuccess, Bytes(uint8_t{1})},
    {"UInt64HighBit", dtUInt64, dtODBCBit, Bytes(uint64_t{1} << 63), csSuccess, Bytes(uint8_t{1})},
    {"FloatPointFourIsOne", dtFloat, dtODBCBit, Bytes(0.4), csSuccess, Bytes(uint8_t{1})},
    {"FloatZero", dtFloat, dtODBCBit, Bytes(0.0), csSuccess, Bytes(uint8_t{0})},
    {"BCDHalf", dtBCD, dtODBCBit, Bytes(int64_t{5000}), csFractionTruncated, Bytes(uint8_t{0})},
    {"FMTBCDOnePointFive", dtFMTBCD, dtODBCBit, FmtBcd("1.5"), csFractionTruncated, Bytes(uint8_t{1})},
    {"TextOneWithBlanks", dtString, dtODBCBit, Text(" 1 "), csSuccess, Bytes(uint8_t{1})},
    {"TextTrue", dtString, dtODBCBit, Text("true"), csInvalidBooleanValue, Bytes(uint8_t{0})},
    {"TwoBytes", dtBytes, dtODBCBit, TBytes{7, 0}, csInvalidBinaryValue, Bytes(uint8_t{1})},
    {"OneByte", dtBytes, dtODBCBit, TBytes{0}, csSuccess, Bytes(uint8_t{0})},
    {"TrueIsOne", dtBoolean, dtODBCBit, Bytes(int16_t{-1}), csSuccess, Bytes(uint8_t{1})},
    {"OneIntoBoolean", dtODBCBit, dtBoolean, Bytes(uint8_t{1}), csSuccess, Bytes(int16_t{-1})},
    {"OneIntoText", dtODBCBit, dtString, Bytes(uint8_t{1}), csSuccess, Text("1")},
    {"OneIntoInt64", dtODBCBit, dtInt64, Bytes(uint8_t{1}), csSuccess, Bytes(int64_t{1})},
    {"OneIntoDouble", dtODBCBit, dtFloat, Bytes(uint8_t{1}), csSuccess, Bytes(1.0)},
    {"OneIntoBCD", dtODBCBit, dtBCD, Bytes(uint8_t{1}), csSuccess, Bytes(int64_t{10000})},
    {"OneIntoFMTBCD", dtODBCBit, dtFMTBCD, Bytes(uint8_t{1}), csSuccess, FmtBcd("1"), 0, 0, 5},
    {"OneIntoBytes", dtODBCBit, dtBytes, Bytes(uint8_t{1}), csSuccess, TBytes{1}},
    {"NumericHalfIntoBit", dtODBCNumeric, dtODBCBit, Bytes(Numeric(5, 1, true, 5)), csFractionTruncated, Bytes(uint8_t{0})},
    {"IntervalIntoBit", dtODBCIntervalDay, dtODBCBit, Bytes(Interval(isDay, false, 2)), csSuccess, Bytes(uint8_t{1}),
     isDay},
};
INSTANTIATE_TEST_SUITE_P(ODBC, BitConverters, testing::ValuesIn(kBitCases), PrintCase);

// Kept apart from the case table because the destination slot of dtByteArray holds a pointer.
// RunCase compares slot bytes and supplies no heap, so it can neither provide the buffer nor look
// into it.
TEST(BitConverters, HeapAndLargeObjectKinds) {
    TStringHeap heap;
    const uint8_t one = 1;
    // The bit into a heap byte array and back.
    uint8_t* slot = nullptr;
    TConvertInfo info = test::Info(&one, &slot, 10);
    // Must be set before the call, as the converter takes the buffer for the byte array from this
    // heap.
    info.StringHeap = &heap;
    ASSERT_EQ(Manager().GetOnDemandConverter(dtODBCBit, dtByteArray)->ForwardConverter(info), csSuccess);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot[0], 1);
    // Starts with a value that is neither 0 nor 1, so the check below passes only if the converter
    // really stored something.
    uint8_t bit = 9;
    TConvertInfo back = test::Info(&slot, &bit);
    // The length of the array is passed separately; the slot itself gives only the address.
    back.SourceLen = 1;
    ASSERT_EQ(Manager().GetOnDemandConverter(dtByteArray, dtODBCBit)->ForwardConverter(back), csSuccess);
    EXPECT_EQ(bit, 1);
    // The buffer now belongs to the caller and goes back to the heap it came from.
    heap.DisposeBuf(slot);
}

// ---- date and time structures ------------------------------------------------------------------------------

class DateTimeStructConverters : public testing::TestWithParam<TConvertCase> {};
TEST_P(DateTimeStructConverters, Convert) { RunCase(GetParam()); }

// Takes plain integers so the tables stay readable; the casts are needed because brace
// initialisation refuses to narrow them. The fraction is in nanoseconds, unlike the microseconds
// of an interval: half a second is 500000000.
TSQLTimeStamp Stamp(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t f = 0) {
    return TSQLTimeStamp{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                         static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), f};
}

// Losing a part is judged by which part it is. A date destination reports csDataTruncated for any
// time, even a fraction of 5 nanoseconds, and still stores the date. A time destination reports a
// lost date, unless that is 1899-12-30, but drops fractions of a second silently: 3723500 ms is
// 1:02:03. An all-zero date structure counts as 1899-12-30, day 693594, and the same date is the
// substitute after bad input. Impossible dates such as 30 February fail for text destinations too,
// not just for dates.
const TConvertCase kDateTimeCases[] = {
    {"ZeroDateIntoDate", dtODBCDate, dtDate, Bytes(TSQLDateStruct{0, 0, 0}), csSuccess, Bytes(int32_t{693594})},
    {"InvalidDateIntoDate", dtODBCDate, dtDate, Bytes(TSQLDateStruct{2023, 2, 30}), csInvalidDateTimeValue, {}},
    {"InvalidDateIntoText", dtODBCDate, dtString, Bytes(TSQLDateStruct{2023, 2, 30}), csInvalidDateTimeValue, {}},
    {"InvalidDateIntoTimeStamp", dtODBCDate, dtSQLTimeStamp, Bytes(TSQLDateStruct{2023, 2, 30}), csInvalidDateTimeValue,
     Bytes(Stamp(1899, 12, 30))},
    {"DateIntoTimeStamp", dtODBCDate, dtSQLTimeStamp, Bytes(TSQLDateStruct{2024, 1, 15}), csSuccess,
     Bytes(Stamp(2024, 1, 15))},
    {"DateIntoDateTime", dtODBCDate, dtDateTime, Bytes(TSQLDateStruct{2024, 1, 15}), csSuccess,
     Bytes(DateTimeMs(2024, 1, 15))},
    {"TimeIntoTime", dtODBCTime, dtTime, Bytes(TSQLTimeStruct{8, 15, 30}), csSuccess,
     Bytes(int32_t{(8 * 3600 + 15 * 60 + 30) * 1000})},
    {"InvalidTimeIntoTime", dtODBCTime, dtTime, Bytes(TSQLTimeStruct{25, 0, 0}), csInvalidDateTimeValue, {}},
    {"InvalidTimeIntoText", dtODBCTime, dtString, Bytes(TSQLTimeStruct{12, 60, 0}), csInvalidDateTimeValue, {}},
    {"TimeIntoDateTime", dtODBCTime, dtDateTime, Bytes(TSQLTimeStruct{1, 0, 0}), csSuccess, Bytes(kMidnight + 3600000)},
    {"TimeStampWithTimeIntoDate", dtSQLTimeStamp, dtODBCDate, Bytes(Stamp(2024, 1, 15, 10, 30)), csDataTruncated,
     Bytes(TSQLDateStruct{2024, 1, 15})},
    {"TimeStampFractionIntoDate", dtSQLTimeStamp, dtODBCDate, Bytes(Stamp(2024, 1, 15, 0, 0, 0, 5)), csDataTruncated,
     Bytes(TSQLDateStruct{2024, 1, 15})},
    {"TimeStampMidnightIntoDate", dtSQLTimeStamp, dtODBCDate, Bytes(Stamp(2024, 1, 15)), csSuccess,
     Bytes(TSQLDateStruct{2024, 1, 15})},
    {"InvalidTimeStampIntoDate", dtSQLTimeStamp, dtODBCDate, Bytes(Stamp(2024, 13, 1)), csInvalidDateTimeValue, {}},
    {"TimeStampIntoTime", dtSQLTimeStamp, dtODBCTime, Bytes(Stamp(1899, 12, 30, 8, 15, 30, 500000000)), csSuccess,
     Bytes(TSQLTimeStruct{8, 15, 30})},
    {"TimeStampWithDateIntoTime", dtSQLTimeStamp, dtODBCTime, Bytes(Stamp(2024, 1, 15, 8, 15, 30)), csDataTruncated,
     Bytes(TSQLTimeStruct{8, 15, 30})},
    {"DateTimeNoonIntoDate", dtDateTime, dtODBCDate, Bytes(DateTimeMs(2020, 5, 1, 12)), csDataTruncated,
     Bytes(TSQLDateStruct{2020, 5, 1})},
    {"NegativeDateTimeIntoDate", dtDateTime, dtODBCDate, Bytes(-5.0), csInvalidDateTimeValue,
     Bytes(TSQLDateStruct{1899, 12, 30})},
    {"NegativeDateTimeIntoTime", dtDateTime, dtODBCTime, Bytes(-5.0), csInvalidDateTimeValue, Bytes(TSQLTimeStruct{0, 0, 0})},
    {"DateIntoDateStruct", dtDate, dtODBCDate, Bytes(int32_t{DateToDayNumber(2000, 2, 29)}), csSuccess,
     Bytes(TSQLDateStruct{2000, 2, 29})},
    {"DayZeroIntoDateStruct", dtDate, dtODBCDate, Bytes(int32_t{0}), csInvalidDateTimeValue, {}},
    {"TimeIntoTimeStruct", dtTime, dtODBCTime, Bytes(int32_t{3723500}), csSuccess, Bytes(TSQLTimeStruct{1, 2, 3})},
    {"TextIntoDate", dtString, dtODBCDate, Text("2024-01-15"), csSuccess, Bytes(TSQLDateStruct{2024, 1, 15})},
    {"TextWithTimeIntoDate", dtString, dtODBCDate, Text("2024-01-15 10:30:00.5"), csDataTruncated,
     Bytes(TSQLDateStruct{2024, 1, 15})},
    {"TextWithFractionOnlyIntoDate", dtString, dtODBCDate, Text("2024-01-15 00:00:00.000001"), csDataTruncated,
     Bytes(TSQLDateStruct{2024, 1, 15})},
    {"BadTextIntoDate", dtString, dtODBCDate, Text("2024-02-30"), csInvalidDateTimeValue,
     Bytes(TSQLDateStruct{1899, 12, 30})},
    {"TextIntoTime", dtString, dtODBCTime, Text("10:30:15.5"), csSuccess, Bytes(TSQLTimeStruct{10, 30, 15})},
    {"TextWithDateIntoTime", dtString, dtODBCTime, Text("2024-01-15 10:30:15"), csDataTruncated,
     Bytes(TSQLTimeStruct{10, 30, 15})},
    {"DateIntoBytes", dtODBCDate, dtBytes, Bytes(TSQLDateStruct{2024, 1, 15}), csSuccess,
     Bytes(TSQLDateStruct{2024, 1, 15})},
    {"DateIntoShortBytes", dtODBCDate, dtBytes, Bytes(TSQLDateStruct{2024, 1, 15}), csBinaryTruncated, {}, 0, 0, 4},
    {"FiveBytesIntoTime", dtBytes, dtODBCTime, TBytes(5, 1), csInvalidBinaryValue, {}},
};
INSTANTIATE_TEST_SUITE_P(ODBC, DateTimeStructConverters, testing::ValuesIn(kDateTimeCases), PrintCase);

// The settings ask for slashes on purpose. The expected text keeps its dashes, which shows that
// the structures are written in the fixed ODBC form whatever the caller's formats are.
TEST(DateTimeStructConverters, TextForms) {
    TFormatSettings settings;
    settings.ShortDateFormat = "yyyy/mm/dd";
    settings.LongTimeFormat = "hh:nn:ss";
    const TSQLDateStruct date{2024, 1, 15};
    // One byte more than the length of 31 passed below, kept for the terminator. The time is later
    // written over the longer date, so the comparison also depends on a new terminator being
    // stored.
    char text[32] = {};
    TConvertInfo info = test::Info(&date, text, 31);
    info.FormatSettings = &settings;
    ASSERT_EQ(Manager().GetOnDemandConverter(dtODBCDate, dtString)->ForwardConverter(info), csSuccess);
    EXPECT_STREQ(text, "2024-01-15");
    const TSQLTimeStruct time{8, 5, 9};
    TConvertInfo timeInfo = test::Info(&time, text, 31);
    timeInfo.FormatSettings = &settings;
    ASSERT_EQ(Manager().GetOnDemandConverter(dtODBCTime, dtString)->ForwardConverter(timeInfo), csSuccess);
    EXPECT_STREQ(text, "08:05:09");
}

// The time structure has no date, so the timestamp takes the current one. The expected bytes
// change from day to day, which is why this is not a row in the table above.
TEST(DateTimeStructConverters, TimeIntoTimeStampTakesToday) {
    const TSQLTimeStruct time{10, 20, 30};
    TSQLTimeStamp ts{};
    TConvertInfo info = test::Info(&time, &ts);
    ASSERT_EQ(Manager().GetOnDemandConverter(dtODBCTime, dtSQLTimeStamp)->ForwardConverter(info), csSuccess);
    const TDateParts today = DecodeDate(Now());
    EXPECT_EQ(Bytes(ts), Bytes(Stamp(today.Year, today.Month, today.Day, 10, 20, 30)));
}

// ---- the GUID -------------------------------------------------------------------------------------------

class GuidConverters : public testing::TestWithParam<TConvertCase> {};
TEST_P(GuidConverters, Convert) { RunCase(GetParam()); }

// The digits count up through all fields, so a swapped byte is visible at once. The first three
// members are integers and print most significant digit first, whatever their order in memory; the
// last eight bytes print in memory order.
const TSQLGuid kGuid{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// The dtGuid form is the braced text of 38 characters, so it is compared as text. Reading accepts
// either case, missing braces and blanks around the value. Text that is no GUID leaves a zeroed
// structure under the flag. Truncation to 10 characters keeps the start and still ends with a
// terminator. A binary source needs all 16 bytes, so 15 are refused.
const TConvertCase kGuidCases[] = {
    {"IntoText", dtODBCGuid, dtString, Bytes(kGuid), csSuccess, Text("{12345678-9ABC-DEF0-0123-456789ABCDEF}")},
    {"IntoShortText", dtODBCGuid, dtString, Bytes(kGuid), csStringTruncated, Text("{12345678-"), 0, 0, 10},
    {"IntoGuid", dtODBCGuid, dtGuid, Bytes(kGuid), csSuccess, Text("{12345678-9ABC-DEF0-0123-456789ABCDEF}")},
    {"FromBracedText", dtString, dtODBCGuid, Text("{12345678-9abc-def0-0123-456789abcdef}"), csSuccess, Bytes(kGuid)},
    {"FromBareText", dtString, dtODBCGuid, Text(" 12345678-9ABC-DEF0-0123-456789ABCDEF "), csSuccess, Bytes(kGuid)},
    {"FromBracesOnly", dtString, dtODBCGuid, Text("{ }"), csInvalidGUIDValue, Bytes(TSQLGuid{})},
    {"FromX", dtString, dtODBCGuid, Text("x"), csInvalidGUIDValue, Bytes(TSQLGuid{})},
    {"FromGuid", dtGuid, dtODBCGuid, Text("{12345678-9ABC-DEF0-0123-456789ABCDEF}"), csSuccess, Bytes(kGuid)},
    {"IntoBytes", dtODBCGuid, dtBytes, Bytes(kGuid), csSuccess, Bytes(kGuid)},
    {"FifteenBytes", dtBytes, dtODBCGuid, TBytes(15, 1), csInvalidBinaryValue, {}},
};
INSTANTIATE_TEST_SUITE_P(ODBC, GuidConverters, testing::ValuesIn(kGuidCases), PrintCase);

// Python's uuid module: the structure's bytes are uuid.bytes_le, its text str(uuid).
TEST(GuidConverters, AgreeWithPythonUuid) {
    // Fixed seed again, so the same 500 values are tried on every run.
    std::mt19937_64 random(12122026);
    std::vector<std::string> lines;
    for (int k = 0; k < 500; ++k) {
        TSQLGuid guid;
        uint8_t raw[16];
        for (uint8_t& b : raw) {
            b = static_cast<uint8_t>(random());
        }
        // Random bytes go straight into the structure; the test is about memory layout, and
        // filling the members one by one would hide a wrong byte order.
        std::memcpy(&guid, raw, 16);
        std::string hex;
        for (const uint8_t b : raw) {
            // Two digits and the terminator; the %02x format keeps the leading zero of small
            // bytes, so each value has exactly 32 hex digits.
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        const std::string text = GuidToText(guid);
        TSQLGuid back{};
        // Reading the text back has to restore all 16 bytes. This part runs in any case, even
        // where the comparison with Python is skipped below.
        EXPECT_EQ(TextToGuid(text, back, false), csSuccess);
        EXPECT_EQ(std::memcmp(&back, raw, 16), 0);
        lines.push_back(hex + " " + text);
    }
    // bytes_le stores the first three fields with the low byte first, which is how the structure
    // lies in memory on a little-endian machine. The script checks both directions, bytes to text
    // and text to bytes.
    const auto out = test::RunConvertOracle(R"PY(
import sys, uuid
bad = 0
for line in sys.stdin:
    raw, text = line.split()
    u = uuid.UUID(bytes_le=bytes.fromhex(raw))
    if "{" + str(u).upper() + "}" != text or uuid.UUID(text).bytes_le.hex() != raw:
        print(line.strip(), str(u)); bad += 1
print("bad", bad)
)PY",
                                            lines);
    if (!out) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    ASSERT_FALSE(out->empty());
    EXPECT_EQ(out->back(), "bad 0");
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

// Every registered pair with an in-record source and destination, fed random values, lengths
// and scales: no crash and nothing read or written outside the buffers (ASan, UBSan).
TEST(ODBCConverterRegistration, RandomValuesThroughEveryPair) {
    // Leaves out the types whose slot does not hold the value itself. Random bytes in a
    // dtByteArray slot, for instance, would be followed as an address.
    const auto inRecord = [](uint16_t t) {
        return !(t == dtExtString || t == dtExtWideString || t == dtByteArray || t == dtExtVarBytes || t == dtBlob ||
                 t == dtVariant);
    };
    std::mt19937_64 random(7);
    const auto& dictionary = Manager().OnDemandConverters();
    int pairs = 0;
    for (int32_t slot = 0; slot < dictionary.TableSize(); ++slot) {
        const TOnDemandConverter* entry = dictionary.EntryAt(slot);
        if (entry == nullptr || !(IsODBCCode(entry->SourceType) || IsODBCCode(entry->DestType)) ||
            !inRecord(entry->SourceType) || !inRecord(entry->DestType)) {
            continue;
        }
        ++pairs;
        // Sixty rounds for each entry, every one with new bytes, lengths, scales and flag.
        for (int round = 0; round < 60; ++round) {
            std::vector<uint8_t> source(96);
            for (uint8_t& b : source) {
                // About a quarter of the bytes are forced to be decimal digits, which gives the
                // text readers something to parse; purely random bytes would mostly be refused at
                // the first character.
                b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 10 + '0' : random());
            }
            // Two zero bytes at the end terminate narrow and wide strings alike, so a reader
            // looking for a terminator stops inside the buffer.
            source[95] = 0;
            source[94] = 0;
            // Room for the largest case: a length of 79 wide characters takes 158 bytes plus 2 for
            // the terminator, below 192.
            std::vector<uint8_t> dest(192, 0);
            TConvertInfo info = test::Info(source.data(), dest.data(), static_cast<int32_t>(random() % 80),
                                           random() % 2 == 0);
            // At most 39, so even counted in wide characters it covers no more than 78 of the 96
            // source bytes. Both directions use the same length.
            const auto sourceLen = static_cast<int32_t>(random() % 40);
            info.SourceLen = sourceLen;
            // This type carries its length in its first two bytes. Random bytes there could claim
            // up to 65535, so the low byte is limited to 39 and the high byte cleared.
            if (entry->SourceType == dtVarBytes) {
                source[0] = static_cast<uint8_t>(random() % 40);
                source[1] = 0;
            }
            // The range is -1 to 14: all thirteen interval kinds, plus values on both sides that
            // are no kind at all.
            info.SourceScale = static_cast<int32_t>(random() % 16) - 1;
            info.DestScale = static_cast<int32_t>(random() % 16) - 1;
            // The status is ignored on purpose, since random input may fail in many ways. What
            // counts is that the call returns and stays within its buffers.
            entry->ForwardConverter(info);
            // The same random bytes are now read as the entry's destination type, so the two
            // scales change sides. The flag stays on here, which also exercises the storing of
            // substitute values.
            TConvertInfo back = test::Info(source.data(), dest.data(), static_cast<int32_t>(random() % 80), true);
            back.SourceLen = sourceLen;
            back.SourceScale = info.DestScale;
            back.DestScale = info.SourceScale;
            entry->BackwardConverter(back);
        }
    }
    // Guards against an empty test: if the filter or the dictionary walk stopped matching entries,
    // the loop would otherwise pass without converting anything.
    EXPECT_GT(pairs, 500);
}

}  // namespace
}  // namespace halvik
