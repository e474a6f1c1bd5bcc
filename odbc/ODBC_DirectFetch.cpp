#include "odbc/ODBC_DirectFetch.h"

#include <iterator>

#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/storage/FieldDesc.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

// The record set writes lengths as signed 64-bit counts; SQLLEN is the same on this platform.
static_assert(sizeof(SQLLEN) == sizeof(int64_t) && DirectNullLength == SQL_NULL_DATA);

// Stored forms of fixed size that are the C type's layout byte for byte. A stored timestamp is
// SQL_TIMESTAMP_STRUCT, a stored date or time the 6-byte ODBC structure, a stored bit 0 or 1.
struct TDirectLayout {
    TDataType Type;
    int16_t CType;
};
constexpr TDirectLayout DirectLayouts[] = {
    {TDataType::dtInt16, SQL_C_SSHORT},
    {TDataType::dtInt16, SQL_C_SHORT},
    {TDataType::dtUInt16, SQL_C_USHORT},
    {TDataType::dtInt32, SQL_C_SLONG},
    {TDataType::dtInt32, SQL_C_LONG},
    {TDataType::dtUInt32, SQL_C_ULONG},
    {TDataType::dtInt64, SQL_C_SBIGINT},
    {TDataType::dtUInt64, SQL_C_UBIGINT},
    {TDataType::dtSingle, SQL_C_FLOAT},
    {TDataType::dtFloat, SQL_C_DOUBLE},
    {TDataType::dtSQLTimeStamp, SQL_C_TYPE_TIMESTAMP},
    {TDataType::dtSQLTimeStamp, SQL_C_TIMESTAMP},
    {TDataType::dtODBCDate, SQL_C_TYPE_DATE},
    {TDataType::dtODBCDate, SQL_C_DATE},
    {TDataType::dtODBCTime, SQL_C_TYPE_TIME},
    {TDataType::dtODBCTime, SQL_C_TIME},
    {TDataType::dtODBCBit, SQL_C_BIT},
};

}  // namespace

bool FitsDirectFetch(const TFieldDesc& field, int16_t cType, SQLLEN bufferLength, bool trimmed) {
    const auto* core = dynamic_cast<const TCRFieldDesc*>(&field);
    // A mapped value, a child attribute or a by-reference value has no stored form to hand out.
    if (core == nullptr || core->OnDemandConverter() != nullptr || field.HasParent() || field.IsComplex() ||
        field.FFieldDescKind != TFieldDescKind::fdkData) {
        return false;
    }
    switch (field.DataType()) {
        case TDataType::dtString:
            // The text with its NUL, never cut.
            return cType == SQL_C_CHAR && !trimmed && field.HasValueLen() && bufferLength > field.FLength;
        case TDataType::dtBytes:
        case TDataType::dtVarBytes:
            return cType == SQL_C_BINARY && field.HasValueLen() && bufferLength >= field.FLength;
        default:
            break;
    }
    // A time of day read as a timestamp takes today's date: not its stored form.
    if (IsTimeOfDay(field.DataType(), field.SubDataType())) {
        return false;
    }
    for (const TDirectLayout& layout : DirectLayouts) {
        if (layout.Type == field.DataType() && layout.CType == cType) {
            return field.FSize == GetCTypeOctetLength(cType);
        }
    }
    return false;
}

void TDirectFetchPlan::Build(TCRRecordSet& recordSet, std::span<const TColumnBinding> bindings,
                             int64_t bindType) {
    FDirect.clear();
    FRestFields.clear();
    FRestBindings.assign(bindings.begin(), bindings.end());
    const bool rowWise = bindType != SQL_BIND_BY_COLUMN;
    const TFieldDescs& fields = recordSet.FieldDescs();
    for (size_t c = 0; c < fields.Count(); ++c) {
        if (auto* core = dynamic_cast<TCRFieldDesc*>(fields[c]); core != nullptr) {
            core->FRecordCopy = false;
        }
    }
    for (size_t c = 1; c < bindings.size() && c <= fields.Count(); ++c) {
        const TColumnBinding& binding = bindings[c];
        if (binding.Data == nullptr && binding.Indicator == nullptr && binding.Length == nullptr) {
            continue;
        }
        TFieldDesc& field = *fields[c - 1];
        const int16_t cType = binding.CType == SQL_C_DEFAULT
                                  ? GetDefaultCType(field.DataType(), field.SubDataType())
                                  : binding.CType;
        const bool trimmed = field.FFixed ? recordSet.TrimFixedChar() : recordSet.TrimVarChar();
        auto* core = dynamic_cast<TCRFieldDesc*>(&field);
        // The stored form carries the column's own precision and scale, and one variable for the
        // length and the indicator.
        const bool rescaled = cType == SQL_C_NUMERIC && binding.Scale >= 0;
        if (binding.Data != nullptr && binding.Indicator != nullptr && !binding.SeparateLength && !rescaled &&
            core != nullptr && FitsDirectFetch(field, cType, binding.BufferLength, trimmed)) {
            TDirectColumn column;
            column.Field = core;
            column.Data = static_cast<uint8_t*>(binding.Data);
            column.Indicator = reinterpret_cast<uint8_t*>(binding.Indicator);
            column.DataStep = rowWise ? static_cast<size_t>(bindType)
                                      : static_cast<size_t>(ElementSize(cType, binding.BufferLength));
            column.IndicatorStep = rowWise ? static_cast<size_t>(bindType) : sizeof(SQLLEN);
            FDirect.push_back(column);
            FRestBindings[c] = TColumnBinding{};
            continue;
        }
        FRestFields.push_back(static_cast<int32_t>(c - 1));
        if (core != nullptr) {
            core->FRecordCopy = true;
        }
    }
    FRest.Build(recordSet, FRestBindings, bindType);
    // A rest column whose received cell is its stored form, or a form its routine reads, is read
    // from the cells: no record
    // copy per row, only on demand (SQLGetData's row, a row written again on its own).
    FRecordFields.clear();
    FCellFields = false;
    for (const int32_t fieldIndex : FRestFields) {
        auto* core = dynamic_cast<TCRFieldDesc*>(fields[static_cast<size_t>(fieldIndex)]);
        TFetchedCell cell;
        if (core != nullptr && recordSet.FetchedCellAt(fieldIndex, cell) &&
            FRest.ReadFromCells(fieldIndex + 1, cell)) {
            core->FRecordCopy = false;
            FCellFields = true;
            continue;
        }
        FRecordFields.push_back(fieldIndex);
    }
    FBindType = bindType;
    FValid = true;
}

void TDirectFetchPlan::Attach(SQLLEN offset, size_t firstRow) noexcept {
    for (const TDirectColumn& column : FDirect) {
        column.Field->FAppValue = column.Data + offset + firstRow * column.DataStep;
        column.Field->FAppValueStep = column.DataStep;
        column.Field->FAppLength = column.Indicator + offset + firstRow * column.IndicatorStep;
        column.Field->FAppLengthStep = column.IndicatorStep;
    }
}

void TDirectFetchPlan::Detach() noexcept {
    for (const TDirectColumn& column : FDirect) {
        column.Field->FAppValue = nullptr;
        column.Field->FAppLength = nullptr;
    }
}

TSQLState TDirectFetchPlan::WriteRest(TCRRecordSet& recordSet, uint8_t* recBuf, size_t fetchedRow,
                                      size_t rowInSet, SQLLEN offset) {
    if (FRest.IsEmpty()) {
        return TSQLState::ssSuccess;
    }
    // The rest are read from the block's record itself: no copy into recBuf.
    uint8_t* record = recordSet.GetFetchedFields(static_cast<int32_t>(fetchedRow), FRestFields, recBuf);
    return FRest.WriteRow(recordSet, record, rowInSet, offset);
}

uint8_t* TDirectFetchPlan::RestRecords(TCRRecordSet& recordSet, size_t rows, size_t& step) {
    FCells = nullptr;
    if (FRest.IsEmpty()) {
        return nullptr;
    }
    uint8_t* const records = recordSet.FetchedRecords(static_cast<int32_t>(rows), FRecordFields, step);
    if (records == nullptr || !FCellFields) {
        return records;
    }
    FCells = recordSet.FetchedCells(static_cast<int32_t>(rows), FCellStep);
    return FCells != nullptr ? records : nullptr;
}

TSQLState TDirectFetchPlan::WriteRestFrom(TCRRecordSet& recordSet, uint8_t* record, size_t fetchedRow,
                                          size_t rowInSet, SQLLEN offset) {
    if (FCellFields) {
        // The columns read from the cells are stored into the row's record first.
        return WriteRest(recordSet, record, fetchedRow, rowInSet, offset);
    }
    return FRest.WriteRow(recordSet, record, rowInSet, offset);
}

bool TDirectFetchPlan::WriteRestRows(const uint8_t* records, size_t step, size_t rows, size_t firstRowInSet,
                                     SQLLEN offset, std::span<uint8_t> redo) const {
    if (!FRest.HasOnlyDirectSteps()) {
        return false;
    }
    FRest.WriteRows(records, step, FCells, FCellStep, rows, firstRowInSet, offset, redo);
    return true;
}

}  // namespace halvik
