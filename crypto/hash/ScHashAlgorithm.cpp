/*
 * Implements the public hash calls on top of the virtual HashCore and HashFinal, storing the
 * digest in FHash or writing it straight to the caller's buffer.
 */
#include "crypto/hash/ScHashAlgorithm.h"

#include <cstring>

#include "base/Assert.h"

namespace halvik {

size_t THashAlgorithm::TransformBlockCopy(std::span<const uint8_t> input, std::span<uint8_t> output) {
    HALVIK_ASSERT(output.size() >= input.size(), "output shorter than input");
    // Absorb before copying: with overlapping buffers, the copy could overwrite input not yet
    // hashed.
    HashCore(input);
    if (!input.empty() && input.data() != output.data()) {
        std::memmove(output.data(), input.data(), input.size());
    }
    return input.size();
}

void THashAlgorithm::TransformFinalBlock(std::span<const uint8_t> data) {
    HashCore(data);
    FHash.resize(GetDigestLength());
    HashFinal(FHash);
}

void THashAlgorithm::Final(std::span<uint8_t> digest) {
    HALVIK_ASSERT(digest.size() >= GetDigestLength(), "digest buffer too short");
    HashFinal(digest.first(GetDigestLength()));
}

std::vector<uint8_t> THashAlgorithm::ComputeHash(std::span<const uint8_t> data) {
    TransformFinalBlock(data);
    // FHash is private to this base, so a derived Initialize cannot clear the result.
    Initialize();
    return FHash;
}

}  // namespace halvik
