// The random source: reproducible streams from an injected seed, seed material that
// mixes in instead of replacing the state, operating-system seeding, and output quality
// through rngtest.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "tests/crypto/CryptoTestUtil.h"

using namespace halvik;
using namespace halvik::test;

namespace {

std::vector<uint8_t> Draw(IScRandom& random, size_t length) {
    std::vector<uint8_t> out(length);
    random.Random(out);
    return out;
}

const std::vector<uint8_t> SeedA{'s', 'e', 'e', 'd', ' ', 'A'};
const std::vector<uint8_t> SeedB{'s', 'e', 'e', 'd', ' ', 'B'};

TEST(ScRandomLFSR, InjectedSeedGivesAReproducibleStream) {
    auto a = TScRandomLFSR::CreateDeterministic(SeedA);
    auto b = TScRandomLFSR::CreateDeterministic(SeedA);
    auto c = TScRandomLFSR::CreateDeterministic(SeedB);
    const auto first = Draw(*a, 1000);
    EXPECT_EQ(first, Draw(*b, 1000));
    EXPECT_NE(first, Draw(*c, 1000));
}

TEST(ScRandomLFSR, SeedMixesIntoTheStateInsteadOfReplacingIt) {
    // Same whitening key and the same added seed; only the state before the seeding
    // differs. Were the seed to replace the state, both would continue alike.
    auto a = TScRandomLFSR::CreateDeterministic(SeedA);
    auto b = TScRandomLFSR::CreateDeterministic(SeedA);
    Draw(*a, 16);
    const std::vector<uint8_t> extra{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    a->Seed(extra);
    b->Seed(extra);
    EXPECT_NE(Draw(*a, 64), Draw(*b, 64));
    // Seeding changes the stream.
    auto c = TScRandomLFSR::CreateDeterministic(SeedA);
    auto d = TScRandomLFSR::CreateDeterministic(SeedA);
    c->SeedBytes(extra);
    EXPECT_NE(Draw(*c, 64), Draw(*d, 64));
}

TEST(ScRandomLFSR, EmptyRequestsAndSeedsChangeNothing) {
    auto a = TScRandomLFSR::CreateDeterministic(SeedA);
    auto b = TScRandomLFSR::CreateDeterministic(SeedA);
    a->Random({});
    a->Seed({});
    EXPECT_EQ(a->Count(), 0u);
    EXPECT_EQ(Draw(*a, 32), Draw(*b, 32));
    Draw(*a, 5);
    EXPECT_EQ(a->Count(), 37u);
    std::vector<uint8_t> buffer(10, 0xee);
    a->RandomRange(buffer, 3, 4);
    EXPECT_EQ(buffer[2], 0xee);
    EXPECT_EQ(buffer[7], 0xee);
    EXPECT_EQ(a->Count(), 41u);
}

TEST(ScRandomLFSR, SystemSeededGeneratorsDiffer) {
    TScRandomLFSR a, b;
    EXPECT_NE(Draw(a, 32), Draw(b, 32));
    // Even after the same added seed: the operating system's seed keeps counting.
    a.Seed(SeedA);
    b.Seed(SeedA);
    EXPECT_NE(Draw(a, 32), Draw(b, 32));
}

TEST(ScRandomLFSR, ByteFrequenciesLookUniform) {
    auto random = TScRandomLFSR::CreateDeterministic(SeedB);
    const auto data = Draw(*random, 256 * 1024);
    std::array<double, 256> counts{};
    for (uint8_t b : data) {
        counts[b] += 1;
    }
    const double expected = data.size() / 256.0;
    double chi2 = 0;
    for (double c : counts) {
        chi2 += (c - expected) * (c - expected) / expected;
    }
    // 255 degrees of freedom: beyond 350 happens with probability below 1e-4.
    EXPECT_LT(chi2, 350.0);
}

TEST(ScRandomLFSR, OutputPassesRngtest) {
    if (!HaveProgram("rngtest")) {
        GTEST_SKIP() << "rngtest (package rng-tools) is not installed";
    }
    // 1000 blocks of 20000 bits from a fixed seed, so the outcome is reproducible.
    auto random = TScRandomLFSR::CreateDeterministic(SeedA);
    const auto data = Draw(*random, 2500 * 1000 + 32);
    const auto result = RunCommand("rngtest -c 1000 2>&1", data);
    const auto at = result.Output.find("FIPS 140-2 failures: ");
    ASSERT_NE(at, std::string::npos) << result.Output;
    const int failures = std::stoi(result.Output.substr(at + 21));
    // A true random source fails about 0.8 of 1000 blocks on average.
    EXPECT_LE(failures, 3) << result.Output;
}

// A parent and its fork() child hold the same generator state; the child must not draw
// the parent's bytes (keys and nonces would repeat across processes).
TEST(ScRandomLFSR, ForkedChildDrawsOtherBytes) {
    TScRandomLFSR random;
    Draw(random, 16);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto bytes = Draw(random, 32);
        const ssize_t written = write(fds[1], bytes.data(), bytes.size());
        _exit(written == 32 ? 0 : 1);
    }
    close(fds[1]);
    const auto parent = Draw(random, 32);
    std::vector<uint8_t> fromChild(32);
    size_t got = 0;
    while (got < fromChild.size()) {
        const ssize_t n = read(fds[0], fromChild.data() + got, fromChild.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, 32u);
    EXPECT_NE(parent, fromChild);
}

// RandomRange must stay inside the span: (10, 100) over 16 bytes wrote past its end.
TEST(ScRandomLFSR, RandomRangeRefusesRangesOutsideTheBuffer) {
    TScRandomLFSR random;
    std::array<uint8_t, 16> buffer{};
    struct TRange {
        size_t Offset, Count;
        bool Fits;
    };
    const TRange ranges[] = {{10, 100, false}, {17, 0, false}, {0, 17, false}, {16, 1, false},
                             {SIZE_MAX, 2, false}, {2, SIZE_MAX, false}, {16, 0, true}, {4, 12, true}};
    for (const auto& r : ranges) {
        buffer.fill(0);
        if (r.Fits) {
            EXPECT_NO_THROW(random.RandomRange(buffer, r.Offset, r.Count));
        } else {
            try {
                random.RandomRange(buffer, r.Offset, r.Count);
                ADD_FAILURE() << r.Offset << "+" << r.Count << " accepted";
            } catch (const EScError& e) {
                EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
            }
            EXPECT_EQ(buffer, (std::array<uint8_t, 16>{})) << r.Offset << "+" << r.Count;
        }
    }
}

TEST(SystemRandom, FillsAndDiffers) {
    std::vector<uint8_t> a(64), b(64);
    GetSystemRandomBytes(a);
    GetSystemRandomBytes(b);
    EXPECT_NE(a, b);
}

}  // namespace
