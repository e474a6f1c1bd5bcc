#pragma once

// Internals shared by the files of the big-integer module (ScBigInteger*.cpp): the cached
// constants of a modulus or reduction polynomial, and per-call scratch space. Not for
// use outside the module.

#include "crypto/bigint/BigIntWords.h"
#include "crypto/bigint/ScBigInteger.h"
#include "crypto/SecureMemory.h"

#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <vector>

namespace halvik {

// A new process-wide source of Rabin-Miller witnesses for a unit; null when it cannot be
// seeded.
std::unique_ptr<IScRandom> MakeBigIntegerRandom();

// Constants a value keeps once it serves as a Barrett modulus or a reduction polynomial.
// Each part is written once, under the owner's lock, before its flag is set; afterwards
// it is only read, by any number of threads.
struct TBigIntCache {
    std::atomic<bool> FBarrettReady{false};
    size_t FBarrettWords = 0;     // k: words of the modulus
    TSecureVector<TWord> FMu;     // floor(2^(128k) / m)

    std::atomic<bool> FPolyReady{false};
    std::vector<int32_t> FPolyBits;  // positions of the 1 bits, highest first

    std::atomic<bool> FMontgomeryReady{false};
    TSecureVector<TWord> FMontgomeryR2;  // R^2 mod m, R = 2^(64k), for an odd modulus
};

// Scratch words of one call: on the stack when small, else in a self-wiping heap buffer.
// Wiped when the call ends, so intermediate values of secret computations do not linger.
class TScratch {
public:
    explicit TScratch(size_t words) : FSize(words) {
        if (words <= FInline.size()) {
            FData = FInline.data();
        } else {
            FHeap.resize(words);
            FData = FHeap.data();
        }
    }
    ~TScratch() {
        if (FData == FInline.data()) {
            SecureWipe(FInline.data(), FSize * sizeof(TWord));
        }
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;

    TWord* Data() { return FData; }
    size_t Size() const { return FSize; }

private:
    std::array<TWord, 128> FInline;
    TSecureVector<TWord> FHeap;
    size_t FSize;
    TWord* FData;
};

}  // namespace halvik
