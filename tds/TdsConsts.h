#pragma once

// Constant data the TDS engine decodes with: the type-details table (for every TDS type
// code: how a value's length is sent, how large it can be, what kind of data it carries and
// its names), the binary-precision digits and decimal powers used by value decoding, and the
// engine's resource strings. Built at compile time; read-only; safe from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace halvik {

// How a value's length is sent.
enum class TTdsLengthKind : int32_t { lkNone = 0, lkByte = 1, lkWord = 2, lkLong = 3 };

// One row of the type-details table. A row whose TdsTypeName is empty marks a type code the
// engine does not support; the token readers reject columns and parameters of such a type.
struct TTdsTypeDatails {
    std::string_view TdsTypeName;
    std::string_view TypeName;
    std::string_view SQLTypeName;  // with "%s" for a length or "%d,%d" for precision and scale
    int32_t LengthKind = 0;        // a TTdsLengthKind value
    int32_t MaxLength = 0;         // size of a fixed type, largest length of a variable one
    int32_t Precision = 0;         // decimal digits; binary bits for FLT4TYPE and FLT8TYPE
    int32_t Scale = 0;
    bool IsCharacter = false;
    bool IsAnsi = false;
    bool IsUnicode = false;
    bool IsBinary = false;
    bool Reserved1 = false;
    bool Reserved2 = false;
    bool Reserved3 = false;
    bool HasTableName = false;  // the column format carries a table name after the length
    bool IsXml = false;
    bool HasTextPointer = false;  // a value starts with a text pointer and a timestamp
    bool IsDecimal = false;       // the format carries precision and scale
    bool IsSizedVariant = false;  // the length byte selects the fixed type
    bool IsVarChar = false;
    bool IsFixedLength = false;
    bool Reserved4 = false;
    bool HasLengthParameter = false;
    uint8_t Category = 0;
    bool IsStringOrBinary = false;
    bool IsNullable = false;
};

using TTdsTypeToDetailsArray = std::array<TTdsTypeDatails, 256>;

// TDS type codes that have a row in the base table.
namespace tdstype {
constexpr uint8_t NullType = 0x1F;
constexpr uint8_t ImageType = 0x22;
constexpr uint8_t TextType = 0x23;
constexpr uint8_t VarBinaryType = 0x25;
constexpr uint8_t IntNType = 0x26;
constexpr uint8_t VarCharType = 0x27;
constexpr uint8_t BinaryType = 0x2D;
constexpr uint8_t CharType = 0x2F;
constexpr uint8_t Int1Type = 0x30;
constexpr uint8_t BitType = 0x32;
constexpr uint8_t Int2Type = 0x34;
constexpr uint8_t Int4Type = 0x38;
constexpr uint8_t DateTim4Type = 0x3A;
constexpr uint8_t Flt4Type = 0x3B;
constexpr uint8_t MoneyType = 0x3C;
constexpr uint8_t DateTimeType = 0x3D;
constexpr uint8_t Flt8Type = 0x3E;
constexpr uint8_t BitNType = 0x68;
constexpr uint8_t DecimalNType = 0x6A;
constexpr uint8_t NumericNType = 0x6C;
constexpr uint8_t FltNType = 0x6D;
constexpr uint8_t MoneyNType = 0x6E;
constexpr uint8_t DateTimNType = 0x6F;
constexpr uint8_t Money4Type = 0x7A;
// The server's further types (rows of the ASE table below).
constexpr uint8_t BlobType = 0x24;
constexpr uint8_t DateType = 0x31;
constexpr uint8_t TimeType = 0x33;
constexpr uint8_t UInt1Type = 0x40;
constexpr uint8_t UInt2Type = 0x41;
constexpr uint8_t UInt4Type = 0x42;
constexpr uint8_t UInt8Type = 0x43;
constexpr uint8_t UIntNType = 0x44;
constexpr uint8_t DateNType = 0x7B;
constexpr uint8_t TimeNType = 0x93;
constexpr uint8_t XmlType = 0xA3;
constexpr uint8_t UniTextType = 0xAE;
constexpr uint8_t LongCharType = 0xAF;
constexpr uint8_t SInt1Type = 0xB0;
constexpr uint8_t BigDateTimeNType = 0xBB;
constexpr uint8_t BigTimeNType = 0xBC;
constexpr uint8_t Int8Type = 0xBF;
constexpr uint8_t LongBinaryType = 0xE1;
}  // namespace tdstype

// Request capabilities a server grants at login, numbered as the protocol numbers them:
// capability n is bit n % 8 of byte 13 - n / 8 of the request map.
namespace tdscap {
constexpr int DataLChar = 28;
constexpr int DataLBin = 29;
constexpr int DataUInt2 = 61;
constexpr int DataUInt4 = 62;
constexpr int DataUInt8 = 63;
constexpr int DataDate = 71;
constexpr int DataTime = 72;
constexpr int DataBigDateTime = 93;
constexpr int DataBigTime = 94;
}  // namespace tdscap

// The process-wide base table, indexed by the type code byte.
const TTdsTypeToDetailsArray& TdsTypeDetails();

// Decimal digits that a binary precision of `bits` (0..63) gives: max(1, floor(bits log10 2)).
uint8_t BinaryDigits(int bits);

// 10^|index| for index -8..8 as the time-of-day decoding scales fractional seconds: entries
// -8..-1 hold 10^7 down to 1, entries 0..8 hold 1 up to 10^8.
int64_t DecimalPowers(int index);

// The table the TDS 5.0 command contexts of an ASE connection decode with: the base table with
// the server's further types added (BLOB, DATE, TIME, the unsigned integers, DATEN, TIMEN, XML,
// UNITEXT, LONGCHAR, SINT1, BIGDATETIME, BIGTIME, INT8, LONGBINARY) and CHAR/BINARY with a
// one-byte length of at most 256.
const TTdsTypeToDetailsArray& AseTypeDetails();

// Wire length of a DECIMAL/NUMERIC value of `precision` digits (0..77), sign byte included:
// 1 + the bytes that hold 10^precision - 1. Raises for a precision outside 0..77.
int32_t NumericLength(int precision);
// The largest precision a numeric value may have (its magnitude fits 16 bytes).
constexpr int MaxNumericPrecision = 38;
// The longest numeric value on the wire: the sign byte and a 16-byte magnitude.
constexpr int MaxNumericLength = 17;

// The code page of a server character-set name ("utf8" 65001, "iso_1" 28591, "cp850" 850,
// ...), or 0 for a name the table does not hold.
uint32_t AseCharsetCodePage(std::string_view name);

// Resource strings of the TDS command classes.
std::string_view TdsResourceString(std::string_view identifier);

}  // namespace halvik
