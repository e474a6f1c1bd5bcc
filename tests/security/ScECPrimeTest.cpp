// Curve arithmetic: the group laws on every secp and sect curve of the table, and the
// published ECDSA vectors of RFC 6979 (P-256 and K-163) with the nonces given.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/ScECBinary.h"
#include "crypto/ScECPrime.h"
#include "crypto/ScECWords.h"
#include "security/keys/ScKeyTypes.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;

// The order within this list is free, since CurveName looks a test's name up by the curve's enum
// value and not by its place here.
constexpr TScECName PrimeCurves[] = {secp160r1, secp160r2, secp160k1, secp192r1, secp192k1, secp224r1,
                                     secp224k1, secp256r1, secp256k1, secp384r1, secp521r1};
constexpr TScECName BinaryCurves[] = {sect163r1, sect163r2, sect163k1, sect193r1, sect193r2, sect233r1, sect233k1,
                                      sect239k1, sect283r1, sect283k1, sect409r1, sect409k1, sect571r1, sect571k1};

// A null from the prime table sends the curve to ECBinaryGroup. Both kinds come back through one
// pointer type, so the tests below run the same calls on each.
const TScECPrimeGroup* GroupOf(TScECName curve) {
    const TScECPrimeGroup* group = TScECPrimeGroup::Get(curve);
    return group != nullptr ? group : ECBinaryGroup(curve);
}

// A table value, left-padded to size bytes.
Bytes HexValue(std::string_view hex, size_t size) {
    // An odd digit count gets a leading zero so that the digits pair up into bytes: "ABC" becomes
    // "0ABC", the bytes 0A BC.
    Bytes value = test::FromHex(hex.size() % 2 ? "0" + std::string(hex) : std::string(hex));
    // Zeros are dropped only while the value is too long, so 00 0A BC at size 2 gives 0A BC, and
    // 0A BC at size 4 gives 00 00 0A BC. Without its leading zeros the value must fit in size
    // bytes, because the subtraction below is unsigned.
    while (value.size() > size && value.front() == 0) {
        value.erase(value.begin());
    }
    value.insert(value.begin(), size - value.size(), 0);
    return value;
}

// a - b for big-endian values of one length (a >= b).
Bytes Minus(Bytes a, const Bytes& b) {
    // Schoolbook subtraction from the last byte up. For 01 00 - 00 01 the last byte gives -1,
    // stored as FF with a borrow of 1, and the first gives 1 - 0 - 1 = 0, so the result is 00 FF.
    int borrow = 0;
    for (size_t i = a.size(); i-- > 0;) {
        const int d = a[i] - b[i] - borrow;
        a[i] = static_cast<uint8_t>(d);
        borrow = d < 0;
    }
    return a;
}

Bytes Small(uint8_t value, size_t size) {
    Bytes b(size, 0);
    b.back() = value;
    return b;
}

// The constants of one curve as big-endian bytes of fixed width: P, Gx and Gy have the field's
// size, N the order's. For a binary curve P holds the field polynomial. Group is borrowed and not
// freed here.
struct TCurveFixture {
    const TScECPrimeGroup* Group;
    Bytes P, N, Gx, Gy;
    bool Binary;

    // The y of -(x, y): p - y, or x + y over GF(2^m).
    Bytes NegateY(const Bytes& x, const Bytes& y) const {
        // This holds for 0 < y < p; y = 0 would give p itself instead of 0. The tests pass G,
        // whose y is not zero.
        if (!Binary) {
            return Minus(P, y);
        }
        // Addition in GF(2^m) is an XOR without carries, so each byte stands alone and the sum
        // needs no reduction.
        Bytes r(y.size());
        for (size_t i = 0; i < r.size(); ++i) {
            r[i] = x[i] ^ y[i];
        }
        return r;
    }
};

// N is padded to the order's size because it can differ from the field's: the n of secp160r1 has
// 161 bits and needs 21 bytes, while its coordinates take 20.
TCurveFixture Fixture(TScECName curve) {
    const TScCurveInfo& info = TCipherSuites::Info(curve);
    const TScECPrimeGroup* group = GroupOf(curve);
    return {group, HexValue(info.P, info.FieldSize), HexValue(info.N, group->OrderSize()),
            HexValue(info.Gx, info.FieldSize), HexValue(info.Gy, info.FieldSize), info.Kind == ckBinaryField};
}

// A random scalar in [1, n - 1] (public test values).
Bytes RandomScalar(const TCurveFixture& f, std::mt19937_64& rng) {
    // Rejection sampling: draw bytes, cut them to the bit length of n, and draw again until the
    // group accepts the scalar. Zero and values from n upwards are thrown away, not reduced.
    for (;;) {
        Bytes k(f.N.size());
        for (auto& b : k) {
            b = static_cast<uint8_t>(rng());
        }
        // With 163 bits the remainder is 3 and the mask 7, so the top byte keeps three bits;
        // unmasked, few draws would fall below n. A remainder of 0 means the whole top byte
        // counts, and a mask computed from it would wipe that byte.
        const size_t bits = f.Group->OrderBits() % 8;
        if (bits != 0) {
            k[0] &= static_cast<uint8_t>((1u << bits) - 1);
        }
        if (f.Group->IsValidScalar(k)) {
            return k;
        }
    }
}

class ECPrimeCurve : public testing::TestWithParam<TScECName> {};

TEST_P(ECPrimeCurve, SmallAndBoundaryMultiplesOfG) {
    const TCurveFixture f = Fixture(GetParam());
    ASSERT_NE(f.Group, nullptr);
    const size_t fs = f.Group->FieldSize();
    ASSERT_TRUE(f.Group->IsOnCurve(f.Gx, f.Gy));
    Bytes x(fs), y(fs);
    ASSERT_TRUE(f.Group->MulBase(Small(1, f.N.size()), x, y));
    EXPECT_EQ(x, f.Gx);
    EXPECT_EQ(y, f.Gy);
    // (n - 1) G = -G; n G and 0 G are infinity.
    ASSERT_TRUE(f.Group->MulBase(Minus(f.N, Small(1, f.N.size())), x, y));
    EXPECT_EQ(x, f.Gx);
    EXPECT_EQ(y, f.NegateY(f.Gx, f.Gy));
    // Infinity has no affine coordinates, so the multiplications report it by returning false.
    EXPECT_FALSE(f.Group->MulBase(f.N, x, y));
    EXPECT_FALSE(f.Group->MulBase(Bytes(f.N.size(), 0), x, y));
    EXPECT_FALSE(f.Group->Mul(f.Gx, f.Gy, f.N, x, y));
    EXPECT_FALSE(f.Group->IsValidScalar(f.N));
    EXPECT_FALSE(f.Group->IsValidScalar(Bytes(f.N.size(), 0)));
    EXPECT_TRUE(f.Group->IsValidScalar(Minus(f.N, Small(1, f.N.size()))));
    // 2 G by the comb (additions) and by the window (a doubling) agree and lie on the curve.
    Bytes x2(fs), y2(fs);
    ASSERT_TRUE(f.Group->MulBase(Small(2, f.N.size()), x, y));
    ASSERT_TRUE(f.Group->Mul(f.Gx, f.Gy, Small(2, f.N.size()), x2, y2));
    EXPECT_EQ(x, x2);
    EXPECT_EQ(y, y2);
    EXPECT_TRUE(f.Group->IsOnCurve(x, y));
    // An equal x would mean 2 G = G or 2 G = -G, impossible for a point of large prime order. This
    // catches both methods handing back their input, which the comparisons above would let
    // through.
    EXPECT_NE(x, f.Gx);
}

TEST_P(ECPrimeCurve, RandomProductsAgreeAndCommute) {
    const TCurveFixture f = Fixture(GetParam());
    const size_t fs = f.Group->FieldSize();
    // Seeding with the curve's number gives each curve its own scalars and repeats them on every
    // run, so a failing round can be reproduced.
    std::mt19937_64 rng(GetParam());
    for (int round = 0; round < 8; ++round) {
        const Bytes a = RandomScalar(f, rng);
        const Bytes b = RandomScalar(f, rng);
        Bytes ax(fs), ay(fs), bx(fs), by(fs), abx(fs), aby(fs), bax(fs), bay(fs), gx(fs), gy(fs);
        ASSERT_TRUE(f.Group->MulBase(a, ax, ay));
        ASSERT_TRUE(f.Group->Mul(f.Gx, f.Gy, a, gx, gy));
        EXPECT_EQ(ax, gx);
        EXPECT_EQ(ay, gy);
        ASSERT_TRUE(f.Group->IsOnCurve(ax, ay));
        ASSERT_TRUE(f.Group->MulBase(b, bx, by));
        // Both orders must reach (a b) G, as in a Diffie-Hellman exchange. The product cannot be
        // infinity, because n is prime and neither scalar is a multiple of it.
        ASSERT_TRUE(f.Group->Mul(bx, by, a, abx, aby));
        ASSERT_TRUE(f.Group->Mul(ax, ay, b, bax, bay));
        EXPECT_EQ(abx, bax);
        EXPECT_EQ(aby, bay);
        // A signature with a random nonce verifies, and fails for another digest.
        const Bytes digest = ComputeDigest(haSHA2_512, a);
        Bytes r(f.N.size()), s(f.N.size());
        // Here a is the private key, so (ax, ay) verifies, and b is the nonce. The nonce's point
        // (bx, by) serves below as a wrong public key.
        ASSERT_TRUE(f.Group->Sign(a, b, digest, r, s));
        EXPECT_TRUE(f.Group->Verify(ax, ay, digest, r, s));
        EXPECT_FALSE(f.Group->Verify(ax, ay, ComputeDigest(haSHA2_512, b), r, s));
        EXPECT_FALSE(f.Group->Verify(bx, by, digest, r, s));
    }
}

TEST_P(ECPrimeCurve, PointChecksRefuseOffCurveAndOutOfRange) {
    const TCurveFixture f = Fixture(GetParam());
    Bytes y = f.Gy;
    // One x has at most two y values on the curve, that of G and that of -G. Flipping the lowest
    // bit yields neither.
    y.back() ^= 1;
    EXPECT_FALSE(f.Group->IsOnCurve(f.Gx, y));
    EXPECT_FALSE(f.Group->IsOnCurve(f.P, f.Gy));  // x = p, or of degree m
    // One byte short: a coordinate of the wrong length must be refused, not padded.
    EXPECT_FALSE(f.Group->IsOnCurve(Bytes(f.Gx.begin() + 1, f.Gx.end()), f.Gy));
}

TEST_P(ECPrimeCurve, VerifyRefusesOutOfRangeValues) {
    const TCurveFixture f = Fixture(GetParam());
    const Bytes digest(32, 0x5A);
    const Bytes one = Small(1, f.N.size());
    // Zero, n (which is zero modulo n) and an empty buffer each stand once for r and once for s,
    // with the in-range value 1 in the other place.
    for (const Bytes& bad : {Bytes(f.N.size(), 0), f.N, Bytes{}}) {
        EXPECT_FALSE(f.Group->Verify(f.Gx, f.Gy, digest, bad, one));
        EXPECT_FALSE(f.Group->Verify(f.Gx, f.Gy, digest, one, bad));
    }
}

std::string CurveName(const testing::TestParamInfo<TScECName>& info) {
    // Indexed by the enum's value, so the names must keep the order of TScECName, with x25519 at 0
    // although no suite here runs it. GoogleTest accepts only letters, digits and underscores in
    // these names, and each must be unique within its suite.
    static const char* const Names[] = {"x25519",    "secp160r1", "secp160r2", "secp160k1", "secp192r1", "secp192k1",
                                        "secp224r1", "secp224k1", "secp256r1", "secp256k1", "secp384r1", "secp521r1",
                                        "sect163r1", "sect163r2", "sect163k1", "sect193r1", "sect193r2", "sect233r1",
                                        "sect233k1", "sect239k1", "sect283r1", "sect283k1", "sect409r1", "sect409k1",
                                        "sect571r1", "sect571k1"};
    return Names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Secp, ECPrimeCurve, testing::ValuesIn(PrimeCurves), CurveName);
INSTANTIATE_TEST_SUITE_P(Sect, ECPrimeCurve, testing::ValuesIn(BinaryCurves), CurveName);

// The P-256 field product, square and inverse, with their own reduction and addition
// chain, against the generic Montgomery product and windowed inversion over the same prime: boundary values (0, 1, p - 1, p - 2, the values
// whose words are all ones or whose reduction carries to the top) and random values below p.
TEST(ECPrimeField, P256ArithmeticMatchesTheGenericModulus) {
    using namespace ecwords;
    constexpr std::string_view P = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
    TModulus<4> generic;
    generic.Init(P);
    generic.UseAdx = false;
    // The portable kernel, and MULX with ADCX/ADOX where the CPU has them.
    std::vector<TModulus<4, P256Words>> kernels(1);
    kernels[0].Init(P);
    kernels[0].UseAdx = false;
    if (DetectedCpuFeatures().HasBmi2 && DetectedCpuFeatures().HasAdx) {
        // The copy takes over the state set by Init, so the two kernels differ only in UseAdx.
        kernels.push_back(kernels[0]);
        kernels[1].UseAdx = true;
    }
    // Words run from least to most significant. The raw words of the results are compared without
    // conversion, so the fixed and generic moduli must share one Montgomery representation. Each
    // value must be below p.
    std::vector<std::array<TWord, 4>> values = {
        {0, 0, 0, 0},
        {1, 0, 0, 0},
        {2, 0, 0, 0},
        {P256Words[0] - 1, P256Words[1], 0, P256Words[3]},  // p - 1
        {P256Words[0] - 2, P256Words[1], 0, P256Words[3]},  // p - 2
        {~TWord(0), ~TWord(0), ~TWord(0), 0xFFFFFFFF00000000},
        {0, 0, 0, TWord(1) << 63},
        {~TWord(0), 0, 0, 0},
        {0, ~TWord(0), ~TWord(0), 0},
        {0xFFFFFFFF00000000, 0xFFFFFFFF, 0, 0},
    };
    values.push_back({});
    std::copy(generic.One, generic.One + 4, values.back().begin());
    std::mt19937_64 random(256);
    for (int i = 0; i < 500; ++i) {
        std::array<TWord, 4> v;
        for (TWord& w : v) {
            w = random();
        }
        // Below p: clear the top word's high bit and keep the rest.
        v[3] &= 0x7FFFFFFFFFFFFFFF;
        values.push_back(v);
    }
    for (const auto& fixed : kernels) {
        SCOPED_TRACE(fixed.UseAdx ? "ADX" : "portable");
        for (size_t i = 0; i < values.size(); ++i) {
            TWord expected[4], actual[4];
            generic.Mul(expected, values[i].data(), values[i].data());
            fixed.Sqr(actual, values[i].data());
            ASSERT_TRUE(std::equal(expected, expected + 4, actual)) << "square of value " << i;
            // Zero is among the values: it has no inverse, yet both implementations must return
            // the same words for it.
            generic.Inv(expected, values[i].data());
            fixed.Inv(actual, values[i].data());
            ASSERT_TRUE(std::equal(expected, expected + 4, actual)) << "inverse of value " << i;
            // The eleven boundary values and the first random one are multiplied by every value;
            // later ones by every 37th, 14 of the 511, which keeps the number of products down.
            for (size_t j = 0; j < values.size(); j += (i < 12 ? 1 : 37)) {
                generic.Mul(expected, values[i].data(), values[j].data());
                fixed.Mul(actual, values[i].data(), values[j].data());
                ASSERT_TRUE(std::equal(expected, expected + 4, actual)) << "product of values " << i << ", " << j;
            }
        }
    }
}

// RFC 6979 A.2.5 and A.2.8: the key pair and the ten (k, r, s) of P-256 and of K-163 (whose
// n of 163 bits takes the digests' leftmost 163 bits, not 21 bytes).
TEST(ECRfc6979, SignaturesWithTheGivenNoncesAreExact) {
    const std::pair<const char*, TScECName> sections[] = {{"A.2.5", secp256r1}, {"A.2.8", sect163k1}};
    for (const auto& [section, curve] : sections) {
        SCOPED_TRACE(section);
        std::ifstream in(test::VectorsDir() + "/rfc/rfc6979-ecdsa-p256-k163.txt");
        ASSERT_TRUE(in);
        std::string line;
        std::map<std::string, std::string> v;
        const TScECPrimeGroup* group = GroupOf(curve);
        const size_t fs = group->FieldSize(), os = group->OrderSize();
        int checked = 0;
        bool inside = false;
        std::string hashName, message;
        auto value = [](const std::string& text) { return text.substr(text.find('=') + 2); };
        while (std::getline(in, line)) {
            // For a blank line find_first_not_of returns npos; min turns that into the line's
            // length, so substr gives an empty string instead of throwing.
            std::string t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
            if (t.starts_with("A.2.")) {
                inside = t.starts_with(section);
                continue;
            }
            if (!inside) {
                continue;
            }
            // Matching at the start of the line keeps "x = " apart from "Ux = ". The key pair
            // stays in the map for the whole section, while k and r are overwritten by each
            // vector.
            for (const char* name : {"x = ", "Ux = ", "Uy = ", "k = ", "r = "}) {
                if (t.starts_with(name)) {
                    v[std::string(name, std::string_view(name).find(' '))] = value(t);
                }
            }
            if (t.starts_with("With SHA-")) {
                // "With " has 5 characters and, for SHA-256, the comma is at 12, so 7 characters
                // are taken: "SHA-256".
                hashName = t.substr(5, t.find(',') - 5);
                message = t.substr(t.find('"') + 1);
                message = message.substr(0, message.find('"'));
            }
            // The s line completes a vector and starts the check, so the key pair, hash line, k
            // and r must come before it in the file.
            if (t.starts_with("s = ")) {
                static const std::map<std::string, TScHashAlgorithm> hashes = {
                    {"SHA-1", haSHA1}, {"SHA-224", haSHA2_224}, {"SHA-256", haSHA2_256},
                    {"SHA-384", haSHA2_384}, {"SHA-512", haSHA2_512}};
                const Bytes d = HexValue(v["x"], os);
                Bytes x(fs), y(fs);
                ASSERT_TRUE(group->MulBase(d, x, y));
                EXPECT_EQ(test::ToHex(x), test::ToHex(HexValue(v["Ux"], fs)));
                EXPECT_EQ(test::ToHex(y), test::ToHex(HexValue(v["Uy"], fs)));
                const Bytes digest = ComputeDigest(hashes.at(hashName), Bytes(message.begin(), message.end()));
                Bytes r(os), s(os);
                ASSERT_TRUE(group->Sign(d, HexValue(v["k"], os), digest, r, s));
                EXPECT_EQ(test::ToHex(r), test::ToHex(HexValue(v["r"], os))) << hashName << " " << message;
                EXPECT_EQ(test::ToHex(s), test::ToHex(HexValue(value(t), os))) << hashName << " " << message;
                EXPECT_TRUE(group->Verify(x, y, digest, r, s));
                ++checked;
            }
        }
        // Five hashes with two messages each. Without this count a file whose lines match nothing
        // would pass with no signature checked.
        EXPECT_EQ(checked, 10);
    }
}

}  // namespace
}  // namespace halvik
