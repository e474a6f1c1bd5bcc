/*
 * Holds a constant catalogue of ASE types and turns it into type-info objects, and separately
 * rewrites the type columns of catalogue answers in place. The catalogue path copies each table
 * row, in table order, into a fresh object and hands it to the container. The rewrite path works
 * on local copies of type, size and length, passing them through steps that depend on each other:
 * date-time split, fixed to variable, string kind, lengths, then unsigned widening. Results are
 * stored only at the end of each row, where the container is asked for the octet length of the
 * final type and size.
 */
#include "odbc/ODBC_ASETypeInfo.h"

#include <sqlext.h>

#include <array>
#include <initializer_list>
#include <string_view>

#include "odbc/ODBC_Types.h"

namespace halvik {

namespace {

// NULL in the numeric columns of the table below.
constexpr int32_t N = INT32_MIN;

// Rows are filled by position, so the field order here must match the table's. The int16_t fields
// can't hold N, which makes them columns that always have a value.
struct TAseTypeRow {
    const char* TypeName;
    int16_t DataType;
    int32_t ColumnSize;
    const char* LiteralPrefix;  // nullptr: NULL
    const char* LiteralSuffix;
    const char* CreateParams;
    const char* LocalTypeName;
    uint16_t Code;  // 0: none
    int16_t Nullable, CaseSensitive, Searchable;
    // These are int32_t, wider than the values they carry, so that N fits. FixedPrecScale is the
    // exception: it is copied without the N test, so its rows must give a real 0 or 1.
    int32_t UnsignedAttribute, FixedPrecScale, AutoUniqueValue, MinimumScale, MaximumScale;
    int16_t SQLDataType;
    int32_t DatetimeSub, NumPrecRadix;
};

// The column type codes of described ASE columns (data types and the sub types the ASE
// descriptors report: 4096 identity, 8192 money, 16384 smallmoney, 101..105 nchar, nvarchar,
// bigtime, bigdatetime, smalldatetime).
constexpr std::array<TAseTypeRow, 43> AseTypes = {{
    {"xml", -152, 0, "N'", "'", nullptr, "xml", 0, 1, 1, 0, N, 0, N, N, N, -152, N, N},
    {"sql_variant", -150, 8000, nullptr, nullptr, nullptr, "sql_variant", 0, 1, 0, 2, N, 0, N, 0, 0, -150, N, 10},
    {"uniqueidentifier", -11, 36, "'", "'", nullptr, "uniqueidentifier", 0, 1, 0, 2, N, 0, N, N, N, -11, N, N},
    {"char", 1, 8000, "'", "'", "length", "char", 5, 1, 0, 3, N, 0, N, N, N, 1, N, N},
    {"varchar", 12, 8000, "'", "'", "max length", "varchar", 1, 1, 0, 3, N, 0, N, N, N, 12, N, N},
    {"text", -1, 2147483647, "'", "'", nullptr, "text", 32, 1, 0, 1, N, 0, N, N, N, -1, N, N},
    {"unichar", -8, 4000, "N'", "'", "length", "nchar", 6, 1, 0, 3, N, 0, N, N, N, -8, N, N},
    {"univarchar", -9, 4000, "N'", "'", "max length", "nvarchar", 3, 1, 0, 3, N, 0, N, N, N, -9, N, N},
    {"unitext", -10, 1073741823, "N'", "'", nullptr, "ntext", 33, 1, 0, 1, N, 0, N, N, N, -10, N, N},
    {"nchar", 1, 4000, "N'", "'", "length", "nchar", 101, 1, 0, 3, N, 0, N, N, N, -8, N, N},
    {"nvarchar", 12, 4000, "N'", "'", "max length", "nvarchar", 102, 1, 0, 3, N, 0, N, N, N, -9, N, N},
    {"ntext", -1, 1073741823, "N'", "'", nullptr, "ntext", 0, 1, 0, 1, N, 0, N, N, N, -10, N, N},
    {"sysname", -9, 1073741823, "N'", "'", nullptr, "sysname", 0, 0, 0, 3, N, 0, N, N, N, -9, N, N},
    {"bit", -7, 1, nullptr, nullptr, nullptr, "bit", 0, 1, 0, 2, N, 0, N, 0, 0, -7, N, 2},
    {"tinyint", -6, 3, nullptr, nullptr, nullptr, "tinyint", 0, 1, 0, 2, 1, 0, 0, 0, 0, -6, N, 10},
    {"tinyint identity", -6, 3, nullptr, nullptr, nullptr, "tinyint identity", 4096, 0, 0, 2, 1, 0, 1, 0, 0, -6, N,
     10},
    {"bigint", -5, 19, nullptr, nullptr, nullptr, "bigint", 10, 1, 0, 2, 0, 0, 0, 0, 0, -5, N, 10},
    {"bigint identity", -5, 19, nullptr, nullptr, nullptr, "bigint identity", 4096, 0, 0, 2, 0, 0, 1, 0, 0, -5, N, 10},
    // 2^64-1 has 20 digits.
    {"ubigint", -5, 20, nullptr, nullptr, nullptr, "ubigint", 14, 1, 0, 2, 1, 0, 0, 0, 0, -5, N, 10},
    {"image", -4, 2147483647, "0x", nullptr, nullptr, "image", 0, 1, 0, 0, N, 0, N, N, N, -4, N, N},
    {"varbinary", -3, 8000, "0x", nullptr, "max length", "varbinary", 0, 1, 0, 2, N, 0, N, N, N, -3, N, N},
    {"binary", -2, 8000, "0x", nullptr, "length", "binary", 27, 1, 0, 2, N, 0, N, N, N, -2, N, N},
    {"timestamp", -2, 8, "0x", nullptr, nullptr, "timestamp", 0, 0, 0, 2, N, 0, N, N, N, -2, N, N},
    {"numeric", 2, 38, nullptr, nullptr, "precision,scale", "numeric", 0, 1, 0, 2, 0, 0, 0, 0, 38, 2, N, 10},
    {"numeric() identity", 2, 38, nullptr, nullptr, "precision", "numeric() identity", 0, 0, 0, 2, 0, 0, 1, 0, 0, 2,
     N, 10},
    {"decimal", 3, 38, nullptr, nullptr, "precision,scale", "decimal", 0, 1, 0, 2, 0, 0, 0, 0, 38, 3, N, 10},
    {"money", 3, 19, "$", nullptr, nullptr, "money", 8192, 1, 0, 2, 0, 1, 0, 4, 4, 3, N, 10},
    {"smallmoney", 3, 10, "$", nullptr, nullptr, "smallmoney", 16384, 1, 0, 2, 0, 1, 0, 4, 4, 3, N, 10},
    {"decimal() identity", 3, 38, nullptr, nullptr, "precision", "decimal() identity", 4096, 0, 0, 2, 0, 0, 1, 0, 0, 3,
     N, 10},
    {"int", 4, 10, nullptr, nullptr, nullptr, "int", 9, 1, 0, 2, 0, 0, 0, 0, 0, 4, N, 10},
    {"int identity", 4, 10, nullptr, nullptr, nullptr, "int identity", 0, 0, 0, 2, 0, 0, 1, 0, 0, 4, N, 10},
    {"uint", 4, 10, nullptr, nullptr, nullptr, "uint", 13, 1, 0, 2, 1, 0, 0, 0, 0, 4, N, 10},
    {"smallint", 5, 5, nullptr, nullptr, nullptr, "smallint", 8, 1, 0, 2, 0, 0, 0, 0, 0, 5, N, 10},
    {"smallint identity", 5, 5, nullptr, nullptr, nullptr, "smallint identity", 0, 0, 0, 2, 0, 0, 1, 0, 0, 5, N, 10},
    {"usmallint", 5, 5, nullptr, nullptr, nullptr, "usmallint", 12, 1, 0, 2, 1, 0, 0, 0, 0, 5, N, 10},
    {"float", 8, 53, nullptr, nullptr, nullptr, "float", 0, 1, 0, 2, 0, 0, 0, N, N, 8, N, 2},
    {"real", 7, 24, nullptr, nullptr, nullptr, "real", 0, 1, 0, 2, 0, 0, 0, N, N, 7, N, 2},
    {"date", 91, 10, "'", "'", nullptr, "date", 0, 1, 0, 3, N, 0, N, N, 0, 9, 1, N},
    {"time", 92, 12, "'", "'", "scale", "time", 22, 1, 0, 3, N, 0, N, 3, 9, 9, 2, N},
    {"bigtime", 92, 15, "'", "'", "scale", "bigtime", 103, 1, 0, 3, N, 0, N, 3, 9, 9, 2, N},
    // bigdatetime leads the timestamp rows: it maps SQL_TYPE_TIMESTAMP's fraction most closely,
    // and applications (pyodbc) take the first row's size as the precision of every timestamp.
    {"bigdatetime", 93, 26, "'", "'", nullptr, "bigdatetime", 104, 1, 0, 3, N, 0, N, 3, 3, 9, 3, N},
    {"datetime", 93, 23, "'", "'", nullptr, "datetime", 0, 1, 0, 3, N, 0, N, 3, 3, 9, 3, N},
    {"smalldatetime", 93, 16, "'", "'", nullptr, "smalldatetime", 105, 1, 0, 3, N, 0, N, 0, 0, 9, 3, N},
}};

// Keeps NULL apart from an empty string: only nullptr becomes an empty optional.
std::optional<std::string> OptionalText(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// The test for N comes before the narrowing, because INT32_MIN cast to int16_t would be 0 and a
// NULL would read as a real zero. A 0 in the table stays a value.
template <class T>
std::optional<T> Number(int32_t value) {
    return value == N ? std::nullopt : std::optional<T>(static_cast<T>(value));
}

bool IsOneOf(int32_t value, std::initializer_list<int32_t> set) {
    for (int32_t candidate : set) {
        if (candidate == value) {
            return true;
        }
    }
    return false;
}

// Turns a byte size into two-byte characters, rounding down: 61 gives 30. Dividing as unsigned
// keeps a size of -1 large (2147483647), where signed division would give 0.
int32_t Halved(int32_t size) { return static_cast<int32_t>(static_cast<uint32_t>(size) / 2); }

}  // namespace

std::unique_ptr<TODBCTypeInfos> MakeASETypeInfos(int32_t odbcVersion) {
    auto infos = std::make_unique<TODBCTypeInfos>(odbcVersion, 2000, true);
    for (const TAseTypeRow& row : AseTypes) {
        // Made anew for each row, since it is moved from below and its DataTypes list must start
        // empty.
        TODBCTypeInfo info;
        info.TypeName = row.TypeName;
        info.DataType = row.DataType;
        info.ColumnSize = row.ColumnSize;
        info.LiteralPrefix = OptionalText(row.LiteralPrefix);
        info.LiteralSuffix = OptionalText(row.LiteralSuffix);
        info.CreateParams = OptionalText(row.CreateParams);
        info.Nullable = row.Nullable;
        info.CaseSensitive = row.CaseSensitive;
        info.Searchable = row.Searchable;
        info.UnsignedAttribute = Number<int16_t>(row.UnsignedAttribute);
        info.FixedPrecScale = static_cast<int16_t>(row.FixedPrecScale);
        info.AutoUniqueValue = Number<int16_t>(row.AutoUniqueValue);
        info.LocalTypeName = OptionalText(row.LocalTypeName);
        info.MinimumScale = Number<int16_t>(row.MinimumScale);
        info.MaximumScale = Number<int16_t>(row.MaximumScale);
        info.SQLDataType = row.SQLDataType;
        info.SQLDatetimeSub = Number<int16_t>(row.DatetimeSub);
        info.NumPrecRadix = Number<int32_t>(row.NumPrecRadix);
        // Rows with code 0 get an empty DataTypes list. Codes need not be unique: 4096 stands on
        // the tinyint, bigint and decimal identity rows.
        if (row.Code != 0) {
            info.DataTypes.push_back(row.Code);
        }
        infos->AddTypeInfo(std::move(info));
    }
    return infos;
}

// Run this once on each row: wide sizes are taken as bytes and left as characters, so a second
// pass would halve them again (60 to 30, then 15).
void FixTypeColumns(std::span<TTypeColumnsRow> rows, const TTypeColumnsLayout& layout,
                    const TTypeColumnsSettings& settings, bool forProcedure, const TODBCTypeInfos& typeInfos) {
    for (TTypeColumnsRow& row : rows) {
        // The mapped type may be an ODBC 2 or an ODBC 3 date-time code, which is why the tests
        // below name both. A NULL DATA_TYPE enters as 0.
        int32_t t = MapDateTimeType(static_cast<int16_t>(row.DataType.value_or(0)), settings.OdbcVersion);
        std::optional<int32_t> v;
        std::optional<int32_t> d;
        if (IsOneOf(t, {SQL_DATE, SQL_TYPE_DATE})) {
            v = SQL_DATETIME;
            d = SQL_CODE_DATE;
        } else if (IsOneOf(t, {SQL_TIME, SQL_TYPE_TIME})) {
            v = SQL_DATETIME;
            d = SQL_CODE_TIME;
        } else if (IsOneOf(t, {SQL_TIMESTAMP, SQL_TYPE_TIMESTAMP})) {
            v = SQL_DATETIME;
            d = SQL_CODE_TIMESTAMP;
        } else if (t == SQL_FLOAT) {
            // Both types change together, so a float is reported as SQL_DOUBLE in DATA_TYPE and
            // SQL_DATA_TYPE alike.
            t = SQL_DOUBLE;
            v = SQL_DOUBLE;
        } else if (layout.HasSQLDataType) {
            // The server's own value wins; the verbose type is derived from the concise one only
            // when that value is NULL.
            v = row.SQLDataType.has_value() ? *row.SQLDataType
                                            : SplitConciseType(static_cast<int16_t>(t)).VerboseType;
        } else {
            // Only a filler: without the SQL_DATA_TYPE column, v is not stored.
            v = 0;
        }
        // NULL sizes and lengths become 0 here and are written back as numbers, not as NULL.
        int32_t s = row.ColumnSize.value_or(0);
        int32_t l = row.BufferLength.value_or(0);
        std::optional<int32_t> radix = layout.HasNumPrecRadix ? row.NumPrecRadix : std::nullopt;

        // Keeps both type columns equal for types that are not date-times, replacing any
        // SQL_DATA_TYPE the server sent.
        const auto retype = [&](int32_t to) {
            t = to;
            v = to;
        };
        // Comes before the string kinds so that the two combine: with fixed types off and Ansi
        // strings, SQL_WCHAR becomes SQL_WVARCHAR here and SQL_VARCHAR below.
        if (!settings.AllowFixedTypes || forProcedure) {
            if (t == SQL_WCHAR) {
                retype(SQL_WVARCHAR);
            } else if (t == SQL_BINARY) {
                retype(SQL_VARBINARY);
            } else if (t == SQL_CHAR) {
                retype(SQL_VARCHAR);
            }
        }
        if (settings.StringTypes == 1) {
            if (t == SQL_WLONGVARCHAR) {
                retype(SQL_LONGVARCHAR);
            } else if (t == SQL_WVARCHAR || t == SQL_WCHAR) {
                // The target is chosen from the old t before retype changes it.
                retype(t == SQL_WVARCHAR ? SQL_VARCHAR : SQL_CHAR);
                // The wide size arrives in bytes and one-byte characters need half: 60 becomes
                // size 30 and length 30. The wide branch below no longer applies to the new type.
                s = Halved(s);
                l = s;
            }
        } else if (settings.StringTypes == 2) {
            if (t == SQL_LONGVARCHAR) {
                // The size is not doubled for long text, so 2147483647 ends as length 2147483647
                // and size 1073741823.
                retype(SQL_WLONGVARCHAR);
            } else if (t == SQL_CHAR || t == SQL_VARCHAR) {
                retype(t == SQL_CHAR ? SQL_WCHAR : SQL_WVARCHAR);
                // Brings the size to bytes, as the wide branch below expects: varchar(30) becomes
                // 60 here, then length 60 and size 30.
                s *= 2;
            }
        }
        if (t == SQL_DECIMAL) {
            // Leaves room for a sign and a decimal point: precision 38 gives 40. SQL_NUMERIC keeps
            // the server's length.
            l = s + 2;
        } else if (IsOneOf(t, {SQL_DATE, SQL_TYPE_DATE})) {
            l = 10;
            radix.reset();
        } else if (IsOneOf(t, {SQL_TIME, SQL_TYPE_TIME})) {
            l = 8;
            radix.reset();
        } else if (IsOneOf(t, {SQL_TIMESTAMP, SQL_TYPE_TIMESTAMP})) {
            l = 16;
            // Raises short sizes only: 16 becomes 19, while 26 stays.
            s = s < 19 ? 19 : s;
            radix.reset();
        } else if (t >= SQL_WLONGVARCHAR && t <= SQL_WCHAR) {
            // The length must take the byte count before the size is halved to characters.
            l = s;
            s = Halved(s);
        }
        // Unsigned smallint and int are SQL_INTEGER and SQL_BIGINT, as a result describes them
        // (GetSQLType), keeping their own digits; the client-compatibility flag reads them (and
        // unsigned bigint) as the signed types' values.
        if (t == SQL_SMALLINT && row.TypeName == "usmallint") {
            // The chain runs one branch a row, so a usmallint that has just become SQL_INTEGER is
            // not looked at again. Without the flag it keeps its own size, such as 5.
            retype(SQL_INTEGER);
            s = settings.ClientCompatible ? 10 : s;
            l = 4;
        } else if (t == SQL_INTEGER && row.TypeName == "uint") {
            retype(SQL_BIGINT);
            s = settings.ClientCompatible ? 19 : s;
            l = 8;
        } else if (t == SQL_BIGINT && row.TypeName == "ubigint" && settings.ClientCompatible) {
            // The type is already SQL_BIGINT, so only size and length change; without the flag the
            // server's values stay.
            s = 19;
            l = 8;
        }
        row.DataType = t;
        if (layout.HasSQLDataType) {
            row.SQLDataType = v;
        }
        if (layout.HasDatetimeSub) {
            // Empty for anything but a date-time, which clears a subcode the server may have sent.
            row.DatetimeSub = d;
        }
        row.ColumnSize = s;
        row.BufferLength = l;
        if (layout.HasCharOctetLength) {
            // Needs the final type and size, so it follows every step above. The 64-bit count is
            // capped at INT32_MAX to fit the column.
            const std::optional<int64_t> octets = typeInfos.GetOctetLength(static_cast<int16_t>(t), s);
            row.CharOctetLength =
                octets ? std::optional<int32_t>(static_cast<int32_t>(std::min<int64_t>(*octets, INT32_MAX)))
                       : std::nullopt;
        }
        if (layout.HasNumPrecRadix) {
            // The server's radix, except for date-times, where it was reset to NULL.
            row.NumPrecRadix = radix;
        }
    }
}

}  // namespace halvik
