/*
 * Runs one piece of work on its own thread and tracks it in an atomic state that goes from
 * suspended to executing, perhaps terminating, and then finished. After construction the state
 * changes only under FLock, while IsStopped reads it without the lock, so the work can poll it
 * cheaply. The handlers are read without a lock on the worker and therefore have to be set before
 * Start.
 */
#include "tds/SqlThreadWrapper.h"

#include <utility>

#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "tds/TdsClasses.h"

namespace halvik {

TSqlThreadWrapper::TSqlThreadWrapper(TCRCommand* command, TWork work) : FCommand(command), FWork(std::move(work)) {}

TSqlThreadWrapper::~TSqlThreadWrapper() { Stop(); }

void TSqlThreadWrapper::Start() {
    std::scoped_lock lock(FLock);
    if (FState.load() != TCRThreadState::tsSuspended) {
        return;
    }
    // Set before the thread exists, so Run never finds the state still suspended.
    FState.store(TCRThreadState::tsExecuting);
    FThread = TThread([this] { Run(); });
}

void TSqlThreadWrapper::Terminate() {
    std::scoped_lock lock(FLock);
    // A wrapper not yet started stays startable, and a finished one stays finished.
    if (FState.load() == TCRThreadState::tsExecuting) {
        FState.store(TCRThreadState::tsTerminating);
    }
}

void TSqlThreadWrapper::Stop() {
    Terminate();
    TThread worker;
    {
        std::scoped_lock lock(FLock);
        if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) {
            return;
        }
        // Joined outside the lock, because Run takes FLock to mark its end and would deadlock with
        // a Stop that held it. Moving the thread out also leaves a second Stop nothing to join.
        worker = std::move(FThread);
    }
    worker.join();
}

bool TSqlThreadWrapper::IsStopped() const noexcept {
    const TCRThreadState state = FState.load();
    return state == TCRThreadState::tsTerminating || state == TCRThreadState::tsFinished;
}

bool TSqlThreadWrapper::InWorkerThread() const {
    return FWorkerId.load() == std::this_thread::get_id();
}

void TSqlThreadWrapper::PostEvent(int32_t event) {
    if (!IsStopped() && OnPostEvent) {
        OnPostEvent(event);
    }
}

std::unique_ptr<Exception> TSqlThreadWrapper::CloneException(const std::exception& error) const {
    TCRConnection* connection = FCommand != nullptr ? FCommand->GetConnection() : nullptr;
    if (connection != nullptr && connection->GetConnector() != nullptr) {
        return TTDS5Connector::CloneException(error);
    }
    return std::make_unique<Exception>(error.what());
}

void TSqlThreadWrapper::HandleException(const std::exception& error) noexcept {
    try {
        // The copy lives only until this block ends, so the handler must not keep a reference to
        // it.
        std::unique_ptr<Exception> copy = CloneException(error);
        bool fail = true;
        if (OnException) {
            OnException(*copy, fail);
        }
    } catch (...) {
        // The handler's own failure has nowhere to go on this thread.
    }
}

void TSqlThreadWrapper::Run() noexcept {
    FWorkerId.store(std::this_thread::get_id());
    std::exception_ptr error;
    // A stop that came before this point skips the work, but OnTerminate is still called, with an
    // empty error.
    if (!IsStopped()) {
        try {
            if (FWork) {
                FWork();
            }
        } catch (const EAbort&) {
            error = std::current_exception();  // the silent abort: ends the work, reported by no one
        } catch (const std::exception& e) {
            error = std::current_exception();
            HandleException(e);
        } catch (...) {
            error = std::current_exception();
        }
    }
    {
        // Marked before OnTerminate runs, so a handler that asks for the state sees the work as
        // ended.
        std::scoped_lock lock(FLock);
        FState.store(TCRThreadState::tsFinished);
    }
    try {
        if (OnTerminate) {
            OnTerminate(error);
        }
    } catch (...) {
        // As above: the end is reported once, and nothing escapes the worker.
    }
}

}  // namespace halvik
