#pragma once

// Raw memory, byte arrays and a growable byte stream.
//
// BitConverter: values to and from bytes in host order (little endian on every supported
//   host); the array forms check their range. Use base/ByteOrder.h for wire data.
// Marshal: plain heap blocks (row and packet buffers) and unaligned access at a byte offset.
//   Pointer forms do not check: the caller owns the range. The array side of Copy is checked.
// Buffer: byte-offset copies between arrays of bytes or 32-bit words, overlap-safe, checked.
// MemoryStream: a byte buffer written sequentially. Reads and seeks stay within the bytes
//   written (its Length), never the spare capacity.
// All of them throw EArgumentOutOfRangeException for a range outside the memory they are given.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace halvik {

struct BitConverter {
    static constexpr bool IsLittleEndian = true;

    static std::vector<uint8_t> GetBytes(int16_t value);
    static std::vector<uint8_t> GetBytes(uint16_t value);
    static std::vector<uint8_t> GetBytes(int32_t value);
    static std::vector<uint8_t> GetBytes(uint32_t value);
    static std::vector<uint8_t> GetBytes(int64_t value);
    static std::vector<uint8_t> GetBytes(double value);
    static std::vector<uint8_t> GetBytes(float value);

    // The value stored at byte startIndex of value (host order); throws when the bytes are
    // not all inside the span.
    static int16_t ToInt16(std::span<const uint8_t> value, size_t startIndex);
    static uint16_t ToUInt16(std::span<const uint8_t> value, size_t startIndex);
    static int32_t ToInt32(std::span<const uint8_t> value, size_t startIndex);
    static uint32_t ToUInt32(std::span<const uint8_t> value, size_t startIndex);
    static int64_t ToInt64(std::span<const uint8_t> value, size_t startIndex);
    static double ToDouble(std::span<const uint8_t> value, size_t startIndex);
    static float ToSingle(std::span<const uint8_t> value, size_t startIndex);

    static int64_t DoubleToInt64Bits(double value) noexcept;
    static double Int64BitsToDouble(int64_t value) noexcept;
    static int32_t SingleToInt32Bits(float value) noexcept;
    static float Int32BitsToSingle(int32_t value) noexcept;
};

struct Marshal {
    // A block of size bytes from the process heap, not cleared; throws on a negative size or
    // when the heap refuses. Give it back with FreeHGlobal (null is ignored).
    static void* AllocHGlobal(std::ptrdiff_t size);
    static void* ReAllocHGlobal(void* p, std::ptrdiff_t size);
    static void FreeHGlobal(void* p) noexcept;

    template <typename T>
    static T Read(const void* p, std::ptrdiff_t offset = 0) noexcept {
        T value;
        std::memcpy(&value, static_cast<const uint8_t*>(p) + offset, sizeof(T));
        return value;
    }
    template <typename T>
    static void Write(void* p, std::ptrdiff_t offset, T value) noexcept {
        std::memcpy(static_cast<uint8_t*>(p) + offset, &value, sizeof(T));
    }
    static uint8_t ReadByte(const void* p, std::ptrdiff_t offset = 0) noexcept {
        return Read<uint8_t>(p, offset);
    }
    static int16_t ReadInt16(const void* p, std::ptrdiff_t offset = 0) noexcept {
        return Read<int16_t>(p, offset);
    }
    static int32_t ReadInt32(const void* p, std::ptrdiff_t offset = 0) noexcept {
        return Read<int32_t>(p, offset);
    }
    static int64_t ReadInt64(const void* p, std::ptrdiff_t offset = 0) noexcept {
        return Read<int64_t>(p, offset);
    }
    static double ReadDouble(const void* p, std::ptrdiff_t offset = 0) noexcept {
        return Read<double>(p, offset);
    }
    static void* ReadIntPtr(const void* p, std::ptrdiff_t offset = 0) noexcept {
        return Read<void*>(p, offset);
    }
    static void WriteByte(void* p, std::ptrdiff_t offset, uint8_t v) noexcept { Write(p, offset, v); }
    static void WriteInt16(void* p, std::ptrdiff_t offset, int16_t v) noexcept { Write(p, offset, v); }
    static void WriteInt32(void* p, std::ptrdiff_t offset, int32_t v) noexcept { Write(p, offset, v); }
    static void WriteInt64(void* p, std::ptrdiff_t offset, int64_t v) noexcept { Write(p, offset, v); }
    static void WriteDouble(void* p, std::ptrdiff_t offset, double v) noexcept { Write(p, offset, v); }
    static void WriteIntPtr(void* p, std::ptrdiff_t offset, void* v) noexcept { Write(p, offset, v); }

    // Zero-terminated text at p (empty for null), or exactly length characters.
    static std::string PtrToStringAnsi(const char* p);
    static std::string PtrToStringAnsi(const char* p, size_t length);
    static std::u16string PtrToStringUni(const char16_t* p);
    static std::u16string PtrToStringUni(const char16_t* p, size_t length);

    // length bytes between source[startIndex] and the block (nothing for length 0); the array
    // side is checked.
    static void Copy(std::span<const uint8_t> source, size_t startIndex, void* destination, size_t length);
    static void Copy(const void* source, std::span<uint8_t> destination, size_t startIndex, size_t length);
};

struct Buffer {
    // Moves count bytes from byte srcOffset of src to byte dstOffset of dst (overlap-safe).
    static void BlockCopy(std::span<const uint8_t> src, size_t srcOffset, std::span<uint8_t> dst,
                          size_t dstOffset, size_t count);
    static void BlockCopy(std::span<const uint32_t> src, size_t srcOffset, std::span<uint32_t> dst,
                          size_t dstOffset, size_t count);
    static void BlockCopy(std::span<const uint8_t> src, size_t srcOffset, std::span<uint32_t> dst,
                          size_t dstOffset, size_t count);
    static void BlockCopy(std::span<const uint32_t> src, size_t srcOffset, std::span<uint8_t> dst,
                          size_t dstOffset, size_t count);
    static uint8_t GetByte(std::span<const uint8_t> array, size_t index);
    static void SetByte(std::span<uint8_t> array, size_t index, uint8_t value);
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A growable byte buffer written sequentially. Position may be moved past Length with
// SetPosition, which extends Length (the gap reads as zeros). Capacity grows to
// max(C + C / 2, needed). Not thread-safe.
class MemoryStream {
public:
    explicit MemoryStream(size_t capacity = 0) : FBuffer(capacity) {}

    size_t Position() const noexcept { return FPosition; }
    size_t Length() const noexcept { return FLength; }
    size_t Capacity() const noexcept { return FBuffer.size(); }

    // Writes count bytes of buffer from offset at the position, extending Length.
    void Write(std::span<const uint8_t> buffer, size_t offset, size_t count);
    void Write(std::span<const uint8_t> buffer) { Write(buffer, 0, buffer.size()); }
    void WriteByte(uint8_t value);

    // Copies up to count bytes from the position into buffer[offset]; returns the number
    // copied (0 at the end of the data).
    size_t Read(std::span<uint8_t> buffer, size_t offset, size_t count);
    // The byte at the position, advancing; throws EShortInputError at the end of the data.
    uint8_t ReadByte();

    // New position from the start, the current position, or back from the end of the data
    // (Length - offset), clamped to 0..Length; returns it.
    size_t Seek(int64_t offset, TSeekOrigin origin);
    // Moves the position; a position beyond Length extends Length with zeros.
    void SetPosition(size_t value);
    // Grows or cuts the data to value bytes (new bytes are zeros); the position is kept
    // unless it lies beyond the new length.
    void SetLength(size_t value);

    // The first Position bytes (the stream's content up to where it was written or moved).
    std::vector<uint8_t> ToArray() const;
    // The written data itself (Length bytes), valid until the next change.
    std::span<const uint8_t> GetBuffer() const noexcept { return {FBuffer.data(), FLength}; }
    // Frees the buffer and empties the stream.
    void Clear() noexcept;

private:
    void EnsureCapacity(size_t length);

    std::vector<uint8_t> FBuffer;  // size() is the capacity; bytes past FLength are zero
    size_t FPosition = 0;
    size_t FLength = 0;
};

}  // namespace halvik
