#pragma once

// Packed decimals as the converters see them: the 34-byte dtFMTBCD record (precision,
// sign and places, 64 digit positions two per byte) and an unpacked working form with
// the text rules of the converters (text to packed decimal and packed decimal to text).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Bcd.h"

namespace halvik {


// Unpacked decimal: Precision digits of which the last Places are fraction digits
// (Places may exceed Precision: the missing leading fraction digits are zeros).
struct TDecimalDigits {
    uint8_t Precision = 0;
    uint8_t Places = 0;
    bool Negative = false;
    std::array<uint8_t, 64> Digits{};  // values 0..9, first Precision used
};

// Outcome of reading a decimal text.
enum class TDecimalReadResult : uint8_t { drOk, drInvalid, drTooLarge };

// The 34-byte record from and to the working form.
TDecimalDigits UnpackBcd(const TBcd& record);
TBcd PackBcd(const TDecimalDigits& value);

// The zero used as a fallback: precision 8, places 2, all digits zero.
TDecimalDigits ZeroFallbackDecimal();

// Text to packed decimal for the texts the converters build themselves: an optional "-",
// digits with at most one decimalSeparator and an optional exponent. Leading integer zeros
// and trailing fraction zeros are dropped; more than 64 integer digits is drTooLarge;
// fraction digits past the 63rd place are rounded half away from zero.
TDecimalReadResult DecimalFromText(std::string_view text, char decimalSeparator, TDecimalDigits& out);

// The decimal text reading of text sources (leading blanks, sign, digits with one ".",
// exponent up to 999, trailing blanks; blank text reads as 0).
TDecimalReadResult ReadDecimalText(std::string_view text, TDecimalDigits& out);

// Packed decimal to text: the stored digits, leading and trailing zeros kept; "0" for
// precision 0.
std::string DecimalToText(const TDecimalDigits& value, char decimalSeparator);

// Digits from the first to the last non-zero digit (0 for zero).
int32_t DecimalSignificantDigits(const TDecimalDigits& value);
// Fraction digits up to the last non-zero one.
int32_t DecimalActualScale(const TDecimalDigits& value);
bool DecimalIsInteger(const TDecimalDigits& value);
bool DecimalIsZero(const TDecimalDigits& value);
// Lays the value out with precision digits of which places are fraction digits: integer
// digits aligned (surplus leading ones dropped), surplus fraction digits cut. Returns
// false (value untouched) above 64 digits.
bool NormalizeDecimal(const TDecimalDigits& in, TDecimalDigits& out, int32_t precision, int32_t places);

// The integer part as a 64-bit number; false when it does not fit (for isUnsigned, also
// when the sign is set and the integer part is not 0).
bool DecimalIntegerPart(const TDecimalDigits& value, bool isUnsigned, uint64_t& bits);

// The value at 80-bit precision.
long double DecimalToLongDouble(const TDecimalDigits& value);

}  // namespace halvik
