#pragma once

// The rules by which a converter whose source is text reads it as a number, a boolean, a
// date or time, a timestamp or a GUID. Numbers are read with "." as the decimal point and
// "," as the thousands separator whatever the process locale; dates and times with the
// formats and separators of the conversion's settings, on a per-call copy of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/RunTimeValues.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"

namespace halvik {

// Removes the characters 0 to 32 (NUL, controls, blank) from both ends.
std::string_view TrimText(std::string_view text);

// The integer reading: leading blanks and tabs, a sign, a base prefix ("$", "x", "0x" for
// 16, "%" for 2, "&" for 8), digits; a NUL ends the number. Signed: decimal magnitudes up
// to 2^63 - 1 (2^63 after "-"), other bases any 64-bit pattern. Unsigned: no "-".
// Returns the 64-bit pattern, or nothing when the text is no integer.
std::optional<uint64_t> ReadIntegerBits(std::string_view text, bool isUnsigned);

// The floating-point reading: text up to the first NUL, no ",", trimmed, at most 255
// characters, an optional sign then "Inf", "Nan" or a decimal number with an optional
// exponent. The value is correctly rounded to 80-bit extended precision.
std::optional<long double> ReadFloatText(std::string_view text);

// The text of the floating-point reading in the form the "C" library reads ("inf", "nan"
// or a plain decimal number), or nothing when it is no number.
std::optional<std::string> CleanFloatText(std::string_view text);
// A clean number text correctly rounded to double or single precision, in the "C" locale.
double ParseCLocaleDouble(const std::string& text);
float ParseCLocaleFloat(const std::string& text);

// A number text correctly rounded at 80-bit precision, read in the "C" locale. The text
// must already be a valid decimal number.
long double ParseCLocaleLongDouble(const std::string& text);

// The integer text rule, steps 1 to 4: the value as a 64-bit pattern and csSuccess,
// csFractionTruncated, csValueOutOfRange (value 0) or csInvalidIntegerValue (value 0).
struct TIntegerTextValue {
    TConvertStatus Status = csSuccess;
    uint64_t Bits = 0;
};
TIntegerTextValue ReadIntegerTextValue(std::string_view copy, bool isUnsigned);

// The boolean text rule: a number (true when not 0) or True/False in any case.
std::optional<bool> ReadBooleanText(std::string_view copy);

// Replaces the first "," or "." by separator.
void ReplaceDecimalSeparator(std::string& text, char separator);

// The GUID text rule, steps 1 and 2: the trimmed text with braces added where missing;
// nothing when it is not the 38-character braced form.
std::optional<std::string> NormalizeGuidText(std::string_view text);
// True for exactly "{" 8-4-4-4-12 hexadecimal digits "}".
bool IsGuidText(std::string_view text);

// Day numbers count 0001-01-01 as day 1: DateToDayNumber gives the day number of a date,
// DateDelta that of 1899-12-30 (date-time 0), MSecsPerDay the milliseconds of a day.
// The calendar date of any day number of the proleptic Gregorian calendar.
struct TCalendarDate {
    uint16_t Year = 1;
    uint16_t Month = 1;
    uint16_t Day = 1;
};
TCalendarDate DateOfDayNumber(int32_t dayNumber);

// A date and time read from text: the day number (0 when the text holds only a time) and
// the milliseconds of the day.
struct TDateTimeText {
    int32_t Days = 0;        // day number; DateDelta for a text without a date part
    int32_t MSecs = 0;       // milliseconds since midnight
    bool HasTime = false;    // the text held a time of day
    int32_t FractionDigits = 0;  // digits written after the seconds
    uint32_t FractionValue = 0;  // their value
};

// Settings of one date-time parse: the order of day, month and year comes from
// shortDateFormat; dates are separated by dateSeparator, times by ":".
struct TDateParseSettings {
    std::string ShortDateFormat = "d/m/y";
    char DateSeparator = '-';
    char TimeSeparator = ':';
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
};

// The date-time text rule: the text (already trimmed by the caller where the rule says
// so) as a date part and/or a time part. Two-digit years fall in the current century;
// a missing year or month is the current one. Nothing when the text does not read.
std::optional<TDateTimeText> ParseDateTimeText(std::string_view text, const TDateParseSettings& settings);
// The timestamp of a date and time read from text, with fractions nanoseconds.
TSQLTimeStamp TimeStampOfText(const TDateTimeText& value, uint32_t fractions);

// Splits the fraction of a second off a trimmed timestamp text: the digits after a "."
// that follows the last blank (with no ":" after it), at most nine kept, as nanoseconds.
// False when those characters are no digits.
bool SplitTimeFraction(std::string_view text, std::string_view& rest, uint32_t& nanoseconds);

// The settings a date-time text rule parses with for a destination kind: the format text
// F is the short date format of settings, a blank and its long time format.
enum class TDateParseKind : uint8_t { dpDate, dpTime, dpDateTime };
TDateParseSettings MakeDateParseSettings(const TFormatSettings& settings, TDateParseKind kind);

}  // namespace halvik
