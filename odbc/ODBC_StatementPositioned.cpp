// SQLSetPos and SQLBulkOperations on the statement's cursor. SQL_POSITION makes a row of the
// rowset the current row (for SQLGetData); SQL_REFRESH of a static cursor fills the bound buffers
// and row statuses again from the rows the cursor holds (the server is not asked), that of a
// keyset-driven or dynamic cursor reads the rows again by key (a row gone reads SQL_ROW_DELETED).
// Those two cursors themselves (their key read at execution, TouchRow) are opened here too. SQL_UPDATE,
// SQL_DELETE and SQL_ADD, and the bulk add, update and delete by bookmark, write rows of the
// result's table through statements the ASE generator builds, one per row, and the cached rows
// follow: an updated row takes the values sent, a deleted one reads as SQL_ROW_DELETED from then
// on, an added one is numbered after the last row (its number is its bookmark).
//
// What reaches the server: an UPDATE sets, and an INSERT lists, exactly the bound columns whose
// length is not SQL_COLUMN_IGNORE (a column left out keeps its value or gets its default); the
// row-version column is never written. The WHERE clause rests on the result's key (the best row
// identifier, else the identity column); without one it compares every column that compares
// exactly, with the old values as parameters in their binary form, and the server keeps the
// statement's change only when it changed exactly one row (RunCheckedWrite): under SET ROWCOUNT
// 1 where every column of the table is compared, without a limit where one is left out (a text
// or image column, a column not selected), so that a row alike another in the rest is never
// written. A row the server did not change exactly once is SQL_ROW_ERROR with 01001, and the
// table keeps it as it was. Only SQL_LOCK_NO_CHANGE is supported. Columns bound for data at
// execution make SQL_UPDATE and SQL_ADD (and the bulk add and update) return SQL_NEED_DATA;
// SQLParamData names each by its bound address, SQLPutData sends it, and the last SQLParamData
// writes the rows. A row the server refuses carries the server's error (its number and text);
// an error that ended the server's transaction (a lock-wait time-out, a deadlock) ends the call.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Statement.h"
#include "odbc/ODBC_StatementParts.h"
#include "odbc/ODBC_Types.h"
#include "tds/ASESQLGenerator.h"
#include "tds/TdsClasses.h"

namespace halvik {

using namespace statement_detail;

namespace {

// The generator's view of the row being written: the old values are the row as the cursor holds
// it, the new-values record starts empty (the values sent travel as parameters of their own).
class TRowGeneratorService : public TSQLGeneratorService {
public:
    TRowGeneratorService(uint8_t* oldValues, uint8_t* newValues, std::string sql)
        : FOld(oldValues), FNew(newValues), FSQL(std::move(sql)) {}
    uint8_t* GetOldRecBuf() override { return FOld; }
    uint8_t* GetNewRecBuf() override { return FNew; }
    std::string GetBaseSQL() override { return FSQL; }
    std::string GetSQL() override { return FSQL; }
    std::string GetFinalSQL() override { return {}; }
    std::unique_ptr<TSQLGeneratorService> Clone() const override {
        return std::make_unique<TRowGeneratorService>(FOld, FNew, FSQL);
    }

private:
    uint8_t* FOld;
    uint8_t* FNew;
    std::string FSQL;
};

// The field flags for one generated statement, put back when it is built. A language result's
// columns come without the server's "updatable" mark, so every column of the updating table
// counts as writable here (expressions have no table); with keepOnlySent every field but the ones
// sent is ignored.
class TStatementFieldFlags {
public:
    TStatementFieldFlags(TCRRecordSet& recordSet, bool keepOnlySent, const std::vector<TCRFieldDesc*>& sent) {
        const TCRTableInfo* table = recordSet.GetUpdatingTableInfo();
        for (const auto& item : recordSet.FieldDescs()) {
            auto* field = dynamic_cast<TCRFieldDesc*>(item.get());
            if (field == nullptr || field->FFieldDescKind != TFieldDescKind::fdkData) {
                continue;
            }
            FSaved.push_back({field, field->FIgnored, field->FReadOnly});
            field->FReadOnly = field->FTableInfo == nullptr || field->FTableInfo != table;
            if (keepOnlySent) {
                field->FIgnored = std::find(sent.begin(), sent.end(), field) == sent.end();
            }
        }
    }
    ~TStatementFieldFlags() {
        for (const TSaved& saved : FSaved) {
            saved.Field->FIgnored = saved.Ignored;
            saved.Field->FReadOnly = saved.ReadOnly;
        }
    }
    TStatementFieldFlags(const TStatementFieldFlags&) = delete;
    TStatementFieldFlags& operator=(const TStatementFieldFlags&) = delete;

private:
    struct TSaved {
        TCRFieldDesc* Field;
        bool Ignored;
        bool ReadOnly;
    };
    std::vector<TSaved> FSaved;
};

// The columns of the first row of a query run on the connection; empty without a row. With
// `engine`, the query waits for its answer no longer than that statement's time-out; with
// `prepare`, it fills the query's parameters before it runs.
std::vector<TVariant> RowOf(TCRConnection& connection, std::string_view sql, const TStatementEngine* engine,
                            const std::function<void(TCRCommand&)>& prepare = {}) {
    std::unique_ptr<TCRRecordSet> recordSet = connection.CreateRecordSet();
    recordSet->SetSQL(sql);
    if (prepare) {
        prepare(recordSet->GetCommand());
    }
    if (engine != nullptr) {
        engine->ApplyQueryTimeout(recordSet->GetCommand());
    }
    recordSet->Open();
    std::vector<TVariant> values;
    TRecBuf buffer = recordSet->AllocRecBuf();
    recordSet->GetNextRecord(buffer.get());
    if (!recordSet->GetEOF()) {
        for (const auto& field : recordSet->FieldDescs()) {
            recordSet->GetFieldAsVariant(*field, buffer.get(), values.emplace_back());
        }
    }
    recordSet->Close();
    return values;
}

// The first column of the first row of a query run on the connection; Null without a row.
TVariant ScalarOf(TCRConnection& connection, std::string_view sql, const TStatementEngine* engine = nullptr) {
    std::vector<TVariant> row = RowOf(connection, sql, engine);
    return row.empty() ? TVariant::Null() : std::move(row.front());
}

int64_t IntOf(const TVariant& value) {
    return value.IsEmptyOrNull() ? 0 : value.AsInt64();
}

// What a checked write must keep to on the session: the transactions open (@@trancount),
// chained mode (a data statement begins a transaction that stays open) and the row limit the
// application set.
struct TSessionState {
    int64_t TranCount = 0;
    bool Chained = false;
    int64_t RowLimit = 0;
};

// The batch that runs a generated UPDATE or DELETE under the row limit `limit` (0: none) and
// keeps what it did only when it changed exactly one row; its result is the number of rows the
// statement changed. Inside a transaction the statement runs after a savepoint and is rolled
// back to it; outside one it runs in a transaction of its own, committed or rolled back here (in
// chained mode the statement begins that transaction, and a kept change stays in it for the
// application to commit). The session's own row limit comes back at the end.
std::string CheckedWriteText(const std::string& statement, const TSessionState& session, int64_t limit) {
    const bool own = session.TranCount == 0;
    std::string text = "declare @hv_rows int\n";
    if (session.RowLimit != limit) {
        text += "set rowcount " + std::to_string(limit) + "\n";
    }
    if (!own) {
        text += "save transaction hv_setpos\n";
    } else if (!session.Chained) {
        text += "begin transaction\n";
    }
    text += statement;
    text += "\nselect @hv_rows = @@rowcount\n";
    text +=
        own ? "if @hv_rows <> 1 rollback transaction\n" : "if @hv_rows <> 1 rollback transaction hv_setpos\n";
    if (own && !session.Chained) {
        text += "if @hv_rows = 1 commit transaction\n";
    }
    if (session.RowLimit != limit) {
        text += "set rowcount " + std::to_string(session.RowLimit) + "\n";
    }
    return text + "select @hv_rows";
}

// What puts the session back after a checked write that failed or was cut short: its row limit,
// and, when the write began the transaction, the rollback of whatever it left open. Inside the
// application's transaction a change left by a batch cut between the statement and its check
// goes with the application's rollback (its call failed).
std::string CheckedWriteCleanup(const TSessionState& session, int64_t limit) {
    std::string text;
    if (session.RowLimit != limit) {
        text += "set rowcount " + std::to_string(session.RowLimit) + "\n";
    }
    if (session.TranCount == 0) {
        text += "if @@trancount > 0 rollback transaction";
    }
    return text;
}

}  // namespace

// The key statement reads every key at execution; the rows are then numbered and counted, and
// the store holds one item per key. The query's parameter values (one set, inputs only) travel
// with the key statement and with every data statement. A query prepared on the server, or run
// with a parameter array, stays static.
bool TStatementEngine::OpenKeyset() {
    TCRConnection* core = FStatement.CoreConnection();
    TCRCommand& command = FRecordSet->GetCommand();
    if (core == nullptr || FRecordSet->Prepared() || !FSingleParamSet || FHasReturnValue || !FIsQuery) {
        return false;
    }
    const std::string sql = command.UserSQL();
    FKeysetGenerator = std::make_unique<TCustomASESQLGenerator>(std::make_unique<TQuerySQLService>(sql));
    FKeysetGenerator->SetRecordSet(FRecordSet.get());
    FSmartFetch = std::make_unique<TCRSmartFetch>(*FRecordSet, *FKeysetGenerator, *core);
    bool opened = false;
    try {
        opened = FSmartFetch->Open(sql);
    } catch (...) {
        FSmartFetch.reset();
        FKeysetGenerator.reset();
        throw;
    }
    if (!opened) {
        FSmartFetch.reset();
        FKeysetGenerator.reset();
        return false;
    }
    // A dynamic cursor reads its rows again at every rowset and keeps only the last ones read.
    FSmartFetch->ReleaseFetchedRows = FCursorType == SQL_CURSOR_DYNAMIC;
    // SQL_ATTR_MAX_ROWS: the rows past the limit are never numbered, so never read.
    const size_t rows = FMaxRows != 0 ? std::min<size_t>(FSmartFetch->RowCount(), FMaxRows) : FSmartFetch->RowCount();
    FRowItems.clear();
    FRowItems.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
        FRowItems.push_back(FSmartFetch->Item(r));
    }
    FEndReached = true;
    FStoreMoved = false;
    return true;
}

bool TStatementEngine::TouchRow(uint64_t n) {
    if (!FSmartFetch || n < 1 || n > std::min<uint64_t>(FSmartFetch->RowCount(), FRowItems.size()) ||
        FSmartFetch->Status(n - 1) != TFetchedStatus::fsNotFetched) {
        return false;
    }
    FSmartFetch->Touch(n - 1);
    return true;
}

// SQLFetch, SQLFetchScroll, SQLSetPos and SQLBulkOperations act on an open cursor only.
bool TStatementEngine::CheckCursorCallState() {
    const TState state = FStatement.State();
    if (state == TState::ssNeedParamData || state == TState::ssNeedColumnData ||
        state == TState::ssParamDataAvailable || IsBefore(state, TState::ssExecuted)) {
        FStatement.PostError(TSQLState::ssHY010);
        return false;
    }
    if (state == TState::ssExecuted || !FHasResult) {
        FStatement.PostError(TSQLState::ss24000);
        return false;
    }
    return true;
}

SQLRETURN TStatementEngine::SetPos(SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lockType) {
    if (!CheckCursorCallState()) {
        return SQL_ERROR;
    }
    if (operation > SQL_ADD) {
        FStatement.PostError(TSQLState::ssHY092, "Invalid operation");
        return SQL_ERROR;
    }
    if (lockType == SQL_LOCK_EXCLUSIVE || lockType == SQL_LOCK_UNLOCK) {
        FStatement.PostError(TSQLState::ssHYC00, "Only SQL_LOCK_NO_CHANGE is supported");
        return SQL_ERROR;
    }
    if (lockType != SQL_LOCK_NO_CHANGE) {
        FStatement.PostError(TSQLState::ssHY092, "Invalid lock type");
        return SQL_ERROR;
    }
    const size_t arraySize = static_cast<size_t>(std::max<uint64_t>(FStatement.ARD()->ArraySize, 1));
    if (row > arraySize) {
        FStatement.PostError(TSQLState::ssHY107);
        return SQL_ERROR;
    }
    if (operation == SQL_ADD) {
        // New rows come from the bound buffers: no rowset is needed.
        if (!FScrollable) {
            FStatement.PostError(TSQLState::ssHYC00, "Adding rows needs a static cursor");
            return SQL_ERROR;
        }
        return ChangeRows(SQL_ADD, row == 0, row == 0 ? 0 : row - 1, row == 0 ? arraySize - 1 : row - 1, false);
    }
    // No rowset (before the first fetch, before the start or after the end), or a row past the
    // rows the last fetch delivered.
    if (FRowsetRows == 0 || row > FRowsetRows || (row == 0 && operation == SQL_POSITION)) {
        FStatement.PostError(TSQLState::ssHY109);
        return SQL_ERROR;
    }
    // A forward-only cursor keeps only the row its buffer holds: the last one of the rowset.
    if (!FScrollable) {
        if (operation != SQL_POSITION || row != FRowsetRows) {
            FStatement.PostError(TSQLState::ssHYC00, "The cursor is forward-only");
            return SQL_ERROR;
        }
        FGetDataColumn = 0;
        return SQL_SUCCESS;
    }
    const size_t first = row == 0 ? 0 : row - 1;
    const size_t last = row == 0 ? FRowsetRows : row;
    if (operation == SQL_UPDATE || operation == SQL_DELETE) {
        return ChangeRows(static_cast<SQLSMALLINT>(operation), row == 0, first, last - 1, false);
    }
    if (operation == SQL_REFRESH && FSmartFetch) {
        // Keyset-driven: the rows are read again by key; a row gone from the server (or whose
        // key changed) becomes SQL_ROW_DELETED.
        FSmartFetch->Release(static_cast<size_t>(FRowsetStart + first - 1), last - first);
    }
    TouchRow(FRowsetStart + first);
    if (operation == SQL_POSITION && RowDeleted(FRowsetStart + first)) {
        FStatement.PostError(TSQLState::ssHY109);
        return SQL_ERROR;
    }
    size_t errors = 0;
    bool warnings = false;
    const TCRRecordSet::TStoreLock store = FRecordSet->LockStore();
    if (operation == SQL_REFRESH) {
        SyncBindings();
        SQLUSMALLINT* statuses = FStatement.IRD()->ArrayStatusPtr;
        for (size_t i = first; i < last; ++i) {
            TouchRow(FRowsetStart + i);
            if (RowDeleted(FRowsetStart + i)) {
                if (statuses != nullptr) {
                    statuses[i] = SQL_ROW_DELETED;
                }
                continue;
            }
            LoadRow(FRowsetStart + i);
            FRowNumber = FRowsetStart + i;  // the bookmark WriteBound writes
            TSQLState rowState = TSQLState::ssSuccess;
            if (FRetrieveData == SQL_RD_ON) {
                rowState = WriteBound(i, static_cast<int64_t>(i + 1));
            }
            NoteRowState(statuses, i, rowState, errors, warnings);
        }
    }
    // The row named becomes the current row; with row 0 the rowset's first.
    LoadRow(FRowsetStart + first);
    FRowNumber = FRowsetStart + first;
    FRowLoaded = !RowDeleted(FRowNumber);
    FGetDataColumn = 0;
    if (errors > 0 && errors == last - first) {
        return SQL_ERROR;
    }
    return errors > 0 || warnings ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// The bookmark bound in column 0 for row rowInSet of the rowset: 0 when the buffer holds none.
uint64_t TStatementEngine::BoundBookmark(size_t rowInSet) const {
    const TColumnBinding& binding = FColumns[0];
    const TODBCDescriptors& ard = *FStatement.ARD();
    const SQLLEN offset = ard.BindOffsetPtr != nullptr ? LoadLen(ard.BindOffsetPtr) : 0;
    const bool rowWise = ard.BindType != SQL_BIND_BY_COLUMN;
    const SQLLEN size = binding.CType == SQL_C_UBIGINT || binding.CType == SQL_C_SBIGINT ? 8 : 4;
    const SQLLEN step =
        rowWise ? static_cast<SQLLEN>(ard.BindType) : ElementSize(binding.CType, binding.BufferLength);
    if (binding.Data == nullptr) {
        return 0;
    }
    const uint8_t* data =
        static_cast<const uint8_t*>(binding.Data) + offset + static_cast<SQLLEN>(rowInSet) * step;
    if (size == 8) {
        uint64_t value = 0;
        std::memcpy(&value, data, sizeof value);
        return value;
    }
    uint32_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// SQL_FETCH_BY_BOOKMARK on a static cursor reads each row its bookmark (the row's number) names
// into the rowset; a bookmark that names no row leaves SQL_ROW_NOROW and 01S01. SQL_ADD and the
// update and delete by bookmark write the rows of the bound array (ChangeRows); the bookmark
// operations need bookmarks bound in column 0 (HY092).
SQLRETURN TStatementEngine::BulkOperations(SQLSMALLINT operation) {
    if (!CheckCursorCallState()) {
        return SQL_ERROR;
    }
    if (operation < SQL_ADD || operation > SQL_FETCH_BY_BOOKMARK) {
        FStatement.PostError(TSQLState::ssHY092, "Invalid operation");
        return SQL_ERROR;
    }
    SyncBindings();
    if (operation != SQL_FETCH_BY_BOOKMARK) {
        const bool bookmarkBound = !FColumns.empty() && FColumns[0].Data != nullptr;
        if (operation != SQL_ADD && (FUseBookmarks == SQL_UB_OFF || !bookmarkBound)) {
            FStatement.PostError(TSQLState::ssHY092, "The operation needs bookmarks bound in column 0");
            return SQL_ERROR;
        }
        if (!FScrollable) {
            FStatement.PostError(TSQLState::ssHYC00, "Bulk operations need a static cursor");
            return SQL_ERROR;
        }
        const size_t rows = static_cast<size_t>(std::max<uint64_t>(FStatement.ARD()->ArraySize, 1));
        return ChangeRows(operation, true, 0, rows - 1, operation != SQL_ADD);
    }
    if (!FScrollable || FUseBookmarks == SQL_UB_OFF || FColumns.empty() || FColumns[0].Data == nullptr) {
        FStatement.PostError(TSQLState::ssHY010,
                             "Fetch by bookmark needs a scrollable cursor with column 0 bound");
        return SQL_ERROR;
    }
    TODBCDescriptors& ird = *FStatement.IRD();
    SQLUSMALLINT* statuses = ird.ArrayStatusPtr;
    const size_t rowset = static_cast<size_t>(std::max<uint64_t>(FStatement.ARD()->ArraySize, 1));
    size_t found = 0;
    size_t errors = 0;
    bool warnings = false;
    uint64_t firstRow = 0;
    {
        const TCRRecordSet::TStoreLock store = FRecordSet->LockStore();
        for (size_t i = 0; i < rowset; ++i) {
            const uint64_t bookmark = BoundBookmark(i);
            TouchRow(bookmark);
            if (bookmark != 0 && RowDeleted(bookmark)) {
                if (statuses != nullptr) {
                    statuses[i] = SQL_ROW_DELETED;
                }
                continue;
            }
            if (bookmark == 0 || !ReachRow(bookmark)) {
                if (statuses != nullptr) {
                    statuses[i] = SQL_ROW_NOROW;
                }
                FStatement.AddError(static_cast<int64_t>(i + 1), 0, TSQLState::ss01S01, {});
                continue;
            }
            LoadRow(bookmark);
            FRowNumber = bookmark;
            firstRow = firstRow == 0 ? bookmark : firstRow;
            const TSQLState rowState = FRetrieveData == SQL_RD_ON ? WriteBound(i, static_cast<int64_t>(i + 1))
                                                                  : TSQLState::ssSuccess;
            NoteRowState(statuses, i, rowState, errors, warnings);
            ++found;
        }
        if (firstRow != 0) {
            LoadRow(firstRow);
            FRowNumber = firstRow;
        }
    }
    if (ird.RowsProcessedPtr != nullptr) {
        *ird.RowsProcessedPtr = found;
    }
    // The rowset no longer is a run of rows from FRowsetStart: SQLSetPos has no row to act on
    // until the next fetch.
    FRowsetRows = 0;
    FRowLoaded = firstRow != 0;
    FGetDataColumn = 0;
    if (found == errors) {
        return SQL_ERROR;
    }
    return found < rowset || errors > 0 || warnings ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

TStatementEngine::TParamAddress TStatementEngine::ColumnAddress(const TColumnBinding& binding,
                                                               size_t rowInSet) const {
    const TODBCDescriptors& ard = *FStatement.ARD();
    const SQLLEN offset = ard.BindOffsetPtr != nullptr ? LoadLen(ard.BindOffsetPtr) : 0;
    const bool rowWise = ard.BindType != SQL_BIND_BY_COLUMN;
    const SQLLEN step =
        rowWise ? static_cast<SQLLEN>(ard.BindType) : ElementSize(binding.CType, binding.BufferLength);
    const SQLLEN row = static_cast<SQLLEN>(rowInSet);
    TParamAddress address;
    if (binding.Data != nullptr) {
        address.Data = static_cast<uint8_t*>(binding.Data) + offset + row * step;
    }
    const SQLLEN lengthStep = rowWise ? step : static_cast<SQLLEN>(sizeof(SQLLEN));
    const auto lengthAddress = [&](SQLLEN* base) {
        return base == nullptr
                   ? nullptr
                   : reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(base) + offset + row * lengthStep);
    };
    address.Indicator = lengthAddress(binding.Indicator);
    address.OctetLength = binding.Length == binding.Indicator ? address.Indicator : lengthAddress(binding.Length);
    return address;
}

bool TStatementEngine::ReadRowValues(size_t rowInSet, std::vector<TSentColumn>& sent) {
    sent.clear();
    const int64_t rowNumber = static_cast<int64_t>(rowInSet + 1);
    const size_t columns = std::min<size_t>(FColumns.size(), FRecordSet->FieldDescs().Count() + 1);
    bool ok = true;
    for (size_t c = 1; c < columns; ++c) {
        const TColumnBinding& binding = FColumns[c];
        if (binding.Data == nullptr && binding.Indicator == nullptr && binding.Length == nullptr) {
            continue;
        }
        const TParamAddress address = ColumnAddress(binding, rowInSet);
        const bool ignored = (address.Indicator != nullptr && LoadLen(address.Indicator) == SQL_COLUMN_IGNORE) ||
                             (address.OctetLength != nullptr && LoadLen(address.OctetLength) == SQL_COLUMN_IGNORE);
        if (ignored) {
            continue;
        }
        SQLLEN length = SQL_NTS;
        if (address.Indicator != nullptr && LoadLen(address.Indicator) == SQL_NULL_DATA) {
            length = SQL_NULL_DATA;
        } else if (address.OctetLength != nullptr) {
            length = LoadLen(address.OctetLength);
        } else if (binding.CType != SQL_C_CHAR && binding.CType != SQL_C_WCHAR) {
            length = binding.BufferLength;
        }
        const uint8_t* data = address.Data;
        bool fromExchange = false;
        if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
            // The value came through SQLPutData.
            const TDataAtExec* item = FColumnExchange && FExchangeComplete ? FindSentValue(rowInSet, c) : nullptr;
            if (item == nullptr) {
                FStatement.AddError(rowNumber, static_cast<int32_t>(c), TSQLState::ssHY010, "Function sequence error");
                ok = false;
                continue;
            }
            fromExchange = true;
            data = reinterpret_cast<const uint8_t*>(item->Bytes.data());
            length = item->IsNull ? SQL_NULL_DATA : static_cast<SQLLEN>(item->Bytes.size());
        }
        auto* field = dynamic_cast<TCRFieldDesc*>(FRecordSet->FieldDescs()[c - 1]);
        if (field == nullptr) {
            continue;
        }
        TParamBinding declared;
        declared.Bound = true;
        declared.CType = binding.CType;
        declared.SqlType = GetSQLType(field->DataType(), field->SubDataType(), SQL_OV_ODBC3);
        declared.ColumnSize = field->FLength;
        declared.DecimalDigits = static_cast<int16_t>(field->FScale);
        declared.Data = binding.Data;
        declared.BufferLength = binding.BufferLength;
        TSentColumn column;
        column.Field = field;
        if (!ReadCValueAs(declared, data, length, fromExchange, rowNumber, static_cast<int32_t>(c), column.Value,
                          column.DataType)) {
            ok = false;
            continue;
        }
        sent.push_back(std::move(column));
    }
    return ok;
}

int64_t TStatementEngine::RunRowStatement(int kind, const std::vector<TSentColumn>& sent,
                                          std::optional<bool>& everyColumnCompared) {
    const auto type = static_cast<TStatementType>(kind);
    TCRConnection* core = FStatement.CoreConnection();
    if (core == nullptr) {
        throw Exception("The statement has no server connection");
    }
    FRecordSet->PrepareUpdateInfo();
    if (FRecordSet->GetUpdatingTableInfo() == nullptr) {
        throw Exception("The result has no base table its rows could be written to");
    }
    TRecBuf newValues = FRecordSet->AllocRecBuf();
    FRecordSet->InitRecord(newValues.get());
    TCustomASESQLGenerator generator(
        std::make_unique<TRowGeneratorService>(FRowBuffer.get(), newValues.get(), FText));
    generator.SetRecordSet(FRecordSet.get());
    std::vector<TCRFieldDesc*> sentFields;
    for (const TSentColumn& column : sent) {
        sentFields.push_back(column.Field);
    }
    TDAParamsInfo params;
    std::string sql;
    {
        const TStatementFieldFlags flags(*FRecordSet, type != TStatementType::_stDelete, sentFields);
        sql = generator.GenerateSQL(params, type, false);
    }
    if (sql.empty()) {
        return -1;
    }
    const std::vector<const TDAParamInfo*> markers = generator.PlainMarkers(sql, params);
    // The markers' values: the old ones from the cached row, the new ones as sent.
    const auto fill = [&](TCRCommand& command) {
        if (command.Params().Count() != markers.size()) {
            throw Exception("The generated statement's parameters do not match its markers");
        }
        for (size_t i = 0; i < markers.size(); ++i) {
            const TDAParamInfo& info = *markers[i];
            TParamDesc* param = command.Params().GetItem(i);
            param->SetParamType(TParamDirection::pdInput);
            TVariant value = TVariant::Null();
            TDataType dataType = ValueDataType(info.Field->DataType());
            if (info.Old != 0) {
                FRecordSet->GetFieldAsVariant(*info.Field, FRowBuffer.get(), value);
            } else {
                const auto found = std::find_if(sent.begin(), sent.end(), [&](const TSentColumn& column) {
                    return column.Field == info.Field;
                });
                if (found != sent.end()) {
                    value = found->Value;
                    dataType = found->DataType;
                }
            }
            param->SetDataType(dataType);
            if (value.IsEmptyOrNull()) {
                param->SetNull(true);
            } else {
                param->SetValue(value);
            }
        }
    };
    // Every positioned and bulk write comes here. In manual-commit mode it joins the
    // connection's transaction, begun now when none is open (a cursor kept across SQLEndTran,
    // or opened under autocommit), so that SQLEndTran decides its fate; the checked batch then
    // finds the transaction and sets its savepoint.
    FStatement.Connection().EnsureTransaction(SessionGate());
    if (type == TStatementType::_stInsert || generator.ConditionsOnKey()) {
        std::unique_ptr<TCRCommand> command = core->CreateCommand();
        command->SetSQL(sql);
        fill(*command);
        // The statement's query time-out bounds its writes as it bounds its queries.
        ApplyQueryTimeout(*command);
        command->Execute();
        TVariant rows;
        command->GetProp(propRowsAffected, rows);
        return IntOf(rows);
    }
    // Without a key the condition may match other rows too. Where it compares every column of
    // the table, those rows are alike in everything and one of them is changed (row limit 1);
    // otherwise the statement runs without a limit. Either way the server keeps the change only
    // when the statement changed exactly one row.
    if (!everyColumnCompared.has_value()) {
        everyColumnCompared = ComparesEveryColumn(*core, generator);
    }
    return RunCheckedWrite(*core, sql, fill, *everyColumnCompared ? 1 : 0);
}

bool TStatementEngine::ComparesEveryColumn(TCRConnection& core, const TDASQLGenerator& generator) {
    const TCRTableInfo* table = FRecordSet->GetUpdatingTableInfo();
    if (table == nullptr) {
        return false;
    }
    std::vector<std::string> compared;
    for (const TCRFieldDesc* field : generator.ConditionFields()) {
        compared.push_back(field->FActualName.empty() ? field->FName : field->FActualName);
    }
    std::unique_ptr<TCRRecordSet> columns = core.CreateRecordSet();
    columns->SetSQL("select * from " + generator.TableNameText(*table) + " where 1 = 0");
    ApplyQueryTimeout(columns->GetCommand());
    try {
        columns->Open();
    } catch (const ETDSQueryTimeout&) {
        throw;
    } catch (const ETDSOperationCancelled&) {
        throw;
    } catch (const std::exception&) {
        // Columns the user may not read: the write is checked on the server.
        return false;
    }
    bool every = true;
    for (const auto& field : columns->FieldDescs()) {
        every = every && std::find(compared.begin(), compared.end(), field->FName) != compared.end();
    }
    columns->Close();
    return every;
}

int64_t TStatementEngine::RunCheckedWrite(TCRConnection& core, const std::string& statement,
                                          const std::function<void(TCRCommand&)>& fill, int64_t limit) {
    const std::vector<TVariant> state = RowOf(core, "select @@trancount, @@tranchained, @@setrowcount", this);
    TSessionState session;
    if (state.size() == 3) {
        session = {IntOf(state[0]), IntOf(state[1]) != 0, IntOf(state[2])};
    }
    try {
        const std::vector<TVariant> rows =
            RowOf(core, CheckedWriteText(statement, session, limit), this, fill);
        return rows.empty() ? 0 : IntOf(rows.front());
    } catch (...) {
        try {
            if (const std::string cleanup = CheckedWriteCleanup(session, limit); !cleanup.empty()) {
                std::unique_ptr<TCRCommand> command = core.CreateCommand();
                command->SetSQL(cleanup);
                ApplyQueryTimeout(*command);
                command->Execute();
            }
        } catch (...) {
            // The write's own error is the one to report.
        }
        throw;
    }
}

void TStatementEngine::UpdateCachedRow(uint64_t n, const std::vector<TSentColumn>& sent) {
    TItemHeader* item = FRowItems[n - 1];
    FRecordSet->GotoItem(item);
    TRecBuf row = FRecordSet->AllocRecBuf();
    FRecordSet->GetRecord(row.get());
    for (const TSentColumn& column : sent) {
        // A NULL text or image read from the server has no blob yet: the stored row takes the
        // one made here.
        if (column.Field->IsBlob() && TData::FieldPointer(*column.Field, row.get()) == nullptr) {
            FRecordSet->CreateComplexField(row.get(), *column.Field);
        }
        FRecordSet->PutFieldAsVariant(*column.Field, row.get(),
                                      column.Value.IsEmptyOrNull() ? TVariant::Null() : column.Value);
    }
    FRecordSet->UpdateRecord(row.get());
    FRecordSet->GetRecord(FRowBuffer.get());
    FStoreMoved = item != FRowItems.back();
}

uint64_t TStatementEngine::AddCachedRow(const std::vector<TSentColumn>& sent, const TVariant& identity) {
    TRecBuf row = FRecordSet->AllocRecBuf();
    FRecordSet->InitRecord(row.get());
    FRecordSet->CreateComplexFields(row.get(), true);
    for (const TSentColumn& column : sent) {
        FRecordSet->PutFieldAsVariant(*column.Field, row.get(),
                                      column.Value.IsEmptyOrNull() ? TVariant::Null() : column.Value);
    }
    if (TCRFieldDesc* field = FRecordSet->IdentityField(); field != nullptr && !identity.IsEmptyOrNull()) {
        FRecordSet->PutFieldAsVariant(*field, row.get(), identity);
    }
    FRecordSet->AppendRecord(row.get());
    FRowItems.push_back(FRecordSet->CurrentItem());
    FStoreMoved = false;
    FRecordSet->GetRecord(FRowBuffer.get());
    return FRowItems.size();
}

TParamBinding TStatementEngine::ExchangeBinding(const TDataAtExec& item) const {
    if (!FColumnExchange) {
        return FParams[item.Param];
    }
    const TColumnBinding& column = FColumns[item.Param];
    const TFieldDesc& field = Column(static_cast<SQLUSMALLINT>(item.Param));
    TParamBinding binding;
    binding.Bound = true;
    binding.CType = column.CType;
    binding.SqlType = GetSQLType(field.DataType(), field.SubDataType(), SQL_OV_ODBC3);
    binding.Data = column.Data;
    binding.BufferLength = column.BufferLength;
    return binding;
}

bool TStatementEngine::StartColumnExchange(SQLSMALLINT operation, bool allRows, size_t first, size_t last,
                                           bool byBookmark) {
    EndDataExchange();
    const SQLUSMALLINT* operations = FStatement.ARD()->ArrayStatusPtr;
    const size_t columns = std::min<size_t>(FColumns.size(), FRecordSet->FieldDescs().Count() + 1);
    for (size_t r = first; r <= last; ++r) {
        if (allRows && operations != nullptr && operations[r] == SQL_ROW_IGNORE) {
            continue;
        }
        for (size_t c = 1; c < columns; ++c) {
            const TColumnBinding& binding = FColumns[c];
            if (binding.Data == nullptr && binding.Indicator == nullptr && binding.Length == nullptr) {
                continue;
            }
            const TParamAddress address = ColumnAddress(binding, r);
            if (address.Indicator != nullptr && LoadLen(address.Indicator) == SQL_NULL_DATA) {
                continue;
            }
            const SQLLEN length = address.OctetLength != nullptr ? LoadLen(address.OctetLength) : SQL_NTS;
            if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
                FExchange.push_back(TDataAtExec{r, c, false, {}});
            }
        }
    }
    if (FExchange.empty()) {
        return false;
    }
    FColumnExchange = true;
    FPendingRows = TPendingRows{operation, allRows, first, last, byBookmark};
    FStatement.SetState(TState::ssNeedColumnData);
    return true;
}

void TStatementEngine::RefreshCachedRow(uint64_t n) {
    TCRConnection* core = FStatement.CoreConnection();
    LoadRow(n);
    // The key's values are the cached row's: the generator reads them as the new values.
    TCustomASESQLGenerator generator(
        std::make_unique<TRowGeneratorService>(FRowBuffer.get(), FRowBuffer.get(), FText));
    generator.SetRecordSet(FRecordSet.get());
    TDAParamsInfo params;
    std::string sql;
    {
        const TStatementFieldFlags flags(*FRecordSet, false, {});
        sql = generator.GenerateSQL(params, TStatementType::_stRefresh, false);
    }
    if (sql.empty() || !generator.ConditionsOnKey() || core == nullptr) {
        return;
    }
    const std::vector<const TDAParamInfo*> markers = generator.PlainMarkers(sql, params);
    std::unique_ptr<TCRRecordSet> reader = core->CreateRecordSet();
    reader->SetSQL(sql);
    TCRCommand& command = reader->GetCommand();
    if (command.Params().Count() != markers.size()) {
        return;
    }
    for (size_t i = 0; i < markers.size(); ++i) {
        const TDAParamInfo& info = *markers[i];
        TVariant value;
        FRecordSet->GetFieldAsVariant(*info.Field, FRowBuffer.get(), value);
        TParamDesc* param = command.Params().GetItem(i);
        param->SetParamType(TParamDirection::pdInput);
        param->SetDataType(ValueDataType(info.Field->DataType()));
        param->SetValue(value);
    }
    ApplyQueryTimeout(command);
    reader->Open();
    TRecBuf row = reader->AllocRecBuf();
    reader->GetNextRecord(row.get());
    std::vector<TSentColumn> values;
    if (!reader->GetEOF()) {
        for (const auto& item : reader->FieldDescs()) {
            const int32_t index = TDASQLGenerator::DecodeParamIndex(item->FName);
            if (index < 0 || static_cast<size_t>(index) >= FRecordSet->FieldDescs().Count()) {
                continue;
            }
            TSentColumn column;
            column.Field = dynamic_cast<TCRFieldDesc*>(FRecordSet->FieldDescs()[static_cast<size_t>(index)]);
            if (column.Field == nullptr) {
                continue;
            }
            reader->GetFieldAsVariant(*item, row.get(), column.Value);
            values.push_back(std::move(column));
        }
    }
    reader->Close();
    if (!values.empty()) {
        UpdateCachedRow(n, values);
    }
}

SQLRETURN TStatementEngine::ChangeRows(SQLSMALLINT operation, bool allRows, size_t first, size_t last,
                                       bool byBookmark) {
    SyncBindings();
    const bool sendsValues = operation == SQL_UPDATE || operation == SQL_ADD || operation == SQL_UPDATE_BY_BOOKMARK;
    if (sendsValues && !FExchangeComplete && StartColumnExchange(operation, allRows, first, last, byBookmark)) {
        return SQL_NEED_DATA;
    }
    TODBCDescriptors& ird = *FStatement.IRD();
    SQLUSMALLINT* statuses = ird.ArrayStatusPtr;
    const SQLUSMALLINT* operations = FStatement.ARD()->ArrayStatusPtr;
    const uint64_t savedRow = FRowNumber;
    const bool savedLoaded = FRowLoaded;
    size_t attempted = 0;
    size_t failed = 0;
    SQLULEN changed = 0;
    const TCRRecordSet::TStoreLock store = FRecordSet->LockStore();
    // Every row of the result is read first: the connection is then free for the statements
    // that write them, and an added row is numbered after the last.
    ReachRow(UINT64_MAX);
    std::vector<TSentColumn> sent;
    std::optional<bool> everyColumnCompared;  // asked of the server once per call
    // A row's error that ended the server's transaction (a lock-wait time-out or deadlock rolled
    // it back) ends the call there: a later row would be written in a transaction the
    // application never saw begin, or with none at all.
    bool transactionEnded = false;
    for (size_t r = first; r <= last && !transactionEnded; ++r) {
        if (allRows && operations != nullptr && operations[r] == SQL_ROW_IGNORE) {
            continue;
        }
        const int64_t rowInDiag = static_cast<int64_t>(r + 1);
        uint64_t n = 0;
        if (byBookmark) {
            n = BoundBookmark(r);
            TouchRow(n);
            if (n == 0 || n > FRowItems.size() || RowDeleted(n)) {
                if (statuses != nullptr) {
                    statuses[r] = n == 0 ? SQL_ROW_NOROW : SQL_ROW_ERROR;
                }
                FStatement.AddError(rowInDiag, 0, TSQLState::ss01S01, {});
                ++attempted;
                ++failed;
                continue;
            }
        } else if (operation != SQL_ADD) {
            n = FRowsetStart + r;
            TouchRow(n);
            if (RowDeleted(n)) {
                // A row deleted before: skipped in a rowset-wide call, refused when named.
                if (!allRows) {
                    EndDataExchange();
                    FStatement.PostError(TSQLState::ssHY109);
                    return SQL_ERROR;
                }
                continue;
            }
        }
        ++attempted;
        SQLUSMALLINT status = SQL_ROW_ERROR;
        const bool inTransaction = FStatement.Connection().WorksInTransaction(SessionGate());
        try {
            switch (operation) {
                case SQL_UPDATE:
                case SQL_UPDATE_BY_BOOKMARK: {
                    LoadRow(n);
                    if (!ReadRowValues(r, sent)) {
                        break;
                    }
                    const int64_t rows = RunRowStatement(static_cast<int>(TStatementType::_stUpdate), sent,
                                                         everyColumnCompared);
                    if (rows != 1) {
                        FStatement.AddError(rowInDiag, 0, TSQLState::ss01001, {});
                        break;
                    }
                    UpdateCachedRow(n, sent);
                    status = SQL_ROW_UPDATED;
                    break;
                }
                case SQL_DELETE:
                case SQL_DELETE_BY_BOOKMARK: {
                    LoadRow(n);
                    const int64_t rows =
                        RunRowStatement(static_cast<int>(TStatementType::_stDelete), {}, everyColumnCompared);
                    if (rows != 1) {
                        FStatement.AddError(rowInDiag, 0, TSQLState::ss01001, {});
                        break;
                    }
                    if (FDeletedRows.size() < n) {
                        FDeletedRows.resize(n, false);
                    }
                    FDeletedRows[n - 1] = true;
                    status = SQL_ROW_DELETED;
                    break;
                }
                case SQL_ADD: {
                    if (!ReadRowValues(r, sent)) {
                        break;
                    }
                    const int64_t rows = RunRowStatement(static_cast<int>(TStatementType::_stInsert), sent,
                                                         everyColumnCompared);
                    if (rows != 1) {
                        FStatement.AddError(rowInDiag, 0, TSQLState::ss01001, {});
                        break;
                    }
                    // The value the server gave the identity column, read back on the same session.
                    TVariant identity = TVariant::Null();
                    FRecordSet->PrepareUpdateInfo();
                    if (FRecordSet->IdentityField() != nullptr) {
                        identity = ScalarOf(*FStatement.CoreConnection(), "select @@identity", this);
                    }
                    const uint64_t added = AddCachedRow(sent, identity);
                    status = SQL_ROW_ADDED;
                    // The columns not sent hold what the server gave them; the row is added
                    // even when it cannot be read back.
                    try {
                        RefreshCachedRow(added);
                    } catch (const std::exception& e) {
                        FStatement.AddError(rowInDiag, 0, TSQLState::ss01000,
                                            std::string("The added row could not be read back: ") + e.what());
                    }
                    if (!FColumns.empty() && (FColumns[0].Data != nullptr || FColumns[0].Indicator != nullptr)) {
                        const TODBCDescriptors& ard = *FStatement.ARD();
                        const uint64_t keep = FRowNumber;
                        FRowNumber = added;
                        WriteBookmark(r, rowInDiag, ard.BindOffsetPtr != nullptr ? LoadLen(ard.BindOffsetPtr) : 0);
                        FRowNumber = keep;
                    }
                    break;
                }
                default:
                    break;
            }
        } catch (const ETDSQueryTimeout&) {
            // The time-out, a cancel and a lost link end the whole call (HYT00, HY008, 08S01),
            // not one row: the link the rows share is given up, interrupted or gone.
            throw;
        } catch (const ETDSOperationCancelled&) {
            throw;
        } catch (const ECRError& e) {
            if (const auto* tds = dynamic_cast<const ETDSError*>(&e); tds != nullptr && tds->LinkLost) {
                throw;
            }
            // The server's message as a statement reports it: its own number and text.
            FStatement.AddServerError(rowInDiag, 0, TSQLState::ssHY000, e.Message(), e.ErrorCode());
            transactionEnded = inTransaction && !FStatement.Connection().InTransaction(SessionGate());
        } catch (const std::exception& e) {
            FStatement.AddError(rowInDiag, 0, TSQLState::ssHY000, e.what());
        }
        if (status == SQL_ROW_ERROR) {
            ++failed;
        } else {
            ++changed;
        }
        if (statuses != nullptr) {
            statuses[r] = status;
        }
    }
    if (ird.RowsProcessedPtr != nullptr) {
        *ird.RowsProcessedPtr = changed;
    }
    // SQLRowCount: the rows this call changed (0 when the server refused them all).
    FStatement.SetRowsAffected(static_cast<int64_t>(changed));
    // The current row stays the one it was (SQLGetData reads it), unless it is gone.
    FRowLoaded = false;
    if (savedLoaded && savedRow >= 1 && savedRow <= FRowItems.size() && !RowDeleted(savedRow)) {
        LoadRow(savedRow);
        FRowNumber = savedRow;
        FRowLoaded = true;
    }
    FGetDataColumn = 0;
    FStatement.SetState(TState::ssFetching);
    EndDataExchange();
    if (transactionEnded || (attempted > 0 && failed == attempted)) {
        return SQL_ERROR;
    }
    // A row that failed, or a warning of a row that succeeded (a value cut, a row not read back).
    return failed > 0 || SQLStateToReturnCode(CallWorstState()) != SQL_SUCCESS ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

}  // namespace halvik
