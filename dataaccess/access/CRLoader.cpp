/*
 * Keeps the column list and the row position of a bulk load, and refuses calls that arrive out of
 * order. Reset starts a run: it checks the table name, sets the row counters back and then calls
 * the PrepareStatement hook. From then on PutColumnData checks each value's column and row, moves
 * FLastRow and passes the value to DoPutColumnData. The two row counters and FValuesHeld are the
 * state that these steps share.
 */
#include "dataaccess/access/CRLoader.h"

#include <cctype>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/FieldDesc.h"

namespace halvik {

namespace {

// The casts to unsigned char are needed because std::toupper is undefined for negative char values
// other than EOF.
bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The types whose declared length is a precision: the integers, the floats, money, BCD and
// the packed decimal.
bool IsNumericCode(TDataType type) {
    // Both ranges rely on the order of TDataType: an enumerator added between their ends counts as
    // numeric without any change here.
    const auto code = static_cast<uint16_t>(type);
    return (code >= static_cast<uint16_t>(TDataType::dtInt8) && code <= static_cast<uint16_t>(TDataType::dtFloat)) ||
           (code >= static_cast<uint16_t>(TDataType::dtCurrency) && code <= static_cast<uint16_t>(TDataType::dtFMTBCD));
}

}  // namespace

TCRLoaderColumn::~TCRLoaderColumn() = default;

TCRLoaderColumn& TCRLoaderColumns::Add(std::unique_ptr<TCRLoaderColumn> column) {
    // GetItem and IndexOf dereference items without a test, so a null must never enter the list.
    HALVIK_ASSERT(column != nullptr, "TCRLoaderColumns::Add: no column");
    FItems.push_back(std::move(column));
    // The reference is to the heap object, so it survives later growth of the vector, but not
    // Clear.
    return *FItems.back();
}

int32_t TCRLoaderColumns::IndexOf(std::string_view name) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (SameTextAscii(FItems[i]->Name, name)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

TCRLoader::TCRLoader() = default;

TCRLoader::~TCRLoader() = default;

void TCRLoader::FillColumn(TCRLoaderColumn& column, const TFieldDesc& field) {
    column.FieldNo = field.FFieldNo;
    column.Name = field.FName;
    column.SetDataType(field.GetDataType());
    column.SubDataType = field.SubDataType();
    // Only one pair of fields is written and the other keeps what the column held. A numeric field
    // of length 10 and scale 2 gives Precision 10 and Scale 2.
    if (IsNumericCode(field.GetDataType())) {
        column.Precision = field.GetLength();
        column.Scale = field.FScale;
    } else {
        column.Size = field.GetLength();
        column.DataSize = field.FSize;
    }
}

std::unique_ptr<TCRLoaderColumn> TCRLoader::CreateColumn() { return std::make_unique<TCRLoaderColumn>(); }

TCRLoaderColumn& TCRLoader::AddColumn(std::string name, TDataType dataType) {
    std::unique_ptr<TCRLoaderColumn> column = CreateColumn();
    column->Name = std::move(name);
    column->SetDataType(dataType);
    return FColumns.Add(std::move(column));
}

bool TCRLoader::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propQuoteNames:
            FQuoteNames = value.AsBoolean();
            return true;
        case propLoaderOption95:
            FClearValues = value.AsBoolean();
            return true;
        default:
            // No return follows, so this relies on UnknownPropId not coming back.
            UnknownPropId(id);
    }
}

bool TCRLoader::GetProp(int32_t id, TVariant& value) {
    switch (id) {
        case propQuoteNames:
            value = FQuoteNames;
            return true;
        case propLoaderOption95:
            value = FClearValues;
            return true;
        default:
            UnknownPropId(id);
    }
}

void TCRLoader::Reset() {
    FValuesHeld = false;
    // Checked before Clear, so a missing table name leaves the row counters of the previous run
    // readable.
    CheckTableName();
    Clear();
    PrepareStatement();
}

void TCRLoader::Clear() {
    FLastRow = -1;
    FLoadedRows = 0;
}

void TCRLoader::CheckPutColumnData(int32_t col, int32_t row) {
    // A negative index would name no column at all; it is refused like one past the end.
    if (col < 0 || static_cast<size_t>(col) >= FColumns.Count()) {
        throw Exception("Invalid column number");
    }
    // A value goes to the row being filled or to the next one; rows are 1-based.
    if (row < 1 || row < FLastRow + 1 || row > FLastRow + 2) {
        // With FLastRow -1 only row 1 passes; with FLastRow 0, rows 1 and 2 do. A row cannot be
        // skipped or reopened.
        throw Exception("Invalid row number");
    }
    if (!IsPutColumnDataAllowed()) {
        throw Exception("The PutColumnData method must be called from the OnPutData event only");
    }
}

void TCRLoader::PutColumnData(int32_t col, int32_t row, const TVariant& value) {
    CheckPutColumnData(col, row);
    // The check above compares with the old FLastRow, so it has to come first.
    FLastRow = row - 1;
    DoPutColumnData(col, row, value);
}

TVarType TCRLoader::AddRefValue(const TVariant& value) {
    const TVarType kind = value.VarType();
    if (kind == TVarType::varObject) {
        // The flag is only raised here, never lowered by a later plain value; Reset clears it.
        FValuesHeld = true;
    }
    return kind;
}

void TCRLoader::CheckTableName() const {
    size_t begin = 0;
    // Without the cast, bytes from 0x80 up could be negative and pass for blanks.
    while (begin < FTableName.size() && static_cast<unsigned char>(FTableName[begin]) <= ' ') {
        ++begin;
    }
    if (begin == FTableName.size()) {
        throw Exception("TableName must be defined");
    }
}

}  // namespace halvik
