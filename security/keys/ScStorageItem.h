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
#include <vector>

#include "crypto/SecureMemory.h"

namespace halvik {

class TScStorageList;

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

    // A new item of the same class, in no list, with the name and a copy of the data (read
    // under this item's lock).
    std::shared_ptr<TScStorageItem> Clone() const;

    virtual std::string_view ClassName() const = 0;
    virtual bool IsCertificate() const { return false; }

    // Told by a key that links this item (TScKey::AddLinkedItem) that the key's data was
    // saved. A certificate checks the new data and raises to refuse it (restoring the key).
    // Called without the key's lock held.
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

    std::string FName;                        // guarded by FLock
    TScStorageList* FStorageList = nullptr;   // guarded by FLock; the list clears it
    TSecureBytes FWriteBuffer;                // guarded by FLock; WriteLines' line buffer
};

// A named collection of shared items (the key list, and the user, certificate and
// revocation lists to come). The list holds a reference to each item; clearing or freeing
// the list drops the references and detaches the items, never frees an item that someone
// else still holds. Names are unique in a list, compared without regard to ASCII case.
// Thread-safe: every operation takes the list lock (then, for the item, the item lock).
class TScStorageList {
public:
    virtual ~TScStorageList();
    TScStorageList(const TScStorageList&) = delete;
    TScStorageList& operator=(const TScStorageList&) = delete;

    size_t GetCount() const;
    std::shared_ptr<TScStorageItem> GetItem(size_t index) const;
    // Copies value's data into the item at index (seInvalidObjectClass for another class);
    // an item set to itself stays as it is.
    void SetItem(size_t index, const TScStorageItem& value);
    // Adds the item under its name (taking it from another list). checkUnique: a name in
    // use raises seDuplicateObjName. seInvalidObjectClass for an item of another class.
    void Add(const std::shared_ptr<TScStorageItem>& item, bool checkUnique = true);
    void Remove(TScStorageItem& item);
    // Drops every reference and detaches the items.
    void Clear();
    std::shared_ptr<TScStorageItem> FindItem(std::string_view name) const;
    // seObjectNotFound ("%s \"%s\" not found") when absent.
    std::shared_ptr<TScStorageItem> ItemByName(std::string_view name) const;
    std::vector<std::string> GetItemNames() const;
    int IndexOfItem(const TScStorageItem& item) const;

protected:
    TScStorageList() = default;
    virtual bool IsItemClass(const TScStorageItem& item) const = 0;
    virtual std::string_view ItemClassName() const = 0;
    virtual std::string_view ItemWord() const = 0;  // the word in messages ("Key")

private:
    friend class TScStorageItem;

    void RenameItem(TScStorageItem& item, std::string name);
    int FindLocked(std::string_view name) const;
    void DetachLocked(TScStorageItem& item);

    struct TEntry {
        std::string Name;
        std::shared_ptr<TScStorageItem> Item;
    };
    mutable std::mutex FLock;      // guards FEntries; taken before any item lock
    std::vector<TEntry> FEntries;
};

}  // namespace halvik
