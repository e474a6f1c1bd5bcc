#include "odbc/ODBC_Frame.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "base/Exceptions.h"
#include "odbc/ODBC_Common.h"
#include "tds/TdsClasses.h"

namespace halvik {

namespace {

// The driver globals: the environment class, written by the library start and read by every
// SQLAllocHandle for an environment; and the library start itself. Both are constant-
// initialised, so they are usable from any initialiser of the library.
std::atomic<TEnvironmentFactory> EnvironmentFactory{nullptr};
std::atomic<TDriverStart> DriverStart{nullptr};
std::once_flag DriverStarted;

}  // namespace

void RegisterDriverClasses(TEnvironmentFactory factory) noexcept {
    EnvironmentFactory.store(factory, std::memory_order_release);
}

void SetDriverStart(TDriverStart start) noexcept {
    DriverStart.store(start, std::memory_order_release);
}

std::shared_ptr<TODBCEnvironment> CreateEnvironment() {
    std::call_once(DriverStarted, [] {
        if (const TDriverStart start = DriverStart.load(std::memory_order_acquire)) {
            start();
        }
    });
    const TEnvironmentFactory factory = EnvironmentFactory.load(std::memory_order_acquire);
    if (factory == nullptr) {
        throw Exception("No environment class is registered");
    }
    std::shared_ptr<TODBCEnvironment> environment = factory();
    THandleRegistry::Register(environment);
    return environment;
}

SQLRETURN PostCurrentException(TODBCObject& target, const TErrorMapping& mapping) noexcept {
    try {
        try {
            throw;
        } catch (const EODBCStateError& e) {
            target.PostError(e.State(), e.Message());
        } catch (const ETDSQueryTimeout& e) {
            target.PostError(TSQLState::ssHYT00, e.Message());
        } catch (const ETDSOperationCancelled&) {
            // Whichever call the cancel reached, the application learns it was cancelled.
            target.PostError(TSQLState::ssHY008);
        } catch (const ETDSError& e) {
            // A server or engine error; a lost link has a state of its own.
            target.PostServerError(e.LinkLost ? mapping.LinkLostState : mapping.CRErrorState,
                                   mapping.WithMessage ? e.Message() : std::string(), e.ErrorCode());
        } catch (const ECRError& e) {
            // A data-access or server error: its code is the server's message number.
            target.PostServerError(mapping.CRErrorState, mapping.WithMessage ? e.Message() : std::string(),
                                   e.ErrorCode());
        } catch (const Exception& e) {
            target.PostError(mapping.OtherState, mapping.WithMessage ? e.Message() : std::string());
        } catch (const std::bad_alloc&) {
            target.PostError(mapping.OutOfMemoryState);
        } catch (const std::exception& e) {
            target.PostError(mapping.OtherState, mapping.WithMessage ? e.what() : std::string());
        } catch (...) {
            target.PostError(mapping.OtherState,
                             mapping.WithMessage ? "Unexpected internal error" : std::string());
        }
    } catch (...) {
        // Not even the record could be posted (out of memory): the code still says it failed.
        return SQL_ERROR;
    }
    const SQLRETURN code = SQLStateToReturnCode(CallWorstState());
    return code == SQL_SUCCESS || code == SQL_SUCCESS_WITH_INFO ? SQL_ERROR : code;
}

SQLRETURN ExecuteWithReturnCode(TODBCStatement& statement) noexcept {
    try {
        statement.Execute();
        const TStatementState state = statement.State();
        if (state != TStatementState::ssNeedParamData && state != TStatementState::ssParamDataAvailable) {
            statement.AfterExecute();
        }
    } catch (...) {
        return PostCurrentException(statement, DefaultErrorMapping);
    }
    const TSQLState highest = CallWorstState();
    if (highest > TSQLState::ss02000) {
        // Sets of a parameter array refused beside sets that ran: ODBC's answer is success
        // with information, the refused sets' errors in the records.
        return statement.SetsFailedInPart() ? SQL_SUCCESS_WITH_INFO : SQL_ERROR;
    }
    switch (statement.State()) {
        case TStatementState::ssNeedParamData:
            return SQL_NEED_DATA;
        case TStatementState::ssParamDataAvailable:
            return SQL_PARAM_DATA_AVAILABLE;
        default:
            break;
    }
    if (!statement.HasResultSet() && statement.IsDataModification() && statement.RowsAffected() < 1 &&
        statement.Connection().GetOdbcBehavior() > static_cast<int32_t>(SQL_OV_ODBC2)) {
        return SQL_NO_DATA;
    }
    return SQLStateToReturnCode(highest);
}

SQLRETURN PerformDeferredPrepare(TODBCStatement& statement) noexcept {
    statement.SetPrepareDeferred(false);
    try {
        statement.Prepare();
    } catch (...) {
        return PostCurrentException(statement, DefaultErrorMapping);
    }
    return SQLStateToReturnCode(CallWorstState());
}

}  // namespace halvik
