/*
 * Converts dates, times, currency, packed decimals and tagged variant values to and from text,
 * numbers and one another. A date-time is a double of days since 1899-12-30, and decoding or
 * formatting one passes through DateTimeToTimeStamp, which checks the range and rounds to
 * milliseconds. Parsing uses either a small scanner or from_chars, and the Try functions return an
 * empty optional where the plain ones throw EConvertError. Packed decimals mostly travel as
 * decimal text. The variant accessors build on these routines and report failed casts with
 * EVariantError, which CompareVariants catches and turns into "not equal".
 */
#include "base/RunTimeValues.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "base/Encoding.h"

namespace halvik {

namespace {

// ---- Civil calendar (proleptic Gregorian), days counted from 1970-01-01

constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
    // Years run from 1 March in this calculation, so January and February belong to the year
    // before and a leap day falls at the very end of its year.
    y -= m <= 2;
    // Integer division truncates toward zero, so negative years are shifted by 399 to round down:
    // year -1 gives era -1 and yoe 399, not era 0 with a negative remainder.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Months are renumbered from March as 0 to February as 11, and (153 * n + 2) / 5 gives the
    // days before month n: April is 1, and 155 / 5 is the 31 days of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year cycle has 146097 days, and 719468 moves the origin from 0000-03-01 to 1970-01-01.
    // For 1899-12-30 this gives 584388 + 109511 - 719468 = -25569.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverts DaysFromCivil. For z = 0: 719468 gives era 4 and day 135080 of the cycle, year 369 of
// the cycle, day 306 of the March-based year, month index 10, hence 1970-01-01.
TDateParts CivilFromDays(int64_t z) noexcept {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The leap days are taken out before dividing by 365, which keeps the last day of a cycle in
    // range: 146096 becomes 145999, and the quotient is 399 rather than 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the previous March-based year, so the civil year is
    // one higher for them.
    return TDateParts{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t EpochOffset = DaysFromCivil(1899, 12, 30);

// Accepts one day of slack at either end of the range. The test is written as a negated "inside"
// condition so that NaN, for which every comparison is false, is refused as well.
void CheckRange(TDateTime value) {
    if (!(value >= MinDateTime - 1.0 && value <= MaxDateTime + 1.0)) {
        char text[64];
        std::snprintf(text, sizeof text, "Invalid argument to date encode (%g)", value);
        throw EConvertError(text);
    }
}

// The width is a minimum: Pad(7, 2) is "07", while Pad(123, 2) stays "123".
std::string Pad(int value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

// Maps ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
inline char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// ---- FormatDateTime

void AppendFormat(std::string& out, std::string_view format, TDateTime value, const TFormatSettings& fs,
                  int depth) {
    if (depth > 2) {
        return;  // "c" inside a short date format: do not recurse without end
    }
    // Both calls check the range, so a value outside it throws even when the format holds nothing
    // but literal text.
    const TDateParts date = DecodeDate(value);
    const TTimeParts time = DecodeTime(value);
    // 12-hour clock when the format holds an am/pm specifier.
    bool twelveHour = false;
    {
        std::string upper;
        for (char c : format) {
            upper += Upper(c);
        }
        // This has to be known before the loop because the hour usually stands ahead of its
        // marker: "h:nn am/pm" prints 15:05 as "3:05 pm". A nested format is examined by its own
        // call, on its own text.
        twelveHour = upper.find("AM/PM") != std::string::npos || upper.find("A/P") != std::string::npos ||
                     upper.find("AMPM") != std::string::npos;
    }
    char lastToken = ' ';
    size_t i = 0;
    while (i < format.size()) {
        const char starter = format[i];
        char token = Upper(starter);
        if (token >= 'A' && token <= 'Z') {
            // An "m" whose preceding letter token was an hour means minutes, so "hh:mm" prints the
            // minute and "mm/dd" the month. Separators and quoted text leave lastToken alone,
            // which is what lets the colon stand between the two.
            if (token == 'M' && lastToken == 'H') {
                token = 'N';
            }
            lastToken = token;
        }
        size_t count = 1;
        // Measures the run of the same letter from position i, ignoring case. The run length
        // selects the form of the output, and each caller then moves i past the whole run.
        auto countRun = [&](char c) {
            count = 1;
            while (i + count < format.size() && Upper(format[i + count]) == c) {
                ++count;
            }
        };
        switch (token) {
            case 'Y':
                countRun('Y');
                // For 2024, "y" and "yy" give "24", and three or more letters give "2024".
                out += count <= 2 ? Pad(date.Year % 100, 2) : Pad(date.Year, 4);
                i += count;
                break;
            case 'M':
                countRun('M');
                if (count == 1) {
                    out += std::to_string(date.Month);
                } else if (count == 2) {
                    out += Pad(date.Month, 2);
                } else if (count == 3) {
                    out += fs.ShortMonthNames[static_cast<size_t>(date.Month - 1)];
                } else {
                    out += fs.LongMonthNames[static_cast<size_t>(date.Month - 1)];
                }
                i += count;
                break;
            case 'D':
                countRun('D');
                if (count == 1) {
                    out += std::to_string(date.Day);
                } else if (count == 2) {
                    out += Pad(date.Day, 2);
                } else if (count == 3) {
                    // DayOfWeek counts from 1 for Sunday, so the name arrays start with Sunday at
                    // index 0.
                    out += fs.ShortDayNames[static_cast<size_t>(DayOfWeek(value) - 1)];
                } else if (count == 4) {
                    out += fs.LongDayNames[static_cast<size_t>(DayOfWeek(value) - 1)];
                } else if (count == 5) {
                    // Five letters stand for the whole short date format and six or more for the
                    // long one. The depth grows with each nested format, which ends the recursion
                    // if a format refers to itself.
                    AppendFormat(out, fs.ShortDateFormat, value, fs, depth + 1);
                } else {
                    AppendFormat(out, fs.LongDateFormat, value, fs, depth + 1);
                }
                i += count;
                break;
            case 'H': {
                countRun('H');
                int hour = time.Hour;
                if (twelveHour) {
                    // On the 12-hour clock both 0 and 12 leave remainder 0 and are shown as 12,
                    // while 15 is shown as 3.
                    hour %= 12;
                    if (hour == 0) {
                        hour = 12;
                    }
                }
                out += count == 1 ? std::to_string(hour) : Pad(hour, 2);
                i += count;
                break;
            }
            case 'N': {
                // The token may be an "m" reinterpreted as minutes, so the run is counted with the
                // letter that is really in the format. Counting "n" for "hh:mm" would stop after
                // one letter and print the minute twice.
                const char run = Upper(format[i]);
                countRun(run);
                out += count == 1 ? std::to_string(time.Minute) : Pad(time.Minute, 2);
                i += count;
                break;
            }
            case 'S':
                countRun('S');
                out += count == 1 ? std::to_string(time.Second) : Pad(time.Second, 2);
                i += count;
                break;
            case 'Z':
                countRun('Z');
                // For 7 milliseconds "z" gives "7", and longer runs give "007".
                out += count == 1 ? std::to_string(time.MilliSecond) : Pad(time.MilliSecond, 3);
                i += count;
                break;
            case 'T':
                countRun('T');
                AppendFormat(out, count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, value, fs, depth + 1);
                i += count;
                break;
            case 'C':
                AppendFormat(out, fs.ShortDateFormat, value, fs, depth + 1);
                // At exactly midnight the time is left out, so a pure date formats as a date
                // alone.
                if (time.Hour != 0 || time.Minute != 0 || time.Second != 0 || time.MilliSecond != 0) {
                    out += ' ';
                    AppendFormat(out, fs.LongTimeFormat, value, fs, depth + 1);
                }
                ++i;
                break;
            case 'A': {
                const std::string_view rest = format.substr(i);
                const bool pm = time.Hour >= 12;
                if (StartsWithText(rest, "AM/PM")) {
                    // The marker is cut out of the format itself and so keeps its spelling:
                    // "am/pm" yields "pm" and "AM/PM" yields "PM". Only the "ampm" form takes its
                    // text from the settings.
                    const std::string_view text = pm ? rest.substr(3, 2) : rest.substr(0, 2);
                    out += text;
                    i += 5;
                } else if (StartsWithText(rest, "A/P")) {
                    out += pm ? rest[2] : rest[0];
                    i += 3;
                } else if (StartsWithText(rest, "AMPM")) {
                    out += pm ? fs.TimePMString : fs.TimeAMString;
                    i += 4;
                } else {
                    out += starter;
                    ++i;
                }
                break;
            }
            case '/':
                out += fs.DateSeparator;
                ++i;
                break;
            case ':':
                out += fs.TimeSeparator;
                ++i;
                break;
            case '\'':
            case '"': {
                // Text between matching quotes is copied literally, and the other kind of quote
                // may appear inside it. Without a closing quote the literal runs to the end of the
                // format.
                const size_t close = format.find(starter, i + 1);
                const size_t end = close == std::string_view::npos ? format.size() : close;
                out += format.substr(i + 1, end - i - 1);
                i = close == std::string_view::npos ? format.size() : close + 1;
                break;
            }
            default:
                out += starter;
                ++i;
                break;
        }
    }
}

// ---- Date and time scanning

struct TScanner {
    // This is a view, so the scanned string must outlive the scanner. Pos is the only state that
    // changes, and saving and restoring it undoes a partial match.
    std::string_view Text;
    size_t Pos = 0;

    void SkipBlanks() {
        while (Pos < Text.size() && Text[Pos] == ' ') {
            ++Pos;
        }
    }
    bool AtEnd() const { return Pos >= Text.size(); }
    // Digits; returns the value and how many digits were read.
    bool Number(int& value, int& digits) {
        SkipBlanks();
        value = 0;
        digits = 0;
        // Nine digits is the most that surely fits an int. A tenth digit stays unread, and the
        // next separator or end-of-text check then fails on it.
        while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9' && digits < 9) {
            value = value * 10 + (Text[Pos] - '0');
            ++Pos;
            ++digits;
        }
        return digits > 0;
    }
    // Blanks are skipped even when the character does not match, so a false result may still have
    // moved Pos.
    bool Char(char c) {
        SkipBlanks();
        if (Pos < Text.size() && Text[Pos] == c) {
            ++Pos;
            return true;
        }
        return false;
    }
};

int CurrentYear() {
    return DecodeDate(Now()).Year;
}

// Only years written with one or two digits are expanded, so "0024" stays the year 24. The digit
// count is passed in because the number alone no longer shows how it was written.
int ExpandYear(int year, int digits, const TFormatSettings& fs) {
    if (digits > 2) {
        return year;
    }
    const int current = CurrentYear();
    // Without a window the year falls in the current century.
    if (fs.TwoDigitYearCenturyWindow <= 0) {
        return year + current / 100 * 100;
    }
    // The window begins this many years before the current one. With a window of 50 in 2024 the
    // pivot is 1974: 80 becomes 1980, while 30 gives 1930, lies before the pivot and moves to
    // 2030.
    const int pivot = current - fs.TwoDigitYearCenturyWindow;
    int candidate = year + pivot / 100 * 100;
    if (candidate < pivot) {
        candidate += 100;
    }
    return candidate;
}

enum class TDateOrder { doDMY, doMDY, doYMD };

// The first day, month or year letter in the format decides the order. A format with none of them
// counts as month first.
TDateOrder DateOrderOf(std::string_view format) {
    for (char c : format) {
        switch (Upper(c)) {
            case 'D':
                return TDateOrder::doDMY;
            case 'M':
                return TDateOrder::doMDY;
            case 'Y':
                return TDateOrder::doYMD;
            default:
                break;
        }
    }
    return TDateOrder::doMDY;
}

// Reads two or three numbers from the current position and leaves any following text to the
// caller. The result is written only on success.
bool ScanDate(TScanner& s, const TFormatSettings& fs, TDateTime& result) {
    int n1, n2, n3, d1, d2, d3;
    if (!s.Number(n1, d1) || !s.Char(fs.DateSeparator) || !s.Number(n2, d2)) {
        return false;
    }
    int y, m, d;
    int yearDigits = 4;
    // A first number of three or more digits can only be a year.
    const TDateOrder order = d1 > 2 ? TDateOrder::doYMD : DateOrderOf(fs.ShortDateFormat);
    // The third number is optional. If it is missing, the scanner returns here, so "3/4 10:30"
    // leaves the time for the caller, and the last separator of "3/4/" remains as unread text that
    // makes the caller fail.
    const size_t save = s.Pos;
    if (s.Char(fs.DateSeparator) && s.Number(n3, d3)) {
        switch (order) {
            case TDateOrder::doDMY:
                d = n1, m = n2, y = n3, yearDigits = d3;
                break;
            case TDateOrder::doMDY:
                m = n1, d = n2, y = n3, yearDigits = d3;
                break;
            default:
                y = n1, m = n2, d = n3, yearDigits = d1;
                break;
        }
        y = ExpandYear(y, yearDigits, fs);
    } else {
        s.Pos = save;
        // With two numbers the year is the current one, and only day-first formats read the day
        // first. Year-first formats fall under month then day.
        y = CurrentYear();
        if (order == TDateOrder::doDMY) {
            d = n1, m = n2;
        } else {
            m = n1, d = n2;
        }
    }
    // The calendar check happens here, so 31 April or month 13 is refused rather than carried into
    // the next month.
    const auto date = TryEncodeDate(y, m, d);
    if (!date) {
        return false;
    }
    result = *date;
    return true;
}

// Only the hour is required: "10" is ten o'clock, and "10 PM" is 22:00. As in ScanDate, the result
// is written only on success and trailing text is left to the caller.
bool ScanTime(TScanner& s, const TFormatSettings& fs, TDateTime& result) {
    int h, n = 0, sec = 0, ms = 0, digits;
    if (!s.Number(h, digits)) {
        return false;
    }
    if (s.Char(fs.TimeSeparator)) {
        if (!s.Number(n, digits)) {
            return false;
        }
        if (s.Char(fs.TimeSeparator)) {
            if (!s.Number(sec, digits)) {
                return false;
            }
            // A point is accepted beside the configured decimal separator.
            if (s.Char(fs.DecimalSeparator) || s.Char('.')) {
                if (!s.Number(ms, digits)) {
                    return false;
                }
                // Fraction digits as milliseconds: ".5" is 500, ".123456" is 123.
                while (digits < 3) {
                    ms *= 10;
                    ++digits;
                }
                while (digits > 3) {
                    ms /= 10;
                    --digits;
                }
            }
        }
    }
    s.SkipBlanks();
    const std::string_view rest = s.Text.substr(s.Pos);
    for (const auto& [text, pm] :
         {std::pair{std::string_view(fs.TimeAMString), false},
          std::pair{std::string_view(fs.TimePMString), true}, std::pair{std::string_view("AM"), false},
          std::pair{std::string_view("PM"), true}}) {
        // The configured markers are tried before the English ones. An empty marker must be
        // skipped because it is a prefix of any text and would end the search at once.
        if (!text.empty() && StartsWithText(rest, text)) {
            // With a marker the hour must be 1 to 12, so "0 AM" and "13 PM" are refused.
            if (h == 0 || h > 12) {
                return false;
            }
            // "1 PM" becomes 13 and "12 PM" stays 12, while "12 AM" becomes 0.
            if (pm && h < 12) {
                h += 12;
            } else if (!pm && h == 12) {
                h = 0;
            }
            s.Pos += text.size();
            break;
        }
    }
    const auto t = TryEncodeTime(h, n, sec, ms);
    if (!t) {
        return false;
    }
    result = *t;
    return true;
}

// ---- Decimal helpers

struct TDigits {
    // Records a leading minus even for "-0", so users of this struct test for zero before they
    // honour the sign.
    bool Negative = false;
    std::string Integer;   // without leading zeros
    std::string Fraction;  // as written
};

// Accepts an optional sign, digits and one separator, but no exponent and no grouping. "-007.50"
// yields Negative, Integer "7" and Fraction "50".
std::optional<TDigits> ParseDecimalText(std::string_view text, char decimalSeparator) {
    text = TrimBlanks(text);
    TDigits d;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        d.Negative = text[i] == '-';
        ++i;
    }
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        d.Integer += text[i++];
        any = true;
    }
    if (i < text.size() && (text[i] == decimalSeparator || text[i] == '.')) {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            d.Fraction += text[i++];
            any = true;
        }
    }
    // At least one digit is needed on either side of the separator, so "5." and ".5" are valid but
    // "." is not. Any unread character makes the whole text invalid.
    if (!any || i != text.size()) {
        return std::nullopt;
    }
    // Stripping leading zeros leaves the integer part of zero as an empty string. BcdCompare
    // depends on this when it compares integer parts by length.
    const size_t firstNonZero = d.Integer.find_first_not_of('0');
    d.Integer = firstNonZero == std::string::npos ? std::string() : d.Integer.substr(firstNonZero);
    return d;
}

std::string TypeCastMessage(TVarType from, const char* to) {
    return std::string("Could not convert variant of type (") + VarTypeName(from) + ") into type (" + to +
           ")";
}

// Being noreturn, this can end a branch of a function that returns a value without a dummy return
// statement.
[[noreturn]] void ThrowCast(TVarType from, const char* to) {
    throw EVariantError(TypeCastMessage(from, to));
}

[[noreturn]] void ThrowOverflow(TVarType from, const char* to) {
    throw EVariantError(std::string("Overflow while converting variant of type (") + VarTypeName(from) +
                        ") into type (" + to + ")");
}

// Ties go to the even neighbour under the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
int64_t RoundHalfEven(double v, TVarType from, const char* to) {
    // The bounds are not symmetric because -2^63 fits an int64_t and 2^63 does not. The check must
    // come first, since casting a double outside the range is undefined behaviour.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) {
        ThrowOverflow(from, to);
    }
    return static_cast<int64_t>(std::nearbyint(v));
}

int CompareNumbers(long double a, long double b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

TVariantRelationship FromOrder(int c) {
    return c < 0 ? TVariantRelationship::vrLessThan
                 : (c > 0 ? TVariantRelationship::vrGreaterThan : TVariantRelationship::vrEqual);
}

}  // namespace

// ---- Dates and times

bool IsLeapYear(int year) noexcept {
    // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) noexcept {
    static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1 to 12 gives 0 days, which also keeps the table index in range.
    if (month < 1 || month > 12) {
        return 0;
    }
    return Days[month - 1] + ((month == 2 && IsLeapYear(year)) ? 1 : 0);
}

std::optional<TDateTime> TryEncodeDate(int year, int month, int day) noexcept {
    // The month is tested before DaysInMonth is called, and the day is checked against the real
    // length of that month, so 29 February passes only in leap years.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
        return std::nullopt;
    }
    return static_cast<TDateTime>(
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - EpochOffset);
}

std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int milliSecond) noexcept {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || milliSecond < 0 ||
        milliSecond > 999) {
        return std::nullopt;
    }
    // The LL factors make the sum 64-bit. 18:00 is 64800000 milliseconds, or 0.75 of a day. The
    // end of the day is not accepted as 24:00.
    return static_cast<TDateTime>((hour * 3600000LL + minute * 60000LL + second * 1000LL + milliSecond)) /
           static_cast<double>(MSecsPerDay);
}

TDateTime EncodeDate(int year, int month, int day) {
    const auto d = TryEncodeDate(year, month, day);
    if (!d) {
        throw EConvertError("Invalid argument to date encode");
    }
    return *d;
}

TDateTime EncodeTime(int hour, int minute, int second, int milliSecond) {
    const auto t = TryEncodeTime(hour, minute, second, milliSecond);
    if (!t) {
        throw EConvertError("Invalid argument to time encode");
    }
    return *t;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond) {
    const TDateTime date = EncodeDate(year, month, day);
    const TDateTime time = EncodeTime(hour, minute, second, milliSecond);
    // The fraction of a date-time is the time of day whatever the sign, so before the epoch it is
    // subtracted: 1899-12-29 is -1, and 18:00 on that day is -1.75, not -0.25.
    return date < 0 ? date - time : date + time;
}

// Splits the value into a whole day number and milliseconds since midnight. The decoding functions
// all start here, so they agree on rounding and on the range check.
TTimeStamp DateTimeToTimeStamp(TDateTime value) {
    CheckRange(value);
    TTimeStamp ts;
    const double days = std::trunc(value);
    ts.Date = static_cast<int64_t>(days) + DateDelta;
    // The absolute value undoes the sign rule for negative dates: -1.75 gives day -1 and 0.75 of a
    // day. Rounding rather than truncating keeps a stored 10:30 from decoding as 10:29:59.999.
    ts.Time = static_cast<int64_t>(std::llround(std::fabs(value - days) * static_cast<double>(MSecsPerDay)));
    if (ts.Time >= MSecsPerDay) {
        // The time of day is always positive, so the next day is the later date whatever
        // the sign of the value.
        ts.Time -= MSecsPerDay;
        ts.Date += 1;
    }
    return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
    const double days = static_cast<double>(ts.Date - DateDelta);
    const double time = static_cast<double>(ts.Time) / static_cast<double>(MSecsPerDay);
    // Mirrors the sign rule of EncodeDateTime, so a negative day number moves further from zero as
    // the time grows.
    return days < 0 ? days - time : days + time;
}

TDateParts DecodeDate(TDateTime value) {
    const TTimeStamp ts = DateTimeToTimeStamp(value);
    // The timestamp day is rebased first to days since 1899-12-30 and then to days since
    // 1970-01-01, which is what CivilFromDays expects. A value of 0 therefore decodes as
    // 1899-12-30.
    return CivilFromDays(ts.Date - DateDelta + EpochOffset);
}

TTimeParts DecodeTime(TDateTime value) {
    const TTimeStamp ts = DateTimeToTimeStamp(value);
    TTimeParts t;
    // The rounded milliseconds are split as integers, so no part can reach 60 seconds, 60 minutes
    // or 24 hours through floating-point error.
    int64_t ms = ts.Time;
    t.Hour = static_cast<int>(ms / 3600000);
    ms %= 3600000;
    t.Minute = static_cast<int>(ms / 60000);
    ms %= 60000;
    t.Second = static_cast<int>(ms / 1000);
    t.MilliSecond = static_cast<int>(ms % 1000);
    return t;
}

int DayOfWeek(TDateTime value) {
    const TTimeStamp ts = DateTimeToTimeStamp(value);
    // Day 1 (0001-01-01) was a Monday.
    int64_t dow = ts.Date % 7;
    // The remainder of a negative number is negative in C++, so it is brought back into 0 to 6.
    if (dow < 0) {
        dow += 7;
    }
    // The result runs from 1 for Sunday to 7 for Saturday. Day 1 has remainder 1 and so gives 2,
    // Monday.
    return static_cast<int>(dow) + 1;
}

TDateTime Now() {
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm local {};
    // The result is local wall-clock time. localtime_r fills a buffer of the caller's, unlike
    // localtime with its shared static one, so concurrent calls do not disturb each other.
    localtime_r(&seconds, &local);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // Plain addition is enough here because present-day dates are positive, so the subtraction
    // used for negative dates does not arise.
    return EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
           EncodeTime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
}

const TFormatSettings& DefaultFormatSettings() {
    // Built on first use, with thread-safe initialisation guaranteed by the language, and valid
    // for the rest of the program, so the reference may be kept.
    static const TFormatSettings settings;
    return settings;
}

// ---- Date-time text

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& settings) {
    std::string out;
    // An empty format means "c": the short date, followed by the long time unless it is midnight.
    AppendFormat(out, format.empty() ? std::string_view("c") : format, value, settings, 0);
    return out;
}

std::string DateToStr(TDateTime value, const TFormatSettings& settings) {
    // Five letters select ShortDateFormat in AppendFormat.
    return FormatDateTime("ddddd", value, settings);
}

std::string TimeToStr(TDateTime value, const TFormatSettings& settings) {
    // Two letters select LongTimeFormat, where a single one would select ShortTimeFormat.
    return FormatDateTime("tt", value, settings);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
    return FormatDateTime("c", value, settings);
}

namespace {

// The parsed value, or EConvertError "'text' is not a valid <what>".
template <typename T>
T ValidOrThrow(std::optional<T> value, std::string_view text, const char* what) {
    if (!value) {
        throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
    }
    return *value;
}

// The value when one scan reads the whole text (blanks around it aside).
std::optional<TDateTime> ScanWhole(std::string_view text, const TFormatSettings& settings,
                                   bool (*scan)(TScanner&, const TFormatSettings&, TDateTime&)) {
    TScanner s{TrimBlanks(text)};
    TDateTime value;
    if (!scan(s, settings, value)) {
        return std::nullopt;
    }
    s.SkipBlanks();
    // Unread text makes the parse fail, so "12:30x" is not accepted as 12:30.
    return s.AtEnd() ? std::optional<TDateTime>(value) : std::nullopt;
}

}  // namespace

std::optional<TDateTime> TryStrToDate(std::string_view text, const TFormatSettings& settings) {
    return ScanWhole(text, settings, ScanDate);
}

std::optional<TDateTime> TryStrToTime(std::string_view text, const TFormatSettings& settings) {
    return ScanWhole(text, settings, ScanTime);
}

std::optional<TDateTime> TryStrToDateTime(std::string_view text, const TFormatSettings& settings) {
    TScanner s{TrimBlanks(text)};
    TDateTime date;
    if (!ScanDate(s, settings, date)) {
        // Text that does not begin with a date is tried again from its start as a time alone, so
        // "10:30" gives a value with day 0.
        return TryStrToTime(text, settings);
    }
    s.SkipBlanks();
    if (s.AtEnd()) {
        // A date without a time is complete and means midnight.
        return date;
    }
    TDateTime time;
    if (!ScanTime(s, settings, time)) {
        return std::nullopt;
    }
    s.SkipBlanks();
    if (!s.AtEnd()) {
        return std::nullopt;
    }
    // Follows the same sign rule as EncodeDateTime, so that text before the epoch decodes to the
    // time that was written.
    return date < 0 ? date - time : date + time;
}

TDateTime StrToDate(std::string_view text, const TFormatSettings& settings) {
    return ValidOrThrow(TryStrToDate(text, settings), text, "date");
}

TDateTime StrToTime(std::string_view text, const TFormatSettings& settings) {
    return ValidOrThrow(TryStrToTime(text, settings), text, "time");
}

TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings) {
    return ValidOrThrow(TryStrToDateTime(text, settings), text, "date and time");
}

// ---- Number text

std::string FloatToStr(double value, const TFormatSettings& settings) {
    // The special values are handled before snprintf so that their spelling is fixed and the
    // exponent and separator steps below see only finite numbers.
    if (std::isnan(value)) {
        return "NAN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "INF" : "-INF";
    }
    char text[64];
    // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3. The price is
    // that the text does not always read back as the identical double.
    std::snprintf(text, sizeof text, "%.15G", value);
    std::string s = text;
    // "1.5E+20" -> "1.5E20", "1E-05" -> "1E-5".
    const size_t e = s.find('E');
    if (e != std::string::npos) {
        std::string mantissa = s.substr(0, e);
        std::string exponent = s.substr(e + 1);
        std::string sign;
        if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
            if (exponent[0] == '-') {
                sign = "-";
            }
            exponent.erase(0, 1);
        }
        const size_t nz = exponent.find_first_not_of('0');
        exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
        s = mantissa + "E" + sign + exponent;
    }
    const size_t dot = s.find('.');
    if (dot != std::string::npos) {
        // The separator is replaced last, after the exponent has been split off and put back.
        s[dot] = settings.DecimalSeparator;
    }
    return s;
}

std::optional<double> TryStrToFloat(std::string_view text, const TFormatSettings& settings) {
    text = TrimBlanks(text);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string normal(text);
    if (settings.DecimalSeparator != '.') {
        // With another separator configured, a point is refused instead of being guessed at: under
        // a comma "1,5" is 1.5 and "1.5" is invalid.
        if (normal.find('.') != std::string::npos) {
            return std::nullopt;
        }
        // Only the first separator is replaced, so the second one in "1,2,3" stops the parser
        // early and the text is rejected.
        const size_t sep = normal.find(settings.DecimalSeparator);
        if (sep != std::string::npos) {
            normal[sep] = '.';
        }
    }
    // from_chars does not accept a leading plus sign, so it is removed beforehand.
    if (normal[0] == '+') {
        normal.erase(0, 1);
    }
    double value = 0;
    const auto r =
        std::from_chars(normal.data(), normal.data() + normal.size(), value, std::chars_format::general);
    // The whole text must be used up. The finite check is needed because from_chars also
    // understands "inf" and "nan".
    if (r.ec != std::errc() || r.ptr != normal.data() + normal.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int64_t> TryStrToInt64(std::string_view text) noexcept {
    text = TrimBlanks(text);
    // The plus sign is dropped because from_chars rejects it. It handles a minus itself, so the
    // lowest int64_t value parses without overflow.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
    }
    int64_t value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string CurrToStr(int64_t currency, const TFormatSettings& settings) {
    const bool negative = currency < 0;
    // The amount is an integer scaled by 10000. Negating in unsigned arithmetic also works for the
    // lowest int64_t, whose magnitude has no signed form.
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(currency) : static_cast<uint64_t>(currency);
    std::string s = std::to_string(magnitude / 10000);
    // The remainder is padded to four digits before trailing zeros go, since its leading zeros
    // count: -10500 gives "1" and "0500", hence "-1.05". An amount of 20000 is left with no
    // fraction and prints as "2".
    std::string fraction = Pad(static_cast<int>(magnitude % 10000), 4);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        s += settings.DecimalSeparator;
        s += fraction;
    }
    return negative ? "-" + s : s;
}

std::optional<int64_t> TryStrToCurr(std::string_view text, const TFormatSettings& settings) {
    // Going through a packed decimal keeps decimal fractions exact, which a double could not do.
    // An amount too large for the scaled integer counts as invalid text here.
    const auto bcd = TryStrToBcd(text, settings);
    if (!bcd) {
        return std::nullopt;
    }
    try {
        return BcdToCurr(*bcd);
    } catch (const EArgumentOutOfRangeException&) {
        return std::nullopt;
    }
}

// ---- Decimal text and packed decimals

std::optional<TBcd> TryStrToBcd(std::string_view text, const TFormatSettings& settings) {
    const auto parsed = ParseDecimalText(text, settings.DecimalSeparator);
    if (!parsed) {
        return std::nullopt;
    }
    const std::string digits = parsed->Integer + parsed->Fraction;
    // Trailing zeros of the fraction count toward the digit limit. The number of places must also
    // fit its bit field, which shares one byte with the sign.
    if (digits.size() > static_cast<size_t>(MaxBcdDigits) || parsed->Fraction.size() > BcdPlacesMask) {
        return std::nullopt;
    }
    TBcd bcd;
    if (digits.empty()) {
        bcd.Precision = 1;  // zero: one digit
        return bcd;
    }
    // The digits are stored without a separator, and the places tell where it belongs: "-12.50"
    // becomes digits 1250 with precision 4, places 2 and the sign bit set.
    bcd.Precision = static_cast<uint8_t>(digits.size());
    bcd.SignSpecialPlaces = static_cast<uint8_t>(parsed->Fraction.size());
    const bool zero = digits.find_first_not_of('0') == std::string::npos;
    // The sign is dropped for zero, so "-0.00" does not become a negative zero.
    if (parsed->Negative && !zero) {
        bcd.SignSpecialPlaces |= BcdSignBit;
    }
    for (size_t k = 0; k < digits.size(); ++k) {
        SetBcdDigit(bcd, static_cast<int>(k), static_cast<uint8_t>(digits[k] - '0'));
    }
    return bcd;
}

TBcd StrToBcd(std::string_view text, const TFormatSettings& settings) {
    return ValidOrThrow(TryStrToBcd(text, settings), text, "BCD value");
}

std::string BcdToStr(const TBcd& bcd, const TFormatSettings& settings) {
    // Precision and places are both clamped, so a damaged value cannot make the loops below read
    // past the stored digits or start at a negative index.
    const int precision = std::min<int>(bcd.Precision, MaxBcdDigits);
    const int places = std::min<int>(BcdPlaces(bcd), precision);
    std::string integer;
    for (int k = 0; k < precision - places; ++k) {
        const char c = static_cast<char>('0' + GetBcdDigit(bcd, k));
        // Leading zeros are skipped while nothing has been written, and a zero integer part is put
        // back as "0" below. Trailing zeros of the fraction go too, so 1250 with two places prints
        // as "12.5".
        if (!(integer.empty() && c == '0')) {
            integer += c;
        }
    }
    std::string fraction;
    for (int k = precision - places; k < precision; ++k) {
        fraction += static_cast<char>('0' + GetBcdDigit(bcd, k));
    }
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (integer.empty()) {
        integer = "0";
    }
    std::string s = integer;
    if (!fraction.empty()) {
        s += settings.DecimalSeparator;
        s += fraction;
    }
    // Zero is printed without a minus even when the sign bit is set.
    if (BcdIsNegative(bcd) && !(integer == "0" && fraction.empty())) {
        s = "-" + s;
    }
    return s;
}

TBcd Int64ToBcd(int64_t value) {
    // Passing through text handles the lowest int64_t without having to negate it.
    return StrToBcd(std::to_string(value));
}

// Reads only the digits before the decimal point, so the fraction is cut off rather than rounded:
// 12.9 gives 12 and -12.9 gives -12.
int64_t BcdToInt64(const TBcd& bcd) {
    const int precision = std::min<int>(bcd.Precision, MaxBcdDigits);
    const int places = std::min<int>(BcdPlaces(bcd), precision);
    unsigned __int128 value = 0;
    for (int k = 0; k < precision - places; ++k) {
        value = value * 10 + GetBcdDigit(bcd, k);
        // Once past 2^64 the value is certain to fail the limit below. Stopping here keeps a long
        // run of digits from overflowing 128 bits and wrapping back into range.
        if (value > (static_cast<unsigned __int128>(1) << 64)) {
            break;
        }
    }
    const bool negative = BcdIsNegative(bcd);
    // Negative values may reach 2^63 and positive ones only 2^63 - 1.
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
    if (value > limit) {
        throw EConvertError("'" + BcdToStr(bcd) + "' is not a valid integer value");
    }
    const auto magnitude = static_cast<uint64_t>(value);
    // The negation is done in unsigned arithmetic because a magnitude of 2^63 cannot be negated as
    // a signed value.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

TBcd DoubleToBcd(double value) {
    if (!std::isfinite(value)) {
        throw EConvertError("Invalid floating point value for a BCD");
    }
    char text[64];
    // Fifteen digits give the decimal a person would expect: 0.1 is stored as 0.1 and not as its
    // long binary expansion. This form switches to an exponent for very large and very small
    // values, which TryStrToBcd cannot read.
    std::snprintf(text, sizeof text, "%.15g", value);
    std::string s = text;
    const size_t e = s.find('e');
    if (e == std::string::npos) {
        return StrToBcd(s);
    }
    // Exponent form: shift the decimal point by hand.
    const int exponent = std::stoi(s.substr(e + 1));
    std::string mantissa = s.substr(0, e);
    bool negative = false;
    if (mantissa[0] == '-') {
        negative = true;
        mantissa.erase(0, 1);
    }
    const size_t dot = mantissa.find('.');
    std::string digits = mantissa;
    int pointAt = static_cast<int>(mantissa.size());
    if (dot != std::string::npos) {
        digits.erase(dot, 1);
        pointAt = static_cast<int>(dot);
    }
    // pointAt is the position of the decimal point within the digits. 1.5e+20 has digits "15" and
    // point 1 + 20 = 21, so 19 zeros are appended.
    pointAt += exponent;
    std::string out;
    if (pointAt <= 0) {
        // A point at or before the first digit needs zeros in front: 2.5e-07 has point 1 - 7 = -6,
        // giving "0.", six zeros and "25".
        out = "0." + std::string(static_cast<size_t>(-pointAt), '0') + digits;
    } else if (pointAt >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<size_t>(pointAt) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(pointAt)) + "." +
              digits.substr(static_cast<size_t>(pointAt));
    }
    const auto bcd = TryStrToBcd((negative ? "-" : "") + out);
    // A finite double can still need more digits or places than a packed decimal holds, so this is
    // a range error rather than a syntax error.
    if (!bcd) {
        throw EConvertError("Floating point value out of the BCD range");
    }
    return *bcd;
}

double BcdToDouble(const TBcd& bcd) {
    const std::string text = BcdToStr(bcd);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Compares by decimal digits, without a detour through double, so values of any stored length are
// ordered exactly. Scale does not matter: 1.5 and 1.50 are equal.
int BcdCompare(const TBcd& a, const TBcd& b) {
    const auto sa = ParseDecimalText(BcdToStr(a), '.');
    const auto sb = ParseDecimalText(BcdToStr(b), '.');
    // Zero is recognised first so that its sign is ignored and a negative zero equals a positive
    // one.
    const bool za = sa->Integer.empty() && sa->Fraction.find_first_not_of('0') == std::string::npos;
    const bool zb = sb->Integer.empty() && sb->Fraction.find_first_not_of('0') == std::string::npos;
    const bool na = sa->Negative && !za;
    const bool nb = sb->Negative && !zb;
    if (na != nb) {
        return na ? -1 : 1;
    }
    int c = 0;
    // Without leading zeros the longer integer part is the larger number, so 100 beats 99. Only
    // parts of equal length can be compared as strings.
    if (sa->Integer.size() != sb->Integer.size()) {
        c = sa->Integer.size() < sb->Integer.size() ? -1 : 1;
    } else if (sa->Integer != sb->Integer) {
        c = sa->Integer < sb->Integer ? -1 : 1;
    } else {
        std::string fa = sa->Fraction;
        std::string fb = sb->Fraction;
        // Fractions are padded to one length before the string comparison: for 1.5 and 1.45 it
        // compares "50" with "45".
        const size_t n = std::max(fa.size(), fb.size());
        fa.resize(n, '0');
        fb.resize(n, '0');
        c = fa == fb ? 0 : (fa < fb ? -1 : 1);
    }
    // Up to here only magnitudes were compared. When both values are negative the larger magnitude
    // is the smaller number.
    return na ? -c : c;
}

// ---- Tagged values

const char* VarTypeName(TVarType type) noexcept {
    switch (type) {
        case TVarType::varEmpty:
            return "Empty";
        case TVarType::varNull:
            return "Null";
        case TVarType::varSmallint:
            return "Smallint";
        case TVarType::varInteger:
            return "Integer";
        case TVarType::varSingle:
            return "Single";
        case TVarType::varDouble:
            return "Double";
        case TVarType::varCurrency:
            return "Currency";
        case TVarType::varDate:
            return "Date";
        case TVarType::varBoolean:
            return "Boolean";
        case TVarType::varObject:
            return "Object";
        case TVarType::varDecimal:
            return "FMTBcd";
        case TVarType::varShortInt:
            return "ShortInt";
        case TVarType::varByte:
            return "Byte";
        case TVarType::varWord:
            return "Word";
        case TVarType::varLongWord:
            return "Cardinal";
        case TVarType::varInt64:
            return "Int64";
        case TVarType::varUInt64:
            return "UInt64";
        case TVarType::varString:
            return "String";
        case TVarType::varUString:
            return "UnicodeString";
        case TVarType::varBytes:
            return "Array Byte";
        case TVarType::varArray:
            return "Array Variant";
    }
    // Reached only for a value that matches no enumerator. With no default case in the switch, a
    // compiler can warn when a new enumerator is not handled.
    return "Unknown";
}

std::string TVariantObject::AsString() const {
    // Text conversion is optional for objects: a class that does not override this raises the same
    // kind of error as any other failed cast.
    throw EVariantError("Could not convert variant of type (" + ClassName() + ") into type (String)");
}

std::optional<int> TVariantObject::CompareTo(const TVariantObject&) const {
    // An empty result means that the object defines no ordering, and CompareVariants then looks
    // for another way to compare.
    return std::nullopt;
}

// The array lives on the heap behind a pointer because its elements are variants themselves, and a
// type cannot contain itself by value.
TVariant::TVariant(TVariantArray v) : FValue(std::make_unique<TVariantArray>(std::move(v))) {}

TVariant::TVariant(const TVariant& other) {
    if (const auto* array = std::get_if<TArrayHolder>(&other.FValue)) {
        // An array is copied element by element, so each variant owns its own and changing one
        // leaves the other alone. Objects, held by shared_ptr, are shared between the copies.
        FValue = std::make_unique<TVariantArray>(**array);
    } else {
        std::visit(
            [this](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // The visitor is compiled for every alternative, including the array holder, whose
                // unique_ptr cannot be copied. The condition removes that assignment at compile
                // time; arrays were dealt with above.
                if constexpr (!std::is_same_v<T, TArrayHolder>) {
                    FValue = v;
                }
            },
            other.FValue);
    }
}

TVariant& TVariant::operator=(const TVariant& other) {
    if (this != &other) {
        // The copy is made before anything is overwritten, so this variant keeps its old value if
        // copying throws.
        TVariant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TVariant::~TVariant() = default;

TVarType TVariant::VarType() const noexcept {
    static constexpr TVarType Types[] = {
        TVarType::varEmpty,    TVarType::varNull,   TVarType::varShortInt, TVarType::varByte,
        TVarType::varSmallint, TVarType::varWord,   TVarType::varInteger,  TVarType::varLongWord,
        TVarType::varInt64,    TVarType::varUInt64, TVarType::varSingle,   TVarType::varDouble,
        TVarType::varCurrency, TVarType::varDate,   TVarType::varBoolean,  TVarType::varString,
        TVarType::varUString,  TVarType::varBytes,  TVarType::varDecimal,  TVarType::varObject,
        TVarType::varArray,
    };
    // This checks the number of entries but not their order. The table is indexed by the storage
    // alternative, so adding or moving one in TStorage requires the same change here.
    static_assert(std::size(Types) == std::variant_size_v<TStorage>);
    return Types[FValue.index()];
}

// Dates and booleans do not count as numeric, although AsDouble converts them. AsBoolean and
// CompareVariants rely on this distinction.
bool TVariant::IsNumeric() const noexcept {
    switch (VarType()) {
        case TVarType::varShortInt:
        case TVarType::varByte:
        case TVarType::varSmallint:
        case TVarType::varWord:
        case TVarType::varInteger:
        case TVarType::varLongWord:
        case TVarType::varInt64:
        case TVarType::varUInt64:
        case TVarType::varSingle:
        case TVarType::varDouble:
        case TVarType::varCurrency:
        case TVarType::varDecimal:
            return true;
        default:
            return false;
    }
}

bool TVariant::IsText() const noexcept {
    return VarType() == TVarType::varString || VarType() == TVarType::varUString;
}

int64_t TVariant::AsInt64() const {
    const TVarType type = VarType();
    return std::visit(
        [&](const auto& v) -> int64_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, bool>) {
                // True converts to -1, here and in AsDouble. This test must stay ahead of the
                // general integer branch because bool is an integral type too.
                return v ? -1 : 0;
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                if (v > static_cast<uint64_t>(INT64_MAX)) {
                    ThrowOverflow(type, "Int64");
                }
                return static_cast<int64_t>(v);
            } else if constexpr (std::is_integral_v<T>) {
                return static_cast<int64_t>(v);
            } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                return RoundHalfEven(v, type, "Int64");
            } else if constexpr (std::is_same_v<T, TCurrency>) {
                return RoundHalfEven(static_cast<double>(v.Value) / 10000.0, type, "Int64");
            } else if constexpr (std::is_same_v<T, TDate>) {
                return RoundHalfEven(v.Value, type, "Int64");
            } else if constexpr (std::is_same_v<T, TBcd>) {
                try {
                    return BcdToInt64(v);
                } catch (const EConvertError&) {
                    ThrowOverflow(type, "Int64");
                }
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::u16string>) {
                const std::string text = AsString();
                // Integer parsing comes first so that large values keep all their digits; a double
                // is exact only up to 2^53. Text such as "2.5" falls through to the second attempt
                // and is rounded to 2.
                if (const auto i = TryStrToInt64(text)) {
                    return *i;
                }
                if (const auto d = TryStrToFloat(text)) {
                    return RoundHalfEven(*d, type, "Int64");
                }
                ThrowCast(type, "Int64");
            } else {
                ThrowCast(type, "Int64");
            }
        },
        FValue);
}

int32_t TVariant::AsInt32() const {
    const int64_t v = AsInt64();
    // The range is tested on the 64-bit result, after any rounding or parsing, so a value that
    // does not fit throws instead of being cut to 32 bits.
    if (v < INT32_MIN || v > INT32_MAX) {
        ThrowOverflow(VarType(), "Integer");
    }
    return static_cast<int32_t>(v);
}

uint64_t TVariant::AsUInt64() const {
    // A stored unsigned value is returned directly because the upper half of its range would
    // overflow in AsInt64.
    if (const auto* u = std::get_if<uint64_t>(&FValue)) {
        return *u;
    }
    const int64_t v = AsInt64();
    if (v < 0) {
        ThrowOverflow(VarType(), "UInt64");
    }
    return static_cast<uint64_t>(v);
}

double TVariant::AsDouble() const {
    const TVarType type = VarType();
    return std::visit(
        [&](const auto& v) -> double {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? -1 : 0;
            } else if constexpr (std::is_arithmetic_v<T>) {
                return static_cast<double>(v);
            } else if constexpr (std::is_same_v<T, TCurrency>) {
                return static_cast<double>(v.Value) / 10000.0;
            } else if constexpr (std::is_same_v<T, TDate>) {
                return v.Value;
            } else if constexpr (std::is_same_v<T, TBcd>) {
                return BcdToDouble(v);
            } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::u16string>) {
                if (const auto d = TryStrToFloat(AsString())) {
                    return *d;
                }
                ThrowCast(type, "Double");
            } else {
                ThrowCast(type, "Double");
            }
        },
        FValue);
}

// Returns the amount scaled by 10000. Decimals and text are converted without passing through
// double, so their fractions stay exact.
int64_t TVariant::AsCurrency() const {
    if (const auto* c = std::get_if<TCurrency>(&FValue)) {
        return c->Value;
    }
    if (const auto* b = std::get_if<TBcd>(&FValue)) {
        try {
            return BcdToCurr(*b);
        } catch (const EArgumentOutOfRangeException&) {
            ThrowOverflow(VarType(), "Currency");
        }
    }
    if (IsText()) {
        if (const auto c = TryStrToCurr(AsString())) {
            return *c;
        }
        ThrowCast(VarType(), "Currency");
    }
    // Other types go through double and round halves away from zero: 1.23456 becomes 12345.6 and
    // then 12346. The limit in the next check is 2^63, which llround could not return.
    const double d = AsDouble() * 10000.0;
    if (!std::isfinite(d) || std::fabs(d) >= 9.2233720368547758e18) {
        ThrowOverflow(VarType(), "Currency");
    }
    return static_cast<int64_t>(std::llround(d));
}

TDateTime TVariant::AsDateTime() const {
    if (const auto* d = std::get_if<TDate>(&FValue)) {
        return d->Value;
    }
    if (IsText()) {
        if (const auto v = TryStrToDateTime(AsString())) {
            return *v;
        }
        ThrowCast(VarType(), "Date");
    }
    if (const auto* o = std::get_if<std::shared_ptr<TVariantObject>>(&FValue)) {
        if (*o) {
            // An object may offer a date itself. A null pointer or an empty answer both end in the
            // cast error.
            if (const auto v = (*o)->AsDateTime()) {
                return *v;
            }
        }
        ThrowCast(VarType(), "Date");
    }
    const double v = AsDouble();
    // A number is read as days since 1899-12-30. The negated condition also catches NaN, and the
    // extra day admits any time of day on the last date.
    if (!(v >= MinDateTime && v <= MaxDateTime + 1.0)) {
        ThrowOverflow(VarType(), "Date");
    }
    return v;
}

bool TVariant::AsBoolean() const {
    if (const auto* b = std::get_if<bool>(&FValue)) {
        return *b;
    }
    if (IsEmpty()) {
        return false;
    }
    if (IsText()) {
        const std::string text(TrimBlanks(AsString()));
        if (SameText(text, "True")) {
            return true;
        }
        if (SameText(text, "False")) {
            return false;
        }
        // Text that is neither word may still be a number: "0" is false and "2.5" is true.
        // Anything else is an error and not simply false.
        if (const auto d = TryStrToFloat(text)) {
            return *d != 0;
        }
        ThrowCast(VarType(), "Boolean");
    }
    if (const auto* bcd = std::get_if<TBcd>(&FValue)) {
        return !BcdIsZero(*bcd);
    }
    if (IsNumeric() || VarType() == TVarType::varDate) {
        return AsDouble() != 0;
    }
    ThrowCast(VarType(), "Boolean");
}

std::string TVariant::AsString() const {
    const TVarType type = VarType();
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::string();
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "True" : "False";
            } else if constexpr (std::is_integral_v<T>) {
                // The small integer types are promoted to int, so a Byte of 65 gives "65" and not
                // "A".
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, float>) {
                // A float carries about seven decimal digits, so it is rounded to them before
                // being widened. Printed directly as a double, 0.1f would show as
                // 0.100000001490116.
                char text[32];
                std::snprintf(text, sizeof text, "%.7G", static_cast<double>(v));
                return FloatToStr(std::strtod(text, nullptr));
            } else if constexpr (std::is_same_v<T, double>) {
                return FloatToStr(v);
            } else if constexpr (std::is_same_v<T, TCurrency>) {
                return CurrToStr(v.Value);
            } else if constexpr (std::is_same_v<T, TDate>) {
                return DateTimeToStr(v.Value);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                return UTF8Encode(v);
            } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
                // The bytes are taken over as they are, with no character conversion, so the
                // string may contain zero bytes or invalid UTF-8.
                return std::string(v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, TBcd>) {
                return BcdToStr(v);
            } else if constexpr (std::is_same_v<T, std::shared_ptr<TVariantObject>>) {
                if (!v) {
                    ThrowCast(type, "String");
                }
                return v->AsString();
            } else {
                ThrowCast(type, "String");
            }
        },
        FValue);
}

std::u16string TVariant::AsWideString() const {
    // Wide text is returned directly, which spares it a round trip through UTF-8. Other types use
    // AsString and so fail in the same cases.
    if (const auto* w = std::get_if<std::u16string>(&FValue)) {
        return *w;
    }
    return UTF8Decode(AsString());
}

std::vector<uint8_t> TVariant::AsBytes() const {
    if (const auto* b = std::get_if<std::vector<uint8_t>>(&FValue)) {
        return *b;
    }
    if (IsEmpty()) {
        return {};
    }
    if (IsText()) {
        // Wide text arrives here as UTF-8, so the number of bytes can differ from the number of
        // characters.
        const std::string text = AsString();
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    ThrowCast(VarType(), "Array Byte");
}

TBcd TVariant::AsBcd() const {
    if (const auto* b = std::get_if<TBcd>(&FValue)) {
        return *b;
    }
    if (IsText()) {
        if (const auto b = TryStrToBcd(AsString())) {
            return *b;
        }
        ThrowCast(VarType(), "FMTBcd");
    }
    if (const auto* c = std::get_if<TCurrency>(&FValue)) {
        TBcd bcd = CurrToBcd(c->Value);
        TBcd out;
        NormalizeBcd(bcd, out, 32, 4);
        return out;
    }
    switch (VarType()) {
        case TVarType::varSingle:
        case TVarType::varDouble:
        case TVarType::varDate:
            // These types are limited to the fifteen significant digits that DoubleToBcd keeps.
            return DoubleToBcd(AsDouble());
        case TVarType::varUInt64:
            // Text is used because the upper half of the unsigned range does not fit the int64_t
            // that the default branch works with.
            return StrToBcd(std::to_string(*std::get_if<uint64_t>(&FValue)));
        case TVarType::varNull:
        case TVarType::varBytes:
        case TVarType::varObject:
        case TVarType::varArray:
            ThrowCast(VarType(), "FMTBcd");
        default:
            // Covers the remaining integers and also Empty and Boolean, which AsInt64 turns into 0
            // and, for True, -1.
            return Int64ToBcd(AsInt64());
    }
}

std::shared_ptr<TVariantObject> TVariant::AsObject() const {
    if (const auto* o = std::get_if<std::shared_ptr<TVariantObject>>(&FValue)) {
        // The pointer itself may be null, since only the stored type is checked. Callers must test
        // it before use.
        return *o;
    }
    ThrowCast(VarType(), "Object");
}

size_t TVariant::ArrayLength() const {
    if (const auto* a = std::get_if<TArrayHolder>(&FValue)) {
        return (*a)->size();
    }
    // A byte array has a length too, although ArrayItem and SetArrayItem work on variant arrays
    // alone.
    if (const auto* b = std::get_if<std::vector<uint8_t>>(&FValue)) {
        return b->size();
    }
    throw EVariantError("Variant is not an array");
}

const TVariant& TVariant::ArrayItem(size_t index) const {
    const auto* a = std::get_if<TArrayHolder>(&FValue);
    if (!a) {
        throw EVariantError("Variant is not an array");
    }
    if (index >= (*a)->size()) {
        throw EVariantError("Variant array index out of bounds");
    }
    // The reference points into this variant's own array, so it ends with the variant or when
    // another value is assigned to it.
    return (**a)[index];
}

void TVariant::SetArrayItem(size_t index, TVariant value) {
    auto* a = std::get_if<TArrayHolder>(&FValue);
    if (!a) {
        throw EVariantError("Variant is not an array");
    }
    // The array does not grow on assignment: the index must already exist, and an empty array
    // accepts none.
    if (index >= (*a)->size()) {
        throw EVariantError("Variant array index out of bounds");
    }
    (**a)[index] = std::move(value);
}

TVariant CreateVarArray(size_t count) {
    // The result is a byte array of zeros, so its type is varBytes: ArrayLength returns count, and
    // ArrayItem throws.
    return TVariant(std::vector<uint8_t>(count, 0));
}

TVariantRelationship CompareVariants(const TVariant& a, const TVariant& b, bool caseInsensitive) {
    const TVarType ta = a.VarType();
    const TVarType tb = b.VarType();
    // Null equals only another Null and has no order against anything else.
    if (ta == TVarType::varNull || tb == TVarType::varNull) {
        return ta == tb ? TVariantRelationship::vrEqual : TVariantRelationship::vrNotEqual;
    }
    if (ta == TVarType::varEmpty || tb == TVarType::varEmpty) {
        // Empty against another type goes on to the conversions below, where it counts as zero:
        // Empty equals the integer 0, but against the text "abc" the cast fails and the result is
        // "not equal".
        if (ta == tb) {
            return TVariantRelationship::vrEqual;
        }
    }
    try {
        if (a.IsText() && b.IsText()) {
            const std::string sa = a.AsString();
            const std::string sb = b.AsString();
            // Two texts are compared as text even if both look like numbers, so "10" sorts before
            // "9".
            const int c = caseInsensitive ? CompareText(sa, sb) : sa.compare(sb);
            return FromOrder(c);
        }
        if (ta == TVarType::varBytes && tb == TVarType::varBytes) {
            const auto& ba = *a.Get<std::vector<uint8_t>>();
            const auto& bb = *b.Get<std::vector<uint8_t>>();
            // Vectors compare byte by byte, and a shorter array that is a prefix of the other one
            // is the smaller.
            return FromOrder(ba < bb ? -1 : (bb < ba ? 1 : 0));
        }
        if (ta == TVarType::varObject || tb == TVarType::varObject) {
            // Both pointers are tested because AsObject may return null, and CompareTo takes a
            // reference.
            if (ta == tb && a.AsObject() && b.AsObject()) {
                if (const auto c = a.AsObject()->CompareTo(*b.AsObject())) {
                    return FromOrder(*c);
                }
            }
            if (ta == TVarType::varObject && a.AsObject() && a.AsObject()->AsDateTime()) {
                return FromOrder(CompareNumbers(*a.AsObject()->AsDateTime(), b.AsDateTime()));
            }
            return TVariantRelationship::vrNotEqual;
        }
        if (ta == TVarType::varArray || tb == TVarType::varArray) {
            return TVariantRelationship::vrNotEqual;
        }
        if (ta == TVarType::varDecimal || tb == TVarType::varDecimal) {
            // One decimal operand is enough to compare both as decimals. The text "0.10" thus
            // equals the decimal 0.1 exactly, with no rounding through double.
            return FromOrder(BcdCompare(a.AsBcd(), b.AsBcd()));
        }
        if (ta == TVarType::varDate || tb == TVarType::varDate) {
            // The other operand is converted to a date, so a date can be compared with date text
            // or with a plain day number.
            return FromOrder(CompareNumbers(a.AsDateTime(), b.AsDateTime()));
        }
        // Decimals count as numeric too, but they were handled above, so only true integer types
        // are left for this test to find.
        const bool integralA = a.IsNumeric() && ta != TVarType::varSingle && ta != TVarType::varDouble &&
                               ta != TVarType::varCurrency;
        const bool integralB = b.IsNumeric() && tb != TVarType::varSingle && tb != TVarType::varDouble &&
                               tb != TVarType::varCurrency;
        if (integralA && integralB) {
            if (ta == TVarType::varUInt64 || tb == TVarType::varUInt64) {
                // 128 bits hold the full range of both signed and unsigned 64-bit values. In a
                // common 64-bit type -1 could compare equal to the largest unsigned value.
                const __int128 va =
                    ta == TVarType::varUInt64 ? static_cast<__int128>(a.AsUInt64()) : a.AsInt64();
                const __int128 vb =
                    tb == TVarType::varUInt64 ? static_cast<__int128>(b.AsUInt64()) : b.AsInt64();
                return FromOrder(va < vb ? -1 : (va > vb ? 1 : 0));
            }
            const int64_t va = a.AsInt64();
            const int64_t vb = b.AsInt64();
            return FromOrder(va < vb ? -1 : (va > vb ? 1 : 0));
        }
        if (ta == TVarType::varCurrency && tb == TVarType::varCurrency) {
            // Two currency amounts share the same scale, so their scaled integers can be compared
            // exactly.
            const int64_t va = a.AsCurrency();
            const int64_t vb = b.AsCurrency();
            return FromOrder(va < vb ? -1 : (va > vb ? 1 : 0));
        }
        // The remaining mixtures meet as doubles: the text "10" equals the integer 10, and True
        // counts as -1.
        return FromOrder(CompareNumbers(a.AsDouble(), b.AsDouble()));
    } catch (const EVariantError&) {
        // A cast that fails with EVariantError means the operands have no common ground, so the
        // caller gets "not equal" rather than an exception.
        return TVariantRelationship::vrNotEqual;
    }
}

}  // namespace halvik
