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
#include "odbc/ODBC_ResultRows.h"
#include "odbc/ODBC_TypeInfo.h"
#include "tests/support/AseTypeInfoTable.h"

namespace halvik {
namespace {

using test::Cells;
using test::kAttributeRows;
using test::kNameRows;


// The quotes keep an empty string, shown as two quote marks, apart from a missing value, shown as
// NULL. Being a plain function, it is chosen over the template below for optional strings, which
// std::to_string could not take.
std::string Show(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "NULL";
}

// For optional numbers of any width; a missing value prints as NULL, so 0 and "no value" stay
// different in the comparison with the table's text.
template <class T>
std::string Show(const std::optional<T>& value) {
    return value ? std::to_string(*value) : "NULL";
}

// Needed for fields that are not optional: the template deduces its type from an optional only and
// does not match a plain number.
std::string Show(int value) { return std::to_string(value); }

// Gives the type code a row should carry in the asked ODBC version. ODBC 3 numbers date, time and
// timestamp 91, 92 and 93, ODBC 2 numbers them 9, 10 and 11, hence the 82: 93 - 82 = 11. Other
// codes pass unchanged.
int16_t MappedForVersion(int16_t type, int32_t version) {
    if (version == 2 && type >= 91 && type <= 93) {
        return static_cast<int16_t>(type - 82);
    }
    return type;
}

// The parameter is the ODBC version, 3 or 2. Both parameterized tests on this fixture run once for
// each.
class AseTypeInfoRows : public testing::TestWithParam<int32_t> {};

TEST_P(AseTypeInfoRows, EveryFieldOfEveryRow) {
    const int32_t version = GetParam();
    const auto infos = MakeASETypeInfos(version);
    const auto rows = infos->Select(SQL_ALL_TYPES);
    // Stops the test on a wrong count, because the loop uses the row number as an index into both
    // expected tables.
    ASSERT_EQ(rows.size(), 43u);
    // Rows() starts with a placeholder that the selection of all types leaves out: the first
    // selected row is "xml".
    EXPECT_EQ(infos->Rows()[0].TypeName, "UNKNOWN");
    for (size_t i = 0; i < rows.size(); ++i) {
        const TODBCTypeInfo& row = *rows[i];
        const std::vector<std::string> names = Cells(kNameRows[i]);
        const std::vector<std::string> attributes = Cells(kAttributeRows[i]);
        // Fatal like the count above, since the cells are then read by fixed index, 0 to 7 here
        // and 0 to 10 for the attributes.
        ASSERT_EQ(names.size(), 8u);
        ASSERT_EQ(attributes.size(), 11u);
        SCOPED_TRACE(names[0]);
        // The table keeps its texts in quotes, in the form Show prints. TypeName is passed as a
        // plain string, so the quotes are added by hand.
        EXPECT_EQ("\"" + row.TypeName + "\"", names[0]);
        // The table holds the ODBC 3 codes only; the expected code for the ODBC 2 view is derived
        // from them.
        EXPECT_EQ(row.DataType, MappedForVersion(static_cast<int16_t>(std::stoi(names[1])), version));
        EXPECT_EQ(Show(row.ColumnSize), names[2]);
        EXPECT_EQ(Show(row.LiteralPrefix), names[3]);
        EXPECT_EQ(Show(row.LiteralSuffix), names[4]);
        EXPECT_EQ(Show(row.CreateParams), names[5]);
        EXPECT_EQ(Show(row.LocalTypeName), names[6]);
        // A row lists at most one server type code, which the next check makes sure of; the table
        // writes "none" for a row without one.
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

// SQLGetTypeInfo's columns carry the ODBC 3 names for every application: ODBC 3 renamed
// PRECISION, MONEY and AUTO_INCREMENT, and applications of either version bind them by number.
TEST_P(AseTypeInfoRows, CatalogColumnNamesAreTheSameForEveryVersion) {
    const auto infos = MakeASETypeInfos(GetParam());
    std::unique_ptr<TODBCResultRows> result = MakeTypeInfoResult(*infos, SQL_ALL_TYPES);
    result->Open();
    std::vector<std::string> names;
    for (size_t c = 0; c < result->FieldDescs().Count(); ++c) {
        // The names are copied out while the result is open, so the comparison after Close no
        // longer touches it.
        names.push_back(result->FieldDescs()[c]->FName);
    }
    result->Close();
    // Comparing whole vectors fixes the number of columns, 19, and their order as well as their
    // names, which matters to applications that bind by position.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "TYPE_NAME", "DATA_TYPE", "COLUMN_SIZE", "LITERAL_PREFIX", "LITERAL_SUFFIX",
                         "CREATE_PARAMS", "NULLABLE", "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE",
                         "FIXED_PREC_SCALE", "AUTO_UNIQUE_VALUE", "LOCAL_TYPE_NAME", "MINIMUM_SCALE",
                         "MAXIMUM_SCALE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "NUM_PREC_RADIX",
                         "INTERVAL_PRECISION"}));
}

// Keeps the order in which Select returns the rows, so the tests below check the order as well as
// the choice. The names are copies and do not depend on the row pointers.
std::vector<std::string> SelectedNames(const TODBCTypeInfos& infos, int16_t type) {
    std::vector<std::string> names;
    for (const TODBCTypeInfo* row : infos.Select(type)) {
        names.push_back(row->TypeName);
    }
    return names;
}

// A date or time type is found only under the code of the view's own version: the three timestamp
// rows answer to SQL_TYPE_TIMESTAMP in the ODBC 3 view and to SQL_TIMESTAMP in the ODBC 2 view,
// and the other code selects nothing. A type without rows gives an empty list, not the
// placeholder.
TEST(AseTypeInfo, SingleTypesInTableOrder) {
    using Names = std::vector<std::string>;
    const auto odbc3 = MakeASETypeInfos(3);
    const auto odbc2 = MakeASETypeInfos(2);
    EXPECT_EQ(SelectedNames(*odbc3, SQL_CHAR), (Names{"char", "nchar"}));
    EXPECT_EQ(SelectedNames(*odbc3, SQL_TYPE_TIME), (Names{"time", "bigtime"}));
    for (const TODBCTypeInfo* row : odbc3->Select(SQL_TYPE_TIME)) {
        // The verbose form of a time type: 9 is SQL_DATETIME, shared by dates, times and
        // timestamps, and subcode 2 says that it is a time.
        EXPECT_EQ(row->SQLDataType, 9);
        EXPECT_EQ(row->SQLDatetimeSub, 2);
    }
    EXPECT_EQ(SelectedNames(*odbc3, SQL_TYPE_TIMESTAMP), (Names{"bigdatetime", "datetime", "smalldatetime"}));
    EXPECT_TRUE(SelectedNames(*odbc3, SQL_TIMESTAMP).empty());
    EXPECT_EQ(SelectedNames(*odbc2, SQL_TIMESTAMP), (Names{"bigdatetime", "datetime", "smalldatetime"}));
    EXPECT_TRUE(SelectedNames(*odbc2, SQL_TYPE_TIMESTAMP).empty());
    EXPECT_EQ(SelectedNames(*odbc2, SQL_DATE), (Names{"date"}));
    EXPECT_EQ(SelectedNames(*odbc3, SQL_BIGINT), (Names{"bigint", "bigint identity", "ubigint"}));
    EXPECT_EQ(SelectedNames(*odbc3, SQL_NUMERIC), (Names{"numeric", "numeric() identity"}));
    EXPECT_TRUE(SelectedNames(*odbc3, SQL_INTERVAL_DAY).empty());
    const auto all = SelectedNames(*odbc3, SQL_ALL_TYPES);
    EXPECT_EQ(all.front(), "xml");
    EXPECT_EQ(all.back(), "smalldatetime");
}

// The lookup goes by SQL type first and uses the server's type code to choose among the rows of
// that type: SQL_CHAR with 101 gives "nchar", with 5 "char". If no row of the type lists the code,
// the first row of the type is taken. Only a type without any row is looked up by code alone, and
// if that fails too the answer is index 0.
TEST(AseTypeInfo, DescribedColumnsFindTheirRow) {
    const auto infos = MakeASETypeInfos(3);
    const auto name = [&](int16_t sqlType, uint16_t code) {
        // at() throws on an index outside the rows, so a bad lookup fails the test instead of
        // reading beyond them.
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
    // Code 9 without a matching type leads to "int", as the interval check below shows, so the SQL
    // type must outrank the code.
    EXPECT_EQ(name(SQL_DOUBLE, 9), "float");
    EXPECT_EQ(name(SQL_INTERVAL_DAY, 9), "int");  // no row of the type: the one listing the code
    EXPECT_EQ(infos->FindTypeInfoIndex(SQL_INTERVAL_DAY, 999, 0), 0u);  // the placeholder
}

// ---------------------------------------------------------------------------------------------
// Size rules.

struct SizeCase {
    const char* name;
    int16_t type;
    // Its unit depends on the type: characters for SQL_WVARCHAR, bytes for SQL_VARBINARY, digits
    // for SQL_NUMERIC. Zero means that no length is known, and the ASE rules then put in a
    // default, such as 2000 for SQL_VARBINARY.
    int32_t length;
    int16_t scale;
    bool isUnsigned;
    int32_t columnSize, displaySize;
    // Empty where the type has no octet length, as for SQL_BIT and the unknown type 0.
    std::optional<int64_t> octetLength;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// How some numbers come about: a time is 8 characters, and a scale of 3 adds the point and three
// digits, 8 + 1 + 3 = 12; a timestamp of scale 6 is 19 + 1 + 6 = 26. Binary data shows two hex
// digits per byte, so 10 bytes take 20, except that the long type stays at 2147483647. A numeric
// adds a sign and a point, 38 + 2 = 40. A signed integer adds a sign to its 10 digits, an unsigned
// type adds none.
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
    {"Real", SQL_REAL, 4, 0, false, 7, 15, 4},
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
    // Takes neither scale nor sign, so both SQL_BIGINT rows expect 20 and both time rows expect 6.
    EXPECT_EQ(infos->GetOctetLength(c.type, c.length), c.octetLength);
}

INSTANTIATE_TEST_SUITE_P(TypeSizes, AseSizeRules, testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The base rules without ASE's defaults: an unknown length stays 0 for SQL_VARCHAR and for type 0,
// where ASE answers 2147483647 for the latter. The long types have their maximum here too.
TEST(GenericSizeRules, NoDefaultLengths) {
    const TODBCTypeInfos generic(3);
    EXPECT_EQ(generic.GetColumnSize(SQL_VARCHAR, 0, 0, false), 0);
    EXPECT_EQ(generic.GetColumnSize(0, 0, 0, false), 0);
    EXPECT_EQ(generic.GetColumnSize(SQL_LONGVARCHAR, 0, 0, false), 2147483647);
    // The generic table also has a row at index 0, so the lookup's fallback index is valid there.
    EXPECT_EQ(generic.Rows().at(0).ColumnSize, 0);
    EXPECT_EQ(TODBCTypeInfos::GetDecimalDigits(SQL_NUMERIC, 4), 4);
    // The scale passed in is ignored for integers: they have 0 decimal digits, whereas a character
    // type has no value at all.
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
    // When false, fixed-length types are reported as their variable-length partners: char, 1,
    // becomes 12 and binary, -2, becomes -3, in both DATA_TYPE and SQL_DATA_TYPE.
    bool allowFixed;
    // Overrides allowFixed for char: a procedure's char parameter is reported as 12 even when
    // fixed types are allowed.
    bool forProcedure;
    // The row as the server sends it. Its lengths may count bytes where ODBC wants characters: in
    // Default mode a univarchar arrives with COLUMN_SIZE 40 and must leave with 20, while its
    // BUFFER_LENGTH stays 40.
    TTypeColumnsRow in;
    // The modes change type and lengths together. In Unicode mode a varchar of 20 becomes type -9
    // with BUFFER_LENGTH and CHAR_OCTET_LENGTH 40; in Ansi mode a univarchar of 40 bytes becomes
    // type 12 with all three lengths 20.
    TTypeColumnsRow out;
    // Decides the digits of unsigned integers: a usmallint becomes type 4 either way, but with
    // COLUMN_SIZE 10 when set and its own 5 when not. The default lets most rows leave the last
    // two fields out.
    bool clientCompatible = false;
    // Changes only the concise code of dates and times: a datetime has DATA_TYPE 11 for version 2
    // and 93 for version 3, with SQL_DATA_TYPE 9 and subcode 3 in both.
    int32_t odbcVersion = 3;
};

void PrintTo(const FixCase& c, std::ostream* os) { *os << c.name; }

// Marks a column that is NULL in the answer; a 0 in its place would be a real value and compare as
// different.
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
     {"usmallint", 4, 10, 4, 4, Null, 4, 10}, true},
    {"CompatibleUInt", 0, false, false, {"uint", 4, 10, 4, 4, Null, Null, 10},
     {"uint", -5, 19, 8, -5, Null, 20, 10}, true},
    {"CompatibleUBigInt", 0, false, false, {"ubigint", -5, 20, 8, -5, Null, Null, 10},
     {"ubigint", -5, 19, 8, -5, Null, 20, 10}, true},
    // Without the flag too, unsigned smallint and int are one type wider (their digits kept).
    {"USmallIntWithoutCompatibility", 0, false, false, {"usmallint", 5, 5, 2, 5, Null, Null, 10},
     {"usmallint", 4, 5, 4, 4, Null, 4, 10}},
    {"UIntWithoutCompatibility", 0, false, false, {"uint", 4, 10, 4, 4, Null, Null, 10},
     {"uint", -5, 10, 8, -5, Null, 20, 10}},
    {"UBigIntWithoutCompatibility", 0, false, false, {"ubigint", -5, 20, 8, -5, Null, Null, 10},
     {"ubigint", -5, 20, 8, -5, Null, 20, 10}},
};

// Compares every rewritten column. The type name is left out: in the tables it tells which server
// type the row stands for.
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
    // A copy, because FixTypeColumns changes the row in place and the table is const.
    TTypeColumnsRow row = c.in;
    // Filled by position: allowFixed and clientCompatible are neighbouring bools, so swapping them
    // would still compile. The version must be the one the type infos were built for.
    const TTypeColumnsSettings settings{c.stringTypes, c.allowFixed, c.clientCompatible, c.odbcVersion};
    // The default layout has all the optional columns present; compare the one with four false
    // flags in the last test.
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
    // The default settings do not allow fixed types, which is why the char row further down is
    // expected to become 12.
    FixTypeColumns(rows, TTypeColumnsLayout{}, TTypeColumnsSettings{}, false, *infos);
    EXPECT_EQ(rows[1].DataType, 8);
    EXPECT_EQ(rows[1].SQLDataType, 8);
    // The date in the row before has subcode 1; the float must end with none, so each row is
    // worked out from its own values.
    EXPECT_EQ(rows[1].DatetimeSub, std::nullopt);
    EXPECT_EQ(rows[0].DatetimeSub, 1);
    // SQLSpecialColumns' shape: no SQL_DATA_TYPE, subcode, octet length or radix columns; those
    // stay as they were.
    TTypeColumnsRow special{"char", 1, 10, 10, 77, 77, 77, 77};
    // The four false flags say that the answer lacks these columns. The value 77 fits none of the
    // results the rewrite would give, so any write to them shows.
    FixTypeColumns(std::span(&special, 1), TTypeColumnsLayout{false, false, false, false}, TTypeColumnsSettings{},
                   false, *infos);
    // DATA_TYPE is still rewritten from 1 to 12. With its column present SQL_DATA_TYPE would
    // follow it, but here it must keep 77.
    EXPECT_EQ(special.DataType, 12);
    EXPECT_EQ(special.SQLDataType, 77);
    EXPECT_EQ(special.DatetimeSub, 77);
    EXPECT_EQ(special.CharOctetLength, 77);
    EXPECT_EQ(special.NumPrecRadix, 77);
}

}  // namespace
}  // namespace halvik
