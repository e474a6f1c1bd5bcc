#pragma once

// TScCancellationToken lets one thread cancel blocking work that others perform: pipes,
// the HTTP client and the transports check a token between blocking steps and wait on it
// instead of sleeping.
//
// State: ctsInited -> ctsNotifying (first Cancel; the waiters are woken after the state has
// changed) -> ctsCanceled (the callbacks have run); Reset returns to ctsInited. Callbacks are
// (procedure, data) pairs, equal when both match; they run outside the lock in registration
// order, so a callback may use the token. Failures of several callbacks surface together as
// one AggregateException after the state reached ctsCanceled.
//
// Threads: any thread may call any operation. The state, the callbacks and the event live in
// a block shared with every waiter, so destroying the token wakes the waiters and none of
// them touches freed memory.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/Exceptions.h"

namespace halvik {

enum class TScCancellationTokenState { ctsInited, ctsNotifying, ctsCanceled };

// A cancellation callback: a procedure and the object it works on.
using TCancelProc = void (*)(void* data);

class TScCancellationToken {
public:
    TScCancellationToken();
    // Sets the event, releasing every waiter.
    ~TScCancellationToken();
    TScCancellationToken(const TScCancellationToken&) = delete;
    TScCancellationToken& operator=(const TScCancellationToken&) = delete;

    bool CanBeCanceled() const noexcept { return true; }
    // True once Cancel began (while its callbacks run and after).
    bool IsCancellationRequested() const;
    TScCancellationTokenState State() const;
    // Throws OperationCanceledException "Operation canceled" when cancellation was requested.
    void ThrowIfCancellationRequested() const;
    // Throws as above, then waits up to timeoutMs (negative: no limit) for the event. Returns
    // on time-out; on the event, throws when cancellation was requested and otherwise resets
    // the event and returns.
    void WaitOrCancel(int32_t timeoutMs);

    // Moves to ctsNotifying, wakes the waiters, runs the callbacks taken from the list, moves
    // to ctsCanceled; throws AggregateException with copies of the callbacks' failures. A
    // second Cancel does nothing.
    void Cancel();
    // A null procedure is ignored. On a token already cancelled (or cancelling) the callback
    // runs at once on this thread and is not stored (its exception reaches the caller);
    // otherwise the pair is appended unless an equal pair is present.
    void Register(TCancelProc callback, void* data);
    // Removes the first equal pair.
    void Unregister(TCancelProc callback, void* data);
    // Back to ctsInited with no callbacks and the event reset.
    void Reset();

private:
    struct TShared;
    std::shared_ptr<TShared> FShared;
};

// An independent copy of e that can outlive the handler that caught it: null for null;
// otherwise a new exception with e's message whose class is chosen by e's own class:
// ArgumentException, InvalidDataException, InvalidOperationException, JSONException and
// OperationCanceledException are copied as such, anything else becomes a plain Exception.
std::shared_ptr<Exception> CopyException(const std::exception* e);
// Throws the copy as its own class.
[[noreturn]] void RaiseCopiedException(const Exception& e);

}  // namespace halvik
