#include "dataaccess/background/CRThread.h"

#include <atomic>
#include <utility>

#include "net/ScThreads.h"

namespace halvik {

TCRThreadWrapper::TCRThreadWrapper() {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    FWorkerFinished = finished;
    std::scoped_lock lock(FLock);
    FThread = TThread([this, finished] {
        Execute();
        finished->store(true);  // last act: the wrapper may be gone already
    });
    FWorkerId = FThread.get_id();
}

TCRThreadWrapper::~TCRThreadWrapper() = default;

void TCRThreadWrapper::DoExecute(TScCancellationToken&) {}

std::shared_ptr<Exception> TCRThreadWrapper::CloneException(const std::exception& error) {
    return CopyException(&error);
}

void TCRThreadWrapper::Start() {
    std::unique_lock lock(FLock);
    if (FState != TCRThreadState::tsSuspended || FDestroying) {
        return;
    }
    FState = TCRThreadState::tsExecuting;
    FInStart = true;
    FTimer = std::make_unique<TCRIntervalProcessor>();
    FTimer->SetEnabled(false);
    FTimer->SetInterval(EventIntervalMs);
    FTimer->SetOnTimer(&TCRThreadWrapper::ProcessEventsProc, this);
    FTimer->SetEnabled(true);
    FGateOpen = true;
    FGate.notify_all();
    FGate.wait(lock, [&] { return FStarted; });
    // The work may have ended, and the wrapper been freed from a callback, meanwhile: Destroy
    // waits for this mark before it frees anything.
    FInStart = false;
    FGate.notify_all();
}

void TCRThreadWrapper::Terminate() {
    {
        std::scoped_lock lock(FLock);
        if (FState != TCRThreadState::tsExecuting) {
            return;
        }
        FState = TCRThreadState::tsTerminating;
        FTerminated = true;
    }
    CancelWork();
}

void TCRThreadWrapper::CancelWork() noexcept {
    try {
        FToken.Cancel();
    } catch (...) {
        // The token carries no callbacks of ours; a failing foreign one must not stop us.
    }
}

void TCRThreadWrapper::Free() noexcept {
    {
        std::scoped_lock lock(FLock);
        if (FDestroying) {
            return;
        }
        FDestroying = true;
        FTerminated = true;
        if (FState == TCRThreadState::tsExecuting) {
            FState = TCRThreadState::tsTerminating;
        }
        FGateOpen = true;  // a wrapper never started: the worker skips the work
        FGate.notify_all();
    }
    // Still ours: nobody else destroys the wrapper before the hand-over below.
    CancelWork();
    bool now;
    {
        std::scoped_lock lock(FLock);
        if (std::this_thread::get_id() == FWorkerId) {
            FWorkerFrees = true;  // the worker cannot join itself; it frees us as it ends
        } else if (FProcessor == std::this_thread::get_id()) {
            FDeferred = true;  // the ProcessEvents we are inside frees us when it returns
        }
        // On any other thread Destroy waits for a ProcessEvents in flight, handler and all:
        // the caller's objects that the handler uses may end as soon as we return.
        now = !FWorkerFrees && !FDeferred;
    }
    // Handed over: from here the wrapper may already be gone, unless it is ours to destroy.
    if (now) {
        Destroy();
    }
}

void TCRThreadWrapper::Destroy() noexcept {
    CancelWork();
    {
        std::unique_lock lock(FLock);
        FGate.wait(lock, [&] { return !FInStart; });
    }
    std::unique_ptr<TCRIntervalProcessor> timer;
    {
        std::scoped_lock lock(FLock);
        timer = std::move(FTimer);
    }
    if (timer != nullptr) {
        // Waits for a callback in flight, which returns at once now that destruction began;
        // on the timer thread itself the timer's thread ends after this callback.
        timer->SetEnabled(false);
        timer.reset();
    }
    if (std::this_thread::get_id() == FWorkerId) {
        ReapThread(std::move(FThread), FWorkerFinished);
    } else if (FThread.joinable()) {
        FThread.join();  // the token is cancelled and IsStopped holds: the work ends
    }
    delete this;
}

void TCRThreadWrapper::PostEvent(void* event) {
    if (IsStopped()) {
        return;
    }
    if (OnPostEvent) {
        OnPostEvent(*this, event);
    }
}

bool TCRThreadWrapper::IsStopped() const {
    std::scoped_lock lock(FLock);
    return FTerminated || FState == TCRThreadState::tsTerminating || FState == TCRThreadState::tsFinished;
}

bool TCRThreadWrapper::InWorkerThread() const noexcept {
    return std::this_thread::get_id() == FWorkerId;
}

TCRThreadState TCRThreadWrapper::State() const {
    std::scoped_lock lock(FLock);
    return FState;
}

std::shared_ptr<const Exception> TCRThreadWrapper::FinalException() const {
    std::scoped_lock lock(FLock);
    return FFinalException;
}

void TCRThreadWrapper::Execute() noexcept {
    bool run;
    {
        std::unique_lock lock(FLock);
        FGate.wait(lock, [&] { return FGateOpen; });
        FStarted = true;
        FGate.notify_all();
        run = !FTerminated;
    }
    if (run) {
        try {
            DoExecute(FToken);
        } catch (const OperationCanceledException& e) {
            if (!IsStopped()) {
                HandleException(e);
            }
            // Otherwise the work's answer to Terminate: dropped, like a silent abort.
        } catch (const std::exception& e) {
            HandleException(e);
        } catch (...) {
            HandleException(Exception("Unknown exception in a worker thread"));
        }
    }
    {
        std::scoped_lock lock(FLock);
        FState = TCRThreadState::tsFinished;
    }
    if (OnTerminate) {
        try {
            OnTerminate(*this);
        } catch (...) {
            // A handler's failure has nobody to go to on the worker.
        }
    }
    bool frees;
    {
        std::scoped_lock lock(FLock);
        frees = FWorkerFrees;
    }
    if (frees) {
        Destroy();
    }
}

void TCRThreadWrapper::HandleException(const std::exception& error) noexcept {
    std::shared_ptr<Exception> copy;
    try {
        copy = CloneException(error);
    } catch (...) {
        copy = nullptr;
    }
    if (copy == nullptr) {
        return;
    }
    {
        std::scoped_lock lock(FLock);
        FPending = copy;
        FFinalException = copy;
    }
    ExceptionPending();
    DeliverException();
}

void TCRThreadWrapper::DeliverException() noexcept {
    std::shared_ptr<Exception> pending;
    {
        // Taken out under the lock: exactly one thread delivers it.
        std::scoped_lock lock(FLock);
        pending = std::move(FPending);
        FPending = nullptr;
    }
    if (pending == nullptr || !OnException) {
        return;
    }
    bool fail = true;
    try {
        OnException(*this, *pending, fail);
    } catch (...) {
        // Nothing above the handler can take it.
    }
}

void TCRThreadWrapper::ProcessEventsProc(void* data, void*) {
    static_cast<TCRThreadWrapper*>(data)->ProcessEvents();
}

void TCRThreadWrapper::ProcessEvents() noexcept {
    {
        std::scoped_lock lock(FLock);
        if (FProcessor != std::thread::id() || FDestroying) {
            return;
        }
        FProcessor = std::this_thread::get_id();
    }
    DeliverException();
    bool destroy;
    {
        std::scoped_lock lock(FLock);
        FProcessor = std::thread::id();
        destroy = FDeferred;
        if (!destroy && FState == TCRThreadState::tsFinished && FTimer != nullptr) {
            FTimer->SetEnabled(false);  // the work has ended: nothing more to process
        }
    }
    if (destroy) {
        Destroy();
    }
}

}  // namespace halvik
