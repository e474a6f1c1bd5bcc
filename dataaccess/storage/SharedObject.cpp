/*
 * Drops references to counted objects and carries such objects through variants. Release deletes
 * the object with its last reference. ToVariant and FromVariant wrap and unwrap a bare pointer
 * without touching the count, so a counted holder must keep the object alive while the variant is
 * in use.
 */
#include "dataaccess/storage/SharedObject.h"

#include <string>

#include "base/Assert.h"

namespace halvik {

TSharedObject::~TSharedObject() { FRefCount.store(0, std::memory_order_relaxed); }

void TSharedObject::Release() {
    int32_t count = FRefCount.load(std::memory_order_acquire);
    while (true) {
        if (count < 1) {
            HALVIK_ASSERT_FAIL(std::string(ClassName()) + ".Free RefCount = " + std::to_string(count));
        }
        if (FRefCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
            break;
        }
    }
    // A successful exchange leaves count at the value before the decrement, so 1 means this call
    // dropped the last reference.
    if (count == 1) {
        delete this;
    }
}

void TSharedObject::ToVariant(TVariant& value) {
    value.Clear();
    value = TVariant(std::shared_ptr<TVariantObject>(std::make_shared<TSharedObjectReference>(this)));
}

TSharedObject* TSharedObject::FromVariant(const TVariant& value) {
    if (value.IsEmptyOrNull()) {
        return nullptr;
    }
    const auto* object = value.Get<std::shared_ptr<TVariantObject>>();
    HALVIK_ASSERT(object != nullptr, "Shared object variant of another kind");
    if (*object == nullptr) {
        return nullptr;
    }
    const auto* reference = dynamic_cast<const TSharedObjectReference*>(object->get());
    if (reference == nullptr) {
        throw Exception("Invalid SharedObject");
    }
    return reference->Object();
}

}  // namespace halvik
