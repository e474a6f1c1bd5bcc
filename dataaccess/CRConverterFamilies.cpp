/*
 * Finds a converter for two type codes by asking the number, date-time, text and binary source
 * families in that order; the first non-null answer wins.
 */
#include "dataaccess/CRConverterFamilies.h"

namespace halvik {

TConvertProcedure FindFamilyConverter(uint16_t sourceType, uint16_t destType) {
    if (TConvertProcedure p = FindNumberSourceConverter(sourceType, destType)) {
        return p;
    }
    if (TConvertProcedure p = FindDateTimeSourceConverter(sourceType, destType)) {
        return p;
    }
    if (TConvertProcedure p = FindTextSourceConverter(sourceType, destType)) {
        return p;
    }
    return FindBinarySourceConverter(sourceType, destType);
}

// Copies the pointer itself, so both slots then refer to one object.
TConvertStatus CopyBlobReference(TConvertInfo& ci) {
    std::memcpy(ci.Dest, ci.Source, sizeof(void*));
    return csSuccess;
}

}  // namespace halvik
