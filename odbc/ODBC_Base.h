#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/ODBC_Errors.h"

namespace halvik {

// What kind of handle an object is; the values are the ODBC handle types.
enum class THandleKind : uint8_t {
    hkEnvironment = SQL_HANDLE_ENV,
    hkConnection = SQL_HANDLE_DBC,
    hkStatement = SQL_HANDLE_STMT,
    hkDescriptor = SQL_HANDLE_DESC,
};

// The prefix every diagnostic message starts with.
inline constexpr std::string_view DiagnosticPrefix = "[Halvik][ODBC]";

// One diagnostic record. Row and Column are -1 when the record refers to no row or column;
// an empty Message means the state's default text.
struct TODBCError {
    int64_t Row = -1;
    int32_t Column = -1;
    TSQLState State = TSQLState::ssSuccess;
    std::string Message;
    int32_t NativeError = 0;  // the server's message number of a server error, else 0
};

// Base of every handle object: environment, connection, statement and descriptor.
//
// Lifetime: objects are made by CreateHandle (below) and live in the process-wide handle
// registry until THandleRegistry::Free takes them out. The registry's slot and the owner's
// child list hold counted references, and so does every call frame working on the object, so an
// object freed by one thread while another thread's call is still inside it is destroyed
// only when that call returns. A child holds a reference to its owner: an owner's memory
// outlives its children, whatever order the references drop in.
//
// Threads: the diagnostic list and the child list each have their own lock; the rest of the
// object is not locked by this class (the frame does not serialise calls on one handle).
//
// Lock order: an owner's child-list lock, then the registry's lock (CreateHandle). No code
// takes a child's locks and then its owner's.
class TODBCObject : public std::enable_shared_from_this<TODBCObject> {
public:
    virtual ~TODBCObject();

    TODBCObject(const TODBCObject&) = delete;
    TODBCObject& operator=(const TODBCObject&) = delete;

    THandleKind Kind() const noexcept { return FKind; }
    // The handle the application sees for this object: its registry slot and the slot's
    // generation, never given to another object, so that a freed handle stays invalid even
    // when the object's memory or its slot is reused. Null until the object is registered.
    SQLHANDLE Handle() const noexcept { return reinterpret_cast<SQLHANDLE>(FHandleId); }
    // The owning handle; null for an environment.
    TODBCObject* Owner() const noexcept { return FOwner.get(); }

    // Diagnostics. Records are read by row number, then highest state first; records of one row
    // and state stay in the order they were posted. Posting is O(1); the first read after posts
    // out of that order sorts once.
    // ssSuccess is no diagnostic: posting it does nothing.
    void AddError(int64_t row, int32_t column, TSQLState state, std::string message);
    void PostError(TSQLState state, std::string message = {});
    // A server's error: posted as PostError, with the server's message number as native error.
    void PostServerError(TSQLState state, std::string message, int32_t nativeError);
    // A server's error about one row (and column) of a rowset or parameter array: AddError
    // with the server's message number as native error.
    void AddServerError(int64_t row, int32_t column, TSQLState state, std::string message, int32_t nativeError);
    // Posts state without a message; ssSuccess posts nothing.
    void AddState(TSQLState state);
    // Every call but the two diagnostic functions comes through here; most find nothing.
    void ClearErrors() noexcept {
        if (FHighestState.load(std::memory_order_acquire) != TSQLState::ssSuccess) {
            ClearPostedErrors();
        }
    }
    size_t ErrorCount() const;
    // A copy of record number (1-based) with its finished text: the prefix, then the DBMS
    // part and the record's own message, or the state's default message when it has none.
    // Empty when number is out of range.
    std::optional<TODBCError> GetErrorRecord(int64_t number) const;
    TSQLState HighestState() const noexcept { return FHighestState.load(std::memory_order_acquire); }
    // SQLStateToReturnCode of the highest state.
    SQLRETURN ReturnCode() const noexcept { return SQLStateToReturnCode(HighestState()); }
    // "[<DBMS name>]" when the root of this object's owner chain names a DBMS, else empty.
    std::string GetDbmsPrefix() const;
    // The ODBC version that decides which SQLSTATE text the records of this handle report.
    virtual int32_t GetDiagOdbcVersion() const;

    // Child handles, in the order they were made: the count, one child (a walk of index
    // steps), and a snapshot of all of them.
    size_t ChildCount() const;
    std::shared_ptr<TODBCObject> GetChild(size_t index) const;
    std::vector<std::shared_ptr<TODBCObject>> GetChildren() const;

protected:
    TODBCObject(THandleKind kind, std::shared_ptr<TODBCObject> owner);

    // The DBMS name this object gives its descendants' messages; only a root answers.
    virtual std::string_view GetDbmsName() const { return {}; }
    // Called once when the handle is freed, after it left the registry and its owner's
    // list, before its children are freed: frees the handles it owns beyond its children
    // (a statement's automatic descriptors).
    virtual void OnFree() {}

private:
    void InsertRecord(TODBCError record);
    friend class THandleRegistry;

    using TChildList = std::list<std::shared_ptr<TODBCObject>>;

    const THandleKind FKind;
    uintptr_t FHandleId = 0;                    // see Handle; set once, by Register
    const std::shared_ptr<TODBCObject> FOwner;  // keeps the owner alive; never changes

    mutable std::mutex FChildLock;  // guards FChildren and FFreed, and the children's FPlaceInOwner
    TChildList FChildren;           // in the order they were made
    bool FFreed = false;            // set when Free started: no child may join any more
    // Where this object sits in its owner's FChildren (guarded by the owner's FChildLock),
    // so that leaving the list costs the same however many siblings there are.
    TChildList::iterator FPlaceInOwner;
    bool FInOwner = false;

    mutable std::mutex FDiagLock;  // guards FDiagnostics and FDiagCount
    // Records in posting order, sorted stably into the order the application reads them (by row
    // number, no row and unknown row first; within a row the highest state first) when a record
    // is read after one was posted out of that order.
    mutable std::vector<TODBCError> FDiagnostics;
    mutable bool FDiagSorted = true;
    size_t FDiagCount = 0;
    // Written under FDiagLock, read without it so that clearing an empty list costs one load.
    std::atomic<TSQLState> FHighestState{TSQLState::ssSuccess};

    void ClearPostedErrors() noexcept;
};

// The worst state posted, on any handle, by the calling thread since BeginCallDiagnostics.
// The frame resets it when a call starts and derives the call's return code from it, so that a
// call reports what it posted itself even while another thread clears or posts on the same
// handle. A thread runs one exported call at a time (an export never calls another).
// Inline, as the frame's other steps: every export runs them.
namespace detail {
// The library's thread-locals use the static TLS model (see ODBC_Base.cpp).
[[gnu::tls_model("initial-exec")]] extern thread_local constinit TSQLState CallWorst;
[[gnu::tls_model("initial-exec")]] extern thread_local constinit TODBCObject* CurrentCallTarget;
}  // namespace detail
inline void BeginCallDiagnostics() noexcept {
    detail::CallWorst = TSQLState::ssSuccess;
}
inline TSQLState CallWorstState() noexcept {
    return detail::CallWorst;
}

// The handle of the exported call the calling thread runs (null outside one): the server's
// informational messages read during the call are posted there.
inline TODBCObject* CallTarget() noexcept {
    return detail::CurrentCallTarget;
}
class TCallTargetScope {
public:
    explicit TCallTargetScope(TODBCObject* target) noexcept : FPrevious(detail::CurrentCallTarget) {
        detail::CurrentCallTarget = target;
    }
    ~TCallTargetScope() { detail::CurrentCallTarget = FPrevious; }
    TCallTargetScope(const TCallTargetScope&) = delete;
    TCallTargetScope& operator=(const TCallTargetScope&) = delete;

private:
    TODBCObject* FPrevious;
};

// Server messages read while a statement runs parameter sets ahead of the application's reads
// (see TStatementEngine::RunSetsAhead) belong to the result they came with, which a later call
// hands out: while a sink is set on the calling thread they go there instead of the call's
// handle.
namespace detail {
[[gnu::tls_model("initial-exec")]] extern thread_local constinit std::vector<TODBCError>* CurrentMessageSink;
}  // namespace detail
inline std::vector<TODBCError>* MessageSink() noexcept {
    return detail::CurrentMessageSink;
}
class TMessageSinkScope {
public:
    explicit TMessageSinkScope(std::vector<TODBCError>* sink) noexcept : FPrevious(detail::CurrentMessageSink) {
        detail::CurrentMessageSink = sink;
    }
    ~TMessageSinkScope() { detail::CurrentMessageSink = FPrevious; }
    TMessageSinkScope(const TMessageSinkScope&) = delete;
    TMessageSinkScope& operator=(const TMessageSinkScope&) = delete;

private:
    std::vector<TODBCError>* FPrevious;
};

// The handle table's parts that the pin's common way (inline, in every export) reads; the rest
// of the table is ODBC_Base.cpp's own.
namespace detail {
// A slot's state word: the generation in the high 28 bits, the live flag, the number of
// exclusions (THandleExclusion, and busy pins that take the locked way: they keep the calls of
// a parking thread off their unlocked way), the number of busy calls inside the handle
// (THandlePin), and in the low bits the number of calls holding the slot (pins), busy calls
// and a parked hold included. A pin and its marks change the word in one step.
constexpr unsigned StateGenerationShift = 36;
constexpr uint64_t StateLive = uint64_t{1} << 35;
constexpr unsigned StateExclusionShift = 26;
constexpr uint64_t StateExclusionUnit = uint64_t{1} << StateExclusionShift;
constexpr uint64_t StateExclusionMask = (StateLive - 1) & ~(StateExclusionUnit - 1);
constexpr uint64_t StateGenerationMask = ~((uint64_t{1} << StateGenerationShift) - 1);
// A handle number's bits 36 to 63 are its slot's generation (see ODBC_Base.cpp).
constexpr unsigned HandleGenerationShift = 36;
}  // namespace detail

struct TParkEntry;

// One entry of the handle table. Object is written only while the slot is neither live nor
// pinned (by Register under the registry lock, or by whoever brought the slot there), and
// read only by holders of a pin on the live slot. One slot a cache line: threads calling on
// different handles do not share the line their pins change.
struct alignas(64) THandleSlot {
    std::atomic<uint64_t> State{uint64_t{1} << detail::StateGenerationShift};  // generation 1, not live, no pins
    std::shared_ptr<TODBCObject> Object;
    THandleKind Kind = THandleKind::hkEnvironment;  // Object's kind; written with Object
    uint32_t Index = 0;                             // the slot's place in the table; never changes
    uint32_t NextFree = 0;  // the next free slot's index plus one; guarded by the registry lock
    // The entry of the thread the handle is parked with (see THandlePin), or null. Set by that
    // thread only while it holds a pin; cleared (compare-exchange) by whoever gives the hold up.
    std::atomic<TParkEntry*> Park{nullptr};
};

// A thread's parking place for one handle. InUse is written by the parking thread only: 0
// idle, ParkInUse while one of its calls pins the handle through the entry, ParkBusy for a
// busy call. Entries are never freed (records go back to a pool), so a stale pointer read from
// a slot still names valid memory.
constexpr uint32_t ParkInUse = 1;
constexpr uint32_t ParkBusy = 2;
struct TParkEntry {
    std::atomic<uint32_t> InUse{0};
    // The parking thread's own: the slot the entry was last parked on, and whether a pin of
    // this thread is inside through it.
    THandleSlot* Slot = nullptr;
    bool Entered = false;
};

namespace detail {
// The handle the calling thread last parked or entered parked, with its slot and the entry (of
// this thread's record): a run of calls on one statement finds its entry without decoding the
// handle or searching the record. Only a hint: entering checks the slot's word and park.
struct TLastParked {
    uintptr_t Handle = 0;
    THandleSlot* Slot = nullptr;
    TParkEntry* Entry = nullptr;
};
[[gnu::tls_model("initial-exec")]] extern thread_local constinit TLastParked LastParked;

// Gives up the hold parked in entry on slot when it is still there; true when this call did.
// Out of line: the pin's parked ways call it only on a freed handle, and stay without a frame.
[[gnu::noinline]] bool Unpark(THandleSlot& slot, TParkEntry& entry) noexcept;

// A parking thread's call leaves the handle: marks the entry idle, then gives the hold up when
// the handle was freed meanwhile.
[[gnu::always_inline]] inline void LeaveParked(THandleSlot& slot, TParkEntry& entry) noexcept {
    entry.Entered = false;
    entry.InUse.store(0, std::memory_order_release);
    // Pairs with BarrierAllThreads of the thread that freed the handle: either it sees the entry
    // idle and gives the hold up, or this load sees the handle freed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if ((slot.State.load(std::memory_order_acquire) & StateLive) == 0) [[unlikely]] {
        Unpark(slot, entry);
    }
}

// A parking thread's call enters the handle through its entry: true when the slot is live in
// generation and no exclusion is on it; else the entry is marked in use still and the caller
// leaves it (LeaveParked, EnterParked) before it takes the locked way.
[[gnu::always_inline]] inline bool TryEnterParked(THandleSlot& slot, TParkEntry& entry, uint64_t generation,
                                                  bool busy) noexcept {
    entry.InUse.store(busy ? ParkBusy : ParkInUse, std::memory_order_relaxed);
    // Pairs with BarrierAllThreads of a thread that marked the slot (freed it, or put an
    // exclusion on it): either that thread sees the entry in use, or this load sees its mark.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const uint64_t state = slot.State.load(std::memory_order_acquire);
    // The hold must still be parked here: what ParkedHere read may be stale. Another thread
    // gives an idle hold up only after it marked the slot (freed it, or put an exclusion on
    // it); when that mark is gone again from the word read above (the exclusion ended, or the
    // freed slot went back to the table and was handed out anew, which needs the hold given
    // up first), the acquire load of the word orders the give-up before this load, and this
    // load sees the entry gone. Entering without the hold would let the object be destroyed,
    // or another busy call in, under this call.
    if ((state & (StateGenerationMask | StateLive | StateExclusionMask)) ==
            ((generation << StateGenerationShift) | StateLive) &&
        slot.Park.load(std::memory_order_relaxed) == &entry) {
        entry.Entered = true;
        return true;
    }
    return false;
}
}  // namespace detail

// A call's hold on a live handle: while it exists the object stays alive, even when another
// thread frees the handle meanwhile (the object is destroyed when the last hold goes). Empty
// when the handle was not live or of another kind. A busy pin also counts its call as one
// processing on the handle (THandleRegistry::BusyCalls: SQLCancel's rule) for as long as it
// lasts; the hold and the mark are taken and given back in one atomic step each.
//
// Parking: a thread whose busy call leaves a handle keeps its hold (the handle is parked with
// the thread), so that its next calls on that handle pin it with plain loads and stores, no
// locked instruction: the thread marks its parked entry in use, then reads the slot's word. A
// thread that must know whether such a call runs (SQLFreeHandle, SQLCancel, a busy call of
// another thread) first marks the slot, then makes every thread of the process pass a memory
// barrier (membarrier), then reads the entry: either it sees the call, or the call sees its
// mark and goes the locked way. A parked hold is given up by whoever finds it unused on a
// freed handle (the parking thread, or the one that freed it), so a freed handle still gives
// SQL_INVALID_HANDLE and its object lives exactly as long as a call is inside it. Without
// membarrier nothing is parked.
//
// The parked way trusts the slot's park only as read after the slot's word: a thread that
// found its entry parked, then saw the slot unmarked, may still have lost the hold in between
// (another thread marked the slot, gave the idle hold up and took its mark away again), and
// then goes the locked way.

class THandlePin {
public:
    THandlePin() noexcept = default;
    // Inline: every export pins its handle, mostly the one its thread parked last.
    THandlePin(const void* handle, THandleKind kind, bool busy = false) noexcept;
    ~THandlePin();
    THandlePin(const THandlePin&) = delete;
    THandlePin& operator=(const THandlePin&) = delete;

    TODBCObject* Get() const noexcept { return FObject; }
    // True for a busy pin made while no other busy call was inside the handle.
    bool IsOnlyBusyCall() const noexcept { return FOnlyBusyCall; }
    // True for a busy pin of the thread the handle is parked with: no other busy call and no
    // THandleExclusion can be inside the handle until it goes.
    bool IsExclusive() const noexcept { return FEntry != nullptr && FOnlyBusyCall; }

private:
    // The pin through the parked entry the thread entered.
    void EnteredParked(THandleSlot& slot, TParkEntry& entry, THandleKind kind, bool busy) noexcept {
        // The same thread on the handle it parked: no locked instruction, and no other busy call inside.
        FSlot = &slot;
        FEntry = &entry;
        FOnlyBusyCall = busy;
        if (slot.Kind == kind) {
            FObject = slot.Object.get();
        }
    }
    // Every way but the thread's last parked handle: the handle decoded, the thread's parked
    // entry for it, else the locked pin.
    [[gnu::noinline]] void PinSlowly(uintptr_t id, THandleKind kind, bool busy) noexcept;
    // The thread's last parked handle, whose entry the slot no longer takes: the entry left
    // idle again, then PinSlowly.
    [[gnu::noinline]] void PinAfterFailedEntry(THandleSlot& slot, TParkEntry& entry, uintptr_t id,
                                               THandleKind kind, bool busy) noexcept;
    // The end of a locked pin: parks its hold with the thread, or gives it back.
    [[gnu::noinline]] static void UnpinLocked(THandleSlot& slot, uint64_t unit) noexcept;

    THandleSlot* FSlot = nullptr;
    TODBCObject* FObject = nullptr;
    TParkEntry* FEntry = nullptr;  // the parked entry the pin went through; null for a locked pin
    uint64_t FUnit = 0;            // what the pin added to the slot's state word
    bool FOnlyBusyCall = false;
};

inline THandlePin::THandlePin(const void* handle, THandleKind kind, bool busy) noexcept {
    const auto id = reinterpret_cast<uintptr_t>(handle);
    const detail::TLastParked& last = detail::LastParked;
    if (id == last.Handle && id != 0) [[likely]] {
        // The handle of this thread's previous parked call: its slot and entry are known.
        THandleSlot* const slot = last.Slot;
        TParkEntry* const entry = last.Entry;
        if (!entry->Entered && slot->Park.load(std::memory_order_relaxed) == entry) [[likely]] {
            if (detail::TryEnterParked(*slot, *entry, id >> detail::HandleGenerationShift, busy)) [[likely]] {
                EnteredParked(*slot, *entry, kind, busy);
                return;
            }
            PinAfterFailedEntry(*slot, *entry, id, kind, busy);
            return;
        }
    }
    PinSlowly(id, kind, busy);
}

inline THandlePin::~THandlePin() {
    // Every way but the parked one's common end goes out of line.
    if (FEntry != nullptr) [[likely]] {
        detail::LeaveParked(*FSlot, *FEntry);
        return;
    }
    if (FSlot != nullptr) {
        UnpinLocked(*FSlot, FUnit);
    }
}

// While it lives, a busy call of the thread a handle is parked with (see THandlePin) takes the
// locked way, and tells whether such a call was inside when it began: SQLCancel's view of
// whether a call runs, with the calls of any other thread held off by the statement's lock.
class THandleExclusion {
public:
    explicit THandleExclusion(const void* handle) noexcept;
    ~THandleExclusion();
    THandleExclusion(const THandleExclusion&) = delete;
    THandleExclusion& operator=(const THandleExclusion&) = delete;

    // True when a busy call of the parking thread was inside the handle.
    bool ParkedCallInside() const noexcept { return FParkedCallInside; }

private:
    THandleSlot* FSlot = nullptr;
    bool FParkedCallInside = false;
};

// The process-wide registry of live handles. A handle is valid exactly while its object is
// in here. A handle names a slot of a table that is never freed, and the slot's generation;
// the slot's state word (generation, live flag, count of holds) is read and changed
// atomically, so that checking a handle takes no lock: a call pins the slot with one atomic
// step when the word shows the handle's generation live, and unpins it with one when it
// returns. The slot's reference keeps the object alive until the slot is neither live nor
// pinned; whoever brings it there (Free, or the last call to return) takes the reference out
// and gives the slot back. The registry's lock is taken only to hand out and take back slots. A freed slot's
// generation is raised before the slot is reused, and a slot whose generation would wrap is never reused, so
// no handle number is ever given twice.
class THandleRegistry {
public:
    // Adds a freshly made object: to its owner's child list, then to the registry.
    // Throws Exception when the owner is being freed or every slot is in use.
    static void Register(const std::shared_ptr<TODBCObject>& object);
    // The live object behind handle when it is of the given kind, else null. Never throws.
    static std::shared_ptr<TODBCObject> Find(const void* handle, THandleKind kind) noexcept;
    // Takes the object and, depth first, all its children out of the registry and their
    // owners' lists; each is destroyed when the last call using it returns. False when the
    // object was no longer registered (freed by another thread).
    static bool Free(TODBCObject& object);
    // The number of live handles.
    static size_t Count();
    // The number of busy calls (see THandlePin) inside the live handle; 0 for a handle that
    // is not live. Never throws.
    static uint32_t BusyCalls(const void* handle) noexcept;

private:
    friend class THandlePin;
    friend class THandleExclusion;
    static void Unpin(THandleSlot& slot, uint64_t unit) noexcept;
};

// Makes a handle object of class T and registers it. The object is destroyed again, never
// registered, when the constructor or the registration throws.
template <class T, class... Args>
std::shared_ptr<T> CreateHandle(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    THandleRegistry::Register(object);
    return object;
}

// The live object of class T behind a handle, or null. T names its kind as T::HandleKind.
template <class T>
std::shared_ptr<T> FindHandle(const void* handle) noexcept {
    return std::static_pointer_cast<T>(THandleRegistry::Find(handle, T::HandleKind));
}

}  // namespace halvik
