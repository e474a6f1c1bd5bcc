#pragma once

#include <cstdint>
#include <string_view>

namespace halvik {

// The internal data-type code: one unsigned 16-bit number per type, kept in field and
// parameter descriptors and in every converter pair. Any 16-bit value is a valid code;
// codes without a name (5, 6, 40, 42..150, 157..159, above 172) take 8 record bytes and
// none of the classification flags. The enumeration is scoped because the `dt` prefix
// collides with other enumerations of the system.
enum class TDataType : uint16_t {
    dtUnknown = 0,
    dtString = 1,          // 8-bit text in the record: value length, L bytes, terminating 0
    dtExtString = 2,       // 8-bit text in a string-heap buffer: value length, pointer
    dtWideString = 3,      // UTF-16 text in the record: value length (chars), L + 1 units
    dtExtWideString = 4,   // UTF-16 text in a string-heap buffer: value length, pointer
    dtInt8 = 7,
    dtInt16 = 8,
    dtInt32 = 9,
    dtInt64 = 10,
    dtUInt8 = 11,
    dtUInt16 = 12,
    dtUInt32 = 13,
    dtUInt64 = 14,
    dtSingle = 15,
    dtFloat = 16,
    dtExtended = 17,       // 80-bit extended float, 10 bytes
    dtCurrency = 18,       // money as a 64-bit float
    dtBCD = 19,            // signed 64-bit integer, the value times 10000
    dtFMTBCD = 20,         // 34-byte packed decimal
    dtDate = 21,           // record: date-time float; value form: 32-bit day number
    dtTime = 22,           // record: date-time float; value form: 32-bit milliseconds
    dtDateTime = 23,       // record: date-time float; value form: 64-bit float of milliseconds
    dtSQLTimeStamp = 24,   // TSQLTimeStamp
    dtSQLTimeStampOffset = 25,  // TSQLTimeStampOffset
    dtBoolean = 26,        // 16-bit boolean, non-zero is true
    dtBytes = 27,          // fixed-length binary: value length, L bytes
    dtVarBytes = 28,       // variable-length binary: value length, up to L bytes
    dtByteArray = 29,      // bytes by reference (converters only)
    dtExtVarBytes = 30,    // variable-length binary in a string-heap buffer
    dtBlob = 31,           // pointer to a TBlob
    dtMemo = 32,           // pointer to a TBlob of 8-bit text
    dtWideMemo = 33,       // pointer to a TBlob of UTF-16 text
    dtVariant = 34,        // pointer to a TSharedVariant holding the value
    dtObject = 35,
    dtArray = 36,
    dtTable = 37,
    dtReference = 38,
    dtGuid = 39,           // value length, 38 characters "{...}", terminating 0
    dtXML = 41,            // XML large object (a blob only in ASE record sets)
    dtODBCDate = 151,      // ODBC-side shapes: no record holds them
    dtODBCTime = 152,
    dtODBCNumeric = 153,
    dtODBCDecimal = 154,
    dtODBCGuid = 155,
    dtODBCBit = 156,
    dtODBCIntervalYear = 160,  // 159 + the ODBC interval kind (1 .. 13)
    dtODBCIntervalMonth = 161,
    dtODBCIntervalDay = 162,
    dtODBCIntervalHour = 163,
    dtODBCIntervalMinute = 164,
    dtODBCIntervalSecond = 165,
    dtODBCIntervalYearToMonth = 166,
    dtODBCIntervalDayToHour = 167,
    dtODBCIntervalDayToMinute = 168,
    dtODBCIntervalDayToSecond = 169,
    dtODBCIntervalHourToMinute = 170,
    dtODBCIntervalHourToSecond = 171,
    dtODBCIntervalMinuteToSecond = 172,
};

constexpr uint16_t ToCode(TDataType dataType) noexcept { return static_cast<uint16_t>(dataType); }
constexpr TDataType ToDataType(uint16_t code) noexcept { return static_cast<TDataType>(code); }

// The interval code 1 (year) .. 13 (minute to second) of an ODBC interval data type; 0 for
// any other code.
constexpr int ODBCIntervalKind(TDataType dataType) noexcept {
    const uint16_t code = ToCode(dataType);
    return code >= 160 && code <= 172 ? code - 159 : 0;
}

// The name of a code ("dtString"); empty for a code without a name.
std::string_view DataTypeName(TDataType dataType) noexcept;

// The code of a name ("dtString"); dtUnknown when the name is not known.
TDataType DataTypeByName(std::string_view name) noexcept;

// Classification of the base data-access core. These are the rules every record set starts
// from; a database-specific record set widens them through TDataTypeRules below.
int32_t BaseFieldTypeSize(TDataType dataType, uint16_t length) noexcept;
bool BaseIsBlobDataType(TDataType dataType) noexcept;  // 31, 32, 33
bool BaseHasValueLength(TDataType dataType) noexcept;  // 1..6, 27, 28, 30, 39

// Families used throughout the data-access core and the converters.
constexpr bool IsStringDataType(TDataType t) noexcept { return ToCode(t) >= 1 && ToCode(t) <= 4; }
constexpr bool IsWideStringDataType(TDataType t) noexcept {
    return t == TDataType::dtWideString || t == TDataType::dtExtWideString;
}
constexpr bool IsHeapDataType(TDataType t) noexcept {
    return t == TDataType::dtExtString || t == TDataType::dtExtWideString || t == TDataType::dtExtVarBytes;
}
// The whole-number types, signed and unsigned, 8 to 64 bits.
constexpr bool IsIntegerDataType(TDataType t) noexcept { return ToCode(t) >= 7 && ToCode(t) <= 14; }
// The type a value of a heap-stored field travels as outside the store (a parameter, a
// variant): the same value without the string-heap indirection.
constexpr TDataType ValueDataType(TDataType t) noexcept {
    switch (t) {
        case TDataType::dtExtString:
            return TDataType::dtString;
        case TDataType::dtExtWideString:
            return TDataType::dtWideString;
        case TDataType::dtExtVarBytes:
            return TDataType::dtVarBytes;
        default:
            return t;
    }
}

// The class-level classification of a record-set class: which record bytes a code takes
// and whether it is a blob, an object, shared or complex, or carries a value length. A field
// descriptor keeps a pointer to the rules of the record set that made it and caches their
// answers when its type is set. One immutable instance exists per record-set class (static
// storage); they are safe to call from any thread.
class TDataTypeRules {
public:
    virtual ~TDataTypeRules() = default;

    // Record bytes of a field of this code and declared length (characters or bytes),
    // including the 16-bit value length where the code has one.
    virtual int32_t GetFieldTypeSize(TDataType dataType, uint16_t length) const;
    virtual bool IsBlobDataType(TDataType dataType) const;
    virtual bool IsObjectDataType(TDataType dataType) const;
    // IsBlobDataType or IsObjectDataType.
    virtual bool IsSharedObjectDataType(TDataType dataType) const;
    // 2, 4, 30, 34, else IsSharedObjectDataType: the record slot holds a pointer that is
    // created, reference-counted, copied and freed with the row.
    virtual bool IsComplexDataType(TDataType dataType) const;
    virtual bool HasValueLength(TDataType dataType) const;

    // The rules of the base record set.
    static const TDataTypeRules& Default() noexcept;
};

// How a direct read's received cell holds a field (TCRRecordSet::FetchedCellAt): its stored
// form byte for byte, an 8-byte datetime as received (days since 1900-01-01, then 1/300 s ticks
// since midnight, both 32-bit little-endian), or a numeric as received (a length byte that counts
// the sign byte, the sign byte, 0 for a value that is not negative, then the magnitude's bytes
// big-endian, in a slot of 18 bytes).
enum class TCellForm : uint8_t { cfStored, cfDayTicks, cfNumeric };

// Where and how a direct read's received cells hold a field: the null byte's offset (1: NULL)
// and the data's from a row's first cell, the form, and for a numeric the precision and scale
// that the store writes into each record it makes of the cell.
struct TFetchedCell {
    int32_t NullAt = 0;
    int32_t DataAt = 0;
    TCellForm Form = TCellForm::cfStored;
    uint8_t Precision = 0;
    uint8_t Scale = 0;
};

}  // namespace halvik
