/*
 * Gives data-type codes a second set of names whose values are plain uint16_t numbers, computed at
 * compile time by ToCode from the scoped enumeration TDataType. Because each constant is derived
 * from its enumerator, a renumbering there carries through to here without an edit. The constants
 * share the enumerators' names but not their type: a function that takes a TDataType accepts one
 * only after ToDataType, since a scoped enumeration has no implicit conversion from an integer.
 */
#pragma once

// The data-type codes as the 16-bit numbers the converter registry keys its pairs by.
// The converter modules bring them in with "using namespace typecodes".

#include <cstdint>

#include "dataaccess/storage/DataTypes.h"

namespace halvik::typecodes {

// With inline, the source files that include this header share one object per constant; constexpr
// keeps the value usable as a case label or template argument.
inline constexpr uint16_t dtUnknown = ToCode(TDataType::dtUnknown);
inline constexpr uint16_t dtString = ToCode(TDataType::dtString);
inline constexpr uint16_t dtExtString = ToCode(TDataType::dtExtString);
inline constexpr uint16_t dtWideString = ToCode(TDataType::dtWideString);
inline constexpr uint16_t dtExtWideString = ToCode(TDataType::dtExtWideString);
inline constexpr uint16_t dtInt8 = ToCode(TDataType::dtInt8);
inline constexpr uint16_t dtInt16 = ToCode(TDataType::dtInt16);
inline constexpr uint16_t dtInt32 = ToCode(TDataType::dtInt32);
inline constexpr uint16_t dtInt64 = ToCode(TDataType::dtInt64);
inline constexpr uint16_t dtUInt8 = ToCode(TDataType::dtUInt8);
inline constexpr uint16_t dtUInt16 = ToCode(TDataType::dtUInt16);
inline constexpr uint16_t dtUInt32 = ToCode(TDataType::dtUInt32);
inline constexpr uint16_t dtUInt64 = ToCode(TDataType::dtUInt64);
inline constexpr uint16_t dtSingle = ToCode(TDataType::dtSingle);
inline constexpr uint16_t dtFloat = ToCode(TDataType::dtFloat);
inline constexpr uint16_t dtExtended = ToCode(TDataType::dtExtended);
inline constexpr uint16_t dtCurrency = ToCode(TDataType::dtCurrency);
inline constexpr uint16_t dtBCD = ToCode(TDataType::dtBCD);
inline constexpr uint16_t dtFMTBCD = ToCode(TDataType::dtFMTBCD);
inline constexpr uint16_t dtDate = ToCode(TDataType::dtDate);
inline constexpr uint16_t dtTime = ToCode(TDataType::dtTime);
inline constexpr uint16_t dtDateTime = ToCode(TDataType::dtDateTime);
inline constexpr uint16_t dtSQLTimeStamp = ToCode(TDataType::dtSQLTimeStamp);
inline constexpr uint16_t dtSQLTimeStampOffset = ToCode(TDataType::dtSQLTimeStampOffset);
inline constexpr uint16_t dtBoolean = ToCode(TDataType::dtBoolean);
inline constexpr uint16_t dtBytes = ToCode(TDataType::dtBytes);
inline constexpr uint16_t dtVarBytes = ToCode(TDataType::dtVarBytes);
inline constexpr uint16_t dtByteArray = ToCode(TDataType::dtByteArray);
inline constexpr uint16_t dtExtVarBytes = ToCode(TDataType::dtExtVarBytes);
inline constexpr uint16_t dtBlob = ToCode(TDataType::dtBlob);
inline constexpr uint16_t dtMemo = ToCode(TDataType::dtMemo);
inline constexpr uint16_t dtWideMemo = ToCode(TDataType::dtWideMemo);
inline constexpr uint16_t dtVariant = ToCode(TDataType::dtVariant);
// Follows dtVariant (34) with 39: the codes 35 to 38, like dtXML and the ODBC-side codes, have no
// constant here, and ToCode gives their numbers.
inline constexpr uint16_t dtGuid = ToCode(TDataType::dtGuid);

}  // namespace halvik::typecodes
