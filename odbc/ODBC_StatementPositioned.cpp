// SQLSetPos on the statement's cursor. Built: SQL_POSITION (the row becomes the current row,
// for SQLGetData) and SQL_REFRESH of a static cursor (its rows are the result as read, so the
// bound buffers and row statuses are filled again from the rows the cursor holds; the server is
// not asked). SQL_UPDATE, SQL_DELETE and SQL_ADD answer HYC00, and so does every lock type but
// SQL_LOCK_NO_CHANGE, the only one SQLGetInfo reports.

#include "odbc/ODBC_Statement.h"

#include <algorithm>

#include "dataaccess/CRRecordSet.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_StatementParts.h"

namespace halvik {

using namespace statement_detail;

SQLRETURN TStatementEngine::SetPos(SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lockType) {
    const TState state = FStatement.State();
    if (state == TState::ssNeedParamData || state == TState::ssNeedColumnData ||
        state == TState::ssParamDataAvailable || IsBefore(state, TState::ssExecuted)) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    if (state == TState::ssExecuted || !FHasResult) {
        FStatement.PostError(TSQLState::ss24000);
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

}  // namespace halvik
