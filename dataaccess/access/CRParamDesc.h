#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/DataTypes.h"
#include "dataaccess/storage/SharedObject.h"

namespace halvik {

class TCRCommand;
class TFieldDesc;

enum class TParamDirection : uint8_t { pdUnknown = 0, pdInput = 1, pdOutput = 2, pdInputOutput = 3, pdResult = 4 };

// A value-encryption method: writes the encrypted form of the source bytes (kind code 1, 3,
// 27, 32 or 33) into dest and sets length; a length of 0 afterwards means "not encrypted".
using TParamEncryptMethod =
    std::function<void(TVariant& dest, const void* source, int32_t kindCode, int32_t& length)>;

// One parameter of a statement: name, data-type code, direction, size and scale, and either
// one value or, for array (batch) execution, ArraySize values. Large-object parameters hold
// a reference-counted blob per value. Owned by its command's TParamDescs; one thread at a
// time.
class TParamDesc {
public:
    TParamDesc() = default;
    virtual ~TParamDesc();
    TParamDesc(const TParamDesc&) = delete;
    TParamDesc& operator=(const TParamDesc&) = delete;

    // Copies name, data type, sub type, direction, size, null and bound flags, and the
    // generator and field flags (not the value, precision or scale).
    virtual void Assign(const TParamDesc& source);
    // Back to a single value; a held blob is emptied.
    virtual void Clear();

    const std::string& GetName() const noexcept { return FName; }
    void SetName(std::string value) { FName = std::move(value); }
    TDataType GetDataType() const noexcept { return FDataType; }
    // No change when equal; frees large-object values; an array gets fresh empty items.
    virtual void SetDataType(TDataType value);
    uint16_t GetSubDataType() const noexcept { return FSubDataType; }
    virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
    TParamDirection GetParamType() const noexcept { return FParamType; }
    virtual void SetParamType(TParamDirection value) { FParamType = value; }
    int32_t GetSize() const noexcept { return FSize; }
    // No change when equal; an array gets fresh empty items.
    virtual void SetSize(int32_t value);
    int32_t GetPrecision() const noexcept { return FPrecision; }
    void SetPrecision(int32_t value) noexcept { FPrecision = value; }
    int32_t GetScale() const noexcept { return FScale; }
    void SetScale(int32_t value) noexcept { FScale = value; }
    bool GetIsBound() const noexcept { return FIsBound; }
    virtual void SetIsBound(bool value) { FIsBound = value; }
    bool GetGeneratorFlag() const noexcept { return FGeneratorFlag; }
    void SetGeneratorFlag(bool value) noexcept { FGeneratorFlag = value; }
    virtual bool GetFieldFlag() const { return FFieldFlag; }
    virtual void SetFieldFlag(bool value) { FFieldFlag = value; }
    TCRCommand* Owner() const noexcept { return FOwner; }
    void SetOwner(TCRCommand* owner) noexcept { FOwner = owner; }

    // Array of values: 0 or 1 is a single value.
    int32_t GetArraySize() const noexcept { return FArraySize; }
    virtual void SetArraySize(int32_t value);
    // Takes over the values as the array (no copy); ArraySize := their count, not null. One
    // value becomes the single value (SetValue).
    virtual void SetArrayValue(std::vector<TVariant> values);

    // The single value.
    virtual TVariant GetValue() const { return FValue; }
    // Encrypts when a method is set; IsNull := the value is empty or null.
    virtual void SetValue(const TVariant& value);
    virtual bool GetNull() const { return FIsNull; }
    // For a single value without object, the value becomes null (true) or empty (false).
    virtual void SetNull(bool value);

    // Items: index 0 is always allowed; otherwise 1 <= index < ArraySize, else ERangeError
    // "Array index out of range".
    virtual TVariant GetItemValue(int32_t index) const;
    virtual void SetItemValue(int32_t index, const TVariant& value);
    virtual bool GetItemNull(int32_t index) const;
    virtual void SetItemNull(int32_t index, bool value);
    virtual TSharedObject* GetItemObject(int32_t index) const;
    // Releases the object the item held and holds one reference to the new one.
    virtual void SetItemObject(int32_t index, TSharedObject* object);

    // The shared object of the single value (a blob for large-object types), or nullptr.
    virtual TSharedObject* GetObject() const { return FObject.Get(); }
    // Holds one reference to object. With an encryption method set, a blob is not held itself:
    // a copy is, whose content the method has encrypted (dtBlob, dtMemo and dtWideMemo only).
    virtual void SetObject(TSharedObject* object);
    // The encrypted copy of the last blob given to SetObject, or nullptr.
    TBlob* EncryptedBlob() const noexcept { return FEncryptedBlob.Get(); }
    TBlob* Blob() const noexcept { return FBlob; }
    // Large-object types: a blob for every value that has none.
    virtual void AllocBlobs();
    virtual void FreeBlobs();
    virtual bool IsBlobDataType() const;

    void SetEncryptMethod(TParamEncryptMethod method) { FEncryptMethod = std::move(method); }

private:
    void CheckIndex(int32_t index) const;
    void AllocArray();
    void FreeArray();
    TVariant Encrypt(const TVariant& value) const;
    RefPtr<TBlob> EncryptBlob(TSharedObject* object);
    bool IsArray() const noexcept { return FArraySize >= 2; }

    TCRCommand* FOwner = nullptr;  // not owned: the command owns this descriptor
    std::string FName;
    TDataType FDataType = TDataType::dtUnknown;
    uint16_t FSubDataType = 0;
    TParamDirection FParamType = TParamDirection::pdUnknown;
    int32_t FSize = 0;
    int32_t FPrecision = 0;
    int32_t FScale = 0;
    TVariant FValue;
    RefPtr<TSharedObject> FObject;  // object of the single value
    TBlob* FBlob = nullptr;         // FObject seen as a blob, when it is one
    bool FIsNull = true;
    bool FIsBound = true;
    bool FGeneratorFlag = false;
    bool FFieldFlag = false;
    int32_t FArraySize = 1;
    struct TItem {
        TVariant Value;
        RefPtr<TSharedObject> Object;
    };
    std::vector<TItem> FItems;  // the values while ArraySize >= 2
    TParamEncryptMethod FEncryptMethod;
    RefPtr<TBlob> FEncryptedBlob;  // encrypted copy of the last blob value
};

// The parameters of one command, in marker order; owns them.
class TParamDescs {
public:
    size_t Count() const noexcept { return FItems.size(); }
    TParamDesc* GetItem(size_t index) const noexcept { return FItems[index].get(); }
    TParamDesc* Add(std::unique_ptr<TParamDesc> param);
    void Clear() noexcept { FItems.clear(); }
    // First index whose name equals name, ASCII letter case ignored; -1 when none.
    int32_t FindParamIndex(std::string_view name) const;
    TParamDesc* FindParam(std::string_view name) const;

private:
    std::vector<std::unique_ptr<TParamDesc>> FItems;
};

// Where one marker stands in a rewritten statement text.
struct TDAParamInfo {
    const TFieldDesc* Field = nullptr;  // the field the parameter stands for; not owned
    uint8_t Old = 0;
    std::string ParamName;
    TParamDirection ParamType = TParamDirection::pdUnknown;
    TParamDesc* ParamRef = nullptr;  // not owned
    const void* Builder = nullptr;   // the text builder the positions refer to; not owned
    int32_t StartPosition = 0;       // 1-based, first character of the marker
    int32_t EndPosition = 0;         // 1-based, the character after it
};
using TDAParamsInfo = std::vector<TDAParamInfo>;

}  // namespace halvik
