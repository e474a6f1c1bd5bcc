#pragma once

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/access/CRParamDesc.h"
#include "dataaccess/access/CRSmartFetch.h"
#include "dataaccess/storage/DataTypes.h"
#include "dataaccess/storage/MemData.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"  // FetchNext reads the ARD inline
#include "odbc/ODBC_DirectFetch.h"
#include "odbc/ODBC_Errors.h"
#include "odbc/ODBC_StatementTransfer.h"

namespace halvik {

class TBlob;
class TCRCommand;
class TCRConnection;
class TCRFieldDesc;
class TDASQLGenerator;
class TParamDesc;
class TCRRecordSet;
class TCRTableInfo;
class TFieldDesc;
class TTDS5RecordSet;
struct TODBCTypeInfo;
struct TItemHeader;
enum class TStatementState : uint8_t;
class TODBCStatement;
class TBusyCall;

// Where a busy call on a statement (RunBusyInFrame) passes the test hook: as it begins, SQLCancel
// already counting it as running and its work not started; as it ends, its outcome decided and
// its diagnostics posted, SQLCancel still counting it as running.
enum class TBusyCallPoint : uint8_t { bcBegin, bcEnd };
using TBusyCallHook = void (*)(SQLHSTMT statement, TBusyCallPoint point);
namespace detail {
inline std::atomic<TBusyCallHook> BusyCallHook{nullptr};
}
// For tests, which hold a call there while another thread calls SQLCancel: every busy call on a
// statement calls `hook` at both points, on its own thread (null, as outside tests: none). The
// driver library does not export it.
inline void SetBusyCallHook(TBusyCallHook hook) noexcept {
    detail::BusyCallHook.store(hook, std::memory_order_release);
}

// A parameter as its APD record (C type, buffers) and IPD record (SQL type, size, digits,
// direction) bind it, whether SQLBindParameter or the descriptor functions filled them.
struct TParamBinding {
    // The APD record holds a buffer, an indicator or a length, or the IPD says output.
    bool Bound = false;
    int16_t IOType = SQL_PARAM_INPUT;
    int16_t CType = 0;
    int16_t SqlType = 0;
    SQLULEN ColumnSize = 0;
    // The scale; the fraction digits for the types with a seconds part.
    int16_t DecimalDigits = 0;
    void* Data = nullptr;
    SQLLEN BufferLength = 0;
    SQLLEN* Indicator = nullptr;
    SQLLEN* OctetLength = nullptr;
};

// The statement's parameters read from its APD and IPD records each time they are asked for:
// no copy of a binding that a descriptor call could make stale. index = parameter number - 1.
class TParamBindings {
public:
    explicit TParamBindings(TODBCStatement& statement) noexcept : FStatement(statement) {}

    // The APD's record count.
    size_t size() const;
    TParamBinding operator[](size_t index) const;
    // SQL_RESET_PARAMS: the APD's records go; the IPD keeps its own.
    void clear();

private:
    TODBCStatement& FStatement;
};

// The work of a statement handle: its text, its result record set and cursor, bound
// columns and parameters, piecewise SQLGetData and statement attributes. Owned by its
// statement; the exports reach it through TODBCStatement::Engine. One thread at a time,
// except Cancel.
class TStatementEngine {
public:
    explicit TStatementEngine(TODBCStatement& statement);
    ~TStatementEngine();
    TStatementEngine(const TStatementEngine&) = delete;
    TStatementEngine& operator=(const TStatementEngine&) = delete;

    // SQLPrepare and SQLExecDirect: state check, then text analysis (ssSqlParsed).
    bool CheckPrepareState();
    void SetText(std::string text);
    // SQLExecute's state check; false after posting.
    bool CheckExecuteState();
    void Prepare();
    void Execute();
    // SQLCancel: stops the busy call running on the statement, that call alone (see
    // CancelRunningCall); with none running, takes the state steps.
    void Cancel();
    // One busy call on the statement, until what it returns goes: the statement's lock (see
    // FCallLock), and the call counted as running for SQLCancel (BeginCall, EndCall).
    // exclusive: the call's handle pin keeps the other busy calls and Cancel's state steps out
    // (the statement is parked with the calling thread), so the lock is not taken.
    [[nodiscard]] TBusyCall HoldForCall(bool exclusive);
    // SQLFreeStmt and SQLCloseCursor.
    void FreeStmt(SQLUSMALLINT option);
    void CloseCursorChecked();
    // What closing the cursor does with the parameter sets of an array still to run (see
    // FinishParamSets): drops them (a cancel, which stops them), runs them and reports (the
    // application ends the results: SQLCloseCursor, SQLFreeStmt(SQL_CLOSE), new text, a
    // catalog function), or runs them writing nothing into the application's buffers (the
    // statement is freed).
    enum class TSetsLeft : uint8_t { slDrop, slRun, slRunSilently };
    // Closes the cursor and returns to ssSqlParsed. The statement's cursor state is cleared
    // also when closing the record set fails (a lost link, a server error while the rest of
    // the answer is read) or a set run for it fails; that failure then passes on to the caller.
    void ResetCursor(TSetsLeft left = TSetsLeft::slDrop);
    // ResetCursor on a path that frees the statement or has its own answer to give: a failed
    // close is dropped.
    void ResetCursorQuietly(TSetsLeft left = TSetsLeft::slDrop) noexcept;
    // SQLEndTran: the sets of this statement's parameter array still to run join the
    // transaction before it ends, after the rest of the open set's answer is read; every result
    // is kept for SQLMoreResults (rows included). Throws the failure of a set (the sets after it
    // then wait for SQLMoreResults) and EODBCStateError HY008 when SQLCancel on the statement
    // stopped the run (the cursor closed, the sets not run yet never run); either way the
    // transaction must not end.
    void RunSetsBeforeEndTran();
    // Closes and drops the record set (the statement is being freed).
    void ReleaseRecordSet() noexcept;
    // A result the driver made in memory (a catalog answer) becomes the open cursor; the
    // server's record set comes back with the next statement text.
    void OpenLocalResult(std::unique_ptr<TCRRecordSet> recordSet);
    // The result made in memory that the statement still holds after its cursor closed (the
    // previous catalog answer), else nullptr: the next answer may take over its storage.
    TCRRecordSet* ClosedLocalResult() const noexcept {
        return FLocalResult && FRecordSet && !FRecordSet->Active() ? FRecordSet.get() : nullptr;
    }
    // SQL_ATTR_QUERY_TIMEOUT on `command`: every request the statement sends (execution,
    // description, catalog query) waits for its answer at most that long.
    void ApplyQueryTimeout(TCRCommand& command) const;
    // The record set the catalog functions read the server's answers with: taken for a call
    // (nullptr the first time, or while another call holds it) and given back closed after a
    // complete read, so the next call reuses it instead of building and tearing down one
    // around a single request. A call that fails does not give it back.
    std::unique_ptr<TCRRecordSet> TakeCatalogRecordSet() noexcept { return std::move(FCatalogRecordSet); }
    void KeepCatalogRecordSet(std::unique_ptr<TCRRecordSet> recordSet) noexcept {
        if (!FCatalogRecordSet) {
            FCatalogRecordSet = std::move(recordSet);
        }
    }
    // Drops it (the statement is being freed, while its server connection is still there).
    void ReleaseCatalogRecordSet() noexcept { FCatalogRecordSet.reset(); }
    // A catalog call runs its query on recordSet, from before its execution to the end of its
    // reads (EndCatalogRead, before the record set is given back or freed): a cancel of the
    // call reaches that execution and those reads as it reaches the statement's own.
    void BeginCatalogRead(TCRRecordSet& recordSet);
    void EndCatalogRead() noexcept;
    // Whether SQLCancel asked the running call to stop.
    bool CallCancelRequested() const noexcept { return CancelRequested(); }

    // Results.
    int16_t ColumnCount() const;
    // A prepared query whose result columns are not known yet: it is neither run nor described.
    // SQLNumResultCols, SQLDescribeCol, SQLColAttribute and the readers of the IRD describe it
    // first (DescribeBeforeExecute, which does nothing otherwise).
    bool AwaitsDescribe() const noexcept;
    void DescribeBeforeExecute();
    void NumResultCols(SQLSMALLINT* count);
    void DescribeCol(SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT bufferLength, SQLSMALLINT* nameLength,
                     SQLSMALLINT* dataType, SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable);
    void ColAttribute(SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER charValue, SQLSMALLINT bufferLength,
                      SQLSMALLINT* stringLength, SQLLEN* numericValue);
    void RowCount(SQLLEN* count);
    SQLRETURN MoreResults();
    SQLRETURN Fetch(SQLSMALLINT orientation, SQLLEN offset);
    // Inline: SQLFetch (and SQLFetchScroll's SQL_FETCH_NEXT) of one row of a cursor the previous
    // fetch left as it is, with the same bindings and rowset size, in one step; every other
    // fetch takes Fetch.
    SQLRETURN FetchNext();
    // The ODBC 2 fetch: the rowset of SQL_ROWSET_SIZE rows, its row count and statuses into
    // the arguments instead of the IRD's pointers.
    SQLRETURN ExtendedFetch(SQLSMALLINT orientation, SQLLEN offset, SQLULEN* rowCount, SQLUSMALLINT* statuses);
    // Inline: a column of the current row on its known direct route is copied from the row
    // here; every other call takes GetDataChecked.
    SQLRETURN GetData(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                      SQLLEN* strLenOrInd);
    void BindCol(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength, SQLLEN* indicator);

    // Parameters.
    void BindParameter(SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType, SQLSMALLINT sqlType,
                       SQLULEN columnSize, SQLSMALLINT decimalDigits, SQLPOINTER data, SQLLEN bufferLength,
                       SQLLEN* indicator);
    void NumParams(SQLSMALLINT* count);
    void DescribeParam(SQLUSMALLINT number, SQLSMALLINT* sqlType, SQLULEN* size, SQLSMALLINT* digits,
                       SQLSMALLINT* nullable);

    // Data at execution: SQLParamData names each awaited value by its bound address and runs
    // the statement once all arrived; SQLPutData sends (a piece of) the named value.
    SQLRETURN ParamData(SQLPOINTER* value);
    SQLRETURN PutData(SQLPOINTER data, SQLLEN length);

    // SQLSetPos: positions the cursor on a row of the rowset, or refreshes rows of it (see
    // ODBC_StatementPositioned.cpp for what is built).
    SQLRETURN SetPos(SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lockType);
    SQLRETURN BulkOperations(SQLSMALLINT operation);

    // Statement attributes.
    void SetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);
    void GetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength);

    bool HasResultSet() const noexcept { return FHasResult; }
    // SQL_ATTR_METADATA_ID: the catalog functions take their name arguments as identifiers.
    bool MetadataId() const noexcept { return FMetadataId; }
    bool IsDataModification() const noexcept { return FIsDML; }
    int64_t CursorRowCount() const noexcept { return static_cast<int64_t>(FRowNumber); }

    // The key columns of a table the result record set reads, "a;b" (its OnGetKeyList): of the
    // database and owner the server named for it, else of those its name gives (split by the
    // server's dialect); a missing catalog is the current one.
    std::string KeyFieldNames(const TCRTableInfo& table);
    // The record set of the statement's open result; null before the first execution.
    TCRRecordSet* ResultRecordSet() const noexcept { return FRecordSet.get(); }

    // The row of the connection's type table that describes result column `column`: the row of
    // the type the server named (datetime among the timestamp rows, money among the decimals),
    // else the one the column's type codes find (0, the placeholder, when none does). Looked up
    // anew on each call: the IRD record keeps it.
    size_t FindTypeRow(SQLUSMALLINT column) const;

    // A busy call begins (the statement's lock held, or the call exclusive): from here on
    // SQLCancel reaches it.
    void BeginCall() noexcept { FCallRunning.store(true, std::memory_order_release); }
    // The session gate's limit for this statement's calls (TODBCConnection::AwaitSession): its
    // query time-out, and its cancel, which SQLCancel sets and wakes.
    TSessionGate SessionGate() const noexcept {
        return {.TimeoutSeconds = static_cast<int32_t>(std::min<SQLULEN>(FQueryTimeout, INT32_MAX)),
                .Stop = &FCancelled};
    }
    // The busy call ends: once this returns no SQLCancel reaches it any more (one acting on it
    // is waited for, so that nothing it does, such as an attention, comes after the call), and
    // its cancel request is dropped: no later call meets it.
    void EndCall() noexcept {
        FCallRunning.store(false, std::memory_order_seq_cst);
        if (FCancelsActing.load(std::memory_order_seq_cst) != 0) [[unlikely]] {
            WaitForCancels();
        }
        FCancelled.store(false, std::memory_order_relaxed);
    }
    // The test hook's call at `point` of a busy call (see SetBusyCallHook).
    void PassBusyCallPoint(TBusyCallPoint point) const {
        if (const TBusyCallHook hook = detail::BusyCallHook.load(std::memory_order_acquire)) [[unlikely]] {
            hook(FStatement.Handle(), point);
        }
    }

private:
    // SQL_ATTR_APP_ROW_DESC (row) or SQL_ATTR_APP_PARAM_DESC: value names the descriptor to use.
    void SetAppDescriptor(bool row, SQLPOINTER value);
    // The state check of the calls on a cursor: HY010 in the data-at-execution states and before
    // execution, 24000 without an open cursor (posted); else true.
    bool CheckCursorCallState();
    uint64_t BoundBookmark(size_t rowInSet) const;
    // A value the application bound for a column of a row it adds or updates.
    struct TSentColumn {
        TCRFieldDesc* Field = nullptr;
        TVariant Value;
        TDataType DataType = TDataType::dtUnknown;
    };
    // The bound values of rowset row rowInSet: every bound column whose length is not
    // SQL_COLUMN_IGNORE. False after posting the row's states when a value cannot be sent.
    bool ReadRowValues(size_t rowInSet, std::vector<TSentColumn>& sent);
    // SQL_UPDATE, SQL_DELETE and SQL_ADD of SQLSetPos and the bulk add, update and delete:
    // rows first..last of the rowset (by their bookmarks with byBookmark).
    SQLRETURN ChangeRows(SQLSMALLINT operation, bool allRows, size_t first, size_t last, bool byBookmark);
    // Runs the generated statement of kind (an int of TStatementType) for the row FRowBuffer
    // holds (its old values) and the values sent; the rows the server changed, -1 when the
    // generator had nothing to write. A statement whose condition rests on no key is kept only
    // when it changed exactly one row: the row named, or, where every column of the table is
    // compared, one of the rows alike in all of them; everyColumnCompared keeps the latter's
    // answer for the other rows of the call.
    int64_t RunRowStatement(int kind, const std::vector<TSentColumn>& sent,
                            std::optional<bool>& everyColumnCompared);
    // The last generated condition compares every column of the updating table (read from the
    // server); false when they cannot be read.
    bool ComparesEveryColumn(TCRConnection& core, const TDASQLGenerator& generator);
    // Runs the UPDATE or DELETE `statement` (its markers filled by `fill`) under the row limit
    // `limit` (0: none) in one batch that keeps its change only when it changed exactly one row,
    // in the application's transaction mode; the session's own row limit comes back. The rows
    // it changed.
    int64_t RunCheckedWrite(TCRConnection& core, const std::string& statement,
                            const std::function<void(TCRCommand&)>& fill, int64_t limit);
    // The cached row number n takes the values sent; FRowBuffer holds it afterwards.
    void UpdateCachedRow(uint64_t n, const std::vector<TSentColumn>& sent);
    // A new cached row after the last one from the values sent (and the identity the server
    // gave it); its number, which is its bookmark.
    uint64_t AddCachedRow(const std::vector<TSentColumn>& sent, const TVariant& identity);
    // The cached row n as the server holds it (defaults, the row version), read by its key;
    // left as it is when the result has no key.
    void RefreshCachedRow(uint64_t n);
    // Deleted through this cursor, or (keyset-driven, dynamic) no longer returned by the server.
    bool RowDeleted(uint64_t n) const noexcept {
        return n >= 1 && ((n <= FDeletedRows.size() && FDeletedRows[n - 1]) ||
                          (FSmartFetch && FSmartFetch->Status(n - 1) == TFetchedStatus::fsDeleted));
    }
    // A keyset-driven or dynamic cursor reads row n's columns (with those of the unread rows
    // around it) unless it has them; true when it read them now.
    bool TouchRow(uint64_t n);
    // Opens the statement's query as a keyset-driven or dynamic cursor; false (the record set
    // closed) when the query cannot be read by key.
    bool OpenKeyset();
    // Makes FColumns again from the ARD in use when it changed since they were made (or
    // another descriptor is in use); the plans built from them are then made again too.
    void SyncBindings();
    // Precision and scale of a SQL_C_NUMERIC target of column `column`: from its ARD record
    // when that record is a numeric one; -1 (the column's own) otherwise.
    void NumericTarget(SQLUSMALLINT column, int16_t& precision, int16_t& scale) const;
    // SQLGetData's SQL_ARD_TYPE: the type of the column's ARD record; false after posting
    // 07009 when there is none.
    bool ArdTargetType(SQLUSMALLINT column, SQLSMALLINT& cType);
    // Where a parameter set's value and length/indicator are.
    struct TParamAddress {
        uint8_t* Data = nullptr;
        SQLLEN* Indicator = nullptr;
        SQLLEN* OctetLength = nullptr;
    };
    // A value awaited at execution: its parameter set and index, and what was sent.
    struct TDataAtExec {
        size_t Set = 0;
        size_t Param = 0;
        bool IsNull = false;
        std::string Bytes;
    };
    TParamAddress ParamAddress(const TParamBinding& binding, size_t set) const;
    // Where a bound column's value of rowset row rowInSet is (as SQLFetch writes it).
    TParamAddress ColumnAddress(const TColumnBinding& binding, size_t rowInSet) const;
    // The columns of rows first..last bound for data at execution; true (state ssNeedColumnData,
    // the operation kept in FPendingRows) when there are any.
    bool StartColumnExchange(SQLSMALLINT operation, bool allRows, size_t first, size_t last, bool byBookmark);
    // The binding a value awaited at execution is read with: its parameter's, or for a column of
    // SQLSetPos and SQLBulkOperations, the column's C type and the column's own SQL type.
    TParamBinding ExchangeBinding(const TDataAtExec& item) const;
    // Collects the values awaited at execution; true (state ssNeedParamData) when there are any.
    bool StartDataExchange(size_t sets);
    const TDataAtExec* FindSentValue(size_t set, size_t index) const;
    void EndDataExchange() noexcept;
    void EnsureRecordSet();
    // How the values of one parameter set were taken: all of them, one refused (its diagnostic
    // posted against the set), or a parameter not bound at all (07002, which no set escapes).
    enum class TSetValues : uint8_t { svTaken, svRefused, svUnbound };
    // The sets of one execution of a parameter array: processed (ignored ones are not, queued
    // ones only once they run), taken to run (queued ones included) and refused for a value
    // their declared type cannot take.
    struct TSetTally {
        size_t Processed = 0;
        size_t Ran = 0;
        size_t Refused = 0;
    };
    // Gives the command's parameters the values of set.
    TSetValues TransferParams(size_t set);
    // Writes the output values and the return status of the set that ran into their buffers.
    void ReturnOutputParams(size_t set);
    // The parameters of the text: its markers, the return-value marker included.
    size_t ParamCount() const;
    // Gives a NUMERIC parameter the precision and scale its binding declares.
    static void DeclareNumeric(TParamDesc& param, const TParamBinding& binding, TDataType dataType);
    // Whether a date or timestamp lies within the range of the type the server will get it as.
    bool FitsWireType(const TVariant& value, TDataType dataType) const;
    bool ReadParamValue(const TParamBinding& binding, size_t set, size_t index, TVariant& value,
                        TDataType& dataType);
    // The value of an application buffer (data, length as its indicator or octet length give
    // it) as binding's C and SQL types read it; sent: the bytes came through SQLPutData. Posts
    // its states against (row, number); false when the value cannot be sent.
    bool ReadCValueAs(const TParamBinding& binding, const uint8_t* data, SQLLEN length, bool sent, int64_t row,
                      int32_t paramNumber, TVariant& value, TDataType& dataType);
    void RunOnce();
    // The cursor's own state (buffers, plans, positions, the open result's flags) back to
    // none; the record set is left as it is.
    void ClearCursorState() noexcept;
    // The ASE record set when the statement reads the server's results one by one.
    TTDS5RecordSet* ServerResults() const;
    // Reads away the results of the answer still pending after the current one (their errors
    // are dropped): the connection is free for the next request.
    void DiscardFurtherResults() noexcept;
    // The server's name of a column's type; empty for a result made in memory.
    std::string ServerTypeName(SQLUSMALLINT column) const;
    // What SQLDescribeCol and SQLColAttribute report of a result column's type and sizes:
    // worked out when asked, from the column's descriptor and the connection's size rules.
    struct TColumnShape {
        SQLSMALLINT SqlType = 0;
        SQLULEN Size = 0;          // column size
        SQLSMALLINT Digits = 0;    // decimal digits
        SQLSMALLINT Nullable = SQL_NULLABLE;
        bool Unsigned = true;
        SQLLEN Octet = 0;          // transfer octet length
        SQLLEN Display = 0;
        SQLINTEGER Radix = 0;
    };
    TColumnShape ShapeOf(SQLUSMALLINT column) const;
    // The connection's type row that describes a result column, as its IRD record keeps it.
    const TODBCTypeInfo& TypeRowOf(SQLUSMALLINT column) const;
    // The result's columns changed: the IRD's records, and the type rows they kept, go.
    void ForgetResultColumns() noexcept;
    // A part of the name of the table a result column comes from (SQL_DESC_TABLE_NAME,
    // SQL_DESC_BASE_TABLE_NAME, SQL_DESC_SCHEMA_NAME or SQL_DESC_CATALOG_NAME); empty for a
    // column without table information (an expression, a result made in memory).
    std::string TableNamePart(SQLUSMALLINT column, SQLUSMALLINT field);
    // The row count of the result just opened: its DONE's count, -1 without one.
    int64_t OpenedResultCount() const;
    // ODBC counts columns in a SQLSMALLINT: a result just opened with more than 32,767 is
    // closed (with the answer's further results) and refused.
    void RefuseWideResult();
    // Makes the result just opened the statement's current one (columns or a count).
    void TakeOpenedResult();
    // The values of a parameter set as the command's parameters held them.
    struct TQueuedValue {
        TParamDirection Direction = TParamDirection::pdInput;
        TDataType DataType = TDataType::dtUnknown;
        int32_t Size = 0;
        int32_t Scale = 0;
        TVariant Value;
    };
    struct TQueuedSet {
        size_t Set = 0;
        std::vector<TQueuedValue> Values;  // index = the command's parameter
        bool ValuesWarned = false;         // taking its values posted a record (01S07 ...)
    };
    // A result of a parameter set that ran before the application asked for it, kept in set
    // order for the SQLMoreResults that hands it out: a result without columns (its count and
    // the messages that came with it), a result with rows read whole into a record set of its
    // own (SQLEndTran's run), the end of a set's answer (its output values and return status,
    // written into the application's buffers only then), or the place where the record set's
    // own answer takes over (a result with rows opened and not handed out yet, or the rest of
    // the answer of a set that failed).
    struct TKeptResult {
        enum class TKind : uint8_t { krCount, krRows, krSetEnd, krLive };
        TKind Kind = TKind::krCount;
        size_t Set = 0;
        int64_t Count = -1;
        std::vector<TODBCError> Messages;
        std::unique_ptr<TCRRecordSet> Rows;  // krRows: open on its result, every row stored
        TQueuedSet Outputs;      // krSetEnd
        int32_t ReturnStatus = 0;  // krSetEnd
        bool Opened = false;     // krLive: its result is open on the record set
    };
    // SQLExecute over a procedure array whose first set's first result has no rows: runs the
    // sets ahead of the application's reads, the rest of the answer of set FOpenSet first, then
    // the queued sets one after another, each answer read whole and kept (FKept), until a
    // result with rows (left open on the record set), a set that fails (its error posted on the
    // statement, the sets after it held for SQLMoreResults) or the last set. A cancel stops it:
    // HY008, and the sets not run never do.
    void RunSetsAhead();
    // A set running ahead failed (call only from a catch block): its status, its error and the
    // messages before it posted, the rest of its answer left to SQLMoreResults. counted: its
    // first result came, and the set counts as processed already.
    void NoteSetAheadFailed(bool counted, std::vector<TODBCError>& messages);
    // A queued set failed (call from its catch block): the sets after it are held for
    // SQLMoreResults, or dropped when an error ended the transaction the array runs in (a
    // lock-wait time-out or a deadlock the server answered by rolling it back): they would run
    // in a transaction the application never saw begin, or in none. Dropped sets stay
    // SQL_PARAM_UNUSED.
    void HoldQueuedSets() noexcept;
    // SQLMoreResults past the live answer: the next kept result, else the next queued set's
    // first result (RunQueuedSet); SQL_NO_DATA (cursor closed) at the end.
    SQLRETURN PresentKept();
    // Hands out the record set's next result of the live answer; at its end, its set's output
    // values and what follows it.
    SQLRETURN PresentLive();
    // SQLMoreResults runs the next queued set and hands out its first result, one set a call:
    // a set that fails fails the call that runs it, the rest of its answer and the sets after
    // it left to the next calls. A cancel stops it: HY008, and the sets not run never do.
    SQLRETURN RunQueuedSet();
    // Runs the sets still queued (unless a failed set holds them) before the cursor closes,
    // reading their answers and the rest of the open one to their ends without keeping them;
    // writes their statuses and the sets processed when report. The first failure (or a
    // cancel, as HY008) stops the run and is returned.
    std::exception_ptr FinishParamSets(bool report) noexcept;
    // Reads the record set's current answer to its end without an attention (rows skipped):
    // the statements of the set still run.
    void ReadAnswerThrough();
    // A record set that reads the server's answers as the statement's own does (result by
    // result, the statement's cancel and query time-out), for SQLEndTran's run.
    std::unique_ptr<TCRRecordSet> MakeServerRecordSet(TCRConnection& core);
    // SQLEndTran's run: keeps the results of `reader`'s answer for SQLMoreResults as results of
    // set `set`, from its current result on (fromCurrent; `reader` open on it) or from its next
    // one: a count as it is, a result with rows read whole into the store of the record set
    // that opened it (which then stays with the kept result, the answer going on in a new
    // one), and the set's end with the output values `params` received. A failure (or a
    // cancel) reads the rest of the answer away or leaves it to the connection's conversation,
    // and passes on; what was kept before it stays.
    void KeepAnswer(TCRConnection& core, std::unique_ptr<TCRRecordSet> reader, bool fromCurrent, size_t set,
                    TCRCommand& params, std::vector<TODBCError>& messages);
    // The rest of the answer `reader` (a record set of the server's answers) holds is given up:
    // after a cancel of the call the server is asked to end it; otherwise it is read as it comes
    // (the statements of the set still run). Closes `reader`.
    void DropAnswer(TCRRecordSet& reader) noexcept;
    // A kept result of set `set` after the others, with the messages read since the last one.
    TKeptResult& KeepResult(TKeptResult::TKind kind, size_t set, std::vector<TODBCError>& messages);
    // Makes `recordSet` the one SQLCancel reaches beside the statement's own (a catalog call's,
    // a record set of SQLEndTran's run); null: none.
    void ReadAside(TCRRecordSet* recordSet) noexcept;
    // SQLMoreResults hands out a result with rows SQLEndTran kept: its record set becomes the
    // one the cursor reads, the statement's own waiting in FHomeRecordSet.
    void PresentKeptRows(std::unique_ptr<TCRRecordSet> rows);
    // The statement's own record set back in FRecordSet (the kept result it gave way to goes);
    // nothing when none waits.
    void ReturnHomeRecordSet() noexcept;
    // The record set of the statement's text, parameters and answer: FRecordSet, or the one
    // waiting while a kept result's is read.
    TCRRecordSet* HomeRecordSet() const noexcept {
        return FHomeRecordSet ? FHomeRecordSet.get() : FRecordSet.get();
    }
    // Parameter sets of an array over a statement with results, after the one that ran: their
    // values are read now (the application may change its buffers once the call returns) and
    // kept until SQLMoreResults runs them; until then each is SQL_PARAM_UNUSED and not counted
    // as processed. A set that cannot be read is SQL_PARAM_ERROR and the others still queue;
    // false (the sets from that one on unused) when a parameter is unbound.
    bool QueueParamSets(size_t first, size_t sets, TSetTally& tally);
    // A queued set has run (or failed): its status, and the sets processed count it.
    void NoteQueuedSetRan(size_t set, SQLUSMALLINT status);
    // The status of a set of the execution, written once the set ran. The application may have
    // bound a smaller array since (before new text, or SQLExecute again, ends the results): a
    // set past the array it has now is not written.
    void MarkSet(size_t set, SQLUSMALLINT status) noexcept;
    // The status of a set taken to run: SQL_PARAM_SUCCESS_WITH_INFO when the statement holds more
    // than `records` diagnostic records (its values, run or output posted some), else success.
    SQLUSMALLINT SuccessStatus(size_t records) const;
    // The end of an execution of a parameter array: sets refused beside sets that ran make the
    // call SQL_SUCCESS_WITH_INFO, whatever the refused sets' states.
    void EndParamSets(const TSetTally& tally);
    // The command's parameters as they are (directions, types, values), as set `set`'s; and
    // the command's parameters set back to such a capture.
    TQueuedSet CaptureParams(size_t set) const;
    void RestoreParams(const TQueuedSet& captured);
    static TQueuedSet CaptureParams(size_t set, TCRCommand& command);
    static void RestoreParams(const TQueuedSet& captured, TCRCommand& command);
    // A DML statement with input parameters only runs its parameter sets as one batch.
    bool CanRunAsBatch() const;
    void ExecuteBatch(size_t sets);
    bool FetchOneRow();
    // A one-row forward SQLFetch of a row the store holds already, in one step under the fetch
    // lock; false when the row has to be read (nothing changed: the caller fetches as usual).
    bool FetchStagedRow(SQLUSMALLINT* statuses, size_t& errors, bool& warnings);
    // FetchNext's one step, once its inline checks passed: what Fetch would do for that rowset.
    [[gnu::noinline]] SQLRETURN FetchNextStaged();
    // A fetch whose rows threw: rethrows, or closes the cursor with HY008 when SQLCancel
    // interrupted it. Call only from a catch block.
    SQLRETURN FetchFailed();
    // SQLCancel from another thread interrupted the call: the cursor closes (the rest of the
    // answer read away, the parameter sets not run yet dropped: they never run), and HY008 is
    // the answer.
    SQLRETURN CloseCancelled();
    // The return code of a fetch that delivered rows: SQL_ERROR when every row failed.
    SQLRETURN FetchedReturn(bool allFailed, bool withInfo) const noexcept;
    // Column 0 bound (a bookmark), which needs bookmarks on.
    bool BookmarkBound() const noexcept {
        return !FColumns.empty() && (FColumns[0].Data != nullptr || FColumns[0].Indicator != nullptr);
    }
    const TFieldDesc& Column(SQLUSMALLINT column) const;
    // FRowBuffer for the open result: the spare one when it has the size, else a new one.
    void TakeRowBuffer();
    // Converts the current row's column into cType; posts per-row states with row/column.
    TSQLState ConvertColumn(SQLUSMALLINT column, int16_t cType, TTargetValue& target);
    TSQLState WriteBound(size_t rowInSet, int64_t rowNumber);
    // The states the plan's last row left, on the statement for row rowNumber.
    void PostPlanFailures(int64_t rowNumber);
    // The bookmark of row rowNumber into the bound column 0.
    TSQLState WriteBookmark(size_t rowInSet, int64_t rowNumber, SQLLEN offset);
    // A scrollable result: reads rows until row n is there; false when the result has fewer.
    bool ReachRow(uint64_t n);
    // Makes row n (already read) the record the buffer holds.
    void LoadRow(uint64_t n);
    // The first row of the rowset the orientation names; 0 before the start, UINT64_MAX after
    // the end; 01S06 posted where the rowset was moved to the first row.
    uint64_t ScrollTarget(SQLSMALLINT orientation, SQLLEN offset, size_t rowset);
    // Whether the store holds rows not yet delivered (the first block, read when the statement
    // ran, or rows read in for another statement's request).
    bool StoreHasUnreadRows() const;
    // Whether the next rows of a forward-only rowset of `rowset` rows come by direct fetch:
    // never while the store holds unread rows; the first time the store is empty settles the
    // result's path (direct when a bound column goes direct and the rowset is large enough);
    // a direct result goes to the store for good when a rowset does not fit one block.
    bool ChooseDirectFetch(size_t rowset);
    // Rows [fetched, rowset) of a forward-only rowset by one direct read: the record set writes
    // the direct columns during the read; the other bound columns and the row statuses follow
    // row by row; `fetched` grows by the rows read.
    void FetchDirect(size_t rowset, size_t& fetched, size_t& errors, bool& warnings);
    // Fills the rowset from row `start` of a scrollable result; rows delivered and per-row states.
    SQLRETURN FetchRowset(SQLSMALLINT orientation, SQLLEN offset, size_t rowset, size_t& fetched, size_t& errors,
                          bool& warnings);
    // The blob of the current row's column when its value goes to cType (resolved) as its
    // stored bytes, else nullptr (NULL, or a conversion on the way).
    const TBlob* StreamedBlob(SQLUSMALLINT column, int16_t cType);
    // SQLGetData with every check of the statement's state and the arguments.
    [[gnu::noinline]] SQLRETURN GetDataChecked(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                               SQLLEN bufferLength, SQLLEN* strLenOrInd);
    // SQLGetData of a value on its direct route; false when the route has no routine or the
    // value needs the general path.
    bool GetDataDirect(const TTransferPlan::TGetDataRoute& route, SQLUSMALLINT column, SQLSMALLINT cType,
                       SQLPOINTER target, SQLLEN bufferLength, SQLLEN* strLenOrInd);
    // The return code of a call GetDataDirect handled: its worst state on the statement.
    SQLRETURN GetDataDirectReturn() const noexcept {
        const TSQLState highest = FStatement.HighestState();
        return highest > TSQLState::ss02000 ? SQL_ERROR : SQLStateToReturnCode(highest);
    }
    // SQLGetData of the current row's bookmark (column 0), read whole in one call.
    [[gnu::noinline]] SQLRETURN GetBookmarkData(SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                                                SQLLEN* strLenOrInd);
    // SQLGetData of a column through its converted and kept value (no direct route, or the
    // next piece of a value). Out of line: the call per cell on a direct route stays small.
    [[gnu::noinline]] SQLRETURN GetDataGeneral(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                               SQLLEN bufferLength, SQLLEN* strLenOrInd);
    // SQLGetData of the streamed output parameter SQLParamData named.
    SQLRETURN GetStreamedParam(SQLUSMALLINT number, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                               SQLLEN* strLenOrInd);
    void FailIfCancelled();
    // Whether SQLCancel asked the running call to stop.
    bool CancelRequested() const noexcept { return FCancelled.load(std::memory_order_acquire); }
    // SQLCancel while a busy call runs: asks that call to stop (FCancelled, which its record
    // set's reads look at, and the command's attention while it executes or reads rows for
    // it); nothing when the call ended meanwhile.
    void CancelRunningCall();
    // EndCall's wait for the SQLCancels acting on the call that ends.
    [[gnu::noinline]] void WaitForCancels() noexcept;
    int32_t OdbcVersion() const;

    friend class TBusyCall;  // takes FCallLock
    TODBCStatement& FStatement;
    std::unique_ptr<TCRRecordSet> FRecordSet;
    // FRecordSet as the server's record set it is (EnsureRecordSet); null for a result made in
    // memory and without a record set.
    TTDS5RecordSet* FServerRecordSet = nullptr;
    // The answer DiscardFurtherResults last found whole and read to its end (0: none).
    uint64_t FSettledAnswer = 0;
    std::unique_ptr<TCRRecordSet> FCatalogRecordSet;  // closed between catalog calls
    std::string FText;
    // What SetText found in FText (Valid: that text was taken whole): its server text and kind.
    struct TTextAnalysis {
        bool Valid = false;
        bool Scanned = false;  // its escapes were translated
        bool IsQuery = false;
        bool Describable = false;
        bool IsDML = false;
        bool HasReturnValue = false;
        std::string Text;
    } FAnalysis;
    bool FIsDML = false;
    bool FIsQuery = false;
    // A SELECT without FROM (`select 1`, `select ?`): described before it runs as a query is,
    // unless it only assigns variables; prepared as the statement kind says.
    bool FDescribable = false;
    bool FHasReturnValue = false;
    bool FHasResult = false;
    bool FLocalResult = false;  // FRecordSet holds a result made in memory
    bool FFromPrepare = false;  // the text came through SQLPrepare: the server may prepare it
    bool FDescribed = false;  // a prepared query's columns were read before it ran
    bool FRowLoaded = false;
    bool FEndReached = false;
    // The last forward fetch delivered a whole rowset: the next one may find its rowset in the
    // store already and take only the fetch lock (see Fetch). A hint, checked under that lock.
    bool FRowsStagedAhead = false;
    // The error that ended a rowset after some of its rows were delivered: that SQLFetch
    // returns the rows, the next one this error.
    std::exception_ptr FFetchError;
    uint64_t FRowNumber = 0;  // 1-based number of the current row; 0 before the first
    TRecBuf FRowBuffer;
    size_t FRowBufferSize = 0;
    // The row buffer of the cursor closed last, kept for the next one of its size (TakeRowBuffer).
    TRecBuf FSpareRowBuffer;
    size_t FSpareRowBufferSize = 0;
    // The bound columns as the ARD's records give them (index = column number, 0 the
    // bookmark), made from the ARD when its generation (FBindingsGeneration) changes.
    std::vector<TColumnBinding> FColumns;
    uint64_t FBindingsGeneration = 0;
    // The bound columns' routines for the current result; made again after a new result,
    // a binding change or another bind type.
    TTransferPlan FPlan;
    // Direct fetch of the open result (see ChooseDirectFetch): allowed for a forward-only result
    // of one parameter set without bookmarks; its path, and the plan of its direct columns,
    // made together with FPlan.
    enum class TFetchPath : uint8_t { fpUndecided, fpDirect, fpStore };
    bool FDirectAllowed = false;
    bool FSingleParamSet = true;
    // A parameter array over a statement with results gives each set's results in set order
    // (SQL_PAS_BATCH): the set whose results are open, and the sets still to run with the
    // parameter values read for them at execution.
    size_t FOpenSet = 0;
    std::deque<TQueuedSet> FQueuedSets;
    // Results of sets that ran ahead, in the order SQLMoreResults hands them out; the result
    // handed out is the record set's current one (FLiveCurrent) or a kept one. A set that
    // failed holds the queued sets after it (FQueueHeld): only SQLMoreResults runs them.
    std::deque<TKeptResult> FKept;
    bool FLiveCurrent = true;
    bool FQueueHeld = false;
    // The connection's transaction ends with an error when the array's execution began (see
    // HoldQueuedSets).
    uint32_t FErrorEndsAtExecution = 0;
    // SQLEndTran read the rest of the record set's answer (its rows into the store, the rest
    // kept): the next result comes from FKept.
    bool FLiveRead = false;
    // While SQLMoreResults hands out a result with rows that SQLEndTran kept in a record set of
    // its own (FRecordSet then), the statement's own record set waits here; null otherwise.
    std::unique_ptr<TCRRecordSet> FHomeRecordSet;
    // The return status a kept set's end hands out in place of the command's.
    std::optional<int32_t> FKeptReturnStatus;
    size_t FSetsProcessed = 0;  // what SQL_ATTR_PARAMS_PROCESSED_PTR says of the execution
    TFetchPath FFetchPath = TFetchPath::fpUndecided;
    TDirectFetchPlan FDirectPlan;
    // The rows of a direct read written column by column that are written again one by one
    // (one byte a row of the rowset; kept between reads).
    std::vector<uint8_t> FRedoRows;
    TParamBindings FParams{FStatement};  // index = parameter number - 1
    // Piecewise SQLGetData: the column whose value is being read, its value in the target
    // form, and how much of it was handed out.
    int32_t FGetDataColumn = 0;
    int16_t FGetDataCType = 0;
    TTargetValue FGetDataValue;
    size_t FGetDataOffset = 0;
    bool FGetDataDone = false;
    // The column's value is read piece by piece from its blob in the row (StreamedBlob), not
    // from FGetDataValue.
    bool FGetDataFromBlob = false;
    // Attributes kept by the statement itself.
    SQLULEN FMaxRows = 0;
    SQLULEN FMaxLength = 0;
    SQLULEN FQueryTimeout = 0;
    SQLULEN FNoScan = SQL_NOSCAN_OFF;
    SQLULEN FRetrieveData = SQL_RD_ON;
    bool FMetadataId = false;  // copied from the connection when the statement is made
    // Cursor kind and bookmarks. A static cursor keeps the result's rows; its bookmark of a
    // row is the row's number in the result, so a bookmark never passes to another row and
    // finding a row costs one index into FRowItems. Forward-only results use the same numbers.
    SQLULEN FCursorType = SQL_CURSOR_FORWARD_ONLY;
    SQLULEN FUseBookmarks = SQL_UB_OFF;
    SQLPOINTER FFetchBookmark = nullptr;
    bool FScrollable = false;             // the open result was executed as a static cursor
    std::vector<TItemHeader*> FRowItems;  // its rows read so far; index = row number - 1
    // A keyset-driven cursor: the generator of its key and data statements and its rows read
    // by key (null for other cursors). Both work on FRecordSet and are dropped with its result.
    std::unique_ptr<TDASQLGenerator> FKeysetGenerator;
    std::unique_ptr<TCRSmartFetch> FSmartFetch;
    // Rows deleted through SQLSetPos or SQLBulkOperations (index = row number - 1): they stay
    // numbered, and fetch reports them SQL_ROW_DELETED.
    std::vector<bool> FDeletedRows;
    uint64_t FRowsetStart = 0;            // first row of the current rowset; 0 before the start
    size_t FRowsetSize = 0;               // the rowset size of the fetch that placed FRowsetStart
    size_t FRowsetRows = 0;               // rows the last fetch delivered into the rowset
    bool FAfterEnd = false;               // the cursor stands after the last row
    bool FStoreMoved = false;             // the store's current row is not the last one read
    // Streamed output parameters of the last run (indexes), the one SQLParamData named last
    // (-1 before the first) and the state the statement returns to after the last.
    std::vector<size_t> FStreams;
    int64_t FStreamIndex = -1;
    TStatementState FStateAfterStreams{};  // set whenever streams wait
    std::vector<TDataAtExec> FExchange;
    // The values FExchange awaits are columns of rowset rows (Set the row, Param the column
    // number) for the SQLSetPos or SQLBulkOperations call kept here.
    bool FColumnExchange = false;
    struct TPendingRows {
        SQLSMALLINT Operation = 0;
        bool AllRows = false;
        size_t First = 0;
        size_t Last = 0;
        bool ByBookmark = false;
    } FPendingRows;
    int64_t FExchangeIndex = -1;     // the value SQLParamData named last; -1 before the first
    bool FPutAllowed = false;        // a named value may take SQLPutData
    bool FExchangeComplete = false;  // every awaited value arrived; Execute runs with them
    // SQLCancel and the busy call it reaches, which ends with HY008 (or completes, when it
    // was about to) and cleans up itself. FCallRunning: a busy call runs (BeginCall to
    // EndCall). FCancelled: SQLCancel asked that call to stop; set only while it runs, dropped
    // when it ends, and handed to the record set's reads (TCRRecordSet::SetCallCancel).
    // FCancelsActing: the SQLCancels acting on the running call, which EndCall waits for.
    // Cancel raises FCancelsActing before it reads FCallRunning, EndCall clears FCallRunning
    // before it reads FCancelsActing (both sequentially consistent): either the cancel finds
    // the call ended, or the call's end waits for the cancel.
    std::atomic<bool> FCallRunning{false};
    std::atomic<bool> FCancelled{false};
    std::atomic<uint32_t> FCancelsActing{0};
    // Guards FRecordSet, FHomeRecordSet and FSideReading being set against Cancel reading them.
    // A record set is published under it with its command made, so that Cancel, which only
    // looks at an existing command, never makes one beside the record set's own thread.
    std::mutex FCancelLock;
    TCRRecordSet* FSideReading = nullptr;  // ReadAside; under FCancelLock
    // The statement's own lock: held by every busy call for its whole run, and by Cancel while
    // it acts on a statement no call runs on. Cancel only tries it, so that "is a call running"
    // and what it does about it are one step. Taken before any lock of the connection. A busy
    // call of the thread the statement is parked with (THandlePin) does not take it; Cancel
    // sees such a call through its THandleExclusion, which also sends that thread's next calls
    // here until Cancel is done.
    std::mutex FCallLock;
};

// One busy call on a statement, from HoldForCall to the end of its frame: the statement's lock
// (none for an exclusive call), the call counted as running for SQLCancel, and the test hook's
// two points. Inline whole: every SQLFetch and SQLGetData makes one.
class [[nodiscard]] TBusyCall {
public:
    [[gnu::always_inline]] TBusyCall(TStatementEngine& engine, bool exclusive)
        : FEngine(engine), FLock(exclusive ? nullptr : &engine.FCallLock) {
        if (FLock != nullptr) {
            FLock->lock();
        }
        FEngine.BeginCall();
        FEngine.PassBusyCallPoint(TBusyCallPoint::bcBegin);
    }
    // The call ends before the statement's lock goes: the next call cannot begin while a
    // cancel still acts on this one.
    [[gnu::always_inline]] ~TBusyCall() {
        FEngine.PassBusyCallPoint(TBusyCallPoint::bcEnd);
        FEngine.EndCall();
        if (FLock != nullptr) {
            FLock->unlock();
        }
    }
    TBusyCall(const TBusyCall&) = delete;
    TBusyCall& operator=(const TBusyCall&) = delete;

private:
    TStatementEngine& FEngine;
    std::mutex* const FLock;  // the statement's lock, held for the call; null: not taken
};

// Inline: every SQLFetch and SQLGetData starts here (through TODBCStatement::HoldForCall), and
// mostly takes no lock.
[[gnu::always_inline]] inline TBusyCall TStatementEngine::HoldForCall(bool exclusive) {
    return TBusyCall(*this, exclusive);
}

[[gnu::always_inline]] inline TBusyCall TODBCStatement::HoldForCall(bool exclusive) {
    return Engine().HoldForCall(exclusive);
}

// Inline in GetData's common way and in GetDataChecked.
[[gnu::always_inline]] inline bool TStatementEngine::GetDataDirect(const TTransferPlan::TGetDataRoute& route,
                                                                   SQLUSMALLINT column, SQLSMALLINT cType,
                                                                   SQLPOINTER target, SQLLEN bufferLength,
                                                                   SQLLEN* strLenOrInd) {
    // A value whose routine moves the record bytes straight into the buffer: no variant, no
    // kept copy; the value is read whole at once. Text goes this way only when it fits whole:
    // a cut value takes the general path, which keeps it for the next pieces.
    if (route.Direct == nullptr) {
        return false;
    }
    // No column counts as handed out until this one is: a routine that throws (a value the
    // store cannot read) or fails leaves the next call to read the column afresh.
    FGetDataColumn = 0;
    TSQLState state = TSQLState::ssSuccess;
    const uint8_t* const record = FRowBuffer.get();
    if (record[route.NullOffset] == 1) {
        if (strLenOrInd != nullptr) {
            StoreLen(strLenOrInd, SQL_NULL_DATA);
        } else {
            state = TSQLState::ss22002;
        }
    } else {
        uint16_t valueLength = 0;
        if (route.HasValueLen) {
            std::memcpy(&valueLength, record + route.LengthOffset, sizeof(valueLength));
        }
        state = route.Direct(record + route.DataOffset, valueLength, target, bufferLength, strLenOrInd);
        if (state == TSQLState::ss01004) {
            return false;
        }
    }
    if (state > TSQLState::ss02000) {
        FStatement.AddError(static_cast<int64_t>(FRowNumber), column, state, {});
        return true;
    }
    FGetDataColumn = column;
    FGetDataCType = cType;
    FGetDataOffset = 0;
    FGetDataDone = true;
    return true;
}

[[gnu::always_inline]] inline SQLRETURN TStatementEngine::GetData(SQLUSMALLINT column, SQLSMALLINT cType,
                                                                   SQLPOINTER target, SQLLEN bufferLength,
                                                                   SQLLEN* strLenOrInd) {
    // A statement positioned on a row (no other state passes GetDataChecked's checks of the
    // state and the result), a whole value not handed out in pieces yet, and a route found on
    // an earlier row of this result (so the column is one of the result's and cType a type of
    // its own, not SQL_ARD_TYPE).
    if (FStatement.State() == TStatementState::ssFetching && FRowLoaded && FHasResult && bufferLength >= 0 &&
        (FGetDataColumn != column || FGetDataCType != cType)) [[likely]] {
        if (const TTransferPlan::TGetDataRoute* route = FPlan.KnownGetDataRoute(column, cType)) [[likely]] {
            if (GetDataDirect(*route, column, cType, target, bufferLength, strLenOrInd)) [[likely]] {
                return GetDataDirectReturn();
            }
            return GetDataGeneral(column, cType, target, bufferLength, strLenOrInd);
        }
    }
    return GetDataChecked(column, cType, target, bufferLength, strLenOrInd);
}

[[gnu::always_inline]] inline SQLRETURN TStatementEngine::FetchNext() {
    // Fetch's checks folded into a few compares: a forward rowset taken whole last time, an open
    // result (nothing else is ssFetching with one), the ARD the bindings were taken from at its
    // generation then (generations are unique across descriptors, so another ARD differs), one
    // row a rowset and no error kept for this fetch. The bind type and offset are read per row.
    if (FRowsStagedAhead && FStatement.State() == TStatementState::ssFetching && FHasResult) [[likely]] {
        const TODBCDescriptors& ard = *FStatement.ARD();
        if (ard.Generation() == FBindingsGeneration && ard.ArraySize <= 1 && !FFetchError) [[likely]] {
            return FetchNextStaged();
        }
    }
    return Fetch(SQL_FETCH_NEXT, 0);
}

}  // namespace halvik
