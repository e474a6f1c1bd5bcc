/*
 * Checks modular exponentiation, modular inverse and Barrett reduction on big integers. Expected
 * values come from small tables, from a slow exponentiation built on plain Multiply and Mod, and
 * from identities such as an RSA round trip. A modulus object carries precomputed constants as
 * hidden state: PrepareBarrett or a ModPow call fills them, MultiplyMod and BarrettReduce refuse
 * to work without them, and a copy or an in-place change leaves them behind. Several tests
 * therefore depend on which object was prepared and in what order.
 */
#include "crypto/bigint/ScBigInteger.h"

#include "crypto/bigint/DHPrimes.h"
#include "crypto/ScError.h"
#include "tests/crypto/bigint/BigIntTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace halvik {
namespace {

TBigInteger ModHex(std::string_view text) { return TBigInteger::CreateFromString(text, 16); }
TBigInteger ModInt(int64_t v) { return TBigInteger::CreateFromInt64(v); }

// Passes when body raises EScError with exactly this code. An exception of an unrelated type is
// not caught here and fails the test through the framework.
void ExpectModError(TScErrorCode code, const std::function<void()>& body) {
    try {
        body();
        ADD_FAILURE() << "no error raised, expected code " << code;
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.what();
    }
}

// Returns a value in [0, m) for a positive m. Drawing 64 bits more than m has before reducing
// keeps the bias of the remainder negligible, around one part in 2^64.
TBigInteger RandomBelow(test::TTestRandom& rng, const TBigInteger& m) {
    TBigInteger v;
    v.GenerateRandomBits(static_cast<uint32_t>(m.BitCount() + 64), &rng);
    return v.Mod(m);
}

// Square-and-multiply with plain products and remainders: the oracle for ModPow.
TBigInteger SlowModPow(const TBigInteger& base, const TBigInteger& e, const TBigInteger& m) {
    // Reducing the initial 1 matters for modulus 1: with a zero exponent the loop does not run,
    // and the answer must be 0 rather than 1.
    TBigInteger result = ModInt(1).Mod(m.Abs());
    const TBigInteger b = base.Mod(m.Abs());
    // Walks the exponent from its top bit to bit 0; testing before the decrement lets the unsigned
    // index stop at zero. For 4^13 mod 497 the bits 1, 1, 0, 1 give 4, 64, 120 and 445, which is
    // the 1BD of the SmallKnown row.
    for (size_t i = e.BitCount(); i-- > 0;) {
        result = result.Multiply(result).Mod(m.Abs());
        if (e.TestBit(static_cast<uint32_t>(i)) != 0) {
            result = result.Multiply(b).Mod(m.Abs());
        }
    }
    return result;
}

// The numbers are hexadecimal text. Result is compared as a string with ToStringRadix(16), so it
// has to be upper case without leading zeros.
struct TModPowCase {
    const char* Name;
    const char* Base;
    const char* Exponent;
    const char* Modulus;
    const char* Result;  // computed with Python's pow
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const TModPowCase& c, std::ostream* os) { *os << c.Name; }

// The sign of the modulus is ignored, so -1F1 gives the same result as 1F1. Modulo 1 the result is
// 0 even for a zero exponent.
const TModPowCase ModPowCases[] = {
    {"SmallKnown", "4", "D", "1F1", "1BD"},
    {"ZeroExponent", "1234", "0", "1F1", "1"},
    {"ZeroExponentModulusOne", "5", "0", "1", "0"},
    {"ModulusOne", "5", "7", "1", "0"},
    {"NegativeModulus", "4", "D", "-1F1", "1BD"},
    {"BaseAboveModulus", "1000000000000000000001", "3", "FFFFFFFFFFFFFFC5", "3028CB000B1B8E4D"},
    {"EvenModulus", "3", "10001", "10000000000000000000000000000", "B115DA7072140CBA2490BADC0003"},
    {"ZeroBase", "0", "5", "B", "0"},
    {"TwoWordExponentOddModulus", "2", "100000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61",
     "7A3E2FE03306810ECAAD2E6886846DDB"},
};

// Instances of the TEST_P below register as "Values/BigIntegerModPow", so the plain TESTs that use
// the bare name form a suite of their own and do not clash with this fixture.
class BigIntegerModPow : public testing::TestWithParam<TModPowCase> {};

TEST_P(BigIntegerModPow, AllPathsAgree) {
    const auto& c = GetParam();
    const TBigInteger b = ModHex(c.Base);
    const TBigInteger e = ModHex(c.Exponent);
    const TBigInteger m = ModHex(c.Modulus);
    EXPECT_EQ(b.ModPow(e, m).ToStringRadix(16), c.Result);
    EXPECT_EQ(b.ModPow(e, m, TExponentPrivacy::epPublic).ToStringRadix(16), c.Result);
    // epSecret is accepted for odd moduli alone, so the EvenModulus row has to skip this call.
    // Modulus 1 and the negative odd modulus do go through it.
    if (m.IsOdd()) {
        EXPECT_EQ(b.ModPow(e, m, TExponentPrivacy::epSecret).ToStringRadix(16), c.Result);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, which binds the Name column of the table.
INSTANTIATE_TEST_SUITE_P(Values, BigIntegerModPow, testing::ValuesIn(ModPowCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BigIntegerModPow, Failures) {
    // A negative base reports the same code as a negative exponent; a zero modulus has a different
    // one.
    ExpectModError(seNotPositiveExponents, [] { ModInt(-2).ModPow(ModInt(3), ModInt(5)); });
    ExpectModError(seNotPositiveExponents, [] { ModInt(2).ModPow(ModInt(-3), ModInt(5)); });
    ExpectModError(seInvalidInputArgs, [] { ModInt(2).ModPow(ModInt(3), ModInt(0)); });
}

// A secret exponent with an even modulus took the variable-time path (division after
// every product) without a word; it is refused, whatever the sizes.
TEST(BigIntegerModPow, SecretExponentWithEvenModulusIsRefused) {
    ExpectModError(seInvalidInputArgs, [] { ModInt(3).ModPow(ModInt(5), ModInt(16), TExponentPrivacy::epSecret); });
    ExpectModError(seInvalidInputArgs, [] {
        ModHex("3").ModPow(ModHex("123456789ABCDEF0123456789"), ModHex("10000000000000000000000000000"),
                        TExponentPrivacy::epSecret);
    });
}

// Large operands through the fixed-window and sliding-window paths against the slow oracle,
// for moduli on both sides of the Karatsuba threshold and for an even modulus.
// A default-made zero holds no words at all; reducing it once copied from a null pointer.
TEST(BigIntegerModPow, ZeroWithoutWordsAsBase) {
    const TBigInteger zero;
    const TBigInteger m = ModHex("F123456789ABCDEF123456789ABCDEF1");
    for (auto privacy : {TExponentPrivacy::epPublic, TExponentPrivacy::epSecret}) {
        EXPECT_TRUE(zero.ModPow(ModHex("10"), m, privacy).IsZero());
        // Zero to the power zero is 1, here with both base and exponent holding no words.
        EXPECT_EQ(zero.ModPow(TBigInteger(), m, privacy).ToStringRadix(16), "1");
    }
    // MultiplyMod needs a prepared modulus. The explicit call keeps the next check independent of
    // what ModPow does for a zero base.
    m.PrepareBarrett();
    EXPECT_TRUE(zero.MultiplyMod(ModHex("5"), m).IsZero());
}

// Compares the privacy modes with SlowModPow for random operands of many words. Each length is
// tried with an odd and an even modulus derived from the same random number.
TEST(BigIntegerModPow, LargeOperandsMatchSquareAndMultiply) {
    test::TTestRandom rng(2024);
    for (uint32_t bits : {127u, 1024u, 1535u, 2048u, 3072u, 4095u}) {
        TBigInteger m;
        m.GenerateRandomBits(bits, &rng);
        for (bool odd : {true, false}) {
            // Flips bit 0 only when the parity is not the wanted one. At these sizes this cannot
            // shorten the modulus, so the bit length under test stays exact.
            TBigInteger modulus = odd ? m.BitwiseXor(ModInt(m.IsOdd() ? 0 : 1))
                                      : m.BitwiseXor(ModInt(m.IsOdd() ? 1 : 0));
            const TBigInteger base = RandomBelow(rng, modulus);
            const TBigInteger e = RandomBelow(rng, modulus);
            const TBigInteger expected = SlowModPow(base, e, modulus);
            if (odd) {  // a secret exponent with an even modulus is refused
                EXPECT_TRUE(base.ModPow(e, modulus, TExponentPrivacy::epSecret).IsEqual(expected)) << bits;
            }
            // The call without a privacy argument has to accept even moduli just as epPublic does.
            EXPECT_TRUE(base.ModPow(e, modulus).IsEqual(expected)) << bits << (odd ? " odd" : " even");
            EXPECT_TRUE(base.ModPow(e, modulus, TExponentPrivacy::epPublic).IsEqual(expected))
                << bits << (odd ? " odd" : " even");
        }
    }
}

// RSA with generated primes: decryption undoes encryption, through ModInverse and ModPow.
TEST(BigIntegerModPow, RsaRoundTrip) {
    test::TTestRandom rng(77);
    const TBigInteger p = TBigInteger::GeneratePseudoPrime(512, 20, &rng);
    const TBigInteger q = TBigInteger::GeneratePseudoPrime(512, 20, &rng);
    const TBigInteger n = p.Multiply(q);
    const TBigInteger phi = p.SubtractInt(1).Multiply(q.SubtractInt(1));
    const TBigInteger e = ModInt(65537);
    // The inverse exists only if 65537 does not divide p-1 or q-1; otherwise ModInverse raises an
    // error and the test stops here.
    const TBigInteger d = e.ModInverse(phi);
    // phi is even, so this also runs Barrett reduction with an even modulus. The product e*d must
    // leave remainder 1, which is what makes decryption undo encryption.
    phi.PrepareBarrett();
    EXPECT_EQ(e.MultiplyMod(d, phi).ToString(), "1");
    for (int i = 0; i < 3; ++i) {
        // The message has to be below n, because decryption yields the message modulo n.
        const TBigInteger message = RandomBelow(rng, n);
        const TBigInteger cipher = message.ModPow(e, n);
        EXPECT_TRUE(cipher.ModPow(d, n).IsEqual(message));
    }
}

struct TInverseCase {
    const char* Name;
    int64_t Value;
    int64_t Modulus;
    // A real inverse lies in [0, |Modulus|), so -1 cannot collide with one.
    int64_t Inverse;  // -1: no inverse
};

void PrintTo(const TInverseCase& c, std::ostream* os) { *os << c.Name; }

// 3*5 = 15 = 2*7 + 1 gives the first row. For -3 the value is first taken modulo 7, giving 4, and
// 4*2 = 8 leaves 1. Modulo 1 the inverse is 0. Values sharing a factor with the modulus, zero
// included, have none.
const TInverseCase InverseCases[] = {
    {"ThreeModSeven", 3, 7, 5},
    {"OneModAnything", 1, 1000003, 1},
    {"ModulusOne", 5, 1, 0},
    {"NegativeValue", -3, 7, 2},
    {"ValueAboveModulus", 10, 7, 5},
    {"NegativeModulus", 3, -7, 5},
    {"CommonFactor", 2, 4, -1},
    {"Zero", 0, 7, -1},
    {"ValueIsModulus", 7, 7, -1},
};

class BigIntegerModInverse : public testing::TestWithParam<TInverseCase> {};

TEST_P(BigIntegerModInverse, MatchesDefinition) {
    const auto& c = GetParam();
    if (c.Inverse < 0) {
        ExpectModError(seValueHasNoInverse, [&] { ModInt(c.Value).ModInverse(ModInt(c.Modulus)); });
        return;
    }
    EXPECT_EQ(ModInt(c.Value).ModInverse(ModInt(c.Modulus)).ToInt64(), c.Inverse);
}

INSTANTIATE_TEST_SUITE_P(Values, BigIntegerModInverse, testing::ValuesIn(InverseCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BigIntegerModInverse, ZeroModulusFails) {
    ExpectModError(seInvalidInputArgs, [] { ModInt(3).ModInverse(ModInt(0)); });
}

TEST(BigIntegerBarrett, NeedsPreparedModulus) {
    const TBigInteger m = ModHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61");
    // The missing preparation is an error even though the product 15 is already below m and would
    // need no reduction.
    ExpectModError(seInvalidInputArgs, [&] { ModInt(3).MultiplyMod(ModInt(5), m); });
    ExpectModError(seInvalidInputArgs, [&] { ModInt(3).BarrettReduce(m); });
    ExpectModError(seInvalidInputArgs, [] { ModInt(0).PrepareBarrett(); });
    // Callable on a const modulus: the constants are a cache beside the value, not part of it.
    m.PrepareBarrett();
    EXPECT_EQ(ModInt(3).MultiplyMod(ModInt(5), m).ToString(), "15");
    TBigInteger changed = m;  // a copy does not carry the constants
    ExpectModError(seInvalidInputArgs, [&] { ModInt(3).MultiplyMod(ModInt(5), changed); });
    // A modulus that served ModPow is prepared by it.
    const TBigInteger fresh = ModInt(1000003);
    // Called for its side effect on fresh; the power itself is dropped. The next line then works
    // without PrepareBarrett: 1000*1001 = 1001000, less 1000003, leaves 997.
    ModInt(2).ModPow(ModInt(10), fresh);
    EXPECT_EQ(ModInt(1000).MultiplyMod(ModInt(1001), fresh).ToString(), "997");
}

// The edges of the reduction, for moduli of one to many words (P-256's prime, a 2048-bit
// MODP prime, a modulus whose top word is 1).
TEST(BigIntegerBarrett, EdgesAndRandomProducts) {
    const TBigInteger moduli[] = {
        ModHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"),
        DHPrime2048(),
        ModHex("1000000000000000000000000000000000000000000000001"),
        ModInt(1000003),
    };
    test::TTestRandom rng(5);
    for (const TBigInteger& m : moduli) {
        m.PrepareBarrett();
        m.PrepareBarrett();  // a second preparation keeps the first constants
        const TBigInteger mMinusOne = m.SubtractInt(1);
        // Values around the edges: m-1 must come back unchanged, m must become 0, and m^2-1, the
        // largest value below m^2, must become m-1. A product of two reduced factors is at most
        // (m-1)^2 and so stays inside that span.
        EXPECT_TRUE(mMinusOne.BarrettReduce(m).IsEqual(mMinusOne));
        EXPECT_TRUE(m.BarrettReduce(m).IsZero());
        EXPECT_TRUE(m.Multiply(m).SubtractInt(1).BarrettReduce(m).IsEqual(mMinusOne));
        // Outside the method's range the plain remainder is returned.
        EXPECT_TRUE(ModInt(-5).BarrettReduce(m).IsEqual(ModInt(-5).Mod(m)));
        // m^3 + 12345 is far above m^2, and its remainder is 12345 for each modulus in the list.
        const TBigInteger huge = m.Multiply(m).Multiply(m).AddInt(12345);
        EXPECT_TRUE(huge.BarrettReduce(m).IsEqual(huge.Mod(m)));
        for (int i = 0; i < 20; ++i) {
            const TBigInteger a = RandomBelow(rng, m);
            const TBigInteger b = RandomBelow(rng, m);
            EXPECT_TRUE(a.MultiplyMod(b, m).IsEqual(a.Multiply(b).Mod(m)));
        }
    }
}

// A modulus keeps its Montgomery and Barrett constants between calls; changing it in
// place must drop them, or the next exponentiation would use the old modulus's R^2.
TEST(BigIntegerModPow, ConstantsFollowAModulusChangedInPlace) {
    TBigInteger m = TBigInteger::CreateFromString("F123456789ABCDEF0123456789ABCDEF1", 16);
    const TBigInteger base = TBigInteger::CreateFromInt64(7);
    const TBigInteger e = TBigInteger::CreateFromString("1234567890ABCDEF1234567890ABCDEF", 16);
    const TBigInteger first = base.ModPow(e, m);
    EXPECT_TRUE(base.ModPow(e, m).IsEqual(first));  // constants reused
    // The modulus grows from 132 to 201 bits, so constants kept from the earlier calls would be
    // wrong in both value and length. Bit 0 stays set, so the modulus remains odd.
    m.SetBit(200);
    // Rebuilt from text, this modulus has the same value but shares no stored constants with m,
    // which makes it the reference for the check below.
    const TBigInteger same = TBigInteger::CreateFromString(m.ToStringRadix(16), 16);
    EXPECT_TRUE(base.ModPow(e, m).IsEqual(base.ModPow(e, same)));
}

}  // namespace
}  // namespace halvik
