#include "odbc/ODBC_Types.h"

#include <iterator>

#include "base/Exceptions.h"

namespace halvik {

namespace {

using enum TDataType;

// The C structures' sizes are those of the ODBC headers the application compiled with.
static_assert(sizeof(SQL_DATE_STRUCT) == 6);
static_assert(sizeof(SQL_TIME_STRUCT) == 6);
static_assert(sizeof(SQL_TIMESTAMP_STRUCT) == 16);
static_assert(sizeof(SQL_NUMERIC_STRUCT) == 19);
static_assert(sizeof(SQLGUID) == 16);
static_assert(sizeof(SQL_INTERVAL_STRUCT) == 28);

struct TCTypeRow {
    int16_t CType;
    TDataType DataType;
    int32_t OctetLength;  // 0: variable
};

constexpr int32_t IntervalSize = static_cast<int32_t>(sizeof(SQL_INTERVAL_STRUCT));

constexpr TCTypeRow CTypes[] = {
    {SQL_C_CHAR, dtString, 0},
    {SQL_C_WCHAR, dtWideString, 0},
    {SQL_C_BINARY, dtBytes, 0},
    {SQL_C_BIT, dtODBCBit, 1},
    {SQL_C_NUMERIC, dtODBCNumeric, static_cast<int32_t>(sizeof(SQL_NUMERIC_STRUCT))},
    {SQL_C_GUID, dtODBCGuid, static_cast<int32_t>(sizeof(SQLGUID))},
    {SQL_C_STINYINT, dtInt8, 1},
    {SQL_C_TINYINT, dtInt8, 1},
    {SQL_C_UTINYINT, dtUInt8, 1},
    {SQL_C_SSHORT, dtInt16, 2},
    {SQL_C_SHORT, dtInt16, 2},
    {SQL_C_USHORT, dtUInt16, 2},
    {SQL_C_SLONG, dtInt32, 4},
    {SQL_C_LONG, dtInt32, 4},
    {SQL_C_ULONG, dtUInt32, 4},
    {SQL_C_SBIGINT, dtInt64, 8},
    {SQL_BIGINT, dtInt64, 8},
    {SQL_C_UBIGINT, dtUInt64, 8},
    {SQL_C_FLOAT, dtSingle, 4},
    {SQL_C_DOUBLE, dtFloat, 8},
    {SQL_C_DATE, dtODBCDate, static_cast<int32_t>(sizeof(SQL_DATE_STRUCT))},
    {SQL_C_TYPE_DATE, dtODBCDate, static_cast<int32_t>(sizeof(SQL_DATE_STRUCT))},
    {SQL_C_TIME, dtODBCTime, static_cast<int32_t>(sizeof(SQL_TIME_STRUCT))},
    {SQL_C_TYPE_TIME, dtODBCTime, static_cast<int32_t>(sizeof(SQL_TIME_STRUCT))},
    {SQL_C_TIMESTAMP, dtSQLTimeStamp, static_cast<int32_t>(sizeof(SQL_TIMESTAMP_STRUCT))},
    {SQL_C_TYPE_TIMESTAMP, dtSQLTimeStamp, static_cast<int32_t>(sizeof(SQL_TIMESTAMP_STRUCT))},
    {SQL_C_DEFAULT, dtUnknown, 0},
};

struct TSQLTypeRow {
    int16_t SQLType;
    TDataType DataType;
    uint16_t SubDataType;
};

constexpr TSQLTypeRow SQLTypes[] = {
    {SQL_CHAR, dtString, dtFixedString},
    {SQL_VARCHAR, dtString, 0},
    {SQL_LONGVARCHAR, dtMemo, 0},
    {SQL_WCHAR, dtWideString, dtFixedWideString},
    {SQL_WVARCHAR, dtWideString, 0},
    {SQL_WLONGVARCHAR, dtWideMemo, 0},
    {SQL_NUMERIC, dtFMTBCD, 0},
    {SQL_DECIMAL, dtFMTBCD, 0},
    {SQL_INTEGER, dtInt32, 0},
    {SQL_SMALLINT, dtInt16, 0},
    {SQL_TINYINT, dtInt8, 0},
    {SQL_BIGINT, dtInt64, 0},
    {SQL_FLOAT, dtFloat, 0},
    {SQL_DOUBLE, dtFloat, 0},
    {SQL_REAL, dtSingle, 0},
    {SQL_DATE, dtDate, 0},
    {SQL_TYPE_DATE, dtDate, 0},
    {SQL_TIME, dtTime, 0},
    {SQL_TYPE_TIME, dtTime, 0},
    {SQL_TIMESTAMP, dtSQLTimeStamp, 0},
    {SQL_TYPE_TIMESTAMP, dtSQLTimeStamp, 0},
    {SQL_BIT, dtBoolean, 0},
    {SQL_BINARY, dtBytes, 0},
    {SQL_VARBINARY, dtVarBytes, 0},
    {SQL_LONGVARBINARY, dtBlob, 0},
    {SQL_GUID, dtGuid, 0},
    {SQL_UNKNOWN_TYPE, dtUnknown, 0},
};

bool IsIntervalCode(int16_t type) noexcept {
    return type >= SQL_INTERVAL_YEAR && type <= SQL_INTERVAL_MINUTE_TO_SECOND;
}

TDataType IntervalDataType(int16_t type) noexcept {
    return ToDataType(static_cast<uint16_t>(ToCode(dtODBCIntervalYear) + (type - SQL_INTERVAL_YEAR)));
}

[[noreturn]] void InvalidDataType() {
    throw Exception("Internal error: invalid internal data type");
}

}  // namespace

std::optional<TDataType> GetDataTypeForCType(int16_t cType) noexcept {
    if (IsIntervalCode(cType)) {
        return IntervalDataType(cType);
    }
    for (const TCTypeRow& row : CTypes) {
        if (row.CType == cType) {
            return row.DataType;
        }
    }
    return std::nullopt;
}

std::optional<TInternalType> GetDataTypeForSQLType(int16_t sqlType) noexcept {
    if (IsIntervalCode(sqlType)) {
        return TInternalType{IntervalDataType(sqlType), 0};
    }
    for (const TSQLTypeRow& row : SQLTypes) {
        if (row.SQLType == sqlType) {
            return TInternalType{row.DataType, row.SubDataType};
        }
    }
    return std::nullopt;
}

int32_t GetCTypeOctetLength(int16_t cType) noexcept {
    if (IsIntervalCode(cType)) {
        return IntervalSize;
    }
    if (cType == SQL_DECIMAL) {
        return static_cast<int32_t>(sizeof(SQL_NUMERIC_STRUCT));
    }
    if (cType == SQL_FLOAT) {
        return 8;
    }
    for (const TCTypeRow& row : CTypes) {
        if (row.CType == cType) {
            return row.OctetLength;
        }
    }
    return 0;
}

int16_t GetDefaultCType(TDataType dataType, uint16_t) {
    const uint16_t code = ToCode(dataType);
    if (code == dtFixedString) {
        return SQL_C_CHAR;
    }
    if (code == dtFixedWideString) {
        return SQL_C_WCHAR;
    }
    if (const int kind = ODBCIntervalKind(dataType); kind != 0) {
        return static_cast<int16_t>(SQL_C_INTERVAL_YEAR - 1 + kind);
    }
    switch (dataType) {
        case dtString:
        case dtExtString:
        case dtMemo:
            return SQL_C_CHAR;
        case dtWideString:
        case dtExtWideString:
        case dtWideMemo:
            return SQL_C_WCHAR;
        case dtInt8:
            return SQL_C_STINYINT;
        case dtUInt8:
            return SQL_C_UTINYINT;
        case dtInt16:
            return SQL_C_SSHORT;
        case dtUInt16:
            return SQL_C_USHORT;
        case dtInt32:
            return SQL_C_SLONG;
        case dtUInt32:
            return SQL_C_ULONG;
        case dtInt64:
            return SQL_C_SBIGINT;
        case dtUInt64:
            return SQL_C_UBIGINT;
        case dtSingle:
            return SQL_C_FLOAT;
        case dtFloat:
        case dtExtended:
        case dtCurrency:
            return SQL_C_DOUBLE;
        case dtBCD:
        case dtFMTBCD:
        case dtODBCNumeric:
        case dtODBCDecimal:
            return SQL_C_NUMERIC;
        case dtDate:
        case dtODBCDate:
            return SQL_C_TYPE_DATE;
        case dtTime:
        case dtODBCTime:
            return SQL_C_TYPE_TIME;
        case dtDateTime:
        case dtSQLTimeStamp:
        case dtSQLTimeStampOffset:
            return SQL_C_TYPE_TIMESTAMP;
        case dtBoolean:
        case dtODBCBit:
            return SQL_C_BIT;
        case dtBytes:
        case dtVarBytes:
        case dtExtVarBytes:
        case dtBlob:
            return SQL_C_BINARY;
        case dtGuid:
        case dtODBCGuid:
            return SQL_C_GUID;
        default:
            InvalidDataType();
    }
}

int16_t GetSQLType(TDataType dataType, uint16_t subDataType, int32_t odbcVersion) {
    const uint16_t code = ToCode(dataType);
    const bool fixed = subDataType == dtFixedString || subDataType == dtFixedWideString;
    if (code == dtFixedString) {
        return SQL_CHAR;
    }
    if (code == dtFixedWideString) {
        return SQL_WCHAR;
    }
    if (const int kind = ODBCIntervalKind(dataType); kind != 0) {
        return static_cast<int16_t>(SQL_INTERVAL_YEAR - 1 + kind);
    }
    switch (dataType) {
        case dtString:
        case dtExtString:
            return fixed ? SQL_CHAR : SQL_VARCHAR;
        case dtWideString:
        case dtExtWideString:
            return fixed ? SQL_WCHAR : SQL_WVARCHAR;
        case dtInt8:
        case dtUInt8:
            return SQL_TINYINT;
        case dtInt16:
        case dtUInt16:
            return SQL_SMALLINT;
        case dtInt32:
        case dtUInt32:
            return SQL_INTEGER;
        case dtInt64:
        case dtUInt64:
            return SQL_BIGINT;
        case dtSingle:
            return SQL_REAL;
        case dtFloat:
            return subDataType == ToCode(dtSingle) ? SQL_REAL : SQL_DOUBLE;
        case dtExtended:
        case dtCurrency:
            return SQL_DOUBLE;
        case dtBCD:
        case dtFMTBCD:
        case dtODBCDecimal:
            return SQL_DECIMAL;
        case dtODBCNumeric:
            return SQL_NUMERIC;
        case dtDate:
        case dtODBCDate:
            return MapDateTimeType(SQL_TYPE_DATE, odbcVersion);
        case dtTime:
        case dtODBCTime:
            return MapDateTimeType(SQL_TYPE_TIME, odbcVersion);
        case dtDateTime:
        case dtSQLTimeStamp:
        case dtSQLTimeStampOffset:
            return MapDateTimeType(SQL_TYPE_TIMESTAMP, odbcVersion);
        case dtBoolean:
        case dtODBCBit:
            return SQL_BIT;
        case dtBytes:
            return SQL_BINARY;
        case dtVarBytes:
        case dtExtVarBytes:
            return subDataType == ToCode(dtBytes) ? SQL_BINARY : SQL_VARBINARY;
        case dtBlob:
            return SQL_LONGVARBINARY;
        case dtMemo:
            return SQL_LONGVARCHAR;
        case dtWideMemo:
            return SQL_WLONGVARCHAR;
        case dtGuid:
        case dtODBCGuid:
            return SQL_GUID;
        default:
            InvalidDataType();
    }
}

int16_t MapDateTimeType(int16_t type, int32_t odbcVersion) noexcept {
    if (odbcVersion == SQL_OV_ODBC2) {
        if (type >= SQL_TYPE_DATE && type <= SQL_TYPE_TIMESTAMP) {
            return static_cast<int16_t>(type - (SQL_TYPE_DATE - SQL_DATE));
        }
        return type;
    }
    if (type >= SQL_DATE && type <= SQL_TIMESTAMP) {
        return static_cast<int16_t>(type + (SQL_TYPE_DATE - SQL_DATE));
    }
    return type;
}

void RegisterODBCConverters() {
    // The ODBC C-type converters of the data-access layer are registered here when they
    // join the build; until then the registry holds the internal converters alone.
}

TSplitType SplitConciseType(int16_t conciseType) noexcept {
    switch (conciseType) {
        case SQL_DATE:
        case SQL_TYPE_DATE:
            return {SQL_DATETIME, SQL_CODE_DATE};
        case SQL_TIME:
        case SQL_TYPE_TIME:
            return {SQL_DATETIME, SQL_CODE_TIME};
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP:
            return {SQL_DATETIME, SQL_CODE_TIMESTAMP};
        default:
            if (IsIntervalCode(conciseType)) {
                return {SQL_INTERVAL, static_cast<int16_t>(conciseType - 100)};
            }
            return {conciseType, std::nullopt};
    }
}

}  // namespace halvik
