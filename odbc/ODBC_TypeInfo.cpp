/*
 * Keeps the rows that describe the data source's types and works out the sizes reported for a
 * column of a given SQL type. The constructor puts a placeholder at index 0 and AddTypeInfo
 * appends the real rows behind it; Select lists those, and FindTypeInfoIndex picks the one that
 * suits a column, with the placeholder as its last resort. The size methods don't read the rows:
 * they go by SQL type, length and scale, and fall back on the lengths set at construction when no
 * length is given.
 */
#include "odbc/ODBC_TypeInfo.h"

#include <sqlext.h>

#include <algorithm>
#include <utility>

#include "dataaccess/convert/CRConvertText.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

// Longest lengths of the long types (characters for the wide one).
constexpr int32_t LongVarCharLength = 2147483647;
// In characters: at two bytes each this makes 2147483646 bytes, the most whole UTF-16 units a
// signed 32-bit byte count can hold.
constexpr int32_t WLongVarCharLength = 1073741823;

// 101 to 113 are ODBC's concise interval codes, SQL_INTERVAL_YEAR to
// SQL_INTERVAL_MINUTE_TO_SECOND.
bool IsIntervalType(int16_t type) noexcept { return type >= 101 && type <= 113; }

}  // namespace

TODBCTypeInfos::TODBCTypeInfos(int32_t odbcVersion, int32_t defaultVarCharLength, bool unknownTypeIsLong)
    : FOdbcVersion(odbcVersion), FDefaultVarCharLength(defaultVarCharLength), FUnknownTypeIsLong(unknownTypeIsLong) {
    // Must stay the first row: Select starts behind it, and FindTypeInfoIndex returns 0 when
    // nothing matches.
    TODBCTypeInfo unknown;
    unknown.TypeName = "UNKNOWN";
    unknown.LocalTypeName = "UNKNOWN";
    unknown.Nullable = 1;
    unknown.ColumnSize = GetDefaultColumnSize(0);
    FRows.push_back(std::move(unknown));
}

void TODBCTypeInfos::AddTypeInfo(TODBCTypeInfo row) {
    // Mapped once on the way in, so both lookups compare with the code as mapped for FOdbcVersion;
    // a sqlType in another version's form finds no row.
    row.DataType = MapDateTimeType(row.DataType, FOdbcVersion);
    FRows.push_back(std::move(row));
}

// The pointers lead into FRows, so take them after the last AddTypeInfo: adding a row may move the
// others.
std::vector<const TODBCTypeInfo*> TODBCTypeInfos::Select(int16_t sqlType) const {
    std::vector<const TODBCTypeInfo*> rows;
    for (size_t i = 1; i < FRows.size(); ++i) {
        if (sqlType == SQL_ALL_TYPES || FRows[i].DataType == sqlType) {
            rows.push_back(&FRows[i]);
        }
    }
    return rows;
}

// Looks for the best row in order of preference: one of this SQL type that fits exactly, then the
// first of this SQL type, then the first of another type that lists the code, then row 0. Only an
// exact fit ends the loop early, since a later row may still beat a fallback.
size_t TODBCTypeInfos::FindTypeInfoIndex(int16_t sqlType, uint16_t dataType, int64_t length) const {
    std::optional<size_t> firstOfType;
    std::optional<size_t> codeMatch;
    const auto listsCode = [dataType](const TODBCTypeInfo& row) {
        return std::find(row.DataTypes.begin(), row.DataTypes.end(), dataType) != row.DataTypes.end();
    };
    for (size_t i = 0; i < FRows.size(); ++i) {
        const TODBCTypeInfo& row = FRows[i];
        if (row.DataType == sqlType) {
            // A row without codes can fit a column without a code only by size: with dataType 0
            // and length 50, the row whose ColumnSize is 50 is taken.
            if (row.DataTypes.empty() && dataType == 0 && row.ColumnSize == length) {
                return i;
            }
            if (listsCode(row)) {
                return i;
            }
            if (!firstOfType) {
                firstOfType = i;
            }
        } else if (!codeMatch && listsCode(row)) {
            codeMatch = i;
        }
    }
    // A row of another SQL type only when the type has none: an int identity column (code 4096)
    // is an "int", not the "tinyint identity" whose row lists the identity code.
    return firstOfType.value_or(codeMatch.value_or(0));
}

// Characters for the wide types, bytes for the others; 0 means that the type has no default
// length. A negative or zero length makes the size methods below ask for it.
int32_t TODBCTypeInfos::GetDefaultLength(int16_t sqlType) const {
    const int32_t varChar = FDefaultVarCharLength;
    switch (sqlType) {
        case SQL_CHAR:
        case SQL_WCHAR:
        case SQL_BINARY:
        case SQL_VARCHAR:
        case SQL_WVARCHAR:
        case SQL_VARBINARY:
            return varChar;
        case SQL_LONGVARCHAR:
        case SQL_LONGVARBINARY:
            return LongVarCharLength;
        case SQL_WLONGVARCHAR:
            return WLongVarCharLength;
        default:
            return 0;
    }
}

// Character and binary types give their length, numbers their decimal digits, and dates, times and
// intervals the characters of their text. A scale above 0 adds the decimal point and that many
// digits.
int32_t TODBCTypeInfos::GetColumnSize(int16_t sqlType, int32_t length, int16_t scale, bool isUnsigned) const {
    switch (sqlType) {
        case 0:
            if (length > 0) {
                return length;
            }
            return FUnknownTypeIsLong ? LongVarCharLength : 0;
        case SQL_CHAR:
        case SQL_WCHAR:
        case SQL_BINARY:
        case SQL_VARCHAR:
        case SQL_WVARCHAR:
        case SQL_VARBINARY:
        case SQL_LONGVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_LONGVARBINARY:
            return length > 0 ? length : GetDefaultLength(sqlType);
        case SQL_BIT:
            return 1;
        case SQL_TINYINT:
            return 3;
        case SQL_SMALLINT:
            return 5;
        case SQL_INTEGER:
            return 10;
        case SQL_BIGINT:
            // 2^64-1 has 20 digits, 2^63-1 19.
            return isUnsigned ? 20 : 19;
        case SQL_REAL:
            return 7;
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return 15;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            return length > 0 ? length : 19;
        case SQL_DATE:
        case SQL_TYPE_DATE:
            return 10;
        case SQL_TIME:
        case SQL_TYPE_TIME:
            // "12:34:56" takes 8 characters; with scale 3, "12:34:56.789" takes 3 + 9 = 12.
            return scale > 0 ? scale + 9 : 8;
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP:
            // "2024-01-31 12:34:56" takes 19 characters; scale 6 makes it 26.
            return scale > 0 ? scale + 20 : 19;
        case SQL_INTERVAL_YEAR:
        case SQL_INTERVAL_MONTH:
        case SQL_INTERVAL_DAY:
        case SQL_INTERVAL_HOUR:
        case SQL_INTERVAL_MINUTE:
            // The base for all interval sizes: each further field adds 3, a separator and two
            // digits, so day to second comes to 6 + 3 * 3 = 15 before any fraction.
            return 6;
        case SQL_INTERVAL_SECOND:
            return scale > 0 ? scale + 7 : 6;
        case SQL_INTERVAL_YEAR_TO_MONTH:
        case SQL_INTERVAL_DAY_TO_HOUR:
        case SQL_INTERVAL_HOUR_TO_MINUTE:
            return 9;
        case SQL_INTERVAL_DAY_TO_MINUTE:
            return 12;
        case SQL_INTERVAL_DAY_TO_SECOND:
            return scale > 0 ? scale + 16 : 15;
        case SQL_INTERVAL_HOUR_TO_SECOND:
            return scale > 0 ? scale + 13 : 12;
        case SQL_INTERVAL_MINUTE_TO_SECOND:
            return scale > 0 ? scale + 10 : 9;
        case SQL_GUID:
            // 32 hexadecimal digits and 4 hyphens.
            return 36;
        default:
            return length;
    }
}

// Characters needed to show a value as text, so numbers get room for a sign and a decimal point on
// top of their digits. Types whose column size already counts characters fall through to
// GetColumnSize.
int32_t TODBCTypeInfos::GetDisplaySize(int16_t sqlType, int32_t length, int16_t scale, bool isUnsigned) const {
    const int32_t given = length > 0 ? length : GetDefaultLength(sqlType);
    switch (sqlType) {
        case 0:
            return length;
        case SQL_CHAR:
        case SQL_WCHAR:
        case SQL_VARCHAR:
        case SQL_WVARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WLONGVARCHAR:
            return given;
        case SQL_BINARY:
        case SQL_VARBINARY:
            // Each byte shows as two hexadecimal digits.
            return 2 * given;
        case SQL_LONGVARBINARY:
            // Capped before doubling: 1073741823 still gives 2147483646, but one more would
            // overflow int32_t.
            return given > 1073741823 ? 2147483647 : 2 * given;
        case SQL_TINYINT:
            return isUnsigned ? 3 : 4;
        case SQL_SMALLINT:
            return isUnsigned ? 5 : 6;
        case SQL_INTEGER:
            return isUnsigned ? 10 : 11;
        case SQL_BIGINT:
            // Both kinds need 20: the largest unsigned value has 20 digits, the smallest signed
            // one 19 and a minus sign.
            return 20;
        case SQL_REAL:
            // ODBC's table says 14, but a real's shortest text that reads back as the same real
            // takes up to 15 characters ("-1.29366775E-27", "-0.000102665195").
            return static_cast<int32_t>(ShortestSingleTextLength);
        case SQL_FLOAT:
        case SQL_DOUBLE:
            // Fits the longest text with 17 significant digits, such as
            // "-2.2250738585072014E-308".
            return 24;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            // Sign and decimal point: precision 10 gives 12, and the default precision of 19 gives
            // 21.
            return length > 0 ? length + 2 : 21;
        default:
            return GetColumnSize(sqlType, length, scale, isUnsigned);
    }
}

// Works in 64 bits so that doubling a wide length can't overflow. Numerics and bigint count the
// bytes of their text form, the other numbers those of their binary form.
std::optional<int64_t> TODBCTypeInfos::GetOctetLength(int16_t sqlType, int32_t length) const {
    const int64_t given = length > 0 ? length : GetDefaultLength(sqlType);
    switch (sqlType) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return given;
        case SQL_WCHAR:
        case SQL_WVARCHAR:
            return 2 * given;
        case SQL_WLONGVARCHAR:
            // The longest wide text (1073741823 characters) reports the longest octet length.
            return given >= 1073741823 ? 2147483647 : 2 * given;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            return length > 0 ? int64_t{length} + 2 : 21;
        case SQL_INTEGER:
        case SQL_REAL:
            return 4;
        case SQL_SMALLINT:
            return 2;
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return 8;
        case SQL_TINYINT:
            return 1;
        case SQL_BIGINT:
            return 20;
        case SQL_DATE:
        case SQL_TIME:
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
            // The date and time structures each hold three 16-bit fields.
            return 6;
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP:
        case SQL_GUID:
            // A timestamp structure has six 16-bit fields and a 32-bit fraction, 12 + 4 bytes; a
            // GUID is 16 bytes as well.
            return 16;
        default:
            if (IsIntervalType(sqlType)) {
                return 34;
            }
            return std::nullopt;
    }
}

// 0 and no value differ: whole numbers have no fraction digits, while for character, binary or
// approximate types the notion doesn't apply. The scale is passed on unchecked.
std::optional<int32_t> TODBCTypeInfos::GetDecimalDigits(int16_t sqlType, int32_t scale) noexcept {
    switch (sqlType) {
        case SQL_NUMERIC:
        case SQL_DECIMAL:
        case SQL_TIME:
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIME:
        case SQL_TYPE_TIMESTAMP:
        case SQL_INTERVAL_SECOND:
        case SQL_INTERVAL_DAY_TO_SECOND:
        case SQL_INTERVAL_HOUR_TO_SECOND:
        case SQL_INTERVAL_MINUTE_TO_SECOND:
            return scale;
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_TINYINT:
        case SQL_BIGINT:
            return 0;
        default:
            return std::nullopt;
    }
}

// Tells in which base GetColumnSize counts a number's digits: 10 even for the floating-point
// types, whose 7 and 15 are decimal digits. Non-numeric types have no radix.
std::optional<int32_t> TODBCTypeInfos::GetNumPrecRadix(int16_t sqlType) noexcept {
    switch (sqlType) {
        case SQL_NUMERIC:
        case SQL_DECIMAL:
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_FLOAT:
        case SQL_REAL:
        case SQL_DOUBLE:
        case SQL_TINYINT:
        case SQL_BIGINT:
            return 10;
        case SQL_BIT:
            return 2;
        default:
            return std::nullopt;
    }
}

}  // namespace halvik
