/*
 * Reads numbers, booleans, GUIDs, dates and times out of text and reports failure through an empty
 * optional, false or a status, leaving the storing to the caller. Integers are tried in their own
 * forms first and then as a float; float text is brought into a plain shape by CleanFloatText
 * before the library rounds it in the "C" locale. For dates, MakeDateParseSettings prepares the
 * settings, a caller that needs nanoseconds runs SplitTimeFraction, and ParseDateTimeText then
 * cuts the text into a date and a time half. Day numbers count from 0001-01-01 as day 1, and
 * DateOfDayNumber turns them back into a calendar date. The locale object is the one piece of
 * shared state, and the clock is read just for dates with parts left out or a short year.
 */
#include "dataaccess/convert/CRTextReaders.h"

#include <math.h>

#include <locale.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/CRFunctions.h"
#include "base/CRLists.h"

namespace halvik {

namespace {

// Texts longer than this are no number: the readings are bounded so that a hostile
// value cannot make them scan or copy without limit.
constexpr size_t MaxNumberTextLength = 255;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A negative result means no digit of this base: '8' in base 8 and 'A' in base 10 both give -1.
int DigitValue(char c, int base) {
    const int v = HexDigitValue(c);
    return v < base ? v : -1;
}

// The number parsers are given this locale so that the process locale, which may write a comma as
// decimal point, cannot change a reading.
locale_t CLocale() {
    // Created once and never freed: the "C" locale object lives as long as the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Today in the local time zone. The time library counts years from 1900 and months from 0, hence
// the corrections; localtime_r fills the caller's buffer, so threads do not share a result.
void CurrentDate(int32_t& year, int32_t& month, int32_t& day) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    year = local.tm_year + 1900;
    month = local.tm_mon + 1;
    day = local.tm_mday;
}

}  // namespace

// Counts in years that begin on 1 March, which puts the leap day at the end of a year. Day 1 gives
// z = 306, era 0, yoe 0, doy 306 and mp 10; that is day 1, month 1 and, with the correction for
// January, year 1.
TCalendarDate DateOfDayNumber(int32_t dayNumber) {
    // Civil-from-days on a count whose day 1 is 0001-01-01 (days since 0000-03-01 below).
    const int64_t z = static_cast<int64_t>(dayNumber) - 1 + 306;
    // An era is 400 years or 146097 days, after which the calendar repeats. The shift for a
    // negative z makes the division round down instead of toward zero, which keeps doe from going
    // negative.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days gathered so far before dividing by 365, so the last day of a leap
    // year does not slip into the next year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // From March on, month lengths repeat in groups of five months with 153 days; mp is 0 for
    // March and 11 for February.
    const int64_t mp = (5 * doy + 2) / 153;
    TCalendarDate date;
    date.Day = static_cast<uint16_t>(doy - (153 * mp + 2) / 5 + 1);
    date.Month = static_cast<uint16_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February lie at the end of the March-based year and belong to the next calendar
    // year.
    date.Year = static_cast<uint16_t>(yoe + era * 400 + (date.Month <= 2 ? 1 : 0));
    return date;
}

// Splits the milliseconds into clock fields: 45296789 gives 12, 34 and 56. The remaining 789 ms
// are not used, since the fraction of a second comes in as its own argument.
TSQLTimeStamp TimeStampOfText(const TDateTimeText& value, uint32_t fractions) {
    const TCalendarDate date = DateOfDayNumber(value.Days);
    return TSQLTimeStamp{date.Year,
                         date.Month,
                         date.Day,
                         static_cast<uint16_t>(value.MSecs / 3600000),
                         static_cast<uint16_t>(value.MSecs / 60000 % 60),
                         static_cast<uint16_t>(value.MSecs / 1000 % 60),
                         fractions};
}

// Strips control characters as well as blanks. The cast keeps bytes above 127 from being taken as
// negative and stripped with them. The result points into the caller's text and must not outlive
// it.
std::string_view TrimText(std::string_view text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 32) {
        ++start;
    }
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) {
        --end;
    }
    return text.substr(start, end - start);
}

// Returns the value as 64 raw bits, in two's complement when it is negative, so one return type
// serves signed and unsigned readers. The whole text has to be used up, except that a zero
// character ends it early.
std::optional<uint64_t> ReadIntegerBits(std::string_view text, bool isUnsigned) {
    if (text.size() > MaxNumberTextLength) {
        return std::nullopt;
    }
    size_t i = 0;
    while (i < text.size() && IsBlankOrTab(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A minus is refused for unsigned reading whatever follows, even "-0".
    if (negative && isUnsigned) {
        return std::nullopt;
    }
    int base = 10;
    if (i < text.size()) {
        // The base prefix comes after the sign, so "-$10" is -16. Hexadecimal is marked by "$",
        // "x" or "0x", binary by "%" and octal by "&"; a leading zero alone leaves the base at 10.
        const char c = text[i];
        if (c == '$' || c == 'x' || c == 'X') {
            base = 16;
            ++i;
        } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            base = 16;
            i += 2;
        } else if (c == '%') {
            base = 2;
            ++i;
        } else if (c == '&') {
            base = 8;
            ++i;
        }
    }
    uint64_t magnitude = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '\0') {
            break;
        }
        const int d = DigitValue(text[i], base);
        if (d < 0) {
            return std::nullopt;
        }
        // Tests for overflow before multiplying, as afterwards the wrapped value would look valid.
        // At 1844674407370955161 in base 10 a further 5 still gives the largest 64-bit number,
        // while a 6 lowers the bound to 1844674407370955160 and is refused.
        if (magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            return std::nullopt;
        }
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        ++digits;
    }
    // Refuses an empty text, a lone sign and a prefix without digits, such as "$".
    if (digits == 0) {
        return std::nullopt;
    }
    // The signed limit applies to decimal text alone. Other bases may fill all 64 bits, so
    // "$FFFFFFFFFFFFFFFF" read as signed is -1. The negative limit is one larger, which lets in
    // the smallest signed value.
    if (!isUnsigned && base == 10) {
        const uint64_t limit = negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
        if (magnitude > limit) {
            return std::nullopt;
        }
    }
    // Negating in unsigned arithmetic is defined for each magnitude, including 2^63, which has no
    // positive signed counterpart.
    return negative ? ~magnitude + 1 : magnitude;
}

// Gives no sign of characters it could not use, so the text has to come from CleanFloatText.
long double ParseCLocaleLongDouble(const std::string& text) {
    return strtold_l(text.c_str(), nullptr, CLocale());
}

// Returns an optional minus, digits with at most one point and an optional exponent, or "inf",
// "-inf" or "nan". Whatever does not fit that shape gives nothing, so forms the library would
// accept on its own, such as hexadecimal floats or "infinity", do not get through.
std::optional<std::string> CleanFloatText(std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    // A comma is refused here, so a caller that accepts one as decimal point has to run
    // ReplaceDecimalSeparator first.
    if (text.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    // Trimmed again because the cut at the zero character can leave blanks at the new end.
    text = TrimText(text);
    if (text.empty() || text.size() > MaxNumberTextLength) {
        return std::nullopt;
    }
    size_t i = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view rest = text.substr(i);
    if (SameText(rest, "inf")) {
        return std::string(negative ? "-inf" : "inf");
    }
    // The sign of a NaN is dropped: "-nan" comes out as "nan".
    if (SameText(rest, "nan")) {
        return std::string("nan");
    }
    // Validate the shape here; the library reader only rounds a text known to be sound.
    std::string clean(negative ? "-" : "");
    bool seenPoint = false;
    bool anyDigit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (IsAsciiDigit(c)) {
            anyDigit = true;
            clean += c;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
            clean += c;
        } else {
            break;
        }
    }
    // A text without digits reads as zero: "." becomes ".0" and "-" becomes "-0".
    if (!anyDigit) {
        clean += '0';
    }
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        ++i;
        std::string exponent = "e";
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent += text[i];
            ++i;
        }
        bool expDigit = false;
        for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
            exponent += text[i];
            expDigit = true;
        }
        // An exponent without digits is dropped, so "1e" and "1e+" both read as 1.
        if (expDigit) {
            clean += exponent;
        }
    }
    // Characters left over make the text no number, as in "1.2.3" or "12abc".
    if (i != text.size()) {
        return std::nullopt;
    }
    return clean;
}

std::optional<long double> ReadFloatText(std::string_view text) {
    const std::optional<std::string> clean = CleanFloatText(text);
    if (!clean) {
        return std::nullopt;
    }
    return ParseCLocaleLongDouble(*clean);
}

// Rounds straight to double; going through long double first would round twice and could differ in
// the last bit.
double ParseCLocaleDouble(const std::string& text) { return strtod_l(text.c_str(), nullptr, CLocale()); }

float ParseCLocaleFloat(const std::string& text) { return strtof_l(text.c_str(), nullptr, CLocale()); }

// Integer forms come first so that all 64 bits are kept and base prefixes work. The float reading
// then takes texts such as "1e3", which gives 1000, and "12.7", which gives 12 with
// csFractionTruncated. The callers' comma rule does not apply here: "1,5" is
// csInvalidIntegerValue.
TIntegerTextValue ReadIntegerTextValue(std::string_view copy, bool isUnsigned) {
    const std::string_view trimmed = TrimText(copy);
    if (auto bits = ReadIntegerBits(trimmed, isUnsigned)) {
        return {csSuccess, *bits};
    }
    if (auto bits = ReadIntegerBits(copy, isUnsigned)) {
        return {csSuccess, *bits};
    }
    const std::optional<long double> value = ReadFloatText(trimmed);
    if (!value) {
        return {csInvalidIntegerValue, 0};
    }
    const long double x = *value;
    // A NaN has no integer value: it is out of the range of every integer.
    if (x != x) {
        return {csValueOutOfRange, 0};
    }
    // The range is tested before the cast, since converting a float that does not fit the integer
    // type is undefined. For unsigned reading "-0.5" is refused even though its whole part is
    // zero.
    if (isUnsigned) {
        if (x < 0.0L || x > 18446744073709551615.0L) {
            return {csValueOutOfRange, 0};
        }
    } else if (x < -9223372036854775808.0L || x > 9223372036854775807.0L) {
        return {csValueOutOfRange, 0};
    }
    const long double whole = truncl(x);
    const TConvertStatus status = whole != x ? csFractionTruncated : csSuccess;
    if (isUnsigned) {
        return {status, static_cast<uint64_t>(whole)};
    }
    return {status, static_cast<uint64_t>(static_cast<int64_t>(whole))};
}

// Numbers are tried before the words: "0.0" is false, while "2" and also "nan" are true, because a
// NaN is unequal to zero. An empty text is neither and gives nothing.
std::optional<bool> ReadBooleanText(std::string_view copy) {
    const std::string_view trimmed = TrimText(copy);
    if (auto value = ReadFloatText(trimmed)) {
        return *value != 0.0L;
    }
    if (SameText(trimmed, "true")) {
        return true;
    }
    if (SameText(trimmed, "false")) {
        return false;
    }
    return std::nullopt;
}

// Changes just the first comma or point. A second one stays in the text, and the number reading
// that follows has to refuse it.
void ReplaceDecimalSeparator(std::string& text, char separator) {
    const size_t at = text.find_first_of(",.");
    if (at != std::string::npos) {
        text[at] = separator;
    }
}

// The length is made up of 32 hexadecimal digits, 4 dashes and 2 braces. It is checked first, so
// the fixed positions below lie inside the text.
bool IsGuidText(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return false;
    }
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : DigitValue(text[i], 16) < 0) {
            return false;
        }
    }
    return true;
}

// Supplies each missing brace on its own, so the 36-character form without braces becomes the
// 38-character one. The case of the digits stays as written.
std::optional<std::string> NormalizeGuidText(std::string_view text) {
    const std::string_view trimmed = TrimText(text);
    std::string s(trimmed);
    // Keeps front and back from being called on an empty string; a single character goes on
    // unchanged and fails the length check.
    if (s.size() > 1) {
        if (s.front() != '{') {
            s.insert(s.begin(), '{');
        }
        if (s.back() != '}') {
            s += '}';
        }
    }
    if (!IsGuidText(s)) {
        return std::nullopt;
    }
    return s;
}

// ---- dates ---------------------------------------------------------------------------------

namespace {

// Reads the date part; day number on success.
std::optional<int32_t> ParseDatePart(std::string_view text, const TDateParseSettings& settings) {
    while (!text.empty()) {
        const char c = text.back();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\b') {
            text.remove_suffix(1);
        } else {
            break;
        }
    }
    int32_t numbers[3] = {};
    int32_t digitCounts[3] = {};
    int count = 0;
    bool inNumber = false;
    for (const char c : text) {
        // A blank is skipped without ending the number before it, so "1 2" reads as 12.
        if (c == ' ') {
            continue;
        }
        if (IsAsciiDigit(c)) {
            if (!inNumber) {
                if (count == 3) {
                    return std::nullopt;
                }
                ++count;
                inNumber = true;
            }
            int32_t& n = numbers[count - 1];
            n = n * 10 + (c - '0');
            ++digitCounts[count - 1];
            // Checked after each digit, which keeps the next multiplication by ten far inside 32
            // bits.
            if (n >= 65536) {
                return std::nullopt;
            }
        } else if (c == settings.DateSeparator) {
            // A separator must follow a number, so a leading or doubled one is refused; the check
            // after the loop refuses one at the end.
            if (!inNumber) {
                return std::nullopt;
            }
            inNumber = false;
        } else {
            return std::nullopt;
        }
    }
    if (count == 0 || !inNumber) {
        return std::nullopt;
    }
    // Order of day, month and year from the first D, M and Y of the short date format.
    char order[3] = {};
    int known = 0;
    for (const char f : settings.ShortDateFormat) {
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(f)));
        if ((u == 'D' || u == 'M' || u == 'Y') && known < 3) {
            bool seen = false;
            for (int k = 0; k < known; ++k) {
                seen = seen || order[k] == u;
            }
            if (!seen) {
                order[known++] = u;
            }
        }
    }
    // Letters the format lacks are added in the order D, M, Y, so that order has three different
    // entries from here on. A format with just month and year gives M, Y, D.
    if (known < 3) {
        const char defaults[3] = {'D', 'M', 'Y'};
        for (const char u : defaults) {
            bool seen = false;
            for (int k = 0; k < known; ++k) {
                seen = seen || order[k] == u;
            }
            if (!seen) {
                order[known++] = u;
            }
        }
    }
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t yearDigits = 0;
    int32_t currentYear = 0;
    int32_t currentMonth = 0;
    int32_t currentDay = 0;
    // Today is asked for only when the text leaves part of the date out (or writes a year
    // in two digits): a full date needs no clock and no zone.
    const bool needsToday = count != 3 || [&] {
        for (int k = 0; k < 3; ++k) {
            if (order[k] == 'Y') {
                return digitCounts[k] <= 2;
            }
        }
        return true;
    }();
    if (needsToday) {
        CurrentDate(currentYear, currentMonth, currentDay);
    }
    if (count == 3) {
        for (int k = 0; k < 3; ++k) {
            if (order[k] == 'Y') {
                year = numbers[k];
                yearDigits = digitCounts[k];
            } else if (order[k] == 'M') {
                month = numbers[k];
            } else {
                day = numbers[k];
            }
        }
    } else if (count == 2) {
        // Two numbers are day and month in the order of the format, with the year skipped: for a
        // year-month-day format "03-15" is 15 March of the current year.
        int idx = 0;
        for (int k = 0; k < 3; ++k) {
            if (order[k] == 'Y') {
                continue;
            }
            (order[k] == 'M' ? month : day) = numbers[idx++];
        }
        year = currentYear;
        yearDigits = 4;
    } else {
        // A single number is a day of the current month.
        day = numbers[0];
        month = currentMonth;
        year = currentYear;
        yearDigits = 4;
    }
    // Goes by the digits written, not by the value: "24" gets the current century added, while
    // "0024" stays year 24. The branches that took the current year set yearDigits to 4 so that
    // nothing is added to it.
    if (yearDigits <= 2) {
        year += currentYear / 100 * 100;
    }
    // The tests run from left to right, so DaysInMonth is asked only once year and month are known
    // to be valid.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(static_cast<int32_t>(year), static_cast<int32_t>(month))) {
        return std::nullopt;
    }
    return DateToDayNumber(static_cast<uint32_t>(year), static_cast<uint32_t>(month),
                           static_cast<uint32_t>(day));
}

// Reads the time part into milliseconds since midnight.
bool ParseTimePart(std::string_view input, const TDateParseSettings& settings, TDateTimeText& out) {
    // Blanks go first so that "10:30 PM" and "10:30PM" read alike and the marker touches the
    // digits.
    std::string text;
    for (const char c : input) {
        if (c != ' ') {
            text += c;
        }
    }
    std::string_view t = text;
    int marker = 0;  // 1 AM, 2 PM
    const auto takeMarker = [&](bool atStart) {
        for (int k = 0; k < 2; ++k) {
            const std::string& word = k == 0 ? settings.TimeAMString : settings.TimePMString;
            // An empty marker string would match any text, so it is skipped; with both empty the
            // time is read as a 24-hour one.
            if (word.empty() || t.size() < word.size()) {
                continue;
            }
            const std::string_view part = atStart ? t.substr(0, word.size()) : t.substr(t.size() - word.size());
            if (SameText(part, word)) {
                marker = k + 1;
                t = atStart ? t.substr(word.size()) : t.substr(0, t.size() - word.size());
                return;
            }
        }
    };
    // The end is looked at only when the start had no marker, so a second marker stays in the text
    // and makes the field reading fail.
    takeMarker(true);
    if (marker == 0) {
        takeMarker(false);
    }
    if (t.empty()) {
        return false;
    }
    int32_t fields[3] = {};
    int fieldCount = 0;
    int32_t msecs = 0;
    int32_t fractionDigits = 0;
    uint32_t fractionValue = 0;
    size_t i = 0;
    while (true) {
        // One field: digits, at most two not counting leading zeros.
        const size_t start = i;
        int32_t value = 0;
        int32_t significant = 0;
        for (; i < t.size() && IsAsciiDigit(t[i]); ++i) {
            value = value * 10 + (t[i] - '0');
            // Leading zeros do not count: "007" has one significant digit and passes, "100" has
            // three and is refused. This also bounds value, however many zeros come first.
            if (value > 0) {
                ++significant;
            }
            if (significant > 2) {
                return false;
            }
        }
        // An empty field fails, which covers "10:" and "10::30".
        if (i == start) {
            return false;
        }
        fields[fieldCount++] = value;
        if (i == t.size()) {
            break;
        }
        // After the third field a further separator is not accepted and ends in the refusal below.
        if (t[i] == settings.TimeSeparator && fieldCount < 3) {
            ++i;
            continue;
        }
        if (t[i] == '.' && fieldCount == 3) {
            ++i;
            // The digits are a decimal fraction of a second: ".5" is 500 ms, ".000001" less
            // than one; digits past the millisecond are dropped.
            const size_t msStart = i;
            int32_t ms = 0;
            for (; i < t.size() && IsAsciiDigit(t[i]); ++i) {
                if (i - msStart < 3) {
                    ms = ms * 10 + (t[i] - '0');
                }
                // The fraction is also kept in up to nine digits along with their count, because
                // the milliseconds lose the finer part: ".0125" gives 12 ms, the value 125 and 4
                // digits. Nine digits fit 32 bits.
                if (fractionDigits < 9) {
                    fractionValue = fractionValue * 10 + static_cast<int32_t>(t[i] - '0');
                    ++fractionDigits;
                }
            }
            if (i == msStart || i != t.size()) {
                return false;
            }
            // Fills up to three digits; with three or more written there is nothing to do.
            for (size_t k = i - msStart; k < 3; ++k) {
                ms *= 10;
            }
            msecs = ms;
            break;
        }
        return false;
    }
    int32_t hour = fields[0];
    const int32_t minute = fieldCount > 1 ? fields[1] : 0;
    const int32_t second = fieldCount > 2 ? fields[2] : 0;
    // With a marker the hour must be 1 to 12. 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13.
    if (marker != 0) {
        if (hour < 1 || hour > 12) {
            return false;
        }
        if (marker == 1 && hour == 12) {
            hour = 0;
        } else if (marker == 2 && hour < 12) {
            hour += 12;
        }
    }
    if (hour >= 24 || minute >= 60 || second >= 60 || msecs >= 1000) {
        return false;
    }
    // At most 86399999, which fits 32 bits. Days is left alone, as it belongs to the date half.
    out.MSecs = ((hour * 60 + minute) * 60 + second) * 1000 + msecs;
    out.HasTime = true;
    out.FractionDigits = fractionDigits;
    out.FractionValue = fractionValue;
    return true;
}

}  // namespace

// The first time separator decides: without one the whole text is a date. Otherwise the last blank
// before it divides date from time, so "2024-01-02 10:30 PM" splits before "10:30 PM", and with no
// such blank the whole text is a time.
std::optional<TDateTimeText> ParseDateTimeText(std::string_view text, const TDateParseSettings& settings) {
    TDateTimeText result;
    const size_t colon = text.find(settings.TimeSeparator);
    std::string_view datePart;
    std::string_view timePart;
    if (colon == std::string_view::npos) {
        datePart = text;
    } else {
        const size_t blank = text.substr(0, colon).rfind(' ');
        if (blank == std::string_view::npos) {
            timePart = text;
        } else {
            datePart = text.substr(0, blank);
            timePart = text.substr(blank + 1);
        }
    }
    result.Days = DateDelta;
    // An empty date half is allowed when there is a time, and Days then stays DateDelta. An empty
    // text has neither, so it goes to ParseDatePart and fails there.
    if (!datePart.empty() || colon == std::string_view::npos) {
        const std::optional<int32_t> days = ParseDatePart(datePart, settings);
        if (!days) {
            return std::nullopt;
        }
        result.Days = *days;
    }
    if (colon != std::string_view::npos && !ParseTimePart(timePart, settings, result)) {
        return std::nullopt;
    }
    return result;
}

// Splits the fraction of a second off a trimmed timestamp text: the digits after a "."
// that follows the last blank (and no ":" after it), at most nine kept, in nanoseconds.
// False when those characters are no digits.
bool SplitTimeFraction(std::string_view text, std::string_view& rest, uint32_t& nanoseconds) {
    // The outputs are set first, so returning true early means there was no fraction to take off
    // and the whole text is still to be parsed.
    rest = text;
    nanoseconds = 0;
    for (size_t i = text.size(); i-- > 0;) {
        const char c = text[i];
        if (c == ' ' || c == ':') {
            return true;
        }
        if (c == '.') {
            // With no blank before it the point may be a date separator, as in "01.02.2024", so
            // the text stays whole.
            if (text.substr(0, i).find(' ') == std::string_view::npos) {
                return true;
            }
            const std::string_view digits = text.substr(i + 1);
            uint32_t value = 0;
            size_t kept = 0;
            for (const char d : digits) {
                if (d < '0' || d > '9') {
                    return false;
                }
                if (kept < 9) {
                    value = value * 10 + static_cast<int32_t>(d - '0');
                    ++kept;
                }
            }
            // Pads to nine digits so that the value is in nanoseconds: ".25" gives 25 and then
            // 250000000.
            for (; kept < 9; ++kept) {
                value *= 10;
            }
            rest = text.substr(0, i);
            nanoseconds = value;
            return true;
        }
    }
    return true;
}

// Builds the parse settings from the date and the time format joined by a blank. That blank makes
// sure the search for the end of the date part finds one; a short date format that contains a
// blank itself is cut at its first one.
TDateParseSettings MakeDateParseSettings(const TFormatSettings& settings, TDateParseKind kind) {
    const std::string f = settings.ShortDateFormat + " " + settings.LongTimeFormat;
    TDateParseSettings p;
    const size_t blank = f.find(' ');
    // Each parse works on its own settings, so the short date format is always F's date
    // part; the time parse needs it only for a date part it then drops.
    p.ShortDateFormat = kind == TDateParseKind::dpDate ? f : f.substr(0, blank);
    // A "/" in a format stands for the settings' date separator.
    p.DateSeparator = f.find('-') != std::string::npos   ? '-'
                      : f.find('/') != std::string::npos ? settings.DateSeparator
                                                         : '.';
    // Fixed, whatever separator the format settings hold, because ParseDateTimeText finds the time
    // by it and SplitTimeFraction stops at the same character.
    p.TimeSeparator = ':';
    p.TimeAMString = settings.TimeAMString;
    p.TimePMString = settings.TimePMString;
    return p;
}

}  // namespace halvik
