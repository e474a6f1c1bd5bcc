/*
 * Converts values to and from raw bytes, copies between arrays and heap blocks, and keeps a
 * growable byte stream. Accesses to the callers' arrays pass through CheckRange before any byte
 * moves, and the bytes move with memcpy or memmove, so offsets need no alignment. The stream
 * methods share FBuffer, FPosition and FLength and keep FPosition <= FLength <= FBuffer.size(),
 * with zeros past FLength. Writing and lengthening go through EnsureCapacity first, which may move
 * the buffer and so ends the validity of spans taken from GetBuffer.
 */
#include "base/MemoryHelpers.h"

#include <bit>
#include <cstdlib>
#include <new>

#include "base/Exceptions.h"

namespace halvik {

namespace {

// For 4 bytes at index 6 of 8 the text reads "BitConverter: 4 bytes at 6 outside 8 bytes".
[[noreturn]] void ThrowRange(const char* what, size_t index, size_t count, size_t size) {
    throw EArgumentOutOfRangeException(std::string(what) + ": " + std::to_string(count) + " bytes at " +
                                       std::to_string(index) + " outside " + std::to_string(size) + " bytes");
}

inline void CheckRange(const char* what, size_t index, size_t count, size_t size) {
    // The test subtracts rather than computing index + count, which could wrap around for huge
    // values and pass. The first half keeps size - index from going below zero. With size 8 and
    // index 6, a count of 2 passes and 4 throws; index 8 passes only with count 0.
    if (index > size || count > size - index) {
        ThrowRange(what, index, count, size);
    }
}

// Copies the object representation, so the result is in host order: an int32_t of 1 gives 01 00 00
// 00 on a little-endian host.
template <typename T>
std::vector<uint8_t> BytesOf(T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

template <typename T>
T ValueAt(std::span<const uint8_t> bytes, size_t startIndex) {
    CheckRange("BitConverter", startIndex, sizeof(T), bytes.size());
    T value;
    // The bytes may start at any address, so they are copied into an aligned local instead of
    // being read through a cast pointer.
    std::memcpy(&value, bytes.data() + startIndex, sizeof(T));
    return value;
}

// Sizes and offsets are in bytes even for word arrays: three 32-bit words count as 12, and offset
// 4 is the second word. Both ranges are checked before the move, so a throw leaves the destination
// unchanged.
void MoveBytes(const void* src, size_t srcSize, size_t srcOffset, void* dst, size_t dstSize, size_t dstOffset,
               size_t count) {
    CheckRange("BlockCopy source", srcOffset, count, srcSize);
    CheckRange("BlockCopy destination", dstOffset, count, dstSize);
    // An empty span may have a null data pointer, which memmove must not be given even for zero
    // bytes.
    if (count != 0) {
        std::memmove(static_cast<uint8_t*>(dst) + dstOffset, static_cast<const uint8_t*>(src) + srcOffset,
                     count);
    }
}

}  // namespace

// The argument's type picks the overload and so the number of bytes: 2 for an int16_t, 8 for a
// double. It has to match the width that is read back later.
std::vector<uint8_t> BitConverter::GetBytes(int16_t value) {
    return BytesOf(value);
}
std::vector<uint8_t> BitConverter::GetBytes(uint16_t value) {
    return BytesOf(value);
}
std::vector<uint8_t> BitConverter::GetBytes(int32_t value) {
    return BytesOf(value);
}
std::vector<uint8_t> BitConverter::GetBytes(uint32_t value) {
    return BytesOf(value);
}
std::vector<uint8_t> BitConverter::GetBytes(int64_t value) {
    return BytesOf(value);
}
std::vector<uint8_t> BitConverter::GetBytes(double value) {
    return BytesOf(value);
}
std::vector<uint8_t> BitConverter::GetBytes(float value) {
    return BytesOf(value);
}

int16_t BitConverter::ToInt16(std::span<const uint8_t> v, size_t i) {
    return ValueAt<int16_t>(v, i);
}
uint16_t BitConverter::ToUInt16(std::span<const uint8_t> v, size_t i) {
    return ValueAt<uint16_t>(v, i);
}
int32_t BitConverter::ToInt32(std::span<const uint8_t> v, size_t i) {
    return ValueAt<int32_t>(v, i);
}
uint32_t BitConverter::ToUInt32(std::span<const uint8_t> v, size_t i) {
    return ValueAt<uint32_t>(v, i);
}
int64_t BitConverter::ToInt64(std::span<const uint8_t> v, size_t i) {
    return ValueAt<int64_t>(v, i);
}
double BitConverter::ToDouble(std::span<const uint8_t> v, size_t i) {
    return ValueAt<double>(v, i);
}
float BitConverter::ToSingle(std::span<const uint8_t> v, size_t i) {
    return ValueAt<float>(v, i);
}

// Keeps the bit pattern rather than converting the number: 1.0 becomes 0x3FF0000000000000, not 1.
int64_t BitConverter::DoubleToInt64Bits(double value) noexcept {
    return std::bit_cast<int64_t>(value);
}
double BitConverter::Int64BitsToDouble(int64_t value) noexcept {
    return std::bit_cast<double>(value);
}
int32_t BitConverter::SingleToInt32Bits(float value) noexcept {
    return std::bit_cast<int32_t>(value);
}
float BitConverter::Int32BitsToSingle(int32_t value) noexcept {
    return std::bit_cast<float>(value);
}

void* Marshal::AllocHGlobal(std::ptrdiff_t size) {
    if (size < 0) {
        throw EArgumentOutOfRangeException("AllocHGlobal: negative size " + std::to_string(size));
    }
    // malloc(0) may return null, which would look like a failed allocation, so an empty request
    // takes one byte.
    void* p = std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

void* Marshal::ReAllocHGlobal(void* p, std::ptrdiff_t size) {
    if (size < 0) {
        throw EArgumentOutOfRangeException("ReAllocHGlobal: negative size " + std::to_string(size));
    }
    // A size of 0 becomes 1 because realloc with 0 may free the block and return null. A null p
    // acts as a fresh allocation. After success only the returned pointer may be used, as the
    // block may have moved.
    void* q = std::realloc(p, size == 0 ? 1 : static_cast<size_t>(size));
    if (!q) {
        throw std::bad_alloc();  // the old block is still valid and still the caller's
    }
    return q;
}

void Marshal::FreeHGlobal(void* p) noexcept {
    std::free(p);
}

std::string Marshal::PtrToStringAnsi(const char* p) {
    return p ? std::string(p) : std::string();
}

// Takes exactly length characters, so zeros inside the text are kept and no terminator is needed.
std::string Marshal::PtrToStringAnsi(const char* p, size_t length) {
    return (p && length) ? std::string(p, length) : std::string();
}

std::u16string Marshal::PtrToStringUni(const char16_t* p) {
    return p ? std::u16string(p) : std::u16string();
}

std::u16string Marshal::PtrToStringUni(const char16_t* p, size_t length) {
    return (p && length) ? std::u16string(p, length) : std::u16string();
}

void Marshal::Copy(std::span<const uint8_t> source, size_t startIndex, void* destination, size_t length) {
    // Returns before the range check, so with length 0 even a startIndex past the end is accepted,
    // unlike in BlockCopy.
    if (length == 0) {
        return;
    }
    CheckRange("Marshal.Copy source", startIndex, length, source.size());
    std::memmove(destination, source.data() + startIndex, length);
}

void Marshal::Copy(const void* source, std::span<uint8_t> destination, size_t startIndex, size_t length) {
    if (length == 0) {
        return;
    }
    CheckRange("Marshal.Copy destination", startIndex, length, destination.size());
    std::memmove(destination.data() + startIndex, source, length);
}

void Buffer::BlockCopy(std::span<const uint8_t> src, size_t srcOffset, std::span<uint8_t> dst,
                       size_t dstOffset, size_t count) {
    MoveBytes(src.data(), src.size_bytes(), srcOffset, dst.data(), dst.size_bytes(), dstOffset, count);
}

void Buffer::BlockCopy(std::span<const uint32_t> src, size_t srcOffset, std::span<uint32_t> dst,
                       size_t dstOffset, size_t count) {
    MoveBytes(src.data(), src.size_bytes(), srcOffset, dst.data(), dst.size_bytes(), dstOffset, count);
}

void Buffer::BlockCopy(std::span<const uint8_t> src, size_t srcOffset, std::span<uint32_t> dst,
                       size_t dstOffset, size_t count) {
    MoveBytes(src.data(), src.size_bytes(), srcOffset, dst.data(), dst.size_bytes(), dstOffset, count);
}

void Buffer::BlockCopy(std::span<const uint32_t> src, size_t srcOffset, std::span<uint8_t> dst,
                       size_t dstOffset, size_t count) {
    MoveBytes(src.data(), src.size_bytes(), srcOffset, dst.data(), dst.size_bytes(), dstOffset, count);
}

uint8_t Buffer::GetByte(std::span<const uint8_t> array, size_t index) {
    // A count of 1 makes index == size fail, since no byte is left there.
    CheckRange("Buffer.GetByte", index, 1, array.size());
    return array[index];
}

void Buffer::SetByte(std::span<uint8_t> array, size_t index, uint8_t value) {
    CheckRange("Buffer.SetByte", index, 1, array.size());
    array[index] = value;
}

// Grows the storage only; FLength stays with the caller. From capacity 16, a need of 17 gives 24
// and a need of 40 gives 40. Added bytes are zeroed, which keeps the rule about bytes past
// FLength.
void MemoryStream::EnsureCapacity(size_t length) {
    const size_t capacity = FBuffer.size();
    if (capacity < length) {
        const size_t grown = capacity + capacity / 2;
        FBuffer.resize(grown < length ? length : grown, 0);
    }
}

void MemoryStream::Write(std::span<const uint8_t> buffer, size_t offset, size_t count) {
    if (count == 0) {
        return;
    }
    CheckRange("MemoryStream.Write", offset, count, buffer.size());
    const size_t end = FPosition + count;
    // The source may be our own buffer: copy it out before a reallocation moves it.
    if (buffer.data() >= FBuffer.data() && buffer.data() < FBuffer.data() + FBuffer.size()) {
        const std::vector<uint8_t> copy(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                                        buffer.begin() + static_cast<std::ptrdiff_t>(offset + count));
        // The copy lies outside FBuffer, so this second call goes straight to the write below.
        Write(copy, 0, count);
        return;
    }
    EnsureCapacity(end);
    std::memcpy(FBuffer.data() + FPosition, buffer.data() + offset, count);
    FPosition = end;
    // Overwriting earlier data keeps the length: with length 10 and position 2, writing 3 bytes
    // moves the position to 5 and leaves 10.
    if (end > FLength) {
        FLength = end;
    }
}

void MemoryStream::WriteByte(uint8_t value) {
    EnsureCapacity(FPosition + 1);
    FBuffer[FPosition++] = value;
    if (FPosition > FLength) {
        FLength = FPosition;
    }
}

size_t MemoryStream::Read(std::span<uint8_t> buffer, size_t offset, size_t count) {
    if (count == 0) {
        return 0;
    }
    // The whole requested count must fit the target, even when the stream has fewer bytes left to
    // give.
    CheckRange("MemoryStream.Read", offset, count, buffer.size());
    if (FPosition >= FLength) {
        return 0;
    }
    // With length 10 and position 7, a request for 5 returns 3.
    const size_t n = std::min(count, FLength - FPosition);
    std::memcpy(buffer.data() + offset, FBuffer.data() + FPosition, n);
    FPosition += n;
    return n;
}

uint8_t MemoryStream::ReadByte() {
    if (FPosition >= FLength) {
        throw EShortInputError("MemoryStream.ReadByte at the end of the data (position " +
                               std::to_string(FPosition) + ")");
    }
    return FBuffer[FPosition++];
}

size_t MemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent) {
        target = static_cast<int64_t>(FPosition) + offset;
    } else if (origin == TSeekOrigin::soEnd) {
        // The offset counts backwards from the end: with length 10, an offset of 3 gives 7, while
        // -3 gives 13 and is clamped to 10.
        target = static_cast<int64_t>(FLength) - offset;
    }
    if (target < 0) {
        target = 0;
    }
    if (target > static_cast<int64_t>(FLength)) {
        target = static_cast<int64_t>(FLength);
    }
    FPosition = static_cast<size_t>(target);
    return FPosition;
}

void MemoryStream::SetPosition(size_t value) {
    // Lengthening comes first so that the position never passes FLength. Seek, in contrast, stops
    // at the end.
    if (value > FLength) {
        SetLength(value);
    }
    FPosition = value;
}

// Cutting 10 bytes to 4 with the position at 7 clears bytes 4 to 9 and moves the position to 4.
// The clearing is needed because EnsureCapacity zeroes only newly added storage. The capacity does
// not shrink.
void MemoryStream::SetLength(size_t value) {
    EnsureCapacity(value);
    if (value < FLength) {
        // Bytes beyond the length read as zeros when the stream grows again.
        std::fill(FBuffer.begin() + static_cast<std::ptrdiff_t>(value),
                  FBuffer.begin() + static_cast<std::ptrdiff_t>(FLength), 0);
    }
    FLength = value;
    if (FPosition > FLength) {
        FPosition = FLength;
    }
}

std::vector<uint8_t> MemoryStream::ToArray() const {
    // Ends at FPosition, not FLength, so after a seek to the start the result is empty.
    return std::vector<uint8_t>(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FPosition));
}

void MemoryStream::Clear() noexcept {
    // Swapping with an empty temporary releases the storage, whereas the vector's own clear()
    // would keep its capacity.
    std::vector<uint8_t>().swap(FBuffer);
    FPosition = 0;
    FLength = 0;
}

}  // namespace halvik
