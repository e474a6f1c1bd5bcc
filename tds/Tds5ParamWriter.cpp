/*
 * Encodes the parameters of a command as two TDS 5.0 tokens: a format list, then the values in the
 * same order. The type table, indexed by the wire type, decides how the length of each parameter
 * is written and whether it may be null. Format and value are produced in separate passes from the
 * same reference and value, and they must announce and write the same width; WireType, VarlenSize
 * and NumericOf are shared between the passes for that reason. Fixed-size types other than BitType
 * are refused when the value is written, so they have to go through MapToNullableForm first.
 */
#include "tds/Tds5ParamWriter.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <optional>
#include <utility>
#include <cmath>

#include "base/Assert.h"
#include "base/ByteOrder.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "net/CRVio.h"
#include "tds/Tds5CommandContext.h"
#include "tds/TdsNet.h"
#include "tds/TdsValues.h"

namespace halvik {

namespace {

const char* const SWrongUserType = "GetVarlenSize wrong user type %d";
const char* const SUnknownParamType = "GetVarlenSize unknown param type %X";
const char* const SNullNotAllowedNamed = "Null value is not allowed in %s, param %s";
const char* const SNullNotAllowed = "Null value is not allowed in %s";
const char* const SFixedNotImplemented = "FIXED_LENGTH_TYPE: TdsFieldType %X not implemented yet";
const char* const SByteNotImplemented = "LENGTH_TYPE_BYTE: TdsFieldType %d not implemented yet";
const char* const SLongNotImplemented = "LENGTH_TYPE_LONG: TdsFieldType %d not implemented yet";
const char* const SUnknownUserType = "Unknown UserType %d";
const char* const SNotArray = "Not an array or Blob";
const char* const SValueTooLong = "Parameter value of %d bytes exceeds the %d-byte limit of its type";
const char* const SNumericPrecision = "Numeric parameter precision %d exceeds 38";
const char* const SSmallOutOfRange = "Parameter value out of the range of %s";

// One row of the mapping from a fixed-size type to its nullable counterpart. The user type belongs
// to the mapping because the nullable type alone does not tell the width; VarlenSize reads it from
// the user type.
struct TNullableForm {
    uint8_t Fixed;
    uint8_t Nullable;
    uint8_t UserType;
};
constexpr TNullableForm kNullableForms[] = {
    {0x30, 0x26, 5},  {0x34, 0x26, 6},  {0x38, 0x26, 7},  {0x40, 0x26, 5},  {0x41, 0x44, 44},
    {0x42, 0x44, 45}, {0x43, 0x44, 46}, {0xB0, 0x26, 5},  {0xBF, 0x26, 42}, {0x3C, 0x6E, 17},
    {0x7A, 0x6E, 17}, {0x3B, 0x6D, 8},  {0x3E, 0x6D, 8},  {0x3A, 0x6F, 12}, {0x3D, 0x6F, 12},
};

// Unsigned integers travel as UINTN: an INTN of an unsigned user type would be read back
// signed, so values above the signed range would change.
bool IsUnsignedUserType(int32_t userType) {
    return userType == 44 || userType == 45 || userType == 46;
}

// Both passes take the type from here, so format and value cannot disagree about signedness. Only
// IntNType with one of the unsigned user types changes; the reference itself is left as it is.
uint8_t WireType(const TTDSParamRef& ref) {
    return ref.DataType == tdstype::IntNType && IsUnsignedUserType(ref.UserType) ? tdstype::UIntNType : ref.DataType;
}

// Text of these user types is sent as UTF-16 code units, low byte first, instead of going through
// the connection's encoder.
bool IsWideUserType(int32_t userType) {
    return userType == 34 || userType == 35;
}

std::string NameOf(const TTdsTypeDatails& d) {
    return std::string(d.TdsTypeName);
}

// Magnitude digits of a numeric record.
int DigitCount(unsigned __int128 v) {
    // Zero has no digits here and gives 0; NumericOf raises the precision to at least 1 for it.
    int n = 0;
    while (v != 0) {
        v /= 10;
        ++n;
    }
    return n;
}

// A numeric value with the precision and scale it travels with. The defaults of 10 and 2 are what
// a null without a usable declaration is announced as.
struct TNumericParam {
    DB_NUMERIC Num{};
    int Precision = 10;
    int Scale = 2;
};

// The value's own precision and scale, or those the parameter declares (DataLength 1..38 and
// Scale) where the value fits them: a declared NUMERIC(p,s) travels as NUMERIC(p,s), its
// magnitude scaled up to s digits.
TNumericParam NumericOf(const TVariant& value, const TTDSParamRef& ref) {
    TNumericParam p;
    // The declaration counts only if it is a valid numeric type, with the scale between 0 and the
    // precision; otherwise the value's own figures are used.
    const bool declared = ref.DataLength >= 1 && ref.DataLength <= MaxNumericPrecision && ref.Scale >= 0 &&
                          ref.Scale <= ref.DataLength;
    // A null has no digits to measure, so its format comes from the declaration or the defaults,
    // and the magnitude stays zero.
    if (value.IsEmptyOrNull()) {
        if (declared) {
            p.Precision = ref.DataLength;
            p.Scale = ref.Scale;
        }
        return p;
    }
    BcdToDBNumeric(p.Num, value.AsBcd());
    p.Scale = p.Num.scale;
    // The digits of the magnitude may be fewer than the scale: 0.05 has magnitude 5 and scale 2,
    // so the precision is raised from 1 to 2. Zero with scale 0 gets precision 1.
    p.Precision = std::max({DigitCount(DBNumericMagnitude(p.Num)), p.Scale, 1});
    if (p.Precision > MaxNumericPrecision) {
        throw Exception(VioFormat(SNumericPrecision, p.Precision));
    }
    // Fits when neither fraction nor integer digits are lost. 12.5 has magnitude 125, precision 3
    // and scale 1; for NUMERIC(10,2) the scale 2 covers 1 and its 2 integer digits fit in 8, so
    // the magnitude becomes 1250. A value that does not fit, such as 1.234 for that type, keeps
    // its own precision and scale. The product has at most 38 digits, which 128 bits can hold.
    if (declared && ref.Scale >= p.Scale && p.Precision - p.Scale <= ref.DataLength - ref.Scale) {
        unsigned __int128 magnitude = DBNumericMagnitude(p.Num);
        for (int i = p.Scale; i < ref.Scale; ++i) {
            magnitude *= 10;
        }
        // The magnitude is stored back with its lowest byte first, so val[0] holds the least
        // significant one; WriteValue relies on this order when it reverses the bytes.
        for (int i = 0; i < 16; ++i) {
            p.Num.val[i] = static_cast<uint8_t>(magnitude >> (8 * i));
        }
        p.Num.scale = static_cast<int8_t>(ref.Scale);
        p.Num.precision = static_cast<uint8_t>(ref.DataLength);
        p.Precision = ref.DataLength;
        p.Scale = ref.Scale;
    }
    return p;
}

// DATETIME's days since 1900-01-01 and 1/300 s ticks of a timestamp's parts (a time of day alone
// on 1900-01-01), rounded to the nearest tick; nothing outside 1753-01-01 .. 9999-12-31.
std::optional<std::pair<int64_t, int64_t>> DateTimeTicks(const TSQLTimeStamp& ts) {
    const auto date = TryEncodeDate(ts.Year, ts.Month, ts.Day);
    if (!date) {
        return std::nullopt;
    }
    // The encoded date counts from 1899-12-30, so 1900-01-01 is 2 there and 0 here.
    int64_t days = static_cast<int64_t>(*date) - 2;
    // Fractions are nanoseconds, reduced to microseconds. The arithmetic stays in integers, so the
    // rounding to ticks below is exact.
    const int64_t us = ((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000000LL + ts.Fractions / 1000;
    // Adding half the divisor rounds to the nearest tick: 10,000 microseconds give 3 ticks and
    // 3,333 give 1.
    int64_t ticks = (us * 300 + 500000) / 1000000;
    // Rounding can reach the end of the day: 23:59:59.999 gives 25,920,000 ticks, a full day, and
    // becomes tick 0 of the next day.
    if (ticks >= 300LL * 86400) {
        ticks -= 300LL * 86400;
        ++days;
    }
    // Tested after the carry, so a time that rounds past the last day of 9999 is refused as well.
    if (days < -53690 || days > 2958463) {
        return std::nullopt;
    }
    return std::make_pair(days, ticks);
}

}  // namespace

// Replaces a fixed-size type by its nullable form, in place, together with the user type that
// carries its width. A type that is not in the table is left unchanged, and so is one that is
// already nullable.
void MapToNullableForm(TTDSParamRef& ref) {
    for (const TNullableForm& f : kNullableForms) {
        if (f.Fixed == ref.DataType) {
            ref.DataType = f.Nullable;
            ref.UserType = f.UserType;
            return;
        }
    }
}

TTDS5ParamWriter::TTDS5ParamWriter(const TTdsTypeToDetailsArray& types, TEncodeText encode, bool noStatus)
    : FTypes(types), FEncode(std::move(encode)), FNoStatus(noStatus) {}

// The data width in bytes of a sized nullable type, taken from the user type. WriteFormat
// announces this width and WriteValue writes it, so a new user type needs both this function and
// the branch that writes it. For other types the result is only a lower bound that WriteFormat
// combines with the table's maximum.
int32_t TTDS5ParamWriter::VarlenSize(const TTdsTypeDatails& details, uint8_t type, int32_t userType) {
    if (details.IsSizedVariant) {
        switch (type) {
            case tdstype::UIntNType:
                switch (userType) {
                    case 44:
                        return 2;
                    case 45:
                        return 4;
                    case 46:
                        return 8;
                    default:
                        // An unknown user type throws instead of getting a guessed width, since a
                        // wrong width would shift every byte the server reads after it.
                        throw Exception(VioFormat(SWrongUserType, userType));
                }
            case tdstype::IntNType:
                switch (userType) {
                    case 5:
                        return 1;
                    case 6:
                    case 44:
                        return 2;
                    case 7:
                    case 45:
                    case 53:
                        return 4;
                    case 42:
                    case 46:
                        return 8;
                    default:
                        throw Exception(VioFormat(SWrongUserType, userType));
                }
            case tdstype::BitNType:
                return 1;
            case tdstype::FltNType:
            case tdstype::MoneyNType:
                return userType == 23 ? 4 : 8;
            case tdstype::DateTimNType:
                return userType == 22 ? 4 : 8;
            default:
                throw Exception(VioFormat(SUnknownParamType, type));
        }
    }
    if (type == tdstype::DateNType || type == tdstype::TimeNType) {
        return 4;
    }
    return type == tdstype::NumericNType || type == tdstype::DecimalNType ? 17 : 1;
}

// Appends the format token and the value token for all parameters; refs and values go by index and
// must have the same size. A value that cannot be encoded throws when the stream already holds the
// bytes before it, so the content written so far is of no use to the caller after an exception.
void TTDS5ParamWriter::Write(TTDSWriteMemoryStream& stream, std::span<const TTDSParamRef> refs,
                             std::span<const TVariant> values) {
    HALVIK_ASSERT(refs.size() == values.size(), "one value per parameter");
    stream.WriteByte(tds5token::ParamFmt);
    // Length and count are not known yet, so two zero words hold their place, and this position is
    // where they are filled in.
    const int64_t lengthAt = stream.Size();
    stream.WriteWord(0);
    stream.WriteWord(0);
    uint16_t count = 0;
    for (size_t i = 0; i < refs.size(); ++i) {
        const TTDSParamDirection dir = refs[i].Direction;
        const bool output = dir == TTDSParamDirection::pdOutput || dir == TTDSParamDirection::pdInputOutput ||
                            dir == TTDSParamDirection::pdResult;
        // The value is passed to the format as well, because the precision and scale of a numeric
        // parameter may depend on it.
        WriteFormat(stream, refs[i], output ? 1 : 0, values[i]);
        ++count;
    }
    uint8_t patch[4];
    // The length covers what follows its own two bytes, the count included. One INTN parameter
    // with a two-byte name and a status byte takes 1+2+1+4+1+1+1 = 11 bytes, and with the count
    // the length is 13.
    StoreLE16(patch, static_cast<uint16_t>(stream.Size() - lengthAt - 2));
    StoreLE16(patch + 2, count);
    stream.WriteAt(patch, lengthAt);
    stream.WriteByte(tds5token::Params);
    // The values carry neither names nor indexes; the server matches them to the formats by
    // position alone.
    for (size_t i = 0; i < refs.size(); ++i) {
        WriteValue(stream, refs[i], values[i]);
    }
}

// Writes one entry of the format list: name, optional status, user type, type, length part and
// locale. The length part has the shape the type's LengthKind asks for, and the server reads the
// value by it.
void TTDS5ParamWriter::WriteFormat(TTDSWriteMemoryStream& stream, const TTDSParamRef& ref, uint8_t status,
                                   const TVariant& value) {
    const TBytes name = FEncode(ref.Name);
    // The name's length is a single byte and counts encoded bytes, not characters.
    HALVIK_ASSERT(name.size() <= 255, "parameter name too long");
    stream.WriteByte(static_cast<uint8_t>(name.size()));
    stream.Write(name);
    if (!FNoStatus) {
        stream.WriteByte(status);
    }
    const uint8_t type = WireType(ref);
    stream.WriteInteger(static_cast<uint32_t>(ref.UserType));
    stream.WriteByte(type);
    // The null type has neither length nor locale, and WriteValue writes nothing for it either.
    if (type == tdstype::NullType) {
        return;
    }
    const TTdsTypeDatails& d = FTypes[type];
    // A type without a name in the table has no usable row, so its length kind would mean nothing.
    HALVIK_ASSERT(!d.TdsTypeName.empty(), "parameter of an unsupported type");
    if (ref.DataType == tdstype::BlobType) {
        // The class byte follows the user type: 2 gives 3, 35 gives 5, and other user types, 34
        // among them, give 4. The word after it is an empty name with length zero.
        stream.WriteByte(ref.UserType == 2 ? 3 : (ref.UserType == 35 ? 5 : 4));
        stream.WriteWord(0);
    } else {
        // A nullable fixed-size format declares the width WriteValue writes (a server refuses any
        // other); CHAR, whose table row has no maximum, the most a one-byte length holds.
        int32_t length = d.IsSizedVariant ? VarlenSize(d, type, ref.UserType)
                                          : std::max(VarlenSize(d, type, ref.UserType), d.MaxLength);
        if (type == tdstype::CharType) {
            length = 255;
        }
        switch (d.LengthKind) {
            case 1:
                if (ref.DataType == tdstype::DecimalNType || ref.DataType == tdstype::NumericNType) {
                    // Computed from the same value and reference as in WriteValue, so the length
                    // announced here is the one the value is written with.
                    const TNumericParam p = NumericOf(value, ref);
                    stream.WriteByte(static_cast<uint8_t>(NumericLength(p.Precision)));
                    stream.WriteByte(static_cast<uint8_t>(p.Precision));
                    stream.WriteByte(static_cast<uint8_t>(p.Scale));
                } else if (ref.DataType == tdstype::BigDateTimeNType || ref.DataType == tdstype::BigTimeNType) {
                    stream.WriteByte(8);
                    stream.WriteByte(6);
                } else if (ref.DataType == tdstype::DateNType || ref.DataType == tdstype::TimeNType) {
                    stream.WriteByte(4);
                } else {
                    // The announced length has one byte, so a larger maximum from the table is cut
                    // to 255, the same limit WriteText enforces for such values.
                    stream.WriteByte(static_cast<uint8_t>(std::min(length, 255)));
                }
                break;
            case 2:
                stream.WriteWord(static_cast<uint16_t>(std::min(length, 65535)));
                break;
            case 3:
                stream.WriteInteger(static_cast<uint32_t>(length));
                if (d.HasTableName) {
                    stream.WriteWord(0);  // TEXT and IMAGE: no table name
                }
                break;
            default:
                break;
        }
    }
    stream.WriteByte(0);  // locale
}

// Writes the bytes of a text or binary value with a one-byte length for kind 1 and a four-byte
// length otherwise. A byte array is sent as it is; other values are turned into text, in UTF-16
// for the wide user types and through the encoder for the rest. The caller has dealt with null
// before.
void TTDS5ParamWriter::WriteText(TTDSWriteMemoryStream& stream, const TTDSParamRef& ref, const TVariant& value,
                                 int lengthKind) {
    TBytes bytes;
    if (const auto* raw = value.Get<std::vector<uint8_t>>()) {
        bytes = *raw;
    } else if (IsWideUserType(ref.UserType)) {
        std::u16string wide = value.AsWideString();
        // With a one-byte length, zero means NULL, so an empty text would arrive as NULL; one
        // blank keeps the two apart.
        if (wide.empty() && lengthKind == 1) {
            wide.assign(1, u' ');
        }
        bytes.resize(wide.size() * 2);
        for (size_t i = 0; i < wide.size(); ++i) {
            StoreLE16(bytes.data() + 2 * i, static_cast<uint16_t>(wide[i]));
        }
    } else {
        bytes = FEncode(value.AsString());
        if (bytes.empty() && lengthKind == 1) {
            bytes.push_back(' ');  // an empty text is sent as one blank
        }
    }
    if (lengthKind == 1) {
        // The limit is in bytes after encoding: a wide text of 127 characters takes 254 bytes and
        // passes, one of 128 takes 256 and throws. The value is never cut short silently.
        if (bytes.size() > 255) {
            throw Exception(VioFormat(SValueTooLong, static_cast<int>(bytes.size()), 255));
        }
        stream.WriteBVarByte(bytes);
    } else {
        stream.WriteLongVarByte(bytes);
    }
}

// Writes one value in the shape WriteFormat announced for it. A missing output value is replaced
// first, then nulls are settled, then the length kind selects the fixed, long or one-byte branch,
// and in the last the type selects the encoding.
void TTDS5ParamWriter::WriteValue(TTDSWriteMemoryStream& stream, const TTDSParamRef& ref, const TVariant& input) {
    const uint8_t type = WireType(ref);
    if (type == tdstype::NullType) {
        return;
    }
    const TTdsTypeDatails& d = FTypes[type];
    // Works on a copy, since the caller's value is const and may have to be replaced below.
    TVariant value = input;
    // This holds for pure output parameters only. A null in an input/output parameter is a value
    // the application supplies and is sent as NULL where the type allows it.
    if (value.IsEmptyOrNull() && ref.Direction == TTDSParamDirection::pdOutput) {
        // An output parameter without a value is sent with a placeholder of its type.
        switch (type) {
            case tdstype::BlobType:
            case tdstype::VarBinaryType:
            case tdstype::LongBinaryType:
                // The placeholder is as long as the declared length, within 1 to 255: an
                // undeclared 0 gives one byte and 4000 gives 255.
                value = TVariant(std::vector<uint8_t>(static_cast<size_t>(std::clamp(ref.DataLength, 1, 255)), 0));
                break;
            case tdstype::IntNType:
            case tdstype::UIntNType:
            case tdstype::BitType:
            case tdstype::BitNType:
                value = TVariant(int32_t{0});
                break;
            case tdstype::VarCharType:
            case tdstype::LongCharType:
                value = TVariant(std::string(static_cast<size_t>(std::clamp(ref.DataLength, 1, 255)), ' '));
                break;
            case tdstype::FltNType:
            case tdstype::MoneyNType:
            case tdstype::DateTimNType:
                value = TVariant(0.0);
                break;
            case tdstype::BigDateTimeNType:
            case tdstype::BigTimeNType:
                value = TVariant::Date(1.0);
                break;
            default:
                break;
        }
    }
    // Settled after the placeholder is in place, so a replaced output value no longer counts as
    // null. Types without a placeholder, the numeric ones for example, go on as NULL.
    const bool isNull = value.IsEmptyOrNull();
    if (isNull && !d.IsNullable) {
        const TTDSParamDirection dir = ref.Direction;
        // The fixed bit type has no way to express null. For parameters that return something,
        // false takes its place; for input and unknown directions the null is an error. isNull
        // stays true here, which does no harm because the fixed-length branch does not read it.
        if (type == tdstype::BitType && dir != TTDSParamDirection::pdInput && dir != TTDSParamDirection::pdUnknown) {
            value = TVariant(false);
        } else if (ref.Name.empty()) {
            throw Exception(VioFormat(SNullNotAllowed, NameOf(d).c_str()));
        } else {
            throw Exception(VioFormat(SNullNotAllowedNamed, NameOf(d).c_str(), ref.Name.c_str()));
        }
    }
    switch (d.LengthKind) {
        case 0:
            // Among the fixed-size types only the bit is written directly; the others are expected
            // in their nullable form.
            if (type != tdstype::BitType) {
                throw Exception(VioFormat(SFixedNotImplemented, type));
            }
            stream.WriteByte(value.AsBoolean() ? 1 : 0);
            return;
        case 1:
            break;
        case 3:
            if (type == tdstype::BlobType) {
                // Long-value prefix (1 null, 2 empty, 0 value), class byte and id, chunks.
                if (isNull) {
                    stream.WriteByte(1);
                    return;
                }
                TBytes bytes;
                if (const auto* raw = value.Get<std::vector<uint8_t>>()) {
                    bytes = *raw;
                } else if (ref.UserType == 35 || ref.UserType == 34) {
                    const std::u16string wide = value.AsWideString();
                    bytes.resize(wide.size() * 2);
                    for (size_t i = 0; i < wide.size(); ++i) {
                        StoreLE16(bytes.data() + 2 * i, static_cast<uint16_t>(wide[i]));
                    }
                } else {
                    bytes = FEncode(value.AsString());
                }
                // Empty has its own prefix here, so unlike the one-byte texts it needs no blank to
                // differ from NULL.
                if (bytes.empty()) {
                    stream.WriteByte(2);
                    return;
                }
                stream.WriteByte(0);
                stream.WriteByte(0);
                stream.WriteWord(0);
                constexpr size_t chunk = 0x10000;
                // Each chunk has a four-byte length with the top bit set, and a length of zero
                // ends the value. 70,000 bytes go as chunks of 65,536 and 4,464, announced as
                // 0x80010000 and 0x80001170.
                for (size_t at = 0; at < bytes.size(); at += chunk) {
                    const size_t n = std::min(chunk, bytes.size() - at);
                    stream.WriteInteger(static_cast<uint32_t>(n) | 0x80000000u);
                    stream.Write(std::span<const uint8_t>(bytes.data() + at, n));
                }
                stream.WriteInteger(0);
                return;
            }
            if (type == tdstype::XmlType || type == tdstype::LongCharType || type == tdstype::LongBinaryType ||
                type == tdstype::TextType || type == tdstype::ImageType) {
                if (d.HasTextPointer) {
                    // TEXT and IMAGE: a value starts with a text pointer and a timestamp, which
                    // a parameter leaves zero; no pointer is NULL.
                    if (isNull) {
                        stream.WriteByte(0);
                        return;
                    }
                    constexpr uint8_t kZeros[16 + 8] = {};
                    // The 16 is the length of the pointer alone; 24 zero bytes follow, 16 for the
                    // pointer and 8 for the timestamp.
                    stream.WriteByte(16);
                    stream.Write(std::span<const uint8_t>(kZeros, sizeof kZeros));
                } else if (isNull) {
                    stream.WriteInteger(0);
                    return;
                }
                // Binary types accept bytes or text. A number or a date would otherwise be
                // converted to its text form by WriteText and stored as characters.
                if ((type == tdstype::LongBinaryType || type == tdstype::ImageType) &&
                    value.Get<std::vector<uint8_t>>() == nullptr && !value.IsText()) {
                    throw Exception(SNotArray);
                }
                // Length kind 3 selects the four-byte length, so neither the added blank nor the
                // 255-byte limit applies.
                WriteText(stream, ref, value, 3);
                return;
            }
            throw Exception(VioFormat(SLongNotImplemented, type));
        default:
            throw Exception(VioFormat(SByteNotImplemented, type));
    }
    // One-byte length kinds.
    if (isNull) {
        // A zero length is how every type with a one-byte length says NULL, which is why the
        // branches below write at least one data byte for a number or a date.
        stream.WriteByte(0);
        return;
    }
    uint8_t b[8];
    switch (type) {
        case tdstype::VarBinaryType:
        case tdstype::BinaryType:
            if (value.Get<std::vector<uint8_t>>() == nullptr) {
                // Text is accepted for a binary parameter only with these user types; WriteText
                // then picks UTF-16 or the encoder by the same user type.
                if ((ref.UserType == 25 || ref.UserType == 35 || ref.UserType == 34) && value.IsText()) {
                    WriteText(stream, ref, value, 1);
                    return;
                }
                throw Exception(SNotArray);
            }
            WriteText(stream, ref, value, 1);
            return;
        case tdstype::VarCharType:
        case tdstype::CharType:
            WriteText(stream, ref, value, 1);
            return;
        case tdstype::IntNType:
            // The length byte has to repeat the width VarlenSize gave the format for this user
            // type, so the two switches must be changed together.
            switch (ref.UserType) {
                case 5:
                    stream.WriteByte(1);
                    stream.WriteByte(static_cast<uint8_t>(value.AsInt64()));
                    return;
                case 6:
                case 44:
                    stream.WriteByte(2);
                    stream.WriteWord(static_cast<uint16_t>(value.AsInt64()));
                    return;
                case 7:
                case 45:
                case 53:
                    stream.WriteByte(4);
                    stream.WriteInteger(static_cast<uint32_t>(value.AsInt64()));
                    return;
                case 42:
                    stream.WriteByte(8);
                    stream.WriteInt64(static_cast<uint64_t>(value.AsInt64()));
                    return;
                case 46:
                    stream.WriteByte(8);
                    stream.WriteInt64(value.AsUInt64());
                    return;
                default:
                    throw Exception(VioFormat(SUnknownUserType, ref.UserType));
            }
        case tdstype::UIntNType:
            // VarlenSize throws for a user type that is not unsigned, so the default branch here
            // is the width 8. The value is read unsigned: 3,000,000,000 in four bytes goes out as
            // 0xB2D05E00.
            switch (VarlenSize(d, type, ref.UserType)) {
                case 2:
                    stream.WriteByte(2);
                    stream.WriteWord(static_cast<uint16_t>(value.AsUInt64()));
                    return;
                case 4:
                    stream.WriteByte(4);
                    stream.WriteInteger(static_cast<uint32_t>(value.AsUInt64()));
                    return;
                default:
                    stream.WriteByte(8);
                    stream.WriteInt64(value.AsUInt64());
                    return;
            }
        case tdstype::BitNType:
            stream.WriteByte(1);
            stream.WriteByte(value.AsBoolean() ? 1 : 0);
            return;
        case tdstype::DecimalNType:
        case tdstype::NumericNType: {
            const TNumericParam p = NumericOf(value, ref);
            const int32_t length = NumericLength(p.Precision);
            stream.WriteByte(static_cast<uint8_t>(length));
            // In the numeric record a sign of 1 means positive, while the wire uses 0 for positive
            // and 1 for negative.
            stream.WriteByte(p.Num.sign == 1 ? 0 : 1);
            // The length includes the sign byte, so length - 1 magnitude bytes follow, highest
            // first, from an array that holds the lowest first. For magnitude 1250 and a length of
            // 5 they are 00 00 04 E2. Positions beyond the 16 stored bytes are sent as zero.
            for (int32_t i = length - 2; i >= 0; --i) {
                stream.WriteByte(i < 16 ? p.Num.val[i] : 0);
            }
            return;
        }
        case tdstype::FltNType:
            if (ref.UserType == 23) {
                stream.WriteByte(4);
                stream.WriteSingle(static_cast<float>(value.AsDouble()));
            } else {
                double v = value.AsDouble();
                // This user type is sent as a float rounded to four decimals: 1.23456 becomes
                // 1.2346.
                if (ref.UserType == 26) {
                    v = std::round(v * 10000.0) / 10000.0;
                }
                stream.WriteByte(8);
                stream.WriteDouble(v);
            }
            return;
        case tdstype::MoneyNType: {
            // Money is counted in units of 1/10000, so 12.5 is 125,000. A currency value already
            // holds such units and is taken as it is, without a detour through a double that could
            // lose digits.
            const int64_t units = value.Get<TVariant::TCurrency>() != nullptr
                                      ? value.Get<TVariant::TCurrency>()->Value
                                      : std::llround(value.AsDouble() * 10000.0);
            // The value's width follows the width its format announced.
            if (VarlenSize(d, type, ref.UserType) == 4) {
                // Four bytes reach from -214748.3648 to 214748.3647; a value outside would wrap in
                // the cast, so it is refused.
                if (units < INT32_MIN || units > INT32_MAX) {
                    throw Exception(VioFormat(SSmallOutOfRange, "SMALLMONEY"));
                }
                stream.WriteByte(4);
                stream.WriteInteger(static_cast<uint32_t>(static_cast<int32_t>(units)));
                return;
            }
            stream.WriteByte(8);
            // The eight bytes go as two four-byte halves, the high one first, and not as one
            // 64-bit integer.
            stream.WriteInteger(static_cast<uint32_t>(static_cast<uint64_t>(units) >> 32));
            stream.WriteInteger(static_cast<uint32_t>(units));
            return;
        }
        case tdstype::DateTimNType: {
            // A timestamp is encoded from its parts, which avoids the rounding of a floating date.
            // The four-byte form holds only minutes and takes the floating path below.
            if (VarIsSQLTimeStamp(value) && VarlenSize(d, type, ref.UserType) == 8) {
                const auto ticks = DateTimeTicks(VarToSQLTimeStamp(value));
                if (!ticks) {
                    throw Exception(VioFormat(SSmallOutOfRange, "DATETIME"));
                }
                stream.WriteByte(8);
                stream.WriteInteger(static_cast<uint32_t>(static_cast<int32_t>(ticks->first)));
                stream.WriteInteger(static_cast<uint32_t>(ticks->second));
                return;
            }
            // A floating date counts days from 1899-12-30 with the time as its fraction. Before
            // that day the fraction still counts forward in time: -1.25 is 06:00 on 1899-12-29,
            // which is why the day is found by truncating and the time from the absolute
            // difference.
            const double dt = value.AsDateTime();
            const double whole = std::trunc(dt);
            if (whole < -53688 || whole > 2958465) {
                // Outside 1753-01-01 .. 9999-12-31, the range of DATETIME.
                throw Exception(VioFormat(SSmallOutOfRange, "DATETIME"));
            }
            if (VarlenSize(d, type, ref.UserType) == 4) {
                // SMALLDATETIME: days since 1900-01-01 and minutes, to the nearest minute.
                const int64_t minutesTotal = std::llround((dt - 2.0) * 1440.0);
                // Negative minutes are mapped to day -1 and refused by the range check, so the
                // remainder taken further down is never negative. Noon on 1900-01-01, 2.5 as a
                // floating date, gives 720 minutes: day 0, minute 720.
                const int64_t days = minutesTotal >= 0 ? minutesTotal / 1440 : -1;
                if (days < 0 || days > 65535) {
                    throw Exception(VioFormat(SSmallOutOfRange, "SMALLDATETIME"));
                }
                stream.WriteByte(4);
                stream.WriteWord(static_cast<uint16_t>(days));
                stream.WriteWord(static_cast<uint16_t>(minutesTotal % 1440));
                return;
            }
            // A day has 25,920,000 ticks, 86,400 seconds of 300 each; half a day gives 12,960,000.
            int64_t ticks = std::llround(std::fabs(dt - whole) * 25920000.0);
            // Rounding up at the very end of a day would give a tick count that belongs to no time
            // of day. Here it is held at the last tick, whereas DateTimeTicks moves on to the next
            // day.
            ticks = std::min<int64_t>(ticks, 25919999);
            stream.WriteByte(8);
            stream.WriteInteger(static_cast<uint32_t>(static_cast<int32_t>(whole - 2)));
            stream.WriteInteger(static_cast<uint32_t>(ticks));
            return;
        }
        case tdstype::DateNType:
        case tdstype::TimeNType: {
            if (type == tdstype::TimeNType && VarIsSQLTimeStamp(value)) {
                const TSQLTimeStamp ts = VarToSQLTimeStamp(value);
                const int64_t us = ((ts.Hour * 60 + ts.Minute) * 60 + ts.Second) * 1000000LL + ts.Fractions / 1000;
                stream.WriteByte(4);
                // Rounds to the nearest 1/300 s as DateTimeTicks does, but a time has no date to
                // carry into, so 23:59:59.999 stops at the last tick, 25,919,999.
                stream.WriteInteger(static_cast<uint32_t>(std::min<int64_t>((us * 300 + 500000) / 1000000,
                                                                            300LL * 86400 - 1)));
                return;
            }
            const double dt = value.AsDateTime();
            const double whole = std::floor(dt);
            stream.WriteByte(4);
            if (type == tdstype::DateNType) {
                stream.WriteInteger(static_cast<uint32_t>(static_cast<int32_t>(whole - 2)));
            } else {
                const int64_t ms = std::llround((dt - whole) * 86400000.0);
                // Ten milliseconds are three ticks, so one second gives 300. The cap keeps a time
                // that was rounded up to midnight within the day.
                stream.WriteInteger(static_cast<uint32_t>(std::min<int64_t>(ms * 3 / 10, 300LL * 86400 - 1)));
            }
            return;
        }
        case tdstype::BigDateTimeNType:
        case tdstype::BigTimeNType: {
            if (VarIsSQLTimeStamp(value)) {
                // Taken from the parts: a date-time float cannot hold microseconds far from 1900.
                const TSQLTimeStamp ts = VarToSQLTimeStamp(value);
                // For a time alone the day is chosen so that the offset added below cancels it,
                // leaving only the microseconds since midnight: 01:30:00 gives 5,400,000,000.
                int64_t days = -BigDateTimeDayOffset;
                if (type == tdstype::BigDateTimeNType) {
                    const auto date = TryEncodeDate(ts.Year, ts.Month, ts.Day);
                    // A time needs no valid date, so the date parts are looked at only for the
                    // date-time type, and an impossible date is refused.
                    if (!date) {
                        throw Exception(VioFormat(SSmallOutOfRange, "BIGDATETIME"));
                    }
                    days = static_cast<int64_t>(*date);
                }
                const int64_t seconds = (ts.Hour * 60 + ts.Minute) * 60 + ts.Second;
                const int64_t us = (days + BigDateTimeDayOffset) * 86400000000LL + seconds * 1000000 +
                                   ts.Fractions / 1000;
                stream.WriteByte(8);
                StoreLE64(b, static_cast<uint64_t>(us));
                stream.Write(std::span<const uint8_t>(b, 8));
                return;
            }
            const double dt = value.AsDateTime();
            const double whole = std::trunc(dt);
            // The fraction is rounded to milliseconds and multiplied by 1,000 below, so a floating
            // date never brings finer digits than that. As with DATETIME, the absolute difference
            // keeps times before 1899-12-30 counting forward.
            const int64_t ms = std::llround(std::fabs(dt - whole) * 86400000.0);
            int64_t days = static_cast<int64_t>(whole);
            if (type == tdstype::BigTimeNType) {
                days = -BigDateTimeDayOffset;  // the time of day alone
            }
            const int64_t us = (days + BigDateTimeDayOffset) * 86400000000LL + ms * 1000;
            stream.WriteByte(8);
            StoreLE64(b, static_cast<uint64_t>(us));
            stream.Write(std::span<const uint8_t>(b, 8));
            return;
        }
        default:
            throw Exception(VioFormat(SByteNotImplemented, type));
    }
}

}  // namespace halvik
