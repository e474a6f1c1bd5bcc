#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "dataaccess/storage/BlockManager.h"
#include "dataaccess/storage/CRParser.h"
#include "dataaccess/storage/DataTypes.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/StringHeap.h"

namespace halvik {

class TBlob;
class TSharedObject;

// Internal date and time forms exchanged between field values and the record's date-time float.
enum class TDateFormat : uint8_t {
    dfMSecs = 0,     // 64-bit float: day number * 86400000 + milliseconds of the day
    dfDateTime = 1,  // the record's own date-time float
    dfTime = 2,      // signed 32-bit milliseconds since midnight
    dfDate = 3,      // signed 32-bit day number, 0001-01-01 is day 1
};

// A set of item statuses (one bit per TItemStatus): the rows that pass a filter when cached
// updates are on.
using TItemTypes = uint8_t;
constexpr TItemTypes ItemTypeBit(TItemStatus status) noexcept {
    return static_cast<TItemTypes>(1u << static_cast<unsigned>(status));
}

// The kinds of cached change a row can carry, and a set of them (one bit per kind).
enum class TUpdateRecKind : uint8_t { ukUpdate = 0, ukInsert = 1, ukDelete = 2 };
using TUpdateRecKinds = uint8_t;
constexpr TUpdateRecKinds UpdateRecKindBit(TUpdateRecKind kind) noexcept {
    return static_cast<TUpdateRecKinds>(1u << static_cast<unsigned>(kind));
}
constexpr TUpdateRecKinds AllUpdateRecKinds = 0x07;

// A filter function: answers whether the record passes.
using TFilterFunc = std::function<bool(uint8_t* recBuf)>;

// Owning pointer to a record buffer (RecordSize bytes, plus CalcRecordSize with calculated fields).
using TRecBuf = std::unique_ptr<uint8_t[]>;

// Compare options of value comparison.
enum TCompareOption : uint8_t {
    coCaseInsensitive = 1,
    coPartialKey = 2,
    coPartialCompare = 4,
    coOrdinalCompare = 8,
    coInvertNullOrder = 16,
};
using TCompareOptions = uint8_t;

enum class TSortType : uint8_t { stCaseSensitive = 0, stCaseInsensitive = 1, stBinary = 2 };

// One column of a record store's sort order.
struct TSortColumn {
    TFieldDesc* FieldDesc = nullptr;  // owned by the data's field descriptors
    uint8_t DescendingOrder = 0;      // 1 = descending
    TSortType SortType = TSortType::stCaseSensitive;
};

// A position in a record store that survives sorting: the data's identity at the time, the
// item and the record number.
struct TRecBookmark {
    int32_t DataId = 0;
    TItemHeader* Item = nullptr;
    int32_t RecNo = -1;
    uint32_t Serial = 0;  // the item's serial: a slot reused for another row has a new one
};

class TData;
class TFilter;

// The lexer of filter and constraint texts: the filter symbols and keywords; inside [ ] quotes
// are plain characters; a doubled single quote inside a literal does not end it.
class TBoolParser : public TParser {
public:
    explicit TBoolParser(std::string_view text);
    bool InBrackets = false;

protected:
    bool IsStringQuote(unsigned char ch) const override;
    void FindChar(unsigned char ch) noexcept override;
};

// The process-wide lists of TBoolParser (built on first use, then only read).
const TLexemList& FilterSymbols();
const TLexemList& FilterKeywords();

// Kinds of the nodes of a parsed filter or constraint expression, in their fixed order.
enum class TExpressionType : uint8_t {
    ntUnknown, ntEqual, ntMore, ntLess, ntMoreEqual, ntLessEqual, ntNoEqual, ntAnd, ntOr, ntNot, ntField,
    ntValue, ntTrue, ntFalse, ntLike, ntNotLike, ntIn, ntNotIn, ntLower, ntUpper, ntBetween, ntNotBetween,
    ntYear, ntMonth, ntDay, ntHour, ntMinute, ntSecond, ntDate, ntTime, ntTrim, ntTrimLeft, ntTrimRight,
    ntPlus, ntMinus, ntMul, ntDiv, ntMatch, ntGlob, ntRegExp, ntIsNull, ntIsNotNull,
};

// One node of a parsed expression. Operands are not owned: every node of a parse belongs to its
// condition's node list, and one node may be the operand of two (BETWEEN shares its left side).
// A field or value node may carry a function node (LOWER, YEAR, ...) as its left operand.
struct TExpressionNode {
    TExpressionType NodeType = TExpressionType::ntUnknown;
    TExpressionNode* LeftOperand = nullptr;
    TExpressionNode* RightOperand = nullptr;
    TFieldDesc* FieldDesc = nullptr;  // ntField: the field, owned by the data's descriptors
    TVariant Value;                   // ntValue: the literal; ntField: the field name
    // On the last operator node of a chain of two or more (a OR b OR c, a + b - c): the chain's
    // operator nodes, first to last. The chain is evaluated term after term from it, so that its
    // length costs no depth of recursion; only real nesting does.
    std::vector<TExpressionNode*> Chain;
    bool UsesCalcFields = false;      // on the root: a field node refers to a calculated field
};

// Deepest nesting (brackets, NOT, signs, functions) a condition accepts. Parsing and evaluation
// recurse once per level, so the bound keeps any text within a small, fixed stack; deeper texts
// are refused with the condition's error. A flat chain of terms is no nesting, whatever its
// length.
inline constexpr int32_t MaxConditionDepth = 256;

// A boolean expression over the fields of a data, parsed once into a tree of nodes that the
// data evaluates per record (TData::Evaluate). The classes below differ in their error text
// and field lookup. Used by the thread that works on its data.
class TCondition {
public:
    TCondition(TData* owner, std::string text) : FOwner(owner), FText(std::move(text)) {}
    virtual ~TCondition() = default;
    TCondition(const TCondition&) = delete;
    TCondition& operator=(const TCondition&) = delete;

    // Throws Exception with the class's "Illegal ... expression" text.
    [[noreturn]] virtual void RaiseError() const;
    // The field of that name, nullptr when none.
    virtual TFieldDesc* FindField(std::string_view name);
    // Parses Text into a tree; a blank text leaves no tree. A failed parse leaves no tree.
    virtual void Prepare();
    // Frees the tree.
    virtual void Unprepare();

    TExpressionNode* Root() const noexcept { return FRoot; }
    const std::string& Text() const noexcept { return FText; }
    void SetText(std::string text) { FText = std::move(text); }
    TData* Owner() const noexcept { return FOwner; }

private:
    class TParse;
    TData* FOwner;  // not owned; outlives the condition
    TExpressionNode* FRoot = nullptr;
    std::vector<std::unique_ptr<TExpressionNode>> FNodes;  // every node of the last parse
    std::string FText;
};

// The condition of a data's filter text.
class TFilter : public TCondition {
public:
    using TCondition::TCondition;
};

// A constraint: a condition whose failure raises Message.
class TConstraint : public TCondition {
public:
    // Prepares at once when prepareNow is set (a derived class prepares in its own constructor).
    TConstraint(TData* owner, std::string text, std::string message, bool prepareNow);
    [[noreturn]] void RaiseError() const override;
    void Prepare() override;
    void Unprepare() override;
    const std::string& Message() const noexcept { return FMessage; }
    bool ForeignField() const noexcept { return FForeignField; }

protected:
    std::string FValueName;
    bool FForeignField = false;

private:
    std::string FMessage;
};

// The constraint of one field. A name that is no field of the data stands for the constrained
// field (the first such name; others are not found); the constraint is foreign when it reads
// a field other than its own.
class TFieldConstraint : public TConstraint {
public:
    TFieldConstraint(TData* owner, TFieldDesc* fieldDesc, std::string text, std::string message, bool prepareNow);
    TFieldDesc* FindField(std::string_view name) override;
    TFieldDesc* FieldDesc() const noexcept { return FFieldDesc; }

private:
    TFieldDesc* FFieldDesc;  // not owned
};

class TAggregateExpression : public TCondition {
public:
    using TCondition::TCondition;
    [[noreturn]] void RaiseError() const override;
};

class TInternalCalcExpression : public TCondition {
public:
    using TCondition::TCondition;
    [[noreturn]] void RaiseError() const override;
};

// The database-neutral base of every record set: owns the field descriptors and a string heap,
// lays out record buffers from the descriptors (field data, one indicator byte per field,
// calculated fields after the record) and reads and writes single field values in them.
//
// Record buffer layout: the data fields follow each other in descriptor order (a dtWideString
// field starts at an even offset), each with a 16-bit value length in front of its data when
// its type has one; then one indicator byte per descriptor (1 = NULL); the sum rounded up to
// even is RecordSize. Values of codes 2, 4, 30 live in the string heap and blobs in shared
// objects; the record holds their 8-byte pointers, so byte copies of a record share them.
//
// Owned by its record set or statement; one thread at a time works on it.
class TData {
public:
    explicit TData(const TDataTypeRules& rules = TDataTypeRules::Default());
    virtual ~TData();
    TData(const TData&) = delete;
    TData& operator=(const TData&) = delete;

    const TDataTypeRules& Rules() const noexcept { return *FRules; }

    // Lifecycle.
    void Open();
    // Closes the sharers first; a sharer stops sharing. Frees the rows.
    void Close();
    void Prepare();
    void Unprepare();
    virtual void Reopen();
    bool Active() const noexcept { return FActive; }
    bool Prepared() const noexcept { return FPrepared; }

    // Sharing: this data uses source's descriptors, string heap and layout (and, in the record
    // store, its rows) and creates, references and frees no by-reference values of its own.
    // The source closes its sharers when it closes; a sharer must not outlive its source
    // unless it stops sharing first. source nullptr only closes.
    virtual void ShareData(TData* source);
    virtual void UnshareData();
    TData* SharedSource() const noexcept { return FSharedSource; }
    // Copies the position flags and row count from the source, then tells its own sharers.
    virtual void SyncSharedState();
    // Called instead of Close when the source closes, when set.
    std::function<void()> OnSharerClose;

    // Descriptors and layout.
    TFieldDescs& FieldDescs() noexcept { return *FFieldDescs; }
    const TFieldDescs& FieldDescs() const noexcept { return *FFieldDescs; }
    // A descriptor of this record set's class, carrying its classification rules.
    virtual std::unique_ptr<TFieldDesc> CreateFieldDesc();
    TFieldDesc* FindField(std::string_view name) const { return FFieldDescs->FindField(name); }
    TFieldDesc* FieldByName(std::string_view name) const { return FFieldDescs->FieldByName(name); }
    void InitFields();
    virtual void ClearFields();
    // Renames fields with equal or empty names: ID, ID_1, ID_2; an empty name becomes _0.
    void MakeFieldNamesUnique();

    int32_t DataSize() const noexcept { return FDataSize; }
    int32_t RecordSize() const noexcept { return FRecordSize; }
    int32_t CalcDataSize() const noexcept { return FCalcDataSize; }
    int32_t CalcRecordSize() const noexcept { return FCalcRecordSize; }
    bool HasBlobFields() const noexcept { return FHasBlobFields; }
    bool HasComplexFields() const noexcept { return FHasComplexFields; }
    TStringHeap& StringHeap() noexcept { return *FStringHeap; }

    // A record buffer of RecordSize + CalcRecordSize bytes (not cleared).
    TRecBuf AllocRecBuf() const;
    // The bytes AllocRecBuf gives.
    size_t RecBufSize() const noexcept {
        return static_cast<size_t>(std::max(1, FRecordSize + FCalcRecordSize));
    }

    // Field access on the fetch path: pointer arithmetic and a flag test, no virtual call.
    int32_t IndicatorOffset(const TFieldDesc& field) const noexcept {
        return field.FFieldDescKind == TFieldDescKind::fdkCalculated
                   ? FRecordSize + FCalcDataSize + field.FActualFieldNo - 1
                   : FDataSize + field.FFieldNo - 1;
    }
    bool IsNullFlag(const TFieldDesc& field, const uint8_t* recBuf) const noexcept {
        return recBuf[IndicatorOffset(field)] == 1;
    }
    static uint8_t* FieldData(const TFieldDesc& field, uint8_t* recBuf) noexcept { return recBuf + field.FDataOffset; }
    static const uint8_t* FieldData(const TFieldDesc& field, const uint8_t* recBuf) noexcept {
        return recBuf + field.FDataOffset;
    }
    static uint16_t ValueLength(const TFieldDesc& field, const uint8_t* recBuf) noexcept {
        uint16_t length;
        std::memcpy(&length, recBuf + field.FOffset, sizeof(length));
        return length;
    }
    static void SetValueLength(const TFieldDesc& field, uint8_t* recBuf, uint16_t length) noexcept {
        std::memcpy(recBuf + field.FOffset, &length, sizeof(length));
    }
    // The pointer a by-reference field (heap buffer, blob, variant holder) holds.
    static void* FieldPointer(const TFieldDesc& field, const uint8_t* recBuf) noexcept {
        void* pointer;
        std::memcpy(&pointer, recBuf + field.FDataOffset, sizeof(pointer));
        return pointer;
    }
    static void SetFieldPointer(const TFieldDesc& field, uint8_t* recBuf, const void* pointer) noexcept {
        std::memcpy(recBuf + field.FDataOffset, &pointer, sizeof(pointer));
    }

    // NULL test: the indicator is 1; a blob that holds bytes reads as not NULL (and its
    // indicator is reset to 0).
    virtual bool GetNull(const TFieldDesc& field, uint8_t* recBuf);
    // Writes 1 or 0 into the indicator; setting NULL clears an existing blob and frees a
    // heap value the row buffer owns.
    virtual void SetNull(const TFieldDesc& field, uint8_t* recBuf, bool value);

    // Copy on write of heap-held values (text and bytes on the string heap). A row read from
    // the store shares its heap values with the stored row; a write into the row buffer puts
    // a new value in place of a shared one and frees only a value the buffer wrote itself.
    // Such a value carries OwnedValue in its indicator (not NULL, like 0) until the store
    // takes it; stored rows never carry it.
    static constexpr uint8_t OwnedValue = 2;
    // Whether the row buffer holds a heap value it wrote itself (not one shared with a
    // stored row).
    bool OwnsHeapValue(const TFieldDesc& field, const uint8_t* recBuf) const noexcept {
        return IsHeapDataType(field.DataType()) && recBuf[IndicatorOffset(field)] == OwnedValue;
    }
    // Clears the OwnedValue marks of a record whose heap values now belong to a stored row.
    void ForgetOwnedValues(uint8_t* recBuf) const noexcept;
    virtual bool GetChanged(const TFieldDesc&, const uint8_t*) const { return false; }
    virtual void SetChanged(const TFieldDesc&, uint8_t*, bool) {}

    // Reads one value into dest in the caller's form (see GetFieldData); destLen receives the
    // value length. dest nullptr: a NULL test only. Trims text when the trim options say so.
    virtual void GetField(const TFieldDesc& field, uint8_t* recBuf, void* dest, uint16_t& destLen, bool needConvert,
                          bool& isBlank);
    // Copies one stored value from source (the field's data in a record) into dest. dest
    // must hold the field's largest value (Length + 1 units for text, a 16-bit length more
    // for variable bytes).
    virtual void GetFieldData(const TFieldDesc& field, const uint8_t* source, uint16_t& len, void* dest,
                              bool needConvert);
    // Stores one value (source nullptr: NULL) and marks the field changed.
    virtual void PutField(const TFieldDesc& field, uint8_t* recBuf, const void* source, uint16_t len,
                          bool needConvert, bool noRound);
    // Stores one value into dest (the field's data), cutting it to the field's length.
    virtual void PutFieldData(const TFieldDesc& field, uint8_t* dest, uint8_t* lenPtr, const void* source,
                              uint16_t len, bool needConvert, bool noRound);
    virtual bool NeedConvertEOL() const { return false; }

    // The value of a field in the form its mapped type gives it. The base hands back the
    // buffer it is given (noFree true); a record set converts to the mapped type into a
    // buffer of its own, which the caller frees with std::free when noFree comes back false.
    struct TMappedValue {
        const uint8_t* Data = nullptr;
        uint16_t Len = 0;
        TDataType DataType = TDataType::dtUnknown;
        bool HasParent = false;
        bool Fixed = false;
        bool IsBlank = false;
        bool NoFree = true;
    };
    virtual TMappedValue GetMappedFieldBuf(const TFieldDesc& field, const uint8_t* data, uint16_t len);
    // Frees, when it goes out of scope, a value buffer allocated for the caller (a converted
    // field value or a child attribute's copy); holds nothing for a buffer the caller must not free.
    struct TMallocFree {
        void operator()(void* p) const noexcept { std::free(p); }
    };
    using TOwnedValueBuffer = std::unique_ptr<void, TMallocFree>;
    static TOwnedValueBuffer OwnValueBuffer(const void* data, bool noFree) {
        return TOwnedValueBuffer(noFree ? nullptr : const_cast<void*>(data));
    }
    // The mapped value of a field of a record; Data nullptr for a NULL field that is not a
    // blob.
    TMappedValue GetMappedFieldData(const TFieldDesc& field, uint8_t* recBuf);
    // The mapped value as a variant; with inlineForm the heap kinds read as their in-record
    // kinds (2, 4, 30 as 1, 3, 28).
    void GetMappedFieldAsVariant(const TFieldDesc& field, uint8_t* recBuf, TVariant& value, bool useRollback,
                                 bool inlineForm);
    // The shared tail of the two above: a non-null mapped value as a variant (the inline-form
    // rule applies to converted buffers only); frees a converted buffer, also on failure.
    void MappedValueAsVariant(const TFieldDesc& field, const TMappedValue& mapped, TVariant& value,
                              bool useRollback, bool inlineForm);

    // Between the record's date-time float and the internal forms. InternalToDateTime raises
    // the timestamp error for a day number below 1, a negative time, or dfMSecs below a day.
    virtual void DateTimeToInternal(const void* source, void* dest, bool hasParent, TDateFormat format) const;
    virtual void InternalToDateTime(void* dest, const void* source, bool hasParent, TDateFormat format) const;

    // Half away from zero to scale places, for values below 2^50 in magnitude.
    static double RoundToScale(double value, int scale) noexcept;
    // Copies text turning each lone LF into CR LF, at most limit units; returns the length.
    static int32_t ConvertLFToCRLF(const char* source, int32_t len, char* dest, int32_t limit) noexcept;
    static int32_t ConvertLFToCRLFWide(const char16_t* source, int32_t len, char16_t* dest, int32_t limit) noexcept;

    // Trim options for text read from fields with and without the Fixed flag.
    virtual void SetTrimFixedChar(bool value) { FTrimFixedChar = value; }
    virtual void SetTrimVarChar(bool value) { FTrimVarChar = value; }
    bool TrimFixedChar() const noexcept { return FTrimFixedChar; }
    bool TrimVarChar() const noexcept { return FTrimVarChar; }

    // Field values as variants (see MemDataVariant). Reading gives null for a NULL field;
    // useRollback reads blobs as they were before the current edit.
    virtual void GetFieldAsVariant(const TFieldDesc& field, uint8_t* recBuf, TVariant& value, bool useRollback = false);
    // A value given apart from any record (data and len as stored for the field), taken through
    // GetMappedFieldBuf and converted as the mapped value is; with inlineForm a converted buffer
    // holding a heap kind reads as its in-record kind. data nullptr reads as null.
    virtual void GetFieldAsVariantEx(const TFieldDesc& field, const uint8_t* data, uint16_t len, TVariant& value,
                                     bool useRollback = false, bool inlineForm = false);
    // Converts one stored value (data points at the field's data, len its value length).
    virtual void GetDataAsVariant(const uint8_t* data, uint16_t len, TDataType dataType, uint16_t subDataType,
                                  bool hasParent, bool fixed, TVariant& value, bool useRollback = false);
    // Stores a variant; null or empty sets NULL, an empty text is an empty value.
    virtual void PutFieldAsVariant(const TFieldDesc& field, uint8_t* recBuf, const TVariant& value, bool noRound = false);
    // Converts a variant into the stored form at dest; limit is the field's Length for types
    // with a value length and its Size otherwise. Throws EConvertError "Cannot convert type"
    // for a kind the code does not take.
    virtual void PutDataAsVariant(uint8_t* dest, uint8_t* lenPtr, TDataType dataType, uint16_t limit, uint16_t scale,
                                  bool hasParent, const TVariant& value, bool noRound = false);

    // By-reference values of a record (heap strings and bytes, blobs, variant holders).
    virtual void CreateComplexField(uint8_t* recBuf, const TFieldDesc& field);
    void CreateComplexFields(uint8_t* recBuf, bool withBlobs);
    virtual void AddRefComplexFields(uint8_t* recBuf, bool createMissing);
    virtual void FreeComplexField(uint8_t* recBuf, const TFieldDesc& field);
    void FreeComplexFields(uint8_t* recBuf, bool withBlobs);
    virtual void CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc& field);
    void CopyComplexFields(const uint8_t* source, uint8_t* dest, bool withBlobs);

    // Child fields (attributes of object fields): their values live in the TDBObject that the
    // top-level field's slot holds.
    static std::string GetArrayFieldName(int32_t index) { return "[" + std::to_string(index) + "]"; }
    // The attribute path of a child field and its top-level field.
    static std::string GetChildFieldPath(const TFieldDesc& field, const TFieldDesc*& topField);
    virtual TDBObject::TAttributeValue GetChildFieldValue(const TFieldDesc& field, uint8_t* recBuf);
    void SetChildFieldValue(const TFieldDesc& field, uint8_t* recBuf, const void* source, uint16_t len);
    virtual bool GetChildFieldIsNull(const TFieldDesc& field, uint8_t* recBuf);

    // Blob access of a record.
    TBlob* GetBlob(const TFieldDesc& field, uint8_t* recBuf);
    void SetBlob(const TFieldDesc& field, uint8_t* recBuf, TBlob* blob);
    TSharedObject* GetFieldObject(const TFieldDesc& field, uint8_t* recBuf);
    static TSharedObject* GetValueObject(void* reference) noexcept { return TSharedObject::FromHandle(reference); }
    uint32_t GetBlobSize(const TFieldDesc& field, uint8_t* recBuf, bool useRollback, bool asUnicode);
    static uint32_t BlobSize(TBlob& blob, bool useRollback, bool asUnicode);

    // Editing protocol.
    virtual void InitRecord(uint8_t* recBuf);
    virtual void EditRecord(uint8_t* recBuf);
    virtual void PostRecord(uint8_t* recBuf);
    virtual void CancelRecord(uint8_t* recBuf);
    virtual void CheckFetched(uint8_t*) {}

    // Navigation and row operations; the record store gives them content.
    virtual void GetRecord(uint8_t* recBuf) = 0;
    virtual void GetNextRecord(uint8_t* recBuf) = 0;
    virtual void GetPriorRecord(uint8_t* recBuf) = 0;
    virtual void PutRecord(const uint8_t* recBuf) = 0;
    virtual void AppendRecord(uint8_t* recBuf) = 0;
    virtual void InsertRecord(uint8_t* recBuf) = 0;
    virtual void UpdateRecord(uint8_t* recBuf) = 0;
    virtual void DeleteRecord() = 0;
    virtual bool GetEOF() const { return FEOF; }
    virtual bool GetBOF() const { return FBOF; }
    virtual void SetToBegin();
    virtual void SetToEnd();
    virtual int32_t GetRecordCount() const { return FRecordCount; }
    virtual int32_t GetRecordNo() const { return -1; }
    virtual void SetRecordNo(int32_t) {}
    // Cached updates: no operation of the driver switches them on, so rows stay unmodified.
    virtual TItemStatus GetUpdateStatus() const { return TItemStatus::isUnmodified; }
    virtual TUpdateRecAction GetUpdateResult() const { return TUpdateRecAction::urNone; }
    virtual bool GetUpdatesPending() const { return false; }
    virtual bool GetUpdatesPendingNotApplied() const { return false; }
    // The update cache stays empty (nothing switches cached updates on), so these find no
    // entry: ApplyUpdates returns at once, and the others leave every row, its status and
    // the position as they are.
    virtual void ApplyUpdates(TUpdateRecKinds) {}
    virtual void CommitUpdates() {}
    virtual void CancelUpdates() {}
    virtual void RestoreUpdates() {}
    // Undoes the current row's cached change; there is none to undo.
    virtual void RevertRecord() {}

    virtual void GetBookmark(TRecBookmark& bookmark);
    virtual bool SetToBookmark(const TRecBookmark* bookmark);
    virtual bool BookmarkValid(const TRecBookmark* bookmark);
    virtual int CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b);

    // Comparison of raw values by data-type code under compare options (see MemDataCompare).
    virtual int CompareValues(const void* value1, int32_t len1, TDataType type1, const void* value2, int32_t len2,
                              TDataType type2, bool isFixed, TCompareOptions options);
    int CompareFieldValue(const void* value, int32_t valueLen, TDataType valueType, const TFieldDesc& field,
                          const uint8_t* recBuf, TCompareOptions options);
    virtual TCompareOptions GetSortOptions(const TSortColumn& column) const;

    // Filter expression. The text takes effect when the data is active (prepared at once, or
    // when it opens); nothing for a data that shares another's storage. The rows' cached
    // verdicts stay until the record store's FilterUpdated. Throws the parse error.
    virtual void SetFilterText(const std::string& text);
    std::string GetFilterText() const;
    // The filter in force: the data's own, or the source's while sharing; nullptr without one.
    TFilter* Filter() const noexcept;

    // Evaluation of an expression tree against FilterRecBuf. UsesCalc is set when a calculated
    // field took part. A NULL result reads as False unless a NULL calculated field or a NULL
    // value under a function made it. Conversion errors propagate.
    TVariant Evaluate(const TExpressionNode* node, bool& usesCalc);
    // The same while a value is being written: a field node naming assignedField reads
    // assignedValue instead of the record's value. assignedValue points at the value in the
    // in-record form of assignedType (0: the field's own type, whose heap kinds then read as
    // their in-record kinds; text zero-terminated or as long as the field); nullptr, nullptr,
    // 0 evaluates as above.
    TVariant Evaluate(const TExpressionNode* node, const TFieldDesc* assignedField, const void* assignedValue,
                      uint16_t assignedType, bool& usesCalc);
    TVariant EvaluateExpression(const TExpressionNode* node);
    // Whether value converts to the boolean True (NULL and values that do not convert: no).
    static bool IsTrue(const TVariant& value) noexcept;
    // FilterRecBuf := recBuf; raises the constraint's failure when its tree is not true.
    void CheckConstraint(const TFieldDesc& field, uint8_t* recBuf, const TConstraint& constraint);
    // Pattern match of text: % and * any run, _ any one character, a backslash before % * \ _
    // takes it literally; bytes compared case-sensitively. Time linear in the text for
    // wildcard-free runs up to 64 characters (a word of bits per 64 beyond).
    static bool MatchPattern(std::string_view text, std::string_view pattern);

    // Filter state. The filter record buffer is the record that filter evaluation reads; the
    // filter mode is the set of item statuses shown when cached updates are on.
    uint8_t* FilterRecBuf() const noexcept { return FFilterRecBuf; }
    TItemTypes FilterItemTypes() const noexcept { return FFilterItemTypes; }
    virtual void SetFilterMode(TItemTypes value) { FFilterItemTypes = value; }
    virtual void SetFilterFunc(TFilterFunc) {}
    virtual void SetCurrentRecBuf(uint8_t*) {}

    // Fills the calculated fields of buffer from the record source, or in place when source is
    // nullptr. buffer holds RecordSize + CalcRecordSize bytes.
    std::function<void(uint8_t* buffer, const uint8_t* source)> OnGetCachedBuffer;

    // Hooks, fired when set.
    std::function<void()> OnInsertRecord;
    std::function<void()> OnDeleteRecord;
    std::function<void()> OnUpdateRecord;
    std::function<void()> OnFieldsChanged;
    std::function<void()> OnCachedFields;

    bool DescribeFieldsOnOpen = true;

protected:
    virtual void InternalPrepare() {}
    virtual void InternalUnprepare() {}
    virtual void InternalOpen() {}
    virtual void InternalClose() {}
    virtual void InitData();
    virtual void FreeData();
    // Creates the descriptors in the record set (one per result column); empty in the base.
    virtual void DescribeFields() {}
    virtual void InternalInitFields();
    virtual void InternalInitFieldDescs();
    virtual void ComputeRecordLayout();
    void ComputeCalcFieldsLayout();
    virtual void DoInsertRecord();
    virtual void DoDeleteRecord();
    virtual void DoUpdateRecord();
    // Tells the data sharing this one to synchronise their state.
    void NotifySharers();

    int32_t FDataSize = 0;
    int32_t FRecordSize = 0;
    int32_t FCalcDataSize = 0;
    int32_t FCalcRecordSize = 0;
    int32_t FRecordCount = 0;
    int32_t FRecordNoOffset = 0;
    uint8_t* FFilterRecBuf = nullptr;  // not owned: a row, a caller's buffer or a scratch buffer
    // The value being written while an evaluation with an assigned value runs; not owned.
    const TFieldDesc* FAssignedField = nullptr;
    const void* FAssignedValue = nullptr;
    uint16_t FAssignedType = 0;
    TItemTypes FFilterItemTypes = 0;
    bool FBOF = true;
    bool FEOF = true;
    bool FPosting = false;
    bool FActive = false;
    bool FPrepared = false;

private:
    // Releases the heap buffer held in the 8-byte slot and clears the slot.
    void ReleaseHeapBuffer(uint8_t* slot);

    void CreateStorage();
    void CloseSharers();
    // Prepares the own filter when it has text; frees its tree.
    void PrepareFilter();
    void ResetFilter() noexcept;
    TVariant GetNodeFieldValue(const TExpressionNode& node);
    TVariant AssignedValueAsVariant(const TFieldDesc& field);
    // The operands' values of a two-operand node, combined.
    [[gnu::noinline]] TVariant EvaluateOperation(const TExpressionNode& node, bool& usesCalc, bool& nullAllowed);
    [[gnu::noinline]] TVariant EvaluateChain(const TExpressionNode& last, bool& usesCalc);
    TVariant OperandValue(const TExpressionNode& operand, bool underLike, bool& usesCalc, bool& nullAllowed);
    static TVariant ApplyFunction(const TExpressionNode& function, const TVariant& value);
    static TVariant ValueToDateTime(const TVariant& value);

    std::unique_ptr<TFilter> FFilter;  // own filter; a sharer reads the source's

    const TDataTypeRules* FRules;
    std::unique_ptr<TFieldDescs> FOwnFieldDescs;  // own storage, absent while sharing
    std::unique_ptr<TStringHeap> FOwnStringHeap;
    TFieldDescs* FFieldDescs = nullptr;  // own or the source's
    TStringHeap* FStringHeap = nullptr;
    TData* FSharedSource = nullptr;      // not owned; outlives the sharing
    std::vector<TData*> FSharers;        // not owned; each unregisters itself
    std::mutex FSharersLock;             // guards FSharers
    // FSharers' size, written under FSharersLock: without sharers, none is notified or closed
    // and the lock is not taken.
    std::atomic<size_t> FSharerCount{0};
    bool FTrimFixedChar = false;
    bool FTrimVarChar = false;
    bool FHasBlobFields = false;
    bool FHasComplexFields = false;
};

// How ReorderItems renumbers: after an insert, after a delete, or the whole list.
enum class TReorderOption : uint8_t { roInsert = 0, roDelete = 1, roFull = 2 };

// The in-memory record store on which every result set stands: each row lives in an item (a
// 44-byte header followed by the row) from the block manager, linked in a list with the current
// position, record numbers (Order plus an offset, so that an insert or delete near the start
// renumbers only the near side), bookmarks, filter verdicts per item and sorting by
// IndexFieldNames. Items keep their address for as long as they exist; rows are never moved.
//
// Owned by its record set or statement; one thread at a time works on it.
class TMemData : public TData {
public:
    explicit TMemData(const TDataTypeRules& rules = TDataTypeRules::Default());
    ~TMemData() override;

    // Items and positions.
    TItemHeader* FirstItem() const noexcept { return FFirstItem; }
    TItemHeader* LastItem() const noexcept { return FLastItem; }
    TItemHeader* CurrentItem() const noexcept { return FCurrentItem; }
    uint8_t* ItemRow(TItemHeader* item) const noexcept { return TBlockManager::GetRecordPtr(item); }
    // Makes item current when it is an item in use of this store; false otherwise. Released
    // items are recognised without reading their memory.
    bool GotoItem(TItemHeader* item);
    // Whether item is in the list.
    bool IsItemValid(TItemHeader* item) const;
    int32_t DataId() const noexcept { return FDataId; }
    const TBlockManager& BlockManager() const noexcept { return *FBlockManager; }

    // The insertion primitive: inserts recBuf before the current item (appends at EOF), in
    // its sorted place when sort columns exist; fires no hook. The stored row takes over the
    // buffer's by-reference values (heap strings, blobs, variants): their slots in recBuf are
    // cleared, so the buffer may be filled again for the next row.
    void InternalInsertRecord(uint8_t* recBuf);

    void GetRecord(uint8_t* recBuf) override;
    void GetNextRecord(uint8_t* recBuf) override;
    void GetPriorRecord(uint8_t* recBuf) override;
    void PutRecord(const uint8_t* recBuf) override;
    void AppendRecord(uint8_t* recBuf) override;
    void InsertRecord(uint8_t* recBuf) override;
    void UpdateRecord(uint8_t* recBuf) override;
    void DeleteRecord() override;
    void PostRecord(uint8_t* recBuf) override;
    // A copy of the current row (the store keeps no separate old rows).
    void GetOldRecord(uint8_t* recBuf);

    TItemStatus GetUpdateStatus() const override {
        return FCurrentItem != nullptr ? FCurrentItem->Status : TItemStatus::isUnmodified;
    }
    TUpdateRecAction GetUpdateResult() const override {
        return FCurrentItem != nullptr ? FCurrentItem->UpdateAction : TUpdateRecAction::urNone;
    }

    bool GetEOF() const override { return FEOF && FCurrentItem == nullptr; }
    bool GetBOF() const override { return FBOF && FCurrentItem == nullptr; }
    void SetToBegin() override;
    void SetToEnd() override;
    int32_t GetRecordNo() const override;
    void SetRecordNo(int32_t value) override;

    void ShareData(TData* source) override;
    void UnshareData() override;
    void SyncSharedState() override;

    void GetBookmark(TRecBookmark& bookmark) override;
    bool SetToBookmark(const TRecBookmark* bookmark) override;
    bool BookmarkValid(const TRecBookmark* bookmark) override;
    int CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b) override;

    // Sorting.
    virtual void SetIndexFieldNames(const std::string& value);
    const std::string& IndexFieldNames() const noexcept { return FIndexFieldNames; }
    const std::vector<TSortColumn>& SortColumns() const noexcept { return *FSortColumns; }
    // Order of two rows under the sort columns (nulls first unless inverted).
    int CompareRecords(uint8_t* recBuf1, uint8_t* recBuf2);
    virtual void SortItems();

    // Filtering: an item is hidden when a filter function returns false. FilterUpdated
    // checks every item again.
    // With calculated fields and a first or second function set, the functions see a scratch
    // copy of the row whose calculated fields OnGetCachedBuffer filled.
    TFilterFunc FilterFunc1;
    TFilterFunc FilterFunc2;
    TFilterFunc FilterFunc3;
    virtual void FilterUpdated();
    // Whether the filter hides item (null counts as hidden). The answer is kept in the item
    // until its row or the filter changes: inline, the kept answer costs a load (every step
    // through the rows asks).
    bool OmitRecord(TItemHeader* item) {
        if (item != nullptr && item->FilterState != TItemFilterState::fsNotChecked) [[likely]] {
            return item->FilterState == TItemFilterState::fsOmitted;
        }
        return CheckOmitted(item);
    }
    // A filter function (the first or second) or a filter expression with a tree is in force.
    bool IsFiltered() const noexcept;
    // One step of GetNextRecord (forward) or GetPriorRecord, skipping omitted items.
    void StepRecord(uint8_t* recBuf, bool forward);

    // Changes the filter mode and, when it differs and the store is open, checks every item again.
    void SetFilterMode(TItemTypes value) override;
    // Keeps the function it is given (StoredFilterFunc); filtering does not use it.
    void SetFilterFunc(TFilterFunc func) override { FStoredFilterFunc = std::move(func); }
    const TFilterFunc& StoredFilterFunc() const noexcept { return FStoredFilterFunc; }
    // The filter record buffer := buf, or the current item's row when buf is nullptr.
    void SetCurrentRecBuf(uint8_t* buf) override;

    // Calls OnGetCachedBuffer in place on each row from fromItem (default the first) up to and
    // including toItem (default the last). Rows hold RecordSize bytes only, so this runs only
    // when the layout has no calculated area (CalcRecordSize below 1).
    void CalcItemFields(TItemHeader* fromItem = nullptr, TItemHeader* toItem = nullptr);

    // Renumbers after the record set fetched rows next to item.
    void RenumberItems(TItemHeader* item, bool countNew, bool backward);

protected:
    void InitData() override;
    void FreeData() override;
    void InternalInitFields() override;
    void ClearFields() override;
    // A new item's header past its block, mark and links: no rollback, unmodified, order 0,
    // filter not checked.
    static void InitItem(TItemHeader* item) noexcept {
        item->Rollback = nullptr;
        item->Status = TItemStatus::isUnmodified;
        item->UpdateAction = TUpdateRecAction::urNone;
        item->Order = 0;
        item->SavedOrder = 0;
        item->FilterState = TItemFilterState::fsNotChecked;
    }
    virtual void DeleteItem(TItemHeader* item);
    virtual void InitSortColumn(TSortColumn& column);
    // Asks the record set for further rows; false in the store.
    virtual bool FetchNext(bool) { return false; }

    // The store as the fetch target of a record set, which fills blocks of the block manager
    // itself and links their items: the block manager, the item range, the current item and
    // the count of fetched rows.
    TBlockManager& FetchBlocks() noexcept { return *FBlockManager; }
    void SetItemRange(TItemHeader* first, TItemHeader* last) noexcept {
        FFirstItem = first;
        FLastItem = last;
    }
    void SetCurrentItem(TItemHeader* item) noexcept { FCurrentItem = item; }
    int32_t FetchedRows() const noexcept { return FFetchedRows; }
    void SetFetchedRows(int32_t value) noexcept { FFetchedRows = value; }

    TItemHeader* AppendItem();
    TItemHeader* InsertItem();
    void DeleteCurrentItem();
    void ReorderItems(TItemHeader* item, TReorderOption mode);
    void ParseIndexFieldNames();
    void ClearSortColumns();

private:
    // OmitRecord's answer for an item not checked since its row or the filter changed: runs
    // the filter and keeps the answer in the item.
    bool CheckOmitted(TItemHeader* item);
    void MoveSortedItem(int direction);
    void SwapItems(TItemHeader* a, TItemHeader* b);
    void ReleaseItemValues(TItemHeader* item);
    bool IsLive(const TItemHeader* item) const noexcept { return FBlockManager->IsLiveItem(item); }
    // The bookmark's item is a row of this store, and the very row it was taken on.
    bool IsBookmarkedItem(const TRecBookmark* bookmark) const noexcept {
        return bookmark->DataId == FDataId && IsLive(bookmark->Item) &&
               FBlockManager->ItemSerial(bookmark->Item) == bookmark->Serial;
    }
    // Copies row into the scratch buffer (allocated on first need, RecordSize + CalcRecordSize)
    // and fills its calculated fields: by OnGetCachedBuffer, else as NULL.
    uint8_t* FillCalcBuffer(TRecBuf& scratch, const uint8_t* row);
    void FreeSortRecBufs() noexcept;

    // Scratch records for sorting and filtering on calculated fields; freed with the sort
    // columns.
    TRecBuf FSortRecBuf1;
    TRecBuf FSortRecBuf2;
    int32_t FSortRecBufSize = 0;
    TFilterFunc FStoredFilterFunc;

    std::unique_ptr<TBlockManager> FOwnBlockManager;  // absent while sharing
    std::unique_ptr<std::vector<TSortColumn>> FOwnSortColumns;
    TBlockManager* FBlockManager = nullptr;  // own or the source's
    std::vector<TSortColumn>* FSortColumns = nullptr;
    std::string FIndexFieldNames;
    int32_t FDataId = 0;
    int32_t FFetchedRows = 0;
    bool FOrderSaved = false;
    TItemHeader* FFirstItem = nullptr;
    TItemHeader* FLastItem = nullptr;
    TItemHeader* FCurrentItem = nullptr;
};

}  // namespace halvik
