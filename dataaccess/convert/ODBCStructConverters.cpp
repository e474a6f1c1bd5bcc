// The converters of the ODBC bit, the date and time structures and the GUID with the
// internal types.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dataaccess/convert/CRConvertStorage.h"
#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRConverterRows.h"
#include "dataaccess/convert/CRTextReaders.h"
#include "dataaccess/convert/CRVariantBridge.h"
#include "dataaccess/convert/ODBCConverterFamilies.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"

namespace halvik {

using namespace typecodes;
using namespace odbccodes;
using namespace convert_detail;
using namespace odbc_convert;

// ---- date, time and GUID values ------------------------------------------------------------------

std::optional<int32_t> DateStructToDays(const TSQLDateStruct& date) {
    // An all-zero structure counts as "no date" and maps to the day 1899-12-30. This must come
    // before the year check, which would reject it.
    if (date.year == 0 && date.month == 0 && date.day == 0) {
        return DateDelta;
    }
    // The year is signed, so it is checked before the cast to unsigned below; a negative year
    // would otherwise become a huge one.
    if (date.year < 1 || !TryEncodeDate(date.year, date.month, date.day)) {
        return std::nullopt;
    }
    return DateToDayNumber(static_cast<uint32_t>(date.year), date.month, date.day);
}

std::optional<int32_t> TimeStructToMSecs(const TSQLTimeStruct& time) {
    // The fields are unsigned, so upper limits are enough. A leap second, 60, is refused.
    if (time.hour > 23 || time.minute > 59 || time.second > 59) {
        return std::nullopt;
    }
    // 01:02:03 gives ((1 * 60 + 2) * 60 + 3) * 1000 = 3723000. The largest result, 86399000 for
    // 23:59:59, fits an int32_t.
    return ((time.hour * 60 + time.minute) * 60 + time.second) * 1000;
}

TConvertStatus TextToGuid(std::string_view text, TSQLGuid& guid, bool ignoreErrors) {
    const std::optional<std::string> braced = NormalizeGuidText(text);
    if (!braced) {
        // A bad text clears the GUID only with the flag; without it the caller's value stays as it
        // was.
        if (ignoreErrors) {
            std::memset(&guid, 0, sizeof guid);
        }
        return csInvalidGUIDValue;
    }
    // "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}": the hex digits, dashes skipped.
    uint8_t digits[32];
    // The array has room for exactly the 32 digits of the normalized form, and there is no bounds
    // check in the loop. It depends on NormalizeGuidText returning nothing but that shape.
    size_t n = 0;
    for (const char c : *braced) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both
            // give 11.
            digits[n++] = static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
    }
    // Joins count digits from position first into one number, the leading digit highest: the
    // digits 1, 10 give 0x1A. At most eight digits fit the result.
    const auto hex = [&](size_t first, size_t count) {
        uint32_t value = 0;
        for (size_t k = first; k < first + count; ++k) {
            value = value << 4 | digits[k];
        }
        return value;
    };
    // The first three fields are stored as native integers, while the last sixteen digits go byte
    // by byte in text order. A raw copy of the structure therefore need not match the digit order
    // of the text.
    guid.Data1 = hex(0, 8);
    guid.Data2 = static_cast<uint16_t>(hex(8, 4));
    guid.Data3 = static_cast<uint16_t>(hex(12, 4));
    for (size_t k = 0; k < 8; ++k) {
        guid.Data4[k] = static_cast<uint8_t>(hex(16 + 2 * k, 2));
    }
    return csSuccess;
}

std::string GuidToText(const TSQLGuid& guid) {
    // The text takes 38 characters, 32 digits with four dashes and two braces, plus the
    // terminating NUL.
    char text[40];
    // The first two bytes of Data4 form the fourth group and the other six the fifth. The digits
    // come out in upper case, with leading zeros kept.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

namespace {

// ---- the bit ---------------------------------------------------------------------------------------

template <uint16_t D>
TConvertStatus BitTo(TConvertInfo& ci) {
    // The byte is used as stored and is not reduced to 0 or 1. A stored 2 gives the integer 2 and
    // the text "2"; only the boolean tests it for non-zero.
    const uint8_t bit = Load<uint8_t>(ci.Source);
    if constexpr (D == dtBoolean) {
        PutBoolean(ci.Dest, bit != 0);
        return csSuccess;
    } else if constexpr (IsIntegerCode(D)) {
        return Int64Into(ci, D, bit);
    } else if constexpr (IsFloatCode(D)) {
        PutFloat<D>(ci.Dest, bit);
        return csSuccess;
    } else if constexpr (D == dtBCD || D == dtFMTBCD) {
        return DecimalTextInto(ci, D, std::to_string(bit));
    } else if constexpr (IsTextCode(D)) {
        return DeliverTextTo(ci, D, std::to_string(bit));
    } else if constexpr (D == dtBlob) {
        // Local copies are passed, so the call cannot alter ci.DestLen.
        int32_t sourceLen = 1;
        int32_t destLen = ci.DestLen;
        return BytesToBlob(&bit, 0, sourceLen, ci.Dest, 0, destLen, ci.IgnoreConvertErrors);
    } else if constexpr (D == dtVariant) {
        return PutVariantInteger(ci, dtUInt8, bit);
    } else {
        static_assert(IsByteCode(D));
        return StructToBytes(ci, D, &bit, 1);
    }
}

// Stores the bit unless status failed without the flag; returns status.
TConvertStatus PutBit(TConvertInfo& ci, bool value, TConvertStatus status) {
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        Store<uint8_t>(ci.Dest, value ? 1 : 0);
    }
    return status;
}

template <uint16_t S>
TConvertStatus BitFrom(TConvertInfo& ci) {
    if constexpr (IsIntegerCode(S)) {
        // Only the source's own width is copied into a cleared 64-bit word, so one test serves all
        // integer types. Any set bit makes the result 1, which holds for negative values and for
        // either byte order.
        uint64_t bits = 0;
        std::memcpy(&bits, ci.Source, static_cast<size_t>(IntegerWidth(S)));
        return PutBit(ci, bits != 0, csSuccess);
    } else if constexpr (S == dtBoolean) {
        return PutBit(ci, Load<int16_t>(ci.Source) != 0, csSuccess);
    } else if constexpr (IsFloatCode(S)) {
        const long double value = S == dtSingle ? Load<float>(ci.Source) : S == dtExtended ? LoadExtended(ci.Source)
                                                                                            : Load<double>(ci.Source);
        // A float is tested as a whole, so 0.5 gives 1 without an error. The BCD types below go by
        // the integer part instead.
        return PutBit(ci, value != 0.0L, csSuccess);
    } else if constexpr (S == dtBCD) {
        const int64_t value = Load<int64_t>(ci.Source);
        // Currency is an integer in units of 1/10000. 0.5 is held as 5000 and gives 0 with
        // csFractionTruncated; -1.5 is held as -15000 and gives 1 with the same status.
        return PutBit(ci, value / 10000 != 0, value % 10000 != 0 ? csFractionTruncated : csSuccess);
    } else if constexpr (S == dtFMTBCD) {
        const TDecimalDigits value = UnpackBcd(Load<TBcd>(ci.Source));
        uint64_t whole = 0;
        const bool fits = DecimalIntegerPart(value, false, whole);
        // When DecimalIntegerPart reports that the value does not fit, whole is not consulted and
        // the bit is set.
        return PutBit(ci, !fits || whole != 0, DecimalIsInteger(value) ? csSuccess : csFractionTruncated);
    } else if constexpr (IsTextCode(S)) {
        // The trimmed view points into this string, so the copy has to live until the parsing is
        // done.
        const std::string copy = SourceTextOf(ci, S);
        std::string_view text = TrimText(copy);
        // std::from_chars accepts a minus but not a plus, so the plus is removed first.
        if (!text.empty() && text[0] == '+') {
            text.remove_prefix(1);
        }
        int32_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be one int32_t. "1.5", "true", an empty text and a number that
        // overflows are all csInvalidBooleanValue, and with the flag the bit is then stored as 0.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
            return PutBit(ci, false, csInvalidBooleanValue);
        }
        return PutBit(ci, value != 0, csSuccess);
    } else if constexpr (S == dtBlob) {
        const TBlob* blob = BlobOfSlot(ci.Source);
        // A slot without a blob counts like an empty blob and gives 0 with success. With more than
        // one byte the first still decides, but the status is csInvalidBlobValue, so it is stored
        // only with the flag.
        const uint32_t size = blob != nullptr ? BlobSize(blob) : 0;
        uint8_t first = 0;
        if (size > 0) {
            BlobRead(blob, 0, 1, &first);
        }
        return PutBit(ci, first != 0, size > 1 ? csInvalidBlobValue : csSuccess);
    } else if constexpr (S == dtVariant) {
        int16_t value = 0;
        // The variant is first converted to a boolean in a local variable through a copy of ci.
        // The copy has the flag switched off so that a failure shows up as one; the caller's own
        // flag is then applied in PutBit. Every failure is reported as csInvalidBooleanValue.
        TConvertInfo local = ci;
        local.Dest = &value;
        local.IgnoreConvertErrors = false;
        const TConvertStatus status = ConvertFromVariant(local, dtBoolean);
        return PutBit(ci, status == csSuccess && value != 0, status == csSuccess ? csSuccess : csInvalidBooleanValue);
    } else {
        static_assert(IsByteCode(S));
        uint8_t bit = 0;
        const TConvertStatus status = BytesToStruct(ci, S, &bit, 1);
        return PutBit(ci, bit != 0, status);
    }
}

// The internal types the bit converts to and from. Unlike the numeric structure, it also accepts
// blobs and variants. BitTo and BitFrom need a branch for each type listed, or their static_assert
// fails.
constexpr bool IsBitPeer(uint16_t t) {
    return IsIntegerCode(t) || IsFloatCode(t) || t == dtBCD || t == dtFMTBCD || t == dtBoolean || IsTextCode(t) ||
           IsByteCode(t) || t == dtBlob || t == dtVariant;
}

// Row for a bit source: D is the destination and S is unused.
struct TBitToFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsBitPeer(D)) {
            return &BitTo<D>;
        } else {
            return nullptr;
        }
    }
};

// Row for a bit destination: here D carries the source type.
struct TBitFromFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsBitPeer(D)) {
            return &BitFrom<D>;
        } else {
            return nullptr;
        }
    }
};

// ---- date and time structures ----------------------------------------------------------------------

double DateTimeValue(int64_t days, int64_t msecs) { return static_cast<double>(days * MSecsPerDay + msecs); }

// Splits a dtDateTime value into day number and milliseconds; both -1 when it is no number.
void SplitDateTime(double value, int64_t& days, int64_t& msecs) {
    // The -1 values are set first so that a not-a-number, an infinity or a huge value leaves them
    // in place, and callers detect all of these with a test for negative results.
    days = -1;
    msecs = -1;
    // The limit lies a little below 2^63, since converting a double outside the int64_t range is
    // undefined.
    if (std::isfinite(value) && std::fabs(value) < 9.0e18) {
        const auto whole = static_cast<int64_t>(value);
        // The value counts milliseconds: with 86400000 to the day, 172800500 splits into day 2 and
        // 500 ms. Division truncates towards zero, so -1 gives day 0 and -1 ms; callers therefore
        // have to test both parts.
        days = whole / MSecsPerDay;
        msecs = whole % MSecsPerDay;
    }
}

// The run-time's date-time value (days since 1899-12-30) of a day number and milliseconds.
double RunTimeDateTime(int64_t days, int64_t msecs) {
    // Subtracting DateDelta moves the origin to 1899-12-30, and the time becomes a fraction of a
    // day: noon adds 0.5. DateToStr and TimeToStr are given their values in this form.
    return static_cast<double>(days - DateDelta) + static_cast<double>(msecs) / static_cast<double>(MSecsPerDay);
}

TSQLDateStruct DateOfDays(int64_t days) {
    const TCalendarDate date = DateOfDayNumber(static_cast<int32_t>(days));
    return TSQLDateStruct{static_cast<int16_t>(date.Year), date.Month, date.Day};
}

// Expects a time within one day, as the hours are not wrapped. Milliseconds are dropped without a
// status: 3723999 gives 01:02:03.
TSQLTimeStruct TimeOfMSecs(int64_t msecs) {
    return TSQLTimeStruct{static_cast<uint16_t>(msecs / 3600000), static_cast<uint16_t>(msecs / 60000 % 60),
                          static_cast<uint16_t>(msecs / 1000 % 60)};
}

// Fractions are nanoseconds and have to stay below one second. A timestamp with a zero date fails
// here, so a caller that accepts a time alone must test for it beforehand.
bool IsValidTimeStamp(const TSQLTimeStamp& ts) {
    return ts.Year >= 1 && TryEncodeDate(ts.Year, ts.Month, ts.Day) && ts.Hour < 24 && ts.Minute < 60 &&
           ts.Second < 60 && ts.Fractions < 1000000000;
}

// A text read as a date and time: day number and milliseconds (sub-millisecond digits
// kept apart in fraction nanoseconds); false when it does not read.
bool ReadDateTimeText(const TConvertInfo& ci, uint16_t sourceType, int64_t& days, int64_t& msecs, uint32_t& nanos) {
    // Both trimmed and rest are views, so the string they come from is kept for the whole
    // function.
    const std::string copy = SourceTextOf(ci, sourceType);
    const std::string_view trimmed = TrimText(copy);
    std::string_view rest;
    nanos = 0;
    // The fraction is split off before the date parser sees the text. It is not added to msecs, so
    // a caller that cares about a lost time has to test nanos as well. On failure days and msecs
    // are left as they were.
    if (!SplitTimeFraction(trimmed, rest, nanos)) {
        return false;
    }
    const std::optional<TDateTimeText> value =
        ParseDateTimeText(rest, MakeDateParseSettings(SettingsOf(ci.FormatSettings), TDateParseKind::dpDateTime));
    if (!value) {
        return false;
    }
    days = value->Days;
    msecs = value->MSecs;
    return true;
}

// A day number and milliseconds into the date structure: a time of day is csDataTruncated
// (the date written only with the flag).
TConvertStatus PutDate(TConvertInfo& ci, int64_t days, bool hasTime, TConvertStatus status) {
    if (hasTime) {
        status = std::max(status, csDataTruncated);
    }
    // For an unreadable source the callers pass DateDelta as the day, so with the flag 1899-12-30
    // is stored beside the error status.
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        Store(ci.Dest, DateOfDays(days));
    }
    return status;
}

// The counterpart of PutDate: here a date is what gets lost, so a real date beside the time is
// csDataTruncated and the time is written only with the flag. Callers pass 0, midnight, for an
// invalid source.
TConvertStatus PutTime(TConvertInfo& ci, int64_t msecs, bool hasDate, TConvertStatus status) {
    if (hasDate) {
        status = std::max(status, csDataTruncated);
    }
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        Store(ci.Dest, TimeOfMSecs(msecs));
    }
    return status;
}

template <uint16_t D>
TConvertStatus DateStructTo(TConvertInfo& ci) {
    const auto date = Load<TSQLDateStruct>(ci.Source);
    if constexpr (IsByteCode(D)) {
        // Byte destinations receive the structure as it stands, without checking whether the date
        // is valid.
        return StructToBytes(ci, D, ci.Source, static_cast<int32_t>(sizeof date));
    } else {
        const std::optional<int32_t> days = DateStructToDays(date);
        // An invalid date is an error; with the flag the day 1899-12-30 stands in for it
        // where a value must be stored, and a text receives nothing.
        const TConvertStatus status = days ? csSuccess : csInvalidDateTimeValue;
        if (!days && (!ci.IgnoreConvertErrors || IsTextCode(D))) {
            return status;
        }
        const int32_t day = days.value_or(DateDelta);
        if constexpr (D == dtDate) {
            Store<int32_t>(ci.Dest, day);
        } else if constexpr (D == dtDateTime) {
            Store<double>(ci.Dest, DateTimeValue(day, 0));
        } else if constexpr (D == dtSQLTimeStamp) {
            // The parts are rebuilt from the day number and not copied from the source, so an
            // all-zero or an ignored invalid date becomes 1899-12-30 in the timestamp.
            const TSQLDateStruct parts = DateOfDays(day);
            Store(ci.Dest, TSQLTimeStamp{static_cast<uint16_t>(parts.year), parts.month, parts.day, 0, 0, 0, 0});
        } else {
            static_assert(IsTextCode(D));
            // An invalid date has already returned for text, so the delivery's own status is all
            // there is to report.
            return DeliverTextTo(ci, D, DateToStr(RunTimeDateTime(day, 0), SettingsOf(ci.FormatSettings)));
        }
        return status;
    }
}

template <uint16_t D>
TConvertStatus TimeStructTo(TConvertInfo& ci) {
    const auto time = Load<TSQLTimeStruct>(ci.Source);
    if constexpr (IsByteCode(D)) {
        return StructToBytes(ci, D, ci.Source, static_cast<int32_t>(sizeof time));
    } else {
        const std::optional<int32_t> msecs = TimeStructToMSecs(time);
        const TConvertStatus status = msecs ? csSuccess : csInvalidDateTimeValue;
        // The same rule as for dates: with the flag an invalid time is stored as midnight, while a
        // text destination gets nothing.
        if (!msecs && (!ci.IgnoreConvertErrors || IsTextCode(D))) {
            return status;
        }
        const int32_t ms = msecs.value_or(0);
        if constexpr (D == dtTime) {
            Store<int32_t>(ci.Dest, ms);
        } else if constexpr (D == dtDateTime) {
            // A time without a date is placed on 1899-12-30. TimeStructFrom treats that day as "no
            // date", so the value converts back without a truncation.
            Store<double>(ci.Dest, DateTimeValue(DateDelta, ms));
        } else if constexpr (D == dtSQLTimeStamp) {
            // A time alone becomes a timestamp of the current date.
            const TDateParts today = DecodeDate(Now());
            const TSQLTimeStruct parts = TimeOfMSecs(ms);
            Store(ci.Dest, TSQLTimeStamp{static_cast<uint16_t>(today.Year), static_cast<uint16_t>(today.Month),
                                         static_cast<uint16_t>(today.Day), parts.hour, parts.minute, parts.second, 0});
        } else {
            static_assert(IsTextCode(D));
            return DeliverTextTo(ci, D, TimeToStr(RunTimeDateTime(DateDelta, ms), SettingsOf(ci.FormatSettings)));
        }
        return status;
    }
}

template <uint16_t S>
TConvertStatus DateStructFrom(TConvertInfo& ci) {
    if constexpr (S == dtDate) {
        const int32_t days = Load<int32_t>(ci.Source);
        // Day numbers start at 1 here; zero and negative values are errors, not an empty date.
        if (days <= 0) {
            return PutDate(ci, DateDelta, false, csInvalidDateTimeValue);
        }
        return PutDate(ci, days, false, csSuccess);
    } else if constexpr (S == dtDateTime) {
        int64_t days = 0;
        int64_t msecs = 0;
        SplitDateTime(Load<double>(ci.Source), days, msecs);
        // Catches the -1 pair of an unusable number as well as negative values. Day 0, a bare
        // time, is refused too, because there is no date to deliver.
        if (days <= 0 || msecs < 0) {
            return PutDate(ci, DateDelta, false, csInvalidDateTimeValue);
        }
        return PutDate(ci, days, msecs != 0, csSuccess);
    } else if constexpr (S == dtSQLTimeStamp) {
        const auto ts = Load<TSQLTimeStamp>(ci.Source);
        if (!IsValidTimeStamp(ts)) {
            return PutDate(ci, DateDelta, false, csInvalidDateTimeValue);
        }
        // Fractions count as well, so even a single nanosecond after midnight is reported as a
        // lost time.
        const bool hasTime = ts.Hour != 0 || ts.Minute != 0 || ts.Second != 0 || ts.Fractions != 0;
        return PutDate(ci, DateToDayNumber(ts.Year, ts.Month, ts.Day), hasTime, csSuccess);
    } else if constexpr (IsTextCode(S)) {
        int64_t days = 0;
        int64_t msecs = 0;
        uint32_t nanos = 0;
        if (!ReadDateTimeText(ci, S, days, msecs, nanos)) {
            return PutDate(ci, DateDelta, false, csInvalidDateTimeValue);
        }
        // Both parts are tested, because a text such as midnight plus half a second leaves msecs
        // at 0 and only nanos non-zero.
        return PutDate(ci, days, msecs != 0 || nanos != 0, csSuccess);
    } else {
        static_assert(IsByteCode(S));
        return BytesIntoStruct(ci, S, TSQLDateStruct{});
    }
}

template <uint16_t S>
TConvertStatus TimeStructFrom(TConvertInfo& ci) {
    if constexpr (S == dtTime) {
        const int32_t msecs = Load<int32_t>(ci.Source);
        // Exactly one day is already too much: the valid range ends one millisecond before
        // midnight.
        if (msecs < 0 || msecs >= MSecsPerDay) {
            return PutTime(ci, 0, false, csInvalidDateTimeValue);
        }
        return PutTime(ci, msecs, false, csSuccess);
    } else if constexpr (S == dtDateTime) {
        int64_t days = 0;
        int64_t msecs = 0;
        SplitDateTime(Load<double>(ci.Source), days, msecs);
        // Unlike in the date conversion, day 0 is allowed, since a bare time is just what is
        // wanted.
        if (days < 0 || msecs < 0) {
            return PutTime(ci, 0, false, csInvalidDateTimeValue);
        }
        // Day 0 and 1899-12-30 both stand for "no date", so dropping them loses nothing; any other
        // day makes the status csDataTruncated.
        return PutTime(ci, msecs, days != 0 && days != DateDelta, csSuccess);
    } else if constexpr (S == dtSQLTimeStamp) {
        const auto ts = Load<TSQLTimeStamp>(ci.Source);
        const bool noDate = ts.Year == 0 && ts.Month == 0 && ts.Day == 0;
        const bool baseDate = ts.Year == 1899 && ts.Month == 12 && ts.Day == 30;
        // The time fields are checked separately because IsValidTimeStamp is skipped for an
        // all-zero date, which it would reject.
        if (ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 || (!noDate && !IsValidTimeStamp(ts))) {
            return PutTime(ci, 0, false, csInvalidDateTimeValue);
        }
        // 2024-05-01 10:00:00 gives 36000000 with csDataTruncated, and the same time on 1899-12-30
        // gives csSuccess. Fractions are not looked at, as the structure holds whole seconds.
        return PutTime(ci, ((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000, !noDate && !baseDate, csSuccess);
    } else if constexpr (IsTextCode(S)) {
        int64_t days = 0;
        int64_t msecs = 0;
        uint32_t nanos = 0;
        if (!ReadDateTimeText(ci, S, days, msecs, nanos)) {
            return PutTime(ci, 0, false, csInvalidDateTimeValue);
        }
        // A fraction in nanos is left out of the status: losing part of a second is not reported
        // here, whereas losing a date is.
        return PutTime(ci, msecs, days != 0 && days != DateDelta, csSuccess);
    } else {
        static_assert(IsByteCode(S));
        return BytesIntoStruct(ci, S, TSQLTimeStruct{});
    }
}

// A bare time type is not a peer of the date structure, and the date type is missing from the time
// list below, so those pairs have no converter.
constexpr bool IsDateStructPeer(uint16_t t) {
    return IsTextCode(t) || IsByteCode(t) || t == dtDate || t == dtDateTime || t == dtSQLTimeStamp;
}
constexpr bool IsTimeStructPeer(uint16_t t) {
    return IsTextCode(t) || IsByteCode(t) || t == dtTime || t == dtDateTime || t == dtSQLTimeStamp;
}

// One template builds four rows: ToStruct gives the direction and IsDate the structure. D is the
// internal type in both directions, as the source when ToStruct is true.
template <bool ToStruct, bool IsDate>
struct TDateTimeStructFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsDate && IsDateStructPeer(D)) {
            // Both function addresses appear in the expression, so each peer type must compile in
            // both directions whichever one is chosen.
            return ToStruct ? &DateStructFrom<D> : &DateStructTo<D>;
        } else if constexpr (!IsDate && IsTimeStructPeer(D)) {
            return ToStruct ? &TimeStructFrom<D> : &TimeStructTo<D>;
        } else {
            return nullptr;
        }
    }
};

// ---- the GUID ----------------------------------------------------------------------------------------

template <uint16_t D>
TConvertStatus GuidTo(TConvertInfo& ci) {
    const auto guid = Load<TSQLGuid>(ci.Source);
    if constexpr (IsTextCode(D)) {
        return DeliverTextTo(ci, D, GuidToText(guid));
    } else if constexpr (D == dtGuid) {
        // The internal GUID type holds text, not the structure, so the braced form is written. Its
        // length is fixed at 38 characters, so ci.DestLen and ci.SourceLen are overwritten and no
        // longer hold the caller's values afterwards.
        const std::string text = GuidToText(guid);
        ci.DestLen = 38;
        ci.SourceLen = static_cast<int32_t>(text.size());
        return AnsiTextToBuf(text.data(), 0, ci.SourceLen, static_cast<char*>(ci.Dest), 0, ci.DestLen,
                             ci.IgnoreConvertErrors);
    } else {
        static_assert(IsByteCode(D));
        // Raw bytes of the structure, with its integer fields in native byte order.
        return StructToBytes(ci, D, ci.Source, static_cast<int32_t>(sizeof guid));
    }
}

template <uint16_t S>
TConvertStatus GuidFrom(TConvertInfo& ci) {
    TSQLGuid guid{};
    TConvertStatus status = csSuccess;
    if constexpr (IsTextCode(S) || S == dtGuid) {
        // An internal GUID is read as an ordinary string, matching the text form that GuidTo
        // writes.
        const std::string text = SourceTextOf(ci, S == dtGuid ? dtString : S);
        status = TextToGuid(text, guid, ci.IgnoreConvertErrors);
    } else {
        static_assert(IsByteCode(S));
        status = BytesToStruct(ci, S, &guid, static_cast<int32_t>(sizeof guid));
    }
    // The GUID starts out zeroed and a bad text leaves it zero, so with the flag an unreadable
    // text is stored as the zero GUID and the error is still returned.
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        Store(ci.Dest, guid);
    }
    return status;
}

// The same list serves both directions. Everything in it is either text or bytes, apart from the
// internal GUID type, which is itself handled as text.
constexpr bool IsGuidPeer(uint16_t t) { return IsTextCode(t) || IsByteCode(t) || t == dtGuid; }

// Row for a GUID source, indexed by destination type.
struct TGuidToFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsGuidPeer(D)) {
            return &GuidTo<D>;
        } else {
            return nullptr;
        }
    }
};

// Row for a GUID destination; D carries the source type.
struct TGuidFromFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        if constexpr (IsGuidPeer(D)) {
            return &GuidFrom<D>;
        } else {
            return nullptr;
        }
    }
};

}  // namespace

namespace odbc_convert {

TConvertProcedure FindBitConverter(uint16_t sourceType, uint16_t destType) {
    // The bound keeps codes from outside the internal range away from the row. A bit paired with a
    // numeric structure is not found here; FindNumericConverter covers it.
    if (sourceType == dtODBCBit && destType < ConverterCodeSpace) {
        return ConverterRow<TBitToFamily, 0>[destType];
    }
    if (destType == dtODBCBit && sourceType < ConverterCodeSpace) {
        return ConverterRow<TBitFromFamily, 0>[sourceType];
    }
    return nullptr;
}

// The source is tested first and picks a row indexed by destination; otherwise the destination
// picks one indexed by source. The first template argument is the direction, true for into the
// structure, and has to agree with the index used. Null means no conversion exists.
TConvertProcedure FindDateTimeStructConverter(uint16_t sourceType, uint16_t destType) {
    if (sourceType == dtODBCDate && destType < ConverterCodeSpace) {
        return ConverterRow<TDateTimeStructFamily<false, true>, 0>[destType];
    }
    if (sourceType == dtODBCTime && destType < ConverterCodeSpace) {
        return ConverterRow<TDateTimeStructFamily<false, false>, 0>[destType];
    }
    if (destType == dtODBCDate && sourceType < ConverterCodeSpace) {
        return ConverterRow<TDateTimeStructFamily<true, true>, 0>[sourceType];
    }
    if (destType == dtODBCTime && sourceType < ConverterCodeSpace) {
        return ConverterRow<TDateTimeStructFamily<true, false>, 0>[sourceType];
    }
    return nullptr;
}

// Follows the same scheme: the side holding the ODBC GUID selects the row and the other side's
// code is the index. A null entry or falling through both tests means the pair is not supported.
TConvertProcedure FindGuidConverter(uint16_t sourceType, uint16_t destType) {
    if (sourceType == dtODBCGuid && destType < ConverterCodeSpace) {
        return ConverterRow<TGuidToFamily, 0>[destType];
    }
    if (destType == dtODBCGuid && sourceType < ConverterCodeSpace) {
        return ConverterRow<TGuidFromFamily, 0>[sourceType];
    }
    return nullptr;
}

}  // namespace odbc_convert

}  // namespace halvik
