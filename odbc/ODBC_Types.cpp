/*
 * Maps ODBC C and SQL type codes to the internal data types and back, and converts single values
 * between an application's buffers and variants. Codes are looked up in two constant tables, while
 * interval codes are worked out by arithmetic from their position in a contiguous range. On the
 * way out a variant is first put into a raw form with a type code, then the forward routine
 * registered for that source and target code writes the buffer. On the way in the application's
 * bytes are copied into local storage, converted, and stored in a TParamValue. A converting
 * function that returns nullopt has declined the combination and leaves it to the caller, whereas
 * a returned status, even a failing one, is its final answer.
 */
#include "odbc/ODBC_Types.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/Bcd.h"
#include "base/Exceptions.h"
#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "tds/ASEDataTypeMap.h"

namespace halvik {

namespace {

using enum TDataType;

// The C structures' sizes are those of the ODBC headers the application compiled with.
static_assert(sizeof(SQL_DATE_STRUCT) == 6);
// StructSize answers a literal 6 for both the date and the time structure, so a header with
// another layout has to stop the build here.
static_assert(sizeof(SQL_TIME_STRUCT) == 6);
// ValueToCNumber copies this many bytes straight out of a TSQLTimeStamp when the value is already
// a timestamp, so the two layouts have to agree.
static_assert(sizeof(SQL_TIMESTAMP_STRUCT) == 16);
static_assert(sizeof(SQL_NUMERIC_STRUCT) == 19);
static_assert(sizeof(SQLGUID) == 16);
// The largest of these structures: CStructToValue sizes its one local buffer by it and copies each
// of the others into the same space.
static_assert(sizeof(SQL_INTERVAL_STRUCT) == 28);

// Ties a C type code to the internal type whose memory form the application's buffer has.
struct TCTypeRow {
    int16_t CType;
    TDataType DataType;
    int32_t OctetLength;  // 0: variable
};

constexpr int32_t IntervalSize = static_cast<int32_t>(sizeof(SQL_INTERVAL_STRUCT));

// Searched from the top, first match wins. Signed and unsigned spellings such as SQL_C_SHORT and
// SQL_C_SSHORT lead to the same internal type. Interval codes are absent because the lookups
// handle them before they reach the table. SQL_C_DEFAULT has a row, so it is found and answers
// dtUnknown, unlike a code that is not known at all.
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

// SubDataType is 0 except where the fixed-length form of a type has to be told from the variable
// one.
struct TSQLTypeRow {
    int16_t SQLType;
    TDataType DataType;
    uint16_t SubDataType;
};

// Both the ODBC 2 and the ODBC 3 date codes are listed, so a lookup does not need the
// environment's version. The mapping does not always reverse: SQL_NUMERIC becomes dtFMTBCD, which
// GetSQLType describes as SQL_DECIMAL, and SQL_FLOAT comes back as SQL_DOUBLE.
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

// The thirteen interval codes run without a gap from 101 to 113, and the C codes have the same
// numbers as the SQL codes, so one range test serves both.
bool IsIntervalCode(int16_t type) noexcept {
    return type >= SQL_INTERVAL_YEAR && type <= SQL_INTERVAL_MINUTE_TO_SECOND;
}

// Call only after IsIntervalCode has said yes. The internal interval types must be declared in the
// order of the ODBC codes: SQL_INTERVAL_DAY is 103, two past SQL_INTERVAL_YEAR (101), and so
// becomes the code of dtODBCIntervalYear plus 2.
TDataType IntervalDataType(int16_t type) noexcept {
    return ToDataType(static_cast<uint16_t>(ToCode(dtODBCIntervalYear) + (type - SQL_INTERVAL_YEAR)));
}

// Being noreturn, it can end the default branch of a switch in a function that must return a
// value.
[[noreturn]] void InvalidDataType() {
    throw Exception("Internal error: invalid internal data type");
}

}  // namespace

// An unknown code gives nullopt, which callers must keep apart from the dtUnknown that
// SQL_C_DEFAULT gives.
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

// The sub type in the answer matters to GetSQLType: without it SQL_CHAR would come back as
// SQL_VARCHAR, since both are dtString.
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

// 0 stands both for a type of variable length and for an unknown code, so a caller that must tell
// them apart has to ask GetDataTypeForCType.
int32_t GetCTypeOctetLength(int16_t cType) noexcept {
    if (IsIntervalCode(cType)) {
        return IntervalSize;
    }
    // SQL_DECIMAL has no row in CTypes and would fall through to 0. Its buffer is the same
    // structure as that of SQL_C_NUMERIC.
    if (cType == SQL_DECIMAL) {
        return static_cast<int32_t>(sizeof(SQL_NUMERIC_STRUCT));
    }
    // SQL_FLOAT is a double of 8 bytes and is not the same code as SQL_C_FLOAT, whose row says 4.
    // It has no row of its own either.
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

// Picks the C type for a column that the application binds without naming one. It has to stay in
// step with GetSQLType: where that function describes a value as a wider type, the C type here
// must hold the same range. The sub type is consulted only for the timestamp types.
int16_t GetDefaultCType(TDataType dataType, uint16_t subDataType) {
    // The fixed-length text types are tested by number, ahead of the switch, which works on
    // TDataType values.
    const uint16_t code = ToCode(dataType);
    if (code == dtFixedString) {
        return SQL_C_CHAR;
    }
    if (code == dtFixedWideString) {
        return SQL_C_WCHAR;
    }
    // The kind counts from 1 for a year, hence the minus 1: kind 3 gives 101 - 1 + 3 = 103, the
    // day interval.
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
            return SQL_C_ULONG;  // described as SQL_INTEGER (see GetSQLType)
        case dtInt32:
            return SQL_C_SLONG;
        case dtUInt32:
            return SQL_C_UBIGINT;  // described as SQL_BIGINT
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
            // A timestamp type can hold just a time of day, which its sub type helps to decide.
            // GetSQLType makes the same test, so the described type and the default buffer match.
            return IsTimeOfDay(dataType, subDataType) ? SQL_C_TYPE_TIME : SQL_C_TYPE_TIMESTAMP;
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
        // dtUnknown ends here too and throws, so a column of no known type must be dealt with
        // before the call.
        default:
            InvalidDataType();
    }
}

// The inverse of GetDataTypeForSQLType, used to describe a column. Only the date and time answers
// depend on odbcVersion.
int16_t GetSQLType(TDataType dataType, uint16_t subDataType, int32_t odbcVersion) {
    const uint16_t code = ToCode(dataType);
    // A fixed-length string can arrive in two ways: as dtString with this sub type, which the
    // switch handles, or as the fixed code itself, which is caught just below.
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
        // Signed and unsigned tinyint share one SQL type. The default C type still tells them
        // apart, SQL_C_STINYINT against SQL_C_UTINYINT, so 200 is not read as -56.
        case dtInt8:
        case dtUInt8:
            return SQL_TINYINT;
        // Unsigned smallint and int go one type wider, where their whole range fits a signed
        // number: applications (pyodbc) read a SQL_INTEGER as signed whatever SQL_DESC_UNSIGNED
        // says, and 4000000000 came back as -294967296. Unsigned bigint has no wider integer type
        // and stays SQL_BIGINT, which those applications read as unsigned.
        case dtInt16:
            return SQL_SMALLINT;
        case dtUInt16:
        case dtInt32:
            return SQL_INTEGER;
        case dtUInt32:
        case dtInt64:
        case dtUInt64:
            return SQL_BIGINT;
        case dtSingle:
            return SQL_REAL;
        case dtFloat:
            // A dtFloat whose sub type is dtSingle is described as SQL_REAL. GetDefaultCType does
            // not look at the sub type here and keeps SQL_C_DOUBLE, which holds every real
            // exactly.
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
            // The date and time cases name the ODBC 3 code and let MapDateTimeType turn it into
            // the ODBC 2 one where needed.
            return MapDateTimeType(SQL_TYPE_DATE, odbcVersion);
        case dtTime:
        case dtODBCTime:
            return MapDateTimeType(SQL_TYPE_TIME, odbcVersion);
        case dtDateTime:
        case dtSQLTimeStamp:
        case dtSQLTimeStampOffset:
            return MapDateTimeType(IsTimeOfDay(dataType, subDataType) ? SQL_TYPE_TIME : SQL_TYPE_TIMESTAMP,
                                  odbcVersion);
        case dtBoolean:
        case dtODBCBit:
            return SQL_BIT;
        case dtBytes:
            return SQL_BINARY;
        case dtVarBytes:
        case dtExtVarBytes:
            // Binary data of fixed length may be held in a variable-length type; the sub type
            // dtBytes then marks it, as dtFixedString does for text.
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

// The two sets of codes lie 82 apart, 9..11 and 91..93: for ODBC 2, 93 becomes 11, and for any
// other version 9 becomes 91. A code already in the right set is returned unchanged, so mapping
// twice does no harm. Pass concise types only: the ODBC 3 verbose type SQL_DATETIME is also 9 and
// would be turned into 91.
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

// ODBC conversions have no registry of their own. They look up their pairs in the one the ASE type
// map uses, so a change to a converter there shows here as well.
const TConverterManager& ODBCConverterManager() { return AseConverterManager(); }

void RegisterODBCConverters() { InitAseDataTypeMap(); }

// The truncations become warnings (01004 for text and binary, 01S07 for lost digits or fractions)
// and the caller still has a value. The remaining states are errors.
TSQLState ConvertStatusState(TConvertStatus status) noexcept {
    switch (status) {
        case csSuccess:
            return TSQLState::ssSuccess;
        case csBinaryTruncated:
        case csStringTruncated:
            return TSQLState::ss01004;
        case csDataTruncated:
        case csFractionTruncated:
            return TSQLState::ss01S07;
        case csInvalidBinaryValue:
        case csInvalidBlobValue:
        case csInvalidDataMapping:
            return TSQLState::ss07006;
        case csInvalidValueScale:
        case csValueOverflow:
        case csValueOutOfRange:
            return TSQLState::ss22003;
        // Every status not named above lands here, so a newly added one is reported as 22018 until
        // it gets its own case.
        default:
            return TSQLState::ss22018;
    }
}

namespace {

// Depends on the declaration order of TDataType: a type added between these two ends would count
// as a structure, and StructSize would give it the size of an interval.
bool IsStructCode(uint16_t code) {
    return code >= ToCode(dtODBCDate) && code <= ToCode(dtODBCIntervalMinuteToSecond);
}

// The code of a C type with a structure of its own, or 0.
uint16_t StructCodeOf(int16_t cType) {
    const std::optional<TDataType> type = GetDataTypeForCType(cType);
    return type && IsStructCode(ToCode(*type)) ? ToCode(*type) : 0;
}

// The code of a whole-number, floating-point or timestamp C type, or 0.
uint16_t NumberCodeOf(int16_t cType) {
    const std::optional<TDataType> type = GetDataTypeForCType(cType);
    if (!type) {
        return 0;
    }
    switch (*type) {
        case dtInt8:
        case dtUInt8:
        case dtInt16:
        case dtUInt16:
        case dtInt32:
        case dtUInt32:
        case dtInt64:
        case dtUInt64:
        case dtSingle:
        case dtFloat:
        case dtSQLTimeStamp:
            return ToCode(*type);
        default:
            return 0;
    }
}

// Expects a code that IsStructCode accepts. The default branch stands for all the interval types,
// so an unrelated code would also be given 28 bytes.
int32_t StructSize(uint16_t code) {
    switch (ToDataType(code)) {
        case dtODBCDate:
        case dtODBCTime:
            return 6;
        case dtODBCNumeric:
        case dtODBCDecimal:
            return static_cast<int32_t>(sizeof(SQL_NUMERIC_STRUCT));
        case dtODBCGuid:
            return static_cast<int32_t>(sizeof(SQLGUID));
        case dtODBCBit:
            return 1;
        default:
            return IntervalSize;
    }
}

// The scale field of a structure's side of a conversion: the interval kind for an interval,
// else the scale.
int32_t StructScale(uint16_t code, int16_t scale) {
    // A converter gets the interval kind through the scale field because the structure's layout is
    // the same for all the kinds.
    const int kind = ODBCIntervalKind(ToDataType(code));
    return kind != 0 ? kind : scale;
}

bool IsDateValueType(TDataType type) {
    return type == dtDate || type == dtTime || type == dtDateTime || type == dtSQLTimeStamp ||
           type == dtSQLTimeStampOffset;
}

// Decides when CStructToValue sends a structure as text. dtUnknown counts as text, so a structure
// bound to a parameter of unknown type goes as a string.
bool IsTextValueType(TDataType type) {
    return type == dtString || type == dtExtString || type == dtWideString || type == dtExtWideString ||
           type == dtMemo || type == dtWideMemo || type == dtGuid || type == dtUnknown;
}

// A variant in the value form of the internal type a converter reads. Source points into
// the object itself, which therefore stays where it was made.
struct TRawValue {
    // Names the form the value is in and therefore which of the members below Source points to;
    // the others keep their initial values.
    uint16_t Code = 0;
    const void* Source = nullptr;
    // Set for text and bytes only, and counted in elements: for Wide it is the number of UTF-16
    // units, not bytes.
    int32_t Length = 0;
    int32_t I32 = 0;
    int64_t I64 = 0;
    TSQLTimeStamp Stamp{};
    // Also the storage for the narrower numbers of ReadSizedNumber, which are written to its first
    // bytes.
    uint64_t U64 = 0;
    double F = 0;
    uint16_t Bool = 0;
    TBcd Bcd{};
    std::string Text;
    std::u16string Wide;
    std::vector<uint8_t> Bytes;

    // A copy's Source would still point into the original. Declaring this constructor also removes
    // the implicit default one, which is why that is asked for on the next line.
    TRawValue(const TRawValue&) = delete;
    TRawValue() = default;
};

// A date-time value as day and milliseconds (dtDate, dtTime, dtDateTime), or, with keepStamp,
// a timestamp with a fraction finer than that (a bigdatetime's microseconds) as it is.
bool ReadRaw(const TVariant& value, TDataType type, TRawValue& raw, bool keepStamp = false) {
    // Tested before the date branch, which would cut the fraction down to milliseconds. Pure dates
    // and times do not take this way even with keepStamp.
    if (keepStamp && type != dtDate && type != dtTime && VarIsSQLTimeStamp(value)) {
        raw.Code = ToCode(dtSQLTimeStamp);
        raw.Stamp = VarToSQLTimeStamp(value);
        raw.Source = &raw.Stamp;
        return true;
    }
    // A variant holding a date takes this branch whatever the column's type is, and is then read
    // as a dtDateTime unless the type is dtDate or dtTime.
    if (IsDateValueType(type) || value.VarType() == TVarType::varDate) {
        const TTimeStamp ts = DateTimeToTimeStamp(value.AsDateTime());
        if (type == dtDate) {
            raw.Code = ToCode(dtDate);
            raw.I32 = static_cast<int32_t>(ts.Date);
            raw.Source = &raw.I32;
        } else if (type == dtTime) {
            raw.Code = ToCode(dtTime);
            raw.I32 = static_cast<int32_t>(ts.Time);
            raw.Source = &raw.I32;
        } else {
            raw.Code = ToCode(dtDateTime);
            // Day and time become one count of milliseconds: day 2 at 01:00 is 2 * 86400000 +
            // 3600000 = 176400000. A double holds such counts exactly for all four-digit years.
            raw.F = static_cast<double>(ts.Date * MSecsPerDay + ts.Time);
            raw.Source = &raw.F;
        }
        return true;
    }
    // Integers are widened to dtInt64 and floating-point values to dtFloat, so that few source
    // types need converters. The column's own width is lost by this; ReadSizedNumber is there for
    // the cases where it matters.
    switch (value.VarType()) {
        case TVarType::varShortInt:
        case TVarType::varSmallint:
        case TVarType::varInteger:
        case TVarType::varInt64:
        case TVarType::varByte:
        case TVarType::varWord:
        case TVarType::varLongWord:
            raw.Code = ToCode(dtInt64);
            raw.I64 = value.AsInt64();
            raw.Source = &raw.I64;
            return true;
        // Kept apart from the other integers, because the upper half of its range does not fit a
        // signed 64-bit number.
        case TVarType::varUInt64:
            raw.Code = ToCode(dtUInt64);
            raw.U64 = value.AsUInt64();
            raw.Source = &raw.U64;
            return true;
        case TVarType::varSingle:
        case TVarType::varDouble:
        case TVarType::varCurrency:
            raw.Code = ToCode(dtFloat);
            raw.F = value.AsDouble();
            raw.Source = &raw.F;
            return true;
        case TVarType::varBoolean:
            raw.Code = ToCode(dtBoolean);
            raw.Bool = value.AsBoolean() ? 1 : 0;
            raw.Source = &raw.Bool;
            return true;
        case TVarType::varDecimal:
            raw.Code = ToCode(dtFMTBCD);
            raw.Bcd = value.AsBcd();
            raw.Source = &raw.Bcd;
            return true;
        case TVarType::varString:
            raw.Code = ToCode(dtString);
            raw.Text = value.AsString();
            raw.Source = raw.Text.data();
            raw.Length = static_cast<int32_t>(raw.Text.size());
            return true;
        case TVarType::varUString:
            raw.Code = ToCode(dtWideString);
            raw.Wide = value.AsWideString();
            raw.Source = raw.Wide.data();
            raw.Length = static_cast<int32_t>(raw.Wide.size());
            return true;
        case TVarType::varBytes:
            raw.Code = ToCode(dtBytes);
            raw.Bytes = value.AsBytes();
            raw.Source = raw.Bytes.data();
            raw.Length = static_cast<int32_t>(raw.Bytes.size());
            return true;
        // A variant kind without a raw form; the callers report it as csInvalidDataMapping.
        default:
            return false;
    }
}

// A whole-number or floating-point value of a column of that internal type, at the type's own
// width (its text and its bytes depend on it: a real's text has fewer digits than a double's).
// False for another type or a value of another kind.
bool ReadSizedNumber(const TVariant& value, TDataType type, TRawValue& raw) {
    const TVarType kind = value.VarType();
    const bool whole = kind == TVarType::varShortInt || kind == TVarType::varSmallint || kind == TVarType::varInteger ||
                       kind == TVarType::varInt64 || kind == TVarType::varByte || kind == TVarType::varWord ||
                       kind == TVarType::varLongWord || kind == TVarType::varUInt64;
    // The value at its width in U64's bytes, where Source points.
    const auto put = [&raw](TDataType code, auto v) {
        static_assert(sizeof v <= sizeof raw.U64);
        std::memcpy(&raw.U64, &v, sizeof v);
        raw.Code = ToCode(code);
        raw.Source = &raw.U64;
        return true;
    };
    if (whole) {
        // Signed values pass through uint64_t without losing bits, and the casts below keep the
        // low ones: -1 read as dtInt16 is -1 again. The value has to fit the column's type
        // beforehand, as 300 cast to dtUInt8 would become 44.
        const uint64_t v = kind == TVarType::varUInt64 ? value.AsUInt64() : static_cast<uint64_t>(value.AsInt64());
        switch (type) {
            case dtInt8: return put(type, static_cast<int8_t>(v));
            case dtUInt8: return put(type, static_cast<uint8_t>(v));
            case dtInt16: return put(type, static_cast<int16_t>(v));
            case dtUInt16: return put(type, static_cast<uint16_t>(v));
            case dtInt32: return put(type, static_cast<int32_t>(v));
            case dtUInt32: return put(type, static_cast<uint32_t>(v));
            case dtInt64: return put(type, static_cast<int64_t>(v));
            case dtUInt64: return put(type, v);
            default: return false;
        }
    }
    if ((kind == TVarType::varSingle || kind == TVarType::varDouble) && (type == dtSingle || type == dtFloat)) {
        // A single stays a single even in a dtFloat column. Widened first, 0.1 would be written as
        // 0.10000000149011612.
        if (type == dtSingle || kind == TVarType::varSingle) {
            return put(dtSingle, static_cast<float>(value.AsDouble()));
        }
        return put(dtFloat, value.AsDouble());
    }
    return false;
}

// Relies on the order of TConvertStatus: success and the truncation warnings have to be declared
// before csInvalidBinaryValue, all failures from there on.
bool IsFailure(TConvertStatus status) { return status >= csInvalidBinaryValue; }

// Copying avoids reading a byte buffer through a pointer of another type. T must be trivially
// copyable, and p must have sizeof(T) readable bytes.
template <class T>
T LoadAs(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The registry's forward routine from the raw value to `code`, into dest with room destLen (a
// structure's size, a numeric's digits); every value stored, failures in the status. written,
// when given, receives the length the routine reached (text) or the value's width (bytes).
template <bool Written = false>
TConvertStatus ConvertRaw(const TRawValue& raw, uint16_t code, int16_t scale, void* dest, int32_t destLen,
                          int32_t destScale, int32_t* written = nullptr) {
    // A pair that is not registered, or has no forward routine, is an answer and not an exception:
    // ConvertStatusState reports it as 07006.
    const TOnDemandConverter* pair = ODBCConverterManager().GetOnDemandConverter(raw.Code, code);
    if (pair == nullptr || pair->ForwardConverter == nullptr) {
        return csInvalidDataMapping;
    }
    TConvertInfo ci;
    ci.Source = raw.Source;
    ci.SourceLen = raw.Length;
    ci.SourceScale = scale;
    ci.Dest = dest;
    ci.DestLen = destLen;
    ci.DestScale = destScale;
    ci.IgnoreConvertErrors = true;
    // The routine reports lengths by changing ci. With Written set, the pointer is used without a
    // test and must not be null; without it, the pointer is ignored.
    if constexpr (Written) {
        const TConvertStatus status = pair->ForwardConverter(ci);
        *written = code == ToCode(dtBytes) ? ci.SourceLen : ci.DestLen;
        return status;
    } else {
        return pair->ForwardConverter(ci);
    }
}

}  // namespace

// Writes a value into a structure at dest, which must have room for size bytes. The size is set as
// soon as the C type is accepted, so it is valid even if the conversion then fails.
std::optional<TConvertStatus> ValueToCStruct(const TVariant& value, TDataType type, int16_t scale, int16_t cType,
                                             void* dest, int32_t& size) {
    const uint16_t code = StructCodeOf(cType);
    if (code == 0) {
        return std::nullopt;
    }
    size = StructSize(code);
    TRawValue raw;
    if (!ReadRaw(value, type, raw)) {
        return csInvalidDataMapping;
    }
    // For a numeric the routine takes its room in decimal digits, not bytes. 38 is the most that
    // always fits the structure's 16-byte number.
    const int32_t room = code == ToCode(dtODBCNumeric) || code == ToCode(dtODBCDecimal) ? 38 : size;
    return ConvertRaw(raw, code, scale, dest, room, StructScale(code, scale));
}

// The counterpart of ValueToCStruct for plain numbers and timestamps. It takes no account of the
// room at dest, so the caller must provide the C type's full size.
std::optional<TConvertStatus> ValueToCNumber(const TVariant& value, TDataType type, int16_t scale, int16_t cType,
                                             void* dest, int32_t& size) {
    const uint16_t code = NumberCodeOf(cType);
    if (code == 0) {
        return std::nullopt;
    }
    size = GetCTypeOctetLength(cType);
    TRawValue raw;
    // Timestamps are kept whole here, so that a fraction finer than a millisecond reaches the
    // application's structure.
    if (!ReadRaw(value, type, raw, true)) {
        return csInvalidDataMapping;
    }
    // Happens for 64-bit integers, doubles and timestamps, the raw forms that are also C types. An
    // int32 column bound as SQL_C_SLONG arrives as dtInt64 and is converted.
    if (raw.Code == code) {
        // Already in the C type's form: copied as it is.
        std::memcpy(dest, raw.Source, static_cast<size_t>(size));
        return csSuccess;
    }
    return ConvertRaw(raw, code, scale, dest, size, 0);
}

namespace {

// "-0" for a negative zero (the registry writes "0" for both zeros), or 0 for any other value.
size_t NegativeZeroText(double value, char* out) {
    // Both zeros compare equal to 0, so only the sign bit tells them apart. No terminator is
    // written.
    if (value == 0 && std::signbit(value)) {
        std::memcpy(out, "-0", 2);
        return 2;
    }
    return 0;
}

}  // namespace

// Returns the length of the text. The decimal point is passed as '.', so the text does not follow
// the locale.
size_t WriteDoubleText(double value, char* out) {
    const size_t size = NegativeZeroText(value, out);
    return size != 0 ? size : ShortestDoubleText(value, '.', out);
}

size_t WriteRealText(float value, char* out) {
    // Widening keeps the sign of a zero. The digits are then taken from the float itself, so 0.1
    // does not gain the extra digits of a double.
    const size_t size = NegativeZeroText(static_cast<double>(value), out);
    return size != 0 ? size : ShortestSingleText(value, '.', out);
}

// Writes a number as text or as its own bytes. out is changed only on success. SQL_C_WCHAR also
// gets narrow text here, so widening it is up to the caller.
std::optional<TConvertStatus> NumberToCVariable(const TVariant& value, TDataType type, int16_t cType,
                                                std::string& out) {
    const bool sized = (type >= dtInt8 && type <= dtUInt64) || type == dtSingle || type == dtFloat;
    if ((cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY) || !sized) {
        return std::nullopt;
    }
    TRawValue raw;
    // A variant of another kind than the column's type, such as text in an integer column, is
    // declined and not treated as an error.
    if (!ReadSizedNumber(value, type, raw)) {
        return std::nullopt;
    }
    // Room for any number's text (a double's longest is 24 characters) and its terminator.
    char dest[FloatTextCapacity + 1] = {};
    int32_t written = 0;
    const uint16_t code = cType == SQL_C_BINARY ? ToCode(dtBytes) : ToCode(dtString);
    const TConvertStatus status = ConvertRaw<true>(raw, code, 0, dest, FloatTextCapacity, 0, &written);
    if (status == csSuccess) {
        // The length is given explicitly because a number's bytes may contain zeros: a 32-bit 1
        // has three of them.
        out.assign(dest, static_cast<size_t>(std::clamp<int32_t>(written, 0, FloatTextCapacity)));
        // A negative zero's text keeps its sign, so that it reads back as itself; the
        // registry writes "0".
        const bool real = raw.Code == ToCode(dtFloat) || raw.Code == ToCode(dtSingle);
        // Only text needs this; in the binary form the sign bit is already among the copied bytes.
        if (code == ToCode(dtString) && real && value.AsDouble() == 0 && std::signbit(value.AsDouble())) {
            out = "-0";
        }
    }
    return status;
}

// Turns application data into a parameter value of the type wanted. A wanted type outside the list
// is declined with nullopt, and on failure out is left as it was.
std::optional<TConvertStatus> CValueToInternal(const void* data, size_t length, int16_t cType, TDataType wanted,
                                              int32_t precision, int16_t scale, TParamValue& out) {
    const std::optional<TDataType> source = GetDataTypeForCType(cType);
    const bool number = (wanted >= dtInt8 && wanted <= dtUInt64) || wanted == dtSingle || wanted == dtFloat;
    if (!source || !(number || wanted == dtFMTBCD || wanted == dtBoolean || wanted == dtString ||
                     wanted == dtSQLTimeStamp || wanted == dtDate)) {
        return std::nullopt;
    }
    // The value copied: a structure may sit unaligned in a row-wise bound array, and text has
    // no terminator of its own.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    // Lets a text routine find an end, but is not counted in SourceLen.
    copy.push_back(0);
    // Sized for the largest result, a TBcd, and aligned for the 8-byte ones. Text goes to its own
    // buffer.
    alignas(8) uint8_t dest[sizeof(TBcd) + 8] = {};
    char text[256] = {};
    TConvertInfo ci;
    ci.Source = copy.data();
    ci.SourceLen = static_cast<int32_t>(length);
    ci.SourceScale = StructScale(ToCode(*source), scale);
    ci.Dest = wanted == dtString ? static_cast<void*>(text) : static_cast<void*>(dest);
    // DestLen has three meanings: the room for text without its last byte, the precision in digits
    // for a numeric, and nothing for the types of fixed size.
    ci.DestLen = wanted == dtString ? static_cast<int32_t>(sizeof text) - 1 : wanted == dtFMTBCD ? precision : 0;
    ci.DestScale = wanted == dtFMTBCD ? scale : 0;
    ci.IgnoreConvertErrors = true;
    TConvertStatus status = csSuccess;
    // For example SQL_C_SLONG data for a dtInt32 parameter: there is nothing to convert, so the
    // registry is not asked.
    if (ToCode(*source) == ToCode(wanted)) {
        // The C type is the internal type's own form.
        std::memcpy(ci.Dest, copy.data(), std::min(length, wanted == dtString ? sizeof text - 1 : sizeof dest));
        ci.DestLen = static_cast<int32_t>(length);
    } else {
        const TOnDemandConverter* pair = ODBCConverterManager().GetOnDemandConverter(ToCode(*source), ToCode(wanted));
        if (pair == nullptr || pair->ForwardConverter == nullptr) {
            return csInvalidDataMapping;
        }
        status = pair->ForwardConverter(ci);
        // Truncation warnings pass this test: the value is stored and the warning is returned
        // along with it.
        if (IsFailure(status)) {
            return status;
        }
    }
    out.DataType = wanted;
    switch (wanted) {
        // The small integers are all stored as 32-bit ones; out.DataType keeps the exact type.
        case dtInt8: out.Value = static_cast<int32_t>(static_cast<int8_t>(dest[0])); break;
        case dtUInt8: out.Value = static_cast<int32_t>(dest[0]); break;
        case dtInt16: out.Value = static_cast<int32_t>(LoadAs<int16_t>(dest)); break;
        case dtUInt16: out.Value = static_cast<int32_t>(LoadAs<uint16_t>(dest)); break;
        case dtInt32: out.Value = LoadAs<int32_t>(dest); break;
        // Needs 64 bits, since 4000000000 would turn negative in an int32_t.
        case dtUInt32: out.Value = static_cast<int64_t>(LoadAs<uint32_t>(dest)); break;
        case dtInt64: out.Value = LoadAs<int64_t>(dest); break;
        case dtUInt64: out.Value = LoadAs<uint64_t>(dest); break;
        case dtSingle: out.Value = static_cast<double>(LoadAs<float>(dest)); break;
        case dtFloat: out.Value = LoadAs<double>(dest); break;
        case dtFMTBCD: out.Value = LoadAs<TBcd>(dest); break;
        case dtBoolean: out.Value = LoadAs<int16_t>(dest) != 0; break;
        case dtString:
            out.Value = std::string(text, static_cast<size_t>(std::clamp<int32_t>(ci.DestLen, 0, sizeof text - 1)));
            break;
        case dtSQLTimeStamp: out.Value = VarSQLTimeStampCreate(LoadAs<TSQLTimeStamp>(dest)); break;
        default: {
            // dtDate: a day number, day 1 being 0001-01-01.
            const int32_t day = LoadAs<int32_t>(dest);
            out.Value = TVariant::Date(TimeStampToDateTime(TTimeStamp{day, 0}));
            break;
        }
    }
    return status;
}

// Handles the structures that go to the server as text or as a date or time. A numeric structure
// for a numeric parameter is declined here; CValueToInternal takes that pair.
std::optional<TConvertStatus> CStructToValue(const void* data, int16_t cType, int16_t scale, TDataType wanted,
                                             TParamValue& out) {
    const uint16_t code = StructCodeOf(cType);
    if (code == 0) {
        return std::nullopt;
    }
    const bool dateStruct = code == ToCode(dtODBCDate) || code == ToCode(dtODBCTime);
    // GUIDs and intervals go as text whatever type is wanted. The other structures do so only for
    // a parameter of a text type.
    const bool toText = IsTextValueType(wanted) || code == ToCode(dtODBCGuid) ||
                        ODBCIntervalKind(ToDataType(code)) != 0;
    if (!toText && !(dateStruct && IsDateValueType(wanted))) {
        return std::nullopt;
    }
    // The structure may sit unaligned in a row-wise bound array.
    alignas(8) uint8_t source[sizeof(SQL_INTERVAL_STRUCT)] = {};
    // Reads only the structure's own size from the application's memory; the rest of the buffer
    // stays zero.
    std::memcpy(source, data, static_cast<size_t>(StructSize(code)));
    const uint16_t target = toText ? ToCode(dtString) : code == ToCode(dtODBCDate) ? ToCode(dtDateTime) : ToCode(dtTime);
    const TOnDemandConverter* pair = ODBCConverterManager().GetOnDemandConverter(code, target);
    if (pair == nullptr || pair->ForwardConverter == nullptr) {
        return csInvalidDataMapping;
    }
    // One destination for each target: text, a dtDateTime as a count of milliseconds, a dtTime as
    // milliseconds of the day. The width of each variable must match what the routine writes.
    char text[128] = {};
    double msecs = 0;
    int32_t timeMSecs = 0;
    TConvertInfo ci;
    ci.Source = source;
    ci.SourceLen = StructSize(code);
    ci.SourceScale = StructScale(code, scale);
    ci.IgnoreConvertErrors = true;
    if (toText) {
        ci.Dest = text;
        ci.DestLen = static_cast<int32_t>(sizeof text) - 1;
    } else if (target == ToCode(dtDateTime)) {
        ci.Dest = &msecs;
    } else {
        ci.Dest = &timeMSecs;
    }
    const TConvertStatus status = pair->ForwardConverter(ci);
    if (IsFailure(status)) {
        return status;
    }
    if (toText) {
        out.Value = std::string(text, static_cast<size_t>(std::clamp<int32_t>(ci.DestLen, 0, static_cast<int32_t>(sizeof text) - 1)));
        out.DataType = dtString;
    } else if (target == ToCode(dtDateTime)) {
        // Undoes the sum made in ReadRaw: 176400000 gives day 2 and 3600000 milliseconds.
        const auto whole = static_cast<int64_t>(msecs);
        out.Value = TVariant::Date(TimeStampToDateTime(TTimeStamp{whole / MSecsPerDay, whole % MSecsPerDay}));
        // A date structure goes as a date: DATETIME would refuse the days before 1753.
        out.DataType = dtDate;
    } else {
        // A time alone still needs a day to build a date value, and DateDelta supplies it. dtTime
        // says that only the time part counts.
        out.Value = TVariant::Date(TimeStampToDateTime(TTimeStamp{DateDelta, timeMSecs}));
        out.DataType = dtTime;
    }
    return status;
}

// Splits a concise code into the verbose type and its sub code for a descriptor. Old and new codes
// give the same answer: 11 and 93 both become SQL_DATETIME with SQL_CODE_TIMESTAMP. A type without
// a sub code, such as SQL_INTEGER, is returned as it is with nullopt.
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
                // Interval sub codes are the concise codes less 100: 110, day to second, gives 10.
                return {SQL_INTERVAL, static_cast<int16_t>(conciseType - 100)};
            }
            return {conciseType, std::nullopt};
    }
}

}  // namespace halvik
