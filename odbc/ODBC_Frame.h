#pragma once

#include <sql.h>

#include <memory>
#include <type_traits>

#include "odbc/ODBC_Base.h"
#include "odbc/ODBC_Errors.h"
#include "odbc/ODBC_Statement.h"  // TODBCStatement::HoldForCall is inline there

namespace halvik {

class TODBCEnvironment;
class TODBCStatement;

// Makes a new environment of the registered class, not yet registered as a handle.
using TEnvironmentFactory = std::shared_ptr<TODBCEnvironment> (*)();

// Records the environment class SQLAllocHandle instantiates. Called by the library start.
void RegisterDriverClasses(TEnvironmentFactory factory) noexcept;

// The library start: registers the driver's classes (and what depends on every module being
// initialised). Recorded when the library is loaded; run once, by the first SQLAllocHandle
// for an environment, which every other call must follow. Running it there rather than from
// the load event itself keeps it after the initialisation of every module of the library,
// whatever order the loader runs their initialisers in.
using TDriverStart = void (*)();
void SetDriverStart(TDriverStart start) noexcept;

// Runs the library start when it has not run yet, then makes a new registered environment of
// the registered class; throws Exception when no class was registered.
std::shared_ptr<TODBCEnvironment> CreateEnvironment();

// How an exception that escapes a handle operation becomes a diagnostic. The default is
// HY000 with the exception's text; the few functions that differ pass their own.
struct TErrorMapping {
    TSQLState CRErrorState = TSQLState::ssHY000;      // for ECRError (data-access and TDS errors)
    TSQLState OtherState = TSQLState::ssHY000;        // for every other exception
    TSQLState OutOfMemoryState = TSQLState::ssHY001;  // for std::bad_alloc
    bool WithMessage = true;                          // false: the state's default text only
    // For a TDS error of a lost connection (ETDSError::LinkLost): a communication link failure,
    // which tells connection pools to drop the connection, whatever the function.
    TSQLState LinkLostState = TSQLState::ss08S01;
};

inline constexpr TErrorMapping DefaultErrorMapping{};
// A connect that loses the link during the login has not established a connection: 08001.
inline constexpr TErrorMapping ConnectErrorMapping{TSQLState::ss08001, TSQLState::ssHY000, TSQLState::ssHY001,
                                                   true, TSQLState::ss08001};
inline constexpr TErrorMapping CancelErrorMapping{TSQLState::ssHY018, TSQLState::ssHY000, TSQLState::ssHY001,
                                                  true};
inline constexpr TErrorMapping EndTranErrorMapping{TSQLState::ss25S01, TSQLState::ss25S01, TSQLState::ss25S01,
                                                   true};
// Whatever fails while a handle is made, out of memory included, is HY013 without a text.
inline constexpr TErrorMapping AllocErrorMapping{TSQLState::ssHY013, TSQLState::ssHY013, TSQLState::ssHY013,
                                                 false, TSQLState::ssHY013};

// Posts the exception being handled on target by mapping; call only from a catch block.
// Returns the call's return code afterwards: SQL_ERROR, or worse.
SQLRETURN PostCurrentException(TODBCObject& target, const TErrorMapping& mapping) noexcept;

// The execution step of SQLExecDirect (after the text was analysed), SQLExecute and
// SQLParamData: runs Execute, then AfterExecute unless parameter data is awaited. An
// exception posts HY000 and gives SQL_ERROR. Otherwise, while nothing worse than 02000 was
// posted: SQL_NEED_DATA or SQL_PARAM_DATA_AVAILABLE by the statement's state; SQL_NO_DATA
// for a data modification without a result set that touched no row when the connection
// behaves as ODBC 3; else the code of the highest state. Never throws.
SQLRETURN ExecuteWithReturnCode(TODBCStatement& statement) noexcept;

// The prepare a statement deferred: clears the deferral, runs Prepare (an exception posts
// HY000) and returns the code of the highest state. Never throws.
SQLRETURN PerformDeferredPrepare(TODBCStatement& statement) noexcept;

namespace frame {

// The frame's work once the handle is pinned: see RunInFrame.
template <class T, class Body>
SQLRETURN RunPinned(const THandlePin& pin, Body& body, const TErrorMapping& mapping, bool clear) noexcept {
    T* const object = static_cast<T*>(pin.Get());
    if (object == nullptr) {
        return SQL_INVALID_HANDLE;
    }
    if (clear) {
        object->ClearErrors();
    }
    BeginCallDiagnostics();
    const TCallTargetScope target(object);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body, T&>>) {
            body(*object);
            return SQLStateToReturnCode(CallWorstState());
        } else {
            return body(*object);
        }
    } catch (...) {
        return PostCurrentException(*object, mapping);
    }
}

}  // namespace frame

// The call frame every export runs in: checks that handle is a live object of class T
// (else SQL_INVALID_HANDLE, no diagnostic touched), clears its diagnostics when clear is
// set, runs body with the object, and turns an escaping exception into a diagnostic. The
// frame holds a reference to the object for the whole call, so a concurrent SQLFreeHandle
// cannot destroy it under the body. Checking the handle takes no lock (see THandleRegistry). A body that
// returns void gets the return code of the worst state it posted (with one thread per handle, the handle's
// highest state); a body may instead return its own SQLRETURN.
template <class T, class Body>
SQLRETURN RunInFrame(SQLHANDLE handle, Body&& body, const TErrorMapping& mapping = DefaultErrorMapping,
                     bool clear = true) noexcept {
    const THandlePin pin(handle, T::HandleKind);
    return frame::RunPinned<T>(pin, body, mapping, clear);
}

// The frame of a call that processes on its handle (a statement's execution, fetch, data
// transfer or catalog function): as RunInFrame, and the call counts as busy on the handle
// while it runs (THandleRegistry::BusyCalls), in the same atomic step that pins the handle.
// The body runs holding what the object's HoldForCall gives (its own lock, the call counted as
// the one SQLCancel reaches), told whether the pin already keeps every other busy call out
// (the handle parked with the calling thread: see THandlePin).
template <class T, class Body>
SQLRETURN RunBusyInFrame(SQLHANDLE handle, Body&& body) noexcept {
    const THandlePin pin(handle, T::HandleKind, true);
    T* const object = static_cast<T*>(pin.Get());
    if (object == nullptr) {
        return SQL_INVALID_HANDLE;
    }
    const auto hold = object->HoldForCall(pin.IsExclusive());
    return frame::RunPinned<T>(pin, body, DefaultErrorMapping, true);
}

}  // namespace halvik
