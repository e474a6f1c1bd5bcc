#pragma once

// The ASE command and record set over the TDS 5.0 engine.
//
// TTDS5Command runs one statement: a plain text as a language request (each `?` marker
// becomes a named parameter @1, @2 ...), a prepared statement as a dynamic one (create proc
// dynN, execute, deallocate), and a procedure call ({?=call p(?,?)}, exec p ?, ?) as one RPC
// whose return status and output parameters come back into the parameters. It keeps the
// connection in step: a command that finds another statement's answer still pending reads
// that answer into its owner's buffer first (or, with property 46, runs on a spare
// connection), an unread answer is drained before the next request, and a time-out or
// cancel sends one attention and discards the rest of the answer.
//
// TTDS5RecordSet describes the result's columns (data type, length, scale, flags and database
// type code of every ASE type) and fills its record buffers straight from the received cells
// through a per-column store plan made once per result.
//
// With property 92 (asynchronous) on, a command that is not a record set's sends its request
// and returns; a worker thread (TSqlThreadWrapper) waits for the answer, reads it to its end
// and ends the execution there: the after-execute handler learns the outcome, and an error
// the worker met goes to the connection's error handler. A record set's command always waits
// in the caller's thread; with property 92 its record set reads under the command's lock and
// fetches all rows on a worker of its own (see TTDS5RecordSet).
//
// Threads: one thread works on a command; BreakExec may be called from another thread. In
// asynchronous mode the worker holds the protocol's lock and the command's lock while it
// reads; BreakExec stops a running wait (an attention ends the answer) and returns after the
// worker has ended.
//
// Lock order: the protocol's lock, the command's lock, the record set's fetch lock, the string
// heap's lock.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "tds/SqlThreadWrapper.h"
#include "tds/Tds5CommandContext.h"

namespace halvik {

class TASEConnection;
class TTDS5RecordSet;

// Command property ids of the SQL family.
inline constexpr int32_t propCommandOption44 = 44;
// Record-set option 43 (a member of the command, see TTDS5Command::Option43) and the SQL-family
// record set's own flag 45 (stored only).
inline constexpr int32_t propSqlOption43 = 43;
inline constexpr int32_t propRSOption45 = 45;

// The internal data type of a TDS type code (0 when it has none).
TDataType TdsTypeToDataType(uint8_t tdsType, int32_t userType);
// The TDS type and user type a parameter of an internal data type is sent as.
uint8_t DataTypeToTdsType(TDataType dataType);
int32_t DataTypeToUserType(TDataType dataType);
// The type a parameter of TDS type `tdsType` (and `userType`) travels as to a server that
// granted what `protocol` records at login: the type itself when granted, else its fallback
// (BIGDATETIME -> DATETIME, BIGTIME -> TIME -> DATETIME, DATE -> DATETIME, the unsigned
// integers -> the next wider signed type or NUMERIC, LONGCHAR and LONGBINARY -> TEXT and IMAGE
// for an input, VARCHAR and VARBINARY (255 bytes) for an output, which TEXT and IMAGE cannot
// be); userType follows. A null protocol grants everything.
uint8_t GrantedParamType(uint8_t tdsType, int32_t& userType, const TTDS5Protocol* protocol, bool output = false);
// Whether a TDS type code is one of the money kinds (MONEY, SMALLMONEY, MONEYN).
bool IsMoneyTds(uint8_t tdsType);
// The ASE database type code of a described field.
uint16_t GetDBTypeCode(TDataType dataType, uint16_t subType, bool isLob, bool isFixed, bool isRowVersion,
                       int32_t length);

// Inputs of one column description beyond the column format.
struct TColumnDescribeOptions {
    int32_t UniCharSize = 2;
    bool UseUnicode = false;
    bool InlineStrings = true;
    bool AllowFixedTypes = false;
    bool NumericAsBCD = false;
    bool NumericAsFullBCD = false;
    bool Option44 = false;
    int32_t MaxCharSize = 3;
    bool ServerIsUtf8 = true;
    // Finds the fetch converter a mapping rule names for the column; null: no rules apply.
    TCRRecordSet* RecordSet = nullptr;

    bool operator==(const TColumnDescribeOptions&) const = default;
};

// How one column was described (for the record set's store plan and the tests).
struct TColumnDescription {
    TDataType DataType = TDataType::dtUnknown;
    uint16_t SubType = 0;
    int32_t Length = 0;
    int32_t Scale = 0;
    bool Required = false;
    bool Nullable = true;
    bool ReadOnly = true;
    bool Hidden = false;
    bool Key = false;
    bool Identity = false;
    bool RowVersion = false;
    bool Fixed = false;
    bool IsLob = false;
    uint16_t DBType = 0;
    int32_t DBLength = 0;
    int32_t DBScale = 0;
    // The server's name of the column's type ("int", "unsigned smallint", "smalldatetime",
    // "univarchar", ...; empty when unknown).
    std::string_view TypeName;
};
// The server's name of a column format's type.
std::string_view AseTypeName(const TTDSFieldInfo& column);
TColumnDescription DescribeColumn(const TTDSFieldInfo& column, const TColumnDescribeOptions& options);

class TTDS5Command : public TCRCommand {
    class TTimeoutWatch;

public:
    // The most parameter rows one statement of a parameter-array batch carries.
    static constexpr int32_t MaxBatchCount = 10;

    TTDS5Command();
    ~TTDS5Command() override;

    // A procedure call travels as the language request it is written as, never as an RPC
    // (the metadata kinds' catalog texts).
    bool LanguageOnly = false;

    TSQLParserClass GetParserClass() const override;
    // ASE reads every '?' outside literals, comments and quoted names as a marker.
    bool IsEveryQuestionMarker() const override { return true; }
    // The TDS type a parameter of dataType travels as on this command's connection (what the
    // server granted at login decides, see GrantedParamType).
    uint8_t ParamWireType(TDataType dataType) const;
    std::unique_ptr<TSQLInfo> CreateSQLInfo() override;
    bool GetPrepared() override { return FPrepared; }
    void Prepare() override;
    void Unprepare() override;
    void Execute() override;
    // Discards the rest of the current answer.
    void Close() override;
    void SetConnection(TCRConnection* connection) override;
    TCursorState GetCursorState() override { return FCursorState.load(); }
    void SetCursorState(TCursorState value) override { FCursorState.store(value); }
    bool SetProp(int32_t id, const TVariant& value) override;
    bool GetProp(int32_t id, TVariant& value) override;
    // The batch size of an INSERT, UPDATE or DELETE text; any other text the core lets through
    // runs row by row, since only those three are repeated in one statement.
    int32_t GetBatchIters(int32_t iters) override;
    // Parameter arrays run on this command itself, a prepared statement of several rows at a
    // time (a smaller last batch re-prepared with its own text).
    void CreateBatchCommand() override {}
    void ExecuteBatchSQL(int32_t iters, int32_t offset) override;

    // Cancels a running execution, or a read of rows for the owner record set's reader's call
    // (BeginRowRead), from any thread: the call's waits (for its request's write, the answer's
    // bytes, the connection's earlier conversation) end at once and the call fails with the
    // cancel, leaving its request and answer to the connection's conversation (see
    // AbandonAnswer); it never waits for a send. Outside both it does nothing: the answer, or
    // the connection, may already serve a later call. In asynchronous mode with a running
    // wait: stops the wait and returns once the worker has ended.
    void BreakExec();
    // A read of rows for the call of the owner record set's reader (see
    // TCRRecordSet::SetCallCancel) begins: until EndRowRead, a cancel of that call sends an
    // attention into the answer as during the execution. False, and nothing begun, when that
    // call was cancelled already.
    bool BeginRowRead();
    // The read ends; true when a cancel reached it (its attention may have gone out).
    bool EndRowRead();
    // A read begun by BeginRowRead (none for a null command), ended by End or at the end of
    // its life.
    class TCallRead {
    public:
        explicit TCallRead(TTDS5Command* command) noexcept : FCommand(command) {}
        ~TCallRead() {
            if (FCommand != nullptr) {
                FCommand->EndRowRead();
            }
        }
        TCallRead(const TCallRead&) = delete;
        TCallRead& operator=(const TCallRead&) = delete;
        // True when a cancel reached the read.
        bool End() { return FCommand != nullptr && std::exchange(FCommand, nullptr)->EndRowRead(); }

    private:
        TTDS5Command* FCommand;
    };
    // The locks around a record set's reads, taken only in asynchronous mode: the protocol's
    // lock, then the command's (the order the worker takes them in). Released at the end of
    // the returned value's life.
    struct TAsyncReadLock {
        std::unique_lock<std::recursive_mutex> Protocol;
        std::unique_lock<std::recursive_mutex> Command;
    };
    [[nodiscard]] TAsyncReadLock LockIfAsync();
    bool IsAsync() const noexcept { return FOption92; }
    // The protocol of the connection the command runs on (null without a connector).
    TTDS5Protocol* ConnectionProtocol() const { return GetProtocol(); }
    // Whether an asynchronous wait is still running.
    bool AsyncWaitRunning() const;

    // The batch size of `iters` rows with at most `maxCount` rows per statement.
    static int32_t GetBatchSize(int32_t iters, int32_t maxCount);
    int32_t GetMaxBatchCount() const { return MaxBatchCount; }
    // The text of one statement that runs `count` parameter rows: the statement repeated with
    // its markers numbered per row.
    std::string CreateBatchSQL(int32_t count) const;
    // Whether the text calls a procedure ({call ...}, exec ..., a bare name).
    bool IsProcCallSQL(std::string_view text) const;
    // The procedure call of an ODBC call escape or an EXEC text: the name and the count of
    // markers in the argument list; false when the text is no call.
    static bool ParseProcCall(std::string_view text, std::string& procName, bool& hasReturn, int32_t& markers,
                              bool& onlyMarkers);
    // Replaces the parameters by those the server's catalog gives for a procedure (name, owner,
    // catalog; empty owner "dbo"): the return value first, then each argument with its
    // direction and data type. Raises when the procedure has none.
    void DescribeProcParams(const std::string& name, const std::string& owner, const std::string& catalog);
    // "exec name @1 = @1, @2 = @2 OUTPUT ..." for a call that travels as a language request.
    std::string BuildProcCallSQL(const std::string& procName);

    bool HasOpenResult();
    // Reads and processes the rest of the current answer (server errors raise).
    void DrainResults();
    // Gives the rest of the answer up (a call stopped by a cancel or its time-out, a cursor
    // closed, a statement freed): an answer all here is read away at once; one still arriving is
    // handed to the connection's conversation (TTDSConversation) with this command's context,
    // and the command goes on with a fresh one. With `stopAnswer` the conversation sends one
    // attention (a stop, unread rows of the current result); without it (between results) the
    // rest is read as it comes, so that a batch's later statements still run. Returns at once.
    void AbandonAnswer(bool stopAnswer = true);
    // Takes over the answer `from` reads, at a boundary between two of its results (the rows
    // of `from`'s current result read to their end): this command reads the answer's further
    // results from here on (NextResult), as `from` would have, and `from` goes on with a fresh
    // context and nothing more to read, its record set keeping the rows it stored. So one
    // answer's results can each stay in a record set of their own. The values of the request's
    // output parameters still reach `from`'s parameters: `from` outlives the read of the
    // answer. Under the connection's lock; nothing is read or sent.
    void TakeAnswer(TTDS5Command& from);
    // Reads the next result of the answer (after the rows of the current one); false when
    // none is left, the answer then read to its end.
    bool NextResult();
    // Whether the answer still has tokens after the current result.
    bool HasFurtherResults();
    // Result by result: the count of the current result's DONE (-1 without the count bit);
    // for an answer that ended without a result boundary, its last count (-1 none).
    int64_t CurrentResultCount() const noexcept;
    TTDS5CommandContext& Context() noexcept { return *FContext; }
    // The connection as the server connection it is (null for another kind), found when the
    // connection was set rather than on each use.
    TASEConnection* AseConnection() const noexcept { return FAseConnection; }
    int64_t RowsAffected() const noexcept { return FRowsAffected; }
    int32_t ReturnStatus() const noexcept { return FContext->FReturnStatus; }
    int32_t QueryTimeout() const noexcept { return FQueryTimeout; }
    // Answers read on the calling thread only (see propReadInCallerThread); kept across a
    // new context.
    void SetReadInCallerThread(bool value) noexcept {
        FReadInCallerThread = value;
        FContext->FNoBackgroundRead = value;
    }
    bool ReadInCallerThread() const noexcept { return FReadInCallerThread; }
    bool IsRecordSetCommand = false;
    // Record-set option 43: closing the record set reads the rest of the current result's
    // rows without an attention and leaves the answer's further results pending; the record
    // set builds its fields anew at each open.
    bool Option43 = false;
    // Each result of the answer on its own (a record set's single-statement requests): a
    // statement without columns ends a result when its DONE has a count or an error, or it
    // sent informational messages; the execution stops at the first result, with or
    // without columns, and NextResult reads the next one.
    bool EachResult = false;
    // The record set that reads this command's rows (not owned), when there is one.
    TTDS5RecordSet* OwnerRecordSet = nullptr;
    // Reads the rest of this command's pending answer into its owner's buffer (or discards it
    // when no record set reads it), so that another command can use the connection.
    void ReadPendingIntoOwner();
    void NoteAnswerRead();
    // Makes the command read through `protocol` (its context is bound to it); for callers that
    // drive a response themselves, such as the fetch benchmark over a replayed response.
    void BindProtocol(TTDS5Protocol* protocol) { BindContext(protocol); }
    // The statement only describes its result (fmtonly / TOP 0).
    bool DescribeOnly = false;

    // The query time-out of one call that reads this command's answer (an execution, a read
    // of rows, the asynchronous wait). At the time-out a watchdog stops the call as a cancel
    // does (its waits end; the call raises ETDSQueryTimeout and leaves the answer to the
    // connection's conversation). Nothing without a time-out. A connection's own commands (see
    // ConnectionCall) take the connection's request time-out.
    class TTimeLimit {
    public:
        enum class TMode : uint8_t {
            tmExecute,  // the watchdog cancels the execution
            tmRead,     // the watchdog sends an attention into the rows being read
        };
        TTimeLimit(TTDS5Command& command, TMode mode);
        ~TTimeLimit();
        TTimeLimit(const TTimeLimit&) = delete;
        TTimeLimit& operator=(const TTimeLimit&) = delete;
        // Disarms the watchdog early; the deadline stays until the limit ends.
        void EndWatch();
        // The time-out passed and the watchdog sent its attention.
        bool Fired() const;

    private:
        TTDS5Command& FCommand;
        TTimeoutWatch* FWatch = nullptr;
    };
    // The connection runs this command for itself (SQLEndTran, session settings, the
    // connection's catalog queries): its calls wait and run within the connection's request
    // time-out (SQL_ATTR_CONNECTION_TIMEOUT), not a statement's query time-out.
    bool ConnectionCall = false;
    // The time-out, in seconds, of this command's calls (0: none).
    int32_t CallTimeout() const;

private:
    TASEConnection* FAseConnection = nullptr;  // FConnection, when it is one (SetConnection)
    // How the answer of the request just sent is read.
    enum class TRequestKind : uint8_t { rkLanguage, rkRpc, rkDynamic };
    // What ended an execution besides the answer itself.
    enum class TInterruption : uint8_t { inNone, inCancelled, inTimedOut };
    void StartAsyncWait();
    // On the worker: reads the answer to its end unless the wait is stopped.
    void WaitForResults();
    // On the worker: an error the wait ended with goes to the connection's error handler
    // (server errors the connector has reported already are not reported again).
    void HandleError(const std::exception& error, bool& fail);
    void FinishAsyncWait(std::exception_ptr error);
    std::unique_ptr<TSqlThreadWrapper> TakeThreadWrapper();
    void BindContext(TTDS5Protocol* protocol);
    // Gives the command a fresh context for `protocol` and returns the one it had.
    std::unique_ptr<TTDS5CommandContext> ReplaceContext(TTDS5Protocol* protocol);
    std::unique_lock<std::recursive_mutex> LockIdleProtocol();
    bool SendRpcWithLiterals(const std::string& procName);
    // Value indexes of literal arguments sent as RPC parameters.
    static constexpr int32_t LiteralIndexBase = 1 << 20;
    std::vector<TVariant> FLiteralValues;
    // Stops the running call (see BreakExec): the application's cancel reaches only a running
    // execution or read of rows; the time limit's (`timeLimit`) the call it was armed for.
    void StopCall(bool timeLimit);
    // Whether the call of the owner record set's reader was cancelled (TCRRecordSet::SetCallCancel).
    bool CallCancelled() const;
    // Waits while the connection finishes an earlier call's conversation, within this
    // command's call time-out (ETDSQueryTimeout) and until its call is cancelled
    // (ETDSOperationCancelled). The caller holds the protocol's lock.
    void AwaitConversation(TTDSProtocol& protocol);
    void RunBatchRows(int32_t rows, int32_t firstRow, size_t paramCount, int32_t statementId);
    void SetBatchContext(int32_t rows, int32_t firstRow, size_t paramCount);
    void SendBatchDynamic(int kind, int32_t statementId, int32_t rows, int32_t firstRow, size_t paramCount);
    TTDS5Protocol* GetProtocol() const;
    void CheckConnectionBusy();
    void ReleaseSpareConnection(bool fail);
    // The command's connection and the server connection it is, set together (a spare taken or
    // given back too).
    void UseConnection(TCRConnection* connection);
    void SetCmdContext();
    void BuildParamRefs(bool forProcCall);
    void SendRequest();
    TInterruption EndExecute(bool failed);

    int32_t NextStatementId();

    std::unique_ptr<TTDS5CommandContext> FContext;
    std::atomic<TCursorState> FCursorState{TCursorState::csInactive};
    bool FPrepared = false;
    bool FProcCall = false;
    std::string FProcName;
    int32_t FStatementId = 0;
    int32_t FQueryTimeout = 0;
    bool FReadInCallerThread = false;
    int64_t FRowsAffected = -1;
    bool FOption29 = false, FOption31 = false, FOption40 = false, FOption44 = false, FOption92 = false;
    // While the command runs on a spare connection: its own connection and the spare.
    TCRConnection* FSavedConnection = nullptr;
    std::unique_ptr<TASEConnection> FSpare;
    // Guards FExecuting and FReadingRows against a cancel deciding whether to send its attention.
    mutable std::mutex FCancelLock;
    std::atomic<bool> FExecuting{false};
    bool FReadingRows = false;  // between BeginRowRead and EndRowRead
    // A cancel reached the running execution or read of rows (set only while one runs).
    std::atomic<bool> FCancelRequested{false};
    std::atomic<bool> FTimedOut{false};
    TRequestKind FRequestKind = TRequestKind::rkLanguage;
    // The worker of a running or ended asynchronous wait (guarded by FCancelLock).
    std::unique_ptr<TSqlThreadWrapper> FThreadWrapper;
    // Taken around a record set's reads and by the worker while it reads (asynchronous mode).
    std::recursive_mutex FLock;
    // The query time-out's watchdog, made at the first time limit; last, so that it ends first.
    std::unique_ptr<TTimeoutWatch> FWatch;
};

// With its command non-blocking (option 92), FetchAll reads the rows on a worker thread
// (TSqlThreadWrapper) while the caller reads those already stored: every rowset is read under
// the protocol's lock, the command's and then the fetch lock (FetchNext); the caller's reads
// take the fetch lock and wait for the worker when they run out of rows; the string heap is
// thread-safe until the worker is joined; the after-fetch handler is posted from the worker.
// An error on the worker goes once to the connection's error handler (unless the connector
// has given it there already) and is raised once to the caller where the rows end.
class TTDS5RecordSet : public TCRRecordSet {
public:
    TTDS5RecordSet();
    ~TTDS5RecordSet() override;

    std::unique_ptr<TCRCommand> CreateCommand() override;
    TTDS5Command& Command() { return static_cast<TTDS5Command&>(GetCommand()); }
    // Options 31 and 92 go to the command's own options, 40 and 43 to its members, 89 is its
    // query time-out; 45 is the record set's own flag.
    bool SetProp(int32_t id, const TVariant& value) override;
    bool GetProp(int32_t id, TVariant& value) override;
    // Every open builds the fields anew for a procedure call (31) or with option 43.
    bool IsFullRefresh() override;
    // An identity column is a data field of the generated statements: the server takes an
    // explicit value for it (with IDENTITY_INSERT on), so a row that gives one keeps it.
    bool IdentityIsDataField() override { return true; }
    // Blocking: reads every row now. Non-blocking: starts the worker and returns.
    void FetchAll() override;
    // Also stops the worker (not from the worker itself, which only sees the flag).
    void CancelOpen() override;
    // The connection's lock, the command's (asynchronous mode) and the fetch lock; none while
    // a fetch-all worker reads (see TCRRecordSet::LockStore).
    [[nodiscard]] TStoreLock LockStore() override;
    // Nothing held in asynchronous mode, whose reader takes the command's lock, not the fetch lock.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> LockStagedRows(size_t rows) override;
    [[nodiscard]] std::unique_lock<std::recursive_mutex> StepStagedRow(uint8_t* recBuf) override;
    bool StepPastLastRow() override;
    // With the worker running the rows are sorted once it has read them all.
    void SortItems() override;
    void Reopen() override;
    // Takes the protocol's lock (and the command's in asynchronous mode) before the fetch lock.
    bool FetchNext(bool fetchBack) override;
    bool InBackgroundFetch() const override;
    void DoAfterFetch() override;

    // Direct fetch (see TCRRecordSet): the ASE record set stores the values of a direct read
    // into the application's buffers and keeps the block's cells for the two operations below.
    bool SupportsDirectFetch() const override { return true; }
    bool CanGetFetchedRecord() override;
    void GetFetchedRecord(uint8_t* recBuf, int32_t row) override;
    void GetFetchedFieldValue(int32_t row, int32_t fieldIndex, uint8_t* recBuf) override;
    uint8_t* GetFetchedFields(int32_t row, std::span<const int32_t> fieldIndexes, uint8_t* recBuf) override;
    // The block's records when every field asked for was stored in them by the read.
    uint8_t* FetchedRecords(int32_t rows, std::span<const int32_t> fieldIndexes, size_t& step) override;
    // A fixed number whose received cell is its stored form (see IsStoredForm), an 8-byte
    // datetime, a numeric.
    bool FetchedCellAt(int32_t fieldIndex, TFetchedCell& cell) override;
    const uint8_t* FetchedCells(int32_t rows, size_t& step) override;

    // How each column was described (index by field position).
    const std::vector<TColumnDescription>& Descriptions() const noexcept { return FDescriptions; }
    // The highest row version read from a timestamp column (0 when none).
    uint64_t HighestRowVersion() const noexcept { return FHighestRowVersion; }
    bool InlineStrings() const noexcept { return FInlineStrings; }
    // Result by result (TTDS5Command::EachResult): drops the rest of the current result and
    // opens on the next one of the answer, its fields described anew; false when none is left
    // (the record set is then closed). A server error of that result raises; the results after
    // it stay readable.
    bool OpenNextResult();
    // Reads every row still pending on the wire into the store (another command needs the
    // connection); later fetches are served from the store.
    void FetchPendingRows();
    // The rows of the current result still on the connection go into the store after those
    // not delivered yet (the first part of FetchPendingRows): the record set reads them from
    // there, and the answer's further results can be read on the command. ownCall: the read is
    // the reader's own call's (its owner ends the answer before the transaction, say), and a
    // cancel of that call stops it as it stops any read of the call; otherwise it is another
    // command's, which a cancel of the reader's call does not stop.
    void ReadPendingRowsIntoStore(bool ownCall = false);

    // One kind of writing a cell into a record, chosen per column when the result opens.
    enum class TStoreKind : uint8_t {
        skIntLE, skUIntLE, skUIntToSignedLE, skFloat, skSingleFromFloat, skMoneyBcd, skMoneyDouble,
        skTimeStamp, skDateTimeNumber, skODBCDate, skODBCTime, skNumeric, skNumericFmtBcd, skNumericBcd,
        skNumericDouble, skBit8, skBoolean16, skString, skExtString, skWideString, skExtWideString, skBytes,
        skExtBytes, skBlob, skMemo, skWideMemo, skRowVersion, skSkip
    };

protected:
    void InternalOpen() override;
    void DescribeFields() override;
    // The fields go aside (FKeptShape) rather than away when a description may take them back.
    void ClearFields() override;
    // False (and the cursor fetched) when no row is pending: nothing to read.
    bool FetchNextBlock(bool fetchBack) override;
    void ReadRows(TBlockHeader* block, bool fetchBack, int32_t& count) override;
    void FinishCommand() override;
    void InternalClose() override;
    // Opening on the next result (OpenNextResult) sends nothing.
    void ExecuteCommand(int32_t iters, int32_t offset) override;
    // Reads one block under the command's locks in asynchronous mode.
    bool Fetch(bool fetchBack) override;

private:
    struct TStorePlan {
        TStoreKind Kind = TStoreKind::skSkip;
        const TFieldDesc* Field = nullptr;
        size_t Column = 0;  // in the engine's row layout
        uint8_t TdsType = 0;
        int32_t Precision = 0;
        int32_t Scale = 0;
        int32_t ValueSize = 0;    // bytes of the target for integers
        bool TextIsUtf8 = false;  // 8-bit text whose bytes may go in unchanged
        bool TextIsUnicode = false;
        // The calendar date of the day last stored (DATETIME into a timestamp).
        bool HasCachedDay = false;
        int32_t CachedDay = 0;
        TSQLTimeStamp CachedDate{};
        // Where the last read put the column: the application's buffer, the block's records
        // (always outside direct fetch), or neither (the value waits in the cells).
        bool ToApp = false;
        bool InRecord = true;
    };
    void BuildStorePlan();
    // A field (new or reset) as the column's description `d` says, the field's number next in
    // the list; its table is TableOf's.
    void FillField(TCRFieldDesc& field, const TTDSFieldInfo& column, const TColumnDescription& d,
                   size_t index);
    // The column's table among TablesInfo, added when not there yet; null for none.
    TCRTableInfo* TableOf(const TTDSFieldInfo& column);
    // Notes the fields' tables and TablesInfo's state (TKeptShape).
    void KeepTables();
    // Whether a staged cell of `slot` holds plan's stored form byte for byte (an integer of the
    // stored size, a double), so that a store is a plain copy.
    static bool IsStoredForm(const TStorePlan& plan, const TTDSColumnSlot& slot) noexcept;
    // A numeric slot whose cells StoreColumnTo's numeric loop stores into DB_NUMERIC (sign and
    // magnitude in a slot of 18 bytes, a precision and scale the record can hold).
    static bool IsNumericCellStore(const TStorePlan& plan, const TTDSColumnSlot& slot) noexcept;
    void StoreValue(const TStorePlan& plan, bool isNull, std::span<const uint8_t> data, uint8_t* row);
    // A long value the engine read aside (LongValueMark): a blob field whose bytes need no
    // change shares its storage; any other store reads it whole first.
    void StoreLongValue(const TStorePlan& plan, const RefPtr<TCRBlobData>& value, uint8_t* row);
    // Rows decoded by the engine per call outside direct fetch: the staged records and the
    // store's records they go to stay in the first-level cache while each column is stored.
    static constexpr int32_t StageRows = 128;
    void StoreText(const TStorePlan& plan, std::span<const uint8_t> data, uint8_t* row);
    // One column of `rows` staged rows from `firstCell` on into TTarget (the block's records or
    // the application's buffers, Tds5RecordSet.cpp), whose row 0 is the first of them.
    template <class TTarget>
    void StoreColumnTo(TStorePlan& plan, const TTDSColumnSlot& slot, size_t recordSize, size_t firstCell,
                       size_t rows, const TTarget& target);
    // Releases the values stored into the block's rows [from, to) by a read that a refused
    // value ended before them (blobs, string heap buffers), so that they hold none.
    void ForgetRefusedRows(TBlockHeader* block, size_t from, size_t to);
    // The highest of `highest` and the row versions of the staged rows [first, first + rows).
    uint64_t HighestRowVersionOf(uint64_t highest, size_t first, size_t rows);
    // A record buffer for the values that reach an application buffer through StoreValue.
    uint8_t* Scratch();
    static bool HasAppBuffer(const TCRFieldDesc& field);
    void CheckFetchedRow(int32_t row);
    uint8_t* FetchedRowRecord(int32_t row);
    // The store plan of a field of the last read's rows; throws for an index out of range.
    TStorePlan& FetchedFieldPlan(int32_t fieldIndex);
    // The cell of plan's column in row `row` of the kept block into record.
    void StoreCell(TStorePlan& plan, int32_t row, uint8_t* record);
    // Raises the error that ended the last read (FReadError) and ends the result.
    [[noreturn]] void RaiseReadError();
    // Raises the error the fetch-all worker ended with, if any, and ends the result.
    void RaiseWorkerError();
    bool HasWorkerError() const;
    // Reads on until the rows end or a read ends with an error, which stays in FReadError for
    // the caller's next read (also a value refused in the first row of a block, once rows came
    // before it).
    void ReadUntilError();
    // Joins the fetch-all worker, if any, cancelling its fetch first with cancel; called on the
    // owner's thread (ownerThread), the string heap leaves thread-safe mode.
    void StopFetchWorker(bool cancel = true, bool ownerThread = true);
    void SkipCurrentRows(TTDS5Command& command);
    // On the worker as its last step: classifies and keeps its error, sorts, ends the
    // background fetch.
    void FinishFetchWorker(std::exception_ptr error);

    std::vector<TColumnDescription> FDescriptions;
    // What the last description was made from, and its fields once the record set let them go
    // (ClearFields): the next result of the same shape (the same column formats and table
    // names, described with the same options, no mapping rule, no encryptor) takes them back
    // reset, with FDescriptions as they are, instead of describing every column anew; and
    // the tables it added to TablesInfo, unless TablesInfo changed since.
    struct TKeptShape {
        bool Valid = false;  // Columns, Tables, Options and FDescriptions belong together
        TTDSFieldInfos Columns;
        std::vector<TTDSTableName> Tables;
        TColumnDescribeOptions Options;
        std::vector<std::unique_ptr<TFieldDesc>> Fields;
        std::vector<const TCRTableInfo*> ColumnTables;  // each field's table, when described
        uint64_t TablesChanges = 0;                     // TablesInfo().Changes() then
        bool TablesCaseSensitive = false;
    } FKeptShape;
    std::vector<TStorePlan> FPlan;
    std::vector<uint8_t> FStage;  // the engine's records of one block
    std::vector<uint8_t> FArena;  // their variable-length values
    // Rows of the last direct read whose cells FStage and FArena still hold (0: none).
    size_t FFetchedCells = 0;
    TRecBuf FScratch;
    int32_t FScratchSize = 0;
    uint64_t FHighestRowVersion = 0;
    bool FInlineStrings = true;
    bool FOption45 = true;
    bool FOpenNextResult = false;  // the open reads the command's next result
    // The fetch-all worker: owned under FWorkerLock (CancelOpen may come from another thread);
    // FWorkerJoinLock is held while it is stopped and joined. FWorkerThread is the worker's id
    // while it runs (compared, never dereferenced); FRunningWorker names its wrapper, read only
    // on the worker itself, until it is joined.
    std::mutex FWorkerLock;
    std::mutex FWorkerJoinLock;
    // Set (before the worker is installed) once a worker was started: until then there is none
    // to stop, and StopFetchWorker takes neither lock.
    std::atomic<bool> FWorkerStarted{false};
    std::unique_ptr<TSqlThreadWrapper> FFetchWorker;
    std::atomic<TSqlThreadWrapper*> FRunningWorker{nullptr};
    std::atomic<std::thread::id> FWorkerThread{};
    // The error the worker ended with, for the caller's next read (guarded by the fetch lock
    // while the worker runs).
    std::exception_ptr FWorkerError;
    // The error that ended the last read after its rows (a server error that followed them in
    // the answer): the rows are delivered, and the next read raises it (Fetch) and ends the
    // result. Guarded by the protocol's lock, under which every read runs. FReadErrorInRowset:
    // the error came in the rowset FetchNext is reading, which ends with the rows before it.
    std::exception_ptr FReadError;
    bool FReadErrorInRowset = false;
    // The row (of the slice being stored) whose value StoreColumnTo failed to store last.
    size_t FRefusedRow = 0;
    // While ReadUntilError reads, a value refused in the first row of a block is left in
    // FReadError and marked (FRefusedFirstRow) for it to keep after the rows read before.
    bool FReadingUntilError = false;
    bool FRefusedFirstRow = false;
};

}  // namespace halvik
