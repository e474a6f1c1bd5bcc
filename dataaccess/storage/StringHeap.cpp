/*
 * Hands out string buffers that carry a small header with their size and an owner count, the mark.
 * Small requests are rounded up to multiples of 8 bytes and served from a free list per size
 * class, or else carved from the current block; larger ones come from malloc. AddRef and
 * DisposeBuf move the mark atomically without the lock, and only the last owner's DisposeBuf takes
 * it to give the buffer back. Clear drops all blocks at once, so no small buffer may be used after
 * it.
 */
#include "dataaccess/storage/StringHeap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Assert.h"
#include "base/Exceptions.h"

namespace halvik {

namespace {

uint8_t* HeaderOf(const void* buffer) noexcept {
    return static_cast<uint8_t*>(const_cast<void*>(buffer)) - TStringHeap::HeaderSize;
}

// The mark sits at an even address (buffers are carved at even offsets), so it can be changed
// atomically in place.
std::atomic_ref<uint16_t> MarkOf(const void* buffer) noexcept {
    // WriteHeader puts the mark right after the 4-byte size, which makes it the last two bytes
    // before the buffer.
    auto* mark = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(const_cast<void*>(buffer)) - 2);
    return std::atomic_ref<uint16_t>(*mark);
}

// The lock of a heap, held only when thread safety is on.
class TOptionalLock {
public:
    explicit TOptionalLock(std::mutex* lock) : FLock(lock) {
        if (FLock != nullptr) {
            FLock->lock();
        }
    }
    ~TOptionalLock() {
        if (FLock != nullptr) {
            FLock->unlock();
        }
    }
    TOptionalLock(const TOptionalLock&) = delete;
    TOptionalLock& operator=(const TOptionalLock&) = delete;

private:
    std::mutex* FLock;
};

}  // namespace

TStringHeap::TStringHeap() = default;

TStringHeap::~TStringHeap() { Clear(); }

int32_t TStringHeap::BufSize(const void* buffer) noexcept {
    int32_t size;
    std::memcpy(&size, HeaderOf(buffer), sizeof(size));
    return size;
}

uint16_t TStringHeap::BufMark(const void* buffer) noexcept { return MarkOf(buffer).load(std::memory_order_acquire); }

void TStringHeap::WriteHeader(uint8_t* header, int32_t size, uint16_t mark) noexcept {
    std::memcpy(header, &size, sizeof(size));
    std::memcpy(header + 4, &mark, sizeof(mark));
}

void TStringHeap::StartBlock() {
    auto block = std::make_unique<uint8_t[]>(BlockSize);
    uint8_t* previous = FCurrentBlock;
    // FBlocks owns the blocks; the link is only a copy of the previous address, and buffers start
    // after it.
    std::memcpy(block.get(), &previous, sizeof(previous));  // chain to the previous block
    FCurrentBlock = block.get();
    FBlocks.push_back(std::move(block));
    FFreeSpace = BlockDataSize;
}

void* TStringHeap::NewBuf(int32_t size) {
    if (size <= 0) {
        return nullptr;
    }
    TOptionalLock lock(FLock.get());
    return NewBufLocked(size);
}

void* TStringHeap::NewBufLocked(int32_t size) {
    FEmpty = false;
    // Rounds up to units of 8 bytes: 13 gives class 2, a 16-byte buffer. The 64-bit sum keeps a
    // size near the int32_t limit from overflowing.
    const int32_t sizeClass = static_cast<int32_t>((static_cast<int64_t>(size) + 7) / 8);
    if (sizeClass <= SmallSizeClasses) {
        if (uint8_t* buffer = FSmallTab[sizeClass]; buffer != nullptr) {
            // A free buffer keeps the address of the next free one in its first bytes, so taking
            // the head moves that address into the table. Even the smallest class has room for it,
            // and memcpy is used because buffers are not pointer-aligned.
            std::memcpy(&FSmallTab[sizeClass], buffer, sizeof(uint8_t*));
            MarkOf(buffer).store(OwnedMark, std::memory_order_release);
            return buffer;
        }
        size = sizeClass * 8;
        if (FCurrentBlock == nullptr) {
            StartBlock();
        } else if (FFreeSpace < size + HeaderSize) {
            // The rest of the block becomes a free buffer of the largest class that fits.
            const int32_t restClass = (FFreeSpace - HeaderSize) / 8;
            // The free space is always the tail of the block, so its start is found by counting
            // back from the block's end. The rest is at least 14 bytes here, as smaller remainders
            // never outlive the carving below, so restClass is at least 1.
            uint8_t* header = FCurrentBlock + BlockLinkSize + BlockDataSize - FFreeSpace;
            WriteHeader(header, restClass * 8, FreeMark);
            uint8_t* rest = header + HeaderSize;
            std::memcpy(rest, &FSmallTab[restClass], sizeof(uint8_t*));
            FSmallTab[restClass] = rest;
            StartBlock();
        }
        uint8_t* header = FCurrentBlock + BlockLinkSize + BlockDataSize - FFreeSpace;
        FFreeSpace -= size + HeaderSize;
        // 14 is the 6-byte header plus the smallest buffer of 8. With 13 bytes left, extra is 8
        // and a 16-byte buffer grows to 24; with 7 left, extra is 0. The header is written after
        // this step so that it records the grown size, which later selects the free list.
        if (FFreeSpace < 14) {
            // A remainder too small for any buffer goes to this one when it stays small.
            const int32_t extra = FFreeSpace / 8 * 8;
            if (size + extra <= MaxSmallSize) {
                size += extra;
            }
            StartBlock();
        }
        WriteHeader(header, size, OwnedMark);
        return header + HeaderSize;
    }
    auto* header = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + HeaderSize));
    if (header == nullptr) {
        throw std::bad_alloc();
    }
    WriteHeader(header, size, OwnedMark);
    FHasLargeBufs = true;
    return header + HeaderSize;
}

void TStringHeap::DisposeBuf(void* buffer) {
    if (buffer == nullptr) {
        return;
    }
    auto mark = MarkOf(buffer);
    uint16_t current = mark.load(std::memory_order_acquire);
    while (true) {
        // The mark is OwnedMark for one owner and one higher for each further owner, so a lower
        // value means the buffer is not in use.
        HALVIK_ASSERT(current >= OwnedMark, "DisposeBuf failed");
        if (current == OwnedMark) {
            break;
        }
        // A failed exchange reloads current, so the assertion and the last-owner test run again on
        // the fresh value.
        if (mark.compare_exchange_weak(current, static_cast<uint16_t>(current - 1), std::memory_order_acq_rel)) {
            return;  // another owner remains
        }
    }
    TOptionalLock lock(FLock.get());
    DisposeLocked(static_cast<uint8_t*>(buffer));
}

void TStringHeap::DisposeLocked(uint8_t* buffer) {
    const int32_t size = BufSize(buffer);
    // Must round exactly as NewBufLocked does, because the class alone decides whether the buffer
    // joins a free list or goes back to malloc's heap.
    const int32_t sizeClass = static_cast<int32_t>((static_cast<int64_t>(size) + 7) / 8);
    HALVIK_ASSERT(sizeClass != 0, "SmallTab in DisposeBuf failed");
    MarkOf(buffer).store(FreeMark, std::memory_order_release);
    if (sizeClass <= SmallSizeClasses) {
        std::memcpy(buffer, &FSmallTab[sizeClass], sizeof(uint8_t*));
        FSmallTab[sizeClass] = buffer;
    } else {
        std::free(HeaderOf(buffer));
    }
}

void TStringHeap::AddRef(void* buffer) {
    if (buffer == nullptr) {
        return;
    }
    auto mark = MarkOf(buffer);
    uint16_t current = mark.load(std::memory_order_acquire);
    while (true) {
        HALVIK_ASSERT(current >= OwnedMark, "AddRefStr failed");
        // Stops at MaxMark with an error, leaving the count unchanged, instead of counting past
        // it.
        if (current == MaxMark) {
            throw ECRError(0, "Too many references to one string buffer");
        }
        if (mark.compare_exchange_weak(current, static_cast<uint16_t>(current + 1), std::memory_order_acq_rel)) {
            return;
        }
    }
}

char* TStringHeap::AllocStr(const char* text, int32_t len) {
    if (text == nullptr) {
        return nullptr;
    }
    if (len < 0) {
        len = static_cast<int32_t>(std::strlen(text));
    }
    // One byte more for the terminator, so an empty text still gets a buffer of its own rather
    // than null.
    auto* result = static_cast<char*>(NewBuf(len + 1));
    std::memcpy(result, text, static_cast<size_t>(len));
    result[len] = '\0';
    return result;
}

char* TStringHeap::AllocTrimmedStr(const char* text, int32_t& len) {
    if (text == nullptr) {
        return nullptr;
    }
    // Drops trailing spaces and zero characters and passes the shorter length back through len:
    // "ab" with two spaces and len 4 gives 2. A negative len becomes 0 here and is not measured as
    // in AllocStr.
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\0')) {
        --len;
    }
    if (len < 0) {
        len = 0;
    }
    return AllocStr(text, len);
}

char16_t* TStringHeap::AllocWideStr(const char16_t* text, int32_t len) {
    if (text == nullptr) {
        return nullptr;
    }
    if (len < 0) {
        len = 0;
        while (text[len] != 0) {
            ++len;
        }
    }
    // len counts UTF-16 units while NewBuf counts bytes: 3 units need 8 bytes with the terminator.
    auto* result = static_cast<char16_t*>(NewBuf(2 * len + 2));
    std::memcpy(result, text, 2 * static_cast<size_t>(len));
    result[len] = 0;
    return result;
}

char16_t* TStringHeap::AllocTrimmedWideStr(const char16_t* text, int32_t& len) {
    if (text == nullptr) {
        return nullptr;
    }
    while (len > 0 && (text[len - 1] == u' ' || text[len - 1] == 0)) {
        --len;
    }
    if (len < 0) {
        len = 0;
    }
    return AllocWideStr(text, len);
}

void TStringHeap::Clear() {
    TOptionalLock lock(FLock.get());
    if (FEmpty.load(std::memory_order_relaxed)) {
        return;
    }
    // Frees the small buffers whatever their marks say. The free lists must be emptied too, since
    // their entries point into these blocks. Buffers from malloc are not in FBlocks and stay until
    // their own DisposeBuf.
    FBlocks.clear();
    FCurrentBlock = nullptr;
    FFreeSpace = BlockDataSize;
    FSmallTab.fill(nullptr);
    FEmpty = true;
    FHasLargeBufs = false;
}

void TStringHeap::SetThreadSafety(bool value) {
    if (value == ThreadSafety()) {
        return;
    }
    // Creates or destroys the mutex itself, so no other thread may be using the heap during the
    // switch.
    if (value) {
        FLock = std::make_unique<std::mutex>();
    } else {
        FLock.reset();
    }
}

}  // namespace halvik
