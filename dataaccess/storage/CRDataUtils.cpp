/*
 * Converts field values between their stored and working forms and compares text under the current
 * locale. Numerics go through a 128-bit magnitude, from which text, double and BCD are derived,
 * with sign and scale handled apart. Dates go through a day number that counts from 1 on 1 January
 * of year 1. The narrow and UTF-16 comparisons that ignore case widen their text, upper-case it
 * and then collate it, so their results depend on the locale set in the process.
 */
#include "dataaccess/storage/CRDataUtils.h"

#include <algorithm>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "base/CRFunctions.h"
#include "base/Exceptions.h"

namespace halvik {

namespace {

// Row 0 is for common years and row 1 for leap years; the column is the month less one.
constexpr uint16_t MonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Powers of ten that a double holds exactly, for the scaling of numerics.
double PowerOfTen(unsigned n) noexcept {
    // Squares the base once per bit of n and multiplies in the bits that are set: for n = 5
    // (binary 101) it takes 10 and 10^4. Results up to 10^22 are exact in a double.
    double result = 1.0;
    double base = 10.0;
    while (n != 0) {
        if ((n & 1) != 0) {
            result *= base;
        }
        base *= base;
        n >>= 1;
    }
    return result;
}

// Decimal digits of a 128-bit magnitude, most significant first; empty for zero.
std::string MagnitudeDigits(unsigned __int128 value) {
    // The largest 128-bit value has 39 decimal digits, so 40 characters suffice. The digits are
    // written from the end backwards because division yields the lowest first.
    char buffer[40];
    size_t pos = sizeof(buffer);
    while (value != 0) {
        buffer[--pos] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    return std::string(buffer + pos, sizeof(buffer) - pos);
}

// The C collation functions return values of any size; this reduces them to -1, 0 or 1.
int Sign(int value) noexcept { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// The wide form of a 0-terminated multibyte text under the current locale; bytes that do
// not decode are taken one for one so that comparison still sees them.
std::wstring ToWide(const char* text, size_t limit) {
    std::wstring result;
    std::mbstate_t state{};
    size_t pos = 0;
    while (pos < limit && text[pos] != '\0') {
        // A printable ASCII byte in the initial shift state is that character in every
        // locale's encoding: no conversion call for the common case of plain names.
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F && std::mbsinit(&state) != 0) {
            result.push_back(static_cast<wchar_t>(byte));
            ++pos;
            continue;
        }
        wchar_t ch = 0;
        const size_t used = std::mbrtowc(&ch, text + pos, limit - pos, &state);
        // The error results are an invalid sequence (-1) and one cut off by the limit (-2). The
        // state is undefined or half-filled then, so it is reset and decoding resumes at the next
        // byte.
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
            result.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[pos])));
            state = std::mbstate_t{};
            ++pos;
            continue;
        }
        result.push_back(ch);
        pos += used;
    }
    return result;
}

std::wstring Utf16ToWide(std::u16string_view text) {
    std::wstring result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. A surrogate without its partner is passed on unchanged below.
            result.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            ++i;
        } else {
            result.push_back(static_cast<wchar_t>(unit));
        }
    }
    return result;
}

std::wstring UpperWide(std::wstring text) {
    for (auto& ch : text) {
        ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
    }
    return text;
}

}  // namespace

unsigned __int128 DBNumericMagnitude(const DB_NUMERIC& num) noexcept {
    unsigned __int128 value = 0;
    // The value is stored lowest byte first, so the loop starts at the top byte: val[0] = 0x39 and
    // val[1] = 0x30 give 0x3039, which is 12345.
    for (int i = 15; i >= 0; --i) {
        value = (value << 8) | num.val[i];
    }
    return value;
}

void SetDBNumericMagnitude(DB_NUMERIC& num, unsigned __int128 magnitude) noexcept {
    for (int i = 0; i < 16; ++i) {
        num.val[i] = static_cast<uint8_t>(magnitude & 0xFF);
        magnitude >>= 8;
    }
}

std::string DBNumericToStr(const DB_NUMERIC& num) {
    const std::string digits = MagnitudeDigits(DBNumericMagnitude(num));
    const size_t scale = num.scale;
    if (digits.empty()) {
        // Zero keeps its scale but gets no sign: with scale 2 it is "0.00".
        return scale == 0 ? std::string("0") : "0." + std::string(scale, '0');
    }
    std::string result;
    if (num.sign != 1) {
        result.push_back('-');
    }
    const size_t length = digits.size();
    if (scale == 0) {
        // With digits 12345, scale 2 splits them into "123.45". When the scale reaches the digit
        // count, zeros fill the gap: digit 5 with scale 3 gives "0." + "00" + "5".
        result += digits;
    } else if (scale < length) {
        result.append(digits, 0, length - scale);
        result.push_back('.');
        result.append(digits, length - scale, scale);
    } else {
        result += "0.";
        result.append(scale - length, '0');
        result += digits;
    }
    return result;
}

double DBNumericToDouble(const DB_NUMERIC& num) noexcept {
    double value = static_cast<double>(DBNumericMagnitude(num));
    if (num.scale > 0) {
        // Dividing by a power of ten rounds less than multiplying by its inverse, since fractions
        // such as 0.01 have no exact double.
        value /= PowerOfTen(num.scale);
    }
    return num.sign != 1 ? -value : value;
}

TBcd DBNumericToBcd(const DB_NUMERIC& num) {
    TBcd bcd;
    unsigned __int128 magnitude = DBNumericMagnitude(num);
    if (magnitude == 0) {
        // Zero gets this fixed precision and scale whatever num carries.
        bcd.Precision = 8;
        bcd.SignSpecialPlaces = 2;
        return bcd;
    }
    // 10^64 exceeds any 128-bit magnitude, so a larger precision only adds leading zeros.
    const int precision = std::min<int>(num.precision, MaxBcdDigits);
    bcd.Precision = static_cast<uint8_t>(precision);
    bcd.SignSpecialPlaces = static_cast<uint8_t>((num.scale & BcdPlacesMask) | (num.sign == 0 ? BcdSignBit : 0));
    // Digits are filled from the last position back: 123 with precision 5 lands in positions 2 to
    // 4. A magnitude with more digits than the precision leaves a remainder, as 12345 with
    // precision 4 leaves 1, and is refused below.
    for (int k = precision - 1; k >= 0 && magnitude != 0; --k) {
        SetBcdDigit(bcd, k, static_cast<uint8_t>(magnitude % 10));
        magnitude /= 10;
    }
    if (magnitude != 0) {
        throw Exception("Numeric overflow");
    }
    return bcd;
}

void BcdToDBNumeric(DB_NUMERIC& num, const TBcd& bcd) {
    constexpr unsigned __int128 Limit = ~static_cast<unsigned __int128>(0) / 10;
    unsigned __int128 magnitude = 0;
    const int precision = std::min<int>(bcd.Precision, MaxBcdDigits);
    for (int k = 0; k < precision; ++k) {
        const uint8_t digit = GetBcdDigit(bcd, k);
        // Tested before the multiplication because unsigned arithmetic wraps silently. The largest
        // 128-bit value ends in 5, so at Limit a digit up to 5 still fits.
        if (magnitude > Limit || (magnitude == Limit && digit > ~static_cast<unsigned __int128>(0) % 10)) {
            throw Exception("Numeric overflow");
        }
        magnitude = magnitude * 10 + digit;
    }
    // num is first written here, so an overflow leaves it as it was.
    num.precision = bcd.Precision;
    num.scale = static_cast<uint8_t>(bcd.SignSpecialPlaces & BcdPlacesMask);
    num.sign = (bcd.SignSpecialPlaces & BcdSignBit) != 0 ? 0 : 1;
    SetDBNumericMagnitude(num, magnitude);
}

double TimeStampToDateTime(const TDateTimeRec& value) {
    if (value.Time < 0 || value.Date <= 0) {
        char message[64];
        std::snprintf(message, sizeof(message), "'%d.%d' is not a valid timestamp", value.Date, value.Time);
        RaiseConvertError(message);
    }
    const double days = static_cast<double>(value.Date - DateDelta);
    const double fraction = static_cast<double>(value.Time) / static_cast<double>(MSecsPerDay);
    // The fraction counts away from zero on both sides: the day before DateDelta at a quarter of
    // the day is -1.25, not -0.75. DateTimeToDateTimeRec takes it apart the same way.
    return days >= 0 ? days + fraction : days - fraction;
}

TDateTimeRec DateTimeToDateTimeRec(double dateTime) noexcept {
    // Rounding to whole milliseconds comes before the split, so a time just short of midnight
    // carries into the next day instead of giving a Time equal to MSecsPerDay. For -1.25 the
    // division truncates to -1 and the absolute remainder is a quarter of a day.
    const long long msecs = std::llround(dateTime * MSecsPerDay);
    TDateTimeRec result;
    result.Date = static_cast<int32_t>(DateDelta + msecs / MSecsPerDay);
    result.Time = static_cast<int32_t>(std::llabs(msecs) % MSecsPerDay);
    return result;
}

int32_t DateToDayNumber(uint32_t year, uint32_t month, uint32_t day) noexcept {
    const auto& days = MonthDays[IsLeapYear(static_cast<int>(year)) ? 1 : 0];
    int32_t dayOfYear = static_cast<int32_t>(day);
    for (uint32_t m = 1; m < month && m <= 12; ++m) {
        dayOfYear += days[m - 1];
    }
    const int32_t y = static_cast<int32_t>(year) - 1;
    // Days of the full years before, with their leap days, plus the day of the year. 1 March 2000
    // gives 729635 + 499 - 19 + 4 + 61 = 730180. The date is expected to be valid; nothing here
    // checks the day against the month.
    return y * 365 + y / 4 - y / 100 + y / 400 + dayOfYear;
}

TDateParts DayNumberToDate(int32_t dayNumber) noexcept {
    // Whole 400-, 100-, 4- and 1-year cycles of the proleptic Gregorian calendar.
    int32_t t = dayNumber - 1;
    // Expects dayNumber of at least 1; t is the zero-based day within the cycle that is left.
    int32_t year = 1;
    year += 400 * (t / 146097);
    t %= 146097;
    int32_t c = t / 36524;
    // The last day of a 400-year cycle is the extra one: 146096 / 36524 is 4, though it still
    // belongs to the fourth century. The check on y below does the same for 31 December of a leap
    // year, where 1460 / 365 is 4.
    if (c == 4) {
        c = 3;
    }
    year += 100 * c;
    t -= c * 36524;
    year += 4 * (t / 1461);
    t %= 1461;
    int32_t y = t / 365;
    if (y == 4) {
        y = 3;
    }
    year += y;
    t -= y * 365;
    const auto& days = MonthDays[IsLeapYear(year) ? 1 : 0];
    int32_t month = 0;
    while (t >= days[month]) {
        t -= days[month];
        ++month;
    }
    TDateParts result;
    result.Year = year;
    result.Month = month + 1;
    result.Day = t + 1;
    return result;
}

void CopyBuffer(const void* source, void* dest, int32_t count) noexcept {
    if (count > 0) {
        // The ranges may overlap. Note the order of the parameters: source comes before dest,
        // unlike in memmove.
        std::memmove(dest, source, static_cast<size_t>(count));
    }
}

size_t StrLenW(const char16_t* text) noexcept {
    if (text == nullptr) {
        return 0;
    }
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

int32_t StrTrimA(char* text, int32_t len) noexcept {
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\0')) {
        --len;
    }
    if (len < 0) {
        len = 0;
    }
    // The terminator is written even when nothing was trimmed, so the buffer needs room for len +
    // 1 characters. A negative len empties the text.
    text[len] = '\0';
    return len;
}

int32_t StrTrimW(char16_t* text, int32_t len) noexcept {
    while (len > 0 && (text[len - 1] == u' ' || text[len - 1] == 0)) {
        --len;
    }
    if (len < 0) {
        len = 0;
    }
    // As in StrTrimA, room for one more unit is required; len counts UTF-16 units, not bytes.
    text[len] = 0;
    return len;
}

std::string TrimmedStrA(const char* text, int32_t len) {
    if (text == nullptr) {
        return std::string();
    }
    // A negative len means 0-terminated text. With a given len, zero bytes inside the text are
    // kept and just trailing ones are dropped.
    size_t length = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) {
        --length;
    }
    return std::string(text, length);
}

std::u16string TrimmedStrW(const char16_t* text, int32_t len) {
    if (text == nullptr) {
        return std::u16string();
    }
    size_t length = len < 0 ? StrLenW(text) : static_cast<size_t>(len);
    while (length > 0 && (text[length - 1] == u' ' || text[length - 1] == 0)) {
        --length;
    }
    return std::u16string(text, length);
}

int CompareStrLA(const char* s1, const char* s2, int32_t len) {
    // The limit is in bytes, two per character, and applies to both texts. With a negative len it
    // comes from s1: "abc" allows 8 bytes, so s2 is compared by its first 8. The copies supply the
    // terminator that strcoll needs.
    const size_t limit = len < 0 ? std::strlen(s1) * 2 + 2 : static_cast<size_t>(len) * 2;
    const std::string a(s1, strnlen(s1, limit));
    const std::string b(s2, strnlen(s2, limit));
    return Sign(std::strcoll(a.c_str(), b.c_str()));
}

int CompareTextLA(const char* s1, const char* s2, int32_t len) {
    const size_t limit = len < 0 ? std::strlen(s1) * 2 + 2 : static_cast<size_t>(len) * 2;
    const std::wstring a = UpperWide(ToWide(s1, limit));
    const std::wstring b = UpperWide(ToWide(s2, limit));
    return Sign(std::wcscoll(a.c_str(), b.c_str()));
}

std::wstring TextKeyLA(const char* text) {
    // The limit reaches past the terminator, so the whole text is converted. Comparing a text many
    // times then needs the conversion once.
    return UpperWide(ToWide(text, std::strlen(text) * 2 + 2));
}

int CompareTextKeys(const std::wstring& a, const std::wstring& b) {
    // Both keys should come from TextKeyLA under the locale that is still set, since collation
    // happens here and not in the key.
    return Sign(std::wcscoll(a.c_str(), b.c_str()));
}

int CompareStrW(std::u16string_view s1, std::u16string_view s2) {
    // The result is what wcscoll returns, so callers may rely on its sign but not on -1 or 1. Text
    // after an embedded zero character is not compared.
    return std::wcscoll(Utf16ToWide(s1).c_str(), Utf16ToWide(s2).c_str());
}

int CompareTextW(std::u16string_view s1, std::u16string_view s2) {
    return std::wcscoll(UpperWide(Utf16ToWide(s1)).c_str(), UpperWide(Utf16ToWide(s2)).c_str());
}

void BinToHexA(const uint8_t* buffer, char* text, int32_t count) noexcept {
    static constexpr char Digits[] = "0123456789ABCDEF";
    // Writes 2 * count characters, high half first (0xA5 gives "A5"), and adds no terminator.
    for (int32_t i = 0; i < count; ++i) {
        text[2 * i] = Digits[buffer[i] >> 4];
        text[2 * i + 1] = Digits[buffer[i] & 0x0F];
    }
}

int32_t HexToBinA(const char* text, uint8_t* buffer, int32_t count) noexcept {
    int32_t produced = 0;
    while (produced < count) {
        // count is in bytes, two characters each. Conversion stops at the first pair with a
        // non-hex character: "12G4" yields one byte, 0x12, and returns 1. The second character is
        // not read when the first is refused.
        const int high = HexDigitValue(text[2 * produced]);
        if (high < 0) {
            break;
        }
        const int low = HexDigitValue(text[2 * produced + 1]);
        if (low < 0) {
            break;
        }
        buffer[produced] = static_cast<uint8_t>((high << 4) | low);
        ++produced;
    }
    return produced;
}

uint64_t SwapBytes64(uint64_t value) noexcept { return __builtin_bswap64(value); }

void RaiseConvertError(std::string message) { throw EConvertError(std::move(message)); }

}  // namespace halvik
