// Field values as variants: which variant kind each data-type code reads as, and which kinds
// it takes when a value is stored.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "base/RunTimeValues.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/MemData.h"
#include "dataaccess/storage/SharedObject.h"

namespace halvik {

namespace {

// Copying through memcpy lets callers read from any byte offset in a record, where a cast pointer
// could be misaligned. T has to be trivially copyable.
template <class T>
T LoadValue(const void* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// The width written is sizeof(T), not the width of the argument, so callers name T explicitly:
// Store<uint16_t> given a uint8_t writes two bytes.
template <class T>
void Store(void* p, T value) noexcept {
    std::memcpy(p, &value, sizeof(T));
}

// For slots that hold an address instead of the value itself: the result is the stored pointer,
// which may be null.
void* LoadPointer(const void* slot) noexcept { return LoadValue<void*>(slot); }

// The noreturn mark lets callers end a branch here without a value, as FloatOf does while its
// result is still unset.
[[noreturn]] void CannotConvert(TDataType type) {
    RaiseConvertError("Cannot convert type " + std::to_string(ToCode(type)));
}

// Booleans and currency are left out on purpose of the callers' logic: each caller that takes them
// tests for them separately.
bool IsIntegerKind(TVarType kind) noexcept {
    switch (kind) {
        case TVarType::varSmallint:
        case TVarType::varInteger:
        case TVarType::varShortInt:
        case TVarType::varByte:
        case TVarType::varWord:
        case TVarType::varLongWord:
        case TVarType::varInt64:
        case TVarType::varUInt64:
            return true;
        default:
            return false;
    }
}

// Currency counts as a float here, so code that wants its exact value must test for varCurrency
// before calling this.
bool IsFloatKind(TVarType kind) noexcept {
    return kind == TVarType::varSingle || kind == TVarType::varDouble || kind == TVarType::varCurrency;
}

bool IsStringKind(TVarType kind) noexcept { return kind == TVarType::varString || kind == TVarType::varUString; }

// Text parsed as a signed integer of the given range; EConvertError otherwise.
int64_t ParseInteger(const TVariant& value, int64_t low, int64_t high) {
    const std::string text = value.AsString();
    const auto parsed = TryStrToInt64(text);
    // Both limits are inclusive. Text that does not parse and a number outside the limits end in
    // the same error.
    if (!parsed || *parsed < low || *parsed > high) {
        RaiseConvertError("'" + text + "' is not a valid integer value");
    }
    return *parsed;
}

// A whole number of either sign up to 64 bits of magnitude: wide enough for every integer
// field, so that a range check sees the value before any cut.
struct TWholeNumber {
    // The sign is kept apart from the magnitude so that one type can hold both
    // -9223372036854775808 and 18446744073709551615.
    bool Negative = false;
    uint64_t Magnitude = 0;
    // False when the source is beyond even 64 bits (text with many digits, a huge float).
    bool Fits64 = true;
};

TWholeNumber FromSigned(int64_t number) noexcept {
    // The negation is done in unsigned arithmetic because the lowest int64_t has no positive
    // counterpart: its cast gives 2^63, and 0 - 2^63 wraps to 2^63, the right magnitude.
    return {number < 0, number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number), true};
}

// Text as a decimal integer with optional blanks and sign; EConvertError when it is not one.
TWholeNumber ParseWholeNumber(const TVariant& value) {
    const std::string text = value.AsString();
    // A result from the signed parser is final. The scan below sees just the text that parser
    // refused, which is either too large or not a number at all.
    if (const auto parsed = TryStrToInt64(text); parsed) {
        return FromSigned(*parsed);
    }
    // Beyond the signed range: the digits are counted up to the unsigned limit.
    TWholeNumber number;
    size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        // The sign is consumed whichever it is, so the digits start at the next character; a plus
        // leaves Negative false.
        number.Negative = text[pos++] == '-';
    }
    const size_t start = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        const auto digit = static_cast<uint64_t>(text[pos] - '0');
        // The test comes before the multiplication, which would wrap silently. With Magnitude
        // 1844674407370955161, digit 5 passes and gives 18446744073709551615, while digit 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (number.Magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            // The scan goes on after an overflow so that trailing garbage is still reported as an
            // invalid integer and not as out of range. Magnitude means nothing once this flag is
            // false.
            number.Fits64 = false;
        } else {
            number.Magnitude = number.Magnitude * 10 + digit;
        }
    }
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    // The first test catches text without digits, such as "-" or blanks alone; the second catches
    // anything left after the number, such as "12a".
    if (pos == start || pos != text.size()) {
        RaiseConvertError("'" + text + "' is not a valid integer value");
    }
    return number;
}

// A float rounded half to even, as the variant rounds it to an integer.
TWholeNumber RoundedWholeNumber(double real) noexcept {
    // 2^64 is exact as a double. The largest uint64_t is not and would round up to this same
    // value, so the comparison below uses a strict bound.
    constexpr double TwoTo64 = 18446744073709551616.0;
    // nearbyint follows the current rounding mode, half to even by default: 2.5 becomes 2 and 3.5
    // becomes 4.
    const double rounded = std::nearbyint(real);
    // The condition is written as a negation so that NaN, which fails both comparisons, lands in
    // this branch. Casting such a value to uint64_t would be undefined.
    if (!(rounded > -TwoTo64 && rounded < TwoTo64)) {
        return {rounded < 0, 0, false};  // NaN and infinities included
    }
    const double magnitude = std::fabs(rounded);
    // The sign is taken after rounding: -0.4 becomes -0.0, which is not below zero, so it counts
    // as a plain 0 and fits unsigned fields too.
    return {rounded < 0, static_cast<uint64_t>(magnitude), true};
}

// An integer, float or text variant as a whole number for an integer field. Other kinds raise,
// unless anyKind, where whatever the variant reads as a 64-bit integer is taken.
TWholeNumber WholeNumberOf(const TVariant& value, TDataType type, bool anyKind) {
    const TVarType kind = value.VarType();
    // Unsigned 64-bit values are read on their own because those above 9223372036854775807 have no
    // place in the int64_t used for the other integer kinds.
    if (kind == TVarType::varUInt64) {
        return {false, value.AsUInt64(), true};
    }
    // This test must precede IsFloatKind, which also accepts currency; here currency is converted
    // to an integer by the variant itself, without a detour through double.
    if (IsIntegerKind(kind) || kind == TVarType::varCurrency) {
        return FromSigned(value.AsInt64());
    }
    if (IsFloatKind(kind)) {
        return RoundedWholeNumber(value.AsDouble());
    }
    if (IsStringKind(kind)) {
        return ParseWholeNumber(value);
    }
    // PutDataAsVariant passes anyKind for the one-byte codes and not for the wider ones, so a
    // boolean is accepted by dtInt8 but refused by dtInt32.
    if (!anyKind) {
        CannotConvert(type);
    }
    return FromSigned(value.AsInt64());
}

// The number as the field's bits when it lies in the range of the integer field code;
// EConvertError "<value> is out of range for a <kind> field" otherwise, never a wrapped value.
uint64_t CheckedInteger(const TVariant& value, const TWholeNumber& number, TDataType type) {
    struct TRange {
        uint64_t NegativeLimit;  // magnitude of the lowest value
        uint64_t PositiveLimit;
        const char* Kind;
    };
    TRange range{};
    switch (type) {
        // The two limits differ for signed codes because the negative side reaches one further:
        // -128 has magnitude 128 and fits, while +128 exceeds 127 and is refused.
        case TDataType::dtInt8: range = {128, INT8_MAX, "a signed 8-bit"}; break;
        case TDataType::dtUInt8: range = {0, UINT8_MAX, "an unsigned 8-bit"}; break;
        case TDataType::dtInt16: range = {32768, INT16_MAX, "a signed 16-bit"}; break;
        case TDataType::dtUInt16: range = {0, UINT16_MAX, "an unsigned 16-bit"}; break;
        case TDataType::dtInt32: range = {2147483648u, INT32_MAX, "a signed 32-bit"}; break;
        case TDataType::dtUInt32: range = {0, UINT32_MAX, "an unsigned 32-bit"}; break;
        case TDataType::dtInt64: range = {9223372036854775808u, INT64_MAX, "a signed 64-bit"}; break;
        default: range = {0, UINT64_MAX, "an unsigned 64-bit"}; break;
    }
    // A NegativeLimit of 0 makes the unsigned codes refuse every negative number. Fits64 is tested
    // first since the magnitude cannot be relied on without it.
    const bool fits = number.Fits64 && (number.Negative ? number.Magnitude <= range.NegativeLimit
                                                        : number.Magnitude <= range.PositiveLimit);
    if (!fits) {
        // The message quotes the variant's own text, not the parsed magnitude, which may be
        // incomplete for a number beyond 64 bits.
        throw EConvertError(value.AsString() + " is out of range for " + range.Kind + " field");
    }
    // Negative numbers come back as 64-bit two's complement, so the caller may simply cut them to
    // the field width: -1 is all ones, and its low 16 bits, 0xFFFF, read back as -1 from an
    // int16_t. The range check above makes that cut lossless.
    return number.Negative ? 0 - number.Magnitude : number.Magnitude;
}

double ParseFloat(const TVariant& value) {
    const std::string text = value.AsString();
    const auto parsed = TryStrToFloat(text);
    if (!parsed) {
        RaiseConvertError("'" + text + "' is not a valid floating point value");
    }
    return *parsed;
}

// A float value for the float codes: integers exactly, floats and text rounded to scale unless
// noRound.
double FloatOf(const TVariant& value, uint16_t scale, bool noRound, TDataType type) {
    const TVarType kind = value.VarType();
    // Integers return before the rounding step, so the field's scale has no effect on them.
    if (IsIntegerKind(kind)) {
        return value.AsDouble();
    }
    double result;
    if (IsFloatKind(kind)) {
        // AsCurrency yields the amount in ten-thousandths, hence the division: 12.34 is held as
        // 123400.
        result = kind == TVarType::varCurrency ? static_cast<double>(value.AsCurrency()) / 10000.0 : value.AsDouble();
    } else if (IsStringKind(kind)) {
        result = ParseFloat(value);
    } else {
        // Booleans, dates and byte arrays end up here; float fields do not take them as numbers.
        CannotConvert(type);
    }
    return noRound ? result : TData::RoundToScale(result, scale);
}

// Writes text into an 8-bit or UTF-16 slot of the record or a heap buffer.
void StoreLength(uint8_t* lenPtr, size_t length) {
    // Fields without a stored length pass a null pointer. The length is in characters or UTF-16
    // units for text and in bytes for binary values.
    if (lenPtr != nullptr) {
        // The cast loses nothing, because callers have already cut or checked the length against a
        // 16-bit bound.
        Store<uint16_t>(lenPtr, static_cast<uint16_t>(length));
    }
}

}  // namespace

// Nulls are settled first, then the value is located, either in the parent object or in the record
// itself, and GetDataAsVariant decodes it from there by its type code.
void TData::GetFieldAsVariant(const TFieldDesc& field, uint8_t* recBuf, TVariant& value, bool useRollback) {
    if (GetNull(field, recBuf)) {
        value = TVariant::Null();
        return;
    }
    if (field.HasParent()) {
        TDBObject::TAttributeValue attribute = GetChildFieldValue(field, recBuf);
        // An attribute can be missing in the parent object even though GetNull did not report the
        // field as null; that also reads as Null.
        if (attribute.Data == nullptr) {
            value = TVariant::Null();
            return;
        }
        // The guard must exist before the conversion below, which can throw; it looks after the
        // buffer until the scope ends, as NoFree directs.
        const TOwnedValueBuffer owned = OwnValueBuffer(attribute.Data, attribute.NoFree);
        GetDataAsVariant(static_cast<const uint8_t*>(attribute.Data), attribute.Len, field.DataType(),
                         field.SubDataType(), true, field.FFixed, value, useRollback);
        return;
    }
    // Types with a fixed width ignore the length, so 0 is good enough for fields that do not store
    // one.
    const uint16_t len = field.HasValueLen() ? ValueLength(field, recBuf) : 0;
    GetDataAsVariant(FieldData(field, recBuf), len, field.DataType(), field.SubDataType(), false, field.FFixed, value,
                     useRollback);
}

// The type code decides whether data points at the value itself or at a slot holding a pointer to
// it, as for the dtExt codes, dtVariant and blobs. The pointer must not be null, since the
// fixed-width cases read from it unchecked.
void TData::GetDataAsVariant(const uint8_t* data, uint16_t len, TDataType dataType, uint16_t, bool, bool fixed,
                             TVariant& value, bool useRollback) {
    // Fixed and variable length fields have separate trim settings. The choice matters just to the
    // four text codes below.
    const bool trim = fixed ? TrimFixedChar() : TrimVarChar();
    switch (dataType) {
        case TDataType::dtString:
        case TDataType::dtExtString: {
            const auto* text = dataType == TDataType::dtExtString ? static_cast<const char*>(LoadPointer(data))
                                                                  : reinterpret_cast<const char*>(data);
            // The text is built from the stored length and not up to a terminator, so zero
            // characters inside it survive this step. A null heap pointer gives empty text, not
            // Null.
            std::string result = text == nullptr ? std::string() : std::string(text, len);
            value = trim ? TrimmedStrA(result.c_str(), static_cast<int32_t>(result.size())) : std::move(result);
            return;
        }
        case TDataType::dtWideString:
        case TDataType::dtExtWideString: {
            std::u16string result;
            const void* text = dataType == TDataType::dtExtWideString ? LoadPointer(data) : data;
            if (text != nullptr) {
                // The length counts UTF-16 units, so twice as many bytes are copied. memcpy also
                // copes with text at an odd offset in the record.
                result.resize(len);
                std::memcpy(result.data(), text, 2 * static_cast<size_t>(len));
            }
            value = trim ? TrimmedStrW(result.c_str(), static_cast<int32_t>(result.size())) : std::move(result);
            return;
        }
        case TDataType::dtInt8:
            value = LoadValue<int8_t>(data);
            return;
        case TDataType::dtInt16:
            value = LoadValue<int16_t>(data);
            return;
        case TDataType::dtInt32:
            value = LoadValue<int32_t>(data);
            return;
        case TDataType::dtInt64:
            value = LoadValue<int64_t>(data);
            return;
        case TDataType::dtUInt8:
            value = LoadValue<uint8_t>(data);
            return;
        case TDataType::dtUInt16:
            value = LoadValue<uint16_t>(data);
            return;
        case TDataType::dtUInt32:
            value = LoadValue<uint32_t>(data);
            return;
        case TDataType::dtUInt64:
            value = LoadValue<uint64_t>(data);
            return;
        case TDataType::dtSingle:
            value = static_cast<double>(LoadValue<float>(data));
            return;
        case TDataType::dtFloat:
        case TDataType::dtCurrency:
            // dtCurrency is kept as a double, unlike dtBCD below, whose slot holds a scaled 64-bit
            // integer.
            value = LoadValue<double>(data);
            return;
        case TDataType::dtExtended: {
            long double extended = 0;
            // The value takes 10 bytes in the record, the same number PutDataAsVariant writes;
            // LoadValue<long double> would read past them where the type is wider.
            std::memcpy(&extended, data, 10);
            value = static_cast<double>(extended);
            return;
        }
        case TDataType::dtBCD:
            // The integer is taken as a currency amount without scaling, the mirror of the
            // AsCurrency result stored by PutDataAsVariant.
            value = TVariant::Currency(LoadValue<int64_t>(data));
            return;
        case TDataType::dtFMTBCD:
            value = LoadValue<TBcd>(data);
            return;
        case TDataType::dtDate:
            // The time of day is dropped here, on reading, because PutDataAsVariant stores the
            // whole date and time. Truncation goes towards zero, which keeps the day right for
            // negative values as well: -2.25 gives -2.
            value = TVariant::Date(std::trunc(LoadValue<double>(data)));
            return;
        case TDataType::dtTime: {
            const TDateTimeRec stamp = DateTimeToDateTimeRec(LoadValue<double>(data));
            // The day part is discarded and the milliseconds become a fraction of a day: noon,
            // 43200000 ms, gives 0.5.
            value = TVariant::Date(static_cast<double>(stamp.Time) / static_cast<double>(MSecsPerDay));
            return;
        }
        case TDataType::dtDateTime: {
            const TDateTimeRec stamp = DateTimeToDateTimeRec(LoadValue<double>(data));
            const double days = stamp.Date - DateDelta;
            const double fraction = static_cast<double>(stamp.Time) / static_cast<double>(MSecsPerDay);
            // For days before the zero date the fraction is a magnitude added away from zero, so
            // day -2 at 06:00 is -2.25 and not -1.75.
            value = TVariant::Date(days >= 0 ? days + fraction : days - fraction);
            return;
        }
        case TDataType::dtSQLTimeStamp:
            value = VarSQLTimeStampCreate(LoadValue<TSQLTimeStamp>(data));
            return;
        case TDataType::dtSQLTimeStampOffset:
            value = VarSQLTimeStampCreate(LoadValue<TSQLTimeStamp>(data));
            return;
        case TDataType::dtBoolean:
            // Booleans occupy two bytes, and any non-zero pattern reads as true.
            value = LoadValue<uint16_t>(data) != 0;
            return;
        case TDataType::dtBytes:
        case TDataType::dtVarBytes:
            value = std::vector<uint8_t>(data, data + len);
            return;
        case TDataType::dtExtVarBytes: {
            const auto* bytes = static_cast<const uint8_t*>(LoadPointer(data));
            value = bytes == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + len);
            return;
        }
        case TDataType::dtVariant: {
            auto* holder = static_cast<TSharedVariant*>(TSharedObject::FromHandle(LoadPointer(data)));
            // The slot refers to a shared holder object, and the variant is read out of that.
            // Without a holder the result is an empty variant, not Null.
            value = holder != nullptr ? holder->FValue : TVariant();
            return;
        }
        case TDataType::dtGuid:
            // A GUID is kept as text; a stored length of 0 reads as the all-zero GUID instead of
            // an empty string.
            value = len == 0 ? std::string("{00000000-0000-0000-0000-000000000000}")
                             : std::string(reinterpret_cast<const char*>(data), len);
            return;
        case TDataType::dtODBCDate: {
            // Three consecutive 16-bit parts at offsets 0, 2 and 4: a signed year, then month and
            // day.
            const auto year = LoadValue<int16_t>(data);
            const auto month = LoadValue<uint16_t>(data + 2);
            const auto day = LoadValue<uint16_t>(data + 4);
            const auto date = TryEncodeDate(year, month, day);
            // Parts that form no valid date do not raise; a fixed fallback date is returned
            // instead.
            value = TVariant::Date(date ? *date : -693593.99999999);
            return;
        }
        case TDataType::dtODBCTime: {
            const auto time = TryEncodeTime(LoadValue<uint16_t>(data), LoadValue<uint16_t>(data + 2), LoadValue<uint16_t>(data + 4), 0);
            // Parts that form no valid time give the integer 0, so the variant's kind is then not
            // a date. Both branches are wrapped in TVariant to give the conditional one type.
            value = time ? TVariant(TVariant::Date(*time)) : TVariant(int8_t{0});
            return;
        }
        case TDataType::dtODBCNumeric:
        case TDataType::dtODBCDecimal:
            value = DBNumericToBcd(LoadValue<DB_NUMERIC>(data));
            return;
        case TDataType::dtODBCGuid:
            // Sixteen raw bytes whatever len says, in contrast to dtGuid, which is text.
            value = std::vector<uint8_t>(data, data + 16);
            return;
        case TDataType::dtODBCBit:
            value = LoadValue<uint8_t>(data);
            return;
        default:
            break;
    }
    // Which codes are blobs is asked of the rules object, so they are handled after the switch and
    // not as cases in it.
    if (Rules().IsBlobDataType(dataType)) {
        auto* blob = static_cast<TBlob*>(LoadPointer(data));
        if (blob == nullptr || blob->IsNull()) {
            value = TVariant::Null();
            return;
        }
        // The rollback view is switched on just when it was asked for, is not on already and the
        // blob has something to roll back to. The flag belongs to the blob, so it outlives this
        // call and must be put back on both ways out.
        const bool switched = useRollback && !blob->GetUseRollback() && blob->CanRollback();
        if (switched) {
            blob->SetUseRollback(true);
        }
        try {
            if (dataType == TDataType::dtBlob) {
                value = blob->GetAsBytes();
            } else if (dataType == TDataType::dtWideMemo) {
                value = blob->GetAsWideString();
            } else {
                value = blob->GetAsAnsiString();
            }
        } catch (...) {
            // A failed read must restore the flag too, or later readers of the same blob would get
            // the rollback content.
            if (switched) {
                blob->SetUseRollback(false);
            }
            throw;
        }
        if (switched) {
            blob->SetUseRollback(false);
        }
        return;
    }
    CannotConvert(dataType);
}

// Describes a value without copying it: Data points into the caller's memory, so the result is
// usable only as long as that memory is.
TData::TMappedValue TData::GetMappedFieldBuf(const TFieldDesc& field, const uint8_t* data, uint16_t len) {
    TMappedValue mapped;
    mapped.Data = data;
    mapped.Len = len;
    mapped.DataType = field.DataType();
    mapped.HasParent = field.HasParent();
    mapped.Fixed = field.FFixed;
    return mapped;
}

TData::TMappedValue TData::GetMappedFieldData(const TFieldDesc& field, uint8_t* recBuf) {
    TMappedValue mapped;
    mapped.DataType = field.DataType();
    mapped.HasParent = field.HasParent();
    mapped.Fixed = field.FFixed;
    mapped.IsBlank = GetNull(field, recBuf);
    if (field.HasParent()) {
        TDBObject::TAttributeValue attribute = GetChildFieldValue(field, recBuf);
        mapped.Data = static_cast<const uint8_t*>(attribute.Data);
        mapped.Len = attribute.Len;
        // For a child field the parent object's own blank flag replaces the one taken from the
        // record.
        mapped.IsBlank = attribute.IsBlank;
        mapped.NoFree = attribute.NoFree;
        return mapped;
    }
    // A blank plain or heap field returns without setting Data. Other complex fields go on, since
    // their slot can hold an object even while the field is blank.
    if (mapped.IsBlank && (!field.IsComplex() || IsHeapDataType(field.DataType()))) {
        return mapped;
    }
    const uint16_t len = field.HasValueLen() ? ValueLength(field, recBuf) : 0;
    TMappedValue result = GetMappedFieldBuf(field, FieldData(field, recBuf), len);
    // GetMappedFieldBuf knows nothing of the record's null state, so the flag has to be carried
    // over to the new description.
    result.IsBlank = mapped.IsBlank;
    return result;
}

void TData::GetMappedFieldAsVariant(const TFieldDesc& field, uint8_t* recBuf, TVariant& value, bool useRollback,
                                    bool inlineForm) {
    const TMappedValue mapped = GetMappedFieldData(field, recBuf);
    // A blank blob field is let through on purpose of the check: GetDataAsVariant then asks the
    // blob itself whether it is null.
    if (mapped.Data == nullptr || (mapped.IsBlank && !field.IsBlob())) {
        // A blank attribute may still come with a buffer, so ownership is taken even though
        // nothing is read from it.
        const TOwnedValueBuffer owned = OwnValueBuffer(mapped.Data, mapped.NoFree);
        value = TVariant::Null();
        return;
    }
    MappedValueAsVariant(field, mapped, value, useRollback, inlineForm);
}

void TData::GetFieldAsVariantEx(const TFieldDesc& field, const uint8_t* data, uint16_t len, TVariant& value,
                                bool useRollback, bool inlineForm) {
    // The caller supplies the bytes and no record is consulted, so a null pointer is the sole sign
    // of a null value here.
    if (data == nullptr) {
        value = TVariant::Null();
        return;
    }
    const TMappedValue mapped = GetMappedFieldBuf(field, data, len);
    if (mapped.Data == nullptr) {
        value = TVariant::Null();
        return;
    }
    MappedValueAsVariant(field, mapped, value, useRollback, inlineForm);
}

void TData::MappedValueAsVariant(const TFieldDesc& field, const TMappedValue& mapped, TVariant& value,
                                 bool useRollback, bool inlineForm) {
    // Ownership is taken before anything can throw, which covers the conversion at the end.
    const TOwnedValueBuffer owned = OwnValueBuffer(mapped.Data, mapped.NoFree);
    TDataType type = mapped.DataType;
    // In such a buffer the text or bytes start at Data itself. Keeping the dtExt code would make
    // GetDataAsVariant take the first characters for an address and follow it.
    if (inlineForm && !mapped.NoFree) {
        // A converted buffer holds heap kinds in their in-record form.
        if (type == TDataType::dtExtString) {
            type = TDataType::dtString;
        } else if (type == TDataType::dtExtWideString) {
            type = TDataType::dtWideString;
        } else if (type == TDataType::dtExtVarBytes) {
            type = TDataType::dtVarBytes;
        }
    }
    GetDataAsVariant(mapped.Data, mapped.Len, type, field.SubDataType(), mapped.HasParent, mapped.Fixed, value,
                     useRollback);
}

void TData::PutFieldAsVariant(const TFieldDesc& field, uint8_t* recBuf, const TVariant& value, bool noRound) {
    if (value.IsEmptyOrNull()) {
        // A null leaves the value bytes to SetNull and skips the conversion; the field still
        // counts as changed.
        SetNull(field, recBuf, true);
        SetChanged(field, recBuf, true);
        return;
    }
    if (field.HasParent()) {
        // The value is converted into a scratch buffer and handed to the parent object.
        std::vector<uint8_t> buffer(std::max<size_t>(static_cast<size_t>(field.FSize), 2 * field.FLength + 4u) + 16);
        // Stays 0 for types without a length. The scratch buffer above allows two bytes a
        // character plus spare room: FLength 20 and FSize 10 give max(10, 44) + 16 = 60 bytes. Its
        // zero fill matters as well, because the dtExt cases dispose of whatever non-null pointer
        // they find in the slot.
        uint8_t lengthSlot[2] = {0, 0};
        PutDataAsVariant(buffer.data(), lengthSlot, field.DataType(), field.FLength, field.FScale, true, value, noRound);
        SetChildFieldValue(field, recBuf, buffer.data(), LoadValue<uint16_t>(lengthSlot));
    } else {
        // Fields with a stored length are limited by their declared length, others by their size
        // in bytes, from which the one-byte integer codes choose their slot width.
        const uint16_t limit = field.HasValueLen() ? field.FLength : static_cast<uint16_t>(field.FSize);
        const bool heap = IsHeapDataType(field.DataType());
        // A heap value shared with a stored row is replaced, not freed (copy on write).
        void* const shared = heap && !OwnsHeapValue(field, recBuf) ? FieldPointer(field, recBuf) : nullptr;
        // Clearing the slot hides the old buffer from PutDataAsVariant, which would otherwise
        // dispose of it while the stored row still refers to it.
        if (shared != nullptr) {
            SetFieldPointer(field, recBuf, nullptr);
        }
        try {
            // The length prefix sits at the field's offset, and FieldData gives the address of the
            // value itself.
            PutDataAsVariant(FieldData(field, recBuf), field.HasValueLen() ? recBuf + field.FOffset : nullptr,
                             field.DataType(), limit, field.FScale, false, value, noRound);
        } catch (...) {
            if (shared != nullptr) {
                SetFieldPointer(field, recBuf, shared);  // a refused value leaves the record as it was
            }
            throw;
        }
        // The null flag is cleared after the conversion has succeeded, so a refused value does not
        // turn a null field into a non-null one.
        SetNull(field, recBuf, false);
        if (heap) {
            // Marks the new buffer as belonging to this record, which is what allows a later put
            // to free it instead of detaching it.
            recBuf[IndicatorOffset(field)] = OwnedValue;
        }
        SetChanged(field, recBuf, true);
        return;
    }
    SetNull(field, recBuf, false);
    SetChanged(field, recBuf, true);
}

// For the dtExt codes the slot must hold null or a buffer that may be freed, because the old one
// is disposed of. For dtVariant and blobs it must already refer to an object, which is filled in
// place.
void TData::PutDataAsVariant(uint8_t* dest, uint8_t* lenPtr, TDataType dataType, uint16_t limit, uint16_t scale,
                             bool, const TVariant& value, bool noRound) {
    const TVarType kind = value.VarType();
    switch (dataType) {
        case TDataType::dtString:
        case TDataType::dtExtString:
        case TDataType::dtGuid: {
            std::string text = value.IsEmptyOrNull() ? std::string() : value.AsString();
            // A GUID field's record slot holds 38 characters whatever length it declares.
            const size_t room = dataType == TDataType::dtGuid ? std::min<size_t>(limit, 38) : limit;
            // Text that is too long is cut without an error, whereas integers and byte values that
            // do not fit are refused.
            if (text.size() > room) {
                text.resize(room);
            }
            if (dataType == TDataType::dtExtString) {
                // The new text has been converted by now, so a conversion that throws leaves the
                // old buffer in place.
                if (void* old = LoadPointer(dest); old != nullptr) {
                    StringHeap().DisposeBuf(old);
                }
                Store<void*>(dest, StringHeap().AllocStr(text.c_str(), static_cast<int32_t>(text.size())));
            } else {
                std::memcpy(dest, text.data(), text.size());
                // The terminator comes on top of the text, so the slot needs room for one byte
                // more than the limit.
                dest[text.size()] = 0;
            }
            StoreLength(lenPtr, text.size());
            return;
        }
        case TDataType::dtWideString:
        case TDataType::dtExtWideString: {
            std::u16string text = value.AsWideString();
            if (text.size() > limit) {
                text.resize(limit);
            }
            if (dataType == TDataType::dtExtWideString) {
                if (void* old = LoadPointer(dest); old != nullptr) {
                    StringHeap().DisposeBuf(old);
                }
                Store<void*>(dest, StringHeap().AllocWideStr(text.c_str(), static_cast<int32_t>(text.size())));
            } else {
                // c_str() includes the terminator, hence size + 1 units: text of 5 units writes 12
                // bytes.
                std::memcpy(dest, text.c_str(), 2 * (text.size() + 1));
            }
            StoreLength(lenPtr, text.size());
            return;
        }
        case TDataType::dtInt8:
        case TDataType::dtUInt8: {
            HALVIK_ASSERT(limit == 1 || limit == 2, "One-byte integer of size " + std::to_string(limit));
            // Any kind the variant turns into a number is taken here (a boolean reads as -1).
            const TWholeNumber number = WholeNumberOf(value, dataType, true);
            const auto stored = static_cast<uint8_t>(CheckedInteger(value, number, dataType));
            if (limit == 1) {
                Store<uint8_t>(dest, stored);
            } else {
                // The byte is widened with a zero: an int8 of -1 is stored as 0x00FF. Reading
                // takes just the first byte, which on a little-endian machine is 0xFF, again -1.
                Store<uint16_t>(dest, stored);
            }
            return;
        }
        case TDataType::dtInt16:
        case TDataType::dtUInt16:
            // One unsigned store serves both signs, since CheckedInteger has already tested the
            // range of the actual code and returns the right bits.
            Store<uint16_t>(dest, static_cast<uint16_t>(
                                      CheckedInteger(value, WholeNumberOf(value, dataType, false), dataType)));
            return;
        case TDataType::dtInt32:
        case TDataType::dtUInt32:
            Store<uint32_t>(dest, static_cast<uint32_t>(
                                      CheckedInteger(value, WholeNumberOf(value, dataType, false), dataType)));
            return;
        case TDataType::dtInt64:
        case TDataType::dtUInt64:
            // Currency is refused for the unsigned 64-bit code alone; the other integer codes
            // accept it through WholeNumberOf.
            if (dataType == TDataType::dtUInt64 && kind == TVarType::varCurrency) {
                CannotConvert(dataType);
            }
            Store<uint64_t>(dest, CheckedInteger(value, WholeNumberOf(value, dataType, false), dataType));
            return;
        case TDataType::dtSingle:
            // Rounding to scale is done in double and the result narrowed afterwards, so the
            // stored float is the nearest one to the rounded value.
            Store<float>(dest, static_cast<float>(FloatOf(value, scale, noRound, dataType)));
            return;
        case TDataType::dtFloat:
        case TDataType::dtCurrency:
            Store<double>(dest, FloatOf(value, scale, noRound, dataType));
            return;
        case TDataType::dtExtended: {
            const long double extended = FloatOf(value, scale, noRound, dataType);
            std::memcpy(dest, &extended, 10);
            return;
        }
        case TDataType::dtBCD:
            Store<int64_t>(dest, value.AsCurrency());
            return;
        case TDataType::dtFMTBCD: {
            std::string text = value.AsString();
            // The BCD is built from the variant's text, which is cut to 255 characters before
            // parsing.
            if (text.size() > 255) {
                text.resize(255);
            }
            Store<TBcd>(dest, StrToBcd(text));
            return;
        }
        case TDataType::dtDate:
        case TDataType::dtTime:
        case TDataType::dtDateTime:
        {
            // Text and date variants are read as dates; other kinds are taken as a number of days,
            // so 1.5 means day 1 at noon.
            const double dateTime =
                IsStringKind(kind) || kind == TVarType::varDate ? value.AsDateTime() : value.AsDouble();
            // Only 0001-01-01 to 9999-12-31 can be read back; anything else (or NaN) is refused.
            if (!(dateTime >= MinDateTime && dateTime < MaxDateTime + 1.0)) {
                throw EConvertError(value.AsString() + " is not a valid date and time");
            }
            // The full value is stored for all three codes. GetDataAsVariant drops the time for
            // dtDate and the day for dtTime.
            Store<double>(dest, dateTime);
            return;
        }
        case TDataType::dtSQLTimeStamp:
            Store<TSQLTimeStamp>(dest, VarToSQLTimeStamp(value));
            return;
        case TDataType::dtSQLTimeStampOffset:
            Store<TSQLTimeStamp>(dest, VarToSQLTimeStamp(value));  // the zone keeps its bytes
            return;
        case TDataType::dtBoolean:
            if (kind == TVarType::varBoolean) {
                Store<uint16_t>(dest, value.AsBoolean() ? 1 : 0);
            } else if (IsIntegerKind(kind) || IsFloatKind(kind)) {
                // Any non-zero number is true: 65536 must not store its low 16 bits 0.
                Store<uint16_t>(dest, value.AsInt64() != 0 ? 1 : 0);
            } else if (IsStringKind(kind)) {
                // Text is left to the variant's own boolean conversion here, while dtODBCBit
                // parses it as a number.
                Store<uint16_t>(dest, value.AsBoolean() ? 1 : 0);
            } else {
                CannotConvert(dataType);
            }
            return;
        case TDataType::dtBytes:
        case TDataType::dtVarBytes: {
            // Byte fields take byte variants alone; text is not converted to bytes.
            HALVIK_ASSERT(kind == TVarType::varBytes, "Invalid VType");
            const std::vector<uint8_t> bytes = value.AsBytes();
            // A value longer than the field is refused, never copied past the field.
            HALVIK_ASSERT(bytes.size() <= limit, "Invalid data size");
            // An empty vector may have a null data(), which memcpy must not be given even for zero
            // bytes.
            if (!bytes.empty()) {
                std::memcpy(dest, bytes.data(), bytes.size());
            }
            StoreLength(lenPtr, bytes.size());
            return;
        }
        case TDataType::dtExtVarBytes: {
            HALVIK_ASSERT(kind == TVarType::varBytes, "Invalid VType");
            const std::vector<uint8_t> bytes = value.AsBytes();
            if (bytes.size() > std::numeric_limits<uint16_t>::max()) {
                // The 16-bit value length cannot describe it; refuse rather than wrap.
                throw ECRError(0, "Value of " + std::to_string(bytes.size()) + " bytes is too long for the field");
            }
            // The old buffer goes only after the size check above, so a value that is too long
            // leaves the field untouched.
            if (void* old = LoadPointer(dest); old != nullptr) {
                StringHeap().DisposeBuf(old);
            }
            void* buffer = StringHeap().NewBuf(static_cast<int32_t>(bytes.size()));
            // A null buffer is stored as it is, and GetDataAsVariant reads it back as an empty
            // byte array.
            if (buffer != nullptr) {
                std::memcpy(buffer, bytes.data(), bytes.size());
            }
            Store<void*>(dest, buffer);
            StoreLength(lenPtr, bytes.size());
            return;
        }
        case TDataType::dtVariant: {
            auto* holder = static_cast<TSharedVariant*>(TSharedObject::FromHandle(LoadPointer(dest)));
            HALVIK_ASSERT(holder != nullptr, "Variant field without its holder");
            // The value goes into the holder already in the slot; the pointer in the record does
            // not change.
            holder->FValue = value;
            return;
        }
        case TDataType::dtODBCNumeric:
        case TDataType::dtODBCDecimal: {
            std::string text = value.AsString();
            if (text.size() > 255) {
                text.resize(255);
            }
            DB_NUMERIC number{};
            // The number travels from text through BCD into the ODBC structure, which starts
            // zeroed so that no stray bytes reach the record.
            BcdToDBNumeric(number, StrToBcd(text));
            Store<DB_NUMERIC>(dest, number);
            return;
        }
        case TDataType::dtODBCBit:
            // Any non-zero number is true: 256 must not store its low byte 0.
            if (kind == TVarType::varBoolean) {
                Store<uint8_t>(dest, value.AsBoolean() ? 1 : 0);
            } else if (IsIntegerKind(kind) || IsFloatKind(kind)) {
                Store<uint8_t>(dest, value.AsInt64() != 0 ? 1 : 0);
            } else if (IsStringKind(kind)) {
                // Text must be a 32-bit integer here: "12" stores 1, "0" stores 0, and "true"
                // raises.
                Store<uint8_t>(dest, ParseInteger(value, INT32_MIN, INT32_MAX) != 0 ? 1 : 0);
            } else {
                CannotConvert(dataType);
            }
            return;
        default:
            break;
    }
    if (Rules().IsBlobDataType(dataType)) {
        auto* blob = static_cast<TBlob*>(LoadPointer(dest));
        HALVIK_ASSERT(blob != nullptr, "Blob field without its blob");
        // Wide memos take UTF-16 text; the other blob codes, dtBlob included, take the variant's
        // 8-bit string. An empty or null variant passed directly to this method stores empty
        // content.
        if (dataType == TDataType::dtWideMemo) {
            blob->SetAsWideString(value.IsEmptyOrNull() ? std::u16string() : value.AsWideString());
        } else {
            blob->SetAsString(value.IsEmptyOrNull() ? std::string() : value.AsString());
        }
        return;
    }
    // dtODBCDate, dtODBCTime and dtODBCGuid have a case for reading but none here, so unless the
    // rules count them as blobs, storing to them raises.
    CannotConvert(dataType);
}

}  // namespace halvik
