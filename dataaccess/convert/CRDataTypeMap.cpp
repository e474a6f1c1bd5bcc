/*
 * Keeps a registry of conversion routines keyed by pairs of 16-bit type codes, and turns
 * conversion statuses into message text. The TConverterManager constructor walks
 * RegistrationOrder, takes the targets of a source from DestinationsOf, and stores one entry per
 * pair with the routines chosen by SizeRoutinesOf, GetDataConverter and BackwardRoutineOf. Adding
 * and finding share the same Probe walk, so both must hash the same two codes in the same order.
 * Fetch entries live in a second table, empty after construction, where several entries may share
 * a code pair and differ in their bounds. Nothing here locks, so registration has to end before
 * lookups from other threads begin.
 */
#include "dataaccess/convert/CRDataTypeMap.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <span>

#include "dataaccess/convert/CRConverterFamilies.h"

namespace halvik {

using namespace typecodes;

namespace {

// Indexed by the numeric value of TConvertStatus, so the order must follow the enumeration:
// csValueOverflow is 9 and picks "Value is too long: %s". Leaving a string out still compiles, but
// shifts every later message by one.
constexpr std::string_view StatusMessages[ConvertStatusCount] = {
    "",
    "Binary value is too long: %s",
    "String value is too long: %s",
    "Date or time value was truncated: %s",
    "Fractional part was truncated: %s",
    "Invalid binary value: %s",
    "Invalid blob value: %s",
    "Value can't be converted: %s",
    "%s has invalid scale",
    "Value is too long: %s",
    "Value is out of range: %s",
    "%s is an invalid boolean value",
    "%s is an invalid GUID value",
    "%s is an invalid Interval value",
    "%s is an invalid date or time value",
    "%s is an invalid SQLTimeStamp value",
    "%s is an invalid integer value",
    "%s is an invalid numeric value",
};

// Capacities the manager creates its dictionaries with: 512 and 4096 slots, so that the
// base pairs and the ODBC registrations stay below the on-demand growth threshold.
constexpr int32_t FetchConverterCapacity = 256;
// The constructor's 748 pairs leave room for 1300 more entries before the table first has to grow
// at 2048.
constexpr int32_t OnDemandConverterCapacity = 2048;

}  // namespace

std::string_view ConvertStatusMessage(TConvertStatus status) {
    const auto index = static_cast<size_t>(status);
    // The enumeration is one byte wide, so a cast value can be as high as 255; the bound check
    // keeps such a value from reading past the array.
    return index < ConvertStatusCount ? StatusMessages[index] : std::string_view{};
}

std::string FormatConvertStatus(TConvertStatus status, std::string_view valueText) {
    const std::string_view message = ConvertStatusMessage(status);
    std::string result;
    // Only the first "%s" is replaced, and the value text is appended verbatim, so percent signs
    // inside it have no effect. Status csInvalidGUIDValue with "abc" gives "abc is an invalid GUID
    // value". A template without the placeholder is returned as it is and the value text is
    // dropped.
    const size_t at = message.find("%s");
    if (at == std::string_view::npos) {
        result.assign(message);
        return result;
    }
    result.reserve(message.size() + valueText.size());
    result.append(message.substr(0, at));
    result.append(valueText);
    result.append(message.substr(at + 2));
    return result;
}

int32_t TSizeConverters::SameSize(int32_t value) { return value; }

int32_t TSizeConverters::CharsToBytes(int32_t value) {
    // Shifting as unsigned avoids the undefined behaviour of a signed overflow. 10 characters give
    // 20 bytes; from 0x40000000 upwards the result no longer fits a positive int32_t.
    return static_cast<int32_t>(static_cast<uint32_t>(value) << 1);
}

int32_t TSizeConverters::BytesToChars(int32_t value) {
    // An odd byte count rounds down, 5 giving 2. The shift is logical, so a negative length turns
    // into a large positive one: -1 gives 2147483647.
    return static_cast<int32_t>(static_cast<uint32_t>(value) >> 1);
}

int32_t TSizeConverters::ZeroSize(int32_t) { return 0; }

// Ignores its argument. SizeRoutinesOf assigns it to both directions of the dtGuid pairs, so a
// conversion from text to dtGuid reports 38 as well.
int32_t TSizeConverters::GuidTextSize(int32_t) { return 38; }

uint32_t HashPair(uint16_t a, uint16_t b) {
    const uint32_t x = a;
    const uint32_t y = b;
    // The two codes are shifted by different amounts, so swapping them changes the hash: (1, 2)
    // gives h = 5203 and is stored as 5204, while (2, 1) is stored as 8844. In a table of 4096
    // slots these start probing at slots 1108 and 652.
    uint32_t h = (x ^ y) ^ (y << 3) ^ (x << 6) ^ (y << 9) ^ (x << 12);
    if (x == 0 && y == 0) {
        h = 42;
    }
    // Adding 1 is what keeps 0 free as the marker of an empty slot; the pair (0, 0) becomes 43.
    // With 16-bit inputs h stays below 2^28, so the sum cannot wrap back to 0. As there are 2^32
    // possible pairs, distinct pairs can share a hash, and the match callbacks must compare the
    // codes too.
    return ((h & 0x7FFFFFFFu) + 1) & 0x7FFFFFFFu;
}

// ---- dictionaries ---------------------------------------------------------------------

template <class TEntry>
TConverterDictionary<TEntry>::TConverterDictionary(int32_t capacity) {
    if (capacity < 0) {
        throw EDataTypeMappingError("List capacity out of bounds");
    }
    SetCapacity(capacity);
}

template <class TEntry>
void TConverterDictionary<TEntry>::SetCapacity(int32_t capacity) {
    // Also covers a capacity of 0 on a dictionary without a table, which therefore allocates
    // nothing until the first entry is added.
    if (capacity == TableSize()) {
        return;
    }
    // This test comes before the one for 0, so asking for 0 while entries exist raises the error
    // instead of discarding them; Clear is the way to drop entries.
    if (capacity < FCount) {
        throw EDataTypeMappingError("List capacity out of bounds");
    }
    if (capacity == 0) {
        Clear();
        return;
    }
    int32_t size = 4;
    while (size < capacity) {
        size *= 2;
    }
    // Capacity 5 stays at 8 slots because 4 + 2 covers it, while 7 exceeds 6 and moves on to 16.
    // At least a quarter of the slots thus stays free even when the capacity equals the current
    // count, which Probe needs in order to stop.
    if (size / 2 + size / 4 < capacity) {
        size *= 2;
    }
    Rehash(size);
}

// Moves all entries into a table of newSize slots, using the stored hashes so that no key is read
// again. newSize must be a power of two, because Probe masks with size - 1, and must exceed the
// count. Slot indexes change, but the entries stay at their heap addresses, so pointers returned
// by Find remain valid.
template <class TEntry>
void TConverterDictionary<TEntry>::Rehash(int32_t newSize) {
    std::vector<TSlot> old = std::move(FEntries);
    FEntries.clear();
    FEntries.resize(static_cast<size_t>(newSize));
    FGrowThreshold = newSize / 2;
    for (TSlot& slot : old) {
        if (slot.Hash != 0) {
            // FindEmptySlot reports a free slot bit-complemented, so the complement is undone
            // here. The keys were distinct in the old table, hence no duplicate test.
            const int32_t at = ~FindEmptySlot(slot.Hash);
            FEntries[static_cast<size_t>(at)] = std::move(slot);
        }
    }
}

// Doubles the table, or starts it at 4 slots. With 4 slots the threshold is 2, so the third entry
// triggers the move to 8.
template <class TEntry>
void TConverterDictionary<TEntry>::Grow() {
    Rehash(FEntries.empty() ? 4 : TableSize() * 2);
}

template <class TEntry>
void TConverterDictionary<TEntry>::Clear() {
    // Destroys the entries, so pointers handed out by Find end here. The capacity from
    // construction is given up too: with both counters at 0, the next AddEntry starts again from 4
    // slots.
    FEntries.clear();
    FEntries.shrink_to_fit();
    FCount = 0;
    FGrowThreshold = 0;
}

// Walks from the home slot to the next one, wrapping at the end, until an entry matches or a free
// slot is met. A miss at slot 5 returns -6 and a miss at slot 0 returns -1, so every miss is
// negative and still tells AddEntry where to insert. The walk relies on chains without gaps;
// removing a single entry by freeing its slot would hide the entries behind it.
template <class TEntry>
template <class TMatch>
int32_t TConverterDictionary<TEntry>::Probe(uint32_t storedHash, TMatch&& matches) const {
    if (FEntries.empty()) {
        return INT32_MIN;
    }
    const size_t mask = FEntries.size() - 1;
    size_t slot = storedHash & mask;
    // The table is never full (it grows at half its size), so a free slot ends the walk.
    while (FEntries[slot].Hash != 0) {
        // The hash comparison comes first, so matches is called only on occupied slots whose full
        // hash agrees, and the entry pointer is not followed otherwise.
        if (FEntries[slot].Hash == storedHash && matches(*FEntries[slot].Entry)) {
            return static_cast<int32_t>(slot);
        }
        slot = (slot + 1) & mask;
    }
    return ~static_cast<int32_t>(slot);
}

template <class TEntry>
int32_t TConverterDictionary<TEntry>::FindEmptySlot(uint32_t storedHash) const {
    return Probe(storedHash, [](const TEntry&) { return false; });
}

// Takes ownership of entry in either case: if the key is a duplicate, the exception destroys the
// new entry and the stored one stays.
template <class TEntry>
template <class TSameKey>
void TConverterDictionary<TEntry>::AddEntry(uint32_t storedHash, std::unique_ptr<TEntry> entry,
                                            TSameKey&& sameKey) {
    // Growing has to come before the probe, since a rehash would invalidate the slot index found.
    // It also creates the first table, as count and threshold are both 0 then, so Probe cannot
    // return INT32_MIN below. An attempt to add a duplicate may still enlarge the table.
    if (FCount >= FGrowThreshold) {
        Grow();
    }
    const int32_t at = Probe(storedHash, sameKey);
    if (at >= 0) {
        throw EDataTypeMappingError("List does not allow duplicates");
    }
    TSlot& slot = FEntries[static_cast<size_t>(~at)];
    slot.Hash = storedHash;
    slot.Entry = std::move(entry);
    ++FCount;
}

// The member definitions are in this source file, so other translation units link against these
// two instantiations; a further entry type needs its own line. Probe and AddEntry are member
// templates and are not covered by them: they are instantiated by the calls below, which therefore
// have to stay in this file.
template class TConverterDictionary<TFetchConverter>;
template class TConverterDictionary<TOnDemandConverter>;

namespace {

// A bound of -1 is open on its side: low 5 and high -1 admit 10 but not 3. A value of -1 passes
// whatever the bounds are.
bool Admits(int32_t value, int32_t low, int32_t high) {
    return value == -1 || ((low == -1 || value >= low) && (high == -1 || value <= high));
}

}  // namespace

// Compares the bounds for equality, as Add does for duplicates, so it finds one particular
// registration. FindIndex instead asks whether a given length and scale fall within the bounds.
int32_t TFetchConverterDictionary::IndexOf(uint16_t dbType, int32_t lengthMin, int32_t lengthMax,
                                           int32_t scaleMin, int32_t scaleMax,
                                           uint16_t dataType) const {
    return Probe(HashPair(dbType, dataType), [&](const TFetchConverter& e) {
        return e.DBType == dbType && e.DataType == dataType && e.DBLengthMin == lengthMin &&
               e.DBLengthMax == lengthMax && e.DBScaleMin == scaleMin && e.DBScaleMax == scaleMax;
    });
}

// The bounds are not part of the hash, so all ranges of one code pair lie on the same probe chain
// and one walk sees them all. If two ranges admit the same value, the position in the chain
// decides which entry answers.
int32_t TFetchConverterDictionary::FindIndex(uint16_t dbType, int32_t length, int32_t scale,
                                             uint16_t dataType) const {
    return Probe(HashPair(dbType, dataType), [&](const TFetchConverter& e) {
        return e.DBType == dbType && e.DataType == dataType &&
               Admits(length, e.DBLengthMin, e.DBLengthMax) &&
               Admits(scale, e.DBScaleMin, e.DBScaleMax);
    });
}

const TFetchConverter* TFetchConverterDictionary::Find(uint16_t dbType, int32_t length,
                                                       int32_t scale, uint16_t dataType) const {
    const int32_t at = FindIndex(dbType, length, scale, dataType);
    return at < 0 ? nullptr : EntryAt(at);
}

void TFetchConverterDictionary::Add(std::unique_ptr<TFetchConverter> entry) {
    // The key is copied because entry is moved into AddEntry in the same call, while the hash and
    // the comparison still need its fields. The same codes with different bounds count as
    // different keys.
    const TFetchConverter key = *entry;
    AddEntry(HashPair(key.DBType, key.DataType), std::move(entry), [&](const TFetchConverter& e) {
        return e.DBType == key.DBType && e.DataType == key.DataType &&
               e.DBLengthMin == key.DBLengthMin && e.DBLengthMax == key.DBLengthMax &&
               e.DBScaleMin == key.DBScaleMin && e.DBScaleMax == key.DBScaleMax;
    });
}

int32_t TOnDemandConverterDictionary::IndexOf(uint16_t sourceType, uint16_t destType) const {
    return Probe(HashPair(sourceType, destType), [&](const TOnDemandConverter& e) {
        return e.SourceType == sourceType && e.DestType == destType;
    });
}

const TOnDemandConverter* TOnDemandConverterDictionary::Find(uint16_t sourceType,
                                                             uint16_t destType) const {
    const int32_t at = IndexOf(sourceType, destType);
    return at < 0 ? nullptr : EntryAt(at);
}

void TOnDemandConverterDictionary::Add(std::unique_ptr<TOnDemandConverter> entry) {
    // Read before the move below, after which entry no longer holds the object.
    const uint16_t s = entry->SourceType;
    const uint16_t d = entry->DestType;
    AddEntry(HashPair(s, d), std::move(entry), [&](const TOnDemandConverter& e) {
        return e.SourceType == s && e.DestType == d;
    });
}

// ---- the registered pairs ---------------------------------------------------------------

namespace {

using Codes = std::initializer_list<uint16_t>;

constexpr uint16_t NumericKinds[] = {dtBoolean, dtInt8,   dtUInt8,  dtInt16,    dtUInt16,
                                     dtInt32,   dtUInt32, dtInt64,  dtUInt64,   dtSingle,
                                     dtFloat,   dtCurrency, dtExtended, dtBCD, dtFMTBCD};
constexpr uint16_t TextKinds[] = {dtString, dtExtString, dtWideString, dtExtWideString};
// dtByteArray is left out on purpose of the loops below: DestinationsOf adds it separately, and
// only for the memo and byte sources. Putting it in this list would register it twice for those
// and make the manager's constructor throw.
constexpr uint16_t ByteKinds[] = {dtBytes, dtVarBytes, dtExtVarBytes};
constexpr uint16_t DateTimeKinds[] = {dtDate, dtTime, dtDateTime, dtSQLTimeStamp,
                                      dtSQLTimeStampOffset};

bool Contains(std::span<const uint16_t> set, uint16_t code) {
    return std::find(set.begin(), set.end(), code) != set.end();
}

bool IsDecimalKind(uint16_t t) { return t == dtBCD || t == dtFMTBCD; }
bool IsPlainNumeric(uint16_t t) { return Contains(NumericKinds, t) && !IsDecimalKind(t); }
bool IsText(uint16_t t) { return Contains(TextKinds, t); }
bool IsByteKind(uint16_t t) { return Contains(ByteKinds, t); }
bool IsByteOrArray(uint16_t t) { return IsByteKind(t) || t == dtByteArray; }
bool IsWideText(uint16_t t) { return t == dtWideString || t == dtExtWideString; }
bool IsAnsiText(uint16_t t) { return t == dtString || t == dtExtString; }

// The destinations registered for one source, in the groups of the registry's table.
std::vector<uint16_t> DestinationsOf(uint16_t source) {
    // The list must not name a destination twice, since RegisterConverter raises on a known pair.
    // The groups add up to 332 pairs for the numeric sources, 56 for date and time, 116 for text,
    // 88 for memo and blob, 124 for the byte kinds, 25 for dtVariant and 7 for dtGuid, 748 in
    // total.
    std::vector<uint16_t> d;
    // Room made first and codes appended one by one: GCC 12 misreads a range insert into the
    // empty vector as an overflow.
    d.reserve(64);
    const auto add = [&](std::span<const uint16_t> group) {
        for (const uint16_t code : group) {
            d.push_back(code);
        }
    };
    const auto addList = [&](Codes list) { add(std::span<const uint16_t>(list.begin(), list.size())); };
    if (IsPlainNumeric(source) || IsDecimalKind(source)) {
        for (uint16_t n : NumericKinds) {
            // A plain numeric source skips itself, but dtBCD and dtFMTBCD keep their own code, so
            // a pair such as (dtBCD, dtBCD) exists and carries size routines for length and scale.
            if (n != source || IsDecimalKind(source)) {
                d.push_back(n);
            }
        }
        add(TextKinds);
        add(ByteKinds);
        addList({dtVariant});
    } else if (source == dtDate || source == dtTime) {
        addList({dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset});
        add(TextKinds);
        add(ByteKinds);
        addList({dtVariant});
    } else if (source == dtDateTime) {
        addList({dtDate, dtTime, dtSQLTimeStamp, dtSQLTimeStampOffset});
        add(TextKinds);
        add(ByteKinds);
        addList({dtVariant});
    } else if (source == dtSQLTimeStamp || source == dtSQLTimeStampOffset) {
        for (uint16_t t : DateTimeKinds) {
            if (t != source) {
                d.push_back(t);
            }
        }
        add(TextKinds);
        add(ByteKinds);
    } else if (IsText(source)) {
        add(NumericKinds);
        add(DateTimeKinds);
        add(TextKinds);
        add(ByteKinds);
        addList({dtVariant, dtGuid});
    } else if (source == dtMemo || source == dtWideMemo) {
        add(NumericKinds);
        add(DateTimeKinds);
        add(TextKinds);
        // Each memo kind gets only the other one, so neither has an entry to itself or to dtBlob.
        addList({source == dtMemo ? dtWideMemo : dtMemo});
        add(ByteKinds);
        addList({dtByteArray});
    } else if (source == dtBlob) {
        add(NumericKinds);
        add(DateTimeKinds);
        add(TextKinds);
        addList({dtMemo, dtWideMemo});
        add(ByteKinds);
        addList({dtVariant});
    } else if (IsByteOrArray(source)) {
        add(NumericKinds);
        add(DateTimeKinds);
        add(TextKinds);
        add(ByteKinds);
        addList({dtByteArray, dtVariant, dtBlob, dtGuid});
    } else if (source == dtVariant) {
        add(NumericKinds);
        addList({dtDate, dtTime, dtDateTime});
        add(TextKinds);
        add(ByteKinds);
    } else if (source == dtGuid) {
        add(TextKinds);
        add(ByteKinds);
    }
    return d;
}

struct TSizePair {
    TSizeConverter Length = nullptr;
    TSizeConverter Scale = nullptr;
};

// Chooses the routines that derive the destination's length and scale. The conditions exclude one
// another, so their order does not affect the result. Pairs that meet none of them, such as
// (dtInt32, dtString) or any pair with a memo or dtBlob source, get two null pointers, which users
// of the entry must expect.
TSizePair SizeRoutinesOf(uint16_t s, uint16_t d) {
    using S = TSizeConverters;
    if (IsDecimalKind(s) && IsDecimalKind(d)) {
        return {&S::SameSize, &S::SameSize};
    }
    // Source types other than the decimal kinds provide no precision or scale to carry over, so
    // both come out as 0.
    if (IsDecimalKind(d) && (IsPlainNumeric(s) || IsText(s) || IsByteOrArray(s))) {
        return {&S::ZeroSize, &S::ZeroSize};
    }
    // Between text kinds the length counts characters and stays the same even if the character
    // width changes: 10 in dtString is 10 in dtWideString.
    if ((IsText(s) && IsText(d)) || (IsAnsiText(s) && IsByteKind(d)) ||
        (IsByteOrArray(s) && IsAnsiText(d)) || (IsByteOrArray(s) && IsByteOrArray(d))) {
        return {&S::SameSize, nullptr};
    }
    // Wide text takes two bytes per character, so 10 characters need 20 bytes; the opposite
    // direction below halves the count.
    if (IsWideText(s) && IsByteKind(d)) {
        return {&S::CharsToBytes, nullptr};
    }
    if (IsByteOrArray(s) && IsWideText(d)) {
        return {&S::BytesToChars, nullptr};
    }
    if ((d == dtGuid && (IsText(s) || IsByteOrArray(s))) ||
        (s == dtGuid && (IsText(d) || IsByteKind(d)))) {
        return {&S::GuidTextSize, nullptr};
    }
    return {};
}

// Sources in the order the registry registers them.
constexpr uint16_t RegistrationOrder[] = {
    dtBoolean,   dtInt8,       dtUInt8,       dtInt16,        dtUInt16,   dtInt32,
    dtUInt32,    dtInt64,      dtUInt64,      dtSingle,       dtFloat,    dtCurrency,
    dtExtended,  dtBCD,        dtFMTBCD,      dtDate,         dtTime,     dtDateTime,
    dtSQLTimeStamp, dtSQLTimeStampOffset, dtString, dtWideString, dtExtString,
    dtExtWideString, dtMemo,   dtWideMemo,    dtBlob,         dtBytes,    dtVarBytes,
    dtByteArray, dtExtVarBytes, dtVariant,    dtGuid};

// The backward routine of entry (s, d): the routine from d to s, except that the
// (dtBCD, dtCurrency) entry writes back through the exact dtFloat test.
TConvertProcedure BackwardRoutineOf(uint16_t s, uint16_t d) {
    // Without this case the lookup would ask for (dtCurrency, dtBCD), the one pair with a
    // dtCurrency source that GetDataConverter does not redirect to dtFloat.
    if (s == dtBCD && d == dtCurrency) {
        return GetDataConverter(dtFloat, dtBCD);
    }
    return GetDataConverter(d, s);
}

}  // namespace

TConverterManager::TConverterManager()
    : FFetchConverters(std::make_unique<TFetchConverterDictionary>(FetchConverterCapacity)),
      FOnDemandConverters(std::make_unique<TOnDemandConverterDictionary>(OnDemandConverterCapacity)) {
    // Each source may appear only once in RegistrationOrder, as a repeated one would register its
    // pairs again and throw out of the constructor. The order influences slots only, not what a
    // lookup returns, because the pairs are unique.
    for (uint16_t s : RegistrationOrder) {
        for (uint16_t d : DestinationsOf(s)) {
            const TSizePair sizes = SizeRoutinesOf(s, d);
            RegisterConverter(s, d, GetDataConverter(s, d), BackwardRoutineOf(s, d), sizes.Length,
                              sizes.Scale);
        }
    }
}

TConverterManager::~TConverterManager() {
    FFetchConverters->Clear();
    FOnDemandConverters->Clear();
}

void TConverterManager::AddFetchConverter(uint16_t dbType, uint16_t dataType) {
    // All four bounds are -1, so the entry admits any length and scale. The data type doubles as
    // the field type, and without routines both pointers are null.
    AddFetchConverterForRange(dbType, -1, -1, -1, -1, dataType, dataType, nullptr, nullptr);
}

void TConverterManager::AddFetchConverterWithRoutines(uint16_t dbType, uint16_t dataType,
                                                      uint16_t fieldType, TConvertProcedure forward,
                                                      TConvertProcedure backward) {
    AddFetchConverterForRange(dbType, -1, -1, -1, -1, dataType, fieldType, forward, backward);
}

void TConverterManager::AddFetchConverterForRange(uint16_t dbType, int32_t dbLengthMin,
                                                  int32_t dbLengthMax, int32_t dbScaleMin,
                                                  int32_t dbScaleMax, uint16_t dataType,
                                                  uint16_t fieldType, TConvertProcedure forward,
                                                  TConvertProcedure backward) {
    auto entry = std::make_unique<TFetchConverter>();
    entry->DBType = dbType;
    entry->DBLengthMin = dbLengthMin;
    entry->DBLengthMax = dbLengthMax;
    entry->DBScaleMin = dbScaleMin;
    entry->DBScaleMax = dbScaleMax;
    entry->DataType = dataType;
    entry->FieldType = fieldType;
    entry->ForwardConverter = forward;
    entry->BackwardConverter = backward;
    AddFetchConverterEntry(std::move(entry));
}

void TConverterManager::AddFetchConverterEntry(std::unique_ptr<TFetchConverter> entry) {
    FFetchConverters->Add(std::move(entry));
}

void TConverterManager::RegisterConverter(uint16_t sourceType, uint16_t destType,
                                          TConvertProcedure forward, TConvertProcedure backward,
                                          TSizeConverter lengthConverter,
                                          TSizeConverter scaleConverter) {
    // The routines are stored unchecked. BackwardRoutineOf can yield null for a direction that has
    // no routine, so a found entry does not guarantee a callable pointer.
    auto entry = std::make_unique<TOnDemandConverter>();
    entry->SourceType = sourceType;
    entry->DestType = destType;
    entry->ForwardConverter = forward;
    entry->BackwardConverter = backward;
    entry->LengthConverter = lengthConverter;
    entry->ScaleConverter = scaleConverter;
    AddOnDemandConverterEntry(std::move(entry));
}

void TConverterManager::AddOnDemandConverterEntry(std::unique_ptr<TOnDemandConverter> entry) {
    FOnDemandConverters->Add(std::move(entry));
}

const TFetchConverter* TConverterManager::FindFetchConverter(uint16_t dbType, int32_t length,
                                                             int32_t scale,
                                                             uint16_t dataType) const {
    return FFetchConverters->Find(dbType, length, scale, dataType);
}

const TOnDemandConverter* TConverterManager::GetOnDemandConverter(uint16_t sourceType,
                                                                  uint16_t destType) const {
    return FOnDemandConverters->Find(sourceType, destType);
}

// Ends the life of all fetch entries, so pointers obtained from FindFetchConverter must no longer
// be used. The on-demand pairs are kept.
void TConverterManager::ClearFetchConverters() { FFetchConverters->Clear(); }

void TConverterManager::ClearOnDemandConverters() { FOnDemandConverters->Clear(); }

// ---- routine sharing ------------------------------------------------------------------------

TConvertProcedure GetDataConverter(uint16_t sourceType, uint16_t destType) {
    const auto isLob = [](uint16_t t) { return t == dtBlob || t == dtMemo || t == dtWideMemo; };
    // The 8-byte copy serves both directions between dtFloat and dtCurrency.
    if ((sourceType == dtFloat && destType == dtCurrency) ||
        (sourceType == dtCurrency && destType == dtFloat)) {
        // Has to be decided before the replacements below, which would turn both directions into
        // (dtFloat, dtFloat) and ask the family lookup for that pair.
        return &CopyFloat8;
    }
    // Large objects towards each other share one routine. The test precedes the memo rules, which
    // rename only one side at a time.
    if (isLob(sourceType) && isLob(destType)) {
        return &CopyBlobReference;
    }
    // (dtCurrency, dtString) continues as (dtFloat, dtString), while (dtCurrency, dtBCD) keeps its
    // own routine. There is no such exception for dtCurrency as the destination.
    if (sourceType == dtCurrency && destType != dtBCD) {
        sourceType = dtFloat;
    }
    if (destType == dtCurrency) {
        destType = dtFloat;
    }
    // The memo kinds hold bytes like a blob towards the byte kinds, and dtMemo is read
    // like a blob as 8-bit text.
    if ((sourceType == dtMemo || sourceType == dtWideMemo) &&
        (IsByteOrArray(destType) || (sourceType == dtMemo && IsAnsiText(destType)))) {
        sourceType = dtBlob;
    }
    // Mirrors the rule for sources: (dtString, dtMemo) becomes (dtString, dtBlob), but (dtString,
    // dtWideMemo) and (dtWideString, dtMemo) stay as they are, since there the character width
    // differs between the two sides.
    if ((destType == dtMemo || destType == dtWideMemo) &&
        (IsByteOrArray(sourceType) || (destType == dtMemo && IsAnsiText(sourceType)))) {
        destType = dtBlob;
    }
    return FindFamilyConverter(sourceType, destType);
}

}  // namespace halvik
