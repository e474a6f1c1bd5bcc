/*
 * Reads, measures, rescales and converts decimals held as one digit per nibble. Digits are reached
 * through GetBcdDigit and SetBcdDigit, which keep the index within the 64 nibbles; only BcdIsZero
 * scans the bytes directly. The measuring and rescaling functions find the decimal point from
 * precision and places, after HeldDigits has capped the precision. CurrToBcd and BcdToCurr use the
 * same layout to go to and from integers scaled by 10,000.
 */
#include "base/Bcd.h"

#include <algorithm>
#include <cstring>

#include "base/Exceptions.h"

namespace halvik {

namespace {

constexpr double PowersOf10[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                   1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// Digits a malformed precision can claim are still capped at the 64 the array holds.
int HeldDigits(const TBcd& bcd) noexcept {
    return std::min<int>(bcd.Precision, MaxBcdDigits);
}

}  // namespace

uint8_t GetBcdDigit(const TBcd& bcd, int k) noexcept {
    if (k < 0 || k >= MaxBcdDigits) {
        return 0;
    }
    const uint8_t b = bcd.Fraction[k >> 1];
    return (k & 1) ? (b & 0x0F) : (b >> 4);
}

void SetBcdDigit(TBcd& bcd, int k, uint8_t d) noexcept {
    if (k < 0 || k >= MaxBcdDigits) {
        return;
    }
    uint8_t& b = bcd.Fraction[k >> 1];
    if (k & 1) {
        b = static_cast<uint8_t>((b & 0xF0) | (d & 0x0F));
    } else {
        b = static_cast<uint8_t>((b & 0x0F) | ((d & 0x0F) << 4));
    }
}

double PowerOf10(uint32_t n) noexcept {
    if (n <= 18) {
        return PowersOf10[n];
    }
    // For n = 40 this multiplies two factors of 10^18 and the table value 10^4. Above 308 the
    // result overflows to infinity.
    double result = PowersOf10[18];
    n -= 18;
    while (n >= 18) {
        result *= PowersOf10[18];
        n -= 18;
    }
    return result * PowersOf10[n];
}

int32_t BcdSignificantDigits(const TBcd& bcd) noexcept {
    const int digits = HeldDigits(bcd);
    int first = -1;
    int last = -1;
    for (int k = 0; k < digits; ++k) {
        if (GetBcdDigit(bcd, k) != 0) {
            if (first < 0) {
                first = k;
            }
            last = k;
        }
    }
    // Zeros between the two ends count, so 1.02 gives 3; leading and trailing zeros do not.
    return first < 0 ? 0 : last - first + 1;
}

int32_t BcdActualScale(const TBcd& bcd) noexcept {
    const int places = bcd.SignSpecialPlaces & 0x7F;
    const int digits = HeldDigits(bcd);
    if (places > bcd.Precision) {
        return 0;
    }
    const int firstFraction = digits - places;
    // Walks back from the last digit. For 12.30 (precision 4, places 2) firstFraction is 2, digit
    // 3 is zero and digit 2 is not, so the result is 1.
    for (int k = digits - 1; k >= firstFraction && k >= 0; --k) {
        if (GetBcdDigit(bcd, k) != 0) {
            return k - firstFraction + 1;
        }
    }
    return 0;
}

bool BcdIsInteger(const TBcd& bcd) noexcept {
    const int places = bcd.SignSpecialPlaces & 0x7F;
    const int digits = HeldDigits(bcd);
    for (int k = std::max(0, digits - places); k < digits; ++k) {
        if (GetBcdDigit(bcd, k) != 0) {
            return false;
        }
    }
    return true;
}

bool BcdIsZero(const TBcd& bcd) noexcept {
    for (uint8_t b : bcd.Fraction) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

bool NormalizeBcd(const TBcd& in, TBcd& out, int32_t precision, int32_t places) noexcept {
    if (precision > MaxBcdDigits || precision < 0 || places < 0 || places > precision) {
        return false;
    }
    const TBcd source = in;  // `in` and `out` may be the same record
    const int inPrecision = HeldDigits(source);
    const int inPlaces = BcdPlaces(source);
    out = source;
    bool exact = true;

    if (precision != source.Precision || places != inPlaces) {
        // Fraction digits cut away: no rounding, only the report.
        if (inPlaces > places) {
            // For 12.345 cut to two places this looks at the last digit only; the 5 makes the
            // result inexact and the value becomes 12.34.
            for (int k = inPrecision - 1; k >= inPrecision - (inPlaces - places) && k >= 0; --k) {
                if (GetBcdDigit(source, k) != 0) {
                    exact = false;
                    break;
                }
            }
        }
        // Digits beyond the held precision read as zero, whatever the nibbles hold.
        auto sourceDigit = [&](int k) -> uint8_t {
            return (k < 0 || k >= inPrecision) ? 0 : GetBcdDigit(source, k);
        };
        // Integer digits of the source minus those of the target. 12.3 (precision 3, places 1)
        // sent to precision 5, places 2 gives -1, so the digits move one place right behind a
        // zero: 012.30. 123.4 sent to precision 3, places 1 gives 1 and loses its leading digit:
        // 23.4, reported as inexact.
        const int shift = (inPrecision - inPlaces) - (precision - places);
        if (shift < 0) {
            for (int k = precision - 1; k >= 0; --k) {
                SetBcdDigit(out, k, sourceDigit(k + shift));
            }
        } else if (shift > 0) {
            for (int k = 0; k < shift; ++k) {
                if (sourceDigit(k) != 0) {
                    exact = false;  // integer digits lost: overflow for the caller
                    break;
                }
            }
            for (int k = 0; k < precision; ++k) {
                SetBcdDigit(out, k, sourceDigit(shift + k));
            }
        }
    }

    // Nibbles past the new precision may still hold source digits; they must be cleared because
    // BcdIsZero looks at all 32 bytes.
    for (int k = precision; k < MaxBcdDigits; ++k) {
        SetBcdDigit(out, k, 0);
    }
    out.Precision = static_cast<uint8_t>(precision);
    out.SignSpecialPlaces =
        static_cast<uint8_t>((places & BcdPlacesMask) | (source.SignSpecialPlaces & BcdSignBit));
    return exact;
}

TBcd CurrToBcd(int64_t currency) noexcept {
    TBcd bcd;
    bcd.Precision = 32;
    bcd.SignSpecialPlaces = 4;
    // Negated as unsigned, since the smallest int64_t has no positive counterpart.
    uint64_t magnitude = currency < 0 ? 0 - static_cast<uint64_t>(currency) : static_cast<uint64_t>(currency);
    if (currency < 0) {
        bcd.SignSpecialPlaces |= BcdSignBit;
    }
    // Fills from the right: 12345 (1.2345) lands in digits 27 to 31. A 64-bit magnitude needs at
    // most 20 digits, so 32 are enough.
    for (int k = 31; k >= 0 && magnitude != 0; --k) {
        SetBcdDigit(bcd, k, static_cast<uint8_t>(magnitude % 10));
        magnitude /= 10;
    }
    return bcd;
}

int64_t BcdToCurr(const TBcd& bcd) {
    const int digits = HeldDigits(bcd);
    const int places = std::min(BcdPlaces(bcd), digits);
    const int integerDigits = digits - places;
    // Value times 10^4, accumulated wide enough to notice overflow before it happens.
    unsigned __int128 scaled = 0;
    // Checking against 2^64 after each digit keeps the next multiplication far inside 128 bits;
    // the exact currency limit is tested at the end.
    constexpr unsigned __int128 Limit = static_cast<unsigned __int128>(1) << 64;
    for (int k = 0; k < integerDigits + std::min(places, 4); ++k) {
        scaled = scaled * 10 + GetBcdDigit(bcd, k);
        if (scaled >= Limit) {
            throw EArgumentOutOfRangeException("Value out of range for a currency");
        }
    }
    for (int k = places; k < 4; ++k) {
        scaled *= 10;
    }
    // Only the fifth fraction digit decides: 1.23456 has gathered 12345, and the 6 raises it to
    // 12346.
    if (places > 4 && GetBcdDigit(bcd, integerDigits + 4) >= 5) {
        scaled += 1;
    }
    const bool negative = BcdIsNegative(bcd) && scaled != 0;
    // The negative range reaches one further, to a magnitude of 2^63.
    const unsigned __int128 max =
        negative ? (static_cast<unsigned __int128>(1) << 63) : (static_cast<unsigned __int128>(1) << 63) - 1;
    if (scaled > max) {
        throw EArgumentOutOfRangeException("Value out of range for a currency");
    }
    const auto magnitude = static_cast<uint64_t>(scaled);
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace halvik
