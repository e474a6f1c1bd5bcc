#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/RunTimeValues.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/storage/DataTypes.h"
#include "odbc/ODBC_Errors.h"

namespace halvik {

// The ODBC layer's three vocabularies of types: the C types of application buffers, the SQL
// types of columns and parameters, and the internal data-type codes of the data-access layer.

// Sub data types the ODBC layer gives to variable string kinds for fixed-length ones.
inline constexpr uint16_t dtFixedString = 5;
inline constexpr uint16_t dtFixedWideString = 6;

// The internal type of a C type; empty for a C type the driver does not take.
std::optional<TDataType> GetDataTypeForCType(int16_t cType) noexcept;

// The internal type and sub type of an SQL type; empty for an SQL type outside the table.
struct TInternalType {
    TDataType DataType = TDataType::dtUnknown;
    uint16_t SubDataType = 0;
};
std::optional<TInternalType> GetDataTypeForSQLType(int16_t sqlType) noexcept;

// The default C type and the SQL type of an internal type; throw Exception "Internal error:
// invalid internal data type" for a type without one. sqlType is MapDateTimeType'd for
// odbcVersion.
int16_t GetDefaultCType(TDataType dataType, uint16_t subDataType);

// Sub types of the server's date-time kinds held as timestamps: a time of day (time, 1/300 s;
// bigtime, microseconds), bigdatetime (microseconds) and smalldatetime (minutes).
constexpr uint16_t TimeSubType = 152;
constexpr uint16_t BigTimeSubType = 103;
constexpr uint16_t BigDateTimeSubType = 104;
constexpr uint16_t SmallDateTimeSubType = 105;

// A timestamp that holds a time of day (its date part means nothing).
constexpr bool IsTimeOfDay(TDataType dataType, uint16_t subDataType) {
    return dataType == TDataType::dtSQLTimeStamp && (subDataType == TimeSubType || subDataType == BigTimeSubType);
}

// The fraction digits a date-time kind holds: 6 for bigdatetime and bigtime, none for
// smalldatetime (whole minutes, its text "yyyy-mm-dd hh:mm:ss"), 3 for the others.
constexpr int FractionDigits(uint16_t subDataType) {
    return subDataType == BigTimeSubType || subDataType == BigDateTimeSubType ? 6
           : subDataType == SmallDateTimeSubType                              ? 0
                                                                              : 3;
}
int16_t GetSQLType(TDataType dataType, uint16_t subDataType, int32_t odbcVersion);

// The decimal digits an integer type holds (its column size), 0 for other types.
constexpr uint32_t IntegerDigits(TDataType dataType) {
    switch (dataType) {
        case TDataType::dtInt8:
        case TDataType::dtUInt8: return 3;
        case TDataType::dtInt16:
        case TDataType::dtUInt16: return 5;
        case TDataType::dtInt32:
        case TDataType::dtUInt32: return 10;
        case TDataType::dtInt64: return 19;
        case TDataType::dtUInt64: return 20;
        default: return 0;
    }
}

// The fixed size of a C type in bytes, 0 for a variable one. Interval C types have the
// platform's size of SQL_INTERVAL_STRUCT.
int32_t GetCTypeOctetLength(int16_t cType) noexcept;

// 91, 92, 93 for ODBC 3 applications, 9, 10, 11 for ODBC 2 ones; other types unchanged.
int16_t MapDateTimeType(int16_t type, int32_t odbcVersion) noexcept;

// A concise type as its verbose type and interval code: 9 and 91 give (9, 1), 10 and 92
// (9, 2), 11 and 93 (9, 3), 101..113 (10, T - 100); any other type T gives (T, none).
struct TSplitType {
    int16_t VerboseType = 0;
    std::optional<int16_t> IntervalCode;
};
TSplitType SplitConciseType(int16_t conciseType) noexcept;

// The converter registry the ODBC layer converts through: the process-wide registry of the
// ASE connections, which holds the converters between the ODBC C types and the internal
// types as well. Made once, complete before any thread reads it; read-only afterwards.
const TConverterManager& ODBCConverterManager();

// Builds that registry with its ODBC C-type converters. Part of the library start
// (DriverEntry.cpp), run once before the first environment; later calls do nothing. Code
// that runs without the library start (unit tests) gets the same registry on first use.
void RegisterODBCConverters();

// The diagnostic a converter status gives: 01004 for a cut text or byte value, 01S07 for a
// lost fraction or time of day, 07006 for a pair without a conversion, 22003 for a value out
// of range, 22018 for a value that does not read.
TSQLState ConvertStatusState(TConvertStatus status) noexcept;

// The C types with a structure of their own (date, time, numeric, bit, GUID, the thirteen
// intervals) go through the registry's routines. ValueToCStruct converts a value read from
// a record set (a variant of internal type `type`; scale is the column's) into the structure
// of cType at dest (room for SQL_INTERVAL_STRUCT); size receives the structure's size.
// Nothing for a C type outside those. The routines are called with IgnoreConvertErrors set;
// a failing status still comes back as a failure.
std::optional<TConvertStatus> ValueToCStruct(const TVariant& value, TDataType type, int16_t scale, int16_t cType,
                                             void* dest, int32_t& size);

// The whole-number, floating-point and timestamp C types of a number or date-time value go
// through the registry as well: ValueToCNumber converts the value (as ValueToCStruct reads it;
// a timestamp with its microseconds) into cType's form at dest, copied as it is when it has
// that form already; size receives the form's size. Nothing for another C type.
std::optional<TConvertStatus> ValueToCNumber(const TVariant& value, TDataType type, int16_t scale, int16_t cType,
                                             void* dest, int32_t& size);

// SQL_C_CHAR, SQL_C_WCHAR and SQL_C_BINARY of a whole or floating-point number (a variant of a
// column of that internal type `type`) go through the registry as well: NumberToCVariable
// converts the value, at its type's own width, into its text (SQL_C_CHAR and SQL_C_WCHAR; the
// caller widens it) or its bytes, into out, whole. Nothing for another C type, another type or
// a value of another kind.
std::optional<TConvertStatus> NumberToCVariable(const TVariant& value, TDataType type, int16_t cType,
                                                std::string& out);

// The text of a double or a real, fetched or sent as a parameter alike: the converter
// registry's, the shortest digits that read back as the same value (ShortestDoubleText,
// ShortestSingleText), but a negative zero keeps its sign ("-0") so that every text reads back
// as the value it came from. out: room for FloatTextCapacity. Returns the length.
size_t WriteDoubleText(double value, char* out);
size_t WriteRealText(float value, char* out);

// Whether a double goes into a C float or a REAL: its nearest float is finite, that is its
// magnitude lies below 2^128 - 2^103, the midpoint between FLT_MAX and 2^128 (the midpoint
// itself rounds to even, to infinity). The texts of FLT_MAX ("3.4028235E38", "3.40282347e+38")
// read as doubles above FLT_MAX and within this. False for an infinity and a NaN, whose answers
// are the callers'. The converter registry keeps its own single range (to 3.4E38) for its
// conversions.
inline constexpr double FloatRoundingLimit = 0x1.ffffffp127;
inline bool NearestFloatIsFinite(double value) noexcept {
    return std::fabs(value) < FloatRoundingLimit;
}

// The value of the application's structure of cType at data, for a parameter of internal
// type `wanted`: text for a text parameter (and for the GUID and interval structures,
// which the server takes as text), a date (sent as DATE) or a time for a date or time
// structure going to a date-time parameter. Nothing for a cType or a target outside those (the caller reads
// the structure itself).
struct TParamValue {
    TVariant Value;
    TDataType DataType = TDataType::dtUnknown;
};
// The parameter path's reference: the registry's conversion of the application's value of
// cType at data (length bytes of text or binary data; a fixed type's size) into internal type
// `wanted` (a whole number, a float, dtFMTBCD of precision and scale digits, dtBoolean, dtString,
// dtSQLTimeStamp or dtDate), as a value of that type in out. The routine is called with
// IgnoreConvertErrors set; a failing status comes back without a value. Nothing for a wanted
// type outside those or a C type the driver does not take.
std::optional<TConvertStatus> CValueToInternal(const void* data, size_t length, int16_t cType, TDataType wanted,
                                              int32_t precision, int16_t scale, TParamValue& out);

std::optional<TConvertStatus> CStructToValue(const void* data, int16_t cType, int16_t scale, TDataType wanted,
                                             TParamValue& out);

}  // namespace halvik
