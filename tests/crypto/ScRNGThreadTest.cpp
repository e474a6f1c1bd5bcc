// One generator shared by several threads: no data race (run under ThreadSanitizer),
// every byte counted, no two threads handed the same bytes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/ScRNG.h"

using namespace halvik;

namespace {

TEST(ScRandomLFSRThreads, SharedGeneratorServesAllThreads) {
    TScRandomLFSR random;
    constexpr int Threads = 4;
    constexpr int Draws = 200;
    std::vector<std::vector<std::vector<uint8_t>>> results(Threads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < Threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < Draws; ++i) {
                    std::vector<uint8_t> block(16);
                    random.Random(block);
                    if (i % 10 == 0) {
                        random.Seed(block);
                    }
                    results[t].push_back(std::move(block));
                }
            });
        }
    }
    EXPECT_EQ(random.Count(), uint32_t{Threads * Draws * 16});
    std::set<std::vector<uint8_t>> distinct;
    for (const auto& perThread : results) {
        distinct.insert(perThread.begin(), perThread.end());
    }
    EXPECT_EQ(distinct.size(), size_t{Threads * Draws});
}

}  // namespace
