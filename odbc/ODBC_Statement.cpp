#include "odbc/ODBC_Statement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "base/Encoding.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/SQLInfo.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Macros.h"
#include "odbc/ODBC_MetaData.h"
#include "odbc/ODBC_StatementParts.h"
#include "odbc/ODBC_StatementTransfer.h"
#include "odbc/ODBC_StringArgs.h"
#include "odbc/ODBC_Types.h"
#include "tds/Tds5Classes.h"

namespace halvik {

using namespace statement_detail;

namespace {

// Whether a SELECT assigns local variables (`select @v = 1`) rather than returning a result:
// there are no columns to describe.
bool AssignsVariables(std::string_view text) {
    size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
    };
    skipSpace();
    constexpr std::string_view select = "select";
    for (const char c : select) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != c) {
            return false;
        }
        ++i;
    }
    skipSpace();
    if (i + 1 >= text.size() || text[i] != '@' || text[i + 1] == '@') {
        return false;
    }
    ++i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 || text[i] == '_')) {
        ++i;
    }
    skipSpace();
    return i < text.size() && text[i] == '=' && (i + 1 == text.size() || text[i + 1] != '=');
}

}  // namespace

// ---- construction ----

TStatementEngine::TStatementEngine(TODBCStatement& statement)
    : FStatement(statement), FMetadataId(statement.Connection().MetadataId()) {}

TStatementEngine::~TStatementEngine() {
    ReleaseRecordSet();
    ReleaseCatalogRecordSet();
}

void TStatementEngine::ReleaseRecordSet() noexcept {
    ReturnHomeRecordSet();
    FRowBuffer.reset();
    FSmartFetch.reset();
    FKeysetGenerator.reset();
    try {
        if (FRecordSet && FRecordSet->Active()) {
            const TCRRecordSet::TStoreLock store = FRecordSet->LockStore();
            FRecordSet->Close();
        }
    } catch (...) {
        // The record set goes whatever closing it reports.
    }
    std::scoped_lock lock(FCancelLock);
    FServerRecordSet = nullptr;
    FRecordSet.reset();
}

void TStatementEngine::OpenLocalResult(std::unique_ptr<TCRRecordSet> recordSet) {
    ResetCursor(TSetsLeft::slRun);
    ReleaseRecordSet();
    // Made before it is published: a cancel looks only at a command that exists, and opening
    // then never replaces the one a cancel may be looking at.
    recordSet->GetCommand();
    {
        std::scoped_lock lock(FCancelLock);
        FServerRecordSet = nullptr;
        FRecordSet = std::move(recordSet);
    }
    FLocalResult = true;
    FDirectAllowed = false;
    FIsQuery = true;
    FDescribable = true;
    FIsDML = false;
    FHasReturnValue = false;
    // The cursor type holds for an answer made here as for a server's: a static cursor keeps
    // every row (and scrolls), a forward-only one reuses one block instead of storing the
    // answer a second time.
    FScrollable = FCursorType != SQL_CURSOR_FORWARD_ONLY;
    FRecordSet->SetProp(propUniDirectional, !FScrollable);
    FRecordSet->Open();
    FHasResult = true;
    FStatement.SetState(TState::ssFetching);
    TakeRowBuffer();
    FRecordSet->SetToBegin();
}

int32_t TStatementEngine::OdbcVersion() const {
    return FStatement.Connection().GetOdbcBehavior();
}

void TStatementEngine::EnsureRecordSet() {
    if (FRecordSet && FLocalResult) {
        ReleaseRecordSet();
        FLocalResult = false;
    }
    if (FRecordSet) {
        return;
    }
    TCRConnection* core = FStatement.CoreConnection();
    if (core == nullptr) {
        throw Exception("The statement has no server connection");
    }
    std::unique_ptr<TCRRecordSet> recordSet = MakeServerRecordSet(*core);
    TTDS5RecordSet* server = dynamic_cast<TTDS5RecordSet*>(recordSet.get());
    std::scoped_lock lock(FCancelLock);
    FServerRecordSet = server;
    FRecordSet = std::move(recordSet);
}

std::unique_ptr<TCRRecordSet> TStatementEngine::MakeServerRecordSet(TCRConnection& core) {
    std::unique_ptr<TCRRecordSet> recordSet = core.CreateRecordSet();
    recordSet->SetProp(propFetchAll, false);
    recordSet->SetProp(propUniDirectional, true);
    if (auto* command = dynamic_cast<TTDS5Command*>(&recordSet->GetCommand())) {
        command->EachResult = true;  // SQLMoreResults walks the results of a batch
    }
    recordSet->OnGetKeyList = [this](const TCRTableInfo& table, std::string_view) {
        return KeyFieldNames(table);
    };
    // The running call's cancel stops that call's reads (and only that call's).
    recordSet->SetCallCancel(&FCancelled);
    return recordSet;
}

std::string TStatementEngine::KeyFieldNames(const TCRTableInfo& table) {
    TCRConnection* core = FStatement.CoreConnection();
    std::unique_ptr<TODBCMetaData> metaData = FStatement.Connection().MakeMetaData();
    if (core == nullptr || !metaData) {
        return {};
    }
    std::string catalog;
    std::string schema;
    std::string name;
    if (!table.Catalog().empty() || !table.Schema().empty()) {
        // The server's own names, whole (a name may hold a dot).
        catalog = table.Catalog();
        schema = table.Schema();
        name = table.TableName();
    } else {
        const TSQLInfo& info = core->GetSQLInfo();
        const TSQLObjectInfo parts = info.SplitObjectName(table.TableName());
        catalog = info.UnQuote(parts.Catalog);
        schema = info.UnQuote(parts.Schema);
        name = info.UnQuote(parts.Name);
    }
    if (catalog.empty()) {
        catalog = FStatement.Connection().GetCurrentCatalog();
    }
    return metaData->GetKeyFieldNames(FStatement, catalog, schema, name);
}

// ---- states, text, prepare, execute ----

bool TStatementEngine::CheckPrepareState() {
    if (!IsBefore(FStatement.State(), TState::ssFetching)) {
        FStatement.PostError(TSQLState::ss24000);
        return false;
    }
    return true;
}

bool TStatementEngine::CheckExecuteState() {
    switch (FStatement.State()) {
        case TState::ssSqlParsed:
        case TState::ssPrepared:
        case TState::ssBoundParams:
        case TState::ssExecuted:
            return true;
        case TState::ssFetching:
        case TState::ssBoundColumns:
        case TState::ssFetched:
            FStatement.PostError(TSQLState::ss24000);
            return false;
        default:
            FStatement.PostError(TSQLState::ssHY010);
            return false;
    }
}

void TStatementEngine::SetText(std::string text) {
    try {
        ResetCursor(TSetsLeft::slRun);
    } catch (...) {
        // The cursor is closed; the new text is not taken, and the old one is not run again.
        FStatement.SetState(TState::ssInactive);
        throw;
    }
    FStatement.SetState(TState::ssInactive);
    if (text.empty()) {
        FStatement.PostError(TSQLState::ssHY090);
        return;
    }
    EnsureRecordSet();
    if (FRecordSet->Prepared()) {
        FRecordSet->Unprepare();
    }
    // Escapes become server SQL (SQL_ATTR_NOSCAN asks for the text as written); a call escape
    // becomes the one call text the command sends as an RPC. What that finds depends on the
    // text alone (the connection's escapes and dialect do not change), so the text the last
    // call took, scanned alike, keeps what was found then.
    const TODBCMacros* macros = FStatement.Connection().GetMacros();
    const bool scanned = macros != nullptr && FNoScan == SQL_NOSCAN_OFF;
    if (!FAnalysis.Valid || FAnalysis.Scanned != scanned || FText != text) {
        FAnalysis.Valid = false;
        TEscapeTranslation translation;
        if (scanned) {
            translation = macros->TranslateStatement(text);
        } else {
            translation.Text = text;
        }
        bool hasReturnValue = translation.Call && translation.Call->HasReturnValue;
        if (!translation.Call) {
            // Unscanned, the command still sends a call escape as an RPC.
            std::string name;
            bool onlyMarkers = false;
            int32_t markers = 0;
            hasReturnValue =
                TTDS5Command::ParseProcCall(translation.Text, name, hasReturnValue, markers, onlyMarkers) &&
                hasReturnValue;
        }
        FRecordSet->SetSQL(translation.Text);
        TCRCommand& command = FRecordSet->GetCommand();
        const TParsedSQLType kind = command.DetectSQLType(command.FinalSQL());
        FAnalysis.IsQuery = kind == TParsedSQLType::qtSelect || kind == TParsedSQLType::qtCursor;
        FAnalysis.Describable = FAnalysis.IsQuery ||
                                (kind == TParsedSQLType::qtSelectProc && !AssignsVariables(translation.Text));
        FAnalysis.IsDML = kind >= TParsedSQLType::qtInsert && kind <= TParsedSQLType::qtUpdateReturning;
        FAnalysis.HasReturnValue = hasReturnValue;
        FAnalysis.Scanned = scanned;
        FAnalysis.Text = std::move(translation.Text);
    } else {
        FRecordSet->SetSQL(FAnalysis.Text);
    }
    FIsQuery = FAnalysis.IsQuery;
    FDescribable = FAnalysis.Describable;
    FIsDML = FAnalysis.IsDML;
    FHasReturnValue = FAnalysis.HasReturnValue;
    FFromPrepare = false;
    if (!FAnalysis.Valid) {
        FText = std::move(text);
        FAnalysis.Valid = true;
    }
    FStatement.SetState(TState::ssSqlParsed);
}

void TStatementEngine::Prepare() {
    // The server sees the statement when it first runs (the connection decides whether it is
    // prepared there first): there is nothing to send before.
    if (FStatement.State() != TState::ssSqlParsed) {
        throw Exception("Internal error on prepare not parsed SQL");
    }
    FFromPrepare = true;
    FStatement.SetState(TState::ssPrepared);
}

void TStatementEngine::FailIfCancelled() {
    if (FCancelled.load(std::memory_order_acquire)) {
        throw TCancelledSignal();
    }
}

void TStatementEngine::Cancel() {
    // Every busy call holds the statement's lock while it runs: when it is free, no call runs
    // and none starts until this one is done.
    std::unique_lock call(FCallLock, std::try_to_lock);
    // A busy call of the thread the statement is parked with does not take the lock; this
    // shows it, and sends that thread's next calls to the lock until this one is done.
    const THandleExclusion exclusion(FStatement.Handle());
    if (!call.owns_lock() || exclusion.ParkedCallInside()) {
        // Another thread is inside a call on this statement: only ask that call to stop; it
        // ends with HY008 and cleans up on its own thread.
        CancelRunningCall();
        return;
    }
    switch (FStatement.State()) {
        case TState::ssNeedParamData:
            EndDataExchange();
            FStatement.SetState(TState::ssPrepared);
            break;
        case TState::ssNeedColumnData:
            // SQLSetPos or SQLBulkOperations waiting for column values: nothing was written,
            // and the cursor stays open.
            EndDataExchange();
            FStatement.SetState(TState::ssFetching);
            break;
        case TState::ssParamDataAvailable:
            FStreams.clear();
            FStreamIndex = -1;
            FStatement.SetState(FStateAfterStreams);
            break;
        case TState::ssFetching:
        case TState::ssFetched:
            // ODBC 3 leaves an open cursor alone; ODBC 2 closes it, as SQLFreeStmt(SQL_CLOSE).
            if (OdbcVersion() == SQL_OV_ODBC2) {
                ResetCursor();
            }
            break;
        default:
            break;
    }
}

void TStatementEngine::CancelRunningCall() {
    FCancelsActing.fetch_add(1, std::memory_order_seq_cst);
    struct TActing {
        std::atomic<uint32_t>& Count;
        ~TActing() { Count.fetch_sub(1, std::memory_order_release); }
    } acting{FCancelsActing};
    // The call whose lock or park kept this cancel from the state steps may have ended since
    // (a later call may have begun, which this cancel then reaches: it began before SQLCancel
    // returned). A call that ended is not reached: it returned what it had, whole.
    if (!FCallRunning.load(std::memory_order_seq_cst)) {
        return;
    }
    FCancelled.store(true, std::memory_order_release);
    // The reads of the call look at FCancelled (the record set's call cancel); the command
    // sends its attention while it executes or reads rows for the call, never after: the call
    // cannot end before this returns.
    // Only a command that exists: one made here would race its record set's own thread, which
    // makes it on first need (every record set published under FCancelLock has its command).
    {
        std::scoped_lock lock(FCancelLock);
        for (TCRRecordSet* recordSet : {FRecordSet.get(), FSideReading}) {
            if (recordSet != nullptr) {
                if (auto* command = dynamic_cast<TTDS5Command*>(recordSet->ExistingCommand())) {
                    command->BreakExec();
                }
            }
        }
    }
    // A call waiting at the session gate, or for the connection's conversation before its
    // command is made, looks at FCancelled there.
    FStatement.Connection().WakeWaitingCalls();
}

void TStatementEngine::BeginCatalogRead(TCRRecordSet& recordSet) {
    recordSet.SetCallCancel(&FCancelled);
    ReadAside(&recordSet);
}

void TStatementEngine::EndCatalogRead() noexcept {
    std::scoped_lock lock(FCancelLock);
    if (FSideReading != nullptr) {
        FSideReading->SetCallCancel(nullptr);
        FSideReading = nullptr;
    }
}

void TStatementEngine::ReadAside(TCRRecordSet* recordSet) noexcept {
    if (recordSet != nullptr) {
        recordSet->GetCommand();  // before it is published (see CancelRunningCall)
    }
    std::scoped_lock lock(FCancelLock);
    FSideReading = recordSet;
}

void TStatementEngine::PresentKeptRows(std::unique_ptr<TCRRecordSet> rows) {
    ReturnHomeRecordSet();
    TTDS5RecordSet* server = dynamic_cast<TTDS5RecordSet*>(rows.get());
    std::scoped_lock lock(FCancelLock);
    FServerRecordSet = server;
    FHomeRecordSet = std::exchange(FRecordSet, std::move(rows));
}

void TStatementEngine::ReturnHomeRecordSet() noexcept {
    if (!FHomeRecordSet) {
        return;
    }
    std::unique_ptr<TCRRecordSet> kept;
    TTDS5RecordSet* server = dynamic_cast<TTDS5RecordSet*>(FHomeRecordSet.get());
    {
        std::scoped_lock lock(FCancelLock);
        FServerRecordSet = server;
        kept = std::exchange(FRecordSet, std::move(FHomeRecordSet));
    }
    FRowBuffer.reset();  // laid out for the kept result's record
    try {
        // Its rows are all in its store: closing it reads nothing.
        if (kept->Active()) {
            kept->Close();
        }
    } catch (...) {
        // Nothing of it is read again.
    }
}

void TStatementEngine::WaitForCancels() noexcept {
    while (FCancelsActing.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

void TStatementEngine::ResetCursor(TSetsLeft left) {
    ReturnHomeRecordSet();
    // Sets of a parameter array still to run run before the cursor closes, unless a cancel
    // stops them; what they write goes to the application only while it can read it.
    std::exception_ptr setsError =
        left == TSetsLeft::slDrop ? nullptr : FinishParamSets(left == TSetsLeft::slRun);
    std::exception_ptr closeError;
    if (FRecordSet && FRecordSet->Active()) {
        try {
            // Another statement's thread may be reading this answer's rest into the store.
            const TCRRecordSet::TStoreLock store = FRecordSet->LockStore();
            FRecordSet->Close();
        } catch (...) {
            // Closing reads what is left of the answer. When that fails the cursor is closed
            // all the same (below), and then the caller learns why.
            closeError = std::current_exception();
        }
    }
    DiscardFurtherResults();
    // Cleared only when there is something to clear: a deque's clear walks its nodes even empty.
    if (!FQueuedSets.empty()) {
        FQueuedSets.clear();  // a cancel stops the sets not run yet
    }
    if (!FKept.empty()) {
        FKept.clear();
    }
    FLiveCurrent = true;
    FQueueHeld = false;
    FLiveRead = false;
    ClearCursorState();
    EndDataExchange();
    FStatement.SetRowsAffected(-1);
    if (!IsBefore(FStatement.State(), TState::ssSqlParsed)) {
        FStatement.SetState(TState::ssSqlParsed);
    }
    if (setsError) {
        std::rethrow_exception(setsError);
    }
    if (closeError) {
        std::rethrow_exception(closeError);
    }
}

void TStatementEngine::ResetCursorQuietly(TSetsLeft left) noexcept {
    try {
        ResetCursor(left);
    } catch (...) {
        // The caller frees the statement or reports its own outcome.
    }
}

void TStatementEngine::ClearCursorState() noexcept {
    if (FRowBuffer) {
        FSpareRowBuffer = std::move(FRowBuffer);
        FSpareRowBufferSize = FRowBufferSize;
    }
    FPlan.Invalidate();
    FDirectPlan.Invalidate();
    FDirectAllowed = false;
    FFetchPath = TFetchPath::fpUndecided;
    FDescribed = false;
    FRowItems.clear();
    FDeletedRows.clear();
    FSmartFetch.reset();
    FKeysetGenerator.reset();
    FRowsetStart = 0;
    FRowsetRows = 0;
    FAfterEnd = false;
    FStoreMoved = false;
    FHasResult = false;
    FRowLoaded = false;
    FEndReached = false;
    FFetchError = nullptr;  // closed before the caller fetched that far
    FRowsStagedAhead = false;  // a hint about this cursor's rows, not the next one's
    FRowNumber = 0;
    FGetDataColumn = 0;
    ForgetResultColumns();
}

void TStatementEngine::FreeStmt(SQLUSMALLINT option) {
    switch (option) {
        case SQL_CLOSE:
            ResetCursor(TSetsLeft::slRun);
            break;
        case SQL_UNBIND: {
            // Every column, the bookmark column included, is unbound in the ARD in use.
            TODBCDescriptors& ard = *FStatement.ARD();
            ard.SetCount(0);
            ard.FreeBookmarkRecord();
            break;
        }
        case SQL_RESET_PARAMS:
            FParams.clear();
            break;
        default:
            FStatement.PostError(TSQLState::ssHY092);
            break;
    }
}

void TStatementEngine::CloseCursorChecked() {
    if (IsBefore(FStatement.State(), TState::ssFetching)) {
        FStatement.PostError(TSQLState::ss24000);
        return;
    }
    ResetCursor(TSetsLeft::slRun);
}

// ---- attributes ----

void TStatementEngine::SetAppDescriptor(bool row, SQLPOINTER value) {
    const auto use = [&](std::shared_ptr<TODBCDescriptors> descriptors) {
        if (row) {
            FStatement.SetARD(std::move(descriptors));
        } else {
            FStatement.SetAPD(std::move(descriptors));
        }
    };
    if (value == nullptr) {
        use(nullptr);
        return;
    }
    const std::shared_ptr<TODBCDescriptors> descriptors = FindHandle<TODBCDescriptors>(value);
    if (!descriptors) {
        FStatement.PostError(TSQLState::ssHY024);
        return;
    }
    descriptors->ClearErrors();
    if (descriptors->IsAutomatic()) {
        // Only the statement's own implicit descriptor of the same kind: it is in use again.
        const std::array<TODBCDescriptors*, 4> own = FStatement.ImplicitDescriptors();
        if (descriptors.get() != (row ? own[0] : own[1])) {
            FStatement.PostError(TSQLState::ssHY017);
            return;
        }
        use(nullptr);
        return;
    }
    if (descriptors->Owner() != FStatement.Owner()) {
        FStatement.PostError(TSQLState::ssHY024);
        return;
    }
    use(descriptors);
}

void TStatementEngine::SetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    const SQLULEN number = reinterpret_cast<SQLULEN>(value);
    TODBCDescriptors& ard = *FStatement.ARD();
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ird = *FStatement.IRD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    const auto cursorAttribute = [&]() {
        if (IsBefore(FStatement.State(), TState::ssPrepared)) {
            return true;
        }
        FStatement.PostError(IsBefore(FStatement.State(), TState::ssExecuted) ? TSQLState::ssHY011
                                                                               : TSQLState::ss24000);
        return false;
    };
    switch (attribute) {
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
            if (number == 0) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            // The array size serves SQLFetch and SQLFetchScroll, the rowset size SQLExtendedFetch.
            (attribute == SQL_ROWSET_SIZE ? ard.RowsetSize : ard.ArraySize) = number;
            return;
        case SQL_ATTR_PARAMSET_SIZE:
            if (number == 0) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            apd.ArraySize = number;
            return;
        case SQL_ATTR_ROW_BIND_TYPE:
            ard.BindType = static_cast<int64_t>(number);
            return;
        case SQL_ATTR_PARAM_BIND_TYPE:
            apd.BindType = static_cast<int64_t>(number);
            return;
        case SQL_ATTR_ROW_BIND_OFFSET_PTR:
            ard.BindOffsetPtr = static_cast<SQLLEN*>(value);
            return;
        case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
            apd.BindOffsetPtr = static_cast<SQLLEN*>(value);
            return;
        case SQL_ATTR_ROW_STATUS_PTR:
            ird.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_ROW_OPERATION_PTR:
            ard.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_PARAM_STATUS_PTR:
            ipd.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_PARAM_OPERATION_PTR:
            apd.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            ird.RowsProcessedPtr = static_cast<SQLULEN*>(value);
            return;
        case SQL_ATTR_PARAMS_PROCESSED_PTR:
            ipd.RowsProcessedPtr = static_cast<SQLULEN*>(value);
            return;
        case SQL_ATTR_MAX_ROWS:
            FMaxRows = number;
            return;
        case SQL_ATTR_MAX_LENGTH:
            FMaxLength = number;
            return;
        case SQL_ATTR_QUERY_TIMEOUT:
            FQueryTimeout = number;
            return;
        case SQL_ATTR_NOSCAN:
            FNoScan = number;
            return;
        case SQL_ATTR_RETRIEVE_DATA:
            FRetrieveData = number == SQL_RD_OFF ? SQL_RD_OFF : SQL_RD_ON;
            return;
        case SQL_ATTR_CURSOR_TYPE:
            // Kept as asked; a keyset-driven or dynamic cursor over a query that cannot be read
            // by key becomes static at execution (01S02 then).
            if (!cursorAttribute()) {
                return;
            }
            if (number != SQL_CURSOR_FORWARD_ONLY && number != SQL_CURSOR_STATIC &&
                number != SQL_CURSOR_KEYSET_DRIVEN && number != SQL_CURSOR_DYNAMIC) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            FCursorType = number;
            return;
        case SQL_ATTR_CONCURRENCY:
            if (cursorAttribute() && number != SQL_CONCUR_READ_ONLY) {
                FStatement.PostError(TSQLState::ss01S02);
            }
            return;
        case SQL_ATTR_CURSOR_SCROLLABLE:
            if (number != SQL_NONSCROLLABLE && number != SQL_SCROLLABLE) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            if (cursorAttribute()) {
                if (number == SQL_NONSCROLLABLE) {
                    FCursorType = SQL_CURSOR_FORWARD_ONLY;
                } else if (FCursorType == SQL_CURSOR_FORWARD_ONLY) {
                    FCursorType = SQL_CURSOR_STATIC;
                }
            }
            return;
        case SQL_ATTR_CURSOR_SENSITIVITY:
            // Insensitive means a static cursor; sensitive a dynamic one, unless the cursor
            // already sees others' changes (keyset-driven or dynamic).
            if (!cursorAttribute()) {
                return;
            }
            if (number != SQL_UNSPECIFIED && number != SQL_INSENSITIVE && number != SQL_SENSITIVE) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            if (number == SQL_INSENSITIVE) {
                FCursorType = SQL_CURSOR_STATIC;
            } else if (number == SQL_SENSITIVE && FCursorType != SQL_CURSOR_KEYSET_DRIVEN &&
                       FCursorType != SQL_CURSOR_DYNAMIC) {
                FCursorType = SQL_CURSOR_DYNAMIC;
            }
            return;
        case SQL_ATTR_SIMULATE_CURSOR:
            cursorAttribute();
            return;
        case SQL_ATTR_USE_BOOKMARKS:
            if (number != SQL_UB_OFF && number != SQL_UB_VARIABLE && number != SQL_UB_FIXED) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            if (cursorAttribute()) {
                FUseBookmarks = number;
            }
            return;
        case SQL_ATTR_FETCH_BOOKMARK_PTR:
            FFetchBookmark = value;
            return;
        case SQL_ATTR_ASYNC_ENABLE:
            if (number != SQL_ASYNC_ENABLE_OFF) {
                FStatement.PostError(TSQLState::ssHYC00);
            }
            return;
        case SQL_ATTR_ENABLE_AUTO_IPD:
            if (number != SQL_FALSE) {
                FStatement.PostError(TSQLState::ssHYC00);
            }
            return;
        case SQL_ATTR_METADATA_ID:
            FMetadataId = number == SQL_TRUE;
            return;
        case SQL_ATTR_KEYSET_SIZE:
            return;
        case SQL_ATTR_APP_ROW_DESC:
        case SQL_ATTR_APP_PARAM_DESC:
            SetAppDescriptor(attribute == SQL_ATTR_APP_ROW_DESC, value);
            return;
        case SQL_ATTR_IMP_ROW_DESC:
        case SQL_ATTR_IMP_PARAM_DESC:
        case SQL_ATTR_ROW_NUMBER:
            FStatement.PostError(TSQLState::ssHY017);
            return;
        default:
            FStatement.PostError(TSQLState::ssHY092);
            return;
    }
}

void TStatementEngine::GetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER* stringLength) {
    if (value == nullptr) {
        FStatement.PostError(TSQLState::ssHY009);
        return;
    }
    TODBCDescriptors& ard = *FStatement.ARD();
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ird = *FStatement.IRD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    const auto pointer = [&](const void* p) {
        *static_cast<SQLPOINTER*>(value) = const_cast<void*>(p);
        if (stringLength != nullptr) {
            *stringLength = SQL_IS_POINTER;
        }
    };
    const auto full = [&](SQLULEN v) {
        WriteULen(value, v);
        if (stringLength != nullptr) {
            *stringLength = sizeof(SQLULEN);
        }
    };
    switch (attribute) {
        case SQL_ATTR_ROW_ARRAY_SIZE:
            return full(ard.ArraySize);
        case SQL_ROWSET_SIZE:
            return full(ard.RowsetSize);
        case SQL_ATTR_PARAMSET_SIZE:
            return full(apd.ArraySize);
        case SQL_ATTR_ROW_BIND_TYPE:
            return full(static_cast<SQLULEN>(ard.BindType));
        case SQL_ATTR_PARAM_BIND_TYPE:
            return full(static_cast<SQLULEN>(apd.BindType));
        case SQL_ATTR_ROW_BIND_OFFSET_PTR:
            return pointer(ard.BindOffsetPtr);
        case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
            return pointer(apd.BindOffsetPtr);
        case SQL_ATTR_ROW_STATUS_PTR:
            return pointer(ird.ArrayStatusPtr);
        case SQL_ATTR_ROW_OPERATION_PTR:
            return pointer(ard.ArrayStatusPtr);
        case SQL_ATTR_PARAM_STATUS_PTR:
            return pointer(ipd.ArrayStatusPtr);
        case SQL_ATTR_PARAM_OPERATION_PTR:
            return pointer(apd.ArrayStatusPtr);
        case SQL_ATTR_ROWS_FETCHED_PTR:
            return pointer(ird.RowsProcessedPtr);
        case SQL_ATTR_PARAMS_PROCESSED_PTR:
            return pointer(ipd.RowsProcessedPtr);
        case SQL_ATTR_APP_ROW_DESC:
            return pointer(ard.Handle());
        case SQL_ATTR_APP_PARAM_DESC:
            return pointer(apd.Handle());
        case SQL_ATTR_IMP_ROW_DESC:
            return pointer(ird.Handle());
        case SQL_ATTR_IMP_PARAM_DESC:
            return pointer(ipd.Handle());
        case SQL_ATTR_MAX_ROWS:
            return full(FMaxRows);
        case SQL_ATTR_MAX_LENGTH:
            return full(FMaxLength);
        case SQL_ATTR_QUERY_TIMEOUT:
            return full(FQueryTimeout);
        case SQL_ATTR_NOSCAN:
            return full(FNoScan);
        case SQL_ATTR_RETRIEVE_DATA:
            return full(FRetrieveData);
        case SQL_ATTR_CURSOR_TYPE:
            return full(FCursorType);
        case SQL_ATTR_CONCURRENCY:
            return full(SQL_CONCUR_READ_ONLY);
        case SQL_ATTR_CURSOR_SCROLLABLE:
            return full(FCursorType == SQL_CURSOR_FORWARD_ONLY ? SQL_NONSCROLLABLE : SQL_SCROLLABLE);
        case SQL_ATTR_CURSOR_SENSITIVITY:
            return full(FCursorType == SQL_CURSOR_KEYSET_DRIVEN || FCursorType == SQL_CURSOR_DYNAMIC ? SQL_SENSITIVE
                                                                                                  : SQL_INSENSITIVE);
        case SQL_ATTR_SIMULATE_CURSOR:
            return full(SQL_SC_UNIQUE);
        case SQL_ATTR_USE_BOOKMARKS:
            return full(FUseBookmarks);
        case SQL_ATTR_ASYNC_ENABLE:
            return full(SQL_ASYNC_ENABLE_OFF);
        case SQL_ATTR_ENABLE_AUTO_IPD:
            return full(SQL_FALSE);
        case SQL_ATTR_METADATA_ID:
            return full(FMetadataId ? SQL_TRUE : SQL_FALSE);
        case SQL_ATTR_KEYSET_SIZE:
            return full(0);
        case SQL_ATTR_FETCH_BOOKMARK_PTR:
            return pointer(FFetchBookmark);
        case SQL_ATTR_ROW_NUMBER:
            if (FStatement.State() != TState::ssFetching || !FRowLoaded) {
                FStatement.PostError(TSQLState::ss24000);
                return;
            }
            // The 1-based number of the current row in the result set.
            return full(FRowNumber);
        default:
            FStatement.PostError(TSQLState::ssHY092);
            return;
    }
}

}  // namespace halvik
