#include "odbc/ODBC_StatementTransfer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "base/Assert.h"
#include "base/ByteOrder.h"
#include "base/Encoding.h"
#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/MemData.h"
#include "odbc/ODBC_Types.h"
#include "tds/TdsConsts.h"
#include "tds/TdsValues.h"

namespace halvik {

namespace {

bool IsDateKind(TDataType type) {
    return type == TDataType::dtDate || type == TDataType::dtTime || type == TDataType::dtDateTime ||
           type == TDataType::dtSQLTimeStamp || type == TDataType::dtSQLTimeStampOffset ||
           type == TDataType::dtODBCDate || type == TDataType::dtODBCTime;
}

bool IsDateOnly(TDataType type) {
    return type == TDataType::dtDate || type == TDataType::dtODBCDate;
}

// "00" to "99": two decimal digits at a time.
constexpr std::array<char, 200> DigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// 10^0 to 10^9.
constexpr std::array<uint32_t, 10> PowersOfTen32 = {1,      10,      100,      1000,      10000,
                                                    100000, 1000000, 10000000, 100000000, 1000000000};

// The eight decimal digits of v (below 10^8), leading zeros kept, as the bytes of a word in
// memory order, without a table: the two four-digit halves in the word's 32-bit lanes, each
// split into hundreds and the rest in 16-bit lanes, each of those into tens and ones in bytes,
// all lanes at once. The quotient by 10,000 comes from a multiplier that fits an instruction's
// immediate (exact for every v below 4.9 * 10^8); each later split of a lane into quotient and
// remainder is the lane shifted up with the quotient times (1 - divisor * 2^shift) added: one
// multiplication instead of a multiplication by the divisor, a subtraction and an or (the sum is
// exact: every lane stays within its bits; 9999 * 10486 is below 2^32, 99 * 103 below 2^16).
// Exact for every v below 10^8, as an exhaustive run against the digit table showed.
[[gnu::always_inline]] inline uint64_t EightDigitsWord(uint32_t v) {
    const uint64_t upper = (uint64_t{v} * 109951163) >> 40;
    uint64_t x = upper | ((uint64_t{v} - upper * 10000) << 32);
    const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
    x = (x << 16) + hundreds * (1 - (uint64_t{100} << 16));
    const uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
    x = (x << 8) + tens * (1 - (uint64_t{10} << 8)) + 0x3030303030303030ull;
    if constexpr (std::endian::native == std::endian::big) {
        x = __builtin_bswap64(x);
    }
    return x;
}

// The eight decimal digits of v (below 10^8), leading zeros kept, into out[0..8).
[[gnu::always_inline]] inline void EightDigits(uint32_t v, char* out) {
    const uint64_t word = EightDigitsWord(v);
    std::memcpy(out, &word, 8);
}

// The ten decimal digits of v (below 10^10), leading zeros kept, into out[0..10).
[[gnu::always_inline]] inline void TenDigits(uint64_t v, char* out) {
    std::memcpy(out, &DigitPairs[static_cast<size_t>(v / 100000000) * 2], 2);
    EightDigits(static_cast<uint32_t>(v % 100000000), out + 2);
}

// A stamp whose text the date value holds: year 1 to 9999, a real day, a time of day.
[[gnu::always_inline]] inline bool IsWritableStamp(const TSQLTimeStamp& stamp) {
    return stamp.Year >= 1 && stamp.Year <= 9999 && stamp.Month >= 1 && stamp.Month <= 12 && stamp.Day >= 1 &&
           (stamp.Day <= 28 || stamp.Day <= DaysInMonth(stamp.Year, stamp.Month)) && stamp.Hour <= 23 &&
           stamp.Minute <= 59 && stamp.Second <= 59 && stamp.Fractions <= 999999999u;
}

// A writable stamp's text (see IsWritableStamp) into text (room for 29): "yyyy-mm-dd" when
// date, "hh:nn:ss" and `digits` fraction digits (cut, not rounded) when time, a blank between;
// returns its length. Every part is below 100 (the year's halves too), so each pair comes
// straight from the table. Inline, so that a caller's constant digit count divides by a
// constant.
[[gnu::always_inline]] inline size_t StampChars(const TSQLTimeStamp& stamp, bool date, bool time, int digits,
                                                char* text) {
    const auto pair = [](unsigned v) { return &DigitPairs[static_cast<size_t>(v) * 2]; };
    size_t size = 0;
    if (date) {
        const unsigned year = stamp.Year;
        const unsigned century = year / 100u;
        std::memcpy(text, pair(century), 2);
        std::memcpy(text + 2, pair(year - century * 100u), 2);
        text[4] = '-';
        std::memcpy(text + 5, pair(stamp.Month), 2);
        text[7] = '-';
        std::memcpy(text + 8, pair(stamp.Day), 2);
        size = 10;
        if (time) {
            text[size++] = ' ';
        }
    }
    if (time) {
        std::memcpy(text + size, pair(stamp.Hour), 2);
        text[size + 2] = ':';
        std::memcpy(text + size + 3, pair(stamp.Minute), 2);
        text[size + 5] = ':';
        std::memcpy(text + size + 6, pair(stamp.Second), 2);
        size += 8;
        if (digits > 0) {
            text[size++] = '.';
            // The first `digits` of the nine fraction digits.
            uint32_t fraction = stamp.Fractions;
            if (digits < 9) {
                fraction /= PowersOfTen32[static_cast<size_t>(9 - digits)];
            }
            char* out = text + size + static_cast<size_t>(digits);
            int left = digits;
            for (; left >= 2; left -= 2) {
                out -= 2;
                const uint32_t rest = fraction / 100;
                std::memcpy(out, pair(fraction - rest * 100), 2);
                fraction = rest;
            }
            if (left == 1) {
                *--out = static_cast<char>('0' + fraction);
            }
            size += static_cast<size_t>(digits);
        }
    }
    return size;
}

// Bytes of a number's text that must reach a character buffer: sign and whole digits (only
// fraction digits may be cut); all of a text in exponent form.
size_t WholePartOf(std::string_view text) {
    if (text.find_first_of("eE") != std::string_view::npos) {
        return text.size();
    }
    const size_t point = text.find('.');
    return point == std::string_view::npos ? text.size() : point;
}

// TodayParts's date (local time), the date ODBC gives a time of day read as a timestamp.
TDateParts TodayParts() {
    return DecodeDate(Now());
}

// A date, a time of day or both read from text ("yyyy-mm-dd", "hh:nn:ss[.fffffffff]" or
// "yyyy-mm-dd hh:nn:ss[.f...]", blanks around): which parts it names, in stamp.
struct TStampText {
    bool Valid = false;
    bool HasDate = false;
    bool HasTime = false;
    TSQLTimeStamp Stamp{};
};

TStampText ReadStampText(std::string_view text) {
    TStampText out;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    const size_t colon = text.find(':');
    const size_t dash = text.find('-');
    out.HasTime = colon != std::string_view::npos;
    out.HasDate = dash != std::string_view::npos && (!out.HasTime || dash < colon);
    if (text.empty() || (!out.HasDate && !out.HasTime)) {
        return out;
    }
    TSQLTimeStamp stamp{};
    if (!TryStrToSQLTimeStamp(text, stamp)) {
        return out;
    }
    out.Stamp = stamp;
    out.Valid = true;
    return out;
}

// Text into a date, time or timestamp structure by ODBC's rules: a date needs a date (01S07
// when a time of day is dropped), a time needs a time (01S07 when a fraction is dropped), a
// timestamp takes today's date for a time alone; text that names neither is 22018.
TSQLState TextToStamp(const std::string& text, int16_t cType, TTargetValue& out) {
    const TStampText read = ReadStampText(text);
    if (!read.Valid) {
        return TSQLState::ss22018;
    }
    const TSQLTimeStamp& t = read.Stamp;
    switch (cType) {
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE: {
            if (!read.HasDate) {
                return TSQLState::ss22018;
            }
            const SQL_DATE_STRUCT date{static_cast<SQLSMALLINT>(t.Year), t.Month, t.Day};
            std::memcpy(out.Fixed, &date, sizeof date);
            out.FixedSize = sizeof date;
            const bool dropped = t.Hour != 0 || t.Minute != 0 || t.Second != 0 || t.Fractions != 0;
            return dropped ? TSQLState::ss01S07 : TSQLState::ssSuccess;
        }
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME: {
            if (!read.HasTime) {
                return TSQLState::ss22018;
            }
            const SQL_TIME_STRUCT time{t.Hour, t.Minute, t.Second};
            std::memcpy(out.Fixed, &time, sizeof time);
            out.FixedSize = sizeof time;
            return t.Fractions != 0 ? TSQLState::ss01S07 : TSQLState::ssSuccess;
        }
        default: {
            TSQLTimeStamp stamp = t;
            if (!read.HasDate) {
                const TDateParts today = TodayParts();
                stamp.Year = static_cast<uint16_t>(today.Year);
                stamp.Month = static_cast<uint16_t>(today.Month);
                stamp.Day = static_cast<uint16_t>(today.Day);
            }
            std::memcpy(out.Fixed, &stamp, sizeof stamp);
            out.FixedSize = sizeof stamp;
            return TSQLState::ssSuccess;
        }
    }
}

// A time of day (held as a timestamp) into a C type of the date-time kinds: a time keeps its
// hours, minutes and seconds (01S07 when a fraction is dropped), a timestamp takes today's
// date, a date is 07006 (ODBC's rule).
TSQLState TimeOfDayToStruct(const TSQLTimeStamp& t, int16_t cType, TTargetValue& out) {
    switch (cType) {
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME: {
            const SQL_TIME_STRUCT time{t.Hour, t.Minute, t.Second};
            std::memcpy(out.Fixed, &time, sizeof time);
            out.FixedSize = sizeof time;
            return t.Fractions != 0 ? TSQLState::ss01S07 : TSQLState::ssSuccess;
        }
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            const TDateParts today = TodayParts();
            const TSQLTimeStamp stamp{static_cast<uint16_t>(today.Year), static_cast<uint16_t>(today.Month),
                                      static_cast<uint16_t>(today.Day), t.Hour, t.Minute, t.Second, t.Fractions};
            std::memcpy(out.Fixed, &stamp, sizeof stamp);
            out.FixedSize = sizeof stamp;
            return TSQLState::ssSuccess;
        }
        default:
            return TSQLState::ss07006;
    }
}

// Text of a number in exponent form ("1.5e3") as plain digits ("1500"), which the numeric
// structure's reader takes; the text unchanged when it has no exponent or does not read. An
// exponent beyond what any numeric holds gives a text that is out of its range (or zero).
std::string PlainNumberText(const std::string& text) {
    const size_t e = text.find_first_of("eE");
    if (e == std::string::npos) {
        return text;
    }
    size_t i = 0;
    while (i < e && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    std::string sign;
    if (i < e && (text[i] == '-' || text[i] == '+')) {
        sign = text[i] == '-' ? "-" : "";
        ++i;
    }
    std::string digits;
    int point = -1;
    for (; i < e; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits += text[i];
        } else if (text[i] == '.' && point < 0) {
            point = static_cast<int>(digits.size());
        } else {
            return text;
        }
    }
    if (digits.empty()) {
        return text;
    }
    if (point < 0) {
        point = static_cast<int>(digits.size());
    }
    size_t end = text.size();
    while (end > e + 1 && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    int exponent = 0;
    const char* first = text.data() + e + 1;
    const char* last = text.data() + end;
    if (first < last && *first == '+') {
        ++first;
    }
    const auto [ptr, ec] = std::from_chars(first, last, exponent);
    if (first == last || ptr != last) {
        return text;
    }
    // 100 places beyond the 38 digits of the widest numeric: further is just as far out.
    exponent = std::clamp(exponent, -200, 200);
    point += exponent;
    if (point <= 0) {
        return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    }
    if (static_cast<size_t>(point) >= digits.size()) {
        return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    }
    return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

// Text read as a T (float or double): the whole text a number (blanks around allowed), else
// 22018. overflow tells that it lies beyond T's range (v is then an infinity).
template <class T>
TSQLState ReadFloatText(const std::string& text, T& v, bool& overflow) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    if constexpr (std::is_same_v<T, float>) {
        v = std::strtof(begin, &end);
    } else {
        v = std::strtod(begin, &end);
    }
    overflow = errno == ERANGE && std::isinf(v);
    const char* rest = end;
    while (*rest == ' ' || *rest == '\t') {
        ++rest;
    }
    return end == begin || *rest != '\0' ? TSQLState::ss22018 : TSQLState::ssSuccess;
}

// Text read as a double: beyond the double range 22003, except text at or below the driver's
// own 15-digit text of the largest double (1.79769313486232E308, just above it), which reads as
// the largest double.
TSQLState TextToDouble(const std::string& text, double& v) {
    bool overflow = false;
    if (const TSQLState read = ReadFloatText(text, v, overflow); read != TSQLState::ssSuccess) {
        return read;
    }
    if (overflow) {
        static constexpr long double LargestText = 1.79769313486232E308L;
        const long double wide = std::strtold(text.c_str(), nullptr);
        if (std::fabs(wide) > LargestText) {
            return TSQLState::ss22003;
        }
        v = std::copysign(std::numeric_limits<double>::max(), v);
    }
    return TSQLState::ssSuccess;
}

// Text read as a float for SQL_C_FLOAT: the float nearest the text decides, never the double
// between them (a text just below the midpoint between FLT_MAX and 2^128 can have the midpoint
// as its nearest double, which rounds on to infinity); beyond the float range 22003.
TSQLState TextToFloat(const std::string& text, float& v) {
    bool overflow = false;
    if (const TSQLState read = ReadFloatText(text, v, overflow); read != TSQLState::ssSuccess) {
        return read;
    }
    return overflow ? TSQLState::ss22003 : TSQLState::ssSuccess;
}

// The value's own bytes for SQL_C_BINARY, little-endian: a whole number or a float at its
// width, money as its 64-bit count of ten-thousandths, a bit as one byte, a numeric as its
// SQL_NUMERIC_STRUCT, a date as SQL_DATE_STRUCT, a timestamp as SQL_TIMESTAMP_STRUCT (a time of
// day with its date part zero). False for a value of another kind.
bool ValueBytes(const TVariant& value, TDataType type, uint16_t subType, int16_t scale, std::string& bytes) {
    const auto put = [&bytes](const auto& v) { bytes.assign(reinterpret_cast<const char*>(&v), sizeof v); };
    switch (type) {
        case TDataType::dtInt8:
            put(static_cast<int8_t>(value.AsInt64()));
            return true;
        case TDataType::dtUInt8:
            put(static_cast<uint8_t>(value.AsInt64()));
            return true;
        case TDataType::dtInt16:
            put(static_cast<int16_t>(value.AsInt64()));
            return true;
        case TDataType::dtUInt16:
            put(static_cast<uint16_t>(value.AsInt64()));
            return true;
        case TDataType::dtInt32:
            put(static_cast<int32_t>(value.AsInt64()));
            return true;
        case TDataType::dtUInt32:
            put(static_cast<uint32_t>(value.AsInt64()));
            return true;
        case TDataType::dtInt64:
            put(value.AsInt64());
            return true;
        case TDataType::dtUInt64:
            put(value.AsUInt64());
            return true;
        case TDataType::dtSingle:
            put(static_cast<float>(value.AsDouble()));
            return true;
        case TDataType::dtFloat:
            if (value.VarType() == TVarType::varSingle) {
                put(static_cast<float>(value.AsDouble()));
            } else {
                put(value.AsDouble());
            }
            return true;
        case TDataType::dtBCD:
        case TDataType::dtCurrency:
            put(value.VarType() == TVarType::varCurrency ? value.AsCurrency()
                                                         : static_cast<int64_t>(std::llround(value.AsDouble() * 10000.0)));
            return true;
        case TDataType::dtBoolean:
        case TDataType::dtODBCBit:
            put(static_cast<uint8_t>(value.AsBoolean() ? 1 : 0));
            return true;
        case TDataType::dtODBCNumeric:
        case TDataType::dtODBCDecimal:
        case TDataType::dtFMTBCD: {
            uint8_t numeric[32] = {};
            int32_t size = 0;
            const std::optional<TConvertStatus> status =
                ValueToCStruct(value, type, scale, SQL_C_NUMERIC, numeric, size);
            if (!status || ConvertStatusState(*status) >= TSQLState::ss02000) {
                return false;
            }
            bytes.assign(reinterpret_cast<const char*>(numeric), static_cast<size_t>(size));
            return true;
        }
        case TDataType::dtDate:
        case TDataType::dtODBCDate: {
            const TDateParts date = DecodeDate(value.AsDateTime());
            put(SQL_DATE_STRUCT{static_cast<SQLSMALLINT>(date.Year), static_cast<SQLUSMALLINT>(date.Month),
                                static_cast<SQLUSMALLINT>(date.Day)});
            return true;
        }
        case TDataType::dtSQLTimeStamp: {
            if (!VarIsSQLTimeStamp(value)) {
                return false;
            }
            TSQLTimeStamp stamp = VarToSQLTimeStamp(value);
            if (IsTimeOfDay(type, subType)) {
                stamp.Year = stamp.Month = stamp.Day = 0;
            }
            put(stamp);
            return true;
        }
        default:
            return false;
    }
}

bool IsByteKind(TDataType type) {
    return type == TDataType::dtBytes || type == TDataType::dtVarBytes || type == TDataType::dtExtVarBytes ||
           type == TDataType::dtBlob || type == TDataType::dtByteArray;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += Digits[b >> 4];
        text += Digits[b & 15];
    }
    return text;
}

// The value as text, the way a character buffer receives it.
std::string TextOf(const TVariant& value, TDataType type, uint16_t subType) {
    if (VarIsSQLTimeStamp(value)) {
        char text[32];
        const bool timeOfDay = IsTimeOfDay(type, subType);
        TSQLTimeStamp stamp = VarToSQLTimeStamp(value);
        if (stamp.Year == 0 && IsNullSQLTimeStamp(stamp)) {
            stamp = TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};  // the date value's zero
        }
        if (!IsWritableStamp(stamp)) {
            CheckSQLTimeStamp(stamp);
            throw Exception("Invalid timestamp");
        }
        const size_t size = StampChars(stamp, !timeOfDay, true, FractionDigits(subType), text);
        return std::string(text, size);
    }
    if (IsDateKind(type) || value.VarType() == TVarType::varDate) {
        const TDateTime when = value.AsDateTime();
        if (IsDateOnly(type)) {
            return FormatDateTime("yyyy-mm-dd", when);
        }
        if (type == TDataType::dtTime) {
            return FormatDateTime("hh:nn:ss", when);
        }
        return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", when);
    }
    if (value.VarType() == TVarType::varBytes) {
        return HexOf(value.AsBytes());
    }
    if (value.VarType() == TVarType::varDecimal) {
        return BcdToStr(value.AsBcd());
    }
    if (value.VarType() == TVarType::varBoolean) {
        return value.AsBoolean() ? "1" : "0";
    }
    return value.AsString();
}

// An exact number's text with as many fraction digits as its column's scale ("12.50").
std::string WithScale(std::string text, int16_t scale) {
    if (scale <= 0 || text.find_first_of("eE") != std::string::npos) {
        return text;
    }
    size_t point = text.find('.');
    if (point == std::string::npos) {
        point = text.size();
        text += '.';
    }
    const size_t digits = text.size() - point - 1;
    if (digits < static_cast<size_t>(scale)) {
        text.append(static_cast<size_t>(scale) - digits, '0');
    }
    return text;
}

std::string ScaledTextOf(const TVariant& value, TDataType type, uint16_t subType, int16_t scale) {
    std::string text = TextOf(value, type, subType);
    const bool exact = type == TDataType::dtFMTBCD || type == TDataType::dtBCD ||
                       type == TDataType::dtODBCNumeric || type == TDataType::dtODBCDecimal;
    return exact ? WithScale(std::move(text), scale) : text;
}

// A value's text into out for SQL_C_CHAR, or widened for SQL_C_WCHAR; minimum: the bytes of the
// narrow text that must reach the buffer for the value to arrive at all.
[[gnu::always_inline]] inline TSQLState PutText(std::string&& narrow, size_t minimum, int16_t cType,
                                                TTargetValue& out) {
    out.MinimumBytes = minimum;
    if (cType == SQL_C_CHAR) {
        out.Bytes = std::move(narrow);
        return TSQLState::ssSuccess;
    }
    out.MinimumBytes *= sizeof(char16_t);
    const std::u16string wide = UTF8Decode(narrow);
    out.Bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    return TSQLState::ssSuccess;
}

bool IsWholeOrFloat(TDataType type) {
    return (type >= TDataType::dtInt8 && type <= TDataType::dtUInt64) || type == TDataType::dtSingle ||
           type == TDataType::dtFloat;
}

// A whole number's or a float's text for SQL_C_CHAR or SQL_C_WCHAR (cType), from the converter
// registry, into out; a number cut in its whole digits would read as another number, so those
// must reach the buffer (22003, not 01004). Out of line: the text of another value keeps its way.
[[gnu::noinline]] TSQLState NumberTextTarget(const TVariant& value, TDataType type, uint16_t subType, int16_t scale,
                                             int16_t cType, TTargetValue& out) {
    std::string narrow;
    if (const std::optional<TConvertStatus> status = NumberToCVariable(value, type, SQL_C_CHAR, narrow)) {
        if (ConvertStatusState(*status) != TSQLState::ssSuccess) {
            return ConvertStatusState(*status);
        }
    } else {
        narrow = ScaledTextOf(value, type, subType, scale);
    }
    const size_t minimum = WholePartOf(narrow);
    return PutText(std::move(narrow), minimum, cType, out);
}

// A whole number's or a float's bytes for SQL_C_BINARY, at its type's width, from the converter
// registry, into out; never cut (22003 for a buffer too small). Out of line, as NumberTextTarget.
[[gnu::noinline]] TSQLState NumberBytesTarget(const TVariant& value, TDataType type, uint16_t subType, int16_t scale,
                                              TTargetValue& out) {
    if (const std::optional<TConvertStatus> status = NumberToCVariable(value, type, SQL_C_BINARY, out.Bytes)) {
        if (ConvertStatusState(*status) != TSQLState::ssSuccess) {
            return ConvertStatusState(*status);
        }
    } else if (!ValueBytes(value, type, subType, scale, out.Bytes)) {
        return TSQLState::ss07006;
    }
    out.MinimumBytes = out.Bytes.size();
    return TSQLState::ssSuccess;
}

// A number read from a value: whole part and whether a fraction was dropped.
struct TWholeNumber {
    bool Valid = false;
    bool Negative = false;
    bool Fraction = false;
    bool Overflow = false;
    uint64_t Magnitude = 0;
};

TWholeNumber WholeOf(const TVariant& value) {
    TWholeNumber n;
    switch (value.VarType()) {
        case TVarType::varShortInt:
        case TVarType::varSmallint:
        case TVarType::varInteger:
        case TVarType::varInt64:
        case TVarType::varByte:
        case TVarType::varWord:
        case TVarType::varLongWord:
        case TVarType::varBoolean: {
            const int64_t v = value.AsInt64();
            n.Valid = true;
            n.Negative = v < 0;
            n.Magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            return n;
        }
        case TVarType::varUInt64:
            n.Valid = true;
            n.Magnitude = value.AsUInt64();
            return n;
        case TVarType::varSingle:
        case TVarType::varDouble:
        case TVarType::varCurrency: {
            const double v = value.AsDouble();
            if (!std::isfinite(v)) {
                return n;
            }
            const double whole = std::trunc(v);
            n.Valid = true;
            n.Negative = whole < 0;
            n.Fraction = whole != v;
            const double magnitude = std::fabs(whole);
            if (magnitude >= 18446744073709551616.0) {
                n.Overflow = true;
            } else {
                n.Magnitude = static_cast<uint64_t>(magnitude);
            }
            return n;
        }
        default:
            break;
    }
    // Text and decimals: digits with an optional sign and fraction.
    std::string text = value.VarType() == TVarType::varDecimal ? BcdToStr(value.AsBcd()) : value.AsString();
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        n.Negative = text[i] == '-';
        ++i;
    }
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (n.Magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            n.Overflow = true;
        } else {
            n.Magnitude = n.Magnitude * 10 + digit;
        }
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            digits = true;
            n.Fraction = n.Fraction || text[i] != '0';
        }
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    n.Valid = digits && i == text.size();
    if (n.Magnitude == 0) {
        n.Negative = false;
    }
    return n;
}

template <class T>
TSQLState StoreWhole(const TWholeNumber& n, TTargetValue& out) {
    if (!n.Valid) {
        return TSQLState::ss22018;
    }
    if (n.Overflow) {
        return TSQLState::ss22003;
    }
    T v{};
    if (n.Negative) {
        if constexpr (std::is_unsigned_v<T>) {
            return TSQLState::ss22003;
        } else {
            const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (n.Magnitude > limit) {
                return TSQLState::ss22003;
            }
            v = static_cast<T>(0 - static_cast<int64_t>(n.Magnitude - 1) - 1);
        }
    } else {
        if (n.Magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return TSQLState::ss22003;
        }
        v = static_cast<T>(n.Magnitude);
    }
    std::memcpy(out.Fixed, &v, sizeof(T));
    out.FixedSize = sizeof(T);
    return n.Fraction ? TSQLState::ss01S07 : TSQLState::ssSuccess;
}

// ODBC's range rule for a number read as SQL_C_BIT: 0 and 1 arrive, a value above 0 and below 2
// arrives cut (01S07), a negative value or one from 2 on is 22003. Decides text whole (22018 for
// text that is no number); for other numbers it answers only 22003 and leaves a value in range
// to the bit converter (nullopt), whose value and diagnostic stand.
std::optional<TSQLState> NumberToBit(const TVariant& value, bool text, TTargetValue& out) {
    const TVarType kind = value.VarType();
    if (kind == TVarType::varSingle || kind == TVarType::varDouble || kind == TVarType::varCurrency) {
        const double v = value.AsDouble();
        return v >= 0 && v < 2 ? std::nullopt : std::optional<TSQLState>(TSQLState::ss22003);
    }
    const TWholeNumber n = WholeOf(value);
    double v = 0;
    if (n.Valid) {
        // WholeOf drops the sign of a fraction above -1: the value's text tells it.
        bool negative = n.Negative;
        if (n.Fraction && !negative) {
            const std::string digits = kind == TVarType::varDecimal ? BcdToStr(value.AsBcd()) : value.AsString();
            const size_t first = digits.find_first_not_of(" \t");
            negative = first != std::string::npos && digits[first] == '-';
        }
        if (negative || n.Overflow || n.Magnitude > 1) {
            return TSQLState::ss22003;
        }
        v = static_cast<double>(n.Magnitude) + (n.Fraction ? 0.5 : 0);
    } else if (!text) {
        return std::nullopt;
    } else if (const TSQLState read = TextToDouble(value.AsString(), v); read != TSQLState::ssSuccess) {
        return read;
    } else if (!(v >= 0 && v < 2)) {
        return TSQLState::ss22003;
    }
    if (!text) {
        return std::nullopt;
    }
    out.Fixed[0] = v >= 1 ? 1 : 0;
    out.FixedSize = 1;
    return v == 0 || v == 1 ? TSQLState::ssSuccess : TSQLState::ss01S07;
}

}  // namespace

TSQLState ToTarget(const TVariant& value, TDataType type, uint16_t subType, int16_t scale, int16_t cType,
                   TTargetValue& out) {
    out = TTargetValue();
    if (value.IsEmptyOrNull()) {
        out.IsNull = true;
        return TSQLState::ssSuccess;
    }
    if (cType == SQL_C_DEFAULT) {
        cType = GetDefaultCType(type, subType);
    }
    const bool text = value.VarType() == TVarType::varString || value.VarType() == TVarType::varUString;
    const bool dateStruct = cType == SQL_C_TYPE_DATE || cType == SQL_C_DATE || cType == SQL_C_TYPE_TIME ||
                            cType == SQL_C_TIME || cType == SQL_C_TYPE_TIMESTAMP || cType == SQL_C_TIMESTAMP;
    if (dateStruct) {
        if (text) {
            return TextToStamp(value.AsString(), cType, out);
        }
        if (IsTimeOfDay(type, subType) && VarIsSQLTimeStamp(value)) {
            return TimeOfDayToStruct(VarToSQLTimeStamp(value), cType, out);
        }
        // A timestamp read as a time drops its date without a word; only a dropped fraction
        // warns (ODBC's table). An invalid stamp is the converter's to refuse.
        if ((cType == SQL_C_TYPE_TIME || cType == SQL_C_TIME) && VarIsSQLTimeStamp(value)) {
            if (const TSQLTimeStamp stamp = VarToSQLTimeStamp(value); IsWritableStamp(stamp)) {
                return TimeOfDayToStruct(stamp, cType, out);
            }
        }
        if (IsDateOnly(type) && (cType == SQL_C_TYPE_TIME || cType == SQL_C_TIME)) {
            return TSQLState::ss07006;
        }
    }
    const TVarType kind = value.VarType();
    const bool approximate = kind == TVarType::varSingle || kind == TVarType::varDouble || kind == TVarType::varCurrency;
    if (cType == SQL_C_BIT && !IsDateKind(type) && !IsByteKind(type) && kind != TVarType::varBoolean) {
        if (const std::optional<TSQLState> state = NumberToBit(value, text, out)) {
            return *state;
        }
    }
    if (cType == SQL_C_BIT && approximate) {
        // The bit converter's value (money cut toward zero, a float 0 only for 0.0), with 01S07
        // when the value was not exactly 0 or 1.
        const double v = value.AsDouble();
        const bool bit = kind == TVarType::varCurrency ? std::trunc(v) != 0 : v != 0;
        out.Fixed[0] = bit ? 1 : 0;
        out.FixedSize = 1;
        return v == 0 || v == 1 ? TSQLState::ssSuccess : TSQLState::ss01S07;
    }
    if (cType == SQL_C_NUMERIC && text) {
        const std::string plain = PlainNumberText(value.AsString());
        if (plain.size() != value.AsString().size() || plain != value.AsString()) {
            return ConvertStatusState(
                ValueToCStruct(TVariant(plain), type, scale, cType, out.Fixed, out.FixedSize).value_or(csInvalidDataMapping));
        }
    }
    // The structures of their own (date, time, numeric, bit, GUID, intervals) go through the
    // converter registry.
    if (const std::optional<TConvertStatus> status = ValueToCStruct(value, type, scale, cType, out.Fixed, out.FixedSize)) {
        return ConvertStatusState(*status);
    }
    const bool noNumber = IsDateKind(type) || IsByteKind(type);
    // Whole numbers, floating point and timestamps go through the registry too, from a number
    // (into the number C types) or a date-time value (into the timestamp). Text keeps ODBC's
    // reading of text below (blanks around, a fraction dropped with 01S07, the largest double's
    // own text); dates and bytes are no numbers (07006), numbers no timestamps (07006). A
    // floating-point value keeps the C float's own range below (any whose nearest float is
    // finite; the registry's single ends at 3.4E38) and an infinity its float.
    const bool stampTarget = cType == SQL_C_TYPE_TIMESTAMP || cType == SQL_C_TIMESTAMP;
    const bool floatOwnRange = (kind == TVarType::varSingle || kind == TVarType::varDouble) &&
                               (cType == SQL_C_FLOAT || std::isinf(value.AsDouble()));
    if (stampTarget ? IsDateKind(type) || kind == TVarType::varDate : !noNumber && !text && !floatOwnRange) {
        const std::optional<TConvertStatus> status = ValueToCNumber(value, type, scale, cType, out.Fixed, out.FixedSize);
        // The registry names a dropped fraction before a range the whole part also leaves; ODBC's
        // table puts 22003 first, so a cut value takes the driver's rule below.
        if (status && *status != csFractionTruncated && *status != csDataTruncated) {
            return ConvertStatusState(*status);
        }
        out = TTargetValue();
    }
    switch (cType) {
        case SQL_C_CHAR:
        case SQL_C_WCHAR: {
            out.Variable = true;
            const bool number = !text && !IsDateKind(type) && kind != TVarType::varDate && kind != TVarType::varBytes;
            if (cType == SQL_C_WCHAR && kind == TVarType::varUString) {
                const std::u16string wide = value.AsWideString();
                out.Bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
                return TSQLState::ssSuccess;
            }
            // Whole numbers and floating point take the converter registry's text (a double's
            // shortest that reads back as it, a real's ten digits); exact numbers keep their
            // scale's digits, the other kinds ODBC's forms, below.
            if (number && IsWholeOrFloat(type)) {
                return NumberTextTarget(value, type, subType, scale, cType, out);
            }
            std::string narrow = ScaledTextOf(value, type, subType, scale);
            // A number cut in its whole digits would read as another number: 22003, not 01004.
            const size_t minimum = number ? WholePartOf(narrow) : 0;
            return PutText(std::move(narrow), minimum, cType, out);
        }
        case SQL_C_BINARY: {
            out.Variable = true;
            if (kind == TVarType::varBytes) {
                const std::vector<uint8_t> bytes = value.AsBytes();
                out.Bytes.assign(bytes.begin(), bytes.end());
            } else if (kind == TVarType::varUString) {
                const std::u16string wide = value.AsWideString();
                out.Bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
            } else if (text && !IsDateKind(type)) {
                out.Bytes = value.AsString();
            } else if (IsWholeOrFloat(type)) {
                return NumberBytesTarget(value, type, subType, scale, out);
            } else if (ValueBytes(value, type, subType, scale, out.Bytes)) {
                // A value's bytes are never cut.
                out.MinimumBytes = out.Bytes.size();
            } else {
                return TSQLState::ss07006;
            }
            return TSQLState::ssSuccess;
        }
        // Neither dates nor bytes read as a number (ODBC's table: 07006).
        case SQL_C_STINYINT:
        case SQL_C_TINYINT:
            return noNumber ? TSQLState::ss07006 : StoreWhole<int8_t>(WholeOf(value), out);
        case SQL_C_UTINYINT:
            return noNumber ? TSQLState::ss07006 : StoreWhole<uint8_t>(WholeOf(value), out);
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
            return noNumber ? TSQLState::ss07006 : StoreWhole<int16_t>(WholeOf(value), out);
        case SQL_C_USHORT:
            return noNumber ? TSQLState::ss07006 : StoreWhole<uint16_t>(WholeOf(value), out);
        case SQL_C_SLONG:
        case SQL_C_LONG:
            return noNumber ? TSQLState::ss07006 : StoreWhole<int32_t>(WholeOf(value), out);
        case SQL_C_ULONG:
            return noNumber ? TSQLState::ss07006 : StoreWhole<uint32_t>(WholeOf(value), out);
        case SQL_C_SBIGINT:
            return noNumber ? TSQLState::ss07006 : StoreWhole<int64_t>(WholeOf(value), out);
        case SQL_C_UBIGINT:
            return noNumber ? TSQLState::ss07006 : StoreWhole<uint64_t>(WholeOf(value), out);
        case SQL_C_DOUBLE:
        case SQL_C_FLOAT: {
            if (noNumber) {
                return TSQLState::ss07006;
            }
            if (cType == SQL_C_FLOAT) {
                // Any value whose nearest float is finite: the texts of FLT_MAX are FLT_MAX.
                float f = 0;
                if (text) {
                    if (const TSQLState read = TextToFloat(value.AsString(), f); read != TSQLState::ssSuccess) {
                        return read;
                    }
                } else {
                    const double v = value.AsDouble();
                    if (std::isfinite(v) && !NearestFloatIsFinite(v)) {
                        return TSQLState::ss22003;
                    }
                    f = static_cast<float>(v);
                }
                std::memcpy(out.Fixed, &f, sizeof f);
                out.FixedSize = sizeof f;
            } else {
                double v = 0;
                if (!text) {
                    v = value.AsDouble();
                } else if (const TSQLState read = TextToDouble(value.AsString(), v); read != TSQLState::ssSuccess) {
                    return read;
                }
                std::memcpy(out.Fixed, &v, sizeof v);
                out.FixedSize = sizeof v;
            }
            return TSQLState::ssSuccess;
        }
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP:
            // Date-time values went through the registry above; nothing else is a timestamp.
            return TSQLState::ss07006;
        default:
            return TSQLState::ss07006;
    }
}

TSQLState RescaleNumeric(uint8_t* numeric, int16_t precision, int16_t scale) {
    using U128 = unsigned __int128;
    SQL_NUMERIC_STRUCT value;
    std::memcpy(&value, numeric, sizeof value);
    U128 magnitude = 0;
    for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) {
        magnitude = (magnitude << 8) | value.val[i];
    }
    const int wanted = precision <= 0 ? 38 : std::min<int>(precision, 38);
    U128 limit = 1;  // 10^wanted
    for (int i = 0; i < wanted; ++i) {
        limit *= 10;
    }
    TSQLState state = TSQLState::ssSuccess;
    int from = value.scale;
    for (; from < scale; ++from) {
        if (magnitude >= limit / 10) {
            return TSQLState::ss22003;
        }
        magnitude *= 10;
    }
    if (from > scale) {
        U128 divisor = 1;
        for (; from > scale; --from) {
            divisor *= 10;
        }
        const U128 remainder = magnitude % divisor;
        magnitude /= divisor;
        if (remainder != 0) {
            state = TSQLState::ss01S07;
            if (remainder >= divisor - remainder) {
                ++magnitude;  // half away from zero
            }
        }
    }
    if (magnitude >= limit) {
        return TSQLState::ss22003;
    }
    value.precision = static_cast<SQLCHAR>(wanted);
    value.scale = static_cast<SQLSCHAR>(scale);
    if (magnitude == 0) {
        value.sign = 1;
    }
    for (int i = 0; i < SQL_MAX_NUMERIC_LEN; ++i) {
        value.val[i] = static_cast<SQLCHAR>(magnitude & 0xFF);
        magnitude >>= 8;
    }
    std::memcpy(numeric, &value, sizeof value);
    return state;
}

SQLLEN LoadLen(const SQLLEN* p) {
    SQLLEN v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void StoreLen(SQLLEN* p, SQLLEN v) {
    std::memcpy(p, &v, sizeof v);
}

SQLLEN ElementSize(int16_t cType, SQLLEN bufferLength) {
    const int32_t fixed = GetCTypeOctetLength(cType);
    return fixed > 0 ? fixed : bufferLength;
}

namespace {

// The variable form of a value, `total` bytes that read(from, count, dest) copies out, from
// byte `offset` into an application buffer (see WriteTarget).
template <class TRead>
TSQLState WriteVariable(size_t total, const TRead& read, int16_t cType, void* target, SQLLEN bufferLength,
                        SQLLEN* strLen, SQLLEN* indicator, size_t offset, size_t& taken) {
    if (cType == SQL_C_WCHAR) {
        // Whole UTF-16 units only: a dangling odd byte (a value cut at an odd byte count) is no
        // character, is never counted, and the value ends before it.
        total &= ~static_cast<size_t>(1);
    }
    const size_t remaining = total - std::min(offset, total);
    if (strLen != nullptr) {
        StoreLen(strLen, static_cast<SQLLEN>(remaining));
    } else if (indicator != nullptr) {
        StoreLen(indicator, static_cast<SQLLEN>(remaining));
    }
    if (target == nullptr) {
        return TSQLState::ssSuccess;
    }
    const size_t terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_BINARY ? 0 : 1;
    const size_t room = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
    if (room < terminator || (room == 0 && remaining > 0)) {
        return remaining > 0 || room < terminator ? TSQLState::ss01004 : TSQLState::ssSuccess;
    }
    size_t copy = std::min(remaining, room - terminator);
    if (cType == SQL_C_WCHAR) {
        copy &= ~static_cast<size_t>(1);
    }
    if (copy > 0) {
        read(total - remaining, copy, target);
    }
    std::memset(static_cast<uint8_t*>(target) + copy, 0, terminator);
    taken = copy;
    return copy < remaining ? TSQLState::ss01004 : TSQLState::ssSuccess;
}

}  // namespace

TSQLState WriteTarget(const TTargetValue& value, int16_t cType, void* target, SQLLEN bufferLength,
                      SQLLEN* strLen, SQLLEN* indicator, size_t offset, size_t& taken) {
    taken = 0;
    if (value.IsNull) {
        if (indicator == nullptr) {
            return TSQLState::ss22002;
        }
        StoreLen(indicator, SQL_NULL_DATA);
        return TSQLState::ssSuccess;
    }
    if (value.Variable && offset == 0 && target != nullptr && value.MinimumBytes > 0) {
        const size_t terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_BINARY ? 0 : 1;
        const size_t room = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
        if (room < value.MinimumBytes + terminator && value.Bytes.size() + terminator > room) {
            return TSQLState::ss22003;
        }
    }
    if (!value.Variable) {
        if (target != nullptr) {
            std::memcpy(target, value.Fixed, static_cast<size_t>(value.FixedSize));
        }
        taken = static_cast<size_t>(value.FixedSize);
        if (strLen != nullptr) {
            StoreLen(strLen, value.FixedSize);
        } else if (indicator != nullptr) {
            StoreLen(indicator, value.FixedSize);
        }
        return TSQLState::ssSuccess;
    }
    const std::string& bytes = value.Bytes;
    return WriteVariable(
        bytes.size(), [&bytes](size_t from, size_t count, void* dest) { std::memcpy(dest, bytes.data() + from, count); },
        cType, target, bufferLength, strLen, indicator, offset, taken);
}

void ReadFieldValue(TData& data, const TFieldDesc& field, uint8_t* recBuf, int16_t cType, TVariant& value) {
    if (cType == SQL_C_BINARY && field.DataType() == TDataType::dtWideMemo && !field.HasParent() &&
        !data.GetNull(field, recBuf)) {
        const auto* blob = static_cast<const TBlob*>(TData::FieldPointer(field, recBuf));
        if (blob != nullptr && blob->IsUnicode()) {
            value = blob->GetAsBytes();
            return;
        }
    }
    data.GetFieldAsVariant(field, recBuf, value);
}

TSQLState WriteBlobTarget(const TBlob& blob, int16_t cType, void* target, SQLLEN bufferLength, SQLLEN* strLen,
                          SQLLEN* indicator, size_t offset, size_t& taken) {
    taken = 0;
    return WriteVariable(
        blob.GetSize(),
        [&blob](size_t from, size_t count, void* dest) {
            blob.Read(static_cast<uint32_t>(from), static_cast<uint32_t>(count), dest);
        },
        cType, target, bufferLength, strLen, indicator, offset, taken);
}

// ---- direct routines ----

namespace {

// A whole number of record form S into C form D; out of D's range is 22003.
template <class S, class D>
TSQLState WholeInto(const uint8_t* data, uint16_t, void* target, SQLLEN, SQLLEN* length) {
    S v;
    std::memcpy(&v, data, sizeof v);
    D out;
    if constexpr (std::is_floating_point_v<D>) {
        // Through double, as the general conversion goes: a float never rounds twice apart.
        out = static_cast<D>(static_cast<double>(v));
    } else {
        if (!std::in_range<D>(v)) {
            return TSQLState::ss22003;
        }
        out = static_cast<D>(v);
    }
    if (target != nullptr) {
        std::memcpy(target, &out, sizeof out);
    }
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(sizeof out));
    }
    return TSQLState::ssSuccess;
}

// A floating-point number of record form S into C form D.
template <class S, class D>
TSQLState RealInto(const uint8_t* data, uint16_t, void* target, SQLLEN, SQLLEN* length) {
    S v;
    std::memcpy(&v, data, sizeof v);
    if constexpr (sizeof(D) < sizeof(S)) {
        // A double into a float: any whose nearest float is finite (FLT_MAX's texts read as
        // doubles lie above FLT_MAX); an infinity stays one.
        static_assert(std::is_same_v<S, double> && std::is_same_v<D, float>);
        if (std::isfinite(v) && !NearestFloatIsFinite(v)) {
            return TSQLState::ss22003;
        }
    }
    const D out = static_cast<D>(v);
    if (target != nullptr) {
        std::memcpy(target, &out, sizeof out);
    }
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(sizeof out));
    }
    return TSQLState::ssSuccess;
}

// Kept out of line: inlined, the compiler would judge its copy against the short texts'
// arrays at callers where it never runs.
[[gnu::noinline]] void CopyLong(void* to, const void* from, size_t n) {
    std::memcpy(to, from, n);
}

// Copies n bytes, Piece to 2 * Piece, as two overlapping pieces.
template <size_t Piece>
[[gnu::always_inline]] inline void CopyPieces(uint8_t* out, const uint8_t* in, size_t n) {
    std::memcpy(out, in, Piece);
    std::memcpy(out + n - Piece, in + n - Piece, Piece);
}

// Copies n bytes; the short texts of a row (up to Inline bytes, 32 or 64) without a library
// call.
template <size_t Inline>
[[gnu::always_inline]] inline void CopyBytes(void* to, const void* from, size_t n) {
    static_assert(Inline == 32 || Inline == 64);
    auto* out = static_cast<uint8_t*>(to);
    const auto* in = static_cast<const uint8_t*>(from);
    if (n > Inline) {
        CopyLong(out, in, n);
        return;
    }
    if constexpr (Inline == 64) {
        if (n >= 32) {
            CopyPieces<32>(out, in, n);
            return;
        }
    }
    if (n >= 16) {
        CopyPieces<16>(out, in, n);
    } else if (n >= 8) {
        CopyPieces<8>(out, in, n);
    } else if (n >= 4) {
        CopyPieces<4>(out, in, n);
    } else {
        for (size_t i = 0; i < n; ++i) {
            out[i] = in[i];
        }
    }
}

// 8-bit text of the record into SQL_C_CHAR: what fits with its terminator; 01004 when cut.
TSQLState TextInto(const uint8_t* data, uint16_t valueLength, void* target, SQLLEN bufferLength,
                   SQLLEN* length) {
    if (length != nullptr) {
        StoreLen(length, valueLength);
    }
    if (target == nullptr) {
        return TSQLState::ssSuccess;
    }
    if (bufferLength < 1) {
        return TSQLState::ss01004;
    }
    const size_t copy = std::min<size_t>(valueLength, static_cast<size_t>(bufferLength) - 1);
    CopyBytes<64>(target, data, copy);
    static_cast<uint8_t*>(target)[copy] = 0;
    return copy < valueLength ? TSQLState::ss01004 : TSQLState::ssSuccess;
}

// 8-bit text of the record (UTF-8) into SQL_C_WCHAR, decoded as the general path decodes it and
// cut as WriteTarget cuts it: whole UTF-16 units (a pair may be split), then the terminator; the
// length is the whole text's, in bytes.
TSQLState TextWideInto(const uint8_t* data, uint16_t valueLength, void* target, SQLLEN bufferLength,
                       SQLLEN* length) {
    const std::string_view text(reinterpret_cast<const char*>(data), valueLength);
    const size_t room =
        target != nullptr && bufferLength >= 2 ? static_cast<size_t>(bufferLength) / 2 - 1 : 0;
    const size_t units = UTF8DecodeTo(text, target, room);
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(units * 2));
    }
    if (target == nullptr) {
        return TSQLState::ssSuccess;
    }
    if (bufferLength < 2) {
        return TSQLState::ss01004;
    }
    const size_t written = std::min(units, room);
    std::memset(static_cast<uint8_t*>(target) + written * 2, 0, 2);
    return written < units ? TSQLState::ss01004 : TSQLState::ssSuccess;
}

// count characters of ASCII text and a terminator into a SQL_C_CHAR or SQL_C_WCHAR buffer with
// room for them.
template <bool Wide>
void WriteAscii(const char* text, size_t count, void* target) {
    if constexpr (Wide) {
        uint8_t* out = static_cast<uint8_t*>(target);
        for (size_t i = 0; i < count; ++i) {
            const char16_t c = static_cast<unsigned char>(text[i]);
            std::memcpy(out + i * 2, &c, 2);
        }
        std::memset(out + count * 2, 0, 2);
    } else {
        CopyBytes<32>(target, text, count);
        static_cast<char*>(target)[count] = 0;
    }
}

// ASCII text made by a routine into SQL_C_CHAR or SQL_C_WCHAR, cut to the buffer exactly as
// WriteTarget cuts the general path's text (the length is the whole text's, in bytes); a buffer
// without room for the first `whole` characters (a number's whole digits) is 22003, as there.
template <bool Wide>
TSQLState PutAscii(const char* text, size_t size, void* target, SQLLEN bufferLength, SQLLEN* length,
                   size_t whole = 0) {
    constexpr size_t Unit = Wide ? 2 : 1;
    if (whole > 0 && target != nullptr && bufferLength < static_cast<SQLLEN>((whole + 1) * Unit) &&
        bufferLength < static_cast<SQLLEN>((size + 1) * Unit)) {
        return TSQLState::ss22003;
    }
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(size * Unit));
    }
    if (target == nullptr) {
        return TSQLState::ssSuccess;
    }
    if (bufferLength < static_cast<SQLLEN>(Unit)) {
        return TSQLState::ss01004;
    }
    const size_t count = std::min(size, (static_cast<size_t>(bufferLength) - Unit) / Unit);
    WriteAscii<Wide>(text, count, target);
    return count < size ? TSQLState::ss01004 : TSQLState::ssSuccess;
}


// 10^0 to 10^19.
constexpr std::array<uint64_t, 20> PowersOfTen = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t power = 1;
    for (uint64_t& p : powers) {
        p = power;
        power *= 10;
    }
    return powers;
}();

// The count of v's decimal digits (0 for zero), from its bit width: log10 2 is about 1233 / 4096.
size_t DecimalCount(uint64_t v) {
    const size_t estimate = (static_cast<size_t>(std::bit_width(v)) * 1233) >> 12;
    return estimate + (estimate < PowersOfTen.size() && v >= PowersOfTen[estimate] ? 1 : 0);
}

// The decimal digits of v, most significant first, into text (room for 20); returns their
// count. The count first; up to eight digits in one go, longer ones two at a time from the end.
[[gnu::always_inline]] inline size_t Decimal64Text(uint64_t v, char* text) {
    const size_t count = DecimalCount(v) + (v == 0 ? 1 : 0);
    if (count <= 8) {
        // Eight digits at once, shifted so that the leading zeros fall off the front (the
        // bytes of a little-endian word; the text has room for eight).
        uint64_t word = EightDigitsWord(static_cast<uint32_t>(v));
        if constexpr (std::endian::native == std::endian::little) {
            word >>= 8 * (8 - count);
        } else {
            word <<= 8 * (8 - count);
        }
        std::memcpy(text, &word, 8);
        return count;
    }
    char* out = text + count;
    while (v >= 100) {
        out -= 2;
        std::memcpy(out, &DigitPairs[static_cast<size_t>(v % 100) * 2], 2);
        v /= 100;
    }
    if (v >= 10) {
        out -= 2;
        std::memcpy(out, &DigitPairs[static_cast<size_t>(v) * 2], 2);
    } else {
        *--out = static_cast<char>('0' + v);
    }
    return count;
}

// For a value of a bit width, the step that makes its decimal digit count in one addition: the
// count of the width's smallest value in the top half, and in the lower half 2^32 less the next
// power of ten when that power lies within the width, so that the value carries into the top
// half exactly when it reaches that power.
constexpr std::array<uint64_t, 32> DigitCountSteps = [] {
    std::array<uint64_t, 32> steps{};
    for (size_t bits = 0; bits < steps.size(); ++bits) {
        const uint64_t least = uint64_t{1} << bits;
        const uint64_t most = (least << 1) - 1;
        uint64_t digits = 1;
        uint64_t power = 10;
        while (power <= least) {
            power *= 10;
            ++digits;
        }
        steps[bits] = (digits << 32) + (power <= most ? (uint64_t{1} << 32) - power : 0);
    }
    return steps;
}();

// The count of v's decimal digits, 1 for zero: one look-up by bit width, no comparison.
[[gnu::always_inline]] inline uint32_t DecimalCount32(uint32_t v) {
    return static_cast<uint32_t>((v + DigitCountSteps[static_cast<size_t>(31 - std::countl_zero(v | 1u))]) >>
                                 32);
}

// A whole number's text built aside: copied into a character buffer with room for it, cut by
// PutAscii otherwise.
template <class S, bool Wide>
[[gnu::always_inline]] inline TSQLState WholeTextAside(S v, void* target, SQLLEN bufferLength,
                                                       SQLLEN* length) {
    char text[24];
    size_t size = 0;
    uint64_t magnitude = static_cast<uint64_t>(v);
    if constexpr (std::is_signed_v<S>) {
        if (v < 0) {
            text[size++] = '-';
            magnitude = 0 - magnitude;
        }
    }
    size += Decimal64Text(magnitude, text + size);
    if constexpr (!Wide) {
        if (target != nullptr && bufferLength > static_cast<SQLLEN>(size)) {
            CopyBytes<32>(target, text, size);
            static_cast<char*>(target)[size] = 0;
            if (length != nullptr) {
                StoreLen(length, static_cast<SQLLEN>(size));
            }
            return TSQLState::ssSuccess;
        }
    }
    return PutAscii<Wide>(text, size, target, bufferLength, length, size);
}

// WholeTextAside out of line: the rare way of a routine whose common way needs no stack frame.
template <class S, bool Wide>
[[gnu::noinline]] TSQLState WholeTextCut(S v, void* target, SQLLEN bufferLength, SQLLEN* length) {
    return WholeTextAside<S, Wide>(v, target, bufferLength, length);
}

// A whole number's decimal text. A value of up to 32 bits goes straight into a character buffer
// with room for it and its terminator: up to seven digits as one word shifted past its leading
// zeros, whose next byte is then the terminator, stored as two overlapping pieces; eight as the
// word and a terminator; nine or ten as a pair or a digit before the word. A short buffer takes
// WholeTextCut; 64-bit values and wide buffers are built aside.
template <class S, bool Wide>
TSQLState WholeText(const uint8_t* data, uint16_t, void* target, SQLLEN bufferLength, SQLLEN* length) {
    S v;
    std::memcpy(&v, data, sizeof v);
    if constexpr (!Wide && sizeof(S) <= 4 && std::endian::native == std::endian::little) {
        const bool negative = std::is_signed_v<S> && v < 0;
        const uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        const uint32_t count = DecimalCount32(magnitude);
        const size_t size = count + (negative ? 1 : 0);
        if (target != nullptr && bufferLength > static_cast<SQLLEN>(size)) [[likely]] {
            char* out = static_cast<char*>(target);
            // A sign the digits overwrite when there is none.
            out[0] = '-';
            out += negative ? 1 : 0;
            if (count <= 7) {
                const uint64_t word = EightDigitsWord(magnitude) >> (8 * (8 - count));
                const uint32_t bytes = count + 1;
                if (bytes >= 4) {
                    const uint32_t first = static_cast<uint32_t>(word);
                    const uint32_t last = static_cast<uint32_t>(word >> (8 * (bytes - 4)));
                    std::memcpy(out, &first, 4);
                    std::memcpy(out + bytes - 4, &last, 4);
                } else {
                    const uint16_t first = static_cast<uint16_t>(word);
                    const uint16_t last = static_cast<uint16_t>(word >> (8 * (bytes - 2)));
                    std::memcpy(out, &first, 2);
                    std::memcpy(out + bytes - 2, &last, 2);
                }
            } else {
                constexpr uint32_t Eight = 100000000;
                const uint32_t upper = magnitude / Eight;
                if (count == 10) {
                    std::memcpy(out, &DigitPairs[static_cast<size_t>(upper) * 2], 2);
                } else if (count == 9) {
                    out[0] = static_cast<char>('0' + upper);
                }
                const uint64_t word = EightDigitsWord(magnitude - upper * Eight);
                std::memcpy(out + count - 8, &word, 8);
                out[count] = 0;
            }
            if (length != nullptr) {
                StoreLen(length, static_cast<SQLLEN>(size));
            }
            return TSQLState::ssSuccess;
        }
        return WholeTextCut<S, Wide>(v, target, bufferLength, length);
    } else {
        return WholeTextAside<S, Wide>(v, target, bufferLength, length);
    }
}

// 10^0 to 10^22: every one exact in a double.
constexpr std::array<double, 23> ExactPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The count of '0' characters that end the eight digits of a word (see EightDigitsWord): its
// zero bytes after xor with "00000000" at the end in memory order, the top bytes on a
// little-endian machine.
[[gnu::always_inline]] inline int TrailingZeroDigits(uint64_t word) {
    word ^= 0x3030303030303030ull;
    return (std::endian::native == std::endian::little ? std::countl_zero(word) : std::countr_zero(word)) / 8;
}

// 5^0 to 5^7.
constexpr std::array<uint32_t, 8> PowersOfFive = {1, 5, 25, 125, 625, 3125, 15625, 78125};

// The room BinaryFractionText needs in text: a sign, eight digits, the point, and a word put
// down past the point.
constexpr size_t BinaryFractionScratch = 24;

// The whole number a non-negative double below 2^37 truncates to; 2^37 or more for a larger
// one or NaN (the processor's conversion answers 2^63 where the language's is undefined).
[[gnu::always_inline]] inline uint64_t TruncatedOrLarge(double v) {
#if defined(__x86_64__)
    return static_cast<uint64_t>(_mm_cvttsd_si64(_mm_set_sd(v)));
#else
    return v < 0x1p37 ? static_cast<uint64_t>(v) : uint64_t{1} << 37;
#endif
}

// A double of at most seven binary places and eight decimal digits (12345.625, 0.5, 1234, 0):
// times 2^7 it is a whole number i, exactly; with t of i's trailing zero bits (at most 7) it is
// the decimal (i / 2^t) * 5^k * 10^-k of k = 7 - t places, the last a 5 when k > 0 (i / 2^t
// odd). One multiplication by a power of two and its round trip decide; no scaling by ten and
// no division. Sets the decimal's digits and places and returns true for such a value (zero,
// or from 2^-7 to below 10^8), false for every other.
[[gnu::always_inline]] inline bool IsBinaryFraction(double v, uint32_t& digits, uint32_t& places) {
    // Below 2^27 with at most seven places, a double's mantissa ends in at least 19 zero bits:
    // most other values fail here, before any conversion.
    if ((std::bit_cast<uint64_t>(v) & ((uint64_t{1} << 19) - 1)) != 0) {
        return false;
    }
    const double scaled = std::fabs(v) * 128;
    const uint64_t i = TruncatedOrLarge(scaled);
    // Below 2^37 the decimal below stays within 64 bits (and 10^8 * 2^7 is below 2^37).
    if (i >= uint64_t{1} << 37 || static_cast<double>(static_cast<int64_t>(i)) != scaled) {
        return false;
    }
    const auto zeros = static_cast<uint32_t>(std::countr_zero(i | 128));
    places = 7 - zeros;
    const uint64_t decimal = (i >> zeros) * PowersOfFive[places];
    digits = static_cast<uint32_t>(decimal);
    return decimal < PowersOfTen32[8];
}

// "%.15G" of a binary fraction (see IsBinaryFraction) into text (room for 24), of its digits
// and places: the decimal's places end in a 5, so there is no trailing zero to drop, and its
// magnitude (2^-7 to below 10^8) and eight digits mean fixed notation without rounding. The
// digits are one word (see EightDigitsWord) cut past its leading zeros but one before the point,
// put down twice, the second time from the point on (a whole number's point and what follows it
// are the terminator's place and beyond). Returns the length; whole: that of the sign and whole
// digits.
[[gnu::always_inline]] inline size_t BinaryFractionText(bool negative, uint32_t digits, uint32_t places,
                                                        char* text, size_t& whole) {
    const uint64_t eight = EightDigitsWord(digits);
    // Leading zeros are cut but for the last digit (a zero's one) and one before the point of
    // a fraction below 1; the word's top byte counted as a digit keeps the count within 7.
    const uint32_t leading = std::min(
        static_cast<uint32_t>(std::countr_zero((eight ^ 0x3030303030303030ull) | (uint64_t{1} << 56))) / 8,
        7 - places);
    const uint64_t word = eight >> (8 * leading);
    const uint32_t wholeDigits = 8 - leading - places;
    const uint64_t fraction = word >> ((8 * wholeDigits) & 63);
    const size_t sign = negative ? 1 : 0;
    text[0] = '-';
    char* const out = text + sign;
    std::memcpy(out, &word, 8);
    out[wholeDigits] = '.';
    std::memcpy(out + wholeDigits + 1, &fraction, 8);
    whole = sign + wholeDigits;
    return whole + places + (places != 0 ? 1 : 0);
}

// "%.15G" of a double that lies within half a unit in its last place of a decimal D of at most
// 15 significant digits (0.125, 1234.5, 0.1): the double rounds to D at 15 digits, so the text
// is D's, in fixed notation, trailing fraction zeros dropped. Proof of the premise: D divided
// back, m / 10^j with both exact, rounds to the double. Such values are what a table mostly
// holds; the rest (1/3, 1e300) return 0 and take the full formatting. No division by a variable
// in the common case and no allocation. whole: the length of the sign and whole digits.
// The longest text ShortDecimalText writes: a sign, "0.", three zeros and 15 digits.
constexpr size_t ShortDecimalRoom = 21;
// The room ShortDecimalText needs in text: its digits are moved in blocks of 16, which may run
// past the text's end (the bytes there are left undefined).
constexpr size_t ShortDecimalScratch = 40;

[[gnu::always_inline]] inline size_t ShortDecimalText(double v, char* text, size_t& whole) {
    const double magnitude = std::fabs(v);
    // Fixed notation only: "%.15G" writes the decimal exponents -4 to 14 so.
    if (!(magnitude >= 1e-4 && magnitude < 1e15)) {
        return 0;
    }
    // The scale j that brings 15 significant digits before the point: 14 minus the decimal
    // exponent, estimated from the binary one (floor(e * log10 2) as (e * 78913) >> 18; the
    // estimate is at most one too small, corrected below). The magnitude is a normal number.
    const int binaryExponent = static_cast<int>((std::bit_cast<uint64_t>(magnitude) >> 52) & 0x7FF) - 1023;
    int j = 14 - ((binaryExponent * 78913) >> 18);
    if (j < 0 || j >= static_cast<int>(ExactPowersOfTen.size())) {
        return 0;
    }
    double scaled = magnitude * ExactPowersOfTen[static_cast<size_t>(j)];
    if (scaled >= 1e15 && j > 0) {
        --j;
        scaled = magnitude * ExactPowersOfTen[static_cast<size_t>(j)];
    }
    // Below 2^50 a half is added exactly: the nearest whole number (a tie rounds up, which the
    // check below settles either way).
    if (!(scaled < 1e15)) {
        return 0;
    }
    // The scaled magnitude is at least 10^14 (j is at least 14 minus its decimal exponent), so
    // m has 15 digits; one that rounded up to 10^15 is left to the full formatting.
    const uint64_t m = static_cast<uint64_t>(static_cast<int64_t>(scaled + 0.5));
    if (m - PowersOfTen[14] >= PowersOfTen[15] - PowersOfTen[14] ||
        static_cast<double>(m) / ExactPowersOfTen[static_cast<size_t>(j)] != magnitude) {
        return 0;
    }
    constexpr int count = 15;
    const int exponent = count - 1 - j;
    if (exponent < -4 || exponent > 14) {
        return 0;
    }
    // The digits as the first eight and the last seven, into digits[0..15) (16 bytes after them
    // for the block moves below). The last seven are made only when they are not all zeros:
    // a decimal of eight significant digits or fewer, the usual case, needs one word.
    constexpr uint64_t Seven = 10000000;
    const uint64_t upper = m / Seven;
    const uint64_t lower = m - upper * Seven;
    const uint64_t firstEight = EightDigitsWord(static_cast<uint32_t>(upper));
    char digits[32];
    int zeros;
    if (lower == 0) {
        std::memset(digits + 8, '0', 8);
        zeros = 7 + TrailingZeroDigits(firstEight);
    } else {
        // Eight digits of a value below 10^7: a leading '0', overwritten by the first eight's last.
        const uint64_t lastEight = EightDigitsWord(static_cast<uint32_t>(lower));
        std::memcpy(digits + 7, &lastEight, 8);
        zeros = TrailingZeroDigits(lastEight);
    }
    std::memcpy(digits, &firstEight, 8);
    // The fraction's trailing zeros are dropped (whole numbers keep theirs): of the j places,
    // `places` are written, and of the count digits `kept`.
    const int dropped = std::min(zeros, j);
    const int places = j - dropped;
    const int kept = count - dropped;
    const char* const first = digits;
    size_t size = v < 0 ? 1 : 0;
    text[0] = '-';
    if (places == 0) {
        std::memcpy(text + size, first, 16);
        whole = size + static_cast<size_t>(kept);
        return whole;
    }
    if (const int wholeDigits = count - j; wholeDigits > 0) {
        std::memcpy(text + size, first, 16);
        size += static_cast<size_t>(wholeDigits);
        whole = size;
        text[size++] = '.';
        std::memcpy(text + size, first + wholeDigits, 16);
        return size + static_cast<size_t>(places);
    }
    // "0.", then the zeros of a decimal exponent of -1 to -4 (at most three), then the digits.
    std::memcpy(text + size, "0.000000", 8);
    whole = size + 1;
    size += 2 + static_cast<size_t>(j - count);
    std::memcpy(text + size, first, 16);
    return size + static_cast<size_t>(kept);
}

// Whether a double, or a real (S float) widened, is a binary fraction of a few places whose
// text BinaryFractionText writes (see IsBinaryFraction). Such a double's shortest text is its
// exact decimal, and so is a real's below 2^25; from there on a real's neighbours lie four or
// more apart and fewer digits may read back as it (99999990 for 99999992), so a real must be
// smaller.
template <class S>
[[gnu::always_inline]] inline bool IsExactFraction(double d, uint32_t& digits, uint32_t& places) {
    if constexpr (std::is_same_v<S, float>) {
        if (!(std::fabs(d) < 0x1p25)) {
            return false;
        }
    }
    return std::endian::native == std::endian::little && IsBinaryFraction(d, digits, places);
}

// A double's text as the converter registry writes it (see WriteDoubleText); the two quick ways
// write the same for the values they take (a decimal of at most 15 digits that reads back as the
// double is its shortest). A negative zero is "-0", which reads back as itself (the registry
// writes "0"; the general path keeps the sign too, and the quick way tells zeros apart by the
// sign bit alone). whole: the part that must reach a character buffer (see WholePartOf).
size_t DoubleText(double v, char* text, size_t& whole) {
    if (uint32_t digits = 0, places = 0; IsExactFraction<double>(v, digits, places)) {
        return BinaryFractionText(std::signbit(v), digits, places, text, whole);
    }
    if (const size_t size = ShortDecimalText(v, text, whole); size != 0) {
        return size;
    }
    const size_t size = WriteDoubleText(v, text);
    whole = WholePartOf(std::string_view(text, size));
    return size;
}

// A double's text built aside and cut by PutAscii (see DoubleText).
template <bool Wide>
[[gnu::always_inline]] inline TSQLState DoubleTextAside(double v, void* target, SQLLEN bufferLength,
                                                        SQLLEN* length) {
    char text[FloatTextCapacity];
    size_t whole = 0;
    const size_t size = DoubleText(v, text, whole);
    return PutAscii<Wide>(text, size, target, bufferLength, length, whole);
}

// DoubleTextAside out of line, for the narrow routine's rare way.
[[gnu::noinline]] TSQLState DoubleTextCut(double v, void* target, SQLLEN bufferLength, SQLLEN* length) {
    return DoubleTextAside<false>(v, target, bufferLength, length);
}

// The full formatting's text of a double (see WriteDoubleText) cut by PutAscii, for a narrow
// buffer: the way of a value neither quick way writes, without trying them again.
[[gnu::noinline]] TSQLState LongDoubleTextCut(double v, void* target, SQLLEN bufferLength, SQLLEN* length) {
    char text[FloatTextCapacity];
    const size_t size = WriteDoubleText(v, text);
    return PutAscii<false>(text, size, target, bufferLength, length,
                           WholePartOf(std::string_view(text, size)));
}

// A double's text into a narrow buffer with room for any short text (see ShortDecimalText),
// in one copy with its terminator, for a value BinaryFractionText does not write; any other
// text takes DoubleTextCut. Out of line: the rarer way of RealText.
[[gnu::noinline]] TSQLState ShortDecimalCut(double v, void* target, SQLLEN bufferLength, SQLLEN* length) {
    char text[ShortDecimalScratch];
    size_t whole = 0;
    if (const size_t size = ShortDecimalText(v, text, whole); size != 0) {
        text[size] = 0;
        CopyBytes<32>(target, text, size + 1);
        if (length != nullptr) {
            StoreLen(length, static_cast<SQLLEN>(size));
        }
        return TSQLState::ssSuccess;
    }
    return LongDoubleTextCut(v, target, bufferLength, length);
}

// A real's text (see WriteRealText) built aside and cut by PutAscii. Out of line: a real that is
// no binary fraction of a few places (see RealText) is the rarer way.
template <bool Wide>
[[gnu::noinline]] TSQLState SingleTextCut(float v, void* target, SQLLEN bufferLength, SQLLEN* length) {
    char text[FloatTextCapacity];
    size_t whole = 0;
    size_t size = 0;
    if (uint32_t digits = 0, places = 0; IsExactFraction<float>(static_cast<double>(v), digits, places)) {
        size = BinaryFractionText(std::signbit(v), digits, places, text, whole);
    } else {
        size = WriteRealText(v, text);
        whole = WholePartOf(std::string_view(text, size));
    }
    return PutAscii<Wide>(text, size, target, bufferLength, length, whole);
}

// A floating-point number's text: a double's or a real's shortest (the converter registry's
// texts). A binary fraction of a few places (the same text both ways) goes straight into a
// narrow buffer with room for any short text, in one copy with its terminator; a narrow buffer
// with that room takes ShortDecimalCut for any other double, one without DoubleTextCut, so that
// the common way calls nothing. A real takes SingleTextCut where it is no such fraction.
template <class S, bool Wide>
TSQLState RealText(const uint8_t* data, uint16_t, void* target, SQLLEN bufferLength, SQLLEN* length) {
    S v;
    std::memcpy(&v, data, sizeof v);
    const double d = static_cast<double>(v);
    constexpr bool Single = std::is_same_v<S, float>;
    if constexpr (!Wide) {
        if (target != nullptr && bufferLength > static_cast<SQLLEN>(ShortDecimalRoom)) {
            uint32_t digits = 0;
            uint32_t places = 0;
            if (!IsExactFraction<S>(d, digits, places)) [[unlikely]] {
                if constexpr (Single) {
                    return SingleTextCut<false>(v, target, bufferLength, length);
                } else {
                    return ShortDecimalCut(d, target, bufferLength, length);
                }
            }
            char text[BinaryFractionScratch];
            size_t whole = 0;
            const size_t size =
                BinaryFractionText((std::bit_cast<uint64_t>(d) >> 63) != 0, digits, places, text, whole);
            text[size] = 0;
            if (length != nullptr) {
                StoreLen(length, static_cast<SQLLEN>(size));
            }
            // A sign, eight digits and the point at most: the copy's longer ways fall away.
            if (size > 10) {
                __builtin_unreachable();
            }
            CopyBytes<32>(target, text, size + 1);
            return TSQLState::ssSuccess;
        }
        if constexpr (Single) {
            return SingleTextCut<false>(v, target, bufferLength, length);
        } else {
            return DoubleTextCut(d, target, bufferLength, length);
        }
    } else if constexpr (Single) {
        return SingleTextCut<true>(v, target, bufferLength, length);
    } else {
        return DoubleTextAside<true>(d, target, bufferLength, length);
    }
}

// The day of the last timestamp text this thread wrote into a narrow buffer, and its text
// "yyyy-mm-dd " (with the blank): the rows of a result mostly share their day, whose checks and
// digits are then made once. Key: the stamp's year, month and day as they lie in its first
// eight bytes (the rest masked off); a key no stamp has until then.
struct TStampDay {
    uint64_t Key;
    char Text[16];
};
constexpr uint64_t StampDayBytes =
    std::endian::native == std::endian::little ? 0x0000FFFFFFFFFFFFull : 0xFFFFFFFFFFFF0000ull;
static_assert(offsetof(TSQLTimeStamp, Year) == 0 && offsetof(TSQLTimeStamp, Day) == 4);
[[gnu::tls_model("initial-exec")]] thread_local constinit TStampDay LastStampDay{~0ull, {}};

// A timestamp's text as the general path writes it: "yyyy-mm-dd hh:nn:ss" and Digits fraction
// digits (3, or 6 for bigdatetime), or a time of day alone (TimeOfDay: time, bigtime); the
// all-zero stamp is the date value's zero (1899-12-30). A stamp the store's value refuses
// throws as reading that value does; one no date value holds is 22018. A date and time written
// into a narrow buffer leaves its day in LastStampDay.
template <bool Wide, int Digits, bool TimeOfDay>
[[gnu::always_inline]] inline TSQLState StampTextAside(const uint8_t* data, void* target, SQLLEN bufferLength,
                                                       SQLLEN* length) {
    TSQLTimeStamp stamp;
    std::memcpy(&stamp, data, sizeof stamp);
    if (stamp.Year == 0 && IsNullSQLTimeStamp(stamp)) {
        stamp = TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
    }
    if (!IsWritableStamp(stamp)) {
        CheckSQLTimeStamp(stamp);
        return TSQLState::ss22018;
    }
    // The text's length is the kind's: into a narrow buffer with room for it, written there.
    constexpr size_t Size = (TimeOfDay ? 0 : 11) + 8 + (Digits > 0 ? 1 + Digits : 0);
    if constexpr (!Wide) {
        if (target != nullptr && bufferLength > static_cast<SQLLEN>(Size)) {
            char* const text = static_cast<char*>(target);
            StampChars(stamp, !TimeOfDay, true, Digits, text);
            text[Size] = 0;
            if constexpr (!TimeOfDay) {
                uint64_t key;
                std::memcpy(&key, &stamp, sizeof key);
                std::memcpy(LastStampDay.Text, text, 11);
                LastStampDay.Key = key & StampDayBytes;
            }
            if (length != nullptr) {
                StoreLen(length, static_cast<SQLLEN>(Size));
            }
            return TSQLState::ssSuccess;
        }
    }
    char text[32];
    const size_t size = StampChars(stamp, !TimeOfDay, true, Digits, text);
    return PutAscii<Wide>(text, size, target, bufferLength, length);
}

// StampTextAside out of line: the rare way of a routine whose common way is short.
template <bool Wide, int Digits, bool TimeOfDay>
[[gnu::noinline]] TSQLState StampTextCut(const uint8_t* data, void* target, SQLLEN bufferLength,
                                         SQLLEN* length) {
    return StampTextAside<Wide, Digits, TimeOfDay>(data, target, bufferLength, length);
}

// A date and time's text into a narrow buffer with room for it (Size characters and the
// terminator) whose day is not the one this thread wrote last: checked and written here, calling
// nothing, and its day kept. A day past the 28th (whose check asks the month's length) and every
// stamp that fails a check take StampTextCut, which keeps a good day too. Nothing is written
// before every check passed.
template <int Digits>
[[gnu::noinline]] TSQLState StampTextNewDay(const uint8_t* data, void* target, SQLLEN bufferLength,
                                            SQLLEN* length) {
    constexpr size_t Size = 11 + 8 + (Digits > 0 ? 1 + Digits : 0);
    TSQLTimeStamp stamp;
    std::memcpy(&stamp, data, sizeof stamp);
    if (!(stamp.Year >= 1 && stamp.Year <= 9999 && stamp.Month >= 1 && stamp.Month <= 12 && stamp.Day >= 1 &&
          stamp.Day <= 28 && stamp.Hour <= 23 && stamp.Minute <= 59 && stamp.Second <= 59 &&
          stamp.Fractions <= 999999999u)) {
        return StampTextCut<false, Digits, false>(data, target, bufferLength, length);
    }
    char* const text = static_cast<char*>(target);
    StampChars(stamp, true, true, Digits, text);
    text[Size] = 0;
    uint64_t key;
    std::memcpy(&key, data, sizeof key);
    TStampDay& day = LastStampDay;
    std::memcpy(day.Text, text, 8);
    std::memcpy(day.Text + 7, text + 7, 4);
    day.Key = key & StampDayBytes;
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(Size));
    }
    return TSQLState::ssSuccess;
}

// A timestamp's text (see StampTextAside). A date and time into a narrow buffer with room for
// it whose day is the one this thread wrote last takes that day's text as it is: only the time
// of day is checked and written. Another day takes StampTextNewDay.
template <bool Wide, int Digits, bool TimeOfDay>
TSQLState StampText(const uint8_t* data, uint16_t, void* target, SQLLEN bufferLength, SQLLEN* length) {
    if constexpr (!Wide && !TimeOfDay) {
        constexpr size_t Size = 11 + 8 + (Digits > 0 ? 1 + Digits : 0);
        if (target == nullptr || bufferLength <= static_cast<SQLLEN>(Size)) [[unlikely]] {
            return StampTextCut<Wide, Digits, TimeOfDay>(data, target, bufferLength, length);
        }
        uint64_t key;
        std::memcpy(&key, data, sizeof key);
        const TStampDay& day = LastStampDay;
        if ((key & StampDayBytes) != day.Key) {
            return StampTextNewDay<Digits>(data, target, bufferLength, length);
        }
        TSQLTimeStamp stamp;
        std::memcpy(&stamp, data, sizeof stamp);
        if (!(stamp.Hour <= 23 && stamp.Minute <= 59 && stamp.Second <= 59 && stamp.Fractions <= 999999999u))
            [[unlikely]] {
            return StampTextCut<Wide, Digits, TimeOfDay>(data, target, bufferLength, length);
        }
        char* const text = static_cast<char*>(target);
        std::memcpy(text, day.Text, 8);
        std::memcpy(text + 7, day.Text + 7, 4);
        StampChars(stamp, false, true, Digits, text + 11);
        text[Size] = 0;
        if (length != nullptr) {
            StoreLen(length, static_cast<SQLLEN>(Size));
        }
        return TSQLState::ssSuccess;
    } else {
        return StampTextAside<Wide, Digits, TimeOfDay>(data, target, bufferLength, length);
    }
}

// A timestamp into SQL_TIMESTAMP_STRUCT, copied part by part as the general path copies it
// from its variant; a stamp the store's value refuses throws as reading that value does.
TSQLState StampInto(const uint8_t* data, uint16_t, void* target, SQLLEN, SQLLEN* length) {
    static_assert(sizeof(SQL_TIMESTAMP_STRUCT) == sizeof(TSQLTimeStamp));
    TSQLTimeStamp stamp;
    std::memcpy(&stamp, data, sizeof stamp);
    CheckSQLTimeStamp(stamp);
    if (target != nullptr) {
        std::memcpy(target, &stamp, sizeof stamp);
    }
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(sizeof stamp));
    }
    return TSQLState::ssSuccess;
}

// The N decimal digits of v (below 10^N), leading zeros kept, into out[0..N): two at a time from
// the end.
template <int N>
[[gnu::always_inline]] inline void FixedDigits(uint64_t v, char* out) {
    for (int i = N; i >= 2; i -= 2) {
        std::memcpy(out + i - 2, &DigitPairs[static_cast<size_t>(v % 100) * 2], 2);
        v /= 100;
    }
    if constexpr (N % 2 == 1) {
        out[0] = static_cast<char>('0' + v);
    }
}

// A magnitude's digits for its text: digits[0..MagnitudeSlots), most significant first, padded
// with zeros in front, so that digit k (of 10^k) is at digits[MagnitudeSlots - 1 - k] whatever
// the count; a fraction of up to 63 places reads its leading zeros from the padding.
constexpr int MagnitudeSlots = 64;

// The largest column scale with a text routine of its own.
constexpr int MaxNumericScale = 38;

// The room a magnitude's text is built in (see ExactText): the slots, the zeros that fill the
// fraction up to the column's scale, the point and a terminator.
constexpr int MagnitudeRoom = MagnitudeSlots + MaxNumericScale + 2;

// The digits of a 64-bit magnitude into the slots (see MagnitudeSlots); returns their count (0
// for zero). Blocks of eight digits, each without a division; one division by a constant splits
// a value of up to ten digits into a pair and eight, one of up to 16 into two blocks of eight;
// above that the two 10-digit halves are independent (no division chain over the whole value).
[[gnu::always_inline]] inline int Magnitude64Digits(uint64_t v, char* digits) {
    constexpr uint64_t Eight = 100000000ull;
    constexpr uint64_t Half = 10000000000ull;
    if (v < Eight) {
        std::memset(digits, '0', MagnitudeSlots - 8);
        EightDigits(static_cast<uint32_t>(v), digits + MagnitudeSlots - 8);
    } else if (v < Half) {
        std::memset(digits, '0', MagnitudeSlots - 10);
        TenDigits(v, digits + MagnitudeSlots - 10);
    } else if (v < Eight * Eight) {
        std::memset(digits, '0', MagnitudeSlots - 16);
        const uint64_t upper = v / Eight;
        EightDigits(static_cast<uint32_t>(upper), digits + MagnitudeSlots - 16);
        EightDigits(static_cast<uint32_t>(v - upper * Eight), digits + MagnitudeSlots - 8);
    } else {
        std::memset(digits, '0', MagnitudeSlots - 20);
        TenDigits(v / Half, digits + MagnitudeSlots - 20);
        TenDigits(v % Half, digits + MagnitudeSlots - 10);
    }
    return static_cast<int>(DecimalCount(v));
}

// The digits of a 128-bit magnitude of at least 2^64 into the slots; returns their count: blocks
// of 19 digits through 128-bit division.
[[gnu::noinline]] int WideMagnitudeDigits(uint64_t low, uint64_t high, char* digits) {
    constexpr uint64_t Block = 10000000000000000000ull;
    unsigned __int128 magnitude = (static_cast<unsigned __int128>(high) << 64) | low;
    std::memset(digits, '0', MagnitudeSlots - 39);
    FixedDigits<19>(static_cast<uint64_t>(magnitude % Block), digits + MagnitudeSlots - 19);
    magnitude /= Block;
    FixedDigits<19>(static_cast<uint64_t>(magnitude % Block), digits + MagnitudeSlots - 38);
    // At most 3 is left of a 128-bit value.
    digits[MagnitudeSlots - 39] = static_cast<char>('0' + static_cast<int>(magnitude / Block));
    // At least 2^64: 20 digits or more.
    int first = MagnitudeSlots - 39;
    while (digits[first] == '0') {
        ++first;
    }
    return MagnitudeSlots - first;
}

// The digits of a numeric's 128-bit magnitude (its 16 little-endian bytes, read where they are
// stored) into the slots; returns their count (0 for zero).
[[gnu::always_inline]] inline int MagnitudeDigits(const uint8_t* magnitudeBytes, char* digits) {
    const uint64_t low = LoadLE64(magnitudeBytes);
    const uint64_t high = LoadLE64(magnitudeBytes + 8);
    if (high == 0) [[likely]] {
        return Magnitude64Digits(low, digits);
    }
    return WideMagnitudeDigits(low, high, digits);
}

// An exact number's text whose fraction loses digits (places beyond ColumnScale), see ExactText:
// the fraction's trailing zeros are dropped, then zeros are added up to the column's scale.
template <int ColumnScale, bool Wide>
[[gnu::noinline]] TSQLState ExactTextCut(const char* digits, int count, int places, bool negative, void* target,
                                         SQLLEN bufferLength, SQLLEN* length) {
    constexpr size_t Unit = Wide ? 2 : 1;
    const int integerDigits = count - places;
    const size_t whole = (negative ? 1 : 0) + static_cast<size_t>(integerDigits > 0 ? integerDigits : 1);
    int low = 0;
    while (low < places && digits[MagnitudeSlots - 1 - low] == '0') {
        ++low;
    }
    const int fraction = places - low;
    const int fractionChars = std::max(fraction, ColumnScale);
    const size_t size = whole + (fractionChars > 0 ? 1 + static_cast<size_t>(fractionChars) : 0);
    const bool fits = target != nullptr && bufferLength >= static_cast<SQLLEN>((size + 1) * Unit);
    // Sign, 64 digits, point, 63 fraction digits at most.
    char local[160];
    char* text = !Wide && fits ? static_cast<char*>(target) : local;
    char* out = text;
    if (negative) {
        *out++ = '-';
    }
    if (integerDigits > 0) {
        CopyBytes<32>(out, digits + MagnitudeSlots - count, static_cast<size_t>(integerDigits));
        out += integerDigits;
    } else {
        *out++ = '0';
    }
    if (fractionChars > 0) {
        *out++ = '.';
        CopyBytes<32>(out, digits + MagnitudeSlots - places, static_cast<size_t>(fraction));
        out += fraction;
        if (fraction < ColumnScale) {
            std::memset(out, '0', static_cast<size_t>(ColumnScale - fraction));
        }
    }
    if (!fits) {
        return PutAscii<Wide>(text, size, target, bufferLength, length, whole);
    }
    if constexpr (Wide) {
        WriteAscii<true>(text, size, target);
    } else {
        text[size] = 0;
    }
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(size * Unit));
    }
    return TSQLState::ssSuccess;
}

// An exact number's text whose places do not exceed the column's scale, built where its digits
// lie (see ExactText): returns where it begins; size: its length, whole: its sign and whole
// digits. No fraction digit goes, and the text is the digits followed by ColumnScale - places
// zeros, the point ColumnScale from the end (a value below one reads its "0" from the padding):
// the zeros after the slots, the fraction moved one right for the point.
template <int ColumnScale>
[[gnu::always_inline]] inline char* ExactTextInPlace(char* digits, int count, int places, bool negative,
                                                     size_t& size, size_t& whole) {
    const int integerDigits = count - places;
    const size_t wholeDigits = static_cast<size_t>(integerDigits > 0 ? integerDigits : 1);
    char* end = digits + MagnitudeSlots;
    if constexpr (ColumnScale > 0) {
        std::memset(end, '0', ColumnScale);
        end += ColumnScale - places;
        char* const point = end - ColumnScale;
        std::memmove(point + 1, point, ColumnScale);
        *point = '.';
        ++end;
    }
    char* begin = end - (ColumnScale > 0 ? ColumnScale + 1 : 0) - wholeDigits;
    if (negative) {
        *--begin = '-';
    }
    size = static_cast<size_t>(end - begin);
    whole = (negative ? 1 : 0) + wholeDigits;
    return begin;
}

// An exact number's text as the general path writes it through a decimal: `places` of the
// magnitude's count digits (in the slots, see MagnitudeSlots) are its fraction, whose trailing
// zeros are dropped before zeros are added again up to the column's scale (ColumnScale); "-"
// for a negative value that is not zero. The text goes straight into a character buffer with
// room for all of it and its terminator; into a shorter one it is cut as PutAscii cuts, the sign
// and whole digits being the part that must fit. digits has MagnitudeRoom bytes, the ones after
// the slots scratch.
template <int ColumnScale, bool Wide>
[[gnu::always_inline]] inline TSQLState ExactText(char* digits, int count, int places, bool negative,
                                                  void* target, SQLLEN bufferLength, SQLLEN* length) {
    if (places > ColumnScale) [[unlikely]] {
        return ExactTextCut<ColumnScale, Wide>(digits, count, places, negative, target, bufferLength, length);
    }
    // The value's own scale or fewer places, the usual case: built in place.
    size_t size = 0;
    size_t whole = 0;
    char* const begin = ExactTextInPlace<ColumnScale>(digits, count, places, negative, size, whole);
    if (!Wide && target != nullptr && bufferLength > static_cast<SQLLEN>(size)) {
        begin[size] = 0;
        CopyBytes<64>(target, begin, size + 1);
        if (length != nullptr) {
            StoreLen(length, static_cast<SQLLEN>(size));
        }
        return TSQLState::ssSuccess;
    }
    return PutAscii<Wide>(begin, size, target, bufferLength, length, whole);
}

// A stored numeric's text (see ExactText) at its own scale; a magnitude wider than the value's
// precision throws as reading the decimal does.
template <int ColumnScale, bool Wide>
[[gnu::always_inline]] inline TSQLState NumericTextAside(const uint8_t* data, void* target,
                                                         SQLLEN bufferLength, SQLLEN* length) {
    // The fields read in place: a copy of the whole structure first would make the wide loads of
    // the magnitude wait for the narrower stores of the copy.
    const uint8_t precisionField = data[offsetof(DB_NUMERIC, precision)];
    const uint8_t scaleField = data[offsetof(DB_NUMERIC, scale)];
    const uint8_t signField = data[offsetof(DB_NUMERIC, sign)];
    char digits[MagnitudeRoom];
    const int count = MagnitudeDigits(data + offsetof(DB_NUMERIC, val), digits);
    int places = 0;
    bool negative = false;
    if (count > 0) {
        const int precision = std::min<int>(precisionField, MaxBcdDigits);
        if (count > precision) {
            throw Exception("Numeric overflow");
        }
        places = std::min<int>(scaleField & BcdPlacesMask, precision);
        negative = signField == 0;
    }
    return ExactText<ColumnScale, Wide>(digits, count, places, negative, target, bufferLength, length);
}

// NumericTextAside out of line, for the narrow routine's rare ways.
template <int ColumnScale>
[[gnu::noinline]] TSQLState NumericTextCut(const uint8_t* data, void* target, SQLLEN bufferLength,
                                           SQLLEN* length) {
    return NumericTextAside<ColumnScale, false>(data, target, bufferLength, length);
}

// For each bit width (0 to 64): the decimal digit count of the width's smallest value, and the
// power of ten at which the width's values have one digit more (all ones when none of them
// reaches it), so that a 64-bit value's count is one look-up and one comparison.
struct TDigitCountStep {
    uint64_t Power;
    uint64_t Count;
};
constexpr std::array<TDigitCountStep, 65> DigitCountSteps64 = [] {
    std::array<TDigitCountStep, 65> steps{};
    for (size_t bits = 0; bits < steps.size(); ++bits) {
        const uint64_t least = bits == 0 ? 0 : uint64_t{1} << (bits - 1);
        const uint64_t most = bits == 0 ? 0 : bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
        uint64_t count = 0;
        uint64_t power = 1;
        // The smallest value of a width is at most 2^63, below 10^19: the power does not wrap.
        while (power <= least) {
            power *= 10;
            ++count;
        }
        steps[bits] = {power <= most ? power : ~uint64_t{0}, count};
    }
    return steps;
}();

// The count of v's decimal digits (0 for zero).
[[gnu::always_inline]] inline int DecimalCount64(uint64_t v) {
    const TDigitCountStep& step = DigitCountSteps64[static_cast<size_t>(std::bit_width(v))];
    return static_cast<int>(step.Count + (v >= step.Power ? 1 : 0));
}


// The upper digits of a magnitude of 17 to 20 digits (upper: the magnitude without its last
// eight, 9 to 12 digits) into end[-20..-8).
[[gnu::always_inline]] inline void UpperTwelveDigits(uint64_t upper, char* end) {
    constexpr uint64_t Eight = 100000000ull;
    const uint64_t top = upper / Eight;  // at most 1844
    EightDigits(static_cast<uint32_t>(upper - top * Eight), end - 16);
    const uint64_t topHundreds = top / 100;
    std::memcpy(end - 20, &DigitPairs[static_cast<size_t>(topHundreds) * 2], 2);
    std::memcpy(end - 18, &DigitPairs[static_cast<size_t>(top - topHundreds * 100) * 2], 2);
}

// The digits of v (below 2^64) right-aligned to end, leading zeros filling at least eight: up
// to 8 digits in one digit word, up to 10 with a pair before it, up to 16 in two words, up to
// 20 in two words and two pairs. Returns the word of the last eight.
[[gnu::always_inline]] inline uint64_t Magnitude64Before(uint64_t v, char* end) {
    constexpr uint64_t Eight = 100000000ull;
    if (v < Eight) {
        const uint64_t word = EightDigitsWord(static_cast<uint32_t>(v));
        std::memcpy(end - 8, &word, 8);
        return word;
    }
    const uint64_t upper = v / Eight;
    const uint64_t word = EightDigitsWord(static_cast<uint32_t>(v - upper * Eight));
    std::memcpy(end - 8, &word, 8);
    if (upper < 100) {
        std::memcpy(end - 10, &DigitPairs[static_cast<size_t>(upper) * 2], 2);
    } else if (upper < Eight) {
        EightDigits(static_cast<uint32_t>(upper), end - 16);
    } else {
        UpperTwelveDigits(upper, end);
    }
    return word;
}

// A numeric's narrow text as NumericTextAside writes it, for the common case that
// Exact64Size admits: the digits of v are made in a scratch text, the fraction moved one right
// for the point, and the text (`size` characters; `sign` 1 for a leading "-") copied with its
// terminator.
template <int ColumnScale>
[[gnu::always_inline]] inline void Exact64Text(uint64_t v, size_t size, int sign, void* target,
                                               SQLLEN* length) {
    constexpr int Point = ColumnScale > 0 ? 1 : 0;
    // The digits end at end[-1]: room before them for a fraction of up to 38 places, its leading
    // zero and the sign, and after them for the moved fraction and the terminator.
    char text[56];
    char* const end = text + 42;
    if constexpr (ColumnScale >= 8) {
        std::memset(end - ColumnScale - 1, '0', ColumnScale + 1 - 8);
    }
    const uint64_t lastEight = Magnitude64Before(v, end);
    if constexpr (ColumnScale > 0 && ColumnScale <= 6 && std::endian::native == std::endian::little) {
        // The point, the fraction (the last eight's top bytes) and the terminator in one word.
        const uint64_t tail = (lastEight >> (8 * (8 - ColumnScale)) << 8) | '.';
        std::memcpy(end - ColumnScale, &tail, 8);
    } else if constexpr (ColumnScale > 0) {
        char fraction[ColumnScale];
        std::memcpy(fraction, end - ColumnScale, ColumnScale);
        std::memcpy(end - ColumnScale + 1, fraction, ColumnScale);
        end[-ColumnScale] = '.';
        end[1] = 0;
    } else {
        end[0] = 0;
    }
    char* const begin = end + Point - static_cast<ptrdiff_t>(size);
    // The sign before the whole digits: outside the text when there is none.
    begin[sign - 1] = '-';
    // A sign, at most 20 whole digits, the point and the places; at least a digit.
    constexpr size_t Longest = 1 + std::max(20 - ColumnScale, 1) + Point + ColumnScale;
    if (size > Longest || size < 1 + Point + ColumnScale) {
        __builtin_unreachable();
    }
    CopyBytes<(Longest < 32 ? 32 : 64)>(target, begin, size + 1);
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(size));
    }
}

// The length of a numeric's narrow text when Exact64Text writes it: a magnitude v below 2^64
// within its precision whose places are the column's scale (placesAreScale, or v is zero) into
// a buffer with room for the text and its terminator; sign is set to 1 for a "-". Zero for any
// other value, which NumericTextAside writes.
template <int ColumnScale>
[[gnu::always_inline]] inline size_t Exact64Size(uint64_t v, bool negative, uint8_t precisionField,
                                                 bool placesAreScale, const void* target, SQLLEN bufferLength,
                                                 int& sign) {
    const int count = DecimalCount64(v);
    const int wholeDigits = count > ColumnScale ? count - ColumnScale : 1;
    sign = negative && v != 0 ? 1 : 0;
    const auto size = static_cast<size_t>(sign + wholeDigits + (ColumnScale > 0 ? 1 : 0) + ColumnScale);
    // A count of at most 20 is within a precision field's cap of MaxBcdDigits.
    const bool fits = count <= precisionField && (placesAreScale || v == 0) && target != nullptr &&
                      bufferLength > static_cast<SQLLEN>(size);
    return fits ? size : 0;
}

// A stored numeric's text (see NumericTextAside). The common narrow way, a magnitude below 2^64
// (Exact64Size), is checked without a stack frame and written by Exact64Text; every other
// narrow value takes NumericTextCut, which starts again.
template <int ColumnScale, bool Wide>
TSQLState NumericText(const uint8_t* data, uint16_t, void* target, SQLLEN bufferLength, SQLLEN* length) {
    if constexpr (!Wide) {
        const uint8_t* const magnitude = data + offsetof(DB_NUMERIC, val);
        if (LoadLE64(magnitude + 8) == 0) [[likely]] {
            const uint64_t v = LoadLE64(magnitude);
            const uint8_t precisionField = data[offsetof(DB_NUMERIC, precision)];
            const bool placesAreScale = (data[offsetof(DB_NUMERIC, scale)] & BcdPlacesMask) == ColumnScale &&
                                        ColumnScale <= precisionField;
            int sign = 0;
            const size_t size =
                Exact64Size<ColumnScale>(v, data[offsetof(DB_NUMERIC, sign)] == 0, precisionField,
                                         placesAreScale, target, bufferLength, sign);
            if (size != 0) [[likely]] {
                Exact64Text<ColumnScale>(v, size, sign, target, length);
                return TSQLState::ssSuccess;
            }
        }
        return NumericTextCut<ColumnScale>(data, target, bufferLength, length);
    } else {
        return NumericTextAside<ColumnScale, true>(data, target, bufferLength, length);
    }
}

// A numeric's received cell (see TCellForm::cfNumeric) made into the record the store makes of
// it (the column's precision in shape's low byte, its scale in the high byte), whose text
// NumericTextCut writes: every byte, state and exception the record's.
template <int ColumnScale>
[[gnu::noinline]] TSQLState NumericCellCut(const uint8_t* data, uint16_t shape, void* target,
                                           SQLLEN bufferLength, SQLLEN* length) {
    const DB_NUMERIC num =
        DecodeNumeric(shape & 0xFF, shape >> 8, std::span<const uint8_t>(data + 1, data[0]));
    return NumericTextCut<ColumnScale>(reinterpret_cast<const uint8_t*>(&num), target, bufferLength, length);
}

// A numeric's text read from its received cell as NumericText writes the record the store
// makes of it, at the column's scale (ReadFromCells picks it only then). A magnitude of up to
// eight bytes, or a longer one whose bytes before its last eight are zero, takes the common way
// (Exact64Size, Exact64Text); every other cell NumericCellCut.
template <int ColumnScale>
TSQLState NumericCellText(const uint8_t* data, uint16_t shape, void* target, SQLLEN bufferLength,
                          SQLLEN* length) {
    // The magnitude's byte count: the length byte counts the sign byte. A cell of length 0 or
    // past MaxNumericLength is never staged; NumericCellCut refuses it as the store would.
    const size_t bytes = data[0] - size_t{1};
    const uint8_t* const magnitude = data + 2;
    uint64_t v = 0;
    bool wide = false;
    if (bytes - 1 < 8) {
        v = LoadBE64(magnitude) >> (8 * (8 - bytes));
    } else if (bytes - 9 < 8) {
        wide = (LoadBE64(magnitude) >> (8 * (16 - bytes))) != 0;
        v = LoadBE64(magnitude + bytes - 8);
    } else {
        wide = bytes != 0;
    }
    if (!wide) [[likely]] {
        int sign = 0;
        const size_t size = Exact64Size<ColumnScale>(v, data[1] != 0, static_cast<uint8_t>(shape), true,
                                                     target, bufferLength, sign);
        if (size != 0) [[likely]] {
            Exact64Text<ColumnScale>(v, size, sign, target, length);
            return TSQLState::ssSuccess;
        }
    }
    return NumericCellCut<ColumnScale>(data, shape, target, bufferLength, length);
}

// The received day of the last 8-byte datetime whose text this thread wrote from its cell
// (days since 1900-01-01; a count no in-range cell has until then) and that day's text
// "yyyy-mm-dd " with the blank.
struct TCellDay {
    int64_t Days;
    char Text[16];
};
[[gnu::tls_model("initial-exec")]] thread_local constinit TCellDay LastCellDay{INT64_MIN, {}};

// 1/300 s ticks in a day: a cell's ticks outside [0, TicksPerDay) are left to the decoder.
constexpr int32_t TicksPerDay = 25920000;

// The time of day of `ticks` (1/300 s since midnight, within the day) in stamp, rounded to
// milliseconds as the store rounds a received datetime's.
[[gnu::always_inline]] inline void SetTicksOfDay(int32_t ticks, TSQLTimeStamp& stamp) {
    const uint32_t msOfDay = (static_cast<uint32_t>(ticks) * 20 + 3) / 6;
    const uint32_t seconds = msOfDay / 1000;
    const uint32_t hour = seconds / 3600;
    const uint32_t secondsOfHour = seconds - hour * 3600;
    const uint32_t minute = secondsOfHour / 60;
    stamp.Hour = static_cast<uint16_t>(hour);
    stamp.Minute = static_cast<uint16_t>(minute);
    stamp.Second = static_cast<uint16_t>(secondsOfHour - minute * 60);
    stamp.Fractions = (msOfDay - seconds * 1000) * 1000000;
}

// An 8-byte datetime cell's text whose day is not the thread's last, or that does not take the
// common way: the stamp the store would hold, then the stored stamp's own routine, so that
// every byte and state is the record's. A whole text of an in-range cell keeps its day.
[[gnu::noinline]] TSQLState DayTicksTextNewDay(const uint8_t* data, void* target, SQLLEN bufferLength,
                                               SQLLEN* length) {
    const auto ticks = static_cast<int32_t>(LoadLE32(data + 4));
    const bool inDay = ticks >= 0 && ticks < TicksPerDay;
    TSQLTimeStamp stamp;
    if (inDay) {
        const uint8_t midnight[8] = {data[0], data[1], data[2], data[3], 0, 0, 0, 0};
        stamp = DecodeTimeStamp(tdstype::DateTimeType, std::span<const uint8_t>(midnight, 8));
        SetTicksOfDay(ticks, stamp);
    } else {
        stamp = DecodeTimeStamp(tdstype::DateTimeType, std::span<const uint8_t>(data, 8));
    }
    const TSQLState state =
        StampText<false, 3, false>(reinterpret_cast<const uint8_t*>(&stamp), 0, target, bufferLength, length);
    if (state == TSQLState::ssSuccess && inDay && target != nullptr && bufferLength > 23) {
        std::memcpy(LastCellDay.Text, target, 11);
        LastCellDay.Days = static_cast<int32_t>(LoadLE32(data));
    }
    return state;
}

// The text "hh:nn:ss.fff" and its terminator of `ticks` (1/300 s since midnight, within the
// day), rounded to milliseconds as SetTicksOfDay rounds them, into text[0..13): the
// milliseconds' digits straight from their count, with no fraction of a second scaled to
// nanoseconds and back; the last three digits and the terminator as one word.
[[gnu::always_inline]] inline void TicksOfDayText(int32_t ticks, char* text) {
    const uint32_t msOfDay = (static_cast<uint32_t>(ticks) * 20 + 3) / 6;
    const uint32_t seconds = msOfDay / 1000;
    const uint32_t hour = seconds / 3600;
    const uint32_t secondsOfHour = seconds - hour * 3600;
    const uint32_t minute = secondsOfHour / 60;
    const uint32_t ms = msOfDay - seconds * 1000;
    const uint32_t hundreds = ms / 100;
    const auto pair = [](uint32_t v) { return &DigitPairs[static_cast<size_t>(v) * 2]; };
    std::memcpy(text, pair(hour), 2);
    text[2] = ':';
    std::memcpy(text + 3, pair(minute), 2);
    text[5] = ':';
    std::memcpy(text + 6, pair(secondsOfHour - minute * 60), 2);
    text[8] = '.';
    // The hundreds' digit, the last two and the terminator in memory order.
    uint16_t rest;
    std::memcpy(&rest, pair(ms - hundreds * 100), 2);
    const uint32_t last = std::endian::native == std::endian::little
                              ? ('0' + hundreds) | (uint32_t{rest} << 8)
                              : (('0' + hundreds) << 24) | (uint32_t{rest} << 8);
    std::memcpy(text + 9, &last, 4);
}

// An 8-byte datetime's text read from its received cell (days, then 1/300 s ticks) as the
// stored stamp's routine writes it: a cell of the thread's last day into a narrow buffer with
// room takes that day's text and writes only the time of day (TicksOfDayText); every other
// cell takes DayTicksTextNewDay.
TSQLState DayTicksText(const uint8_t* data, uint16_t, void* target, SQLLEN bufferLength, SQLLEN* length) {
    constexpr size_t Size = 23;
    const auto days = static_cast<int32_t>(LoadLE32(data));
    const auto ticks = static_cast<int32_t>(LoadLE32(data + 4));
    const TCellDay& day = LastCellDay;
    if (days != day.Days || ticks < 0 || ticks >= TicksPerDay || target == nullptr ||
        bufferLength <= static_cast<SQLLEN>(Size)) [[unlikely]] {
        return DayTicksTextNewDay(data, target, bufferLength, length);
    }
    char* const text = static_cast<char*>(target);
    std::memcpy(text, day.Text, 8);
    std::memcpy(text + 7, day.Text + 7, 4);
    TicksOfDayText(ticks, text + 11);
    if (length != nullptr) {
        StoreLen(length, static_cast<SQLLEN>(Size));
    }
    return TSQLState::ssSuccess;
}

// Money (and a decimal kept as money): a 64-bit count of ten-thousandths, its text as the
// general path writes it (see ExactText).
template <int ColumnScale, bool Wide>
TSQLState MoneyText(const uint8_t* data, uint16_t, void* target, SQLLEN bufferLength, SQLLEN* length) {
    int64_t v;
    std::memcpy(&v, data, sizeof v);
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char digits[MagnitudeRoom];
    const int count = Magnitude64Digits(magnitude, digits);
    return ExactText<ColumnScale, Wide>(digits, count, 4, v < 0, target, bufferLength, length);
}


template <bool Wide, bool Money, size_t... Scale>
constexpr std::array<TDirectTransfer, sizeof...(Scale)> ExactTexts(std::index_sequence<Scale...>) {
    if constexpr (Money) {
        return {&MoneyText<static_cast<int>(Scale), Wide>...};
    } else {
        return {&NumericText<static_cast<int>(Scale), Wide>...};
    }
}

// The text routine of a numeric (or money) column of the given scale.
template <bool Wide, bool Money>
TDirectTransfer ExactRoutine(int32_t columnScale) {
    static constexpr auto Routines = ExactTexts<Wide, Money>(std::make_index_sequence<MaxNumericScale + 1>());
    return columnScale >= 0 && columnScale <= MaxNumericScale ? Routines[static_cast<size_t>(columnScale)]
                                                              : nullptr;
}

template <size_t... Scale>
constexpr std::array<TDirectTransfer, sizeof...(Scale)> NumericCellTexts(std::index_sequence<Scale...>) {
    return {&NumericCellText<static_cast<int>(Scale)>...};
}

// The narrow text routine of a numeric column of the given scale read from its received cells.
TDirectTransfer NumericCellRoutine(int32_t columnScale) {
    static constexpr auto Routines = NumericCellTexts(std::make_index_sequence<MaxNumericScale + 1>());
    return columnScale >= 0 && columnScale <= MaxNumericScale ? Routines[static_cast<size_t>(columnScale)]
                                                              : nullptr;
}

// The text routine (SQL_C_CHAR or SQL_C_WCHAR) of Routine, or nullptr for another C type.
template <TDirectTransfer Narrow, TDirectTransfer Wide>
TDirectTransfer TextRoutine(int16_t cType) {
    return cType == SQL_C_CHAR ? Narrow : cType == SQL_C_WCHAR ? Wide : nullptr;
}

template <class S>
TDirectTransfer WholeRoutine(int16_t cType) {
    switch (cType) {
        case SQL_C_STINYINT:
        case SQL_C_TINYINT:
            return &WholeInto<S, int8_t>;
        case SQL_C_UTINYINT:
            return &WholeInto<S, uint8_t>;
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
            return &WholeInto<S, int16_t>;
        case SQL_C_USHORT:
            return &WholeInto<S, uint16_t>;
        case SQL_C_SLONG:
        case SQL_C_LONG:
            return &WholeInto<S, int32_t>;
        case SQL_C_ULONG:
            return &WholeInto<S, uint32_t>;
        case SQL_C_SBIGINT:
            return &WholeInto<S, int64_t>;
        case SQL_C_UBIGINT:
            return &WholeInto<S, uint64_t>;
        case SQL_C_DOUBLE:
            return &WholeInto<S, double>;
        case SQL_C_FLOAT:
            return &WholeInto<S, float>;
        default:
            return TextRoutine<&WholeText<S, false>, &WholeText<S, true>>(cType);
    }
}

template <class S>
TDirectTransfer RealRoutine(int16_t cType) {
    switch (cType) {
        case SQL_C_DOUBLE:
            return &RealInto<S, double>;
        case SQL_C_FLOAT:
            return &RealInto<S, float>;
        default:
            return TextRoutine<&RealText<S, false>, &RealText<S, true>>(cType);
    }
}

// The routine for record form S, when the field's record slot holds exactly one S.
template <class S>
TDirectTransfer Sized(const TFieldDesc& field, TDirectTransfer routine) {
    return field.FSize == static_cast<int32_t>(sizeof(S)) ? routine : nullptr;
}

}  // namespace

TDirectTransfer FindDirectTransfer(const TFieldDesc& field, int16_t cType, bool trimmed) {
    if (field.HasParent() || field.IsBlob() || field.IsComplex()) {
        return nullptr;
    }
    switch (field.DataType()) {
        case TDataType::dtInt8:
            return Sized<int8_t>(field, WholeRoutine<int8_t>(cType));
        case TDataType::dtInt16:
            return Sized<int16_t>(field, WholeRoutine<int16_t>(cType));
        case TDataType::dtInt32:
            return Sized<int32_t>(field, WholeRoutine<int32_t>(cType));
        case TDataType::dtInt64:
            return Sized<int64_t>(field, WholeRoutine<int64_t>(cType));
        case TDataType::dtUInt8:
            return Sized<uint8_t>(field, WholeRoutine<uint8_t>(cType));
        case TDataType::dtUInt16:
            return Sized<uint16_t>(field, WholeRoutine<uint16_t>(cType));
        case TDataType::dtUInt32:
            return Sized<uint32_t>(field, WholeRoutine<uint32_t>(cType));
        case TDataType::dtUInt64:
            return Sized<uint64_t>(field, WholeRoutine<uint64_t>(cType));
        case TDataType::dtSingle:
            return Sized<float>(field, RealRoutine<float>(cType));
        case TDataType::dtFloat:
            return Sized<double>(field, RealRoutine<double>(cType));
        case TDataType::dtSQLTimeStamp: {
            const uint16_t subType = field.SubDataType();
            if (IsTimeOfDay(field.DataType(), subType)) {
                // As a timestamp it takes today's date: the general path.
                return FractionDigits(subType) == 6
                           ? Sized<TSQLTimeStamp>(field, TextRoutine<&StampText<false, 6, true>, &StampText<true, 6, true>>(cType))
                           : Sized<TSQLTimeStamp>(field, TextRoutine<&StampText<false, 3, true>, &StampText<true, 3, true>>(cType));
            }
            if (cType == SQL_C_TYPE_TIMESTAMP || cType == SQL_C_TIMESTAMP) {
                return Sized<TSQLTimeStamp>(field, &StampInto);
            }
            switch (FractionDigits(subType)) {
                case 6:
                    return Sized<TSQLTimeStamp>(field,
                                                TextRoutine<&StampText<false, 6, false>, &StampText<true, 6, false>>(cType));
                case 0:
                    return Sized<TSQLTimeStamp>(field,
                                                TextRoutine<&StampText<false, 0, false>, &StampText<true, 0, false>>(cType));
                default:
                    return Sized<TSQLTimeStamp>(field,
                                                TextRoutine<&StampText<false, 3, false>, &StampText<true, 3, false>>(cType));
            }
        }
        case TDataType::dtODBCNumeric:
        case TDataType::dtODBCDecimal:
            if (cType != SQL_C_CHAR && cType != SQL_C_WCHAR) {
                return nullptr;
            }
            return Sized<DB_NUMERIC>(field, cType == SQL_C_CHAR ? ExactRoutine<false, false>(field.FScale)
                                                                : ExactRoutine<true, false>(field.FScale));
        case TDataType::dtBCD:
            if (cType != SQL_C_CHAR && cType != SQL_C_WCHAR) {
                return nullptr;
            }
            return Sized<int64_t>(field, cType == SQL_C_CHAR ? ExactRoutine<false, true>(field.FScale)
                                                             : ExactRoutine<true, true>(field.FScale));
        case TDataType::dtString:
            if (trimmed || !field.HasValueLen()) {
                return nullptr;
            }
            return TextRoutine<&TextInto, &TextWideInto>(cType);
        default:
            return nullptr;
    }
}

namespace {

// One direct column over a block of rows (see TDirectColumnRun), through Routine, or through the
// run's own routine where Routine is null. The value length is read only where the stored form
// has one (HasLength), so that the test is made once per column, not once per value. Bound: the
// run has a buffer and an indicator, so that an inlined routine's tests of them fold away.
template <TDirectTransfer Routine, bool HasLength, bool Bound>
[[gnu::always_inline]] inline void WriteColumnRows(const TDirectColumnRun& run) {
    const TDirectTransfer direct = Routine != nullptr ? Routine : run.Direct;
    const size_t step = run.RecordStep;
    const uint8_t* const firstNull = run.Records + run.NullAt;
    const uint8_t* const end = firstNull + run.Rows * step;
    const uint8_t* nulls = firstNull;
    const uint8_t* data = run.Records + run.DataAt;
    [[maybe_unused]] const uint8_t* lengths = run.Records + (HasLength ? run.LengthAt : 0);
    uint8_t* target = run.Target;
    uint8_t* indicator = run.Indicator;
    const SQLLEN targetStep = run.TargetStep;
    const SQLLEN indicatorStep = run.IndicatorStep;
    const SQLLEN bufferLength = run.BufferLength;
    [[maybe_unused]] const uint16_t shape = HasLength ? 0 : run.Shape;
    uint8_t* const redo = run.Redo;
    // 22002 for a NULL without an indicator, or the routine's state: named when the row is
    // written again (the row's index from its null flag, on this rare way only).
    const auto markRedo = [&] { redo[static_cast<size_t>(nulls - firstNull) / step] = 1; };
    for (; nulls != end; nulls += step, data += step) {
        if constexpr (Bound) {
            if (target == nullptr || indicator == nullptr) {
                __builtin_unreachable();
            }
        }
        auto* const lengthOut = reinterpret_cast<SQLLEN*>(indicator);
        if (*nulls == 1) {
            if (indicator != nullptr) {
                StoreLen(lengthOut, SQL_NULL_DATA);
            } else {
                markRedo();
            }
        } else {
            uint16_t valueLength = shape;
            if constexpr (HasLength) {
                std::memcpy(&valueLength, lengths, sizeof valueLength);
            }
            if (direct(data, valueLength, target, bufferLength, lengthOut) != TSQLState::ssSuccess) {
                markRedo();
            }
        }
        if constexpr (HasLength) {
            lengths += step;
        }
        target += targetStep;
        indicator += indicatorStep;
    }
}

// WriteColumnRows through Routine. With a routine known here, its common way is inlined into the
// loop (flatten: its rare ways are out of line already), so a value costs no call, no argument
// set-up and no saved registers; a run without a buffer or an indicator calls it through the
// run's pointer.
template <TDirectTransfer Routine, bool HasLength>
[[gnu::flatten]] void WriteColumnWith(const TDirectColumnRun& run) {
    if constexpr (Routine != nullptr) {
        if (run.Target != nullptr && run.Indicator != nullptr) [[likely]] {
            WriteColumnRows<Routine, HasLength, true>(run);
            return;
        }
    }
    WriteColumnRows<nullptr, HasLength, false>(run);
}

// A direct routine with the loop made for it.
struct TColumnWriterOf {
    TDirectTransfer Routine;
    bool HasLength;
    TDirectColumnWriter Writer;
};

template <TDirectTransfer Routine, bool HasLength = false>
constexpr TColumnWriterOf WriterOf{Routine, HasLength, &WriteColumnWith<Routine, HasLength>};

// The narrow text routines a bound array most often takes (tinyint, smallint, int, bigint, real,
// float, the datetimes, 8-bit text).
constexpr TColumnWriterOf KnownWriters[] = {
    WriterOf<&WholeText<uint8_t, false>>,
    WriterOf<&WholeText<int16_t, false>>,
    WriterOf<&WholeText<int32_t, false>>,
    WriterOf<&WholeText<int64_t, false>>,
    WriterOf<&RealText<float, false>>,
    WriterOf<&RealText<double, false>>,
    WriterOf<&StampText<false, 0, false>>,
    WriterOf<&StampText<false, 3, false>>,
    WriterOf<&StampText<false, 6, false>>,
    WriterOf<&DayTicksText>,
    WriterOf<&TextInto, true>,
};

template <bool Money, size_t... Scale>
constexpr std::array<TColumnWriterOf, sizeof...(Scale)> ExactWriters(std::index_sequence<Scale...>) {
    if constexpr (Money) {
        return {WriterOf<&MoneyText<static_cast<int>(Scale), false>>...};
    } else {
        return {WriterOf<&NumericText<static_cast<int>(Scale), false>>...};
    }
}
// Numerics of the scales tables mostly have (a loop costs its compile time), money of its own
// (at most 4); the others take the loop through the pointer.
constexpr int CommonNumericScales = 18;
constexpr int MoneyScales = 4;
constexpr auto NumericWriters = ExactWriters<false>(std::make_index_sequence<CommonNumericScales + 1>());
constexpr auto MoneyWriters = ExactWriters<true>(std::make_index_sequence<MoneyScales + 1>());
// Numerics read from their received cells, at the same scales.
template <size_t... Scale>
constexpr std::array<TColumnWriterOf, sizeof...(Scale)> NumericCellWriters(std::index_sequence<Scale...>) {
    return {WriterOf<&NumericCellText<static_cast<int>(Scale)>>...};
}
constexpr auto CellNumericWriters = NumericCellWriters(std::make_index_sequence<CommonNumericScales + 1>());

// The loop for `direct` over records with (hasLength) or without a value length: its own where
// it has one, else the loop that calls the routine through its pointer.
TDirectColumnWriter ColumnWriterFor(TDirectTransfer direct, bool hasLength) noexcept {
    for (const auto& writers :
         {std::span<const TColumnWriterOf>(KnownWriters), std::span<const TColumnWriterOf>(NumericWriters),
          std::span<const TColumnWriterOf>(MoneyWriters), std::span<const TColumnWriterOf>(CellNumericWriters)}) {
        for (const TColumnWriterOf& known : writers) {
            if (known.Routine == direct && known.HasLength == hasLength) {
                return known.Writer;
            }
        }
    }
    return hasLength ? &WriteColumnWith<nullptr, true> : &WriteColumnWith<nullptr, false>;
}

}  // namespace

// ---- the plan ----

void TTransferPlan::Build(TData& data, std::span<const TColumnBinding> bindings, int64_t bindType) {
    FSteps.clear();
    FFailureCount = 0;
    const bool rowWise = bindType != SQL_BIND_BY_COLUMN;
    const TFieldDescs& fields = data.FieldDescs();
    for (size_t c = 1; c < bindings.size() && c <= fields.Count(); ++c) {
        const TColumnBinding& binding = bindings[c];
        if (binding.Data == nullptr && binding.Indicator == nullptr && binding.Length == nullptr) {
            continue;
        }
        const TFieldDesc& field = *fields[c - 1];
        TStep step;
        step.Field = &field;
        step.Column = static_cast<int32_t>(c);
        step.CType = binding.CType == SQL_C_DEFAULT ? GetDefaultCType(field.DataType(), field.SubDataType())
                                                    : binding.CType;
        const bool trimmed = field.FFixed ? data.TrimFixedChar() : data.TrimVarChar();
        // A numeric structure rescaled to the record's precision and scale, and a length apart
        // from the indicator, take the general path.
        const bool rescaled = step.CType == SQL_C_NUMERIC && binding.Scale >= 0;
        step.Direct = rescaled || binding.SeparateLength ? nullptr : FindDirectTransfer(field, step.CType, trimmed);
        step.Data = static_cast<uint8_t*>(binding.Data);
        step.Indicator = binding.Indicator;
        step.Length = binding.SeparateLength ? binding.Length : nullptr;
        if (rescaled) {
            step.Precision = binding.Precision;
            step.Scale = binding.Scale;
        }
        step.BufferLength = binding.BufferLength;
        step.DataStep =
            rowWise ? static_cast<SQLLEN>(bindType) : ElementSize(step.CType, binding.BufferLength);
        step.IndicatorStep = rowWise ? static_cast<SQLLEN>(bindType) : static_cast<SQLLEN>(sizeof(SQLLEN));
        step.NullAt = data.IndicatorOffset(field);
        step.DataAt = field.FDataOffset;
        step.LengthAt = field.HasValueLen() ? field.FOffset : -1;
        step.Writer = ColumnWriterFor(step.Direct, step.LengthAt >= 0);
        FSteps.push_back(step);
    }
    FFailures.resize(FSteps.size());
    FOnlyDirect = std::all_of(FSteps.begin(), FSteps.end(), [](const TStep& step) { return step.Direct != nullptr; });
    FBindType = bindType;
    FValid = true;
}

TDirectTransfer TTransferPlan::GetDataRoute(TData& data, size_t column, int16_t cType) {
    if (column == 0 || column > data.FieldDescs().Count()) {
        return nullptr;
    }
    return FindGetDataRoute(data, column, cType).Direct;
}

const TTransferPlan::TGetDataRoute& TTransferPlan::FindGetDataRoute(TData& data, size_t column, int16_t cType) {
    if (FRoutes.size() < column) {
        FRoutes.resize(data.FieldDescs().Count());
    }
    TGetDataRoute& route = FRoutes[column - 1];
    if (route.Known && route.CType == cType) {
        return route;
    }
    const TFieldDesc& field = *data.FieldDescs()[column - 1];
    const int16_t effective =
        cType == SQL_C_DEFAULT ? GetDefaultCType(field.DataType(), field.SubDataType()) : cType;
    TDirectTransfer direct = nullptr;
    if (GetCTypeOctetLength(effective) > 0 || effective == SQL_C_CHAR || effective == SQL_C_WCHAR) {
        direct =
            FindDirectTransfer(field, effective, field.FFixed ? data.TrimFixedChar() : data.TrimVarChar());
    }
    route = TGetDataRoute{cType, true, field.HasValueLen(), direct, data.IndicatorOffset(field), field.FDataOffset,
                          field.FOffset};
    return route;
}

TSQLState TTransferPlan::WriteGeneral(TData& data, const TStep& step, uint8_t* recBuf, void* target,
                                      SQLLEN* indicator, SQLLEN* length) {
    ReadFieldValue(data, *step.Field, recBuf, step.CType, FValue);
    TSQLState state = TSQLState::ssSuccess;
    try {
        state = ToTarget(FValue, step.Field->DataType(), step.Field->SubDataType(),
                         static_cast<int16_t>(step.Field->FScale), step.CType, FTarget);
    } catch (const Exception&) {
        return TSQLState::ss22018;
    }
    if (step.Scale >= 0 && state < TSQLState::ss02000 && !FTarget.IsNull) {
        state = std::max(state, RescaleNumeric(FTarget.Fixed, step.Precision, step.Scale));
    }
    if (state < TSQLState::ss02000) {
        size_t taken = 0;
        state = std::max(
            state, WriteTarget(FTarget, step.CType, target, step.BufferLength, length, indicator, 0, taken));
    }
    return state;
}

TSQLState TTransferPlan::WriteRow(TData& data, uint8_t* recBuf, size_t rowInSet, SQLLEN offset) {
    FFailureCount = 0;
    TSQLState worst = TSQLState::ssSuccess;
    const SQLLEN row = static_cast<SQLLEN>(rowInSet);
    for (const TStep& step : FSteps) {
        void* target = step.Data != nullptr ? step.Data + offset + row * step.DataStep : nullptr;
        SQLLEN* indicator = step.Indicator != nullptr
                                ? reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(step.Indicator) +
                                                            offset + row * step.IndicatorStep)
                                : nullptr;
        TSQLState state;
        if (step.Direct == nullptr) {
            SQLLEN* length = step.Length != nullptr
                                 ? reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(step.Length) + offset +
                                                             row * step.IndicatorStep)
                                 : nullptr;
            state = WriteGeneral(data, step, recBuf, target, indicator, length);
        } else if (recBuf[step.NullAt] == 1) {
            state = indicator != nullptr ? TSQLState::ssSuccess : TSQLState::ss22002;
            if (indicator != nullptr) {
                StoreLen(indicator, SQL_NULL_DATA);
            }
        } else {
            uint16_t valueLength = 0;
            if (step.LengthAt >= 0) {
                std::memcpy(&valueLength, recBuf + step.LengthAt, sizeof valueLength);
            }
            state = step.Direct(recBuf + step.DataAt, valueLength, target, step.BufferLength, indicator);
        }
        if (state != TSQLState::ssSuccess) {
            FFailures[FFailureCount++] = TFailure{step.Column, state};
            worst = std::max(worst, state);
        }
    }
    return worst;
}

bool TTransferPlan::ReadFromCells(int32_t column, const TFetchedCell& cell) noexcept {
    for (TStep& step : FSteps) {
        if (step.Column == column && step.LengthAt < 0) {
            step.CellShape = 0;
            if (cell.Form == TCellForm::cfStored) {
                step.CellDirect = step.Direct;
            } else if (cell.Form == TCellForm::cfDayTicks && step.Direct == &StampText<false, 3, false>) {
                step.CellDirect = &DayTicksText;
            } else if (cell.Form == TCellForm::cfNumeric && step.Field != nullptr &&
                       step.Field->FScale == cell.Scale && cell.Scale <= cell.Precision &&
                       step.Direct != nullptr && step.Direct == ExactRoutine<false, false>(cell.Scale)) {
                // The records' precision and scale, which the cell routine reads as NumericText
                // reads them from each record.
                step.CellDirect = NumericCellRoutine(cell.Scale);
                step.CellShape = static_cast<uint16_t>(cell.Precision | cell.Scale << 8);
            } else {
                return false;
            }
            step.CellNullAt = cell.NullAt;
            step.CellDataAt = cell.DataAt;
            step.CellWriter = ColumnWriterFor(step.CellDirect, false);
            return true;
        }
    }
    return false;
}

void TTransferPlan::WriteRows(const uint8_t* records, size_t recordStep, const uint8_t* cells, size_t cellStep,
                              size_t rows, size_t firstRowInSet, SQLLEN offset, std::span<uint8_t> redo) const {
    HALVIK_ASSERT(FOnlyDirect && redo.size() >= rows, "WriteRows over a step without a direct routine");
    HALVIK_ASSERT(rows == 0 || ((records == nullptr || recordStep > 0) && (cells == nullptr || cellStep > 0)),
                  "WriteRows over records without a size");
    const auto first = static_cast<SQLLEN>(firstRowInSet);
    TDirectColumnRun run;
    run.Rows = rows;
    run.Redo = redo.data();
    for (const TStep& step : FSteps) {
        // An unbound buffer stays null from row to row (a step of 0), as in WriteRow.
        run.Target = step.Data != nullptr ? step.Data + offset + first * step.DataStep : nullptr;
        run.TargetStep = step.Data != nullptr ? step.DataStep : 0;
        run.Indicator = step.Indicator != nullptr
                            ? reinterpret_cast<uint8_t*>(step.Indicator) + offset + first * step.IndicatorStep
                            : nullptr;
        run.IndicatorStep = step.Indicator != nullptr ? step.IndicatorStep : 0;
        run.BufferLength = step.BufferLength;
        if (step.CellNullAt >= 0) {
            HALVIK_ASSERT(cells != nullptr, "WriteRows without the cells a column is read from");
            run.Direct = step.CellDirect;
            run.Records = cells;
            run.RecordStep = cellStep;
            run.NullAt = step.CellNullAt;
            run.DataAt = step.CellDataAt;
            run.LengthAt = -1;
            run.Shape = step.CellShape;
            step.CellWriter(run);
        } else {
            run.Direct = step.Direct;
            run.Records = records;
            run.RecordStep = recordStep;
            run.NullAt = step.NullAt;
            run.DataAt = step.DataAt;
            run.LengthAt = step.LengthAt;
            run.Shape = 0;
            step.Writer(run);
        }
    }
}

}  // namespace halvik
