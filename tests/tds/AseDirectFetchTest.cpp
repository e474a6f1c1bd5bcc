// The ASE record set's direct fetch over a replayed response: each read writes the columns
// that have application buffers straight into them (block row r at application row r), keeps
// the marked columns in the block's records and the rest in its cells; GetFetchedRecord and
// GetFetchedFieldValue give what a normal read of the same rows stores, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataaccess/access/CRProps.h"
#include "tds/Tds5Protocol.h"
#include "tds/TdsValues.h"
#include "tests/tds/AseReplay.h"

namespace halvik {
namespace {

using test::AddDone;
using test::PutLE32;
using test::TReplay;
using test::TReplayColumn;
using test::TReplayRecordSet;

// int null, varchar(12) null, float null, datetime null, numeric(18,4) null, smallint not
// null, varbinary(6) null, varchar(12) null.
const std::vector<TReplayColumn>& ReplayColumns() {
    static const std::vector<TReplayColumn> columns = {
        {"i", 0x20, 0, tdstype::IntNType, {4}},
        {"s", 0x20, 2, tdstype::VarCharType, {12}},
        {"f", 0x20, 8, tdstype::FltNType, {8}},
        {"d", 0x20, 12, tdstype::DateTimNType, {8}},
        {"n", 0x20, 10, tdstype::NumericNType, {9, 18, 4}},
        {"h", 0x00, 6, tdstype::Int2Type, {}},
        {"b", 0x20, 4, tdstype::VarBinaryType, {6}},
        {"t", 0x20, 2, tdstype::VarCharType, {12}},
    };
    return columns;
}

// Row i; every fifth row holds NULL in each nullable column.
void AddShapeRow(std::vector<uint8_t>& tokens, int32_t i) {
    const bool null = i % 5 == 4;
    const auto text = [&](const std::string& value) {
        tokens.push_back(null ? 0 : static_cast<uint8_t>(value.size()));
        if (!null) {
            tokens.insert(tokens.end(), value.begin(), value.end());
        }
    };
    tokens.push_back(0xD1);
    tokens.push_back(null ? 0 : 4);
    if (!null) {
        PutLE32(tokens, static_cast<uint32_t>(i * 3 - 7));
    }
    text("r" + std::to_string(i) + std::string(static_cast<size_t>(i % 9), 'x'));
    tokens.push_back(null ? 0 : 8);
    if (!null) {
        double value = i * 0.25 - 3;
        uint8_t bytes[8];
        std::memcpy(bytes, &value, 8);
        tokens.insert(tokens.end(), bytes, bytes + 8);
    }
    tokens.push_back(null ? 0 : 8);
    if (!null) {
        PutLE32(tokens, static_cast<uint32_t>(45000 + i / 3));
        PutLE32(tokens, static_cast<uint32_t>(i * 99991 % 25920000));
    }
    tokens.push_back(null ? 0 : 9);
    if (!null) {
        tokens.push_back(static_cast<uint8_t>(i % 2));
        for (int b = 0; b < 8; ++b) {
            tokens.push_back(static_cast<uint8_t>(static_cast<uint64_t>(i) * 1234567 >> (8 * (7 - b))));
        }
    }
    const auto small = static_cast<uint16_t>(i * 7 - 100);
    tokens.push_back(static_cast<uint8_t>(small));
    tokens.push_back(static_cast<uint8_t>(small >> 8));
    const size_t binary = static_cast<size_t>(i % 6) + 1;
    tokens.push_back(null ? 0 : static_cast<uint8_t>(binary));
    for (size_t k = 0; !null && k < binary; ++k) {
        tokens.push_back(static_cast<uint8_t>(i + static_cast<int32_t>(k)));
    }
    text("t" + std::to_string(i * 11));
}

std::vector<uint8_t> ShapeResponse(int32_t rows, const std::string& tooLong = {}) {
    std::vector<uint8_t> tokens = test::RowFormatToken(ReplayColumns());
    for (int32_t i = 0; i < rows; ++i) {
        AddShapeRow(tokens, i);
    }
    if (!tooLong.empty()) {
        // A row whose first varchar is longer than its described 12 bytes.
        std::vector<uint8_t> row;
        AddShapeRow(row, 0);
        std::vector<uint8_t> patched(row.begin(), row.begin() + 6);  // token, int
        patched.push_back(static_cast<uint8_t>(tooLong.size()));
        patched.insert(patched.end(), tooLong.begin(), tooLong.end());
        const size_t rest = 6 + 1 + row[6];
        patched.insert(patched.end(), row.begin() + static_cast<std::ptrdiff_t>(rest), row.end());
        tokens.insert(tokens.end(), patched.begin(), patched.end());
    }
    AddDone(tokens, 0x10, rows);
    return tokens;
}

// What a record holds for a field: NULL, or the value's bytes (up to its length for text and
// bytes, whose length is also kept).
struct TImage {
    bool IsNull = false;
    int64_t Length = 0;
    std::vector<uint8_t> Bytes;
    bool operator==(const TImage&) const = default;
};

TImage ImageOf(const TData& data, const TFieldDesc& field, const uint8_t* record) {
    TImage image;
    image.IsNull = data.IsNullFlag(field, record);
    if (image.IsNull) {
        return image;
    }
    const uint8_t* value = TData::FieldData(field, record);
    if (field.IsComplex()) {
        // A heap string: its text, not the pointer.
        const auto* text = static_cast<const uint8_t*>(TData::FieldPointer(field, record));
        image.Length = TData::ValueLength(field, record);
        image.Bytes.assign(text, text + image.Length);
    } else if (field.HasValueLen()) {
        image.Length = TData::ValueLength(field, record);
        image.Bytes.assign(value, value + image.Length);
    } else {
        image.Length = field.FSize;
        image.Bytes.assign(value, value + field.FSize);
    }
    return image;
}

// Every row of the response read the normal way (into the store), as images per field.
std::vector<std::vector<TImage>> ReadNormally(const std::vector<uint8_t>& tokens, bool inlineStrings) {
    TReplay replay(tokens, 512);
    TReplayRecordSet recordSet;
    recordSet.SetProp(propInlineStrings, inlineStrings);
    recordSet.ForwardOnlyOver(replay);
    replay.Start(recordSet.Command().Context());
    recordSet.Open();
    std::vector<std::vector<TImage>> rows;
    TRecBuf buffer = recordSet.AllocRecBuf();
    for (;;) {
        recordSet.GetNextRecord(buffer.get());
        if (recordSet.GetEOF()) {
            break;
        }
        std::vector<TImage> row;
        for (size_t f = 0; f < recordSet.FieldDescs().Count(); ++f) {
            row.push_back(ImageOf(recordSet, *recordSet.FieldDescs()[f], buffer.get()));
        }
        rows.push_back(std::move(row));
    }
    recordSet.Close();
    return rows;
}

// The application's side of one bound field: where each row's value and length go.
struct TAppColumn {
    size_t Field = 0;
    size_t Element = 0;  // the value's room
    size_t ValueAt = 0;  // column-wise: in Values; row-wise: in the row
    size_t LengthAt = 0;
};

struct TDirectCase {
    const char* Name;
    bool RowWise;
    int32_t FetchRows;
    int32_t Rows;
    bool InlineStrings;
};

class AseDirectFetch : public testing::TestWithParam<TDirectCase> {};

// Text, floats, a timestamp, integers and bytes go to the application (the numeric is copied
// into the block's records, the second text is left in the cells); every value, length and
// NULL is what a normal read stores; nothing is written past a value's room or into rows the
// read did not fill; the store stays empty and counts every row.
TEST_P(AseDirectFetch, BoundColumnsGetTheStoredFormAndTheRestComesFromTheCells) {
    const TDirectCase& c = GetParam();
    const std::vector<uint8_t> tokens = ShapeResponse(c.Rows);
    const std::vector<std::vector<TImage>> expected = ReadNormally(tokens, c.InlineStrings);
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.Rows));

    TReplay replay(tokens, 512);
    TReplayRecordSet recordSet;
    recordSet.SetProp(propInlineStrings, c.InlineStrings);
    recordSet.ForwardOnlyOver(replay, c.FetchRows);
    replay.Start(recordSet.Command().Context());
    recordSet.DirectFetch = true;
    recordSet.Open();  // reads no rows in direct mode
    EXPECT_EQ(recordSet.FirstItem(), nullptr);
    const TFieldDescs& fields = recordSet.FieldDescs();
    ASSERT_EQ(fields.Count(), ReplayColumns().size());

    std::vector<TAppColumn> app;
    size_t rowSize = 0;
    for (size_t f = 0; f < fields.Count(); ++f) {
        const TFieldDesc& field = *fields[f];
        auto& core = static_cast<TCRFieldDesc&>(*fields[f]);
        core.FRecordCopy = f == 4;  // the numeric
        if (f == 4 || f == 7 || field.IsComplex()) {
            continue;
        }
        TAppColumn column;
        column.Field = f;
        column.Element = field.HasValueLen() ? static_cast<size_t>(field.FLength) +
                                                   (field.DataType() == TDataType::dtString ? 1 : 0)
                                             : static_cast<size_t>(field.FSize);
        app.push_back(column);
        rowSize += column.Element + 3 + sizeof(int64_t);  // 3 bytes of slack after each value
    }
    ASSERT_GE(app.size(), 4u);
    const auto rows = static_cast<size_t>(c.FetchRows);
    // Column-wise: per column a value array and a length array; row-wise: one array of rows,
    // each value followed by slack and its length.
    std::vector<std::vector<uint8_t>> values(app.size());
    std::vector<std::vector<uint8_t>> lengths(app.size());
    std::vector<uint8_t> rowArea;
    int32_t total = 0;
    size_t cellsChecked = 0;
    TRecBuf whole = recordSet.AllocRecBuf();
    TRecBuf single = recordSet.AllocRecBuf();
    for (int32_t block = 0;; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        rowArea.assign(rows * rowSize, 0xCD);
        size_t at = 0;
        for (size_t k = 0; k < app.size(); ++k) {
            auto& field = static_cast<TCRFieldDesc&>(*fields[app[k].Field]);
            if (c.RowWise) {
                app[k].ValueAt = at;
                app[k].LengthAt = at + app[k].Element + 3;
                at = app[k].LengthAt + sizeof(int64_t);
                field.FAppValue = rowArea.data() + app[k].ValueAt;
                field.FAppLength = rowArea.data() + app[k].LengthAt;
                field.FAppValueStep = field.FAppLengthStep = rowSize;
            } else {
                values[k].assign(rows * (app[k].Element + 3), 0xCD);
                lengths[k].assign(rows * sizeof(int64_t), 0xCD);
                field.FAppValue = values[k].data();
                field.FAppValueStep = app[k].Element + 3;
                field.FAppLength = lengths[k].data();
                field.FAppLengthStep = sizeof(int64_t);
            }
        }
        const bool read = recordSet.FetchNext(false);
        const auto got = read ? static_cast<size_t>(recordSet.RowsFetched()) : 0;
        EXPECT_EQ(recordSet.FirstItem(), nullptr);
        EXPECT_EQ(recordSet.CanGetFetchedRecord(), got > 0);
        ASSERT_LE(got, rows);
        for (size_t r = 0; r < rows; ++r) {
            const bool filled = r < got;
            for (size_t k = 0; k < app.size(); ++k) {
                const size_t f = app[k].Field;
                SCOPED_TRACE("row " + std::to_string(total + static_cast<int32_t>(r)) + " field " +
                             fields[f]->FName);
                const uint8_t* value = c.RowWise ? rowArea.data() + r * rowSize + app[k].ValueAt
                                                 : values[k].data() + r * (app[k].Element + 3);
                const uint8_t* lengthAt = c.RowWise ? rowArea.data() + r * rowSize + app[k].LengthAt
                                                    : lengths[k].data() + r * sizeof(int64_t);
                int64_t length = 0;
                std::memcpy(&length, lengthAt, sizeof length);
                size_t written = 0;
                if (filled) {
                    const TImage& want = expected[static_cast<size_t>(total) + r][f];
                    if (want.IsNull) {
                        EXPECT_EQ(length, DirectNullLength);
                    } else {
                        EXPECT_EQ(length, want.Length);
                        EXPECT_EQ(std::vector<uint8_t>(value, value + want.Bytes.size()), want.Bytes);
                        written = want.Bytes.size();
                        if (fields[f]->DataType() == TDataType::dtString) {
                            EXPECT_EQ(value[written], 0);  // the closing NUL
                            ++written;
                        }
                    }
                    ++cellsChecked;
                } else {
                    EXPECT_EQ(length, static_cast<int64_t>(0xCDCDCDCDCDCDCDCDull))
                        << "a row the read did not fill";
                }
                for (size_t b = written; b < app[k].Element + 3; ++b) {
                    ASSERT_EQ(value[b], 0xCD) << "byte " << b << " past the value";
                }
            }
        }
        // The whole row and single values from the cells: what the normal read stored.
        for (size_t r = 0; r < got; ++r) {
            const auto row = static_cast<int32_t>(r);
            recordSet.GetFetchedRecord(whole.get(), row);
            for (size_t f = 0; f < fields.Count(); ++f) {
                const TImage& want = expected[static_cast<size_t>(total) + r][f];
                EXPECT_EQ(ImageOf(recordSet, *fields[f], whole.get()), want)
                    << fields[f]->FName << " row " << r;
                recordSet.GetFetchedFieldValue(row, static_cast<int32_t>(f), single.get());
                recordSet.GetFetchedFieldValue(row, static_cast<int32_t>(f), single.get());  // twice: no leak
                EXPECT_EQ(ImageOf(recordSet, *fields[f], single.get()), want)
                    << fields[f]->FName << " row " << r;
            }
        }
        for (const TAppColumn& column : app) {
            static_cast<TCRFieldDesc&>(*fields[column.Field]).FAppValue = nullptr;
        }
        total += static_cast<int32_t>(got);
        if (got < rows) {
            break;
        }
    }
    EXPECT_EQ(total, c.Rows);
    EXPECT_EQ(cellsChecked, static_cast<size_t>(c.Rows) * app.size());
    EXPECT_EQ(recordSet.GetRecordCount(), c.Rows);
    EXPECT_FALSE(recordSet.FetchNext(false));
    recordSet.Close();
    EXPECT_FALSE(recordSet.CanGetFetchedRecord());
}

const TDirectCase kDirectCases[] = {
    {"ColumnWise", false, 16, 37, true},
    {"RowWise", true, 16, 37, true},
    {"BlockOfOne", false, 1, 3, true},
    {"ExactBlocks", true, 10, 30, true},
    // Blocks stored in several slices of staged rows.
    {"LargeBlocks", false, 300, 700, true},
    // Heap strings: never into an application buffer; copies in the records are released.
    {"HeapStrings", false, 7, 23, false},
};
INSTANTIATE_TEST_SUITE_P(Reads, AseDirectFetch, testing::ValuesIn(kDirectCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The store's own copies checked against the wire bytes: a numeric of every magnitude length
// (1 to 16 bytes) into DB_NUMERIC, and texts of every length up to 100 bytes.
TEST(AseRecordSetStore, NumericsOfEveryLengthAndTextsOfEverySize) {
    const std::vector<TReplayColumn> columns = {{"n", 0x20, 10, tdstype::NumericNType, {17, 38, 0}},
                                                {"s", 0x20, 2, tdstype::VarCharType, {200}}};
    std::vector<uint8_t> tokens = test::RowFormatToken(columns);
    constexpr int32_t Rows = 100;
    const auto magnitudeByte = [](int32_t row, int32_t k) {
        return static_cast<uint8_t>(row * 13 + k * 29 + 1);
    };
    for (int32_t row = 0; row < Rows; ++row) {
        tokens.push_back(0xD1);
        const int32_t length = row % 16 + 1;  // magnitude bytes
        tokens.push_back(static_cast<uint8_t>(length + 1));
        tokens.push_back(static_cast<uint8_t>(row % 2));  // sign: 1 negative
        for (int32_t k = 0; k < length; ++k) {
            tokens.push_back(magnitudeByte(row, k));
        }
        const std::string text(static_cast<size_t>(row + 1), static_cast<char>('a' + row % 26));
        tokens.push_back(static_cast<uint8_t>(text.size()));
        tokens.insert(tokens.end(), text.begin(), text.end());
    }
    AddDone(tokens, 0x10, Rows);
    TReplay replay(tokens, 512);
    TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay);
    replay.Start(recordSet.Command().Context());
    recordSet.Open();
    const TFieldDesc& numeric = *recordSet.FieldDescs()[0];
    const TFieldDesc& text = *recordSet.FieldDescs()[1];
    ASSERT_EQ(numeric.DataType(), TDataType::dtODBCNumeric);
    ASSERT_EQ(text.DataType(), TDataType::dtString);
    TRecBuf buffer = recordSet.AllocRecBuf();
    for (int32_t row = 0;; ++row) {
        recordSet.GetNextRecord(buffer.get());
        if (recordSet.GetEOF()) {
            EXPECT_EQ(row, Rows);
            break;
        }
        SCOPED_TRACE(row);
        const uint8_t* value = TData::FieldData(numeric, buffer.get());
        EXPECT_EQ(value[0], 38);
        EXPECT_EQ(value[1], 0);
        EXPECT_EQ(value[2], row % 2 == 0 ? 1 : 0);  // DB_NUMERIC: 1 positive
        const int32_t length = row % 16 + 1;
        for (int32_t k = 0; k < 16; ++k) {
            // Little-endian: the wire's last magnitude byte first.
            const uint8_t want = k < length ? magnitudeByte(row, length - 1 - k) : 0;
            ASSERT_EQ(value[3 + k], want) << "byte " << k;
        }
        EXPECT_EQ(TData::ValueLength(text, buffer.get()), row + 1);
        const auto* chars = reinterpret_cast<const char*>(TData::FieldData(text, buffer.get()));
        EXPECT_EQ(std::string(chars),
                  std::string(static_cast<size_t>(row + 1), static_cast<char>('a' + row % 26)));
    }
    recordSet.Close();
}

// DATETIME values stored through the day cache give what the general decoder gives, at the
// ends of a day and of its ticks, across day changes and for ticks no day has.
TEST(AseRecordSetStore, DateTimesAsTheGeneralDecoderReadsThem) {
    const std::vector<TReplayColumn> columns = {{"d", 0x20, 12, tdstype::DateTimNType, {8}}};
    std::vector<uint8_t> tokens = test::RowFormatToken(columns);
    const std::vector<std::pair<int32_t, int32_t>> values = {
        {45000, 0},          {45000, 1},       {45000, 2},
        {45000, 299},        {45000, 300},     {45000, 25919999},
        {45001, 25919998},   {45001, 0},       {-53690, 0},
        {2958463, 25919999}, {45002, 1079999}, {45002, 1080000},
        {45002, 25920000},   {45002, -1},      {45002, 12345678},
        {45001, 12345678},   {0, 0},           {45002, 2147483647}};
    std::vector<std::array<uint8_t, 8>> wires;
    for (const auto& [days, ticks] : values) {
        std::array<uint8_t, 8> wire{};
        std::memcpy(wire.data(), &days, 4);
        std::memcpy(wire.data() + 4, &ticks, 4);
        wires.push_back(wire);
        tokens.push_back(0xD1);
        tokens.push_back(8);
        tokens.insert(tokens.end(), wire.begin(), wire.end());
    }
    AddDone(tokens, 0x10, static_cast<int32_t>(values.size()));
    TReplay replay(tokens, 512);
    TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay);
    replay.Start(recordSet.Command().Context());
    recordSet.Open();
    const TFieldDesc& field = *recordSet.FieldDescs()[0];
    ASSERT_EQ(field.DataType(), TDataType::dtSQLTimeStamp);
    TRecBuf buffer = recordSet.AllocRecBuf();
    for (size_t row = 0;; ++row) {
        std::string got;
        try {
            recordSet.GetNextRecord(buffer.get());
        } catch (const std::exception& e) {
            got = e.what();
        }
        if (got.empty() && recordSet.GetEOF()) {
            EXPECT_EQ(row, values.size());
            break;
        }
        ASSERT_LT(row, values.size());
        SCOPED_TRACE(std::to_string(values[row].first) + " days " + std::to_string(values[row].second) +
                     " ticks");
        std::string want;
        TSQLTimeStamp expected{};
        try {
            expected = DecodeTimeStamp(tdstype::DateTimNType, wires[row]);
        } catch (const std::exception& e) {
            want = e.what();
        }
        if (!want.empty() || !got.empty()) {
            // A value the decoder refuses fails the read as it fails the decoder.
            EXPECT_EQ(got, want);
            break;
        }
        TSQLTimeStamp stored;
        std::memcpy(&stored, TData::FieldData(field, buffer.get()), sizeof stored);
        EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0)
            << stored.Year << "-" << stored.Month << "-" << stored.Day << " " << stored.Hour << ":"
            << stored.Minute << ":" << stored.Second << "." << stored.Fractions;
    }
    recordSet.Close();
}

// A varchar(100) of every length from 1 to 100 (each twice, a NULL between some), read into the
// store and straight into application buffers of exactly the field's length and a byte for the
// NUL a value (101 bytes; 301 under iso_1, whose UTF-8 form may be longer): every value whole
// with its NUL, its length, SQL_NULL_DATA for a NULL, and no byte after the NUL touched. Under
// iso_1, some short values hold a non-ASCII byte, which the store turns into UTF-8 on its own
// way in the middle of the rows that go in unchanged.
struct TTextCase {
    const char* Name;
    bool RowWise;
    const char* Charset;  // the server's; empty: UTF-8
};

class AseDirectFetchTexts : public testing::TestWithParam<TTextCase> {};

TEST_P(AseDirectFetchTexts, EveryLengthIntoBuffersWithNoByteToSpare) {
    const TTextCase& c = GetParam();
    const bool latin1 = std::string(c.Charset) == "iso_1";
    constexpr size_t Limit = 100;
    const std::vector<TReplayColumn> columns = {
        {"s", 0x20, 2, tdstype::VarCharType, {static_cast<uint8_t>(Limit)}},
        {"i", 0x00, 6, tdstype::Int4Type, {}}};
    std::vector<uint8_t> tokens = test::RowFormatToken(columns);
    std::vector<std::optional<std::string>> expected;
    for (int32_t i = 0; i < 2 * static_cast<int32_t>(Limit); ++i) {
        tokens.push_back(0xD1);
        if (i % 13 == 6) {
            tokens.push_back(0);
            expected.emplace_back();
        } else {
            const size_t length = static_cast<size_t>(i) / 2 + 1;
            std::string wire(length, static_cast<char>('a' + i % 26));
            std::string text = wire;
            if (latin1 && i % 5 == 2 && length < 60) {
                wire[length / 2] = '\xE9';
                text = wire.substr(0, length / 2) + "\xC3\xA9" + wire.substr(length / 2 + 1);
            }
            tokens.push_back(static_cast<uint8_t>(wire.size()));
            tokens.insert(tokens.end(), wire.begin(), wire.end());
            expected.emplace_back(text);
        }
        PutLE32(tokens, static_cast<uint32_t>(i));
    }
    const auto rows = static_cast<int32_t>(expected.size());
    AddDone(tokens, 0x10, rows);
    const auto useCharset = [&](TReplay& replay) {
        if (latin1) {
            replay.Protocol.SetServerEncoding(TTDS5Protocol::EncodingForCharset(c.Charset));
        }
    };

    {
        SCOPED_TRACE("into the store");
        TReplay replay(tokens, 512);
        useCharset(replay);
        TReplayRecordSet recordSet;
        recordSet.ForwardOnlyOver(replay);
        replay.Start(recordSet.Command().Context());
        recordSet.Open();
        const TFieldDesc& text = *recordSet.FieldDescs()[0];
        TRecBuf buffer = recordSet.AllocRecBuf();
        for (size_t row = 0;; ++row) {
            recordSet.GetNextRecord(buffer.get());
            if (recordSet.GetEOF()) {
                EXPECT_EQ(row, expected.size());
                break;
            }
            SCOPED_TRACE(row);
            ASSERT_LT(row, expected.size());
            ASSERT_EQ(recordSet.IsNullFlag(text, buffer.get()), !expected[row].has_value());
            if (expected[row].has_value()) {
                EXPECT_EQ(TData::ValueLength(text, buffer.get()), expected[row]->size());
                EXPECT_EQ(reinterpret_cast<const char*>(TData::FieldData(text, buffer.get())),
                          *expected[row]);
            }
        }
        recordSet.Close();
    }

    SCOPED_TRACE("into the application's buffers");
    constexpr int32_t Block = 64;
    TReplay replay(tokens, 512);
    useCharset(replay);
    TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay, Block);
    replay.Start(recordSet.Command().Context());
    recordSet.DirectFetch = true;
    recordSet.Open();
    auto& text = static_cast<TCRFieldDesc&>(*recordSet.FieldDescs()[0]);
    // Under another character set the field has room for the text's UTF-8 form.
    ASSERT_EQ(static_cast<size_t>(text.FLength), latin1 ? 3 * Limit : Limit);
    const size_t element = static_cast<size_t>(text.FLength) + 1;
    const size_t step = c.RowWise ? element + sizeof(int64_t) : element;
    std::vector<uint8_t> area(Block * (element + sizeof(int64_t)), 0xCD);
    text.FAppValue = area.data();
    text.FAppValueStep = step;
    text.FAppLength = c.RowWise ? area.data() + element : area.data() + Block * element;
    text.FAppLengthStep = c.RowWise ? step : sizeof(int64_t);
    size_t total = 0;
    while (recordSet.FetchNext(false)) {
        const auto got = static_cast<size_t>(recordSet.RowsFetched());
        for (size_t r = 0; r < got; ++r) {
            const size_t row = total + r;
            SCOPED_TRACE(row);
            ASSERT_LT(row, expected.size());
            const uint8_t* value = area.data() + r * step;
            int64_t length = 0;
            std::memcpy(&length, text.FAppLength + r * text.FAppLengthStep, sizeof length);
            size_t written = 0;
            if (!expected[row].has_value()) {
                EXPECT_EQ(length, DirectNullLength);
            } else {
                EXPECT_EQ(length, static_cast<int64_t>(expected[row]->size()));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), expected[row]->size()),
                          *expected[row]);
                written = expected[row]->size();
                EXPECT_EQ(value[written++], 0);
            }
            for (size_t b = written; b < element; ++b) {
                ASSERT_EQ(value[b], 0xCD) << "byte " << b << " after the value";
            }
        }
        total += got;
        std::fill(area.begin(), area.end(), 0xCD);
    }
    EXPECT_EQ(total, expected.size());
    text.FAppValue = nullptr;
    recordSet.Close();
}

const TTextCase kTextCases[] = {
    {"ColumnWise", false, ""},
    {"RowWise", true, ""},
    {"ColumnWiseLatin1", false, "iso_1"},
    {"RowWiseLatin1", true, "iso_1"},
};
INSTANTIATE_TEST_SUITE_P(Reads, AseDirectFetchTexts, testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

std::string MessageOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(AseDirectFetchRefusals, RowsOutsideTheBlockAndAClosedRecordSet) {
    const std::vector<uint8_t> tokens = ShapeResponse(5);
    TReplay replay(tokens, 512);
    TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay, 10);
    replay.Start(recordSet.Command().Context());
    recordSet.DirectFetch = true;
    recordSet.Open();
    TRecBuf buffer = recordSet.AllocRecBuf();
    // Before the first read nothing is being fetched.
    EXPECT_EQ(MessageOf([&] { recordSet.GetFetchedRecord(buffer.get(), 0); }),
              "Operation is not allowed when the recordset is closed");
    ASSERT_TRUE(recordSet.FetchNext(false));
    ASSERT_EQ(recordSet.RowsFetched(), 5);
    EXPECT_EQ(MessageOf([&] { recordSet.GetFetchedRecord(buffer.get(), 5); }), "Invalid record number");
    EXPECT_EQ(MessageOf([&] { recordSet.GetFetchedRecord(buffer.get(), -1); }), "Invalid record number");
    EXPECT_EQ(MessageOf([&] { recordSet.GetFetchedFieldValue(0, 8, buffer.get()); }),
              "Field index out of range");
    recordSet.GetFetchedFieldValue(4, 0, buffer.get());
    EXPECT_TRUE(recordSet.IsNullFlag(*recordSet.FieldDescs()[0], buffer.get()));
    recordSet.Close();
    EXPECT_EQ(MessageOf([&] { recordSet.GetFetchedRecord(buffer.get(), 0); }),
              "Operation is not allowed when the recordset is closed");
}

// A value longer than its column's described length fails the read: the rows before it reach
// the application's buffer (that read returns them), nothing of it or of the rows after it does
// (the buffer is sized for the described length), and the next read raises the error.
TEST(AseDirectFetchRefusals, ValueLongerThanItsColumnNeverPassesTheBuffer) {
    const std::vector<uint8_t> tokens = ShapeResponse(2, "fourteen bytes");
    TReplay replay(tokens, 512);
    TReplayRecordSet recordSet;
    recordSet.ForwardOnlyOver(replay, 4);
    replay.Start(recordSet.Command().Context());
    recordSet.DirectFetch = true;
    recordSet.Open();
    auto& text = static_cast<TCRFieldDesc&>(*recordSet.FieldDescs()[1]);
    ASSERT_EQ(text.FLength, 12);
    std::vector<uint8_t> values(4 * 13 + 16, 0xCD);
    std::vector<int64_t> lengths(4, -7);
    text.FAppValue = values.data();
    text.FAppValueStep = 13;
    text.FAppLength = reinterpret_cast<uint8_t*>(lengths.data());
    text.FAppLengthStep = sizeof(int64_t);
    ASSERT_TRUE(recordSet.FetchNext(false));
    EXPECT_EQ(recordSet.RowsFetched(), 2);
    EXPECT_NE(lengths[0], -7);
    EXPECT_NE(lengths[1], -7);
    const std::string message = MessageOf([&] { recordSet.FetchNext(false); });
    EXPECT_NE(message.find("exceeds field length 12"), std::string::npos) << message;
    for (size_t b = 2 * 13; b < values.size(); ++b) {
        ASSERT_EQ(values[b], 0xCD) << b;
    }
    EXPECT_EQ(lengths[2], -7);
    text.FAppValue = nullptr;
    recordSet.Close();
}

}  // namespace
}  // namespace halvik
