/*
 * Gives the converters access to the tagged value behind a dtVariant slot. The slot carries only a
 * handle, so a read resolves it to the shared holder and returns a pointer into that holder, while
 * a write assigns a new value to the existing holder and leaves the slot as it was. The PutVariant
 * functions wrap their argument in a TVariant and go through StoreVariant.
 */
#include "dataaccess/convert/CRVariantBridge.h"

#include <cstring>
#include <vector>

#include "base/Assert.h"
#include "dataaccess/storage/SharedObject.h"

#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {

using namespace typecodes;

namespace {

// The holder a dtVariant slot refers to (the shared object's handle is its address).
TSharedVariant* HolderOfSlot(const void* slot) {
    void* handle = nullptr;
    // Copied as bytes, since the untyped slot need not be aligned for a pointer.
    std::memcpy(&handle, slot, sizeof handle);
    return handle == nullptr ? nullptr : static_cast<TSharedVariant*>(TSharedObject::FromHandle(handle));
}

}  // namespace

const TVariant* VariantOfSlot(const void* slot) {
    const TSharedVariant* holder = HolderOfSlot(slot);
    return holder != nullptr ? &holder->FValue : nullptr;
}

// The slot must already refer to a holder; none is created here. Whoever shares the holder sees
// the new value.
TConvertStatus StoreVariant(TConvertInfo& ci, TVariant value) {
    TSharedVariant* holder = HolderOfSlot(ci.Dest);
    HALVIK_ASSERT(holder != nullptr, "Variant slot holds no variant object");
    holder->FValue = std::move(value);
    return csSuccess;
}

// The casts make no range test, so value must fit sourceType: 300 with dtUInt8 would be kept as
// 44. Codes not listed, dtInt64 among them, are stored as int64_t.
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

TConvertStatus PutVariantDate(TConvertInfo& ci, double dateTime) {
    return StoreVariant(ci, TVariant::Date(dateTime));
}

TConvertStatus PutVariantAnsiText(TConvertInfo& ci, std::string_view text) {
    return StoreVariant(ci, TVariant(std::string(text)));
}

TConvertStatus PutVariantWideText(TConvertInfo& ci, std::u16string_view text) {
    return StoreVariant(ci, TVariant(std::u16string(text)));
}

TConvertStatus PutVariantBytes(TConvertInfo& ci, const uint8_t* bytes, int32_t count) {
    // A negative count gives an empty array.
    return StoreVariant(ci, TVariant(std::vector<uint8_t>(bytes, bytes + std::max(count, 0))));
}

}  // namespace halvik
