// Hash algorithms: published vectors through every way of feeding a message, the NIST
// response files, the object contract, and lengths past 4 GiB.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/Exceptions.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/hash/ScHash.h"
#include "tests/crypto/CryptoTestUtil.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

struct THashKind {
    const char* Section;  // section of digest.vec
    std::function<std::unique_ptr<THashAlgorithm>()> Create;
    size_t HashSize;
    size_t BlockSize;
};

template <typename H>
std::unique_ptr<THashAlgorithm> New() {
    return std::make_unique<H>();
}

void PrintTo(const THashKind& kind, std::ostream* os) {
    *os << kind.Section;
}

const THashKind HashKinds[] = {
    {"MD2", New<THash_MD2>, 16, 16},           {"MD4", New<THash_MD4>, 16, 64},
    {"MD5", New<THash_MD5>, 16, 64},           {"SHA-1", New<THash_SHA1>, 20, 64},
    {"SHA-224", New<THash_SHA2_224>, 28, 64},  {"SHA-256", New<THash_SHA2_256>, 32, 64},
    {"SHA-384", New<THash_SHA2_384>, 48, 128}, {"SHA-512", New<THash_SHA2_512>, 64, 128},
    {"BLAKE2b", New<THash_Blake2b>, 64, 128},
};

std::vector<uint8_t> Message(const TVectorCase& v) {
    const auto unit = v.Bytes("In");
    const long long repeat = v.Has("Repeat") ? v.Number("Repeat") : 1;
    std::vector<uint8_t> message;
    message.reserve(unit.size() * static_cast<size_t>(repeat));
    for (long long i = 0; i < repeat; ++i) {
        message.insert(message.end(), unit.begin(), unit.end());
    }
    return message;
}

// Every way of driving one message through the contract must give the same digest.
void CheckAllPaths(const THashKind& kind, const std::vector<uint8_t>& message,
                   const std::vector<uint8_t>& expected, const std::string& where) {
    SCOPED_TRACE(where);
    auto hash = kind.Create();
    EXPECT_EQ(ToHex(hash->ComputeHash(message)), ToHex(expected)) << "all at once";
    EXPECT_EQ(ToHex(hash->ComputeHash(message)), ToHex(expected)) << "second ComputeHash on the same object";

    if (message.size() <= 4096) {
        hash->Initialize();
        for (uint8_t b : message) {
            hash->TransformBlock(std::span<const uint8_t>(&b, 1));
        }
        hash->TransformFinalBlock({});
        EXPECT_EQ(ToHex(hash->Hash()), ToHex(expected)) << "a byte at a time";
    }

    for (size_t chunk : {size_t{7}, size_t{13}, kind.BlockSize - 1, kind.BlockSize + 1, size_t{1000}}) {
        hash->Initialize();
        std::span<const uint8_t> rest(message);
        while (!rest.empty()) {
            const size_t n = std::min(chunk, rest.size());
            hash->TransformBlock(rest.first(n));
            rest = rest.subspan(n);
        }
        std::vector<uint8_t> digest(hash->GetDigestLength());
        hash->Final(digest);
        EXPECT_EQ(ToHex(digest), ToHex(expected)) << "chunks of " << chunk;
    }

    // After a reset: earlier data must leave no trace.
    const std::vector<uint8_t> noise(77, 0x5a);
    hash->Initialize();
    hash->TransformBlock(noise);
    hash->Initialize();
    hash->TransformFinalBlock(message);
    EXPECT_EQ(ToHex(hash->Hash()), ToHex(expected)) << "after Initialize";

    // On a clone taken half way: both the clone and the original finish the message.
    hash->Initialize();
    const size_t half = message.size() / 2;
    hash->TransformBlock(std::span<const uint8_t>(message).first(half));
    auto clone = hash->Clone();
    clone->TransformFinalBlock(std::span<const uint8_t>(message).subspan(half));
    hash->TransformFinalBlock(std::span<const uint8_t>(message).subspan(half));
    EXPECT_EQ(ToHex(clone->Hash()), ToHex(expected)) << "clone";
    EXPECT_EQ(ToHex(hash->Hash()), ToHex(expected)) << "original after clone";
}

class HashVectors : public testing::TestWithParam<THashKind> {};

TEST_P(HashVectors, EveryPathGivesThePublishedDigest) {
    const auto& kind = GetParam();
    // Once with the CPU's kernels (SHA instructions where present), once portable.
    for (bool portable : {false, true}) {
        TScopedKernels scope(portable);
        size_t count = 0;
        for (const auto& v : ReadVectorFile(CryptoDataPath("digest.vec"))) {
            if (v.Section != kind.Section) {
                continue;
            }
            ++count;
            CheckAllPaths(
                kind, Message(v), v.Bytes("Out"),
                std::string(portable ? "portable" : "accelerated") + ", line " + std::to_string(v.Line));
            ExpectAllRead(v);
        }
        EXPECT_GT(count, 0u) << "no vectors for " << kind.Section;
    }
}

TEST_P(HashVectors, SizesAndFinishing) {
    const auto& kind = GetParam();
    auto hash = kind.Create();
    EXPECT_EQ(hash->GetHashSize(), kind.HashSize);
    EXPECT_EQ(hash->ComputeHash({}).size(), kind.HashSize);
    // A finish without Initialize leaves the object finished: a second finish over the
    // same (empty) input is not the digest of the empty message again.
    const auto empty = hash->ComputeHash({});
    hash->TransformFinalBlock({});
    EXPECT_EQ(hash->Hash(), empty);
    hash->TransformFinalBlock({});
    EXPECT_NE(hash->Hash(), empty);
}

TEST_P(HashVectors, EveryPieceSizeUpToTwoBlocksAgrees) {
    const auto& kind = GetParam();
    const auto message = TestBytes(3 * kind.BlockSize + 5, 77);
    auto hash = kind.Create();
    const auto expected = hash->ComputeHash(message);
    for (size_t piece = 1; piece <= 2 * kind.BlockSize; ++piece) {
        hash->Initialize();
        for (size_t at = 0; at < message.size(); at += piece) {
            hash->TransformBlock(
                std::span<const uint8_t>(message).subspan(at, std::min(piece, message.size() - at)));
        }
        hash->TransformFinalBlock({});
        ASSERT_EQ(hash->Hash(), expected) << "pieces of " << piece;
    }
}

// The accelerated kernels (where this CPU has them) against the portable ones on
// pseudo-random messages: lengths on both sides of block boundaries and odd and even
// block counts (the SHA-512 kernel schedules blocks in pairs), fed at once and in
// pieces that make the compression see every small block count.
TEST_P(HashVectors, AcceleratedAndPortableKernelsAgree) {
    const auto& kind = GetParam();
    std::vector<size_t> lengths;
    for (size_t blocks = 0; blocks <= 9; ++blocks) {
        for (size_t delta : {size_t{0}, size_t{1}, kind.BlockSize / 2, kind.BlockSize - 1}) {
            lengths.push_back(blocks * kind.BlockSize + delta);
        }
    }
    const auto seeds = TestBytes(40, 90);
    for (size_t i = 0; i < seeds.size(); ++i) {
        lengths.push_back(seeds[i] * 37 % (40 * kind.BlockSize));
    }
    for (size_t length : lengths) {
        const auto message = TestBytes(length, static_cast<uint32_t>(length));
        std::vector<uint8_t> digests[2], pieced[2];
        for (int portable = 0; portable < 2; ++portable) {
            TScopedKernels scope(portable == 1);
            auto hash = kind.Create();
            digests[portable] = hash->ComputeHash(message);
            hash->Initialize();
            // Pieces of 1, 2, 3, ... blocks plus a few bytes, so that buffered bytes and
            // whole-block runs alternate.
            size_t at = 0;
            for (size_t piece = 1; at < message.size(); ++piece) {
                const size_t take = std::min(piece * kind.BlockSize + piece % 5, message.size() - at);
                hash->TransformBlock(std::span<const uint8_t>(message).subspan(at, take));
                at += take;
            }
            hash->TransformFinalBlock({});
            pieced[portable] = hash->Hash();
        }
        ASSERT_EQ(ToHex(digests[0]), ToHex(digests[1])) << kind.Section << ", length " << length;
        ASSERT_EQ(ToHex(pieced[0]), ToHex(digests[1])) << kind.Section << ", pieces, length " << length;
        ASSERT_EQ(ToHex(pieced[1]), ToHex(digests[1])) << kind.Section << ", portable pieces, length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Digests, HashVectors, testing::ValuesIn(HashKinds), [](const auto& info) {
    std::string name = info.param.Section;
    std::erase(name, '-');
    return name;
});

// NIST CAVP byte-oriented response files: short and long messages, and the Monte Carlo
// chains (each checkpoint after 1000 iterations over the last three digests).
struct TNistFile {
    const char* Prefix;
    std::function<std::unique_ptr<THashAlgorithm>()> Create;
};

void PrintTo(const TNistFile& file, std::ostream* os) {
    *os << file.Prefix;
}

const TNistFile NistFiles[] = {
    {"SHA1", New<THash_SHA1>},       {"SHA224", New<THash_SHA2_224>}, {"SHA256", New<THash_SHA2_256>},
    {"SHA384", New<THash_SHA2_384>}, {"SHA512", New<THash_SHA2_512>},
};

class NistShaVectors : public testing::TestWithParam<TNistFile> {};

TEST_P(NistShaVectors, ShortAndLongMessages) {
    const auto& file = GetParam();
    auto hash = file.Create();
    // Once with the CPU's kernels, once portable.
    for (const bool portable : {false, true}) {
        TScopedKernels scope(portable);
        for (const char* kind : {"ShortMsg", "LongMsg"}) {
            const std::string path = VectorsDir() + "/nist/sha/" + file.Prefix + kind + ".rsp";
            size_t count = 0;
            for (const auto& v : ReadVectorFile(path)) {
                const long long bits = v.Number("Len");
                auto message = v.Bytes("Msg");
                message.resize(static_cast<size_t>(bits / 8));  // "Msg = 00" stands for the empty message
                EXPECT_EQ(ToHex(hash->ComputeHash(message)), v.Text("MD"))
                    << path << " line " << v.Line << (portable ? ", portable" : ", accelerated");
                ExpectAllRead(v);
                ++count;
            }
            EXPECT_GT(count, 10u) << path;
        }
    }
}

TEST_P(NistShaVectors, MonteCarlo) {
    const auto& file = GetParam();
    auto hash = file.Create();
    const std::string path = VectorsDir() + "/nist/sha/" + file.Prefix + "Monte.rsp";
    const auto vectors = ReadVectorFile(path);
    ASSERT_FALSE(vectors.empty());
    std::vector<uint8_t> seed = vectors[0].Bytes("Seed");
    size_t checkpoints = 0;
    for (size_t j = 1; j < vectors.size(); ++j) {
        const auto& v = vectors[j];
        std::vector<uint8_t> md0 = seed, md1 = seed, md2 = seed, mdi;
        for (int i = 3; i < 1003; ++i) {
            std::vector<uint8_t> m = md0;
            m.insert(m.end(), md1.begin(), md1.end());
            m.insert(m.end(), md2.begin(), md2.end());
            mdi = hash->ComputeHash(m);
            md0 = std::move(md1);
            md1 = std::move(md2);
            md2 = mdi;
        }
        seed = mdi;
        EXPECT_EQ(v.Number("COUNT"), static_cast<long long>(j - 1));
        EXPECT_EQ(ToHex(mdi), v.Text("MD")) << "checkpoint " << j - 1;
        ExpectAllRead(v);
        ++checkpoints;
    }
    EXPECT_EQ(checkpoints, 100u);
}

INSTANTIATE_TEST_SUITE_P(Fips180, NistShaVectors, testing::ValuesIn(NistFiles),
                         [](const auto& info) { return std::string(info.param.Prefix); });

TEST(Blake2b, KeyedAndShortDigestsMatchTheReference) {
    size_t count = 0;
    for (const auto& v : ReadVectorFile(CryptoDataPath("digest.vec"))) {
        if (v.Section != "BLAKE2b-keyed" && v.Section != "BLAKE2b-256") {
            continue;
        }
        ++count;
        THash_Blake2b hash;
        if (v.Section == "BLAKE2b-256") {
            hash.SetHashSize(32);
        } else {
            hash.SetKey(v.Bytes("Key"));
        }
        const auto digest = hash.ComputeHash(v.Bytes("In"));
        EXPECT_EQ(ToHex(digest), v.Text("Out")) << "line " << v.Line;
        EXPECT_EQ(hash.GetHashSize(), 64u);
        ExpectAllRead(v);
    }
    EXPECT_EQ(count, 9u);
}

TEST(Blake2b, RejectsOversizedKeyAndForgetsKeyAfterInitialize) {
    THash_Blake2b hash;
    const std::vector<uint8_t> tooLong(65, 1);
    EXPECT_THROW(hash.SetKey(tooLong), Exception);
    const auto plain = hash.ComputeHash(std::vector<uint8_t>{'a', 'b', 'c'});
    hash.SetKey(std::vector<uint8_t>(64, 2));
    const auto keyed = hash.ComputeHash(std::vector<uint8_t>{'a', 'b', 'c'});
    EXPECT_NE(plain, keyed);
    // ComputeHash re-initialized the object, which forgot the key.
    EXPECT_EQ(hash.ComputeHash(std::vector<uint8_t>{'a', 'b', 'c'}), plain);
    EXPECT_THROW(hash.SetHashSize(0), Exception);
    EXPECT_THROW(hash.SetHashSize(65), Exception);
}

// The byte counters are 64 bits: a message just over 4 GiB must hash like the reference
// (sha256sum, and openssl dgst -md4, of the same zero bytes). The counter is shared by all
// block hashes, so one class is enough: SHA-256 where the CPU hashes it in hardware, MD4
// (the fastest portable one) elsewhere, to keep the test short.
TEST(HashLength, MessagesOverFourGiBHashCorrectly) {
    const uint64_t length = (uint64_t{1} << 32) + 7;
    const std::vector<uint8_t> zeros(1 << 20, 0);
    std::unique_ptr<THashAlgorithm> hash;
    std::string expected;
    if (CpuFeatures().HasShaNi) {
        hash = std::make_unique<THash_SHA2_256>();
        expected = "8bfc028943c6cd8d43e54f9b91c380e0ce43eea4b54c4c567b33069385c2c7b9";
    } else {
        hash = std::make_unique<THash_MD4>();
        expected = "323056f750dfadb3d5ece02d38f08102";
    }
    uint64_t left = length;
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        hash->TransformBlock(std::span<const uint8_t>(zeros).first(n));
        left -= n;
    }
    hash->TransformFinalBlock({});
    EXPECT_EQ(ToHex(hash->Hash()), expected) << hash->ClassName();
}

}  // namespace
