/*
 * Turns converter results into typed TVariant values and passes each one to StoreVariant, whose
 * status every Put function returns unchanged. The Put functions only choose the type that the
 * variant carries, so how a slot is filled is decided in StoreVariant alone.
 */
#include "dataaccess/CRVariantBridge.h"

#include <vector>

#include "dataaccess/CRTypeCodes.h"

namespace halvik {

using namespace typecodes;

// The data-access core has no variant holder class yet: a slot cannot be read or written,
// and conversions from or into dtVariant report that they cannot be made.
const TVariant* VariantOfSlot(const void*) { return nullptr; }

TConvertStatus StoreVariant(TConvertInfo&, TVariant) { return csInvalidDataMapping; }

// The cast keeps only the low bits of the chosen width: 300 sent as dtUInt8 becomes 44. Source
// types without a case of their own are carried as int64_t.
TConvertStatus PutVariantInteger(TConvertInfo& ci, uint16_t sourceType, __int128 value) {
    switch (sourceType) {
        case dtInt8: return StoreVariant(ci, TVariant(static_cast<int8_t>(value)));
        case dtUInt8: return StoreVariant(ci, TVariant(static_cast<uint8_t>(value)));
        case dtInt16: return StoreVariant(ci, TVariant(static_cast<int16_t>(value)));
        case dtUInt16: return StoreVariant(ci, TVariant(static_cast<uint16_t>(value)));
        case dtInt32: return StoreVariant(ci, TVariant(static_cast<int32_t>(value)));
        case dtUInt32: return StoreVariant(ci, TVariant(static_cast<uint32_t>(value)));
        case dtUInt64: return StoreVariant(ci, TVariant(static_cast<uint64_t>(value)));
        case dtBoolean: return StoreVariant(ci, TVariant(value != 0));
        default: return StoreVariant(ci, TVariant(static_cast<int64_t>(value)));
    }
}

TConvertStatus PutVariantDouble(TConvertInfo& ci, double value) { return StoreVariant(ci, TVariant(value)); }

TConvertStatus PutVariantBoolean(TConvertInfo& ci, bool value) { return StoreVariant(ci, TVariant(value)); }

// Built through TVariant::Date, because the plain constructor would make it an ordinary double, as
// in PutVariantDouble.
TConvertStatus PutVariantDate(TConvertInfo& ci, double dateTime) {
    return StoreVariant(ci, TVariant::Date(dateTime));
}

TConvertStatus PutVariantAnsiText(TConvertInfo& ci, std::string_view text) {
    return StoreVariant(ci, TVariant(std::string(text)));
}

TConvertStatus PutVariantWideText(TConvertInfo& ci, std::u16string_view text) {
    return StoreVariant(ci, TVariant(std::u16string(text)));
}

// A negative count is taken as zero and gives an empty array. Otherwise bytes must point to at
// least count readable bytes, which are copied.
TConvertStatus PutVariantBytes(TConvertInfo& ci, const uint8_t* bytes, int32_t count) {
    return StoreVariant(ci, TVariant(std::vector<uint8_t>(bytes, bytes + std::max(count, 0))));
}

}  // namespace halvik
