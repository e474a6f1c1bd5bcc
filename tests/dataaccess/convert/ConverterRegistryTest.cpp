/*
 * Checks the converter registry against a second copy of its table, written here as rows of
 * sources and destinations that are multiplied out into pairs. The expected and registered sets
 * are compared in both directions, then the size routines, the routines shared between pairs and
 * single lookups. The rest exercises the hash dictionaries underneath: hashing, growth, probing
 * past the last slot and duplicate keys. It also covers fetch converters, which are chosen by
 * length and scale bounds, and the status messages. A change to the registered pairs has to be
 * made in the rows here too, together with the literal counts.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {
namespace {

using namespace typecodes;
using TPair = std::pair<uint16_t, uint16_t>;

// ---- the registered pairs, rebuilt here from the registry's table -------------------------

const std::vector<uint16_t> kNumeric = {dtBoolean, dtInt8,   dtUInt8,    dtInt16,    dtUInt16,
                                        dtInt32,   dtUInt32, dtInt64,    dtUInt64,   dtSingle,
                                        dtFloat,   dtCurrency, dtExtended, dtBCD,    dtFMTBCD};
const std::vector<uint16_t> kText = {dtString, dtExtString, dtWideString, dtExtWideString};
// dtByteArray is left out on purpose: several rows take these three without it, and the rows that
// need it add it themselves.
const std::vector<uint16_t> kBytes = {dtBytes, dtVarBytes, dtExtVarBytes};
const std::vector<uint16_t> kDateTime = {dtDate, dtTime, dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset};

// Concatenates the groups in order and does not remove duplicates. The table builders put the
// results into a set or a map, where a repeated pair would do no harm.
std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> groups) {
    std::vector<uint16_t> all;
    for (const auto& g : groups) {
        all.insert(all.end(), g.begin(), g.end());
    }
    return all;
}

// Works on its own copy, so the shared lists stay as they are and calls can be nested to drop
// several codes.
std::vector<uint16_t> Without(std::vector<uint16_t> v, uint16_t code) {
    std::erase(v, code);
    return v;
}

// One row per line of the table: the sources and the destinations each of them has.
struct TPairRow {
    // Every source is combined with every destination of the row.
    std::vector<uint16_t> Sources;
    std::vector<uint16_t> Destinations;  // the source itself is dropped where the row says so
    // Set for the plain numbers, which have no entry to themselves. dtBCD and dtFMTBCD do have
    // one, which is why they get a row of their own.
    bool DropSelf;
};

// Multiplies the rows out into single pairs. The plain numbers give 13 * (23 - 1) = 286 and the
// two decimals 2 * 23 = 46. The date and time rows give 22 + 12 + 11 + 11 = 56, the four text
// kinds 4 * 29 = 116, the memos and the blob 29 + 29 + 30 = 88, the byte kinds 4 * 31 = 124, and
// dtVariant and dtGuid 25 + 7 = 32. Together that is 748, the number the registry test expects.
std::set<TPair> ExpectedPairs() {
    const std::vector<uint16_t> plainNumeric = Without(Without(kNumeric, dtBCD), dtFMTBCD);
    const std::vector<TPairRow> rows = {
        {plainNumeric, Join({kNumeric, kText, kBytes, {dtVariant}}), true},
        {{dtBCD, dtFMTBCD}, Join({kNumeric, kText, kBytes, {dtVariant}}), false},
        {{dtDate, dtTime}, Join({{dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset}, kText, kBytes, {dtVariant}}), false},
        {{dtDateTime}, Join({{dtDate, dtTime, dtSQLTimeStamp, dtSQLTimeStampOffset}, kText, kBytes, {dtVariant}}), false},
        {{dtSQLTimeStamp}, Join({{dtDate, dtTime, dtDateTime, dtSQLTimeStampOffset}, kText, kBytes}), false},
        {{dtSQLTimeStampOffset}, Join({{dtDate, dtTime, dtDateTime, dtSQLTimeStamp}, kText, kBytes}), false},
        {kText, Join({kNumeric, kDateTime, kText, kBytes, {dtVariant, dtGuid}}), false},
        {{dtMemo}, Join({kNumeric, kDateTime, kText, {dtWideMemo}, kBytes, {dtByteArray}}), false},
        {{dtWideMemo}, Join({kNumeric, kDateTime, kText, {dtMemo}, kBytes, {dtByteArray}}), false},
        {{dtBlob}, Join({kNumeric, kDateTime, kText, {dtMemo, dtWideMemo}, kBytes, {dtVariant}}), false},
        {{dtBytes, dtVarBytes, dtByteArray, dtExtVarBytes},
         Join({kNumeric, kDateTime, kText, kBytes, {dtByteArray, dtVariant, dtBlob, dtGuid}}), false},
        {{dtVariant}, Join({kNumeric, {dtDate, dtTime, dtDateTime}, kText, kBytes}), false},
        {{dtGuid}, Join({kText, kBytes}), false},
    };
    std::set<TPair> pairs;
    for (const auto& row : rows) {
        for (uint16_t s : row.Sources) {
            for (uint16_t d : row.Destinations) {
                if (!(row.DropSelf && s == d)) {
                    pairs.insert({s, d});
                }
            }
        }
    }
    return pairs;
}

// Works like a pair row, but gives the routines that turn a source length and scale into those of
// the destination. A null Scale means that the entry has no scale routine.
struct TSizeRow {
    std::vector<uint16_t> Sources;
    std::vector<uint16_t> Destinations;
    TSizeConverter Length;
    TSizeConverter Scale;
};

// Maps a pair to its length and scale routines. A pair that is not in the map is expected to have
// neither, so a new size routine in the registry needs a row here.
std::map<TPair, std::pair<TSizeConverter, TSizeConverter>> ExpectedSizes() {
    using S = TSizeConverters;
    const std::vector<uint16_t> plainNumeric = Without(Without(kNumeric, dtBCD), dtFMTBCD);
    const std::vector<uint16_t> bytesAndArray = Join({kBytes, {dtByteArray}});
    // No pair occurs in two rows, so their order does not matter. The rows that copy the length
    // unchanged among text and byte kinds give 16 + 6 + 8 + 16 = 46 pairs, and the two GUID rows 4
    // * 2 + 1 * 7 = 15.
    const std::vector<TSizeRow> rows = {
        {Join({plainNumeric, kText, bytesAndArray}), {dtBCD, dtFMTBCD}, &S::ZeroSize, &S::ZeroSize},
        {{dtBCD, dtFMTBCD}, {dtBCD, dtFMTBCD}, &S::SameSize, &S::SameSize},
        {kText, kText, &S::SameSize, nullptr},
        {{dtString, dtExtString}, kBytes, &S::SameSize, nullptr},
        {bytesAndArray, {dtString, dtExtString}, &S::SameSize, nullptr},
        {bytesAndArray, bytesAndArray, &S::SameSize, nullptr},
        {{dtWideString, dtExtWideString}, kBytes, &S::CharsToBytes, nullptr},
        {bytesAndArray, {dtWideString, dtExtWideString}, &S::BytesToChars, nullptr},
        {Join({kText, bytesAndArray}), {dtGuid}, &S::GuidTextSize, nullptr},
        {{dtGuid}, Join({kText, kBytes}), &S::GuidTextSize, nullptr},
    };
    std::map<TPair, std::pair<TSizeConverter, TSizeConverter>> sizes;
    for (const auto& row : rows) {
        for (uint16_t s : row.Sources) {
            for (uint16_t d : row.Destinations) {
                sizes[{s, d}] = {row.Length, row.Scale};
            }
        }
    }
    return sizes;
}

// Reads the table slot by slot instead of looking up known pairs, so that entries nobody expects
// are found as well. Empty slots give null and are skipped.
std::set<TPair> RegisteredPairs(const TConverterManager& manager) {
    std::set<TPair> pairs;
    const auto& dictionary = manager.OnDemandConverters();
    for (int32_t slot = 0; slot < dictionary.TableSize(); ++slot) {
        if (const TOnDemandConverter* e = dictionary.EntryAt(slot)) {
            pairs.insert({e->SourceType, e->DestType});
        }
    }
    return pairs;
}

TEST(ConverterRegistry, RegistersExactlyThePairsOfTheTable) {
    const TConverterManager manager;
    const std::set<TPair> expected = ExpectedPairs();
    EXPECT_EQ(expected.size(), 748u);
    const std::set<TPair> registered = RegisteredPairs(manager);
    std::vector<TPair> missing;
    std::vector<TPair> extra;
    // Both ranges must be sorted alike, which iterating a std::set provides. The two calls differ
    // in direction: the first finds pairs that were never registered, the second those that should
    // not be there.
    std::set_difference(expected.begin(), expected.end(), registered.begin(), registered.end(),
                        std::back_inserter(missing));
    std::set_difference(registered.begin(), registered.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "first missing pair " << (missing.empty() ? 0 : missing[0].first) << " -> "
                                 << (missing.empty() ? 0 : missing[0].second);
    EXPECT_TRUE(extra.empty()) << "first extra pair " << (extra.empty() ? 0 : extra[0].first) << " -> "
                               << (extra.empty() ? 0 : extra[0].second);
    // The set above would hide a pair stored twice; the dictionary's own count would not.
    EXPECT_EQ(manager.OnDemandConverters().Count(), 748);
    // 748 entries stay well below half of 4096, so the table has room to spare. The fetch
    // dictionary is given its slots up front but starts without entries.
    EXPECT_EQ(manager.OnDemandConverters().TableSize(), 4096);
    EXPECT_EQ(manager.FetchConverters().TableSize(), 512);
    EXPECT_EQ(manager.FetchConverters().Count(), 0);
}

TEST(ConverterRegistry, SizeRoutinesFollowTheTable) {
    const TConverterManager manager;
    const auto expected = ExpectedSizes();
    size_t withLength = 0;
    for (const TPair& pair : ExpectedPairs()) {
        const TOnDemandConverter* e = manager.GetOnDemandConverter(pair.first, pair.second);
        ASSERT_NE(e, nullptr);
        // Walking all expected pairs, not just those with a size row, also catches a size routine
        // attached where none belongs.
        const auto it = expected.find(pair);
        const TSizeConverter length = it == expected.end() ? nullptr : it->second.first;
        const TSizeConverter scale = it == expected.end() ? nullptr : it->second.second;
        EXPECT_EQ(e->LengthConverter, length) << pair.first << " -> " << pair.second;
        EXPECT_EQ(e->ScaleConverter, scale) << pair.first << " -> " << pair.second;
        withLength += e->LengthConverter != nullptr ? 1 : 0;
    }
    // 42 + 4 + 46 + 6 + 8 + 15 entries carry a length routine.
    EXPECT_EQ(withLength, 121u);
}

// Both directions live in one entry, so a pair registered with just one of them would leave a null
// pointer for whoever converts the other way.
TEST(ConverterRegistry, EveryEntryHasBothRoutines) {
    const TConverterManager manager;
    for (const TPair& pair : ExpectedPairs()) {
        const TOnDemandConverter* e = manager.GetOnDemandConverter(pair.first, pair.second);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->ForwardConverter, nullptr) << pair.first << " -> " << pair.second;
        EXPECT_NE(e->BackwardConverter, nullptr) << pair.first << " -> " << pair.second;
    }
}

// Compares routine addresses to pin which pairs are served by the same code. A change to a shared
// routine therefore affects all the pairs named here.
TEST(ConverterRegistry, SharedRoutines) {
    const TConverterManager manager;
    // The lookup result is used without a null check, so both helpers may be called for registered
    // pairs only. That is why the loop below leaves out dtCurrency and dtFloat, which have no
    // entry to themselves.
    const auto forward = [&](uint16_t s, uint16_t d) { return manager.GetOnDemandConverter(s, d)->ForwardConverter; };
    const auto backward = [&](uint16_t s, uint16_t d) { return manager.GetOnDemandConverter(s, d)->BackwardConverter; };
    // dtCurrency is served by the dtFloat routines in both directions...
    for (uint16_t x : Join({Without(Without(kNumeric, dtCurrency), dtFloat), kText, kBytes, {dtVariant}})) {
        if (x != dtBCD) {
            EXPECT_EQ(forward(dtCurrency, x), forward(dtFloat, x)) << x;
        }
        EXPECT_EQ(backward(dtCurrency, x), backward(dtFloat, x)) << x;
    }
    // ...except its own routine towards dtBCD, while writing back into dtCurrency uses the
    // dtFloat one.
    EXPECT_NE(forward(dtCurrency, dtBCD), forward(dtFloat, dtBCD));
    EXPECT_EQ(backward(dtBCD, dtCurrency), forward(dtFloat, dtBCD));
    // Between dtFloat and dtCurrency one routine serves both directions and both entries.
    EXPECT_EQ(forward(dtFloat, dtCurrency), backward(dtFloat, dtCurrency));
    EXPECT_EQ(forward(dtFloat, dtCurrency), forward(dtCurrency, dtFloat));
    // The large objects share the reference copy, and the memos the blob's byte routines.
    EXPECT_EQ(forward(dtBlob, dtMemo), forward(dtMemo, dtWideMemo));
    EXPECT_EQ(forward(dtBlob, dtMemo), backward(dtBlob, dtWideMemo));
    EXPECT_EQ(forward(dtMemo, dtBytes), forward(dtBlob, dtBytes));
    EXPECT_EQ(backward(dtWideMemo, dtVarBytes), backward(dtBlob, dtVarBytes));
    EXPECT_EQ(forward(dtMemo, dtString), forward(dtBlob, dtString));
    EXPECT_EQ(backward(dtMemo, dtExtString), backward(dtBlob, dtExtString));
    // Sharing with the blob holds where the character width matches: dtMemo with the 8-bit kinds.
    // A wide memo read as 8-bit text, or a memo read as wide text, needs a routine of its own.
    EXPECT_NE(forward(dtWideMemo, dtString), forward(dtBlob, dtString));
    EXPECT_NE(forward(dtMemo, dtWideString), forward(dtBlob, dtWideString));
    // One routine both ways between a text kind and itself.
    EXPECT_EQ(forward(dtString, dtString), backward(dtString, dtString));
    EXPECT_EQ(forward(dtByteArray, dtByteArray), backward(dtByteArray, dtByteArray));
    // Writing an integer back into a heap byte array makes a heap buffer, like every other
    // integer type does, never a length word in the slot.
    EXPECT_EQ(backward(dtByteArray, dtInt8), GetDataConverter(dtInt8, dtByteArray));
    EXPECT_NE(backward(dtByteArray, dtInt8), GetDataConverter(dtInt8, dtVarBytes));
}

// Name becomes part of the test's name, so it has to be unique and made of letters and digits.
struct TLookupCase {
    const char* Name;
    uint16_t Source;
    uint16_t Dest;
    bool Registered;
};

// Mostly pairs that look plausible but are absent, next to a few that exist. They show that
// entries are not symmetric: dtBlob to dtString is registered, dtString to dtBlob is not.
const TLookupCase kLookupCases[] = {
    {"DateToTimeAbsent", dtDate, dtTime, false},
    {"DateTimeToDate", dtDateTime, dtDate, true},
    {"StringToBlobAbsent", dtString, dtBlob, false},
    {"BlobToString", dtBlob, dtString, true},
    {"Int16ToItselfAbsent", dtInt16, dtInt16, false},
    {"BcdToItself", dtBCD, dtBCD, true},
    {"TextToByteArrayAbsent", dtString, dtByteArray, false},
    {"ByteKindToMemoAbsent", dtBytes, dtMemo, false},
    {"TimeStampToVariantAbsent", dtSQLTimeStamp, dtVariant, false},
    {"GuidToNumberAbsent", dtGuid, dtInt32, false},
    {"VariantToGuidAbsent", dtVariant, dtGuid, false},
};

class ConverterLookup : public testing::TestWithParam<TLookupCase> {};

TEST_P(ConverterLookup, FindsOnlyRegisteredPairs) {
    // Static, so the registry is built once for all the cases; they only read from it.
    static const TConverterManager manager;
    const auto& c = GetParam();
    EXPECT_EQ(manager.GetOnDemandConverter(c.Source, c.Dest) != nullptr, c.Registered);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConverterLookup, testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ConverterRegistry, SizeRoutineValues) {
    const TConverterManager manager;
    // Ten wide characters take 20 bytes. Going back, 21 bytes hold 10 characters and the odd byte
    // is dropped. The GUID size is 38 whatever length is passed in.
    EXPECT_EQ(manager.GetOnDemandConverter(dtWideString, dtBytes)->LengthConverter(10), 20);
    EXPECT_EQ(manager.GetOnDemandConverter(dtBytes, dtWideString)->LengthConverter(21), 10);
    EXPECT_EQ(manager.GetOnDemandConverter(dtString, dtGuid)->LengthConverter(5), 38);
    // The bits of -2 are 0xFFFFFFFE, and shifted right as unsigned they give 0x7FFFFFFF. A signed
    // shift would give -1.
    EXPECT_EQ(TSizeConverters::BytesToChars(-2), 0x7FFFFFFF);  // an unsigned shift
}

// ---- dictionaries ------------------------------------------------------------------------------

TEST(ConverterDictionary, HashOfThePairs) {
    EXPECT_EQ(HashPair(0, 0), 43u);  // hashes to 42, stored plus one
    const uint32_t h = HashPair(dtString, dtInt32);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(h & 0x80000000u, 0u);
    const uint32_t a = 1, b = 9;
    // Worked through for 1 and 9: 8 ^ 72 ^ 64 is 0, then 4608 ^ 4096 is 512, and plus one makes
    // 513. The mask keeps the top bit clear. For (0, 0) this formula would give 1, so the 43
    // expected above shows that a zero mix is handled separately.
    EXPECT_EQ(h, (((a ^ b) ^ (b << 3) ^ (a << 6) ^ (b << 9) ^ (a << 12)) + 1) & 0x7FFFFFFFu);
}

struct TCapacityCase {
    int32_t Capacity;
    int32_t TableSize;
};

TEST(ConverterDictionary, CapacityGivesTableSize) {
    // Table sizes are powers of two, at least 4 once there is a table, and a capacity of 0 creates
    // none. The threshold is half the table and can be lower than the capacity asked for: capacity
    // 3 gives 4 slots and a threshold of 2.
    const TCapacityCase cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 8}, {6, 8}, {7, 16}, {256, 512}, {2048, 4096}};
    for (const auto& c : cases) {
        TOnDemandConverterDictionary d(c.Capacity);
        EXPECT_EQ(d.TableSize(), c.TableSize) << c.Capacity;
        EXPECT_EQ(d.GrowThreshold(), c.TableSize / 2) << c.Capacity;
    }
    EXPECT_THROW(TOnDemandConverterDictionary(-1), EDataTypeMappingError);
}

// Makes an entry with just its key set, which is enough for dictionary tests that never run a
// routine. Ownership passes to the dictionary in Add.
std::unique_ptr<TOnDemandConverter> Entry(uint16_t s, uint16_t d) {
    auto e = std::make_unique<TOnDemandConverter>();
    e->SourceType = s;
    e->DestType = d;
    return e;
}

TEST(ConverterDictionary, GrowsAndKeepsEveryEntry) {
    TOnDemandConverterDictionary d;
    // A dictionary without a table must still answer lookups: Find gives null and IndexOf gives
    // INT32_MIN. The first Add then creates the smallest table, 4 slots.
    EXPECT_EQ(d.Find(1, 2), nullptr);
    EXPECT_EQ(d.IndexOf(1, 2), INT32_MIN);
    d.Add(Entry(1, 2));
    EXPECT_EQ(d.TableSize(), 4);
    std::vector<TPair> added = {{1, 2}};
    // Adds 39 * 4 = 156 entries to the first one, which forces several growths. The destinations
    // 3, 8, 13 and 18 never repeat the pair (1, 2).
    for (uint16_t s = 1; s < 40; ++s) {
        for (uint16_t t = 3; t < 20; t += 5) {
            d.Add(Entry(s, t));
            added.push_back({s, t});
        }
    }
    EXPECT_EQ(d.Count(), static_cast<int32_t>(added.size()));
    EXPECT_LE(d.Count(), d.GrowThreshold());
    // Growing changes the table size and with it the home slots, so every earlier entry has to be
    // found again by its key.
    for (const TPair& p : added) {
        const TOnDemandConverter* e = d.Find(p.first, p.second);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->SourceType, p.first);
        EXPECT_EQ(e->DestType, p.second);
    }
    // A duplicate is refused and the count stays the same. Shrinking below the number of entries
    // is refused too.
    EXPECT_THROW(d.Add(Entry(1, 2)), EDataTypeMappingError);
    EXPECT_EQ(d.Count(), static_cast<int32_t>(added.size()));
    EXPECT_THROW(d.SetCapacity(3), EDataTypeMappingError);
    // Clear drops the table along with the entries, returning to the state of a new dictionary.
    d.Clear();
    EXPECT_EQ(d.TableSize(), 0);
    EXPECT_EQ(d.Find(1, 2), nullptr);
}

// Capacity 256 gives 512 slots and a threshold of 256. The 256th entry still fits without growth
// and the next one doubles the table, after which the older entries must still be found.
TEST(ConverterDictionary, FetchDictionaryDoublesAtItsThreshold) {
    TFetchConverterDictionary d(256);
    for (uint16_t i = 0; i < 256; ++i) {
        auto e = std::make_unique<TFetchConverter>();
        e->DBType = static_cast<uint16_t>(1000 + i);
        e->DataType = dtInt32;
        d.Add(std::move(e));
    }
    EXPECT_EQ(d.TableSize(), 512);
    auto e = std::make_unique<TFetchConverter>();
    e->DBType = 5000;
    e->DataType = dtInt32;
    d.Add(std::move(e));
    EXPECT_EQ(d.TableSize(), 1024);
    for (uint16_t i = 0; i < 256; ++i) {
        EXPECT_NE(d.Find(static_cast<uint16_t>(1000 + i), -1, -1, dtInt32), nullptr);
    }
}

TEST(ConverterDictionary, ProbeWrapsFromTheLastSlot) {
    // Find a pair whose home slot is the last one of a 4-slot table, then a second pair
    // with the same home: it must land in slot 0.
    std::vector<TPair> lastHome;
    for (uint16_t a = 1; a < 200 && lastHome.size() < 2; ++a) {
        // In a table of 4 slots the lowest two bits of the hash are the home slot, so 3 means the
        // last one.
        if ((HashPair(a, 1) & 3u) == 3u) {
            lastHome.push_back({a, 1});
        }
    }
    // Fatal, because the lines below index both elements.
    ASSERT_EQ(lastHome.size(), 2u);
    // Capacity 1 gives 4 slots with a threshold of 2. Both entries fit without a growth, which
    // would change the home slots and spoil the test.
    TOnDemandConverterDictionary d(1);
    d.Add(Entry(lastHome[0].first, lastHome[0].second));
    d.Add(Entry(lastHome[1].first, lastHome[1].second));
    EXPECT_EQ(d.IndexOf(lastHome[0].first, 1), 3);
    EXPECT_EQ(d.IndexOf(lastHome[1].first, 1), 0);
}

TEST(FetchConverters, BoundsChooseTheEntry) {
    TConverterManager manager;
    constexpr uint16_t dbInt = 1056;
    constexpr uint16_t dbNumeric = 1063;
    manager.AddFetchConverter(dbInt, dtInt32);
    // A bound of -1 is open. This entry takes any length at scale 0, and the next takes lengths up
    // to 10 with scale 1 or more.
    manager.AddFetchConverterForRange(dbNumeric, -1, -1, 0, 0, dtFMTBCD, dtInt64, nullptr, nullptr);
    manager.AddFetchConverterForRange(dbNumeric, -1, 10, 1, -1, dtFMTBCD, dtBCD, nullptr, nullptr);
    // An entry added without bounds accepts whatever length and scale are asked for.
    const TFetchConverter* any = manager.FindFetchConverter(dbInt, 77, 3, dtInt32);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->FieldType, dtInt32);
    ASSERT_NE(manager.FindFetchConverter(dbNumeric, 5, 0, dtFMTBCD), nullptr);
    EXPECT_EQ(manager.FindFetchConverter(dbNumeric, 5, 0, dtFMTBCD)->FieldType, dtInt64);
    // A scale of -1 in the request still finds the scale-0 entry.
    EXPECT_EQ(manager.FindFetchConverter(dbNumeric, 5, -1, dtFMTBCD)->FieldType, dtInt64);
    EXPECT_EQ(manager.FindFetchConverter(dbNumeric, 5, 2, dtFMTBCD)->FieldType, dtBCD);
    // Length 20 is above the limit of 10 in the second entry, and scale 2 does not fit the first,
    // so there is no match and no fallback.
    EXPECT_EQ(manager.FindFetchConverter(dbNumeric, 20, 2, dtFMTBCD), nullptr);
    EXPECT_EQ(manager.FindFetchConverter(dbNumeric, 5, 2, dtFloat), nullptr);
    // Same key and bounds again is a duplicate; other bounds are a new entry.
    EXPECT_THROW(manager.AddFetchConverterForRange(dbNumeric, -1, -1, 0, 0, dtFMTBCD, dtInt32, nullptr, nullptr),
                 EDataTypeMappingError);
    // The constructor already registered this pair, and a second registration throws instead of
    // replacing the entry.
    EXPECT_THROW(manager.RegisterConverter(dtInt8, dtInt16, nullptr, nullptr), EDataTypeMappingError);
}

TEST(ConvertStatusMessages, TextsInOrder) {
    EXPECT_EQ(ConvertStatusMessage(csSuccess), "");
    EXPECT_EQ(ConvertStatusMessage(csInvalidNumericValue), "%s is an invalid numeric value");
    // The value goes wherever the template has its %s, at the end here and at the start in the
    // next message.
    EXPECT_EQ(FormatConvertStatus(csStringTruncated, "abc"), "String value is too long: abc");
    EXPECT_EQ(FormatConvertStatus(csInvalidValueScale, "1.23"), "1.23 has invalid scale");
    // A status outside the known ones gives an empty text, the same as success, so an empty
    // message does not prove that a conversion worked.
    EXPECT_EQ(ConvertStatusMessage(static_cast<TConvertStatus>(18)), "");
    EXPECT_EQ(static_cast<int>(csInvalidIntervalValue), 13);
}

}  // namespace
}  // namespace halvik
