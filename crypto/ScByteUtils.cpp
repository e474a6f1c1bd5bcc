/*
 * Stateless bit, byte and word transforms; the array forms write straight into the caller's
 * memory.
 */
#include "crypto/ScByteUtils.h"

#include <algorithm>

namespace halvik {

uint8_t ReverseNibbleBits(uint8_t value) noexcept {
    return static_cast<uint8_t>(((value & 1) << 3) | ((value & 2) << 1) | ((value & 4) >> 1) |
                                ((value & 8) >> 3));
}

void ByteSwapArray32(const uint32_t* src, uint32_t* dst, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = ByteSwap32(src[i]);
    }
}

void ByteSwapArray64(const uint64_t* src, uint64_t* dst, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = ByteSwap64(src[i]);
    }
}

void XorWords(std::span<uint8_t> buffer, size_t wordIndex, std::span<const uint8_t> data) noexcept {
    const size_t start = wordIndex * 4;
    // Returning here also keeps the unsigned buffer.size() - start below from wrapping to a huge
    // count.
    if (start >= buffer.size()) {
        return;
    }
    const size_t count = std::min(data.size(), buffer.size() - start);
    for (size_t i = 0; i < count; ++i) {
        buffer[start + i] ^= data[i];
    }
}

uint32_t MixBytes(uint32_t seed, std::span<uint8_t> buffer) noexcept {
    uint32_t state = seed;
    for (auto& b : buffer) {
        // The old byte enters the state before it is overwritten, so each output depends on all
        // input up to it. Seed 1 and byte 0 give state 0x08088406 and output 0x08.
        state = (state ^ b) * 134775813u + 1;
        b = static_cast<uint8_t>(state >> 24);
    }
    return state;
}

void ReverseBytes(std::span<uint8_t> bytes) noexcept {
    std::reverse(bytes.begin(), bytes.end());
}

}  // namespace halvik
