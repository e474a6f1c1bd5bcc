#pragma once

// The shared parts of conversions: writing a text, byte or blob result into the
// destination a TConvertInfo describes (with the truncation statuses of the contract),
// the text forms of currencies, floats, decimals, dates and timestamps, fitting decimals
// to a precision and scale, GUID texts, and the date and time text readers.
//
// Lengths and offsets are in the units of the text (8-bit characters or UTF-16 code
// units) or bytes. Negative offsets count as 0, and a source offset beyond the source
// leaves nothing to copy: no routine ever hands a negative count to a copy.
// All routines are stateless and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bcd.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/convert/CRDecimal.h"
#include "dataaccess/storage/CRTimeStamp.h"

namespace halvik {

class TStringHeap;

// ---- writers -------------------------------------------------------------------------------

// Copies sourceLen - sourceOffset characters (sourceLen < 0: measured up to the NUL) to
// dest + destOffset and a terminator, within destLen characters counted from the start of
// dest. Too long: csStringTruncated, nothing written unless ignoreErrors (then cut).
// Writes back sourceLen (what remained from the offset) and destLen (content length).
TConvertStatus AnsiTextToBuf(const char* source, int32_t sourceOffset, int32_t& sourceLen, char* dest,
                             int32_t destOffset, int32_t& destLen, bool ignoreErrors);
TConvertStatus WideTextToBuf(const char16_t* source, int32_t sourceOffset, int32_t& sourceLen,
                             char16_t* dest, int32_t destOffset, int32_t& destLen, bool ignoreErrors);

// The same into a new string-heap buffer put in the slot at destSlot; the first
// destOffset units of the slot's old buffer are carried over and the old buffer freed.
TConvertStatus AnsiTextToHeap(TStringHeap* heap, const char* source, int32_t sourceOffset,
                              int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                              bool ignoreErrors);
TConvertStatus WideTextToHeap(TStringHeap* heap, const char16_t* source, int32_t sourceOffset,
                              int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                              bool ignoreErrors);
// Heap-held bytes without (BytesToHeap) or behind (VarBytesToHeap) a 16-bit length word;
// csBinaryTruncated when they do not fit.
TConvertStatus BytesToHeap(TStringHeap* heap, const uint8_t* source, int32_t sourceOffset,
                           int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                           bool ignoreErrors);
TConvertStatus VarBytesToHeap(TStringHeap* heap, const uint8_t* source, int32_t sourceOffset,
                              int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                              bool ignoreErrors);
// Bytes into the blob held by the slot at blobSlot; destLen 0 or less = no limit; the
// blob is cleared first when destOffset is 0.
TConvertStatus BytesToBlob(const uint8_t* source, int32_t sourceOffset, int32_t& sourceLen, void* blobSlot,
                           int32_t destOffset, int32_t& destLen, bool ignoreErrors);

// ---- blob readers ---------------------------------------------------------------------------

// Up to the room (destLen - destOffset; -1 = no limit) of an 8-bit blob's bytes from
// sourceOffset: sourceLen receives what remained, sourceOffset becomes 0, and a room too
// small gives csStringTruncated. A UTF-16 blob or an empty slot is a contract violation.
TConvertStatus BlobToAnsiText(const void* blobSlot, int32_t& sourceOffset, int32_t& sourceLen, int32_t destOffset,
                              int32_t destLen, std::string& text);
// The same in UTF-16 code units (size div 2); requireUnicode asserts a UTF-16 blob.
TConvertStatus BlobToWideText(const void* blobSlot, int32_t& sourceOffset, int32_t& sourceLen, int32_t destOffset,
                              int32_t destLen, std::u16string& text, bool requireUnicode);
// The whole content as 8-bit or UTF-16 text, the other form converted; csSuccess.
TConvertStatus BlobAsAnsiText(const void* blobSlot, int32_t& sourceLen, std::string& text);
TConvertStatus BlobAsWideText(const void* blobSlot, int32_t& sourceLen, std::u16string& text);

// ---- code page -----------------------------------------------------------------------------

// Conversions between the driver's 8-bit text (UTF-8) and UTF-16, by the base library's
// UTF-8 coder.
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);

// ---- numbers as text -----------------------------------------------------------------------

// A dtBCD value (amount times 10000) as text: no grouping, no trailing fraction zeros.
std::string CurrencyToText(int64_t value, char decimalSeparator);
// CurrencyToText with "." followed by the CheckNumericText status.
TConvertStatus CurrencyToNumericText(int64_t value, std::string& text, int32_t precision, int32_t scale);
// Whether a number text fits precision digits of which scale follow the separator.
TConvertStatus CheckNumericText(std::string_view text, int32_t precision, int32_t scale, char decimalSeparator);
// Pads the fraction to scale digits, then checks the length against maxLen.
TConvertStatus PadNumericText(std::string& text, int32_t scale, int32_t maxLen, char decimalSeparator);
// The first "," or "." becomes separator.
void SetDecimalSeparator(std::string& text, char separator);

// The text form of a float: significantDigits (10 for single, 15 otherwise) rounded
// (ties to even when tiesToEven, else away from zero); fixed form for exponents -5 up to
// below significantDigits, else d.dddE[-]x; "Nan", "+Inf", "-Inf".
std::string FloatToText(long double value, int significantDigits, bool tiesToEven, char decimalSeparator);

// Room FloatTextCapacity characters for the writers below, which return the length.
inline constexpr size_t FloatTextCapacity = 64;
// The float text of a double in its shortest form that reads back as the same double
// (std::to_chars), laid out as FloatToText lays out 15 digits: fixed form for decimal exponents
// -5 to 14, else d.dddE[-]x. "0" for both zeros; "Nan", "+Inf", "-Inf".
size_t ShortestDoubleText(double value, char decimalSeparator, char* out);
// The float text of a single in its shortest form that reads back as the same single (at most
// nine digits): fixed form for decimal exponents -4 to 9, else d.dddE[-]x, so that no text is
// longer than ShortestSingleTextLength ("-1.29366775E-27", "-0.000102665195"). "0" for both
// zeros; "Nan", "+Inf", "-Inf".
size_t ShortestSingleText(float value, char decimalSeparator, char* out);
inline constexpr size_t ShortestSingleTextLength = 15;
// The layout of FloatToText for significant digits (no trailing zeros) and the decimal
// exponent of the first one: fixed form for exponents from lowestFixed up to below
// significantDigits, else the exponent form.
size_t LayoutFloatText(bool negative, std::string_view digits, int exponent, int lowestFixed,
                       int significantDigits, char decimalSeparator, char* out);

// ---- decimals ------------------------------------------------------------------------------

// A decimal into a dtBCD amount (times 10000) with the scale rule for precision/scale.
TConvertStatus BcdToCurrencyValue(const TBcd& bcd, int64_t& value, int32_t precision, int32_t scale,
                                  bool ignoreErrors);
// A decimal fitted to precision and scale (either above 0 turns the check on).
// As BcdToCurrencyValue; written tells whether value was stored (an amount beyond the
// 64-bit range is stored as its limit even when errors are not ignored).
TConvertStatus BcdToCurrencyAmount(const TBcd& bcd, int64_t& value, int32_t precision, int32_t scale,
                                   bool ignoreErrors, bool& written);
TConvertStatus FitBcd(TBcd& dest, int32_t precision, int32_t scale, bool ignoreErrors, const TBcd& source);
TConvertStatus FitDecimal(TDecimalDigits& value, int32_t precision, int32_t scale, bool ignoreErrors);

// ---- dates and times -----------------------------------------------------------------------

// Shortens a date-time format that is longer than maxLen: an AM/PM, AMPM or A/P marker at
// its end, else trailing "z" characters and one ".", then trims blanks and controls.
std::string ShortenDateTimeFormat(std::string_view format, int32_t maxLen);

// A date and time formatted with the format letters of the run-time formatter. Throws
// EDataTypeMappingError "Illegal character in format string" for a stray "a".
struct TFormatDateTime {
    int32_t Year = 1899, Month = 12, Day = 30;
    int32_t Hour = 0, Minute = 0, Second = 0;
    int32_t MilliSecond = 0;
    uint32_t Fractions = 0;      // nanoseconds, for the "z" letters of timestamp texts
    bool UseFractions = false;   // "z" letters write leading digits of Fractions
};
std::string FormatDateTimeText(std::string_view format, const TFormatDateTime& value,
                               const TFormatSettings& settings);

// A date and time as text: with an empty format the short date format, a blank and the long
// time format (at midnight too), else what the format says; then, unless the format writes
// fractions itself ("z"), fractionDigits digits of the nanoseconds after ".".
std::string DateTimeValueText(const TFormatDateTime& value, int32_t fractionDigits, std::string_view format,
                              const TFormatSettings& settings);

// DateTimeValueText of an empty format under the converters' default date and time formats,
// written into out (room DateTimeCharsCapacity) without allocating: the length, or 0 when
// the settings have other formats.
inline constexpr size_t DateTimeCharsCapacity = 32;
size_t DefaultDateTimeChars(const TFormatDateTime& value, int32_t fractionDigits, const TFormatSettings& settings,
                            char* out);

// The timestamp as text by DateTimeValueText.
std::string SQLTimeStampToText(const TSQLTimeStamp& value, int32_t fractionDigits, std::string_view format,
                               const TFormatSettings& settings);

// The text readers with a format. An empty format reads with the process defaults; a
// format becomes the short date format (ParseDateText), the long time format
// (ParseTimeText) or, split at its first blank, both (ParseDateTimeText), with "-" as the
// date separator when the format holds one, else ".". Each call works on its own settings.
// dateTime receives a floating day count (days since 1899-12-30, time as the fraction).
bool ParseDateText(std::string_view text, std::string_view format, double& dateTime);
bool ParseTimeText(std::string_view text, std::string_view format, double& dateTime);
bool ParseDateTimeText(std::string_view text, std::string_view format, double& dateTime);
// A date as a day number (csDataTruncated when the text has a time of day) and a time as
// milliseconds; csInvalidDateTimeValue when the text does not read (then 693594 or 0 are
// stored only when ignoreErrors).
TConvertStatus TextToDateDays(std::string_view text, std::string_view format, int32_t& days, bool ignoreErrors);
TConvertStatus TextToTimeMSecs(std::string_view text, std::string_view format, int32_t& msecs, bool ignoreErrors);
// A timestamp with up to nine fraction digits; false (ts null) when the text does not read.
bool ParseSQLTimeStampText(std::string_view text, std::string_view format, TSQLTimeStamp& ts);

// csSuccess for an all-zero or valid timestamp; else the record becomes 1899-12-30
// 00:00:00 and csInvalidSQLTimeStampValue.
TConvertStatus ValidateSQLTimeStamp(TSQLTimeStamp& value);

// The GUID text rule into a 38-character destination and its terminator.
TConvertStatus GuidTextToBuf(std::string_view text, int32_t& sourceLen, char* dest, int32_t& destLen,
                             bool ignoreErrors);
// The 16 bytes a GUID text spells into dest (room destLen).
TConvertStatus GuidTextToBytes(const char* source, int32_t sourceLen, uint8_t* dest, int32_t destLen,
                               bool ignoreErrors);

// The converters' defaults: the process settings with the ISO date ("yyyy/mm/dd" with "-"
// as the date separator) and "hh:nn:ss", so that what they write reads back.
const TFormatSettings& ConverterDefaultSettings();
// The converters' defaults when null.
const TFormatSettings& SettingsOf(const TFormatSettings* settings);

}  // namespace halvik
