#include "security/keys/ScStorageItem.h"

#include "crypto/ScError.h"

namespace halvik {

TScStorageItem::~TScStorageItem() = default;

std::string TScStorageItem::GetName() const {
    std::scoped_lock lock(FLock);
    return FName;
}

void TScStorageItem::SetName(std::string name) {
    std::scoped_lock lock(FLock);
    FName = std::move(name);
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

}  // namespace halvik
