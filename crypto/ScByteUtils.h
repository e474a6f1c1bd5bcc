#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteOrder.h"

namespace halvik {

// Small byte and word helpers of the secure stack. Byte order goes through
// base/ByteOrder.h and MemCompare is the base library's (base/CRFunctions.h); these add
// the operations the crypto code shares. The pointer forms
// do not check bounds (callers pass valid ranges, as in hot loops).

// 32-bit rotation left by n mod 32.
inline uint32_t RotateLeft32(uint32_t value, unsigned n) noexcept {
    return std::rotl(value, static_cast<int>(n & 31));
}

// Reverses the order of the low 4 bits (bit 0 becomes bit 3); higher bits are dropped.
uint8_t ReverseNibbleBits(uint8_t value) noexcept;

inline uint32_t ByteSwap32(uint32_t value) noexcept {
    return __builtin_bswap32(value);
}
inline uint64_t ByteSwap64(uint64_t value) noexcept {
    return __builtin_bswap64(value);
}

// ByteSwap32 / ByteSwap64 of each of count words from src into dst (may be the same).
void ByteSwapArray32(const uint32_t* src, uint32_t* dst, size_t count) noexcept;
void ByteSwapArray64(const uint64_t* src, uint64_t* dst, size_t count) noexcept;

// XORs data into buffer starting at 32-bit word index wordIndex (byte 4 x wordIndex).
// Bytes that would fall past the end of buffer are not written.
void XorWords(std::span<uint8_t> buffer, size_t wordIndex, std::span<const uint8_t> data) noexcept;

// state := seed; for each byte b: state := (state XOR b) x 134775813 + 1 (32-bit), and
// the byte becomes the top 8 bits of state. Returns the final state.
uint32_t MixBytes(uint32_t seed, std::span<uint8_t> buffer) noexcept;

// Word stores and loads at a byte offset, in the names the secure stack uses (TLS record
// sequence numbers, one-time-code counters, key blobs). They check the range and throw
// EArgumentOutOfRangeException when the buffer is too short.
inline void PutIntLE(uint32_t value, std::span<uint8_t> buffer, size_t offset) {
    StoreLE32(buffer.subspan(std::min(offset, buffer.size())), value);
}
inline void PutIntBE(uint32_t value, std::span<uint8_t> buffer, size_t offset) {
    StoreBE32(buffer.subspan(std::min(offset, buffer.size())), value);
}
inline uint32_t GetIntBE(std::span<const uint8_t> buffer, size_t offset) {
    return LoadBE32(buffer.subspan(std::min(offset, buffer.size())));
}
inline void PutInt64BE(uint64_t value, std::span<uint8_t> buffer, size_t offset) {
    StoreBE64(buffer.subspan(std::min(offset, buffer.size())), value);
}
inline uint64_t GetInt64BE(std::span<const uint8_t> buffer, size_t offset) {
    return LoadBE64(buffer.subspan(std::min(offset, buffer.size())));
}

// Reverses the bytes in place.
void ReverseBytes(std::span<uint8_t> bytes) noexcept;

}  // namespace halvik
