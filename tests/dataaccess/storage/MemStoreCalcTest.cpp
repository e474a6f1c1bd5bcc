#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"
#include "dataaccess/storage/MemData.h"
#include "tests/dataaccess/storage/MemDataTestSupport.h"

namespace halvik {
namespace {

using test::FieldSpec;
using test::TestMemData;

// A store of rows with a data field ID and two calculated fields: C = (ID * 7) mod 5, NULL
// when ID is 4, and D = -ID. Neither is kept in the rows; the handler computes them.
class CalcStore : public TestMemData {
public:
    CalcStore(bool withHandler = true)
        : TestMemData({{TDataType::dtInt32, 0, "ID"}, {TDataType::dtInt32, 0, "C"}, {TDataType::dtInt32, 0, "D"}}) {
        if (withHandler) {
            OnGetCachedBuffer = [this](uint8_t* buffer, const uint8_t* source) {
                ++HandlerCalls;
                const int32_t id = Id(source != nullptr ? source : buffer);
                const int32_t c = (id * 7) % 5;
                const int32_t d = -id;
                std::memcpy(FieldData(Field(1), buffer), &c, 4);
                buffer[IndicatorOffset(Field(1))] = id == 4 ? 1 : 0;
                std::memcpy(FieldData(Field(2), buffer), &d, 4);
                buffer[IndicatorOffset(Field(2))] = 0;
            };
        }
        Start();
        FRec = AllocRecBuf();
    }

    int32_t Id(const uint8_t* row) {
        int32_t id;
        std::memcpy(&id, FieldData(Field(0), row), 4);
        return id;
    }
    int32_t CalcC(const uint8_t* buffer) {
        int32_t c;
        std::memcpy(&c, FieldData(Field(1), buffer), 4);
        return c;
    }
    void Append(int32_t id) {
        InitRecord(FRec.get());
        PutField(Field(0), FRec.get(), &id, 4, false, false);
        AppendRecord(FRec.get());
    }
    void AppendIds(int32_t count) {
        for (int32_t id = 1; id <= count; ++id) {
            Append(id);
        }
    }
    // The visible IDs from the start, with the record number each visible row shows.
    std::vector<int32_t> Walk(std::vector<int32_t>* recordNumbers = nullptr) {
        std::vector<int32_t> ids;
        SetToBegin();
        for (GetNextRecord(nullptr); !GetEOF(); GetNextRecord(nullptr)) {
            ids.push_back(Id(ItemRow(CurrentItem())));
            if (recordNumbers != nullptr) {
                recordNumbers->push_back(GetRecordNo());
            }
        }
        return ids;
    }

    int HandlerCalls = 0;

protected:
    void DescribeFields() override {
        TestMemData::DescribeFields();
        FieldDescs()[1]->FFieldDescKind = TFieldDescKind::fdkCalculated;
        FieldDescs()[2]->FFieldDescKind = TFieldDescKind::fdkCalculated;
    }

private:
    TRecBuf FRec;
};

// IDs 1..6 give C = 2, 4, 1, NULL, 0, 2; D = -ID.
struct SortCase {
    const char* Name;
    const char* IndexFieldNames;
    std::vector<int32_t> Expected;
};

const SortCase kSortCases[] = {
    {"CalculatedAscendingNullFirst", "C;ID", {4, 5, 3, 1, 6, 2}},
    {"CalculatedDescending", "C DESC;ID", {2, 1, 6, 3, 5, 4}},
    {"SecondCalculatedBreaksTies", "C;D", {4, 5, 3, 6, 1, 2}},
    {"DataThenCalculated", "ID DESC;C", {6, 5, 4, 3, 2, 1}},
    {"OnlyTheSecondCalculated", "D", {6, 5, 4, 3, 2, 1}},
};

class SortOnCalculated : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortOnCalculated, OrdersByTheHandlersValues) {
    const SortCase& c = GetParam();
    CalcStore data;
    data.AppendIds(6);
    data.SetIndexFieldNames(c.IndexFieldNames);
    data.SortItems();
    std::vector<int32_t> numbers;
    EXPECT_EQ(data.Walk(&numbers), c.Expected);
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    // A row inserted afterwards lands in its sorted place too.
    data.Append(7);  // C = 4, D = -7
    const std::vector<int32_t> walked = data.Walk();
    ASSERT_EQ(walked.size(), 7u);
    for (size_t i = 1; i < walked.size(); ++i) {
        uint8_t* rows[2] = {nullptr, nullptr};
        for (TItemHeader* item = data.FirstItem(); item != nullptr; item = item->Next) {
            for (int k = 0; k < 2; ++k) {
                if (data.Id(data.ItemRow(item)) == walked[i - 1 + k]) {
                    rows[k] = data.ItemRow(item);
                }
            }
        }
        EXPECT_LE(data.CompareRecords(rows[0], rows[1]), 0) << walked[i - 1] << " before " << walked[i];
    }
}

INSTANTIATE_TEST_SUITE_P(RecordStore, SortOnCalculated, ::testing::ValuesIn(kSortCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(RecordStoreCalc, ComparisonComputesBothRecordsOncePerCall) {
    CalcStore data;
    data.AppendIds(6);
    uint8_t* first = data.ItemRow(data.FirstItem());  // ID 1: C 2, D -1
    uint8_t* last = data.ItemRow(data.LastItem());    // ID 6: C 2, D -6
    data.SetIndexFieldNames("C;D;ID");                // relinks the items; rows stay put
    data.HandlerCalls = 0;
    EXPECT_GT(data.CompareRecords(first, last), 0);  // C ties; D decides
    EXPECT_EQ(data.HandlerCalls, 2);                 // one per record, not one per column
    // The rows themselves are left as they were: the values went into scratch buffers.
    EXPECT_EQ(data.Id(first), 1);
    EXPECT_EQ(data.Id(last), 6);
    data.HandlerCalls = 0;
    data.SetIndexFieldNames("ID");
    EXPECT_LT(data.CompareRecords(first, last), 0);
    EXPECT_EQ(data.HandlerCalls, 0);  // no calculated column, no computing
}

TEST(RecordStoreCalc, WithoutHandlerCalculatedValuesCompareAsNull) {
    CalcStore data(false);
    data.AppendIds(4);
    data.SetIndexFieldNames("C DESC;ID DESC");
    data.SortItems();
    // C reads NULL on every row, so the order comes from ID alone.
    EXPECT_EQ(data.Walk(), (std::vector<int32_t>{4, 3, 2, 1}));
}

// Filters over the calculated field C, in the first and second filter functions.
struct FilterCase {
    const char* Name;
    bool First;   // first function: C is not NULL
    bool Second;  // second function: C is not 1
    std::vector<int32_t> Expected;
};

const FilterCase kFilterCases[] = {
    {"FirstOnly", true, false, {1, 2, 3, 5, 6}},
    {"SecondOnly", false, true, {1, 2, 4, 5, 6}},
    {"Both", true, true, {1, 2, 5, 6}},
};

class FilterOnCalculated : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterOnCalculated, HidesRowsAndRenumbers) {
    const FilterCase& c = GetParam();
    CalcStore data;
    data.AppendIds(6);
    std::vector<uint8_t*> seen;
    if (c.First) {
        data.FilterFunc1 = [&](uint8_t* buf) {
            seen.push_back(buf);
            return buf[data.IndicatorOffset(data.Field(1))] == 0;
        };
    }
    if (c.Second) {
        data.FilterFunc2 = [&](uint8_t* buf) {
            seen.push_back(buf);
            return data.CalcC(buf) != 1;
        };
    }
    data.FilterUpdated();
    std::vector<int32_t> numbers;
    EXPECT_EQ(data.Walk(&numbers), c.Expected);
    EXPECT_EQ(data.GetRecordCount(), static_cast<int32_t>(c.Expected.size()));
    std::vector<int32_t> expectedNumbers;
    for (size_t i = 1; i <= c.Expected.size(); ++i) {
        expectedNumbers.push_back(static_cast<int32_t>(i));
    }
    EXPECT_EQ(numbers, expectedNumbers);
    // The functions saw a computed copy, never a row (rows have no room for calculated fields).
    ASSERT_FALSE(seen.empty());
    for (uint8_t* buf : seen) {
        for (TItemHeader* item = data.FirstItem(); item != nullptr; item = item->Next) {
            EXPECT_NE(buf, data.ItemRow(item));
        }
    }
    // Hidden rows carry order 0; record numbers address the visible rows only.
    for (TItemHeader* item = data.FirstItem(); item != nullptr; item = item->Next) {
        if (item->FilterState == TItemFilterState::fsOmitted) {
            EXPECT_EQ(item->Order, 0);
        }
    }
    data.SetRecordNo(static_cast<int32_t>(c.Expected.size()));
    EXPECT_EQ(data.Id(data.ItemRow(data.CurrentItem())), c.Expected.back());
    // Dropping the filters shows every row again, numbered 1..6.
    data.FilterFunc1 = nullptr;
    data.FilterFunc2 = nullptr;
    data.FilterUpdated();
    numbers.clear();
    EXPECT_EQ(data.Walk(&numbers), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

INSTANTIATE_TEST_SUITE_P(RecordStore, FilterOnCalculated, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(RecordStoreCalc, NewSortColumnsDropTheScratchFilterBuffer) {
    CalcStore data;
    data.AppendIds(3);
    data.FilterFunc1 = [&](uint8_t* buf) { return data.CalcC(buf) != 1; };
    data.FilterUpdated();
    ASSERT_NE(data.FilterRecBuf(), nullptr);
    data.SetIndexFieldNames("ID");  // frees the scratch buffers with the old sort columns
    EXPECT_EQ(data.FilterRecBuf(), nullptr);
}

TEST(RecordStoreCalc, CalcItemFieldsRunsOnlyWithoutACalculatedArea) {
    // A store without calculated fields: the handler works on rows in place.
    TestMemData plain({{TDataType::dtInt32, 0, "ID"}});
    plain.Start();
    std::vector<int32_t> calls;
    plain.OnGetCachedBuffer = [&](uint8_t* buffer, const uint8_t* source) {
        EXPECT_EQ(source, nullptr);
        int32_t id;
        std::memcpy(&id, TData::FieldData(plain.Field(0), buffer), 4);
        calls.push_back(id);
    };
    TRecBuf rec = plain.AllocRecBuf();
    std::vector<TItemHeader*> items;
    for (int32_t id = 1; id <= 5; ++id) {
        plain.InitRecord(rec.get());
        plain.PutField(plain.Field(0), rec.get(), &id, 4, false, false);
        plain.AppendRecord(rec.get());
        items.push_back(plain.LastItem());
    }
    struct RangeCase {
        TItemHeader* From;
        TItemHeader* To;
        std::vector<int32_t> Expected;
    };
    const RangeCase cases[] = {
        {nullptr, nullptr, {1, 2, 3, 4, 5}},
        {items[1], items[3], {2, 3, 4}},
        {items[3], nullptr, {4, 5}},
        {nullptr, items[0], {1}},
        {items[2], items[2], {3}},
    };
    for (const RangeCase& c : cases) {
        calls.clear();
        plain.CalcItemFields(c.From, c.To);
        EXPECT_EQ(calls, c.Expected);
    }
    // With calculated fields the rows have no room for them: nothing is called.
    CalcStore data;
    data.AppendIds(3);
    data.HandlerCalls = 0;
    data.CalcItemFields();
    EXPECT_EQ(data.HandlerCalls, 0);
}

TEST(RecordStoreFilter, SetFilterModeRefiltersOnlyOnChange) {
    CalcStore data;
    data.AppendIds(4);
    bool hideOdd = false;
    int calls = 0;
    data.FilterFunc3 = [&](uint8_t* row) {
        ++calls;
        return !hideOdd || data.Id(row) % 2 == 0;
    };
    data.FilterUpdated();
    ASSERT_EQ(data.Walk(), (std::vector<int32_t>{1, 2, 3, 4}));
    hideOdd = true;
    calls = 0;
    data.SetFilterMode(data.FilterItemTypes());  // the same mode: cached verdicts stand
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(data.Walk(), (std::vector<int32_t>{1, 2, 3, 4}));
    const TItemTypes mode = ItemTypeBit(TItemStatus::isUnmodified) | ItemTypeBit(TItemStatus::isUpdated);
    data.SetFilterMode(mode);  // a new mode: every row is checked again
    EXPECT_EQ(data.FilterItemTypes(), mode);
    EXPECT_EQ(calls, 4);
    std::vector<int32_t> numbers;
    EXPECT_EQ(data.Walk(&numbers), (std::vector<int32_t>{2, 4}));
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(data.GetRecordCount(), 2);
    // A closed store keeps the mode and checks nothing.
    data.Close();
    calls = 0;
    data.SetFilterMode(ItemTypeBit(TItemStatus::isAppended));
    EXPECT_EQ(data.FilterItemTypes(), ItemTypeBit(TItemStatus::isAppended));
    EXPECT_EQ(calls, 0);
}

TEST(RecordStoreFilter, SetFilterFuncKeepsTheFunctionWithoutFiltering) {
    CalcStore data;
    data.AppendIds(3);
    data.SetFilterFunc([](uint8_t*) { return false; });
    ASSERT_TRUE(data.StoredFilterFunc());
    data.FilterUpdated();
    EXPECT_EQ(data.Walk(), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(data.GetRecordCount(), 3);
}

TEST(RecordStoreFilter, SetCurrentRecBufPointsAtTheGivenBufferOrTheCurrentRow) {
    CalcStore data;
    data.AppendIds(2);
    data.SetToBegin();
    data.SetCurrentRecBuf(nullptr);
    EXPECT_EQ(data.FilterRecBuf(), nullptr);  // no current item
    data.GetNextRecord(nullptr);
    data.GetNextRecord(nullptr);
    data.SetCurrentRecBuf(nullptr);
    EXPECT_EQ(data.FilterRecBuf(), data.ItemRow(data.LastItem()));
    TRecBuf own = data.AllocRecBuf();
    data.SetCurrentRecBuf(own.get());
    EXPECT_EQ(data.FilterRecBuf(), own.get());
}

// A record set whose mapped form of ID is text in a buffer of its own (an 8-bit heap kind).
class MappingStore : public TestMemData {
public:
    MappingStore() : TestMemData({{TDataType::dtInt32, 0, "ID"}, {TDataType::dtString, 10, "S"}}) { Start(); }
    TDataType MappedType = TDataType::dtExtString;

    TMappedValue GetMappedFieldBuf(const TFieldDesc& field, const uint8_t* data, uint16_t len) override {
        if (&field != &Field(0)) {
            return TestMemData::GetMappedFieldBuf(field, data, len);
        }
        int32_t id;
        std::memcpy(&id, data, 4);
        const std::string text = "#" + std::to_string(id);
        auto* buffer = static_cast<uint8_t*>(std::malloc(text.size() + 1));
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        TMappedValue mapped;
        mapped.Data = buffer;
        mapped.Len = static_cast<uint16_t>(text.size());
        mapped.DataType = MappedType;
        mapped.NoFree = false;
        return mapped;
    }
};

TEST(FieldAsVariantEx, ReadsAValueGivenApartFromARecord) {
    TestMemData data({{TDataType::dtInt32, 0, "ID"}, {TDataType::dtString, 10, "S"}, {TDataType::dtFloat, 0, "F"}});
    data.Start();
    struct Case {
        size_t Field;
        std::vector<uint8_t> Data;
        uint16_t Len;
        TVariant Expected;
    };
    const int32_t id = -77;
    const double number = 2.5;
    std::vector<uint8_t> idBytes(4), numberBytes(8);
    std::memcpy(idBytes.data(), &id, 4);
    std::memcpy(numberBytes.data(), &number, 8);
    const Case cases[] = {
        {0, idBytes, 0, TVariant(int32_t{-77})},
        {1, {'a', 'b', 'c', 0}, 3, TVariant("abc")},
        {2, numberBytes, 0, TVariant(2.5)},
    };
    for (const Case& c : cases) {
        TVariant value;
        data.GetFieldAsVariantEx(data.Field(c.Field), c.Data.data(), c.Len, value);
        EXPECT_EQ(CompareVariants(value, c.Expected), TVariantRelationship::vrEqual) << value.AsString();
    }
    TVariant value(int32_t{1});
    data.GetFieldAsVariantEx(data.Field(0), nullptr, 0, value);
    EXPECT_TRUE(value.IsNull());
}

TEST(FieldAsVariantEx, ConvertsThroughTheMappedBufferAndFreesIt) {
    MappingStore data;
    const int32_t id = 42;
    TVariant value;
    // In its in-record form the converted text reads as the text (the buffer is freed: the
    // leak checker of the sanitised build sees to that).
    data.GetFieldAsVariantEx(data.Field(0), reinterpret_cast<const uint8_t*>(&id), 0, value, false, true);
    EXPECT_EQ(value.AsString(), "#42");
    // A conversion that fails still frees the buffer.
    data.MappedType = TDataType::dtUnknown;
    EXPECT_THROW(data.GetFieldAsVariantEx(data.Field(0), reinterpret_cast<const uint8_t*>(&id), 0, value, false, true),
                 Exception);
    // Fields the record set does not map read as stored.
    const char text[] = "plain";
    data.GetFieldAsVariantEx(data.Field(1), reinterpret_cast<const uint8_t*>(text), 5, value);
    EXPECT_EQ(value.AsString(), "plain");
}

}  // namespace
}  // namespace halvik
