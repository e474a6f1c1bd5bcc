#pragma once

// Bounds-checked reading and appending writing of wire data.
//
// TByteReader walks a span it does not own: the caller keeps the bytes alive while the reader
// (and every span ReadBytes handed out) is in use. Integer reads use the byte order fixed at
// construction (a protocol that negotiates its order sets it once, at login), or the order
// named in the call (ReadUInt32BE). Every read checks the remaining length first and throws
// EShortInputError naming what was expected, the offset and the bytes left; a failed read
// leaves the position unchanged. Not thread-safe: one reader per thread.
//
// TByteWriter appends to a std::vector<uint8_t> owned by the caller (so packet buffers can be
// reused without allocating) and patches fields written earlier, such as a length known only
// once the body is written. Patches are checked against the bytes written so far.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/ByteOrder.h"

namespace halvik {

enum class TByteOrder : uint8_t { boLittleEndian, boBigEndian };

class TByteReader {
public:
    explicit TByteReader(std::span<const uint8_t> data,
                         TByteOrder order = TByteOrder::boLittleEndian) noexcept
        : FData(data), FOrder(order) {}

    TByteOrder Order() const noexcept { return FOrder; }
    void SetOrder(TByteOrder order) noexcept { FOrder = order; }

    size_t Position() const noexcept { return FPosition; }
    size_t Size() const noexcept { return FData.size(); }
    size_t Remaining() const noexcept { return FData.size() - FPosition; }
    bool AtEnd() const noexcept { return FPosition == FData.size(); }

    // Moves to an absolute offset; an offset beyond the end throws EShortInputError.
    void Seek(size_t position);
    // Skips n bytes; throws EShortInputError when fewer remain.
    void Skip(size_t n) { Take(n, "bytes to skip"); }

    uint8_t ReadUInt8() { return *Take(1, "UInt8"); }
    int8_t ReadInt8() { return static_cast<int8_t>(ReadUInt8()); }
    // The next byte without consuming it.
    uint8_t PeekUInt8() const;

    // In the reader's byte order.
    uint16_t ReadUInt16() { return FOrder == TByteOrder::boBigEndian ? ReadUInt16BE() : ReadUInt16LE(); }
    uint32_t ReadUInt32() { return FOrder == TByteOrder::boBigEndian ? ReadUInt32BE() : ReadUInt32LE(); }
    uint64_t ReadUInt64() { return FOrder == TByteOrder::boBigEndian ? ReadUInt64BE() : ReadUInt64LE(); }
    int16_t ReadInt16() { return static_cast<int16_t>(ReadUInt16()); }
    int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
    int64_t ReadInt64() { return static_cast<int64_t>(ReadUInt64()); }

    // In the named byte order.
    uint16_t ReadUInt16BE() { return LoadBE16(Take(2, "UInt16")); }
    uint32_t ReadUInt32BE() { return LoadBE32(Take(4, "UInt32")); }
    uint64_t ReadUInt64BE() { return LoadBE64(Take(8, "UInt64")); }
    uint16_t ReadUInt16LE() { return LoadLE16(Take(2, "UInt16")); }
    uint32_t ReadUInt32LE() { return LoadLE32(Take(4, "UInt32")); }
    uint64_t ReadUInt64LE() { return LoadLE64(Take(8, "UInt64")); }

    // The next n bytes as a view into the reader's data (valid while that data lives).
    std::span<const uint8_t> ReadBytes(size_t n) { return {Take(n, "bytes"), n}; }
    // The next n bytes as text (same lifetime as ReadBytes).
    std::string_view ReadChars(size_t n) { return {reinterpret_cast<const char*>(Take(n, "characters")), n}; }
    // Everything not yet read; the reader ends at the end.
    std::span<const uint8_t> ReadRest() noexcept;

private:
    // Returns the address of the next n bytes and advances, or throws naming `what`.
    const uint8_t* Take(size_t n, const char* what) {
        if (n > FData.size() - FPosition) {
            ThrowShort(n, what);
        }
        const uint8_t* p = FData.data() + FPosition;
        FPosition += n;
        return p;
    }
    [[noreturn]] void ThrowShort(size_t n, const char* what) const;

    std::span<const uint8_t> FData;
    size_t FPosition = 0;
    TByteOrder FOrder;
};

class TByteWriter {
public:
    // Appends to `target`, which must outlive the writer; bytes already in it are kept.
    explicit TByteWriter(std::vector<uint8_t>& target, TByteOrder order = TByteOrder::boLittleEndian) noexcept
        : FTarget(target), FOrder(order) {}

    TByteOrder Order() const noexcept { return FOrder; }
    void SetOrder(TByteOrder order) noexcept { FOrder = order; }
    // Bytes in the target (including any it held before the writer was made).
    size_t Size() const noexcept { return FTarget.size(); }

    void WriteUInt8(uint8_t v) { FTarget.push_back(v); }
    void WriteInt8(int8_t v) { WriteUInt8(static_cast<uint8_t>(v)); }

    void WriteUInt16(uint16_t v) { FOrder == TByteOrder::boBigEndian ? WriteUInt16BE(v) : WriteUInt16LE(v); }
    void WriteUInt32(uint32_t v) { FOrder == TByteOrder::boBigEndian ? WriteUInt32BE(v) : WriteUInt32LE(v); }
    void WriteUInt64(uint64_t v) { FOrder == TByteOrder::boBigEndian ? WriteUInt64BE(v) : WriteUInt64LE(v); }
    void WriteInt16(int16_t v) { WriteUInt16(static_cast<uint16_t>(v)); }
    void WriteInt32(int32_t v) { WriteUInt32(static_cast<uint32_t>(v)); }
    void WriteInt64(int64_t v) { WriteUInt64(static_cast<uint64_t>(v)); }

    void WriteUInt16BE(uint16_t v) { StoreBE16(Grow(2), v); }
    void WriteUInt32BE(uint32_t v) { StoreBE32(Grow(4), v); }
    void WriteUInt64BE(uint64_t v) { StoreBE64(Grow(8), v); }
    void WriteUInt16LE(uint16_t v) { StoreLE16(Grow(2), v); }
    void WriteUInt32LE(uint32_t v) { StoreLE32(Grow(4), v); }
    void WriteUInt64LE(uint64_t v) { StoreLE64(Grow(8), v); }

    void WriteBytes(std::span<const uint8_t> bytes);
    void WriteChars(std::string_view text);
    void WriteZeros(size_t n);

    // Patches a field written earlier at `offset` (an offset into the target) in the writer's
    // byte order. Throws EArgumentOutOfRangeException when the field is not wholly written.
    void PatchUInt8(size_t offset, uint8_t v);
    void PatchUInt16(size_t offset, uint16_t v);
    void PatchUInt32(size_t offset, uint32_t v);

    // A length field written now and filled in later: BeginLength writes `width` (1, 2 or 4)
    // zero bytes and returns their offset; EndLength writes the number of bytes appended after
    // the field. Throws EArgumentOutOfRangeException when the length does not fit the width.
    size_t BeginLength(size_t width);
    void EndLength(size_t fieldOffset, size_t width);

private:
    uint8_t* Grow(size_t n) {
        const size_t at = FTarget.size();
        FTarget.resize(at + n);
        return FTarget.data() + at;
    }
    void CheckPatch(size_t offset, size_t width) const;

    std::vector<uint8_t>& FTarget;
    TByteOrder FOrder;
};

}  // namespace halvik
