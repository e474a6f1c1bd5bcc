/*
 * Reads and writes HTTP-style date texts and does the date arithmetic that time zones need.
 * Parsing runs through ParseHttpDateParts, which yields the date-time as written plus the zone
 * text; ParseHttpDate returns the first alone, while ParseHttpDateToLocal turns the zone into an
 * offset, subtracts it to reach UTC and adds the local offset. Shifts go through ToLinear and
 * FromLinear, because a negative TDateTime keeps its time of day as a magnitude and cannot simply
 * be added to. The functions share nothing but constant tables.
 */
#include "base/HttpDate.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/Assert.h"
#include "base/CRFunctions.h"
#include "base/CRLists.h"

namespace halvik {

namespace {

// Both parsing and formatting use this table. Sunday must stay first, because the formatters index
// it with DayOfWeek - 1.
constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month spellings, one row per language family; the column is the month. Accented letters
// are single Latin-1 bytes (E acute 0xC9, U circumflex 0xDB).
constexpr const char* MonthSpellings[8][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUNE", "JULY", "AUG", "SEPT", "OCT", "NOV", "DEC"},
    {"ENO", "FBRO", "MZO", "AB", "MAY", "JUN", "JUL", "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"JAN", "FEB", "MRZ", "APR", "MAI", "JUN", "JUL", "AUG", "SEP", "OKT", "NOV", "DEZ"},
    {"JAN", "FEB", "MRT", "APR", "MEI", "JUN", "JUL", "AUG", "SEP", "OKT", "NOV", "DEC"},
    {"JAN", "FEB", "MAR", "APR", "MAJ", "JUN", "JUL", "AVG", "SEP", "OCT", "NOV", "DEC"},
    {"JANV", "F\xC9V", "MARS", "AVR", "MAI", "JUIN", "JUIL", "AO\xDB", "SEPT", "OCT", "NOV",
     "D\xC9"
     "C"},
    {"JAN", "F\xC9VR", "MAR", "APR", "MAY", "JUN", "JUI", "AO\xDBT", "SEP", "OCT", "NOV", "DEC"},
};

struct TZoneRow {
    const char* Name;
    const char* Offset;
};

// Zone abbreviations; the first row of a name wins (EST is +1100 here, as the table has
// always answered; the American EST is listed after it).
constexpr TZoneRow ZoneTable[] = {
    {"A", "+0100"},    {"B", "+0200"},    {"C", "+0300"},    {"D", "+0400"},    {"E", "+0500"},
    {"F", "+0600"},    {"G", "+0700"},    {"H", "+0800"},    {"I", "+0900"},    {"K", "+1000"},
    {"L", "+1100"},    {"M", "+1200"},    {"N", "-0100"},    {"O", "-0200"},    {"P", "-0300"},
    {"Q", "-0400"},    {"R", "-0500"},    {"S", "-0600"},    {"T", "-0700"},    {"U", "-0800"},
    {"V", "-0900"},    {"W", "-1000"},    {"X", "-1100"},    {"Y", "-1200"},    {"Z", "+0000"},
    {"GMT", "+0000"},  {"UT", "+0000"},   {"UTC", "+0000"},  {"UCT", "+0000"},  {"WET", "+0000"},
    {"WEST", "+0100"}, {"BST", "+0100"},  {"IST", "+0100"},  {"IST", "+0530"},  {"IST", "+0200"},
    {"CET", "+0100"},  {"CEST", "+0200"}, {"MET", "+0100"},  {"MEST", "+0200"}, {"EET", "+0200"},
    {"EEST", "+0300"}, {"MSK", "+0300"},  {"MSD", "+0400"},  {"GST", "+0400"},  {"PKT", "+0500"},
    {"ICT", "+0700"},  {"WIB", "+0700"},  {"HKT", "+0800"},  {"SGT", "+0800"},  {"AWST", "+0800"},
    {"JST", "+0900"},  {"KST", "+0900"},  {"ACST", "+0930"}, {"CST", "+1030"},  {"CST", "+0930"},
    {"CST", "+0800"},  {"CST", "-0600"},  {"CST", "-0500"},  {"EST", "+1100"},  {"EST", "+1000"},
    {"EST", "-0500"},  {"AEST", "+1000"}, {"AEDT", "+1100"}, {"NZST", "+1200"}, {"NZDT", "+1300"},
    {"AST", "-0400"},  {"ADT", "-0300"},  {"EDT", "-0400"},  {"CDT", "-0500"},  {"MST", "-0700"},
    {"MDT", "-0600"},  {"PST", "-0800"},  {"PDT", "-0700"},  {"AKST", "-0900"}, {"AKDT", "-0800"},
    {"HST", "-1000"},  {"NST", "-0330"},  {"NDT", "-0230"},  {"BRT", "-0300"},  {"ART", "-0300"},
};

// Maps one byte to one byte, so positions found in folded text also hold in the original. 0xE9
// becomes 0xC9; 0xF7 is the division sign, not a letter, and 0xFF has no capital in Latin-1, so
// both stay.
inline unsigned char FoldLatin1(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return static_cast<unsigned char>(c - 0x20);
    }
    return c;
}

bool SameLatin1Text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldLatin1(static_cast<unsigned char>(a[i])) != FoldLatin1(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Compares the whole word, not a prefix, against every row, and returns 1 to 12, or 0 when no
// spelling matches.
int MonthOf(std::string_view word) {
    for (const auto& row : MonthSpellings) {
        for (int m = 0; m < 12; ++m) {
            if (SameLatin1Text(word, row[m])) {
                return m + 1;
            }
        }
    }
    return 0;
}

// Narrows the 64-bit result only after the range check, so a number too big for an int counts as
// unreadable and is not truncated.
std::optional<int> ToInt(std::string_view s) {
    const auto v = TryStrToInt64(s);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(*v);
}

// Cuts the next field up to the separator (or the end); blanks after it are skipped.
std::string_view NextField(std::string_view& s, char separator) {
    // Without a separator, substr(0, npos) takes all the text and s becomes empty; later calls
    // then return empty fields, which lets callers ask for parts that are not there.
    const size_t at = s.find(separator);
    std::string_view field = s.substr(0, at);
    s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
    while (!s.empty() && s.front() == ' ') {
        s.remove_prefix(1);
    }
    return field;
}

// Value is the date and time exactly as written, with no zone applied. Zone is the raw text left
// for the zone, which may be empty.
struct TParsedHttpDate {
    TDateTime Value = 0;
    std::string Zone;
};

// Gives nullopt when the month, the year, the date or the time cannot be used. Each step consumes
// the front of the text, so their order matters. "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday,
// 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994" all give the same Value; the last has an
// empty Zone.
std::optional<TParsedHttpDate> ParseHttpDateParts(std::string_view input) {
    std::string text(TrimBlanks(input));
    if (text.empty()) {
        return std::nullopt;
    }
    // 1. A leading weekday name (any length) is dropped.
    for (const char* day : DayNames) {
        if (text.size() >= 3 && SameText(std::string_view(text).substr(0, 3), day)) {
            // "Sun,06 Nov" has no blank after the comma, so one is inserted; otherwise the cut at
            // the first space would take the day along with the weekday.
            if (text.size() > 4 && text[3] == ',' && text[4] != ' ') {
                text.insert(4, " ");
            }
            const size_t space = text.find(' ');
            text = space == std::string::npos ? std::string() : text.substr(space);
            text = std::string(TrimBlanks(text));
            break;
        }
    }
    std::string_view rest = text;
    // 2. "-" separates the date fields when it occurs before the first space.
    const size_t firstSpace = rest.find(' ');
    // The search starts at 1, so a leading "-" is not taken for a separator. With no space at all,
    // firstSpace is npos, the largest value, and any dash found counts.
    const size_t dash = rest.find('-', 1);
    const char separator = (dash != std::string_view::npos && dash < firstSpace) ? '-' : ' ';
    // 3. Day and month in either order.
    std::string_view first = NextField(rest, separator);
    int day;
    int month;
    if (MonthOf(first) == 0) {
        day = ToInt(first).value_or(1);
        month = MonthOf(NextField(rest, separator));
    } else {
        month = MonthOf(first);
        const auto d = ToInt(NextField(rest, separator));
        if (!d) {
            return std::nullopt;
        }
        day = *d;
    }
    if (month == 0) {
        return std::nullopt;
    }
    // 4. The year; in the asctime order the time comes first and is put back.
    std::string_view yearWord = NextField(rest, ' ');
    std::string putBack;
    // In "Nov 6 08:49:37 1994" the word after the day is "08:49:37", which is no number, so it is
    // kept in putBack and the next word becomes the year.
    std::optional<int> year = ToInt(yearWord);
    if (!year) {
        putBack = std::string(yearWord);
        yearWord = NextField(rest, ' ');
        year = ToInt(yearWord);
        if (!year) {
            return std::nullopt;
        }
    }
    // The number of characters decides, not the value: "94" gives 1994, "49" gives 2049 and "104"
    // gives 2004, while "0094" stays 94.
    if (yearWord.size() <= 2) {
        *year += *year > 49 ? 1900 : 2000;
    } else if (yearWord.size() == 3) {
        *year += 1900;
    }
    std::string timeText = putBack.empty() ? std::string(rest) : putBack + " " + std::string(rest);
    // 5. The date.
    const auto date = TryEncodeDate(*year, month, day);
    if (!date) {
        return std::nullopt;
    }
    TParsedHttpDate result;
    result.Value = *date;
    // 6. A 12-hour time.
    int ampm = 0;  // 1 AM, 2 PM
    {
        std::string upper;
        for (char c : timeText) {
            upper += static_cast<char>(FoldLatin1(static_cast<unsigned char>(c)));
        }
        const size_t am = upper.find("AM");
        const size_t pm = upper.find("PM");
        // npos is the largest size_t, so min picks the marker that comes first, or the only one
        // present, and stays npos when there is neither.
        const size_t cut = std::min(am, pm);
        if (cut != std::string::npos) {
            ampm = cut == am ? 1 : 2;
            timeText.erase(cut);
        }
    }
    // 7. The time: the first word split at "." (when it comes before the first space) or ":".
    std::string_view t = TrimBlanks(timeText);
    const size_t space = t.find(' ');
    const size_t dot = t.find('.');
    const char timeSeparator = (dot != std::string_view::npos && dot < space) ? '.' : ':';
    // Without a time separator there is no time: the date keeps midnight and whatever text is left
    // is the zone.
    if (t.find(timeSeparator) != std::string_view::npos) {
        std::string_view word = t.substr(0, space);
        const std::string_view zone =
            space == std::string_view::npos ? std::string_view() : t.substr(space + 1);
        int hour = ToInt(NextField(word, timeSeparator)).value_or(0);
        const int minute = ToInt(NextField(word, timeSeparator)).value_or(0);
        const int second = ToInt(NextField(word, timeSeparator)).value_or(0);
        // 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. Hours above 12 are left alone
        // even with PM.
        if (ampm == 1 && hour == 12) {
            hour = 0;
        } else if (ampm == 2 && hour < 12) {
            hour += 12;
        }
        const auto time = TryEncodeTime(hour, minute, second, 0);
        if (!time) {
            return std::nullopt;
        }
        // Before day zero the time is subtracted: day -1 at 06:00 is -1.25, not -0.75. ToLinear
        // relies on this form.
        result.Value = result.Value < 0 ? result.Value - *time : result.Value + *time;
        result.Zone = std::string(TrimBlanks(zone));
    } else {
        result.Zone = std::string(t);
    }
    return result;
}

std::string Two(int v) {
    char text[16];  // any int fits
    std::snprintf(text, sizeof text, "%.2d", v);
    return text;
}

// Linear days of a negative-form date-time, and back.
double ToLinear(TDateTime v) {
    // On the linear scale time only moves forward: -1.25 becomes -1 + 0.25 = -0.75. FromLinear
    // takes the floor, -1, and the remainder, 0.25, and gets back -1.25.
    if (v >= 0) {
        return v;
    }
    const double days = std::trunc(v);
    return days + std::fabs(v - days);
}

TDateTime FromLinear(double l) {
    const double days = std::floor(l);
    const double frac = l - days;
    return days >= 0 ? days + frac : days - frac;
}

}  // namespace

// Ignores the zone and returns 0 when the text cannot be read. Errors derived from Exception also
// end as 0; other exceptions pass through.
TDateTime ParseHttpDate(std::string_view text) {
    try {
        const auto parsed = ParseHttpDateParts(text);
        return parsed ? parsed->Value : 0;
    } catch (const Exception&) {
        return 0;
    }
}

TDateTime ParseHttpDateToLocal(std::string_view text) {
    try {
        const auto parsed = ParseHttpDateParts(text);
        if (!parsed) {
            return 0;
        }
        // "08:49:37 +0200" becomes 06:49:37 UTC; with a local offset of 60 minutes the result is
        // 07:49:37.
        const TDateTime utc = AddDateTime(parsed->Value, -GmtOffsetStrToDateTime(parsed->Zone));
        return AddDateTimeClamped(utc, GetUTCOffsetMinutes() / 1440.0);
    } catch (const Exception&) {
        return 0;
    }
}

// Writes "GMT" without converting anything, so the caller must pass a UTC value. Day and time
// fields are padded to two digits.
std::string DateTimeToHttpStr(TDateTime value) {
    const TDateParts d = DecodeDate(value);
    const TTimeParts t = DecodeTime(value);
    const int weekday = DayOfWeek(value);
    HALVIK_ASSERT(weekday >= 1 && weekday <= 7, "weekday out of range");
    HALVIK_ASSERT(d.Month >= 1 && d.Month <= 12, "month out of range");
    return std::string(DayNames[weekday - 1]) + ", " + Two(d.Day) + " " + MonthNames[d.Month - 1] + " " +
           std::to_string(d.Year) + " " + Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second) + " GMT";
}

// The value must already be local time, since the process's own offset is appended to it
// unchanged. The day is not padded: "Sun, 6 Nov 1994 08:49:37 +0100".
std::string DateTimeToInternetStr(TDateTime value, bool useGmt) {
    const TDateParts d = DecodeDate(value);
    const TTimeParts t = DecodeTime(value);
    const int weekday = DayOfWeek(value);
    return std::string(DayNames[weekday - 1]) + ", " + std::to_string(d.Day) + " " + MonthNames[d.Month - 1] +
           " " + std::to_string(d.Year) + " " + Two(t.Hour) + ":" + Two(t.Minute) + ":" + Two(t.Second) +
           " " + FormatGmtOffset(GetUTCOffsetMinutes(), useGmt);
}

std::string FormatGmtOffset(int32_t minutes, bool useGmt) {
    if (minutes == 0 && useGmt) {
        return "GMT";
    }
    // The sign is split off first, because / and % on a negative number would put a minus into
    // both parts: -210 gives "-", 210 / 60 = 3 and 210 % 60 = 30, so "-0330".
    const int32_t magnitude = minutes < 0 ? -minutes : minutes;
    return std::string(minutes < 0 ? "-" : "+") + Two(magnitude / 60) + Two(magnitude % 60);
}

std::string TimeZoneToGmtOffsetStr(std::string_view zone) {
    for (const auto& row : ZoneTable) {
        if (SameText(zone, row.Name)) {
            return row.Offset;
        }
    }
    // An unknown name still gives five characters, so GmtOffsetStrToDateTime reads it as a zero
    // offset.
    return "-0000";
}

// Returns the offset as a fraction of a day, and 0 for empty or malformed text. "+05:30" becomes
// "+0530" and then 5 / 24 + 30 / 1440, about 0.229; "+05" is filled up to "+0500". Names go
// through the zone table first.
TDateTime GmtOffsetStrToDateTime(std::string_view zone) {
    std::string word(GetFirstWord(TrimBlanks(zone), " "));
    if (word.empty()) {
        return 0;
    }
    if (word[0] != '+' && word[0] != '-') {
        word = TimeZoneToGmtOffsetStr(word);
    }
    if (word.size() == 6 && word[3] == ':') {
        word.erase(3, 1);
    } else if (word.size() == 3) {
        word += "00";
    }
    if (word.size() != 5) {
        return 0;
    }
    for (size_t i = 1; i < 5; ++i) {
        if (word[i] < '0' || word[i] > '9') {
            return 0;
        }
    }
    const int hours = (word[1] - '0') * 10 + (word[2] - '0');
    const int minutes = (word[3] - '0') * 10 + (word[4] - '0');
    const TDateTime offset = hours / 24.0 + minutes / 1440.0;
    return word[0] == '-' ? -offset : offset;
}

// Here b is a plain length in days, so only a is made linear. Adding 0.5 to -1.25 (06:00) goes
// through -0.75 and -0.25 to -1.75, which is 18:00 of the same day.
TDateTime AddDateTime(TDateTime a, TDateTime b) {
    return FromLinear(ToLinear(a) + b);
}

TDateTime AddDateTimeClamped(TDateTime a, TDateTime b) {
    // The limit is compared on the linear scale, because within a negative day the later time is
    // the smaller number: -1.75 comes after -1.25. Only the lower end is clamped.
    const double l = ToLinear(a) + b;
    return l < ToLinear(MinDateTime) ? MinDateTime : FromLinear(l);
}

TDateTime UTCToLocalDateTime(TDateTime value) {
    return AddDateTimeClamped(value, GetUTCOffsetSeconds() / 86400.0);
}

// Finds the given weekday (0 = Sunday) in its week-th occurrence; a week of 5 or more means the
// last one, and below 1 counts as the first.
TDateTime EncodeWeekdayOfMonth(int year, int month, int dayOfWeek, int week, int hour, int minute, int second,
                               int milliSecond) {
    const TDateTime first = EncodeDate(year, month, 1);
    const int firstDow = DayOfWeek(first) - 1;  // 0 = Sunday
    // The remainder of a negative number is negative in C++, hence the added 7. November 1994
    // starts on a Tuesday (2), so for Sunday -2 becomes 5 and the day is 6. Week 2 then gives 13,
    // and week 5 steps on to 27, as 34 is past the month's end.
    int day = 1 + ((dayOfWeek - firstDow) % 7 + 7) % 7;
    if (week >= 5) {
        while (day + 7 <= DaysInMonth(year, month)) {
            day += 7;
        }
    } else {
        day += 7 * (std::max(week, 1) - 1);
    }
    return EncodeDateTime(year, month, day, hour, minute, second, milliSecond);
}

}  // namespace halvik
