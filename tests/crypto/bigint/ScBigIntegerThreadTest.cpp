/*
 * Computes powers and squares on one thread, then has four threads repeat the work on the same two
 * modulus objects and compare. The exponents and expected values are only read by the threads, and
 * mismatches go into one atomic count that is checked after the last join.
 */
#include "crypto/bigint/DHPrimes.h"
#include "crypto/bigint/ScBigInteger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvik {
namespace {

// Many threads reduce by one shared modulus at once (the MODP primes are shared by every
// connection), including its first, racing preparation. Each result must equal the one
// computed alone.
TEST(BigIntegerThreads, SharedModulusNeedsNoLock) {
    const TBigInteger& p = DHPrime2048();
    const TBigInteger shared = TBigInteger::CreateFromString(
        "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 16);
    constexpr int Threads = 4;
    constexpr int Rounds = 6;
    std::vector<TBigInteger> exponents;
    std::vector<TBigInteger> expectedPow;
    std::vector<TBigInteger> expectedMul;
    for (int t = 0; t < Threads; ++t) {
        // 0x1234567 has 25 bits, so thread 0 gets a 325-bit exponent and thread 3 one of 328 bits.
        exponents.push_back(TBigInteger::CreateFromInt64(0x1234567 + t).ShiftLeft(300 + t));
        expectedPow.push_back(TBigInteger::CreateFromInt64(2).ModPow(exponents.back(), p));
        expectedMul.push_back(expectedPow.back().Multiply(expectedPow.back()).Mod(shared));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // t is copied because the loop goes on changing it while threads run. The other names are
        // captured by reference and stay alive until after the joins.
        threads.emplace_back([&, t] {
            for (int r = 0; r < Rounds; ++r) {
                shared.PrepareBarrett();
                p.PrepareBarrett();
                const TBigInteger x = TBigInteger::CreateFromInt64(2).ModPow(exponents[t], p);
                if (!x.IsEqual(expectedPow[t])) {
                    ++failures;
                }
                if (!x.MultiplyMod(x, shared).IsEqual(expectedMul[t])) {
                    ++failures;
                }
                if (!x.MultiplyMod(x, p).IsEqual(x.Multiply(x).Mod(p))) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace halvik
