/*
 * Answers how many record bytes a data-type code takes, what it is called and how it is
 * classified. The facts sit in one constant table, and a compile-time index turns a code into its
 * table row, so a lookup costs a bounds check and two array reads. The free functions read that
 * table and add the sizes that depend on a declared length. TDataTypeRules wraps them in virtual
 * methods, where the shared and complex answers are built from the blob and object answers, so a
 * derived class that changes one of those changes the combined ones too.
 */
#include "dataaccess/storage/DataTypes.h"

#include <array>

namespace halvik {

namespace {

// One table row per named code. A row with FixedSize -1 also needs a case in BaseFieldTypeSize,
// otherwise the -1 would be returned as the size.
struct DataTypeInfo {
    TDataType Type;
    std::string_view Name;
    int32_t FixedSize;  // record bytes; -1 where the size follows from the declared length
    // True where the slot begins with a 16-bit value length, which FixedSize already includes:
    // dtExtString is 2 + 8 for the pointer = 10, dtGuid 2 + 38 + 1 = 41.
    bool HasValueLength;
    bool IsBlob;
};

// Storage and classification of every named code. Sizes of -1 are computed from the
// declared length in BaseFieldTypeSize.
constexpr DataTypeInfo DataTypeInfos[] = {
    {TDataType::dtUnknown, "dtUnknown", 8, false, false},
    {TDataType::dtString, "dtString", -1, true, false},
    {TDataType::dtExtString, "dtExtString", 10, true, false},
    {TDataType::dtWideString, "dtWideString", -1, true, false},
    {TDataType::dtExtWideString, "dtExtWideString", 10, true, false},
    {TDataType::dtInt8, "dtInt8", 2, false, false},
    {TDataType::dtInt16, "dtInt16", 2, false, false},
    {TDataType::dtInt32, "dtInt32", 4, false, false},
    {TDataType::dtInt64, "dtInt64", 8, false, false},
    {TDataType::dtUInt8, "dtUInt8", 2, false, false},
    {TDataType::dtUInt16, "dtUInt16", 2, false, false},
    {TDataType::dtUInt32, "dtUInt32", 4, false, false},
    {TDataType::dtUInt64, "dtUInt64", 8, false, false},
    {TDataType::dtSingle, "dtSingle", 4, false, false},
    {TDataType::dtFloat, "dtFloat", 8, false, false},
    {TDataType::dtExtended, "dtExtended", 10, false, false},
    {TDataType::dtCurrency, "dtCurrency", 8, false, false},
    {TDataType::dtBCD, "dtBCD", 8, false, false},
    {TDataType::dtFMTBCD, "dtFMTBCD", 34, false, false},
    {TDataType::dtDate, "dtDate", 8, false, false},
    {TDataType::dtTime, "dtTime", 8, false, false},
    {TDataType::dtDateTime, "dtDateTime", 8, false, false},
    {TDataType::dtSQLTimeStamp, "dtSQLTimeStamp", 16, false, false},
    {TDataType::dtSQLTimeStampOffset, "dtSQLTimeStampOffset", 20, false, false},
    {TDataType::dtBoolean, "dtBoolean", 2, false, false},
    {TDataType::dtBytes, "dtBytes", -1, true, false},
    {TDataType::dtVarBytes, "dtVarBytes", -1, true, false},
    {TDataType::dtByteArray, "dtByteArray", 8, false, false},
    {TDataType::dtExtVarBytes, "dtExtVarBytes", 10, true, false},
    {TDataType::dtBlob, "dtBlob", 8, false, true},
    {TDataType::dtMemo, "dtMemo", 8, false, true},
    {TDataType::dtWideMemo, "dtWideMemo", 8, false, true},
    {TDataType::dtVariant, "dtVariant", 8, false, false},
    {TDataType::dtObject, "dtObject", 8, false, false},
    {TDataType::dtArray, "dtArray", 8, false, false},
    {TDataType::dtTable, "dtTable", 8, false, false},
    {TDataType::dtReference, "dtReference", 8, false, false},
    {TDataType::dtGuid, "dtGuid", 41, true, false},
    {TDataType::dtXML, "dtXML", 8, false, false},
    {TDataType::dtODBCDate, "dtODBCDate", 6, false, false},
    {TDataType::dtODBCTime, "dtODBCTime", 6, false, false},
    {TDataType::dtODBCNumeric, "dtODBCNumeric", 19, false, false},
    {TDataType::dtODBCDecimal, "dtODBCDecimal", 19, false, false},
    {TDataType::dtODBCGuid, "dtODBCGuid", 16, false, false},
    {TDataType::dtODBCBit, "dtODBCBit", 1, false, false},
    {TDataType::dtODBCIntervalYear, "dtODBCIntervalYear", 8, false, false},
    {TDataType::dtODBCIntervalMonth, "dtODBCIntervalMonth", 8, false, false},
    {TDataType::dtODBCIntervalDay, "dtODBCIntervalDay", 8, false, false},
    {TDataType::dtODBCIntervalHour, "dtODBCIntervalHour", 8, false, false},
    {TDataType::dtODBCIntervalMinute, "dtODBCIntervalMinute", 8, false, false},
    {TDataType::dtODBCIntervalSecond, "dtODBCIntervalSecond", 8, false, false},
    {TDataType::dtODBCIntervalYearToMonth, "dtODBCIntervalYearToMonth", 8, false, false},
    {TDataType::dtODBCIntervalDayToHour, "dtODBCIntervalDayToHour", 8, false, false},
    {TDataType::dtODBCIntervalDayToMinute, "dtODBCIntervalDayToMinute", 8, false, false},
    {TDataType::dtODBCIntervalDayToSecond, "dtODBCIntervalDayToSecond", 8, false, false},
    {TDataType::dtODBCIntervalHourToMinute, "dtODBCIntervalHourToMinute", 8, false, false},
    {TDataType::dtODBCIntervalHourToSecond, "dtODBCIntervalHourToSecond", 8, false, false},
    {TDataType::dtODBCIntervalMinuteToSecond, "dtODBCIntervalMinuteToSecond", 8, false, false},
};

// Dense index from code to table row, built at compile time; codes past the last named one
// have no row.
constexpr size_t CodeLimit = 173;
// Maps each code to its row number, or -1. CodeLimit must stay one above the highest code in the
// table (172 now); a row with a larger code would index past the array, which stops compilation
// because the result is needed as a constant.
constexpr std::array<int16_t, CodeLimit> BuildIndex() {
    std::array<int16_t, CodeLimit> index{};
    for (auto& slot : index) {
        // 0 cannot mark an empty slot, because it is the row of dtUnknown: unnamed codes would
        // then report that name.
        slot = -1;
    }
    for (size_t i = 0; i < std::size(DataTypeInfos); ++i) {
        // Code and row number differ once codes are skipped: dtInt8 has code 7 but sits in row 5.
        index[ToCode(DataTypeInfos[i].Type)] = static_cast<int16_t>(i);
    }
    return index;
}
constexpr std::array<int16_t, CodeLimit> InfoIndex = BuildIndex();

// Returns the row of a code, or null for one without a name, so callers must test the result. The
// row has static storage and stays valid.
const DataTypeInfo* FindInfo(TDataType dataType) noexcept {
    const uint16_t code = ToCode(dataType);
    // The range test has to come first, since any 16-bit value may arrive and InfoIndex ends at
    // 172.
    if (code >= CodeLimit || InfoIndex[code] < 0) {
        return nullptr;
    }
    return &DataTypeInfos[InfoIndex[code]];
}

}  // namespace

std::string_view DataTypeName(TDataType dataType) noexcept {
    const DataTypeInfo* info = FindInfo(dataType);
    return info != nullptr ? info->Name : std::string_view();
}

// Scans the table for an exact, case-sensitive match. A result of dtUnknown is ambiguous: it also
// answers the name "dtUnknown" itself.
TDataType DataTypeByName(std::string_view name) noexcept {
    for (const auto& info : DataTypeInfos) {
        if (info.Name == name) {
            return info.Type;
        }
    }
    return TDataType::dtUnknown;
}

// Only the four types handled in the switch use length; for the others it is ignored. The sum is
// made in 32 bits, as the largest wide string (65535 characters) needs 131074 bytes.
int32_t BaseFieldTypeSize(TDataType dataType, uint16_t length) noexcept {
    switch (dataType) {
        case TDataType::dtString:
            // 2 bytes of value length, the characters and a terminating 0: length 20 gives 23.
            return static_cast<int32_t>(length) + 3;
        case TDataType::dtWideString:
            // 2 bytes of value length plus length + 1 UTF-16 units: length 20 gives 44.
            return 2 * static_cast<int32_t>(length) + 4;
        case TDataType::dtBytes:
        case TDataType::dtVarBytes:
            // Binary data has no terminator, so only the value length is added: length 20 gives
            // 22.
            return static_cast<int32_t>(length) + 2;
        default:
            break;
    }
    const DataTypeInfo* info = FindInfo(dataType);
    return info != nullptr ? info->FixedSize : 8;
}

bool BaseIsBlobDataType(TDataType dataType) noexcept {
    const DataTypeInfo* info = FindInfo(dataType);
    return info != nullptr && info->IsBlob;
}

bool BaseHasValueLength(TDataType dataType) noexcept {
    const uint16_t code = ToCode(dataType);
    // 5 and 6 have no name and no storage rule, yet answer true.
    if (code == 5 || code == 6) {
        // Must be decided before the table lookup, which finds no row for these codes and would
        // answer false. Their size is still the default 8.
        return true;
    }
    const DataTypeInfo* info = FindInfo(dataType);
    return info != nullptr && info->HasValueLength;
}

int32_t TDataTypeRules::GetFieldTypeSize(TDataType dataType, uint16_t length) const {
    return BaseFieldTypeSize(dataType, length);
}

bool TDataTypeRules::IsBlobDataType(TDataType dataType) const { return BaseIsBlobDataType(dataType); }

// No code counts as an object under the base rules, not even dtObject or dtArray; a derived class
// can override this.
bool TDataTypeRules::IsObjectDataType(TDataType) const { return false; }

bool TDataTypeRules::IsSharedObjectDataType(TDataType dataType) const {
    // Both calls are virtual. If a derived class reports dtXML as a blob, it becomes shared here
    // and complex in IsComplexDataType without further overrides.
    return IsBlobDataType(dataType) || IsObjectDataType(dataType);
}

bool TDataTypeRules::IsComplexDataType(TDataType dataType) const {
    switch (dataType) {
        case TDataType::dtExtString:
        case TDataType::dtExtWideString:
        case TDataType::dtExtVarBytes:
        case TDataType::dtVariant:
            // These slots hold a pointer but are not shared objects under the base rules, so they
            // are named here.
            return true;
        default:
            return IsSharedObjectDataType(dataType);
    }
}

bool TDataTypeRules::HasValueLength(TDataType dataType) const { return BaseHasValueLength(dataType); }

const TDataTypeRules& TDataTypeRules::Default() noexcept {
    // Created on the first call, which C++ makes safe between threads, and kept until program
    // exit, so callers may hold on to the reference.
    static const TDataTypeRules rules;
    return rules;
}

}  // namespace halvik
