/*
 * Checks arithmetic on polynomials over GF(2), held as big integers in which bit i is the
 * coefficient of x^i and addition is XOR. Values worked out by hand and rejected inputs come
 * first, then field laws on reproducible random elements. A modulus has to be prepared with
 * PreparePolynomialBits before anything is reduced by it.
 */
#include "crypto/bigint/ScBigInteger.h"

#include "crypto/ScError.h"
#include "tests/crypto/bigint/BigIntTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvik {
namespace {

// x^e1 + x^e2 + ... as a value.
TBigInteger Poly(std::initializer_list<uint32_t> exponents) {
    TBigInteger v;
    for (uint32_t e : exponents) {
        // A repeated exponent just leaves the bit set; it does not cancel as x^e + x^e would.
        v.SetBit(e);
    }
    return v;
}

// Built on the first call and shared by the tests, so its preparation persists. Tests that reduce
// by it still prepare it themselves and so do not depend on the order they run in.
const TBigInteger& K163() {
    static const TBigInteger p = Poly({163, 7, 6, 3, 0});
    return p;
}

TEST(BigIntegerGF2, PreparesTrinomialsAndPentanomialsOnly) {
    EXPECT_EQ(K163().GetPolynomialBits(), (std::vector<int32_t>{163, 7, 6, 3, 0}));
    EXPECT_EQ(Poly({233, 74, 0}).GetPolynomialBits(), (std::vector<int32_t>{233, 74, 0}));
    EXPECT_THROW(Poly({4, 0}).PreparePolynomialBits(), EScError);
    EXPECT_THROW(Poly({9, 4, 2, 0}).PreparePolynomialBits(), EScError);
    // The magnitude 11 is x^3 + x + 1, a valid trinomial, so the sign alone must cause the
    // rejection.
    EXPECT_THROW(TBigInteger::CreateFromInt64(-11).PreparePolynomialBits(), EScError);
}

TEST(BigIntegerGF2, SmallKnownValues) {
    K163().PreparePolynomialBits();
    // Modulo the polynomial, x^163 equals the sum of its lower terms, because subtraction and
    // addition are the same here.
    EXPECT_TRUE(Poly({163}).ReduceModGF2(K163()).IsEqual(Poly({7, 6, 3, 0})));
    // The square is x^164 = x * x^163, which reduces to x * (x^7 + x^6 + x^3 + 1) = x^8 + x^7 +
    // x^4 + x.
    EXPECT_TRUE(Poly({82}).SquareModGF2(K163()).IsEqual(Poly({8, 7, 4, 1})));
    const TBigInteger x = Poly({1});
    EXPECT_TRUE(x.MultiplyModGF2(x.InverseModGF2(K163()), K163()).IsEqual(Poly({0})));
    const TBigInteger below = Poly({162, 100, 5});
    EXPECT_TRUE(below.ReduceModGF2(K163()).IsEqual(below));
    // (x + 1)^2 = x^2 + 1 without carries; (x^64 + 1) * (x^64 + x) crosses a word.
    EXPECT_TRUE(Poly({1, 0}).MultiplyGF2(Poly({1, 0})).IsEqual(Poly({2, 0})));
    EXPECT_TRUE(Poly({64, 0}).MultiplyGF2(Poly({64, 1})).IsEqual(Poly({128, 65, 64, 1})));
}

TEST(BigIntegerGF2, Failures) {
    // Five terms make this an acceptable modulus, so the missing preparation is what must raise
    // the error.
    const TBigInteger unprepared = Poly({131, 8, 3, 2, 0});
    EXPECT_THROW(Poly({200}).ReduceModGF2(unprepared), EScError);
    K163().PreparePolynomialBits();
    try {
        TBigInteger().InverseModGF2(K163());
        ADD_FAILURE() << "inverse of zero";
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs);
    }
    EXPECT_THROW(K163().InverseModGF2(K163()), EScError);  // 0 modulo the polynomial
    // x^6 + x^3 + 1... reducible x^4 + x^2 + 1 = (x^2 + x + 1)^2: x^2 + x + 1 has no inverse.
    const TBigInteger reducible = Poly({4, 2, 0});
    // A reducible trinomial is accepted here, so the error has to come from the inverse below.
    reducible.PreparePolynomialBits();
    EXPECT_THROW(Poly({2, 1, 0}).InverseModGF2(reducible), EScError);
    EXPECT_THROW(TBigInteger::CreateFromInt64(-3).ReduceModGF2(K163()), EScError);
}

// Field laws in the binary fields of the standard curves.
class BigIntegerGF2Field : public testing::TestWithParam<std::vector<uint32_t>> {};

TEST_P(BigIntegerGF2Field, FieldLawsHold) {
    TBigInteger poly;
    for (uint32_t e : GetParam()) {
        poly.SetBit(e);
    }
    poly.PreparePolynomialBits();
    // The first exponent is taken as the degree, so each parameter list must start with its
    // highest term.
    const uint32_t m = GetParam()[0];
    test::TTestRandom rng(m);
    auto element = [&] {
        TBigInteger v;
        v.GenerateRandomBits(m, &rng);
        return v.ReduceModGF2(poly);
    };
    for (int i = 0; i < 10; ++i) {
        const TBigInteger a = element();
        const TBigInteger b = element();
        const TBigInteger c = element();
        // A reduced element has at most m bits, which means a degree of at most m - 1.
        EXPECT_LT(a.BitCount(), static_cast<size_t>(m) + 1);
        EXPECT_TRUE(a.MultiplyModGF2(b, poly).MultiplyModGF2(c, poly).IsEqual(
            a.MultiplyModGF2(b.MultiplyModGF2(c, poly), poly)));
        EXPECT_TRUE(a.MultiplyModGF2(b.BitwiseXor(c), poly)
                        .IsEqual(a.MultiplyModGF2(b, poly).BitwiseXor(a.MultiplyModGF2(c, poly))));
        // A separate object with the same value: the square is compared with a product of two
        // objects and then with one object passed twice.
        const TBigInteger copy = a;
        EXPECT_TRUE(a.SquareModGF2(poly).IsEqual(a.MultiplyModGF2(copy, poly)));
        EXPECT_TRUE(a.MultiplyModGF2(a, poly).IsEqual(a.SquareModGF2(poly)));
        // Zero has no inverse, so a zero element skips the inverse and division laws.
        if (!a.IsZero()) {
            EXPECT_TRUE(a.MultiplyModGF2(a.InverseModGF2(poly), poly).IsEqual(Poly({0})));
            EXPECT_TRUE(b.DivideModGF2(a, poly).MultiplyModGF2(a, poly).IsEqual(b));
        }
    }
}

// Each modulus must be irreducible, or some non-zero elements would have no inverse. Test names
// use only the degree, so degrees may not repeat. With degree 64 the leading term is the lowest
// bit of the second word.
INSTANTIATE_TEST_SUITE_P(Curves, BigIntegerGF2Field,
                         testing::Values(std::vector<uint32_t>{163, 7, 6, 3, 0},
                                         std::vector<uint32_t>{233, 74, 0},
                                         std::vector<uint32_t>{283, 12, 7, 5, 0},
                                         std::vector<uint32_t>{409, 87, 0},
                                         std::vector<uint32_t>{571, 10, 5, 2, 0},
                                         std::vector<uint32_t>{127, 126, 0},  // terms close together
                                         std::vector<uint32_t>{64, 4, 3, 1, 0}),
                         [](const auto& info) { return "x" + std::to_string(info.param[0]); });

}  // namespace
}  // namespace halvik
