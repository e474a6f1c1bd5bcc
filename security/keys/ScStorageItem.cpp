/*
 * Keeps named items, and the lists that hold them, in step with a storage behind the lists. A list
 * entry carries a name and a location, and a stored object is made and loaded when it is first
 * asked for. An item points back to its list, so renaming or changing it goes through the list to
 * the storage. Locks are taken in the order storage, list, item; item methods therefore release
 * their own lock before they call the list, and list methods take HoldStorage before the list
 * lock.
 */
#include "security/keys/ScStorageItem.h"

#include <algorithm>

#include "base/CRLists.h"
#include "crypto/ScError.h"

namespace halvik {

TScStorageItem::~TScStorageItem() = default;

std::string TScStorageItem::GetName() const {
    std::scoped_lock lock(FLock);
    return FName;
}

// Gives the item's list in a form that stays usable after the item lock is released. Hold keeps a
// shared list alive as long as the caller has the result; if that list is already being destroyed,
// List stays null and the item counts as having none.
TScStorageItem::TListRef TScStorageItem::LockList() const {
    std::scoped_lock lock(FLock);
    TListRef ref;
    if (FStorageList == nullptr) {
        return ref;
    }
    if (!FListShared) {
        ref.List = FStorageList;  // a list the caller owns and keeps alive
        return ref;
    }
    ref.Hold = FListRef.lock();
    if (ref.Hold) {
        ref.List = FStorageList;
    }
    return ref;
}

void TScStorageItem::SetName(std::string name) {
    // The list is asked without the item lock held (lock order: list, then item).
    const TListRef ref = LockList();
    if (ref.List != nullptr) {
        ref.List->RenameItem(*this, std::move(name));
        return;
    }
    std::scoped_lock lock(FLock);
    FName = std::move(name);
}

TScStorageList* TScStorageItem::GetStorageList() const {
    std::scoped_lock lock(FLock);
    return FStorageList;
}

bool TScStorageItem::GetReady() const {
    std::scoped_lock lock(FLock);
    return HasData();
}

bool TScStorageItem::GetLoading() const {
    std::scoped_lock lock(FLock);
    return FLoading;
}

// Making an item not ready frees its data but leaves its name and list here, so a later call with
// true can load it again.
void TScStorageItem::SetReady(bool ready) {
    if (!ready) {
        std::scoped_lock lock(FLock);
        FreeData();
        return;
    }
    if (GetReady()) {
        return;
    }
    // Loaded through the list, outside the item lock (the storage lock comes first).
    const TListRef ref = LockList();
    if (ref.List == nullptr) {
        throw EScError(seStorageNoSet);
    }
    ref.List->LoadItem(*this);
    // LoadItem returns quietly when the list has no storage, so the outcome has to be checked
    // here.
    if (!GetReady()) {
        throw EScError(seStorageNoSet);
    }
}

void TScStorageItem::CheckReady() const {
    if (!GetReady()) {
        throw EScError(IsKey() ? seKeyNotReady : seObjNotReady);
    }
}

void TScStorageItem::Assign(const TScStorageItem& source) {
    if (&source == this) {
        return;  // assigning from itself: nothing to do, and nothing is emptied first
    }
    if (!IsSameClass(source)) {
        throw EScError::CreateFmt(ErrorMessage(seAssignError), {source.ClassName(), ClassName()},
                                  seAssignError);
    }
    {
        // Both item locks, lower address first.
        std::recursive_mutex& first = this < &source ? FLock : source.FLock;
        std::recursive_mutex& second = this < &source ? source.FLock : FLock;
        // Without a fixed order, one thread assigning a to b and another assigning b to a could
        // each hold one lock and wait for the other.
        std::scoped_lock lockFirst(first);
        std::scoped_lock lockSecond(second);
        FreeData();
        InternalAssign(source);
    }
    StoreToStorage();
}

// Quietly does nothing while the item is loading or has no data, list or name. The tests need the
// item lock, but it is released before SaveItem, which takes the storage and list locks first.
void TScStorageItem::StoreToStorage() {
    {
        std::scoped_lock lock(FLock);
        if (FLoading || !HasData() || FStorageList == nullptr || FName.empty()) {
            return;
        }
    }
    const TListRef ref = LockList();
    if (ref.List != nullptr) {
        ref.List->SaveItem(*this);
    }
}

void TScStorageItem::SaveToStorage() {
    StoreToStorage();
}

// While the flag is set, StoreToStorage does not write back data that is just being read. Only the
// scope that found the flag clear becomes active, so the end of a nested scope leaves the flag of
// the outer one alone.
TScItemLoadingScope::TScItemLoadingScope(TScStorageItem& item) : FItem(item) {
    std::scoped_lock lock(item.FLock);
    if (!item.FLoading) {
        item.FLoading = true;
        FActive = true;
    }
}

TScItemLoadingScope::~TScItemLoadingScope() {
    if (FActive) {
        std::scoped_lock lock(FItem.FLock);
        FItem.FLoading = false;
    }
}

std::shared_ptr<TScStorageItem> TScStorageItem::Clone() const {
    std::shared_ptr<TScStorageItem> copy = NewItem();
    std::scoped_lock lock(FLock);  // the copy is new: no one else can hold its lock
    std::scoped_lock copyLock(copy->FLock);
    copy->FName = FName;
    copy->InternalAssign(*this);
    return copy;
}

// Returns the text between the BEGIN and END marks of a label. An empty result means that BEGIN is
// missing or that only blanks follow it; a missing END raises. END is searched from BEGIN on, so
// one standing earlier is passed over.
std::string TScStorageItem::GetArmoredBody(std::string_view text, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const size_t beginAt = text.find(begin);
    if (beginAt == std::string_view::npos) {
        return {};
    }
    const size_t endAt = text.find(end, beginAt);
    if (endAt == std::string_view::npos) {
        throw EScError(seUnexpectedEndStorageContent);
    }
    size_t first = beginAt + begin.size();
    size_t last = endAt;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be stripped
    // as blanks.
    while (first < last && static_cast<unsigned char>(text[first]) <= 32) {
        ++first;
    }
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

void TScStorageItem::WriteLines(std::ostream& stream, std::span<const uint8_t> data, size_t lineLength,
                                bool continuation) {
    constexpr size_t BufferSize = 65536;
    // With continuation a length of 1 would leave no room for data beside the backslash, and the
    // loop would never advance. The upper limit lets a line and its line end fit the buffer.
    if (lineLength < 2 || lineLength >= BufferSize) {
        throw EScError(seInvalidInputArgs);
    }
    std::scoped_lock lock(FLock);
    if (FWriteBuffer.empty()) {
        FWriteBuffer.assign(BufferSize, 0);
    }
    size_t used = 0;
    auto flush = [&] {
        stream.write(reinterpret_cast<const char*>(FWriteBuffer.data()), static_cast<std::streamsize>(used));
        SecureWipe(std::span<uint8_t>(FWriteBuffer.data(), used));
        used = 0;
    };
    try {
        size_t pos = 0;
        for (;;) {
            const size_t remaining = data.size() - pos;
            if (remaining == 0 && pos > 0) {
                break;  // the data ended with a full line: no empty line after it
            }
            const bool full = remaining >= lineLength;
            const size_t take = full ? (continuation ? lineLength - 1 : lineLength) : remaining;
            if (BufferSize - used < lineLength + 1) {
                flush();
            }
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), take,
                        FWriteBuffer.begin() + static_cast<std::ptrdiff_t>(used));
            used += take;
            pos += take;
            if (full && continuation) {
                FWriteBuffer[used++] = '\\';
            }
            FWriteBuffer[used++] = '\n';
            if (!full) {
                break;
            }
        }
        flush();
    } catch (...) {
        // A write that raises skips the wipe in flush, so the buffer, which the item keeps, is
        // wiped here.
        SecureWipe(std::span<uint8_t>(FWriteBuffer));
        throw;
    }
}

bool TScStorageItem::IsEqual(const TScStorageItem& other) const {
    if (&other == this) {
        return true;
    }
    if (!IsSameClass(other)) {
        return false;
    }
    std::recursive_mutex& first = this < &other ? FLock : other.FLock;
    std::recursive_mutex& second = this < &other ? other.FLock : FLock;
    std::scoped_lock lockFirst(first);
    std::scoped_lock lockSecond(second);
    return InternalIsEqual(other);
}

TScStorageList::~TScStorageList() {
    try {
        ClearItems();
    } catch (...) {
        // Dropping references raises nothing worth reporting from a destructor.
    }
}

// Finds the storage and takes its lock. FStorage is read under the list lock, which is released
// before waiting for the storage lock, since holding it would reverse the lock order. The result
// is empty when there is no storage or it is gone.
TScStorageList::TStorageHold TScStorageList::HoldStorage() const {
    TStorageHold hold;
    {
        std::scoped_lock lock(FLock);
        hold.Storage = FStorage.lock();
    }
    if (hold.Storage) {
        hold.Lock = std::unique_lock(hold.Storage->StorageLock());
        // The storage may have dropped the list before its lock was ours.
        std::scoped_lock lock(FLock);
        if (FStorage.lock() != hold.Storage) {
            // Unlocked before the reference goes, because the lock was obtained from the storage
            // and may vanish with it.
            hold.Lock.unlock();
            hold.Storage.reset();
        }
    }
    return hold;
}

std::shared_ptr<IScItemStorage> TScStorageList::GetStorage() const {
    std::scoped_lock lock(FLock);
    return FStorage.lock();
}

void TScStorageList::AttachStorage(const std::shared_ptr<IScItemStorage>& storage) {
    std::scoped_lock lock(FLock);
    FStorage = storage;
}

void TScStorageList::DetachStorage() {
    std::vector<TEntry> dropped;
    {
        std::scoped_lock lock(FLock);
        FStorage.reset();
        dropped = TakeEntriesLocked();
    }
    // The references go here, outside the lock: an item someone still holds lives on.
}

// Gives the position of a name, or -1, rebuilding a stale index first. With Key at 0 and KEY at 1,
// looking for KEY gives 1 through the exact scan, while key matches neither exactly and gives 0.
int TScStorageList::FindLocked(std::string_view name) const {
    if (FNameIndexStale) {
        FNameIndex.clear();
        for (size_t i = 0; i < FEntries.size(); ++i) {
            FNameIndex.try_emplace(LowerAscii(FEntries[i].Name), i);  // the first of a name wins
        }
        FNameIndexStale = false;
    }
    const auto found = FNameIndex.find(LowerAscii(name));
    if (found == FNameIndex.end()) {
        return -1;
    }
    // Names compare without regard to case; a storage written before that rule may list two
    // that differ only in case, and each is found by its exact name.
    if (FEntries[found->second].Name != name) {
        for (size_t i = 0; i < FEntries.size(); ++i) {
            if (FEntries[i].Name == name) {
                return static_cast<int>(i);
            }
        }
    }
    return static_cast<int>(found->second);
}

// An entry added at the end shifts no position, so a current index is extended instead of rebuilt.
// try_emplace keeps an earlier entry of the same name, the rule that FindLocked follows too.
void TScStorageList::AppendLocked(TEntry entry) {
    if (!FNameIndexStale) {
        FNameIndex.try_emplace(LowerAscii(entry.Name), FEntries.size());
    }
    FEntries.push_back(std::move(entry));
}

int TScStorageList::IndexLocked(const TScStorageItem& item) const {
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (FEntries[i].Item.get() == &item) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TScStorageList::DetachLocked(TScStorageItem& item) {
    std::scoped_lock itemLock(item.FLock);
    if (item.FStorageList == this) {
        item.FStorageList = nullptr;
        item.FListRef.reset();
        item.FListShared = false;
    }
}

// weak_from_this is empty when no shared_ptr owns the list. FListShared records that, so that
// LockList returns the plain pointer instead of taking the list for a dead one.
void TScStorageList::AttachLocked(TScStorageItem& item) {
    std::scoped_lock itemLock(item.FLock);
    item.FStorageList = this;
    item.FListRef = weak_from_this();
    item.FListShared = !item.FListRef.expired();
}

void TScStorageList::CheckNameLocked(const IScItemStorage* storage, std::string_view name, bool checkUnique,
                                     const TScStorageItem* self) const {
    if (name.empty()) {
        if (storage != nullptr) {
            throw EScError(seObjNameMissing);
        }
        return;  // a list without storage holds unnamed items
    }
    if (storage != nullptr) {
        storage->CheckItemName(name);
    }
    if (checkUnique) {
        // Through the name index: an import checks thousands of names. Only when the entry
        // found is the item itself (a rename) can another of the same name in another case (a
        // storage written before names compared so) still be listed.
        const int found = FindLocked(name);
        const auto other = [&](const TEntry& entry) {
            return SameText(entry.Name, name) && entry.Item.get() != self;
        };
        // With self null a hit alone means taken. Renaming Key to KEY finds the item itself and
        // passes unless another entry has the name in some case.
        const bool taken = found >= 0 && (self == nullptr || FEntries[static_cast<size_t>(found)].Item.get() != self ||
                                          std::any_of(FEntries.begin(), FEntries.end(), other));
        if (taken) {
            throw EScError(seDuplicateObjName);
        }
    }
}

void TScStorageList::CheckName(std::string_view name, bool checkUnique) const {
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    CheckNameLocked(hold.Storage.get(), name, checkUnique, nullptr);
}

void TScStorageList::CheckReadOnly() const {
    const TStorageHold hold = HoldStorage();
    if (hold.Storage) {
        hold.Storage->CheckReadOnly();
    }
}

size_t TScStorageList::GetCount() const {
    std::scoped_lock lock(FLock);
    return FEntries.size();
}

// Returns the object of an entry, loading it on first use; later calls give the same object and
// need no storage.
std::shared_ptr<TScStorageItem> TScStorageList::MakeLocked(IScItemStorage* storage, size_t index) const {
    TEntry& entry = FEntries[index];
    if (entry.Item) {
        return entry.Item;
    }
    if (storage == nullptr) {
        throw EScError(seStorageNoSet);
    }
    std::shared_ptr<TScStorageItem> item = NewListItem();
    {
        std::scoped_lock itemLock(item->FLock);  // new: no one else can hold it
        item->FName = entry.Name;
    }
    const_cast<TScStorageList*>(this)->AttachLocked(*item);
    // The object is attached and entered before it is loaded, so a failed load has to undo both.
    entry.Item = item;
    try {
        storage->LoadItem(*item, entry.Location);
    } catch (...) {
        // The entry keeps its name and gets no object: the next request reads again.
        FEntries[index].Item.reset();
        const_cast<TScStorageList*>(this)->DetachLocked(*item);
        throw;
    }
    return item;
}

std::shared_ptr<TScStorageItem> TScStorageList::GetItem(size_t index) const {
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    if (index >= FEntries.size()) {
        throw EScError::CreateFmt(scconsts::SListIndexError, {static_cast<int64_t>(index)}, seInvalidInputArgs);
    }
    return MakeLocked(hold.Storage.get(), index);
}

// The object in the list stays the same one and takes over the data, so whoever already holds it
// sees the change.
void TScStorageList::SetItem(size_t index, const TScStorageItem& value) {
    if (!IsItemClass(value)) {
        throw EScError::CreateFmt(ErrorMessage(seInvalidObjectClass), {ItemClassName(), value.ClassName()},
                                  seInvalidObjectClass);
    }
    const std::shared_ptr<TScStorageItem> target = GetItem(index);
    target->Assign(value);  // from itself: nothing happens
}

// Puts an item into this list and its storage, taking it over from another list if it has one. The
// name check and the save come before the entries change, so a refusal leaves both lists as they
// were. An item already attached here is left alone.
void TScStorageList::Add(const std::shared_ptr<TScStorageItem>& item, bool checkUnique) {
    if (!item) {
        throw EScError(seInvalidInputArgs);
    }
    if (!IsItemClass(*item)) {
        throw EScError::CreateFmt(ErrorMessage(seInvalidObjectClass), {ItemClassName(), item->ClassName()},
                                  seInvalidObjectClass);
    }
    for (;;) {
        const TScStorageItem::TListRef previous = item->LockList();
        if (previous.List == this) {
            return;
        }
        item->CheckListChange(this);
        const TStorageHold hold = HoldStorage();
        // Both list locks at once (std::lock orders them), so the old entry is replaced in
        // the same step as the new one is made.
        std::unique_lock<std::recursive_mutex> own(FLock, std::defer_lock);
        std::unique_lock<std::recursive_mutex> old;
        if (previous.List != nullptr) {
            old = std::unique_lock(previous.List->FLock, std::defer_lock);
            std::lock(own, old);
        } else {
            own.lock();
        }
        // The previous list was read before the list locks were taken, so another thread may have
        // moved the item; the next round starts with this round's locks released.
        if (item->GetStorageList() != previous.List) {
            continue;  // moved meanwhile: look again
        }
        const std::string name = item->GetName();
        CheckNameLocked(hold.Storage.get(), name, checkUnique, nullptr);
        if (!item->GetReady()) {
            throw EScError(seStorageNoSet);
        }
        std::string location;
        if (hold.Storage) {
            // A checked name is new: its file is made only when no other writer made one
            // meanwhile. Unchecked, the caller means to replace whatever holds the name.
            location = checkUnique ? hold.Storage->SaveNewItem(*item) : hold.Storage->SaveItem(*item, {});
        }
        if (previous.List != nullptr) {
            const int at = previous.List->IndexLocked(*item);
            if (at >= 0) {
                // The old list keeps an equal object of its own (and its storage its file).
                std::shared_ptr<TScStorageItem> clone = item->Clone();
                // The clone takes over the entry, whose position, name and location in the old
                // list stay the same.
                previous.List->AttachLocked(*clone);
                previous.List->FEntries[static_cast<size_t>(at)].Item = std::move(clone);
            }
        }
        AttachLocked(*item);
        AppendLocked({name, std::move(location), item});
        return;
    }
}

// The stored data is deleted first, so the entry stays when the storage refuses. An item that is
// not listed is only detached, and only if it points to this list.
void TScStorageList::Remove(TScStorageItem& item) {
    std::shared_ptr<TScStorageItem> removed;  // released after the locks
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    const int at = IndexLocked(item);
    if (at >= 0) {
        TEntry& entry = FEntries[static_cast<size_t>(at)];
        if (hold.Storage) {
            hold.Storage->DeleteItem(ItemKind(), entry.Name, entry.Location);
        }
        removed = std::move(entry.Item);
        FEntries.erase(FEntries.begin() + at);
        NamesChangedLocked();
    }
    DetachLocked(item);
}

// Deletes the items from the storage too, unlike ClearItems. Each entry is dropped only after its
// data is deleted, so a failure leaves the entries still to be deleted.
void TScStorageList::Clear() {
    std::vector<TEntry> dropped;
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    if (hold.Storage) {
        hold.Storage->CheckReadOnly();
    }
    NamesChangedLocked();  // before the first removal: a failed delete stops the loop
    while (!FEntries.empty()) {
        TEntry& entry = FEntries.back();
        if (hold.Storage) {
            hold.Storage->DeleteItem(ItemKind(), entry.Name, entry.Location);
        }
        if (entry.Item) {
            DetachLocked(*entry.Item);
        }
        dropped.push_back(std::move(entry));
        FEntries.pop_back();
    }
}

// Hands the entries to the caller, which lets them go after the list lock is released. The emptied
// index matches the emptied list and is marked current.
std::vector<TScStorageList::TEntry> TScStorageList::TakeEntriesLocked() {
    for (auto& entry : FEntries) {
        if (entry.Item) {
            DetachLocked(*entry.Item);
        }
    }
    std::vector<TEntry> taken;
    taken.swap(FEntries);
    FNameIndex.clear();
    FNameIndexStale = false;
    return taken;
}

void TScStorageList::ClearItems() {
    std::vector<TEntry> dropped;
    {
        std::scoped_lock lock(FLock);
        dropped = TakeEntriesLocked();
    }
    // The references go here, outside the lock: an item someone still holds lives on.
}

// Replaces the entries with the names the storage has now, without objects; MakeLocked loads those
// on demand. The names are read before anything is dropped, so a failed read leaves the list as it
// was.
void TScStorageList::Refresh() {
    const TStorageHold hold = HoldStorage();
    if (!hold.Storage || !hold.Storage->RebuildsLists()) {
        return;
    }
    std::vector<TScStoredName> names = hold.Storage->GetNames(ItemKind());
    std::vector<TEntry> dropped;
    std::scoped_lock lock(FLock);
    dropped = TakeEntriesLocked();
    for (auto& stored : names) {
        AppendLocked({std::move(stored.Name), std::move(stored.Location), nullptr});
    }
}

std::shared_ptr<TScStorageItem> TScStorageList::FindItem(std::string_view name) const {
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    const int index = FindLocked(name);
    return index < 0 ? nullptr : MakeLocked(hold.Storage.get(), static_cast<size_t>(index));
}

std::shared_ptr<TScStorageItem> TScStorageList::ItemByName(std::string_view name) const {
    auto item = FindItem(name);
    if (!item) {
        throw EScError::CreateFmt(scconsts::SObjNameNotFound, {ItemWord(), name}, seObjectNotFound);
    }
    return item;
}

std::vector<std::string> TScStorageList::GetItemNames() const {
    std::scoped_lock lock(FLock);
    std::vector<std::string> names;
    for (const auto& entry : FEntries) {
        names.push_back(entry.Name);
    }
    return names;
}

int TScStorageList::IndexOfItem(const TScStorageItem& item) const {
    std::scoped_lock lock(FLock);
    return IndexLocked(item);
}

std::string TScStorageList::LocationOf(const TScStorageItem& item) const {
    std::scoped_lock lock(FLock);
    const int at = IndexLocked(item);
    return at < 0 ? std::string() : FEntries[static_cast<size_t>(at)].Location;
}

// Loads entries that have no object yet. No list lock is held from one step to the next, so the
// count is read again each round, and an index past a list that shrank raises in GetItem and is
// skipped.
bool TScStorageList::HasEqualItem(const TScStorageItem& item) const {
    for (size_t i = 0; i < GetCount(); ++i) {
        std::shared_ptr<TScStorageItem> listed;
        try {
            listed = GetItem(i);
        } catch (const EScError&) {
            continue;  // an item that does not load equals nothing; the list may also shrink
        }
        if (listed && listed->IsEqual(item)) {
            return true;
        }
    }
    return false;
}

void TScStorageList::LoadItem(TScStorageItem& item) {
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    if (!hold.Storage) {
        return;
    }
    const int at = IndexLocked(item);
    hold.Storage->LoadItem(item, at < 0 ? std::string() : FEntries[static_cast<size_t>(at)].Location);
}

// An item that is not listed is not saved. The storage answers with the location of the saved
// data, which the entry keeps for the next load, save or delete.
void TScStorageList::SaveItem(TScStorageItem& item) {
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    if (!hold.Storage) {
        return;
    }
    const int at = IndexLocked(item);
    if (at < 0) {
        return;
    }
    TEntry& entry = FEntries[static_cast<size_t>(at)];
    entry.Location = hold.Storage->SaveItem(item, entry.Location);
}

// Renames an item or gives it its first name. A listed item with a name is moved in the storage;
// one that is unlisted or unnamed is written as new if it has data. Only an identical name ends
// early, so a change of case alone is carried out.
void TScStorageList::RenameItem(TScStorageItem& item, std::string name) {
    const TStorageHold hold = HoldStorage();
    std::scoped_lock lock(FLock);
    const std::string oldName = item.GetName();
    if (oldName == name) {
        return;
    }
    CheckNameLocked(hold.Storage.get(), name, true, &item);
    const auto setName = [&item](const std::string& value) {
        std::scoped_lock itemLock(item.FLock);
        item.FName = value;
    };
    const int at = IndexLocked(item);
    const bool saveAsNew = at < 0 || FEntries[static_cast<size_t>(at)].Name.empty();
    if (!saveAsNew && hold.Storage) {
        // The storage moves the item first: when it refuses, nothing has changed.
        TEntry& entry = FEntries[static_cast<size_t>(at)];
        entry.Location = hold.Storage->RenameItem(ItemKind(), entry.Name, entry.Location, name, item.GetReady());
    }
    // Set before SaveNewItem, which receives the item but no separate name.
    setName(name);
    std::string location;
    if (saveAsNew && hold.Storage && item.GetReady()) {
        // A first name: the item is written under it; a refused save keeps the old name.
        try {
            location = hold.Storage->SaveNewItem(item);
        } catch (...) {
            setName(oldName);
            throw;
        }
    }
    if (at < 0) {
        AppendLocked({std::move(name), std::move(location), item.shared_from_this()});
        return;
    }
    TEntry& entry = FEntries[static_cast<size_t>(at)];
    entry.Name = std::move(name);
    // The index still maps the old name to this entry, so extending it as AppendLocked does would
    // not be enough.
    NamesChangedLocked();
    if (saveAsNew) {
        entry.Location = std::move(location);
    }
}

}  // namespace halvik
