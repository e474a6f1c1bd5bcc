#include "dataaccess/convert/CRConverterFamilies.h"

#include "dataaccess/storage/SharedObject.h"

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

TConvertStatus CopyBlobReference(TConvertInfo& ci) {
    // The destination slot holds a reference of its own: the object it receives gains one,
    // the object it held loses one.
    auto* source = convert_detail::Load<TSharedObject*>(ci.Source);
    auto* old = convert_detail::Load<TSharedObject*>(ci.Dest);
    if (source == old) {
        return csSuccess;
    }
    if (source != nullptr) {
        source->AddRef();
    }
    convert_detail::Store(ci.Dest, source);
    TSharedObject::Free(old);
    return csSuccess;
}

}  // namespace halvik
