/*
 * Exercises the in-memory table from record layout up to blob editing. Most tests describe columns
 * with FieldSpec, call Start to name and lay out the fields, then work on a record buffer through
 * PutField and GetField. They also look at the raw bytes, which pins down the stored form: field
 * data first, then one NULL indicator byte per field. Tests with heap-held values free them before
 * the record buffer goes. The blob test goes on through append, edit, cancel and post, and checks
 * which content survives.
 */
#include "dataaccess/storage/MemData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/ObjectTypes.h"
#include "dataaccess/storage/SQLInfo.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace halvik {
namespace {

using test::FieldSpec;
using test::TestMemData;

// One set of columns and the layout expected for it. An offset and its data offset differ by 2
// where a 16-bit value length precedes the value; otherwise they are equal. RecordSize is DataSize
// plus one indicator byte per field, rounded up to an even number.
struct LayoutCase {
    const char* Name;
    std::vector<FieldSpec> Fields;
    std::vector<int32_t> Offsets;
    std::vector<int32_t> DataOffsets;
    int32_t DataSize;
    int32_t RecordSize;
};

// MixedFields traced: the Int8 takes byte 0 and the wide string is aligned to 2. Its length fills
// 2 to 3 and its (5 + 1) * 2 = 12 bytes end at 16. The Int32 ends at 20, the string's length at 22
// and its 10 + 1 bytes at 33. Four indicators make 37, rounded up to 38. Heap fields take an
// 8-byte slot after the length whatever their declared size, so 4000 does not show in the layout.
// A GUID likewise ignores its 100 and takes 38 + 1 bytes.
const LayoutCase kLayoutCases[] = {
    {"MixedFields",
     {{TDataType::dtInt8}, {TDataType::dtWideString, 5}, {TDataType::dtInt32}, {TDataType::dtString, 10}},
     {0, 2, 16, 20},
     {0, 4, 16, 22},
     33,
     38},
    {"WideStringPadded", {{TDataType::dtString, 2}, {TDataType::dtWideString, 1}}, {0, 6}, {2, 8}, 12, 14},
    {"NoFields", {}, {}, {}, 0, 0},
    {"HeapAndBlobSlots",
     {{TDataType::dtExtString, 4000}, {TDataType::dtBlob}, {TDataType::dtExtVarBytes, 9000}},
     {0, 10, 18},
     {2, 10, 20},
     28,
     32},
    {"FixedSizes",
     {{TDataType::dtGuid, 100}, {TDataType::dtSQLTimeStampOffset}, {TDataType::dtFMTBCD, 20}, {TDataType::dtBoolean}},
     {0, 41, 61, 95},
     {2, 41, 61, 95},
     97,
     102},
};

class RecordLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(RecordLayout, OffsetsAndSizes) {
    const auto& c = GetParam();
    TestMemData data(c.Fields);
    data.Start();
    // Stops the test on a wrong count, because the loop indexes the descriptors by the expected
    // number of fields.
    ASSERT_EQ(data.FieldDescs().Count(), c.Fields.size());
    for (size_t i = 0; i < c.Fields.size(); ++i) {
        EXPECT_EQ(data.Field(i).FOffset, c.Offsets[i]) << i;
        EXPECT_EQ(data.Field(i).FDataOffset, c.DataOffsets[i]) << i;
    }
    EXPECT_EQ(data.DataSize(), c.DataSize);
    EXPECT_EQ(data.RecordSize(), c.RecordSize);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordLayout, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(RecordLayout, CalculatedFieldsFollowTheRecord) {
    class CalcData : public TestMemData {
    public:
        CalcData() : TestMemData({{TDataType::dtInt32, 0, "A"}, {TDataType::dtString, 3, "C"}, {TDataType::dtInt16, 0, "B"}}) {}

    protected:
        void DescribeFields() override {
            // The base call comes first because it creates the descriptors; index 1 would not
            // exist without it. The kind is set here so that it is known when the offsets are
            // worked out.
            TestMemData::DescribeFields();
            FieldDescs()[1]->FFieldDescKind = TFieldDescKind::fdkCalculated;
        }
    };
    CalcData data;
    data.Start();
    // Data fields A (4) and B (2): DataSize 6; three indicators: RecordSize 10 (9 rounded up).
    EXPECT_EQ(data.DataSize(), 6);
    EXPECT_EQ(data.RecordSize(), 10);
    // Second in the list, but placed right behind the whole 10-byte record, so B directly follows
    // A. Its offset still counts from the start of the record.
    EXPECT_EQ(data.Field(1).FOffset, 10);
    EXPECT_EQ(data.Field(1).FDataOffset, 12);
    EXPECT_EQ(data.Field(1).FActualFieldNo, 1);
    // Two bytes of length, three characters and a terminator. One indicator makes 7, which is
    // rounded up to 8 for CalcRecordSize.
    EXPECT_EQ(data.CalcDataSize(), 6);
    EXPECT_EQ(data.CalcRecordSize(), 8);
    // The calculated part has its own indicators after its own data, apart from those of the main
    // record.
    EXPECT_EQ(data.IndicatorOffset(data.Field(1)), 10 + 6);
}

// A descriptor reset for another result of the same shape is a new one: every member a result's
// life changes (names made unique, layout, direct-fetch buffers, update marks, mapping and
// encryption, the quoted name) goes back, so nothing of the last result reaches the next.
TEST(FieldDesc, ResetGivesANewDescriptor) {
    // Flattens a descriptor into one string, so that two of them can be compared at once. A member
    // that isn't written here goes unchecked: a new one must be added both here and to the
    // assignments on used below.
    const auto seen = [](TCRFieldDesc& f) {
        TSQLInfo sqlInfo;
        std::ostringstream out;
        out << f.FName << '|' << f.FActualName << '|' << f.FLength << '|' << f.FScale << '|' << f.FFieldNo
            << '|' << f.FActualFieldNo << '|' << f.FSize << '|' << f.FOffset << '|' << f.FDataOffset << '|'
            << f.FUpdatable << f.FRequired << f.FReadOnly << f.FIsKey << f.FFixed << f.FHidden << f.FNameClash
            << f.FAutoIncrement << '|' << static_cast<int>(f.FFieldDescKind) << '|' << f.FConstraint << '|'
            << static_cast<int>(f.DataType()) << '|' << f.SubDataType() << '|' << f.IsBlob() << f.IsObject()
            << f.IsSharedObject() << f.IsComplex() << f.HasValueLen() << '|' << f.ParentField() << '|'
            << f.ObjectType() << '|' << f.FDBType << '|' << f.FDBLength << '|' << f.FDBScale << '|'
            << f.FSmartFetchKey << f.FSmartFetchPrefetched << '|' << static_cast<bool>(f.FEncryptMethod)
            << static_cast<bool>(f.FDecryptMethod) << '|' << f.FMapRule << '|' << f.FMapLength << '|'
            << f.FMapScale << '|' << f.FMapHasValueLength << f.FIgnored << f.FRowVersion << f.FNullable
            << f.FRecordCopy << '|' << f.FTableInfo << '|' << static_cast<void*>(f.FAppValue) << '|'
            << f.FAppValueStep << '|' << static_cast<void*>(f.FAppLength) << '|' << f.FAppLengthStep << '|'
            << f.OnDemandConverter() << '|' << static_cast<int>(f.GetDataType()) << '|' << f.GetLength()
            << '|' << f.ActualNameQuoted(sqlInfo, true);
        return out.str();
    };
    TCRFieldDesc fresh;
    TCRFieldDesc used;
    TCRFieldDesc parent;
    // Lends its address to the pointer members, which need just a non-null value to differ from a
    // new descriptor. The lambda prints such pointers as addresses.
    uint8_t buffer[8] = {};
    const RefPtr<TObjectType> type = RefPtr<TObjectType>::Adopt(new TObjectType());
    used.FName = "name_1";
    used.FActualName = "name";
    // The result is dropped on purpose. The call makes the descriptor form its quoted name before
    // Reset, so a name kept from here would show up in the last comparison.
    used.ActualNameQuoted(TSQLInfo(), true);
    used.FLength = used.FScale = used.FFieldNo = 3;
    used.FActualFieldNo = used.FSize = used.FOffset = used.FDataOffset = 4;
    used.FUpdatable = false;
    used.FRequired = used.FReadOnly = used.FIsKey = used.FFixed = used.FHidden = used.FNameClash = true;
    used.FAutoIncrement = true;
    used.FFieldDescKind = TFieldDescKind::fdkCalculated;
    used.FConstraint = reinterpret_cast<TFieldConstraint*>(buffer);
    used.SetDataType(TDataType::dtBlob);
    used.SetSubDataType(7);
    used.SetParentField(&parent);
    used.SetObjectType(type.Get());
    used.FDBType = used.FDBScale = 5;
    used.FDBLength = 6;
    used.FSmartFetchKey = used.FSmartFetchPrefetched = true;
    // The body doesn't matter, as seen prints only whether a method is set.
    used.FEncryptMethod = [](std::span<const uint8_t>, uint16_t) { return std::vector<uint8_t>(); };
    used.FDecryptMethod = [](uint16_t, std::span<uint8_t>, int32_t&) {};
    used.FMapRule = reinterpret_cast<TCRMapRule*>(buffer);
    used.FMapLength = used.FMapScale = 9;
    used.FMapHasValueLength = used.FIgnored = used.FRowVersion = used.FRecordCopy = true;
    used.FNullable = false;
    used.FTableInfo = reinterpret_cast<const TCRTableInfo*>(buffer);
    used.FAppValue = used.FAppLength = buffer;
    used.FAppValueStep = used.FAppLengthStep = 8;
    used.SetOnDemandConverter(reinterpret_cast<TOnDemandConverter*>(buffer), TDataType::dtInt32);
    // Guards against an empty test: if the assignments left no trace in the string, the equality
    // after Reset would prove nothing. It shows that something differs, not that each member does.
    ASSERT_NE(seen(used), seen(fresh));
    used.Reset();
    EXPECT_EQ(seen(used), seen(fresh));
}

TEST(FieldNames, MadeUnique) {
    TestMemData data({{TDataType::dtInt32, 0, "ID"},
                      {TDataType::dtInt32, 0, "id"},
                      {TDataType::dtInt32, 0, "ID"},
                      {TDataType::dtInt32, 0, ""},
                      {TDataType::dtInt32, 0, "X"}});
    data.Start();
    EXPECT_EQ(data.Field(0).FName, "ID");
    // Names clash without regard to case, but the column keeps its own spelling. The clashing
    // names share one run of suffixes, so the third column gets _2 and not a second _1.
    EXPECT_EQ(data.Field(1).FName, "id_1");
    EXPECT_EQ(data.Field(2).FName, "ID_2");
    // Empty names have a run of their own that starts at 0, whatever the column's position.
    EXPECT_EQ(data.Field(3).FName, "_0");
    EXPECT_EQ(data.Field(4).FName, "X");
    // The lookup goes by the name made unique and returns the table's own descriptor, not a copy.
    EXPECT_EQ(data.FindField("ID_2"), &data.Field(2));
}

// Names made unique: a clashing or empty name takes the first free suffix of its run, names
// already taken (by another column, or given a moment before, or by any column's actual name)
// are skipped. Plain ASCII names take a short road, others (a parent, a byte outside printable
// ASCII in a name or an actual name) the full one: both give these names.
TEST(FieldNames, MadeUniqueSkipsTakenNames) {
    // Names go in and Unique comes out in the same column order. ActualNames is either empty or as
    // long as Names, since it is read with the same index.
    struct TCase {
        std::vector<std::string> Names;
        std::vector<std::string> Unique;
        // The columns' actual names; none: their names.
        std::vector<std::string> ActualNames = {};
    };
    // In the first row the second c would take c_1, but the last column already has that name, so
    // it moves on to c_2. With the actual names e and _0, the empty name skips _0 and becomes _1,
    // although no column is called _0.
    const TCase cases[] = {
        {{"c", "c", "c_1"}, {"c", "c_2", "c_1"}},
        {{"", "", "_0"}, {"_1", "_2", "_0"}},
        {{"a_1", "A", "a", "a"}, {"a_1", "A", "a_2", "a_3"}},
        {{"x", "X_1", "x", "x"}, {"x", "X_1", "x_2", "x_3"}},
        // Names that differ only in case, apart in the list and among others, still clash.
        {{"b", "ab", "a", "B"}, {"b", "ab", "a", "B_1"}},
        {{"a", "a_", "A_"}, {"a", "a_", "A__1"}},
        {{"Zeta", "alpha", "Beta"}, {"Zeta", "alpha", "Beta"}},
        {{""}, {"_0"}},
        {{"", "x"}, {"_0", "x"}},
        {{"x", "", "", "_1"}, {"x", "_0", "_2", "_1"}},
        // Only the number as std::to_string writes it is taken.
        {{"", "_00", "_01", "_-1"}, {"_0", "_00", "_01", "_-1"}},
        {{"", "b"}, {"_1", "b"}, {"e", "_0"}},
        {{"", "", "b"}, {"_0", "_2", "b"}, {"", "", "_1"}},
        // An empty name beside a clash, a name outside ASCII, an actual name outside ASCII.
        {{"", "c", "C"}, {"_0", "c", "C_1"}},
        {{"", "\xC3\xA9", "_0"}, {"_1", "\xC3\xA9", "_0"}},
        {{"", "", "b"}, {"_0", "_2", "b"}, {"\xC3\xA9", "_1", "b"}},
    };
    for (const TCase& c : cases) {
        std::vector<FieldSpec> specs;
        for (size_t i = 0; i < c.Names.size(); ++i) {
            specs.push_back({TDataType::dtInt32, 0, c.Names[i]});
            // Without listed names the spec keeps its default actual name.
            if (!c.ActualNames.empty()) {
                specs.back().ActualName = c.ActualNames[i];
            }
        }
        TestMemData data(specs);
        data.Start();
        std::vector<std::string> names;
        for (size_t i = 0; i < c.Names.size(); ++i) {
            names.push_back(data.Field(static_cast<int>(i)).FName);
        }
        EXPECT_EQ(names, c.Unique);
    }
}

// Thousands of columns of one name (or none) are made unique in linear time, with the names
// of the rule above.
TEST(FieldNames, ManyClashingNamesAreFast) {
    for (const std::string& name : {std::string("c"), std::string()}) {
        std::vector<FieldSpec> specs(8000, FieldSpec{TDataType::dtInt32, 0, name});
        TestMemData data(specs);
        // Started after the table is constructed, so that the limit covers Start alone and not the
        // copying of 8000 specs.
        const auto start = std::chrono::steady_clock::now();
        data.Start();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Comparing each name with those before it would take about 32 million comparisons for
        // 8000 columns. The limit is wall-clock time.
        EXPECT_LT(elapsed, std::chrono::seconds(1)) << "name '" << name << "'";
        // The two runs differ just here: the first c keeps its name, while an empty name can't and
        // takes _0. From the second column on, both give the name, an underscore and the index.
        EXPECT_EQ(data.Field(0).FName, name.empty() ? "_0" : "c");
        EXPECT_EQ(data.Field(1).FName, name + "_1");
        EXPECT_EQ(data.Field(7999).FName, name + "_7999");
    }
}

TEST(FieldAccess, StringsAreCutAndTrimmed) {
    TestMemData data({{TDataType::dtString, 255, "S"}, {TDataType::dtString, 4, "F", true}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    const std::string long300(300, 'x');
    data.PutField(data.Field(0), rec.get(), long300.data(), 300, false, false);
    EXPECT_EQ(TData::ValueLength(data.Field(0), rec.get()), 255);
    // Has room for the 255 characters and the terminator that the string comparison below relies
    // on.
    char out[260];
    uint16_t len = 0;
    // Starts as true so that the check below proves GetField has written it.
    bool blank = true;
    data.GetField(data.Field(0), rec.get(), out, len, false, blank);
    EXPECT_FALSE(blank);
    EXPECT_EQ(len, 255);
    EXPECT_EQ(std::string(out), std::string(255, 'x'));

    // Stored with the trailing blanks. Trimming happens on reading, so the switches can change
    // afterwards without another PutField.
    data.PutField(data.Field(0), rec.get(), "ab  ", 4, false, false);
    data.PutField(data.Field(1), rec.get(), "cd  ", 4, false, false);
    data.SetTrimVarChar(true);
    data.GetField(data.Field(0), rec.get(), out, len, false, blank);
    EXPECT_EQ(len, 2);
    EXPECT_STREQ(out, "ab");
    data.GetField(data.Field(1), rec.get(), out, len, false, blank);
    EXPECT_EQ(len, 4);  // a fixed field follows TrimFixedChar, which is off
    data.SetTrimVarChar(false);
    data.SetTrimFixedChar(true);
    data.GetField(data.Field(1), rec.get(), out, len, false, blank);
    EXPECT_EQ(len, 2);
    // Four characters again: the earlier trimmed read did not change the stored value.
    data.GetField(data.Field(0), rec.get(), out, len, false, blank);
    EXPECT_EQ(len, 4);
}

TEST(FieldAccess, NullLeavesDataBytesAndHeapValuesAreNullSafe) {
    TestMemData data({{TDataType::dtInt32, 0, "I"}, {TDataType::dtExtString, 10, "E"}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    const int32_t value = 77;
    data.PutField(data.Field(0), rec.get(), &value, 4, false, false);
    // A null source sets the NULL indicator and leaves the data bytes alone, so the old 77 can
    // still be read from the record. Code that reads raw field data must therefore look at the
    // indicator first.
    data.PutField(data.Field(0), rec.get(), nullptr, 0, false, false);
    EXPECT_TRUE(data.GetNull(data.Field(0), rec.get()));
    int32_t raw;
    std::memcpy(&raw, TData::FieldData(data.Field(0), rec.get()), 4);
    EXPECT_EQ(raw, 77);
    // For a NULL value GetField sets blank and a zero length but does not write to the buffer.
    // Callers can't count on an empty string there.
    char out[16] = "untouched";
    uint16_t len = 9;
    bool blank = false;
    data.GetField(data.Field(1), rec.get(), out, len, false, blank);
    EXPECT_TRUE(blank);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(out, "untouched");
    // Twelve characters against a declared length of 10: heap strings are cut like those stored in
    // the record.
    data.PutField(data.Field(1), rec.get(), "hello world!", 12, false, false);
    data.GetField(data.Field(1), rec.get(), out, len, false, blank);
    EXPECT_EQ(len, 10);
    EXPECT_STREQ(out, "hello worl");
    data.FreeComplexFields(rec.get(), true);
}

TEST(FieldAccess, BytesAndVarBytes) {
    TestMemData data({{TDataType::dtBytes, 3, "B"}, {TDataType::dtVarBytes, 4, "V"}, {TDataType::dtExtVarBytes, 4, "X"}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    const uint8_t five[] = {5, 0, 1, 2, 3, 4, 5};  // 16-bit length 5, then the bytes
    // dtBytes takes its length from the argument, so the source starts behind the 16-bit prefix.
    // The 5 bytes are cut to the declared 3.
    data.PutField(data.Field(0), rec.get(), five + 2, 5, false, false);
    // Here the length argument is 0 and the prefix in the source counts: it says 5, which is cut
    // to the declared 4.
    data.PutField(data.Field(1), rec.get(), five, 0, false, false);
    data.PutField(data.Field(2), rec.get(), five, 0, false, false);
    EXPECT_EQ(TData::ValueLength(data.Field(0), rec.get()), 3);
    EXPECT_EQ(TData::ValueLength(data.Field(1), rec.get()), 4);
    EXPECT_EQ(TData::ValueLength(data.Field(2), rec.get()), 4);
    uint8_t out[8] = {};
    uint16_t len = 0;
    bool blank = false;
    // The value comes back in the prefixed form, with the stored length rather than the original
    // 5. It fills 2 + 4 = 6 bytes of out, while len counts just the 4 value bytes.
    data.GetField(data.Field(2), rec.get(), out, len, false, blank);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[5], 4);
    data.FreeComplexFields(rec.get(), true);
}

struct DateCase {
    const char* Name;
    TDataType Type;
    double Stored;    // the record's date-time float
    double ReadBack;  // after GetFieldData then PutFieldData
};

// The whole part of a date-time float counts days and the fraction is the time of day. A date
// therefore drops .75, a time drops 44000, and 1234.0 / 86400000.0 is 1.234 seconds. The last row
// checks that a negative value keeps both parts.
const DateCase kDateCases[] = {
    {"DateLosesTime", TDataType::dtDate, 44000.75, 44000.0},
    {"TimeLosesDate", TDataType::dtTime, 44000.25, 0.25},
    {"DateTimeKeepsMilliseconds", TDataType::dtDateTime, 44000.0 + 1234.0 / 86400000.0, 44000.0 + 1234.0 / 86400000.0},
    {"BeforeDayZero", TDataType::dtDateTime, -1.5, -1.5},
};

class DateFields : public testing::TestWithParam<DateCase> {};

TEST_P(DateFields, RoundTripThroughInternalForms) {
    const auto& c = GetParam();
    TestMemData data({{c.Type, 0, "D"}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    // Written straight into the record, so that PutField can't drop the date or time part first.
    // The indicator must then be cleared by hand, because InitRecord leaves the field NULL.
    std::memcpy(TData::FieldData(data.Field(0), rec.get()), &c.Stored, 8);
    data.SetNull(data.Field(0), rec.get(), false);
    uint8_t internal[8];
    uint16_t len = 0;
    bool blank = false;
    // Turns the stored float into the internal form of the type; the PutField below turns it back.
    // What that form can't hold is lost on the way.
    data.GetField(data.Field(0), rec.get(), internal, len, false, blank);
    data.PutField(data.Field(0), rec.get(), internal, 0, false, false);
    double back;
    std::memcpy(&back, TData::FieldData(data.Field(0), rec.get()), 8);
    // The tolerance of 1e-9 days is about 0.09 milliseconds, so a result that is off by one
    // millisecond fails.
    EXPECT_NEAR(back, c.ReadBack, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, DateFields, testing::ValuesIn(kDateCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(FieldAccess, InvalidInternalDatesAreRefused) {
    TestMemData data({{TDataType::dtDate}, {TDataType::dtTime}, {TDataType::dtDateTime}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    // Internal values are checked before they are stored: a date of 0, a negative time and a
    // date-time of 1000.0 each throw.
    const int32_t dayZero = 0;
    const int32_t negativeTime = -1;
    const double beforeFirstDay = 1000.0;
    EXPECT_THROW(data.PutField(data.Field(0), rec.get(), &dayZero, 0, false, false), Exception);
    EXPECT_THROW(data.PutField(data.Field(1), rec.get(), &negativeTime, 0, false, false), Exception);
    EXPECT_THROW(data.PutField(data.Field(2), rec.get(), &beforeFirstDay, 0, false, false), Exception);
}

TEST(FieldAccess, FloatRoundingToScale) {
    TestMemData data({{TDataType::dtFloat, 0, "F", false, 2}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    const double value = 1.006;
    // The field has scale 2, so 1.006 is stored as 1.01. With the last argument true, as in the
    // second call, it is stored unrounded.
    data.PutField(data.Field(0), rec.get(), &value, 0, false, false);
    double stored;
    std::memcpy(&stored, TData::FieldData(data.Field(0), rec.get()), 8);
    EXPECT_DOUBLE_EQ(stored, 1.01);
    data.PutField(data.Field(0), rec.get(), &value, 0, false, true);
    std::memcpy(&stored, TData::FieldData(data.Field(0), rec.get()), 8);
    EXPECT_DOUBLE_EQ(stored, 1.006);
    EXPECT_DOUBLE_EQ(TData::RoundToScale(-2.345, 2), -2.35);
    // Doubles of this size are 2 apart, so the 0.5 is already lost in the sum. The check is that
    // scaling such a large value does not alter it.
    EXPECT_DOUBLE_EQ(TData::RoundToScale(1e16 + 0.5, 2), 1e16 + 0.5);
}

TEST(FieldAccess, LineBreakConversion) {
    char out[16];
    // A lone line feed gains a carriage return and an existing pair stays as it is, so six
    // characters become seven.
    EXPECT_EQ(TData::ConvertLFToCRLF("a\nb\r\nc", 6, out, 15), 7);
    EXPECT_STREQ(out, "a\r\nb\r\nc");
    // Three line feeds would need six characters. The limit of 4 leaves room for two whole pairs,
    // and the third is dropped. The terminator goes behind the limit, so the buffer needs one byte
    // more than the limit passed.
    EXPECT_EQ(TData::ConvertLFToCRLF("\n\n\n", 3, out, 4), 4);
    EXPECT_STREQ(out, "\r\n\r\n");
}

TEST(ComplexFields, CopyFreeAndShare) {
    TestMemData data({{TDataType::dtExtWideString, 10, "W"}, {TDataType::dtExtVarBytes, 10, "V"}});
    data.Start();
    TRecBuf a = data.AllocRecBuf();
    TRecBuf b = data.AllocRecBuf();
    data.InitRecord(a.get());
    data.InitRecord(b.get());
    data.PutField(data.Field(0), a.get(), u"abc", 3, false, false);
    const uint8_t bytes[] = {3, 0, 7, 8, 9};
    data.PutField(data.Field(1), a.get(), bytes, 0, false, false);
    data.CopyComplexFields(a.get(), b.get(), true);
    void* wide = TData::FieldPointer(data.Field(0), b.get());
    // The copy has buffers of its own, so freeing the fields of one record leaves the other
    // intact.
    EXPECT_NE(wide, TData::FieldPointer(data.Field(0), a.get()));
    EXPECT_EQ(TStringHeap::BufSize(wide), 8);  // 2 * (3 + 1) bytes
    EXPECT_EQ(TStringHeap::BufSize(TData::FieldPointer(data.Field(1), b.get())), 8);  // class of 3 bytes
    // A buffer referenced twice keeps its slot and stays alive after one release.
    data.AddRefComplexFields(a.get(), false);
    // Gives back one of the two references. The slot is set to null when the last one goes, which
    // is the second call below.
    data.FreeComplexField(a.get(), data.Field(0));
    // Ends the test on a null pointer, since the next line reads the text through it.
    ASSERT_NE(TData::FieldPointer(data.Field(0), a.get()), nullptr);
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(TData::FieldPointer(data.Field(0), a.get()))), u"abc");
    data.FreeComplexField(a.get(), data.Field(0));
    EXPECT_EQ(TData::FieldPointer(data.Field(0), a.get()), nullptr);
    data.FreeComplexFields(a.get(), true);
    data.FreeComplexFields(b.get(), true);
}

TEST(ComplexFields, InitRecordWithoutComplexFieldsKeepsBytes) {
    TestMemData data({{TDataType::dtInt32}, {TDataType::dtInt16}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    // A recognisable pattern, to show which bytes InitRecord writes. With no complex fields it
    // sets the indicators and leaves the data bytes as they were.
    std::memset(rec.get(), 0xAB, static_cast<size_t>(data.RecordSize()));
    data.InitRecord(rec.get());
    EXPECT_EQ(rec[0], 0xAB);
    // The indicators start right after the 4 + 2 data bytes, at 6 and 7, and a value of 1 means
    // NULL.
    EXPECT_EQ(rec[data.DataSize()], 1);
    EXPECT_EQ(rec[data.DataSize() + 1], 1);
}

TEST(BlobFields, NullSizeAndEditing) {
    TestMemData data({{TDataType::dtInt32, 0, "ID"}, {TDataType::dtMemo, 0, "M"}, {TDataType::dtWideMemo, 0, "W"}});
    data.Start();
    TRecBuf rec = data.AllocRecBuf();
    data.InitRecord(rec.get());
    // Gives the blob slots their objects, which GetBlob below needs. The field still counts as
    // NULL, because the blob is empty.
    data.CreateComplexFields(rec.get(), true);
    const TFieldDesc& memo = data.Field(1);
    EXPECT_TRUE(data.GetNull(memo, rec.get()));
    EXPECT_EQ(data.GetBlobSize(memo, rec.get(), false, false), 0u);
    TBlob* blob = data.GetBlob(memo, rec.get());
    blob->SetAsString("h\xC3\xA9llo");  // 6 bytes of UTF-8, 5 characters
    // The indicator still says NULL, yet the blob holds bytes: not NULL, indicator reset.
    EXPECT_FALSE(data.GetNull(memo, rec.get()));
    EXPECT_EQ(rec[data.IndicatorOffset(memo)], 0);
    EXPECT_EQ(data.GetBlobSize(memo, rec.get(), false, false), 6u);
    // With the last argument true the size is that of the text in UTF-16: 5 characters of 2 bytes
    // each.
    EXPECT_EQ(data.GetBlobSize(memo, rec.get(), false, true), 10u);
    EXPECT_THROW(data.GetBlob(data.Field(0), rec.get()), Exception);
    const int32_t id = 1;
    data.PutField(data.Field(0), rec.get(), &id, 4, false, false);
    data.AppendRecord(rec.get());  // the stored row commits the blob

    // Edit: change the blob, then cancel: the content from before the edit comes back.
    TRecBuf edit = data.AllocRecBuf();
    data.GetRecord(edit.get());
    // Must come before the change, so that CancelRecord has the earlier content to go back to.
    data.EditRecord(edit.get());
    data.GetBlob(memo, edit.get())->SetAsString("changed");
    data.CancelRecord(edit.get());
    // Read again so that the check sees the stored row and not what the cancelled edit left in the
    // buffer.
    data.GetRecord(edit.get());
    EXPECT_EQ(data.GetBlob(memo, edit.get())->GetAsString(), "h\xC3\xA9llo");

    // Edit and post: the change stays.
    data.GetRecord(edit.get());
    data.EditRecord(edit.get());
    data.GetBlob(memo, edit.get())->SetAsString("posted");
    data.PostRecord(edit.get());
    // A separate buffer, so that the posted text comes from the stored row and not from the one
    // that was edited.
    TRecBuf check = data.AllocRecBuf();
    data.GetRecord(check.get());
    EXPECT_EQ(data.GetBlob(memo, check.get())->GetAsString(), "posted");
    // Posting ends the edit for good: the blob keeps no earlier content to return to.
    EXPECT_FALSE(data.GetBlob(memo, check.get())->CanRollback());
    // Setting NULL clears the blob.
    data.SetNull(memo, check.get(), true);
    EXPECT_EQ(data.GetBlob(memo, check.get())->GetSize(), 0u);
}

}  // namespace
}  // namespace halvik
