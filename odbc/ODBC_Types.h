#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <optional>

#include "dataaccess/DataTypes.h"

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
int16_t GetSQLType(TDataType dataType, uint16_t subDataType, int32_t odbcVersion);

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

// Registers the converters between the ODBC C types and the internal types with the
// converter registry. Part of the library start (DriverEntry.cpp), run once before the first
// environment; the one place where those registrations are made.
void RegisterODBCConverters();

}  // namespace halvik
