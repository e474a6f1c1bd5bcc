#pragma once

// Parameter values converted from what the application's buffer holds to the SQL type the
// application declared for the parameter (SQLBindParameter or the IPD), as ODBC's model has
// it: the driver converts the buffer from its C type to the declared SQL type, and the value
// travels as that type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/DataTypes.h"
#include "odbc/ODBC_Errors.h"

namespace halvik {

// What a declared SQL type asks of a parameter's value.
enum class TDeclaredKind : uint8_t {
    dkOther,      // GUID, interval, ...: the value goes as the buffer gives it
    dkCharacter,  // SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR and the W forms: a number goes as its text
    dkNumeric,    // SQL_NUMERIC, SQL_DECIMAL: NUMERIC of the declared precision and scale
    dkInteger,    // SQL_TINYINT, SQL_SMALLINT, SQL_INTEGER, SQL_BIGINT
    dkDouble,     // SQL_DOUBLE, SQL_FLOAT
    dkReal,       // SQL_REAL
    dkBit,        // SQL_BIT
    dkDate,       // SQL_TYPE_DATE, SQL_DATE
    dkTime,       // SQL_TYPE_TIME, SQL_TIME
    dkTimeStamp,  // SQL_TYPE_TIMESTAMP, SQL_TIMESTAMP
    dkBinary,     // SQL_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY
};
TDeclaredKind DeclaredKindOf(int16_t sqlType) noexcept;

// Characters of UTF-8 text, as a declared column size counts them.
size_t CharacterCount(std::string_view text) noexcept;

// A value as the application's buffer holds it.
struct TCValue {
    enum class TKind : uint8_t { Text, Signed, Unsigned, Double, Decimal, Date, Time, TimeStamp, Bytes };
    TKind Kind = TKind::Text;
    std::string Text;  // Text, Decimal (digits with a '.'), Bytes
    int64_t Signed = 0;
    uint64_t Unsigned = 0;
    double Double = 0;
    bool Single = false;  // Double holds a SQL_C_FLOAT: its text is the float's shortest
    TSQLTimeStamp Stamp{};  // Date, Time, TimeStamp
};

// The declared type's value of `source`: 01S07 for dropped fraction digits (the value is
// sent), 22018 for text that is no number, date or hexadecimal byte string of the type, 22003
// for a number out of the type's range, 22008 for a literal of a day or time that does not
// exist (22007 for such a date, time or timestamp structure), 07006 for a source the type
// cannot take. `sqlType` picks the integer width; `columnSize` and `decimalDigits`
// give a numeric's precision and scale. A character type takes text and bytes as they are, a
// number as its shortest text and a timestamp as its literal; 22001 where that is longer than
// the declared size of CHAR, VARCHAR, WCHAR or WVARCHAR, or bytes longer than that of BINARY or
// VARBINARY (0: not declared), and for a bit between 0 and 2 other than 1.
TSQLState ToDeclaredType(const TCValue& source, int16_t sqlType, uint64_t columnSize, int16_t decimalDigits,
                         TVariant& value, TDataType& dataType);

}  // namespace halvik
