/*
 * Holds the TDS decoding data as compile-time tables and answers lookups in them. Compact rows,
 * with their Boolean fields packed into flag bits, are spread by SetRows into two arrays of 256
 * entries indexed by the type code byte: a base table, and a second one that starts as the base
 * and then takes the server's additional and replacement rows. The accessors hand out references
 * to these arrays, read small numeric tables after a range check, or search short name lists.
 * Nothing is modified at run time, so the lookups need no lock and no set-up call.
 */
#include "tds/TdsConsts.h"

#include "base/Assert.h"

#include <span>

namespace halvik {

namespace {

// Flag bits of the table rows below; one bit per Boolean field of TTdsTypeDatails.
enum : uint32_t {
    // These bits exist only inside the rows: SetRows turns each one into a bool. A new flag needs
    // an unused bit here and its own line in SetRows, otherwise rows that set it have no effect.
    fCharacter = 1u << 0,
    fAnsi = 1u << 1,
    fUnicode = 1u << 2,
    fBinary = 1u << 3,
    fTableName = 1u << 4,
    fXml = 1u << 5,
    fTextPointer = 1u << 6,
    fDecimal = 1u << 7,
    fSizedVariant = 1u << 8,
    // Set for VARCHARTYPE alone; VARBINARYTYPE also has a variable length but goes without it.
    fVarChar = 1u << 9,
    fFixedLength = 1u << 10,
    fLengthParameter = 1u << 11,
    // A bit of its own, not derived from fCharacter or fBinary: the XMLTYPE row is character data
    // and LONGBINARYTYPE is binary, yet neither sets it.
    fStringOrBinary = 1u << 12,
    fNullable = 1u << 13,
};

// Rows are filled by position, so the field order must match the initializers below. Several
// neighbours share a type, and the compiler would accept swapped values: in MONEYTYPE, 0, 8, 19, 4
// means no length prefix, 8 bytes, precision 19 and scale 4.
struct TTypeRow {
    uint8_t Code;
    std::string_view TdsTypeName;
    std::string_view TypeName;
    std::string_view SQLTypeName;
    int32_t LengthKind;
    int32_t MaxLength;
    int32_t Precision;
    int32_t Scale;
    uint32_t Flags;
    uint8_t Category;
};

// The rows of the base table; every other code stays empty (unsupported).
constexpr TTypeRow kTypeRows[] = {
    {0x1F, "NULLTYPE", "Null", "", 0, 0, 0, 0, 0, 0},
    {0x22, "IMAGETYPE", "Image", "IMAGE", 3, 134217727, 0, 0,
     fBinary | fTableName | fTextPointer | fStringOrBinary | fNullable, 0},
    {0x23, "TEXTTYPE", "Text", "TEXT", 3, 134217727, 0, 0,
     fCharacter | fAnsi | fTableName | fTextPointer | fStringOrBinary | fNullable, 0},
    {0x25, "VARBINARYTYPE", "VarBinary", "VARBINARY(%s)", 1, 255, 0, 0,
     fBinary | fLengthParameter | fStringOrBinary | fNullable, 2},
    {0x26, "INTNTYPE", "", "INT", 1, 0, 0, 0, fSizedVariant | fNullable, 0},
    {0x27, "VARCHARTYPE", "VarChar", "VARCHAR(%s)", 1, 255, 0, 0,
     fCharacter | fAnsi | fVarChar | fLengthParameter | fStringOrBinary | fNullable, 7},
    {0x2D, "BINARYTYPE", "Binary", "BINARY(%s)", 2, 65536, 0, 0,
     fBinary | fFixedLength | fLengthParameter | fStringOrBinary | fNullable, 2},
    {0x2F, "CHARTYPE", "Char", "CHAR(%s)", 2, 0, 0, 0,
     fCharacter | fAnsi | fFixedLength | fLengthParameter | fStringOrBinary | fNullable, 7},
    {0x30, "INT1TYPE", "TinyInt", "TINYINT", 0, 1, 3, 0, 0, 0},
    {0x32, "BITTYPE", "Bit", "BIT", 0, 1, 0, 0, 0, 0},
    {0x34, "INT2TYPE", "SmallInt", "SMALLINT", 0, 2, 5, 0, 0, 0},
    {0x38, "INT4TYPE", "Int", "INT", 0, 4, 10, 0, 0, 0},
    {0x3A, "DATETIM4TYPE", "SmallDateTime", "SMALLDATETIME", 0, 4, 16, 0, 0, 0},
    {0x3B, "FLT4TYPE", "Real", "REAL", 0, 4, 24, 0, 0, 0},
    {0x3C, "MONEYTYPE", "Money", "MONEY", 0, 8, 19, 4, 0, 0},
    {0x3D, "DATETIMETYPE", "DateTime", "DATETIME", 0, 8, 23, 3, 0, 0},
    {0x3E, "FLT8TYPE", "Float", "FLOAT", 0, 8, 53, 0, 0, 0},
    {0x68, "BITNTYPE", "Bit", "BIT", 1, 1, 1, 0, fSizedVariant | fNullable, 0},
    {0x6A, "DECIMALNTYPE", "Decimal", "DECIMAL(%d,%d)", 1, 17, 38, 38, fDecimal | fNullable, 2},
    {0x6C, "NUMERICNTYPE", "Numeric", "NUMERIC(%d,%d)", 1, 17, 38, 38, fDecimal | fNullable, 2},
    {0x6D, "FLTNTYPE", "Float", "FLOAT", 1, 0, 0, 0, fSizedVariant | fNullable, 0},
    {0x6E, "MONEYNTYPE", "Money", "MONEY", 1, 8, 19, 4, fSizedVariant | fNullable, 0},
    {0x6F, "DATETIMNTYPE", "DateTime", "DATETIME", 1, 0, 0, 0, fSizedVariant | fNullable, 0},
    {0x7A, "MONEY4TYPE", "SmallMoney", "SMALLMONEY", 0, 4, 10, 4, 0, 0},
};

// The server's further types, added over a copy of the base table. DATEN and TIMEN values are
// 4 bytes on the wire (the column-format reader sets that length). CHAR and BINARY take a
// one-byte length of at most 256 here.
constexpr TTypeRow kAseTypeRows[] = {
    {0x24, "BLOBTYPE", "Blob", "", 3, 134217727, 0, 0, fBinary | fStringOrBinary | fNullable, 0},
    {0x2D, "BINARYTYPE", "Binary", "BINARY(%s)", 1, 256, 0, 0,
     fBinary | fFixedLength | fLengthParameter | fStringOrBinary | fNullable, 2},
    {0x2F, "CHARTYPE", "Char", "CHAR(%s)", 1, 0, 0, 0,
     fCharacter | fAnsi | fFixedLength | fLengthParameter | fStringOrBinary | fNullable, 7},
    {0x31, "DATETYPE", "Date", "DATE", 0, 4, 0, 0, 0, 0},
    {0x33, "TIMETYPE", "Time", "TIME", 0, 4, 0, 0, 0, 0},
    {0x40, "UINT1TYPE", "TinyInt", "TINYINT", 0, 1, 3, 0, 0, 0},
    {0x41, "UINT2TYPE", " UNSIGNED SMALLINT", " UNSIGNED SMALLINT", 0, 2, 5, 0, 0, 0},
    {0x42, "UINT4TYPE", "Unsigned int", "UNSIGNED INT", 0, 4, 10, 0, 0, 0},
    {0x43, "UINT8TYPE", "Unsigned bigint", "UNSIGNED BIGINT", 0, 8, 19, 0, 0, 0},
    {0x44, "UINTNTYPE", "", "UINT", 1, 0, 0, 0, fSizedVariant | fNullable, 0},
    {0x7B, "DATENTYPE", "Date", "DATE", 1, 3, 10, 0, fNullable, 0},
    {0x93, "TIMENTYPE", "Time", "TIME", 1, 5, 16, 7, fNullable, 0},
    {0xA3, "XMLTYPE", "XML", "", 3, 8000, 0, 0, fCharacter | fUnicode | fXml | fNullable, 0},
    {0xAE, "UNITEXTTYPE", "UniText", "UNITEXT", 3, 134217727, 0, 0,
     fCharacter | fUnicode | fTableName | fTextPointer | fStringOrBinary | fNullable, 0},
    {0xAF, "LONGCHARTYPE", "LongChar", "LONGCHAR(%s)", 3, 134217727, 0, 0,
     fCharacter | fAnsi | fLengthParameter | fStringOrBinary | fNullable, 0},
    {0xB0, "SINT1TYPE", "SmallInt", "SMALLINT", 0, 1, 3, 0, 0, 0},
    {0xBB, "BIGDATETIMETYPE", "Bigdatetime", "BIGDATETIME", 1, 8, 27, 0, fNullable, 0},
    {0xBC, "BIGTIMETYPE", "Bigtime", "BIGTIME", 1, 8, 16, 0, fNullable, 0},
    {0xBF, "INT8TYPE", "BigInt", "BIGINT", 0, 8, 19, 0, 0, 0},
    {0xE1, "LONGBINARYTYPE", "LongBinary", "LONGBINARY(%s)", 3, 2147483647, 0, 0,
     fBinary | fLengthParameter | fNullable, 0},
};

// Writes each row into the slot its code selects. The code is a uint8_t and the table has 256
// entries, so the index cannot leave the array. Slots without a row are left as they were, and if
// a code occurs twice the later row wins.
constexpr void SetRows(TTdsTypeToDetailsArray& table, std::span<const TTypeRow> rows) {
    for (const TTypeRow& row : rows) {
        // A reference, so the assignments below change the table itself. They set every field but
        // the Reserved ones, which leaves nothing of an earlier row: in the second table
        // BINARYTYPE goes from length kind 2 and maximum 65536 to kind 1 and 256.
        TTdsTypeDatails& d = table[row.Code];
        d.TdsTypeName = row.TdsTypeName;
        d.TypeName = row.TypeName;
        d.SQLTypeName = row.SQLTypeName;
        d.LengthKind = row.LengthKind;
        d.MaxLength = row.MaxLength;
        d.Precision = row.Precision;
        d.Scale = row.Scale;
        d.IsCharacter = (row.Flags & fCharacter) != 0;
        d.IsAnsi = (row.Flags & fAnsi) != 0;
        d.IsUnicode = (row.Flags & fUnicode) != 0;
        d.IsBinary = (row.Flags & fBinary) != 0;
        d.HasTableName = (row.Flags & fTableName) != 0;
        d.IsXml = (row.Flags & fXml) != 0;
        d.HasTextPointer = (row.Flags & fTextPointer) != 0;
        d.IsDecimal = (row.Flags & fDecimal) != 0;
        d.IsSizedVariant = (row.Flags & fSizedVariant) != 0;
        d.IsVarChar = (row.Flags & fVarChar) != 0;
        d.IsFixedLength = (row.Flags & fFixedLength) != 0;
        d.HasLengthParameter = (row.Flags & fLengthParameter) != 0;
        d.Category = row.Category;
        d.IsStringOrBinary = (row.Flags & fStringOrBinary) != 0;
        d.IsNullable = (row.Flags & fNullable) != 0;
    }
}

constexpr TTdsTypeToDetailsArray BuildTypeDetails() {
    // The braces give every slot its default values, including the empty TdsTypeName that marks an
    // unsupported code.
    TTdsTypeToDetailsArray table{};
    SetRows(table, kTypeRows);
    return table;
}

// The base rows must go in first, because kAseTypeRows repeats the codes 0x2D and 0x2F to replace
// them. In the opposite order the base forms of BINARY and CHAR would win.
constexpr TTdsTypeToDetailsArray BuildAseTypeDetails() {
    TTdsTypeToDetailsArray table = BuildTypeDetails();
    SetRows(table, kAseTypeRows);
    return table;
}

// As constants evaluated by the compiler, both tables are complete before any dynamic
// initialization runs, so the static initializers of other sources may use them too.
constexpr TTdsTypeToDetailsArray kTypeDetails = BuildTypeDetails();
// A full array of its own rather than a list of differences, so a reader needs one index and no
// fallback. A row added to kTypeRows shows up here as well, unless kAseTypeRows has the same code.
constexpr TTdsTypeToDetailsArray kAseTypeDetails = BuildAseTypeDetails();

// 1 + ceil(p * log 10 / log 256) for p = 0..77.
constexpr std::array<uint8_t, 78> kNumericLengths = {
    1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,  7,  7,  8,  8,  9,  9,  9,
    10, 10, 11, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17, 18,
    18, 19, 19, 19, 20, 20, 21, 21, 21, 22, 22, 23, 23, 24, 24, 24, 25, 25, 26, 26,
    26, 27, 27, 28, 28, 28, 29, 29, 30, 30, 31, 31, 31, 32, 32, 33, 33, 33,
};

// Name is the search key and is compared exactly. Several names may share a code page, as big5 and
// big5hk do with 950, so the mapping cannot be reversed uniquely.
struct TCharsetRow {
    std::string_view Name;
    uint32_t CodePage;
};

// The server's character-set names. "iso88599" is ISO-8859-9 (28599): ISO-8859-1 would turn
// the six Turkish letters into Icelandic ones.
constexpr TCharsetRow kCharsets[] = {
    {"cp437", 437},   {"cp850", 850},   {"iso_1", 28591},  {"iso88599", 28599}, {"sjis", 932},
    {"cp949", 949},   {"big5", 950},    {"big5hk", 950},   {"cp1250", 1250},    {"cp1253", 1253},
    {"cp1255", 1255}, {"cp1256", 1256}, {"cp1254", 1254},  {"eucgb", 51936},    {"utf8", 65001},
};

// floor(bits * log10(2)), at least 1, for 0..63 bits.
constexpr std::array<uint8_t, 64> kBinaryDigits = {
    1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,  5,  6,  6,
    6,  6,  7,  7,  7,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 11, 11, 11, 12, 12, 12, 12,
    13, 13, 13, 14, 14, 14, 15, 15, 15, 15, 16, 16, 16, 17, 17, 17, 18, 18, 18, 18,
};

// Index i is stored at position i + 8. Positions 7 and 8 both hold 1, so -1 and 0 give the same
// factor, and the negative side runs one power behind: -8 gives 10^7 while 8 gives 10^8.
constexpr std::array<int64_t, 17> kDecimalPowers = {
    10000000, 1000000, 100000, 10000, 1000,  100,    10,      1,                    // -8 .. -1
    1,        10,      100,    1000,  10000, 100000, 1000000, 10000000, 100000000,  // 0 .. 8
};

struct TResourceString {
    std::string_view Identifier;
    std::string_view Text;
};

// Identifiers are stored in lower case and matched exactly, so a caller must pass them in that
// form.
constexpr TResourceString kResourceStrings[] = {
    {"tdsconsts.sobjectwasopen",
     "Object was open.\r\nCannot execute command in current transaction context until previous opened "
     "DataSet "
     "is fetched to end"},
    {"tdsconsts.scannotcreatenewconnectionintransaction",
     "Cannot create new connection because in manual or distributed transaction mode"},
    {"tdsconsts.sconnectionisbusy", "Connection is busy with results for another command"},
    {"tdsconsts.sfieldindexerror", "Field index out of range"},
};

}  // namespace

// The reference stays valid for the whole run of the program, so callers may keep it or pointers
// to its rows.
const TTdsTypeToDetailsArray& TdsTypeDetails() {
    return kTypeDetails;
}

uint8_t BinaryDigits(int bits) {
    // Checked before the read because operator[] of std::array does no check itself. As an
    // example, 53 bits give 15 digits, since 53 * 0.30103 is 15.95 and is rounded down.
    HALVIK_ASSERT(bits >= 0 && bits < 64, "binary precision out of range");
    return kBinaryDigits[static_cast<size_t>(bits)];
}

int64_t DecimalPowers(int index) {
    HALVIK_ASSERT(index >= -8 && index <= 8, "decimal power index out of range");
    // The shift by 8 makes the lowest index the first element: -8 reads position 0 and 8 reads
    // position 16, the last one.
    return kDecimalPowers[static_cast<size_t>(index + 8)];
}

const TTdsTypeToDetailsArray& AseTypeDetails() {
    return kAseTypeDetails;
}

int32_t NumericLength(int precision) {
    // The upper bound follows the size of the table, so lengthening the table widens the accepted
    // range. Precision 38 gives 17, the sign byte and 16 bytes of magnitude.
    HALVIK_ASSERT(precision >= 0 && precision < static_cast<int>(kNumericLengths.size()),
                  "numeric precision out of range");
    return kNumericLengths[static_cast<size_t>(precision)];
}

// A linear search, adequate for so short a list. The comparison is case-sensitive: "utf8" gives
// 65001, while "UTF8" falls through to 0.
uint32_t AseCharsetCodePage(std::string_view name) {
    for (const TCharsetRow& row : kCharsets) {
        if (row.Name == name) {
            return row.CodePage;
        }
    }
    // No row holds code page 0, so this result cannot be confused with a match; callers have to
    // test for it.
    return 0;
}

// The returned view refers to a string literal and therefore never dangles. An unknown identifier
// gives an empty view instead of an error.
std::string_view TdsResourceString(std::string_view identifier) {
    for (const auto& s : kResourceStrings) {
        if (s.Identifier == identifier) {
            return s.Text;
        }
    }
    return std::string_view();
}

}  // namespace halvik
