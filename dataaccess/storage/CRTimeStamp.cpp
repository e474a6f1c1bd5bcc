/*
 * Converts SQL timestamps, which keep date, time and a nanosecond fraction in separate fields, to
 * and from double date-times, text and variants, and also compares and checks them. Text is read
 * by two routes: one parses a fixed year-month-day form itself, the other lets the run-time's
 * settings-driven reader do it and then recovers the fraction digits from the text. Formatting
 * passes through a double that holds whole milliseconds, so finer digits are put in separately as
 * literal text. Stamps with a zone are either stripped of it or shifted by it into plain stamps,
 * and the rest of the code works on those. A stamp whose fields are all zero counts as null.
 */
#include "dataaccess/storage/CRTimeStamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <optional>
#include <string_view>

#include "dataaccess/storage/CRDataUtils.h"

namespace halvik {

namespace {

// Yields -1, 0 or 1 using nothing but <, so it does for the differing field types of a timestamp.
template <class T>
int Three(T a, T b) noexcept {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The timestamp with its minutes of the day set to m, moving the date by one day when m left
// the day.
TSQLTimeStamp WithMinutes(const TSQLTimeStampOffset& value, int32_t minutes) noexcept {
    TSQLTimeStamp result = LocalPart(value);
    int32_t dayShift = 0;
    // One correction is enough only while minutes lies between -1440 and 2879. A valid clock time
    // shifted by at most 14 hours stays within -840 and 2279.
    if (minutes < 0) {
        dayShift = -1;
        minutes += 1440;
    } else if (minutes >= 1440) {
        dayShift = 1;
        minutes -= 1440;
    }
    // A stamp without a date has no day to move: its clock time still wraps round, and the date
    // fields stay as they are.
    if (dayShift != 0 && value.Year >= 1 && value.Month >= 1 && value.Month <= 12 && value.Day >= 1) {
        const TDateParts moved = DayNumberToDate(DateToDayNumber(value.Year, value.Month, value.Day) + dayShift);
        result.Year = moved.Year;
        result.Month = moved.Month;
        result.Day = moved.Day;
    }
    result.Hour = static_cast<uint16_t>(minutes / 60);
    result.Minute = static_cast<uint16_t>(minutes % 60);
    return result;
}

}  // namespace

// Copies the leading bytes, so it relies on TSQLTimeStampOffset beginning with the same fields in
// the same layout as TSQLTimeStamp. A field added to one of them has to be added to the other at
// the same place. The zone is dropped without shifting the clock.
TSQLTimeStamp LocalPart(const TSQLTimeStampOffset& value) noexcept {
    TSQLTimeStamp result;
    std::memcpy(&result, &value, sizeof(result));
    return result;
}

// Midnight without a date has the same field values as null and cannot be told from it.
bool IsNullSQLTimeStamp(const TSQLTimeStamp& value) noexcept {
    return value.Year == 0 && value.Month == 0 && value.Day == 0 && value.Hour == 0 && value.Minute == 0 &&
           value.Second == 0 && value.Fractions == 0;
}

int SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b) noexcept {
    // Field by field from the most significant; the first difference decides.
    int r = 0;
    // Stores the outcome in r and reports whether it decides. The chain of || below stops at the
    // first true, so r keeps the result of that field; when none differs, r ends as 0.
    auto differs = [&](auto member) noexcept { return (r = Three(a.*member, b.*member)) != 0; };
    (void)(differs(&TSQLTimeStamp::Year) || differs(&TSQLTimeStamp::Month) || differs(&TSQLTimeStamp::Day) ||
           differs(&TSQLTimeStamp::Hour) || differs(&TSQLTimeStamp::Minute) || differs(&TSQLTimeStamp::Second) ||
           differs(&TSQLTimeStamp::Fractions));
    return r;
}

// Compares instants, not clock readings: 12:00 at +02:00 and 10:00 at +00:00 on the same date are
// equal.
int SQLTimeStampOffsetCompare(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) noexcept {
    return SQLTimeStampCompare(SQLTimeStampOffsetToUTC(a), SQLTimeStampOffsetToUTC(b));
}

TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& value) noexcept {
    if (value.TimeZoneHour == 0 && value.TimeZoneMinute == 0) {
        return LocalPart(value);
    }
    const int32_t local = value.Hour * 60 + value.Minute;
    // The zone minutes carry no sign of their own, so for a negative hour they are added along
    // with the hour. At -05:30, 20:00 gives 1200 + 300 + 30 = 1530 minutes, which WithMinutes
    // turns into 01:30 of the next day.
    const int32_t minutes = value.TimeZoneHour > 0 ? local - (value.TimeZoneHour * 60 + value.TimeZoneMinute)
                                                   : local - value.TimeZoneHour * 60 + value.TimeZoneMinute;
    return WithMinutes(value, minutes);
}

// Shifts in the opposite direction to SQLTimeStampOffsetToUTC, adding the zone to the clock: 23:00
// at +02:00 gives 1380 + 120 = 1500 minutes, that is 01:00 of the next day.
TSQLTimeStamp TSQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& value) noexcept {
    if (value.TimeZoneHour == 0 && value.TimeZoneMinute == 0) {
        return LocalPart(value);
    }
    const int32_t local = value.Hour * 60 + value.Minute;
    const int32_t minutes = value.TimeZoneHour >= 0 ? value.TimeZoneHour * 60 + local + value.TimeZoneMinute
                                                    : local + value.TimeZoneHour * 60 - value.TimeZoneMinute;
    return WithMinutes(value, minutes);
}

TSQLTimeStamp DateTimeToSQLTimeStamp(double dateTime) {
    const TDateTimeRec stamp = DateTimeToDateTimeRec(dateTime);
    TSQLTimeStamp result{};
    // A day number below 1 leaves the date fields at zero.
    if (stamp.Date >= 1) {
        const TDateParts date = DayNumberToDate(stamp.Date);
        result.Year = date.Year;
        result.Month = date.Month;
        result.Day = date.Day;
    }
    // Time counts milliseconds since midnight. 45296789 gives hour 12, minute 754 % 60 = 34,
    // second 45296 % 60 = 56 and 789 milliseconds for the fraction.
    result.Hour = static_cast<uint16_t>(stamp.Time / 3600000);
    result.Minute = static_cast<uint16_t>(stamp.Time / 60000 % 60);
    result.Second = static_cast<uint16_t>(stamp.Time / 1000 % 60);
    result.Fractions = static_cast<uint32_t>(stamp.Time % 1000) * NanosecondsPerMillisecond;
    return result;
}

// Digits finer than a millisecond are cut off, not rounded. An invalid date or time raises a
// conversion error, whereas a null stamp gives 0.
double SQLTimeStampToDateTime(const TSQLTimeStamp& value) {
    if (IsNullSQLTimeStamp(value)) {
        return 0;
    }
    const auto date = TryEncodeDate(value.Year, value.Month, value.Day);
    if (!date) {
        RaiseConvertError("Invalid SQL date value");
    }
    const uint32_t milliseconds = value.Fractions / NanosecondsPerMillisecond;
    // The cap keeps the value within uint16_t for the call; a fraction of a second or more is
    // still refused by the test that follows.
    const auto time = TryEncodeTime(value.Hour, value.Minute, value.Second,
                                    static_cast<uint16_t>(milliseconds > 999 ? 999 : milliseconds));
    if (!time || milliseconds > 999) {
        RaiseConvertError("Invalid SQL time value");
    }
    // In a date-time before day 0 the fractional part still counts forward from midnight, so it is
    // subtracted: day -1 at 06:00 is -1.25, not -0.75.
    return *date >= 0 ? *date + *time : *date - *time;
}

namespace {

// A run of decimal digits at pos; advances pos. nullopt when there is none or it is too long.
std::optional<uint32_t> ReadNumber(std::string_view text, size_t& pos, size_t maxDigits) {
    const size_t start = pos;
    uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Reached when another digit follows the permitted ones, so "12345" with a limit of 4
        // fails instead of being read as 1234. The callers' limits of 2 and 4 also keep value far
        // from overflowing.
        if (pos - start == maxDigits) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
        ++pos;
    }
    if (pos == start) {
        return std::nullopt;
    }
    return value;
}

// Reads hour and minute, then optional seconds and an optional fraction. It does not check ranges
// or what follows the time, and may leave value half filled on failure; the caller tests the range
// and the end of the text and discards a failed result.
bool ParseTime(std::string_view text, size_t& pos, TSQLTimeStamp& value) {
    const auto hour = ReadNumber(text, pos, 2);
    if (!hour || pos >= text.size() || text[pos] != ':') {
        return false;
    }
    ++pos;
    const auto minute = ReadNumber(text, pos, 2);
    if (!minute) {
        return false;
    }
    value.Hour = static_cast<uint16_t>(*hour);
    value.Minute = static_cast<uint16_t>(*minute);
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        const auto second = ReadNumber(text, pos, 2);
        if (!second) {
            return false;
        }
        value.Second = static_cast<uint16_t>(*second);
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            const size_t start = pos;
            uint32_t nanoseconds = 0;
            size_t digits = 0;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                // Digits after the ninth are skipped but still consumed. Nine digits are at most
                // 999999999, which fits in 32 bits.
                if (digits < 9) {
                    nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(text[pos] - '0');
                    ++digits;
                }
                ++pos;
            }
            if (pos == start) {
                return false;
            }
            // Scales a shorter fraction up to nanoseconds: ".5" is read as 5 and becomes
            // 500000000.
            for (; digits < 9; ++digits) {
                nanoseconds *= 10;
            }
            value.Fractions = nanoseconds;
        }
    }
    return true;
}

}  // namespace

bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value) {
    bool dateGiven = false;
    return TryStrToSQLTimeStamp(text, value, dateGiven);
}

// dateGiven reports whether the text was read as having a date, and is set even when the parse
// then fails. It lets a caller distinguish a time-only text from one that really names 1899-12-30,
// the date filled in for it.
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, bool& dateGiven) {
    dateGiven = false;
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return false;
    }
    TSQLTimeStamp parsed{};
    size_t pos = 0;
    bool ok = true;
    const size_t colon = text.find(':');
    const size_t dateSeparator = text.find_first_of("-/.");
    // A separator counts as part of a date only before the first colon. In "10:20:30.5" the dot
    // stands behind it and starts a fraction, so the text is a time alone.
    const bool hasDate = dateSeparator != std::string_view::npos && (colon == std::string_view::npos || dateSeparator < colon);
    dateGiven = hasDate;
    if (hasDate) {
        const auto year = ReadNumber(text, pos, 4);
        // The zero character stands for the end of the text and matches no separator, so a lone
        // year fails here.
        const char separator = pos < text.size() ? text[pos] : '\0';
        ok = year.has_value() && (separator == '-' || separator == '/' || separator == '.');
        std::optional<uint32_t> month;
        std::optional<uint32_t> day;
        if (ok) {
            ++pos;
            month = ReadNumber(text, pos, 2);
            // Both separators must be the same character; "2024-01/02" is refused.
            ok = month.has_value() && pos < text.size() && text[pos] == separator;
        }
        if (ok) {
            ++pos;
            day = ReadNumber(text, pos, 2);
            ok = day.has_value();
        }
        if (ok) {
            parsed.Year = static_cast<uint16_t>(*year);
            parsed.Month = static_cast<uint16_t>(*month);
            parsed.Day = static_cast<uint16_t>(*day);
            if (pos < text.size()) {
                ok = text[pos] == ' ' || text[pos] == 'T';
                while (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
                    ++pos;
                }
                // Once something follows the day, a time is required, so a date ending in "T"
                // fails.
                ok = ok && pos < text.size() && ParseTime(text, pos, parsed);
            }
        }
    } else {
        ok = ParseTime(text, pos, parsed);
        parsed.Year = 1899;
        parsed.Month = 12;
        parsed.Day = 30;
    }
    // The whole text must have been used up; this is where trailing characters and out-of-range
    // parts are rejected. On failure the caller receives NullSQLTimeStamp, not the parts read so
    // far.
    ok = ok && pos == text.size() && parsed.Year >= 1 && IsValidSQLTimeStamp(parsed);
    value = ok ? parsed : NullSQLTimeStamp;
    return ok;
}

namespace {

// The date-time value a timestamp is formatted from: a time without a date lies on day 0.
double FormattingDateTime(const TSQLTimeStamp& value) {
    // The substituted date is the one that TryStrToSQLTimeStamp gives to a time-only text, so both
    // kinds of time value format alike.
    if (value.Year == 0 && value.Month == 0 && value.Day == 0) {
        TSQLTimeStamp timeOnly = value;
        timeOnly.Year = 1899;
        timeOnly.Month = 12;
        timeOnly.Day = 30;
        return SQLTimeStampToDateTime(timeOnly);
    }
    return SQLTimeStampToDateTime(value);
}

}  // namespace

std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStamp& value, const TFormatSettings& settings) {
    if (format.empty()) {
        format = "C";
    }
    char digits[16];
    // Padding to nine digits keeps the leading zeros: a fraction of 5000000 becomes "005000000",
    // and a run of three Z shows "005". The remainder keeps the number within nine digits.
    std::snprintf(digits, sizeof(digits), "%09u", value.Fractions % 1000000000u);
    // Runs of Z become the fraction digits as quoted text; everything else is the run-time's
    // date-time format.
    std::string rewritten;
    char quote = 0;
    for (size_t i = 0; i < format.size();) {
        const char ch = format[i];
        // Inside a quoted section a Z is ordinary text, so everything is copied up to the matching
        // quote character.
        if (quote != 0) {
            rewritten.push_back(ch);
            if (ch == quote) {
                quote = 0;
            }
            ++i;
            continue;
        }
        if (ch == '"' || ch == '\'') {
            quote = ch;
            rewritten.push_back(ch);
            ++i;
            continue;
        }
        if (ch == 'z' || ch == 'Z') {
            size_t run = 0;
            // A run consists of one letter case, so "zZ" counts as two runs, and each starts again
            // at the first fraction digit.
            while (i < format.size() && format[i] == ch) {
                ++run;
                ++i;
            }
            run = std::min<size_t>(run, 7);
            // As quoted text the digits pass through FormatDateTime unchanged. Taken from the
            // double they would be limited to milliseconds.
            rewritten += '"';
            rewritten.append(digits, run);
            rewritten += '"';
            continue;
        }
        rewritten.push_back(ch);
        ++i;
    }
    return FormatDateTime(rewritten, FormattingDateTime(value), settings);
}

namespace {

// A timestamp as its variant shows it: the fraction digits only when there is a fraction.
std::string StampText(const TSQLTimeStamp& value) {
    // Seven digits show the fraction in steps of 100 nanoseconds.
    return SQLTimeStampToStr(value.Fractions != 0 ? "yyyy-mm-dd hh:nn:ss.zzzzzzz" : "yyyy-mm-dd hh:nn:ss", value);
}

}  // namespace

// The check throws from within the constructor, so no variant object ever exists around a stamp
// that failed it.
TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStamp& value) : TSQLStampData(value) {
    CheckSQLTimeStamp(value);
}

std::string TSQLTimeStampData::AsString() const { return StampText(FValue); }

std::optional<TDateTime> TSQLTimeStampData::AsDateTime() const { return SQLTimeStampToDateTime(FValue); }

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffset& value) : TSQLStampData(value) {
    CheckSQLTimeStampOffset(value);
}

std::string TSQLTimeStampOffsetData::AsString() const {
    char zone[16];
    // The sign comes from the hour alone and both parts are printed without one: hour -5 with
    // minute 30 gives " -05:30". The clock shown in front of it is the stored one, not UTC.
    std::snprintf(zone, sizeof(zone), " %c%02d:%02d", FValue.TimeZoneHour < 0 ? '-' : '+',
                  std::abs(FValue.TimeZoneHour), std::abs(FValue.TimeZoneMinute));
    return StampText(LocalPart(FValue)) + zone;
}

// The zone is dropped, not applied, so two stamps for the same instant in different zones give
// different values.
std::optional<TDateTime> TSQLTimeStampOffsetData::AsDateTime() const {
    return SQLTimeStampToDateTime(LocalPart(FValue));
}

TVariant VarSQLTimeStampCreate(const TSQLTimeStamp& value) {
    // The pointer is converted to the base class first, because the variant is later asked for
    // exactly that pointer type by VarIsSQLTimeStamp and VarToSQLTimeStamp.
    return TVariant(std::shared_ptr<TVariantObject>(std::make_shared<TSQLTimeStampData>(value)));
}

TVariant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& value) {
    return TVariant(std::shared_ptr<TVariantObject>(std::make_shared<TSQLTimeStampOffsetData>(value)));
}

bool VarIsSQLTimeStamp(const TVariant& value) {
    const auto* object = value.Get<std::shared_ptr<TVariantObject>>();
    // False both for a variant that holds no object and for an object of another class.
    return object != nullptr && dynamic_cast<const TSQLTimeStampData*>(object->get()) != nullptr;
}

bool VarIsSQLTimeStampOffset(const TVariant& value) {
    const auto* object = value.Get<std::shared_ptr<TVariantObject>>();
    return object != nullptr && dynamic_cast<const TSQLTimeStampOffsetData*>(object->get()) != nullptr;
}

// Empty and null variants give the null stamp, and a stamp with a zone loses the zone without
// being shifted. What matches no case, text included, throws; strings are not parsed here.
TSQLTimeStamp VarToSQLTimeStamp(const TVariant& value) {
    switch (value.VarType()) {
        case TVarType::varEmpty:
        case TVarType::varNull:
            return NullSQLTimeStamp;
        case TVarType::varDouble:
        case TVarType::varDate:
            return DateTimeToSQLTimeStamp(value.AsDateTime());
        default:
            break;
    }
    if (const auto* object = value.Get<std::shared_ptr<TVariantObject>>(); object != nullptr) {
        if (const auto* stamp = dynamic_cast<const TSQLTimeStampData*>(object->get()); stamp != nullptr) {
            return stamp->Value();
        }
        if (const auto* stamp = dynamic_cast<const TSQLTimeStampOffsetData*>(object->get()); stamp != nullptr) {
            return LocalPart(stamp->Value());
        }
    }
    throw EVariantError("Invalid variant type cast");
}

namespace {

// The fraction digits written after the seconds of a time in text, as nanoseconds; 0 when the
// text holds none. The hour, minute and second are located as written (the hour also in its
// 12-hour form) so that digits elsewhere in the text are not taken.
uint32_t FractionsFromText(std::string_view text, const TSQLTimeStamp& parsed, char timeSeparator) {
    auto findNumberThenSeparator = [&](size_t from, unsigned number, bool separatorFirst) -> size_t {
        const std::string digits = std::to_string(number);
        const std::string padded = number < 10 ? "0" + digits : digits;
        // The two-digit form is tried first, then the plain one, so both "05:" and "5:" are found.
        // The result is the position just behind the match.
        for (const std::string& form : {padded, digits}) {
            const std::string pattern = separatorFirst ? std::string(1, timeSeparator) + form : form + timeSeparator;
            const size_t at = text.find(pattern, from);
            if (at != std::string_view::npos) {
                return at + pattern.size();
            }
        }
        return std::string_view::npos;
    };
    // Each search begins at the separator matched by the one before, hence pos - 1; the seconds
    // need this because their pattern starts with that separator. In "10:20:30.123456" the steps
    // end at 3, 6 and 8, the digits start at 9, and 123456 is scaled up to 123456000.
    size_t pos = findNumberThenSeparator(0, parsed.Hour, false);
    // Covers text such as "3:20:30 PM", which was parsed as hour 15 but is written with a 3.
    if (pos == std::string_view::npos && parsed.Hour > 12) {
        pos = findNumberThenSeparator(0, parsed.Hour - 12u, false);
    }
    if (pos == std::string_view::npos) {
        return 0;
    }
    pos = findNumberThenSeparator(pos - 1, parsed.Minute, false);
    if (pos == std::string_view::npos) {
        return 0;
    }
    pos = findNumberThenSeparator(pos - 1, parsed.Second, true);
    // The text ends with the seconds, so there is no fraction to read.
    if (pos == std::string_view::npos || pos >= text.size()) {
        return 0;
    }
    ++pos;  // the decimal separator
    uint32_t nanoseconds = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (digits < 9) {
            nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++digits;
        }
        ++pos;
    }
    if (digits == 0) {
        return 0;
    }
    for (; digits < 9; ++digits) {
        nanoseconds *= 10;
    }
    return nanoseconds;
}

}  // namespace

bool TryStrToSQLTimeStampFmt(std::string_view text, TSQLTimeStamp& value, const TFormatSettings& settings) {
    const auto parsed = text.empty() ? std::nullopt : TryStrToDateTime(text, settings);
    if (!parsed) {
        value = NullSQLTimeStamp;
        return false;
    }
    TSQLTimeStamp result = DateTimeToSQLTimeStamp(*parsed);
    // The digits as written carry more than the reader's milliseconds ("45.123456").
    if (const uint32_t written = FractionsFromText(text, result, settings.TimeSeparator); written != 0) {
        result.Fractions = written;
    }
    const bool ok = IsValidSQLTimeStamp(result);
    value = ok ? result : NullSQLTimeStamp;
    return ok;
}

// Stricter about the date than CheckSQLTimeStamp: a stamp with an all-zero date passes there but
// fails here, as a month is required. The month is tested before DaysInMonth is asked about it.
// Fractions are not looked at.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& value) noexcept {
    return value.Month >= 1 && value.Month <= 12 && value.Day <= DaysInMonth(value.Year, value.Month) &&
           value.Hour < 24 && value.Minute <= 59 && value.Second < 60;
}

void CheckSQLTimeStamp(const TSQLTimeStamp& value) {
    // The date may be missing altogether, which is how a time alone is held, but not in part: as
    // soon as one field is set, year, month and day must all be set and fit together.
    if (value.Year != 0 || value.Month != 0 || value.Day != 0) {
        if (value.Year == 0 || value.Month == 0 || value.Day == 0 || value.Month > 12 ||
            value.Day > DaysInMonth(value.Year, value.Month)) {
            RaiseConvertError("Invalid SQL date/timestamp value");
        }
    }
    if (value.Hour != 0 || value.Minute != 0 || value.Second != 0) {
        if (value.Hour > 23 || value.Minute > 59 || value.Second > 59) {
            RaiseConvertError("Invalid SQL date/time values");
        }
    }
}

void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& value) {
    const TSQLTimeStamp local = LocalPart(value);
    if (IsNullSQLTimeStamp(local) && value.TimeZoneHour == 0 && value.TimeZoneMinute == 0) {
        return;
    }
    if (value.Year != 0 || value.Month != 0 || value.Day != 0) {
        if (value.Year == 0 || value.Month == 0 || value.Day == 0 || value.Month > 12 ||
            value.Day > DaysInMonth(value.Year, value.Month)) {
            RaiseConvertError("Invalid SQL date/time values");
        }
    }
    if (value.Hour > 23 || value.Minute > 59 || value.Second > 59) {
        RaiseConvertError("Invalid SQL date/time values");
    }
    const int zoneHour = std::abs(value.TimeZoneHour);
    // Zones run from -14:00 to +14:00 inclusive, so at 14 hours no extra minutes are allowed.
    // Minutes have to be 0 to 59 even for a negative zone, because the hour carries the sign;
    // -05:30 is held as -5 and 30.
    if (zoneHour > 14 || (zoneHour == 14 && value.TimeZoneMinute > 0) || value.TimeZoneMinute >= 60 ||
        value.TimeZoneMinute < 0) {
        RaiseConvertError("Invalid SQL date/time values");
    }
}

}  // namespace halvik
