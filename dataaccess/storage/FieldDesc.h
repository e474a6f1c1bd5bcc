#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/storage/DataTypes.h"
#include "dataaccess/storage/ObjectTypes.h"
#include "dataaccess/storage/SharedObject.h"

namespace halvik {

class TFieldConstraint;
struct TCRMapRule;
struct TOnDemandConverter;
class TCRTableInfo;
class TSQLInfo;

enum class TFieldDescKind : uint8_t { fdkData = 0, fdkCached = 1, fdkCalculated = 2, fdkInternalCalc = 3 };

// The length a NULL value leaves in a direct-fetch length buffer (ODBC's SQL_NULL_DATA).
inline constexpr int64_t DirectNullLength = -1;

// Describes one column of a record set: name, data-type code, declared length and scale, where
// it lives in a record buffer and the column properties the ODBC layer reports. The flags
// IsBlob .. HasValueLen cache the classification of the record-set class that created the
// descriptor (FRules), computed when the data type is set. Owned by its TFieldDescs list;
// used by the thread that works on the record set.
class TFieldDesc {
public:
    explicit TFieldDesc(const TDataTypeRules& rules = TDataTypeRules::Default());
    virtual ~TFieldDesc();
    TFieldDesc(const TFieldDesc&) = delete;
    TFieldDesc& operator=(const TFieldDesc&) = delete;

    virtual uint16_t GetLength() const { return FLength; }
    virtual TDataType GetDataType() const { return FDataType; }
    // Stores the code and refreshes the cached classification from the record-set class.
    virtual void SetDataType(TDataType value);
    virtual void SetSubDataType(uint16_t value) { FSubDataType = value; }
    // Copies Name, ActualName, DataType, SubDataType, Length, Scale, Size, Offset,
    // DataOffset, Required, FieldNo and, last, the source's cached flags.
    virtual void Assign(const TFieldDesc& source);
    // Every member back to the value a new descriptor of the same rules has (a record set that
    // describes a result of the same shape again reuses its descriptors). A member added to
    // the class is put back here too.
    virtual void Reset();

    TDataType DataType() const noexcept { return FDataType; }
    uint16_t SubDataType() const noexcept { return FSubDataType; }
    const TDataTypeRules& Rules() const noexcept { return *FRules; }

    bool IsBlob() const noexcept { return FIsBlob; }
    bool IsObject() const noexcept { return FIsObject; }
    bool IsSharedObject() const noexcept { return FIsSharedObject; }
    bool IsComplex() const noexcept { return FIsComplex; }
    bool HasValueLen() const noexcept { return FHasValueLen; }

    TFieldDesc* ParentField() const noexcept { return FParentField; }
    bool HasParent() const noexcept { return FParentField != nullptr; }
    void SetParentField(TFieldDesc* parent) noexcept { FParentField = parent; }

    TObjectType* ObjectType() const noexcept { return FObjectType.Get(); }
    // Holds a reference to the new type and releases the former one.
    void SetObjectType(TObjectType* objectType);

    std::string FName;
    std::string FActualName;
    uint16_t FLength = 0;
    uint16_t FScale = 0;
    uint16_t FFieldNo = 0;        // 1-based; selects the indicator byte
    int32_t FActualFieldNo = -1;  // calculated fields: number among them
    int32_t FSize = 0;            // record bytes
    int32_t FOffset = 0;          // of the value length where the type has one
    int32_t FDataOffset = 0;      // of the data
    bool FUpdatable = true;
    bool FRequired = false;
    bool FReadOnly = false;
    bool FIsKey = false;
    bool FFixed = false;
    bool FHidden = false;
    bool FNameClash = false;
    bool FAutoIncrement = false;
    TFieldDescKind FFieldDescKind = TFieldDescKind::fdkData;
    TFieldConstraint* FConstraint = nullptr;  // not owned

protected:
    void SetCachedFlags(bool isBlob, bool isObject, bool isShared, bool isComplex, bool hasValueLen) noexcept;

private:
    const TDataTypeRules* FRules;
    TDataType FDataType = TDataType::dtUnknown;
    uint16_t FSubDataType = 0;
    TFieldDesc* FParentField = nullptr;  // not owned; the parent outlives its children
    RefPtr<TObjectType> FObjectType;
    bool FIsBlob = false;
    bool FIsObject = false;
    bool FIsSharedObject = false;
    bool FIsComplex = false;
    bool FHasValueLen = false;
};

// The descriptor of a record-set column: adds the database-side type, the mapping rule and the
// converter to the mapped type. The rule and converter belong to the converter registry and
// outlive the descriptor.
// Value encryption of a field (an encryptor's two methods, bound to it). The encrypt method
// gives the stored form of data of the type code; the decrypt method turns the stored value in
// buffer (length bytes; text zero-terminated) into the plain value in place and sets length to
// its length in bytes (0 for a value it refuses to hand out). A value that was never encrypted
// is left as it is.
using TFieldEncryptMethod = std::function<std::vector<uint8_t>(std::span<const uint8_t> data, uint16_t dataType)>;
using TFieldDecryptMethod = std::function<void(uint16_t dataType, std::span<uint8_t> buffer, int32_t& length)>;

class TCRFieldDesc : public TFieldDesc {
public:
    explicit TCRFieldDesc(const TDataTypeRules& rules = TDataTypeRules::Default());

    // MapLength when a converter is set, else Length.
    uint16_t GetLength() const override;
    // The converter's destination type when a converter is set, else DataType.
    TDataType GetDataType() const override;
    // The base copy, then the database and mapping fields; the source must be a TCRFieldDesc.
    void Assign(const TFieldDesc& source) override;
    void Reset() override;

    uint16_t GetMapLength() const { return GetLength(); }
    TDataType GetMapDataType() const { return GetDataType(); }

    // Sets the converter and the type it converts to (nullptr: values are not converted).
    void SetOnDemandConverter(TOnDemandConverter* converter, TDataType mapDataType) noexcept;
    TOnDemandConverter* OnDemandConverter() const noexcept { return FOnDemandConverter; }

    // Restrict: a data field of another table (or none) becomes read-only. Otherwise read-only
    // is cleared, and a field of another table loses Required.
    void ApplyUpdatingTable(bool restrict, const TCRTableInfo* updatingTable);

    // The actual name quoted the way sqlInfo says (always with quoteAlways); cached per mode.
    const std::string& ActualNameQuoted(const TSQLInfo& sqlInfo, bool quoteAlways);

    uint16_t FDBType = 0;
    int32_t FDBLength = 0;
    int32_t FDBScale = 0;
    bool FSmartFetchKey = false;
    bool FSmartFetchPrefetched = false;
    // Set by the record set for the fields its encrypted-fields property names, while it has
    // an encryptor; empty otherwise.
    TFieldEncryptMethod FEncryptMethod;
    TFieldDecryptMethod FDecryptMethod;
    TCRMapRule* FMapRule = nullptr;  // not owned
    int32_t FMapLength = -1;
    int32_t FMapScale = -1;
    bool FMapHasValueLength = false;
    bool FIgnored = false;
    // The server writes the column itself on every change (an ASE timestamp): never written,
    // never compared by a generated statement.
    bool FRowVersion = false;
    const TCRTableInfo* FTableInfo = nullptr;  // not owned
    bool FNullable = true;

    // Direct fetch (read by a record set in direct-fetch mode, set by its caller for the read
    // it is about to make). With an application buffer, row r of a block goes to
    // FAppValue + r * FAppValueStep in the field's stored form, and its length (a signed
    // 64-bit count of bytes, DirectNullLength for NULL; unaligned) to FAppLength + r *
    // FAppLengthStep when FAppLength is set; the record gets nothing. The caller sees to it that
    // the buffer holds the field's largest value. Without one, FRecordCopy asks for the value
    // in the block's record; a field with neither is left for a later GetFetchedFieldValue.
    // The buffers are the caller's and must outlive the read.
    uint8_t* FAppValue = nullptr;
    size_t FAppValueStep = 0;
    uint8_t* FAppLength = nullptr;
    size_t FAppLengthStep = 0;
    bool FRecordCopy = false;

private:
    TOnDemandConverter* FOnDemandConverter = nullptr;  // not owned
    TDataType FMapDataType = TDataType::dtUnknown;
    std::string FQuotedName[2];
    bool FQuotedNameSet[2] = {false, false};
};

// The descriptors of one record set in field order; owns them.
class TFieldDescs {
public:
    size_t Count() const noexcept { return FItems.size(); }
    TFieldDesc* GetItem(size_t index) const noexcept { return FItems[index].get(); }
    TFieldDesc* operator[](size_t index) const noexcept { return FItems[index].get(); }
    size_t Add(std::unique_ptr<TFieldDesc> field);
    void Clear() noexcept { FItems.clear(); }
    // Hands every descriptor over to `into` (what it held goes) and leaves the list empty.
    void MoveTo(std::vector<std::unique_ptr<TFieldDesc>>& into) noexcept {
        into.clear();
        into.swap(FItems);
    }

    // First the top-level fields by Name, then every field by Name (child fields) or
    // ActualName; case-insensitive under the current locale; nullptr when none matches.
    TFieldDesc* FindField(std::string_view name) const;
    // FindField, else Exception "Field %s not found".
    TFieldDesc* FieldByName(std::string_view name) const;

    auto begin() const noexcept { return FItems.begin(); }
    auto end() const noexcept { return FItems.end(); }

private:
    std::vector<std::unique_ptr<TFieldDesc>> FItems;
};

// Case-insensitive equality of two 8-bit names under the current locale.
bool SameFieldName(std::string_view a, std::string_view b);

}  // namespace halvik
