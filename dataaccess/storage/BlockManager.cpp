/*
 * Keeps fixed-size row slots in heap blocks and recycles them through one doubly linked free list
 * that runs across the blocks. AllocItem takes the top slot, adding a block when the list is
 * empty, and FreeItem puts it back or releases the block once its last used slot goes. Raw memory
 * passes through RawAlloc and RawFree, which keep the address index FLiveBlocks in step and hold
 * back one freed block for reuse. Slot addresses are recomputed from RecordSize, so it must not
 * change while blocks exist.
 */
#include "dataaccess/storage/BlockManager.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/Assert.h"
#include "base/Exceptions.h"

namespace halvik {

// FreeAllBlocks may park the last block it releases in FSpare, so the spare is freed after it.
// FSpare owns just a map node; the memory whose address is its key has to be freed by hand.
// Standalone blocks are not on the list and must have been freed by their holder.
TBlockManager::~TBlockManager() {
    FreeAllBlocks();
    if (!FSpare.empty()) {
        std::free(reinterpret_cast<void*>(FSpare.key()));
    }
}

TBlockHeader* TBlockManager::RawAlloc(uint16_t count) {
    // Each slot costs its row, its 44-byte header and a 4-byte serial. With RecordSize 100, 25
    // slots take 25 * (100 + 44 + 4) + 20 = 3720 bytes. The sum is done in 64 bits so that a large
    // row size cannot wrap before the limit is checked.
    const int64_t bytes = static_cast<int64_t>(count) *
                              (static_cast<int64_t>(RecordSize) + ItemHeaderSize + int64_t{sizeof(uint32_t)}) +
                          static_cast<int64_t>(sizeof(TBlockHeader));
    if (bytes > INT32_MAX) {
        throw Exception("Memory can't be allocated for " + std::to_string(count) + " rows, size of " +
                        std::to_string(RecordSize) + " each");
    }
    // Zeroed: a record reader that sets a field NULL reads its indicator first (an owned heap
    // value is released), so a slot never holds bytes nobody wrote.
    if (!FSpare.empty() && FSpare.mapped() == static_cast<size_t>(bytes)) {
        // The spare fits on an exact size match. It still holds old rows, so it is cleared here as
        // calloc would do, and its node moves back into the index without a new allocation.
        auto* block = reinterpret_cast<TBlockHeader*>(FSpare.key());
        std::memset(block, 0, static_cast<size_t>(bytes));
        FLiveBlocks.insert(std::move(FSpare));
        return block;
    }
    auto* block = static_cast<TBlockHeader*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    FLiveBlocks.emplace(reinterpret_cast<uintptr_t>(block), static_cast<size_t>(bytes));
    return block;
}

void TBlockManager::RawFree(TBlockHeader* block) noexcept {
    // The entry leaves the index before the memory is released or parked, so IsLiveItem stops
    // accepting addresses in this block at once.
    auto entry = FLiveBlocks.extract(reinterpret_cast<uintptr_t>(block));
    if (!entry.empty() && entry.mapped() <= SpareBlockBytes) {
        if (!FSpare.empty()) {
            std::free(reinterpret_cast<void*>(FSpare.key()));
        }
        FSpare = std::move(entry);
        return;
    }
    std::free(block);
}

// The slots stay zeroed: their marks are neither free nor used and their Block pointers are null,
// so they must be set up before they act as items. A linked block goes to the head of the list.
TBlockHeader* TBlockManager::AllocBlock(uint16_t count, bool standalone) {
    TBlockHeader* block = RawAlloc(count);
    block->ItemCount = count;
    block->UsedItems = 0;
    block->PrevBlock = nullptr;
    block->NextBlock = nullptr;
    if (!standalone) {
        if (FFirstBlock != nullptr) {
            FFirstBlock->PrevBlock = block;
        }
        block->NextBlock = FFirstBlock;
        FFirstBlock = block;
    }
    return block;
}

TBlockHeader* TBlockManager::ReAllocBlock(TBlockHeader* block, uint16_t count) {
    // Must come first: it needs the old block's ItemCount, and the free list must not point into
    // memory that is released below.
    UnlinkFreeSlots(block);
    TBlockHeader* fresh = RawAlloc(count);
    // Copying the header carries over both links. The neighbours and possibly FFirstBlock still
    // point at the old block and are redirected before it is freed.
    std::memcpy(fresh, block, sizeof(TBlockHeader));
    fresh->ItemCount = count;
    fresh->UsedItems = 0;
    if (fresh->PrevBlock != nullptr) {
        fresh->PrevBlock->NextBlock = fresh;
    }
    if (fresh->NextBlock != nullptr) {
        fresh->NextBlock->PrevBlock = fresh;
    }
    if (FFirstBlock == block) {
        FFirstBlock = fresh;
    }
    RawFree(block);
    return fresh;
}

void TBlockManager::FreeBlock(TBlockHeader* block, bool standalone) {
    // A slot of this block left on the free list would hand out freed memory later.
    UnlinkFreeSlots(block);
    UnlinkAndFree(block, standalone);
}

void TBlockManager::UnlinkAndFree(TBlockHeader* block, bool standalone) {
    // A standalone block has null links. Handled as a linked one it would pass for the head, and
    // FFirstBlock would be overwritten with null, losing the list.
    if (!standalone) {
        if (block->PrevBlock != nullptr) {
            block->PrevBlock->NextBlock = block->NextBlock;
        } else {
            FFirstBlock = block->NextBlock;
        }
        if (block->NextBlock != nullptr) {
            block->NextBlock->PrevBlock = block->PrevBlock;
        }
    }
    RawFree(block);
}

void TBlockManager::FreeAllBlocks() {
    while (FFirstBlock != nullptr) {
        // The link is read before RawFree, since the header is gone or parked afterwards.
        TBlockHeader* next = FFirstBlock->NextBlock;
        RawFree(FFirstBlock);
        FFirstBlock = next;
    }
    FFirstFree = nullptr;
}

void TBlockManager::AddFreeBlock() {
    TBlockHeader* block = AllocBlock(DefaultItemCount, false);
    const size_t slotSize = SlotSize();
    // Each slot is pushed on top of the one before, so slot 24 is handed out first and slot 0
    // last.
    for (size_t i = 0; i < DefaultItemCount; ++i) {
        TItemHeader* item = Slot(block, slotSize, i);
        item->Block = block;
        item->Mark = ItemFreeMark;
        item->Prev = nullptr;
        item->Next = FFirstFree;
        if (FFirstFree != nullptr) {
            FFirstFree->Prev = item;
        }
        FFirstFree = item;
    }
    block->UsedItems = 0;
}

// Apart from the mark, the serial and the block's count, the slot is returned as it was left: a
// recycled one still has its former row bytes, Status and Rollback.
TItemHeader* TBlockManager::AllocItem() {
    if (FFirstFree == nullptr) {
        AddFreeBlock();
    }
    TItemHeader* item = FFirstFree;
    HALVIK_ASSERT(item->Mark == ItemFreeMark, "AllocItem: item is not free");
    item->Mark = ItemUsedMark;
    StampItem(item);
    FFirstFree = item->Next;
    if (FFirstFree != nullptr) {
        FFirstFree->Prev = nullptr;
    }
    item->Block->UsedItems = static_cast<uint16_t>(item->Block->UsedItems + 1);
    return item;
}

void TBlockManager::FreeItem(TItemHeader* item) {
    // Freeing an item twice trips this while its block still exists, because the first call set
    // the free mark.
    HALVIK_ASSERT(item->Mark == ItemUsedMark, "FreeItem: item is not in use");
    item->Mark = ItemFreeMark;
    TBlockHeader* block = item->Block;
    if (block->UsedItems == 1) {
        // The block's other slots all lie on the free list: take them off and free the block.
        const size_t slotSize = SlotSize();
        for (size_t i = 0; i < block->ItemCount; ++i) {
            TItemHeader* slot = Slot(block, slotSize, i);
            if (slot == item) {
                continue;
            }
            HALVIK_ASSERT(slot->Mark == ItemFreeMark, "FreeItem: slot of a freed block is in use");
            if (slot->Prev != nullptr) {
                slot->Prev->Next = slot->Next;
            } else {
                FFirstFree = slot->Next;
            }
            if (slot->Next != nullptr) {
                slot->Next->Prev = slot->Prev;
            }
        }
        // The loop has already taken the other slots off the free list, so this skips the walk
        // over the whole list that FreeBlock would make.
        UnlinkAndFree(block, false);
        return;
    }
    item->Prev = nullptr;
    item->Next = FFirstFree;
    if (FFirstFree != nullptr) {
        FFirstFree->Prev = item;
    }
    FFirstFree = item;
    block->UsedItems = static_cast<uint16_t>(block->UsedItems - 1);
}

// Block is left alone and must already be set, as AllocItem follows it to count the item.
void TBlockManager::PushFreeItem(TItemHeader* item) noexcept {
    item->Mark = ItemFreeMark;
    item->Prev = nullptr;
    item->Next = FFirstFree;
    if (FFirstFree != nullptr) {
        FFirstFree->Prev = item;
    }
    FFirstFree = item;
}

void TBlockManager::PushFreeSlots(TBlockHeader* block, size_t first) noexcept {
    const size_t count = block->ItemCount;
    if (first >= count) {
        return;
    }
    const size_t slotSize = SlotSize();
    TItemHeader* below = FFirstFree;
    if (below != nullptr) {
        // The old top will lie directly under the first pushed slot. With ItemCount 25 and first
        // 23, slot 23 points down to the old top, slot 24 points down to slot 23, and slot 24
        // becomes FFirstFree.
        below->Prev = Slot(block, slotSize, first);
    }
    // Slot by slot upwards: each lies on the one before, the next one lies on it.
    uint8_t* slot = reinterpret_cast<uint8_t*>(Slot(block, slotSize, first));
    for (size_t i = first; i < count; ++i, slot += slotSize) {
        auto* item = reinterpret_cast<TItemHeader*>(slot);
        item->Block = block;
        item->Rollback = nullptr;
        item->Status = TItemStatus::isUnmodified;
        item->UpdateAction = TUpdateRecAction::urNone;
        item->Mark = ItemFreeMark;
        item->Next = below;
        item->Prev = i + 1 < count ? reinterpret_cast<TItemHeader*>(slot + slotSize) : nullptr;
        below = item;
    }
    FFirstFree = below;
}

void TBlockManager::UnlinkFreeSlots(const TBlockHeader* block) noexcept {
    // Walks the free list rather than the block's slots: the slots of a block that was never
    // initialised hold arbitrary marks, while every free-list entry is a slot we wrote.
    const auto start = reinterpret_cast<uintptr_t>(block);
    // The range ends where the serial table begins. The cost grows with the length of the free
    // list, not with the size of the block.
    const uintptr_t end = start + sizeof(TBlockHeader) + static_cast<size_t>(block->ItemCount) * SlotSize();
    TItemHeader* item = FFirstFree;
    while (item != nullptr) {
        TItemHeader* next = item->Next;
        const auto address = reinterpret_cast<uintptr_t>(item);
        if (address >= start && address < end) {
            if (item->Prev != nullptr) {
                item->Prev->Next = next;
            } else {
                FFirstFree = next;
            }
            if (next != nullptr) {
                next->Prev = item->Prev;
            }
            item->Prev = nullptr;
            item->Next = nullptr;
        }
        item = next;
    }
}

// The row is copied as raw bytes, here and in the two methods below: a pointer inside it is
// duplicated, not what it points to.
void TBlockManager::PutRecord(TItemHeader* item, const void* recBuf) const noexcept {
    std::memcpy(GetRecordPtr(item), recBuf, static_cast<size_t>(RecordSize));
}

void TBlockManager::GetRecord(TItemHeader* item, void* recBuf) const noexcept {
    std::memcpy(recBuf, GetRecordPtr(item), static_cast<size_t>(RecordSize));
}

void TBlockManager::CopyRecord(TItemHeader* source, TItemHeader* dest) const noexcept {
    std::memcpy(GetRecordPtr(dest), GetRecordPtr(source), static_cast<size_t>(RecordSize));
}

bool TBlockManager::IsLiveItem(const TItemHeader* item) const noexcept {
    if (item == nullptr || FLiveBlocks.empty()) {
        return false;
    }
    const auto address = reinterpret_cast<uintptr_t>(item);
    // Finds the first block that starts above the address; the one before it is the sole
    // candidate. The checks up to the alignment test use just the index and arithmetic, so a stale
    // pointer is not followed.
    auto it = FLiveBlocks.upper_bound(address);
    if (it == FLiveBlocks.begin()) {
        return false;
    }
    --it;
    const uintptr_t start = it->first;
    const size_t slotSize = SlotSize();
    if (address < start + sizeof(TBlockHeader) || address + ItemHeaderSize > start + it->second) {
        return false;
    }
    if ((address - start - sizeof(TBlockHeader)) % slotSize != 0) {
        return false;
    }
    // The serial table follows the slots; an address inside it is no item.
    const auto* block = reinterpret_cast<const TBlockHeader*>(start);
    // With 25 slots of 144 bytes the table starts at offset 20 + 3600 = 3620. That offset passes
    // the alignment test, and 3620 + 44 still lies within the 3720-byte block, so this test is
    // what rejects it.
    if (address + ItemHeaderSize > start + sizeof(TBlockHeader) + block->ItemCount * slotSize) {
        return false;
    }
    // A slot that was freed and handed out again passes too; telling the two rows apart takes a
    // comparison of ItemSerial.
    return item->Mark == ItemUsedMark && item->Block == reinterpret_cast<const TBlockHeader*>(start);
}

}  // namespace halvik
