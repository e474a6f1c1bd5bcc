#pragma once

// Loads and stores of fixed-width integers in a named byte order.
//
// Every byte-order conversion in the tree goes through these helpers: protocol code never
// infers the order from the host and never casts packet bytes to wider integer pointers.
// Each helper reads or writes exactly sizeof(T) bytes at the given address with memcpy (so
// any alignment is fine) and swaps with the compiler builtins when the host order differs.
// The pointer forms do no bounds check (the caller owns the range, as in a hot loop); the
// span forms check the span's size and throw EArgumentOutOfRangeException when it is short.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace halvik {

namespace byteorder_detail {

inline uint16_t Swap(uint16_t v) {
    return __builtin_bswap16(v);
}
inline uint32_t Swap(uint32_t v) {
    return __builtin_bswap32(v);
}
inline uint64_t Swap(uint64_t v) {
    return __builtin_bswap64(v);
}

template <typename T, std::endian Order>
inline T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (Order != std::endian::native) {
        v = Swap(v);
    }
    return v;
}

template <typename T, std::endian Order>
inline void Store(uint8_t* p, T v) {
    if constexpr (Order != std::endian::native) {
        v = Swap(v);
    }
    std::memcpy(p, &v, sizeof(T));
}

// Throws EArgumentOutOfRangeException; kept out of line so the inline helpers stay small.
[[noreturn]] void ThrowShortSpan(size_t needed, size_t available);

inline void CheckSpan(size_t needed, size_t available) {
    if (available < needed) {
        ThrowShortSpan(needed, available);
    }
}

}  // namespace byteorder_detail

// Unchecked loads: p must address at least 2, 4 or 8 readable bytes.
inline uint16_t LoadBE16(const uint8_t* p) {
    return byteorder_detail::Load<uint16_t, std::endian::big>(p);
}
inline uint32_t LoadBE32(const uint8_t* p) {
    return byteorder_detail::Load<uint32_t, std::endian::big>(p);
}
inline uint64_t LoadBE64(const uint8_t* p) {
    return byteorder_detail::Load<uint64_t, std::endian::big>(p);
}
inline uint16_t LoadLE16(const uint8_t* p) {
    return byteorder_detail::Load<uint16_t, std::endian::little>(p);
}
inline uint32_t LoadLE32(const uint8_t* p) {
    return byteorder_detail::Load<uint32_t, std::endian::little>(p);
}
inline uint64_t LoadLE64(const uint8_t* p) {
    return byteorder_detail::Load<uint64_t, std::endian::little>(p);
}

// Unchecked stores: p must address at least 2, 4 or 8 writable bytes.
inline void StoreBE16(uint8_t* p, uint16_t v) {
    byteorder_detail::Store<uint16_t, std::endian::big>(p, v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
    byteorder_detail::Store<uint32_t, std::endian::big>(p, v);
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
    byteorder_detail::Store<uint64_t, std::endian::big>(p, v);
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
    byteorder_detail::Store<uint16_t, std::endian::little>(p, v);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
    byteorder_detail::Store<uint32_t, std::endian::little>(p, v);
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
    byteorder_detail::Store<uint64_t, std::endian::little>(p, v);
}

// Checked loads from the start of a span; throw EArgumentOutOfRangeException when it is short.
inline uint16_t LoadBE16(std::span<const uint8_t> s) {
    byteorder_detail::CheckSpan(2, s.size());
    return LoadBE16(s.data());
}
inline uint32_t LoadBE32(std::span<const uint8_t> s) {
    byteorder_detail::CheckSpan(4, s.size());
    return LoadBE32(s.data());
}
inline uint64_t LoadBE64(std::span<const uint8_t> s) {
    byteorder_detail::CheckSpan(8, s.size());
    return LoadBE64(s.data());
}
inline uint16_t LoadLE16(std::span<const uint8_t> s) {
    byteorder_detail::CheckSpan(2, s.size());
    return LoadLE16(s.data());
}
inline uint32_t LoadLE32(std::span<const uint8_t> s) {
    byteorder_detail::CheckSpan(4, s.size());
    return LoadLE32(s.data());
}
inline uint64_t LoadLE64(std::span<const uint8_t> s) {
    byteorder_detail::CheckSpan(8, s.size());
    return LoadLE64(s.data());
}

// Checked stores to the start of a span; throw EArgumentOutOfRangeException when it is short.
inline void StoreBE16(std::span<uint8_t> s, uint16_t v) {
    byteorder_detail::CheckSpan(2, s.size());
    StoreBE16(s.data(), v);
}
inline void StoreBE32(std::span<uint8_t> s, uint32_t v) {
    byteorder_detail::CheckSpan(4, s.size());
    StoreBE32(s.data(), v);
}
inline void StoreBE64(std::span<uint8_t> s, uint64_t v) {
    byteorder_detail::CheckSpan(8, s.size());
    StoreBE64(s.data(), v);
}
inline void StoreLE16(std::span<uint8_t> s, uint16_t v) {
    byteorder_detail::CheckSpan(2, s.size());
    StoreLE16(s.data(), v);
}
inline void StoreLE32(std::span<uint8_t> s, uint32_t v) {
    byteorder_detail::CheckSpan(4, s.size());
    StoreLE32(s.data(), v);
}
inline void StoreLE64(std::span<uint8_t> s, uint64_t v) {
    byteorder_detail::CheckSpan(8, s.size());
    StoreLE64(s.data(), v);
}

}  // namespace halvik
