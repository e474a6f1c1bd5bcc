/*
 * Holds the state of one statement parameter as either a single value (FValue, FObject, FBlob) or
 * a vector of items, and finds parameters by name in a command's list. The array size decides
 * which storage the item methods use: below 2 they fall through to the single value, otherwise
 * they index the vector. Changes of type or size release what was held and allocate fresh items,
 * so those calls belong before values are stored. When an encryption method is set, single values
 * and blobs pass through it on their way in, and the descriptor keeps the encrypted form.
 */
#include "dataaccess/access/CRParamDesc.h"

#include <algorithm>
#include <cctype>

#include "base/Exceptions.h"
#include "dataaccess/storage/Blob.h"

namespace halvik {

namespace {

// The length test comes first because the loop indexes both texts by the length of a.
bool SameAsciiText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper has undefined behaviour for negative arguments, so a plain char above 127 has to
        // go through unsigned char.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// dtObject counts as a large-object type here, although both encryption paths refuse it.
bool IsParamBlobType(TDataType type) noexcept {
    return type == TDataType::dtBlob || type == TDataType::dtMemo || type == TDataType::dtWideMemo ||
           type == TDataType::dtObject;
}

}  // namespace

TParamDesc::~TParamDesc() = default;

// Fields are written directly rather than through the virtual setters, so no override runs and no
// items are reallocated. Array size, owner and encryption method also stay the target's own.
void TParamDesc::Assign(const TParamDesc& source) {
    FName = source.FName;
    FDataType = source.FDataType;
    FSubDataType = source.FSubDataType;
    FParamType = source.FParamType;
    FSize = source.FSize;
    FIsNull = source.FIsNull;
    FIsBound = source.FIsBound;
    FGeneratorFlag = source.FGeneratorFlag;
    FFieldFlag = source.FFieldFlag;
}

void TParamDesc::Clear() {
    // Shrinking first drops the array items; only a blob of the single value can then be left to
    // empty.
    SetArraySize(1);
    if (FBlob != nullptr) {
        FBlob->Clear();
    }
}

bool TParamDesc::IsBlobDataType() const { return IsParamBlobType(FDataType); }

void TParamDesc::CheckIndex(int32_t index) const {
    // Index 0 passes even with an array size of 0 or 1, where it means the single value. With size
    // 3, index 2 passes and 3 throws; with size 1, index 1 already throws.
    if (index < 0 || (index >= 1 && index >= FArraySize)) {
        throw EArgumentOutOfRangeException("Array index out of range");
    }
}

void TParamDesc::AllocArray() {
    if (IsArray()) {
        // assign replaces the whole vector, so earlier item values and object references are gone
        // afterwards.
        FItems.assign(static_cast<size_t>(FArraySize), TItem{});
    }
}

void TParamDesc::FreeArray() {
    FreeBlobs();
    FItems.clear();
}

void TParamDesc::SetDataType(TDataType value) {
    if (value == FDataType) {
        return;
    }
    // Must run before FDataType changes: FreeBlobs looks at the current type and would do nothing
    // once a non-blob type was stored.
    FreeBlobs();
    FDataType = value;
    AllocArray();
}

void TParamDesc::SetSize(int32_t value) {
    if (value == FSize) {
        return;
    }
    FSize = value;
    AllocArray();
}

void TParamDesc::SetArraySize(int32_t value) {
    if (value == FArraySize) {
        return;
    }
    // Released under the old FArraySize, which tells FreeBlobs whether the blobs sit in the items
    // or in the single value.
    FreeArray();
    FArraySize = value;
    AllocArray();
}

void TParamDesc::SetArrayValue(std::vector<TVariant> values) {
    if (values.size() == 1) {
        // One value is no array: items read the descriptor's own value, so it goes there.
        SetArraySize(1);
        SetValue(values.front());
        return;
    }
    FreeArray();
    FItems.clear();
    FItems.reserve(values.size());
    for (auto& value : values) {
        FItems.push_back(TItem{std::move(value), nullptr});
    }
    FArraySize = static_cast<int32_t>(FItems.size());
    FIsNull = false;
}

TVariant TParamDesc::Encrypt(const TVariant& value) const {
    if (!FEncryptMethod || value.IsEmptyOrNull()) {
        return value;
    }
    // These buffers live outside the switch because source points into one of them until the
    // encryption method has run.
    std::string bytes;
    std::u16string wide;
    std::vector<uint8_t> raw;
    const void* source = nullptr;
    int32_t length = 0;
    int32_t kind = 0;
    switch (FDataType) {
        case TDataType::dtString:
        case TDataType::dtExtString:
            bytes = value.AsString();
            source = bytes.data();
            length = static_cast<int32_t>(bytes.size());
            kind = 1;
            break;
        case TDataType::dtWideString:
        case TDataType::dtExtWideString:
            wide = value.AsWideString();
            source = wide.data();
            // The length is in bytes, two per UTF-16 unit: a text of 5 units gives 10.
            length = static_cast<int32_t>(wide.size() * 2);
            kind = 3;
            break;
        case TDataType::dtBytes:
        case TDataType::dtVarBytes:
        case TDataType::dtExtVarBytes:
            // A value that holds no byte vector is taken as text, and its characters become the
            // bytes.
            if (value.Get<std::vector<uint8_t>>() != nullptr) {
                raw = value.AsBytes();
            } else {
                const std::string text = value.AsString();
                raw.assign(text.begin(), text.end());
            }
            source = raw.data();
            length = static_cast<int32_t>(raw.size());
            kind = 27;
            break;
        case TDataType::dtBlob:
        case TDataType::dtMemo:
        case TDataType::dtWideMemo:
            bytes = value.AsString();
            source = bytes.data();
            length = static_cast<int32_t>(bytes.size());
            kind = 27;
            break;
        default:
            throw Exception("Data type can't be encrypted: " + std::to_string(static_cast<int>(FDataType)));
    }
    TVariant encrypted;
    FEncryptMethod(encrypted, source, kind, length);
    // The method may set length to 0 to decline, and the plain value is then kept.
    return length == 0 ? value : encrypted;
}

void TParamDesc::SetValue(const TVariant& value) {
    FValue = Encrypt(value);
    // Nullness is judged on the plain value, not on what the encryption method returned.
    FIsNull = value.IsEmptyOrNull();
}

void TParamDesc::SetNull(bool value) {
    FIsNull = value;
    // For an array or a held object only the flag changes; the stored data stays.
    if (!IsArray() && !FObject) {
        if (value) {
            FValue = TVariant::Null();
        } else {
            FValue.Clear();
        }
    }
}

TVariant TParamDesc::GetItemValue(int32_t index) const {
    CheckIndex(index);
    // When there is no array, CheckIndex has let only index 0 through, so FValue is the right
    // answer.
    return IsArray() ? FItems[static_cast<size_t>(index)].Value : FValue;
}

void TParamDesc::SetItemValue(int32_t index, const TVariant& value) {
    CheckIndex(index);
    if (!IsArray()) {
        SetValue(value);
        return;
    }
    FItems[static_cast<size_t>(index)].Value = Encrypt(value);
}

bool TParamDesc::GetItemNull(int32_t index) const {
    if (!IsArray()) {
        // A single value answers before the index check, so an out-of-range index does not throw
        // here.
        return FIsNull;
    }
    CheckIndex(index);
    const TItem& item = FItems[static_cast<size_t>(index)];
    if (IsBlobDataType()) {
        auto* blob = dynamic_cast<TBlob*>(item.Object.Get());
        // An item of a large-object type that has no blob yet counts as null.
        return blob == nullptr || blob->IsNull();
    }
    return item.Value.IsEmptyOrNull();
}

void TParamDesc::SetItemNull(int32_t index, bool value) {
    // False changes nothing; an array item stops being null when a value or blob content is stored
    // in it.
    if (!value) {
        return;
    }
    if (!IsArray()) {
        SetNull(true);
        return;
    }
    CheckIndex(index);
    TItem& item = FItems[static_cast<size_t>(index)];
    if (IsBlobDataType()) {
        if (auto* blob = dynamic_cast<TBlob*>(item.Object.Get()); blob != nullptr) {
            // The blob is emptied but stays attached, so the item can be filled again without
            // AllocBlobs.
            blob->Clear();
        }
    } else {
        item.Value.Clear();
    }
}

TSharedObject* TParamDesc::GetItemObject(int32_t index) const {
    CheckIndex(index);
    return IsArray() ? FItems[static_cast<size_t>(index)].Object.Get() : FObject.Get();
}

void TParamDesc::SetItemObject(int32_t index, TSharedObject* object) {
    CheckIndex(index);
    if (!IsArray()) {
        SetObject(object);
        return;
    }
    TItem& item = FItems[static_cast<size_t>(index)];
    item.Object = RefPtr<TSharedObject>(object);
    if (object == nullptr) {
        item.Value = TVariant::Null();
    } else {
        item.Value.Clear();
    }
}

RefPtr<TBlob> TParamDesc::EncryptBlob(TSharedObject* object) {
    // Dropped first, so a throw below leaves no stale copy from an earlier blob.
    FEncryptedBlob.Reset();
    if (FDataType != TDataType::dtBlob && FDataType != TDataType::dtMemo && FDataType != TDataType::dtWideMemo) {
        throw Exception("Data type can't be encrypted: " + std::to_string(static_cast<int>(FDataType)));
    }
    auto* source = dynamic_cast<TBlob*>(object);
    if (source == nullptr) {
        throw Exception("Data type can't be encrypted: " + std::to_string(static_cast<int>(FDataType)));
    }
    // The copy is what the parameter sends; the caller's blob keeps its plain content.
    RefPtr<TBlob> copy = MakeShared<TBlob>(source->IsUnicode());
    copy->Assign(*source);
    const std::vector<uint8_t> plain = source->GetAsBytes();
    // For memo types the code follows the blob's own unicode flag, not the data type: 33 for
    // unicode, otherwise 32.
    const int32_t kind = FDataType == TDataType::dtBlob ? 27 : (source->IsUnicode() ? 33 : 32);
    auto length = static_cast<int32_t>(plain.size());
    TVariant encrypted;
    FEncryptMethod(encrypted, plain.data(), kind, length);
    if (length != 0) {
        std::vector<uint8_t> bytes;
        if (const auto* raw = encrypted.Get<std::vector<uint8_t>>(); raw != nullptr) {
            bytes = *raw;
        } else {
            const std::string text = encrypted.AsString();
            bytes.assign(text.begin(), text.end());
        }
        // Cuts the result to the reported length and never pads it: 40 bytes with length 32 keep
        // 32, while 20 bytes stay 20. A negative length counts as 0.
        bytes.resize(std::min(bytes.size(), static_cast<size_t>(std::max(length, 0))));
        copy->SetAsBytes(bytes);
    }
    FEncryptedBlob = copy;
    return copy;
}

void TParamDesc::SetObject(TSharedObject* object) {
    FValue.Clear();
    RefPtr<TBlob> encrypted;
    if (FEncryptMethod && object != nullptr) {
        encrypted = EncryptBlob(object);
        object = encrypted.Get();
    }
    FObject = RefPtr<TSharedObject>(object);
    // FBlob is a plain pointer into the object FObject keeps alive, so the two must change
    // together; it is null for an object that is not a blob.
    FBlob = dynamic_cast<TBlob*>(object);
}

void TParamDesc::AllocBlobs() {
    if (!IsBlobDataType()) {
        return;
    }
    const bool unicode = FDataType == TDataType::dtWideMemo;
    if (IsArray()) {
        for (TItem& item : FItems) {
            if (!item.Object) {
                // Adopt takes over the reference the new blob starts with, leaving the item as its
                // holder.
                item.Object = RefPtr<TSharedObject>::Adopt(new TBlob(unicode));
            }
        }
    } else if (FBlob == nullptr) {
        auto blob = RefPtr<TSharedObject>::Adopt(new TBlob(unicode));
        // Going through SetObject also clears FValue and sets FBlob; with an encryption method
        // set, the encrypted copy is held instead of this blob.
        SetObject(blob.Get());
    }
}

void TParamDesc::FreeBlobs() {
    if (!IsBlobDataType()) {
        return;
    }
    if (IsArray()) {
        for (TItem& item : FItems) {
            item.Object.Reset();
            item.Value = TVariant::Null();
        }
    } else {
        FObject.Reset();
        // Reset along with FObject, or it would point to a blob that may already be destroyed.
        FBlob = nullptr;
    }
}

// The returned pointer stays valid as the list grows, because the vector moves only the owning
// pointers; it ends with Clear or the list.
TParamDesc* TParamDescs::Add(std::unique_ptr<TParamDesc> param) {
    FItems.push_back(std::move(param));
    return FItems.back().get();
}

int32_t TParamDescs::FindParamIndex(std::string_view name) const {
    for (size_t i = 0; i < FItems.size(); ++i) {
        // Empty entries are skipped but still counted, so the result is a true position in the
        // list.
        if (FItems[i] != nullptr && SameAsciiText(FItems[i]->GetName(), name)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

TParamDesc* TParamDescs::FindParam(std::string_view name) const {
    const int32_t index = FindParamIndex(name);
    return index < 0 ? nullptr : FItems[static_cast<size_t>(index)].get();
}

}  // namespace halvik
