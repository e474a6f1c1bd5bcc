#include "odbc/ODBC_Base.h"

#include <linux/membarrier.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/Exceptions.h"

namespace halvik {

using namespace detail;  // the handle table's parts the inline pin shares

namespace {

// The rest of a slot's state word (see StateGenerationShift in ODBC_Base.h).
constexpr unsigned StateBusyShift = 16;
constexpr uint64_t StateBusyUnit = uint64_t{1} << StateBusyShift;
constexpr uint64_t StateBusyMask = (StateExclusionUnit - 1) & ~(StateBusyUnit - 1);
// More pins than a process has threads, and more busy calls or exclusions on one handle than
// any application makes at once; a pin that would overflow any count waits for one to go.
constexpr uint64_t StatePinMask = StateBusyUnit - 1;

}  // namespace

namespace {

static_assert(sizeof(uintptr_t) == 8, "handle numbers carry a slot and a generation in 64 bits");

// A handle number: bits 4 to 35 are the slot index plus one (never 0, so no handle is null),
// bits 36 to 63 the slot's generation; the low four bits are 0, like an aligned address (a
// driver manager may print handles as pointers but never reads through them).
constexpr unsigned HandleIndexShift = 4;
constexpr uint64_t HandleIndexMask = 0xFFFFFFFFu;
constexpr uint64_t MaxGeneration = (uint64_t{1} << (64 - HandleGenerationShift)) - 1;

static_assert(MaxGeneration <= (~uint64_t{0} >> StateGenerationShift), "a generation fits the state word");

// The table: chunks of slots made as needed and never freed, so that a lookup of any handle,
// however stale, reads memory that stays valid.
constexpr unsigned ChunkBits = 12;
constexpr size_t ChunkSlots = size_t{1} << ChunkBits;
constexpr size_t MaxChunks = 4096;  // 16 M handles live at once
constexpr size_t MaxSlots = ChunkSlots * MaxChunks;

struct TRegistryData {
    std::array<std::atomic<THandleSlot*>, MaxChunks> Chunks{};  // written under Lock
    std::mutex Lock;              // guards NextFree in the slots, FreeHead and SlotsUsed
    uint32_t FreeHead = 0;        // the first free slot's index plus one; 0 when none
    size_t SlotsUsed = 0;         // slots ever handed out; the next new one is this index
    std::atomic<size_t> Live{0};  // live handles
};

// Constant-initialised and trivially destructible, so usable from any initialiser and never
// torn down: handles an application did not free are not destroyed while the library
// unloads, when the modules their destructors would reach may already be gone. The chunks
// stay reachable from here, so no leak checker reports them.
constinit TRegistryData RegistryData;
static_assert(std::is_trivially_destructible_v<TRegistryData>);

TRegistryData& Registry() noexcept {
    return RegistryData;
}

THandleSlot& SlotAt(TRegistryData& registry, size_t index, std::memory_order order) noexcept {
    return registry.Chunks[index >> ChunkBits].load(order)[index & (ChunkSlots - 1)];
}

// The slot a handle number names and the generation it carries, or null when the number
// names no slot ever handed out.
THandleSlot* SlotOf(uintptr_t id, uint64_t& generation) noexcept {
    if (id == 0 || (id & ((uintptr_t{1} << HandleIndexShift) - 1)) != 0) {
        return nullptr;
    }
    const uint64_t field = (id >> HandleIndexShift) & HandleIndexMask;
    if (field == 0 || field > MaxSlots) {
        return nullptr;
    }
    const size_t index = field - 1;
    THandleSlot* const chunk = Registry().Chunks[index >> ChunkBits].load(std::memory_order_acquire);
    if (chunk == nullptr) {
        return nullptr;
    }
    generation = id >> HandleGenerationShift;
    return &chunk[index & (ChunkSlots - 1)];
}

// The handle number of the slot at index in generation.
uintptr_t HandleNumber(size_t index, uint64_t generation) noexcept {
    return static_cast<uintptr_t>((generation << HandleGenerationShift) |
                                  ((uint64_t{index} + 1) << HandleIndexShift));
}

// Takes a free slot (or a new one) under the registry lock; returns its index.
size_t TakeSlot(TRegistryData& registry) {
    if (registry.FreeHead != 0) {
        const size_t index = registry.FreeHead - 1;
        registry.FreeHead = SlotAt(registry, index, std::memory_order_relaxed).NextFree;
        return index;
    }
    const size_t index = registry.SlotsUsed;
    if (index >= MaxSlots) {
        throw Exception("Too many handles are allocated");
    }
    if ((index & (ChunkSlots - 1)) == 0) {
        // Owned by the table for the life of the process; see Registry.
        auto chunk = std::make_unique<THandleSlot[]>(ChunkSlots);
        for (size_t i = 0; i < ChunkSlots; ++i) {
            chunk[i].Index = static_cast<uint32_t>(index + i);
        }
        registry.Chunks[index >> ChunkBits].store(chunk.release(), std::memory_order_release);
    }
    ++registry.SlotsUsed;
    return index;
}

// Puts a slot that is neither live nor pinned back on the free list under the registry
// lock, one generation on; a slot at the last generation is retired instead.
void ReturnSlot(TRegistryData& registry, size_t index, uint64_t generation) noexcept {
    THandleSlot& slot = SlotAt(registry, index, std::memory_order_relaxed);
    if (generation >= MaxGeneration) {
        return;
    }
    slot.State.store((generation + 1) << StateGenerationShift, std::memory_order_relaxed);
    slot.NextFree = registry.FreeHead;
    registry.FreeHead = static_cast<uint32_t>(index + 1);
}

// Called by whoever brought the slot to neither live nor pinned: takes its reference out,
// gives the slot back, and drops the reference outside the lock (it may be the last).
void ReleaseSlot(THandleSlot& slot, uint64_t generation) noexcept {
    const std::shared_ptr<TODBCObject> object = std::move(slot.Object);
    TRegistryData& registry = Registry();
    std::scoped_lock lock(registry.Lock);
    ReturnSlot(registry, slot.Index, generation);
}

// True while the process runs one thread only: then no other thread can change a slot
// between a load and a store, and pinning needs no locked instruction (as the standard
// library's shared_ptr counts do). Starting a thread orders everything before it.
bool SingleThreaded() noexcept {
    return __libc_single_threaded != 0;
}

// True when a pin of `unit` (1, plus a busy mark or an exclusion) would overflow a count of the word.
bool PinWouldOverflow(uint64_t state, uint64_t unit) noexcept {
    return (state & StatePinMask) == StatePinMask ||
           ((unit & StateBusyMask) != 0 && (state & StateBusyMask) == StateBusyMask) ||
           ((unit & StateExclusionMask) != 0 && (state & StateExclusionMask) == StateExclusionMask);
}

// Adds unit to the slot's word when it is live in the given generation; the word before, or
// nullopt when the slot is not live in that generation.
std::optional<uint64_t> PinSlot(THandleSlot& slot, uint64_t generation, uint64_t unit) noexcept {
    uint64_t state = slot.State.load(std::memory_order_relaxed);
    if (SingleThreaded()) {
        // One thread holds a few pins at most: no count can overflow.
        if ((state >> StateGenerationShift) != generation || (state & StateLive) == 0) {
            return std::nullopt;
        }
        slot.State.store(state + unit, std::memory_order_relaxed);
        return state;
    }
    while (true) {
        if ((state >> StateGenerationShift) != generation || (state & StateLive) == 0) {
            return std::nullopt;
        }
        if (PinWouldOverflow(state, unit)) {
            std::this_thread::yield();
            state = slot.State.load(std::memory_order_relaxed);
            continue;
        }
        if (slot.State.compare_exchange_weak(state, state + unit, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            return state;
        }
    }
}

// Takes unit off the slot's word; the word before.
uint64_t SubtractUnits(THandleSlot& slot, uint64_t unit) noexcept {
    if (SingleThreaded()) {
        const uint64_t before = slot.State.load(std::memory_order_relaxed);
        slot.State.store(before - unit, std::memory_order_relaxed);
        return before;
    }
    return slot.State.fetch_sub(unit, std::memory_order_acq_rel);
}

// Gives back a pin's unit (one hold, and its marks); the last hold of a freed slot gives the
// slot back.
void DropPin(THandleSlot& slot, uint64_t unit) noexcept {
    const uint64_t before = SubtractUnits(slot, unit);
    if ((before & StateLive) == 0 && (before & StatePinMask) == 1) {
        // Freed while this call was in it, and the last call to return.
        ReleaseSlot(slot, before >> StateGenerationShift);
    }
}

// Parking (see THandlePin): a few entries a thread; when all are taken, the oldest is given up.
constexpr size_t ParkEntries = 4;

struct TParkRecord {
    std::array<TParkEntry, ParkEntries> Entries;
    size_t Oldest = 0;                // the entry given up next when all are taken
    TParkRecord* NextFree = nullptr;  // in the pool; guarded by the pool's lock

    bool Owns(const TParkEntry* entry) const noexcept {
        const auto address = reinterpret_cast<uintptr_t>(entry);
        return address >= reinterpret_cast<uintptr_t>(Entries.data()) &&
               address < reinterpret_cast<uintptr_t>(Entries.data() + ParkEntries);
    }
};

// Records of threads that ended, for threads to come; never freed (see TParkEntry).
struct TParkPool {
    std::mutex Lock;
    TParkRecord* Free = nullptr;
};
constinit TParkPool ParkPool;
static_assert(std::is_trivially_destructible_v<TParkPool>);

// The library's thread-locals use the static TLS model: the library is loaded with dlopen, and
// the general model would send every access through __tls_get_addr (a call on the per-call
// path; ThreadSanitizer's tracking of such dynamic TLS also aborts now and then with "failed
// to allocate" on threads that come and go). The few bytes fit glibc's reserve for dlopen.
#define HALVIK_STATIC_TLS [[gnu::tls_model("initial-exec")]] thread_local

// The calling thread's record, made by its first parking.
HALVIK_STATIC_TLS constinit TParkRecord* ThreadParkRecord = nullptr;


// Gives up the parked holds of a thread that ends and puts its record back in the pool.
void ReleaseThreadParkRecord() noexcept;
struct TParkRelease {
    bool Armed = false;
    ~TParkRelease() {
        if (Armed) {
            ReleaseThreadParkRecord();
        }
    }
};
HALVIK_STATIC_TLS TParkRelease ParkReleaseAtExit;

bool OwnEntry(const TParkEntry* entry) noexcept {
    const TParkRecord* const record = ThreadParkRecord;
    return record != nullptr && record->Owns(entry);
}

// Whether the process may park: registers it for membarrier's private expedited barrier once.
bool ParkingAvailable() noexcept {
    // 1: registered; -1: the kernel has no such barrier (or forbids it); 0: not asked yet.
    static std::atomic<int> state{0};
    int known = state.load(std::memory_order_acquire);
    if (known == 0) {
        known = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 1 : -1;
        state.store(known, std::memory_order_release);
    }
    return known > 0;
}

// Every running thread of the process passes a full memory barrier before this returns, so
// a parking thread's entry marks made before it are seen, and its loads after it see what
// this thread stored before. Called only by a thread that found a slot parked, which needs the
// registration ParkingAvailable made.
void BarrierAllThreads() noexcept {
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

}  // namespace

bool detail::Unpark(THandleSlot& slot, TParkEntry& entry) noexcept {
    TParkEntry* expected = &entry;
    if (!slot.Park.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return false;
    }
    DropPin(slot, 1);
    return true;
}

HALVIK_STATIC_TLS constinit detail::TLastParked detail::LastParked;

namespace {

void ReleaseThreadParkRecord() noexcept {
    TParkRecord* const record = std::exchange(ThreadParkRecord, nullptr);
    LastParked = {};
    if (record == nullptr) {
        return;
    }
    for (TParkEntry& entry : record->Entries) {
        if (entry.Slot != nullptr) {
            Unpark(*entry.Slot, entry);
            entry.Slot = nullptr;
        }
    }
    std::scoped_lock lock(ParkPool.Lock);
    record->NextFree = ParkPool.Free;
    ParkPool.Free = record;
}

// The calling thread's record, made (or taken from the pool) when it has none; null when out
// of memory.
TParkRecord* ThisThreadParkRecord() noexcept {
    if (ThreadParkRecord != nullptr) {
        return ThreadParkRecord;
    }
    TParkRecord* record = nullptr;
    {
        std::scoped_lock lock(ParkPool.Lock);
        record = ParkPool.Free;
        if (record != nullptr) {
            ParkPool.Free = record->NextFree;
        }
    }
    if (record == nullptr) {
        // Owned by the pool for the life of the process; see TParkEntry.
        record = new (std::nothrow) TParkRecord;
        if (record == nullptr) {
            return nullptr;
        }
    }
    ThreadParkRecord = record;
    ParkReleaseAtExit.Armed = true;
    return record;
}

// The entry of the calling thread that slot is parked on, when no pin of the thread is inside
// through it; else null.
TParkEntry* ParkedHere(const THandleSlot& slot) noexcept {
    const TParkRecord* const record = ThreadParkRecord;
    if (record == nullptr) {
        return nullptr;
    }
    TParkEntry* const entry = slot.Park.load(std::memory_order_relaxed);
    return record->Owns(entry) && !entry->Entered ? entry : nullptr;
}

// TryEnterParked, the entry left again when it fails: true when the call entered.
[[gnu::always_inline]] inline bool EnterParked(THandleSlot& slot, TParkEntry& entry, uint64_t generation,
                                               bool busy) noexcept {
    if (TryEnterParked(slot, entry, generation, busy)) {
        return true;
    }
    LeaveParked(slot, entry);
    return false;
}

// The entry of another thread that slot is parked on, once every thread has passed a barrier
// since the caller marked the slot; null when the slot is parked on no other thread.
TParkEntry* OtherParking(THandleSlot& slot, TParkEntry*& barrierFor) noexcept {
    TParkEntry* const entry = slot.Park.load(std::memory_order_acquire);
    if (entry == nullptr || OwnEntry(entry)) {
        return nullptr;
    }
    if (entry != barrierFor) {
        BarrierAllThreads();
        barrierFor = entry;
    }
    return entry;
}

// A busy pin that took the locked way (its exclusion is on the slot): waits while a busy call
// of another thread the slot is parked on is inside, then gives that thread's hold up when it
// is idle, so that the statement's calls of both threads go the locked way.
void WaitForParkedCall(THandleSlot& slot) noexcept {
    TParkEntry* barrierFor = nullptr;
    for (unsigned round = 0;; ++round) {
        TParkEntry* const entry = OtherParking(slot, barrierFor);
        if (entry == nullptr) {
            return;
        }
        const uint32_t use = entry->InUse.load(std::memory_order_acquire);
        if (slot.Park.load(std::memory_order_acquire) != entry) {
            continue;
        }
        if (use != ParkBusy) {
            if (use == 0) {
                Unpark(slot, *entry);
            }
            return;
        }
        // The other thread's call runs on; it sees the exclusion from its next call on.
        if (round < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

// A busy pin that took the locked way (its unit on the slot) ends on a live slot parked on no
// thread, under no other exclusion: gives its marks back and parks its hold with the calling
// thread (its entry idle). True when the pin is done with that way; false when nothing changed.
bool ParkAfterCall(THandleSlot& slot, uint64_t unit) noexcept {
    const uint64_t state = slot.State.load(std::memory_order_relaxed);
    if ((state & StateLive) == 0 || (state & StateExclusionMask) != StateExclusionUnit ||
        slot.Park.load(std::memory_order_relaxed) != nullptr || !ParkingAvailable()) {
        return false;
    }
    TParkRecord* const record = ThisThreadParkRecord();
    if (record == nullptr) {
        return false;
    }
    TParkEntry* entry = nullptr;
    for (TParkEntry& candidate : record->Entries) {
        if (candidate.Slot == nullptr || candidate.Slot->Park.load(std::memory_order_relaxed) != &candidate) {
            entry = &candidate;
            break;
        }
    }
    for (size_t tried = 0; entry == nullptr && tried < ParkEntries; ++tried) {
        TParkEntry& oldest = record->Entries[record->Oldest];
        record->Oldest = (record->Oldest + 1) % ParkEntries;
        if (!oldest.Entered) {
            Unpark(*oldest.Slot, oldest);
            entry = &oldest;
        }
    }
    if (entry == nullptr) {
        return false;
    }
    // The marks go before the hold is parked: whoever gives a parked hold up (the thread that
    // frees the handle, a busy call of another thread) takes out one plain pin, and must never
    // leave the marks of a call still on its way out on a slot that went back to the table.
    SubtractUnits(slot, unit - 1);
    entry->Slot = &slot;
    TParkEntry* expected = nullptr;
    if (!slot.Park.compare_exchange_strong(expected, entry, std::memory_order_seq_cst)) {
        entry->Slot = nullptr;
        DropPin(slot, 1);
        return true;
    }
    // Pairs with Free, which takes the live flag and then reads the park: either it finds the
    // entry (idle) and gives the hold up, or this load sees the handle freed.
    const uint64_t now = slot.State.load(std::memory_order_seq_cst);
    if ((now & StateLive) == 0) {
        Unpark(slot, *entry);
    } else {
        LastParked = {HandleNumber(slot.Index, now >> StateGenerationShift), &slot, entry};
    }
    return true;
}

}  // namespace

// See BeginCallDiagnostics.
HALVIK_STATIC_TLS constinit TSQLState detail::CallWorst = TSQLState::ssSuccess;
// See CallTarget.
HALVIK_STATIC_TLS constinit TODBCObject* detail::CurrentCallTarget = nullptr;
// See MessageSink.
HALVIK_STATIC_TLS constinit std::vector<TODBCError>* detail::CurrentMessageSink = nullptr;

TODBCObject::TODBCObject(THandleKind kind, std::shared_ptr<TODBCObject> owner)
    : FKind(kind), FOwner(std::move(owner)) {}

TODBCObject::~TODBCObject() = default;

void TODBCObject::AddError(int64_t row, int32_t column, TSQLState state, std::string message) {
    InsertRecord(TODBCError{row, column, state, std::move(message)});
}

namespace {

// The order an application reads records in: by row number (no row and an unknown row come
// first, being negative), within a row the highest state first.
bool ReadsBefore(const TODBCError& left, const TODBCError& right) {
    if (left.Row != right.Row) {
        return left.Row < right.Row;
    }
    return left.State > right.State;
}

}  // namespace

void TODBCObject::InsertRecord(TODBCError record) {
    const TSQLState state = record.State;
    if (state == TSQLState::ssSuccess) {
        // Not a diagnostic; a record of it would also escape the clearing fast path.
        return;
    }
    if (state > detail::CallWorst) {
        detail::CallWorst = state;
    }
    std::scoped_lock lock(FDiagLock);
    // Sorted when read: records posted out of row order (a statement error after row warnings,
    // a second pass over the rows) cost nothing more to post.
    FDiagSorted = FDiagSorted && (FDiagnostics.empty() || !ReadsBefore(record, FDiagnostics.back()));
    FDiagnostics.push_back(std::move(record));
    ++FDiagCount;
    if (state > FHighestState.load(std::memory_order_relaxed)) {
        FHighestState.store(state, std::memory_order_release);
    }
}

void TODBCObject::PostError(TSQLState state, std::string message) {
    AddError(-1, -1, state, std::move(message));
}

void TODBCObject::PostServerError(TSQLState state, std::string message, int32_t nativeError) {
    AddServerError(-1, -1, state, std::move(message), nativeError);
}

void TODBCObject::AddServerError(int64_t row, int32_t column, TSQLState state, std::string message,
                                 int32_t nativeError) {
    InsertRecord(TODBCError{row, column, state, std::move(message), nativeError});
}

void TODBCObject::AddState(TSQLState state) {
    if (state != TSQLState::ssSuccess) {
        AddError(-1, -1, state, {});
    }
}

void TODBCObject::ClearPostedErrors() noexcept {
    std::scoped_lock lock(FDiagLock);
    FDiagnostics.clear();
    FDiagSorted = true;
    FDiagCount = 0;
    FHighestState.store(TSQLState::ssSuccess, std::memory_order_release);
}

size_t TODBCObject::ErrorCount() const {
    std::scoped_lock lock(FDiagLock);
    return FDiagCount;
}

std::optional<TODBCError> TODBCObject::GetErrorRecord(int64_t number) const {
    TODBCError record;
    {
        std::scoped_lock lock(FDiagLock);
        if (number < 1 || static_cast<uint64_t>(number) > FDiagCount) {
            return std::nullopt;
        }
        if (!FDiagSorted) {
            std::stable_sort(FDiagnostics.begin(), FDiagnostics.end(), ReadsBefore);
            FDiagSorted = true;
        }
        record = FDiagnostics[static_cast<size_t>(number - 1)];
    }
    std::string text(DiagnosticPrefix);
    if (record.Message.empty()) {
        text += GetSQLStateInfo(record.State).DefaultMessage;
    } else {
        text += GetDbmsPrefix();
        text += record.Message;
    }
    record.Message = std::move(text);
    return record;
}

std::string TODBCObject::GetDbmsPrefix() const {
    const TODBCObject* root = this;
    while (root->Owner() != nullptr) {
        root = root->Owner();
    }
    const std::string_view name = root->GetDbmsName();
    if (name.empty()) {
        return {};
    }
    std::string prefix;
    prefix.reserve(name.size() + 2);
    prefix += '[';
    prefix += name;
    prefix += ']';
    return prefix;
}

int32_t TODBCObject::GetDiagOdbcVersion() const {
    return FOwner ? FOwner->GetDiagOdbcVersion() : SQL_OV_ODBC3;
}

size_t TODBCObject::ChildCount() const {
    std::scoped_lock lock(FChildLock);
    return FChildren.size();
}

std::shared_ptr<TODBCObject> TODBCObject::GetChild(size_t index) const {
    std::scoped_lock lock(FChildLock);
    if (index >= FChildren.size()) {
        return nullptr;
    }
    return *std::next(FChildren.begin(), static_cast<std::ptrdiff_t>(index));
}

std::vector<std::shared_ptr<TODBCObject>> TODBCObject::GetChildren() const {
    std::scoped_lock lock(FChildLock);
    return {FChildren.begin(), FChildren.end()};
}

void THandleRegistry::Register(const std::shared_ptr<TODBCObject>& object) {
    TRegistryData& registry = Registry();
    size_t index = 0;
    uint64_t generation = 0;
    {
        std::scoped_lock lock(registry.Lock);
        index = TakeSlot(registry);
        THandleSlot& slot = SlotAt(registry, index, std::memory_order_relaxed);
        generation = slot.State.load(std::memory_order_relaxed) >> StateGenerationShift;
        slot.Object = object;
        slot.Kind = object->Kind();
    }
    registry.Live.fetch_add(1, std::memory_order_relaxed);
    THandleSlot& slot = SlotAt(registry, index, std::memory_order_acquire);
    object->FHandleId = HandleNumber(index, generation);
    // Publishing the slot: a lookup that sees it live sees the reference written above.
    const uint64_t live = (generation << StateGenerationShift) | StateLive;
    TODBCObject* owner = object->Owner();
    if (owner == nullptr) {
        slot.State.store(live, std::memory_order_release);
        return;
    }
    // Joining the owner and the registry under the owner's child lock: a concurrent Free of
    // the owner either sees the child in its list or has already refused it.
    std::scoped_lock childLock(owner->FChildLock);
    try {
        if (owner->FFreed) {
            throw Exception("The owning handle is being freed");
        }
        owner->FChildren.push_back(object);
    } catch (...) {
        // Never published: the slot goes back unused.
        std::scoped_lock lock(registry.Lock);
        slot.Object.reset();
        registry.Live.fetch_sub(1, std::memory_order_relaxed);
        ReturnSlot(registry, index, generation);
        object->FHandleId = 0;
        throw;
    }
    object->FPlaceInOwner = std::prev(owner->FChildren.end());
    object->FInOwner = true;
    slot.State.store(live, std::memory_order_release);
}

void THandlePin::PinAfterFailedEntry(THandleSlot& slot, TParkEntry& entry, uintptr_t id, THandleKind kind,
                                     bool busy) noexcept {
    LeaveParked(slot, entry);
    PinSlowly(id, kind, busy);
}

void THandlePin::PinSlowly(uintptr_t id, THandleKind kind, bool busy) noexcept {
    uint64_t generation = 0;
    THandleSlot* const slot = SlotOf(id, generation);
    if (slot == nullptr) {
        return;
    }
    if (TParkEntry* const entry = ParkedHere(*slot); entry != nullptr && EnterParked(*slot, *entry, generation, busy)) {
        EnteredParked(*slot, *entry, kind, busy);
        LastParked = {id, slot, entry};
        return;
    }
    const uint64_t unit = busy ? 1 + StateBusyUnit + StateExclusionUnit : 1;
    const std::optional<uint64_t> before = PinSlot(*slot, generation, unit);
    if (!before) {
        return;
    }
    FSlot = slot;
    FUnit = unit;
    FOnlyBusyCall = busy && (*before & StateBusyMask) == 0;
    if (busy) {
        WaitForParkedCall(*slot);
    }
    if (slot->Kind == kind) {
        FObject = slot->Object.get();
    }
}

void THandlePin::UnpinLocked(THandleSlot& slot, uint64_t unit) noexcept {
    if (unit != 1 && ParkAfterCall(slot, unit)) {
        return;
    }
    THandleRegistry::Unpin(slot, unit);
}

void THandleRegistry::Unpin(THandleSlot& slot, uint64_t unit) noexcept {
    DropPin(slot, unit);
}

THandleExclusion::THandleExclusion(const void* handle) noexcept {
    uint64_t generation = 0;
    THandleSlot* const slot = SlotOf(reinterpret_cast<uintptr_t>(handle), generation);
    if (slot == nullptr || !PinSlot(*slot, generation, 1 + StateExclusionUnit)) {
        return;
    }
    FSlot = slot;
    TParkEntry* barrierFor = nullptr;
    while (TParkEntry* const entry = OtherParking(*slot, barrierFor)) {
        const uint32_t use = entry->InUse.load(std::memory_order_acquire);
        if (slot->Park.load(std::memory_order_acquire) == entry) {
            FParkedCallInside = use == ParkBusy;
            break;
        }
    }
}

THandleExclusion::~THandleExclusion() {
    if (FSlot != nullptr) {
        THandleRegistry::Unpin(*FSlot, 1 + StateExclusionUnit);
    }
}

uint32_t THandleRegistry::BusyCalls(const void* handle) noexcept {
    uint64_t generation = 0;
    const THandleSlot* const slot = SlotOf(reinterpret_cast<uintptr_t>(handle), generation);
    if (slot == nullptr) {
        return 0;
    }
    const uint64_t state = slot->State.load(std::memory_order_acquire);
    if ((state >> StateGenerationShift) != generation || (state & StateLive) == 0) {
        return 0;
    }
    auto calls = static_cast<uint32_t>((state & StateBusyMask) >> StateBusyShift);
    const TParkEntry* const entry = slot->Park.load(std::memory_order_acquire);
    if (entry != nullptr && entry->InUse.load(std::memory_order_acquire) == ParkBusy) {
        ++calls;
    }
    return calls;
}

std::shared_ptr<TODBCObject> THandleRegistry::Find(const void* handle, THandleKind kind) noexcept {
    const THandlePin pin(handle, kind);
    TODBCObject* const object = pin.Get();
    return object != nullptr ? object->shared_from_this() : nullptr;
}

bool THandleRegistry::Free(TODBCObject& object) {
    uint64_t generation = 0;
    THandleSlot* const slot = SlotOf(object.FHandleId, generation);
    if (slot == nullptr) {
        return false;
    }
    // The caller holds the object; this reference keeps it through the rest of the free.
    const std::shared_ptr<TODBCObject> self = object.shared_from_this();
    // Taking the live flag: of two threads freeing one handle, one wins; no call pins the
    // slot any more.
    uint64_t state = slot->State.load(std::memory_order_relaxed);
    do {
        if ((state >> StateGenerationShift) != generation || (state & StateLive) == 0) {
            return false;
        }
    } while (!slot->State.compare_exchange_weak(state, state & ~StateLive, std::memory_order_seq_cst,
                                                std::memory_order_relaxed));
    Registry().Live.fetch_sub(1, std::memory_order_relaxed);
    if ((state & StatePinMask) == 0) {
        ReleaseSlot(*slot, generation);
    } else if (TParkEntry* const entry = slot->Park.load(std::memory_order_seq_cst)) {
        // A thread's parked hold: given up here when its entry is idle; else the call inside
        // gives it up as it leaves (LeaveParked sees the handle freed).
        if (OwnEntry(entry)) {
            if (!entry->Entered) {
                Unpark(*slot, *entry);
            }
        } else {
            BarrierAllThreads();
            if (entry->InUse.load(std::memory_order_acquire) == 0) {
                Unpark(*slot, *entry);
            }
        }
    }
    if (TODBCObject* owner = self->Owner()) {
        std::scoped_lock childLock(owner->FChildLock);
        if (self->FInOwner) {
            owner->FChildren.erase(self->FPlaceInOwner);
            self->FInOwner = false;
        }
    }
    self->OnFree();
    TODBCObject::TChildList children;
    {
        std::scoped_lock childLock(self->FChildLock);
        self->FFreed = true;
        children.swap(self->FChildren);
        for (const auto& child : children) {
            child->FInOwner = false;
        }
    }
    for (const auto& child : children) {
        Free(*child);
    }
    return true;
}

size_t THandleRegistry::Count() {
    return Registry().Live.load(std::memory_order_relaxed);
}

}  // namespace halvik
