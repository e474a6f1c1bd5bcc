#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace halvik {

// The buffers of heap-held strings and bytes of one record set (dtExtString, dtExtWideString,
// dtExtVarBytes values and converter buffers). Small buffers (up to 2000 bytes) are carved
// from 16 KB blocks and reused through per-size free lists; larger ones come from the general
// heap. Every buffer carries a 6-byte header before the address handed out: its size
// (signed 32-bit) and a 16-bit mark, 101 for one owner, 101 + n for n further owners and 100
// for a small buffer lying on a free list. Rows that are byte copies of one another share a
// buffer by raising its mark.
//
// Owned by its TData. One thread works on it at a time unless SetThreadSafety(true) is on,
// which guards NewBuf, DisposeBuf and Clear with FLock; marks are changed atomically either
// way, so AddRef needs no lock.
class TStringHeap {
public:
    static constexpr int32_t BlockSize = 16384;
    static constexpr int32_t BlockLinkSize = 8;
    static constexpr int32_t BlockDataSize = BlockSize - BlockLinkSize;  // 16376
    static constexpr int32_t HeaderSize = 6;
    static constexpr int32_t SmallSizeClasses = 250;                    // class k: k * 8 bytes
    static constexpr int32_t MaxSmallSize = SmallSizeClasses * 8;          // 2000
    static constexpr uint16_t FreeMark = 100;
    static constexpr uint16_t OwnedMark = 101;
    static constexpr uint16_t MaxMark = 0xFFFF;  // 65434 further owners at most

    TStringHeap();
    ~TStringHeap();
    TStringHeap(const TStringHeap&) = delete;
    TStringHeap& operator=(const TStringHeap&) = delete;

    // A buffer of at least size bytes with mark 101; nullptr for size <= 0.
    void* NewBuf(int32_t size);

    // Drops one owner; the last one returns the buffer (small: to its free list; large: to
    // the general heap). nullptr is ignored. A mark below 101 is an assertion failure
    // "DisposeBuf failed".
    void DisposeBuf(void* buffer);

    // Adds one owner. nullptr is ignored. A mark below 101 is an assertion failure
    // "AddRefStr failed"; a buffer already at the largest mark raises ECRError instead of
    // wrapping into the free mark.
    void AddRef(void* buffer);

    // Copies of text: len bytes (negative: up to the 0 byte) and a terminating 0; nullptr for
    // a nullptr text.
    char* AllocStr(const char* text, int32_t len);
    // As AllocStr, with trailing blanks and 0 bytes cut; len receives the kept length.
    char* AllocTrimmedStr(const char* text, int32_t& len);
    // UTF-16 copies; len in characters.
    char16_t* AllocWideStr(const char16_t* text, int32_t len);
    char16_t* AllocTrimmedWideStr(const char16_t* text, int32_t& len);

    // Frees every block and empties the free lists. Buffers above 2000 bytes are not released;
    // their owners dispose of them one by one. Does nothing when empty.
    void Clear();

    void SetThreadSafety(bool value);
    bool ThreadSafety() const noexcept { return FLock != nullptr; }

    // Readable from any thread: another thread may be allocating under the lock.
    bool Empty() const noexcept { return FEmpty.load(std::memory_order_acquire); }
    bool HasLargeBufs() const noexcept { return FHasLargeBufs.load(std::memory_order_acquire); }
    int32_t FreeSpace() const noexcept { return FFreeSpace; }
    size_t BlockCount() const noexcept { return FBlocks.size(); }

    // Header of a buffer handed out by a heap: its size and current mark.
    static int32_t BufSize(const void* buffer) noexcept;
    static uint16_t BufMark(const void* buffer) noexcept;

private:
    void* NewBufLocked(int32_t size);
    void DisposeLocked(uint8_t* buffer);
    void StartBlock();
    static void WriteHeader(uint8_t* header, int32_t size, uint16_t mark) noexcept;

    std::array<uint8_t*, SmallSizeClasses + 1> FSmallTab{};  // free-list heads by class 1..250
    int32_t FFreeSpace = BlockDataSize;
    uint8_t* FCurrentBlock = nullptr;
    std::vector<std::unique_ptr<uint8_t[]>> FBlocks;  // owned string blocks, oldest first
    std::atomic<bool> FEmpty{true};          // written under the lock, read without it
    std::atomic<bool> FHasLargeBufs{false};  // likewise
    std::unique_ptr<std::mutex> FLock;  // guards the free lists and blocks while thread-safe
};

}  // namespace halvik
