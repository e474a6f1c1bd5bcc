/*
 * Checks the basic behaviour of the big integer: reading and writing text and bytes, conversion
 * from machine integers, arithmetic, shifts, bit access, ordering and copying. Tables with
 * expected values drive the parsing, arithmetic and order tests, and failures are matched by error
 * code and message. Many cases sit at 32-bit word boundaries or use negative values, because
 * numbers are held as two's complement words, least significant first. Zero can be held as one
 * zero word or as no words, and both forms must act alike.
 */
#include "crypto/bigint/ScBigInteger.h"

#include "crypto/ScError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace halvik {
namespace {

TBigInteger Hex(std::string_view text) { return TBigInteger::CreateFromString(text, 16); }
TBigInteger Int(int64_t v) { return TBigInteger::CreateFromInt64(v); }
std::string ToHex(const TBigInteger& v) { return v.ToStringRadix(16); }

// Runs body and expects the secure stack's error with that code and its fixed text.
void ExpectScError(TScErrorCode code, const std::function<void()>& body) {
    try {
        body();
        ADD_FAILURE() << "no error raised, expected code " << code;
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.what();
        EXPECT_STREQ(e.what(), EScError(code).what());
    }
}

// --- Text -----------------------------------------------------------------------------------

struct TParseCase {
    const char* Name;
    const char* Text;
    // Used for reading Text and again for writing the value back.
    int Radix;
    const char* Decimal;  // expected value in decimal
};

void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.Name; }

// Blanks and control characters are trimmed at both ends, and leading zeros are dropped. "zz" in
// radix 36 is 35*36 + 35 = 1295. In the last row the blank also ends the hexadecimal escape, which
// would otherwise take in the digit 7.
const TParseCase ParseCases[] = {
    {"LowerHex", "ff", 16, "255"},
    {"UpperHex", "FF", 16, "255"},
    {"NegativeWithBlanksAndZeros", "  -0001A\t\n", 16, "-26"},
    {"ZerosOnly", "0000", 16, "0"},
    {"Binary", "-11111111", 2, "-255"},
    {"Radix36", "zz", 36, "1295"},
    {"DecimalBeyondOneWord", "340282366920938463463374607431768211457", 10,
     "340282366920938463463374607431768211457"},
    {"HexBeyondOneWord", "10000000000000000", 16, "18446744073709551616"},
    {"ControlCharactersTrimmed", "\x01 7\x1f", 10, "7"},
};

class BigIntegerParse : public testing::TestWithParam<TParseCase> {};

TEST_P(BigIntegerParse, ReadsTextAndRoundTrips) {
    const auto& c = GetParam();
    const TBigInteger v = TBigInteger::CreateFromString(c.Text, c.Radix);
    EXPECT_EQ(v.ToString(), c.Decimal);
    // The round trip compares values, not text, since writing normalises: "  -0001A" comes back as
    // "-1A".
    EXPECT_TRUE(TBigInteger::CreateFromString(v.ToStringRadix(c.Radix), c.Radix).IsEqual(v));
}

INSTANTIATE_TEST_SUITE_P(Texts, BigIntegerParse, testing::ValuesIn(ParseCases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TBadTextCase {
    const char* Name;
    const char* Text;
    int Radix;
    TScErrorCode Code;
};

void PrintTo(const TBadTextCase& c, std::ostream* os) { *os << c.Name; }

// A minus sign without a nonzero digit after it has its own code, unlike the other malformed
// texts. The bytes in HighByte are negative where char is signed, so a digit lookup has to cope
// with that.
const TBadTextCase BadTextCases[] = {
    {"DigitAboveRadix", "12G", 16, seInvalidInputArgs},
    {"DigitAboveDecimal", "19A", 10, seInvalidInputArgs},
    {"InnerBlank", "1 2", 16, seInvalidInputArgs},
    {"Plus", "+5", 10, seInvalidInputArgs},
    {"HighByte", "1\xC3\xA9", 16, seInvalidInputArgs},
    {"Empty", "", 16, seInvalidInputArgs},
    {"BlanksOnly", "   ", 16, seInvalidInputArgs},
    {"RadixOne", "1", 1, seInvalidInputArgs},
    {"Radix37", "1", 37, seInvalidInputArgs},
    {"MinusAlone", "-", 16, seNegativeUnderflow},
    {"MinusZeros", "-000", 16, seNegativeUnderflow},
};

class BigIntegerBadText : public testing::TestWithParam<TBadTextCase> {};

TEST_P(BigIntegerBadText, FailsWithCode) {
    const auto& c = GetParam();
    ExpectScError(c.Code, [&] { TBigInteger::CreateFromString(c.Text, c.Radix); });
}

// As with the other instantiations, the Name column supplies the test names and must hold unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(Texts, BigIntegerBadText, testing::ValuesIn(BadTextCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BigIntegerText, ToStringRadix) {
    EXPECT_EQ(Int(255).ToStringRadix(16), "FF");
    EXPECT_EQ(Int(-255).ToStringRadix(2), "-11111111");
    EXPECT_EQ(Int(0).ToStringRadix(10), "0");
    EXPECT_EQ(TBigInteger().ToString(), "0");
    // 10^40 crosses several decimal chunks with inner zeros that must be kept.
    const TBigInteger big = TBigInteger::CreateFromString("1" + std::string(40, '0'), 10);
    EXPECT_EQ(big.ToString(), "1" + std::string(40, '0'));
    EXPECT_EQ(big.ToStringRadix(36), "CDE0SUU7BCGSN5RIMWENZYEEPS");  // computed with Python
    // Writing reports a radix outside 2 to 36 with its own code, whereas parsing uses
    // seInvalidInputArgs for the same mistake.
    ExpectScError(seInvalidBigIntegerRadix, [] { Int(5).ToStringRadix(1); });
    ExpectScError(seInvalidBigIntegerRadix, [] { Int(5).ToStringRadix(37); });
}

// --- Bytes ----------------------------------------------------------------------------------

TEST(BigIntegerBytes, FromBytes) {
    const std::vector<uint8_t> bytes{0x00, 0x00, 0x01, 0x00};
    const TBigInteger v = TBigInteger::CreateFromBytes(bytes);
    // Bytes are read most significant first, so 00 00 01 00 is 256. The leading zeros must not
    // matter, and the value fits a single word.
    EXPECT_EQ(v.ToString(), "256");
    EXPECT_EQ(v.GetLimbs().size(), 1u);
    EXPECT_TRUE(TBigInteger::CreateFromBytes({}).IsZero());
    const std::vector<uint8_t> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(ToHex(TBigInteger::CreateFromBytes(nine)), "10203040506070809");
    // The arguments are offset and count: three bytes from index 2 are 3, 4, 5.
    EXPECT_EQ(ToHex(TBigInteger::CreateFromBytesRange(nine, 2, 3)), "30405");
    // An offset equal to the length is valid with a count of zero, but an offset one further fails
    // even when nothing is to be read.
    EXPECT_TRUE(TBigInteger::CreateFromBytesRange(nine, 9, 0).IsZero());
    ExpectScError(seInvalidInputArgs, [&] { TBigInteger::CreateFromBytesRange(nine, 7, 3); });
    ExpectScError(seInvalidInputArgs, [&] { TBigInteger::CreateFromBytesRange(nine, 10, 0); });
    // Offset plus count wraps round to 0 here, so a range check based on that sum would let it
    // pass. The count has to be compared with the bytes left after the offset.
    ExpectScError(seInvalidInputArgs,
                  [&] { TBigInteger::CreateFromBytesRange(nine, 1, SIZE_MAX); });
}

TEST(BigIntegerBytes, Export) {
    // Zero exports as one zero byte, not as an empty vector.
    EXPECT_EQ(Int(0).GetBytes(), std::vector<uint8_t>{0});
    EXPECT_EQ(Int(0).GetBytesPadded(3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(Int(1).GetBytesPadded(4), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(Int(258).GetBytesLE(), (std::vector<uint8_t>{2, 1}));
    EXPECT_EQ(Hex("10203040506070809").GetBytes(),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Padding only widens. 256 needs two bytes, and an export into one must fail rather than drop
    // the high byte.
    ExpectScError(seInvalidInputArgs, [] { Int(256).GetBytesPadded(1); });
    ExpectScError(seInvalidInputArgs, [] { Int(1).GetBytesPadded(0); });
    ExpectScError(seInvalidInputArgs, [] { Int(1).GetBytesPadded(-2); });
    ExpectScError(seNegativeUnderflow, [] { Int(-1).GetBytes(); });
    ExpectScError(seNegativeUnderflow, [] { Int(-1).GetBytesLE(); });

    // The filler 0xEE shows which bytes WriteBytes leaves untouched.
    std::vector<uint8_t> out(6, 0xEE);
    // Writes least significant byte first from offset 2 and returns the number of bytes written.
    EXPECT_EQ(Int(0x010203).WriteBytes(out, 2), 3u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xEE, 0xEE, 3, 2, 1, 0xEE}));
    // Three bytes from offset 4 would end at 7 in a buffer of 6.
    ExpectScError(seInvalidInputArgs, [&] { Int(0x010203).WriteBytes(out, 4); });
    ExpectScError(seNegativeUnderflow, [&] { Int(-3).WriteBytes(out, 0); });
}

TEST(BigIntegerBytes, LittleEndianToBytes) {
    const std::vector<uint8_t> src{9, 1, 2, 0, 0, 7};
    // Takes the bytes 1, 2, 0, 0, drops the zeros at the most significant end and reverses the
    // rest into 2, 1.
    EXPECT_EQ(TBigInteger::LittleEndianToBytes(src, 1, 4), (std::vector<uint8_t>{2, 1}));
    // If the range holds nothing but zeros, one zero byte remains.
    EXPECT_EQ(TBigInteger::LittleEndianToBytes(src, 3, 2), std::vector<uint8_t>{0});
    // Unlike the conversion above, a plain reversal keeps zero bytes and length.
    EXPECT_EQ(TBigInteger::ReverseBytes(src), (std::vector<uint8_t>{7, 0, 0, 2, 1, 9}));
    ExpectScError(seInvalidInputArgs, [&] { TBigInteger::LittleEndianToBytes(src, 4, 3); });
}

// --- Values of 64-bit integers and words -----------------------------------------------------

TEST(BigIntegerConstruct, FromIntegersAndWords) {
    // The magnitude 2^63 does not fit in int64_t, so negating the input in that type would
    // overflow.
    EXPECT_EQ(Int(INT64_MIN).ToString(), "-9223372036854775808");
    // The flag selects how the same 64 one-bits are read: as unsigned 2^64-1 or as signed -1.
    EXPECT_EQ(TBigInteger::CreateFromValue(UINT64_MAX, true).ToString(), "18446744073709551615");
    EXPECT_EQ(TBigInteger::CreateFromValue(UINT64_MAX, false).ToString(), "-1");
    const std::vector<uint32_t> words{0x1, 0x2, 0x3};  // most significant first
    // The two adjacent literals join into one string, split where the last word begins. Words
    // below the top one must be printed with all eight digits.
    EXPECT_EQ(ToHex(TBigInteger::CreateFromWords(words)), "100000002" "00000003");
    EXPECT_EQ(Int(-1).ToInt64(), -1);
    // Narrowing keeps the low bits and drops the rest without an error. The low 32 bits of
    // 1FFFFFFFF are all ones, which reads as -1.
    EXPECT_EQ(Hex("123456789ABCDEF0123").ToInt64(), static_cast<int64_t>(0x456789ABCDEF0123ull));
    EXPECT_EQ(Hex("1FFFFFFFF").ToInt32(), -1);
}

// Negative values keep their canonical two's complement words: the top word is never
// zero (an all-ones word is added above when it would be).
TEST(BigIntegerConstruct, CanonicalNegativeWords) {
    EXPECT_EQ(Int(-1).GetLimbs(), std::vector<uint32_t>{0xFFFFFFFFu});
    const TBigInteger minusMax64 = Int(0).Subtract(Hex("FFFFFFFFFFFFFFFF"));
    // In 96 bits, 2^96 - (2^64 - 1) has the words 1, 0 and FFFFFFFF, least significant first.
    // Without the last word the top word would be 0 and the value would read as 1.
    EXPECT_EQ(minusMax64.GetLimbs(), (std::vector<uint32_t>{1, 0, 0xFFFFFFFFu}));
    // Negating back must drop the extra sign word again.
    EXPECT_EQ(ToHex(minusMax64.Negate()), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(Int(-(int64_t{1} << 32)).GetLimbs(), (std::vector<uint32_t>{0, 0xFFFFFFFFu}));
    // A zero made from an integer holds one zero word, and the rule about the top word concerns
    // negative values.
    EXPECT_EQ(Int(0).GetLimbs(), std::vector<uint32_t>{0});
}

// --- Arithmetic -----------------------------------------------------------------------------

struct TArithCase {
    const char* Name;
    const char* A;
    const char* B;
    const char* Sum;
    const char* Difference;
    const char* Product;
    const char* Quotient;   // truncated
    // Quotient and remainder follow different rules, so quotient times B plus remainder need not
    // give A. For -7 and 2 they are -3 and 1, and -3*2 + 1 is -5. Code that needs both must not
    // assume the usual identity when the dividend is negative.
    const char* Remainder;  // in [0, |B|)
};

void PrintTo(const TArithCase& c, std::ostream* os) { *os << c.Name; }

// Expected values computed with Python's integers.
const TArithCase ArithCases[] = {
    {"SmallPositive", "7", "2", "9", "5", "E", "3", "1"},
    {"NegativeDividend", "-7", "2", "-5", "-9", "-E", "-3", "1"},
    {"NegativeModTen", "-7", "A", "3", "-11", "-46", "0", "3"},
    {"DividendSmaller", "3", "7", "A", "-4", "15", "0", "3"},
    {"NegativeDivisor", "7", "-2", "5", "9", "-E", "-3", "1"},
    {"BothNegative", "-7", "-2", "-9", "-5", "E", "3", "1"},
    // The sum of two negatives carries into a new word: its negation and every later use
    // must keep that carry.
    {"NegativesCarryIntoNewWord", "-1", "-FFFFFFFF", "-100000000", "FFFFFFFE", "FFFFFFFF",
     "0", "FFFFFFFE"},
    {"NegativesCarryPast64Bits", "-FFFFFFFFFFFFFFFF", "-1", "-10000000000000000",
     "-FFFFFFFFFFFFFFFE", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "0"},
    {"AddToZero", "-1", "1", "0", "-2", "-1", "-1", "0"},
    {"MultiWord", "123456789ABCDEF0123456789ABCDEF", "-FEDCBA9876543210",
     "123456789ABCDEE02468ACF13579BDF", "123456789ABCDEFFFFFFFFFFFFFFFFF",
     "-121FA00AD77D7422358D29092D964322236D88FE5618CF0", "-124924924924923",
     "7F598F328CC265BF"},
};

class BigIntegerArith : public testing::TestWithParam<TArithCase> {};

// Runs each operation on one pair and compares text, so a result with a wrong sign or stray
// leading words shows up as a different string.
TEST_P(BigIntegerArith, MatchesPython) {
    const auto& c = GetParam();
    const TBigInteger a = Hex(c.A);
    const TBigInteger b = Hex(c.B);
    EXPECT_EQ(ToHex(a.Add(b)), c.Sum);
    EXPECT_EQ(ToHex(a.Subtract(b)), c.Difference);
    EXPECT_EQ(ToHex(a.Multiply(b)), c.Product);
    EXPECT_EQ(ToHex(a.Divide(b)), c.Quotient);
    EXPECT_EQ(ToHex(a.Mod(b)), c.Remainder);
    // Results feed later operations correctly (the sum's negation above all).
    EXPECT_TRUE(a.Add(b).Negate().Add(a).Add(b).IsZero());
    // Multiplying by -1 and negating are separate ways to the same value, and both start from a
    // freshly computed sum.
    EXPECT_EQ(ToHex(a.Add(b).Multiply(Int(-1))), ToHex(a.Add(b).Negate()));
}

INSTANTIATE_TEST_SUITE_P(Values, BigIntegerArith, testing::ValuesIn(ArithCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BigIntegerArith, IntegerForms) {
    // INT64_MIN has no positive counterpart in int64_t, so the addition cannot be done by
    // subtracting its negation in that type.
    EXPECT_EQ(Int(5).AddInt(INT64_MIN).ToString(), "-9223372036854775803");
    EXPECT_EQ(Int(5).SubtractInt(-7).ToString(), "12");
    // Three times 2^64-1 is 55340232221128654845, which needs a third word.
    EXPECT_EQ(Hex("FFFFFFFFFFFFFFFF").MultiplyInt(-3).ToString(), "-55340232221128654845");
    EXPECT_EQ(Int(-7).ModInt(10).ToString(), "3");
    // The result is never below zero in these cases: the sign of -18 is ignored, and two zeros
    // give 0.
    EXPECT_EQ(Int(12).Gcd(Int(-18)).ToString(), "6");
    EXPECT_EQ(Int(0).Gcd(Int(0)).ToString(), "0");
    EXPECT_EQ(Int(-5).Max(Int(3)).ToString(), "3");
    EXPECT_EQ(Int(-5).Min(Int(3)).ToString(), "-5");
    EXPECT_EQ(Int(-5).Abs().ToString(), "5");
    // Zero has no negative form; negating it has to give plain zero, without a sign word.
    EXPECT_TRUE(Int(0).Negate().IsZero());
    EXPECT_FALSE(Int(0).Negate().IsNegative());
}

TEST(BigIntegerArith, ZeroDivisorFails) {
    ExpectScError(seInvalidInputArgs, [] { Int(5).Divide(Int(0)); });
    // The divisor here is the zero without words, which has to be recognised just like the
    // one-word zero above.
    ExpectScError(seInvalidInputArgs, [] { Int(5).Mod(TBigInteger()); });
    ExpectScError(seInvalidInputArgs, [] { Int(5).ModInt(0); });
}

// --- Shifts, bits, comparison ----------------------------------------------------------------

TEST(BigIntegerBits, Shifts) {
    EXPECT_EQ(ToHex(Int(1).ShiftLeft(64)), "10000000000000000");
    // 68 is two whole words plus 4 bits, so both the word move and the bit shift are used. The
    // result is the old digits followed by 17 zeros.
    EXPECT_EQ(ToHex(Hex("123456789ABCDEF01").ShiftLeft(68)), "123456789ABCDEF0100000000000000000");
    // The value has 65 bits, so a shift by 68 moves out all of them.
    EXPECT_EQ(ToHex(Hex("123456789ABCDEF01").ShiftRight(68)), "0");
    EXPECT_EQ(ToHex(Hex("123456789ABCDEF0123").ShiftRight(12)), "123456789ABCDEF0");
    EXPECT_EQ(Int(5).ShiftLeft(0).ToString(), "5");
    // A negative count leaves the value as it is and does not shift the other way.
    EXPECT_EQ(Int(5).ShiftRight(-3).ToString(), "5");
    // Negative values: floor division by the power of two.
    EXPECT_EQ(Int(-5).ShiftRight(1).ToString(), "-3");
    EXPECT_EQ(Int(-4).ShiftRight(1).ToString(), "-2");
    EXPECT_EQ(Int(-1).ShiftRight(200).ToString(), "-1");
    // The bits shifted out decide the rounding: -2^64 divides exactly and gives -1, while one less
    // has a remainder and is rounded down to -2.
    EXPECT_EQ(Hex("-10000000000000000").ShiftRight(64).ToString(), "-1");
    EXPECT_EQ(Hex("-10000000000000001").ShiftRight(64).ToString(), "-2");
    TBigInteger v = Int(9);
    // Works in place, unlike ShiftRight, which returns a new value. The lowest bit is lost: 9
    // becomes 4.
    v.ShiftRightOne();
    EXPECT_EQ(v.ToString(), "4");
}

TEST(BigIntegerBits, BitOperations) {
    EXPECT_EQ(Int(0).BitCount(), 0u);
    EXPECT_EQ(Int(1).BitCount(), 1u);
    EXPECT_EQ(Hex("100000000").BitCount(), 33u);
    // Bit length is refused for negative values, so callers have to take the absolute value first.
    ExpectScError(seNegativeUnderflow, [] { Int(-1).BitCount(); });
    TBigInteger v = TBigInteger();
    // The value starts without words, so setting bit 130 has to create five, with the new ones
    // below the top cleared. Bit 130 is the 4 in front of 32 further hexadecimal digits.
    v.SetBit(130);
    v.SetBit(0);
    EXPECT_EQ(ToHex(v), "400000000000000000000000000000001");
    EXPECT_EQ(v.TestBit(130), 1);
    EXPECT_EQ(v.TestBit(129), 0);
    // Beyond the stored words a nonnegative value reads as zeros; a negative one reads as ones, as
    // the check of bit 1000 below shows.
    EXPECT_EQ(v.TestBit(5000), 0);
    // Two's complement bits of a negative value: -12 is ...110100.
    const int expectedBits[] = {0, 0, 1, 0, 1, 1, 1};
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(Int(-12).TestBit(i), expectedBits[i]) << i;
    }
    EXPECT_EQ(Int(-12).TestBit(1000), 1);
    EXPECT_TRUE(Int(3).IsOdd());
    EXPECT_FALSE(Int(0).IsOdd());
    EXPECT_TRUE(Int(0).IsZeroOrNegative());
    EXPECT_TRUE(Int(-2).IsZeroOrNegative());
    EXPECT_FALSE(Int(2).IsZeroOrNegative());
}

TEST(BigIntegerBits, Xor) {
    // The shorter operand is extended with its sign, here zeros, so only the last byte changes,
    // from F0 to 0F.
    EXPECT_EQ(ToHex(Hex("F0F0F0F0F0F0F0F0F0").BitwiseXor(Hex("FF"))), "F0F0F0F0F0F0F0F00F");
    EXPECT_TRUE(Hex("ABCDEF0123456789AB").BitwiseXor(Hex("ABCDEF0123456789AB")).IsZero());
    // In two's complement, ...11010 xor 00011 is ...11001, which is -7. With two negative operands
    // the sign bits cancel and the result is positive.
    EXPECT_EQ(Int(-6).BitwiseXor(Int(3)).ToString(), "-7");  // Python: -6 ^ 3
    EXPECT_EQ(Int(-6).BitwiseXor(Int(-3)).ToString(), "7");
    TBigInteger v = Int(5);
    // Changes v itself and has to widen it from one word to three, since the operand has bit 64
    // set.
    v.XorWith(Hex("10000000000000000"));
    EXPECT_EQ(ToHex(v), "10000000000000005");
}

struct TOrderCase {
    const char* Name;
    const char* A;
    const char* B;
    // Sign of A compared with B: -1, 0 or 1.
    int Order;
};

void PrintTo(const TOrderCase& c, std::ostream* os) { *os << c.Name; }

// A longer number is greater when positive but smaller when negative, so length alone cannot
// decide. The Equal row also mixes upper and lower case digits.
const TOrderCase OrderCases[] = {
    {"NegativeBelowPositive", "-1", "1", -1},
    {"LongerPositiveGreater", "10000000000000000", "FFFFFFFFFFFFFFFF", 1},
    {"LongerNegativeSmaller", "-10000000000000000", "-FFFFFFFFFFFFFFFF", -1},
    {"HighWordDecides", "20000000000000001", "1FFFFFFFFFFFFFFFF", 1},
    {"Equal", "-ABC", "-abc", 0},
    {"ZeroAndEmpty", "0", "0", 0},
};

class BigIntegerOrder : public testing::TestWithParam<TOrderCase> {};

TEST_P(BigIntegerOrder, ComparesBothWays) {
    const auto& c = GetParam();
    const TBigInteger a = Hex(c.A);
    const TBigInteger b = Hex(c.B);
    EXPECT_EQ(a.GreaterThan(b), c.Order > 0);
    EXPECT_EQ(a.LessThan(b), c.Order < 0);
    EXPECT_EQ(a.GreaterOrEqual(b), c.Order >= 0);
    EXPECT_EQ(a.LessOrEqual(b), c.Order <= 0);
    EXPECT_EQ(a.IsEqual(b), c.Order == 0);
    EXPECT_EQ(a.IsNotEqual(b), c.Order != 0);
    // Compared with the operands swapped, so the sign is reversed. The equality check also fixes
    // the return value to exactly -1, 0 or 1, not merely its sign.
    EXPECT_EQ(b.CompareTo(a), -c.Order);
}

INSTANTIATE_TEST_SUITE_P(Values, BigIntegerOrder, testing::ValuesIn(OrderCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BigIntegerOrder, EmptyValueIsZero) {
    // The value without words equals the one-word zero, and below it works as an operand of Add.
    EXPECT_TRUE(TBigInteger().IsEqual(Int(0)));
    EXPECT_EQ(TBigInteger().Add(Int(3)).ToString(), "3");
}

// --- Copies and assignment ------------------------------------------------------------------

TEST(BigIntegerLifetime, CopiesAreIndependent) {
    TBigInteger a = Hex("123456789ABCDEF0123");
    TBigInteger copy = TBigInteger::CreateCopy(a);
    // A change to the copy must not show in the source, so the two may not share words.
    copy.SetBit(200);
    EXPECT_EQ(ToHex(a), "123456789ABCDEF0123");
    TBigInteger assigned;
    assigned.Assign(a);
    EXPECT_TRUE(assigned.IsEqual(a));
    // From here on copy is moved from and is not read again; the bit set earlier has to arrive in
    // moved.
    TBigInteger moved = std::move(copy);
    EXPECT_EQ(moved.TestBit(200), 1);
    // Clearing the source after the assignment shows that assigned kept words of its own.
    a.SetZero();
    EXPECT_TRUE(a.IsZero());
    EXPECT_EQ(ToHex(assigned), "123456789ABCDEF0123");
}

}  // namespace
}  // namespace halvik
