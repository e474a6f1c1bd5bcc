#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/RunTimeValues.h"

namespace halvik {

// A date-time with fractions of a second: the record form of dtSQLTimeStamp, laid out as
// ODBC's SQL_TIMESTAMP_STRUCT (16 bytes, little-endian on this platform). Fractions counts
// nanoseconds everywhere in the system: a timestamp made from a date-time value carries its
// milliseconds times 1,000,000, one parsed from text the fraction digits scaled to
// nanoseconds ("12:30:45.123456" gives 123456000).
struct TSQLTimeStamp {
    uint16_t Year;
    uint16_t Month;
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint32_t Fractions;  // nanoseconds
};
static_assert(sizeof(TSQLTimeStamp) == 16);
static_assert(offsetof(TSQLTimeStamp, Fractions) == 12);

// A date-time with a zone offset: the record form of dtSQLTimeStampOffset (20 bytes). The
// first 16 bytes are a TSQLTimeStamp. TimeZoneHour carries the sign of the offset;
// TimeZoneMinute holds the minutes as a magnitude. A TimeZoneHour of 0 carries no sign:
// the conversion to UTC takes it as negative, the conversion to local time as positive.
struct TSQLTimeStampOffset {
    uint16_t Year;
    uint16_t Month;
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint32_t Fractions;  // nanoseconds
    int16_t TimeZoneHour;
    int16_t TimeZoneMinute;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20);
static_assert(offsetof(TSQLTimeStampOffset, TimeZoneHour) == 16);
static_assert(offsetof(TSQLTimeStampOffset, TimeZoneMinute) == 18);

// Nanoseconds in one millisecond: the factor between a date-time value's milliseconds and
// Fractions.
inline constexpr uint32_t NanosecondsPerMillisecond = 1000000;

inline constexpr TSQLTimeStamp NullSQLTimeStamp{};
inline constexpr TSQLTimeStampOffset NullSQLTimeStampOffset{};

// The first 16 bytes of an offset timestamp, without the zone.
TSQLTimeStamp LocalPart(const TSQLTimeStampOffset& value) noexcept;

// True when Year, Month, Day, Hour, Minute, Second and Fractions are all 0.
bool IsNullSQLTimeStamp(const TSQLTimeStamp& value) noexcept;

// -1, 0 or 1, comparing Year .. Fractions in order as unsigned numbers.
int SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b) noexcept;

// Both sides turned into UTC, then compared as above.
int SQLTimeStampOffsetCompare(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) noexcept;

// The timestamp moved to UTC (the offset subtracted); Second and Fractions unchanged.
TSQLTimeStamp SQLTimeStampOffsetToUTC(const TSQLTimeStampOffset& value) noexcept;

// The timestamp moved to the zone's local time (the offset added).
TSQLTimeStamp TSQLTimeStampOffsetToSQLTimeStamp(const TSQLTimeStampOffset& value) noexcept;

// The parts of a date-time value (days since 1899-12-30, time of day as the fraction);
// Fractions is the millisecond times 1,000,000.
TSQLTimeStamp DateTimeToSQLTimeStamp(double dateTime);

// 0 for a null timestamp; else the date-time value of the parts, Fractions read as
// nanoseconds (below a millisecond is dropped). Throws EConvertError for an invalid date or
// time.
double SQLTimeStampToDateTime(const TSQLTimeStamp& value);

// Reads a date, a time or both from text: "yyyy-mm-dd", "yyyy/mm/dd" or "yyyy.mm.dd", then
// (or alone) "hh:nn", "hh:nn:ss" or "hh:nn:ss.fffffffff", separated by blanks or "T". The
// fraction digits are scaled to nanoseconds; digits below a nanosecond are dropped. False for
// an empty text (target untouched); false with the null timestamp for text that does not
// parse or names no valid date and time.
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value);
// The same; dateGiven tells whether the text held a date (a time alone is dated 1899-12-30).
bool TryStrToSQLTimeStamp(std::string_view text, TSQLTimeStamp& value, bool& dateGiven);

// Reads text with the run-time's date-time reader under the settings (date, time or both),
// then takes the fraction digits that follow the seconds in the text, scaled to nanoseconds
// ("12:30:45.123456" gives 123456000). False with the null timestamp when the text does not
// read or names no valid date and time.
bool TryStrToSQLTimeStampFmt(std::string_view text, TSQLTimeStamp& value, const TFormatSettings& settings);

// Month 1..12 with Day within that month, Hour < 24, Minute <= 59, Second < 60.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& value) noexcept;

// Throw EConvertError for an invalid timestamp; an all-zero date or time part passes.
void CheckSQLTimeStamp(const TSQLTimeStamp& value);
void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& value);

// Formats a timestamp with a date-time format string (empty means "C") under the settings;
// Z to ZZZZZZZ print the fraction digits (nanoseconds as nine digits, cut to the run's length).
// Throws EConvertError for an invalid date or time.
std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStamp& value,
                              const TFormatSettings& settings = DefaultFormatSettings());

// What the timestamp variant kinds share: an immutable copy of one value of T, compared
// with Compare against another value of the same kind only.
template <class T, int (*Compare)(const T&, const T&) noexcept>
class TSQLStampData : public TVariantObject {
public:
    std::optional<int> CompareTo(const TVariantObject& other) const override {
        if (const auto* stamp = dynamic_cast<const TSQLStampData*>(&other); stamp != nullptr) {
            return Compare(FValue, stamp->FValue);
        }
        return std::nullopt;
    }
    const T& Value() const noexcept { return FValue; }

protected:
    explicit TSQLStampData(const T& value) : FValue(value) {}

    T FValue;
};

// The data of the SQL timestamp variant kind: a checked copy of one timestamp.
class TSQLTimeStampData : public TSQLStampData<TSQLTimeStamp, SQLTimeStampCompare> {
public:
    // Throws EConvertError for an invalid timestamp (CheckSQLTimeStamp).
    explicit TSQLTimeStampData(const TSQLTimeStamp& value);
    std::string ClassName() const override { return "TSQLTimeStampData"; }
    std::string AsString() const override;
    std::optional<TDateTime> AsDateTime() const override;
};

// The data of the offset timestamp variant kind; compares in UTC.
class TSQLTimeStampOffsetData : public TSQLStampData<TSQLTimeStampOffset, SQLTimeStampOffsetCompare> {
public:
    explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffset& value);
    std::string ClassName() const override { return "TSQLTimeStampOffsetData"; }
    std::string AsString() const override;
    std::optional<TDateTime> AsDateTime() const override;
};

// A variant of the SQL timestamp kind (throws EConvertError for an invalid timestamp).
TVariant VarSQLTimeStampCreate(const TSQLTimeStamp& value);
TVariant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& value);
bool VarIsSQLTimeStamp(const TVariant& value);
bool VarIsSQLTimeStampOffset(const TVariant& value);
// Empty and null give the null timestamp; dates and doubles are split into fields; the SQL
// timestamp kinds give their record (the offset kind its local fields). Anything else throws
// EVariantError "Invalid variant type cast".
TSQLTimeStamp VarToSQLTimeStamp(const TVariant& value);

}  // namespace halvik
