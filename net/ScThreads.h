#pragma once

// Background threads of the library: the interval thread (a callback every Interval ms on a
// thread of its own), the asynchronous event processor (handlers posted by any thread, run one
// at a time in posting order on the processor's own thread) and the process-wide list of
// threads that nobody could join when their owner went.
//
// A driver has no main thread of its own and its host services no queue for it, so every
// handler runs on the thread of the object that calls it. An exception escaping a callback or
// a handler is kept for the owner to read; it ends an interval thread's loop.
//
// Every thread ends when its owner is freed. An owner freed from its own callback cannot join
// the thread it runs on: that thread ends when the callback returns, frees what is left and
// is joined by the process-wide list, at the latest when the library is unloaded.
//
// Lock order: an interval thread's or a processor's lock is never held while a callback runs,
// while the reaper's lock is taken, or while a thread is joined.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Thread.h"

namespace halvik {

// ---- Threads nobody could join

// Hands a thread that is ending, or about to end, to the process-wide list. Finished ones are
// joined whenever another is added; the rest when the library is unloaded. `finished` is set
// by the thread as its very last act.
// The flag's owner is kept alive until the thread is joined.
void ReapThread(TThread thread, std::shared_ptr<const std::atomic<bool>> finished);
// Joins every thread handed over so far (tests and unload).
void JoinReapedThreads();
// Makes the list now, so that it outlives every static object made after this call.
void PrepareThreadReaper();

// ---- Interval thread

// A timed callback: a routine and the object it works on, stored, read and compared as one
// unit. The sender is the interval thread's owner.
using TScIntervalProc = void (*)(void* data, void* sender);
struct TScIntervalHandler {
    TScIntervalProc Proc = nullptr;
    void* Data = nullptr;
    bool IsEmpty() const noexcept { return Proc == nullptr; }
    bool operator==(const TScIntervalHandler&) const = default;
};

// Calls its handler every Interval ms while Enabled, Interval is not 0 and a handler is set.
// A change of any of them restarts the period (the next call comes one full period later);
// setting a value it already has changes nothing. The time between two calls is the interval
// plus the time the callback takes.
//
// Threads: the setters and the destructor may be called from any thread, the callback itself
// included. The destructor waits for a callback in flight, except on the interval thread
// itself: then the thread ends as soon as the callback returns.
class TScIntervalThread {
public:
    // Starts the thread at once (Enabled, Interval 1000 ms, no handler). sender is handed to
    // the callback.
    explicit TScIntervalThread(void* sender);
    ~TScIntervalThread();
    TScIntervalThread(const TScIntervalThread&) = delete;
    TScIntervalThread& operator=(const TScIntervalThread&) = delete;

    void SetEnabled(bool enabled);
    bool Enabled() const;
    void SetInterval(uint32_t intervalMs);
    uint32_t Interval() const;
    void SetHandler(TScIntervalHandler handler);
    TScIntervalHandler Handler() const;
    // The exception that ended the loop, if any.
    std::exception_ptr Error() const;
    // Whether the calling thread is the interval thread.
    bool InIntervalThread() const noexcept;
    // Number of completed callbacks (tests).
    uint64_t CallCount() const;

private:
    struct TState;
    static void Execute(std::shared_ptr<TState> state);

    std::shared_ptr<TState> FState;  // shared with the thread, which may outlive us
    TThread FThread;
};

// The owner of an interval thread that the secure stack uses (the SSH client's keep-alive).
class TScIntervalProcessor {
public:
    TScIntervalProcessor() : FThread(this) {}

    void SetEnabled(bool enabled) { FThread.SetEnabled(enabled); }
    bool Enabled() const { return FThread.Enabled(); }
    void SetInterval(uint32_t intervalMs) { FThread.SetInterval(intervalMs); }
    uint32_t Interval() const { return FThread.Interval(); }
    void SetOnInterval(TScIntervalHandler handler) { FThread.SetHandler(handler); }
    std::exception_ptr Error() const { return FThread.Error(); }

private:
    TScIntervalThread FThread;
};

// ---- Asynchronous events

// A posted handler: a routine and its data, equal when both are.
using TScAsyncEventProc = void (*)(void* data);
struct TScAsyncEvent {
    TScAsyncEventProc Proc = nullptr;
    void* Data = nullptr;
    bool operator==(const TScAsyncEvent&) const = default;
};

// Runs posted handlers one at a time, in posting order, on a thread of its own. A handler
// posted while an equal one waits is not queued again; one posted from inside a handler is
// queued, never run re-entrantly.
//
// Threads: Post and Remove from any thread, handlers included. The destructor drops the
// handlers still queued, waits for the one running and ends the thread; it must not be called
// from a handler.
class TScAsyncEventProcessor {
public:
    static constexpr size_t InitialCapacity = 32;

    TScAsyncEventProcessor();
    ~TScAsyncEventProcessor();
    TScAsyncEventProcessor(const TScAsyncEventProcessor&) = delete;
    TScAsyncEventProcessor& operator=(const TScAsyncEventProcessor&) = delete;

    // Queues the pair unless an equal one is waiting; a null routine is ignored.
    void Post(TScAsyncEvent event);
    // Takes the first equal waiting pair out. When an equal pair is running on another
    // thread, waits until that run has ended (not a later one).
    void Remove(TScAsyncEvent event);
    // The queue's length and its allocated entries (doubled whenever it is full).
    size_t QueuedCount() const;
    size_t QueueCapacity() const;
    // The last exception a handler ended with, if any.
    std::exception_ptr LastError() const;

private:
    void Execute();

    mutable std::mutex FLock;  // guards every field below
    std::condition_variable FQueueChanged;
    std::condition_variable FRunEnded;
    std::vector<TScAsyncEvent> FQueue;  // ring buffer of FQueue.size() entries
    size_t FHead = 0;
    size_t FCount = 0;
    TScAsyncEvent FCurrent;
    bool FRunning = false;
    uint64_t FRunSerial = 0;  // counts the runs started; identifies the one in progress
    bool FTerminated = false;
    std::exception_ptr FLastError;
    TThread FThread;
};

// The process-wide processor: made once by StartAsyncEventProcessor and freed when the library
// is unloaded. PostAsyncEvent throws Exception "Async event processor must be started" before
// that; RemoveAsyncEvent then does nothing.
void StartAsyncEventProcessor();
void PostAsyncEvent(TScAsyncEventProc proc, void* data);
void RemoveAsyncEvent(TScAsyncEventProc proc, void* data);
// Whether StartAsyncEventProcessor has run in this process.
bool AsyncEventProcessorStarted();

// How a component delivers its asynchronous events: ecAsynchronous and ecSynchronous post them
// to the process-wide processor (a driver has no main thread to synchronise with), ecDirectly
// runs them at once on the thread that noticed the event.
enum class TScEventCallMode : uint8_t { ecAsynchronous, ecSynchronous, ecDirectly };

class Exception;

// A component's data event (the TLS client's, an SSH channel's): the handler and the error
// handler, how they are called, and whether deliveries are on. Arrived, from the thread that
// received data, runs the handler at once (ecDirectly) or posts it to the process-wide
// processor, arrivals that come while one waits folding into it. An EAbort from the handler
// ends the announcement quietly; any other exception goes to the error handler and no further.
// Once Stop has returned no handler runs and none is queued, until Enable.
//
// Lock order: EventLock (held while a handler runs or is replaced), then the component's locks
// (the handler's reads); PostLock is taken alone, or under EventLock by Stop. Stop is never
// called under the component's locks.
class TScDataEvent {
public:
    using TReceive = std::function<void()>;
    using TError = std::function<void(const Exception& error)>;

    TScEventCallMode CallMode() const noexcept { return FCallMode.load(); }
    void SetCallMode(TScEventCallMode value) noexcept { FCallMode.store(value); }
    bool HasReceiveHandler() const noexcept { return FHasReceiveHandler.load(); }
    // Setting a handler starts the event processor unless the call mode is ecDirectly; either
    // may be changed at any time, from inside a handler too.
    void SetOnReceive(TReceive handler);
    void SetOnError(TError handler);

    // Deliveries on (a new connection) or off without waiting for a running handler.
    void Enable() noexcept { FDeliver.store(true); }
    void Disable() noexcept { FDeliver.store(false); }
    bool Enabled() const noexcept { return FDeliver.load(); }
    // Data arrived (any thread).
    void Arrived();
    // Deliveries off; waits for a running handler and drops a queued one.
    void Stop();

    // For the component's own events that keep the same order against these.
    std::recursive_mutex& EventLock() noexcept { return FEventLock; }
    std::mutex& PostLock() noexcept { return FPostLock; }

private:
    static void ReceiveProc(void* data);
    // Under FEventLock.
    void Run();
    void Report(const Exception& error);

    std::recursive_mutex FEventLock;  // guards the two handlers; held while one runs
    std::mutex FPostLock;             // a delivery's check-and-post against its stop
    std::atomic<bool> FDeliver{false};
    std::atomic<bool> FHasReceiveHandler{false};
    std::atomic<TScEventCallMode> FCallMode{TScEventCallMode::ecAsynchronous};
    TReceive FOnReceive;
    TError FOnError;
};

}  // namespace halvik
