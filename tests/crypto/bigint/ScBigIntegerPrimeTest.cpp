/*
 * Checks random numbers of an exact bit length, the probabilistic primality test and prime
 * generation. Fixed byte sources pin down how drawn bytes become a number, and a table of primes
 * and composites checks the classification over repeated runs. Generated primes are also handed to
 * the openssl program as an independent judge, and that test is skipped where the program is not
 * installed.
 */
#include "crypto/bigint/ScBigInteger.h"

#include "crypto/ScError.h"
#include "tests/crypto/bigint/BigIntTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace halvik {
namespace {

TBigInteger PrimeInt(int64_t v) { return TBigInteger::CreateFromInt64(v); }

struct TRandomBitsCase {
    uint32_t Bits;
    // How many of the highest bits must be one. With two set, a value is at least 3/4 of 2^Bits,
    // so the product of two such values has the full 2*Bits length. It must not exceed Bits, or
    // the unsigned index in the test would wrap.
    uint32_t TopBitsSet;  // 2 for lengths that are a multiple of 32
};

void PrintTo(const TRandomBitsCase& c, std::ostream* os) { *os << c.Bits << " bits"; }

class BigIntegerRandomBits : public testing::TestWithParam<TRandomBitsCase> {};

TEST_P(BigIntegerRandomBits, ExactLength) {
    test::TTestRandom rng(GetParam().Bits);
    TBigInteger v;
    for (int i = 0; i < 50; ++i) {
        v.GenerateRandomBits(GetParam().Bits, &rng);
        // A wrong length ends the test at once, since the bit positions checked next are counted
        // down from this length.
        ASSERT_EQ(v.BitCount(), GetParam().Bits);
        // Starts at 1 because the top bit has index Bits-1. For 32 bits with two set, bits 31 and
        // 30 are tested.
        for (uint32_t k = 1; k <= GetParam().TopBitsSet; ++k) {
            EXPECT_EQ(v.TestBit(GetParam().Bits - k), 1);
        }
    }
}

// Lengths lie on and next to the 32-bit word boundaries. Bits also serves as the test name below,
// so a length may appear once.
const TRandomBitsCase RandomBitsCases[] = {{1, 1}, {2, 1}, {31, 1}, {32, 2}, {63, 1}, {64, 2},
                                           {65, 1}, {96, 2}, {127, 1}, {128, 2}, {1000, 1}};

INSTANTIATE_TEST_SUITE_P(Lengths, BigIntegerRandomBits, testing::ValuesIn(RandomBitsCases),
                         [](const auto& info) { return std::to_string(info.param.Bits); });

TEST(BigIntegerRandomBits, TakesSourceBytesLeastSignificantFirst) {
    test::TFixedRandom source({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    TBigInteger v;
    v.GenerateRandomBits(64, &source);
    // The bytes read as 0x0807060504030201; setting the two top bits turns the leading 08 into C8.
    EXPECT_EQ(v.ToStringRadix(16), "C807060504030201");
    v.GenerateRandomBits(20, &source);  // four bytes drawn, bit 19 set, bits above cleared
    EXPECT_EQ(v.ToStringRadix(16), "B0201");  // 0x04030201 cut to 20 bits, bit 19 set
}

TEST(BigIntegerRandomBits, Failures) {
    TBigInteger v;
    // Expects an Exception that is not an EScError. The EScError handler has to stay first, or a
    // more general handler could take such an error and hide the difference.
    try {
        v.GenerateRandomBits(64, nullptr);
        ADD_FAILURE() << "no error for a missing source";
    } catch (const EScError&) {
        ADD_FAILURE() << "a missing source is a plain exception, not EScError";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Internal Error");
    }
    test::TTestRandom rng(1);
    EXPECT_THROW(v.GenerateRandomBits(0, &rng), EScError);
    // The one number of one bit is 1, which is not prime, so this length is refused.
    EXPECT_THROW(TBigInteger::GeneratePseudoPrime(1, 5, &rng), EScError);
    EXPECT_THROW(TBigInteger::GeneratePseudoPrime(64, 5, nullptr), Exception);
}

// 2^521 - 1: a one and 130 hexadecimal F digits.
const std::string Mersenne521String = "1" + std::string(130, 'F');
// Points into the string above, so that string must be defined first and stay unmodified. Objects
// in one source file are initialised from top to bottom, which also requires this pointer to
// precede the table that copies it.
const char* const Mersenne521Hex = Mersenne521String.c_str();

struct TPrimeCase {
    const char* Name;
    const char* Hex;
    bool Prime;
};

void PrintTo(const TPrimeCase& c, std::ostream* os) { *os << c.Name; }

// Zero and one are not primes, and the sign is ignored. Both factors of Fermat7 lie far above the
// small primes used for trial division, so rejecting it is up to the random witnesses.
const TPrimeCase PrimeCases[] = {
    {"Zero", "0", false},
    {"One", "1", false},
    {"Two", "2", true},
    {"Three", "3", true},
    {"Seven", "7", true},
    {"LargestTrialPrime", "7CF", true},           // 1999
    {"DivisibleByThree", "7D1", false},           // 2001
    {"DivisibleByTwentyThree", "7FF", false},     // 2047
    {"Carmichael561", "231", false},
    {"ProductOfPrimesAbove2000", "3D7701", false},  // 2003 * 2011
    {"Mersenne127", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true},
    {"Mersenne521", Mersenne521Hex, true},
    {"NegativePrime", "-7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true},
    // 2^128 + 1 = 59649589127497217 * 5704689200685129054721
    {"Fermat7", "100000000000000000000000000000001", false},
};

class BigIntegerPrimality : public testing::TestWithParam<TPrimeCase> {};

TEST_P(BigIntegerPrimality, Classifies) {
    const auto& c = GetParam();
    const TBigInteger v = TBigInteger::CreateFromString(c.Hex, 16);
    // Repeated: the witnesses are random and must never turn a prime into a composite.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(v.IsProbablePrime(10), c.Prime) << "run " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, BigIntegerPrimality, testing::ValuesIn(PrimeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BigIntegerPrimality, ConfidenceZeroSkipsRabinMiller) {
    // Confidence 0 leaves just the division by small primes. Both factors exceed 1999, so the
    // product passes, while 2001 = 3*667 is still rejected.
    EXPECT_TRUE(PrimeInt(2003 * 2011).IsProbablePrime(0));
    // One random witness is enough in practice: 2002 and 2010 share only the factor 2, so 1 and
    // n-1 are the only bases that would let this product through.
    EXPECT_FALSE(PrimeInt(2003 * 2011).IsProbablePrime(1));
    EXPECT_FALSE(PrimeInt(2001).IsProbablePrime(0));
}

// Every generated prime has the requested length, is odd, and is prime for OpenSSL too.
TEST(BigIntegerPrimality, GeneratedPrimesPassOpenssl) {
    if (!test::HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    test::TTestRandom rng(31337);
    for (int bits : {512, 768, 1024, 2048}) {
        const TBigInteger p = TBigInteger::GeneratePseudoPrime(bits, 8, &rng);
        EXPECT_EQ(p.BitCount(), static_cast<size_t>(bits));
        EXPECT_TRUE(p.IsOdd());
        // The argument consists of hexadecimal digits, so it needs no shell quoting; -hex makes
        // openssl read it in that base.
        const auto result = test::RunPeer("openssl prime -hex " + p.ToStringRadix(16));
        EXPECT_EQ(result.ExitStatus, 0);
        // The text is checked besides the exit status. "is not prime" does not contain "is prime",
        // so the search separates the two answers even when both end with status 0.
        EXPECT_NE(result.Output.find("is prime"), std::string::npos)
            << bits << " bits: " << result.Output;
    }
}

}  // namespace
}  // namespace halvik
