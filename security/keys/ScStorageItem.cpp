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

void TScStorageItem::SetName(std::string name) {
    // The list is asked without the item lock held (lock order: list, then item).
    TScStorageList* list = GetStorageList();
    if (list != nullptr) {
        list->RenameItem(*this, std::move(name));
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

void TScStorageItem::SetReady(bool ready) {
    std::scoped_lock lock(FLock);
    if (!ready) {
        FreeData();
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
    // Both item locks, lower address first.
    std::recursive_mutex& first = this < &source ? FLock : source.FLock;
    std::recursive_mutex& second = this < &source ? source.FLock : FLock;
    std::scoped_lock lockFirst(first);
    std::scoped_lock lockSecond(second);
    FreeData();
    InternalAssign(source);
}

std::shared_ptr<TScStorageItem> TScStorageItem::Clone() const {
    std::shared_ptr<TScStorageItem> copy = NewItem();
    std::scoped_lock lock(FLock);  // the copy is new: no one else can hold its lock
    std::scoped_lock copyLock(copy->FLock);
    copy->FName = FName;
    copy->InternalAssign(*this);
    return copy;
}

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
        Clear();
    } catch (...) {
        // Clearing only drops references; nothing to report from a destructor.
    }
}

int TScStorageList::FindLocked(std::string_view name) const {
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (SameText(FEntries[i].Name, name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TScStorageList::DetachLocked(TScStorageItem& item) {
    std::scoped_lock itemLock(item.FLock);
    if (item.FStorageList == this) {
        item.FStorageList = nullptr;
    }
}

size_t TScStorageList::GetCount() const {
    std::scoped_lock lock(FLock);
    return FEntries.size();
}

std::shared_ptr<TScStorageItem> TScStorageList::GetItem(size_t index) const {
    std::scoped_lock lock(FLock);
    if (index >= FEntries.size()) {
        throw EScError::CreateFmt(scconsts::SListIndexError, {static_cast<int64_t>(index)}, seInvalidInputArgs);
    }
    return FEntries[index].Item;
}

void TScStorageList::SetItem(size_t index, const TScStorageItem& value) {
    if (!IsItemClass(value)) {
        throw EScError::CreateFmt(ErrorMessage(seInvalidObjectClass), {ItemClassName(), value.ClassName()},
                                  seInvalidObjectClass);
    }
    const std::shared_ptr<TScStorageItem> target = GetItem(index);
    target->Assign(value);  // from itself: nothing happens
}

void TScStorageList::Add(const std::shared_ptr<TScStorageItem>& item, bool checkUnique) {
    if (!item) {
        throw EScError(seInvalidInputArgs);
    }
    if (!IsItemClass(*item)) {
        throw EScError::CreateFmt(ErrorMessage(seInvalidObjectClass), {ItemClassName(), item->ClassName()},
                                  seInvalidObjectClass);
    }
    TScStorageList* previous = item->GetStorageList();
    if (previous == this) {
        return;
    }
    item->CheckListChange(this);
    if (previous != nullptr) {
        previous->Remove(*item);
    }
    std::scoped_lock lock(FLock);
    const std::string name = item->GetName();
    if (checkUnique && !name.empty() && FindLocked(name) >= 0) {
        throw EScError(seDuplicateObjName);
    }
    {
        std::scoped_lock itemLock(item->FLock);
        item->FStorageList = this;
    }
    FEntries.push_back({name, item});
}

void TScStorageList::Remove(TScStorageItem& item) {
    std::shared_ptr<TScStorageItem> removed;  // released after the lock
    std::scoped_lock lock(FLock);
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (FEntries[i].Item.get() == &item) {
            DetachLocked(item);
            removed = std::move(FEntries[i].Item);
            FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void TScStorageList::Clear() {
    std::vector<TEntry> entries;
    {
        std::scoped_lock lock(FLock);
        for (auto& entry : FEntries) {
            DetachLocked(*entry.Item);
        }
        entries.swap(FEntries);
    }
    // The references go here, outside the lock: an item someone still holds lives on.
}

std::shared_ptr<TScStorageItem> TScStorageList::FindItem(std::string_view name) const {
    std::scoped_lock lock(FLock);
    const int index = FindLocked(name);
    return index < 0 ? nullptr : FEntries[static_cast<size_t>(index)].Item;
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
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (FEntries[i].Item.get() == &item) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void TScStorageList::RenameItem(TScStorageItem& item, std::string name) {
    std::scoped_lock lock(FLock);
    int own = -1;
    for (size_t i = 0; i < FEntries.size(); ++i) {
        if (FEntries[i].Item.get() == &item) {
            own = static_cast<int>(i);
        }
    }
    const int other = FindLocked(name);
    if (other >= 0 && other != own) {
        throw EScError(seDuplicateObjName);
    }
    if (own >= 0) {
        FEntries[static_cast<size_t>(own)].Name = name;
    }
    std::scoped_lock itemLock(item.FLock);
    item.FName = std::move(name);
}

}  // namespace halvik
