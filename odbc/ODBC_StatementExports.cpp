// Exports of the statement, descriptor and catalog functions. Each one is argument
// unpacking plus one call inside the frame; an export never calls another export.

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Exports.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_MetaData.h"
#include "odbc/ODBC_ResultRows.h"
#include "odbc/ODBC_Statement.h"
#include "odbc/ODBC_StringArgs.h"
#include "odbc/ODBC_TypeInfo.h"
#include "odbc/ODBC_Types.h"

using namespace halvik;

namespace {

// The kinds of catalog argument: a null one is refused (HY009) by its own rule while
// SQL_ATTR_METADATA_ID is on; a table-type list is never refused.
enum class TArgKind : uint8_t { akCatalog, akSchema, akIdentifier, akList };

// Borrows the application's pointer for one argument; no text is copied until CatalogArg runs, so
// a TCatalogText must not outlive the export call that built it. The member order matters because
// the exports fill it by position as {pointer, length, kind}.
struct TCatalogText {
    const SQLCHAR* Text;
    // Passed on to StringArgIn together with Text. When Text is null the length is never looked
    // at, so a NULL pointer with a nonsense length is not an HY090.
    SQLSMALLINT Length;
    TArgKind Kind;
};

// One catalog argument: empty for a NULL pointer, else the text. Posts HY009 for a null one
// the rules refuse and HY090 for a bad length.
bool CatalogArg(TODBCStatement& statement, const TCatalogText& text, TCatalogArg& out) {
    // Null and empty are kept apart all the way down: null leaves out without a value, while a
    // zero-length string becomes a value holding "". SQLTables depends on that difference, so the
    // two must not be folded together here.
    if (text.Text == nullptr) {
        // With the metadata-id attribute off, no null is refused here. With it on, a null
        // akCatalog is always refused, a null akSchema or akIdentifier only if the connection does
        // not allow null strings, and akList never. For example, with it on and nulls allowed,
        // {null, null, "T"} fails on the catalog, while {"db", null, "T"} passes.
        const bool refused = text.Kind != TArgKind::akList && statement.Engine().MetadataId() &&
                             (text.Kind == TArgKind::akCatalog ||
                              !statement.Connection().AllowNullStringsInMetadata());
        if (refused) {
            statement.PostError(TSQLState::ssHY009);
            return false;
        }
        // Clears the slot explicitly, so the result does not depend on what the caller's variable
        // held before.
        out.reset();
        return true;
    }
    std::string value;
    // The text goes into a local first, so out is left untouched when the length is refused. The
    // state from StringArgIn is posted as it is.
    if (const TSQLState state = StringArgIn(text.Text, text.Length, value); state != TSQLState::ssSuccess) {
        statement.PostError(state);
        return false;
    }
    out = std::move(value);
    return true;
}

// The frame of a catalog function, in the order the checks are made: a required table
// argument that is null (HY009), the cursor state (24000), the function's options (options
// posts and answers false), the arguments in signature order; then body(statement,
// metadata, arguments). Nothing reaches the server before every check passed.
template <size_t N, class O, class F>
SQLRETURN RunCatalog(SQLHSTMT handle, bool tableMissing, const std::array<TCatalogText, N>& texts, O&& options,
                     F&& body) {
    // The lambda captures the caller's texts, options and body by reference, so the frame has to
    // run it before it returns. It yields no return code on any path: failures are told through
    // posted errors, and the frame turns those into the SQLRETURN.
    return RunBusyInFrame<TODBCStatement>(handle, [&](TODBCStatement& statement) {
        // Tested ahead of the cursor state, so a call with both faults gets HY009 and not 24000.
        // It is independent of the metadata-id rules in CatalogArg: a required table name that is
        // null is refused even while that attribute is off.
        if (tableMissing) {
            statement.PostError(TSQLState::ssHY009);
            return;
        }
        // The short circuit matters: options does not run when the cursor state is refused, so one
        // call does not collect errors from both checks. Nothing is posted here, since both are
        // expected to have posted before they answer false.
        if (!statement.Engine().CheckPrepareState() || !options(statement)) {
            return;
        }
        // Every slot starts without a value. The loop stops at the first refused argument, so a
        // call with several bad ones reports only the earliest in signature order, and body never
        // sees a half-filled array.
        std::array<TCatalogArg, N> args;
        for (size_t i = 0; i < N; ++i) {
            if (!CatalogArg(statement, texts[i], args[i])) {
                return;
            }
        }
        // Owned by this one call and destroyed when the lambda ends, so a result that body opens
        // on the statement must not keep a pointer into this object.
        std::unique_ptr<TODBCMetaData> metaData = statement.Connection().MakeMetaData();
        // A connection that supplies no metadata object makes the catalog function unavailable,
        // hence IM001. This comes after the argument checks, so a bad argument is still reported
        // as such on a connection of that kind.
        if (!metaData) {
            statement.PostError(TSQLState::ssIM001);
            return;
        }
        // Has to be set before body runs, because the metadata calls receive only the statement
        // and the arguments, and this is where the object learns how the names are to be read.
        metaData->SetMetadataId(statement.Engine().MetadataId());
        // Covers the wait for the session as well as the query itself, so a cancel that interrupts
        // either one ends in the same HY008.
        try {
            // An empty catalog argument means the session's database, which an answer may have
            // changed (another statement's rows still unread are left to the query's own start).
            TSessionGate gate = statement.Engine().SessionGate();
            // Only this local copy of the gate is changed. With the flag cleared, AwaitSession is
            // not asked to deal with unread rows, which the query's own start takes care of.
            gate.ReadPending = false;
            statement.Connection().AwaitSession(gate);
            body(statement, *metaData, args);
        } catch (...) {
            // The cancel request decides, not the type or text of the exception. Without a request
            // the bare throw passes the original exception on to the frame unchanged, so ordinary
            // server errors keep their own diagnostics.
            if (!statement.Engine().CallCancelRequested()) {
                throw;
            }
            // Interrupted by SQLCancel from another thread (a read stopped between blocks
            // says so in its own words): HY008 is the answer.
            statement.PostError(TSQLState::ssHY008);
        }
    });
}

// A catalog function without a required table argument or options of its own.
template <size_t N, class F>
SQLRETURN RunCatalog(SQLHSTMT handle, const std::array<TCatalogText, N>& texts, F&& body) {
    // Chosen over the longer overload by its argument count. Callers write N explicitly because it
    // cannot be deduced from a braced list. N must match the entries given: a list that is too
    // short still compiles, and the missing entries become null arguments of kind akCatalog, the
    // enumerator with value zero.
    return RunCatalog<N>(handle, false, texts, [](TODBCStatement&) { return true; }, std::forward<F>(body));
}

// Short names that keep the argument tables below readable. The kind picks the null rule in
// CatalogArg and nothing else, so a wrong one shows up only for a null argument while metadata-id
// is on.
constexpr TArgKind Cat = TArgKind::akCatalog;
constexpr TArgKind Sch = TArgKind::akSchema;
constexpr TArgKind Ident = TArgKind::akIdentifier;

// True only for an argument that was passed and has no characters. A NULL argument answers false,
// which keeps it from being taken for the "" that the SQLTables enumeration forms require.
bool IsEmptyText(const TCatalogArg& arg) {
    return arg.has_value() && arg->empty();
}

}  // namespace

// Takes the text over without asking the server to prepare it: the statement is only marked, and
// SQLExecute later does the pending work through PerformDeferredPrepare. An error that only the
// server can find may therefore surface at execution and not here.
HALVIK_EXPORT SQLRETURN SQL_API SQLPrepare(SQLHSTMT StatementHandle, SQLCHAR* StatementText,
                                           SQLINTEGER TextLength) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        std::string text;
        // Read before anything on the statement changes, so a null or badly sized text leaves the
        // previously prepared text in place.
        if (const TSQLState state = StringArgIn(StatementText, TextLength, text); state != TSQLState::ssSuccess) {
            statement.PostError(state);
            return;
        }
        if (!statement.Engine().CheckPrepareState()) {
            return;
        }
        statement.Engine().SetText(std::move(text));
        // SetText reports its outcome through the statement's state. The mark is set only for text
        // that reached ssSqlParsed, so text that failed to parse does not queue a prepare for
        // SQLExecute.
        if (statement.State() == TStatementState::ssSqlParsed) {
            statement.SetPrepareDeferred(true);
        }
    });
}

// Runs the text at once, with the same text and state checks as SQLPrepare and the same execution
// step as SQLExecute. The lambda names its return type because SQL_ERROR is a plain int and would
// clash with a SQLRETURN if the type were deduced.
HALVIK_EXPORT SQLRETURN SQL_API SQLExecDirect(SQLHSTMT StatementHandle, SQLCHAR* StatementText,
                                              SQLINTEGER TextLength) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) -> SQLRETURN {
        std::string text;
        if (const TSQLState state = StringArgIn(StatementText, TextLength, text); state != TSQLState::ssSuccess) {
            statement.PostError(state);
            return SQL_ERROR;
        }
        if (!statement.Engine().CheckPrepareState()) {
            return SQL_ERROR;
        }
        // Drops a prepare still pending from an earlier SQLPrepare, since its text is about to be
        // replaced. It stands after both checks, so a refused SQLExecDirect leaves that earlier
        // SQLPrepare ready to execute.
        statement.SetPrepareDeferred(false);
        statement.Engine().SetText(std::move(text));
        // Any other state means SetText did not accept the text. SQL_ERROR is returned without
        // posting here, as the engine is the one that knows what was wrong.
        if (statement.State() != TStatementState::ssSqlParsed) {
            return SQL_ERROR;
        }
        return ExecuteWithReturnCode(statement);
    });
}

// Second half of the SQLPrepare pair: it settles a deferred prepare first and then executes.
// SQLExecDirect ends in the same ExecuteWithReturnCode, so a change to how results are reported
// there reaches both.
HALVIK_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) -> SQLRETURN {
        if (!statement.Engine().CheckExecuteState()) {
            return SQL_ERROR;
        }
        // PerformDeferredPrepare is called only while the mark is set, so repeated executions do
        // not prepare again once it is cleared. Only SQL_ERROR stops the call; a prepare that ends
        // with a warning still goes on to execute.
        if (statement.IsPrepareDeferred() && PerformDeferredPrepare(statement) == SQL_ERROR) {
            return SQL_ERROR;
        }
        return ExecuteWithReturnCode(statement);
    });
}

// Uses RunInFrame and not the busy variant, because the statement is expected to be in the middle
// of another call when this one arrives. The interrupted call reports the outcome itself; for a
// catalog function that is the HY008 posted in RunCatalog.
HALVIK_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT StatementHandle) {
    // Commonly called from another thread while the statement executes, or just after a call
    // of the statement's own thread ended: the records that call left stay for that thread to
    // read (clearing them here lost the HY008 of a cancelled call).
    return RunInFrame<TODBCStatement>(
        StatementHandle, [](TODBCStatement& statement) { statement.Cancel(); }, CancelErrorMapping, false);
}

// The lambda returns nothing, so success or failure follows from what the engine posted. Value,
// BufferLength and StringLength are handed over unchecked, which leaves the choice between an
// integer and a string attribute to GetAttribute.
HALVIK_EXPORT SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute,
                                               SQLPOINTER Value, SQLINTEGER BufferLength,
                                               SQLINTEGER* StringLength) {
    return RunInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        statement.Engine().GetAttribute(Attribute, Value, BufferLength, StringLength);
    });
}

// Value may be an integer carried in the pointer argument, as ODBC allows, so it must not be
// dereferenced or tested for null at this level. Attributes set here steer later calls:
// metadata-id changes how RunCatalog treats null arguments.
HALVIK_EXPORT SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT StatementHandle, SQLINTEGER Attribute,
                                               SQLPOINTER Value, SQLINTEGER StringLength) {
    return RunInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        statement.Engine().SetAttribute(Attribute, Value, StringLength);
    });
}

// Two different jobs behind one entry point: SQL_DROP destroys the handle, while the other options
// only reset parts of a statement that lives on. An option that is not known is left for the
// engine to judge.
HALVIK_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT Option) {
    if (Option == SQL_DROP) {
        // The drop runs outside the frame, as the statement is going away and could not carry a
        // diagnostic record afterwards. The shared pointer keeps the object alive until this
        // function returns, even after the registry has let go of it.
        const std::shared_ptr<TODBCStatement> statement = FindHandle<TODBCStatement>(StatementHandle);
        if (!statement) {
            return SQL_INVALID_HANDLE;
        }
        // If the registry answers false, the caller sees the same SQL_INVALID_HANDLE as for a
        // handle that was never found.
        return THandleRegistry::Free(*statement) ? SQL_SUCCESS : SQL_INVALID_HANDLE;
    }
    return RunBusyInFrame<TODBCStatement>(
        StatementHandle, [&](TODBCStatement& statement) { statement.Engine().FreeStmt(Option); });
}

// Kept apart from SQLFreeStmt with SQL_CLOSE because ODBC gives them different rules: closing
// without an open cursor is an error (24000) here and is silently accepted there.
HALVIK_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle) {
    return RunBusyInFrame<TODBCStatement>(
        StatementHandle, [&](TODBCStatement& statement) { statement.Engine().CloseCursorChecked(); });
}

// Cursor names are not offered: a valid statement gets IM001. CursorName and NameLength are never
// written, so the caller must not read them after this call.
HALVIK_EXPORT SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT StatementHandle, SQLCHAR* CursorName,
                                                 SQLSMALLINT BufferLength, SQLSMALLINT* NameLength) {
    return NotAvailable<TODBCStatement>(StatementHandle, TSQLState::ssIM001);
}

// Refused with IM001 like SQLGetCursorName, so the pair stays consistent; the name is not even
// checked for its length.
HALVIK_EXPORT SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT StatementHandle, SQLCHAR* CursorName,
                                                 SQLSMALLINT NameLength) {
    return NotAvailable<TODBCStatement>(StatementHandle, TSQLState::ssIM001);
}

// Runs in the plain frame like the other calls that describe or bind, while those that execute,
// fetch or move data take the busy one. A null pcpar is passed through for the engine to deal
// with.
HALVIK_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT hstmt, SQLSMALLINT* pcpar) {
    return RunInFrame<TODBCStatement>(hstmt, [&](TODBCStatement& statement) {
        statement.Engine().NumParams(pcpar);
    });
}

// Parameter numbers count from 1 in ODBC. The range check and any null output pointers are left to
// the engine, as this export forwards all of them untouched.
HALVIK_EXPORT SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT* pfSqlType,
                                                 SQLULEN* pcbParamDef, SQLSMALLINT* pibScale,
                                                 SQLSMALLINT* pfNullable) {
    return RunInFrame<TODBCStatement>(hstmt, [&](TODBCStatement& statement) {
        statement.Engine().DescribeParam(ipar, pfSqlType, pcbParamDef, pibScale, pfNullable);
    });
}

// rgbValue and pcbValue are deferred in ODBC: the application's buffers are read at execution, not
// now, so they must stay valid until then. That is also why their contents cannot be checked here.
HALVIK_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                                                 SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef,
                                                 SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax,
                                                 SQLLEN* pcbValue) {
    return RunInFrame<TODBCStatement>(hstmt, [&](TODBCStatement& statement) {
        statement.Engine().BindParameter(ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue,
                                         cbValueMax, pcbValue);
    });
}

// Returns the engine's own code instead of leaving it to the posted errors, because SQL_NO_DATA at
// the end of the rows is neither a success nor an error and has no record to be derived from.
HALVIK_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle,
                                          [&](TODBCStatement& statement) { return statement.Engine().FetchNext(); });
}

// SQL_FETCH_NEXT takes the same FetchNext path as SQLFetch, so the two can be mixed on one cursor.
// The offset means nothing for that orientation and is dropped: (SQL_FETCH_NEXT, 5) moves just as
// (SQL_FETCH_NEXT, 0) does.
HALVIK_EXPORT SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT FetchOrientation,
                                               SQLLEN FetchOffset) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        return FetchOrientation == SQL_FETCH_NEXT ? statement.Engine().FetchNext()
                                                  : statement.Engine().Fetch(FetchOrientation, FetchOffset);
    });
}

// The older form of the scrolling fetch, with its row count and row status array passed as
// arguments. It has an engine call of its own and does not share FetchNext, not even for
// SQL_FETCH_NEXT.
HALVIK_EXPORT SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT fFetchType, SQLLEN irow,
                                                 SQLULEN* pcrow, SQLUSMALLINT* rgfRowStatus) {
    return RunBusyInFrame<TODBCStatement>(hstmt, [&](TODBCStatement& statement) {
        // The orientation arrives unsigned here but signed in SQLFetchScroll. The ODBC
        // orientations are small positive numbers that the cast leaves alone; an out-of-range
        // 65535 would turn into -1.
        return statement.Engine().ExtendedFetch(static_cast<SQLSMALLINT>(fFetchType), irow, pcrow, rgfRowStatus);
    });
}

// TargetValue and StrLen_or_Ind are only remembered at this point and filled by later fetches, so
// the application must keep them valid until the column is unbound or bound anew.
HALVIK_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                           SQLSMALLINT TargetType, SQLPOINTER TargetValue,
                                           SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
    return RunInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        statement.Engine().BindCol(ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
    });
}

// ODBC lets an application call this repeatedly for one column to read a long value in pieces. The
// engine's code is returned directly, since SQL_SUCCESS_WITH_INFO (more to come) and SQL_NO_DATA
// (all read) steer that loop.
HALVIK_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                           SQLSMALLINT TargetType, SQLPOINTER TargetValue,
                                           SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        return statement.Engine().GetData(ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind);
    });
}

// Unlike SQLExecute, this export does not settle a deferred prepare itself; whatever the count
// needs after a bare SQLPrepare has to happen inside the engine call. The same holds for
// SQLDescribeCol and SQLColAttribute.
HALVIK_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCount) {
    return RunInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        statement.Engine().NumResultCols(ColumnCount);
    });
}

// BufferLength is the room in ColumnName, while NameLength is an output for the length of the
// name; keep the two in this order, as both deal in SQLSMALLINT and are easily confused.
HALVIK_EXPORT SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                               SQLCHAR* ColumnName, SQLSMALLINT BufferLength,
                                               SQLSMALLINT* NameLength, SQLSMALLINT* DataType,
                                               SQLULEN* ColumnSize, SQLSMALLINT* DecimalDigits,
                                               SQLSMALLINT* Nullable) {
    return RunInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        statement.Engine().DescribeCol(ColumnNumber, ColumnName, BufferLength, NameLength, DataType, ColumnSize,
                                       DecimalDigits, Nullable);
    });
}

// The field decides which output is used: string fields go to CharacterAttribute with
// StringLength, numeric ones to NumericAttribute. Both sets are always forwarded, so the engine
// has to pick by FieldIdentifier.
HALVIK_EXPORT SQLRETURN SQL_API SQLColAttribute(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber,
                                                SQLUSMALLINT FieldIdentifier, SQLPOINTER CharacterAttribute,
                                                SQLSMALLINT BufferLength, SQLSMALLINT* StringLength,
                                                SQLLEN* NumericAttribute) {
    return RunInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        statement.Engine().ColAttribute(ColumnNumber, FieldIdentifier, CharacterAttribute, BufferLength,
                                        StringLength, NumericAttribute);
    });
}

// The count goes out through RowCount, not through the return value, so the lambda returns nothing
// and the frame supplies the code.
HALVIK_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT StatementHandle, SQLLEN* RowCount) {
    return RunInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        statement.Engine().RowCount(RowCount);
    });
}

// The engine's code must reach the caller unchanged: SQL_NO_DATA is what ends an application's
// loop over the results of a batch.
HALVIK_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT hstmt) {
    return RunBusyInFrame<TODBCStatement>(
        hstmt, [&](TODBCStatement& statement) { return statement.Engine().MoreResults(); });
}

// Drives data-at-execution parameters. After an execute answered SQL_NEED_DATA, each call hands
// back through Value the token of the parameter wanted next, and the application supplies it with
// SQLPutData. The code is passed on as it is, because SQL_NEED_DATA tells the caller to continue.
HALVIK_EXPORT SQLRETURN SQL_API SQLParamData(SQLHSTMT StatementHandle, SQLPOINTER* Value) {
    return RunBusyInFrame<TODBCStatement>(
        StatementHandle, [&](TODBCStatement& statement) { return statement.Engine().ParamData(Value); });
}

// Supplies one piece of the parameter that SQLParamData last asked for, and may be called several
// times for long data. StrLen_or_Ind can be an indicator such as SQL_NULL_DATA and not a length,
// so it must not be range-checked here.
HALVIK_EXPORT SQLRETURN SQL_API SQLPutData(SQLHSTMT StatementHandle, SQLPOINTER Data, SQLLEN StrLen_or_Ind) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        return statement.Engine().PutData(Data, StrLen_or_Ind);
    });
}

// irow counts within the current rowset, starting at 1, and ODBC gives 0 the meaning of the whole
// rowset, so a zero must be passed through and not refused here.
HALVIK_EXPORT SQLRETURN SQL_API SQLSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption,
                                          SQLUSMALLINT fLock) {
    return RunBusyInFrame<TODBCStatement>(
        hstmt, [&](TODBCStatement& statement) { return statement.Engine().SetPos(irow, fOption, fLock); });
}

// The operation code is not examined at this level; an unsupported one is for the engine to
// refuse, and its return code goes straight to the caller.
HALVIK_EXPORT SQLRETURN SQL_API SQLBulkOperations(SQLHSTMT StatementHandle, SQLSMALLINT Operation) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        return statement.Engine().BulkOperations(Operation);
    });
}

// Works on a descriptor handle, so errors are posted to the descriptor and not to a statement. The
// code comes from GetField itself, which lets SQL_NO_DATA through for a record beyond the last
// one.
HALVIK_EXPORT SQLRETURN SQL_API SQLGetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
    return RunInFrame<TODBCDescriptors>(DescriptorHandle, [&](TODBCDescriptors& descriptors) {
        return descriptors.GetField(RecNumber, FieldIdentifier, Value, BufferLength, StringLength);
    });
}

// Value may hold an integer or a pointer depending on FieldIdentifier, so only SetField can
// interpret it, together with BufferLength.
HALVIK_EXPORT SQLRETURN SQL_API SQLSetDescField(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                                SQLSMALLINT FieldIdentifier, SQLPOINTER Value,
                                                SQLINTEGER BufferLength) {
    return RunInFrame<TODBCDescriptors>(DescriptorHandle, [&](TODBCDescriptors& descriptors) {
        return descriptors.SetField(RecNumber, FieldIdentifier, Value, BufferLength);
    });
}

// Reads several fields of one record in a single call. Its return code is passed on for the same
// reason as in SQLGetDescField: a record number past the end is SQL_NO_DATA, not an error.
HALVIK_EXPORT SQLRETURN SQL_API SQLGetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber, SQLCHAR* Name,
                                              SQLSMALLINT BufferLength, SQLSMALLINT* StringLength,
                                              SQLSMALLINT* Type, SQLSMALLINT* SubType, SQLLEN* Length,
                                              SQLSMALLINT* Precision, SQLSMALLINT* Scale,
                                              SQLSMALLINT* Nullable) {
    return RunInFrame<TODBCDescriptors>(DescriptorHandle, [&](TODBCDescriptors& descriptors) {
        return descriptors.GetRec(RecNumber, Name, BufferLength, StringLength, Type, SubType, Length,
                                  Precision, Scale, Nullable);
    });
}

// Sets type, size and the three buffer addresses of one record together. Data, StringLength and
// Indicator are addresses for later use, as in SQLBindCol, so the application must keep them valid
// while the record refers to them.
HALVIK_EXPORT SQLRETURN SQL_API SQLSetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT RecNumber,
                                              SQLSMALLINT Type, SQLSMALLINT SubType, SQLLEN Length,
                                              SQLSMALLINT Precision, SQLSMALLINT Scale, SQLPOINTER Data,
                                              SQLLEN* StringLength, SQLLEN* Indicator) {
    return RunInFrame<TODBCDescriptors>(DescriptorHandle, [&](TODBCDescriptors& descriptors) {
        return descriptors.SetRec(RecNumber, Type, SubType, Length, Precision, Scale, Data, StringLength,
                                  Indicator);
    });
}

// The only export here that needs two handles. The frame looks after the target, so the source is
// looked up by hand, and its shared pointer keeps it alive while CopyFrom reads it. Errors of the
// copy land on the target.
HALVIK_EXPORT SQLRETURN SQL_API SQLCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
    const std::shared_ptr<TODBCDescriptors> source = FindHandle<TODBCDescriptors>(SourceDescHandle);
    if (!source) {
        return SQL_INVALID_HANDLE;
    }
    // Old records of the source are dropped by hand because the frame is given only the target.
    // This happens before the target handle is looked at, so the source is cleared even if the
    // target turns out to be invalid.
    source->ClearErrors();
    return RunInFrame<TODBCDescriptors>(TargetDescHandle,
                                        [&](TODBCDescriptors& target) { return target.CopyFrom(*source); });
}

// Answers from the connection's own type list instead of a metadata query, so it does not go
// through RunCatalog: there are no name arguments, no metadata object and no wait for the session.
HALVIK_EXPORT SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT StatementHandle, SQLSMALLINT DataType) {
    return RunBusyInFrame<TODBCStatement>(StatementHandle, [&](TODBCStatement& statement) {
        if (!statement.Engine().CheckPrepareState()) {
            return;
        }
        const TODBCTypeInfos* typeInfos = statement.Connection().GetTypeInfos();
        // Tested before DataType, so a connection without a type list answers IM001 even when the
        // requested type is also unknown.
        if (typeInfos == nullptr) {
            statement.PostError(TSQLState::ssIM001);
            return;
        }
        // SQL_ALL_TYPES is a request for the whole list and not a type, so it has to bypass the
        // lookup. HY004 is for types the driver does not know at all; a known type that the
        // connection's list lacks is not refused here.
        if (DataType != SQL_ALL_TYPES && !GetDataTypeForSQLType(DataType)) {
            statement.PostError(TSQLState::ssHY004);
            return;
        }
        // The rows are built here and handed to the engine as a local result, which the
        // application then reads with the ordinary fetch calls.
        statement.Engine().OpenLocalResult(MakeTypeInfoResult(*typeInfos, DataType));
    });
}

// Lists tables, or catalogs, schemas or table types for the special argument patterns tested
// below. No table name is required. The type list is the one argument of kind akList, so leaving
// it NULL is accepted under any metadata-id setting.
HALVIK_EXPORT SQLRETURN SQL_API SQLTables(SQLHSTMT StatementHandle, SQLCHAR* CatalogName,
                                          SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                          SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                          SQLSMALLINT NameLength3, SQLCHAR* TableType,
                                          SQLSMALLINT NameLength4) {
    return RunCatalog<4>(StatementHandle,
                         {{{CatalogName, NameLength1, Cat},
                           {SchemaName, NameLength2, Sch},
                           {TableName, NameLength3, Ident},
                           {TableType, NameLength4, TArgKind::akList}}},
                         [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 4>& a) {
                             // The enumeration forms: "%" alone in one argument, the names empty.
                             if (a[0] == "%" && IsEmptyText(a[1]) && IsEmptyText(a[2])) {
                                 // Reached for ("%", "", ""). The names must be empty strings:
                                 // ("%", NULL, NULL) fails IsEmptyText and falls to the ordinary
                                 // search. The type argument plays no part in this form and is
                                 // ignored.
                                 metaData.ListCatalogs(statement);
                             } else if (a[1] == "%" && IsEmptyText(a[0]) && IsEmptyText(a[2])) {
                                 // Reached for ("", "%", ""), again whatever the type argument is.
                                 // It cannot collide with the first form, since there the catalog
                                 // is "%" and here it must be empty.
                                 metaData.ListSchemas(statement);
                             } else if (a[3] == "%" && IsEmptyText(a[0]) && IsEmptyText(a[1]) && IsEmptyText(a[2])) {
                                 // Here all three names must be empty and the type alone is "%".
                                 // Comparing an argument without a value to "%" gives false, so a
                                 // NULL type list never lands here.
                                 metaData.ListTableTypes(statement);
                             } else {
                                 // Everything else, including ("%", "%", "%"), is a search. The
                                 // arguments go on with null and empty still distinct, and a[3] is
                                 // the raw type list, not yet split.
                                 metaData.Tables(statement, a[0], a[1], a[2], a[3]);
                             }
                         });
}

// A NULL table name is accepted here, unlike in SQLPrimaryKeys, unless the metadata-id rules in
// CatalogArg refuse it. The column name is of the same kind as the table name and so follows the
// same null rule.
HALVIK_EXPORT SQLRETURN SQL_API SQLColumns(SQLHSTMT StatementHandle, SQLCHAR* CatalogName,
                                           SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                           SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                           SQLSMALLINT NameLength3, SQLCHAR* ColumnName,
                                           SQLSMALLINT NameLength4) {
    return RunCatalog<4>(StatementHandle,
                         {{{CatalogName, NameLength1, Cat},
                           {SchemaName, NameLength2, Sch},
                           {TableName, NameLength3, Ident},
                           {ColumnName, NameLength4, Ident}}},
                         [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 4>& a) {
                             metaData.Columns(statement, a[0], a[1], a[2], a[3]);
                         });
}

// Requires a table name, so it uses the long overload with options that always agree. Only a null
// pointer counts as missing: an empty name passes this test and reaches the metadata call as "".
HALVIK_EXPORT SQLRETURN SQL_API SQLColumnPrivileges(SQLHSTMT hstmt, SQLCHAR* szCatalogName,
                                                    SQLSMALLINT cbCatalogName, SQLCHAR* szSchemaName,
                                                    SQLSMALLINT cbSchemaName, SQLCHAR* szTableName,
                                                    SQLSMALLINT cbTableName, SQLCHAR* szColumnName,
                                                    SQLSMALLINT cbColumnName) {
    return RunCatalog<4>(
        hstmt, szTableName == nullptr,
        {{{szCatalogName, cbCatalogName, Cat},
          {szSchemaName, cbSchemaName, Sch},
          {szTableName, cbTableName, Ident},
          {szColumnName, cbColumnName, Ident}}},
        [](TODBCStatement&) { return true; },
        [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 4>& a) {
            metaData.ColumnPrivileges(statement, a[0], a[1], a[2], a[3]);
        });
}

// Takes the short overload because its table name may be NULL, in contrast to SQLColumnPrivileges.
HALVIK_EXPORT SQLRETURN SQL_API SQLTablePrivileges(SQLHSTMT hstmt, SQLCHAR* szCatalogName,
                                                   SQLSMALLINT cbCatalogName, SQLCHAR* szSchemaName,
                                                   SQLSMALLINT cbSchemaName, SQLCHAR* szTableName,
                                                   SQLSMALLINT cbTableName) {
    return RunCatalog<3>(
        hstmt,
        {{{szCatalogName, cbCatalogName, Cat}, {szSchemaName, cbSchemaName, Sch}, {szTableName, cbTableName, Ident}}},
        [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 3>& a) {
            metaData.TablePrivileges(statement, a[0], a[1], a[2]);
        });
}

// The table name is required, so a NULL one is HY009 before the cursor state is even looked at.
HALVIK_EXPORT SQLRETURN SQL_API SQLPrimaryKeys(SQLHSTMT hstmt, SQLCHAR* szCatalogName,
                                               SQLSMALLINT cbCatalogName, SQLCHAR* szSchemaName,
                                               SQLSMALLINT cbSchemaName, SQLCHAR* szTableName,
                                               SQLSMALLINT cbTableName) {
    return RunCatalog<3>(
        hstmt, szTableName == nullptr,
        {{{szCatalogName, cbCatalogName, Cat}, {szSchemaName, cbSchemaName, Sch}, {szTableName, cbTableName, Ident}}},
        [](TODBCStatement&) { return true; },
        [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 3>& a) {
            metaData.PrimaryKeys(statement, a[0], a[1], a[2]);
        });
}

// Either table may be left out, but not both, so the test joins them with "and". With only the
// primary table given, a[5] stays without a value and the metadata call must work out the
// direction from that. While metadata-id is on, CatalogArg can still refuse a single null,
// including a null catalog on either side.
HALVIK_EXPORT SQLRETURN SQL_API SQLForeignKeys(SQLHSTMT hstmt, SQLCHAR* szPkCatalogName,
                                               SQLSMALLINT cbPkCatalogName, SQLCHAR* szPkSchemaName,
                                               SQLSMALLINT cbPkSchemaName, SQLCHAR* szPkTableName,
                                               SQLSMALLINT cbPkTableName, SQLCHAR* szFkCatalogName,
                                               SQLSMALLINT cbFkCatalogName, SQLCHAR* szFkSchemaName,
                                               SQLSMALLINT cbFkSchemaName, SQLCHAR* szFkTableName,
                                               SQLSMALLINT cbFkTableName) {
    return RunCatalog<6>(
        hstmt, szPkTableName == nullptr && szFkTableName == nullptr,
        {{{szPkCatalogName, cbPkCatalogName, Cat},
          {szPkSchemaName, cbPkSchemaName, Sch},
          {szPkTableName, cbPkTableName, Ident},
          {szFkCatalogName, cbFkCatalogName, Cat},
          {szFkSchemaName, cbFkSchemaName, Sch},
          {szFkTableName, cbFkTableName, Ident}}},
        [](TODBCStatement&) { return true; },
        [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 6>& a) {
            metaData.ForeignKeys(statement, a[0], a[1], a[2], a[3], a[4], a[5]);
        });
}

// Adds its three option checks between the cursor state and the names, so a wrong option wins over
// a bad name length but not over a missing table name.
HALVIK_EXPORT SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT StatementHandle, SQLUSMALLINT IdentifierType,
                                                  SQLCHAR* CatalogName, SQLSMALLINT NameLength1,
                                                  SQLCHAR* SchemaName, SQLSMALLINT NameLength2,
                                                  SQLCHAR* TableName, SQLSMALLINT NameLength3,
                                                  SQLUSMALLINT Scope, SQLUSMALLINT Nullable) {
    return RunCatalog<3>(
        StatementHandle, TableName == nullptr,
        {{{CatalogName, NameLength1, Cat}, {SchemaName, NameLength2, Sch}, {TableName, NameLength3, Ident}}},
        [&](TODBCStatement& statement) {
            // Each check returns at once, so only the first fault is posted: a bad identifier type
            // together with a bad scope gives HY097 alone.
            if (IdentifierType != SQL_BEST_ROWID && IdentifierType != SQL_ROWVER) {
                statement.PostError(TSQLState::ssHY097);
                return false;
            }
            if (Scope != SQL_SCOPE_CURROW && Scope != SQL_SCOPE_TRANSACTION && Scope != SQL_SCOPE_SESSION) {
                statement.PostError(TSQLState::ssHY098);
                return false;
            }
            if (Nullable != SQL_NO_NULLS && Nullable != SQL_NULLABLE) {
                statement.PostError(TSQLState::ssHY099);
                return false;
            }
            return true;
        },
        [&](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 3>& a) {
            // The casts cannot change a value, because the options have already been limited to a
            // few small ODBC constants by the checks above.
            metaData.SpecialColumns(statement, static_cast<int16_t>(IdentifierType), a[0], a[1], a[2],
                                    static_cast<int16_t>(Scope), static_cast<int16_t>(Nullable));
        });
}

// Same order as SQLSpecialColumns: table name, cursor state, the two options, then the names.
HALVIK_EXPORT SQLRETURN SQL_API SQLStatistics(SQLHSTMT StatementHandle, SQLCHAR* CatalogName,
                                              SQLSMALLINT NameLength1, SQLCHAR* SchemaName,
                                              SQLSMALLINT NameLength2, SQLCHAR* TableName,
                                              SQLSMALLINT NameLength3, SQLUSMALLINT Unique,
                                              SQLUSMALLINT Reserved) {
    return RunCatalog<3>(
        StatementHandle, TableName == nullptr,
        {{{CatalogName, NameLength1, Cat}, {SchemaName, NameLength2, Sch}, {TableName, NameLength3, Ident}}},
        [&](TODBCStatement& statement) {
            // ODBC defines just 0 (SQL_INDEX_UNIQUE) and 1 (SQL_INDEX_ALL) here, so a 2 is posted
            // as HY100 and Reserved is no longer examined.
            if (Unique != SQL_INDEX_UNIQUE && Unique != SQL_INDEX_ALL) {
                statement.PostError(TSQLState::ssHY100);
                return false;
            }
            // Reserved carries the accuracy request, SQL_QUICK or SQL_ENSURE. Both are forwarded
            // as given, leaving it to the metadata call whether the difference matters.
            if (Reserved != SQL_ENSURE && Reserved != SQL_QUICK) {
                statement.PostError(TSQLState::ssHY101);
                return false;
            }
            return true;
        },
        [&](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 3>& a) {
            metaData.Statistics(statement, a[0], a[1], a[2], static_cast<int16_t>(Unique),
                                static_cast<int16_t>(Reserved));
        });
}

// The procedure name takes the kind of a table name, so the same null rules apply, but it is not a
// required argument: NULL is fine while metadata-id is off.
HALVIK_EXPORT SQLRETURN SQL_API SQLProcedures(SQLHSTMT hstmt, SQLCHAR* szCatalogName,
                                              SQLSMALLINT cbCatalogName, SQLCHAR* szSchemaName,
                                              SQLSMALLINT cbSchemaName, SQLCHAR* szProcName,
                                              SQLSMALLINT cbProcName) {
    return RunCatalog<3>(
        hstmt,
        {{{szCatalogName, cbCatalogName, Cat}, {szSchemaName, cbSchemaName, Sch}, {szProcName, cbProcName, Ident}}},
        [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 3>& a) {
            metaData.Procedures(statement, a[0], a[1], a[2]);
        });
}

// All four arguments are optional, procedure name included, so nothing is refused up front. The
// body relies on the order of the list: a[2] is the procedure and a[3] the column.
HALVIK_EXPORT SQLRETURN SQL_API SQLProcedureColumns(SQLHSTMT hstmt, SQLCHAR* szCatalogName,
                                                    SQLSMALLINT cbCatalogName, SQLCHAR* szSchemaName,
                                                    SQLSMALLINT cbSchemaName, SQLCHAR* szProcName,
                                                    SQLSMALLINT cbProcName, SQLCHAR* szColumnName,
                                                    SQLSMALLINT cbColumnName) {
    return RunCatalog<4>(hstmt,
                         {{{szCatalogName, cbCatalogName, Cat},
                           {szSchemaName, cbSchemaName, Sch},
                           {szProcName, cbProcName, Ident},
                           {szColumnName, cbColumnName, Ident}}},
                         [](TODBCStatement& statement, TODBCMetaData& metaData, std::array<TCatalogArg, 4>& a) {
                             metaData.ProcedureColumns(statement, a[0], a[1], a[2], a[3]);
                         });
}
