#include "dataaccess/CRVariantBridge.h"

namespace halvik {

// The variant holder of the data-access core is not linked into this library yet: a
// conversion into a variant reports that it cannot be made.

TConvertStatus PutVariantInteger(TConvertInfo&, uint16_t, __int128) { return csInvalidDataMapping; }
TConvertStatus PutVariantDouble(TConvertInfo&, double) { return csInvalidDataMapping; }
TConvertStatus PutVariantBoolean(TConvertInfo&, bool) { return csInvalidDataMapping; }
TConvertStatus PutVariantDate(TConvertInfo&, double) { return csInvalidDataMapping; }
TConvertStatus PutVariantAnsiText(TConvertInfo&, std::string_view) { return csInvalidDataMapping; }
TConvertStatus PutVariantWideText(TConvertInfo&, std::u16string_view) { return csInvalidDataMapping; }
TConvertStatus PutVariantBytes(TConvertInfo&, const uint8_t*, int32_t) { return csInvalidDataMapping; }
TConvertStatus ConvertFromVariant(TConvertInfo&, uint16_t) { return csInvalidDataMapping; }

}  // namespace halvik
