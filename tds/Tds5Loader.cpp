#include "tds/Tds5Loader.h"

#include <cctype>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRParamDesc.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/access/CRTransaction.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/SQLInfo.h"
#include "tds/ASEConnection.h"
#include "tds/Tds5Classes.h"
#include "tds/TdsConsts.h"

namespace halvik {

namespace {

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

bool IsLargeObjectType(TDataType type) {
    return type == TDataType::dtBlob || type == TDataType::dtMemo || type == TDataType::dtWideMemo;
}

// The type a column's values travel as. A large object goes as the text or bytes it was given:
// the command sends a parameter's values, not blob objects.
TDataType ParamTypeOf(TDataType type) {
    switch (type) {
        case TDataType::dtMemo:
            return TDataType::dtString;
        case TDataType::dtWideMemo:
            return TDataType::dtWideString;
        case TDataType::dtBlob:
            return TDataType::dtVarBytes;
        default:
            return type;
    }
}

}  // namespace

TTDSLoader::TTDSLoader() { FSkipReadOnlyFields = false; }

TTDSLoader::~TTDSLoader() { ReleaseRun(); }

std::unique_ptr<TCRLoaderColumn> TTDSLoader::CreateColumn() { return std::make_unique<TSqlLoaderColumn>(); }

void TTDSLoader::Reset() { Prepare(); }

std::string TTDSLoader::GetValuePlaceholder(const TParamDesc& param) { return "@" + param.GetName(); }

void TTDSLoader::ReleaseRun() noexcept {
    try {
        for (size_t i = 0; i < Columns().Count(); ++i) {
            if (auto* column = dynamic_cast<TSqlLoaderColumn*>(&Columns().GetItem(i))) {
                column->Param = nullptr;
                column->Skipped = false;
            }
        }
        FInsertCommand.reset();
        FTableRecordSet.reset();
    } catch (...) {
        // Freeing a command ends its server-side statement; a connection that fails there is
        // closed already and nothing is left to free on it.
    }
    FRunColumns.clear();
    FRowValues.clear();
    FStoredRow = -1;
}

void TTDSLoader::Prepare() {
    TCRLoader::Reset();
    HALVIK_ASSERT(FTableRecordSet == nullptr && FInsertCommand == nullptr, "TTDSLoader::Prepare: a run is open");
    if (Connection() == nullptr) {
        throw Exception("Connection is not defined");
    }
    const int32_t batchSize = BatchSize();
    FRowsPerBatch = batchSize > 0 ? batchSize : DefaultBatchSize;
    try {
        ComposeTableName();
        FTableRecordSet = Connection()->CreateRecordSet();
        FTableRecordSet->SetProp(propFetchAll, true);
        FTableRecordSet->SetSQL("select top 0 * from " + FQuotedTableName);
        FTableRecordSet->Open();
        if (FTableRecordSet->FieldDescs().Count() < Columns().Count()) {
            throw Exception("Table fields count < Columns.Count");
        }
        BuildInsert();
    } catch (...) {
        ReleaseRun();
        throw;
    }
    FRowValues.assign(FRunColumns.size(), TVariant());
    FStoredRow = -1;
}

// Catalog, schema and table of the loader's name, each quoted where it needs quotes (a closing
// bracket inside doubled); the catalog is named only when it is not the connection's database.
void TTDSLoader::ComposeTableName() {
    const TSQLInfo& info = Connection()->GetSQLInfo();
    const TSQLObjectInfo parts = info.SplitObjectName(TableName());
    std::string defaultCatalog;
    if (const auto* ase = dynamic_cast<const TASEConnection*>(Connection())) {
        defaultCatalog = ase->Database();
    }
    const std::string table = info.QuoteIfNeed(parts.Name);
    if (!parts.Catalog.empty() && !SameTextAscii(info.UnQuote(parts.Catalog), defaultCatalog)) {
        FQuotedTableName =
            info.QuoteIfNeed(parts.Catalog) + "." + info.QuoteIfNeed(parts.Schema) + "." + table;
    } else if (!parts.Schema.empty()) {
        FQuotedTableName = info.QuoteIfNeed(parts.Schema) + "." + table;
    } else {
        FQuotedTableName = table;
    }
}

void TTDSLoader::BuildInsert() {
    FInsertCommand = Connection()->CreateCommand();
    FInsertCommand->SetProp(propDisableParamScan, true);
    const TSQLInfo& info = Connection()->GetSQLInfo();
    std::string columnList;
    std::string valueList;
    struct TPlaced {
        std::string Name;
        size_t Offset;  // of the placeholder in valueList
        size_t Length;
        TParamDesc* Param;
    };
    std::vector<TPlaced> placed;
    FRunColumns.assign(Columns().Count(), TRunColumn{});
    for (size_t i = 0; i < Columns().Count(); ++i) {
        TCRLoaderColumn& column = Columns().GetItem(i);
        auto* sqlColumn = dynamic_cast<TSqlLoaderColumn*>(&column);
        TFieldDesc* field = FTableRecordSet->FieldByName(column.Name);
        column.FieldNo = field->FFieldNo;
        const auto* crField = dynamic_cast<const TCRFieldDesc*>(field);
        if (crField != nullptr && IsSkippedColumn(*crField)) {
            if (sqlColumn != nullptr) {
                sqlColumn->Skipped = true;
                sqlColumn->Param = nullptr;
            }
            continue;
        }
        // A column the application gave no type takes its field's: the values then convert to
        // what the table holds instead of travelling as text.
        const TDataType type = column.DataType != TDataType::dtUnknown ? column.DataType : field->GetDataType();
        TParamDesc* param = FInsertCommand->AddParam();
        param->SetName("p" + std::to_string(i + 1));
        param->SetDataType(ParamTypeOf(type));
        param->SetParamType(TParamDirection::pdInput);
        param->SetSize(field->GetLength());
        param->SetPrecision(column.Precision);
        param->SetScale(column.Scale != 0 ? column.Scale : field->FScale);
        param->SetArraySize(FRowsPerBatch);
        FRunColumns[i] = TRunColumn{param, IsLargeObjectType(type)};
        if (sqlColumn != nullptr) {
            sqlColumn->Skipped = false;
            sqlColumn->Param = param;
        }
        if (!columnList.empty()) {
            columnList += ", ";
            valueList += ", ";
        }
        columnList += info.NormalizeName(column.Name, QuoteNames(), false);
        const std::string placeholder = GetValuePlaceholder(*param);
        placed.push_back({param->GetName(), valueList.size(), placeholder.size(), param});
        valueList += placeholder;
    }
    const std::string head = "INSERT INTO " + FQuotedTableName + " (" + columnList + ") VALUES (";
    FInsertCommand->SetSQL(head + valueList + ")");
    // Where each placeholder stands in the text, 1-based, its end the character after it.
    for (const TPlaced& p : placed) {
        const auto start = static_cast<int32_t>(head.size() + p.Offset + 1);
        FInsertCommand->AddParamPosition(p.Name, start, start + static_cast<int32_t>(p.Length), p.Param);
    }
}

void TTDSLoader::PutColumnData(int32_t col, int32_t row, const TVariant& value) {
    CheckPutColumnData(col, row);
    if (static_cast<size_t>(col) >= FRunColumns.size()) {
        // A column added after Prepare has no place in the INSERT.
        throw Exception("Invalid column number");
    }
    if (row == FLastRow + 1 && FStoredRow == FLastRow) {
        // The row is in its batch already (or sent): a late value would never reach the server.
        throw Exception("Invalid row number");
    }
    if (FLastRow >= 0 && row == FLastRow + 2) {
        if (FStoredRow != FLastRow) {
            StoreBatchRow();
        }
        if (FLastRow + 1 - FLoadedRows >= FRowsPerBatch) {
            ExecuteBatch();
        }
    }
    FLastRow = row - 1;
    FRowValues[static_cast<size_t>(col)] = value;
    AddRefValue(value);
}

void TTDSLoader::StoreBatchRow() {
    const int32_t index = FLastRow - FLoadedRows;
    HALVIK_ASSERT(index >= 0 && index < FRowsPerBatch, "TTDSLoader::StoreBatchRow: row outside the batch");
    for (size_t i = 0; i < FRunColumns.size(); ++i) {
        const TRunColumn& column = FRunColumns[i];
        TVariant& value = FRowValues[i];
        if (column.Param != nullptr) {
            const TVarType kind = value.VarType();
            // An empty large object is sent as NULL.
            if (column.LargeObject && (kind == TVarType::varString || kind == TVarType::varUString) &&
                value.AsString().empty()) {
                column.Param->SetItemValue(index, TVariant::Null());
            } else {
                column.Param->SetItemValue(index, value);
            }
        }
        if (ClearValues()) {
            value.Clear();
        }
    }
    FStoredRow = FLastRow;
}

void TTDSLoader::ExecuteBatch() {
    const int32_t rows = FLastRow + 1 - FLoadedRows;
    if (rows <= 0) {
        return;
    }
    if (auto* command = dynamic_cast<TTDS5Command*>(FInsertCommand.get())) {
        const TTDS5Protocol* protocol = command->ConnectionProtocol();
        if (protocol != nullptr && !protocol->IsIdle()) {
            throw Exception(std::string(TdsResourceString("tdsconsts.sconnectionisbusy")));
        }
    }
    TParamDescs& params = FInsertCommand->Params();
    if (params.Count() == 0 || params.GetItem(0)->GetArraySize() < 2) {
        FInsertCommand->Execute();
        FLoadedRows = FLastRow + 1;
        return;
    }
    // Several rows run as several statements: a batch the server refuses halfway must leave
    // nothing behind, since its rows stay pending and go again. Outside a transaction of the
    // application's the batch gets one of its own.
    TCRTransaction* transaction = Transaction() != nullptr ? Transaction() : Connection()->GetInternalTransaction();
    const bool ownTransaction = rows > 1 && !transaction->GetInTransaction();
    if (ownTransaction) {
        transaction->StartTransaction();
    }
    try {
        FInsertCommand->ExecuteBatch(rows, 0);
        if (ownTransaction) {
            transaction->Commit();
        }
    } catch (...) {
        if (ownTransaction && transaction->GetInTransaction()) {
            try {
                transaction->Rollback();
            } catch (...) {
                // The batch's own error is the one to report; a connection that cannot roll
                // back is lost, and the server ends the transaction with it.
                transaction->Reset();
            }
        }
        throw;
    }
    FLoadedRows = FLastRow + 1;
}

void TTDSLoader::DoLoad() {
    if (FInsertCommand == nullptr || FLastRow < FLoadedRows) {
        return;
    }
    if (FStoredRow != FLastRow) {
        StoreBatchRow();
    }
    ExecuteBatch();
}

void TTDSLoader::Finish() {
    TCRLoader::Finish();
    ReleaseRun();
    Clear();
}

bool TTDS5Loader::SetProp(int32_t id, const TVariant& value) {
    if (id == propLoaderBatchSize) {
        const int32_t size = value.AsInt32();
        if (size < 0) {
            throw Exception("Invalid batch size: " + std::to_string(size));
        }
        FBatchSize = size;
        return true;
    }
    return TTDSLoader::SetProp(id, value);
}

bool TTDS5Loader::GetProp(int32_t id, TVariant& value) {
    if (id == propLoaderBatchSize) {
        value = FBatchSize;
        return true;
    }
    return TTDSLoader::GetProp(id, value);
}

bool TTDS5Loader::IsSkippedColumn(const TCRFieldDesc& field) {
    return field.FRowVersion || (SkipReadOnlyFields() && field.FReadOnly);
}

}  // namespace halvik
