#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/storage/DataTypes.h"

namespace halvik {

class TODBCTypeInfos;

// A result the driver makes itself (catalog answers such as SQLGetTypeInfo): the columns of a
// fixed layout and rows of values held in memory, read by a statement like a server's result.
// Columns and rows are given before the record set opens; opening again reads the rows again.
// One thread at a time, like the statement that owns it.
//
// The rows are kept as typed cells, one per column: NULL, a whole number, a text in one shared
// text store, or (for any other value) a variant. A server's answer of thousands of rows is
// read straight into the cells, with nothing allocated per row, and each fetch writes the
// cells into the record; a variant is held only for the rare value of another kind.
class TODBCResultRows : public TCRRecordSet {
public:
    // Appends a column; every column accepts NULL.
    void AddColumn(std::string name, TDataType dataType, uint16_t length, uint16_t subType = 0);
    // Appends a row: one value per column in column order (a Null variant for NULL); missing
    // values are NULL.
    void AddRow(std::vector<TVariant> values);
    size_t ColumnCount() const noexcept { return FColumns.size(); }
    const std::string& ColumnName(size_t index) const { return FColumns.at(index).Name; }
    TDataType ColumnType(size_t index) const { return FColumns.at(index).DataType; }

    // The rows given so far, read and rewritten before the record set opens.
    size_t RowCount() const noexcept { return FColumns.empty() ? 0 : FCells.size() / FColumns.size(); }
    // Appends a row of NULLs and gives its index.
    size_t AppendRow();
    void ClearRows() noexcept;
    bool CellIsNull(size_t row, size_t column) const;
    // The value as a 32-bit whole number (empty for NULL), converted as a variant converts it.
    std::optional<int32_t> CellInt32(size_t row, size_t column) const;
    // The value as text (empty for NULL), converted as a variant converts it.
    std::string CellText(size_t row, size_t column) const;
    void SetCellNull(size_t row, size_t column);
    void SetCellInteger(size_t row, size_t column, int64_t value);
    void SetCellText(size_t row, size_t column, std::string_view value);
    void SetCellVariant(size_t row, size_t column, TVariant value);
    // Takes the storage of a closed result that is about to go when this one has no rows yet:
    // a statement's catalog calls one after another then fill the same memory instead of
    // allocating (and faulting in) megabytes afresh for each answer. previous is left empty.
    void TakeStorage(TODBCResultRows& previous) noexcept;

    std::unique_ptr<TCRCommand> CreateCommand() override;

protected:
    void ExecuteCommand(int32_t iters, int32_t offset) override;
    void DescribeFields() override;
    void ReadRows(TBlockHeader* block, bool fetchBack, int32_t& count) override;

private:
    struct TColumn {
        std::string Name;
        TDataType DataType = TDataType::dtUnknown;
        uint16_t Length = 0;
        uint16_t SubType = 0;
    };
    enum class TCellKind : uint8_t { ckNull, ckInteger, ckText, ckVariant };
    // Integer: the value; text: its offset in FText and Length; variant: its index in FVariants.
    struct TCell {
        int64_t Value = 0;
        uint32_t Length = 0;
        TCellKind Kind = TCellKind::ckNull;
    };
    const TCell& Cell(size_t row, size_t column) const;
    TCell& Cell(size_t row, size_t column);
    // The cell as the variant the value would have been.
    TVariant CellVariant(const TCell& cell) const;
    // Writes one cell into the field of a fetched record.
    void PutCell(const TFieldDesc& field, uint8_t* record, const TCell& cell);

    std::vector<TColumn> FColumns;
    std::vector<TCell> FCells;  // row after row, ColumnCount cells each
    std::string FText;          // the texts of the text cells, one after another
    std::vector<TVariant> FVariants;
    size_t FNext = 0;  // the row the next block begins with
};

// The SQLGetTypeInfo answer: the 19 columns of the type-information layout and the rows of
// sqlType (0: all types) in table order. The ODBC 2 names of columns 3, 11 and 12 (PRECISION,
// MONEY, AUTO_INCREMENT) go with an ODBC 2 table.
std::unique_ptr<TODBCResultRows> MakeTypeInfoResult(const TODBCTypeInfos& typeInfos, int16_t sqlType);

}  // namespace halvik
