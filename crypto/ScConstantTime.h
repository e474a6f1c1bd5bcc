#pragma once

// Declassification points of the constant-time checks. The checks run the secret code under
// valgrind memcheck with the secrets marked undefined, so that any branch or memory index
// that depends on them is reported. A value that may become public (whether a random
// candidate was rejected, whether a product is infinity) is declassified where it is
// decided. Only the checks and the unsanitized test build of the library code they link
// define HALVIK_CT_CHECK; everywhere else (the driver above all) this is nothing.

#if defined(HALVIK_CT_CHECK)
#include <valgrind/memcheck.h>
#define HALVIK_DECLASSIFY(address, length) VALGRIND_MAKE_MEM_DEFINED(address, length)
#else
#define HALVIK_DECLASSIFY(address, length) ((void)(address), (void)(length))
#endif

#include <cstddef>
#include <cstdint>

namespace halvik {

// Byte masks computed without a branch, for code that must not branch on secrets.

// Hides a value from the optimiser, so that mask arithmetic is not turned back into a
// comparison with a branch or a conditional move, and a loop counter is not rebuilt from a
// secret (volatile: a fresh opaque value at every use, never hoisted out of a loop).
inline uint64_t CtValueBarrier(uint64_t value) {
    __asm__ volatile("" : "+r"(value));
    return value;
}

// 0xFF when a == b, else 0x00.
inline uint8_t CtEqualMask(size_t a, size_t b) {
    const uint64_t x = CtValueBarrier(CtValueBarrier(a) ^ b);
    return static_cast<uint8_t>(((x | (0 - x)) >> 63) - 1);
}

// 0xFF when a <= b, else 0x00 (both below 2^63).
inline uint8_t CtLessEqualMask(size_t a, size_t b) {
    const uint64_t d = CtValueBarrier(CtValueBarrier(b) - a);
    return static_cast<uint8_t>((d >> 63) - 1);
}

// 0xFF when a < b, else 0x00 (both below 2^63).
inline uint8_t CtLessMask(size_t a, size_t b) {
    return static_cast<uint8_t>(~CtLessEqualMask(b, a));
}

// a where mask is 0xFF, b where it is 0x00.
inline uint8_t CtSelect(uint8_t mask, uint8_t a, uint8_t b) {
    return static_cast<uint8_t>((a & mask) | (b & static_cast<uint8_t>(~mask)));
}

}  // namespace halvik
