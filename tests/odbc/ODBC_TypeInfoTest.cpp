// SQLGetTypeInfo's rows of ASE compared field by field with the documented table in an ODBC 3
// and an ODBC 2 view, the type-size rules, the row a described column finds, and the type
// columns of catalog answers rewritten by FixTypeColumns.

#include <gtest/gtest.h>
#include <sqlext.h>

#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "odbc/ODBC_ASETypeInfo.h"
#include "odbc/ODBC_TypeInfo.h"

namespace halvik {
namespace {

// Names, sizes and literals; "none" or a column type code last. ubigint's COLUMN_SIZE is 20:
// 2^64-1 has 20 digits.
const char* const kNameRows[] = {
    R"(| 1 | "xml" | -152 | 0 | "N'" | "'" | NULL | "xml" | none |)",
    R"(| 2 | "sql_variant" | -150 | 8000 | NULL | NULL | NULL | "sql_variant" | none |)",
    R"(| 3 | "uniqueidentifier" | -11 | 36 | "'" | "'" | NULL | "uniqueidentifier" | none |)",
    R"(| 4 | "char" | 1 | 8000 | "'" | "'" | "length" | "char" | 5 |)",
    R"(| 5 | "varchar" | 12 | 8000 | "'" | "'" | "max length" | "varchar" | 1 |)",
    R"(| 6 | "text" | -1 | 2147483647 | "'" | "'" | NULL | "text" | 32 |)",
    R"(| 7 | "unichar" | -8 | 4000 | "N'" | "'" | "length" | "nchar" | 6 |)",
    R"(| 8 | "univarchar" | -9 | 4000 | "N'" | "'" | "max length" | "nvarchar" | 3 |)",
    R"(| 9 | "unitext" | -10 | 1073741823 | "N'" | "'" | NULL | "ntext" | 33 |)",
    R"(| 10 | "nchar" | 1 | 4000 | "N'" | "'" | "length" | "nchar" | 101 |)",
    R"(| 11 | "nvarchar" | 12 | 4000 | "N'" | "'" | "max length" | "nvarchar" | 102 |)",
    R"(| 12 | "ntext" | -1 | 1073741823 | "N'" | "'" | NULL | "ntext" | none |)",
    R"(| 13 | "sysname" | -9 | 1073741823 | "N'" | "'" | NULL | "sysname" | none |)",
    R"(| 14 | "bit" | -7 | 1 | NULL | NULL | NULL | "bit" | none |)",
    R"(| 15 | "tinyint" | -6 | 3 | NULL | NULL | NULL | "tinyint" | none |)",
    R"(| 16 | "tinyint identity" | -6 | 3 | NULL | NULL | NULL | "tinyint identity" | 4096 |)",
    R"(| 17 | "bigint" | -5 | 19 | NULL | NULL | NULL | "bigint" | 10 |)",
    R"(| 18 | "bigint identity" | -5 | 19 | NULL | NULL | NULL | "bigint identity" | 4096 |)",
    R"(| 19 | "ubigint" | -5 | 20 | NULL | NULL | NULL | "ubigint" | 14 |)",
    R"(| 20 | "image" | -4 | 2147483647 | "0x" | NULL | NULL | "image" | none |)",
    R"(| 21 | "varbinary" | -3 | 8000 | "0x" | NULL | "max length" | "varbinary" | none |)",
    R"(| 22 | "binary" | -2 | 8000 | "0x" | NULL | "length" | "binary" | 27 |)",
    R"(| 23 | "timestamp" | -2 | 8 | "0x" | NULL | NULL | "timestamp" | none |)",
    R"(| 24 | "numeric" | 2 | 38 | NULL | NULL | "precision,scale" | "numeric" | none |)",
    R"(| 25 | "numeric() identity" | 2 | 38 | NULL | NULL | "precision" | "numeric() identity" | none |)",
    R"(| 26 | "decimal" | 3 | 38 | NULL | NULL | "precision,scale" | "decimal" | none |)",
    R"(| 27 | "money" | 3 | 19 | "$" | NULL | NULL | "money" | 8192 |)",
    R"(| 28 | "smallmoney" | 3 | 10 | "$" | NULL | NULL | "smallmoney" | 16384 |)",
    R"(| 29 | "decimal() identity" | 3 | 38 | NULL | NULL | "precision" | "decimal() identity" | 4096 |)",
    R"(| 30 | "int" | 4 | 10 | NULL | NULL | NULL | "int" | 9 |)",
    R"(| 31 | "int identity" | 4 | 10 | NULL | NULL | NULL | "int identity" | none |)",
    R"(| 32 | "uint" | 4 | 10 | NULL | NULL | NULL | "uint" | 13 |)",
    R"(| 33 | "smallint" | 5 | 5 | NULL | NULL | NULL | "smallint" | 8 |)",
    R"(| 34 | "smallint identity" | 5 | 5 | NULL | NULL | NULL | "smallint identity" | none |)",
    R"(| 35 | "usmallint" | 5 | 5 | NULL | NULL | NULL | "usmallint" | 12 |)",
    R"(| 36 | "float" | 8 | 53 | NULL | NULL | NULL | "float" | none |)",
    R"(| 37 | "real" | 7 | 24 | NULL | NULL | NULL | "real" | none |)",
    R"(| 38 | "date" | 91 | 10 | "'" | "'" | NULL | "date" | none |)",
    R"(| 39 | "time" | 92 | 12 | "'" | "'" | "scale" | "time" | 22 |)",
    R"(| 40 | "bigtime" | 92 | 15 | "'" | "'" | "scale" | "bigtime" | 103 |)",
    R"(| 41 | "datetime" | 93 | 23 | "'" | "'" | NULL | "datetime" | none |)",
    R"(| 42 | "smalldatetime" | 93 | 16 | "'" | "'" | NULL | "smalldatetime" | 105 |)",
    R"(| 43 | "bigdatetime" | 93 | 26 | "'" | "'" | NULL | "bigdatetime" | 104 |)",
};

// NULLABLE, CASE_SENSITIVE, SEARCHABLE, UNSIGNED_ATTRIBUTE, FIXED_PREC_SCALE, AUTO_UNIQUE_VALUE,
// MINIMUM_SCALE, MAXIMUM_SCALE, SQL_DATA_TYPE, SQL_DATETIME_SUB, NUM_PREC_RADIX.
const char* const kAttributeRows[] = {
    R"(| 1 | 1 | 1 | 0 | NULL | 0 | NULL | NULL | NULL | -152 | NULL | NULL |)",
    R"(| 2 | 1 | 0 | 2 | NULL | 0 | NULL | 0 | 0 | -150 | NULL | 10 |)",
    R"(| 3 | 1 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -11 | NULL | NULL |)",
    R"(| 4 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | 1 | NULL | NULL |)",
    R"(| 5 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | 12 | NULL | NULL |)",
    R"(| 6 | 1 | 0 | 1 | NULL | 0 | NULL | NULL | NULL | -1 | NULL | NULL |)",
    R"(| 7 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -8 | NULL | NULL |)",
    R"(| 8 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -9 | NULL | NULL |)",
    R"(| 9 | 1 | 0 | 1 | NULL | 0 | NULL | NULL | NULL | -10 | NULL | NULL |)",
    R"(| 10 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -8 | NULL | NULL |)",
    R"(| 11 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -9 | NULL | NULL |)",
    R"(| 12 | 1 | 0 | 1 | NULL | 0 | NULL | NULL | NULL | -10 | NULL | NULL |)",
    R"(| 13 | 0 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -9 | NULL | NULL |)",
    R"(| 14 | 1 | 0 | 2 | NULL | 0 | NULL | 0 | 0 | -7 | NULL | 2 |)",
    R"(| 15 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | -6 | NULL | 10 |)",
    R"(| 16 | 0 | 0 | 2 | 1 | 0 | 1 | 0 | 0 | -6 | NULL | 10 |)",
    R"(| 17 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 0 | -5 | NULL | 10 |)",
    R"(| 18 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | -5 | NULL | 10 |)",
    R"(| 19 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | -5 | NULL | 10 |)",
    R"(| 20 | 1 | 0 | 0 | NULL | 0 | NULL | NULL | NULL | -4 | NULL | NULL |)",
    R"(| 21 | 1 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -3 | NULL | NULL |)",
    R"(| 22 | 1 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -2 | NULL | NULL |)",
    R"(| 23 | 0 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -2 | NULL | NULL |)",
    R"(| 24 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 38 | 2 | NULL | 10 |)",
    R"(| 25 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 2 | NULL | 10 |)",
    R"(| 26 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 38 | 3 | NULL | 10 |)",
    R"(| 27 | 1 | 0 | 2 | 0 | 1 | 0 | 4 | 4 | 3 | NULL | 10 |)",
    R"(| 28 | 1 | 0 | 2 | 0 | 1 | 0 | 4 | 4 | 3 | NULL | 10 |)",
    R"(| 29 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 3 | NULL | 10 |)",
    R"(| 30 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 0 | 4 | NULL | 10 |)",
    R"(| 31 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 4 | NULL | 10 |)",
    R"(| 32 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | 4 | NULL | 10 |)",
    R"(| 33 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 0 | 5 | NULL | 10 |)",
    R"(| 34 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 5 | NULL | 10 |)",
    R"(| 35 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | 5 | NULL | 10 |)",
    R"(| 36 | 1 | 0 | 2 | 0 | 0 | 0 | NULL | NULL | 8 | NULL | 2 |)",
    R"(| 37 | 1 | 0 | 2 | 0 | 0 | 0 | NULL | NULL | 7 | NULL | 2 |)",
    R"(| 38 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | 0 | 9 | 1 | NULL |)",
    R"(| 39 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 9 | 9 | 2 | NULL |)",
    R"(| 40 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 9 | 9 | 2 | NULL |)",
    R"(| 41 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 3 | 9 | 3 | NULL |)",
    R"(| 42 | 1 | 0 | 3 | NULL | 0 | NULL | 0 | 0 | 9 | 3 | NULL |)",
    R"(| 43 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 3 | 9 | 3 | NULL |)",
};

// The cells of a "| a | b |" row, without the row number.
std::vector<std::string> Cells(const char* row) {
    std::vector<std::string> cells;
    std::stringstream stream(row);
    std::string cell;
    std::getline(stream, cell, '|');  // before the first bar
    while (std::getline(stream, cell, '|')) {
        const size_t first = cell.find_first_not_of(' ');
        const size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    if (!cells.empty() && cells.back().empty()) {
        cells.pop_back();
    }
    cells.erase(cells.begin());
    return cells;
}

std::string Show(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "NULL";
}

template <class T>
std::string Show(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "NULL";
}

std::string Show(int value) { return std::to_string(value); }

int16_t MappedForVersion(int16_t type, int32_t version) {
    if (version == 2 && type >= 91 && type <= 93) {
        return static_cast<int16_t>(type - 82);
    }
    return type;
}

class AseTypeInfoRows : public testing::TestWithParam<int32_t> {};

TEST_P(AseTypeInfoRows, EveryFieldOfEveryRow) {
    const int32_t version = GetParam();
    const auto infos = MakeASETypeInfos(version);
    const auto rows = infos->Select(SQL_ALL_TYPES);
    ASSERT_EQ(rows.size(), 43u);
    EXPECT_EQ(infos->Rows()[0].TypeName, "UNKNOWN");
    for (size_t i = 0; i < rows.size(); ++i) {
        const TODBCTypeInfo& row = *rows[i];
        const std::vector<std::string> names = Cells(kNameRows[i]);
        const std::vector<std::string> attributes = Cells(kAttributeRows[i]);
        ASSERT_EQ(names.size(), 8u);
        ASSERT_EQ(attributes.size(), 11u);
        SCOPED_TRACE(names[0]);
        EXPECT_EQ("\"" + row.TypeName + "\"", names[0]);
        EXPECT_EQ(row.DataType, MappedForVersion(static_cast<int16_t>(std::stoi(names[1])), version));
        EXPECT_EQ(Show(row.ColumnSize), names[2]);
        EXPECT_EQ(Show(row.LiteralPrefix), names[3]);
        EXPECT_EQ(Show(row.LiteralSuffix), names[4]);
        EXPECT_EQ(Show(row.CreateParams), names[5]);
        EXPECT_EQ(Show(row.LocalTypeName), names[6]);
        EXPECT_EQ(row.DataTypes.empty() ? "none" : std::to_string(row.DataTypes.at(0)), names[7]);
        EXPECT_LE(row.DataTypes.size(), 1u);
        EXPECT_EQ(Show(row.Nullable), attributes[0]);
        EXPECT_EQ(Show(row.CaseSensitive), attributes[1]);
        EXPECT_EQ(Show(row.Searchable), attributes[2]);
        EXPECT_EQ(Show(row.UnsignedAttribute), attributes[3]);
        EXPECT_EQ(Show(row.FixedPrecScale), attributes[4]);
        EXPECT_EQ(Show(row.AutoUniqueValue), attributes[5]);
        EXPECT_EQ(Show(row.MinimumScale), attributes[6]);
        EXPECT_EQ(Show(row.MaximumScale), attributes[7]);
        EXPECT_EQ(Show(row.SQLDataType), attributes[8]);  // not mapped: 9 in both views
        EXPECT_EQ(Show(row.SQLDatetimeSub), attributes[9]);
        EXPECT_EQ(Show(row.NumPrecRadix), attributes[10]);
        EXPECT_EQ(row.IntervalPrecision, std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(OdbcVersions, AseTypeInfoRows, testing::Values(3, 2),
                         [](const auto& info) { return "Odbc" + std::to_string(info.param); });

std::vector<std::string> SelectedNames(const TODBCTypeInfos& infos, int16_t type) {
    std::vector<std::string> names;
    for (const TODBCTypeInfo* row : infos.Select(type)) {
        names.push_back(row->TypeName);
    }
    return names;
}

TEST(AseTypeInfo, SingleTypesInTableOrder) {
    using Names = std::vector<std::string>;
    const auto odbc3 = MakeASETypeInfos(3);
    const auto odbc2 = MakeASETypeInfos(2);
    EXPECT_EQ(SelectedNames(*odbc3, SQL_CHAR), (Names{"char", "nchar"}));
    EXPECT_EQ(SelectedNames(*odbc3, SQL_TYPE_TIME), (Names{"time", "bigtime"}));
    for (const TODBCTypeInfo* row : odbc3->Select(SQL_TYPE_TIME)) {
        EXPECT_EQ(row->SQLDataType, 9);
        EXPECT_EQ(row->SQLDatetimeSub, 2);
    }
    EXPECT_EQ(SelectedNames(*odbc3, SQL_TYPE_TIMESTAMP), (Names{"datetime", "smalldatetime", "bigdatetime"}));
    EXPECT_TRUE(SelectedNames(*odbc3, SQL_TIMESTAMP).empty());
    EXPECT_EQ(SelectedNames(*odbc2, SQL_TIMESTAMP), (Names{"datetime", "smalldatetime", "bigdatetime"}));
    EXPECT_TRUE(SelectedNames(*odbc2, SQL_TYPE_TIMESTAMP).empty());
    EXPECT_EQ(SelectedNames(*odbc2, SQL_DATE), (Names{"date"}));
    EXPECT_EQ(SelectedNames(*odbc3, SQL_BIGINT), (Names{"bigint", "bigint identity", "ubigint"}));
    EXPECT_EQ(SelectedNames(*odbc3, SQL_NUMERIC), (Names{"numeric", "numeric() identity"}));
    EXPECT_TRUE(SelectedNames(*odbc3, SQL_INTERVAL_DAY).empty());
    const auto all = SelectedNames(*odbc3, SQL_ALL_TYPES);
    EXPECT_EQ(all.front(), "xml");
    EXPECT_EQ(all.back(), "bigdatetime");
}

TEST(AseTypeInfo, DescribedColumnsFindTheirRow) {
    const auto infos = MakeASETypeInfos(3);
    const auto name = [&](int16_t sqlType, uint16_t code) {
        return infos->Rows().at(infos->FindTypeInfoIndex(sqlType, code, 0)).TypeName;
    };
    EXPECT_EQ(name(SQL_VARCHAR, 1), "varchar");
    EXPECT_EQ(name(SQL_CHAR, 5), "char");
    EXPECT_EQ(name(SQL_CHAR, 101), "nchar");
    EXPECT_EQ(name(SQL_BIGINT, 14), "ubigint");
    // The identity code is listed by "tinyint identity" only: other types keep their own rows.
    EXPECT_EQ(name(SQL_INTEGER, 4096), "int");
    EXPECT_EQ(name(SQL_TINYINT, 4096), "tinyint identity");
    EXPECT_EQ(name(SQL_DECIMAL, 8192), "money");
    EXPECT_EQ(name(SQL_DECIMAL, 16384), "smallmoney");
    EXPECT_EQ(name(SQL_DECIMAL, 0), "decimal");  // first row of the type
    EXPECT_EQ(name(SQL_TYPE_TIMESTAMP, 104), "bigdatetime");
    EXPECT_EQ(name(SQL_DOUBLE, 9), "float");
    EXPECT_EQ(name(SQL_INTERVAL_DAY, 9), "int");  // no row of the type: the one listing the code
    EXPECT_EQ(infos->FindTypeInfoIndex(SQL_INTERVAL_DAY, 999, 0), 0u);  // the placeholder
}

// ---------------------------------------------------------------------------------------------
// Size rules.

struct SizeCase {
    const char* name;
    int16_t type;
    int32_t length;
    int16_t scale;
    bool isUnsigned;
    int32_t columnSize, displaySize;
    std::optional<int64_t> octetLength;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

const SizeCase kSizeCases[] = {
    {"TimeScale3", SQL_TYPE_TIME, 0, 3, false, 12, 12, 6},
    {"TimeScale0", SQL_TYPE_TIME, 0, 0, false, 8, 8, 6},
    {"TimestampScale6", SQL_TYPE_TIMESTAMP, 0, 6, false, 26, 26, 16},
    {"TimestampScale0", SQL_TIMESTAMP, 0, 0, false, 19, 19, 16},
    {"VarBinary10", SQL_VARBINARY, 10, 0, false, 10, 20, 10},
    {"VarBinaryNoLength", SQL_VARBINARY, 0, 0, false, 2000, 4000, 2000},
    {"WVarChar50", SQL_WVARCHAR, 50, 0, false, 50, 50, 100},
    {"WLongVarCharNoLength", SQL_WLONGVARCHAR, 0, 0, false, 1073741823, 1073741823, 2147483647},
    {"LongVarBinaryNoLength", SQL_LONGVARBINARY, 0, 0, false, 2147483647, 2147483647, 2147483647},
    {"UnsignedBigInt", SQL_BIGINT, 8, 0, true, 20, 20, 20},
    {"SignedBigInt", SQL_BIGINT, 8, 0, false, 19, 20, 20},
    {"UnsignedTinyInt", SQL_TINYINT, 1, 0, true, 3, 3, 1},
    {"SignedTinyInt", SQL_TINYINT, 1, 0, false, 3, 4, 1},
    {"SignedSmallInt", SQL_SMALLINT, 2, 0, false, 5, 6, 2},
    {"SignedInteger", SQL_INTEGER, 4, 0, false, 10, 11, 4},
    {"Numeric38", SQL_NUMERIC, 38, 10, false, 38, 40, 40},
    {"NumericNoLength", SQL_DECIMAL, 0, 0, false, 19, 21, 21},
    {"Real", SQL_REAL, 4, 0, false, 7, 14, 4},
    {"Double", SQL_DOUBLE, 8, 0, false, 15, 24, 8},
    {"Bit", SQL_BIT, 1, 0, false, 1, 1, std::nullopt},
    {"Guid", SQL_GUID, 16, 0, false, 36, 36, 16},
    {"Date", SQL_TYPE_DATE, 0, 0, false, 10, 10, 6},
    {"IntervalDayToSecond", SQL_INTERVAL_DAY_TO_SECOND, 0, 3, false, 19, 19, 34},
    {"IntervalMinuteToSecond", SQL_INTERVAL_MINUTE_TO_SECOND, 0, 0, false, 9, 9, 34},
    {"UnknownTypeIsLong", 0, 0, 0, false, 2147483647, 0, std::nullopt},
    {"UnknownTypeWithLength", 0, 7, 0, false, 7, 7, std::nullopt},
};

class AseSizeRules : public testing::TestWithParam<SizeCase> {};

TEST_P(AseSizeRules, SizesOfAType) {
    const SizeCase& c = GetParam();
    const auto infos = MakeASETypeInfos(3);
    EXPECT_EQ(infos->GetColumnSize(c.type, c.length, c.scale, c.isUnsigned), c.columnSize);
    EXPECT_EQ(infos->GetDisplaySize(c.type, c.length, c.scale, c.isUnsigned), c.displaySize);
    EXPECT_EQ(infos->GetOctetLength(c.type, c.length), c.octetLength);
}

INSTANTIATE_TEST_SUITE_P(TypeSizes, AseSizeRules, testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GenericSizeRules, NoDefaultLengths) {
    const TODBCTypeInfos generic(3);
    EXPECT_EQ(generic.GetColumnSize(SQL_VARCHAR, 0, 0, false), 0);
    EXPECT_EQ(generic.GetColumnSize(0, 0, 0, false), 0);
    EXPECT_EQ(generic.GetColumnSize(SQL_LONGVARCHAR, 0, 0, false), 2147483647);
    EXPECT_EQ(generic.Rows().at(0).ColumnSize, 0);
    EXPECT_EQ(TODBCTypeInfos::GetDecimalDigits(SQL_NUMERIC, 4), 4);
    EXPECT_EQ(TODBCTypeInfos::GetDecimalDigits(SQL_BIGINT, 4), 0);
    EXPECT_EQ(TODBCTypeInfos::GetDecimalDigits(SQL_TYPE_TIME, 3), 3);
    EXPECT_EQ(TODBCTypeInfos::GetDecimalDigits(SQL_VARCHAR, 3), std::nullopt);
    EXPECT_EQ(TODBCTypeInfos::GetNumPrecRadix(SQL_BIT), 2);
    EXPECT_EQ(TODBCTypeInfos::GetNumPrecRadix(SQL_DOUBLE), 10);
    EXPECT_EQ(TODBCTypeInfos::GetNumPrecRadix(SQL_CHAR), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// FixTypeColumns: one server row in, one row out, by String Types mode, AllowFixedTypes and
// whether the answer is SQLProcedureColumns'.

struct FixCase {
    const char* name;
    int32_t stringTypes;  // 0 Default, 1 Ansi, 2 Unicode
    bool allowFixed;
    bool forProcedure;
    TTypeColumnsRow in;
    TTypeColumnsRow out;
    bool clientCompatible = false;
    int32_t odbcVersion = 3;
};

void PrintTo(const FixCase& c, std::ostream* os) { *os << c.name; }

constexpr std::nullopt_t Null = std::nullopt;

// In: TypeName, DATA_TYPE, COLUMN_SIZE, BUFFER_LENGTH, SQL_DATA_TYPE, SQL_DATETIME_SUB,
// CHAR_OCTET_LENGTH, NUM_PREC_RADIX.
const FixCase kFixCases[] = {
    {"CharAsVarCharWithoutFixedTypes", 0, false, false, {"char", 1, 10, 10, 1, Null, 10, Null},
     {"char", 12, 10, 10, 12, Null, 10, Null}},
    {"CharKeptWithFixedTypes", 0, true, false, {"char", 1, 10, 10, 1, Null, 10, Null},
     {"char", 1, 10, 10, 1, Null, 10, Null}},
    {"ProcedureCharAlwaysVarChar", 0, true, true, {"char", 1, 10, 10, 1, Null, 10, Null},
     {"char", 12, 10, 10, 12, Null, 10, Null}},
    {"BinaryAsVarBinary", 0, false, false, {"binary", -2, 8, 8, -2, Null, 8, Null},
     {"binary", -3, 8, 8, -3, Null, 8, Null}},
    {"BinaryKeptWithFixedTypes", 0, true, false, {"binary", -2, 8, 8, -2, Null, 8, Null},
     {"binary", -2, 8, 8, -2, Null, 8, Null}},
    {"UnicodeVarChar", 2, false, false, {"varchar", 12, 20, 20, 12, Null, 20, Null},
     {"varchar", -9, 20, 40, -9, Null, 40, Null}},
    {"UnicodeFixedChar", 2, true, false, {"char", 1, 10, 10, 1, Null, 10, Null},
     {"char", -8, 10, 20, -8, Null, 20, Null}},
    {"UnicodeText", 2, false, false, {"text", -1, 2147483647, 2147483647, -1, Null, 2147483647, Null},
     {"text", -10, 1073741823, 2147483647, -10, Null, 2147483647, Null}},
    {"AnsiUniVarChar", 1, false, false, {"univarchar", -9, 40, 40, -9, Null, 40, Null},
     {"univarchar", 12, 20, 20, 12, Null, 20, Null}},
    {"AnsiUniCharFixed", 1, true, false, {"unichar", -8, 40, 40, -8, Null, 40, Null},
     {"unichar", 1, 20, 20, 1, Null, 20, Null}},
    {"AnsiUniText", 1, false, false, {"unitext", -10, 1073741823, 2147483646, -10, Null, Null, Null},
     {"unitext", -1, 1073741823, 2147483646, -1, Null, 1073741823, Null}},
    {"DefaultUniVarCharInCharacters", 0, false, false, {"univarchar", -9, 40, 40, -9, Null, 40, Null},
     {"univarchar", -9, 20, 40, -9, Null, 40, Null}},
    {"DateTimeSizeAndSubcode", 0, false, false, {"datetime", 93, 16, 16, Null, Null, Null, 10},
     {"datetime", 93, 19, 16, 9, 3, 16, Null}},
    {"DateTimeOdbc2", 0, false, false, {"datetime", 93, 23, 16, 93, Null, Null, Null},
     {"datetime", 11, 23, 16, 9, 3, 16, Null}, false, 2},
    {"DateOdbc3FromOdbc2Code", 0, false, false, {"date", 9, 10, 6, Null, Null, Null, Null},
     {"date", 91, 10, 10, 9, 1, 6, Null}},
    {"TimeKeepsSize", 0, false, false, {"time", 92, 12, 6, Null, Null, Null, 10},
     {"time", 92, 12, 8, 9, 2, 6, Null}},
    {"FloatAsDouble", 0, false, false, {"float", 6, 15, 8, 6, 1, Null, 2},
     {"float", 8, 15, 8, 8, Null, 8, 2}},
    {"DecimalBufferLength", 0, false, false, {"decimal", 3, 18, 20, 3, Null, Null, 10},
     {"decimal", 3, 18, 20, 3, Null, 20, 10}},
    {"IntegerGetsOctetLength", 0, false, false, {"int", 4, 10, 4, 4, Null, Null, 10},
     {"int", 4, 10, 4, 4, Null, 4, 10}},
    {"NullTypeReadsAsZero", 0, false, false, {"x", Null, Null, Null, Null, Null, 7, Null},
     {"x", 0, 0, 0, 0, Null, Null, Null}},
    {"CompatibleUSmallInt", 0, false, false, {"usmallint", 5, 5, 2, 5, Null, Null, 10},
     {"usmallint", 4, 10, 4, 5, Null, 4, 10}, true},
    {"CompatibleUInt", 0, false, false, {"uint", 4, 10, 4, 4, Null, Null, 10},
     {"uint", -5, 19, 8, 4, Null, 20, 10}, true},
    {"CompatibleUBigInt", 0, false, false, {"ubigint", -5, 20, 8, -5, Null, Null, 10},
     {"ubigint", -5, 19, 8, -5, Null, 20, 10}, true},
    {"UIntWithoutCompatibility", 0, false, false, {"uint", 4, 10, 4, 4, Null, Null, 10},
     {"uint", 4, 10, 4, 4, Null, 4, 10}},
};

void ExpectRow(const TTypeColumnsRow& got, const TTypeColumnsRow& want) {
    EXPECT_EQ(got.DataType, want.DataType);
    EXPECT_EQ(got.ColumnSize, want.ColumnSize);
    EXPECT_EQ(got.BufferLength, want.BufferLength);
    EXPECT_EQ(got.SQLDataType, want.SQLDataType);
    EXPECT_EQ(got.DatetimeSub, want.DatetimeSub);
    EXPECT_EQ(got.CharOctetLength, want.CharOctetLength);
    EXPECT_EQ(got.NumPrecRadix, want.NumPrecRadix);
}

class FixTypeColumnsRows : public testing::TestWithParam<FixCase> {};

TEST_P(FixTypeColumnsRows, OneRow) {
    const FixCase& c = GetParam();
    const auto infos = MakeASETypeInfos(c.odbcVersion);
    TTypeColumnsRow row = c.in;
    const TTypeColumnsSettings settings{c.stringTypes, c.allowFixed, c.clientCompatible, c.odbcVersion};
    FixTypeColumns(std::span(&row, 1), TTypeColumnsLayout{}, settings, c.forProcedure, *infos);
    ExpectRow(row, c.out);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, FixTypeColumnsRows, testing::ValuesIn(kFixCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FixTypeColumnsResult, FloatAfterDateAndMissingColumns) {
    const auto infos = MakeASETypeInfos(3);
    // A float after a date in one answer: no subcode carried over.
    std::vector<TTypeColumnsRow> rows = {{"date", 91, 10, 6, 9, 1, Null, Null},
                                         {"float", 6, 15, 8, 6, Null, Null, 2}};
    FixTypeColumns(rows, TTypeColumnsLayout{}, TTypeColumnsSettings{}, false, *infos);
    EXPECT_EQ(rows[1].DataType, 8);
    EXPECT_EQ(rows[1].SQLDataType, 8);
    EXPECT_EQ(rows[1].DatetimeSub, std::nullopt);
    EXPECT_EQ(rows[0].DatetimeSub, 1);
    // SQLSpecialColumns' shape: no SQL_DATA_TYPE, subcode, octet length or radix columns; those
    // stay as they were.
    TTypeColumnsRow special{"char", 1, 10, 10, 77, 77, 77, 77};
    FixTypeColumns(std::span(&special, 1), TTypeColumnsLayout{false, false, false, false}, TTypeColumnsSettings{},
                   false, *infos);
    EXPECT_EQ(special.DataType, 12);
    EXPECT_EQ(special.SQLDataType, 77);
    EXPECT_EQ(special.DatetimeSub, 77);
    EXPECT_EQ(special.CharOctetLength, 77);
    EXPECT_EQ(special.NumPrecRadix, 77);
}

}  // namespace
}  // namespace halvik
