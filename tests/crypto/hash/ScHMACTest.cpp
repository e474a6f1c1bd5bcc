// HMAC: RFC 2202 and RFC 4231 vectors and the block-size edges through every path,
// Wycheproof MAC vectors (truncated tags compared in constant time), and the contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/Exceptions.h"
#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"
#include "tests/crypto/CryptoTestUtil.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// Each entry of MacKinds feeds both parameterized tests: Section selects the matching records of
// hmac.vec, Wycheproof names a JSON file, and CreateHash supplies the hash that a THMAC is built
// around. One key and message then go through a single call, pieces, a clone and a new object, and
// all must give the published MAC. The tests after them cover block sizes and the helpers for
// secrets, and the last compares FinalSecretLength with ComputeHash.
struct TMacKind {
    const char* Section;     // section of hmac.vec
    const char* Wycheproof;  // file of the shared vectors, or nullptr
    // A factory instead of an object, because each THMAC takes over the unique_ptr it is given and
    // every vector builds a new one.
    std::function<std::unique_ptr<THashAlgorithm>()> CreateHash;
    size_t MacSize;
};

template <typename H>
std::unique_ptr<THashAlgorithm> NewHash() {
    return std::make_unique<H>();
}

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// raw bytes of the struct.
void PrintTo(const TMacKind& kind, std::ostream* os) {
    *os << "HMAC-" << kind.Section;
}

const TMacKind MacKinds[] = {
    {"MD5", nullptr, NewHash<THash_MD5>, 16},
    {"SHA-1", "hmac_sha1_test.json", NewHash<THash_SHA1>, 20},
    {"SHA-224", "hmac_sha224_test.json", NewHash<THash_SHA2_224>, 28},
    {"SHA-256", "hmac_sha256_test.json", NewHash<THash_SHA2_256>, 32},
    {"SHA-384", "hmac_sha384_test.json", NewHash<THash_SHA2_384>, 48},
    {"SHA-512", "hmac_sha512_test.json", NewHash<THash_SHA2_512>, 64},
};

class HmacVectors : public testing::TestWithParam<TMacKind> {};

TEST_P(HmacVectors, RfcVectorsThroughEveryPath) {
    const auto& kind = GetParam();
    size_t count = 0;
    for (const auto& v : ReadVectorFile(CryptoDataPath("hmac.vec"))) {
        if (v.Section != kind.Section) {
            continue;
        }
        ++count;
        SCOPED_TRACE("line " + std::to_string(v.Line));
        const auto key = v.Bytes("Key");
        const auto message = v.Bytes("In");
        const auto expected = v.Text("Out");
        THMAC mac(kind.CreateHash(), key);
        EXPECT_EQ(mac.GetHashSize(), kind.MacSize);
        EXPECT_EQ(ToHex(mac.ComputeHash(message)), expected);
        EXPECT_EQ(ToHex(mac.ComputeHash(message)), expected) << "second MAC with the same object";
        mac.Initialize();
        // Five divides neither 64 nor 128, so longer messages have pieces that straddle block
        // edges. A 12-byte message goes in as 5, 5 and 2 bytes; an empty one skips the loop and is
        // only finished.
        for (size_t i = 0; i < message.size(); i += 5) {
            mac.TransformBlock(
                std::span<const uint8_t>(message).subspan(i, std::min<size_t>(5, message.size() - i)));
        }
        mac.TransformFinalBlock({});
        EXPECT_EQ(ToHex(mac.Hash()), expected) << "in pieces";
        // The clone is taken from a restarted object, so it must carry the key over by itself.
        mac.Initialize();
        auto clone = mac.Clone();
        EXPECT_EQ(ToHex(clone->ComputeHash(message)), expected) << "clone";
        auto fresh = mac.CreateNew();
        EXPECT_EQ(ToHex(fresh->ComputeHash(message)), expected) << "new object with the same key";
        ExpectAllRead(v);
    }
    // A section name that matches no record would otherwise let the test pass without checking
    // anything.
    EXPECT_GT(count, 0u);
}

TEST_P(HmacVectors, WycheproofVectorsHold) {
    const auto& kind = GetParam();
    if (kind.Wycheproof == nullptr) {
        GTEST_SKIP() << "no shared vectors for HMAC-" << kind.Section;
    }
    auto vectors = LoadWycheproof(kind.Wycheproof);
    if (!vectors) {
        GTEST_SKIP() << "python3 is needed to read the Wycheproof files";
    }
    ASSERT_FALSE(vectors->empty());
    for (const auto& v : *vectors) {
        SCOPED_TRACE("tcId " + v.Text("TcId"));
        THMAC mac(kind.CreateHash(), v.Bytes("Key"));
        const auto full = mac.ComputeHash(v.Bytes("In"));
        // TagSize is in bits: 128 gives 16, so the first 16 bytes of a 32-byte SHA-256 MAC are
        // compared. The length test has to come before first(), which is undefined for a count
        // beyond the span.
        const auto tagBytes = static_cast<size_t>(v.Number("TagSize") / 8);
        const auto expected = v.Bytes("Tag");
        // A verifier compares the truncated MAC with the received tag in constant time.
        const bool accepted = tagBytes <= full.size() &&
                              ConstantTimeEquals(std::span<const uint8_t>(full).first(tagBytes), expected);
        // Any result other than these two, such as "acceptable", asserts nothing about the
        // outcome.
        const std::string& result = v.Text("Result");
        if (result == "valid") {
            EXPECT_TRUE(accepted);
        } else if (result == "invalid") {
            EXPECT_FALSE(accepted);
        }
        ExpectAllRead(v);
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc2104, HmacVectors, testing::ValuesIn(MacKinds), [](const auto& info) {
    std::string name = info.param.Section;
    // GoogleTest does not accept hyphens in test names, so "SHA-256" becomes "SHA256".
    std::erase(name, '-');
    return name;
});

TEST(Hmac, MissingHashIsRefused) {
    EXPECT_THROW(THMAC(nullptr, std::vector<uint8_t>{1, 2, 3}), Exception);
}

// MD2 is the telling case: its own block is 16 bytes, yet 64 is expected here. The 48-byte and
// 64-byte digests expect 128.
TEST(Hmac, BlockSizeFollowsTheDigestLength) {
    const struct {
        std::unique_ptr<THMAC> Mac;
        size_t Block;
    } cases[] = {
        {THMAC::Create<THash_MD2>({}), 64},
        {THMAC::Create<THash_SHA2_256>({}), 64},
        {THMAC::Create<THash_SHA2_384>({}), 128},
        {THMAC::Create<THash_SHA2_512>({}), 128},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.Mac->GetBlockSize(), c.Block);
    }
}

TEST(ConstantTimeEquals, ComparesContentsAndLength) {
    const std::vector<uint8_t> a{1, 2, 3, 4}, b{1, 2, 3, 4}, c{1, 2, 3, 5}, d{1, 2, 3};
    EXPECT_TRUE(ConstantTimeEquals(a, b));
    EXPECT_FALSE(ConstantTimeEquals(a, c));
    // The shorter array is a prefix of the longer one, so equal leading bytes alone must not count
    // as a match.
    EXPECT_FALSE(ConstantTimeEquals(a, d));
    EXPECT_TRUE(ConstantTimeEquals({}, {}));
}

TEST(SecureBytes, WipeClearsAndAllocatorWorks) {
    TSecureBytes secret = MakeSecureBytes(std::vector<uint8_t>{9, 9, 9});
    secret.resize(1000, 7);  // grows through the wiping allocator
    // The first element shows that the old contents survived the growth, the last that the new
    // elements got the fill value.
    EXPECT_EQ(secret[0], 9);
    EXPECT_EQ(secret[999], 7);
    SecureWipe(secret);
    for (uint8_t b : secret) {
        ASSERT_EQ(b, 0);
    }
}

// A password's characters do not outlive its value: a moved-from string and a string given a
// new value leave zeros where the old characters were (short texts live inside the object).
TEST(SecretString, OldCharactersAreWipedOnMoveAndReplace) {
    const auto allZero = [](const char* p, size_t n) {
        return std::all_of(p, p + n, [](char c) { return c == 0; });
    };
    for (const std::string& text : {std::string("short"), std::string(100, 'p')}) {
        TSecretString from(text);
        // Taken before the move, since afterwards data() need not point at the old characters.
        const char* before = from.data();
        TSecretString to(std::move(from));
        EXPECT_EQ(to, text);
        EXPECT_TRUE(from.empty());
        // Moving a long text can hand over its buffer, and the old pointer would then show the
        // live characters of the new owner. Only the 5-character text is checked here.
        if (text.size() < 16) {
            EXPECT_TRUE(allZero(before, text.size())) << "the moved-from object kept its characters";
        }

        TSecretString kept(text);
        const char* old = kept.data();
        kept = std::string("x");  // the same buffer takes the new value
        EXPECT_EQ(kept, "x");
        // The first position now holds the new "x", so the check starts one further on: 4 bytes
        // for "short", 99 for the long text.
        EXPECT_TRUE(allZero(old + 1, text.size() - 1));

        kept.Wipe();
        EXPECT_TRUE(kept.empty());
    }
}

}  // namespace

// The secret-length finish gives the MAC of the same message as the plain one, for every
// length in the window, with the window starting at any offset into a block.
TEST(HMACSecretLength, EqualsThePlainMac) {
    const std::vector<uint8_t> key(20, 0x0b);
    std::vector<uint8_t> message(300);
    for (size_t i = 0; i < message.size(); ++i) {
        // The factor 7 is odd, so the byte values repeat only after 256 positions. Bytes 0 and 64
        // are 1 and 193, which lets a window shifted by one block show up in the digest.
        message[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Built by push_back in a lambda because an initializer list cannot give up move-only
    // unique_ptr elements.
    const std::vector<std::unique_ptr<THMAC>> macs = [&] {
        std::vector<std::unique_ptr<THMAC>> list;
        list.push_back(THMAC::Create<THash_SHA1>(key));
        list.push_back(THMAC::Create<THash_SHA2_256>(key));
        list.push_back(THMAC::Create<THash_SHA2_384>(key));
        list.push_back(THMAC::Create<THash_MD5>(key));
        return list;
    }();
    for (const auto& mac : macs) {
        // With 64-byte blocks these start the window at a block edge, 13 bytes in, at the next
        // edge, and 56 bytes into the second block, where the padding no longer fits beside the
        // length. With 128-byte blocks, 64 is mid-block and 120 leaves 8 bytes.
        for (size_t prefix : {size_t{0}, size_t{13}, size_t{64}, size_t{120}}) {
            // The bound keeps prefix plus length inside the message: with prefix 120 the last
            // length is 170, as 187 would reach 307.
            for (size_t length = 0; length + prefix <= 300; length += 17) {
                SCOPED_TRACE(std::to_string(mac->GetHashSize()) + " " + std::to_string(prefix) + " " +
                             std::to_string(length));
                const auto expected = mac->ComputeHash(std::span(message).first(prefix + length));
                // The same object has just produced the expected value, so it starts over before
                // taking the prefix.
                mac->Initialize();
                mac->TransformBlock(std::span(message).first(prefix));
                std::vector<uint8_t> digest(mac->GetHashSize());
                // The call gets the whole rest of the message, not just the part that counts. With
                // prefix 13 and length 17 the window is 287 bytes, and the 270 after the first 17
                // must not affect the digest.
                mac->FinalSecretLength(std::span(message).subspan(prefix), length, digest);
                EXPECT_EQ(digest, expected);
                mac->Initialize();
            }
        }
    }
}
