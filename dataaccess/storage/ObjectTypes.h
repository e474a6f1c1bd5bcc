#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/storage/DataTypes.h"
#include "dataaccess/storage/SharedObject.h"

namespace halvik {

class TObjectType;

// One attribute of an object type. Owned by its TObjectType; holds one reference to its own
// object type (for object-kind attributes).
class TAttribute {
public:
    TAttribute() = default;
    virtual ~TAttribute() = default;
    TAttribute(const TAttribute&) = delete;
    TAttribute& operator=(const TAttribute&) = delete;

    virtual const std::string& GetName() const { return FName; }

    TObjectType* ObjectType() const noexcept { return FObjectType.Get(); }
    // Holds a reference to the new type and releases the former one.
    void SetObjectType(TObjectType* objectType);

    std::string FName;
    TDataType FDataType = TDataType::dtUnknown;
    uint16_t FLength = 0;
    int32_t FSize = 0;
    bool FFixed = false;

private:
    RefPtr<TObjectType> FObjectType;
};

// One link of a resolved attribute path; links own the links after them.
struct TAttributeChain {
    TAttribute* Attribute = nullptr;
    int32_t Index = -1;  // element index, -1 for none
    TAttributeChain* Prev = nullptr;
    std::unique_ptr<TAttributeChain> Next;
};

// The description of a structured value (codes dtObject .. dtReference): its kind, its
// element count (arrays and tables) and its attributes. Shared by the field descriptors and
// values that use it.
class TObjectType : public TSharedObject {
public:
    TObjectType() = default;

    const char* ClassName() const noexcept override { return "TObjectType"; }

    // The attribute of the first link of path, or nullptr when the path does not resolve.
    TAttribute* FindAttribute(std::string_view path) const;

    // Resolves "NAME.NAME[3].NAME": names matched case-insensitively, an element index in
    // brackets, each link continuing in its attribute's object type. nullptr when a part
    // matches no attribute, an index is malformed, or a part followed by "." is not of an
    // object kind.
    std::unique_ptr<TAttributeChain> ParseAttributeChain(std::string_view path) const;

    TDataType FDataType = TDataType::dtObject;
    int32_t FSize = 0;
    std::vector<std::unique_ptr<TAttribute>> FAttributes;
};

// A structured value held by a top-level object field: answers the values of its attributes
// by path. The base holds no attribute values.
class TDBObject : public TSharedObject {
public:
    const char* ClassName() const noexcept override { return "TDBObject"; }

    TObjectType* ObjectType() const noexcept { return FObjectType.Get(); }
    virtual void SetObjectType(TObjectType* objectType);

    // The attribute's data, its length and whether it is NULL; when noFree comes back false
    // the caller frees data with std::free after use.
    struct TAttributeValue {
        void* Data = nullptr;
        uint16_t Len = 0;
        bool IsBlank = true;
        bool NoFree = true;
    };
    virtual TAttributeValue GetAttributeValue(std::string_view name);
    virtual void SetAttributeValue(std::string_view name, const void* source, uint16_t len);
    virtual bool GetAttributeIsNull(std::string_view name);

private:
    RefPtr<TObjectType> FObjectType;
};

constexpr bool IsObjectKind(TDataType dataType) noexcept {
    return ToCode(dataType) >= ToCode(TDataType::dtObject) && ToCode(dataType) <= ToCode(TDataType::dtReference);
}

}  // namespace halvik
