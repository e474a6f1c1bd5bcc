#include "odbc/ODBC_ParamConvert.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "base/CRFunctions.h"
#include "dataaccess/convert/CRConvertText.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

using TKind = TCValue::TKind;

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

// A number as its sign, whole digits (no leading zeros) and fraction digits.
struct TDecimalParts {
    bool Negative = false;
    std::string Whole;
    std::string Fraction;
};

// The parts of a numeric literal ([+-]digits[.digits][e[+-]digits], blanks around it); nothing
// for other text. An exponent beyond what any type holds gives a whole part longer than any
// type takes (or a fraction of zeros), not a string of that length.
std::optional<TDecimalParts> ParseDecimal(std::string_view text) {
    text = Trimmed(text);
    TDecimalParts parts;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        parts.Negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    size_t point = std::string::npos;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '.' && point == std::string::npos) {
            point = digits.size();
        } else {
            break;
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        const size_t start = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 100000);
        }
        if (i == start) {
            return std::nullopt;
        }
        exponent = negative ? -exponent : exponent;
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    const int64_t wholeCount = static_cast<int64_t>(point == std::string::npos ? digits.size() : point) + exponent;
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return parts;  // zero
    }
    // Beyond 400 whole digits or 400 zeros before the first digit nothing fits any type.
    if (wholeCount > 400) {
        parts.Whole.assign(401, '9');
        return parts;
    }
    if (wholeCount < -400) {
        parts.Fraction.assign(401, '0');
        parts.Fraction += '1';
        return parts;
    }
    if (wholeCount <= 0) {
        parts.Fraction.assign(static_cast<size_t>(-wholeCount), '0');
        parts.Fraction += digits;
    } else if (static_cast<size_t>(wholeCount) >= digits.size()) {
        parts.Whole = digits + std::string(static_cast<size_t>(wholeCount) - digits.size(), '0');
    } else {
        parts.Whole = digits.substr(0, static_cast<size_t>(wholeCount));
        parts.Fraction = digits.substr(static_cast<size_t>(wholeCount));
    }
    parts.Whole.erase(0, std::min(parts.Whole.find_first_not_of('0'), parts.Whole.size()));
    while (!parts.Fraction.empty() && parts.Fraction.back() == '0') {
        parts.Fraction.pop_back();
    }
    return parts;
}

// The text of a SQL_C_DOUBLE or SQL_C_FLOAT source: what a column of its type reads as, the
// shortest text that reads back as the same double or float ("1E20", "0.00001", "-0").
std::string DoubleText(const TCValue& source) {
    char buffer[FloatTextCapacity];
    const size_t size = source.Single ? WriteRealText(static_cast<float>(source.Double), buffer)
                                      : WriteDoubleText(source.Double, buffer);
    return std::string(buffer, size);
}

// The decimal parts of a number source; nothing for a source that is no number.
std::optional<TDecimalParts> NumberParts(const TCValue& source, TSQLState& state) {
    switch (source.Kind) {
        case TKind::Text:
        case TKind::Decimal: {
            auto parts = ParseDecimal(source.Text);
            if (!parts) {
                state = TSQLState::ss22018;
            }
            return parts;
        }
        case TKind::Signed:
            return ParseDecimal(std::to_string(source.Signed));
        case TKind::Unsigned:
            return ParseDecimal(std::to_string(source.Unsigned));
        case TKind::Double:
            if (!std::isfinite(source.Double)) {
                state = TSQLState::ss22003;
                return std::nullopt;
            }
            return ParseDecimal(DoubleText(source));
        default:
            state = TSQLState::ss07006;
            return std::nullopt;
    }
}

bool IsZero(const TDecimalParts& parts) {
    return parts.Whole.empty() && parts.Fraction.empty();
}

// The whole part as a signed 128-bit number; nothing beyond 39 digits.
std::optional<__int128> WholeValue(const TDecimalParts& parts) {
    if (parts.Whole.size() > 38) {
        return std::nullopt;
    }
    __int128 v = 0;
    for (const char c : parts.Whole) {
        v = v * 10 + (c - '0');
    }
    return parts.Negative ? -v : v;
}

bool HasTime(const TSQLTimeStamp& ts) {
    return ts.Hour != 0 || ts.Minute != 0 || ts.Second != 0 || ts.Fractions != 0;
}

TSQLTimeStamp Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    TSQLTimeStamp ts{};
    ts.Year = static_cast<uint16_t>(local.tm_year + 1900);
    ts.Month = static_cast<uint16_t>(local.tm_mon + 1);
    ts.Day = static_cast<uint16_t>(local.tm_mday);
    return ts;
}

TSQLState ToNumeric(const TCValue& source, uint64_t precision, int16_t scale, TVariant& value) {
    TSQLState state = TSQLState::ssSuccess;
    auto parts = NumberParts(source, state);
    if (!parts) {
        return state;
    }
    const size_t digits = static_cast<size_t>(std::max<int16_t>(scale, 0));
    if (parts->Fraction.size() > digits) {
        parts->Fraction.resize(digits);
        state = TSQLState::ss01S07;
    }
    if (parts->Whole.size() + digits > precision) {
        return TSQLState::ss22003;
    }
    parts->Fraction.resize(digits, '0');
    std::string text = parts->Negative && (!parts->Whole.empty() || parts->Fraction.find_first_not_of('0') !=
                                                                          std::string::npos)
                           ? "-"
                           : "";
    text += parts->Whole.empty() ? "0" : parts->Whole;
    if (digits > 0) {
        text += '.';
        text += parts->Fraction;
    }
    value = StrToBcd(text);
    return state;
}

TSQLState ToInteger(const TCValue& source, int16_t sqlType, TVariant& value, TDataType& dataType) {
    TSQLState state = TSQLState::ssSuccess;
    const auto parts = NumberParts(source, state);
    if (!parts) {
        return state;
    }
    const auto whole = WholeValue(*parts);
    if (!whole) {
        return TSQLState::ss22003;
    }
    state = parts->Fraction.empty() ? TSQLState::ssSuccess : TSQLState::ss01S07;
    const __int128 v = *whole;
    // The types an int32_t value carries: their range and internal type.
    const auto small = [&](int64_t low, int64_t high, TDataType type) {
        if (v < low || v > high) {
            return TSQLState::ss22003;
        }
        value = static_cast<int32_t>(v);
        dataType = type;
        return state;
    };
    switch (sqlType) {
        case SQL_TINYINT: return small(0, 255, TDataType::dtUInt8);  // ASE's tinyint: 0 .. 255
        case SQL_SMALLINT:
            return small(std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max(), TDataType::dtInt16);
        case SQL_INTEGER:
            return small(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), TDataType::dtInt32);
        default:
            if (v < std::numeric_limits<int64_t>::min() || v > static_cast<__int128>(UINT64_MAX)) {
                return TSQLState::ss22003;
            }
            if (v > std::numeric_limits<int64_t>::max()) {
                // Beyond bigint: unsigned bigint, or NUMERIC(20) where that is not granted.
                value = static_cast<uint64_t>(v);
                dataType = TDataType::dtUInt64;
                return state;
            }
            value = static_cast<int64_t>(v);
            dataType = TDataType::dtInt64;
            return state;
    }
}

// The number a text names, read as a T: 22018 where the whole text is no number, 22003 where it
// lies beyond T's range; one too small for a T is a zero of its sign.
template <class T>
TSQLState ReadFloatText(std::string_view text, T& v) {
    text = Trimmed(text);
    const std::optional<TDecimalParts> parts = ParseDecimal(text);
    if (!parts) {
        return TSQLState::ss22018;
    }
    const char* begin = text.data() + (!text.empty() && text.front() == '+' ? 1 : 0);
    const auto result = std::from_chars(begin, text.data() + text.size(), v);
    if (result.ec == std::errc::result_out_of_range) {
        if (!parts->Whole.empty()) {
            return TSQLState::ss22003;
        }
        v = parts->Negative ? -T(0) : T(0);
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return TSQLState::ss22018;
    }
    return TSQLState::ssSuccess;
}

TSQLState ToFloat(const TCValue& source, bool real, TVariant& value, TDataType& dataType) {
    double v = 0;
    switch (source.Kind) {
        case TKind::Text:
        case TKind::Decimal: {
            // A REAL's text is read as a float: the float nearest the text decides, never the
            // double between them (a text just below the midpoint between FLT_MAX and 2^128 can
            // have the midpoint as its nearest double, which rounds on to infinity).
            if (real) {
                float f = 0;
                if (const TSQLState state = ReadFloatText(source.Text, f); state != TSQLState::ssSuccess) {
                    return state;
                }
                v = static_cast<double>(f);
            } else if (const TSQLState state = ReadFloatText(source.Text, v); state != TSQLState::ssSuccess) {
                return state;
            }
            break;
        }
        case TKind::Signed: v = static_cast<double>(source.Signed); break;
        case TKind::Unsigned: v = static_cast<double>(source.Unsigned); break;
        case TKind::Double: v = source.Double; break;
        default: return TSQLState::ss07006;
    }
    if (real ? !NearestFloatIsFinite(v) : !std::isfinite(v)) {
        return TSQLState::ss22003;
    }
    // A REAL holds the float nearest the value, which is what the server stores.
    value = real ? static_cast<double>(static_cast<float>(v)) : v;
    dataType = real ? TDataType::dtSingle : TDataType::dtFloat;
    return TSQLState::ssSuccess;
}

bool IsValidStamp(const TSQLTimeStamp& ts) {
    return ts.Hour <= 23 && ts.Minute <= 59 && ts.Second <= 59 && ts.Fractions < 1000000000u &&
           TryEncodeDate(ts.Year, ts.Month, ts.Day).has_value();
}

// ODBC's timestamp literal: "yyyy-mm-dd hh:mm:ss", then as many fraction digits as the value
// needs.
std::string StampText(const TSQLTimeStamp& ts) {
    char buffer[48];
    int length = std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", ts.Year, ts.Month,
                               ts.Day, ts.Hour, ts.Minute, ts.Second);
    if (ts.Fractions != 0) {
        length += std::snprintf(buffer + length, sizeof buffer - static_cast<size_t>(length), ".%09u",
                                static_cast<unsigned>(ts.Fractions));
        while (buffer[length - 1] == '0') {
            --length;
        }
    }
    return std::string(buffer, static_cast<size_t>(length));
}

// The value as text for a character SQL type: text and bytes as they are, a number as its
// shortest text, a timestamp as its literal; 22001 where it is longer than the declared size of
// CHAR, VARCHAR, WCHAR or WVARCHAR.
TSQLState ToCharacter(const TCValue& source, int16_t sqlType, uint64_t columnSize, TVariant& value,
                      TDataType& dataType) {
    const bool sized =
        sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_WCHAR || sqlType == SQL_WVARCHAR;
    const auto tooLong = [&](std::string_view text) {
        return sized && columnSize > 0 && CharacterCount(text) > columnSize;
    };
    dataType = TDataType::dtString;
    if (source.Kind == TKind::Text || source.Kind == TKind::Bytes) {
        if (tooLong(source.Text)) {
            return TSQLState::ss22001;
        }
        // TDS 5.0 reads a zero-length value as NULL; ASE stores an empty text as one blank.
        value = source.Text.empty() ? std::string(" ") : source.Text;
        return TSQLState::ssSuccess;
    }
    std::string text;
    switch (source.Kind) {
        case TKind::Signed: text = std::to_string(source.Signed); break;
        case TKind::Unsigned: text = std::to_string(source.Unsigned); break;
        case TKind::Double: {
            if (!std::isfinite(source.Double)) {
                return TSQLState::ss22003;
            }
            text = DoubleText(source);
            break;
        }
        case TKind::TimeStamp:
            if (!IsValidStamp(source.Stamp)) {
                return TSQLState::ss22007;
            }
            text = StampText(source.Stamp);
            break;
        default: return TSQLState::ss07006;
    }
    if (tooLong(text)) {
        return TSQLState::ss22001;
    }
    value = std::move(text);
    return TSQLState::ssSuccess;
}

TSQLState ToBit(const TCValue& source, TVariant& value, TDataType& dataType) {
    TSQLState state = TSQLState::ssSuccess;
    const auto parts = NumberParts(source, state);
    if (!parts) {
        return state;
    }
    // ODBC: 0 and 1 exactly; above 0 and below 2 but not 1, 22001; below 0 or from 2 on, 22003.
    const bool one = parts->Whole == "1";
    if ((parts->Negative && !IsZero(*parts)) || (!parts->Whole.empty() && !one)) {
        return TSQLState::ss22003;
    }
    if (!parts->Fraction.empty()) {
        return TSQLState::ss22001;
    }
    value = one;
    dataType = TDataType::dtBoolean;
    return TSQLState::ssSuccess;
}

// The timestamp of a date-time source; Kind tells which parts it had.
TSQLState StampOf(const TCValue& source, TSQLTimeStamp& ts, bool& hasDate) {
    if (source.Kind == TKind::Date || source.Kind == TKind::Time || source.Kind == TKind::TimeStamp) {
        ts = source.Stamp;
        hasDate = source.Kind != TKind::Time;
        return TSQLState::ssSuccess;
    }
    if (source.Kind != TKind::Text) {
        return TSQLState::ss07006;
    }
    // A time alone has no date of its own (the parser's 1899-12-30 is not one).
    if (!TryStrToSQLTimeStamp(Trimmed(source.Text), ts, hasDate)) {
        return TSQLState::ss22018;
    }
    return TSQLState::ssSuccess;
}

}  // namespace

size_t CharacterCount(std::string_view text) noexcept {
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

TDeclaredKind DeclaredKindOf(int16_t sqlType) noexcept {
    switch (sqlType) {
        case SQL_NUMERIC:
        case SQL_DECIMAL: return TDeclaredKind::dkNumeric;
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT: return TDeclaredKind::dkInteger;
        case SQL_DOUBLE:
        case SQL_FLOAT: return TDeclaredKind::dkDouble;
        case SQL_REAL: return TDeclaredKind::dkReal;
        case SQL_BIT: return TDeclaredKind::dkBit;
        case SQL_TYPE_DATE:
        case SQL_DATE: return TDeclaredKind::dkDate;
        case SQL_TYPE_TIME:
        case SQL_TIME: return TDeclaredKind::dkTime;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP: return TDeclaredKind::dkTimeStamp;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: return TDeclaredKind::dkBinary;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR: return TDeclaredKind::dkCharacter;
        default: return TDeclaredKind::dkOther;
    }
}

TSQLState ToDeclaredType(const TCValue& source, int16_t sqlType, uint64_t columnSize, int16_t decimalDigits,
                         TVariant& value, TDataType& dataType) {
    switch (DeclaredKindOf(sqlType)) {
        case TDeclaredKind::dkNumeric:
            dataType = TDataType::dtFMTBCD;
            return ToNumeric(source, std::clamp<uint64_t>(columnSize, 1, 38), decimalDigits, value);
        case TDeclaredKind::dkInteger:
            return ToInteger(source, sqlType, value, dataType);
        case TDeclaredKind::dkDouble:
        case TDeclaredKind::dkReal:
            return ToFloat(source, DeclaredKindOf(sqlType) == TDeclaredKind::dkReal, value, dataType);
        case TDeclaredKind::dkBit:
            return ToBit(source, value, dataType);
        case TDeclaredKind::dkDate:
        case TDeclaredKind::dkTime:
        case TDeclaredKind::dkTimeStamp: {
            TSQLTimeStamp ts{};
            bool hasDate = false;
            if (const TSQLState state = StampOf(source, ts, hasDate); state != TSQLState::ssSuccess) {
                return state;
            }
            const TDeclaredKind kind = DeclaredKindOf(sqlType);
            // A day or time that does not exist: 22008 for a literal, 22007 for a structure (ODBC).
            const TSQLState invalid = source.Kind == TKind::Text ? TSQLState::ss22008 : TSQLState::ss22007;
            if (kind == TDeclaredKind::dkDate) {
                // A time alone is no date; a time of day beside the date would be lost.
                if (!hasDate) {
                    return source.Kind == TKind::Text ? TSQLState::ss22018 : TSQLState::ss07006;
                }
                if (HasTime(ts)) {
                    return TSQLState::ss22008;
                }
                const auto when = TryEncodeDate(ts.Year, ts.Month, ts.Day);
                if (!when) {
                    return invalid;
                }
                value = TVariant::Date(*when);
                dataType = TDataType::dtDate;
                return TSQLState::ssSuccess;
            }
            if (kind == TDeclaredKind::dkTime) {
                if (source.Kind == TKind::Date) {
                    return TSQLState::ss07006;
                }
                // A time of day on 1900-01-01, the server's base date for a time value.
                ts.Year = 1900;
                ts.Month = 1;
                ts.Day = 1;
            } else if (!hasDate) {
                const TSQLTimeStamp today = Today();  // ODBC: a time alone takes the current date
                ts.Year = today.Year;
                ts.Month = today.Month;
                ts.Day = today.Day;
            }
            if (ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 || ts.Fractions >= 1000000000u ||
                !TryEncodeDate(ts.Year, ts.Month, ts.Day)) {
                return invalid;
            }
            value = VarSQLTimeStampCreate(ts);
            dataType = kind == TDeclaredKind::dkTime ? TDataType::dtTime : TDataType::dtSQLTimeStamp;
            return ts.Fractions % 1000u != 0 ? TSQLState::ss01S07 : TSQLState::ssSuccess;
        }
        case TDeclaredKind::dkBinary: {
            // BINARY(n) and VARBINARY(n) take n bytes at most (the long type has no bound).
            const bool sized = sqlType != SQL_LONGVARBINARY && columnSize > 0;
            if (source.Kind == TKind::Bytes) {
                if (sized && source.Text.size() > columnSize) {
                    return TSQLState::ss22001;
                }
                value = source.Text.empty() ? std::vector<uint8_t>(1, 0)
                                            : std::vector<uint8_t>(source.Text.begin(), source.Text.end());
                dataType = TDataType::dtVarBytes;
                return TSQLState::ssSuccess;
            }
            if (source.Kind != TKind::Text) {
                return TSQLState::ss07006;
            }
            // Two hexadecimal digits per byte (ODBC's rule for character data to binary).
            const std::string& text = source.Text;
            if (text.size() % 2 != 0) {
                return TSQLState::ss22018;
            }
            std::vector<uint8_t> bytes(text.size() / 2);
            for (size_t i = 0; i < bytes.size(); ++i) {
                const int high = HexDigitValue(text[2 * i]);
                const int low = HexDigitValue(text[2 * i + 1]);
                if (high < 0 || low < 0) {
                    return TSQLState::ss22018;
                }
                bytes[i] = static_cast<uint8_t>(high * 16 + low);
            }
            if (sized && bytes.size() > columnSize) {
                return TSQLState::ss22001;
            }
            if (bytes.empty()) {
                bytes.push_back(0);  // TDS 5.0 reads an empty value as NULL; ASE stores one zero byte
            }
            value = std::move(bytes);
            dataType = TDataType::dtVarBytes;
            return TSQLState::ssSuccess;
        }
        case TDeclaredKind::dkCharacter:
            return ToCharacter(source, sqlType, columnSize, value, dataType);
        case TDeclaredKind::dkOther:
            break;
    }
    return TSQLState::ss07006;
}

}  // namespace halvik
