/*
 * Holds the settings of columns and parameters as descriptor records and answers the calls that
 * read, set and copy them. A change made through a record's setter drops what was bound or
 * resolved through ResetBinding; IsConsistent later checks the record, resolves its internal data
 * type and, in an application record, takes the data pointer, so the data pointer is set last.
 * TODBCDescriptors owns the records, creates them by descriptor kind and finds the one a call
 * means with SelectRecord. An IRD builds its column records on demand from the statement's engine,
 * which is why reads pass through CheckReadable first. Header fields belong to the container and
 * are handled before a record is looked up.
 */
#include "odbc/ODBC_Descriptors.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Statement.h"
#include "odbc/ODBC_StringArgs.h"
#include "odbc/ODBC_TypeInfo.h"

namespace halvik {

namespace {

bool OneOf(int16_t value, std::initializer_list<int> values) noexcept {
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool InRange(int16_t value, int low, int high) noexcept {
    return value >= low && value <= high;
}

bool IsCharacterType(int16_t type) noexcept {
    return OneOf(type, {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR});
}

bool IsWideCharacterType(int16_t type) noexcept {
    return OneOf(type, {SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR});
}

bool IsExactOrApproximateNumeric(int16_t type) noexcept {
    return OneOf(type, {SQL_NUMERIC, SQL_DECIMAL, SQL_FLOAT, SQL_REAL, SQL_DOUBLE});
}

// Concise types with a seconds part.
bool HasSeconds(int16_t type) noexcept {
    // Pass the concise type here: the code 10 is both SQL_TIME and the verbose SQL_INTERVAL, and
    // only GetConciseType tells them apart by adding the interval code.
    return OneOf(type,
                 {SQL_TIME, SQL_TIMESTAMP, SQL_TYPE_TIME, SQL_TYPE_TIMESTAMP, SQL_INTERVAL_SECOND,
                  SQL_INTERVAL_DAY_TO_SECOND, SQL_INTERVAL_HOUR_TO_SECOND, SQL_INTERVAL_MINUTE_TO_SECOND});
}

// Decides both whether GetPrecision shows the stored precision and whether SetPrecision accepts
// one. Integer types and SQL_C_DEFAULT count, although SetType starts them at 0.
bool HasPrecision(int16_t type) noexcept {
    return IsExactOrApproximateNumeric(type) || HasSeconds(type) ||
           OneOf(type, {SQL_C_DEFAULT, SQL_INTEGER, SQL_SMALLINT, SQL_TINYINT, SQL_BIGINT});
}

bool HasScale(int16_t type) noexcept {
    return IsExactOrApproximateNumeric(type) || type == SQL_C_DEFAULT;
}

// The two ranges depend on the order of the TDataType values: a value inserted between their ends
// becomes signed without any change here.
bool IsSignedDataType(uint16_t code) noexcept {
    using enum TDataType;
    return (code >= ToCode(dtInt8) && code <= ToCode(dtInt64)) ||
           (code >= ToCode(dtSingle) && code <= ToCode(dtFMTBCD)) || code == ToCode(dtODBCNumeric) ||
           code == ToCode(dtODBCDecimal);
}

// Character and byte-string types: their octet length is the application's to choose.
bool IsStringOrBinaryType(int16_t type) noexcept {
    return IsCharacterType(type) || IsWideCharacterType(type) ||
           OneOf(type, {SQL_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY});
}

// Copies exactly sizeof(T) bytes into the application's buffer, so callers cast to the ODBC type
// of the field first: an SQLSMALLINT writes 2 bytes where an int would overrun the buffer. memcpy
// asks no alignment of the target, and a null target is skipped.
template <class T>
void Write(SQLPOINTER target, T value) noexcept {
    if (target != nullptr) {
        std::memcpy(target, &value, sizeof(value));
    }
}

// Descriptor calls pass integer fields in the pointer argument itself, so the pointer's value is
// the number and must not be dereferenced.
intptr_t IntegerOf(SQLPOINTER value) noexcept {
    return reinterpret_cast<intptr_t>(value);
}

// A precision or scale given through the pointer argument: the value itself, never its low
// bits, so that 65536 is not taken for 0.
bool FitsSmallNonNegative(intptr_t value) noexcept {
    return value >= 0 && value <= SHRT_MAX;
}

// GetField and SetField test this before they look for a record, so the record number is ignored
// for these fields. The default branch of both header switches stands for SQL_DESC_ALLOC_TYPE: a
// field added here needs its own case there.
bool IsHeaderField(SQLSMALLINT field) noexcept {
    return OneOf(
        field, {SQL_DESC_ARRAY_SIZE, SQL_DESC_ARRAY_STATUS_PTR, SQL_DESC_BIND_OFFSET_PTR, SQL_DESC_BIND_TYPE,
                SQL_DESC_ROWS_PROCESSED_PTR, SQL_DESC_COUNT, SQL_DESC_ALLOC_TYPE});
}

bool IsReadOnlyRecordField(SQLSMALLINT field) noexcept {
    return OneOf(
        field, {SQL_DESC_DISPLAY_SIZE, SQL_DESC_UNSIGNED, SQL_DESC_FIXED_PREC_SCALE, SQL_DESC_UPDATABLE,
                SQL_DESC_AUTO_UNIQUE_VALUE, SQL_DESC_CASE_SENSITIVE, SQL_DESC_SEARCHABLE, SQL_DESC_TYPE_NAME,
                SQL_DESC_TABLE_NAME, SQL_DESC_SCHEMA_NAME, SQL_DESC_CATALOG_NAME, SQL_DESC_LABEL,
                SQL_DESC_BASE_COLUMN_NAME, SQL_DESC_BASE_TABLE_NAME, SQL_DESC_LITERAL_PREFIX,
                SQL_DESC_LITERAL_SUFFIX, SQL_DESC_LOCAL_TYPE_NAME, SQL_DESC_ROWVER, SQL_DESC_NULLABLE});
}

// The text attributes only an IRD record answers.
std::string ColumnText(const TIRDesc& column, SQLSMALLINT field) {
    // Only the eight text fields that GetField groups together may come here; any other field
    // would be answered with the literal suffix.
    switch (field) {
        case SQL_DESC_LABEL:
            return column.GetLabel();
        case SQL_DESC_BASE_COLUMN_NAME:
            return column.GetBaseColumnName();
        case SQL_DESC_TABLE_NAME:
            return column.GetTableName();
        case SQL_DESC_SCHEMA_NAME:
            return column.GetSchemaName();
        case SQL_DESC_CATALOG_NAME:
            return column.GetCatalogName();
        case SQL_DESC_BASE_TABLE_NAME:
            return column.GetBaseTableName();
        case SQL_DESC_LITERAL_PREFIX:
            return column.GetLiteralPrefix();
        default:  // SQL_DESC_LITERAL_SUFFIX
            return column.GetLiteralSuffix();
    }
}

}  // namespace

// ---- Records ----

bool TODBCBaseDescriptor::AssignFrom(const TODBCBaseDescriptor*) {
    // Record kinds that do not override this accept a copy and take nothing from it.
    return true;
}

// Copies what the source's getters show, so a precision or scale that does not apply to the
// source's type arrives as 0. The octet length is not copied but derived again: a VARCHAR source
// with octet length 21 gives length 20, and the target then reads back 21.
bool TODBCDescriptor::AssignFrom(const TODBCBaseDescriptor* source) {
    if (source == nullptr) {
        return true;
    }
    // Comes first because a changed length resets the binding and sets the octet length back to
    // -1, which makes GetOctetLength derive it from the type stored below.
    SetLength(source->GetLength());
    FPrecision = source->GetPrecision();
    FScale = source->GetScale();
    FIntervalPrecision = source->GetIntervalPrecision();
    FIntervalCode = source->GetDateTimeIntervalCode();
    // Stored directly: SetType would replace the length, precision and scale just copied with the
    // defaults of the type.
    FVerboseType = source->GetType();
    return true;
}

// Puts the verbose type and the interval code together again: SQL_DATETIME with code 3 gives 93,
// SQL_TYPE_TIMESTAMP, and SQL_INTERVAL with code 3 gives 103, SQL_INTERVAL_DAY. Other types are
// their own concise type.
int16_t TODBCDescriptor::GetConciseType() const {
    if (FVerboseType == SQL_DATETIME) {
        return static_cast<int16_t>(90 + FIntervalCode);
    }
    if (FVerboseType == SQL_INTERVAL) {
        return static_cast<int16_t>(100 + FIntervalCode);
    }
    return FVerboseType;
}

// A stored -1 means that the length is derived from the octet length, less the terminator. An
// octet length of 22 gives 21 for a character type, 10 for a wide one and 22 for the rest.
int64_t TODBCDescriptor::GetLength() const {
    if (FLength != -1) {
        return FLength;
    }
    if (FOctetLength < 1) {
        return 0;
    }
    const int16_t type = GetType();
    if (IsCharacterType(type)) {
        return FOctetLength - 1;
    }
    if (IsWideCharacterType(type)) {
        // An octet length of 1 holds no whole wide character and gives -1 here; GetField raises
        // that to 0 before it hands the length out.
        return static_cast<int64_t>(static_cast<uint64_t>(FOctetLength) / 2) - 1;
    }
    return FOctetLength;
}

// The reverse of GetLength, adding room for the terminator: length 10 gives 11 bytes for a
// character type, 22 for a wide one and 10 for the rest.
int64_t TODBCDescriptor::GetOctetLength() const {
    if (FOctetLength != -1) {
        return FOctetLength;
    }
    const int16_t type = GetType();
    if (IsCharacterType(type)) {
        return FLength + 1;
    }
    if (IsWideCharacterType(type)) {
        return (FLength + 1) * 2;
    }
    return FLength;
}

int32_t TODBCDescriptor::GetNumPrecRadix() const {
    return IsExactOrApproximateNumeric(GetConciseType()) ? 10 : 0;
}

// The stored value may be left over from an earlier type, so it is shown only while the current
// concise type has a precision.
int16_t TODBCDescriptor::GetPrecision() const {
    return HasPrecision(GetConciseType()) ? FPrecision : 0;
}

// SetType sets the scale only for numeric types and leaves it alone otherwise; the test keeps such
// a leftover from showing.
int16_t TODBCDescriptor::GetScale() const {
    return HasScale(GetConciseType()) ? FScale : 0;
}

// Asks the SQL type first and falls back on the data type resolved earlier when the SQL type has
// no internal counterpart.
bool TODBCDescriptor::IsSigned() const {
    const std::optional<TInternalType> internal = GetDataTypeForSQLType(GetConciseType());
    return IsSignedDataType(internal ? ToCode(internal->DataType) : FDataType);
}

int32_t TODBCDescriptor::GetIntervalPrecision() const {
    return FVerboseType == SQL_INTERVAL ? FIntervalPrecision : 0;
}

// Gives the record the defaults of the new type, which overwrites precision and other attributes
// set before. Callers that set several attributes therefore set the type first.
void TODBCDescriptor::SetType(int16_t type) {
    // Setting the same type again keeps the binding and the attributes. SQL_C_DEFAULT is the
    // exception: it goes through the reset each time.
    if (type == FVerboseType && type != SQL_C_DEFAULT) {
        return;
    }
    ResetBinding();
    // The interval code survives for the two verbose types because GetConciseType needs it, and
    // SetConciseType stores it just before it calls this method.
    if (type != SQL_DATETIME && type != SQL_INTERVAL) {
        FIntervalCode = 0;
    }
    FVerboseType = type;
    FOctetLength = -1;
    // The long character types, narrow and wide, are left out and fall to the last branch, so
    // their stored length is not replaced by 1.
    if (IsCharacterType(type) && type != SQL_LONGVARCHAR) {
        FLength = 1;
        FPrecision = 0;
    } else if (type == SQL_WCHAR || type == SQL_WVARCHAR) {
        FLength = 1;
        FPrecision = 0;
    } else if (IsExactOrApproximateNumeric(type)) {
        FPrecision = 38;
        FScale = 0;
    } else if (type == SQL_INTERVAL) {
        FIntervalPrecision = 2;
    } else {
        FPrecision = 0;
    }
    // Has to follow the branches above, since it overrides their 0: for a timestamp the verbose
    // type 9 takes the last branch, then the concise type 93 has seconds and the precision becomes
    // 6.
    if (HasSeconds(GetConciseType())) {
        FPrecision = 6;
    }
}

void TODBCDescriptor::SetConciseType(int16_t conciseType) {
    // The ODBC 2 date-time codes 9, 10 and 11 are concise types too: split like 91..93.
    const TSplitType split = SplitConciseType(conciseType);
    if (split.IntervalCode) {
        // SetType returns early when the verbose type stays the same, as from 91 to 93, where both
        // are SQL_DATETIME. Without this reset the old binding would survive the change.
        if (FIntervalCode != *split.IntervalCode) {
            ResetBinding();
        }
        // Stored before SetType, which reads the concise type to decide on the seconds precision:
        // 93 is split into verbose type 9 and code 3.
        FIntervalCode = *split.IntervalCode;
        SetType(split.VerboseType);
        return;
    }
    FIntervalCode = 0;
    SetType(conciseType);
}

void TODBCDescriptor::SetDateTimeIntervalCode(int16_t code) {
    if (code != FIntervalCode) {
        ResetBinding();
        FIntervalCode = code;
    }
}

// Length and octet length replace each other: the one set last is stored and the other goes to -1,
// to be derived when read. Setting the stored value again changes nothing and keeps the binding.
void TODBCDescriptor::SetLength(int64_t length) {
    if (length != FLength) {
        ResetBinding();
        FLength = length;
        FOctetLength = -1;
    }
}

// Counterpart of SetLength: from here on GetLength works from the octet length and the type.
void TODBCDescriptor::SetOctetLength(int64_t octetLength) {
    if (octetLength != FOctetLength) {
        ResetBinding();
        FOctetLength = octetLength;
        FLength = -1;
    }
}

// Stores both lengths as given, so neither is derived from the other until one of the single
// setters is called.
void TODBCDescriptor::SetLengths(int64_t length, int64_t octetLength) {
    if (length != FLength || octetLength != FOctetLength) {
        ResetBinding();
        FLength = length;
        FOctetLength = octetLength;
    }
}

// A precision for a type that has none is dropped without an error, so the type, including its
// interval code, must be in place before this call.
void TODBCDescriptor::SetPrecision(int16_t precision) {
    if (HasPrecision(GetConciseType()) && precision != FPrecision) {
        ResetBinding();
        FPrecision = precision;
    }
}

// Ignored for types without a scale, as SetPrecision does for types without a precision.
void TODBCDescriptor::SetScale(int16_t scale) {
    if (HasScale(GetConciseType()) && scale != FScale) {
        ResetBinding();
        FScale = scale;
    }
}

void TODBCDescriptor::SetIntervalPrecision(int32_t precision) {
    if (FVerboseType == SQL_INTERVAL && precision != FIntervalPrecision) {
        ResetBinding();
        FIntervalPrecision = precision;
    }
}

int64_t TODBCDescriptor::VariableValueSize() const {
    // An implementation record sizes its internal value from the declared length in
    // characters, up to four bytes each.
    if (FLength != -1) {
        // A declared length of 10 characters reserves 40 bytes.
        return FLength * 4;
    }
    using enum TDataType;
    // Reached only when the length is to be derived. The internal data type decides here, not the
    // SQL or C type: octet length 21 gives 20 for a string and 42 gives 20 for a wide string.
    const auto dataType = ToDataType(FDataType);
    if (dataType == dtString || dataType == dtMemo) {
        return FOctetLength - 1;
    }
    if (dataType == dtWideString || dataType == dtWideMemo) {
        return static_cast<int64_t>(static_cast<uint64_t>(FOctetLength) / 2) - 1;
    }
    return FOctetLength;
}

// The data type has to be stored before the size is worked out, because VariableValueSize reads
// it. A C type size of 0 means that the size varies and comes from the record's lengths.
void TODBCDescriptor::SetDataType(uint16_t dataType, uint16_t subDataType) {
    FDataType = dataType;
    FSubDataType = subDataType;
    FValueSize = GetCTypeOctetLength(GetConciseType());
    if (FValueSize == 0) {
        FValueSize = VariableValueSize();
    }
}

// Refuses the concise date-time and interval codes, which the record kinds' IsValidType accepts: a
// timestamp is 9 with interval code 3 here, not 93.
bool TODBCDescriptor::IsValidVerboseType(int16_t type) const {
    if (type == SQL_DATETIME || type == SQL_INTERVAL) {
        return true;
    }
    if (InRange(type, SQL_TYPE_DATE, SQL_TYPE_TIMESTAMP) ||
        InRange(type, SQL_INTERVAL_YEAR, SQL_INTERVAL_MINUTE_TO_SECOND)) {
        return false;
    }
    return IsValidType(type);
}

// Checks the stored precision and scale, not the values the getters show, against the limits of
// the owning descriptor. The overrides build on this check and add the lookup of the internal data
// type.
bool TODBCDescriptor::IsConsistent(void*) {
    return IsValidVerboseType(FVerboseType) && InRange(FPrecision, 0, Owner().GetMaxPrecision()) &&
           InRange(FScale, 0, Owner().GetMaxScale());
}

TAppDesc::~TAppDesc() = default;

// The length and indicator pointers come along only from another application record. A copy from
// an implementation record takes the attributes alone and leaves the data pointer null.
bool TAppDesc::AssignFrom(const TODBCBaseDescriptor* source) {
    if (source == nullptr) {
        return true;
    }
    if (!TODBCDescriptor::AssignFrom(source)) {
        return false;
    }
    if (const auto* app = dynamic_cast<const TAppDesc*>(source)) {
        FIndicatorPtr = app->FIndicatorPtr;
        FOctetLengthPtr = app->FOctetLengthPtr;
        // Done last, because it checks the attributes just copied and only then takes the source's
        // data pointer.
        return IsConsistent(app->FDataPtr);
    }
    return IsConsistent(nullptr);
}

// A C type with a size of its own overrides the caller: for a type of 4 bytes, a request for 100
// stores 4. Types whose size is 0 take the length given.
void TAppDesc::SetOctetLength(int64_t octetLength) {
    const int32_t fixed = GetCTypeOctetLength(GetConciseType());
    TODBCDescriptor::SetOctetLength(fixed != 0 ? fixed : octetLength);
}

// The ranges use the numeric order of the codes in the ODBC headers and include what lies between
// their ends: SQL_C_WCHAR to SQL_C_TINYINT is -8 to -6 and so takes in SQL_C_BIT, -7.
bool TAppDesc::IsValidType(int16_t type) const {
    return OneOf(type, {SQL_C_CHAR, SQL_C_NUMERIC, SQL_C_LONG, SQL_C_SHORT, SQL_C_DEFAULT, SQL_C_GUID,
                        SQL_C_BINARY}) ||
           InRange(type, SQL_C_FLOAT, SQL_C_TIMESTAMP) ||
           InRange(type, SQL_C_TYPE_DATE, SQL_C_TYPE_TIMESTAMP) ||
           InRange(type, SQL_C_INTERVAL_YEAR, SQL_C_INTERVAL_MINUTE_TO_SECOND) ||
           InRange(type, SQL_C_UTINYINT, SQL_C_SBIGINT) || InRange(type, SQL_C_ULONG, SQL_C_SSHORT) ||
           InRange(type, SQL_C_WCHAR, SQL_C_TINYINT);
}

bool TAppDesc::IsConsistent(void* dataPtr) {
    const bool isParameter = Owner().DescType() == TODBCDescriptorType::dtAPD;
    // The setters clear FDataPtr when an attribute changes, so a pointer still set needs no new
    // check and is simply replaced. A null pointer on a record outside an APD unbinds it, also
    // without a check; in an APD a null pointer still has the record checked and its type
    // resolved.
    if (FDataPtr != nullptr || (dataPtr == nullptr && !isParameter)) {
        FDataPtr = dataPtr;
        return true;
    }
    // An input numeric structure carries its own precision and scale, so a parameter's are
    // not held to the maxima: clients set there the size SQLDescribeParam gave (pyodbc's
    // 255 of an undescribed marker) and rely on the data pointer being taken.
    if (isParameter ? !IsValidVerboseType(GetType()) : !TODBCDescriptor::IsConsistent(dataPtr)) {
        return false;
    }
    // A C type without an internal counterpart fails here, before anything is stored, so the
    // record stays unbound.
    const std::optional<TDataType> dataType = GetDataTypeForCType(GetConciseType());
    if (!dataType) {
        return false;
    }
    SetDataType(ToCode(*dataType), 0);
    FDataPtr = dataPtr;
    return true;
}

// Clearing the pointer is what makes the next IsConsistent run its checks again.
void TAppDesc::ResetBinding() {
    FDataPtr = nullptr;
    FBindingChanged = true;
}

// The distance between one row's value and the next. With row-wise binding it is the bind type,
// the size of the application's row structure: for 64, row 3 lies 192 bytes after row 0. With
// column-wise binding the values lie side by side, one octet length apart.
int64_t TAppDesc::GetElementSize() const {
    const int64_t bindType = Owner().BindType;
    return bindType != SQL_BIND_BY_COLUMN ? bindType : GetOctetLength();
}

// Column-wise, the lengths and indicators form arrays of SQLLEN; row-wise, they sit in the same
// structure as the data and so share its stride.
int64_t TAppDesc::GetIndicatorElementSize() const {
    const int64_t bindType = Owner().BindType;
    return bindType != SQL_BIND_BY_COLUMN ? bindType : static_cast<int64_t>(sizeof(SQLLEN));
}

namespace {

// base + row x size + the bind offset, in address arithmetic (the base may be null: the
// callers test the base pointer before they use the address).
uint8_t* RowAddress(const void* base, size_t row, int64_t size, const SQLLEN* bindOffset) {
    // Rows count from 0. A base at 1000, row 2, size 24 and an offset of 8 give 1000 + 48 + 8 =
    // 1056. Unsigned arithmetic wraps, so a negative offset moves the address back as expected.
    uintptr_t address = reinterpret_cast<uintptr_t>(base) + row * static_cast<uintptr_t>(size);
    // The offset is read through the pointer at every call, so the application can move all its
    // buffers by changing that one value, without binding again.
    if (bindOffset != nullptr) {
        address += static_cast<uintptr_t>(*bindOffset);
    }
    return reinterpret_cast<uint8_t*>(address);
}

}  // namespace

uint8_t* TAppDesc::GetDataPtrForRow(size_t row) const {
    return RowAddress(FDataPtr, row, GetElementSize(), Owner().BindOffsetPtr);
}

SQLLEN* TAppDesc::GetIndicatorPtrForRow(size_t row) const {
    return reinterpret_cast<SQLLEN*>(
        RowAddress(FIndicatorPtr, row, GetIndicatorElementSize(), Owner().BindOffsetPtr));
}

SQLLEN* TAppDesc::GetOctetLengthPtrForRow(size_t row) const {
    return reinterpret_cast<SQLLEN*>(
        RowAddress(FOctetLengthPtr, row, GetIndicatorElementSize(), Owner().BindOffsetPtr));
}

// Clears the flags of all rows, including those already there; RowFlags by contrast keeps them and
// only adds zeros when there are too few.
void TAppDesc::ResizeRowFlags(size_t rows) {
    FRowFlags.assign(rows, 0);
}

// The span points into FRowFlags and is invalid once a later call makes the vector grow.
std::span<uint8_t> TAppDesc::RowFlags(size_t rows) {
    if (FRowFlags.size() < rows) {
        FRowFlags.resize(rows, 0);
    }
    return {FRowFlags.data(), rows};
}

// Stored directly, without the defaults SetType would set. The data type starts as unresolved, so
// the first IsConsistent looks it up.
TIPDesc::TIPDesc(TODBCDescriptors& owner) : TODBCDescriptor(owner) {
    StoreVerboseType(SQL_UNKNOWN_TYPE);
    StoreDataType(UnresolvedDataType);
}

bool TIPDesc::AssignFrom(const TODBCBaseDescriptor* source) {
    if (source == nullptr) {
        return true;
    }
    if (!TODBCDescriptor::AssignFrom(source)) {
        return false;
    }
    // Another parameter record gives its name and direction, a result column only its name; an
    // application record has neither, and just the shared attributes are taken.
    if (const auto* parameter = dynamic_cast<const TIPDesc*>(source)) {
        FName = parameter->FName;
        FParameterType = parameter->FParameterType;
    } else if (dynamic_cast<const TIRDesc*>(source) != nullptr) {
        FName = source->GetName();
    }
    return IsConsistent(nullptr);
}

bool TIPDesc::IsValidType(int16_t type) const {
    // The ranges span -10 to -1 and 1 to 12. SQL_UNKNOWN_TYPE is 0 and lies in neither, so
    // IsConsistent lets it through with a test of its own.
    return OneOf(type, {-1000, -152, -150, SQL_GUID}) || InRange(type, SQL_WLONGVARCHAR, SQL_LONGVARCHAR) ||
           InRange(type, SQL_CHAR, SQL_VARCHAR) || InRange(type, SQL_TYPE_DATE, SQL_TYPE_TIMESTAMP) ||
           InRange(type, SQL_INTERVAL_YEAR, SQL_INTERVAL_MINUTE_TO_SECOND);
}

bool TIPDesc::IsConsistent(void*) {
    // A data type already resolved is still valid, because ResetBinding marks it unresolved when a
    // setter changes the record.
    if (GetDataType() != UnresolvedDataType) {
        return true;
    }
    if (!TODBCDescriptor::IsConsistent(nullptr) && GetType() != SQL_UNKNOWN_TYPE) {
        return false;
    }
    // When no internal type is found the record stays unresolved, so the next call tries again.
    const std::optional<TInternalType> internal = GetDataTypeForSQLType(GetConciseType());
    if (!internal) {
        return false;
    }
    SetDataType(ToCode(internal->DataType), internal->SubDataType);
    return true;
}

// A parameter record has no data pointer to drop; what depends on its attributes is the resolved
// data type and the cached type row, where -1 stands for not looked up.
void TIPDesc::ResetBinding() {
    StoreDataType(UnresolvedDataType);
    FTypeInfoIndex = -1;
}

// Looks the type row up once and keeps the result until ResetBinding, since the search depends on
// the type and length. Without a connection it settles on row 0, and TypeRow then returns null, so
// the text getters answer with an empty string.
size_t TIPDesc::GetTypeInfoIndex() const {
    if (FTypeInfoIndex < 0) {
        const auto* connection = dynamic_cast<const TODBCConnection*>(Owner().Owner());
        FTypeInfoIndex = connection == nullptr ? 0
                                               : static_cast<int32_t>(connection->TypeInfoRules().FindTypeInfoIndex(
                                                     GetConciseType(), GetSubDataType(), GetLength()));
    }
    return static_cast<size_t>(FTypeInfoIndex);
}

namespace {

// The type row at index of the connection that owns record's descriptor; null without one.
const TODBCTypeInfo* TypeRow(const TODBCBaseDescriptor& record, size_t index) {
    const auto* connection = dynamic_cast<const TODBCConnection*>(record.Owner().Owner());
    if (connection == nullptr) {
        return nullptr;
    }
    const std::vector<TODBCTypeInfo>& rows = connection->TypeInfoRules().Rows();
    return index < rows.size() ? &rows[index] : nullptr;
}

}  // namespace

std::string TIPDesc::GetTypeName() const {
    const TODBCTypeInfo* row = TypeRow(*this, GetTypeInfoIndex());
    return row != nullptr ? row->TypeName : std::string();
}

std::string TIPDesc::GetLocalTypeName() const {
    const TODBCTypeInfo* row = TypeRow(*this, GetTypeInfoIndex());
    return row != nullptr ? row->LocalTypeName.value_or(std::string()) : std::string();
}

bool TIPDesc::GetCaseSensitive() const {
    const TODBCTypeInfo* row = TypeRow(*this, GetTypeInfoIndex());
    return row != nullptr && row->CaseSensitive != 0;
}

// Changing the direction also drops the resolved data type, so the record has to pass IsConsistent
// again.
void TIPDesc::SetParameterType(int16_t type) {
    if (type != FParameterType) {
        ResetBinding();
        FParameterType = type;
    }
}

bool TIPDesc::GetFixedPrecScale() const {
    return IsExactOrApproximateNumeric(GetConciseType());
}

// ---- TODBCDescriptors ----

TODBCDescriptors::TODBCDescriptors(std::shared_ptr<TODBCConnection> owner, TODBCDescriptorType type)
    : TODBCObject(THandleKind::hkDescriptor, std::move(owner)),
      FDescType(type),
      FAllocType(type == TODBCDescriptorType::dtCustom ? SQL_DESC_ALLOC_USER : SQL_DESC_ALLOC_AUTO) {
    // Creates record 0, so FRecords holds at least one record from here on. MakeRecord picks the
    // kind from FDescType, which is already set when the body runs.
    SetCount(0);
}

TODBCDescriptors::~TODBCDescriptors() = default;

// The counter is shared by all descriptors, so a generation number also tells two descriptors
// apart, not just two states of one. Relaxed order is enough, as only the uniqueness of the number
// matters.
void TODBCDescriptors::NoteChange() noexcept {
    static std::atomic<uint64_t> next{1};
    FGeneration = next.fetch_add(1, std::memory_order_relaxed);
}

// Only a descriptor allocated by the application can be set on several statements, so the
// connection's statements are gone through and told to let go of it before it disappears.
void TODBCDescriptors::OnFree() {
    if (FDescType != TODBCDescriptorType::dtCustom) {
        return;
    }
    TODBCObject* connection = Owner();
    if (connection == nullptr) {
        return;
    }
    for (const std::shared_ptr<TODBCObject>& child : connection->GetChildren()) {
        if (auto* statement = dynamic_cast<TODBCStatement*>(child.get())) {
            statement->ReleaseDescriptor(*this);
        }
    }
}

int32_t TODBCDescriptors::GetOdbcVersion() const {
    return GetDiagOdbcVersion();
}

std::unique_ptr<TODBCBaseDescriptor> TODBCDescriptors::MakeRecord() {
    switch (FDescType) {
        case TODBCDescriptorType::dtIRD:
            return std::make_unique<TIRDesc>(*this);
        case TODBCDescriptorType::dtIPD:
            return std::make_unique<TIPDesc>(*this);
        default:
            return std::make_unique<TAppDesc>(*this);
    }
}

void TODBCDescriptors::SetCount(int16_t count) {
    // Adds one for record 0: a count of 5 keeps 6 records, and a negative count is treated as 0.
    // Records that stay keep their bindings, while those cut off are destroyed, so references to
    // them must not be kept across this call.
    const auto wanted = static_cast<size_t>(std::max<int16_t>(count, 0)) + 1;
    while (FRecords.size() > wanted) {
        FRecords.pop_back();
    }
    while (FRecords.size() < wanted) {
        FRecords.push_back(MakeRecord());
    }
    NoteChange();
}

// Accepts 0 to the count. Record 0 here is the one in FRecords, not the bookmark record that
// SelectRecord returns for number 0.
TODBCBaseDescriptor& TODBCDescriptors::GetRecord(int16_t index) const {
    if (index < 0 || index > GetCount()) {
        throw Exception("Internal error: invalid Descriptor index");
    }
    return *FRecords[static_cast<size_t>(index)];
}

// Creates the record at the first call and returns the same one afterwards. Parameter descriptors
// have no bookmark and end in the exception.
TODBCBaseDescriptor& TODBCDescriptors::CreateBookmarkRecord() {
    if (!FBookmarkRecord) {
        switch (FDescType) {
            case TODBCDescriptorType::dtARD:
            case TODBCDescriptorType::dtCustom:
                // An application descriptor may serve as a statement's ARD: it holds a
                // bookmark binding like the automatic one.
                FBookmarkRecord = std::make_unique<TAppDesc>(*this);
                break;
            case TODBCDescriptorType::dtIRD:
                FBookmarkRecord = std::make_unique<TIBookmarkDesc>(*this);
                break;
            default:
                throw Exception("TODBCDescriptors: Internal error");
        }
        NoteChange();
    }
    return *FBookmarkRecord;
}

void TODBCDescriptors::SetArraySize(uint64_t size) {
    for (const auto& record : FRecords) {
        // Implementation records fail the cast and are skipped; for an IRD or IPD only the size
        // itself is stored.
        auto* settable = dynamic_cast<TAppDesc*>(record.get());
        if (settable == nullptr) {
            continue;
        }
        if (!IsStringOrBinaryType(settable->GetType()) && settable->GetValueSize() > 0) {
            // Names the base class to get past TAppDesc's override, which would put the C type's
            // own size in place of the value size given here. String and binary records keep the
            // length the application chose.
            settable->TODBCDescriptor::SetOctetLength(settable->GetValueSize());
        }
        settable->ResizeRowFlags(static_cast<size_t>(size));
    }
    ArraySize = size;
    NoteChange();
}

bool TODBCDescriptors::AssignFrom(const TODBCDescriptors& source) {
    NoteChange();
    // The bookmark record goes with the others when both are application descriptors.
    if (IsApplication() && FDescType != TODBCDescriptorType::dtAPD) {
        if (const auto* bookmark = dynamic_cast<const TAppDesc*>(source.BookmarkRecord())) {
            if (!CreateBookmarkRecord().AssignFrom(bookmark)) {
                return false;
            }
        } else {
            // Without an application bookmark record in the source, one left here would keep a
            // binding the source does not have.
            FBookmarkRecord.reset();
        }
    }
    RowsetSize = source.RowsetSize;
    ArraySize = source.ArraySize;
    ArrayStatusPtr = source.ArrayStatusPtr;
    BindOffsetPtr = source.BindOffsetPtr;
    BindType = source.BindType;
    RowsProcessedPtr = source.RowsProcessedPtr;
    // Going down to 0 first makes the records above it new. Old ones could still hold a data
    // pointer, and IsConsistent would then accept the copied attributes without checking them.
    SetCount(0);
    SetCount(source.GetCount());
    for (int16_t index = 0; index <= GetCount(); ++index) {
        // A failure stops the copy midway: the header fields and the records before this one have
        // already been taken over.
        if (!GetRecord(index).AssignFrom(&source.GetRecord(index))) {
            return false;
        }
    }
    return true;
}

bool TODBCDescriptors::CheckReadable(TODBCDescriptors* copyTarget) {
    // Only an IRD attached to a statement depends on that statement's state. For it the order
    // matters: a deferred prepare has to run before the columns can be described, and the describe
    // before their records are built.
    if (FDescType != TODBCDescriptorType::dtIRD || FStatement == nullptr) {
        return true;
    }
    if (FStatement->State() == TStatementState::ssInactive) {
        PostError(TSQLState::ssHY007);
        // In a copy the application calls on the target, so the error is posted there as well as
        // on the source.
        if (copyTarget != nullptr) {
            copyTarget->PostError(TSQLState::ssHY007);
        }
        return false;
    }
    if (FStatement->IsPrepareDeferred() && PerformDeferredPrepare(*FStatement) == SQL_ERROR) {
        return false;
    }
    if (!DescribePreparedStatement(copyTarget)) {
        return false;
    }
    DescribeResultColumns();
    return true;
}

bool TODBCDescriptors::DescribePreparedStatement(TODBCDescriptors* copyTarget) {
    TStatementEngine& engine = FStatement->Engine();
    if (!engine.AwaitsDescribe()) {
        return true;
    }
    // The IRD of a query prepared but not run answers its result columns, as SQLNumResultCols
    // does; the describe is a call on the statement as that one is (it waits for a call running
    // on it, and SQLCancel can stop it).
    const THandlePin pin(FStatement->Handle(), THandleKind::hkStatement, true);
    if (pin.Get() == nullptr) {
        return true;  // the statement is being freed: nothing to describe
    }
    // Declared after pin and therefore destroyed before it, so the hold on the statement ends
    // while the handle is still pinned.
    const auto hold = FStatement->HoldForCall(pin.IsExclusive());
    try {
        engine.DescribeBeforeExecute();
    } catch (...) {
        // A failed describe becomes a diagnostic here, and also on the copy's target, instead of
        // an exception leaving the method.
        PostCurrentException(*this, DefaultErrorMapping);
        if (copyTarget != nullptr) {
            PostCurrentException(*copyTarget, DefaultErrorMapping);
        }
        return false;
    }
    return true;
}

void TODBCDescriptors::DescribeResultColumns() {
    const int16_t columns = FStatement->Engine().ColumnCount();
    // An equal count is taken as already described. A new result with the same number of columns
    // therefore needs ForgetResultColumns first, or the records keep the type rows they cached.
    if (columns == GetCount()) {
        return;
    }
    // Keeps record 0 and replaces all others, so references to column records end here.
    FRecords.resize(1);
    for (int16_t column = 1; column <= columns; ++column) {
        FRecords.push_back(std::make_unique<TIRColumnDesc>(*this, static_cast<uint16_t>(column)));
    }
}

// Brings the records up to date with the engine before it picks one. Columns count from 1, and a
// number above the column count makes GetRecord throw.
const TIRColumnDesc& TODBCDescriptors::ResultColumn(uint16_t column) {
    HALVIK_ASSERT(FDescType == TODBCDescriptorType::dtIRD && FStatement != nullptr,
                  "ResultColumn: not an IRD");
    DescribeResultColumns();
    if (const auto* record = dynamic_cast<const TIRColumnDesc*>(&GetRecord(static_cast<int16_t>(column)))) {
        return *record;
    }
    // Records made by SetCount are plain IRD records. They have to go first, because
    // DescribeResultColumns would see a matching count and leave them.
    ForgetResultColumns();  // records of another kind: made again as column records
    DescribeResultColumns();
    return dynamic_cast<const TIRColumnDesc&>(GetRecord(static_cast<int16_t>(column)));
}

void TODBCDescriptors::ForgetResultColumns() noexcept {
    // Does nothing on other descriptor kinds or when only record 0 is left, so the generation
    // moves only if column records were really dropped.
    if (FDescType == TODBCDescriptorType::dtIRD && FRecords.size() > 1) {
        FRecords.resize(1);
        NoteChange();
    }
}

size_t TIRColumnDesc::GetTypeInfoIndex() const {
    if (FTypeInfoIndex < 0) {
        TODBCStatement* statement = Owner().Statement();
        if (statement == nullptr || FColumn > statement->Engine().ColumnCount()) {
            // This 0 is not cached, so a later call looks again once the statement has the column.
            return 0;
        }
        FTypeInfoIndex = static_cast<int32_t>(statement->Engine().FindTypeRow(FColumn));
    }
    return static_cast<size_t>(FTypeInfoIndex);
}

int64_t TIRColumnDesc::Attribute(SQLUSMALLINT field) const {
    TODBCStatement* statement = Owner().Statement();
    SQLLEN value = 0;
    // The record can outlast the result it describes, so the column is checked against the
    // engine's current count; a column no longer there answers 0.
    if (statement != nullptr && FColumn <= statement->Engine().ColumnCount()) {
        statement->Engine().ColAttribute(FColumn, field, nullptr, 0, nullptr, &value);
    }
    return value;
}

std::string TIRColumnDesc::Text(SQLUSMALLINT field) const {
    TODBCStatement* statement = Owner().Statement();
    if (statement == nullptr || FColumn > statement->Engine().ColumnCount()) {
        return {};
    }
    // Column names and labels of the server are at most 255 bytes.
    std::array<char, 1024> text{};
    SQLSMALLINT length = 0;
    statement->Engine().ColAttribute(FColumn, field, text.data(), static_cast<SQLSMALLINT>(text.size()), &length,
                                     nullptr);
    // Bounds the reported length to what the buffer can hold with its terminator: 2000 becomes
    // 1023 and a negative length becomes 0.
    return std::string(text.data(), std::clamp<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), 0,
                                                         text.size() - 1));
}

int16_t TIRColumnDesc::GetConciseType() const {
    return static_cast<int16_t>(Attribute(SQL_DESC_CONCISE_TYPE));
}

// Split from the concise type the engine reports: 93 gives 3, and a type without an interval code
// gives 0.
int16_t TIRColumnDesc::GetDateTimeIntervalCode() const {
    return SplitConciseType(GetConciseType()).IntervalCode.value_or(0);
}

// Returns null in two cases the caller must keep apart: noData is set when a read goes past the
// last record, otherwise an error has been posted.
TODBCBaseDescriptor* TODBCDescriptors::SelectRecord(SQLSMALLINT recNumber, bool forSet, bool& noData) {
    noData = false;
    if (recNumber < 0) {
        PostError(TSQLState::ss07009);
        return nullptr;
    }
    if (recNumber > GetCount()) {
        if (!forSet) {
            noData = true;
            return nullptr;
        }
        // Setting a field past the end grows the descriptor: record 5 of a descriptor with 2 also
        // creates records 3 and 4 with default values.
        SetCount(recNumber);
    }
    if (recNumber > 0) {
        return &GetRecord(recNumber);
    }
    // Record 0 is the bookmark column, which parameters do not have.
    if (FDescType == TODBCDescriptorType::dtAPD || FDescType == TODBCDescriptorType::dtIPD) {
        PostError(TSQLState::ss07009);
        return nullptr;
    }
    if (!FBookmarkRecord && forSet && IsApplication()) {
        // The application binds the bookmark column of an ARD (or of a descriptor it will
        // use as one) through record 0.
        CreateBookmarkRecord();
    }
    // Reading does not create the bookmark record, so record 0 is an error until the application
    // has set something on it.
    if (!FBookmarkRecord) {
        PostError(TSQLState::ss07009);
        return nullptr;
    }
    return FBookmarkRecord.get();
}

SQLRETURN TODBCDescriptors::GetField(SQLSMALLINT recNumber, SQLSMALLINT field, SQLPOINTER value,
                                     SQLINTEGER bufferLength, SQLINTEGER* stringLength) {
    if (!CheckReadable()) {
        return SQL_ERROR;
    }
    const bool implementation = !IsApplication();
    if (IsHeaderField(field)) {
        switch (field) {
            case SQL_DESC_ARRAY_SIZE:
                // Header fields that do not apply to this kind of descriptor read as 0 or null
                // instead of failing; SetField refuses them with HY091.
                Write(value, static_cast<SQLULEN>(implementation ? 0 : ArraySize));
                break;
            case SQL_DESC_ARRAY_STATUS_PTR:
                Write(value, static_cast<SQLPOINTER>(ArrayStatusPtr));
                break;
            case SQL_DESC_BIND_OFFSET_PTR:
                Write(value, static_cast<SQLPOINTER>(implementation ? nullptr : BindOffsetPtr));
                break;
            case SQL_DESC_BIND_TYPE:
                Write(value, static_cast<SQLINTEGER>(implementation ? 0 : BindType));
                break;
            case SQL_DESC_ROWS_PROCESSED_PTR:
                Write(value, static_cast<SQLPOINTER>(implementation ? RowsProcessedPtr : nullptr));
                break;
            case SQL_DESC_COUNT:
                Write(value, static_cast<SQLSMALLINT>(GetCount()));
                break;
            default:  // SQL_DESC_ALLOC_TYPE
                Write(value, static_cast<SQLSMALLINT>(FAllocType));
                break;
        }
        return SQLStateToReturnCode(CallWorstState());
    }
    bool noData = false;
    TODBCBaseDescriptor* record = SelectRecord(recNumber, false, noData);
    if (noData) {
        return SQL_NO_DATA;
    }
    if (record == nullptr) {
        return SQL_ERROR;
    }
    const auto* app = dynamic_cast<const TAppDesc*>(record);
    const auto* parameter = dynamic_cast<const TIPDesc*>(record);
    const auto* column = dynamic_cast<const TIRDesc*>(record);
    // An application record has no descriptive fields: for those the call succeeds and leaves the
    // application's buffer as it was.
    const bool describes = parameter != nullptr || column != nullptr;
    // Shared by the text fields: the state from copying the string is added to the call, so it
    // counts in the return code, and the full length is stored separately.
    const auto text = [&](const std::string& answer) {
        SQLINTEGER fullLength = 0;
        AddState(StringArgOut(answer, value, bufferLength, fullLength));
        StoreLength(stringLength, fullLength);
    };
    switch (field) {
        case SQL_DESC_CONCISE_TYPE:
            Write(value, static_cast<SQLSMALLINT>(record->GetConciseType()));
            break;
        case SQL_DESC_TYPE:
            Write(value, static_cast<SQLSMALLINT>(record->GetType()));
            break;
        case SQL_DESC_DATETIME_INTERVAL_CODE:
            Write(value, static_cast<SQLSMALLINT>(record->GetDateTimeIntervalCode()));
            break;
        case SQL_DESC_DATETIME_INTERVAL_PRECISION:
            Write(value, static_cast<SQLINTEGER>(record->GetIntervalPrecision()));
            break;
        case SQL_DESC_NUM_PREC_RADIX:
            Write(value, static_cast<SQLINTEGER>(record->GetNumPrecRadix()));
            break;
        case SQL_DESC_LENGTH:
            // SQLULEN is unsigned, so a derived length of -1 would otherwise be read as a huge
            // number.
            Write(value, static_cast<SQLULEN>(std::max<int64_t>(record->GetLength(), 0)));
            break;
        case SQL_DESC_OCTET_LENGTH:
            Write(value, static_cast<SQLLEN>(record->GetOctetLength()));
            break;
        case SQL_DESC_PRECISION:
            Write(value, static_cast<SQLSMALLINT>(record->GetPrecision()));
            break;
        case SQL_DESC_SCALE:
            Write(value, static_cast<SQLSMALLINT>(record->GetScale()));
            break;
        case SQL_DESC_DATA_PTR:
            Write(value, app != nullptr ? app->DataPtr() : nullptr);
            break;
        case SQL_DESC_INDICATOR_PTR:
            Write(value, static_cast<SQLPOINTER>(app != nullptr ? app->IndicatorPtr() : nullptr));
            break;
        case SQL_DESC_OCTET_LENGTH_PTR:
            Write(value, static_cast<SQLPOINTER>(app != nullptr ? app->OctetLengthPtr() : nullptr));
            break;
        case SQL_DESC_UNSIGNED:
            if (describes) {
                Write(value, static_cast<SQLSMALLINT>(record->IsSigned() ? SQL_FALSE : SQL_TRUE));
            }
            break;
        case SQL_DESC_FIXED_PREC_SCALE:
            if (describes) {
                const bool fixed = parameter != nullptr ? parameter->GetFixedPrecScale() : column->GetFixedPrecScale();
                Write(value, static_cast<SQLSMALLINT>(fixed ? SQL_TRUE : SQL_FALSE));
            }
            break;
        case SQL_DESC_CASE_SENSITIVE:
            if (describes) {
                const bool sensitive = parameter != nullptr ? parameter->GetCaseSensitive() : column->GetCaseSensitive();
                Write(value, static_cast<SQLINTEGER>(sensitive ? SQL_TRUE : SQL_FALSE));
            }
            break;
        case SQL_DESC_NULLABLE:
            if (describes) {
                Write(value, static_cast<SQLSMALLINT>(record->GetNullable()));
            }
            break;
        case SQL_DESC_UNNAMED:
            if (describes) {
                Write(value, static_cast<SQLSMALLINT>(record->GetUnnamed()));
            }
            break;
        case SQL_DESC_ROWVER:
            if (describes) {
                Write(value, static_cast<SQLSMALLINT>(0));
            }
            break;
        case SQL_DESC_PARAMETER_TYPE:
            if (parameter != nullptr) {
                Write(value, static_cast<SQLSMALLINT>(parameter->GetParameterType()));
            }
            break;
        case SQL_DESC_NAME:
            if (describes) {
                text(record->GetName());
            }
            break;
        case SQL_DESC_TYPE_NAME:
            if (describes) {
                text(parameter != nullptr ? parameter->GetTypeName() : column->GetTypeName());
            }
            break;
        case SQL_DESC_LOCAL_TYPE_NAME:
            if (describes) {
                text(parameter != nullptr ? parameter->GetLocalTypeName() : column->GetLocalTypeName());
            }
            break;
        case SQL_DESC_DISPLAY_SIZE:
            if (column != nullptr) {
                Write(value, static_cast<SQLLEN>(column->GetDisplaySize()));
            }
            break;
        case SQL_DESC_UPDATABLE:
            if (column != nullptr) {
                Write(value, static_cast<SQLSMALLINT>(column->GetUpdatable()));
            }
            break;
        case SQL_DESC_SEARCHABLE:
            if (column != nullptr) {
                Write(value, static_cast<SQLSMALLINT>(column->GetSearchable()));
            }
            break;
        case SQL_DESC_AUTO_UNIQUE_VALUE:
            if (column != nullptr) {
                Write(value, static_cast<SQLINTEGER>(column->GetAutoUniqueValue() ? SQL_TRUE : SQL_FALSE));
            }
            break;
        case SQL_DESC_LABEL:
        case SQL_DESC_BASE_COLUMN_NAME:
        case SQL_DESC_TABLE_NAME:
        case SQL_DESC_SCHEMA_NAME:
        case SQL_DESC_CATALOG_NAME:
        case SQL_DESC_BASE_TABLE_NAME:
        case SQL_DESC_LITERAL_PREFIX:
        case SQL_DESC_LITERAL_SUFFIX:
            if (column != nullptr) {
                text(ColumnText(*column, field));
            }
            break;
        default:
            PostError(TSQLState::ssHY091);
            break;
    }
    return SQLStateToReturnCode(CallWorstState());
}

SQLRETURN TODBCDescriptors::SetField(SQLSMALLINT recNumber, SQLSMALLINT field, SQLPOINTER value,
                                     SQLINTEGER bufferLength) {
    // Comes before the checks, so even a refused call gives the descriptor a new generation.
    NoteChange();
    // The records of an IRD describe the result and are not the application's to change; only the
    // two pointers that receive row status and row count may be set.
    if (FDescType == TODBCDescriptorType::dtIRD && field != SQL_DESC_ARRAY_STATUS_PTR &&
        field != SQL_DESC_ROWS_PROCESSED_PTR) {
        PostError(TSQLState::ssHY016);
        return SQL_ERROR;
    }
    const bool implementation = !IsApplication();
    const intptr_t number = IntegerOf(value);
    if (IsHeaderField(field)) {
        switch (field) {
            case SQL_DESC_ARRAY_SIZE:
            case SQL_DESC_BIND_OFFSET_PTR:
            case SQL_DESC_BIND_TYPE:
                if (implementation) {
                    PostError(TSQLState::ssHY091);
                } else if (field == SQL_DESC_ARRAY_SIZE) {
                    // An array of no rows would end fetches and executions while rows remain.
                    if (number == 0) {
                        PostError(TSQLState::ssHY024);
                    } else {
                        ArraySize = static_cast<uint64_t>(number);
                    }
                } else if (field == SQL_DESC_BIND_OFFSET_PTR) {
                    BindOffsetPtr = static_cast<SQLLEN*>(value);
                } else {
                    BindType = static_cast<int32_t>(number);
                }
                break;
            case SQL_DESC_ARRAY_STATUS_PTR:
                ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
                break;
            case SQL_DESC_ROWS_PROCESSED_PTR:
                if (implementation) {
                    RowsProcessedPtr = static_cast<SQLULEN*>(value);
                } else {
                    PostError(TSQLState::ssHY091);
                }
                break;
            case SQL_DESC_COUNT:
                if (static_cast<int16_t>(number) < 0) {
                    PostError(TSQLState::ss07009);
                } else {
                    SetCount(static_cast<int16_t>(number));
                }
                break;
            default:  // SQL_DESC_ALLOC_TYPE
                PostError(TSQLState::ssHY091);
                break;
        }
        return SQLStateToReturnCode(CallWorstState());
    }
    bool noData = false;
    TODBCBaseDescriptor* selected = SelectRecord(recNumber, true, noData);
    auto* record = dynamic_cast<TODBCDescriptor*>(selected);
    // Covers a null from SelectRecord, which has then posted its error. noData needs no test,
    // because a set past the end adds records instead.
    if (record == nullptr) {
        return SQL_ERROR;
    }
    auto* app = dynamic_cast<TAppDesc*>(record);
    auto* parameter = dynamic_cast<TIPDesc*>(record);
    // Keeps only the low 16 bits, so precision and scale are tested on the full number before this
    // value is used.
    const auto small = static_cast<int16_t>(number);
    if (IsReadOnlyRecordField(field)) {
        PostError(TSQLState::ssHY091);
        return SQL_ERROR;
    }
    switch (field) {
        case SQL_DESC_CONCISE_TYPE:
            if (!record->IsValidType(small)) {
                PostError(TSQLState::ssHY021);
            } else {
                record->SetConciseType(small);
            }
            break;
        case SQL_DESC_TYPE:
            if (!record->IsValidVerboseType(small)) {
                PostError(TSQLState::ssHY021);
            } else {
                record->SetType(small);
            }
            break;
        case SQL_DESC_DATETIME_INTERVAL_CODE:
            record->SetDateTimeIntervalCode(small);
            break;
        case SQL_DESC_DATETIME_INTERVAL_PRECISION:
            record->SetIntervalPrecision(static_cast<int32_t>(number));
            break;
        case SQL_DESC_NUM_PREC_RADIX:
            // Accepted without effect, as GetNumPrecRadix derives the radix from the type.
            break;
        case SQL_DESC_LENGTH:
            record->SetLength(static_cast<int64_t>(number));
            break;
        case SQL_DESC_OCTET_LENGTH:
            record->SetOctetLength(static_cast<int64_t>(number));
            break;
        case SQL_DESC_PRECISION:
        case SQL_DESC_SCALE:
            if (!FitsSmallNonNegative(number)) {
                PostError(TSQLState::ssHY104);
            } else if (field == SQL_DESC_PRECISION) {
                record->SetPrecision(small);
            } else {
                record->SetScale(small);
            }
            break;
        case SQL_DESC_PARAMETER_TYPE:
            if (parameter == nullptr) {
                PostError(TSQLState::ssHY091);
            } else if (small != SQL_PARAM_INPUT && small != SQL_PARAM_INPUT_OUTPUT &&
                       small != SQL_PARAM_OUTPUT) {
                PostError(TSQLState::ssHY105);
            } else {
                parameter->SetParameterType(small);
            }
            break;
        case SQL_DESC_INDICATOR_PTR:
        case SQL_DESC_OCTET_LENGTH_PTR:
            if (app == nullptr) {
                PostError(TSQLState::ssHY091);
            } else if (field == SQL_DESC_INDICATOR_PTR) {
                app->SetIndicatorPtr(static_cast<SQLLEN*>(value));
            } else {
                app->SetOctetLengthPtr(static_cast<SQLLEN*>(value));
            }
            break;
        case SQL_DESC_DATA_PTR:
            // Setting the data pointer is what triggers the check of the record, so it goes after
            // the other attributes; a later change to one of them drops the pointer again. For a
            // parameter description the pointer is ignored and only the check runs.
            if (!record->IsConsistent(value)) {
                PostError(TSQLState::ssHY021);
            }
            break;
        case SQL_DESC_NAME: {
            if (parameter == nullptr) {
                PostError(TSQLState::ssHY091);
                break;
            }
            std::string name;
            // A name that cannot be read leaves the old one in place.
            const TSQLState state = StringArgIn(static_cast<const SQLCHAR*>(value), bufferLength, name);
            if (state != TSQLState::ssSuccess) {
                AddState(state);
            } else {
                parameter->SetName(std::move(name));
            }
            break;
        }
        case SQL_DESC_UNNAMED:
            if (parameter == nullptr) {
                PostError(TSQLState::ssHY091);
            } else {
                parameter->SetUnnamed(small);
            }
            break;
        default:
            PostError(TSQLState::ssHY091);
            break;
    }
    return SQLStateToReturnCode(CallWorstState());
}

SQLRETURN TODBCDescriptors::GetRec(SQLSMALLINT recNumber, SQLCHAR* name, SQLSMALLINT bufferLength,
                                   SQLSMALLINT* stringLength, SQLSMALLINT* type, SQLSMALLINT* subType,
                                   SQLLEN* length, SQLSMALLINT* precision, SQLSMALLINT* scale,
                                   SQLSMALLINT* nullable) {
    if (!CheckReadable()) {
        return SQL_ERROR;
    }
    bool noData = false;
    const TODBCBaseDescriptor* record = SelectRecord(recNumber, false, noData);
    if (noData) {
        return SQL_NO_DATA;
    }
    if (record == nullptr) {
        return SQL_ERROR;
    }
    // Application records carry no name or nullability; they answer with an empty name and
    // SQL_NO_NULLS.
    const bool describes = dynamic_cast<const TAppDesc*>(record) == nullptr;
    SQLINTEGER fullLength = 0;
    AddState(StringArgOut(describes ? record->GetName() : std::string(), name, bufferLength, fullLength));
    StoreLength(stringLength, fullLength);
    Write(type, static_cast<SQLSMALLINT>(record->GetType()));
    Write(subType, static_cast<SQLSMALLINT>(record->GetDateTimeIntervalCode()));
    // The length this call reports is the octet length, the same one SetRec takes.
    Write(length, static_cast<SQLLEN>(record->GetOctetLength()));
    Write(precision, static_cast<SQLSMALLINT>(record->GetPrecision()));
    Write(scale, static_cast<SQLSMALLINT>(record->GetScale()));
    Write(nullable, static_cast<SQLSMALLINT>(describes ? record->GetNullable() : SQL_NO_NULLS));
    return SQLStateToReturnCode(CallWorstState());
}

SQLRETURN TODBCDescriptors::SetRec(SQLSMALLINT recNumber, SQLSMALLINT type, SQLSMALLINT subType,
                                   SQLLEN length, SQLSMALLINT precision, SQLSMALLINT scale,
                                   SQLPOINTER dataPtr, SQLLEN* stringLength, SQLLEN* indicator) {
    if (FDescType == TODBCDescriptorType::dtIRD) {
        PostError(TSQLState::ssHY016);
        return SQL_ERROR;
    }
    NoteChange();
    bool noData = false;
    auto* record = dynamic_cast<TODBCDescriptor*>(SelectRecord(recNumber, true, noData));
    if (record == nullptr) {
        return SQL_ERROR;
    }
    // Tested before the setters, so a refused precision or scale leaves the record's attributes as
    // they were.
    if (precision < 0 || scale < 0) {
        PostError(TSQLState::ssHY104);
        return SQL_ERROR;
    }
    // The order of these calls matters. SetType resets the other attributes, so it goes first. The
    // interval code follows because the setters below go by the concise type: for SQL_DATETIME
    // with code 3, SetPrecision accepts 6 at 93 but would ignore it at 90.
    record->SetType(type);
    record->SetDateTimeIntervalCode(subType);
    record->SetOctetLength(length);
    record->SetPrecision(precision);
    record->SetScale(scale);
    // Comes after the setters, which would clear the pointer again. On failure the new attributes
    // stay, but the length and indicator pointers are not taken.
    if (!record->IsConsistent(dataPtr)) {
        PostError(TSQLState::ssHY021);
        return SQL_ERROR;
    }
    if (auto* app = dynamic_cast<TAppDesc*>(record)) {
        app->SetIndicatorPtr(indicator);
        app->SetOctetLengthPtr(stringLength);
    }
    return SQLStateToReturnCode(CallWorstState());
}

SQLRETURN TODBCDescriptors::CopyFrom(TODBCDescriptors& source) {
    if (FDescType == TODBCDescriptorType::dtIRD) {
        PostError(TSQLState::ssHY016);
        return SQL_ERROR;
    }
    // Passing this descriptor along has the source's diagnostics posted here too. It also makes an
    // IRD source build its column records before they are copied.
    if (!source.CheckReadable(this)) {
        return SQL_ERROR;
    }
    if (!AssignFrom(source)) {
        PostError(TSQLState::ssHY021);
        return SQL_ERROR;
    }
    return SQL_SUCCESS;
}

}  // namespace halvik
