#include "dataaccess/storage/StringHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "dataaccess/storage/BlockManager.h"
#include "dataaccess/storage/SharedObject.h"

namespace halvik {
namespace {

struct SizeClassCase {
    int32_t Requested;
    int32_t BufferSize;  // size in the header
    bool Large;
};

// Class k holds k * 8 bytes up to 2000; larger sizes go to the general heap unrounded.
const SizeClassCase kSizeClassCases[] = {
    {1, 8, false},    {8, 8, false},       {9, 16, false},      {17, 24, false},
    {1999, 2000, false}, {2000, 2000, false}, {2001, 2001, true}, {70000, 70000, true},
};

class StringHeapSizes : public testing::TestWithParam<SizeClassCase> {};

TEST_P(StringHeapSizes, ClassAndMark) {
    const auto& c = GetParam();
    TStringHeap heap;
    void* buffer = heap.NewBuf(c.Requested);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(TStringHeap::BufSize(buffer), c.BufferSize);
    EXPECT_EQ(TStringHeap::BufMark(buffer), TStringHeap::OwnedMark);
    EXPECT_EQ(heap.HasLargeBufs(), c.Large);
    EXPECT_EQ(heap.BlockCount(), c.Large ? 0u : 1u);
    std::memset(buffer, 0x5A, static_cast<size_t>(c.Requested));
    heap.DisposeBuf(buffer);
    if (!c.Large) {
        EXPECT_EQ(TStringHeap::BufMark(buffer), TStringHeap::FreeMark);
        // The same class hands the buffer out again.
        EXPECT_EQ(heap.NewBuf(c.Requested), buffer);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StringHeapSizes, testing::ValuesIn(kSizeClassCases),
                         [](const auto& info) { return "Size" + std::to_string(info.param.Requested); });

TEST(StringHeap, NonPositiveSizesGiveNothing) {
    TStringHeap heap;
    EXPECT_EQ(heap.NewBuf(0), nullptr);
    EXPECT_EQ(heap.NewBuf(-5), nullptr);
    EXPECT_TRUE(heap.Empty());
}

TEST(StringHeap, SharedBufferNeedsOneDisposePerOwner) {
    TStringHeap heap;
    void* buffer = heap.NewBuf(32);
    heap.AddRef(buffer);
    heap.AddRef(buffer);
    EXPECT_EQ(TStringHeap::BufMark(buffer), 103);
    heap.DisposeBuf(buffer);
    heap.DisposeBuf(buffer);
    EXPECT_EQ(TStringHeap::BufMark(buffer), 101);
    heap.DisposeBuf(buffer);
    EXPECT_EQ(TStringHeap::BufMark(buffer), 100);
    EXPECT_THROW(heap.DisposeBuf(buffer), Exception);  // "DisposeBuf failed"
    EXPECT_THROW(heap.AddRef(buffer), Exception);      // "AddRefStr failed"
    heap.DisposeBuf(nullptr);
    heap.AddRef(nullptr);
}

// The extra-reference mark stops at its largest value instead of wrapping into the free mark.
TEST(StringHeap, MarkDoesNotWrapIntoFreeMark) {
    TStringHeap heap;
    void* buffer = heap.NewBuf(16);
    for (int i = TStringHeap::OwnedMark; i < TStringHeap::MaxMark; ++i) {
        heap.AddRef(buffer);
    }
    EXPECT_EQ(TStringHeap::BufMark(buffer), TStringHeap::MaxMark);
    EXPECT_THROW(heap.AddRef(buffer), ECRError);
    EXPECT_EQ(TStringHeap::BufMark(buffer), TStringHeap::MaxMark);
    heap.DisposeBuf(buffer);
    EXPECT_EQ(TStringHeap::BufMark(buffer), TStringHeap::MaxMark - 1);
}

TEST(StringHeap, BlockCarvingAndRemainders) {
    TStringHeap heap;
    // Eight buffers of 2000 bytes (2006 with header) fit in 16376 bytes; 328 bytes remain.
    std::vector<void*> buffers;
    for (int i = 0; i < 8; ++i) {
        buffers.push_back(heap.NewBuf(2000));
    }
    EXPECT_EQ(heap.BlockCount(), 1u);
    EXPECT_EQ(heap.FreeSpace(), 16376 - 8 * 2006);
    // The ninth does not fit: the 328-byte rest becomes a free buffer of class 40 (320 bytes).
    void* ninth = heap.NewBuf(2000);
    EXPECT_EQ(heap.BlockCount(), 2u);
    void* rest = heap.NewBuf(320);
    EXPECT_EQ(TStringHeap::BufSize(rest), 320);
    EXPECT_EQ(heap.BlockCount(), 2u);
    EXPECT_NE(rest, ninth);
    // Buffers do not overlap: fill each with its own byte and check all.
    buffers.push_back(ninth);
    for (size_t i = 0; i < buffers.size(); ++i) {
        std::memset(buffers[i], static_cast<int>(i + 1), 2000);
    }
    std::memset(rest, 0x77, 320);
    for (size_t i = 0; i < buffers.size(); ++i) {
        const auto* bytes = static_cast<const uint8_t*>(buffers[i]);
        EXPECT_EQ(bytes[0], i + 1);
        EXPECT_EQ(bytes[1999], i + 1);
    }
}

TEST(StringHeap, SmallRemainderGoesToLastBuffer) {
    TStringHeap heap;
    // 16376 = 8 * 2006 + 328; after 8 buffers 328 remain; a 320-byte request leaves 2 bytes,
    // too small for any buffer, so the buffer keeps its size and a new block starts at once.
    for (int i = 0; i < 8; ++i) {
        heap.NewBuf(2000);
    }
    void* buffer = heap.NewBuf(320);
    EXPECT_EQ(TStringHeap::BufSize(buffer), 320);
    EXPECT_EQ(heap.BlockCount(), 2u);
    EXPECT_EQ(heap.FreeSpace(), TStringHeap::BlockDataSize);
}

TEST(StringHeap, ClearEmptiesAndStartsFresh) {
    TStringHeap heap;
    heap.Clear();  // empty: nothing to do
    void* buffer = heap.NewBuf(100);
    heap.DisposeBuf(buffer);
    void* large = heap.NewBuf(5000);
    heap.Clear();
    EXPECT_TRUE(heap.Empty());
    EXPECT_FALSE(heap.HasLargeBufs());
    EXPECT_EQ(heap.BlockCount(), 0u);
    heap.NewBuf(100);
    EXPECT_EQ(heap.BlockCount(), 1u);
    heap.DisposeBuf(large);  // large buffers outlive Clear and are given back by their owner
}

TEST(StringHeap, TextCopies) {
    TStringHeap heap;
    char* text = heap.AllocStr("hello", -1);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(heap.AllocStr(nullptr, 3), nullptr);
    int32_t len = 4;
    char* trimmed = heap.AllocTrimmedStr("ab  ", len);
    EXPECT_EQ(len, 2);
    EXPECT_STREQ(trimmed, "ab");
    len = 4;
    EXPECT_STREQ(heap.AllocTrimmedStr("    ", len), "");
    EXPECT_EQ(len, 0);
    char16_t* wide = heap.AllocWideStr(u"wide", -1);
    EXPECT_EQ(std::u16string(wide), u"wide");
    EXPECT_EQ(TStringHeap::BufSize(wide), 16);  // 2 * 4 + 2 rounded to class 2
    len = 5;
    char16_t* wideTrimmed = heap.AllocTrimmedWideStr(u"xy \0 ", len);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(std::u16string(wideTrimmed), u"xy");
}

class CountedObject : public TSharedObject {
public:
    explicit CountedObject(int* destroyed) : FDestroyed(destroyed) {}
    const char* ClassName() const noexcept override { return "CountedObject"; }

protected:
    ~CountedObject() override { ++*FDestroyed; }

private:
    int* FDestroyed;
};

TEST(SharedObject, CountsAndDestroysAtLastRelease) {
    int destroyed = 0;
    auto* object = new CountedObject(&destroyed);
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(object->GetHandle(), static_cast<void*>(static_cast<TSharedObject*>(object)));
    EXPECT_EQ(object->GetHandle(), object->GetHandle());
    EXPECT_EQ(TSharedObject::FromHandle(object->GetHandle()), object);
    object->AddRef();
    object->Release();
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(destroyed, 0);
    TSharedObject::Free(object);
    EXPECT_EQ(destroyed, 1);
    TSharedObject::Free(nullptr);
}

TEST(SharedObject, RefPtrHoldsAndReleases) {
    int destroyed = 0;
    {
        auto first = MakeShared<CountedObject>(&destroyed);
        EXPECT_EQ(first->RefCount(), 1);
        RefPtr<CountedObject> second = first;
        EXPECT_EQ(first->RefCount(), 2);
        RefPtr<CountedObject> third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(first->RefCount(), 2);
        third.Reset();
        EXPECT_EQ(first->RefCount(), 1);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(BlockManager, ItemsComeFromBlocksOf25AndBlocksGoBack) {
    TBlockManager manager;
    manager.RecordSize = 13;
    std::vector<TItemHeader*> items;
    for (int i = 0; i < 26; ++i) {
        TItemHeader* item = manager.AllocItem();
        EXPECT_EQ(item->Mark, ItemUsedMark);
        std::memset(TBlockManager::GetRecordPtr(item), i, 13);
        items.push_back(item);
    }
    // The last slot of a fresh block is handed out first.
    EXPECT_EQ(items[1], reinterpret_cast<TItemHeader*>(reinterpret_cast<uint8_t*>(items[0]) - (13 + 44)));
    EXPECT_EQ(items[0]->Block->ItemCount, 25);
    EXPECT_EQ(items[0]->Block->UsedItems, 25);
    EXPECT_EQ(items[25]->Block->UsedItems, 1);
    EXPECT_NE(items[0]->Block, items[25]->Block);
    EXPECT_TRUE(manager.IsLiveItem(items[25]));
    // Freeing the only item of the second block frees that block.
    TItemHeader* lone = items[25];
    manager.FreeItem(lone);
    EXPECT_FALSE(manager.IsLiveItem(lone));  // answered without reading the freed block
    EXPECT_EQ(manager.FirstBlock(), items[0]->Block);
    EXPECT_EQ(manager.FirstBlock()->NextBlock, nullptr);
    manager.FreeItem(items[3]);
    EXPECT_FALSE(manager.IsLiveItem(items[3]));
    EXPECT_EQ(manager.AllocItem(), items[3]);  // the free list hands it back first
    EXPECT_FALSE(manager.IsLiveItem(reinterpret_cast<TItemHeader*>(reinterpret_cast<uint8_t*>(items[4]) + 1)));
    manager.FreeItem(items[3]);
    EXPECT_THROW(manager.FreeItem(items[3]), Exception);  // a double release is caught by the mark
}

TEST(BlockManager, FreedOrReallocatedBlocksLeaveTheFreeList) {
    // A slot released to the free list belongs to its block: freeing or re-allocating the
    // block must take it off the list, or the next item would come from freed memory.
    for (bool realloc : {false, true}) {
        TBlockManager manager;
        manager.RecordSize = 16;
        TItemHeader* first = manager.AllocItem();
        TItemHeader* second = manager.AllocItem();
        TBlockHeader* block = first->Block;
        manager.FreeItem(second);
        ASSERT_NE(manager.FirstFree(), nullptr);
        if (realloc) {
            manager.ReAllocBlock(block, 10);
        } else {
            manager.FreeBlock(block, false);
        }
        for (TItemHeader* item = manager.FirstFree(); item != nullptr; item = item->Next) {
            EXPECT_TRUE(false) << "a slot of the old block is still on the free list";
        }
        TItemHeader* fresh = manager.AllocItem();  // from a new block (ASan: no freed memory)
        EXPECT_TRUE(manager.IsLiveItem(fresh));
    }
}

// A store opened and closed per statement takes no heap call per statement: the block freed
// last comes back, zeroed, for the next block of its size, and is no live block meanwhile.
TEST(BlockManager, TheBlockFreedLastServesTheNextOfItsSize) {
    TBlockManager manager;
    manager.RecordSize = 16;
    TBlockHeader* block = manager.AllocBlock(10, false);
    TItemHeader* slot = manager.ItemAt(block, 3);
    slot->Block = block;
    slot->Mark = ItemUsedMark;
    std::memset(TBlockManager::GetRecordPtr(slot), 0x5A, 16);
    ASSERT_TRUE(manager.IsLiveItem(slot));
    manager.FreeBlock(block, false);
    EXPECT_FALSE(manager.IsLiveItem(slot));
    EXPECT_EQ(manager.FirstBlock(), nullptr);
    TBlockHeader* again = manager.AllocBlock(10, false);
    EXPECT_EQ(again, block);
    const auto* bytes = reinterpret_cast<const uint8_t*>(again) + sizeof(TBlockHeader);
    EXPECT_TRUE(std::all_of(bytes, bytes + 10 * manager.SlotSize(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(again->ItemCount, 10);
    EXPECT_EQ(manager.FirstBlock(), again);
    TBlockHeader* other = manager.AllocBlock(11, false);  // another size: a block of its own
    EXPECT_NE(other, again);
    manager.FreeAllBlocks();
    TBlockHeader* alone = manager.AllocBlock(10, true);  // standalone: the caller frees it
    EXPECT_EQ(alone->ItemCount, 10);
    manager.FreeBlock(alone, true);
}

// A block's unused slots pushed at once leave the free list as pushing them one by one does.
TEST(BlockManager, FreeSlotsPushedAtOnceAsOneByOne) {
    const auto walk = [](TBlockManager& manager, TBlockHeader* block) {
        std::vector<std::string> seen;
        for (TItemHeader* item = manager.FirstFree(); item != nullptr; item = item->Next) {
            const auto index = [&](const TItemHeader* at) {
                return at == nullptr
                           ? std::string("-")
                           : std::to_string((reinterpret_cast<const uint8_t*>(at) -
                                             reinterpret_cast<const uint8_t*>(block) - sizeof(TBlockHeader)) /
                                            manager.SlotSize());
            };
            seen.push_back(index(item) + "<" + index(item->Prev) + " " + std::to_string(item->Mark) + " " +
                           std::to_string(item->Block == block) + std::to_string(item->Rollback == nullptr) +
                           std::to_string(static_cast<int>(item->Status)) +
                           std::to_string(static_cast<int>(item->UpdateAction)));
        }
        return seen;
    };
    for (size_t first : {0, 4, 9, 10}) {
        TBlockManager one;
        TBlockManager all;
        one.RecordSize = all.RecordSize = 8;
        TBlockHeader* oneBlock = one.AllocBlock(10, false);
        TBlockHeader* allBlock = all.AllocBlock(10, false);
        // A slot already on each free list, below the pushed ones.
        one.PushFreeItem(one.ItemAt(oneBlock, 0));
        all.PushFreeItem(all.ItemAt(allBlock, 0));
        for (size_t i = std::max<size_t>(first, 1); i < 10; ++i) {
            TItemHeader* item = one.ItemAt(oneBlock, i);
            item->Block = oneBlock;
            item->Rollback = nullptr;
            item->Status = TItemStatus::isUnmodified;
            item->UpdateAction = TUpdateRecAction::urNone;
            one.PushFreeItem(item);
        }
        all.PushFreeSlots(allBlock, std::max<size_t>(first, 1));
        EXPECT_EQ(walk(all, allBlock), walk(one, oneBlock)) << first;
    }
}

TEST(BlockManager, RejectsBlocksPast2GB) {
    TBlockManager manager;
    manager.RecordSize = 100000;
    try {
        manager.AllocBlock(30000, true);
        FAIL() << "oversized block allocated";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Memory can't be allocated for 30000 rows, size of 100000 each");
    }
}

TEST(BlockManager, RandomAllocFreeKeepsRowsIntact) {
    TBlockManager manager;
    manager.RecordSize = 7;
    std::mt19937 rng(125);
    std::vector<std::pair<TItemHeader*, uint8_t>> live;
    for (int step = 0; step < 3000; ++step) {
        if (live.empty() || rng() % 3 != 0) {
            TItemHeader* item = manager.AllocItem();
            const auto tag = static_cast<uint8_t>(rng());
            std::memset(TBlockManager::GetRecordPtr(item), tag, 7);
            live.emplace_back(item, tag);
        } else {
            const size_t index = rng() % live.size();
            manager.FreeItem(live[index].first);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }
    for (const auto& [item, tag] : live) {
        ASSERT_TRUE(manager.IsLiveItem(item));
        for (int i = 0; i < 7; ++i) {
            ASSERT_EQ(TBlockManager::GetRecordPtr(item)[i], tag);
        }
    }
}

}  // namespace
}  // namespace halvik
