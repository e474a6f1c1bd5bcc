#pragma once

// The base of everything a key storage holds (keys now; users, certificates and
// revocation lists later): a name, a Ready flag and the item lock.
//
// Items are shared-owned (std::shared_ptr): a list that is cleared or freed drops its
// reference, never an object a session still holds.
//
// Lock order, for every module that takes more than one: storage, then list (two lists
// by address), then item (two items by address). An item never calls into a list or a
// storage while it holds its own lock.

#include <memory>
#include <mutex>
#include <string>

namespace halvik {

class TScStorageItem : public std::enable_shared_from_this<TScStorageItem> {
public:
    virtual ~TScStorageItem();
    TScStorageItem(const TScStorageItem&) = delete;
    TScStorageItem& operator=(const TScStorageItem&) = delete;

    std::string GetName() const;
    void SetName(std::string name);

    bool GetReady() const;
    // False frees the item's data first.
    void SetReady(bool ready);
    // seKeyNotReady (keys) or seObjNotReady unless the item holds data.
    void CheckReady() const;

    // Copies source's data into this item. Assigning an item to itself changes nothing;
    // two items are locked by address so that a.Assign(b) and b.Assign(a) cannot deadlock.
    // A source of another class raises seAssignError ("Cannot assign a %s to a %s").
    void Assign(const TScStorageItem& source);

    // Equal data (both locks, by address).
    bool IsEqual(const TScStorageItem& other) const;

    virtual std::string_view ClassName() const = 0;

protected:
    TScStorageItem() = default;

    // Called with the item lock held.
    virtual void FreeData() = 0;
    virtual bool HasData() const = 0;
    // Called with both locks held; source is of the same class (checked by Assign).
    virtual void InternalAssign(const TScStorageItem& source) = 0;
    virtual bool InternalIsEqual(const TScStorageItem& other) const = 0;
    virtual bool IsSameClass(const TScStorageItem& other) const = 0;
    virtual bool IsKey() const { return false; }

    // The item lock: guards the item's data. Re-entrant, as operations call each other.
    mutable std::recursive_mutex FLock;

private:
    std::string FName;  // guarded by FLock
};

}  // namespace halvik
