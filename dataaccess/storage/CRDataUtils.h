#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bcd.h"
#include "base/RunTimeValues.h"

namespace halvik {

// Free routines without state shared by the record store, value comparison, the converters,
// the ODBC conversions and the TDS layer: the ODBC numeric structure, the day-and-time record
// and date encoding, hex text, trimming, locale-aware comparison and byte order. All are
// safe to call from any thread.

// The ODBC numeric structure (same bytes as SQL_NUMERIC_STRUCT): the value is
// val / 10^scale, val an unsigned 128-bit little-endian magnitude.
struct DB_NUMERIC {
    uint8_t precision;
    uint8_t scale;
    uint8_t sign;  // 1 positive, 0 negative
    uint8_t val[16];
};
static_assert(sizeof(DB_NUMERIC) == 19);
using PDBNumeric = DB_NUMERIC*;

// The magnitude of a numeric structure as a 128-bit integer, and back.
unsigned __int128 DBNumericMagnitude(const DB_NUMERIC& num) noexcept;
void SetDBNumericMagnitude(DB_NUMERIC& num, unsigned __int128 magnitude) noexcept;

// Decimal text of a numeric structure with "." as separator: no leading zeros, a minus sign
// for a non-zero value whose sign byte is not 1, "0" (or "0.000" for scale 3) for zero.
std::string DBNumericToStr(const DB_NUMERIC& num);

// The value as a double (the magnitude rounded once, then scaled).
double DBNumericToDouble(const DB_NUMERIC& num) noexcept;

// The packed decimal of a numeric structure: its precision (at most 64 digits kept), its scale
// as places, negative when the sign byte is 0. A zero magnitude gives precision 8 and 2 places.
// Throws Exception "Numeric overflow" when the magnitude has more digits than the precision
// (12345 with precision 3 would otherwise read as 345).
TBcd DBNumericToBcd(const DB_NUMERIC& num);

// The numeric structure of a packed decimal; throws Exception "Numeric overflow" when the
// magnitude needs more than 16 bytes (num is then left unchanged).
void BcdToDBNumeric(DB_NUMERIC& num, const TBcd& bcd);

// A date as a day number (1 January 0001 is day 1) and a time as milliseconds since midnight.
// Packed into one 64-bit value time in the low half.
struct TDateTimeRec {
    int32_t Time;  // milliseconds since midnight
    int32_t Date;  // day number, 0001-01-01 is 1
};

// The date-time value (days since 1899-12-30, time as fraction) of a day-and-time record.
// Raises the conversion error "'%d.%d' is not a valid timestamp" for a negative time or a day
// number below 1.
double TimeStampToDateTime(const TDateTimeRec& value);

// The day-and-time record of a date-time value, rounded to the millisecond. For values
// before 1899-12-30 the fraction still counts as time of day (-1.5 is 1899-12-29 12:00).
TDateTimeRec DateTimeToDateTimeRec(double dateTime) noexcept;

// Leap years, days of a month, and the checked encodings TryEncodeDate and TryEncodeTime (a
// date-time value of a date, the fraction of a day of a time) are those of the run-time value
// layer (base/RunTimeValues.h), as are DateDelta and MSecsPerDay.

// The day number of a date (no range check beyond what the arithmetic needs) and back.
int32_t DateToDayNumber(uint32_t year, uint32_t month, uint32_t day) noexcept;
// The calendar date of a day number >= 1.
TDateParts DayNumberToDate(int32_t dayNumber) noexcept;

// Copies count bytes; overlapping ranges are allowed; count <= 0 copies nothing.
void CopyBuffer(const void* source, void* dest, int32_t count) noexcept;

// UTF-16 code units before the first 0 unit; 0 for nullptr.
size_t StrLenW(const char16_t* text) noexcept;

// In place: drop trailing blanks and 0 characters of the first len characters, write a 0
// after the rest and return the remaining length. text must have room for len + 1 units.
int32_t StrTrimA(char* text, int32_t len) noexcept;
int32_t StrTrimW(char16_t* text, int32_t len) noexcept;

// The first characters of text up to the last one that is neither 0 nor a blank; len -1
// means text is 0-terminated. Empty when no such character exists.
std::string TrimmedStrA(const char* text, int32_t len);
std::u16string TrimmedStrW(const char16_t* text, int32_t len);

// Locale collation of two 0-terminated 8-bit strings (case-sensitive, case-insensitive);
// -1, 0 or 1. At most 2 * len characters are compared, len being the first string's length.
int CompareStrLA(const char* s1, const char* s2, int32_t len);
int CompareTextLA(const char* s1, const char* s2, int32_t len);
// What CompareTextLA compares of a whole 0-terminated text (its upper-case wide form), made
// once; two keys compare as their texts do, by CompareTextKeys.
std::wstring TextKeyLA(const char* text);
int CompareTextKeys(const std::wstring& a, const std::wstring& b);
// Locale collation of two UTF-16 strings; negative, zero or positive.
int CompareStrW(std::u16string_view s1, std::u16string_view s2);
int CompareTextW(std::u16string_view s1, std::u16string_view s2);

// Writes 2 * count upper-case hex digits for count bytes (no terminator).
void BinToHexA(const uint8_t* buffer, char* text, int32_t count) noexcept;

// Converts pairs of hex digits into bytes until count bytes are made or a pair holds a
// character that is not a hex digit (0-9, A-F, a-f); returns the number of bytes made.
int32_t HexToBinA(const char* text, uint8_t* buffer, int32_t count) noexcept;

uint64_t SwapBytes64(uint64_t value) noexcept;

// Raises the conversion error of the value layer with the message given. Every date, time
// and timestamp check of the data-access core fails through here.
[[noreturn]] void RaiseConvertError(std::string message);

}  // namespace halvik
