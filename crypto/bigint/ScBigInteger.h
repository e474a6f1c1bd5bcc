#pragma once

// TBigInteger: the arbitrary-precision signed integer of the secure stack (RSA, DSA,
// Diffie-Hellman, elliptic curves over prime and binary fields, SSH mpints, TLS key
// shares), with its modular arithmetic, random values and primes, and polynomial
// arithmetic over GF(2).
//
// A value is a sign and a magnitude of 64-bit words kept in a buffer that wipes itself
// when it is freed or resized, so secret values leave no copies on the heap. Operations
// return new values; only Assign, SetZero, SetBit, XorWith, ShiftRightOne,
// GenerateRandomBits and the caching operations change a value in place.
//
// Failures are raised through the value's unit: values of the secure stack (the default)
// raise EScError with the failure's code, except a missing random source, which is a
// plain Exception "Internal Error"; values of the data-access core (CRBigInteger.h) raise
// plain exceptions with the same texts. A result takes the unit of the value whose
// operation made it. The exceptions named in the comments below are TBigIntFault values.
//
// Threads: a value is not safe for concurrent change. Values may be shared between
// threads as read-only operands, and a shared modulus (the MODP primes) may be used by
// every thread at once: the cached constants of a modulus or reduction polynomial are
// built once under the value's lock and are read-only afterwards, and every reduction
// works in scratch space of its own call.

#include "crypto/bigint/BigIntWords.h"
#include "crypto/SecureMemory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

class IScRandom;

// The failures of the big-integer operations; each unit maps them to its exceptions.
enum class TBigIntFault {
    bfInternalError,         // "Internal Error": no random source
    bfInvalidInputArgs,      // "Invalid input arguments"
    bfNegativeUnderflow,     // "Value negative underflow"
    bfPositiveOverflow,      // "Value positive overflow"
    bfInvalidRadix,          // "Radix must be in following range: [2..36]"
    bfValueHasNoInverse,     // "The BigInteger value has no inverse"
    bfNotPositiveExponents,  // "Only positive exponent is allowed"
};

// The message text of a failure, shared by both units.
const char* BigIntFaultText(TBigIntFault fault);

// How the values of one module report failures and where their primality tests take
// their witnesses. Two exist: ScBigIntegerUnit() here and CRBigIntegerUnit() of the
// data-access core.
struct TBigIntegerUnit {
    void (*Raise)(TBigIntFault fault);  // throws; never returns
    IScRandom* (*Random)();             // the unit's process-wide source, or null
};

// The secure stack's unit: EScError with the code of the failure.
const TBigIntegerUnit& ScBigIntegerUnit();

// The secure stack's process-wide source of Rabin-Miller witnesses, made on first use;
// null only when it could not be made.
IScRandom* ScBigIntegerRandom();

// Whether ModPow may let its exponent show in its timing. epAuto treats exponents of up
// to 64 bits as public (RSA public exponents, small test values) and others as secret.
enum class TExponentPrivacy { epAuto, epPublic, epSecret };

struct TBigIntCache;

class TBigInteger {
public:
    // Zero (the plain constructor: no words).
    TBigInteger();
    // CreateCopy: same value and unit, no cached constants.
    TBigInteger(const TBigInteger& other);
    TBigInteger(TBigInteger&& other) noexcept;
    // Copies the value and the unit; cached constants are dropped.
    TBigInteger& operator=(const TBigInteger& other);
    TBigInteger& operator=(TBigInteger&& other) noexcept;
    // Wipes the words (through the self-wiping buffer) and the cached constants.
    ~TBigInteger();

    // --- Construction -------------------------------------------------------------------
    static TBigInteger CreateFromInt64(int64_t value,
                                       const TBigIntegerUnit& unit = ScBigIntegerUnit());
    // With asUnsigned the 64 bits are an unsigned number; otherwise a signed one.
    static TBigInteger CreateFromValue(uint64_t value, bool asUnsigned,
                                       const TBigIntegerUnit& unit = ScBigIntegerUnit());
    static TBigInteger CreateCopy(const TBigInteger& value) { return TBigInteger(value); }
    // Text in a radix of 2..36: blanks and control characters around it are ignored, a
    // leading "-" makes it negative, letters of either case are digits 10..35.
    // Fails with bfInvalidInputArgs for an empty text, a bad radix or a bad digit,
    // bfNegativeUnderflow for "-" with a zero magnitude.
    static TBigInteger CreateFromString(std::string_view text, int radix,
                                        const TBigIntegerUnit& unit = ScBigIntegerUnit());
    // Big-endian unsigned magnitude (an empty array gives zero).
    static TBigInteger CreateFromBytes(std::span<const uint8_t> bytes,
                                       const TBigIntegerUnit& unit = ScBigIntegerUnit());
    // The count bytes from offset; bfInvalidInputArgs when the range leaves the array.
    static TBigInteger CreateFromBytesRange(std::span<const uint8_t> bytes, size_t offset,
                                            size_t count,
                                            const TBigIntegerUnit& unit = ScBigIntegerUnit());
    // 32-bit words, most significant first, as an unsigned magnitude.
    static TBigInteger CreateFromWords(std::span<const uint32_t> words,
                                       const TBigIntegerUnit& unit = ScBigIntegerUnit());

    // --- In-place changes ---------------------------------------------------------------
    // Copies the value of source (of either unit); this value keeps its own unit, and its
    // cached constants are dropped.
    void Assign(const TBigInteger& source);
    void SetZero();
    // Values are always held normalized; kept for callers that ask for it.
    void Normalize() {}
    // Sets bit index of the magnitude (the value grows as needed).
    void SetBit(uint32_t index);
    // Halves a non-negative value (floor for a negative one).
    void ShiftRightOne();
    // Self := Self XOR b (two's complement for negative operands).
    void XorWith(const TBigInteger& b);

    // --- Arithmetic (new values) --------------------------------------------------------
    TBigInteger Add(const TBigInteger& b) const;
    TBigInteger Subtract(const TBigInteger& b) const;
    TBigInteger AddInt(int64_t b) const;
    TBigInteger SubtractInt(int64_t b) const;
    TBigInteger Negate() const;
    TBigInteger Abs() const;
    TBigInteger Multiply(const TBigInteger& b) const;
    TBigInteger MultiplyInt(int64_t b) const;
    // Quotient truncated toward zero; bfInvalidInputArgs for a zero divisor.
    TBigInteger Divide(const TBigInteger& b) const;
    // Remainder in [0, |b|); bfInvalidInputArgs for a zero divisor.
    TBigInteger Mod(const TBigInteger& b) const;
    TBigInteger ModInt(int64_t b) const;
    // Greatest common divisor of |Self| and |b| (0 for two zeros).
    TBigInteger Gcd(const TBigInteger& b) const;
    TBigInteger Max(const TBigInteger& b) const;
    TBigInteger Min(const TBigInteger& b) const;
    // Shifts by bits (a non-positive count gives a copy). ShiftRight of a negative value
    // rounds toward minus infinity.
    TBigInteger ShiftLeft(int bits) const;
    TBigInteger ShiftRight(int bits) const;
    // Self XOR b (two's complement for negative operands).
    TBigInteger BitwiseXor(const TBigInteger& b) const;

    // --- Tests and comparison -----------------------------------------------------------
    // Bit index of the value in two's complement (0 above the magnitude of a positive one).
    int TestBit(uint32_t index) const;
    // Significant bits of a non-negative value; bfNegativeUnderflow for a negative one.
    size_t BitCount() const;
    bool IsOdd() const { return !FWords.empty() && (FWords[0] & 1) != 0; }
    bool IsNegative() const { return FNegative; }
    bool IsZero() const { return FWords.empty(); }
    bool IsZeroOrNegative() const { return FNegative || FWords.empty(); }
    bool IsEqual(const TBigInteger& b) const;
    bool IsNotEqual(const TBigInteger& b) const { return !IsEqual(b); }
    bool GreaterThan(const TBigInteger& b) const { return CompareTo(b) > 0; }
    bool LessThan(const TBigInteger& b) const { return CompareTo(b) < 0; }
    bool GreaterOrEqual(const TBigInteger& b) const { return CompareTo(b) >= 0; }
    bool LessOrEqual(const TBigInteger& b) const { return CompareTo(b) <= 0; }
    // -1, 0 or 1.
    int CompareTo(const TBigInteger& b) const;

    // --- Conversion ---------------------------------------------------------------------
    // Upper-case digits, "-" before a negative value; bfInvalidRadix outside 2..36.
    std::string ToStringRadix(int radix) const;
    std::string ToString() const { return ToStringRadix(10); }
    // The low 64 / 32 bits in two's complement.
    int64_t ToInt64() const;
    int32_t ToInt32() const;
    // Minimal big-endian magnitude (one zero byte for zero); bfNegativeUnderflow for a
    // negative value.
    std::vector<uint8_t> GetBytes() const;
    // Big-endian, left-padded with zeros to size bytes; size -1 means minimal.
    // bfInvalidInputArgs for size 0, below -1 or too small for the value.
    std::vector<uint8_t> GetBytesPadded(int size) const;
    // Magnitude least significant byte first, ceil(bits/8) bytes (one zero byte for zero).
    std::vector<uint8_t> GetBytesLE() const;
    // Writes the GetBytes bytes least significant first at offset; returns their count.
    // bfInvalidInputArgs when they do not fit.
    size_t WriteBytes(std::span<uint8_t> bytes, size_t offset) const;
    // The value as 32-bit words, least significant first: the magnitude for a
    // non-negative value (one zero word for zero), the two's complement words with a top
    // word that is not zero for a negative one.
    std::vector<uint32_t> GetLimbs() const;

    // The count bytes from offset in reverse order, after dropping zero bytes at the end
    // of the range while more than one remains. bfInvalidInputArgs outside the array.
    static std::vector<uint8_t> LittleEndianToBytes(std::span<const uint8_t> bytes,
                                                    size_t offset, size_t count);
    static std::vector<uint8_t> ReverseBytes(std::span<const uint8_t> bytes);

    // --- Modular arithmetic -------------------------------------------------------------
    // Computes and keeps this modulus's Barrett constants (once; thread-safe).
    // bfInvalidInputArgs for a zero modulus.
    void PrepareBarrett() const;
    void ClearBarrett();
    // Self mod m by Barrett's method; m must have been prepared (bfInvalidInputArgs).
    TBigInteger BarrettReduce(const TBigInteger& m) const;
    // (Self * b) mod m; m must have been prepared (bfInvalidInputArgs).
    TBigInteger MultiplyMod(const TBigInteger& b, const TBigInteger& m) const;
    // Self^e mod |m|. bfNotPositiveExponents for a negative base or exponent,
    // bfInvalidInputArgs for a zero modulus. Odd moduli use Montgomery multiplication;
    // a secret exponent goes through a fixed window with constant-time table selection.
    // epSecret with an even modulus is refused (bfInvalidInputArgs): there is no
    // constant-time path for it; epAuto treats the exponent as public there.
    // A non-negative m is left prepared for MultiplyMod and BarrettReduce.
    TBigInteger ModPow(const TBigInteger& e, const TBigInteger& m,
                       TExponentPrivacy privacy = TExponentPrivacy::epAuto) const;
    // Inverse of Self modulo |m| in [0, |m|) (0 modulo 1). bfValueHasNoInverse when
    // gcd(Self, m) != 1, bfInvalidInputArgs for a zero modulus. The value is blinded by a
    // random factor from the unit's source, so the running time does not follow it.
    TBigInteger ModInverse(const TBigInteger& m) const;

    // --- Random values and primes -------------------------------------------------------
    // In place: a random value of exactly bits bits from source (bit bits-1 set; bit
    // bits-2 as well when bits is a multiple of 32). bfInternalError without a source,
    // bfInvalidInputArgs for 0 bits. Drops cached constants.
    void GenerateRandomBits(uint32_t bits, IScRandom* source);
    // A new odd probable prime of exactly bits bits (bits >= 2).
    static TBigInteger GeneratePseudoPrime(int bits, int confidence, IScRandom* source,
                                           const TBigIntegerUnit& unit = ScBigIntegerUnit());
    // Trial division by the primes below 2000, then RabinMillerTest.
    bool IsProbablePrime(int confidence) const;
    // confidence Rabin-Miller rounds with witnesses from the unit's random source.
    bool RabinMillerTest(int confidence) const;

    // --- Polynomials over GF(2) ---------------------------------------------------------
    // Caches the positions of the 1 bits, highest first (once; thread-safe). The value
    // must have 3 or 5 terms, else bfInvalidInputArgs.
    void PreparePolynomialBits() const;
    std::vector<int32_t> GetPolynomialBits() const;
    // poly must have been prepared, else bfInvalidInputArgs.
    TBigInteger ReduceModGF2(const TBigInteger& poly) const;
    TBigInteger SquareModGF2(const TBigInteger& poly) const;
    TBigInteger MultiplyModGF2(const TBigInteger& b, const TBigInteger& poly) const;
    // bfInvalidInputArgs when Self has no inverse modulo poly.
    TBigInteger InverseModGF2(const TBigInteger& poly) const;
    TBigInteger DivideModGF2(const TBigInteger& b, const TBigInteger& poly) const;
    // The carry-less product, unreduced.
    TBigInteger MultiplyGF2(const TBigInteger& b) const;

    // The unit whose failures and random source this value uses.
    const TBigIntegerUnit& Unit() const { return *FUnit; }

private:
    using TWords = TSecureVector<TWord>;

    explicit TBigInteger(const TBigIntegerUnit& unit);
    TBigInteger(const TBigIntegerUnit& unit, TWords words, bool negative);

    [[noreturn]] void Raise(TBigIntFault fault) const;
    // Drops leading zero words (wiping them) and clears the sign of zero.
    void Trim();
    TBigInteger Make(TWords words, bool negative) const;
    TBigInteger AddSigned(const TBigInteger& b, bool negateB) const;
    void DivMod(const TBigInteger& b, TBigInteger* quotient, TBigInteger* remainder) const;
    // Inverse of this reduced value modulo a modulus above 1; false when there is none.
    bool TryInverse(const TBigInteger& modulus, TBigInteger& inverse) const;
    TSecureVector<TWord> TwosComplement(size_t words) const;
    static TBigInteger FromTwosComplement(const TBigIntegerUnit& unit, TSecureVector<TWord> words);
    const TBigIntCache* Cache() const;
    TBigIntCache& CacheForWrite() const;
    void DropCache();
    // R^2 mod this (an odd positive modulus of k words) for the conversion into Montgomery
    // form, computed once per modulus object and kept with the Barrett constant, so that
    // repeated exponentiations modulo one value (an RSA key's p and q) divide only once.
    const TWord* MontgomeryR2() const;

    TWords FWords;             // magnitude, least significant first, no leading zeros
    bool FNegative = false;    // never set for zero
    const TBigIntegerUnit* FUnit;

    mutable std::mutex FLock;                      // guards building FCache
    mutable std::atomic<bool> FHasCache{false};    // FCache is complete and read-only
    mutable std::unique_ptr<TBigIntCache> FCache;  // Barrett constants, polynomial terms
};

}  // namespace halvik
