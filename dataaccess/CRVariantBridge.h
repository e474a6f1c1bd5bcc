#pragma once

// The variant holder operations the converters use: a dtVariant slot holds a reference to
// a shared variant object whose value a converter reads or replaces.

#include <cstdint>
#include <string>
#include <string_view>

#include "dataaccess/CRDataTypeMap.h"

namespace halvik {

// Replace the value of the variant object held by the destination slot (ci.Dest).
TConvertStatus PutVariantInteger(TConvertInfo& ci, uint16_t sourceType, __int128 value);
TConvertStatus PutVariantDouble(TConvertInfo& ci, double value);
TConvertStatus PutVariantBoolean(TConvertInfo& ci, bool value);
TConvertStatus PutVariantDate(TConvertInfo& ci, double dateTime);
TConvertStatus PutVariantAnsiText(TConvertInfo& ci, std::string_view text);
TConvertStatus PutVariantWideText(TConvertInfo& ci, std::u16string_view text);
TConvertStatus PutVariantBytes(TConvertInfo& ci, const uint8_t* bytes, int32_t count);

// Converts the value of the variant object held by the source slot (ci.Source) into
// destination destType.
TConvertStatus ConvertFromVariant(TConvertInfo& ci, uint16_t destType);

}  // namespace halvik
