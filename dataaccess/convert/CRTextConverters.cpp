// Converters whose source is text: dtString and dtExtString (8-bit text in the record or
// in the string heap) and dtWideString and dtExtWideString (UTF-16 text). Numbers,
// booleans, dates, times, timestamps and GUIDs are read by the text reading rules from a
// copy of the text; the other destinations copy it.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRConverterRows.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/convert/CRVariantBridge.h"

namespace halvik {

namespace {

using namespace convert_detail;

// Texts the decimal reading looks at: only their first characters count.
constexpr size_t MaxDecimalTextLength = 255;

// Picks the destinations whose value is worked out by a reading rule instead of being copied. The
// range from dtDate to dtSQLTimeStampOffset takes in any code lying between them. ParsedFromText
// hands what it has no branch for to DateFromText, where a code without its own branch gets the
// TSQLTimeStampOffset layout.
constexpr bool IsParsedDest(uint16_t d) {
    return IsIntegerCode(d) || IsFloatCode(d) || d == dtBCD || d == dtFMTBCD || d == dtBoolean ||
           (d >= dtDate && d <= dtSQLTimeStampOffset) || d == dtGuid;
}

// Gate for TTextFamily::Pick: a code missing here has a null table entry. A code added here
// without a branch of its own in AnsiTextConvert and WideTextConvert falls through to TextBytesTo.
constexpr bool IsTextDest(uint16_t d) {
    return IsParsedDest(d) || IsTextCode(d) || d == dtBytes || d == dtVarBytes || d == dtExtVarBytes ||
           d == dtByteArray || d == dtBlob || d == dtMemo || d == dtWideMemo || d == dtVariant;
}

// ---- the text reading rules into each parsed destination -------------------------------------

template <uint16_t D>
TConvertStatus IntegerFromText(TConvertInfo& ci, const std::string& copy) {
    // Destinations other than dtUInt64 are read as signed 64-bit values first and narrowed
    // afterwards by PutInteger.
    const TIntegerTextValue read = ReadIntegerTextValue(copy, D == dtUInt64);
    // With errors ignored the work goes on with read.Bits, which is 0 for an unreadable text and
    // the whole part for a fraction. "12.7" then stores 12 and still reports csFractionTruncated;
    // with errors not ignored nothing is stored.
    if (read.Status != csSuccess && !ci.IgnoreConvertErrors) {
        return read.Status;
    }
    // The inner cast to int64_t brings the sign back: the bits of -5 are 2^64 - 5, and widening
    // them directly would give that large positive number to the range check.
    __int128 v = D == dtUInt64 ? static_cast<__int128>(read.Bits) : static_cast<__int128>(static_cast<int64_t>(read.Bits));
    TConvertStatus range = csSuccess;
    if constexpr (D == dtInt64 || D == dtUInt64) {
        Store(ci.Dest, read.Bits);
    } else {
        range = PutInteger<D>(ci, v);
    }
    // The status with the greater enum value wins, so the order of the TConvertStatus values
    // decides what is reported when both the reading and the narrowing complain.
    return std::max(read.Status, range);
}

// Takes the copy by value because the decimal separator is rewritten in it. A comma works as a
// decimal point ("1,5" becomes "1.5"), but grouped digits do not: "1.234,5" keeps its comma, which
// CleanFloatText refuses, and "1,234.5" becomes "1.234.5", refused for its second point.
template <uint16_t D>
TConvertStatus FloatFromText(TConvertInfo& ci, std::string copy) {
    ReplaceDecimalSeparator(copy, '.');
    const std::optional<std::string> clean = CleanFloatText(TrimText(copy));
    if (!clean) {
        // Ignoring errors affects what is stored, not what is returned: the destination becomes 0
        // and the status still tells that the text was no number.
        if (ci.IgnoreConvertErrors) {
            PutFloat<D>(ci.Dest, 0.0L);
        }
        return csInvalidNumericValue;
    }
    // The text is rounded once, straight to the destination's precision.
    const std::optional<long double> value = ParseCLocaleLongDouble(*clean);
    if constexpr (D == dtSingle) {
        // 3.4E38 is the limit, a little below the largest single.
        constexpr long double limit = 3.4E38L;
        // "3.4028E38" is refused here although a single could hold it. An infinity fails this test
        // too and is stored as the limit when errors are ignored, while a NaN compares false both
        // ways and goes on to be stored.
        if (*value < -limit || *value > limit) {
            if (ci.IgnoreConvertErrors) {
                PutFloat<D>(ci.Dest, *value < 0 ? -limit : limit);
            }
            return csValueOutOfRange;
        }
    }
    if constexpr (D == dtSingle) {
        Store(ci.Dest, ParseCLocaleFloat(*clean));
    } else if constexpr (D == dtExtended) {
        PutFloat<D>(ci.Dest, *value);
    } else {
        Store(ci.Dest, ParseCLocaleDouble(*clean));
    }
    return csSuccess;
}

// Reads the text into decimal digits and then fits them to the destination's precision and scale.
// Both destinations share the reading, so they differ only in the storing step.
template <uint16_t D>
TConvertStatus DecimalFromTextRule(TConvertInfo& ci, std::string copy) {
    ReplaceDecimalSeparator(copy, '.');
    std::string_view text = TrimText(copy);
    // The cut comes after trimming, so leading blanks do not use up the limit. It sets no status.
    if (text.size() > MaxDecimalTextLength) {
        text = text.substr(0, MaxDecimalTextLength);
    }
    TDecimalDigits d;
    TConvertStatus readStatus = csSuccess;
    switch (ReadDecimalText(text, d)) {
        case TDecimalReadResult::drOk:
            break;
        case TDecimalReadResult::drInvalid:
            readStatus = csInvalidNumericValue;
            break;
        case TDecimalReadResult::drTooLarge:
            readStatus = csValueOutOfRange;
            break;
    }
    if (readStatus != csSuccess) {
        if (!ci.IgnoreConvertErrors) {
            return readStatus;
        }
        // The fallback value still goes through the storing step below, so it is fitted like a
        // value that was read.
        d = ZeroFallbackDecimal();
    }
    TConvertStatus store = csSuccess;
    // What goes into a dtBCD destination is a 64-bit integer amount, not the packed decimal. The
    // flag tells whether there is an amount to store; when it stays false the destination is left
    // untouched.
    if constexpr (D == dtBCD) {
        int64_t v = 0;
        bool written = false;
        store = BcdToCurrencyAmount(PackBcd(d), v, ci.DestLen, ci.DestScale, ci.IgnoreConvertErrors, written);
        if (written) {
            Store(ci.Dest, v);
        }
    } else {
        store = FitAndStoreFmtBcd(ci, d);
    }
    // A reading failure outranks whatever the storing step says about the fallback value.
    return readStatus != csSuccess ? readStatus : store;
}

// Works in two ways. dtDate, dtTime and dtDateTime parse the trimmed text directly and store a day
// number, the milliseconds since midnight, or both joined as milliseconds in a double. The
// timestamps first split off the fraction of a second, so that up to nine digits survive, and are
// stored field by field.
template <uint16_t D>
TConvertStatus DateFromText(TConvertInfo& ci, const std::string& copy) {
    const TFormatSettings& settings = SettingsOf(ci.FormatSettings);
    const std::string_view trimmed = TrimText(copy);
    if constexpr (D == dtDate || D == dtTime || D == dtDateTime) {
        const TDateParseKind kind = D == dtDate ? TDateParseKind::dpDate
                                                : D == dtTime ? TDateParseKind::dpTime : TDateParseKind::dpDateTime;
        const std::optional<TDateTimeText> value = ParseDateTimeText(trimmed, MakeDateParseSettings(settings, kind));
        if (!value) {
            if (ci.IgnoreConvertErrors) {
                if constexpr (D == dtDate) {
                    // DateDelta is also the day ParseDateTimeText gives to a text that holds a
                    // time and no date, so the fallback matches an absent date.
                    Store<int32_t>(ci.Dest, DateDelta);
                } else if constexpr (D == dtTime) {
                    Store<int32_t>(ci.Dest, 0);
                } else {
                    Store<double>(ci.Dest, static_cast<double>(static_cast<int64_t>(DateDelta) * MSecsPerDay));
                }
            }
            return csInvalidDateTimeValue;
        }
        if constexpr (D == dtDate) {
            // The day number is stored even when the time of day is lost.
            Store<int32_t>(ci.Dest, value->Days);
            return value->MSecs != 0 ? csDataTruncated : csSuccess;
        } else if constexpr (D == dtTime) {
            // A date in the text is dropped without a status, unlike a time of day lost by dtDate:
            // "2024-03-01 10:00" stores 36000000 and succeeds.
            Store<int32_t>(ci.Dest, value->MSecs);
            return csSuccess;
        } else {
            // The product is formed in 64 bits because days times milliseconds per day does not
            // fit 32. The sum stays far below 2^53, so the double holds it exactly.
            Store<double>(ci.Dest, static_cast<double>(static_cast<int64_t>(value->Days) * MSecsPerDay + value->MSecs));
            return csSuccess;
        }
    } else {
        std::string_view rest;
        uint32_t nanoseconds = 0;
        std::optional<TDateTimeText> value;
        // If the characters after the point are no digits, the parse is skipped and value stays
        // empty, which the branches below treat as an invalid text.
        if (SplitTimeFraction(trimmed, rest, nanoseconds)) {
            value = ParseDateTimeText(rest, MakeDateParseSettings(settings, TDateParseKind::dpDateTime));
        }
        TSQLTimeStamp ts{};
        if (value) {
            ts = TimeStampOfText(*value, nanoseconds);
        }
        if constexpr (D == dtSQLTimeStamp) {
            if (!value) {
                // The parse leaves the null timestamp with the fraction it split off.
                ts.Fractions = nanoseconds;
                if (ci.IgnoreConvertErrors) {
                    ts = TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
                }
                // This destination is written on a failed parse even when errors are not ignored;
                // the offset branch below returns before storing in that case.
                Store(ci.Dest, ts);
                return csInvalidDateTimeValue;
            }
            Store(ci.Dest, ts);
            return csSuccess;
        } else {
            TSQLTimeStampOffset zoned{};
            if (!value) {
                if (!ci.IgnoreConvertErrors) {
                    return csInvalidDateTimeValue;
                }
                ts = TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
            }
            // Relies on TSQLTimeStampOffset beginning with the same layout as TSQLTimeStamp. The
            // members after it keep the zeros of the initialisation, so the stored offset is zero.
            std::memcpy(&zoned, &ts, sizeof ts);
            Store(ci.Dest, zoned);
            return value ? csSuccess : csInvalidDateTimeValue;
        }
    }
}

// Shared by the 8-bit and the UTF-16 sources, which both arrive here as 8-bit text. Each
// destination is a separate instantiation, so the choice costs nothing at run time.
template <uint16_t D>
TConvertStatus ParsedFromText(TConvertInfo& ci, const std::string& copy) {
    if constexpr (IsIntegerCode(D)) {
        return IntegerFromText<D>(ci, copy);
    } else if constexpr (IsFloatCode(D)) {
        return FloatFromText<D>(ci, copy);
    } else if constexpr (D == dtBCD || D == dtFMTBCD) {
        return DecimalFromTextRule<D>(ci, copy);
    } else if constexpr (D == dtBoolean) {
        const std::optional<bool> value = ReadBooleanText(copy);
        if (!value) {
            if (ci.IgnoreConvertErrors) {
                PutBoolean(ci.Dest, false);
            }
            return csInvalidBooleanValue;
        }
        PutBoolean(ci.Dest, *value);
        return csSuccess;
    } else if constexpr (D == dtGuid) {
        return GuidTextToBuf(copy, ci.SourceLen, static_cast<char*>(ci.Dest), ci.DestLen, ci.IgnoreConvertErrors);
    } else {
        return DateFromText<D>(ci, copy);
    }
}

// ---- reading the source ------------------------------------------------------------------------

template <uint16_t S>
auto SourceText(const TConvertInfo& ci) {
    if constexpr (S == dtString) {
        return static_cast<const char*>(ci.Source);
    } else if constexpr (S == dtExtString) {
        return reinterpret_cast<const char*>(SlotPointer(ci.Source));
    } else if constexpr (S == dtWideString) {
        return static_cast<const char16_t*>(ci.Source);
    } else {
        return reinterpret_cast<const char16_t*>(SlotPointer(ci.Source));
    }
}

// Exactly SourceLen units from the start of the text (empty for a negative length).
template <uint16_t S>
auto SourceCopy(const TConvertInfo& ci) {
    const auto* text = SourceText<S>(ci);
    using TChar = std::remove_const_t<std::remove_pointer_t<decltype(text)>>;
    // A null heap pointer counts as an empty text. The parsing rules then decide whether empty is
    // an error for their destination.
    if (ci.SourceLen <= 0 || text == nullptr) {
        return std::basic_string<TChar>();
    }
    // The length is in units of the source's character type, not bytes, and a zero character does
    // not end the copy.
    return std::basic_string<TChar>(text, static_cast<size_t>(ci.SourceLen));
}

// The bytes of a text into a fixed byte destination (dtBytes, dtVarBytes).
template <uint16_t D>
TConvertStatus TextBytesToFixed(TConvertInfo& ci, const uint8_t* bytes) {
    // A source offset at or past the end leaves nothing to copy (never a negative length).
    const int32_t sourceOffset = std::clamp(ci.SourceOffset, 0, std::max(ci.SourceLen, 0));
    // From here ci.SourceLen is the number of bytes left to copy and ci.DestLen the room after the
    // offset. With 10 source bytes at offset 2 and a destination of 8 at offset 3, 8 bytes are
    // left for a room of 5. With errors ignored 5 are copied and csBinaryTruncated is returned;
    // otherwise the method leaves before writing, with both lengths already changed.
    const int32_t destOffset = std::max(ci.DestOffset, 0);
    ci.SourceLen = std::max(ci.SourceLen, 0) - sourceOffset;
    ci.DestLen -= destOffset;
    int32_t count = ci.SourceLen;
    TConvertStatus status = csSuccess;
    if (ci.SourceLen > ci.DestLen) {
        status = csBinaryTruncated;
        if (!ci.IgnoreConvertErrors) {
            return status;
        }
        count = ci.DestLen;
    }
    // The room is negative when the offset lies beyond the destination: a DestLen of 2 with offset
    // 5 gives -3. Without this floor the cast to size_t would turn it into a huge length.
    count = std::max(count, 0);
    // A dtVarBytes value starts with a two-byte length, and offsets count from the data after it.
    uint8_t* out = static_cast<uint8_t*>(ci.Dest) + (D == dtVarBytes ? 2 : 0);
    std::memcpy(out + destOffset, bytes + sourceOffset, static_cast<size_t>(count));
    if constexpr (D == dtVarBytes) {
        // The length prefix covers the bytes before the offset as well as those just copied, so a
        // value written at offset 3 with 5 bytes has length 8.
        Store(ci.Dest, static_cast<uint16_t>(destOffset + count));
    }
    ci.DestLen = destOffset + count;
    return status;
}

// Lengths and offsets are bytes here, so a UTF-16 caller must have doubled SourceLen before the
// call.
template <uint16_t D>
TConvertStatus TextBytesTo(TConvertInfo& ci, const uint8_t* bytes) {
    if constexpr (D == dtBytes || D == dtVarBytes) {
        return TextBytesToFixed<D>(ci, bytes);
    } else if constexpr (D == dtByteArray) {
        return BytesToHeap(ci.StringHeap, bytes, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                           ci.IgnoreConvertErrors);
    } else {
        return VarBytesToHeap(ci.StringHeap, bytes, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                              ci.DestLen, ci.IgnoreConvertErrors);
    }
}

// The common plain forms read in one step: "-123" into an integer, "-1.25e-3" into a double.
// Anything else (blanks, bases, separators, out of range) is left to the full rules, which
// give the same value for these forms.
template <uint16_t D>
bool TryPlainNumber(TConvertInfo& ci, const char* text, TConvertStatus& status) {
    // Reads the text in place without a copy, so a missing pointer and a length that is not
    // positive must be turned away before the view is built.
    if (text == nullptr || ci.SourceLen <= 0 || ci.SourceLen > 40) {
        return false;
    }
    const std::string_view t(text, static_cast<size_t>(ci.SourceLen));
    if constexpr (D == dtInt64 || D == dtInt32 || D == dtInt16 || D == dtInt8) {
        // from_chars takes an optional "-" and digits only: no blank, "+" or base prefix.
        int64_t v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // The reading must end exactly at the end of the text. "12.5" and "12 " stop early and are
        // left to the full rules, as is a number beyond 64 bits.
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
            return false;
        }
        // A number that fits 64 bits but not D, such as 300 for dtInt8, is finished here as well:
        // PutInteger judges the range, just as it does for IntegerFromText.
        status = PutInteger<D>(ci, v);
        return true;
    } else if constexpr (D == dtFloat || D == dtCurrency) {
        // A digit (after an optional "-") first keeps out the infinities and not-a-number,
        // which the full rules spell their own way; the rest must be a plain number.
        const size_t first = t[0] == '-' ? 1 : 0;
        if (first >= t.size() || t[first] < '0' || t[first] > '9') {
            return false;
        }
        double v = 0;
        // Rounds straight to double and ignores the locale, like ParseCLocaleDouble. A text like
        // "1e999" fails here and is left to the full rules. dtSingle does not take this way
        // because it has a limit of its own to check.
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
            return false;
        }
        // from_chars also takes a point without digits after it ("1.", "1.e5"), which is no
        // plain number: the full rules judge those.
        if (const auto* point = static_cast<const char*>(std::memchr(t.data(), '.', t.size()));
            point != nullptr && (point + 1 == t.data() + t.size() || point[1] < '0' || point[1] > '9')) {
            return false;
        }
        Store(ci.Dest, v);
        status = csSuccess;
        return true;
    } else {
        return false;
    }
}

template <uint16_t S, uint16_t D>
TConvertStatus AnsiTextConvert(TConvertInfo& ci) {
    const char* text = SourceText<S>(ci);
    if constexpr (IsParsedDest(D)) {
        TConvertStatus status = csSuccess;
        // A false result means nothing has been stored, so the full rules can start afresh from a
        // copy.
        if (TryPlainNumber<D>(ci, text, status)) {
            return status;
        }
        return ParsedFromText<D>(ci, SourceCopy<S>(ci));
    } else if constexpr (D == dtString) {
        return AnsiTextToBuf(text, ci.SourceOffset, ci.SourceLen, static_cast<char*>(ci.Dest), ci.DestOffset,
                             ci.DestLen, ci.IgnoreConvertErrors);
    } else if constexpr (D == dtExtString) {
        return AnsiTextToHeap(ci.StringHeap, text, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                              ci.IgnoreConvertErrors);
    } else if constexpr (IsWideTextCode(D)) {
        return DeliverText<D>(ci, SourceCopy<S>(ci), true);
    } else if constexpr (D == dtBlob || D == dtMemo || D == dtWideMemo) {
        // dtBlob is delivered under the dtMemo code, so the two take the same path from here.
        return DeliverLobText(ci, D == dtWideMemo ? dtWideMemo : dtMemo, SourceCopy<S>(ci));
    } else if constexpr (D == dtVariant) {
        return PutVariantAnsiText(ci, SourceCopy<S>(ci));
    } else {
        return TextBytesTo<D>(ci, reinterpret_cast<const uint8_t*>(text));
    }
}

template <uint16_t S, uint16_t D>
TConvertStatus WideTextConvert(TConvertInfo& ci) {
    const char16_t* text = SourceText<S>(ci);
    if constexpr (IsParsedDest(D)) {
        // The text is turned into 8-bit text first, which lets both kinds of source share one set
        // of reading rules.
        return ParsedFromText<D>(ci, WideToAnsi(SourceCopy<S>(ci)));
    } else if constexpr (D == dtString || D == dtExtString) {
        const std::string ansi = WideToAnsi(SourceCopy<S>(ci));
        // The length must be that of the converted text, since one UTF-16 unit need not become one
        // byte. SourceOffset is applied to the converted text as well.
        ci.SourceLen = static_cast<int32_t>(ansi.size());
        if constexpr (D == dtString) {
            return AnsiTextToBuf(ansi.data(), ci.SourceOffset, ci.SourceLen, static_cast<char*>(ci.Dest),
                                 ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else {
            return AnsiTextToHeap(ci.StringHeap, ansi.data(), ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                                  ci.DestLen, ci.IgnoreConvertErrors);
        }
    } else if constexpr (D == dtWideString) {
        return WideTextToBuf(text, ci.SourceOffset, ci.SourceLen, static_cast<char16_t*>(ci.Dest), ci.DestOffset,
                             ci.DestLen, ci.IgnoreConvertErrors);
    } else if constexpr (D == dtExtWideString) {
        return WideTextToHeap(ci.StringHeap, text, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                              ci.IgnoreConvertErrors);
    } else if constexpr (D == dtWideMemo || D == dtMemo) {
        return DeliverLobWideText(ci, D, SourceCopy<S>(ci));
    } else if constexpr (D == dtBlob) {
        return DeliverBlobWideText(ci, SourceCopy<S>(ci));
    } else if constexpr (D == dtVariant) {
        return PutVariantWideText(ci, SourceCopy<S>(ci));
    } else {
        // Two bytes per code unit; the lengths of the byte rule count bytes.
        ci.SourceLen = std::max(ci.SourceLen, 0) * 2;
        return TextBytesTo<D>(ci, reinterpret_cast<const uint8_t*>(text));
    }
}

// Gives the two kinds of source one signature, so that their instantiations fit the same table of
// TConvertProcedure entries.
template <uint16_t S, uint16_t D>
TConvertStatus TextConvert(TConvertInfo& ci) {
    if constexpr (S == dtString || S == dtExtString) {
        return AnsiTextConvert<S, D>(ci);
    } else {
        return WideTextConvert<S, D>(ci);
    }
}

// Policy type that tells the converter rows which routine serves a pair of codes. The if constexpr
// keeps TextConvert from being instantiated for destinations text cannot go to; their entry is
// null, which callers have to test for.
struct TTextFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsTextDest(D)) {
            return &TextConvert<S, D>;
        } else {
            return nullptr;
        }
    }
};

}  // namespace

// Entry for callers that already hold the value as 8-bit text and want it read into a parsed
// destination. It borrows the dtString routine, so the result is the same as for a dtString
// source. The caller's Source and SourceLen stay as they were, and the text has to live only
// during the call.
TConvertStatus ConvertTextToParsed(TConvertInfo& ci, uint16_t destType, const std::string& copy) {
    // Must come before the table lookup, since destType is used there as an index.
    if (destType >= ConverterCodeSpace) {
        return csInvalidDataMapping;
    }
    // The dtString routines read a copy; a private record lets them read this one.
    TConvertInfo local = ci;
    local.Source = copy.c_str();
    local.SourceLen = static_cast<int32_t>(copy.size());
    const TConvertProcedure routine = ConverterRow<TTextFamily, dtString>[destType];
    // The dtString row also has routines that copy text; those are refused here, so a non-null
    // entry is not enough.
    if (routine == nullptr || !IsParsedDest(destType)) {
        return csInvalidDataMapping;
    }
    const TConvertStatus status = routine(local);
    // DestLen is the one member handed back, and on a failure too, because the routine worked on
    // the private record.
    ci.DestLen = local.DestLen;
    return status;
}

// The source codes listed here must agree with the branches of SourceText, which treats a code it
// does not name as dtExtWideString, and with TextConvert, which does the same for UTF-16.
TConvertProcedure FindTextSourceConverter(uint16_t sourceType, uint16_t destType) {
    return FindRowConverter<TTextFamily, dtString, dtExtString, dtWideString, dtExtWideString>(sourceType, destType);
}

}  // namespace halvik
