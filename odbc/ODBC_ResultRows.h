#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/CRCommand.h"
#include "dataaccess/CRRecordSet.h"
#include "dataaccess/DataTypes.h"

namespace halvik {

class TODBCTypeInfos;

// A result the driver makes itself (catalog answers such as SQLGetTypeInfo): the columns of a
// fixed layout and rows of values held in memory, read by a statement like a server's result.
// Columns and rows are given before the record set opens; opening again reads the rows again.
// One thread at a time, like the statement that owns it.
class TODBCResultRows : public TCRRecordSet {
public:
    // Appends a column; every column accepts NULL.
    void AddColumn(std::string name, TDataType dataType, uint16_t length, uint16_t subType = 0);
    // Appends a row: one value per column in column order (a Null variant for NULL).
    void AddRow(std::vector<TVariant> values);
    size_t ColumnCount() const noexcept { return FColumns.size(); }
    const std::string& ColumnName(size_t index) const { return FColumns.at(index).Name; }
    // The rows given so far, for a rewrite before the record set opens.
    std::vector<std::vector<TVariant>>& Rows() noexcept { return FRows; }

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
    std::vector<TColumn> FColumns;
    std::vector<std::vector<TVariant>> FRows;
    size_t FNext = 0;  // the row the next block begins with
};

// The SQLGetTypeInfo answer: the 19 columns of the type-information layout and the rows of
// sqlType (0: all types) in table order. The ODBC 2 names of columns 3, 11 and 12 (PRECISION,
// MONEY, AUTO_INCREMENT) go with an ODBC 2 table.
std::unique_ptr<TODBCResultRows> MakeTypeInfoResult(const TODBCTypeInfos& typeInfos, int16_t sqlType);

}  // namespace halvik
