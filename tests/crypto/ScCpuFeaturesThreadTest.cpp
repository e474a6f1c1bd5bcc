// The kernel switch of tests and benchmarks: flipping it while other threads encrypt is
// no data race (run under ThreadSanitizer) and changes no result; it never turns on a
// feature the CPU lacks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/ScCpuFeatures.h"
#include "crypto/cipher/ScCipher.h"

using namespace halvik;

namespace {

// Asks for every feature listed here and expects the active set to match the detected one, so an
// override can only take features away. Without that limit, a kernel could run instructions the
// CPU does not have.
TEST(CpuFeatures, OverrideNeverAddsAFeatureTheCpuLacks) {
    TCpuFeatures everything;
    everything.HasAesNi = everything.HasPclmul = everything.HasSsse3 = true;
    everything.HasSse41 = everything.HasAvx2 = everything.HasShaNi = everything.HasAvx512 = true;
    everything.HasBmi2 = everything.HasAvx512Ifma = everything.HasAdx = true;
    OverrideCpuFeatures(everything);
    const TCpuFeatures active = CpuFeatures();
    const TCpuFeatures& detected = DetectedCpuFeatures();
    EXPECT_EQ(active.HasAesNi, detected.HasAesNi);
    EXPECT_EQ(active.HasPclmul, detected.HasPclmul);
    EXPECT_EQ(active.HasAvx2, detected.HasAvx2);
    EXPECT_EQ(active.HasShaNi, detected.HasShaNi);
    EXPECT_EQ(active.HasAvx512, detected.HasAvx512);
    EXPECT_EQ(active.HasBmi2, detected.HasBmi2);
    EXPECT_EQ(active.HasAvx512Ifma, detected.HasAvx512Ifma);
    EXPECT_EQ(active.HasAdx, detected.HasAdx);
    // A default-constructed set has the features off, which selects the portable code.
    OverrideCpuFeatures(TCpuFeatures{});
    EXPECT_FALSE(CpuFeatures().HasAesNi);
    EXPECT_FALSE(CpuFeatures().HasBmi2);
    EXPECT_FALSE(CpuFeatures().HasAvx512Ifma);
    EXPECT_FALSE(CpuFeatures().HasAdx);
    // The override outlives the test, so it is put back for the tests that follow in this process.
    OverrideCpuFeatures(detected);
}

TEST(CpuFeatures, SwitchingWhileOtherThreadsEncryptIsSafe) {
    const std::vector<uint8_t> key(16, 0x42);
    std::vector<uint8_t> expected(256, 0x17);
    {
        // The reference result is made before any thread starts, so no switch can happen during
        // it.
        TCipher_Rijndael cipher;
        cipher.SetMode(cmCBC);
        cipher.SetKey(key);
        cipher.EncodeInPlace(expected);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::jthread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                TCipher_Rijndael cipher;
                cipher.SetMode(cmCBC);
                cipher.SetKey(key);
                std::vector<uint8_t> data(256, 0x17);
                cipher.EncodeInPlace(data);
                // The comparison adds 0 or 1; the counter is atomic because the three workers
                // share it.
                mismatches += data != expected;
            }
        });
    }
    std::jthread switcher([&] {
        for (int i = 0; !stop; ++i) {
            OverrideCpuFeatures(i % 2 == 0 ? TCpuFeatures{} : DetectedCpuFeatures());
        }
    });
    // Destroying the jthreads joins them, so the switcher keeps flipping until the last encryption
    // is done. Setting stop first would end the flips too early.
    workers.clear();
    stop = true;
    // The join comes before the final override, or a late flip could undo it.
    switcher.join();
    OverrideCpuFeatures(DetectedCpuFeatures());
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
