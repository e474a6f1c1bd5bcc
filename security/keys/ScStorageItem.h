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

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/SecureMemory.h"

namespace halvik {

class TScStorageList;
class TScStorageItem;

// The four kinds of stored items, in the order storages walk them.
enum class TScItemKind : uint8_t { ikKey = 0, ikUser = 1, ikCertificate = 2, ikCRL = 3 };

// A name a storage reports, with where the back end keeps it (a file name; empty for the
// back end's default place). Lists keep the location with the name, so that a file listed
// as "a.KEY" is read, renamed and deleted through that name.
struct TScStoredName {
    std::string Name;
    std::string Location;
};

// What a list (and a library below the key stores) needs of a key storage. Implemented by
// TScStorage (security/keystore). Every operation but StorageLock takes the storage lock
// itself; the lock is re-entrant, so a list may hold it across several calls.
class IScItemStorage {
public:
    virtual ~IScItemStorage() = default;

    // The storage lock: comes before every list and item lock.
    virtual std::recursive_mutex& StorageLock() const = 0;
    // seChangingReadOnlyStorage when the storage is read-only.
    virtual void CheckReadOnly() const = 0;
    // Raises when the back end cannot hold an item of that name (a file storage refuses
    // path separators, control characters, "." and ".."): seInvalidInputArgs.
    virtual void CheckItemName(std::string_view name) const = 0;
    // Reads the item named item.GetName() from location into item (nothing while the item
    // is loading). seObjectNotFound when the back end has no such item.
    virtual void LoadItem(TScStorageItem& item, const std::string& location) = 0;
    // Writes the item (read-only check first); returns the location it now has.
    virtual std::string SaveItem(TScStorageItem& item, const std::string& location) = 0;
    // Writes an item new to its list under its name, never over an item the back end holds
    // already (written a moment before by another storage or process): seDuplicateObjName,
    // nothing written. Returns the location, as SaveItem.
    virtual std::string SaveNewItem(TScStorageItem& item) = 0;
    virtual void DeleteItem(TScItemKind kind, const std::string& name, const std::string& location) = 0;
    // Moves an item to newName, never over an existing one (seObjectAlreadyExists); with
    // mustExist a missing item is seObjectNotFound. Returns the new location.
    virtual std::string RenameItem(TScItemKind kind, const std::string& name, const std::string& location,
                                   const std::string& newName, bool mustExist) = 0;
    // The names the back end holds for a kind, in its order. Two that differ only in ASCII
    // case appear only where the back end holds both (files written before saves compared
    // names so); each has its own location.
    virtual std::vector<TScStoredName> GetNames(TScItemKind kind) = 0;
    // False when the lists are the only record of the items (a memory storage): Refresh
    // then keeps them.
    virtual bool RebuildsLists() const = 0;
    // The storage's list of a kind, made (and filled from the back end) on first use.
    virtual std::shared_ptr<TScStorageList> GetList(TScItemKind kind) = 0;
};

class TScStorageItem : public std::enable_shared_from_this<TScStorageItem> {
public:
    virtual ~TScStorageItem();
    TScStorageItem(const TScStorageItem&) = delete;
    TScStorageItem& operator=(const TScStorageItem&) = delete;

    std::string GetName() const;
    // Renames the item; in a list, through the list (name checks, then the new name).
    void SetName(std::string name);
    // The list that holds the item, or null.
    TScStorageList* GetStorageList() const;

    bool GetReady() const;
    // False frees the item's data. True loads an item that is not ready through its list's
    // storage: seStorageNoSet when it has no list, or when it is still not ready after.
    void SetReady(bool ready);
    // seKeyNotReady (keys) or seObjNotReady unless the item holds data. Never loads (it is
    // called under the item lock); a listed item is loaded when its list makes it.
    void CheckReady() const;
    // True while a storage reads the item: saves do nothing then.
    bool GetLoading() const;

    // Copies source's data into this item, then saves it to its storage. Assigning an item
    // to itself changes nothing; two items are locked by address so that a.Assign(b) and
    // b.Assign(a) cannot deadlock. A source of another class raises seAssignError ("Cannot
    // assign a %s to a %s").
    void Assign(const TScStorageItem& source);

    // Writes the item to its list's storage when it is named, ready, listed and not
    // loading; nothing otherwise. Raises what the storage raises (seChangingReadOnlyStorage,
    // the file errors). A key also tells the items it links (TScKey::SaveToStorage).
    virtual void SaveToStorage();

    // Equal data (both locks, by address).
    bool IsEqual(const TScStorageItem& other) const;

    // A new item of the same class, in no list, with the name and a copy of the data (read
    // under this item's lock).
    std::shared_ptr<TScStorageItem> Clone() const;

    virtual std::string_view ClassName() const = 0;
    virtual TScItemKind ItemKind() const = 0;
    bool IsCertificate() const { return ItemKind() == TScItemKind::ikCertificate; }

    // Told by a key that links this item (TScKey::AddLinkedItem) that the key's data was
    // saved. A certificate checks the new data and raises to refuse it (restoring the key);
    // a user saves itself. Called without the key's lock held.
    virtual void KeyChanged() {}

    // The text between "-----BEGIN label-----" and the first "-----END label-----" after it,
    // without leading and trailing blanks and control characters; empty text without the
    // begin line, seUnexpectedEndStorageContent without the end line.
    static std::string GetArmoredBody(std::string_view text, std::string_view label);

    // Writes data in lines of lineLength octets, each followed by LF; with continuation a
    // full line holds lineLength - 1 octets and a backslash; the last line holds what remains
    // (no empty line when the data ends with a full one). seInvalidInputArgs for a line
    // length below 2 or not below 65536. The lines are gathered in the
    // item's 64 KiB write buffer, which is wiped after every use (key text passes through it).
    void WriteLines(std::ostream& stream, std::span<const uint8_t> data, size_t lineLength,
                    bool continuation);

protected:
    TScStorageItem() = default;

    // The item's own write of SaveToStorage (what Assign runs): no linked item is told.
    void StoreToStorage();

    // An empty item of the same class (for Clone).
    virtual std::shared_ptr<TScStorageItem> NewItem() const = 0;

    // Called with the item lock held.
    virtual void FreeData() = 0;
    virtual bool HasData() const = 0;
    // Called with both locks held; source is of the same class (checked by Assign).
    virtual void InternalAssign(const TScStorageItem& source) = 0;
    virtual bool InternalIsEqual(const TScStorageItem& other) const = 0;
    virtual bool IsSameClass(const TScStorageItem& other) const = 0;
    virtual bool IsKey() const { return false; }
    // Called before a list takes the item from another list (or none); raises to refuse.
    virtual void CheckListChange(const TScStorageList* /*newList*/) const {}

    // The item lock: guards the item's data. Re-entrant, as operations call each other.
    mutable std::recursive_mutex FLock;

private:
    friend class TScStorageList;
    friend class TScItemLoadingScope;

    // The list, held for a call into it: a list made by a storage lives while the call
    // runs even if the storage drops it meanwhile. Null when the item has no list.
    struct TListRef {
        TScStorageList* List = nullptr;
        std::shared_ptr<TScStorageList> Hold;
    };
    TListRef LockList() const;

    std::string FName;                        // guarded by FLock
    TScStorageList* FStorageList = nullptr;   // guarded by FLock; the list clears it
    std::weak_ptr<TScStorageList> FListRef;   // guarded by FLock; the list, when shared-owned
    bool FListShared = false;                 // guarded by FLock; FListRef is set
    bool FLoading = false;                    // guarded by FLock
    TSecureBytes FWriteBuffer;                // guarded by FLock; WriteLines' line buffer
};

// Marks an item as loading for its lifetime (storages wrap their reads in it); a nested
// scope on an item already loading is inactive, so a load inside a load does nothing.
class TScItemLoadingScope {
public:
    explicit TScItemLoadingScope(TScStorageItem& item);
    ~TScItemLoadingScope();
    TScItemLoadingScope(const TScItemLoadingScope&) = delete;
    TScItemLoadingScope& operator=(const TScItemLoadingScope&) = delete;
    // False when the item was loading already: the caller does nothing.
    bool IsActive() const { return FActive; }

private:
    TScStorageItem& FItem;
    bool FActive = false;
};

// A named collection of shared items: the key, user, certificate and revocation lists.
// The list holds a reference to each item; dropping references (ClearItems, freeing the list)
// detaches the items and never frees an item that someone else still holds. Names are
// unique in a list, compared without regard to ASCII case (a storage that already holds two
// names differing only in case lists both; new names and renames match neither).
//
// A list of a storage knows every name the storage reported (Refresh) and makes an item
// object for a name when it is first asked for (GetItem, FindItem), loading it from the
// storage. Add and renames save, Remove and Clear delete in the storage.
//
// Thread-safe: every operation takes the storage lock (when it reaches the storage), then
// the list lock, then an item lock.
class TScStorageList : public std::enable_shared_from_this<TScStorageList> {
public:
    virtual ~TScStorageList();
    TScStorageList(const TScStorageList&) = delete;
    TScStorageList& operator=(const TScStorageList&) = delete;

    size_t GetCount() const;
    // The item at index, made and loaded from the storage when the entry has no object yet
    // (a failed load leaves the entry without one and raises). seInvalidInputArgs for an
    // index out of range.
    std::shared_ptr<TScStorageItem> GetItem(size_t index) const;
    // Copies value's data into the item at index (seInvalidObjectClass for another class);
    // an item set to itself stays as it is.
    void SetItem(size_t index, const TScStorageItem& value);
    // Adds the item under its name and saves it to the list's storage. Checks come first and
    // change nothing: seInvalidObjectClass for an item of another class, seObjNameMissing
    // for an empty name in a list with a storage, the storage's name rules, with checkUnique
    // seDuplicateObjName for a name in use, seStorageNoSet for an item without data, then
    // the storage's save errors. With checkUnique the item is saved as new (SaveNewItem: a
    // name another storage or process took meanwhile raises seDuplicateObjName); without,
    // it replaces what the storage holds under its name. An item taken from another list leaves a clone of itself
    // in that list's entry (so the other storage keeps its object and its file).
    void Add(const std::shared_ptr<TScStorageItem>& item, bool checkUnique = true);
    // Deletes the item in the storage (read-only check first) and takes it out of the list;
    // the item lives on, detached. An item not in the list is only detached from it.
    void Remove(TScStorageItem& item);
    // Deletes every item of the list in its storage (without reading the items) and drops
    // them. seChangingReadOnlyStorage on a read-only storage (nothing deleted).
    void Clear();
    // Drops every reference and detaches the items; the storage is not told.
    void ClearItems();
    // Reads the names again from the storage (nothing for a memory storage or a list
    // without storage); the items held so far are dropped.
    void Refresh();
    // The item named so (ASCII case ignored, an exact match first), made and loaded on first use; null when absent
    // (the storage is not asked then).
    std::shared_ptr<TScStorageItem> FindItem(std::string_view name) const;
    // seObjectNotFound ("%s \"%s\" not found") when absent.
    std::shared_ptr<TScStorageItem> ItemByName(std::string_view name) const;
    std::vector<std::string> GetItemNames() const;
    int IndexOfItem(const TScStorageItem& item) const;
    // True when an item of the list (each made and loaded) equals item.
    bool HasEqualItem(const TScStorageItem& item) const;
    // The storage's read-only check; nothing for a list without storage.
    void CheckReadOnly() const;
    // seObjNameMissing, the storage's name rules and, with checkUnique, seDuplicateObjName.
    void CheckName(std::string_view name, bool checkUnique) const;

    virtual TScItemKind ItemKind() const = 0;
    // The storage the list belongs to, held for the caller; null without one (or once the
    // storage dropped the list).
    std::shared_ptr<IScItemStorage> GetStorage() const;

    // Called by a storage: the list belongs to it from now on (weakly held).
    void AttachStorage(const std::shared_ptr<IScItemStorage>& storage);
    // Called by a storage that drops the list: the items are detached, the storage forgotten.
    void DetachStorage();
    // The location the storage gave the item's entry (empty when none or not listed).
    std::string LocationOf(const TScStorageItem& item) const;

protected:
    TScStorageList() = default;
    virtual bool IsItemClass(const TScStorageItem& item) const = 0;
    virtual std::string_view ItemClassName() const = 0;
    virtual std::string_view ItemWord() const = 0;  // the word in messages ("Key")
    // A new empty item of the list's class, in no list.
    virtual std::shared_ptr<TScStorageItem> NewListItem() const = 0;

private:
    friend class TScStorageItem;

    struct TEntry {
        std::string Name;
        std::string Location;                  // where the storage keeps it; empty: default
        std::shared_ptr<TScStorageItem> Item;  // null until the entry's item is made
    };

    // The storage lock for a list operation, with the storage held alive.
    struct TStorageHold {
        std::shared_ptr<IScItemStorage> Storage;
        std::unique_lock<std::recursive_mutex> Lock;
    };
    TStorageHold HoldStorage() const;

    void RenameItem(TScStorageItem& item, std::string name);
    void SaveItem(TScStorageItem& item);
    void LoadItem(TScStorageItem& item);
    int FindLocked(std::string_view name) const;
    // Appends an entry; the name index takes it without being rebuilt.
    void AppendLocked(TEntry entry);
    // Marks the name index for a rebuild after entries were removed or renamed.
    void NamesChangedLocked() const { FNameIndexStale = true; }
    int IndexLocked(const TScStorageItem& item) const;
    void CheckNameLocked(const IScItemStorage* storage, std::string_view name, bool checkUnique,
                         const TScStorageItem* self) const;
    std::shared_ptr<TScStorageItem> MakeLocked(IScItemStorage* storage, size_t index) const;
    void DetachLocked(TScStorageItem& item);
    void AttachLocked(TScStorageItem& item);
    // Detaches every item and hands the entries over (to be dropped outside the lock).
    std::vector<TEntry> TakeEntriesLocked();

    // Guards FEntries and FStorage; taken after the storage lock, before any item lock.
    // Re-entrant: a load inside a list operation may ask the list again.
    mutable std::recursive_mutex FLock;
    mutable std::vector<TEntry> FEntries;  // entries get their objects when first asked for
    // The position of the first entry of each name, folded to ASCII lower case: a name is
    // looked up, not searched for, so that adding n items costs n checks, not n squared.
    // Appends keep it; removals and renames mark it stale and the next lookup rebuilds it.
    mutable std::unordered_map<std::string, size_t> FNameIndex;
    mutable bool FNameIndexStale = false;
    std::weak_ptr<IScItemStorage> FStorage;
};

}  // namespace halvik
