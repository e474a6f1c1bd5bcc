/*
 * Checks the word-array kernels for products, squares, division, Montgomery products, table
 * selection and carry-less products against slow references or against each other. Numbers are
 * vectors of 64-bit words with the least significant word first, and the caller supplies the
 * result and scratch buffers. Operands come from generators with fixed seeds, so a failure repeats
 * on the next run. Tests that compare code paths save the CPU features, override them and put the
 * saved set back, because an override outlasts the kernel call it was made for.
 */
#include "crypto/bigint/BigIntWords.h"

#include "crypto/ScCpuFeatures.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace halvik {
namespace {

using TWordVector = std::vector<TWord>;

// Operand words drawn to stress carries: random words, all-ones runs and zero runs.
TWordVector RandomWords(std::mt19937_64& rng, size_t n) {
    TWordVector w(n);
    // One pattern is drawn for the whole array, not per word, so a run of all ones can span the
    // full length and carry through all of it.
    const unsigned pattern = static_cast<unsigned>(rng() % 4);
    for (auto& x : w) {
        switch (pattern) {
            case 0:
                x = rng();
                break;
            case 1:
                x = ~static_cast<TWord>(0);
                break;
            case 2:
                x = rng() % 3 == 0 ? 0 : ~static_cast<TWord>(0);
                break;
            default:
                // About half the words land in the top four values, 2^64 - 4 to 2^64 - 1, and the
                // rest are random.
                x = rng() % 2 == 0 ? rng() : ~static_cast<TWord>(0) - (rng() % 4);
                break;
        }
    }
    // A non-zero top word keeps the significant length at n, so a divisor or modulus really has
    // the size its case names. The patterns with zero words would often break that.
    if (n > 0 && w[n - 1] == 0) {
        w[n - 1] = 1;
    }
    return w;
}

// Plain schoolbook product written independently of the kernels.
TWordVector ReferenceMul(const TWordVector& a, const TWordVector& b) {
    TWordVector r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned __int128 carry = 0;
        for (size_t j = 0; j < b.size(); ++j) {
            // The sum cannot overflow 128 bits: with all terms at their maximum, (2^64 - 1)^2 + 2
            // * (2^64 - 1) = 2^128 - 1.
            const unsigned __int128 t =
                static_cast<unsigned __int128>(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = static_cast<TWord>(t);
            carry = t >> 64;
        }
        // Earlier rows reached index i - 1 + b.size() at most, so this word is still zero and the
        // carry can be stored instead of added.
        r[i + b.size()] = static_cast<TWord>(carry);
    }
    return r;
}

// Runs the kernel under test with the scratch space it asks for. The extra word keeps the scratch
// vector non-empty even if the size function returns 0.
TWordVector Mul(const TWordVector& a, const TWordVector& b) {
    TWordVector r(a.size() + b.size());
    TWordVector scratch(WordsMulScratchSize(a.size(), b.size()) + 1);
    WordsMul(r.data(), a.data(), a.size(), b.data(), b.size(), scratch.data());
    return r;
}

// Operand lengths in words: A is the first factor or the dividend, B the second factor or the
// divisor.
struct TSizeCase {
    size_t A;
    size_t B;
};

// GoogleTest finds this overload by argument-dependent lookup and shows a failing case as 7x3
// instead of raw bytes.
void PrintTo(const TSizeCase& c, std::ostream* os) { *os << c.A << "x" << c.B; }

// Sizes around the Karatsuba threshold (and twice it, where the halves cross it), odd
// halves, and unbalanced operands whose blocks leave a remainder above and below it.
constexpr size_t T = KaratsubaThreshold;
// Some unbalanced pairs appear in both orders, such as 3T + 5 by T and T by 3T + 5, so that the
// longer operand is also passed second.
const TSizeCase MulSizes[] = {{1, 1},          {7, 3},          {T - 1, T - 1},   {T, T},
                              {T + 1, T + 1},  {2 * T - 1, 2 * T - 1}, {2 * T, 2 * T},
                              {2 * T + 1, 2 * T + 1}, {4 * T + 3, 4 * T + 3}, {3 * T + 5, T},
                              {T, 3 * T + 5},  {5 * T, T + 7},  {3 * T - 1, 2 * T}, {T, T - 1},
                              {130, 30},       {75, 50}};

class WordsMulSizes : public testing::TestWithParam<TSizeCase> {};

TEST_P(WordsMulSizes, MatchesSchoolbook) {
    // The seed comes from the sizes alone, so a case draws the same operands whether it runs by
    // itself or with the others.
    std::mt19937_64 rng(GetParam().A * 1000 + GetParam().B);
    for (int round = 0; round < 8; ++round) {
        const TWordVector a = RandomWords(rng, GetParam().A);
        const TWordVector b = RandomWords(rng, GetParam().B);
        EXPECT_EQ(Mul(a, b), ReferenceMul(a, b)) << "round " << round;
        // Equal sizes also exercise the squaring kernel, which must match the reference product of
        // a with itself.
        if (a.size() == b.size()) {
            TWordVector sq(2 * a.size());
            TWordVector scratch(WordsMulScratchSize(a.size(), a.size()) + 1);
            WordsSqr(sq.data(), a.data(), a.size(), scratch.data());
            EXPECT_EQ(sq, ReferenceMul(a, a)) << "square, round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WordsMulSizes, testing::ValuesIn(MulSizes),
                         [](const auto& info) {
                             // GoogleTest needs distinct alphanumeric test names, so no pair may
                             // occur twice in the table.
                             return std::to_string(info.param.A) + "x" + std::to_string(info.param.B);
                         });

class WordsDivSizes : public testing::TestWithParam<TSizeCase> {};

// a = q * d + r with r < d, checked through the reference product.
TEST_P(WordsDivSizes, QuotientAndRemainderRebuildDividend) {
    std::mt19937_64 rng(GetParam().A * 7919 + GetParam().B);
    for (int round = 0; round < 20; ++round) {
        const TWordVector a = RandomWords(rng, GetParam().A);
        TWordVector d = RandomWords(rng, GetParam().B);
        // Applies to rounds 0, 3, 6 and so on up to 18; the other rounds keep whatever top word
        // was drawn.
        if (round % 3 == 0) {
            d.back() = ~static_cast<TWord>(0);  // divisor already normalised
        }
        // The quotient can need one word more than the difference in length: 8 words divided by 3
        // give up to 6. The subtraction is unsigned, so the dividend must not be shorter than the
        // divisor.
        TWordVector q(a.size() - d.size() + 1);
        TWordVector r(d.size());
        TWordVector scratch(WordsDivScratchSize(a.size(), d.size()) + a.size());
        WordsDivRem(q.data(), r.data(), a.data(), a.size(), d.data(), d.size(), scratch.data());
        // Without this bound the identity below proves too little: a quotient one too small with a
        // remainder of r + d would rebuild the dividend as well.
        ASSERT_LT(WordsCompare(r.data(), r.size(), d.data(), d.size()), 0);
        // The product has a.size() + 1 words, which leaves room to add r in place; the extra top
        // word comes out zero when the identity holds.
        TWordVector rebuilt = ReferenceMul(q, d);
        WordsAdd(rebuilt.data(), rebuilt.data(), rebuilt.size(), r.data(), r.size());
        EXPECT_EQ(WordsCompare(rebuilt.data(), rebuilt.size(), a.data(), a.size()), 0)
            << "round " << round;
    }
}

// Each pair keeps A >= B, as the quotient length in the test requires.
const TSizeCase DivSizes[] = {{1, 1}, {2, 1}, {2, 2}, {3, 2}, {8, 3}, {40, 39}, {64, 32}, {129, 64}};

INSTANTIATE_TEST_SUITE_P(Sizes, WordsDivSizes, testing::ValuesIn(DivSizes),
                         [](const auto& info) {
                             return std::to_string(info.param.A) + "by" + std::to_string(info.param.B);
                         });

// Montgomery product against the definition: MontgomeryMul(a, b) * R = a * b (mod n).
TEST(WordsMontgomery, ProductTimesRadixIsPlainProduct) {
    std::mt19937_64 rng(42);
    for (size_t k : {1u, 2u, 5u, 23u, 24u, 33u, 64u}) {
        TWordVector n = RandomWords(rng, k);
        // Montgomery reduction needs an odd modulus, since only an odd n[0] has an inverse modulo
        // 2^64.
        n[0] |= 1;
        TWordVector a = RandomWords(rng, k);
        TWordVector b = RandomWords(rng, k);
        // The top word of n is at least 1, so operands with a zero top word are smaller than n.
        // For k = 1 both operands become 0.
        a.back() = 0;  // below n
        b.back() = 0;
        const TWord factor = MontgomeryFactor(n[0]);
        // The factor is the negated inverse of n[0]. For n[0] = 3 it would be 0x5555555555555555,
        // as three times that is 2^64 - 1.
        EXPECT_EQ(static_cast<TWord>(factor * n[0]), ~static_cast<TWord>(0));  // -1 mod 2^64
        TWordVector m(k);
        TWordVector scratch(MontgomeryScratchSize(k));
        MontgomeryMul(m.data(), a.data(), b.data(), n.data(), k, factor, scratch.data());
        ASSERT_LT(WordsCompare(m.data(), k, n.data(), k), 0) << k;
        // m * 2^(64k) mod n must equal a * b mod n.
        TWordVector left(2 * k + 1, 0);
        // Copying m upwards by k words multiplies it by 2^(64k). For k = 2, m fills words 2 and 3
        // of five, and word 4 stays zero.
        std::copy(m.begin(), m.end(), left.begin() + static_cast<std::ptrdiff_t>(k));
        TWordVector right = ReferenceMul(a, b);
        // Pads the 2k-word product to the length of left, so both divisions have the same shape
        // and can share one scratch buffer.
        right.push_back(0);
        TWordVector r1(k);
        TWordVector r2(k);
        TWordVector div(WordsDivScratchSize(2 * k + 1, k) + 2 * k + 1);
        const size_t nk = WordsSignificant(n.data(), k);
        // Only the remainders matter here, so no quotient buffer is passed.
        WordsDivRem(nullptr, r1.data(), left.data(), left.size(), n.data(), nk, div.data());
        WordsDivRem(nullptr, r2.data(), right.data(), right.size(), n.data(), nk, div.data());
        EXPECT_EQ(r1, r2) << "k = " << k;
        TWordVector sq(k);
        MontgomerySqr(sq.data(), a.data(), n.data(), k, factor, scratch.data());
        TWordVector viaMul(k);
        MontgomeryMul(viaMul.data(), a.data(), a.data(), n.data(), k, factor, scratch.data());
        EXPECT_EQ(sq, viaMul) << "k = " << k;
    }
}

// The two-carry-chain (mulx/adcx/adox) kernels and the portable ones give the same words for
// every length the head, 4-word and 8-word paths split differently, on operands that keep
// every carry busy: the modulus 2^(64k) - 1 (and its neighbours) with a = b = n - 1.
TEST(WordsMontgomery, AcceleratedAndPortableKernelsAgree) {
    const TCpuFeatures saved = CpuFeatures();
    // The skip returns before the first override, so there is nothing to restore on this path.
    if (!DetectedCpuFeatures().HasAdx || !DetectedCpuFeatures().HasBmi2) {
        GTEST_SKIP() << "this CPU has no adcx/adox";
    }
    std::mt19937_64 rng(2024);
    for (size_t k : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 12u, 15u, 16u, 17u, 24u, 32u, 33u, 48u, 64u}) {
        // Variants 2 and 3 both take the random branch and differ only in what the generator
        // yields.
        for (int variant = 0; variant < 4; ++variant) {
            TWordVector n(k, ~static_cast<TWord>(0));
            TWordVector a;
            TWordVector b;
            if (variant == 0) {  // n = 2^(64k) - 1, a = b = n - 1
                a = n;
                a[0] -= 1;
                b = a;
            } else if (variant == 1) {  // n with only the top and bottom bits set
                n.assign(k, 0);
                n[0] = 1;
                // The OR matters for k = 1, where this is the same word as n[0] and a plain
                // assignment would lose the low bit that keeps n odd. For longer n, clearing a[0]
                // below gives a = n - 1; for k = 1 it gives a = 0.
                n[k - 1] |= static_cast<TWord>(1) << 63;
                a = n;
                a[0] = 0;
                b = a;
            } else {
                n = RandomWords(rng, k);
                n[0] |= 1;
                // With the top bit set in n and cleared in a and b, both operands are below 2^(64k
                // - 1) and so below n without a reduction.
                n[k - 1] |= static_cast<TWord>(1) << 63;
                a = RandomWords(rng, k);
                b = RandomWords(rng, k);
                a[k - 1] &= ~(static_cast<TWord>(1) << 63);  // below n
                b[k - 1] &= ~(static_cast<TWord>(1) << 63);
            }
            const TWord factor = MontgomeryFactor(n[0]);
            TWordVector scratch(MontgomeryScratchSize(k));
            // The first index is the accelerated flag (1 or 0), the second is 0 for the product
            // and 1 for the square.
            TWordVector results[2][2];
            for (bool accelerated : {true, false}) {
                TCpuFeatures features = DetectedCpuFeatures();
                features.HasAdx = accelerated;
                OverrideCpuFeatures(features);
                auto& mul = results[accelerated][0];
                auto& sqr = results[accelerated][1];
                mul.assign(k, 0);
                sqr.assign(k, 0);
                MontgomeryMul(mul.data(), a.data(), b.data(), n.data(), k, factor, scratch.data());
                MontgomerySqr(sqr.data(), a.data(), n.data(), k, factor, scratch.data());
                // In place, as the exponentiation calls them.
                TWordVector inPlace = a;
                // Result and input share one array, so a kernel that overwrote words it still had
                // to read would differ from sqr here.
                MontgomerySqr(inPlace.data(), inPlace.data(), n.data(), k, factor, scratch.data());
                EXPECT_EQ(inPlace, sqr) << "k = " << k << (accelerated ? " adx" : " portable");
            }
            // Nothing between the override and this line may return early. EXPECT_EQ carries on
            // after a failure, whereas an ASSERT in the loop above would leave the override in
            // force for later tests.
            OverrideCpuFeatures(saved);
            EXPECT_EQ(results[1][0], results[0][0]) << "mul, k = " << k << ", variant " << variant;
            EXPECT_EQ(results[1][1], results[0][1]) << "sqr, k = " << k << ", variant " << variant;
        }
    }
}

TEST(WordsSelect, PicksTheRow) {
    const TWordVector table{1, 2, 3, 4, 5, 6, 7, 8};  // four rows of two words
    for (size_t row = 0; row < 4; ++row) {
        // The old contents of 99 would show if the call merged the row into the buffer instead of
        // replacing it.
        TWordVector r(2, 99);
        WordsSelect(r.data(), table.data(), 4, 2, row);
        // Row i starts at word 2i, so row 2 must give 5 and 6.
        EXPECT_EQ(r, (TWordVector{2 * row + 1, 2 * row + 2}));
    }
    // Rows of 16 and 7 words (the vector scans and their tails): with AVX-512, with AVX2 alone
    // and portably.
    const TCpuFeatures saved = CpuFeatures();
    // Level 2 keeps the detected features, level 1 drops AVX-512 and level 0 drops AVX2 too. Flags
    // are only cleared, never forced on, so no path runs that the CPU lacks.
    for (int level : {2, 1, 0}) {
        const bool avx2 = level >= 1;
        TCpuFeatures features = DetectedCpuFeatures();
        features.HasAvx2 = features.HasAvx2 && avx2;
        features.HasAvx512 = features.HasAvx512 && level == 2;
        OverrideCpuFeatures(features);
        for (size_t width : {16u, 7u}) {
            TWordVector wide(32 * width);
            for (size_t i = 0; i < wide.size(); ++i) {
                // Multiplying by an odd constant is one-to-one modulo 2^64, so all table words
                // differ and a wrong row or column cannot match by chance.
                wide[i] = i * 0x9E3779B97F4A7C15ull;
            }
            // The first, an inner and the last of the 32 rows.
            for (size_t row : {0u, 17u, 31u}) {
                TWordVector r(width, 99);
                WordsSelect(r.data(), wide.data(), 32, width, row);
                EXPECT_EQ(r, TWordVector(wide.begin() + static_cast<std::ptrdiff_t>(row * width),
                                         wide.begin() + static_cast<std::ptrdiff_t>((row + 1) * width)))
                    << width << " " << row << " level " << level;
            }
        }
    }
    OverrideCpuFeatures(saved);
}

TEST(WordsClmul, MatchesBitwiseProduct) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Round 0 sets every bit of both operands, so every partial product takes part.
        const TWord a = round == 0 ? ~static_cast<TWord>(0) : rng();
        const TWord b = round == 0 ? ~static_cast<TWord>(0) : rng();
        unsigned __int128 expected = 0;
        for (unsigned i = 0; i < 64; ++i) {
            if ((b >> i) & 1) {
                // Partial products are combined by XOR, without carries: 3 times 3 gives 3 ^ 6 = 5
                // instead of 9.
                expected ^= static_cast<unsigned __int128>(a) << i;
            }
        }
        TWord low;
        TWord high;
        WordClmul(a, b, low, high);
        EXPECT_EQ(low, static_cast<TWord>(expected));
        EXPECT_EQ(high, static_cast<TWord>(expected >> 64));
    }
    // The array product, through the instruction where the CPU has it and portably,
    // against word products added up by hand.
    const TCpuFeatures saved = CpuFeatures();
    for (bool accelerated : {true, false}) {
        TCpuFeatures features = DetectedCpuFeatures();
        features.HasPclmul = features.HasPclmul && accelerated;
        OverrideCpuFeatures(features);
        // Each pass draws fresh operands, so each path is checked against its own expected words,
        // not against the other path.
        const TWordVector x{rng(), rng(), ~static_cast<TWord>(0)};
        const TWordVector y{rng(), ~static_cast<TWord>(0)};
        TWordVector expected(5, 0);
        for (size_t i = 0; i < x.size(); ++i) {
            for (size_t j = 0; j < y.size(); ++j) {
                TWord low;
                TWord high;
                WordClmul(x[i], y[j], low, high);
                // The two halves of the product of words i and j belong at i + j and i + j + 1.
                // Neighbouring products overlap there and are joined by XOR; 3 by 2 words fill
                // five.
                expected[i + j] ^= low;
                expected[i + j + 1] ^= high;
            }
        }
        TWordVector product(5, 0);
        WordsClmul(product.data(), x.data(), x.size(), y.data(), y.size());
        EXPECT_EQ(product, expected) << (accelerated ? "accelerated" : "portable");
    }
    OverrideCpuFeatures(saved);
    // Squaring spreads the bits: (x^63 + 1)^2 = x^126 + 1.
    const TWord a[1] = {(static_cast<TWord>(1) << 63) | 1};
    TWord sq[2];
    WordsClsqr(sq, a, 1);
    EXPECT_EQ(sq[0], 1u);
    // Bit 126 of the square is bit 62 of the second word, since 126 - 64 = 62.
    EXPECT_EQ(sq[1], static_cast<TWord>(1) << 62);
}

}  // namespace
}  // namespace halvik
