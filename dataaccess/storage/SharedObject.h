#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/RunTimeValues.h"

namespace halvik {

// Base of values that several holders keep at once: blobs and their storage, object types
// and values, variant holders. The creator holds the first reference (count 1); every further
// holder calls AddRef when it stores the object and Release when it lets it go; the last
// Release destroys it. Record buffers keep the object's handle (its own address) in the cell
// of a blob, object or variant field. The count is atomic, so rows may be shared by threads;
// the object's own contents are not guarded and belong to whoever works on the record set.
class TSharedObject {
public:
    TSharedObject() = default;
    TSharedObject(const TSharedObject&) = delete;
    TSharedObject& operator=(const TSharedObject&) = delete;

    // Adds one reference.
    void AddRef() noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }

    // Drops one reference and destroys the object when it was the last. A count already below
    // 1 fails an assertion "<class>.Free RefCount = <n>" and leaves the object as it is.
    void Release();

    // Release on a possibly null object.
    static void Free(TSharedObject* object) {
        if (object != nullptr) {
            object->Release();
        }
    }

    int32_t RefCount() const noexcept { return FRefCount.load(std::memory_order_acquire); }

    // The value a record buffer stores for this object: the object's own address.
    void* GetHandle() noexcept { return this; }
    static TSharedObject* FromHandle(void* handle) noexcept { return static_cast<TSharedObject*>(handle); }

    // The class name used in diagnostics.
    virtual const char* ClassName() const noexcept { return "TSharedObject"; }

    // Makes value a variant that carries this object by reference. The variant does not count
    // a reference: whoever stores it adds one (AddRef) and releases the object it replaces.
    void ToVariant(TVariant& value);
    // The shared object a variant carries: nullptr for an empty or null variant or a null
    // reference. Another kind fails an assertion; an object of another class throws
    // Exception "Invalid SharedObject".
    static TSharedObject* FromVariant(const TVariant& value);

protected:
    // Only Release destroys a shared object.
    virtual ~TSharedObject();

private:
    std::atomic<int32_t> FRefCount{1};
};

// Holds one reference to a shared object: adds a reference when copied, releases it when
// reset or destroyed. Adopt takes over a reference the caller already owns (a new object).
template <class T>
class RefPtr {
public:
    RefPtr() noexcept = default;
    RefPtr(std::nullptr_t) noexcept {}
    explicit RefPtr(T* object) noexcept : FObject(object) {
        if (FObject != nullptr) {
            FObject->AddRef();
        }
    }
    static RefPtr Adopt(T* object) noexcept {
        RefPtr result;
        result.FObject = object;
        return result;
    }
    RefPtr(const RefPtr& other) noexcept : RefPtr(other.FObject) {}
    RefPtr(RefPtr&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
    template <class U>
    RefPtr(RefPtr<U>&& other) noexcept : FObject(other.Detach()) {}
    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(FObject, other.FObject);
        return *this;
    }
    ~RefPtr() { Reset(); }

    void Reset() noexcept {
        T* object = std::exchange(FObject, nullptr);
        if (object != nullptr) {
            ReleaseNoThrow(object);
        }
    }
    // Gives up the reference without releasing it.
    T* Detach() noexcept { return std::exchange(FObject, nullptr); }

    T* Get() const noexcept { return FObject; }
    T* operator->() const noexcept { return FObject; }
    T& operator*() const noexcept { return *FObject; }
    explicit operator bool() const noexcept { return FObject != nullptr; }

private:
    static void ReleaseNoThrow(T* object) noexcept {
        try {
            object->Release();
        } catch (...) {
            // A held reference keeps the count at 1 or above; the assertion cannot fire here.
        }
    }

    T* FObject = nullptr;
};

// The holder of one variant: the value of a dtVariant field, shared by the byte copies of its
// record like every by-reference value. Its holders read and write FValue directly.
class TSharedVariant : public TSharedObject {
public:
    const char* ClassName() const noexcept override { return "TSharedVariant"; }
    TVariant FValue;
};

// The variant-side wrapper of a shared object carried by reference (not counted).
class TSharedObjectReference : public TVariantObject {
public:
    explicit TSharedObjectReference(TSharedObject* object) noexcept : FObject(object) {}
    std::string ClassName() const override { return "TSharedObjectReference"; }
    TSharedObject* Object() const noexcept { return FObject; }

private:
    TSharedObject* FObject;  // not owned: the variant counts no reference
};

// Creates a shared object and hands its first reference to a RefPtr. The object lives on the
// heap because its last Release deletes it.
template <class T, class... Args>
RefPtr<T> MakeShared(Args&&... args) {
    return RefPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace halvik
