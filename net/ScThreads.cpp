/*
 * Runs callbacks on background threads and makes sure those threads are joined. The interval
 * thread and its owner share a reference-counted state, so the owner may be freed from inside its
 * own callback; its thread then goes to the reaper. The event processor takes handlers from a ring
 * buffer and runs them outside its lock. TScDataEvent builds on the process-wide processor:
 * Arrived posts the event's address, ReceiveProc turns it back into a delivery, and Stop must
 * finish before the event object goes away.
 */
#include "net/ScThreads.h"

#include <chrono>
#include <utility>

#include "base/Exceptions.h"

namespace halvik {

// ---------------------------------------------------------------------------------------
// Threads nobody could join

namespace {

// Holds threads together with the flag they set when ending. Joins happen outside FLock, so a
// thread being joined can itself hand one over without deadlock.
class TThreadReaper {
public:
    ~TThreadReaper() { JoinAll(); }

    // The thread being added may be the calling one, still inside its callback. It is pushed after
    // the scan and so is not joined here.
    void Add(TThread thread, std::shared_ptr<const std::atomic<bool>> finished) {
        std::vector<TEntry> done;
        {
            std::scoped_lock lock(FLock);
            for (size_t i = 0; i < FEntries.size();) {
                if (FEntries[i].Finished->load()) {
                    done.push_back(std::move(FEntries[i]));
                    // The last entry fills the gap and i stays where it is, so the moved entry is
                    // examined next. With A finished in A, B, C, the list becomes C, B and C is
                    // looked at.
                    FEntries[i] = std::move(FEntries.back());
                    FEntries.pop_back();
                } else {
                    ++i;
                }
            }
            FEntries.push_back({std::move(thread), std::move(finished)});
        }
        for (auto& entry : done) {
            entry.Thread.join();  // finished: returns at once
        }
    }

    void JoinAll() {
        std::vector<TEntry> entries;
        {
            std::scoped_lock lock(FLock);
            // Takes the whole list at once; a thread handed over during the joins lands in the
            // emptied list and waits for a later call.
            entries.swap(FEntries);
        }
        for (auto& entry : entries) {
            if (entry.Thread.get_id() != std::this_thread::get_id()) {
                entry.Thread.join();
            } else {
                entry.Thread.detach();  // only a thread that ends the process gets here
            }
        }
    }

private:
    struct TEntry {
        TThread Thread;
        std::shared_ptr<const std::atomic<bool>> Finished;
    };
    std::mutex FLock;  // guards FEntries
    std::vector<TEntry> FEntries;
};

TThreadReaper& Reaper() {
    // Built on first use. Static objects are destroyed in reverse order of construction, which is
    // why PrepareThreadReaper can fix its place early.
    static TThreadReaper reaper;
    return reaper;
}

}  // namespace

void ReapThread(TThread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    if (thread.joinable()) {
        Reaper().Add(std::move(thread), std::move(finished));
    }
}

void JoinReapedThreads() {
    Reaper().JoinAll();
}

void PrepareThreadReaper() {
    Reaper();
}

// ---------------------------------------------------------------------------------------
// Interval thread

struct TScIntervalThread::TState {
    explicit TState(void* sender) : Sender(sender) {}

    void* const Sender;
    mutable std::mutex Lock;  // guards every field below
    std::condition_variable Wake;
    // Set by setters and the destructor, cleared at the end of a loop pass. It keeps a change made
    // while the thread is not waiting from being lost.
    bool WakeSignaled = false;
    bool Terminated = false;
    bool Enabled = true;
    uint32_t IntervalMs = 1000;
    TScIntervalHandler Handler;
    std::exception_ptr Error;
    bool InCallback = false;
    uint64_t Calls = 0;
    std::condition_variable CallbackEnded;
    // Allocated apart from the state, so the reaper can hold the flag without keeping the state
    // alive.
    std::shared_ptr<std::atomic<bool>> Finished = std::make_shared<std::atomic<bool>>(false);

    bool Active() const { return IntervalMs != 0 && Enabled && !Handler.IsEmpty(); }
    // Under Lock: the wake event is signalled only when the thread has something to time.
    void SignalIfActive() {
        // Disabling or clearing the handler wakes nobody: the running wait times out, and the
        // loop's second check then skips the call.
        if (Active()) {
            WakeSignaled = true;
            Wake.notify_all();
        }
    }
};

TScIntervalThread::TScIntervalThread(void* sender) : FState(std::make_shared<TState>(sender)) {
    // Made before any thread can be handed to it, so that it outlives them all.
    PrepareThreadReaper();
    // The thread gets its own reference to the state and no pointer to this object.
    FThread = TThread(&TScIntervalThread::Execute, FState);
}

TScIntervalThread::~TScIntervalThread() {
    // On the interval thread, waiting for the callback would mean waiting for the caller itself,
    // so that case takes the reaper's path.
    const bool own = InIntervalThread();
    {
        std::unique_lock lock(FState->Lock);
        FState->Terminated = true;
        FState->Enabled = false;
        FState->WakeSignaled = true;
        FState->Wake.notify_all();
        if (!own) {
            // A callback in flight finishes first; it may be inside a setter of ours, which
            // the lock's release lets through.
            FState->CallbackEnded.wait(lock, [&] { return !FState->InCallback; });
        }
    }
    if (own) {
        // Freed from our own callback: the thread ends when the callback returns.
        ReapThread(std::move(FThread), FState->Finished);
    } else {
        FThread.join();  // no callback runs and the loop is told to end: returns promptly
    }
}

// Static, and works on the shared state alone, because the owner may be gone when a callback
// returns. The lock is held except during waits and the callback.
void TScIntervalThread::Execute(std::shared_ptr<TState> state) {
    std::unique_lock lock(state->Lock);
    while (!state->Terminated) {
        if (state->Active()) {
            const auto period = std::chrono::milliseconds(state->IntervalMs);
            // False means that the period ran out without a signal; just then is a call due. With
            // an interval of 1000 ms, SetInterval(200) after 400 ms wakes the thread without a
            // call, and the next call comes about 200 ms later.
            const bool woken =
                state->Wake.wait_for(lock, period, [&] { return state->WakeSignaled || state->Terminated; });
            if (!woken && state->Enabled && !state->Handler.IsEmpty()) {
                // A copy, since a setter may replace the handler while the lock is released.
                const TScIntervalHandler handler = state->Handler;
                state->InCallback = true;
                lock.unlock();
                std::exception_ptr error;
                try {
                    handler.Proc(handler.Data, state->Sender);
                } catch (...) {
                    error = std::current_exception();
                }
                lock.lock();
                state->InCallback = false;
                // Counts a callback that threw as well. InCallback is cleared before the error
                // ends the loop, so the destructor does not wait for a run that is over.
                ++state->Calls;
                state->CallbackEnded.notify_all();
                if (error) {
                    state->Error = error;  // ends the loop; the owner reads it
                    break;
                }
            }
        } else {
            state->Wake.wait(lock, [&] { return state->WakeSignaled || state->Terminated; });
        }
        // Without this the next wait would return at once. A change made during the callback is
        // covered too, because the next pass reads the fields afresh.
        state->WakeSignaled = false;
    }
    lock.unlock();
    // The flag is copied out so that it can be set after the state is released; whoever sees it
    // set knows that this thread is done with the state.
    auto finished = state->Finished;
    state.reset();  // the last reference when the owner is gone
    finished->store(true);
}

void TScIntervalThread::SetEnabled(bool enabled) {
    std::scoped_lock lock(FState->Lock);
    if (FState->Enabled != enabled) {
        FState->Enabled = enabled;
        FState->SignalIfActive();
    }
}

bool TScIntervalThread::Enabled() const {
    std::scoped_lock lock(FState->Lock);
    return FState->Enabled;
}

void TScIntervalThread::SetInterval(uint32_t intervalMs) {
    std::scoped_lock lock(FState->Lock);
    if (FState->IntervalMs != intervalMs) {
        FState->IntervalMs = intervalMs;
        FState->SignalIfActive();
    }
}

uint32_t TScIntervalThread::Interval() const {
    std::scoped_lock lock(FState->Lock);
    return FState->IntervalMs;
}

void TScIntervalThread::SetHandler(TScIntervalHandler handler) {
    std::scoped_lock lock(FState->Lock);
    // Routine and object together: the same routine bound to another object is a new handler.
    if (!(FState->Handler == handler)) {
        FState->Handler = handler;
        FState->SignalIfActive();
    }
}

TScIntervalHandler TScIntervalThread::Handler() const {
    std::scoped_lock lock(FState->Lock);
    return FState->Handler;
}

std::exception_ptr TScIntervalThread::Error() const {
    std::scoped_lock lock(FState->Lock);
    return FState->Error;
}

bool TScIntervalThread::InIntervalThread() const noexcept {
    return std::this_thread::get_id() == FThread.get_id();
}

uint64_t TScIntervalThread::CallCount() const {
    std::scoped_lock lock(FState->Lock);
    return FState->Calls;
}

// ---------------------------------------------------------------------------------------
// Asynchronous events

TScAsyncEventProcessor::TScAsyncEventProcessor() : FQueue(InitialCapacity) {
    // The thread uses this directly, which holds because the destructor joins it before the
    // members go.
    FThread = TThread([this] { Execute(); });
}

TScAsyncEventProcessor::~TScAsyncEventProcessor() {
    {
        std::scoped_lock lock(FLock);
        FTerminated = true;
        FCount = 0;  // queued handlers are dropped without running
        FQueueChanged.notify_all();
    }
    FThread.join();  // the handler that runs finishes first; no other starts
}

// The search covers waiting entries; a running handler has already left the queue, so it can post
// itself again.
void TScAsyncEventProcessor::Post(TScAsyncEvent event) {
    if (event.Proc == nullptr) {
        return;
    }
    std::scoped_lock lock(FLock);
    for (size_t i = 0; i < FCount; ++i) {
        // Positions count from FHead and wrap around: with 32 entries, FHead 30 and i 3, the slot
        // is 33 % 32 = 1.
        if (FQueue[(FHead + i) % FQueue.size()] == event) {
            return;
        }
    }
    if (FCount == FQueue.size()) {
        std::vector<TScAsyncEvent> grown(FQueue.size() * 2);
        for (size_t i = 0; i < FCount; ++i) {
            // Copies in queue order, so the oldest entry lands at index 0 and FHead restarts
            // there. A full queue of 32 becomes one of 64 with 32 waiting.
            grown[i] = FQueue[(FHead + i) % FQueue.size()];
        }
        FQueue.swap(grown);
        FHead = 0;
    }
    FQueue[(FHead + FCount) % FQueue.size()] = event;
    ++FCount;
    FQueueChanged.notify_one();
}

// The caller must not hold a lock that the running handler needs, because this may wait for that
// handler to end.
void TScAsyncEventProcessor::Remove(TScAsyncEvent event) {
    std::unique_lock lock(FLock);
    for (size_t i = 0; i < FCount; ++i) {
        if (FQueue[(FHead + i) % FQueue.size()] == event) {
            // Later entries move up one place, which keeps the posting order: A, B, C, D without B
            // becomes A, C, D. One match is enough, as Post admits no equal pair twice.
            for (size_t j = i; j + 1 < FCount; ++j) {
                FQueue[(FHead + j) % FQueue.size()] = FQueue[(FHead + j + 1) % FQueue.size()];
            }
            --FCount;
            break;
        }
    }
    // A handler that removes itself does not wait for its own run.
    if (FRunning && FCurrent == event && std::this_thread::get_id() != FThread.get_id()) {
        // The next run may start before this thread gets the lock back. While waiting for run 7,
        // seeing serial 8 ends the wait even though FRunning is true again.
        const uint64_t run = FRunSerial;
        FRunEnded.wait(lock, [&] { return !FRunning || FRunSerial != run; });
    }
}

size_t TScAsyncEventProcessor::QueuedCount() const {
    std::scoped_lock lock(FLock);
    return FCount;
}

size_t TScAsyncEventProcessor::QueueCapacity() const {
    std::scoped_lock lock(FLock);
    return FQueue.size();
}

std::exception_ptr TScAsyncEventProcessor::LastError() const {
    std::scoped_lock lock(FLock);
    return FLastError;
}

// The event leaves the queue before it runs, and FCurrent with FRunning shows Remove what is in
// progress. The handler runs unlocked, so it may call Post and Remove.
void TScAsyncEventProcessor::Execute() {
    std::unique_lock lock(FLock);
    for (;;) {
        FQueueChanged.wait(lock, [&] { return FTerminated || FCount > 0; });
        if (FTerminated) {
            return;
        }
        FCurrent = FQueue[FHead];
        FHead = (FHead + 1) % FQueue.size();
        --FCount;
        FRunning = true;
        ++FRunSerial;
        const TScAsyncEvent event = FCurrent;
        lock.unlock();
        std::exception_ptr error;
        try {
            event.Proc(event.Data);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error) {
            // A later successful run leaves this error in place; another failure replaces it.
            FLastError = error;
        }
        FCurrent = {};
        FRunning = false;
        FRunEnded.notify_all();
    }
}

namespace {

struct TProcessorHolder {
    std::mutex Lock;  // guards Processor's creation; held only while it is made
    // Read without the lock by the posting functions; set once the processor is fully constructed.
    std::atomic<TScAsyncEventProcessor*> Processor{nullptr};
    std::unique_ptr<TScAsyncEventProcessor> Owned;
};

TProcessorHolder& Holder() {
    static TProcessorHolder holder;
    return holder;
}

}  // namespace

void StartAsyncEventProcessor() {
    auto& holder = Holder();
    if (holder.Processor.load() != nullptr) {
        return;
    }
    std::scoped_lock lock(holder.Lock);
    // Two threads may both have seen no processor above; the second one finds it here and makes no
    // other.
    if (holder.Owned == nullptr) {
        holder.Owned = std::make_unique<TScAsyncEventProcessor>();
        holder.Processor.store(holder.Owned.get());
    }
}

bool AsyncEventProcessorStarted() {
    return Holder().Processor.load() != nullptr;
}

void PostAsyncEvent(TScAsyncEventProc proc, void* data) {
    TScAsyncEventProcessor* processor = Holder().Processor.load();
    if (processor == nullptr) {
        throw Exception("Async event processor must be started");
    }
    processor->Post({proc, data});
}

// Without a processor nothing can have been queued, so there is nothing to remove.
void RemoveAsyncEvent(TScAsyncEventProc proc, void* data) {
    if (TScAsyncEventProcessor* processor = Holder().Processor.load()) {
        processor->Remove({proc, data});
    }
}

// ---- Data event

void TScDataEvent::SetOnReceive(TReceive handler) {
    const bool set = static_cast<bool>(handler);
    // The processor is started before the handler flag is set, so an arrival that sees the flag
    // finds somewhere to post.
    if (set && FCallMode.load() != TScEventCallMode::ecDirectly) {
        StartAsyncEventProcessor();
    }
    std::scoped_lock lock(FEventLock);
    FOnReceive = std::move(handler);
    FHasReceiveHandler.store(set);
}

void TScDataEvent::SetOnError(TError handler) {
    std::scoped_lock lock(FEventLock);
    FOnError = std::move(handler);
}

// The flag is checked first without a lock, so arrivals cost little when no handler is set.
// Posting does not take FEventLock, so the receiving thread is not held up by a running handler.
void TScDataEvent::Arrived() {
    if (!FHasReceiveHandler.load()) {
        return;
    }
    if (FCallMode.load() == TScEventCallMode::ecDirectly) {
        std::scoped_lock lock(FEventLock);
        if (FDeliver.load()) {
            Run();
        }
        return;
    }
    // Makes the check and the post one step for Stop. Otherwise Stop could clear the flag and
    // empty the queue in between, and the post would leave a pointer to this event behind.
    std::scoped_lock lock(FPostLock);
    if (FDeliver.load()) {
        try {
            PostAsyncEvent(&ReceiveProc, this);
        } catch (...) {
            // Without memory for the queue the announcement is lost; the data stays buffered.
        }
    }
}

void TScDataEvent::Stop() {
    {
        // Waits for a handler running on another thread; a handler that calls Stop itself passes,
        // as the mutex is recursive.
        std::scoped_lock events(FEventLock);
        std::scoped_lock post(FPostLock);
        FDeliver.store(false);
    }
    // Called with both locks released: Remove may wait for a ReceiveProc that is itself waiting
    // for FEventLock, and holding it here would deadlock.
    RemoveAsyncEvent(&ReceiveProc, this);
}

void TScDataEvent::ReceiveProc(void* data) {
    auto& event = *static_cast<TScDataEvent*>(data);
    std::scoped_lock lock(event.FEventLock);
    // Checked again because deliveries may have been turned off since the event was posted.
    if (event.FDeliver.load()) {
        event.Run();
    }
}

void TScDataEvent::Run() {
    // The handler may have been cleared while the posted event was waiting.
    if (!FOnReceive) {
        return;
    }
    // Catch clauses are tried in order, so EAbort has to stand ahead of the general ones. The last
    // two wrap what they caught, because the error handler takes an Exception.
    try {
        FOnReceive();
    } catch (const EAbort&) {
        // A quiet end of the announcement.
    } catch (const Exception& error) {
        Report(error);
    } catch (const std::exception& error) {
        Report(Exception(error.what()));
    } catch (...) {
        Report(Exception("Unknown exception in the data event"));
    }
}

// Without an error handler the exception is dropped here and does not reach the processor's
// LastError.
void TScDataEvent::Report(const Exception& error) {
    if (!FOnError) {
        return;
    }
    try {
        FOnError(error);
    } catch (...) {
        // The error handler's own failure has nowhere further to go.
    }
}

}  // namespace halvik
