#include "odbc/ODBC_ResultRows.h"

#include <sqlext.h>

#include <optional>
#include <utility>

#include "dataaccess/FieldDesc.h"
#include "odbc/ODBC_TypeInfo.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

// The command of a result made in memory: nothing goes to a server; executing starts the rows.
class TResultRowsCommand : public TCRCommand {
public:
    bool GetPrepared() override { return FState >= TCursorState::csPrepared; }
    void Execute() override { FState = TCursorState::csExecuted; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }

private:
    TCursorState FState = TCursorState::csInactive;
};

template <typename T>
TVariant OrNull(const std::optional<T>& value) {
    return value ? TVariant(*value) : TVariant::Null();
}

}  // namespace

void TODBCResultRows::AddColumn(std::string name, TDataType dataType, uint16_t length, uint16_t subType) {
    FColumns.push_back(TColumn{std::move(name), dataType, length, subType});
}

void TODBCResultRows::AddRow(std::vector<TVariant> values) {
    values.resize(FColumns.size(), TVariant::Null());
    FRows.push_back(std::move(values));
}

std::unique_ptr<TCRCommand> TODBCResultRows::CreateCommand() {
    return std::make_unique<TResultRowsCommand>();
}

void TODBCResultRows::ExecuteCommand(int32_t iters, int32_t offset) {
    FNext = 0;
    TCRRecordSet::ExecuteCommand(iters, offset);
}

void TODBCResultRows::DescribeFields() {
    for (const TColumn& column : FColumns) {
        std::unique_ptr<TFieldDesc> field = CreateFieldDesc();
        field->SetDataType(column.DataType);
        field->SetSubDataType(column.SubType);
        field->FLength = column.Length;
        field->FName = column.Name;
        field->FActualName = column.Name;
        field->FFieldNo = static_cast<uint16_t>(FieldDescs().Count() + 1);
        FieldDescs().Add(std::move(field));
    }
}

void TODBCResultRows::ReadRows(TBlockHeader* block, bool, int32_t& count) {
    count = 0;
    while (count < block->ItemCount && FNext < FRows.size()) {
        uint8_t* row = ItemRow(BlockItem(block, static_cast<size_t>(count)));
        const std::vector<TVariant>& values = FRows[FNext];
        for (size_t c = 0; c < FieldDescs().Count(); ++c) {
            const TFieldDesc& field = *FieldDescs()[c];
            if (values[c].IsEmptyOrNull()) {
                SetNull(field, row, true);
            } else {
                PutFieldAsVariant(field, row, values[c]);
            }
        }
        ++FNext;
        ++count;
    }
    if (FNext >= FRows.size()) {
        GetCommand().SetCursorState(TCursorState::csFetched);
    }
}

std::unique_ptr<TODBCResultRows> MakeTypeInfoResult(const TODBCTypeInfos& typeInfos, int16_t sqlType) {
    auto result = std::make_unique<TODBCResultRows>();
    const bool odbc2 = typeInfos.OdbcVersion() == SQL_OV_ODBC2;
    constexpr TDataType text = TDataType::dtString;
    constexpr TDataType small = TDataType::dtInt16;
    constexpr TDataType integer = TDataType::dtInt32;
    result->AddColumn("TYPE_NAME", text, 128);
    result->AddColumn("DATA_TYPE", small, 0);
    result->AddColumn(odbc2 ? "PRECISION" : "COLUMN_SIZE", integer, 0);
    result->AddColumn("LITERAL_PREFIX", text, 3);
    result->AddColumn("LITERAL_SUFFIX", text, 3);
    result->AddColumn("CREATE_PARAMS", text, 128);
    result->AddColumn("NULLABLE", small, 0);
    result->AddColumn("CASE_SENSITIVE", small, 0);
    result->AddColumn("SEARCHABLE", small, 0);
    result->AddColumn("UNSIGNED_ATTRIBUTE", small, 0);
    result->AddColumn(odbc2 ? "MONEY" : "FIXED_PREC_SCALE", small, 0);
    result->AddColumn(odbc2 ? "AUTO_INCREMENT" : "AUTO_UNIQUE_VALUE", small, 0);
    result->AddColumn("LOCAL_TYPE_NAME", text, 128);
    result->AddColumn("MINIMUM_SCALE", small, 0);
    result->AddColumn("MAXIMUM_SCALE", small, 0);
    result->AddColumn("SQL_DATA_TYPE", small, 0);
    result->AddColumn("SQL_DATETIME_SUB", small, 0);
    result->AddColumn("NUM_PREC_RADIX", integer, 0);
    result->AddColumn("INTERVAL_PRECISION", small, 0);
    // The date-time codes of the other ODBC version name the same types.
    const int16_t wanted = MapDateTimeType(sqlType, typeInfos.OdbcVersion());
    for (const TODBCTypeInfo* row : typeInfos.Select(wanted)) {
        result->AddRow({TVariant(row->TypeName), TVariant(row->DataType), OrNull(row->ColumnSize),
                        OrNull(row->LiteralPrefix), OrNull(row->LiteralSuffix), OrNull(row->CreateParams),
                        TVariant(row->Nullable), TVariant(row->CaseSensitive), TVariant(row->Searchable),
                        OrNull(row->UnsignedAttribute), TVariant(row->FixedPrecScale), OrNull(row->AutoUniqueValue),
                        OrNull(row->LocalTypeName), OrNull(row->MinimumScale), OrNull(row->MaximumScale),
                        TVariant(row->SQLDataType), OrNull(row->SQLDatetimeSub), OrNull(row->NumPrecRadix),
                        OrNull(row->IntervalPrecision)});
    }
    return result;
}

}  // namespace halvik
