#pragma once

// TCRThreadWrapper runs one unit of work (DoExecute) on a worker thread of its own and reports
// its end through three handlers: OnPostEvent (events the work posts), OnException (the
// exception the work ended with, once per run) and OnTerminate (once, on the worker, as it
// ends). An interval processor runs the wrapper's event processing every 10 ms while the work
// runs.
//
// Lifetime: the wrapper is freed with Free (or through TCRThreadWrapperPtr), never with delete.
// Free cancels the work's token and waits for the worker and for a timer callback in flight,
// a handler the event processing runs included: once Free returns on any other thread, no
// handler runs and the wrapper is gone. Called from the worker itself (inside a handler) or
// from inside the event processing, it does not wait for itself: the wrapper is freed when
// that thread is done with it.
//
// Threads: Start, Terminate and Free from any thread; PostEvent from the work; the handlers
// run on the worker (OnException also on the timer thread, never twice for one exception).
// Lock: FLock guards the state, the flags and the pending exception; no handler runs under it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/CancellationToken.h"
#include "base/Exceptions.h"
#include "base/Thread.h"
#include "dataaccess/background/CRTimer.h"

namespace halvik {

enum class TCRThreadState : uint8_t { tsSuspended = 0, tsExecuting = 1, tsTerminating = 2, tsFinished = 3 };

class TCRThreadWrapper {
public:
    using TEventHandler = std::function<void(TCRThreadWrapper& sender, void* event)>;
    // Fail starts true.
    using TExceptionHandler =
        std::function<void(TCRThreadWrapper& sender, const Exception& error, bool& fail)>;
    using TTerminateHandler = std::function<void(TCRThreadWrapper& sender)>;

    static constexpr uint32_t EventIntervalMs = 10;

    TCRThreadWrapper();
    TCRThreadWrapper(const TCRThreadWrapper&) = delete;
    TCRThreadWrapper& operator=(const TCRThreadWrapper&) = delete;

    // Starts the work once (tsSuspended -> tsExecuting) and returns when the worker has passed
    // its start gate; later calls do nothing.
    void Start();
    // tsExecuting -> tsTerminating; cancels the work's token, which a blocked work waits on.
    void Terminate();
    // Frees the wrapper: Terminate, then wait for the worker and the timer (see above).
    void Free() noexcept;

    // Calls OnPostEvent on the calling thread, unless the wrapper is stopped.
    void PostEvent(void* event);
    bool IsStopped() const;
    bool InWorkerThread() const noexcept;
    TCRThreadState State() const;
    // A copy of the exception the work ended with, from the end of the work until the wrapper
    // is freed (null after a normal end).
    std::shared_ptr<const Exception> FinalException() const;

    TEventHandler OnPostEvent;
    TExceptionHandler OnException;
    TTerminateHandler OnTerminate;

protected:
    virtual ~TCRThreadWrapper();
    // The work, run once on the worker. It polls IsStopped or waits on the token.
    virtual void DoExecute(TScCancellationToken& token);
    // A copy of an exception for the owner; descendants map it to their own classes.
    virtual std::shared_ptr<Exception> CloneException(const std::exception& error);
    // Called on the worker once the work's exception is pending, before the worker tries to
    // deliver it; the event processing may deliver it first (tests slow the worker here).
    virtual void ExceptionPending() noexcept {}

private:
    void Execute() noexcept;
    void HandleException(const std::exception& error) noexcept;
    void DeliverException() noexcept;
    static void ProcessEventsProc(void* data, void* sender);
    void ProcessEvents() noexcept;
    void CancelWork() noexcept;
    // Stops everything this thread can stop and frees the wrapper.
    void Destroy() noexcept;

    mutable std::mutex FLock;  // guards every field below except the handlers and FToken
    std::condition_variable FGate;
    bool FGateOpen = false;
    bool FStarted = false;
    bool FInStart = false;  // Start still waits for the worker's start
    TCRThreadState FState = TCRThreadState::tsSuspended;
    bool FTerminated = false;
    std::thread::id FProcessor;  // the thread running ProcessEvents; none when it is not running
    bool FDestroying = false;    // Free was called
    bool FDeferred = false;      // the running ProcessEvents frees the wrapper
    bool FWorkerFrees = false;   // the worker frees the wrapper as it ends
    std::shared_ptr<Exception> FPending;
    std::shared_ptr<const Exception> FFinalException;
    std::unique_ptr<TCRIntervalProcessor> FTimer;
    TScCancellationToken FToken;
    TThread FThread;
    std::thread::id FWorkerId;
    std::shared_ptr<std::atomic<bool>> FWorkerFinished;  // set by the worker as its last act
};

struct TCRThreadWrapperFree {
    void operator()(TCRThreadWrapper* wrapper) const noexcept { wrapper->Free(); }
};
template <typename T = TCRThreadWrapper>
using TCRThreadWrapperPtr = std::unique_ptr<T, TCRThreadWrapperFree>;

}  // namespace halvik
