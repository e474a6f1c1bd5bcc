/*
 * Holds the text of one SQL statement, rewrites its parameter markers to "?" and runs array
 * batches through a second command. SetSQL resets the statement kind and batch settings and gives
 * the text to ParseSQLParams, which drives the lexer and hands each marker to HandleMarker;
 * parameters and marker positions are recorded there. ExecuteBatch checks the statement kind and
 * array size, then wraps ExecuteBatchSQL in a transaction or savepoint where one is needed. A
 * connection must be set before a batch runs, and a derived command must supply the lexer before
 * text with markers is scanned.
 */
#include "dataaccess/access/CRCommand.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"

namespace halvik {

namespace {

// These are compared directly with the codes the parser returns, so they have to match the
// parser's own numbering.
constexpr int32_t lxColon = 16;
constexpr int32_t lxQuestion = 21;
constexpr int32_t lxAt = 22;
constexpr int32_t lxDELETE = 108;
constexpr int32_t lxINSERT = 121;
constexpr int32_t lxINTO = 123;
constexpr int32_t lxRETURNING = 143;
constexpr int32_t lxUPDATE = 153;

// Decides whether the token behind a marker lets the marker stand as a parameter. An identifier, a
// number or a code of 100 and above (lxINTO is 123) supplies the name itself. After a comma, right
// bracket, blank or the end the parameter has no name, and HandleMarker makes one up.
bool CanNameParam(int32_t code) {
    return code == lkIdent || code == lkNumber || code >= 100 || code == lxComma || code == lxRightBracket ||
           code == lkBlank || code == lkEnd;
}

// Keeps the lock of a transaction for the life of the guard, when it was taken.
class TTransactionLockGuard {
public:
    // A null transaction makes the guard do nothing, which lets ExecuteBatch declare it in all
    // cases and lock only a transaction that was already active.
    explicit TTransactionLockGuard(TCRTransaction* transaction) : FTransaction(transaction) {
        if (FTransaction != nullptr) {
            FTransaction->EnterLock();
        }
    }
    ~TTransactionLockGuard() {
        if (FTransaction != nullptr) {
            FTransaction->LeaveLock();
        }
    }
    // A copied guard would call LeaveLock a second time for a single EnterLock.
    TTransactionLockGuard(const TTransactionLockGuard&) = delete;
    TTransactionLockGuard& operator=(const TTransactionLockGuard&) = delete;

private:
    TCRTransaction* FTransaction;
};

}  // namespace

TCRCommand::TCRCommand() = default;
TCRCommand::~TCRCommand() = default;

std::unique_ptr<TSQLInfo> TCRCommand::CreateSQLInfo() { return std::make_unique<TSQLInfo>(GetParserClass()); }

TSQLParserClass TCRCommand::GetParserClass() const {
    HALVIK_ASSERT_FAIL("Must be overrided");
}

void TCRCommand::AfterParamMarker(std::string&, TParser&, TParamDesc*) {}

bool TCRCommand::IsMarkerIgnored(int32_t, int32_t) const { return false; }

// The batch command is unprepared but not destroyed, so the next batch can use it again.
void TCRCommand::Unprepare() {
    SetCursorState(TCursorState::csInactive);
    if (FBatchCommand != nullptr && FBatchCommand->GetPrepared()) {
        FBatchCommand->Unprepare();
    }
}

// A command that gains a connection later switches to the connection's dialect here, since
// FOwnSQLInfo is consulted only while FConnection is null.
TSQLInfo& TCRCommand::GetSQLInfo() {
    if (FConnection != nullptr) {
        return FConnection->GetSQLInfo();
    }
    if (FOwnSQLInfo == nullptr) {
        FOwnSQLInfo = CreateSQLInfo();
    }
    return *FOwnSQLInfo;
}

// The descriptor joins this command's own FParams. CreateParamDesc is virtual, so a derived
// command can put its own descriptor type into the list.
TParamDesc* TCRCommand::AddParam() {
    TParamDesc* param = FParams.Add(CreateParamDesc());
    param->SetOwner(this);
    return param;
}

void TCRCommand::AddParamPosition(std::string name, int32_t startPos, int32_t endPos, TParamDesc* param) {
    TDAParamInfo info;
    info.ParamName = std::move(name);
    info.StartPosition = startPos;
    info.EndPosition = endPos;
    info.ParamRef = param;
    FParamsInfo.push_back(std::move(info));
}

void TCRCommand::UnsupportedOperation() const { RaiseOperationNotSupported(); }

// The resets come before the scan because ParseSQLParams may already set the statement kind. When
// scanning is disabled, or the text holds neither ':' nor '?', the kind stays qtUnparsed and
// IsDMLStatement works it out on demand.
void TCRCommand::SetSQL(std::string_view text) {
    FParsedSQLType = TParsedSQLType::qtUnparsed;
    FBatchIters = 1;
    FBatchOffset = 0;
    FPreparedBatchIters = 0;
    FUserSQL = std::string(text);
    FFinalSQL = FDisableParamScan ? FUserSQL : ParseSQLParams(FUserSQL, &FParams, {});
}

std::string TCRCommand::ParseSQLParams(std::string_view text, TParamDescs* paramList, std::string_view prefix) {
    FParamsInfo.clear();
    // With rebuilding off the existing parameters are kept, and HandleMarker matches the markers
    // to them by position.
    if (FRebuildParams && paramList != nullptr) {
        paramList->Clear();
    }
    // Text with neither character cannot hold a marker, so it is returned without starting the
    // lexer and the statement kind stays as it was.
    if (text.find(':') == std::string_view::npos && text.find('?') == std::string_view::npos) {
        return std::string(text);
    }
    FParsedSQLType = TParsedSQLType::qtUnknown;
    const TSQLInfo& sqlInfo = GetSQLInfo();
    const char leftQ = sqlInfo.LeftQuote();
    const char rightQ = sqlInfo.RightQuote();
    std::string builder;
    builder.reserve(text.size() + text.size() / 2);
    std::unique_ptr<TSQLParser> parser = GetParserClass()(text);
    // Blanks must arrive as tokens, because a marker followed by a blank is an unnamed parameter.
    // Comments between markers yield no tokens but still reach the result, since that text is
    // copied from the source by position.
    parser->SkipBlanks = false;
    parser->SkipComments = true;
    parser->KeepStringQuotes = true;
    parser->DecimalSeparator = '.';
    int32_t start = parser->CurrPos();
    int32_t counter = 0;
    int32_t prevCode = 0;
    for (int32_t code = parser->GetNextCode(); code != lkEnd; code = parser->GetNextCode()) {
        if (code == lxColon || code == lxQuestion) {
            // Copies the untouched text between the previous marker and this one. For "a=:x and
            // b=:y" the pieces are "a=" and " and b=", and the result is "a=? and b=?".
            builder.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(parser->PrevPos() - start)));
            HandleMarker(builder, *parser, paramList, leftQ, rightQ, prefix, prevCode, counter);
            // Markers that HandleMarker leaves as plain text are counted too, so made-up names can
            // skip a number: if the first marker is ignored, an unnamed second one becomes p1.
            ++counter;
            // HandleMarker may have consumed a name or stepped back over a token, so copying
            // resumes where the parser stands now.
            start = parser->CurrPos();
        } else if (FParsedSQLType == TParsedSQLType::qtUnknown) {
            // The first recognised verb fixes the kind. Tokens before it, such as blanks, leave
            // qtUnknown in place and the search goes on.
            switch (code) {
                case lxDELETE:
                    FParsedSQLType = TParsedSQLType::qtDelete;
                    break;
                case lxINSERT:
                    FParsedSQLType = TParsedSQLType::qtInsert;
                    break;
                case lxSELECT:
                case lxWITH:
                    FParsedSQLType = TParsedSQLType::qtSelect;
                    break;
                case lxUPDATE:
                    FParsedSQLType = TParsedSQLType::qtUpdate;
                    break;
                default:
                    if (sqlInfo.IsCursorKeyword(code)) {
                        FParsedSQLType = TParsedSQLType::qtCursor;
                    }
            }
        } else if (code == lxRETURNING && sqlInfo.HasReturning()) {
            if (FParsedSQLType == TParsedSQLType::qtInsert) {
                FParsedSQLType = TParsedSQLType::qtInsertReturning;
            } else if (FParsedSQLType == TParsedSQLType::qtUpdate) {
                FParsedSQLType = TParsedSQLType::qtUpdateReturning;
            }
        }
        // After a marker this is the marker's own code, not that of the name behind it. Blanks
        // count as previous tokens as well.
        prevCode = code;
    }
    if (static_cast<size_t>(start) < text.size()) {
        builder.append(text.substr(static_cast<size_t>(start)));
    }
    return builder;
}

namespace {

// Whether the character before `pos` (blanks skipped) opens an escape: "{?=call ...}".
bool FollowsOpeningBrace(std::string_view text, int32_t pos) {
    size_t i = static_cast<size_t>(std::max(pos, 0));
    // Walks back over blanks: in "{ ?=call f}" the marker is at 2, the blank at 1 is skipped and
    // the brace is found at 0. The cast is needed because isspace is undefined for negative char
    // values.
    while (i > 0 && std::isspace(static_cast<unsigned char>(text[i - 1]))) {
        --i;
    }
    return i > 0 && text[i - 1] == '{';
}

}  // namespace

// Reads the token behind the marker and picks one of three outcomes: the marker stays as text, it
// becomes prefix and name when there is no list, or it becomes "?" with a recorded parameter. The
// marker must be the last token read on entry, since PrevPos is taken as its position.
void TCRCommand::HandleMarker(std::string& builder, TParser& parser, TParamDescs* paramList, char leftQ, char rightQ,
                              std::string_view prefix, int32_t prevCode, int32_t counter) {
    const int32_t markerPos = parser.PrevPos();
    const char marker = parser.Text()[static_cast<size_t>(markerPos)];
    std::string lexem;
    int32_t code = parser.GetNext(lexem);
    bool at = false;
    // An '@' behind the marker belongs to the name, so the token after it is the one to judge:
    // ":@id" yields the name "@id".
    if (code == lxAt) {
        at = true;
        code = parser.GetNext(lexem);
    }
    // "{?=" stays as it is: the return value of a call escape, which the call's own scan
    // counts. Any other "?" before "=" is a marker ("where ?=id").
    const bool returnValue = lexem == "=" && FollowsOpeningBrace(parser.Text(), markerPos);
    // Only a "?" can become positional this way; a colon before a token that cannot name a
    // parameter stays text.
    const bool positional =
        marker == '?' && !at && !CanNameParam(code) && !returnValue && IsEveryQuestionMarker();
    if ((!CanNameParam(code) && !positional) || IsMarkerIgnored(code, prevCode)) {
        // The tokens read ahead are written out together with the marker, because the caller
        // resumes copying behind them and they would otherwise be lost.
        builder += marker;
        if (at) {
            builder += '@';
        }
        builder += lexem;
        return;
    }
    std::string name;
    if (positional || code == lxComma || code == lxRightBracket || code == lkBlank || code == lkEnd) {
        // The token ahead is not part of the parameter, so it is handed back for the main loop.
        // "values(?,?)" gives the names p0 and p1.
        name = "p" + std::to_string(counter);
        parser.Back();
    } else {
        name = at ? "@" + lexem : lexem;
        // If the lexer splits a name such as "1st" into the number "1" and the identifier "st",
        // the two are joined again. Any other token after the number is handed back.
        if (code == lkNumber) {
            std::string next;
            if (parser.GetNext(next) == lkIdent) {
                name += next;
            } else {
                parser.Back();
            }
        }
    }
    // The length check keeps a single quote character from counting as both ends. With brackets as
    // quotes, "[id]" has four characters and becomes "id".
    if (name.size() >= 2 && name.front() == leftQ && name.back() == rightQ) {
        name = name.substr(1, name.size() - 2);
    }
    // Without a list nothing is recorded and AfterParamMarker is not called. With the prefix "@",
    // ":id" is written as "@id".
    if (paramList == nullptr) {
        builder += prefix;
        builder += name;
        return;
    }
    // When the list is kept, the number of markers recorded so far is the index: the third marker
    // takes item 2. Markers beyond the end of the list are recorded with a null parameter.
    TParamDesc* param = nullptr;
    if (FRebuildParams) {
        param = AddParam();
        param->SetName(name);
    } else if (FParamsInfo.size() < paramList->Count()) {
        param = paramList->GetItem(FParamsInfo.size());
    }
    // Positions count from one in the rewritten text, with the end exclusive: after "a=" the "?"
    // is recorded as 3 to 4. The length is taken before "?" is appended, and the name is moved
    // away only after SetName has used it.
    const auto before = static_cast<int32_t>(builder.size());
    builder += '?';
    AddParamPosition(std::move(name), before + 1, before + 2, param);
    AfterParamMarker(builder, parser, param);
}

// Runs a parser of its own and leaves FParsedSQLType alone; ParseSQLType stores the result.
TParsedSQLType TCRCommand::DetectSQLType(std::string_view text) {
    std::unique_ptr<TSQLParser> parser = GetParserClass()(text);
    parser->SkipBlanks = true;
    parser->SkipComments = true;
    const TSQLInfo& sqlInfo = GetSQLInfo();
    const int32_t first = parser->GetNextCode();
    // Consumes tokens up to the match or the end of the text, so it can serve only one search per
    // parser.
    auto followedBy = [&](int32_t wanted) {
        for (int32_t code = parser->GetNextCode(); code != lkEnd; code = parser->GetNextCode()) {
            if (code == wanted) {
                return true;
            }
        }
        return false;
    };
    switch (first) {
        case lxDELETE:
            return TParsedSQLType::qtDelete;
        case lxINSERT:
            return sqlInfo.HasReturning() && followedBy(lxRETURNING) ? TParsedSQLType::qtInsertReturning
                                                                     : TParsedSQLType::qtInsert;
        case lxUPDATE:
            return sqlInfo.HasReturning() && followedBy(lxRETURNING) ? TParsedSQLType::qtUpdateReturning
                                                                     : TParsedSQLType::qtUpdate;
        case lxWITH:
            return TParsedSQLType::qtSelect;
        // An INTO before or after FROM makes this qtSelectInto, and a SELECT with neither word
        // counts as qtSelectProc. So "select f(1)" is qtSelectProc and "select a from t" is
        // qtSelect.
        case lxSELECT: {
            const int32_t stops[] = {lxFROM, lxINTO};
            const int32_t found = parser->ToAnyLexem(stops, false);
            if (found == lxINTO) {
                return TParsedSQLType::qtSelectInto;
            }
            if (found != lxFROM) {
                return TParsedSQLType::qtSelectProc;
            }
            const int32_t into[] = {lxINTO};
            return parser->ToAnyLexem(into, false) == lxINTO ? TParsedSQLType::qtSelectInto
                                                              : TParsedSQLType::qtSelect;
        }
        default:
            return sqlInfo.IsCursorKeyword(first) ? TParsedSQLType::qtCursor : TParsedSQLType::qtUnknown;
    }
}

bool TCRCommand::IsDMLStatement() {
    if (FParsedSQLType == TParsedSQLType::qtUnparsed) {
        ParseSQLType();
    }
    // The test relies on enum order: ordinals 4 (qtInsert) to 8 (qtUpdateReturning) pass. Moving
    // or inserting an enumerator changes which statements ExecuteBatch accepts.
    const auto kind = static_cast<uint8_t>(FParsedSQLType);
    return kind >= static_cast<uint8_t>(TParsedSQLType::qtInsert) &&
           kind <= static_cast<uint8_t>(TParsedSQLType::qtUpdateReturning);
}

void TCRCommand::CreateBatchCommand() {
    if (FBatchCommand != nullptr) {
        return;
    }
    HALVIK_ASSERT(FConnection != nullptr, "CreateBatchCommand: no connection");
    FBatchCommand = FConnection->CreateCommand();
    FBatchCommand->FParentCommand = this;
    FBatchCommand->SetConnection(FConnection);
    // The text this command receives from GetBatchSQL has already had its markers rewritten, so it
    // must not be scanned for parameters again.
    FBatchCommand->SetProp(propDisableParamScan, true);
    FBatchCommand->FTrimFixedChar = FTrimFixedChar;
}

std::string TCRCommand::GetBatchSQL(int32_t, int32_t) { return FFinalSQL; }

void TCRCommand::ExecuteBatchSQL(int32_t iters, int32_t offset) {
    HALVIK_ASSERT(FBatchCommand != nullptr, "ExecuteBatchSQL: no batch command");
    // SetSQL has to come first, because it resets FBatchIters to 1 and FBatchOffset to 0.
    FBatchCommand->SetSQL(GetBatchSQL(iters, offset));
    FBatchCommand->FBatchIters = iters;
    FBatchCommand->FBatchOffset = offset;
    FBatchCommand->FBatchRowsProcessed = 0;
    FBatchCommand->Execute();
}

// Array execution. A chunked batch (or one the server command wants in a transaction) runs
// inside a transaction this call starts and commits when none is active, or behind a
// savepoint when one is. On failure every transaction this call started is rolled back and
// a savepoint it set is rolled back to, so that no later auto-committed statement joins a
// transaction left open here; the lock of an active transaction is released on every path.
void TCRCommand::ExecuteBatch(int32_t iters, int32_t offset) {
    if (!IsDMLStatement()) {
        throw Exception("The SQL statement is not allowable for a bulk operation");
    }
    // The first parameter's array size stands for the whole set, and the 64-bit sum cannot
    // overflow. With 50 iterations at offset 60, 110 elements are needed, so an array of 100 is
    // refused.
    if (FParams.Count() > 0 &&
        static_cast<int64_t>(iters) + offset > static_cast<int64_t>(FParams.GetItem(0)->GetArraySize())) {
        throw Exception("Invalid batch parameters count");
    }
    CreateBatchCommand();
    HALVIK_ASSERT(FConnection != nullptr, "ExecuteBatch: no connection");
    TCRTransaction* transaction = FConnection->GetInternalTransaction();
    // Read before anything is started, since GetInTransaction can change afterwards. The lock, the
    // commit and the rollback all depend on this earlier state.
    const bool wasActive = transaction->GetInTransaction();
    TTransactionLockGuard lock(wasActive ? transaction : nullptr);
    std::string savepoint;
    // A size other than iters means the batch runs in several chunks, which then need a
    // transaction or savepoint to be undone together.
    const int32_t roundSize = GetBatchIters(iters);
    try {
        if ((BatchNeedsTransaction() || roundSize != iters) && !wasActive) {
            transaction->StartTransaction();
        }
        if ((BatchNeedsSavepoint() || roundSize != iters) && wasActive && transaction->GetInTransaction()) {
            // Room for sixteen hexadecimal digits and the terminator. The object's address keeps
            // the savepoint names of commands that exist at the same time apart.
            char identity[17];
            std::snprintf(identity, sizeof(identity), "%016llX",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
            savepoint = std::string("SAVEPOINT_BU_") + identity;
            transaction->Savepoint(savepoint);
        }
        ExecuteBatchSQL(iters, offset);
        // A transaction that was active beforehand is left for its owner to commit.
        if (transaction->GetInTransaction() && !wasActive) {
            transaction->Commit();
        }
    } catch (...) {
        try {
            // The name is filled only when a transaction was active beforehand, so a savepoint
            // rollback and a full rollback never both apply.
            if (!savepoint.empty() && transaction->GetInTransaction()) {
                transaction->RollbackToSavepoint(savepoint);
            } else if (!wasActive && transaction->GetInTransaction()) {
                transaction->Rollback();
            }
        } catch (...) {
            // The batch's own error is the one the caller must see; a failed rollback leaves
            // the server to end the transaction when the link goes.
            if (!wasActive) {
                transaction->Reset();
            }
        }
        // Reported after the rollback has been tried and before the error goes on to the caller.
        if (AfterExecute) {
            AfterExecute(false);
        }
        throw;
    }
    if (AfterExecute) {
        AfterExecute(true);
    }
}

bool TCRCommand::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propAutoCommit:
            FAutoCommit = value.AsBoolean();
            return true;
        case propRebuildParams: {
            const bool rebuild = value.AsBoolean();
            // Switching rebuilding from off to on scans the stored text again, so that the list
            // matches its markers. FRebuildParams must be updated before that scan, because
            // ParseSQLParams reads it.
            const bool reparse = rebuild && !FRebuildParams && !FUserSQL.empty();
            FRebuildParams = rebuild;
            if (reparse) {
                FFinalSQL = FDisableParamScan ? FUserSQL : ParseSQLParams(FUserSQL, &FParams, {});
            }
            return true;
        }
        case propDisableParamScan:
            FDisableParamScan = value.AsBoolean();
            return true;
        case propQuoteNames:
            FQuoteNames = value.AsBoolean();
            return true;
        case propNumericAsBCD:
            FNumericAsBCD = value.AsBoolean();
            return true;
        case propNumericAsFullBCD:
            FNumericAsFullBCD = value.AsBoolean();
            return true;
        // These ids are accepted without storing anything, so setting them does not end in
        // UnknownPropId.
        case propSqlOption29:
        case propSqlOption31:
        case propCommandOption88:
        case propQueryTimeout:
        case propSqlOption92:
            return true;
        case propBatchIters:
            FBatchIters = value.AsInt32();
            return true;
        case propBatchOffset:
            FBatchOffset = value.AsInt32();
            return true;
        default:
            UnknownPropId(id);
    }
}

// The readable ids differ from the settable ones: propBatchIters can only be set here, and
// propSqlOption32 can only be read.
bool TCRCommand::GetProp(int32_t id, TVariant& value) {
    value.Clear();
    switch (id) {
        case propRebuildParams:
            value = FRebuildParams;
            return true;
        case propDisableParamScan:
            value = FDisableParamScan;
            return true;
        case propQuoteNames:
            value = FQuoteNames;
            return true;
        case propSqlOption29:
            value = true;
            return true;
        case propSqlOption32:
        case propSqlOption40:
        case propSqlOption92:
            value = false;
            return true;
        case propCommandOption88:
            // Reads the row counter that ExecuteBatchSQL clears on the batch command before each
            // run; SetProp ignores this id.
            value = FBatchRowsProcessed;
            return true;
        case propQueryTimeout:
            value = int32_t{0};
            return true;
        default:
            UnknownPropId(id);
    }
}

}  // namespace halvik
