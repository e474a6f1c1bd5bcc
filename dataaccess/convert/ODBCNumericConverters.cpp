// The ODBC numeric structure: its value as an integer and as text, text and integers into
// it, and the converters between it and the internal types, itself and the bit.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRConverterRows.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/convert/ODBCConverterFamilies.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"

namespace halvik {

namespace {

using namespace typecodes;
using namespace odbccodes;
using namespace convert_detail;
using namespace odbc_convert;

using uint128 = unsigned __int128;

// The largest value the 16 magnitude bytes can hold, 2^128 - 1. Unsigned arithmetic wraps
// silently, so every multiplication by ten here is checked against it beforehand.
constexpr uint128 MaxMagnitude = ~static_cast<uint128>(0);

// The magnitude with the structure's scale applied: whole part, and whether a non-zero
// digit was dropped; false when it no longer fits 128 bits.
bool ScaledMagnitude(const TSQLNumericStruct& numeric, uint128& whole, bool& dropped) {
    // The scale byte is read as signed. A positive scale divides: 12345 with scale 2 gives whole
    // 123, and dropped is set by the 5 and the 4. A negative scale multiplies: 12 with scale -3
    // gives 12000. At most one of the two loops runs.
    whole = DBNumericMagnitude(numeric);
    dropped = false;
    const auto scale = static_cast<int8_t>(numeric.scale);
    // Stopping once whole is zero loses nothing, since the remaining digits are all zeros and
    // cannot change dropped.
    for (int k = 0; k < scale && whole != 0; ++k) {
        dropped = dropped || whole % 10 != 0;
        whole /= 10;
    }
    for (int k = 0; k < -scale && whole != 0; ++k) {
        // Tested before the multiplication, because the wrapped product could look like a valid
        // smaller number. On false, whole holds a partly scaled value that callers must not use.
        if (whole > MaxMagnitude / 10) {
            return false;
        }
        whole *= 10;
    }
    return true;
}

// Sign 1 means positive and any other value negative. A zero magnitude never counts as negative,
// so no "-0" reaches the range checks or the text.
bool IsNegative(const TSQLNumericStruct& numeric) { return numeric.sign != 1 && DBNumericMagnitude(numeric) != 0; }

// val := val x 10 + digit; false on a carry out of the 16 bytes.
bool NumericMulAdd(uint128& val, unsigned digit) {
    // Dividing the room left after the digit by ten gives the exact bound on val, so the
    // multiplication and the addition below cannot wrap. On failure val keeps its old value.
    if (val > (MaxMagnitude - digit) / 10) {
        return false;
    }
    val = val * 10 + digit;
    return true;
}

// A positive zero with precision and scale 0. The whole structure is cleared, so value bytes that
// no later step sets are not left with stray content.
TSQLNumericStruct ZeroNumeric() {
    TSQLNumericStruct numeric;
    std::memset(&numeric, 0, sizeof numeric);
    numeric.sign = 1;
    return numeric;
}

// Stores an integer at the wanted scale by appending that many zeros: 42 with scale 2 becomes
// magnitude 4200 with scale 2. The work is done on a local result, so the caller's structure stays
// untouched, possibly uninitialised, when the zeros overflow 128 bits.
TConvertStatus MagnitudeToNumeric(uint128 magnitude, bool negative, TSQLNumericStruct& numeric, int32_t scale) {
    TSQLNumericStruct result = ZeroNumeric();
    result.precision = 38;
    result.sign = negative ? 0 : 1;
    // For a negative scale the loop does not run and s stays 0, so the integer is stored unscaled
    // with scale 0.
    int32_t s = 0;
    for (; s < scale; ++s) {
        if (!NumericMulAdd(magnitude, 0)) {
            return csValueOutOfRange;
        }
    }
    result.scale = static_cast<uint8_t>(static_cast<int8_t>(s));
    SetDBNumericMagnitude(result, magnitude);
    numeric = result;
    return csSuccess;
}

}  // namespace

// Truncates towards zero: -1.5 gives -1 with csFractionTruncated. The value is usable with that
// status, so callers may still store it when errors are ignored; out of range gives 0.
TNumericInt NumericToInt64(const TSQLNumericStruct& numeric) {
    uint128 whole = 0;
    bool dropped = false;
    const bool negative = IsNegative(numeric);
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
    // refused without one.
    const uint128 limit = negative ? static_cast<uint128>(INT64_MAX) + 1 : static_cast<uint128>(INT64_MAX);
    if (!ScaledMagnitude(numeric, whole, dropped) || whole > limit) {
        return {0, csValueOutOfRange};
    }
    // The negation is done unsigned because negating 2^63 as a signed value would overflow; the
    // subtraction yields the bit pattern of INT64_MIN.
    const int64_t value = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(whole)) : static_cast<int64_t>(whole);
    return {value, dropped ? csFractionTruncated : csSuccess};
}

TNumericUInt NumericToUInt64(const TSQLNumericStruct& numeric) {
    uint128 whole = 0;
    bool dropped = false;
    // A negative number is refused only if something is left of it after scaling. So -0.5 gives 0
    // with csFractionTruncated, while -1 is out of range.
    if (!ScaledMagnitude(numeric, whole, dropped) || whole > UINT64_MAX || (IsNegative(numeric) && whole != 0)) {
        return {0, csValueOutOfRange};
    }
    return {static_cast<uint64_t>(whole), dropped ? csFractionTruncated : csSuccess};
}

TConvertStatus Int64ToNumeric(int64_t value, TSQLNumericStruct& numeric, int32_t scale) {
    // Subtracting in unsigned arithmetic gives the right magnitude for INT64_MIN too, whose
    // positive counterpart does not exist as an int64_t.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return MagnitudeToNumeric(magnitude, value < 0, numeric, scale);
}

TConvertStatus UInt64ToNumeric(uint64_t value, TSQLNumericStruct& numeric, int32_t scale) {
    return MagnitudeToNumeric(value, false, numeric, scale);
}

TConvertStatus TextToNumeric(std::string_view text, TSQLNumericStruct& numeric, int32_t maxPrecision, int32_t scale) {
    // Cleared first and filled only at the very end, so each error return leaves a positive zero.
    // Callers that ignore errors rely on this and store that zero.
    numeric = ZeroNumeric();
    size_t at = 0;
    // The text ends at its length or at the first NUL, whichever comes first, so a zero-padded
    // buffer reads like its text.
    const auto more = [&] { return at < text.size() && text[at] != '\0'; };
    while (more() && text[at] == ' ') {
        ++at;
    }
    bool negative = false;
    if (more() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    bool sawDigit = false;
    // Leading zeros are skipped so that they do not use up precision: "000123" counts three
    // digits. They still count as having seen a digit, which makes "0" valid.
    while (more() && text[at] == '0') {
        sawDigit = true;
        ++at;
    }
    uint128 val = 0;
    int32_t precision = 0;
    int32_t places = 0;
    bool point = false;
    TConvertStatus status = csSuccess;
    for (; more() && text[at] != ' '; ++at) {
        const char c = text[at];
        if (c == '.' || c == ',') {
            // Either separator is accepted, but only once and only with a digit right behind it:
            // ".5" reads, while "1.", "1.2.3" and "1,234.5" do not.
            if (point || at + 1 >= text.size() || text[at + 1] < '0' || text[at + 1] > '9') {
                return csInvalidNumericValue;
            }
            point = true;
            continue;
        }
        if (c < '0' || c > '9') {
            return csInvalidNumericValue;
        }
        sawDigit = true;
        // Once the scale is filled, further digits are checked but not stored. With scale 2,
        // "1.230" reads as 1.23 without complaint and "1.239" as 1.23 with csFractionTruncated;
        // nothing is rounded.
        if (point && places == scale) {
            // Digits past the scale: only a non-zero one is a truncation.
            if (c != '0') {
                status = csFractionTruncated;
            }
            continue;
        }
        // Counts the digits kept, including zeros behind the separator: "0.05" at scale 2 counts
        // two. Digits cut off by the scale do not reach this point.
        if (++precision > maxPrecision) {
            return csValueOutOfRange;
        }
        if (point) {
            ++places;
        }
        if (!NumericMulAdd(val, static_cast<unsigned>(c - '0'))) {
            return csValueOutOfRange;
        }
    }
    while (more() && text[at] == ' ') {
        ++at;
    }
    // Anything left after the trailing spaces, as in "1 2", makes the text invalid, as does a text
    // with no digit at all: empty, blank or a lone sign.
    if (more() || !sawDigit) {
        return csInvalidNumericValue;
    }
    // Fills up to the requested scale with zeros: "1.5" at scale 3 becomes 1500. These zeros count
    // against the precision, so "123" with precision 4 and scale 2 needs five digits and is out of
    // range. A truncated number has already filled its scale.
    if (status == csSuccess) {
        for (; places < scale; ++places) {
            if (++precision > maxPrecision || !NumericMulAdd(val, 0)) {
                return csValueOutOfRange;
            }
        }
        // The checks above keep precision from exceeding maxPrecision, so a fully read number
        // reports the requested precision. A truncated one reports just the digits it kept.
        precision = std::max(precision, maxPrecision);
    }
    numeric.precision = static_cast<uint8_t>(std::clamp(precision, 0, 255));
    numeric.scale = static_cast<uint8_t>(static_cast<int8_t>(places));
    // A minus sign before a zero value is dropped, so "-0.00" is stored as positive.
    numeric.sign = negative && val != 0 ? 0 : 1;
    SetDBNumericMagnitude(numeric, val);
    return status;
}

std::string NumericToText(const TSQLNumericStruct& numeric, char decimalSeparator) {
    uint128 m = DBNumericMagnitude(numeric);
    const auto scale = static_cast<int8_t>(numeric.scale);
    // 2^128 - 1 has 39 digits, so 48 characters are enough. The digits are written backwards from
    // the end.
    char buffer[48];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // The body runs at least once so that zero yields "0" and not an empty text.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    std::string digits(p, end);
    if (scale > 0) {
        // Pads so that a digit stands before the separator: magnitude 5 with scale 2 goes from "5"
        // to "005" and then to "0.05".
        if (digits.size() <= static_cast<size_t>(scale)) {
            digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
        }
        digits.insert(digits.size() - static_cast<size_t>(scale), 1, decimalSeparator);
    } else if (scale < 0 && digits != "0") {
        // A negative scale stands for trailing zeros: 12 with scale -2 becomes "1200". Zero is
        // left out, since it would turn into "000".
        digits.append(static_cast<size_t>(-scale), '0');
    }
    return IsNegative(numeric) ? "-" + digits : digits;
}

namespace odbc_convert {

TConvertStatus NumberTextIntoNumeric(TConvertInfo& ci, const std::string& text) {
    // DestLen serves as the precision here. Without the ignore flag a failed check returns at once
    // and nothing is written; with it the text is still read, and whatever TextToNumeric leaves, a
    // cut number or zero, is stored.
    const TConvertStatus first = CheckNumericText(text, ci.DestLen, ci.DestScale, '.');
    if (first != csSuccess && !ci.IgnoreConvertErrors) {
        return first;
    }
    TSQLNumericStruct numeric;
    const TConvertStatus second = TextToNumeric(text, numeric, ci.DestLen, ci.DestScale);
    if (second == csSuccess || ci.IgnoreConvertErrors) {
        Store(ci.Dest, numeric);
    }
    // A precision that does not hold the number is the cause; the reading's status follows it.
    return first != csSuccess ? first : second;
}

}  // namespace odbc_convert

namespace {

// The plain decimal text of a float: the shortest text that reads back as the same value,
// without an exponent; nothing for a not-a-number or an infinity.
std::optional<std::string> FloatDecimalText(long double value, uint16_t sourceType) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    char buffer[64];
    std::to_chars_result r{};
    // The value is formatted in its own width because the shortest text depends on it: a single
    // 0.1 gives "0.1", but widened to double it would give 0.10000000149011612.
    if (sourceType == dtSingle) {
        r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value));
    } else if (sourceType == dtExtended) {
        r = std::to_chars(buffer, buffer + sizeof buffer, value);
    } else {
        r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value));
    }
    TDecimalDigits decimal;
    // std::to_chars may choose an exponent, such as "1e+20", which TextToNumeric would refuse. The
    // detour through decimal digits writes it out in full.
    if (r.ec != std::errc() || DecimalFromText(std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)), '.',
                                               decimal) != TDecimalReadResult::drOk) {
        return std::nullopt;
    }
    return DecimalToText(decimal, '.');
}

TSQLNumericStruct SourceNumeric(const TConvertInfo& ci) { return Load<TSQLNumericStruct>(ci.Source); }

template <uint16_t D>
TConvertStatus NumericTo(TConvertInfo& ci) {
    const TSQLNumericStruct numeric = SourceNumeric(ci);
    // Needs its own route, as NumericToInt64 refuses values above INT64_MAX that a uint64_t can
    // hold.
    if constexpr (D == dtUInt64) {
        const TNumericUInt number = NumericToUInt64(numeric);
        if (number.Status == csSuccess || ci.IgnoreConvertErrors) {
            Store(ci.Dest, number.Value);
        }
        return number.Status;
    } else if constexpr (IsIntegerCode(D)) {
        const TNumericInt number = NumericToInt64(numeric);
        if (number.Status != csSuccess && !ci.IgnoreConvertErrors) {
            return number.Status;
        }
        // Two steps can each report something: the loss of the fraction and the fit into the
        // narrower type. The larger status value is returned.
        return std::max(number.Status, Int64Into(ci, D, number.Value));
    } else if constexpr (D == dtBoolean) {
        // Any non-zero magnitude is true, whatever its scale, so 0.5 gives true. The bit below
        // goes by the integer part: 0.5 gives 0 with csFractionTruncated.
        PutBoolean(ci.Dest, DBNumericMagnitude(numeric) != 0);
        return csSuccess;
    } else if constexpr (D == dtODBCBit) {
        const TNumericInt number = NumericToInt64(numeric);
        if (number.Status == csSuccess || ci.IgnoreConvertErrors) {
            Store<uint8_t>(ci.Dest, number.Value != 0 ? 1 : 0);
        }
        return number.Status;
    } else if constexpr (IsFloatCode(D) || D == dtBCD || D == dtFMTBCD) {
        return DecimalTextInto(ci, D, NumericToText(numeric));
    } else if constexpr (IsTextCode(D)) {
        return DeliverTextTo(ci, D, NumericToText(numeric, SettingsOf(ci.FormatSettings).DecimalSeparator));
    } else if constexpr (D == dtODBCNumeric) {
        TSQLNumericStruct result;
        // Going through text applies the destination's precision and scale: 1.239 into scale 2
        // becomes 1.23 with csFractionTruncated and is then stored only with the ignore flag.
        const TConvertStatus status = TextToNumeric(NumericToText(numeric), result, ci.DestLen, ci.DestScale);
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store(ci.Dest, result);
        }
        return status;
    } else {
        static_assert(IsByteCode(D));
        return StructToBytes(ci, D, ci.Source, static_cast<int32_t>(sizeof(TSQLNumericStruct)));
    }
}

template <uint16_t S>
TConvertStatus NumericFrom(TConvertInfo& ci) {
    // For these sources just the destination scale is applied; DestLen is not checked.
    if constexpr (IsIntegerCode(S) || S == dtBoolean || S == dtODBCBit) {
        TSQLNumericStruct numeric;
        TConvertStatus status = csSuccess;
        if constexpr (S == dtUInt64) {
            status = UInt64ToNumeric(Load<uint64_t>(ci.Source), numeric, ci.DestScale);
        } else {
            int64_t value = 0;
            if constexpr (S == dtInt8) { value = Load<int8_t>(ci.Source); }
            else if constexpr (S == dtUInt8 || S == dtODBCBit) { value = Load<uint8_t>(ci.Source); }
            else if constexpr (S == dtInt16) { value = Load<int16_t>(ci.Source); }
            else if constexpr (S == dtUInt16) { value = Load<uint16_t>(ci.Source); }
            else if constexpr (S == dtInt32) { value = Load<int32_t>(ci.Source); }
            else if constexpr (S == dtUInt32) { value = Load<uint32_t>(ci.Source); }
            else if constexpr (S == dtInt64) { value = Load<int64_t>(ci.Source); }
            else { value = Load<int16_t>(ci.Source) != 0 ? 1 : 0; }  // a true boolean reads as 1
            status = Int64ToNumeric(value, numeric, ci.DestScale);
        }
        // The ignore flag has no say here: on failure numeric was never filled in, so storing it
        // would write indeterminate bytes.
        if (status == csSuccess) {
            Store(ci.Dest, numeric);
        }
        return status;
    } else if constexpr (IsFloatCode(S)) {
        const long double value = S == dtSingle ? Load<float>(ci.Source) : S == dtExtended ? LoadExtended(ci.Source)
                                                                                            : Load<double>(ci.Source);
        const std::optional<std::string> text = FloatDecimalText(value, S);
        if (!text) {
            return csValueOutOfRange;
        }
        return NumberTextIntoNumeric(ci, *text);
    } else if constexpr (S == dtBCD) {
        return NumberTextIntoNumeric(ci, CurrencyToText(Load<int64_t>(ci.Source), '.'));
    } else if constexpr (S == dtFMTBCD) {
        return NumberTextIntoNumeric(ci, DecimalToText(UnpackBcd(Load<TBcd>(ci.Source)), '.'));
    } else if constexpr (IsTextCode(S)) {
        TSQLNumericStruct numeric;
        // Unlike the float and BCD sources, text skips CheckNumericText, so a comma works as the
        // separator too.
        const TConvertStatus status = TextToNumeric(SourceTextOf(ci, S), numeric, ci.DestLen, ci.DestScale);
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store(ci.Dest, numeric);
        }
        return status;
    } else {
        static_assert(IsByteCode(S));
        return BytesIntoStruct(ci, S, ZeroNumeric());
    }
}

// The internal types that have a converter in both directions. A type added here also needs a
// branch in NumericTo and NumericFrom, or their closing static_assert stops the build. The ODBC
// codes are missing because FindNumericConverter handles them itself.
constexpr bool IsNumericPeer(uint16_t t) {
    return IsIntegerCode(t) || IsFloatCode(t) || t == dtBCD || t == dtFMTBCD || t == dtBoolean || IsTextCode(t) ||
           IsByteCode(t);
}

// Fills the row for a numeric source. S is not used; D is the destination, and types without a
// converter get a null entry.
struct TNumericToFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsNumericPeer(D)) {
            return &NumericTo<D>;
        } else {
            return nullptr;
        }
    }
};

// The reverse row, where D stands for the source type although it is named as a destination.
struct TNumericFromFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsNumericPeer(D)) {
            return &NumericFrom<D>;
        } else {
            return nullptr;
        }
    }
};

constexpr bool IsNumericCode(uint16_t t) { return t == dtODBCNumeric || t == dtODBCDecimal; }

}  // namespace

namespace odbc_convert {

TConvertProcedure FindNumericConverter(uint16_t sourceType, uint16_t destType) {
    // Pairs of ODBC codes are settled first, since the rows below hold null for them. Numeric and
    // decimal codes share one converter because they are treated as the same structure.
    if (IsNumericCode(sourceType) && IsNumericCode(destType)) {
        return &NumericTo<dtODBCNumeric>;
    }
    if (IsNumericCode(sourceType) && destType == dtODBCBit) {
        return &NumericTo<dtODBCBit>;
    }
    if (sourceType == dtODBCBit && IsNumericCode(destType)) {
        return &NumericFrom<dtODBCBit>;
    }
    // The bound keeps the index inside the row. A null result, from the row or from the end of the
    // function, means there is no such conversion.
    if (IsNumericCode(sourceType) && destType < ConverterCodeSpace) {
        return ConverterRow<TNumericToFamily, 0>[destType];
    }
    if (IsNumericCode(destType) && sourceType < ConverterCodeSpace) {
        return ConverterRow<TNumericFromFamily, 0>[sourceType];
    }
    return nullptr;
}

}  // namespace odbc_convert

}  // namespace halvik
