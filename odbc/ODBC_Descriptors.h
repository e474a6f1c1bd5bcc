#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "odbc/ODBC_Base.h"
#include "odbc/ODBC_Types.h"

namespace halvik {

class TODBCConnection;
class TODBCStatement;
class TODBCDescriptors;

// Who made a descriptor and what it describes.
enum class TODBCDescriptorType : uint8_t { dtCustom, dtARD, dtAPD, dtIRD, dtIPD };

// One record of a descriptor: a column or a parameter. The getters answer what the
// descriptor functions report; the record classes below store what may be set.
class TODBCBaseDescriptor {
public:
    explicit TODBCBaseDescriptor(TODBCDescriptors& owner) noexcept : FOwner(owner) {}
    virtual ~TODBCBaseDescriptor() = default;

    TODBCBaseDescriptor(const TODBCBaseDescriptor&) = delete;
    TODBCBaseDescriptor& operator=(const TODBCBaseDescriptor&) = delete;

    TODBCDescriptors& Owner() const noexcept { return FOwner; }

    // The copy of SQLCopyDesc; false when the copied fields fail the consistency check.
    virtual bool AssignFrom(const TODBCBaseDescriptor* source);

    virtual int16_t GetConciseType() const = 0;
    virtual int16_t GetDateTimeIntervalCode() const = 0;
    virtual int64_t GetLength() const = 0;
    virtual int32_t GetNumPrecRadix() const = 0;
    virtual int64_t GetOctetLength() const = 0;
    virtual int16_t GetPrecision() const = 0;
    virtual int16_t GetScale() const = 0;
    virtual bool IsSigned() const = 0;
    virtual int32_t GetIntervalPrecision() const = 0;
    virtual int16_t GetType() const = 0;

    // Attributes of implementation records (empty or 0 for application records).
    virtual std::string GetName() const { return {}; }
    virtual int16_t GetNullable() const { return SQL_NO_NULLS; }
    virtual int16_t GetUnnamed() const { return SQL_UNNAMED; }

private:
    TODBCDescriptors& FOwner;
};

// The settable fields of application and parameter records and the rules that tie the type
// fields together. Precision and scale are kept in 16 bits; the setters take only values
// that fit (the descriptor functions refuse others with HY104).
class TODBCDescriptor : public TODBCBaseDescriptor {
public:
    using TODBCBaseDescriptor::TODBCBaseDescriptor;

    bool AssignFrom(const TODBCBaseDescriptor* source) override;

    int16_t GetConciseType() const override;
    int16_t GetDateTimeIntervalCode() const override { return FIntervalCode; }
    int64_t GetLength() const override;
    int32_t GetNumPrecRadix() const override;
    int64_t GetOctetLength() const override;
    int16_t GetPrecision() const override;
    int16_t GetScale() const override;
    bool IsSigned() const override;
    int32_t GetIntervalPrecision() const override;
    int16_t GetType() const override { return FVerboseType; }

    void SetType(int16_t type);
    void SetConciseType(int16_t conciseType);
    void SetDateTimeIntervalCode(int16_t code);
    void SetLength(int64_t length);
    virtual void SetOctetLength(int64_t octetLength);
    void SetLengths(int64_t length, int64_t octetLength);
    void SetPrecision(int16_t precision);
    void SetScale(int16_t scale);
    void SetIntervalPrecision(int32_t precision);

    // The internal type chosen for the record, and the bytes a value of it needs here.
    uint16_t GetDataType() const noexcept { return FDataType; }
    uint16_t GetSubDataType() const noexcept { return FSubDataType; }
    int64_t GetValueSize() const noexcept { return FValueSize; }
    void SetDataType(uint16_t dataType, uint16_t subDataType);

    bool IsValidVerboseType(int16_t type) const;
    virtual bool IsValidType(int16_t type) const = 0;
    // Whether the type fields describe something the driver can transfer (HY021 if not);
    // may resolve the record's internal type and bind dataPtr.
    virtual bool IsConsistent(void* dataPtr);
    virtual void ResetBinding() {}

protected:
    // The value size the type fields give when the C type has no fixed size.
    virtual int64_t VariableValueSize() const;
    int64_t RawLength() const noexcept { return FLength; }
    int64_t RawOctetLength() const noexcept { return FOctetLength; }
    void StoreOctetLength(int64_t octetLength) noexcept { FOctetLength = octetLength; }
    void StoreVerboseType(int16_t type) noexcept { FVerboseType = type; }
    void StoreDataType(uint16_t dataType) noexcept { FDataType = dataType; }

private:
    int64_t FValueSize = 0;
    int16_t FVerboseType = SQL_C_DEFAULT;
    int16_t FIntervalCode = 0;
    int64_t FLength = -1;
    int64_t FOctetLength = 0;
    int16_t FPrecision = 0;
    int16_t FScale = 0;
    int32_t FIntervalPrecision = 0;
    uint16_t FDataType = 0;
    uint16_t FSubDataType = 0;
};

// The record of an ARD, an APD or a descriptor the application allocated: a C type and the
// application's buffers.
class TAppDesc : public TODBCDescriptor {
public:
    using TODBCDescriptor::TODBCDescriptor;
    ~TAppDesc() override;

    bool AssignFrom(const TODBCBaseDescriptor* source) override;
    void SetOctetLength(int64_t octetLength) override;
    bool IsValidType(int16_t type) const override;
    bool IsConsistent(void* dataPtr) override;
    void ResetBinding() override;

    void* DataPtr() const noexcept { return FDataPtr; }
    // SQLBindCol's data pointer: the type was checked by the caller, so no consistency check.
    void SetDataPtr(void* pointer) noexcept { FDataPtr = pointer; }
    SQLLEN* IndicatorPtr() const noexcept { return FIndicatorPtr; }
    SQLLEN* OctetLengthPtr() const noexcept { return FOctetLengthPtr; }
    void SetIndicatorPtr(SQLLEN* pointer) noexcept { FIndicatorPtr = pointer; }
    void SetOctetLengthPtr(SQLLEN* pointer) noexcept { FOctetLengthPtr = pointer; }
    bool BindingChanged() const noexcept { return FBindingChanged; }
    void ClearBindingChanged() noexcept { FBindingChanged = false; }

    // Buffer addresses of row (0-based) of a bound array: column-wise by the element size,
    // row-wise by the descriptor's bind type, plus the bind offset when one is set. Called
    // per row and column while rows move: no allocation.
    int64_t GetElementSize() const;
    int64_t GetIndicatorElementSize() const;
    uint8_t* GetDataPtrForRow(size_t row) const;
    SQLLEN* GetIndicatorPtrForRow(size_t row) const;
    SQLLEN* GetOctetLengthPtrForRow(size_t row) const;

    // One flag per parameter row for data at execution, at least rows long (new flags 0):
    // sized when the rows are transferred, whatever made the record.
    std::span<uint8_t> RowFlags(size_t rows);
    void ResizeRowFlags(size_t rows);

protected:
    // An application buffer holds what its declared octet length says.
    int64_t VariableValueSize() const override { return GetOctetLength(); }

private:
    bool FBindingChanged = true;
    void* FDataPtr = nullptr;
    SQLLEN* FIndicatorPtr = nullptr;
    SQLLEN* FOctetLengthPtr = nullptr;
    std::vector<uint8_t> FRowFlags;
};

// The record of an IPD: an SQL type, the parameter's name and direction.
class TIPDesc : public TODBCDescriptor {
public:
    // An internal type not resolved yet.
    static constexpr uint16_t UnresolvedDataType = 255;

    explicit TIPDesc(TODBCDescriptors& owner);

    bool AssignFrom(const TODBCBaseDescriptor* source) override;
    bool IsValidType(int16_t type) const override;
    bool IsConsistent(void* dataPtr) override;

    std::string GetName() const override { return FName; }
    void SetName(std::string name) { FName = std::move(name); }
    int16_t GetNullable() const override { return SQL_NULLABLE; }
    int16_t GetUnnamed() const override { return FName.empty() ? SQL_UNNAMED : SQL_NAMED; }
    void SetUnnamed(int16_t value) {
        if (value == SQL_UNNAMED) {
            FName.clear();
        }
    }
    int16_t GetParameterType() const noexcept { return FParameterType; }
    void SetParameterType(int16_t type);
    bool GetFixedPrecScale() const;
    void ResetBinding() override;

    // The row of the connection's type table that describes the parameter's SQL type, looked
    // up once until the type changes (0, the placeholder, when none does).
    size_t GetTypeInfoIndex() const;
    std::string GetTypeName() const;
    std::string GetLocalTypeName() const;
    bool GetCaseSensitive() const;

private:
    std::string FName;
    int16_t FParameterType = SQL_PARAM_INPUT;
    mutable int32_t FTypeInfoIndex = -1;  // -1: not looked up
};

// The record of an IRD: answers from the result column it describes. Without a result set
// every answer is that of an empty, unnamed column.
class TIRDesc : public TODBCBaseDescriptor {
public:
    using TODBCBaseDescriptor::TODBCBaseDescriptor;

    int16_t GetConciseType() const override { return 0; }
    int16_t GetDateTimeIntervalCode() const override { return 0; }
    int64_t GetLength() const override { return 0; }
    int32_t GetNumPrecRadix() const override { return 0; }
    int64_t GetOctetLength() const override { return 0; }
    int16_t GetPrecision() const override { return 0; }
    int16_t GetScale() const override { return 0; }
    bool IsSigned() const override { return false; }
    int32_t GetIntervalPrecision() const override { return 0; }
    int16_t GetType() const override { return 0; }
    virtual int64_t GetDisplaySize() const { return 0; }
    virtual int16_t GetSearchable() const { return SQL_PRED_NONE; }
    virtual int16_t GetUpdatable() const { return SQL_ATTR_READONLY; }
    virtual std::string GetLabel() const { return {}; }
    // The column's server name, and the parts of the name of its table.
    virtual std::string GetBaseColumnName() const { return {}; }
    virtual std::string GetTableName() const { return {}; }
    virtual std::string GetBaseTableName() const { return {}; }
    virtual std::string GetSchemaName() const { return {}; }
    virtual std::string GetCatalogName() const { return {}; }
    // What the type row of the column's type says.
    virtual std::string GetTypeName() const { return {}; }
    virtual std::string GetLocalTypeName() const { return {}; }
    virtual std::string GetLiteralPrefix() const { return {}; }
    virtual std::string GetLiteralSuffix() const { return {}; }
    virtual bool GetCaseSensitive() const { return false; }
    virtual bool GetFixedPrecScale() const { return false; }
    virtual bool GetAutoUniqueValue() const { return false; }
};

// The IRD record of one column of the statement's result: every answer is the one
// SQLColAttribute gives for that column, so the two never disagree. Holds no copy: a new
// result with as many columns is described by the same records.
class TIRColumnDesc : public TIRDesc {
public:
    TIRColumnDesc(TODBCDescriptors& owner, uint16_t column) noexcept : TIRDesc(owner), FColumn(column) {}

    uint16_t Column() const noexcept { return FColumn; }

    int16_t GetConciseType() const override;
    int16_t GetDateTimeIntervalCode() const override;
    int64_t GetLength() const override { return Attribute(SQL_DESC_LENGTH); }
    int32_t GetNumPrecRadix() const override { return static_cast<int32_t>(Attribute(SQL_DESC_NUM_PREC_RADIX)); }
    int64_t GetOctetLength() const override { return Attribute(SQL_DESC_OCTET_LENGTH); }
    int16_t GetPrecision() const override { return static_cast<int16_t>(Attribute(SQL_DESC_PRECISION)); }
    int16_t GetScale() const override { return static_cast<int16_t>(Attribute(SQL_DESC_SCALE)); }
    bool IsSigned() const override { return Attribute(SQL_DESC_UNSIGNED) == SQL_FALSE; }
    int16_t GetType() const override { return static_cast<int16_t>(Attribute(SQL_DESC_TYPE)); }
    int64_t GetDisplaySize() const override { return Attribute(SQL_DESC_DISPLAY_SIZE); }
    int16_t GetSearchable() const override { return static_cast<int16_t>(Attribute(SQL_DESC_SEARCHABLE)); }
    int16_t GetUpdatable() const override { return static_cast<int16_t>(Attribute(SQL_DESC_UPDATABLE)); }
    std::string GetName() const override { return Text(SQL_DESC_NAME); }
    std::string GetLabel() const override { return Text(SQL_DESC_LABEL); }
    std::string GetBaseColumnName() const override { return Text(SQL_DESC_BASE_COLUMN_NAME); }
    std::string GetTableName() const override { return Text(SQL_DESC_TABLE_NAME); }
    std::string GetBaseTableName() const override { return Text(SQL_DESC_BASE_TABLE_NAME); }
    std::string GetSchemaName() const override { return Text(SQL_DESC_SCHEMA_NAME); }
    std::string GetCatalogName() const override { return Text(SQL_DESC_CATALOG_NAME); }
    std::string GetTypeName() const override { return Text(SQL_DESC_TYPE_NAME); }
    std::string GetLocalTypeName() const override { return Text(SQL_DESC_LOCAL_TYPE_NAME); }
    std::string GetLiteralPrefix() const override { return Text(SQL_DESC_LITERAL_PREFIX); }
    std::string GetLiteralSuffix() const override { return Text(SQL_DESC_LITERAL_SUFFIX); }
    bool GetCaseSensitive() const override { return Attribute(SQL_DESC_CASE_SENSITIVE) == SQL_TRUE; }
    bool GetFixedPrecScale() const override { return Attribute(SQL_DESC_FIXED_PREC_SCALE) == SQL_TRUE; }
    bool GetAutoUniqueValue() const override { return Attribute(SQL_DESC_AUTO_UNIQUE_VALUE) == SQL_TRUE; }
    int16_t GetNullable() const override { return static_cast<int16_t>(Attribute(SQL_DESC_NULLABLE)); }
    int16_t GetUnnamed() const override { return static_cast<int16_t>(Attribute(SQL_DESC_UNNAMED)); }
    // The row of the connection's type table that describes the column, looked up once and
    // kept while the record lives: the statement empties its IRD whenever its result changes.
    size_t GetTypeInfoIndex() const;

private:
    // The numeric and the text answer of SQLColAttribute for this column.
    int64_t Attribute(SQLUSMALLINT field) const;
    std::string Text(SQLUSMALLINT field) const;

    const uint16_t FColumn;
    mutable int32_t FTypeInfoIndex = -1;  // -1: not looked up
};

// The IRD's bookmark column: an 8-byte binary value.
class TIBookmarkDesc : public TIRDesc {
public:
    using TIRDesc::TIRDesc;

    int16_t GetConciseType() const override { return SQL_BINARY; }
    int64_t GetLength() const override { return 8; }
    int64_t GetOctetLength() const override { return 8; }
    int16_t GetType() const override { return SQL_BINARY; }
    int64_t GetDisplaySize() const override { return 8; }
};

// A descriptor handle: one of a statement's four automatic descriptors or one the
// application allocated. Owned by the connection (automatic ones are freed with their
// statement). Threads: no lock of its own; the application serialises calls on a statement
// and its descriptors.
class TODBCDescriptors : public TODBCObject {
public:
    static constexpr THandleKind HandleKind = THandleKind::hkDescriptor;

    TODBCDescriptors(std::shared_ptr<TODBCConnection> owner, TODBCDescriptorType type);
    ~TODBCDescriptors() override;

    TODBCDescriptorType DescType() const noexcept { return FDescType; }
    // SQL_DESC_ALLOC_TYPE: SQL_DESC_ALLOC_USER for the application's, else SQL_DESC_ALLOC_AUTO.
    int16_t AllocType() const noexcept { return FAllocType; }
    bool IsAutomatic() const noexcept { return FDescType != TODBCDescriptorType::dtCustom; }
    // Application descriptors: an ARD, an APD or one the application allocated.
    bool IsApplication() const noexcept {
        return FDescType != TODBCDescriptorType::dtIRD && FDescType != TODBCDescriptorType::dtIPD;
    }

    // The statement an IRD or IPD belongs to; null otherwise. Not owned.
    TODBCStatement* Statement() const noexcept { return FStatement; }
    void SetStatement(TODBCStatement* statement) noexcept { FStatement = statement; }

    // Records: record 0 always exists and is not the bookmark column.
    int16_t GetCount() const noexcept { return static_cast<int16_t>(FRecords.size() - 1); }
    void SetCount(int16_t count);
    TODBCBaseDescriptor& GetRecord(int16_t index) const;
    TODBCBaseDescriptor* BookmarkRecord() const noexcept { return FBookmarkRecord.get(); }
    // The bookmark record of an ARD (or of an application descriptor used as one) or an IRD.
    TODBCBaseDescriptor& CreateBookmarkRecord();
    void FreeBookmarkRecord() noexcept {
        FBookmarkRecord.reset();
        NoteChange();
    }

    // The array size set through SQL_ATTR_PARAMSET_SIZE.
    void SetArraySize(uint64_t size);

    // A number that changes whenever a field of the descriptor may have changed (the
    // descriptor functions, SQLCopyDesc into it, SQLBindCol): a statement that built its
    // plans from the descriptor builds them again when the number it saw is no longer the
    // descriptor's. Numbers are unique across descriptors and never 0.
    uint64_t Generation() const noexcept { return FGeneration; }
    void NoteChange() noexcept;

    // The copy of SQLCopyDesc; false when a record fails the consistency check.
    bool AssignFrom(const TODBCDescriptors& source);

    // Header fields.
    uint64_t RowsetSize = 1;
    uint64_t ArraySize = 1;
    SQLUSMALLINT* ArrayStatusPtr = nullptr;
    SQLLEN* BindOffsetPtr = nullptr;
    int64_t BindType = SQL_BIND_BY_COLUMN;
    SQLULEN* RowsProcessedPtr = nullptr;

    // The largest precision and scale a record may describe.
    virtual int16_t GetMaxPrecision() const { return 64; }
    virtual int16_t GetMaxScale() const { return 32; }
    // The ODBC version the descriptor's types are reported for.
    int32_t GetOdbcVersion() const;

    // The descriptor functions after their handle check; failures are posted here.
    SQLRETURN GetField(SQLSMALLINT recNumber, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER bufferLength,
                       SQLINTEGER* stringLength);
    SQLRETURN SetField(SQLSMALLINT recNumber, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER bufferLength);
    SQLRETURN GetRec(SQLSMALLINT recNumber, SQLCHAR* name, SQLSMALLINT bufferLength,
                     SQLSMALLINT* stringLength, SQLSMALLINT* type, SQLSMALLINT* subType, SQLLEN* length,
                     SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable);
    SQLRETURN SetRec(SQLSMALLINT recNumber, SQLSMALLINT type, SQLSMALLINT subType, SQLLEN length,
                     SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER dataPtr, SQLLEN* stringLength,
                     SQLLEN* indicator);
    // SQLCopyDesc into this descriptor.
    SQLRETURN CopyFrom(TODBCDescriptors& source);

    // An IRD's record of a column (1-based, at most the result's column count) of its
    // statement's result, made when first asked for.
    const TIRColumnDesc& ResultColumn(uint16_t column);
    // An IRD whose statement's result changed (a new result, the next one, a new description)
    // drops its records, and with them what they kept; they are made again when asked for.
    void ForgetResultColumns() noexcept;

protected:
    std::unique_ptr<TODBCBaseDescriptor> MakeRecord();
    // An allocated descriptor that goes while statements use it as their ARD or APD: they
    // take their implicit one back.
    void OnFree() override;

private:
    // The IRD precondition of the get functions and of a copy from an IRD: the statement must
    // have a result, or be prepared (it is described then). An IRD then holds one record per
    // result column. What fails is posted on the IRD and, for a copy, on copyTarget too: the
    // handle ODBC and the driver manager read SQLCopyDesc's diagnostics from.
    bool CheckReadable(TODBCDescriptors* copyTarget = nullptr);
    // Describes the IRD's statement when it is prepared but neither run nor described; false
    // after posting what failed (as CheckReadable).
    bool DescribePreparedStatement(TODBCDescriptors* copyTarget);
    void DescribeResultColumns();
    // Record selection: the record numbered recNumber, growing the count for a set; null
    // after posting 07009, or (get) when the number is above the count.
    TODBCBaseDescriptor* SelectRecord(SQLSMALLINT recNumber, bool forSet, bool& noData);

    const TODBCDescriptorType FDescType;
    const int16_t FAllocType;
    TODBCStatement* FStatement = nullptr;
    std::vector<std::unique_ptr<TODBCBaseDescriptor>> FRecords;
    std::unique_ptr<TODBCBaseDescriptor> FBookmarkRecord;
    uint64_t FGeneration = 0;
};

}  // namespace halvik
