// SQLSetPos and SQLBulkOperations on the statement's cursor. Built: SQL_POSITION (the row becomes the current
// row, for SQLGetData) and SQL_REFRESH of a static cursor (its rows are the result as read, so the bound
// buffers and row statuses are filled again from the rows the cursor holds; the server is not asked).
// SQL_UPDATE, SQL_DELETE and SQL_ADD answer HYC00, and so does every lock type but SQL_LOCK_NO_CHANGE, the
// only one SQLGetInfo reports. SQLBulkOperations fetches by bookmark.

#include <algorithm>
#include <cstring>

#include "dataaccess/CRRecordSet.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Statement.h"
#include "odbc/ODBC_StatementParts.h"

namespace halvik {

using namespace statement_detail;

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
    if (operation != SQL_POSITION && operation != SQL_REFRESH) {
        FStatement.PostError(TSQLState::ssHYC00, "Positioned updates, deletes and adds are not supported");
        return SQL_ERROR;
    }
    const size_t arraySize = static_cast<size_t>(std::max<uint64_t>(FStatement.ARD()->ArraySize, 1));
    if (row > arraySize) {
        FStatement.PostError(TSQLState::ssHY107);
        return SQL_ERROR;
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
    size_t errors = 0;
    bool warnings = false;
    const TCRRecordSet::TStoreLock store = FRecordSet->LockStore();
    if (operation == SQL_REFRESH) {
        SyncBindings();
        SQLUSMALLINT* statuses = FStatement.IRD()->ArrayStatusPtr;
        for (size_t i = first; i < last; ++i) {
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
    FRowLoaded = true;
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
// into the rowset; a bookmark that names no row leaves SQL_ROW_NOROW and 01S01. The other
// operations are not built (HYC00).
SQLRETURN TStatementEngine::BulkOperations(SQLSMALLINT operation) {
    if (!CheckCursorCallState()) {
        return SQL_ERROR;
    }
    if (operation < SQL_ADD || operation > SQL_FETCH_BY_BOOKMARK) {
        FStatement.PostError(TSQLState::ssHY092, "Invalid operation");
        return SQL_ERROR;
    }
    if (operation != SQL_FETCH_BY_BOOKMARK) {
        FStatement.PostError(TSQLState::ssHYC00, "Bulk adds, updates and deletes are not supported");
        return SQL_ERROR;
    }
    SyncBindings();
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

}  // namespace halvik
