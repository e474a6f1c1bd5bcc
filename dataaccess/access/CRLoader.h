#pragma once

// The base of a bulk loader: the application fills rows column by column (PutColumnData),
// row after row, and the server-specific loader sends them to one table in batches. This class
// keeps the target table, the column list, the row being filled and the rows already sent, and
// checks every call; preparing, buffering and sending belong to the subclass (TTDS5Loader for
// ASE, made by TASEConnection::CreateLoader).
//
// Threads: one thread at a time, as every data-access object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/DataTypes.h"

namespace halvik {

class TCRConnection;
class TCRTransaction;
class TFieldDesc;

// One column the loader fills: its name in the target table and the type its values are sent
// as. Owned by the loader's column list.
class TCRLoaderColumn {
public:
    TCRLoaderColumn() = default;
    virtual ~TCRLoaderColumn();
    TCRLoaderColumn(const TCRLoaderColumn&) = delete;
    TCRLoaderColumn& operator=(const TCRLoaderColumn&) = delete;

    virtual void SetDataType(TDataType value) { DataType = value; }

    int32_t FieldNo = -1;  // the column's field number in the target table; -1 until known
    std::string Name;
    TDataType DataType = TDataType::dtUnknown;
    uint16_t SubDataType = 0;
    int32_t Size = 0;
    int32_t DataSize = 0;
    int32_t Precision = 0;
    int32_t Scale = 0;
};

// The loader's columns, in the order PutColumnData numbers them; owns them.
class TCRLoaderColumns {
public:
    size_t Count() const noexcept { return FItems.size(); }
    TCRLoaderColumn& GetItem(size_t index) const { return *FItems.at(index); }
    TCRLoaderColumn& Add(std::unique_ptr<TCRLoaderColumn> column);
    void Clear() noexcept { FItems.clear(); }
    // The first column whose name equals name, ASCII letter case ignored; -1 when none.
    int32_t IndexOf(std::string_view name) const;

private:
    std::vector<std::unique_ptr<TCRLoaderColumn>> FItems;
};

class TCRLoader {
public:
    TCRLoader();
    virtual ~TCRLoader();
    TCRLoader(const TCRLoader&) = delete;
    TCRLoader& operator=(const TCRLoader&) = delete;

    // Neither is owned; both outlive the loader's run.
    virtual void SetConnection(TCRConnection* connection) { FConnection = connection; }
    virtual void SetTransaction(TCRTransaction* transaction) { FTransaction = transaction; }
    // Copies what a column needs from a table field: field number, name, data and sub type;
    // the length and scale go to Precision and Scale for the numeric types, the length and
    // record size to Size and DataSize for the others.
    virtual void FillColumn(TCRLoaderColumn& column, const TFieldDesc& field);
    // A new column of the class this loader fills (not yet in the list).
    virtual std::unique_ptr<TCRLoaderColumn> CreateColumn();
    // A new column of that class, added to the list.
    TCRLoaderColumn& AddColumn(std::string name, TDataType dataType = TDataType::dtUnknown);

    // Options 21 (quote the column names) and 95 (clear each value once its row is stored);
    // any other id fails the property assertion.
    virtual bool SetProp(int32_t id, const TVariant& value);
    virtual bool GetProp(int32_t id, TVariant& value);

    // Starts a run: the table name must be set ("TableName must be defined"), the row state is
    // cleared, then PrepareStatement runs.
    virtual void Reset();
    virtual void Prepare() { Reset(); }
    // No row filled, none sent.
    virtual void Clear();
    // Sends the rows filled but not yet sent.
    virtual void DoLoad() {}
    // Ends a run.
    virtual void Finish() {}

    // Stores value as column col (0-based) of row `row` (1-based): the row being filled or the
    // next one. Throws Exception "Invalid column number", "Invalid row number" or "The
    // PutColumnData method must be called from the OnPutData event only" (outside a run);
    // a refused call changes nothing.
    virtual void PutColumnData(int32_t col, int32_t row, const TVariant& value);

    const std::string& TableName() const noexcept { return FTableName; }
    void SetTableName(std::string value) { FTableName = std::move(value); }
    TCRLoaderColumns& Columns() noexcept { return FColumns; }
    const TCRLoaderColumns& Columns() const noexcept { return FColumns; }
    TCRConnection* Connection() const noexcept { return FConnection; }
    TCRTransaction* Transaction() const noexcept { return FTransaction; }
    // The 0-based index of the row being filled, -1 before the first.
    int32_t LastRow() const noexcept { return FLastRow; }
    // Rows already sent.
    int32_t LoadedRows() const noexcept { return FLoadedRows; }
    bool SkipReadOnlyFields() const noexcept { return FSkipReadOnlyFields; }
    void SetSkipReadOnlyFields(bool value) noexcept { FSkipReadOnlyFields = value; }
    bool QuoteNames() const noexcept { return FQuoteNames; }
    bool ClearValues() const noexcept { return FClearValues; }
    bool ValuesHeld() const noexcept { return FValuesHeld; }

protected:
    // Hook at the end of Reset.
    virtual void PrepareStatement() {}
    // Stores one value of the row being filled (LastRow already points at it).
    virtual void DoPutColumnData(int32_t, int32_t, const TVariant&) {}
    // Whether the loader is inside its run; the subclass answers.
    virtual bool IsPutColumnDataAllowed() { return true; }
    // The checks of PutColumnData, raising its errors; changes nothing.
    void CheckPutColumnData(int32_t col, int32_t row);
    // Notes a value that holds a shared object (the loader's copy keeps it alive until the row
    // is sent); answers the value's kind.
    TVarType AddRefValue(const TVariant& value);
    // Throws Exception "TableName must be defined" when the trimmed table name is empty.
    void CheckTableName() const;

    int32_t FLastRow = -1;
    int32_t FLoadedRows = 0;
    bool FSkipReadOnlyFields = true;
    bool FValuesHeld = false;

private:
    TCRConnection* FConnection = nullptr;    // not owned
    TCRTransaction* FTransaction = nullptr;  // not owned
    std::string FTableName;
    TCRLoaderColumns FColumns;
    bool FQuoteNames = false;
    bool FClearValues = true;
};

}  // namespace halvik
