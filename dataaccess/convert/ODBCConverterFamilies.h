#pragma once

// Internal to the ODBC converter modules: the routine lookups of each ODBC-side family and
// the helpers the families share.

#include <cstdint>
#include <string>
#include <string_view>

#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"

namespace halvik::odbc_convert {

// The routine from sourceType to destType within a family; null where it has none.
// Intervals: every pair with an interval code (with numbers, the numeric structure, the
// bit, texts, times and bytes, and interval to interval).
TConvertProcedure FindIntervalConverter(uint16_t sourceType, uint16_t destType);
// The numeric structure with internal types, itself and the bit.
TConvertProcedure FindNumericConverter(uint16_t sourceType, uint16_t destType);
// The bit with internal types.
TConvertProcedure FindBitConverter(uint16_t sourceType, uint16_t destType);
// The date and time structures with internal types.
TConvertProcedure FindDateTimeStructConverter(uint16_t sourceType, uint16_t destType);
// The GUID with internal types.
TConvertProcedure FindGuidConverter(uint16_t sourceType, uint16_t destType);

// The source text of a text kind (dtString, dtExtString inline or in the heap, UTF-16
// kinds converted to 8-bit): SourceLen units, or up to the NUL when SourceLen is negative.
std::string SourceTextOf(const TConvertInfo& ci, uint16_t sourceType);

// A produced 8-bit text into text kind destType by the string writers; their status.
TConvertStatus DeliverTextTo(TConvertInfo& ci, uint16_t destType, std::string_view text);

// The raw-bytes rule: a structure of size bytes into a byte kind, and a byte kind into a
// structure (the byte count must equal size: csInvalidBinaryValue, with the flag at most
// size bytes copied).
TConvertStatus StructToBytes(TConvertInfo& ci, uint16_t destType, const void* structure, int32_t size);
TConvertStatus BytesToStruct(const TConvertInfo& ci, uint16_t sourceType, void* structure, int32_t size);

// A byte kind into the structure TStruct at Dest by the raw-bytes rule, starting from
// blank: stored when the bytes fit or the flag is set; their status.
template <class TStruct>
TConvertStatus BytesIntoStruct(TConvertInfo& ci, uint16_t sourceType, TStruct blank) {
    const TConvertStatus status = BytesToStruct(ci, sourceType, &blank, static_cast<int32_t>(sizeof blank));
    if (status == csSuccess || ci.IgnoreConvertErrors) {
        convert_detail::Store(ci.Dest, blank);
    }
    return status;
}

// An exact decimal text ("-12.5") into a number destination (floats, dtBCD, dtFMTBCD,
// dtBoolean) by the text rules of that destination.
TConvertStatus DecimalTextInto(TConvertInfo& ci, uint16_t destType, const std::string& text);

// A signed integer into an integer destination by the range rule (nearer limit with the
// flag), or into any other number destination.
TConvertStatus Int64Into(TConvertInfo& ci, uint16_t destType, int64_t value);

// A plain decimal number text into the numeric structure at Dest (DestLen the precision,
// DestScale the scale): the precision check, then the text reading; stored when that
// succeeds or the flag is set; the larger status.
TConvertStatus NumberTextIntoNumeric(TConvertInfo& ci, const std::string& text);

constexpr bool IsByteCode(uint16_t t) {
    return t == typecodes::dtBytes || t == typecodes::dtVarBytes || t == typecodes::dtByteArray ||
           t == typecodes::dtExtVarBytes;
}

}  // namespace halvik::odbc_convert
