#include "odbc/ODBC_Statement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/Encoding.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/FieldDesc.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Macros.h"
#include "odbc/ODBC_ParamConvert.h"
#include "odbc/ODBC_StatementParts.h"
#include "odbc/ODBC_StatementTransfer.h"
#include "odbc/ODBC_StringArgs.h"
#include "odbc/ODBC_Types.h"
#include "tds/Tds5Classes.h"

// The statement engine: parameters, execution and data at execution.
namespace halvik {

using namespace statement_detail;

namespace {

bool IsExactOrApproximate(int16_t sqlType) {
    return sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL || sqlType == SQL_FLOAT || sqlType == SQL_REAL ||
           sqlType == SQL_DOUBLE;
}

bool IsWholeNumber(int16_t sqlType) {
    return sqlType == SQL_INTEGER || sqlType == SQL_SMALLINT || sqlType == SQL_BIGINT || sqlType == SQL_TINYINT;
}

// SQL types whose digits are those of a fraction of a second.
bool HasSecondsPart(int16_t sqlType) {
    switch (sqlType) {
        case SQL_TIME:
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIME:
        case SQL_TYPE_TIMESTAMP:
        case SQL_INTERVAL_SECOND:
        case SQL_INTERVAL_DAY_TO_SECOND:
        case SQL_INTERVAL_HOUR_TO_SECOND:
        case SQL_INTERVAL_MINUTE_TO_SECOND:
            return true;
        default:
            return false;
    }
}

// The length the application gives for a value: SQL_NULL_DATA through the indicator, else what
// the octet-length variable holds; SQL_NTS without one.
SQLLEN ValueLength(const SQLLEN* indicator, const SQLLEN* octetLength) {
    if (indicator != nullptr && LoadLen(indicator) == SQL_NULL_DATA) {
        return SQL_NULL_DATA;
    }
    return octetLength != nullptr ? LoadLen(octetLength) : SQL_NTS;
}

bool IsDataAtExec(SQLLEN length) {
    return length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET;
}

// The bytes of a SQL_C_CHAR value: `length` bytes, or up to its terminating zero (within the
// buffer's length when one is given) for SQL_NTS.
size_t CharValueBytes(const uint8_t* data, SQLLEN length, SQLLEN bufferLength) {
    if (length != SQL_NTS) {
        return static_cast<size_t>(length);
    }
    if (bufferLength <= 0) {
        return std::strlen(reinterpret_cast<const char*>(data));
    }
    const void* end = std::memchr(data, 0, static_cast<size_t>(bufferLength));
    return end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - data)
                          : static_cast<size_t>(bufferLength);
}

// One wire type for a batch column of whole numbers that holds every set's value: values past
// bigint's range make it unsigned bigint, or NUMERIC(20) when a value is also negative (the
// connection sends unsigned bigint as NUMERIC(20) where the server did not grant it).
void WidenWholeNumbers(std::vector<TVariant>& values, TDataType& dataType) {
    if (dataType != TDataType::dtInt64 && dataType != TDataType::dtUInt64) {
        return;
    }
    bool unsignedValue = false;
    bool negative = false;
    for (const TVariant& value : values) {
        unsignedValue = unsignedValue || value.VarType() == TVarType::varUInt64;
        negative = negative || (value.VarType() == TVarType::varInt64 && value.AsInt64() < 0);
    }
    if (!unsignedValue) {
        return;
    }
    for (TVariant& value : values) {
        if (value.IsEmptyOrNull()) {
            continue;
        }
        if (negative) {
            value = StrToBcd(value.AsString());
        } else if (value.VarType() != TVarType::varUInt64) {
            value = value.AsUInt64();
        }
    }
    dataType = negative ? TDataType::dtFMTBCD : TDataType::dtUInt64;
}

// The C representation of a numeric or date-time SQL type: what a SQL_C_BINARY buffer bound to
// it holds (ODBC's binary to number and date-time conversions), in the host's byte order.
struct TCRepresentation {
    int16_t SqlType;
    int16_t CType;
    size_t Size;
};
constexpr TCRepresentation CRepresentations[] = {
    {SQL_TINYINT, SQL_C_UTINYINT, 1},  // ASE's tinyint is unsigned
    {SQL_SMALLINT, SQL_C_SSHORT, 2},
    {SQL_INTEGER, SQL_C_SLONG, 4},
    {SQL_BIGINT, SQL_C_SBIGINT, 8},
    {SQL_REAL, SQL_C_FLOAT, 4},
    {SQL_FLOAT, SQL_C_DOUBLE, 8},
    {SQL_DOUBLE, SQL_C_DOUBLE, 8},
    {SQL_NUMERIC, SQL_C_NUMERIC, sizeof(SQL_NUMERIC_STRUCT)},
    {SQL_DECIMAL, SQL_C_NUMERIC, sizeof(SQL_NUMERIC_STRUCT)},
    {SQL_BIT, SQL_C_BIT, 1},
    {SQL_TYPE_DATE, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT)},
    {SQL_DATE, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT)},
    {SQL_TYPE_TIME, SQL_C_TYPE_TIME, sizeof(SQL_TIME_STRUCT)},
    {SQL_TIME, SQL_C_TYPE_TIME, sizeof(SQL_TIME_STRUCT)},
    {SQL_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)},
    {SQL_TIMESTAMP, SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)},
};

const TCRepresentation* CRepresentationOf(int16_t sqlType) {
    for (const TCRepresentation& r : CRepresentations) {
        if (r.SqlType == sqlType) {
            return &r;
        }
    }
    return nullptr;
}

// The C types a character SQL type takes through the declared-type conversion: text, bytes,
// numbers and timestamps (the other structures go through the converter registry).
bool IsCharacterSource(int16_t cType) {
    return cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY ||
           cType == SQL_C_TYPE_TIMESTAMP || cType == SQL_C_TIMESTAMP;
}

// The value of the application's buffer for a conversion to the declared SQL type; false for
// a C type that keeps its own path (GUID, intervals, binary to a type of its own).
bool ReadCValue(const uint8_t* data, SQLLEN length, int16_t cType, SQLLEN bufferLength, bool bytesTarget,
                TCValue& out) {
    using TKind = TCValue::TKind;
    const auto stamp = [&](TKind kind, const TSQLTimeStamp& ts) {
        out.Kind = kind;
        out.Stamp = ts;
        return true;
    };
    switch (cType) {
        case SQL_C_CHAR:
            out.Kind = TKind::Text;
            out.Text.assign(reinterpret_cast<const char*>(data), CharValueBytes(data, length, bufferLength));
            return true;
        case SQL_C_WCHAR: {
            const char16_t* text = reinterpret_cast<const char16_t*>(data);
            size_t units = 0;
            if (length == SQL_NTS) {
                const size_t limit = bufferLength > 0 ? static_cast<size_t>(bufferLength) / 2
                                                      : std::numeric_limits<size_t>::max();
                while (units < limit && text[units] != 0) {
                    ++units;
                }
            } else {
                units = static_cast<size_t>(length) / 2;
            }
            out.Kind = TKind::Text;
            out.Text = UTF8Encode(std::u16string_view(text, units));
            return true;
        }
        case SQL_C_BINARY:
            if (!bytesTarget || length == SQL_NTS) {
                return false;
            }
            out.Kind = TKind::Bytes;
            out.Text.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
            return true;
        case SQL_C_BIT:
        case SQL_C_UTINYINT: out.Kind = TKind::Signed; out.Signed = *data; return true;
        case SQL_C_STINYINT:
        case SQL_C_TINYINT: out.Kind = TKind::Signed; out.Signed = static_cast<int8_t>(*data); return true;
        case SQL_C_SSHORT:
        case SQL_C_SHORT: out.Kind = TKind::Signed; out.Signed = LoadValue<int16_t>(data); return true;
        case SQL_C_USHORT: out.Kind = TKind::Signed; out.Signed = LoadValue<uint16_t>(data); return true;
        case SQL_C_SLONG:
        case SQL_C_LONG: out.Kind = TKind::Signed; out.Signed = LoadValue<int32_t>(data); return true;
        case SQL_C_ULONG: out.Kind = TKind::Signed; out.Signed = LoadValue<uint32_t>(data); return true;
        case SQL_C_SBIGINT: out.Kind = TKind::Signed; out.Signed = LoadValue<int64_t>(data); return true;
        case SQL_C_UBIGINT: out.Kind = TKind::Unsigned; out.Unsigned = LoadValue<uint64_t>(data); return true;
        case SQL_C_DOUBLE: out.Kind = TKind::Double; out.Double = LoadValue<double>(data); return true;
        case SQL_C_FLOAT:
            out.Kind = TKind::Double;
            out.Double = LoadValue<float>(data);
            out.Single = true;
            return true;
        case SQL_C_NUMERIC: {
            TSQLNumericStruct numeric;
            std::memcpy(&numeric, data, sizeof numeric);
            out.Kind = TKind::Decimal;
            out.Text = NumericToText(numeric);
            return true;
        }
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE: {
            SQL_DATE_STRUCT d;
            std::memcpy(&d, data, sizeof d);
            return stamp(TKind::Date, TSQLTimeStamp{static_cast<uint16_t>(d.year), d.month, d.day, 0, 0, 0, 0});
        }
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME: {
            SQL_TIME_STRUCT t;
            std::memcpy(&t, data, sizeof t);
            return stamp(TKind::Time, TSQLTimeStamp{0, 0, 0, t.hour, t.minute, t.second, 0});
        }
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT ts;
            std::memcpy(&ts, data, sizeof ts);
            return stamp(TKind::TimeStamp, TSQLTimeStamp{static_cast<uint16_t>(ts.year), ts.month, ts.day, ts.hour,
                                                         ts.minute, ts.second, ts.fraction});
        }
        default:
            return false;
    }
}

// The C types of a plain number (bit and the integer and floating kinds).
bool IsNumberCType(int16_t cType) {
    switch (cType) {
        case SQL_C_BIT:
        case SQL_C_UTINYINT:
        case SQL_C_STINYINT:
        case SQL_C_TINYINT:
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
        case SQL_C_USHORT:
        case SQL_C_SLONG:
        case SQL_C_LONG:
        case SQL_C_ULONG:
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT:
        case SQL_C_DOUBLE:
        case SQL_C_FLOAT: return true;
        default: return false;
    }
}

// A NULL of a declared type goes in the format a value of that type would take.
std::optional<TDataType> DeclaredNullType(int16_t sqlType) {
    switch (DeclaredKindOf(sqlType)) {
        case TDeclaredKind::dkDate: return TDataType::dtDate;
        case TDeclaredKind::dkTime: return TDataType::dtTime;
        case TDeclaredKind::dkTimeStamp: return TDataType::dtSQLTimeStamp;
        case TDeclaredKind::dkBit: return TDataType::dtUInt8;  // BIT has no NULL; tinyint converts
        case TDeclaredKind::dkNumeric: return TDataType::dtFMTBCD;
        default: return std::nullopt;
    }
}

// Characters of a value sent in pieces, as the declared column size counts them: UTF-8
// characters, UTF-16 units, bytes, or the bytes that hexadecimal text gives.
uint64_t SentLength(const std::string& bytes, int16_t cType, int16_t sqlType) {
    if (cType == SQL_C_WCHAR) {
        return bytes.size() / 2;
    }
    if (cType == SQL_C_CHAR) {
        if (DeclaredKindOf(sqlType) == TDeclaredKind::dkBinary) {
            return bytes.size() / 2;
        }
        return CharacterCount(bytes);
    }
    return bytes.size();
}

// Character and binary SQL types whose column size bounds a value (the long types do not).
bool IsSizedType(int16_t sqlType) {
    return sqlType == SQL_CHAR || sqlType == SQL_VARCHAR || sqlType == SQL_WCHAR || sqlType == SQL_WVARCHAR ||
           sqlType == SQL_BINARY || sqlType == SQL_VARBINARY;
}

// The ASE record set MakeServerRecordSet made.
TTDS5RecordSet& ServerReader(TCRRecordSet& recordSet) {
    auto* results = dynamic_cast<TTDS5RecordSet*>(&recordSet);
    if (results == nullptr) {
        throw Exception("Internal error: the server's answers are read by another kind of record set");
    }
    return *results;
}

}  // namespace

// ---- bindings from the descriptors ----

size_t TParamBindings::size() const {
    return static_cast<size_t>(std::max<int16_t>(FStatement.APD()->GetCount(), 0));
}

TParamBinding TParamBindings::operator[](size_t index) const {
    TParamBinding binding;
    if (index >= static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
        return binding;
    }
    const auto number = static_cast<int16_t>(index + 1);
    const TODBCDescriptors& ipd = *FStatement.IPD();
    if (number <= ipd.GetCount()) {
        const auto& p = static_cast<const TIPDesc&>(ipd.GetRecord(number));
        const int16_t sqlType = p.GetConciseType();
        binding.IOType = p.GetParameterType() != 0 ? p.GetParameterType() : SQL_PARAM_INPUT;
        binding.SqlType = sqlType;
        binding.ColumnSize = IsExactOrApproximate(sqlType) || IsWholeNumber(sqlType)
                                 ? static_cast<SQLULEN>(std::max<int16_t>(p.GetPrecision(), 0))
                                 : static_cast<SQLULEN>(std::max<int64_t>(p.GetLength(), 0));
        binding.DecimalDigits = HasSecondsPart(sqlType) ? p.GetPrecision() : p.GetScale();
    }
    const TODBCDescriptors& apd = *FStatement.APD();
    if (number <= apd.GetCount()) {
        const auto& a = static_cast<const TAppDesc&>(apd.GetRecord(number));
        binding.CType = a.GetConciseType();
        binding.Data = a.DataPtr();
        binding.BufferLength = std::max<int64_t>(a.GetOctetLength(), 0);
        binding.Indicator = a.IndicatorPtr();
        binding.OctetLength = a.OctetLengthPtr();
        // An output value needs no buffer to be asked for; an input value needs one of them.
        binding.Bound = binding.Data != nullptr || binding.Indicator != nullptr || binding.OctetLength != nullptr ||
                        binding.IOType == SQL_PARAM_OUTPUT || binding.IOType == SQL_PARAM_OUTPUT_STREAM;
    }
    return binding;
}

void TParamBindings::clear() {
    FStatement.APD()->SetCount(0);
}

TStatementEngine::TParamAddress TStatementEngine::ParamAddress(const TParamBinding& binding, size_t set) const {
    TODBCDescriptors& apd = *FStatement.APD();
    const SQLLEN offset = apd.BindOffsetPtr != nullptr ? LoadLen(apd.BindOffsetPtr) : 0;
    const bool rowWise = apd.BindType != SQL_BIND_BY_COLUMN;
    const SQLLEN step = rowWise ? static_cast<SQLLEN>(apd.BindType) : ElementSize(binding.CType, binding.BufferLength);
    TParamAddress address;
    if (binding.Data != nullptr) {
        address.Data = static_cast<uint8_t*>(binding.Data) + offset + static_cast<SQLLEN>(set) * step;
    }
    const SQLLEN lengthStep = rowWise ? step : static_cast<SQLLEN>(sizeof(SQLLEN));
    const auto lengthAddress = [&](SQLLEN* base) {
        return base == nullptr ? nullptr
                               : reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(base) + offset +
                                                           static_cast<SQLLEN>(set) * lengthStep);
    };
    address.Indicator = lengthAddress(binding.Indicator);
    address.OctetLength = binding.OctetLength == binding.Indicator ? address.Indicator
                                                                    : lengthAddress(binding.OctetLength);
    return address;
}

bool TStatementEngine::ReadParamValue(const TParamBinding& binding, size_t set, size_t index, TVariant& value,
                                      TDataType& dataType) {
    const TParamAddress address = ParamAddress(binding, set);
    const uint8_t* data = address.Data;
    const int32_t paramNumber = static_cast<int32_t>(index + 1);
    const int64_t row = static_cast<int64_t>(set + 1);
    SQLLEN length = ValueLength(address.Indicator, address.OctetLength);
    if (IsDataAtExec(length)) {
        // The value the application sent with SQLPutData stands in for the buffer.
        const TDataAtExec* sent = FindSentValue(set, index);
        if (sent == nullptr) {
            FStatement.AddError(row, paramNumber, TSQLState::ssHY010, "Function sequence error");
            return false;
        }
        if (sent->IsNull) {
            length = SQL_NULL_DATA;
        } else {
            data = reinterpret_cast<const uint8_t*>(sent->Bytes.data());
            length = static_cast<SQLLEN>(sent->Bytes.size());
        }
    }
    return ReadCValueAs(binding, data, length, data != address.Data, row, paramNumber, value, dataType);
}

bool TStatementEngine::ReadCValueAs(const TParamBinding& binding, const uint8_t* data, SQLLEN length, bool sent,
                                    int64_t row, int32_t paramNumber, TVariant& value, TDataType& dataType) {
    const auto refuse = [&](TSQLState state, const char* message) {
        FStatement.AddError(row, paramNumber, state, message);
        return false;
    };
    if (length == SQL_NULL_DATA) {
        value = TVariant::Null();
        const auto internal = GetDataTypeForSQLType(binding.SqlType);
        dataType = DeclaredNullType(binding.SqlType).value_or(internal ? internal->DataType : TDataType::dtString);
        return true;
    }
    if (length == SQL_DEFAULT_PARAM) {
        return refuse(TSQLState::ss07S01, "Invalid use of default parameter");
    }
    if (binding.IOType == SQL_PARAM_INPUT_OUTPUT_STREAM && !sent) {
        // The bound pointer of a stream is a token, not a buffer: the input comes at execution.
        return refuse(TSQLState::ssHY090, "Invalid string or buffer length");
    }
    if (length < 0 && length != SQL_NTS) {
        return refuse(TSQLState::ssHY090, "Invalid string or buffer length");
    }
    if (data == nullptr) {
        return refuse(TSQLState::ssHY009, "Invalid use of null pointer");
    }
    int16_t cType = binding.CType;
    const auto wanted = GetDataTypeForSQLType(binding.SqlType);
    if (cType == SQL_C_DEFAULT) {
        cType = wanted ? GetDefaultCType(wanted->DataType, wanted->SubDataType) : SQL_C_CHAR;
    }
    // A parameter declared as a number, a date-time, binary or character gets its value
    // converted to that type here, whatever C type the buffer holds, and travels as that type.
    // The structures of their own bound to a character type keep their path below.
    TCValue source;
    const TDeclaredKind declared = DeclaredKindOf(binding.SqlType);
    const bool bytesTarget = declared == TDeclaredKind::dkBinary || declared == TDeclaredKind::dkCharacter;
    if (cType == SQL_C_BINARY && !bytesTarget && declared != TDeclaredKind::dkOther) {
        // The bytes are the value in the C representation of the declared type.
        const TCRepresentation* representation = CRepresentationOf(binding.SqlType);
        if (length == SQL_NTS) {
            return refuse(TSQLState::ssHY090, "Invalid string or buffer length");
        }
        if (representation == nullptr || static_cast<size_t>(length) != representation->Size) {
            return refuse(TSQLState::ss22003,
                          "Numeric value out of range: the binary value's length is not "
                          "that of the declared type");
        }
        cType = representation->CType;
    }
    if (declared != TDeclaredKind::dkOther &&
        (declared != TDeclaredKind::dkCharacter || IsNumberCType(cType) || IsCharacterSource(cType)) &&
        ReadCValue(data, length, cType, binding.BufferLength, bytesTarget, source)) {
        TSQLState state =
            ToDeclaredType(source, binding.SqlType, binding.ColumnSize, binding.DecimalDigits, value, dataType);
        if (state < TSQLState::ss07006 && (dataType == TDataType::dtSQLTimeStamp || dataType == TDataType::dtDate) &&
            !FitsWireType(value, dataType)) {
            state = TSQLState::ss22008;  // before anything is sent
        }
        if (state != TSQLState::ssSuccess) {
            FStatement.AddError(row, paramNumber, state, {});
        }
        return state < TSQLState::ss07006;
    }
    // The structures of their own go through the converter registry where the parameter
    // takes text, or a date or time structure a date-time.
    TParamValue converted;
    if (const std::optional<TConvertStatus> status = CStructToValue(
            data, cType, binding.DecimalDigits, wanted ? wanted->DataType : TDataType::dtString, converted)) {
        const TSQLState state = ConvertStatusState(*status);
        if (state >= TSQLState::ss07006) {
            FStatement.AddError(row, paramNumber, state, {});
            return false;
        }
        if (state != TSQLState::ssSuccess) {
            FStatement.AddError(row, paramNumber, state, {});
        }
        value = std::move(converted.Value);
        dataType = converted.DataType;
        return true;
    }
    switch (cType) {
        case SQL_C_CHAR: {
            size_t bytes = 0;
            if (length == SQL_NTS) {
                const size_t limit = binding.BufferLength > 0 ? static_cast<size_t>(binding.BufferLength)
                                                              : std::numeric_limits<size_t>::max();
                const void* end = std::memchr(data, 0, limit == std::numeric_limits<size_t>::max() ? std::strlen(
                                                                                                          reinterpret_cast<const char*>(data)) + 1
                                                                                                    : limit);
                bytes = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - data) : limit;
            } else {
                bytes = static_cast<size_t>(length);
            }
            // TDS 5.0 reads a zero-length value as NULL: an empty text goes as one blank, the
            // way ASE stores it, and stays non-NULL.
            value = bytes == 0 ? std::string(" ") : std::string(reinterpret_cast<const char*>(data), bytes);
            dataType = TDataType::dtString;
            return true;
        }
        case SQL_C_WCHAR: {
            const char16_t* text = reinterpret_cast<const char16_t*>(data);
            size_t units = 0;
            if (length == SQL_NTS) {
                const size_t limit = binding.BufferLength > 0 ? static_cast<size_t>(binding.BufferLength) / 2
                                                              : std::numeric_limits<size_t>::max();
                while (units < limit && text[units] != 0) {
                    ++units;
                }
            } else {
                units = static_cast<size_t>(length) / 2;
            }
            value = units == 0 ? std::string(" ") : UTF8Encode(std::u16string_view(text, units));
            dataType = TDataType::dtString;
            return true;
        }
        case SQL_C_BINARY: {
            if (length == SQL_NTS) {
                return refuse(TSQLState::ssHY090, "Invalid string or buffer length");
            }
            // An empty binary goes as one zero byte (as ASE stores it), not as NULL.
            value = length == 0 ? std::vector<uint8_t>(1, 0) : std::vector<uint8_t>(data, data + length);
            dataType = TDataType::dtVarBytes;
            return true;
        }
        case SQL_C_BIT:
        case SQL_C_UTINYINT:
            value = static_cast<int32_t>(*data);
            dataType = TDataType::dtInt32;
            return true;
        case SQL_C_STINYINT:
        case SQL_C_TINYINT:
            value = static_cast<int32_t>(*reinterpret_cast<const int8_t*>(data));
            dataType = TDataType::dtInt32;
            return true;
        case SQL_C_SSHORT:
        case SQL_C_SHORT: {
            const auto v = LoadValue<int16_t>(data);
            value = static_cast<int32_t>(v);
            dataType = TDataType::dtInt32;
            return true;
        }
        case SQL_C_USHORT: {
            const auto v = LoadValue<uint16_t>(data);
            value = static_cast<int32_t>(v);
            dataType = TDataType::dtInt32;
            return true;
        }
        case SQL_C_SLONG:
        case SQL_C_LONG: {
            const auto v = LoadValue<int32_t>(data);
            value = v;
            dataType = TDataType::dtInt32;
            return true;
        }
        case SQL_C_ULONG: {
            const auto v = LoadValue<uint32_t>(data);
            value = static_cast<int64_t>(v);
            dataType = TDataType::dtInt64;
            return true;
        }
        case SQL_C_SBIGINT: {
            const auto v = LoadValue<int64_t>(data);
            value = v;
            dataType = TDataType::dtInt64;
            return true;
        }
        case SQL_C_UBIGINT: {
            const auto v = LoadValue<uint64_t>(data);
            value = StrToBcd(std::to_string(v));
            dataType = TDataType::dtFMTBCD;
            return true;
        }
        case SQL_C_DOUBLE: {
            const auto v = LoadValue<double>(data);
            value = v;
            dataType = TDataType::dtFloat;
            return true;
        }
        case SQL_C_FLOAT: {
            const auto v = LoadValue<float>(data);
            value = static_cast<double>(v);
            dataType = TDataType::dtFloat;
            return true;
        }
        case SQL_C_NUMERIC: {
            TSQLNumericStruct numeric;
            std::memcpy(&numeric, data, sizeof numeric);
            value = StrToBcd(NumericToText(numeric));
            dataType = TDataType::dtFMTBCD;
            return true;
        }
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE: {
            SQL_DATE_STRUCT d;
            std::memcpy(&d, data, sizeof d);
            const auto when = TryEncodeDate(d.year, d.month, d.day);
            if (!when) {
                return refuse(TSQLState::ss22007, "Invalid datetime format");
            }
            value = TVariant::Date(*when);
            dataType = TDataType::dtDate;  // sent as a date: DATETIME would refuse days before 1753
            return true;
        }
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME: {
            SQL_TIME_STRUCT t;
            std::memcpy(&t, data, sizeof t);
            const auto when = TryEncodeTime(t.hour, t.minute, t.second, 0);
            if (!when) {
                return refuse(TSQLState::ss22007, "Invalid datetime format");
            }
            value = TVariant::Date(*when);
            dataType = TDataType::dtTime;
            return true;
        }
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT ts;
            std::memcpy(&ts, data, sizeof ts);
            const auto date = TryEncodeDate(ts.year, ts.month, ts.day);
            const auto time = ts.fraction < 1000000000u
                                  ? TryEncodeTime(ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction / 1000000u))
                                  : std::nullopt;
            if (!date || !time) {
                return refuse(TSQLState::ss22007, "Invalid datetime format");
            }
            // Kept as its parts: the value goes with whole microseconds, which a date-time float
            // cannot carry far from 1900; below a microsecond the warning stays and it runs.
            value = VarSQLTimeStampCreate(TSQLTimeStamp{static_cast<uint16_t>(ts.year), ts.month, ts.day, ts.hour,
                                                        ts.minute, ts.second, ts.fraction});
            dataType = TDataType::dtSQLTimeStamp;
            if (ts.fraction % 1000u != 0) {
                FStatement.AddError(row, paramNumber, TSQLState::ss01S07, {});
            }
            return true;
        }
        default:
            return refuse(TSQLState::ssHYC00, "Optional feature not implemented");
    }
}

void TStatementEngine::DeclareNumeric(TParamDesc& param, const TParamBinding& binding, TDataType dataType) {
    if (dataType != TDataType::dtFMTBCD) {
        return;
    }
    // A declared NUMERIC(p,s) travels with that precision and scale; other numbers with their own.
    const bool declared = DeclaredKindOf(binding.SqlType) == TDeclaredKind::dkNumeric;
    param.SetSize(declared ? static_cast<int32_t>(binding.ColumnSize) : 0);
    param.SetScale(declared ? binding.DecimalDigits : 0);
}

bool TStatementEngine::FitsWireType(const TVariant& value, TDataType dataType) const {
    auto* tds = dynamic_cast<TTDS5Command*>(&FRecordSet->GetCommand());
    if (tds == nullptr || tds->ParamWireType(dataType) != tdstype::DateTimNType) {
        return true;
    }
    // DATETIME, where the server granted neither BIGDATETIME nor DATE: 1753-01-01 .. 9999-12-31.
    const uint16_t year = dataType == TDataType::dtSQLTimeStamp ? VarToSQLTimeStamp(value).Year
                                                                 : DateTimeToSQLTimeStamp(value.AsDateTime()).Year;
    return year >= 1753;
}

size_t TStatementEngine::ParamCount() const {
    TCRRecordSet* home = HomeRecordSet();
    return (home != nullptr ? home->GetCommand().Params().Count() : 0) + (FHasReturnValue ? 1 : 0);
}

TStatementEngine::TSetValues TStatementEngine::TransferParams(size_t set) {
    TCRCommand& command = FRecordSet->GetCommand();
    const size_t count = ParamCount();
    for (size_t i = 0; i < count; ++i) {
        const TParamBinding binding = i < FParams.size() ? FParams[i] : TParamBinding();
        if (!binding.Bound) {
            FStatement.PostError(TSQLState::ss07002);
            return TSetValues::svUnbound;
        }
        if (FHasReturnValue && i == 0) {
            continue;  // the return status comes back from the call; nothing is sent for it
        }
        TParamDesc* param = command.Params().GetItem(FHasReturnValue ? i - 1 : i);
        TVariant value = TVariant::Null();
        TDataType dataType = TDataType::dtUnknown;
        if (binding.IOType == SQL_PARAM_OUTPUT || binding.IOType == SQL_PARAM_OUTPUT_STREAM) {
            const auto internal = GetDataTypeForSQLType(binding.SqlType);
            dataType = internal ? internal->DataType : TDataType::dtString;
        } else if (!ReadParamValue(binding, set, i, value, dataType)) {
            return TSetValues::svRefused;
        }
        param->SetParamType(binding.IOType == SQL_PARAM_OUTPUT || binding.IOType == SQL_PARAM_OUTPUT_STREAM
                                ? TParamDirection::pdOutput
                            : IsOutput(binding.IOType) ? TParamDirection::pdInputOutput
                                                       : TParamDirection::pdInput);
        param->SetDataType(dataType);
        DeclareNumeric(*param, binding, dataType);
        param->SetValue(value);
    }
    return TSetValues::svTaken;
}

void TStatementEngine::ReturnOutputParams(size_t set) {
    TCRCommand& command = FRecordSet->GetCommand();
    const size_t count = std::min(ParamCount(), FParams.size());
    for (size_t i = 0; i < count; ++i) {
        const TParamBinding binding = FParams[i];
        if (!binding.Bound || binding.IOType == SQL_PARAM_INPUT || IsStream(binding.IOType)) {
            continue;  // a streamed value is read with SQLGetData after SQLParamData names it
        }
        if (binding.Data == nullptr && binding.Indicator == nullptr && binding.OctetLength == nullptr) {
            continue;  // the application takes nothing of it
        }
        TVariant value;
        TDataType dataType = TDataType::dtInt32;
        uint16_t subType = 0;
        int16_t scale = 0;
        if (FHasReturnValue && i == 0) {
            auto* tds = dynamic_cast<TTDS5Command*>(&command);
            value = FKeptReturnStatus ? TVariant(*FKeptReturnStatus)
                    : tds != nullptr  ? TVariant(tds->ReturnStatus())
                                      : TVariant::Null();
        } else {
            const TParamDesc* param = command.Params().GetItem(FHasReturnValue ? i - 1 : i);
            value = param->GetValue();
            dataType = param->GetDataType();
            subType = param->GetSubDataType();
            scale = static_cast<int16_t>(param->GetScale());
        }
        const TParamAddress address = ParamAddress(binding, set);
        TTargetValue target;
        TSQLState state = TSQLState::ssSuccess;
        try {
            state = ToTarget(value, dataType, subType, scale, binding.CType, target);
        } catch (const Exception&) {
            state = TSQLState::ss22018;
        }
        if (binding.CType == SQL_C_NUMERIC && state < TSQLState::ss02000 && !target.IsNull) {
            // The numeric at the precision and scale the application set on the APD, as a
            // bound column takes those of the ARD.
            const TODBCDescriptors& apd = *FStatement.APD();
            const TODBCBaseDescriptor& record = apd.GetRecord(static_cast<int16_t>(i + 1));
            state = std::max(state, RescaleNumeric(target.Fixed, record.GetPrecision(), record.GetScale()));
        }
        if (state < TSQLState::ss02000) {
            size_t taken = 0;
            state = std::max(state, WriteTarget(target, binding.CType, address.Data, binding.BufferLength,
                                                address.OctetLength, address.Indicator, 0, taken));
            // An indicator of its own says only that the value is not null.
            if (!target.IsNull && address.Indicator != nullptr && address.Indicator != address.OctetLength) {
                StoreLen(address.Indicator, 0);
            }
        }
        if (state != TSQLState::ssSuccess) {
            FStatement.AddError(static_cast<int64_t>(set + 1), static_cast<int32_t>(i + 1), state, {});
        }
    }
}

void TStatementEngine::RunOnce() {
    // From the request on, the answer is this record set's: another statement of the
    // connection that needs the connection reads its rest into the store, and must not find
    // the store half made (its fields described, its layout computed) while the open runs.
    // The connection's lock keeps it out. The fetch lock is let go: the open may read a third
    // statement's pending rows into that one's store, under that one's fetch lock.
    TCRRecordSet::TStoreLock store = FRecordSet->LockStore();
    if (store.Fetch.owns_lock()) {
        store.Fetch.unlock();
    }
    if (FRecordSet->Active()) {
        FRecordSet->Close();
    }
    DiscardFurtherResults();
    // A static cursor keeps every row of its result; forward-only reuses one block.
    FScrollable = FCursorType != SQL_CURSOR_FORWARD_ONLY;
    FRecordSet->SetProp(propUniDirectional, !FScrollable);
    // A forward-only result may go direct once its first block (read by the open) is delivered.
    FDirectAllowed =
        !FScrollable && FSingleParamSet && FUseBookmarks == SQL_UB_OFF && FRecordSet->SupportsDirectFetch();
    FFetchPath = TFetchPath::fpUndecided;
    FDirectPlan.Invalidate();
    FRecordSet->DirectFetch = false;
    FRecordSet->SetProp(propFetchRows, TCRRecordSet::DefaultFetchRows);
    FRowItems.clear();
    FRowsetStart = 0;
    FAfterEnd = false;
    FStoreMoved = false;
    FDescribed = false;
    FSmartFetch.reset();
    FKeysetGenerator.reset();
    if (FCursorType != SQL_CURSOR_KEYSET_DRIVEN && FCursorType != SQL_CURSOR_DYNAMIC) {
        FRecordSet->Open();
    } else if (!OpenKeyset()) {
        // Not one row per row of a table with a key (DISTINCT, grouping, no key, a parameter
        // array): the query runs as a static cursor.
        FCursorType = SQL_CURSOR_STATIC;
        FStatement.PostError(TSQLState::ss01S02);
        FRecordSet->Open();
    }
    FPlan.Invalidate();
    RefuseWideResult();
    FHasResult = FRecordSet->FieldDescs().Count() > 0;
    ForgetResultColumns();
    FStatement.SetRowsAffected(FHasResult ? -1 : OpenedResultCount());
}

void TStatementEngine::Execute() {
    ReturnHomeRecordSet();
    if (!FQueuedSets.empty() || !FKept.empty()) {
        // The previous execution's sets still to run run now, as a close runs them; a failure
        // of one fails this execution.
        const TState state = FStatement.State();
        ResetCursor(TSetsLeft::slRun);
        FStatement.SetState(state);
    }
    if (FStatement.State() == TState::ssExecuted) {
        FStatement.SetState(TState::ssPrepared);
    }
    FRowLoaded = false;
    FEndReached = false;
    FFetchError = nullptr;
    FRowNumber = 0;
    FGetDataColumn = 0;
    FHasResult = false;
    FRowItems.clear();
    FRowsetStart = 0;
    FAfterEnd = false;
    if (!FQueuedSets.empty()) {
        FQueuedSets.clear();
    }
    if (!FKept.empty()) {
        FKept.clear();
    }
    FLiveCurrent = true;
    FQueueHeld = false;
    FLiveRead = false;
    FOpenSet = 0;
    FSetsProcessed = 0;
    FStatement.SetRowsAffected(-1);
    FStatement.SetSetsFailedInPart(false);
    EnsureRecordSet();
    ApplyQueryTimeout(FRecordSet->GetCommand());
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    const size_t sets = ParamCount() > 0 ? static_cast<size_t>(std::max<uint64_t>(apd.ArraySize, 1)) : 1;
    FSingleParamSet = sets == 1;
    SQLUSMALLINT* statuses = ipd.ArrayStatusPtr;
    const SQLUSMALLINT* operations = apd.ArrayStatusPtr;
    if (!FExchangeComplete && StartDataExchange(sets)) {
        return;  // SQL_NEED_DATA: the values come through SQLParamData and SQLPutData
    }
    FExchangeComplete = false;
    if (FFromPrepare && !FRecordSet->Prepared() &&
        FStatement.Connection().PrepareOnExecute(FIsQuery, FIsDML, sets)) {
        // The server learns the parameters' types with the statement; a parameter that cannot
        // be read leaves the statement unprepared, and the run below reports it.
        const TSQLState before = FStatement.HighestState();
        TransferParams(0);
        if (FStatement.HighestState() == before) {
            FRecordSet->Prepare();
        } else {
            FStatement.ClearErrors();
        }
    }
    if (ipd.RowsProcessedPtr != nullptr) {
        *ipd.RowsProcessedPtr = 0;
    }
    FStreams.clear();
    FStreamIndex = -1;
    if (sets > 1 && CanRunAsBatch()) {
        ExecuteBatch(sets);
        return;
    }
    if (sets > 1) {
        for (size_t i = 0; i < FParams.size(); ++i) {
            const TParamBinding binding = FParams[i];
            if (binding.Bound && IsStream(binding.IOType)) {
                FStatement.PostError(TSQLState::ssHYC00, "Streamed output parameters with parameter arrays");
                return;
            }
        }
    }
    int64_t total = -1;
    TSetTally tally;
    bool unbound = false;
    bool runAhead = false;
    FErrorEndsAtExecution = FStatement.Connection().TransactionEndsWithError();
    for (size_t set = 0; set < sets; ++set) {
        if (unbound || (operations != nullptr && sets > 1 && operations[set] == SQL_PARAM_IGNORE)) {
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_UNUSED;
            }
            continue;
        }
        // A set whose values, run or output posted records is SQL_PARAM_SUCCESS_WITH_INFO.
        const size_t records = FStatement.ErrorCount();
        const TSetValues taken = TransferParams(set);
        if (taken != TSetValues::svTaken) {
            // A value this set's declared type cannot take fails this set alone (its record
            // names the set); the sets after it still run.
            unbound = taken == TSetValues::svUnbound;
            ++tally.Processed;
            ++tally.Refused;
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_ERROR;
            }
            continue;
        }
        FStatement.SetState(TState::ssBoundParams);
        try {
            // With autocommit off the statement runs inside the connection's transaction.
            FStatement.Connection().EnsureTransaction(SessionGate());
            RunOnce();
        } catch (...) {
            ++tally.Processed;
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_ERROR;
            }
            if (ipd.RowsProcessedPtr != nullptr) {
                *ipd.RowsProcessedPtr = tally.Processed;
            }
            FStatement.SetState(TState::ssExecuted);
            if (sets > 1) {
                for (size_t rest = set + 1; rest < sets && statuses != nullptr; ++rest) {
                    statuses[rest] = SQL_PARAM_UNUSED;
                }
            }
            if (CancelRequested()) {
                // The attention may have ended the answer mid-way: what is left of it is read
                // away now, not by whichever statement of the connection runs next.
                DiscardFurtherResults();
                FStatement.PostError(TSQLState::ssHY008);
                return;
            }
            throw;
        }
        ++tally.Processed;
        ++tally.Ran;
        FOpenSet = set;
        ReturnOutputParams(set);
        if (statuses != nullptr) {
            statuses[set] = SuccessStatus(records);
        }
        if (FStatement.RowsAffected() >= 0) {
            total = std::max<int64_t>(total, 0) + FStatement.RowsAffected();
        }
        if (set + 1 < sets && ServerResults() != nullptr &&
            (FHasResult || FRecordSet->Active() || ServerResults()->Command().HasFurtherResults())) {
            // A statement with results: each set's results follow through SQLMoreResults, in
            // set order, as the sets of one batch would.
            FOpenSet = set;
            if (!QueueParamSets(set + 1, sets, tally)) {
                FQueuedSets.clear();
                ResetCursor();
                FHasResult = false;
                unbound = true;
            }
            // Sets whose answers carry no rows run now, one after another; the first with
            // rows stays for SQLMoreResults, and the sets after it run when it is read past
            // or the application ends the results another way.
            runAhead = !unbound && !FHasResult;
            break;
        }
    }
    FSetsProcessed = tally.Processed;
    if (ipd.RowsProcessedPtr != nullptr) {
        *ipd.RowsProcessedPtr = tally.Processed;
    }
    if (runAhead) {
        // This call hands out the first set's first result; what the run reads is kept.
        const int64_t count = FStatement.RowsAffected();
        RunSetsAhead();
        FHasResult = false;
        FLiveCurrent = false;
        FStatement.SetRowsAffected(count);
    }
    if (unbound || (tally.Ran == 0 && tally.Refused > 0)) {
        FStatement.SetState(FStatement.State() == TState::ssBoundParams ? TState::ssExecuted : TState::ssPrepared);
        return;
    }
    EndParamSets(tally);
    if (!FHasResult) {
        FStatement.SetRowsAffected(total);
    }
    FStatement.SetState(FHasResult ? TState::ssFetching : TState::ssExecuted);
    if (FHasResult) {
        TakeRowBuffer();
        FRecordSet->SetToBegin();
        // The open read the first block: a forward cursor's first fetch looks there first.
        FRowsStagedAhead = !FScrollable;
    }
    // Streamed output values wait for SQLParamData and SQLGetData.
    for (size_t i = 0; i < ParamCount() && i < FParams.size(); ++i) {
        const TParamBinding binding = FParams[i];
        if (binding.Bound && IsStream(binding.IOType)) {
            FStreams.push_back(i);
        }
    }
    if (!FStreams.empty()) {
        FStateAfterStreams = FStatement.State();
        FStatement.SetState(TState::ssParamDataAvailable);
    }
}

bool TStatementEngine::QueueParamSets(size_t first, size_t sets, TSetTally& tally) {
    TODBCDescriptors& ipd = *FStatement.IPD();
    SQLUSMALLINT* statuses = ipd.ArrayStatusPtr;
    const SQLUSMALLINT* operations = FStatement.APD()->ArrayStatusPtr;
    // The later sets' values are read through the command's parameters, which hold the open
    // set's values and, once its answer is read, its outputs (SQLMoreResults hands them out at
    // the end of its results): they get them back when the later sets are queued.
    const TQueuedSet open = CaptureParams(FOpenSet);
    for (size_t set = first; set < sets; ++set) {
        if (operations != nullptr && operations[set] == SQL_PARAM_IGNORE) {
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_UNUSED;
            }
            continue;
        }
        const size_t records = FStatement.ErrorCount();
        const TSetValues taken = TransferParams(set);
        if (taken == TSetValues::svUnbound) {
            ++tally.Processed;
            for (size_t rest = set; rest < sets && statuses != nullptr; ++rest) {
                statuses[rest] = rest == set ? SQL_PARAM_ERROR : SQL_PARAM_UNUSED;
            }
            RestoreParams(open);
            return false;
        }
        if (taken == TSetValues::svRefused) {
            ++tally.Processed;
            ++tally.Refused;
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_ERROR;
            }
            continue;
        }
        ++tally.Ran;
        FQueuedSets.push_back(CaptureParams(set));
        FQueuedSets.back().ValuesWarned = FStatement.ErrorCount() > records;
        // Not run yet: unused and uncounted until SQLMoreResults runs it (NoteQueuedSetRan).
        if (statuses != nullptr) {
            statuses[set] = SQL_PARAM_UNUSED;
        }
    }
    RestoreParams(open);
    return true;
}

TStatementEngine::TQueuedSet TStatementEngine::CaptureParams(size_t set) const {
    return CaptureParams(set, HomeRecordSet()->GetCommand());
}

void TStatementEngine::RestoreParams(const TQueuedSet& captured) {
    RestoreParams(captured, HomeRecordSet()->GetCommand());
}

TStatementEngine::TQueuedSet TStatementEngine::CaptureParams(size_t set, TCRCommand& command) {
    TQueuedSet captured;
    captured.Set = set;
    captured.Values.reserve(command.Params().Count());
    for (size_t i = 0; i < command.Params().Count(); ++i) {
        const TParamDesc& param = *command.Params().GetItem(i);
        captured.Values.push_back(
            {param.GetParamType(), param.GetDataType(), param.GetSize(), param.GetScale(), param.GetValue()});
    }
    return captured;
}

void TStatementEngine::RestoreParams(const TQueuedSet& captured, TCRCommand& command) {
    for (size_t i = 0; i < captured.Values.size() && i < command.Params().Count(); ++i) {
        TParamDesc& param = *command.Params().GetItem(i);
        const TQueuedValue& value = captured.Values[i];
        param.SetParamType(value.Direction);
        param.SetDataType(value.DataType);
        param.SetSize(value.Size);
        param.SetScale(value.Scale);
        param.SetValue(value.Value);
    }
}

void TStatementEngine::RunSetsAhead() {
    TTDS5RecordSet* results = ServerResults();
    auto* tds = results != nullptr ? &results->Command() : nullptr;
    // Messages read from here on belong to the result they come with, handed out later.
    std::vector<TODBCError> messages;
    const TMessageSinkScope sink(&messages);
    const auto keep = [&](TKeptResult::TKind kind) -> TKeptResult& {
        TKeptResult& kept = FKept.emplace_back();
        kept.Kind = kind;
        kept.Set = FOpenSet;
        kept.Messages = std::exchange(messages, {});
        return kept;
    };
    bool live = results != nullptr;
    for (;;) {
        if (live) {
            bool opened = false;
            try {
                opened = results->OpenNextResult();
            } catch (...) {
                NoteSetAheadFailed(true, messages);
                return;
            }
            if (opened && FRecordSet->FieldDescs().Count() > 0) {
                keep(TKeptResult::TKind::krLive).Opened = true;
                return;
            }
            if (opened) {
                keep(TKeptResult::TKind::krCount).Count = OpenedResultCount();
                continue;
            }
            TKeptResult& end = keep(TKeptResult::TKind::krSetEnd);
            end.Outputs = CaptureParams(FOpenSet);
            end.ReturnStatus = tds != nullptr ? tds->ReturnStatus() : 0;
            live = false;
        }
        if (FQueuedSets.empty()) {
            return;
        }
        if (CancelRequested()) {
            // Cancelled between two sets: the sets not run yet never run.
            FQueuedSets.clear();
            FStatement.PostError(TSQLState::ssHY008);
            return;
        }
        TQueuedSet queued = std::move(FQueuedSets.front());
        FQueuedSets.pop_front();
        FOpenSet = queued.Set;
        RestoreParams(queued);
        try {
            FStatement.Connection().EnsureTransaction(SessionGate());
            RunOnce();
        } catch (...) {
            NoteSetAheadFailed(false, messages);
            return;
        }
        NoteQueuedSetRan(queued.Set, queued.ValuesWarned || !messages.empty() ? SQL_PARAM_SUCCESS_WITH_INFO
                                                                               : SQL_PARAM_SUCCESS);
        if (FHasResult) {
            keep(TKeptResult::TKind::krLive).Opened = true;
            return;
        }
        keep(TKeptResult::TKind::krCount).Count = OpenedResultCount();
        live = results != nullptr;
    }
}

void TStatementEngine::NoteSetAheadFailed(bool counted, std::vector<TODBCError>& messages) {
    if (!counted) {
        NoteQueuedSetRan(FOpenSet, SQL_PARAM_ERROR);  // failed, or cut short by a cancel
    }
    if (CancelRequested()) {
        // The attention may have ended the answer mid-way: what is left of it is read away now,
        // and the sets not run yet never run.
        DiscardFurtherResults();
        FQueuedSets.clear();
        FStatement.PostError(TSQLState::ssHY008);
        return;
    }
    if (counted) {
        MarkSet(FOpenSet, SQL_PARAM_ERROR);
    }
    // The failed set's messages and error go with the call that ran it; the rest of its answer
    // and the sets after it wait for SQLMoreResults.
    for (TODBCError& message : messages) {
        FStatement.PostServerError(message.State, std::move(message.Message), message.NativeError);
    }
    messages.clear();
    PostCurrentException(FStatement, DefaultErrorMapping);
    TKeptResult& rest = FKept.emplace_back();
    rest.Kind = TKeptResult::TKind::krLive;
    rest.Set = FOpenSet;
    HoldQueuedSets();
}

void TStatementEngine::HoldQueuedSets() noexcept {
    if (FStatement.Connection().TransactionEndsWithError() != FErrorEndsAtExecution) {
        FQueuedSets.clear();
    }
    FQueueHeld = !FQueuedSets.empty();
}

void TStatementEngine::ReadAnswerThrough() {
    TTDS5RecordSet* results = ServerResults();
    if (results == nullptr) {
        return;
    }
    if (results->Active() || results->Command().HasFurtherResults()) {
        while (results->OpenNextResult()) {
        }
    }
}

std::exception_ptr TStatementEngine::FinishParamSets(bool report) noexcept {
    if (FQueueHeld) {
        FQueuedSets.clear();  // after a failed set only SQLMoreResults runs the sets after it
    }
    if (!FKept.empty()) {
        FKept.clear();  // their output values are no one's any more
    }
    if (FQueuedSets.empty()) {
        return nullptr;
    }
    const auto note = [&](size_t set, SQLUSMALLINT status) {
        if (report) {
            NoteQueuedSetRan(set, status);
        }
    };
    // The answers are dropped, their messages with them.
    std::vector<TODBCError> dropped;
    const TMessageSinkScope sink(&dropped);
    std::exception_ptr failure;
    // The rest of set's answer; its failure fails the set, which counted already.
    const auto readThrough = [&](size_t set) {
        try {
            ReadAnswerThrough();
        } catch (...) {
            failure = std::current_exception();
            if (report && !CancelRequested()) {
                MarkSet(set, SQL_PARAM_ERROR);
            }
        }
    };
    readThrough(FOpenSet);
    while (!failure && !FQueuedSets.empty() && !CancelRequested()) {
        TQueuedSet queued = std::move(FQueuedSets.front());
        FQueuedSets.pop_front();
        FOpenSet = queued.Set;
        try {
            RestoreParams(queued);
            FStatement.Connection().EnsureTransaction(SessionGate());
            RunOnce();
        } catch (...) {
            failure = std::current_exception();
            note(queued.Set, SQL_PARAM_ERROR);  // failed, or cut short by a cancel
            break;
        }
        note(queued.Set, queued.ValuesWarned || !dropped.empty() ? SQL_PARAM_SUCCESS_WITH_INFO : SQL_PARAM_SUCCESS);
        dropped.clear();
        readThrough(queued.Set);
    }
    FQueuedSets.clear();
    if (CancelRequested()) {
        // The sets not run yet never run; what the cancel cut short is read away with the close.
        return std::make_exception_ptr(EODBCStateError(TSQLState::ssHY008, {}));
    }
    return failure;
}

void TStatementEngine::RunSetsBeforeEndTran() {
    // The statement is another thread's, perhaps inside a call on it right now: this run is a
    // busy call on the statement as the application's are (SQLCancel on the statement reaches
    // it). The pin waits for a call of the thread the statement is parked with (which takes no
    // lock), the lock for any other (and keeps a free of the statement waiting until the run is
    // done). A freed statement has no sets left.
    const THandlePin pin(FStatement.Handle(), THandleKind::hkStatement, true);
    if (pin.Get() == nullptr) {
        return;
    }
    const TBusyCall call = HoldForCall(false);
    TTDS5RecordSet* results = ServerResults();
    if (FQueuedSets.empty() || FQueueHeld || results == nullptr) {
        return;
    }
    TCRConnection* core = FStatement.CoreConnection();
    if (core == nullptr) {
        throw Exception("The statement has no server connection");
    }
    // The whole run holds the connection's lock (after the statement's, as any busy call takes
    // them): no other statement's request comes between the open answer's rest and the sets,
    // and none reads their answers into their stores meanwhile. A cancel takes neither lock.
    std::unique_lock<std::recursive_mutex> connection;
    if (TTDSProtocol* protocol = results->Command().Context().Protocol()) {
        connection = std::unique_lock(protocol->Lock());
    }
    std::vector<TODBCError> messages;
    const TMessageSinkScope sink(&messages);
    try {
        if (CancelRequested()) {
            throw TCancelledSignal();
        }
        if (!FLiveRead) {
            // The rest of the answer the record set holds (it follows every kept result): the
            // rows of its current result into the store, where the application still reads
            // them, as another statement that needs the connection reads them; its further
            // results kept, each result with rows in a record set of its own.
            FLiveRead = true;
            const size_t liveSet = FKept.empty() ? FOpenSet : FKept.back().Set;
            try {
                if (results->Active()) {
                    results->ReadPendingRowsIntoStore(true);
                }
                std::unique_ptr<TCRRecordSet> reader = MakeServerRecordSet(*core);
                ApplyQueryTimeout(reader->GetCommand());
                ServerReader(*reader).Command().TakeAnswer(results->Command());
                KeepAnswer(*core, std::move(reader), false, liveSet, HomeRecordSet()->GetCommand(), messages);
            } catch (...) {
                // A later result of the set failed: it fails its set, and the sets after it
                // wait for SQLMoreResults, as at SQLMoreResults.
                if (!CancelRequested()) {
                    MarkSet(liveSet, SQL_PARAM_ERROR);
                    HoldQueuedSets();
                }
                throw;
            }
        }
        // A transaction the server ended already (a procedure's COMMIT, an error that rolled it
        // back) has nothing for the sets to join: they wait for the application's next call.
        if (!FStatement.Connection().InTransaction()) {
            return;
        }
        // The queued sets, each on a record set of its own: the application's cursor stays open.
        const std::string text = HomeRecordSet()->GetCommand().UserSQL();
        while (!FQueuedSets.empty()) {
            if (CancelRequested()) {
                throw TCancelledSignal();
            }
            TQueuedSet queued = std::move(FQueuedSets.front());
            FQueuedSets.pop_front();
            std::unique_ptr<TCRRecordSet> runner = MakeServerRecordSet(*core);
            TCRCommand& runnerCommand = runner->GetCommand();
            runner->SetSQL(text);
            ApplyQueryTimeout(runnerCommand);
            bool counted = false;
            try {
                RestoreParams(queued, runnerCommand);
                FStatement.Connection().EnsureTransaction();
                ReadAside(runner.get());
                runner->Open();
                NoteQueuedSetRan(queued.Set, queued.ValuesWarned || !messages.empty()
                                                 ? SQL_PARAM_SUCCESS_WITH_INFO
                                                 : SQL_PARAM_SUCCESS);
                counted = true;
                KeepAnswer(*core, std::move(runner), true, queued.Set, runnerCommand, messages);
            } catch (...) {
                ReadAside(nullptr);
                if (runner) {
                    DropAnswer(*runner);  // it failed before a result came
                }
                // The set failed, or a cancel cut it short: the transaction does not end. After a
                // failure the sets after it wait for SQLMoreResults as after any failed set
                // (unless its error ended the transaction).
                if (!counted) {
                    NoteQueuedSetRan(queued.Set, SQL_PARAM_ERROR);
                } else {
                    MarkSet(queued.Set, SQL_PARAM_ERROR);
                }
                if (!CancelRequested()) {
                    HoldQueuedSets();
                }
                throw;
            }
        }
    } catch (...) {
        ReadAside(nullptr);
        if (!CancelRequested()) {
            throw;
        }
        // SQLCancel on the statement stopped the run as it stops an execution: the sets not run
        // yet never run, the cursor closes (what the cancel cut short is left to the
        // connection's conversation, the open answer's rest too when the cancel came before
        // its read), and the transaction does not end.
        FQueuedSets.clear();
        DropAnswer(*results);
        ResetCursorQuietly();
        throw EODBCStateError(TSQLState::ssHY008, {});
    }
}

TStatementEngine::TKeptResult& TStatementEngine::KeepResult(TKeptResult::TKind kind, size_t set,
                                                            std::vector<TODBCError>& messages) {
    TKeptResult& kept = FKept.emplace_back();
    kept.Kind = kind;
    kept.Set = set;
    kept.Messages = std::exchange(messages, {});
    return kept;
}

void TStatementEngine::KeepAnswer(TCRConnection& core, std::unique_ptr<TCRRecordSet> first, bool fromCurrent,
                                  size_t set, TCRCommand& params, std::vector<TODBCError>& messages) {
    std::unique_ptr<TCRRecordSet> reader = std::move(first);
    // SQLCancel reaches the record set reading the answer, and never one that is gone: the
    // last reader is forgotten before it goes (this ends before `reader`).
    struct TReadAside {
        TStatementEngine& Engine;
        ~TReadAside() { Engine.ReadAside(nullptr); }
    } aside{*this};
    ReadAside(reader.get());
    try {
        for (bool open = fromCurrent;; open = false) {
            if (!open && !ServerReader(*reader).OpenNextResult()) {
                break;
            }
            if (reader->FieldDescs().Count() == 0) {
                KeepResult(TKeptResult::TKind::krCount, set, messages).Count =
                    ServerReader(*reader).Command().CurrentResultCount();
                continue;
            }
            // Every row into the store; the record set stays with the result, and a new one
            // reads the answer on.
            ServerReader(*reader).ReadPendingRowsIntoStore(true);
            reader->SetProp(propUniDirectional, !FScrollable);
            std::unique_ptr<TCRRecordSet> next = MakeServerRecordSet(core);
            ApplyQueryTimeout(next->GetCommand());
            ServerReader(*next).Command().TakeAnswer(ServerReader(*reader).Command());
            KeepResult(TKeptResult::TKind::krRows, set, messages).Rows =
                std::exchange(reader, std::move(next));
            ReadAside(reader.get());
        }
        TKeptResult& end = KeepResult(TKeptResult::TKind::krSetEnd, set, messages);
        end.Outputs = CaptureParams(set, params);
        end.ReturnStatus = ServerReader(*reader).Command().ReturnStatus();
    } catch (...) {
        DropAnswer(*reader);
        throw;
    }
}

void TStatementEngine::DropAnswer(TCRRecordSet& reader) noexcept {
    try {
        // After a cancel the server is asked to end the answer (a cancel that came between two
        // reads stopped none of them); after a failure the rest is read as it comes, so that the
        // set's later statements still run. Either way the connection's conversation reads
        // what is still arriving; its errors are no one's any more.
        if (CancelRequested()) {
            ServerReader(reader).Command().AbandonAnswer(true);
        }
        if (reader.Active()) {
            reader.Close();
        } else {
            reader.GetCommand().Close();
        }
    } catch (...) {
        // The failure or cancel that ended the read is what the caller learns.
    }
}

void TStatementEngine::NoteQueuedSetRan(size_t set, SQLUSMALLINT status) {
    MarkSet(set, status);
    TODBCDescriptors& ipd = *FStatement.IPD();
    ++FSetsProcessed;
    if (ipd.RowsProcessedPtr != nullptr) {
        *ipd.RowsProcessedPtr = FSetsProcessed;
    }
}

void TStatementEngine::MarkSet(size_t set, SQLUSMALLINT status) noexcept {
    SQLUSMALLINT* statuses = FStatement.IPD()->ArrayStatusPtr;
    if (statuses != nullptr && set < FStatement.APD()->ArraySize) {
        statuses[set] = status;
    }
}

bool TStatementEngine::CanRunAsBatch() const {
    if (!FIsDML || FHasReturnValue) {
        return false;
    }
    const size_t count = ParamCount();
    if (count == 0 || FParams.size() < count) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const TParamBinding binding = FParams[i];
        if (!binding.Bound || binding.IOType != SQL_PARAM_INPUT) {
            return false;
        }
    }
    return true;
}

void TStatementEngine::ExecuteBatch(size_t sets) {
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    SQLUSMALLINT* statuses = ipd.ArrayStatusPtr;
    const SQLUSMALLINT* operations = apd.ArrayStatusPtr;
    const auto setStatus = [&](size_t set, SQLUSMALLINT status) {
        if (statuses != nullptr) {
            statuses[set] = status;
        }
    };
    const auto setProcessed = [&](size_t processed) {
        if (ipd.RowsProcessedPtr != nullptr) {
            *ipd.RowsProcessedPtr = processed;
        }
    };
    std::vector<size_t> run;
    run.reserve(sets);
    for (size_t set = 0; set < sets; ++set) {
        if (operations != nullptr && operations[set] == SQL_PARAM_IGNORE) {
            setStatus(set, SQL_PARAM_UNUSED);
        } else {
            run.push_back(set);
        }
    }
    // Every set's values are read before anything is sent: a set that cannot be read is
    // SQL_PARAM_ERROR (its record names it) and is left out of the batch; the others go.
    TCRCommand& command = FRecordSet->GetCommand();
    const size_t count = ParamCount();
    std::vector<std::vector<TVariant>> values(count);
    std::vector<TDataType> types(count, TDataType::dtUnknown);
    std::vector<bool> typed(count, false);
    std::vector<TParamBinding> bindings(count);
    for (size_t i = 0; i < count; ++i) {
        bindings[i] = FParams[i];
        values[i].reserve(run.size());
    }
    std::vector<TVariant> setValues(count);
    std::vector<TDataType> setTypes(count);
    TSetTally tally;
    tally.Processed = run.size();
    size_t kept = 0;
    // The status of each set kept, once the batch ran: with a warning on its values,
    // SQL_PARAM_SUCCESS_WITH_INFO.
    std::vector<SQLUSMALLINT> keptStatuses;
    keptStatuses.reserve(run.size());
    for (const size_t set : run) {
        const size_t records = FStatement.ErrorCount();
        bool taken = true;
        for (size_t i = 0; i < count && taken; ++i) {
            setValues[i] = TVariant::Null();
            setTypes[i] = TDataType::dtUnknown;
            taken = ReadParamValue(bindings[i], set, i, setValues[i], setTypes[i]);
        }
        if (!taken) {
            ++tally.Refused;
            setStatus(set, SQL_PARAM_ERROR);
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            // The parameter's type is that of its first value that is not NULL.
            if (types[i] == TDataType::dtUnknown || (!typed[i] && !setValues[i].IsEmptyOrNull())) {
                types[i] = setTypes[i];
                typed[i] = !setValues[i].IsEmptyOrNull();
            }
            values[i].push_back(std::move(setValues[i]));
        }
        run[kept++] = set;
        keptStatuses.push_back(SuccessStatus(records));
    }
    run.resize(kept);
    tally.Ran = kept;
    for (size_t i = 0; i < count; ++i) {
        WidenWholeNumbers(values[i], types[i]);
    }
    if (run.empty()) {
        setProcessed(tally.Processed);
        if (tally.Refused > 0) {
            FStatement.SetState(TState::ssPrepared);
            return;
        }
        FStatement.SetRowsAffected(0);
        FStatement.SetState(TState::ssExecuted);
        return;
    }
    // The parameters go back to single values whatever the batch's outcome.
    struct TSingleValues {
        TCRCommand& Command;
        ~TSingleValues() {
            for (size_t i = 0; i < Command.Params().Count(); ++i) {
                Command.Params().GetItem(i)->SetArraySize(1);
            }
        }
    } single{command};
    for (size_t i = 0; i < count; ++i) {
        TParamDesc* param = command.Params().GetItem(i);
        param->SetParamType(TParamDirection::pdInput);
        param->SetDataType(types[i]);
        DeclareNumeric(*param, bindings[i], types[i]);
        param->SetArrayValue(std::move(values[i]));
    }
    if (FRecordSet->Active()) {
        FRecordSet->Close();
    }
    FStatement.SetState(TState::ssBoundParams);
    try {
        FStatement.Connection().EnsureTransaction(SessionGate());
        command.ExecuteBatch(static_cast<int32_t>(run.size()), 0);
    } catch (...) {
        // The server's error does not name the set that failed, and sets before it may have
        // run: no set of the batch claims success.
        for (size_t set : run) {
            setStatus(set, SQL_PARAM_DIAG_UNAVAILABLE);
        }
        setProcessed(tally.Processed);
        FStatement.SetState(TState::ssExecuted);
        if (CancelRequested()) {
            DiscardFurtherResults();
            FStatement.PostError(TSQLState::ssHY008);
            return;
        }
        throw;
    }
    for (size_t k = 0; k < run.size(); ++k) {
        setStatus(run[k], keptStatuses[k]);
    }
    setProcessed(tally.Processed);
    TVariant affected;
    command.GetProp(propRowsAffected, affected);
    FStatement.SetRowsAffected(affected.IsEmptyOrNull() ? -1 : affected.AsInt64());
    FStatement.SetState(TState::ssExecuted);
    EndParamSets(tally);
}

SQLUSMALLINT TStatementEngine::SuccessStatus(size_t records) const {
    return FStatement.ErrorCount() > records ? SQL_PARAM_SUCCESS_WITH_INFO : SQL_PARAM_SUCCESS;
}

void TStatementEngine::EndParamSets(const TSetTally& tally) {
    FStatement.SetSetsFailedInPart(tally.Refused > 0 && tally.Ran > 0);
}

bool TStatementEngine::StartDataExchange(size_t sets) {
    FExchange.clear();
    FExchangeIndex = -1;
    FPutAllowed = false;
    const SQLUSMALLINT* operations = FStatement.APD()->ArrayStatusPtr;
    const size_t count = ParamCount();
    for (size_t set = 0; set < sets; ++set) {
        if (operations != nullptr && sets > 1 && operations[set] == SQL_PARAM_IGNORE) {
            continue;
        }
        for (size_t i = 0; i < count && i < FParams.size(); ++i) {
            const TParamBinding binding = FParams[i];
            if (!binding.Bound) {
                continue;
            }
            if (binding.IOType == SQL_PARAM_OUTPUT || binding.IOType == SQL_PARAM_OUTPUT_STREAM) {
                continue;  // nothing of it is sent: its indicator is where the value comes back
            }
            const TParamAddress address = ParamAddress(binding, set);
            if (IsDataAtExec(ValueLength(address.Indicator, address.OctetLength))) {
                FExchange.push_back(TDataAtExec{set, i, false, {}});
            }
        }
    }
    if (FExchange.empty()) {
        return false;
    }
    FStatement.SetState(TState::ssNeedParamData);
    return true;
}

const TStatementEngine::TDataAtExec* TStatementEngine::FindSentValue(size_t set, size_t index) const {
    for (const TDataAtExec& item : FExchange) {
        if (item.Set == set && item.Param == index) {
            return &item;
        }
    }
    return nullptr;
}

void TStatementEngine::EndDataExchange() noexcept {
    FExchange.clear();
    FExchangeIndex = -1;
    FPutAllowed = false;
    FExchangeComplete = false;
    FColumnExchange = false;
}

SQLRETURN TStatementEngine::ParamData(SQLPOINTER* value) {
    if (FStatement.State() == TState::ssParamDataAvailable) {
        // Names the next streamed output value by its token (the bound address).
        ++FStreamIndex;
        FGetDataColumn = 0;
        if (static_cast<size_t>(FStreamIndex) < FStreams.size()) {
            if (value != nullptr) {
                *value = FParams[FStreams[static_cast<size_t>(FStreamIndex)]].Data;
            }
            return SQL_PARAM_DATA_AVAILABLE;
        }
        FStreams.clear();
        FStreamIndex = -1;
        FStatement.SetState(FStateAfterStreams);
        return SQL_SUCCESS;
    }
    const bool columns = FStatement.State() == TState::ssNeedColumnData && FColumnExchange;
    if (FStatement.State() != TState::ssNeedParamData && !columns) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    ++FExchangeIndex;
    if (static_cast<size_t>(FExchangeIndex) < FExchange.size()) {
        // Names the next value: the address the application bound for that set (or row).
        const TDataAtExec& item = FExchange[static_cast<size_t>(FExchangeIndex)];
        if (value != nullptr) {
            *value = columns ? ColumnAddress(FColumns[item.Param], item.Set).Data
                             : ParamAddress(FParams[item.Param], item.Set).Data;
        }
        FPutAllowed = true;
        return SQL_NEED_DATA;
    }
    if (columns) {
        // Every column value has arrived: the rows are written with them.
        FPutAllowed = false;
        FExchangeComplete = true;
        FStatement.SetState(TState::ssFetching);
        const TPendingRows pending = FPendingRows;
        try {
            return ChangeRows(pending.Operation, pending.AllRows, pending.First, pending.Last, pending.ByBookmark);
        } catch (...) {
            EndDataExchange();
            throw;
        }
    }
    // Every value has arrived: the statement runs with them.
    FPutAllowed = false;
    FExchangeComplete = true;
    FStatement.SetState(TState::ssBoundParams);
    const SQLRETURN rc = ExecuteWithReturnCode(FStatement);
    if (FStatement.State() != TState::ssNeedParamData) {
        FExchange.clear();
        FExchangeIndex = -1;
        FExchangeComplete = false;
    }
    return rc;
}

SQLRETURN TStatementEngine::PutData(SQLPOINTER data, SQLLEN length) {
    const bool columns = FStatement.State() == TState::ssNeedColumnData && FColumnExchange;
    if ((FStatement.State() != TState::ssNeedParamData && !columns) || !FPutAllowed || FExchangeIndex < 0 ||
        static_cast<size_t>(FExchangeIndex) >= FExchange.size()) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    TDataAtExec& item = FExchange[static_cast<size_t>(FExchangeIndex)];
    const TParamBinding binding = ExchangeBinding(item);
    const auto fail = [&](TSQLState state) {
        // A value that cannot be taken ends the exchange: nothing runs with a partial value
        // (the cursor of SQLSetPos stays open).
        FStatement.PostError(state);
        EndDataExchange();
        FStatement.SetState(columns ? TState::ssFetching : TState::ssPrepared);
        return SQL_ERROR;
    };
    if (length == SQL_NULL_DATA) {
        item.IsNull = true;
        item.Bytes.clear();
        return SQL_SUCCESS;
    }
    if (length == SQL_DEFAULT_PARAM) {
        return fail(TSQLState::ss07S01);
    }
    if (data == nullptr && length != 0) {
        return fail(TSQLState::ssHY009);
    }
    const int16_t cType = binding.CType;
    const int32_t fixed = GetCTypeOctetLength(cType);
    if (fixed > 0) {
        // A fixed-size value comes in one piece.
        item.Bytes.assign(static_cast<const char*>(data), static_cast<size_t>(fixed));
        FPutAllowed = false;
        return SQL_SUCCESS;
    }
    size_t bytes = 0;
    if (length == SQL_NTS) {
        if (cType == SQL_C_WCHAR) {
            const char16_t* text = static_cast<const char16_t*>(data);
            while (text[bytes / 2] != 0) {
                bytes += 2;
            }
        } else if (cType == SQL_C_CHAR) {
            bytes = std::strlen(static_cast<const char*>(data));
        } else {
            return fail(TSQLState::ssHY090);
        }
    } else if (length < 0) {
        return fail(TSQLState::ssHY090);
    } else {
        bytes = static_cast<size_t>(length);
    }
    item.IsNull = false;
    item.Bytes.append(static_cast<const char*>(data), bytes);
    if (IsSizedType(binding.SqlType) && binding.ColumnSize > 0 &&
        SentLength(item.Bytes, cType, binding.SqlType) > binding.ColumnSize) {
        return fail(TSQLState::ss22001);  // more than the declared column size
    }
    return SQL_SUCCESS;
}

// ---- parameters ----

void TStatementEngine::BindParameter(SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType,
                                     SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT decimalDigits,
                                     SQLPOINTER data, SQLLEN bufferLength, SQLLEN* indicator) {
    if (number == 0) {
        FStatement.PostError(TSQLState::ss07009);
        return;
    }
    if (ioType != SQL_PARAM_INPUT && ioType != SQL_PARAM_OUTPUT && ioType != SQL_PARAM_INPUT_OUTPUT &&
        !IsStream(ioType)) {
        FStatement.PostError(TSQLState::ssHY105);
        return;
    }
    if (cType != SQL_C_DEFAULT && !GetDataTypeForCType(cType)) {
        FStatement.PostError(TSQLState::ssHY003);
        return;
    }
    if (!GetDataTypeForSQLType(sqlType)) {
        FStatement.PostError(TSQLState::ssHY004);
        return;
    }
    if (bufferLength < 0) {
        FStatement.PostError(TSQLState::ssHY090);
        return;
    }
    // Column sizes and digits are kept whole; values beyond what a type can describe are
    // refused rather than cut down to a smaller field. 0xFFFFFFFF, the common "unbounded"
    // size, is taken: the value then goes in its type's long form.
    const bool exact = sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL;
    if ((exact && (columnSize < 1 || columnSize > 38 || decimalDigits < 0 ||
                   static_cast<SQLULEN>(decimalDigits) > columnSize)) ||
        columnSize > static_cast<SQLULEN>(std::numeric_limits<uint32_t>::max()) || decimalDigits < 0) {
        FStatement.PostError(TSQLState::ssHY104);
        return;
    }
    if (number > static_cast<SQLUSMALLINT>(std::numeric_limits<int16_t>::max())) {
        FStatement.PostError(TSQLState::ss07009);  // beyond what a descriptor counts
        return;
    }
    // The binding lives in the APD record (the application's side) and the IPD record (the
    // server's side) of the parameter; both descriptors grow to it, keeping their records.
    const auto record = static_cast<int16_t>(number);
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    if (apd.GetCount() < record) {
        apd.SetCount(record);
    }
    if (ipd.GetCount() < record) {
        ipd.SetCount(record);
    }
    auto& p = static_cast<TIPDesc&>(ipd.GetRecord(record));
    p.SetParameterType(ioType);
    p.SetConciseType(sqlType);
    if (IsExactOrApproximate(sqlType)) {
        p.SetPrecision(static_cast<int16_t>(columnSize));
        p.SetScale(static_cast<int16_t>(decimalDigits & 63));
    } else if (IsWholeNumber(sqlType)) {
        p.SetPrecision(static_cast<int16_t>(columnSize));
    } else if (sqlType == SQL_CHAR || sqlType == SQL_VARCHAR) {
        p.SetLengths(static_cast<int64_t>(columnSize), bufferLength);
    } else {
        p.SetLength(static_cast<int64_t>(columnSize));
        if (HasSecondsPart(sqlType)) {
            p.SetPrecision(decimalDigits);
        }
    }
    auto& a = static_cast<TAppDesc&>(apd.GetRecord(record));
    a.SetConciseType(cType);
    a.SetOctetLength(bufferLength);
    if (!a.IsConsistent(data)) {
        FStatement.PostError(TSQLState::ssHY021);
        return;
    }
    a.SetIndicatorPtr(indicator);
    a.SetOctetLengthPtr(indicator);
}

void TStatementEngine::NumParams(SQLSMALLINT* count) {
    if (FStatement.State() == TState::ssInactive) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    if (count != nullptr) {
        *count = static_cast<SQLSMALLINT>(ParamCount());
    }
}

void TStatementEngine::DescribeParam(SQLUSMALLINT number, SQLSMALLINT* sqlType, SQLULEN* size,
                                     SQLSMALLINT* digits, SQLSMALLINT* nullable) {
    const TState state = FStatement.State();
    if (state == TState::ssInactive || state == TState::ssNeedParamData || state == TState::ssParamDataAvailable ||
        state == TState::ssNeedColumnData) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    const size_t count = ParamCount();
    if (number == 0 || number > count) {
        FStatement.PostError(TSQLState::ss07009);
        return;
    }
    // A bound parameter is what its IPD record says. The IPD keeps its records when the
    // parameters are unbound (SQL_RESET_PARAMS): what they say then belongs to an earlier
    // binding, perhaps of another statement text, and is no description of this marker.
    const TODBCDescriptors& ipd = *FStatement.IPD();
    if (number <= static_cast<SQLUSMALLINT>(ipd.GetCount()) && FParams[number - 1u].Bound) {
        const auto& p = static_cast<const TIPDesc&>(ipd.GetRecord(static_cast<int16_t>(number)));
        const int16_t type = p.GetConciseType();
        if (type != SQL_UNKNOWN_TYPE) {
            if (sqlType != nullptr) {
                *sqlType = type;
            }
            if (size != nullptr) {
                *size = IsExactOrApproximate(type) || IsWholeNumber(type)
                            ? static_cast<SQLULEN>(std::max<int16_t>(p.GetPrecision(), 0))
                            : static_cast<SQLULEN>(std::max<int64_t>(p.GetLength(), 0));
            }
            if (digits != nullptr) {
                *digits = HasSecondsPart(type) ? p.GetPrecision() : p.GetScale();
            }
            if (nullable != nullptr) {
                *nullable = p.GetNullable();
            }
            return;
        }
    }
    // The server describes no parameters before they are sent: a text parameter.
    if (sqlType != nullptr) {
        *sqlType = SQL_VARCHAR;
    }
    if (size != nullptr) {
        *size = 255;
    }
    if (digits != nullptr) {
        *digits = 0;
    }
    if (nullable != nullptr) {
        *nullable = SQL_NULLABLE_UNKNOWN;
    }
}

}  // namespace halvik
