// Binary-field arithmetic: the carry-less word products (portable kernel word for word
// against PCLMULQDQ), field products and inverses of every sect field against a bit-by-bit
// reference, and the subgroup check of the sect curves' point decoding.

#include <gtest/gtest.h>

#include <random>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/ScECBinary.h"
#include "crypto/ScError.h"
#include "security/keys/ScKey.h"
#include "tests/support/VectorFile.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr TScECName BinaryCurveNames[] = {sect163r1, sect163r2, sect163k1, sect193r1, sect193r2, sect233r1, sect233k1,
                                      sect239k1, sect283r1, sect283k1, sect409r1, sect409k1, sect571r1, sect571k1};

// The carry-less product, one bit at a time.
void ReferenceClmul(uint64_t a, uint64_t b, uint64_t& low, uint64_t& high) {
    low = high = 0;
    for (unsigned i = 0; i < 64; ++i) {
        if ((b >> i) & 1) {
            low ^= a << i;
            high ^= i == 0 ? 0 : a >> (64 - i);
        }
    }
}

TEST(GF2mClmul, PortableKernelMatchesTheReferenceAndPclmulqdq) {
    const bool hardware = DetectedCpuFeatures().HasPclmul;
    const std::pair<uint64_t, uint64_t> edges[] = {
        {0, 0}, {~0ull, ~0ull}, {1, ~0ull}, {1ull << 63, 1ull << 63}, {0x8000000000000001, 0xFFFFFFFF00000000},
        {0x1111111111111111, 0xFFFFFFFFFFFFFFFF}, {0x8888888888888888, 0x8888888888888888}};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const auto [a, b] = i < static_cast<int>(std::size(edges)) ? edges[i] : std::pair{rng(), rng()};
        uint64_t lo, hi, refLo, refHi;
        ReferenceClmul(a, b, refLo, refHi);
        gf2m::ClmulPortable(a, b, lo, hi);
        ASSERT_EQ(lo, refLo) << std::hex << a << " " << b;
        ASSERT_EQ(hi, refHi) << std::hex << a << " " << b;
        if (hardware) {
            ASSERT_TRUE(gf2m::ClmulHardware(a, b, lo, hi));
            ASSERT_EQ(lo, refLo);
            ASSERT_EQ(hi, refHi);
        }
    }
}

// Polynomials as bit vectors (bit i: coefficient of z^i), for the reference field.
using TBits = std::vector<bool>;

TBits BitsOf(const Bytes& big) {
    TBits bits(8 * big.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        bits[i] = (big[big.size() - 1 - i / 8] >> (i % 8)) & 1;
    }
    return bits;
}

Bytes BytesOf(const TBits& bits, size_t size) {
    Bytes out(size, 0);
    for (size_t i = 0; i < bits.size() && i < 8 * size; ++i) {
        if (bits[i]) {
            out[size - 1 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    return out;
}

// a b mod f, schoolbook then long division.
Bytes ReferenceMulMod(const Bytes& a, const Bytes& b, const Bytes& f) {
    const TBits x = BitsOf(a), y = BitsOf(b), p = BitsOf(f);
    size_t m = p.size() - 1;
    while (!p[m]) {
        --m;
    }
    TBits product(x.size() + y.size(), false);
    for (size_t i = 0; i < x.size(); ++i) {
        for (size_t j = 0; j < y.size(); ++j) {
            product[i + j] = product[i + j] ^ (x[i] && y[j]);
        }
    }
    for (size_t i = product.size(); i-- > m;) {
        if (product[i]) {
            for (size_t k = 0; k <= m; ++k) {
                product[i - m + k] = product[i - m + k] ^ p[k];
            }
        }
    }
    return BytesOf(product, a.size());
}

// A random element of degree below m (the top byte cut to the degree of f).
Bytes RandomElement(const Bytes& f, std::mt19937_64& rng) {
    Bytes e(f.size());
    for (auto& b : e) {
        b = static_cast<uint8_t>(rng());
    }
    e[0] &= static_cast<uint8_t>(f[0] - 1);
    return e;
}

TEST(GF2mField, ProductsAndInversesOfEverySectField) {
    std::mt19937_64 rng(11);
    for (const TScECName curve : BinaryCurveNames) {
        const TScCurveInfo& info = TCipherSuites::Info(curve);
        SCOPED_TRACE(info.OID);
        const Bytes f = test::FromHex(info.P);
        ASSERT_EQ(f.size(), info.FieldSize);
        Bytes one(f.size(), 0), allOnes = f;
        one.back() = 1;
        for (size_t i = 0; i < allOnes.size(); ++i) {
            allOnes[i] = i == 0 ? static_cast<uint8_t>(f[0] - 1) : 0xFF;
        }
        for (int round = 0; round < 12; ++round) {
            // The first rounds: the largest element (every bit of the wide product set).
            const Bytes a = round < 2 ? allOnes : RandomElement(f, rng);
            const Bytes b = round < 1 ? allOnes : RandomElement(f, rng);
            Bytes product(f.size()), inverse(f.size()), check(f.size());
            ASSERT_TRUE(gf2m::FieldMul(curve, a, b, product));
            EXPECT_EQ(test::ToHex(product), test::ToHex(ReferenceMulMod(a, b, f)));
            ASSERT_TRUE(gf2m::FieldInv(curve, a, inverse));
            ASSERT_TRUE(gf2m::FieldMul(curve, a, inverse, check));
            EXPECT_EQ(test::ToHex(check), test::ToHex(one));
        }
        Bytes inverse(f.size());
        ASSERT_TRUE(gf2m::FieldInv(curve, Bytes(f.size(), 0), inverse));
        EXPECT_EQ(inverse, Bytes(f.size(), 0));
    }
    Bytes out(32);
    EXPECT_FALSE(gf2m::FieldMul(secp256r1, Bytes(32, 1), Bytes(32, 1), out));
}

// The same products with the portable kernel forced (the switch of the tests).
TEST(GF2mField, PortableAndPclmulqdqProductsAgree) {
    if (!DetectedCpuFeatures().HasPclmul) {
        GTEST_SKIP() << "no PCLMULQDQ";
    }
    std::mt19937_64 rng(13);
    const TCpuFeatures saved = CpuFeatures();
    for (const TScECName curve : BinaryCurveNames) {
        const Bytes f = test::FromHex(TCipherSuites::Info(curve).P);
        const Bytes a = RandomElement(f, rng), b = RandomElement(f, rng);
        Bytes fast(f.size()), portable(f.size());
        ASSERT_TRUE(gf2m::FieldMul(curve, a, b, fast));
        TCpuFeatures off = saved;
        off.HasPclmul = false;
        OverrideCpuFeatures(off);
        ASSERT_TRUE(gf2m::FieldMul(curve, a, b, portable));
        OverrideCpuFeatures(saved);
        EXPECT_EQ(fast, portable) << TCipherSuites::Info(curve).OID;
    }
}

// Points outside the subgroup of G: T = (0, sqrt(b)) has order 2, and G + T order 2n. Both
// lie on the curve; a decoder without the check n Q = infinity would take them.
TEST(GF2mCurve, PointsOutsideTheSubgroupAreRefused) {
    for (const TScECName curve : BinaryCurveNames) {
        const TScCurveInfo& info = TCipherSuites::Info(curve);
        SCOPED_TRACE(info.OID);
        const TScECPrimeGroup* group = ECBinaryGroup(curve);
        ASSERT_NE(group, nullptr);
        const size_t fs = info.FieldSize;
        const Bytes a = test::FromHex(info.A), b = test::FromHex(info.B);
        const Bytes gx = test::FromHex(info.Gx), gy = test::FromHex(info.Gy);
        auto mul = [&](const Bytes& x, const Bytes& y) {
            Bytes r(fs);
            EXPECT_TRUE(gf2m::FieldMul(curve, x, y, r));
            return r;
        };
        auto add = [](Bytes x, const Bytes& y) {
            for (size_t i = 0; i < x.size(); ++i) {
                x[i] ^= y[i];
            }
            return x;
        };
        // sqrt(b) = b^(2^(m-1)).
        const Bytes f = test::FromHex(info.P);
        size_t m = 8 * fs - 1;
        while (!((f[fs - 1 - m / 8] >> (m % 8)) & 1)) {
            --m;
        }
        Bytes ty = b;
        for (size_t i = 0; i + 1 < m; ++i) {
            ty = mul(ty, ty);
        }
        ASSERT_EQ(mul(ty, ty), b);
        // G + T: lambda = (gy + ty) / gx, x3 = lambda^2 + lambda + gx + a, y3 = lambda (gx + x3) + x3 + gy.
        Bytes inv(fs);
        ASSERT_TRUE(gf2m::FieldInv(curve, gx, inv));
        const Bytes lambda = mul(add(gy, ty), inv);
        const Bytes x3 = add(add(add(mul(lambda, lambda), lambda), gx), a);
        const Bytes y3 = add(add(mul(lambda, add(gx, x3)), x3), gy);
        // (x3, y3) satisfies the curve equation: y^2 + x y = x^3 + a x^2 + b.
        const Bytes x2 = mul(x3, x3);
        EXPECT_EQ(add(mul(y3, y3), mul(x3, y3)), add(add(mul(x2, x3), mul(a, x2)), b));
        EXPECT_TRUE(group->IsOnCurve(gx, gy));
        EXPECT_FALSE(group->IsOnCurve(x3, y3));
        EXPECT_FALSE(group->IsOnCurve(Bytes(fs, 0), ty));
        // Through the key: such a peer point gives no ECDH secret.
        TScKey key;
        key.GenerateEC(curve);
        Bytes point{0x04};
        point.insert(point.end(), x3.begin(), x3.end());
        point.insert(point.end(), y3.begin(), y3.end());
        int code = 0;
        try {
            (void)key.DeriveSecret(point);
        } catch (const EScError& e) {
            code = e.ErrorCode();
        }
        EXPECT_EQ(code, seWrongECPointFormat);
    }
}

// Verification adds u1 G and u2 Q: with Q = G and e = r (u1 = u2) the two are equal and the
// sum is a doubling; with Q = -G they are opposite and the sum is infinity, which verifies
// nothing. On K-163 the digest's leftmost 163 bits are e, so the digest is r shifted left 5.
TEST(GF2mCurve, VerifyHandlesEqualAndOppositeSums) {
    const TScECPrimeGroup* group = ECBinaryGroup(sect163k1);
    const TScCurveInfo& info = TCipherSuites::Info(sect163k1);
    const size_t os = group->OrderSize(), fs = group->FieldSize();
    ASSERT_EQ(group->OrderBits(), 163u);
    const Bytes gx = test::FromHex(info.Gx), gy = test::FromHex(info.Gy);
    Bytes one(os, 0), k(os, 0x11);
    one.back() = 1;
    k[0] = 0x01;
    Bytes x(fs), y(fs), r(os);
    ASSERT_TRUE(group->MulBase(k, x, y));
    // r = x(k G) mod n; x < 2^163 < 2n, so at most one subtraction of n, done by the group:
    // sign once with any digest and take r.
    Bytes s(os);
    ASSERT_TRUE(group->Sign(one, k, Bytes(os, 0), r, s));
    Bytes digest(os, 0);
    for (size_t i = 0; i < os; ++i) {
        digest[i] = static_cast<uint8_t>(r[i] << 5 | (i + 1 < os ? r[i + 1] >> 3 : 0));
    }
    ASSERT_TRUE(group->Sign(one, k, digest, r, s));
    EXPECT_TRUE(group->Verify(gx, gy, digest, r, s));
    // -G = (gx, gx + gy): u1 G + u2 (-G) = infinity.
    Bytes minusY(fs);
    for (size_t i = 0; i < fs; ++i) {
        minusY[i] = gx[i] ^ gy[i];
    }
    EXPECT_FALSE(group->Verify(gx, minusY, digest, r, s));
}

}  // namespace
}  // namespace halvik
