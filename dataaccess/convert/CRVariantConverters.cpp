// Converters whose source is a tagged value (dtVariant). A value is first turned into one
// base form (an integer, a float, a boolean, a floating day count, a text or its bytes) by
// the variant layer's rules, then stored with the destination's own tests. A base form that
// cannot be made is the destination family's status, never an exception.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRVariantBridge.h"

namespace halvik {

namespace {

using namespace convert_detail;

// Texts this long are no number.
constexpr size_t MaxVariantTextLength = 256;

// The integer base form: a 128-bit value so that every destination range can be tested
// (a 64-bit 5,000,000,000 is out of range for a 32-bit destination, not its low half).
// A magnitude above every integer destination's range.
constexpr __int128 OutOfIntegerRange = static_cast<__int128>(1) << 100;

// Tells a not-a-number value from an infinite or merely too large one. IntegerBase gives the same
// out-of-range marker for both, so VariantToDest has to ask the variant itself.
bool IsNaNVariant(const TVariant& v) {
    switch (v.VarType()) {
        case TVarType::varSingle:
        case TVarType::varDouble:
        case TVarType::varDate:
            return std::isnan(v.AsDouble());
        default:
            return false;
    }
}

// Gives the whole number a value stands for, without testing it against a destination; PutInteger
// gets the full 128 bits for that. An empty variant counts as 0, while Null, byte arrays and other
// arrays have no integer form and give nothing.
std::optional<__int128> IntegerBase(const TVariant& v) {
    switch (v.VarType()) {
        case TVarType::varEmpty: return 0;
        case TVarType::varShortInt: return *v.Get<int8_t>();
        case TVarType::varByte: return *v.Get<uint8_t>();
        case TVarType::varSmallint: return *v.Get<int16_t>();
        case TVarType::varWord: return *v.Get<uint16_t>();
        case TVarType::varInteger: return *v.Get<int32_t>();
        case TVarType::varLongWord: return *v.Get<uint32_t>();
        case TVarType::varInt64: return *v.Get<int64_t>();
        case TVarType::varUInt64: return *v.Get<uint64_t>();
        // True is -1, the number with every bit set, not 1.
        case TVarType::varBoolean: return *v.Get<bool>() ? -1 : 0;
        case TVarType::varSingle:
        case TVarType::varDouble:
        case TVarType::varDate:
        case TVarType::varCurrency:
        case TVarType::varDecimal: {
            // Rounded to the nearest whole number, halves to even.
            const long double x = v.VarType() == TVarType::varCurrency
                                      ? static_cast<long double>(v.Get<TVariant::TCurrency>()->Value) / 10000.0L
                                      : static_cast<long double>(v.AsDouble());
            // Beyond every integer range (infinities too): a value no destination holds, with
            // its sign; not a number has none and is kept apart by the caller.
            if (!std::isfinite(x) || fabsl(x) > 1.8e19L) {
                return std::signbit(x) ? -OutOfIntegerRange : OutOfIntegerRange;
            }
            // In the default rounding mode a currency of 2.5, held as 25000, gives 2, and 3.5
            // gives 4. The cast is defined because the test above has already turned away
            // infinities, not-a-number and magnitudes that __int128 might not hold.
            return static_cast<__int128>(nearbyintl(x));
        }
        case TVarType::varString:
        case TVarType::varUString: {
            const std::string text = v.VarType() == TVarType::varString ? *v.Get<std::string>() : v.AsString();
            // ReadIntegerBits ends the number at a NUL, so without this test a text of "12", a NUL
            // and more characters would pass as 12. The longest text let through has 255
            // characters.
            if (text.size() >= MaxVariantTextLength || text.find('\0') != std::string::npos) {
                return std::nullopt;
            }
            // Only steers the second reading below: the unsigned rule takes no "-", so a negative
            // text that fails as signed is not tried again.
            const bool negative = TrimText(text).substr(0, 1) == "-";
            // The signed reading comes first and takes any 64-bit pattern in the other bases, so
            // "$FFFFFFFFFFFFFFFF" becomes -1 here and never reaches the unsigned reading.
            if (auto bits = ReadIntegerBits(text, false)) {
                return static_cast<__int128>(static_cast<int64_t>(*bits));
            }
            if (!negative) {
                // Reached by decimal texts above 2^63 - 1. "18446744073709551615" fails as signed,
                // is read here as 2^64 - 1, and keeps that positive value in the 128-bit result.
                if (auto bits = ReadIntegerBits(text, true)) {
                    return static_cast<__int128>(*bits);
                }
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Gives the value in extended precision. It also serves BooleanBase and DayCountBase for the kinds
// they don't handle themselves, so a change here shifts their results too. Null gives nothing,
// while an empty variant is 0.
std::optional<long double> FloatBase(const TVariant& v) {
    switch (v.VarType()) {
        case TVarType::varEmpty: return 0.0L;
        case TVarType::varNull: return std::nullopt;
        case TVarType::varString:
        case TVarType::varUString: {
            std::string text = v.VarType() == TVarType::varString ? *v.Get<std::string>() : v.AsString();
            // The length is tested before the separators are taken out, so thousands separators
            // count towards the limit.
            if (text.size() >= MaxVariantTextLength) {
                return std::nullopt;
            }
            std::string plain;
            // ReadFloatText accepts only "." as the decimal point and refuses ",", so the text is
            // first brought from the default settings into that form. With "." for thousands and
            // "," for decimals, "1.234,5" becomes "1234.5". The thousands separator is tested
            // first and dropped wherever it stands; its grouping is not checked.
            for (const char c : text) {
                if (c != DefaultFormatSettings().ThousandSeparator) {
                    plain += c == DefaultFormatSettings().DecimalSeparator ? '.' : c;
                }
            }
            return ReadFloatText(plain);
        }
        // Currency is held as a whole number of ten-thousandths, so 12345 stands for 1.2345.
        case TVarType::varCurrency:
            return static_cast<long double>(v.Get<TVariant::TCurrency>()->Value) / 10000.0L;
        // The 64-bit integers skip AsDouble, as a double holds only 53 significant bits:
        // 9007199254740993 would come out as 9007199254740992. The 64-bit significand of extended
        // precision keeps them exact.
        case TVarType::varUInt64:
            return static_cast<long double>(*v.Get<uint64_t>());
        case TVarType::varInt64:
            return static_cast<long double>(*v.Get<int64_t>());
        default:
            return static_cast<long double>(v.AsDouble());
    }
}

// Texts go by the boolean text rule, so both "True" and a number are read. Other kinds are true
// when their float form differs from 0, which also makes not-a-number true. An empty variant is
// false and Null gives nothing.
std::optional<bool> BooleanBase(const TVariant& v) {
    switch (v.VarType()) {
        case TVarType::varEmpty: return false;
        case TVarType::varNull: return std::nullopt;
        case TVarType::varBoolean: return *v.Get<bool>();
        case TVarType::varString:
        case TVarType::varUString: return ReadBooleanText(v.AsString());
        default: {
            const std::optional<long double> x = FloatBase(v);
            if (!x) {
                return std::nullopt;
            }
            return *x != 0;
        }
    }
}

// Gives days since 1899-12-30 with the time of day as the fraction. Plain numbers are taken as
// such a count, so 2.5 means noon on 1900-01-01. Texts are read as dates with the default
// settings, not as numbers by FloatBase.
std::optional<double> DayCountBase(const TVariant& v) {
    double x = 0;
    switch (v.VarType()) {
        case TVarType::varEmpty: return 0.0;
        case TVarType::varNull: return std::nullopt;
        case TVarType::varDate: x = v.Get<TVariant::TDate>()->Value; break;
        case TVarType::varString:
        case TVarType::varUString: {
            const std::optional<TDateTime> parsed = TryStrToDateTime(v.AsString(), DefaultFormatSettings());
            if (!parsed) {
                return std::nullopt;
            }
            x = *parsed;
            break;
        }
        default: {
            const std::optional<long double> f = FloatBase(v);
            if (!f) {
                return std::nullopt;
            }
            x = static_cast<double>(*f);
        }
    }
    // 0001-01-01 to 9999-12-31.
    if (!(x >= -693593.0 && x < 2958466.0)) {
        return std::nullopt;
    }
    return x;
}

// Gives the 8-bit text of a value. Numbers are written with "." whatever the default settings say,
// but dates follow those settings. Null and empty variants give an empty text, which is a success;
// byte arrays and other arrays give nothing.
std::optional<std::string> TextBase(const TVariant& v) {
    switch (v.VarType()) {
        case TVarType::varEmpty:
        case TVarType::varNull: return std::string();
        case TVarType::varSingle: {
            char out[FloatTextCapacity];
            return std::string(out, ShortestSingleText(*v.Get<float>(), '.', out));
        }
        // Doubles are limited to 15 digits, whereas a single gets its shortest text, so the digits
        // that only widening to double would add do not appear.
        case TVarType::varDouble: return FloatToText(*v.Get<double>(), 15, false, '.');
        case TVarType::varCurrency: return CurrencyToText(v.Get<TVariant::TCurrency>()->Value, '.');
        case TVarType::varBoolean: return std::string(*v.Get<bool>() ? "True" : "False");
        case TVarType::varDecimal: return DecimalToText(UnpackBcd(*v.Get<TBcd>()), '.');
        case TVarType::varDate: {
            const double x = v.Get<TVariant::TDate>()->Value;
            const TFormatSettings& settings = DefaultFormatSettings();
            // A count whose whole part is 0 is shown as a time alone: 0.25 gives 06:00 in the long
            // time format, without the date 1899-12-30.
            return std::trunc(x) != 0 ? DateTimeToStr(x, settings) : FormatDateTime(settings.LongTimeFormat, x, settings);
        }
        case TVarType::varBytes:
        case TVarType::varArray: return std::nullopt;
        default: return v.AsString();
    }
}

// The value's own bytes: scalars in their width, 8-bit text with its terminator, UTF-16
// text in UTF-16 with its terminator, arrays as count times the element size.
bool AppendBytes(const TVariant& v, std::vector<uint8_t>& out) {
    // Adds to the end of out and never clears it, which the recursion for array elements relies
    // on.
    const auto append = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    switch (v.VarType()) {
        case TVarType::varEmpty:
        // No bytes, yet a success: callers see an empty result rather than a mapping error.
        case TVarType::varNull: return true;
        case TVarType::varShortInt: append(v.Get<int8_t>(), 1); return true;
        case TVarType::varByte: append(v.Get<uint8_t>(), 1); return true;
        case TVarType::varBoolean: {
            // True is written as a byte with every bit set, in line with the -1 of IntegerBase.
            const uint8_t b = *v.Get<bool>() ? 0xFF : 0;
            append(&b, 1);
            return true;
        }
        case TVarType::varSmallint: append(v.Get<int16_t>(), 2); return true;
        case TVarType::varWord: append(v.Get<uint16_t>(), 2); return true;
        case TVarType::varInteger: append(v.Get<int32_t>(), 4); return true;
        case TVarType::varLongWord: append(v.Get<uint32_t>(), 4); return true;
        case TVarType::varSingle: append(v.Get<float>(), 4); return true;
        case TVarType::varDouble: append(v.Get<double>(), 8); return true;
        // The scaled 64-bit integer itself, so 1.5 is written as 15000.
        case TVarType::varCurrency: append(&v.Get<TVariant::TCurrency>()->Value, 8); return true;
        case TVarType::varDate: append(&v.Get<TVariant::TDate>()->Value, 8); return true;
        case TVarType::varInt64: append(v.Get<int64_t>(), 8); return true;
        case TVarType::varUInt64: append(v.Get<uint64_t>(), 8); return true;
        case TVarType::varString: {
            const std::string& s = *v.Get<std::string>();
            // The size comes from the string, not from a search for the terminator, so NUL
            // characters inside the text are kept.
            append(s.c_str(), s.size() + 1);
            return true;
        }
        case TVarType::varUString: {
            const std::u16string& s = *v.Get<std::u16string>();
            append(s.c_str(), (s.size() + 1) * 2);
            return true;
        }
        case TVarType::varBytes: {
            const std::vector<uint8_t>& b = *v.Get<std::vector<uint8_t>>();
            out.insert(out.end(), b.begin(), b.end());
            return true;
        }
        // Elements are written one after another without a header, so they must have the same
        // width: three varInteger items give 12 bytes, but a varInteger followed by a varSmallint
        // fails at 2 against 4. Only widths are compared, not kinds. Texts, byte arrays and nested
        // arrays are refused as elements. On failure the elements already written stay in out, so
        // the caller must discard them.
        case TVarType::varArray: {
            size_t elementSize = 0;
            for (size_t i = 0; i < v.ArrayLength(); ++i) {
                const size_t before = out.size();
                const TVarType kind = v.ArrayItem(i).VarType();
                if (kind == TVarType::varString || kind == TVarType::varUString || kind == TVarType::varArray ||
                    kind == TVarType::varBytes || !AppendBytes(v.ArrayItem(i), out)) {
                    return false;
                }
                const size_t size = out.size() - before;
                // The first element only sets the width; there is nothing to compare it with yet.
                if (i > 0 && size != elementSize) {
                    return false;
                }
                elementSize = size;
            }
            return true;
        }
        default: return false;
    }
}

template <uint16_t D>
TConvertStatus VariantToDest(const TVariant& v, TConvertInfo& ci) {
    // One branch is compiled for each destination code D. The branches share a pattern: the base
    // form is made inside a try block, an exception counts as no value, and the family's error
    // status is returned. Where errors are ignored, the scalar families also store a zero or
    // false, so the destination is defined although the status still reports the failure.
    if constexpr (IsIntegerCode(D)) {
        std::optional<__int128> value;
        try {
            value = IntegerBase(v);
        } catch (const std::exception&) {
            value.reset();
        }
        if (!value) {
            if (ci.IgnoreConvertErrors) {
                PutInteger<D>(ci, 0);
            }
            return csInvalidIntegerValue;
        }
        // Must come before PutInteger, because value already holds plus or minus 2^100 for
        // not-a-number, chosen by its sign bit, and would be treated as an ordinary large number.
        if (IsNaNVariant(v)) {
            // Not a number is out of every range, like the other not-a-number paths.
            if (ci.IgnoreConvertErrors) {
                PutInteger<D>(ci, 0);
            }
            return csValueOutOfRange;
        }
        return PutInteger<D>(ci, *value);
    } else if constexpr (IsFloatCode(D) || D == dtBCD || D == dtFMTBCD) {
        std::optional<long double> value;
        try {
            value = FloatBase(v);
        } catch (const std::exception&) {
            value.reset();
        }
        if (!value) {
            if (ci.IgnoreConvertErrors) {
                // The zero takes the destination's own layout: a packed decimal without digits, a
                // 64-bit integer or a float of the width of D.
                if constexpr (D == dtFMTBCD) {
                    Store(ci.Dest, PackBcd(TDecimalDigits{}));
                } else if constexpr (D == dtBCD) {
                    Store<int64_t>(ci.Dest, 0);
                } else {
                    PutFloat<D>(ci.Dest, 0.0L);
                }
            }
            return csInvalidNumericValue;
        }
        // Float destinations take the value directly and report success; the decimal ones need the
        // rounding and range rules of the dtExtended converter.
        if constexpr (IsFloatCode(D)) {
            PutFloat<D>(ci.Dest, *value);
            return csSuccess;
        } else {
            // As an extended source is converted.
            uint8_t extended[16] = {};
            // Only the 10 bytes that make up an 80-bit extended are copied; the rest of a long
            // double's storage is padding.
            std::memcpy(extended, &*value, 10);
            // The converter works on a copy so that Source can point at the local buffer without
            // leaving a dangling pointer in ci. The copy shares Dest, so the result still lands in
            // the caller's slot, but changes to the copy's own fields are not carried back.
            TConvertInfo local = ci;
            local.Source = extended;
            const TConvertStatus status = GetDataConverter(dtExtended, D)(local);
            return status;
        }
    } else if constexpr (D == dtBoolean) {
        std::optional<bool> value;
        try {
            value = BooleanBase(v);
        } catch (const std::exception&) {
            value.reset();
        }
        if (!value) {
            if (ci.IgnoreConvertErrors) {
                PutBoolean(ci.Dest, false);
            }
            return csInvalidBooleanValue;
        }
        PutBoolean(ci.Dest, *value);
        return csSuccess;
    } else if constexpr (D == dtDate || D == dtTime || D == dtDateTime) {
        std::optional<double> value;
        try {
            value = DayCountBase(v);
        } catch (const std::exception&) {
            value.reset();
        }
        if (!value) {
            if (ci.IgnoreConvertErrors) {
                if constexpr (D == dtDateTime) {
                    Store<double>(ci.Dest, 0.0);
                } else {
                    Store<int32_t>(ci.Dest, 0);
                }
            }
            return csInvalidDateTimeValue;
        }
        // Rounded to the nearest millisecond, halves away from zero.
        const auto total = static_cast<int64_t>(std::round(*value * static_cast<double>(MSecsPerDay)));
        // The time part of a negative count runs forward from midnight, so it is taken from the
        // magnitude. For -1.25 the total is -108000000: the remainder is 21600000, or 06:00, and
        // the division, which truncates towards zero, gives day -1, 1899-12-29.
        const auto msecs = static_cast<int32_t>(std::llabs(total) % MSecsPerDay);
        // Turns the count from 1899-12-30 into a day number with 0001-01-01 as 1. The lower bound
        // of DayCountBase, -693593, becomes exactly 1.
        const auto day = static_cast<int32_t>(total / MSecsPerDay + DateDelta);
        if constexpr (D == dtDate) {
            // A date cannot hold a time of day: 2.5 leaves 43200000 milliseconds and is reported
            // as truncated. The bare date is then stored only if errors are ignored; otherwise the
            // destination is left alone.
            const TConvertStatus status = msecs != 0 ? csDataTruncated : csSuccess;
            if (status == csSuccess || ci.IgnoreConvertErrors) {
                Store<int32_t>(ci.Dest, day);
            }
            return status;
        } else if constexpr (D == dtTime) {
            // A time cannot hold a date, so the whole part of the count has to be 0, which makes
            // day equal to DateDelta. 0.25 stores 21600000, while 2.25 is reported as truncated.
            const TConvertStatus status = (day != 0 && day != DateDelta) ? csDataTruncated : csSuccess;
            if (status == csSuccess || ci.IgnoreConvertErrors) {
                Store<int32_t>(ci.Dest, msecs);
            }
            return status;
        } else {
            // Stored as milliseconds on the day number scale. A count of 2.5 is day 693596 and
            // gives 59926737600000, which is why the product is formed in 64 bits.
            Store<double>(ci.Dest, static_cast<double>(static_cast<int64_t>(day) * MSecsPerDay + msecs));
            return csSuccess;
        }
    } else if constexpr (IsTextCode(D)) {
        std::optional<std::string> text;
        try {
            text = TextBase(v);
        } catch (const std::exception&) {
            text.reset();
        }
        if (!text) {
            // The status is the same either way; ignoring errors only adds the delivery of an
            // empty text to the destination.
            if (!ci.IgnoreConvertErrors) {
                return csInvalidDataMapping;
            }
            DeliverText<D>(ci, std::string(), false);
            return csInvalidDataMapping;
        }
        if constexpr (IsWideTextCode(D)) {
            // UTF-16 text is delivered in UTF-16, measured in code units.
            const std::u16string wide =
                v.VarType() == TVarType::varUString ? *v.Get<std::u16string>() : AnsiToWide(*text);
            // The source length now describes the text made here, not the variant slot, and has to
            // be set before the calls below, which cut their piece from it by SourceOffset.
            ci.SourceLen = static_cast<int32_t>(wide.size());
            if constexpr (D == dtWideString) {
                return WideTextToBuf(wide.data(), ci.SourceOffset, ci.SourceLen, static_cast<char16_t*>(ci.Dest),
                                     ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
            } else {
                return WideTextToHeap(ci.StringHeap, wide.data(), ci.SourceOffset, ci.SourceLen, ci.Dest,
                                      ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
            }
        } else {
            return DeliverText<D>(ci, *text, true);
        }
    } else {
        // Serves the binary destinations, which receive the value's raw bytes rather than a
        // converted form.
        std::vector<uint8_t> bytes;
        bool made = false;
        try {
            made = AppendBytes(v, bytes);
        } catch (const std::exception&) {
            made = false;
        }
        if (!made) {
            // With DestLen equal to DestOffset, the caller sees that nothing was delivered beyond
            // the offset.
            ci.DestLen = ci.DestOffset;
            return csInvalidDataMapping;
        }
        // Null, empty variants and arrays without elements end here as a success, so the functions
        // below get at least one byte.
        if (bytes.empty()) {
            ci.DestLen = ci.DestOffset;
            return csSuccess;
        }
        const auto n = static_cast<int32_t>(bytes.size());
        if constexpr (D == dtBytes || D == dtVarBytes) {
            return PutBytesInRecord<D>(ci, bytes.data(), n);
        } else {
            ci.SourceLen = n;
            if constexpr (D == dtByteArray) {
                return BytesToHeap(ci.StringHeap, bytes.data(), ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                                   ci.DestLen, ci.IgnoreConvertErrors);
            } else if constexpr (D == dtExtVarBytes) {
                return VarBytesToHeap(ci.StringHeap, bytes.data(), ci.SourceOffset, ci.SourceLen, ci.Dest,
                                      ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
            } else {
                return BytesToBlob(bytes.data(), ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                                   ci.IgnoreConvertErrors);
            }
        }
    }
}

}  // namespace

// Turns the run-time code into the matching instance of VariantToDest. A new destination needs a
// case here as well as a branch there; codes without a case are refused and the destination stays
// untouched. dtCurrency shares the dtFloat instance.
TConvertStatus ConvertVariantValue(const TVariant& value, TConvertInfo& ci, uint16_t destType) {
    switch (destType) {
        case dtInt8: return VariantToDest<dtInt8>(value, ci);
        case dtUInt8: return VariantToDest<dtUInt8>(value, ci);
        case dtInt16: return VariantToDest<dtInt16>(value, ci);
        case dtUInt16: return VariantToDest<dtUInt16>(value, ci);
        case dtInt32: return VariantToDest<dtInt32>(value, ci);
        case dtUInt32: return VariantToDest<dtUInt32>(value, ci);
        case dtInt64: return VariantToDest<dtInt64>(value, ci);
        case dtUInt64: return VariantToDest<dtUInt64>(value, ci);
        case dtSingle: return VariantToDest<dtSingle>(value, ci);
        case dtFloat: case dtCurrency: return VariantToDest<dtFloat>(value, ci);
        case dtExtended: return VariantToDest<dtExtended>(value, ci);
        case dtBCD: return VariantToDest<dtBCD>(value, ci);
        case dtFMTBCD: return VariantToDest<dtFMTBCD>(value, ci);
        case dtBoolean: return VariantToDest<dtBoolean>(value, ci);
        case dtDate: return VariantToDest<dtDate>(value, ci);
        case dtTime: return VariantToDest<dtTime>(value, ci);
        case dtDateTime: return VariantToDest<dtDateTime>(value, ci);
        case dtString: return VariantToDest<dtString>(value, ci);
        case dtExtString: return VariantToDest<dtExtString>(value, ci);
        case dtWideString: return VariantToDest<dtWideString>(value, ci);
        case dtExtWideString: return VariantToDest<dtExtWideString>(value, ci);
        case dtBytes: return VariantToDest<dtBytes>(value, ci);
        case dtVarBytes: return VariantToDest<dtVarBytes>(value, ci);
        case dtByteArray: return VariantToDest<dtByteArray>(value, ci);
        case dtExtVarBytes: return VariantToDest<dtExtVarBytes>(value, ci);
        case dtBlob: return VariantToDest<dtBlob>(value, ci);
        default: return csInvalidDataMapping;
    }
}

// The vector is cleared first because AppendBytes only adds to it, and again on failure, since an
// array may have written some elements before one was refused. Exceptions become the same status,
// so the caller gets either the complete bytes or none.
TConvertStatus VariantDataBytes(const TVariant& value, std::vector<uint8_t>& bytes) {
    bytes.clear();
    try {
        if (AppendBytes(value, bytes)) {
            return csSuccess;
        }
    } catch (const std::exception&) {
    }
    bytes.clear();
    return csInvalidDataMapping;
}

TConvertStatus ConvertFromVariant(TConvertInfo& ci, uint16_t destType) {
    const TVariant* value = VariantOfSlot(ci.Source);
    // A slot without a holder is an error here, unlike a holder whose value is Null or empty,
    // which goes on to the rules of the destination.
    if (value == nullptr) {
        return csInvalidDataMapping;
    }
    return ConvertVariantValue(*value, ci, destType);
}

}  // namespace halvik
