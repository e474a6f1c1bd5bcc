/*
 * Describes the columns of a record set and finds them by name. A descriptor takes its type flags
 * from the rules object given at construction, so a data type is set through SetDataType and not
 * by writing a member. TCRFieldDesc adds the database side and, once a converter is set, reports
 * the mapped type and length in place of its own. Reset brings a descriptor back to its starting
 * state for reuse, and TFieldDescs owns the descriptors and searches them in two passes.
 */
#include "dataaccess/storage/FieldDesc.h"

#include <string>

#include "base/Assert.h"
#include "base/CRLists.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/SQLInfo.h"

namespace halvik {

// FRules is set before the body runs because SetDataType reads it at once. The rules are held by
// address and must outlive the descriptor. A virtual call made here reaches TFieldDesc's own
// SetDataType, not an override.
TFieldDesc::TFieldDesc(const TDataTypeRules& rules) : FRules(&rules) { SetDataType(TDataType::dtUnknown); }

TFieldDesc::~TFieldDesc() = default;

void TFieldDesc::SetDataType(TDataType value) {
    FDataType = value;
    FIsBlob = FRules->IsBlobDataType(value);
    FIsObject = FRules->IsObjectDataType(value);
    FIsSharedObject = FRules->IsSharedObjectDataType(value);
    FIsComplex = FRules->IsComplexDataType(value);
    FHasValueLen = FRules->HasValueLength(value);
}

void TFieldDesc::SetCachedFlags(bool isBlob, bool isObject, bool isShared, bool isComplex,
                                bool hasValueLen) noexcept {
    FIsBlob = isBlob;
    FIsObject = isObject;
    FIsSharedObject = isShared;
    FIsComplex = isComplex;
    FHasValueLen = hasValueLen;
}

void TFieldDesc::Assign(const TFieldDesc& source) {
    FName = source.FName;
    FActualName = source.FActualName;
    SetDataType(source.FDataType);
    SetSubDataType(source.FSubDataType);
    FLength = source.FLength;
    FScale = source.FScale;
    FSize = source.FSize;
    FOffset = source.FOffset;
    FDataOffset = source.FDataOffset;
    FRequired = source.FRequired;
    FFieldNo = source.FFieldNo;
    // This has to come last: SetDataType above computed the flags from this descriptor's own
    // rules, and the source may have been classified by different ones. FRules itself is not
    // copied, so a later SetDataType goes back to the own rules.
    SetCachedFlags(source.FIsBlob, source.FIsObject, source.FIsSharedObject, source.FIsComplex,
                   source.FHasValueLen);
}

void TFieldDesc::Reset() {
    FName.clear();
    FActualName.clear();
    FLength = 0;
    FScale = 0;
    FFieldNo = 0;
    FActualFieldNo = -1;
    FSize = 0;
    FOffset = 0;
    FDataOffset = 0;
    FUpdatable = true;
    FRequired = false;
    FReadOnly = false;
    FIsKey = false;
    FFixed = false;
    FHidden = false;
    FNameClash = false;
    FAutoIncrement = false;
    FFieldDescKind = TFieldDescKind::fdkData;
    FConstraint = nullptr;
    FSubDataType = 0;
    FParentField = nullptr;
    FObjectType = RefPtr<TObjectType>();
    // Also recomputes the five cached flags, so none is left over from the former type.
    SetDataType(TDataType::dtUnknown);
}

void TFieldDesc::SetObjectType(TObjectType* objectType) {
    // Setting the type already held changes nothing, so its reference count is not touched.
    if (objectType != FObjectType.Get()) {
        FObjectType = RefPtr<TObjectType>(objectType);
    }
}

TCRFieldDesc::TCRFieldDesc(const TDataTypeRules& rules) : TFieldDesc(rules) {}

uint16_t TCRFieldDesc::GetLength() const {
    return FOnDemandConverter != nullptr ? static_cast<uint16_t>(FMapLength) : FLength;
}

TDataType TCRFieldDesc::GetDataType() const {
    return FOnDemandConverter != nullptr ? FMapDataType : DataType();
}

void TCRFieldDesc::Assign(const TFieldDesc& source) {
    TFieldDesc::Assign(source);
    const auto* other = dynamic_cast<const TCRFieldDesc*>(&source);
    HALVIK_ASSERT(other != nullptr, "");
    FDBType = other->FDBType;
    FDBLength = other->FDBLength;
    FDBScale = other->FDBScale;
    FMapRule = other->FMapRule;
    // Takes the effective length: a source without a converter and with FLength 20 gives 20 here,
    // whatever its own FMapLength holds.
    FMapLength = other->GetMapLength();
    FMapScale = other->FMapScale;
    FMapHasValueLength = other->FMapHasValueLength;
    FOnDemandConverter = other->FOnDemandConverter;
    FMapDataType = other->FMapDataType;
}

void TCRFieldDesc::Reset() {
    TFieldDesc::Reset();
    FDBType = 0;
    FDBLength = 0;
    FDBScale = 0;
    FSmartFetchKey = false;
    FSmartFetchPrefetched = false;
    FEncryptMethod = nullptr;
    FDecryptMethod = nullptr;
    FMapRule = nullptr;
    FMapLength = -1;
    FMapScale = -1;
    FMapHasValueLength = false;
    FIgnored = false;
    FRowVersion = false;
    FTableInfo = nullptr;
    FNullable = true;
    FAppValue = nullptr;
    FAppValueStep = 0;
    FAppLength = nullptr;
    FAppLengthStep = 0;
    FRecordCopy = false;
    FOnDemandConverter = nullptr;
    FMapDataType = TDataType::dtUnknown;
    // The quoted forms were made from the former FActualName. If they stayed, ActualNameQuoted
    // would return the old column's name after the descriptor is reused.
    for (int slot = 0; slot < 2; ++slot) {
        FQuotedName[slot].clear();
        FQuotedNameSet[slot] = false;
    }
}

void TCRFieldDesc::SetOnDemandConverter(TOnDemandConverter* converter, TDataType mapDataType) noexcept {
    FOnDemandConverter = converter;
    FMapDataType = mapDataType;
}

void TCRFieldDesc::ApplyUpdatingTable(bool restrict, const TCRTableInfo* updatingTable) {
    if (FFieldDescKind != TFieldDescKind::fdkData) {
        return;
    }
    // A field without a table counts as foreign even when updatingTable is null as well, so two
    // null pointers do not match.
    const bool otherTable = FTableInfo == nullptr || FTableInfo != updatingTable;
    if (restrict) {
        if (otherTable) {
            FReadOnly = true;
        }
    } else {
        FReadOnly = false;
        if (otherTable) {
            FRequired = false;
        }
    }
}

const std::string& TCRFieldDesc::ActualNameQuoted(const TSQLInfo& sqlInfo, bool quoteAlways) {
    // Slot 1 holds the form that is quoted in any case, slot 0 the form quoted on need. A filled
    // slot is returned without looking at sqlInfo or FActualName again, so the actual name should
    // be final before the first call.
    const int slot = quoteAlways ? 1 : 0;
    if (!FQuotedNameSet[slot]) {
        FQuotedName[slot] =
            quoteAlways || sqlInfo.QuotesNeeded(FActualName) ? sqlInfo.Quote(FActualName) : FActualName;
        FQuotedNameSet[slot] = true;
    }
    return FQuotedName[slot];
}

namespace {

bool IsPrintableAscii(std::string_view text) noexcept {
    for (const char c : text) {
        // Bytes from 0x80 up fail either way: they are negative where char is signed and above
        // 0x7F where it is not.
        if (c < 0x20 || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool SameFieldName(std::string_view a, std::string_view b) {
    // Two answers the locale comparison below gives too, without its conversions: equal texts
    // are the same name, and printable-ASCII names that differ other than in the case of
    // their letters stay different under any locale's upper-casing and collation.
    if (a == b) {
        return true;
    }
    // "Id" and "Name" are settled here, while "Id" and "ID" go on to the locale comparison, which
    // has the last word on case.
    if (IsPrintableAscii(a) && IsPrintableAscii(b) && !SameText(a, b)) {
        return false;
    }
    // A string_view need not end in a zero, so the texts are copied to get terminated strings.
    const std::string left(a);
    const std::string right(b);
    return CompareTextLA(left.c_str(), right.c_str(), -1) == 0;
}

size_t TFieldDescs::Add(std::unique_ptr<TFieldDesc> field) {
    FItems.push_back(std::move(field));
    return FItems.size() - 1;
}

TFieldDesc* TFieldDescs::FindField(std::string_view name) const {
    // Top-level names go first so that an alias wins over another field's actual name. With field
    // 0 named "A" (actual name "B") and field 1 named "B", a search for "B" gives field 1.
    for (const auto& field : FItems) {
        if (field && !field->HasParent() && SameFieldName(field->FName, name)) {
            return field.get();
        }
    }
    for (const auto& field : FItems) {
        if (!field) {
            continue;
        }
        // For a top-level field just the actual name is still open, since the first pass has
        // already ruled out its FName.
        if ((field->HasParent() && SameFieldName(field->FName, name)) || SameFieldName(field->FActualName, name)) {
            return field.get();
        }
    }
    return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(std::string_view name) const {
    TFieldDesc* field = FindField(name);
    if (field == nullptr) {
        throw Exception("Field " + std::string(name) + " not found");
    }
    return field;
}

}  // namespace halvik
