/*
 * Fills buffers with repeatable bytes for the big-integer tests; the position carries over between
 * calls, so two short requests yield the same bytes as one long request.
 */
#include "tests/crypto/bigint/BigIntTestUtil.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace halvik::test {

void TTestRandom::Seed(std::span<const uint8_t> data) {
    for (uint8_t b : data) {
        FState = (FState ^ b) * 0x100000001B3ull;
    }
}

void TTestRandom::Random(std::span<uint8_t> buffer) {
    for (auto& b : buffer) {
        FState ^= FState >> 12;
        FState ^= FState << 25;
        FState ^= FState >> 27;
        // Each byte takes a full state step and keeps the product's top eight bits.
        b = static_cast<uint8_t>((FState * 0x2545F4914F6CDD1Dull) >> 56);
    }
}

void TFixedRandom::Random(std::span<uint8_t> buffer) {
    for (auto& b : buffer) {
        b = FBytes[FNext];
        // Wraps to the first byte, so the list must not be empty.
        FNext = (FNext + 1) % FBytes.size();
    }
}

}  // namespace halvik::test
