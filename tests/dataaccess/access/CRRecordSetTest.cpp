// Opening, executing and fetching blocks of rows into the record store.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "dataaccess/access/CRProps.h"
#include "tests/dataaccess/access/DacTestSupport.h"
#include "tests/support/Sanitizers.h"

#if defined(HALVIK_UNDER_ASAN) || defined(HALVIK_UNDER_TSAN)
// The sanitizer runtimes report every allocation to hooks installed here.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
// Defined only in sanitizer builds. Elsewhere no hook reports allocations, so the counter would
// stay 0 and the check on it is left out.
#define HALVIK_COUNT_ALLOCATIONS 1
#endif

namespace {

// Counts every heap allocation of the process (malloc and operator new alike) while armed,
// to show a fetch path that allocates nothing per row. The sanitizer allocator reports them.
std::atomic<bool> CountAllocations{false};
// Atomic because the hook runs on whichever thread allocates.
std::atomic<int64_t> Allocations{0};

#ifdef HALVIK_COUNT_ALLOCATIONS
// Runs inside the allocator and so must not allocate itself, or it would call itself again.
void OnMalloc(const volatile void*, size_t) {
    // Relaxed order is enough, since the flag and the counter guard no other data.
    if (CountAllocations.load(std::memory_order_relaxed)) {
        Allocations.fetch_add(1, std::memory_order_relaxed);
    }
}
void OnFree(const volatile void*) {}
#endif

}  // namespace

namespace halvik::test {
namespace {

// Returns the record set still closed, so a test can add failures, extra fields or properties
// before it opens it.
std::unique_ptr<FakeRecordSet> MakeRecordSet(int64_t rows, int32_t fetchRows, bool uni, bool withText = false) {
    auto rs = std::make_unique<FakeRecordSet>();
    rs->TotalRows = rows;
    rs->WithText = withText;
    rs->SetProp(propFetchRows, fetchRows);
    rs->SetProp(propUniDirectional, uni);
    rs->SetSQL("SELECT * FROM t");
    return rs;
}

// Walks the record set to the end; answers the row numbers (ID values) in order and checks
// that record numbers follow them.
std::vector<int32_t> ReadAll(FakeRecordSet& rs) {
    std::vector<int32_t> ids;
    // The first call steps from the position before the first row onto row 1, so this walk has to
    // start right after an open.
    for (rs.GetNextRecord(nullptr); !rs.GetEOF(); rs.GetNextRecord(nullptr)) {
        ids.push_back(rs.IdAt(rs.CurrentItem()));
        // The fake numbers its rows from 1, which makes the ID and the record number equal.
        EXPECT_EQ(rs.CurrentItem()->Order, ids.back());
    }
    return ids;
}

struct BoundaryCase {
    const char* Name;
    int64_t Rows;
    bool Uni;
};

class FetchBoundary : public testing::TestWithParam<BoundaryCase> {};

// The block size of the boundary cases. A small number keeps them short, and the row counts below
// lie around its multiples.
constexpr int32_t N = 7;

TEST_P(FetchBoundary, CountsFlagsAndNumbers) {
    const auto& c = GetParam();
    auto rs = MakeRecordSet(c.Rows, N, c.Uni);
    rs->Open();
    // After the open the first block is in the store.
    const int64_t first = std::min<int64_t>(c.Rows, N);
    EXPECT_EQ(rs->GetRecordCount(), first);
    // Only a short block proves the end. After 6 of 7 rows the count is final; after a full block
    // it stays open, even if exactly 7 rows exist.
    EXPECT_EQ(rs->CountComplete(), c.Rows < N);
    if (c.Rows == 0) {
        EXPECT_TRUE(rs->GetBOF());
        EXPECT_TRUE(rs->GetEOF());
        EXPECT_EQ(rs->FirstItem(), nullptr);
    }
    const std::vector<int32_t> ids = ReadAll(*rs);
    ASSERT_EQ(static_cast<int64_t>(ids.size()), c.Rows);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], static_cast<int32_t>(i + 1));
    }
    EXPECT_TRUE(rs->GetEOF());
    // A forward-only set counts every row it has read, though its block holds only the latest
    // ones.
    EXPECT_EQ(rs->GetRecordCount(), c.Rows);
    // Multiples of 7 are exempt, because their last block with rows is full and does not show the
    // end by itself.
    EXPECT_TRUE(rs->CountComplete() || c.Rows % N == 0);
    if (c.Uni) {
        // One block served every read (none is left once the result ended).
        EXPECT_LE(rs->Blocks, static_cast<int>(c.Rows / N) + 1);
    }
    rs->Close();
}

// In both modes the counts are 0, 6, 7, 8 and 14: nothing, just below, at and just above one
// block, and two full blocks.
const BoundaryCase kBoundaryCases[] = {
    {"Empty", 0, false},         {"OneShort", N - 1, false},     {"Exact", N, false},
    {"OneOver", N + 1, false},   {"TwoBlocks", 2 * N, false},    {"UniEmpty", 0, true},
    {"UniOneShort", N - 1, true}, {"UniExact", N, true},         {"UniOneOver", N + 1, true},
    {"UniTwoBlocks", 2 * N, true},
};
INSTANTIATE_TEST_SUITE_P(Blocks, FetchBoundary, testing::ValuesIn(kBoundaryCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CRRecordSetFetch, ExactBlockReadsAnEmptyBlockAndKeepsTheCount) {
    auto rs = MakeRecordSet(N, N, false);
    rs->Open();
    EXPECT_FALSE(rs->CountComplete());
    rs->FetchAll();
    // The first read brought 7 rows and the second none, which is how the end was found.
    EXPECT_EQ(rs->Blocks, 2);
    EXPECT_EQ(rs->GetRecordCount(), N);
    // The empty block was freed: one block holds the rows.
    ASSERT_NE(rs->FirstItem(), nullptr);
    EXPECT_EQ(rs->FirstItem()->Block->NextBlock, nullptr);
}

TEST(CRRecordSetFetch, ForwardOnlyReusesOneBlockWithoutAllocationPerRow) {
    constexpr int64_t Rows = 1'000'000;
    auto rs = MakeRecordSet(Rows, 500, true);
    rs->Open();
    // Remembered so that each later row can be checked to lie in this same block.
    const TBlockHeader* block = rs->FirstItem()->Block;
    int64_t seen = 0;
    int64_t sum = 0;
#ifdef HALVIK_COUNT_ALLOCATIONS
    // The hooks stay installed after this test, so CountAllocations is what switches the counting
    // on and off.
    __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
#endif
    Allocations = 0;
    // Armed only now, because opening the record set has to allocate.
    CountAllocations = true;
    bool sameBlock = true;
    for (rs->GetNextRecord(nullptr); !rs->GetEOF(); rs->GetNextRecord(nullptr)) {
        ++seen;
        sum += rs->IdAt(rs->CurrentItem());
        sameBlock = sameBlock && rs->CurrentItem()->Block == block;
    }
    // Disarmed before the checks, which may allocate themselves.
    CountAllocations = false;
    EXPECT_EQ(seen, Rows);
    // The IDs 1 to 1,000,000 add up to 500,000,500,000. Together with the count this checks the
    // rows without storing them in a vector, whose growth would be counted as allocations.
    EXPECT_EQ(sum, Rows * (Rows + 1) / 2);
    EXPECT_TRUE(sameBlock);
#ifdef HALVIK_COUNT_ALLOCATIONS
    EXPECT_EQ(Allocations.load(), 0);
#endif
    EXPECT_EQ(rs->GetRecordCount(), Rows);
}

struct LargeFetchCase {
    const char* Name;
    int32_t FetchRows;
    bool Uni;
};
class LargeFetchRows : public testing::TestWithParam<LargeFetchCase> {};

TEST_P(LargeFetchRows, ReadEveryRowInBlocksOfAtMost65535) {
    const auto& c = GetParam();
    constexpr int64_t Rows = 140'000;
    auto rs = MakeRecordSet(Rows, c.FetchRows, c.Uni);
    rs->Open();
    // One read delivers min(FetchRows, rows left) rows.
    EXPECT_EQ(rs->GetRecordCount(), std::min<int64_t>(Rows, c.FetchRows));
    // One read may therefore fill several blocks: 65536 rows take 65535 and 1, and all 140,000
    // rows take 65535, 65535 and 8930.
    EXPECT_EQ(rs->LargestBlock, 65535);
    const std::vector<int32_t> ids = ReadAll(*rs);
    ASSERT_EQ(static_cast<int64_t>(ids.size()), Rows);
    EXPECT_EQ(ids.back(), Rows);
    EXPECT_EQ(rs->GetRecordCount(), Rows);
}
const LargeFetchCase kLargeCases[] = {
    {"Block65536", 65536, false},
    {"BlockMax", INT32_MAX, false},
    {"UniBlock65536", 65536, true},
    {"UniBlockMax", INT32_MAX, true},
};
INSTANTIATE_TEST_SUITE_P(Sizes, LargeFetchRows, testing::ValuesIn(kLargeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CRRecordSetFetch, FetchRowsBelowOneIsRefused) {
    FakeRecordSet rs;
    EXPECT_THROW(rs.SetProp(propFetchRows, 0), EArgumentOutOfRangeException);
    // The refused value leaves the earlier setting in force.
    EXPECT_EQ(rs.FetchRows(), 25);
}

TEST(CRRecordSetFetch, FetchAllAndUniDirectionalProperties) {
    FakeRecordSet rs;
    rs.SetProp(propUniDirectional, true);
    rs.SetProp(propFetchAll, true);
    TVariant value;
    rs.GetProp(propFetchAll, value);
    // A forward-only set does not keep its rows, so the request to fetch all reads back as false.
    EXPECT_FALSE(value.AsBoolean());
    rs.SetProp(propUniDirectional, false);
    rs.SetProp(propFetchOption33, true);
    // The result says that the id is known, not that the mode changed: with propFetchOption33 on,
    // FetchAllMode stays false.
    EXPECT_TRUE(rs.SetProp(propFetchAll, true));
    EXPECT_FALSE(rs.FetchAllMode());
    EXPECT_THROW(rs.SetProp(9999, 1), EAssertionFailed);
}

TEST(CRRecordSetFetch, ErrorInSecondBlockKeepsFirstBlockOfScrollableSet) {
    auto rs = MakeRecordSet(3 * N, N, false, true);
    // Blocks count from 1. Open reads the first, so the next FetchNext meets the failure.
    rs->FailAtBlock = 2;
    rs->Open();
    EXPECT_THROW(rs->FetchNext(false), ECRError);
    EXPECT_TRUE(rs->GetEOF());
    EXPECT_EQ(rs->GetRecordCount(), N);
    int32_t expected = 0;
    // Walking the list shows that the failed block left no item behind and that the rows kept
    // their numbers.
    for (TItemHeader* item = rs->FirstItem(); item != nullptr; item = item->Next) {
        EXPECT_EQ(rs->IdAt(item), ++expected);
        EXPECT_EQ(item->Order, expected);
    }
    EXPECT_EQ(expected, N);
    EXPECT_EQ(rs->LastItem()->Next, nullptr);
    rs->Close();
}

TEST(CRRecordSetFetch, ErrorInForwardOnlyAndDirectModeEmptiesTheStore) {
    for (bool direct : {false, true}) {
        auto rs = MakeRecordSet(3 * N, N, true, true);
        rs->FailAtBlock = 2;
        rs->Open();
        // Switched on after the open, so only the failing read runs in this mode.
        rs->DirectFetch = direct;
        EXPECT_THROW(rs->FetchNext(false), ECRError);
        EXPECT_TRUE(rs->GetEOF());
        // The failing read was to replace the rows of the first block, so unlike in a scrollable
        // set there are none left to keep.
        EXPECT_EQ(rs->FirstItem(), nullptr);
        EXPECT_EQ(rs->LastItem(), nullptr);
        rs->Close();  // walks nothing freed (ASan)
        rs->Open();   // and opens again cleanly
        rs->Close();
    }
}

TEST(CRRecordSetFetch, ShortBlockSpareSlotsLeaveTheFreeListWhenTheBlockGoes) {
    // A short block pushes its spare slots on the free list; re-opening frees the block.
    auto rs = MakeRecordSet(N - 2, N, false);
    rs->Open();
    // Five rows in a block of seven leave two spare slots.
    EXPECT_NE(rs->BlockManager().FirstFree(), nullptr);
    rs->Close();
    rs->Open();
    // Delete a row, fetch, then append: every item comes from live memory (ASan).
    rs->GetNextRecord(nullptr);
    rs->DeleteRecord();
    rs->FetchNext(false);
    auto buffer = rs->AllocRecBuf();
    rs->InitRecord(buffer.get());
    rs->AppendRecord(buffer.get());
    // Five rows, one deleted and one appended, make five again; the fetch between them found
    // nothing more.
    EXPECT_EQ(rs->GetRecordCount(), N - 2);
    rs->Close();
}

TEST(CRRecordSetFetch, ForwardOnlyDeleteThenFetchThenAppendStaysClean) {
    auto rs = MakeRecordSet(3 * N, N, true, true);
    rs->Open();
    rs->GetNextRecord(nullptr);
    rs->DeleteRecord();  // a row before the last: unlinked
    // Deleting the current row moves on to the one after it.
    EXPECT_EQ(rs->IdAt(rs->CurrentItem()), 2);
    // Walks to the last row of the block without asking for the next block.
    while (rs->CurrentItem()->Next != nullptr) {
        rs->GetNextRecord(nullptr);
    }
    rs->DeleteRecord();  // the last row: the next block comes in
    ASSERT_NE(rs->CurrentItem(), nullptr);
    // Row 8 is the first row of the second block.
    EXPECT_EQ(rs->IdAt(rs->CurrentItem()), N + 1);
    auto buffer = rs->AllocRecBuf();
    rs->InitRecord(buffer.get());
    rs->AppendRecord(buffer.get());
    std::vector<int32_t> rest;
    for (TItemHeader* item = rs->FirstItem(); item != nullptr; item = item->Next) {
        rest.push_back(rs->IdAt(item));
    }
    // The seven rows of the second block, 8 to 14, and the appended one.
    EXPECT_EQ(rest.size(), static_cast<size_t>(N + 1));
    rs->Close();
}

TEST(CRRecordSetFetch, ReleaseFetchedBlocksKeepsTheCurrentBlock) {
    auto rs = MakeRecordSet(3 * N, N, false, true);
    rs->Open();
    rs->FetchAll();
    rs->SetToBegin();
    // From the beginning, 15 steps lead to row 15, the first of the third block.
    for (int i = 0; i < 2 * N + 1; ++i) {
        rs->GetNextRecord(nullptr);
    }
    TBlockHeader* current = rs->CurrentItem()->Block;
    rs->ReleaseFetchedBlocks();
    EXPECT_EQ(rs->FirstItem()->Block, current);
    // The blocks before it are gone, so the link back to them has to be cut.
    EXPECT_EQ(rs->FirstItem()->Prev, nullptr);
    EXPECT_EQ(rs->IdAt(rs->FirstItem()), 2 * N + 1);
    rs->SetToBegin();
    rs->ReleaseFetchedBlocks();
    // At the beginning there is no current row, so no block is held back.
    EXPECT_EQ(rs->FirstItem(), nullptr);
    rs->Close();
}

TEST(CRRecordSetFetch, CountersSaturateInsteadOfOverflowing) {
    auto rs = MakeRecordSet(3 * N, N, true);
    rs->Open();
    // A result that has already counted the largest 32-bit number of rows.
    rs->FirstItem();
    rs->GetNextRecord(nullptr);
    // New rows are numbered on from the last item, so this preset reaches the limit without
    // reading two billion rows.
    rs->LastItem()->Order = INT32_MAX - 2;
    while (!rs->GetEOF()) {
        rs->GetNextRecord(nullptr);
        if (rs->CurrentItem() != nullptr) {
            // An overflow would turn the number negative.
            EXPECT_GE(rs->CurrentItem()->Order, 1);
        }
    }
    // Reaching the limit must not cut the result short: all 21 rows still arrive.
    EXPECT_EQ(rs->Produced, 3 * N);

    // The record count and the fetched-row count stop at the largest value as well.
    auto counted = MakeRecordSet(3 * N, N, true);
    counted->Open();
    counted->PresetCounts(INT32_MAX - 2, INT32_MAX - 3);
    counted->LastItem()->Order = INT32_MAX - 2;
    int64_t rows = 0;
    int32_t lastOrder = 0;
    for (counted->GetNextRecord(nullptr); !counted->GetEOF(); counted->GetNextRecord(nullptr)) {
        ++rows;
        lastOrder = counted->CurrentItem()->Order;
    }
    EXPECT_EQ(rows, 3 * N);
    // The 14 rows after the first block are numbered INT32_MAX - 1, then INT32_MAX, and all later
    // ones repeat that.
    EXPECT_EQ(lastOrder, INT32_MAX);
    EXPECT_EQ(counted->GetRecordCount(), INT32_MAX);
    EXPECT_EQ(counted->Fetched(), INT32_MAX);
}

TEST(CRRecordSetFetch, CancelOpenFromAnotherThreadStopsFetchAll) {
    // A billion rows in blocks of ten take far too long to read, so only the cancel can end
    // FetchAll in time.
    auto rs = MakeRecordSet(1'000'000'000, 10, false);
    rs->SetProp(propFetchAll, false);
    rs->Open();
    std::atomic<bool> started{false};
    // Set after the open, so started becomes true only when FetchAll is fetching and the cancel
    // meets a running loop.
    rs->OnBeforeFetch = [&](bool&) { started = true; };
    std::thread canceler([&] {
        while (!started) {
            std::this_thread::yield();
        }
        rs->CancelOpen();
    });
    try {
        rs->FetchAll();
        ADD_FAILURE() << "FetchAll ended without the cancel";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Query opening was canceled during data fetching");
    }
    // The thread uses rs and started by reference, so it must end before they do.
    canceler.join();
    EXPECT_TRUE(rs->OpenCanceled());
}

TEST(CRRecordSetFetch, OpenFailureUnpreparesAndResetsTheCursor) {
    auto rs = MakeRecordSet(10, N, false);
    // One failure only, so the second Open below can succeed.
    rs->Command().FailExecutions = 1;
    EXPECT_THROW(rs->Open(), ECRError);
    EXPECT_FALSE(rs->Active());
    EXPECT_EQ(rs->Command().GetCursorState(), TCursorState::csInactive);
    rs->Open();
    // Only the first block of 7 is counted, though 10 rows exist.
    EXPECT_EQ(rs->GetRecordCount(), N);
}


TEST(CRRecordSetFieldState, OneBitPerFieldAfterTheIndicators) {
    // Nine fields: ID and C1..C8, so the bits take two bytes.
    auto plain = MakeRecordSet(3, N, false);
    // The same fields without state bits, to compare the layouts.
    plain->ExtraFields = 8;
    plain->Open();
    auto rs = MakeRecordSet(3, N, false);
    rs->ExtraFields = 8;
    // Set before the open, because the record layout is fixed there.
    rs->SetProp(propFieldStateBits, true);
    TVariant value;
    rs->GetProp(propFieldStateBits, value);
    EXPECT_TRUE(value.AsBoolean());
    rs->Open();
    ASSERT_EQ(rs->FieldDescs().Count(), 9u);
    // The field data comes first, then one indicator byte for each of the nine fields, then the
    // state bits.
    const int32_t stateOffset = rs->DataSize() + 9;
    EXPECT_EQ(rs->DataSize(), plain->DataSize());
    // Nine bits need two bytes, and an odd total is rounded up. With a DataSize of 36, say, the
    // bits start at 45, the record ends at 47 and its size becomes 48.
    EXPECT_EQ(rs->RecordSize(), (stateOffset + 2 + 1) / 2 * 2);  // two state bytes, size even
    EXPECT_GT(rs->RecordSize(), plain->RecordSize());

    const TFieldDesc& id = *rs->FieldDescs()[0];
    const TFieldDesc& last = *rs->FieldDescs()[8];
    // Fetched rows start unchanged.
    for (TItemHeader* item = rs->FirstItem(); item != nullptr; item = item->Next) {
        for (const auto& field : rs->FieldDescs()) {
            EXPECT_FALSE(rs->GetChanged(*field, rs->ItemRow(item))) << field->FName;
        }
    }
    auto buffer = rs->AllocRecBuf();
    rs->InitRecord(buffer.get());
    const int32_t five = 5;
    // Storing a value marks its field as changed; no separate SetChanged is needed.
    rs->PutField(last, buffer.get(), &five, sizeof(five), false, false);
    EXPECT_TRUE(rs->GetChanged(last, buffer.get()));
    EXPECT_FALSE(rs->GetChanged(id, buffer.get()));
    EXPECT_EQ(buffer[static_cast<size_t>(stateOffset)], 0);      // fields 1..8
    EXPECT_EQ(buffer[static_cast<size_t>(stateOffset) + 1], 1);  // field 9: bit 0 of byte 1
    rs->SetChanged(id, buffer.get(), true);
    EXPECT_EQ(buffer[static_cast<size_t>(stateOffset)], 1);
    rs->SetChanged(last, buffer.get(), false);
    EXPECT_FALSE(rs->GetChanged(last, buffer.get()));
    // Preparing the buffer anew also clears the state bits.
    rs->InitRecord(buffer.get());
    EXPECT_FALSE(rs->GetChanged(id, buffer.get()));

    // Without the property nothing is tracked and the layout has no state bytes.
    auto other = plain->AllocRecBuf();
    plain->InitRecord(other.get());
    plain->PutField(*plain->FieldDescs()[0], other.get(), &five, sizeof(five), false, false);
    EXPECT_FALSE(plain->GetChanged(*plain->FieldDescs()[0], other.get()));
}

TEST(CRRecordSetFieldState, AReusedBlockShowsNoChangeOfTheRowsBefore) {
    auto rs = MakeRecordSet(3 * N, N, true);
    rs->SetProp(propFieldStateBits, true);
    rs->Open();
    const TFieldDesc& id = *rs->FieldDescs()[0];
    for (TItemHeader* item = rs->FirstItem(); item != nullptr; item = item->Next) {
        // Marks every row of the first block, so that any bit left over would show in the next
        // rows.
        rs->SetChanged(id, rs->ItemRow(item), true);
    }
    const TBlockHeader* block = rs->FirstItem()->Block;
    ASSERT_TRUE(rs->FetchNext(false));
    ASSERT_EQ(rs->FirstItem()->Block, block);  // the same slots hold the next rows
    for (TItemHeader* item = rs->FirstItem(); item != nullptr; item = item->Next) {
        EXPECT_FALSE(rs->GetChanged(id, rs->ItemRow(item)));
    }
}

TEST(CRRecordSetSharing, SharersFetchFromTwoThreadsOneRowsetAtATime) {
    // The owner and a record set sharing its store read on from two threads; the reads go one
    // after the other, so every row arrives once, in order (ThreadSanitizer watches the store).
    constexpr int64_t Rows = 20'000;
    // Scrollable, so all rows remain for the check at the end; 20,000 rows in blocks of 16 give
    // 1250 reads for the two threads to compete for.
    auto owner = MakeRecordSet(Rows, 16, false, true);
    owner->Open();
    // Declared after the owner and so destroyed before it.
    FakeRecordSet sharer;
    sharer.ShareData(owner.get());
    std::thread other([&] {
        while (sharer.FetchNext(false)) {
        }
    });
    // Each thread goes on until a fetch finds nothing more, whichever of them read the last rows.
    while (owner->FetchNext(false)) {
    }
    // The store may be walked without further care only when the other thread has ended.
    other.join();
    EXPECT_EQ(owner->GetRecordCount(), Rows);
    EXPECT_EQ(sharer.GetRecordCount(), Rows);
    int32_t expected = 0;
    for (TItemHeader* item = owner->FirstItem(); item != nullptr; item = item->Next) {
        ASSERT_EQ(owner->IdAt(item), ++expected);
        ASSERT_EQ(item->Order, expected);
    }
    EXPECT_EQ(expected, Rows);
    // The same address, not just equal contents: both record sets work on one store.
    EXPECT_EQ(sharer.LastItem(), owner->LastItem());
}

}  // namespace
}  // namespace halvik::test
