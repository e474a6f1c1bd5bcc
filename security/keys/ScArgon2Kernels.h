#pragma once

// The compression function G of Argon2 (RFC 9106 3.5): BLAKE2b's round with the BlaMka
// multiplication, over 1024-byte blocks. A portable kernel for every CPU and, on x86-64,
// an SSSE3 and an AVX2 kernel chosen at run time; all three give the same bits. Used by
// the Argon2 module only.

#include <array>
#include <cstddef>
#include <cstdint>

namespace halvik::argon2 {

constexpr size_t BlockWords = 128;
constexpr size_t BlockBytes = 1024;

using TBlock = std::array<uint64_t, BlockWords>;

// The intermediate blocks of one compression. The caller keeps one for a whole hash and
// wipes it at the end, so that no password-derived block stays behind on the stack.
struct alignas(64) TScratch {
    TBlock R;
    TBlock Z;
};

// out := (xorInto ? out : 0) ^ R ^ P(R), with R = x ^ y and P the eight row rounds and
// eight column rounds of RFC 9106 3.6. x and y are read before out is written.
using TCompress = void (*)(const TBlock& x, const TBlock& y, TBlock& out, bool xorInto, TScratch& scratch);

void CompressPortable(const TBlock& x, const TBlock& y, TBlock& out, bool xorInto, TScratch& scratch);

// The fastest kernel the features in use allow (CpuFeatures: tests switch them off to run
// the SSSE3 and the portable kernels on a CPU that has AVX2).
TCompress ChooseCompress() noexcept;

}  // namespace halvik::argon2
