#pragma once

// Packed decimals: the exact form in which SQL NUMERIC and DECIMAL values travel between the
// TDS engine, the record set and the converters.
//
// TBcd layout (34 bytes, no padding):
//   Precision          number of digits held, 0..64
//   SignSpecialPlaces  bit 7 sign (1 = negative), bit 6 special-value flag,
//                      bits 0..5 Places (how many of the digits follow the decimal point)
//   Fraction[32]       64 digit nibbles, most significant first: digit k is the high nibble
//                      of byte k/2 when k is even, the low nibble when k is odd
// The first Precision - Places digits are the integer part; nibbles beyond Precision are zero
// in a well-formed value. All functions here are pure and thread-safe; they never read or
// write outside the 32 digit bytes whatever Precision and Places say.

#include <cstdint>

namespace halvik {

struct TBcd {
    uint8_t Precision = 0;
    uint8_t SignSpecialPlaces = 0;
    uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34, "TBcd is a packed 34-byte record");

constexpr int MaxBcdDigits = 64;
constexpr uint8_t BcdSignBit = 0x80;
constexpr uint8_t BcdSpecialBit = 0x40;
constexpr uint8_t BcdPlacesMask = 0x3F;

// Digit k (0..63) of the nibble array; k outside that range reads as 0.
uint8_t GetBcdDigit(const TBcd& bcd, int k) noexcept;
// Sets digit k (0..63) to d (0..9); k outside that range is ignored.
void SetBcdDigit(TBcd& bcd, int k, uint8_t d) noexcept;
inline bool BcdIsNegative(const TBcd& bcd) noexcept {
    return (bcd.SignSpecialPlaces & BcdSignBit) != 0;
}
inline int BcdPlaces(const TBcd& bcd) noexcept {
    return bcd.SignSpecialPlaces & BcdPlacesMask;
}

// 10^n: exact table values up to 10^18, beyond that 10^18 multiplied once per further full 18
// and finally by the table value of the remainder.
double PowerOf10(uint32_t n) noexcept;

// Digits from the first non-zero digit to the last non-zero one, integer and fraction alike
// (12.30 gives 3, 1200 gives 2); 0 for zero.
int32_t BcdSignificantDigits(const TBcd& bcd) noexcept;
// Fraction digits up to the last non-zero one (12.30 gives 1, 12.00 gives 0); 0 when the places
// exceed the precision. Takes the places as the low seven bits (the special flag included).
int32_t BcdActualScale(const TBcd& bcd) noexcept;
// True when every fraction digit is zero (places taken as for BcdActualScale).
bool BcdIsInteger(const TBcd& bcd) noexcept;
// True when all 32 digit bytes are zero, whatever precision and sign say.
bool BcdIsZero(const TBcd& bcd) noexcept;

// Rescales `in` to `precision` digits with `places` fraction digits into `out`. Digits are
// aligned on the decimal point and cut at both ends without rounding. Returns false when a
// non-zero digit was dropped (the caller decides between truncation warning and overflow),
// and at once, with `out` untouched, when precision is above 64 or either argument is
// negative or places exceeds precision. The sign is kept; the special flag is cleared.
bool NormalizeBcd(const TBcd& in, TBcd& out, int32_t precision, int32_t places) noexcept;

// Currency: a 64-bit integer holding the value times 10 000.
// CurrToBcd gives precision 32 with 4 places (exact). BcdToCurr rounds half away from zero at
// the fourth fraction digit and throws EArgumentOutOfRangeException when the value does not
// fit a currency.
TBcd CurrToBcd(int64_t currency) noexcept;
int64_t BcdToCurr(const TBcd& bcd);

}  // namespace halvik
