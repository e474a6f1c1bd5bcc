// Converters whose source is a number: the integer kinds, the floating-point kinds
// (dtCurrency is held like dtFloat), the two decimal kinds and dtBoolean.

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRConverterRows.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/convert/CRVariantBridge.h"

namespace halvik {

namespace convert_detail {

// The amount v counts ten-thousandths. With DestScale 2 the divisor is 100, so 12345 (1.2345)
// leaves 45 over: csInvalidValueScale is returned, and v becomes 12300 when errors are ignored.
// The remainder has the sign of v, so the cut goes towards zero.
TConvertStatus ApplyBcdScale(TConvertInfo& ci, int64_t& v) {
    // A DestScale of 0 counts as a request for whole units only when DestLen is positive; with
    // both at 0 nothing is checked. From scale 4 up no stored digit can be lost.
    if (!((ci.DestLen > 0 || ci.DestScale > 0) && ci.DestScale >= 0 && ci.DestScale <= 3)) {
        return csSuccess;
    }
    static constexpr int64_t Divisors[4] = {10000, 1000, 100, 10};
    const int64_t divisor = Divisors[ci.DestScale];
    if (v % divisor == 0) {
        return csSuccess;
    }
    if (ci.IgnoreConvertErrors) {
        v -= v % divisor;
    }
    return csInvalidValueScale;
}

TConvertStatus FitAndStoreFmtBcd(TConvertInfo& ci, TDecimalDigits value) {
    const TConvertStatus status = FitDecimal(value, ci.DestLen, ci.DestScale, ci.IgnoreConvertErrors);
    // A refused value leaves the destination as it was. With IgnoreConvertErrors the value is
    // stored and the bad status is still returned, so the caller can tell that it was altered.
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        Store(ci.Dest, PackBcd(value));
    }
    return status;
}

}  // namespace convert_detail

namespace {

using namespace convert_detail;

// Largest whole amount a dtBCD holds: 922337203685477 units, the same on both sides.
constexpr int64_t BcdUnitLimit = 922337203685477;
// 9223372036854770000, which is just below INT64_MAX. Checking the units against BcdUnitLimit
// first therefore keeps the multiplication by 10000 from overflowing.
constexpr int64_t BcdLimit = BcdUnitLimit * 10000;
// The dtSingle range the converters accept: 3.4E38 exactly, a little below FLT_MAX.
constexpr long double SingleLimit = 3.4E38L;

constexpr bool IsNumberDest(uint16_t s, uint16_t d) {
    // A source needs no routine here towards its own kind, except for the two decimal kinds, whose
    // precision and scale may still have to be fitted to the destination.
    if (d == s && s != dtBCD && s != dtFMTBCD) {
        return false;
    }
    return IsIntegerCode(d) || IsFloatCode(d) || d == dtBCD || d == dtFMTBCD || d == dtBoolean ||
           IsTextCode(d) || IsLobTextCode(d) || d == dtBytes || d == dtVarBytes || d == dtExtVarBytes ||
           d == dtByteArray || d == dtBlob || d == dtVariant;
}

// ---- shared destination steps ----------------------------------------------------------

// ScaleNumberText: pads the fraction to SourceScale digits and says whether the text
// fits DestLen (csValueOverflow when its integer part does not, csFractionTruncated when
// only fraction digits are lost).
TConvertStatus ScaleNumberText(std::string& text, int32_t sourceScale, int32_t destLen, char separator) {
    // Only the padding changes the text; cutting is left to the delivery step. "1.5" with
    // SourceScale 4 becomes "1.5000", and "12" with SourceScale 2 becomes "12.00". The length test
    // below sees the padded text, so padding alone can cause csFractionTruncated.
    size_t at = text.find(separator);
    if (sourceScale > 0) {
        if (at == std::string::npos) {
            text += separator;
            text.append(static_cast<size_t>(sourceScale), '0');
            at = text.find(separator);
        } else if (static_cast<int32_t>(text.size() - at - 1) < sourceScale) {
            text.append(static_cast<size_t>(sourceScale) - (text.size() - at - 1), '0');
        }
    }
    if (destLen >= static_cast<int32_t>(text.size())) {
        return csSuccess;
    }
    // The separator's index equals the number of characters before it, sign included. For "-12.50"
    // it is 3: DestLen 3 still holds the integer part and gives csFractionTruncated, DestLen 2
    // gives csValueOverflow.
    if (at == std::string::npos || static_cast<int32_t>(at) > destLen) {
        return csValueOverflow;
    }
    return csFractionTruncated;
}

// The length status of a float's text: csValueOverflow unless only characters from the
// separator on are lost.
TConvertStatus FloatTextLengthStatus(std::string_view text, int32_t destLen, char separator) {
    if (destLen >= static_cast<int32_t>(text.size())) {
        return csSuccess;
    }
    const size_t at = text.find(separator);
    if (at == std::string::npos || static_cast<int32_t>(at) > destLen) {
        return csValueOverflow;
    }
    return csFractionTruncated;
}

// A number's text with a length status into text kind D or a text large object.
template <uint16_t D>
TConvertStatus DeliverCheckedText(TConvertInfo& ci, std::string_view text, TConvertStatus lengthStatus) {
    TConvertStatus copy = csSuccess;
    if constexpr (IsTextCode(D)) {
        copy = DeliverText<D>(ci, text, false);
    } else {
        // For a large object a DestLen of 0 or less is no limit, so the status computed against it
        // is dropped.
        if (ci.DestLen <= 0) {
            lengthStatus = csSuccess;
        }
        copy = DeliverLobText(ci, D, text);
    }
    // The text has been handed over by now whatever the length status was. The length status takes
    // precedence because it tells a lost fraction from a lost integer part.
    return lengthStatus != csSuccess ? lengthStatus : copy;
}

// ---- integer and boolean sources -----------------------------------------------------------

template <uint16_t S>
__int128 LoadInteger(const void* p) {
    // A signed 128-bit result holds both the lowest int64_t and the highest uint64_t, so later
    // range tests need no separate signed and unsigned versions.
    if constexpr (S == dtInt8) { return Load<int8_t>(p); }
    else if constexpr (S == dtUInt8) { return Load<uint8_t>(p); }
    else if constexpr (S == dtInt16) { return Load<int16_t>(p); }
    else if constexpr (S == dtUInt16) { return Load<uint16_t>(p); }
    else if constexpr (S == dtInt32) { return Load<int32_t>(p); }
    else if constexpr (S == dtUInt32) { return Load<uint32_t>(p); }
    else if constexpr (S == dtInt64) { return Load<int64_t>(p); }
    else if constexpr (S == dtUInt64) { return Load<uint64_t>(p); }
    else { return Load<int16_t>(p) != 0 ? 1 : 0; }  // dtBoolean reduces to 1 or 0
}

std::string IntegerText(__int128 x) {
    const bool negative = x < 0;
    // Negating in 128 bits is what makes the lowest 64-bit value work, as its magnitude does not
    // fit int64_t.
    unsigned __int128 m = negative ? static_cast<unsigned __int128>(-x) : static_cast<unsigned __int128>(x);
    char buffer[48];
    char* end = buffer + sizeof buffer;
    char* p = end;
    // Digits come out lowest first, so the buffer is filled from its end. The do loop runs once
    // even for 0, which gives "0" and not an empty text.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (negative) {
        *--p = '-';
    }
    return std::string(p, end);
}

TDecimalDigits IntegerDecimal(__int128 x) {
    TDecimalDigits d;
    // The result is not checked: the integers passed in are at most 64 bits wide, so their text
    // has no more than 20 digits and stays far below the limit of 64.
    DecimalFromText(IntegerText(x), '.', d);
    return d;
}

// The decimal text of an integer of any source kind, in a buffer of the caller's.
struct TIntegerChars {
    // Not zero-terminated. View points into this object, so the view must not outlive it; in
    // IntegerTo the temporary lives until the delivery call has returned.
    char Data[24];
    size_t Size = 0;
    std::string_view View() const { return {Data, Size}; }
};

TIntegerChars IntegerChars(__int128 x) {
    TIntegerChars chars;
    // Only a dtUInt64 source can exceed INT64_MAX, and it is formatted as unsigned. Everything
    // else fits int64_t, and 24 characters are enough for either form, so to_chars cannot run out
    // of room.
    const char* end = x > static_cast<__int128>(INT64_MAX)
                          ? std::to_chars(chars.Data, chars.Data + sizeof chars.Data, static_cast<uint64_t>(x)).ptr
                          : std::to_chars(chars.Data, chars.Data + sizeof chars.Data, static_cast<int64_t>(x)).ptr;
    chars.Size = static_cast<size_t>(end - chars.Data);
    return chars;
}

// Characters of the longest 64-bit integer text ("-9223372036854775808").
constexpr int32_t IntegerTextCapacity = 20;

// An integer written straight into 8-bit text room of at least IntegerTextCapacity
// characters, in the narrowest type that holds its kind.
template <uint16_t S>
char* IntegerCharsInPlace(const void* source, char* out, char* limit) {
    std::to_chars_result r{};
    // The unsigned kinds up to 32 bits share one conversion, and the final branch does the same
    // for the smaller signed kinds and dtBoolean. The 64-bit kinds need branches of their own
    // because the casts used here would cut them.
    if constexpr (S == dtUInt32 || S == dtUInt16 || S == dtUInt8) {
        r = std::to_chars(out, limit, static_cast<uint32_t>(LoadInteger<S>(source)));
    } else if constexpr (S == dtUInt64) {
        r = std::to_chars(out, limit, Load<uint64_t>(source));
    } else if constexpr (S == dtInt64) {
        r = std::to_chars(out, limit, Load<int64_t>(source));
    } else {
        r = std::to_chars(out, limit, static_cast<int32_t>(LoadInteger<S>(source)));
    }
    return r.ptr;
}

template <uint16_t S, uint16_t D>
TConvertStatus IntegerTo(TConvertInfo& ci) {
    if constexpr (D == dtString) {
        // The common case, the text fitting its room, without an intermediate copy.
        const int32_t destOffset = ci.DestOffset > 0 ? ci.DestOffset : 0;
        // The test is against the longest possible text, so the digits need no length check
        // afterwards. The closing zero may land at Dest + DestLen, so the buffer must have one
        // byte more than DestLen. Smaller rooms fall through to DeliverNumberText.
        if (ci.DestLen - destOffset >= IntegerTextCapacity) {
            char* out = static_cast<char*>(ci.Dest) + destOffset;
            char* end = IntegerCharsInPlace<S>(ci.Source, out, out + IntegerTextCapacity);
            *end = 0;
            const auto size = static_cast<int32_t>(end - out);
            ci.SourceLen = size;
            // DestLen is the room on entry and the used length on return. With DestOffset 4 and
            // the value 123, SourceLen becomes 3 and DestLen 7, so a caller that reuses the record
            // must set DestLen again.
            ci.DestLen = destOffset + size;
            return csSuccess;
        }
    }
    const __int128 x = LoadInteger<S>(ci.Source);
    constexpr int32_t width = S == dtBoolean ? 2 : IntegerWidth(S);
    if constexpr (IsIntegerCode(D)) {
        // A dtUInt64 from 2^63 up has no nearer bound to fall back to.
        const bool zeroFallback = S == dtUInt64 && x >= (static_cast<__int128>(1) << 63);
        return PutInteger<D>(ci, x, zeroFallback);
    } else if constexpr (IsFloatCode(D)) {
        PutFloat<D>(ci.Dest, static_cast<long double>(x));
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        TConvertStatus status = csSuccess;
        int64_t v = 0;
        // The range is tested in whole units, before the multiplication. Beyond it the amount is
        // clamped to the bound of the same sign, but only when errors are ignored; otherwise Dest
        // is not written.
        if (x < -BcdUnitLimit || x > BcdUnitLimit) {
            status = csValueOutOfRange;
            if (!ci.IgnoreConvertErrors) {
                return status;
            }
            v = x < 0 ? -BcdLimit : BcdLimit;
        } else {
            v = static_cast<int64_t>(x) * 10000;
        }
        // At this point v is a multiple of 10000, clamped or not, and so divisible by each scale
        // divisor. A whole amount therefore passes unchanged.
        const TConvertStatus scale = ApplyBcdScale(ci, v);
        Store(ci.Dest, v);
        return status != csSuccess ? status : scale;
    } else if constexpr (D == dtFMTBCD) {
        return FitAndStoreFmtBcd(ci, IntegerDecimal(x));
    } else if constexpr (D == dtBoolean) {
        PutBoolean(ci.Dest, x != 0);
        return csSuccess;
    } else if constexpr (IsTextCode(D)) {
        return DeliverNumberText<D>(ci, IntegerChars(x).View());
    } else if constexpr (IsLobTextCode(D)) {
        return DeliverLobText(ci, D, IntegerChars(x).View());
    } else if constexpr (D == dtVariant) {
        return PutVariantInteger(ci, S, x);
    } else {
        uint8_t bytes[8];
        // A boolean is delivered as the two bytes of its reduced 1 or 0, not as the stored
        // pattern, so every true value yields the same bytes. The other kinds are copied as
        // stored.
        if constexpr (S == dtBoolean) {
            Store(bytes, static_cast<uint16_t>(x));
        } else {
            std::memcpy(bytes, ci.Source, static_cast<size_t>(width));
        }
        return DeliverValueBytes<D>(ci, bytes, width);
    }
}

// ---- floating-point sources ----------------------------------------------------------------

template <uint16_t S>
long double LoadFloat(const void* p) {
    if constexpr (S == dtSingle) { return Load<float>(p); }
    else if constexpr (S == dtExtended) { return LoadExtended(p); }
    else { return Load<double>(p); }
}

// The text of a float: a single or a double in the shortest form that reads back as the same
// value, an extended in 15 digits.
template <uint16_t S>
std::string FloatText(long double x, char separator) {
    if constexpr (S == dtSingle) {
        char out[FloatTextCapacity];
        return std::string(out, ShortestSingleText(static_cast<float>(x), separator, out));
    } else if constexpr (S == dtExtended) {
        return FloatToText(x, 15, false, separator);
    } else {
        char out[FloatTextCapacity];
        return std::string(out, ShortestDoubleText(static_cast<double>(x), separator, out));
    }
}

// Algorithm of the dtBCD destination; currencyTolerance drops residues up to 0.09 of a
// ten-thousandth (the dtCurrency forward routine).
TConvertStatus FloatToBcdValue(TConvertInfo& ci, long double x, bool currencyTolerance) {
    // Works in three steps: range in whole units, then the fraction in ten-thousandths, then the
    // destination's scale. The first problem found is the status returned; without
    // IgnoreConvertErrors it also ends the routine before anything is stored.
    TConvertStatus status = csSuccess;
    if (std::isnan(x)) {
        // A NaN has no amount: it lies outside every range.
        if (!ci.IgnoreConvertErrors) {
            return csValueOutOfRange;
        }
        int64_t zero = 0;
        Store(ci.Dest, zero);
        return csValueOutOfRange;
    }
    if (x < -static_cast<long double>(BcdUnitLimit) || x > static_cast<long double>(BcdUnitLimit)) {
        status = csValueOutOfRange;
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
        x = x < 0 ? -static_cast<long double>(BcdUnitLimit) : static_cast<long double>(BcdUnitLimit);
    }
    // Rounding the fraction to 8 places removes binary noise, so 0.1 gives exactly 1000
    // ten-thousandths. For 1.23456, f is 2345.6 and the residue 0.6 means csFractionTruncated. For
    // 1.234505 the residue is 0.05, which currencyTolerance lets pass.
    const long double whole = truncl(x);
    const long double f = nearbyintl((x - whole) * 100000000.0L) / 10000.0L;
    const long double residue = f - truncl(f);
    if (residue != 0 && (!currencyTolerance || fabsl(residue) > 0.09L)) {
        if (status == csSuccess) {
            status = csFractionTruncated;
        }
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
    }
    // The fraction may round up to a full unit: for 2.999999999, f is 10000 and the sum carries to
    // 30000. Otherwise the residue is cut, so 1.23456 gives 12345.
    int64_t v = static_cast<int64_t>(whole) * 10000 + static_cast<int64_t>(truncl(f));
    const TConvertStatus scale = ApplyBcdScale(ci, v);
    // The scale is judged before the store, so a refused amount leaves Dest untouched.
    if (scale != csSuccess && !ci.IgnoreConvertErrors && status == csSuccess) {
        return scale;
    }
    Store(ci.Dest, v);
    return status != csSuccess ? status : scale;
}

template <uint16_t D>
TConvertStatus FloatToIntegerValue(TConvertInfo& ci, long double x) {
    // The value is first brought to a 64-bit integer, and PutInteger then applies the range of the
    // narrower destination. An 80-bit long double has a 64-bit significand, so both limits below
    // are exact and the casts after the test cannot overflow.
    constexpr bool toUInt64 = D == dtUInt64;
    TConvertStatus status = csSuccess;
    __int128 v = 0;
    const long double low = toUInt64 ? 0.0L : -9223372036854775808.0L;
    const long double high = toUInt64 ? 18446744073709551615.0L : 9223372036854775807.0L;
    if (std::isnan(x) || x < low || x > high) {
        // NaN and values beyond the 64-bit limits fall back to 0, not to a bound.
        status = csValueOutOfRange;
    } else {
        const long double whole = truncl(x);
        status = whole != x ? csFractionTruncated : csSuccess;
        v = toUInt64 ? static_cast<__int128>(static_cast<uint64_t>(whole)) : static_cast<__int128>(static_cast<int64_t>(whole));
    }
    // A lost fraction is reported before the destination's range is looked at: 300.5 towards
    // dtInt8 gives csFractionTruncated. With errors ignored that status is also kept over the one
    // from PutInteger.
    if (status != csSuccess && !ci.IgnoreConvertErrors) {
        return status;
    }
    const TConvertStatus range = PutInteger<D>(ci, v);
    return status != csSuccess ? status : range;
}

// Characters of the longest shortest-round-trip double text ("-0.0000" and 17 digits, or
// "-d.", 16 digits and "E-308").
constexpr int32_t DoubleTextCapacity = 24;

template <uint16_t S, uint16_t D, bool CurrencyTolerance = false>
TConvertStatus FloatTo(TConvertInfo& ci) {
    if constexpr ((S == dtFloat || S == dtCurrency) && D == dtString) {
        // The common case, room for any double's text, written in place.
        const int32_t destOffset = ci.DestOffset > 0 ? ci.DestOffset : 0;
        // Room for the longest text is required up front because ShortestDoubleText is given no
        // limit. As with integers, the closing zero may fall one byte past DestLen. A smaller room
        // takes the general path, which works out a length status.
        if (ci.DestLen - destOffset >= DoubleTextCapacity) {
            char* out = static_cast<char*>(ci.Dest) + destOffset;
            const char separator = ci.FormatSettings != nullptr ? ci.FormatSettings->DecimalSeparator
                                                                : SettingsOf(nullptr).DecimalSeparator;
            const auto size = static_cast<int32_t>(ShortestDoubleText(Load<double>(ci.Source), separator, out));
            out[size] = 0;
            ci.SourceLen = size;
            ci.DestLen = destOffset + size;
            return csSuccess;
        }
    }
    const long double x = LoadFloat<S>(ci.Source);
    if constexpr (IsIntegerCode(D)) {
        return FloatToIntegerValue<D>(ci, x);
    } else if constexpr (D == dtSingle) {
        // Infinities are caught here and clamped when errors are ignored. A NaN fails both
        // comparisons and is passed on to PutFloat.
        if (x < -SingleLimit || x > SingleLimit) {
            if (ci.IgnoreConvertErrors) {
                PutFloat<D>(ci.Dest, x < 0 ? -SingleLimit : SingleLimit);
            }
            return csValueOutOfRange;
        }
        PutFloat<D>(ci.Dest, x);
        return csSuccess;
    } else if constexpr (IsFloatCode(D)) {
        PutFloat<D>(ci.Dest, x);
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        return FloatToBcdValue(ci, x, CurrencyTolerance);
    } else if constexpr (D == dtFMTBCD) {
        TDecimalDigits d;
        const std::string text = FloatText<S>(x, '.');
        // The decimal is built from the text, so it gets the digits a reader would see and not the
        // full binary expansion. Values with more than 64 integer digits, such as 1E100, fail in
        // DecimalFromText and share the zero fallback with NaN and the infinities.
        if (std::isnan(x) || std::isinf(x) || DecimalFromText(text, '.', d) != TDecimalReadResult::drOk) {
            if (!ci.IgnoreConvertErrors) {
                return csValueOutOfRange;
            }
            d = ZeroFallbackDecimal();
            const TConvertStatus fit = FitAndStoreFmtBcd(ci, d);
            (void)fit;
            // The status of fitting the fallback zero is dropped, since the caller has to learn
            // that the source value was out of range.
            return csValueOutOfRange;
        }
        return FitAndStoreFmtBcd(ci, d);
    } else if constexpr (D == dtBoolean) {
        // NaN has no zero value and reads as true.
        PutBoolean(ci.Dest, x != 0 || std::isnan(x));
        return csSuccess;
    } else if constexpr (IsTextCode(D) || IsLobTextCode(D)) {
        const char separator = SettingsOf(ci.FormatSettings).DecimalSeparator;
        if constexpr (S != dtExtended) {
            // Written in place: nothing allocated per value.
            char out[FloatTextCapacity];
            const size_t size = S == dtSingle ? ShortestSingleText(static_cast<float>(x), separator, out)
                                              : ShortestDoubleText(static_cast<double>(x), separator, out);
            const std::string_view text(out, size);
            return DeliverCheckedText<D>(ci, text, FloatTextLengthStatus(text, ci.DestLen, separator));
        }
        const std::string text = FloatText<S>(x, separator);
        return DeliverCheckedText<D>(ci, text, FloatTextLengthStatus(text, ci.DestLen, separator));
    } else if constexpr (D == dtVariant) {
        return PutVariantDouble(ci, static_cast<double>(x));
    } else {
        // The source bytes are passed on as stored. An extended takes 10 bytes, which differs from
        // sizeof(long double) where the compiler pads the type.
        constexpr int32_t width = S == dtSingle ? 4 : S == dtExtended ? 10 : 8;
        return DeliverValueBytes<D>(ci, ci.Source, width);
    }
}

// ---- decimal sources -----------------------------------------------------------------------

template <uint16_t D>
TConvertStatus IntegerPartTo(TConvertInfo& ci, bool hasFraction, bool fits, __int128 whole) {
    // Shared by both decimal sources. The checks run in a fixed order: an integer part beyond 64
    // bits, a lost fraction, then the destination's own range. When fits is false, only the sign
    // of whole is used, to choose the bound.
    TConvertStatus status = hasFraction ? csFractionTruncated : csSuccess;
    if (!fits) {
        // An integer part beyond 64 bits is out of every range.
        if (!ci.IgnoreConvertErrors) {
            return csValueOutOfRange;
        }
        if constexpr (D == dtBoolean) {
            PutBoolean(ci.Dest, true);
        } else {
            PutInteger<D>(ci, whole < 0 ? IntegerMin(D) : IntegerMax(D));
        }
        return csValueOutOfRange;
    }
    if (status != csSuccess && !ci.IgnoreConvertErrors) {
        return status;
    }
    if constexpr (D == dtBoolean) {
        PutBoolean(ci.Dest, whole != 0);
        return status;
    } else {
        const TConvertStatus range = PutInteger<D>(ci, whole);
        return status != csSuccess ? status : range;
    }
}

template <uint16_t D>
TConvertStatus BcdTo(TConvertInfo& ci) {
    const int64_t v = Load<int64_t>(ci.Source);
    if constexpr (IsIntegerCode(D) || D == dtBoolean) {
        // Division and remainder both go towards zero, so -15000 (-1.5) gives the whole part -1
        // and a fraction flag. An 8-byte amount divided by 10000 always fits 64 bits.
        return IntegerPartTo<D>(ci, v % 10000 != 0, true, v / 10000);
    } else if constexpr (IsFloatCode(D)) {
        const double value = static_cast<double>(v) / 10000.0;
        PutFloat<D>(ci.Dest, value);
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        // Scaling works on a copy, so a refused amount leaves both the source and the destination
        // unchanged.
        int64_t scaled = v;
        const TConvertStatus status = ApplyBcdScale(ci, scaled);
        if (status == csSuccess || ci.IgnoreConvertErrors) {
            Store(ci.Dest, scaled);
        }
        return status;
    } else if constexpr (D == dtFMTBCD) {
        TDecimalDigits d;
        // The magnitude is taken in 128 bits because the lowest int64_t has no positive
        // counterpart in 64 bits.
        const std::string digits = IntegerText(v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v));
        d.Negative = v < 0;
        d.Places = 4;
        // Precision counts only the digits present and may be below Places. The amount 5 (0.0005)
        // gives precision 1 and places 4, the missing fraction digits being implied zeros; -12345
        // gives the digits 12345, precision 5 and the sign. Zero has no digits at all.
        d.Precision = v == 0 ? 0 : static_cast<uint8_t>(digits.size());
        for (size_t i = 0; v != 0 && i < digits.size(); ++i) {
            d.Digits[i] = static_cast<uint8_t>(digits[i] - '0');
        }
        return FitAndStoreFmtBcd(ci, d);
    } else if constexpr (IsTextCode(D) || IsLobTextCode(D)) {
        const char separator = SettingsOf(ci.FormatSettings).DecimalSeparator;
        std::string text = CurrencyToText(v, separator);
        const TConvertStatus length = ScaleNumberText(text, ci.SourceScale, ci.DestLen, separator);
        return DeliverCheckedText<D>(ci, text, length);
    } else if constexpr (D == dtVariant) {
        return PutVariantDouble(ci, static_cast<double>(v) / 10000.0);
    } else {
        return DeliverValueBytes<D>(ci, ci.Source, 8);
    }
}

template <uint16_t D>
TConvertStatus FmtBcdTo(TConvertInfo& ci) {
    // The packed record is kept beside its unpacked form because BcdToCurrencyAmount reads the
    // packed one.
    const TBcd record = Load<TBcd>(ci.Source);
    const TDecimalDigits b = UnpackBcd(record);
    if constexpr (IsIntegerCode(D) || D == dtBoolean) {
        uint64_t bits = 0;
        const bool isUnsigned = D == dtUInt64;
        const bool fits = DecimalIntegerPart(b, isUnsigned, bits);
        // For the signed destinations the 64 bits are two's complement, so they are read back
        // through int64_t before widening; widening them directly would turn -5 into a huge
        // positive number.
        __int128 whole = isUnsigned ? static_cast<__int128>(bits) : static_cast<__int128>(static_cast<int64_t>(bits));
        if (!fits) {
            // The bits are not used when the integer part does not fit. A plain -1 or 1 carries
            // the sign by which IntegerPartTo picks the lower or upper bound.
            whole = b.Negative ? -1 : 1;
        }
        return IntegerPartTo<D>(ci, !DecimalIsInteger(b), fits, whole);
    } else if constexpr (IsFloatCode(D)) {
        // Rounded once from the exact digits to the destination's precision.
        const std::string exact = DecimalToText(b, '.');
        if constexpr (D == dtSingle) {
            Store(ci.Dest, ParseCLocaleFloat(exact));
        } else if constexpr (D == dtExtended) {
            PutFloat<D>(ci.Dest, ParseCLocaleLongDouble(exact));
        } else {
            Store(ci.Dest, ParseCLocaleDouble(exact));
        }
        return csSuccess;
    } else if constexpr (D == dtBCD) {
        int64_t v = 0;
        bool written = false;
        const TConvertStatus status =
            BcdToCurrencyAmount(record, v, ci.DestLen, ci.DestScale, ci.IgnoreConvertErrors, written);
        // Whether to store is decided by the written flag and not by the status, since an amount
        // can be adjusted and still come with an error status.
        if (written) {
            Store(ci.Dest, v);
        }
        return status;
    } else if constexpr (D == dtFMTBCD) {
        // The same kind on both sides still goes through the fit, as the destination may have a
        // smaller precision or scale.
        return FitAndStoreFmtBcd(ci, b);
    } else if constexpr (IsTextCode(D) || IsLobTextCode(D)) {
        const char separator = SettingsOf(ci.FormatSettings).DecimalSeparator;
        std::string text = DecimalToText(b, separator);
        const TConvertStatus length = ScaleNumberText(text, ci.SourceScale, ci.DestLen, separator);
        return DeliverCheckedText<D>(ci, text, length);
    } else if constexpr (D == dtVariant) {
        return PutVariantDouble(ci, static_cast<double>(DecimalToLongDouble(b)));
    } else {
        return DeliverValueBytes<D>(ci, ci.Source, static_cast<int32_t>(sizeof(TBcd)));
    }
}

// ---- routine table ---------------------------------------------------------------------------

template <uint16_t S, uint16_t D>
TConvertStatus NumberConvert(TConvertInfo& ci) {
    // Selects the routine by source kind at compile time. The last branch takes whatever is left
    // as dtFMTBCD, so a new source kind needs a branch of its own before it.
    if constexpr (IsIntegerCode(S) || S == dtBoolean) {
        return IntegerTo<S, D>(ci);
    } else if constexpr (S == dtCurrency) {
        static_assert(D == dtBCD, "dtCurrency uses the dtFloat routines except towards dtBCD");
        // The source is read as dtFloat, which has the same 8-byte form; the only difference is
        // the tolerance for small residues.
        return FloatTo<dtFloat, D, true>(ci);
    } else if constexpr (IsFloatCode(S)) {
        return FloatTo<S, D>(ci);
    } else if constexpr (S == dtBCD) {
        return BcdTo<D>(ci);
    } else {
        return FmtBcdTo<D>(ci);
    }
}

struct TNumberFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        // The if constexpr keeps refused pairs from being instantiated. Without it a dtCurrency
        // source with another destination would trip the static_assert in NumberConvert. A null
        // result marks a pair this family does not serve.
        if constexpr (IsNumberDest(S, D) && !(S == dtCurrency && D != dtBCD)) {
            return &NumberConvert<S, D>;
        } else {
            return nullptr;
        }
    }
};

}  // namespace

TConvertProcedure FindNumberSourceConverter(uint16_t sourceType, uint16_t destType) {
    // The list names the source kinds handled here. Adding one takes an entry in this list as well
    // as support in NumberConvert and IsNumberDest.
    return FindRowConverter<TNumberFamily, dtBoolean, dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64, dtSingle, dtFloat, dtCurrency, dtExtended, dtBCD, dtFMTBCD>(sourceType, destType);
}

TConvertStatus CopyFloat8(TConvertInfo& ci) {
    // Copies the bits unchanged, NaN included, and sets no length fields. Both sides must have 8
    // bytes and must not overlap; memcpy needs no alignment.
    std::memcpy(ci.Dest, ci.Source, 8);
    return csSuccess;
}

}  // namespace halvik
