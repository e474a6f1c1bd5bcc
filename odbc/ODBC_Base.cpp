#include "odbc/ODBC_Base.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "base/Exceptions.h"

namespace halvik {

namespace {

// The registry proper, split into shards by handle address so that threads calling on
// different handles rarely meet on one lock. Each shard holds a counted reference to every
// live handle object in it.
struct TRegistryShard {
    std::mutex Lock;  // guards Objects
    std::unordered_map<const void*, std::shared_ptr<TODBCObject>> Objects;
};

constexpr size_t RegistryShards = 16;

struct TRegistryData {
    std::array<TRegistryShard, RegistryShards> Shards;

    TRegistryShard& ShardOf(const void* handle) {
        // Handle numbers step by HandleIdStep: the low bits carry no information.
        return Shards[(reinterpret_cast<uintptr_t>(handle) >> 4) % RegistryShards];
    }
};

// Handle numbers: never 0, never reused, spaced like aligned addresses (a driver manager
// may print them as pointers but never reads through them).
constexpr uintptr_t HandleIdStep = 16;
std::atomic<uintptr_t> NextHandleId{0x10000};

// See BeginCallDiagnostics.
thread_local TSQLState CallWorst = TSQLState::ssSuccess;

TRegistryData& Registry() {
    // Made on first use and never destroyed: handles an application did not free are not
    // torn down while the library unloads, when the modules their destructors would reach
    // may already be gone. Still reachable, so no leak checker reports it.
    static TRegistryData* const registry = new TRegistryData;
    return *registry;
}

}  // namespace

void BeginCallDiagnostics() noexcept {
    CallWorst = TSQLState::ssSuccess;
}

TSQLState CallWorstState() noexcept {
    return CallWorst;
}

TODBCObject::TODBCObject(THandleKind kind, std::shared_ptr<TODBCObject> owner)
    : FKind(kind),
      FHandleId(NextHandleId.fetch_add(HandleIdStep, std::memory_order_relaxed)),
      FOwner(std::move(owner)) {}

TODBCObject::~TODBCObject() = default;

void TODBCObject::AddError(int64_t row, int32_t column, TSQLState state, std::string message) {
    InsertRecord(TODBCError{row, column, state, std::move(message)});
}

void TODBCObject::InsertRecord(TODBCError record) {
    const TSQLState state = record.State;
    if (state == TSQLState::ssSuccess) {
        // Not a diagnostic; a record of it would also escape the clearing fast path.
        return;
    }
    if (state > CallWorst) {
        CallWorst = state;
    }
    std::scoped_lock lock(FDiagLock);
    FDiagnostics[state].push_back(std::move(record));
    ++FDiagCount;
    if (state > FHighestState.load(std::memory_order_relaxed)) {
        FHighestState.store(state, std::memory_order_release);
    }
}

void TODBCObject::PostError(TSQLState state, std::string message) {
    AddError(-1, -1, state, std::move(message));
}

void TODBCObject::PostServerError(TSQLState state, std::string message, int32_t nativeError) {
    InsertRecord(TODBCError{-1, -1, state, std::move(message), nativeError});
}

void TODBCObject::AddState(TSQLState state) {
    if (state != TSQLState::ssSuccess) {
        AddError(-1, -1, state, {});
    }
}

void TODBCObject::ClearErrors() noexcept {
    // Every call but the two diagnostic functions comes through here; most find nothing.
    if (FHighestState.load(std::memory_order_acquire) == TSQLState::ssSuccess) {
        return;
    }
    std::scoped_lock lock(FDiagLock);
    FDiagnostics.clear();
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
        // At most one bucket per state: the walk is bounded by the table, not the records.
        auto index = static_cast<size_t>(number - 1);
        for (const auto& [state, bucket] : FDiagnostics) {
            if (index < bucket.size()) {
                record = bucket[index];
                break;
            }
            index -= bucket.size();
        }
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
    const void* handle = object->Handle();
    TRegistryShard& shard = Registry().ShardOf(handle);
    TODBCObject* owner = object->Owner();
    if (owner == nullptr) {
        std::scoped_lock lock(shard.Lock);
        shard.Objects.emplace(handle, object);
        return;
    }
    // Joining the owner and the registry under the owner's child lock: a concurrent Free of
    // the owner either sees the child in its list or has already refused it.
    std::scoped_lock childLock(owner->FChildLock);
    if (owner->FFreed) {
        throw Exception("The owning handle is being freed");
    }
    owner->FChildren.push_back(object);
    object->FPlaceInOwner = std::prev(owner->FChildren.end());
    object->FInOwner = true;
    try {
        std::scoped_lock lock(shard.Lock);
        shard.Objects.emplace(handle, object);
    } catch (...) {
        owner->FChildren.pop_back();
        object->FInOwner = false;
        throw;
    }
}

std::shared_ptr<TODBCObject> THandleRegistry::Find(const void* handle, THandleKind kind) noexcept {
    if (handle == nullptr) {
        return nullptr;
    }
    TRegistryShard& shard = Registry().ShardOf(handle);
    std::shared_ptr<TODBCObject> object;
    try {
        std::scoped_lock lock(shard.Lock);
        const auto found = shard.Objects.find(handle);
        if (found == shard.Objects.end()) {
            return nullptr;
        }
        object = found->second;
    } catch (...) {
        return nullptr;
    }
    return object->Kind() == kind ? object : nullptr;
}

bool THandleRegistry::Free(TODBCObject& object) {
    const void* handle = object.Handle();
    TRegistryShard& shard = Registry().ShardOf(handle);
    std::shared_ptr<TODBCObject> self;
    {
        std::scoped_lock lock(shard.Lock);
        const auto found = shard.Objects.find(handle);
        if (found == shard.Objects.end()) {
            return false;
        }
        self = std::move(found->second);
        shard.Objects.erase(found);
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
    size_t count = 0;
    for (TRegistryShard& shard : Registry().Shards) {
        std::scoped_lock lock(shard.Lock);
        count += shard.Objects.size();
    }
    return count;
}

}  // namespace halvik
