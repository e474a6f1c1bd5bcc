#pragma once

// Containers shared by the whole driver.
//
// TCRObjectList<T>: a list that owns its objects (unique_ptr); deleting, replacing or
//   clearing an item frees it, Extract hands it back to the caller.
// TIntValueStringList / TStrValueStringList: ordered maps from text keys to integer or text
//   values (keyword and token tables, connection-string settings, HTTP headers). Keys compare
//   with CompareText: ASCII letters folded to upper case, other bytes by value, the shorter
//   key first on a tie. A list is unsorted (linear search, duplicates allowed, new pairs go
//   to the end) until Sort is called; a sorted list searches by bisection, refuses duplicate
//   keys and inserts new pairs in key order (SetValueByName included, so it stays sorted).
//
// None of these classes locks: an owner shared between threads guards it with its own lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exceptions.h"

namespace halvik {

// ASCII case-insensitive comparison: <0, 0 or >0.
int CompareText(std::string_view a, std::string_view b) noexcept;
// ASCII case-insensitive equality.
bool SameText(std::string_view a, std::string_view b) noexcept;
// True when text begins with prefix, ASCII letters compared without case.
bool StartsText(std::string_view text, std::string_view prefix) noexcept;
// The text with ASCII letters in lower case: the texts SameText finds equal give one key
// (for sets and maps of names compared without case).
std::string LowerAscii(std::string_view text);

template <typename T>
class TCRObjectList {
public:
    TCRObjectList() = default;
    TCRObjectList(TCRObjectList&&) noexcept = default;
    TCRObjectList& operator=(TCRObjectList&&) noexcept = default;

    size_t Count() const noexcept { return FItems.size(); }
    bool Empty() const noexcept { return FItems.empty(); }

    // Takes ownership; returns the new index.
    size_t Add(std::unique_ptr<T> item) {
        FItems.push_back(std::move(item));
        return FItems.size() - 1;
    }
    // Inserts at index (0..Count); throws EArgumentOutOfRangeException beyond that.
    void Insert(size_t index, std::unique_ptr<T> item) {
        CheckIndex(index, FItems.size() + 1);
        FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    }
    // The item at index (never null unless a null was stored); throws on a bad index.
    T* Items(size_t index) const {
        CheckIndex(index, FItems.size());
        return FItems[index].get();
    }
    T* operator[](size_t index) const { return Items(index); }
    // Replaces the item at index, freeing the previous one.
    void SetItem(size_t index, std::unique_ptr<T> item) {
        CheckIndex(index, FItems.size());
        FItems[index] = std::move(item);
    }
    // Frees the item at index and closes the gap.
    void Delete(size_t index) {
        CheckIndex(index, FItems.size());
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
    }
    // Frees the first slot holding item; returns its former index or -1.
    std::ptrdiff_t Remove(const T* item) {
        const std::ptrdiff_t index = IndexOf(item);
        if (index >= 0) {
            Delete(static_cast<size_t>(index));
        }
        return index;
    }
    // Removes the item at index without freeing it: the caller now owns it.
    std::unique_ptr<T> Extract(size_t index) {
        CheckIndex(index, FItems.size());
        std::unique_ptr<T> item = std::move(FItems[index]);
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
        return item;
    }
    std::ptrdiff_t IndexOf(const T* item) const noexcept {
        for (size_t i = 0; i < FItems.size(); ++i) {
            if (FItems[i].get() == item) {
                return static_cast<std::ptrdiff_t>(i);
            }
        }
        return -1;
    }
    // Moves the item at `from` to `to` without freeing anything.
    void Move(size_t from, size_t to) {
        CheckIndex(from, FItems.size());
        CheckIndex(to, FItems.size());
        std::unique_ptr<T> item = std::move(FItems[from]);
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(from));
        FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
    }
    void Clear() noexcept { FItems.clear(); }
    // Sorts with `less` over the objects (stable).
    template <typename Less>
    void Sort(Less less) {
        std::stable_sort(
            FItems.begin(), FItems.end(),
            [&](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) { return less(*a, *b); });
    }

    auto begin() const noexcept { return FItems.begin(); }
    auto end() const noexcept { return FItems.end(); }

private:
    static void CheckIndex(size_t index, size_t limit) {
        if (index >= limit) {
            ThrowListIndexError(index, limit);
        }
    }
    [[noreturn]] static void ThrowListIndexError(size_t index, size_t limit) {
        throw EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(index) +
                                           "), count " + std::to_string(limit));
    }

    std::vector<std::unique_ptr<T>> FItems;
};

struct TIntValueItem {
    std::string Key;
    int32_t Value = 0;
};

struct TStrValueItem {
    std::string Key;
    std::string Value;
};

// Result of a key search: on success the index of the match; otherwise, for a sorted list, the
// index where the key belongs, and -1 for an unsorted one.
struct TFindResult {
    bool Found = false;
    std::ptrdiff_t Index = -1;
};

// Ordered map from text keys to 32-bit integers. Changed() runs after every insert, delete,
// clear and sort; subclasses (keyword lists) override it to rebuild their indexes.
class TIntValueStringList {
public:
    TIntValueStringList() = default;
    virtual ~TIntValueStringList() = default;
    TIntValueStringList(const TIntValueStringList&) = default;
    TIntValueStringList& operator=(const TIntValueStringList&) = default;

    size_t GetCount() const noexcept { return FItems.size(); }
    bool IsSorted() const noexcept { return FSorted; }
    // Index accessors throw EArgumentOutOfRangeException for an index not below GetCount().
    const std::string& GetKey(size_t index) const;
    int32_t GetValue(size_t index) const;
    void SetValue(size_t index, int32_t value);  // no change notification

    TFindResult Find(std::string_view key) const;
    std::ptrdiff_t IndexOf(std::string_view key) const;
    // The value of the key, or nullopt-like false with value 0.
    bool TryGetValue(std::string_view key, int32_t& value) const;

    // Unsorted: appends (duplicates allowed). Sorted: inserts in key order; a key already
    // present raises Exception `String "key" is already in the list` and changes nothing.
    size_t Add(std::string_view key, int32_t value);
    void InsertItem(size_t index, std::string_view key, int32_t value);
    void Delete(size_t index);
    void Clear();
    // Sorts by key (stable), marks the list sorted.
    void Sort();
    // Clear, then Add of every pair of source in its order.
    void Assign(const TIntValueStringList& source);

protected:
    virtual void Changed() {}

private:
    std::vector<TIntValueItem> FItems;
    bool FSorted = false;
};

// Ordered map from text keys to text values, with change notification. BeginUpdate and
// EndUpdate bracket several changes into one notification.
class TStrValueStringList {
public:
    using TChangeEvent = std::function<void(TStrValueStringList&)>;

    TStrValueStringList() = default;
    virtual ~TStrValueStringList() = default;
    // Copying copies the pairs and the sorted flag, not the notification handler.
    TStrValueStringList(const TStrValueStringList& other);
    TStrValueStringList& operator=(const TStrValueStringList& other);

    size_t GetCount() const noexcept { return FItems.size(); }
    bool IsSorted() const noexcept { return FSorted; }
    const std::string& GetKey(size_t index) const;
    const std::string& GetValue(size_t index) const;
    void SetValue(size_t index, std::string value);

    TFindResult Find(std::string_view key) const;
    std::ptrdiff_t IndexOf(std::string_view key) const;
    bool TryGetValue(std::string_view key, std::string& value) const;

    // The value of the first pair with that key, or empty.
    virtual std::string GetValueByName(std::string_view key) const;
    // Replaces the value of an existing key (no validation); otherwise inserts the pair
    // through InsertItem: at the end when unsorted, in key order when sorted.
    virtual void SetValueByName(std::string_view key, std::string value);

    size_t Add(std::string_view key, std::string value);
    // Calls ValidateItem first (subclasses raise there to refuse the pair), then inserts.
    void InsertItem(size_t index, std::string_view key, std::string value);
    void Delete(size_t index);
    void Remove(std::string_view key);
    void Clear();
    void Sort();

    void BeginUpdate() noexcept { ++FUpdateCount; }
    void EndUpdate();

    // BeginUpdate, Clear, Add of every pair, EndUpdate: one notification.
    void Assign(const TStrValueStringList& source);
    // Adds "name=value" lines (value is the text after the first "=", empty when none).
    void AddStrings(const std::vector<std::string>& lines);
    // Adds every pair of source without clearing first.
    void AddList(const TStrValueStringList& source);

    void SetOnChange(TChangeEvent handler) { FOnChange = std::move(handler); }

protected:
    virtual void ValidateItem(std::string_view key, std::string_view value);
    virtual void DoChange();
    void Changed();

private:
    std::vector<TStrValueItem> FItems;
    bool FSorted = false;
    int32_t FUpdateCount = 0;
    TChangeEvent FOnChange;
};

}  // namespace halvik
