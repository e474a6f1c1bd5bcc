// The bound-column transfer plan against the general conversion it stands in for: for every
// record type with a direct routine and every C type it serves, the plan must write the same
// bytes, the same length/indicator and the same state as the variant path, at the edges of each
// range (22003), for NULL with and without an indicator (22002) and for text cut to its buffer
// (01004). Also where a row-wise structure and a bind offset put the values.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dataaccess/FieldDesc.h"
#include "dataaccess/MemData.h"
#include "odbc/ODBC_StatementTransfer.h"

namespace halvik {
namespace {

// One column of a record type, its values in rows (nullopt: NULL).
class OneColumnStore : public TMemData {
public:
    OneColumnStore(TDataType type, uint16_t length) : FType(type), FLength(length) {
        InitFields();
        Open();
    }
    template <class T>
    void Append(const T* value, uint16_t size) {
        TRecBuf rec = AllocRecBuf();
        InitRecord(rec.get());
        if (value != nullptr) {
            PutField(*FieldDescs()[0], rec.get(), value, size, false, false);
        } else {
            SetNull(*FieldDescs()[0], rec.get(), true);
        }
        AppendRecord(rec.get());
    }
    std::vector<uint8_t*> Rows() const {
        std::vector<uint8_t*> rows;
        for (TItemHeader* item = FirstItem(); item != nullptr; item = item->Next) {
            rows.push_back(ItemRow(item));
        }
        return rows;
    }

protected:
    void DescribeFields() override {
        auto field = CreateFieldDesc();
        field->SetDataType(FType);
        field->FLength = FLength;
        field->FName = "C";
        field->FFieldNo = 1;
        FieldDescs().Add(std::move(field));
    }

private:
    TDataType FType;
    uint16_t FLength;
};

struct TOutcome {
    std::array<uint8_t, 16> Bytes{};
    SQLLEN Indicator = -99;
    TSQLState State = TSQLState::ssSuccess;
};

TOutcome ThroughPlan(OneColumnStore& store, uint8_t* row, int16_t cType, SQLLEN bufferLength,
                     bool withIndicator) {
    TOutcome out;
    out.Bytes.fill(0xEE);
    const std::vector<TColumnBinding> bindings = {
        TColumnBinding{},
        TColumnBinding{cType, out.Bytes.data(), bufferLength, withIndicator ? &out.Indicator : nullptr}};
    TTransferPlan plan;
    plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
    out.State = plan.WriteRow(store, row, 0, 0);
    return out;
}

TOutcome ThroughVariant(OneColumnStore& store, uint8_t* row, int16_t cType, SQLLEN bufferLength,
                        bool withIndicator) {
    TOutcome out;
    out.Bytes.fill(0xEE);
    const TFieldDesc& field = *store.FieldDescs()[0];
    TVariant value;
    store.GetFieldAsVariant(field, row, value);
    TTargetValue target;
    out.State = ToTarget(value, field.DataType(), field.SubDataType(), 0, cType, target);
    if (out.State < TSQLState::ss02000) {
        size_t taken = 0;
        out.State = std::max(out.State, WriteTarget(target, cType, out.Bytes.data(), bufferLength, nullptr,
                                                    withIndicator ? &out.Indicator : nullptr, 0, taken));
    }
    return out;
}

void ExpectSame(OneColumnStore& store, int16_t cType, SQLLEN bufferLength) {
    ASSERT_NE(FindDirectTransfer(*store.FieldDescs()[0], cType, false), nullptr) << "no direct routine";
    const std::vector<uint8_t*> rows = store.Rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        for (bool withIndicator : {true, false}) {
            SCOPED_TRACE("row " + std::to_string(r) + " C type " + std::to_string(cType) + " buffer " +
                         std::to_string(bufferLength) + (withIndicator ? "" : " no indicator"));
            const TOutcome plan = ThroughPlan(store, rows[r], cType, bufferLength, withIndicator);
            const TOutcome general = ThroughVariant(store, rows[r], cType, bufferLength, withIndicator);
            EXPECT_EQ(plan.State, general.State);
            EXPECT_EQ(plan.Indicator, general.Indicator);
            if (plan.State < TSQLState::ss02000) {
                EXPECT_EQ(plan.Bytes, general.Bytes);
            }
        }
    }
}

constexpr int16_t WholeTargets[] = {SQL_C_STINYINT, SQL_C_UTINYINT, SQL_C_SSHORT,  SQL_C_USHORT, SQL_C_SLONG,
                                    SQL_C_ULONG,    SQL_C_SBIGINT,  SQL_C_UBIGINT, SQL_C_DOUBLE, SQL_C_FLOAT};

TEST(TransferPlan, WholeNumbersMatchTheGeneralConversionAtEveryEdge) {
    OneColumnStore int32s(TDataType::dtInt32, 0);
    for (int32_t v : {std::numeric_limits<int32_t>::min(), -129, -128, -1, 0, 127, 128, 255, 256, 32767,
                      32768, 65535, 65536, std::numeric_limits<int32_t>::max()}) {
        int32s.Append(&v, 4);
    }
    int32s.Append<int32_t>(nullptr, 0);
    OneColumnStore int64s(TDataType::dtInt64, 0);
    for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-2147483649LL}, int64_t{4294967295LL},
                      int64_t{4294967296LL}, std::numeric_limits<int64_t>::max(), int64_t{16777217}}) {
        int64s.Append(&v, 8);
    }
    OneColumnStore int16s(TDataType::dtInt16, 0);
    for (int16_t v : {int16_t{-32768}, int16_t{-1}, int16_t{500}}) {
        int16s.Append(&v, 2);
    }
    for (int16_t cType : WholeTargets) {
        ExpectSame(int32s, cType, 0);
        ExpectSame(int64s, cType, 0);
        ExpectSame(int16s, cType, 0);
    }
}

TEST(TransferPlan, FloatingPointMatchesTheGeneralConversion) {
    OneColumnStore doubles(TDataType::dtFloat, 0);
    for (double v : {-2.5, 0.1, 1.5e300, -1.5e300, 3.4028234e38, std::numeric_limits<double>::infinity()}) {
        doubles.Append(&v, 8);
    }
    doubles.Append<double>(nullptr, 0);
    OneColumnStore singles(TDataType::dtSingle, 0);
    for (float v : {-2.5f, 0.1f, 3.4e38f}) {
        singles.Append(&v, 4);
    }
    for (int16_t cType : {SQL_C_DOUBLE, SQL_C_FLOAT}) {
        ExpectSame(doubles, cType, 0);
        ExpectSame(singles, cType, 0);
    }
}

TEST(TransferPlan, TextIsCutToItsBufferWithTheWholeLength) {
    OneColumnStore texts(TDataType::dtString, 12);
    for (const std::string& v : {std::string(), std::string("a"), std::string("abcdefghij")}) {
        texts.Append(v.data(), static_cast<uint16_t>(v.size()));
    }
    texts.Append<char>(nullptr, 0);
    for (SQLLEN bufferLength : {SQLLEN{0}, SQLLEN{1}, SQLLEN{4}, SQLLEN{10}, SQLLEN{11}, SQLLEN{16}}) {
        ExpectSame(texts, SQL_C_CHAR, bufferLength);
    }
    // Text the store trims, and text into another C type, take the general path.
    EXPECT_EQ(FindDirectTransfer(*texts.FieldDescs()[0], SQL_C_CHAR, true), nullptr);
    EXPECT_EQ(FindDirectTransfer(*texts.FieldDescs()[0], SQL_C_WCHAR, false), nullptr);
}

// Row-wise: each row's values at base + row * structure size + bind offset.
TEST(TransferPlan, RowWiseStructuresAndTheBindOffsetPlaceEachRow) {
    OneColumnStore int32s(TDataType::dtInt32, 0);
    for (int32_t v : {7, 8, 9}) {
        int32s.Append(&v, 4);
    }
    struct Row {
        SQLINTEGER Value;
        SQLLEN Indicator;
    };
    std::array<Row, 5> rows{};
    const std::vector<TColumnBinding> bindings = {
        TColumnBinding{}, TColumnBinding{SQL_C_SLONG, &rows[0].Value, 0, &rows[0].Indicator}};
    TTransferPlan plan;
    plan.Build(int32s, bindings, sizeof(Row));
    const std::vector<uint8_t*> stored = int32s.Rows();
    for (size_t r = 0; r < stored.size(); ++r) {
        EXPECT_EQ(plan.WriteRow(int32s, stored[r], r, static_cast<SQLLEN>(2 * sizeof(Row))),
                  TSQLState::ssSuccess);
    }
    EXPECT_EQ(rows[0].Value, 0);
    EXPECT_EQ(rows[1].Value, 0);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(rows[2 + r].Value, static_cast<SQLINTEGER>(7 + r));
        EXPECT_EQ(rows[2 + r].Indicator, 4);
    }
    EXPECT_TRUE(plan.IsValidFor(sizeof(Row)));
    EXPECT_FALSE(plan.IsValidFor(SQL_BIND_BY_COLUMN));
}

}  // namespace
}  // namespace halvik
