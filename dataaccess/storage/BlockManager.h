#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>

namespace halvik {

// Status of an item's row with respect to cached updates.
enum class TItemStatus : uint8_t { isUnmodified = 0, isUpdated = 1, isAppended = 2, isDeleted = 3 };

// Outcome of applying a cached update to an item.
enum class TUpdateRecAction : uint8_t { urFail = 0, urAbort = 1, urSkip = 2, urRetry = 3, urApplied = 4, urNone = 5 };

// Cached filter verdict of an item.
enum class TItemFilterState : uint8_t { fsNotChecked = 0, fsNotOmitted = 1, fsOmitted = 2 };

struct TBlockHeader;

// The packed 44-byte header in front of every row of a record store; the row follows it
// directly. An item keeps its address for as long as it exists.
struct __attribute__((packed)) TItemHeader {
    TBlockHeader* Block;
    TItemHeader* Prev;
    TItemHeader* Next;
    TItemHeader* Rollback;
    TItemStatus Status;
    TUpdateRecAction UpdateAction;
    int32_t Order;
    int32_t SavedOrder;
    uint8_t Mark;
    TItemFilterState FilterState;
};
static_assert(sizeof(TItemHeader) == 44);

using PItemHeader = TItemHeader*;

// A block of item slots: this packed 20-byte header, then ItemCount slots of
// (record size + 44) bytes in address order.
struct __attribute__((packed)) TBlockHeader {
    uint16_t ItemCount;
    uint16_t UsedItems;
    TBlockHeader* PrevBlock;
    TBlockHeader* NextBlock;
};
static_assert(sizeof(TBlockHeader) == 20);

inline constexpr uint8_t ItemFreeMark = 0xDD;
inline constexpr uint8_t ItemUsedMark = 0xEE;
inline constexpr int32_t ItemHeaderSize = sizeof(TItemHeader);

// Hands out items (header plus one row) from blocks of slots with a free list, so that rows
// are created and dropped without a heap call per row. Blocks go back to the heap as soon as
// their last item is freed, but for the last one freed: of at most SpareBlockBytes, it is kept
// for the next block of its size, so that a store filled and emptied per statement takes no
// heap call per statement either. Also answers, without touching freed memory, whether an address
// is an item in use (for bookmarks whose row may have been released).
//
// Owned by one TMemData; takes no lock (the record store is worked on by one thread at a time).
class TBlockManager {
public:
    static constexpr uint16_t DefaultItemCount = 25;
    // The largest block kept for reuse after it is freed.
    static constexpr size_t SpareBlockBytes = 64 * 1024;

    TBlockManager() = default;
    ~TBlockManager();
    TBlockManager(const TBlockManager&) = delete;
    TBlockManager& operator=(const TBlockManager&) = delete;

    int32_t RecordSize = 0;

    // A block of count slots, zeroed (a record's indicators 0: no heap value of its own). A
    // standalone block is not linked into the list. Throws Exception "Memory can't be allocated
    // for %s rows, size of %s each" when the block would exceed 2^31 - 1 bytes.
    TBlockHeader* AllocBlock(uint16_t count, bool standalone);
    // Replaces a linked block by one of count slots (slot contents are not copied). The old
    // block's slots are taken off the free list first.
    TBlockHeader* ReAllocBlock(TBlockHeader* block, uint16_t count);
    // Takes the block's slots off the free list, then frees it.
    void FreeBlock(TBlockHeader* block, bool standalone);
    void FreeAllBlocks();
    // Adds a linked block of DefaultItemCount free slots to the free list.
    void AddFreeBlock();

    // An item with Mark 0xEE and a new serial; Prev and Next are the caller's to set.
    TItemHeader* AllocItem();
    // Gives a slot that becomes an item a serial no earlier item of this manager had, so that
    // a bookmark of a freed row is not taken for the row later put into its slot. Serials
    // live in a table after the block's slots (4 bytes per slot).
    void StampItem(TItemHeader* item) noexcept {
        const uint32_t serial = ++FLastSerial;
        std::memcpy(SerialSlot(item), &serial, sizeof(serial));
    }
    // Stamps the slots [first, first + count) of a block in one pass, as StampItem does each.
    void StampItems(TBlockHeader* block, size_t first, size_t count) noexcept {
        uint8_t* serials = SerialTable(block) + first * sizeof(uint32_t);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t serial = ++FLastSerial;
            std::memcpy(serials + i * sizeof(uint32_t), &serial, sizeof(serial));
        }
    }
    uint32_t ItemSerial(const TItemHeader* item) const noexcept {
        uint32_t serial;
        std::memcpy(&serial, SerialSlot(item), sizeof(serial));
        return serial;
    }
    // Returns an item; frees its block when it was the block's last used item.
    void FreeItem(TItemHeader* item);

    static uint8_t* GetRecordPtr(TItemHeader* item) noexcept {
        return reinterpret_cast<uint8_t*>(item) + ItemHeaderSize;
    }
    void PutRecord(TItemHeader* item, const void* recBuf) const noexcept;
    void GetRecord(TItemHeader* item, void* recBuf) const noexcept;
    void CopyRecord(TItemHeader* source, TItemHeader* dest) const noexcept;

    // True when item is the address of a slot of a live block of this manager and is in use.
    // Reads no memory of freed blocks.
    bool IsLiveItem(const TItemHeader* item) const noexcept;

    TBlockHeader* FirstBlock() const noexcept { return FFirstBlock; }
    TItemHeader* FirstFree() const noexcept { return FFirstFree; }
    // Empties the free list without freeing blocks (the caller frees the blocks).
    void ResetFreeList() noexcept { FFirstFree = nullptr; }

    // For a record set that fills blocks itself: the slot at index of a block; pushing a slot
    // on the free list (marked free, block pointer set, the block's used count unchanged);
    // taking every slot of a block off the free list before the block is reused.
    TItemHeader* ItemAt(TBlockHeader* block, size_t index) const noexcept {
        return Slot(block, SlotSize(), index);
    }
    // Bytes from one slot to the next (header and row).
    size_t SlotSize() const noexcept { return static_cast<size_t>(RecordSize) + ItemHeaderSize; }
    void PushFreeItem(TItemHeader* item) noexcept;
    // PushFreeItem of the slots [first, block->ItemCount) in order, in one pass (the last slot
    // ends on top); each slot also gets its block, no rollback record, and the unmodified
    // status with no update action.
    void PushFreeSlots(TBlockHeader* block, size_t first) noexcept;
    void UnlinkFreeSlots(const TBlockHeader* block) noexcept;

private:
    // The serials of a block's slots, 4 bytes each, after its last slot (unaligned: slots
    // have any size).
    uint8_t* SerialTable(const TBlockHeader* block) const noexcept {
        return reinterpret_cast<uint8_t*>(const_cast<TBlockHeader*>(block)) + sizeof(TBlockHeader) +
               block->ItemCount * SlotSize();
    }
    uint8_t* SerialSlot(const TItemHeader* item) const noexcept {
        auto* block = reinterpret_cast<uint8_t*>(item->Block);
        const size_t index = (reinterpret_cast<const uint8_t*>(item) - block - sizeof(TBlockHeader)) / SlotSize();
        return SerialTable(item->Block) + index * sizeof(uint32_t);
    }
    static TItemHeader* Slot(TBlockHeader* block, size_t slotSize, size_t index) noexcept {
        return reinterpret_cast<TItemHeader*>(reinterpret_cast<uint8_t*>(block) + sizeof(TBlockHeader) +
                                              index * slotSize);
    }
    TBlockHeader* RawAlloc(uint16_t count);
    void RawFree(TBlockHeader* block) noexcept;
    // Unlinks a block from the block list and frees it; its slots are off the free list.
    void UnlinkAndFree(TBlockHeader* block, bool standalone);

    TItemHeader* FFirstFree = nullptr;
    TBlockHeader* FFirstBlock = nullptr;
    uint32_t FLastSerial = 0;
    // Every block this manager holds, by start address, with its byte size: the index that
    // lets IsLiveItem answer without reading freed memory.
    std::map<uintptr_t, size_t> FLiveBlocks;
    // The block freed last, kept for the next of its size (address and byte size, as in
    // FLiveBlocks, whose entry it was); empty: none.
    std::map<uintptr_t, size_t>::node_type FSpare;
};

}  // namespace halvik
