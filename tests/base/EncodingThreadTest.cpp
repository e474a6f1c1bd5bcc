/*
 * Uses the shared encoding objects from several threads at once and checks that neither their
 * creation nor their conversions interfere. The first test releases all threads together and
 * compares the addresses they receive. The second compares conversions made in parallel with
 * results computed beforehand on one thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/Encoding.h"

namespace halvik {
namespace {

// Concurrent first requests give one object per code page.
TEST(EncodingThreads, ConcurrentFirstRequestsShareOneObject) {
    constexpr int Threads = 6;
    // Thread i owns the elements 3i to 3i + 2, so the threads write without a lock. The vector
    // keeps its size while they run, and it is read only after the joins.
    std::vector<const Encoding*> seen(Threads * 3);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&, i] {
            // The threads spin until the flag is set, which brings their first requests close
            // together. Otherwise an early thread could create the objects before the others had
            // started.
            while (!go) {
                std::this_thread::yield();
            }
            seen[3 * i] = &Encoding::GetEncoding(1251);
            seen[3 * i + 1] = &Encoding::GetEncoding(932);
            seen[3 * i + 2] = &Encoding::ANSI();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    for (int k = 0; k < 3; ++k) {
        std::set<const Encoding*> distinct;
        for (int i = 0; i < Threads; ++i) {
            // Index k selects the same request from each thread: 0 for page 1251, 1 for page 932
            // and 2 for the ANSI object. One distinct address means that they all share it.
            distinct.insert(seen[3 * i + k]);
        }
        EXPECT_EQ(distinct.size(), 1u);
    }
}

// A stateful code page (ISO-2022-JP switches character sets with escape sequences) used by
// several threads at once: each conversion must come out as if it ran alone.
TEST(EncodingThreads, SharedConvertersKeepTheirStatePerConversion) {
    const Encoding& jis = Encoding::GetEncoding(50220);
    // Two texts switch between ASCII and Japanese, and one never does. A shift state left over
    // from another conversion would show as wrong escape sequences or wrong characters.
    const std::u16string texts[] = {u"abc\u3042\u3044def", u"\u65e5\u672c\u8a9exyz", u"plain ascii"};
    std::vector<TBytes> expected;
    for (const auto& t : texts) {
        // The reference bytes are made before any thread starts, so no other conversion can
        // disturb them.
        expected.push_back(jis.GetBytes(std::u16string_view(t)));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 300; ++round) {
                // The threads work on different texts at a time: in round 0 threads 0 to 3 use
                // texts 0, 1, 2 and 0, and each thread moves on by one text a round.
                const size_t k = static_cast<size_t>((i + round) % 3);
                const TBytes bytes = jis.GetBytes(std::u16string_view(texts[k]));
                // The bytes are also decoded again, so both directions run concurrently on the
                // same object.
                if (bytes != expected[k] || jis.GetWideString(bytes) != texts[k]) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace halvik
