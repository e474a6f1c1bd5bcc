#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvik {

// One SQLGetTypeInfo row. A field that may be NULL is an optional; DataType is stored mapped
// for the ODBC version of the environment (91..93 or 9..11).
struct TODBCTypeInfo {
    std::string TypeName;
    int16_t DataType = 0;
    std::optional<int32_t> ColumnSize;
    std::optional<std::string> LiteralPrefix;
    std::optional<std::string> LiteralSuffix;
    std::optional<std::string> CreateParams;
    int16_t Nullable = 1;
    int16_t CaseSensitive = 0;
    int16_t Searchable = 0;
    std::optional<int16_t> UnsignedAttribute;
    int16_t FixedPrecScale = 0;
    std::optional<int16_t> AutoUniqueValue;
    std::optional<std::string> LocalTypeName;
    std::optional<int16_t> MinimumScale;
    std::optional<int16_t> MaximumScale;
    int16_t SQLDataType = 0;
    std::optional<int16_t> SQLDatetimeSub;
    std::optional<int32_t> NumPrecRadix;
    std::optional<int32_t> IntervalPrecision;
    // The column type codes (as the descriptors report a described column's sub type) that
    // this row describes.
    std::vector<uint16_t> DataTypes;
};

// The server's data types as SQLGetTypeInfo rows, and the ODBC size rules of SQL types.
// Index 0 is the placeholder "UNKNOWN"; a server's rows follow (MakeASETypeInfos). Filled
// once when a connection is made, read-only afterwards (any thread).
class TODBCTypeInfos {
public:
    // defaultVarCharLength: the length of a character or binary type given without one (the
    // generic 0, ASE 2000); unknownTypeIsLong: a column of no known type has the long-text
    // column size (ASE) rather than 0.
    TODBCTypeInfos(int32_t odbcVersion, int32_t defaultVarCharLength = 0, bool unknownTypeIsLong = false);

    // Appends a row; DataType is mapped for the ODBC version (SQLDataType is not).
    void AddTypeInfo(TODBCTypeInfo row);

    const std::vector<TODBCTypeInfo>& Rows() const noexcept { return FRows; }
    int32_t OdbcVersion() const noexcept { return FOdbcVersion; }

    // The rows SQLGetTypeInfo answers for sqlType (0: all), in table order, without the
    // placeholder. sqlType is compared with the stored (mapped) DataType.
    std::vector<const TODBCTypeInfo*> Select(int16_t sqlType) const;

    // The row describing a column or parameter of sqlType whose column type code is dataType:
    // a row of sqlType listing the code, else the first row of sqlType, else a row of another
    // type listing the code, else 0 (the placeholder). A row without codes of DataType 0 matches by
    // its ColumnSize equal to length.
    size_t FindTypeInfoIndex(int16_t sqlType, uint16_t dataType, int64_t length) const;

    // The default length of a character, binary or long type (others: 0).
    int32_t GetDefaultLength(int16_t sqlType) const;

    // SQL_DESC_LENGTH / COLUMN_SIZE of a type; negative results are left to the caller.
    int32_t GetColumnSize(int16_t sqlType, int32_t length, int16_t scale, bool isUnsigned) const;
    int32_t GetDisplaySize(int16_t sqlType, int32_t length, int16_t scale, bool isUnsigned) const;
    int32_t GetDefaultColumnSize(int16_t sqlType) const { return GetColumnSize(sqlType, 0, 0, true); }
    std::optional<int64_t> GetOctetLength(int16_t sqlType, int32_t length) const;
    static std::optional<int32_t> GetDecimalDigits(int16_t sqlType, int32_t scale) noexcept;
    static std::optional<int32_t> GetNumPrecRadix(int16_t sqlType) noexcept;

private:
    std::vector<TODBCTypeInfo> FRows;
    int32_t FOdbcVersion;
    int32_t FDefaultVarCharLength;
    bool FUnknownTypeIsLong;
};

}  // namespace halvik
