/*
 * Keeps a whole result set in memory and serves it through the record set's ordinary execute,
 * describe and fetch steps, with no server involved. Columns are declared first, then rows are
 * added as small cells: an integer sits in the cell itself, while a text or other value is an
 * offset or index into storage shared by all rows. Executing rewinds the read position, describing
 * turns the columns into fields in the same order, and each read copies the next cells into a
 * block of records. The function at the end fills such a result with data type descriptions.
 */
#include "odbc/ODBC_ResultRows.h"

#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/Exceptions.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/FieldDesc.h"
#include "odbc/ODBC_TypeInfo.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

// The command of a result made in memory: nothing goes to a server; executing starts the rows.
class TResultRowsCommand : public TCRCommand {
public:
    // Relies on the order of the TCursorState enumerators: a state at or after csPrepared counts
    // as prepared.
    bool GetPrepared() override { return FState >= TCursorState::csPrepared; }
    void Execute() override { FState = TCursorState::csExecuted; }
    TCursorState GetCursorState() override { return FState; }
    // ReadRows reports the end of the rows through here, by setting csFetched.
    void SetCursorState(TCursorState value) override { FState = value; }

private:
    TCursorState FState = TCursorState::csInactive;
};

// An absent value becomes a NULL variant, which AddRow leaves as a null cell.
template <typename T>
TVariant OrNull(const std::optional<T>& value) {
    return value ? TVariant(*value) : TVariant::Null();
}

}  // namespace

// Add the columns before the first row: cells are found by row * FColumns.size() + column, so a
// later column would shift the cells already stored.
void TODBCResultRows::AddColumn(std::string name, TDataType dataType, uint16_t length, uint16_t subType) {
    FColumns.push_back(TColumn{std::move(name), dataType, length, subType});
}

// Values beyond the last column are ignored, and columns without a value stay null. The values are
// stored as variant cells, so PutCell converts them through PutFieldAsVariant.
void TODBCResultRows::AddRow(std::vector<TVariant> values) {
    const size_t row = AppendRow();
    for (size_t c = 0; c < values.size() && c < FColumns.size(); ++c) {
        if (!values[c].IsEmptyOrNull()) {
            SetCellVariant(row, c, std::move(values[c]));
        }
    }
}

// Returns the index of the new row, whose cells start out null. With 3 columns and 2 rows present
// it returns 2 and adds cells 6 to 8. The vector may reallocate, so a TCell reference taken
// earlier must not be used afterwards.
size_t TODBCResultRows::AppendRow() {
    const size_t row = RowCount();
    FCells.resize(FCells.size() + FColumns.size());
    return row;
}

// The three are cleared together because cells hold offsets into FText and indexes into FVariants.
// The columns and FNext stay as they are.
void TODBCResultRows::ClearRows() noexcept {
    FCells.clear();
    FText.clear();
    FVariants.clear();
}

// Reuses the memory of a result that is no longer needed: previous loses its rows, and its emptied
// buffers are swapped in with their capacity. Nothing happens, and previous keeps its rows, if
// this result already holds data.
void TODBCResultRows::TakeStorage(TODBCResultRows& previous) noexcept {
    if (&previous == this || !FCells.empty() || !FText.empty() || !FVariants.empty()) {
        return;
    }
    previous.ClearRows();
    previous.FNext = 0;
    std::swap(FCells, previous.FCells);
    std::swap(FText, previous.FText);
    std::swap(FVariants, previous.FVariants);
}

// Cells lie row after row. at() checks only the combined index, so the caller must keep column
// below the column count: with 3 columns, row 0 and column 4 would name row 1, column 1.
const TODBCResultRows::TCell& TODBCResultRows::Cell(size_t row, size_t column) const {
    return FCells.at(row * FColumns.size() + column);
}

TODBCResultRows::TCell& TODBCResultRows::Cell(size_t row, size_t column) {
    return FCells.at(row * FColumns.size() + column);
}

bool TODBCResultRows::CellIsNull(size_t row, size_t column) const {
    return Cell(row, column).Kind == TCellKind::ckNull;
}

std::optional<int32_t> TODBCResultRows::CellInt32(size_t row, size_t column) const {
    const TCell& cell = Cell(row, column);
    if (cell.Kind == TCellKind::ckNull) {
        return std::nullopt;
    }
    if (cell.Kind == TCellKind::ckInteger && cell.Value >= INT32_MIN && cell.Value <= INT32_MAX) {
        return static_cast<int32_t>(cell.Value);
    }
    // Also reached by an integer outside the 32-bit range, which is left to the variant's
    // conversion.
    return CellVariant(cell).AsInt32();
}

// A null cell gives an empty string, just as an empty text does; CellIsNull tells them apart.
std::string TODBCResultRows::CellText(size_t row, size_t column) const {
    const TCell& cell = Cell(row, column);
    if (cell.Kind == TCellKind::ckNull) {
        return {};
    }
    if (cell.Kind == TCellKind::ckText) {
        return FText.substr(static_cast<size_t>(cell.Value), cell.Length);
    }
    return CellVariant(cell).AsString();
}

void TODBCResultRows::SetCellNull(size_t row, size_t column) {
    Cell(row, column) = TCell{};
}

void TODBCResultRows::SetCellInteger(size_t row, size_t column, int64_t value) {
    Cell(row, column) = TCell{value, 0, TCellKind::ckInteger};
}

void TODBCResultRows::SetCellText(size_t row, size_t column, std::string_view value) {
    // The cell keeps the length in 32 bits, so a longer text would lose its upper bits in the cast
    // below.
    if (value.size() > UINT32_MAX) {
        throw Exception("A catalog value is too long");
    }
    TCell& cell = Cell(row, column);
    // The offset is the size of FText before the append: with 10 bytes stored, "abc" gets offset
    // 10 and length 3. Overwriting a cell leaves its former text in FText until ClearRows.
    cell = TCell{static_cast<int64_t>(FText.size()), static_cast<uint32_t>(value.size()), TCellKind::ckText};
    FText.append(value);
}

void TODBCResultRows::SetCellVariant(size_t row, size_t column, TVariant value) {
    TCell& cell = Cell(row, column);
    // Stored as a null cell, so that CellIsNull and PutCell need to look only at the kind.
    if (value.IsEmptyOrNull()) {
        cell = TCell{};
        return;
    }
    cell = TCell{static_cast<int64_t>(FVariants.size()), 0, TCellKind::ckVariant};
    FVariants.push_back(std::move(value));
}

TVariant TODBCResultRows::CellVariant(const TCell& cell) const {
    switch (cell.Kind) {
        case TCellKind::ckInteger:
            return TVariant(cell.Value);
        case TCellKind::ckText:
            return TVariant(FText.substr(static_cast<size_t>(cell.Value), cell.Length));
        case TCellKind::ckVariant:
            return FVariants[static_cast<size_t>(cell.Value)];
        case TCellKind::ckNull:
            break;
    }
    return TVariant::Null();
}

std::unique_ptr<TCRCommand> TODBCResultRows::CreateCommand() {
    return std::make_unique<TResultRowsCommand>();
}

// Rewinds to the first row, so the same rows can be read again. The block size follows the row
// count: 0 rows give 1, 3 rows give 3, and a large result gives DefaultFetchRows.
void TODBCResultRows::ExecuteCommand(int32_t iters, int32_t offset) {
    FNext = 0;
    // Every row is here already: blocks of as many rows as there are, up to the usual size, so
    // that a catalog answer of a row or two does not make (and zero) a block of 25 records.
    SetProp(propFetchRows,
            static_cast<int64_t>(std::clamp<size_t>(RowCount(), 1, static_cast<size_t>(DefaultFetchRows))));
    TCRRecordSet::ExecuteCommand(iters, offset);
}

// Fields must keep the order of FColumns, since ReadRows puts cell c into field c. Count() is read
// before the field is added, which numbers the fields from 1.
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

void TODBCResultRows::PutCell(const TFieldDesc& field, uint8_t* record, const TCell& cell) {
    // Whole numbers and 8-bit texts go into fields of their own kind directly; whatever else
    // (a number out of the field's range included) takes the variant's way, which converts
    // or refuses it.
    if (cell.Kind == TCellKind::ckNull) {
        SetNull(field, record, true);
        return;
    }
    if (!field.HasParent()) {
        const TDataType type = field.DataType();
        uint8_t* data = FieldData(field, record);
        bool stored = false;
        if (cell.Kind == TCellKind::ckInteger) {
            // A value such as 70000 fails this test for a 16-bit field, leaves stored false and
            // goes on to the variant's way.
            if (type == TDataType::dtInt16 && cell.Value >= INT16_MIN && cell.Value <= INT16_MAX) {
                const auto value = static_cast<int16_t>(cell.Value);
                // memcpy works whether or not the field's place in the record is aligned for the
                // type.
                std::memcpy(data, &value, sizeof(value));
                stored = true;
            } else if (type == TDataType::dtInt32 && cell.Value >= INT32_MIN && cell.Value <= INT32_MAX) {
                const auto value = static_cast<int32_t>(cell.Value);
                std::memcpy(data, &value, sizeof(value));
                stored = true;
            }
        } else if (cell.Kind == TCellKind::ckText && type == TDataType::dtString) {
            // Longer text is cut to the field's length without an error. The closing zero comes on
            // top, so the field needs FLength + 1 bytes in the record: with a length of 3 it may
            // land in data[3].
            const size_t length = std::min<size_t>(cell.Length, field.FLength);
            std::memcpy(data, FText.data() + cell.Value, length);
            data[length] = 0;
            if (field.HasValueLen()) {
                // The cast loses nothing, as FLength comes from a 16-bit column length.
                SetValueLength(field, record, static_cast<uint16_t>(length));
            }
            stored = true;
        }
        if (stored) {
            SetNull(field, record, false);
            SetChanged(field, record, true);
            return;
        }
    }
    PutFieldAsVariant(field, record, CellVariant(cell));
}

// Continues at FNext, where the previous call stopped, and returns in count how many records it
// filled. With 30 rows and blocks of 25, the first call fills 25 and the second fills 5.
void TODBCResultRows::ReadRows(TBlockHeader* block, bool, int32_t& count) {
    count = 0;
    const size_t rows = RowCount();
    const size_t columns = FieldDescs().Count();
    while (count < block->ItemCount && FNext < rows) {
        uint8_t* record = ItemRow(BlockItem(block, static_cast<size_t>(count)));
        const TCell* cells = FCells.data() + FNext * FColumns.size();
        for (size_t c = 0; c < columns; ++c) {
            PutCell(*FieldDescs()[c], record, cells[c]);
        }
        ++FNext;
        ++count;
    }
    // Set in the same call that delivers the last row, even if that row exactly fills the block;
    // an empty result gets there at once with a count of 0.
    if (FNext >= rows) {
        GetCommand().SetCursorState(TCursorState::csFetched);
    }
}

// If no type matches, the result still has its 19 columns but no rows.
std::unique_ptr<TODBCResultRows> MakeTypeInfoResult(const TODBCTypeInfos& typeInfos, int16_t sqlType) {
    auto result = std::make_unique<TODBCResultRows>();
    // The ODBC 3 names for every application: ODBC 3 renamed PRECISION, MONEY and AUTO_INCREMENT
    // and applications of either version bind these columns by number.
    constexpr TDataType text = TDataType::dtString;
    constexpr TDataType small = TDataType::dtInt16;
    constexpr TDataType integer = TDataType::dtInt32;
    result->AddColumn("TYPE_NAME", text, 128);
    result->AddColumn("DATA_TYPE", small, 0);
    result->AddColumn("COLUMN_SIZE", integer, 0);
    result->AddColumn("LITERAL_PREFIX", text, 3);
    result->AddColumn("LITERAL_SUFFIX", text, 3);
    result->AddColumn("CREATE_PARAMS", text, 128);
    result->AddColumn("NULLABLE", small, 0);
    result->AddColumn("CASE_SENSITIVE", small, 0);
    result->AddColumn("SEARCHABLE", small, 0);
    result->AddColumn("UNSIGNED_ATTRIBUTE", small, 0);
    result->AddColumn("FIXED_PREC_SCALE", small, 0);
    result->AddColumn("AUTO_UNIQUE_VALUE", small, 0);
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
        // Values are matched to columns by position alone, so this list must follow the order of
        // the AddColumn calls above.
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
