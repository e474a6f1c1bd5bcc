#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "odbc/ODBC_TypeInfo.h"

namespace halvik {

// ASE's data types as SQLGetTypeInfo rows (43 after the placeholder), with ASE's default
// length 2000 and the long-text size for columns of no known type. DATA_TYPE is mapped for
// odbcVersion (ODBC 2: 9, 10, 11).
std::unique_ptr<TODBCTypeInfos> MakeASETypeInfos(int32_t odbcVersion);

// One row of an SQLColumns, SQLSpecialColumns or SQLProcedureColumns answer, the columns that
// FixTypeColumns reads and writes (NULL is empty).
struct TTypeColumnsRow {
    std::string TypeName;
    std::optional<int32_t> DataType;
    std::optional<int32_t> ColumnSize;
    std::optional<int32_t> BufferLength;
    std::optional<int32_t> SQLDataType;
    std::optional<int32_t> DatetimeSub;
    std::optional<int32_t> CharOctetLength;
    std::optional<int32_t> NumPrecRadix;
};

// Which optional columns the answer has (DATA_TYPE, COLUMN_SIZE and BUFFER_LENGTH it must).
struct TTypeColumnsLayout {
    bool HasSQLDataType = true;
    bool HasDatetimeSub = true;
    bool HasCharOctetLength = true;
    bool HasNumPrecRadix = true;
};

// The connection settings the rewrite follows.
struct TTypeColumnsSettings {
    int32_t StringTypes = 0;        // "String Types": 0 Default, 1 Ansi, 2 Unicode
    bool AllowFixedTypes = false;   // report char, unichar and binary as fixed-length types
    bool ClientCompatible = false;  // the client-compatibility flag: unsigned types widened
    int32_t OdbcVersion = 3;
};

// Rewrites the type columns of the server's answer rows to the ODBC conventions: date-time
// types split into SQL_DATA_TYPE 9 and a subcode, float as SQL_DOUBLE, fixed types as
// variable ones unless AllowFixedTypes (always for procedure columns), the string kinds of
// the String Types mode, wide sizes in characters, buffer and octet lengths by type.
void FixTypeColumns(std::span<TTypeColumnsRow> rows, const TTypeColumnsLayout& layout,
                    const TTypeColumnsSettings& settings, bool forProcedure, const TODBCTypeInfos& typeInfos);

}  // namespace halvik
