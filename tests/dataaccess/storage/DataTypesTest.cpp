/*
 * Checks what the type rules report for a raw type code: its name, its size in a record and its
 * flags, first for the base rules and then for a subclass that widens them. Each table row becomes
 * one parameterized test, which turns the code into a TDataType and asks the shared default rules
 * about it. The plain tests then cover overrides reaching the derived flags, the numbering of
 * interval types and the lookup of an unknown name.
 */
#include "dataaccess/storage/DataTypes.h"

#include <gtest/gtest.h>

#include <string>

namespace halvik {
namespace {

// One row holds the input (Code, Length) and the expected answers. An empty Name means the code
// has no name, which also skips the lookup from name back to type.
struct TypeCase {
    uint16_t Code;
    std::string_view Name;
    uint16_t Length;
    // Wider than Length because the result can outgrow 16 bits: dtWideString with length 65535
    // takes 65535 * 2 + 4 = 131074 bytes, while dtString with length 10 takes 10 + 3 = 13.
    int32_t RecordBytes;
    bool ValueLength;
    bool Blob;
    bool Complex;
};

// Record bytes and flags of the base record set, by code; lengths where they matter.
const TypeCase kTypeCases[] = {
    {0, "dtUnknown", 0, 8, false, false, false},
    {1, "dtString", 0, 3, true, false, false},
    {1, "dtString", 10, 13, true, false, false},
    {1, "dtString", 65535, 65538, true, false, false},
    {2, "dtExtString", 4000, 10, true, false, true},
    {3, "dtWideString", 0, 4, true, false, false},
    {3, "dtWideString", 10, 24, true, false, false},
    {3, "dtWideString", 65535, 131074, true, false, false},
    {4, "dtExtWideString", 4000, 10, true, false, true},
    {5, "", 100, 8, true, false, false},
    {6, "", 100, 8, true, false, false},
    {7, "dtInt8", 0, 2, false, false, false},
    {8, "dtInt16", 0, 2, false, false, false},
    {9, "dtInt32", 0, 4, false, false, false},
    {10, "dtInt64", 0, 8, false, false, false},
    {11, "dtUInt8", 0, 2, false, false, false},
    {12, "dtUInt16", 0, 2, false, false, false},
    {13, "dtUInt32", 0, 4, false, false, false},
    {14, "dtUInt64", 0, 8, false, false, false},
    {15, "dtSingle", 0, 4, false, false, false},
    {16, "dtFloat", 0, 8, false, false, false},
    {17, "dtExtended", 0, 10, false, false, false},
    {18, "dtCurrency", 0, 8, false, false, false},
    {19, "dtBCD", 0, 8, false, false, false},
    {20, "dtFMTBCD", 38, 34, false, false, false},
    {21, "dtDate", 0, 8, false, false, false},
    {22, "dtTime", 0, 8, false, false, false},
    {23, "dtDateTime", 0, 8, false, false, false},
    {24, "dtSQLTimeStamp", 0, 16, false, false, false},
    {25, "dtSQLTimeStampOffset", 0, 20, false, false, false},
    {26, "dtBoolean", 0, 2, false, false, false},
    {27, "dtBytes", 16, 18, true, false, false},
    {28, "dtVarBytes", 0, 2, true, false, false},
    {28, "dtVarBytes", 65535, 65537, true, false, false},
    {29, "dtByteArray", 100, 8, false, false, false},
    {30, "dtExtVarBytes", 9000, 10, true, false, true},
    {31, "dtBlob", 0, 8, false, true, true},
    {32, "dtMemo", 0, 8, false, true, true},
    {33, "dtWideMemo", 0, 8, false, true, true},
    {34, "dtVariant", 0, 8, false, false, true},
    {35, "dtObject", 0, 8, false, false, false},
    {38, "dtReference", 0, 8, false, false, false},
    {39, "dtGuid", 0, 41, true, false, false},
    {39, "dtGuid", 100, 41, true, false, false},
    {40, "", 0, 8, false, false, false},
    {41, "dtXML", 0, 8, false, false, false},
    {42, "", 0, 8, false, false, false},
    {150, "", 0, 8, false, false, false},
    {151, "dtODBCDate", 0, 6, false, false, false},
    {152, "dtODBCTime", 0, 6, false, false, false},
    {153, "dtODBCNumeric", 0, 19, false, false, false},
    {154, "dtODBCDecimal", 0, 19, false, false, false},
    {155, "dtODBCGuid", 0, 16, false, false, false},
    {156, "dtODBCBit", 0, 1, false, false, false},
    {157, "", 0, 8, false, false, false},
    {159, "", 0, 8, false, false, false},
    {160, "dtODBCIntervalYear", 0, 8, false, false, false},
    {172, "dtODBCIntervalMinuteToSecond", 0, 8, false, false, false},
    {173, "", 0, 8, false, false, false},
    {65535, "", 0, 8, false, false, false},
};

class DataTypeCodes : public testing::TestWithParam<TypeCase> {};

TEST_P(DataTypeCodes, NameSizeAndFlags) {
    const auto& c = GetParam();
    const TDataType type = ToDataType(c.Code);
    const auto& rules = TDataTypeRules::Default();
    EXPECT_EQ(DataTypeName(type), c.Name);
    if (!c.Name.empty()) {
        // Codes such as 5, 6 and 40 share the empty name, so only a named code can be looked up
        // again.
        EXPECT_EQ(DataTypeByName(c.Name), type);
    }
    EXPECT_EQ(rules.GetFieldTypeSize(type, c.Length), c.RecordBytes);
    EXPECT_EQ(rules.HasValueLength(type), c.ValueLength);
    EXPECT_EQ(rules.IsBlobDataType(type), c.Blob);
    EXPECT_FALSE(rules.IsObjectDataType(type));
    // The base rules share exactly the blob types, so the Blob column serves both checks; a shared
    // type that is no blob would need a column of its own.
    EXPECT_EQ(rules.IsSharedObjectDataType(type), c.Blob);
    EXPECT_EQ(rules.IsComplexDataType(type), c.Complex);
}

// Codes repeat in the table (1 appears three times), and gtest needs unique names without
// punctuation, so the length is added: Code1Len10. A new row must differ from the others in code
// or length.
INSTANTIATE_TEST_SUITE_P(Base, DataTypeCodes, testing::ValuesIn(kTypeCases), [](const auto& info) {
    return "Code" + std::to_string(info.param.Code) + "Len" + std::to_string(info.param.Length);
});

// A record set of a server family widens the base rules: its one-byte integers and its XML
// blob must flow through every derived test (shared, complex) without further overrides.
class WidenedRules : public TDataTypeRules {
public:
    int32_t GetFieldTypeSize(TDataType dataType, uint16_t length) const override {
        if (dataType == TDataType::dtInt8 || dataType == TDataType::dtUInt8) {
            return 1;
        }
        // Other types keep the base size, which is why dtInt16 still takes 2 bytes below.
        return TDataTypeRules::GetFieldTypeSize(dataType, length);
    }
    // The only flag overridden here; the shared and complex flags for dtXML must follow from it
    // through the virtual call.
    bool IsBlobDataType(TDataType dataType) const override {
        return dataType == TDataType::dtXML || TDataTypeRules::IsBlobDataType(dataType);
    }
};

TEST(DataTypeRules, WidenedClassReachesDerivedTests) {
    const WidenedRules rules;
    EXPECT_EQ(rules.GetFieldTypeSize(TDataType::dtInt8, 0), 1);
    EXPECT_EQ(rules.GetFieldTypeSize(TDataType::dtUInt8, 0), 1);
    EXPECT_EQ(rules.GetFieldTypeSize(TDataType::dtInt16, 0), 2);
    EXPECT_TRUE(rules.IsSharedObjectDataType(TDataType::dtXML));
    EXPECT_TRUE(rules.IsComplexDataType(TDataType::dtXML));
    // The default rules are a separate object and still treat dtXML as a plain type.
    EXPECT_FALSE(TDataTypeRules::Default().IsComplexDataType(TDataType::dtXML));
}

// Interval kinds count from 1 in code order: code 160 gives 1 and code 172 gives 172 - 159 = 13. A
// type that is no interval gives 0, and an unknown name gives dtUnknown instead of an error.
TEST(DataTypeRules, IntervalKinds) {
    EXPECT_EQ(ODBCIntervalKind(TDataType::dtODBCIntervalYear), 1);
    EXPECT_EQ(ODBCIntervalKind(TDataType::dtODBCIntervalMinuteToSecond), 13);
    EXPECT_EQ(ODBCIntervalKind(TDataType::dtODBCBit), 0);
    EXPECT_EQ(DataTypeByName("dtNoSuchType"), TDataType::dtUnknown);
}

}  // namespace
}  // namespace halvik
