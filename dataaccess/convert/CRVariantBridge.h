#pragma once

// The variant operations of the converters: a dtVariant slot holds a reference to a shared
// holder of one tagged value, which a converter reads (source) or replaces (destination).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/convert/CRDataTypeMap.h"

namespace halvik {

// The value held by the variant holder in a source slot; null when the slot holds none.
const TVariant* VariantOfSlot(const void* slot);
// Replaces the value of the holder in the destination slot (ci.Dest).
TConvertStatus StoreVariant(TConvertInfo& ci, TVariant value);

// The destination values of the other families: an integer of the source's own kind, a
// double, a boolean, a date (floating day count), texts and a byte array.
TConvertStatus PutVariantInteger(TConvertInfo& ci, uint16_t sourceType, __int128 value);
TConvertStatus PutVariantDouble(TConvertInfo& ci, double value);
TConvertStatus PutVariantBoolean(TConvertInfo& ci, bool value);
TConvertStatus PutVariantDate(TConvertInfo& ci, double dateTime);
TConvertStatus PutVariantAnsiText(TConvertInfo& ci, std::string_view text);
TConvertStatus PutVariantWideText(TConvertInfo& ci, std::u16string_view text);
TConvertStatus PutVariantBytes(TConvertInfo& ci, const uint8_t* bytes, int32_t count);

// The value's own bytes (VariantDataPointer): scalars in their width, 8-bit text with its
// terminator, UTF-16 text in code units with its terminator, arrays as count times the
// element size; csInvalidDataMapping for a value without bytes of its own.
TConvertStatus VariantDataBytes(const TVariant& value, std::vector<uint8_t>& bytes);

// Converts a tagged value into destination destType (dtVariant source rules).
TConvertStatus ConvertVariantValue(const TVariant& value, TConvertInfo& ci, uint16_t destType);
// The same for the value held by the source slot (ci.Source).
TConvertStatus ConvertFromVariant(TConvertInfo& ci, uint16_t destType);

}  // namespace halvik
