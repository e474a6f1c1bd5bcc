#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/RunTimeValues.h"
#include "dataaccess/access/CRParamDesc.h"
#include "dataaccess/storage/CRParser.h"
#include "dataaccess/storage/SQLInfo.h"

namespace halvik {

class TCRConnection;
class TCRTransaction;

enum class TParsedSQLType : uint8_t {
    qtUnparsed = 0,
    qtUnknown = 1,
    qtSelect = 2,
    qtCursor = 3,
    qtInsert = 4,
    qtUpdate = 5,
    qtDelete = 6,
    qtInsertReturning = 7,
    qtUpdateReturning = 8,
    qtExecuteBlock = 9,
    qtCreate = 10,
    qtDrop = 11,
    qtCallProc = 12,
    qtSelectProc = 13,
    qtSelectInto = 14,
    qtDeleteReturning = 15,
    qtInsertOnConflict = 16,
    qtUpdateOrInsert = 17,
    qtInsertOnConflictReturning = 18,
};

// The cursor state of a command; the record set compares ordinals.
enum class TCursorState : uint8_t {
    csInactive = 0,
    csOpen = 1,
    csParsed = 2,
    csPrepared = 3,
    csBound = 4,
    csExecuteFetchAll = 5,
    csExecuting = 6,
    csExecuted = 7,
    csFetching = 8,
    csFetchingAll = 9,
    csFetched = 10,
};

enum class TCommandType : uint8_t { ctUnknown = 0, ctStatement = 1, ctCursor = 2 };

// The abstract base of one SQL statement: the text as set and as sent (each parameter marker
// replaced by "?"), the parameters and where their markers stand, the statement kind, and
// array (batch) execution through a hidden second command inside a transaction or savepoint.
// Preparing, executing, closing and the cursor state belong to the server-specific command.
// Owned by its record set, its connection's pool or the ODBC statement; one thread at a time.
class TCRCommand {
public:
    TCRCommand();
    virtual ~TCRCommand();
    TCRCommand(const TCRCommand&) = delete;
    TCRCommand& operator=(const TCRCommand&) = delete;

    // The dialect object of a command without connection.
    virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
    // The lexer of the dialect; the base fails the assertion "Must be overrided".
    virtual TSQLParserClass GetParserClass() const;
    // Hook after each marker was rewritten (a server command reads "out" here).
    virtual void AfterParamMarker(std::string& builder, TParser& parser, TParamDesc* param);
    // True keeps a marker as plain text.
    virtual bool IsMarkerIgnored(int32_t nextCode, int32_t prevCode) const;
    // True makes every '?' outside literals, comments and quoted names a positional marker,
    // whatever follows it ("?/8", "?+1"); the core's rule names a marker only before a name,
    // a number, a comma, a bracket, a blank or the end.
    virtual bool IsEveryQuestionMarker() const { return false; }
    virtual void CreateBatchCommand();
    virtual std::string GetBatchSQL(int32_t iters, int32_t offset);
    // Rows per chunk that the server command runs.
    virtual int32_t GetBatchIters(int32_t iters) { return iters; }
    virtual bool BatchNeedsTransaction() const { return false; }
    virtual bool BatchNeedsSavepoint() const { return false; }
    // One chunk on the batch command.
    virtual void ExecuteBatchSQL(int32_t iters, int32_t offset);
    virtual std::unique_ptr<TParamDesc> CreateParamDesc() { return std::make_unique<TParamDesc>(); }

    virtual void Prepare() { SetCursorState(TCursorState::csPrepared); }
    virtual void Unprepare();
    virtual bool GetPrepared() = 0;
    virtual void Execute() = 0;
    // Array execution of a DML statement (see the .cpp for the transaction rules).
    virtual void ExecuteBatch(int32_t iters, int32_t offset);
    virtual void Close() {}
    virtual void SetConnection(TCRConnection* connection) { FConnection = connection; }
    virtual void SetTransaction(TCRTransaction*) {}
    virtual TCRTransaction* GetTransaction() { return nullptr; }
    virtual TCursorState GetCursorState() = 0;
    virtual void SetCursorState(TCursorState value) = 0;
    virtual TCommandType GetCommandType() { return TCommandType::ctUnknown; }

    // Sets the text: the statement kind becomes unparsed, batch settings reset, and, unless
    // property 20 is on, the parameters are rebuilt from the markers.
    virtual void SetSQL(std::string_view text);
    // Rewrites text with every marker as "?" (or prefix + name without a list) and collects
    // the parameters into paramList (nullptr: none).
    virtual std::string ParseSQLParams(std::string_view text, TParamDescs* paramList, std::string_view prefix);
    virtual void ParseSQLType() { FParsedSQLType = DetectSQLType(FFinalSQL); }
    // The statement kind from the first significant token.
    virtual TParsedSQLType DetectSQLType(std::string_view text);
    virtual bool IsDMLStatement();
    virtual bool IsPlainDataType(TDataType dataType) const { return static_cast<uint16_t>(dataType) < 34; }
    virtual TParamDesc* AddParam();
    [[noreturn]] void UnsupportedOperation() const;

    virtual bool SetProp(int32_t id, const TVariant& value);
    virtual bool GetProp(int32_t id, TVariant& value);

    TCRConnection* GetConnection() const noexcept { return FConnection; }
    // The connection's dialect, else the command's own (created on first use).
    TSQLInfo& GetSQLInfo();
    TCRCommand* GetBatchCommand() const noexcept { return FBatchCommand.get(); }
    // Property 20: the text names its parameters itself and is not scanned for markers.
    bool ParamScanDisabled() const noexcept { return FDisableParamScan; }
    TCRCommand* ParentCommand() const noexcept { return FParentCommand; }
    void AddParamPosition(std::string name, int32_t startPos, int32_t endPos, TParamDesc* param);

    const std::string& FinalSQL() const noexcept { return FFinalSQL; }
    const std::string& UserSQL() const noexcept { return FUserSQL; }
    TParsedSQLType ParsedSQLType() const noexcept { return FParsedSQLType; }
    TParamDescs& Params() noexcept { return FParams; }
    const TDAParamsInfo& ParamsInfo() const noexcept { return FParamsInfo; }
    int32_t BatchIters() const noexcept { return FBatchIters; }
    int32_t BatchOffset() const noexcept { return FBatchOffset; }
    bool AutoCommit() const noexcept { return FAutoCommit; }
    bool NumericAsBCD() const noexcept { return FNumericAsBCD; }
    bool NumericAsFullBCD() const noexcept { return FNumericAsFullBCD; }
    bool TrimFixedChar() const noexcept { return FTrimFixedChar; }
    void SetTrimFixedChar(bool value) noexcept { FTrimFixedChar = value; }

    // Called with the outcome of a batch execution, when set.
    std::function<void(bool success)> AfterExecute;

protected:
    TCRConnection* FConnection = nullptr;  // not owned; outlives the command
    std::string FFinalSQL;
    std::string FUserSQL;
    TParsedSQLType FParsedSQLType = TParsedSQLType::qtUnparsed;
    int32_t FBatchIters = 1;
    int32_t FBatchOffset = 0;
    int32_t FPreparedBatchIters = 0;
    int32_t FBatchRowsProcessed = 0;

private:
    void HandleMarker(std::string& builder, TParser& parser, TParamDescs* paramList, char leftQ, char rightQ,
                      std::string_view prefix, int32_t prevCode, int32_t counter);

    std::unique_ptr<TSQLInfo> FOwnSQLInfo;
    TCRCommand* FParentCommand = nullptr;  // on a batch command: the command it serves
    std::unique_ptr<TCRCommand> FBatchCommand;
    TParamDescs FParams;
    TDAParamsInfo FParamsInfo;
    bool FAutoCommit = false;
    bool FRebuildParams = true;
    bool FDisableParamScan = false;
    bool FQuoteNames = false;
    bool FTrimFixedChar = false;
    bool FNumericAsBCD = false;
    bool FNumericAsFullBCD = false;
};

}  // namespace halvik
