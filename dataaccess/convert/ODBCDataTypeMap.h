#pragma once

// The converters between the driver's internal data types and the ODBC C types that have
// no internal equivalent: the date and time structures, the numeric structure, the GUID,
// the bit and the thirteen interval kinds. The ODBC layer looks a pair (internal type,
// C-type code) up in the converter registry and calls its forward routine toward the
// application and its backward routine from it.
//
// The interval kind of an interval value travels in the scale field of its side of the
// conversion record: SourceScale for an interval source, DestScale for an interval
// destination (1 year .. 13 minute to second). The interval structure's fraction counts
// units of the interval seconds precision, IntervalFractionDigits digits (microseconds).
//
// All routines are stateless and may run on any number of threads at once. They report
// bad values by status only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/storage/CRDataUtils.h"

namespace halvik {

// ---- the ODBC-side data-type codes ----------------------------------------------------------

namespace odbccodes {
inline constexpr uint16_t dtODBCDate = 151;
inline constexpr uint16_t dtODBCTime = 152;
inline constexpr uint16_t dtODBCNumeric = 153;
inline constexpr uint16_t dtODBCDecimal = 154;
inline constexpr uint16_t dtODBCGuid = 155;
inline constexpr uint16_t dtODBCBit = 156;
// 159 + the interval kind.
inline constexpr uint16_t dtODBCIntervalYear = 160;
inline constexpr uint16_t dtODBCIntervalMonth = 161;
inline constexpr uint16_t dtODBCIntervalDay = 162;
inline constexpr uint16_t dtODBCIntervalHour = 163;
inline constexpr uint16_t dtODBCIntervalMinute = 164;
inline constexpr uint16_t dtODBCIntervalSecond = 165;
inline constexpr uint16_t dtODBCIntervalYearToMonth = 166;
inline constexpr uint16_t dtODBCIntervalDayToHour = 167;
inline constexpr uint16_t dtODBCIntervalDayToMinute = 168;
inline constexpr uint16_t dtODBCIntervalDayToSecond = 169;
inline constexpr uint16_t dtODBCIntervalHourToMinute = 170;
inline constexpr uint16_t dtODBCIntervalHourToSecond = 171;
inline constexpr uint16_t dtODBCIntervalMinuteToSecond = 172;

constexpr bool IsODBCIntervalCode(uint16_t code) { return code >= 160 && code <= 172; }
constexpr bool IsODBCSingleFieldIntervalCode(uint16_t code) { return code >= 160 && code <= 165; }
}  // namespace odbccodes

// ---- the application's structures (laid out as unixODBC's sqltypes.h defines them) -------

// SQL_DATE_STRUCT.
struct TSQLDateStruct {
    int16_t year;
    uint16_t month;
    uint16_t day;
};

// SQL_TIME_STRUCT.
struct TSQLTimeStruct {
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
};

// SQL_NUMERIC_STRUCT: sign x val / 10^scale, val little-endian.
using TSQLNumericStruct = DB_NUMERIC;

// SQLGUID: Data1..Data3 in host order (the bytes of Python's uuid.bytes_le).
struct TSQLGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// The interval kinds (SQLINTERVAL); 0 marks no kind.
enum TSQLInterval : int32_t {
    isNone = 0,
    isYear = 1,
    isMonth = 2,
    isDay = 3,
    isHour = 4,
    isMinute = 5,
    isSecond = 6,
    isYearToMonth = 7,
    isDayToHour = 8,
    isDayToMinute = 9,
    isDayToSecond = 10,
    isHourToMinute = 11,
    isHourToSecond = 12,
    isMinuteToSecond = 13,
};

struct TSQLYearMonth {
    uint32_t year;
    uint32_t month;
};

struct TSQLDaySecond {
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t fraction;
};

// SQL_INTERVAL_STRUCT: magnitudes in the fields, the sign apart (1 = negative).
struct TSQLIntervalStruct {
    TSQLInterval interval_type;
    int16_t interval_sign;
    union {
        TSQLYearMonth year_month;
        TSQLDaySecond day_second;
    } intval;
};

// Digits of the interval fraction: the default interval seconds precision.
inline constexpr int32_t IntervalFractionDigits = 6;
inline constexpr uint32_t IntervalFractionUnit = 1000000;

// ---- interval values ------------------------------------------------------------------------

// The ODBC interval literal of an interval of the given kind, "{INTERVAL -'1-2' YEAR TO
// MONTH}"; the fraction is written with IntervalFractionDigits digits, trailing zeros
// dropped. status: csSuccess when it has at most maxLength characters, csFractionTruncated
// when only fraction characters are lost, else csValueOverflow. The text is returned whole.
struct TIntervalText {
    std::string Text;
    TConvertStatus Status = csSuccess;
};
TIntervalText IntervalToText(const TSQLIntervalStruct& interval, int32_t kind, int32_t maxLength);

// Reads an interval literal or a bare value ("{INTERVAL '1 2:3:4.5' DAY TO SECOND}", "-'5'
// DAY", "10:20") for the given kind. interval is zeroed first, then filled. csSuccess,
// csFractionTruncated (fraction digits beyond the precision dropped) or
// csInvalidIntervalValue (the text does not read, or names another kind).
TConvertStatus TextToInterval(std::string_view text, TSQLIntervalStruct& interval, int32_t kind);

// The number a single-field interval holds (negated for a negative one). A second with a
// fraction gives its whole part and csFractionTruncated; other kinds 0 and
// csInvalidDataMapping.
struct TIntervalNumber {
    int64_t Value = 0;
    TConvertStatus Status = csSuccess;
};
TIntervalNumber IntervalToInt64(const TSQLIntervalStruct& interval, int32_t kind);
// The same with the fraction of a second kept.
struct TIntervalFloat {
    double Value = 0;
    TConvertStatus Status = csSuccess;
};
TIntervalFloat IntervalToFloat(const TSQLIntervalStruct& interval, int32_t kind);

// Stores value as a single-field interval of the kind, the structure zeroed first. A
// magnitude of 2^32 or more is csValueOutOfRange (with ignoreErrors the field gets
// 4294967295); another kind is csInvalidDataMapping. Without ignoreErrors a failure writes
// nothing.
TConvertStatus Int64ToInterval(int64_t value, TSQLIntervalStruct& interval, int32_t kind, bool ignoreErrors);

// ---- numeric structures ---------------------------------------------------------------------

// The value of a numeric structure as an integer, the scale applied first (a negative
// scale multiplies by 10^-scale): csFractionTruncated when digits after the point are
// dropped, csValueOutOfRange (value 0) beyond -2^63..2^63-1 or 0..2^64-1.
struct TNumericInt {
    int64_t Value = 0;
    TConvertStatus Status = csSuccess;
};
struct TNumericUInt {
    uint64_t Value = 0;
    TConvertStatus Status = csSuccess;
};
TNumericInt NumericToInt64(const TSQLNumericStruct& numeric);
TNumericUInt NumericToUInt64(const TSQLNumericStruct& numeric);

// Precision 38, the value scaled up to scale; csValueOutOfRange when it does not fit.
TConvertStatus Int64ToNumeric(int64_t value, TSQLNumericStruct& numeric, int32_t scale);
TConvertStatus UInt64ToNumeric(uint64_t value, TSQLNumericStruct& numeric, int32_t scale);

// Reads a decimal text ("-0012.50", blanks around it, "." or "," as the point) into a
// structure of at most maxPrecision digits at the given scale: csInvalidNumericValue,
// csValueOutOfRange (too many digits) or csFractionTruncated (more fraction digits than
// scale: the structure holds the digits before the first one dropped).
TConvertStatus TextToNumeric(std::string_view text, TSQLNumericStruct& numeric, int32_t maxPrecision, int32_t scale);

// The decimal text of a structure with the given decimal separator ("-123.45", "0", "500"
// for val 5 at scale -2).
std::string NumericToText(const TSQLNumericStruct& numeric, char decimalSeparator = '.');

// ---- date, time and GUID structures ---------------------------------------------------------

// A date structure as a day number (0001-01-01 is 1; all fields 0 read as 1899-12-30), or
// nothing when it is no valid date.
std::optional<int32_t> DateStructToDays(const TSQLDateStruct& date);
// A time structure as milliseconds since midnight, or nothing when it is no valid time.
std::optional<int32_t> TimeStructToMSecs(const TSQLTimeStruct& time);

// Reads a GUID text (blanks around it, braces optional) into guid: csSuccess, or
// csInvalidGUIDValue (with ignoreErrors the zero GUID is stored, else nothing).
TConvertStatus TextToGuid(std::string_view text, TSQLGuid& guid, bool ignoreErrors);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex digits.
std::string GuidToText(const TSQLGuid& guid);

// ---- registration ---------------------------------------------------------------------------

// The routine converting sourceType into destType where one of them is an ODBC-side code;
// null when the pair has none.
TConvertProcedure GetODBCConverter(uint16_t sourceType, uint16_t destType);

// Adds the converters between internal types and ODBC C types to a registry. A derived
// class may add or replace registrations. Stateless.
class TSQLODBCConverterManager {
public:
    virtual ~TSQLODBCConverterManager() = default;
    // Every pair with an ODBC-side code (830 registrations), RegisterGuidConverters last.
    // Raises EDataTypeMappingError when a pair is already registered.
    virtual void RegisterConverters(TConverterManager& manager) const;
    // The eight pairs between the GUID structure and the four text types.
    virtual void RegisterGuidConverters(TConverterManager& manager) const;
};

// Registers every ODBC C-type converter in manager; the ODBC layer calls it once, at
// library start, on the process-wide registry before the registry is shared.
void RegisterODBCConverters(TConverterManager& manager);

}  // namespace halvik
