/*
 * Lets one thread cancel an operation that others poll, wait on or have registered callbacks for,
 * and carries exceptions from one place to another as copies. Cancel moves the state from inited
 * through notifying to canceled, wakes the waiters, then runs the registered callbacks and gathers
 * their failures into one exception. State, callbacks and the event flag sit in a shared block
 * behind one mutex, which is released while callbacks run. Reset returns the token to its first
 * state.
 */
#include "base/CancellationToken.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <typeinfo>

namespace halvik {

namespace {

// Proc and Data together identify a registration, so one procedure with two different data
// pointers counts as two callbacks.
struct TCallback {
    TCancelProc Proc;
    void* Data;
    bool operator==(const TCallback&) const = default;
};

[[noreturn]] void ThrowCanceled() {
    throw OperationCanceledException("Operation canceled");
}

}  // namespace

// Everything a waiter touches, shared so that it outlives the token while anyone waits.
struct TScCancellationToken::TShared {
    std::mutex Lock;  // guards State, Callbacks and Signaled
    std::condition_variable Condition;
    TScCancellationTokenState State = TScCancellationTokenState::ctsInited;
    std::vector<TCallback> Callbacks;
    bool Signaled = false;   // the manual-reset event
    bool Destroyed = false;  // the token is gone: waiters leave without resetting the event
};

TScCancellationToken::TScCancellationToken() : FShared(std::make_shared<TShared>()) {}

// Waiters hold their own reference to the shared block, so they can still lock its mutex after
// this returns. If nobody cancelled, they return normally instead of throwing.
TScCancellationToken::~TScCancellationToken() {
    {
        std::scoped_lock lock(FShared->Lock);
        FShared->Signaled = true;
        FShared->Destroyed = true;
    }
    FShared->Condition.notify_all();
}

// Already true while callbacks are still running, not just once they have finished.
bool TScCancellationToken::IsCancellationRequested() const {
    std::scoped_lock lock(FShared->Lock);
    return FShared->State != TScCancellationTokenState::ctsInited;
}

TScCancellationTokenState TScCancellationToken::State() const {
    std::scoped_lock lock(FShared->Lock);
    return FShared->State;
}

void TScCancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) {
        ThrowCanceled();
    }
}

void TScCancellationToken::WaitOrCancel(int32_t timeoutMs) {
    // Our own reference: the token may be destroyed while we wait.
    const std::shared_ptr<TShared> shared = FShared;
    // Declared after the shared reference, so it unlocks before that reference is dropped and the
    // mutex can go away.
    std::unique_lock lock(shared->Lock);
    if (shared->State != TScCancellationTokenState::ctsInited) {
        ThrowCanceled();
    }
    const auto signaled = [&] { return shared->Signaled || shared->Destroyed; };
    // A negative timeout waits without limit, zero only checks the condition, and a positive one
    // returns quietly when it runs out. The predicate absorbs spurious wakeups.
    if (timeoutMs < 0) {
        shared->Condition.wait(lock, signaled);
    } else if (!shared->Condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), signaled)) {
        return;
    }
    if (shared->State != TScCancellationTokenState::ctsInited) {
        ThrowCanceled();
    }
    if (!shared->Destroyed) {
        shared->Signaled = false;
    }
}

void TScCancellationToken::Cancel() {
    std::vector<TCallback> taken;
    {
        std::scoped_lock lock(FShared->Lock);
        // Only the first call does the work; a second returns at once, even if the first is still
        // running callbacks.
        if (FShared->State != TScCancellationTokenState::ctsInited) {
            return;
        }
        // The state changes before the event wakes anyone, so a woken waiter sees it.
        FShared->State = TScCancellationTokenState::ctsNotifying;
        FShared->Signaled = true;
        // Taking the list out under the lock lets the callbacks run without it, so they may call
        // Register, Unregister or State without deadlock.
        taken.swap(FShared->Callbacks);
    }
    // Waiters are released before the callbacks start and need not sit through slow ones.
    FShared->Condition.notify_all();

    std::vector<std::shared_ptr<const Exception>> failures;
    for (const TCallback& callback : taken) {
        try {
            callback.Proc(callback.Data);
        } catch (const std::exception& e) {
            // The caught object ends with its handler, so a copy is kept. The loop goes on: if the
            // second of three callbacks throws, the third still runs.
            failures.push_back(CopyException(&e));
        } catch (...) {
            failures.push_back(std::make_shared<Exception>("Unknown error in a cancellation callback"));
        }
    }
    {
        // The final state is set before any failure is thrown, so a failing callback cannot leave
        // the token in the notifying state.
        std::scoped_lock lock(FShared->Lock);
        FShared->State = TScCancellationTokenState::ctsCanceled;
    }
    if (!failures.empty()) {
        throw AggregateException(std::move(failures));
    }
}

void TScCancellationToken::Register(TCancelProc callback, void* data) {
    if (!callback) {
        return;
    }
    // The decision is made under the lock but the call happens after it, because the callback may
    // use the token itself. A late callback runs on the registering thread, and its exception goes
    // straight to that caller.
    bool callNow = false;
    {
        std::scoped_lock lock(FShared->Lock);
        if (FShared->State != TScCancellationTokenState::ctsInited) {
            callNow = true;
        } else {
            const TCallback pair{callback, data};
            bool present = false;
            for (const auto& c : FShared->Callbacks) {
                present = present || c == pair;
            }
            if (!present) {
                FShared->Callbacks.push_back(pair);
            }
        }
    }
    if (callNow) {
        callback(data);
    }
}

// Works on the pending list only; a callback that Cancel has already taken is not held back. An
// unknown pair is ignored.
void TScCancellationToken::Unregister(TCancelProc callback, void* data) {
    if (!callback) {
        return;
    }
    std::scoped_lock lock(FShared->Lock);
    const TCallback pair{callback, data};
    for (auto it = FShared->Callbacks.begin(); it != FShared->Callbacks.end(); ++it) {
        if (*it == pair) {
            FShared->Callbacks.erase(it);
            return;
        }
    }
}

// Registered callbacks are dropped without being called and must be registered again for the next
// use.
void TScCancellationToken::Reset() {
    std::scoped_lock lock(FShared->Lock);
    FShared->State = TScCancellationTokenState::ctsInited;
    FShared->Callbacks.clear();
    FShared->Signaled = false;
}

std::shared_ptr<Exception> CopyException(const std::exception* e) {
    if (!e) {
        return nullptr;
    }
    // A std::exception from elsewhere has no Message(), so the cast gives null and what() supplies
    // the text.
    const auto* base = dynamic_cast<const Exception*>(e);
    const std::string message = base ? base->Message() : std::string(e->what());
    // typeid compares the exact dynamic type, so a type not listed below, even one derived from a
    // listed one, becomes a plain Exception with the same message.
    const std::type_info& type = typeid(*e);
    if (type == typeid(ArgumentException)) {
        return std::make_shared<ArgumentException>(message);
    }
    if (type == typeid(InvalidDataException)) {
        return std::make_shared<InvalidDataException>(message);
    }
    if (type == typeid(InvalidOperationException)) {
        return std::make_shared<InvalidOperationException>(message);
    }
    if (type == typeid(JSONException)) {
        return std::make_shared<JSONException>(message);
    }
    if (type == typeid(OperationCanceledException)) {
        return std::make_shared<OperationCanceledException>(message);
    }
    return std::make_shared<Exception>(message);
}

// A plain throw of e would slice it to Exception, since throw uses the static type; rebuilding the
// object lets callers catch the specific type. Its list should match the one in CopyException, or
// a type preserved there is lost here.
void RaiseCopiedException(const Exception& e) {
    const std::type_info& type = typeid(e);
    if (type == typeid(ArgumentException)) {
        throw ArgumentException(e.Message());
    }
    if (type == typeid(InvalidDataException)) {
        throw InvalidDataException(e.Message());
    }
    if (type == typeid(InvalidOperationException)) {
        throw InvalidOperationException(e.Message());
    }
    if (type == typeid(JSONException)) {
        throw JSONException(e.Message());
    }
    if (type == typeid(OperationCanceledException)) {
        throw OperationCanceledException(e.Message());
    }
    throw Exception(e.Message());
}

}  // namespace halvik
