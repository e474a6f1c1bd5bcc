// X25519 and Ed25519 against RFC 7748, RFC 8032 and the Wycheproof files.
#include "crypto/ScCurve25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/crypto/CryptoTestUtil.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// A wrong length fails the test but does not stop it: longer input is cut to 32 bytes and shorter
// input is filled up with zeros, so the copy stays in bounds.
T32Bytes Bytes32(std::string_view hex) {
    const auto bytes = FromHex(hex);
    T32Bytes out{};
    EXPECT_EQ(bytes.size(), 32u) << hex;
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), out.begin());
    return out;
}

std::string Hex32(const T32Bytes& bytes) {
    return ToHex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// ---- X25519 ---------------------------------------------------------------------------

struct TX25519Case {
    const char* Name;
    const char* Scalar;
    const char* Point;
    const char* Result;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const TX25519Case& c, std::ostream* os) { *os << c.Name; }

const TX25519Case X25519Cases[] = {
    {"rfc7748 5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"rfc7748 6.1 alice public", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "0900000000000000000000000000000000000000000000000000000000000000",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
    {"rfc7748 6.1 bob public", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "0900000000000000000000000000000000000000000000000000000000000000",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    {"rfc7748 6.1 alice shared", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    {"rfc7748 6.1 bob shared", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    // u = 0 is of low order: the result is zero and no error is raised here.
    {"u = 0", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000"},
};

class X25519 : public testing::TestWithParam<TX25519Case> {};

TEST_P(X25519, PublishedResults) {
    const auto& c = GetParam();
    EXPECT_EQ(Hex32(X25519ScalarMult(Bytes32(c.Scalar), Bytes32(c.Point))), c.Result);
}

INSTANTIATE_TEST_SUITE_P(Curve25519, X25519, testing::ValuesIn(X25519Cases));

// Every round feeds on the two before it, so a single wrong result anywhere in the chain changes
// the final value. This reaches many more scalars and points than the table above.
TEST(X25519Iterated, RFC7748OneAndThousandRounds) {
    // k := X25519(k, u), u := old k, starting from k = u = 9.
    T32Bytes k{}, u{};
    k[0] = u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        const T32Bytes next = X25519ScalarMult(k, u);
        // The order matters: next needs both old values, and u must take the old k before k is
        // overwritten.
        u = k;
        k = next;
        // Checking the first round separately tells a wrong multiplication from an error that only
        // some later input brings out.
        if (i == 1) {
            EXPECT_EQ(Hex32(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(Hex32(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Inputs, TopBitAndNonCanonicalCoordinatesAreReduced) {
    const T32Bytes scalar = Bytes32(ToHex(TestBytes(32, 7)));
    T32Bytes u = Bytes32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    T32Bytes uTop = u;
    // Bit 255 is not part of the coordinate and must be masked off, so setting it may not change
    // the result.
    uTop[31] |= 0x80;
    EXPECT_EQ(X25519ScalarMult(scalar, uTop), X25519ScalarMult(scalar, u));

    // p + 1 stands for 1, and p + 9 for 9.
    T32Bytes one{}, pPlusOne{}, nine{}, pPlusNine{};
    one[0] = 1;
    nine[0] = 9;
    // p is 2^255 - 19, in little-endian bytes ed, thirty times ff, 7f. Adding 1 turns the first
    // byte into ee, and adding 9 turns it into f6; neither sum carries into the next byte.
    pPlusOne.fill(0xff);
    pPlusOne[0] = 0xee;
    pPlusOne[31] = 0x7f;
    pPlusNine = pPlusOne;
    pPlusNine[0] = 0xf6;
    EXPECT_EQ(X25519ScalarMult(scalar, pPlusOne), X25519ScalarMult(scalar, one));
    EXPECT_EQ(X25519ScalarMult(scalar, pPlusNine), X25519ScalarMult(scalar, nine));
}

TEST(X25519Wycheproof, EveryVerdictRight) {
    const auto cases = LoadWycheproof("x25519_test.json");
    if (!cases) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // Guards against an empty or shortened list, such as the one LoadWycheproof returns after a
    // failed conversion, with which the loop would pass having checked little or nothing.
    ASSERT_GT(cases->size(), 500u);
    for (const auto& c : *cases) {
        const auto shared = X25519ScalarMult(Bytes32(c.Text("Private")), Bytes32(c.Text("Public")));
        // Read before the check, because a message streamed into EXPECT_EQ is evaluated only on
        // failure. If these were read only there, ExpectAllRead would report them for each passing
        // case.
        const std::string result = c.Text("Result");
        const std::string id = c.Text("TcId") + " " + c.Text("Flags");
        // Valid and acceptable cases (low-order points, non-canonical and twist inputs)
        // have a defined result; the zero secret of a low-order point is returned here and
        // refused by the key layer.
        EXPECT_EQ(Hex32(shared), c.Text("Shared")) << "tcId " << id << " " << result;
        ExpectAllRead(c);
    }
}

// ---- Ed25519 --------------------------------------------------------------------------

// RFC 8032 section 7.1: the secret keys of the tests that ed25519_test.json carries
// (with their public keys, messages and signatures) as tcIds 80-83, plus SHA(abc).
struct TEd25519Key {
    // Joins a seed to its case in the JSON file, which supplies the public key, message and
    // signature to compare with.
    int TcId;
    const char* Seed;
};

const TEd25519Key RfcKeys[] = {
    {80, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"},
    {81, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"},
    {82, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"},
    {83, "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5"},
};

std::optional<std::vector<TVectorCase>> Ed25519Cases() {
    return LoadWycheproof("ed25519_test.json");
}

TEST(Ed25519Rfc8032, KeysSignAndVerifyAsPublished) {
    const auto cases = Ed25519Cases();
    if (!cases) {
        GTEST_SKIP() << "python3 is not installed";
    }
    for (const auto& key : RfcKeys) {
        // Searches by tcId and not by position, so the order of the cases in the file does not
        // matter.
        const auto it = std::find_if(cases->begin(), cases->end(), [&](const TVectorCase& c) {
            return c.Number("TcId") == key.TcId;
        });
        // Fatal, because the iterator is dereferenced below.
        ASSERT_NE(it, cases->end()) << key.TcId;
        const T32Bytes seed = Bytes32(key.Seed);
        const T32Bytes publicKey = Ed25519GetPublicKey(seed);
        EXPECT_EQ(Hex32(publicKey), it->Text("PublicKey")) << key.TcId;
        const auto message = it->Bytes("Msg");
        // The public key is hashed into the signature, so it has to be the one derived from this
        // seed. Signing uses no randomness, which is why the result can be compared byte for byte.
        const auto signature = Ed25519Sign(message, seed, publicKey);
        EXPECT_EQ(ToHex(signature), it->Text("Sig")) << key.TcId;
        EXPECT_TRUE(Ed25519Verify(message, signature, publicKey)) << key.TcId;
    }
}

TEST(Ed25519Rfc8032, ShaAbc) {
    const T32Bytes seed = Bytes32("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
    const T32Bytes publicKey = Ed25519GetPublicKey(seed);
    EXPECT_EQ(Hex32(publicKey), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
    // These 64 bytes are a digest, but they are signed as an ordinary message and not in the
    // prehashed variant of Ed25519.
    const auto message = FromHex(
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    const auto signature = Ed25519Sign(message, seed, publicKey);
    EXPECT_EQ(ToHex(signature),
              "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
              "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704");
    EXPECT_TRUE(Ed25519Verify(message, signature, publicKey));
}

TEST(Ed25519Wycheproof, EveryVerdictRight) {
    const auto cases = Ed25519Cases();
    if (!cases) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_GT(cases->size(), 140u);
    int malleability = 0, invalidEncoding = 0;
    for (const auto& c : *cases) {
        // Any verdict other than "valid" means that the signature must be refused; there is no
        // tolerated middle class as with X25519.
        const bool expected = c.Text("Result") == "valid";
        const std::string flags = c.Text("Flags");
        const std::string id = c.Text("TcId");
        const bool got = Ed25519Verify(c.Bytes("Msg"), c.Bytes("Sig"), Bytes32(c.Text("PublicKey")));
        EXPECT_EQ(got, expected) << "tcId " << id << " " << flags;
        // Each flag found adds 1, and a case with both flags counts in both totals. The totals
        // belong to the contents of the JSON file, so replacing that file can mean changing the
        // expected numbers.
        malleability += flags.find("SignatureMalleability") != std::string::npos;
        invalidEncoding += flags.find("InvalidEncoding") != std::string::npos;
        ExpectAllRead(c);
    }
    // The acceptance counts: all of these must be among the refused cases above.
    EXPECT_EQ(malleability, 8);
    EXPECT_EQ(invalidEncoding, 22);
}

// Starts each test from one valid signature over a 100-byte message; the tests then change one
// input at a time and expect a refusal.
class Ed25519Refusals : public testing::Test {
protected:
    void SetUp() override {
        FSeed = Bytes32(ToHex(TestBytes(32, 1234)));
        FPublicKey = Ed25519GetPublicKey(FSeed);
        FMessage = TestBytes(100, 99);
        FSignature = Ed25519Sign(FMessage, FSeed, FPublicKey);
        // Proves that the untouched signature verifies, so a later refusal comes from the change
        // made to it. Being fatal in SetUp, a failure here keeps the test body from running.
        ASSERT_TRUE(Ed25519Verify(FMessage, FSignature, FPublicKey));
    }
    T32Bytes FSeed{}, FPublicKey{};
    std::vector<uint8_t> FMessage, FSignature;
};

TEST_F(Ed25519Refusals, WrongLengthsAndFlippedBits) {
    auto shorter = FSignature;
    shorter.pop_back();
    EXPECT_FALSE(Ed25519Verify(FMessage, shorter, FPublicKey));
    auto longer = FSignature;
    longer.push_back(0);
    EXPECT_FALSE(Ed25519Verify(FMessage, longer, FPublicKey));
    EXPECT_FALSE(Ed25519Verify(FMessage, {}, FPublicKey));

    // The signature is R in bits 0 to 255 followed by S in bits 256 to 511, so three of the flips
    // hit R and three hit S, including both sides of the border. Bit 300, for instance, is in byte
    // 37 with mask 1 << 4.
    for (size_t bit : {0u, 100u, 255u, 256u, 300u, 500u}) {
        auto flipped = FSignature;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(Ed25519Verify(FMessage, flipped, FPublicKey)) << "signature bit " << bit;
    }
    auto message = FMessage;
    message[50] ^= 1;
    EXPECT_FALSE(Ed25519Verify(message, FSignature, FPublicKey));
    T32Bytes key = FPublicKey;
    // The changed key may decode to another point or to none at all; both have to end in false.
    key[3] ^= 4;
    EXPECT_FALSE(Ed25519Verify(FMessage, FSignature, key));
}

// S + L verifies in the reference code (the scalar is the same modulo L), which makes a
// second valid signature without the key; it is refused, as is every S >= L.
TEST_F(Ed25519Refusals, ScalarNotBelowOrderIsRefused) {
    // The group order in little-endian bytes, the same order as S in the signature; the last byte,
    // 0x10, is its 2^252 term.
    static constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    auto plusL = FSignature;
    unsigned carry = 0;
    // Adds L to S, which starts at byte 32, from the lowest byte up. For example, 0xff + 0xed is
    // 0x1ec: 0xec is stored and 1 is carried. The sum stays below 2L and so fits in the 32 bytes,
    // with no carry left at the end.
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = plusL[32 + i] + L[i] + carry;
        plusL[32 + i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    ASSERT_LT(plusL[63], 32) << "S + L must pass the old top-byte test for this check to bite";
    EXPECT_FALSE(Ed25519Verify(FMessage, plusL, FPublicKey));

    // S = L is the smallest scalar that the rule refuses.
    auto exactlyL = FSignature;
    std::copy(std::begin(L), std::end(L), exactlyL.begin() + 32);
    EXPECT_FALSE(Ed25519Verify(FMessage, exactlyL, FPublicKey));
}

TEST_F(Ed25519Refusals, KeyWithoutSquareRootFailsQuietly) {
    // y = 2 gives u/v = 3/(4d + 1), not a square modulo p.
    T32Bytes key{};
    // The coordinate is little-endian, so this sets y = 2, and then u = y^2 - 1 = 3 and v = d *
    // y^2 + 1 = 4d + 1.
    key[0] = 2;
    // The inner check wants the verdict false, and the outer one wants it returned without an
    // exception: a key that does not decode counts as a failed verification.
    EXPECT_NO_THROW(EXPECT_FALSE(Ed25519Verify(FMessage, FSignature, key)));
}

TEST(Ed25519Messages, EmptyAndLongMessagesRoundTrip) {
    for (size_t length : {size_t(0), size_t(1), size_t(111), size_t(112), size_t(128), size_t(100000)}) {
        // The length doubles as the seed, so each round also uses a different key.
        const T32Bytes seed = Bytes32(ToHex(TestBytes(32, static_cast<uint32_t>(length))));
        const T32Bytes publicKey = Ed25519GetPublicKey(seed);
        const auto message = TestBytes(length, 5);
        const auto signature = Ed25519Sign(message, seed, publicKey);
        // 32 bytes of R and 32 of S, whatever the length of the message.
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_TRUE(Ed25519Verify(message, signature, publicKey)) << length;
    }
}

}  // namespace
