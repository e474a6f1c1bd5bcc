#pragma once

// The worker thread of a command's asynchronous wait for its results and of a record set's
// fetch of all rows. The wrapper runs one unit of work on a thread of its own, hands an
// exception the work ended with to the owner's exception handler (as a copy made for the
// owner's error handling), and reports the end with that exception to the terminate handler;
// the work may post events to the owner's event handler meanwhile. Stopping sets a flag that
// the work polls (nothing is interrupted) and waits for the thread to end.
//
// Threads: Start, Terminate, Stop and the destructor are called by the owner, never on the
// worker itself; IsStopped and InWorkerThread from any thread; PostEvent by the work; the
// three handlers run on the worker.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Exceptions.h"
#include "base/Thread.h"
#include "dataaccess/background/CRThread.h"  // TCRThreadState, shared with the core wrapper

namespace halvik {

class TCRCommand;

class TSqlThreadWrapper {
public:
    using TWork = std::function<void()>;
    // Fail starts true; the handler may clear it to mark the error as handled.
    using TExceptionHandler = std::function<void(const std::exception& error, bool& fail)>;
    // The exception the work ended with (empty after a normal end or a stop).
    using TTerminateHandler = std::function<void(std::exception_ptr error)>;
    using TEventHandler = std::function<void(int32_t event)>;

    TSqlThreadWrapper(TCRCommand* command, TWork work);
    // Stops the worker and waits for it.
    ~TSqlThreadWrapper();

    TSqlThreadWrapper(const TSqlThreadWrapper&) = delete;
    TSqlThreadWrapper& operator=(const TSqlThreadWrapper&) = delete;

    // Starts the worker once; later calls do nothing.
    void Start();
    // Asks a running work to stop (it polls IsStopped).
    void Terminate();
    // Terminate, then wait until the worker has ended.
    void Stop();
    bool IsStopped() const noexcept;
    bool InWorkerThread() const;
    // Hands event to OnPostEvent on the calling thread (the worker); nothing once stopped.
    void PostEvent(int32_t event);
    TCRThreadState State() const noexcept { return FState.load(); }
    TCRCommand* Command() const noexcept { return FCommand; }

    // A copy of an error for the owner's handler: the connector's copy when the command's
    // connection has a connector, else a plain exception with the error's message.
    std::unique_ptr<Exception> CloneException(const std::exception& error) const;

    TExceptionHandler OnException;
    TTerminateHandler OnTerminate;
    TEventHandler OnPostEvent;

private:
    void Run() noexcept;
    void HandleException(const std::exception& error) noexcept;

    TCRCommand* FCommand;  // not owned; outlives the wrapper
    TWork FWork;
    mutable std::mutex FLock;  // guards the state's transitions and the thread object
    std::atomic<TCRThreadState> FState{TCRThreadState::tsSuspended};
    TThread FThread;
    // The worker's id, set by the worker as it starts and kept after Stop moves FThread out to
    // join it: InWorkerThread stays true on the worker while it is being joined.
    std::atomic<std::thread::id> FWorkerId{};
};

}  // namespace halvik
