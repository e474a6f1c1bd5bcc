/*
 * Compares text without regard to ASCII case and uses that comparison to keep key/value lists that
 * can be searched by scan or by bisection. Both list classes send their lookups through one search
 * helper, whose result gives either the match or the place where the key belongs, and Add inserts
 * at that place once a list is sorted. Changes end in Changed(), which subclasses or a handler can
 * observe; the text list can hold it back while an update bracket is open. The sorted flag and the
 * order of the items must agree, because the search trusts the flag.
 */
#include "base/CRLists.h"

namespace halvik {

namespace {

// Bytes of 128 and above pass unchanged, so multi-byte UTF-8 characters compare by raw value;
// unsigned char makes them sort after ASCII.
inline unsigned char UpperAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

[[noreturn]] void ThrowIndex(size_t index, size_t count) {
    throw EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(index) + "), count " +
                                       std::to_string(count));
}

[[noreturn]] void ThrowDuplicate(std::string_view key) {
    throw Exception("String \"" + std::string(key) + "\" is already in the list");
}

// Bisection over a sorted vector, or a linear scan of an unsorted one.
template <typename Item>
TFindResult FindKey(const std::vector<Item>& items, bool sorted, std::string_view key) {
    TFindResult result;
    // The scan returns the first of several equal keys. A miss leaves Index at -1, so callers must
    // not use it as an insertion point.
    if (!sorted) {
        for (size_t i = 0; i < items.size(); ++i) {
            if (CompareText(items[i].Key, key) == 0) {
                result.Found = true;
                result.Index = static_cast<std::ptrdiff_t>(i);
                return result;
            }
        }
        return result;
    }
    // With keys A, C, E, a search for D goes from middle 1 (C, too small) to middle 2 (E, too
    // large) and ends with low 2, the index where D belongs. Below the first key the result is 0,
    // above the last it is the item count.
    std::ptrdiff_t low = 0;
    std::ptrdiff_t high = static_cast<std::ptrdiff_t>(items.size()) - 1;
    while (low <= high) {
        const std::ptrdiff_t middle = (low + high) >> 1;
        const int c = CompareText(items[static_cast<size_t>(middle)].Key, key);
        if (c < 0) {
            low = middle + 1;
        } else {
            // On a match high falls to middle - 1 while low is set to middle, so the loop
            // condition fails and Index is the match itself.
            high = middle - 1;
            if (c == 0) {
                result.Found = true;
                low = middle;
            }
        }
    }
    result.Index = low;
    return result;
}

// Uses the same comparison as the bisection, which would miss keys under another order. Duplicates
// collected while the list was unsorted are kept, side by side in their old order; a later search
// may land on any one of them.
template <typename Item>
void SortItems(std::vector<Item>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return CompareText(a.Key, b.Key) < 0; });
}

// Runs body between BeginUpdate and EndUpdate, so its changes notify once; the bracket is
// closed when body throws too.
template <typename F>
void InOneUpdate(TStrValueStringList& list, F&& body) {
    list.BeginUpdate();
    try {
        body();
    } catch (...) {
        // Without this the count would stay above zero and the list would never notify again.
        // Changes made before the exception remain in the list.
        list.EndUpdate();
        throw;
    }
    list.EndUpdate();
}

}  // namespace

// Folding to upper case fixes where punctuation sorts: "_" (95) comes after "B" (66), so "ab"
// precedes "a_". Folding to lower case would reverse that pair and the order of sorted lists.
int CompareText(std::string_view a, std::string_view b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = UpperAscii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = UpperAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    // One text is a prefix of the other here, so "HOST" sorts before "hostname".
    return a.size() < b.size() ? -1 : 1;
}

// The length test settles unequal lengths without looking at the characters.
bool SameText(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

// Equality agrees with CompareText but the order may not: "_" sorts before "a" in lower case and
// after "A" in upper case.
std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// The size test comes first because substr would shorten silently; an empty prefix matches every
// text.
bool StartsText(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// ---- TIntValueStringList

const std::string& TIntValueStringList::GetKey(size_t index) const {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    // The reference points into the vector, so an insert, delete or clear can invalidate it.
    return FItems[index].Key;
}

int32_t TIntValueStringList::GetValue(size_t index) const {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    return FItems[index].Value;
}

void TIntValueStringList::SetValue(size_t index, int32_t value) {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    FItems[index].Value = value;
}

TFindResult TIntValueStringList::Find(std::string_view key) const {
    return FindKey(FItems, FSorted, key);
}

std::ptrdiff_t TIntValueStringList::IndexOf(std::string_view key) const {
    const TFindResult r = Find(key);
    return r.Found ? r.Index : -1;
}

bool TIntValueStringList::TryGetValue(std::string_view key, int32_t& value) const {
    const TFindResult r = Find(key);
    value = r.Found ? FItems[static_cast<size_t>(r.Index)].Value : 0;
    return r.Found;
}

// The search both detects a duplicate and yields the insertion index, so a sorted list needs one
// bisection per Add.
size_t TIntValueStringList::Add(std::string_view key, int32_t value) {
    if (!FSorted) {
        InsertItem(FItems.size(), key, value);
        return FItems.size() - 1;
    }
    const TFindResult r = Find(key);
    if (r.Found) {
        ThrowDuplicate(key);
    }
    InsertItem(static_cast<size_t>(r.Index), key, value);
    return static_cast<size_t>(r.Index);
}

// An index equal to the count appends. Order and duplicates are not checked here, so on a sorted
// list the caller must pass the index that Find gave for a missing key.
void TIntValueStringList::InsertItem(size_t index, std::string_view key, int32_t value) {
    if (index > FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index),
                  TIntValueItem{std::string(key), value});
    Changed();
}

void TIntValueStringList::Delete(size_t index) {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
    Changed();
}

void TIntValueStringList::Clear() {
    FItems.clear();
    Changed();
}

void TIntValueStringList::Sort() {
    SortItems(FItems);
    FSorted = true;
    Changed();
}

// Self-assignment has to leave early, since Clear would empty the source. Each step notifies
// separately: three pairs cause four Changed() calls.
void TIntValueStringList::Assign(const TIntValueStringList& source) {
    if (&source == this) {
        return;
    }
    Clear();
    for (const auto& item : source.FItems) {
        Add(item.Key, item.Value);
    }
}

// ---- TStrValueStringList

TStrValueStringList::TStrValueStringList(const TStrValueStringList& other)
    : FItems(other.FItems), FSorted(other.FSorted) {}

// Going through Assign keeps this list's own handler and tells it about the new content.
TStrValueStringList& TStrValueStringList::operator=(const TStrValueStringList& other) {
    Assign(other);
    return *this;
}

const std::string& TStrValueStringList::GetKey(size_t index) const {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    return FItems[index].Key;
}

const std::string& TStrValueStringList::GetValue(size_t index) const {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    return FItems[index].Value;
}

void TStrValueStringList::SetValue(size_t index, std::string value) {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    FItems[index].Value = std::move(value);
    Changed();
}

TFindResult TStrValueStringList::Find(std::string_view key) const {
    return FindKey(FItems, FSorted, key);
}

std::ptrdiff_t TStrValueStringList::IndexOf(std::string_view key) const {
    const TFindResult r = Find(key);
    return r.Found ? r.Index : -1;
}

bool TStrValueStringList::TryGetValue(std::string_view key, std::string& value) const {
    const TFindResult r = Find(key);
    if (r.Found) {
        value = FItems[static_cast<size_t>(r.Index)].Value;
    } else {
        value.clear();
    }
    return r.Found;
}

std::string TStrValueStringList::GetValueByName(std::string_view key) const {
    const TFindResult r = Find(key);
    return r.Found ? FItems[static_cast<size_t>(r.Index)].Value : std::string();
}

void TStrValueStringList::SetValueByName(std::string_view key, std::string value) {
    // When the key is missing, Index is a usable position only for a sorted list; an unsorted one
    // reports -1, hence the separate choice of the end below.
    const TFindResult r = Find(key);
    if (r.Found) {
        FItems[static_cast<size_t>(r.Index)].Value = std::move(value);
        Changed();
        return;
    }
    // A sorted list keeps its order: the bisection relies on it.
    InsertItem(FSorted ? static_cast<size_t>(r.Index) : FItems.size(), key, std::move(value));
}

size_t TStrValueStringList::Add(std::string_view key, std::string value) {
    if (!FSorted) {
        InsertItem(FItems.size(), key, std::move(value));
        return FItems.size() - 1;
    }
    const TFindResult r = Find(key);
    if (r.Found) {
        ThrowDuplicate(key);
    }
    InsertItem(static_cast<size_t>(r.Index), key, std::move(value));
    return static_cast<size_t>(r.Index);
}

void TStrValueStringList::InsertItem(size_t index, std::string_view key, std::string value) {
    // Validation runs before anything is touched, so a pair refused by an exception leaves the
    // list unchanged and sends no notification.
    ValidateItem(key, value);
    if (index > FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    // The new item, with its own copy of the key, is complete before the vector shifts or
    // reallocates, so key may be a view of a key already in this list.
    FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index),
                  TStrValueItem{std::string(key), std::move(value)});
    Changed();
}

void TStrValueStringList::Delete(size_t index) {
    if (index >= FItems.size()) {
        ThrowIndex(index, FItems.size());
    }
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
    Changed();
}

// A missing key is ignored without notification; of several equal keys in an unsorted list only
// the first goes.
void TStrValueStringList::Remove(std::string_view key) {
    const std::ptrdiff_t index = IndexOf(key);
    if (index >= 0) {
        Delete(static_cast<size_t>(index));
    }
}

// The sorted flag survives, so pairs added afterwards still go in by key.
void TStrValueStringList::Clear() {
    FItems.clear();
    Changed();
}

void TStrValueStringList::Sort() {
    SortItems(FItems);
    FSorted = true;
}

// Must pair with BeginUpdate. Brackets nest: going from 2 to 1 stays silent, going from 1 to 0
// notifies, even if nothing was changed in between.
void TStrValueStringList::EndUpdate() {
    --FUpdateCount;
    Changed();
}

void TStrValueStringList::Assign(const TStrValueStringList& source) {
    if (&source == this) {
        return;
    }
    // The bracket hides the emptied and half-filled states from the handler.
    InOneUpdate(*this, [&] {
        Clear();
        for (const auto& item : source.FItems) {
            Add(item.Key, item.Value);
        }
    });
}

void TStrValueStringList::AddStrings(const std::vector<std::string>& lines) {
    InOneUpdate(*this, [&] {
        for (const auto& line : lines) {
            // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c", and "=x" gives an
            // empty key. Blanks are kept.
            const size_t eq = line.find('=');
            if (eq == std::string::npos) {
                Add(line, std::string());
            } else {
                Add(std::string_view(line).substr(0, eq), line.substr(eq + 1));
            }
        }
    });
}

void TStrValueStringList::AddList(const TStrValueStringList& source) {
    // A copy, so that adding a list to itself walks a stable sequence.
    const std::vector<TStrValueItem> items = source.FItems;
    // Adding an unsorted list to itself doubles it; a non-empty sorted one raises the duplicate
    // error at its first key.
    InOneUpdate(*this, [&] {
        for (const auto& item : items) {
            Add(item.Key, item.Value);
        }
    });
}

// The base class accepts every pair; an override refuses one by throwing.
void TStrValueStringList::ValidateItem(std::string_view, std::string_view) {}

// Runs synchronously on the thread that made the change. A handler that itself modifies the list
// outside a bracket is entered again.
void TStrValueStringList::DoChange() {
    if (FOnChange) {
        FOnChange(*this);
    }
}

void TStrValueStringList::Changed() {
    if (FUpdateCount == 0) {
        DoChange();
    }
}

}  // namespace halvik
