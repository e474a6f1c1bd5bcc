#pragma once

// The run-time value layer: date-time values, regional format settings, date-time and number
// text, decimal text <-> packed decimals, and the tagged value TVariant.
//
// Rules:
// - TDateTime is a double counting days since 1899-12-30 with the time of day as the fraction.
//   A negative value keeps a positive time fraction: -1.25 is 1899-12-29 06:00. The range is
//   0001-01-01 (MinDateTime) to 9999-12-31 23:59:59.999 (MaxDateTime). Decoding rounds the
//   fraction to whole milliseconds and carries a rounded 24:00 into the next day.
// - TFormatSettings carries the separators, formats and names text is written and read with.
//   DefaultFormatSettings() is the platform default (built once, never changed): "." decimal
//   point, "," thousands, "-" and ":" separators, "d/m/y" short date, "d mmmm yyyy" long
//   date, "hh:nn" short and "hh:nn:ss" long time, English names. Nothing here reads the C
//   library locale; the driver copies and overrides these where it needs its own.
// - FormatDateTime specifiers (case-insensitive): c (short date, then long time unless the
//   time is 0), d dd ddd dddd ddddd dddddd, m mm mmm mmmm (a m right after an h token means
//   minutes), yy yyyy, h hh (12-hour when an am/pm specifier is present), n nn, s ss, z zzz,
//   t tt, am/pm a/p ampm, "/" date separator, ":" time separator, text in ' or " literally,
//   any other character as is.
// - Date text is read in the order of the short date format (d-m-y, m-d-y or y-m-d) with the
//   date separator, except that a first number of three or more digits is always a year
//   (y-m-d); two numbers mean the current year; a year of one or two digits takes the
//   current century. Time text is h[:n[:s[.z]]] with the time separator and an optional
//   AM/PM text. Date-time text is a date, optionally a blank and a time.
// - Numbers: FloatToStr writes up to 15 significant digits, exponent form "1.5E20" / "1E-5"
//   beyond that range, the settings' decimal separator. TryStrToFloat reads the settings'
//   decimal separator (blanks around are allowed, thousand separators are not).
// - Currency is an int64 counting ten-thousandths. CurrToStr writes at most four decimals
//   without trailing zeros.
// - Decimal text: an optional sign, digits, an optional decimal separator ("." is always
//   accepted too) and digits; at most 64 significant digits. The packed decimal keeps the
//   fraction digits written ("12.30" has 2 places); BcdToStr drops leading zeros and trailing
//   fraction zeros ("12.3", "0.5", "0").
// - TVariant: empty, null, signed and unsigned 8/16/32/64-bit integers, single, double,
//   currency, date, boolean, 8-bit string (UTF-8), UTF-16 string, byte array, decimal (TBcd),
//   object reference (shared TVariantObject) and array of variants. Conversions follow the
//   run-time's rules: empty reads as 0, "" or false; null converts to nothing (EVariantError);
//   true is -1 as an integer; floats round to integers half to even; text converts through
//   the default format settings; a conversion that cannot be made throws EVariantError
//   "Could not convert variant of type (A) into type (B)", an integer out of range
//   EVariantError "Overflow while converting variant of type (A) into type (B)".
// - CompareVariants: null equals only null; numbers compare by value (integers exactly);
//   texts compare by their bytes (or case-insensitively when asked); dates by value; byte
//   arrays bytewise; mixed kinds convert the second value to the first's kind, and values that
//   cannot be compared are vrNotEqual.
// All functions are thread-safe; a TVariant is a value (copying an array or a byte array copies
// the contents; object references are shared).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Bcd.h"
#include "base/Exceptions.h"

namespace halvik {

// A text that does not convert (dates, numbers).
class EConvertError : public Exception {
public:
    explicit EConvertError(std::string message) : Exception(std::move(message)) {}
};

// A variant that cannot be converted or used as asked.
class EVariantError : public Exception {
public:
    explicit EVariantError(std::string message) : Exception(std::move(message)) {}
};

// ---- Dates and times

using TDateTime = double;

constexpr TDateTime MinDateTime = -693593.0;         // 0001-01-01
constexpr TDateTime MaxDateTime = 2958465.99999999;  // 9999-12-31 23:59:59.999
constexpr int32_t DateDelta = 693594;                // days from 0001-01-01 to 1899-12-30
constexpr int64_t MSecsPerDay = 86400000;

struct TDateParts {
    int Year = 0, Month = 0, Day = 0;
};
struct TTimeParts {
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

bool IsLeapYear(int year) noexcept;
int DaysInMonth(int year, int month) noexcept;
std::optional<TDateTime> TryEncodeDate(int year, int month, int day) noexcept;
std::optional<TDateTime> TryEncodeTime(int hour, int minute, int second, int milliSecond) noexcept;
// Throw EConvertError for an invalid date or time.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int milliSecond);
// The date plus the time (minus the time for a date before 1899-12-30).
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond);
// Throw EConvertError for a value outside MinDateTime..MaxDateTime.
TDateParts DecodeDate(TDateTime value);
TTimeParts DecodeTime(TDateTime value);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime value);
// Days and milliseconds of the day, rounded as DecodeTime does.
struct TTimeStamp {
    int64_t Date = 0;  // days since 0001-01-01 plus one (1899-12-30 is 693594)
    int64_t Time = 0;  // milliseconds since midnight
};
TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// The current local date-time.
TDateTime Now();

// ---- Format settings

struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '-';
    char TimeSeparator = ':';
    std::string ShortDateFormat = "d/m/y";
    std::string LongDateFormat = "d mmmm yyyy";
    std::string ShortTimeFormat = "hh:nn";
    std::string LongTimeFormat = "hh:nn:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> LongMonthNames{"January",   "February", "March",    "April",
                                               "May",       "June",     "July",     "August",
                                               "September", "October",  "November", "December"};
    std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    // 0: a two-digit year takes the current century; N > 0: it lies within N years before now.
    int TwoDigitYearCenturyWindow = 0;
};

const TFormatSettings& DefaultFormatSettings();

// ---- Date-time text

std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings = DefaultFormatSettings());
std::string DateToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string TimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());

std::optional<TDateTime> TryStrToDate(std::string_view text,
                                      const TFormatSettings& settings = DefaultFormatSettings());
std::optional<TDateTime> TryStrToTime(std::string_view text,
                                      const TFormatSettings& settings = DefaultFormatSettings());
std::optional<TDateTime> TryStrToDateTime(std::string_view text,
                                          const TFormatSettings& settings = DefaultFormatSettings());
// Throw EConvertError "'text' is not a valid date" (time, date and time).
TDateTime StrToDate(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToTime(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());

// ---- Number text

std::string FloatToStr(double value, const TFormatSettings& settings = DefaultFormatSettings());
std::optional<double> TryStrToFloat(std::string_view text,
                                    const TFormatSettings& settings = DefaultFormatSettings());
std::optional<int64_t> TryStrToInt64(std::string_view text) noexcept;
std::string CurrToStr(int64_t currency, const TFormatSettings& settings = DefaultFormatSettings());
// Decimal text rounded half away from zero to four decimals; nullopt for bad text or overflow.
std::optional<int64_t> TryStrToCurr(std::string_view text,
                                    const TFormatSettings& settings = DefaultFormatSettings());

// ---- Decimal text and packed decimals

std::optional<TBcd> TryStrToBcd(std::string_view text,
                                const TFormatSettings& settings = DefaultFormatSettings());
// Throws EConvertError "'text' is not a valid BCD value".
TBcd StrToBcd(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
std::string BcdToStr(const TBcd& bcd, const TFormatSettings& settings = DefaultFormatSettings());
TBcd Int64ToBcd(int64_t value);
// Truncates the fraction; throws EConvertError when the integer part exceeds 64 bits.
int64_t BcdToInt64(const TBcd& bcd);
// Through 15 significant digits; throws EConvertError for NaN and infinities.
TBcd DoubleToBcd(double value);
double BcdToDouble(const TBcd& bcd);
// -1, 0 or 1 by value (the sign of zero ignored).
int BcdCompare(const TBcd& a, const TBcd& b);

// ---- Tagged values

// Codes of the variant kinds (the run-time's numbering).
enum class TVarType : uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varBoolean = 0x000B,
    varObject = 0x000D,   // a shared TVariantObject
    varDecimal = 0x000E,  // a packed decimal
    varShortInt = 0x0010,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varUInt64 = 0x0015,
    varString = 0x0100,   // 8-bit (UTF-8) text
    varUString = 0x0102,  // UTF-16 text
    varBytes = 0x2011,    // array of bytes, lower bound 0
    varArray = 0x200C,    // array of variants, lower bound 0
};

const char* VarTypeName(TVarType type) noexcept;

// Base of the objects a variant can refer to (custom kinds such as SQL timestamps derive from
// it). Shared between copies of the variant; treat as immutable once stored.
class TVariantObject {
public:
    virtual ~TVariantObject() = default;
    virtual std::string ClassName() const = 0;
    // Text form; the default throws EVariantError.
    virtual std::string AsString() const;
    // Date-time form; the default has none.
    virtual std::optional<TDateTime> AsDateTime() const { return std::nullopt; }
    // Order against another object: <0, 0, >0, or nullopt when they cannot be compared.
    virtual std::optional<int> CompareTo(const TVariantObject& other) const;
};

class TVariant;
using TVariantArray = std::vector<TVariant>;

enum class TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };

class TVariant {
public:
    struct TNull {
        bool operator==(const TNull&) const = default;
    };
    struct TCurrency {
        int64_t Value = 0;
        bool operator==(const TCurrency&) const = default;
    };
    struct TDate {
        TDateTime Value = 0;
        bool operator==(const TDate&) const = default;
    };

    TVariant() = default;
    TVariant(TNull) : FValue(TNull{}) {}
    TVariant(int8_t v) : FValue(v) {}
    TVariant(uint8_t v) : FValue(v) {}
    TVariant(int16_t v) : FValue(v) {}
    TVariant(uint16_t v) : FValue(v) {}
    TVariant(int32_t v) : FValue(v) {}
    TVariant(uint32_t v) : FValue(v) {}
    TVariant(int64_t v) : FValue(v) {}
    TVariant(uint64_t v) : FValue(v) {}
    TVariant(float v) : FValue(v) {}
    TVariant(double v) : FValue(v) {}
    TVariant(TCurrency v) : FValue(v) {}
    TVariant(TDate v) : FValue(v) {}
    TVariant(bool v) : FValue(v) {}
    TVariant(std::string v) : FValue(std::move(v)) {}
    TVariant(const char* v) : FValue(std::string(v)) {}
    TVariant(std::u16string v) : FValue(std::move(v)) {}
    TVariant(const char16_t* v) : FValue(std::u16string(v)) {}
    TVariant(std::vector<uint8_t> v) : FValue(std::move(v)) {}
    TVariant(const TBcd& v) : FValue(v) {}
    TVariant(std::shared_ptr<TVariantObject> v) : FValue(std::move(v)) {}
    TVariant(TVariantArray v);
    TVariant(const TVariant& other);
    TVariant(TVariant&& other) noexcept = default;
    TVariant& operator=(const TVariant& other);
    TVariant& operator=(TVariant&& other) noexcept = default;
    ~TVariant();

    static TVariant Null() { return TVariant(TNull{}); }
    static TVariant Currency(int64_t tenThousandths) { return TVariant(TCurrency{tenThousandths}); }
    static TVariant Date(TDateTime value) { return TVariant(TDate{value}); }

    TVarType VarType() const noexcept;
    bool IsEmpty() const noexcept { return VarType() == TVarType::varEmpty; }
    bool IsNull() const noexcept { return VarType() == TVarType::varNull; }
    bool IsEmptyOrNull() const noexcept { return IsEmpty() || IsNull(); }
    bool IsNumeric() const noexcept;  // integers, floats, currency, decimal
    bool IsText() const noexcept;     // 8-bit or UTF-16 text
    void Clear() noexcept { FValue = std::monostate{}; }

    int64_t AsInt64() const;
    int32_t AsInt32() const;
    uint64_t AsUInt64() const;
    double AsDouble() const;
    int64_t AsCurrency() const;
    TDateTime AsDateTime() const;
    bool AsBoolean() const;
    std::string AsString() const;
    std::u16string AsWideString() const;
    std::vector<uint8_t> AsBytes() const;
    TBcd AsBcd() const;
    std::shared_ptr<TVariantObject> AsObject() const;

    // Elements of an array variant (lower bound 0); throw EVariantError for other kinds or a
    // bad index.
    size_t ArrayLength() const;
    const TVariant& ArrayItem(size_t index) const;
    void SetArrayItem(size_t index, TVariant value);

    // Raw access for callers that switch on VarType.
    template <typename T>
    const T* Get() const noexcept {
        return std::get_if<T>(&FValue);
    }

private:
    using TArrayHolder = std::unique_ptr<TVariantArray>;
    using TStorage =
        std::variant<std::monostate, TNull, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                     uint64_t, float, double, TCurrency, TDate, bool, std::string, std::u16string,
                     std::vector<uint8_t>, TBcd, std::shared_ptr<TVariantObject>, TArrayHolder>;
    TStorage FValue;
};

// A variant array of count byte-typed elements would be the byte array itself.
TVariant CreateVarArray(size_t count);

TVariantRelationship CompareVariants(const TVariant& a, const TVariant& b, bool caseInsensitive = false);

}  // namespace halvik
