#include "odbc/ODBC_Statement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/Encoding.h"
#include "dataaccess/CRCommand.h"
#include "dataaccess/CRConnection.h"
#include "dataaccess/CRProps.h"
#include "dataaccess/CRRecordSet.h"
#include "dataaccess/CRTimeStamp.h"
#include "dataaccess/FieldDesc.h"
#include "dataaccess/ODBCDataTypeMap.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Macros.h"
#include "odbc/ODBC_StringArgs.h"
#include "odbc/ODBC_Types.h"
#include "tds/Tds5Classes.h"

namespace halvik {

namespace {

using TState = TStatementState;

// Thrown inside a fetch or an execution that SQLCancel interrupted; becomes HY008.
struct TCancelledSignal {};

bool IsBefore(TState state, TState limit) {
    return static_cast<uint8_t>(state) < static_cast<uint8_t>(limit);
}

bool IsDateKind(TDataType type) {
    return type == TDataType::dtDate || type == TDataType::dtTime || type == TDataType::dtDateTime ||
           type == TDataType::dtSQLTimeStamp || type == TDataType::dtSQLTimeStampOffset;
}

bool IsByteKind(TDataType type) {
    return type == TDataType::dtBytes || type == TDataType::dtVarBytes || type == TDataType::dtExtVarBytes ||
           type == TDataType::dtBlob || type == TDataType::dtByteArray;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += Digits[b >> 4];
        text += Digits[b & 15];
    }
    return text;
}

// The value as text, the way a character buffer receives it.
std::string TextOf(const TVariant& value, TDataType type) {
    if (IsDateKind(type) || value.VarType() == TVarType::varDate) {
        const TDateTime when = value.AsDateTime();
        if (type == TDataType::dtDate) {
            return FormatDateTime("yyyy-mm-dd", when);
        }
        if (type == TDataType::dtTime) {
            return FormatDateTime("hh:nn:ss", when);
        }
        return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", when);
    }
    if (value.VarType() == TVarType::varBytes) {
        return HexOf(value.AsBytes());
    }
    if (value.VarType() == TVarType::varDecimal) {
        return BcdToStr(value.AsBcd());
    }
    if (value.VarType() == TVarType::varBoolean) {
        return value.AsBoolean() ? "1" : "0";
    }
    return value.AsString();
}

// An exact number's text with as many fraction digits as its column's scale ("12.50").
std::string WithScale(std::string text, int16_t scale) {
    if (scale <= 0 || text.find_first_of("eE") != std::string::npos) {
        return text;
    }
    size_t point = text.find('.');
    if (point == std::string::npos) {
        point = text.size();
        text += '.';
    }
    const size_t digits = text.size() - point - 1;
    if (digits < static_cast<size_t>(scale)) {
        text.append(static_cast<size_t>(scale) - digits, '0');
    }
    return text;
}

std::string ScaledTextOf(const TVariant& value, TDataType type, int16_t scale) {
    std::string text = TextOf(value, type);
    const bool exact = type == TDataType::dtFMTBCD || type == TDataType::dtBCD || type == TDataType::dtODBCNumeric ||
                       type == TDataType::dtODBCDecimal;
    return exact ? WithScale(std::move(text), scale) : text;
}

// A number read from a value: whole part and whether a fraction was dropped.
struct TWholeNumber {
    bool Valid = false;
    bool Negative = false;
    bool Fraction = false;
    bool Overflow = false;
    uint64_t Magnitude = 0;
};

TWholeNumber WholeOf(const TVariant& value) {
    TWholeNumber n;
    switch (value.VarType()) {
        case TVarType::varShortInt:
        case TVarType::varSmallint:
        case TVarType::varInteger:
        case TVarType::varInt64:
        case TVarType::varByte:
        case TVarType::varWord:
        case TVarType::varLongWord:
        case TVarType::varBoolean: {
            const int64_t v = value.AsInt64();
            n.Valid = true;
            n.Negative = v < 0;
            n.Magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            return n;
        }
        case TVarType::varUInt64:
            n.Valid = true;
            n.Magnitude = value.AsUInt64();
            return n;
        case TVarType::varSingle:
        case TVarType::varDouble:
        case TVarType::varCurrency: {
            const double v = value.AsDouble();
            if (!std::isfinite(v)) {
                return n;
            }
            const double whole = std::trunc(v);
            n.Valid = true;
            n.Negative = whole < 0;
            n.Fraction = whole != v;
            const double magnitude = std::fabs(whole);
            if (magnitude >= 18446744073709551616.0) {
                n.Overflow = true;
            } else {
                n.Magnitude = static_cast<uint64_t>(magnitude);
            }
            return n;
        }
        default:
            break;
    }
    // Text and decimals: digits with an optional sign and fraction.
    std::string text = value.VarType() == TVarType::varDecimal ? BcdToStr(value.AsBcd()) : value.AsString();
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        n.Negative = text[i] == '-';
        ++i;
    }
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (n.Magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            n.Overflow = true;
        } else {
            n.Magnitude = n.Magnitude * 10 + digit;
        }
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            digits = true;
            n.Fraction = n.Fraction || text[i] != '0';
        }
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    n.Valid = digits && i == text.size();
    if (n.Magnitude == 0) {
        n.Negative = false;
    }
    return n;
}

template <class T>
TSQLState StoreWhole(const TWholeNumber& n, TTargetValue& out) {
    if (!n.Valid) {
        return TSQLState::ss22018;
    }
    if (n.Overflow) {
        return TSQLState::ss22003;
    }
    T v{};
    if (n.Negative) {
        if constexpr (std::is_unsigned_v<T>) {
            return TSQLState::ss22003;
        } else {
            const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (n.Magnitude > limit) {
                return TSQLState::ss22003;
            }
            v = static_cast<T>(0 - static_cast<int64_t>(n.Magnitude - 1) - 1);
        }
    } else {
        if (n.Magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return TSQLState::ss22003;
        }
        v = static_cast<T>(n.Magnitude);
    }
    std::memcpy(out.Fixed, &v, sizeof(T));
    out.FixedSize = sizeof(T);
    return n.Fraction ? TSQLState::ss01S07 : TSQLState::ssSuccess;
}

// Converts a value of internal type `type` into the form C type cType receives.
TSQLState ToTarget(const TVariant& value, TDataType type, uint16_t subType, int16_t scale, int16_t cType,
                   TTargetValue& out) {
    out = TTargetValue();
    if (value.IsEmptyOrNull()) {
        out.IsNull = true;
        return TSQLState::ssSuccess;
    }
    if (cType == SQL_C_DEFAULT) {
        cType = GetDefaultCType(type, subType);
    }
    switch (cType) {
        case SQL_C_CHAR:
            out.Variable = true;
            out.Bytes = ScaledTextOf(value, type, scale);
            return TSQLState::ssSuccess;
        case SQL_C_WCHAR: {
            out.Variable = true;
            const std::u16string wide = value.VarType() == TVarType::varUString
                                            ? value.AsWideString()
                                            : UTF8Decode(ScaledTextOf(value, type, scale));
            out.Bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
            return TSQLState::ssSuccess;
        }
        case SQL_C_BINARY: {
            out.Variable = true;
            if (value.VarType() == TVarType::varBytes) {
                const std::vector<uint8_t> bytes = value.AsBytes();
                out.Bytes.assign(bytes.begin(), bytes.end());
            } else if (IsDateKind(type) || value.VarType() != TVarType::varString) {
                return TSQLState::ss07006;
            } else {
                out.Bytes = value.AsString();
            }
            return TSQLState::ssSuccess;
        }
        case SQL_C_BIT: {
            const TWholeNumber n = WholeOf(value);
            if (!n.Valid) {
                return TSQLState::ss22018;
            }
            if (n.Negative || n.Magnitude > 1 || n.Overflow) {
                return TSQLState::ss22003;
            }
            out.Fixed[0] = static_cast<uint8_t>(n.Magnitude);
            out.FixedSize = 1;
            return n.Fraction ? TSQLState::ss01S07 : TSQLState::ssSuccess;
        }
        case SQL_C_STINYINT:
        case SQL_C_TINYINT:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<int8_t>(WholeOf(value), out);
        case SQL_C_UTINYINT:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<uint8_t>(WholeOf(value), out);
        case SQL_C_SSHORT:
        case SQL_C_SHORT:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<int16_t>(WholeOf(value), out);
        case SQL_C_USHORT:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<uint16_t>(WholeOf(value), out);
        case SQL_C_SLONG:
        case SQL_C_LONG:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<int32_t>(WholeOf(value), out);
        case SQL_C_ULONG:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<uint32_t>(WholeOf(value), out);
        case SQL_C_SBIGINT:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<int64_t>(WholeOf(value), out);
        case SQL_C_UBIGINT:
            return IsDateKind(type) ? TSQLState::ss07006 : StoreWhole<uint64_t>(WholeOf(value), out);
        case SQL_C_DOUBLE:
        case SQL_C_FLOAT: {
            if (IsDateKind(type) || IsByteKind(type)) {
                return TSQLState::ss07006;
            }
            double v = 0;
            if (value.VarType() == TVarType::varString || value.VarType() == TVarType::varUString) {
                const std::string text = value.AsString();
                char* end = nullptr;
                v = std::strtod(text.c_str(), &end);
                if (end == text.c_str()) {
                    return TSQLState::ss22018;
                }
            } else {
                v = value.AsDouble();
            }
            if (cType == SQL_C_FLOAT) {
                if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
                    return TSQLState::ss22003;
                }
                const float f = static_cast<float>(v);
                std::memcpy(out.Fixed, &f, sizeof f);
                out.FixedSize = sizeof f;
            } else {
                std::memcpy(out.Fixed, &v, sizeof v);
                out.FixedSize = sizeof v;
            }
            return TSQLState::ssSuccess;
        }
        case SQL_C_NUMERIC: {
            if (IsDateKind(type) || IsByteKind(type)) {
                return TSQLState::ss07006;
            }
            TSQLNumericStruct numeric{};
            const TConvertStatus status = TextToNumeric(TextOf(value, type), numeric, 38, scale);
            if (status == csSuccess || status == csFractionTruncated) {
                std::memcpy(out.Fixed, &numeric, sizeof numeric);
                out.FixedSize = sizeof numeric;
                return status == csSuccess ? TSQLState::ssSuccess : TSQLState::ss01S07;
            }
            return status == csValueOutOfRange || status == csValueOverflow ? TSQLState::ss22003
                                                                             : TSQLState::ss22018;
        }
        case SQL_C_TYPE_DATE:
        case SQL_C_DATE:
        case SQL_C_TYPE_TIME:
        case SQL_C_TIME:
        case SQL_C_TYPE_TIMESTAMP:
        case SQL_C_TIMESTAMP: {
            if (!IsDateKind(type) && value.VarType() != TVarType::varDate) {
                return TSQLState::ss07006;
            }
            if ((cType == SQL_C_TYPE_TIMESTAMP || cType == SQL_C_TIMESTAMP) && VarIsSQLTimeStamp(value)) {
                // Copied part by part: the microseconds of a bigdatetime stay.
                const TSQLTimeStamp stamp = VarToSQLTimeStamp(value);
                static_assert(sizeof(SQL_TIMESTAMP_STRUCT) == sizeof(TSQLTimeStamp));
                std::memcpy(out.Fixed, &stamp, sizeof stamp);
                out.FixedSize = sizeof stamp;
                return TSQLState::ssSuccess;
            }
            const TDateTime when = value.AsDateTime();
            const TDateParts date = DecodeDate(when);
            const TTimeParts time = DecodeTime(when);
            if (cType == SQL_C_TYPE_DATE || cType == SQL_C_DATE) {
                SQL_DATE_STRUCT d{static_cast<SQLSMALLINT>(date.Year), static_cast<SQLUSMALLINT>(date.Month),
                                  static_cast<SQLUSMALLINT>(date.Day)};
                std::memcpy(out.Fixed, &d, sizeof d);
                out.FixedSize = sizeof d;
                return time.Hour || time.Minute || time.Second || time.MilliSecond ? TSQLState::ss01S07
                                                                                   : TSQLState::ssSuccess;
            }
            if (cType == SQL_C_TYPE_TIME || cType == SQL_C_TIME) {
                SQL_TIME_STRUCT t{static_cast<SQLUSMALLINT>(time.Hour), static_cast<SQLUSMALLINT>(time.Minute),
                                  static_cast<SQLUSMALLINT>(time.Second)};
                std::memcpy(out.Fixed, &t, sizeof t);
                out.FixedSize = sizeof t;
                return time.MilliSecond ? TSQLState::ss01S07 : TSQLState::ssSuccess;
            }
            SQL_TIMESTAMP_STRUCT ts{static_cast<SQLSMALLINT>(date.Year),
                                    static_cast<SQLUSMALLINT>(date.Month),
                                    static_cast<SQLUSMALLINT>(date.Day),
                                    static_cast<SQLUSMALLINT>(time.Hour),
                                    static_cast<SQLUSMALLINT>(time.Minute),
                                    static_cast<SQLUSMALLINT>(time.Second),
                                    static_cast<SQLUINTEGER>(time.MilliSecond) * 1000000u};
            std::memcpy(out.Fixed, &ts, sizeof ts);
            out.FixedSize = sizeof ts;
            return TSQLState::ssSuccess;
        }
        default:
            return TSQLState::ss07006;
    }
}

// Length and indicator variables of row-wise bound arrays need not be aligned.
SQLLEN LoadLen(const SQLLEN* p) {
    SQLLEN v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void StoreLen(SQLLEN* p, SQLLEN v) {
    std::memcpy(p, &v, sizeof v);
}

// Size of one element of a column-wise bound array of cType.
SQLLEN ElementSize(int16_t cType, SQLLEN bufferLength) {
    const int32_t fixed = GetCTypeOctetLength(cType);
    return fixed > 0 ? fixed : bufferLength;
}

// Writes a converted value into an application buffer from byte offset `offset` of its
// variable form; the length written to strLen is what remains from offset. Returns 01004
// when the buffer took less than what remains.
TSQLState WriteTarget(const TTargetValue& value, int16_t cType, void* target, SQLLEN bufferLength, SQLLEN* strLen,
                      SQLLEN* indicator, size_t offset, size_t& taken) {
    taken = 0;
    if (value.IsNull) {
        if (indicator == nullptr) {
            return TSQLState::ss22002;
        }
        StoreLen(indicator, SQL_NULL_DATA);
        return TSQLState::ssSuccess;
    }
    if (!value.Variable) {
        if (target != nullptr) {
            std::memcpy(target, value.Fixed, static_cast<size_t>(value.FixedSize));
        }
        taken = static_cast<size_t>(value.FixedSize);
        if (strLen != nullptr) {
            StoreLen(strLen, value.FixedSize);
        } else if (indicator != nullptr) {
            StoreLen(indicator, value.FixedSize);
        }
        return TSQLState::ssSuccess;
    }
    const size_t remaining = value.Bytes.size() - std::min(offset, value.Bytes.size());
    if (strLen != nullptr) {
        StoreLen(strLen, static_cast<SQLLEN>(remaining));
    } else if (indicator != nullptr) {
        StoreLen(indicator, static_cast<SQLLEN>(remaining));
    }
    if (target == nullptr) {
        return TSQLState::ssSuccess;
    }
    const size_t terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_BINARY ? 0 : 1;
    const size_t room = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
    if (room < terminator || (room == 0 && remaining > 0)) {
        return remaining > 0 || room < terminator ? TSQLState::ss01004 : TSQLState::ssSuccess;
    }
    size_t copy = std::min(remaining, room - terminator);
    if (cType == SQL_C_WCHAR) {
        copy &= ~static_cast<size_t>(1);
    }
    std::memcpy(target, value.Bytes.data() + (value.Bytes.size() - remaining), copy);
    std::memset(static_cast<uint8_t*>(target) + copy, 0, terminator);
    taken = copy;
    return copy < remaining ? TSQLState::ss01004 : TSQLState::ssSuccess;
}

void WriteULen(SQLPOINTER value, SQLULEN v) {
    if (value != nullptr) {
        *static_cast<SQLULEN*>(value) = v;
    }
}

}  // namespace

// ---- the call mark ----

TStatementEngine::TCallMark::TCallMark(TStatementEngine& engine) noexcept : FEngine(engine) {
    if (FEngine.FCallDepth.fetch_add(1, std::memory_order_acq_rel) == 0) {
        FEngine.FCancelled.store(false, std::memory_order_release);
    }
}

TStatementEngine::TCallMark::~TCallMark() {
    FEngine.FCallDepth.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- construction ----

TStatementEngine::TStatementEngine(TODBCStatement& statement) : FStatement(statement) {}

TStatementEngine::~TStatementEngine() {
    ReleaseRecordSet();
}

void TStatementEngine::ReleaseRecordSet() noexcept {
    FRowBuffer.reset();
    try {
        if (FRecordSet && FRecordSet->Active()) {
            FRecordSet->Close();
        }
    } catch (...) {
        // The record set goes whatever closing it reports.
    }
    std::scoped_lock lock(FCancelLock);
    FRecordSet.reset();
}

void TStatementEngine::OpenLocalResult(std::unique_ptr<TCRRecordSet> recordSet) {
    ResetCursor();
    ReleaseRecordSet();
    {
        std::scoped_lock lock(FCancelLock);
        FRecordSet = std::move(recordSet);
    }
    FLocalResult = true;
    FIsQuery = true;
    FIsDML = false;
    FHasReturnValue = false;
    FRecordSet->Open();
    FHasResult = true;
    FStatement.SetState(TState::ssFetching);
    FRowBuffer = FRecordSet->AllocRecBuf();
    FRecordSet->SetToBegin();
}

int32_t TStatementEngine::OdbcVersion() const {
    return FStatement.Connection().GetOdbcBehavior();
}

void TStatementEngine::EnsureRecordSet() {
    if (FRecordSet && FLocalResult) {
        ReleaseRecordSet();
        FLocalResult = false;
    }
    if (FRecordSet) {
        return;
    }
    TCRConnection* core = FStatement.CoreConnection();
    if (core == nullptr) {
        throw Exception("The statement has no server connection");
    }
    std::unique_ptr<TCRRecordSet> recordSet = core->CreateRecordSet();
    recordSet->SetProp(propFetchAll, false);
    recordSet->SetProp(propUniDirectional, true);
    std::scoped_lock lock(FCancelLock);
    FRecordSet = std::move(recordSet);
}

// ---- states, text, prepare, execute ----

bool TStatementEngine::CheckPrepareState() {
    if (!IsBefore(FStatement.State(), TState::ssFetching)) {
        FStatement.PostError(TSQLState::ss24000);
        return false;
    }
    return true;
}

bool TStatementEngine::CheckExecuteState() {
    switch (FStatement.State()) {
        case TState::ssSqlParsed:
        case TState::ssPrepared:
        case TState::ssBoundParams:
        case TState::ssExecuted:
            return true;
        case TState::ssFetching:
        case TState::ssBoundColumns:
        case TState::ssFetched:
            FStatement.PostError(TSQLState::ss24000);
            return false;
        default:
            FStatement.PostError(TSQLState::ssHY010);
            return false;
    }
}

void TStatementEngine::SetText(std::string text) {
    ResetCursor();
    FStatement.SetState(TState::ssInactive);
    if (text.empty()) {
        FStatement.PostError(TSQLState::ssHY090);
        return;
    }
    EnsureRecordSet();
    if (FRecordSet->Prepared()) {
        FRecordSet->Unprepare();
    }
    // Escapes become server SQL (SQL_ATTR_NOSCAN asks for the text as written); a call escape
    // becomes the one call text the command sends as an RPC.
    const TODBCMacros* macros = FStatement.Connection().GetMacros();
    TEscapeTranslation translation;
    if (macros != nullptr && FNoScan == SQL_NOSCAN_OFF) {
        translation = macros->TranslateStatement(text);
    } else {
        translation.Text = text;
    }
    bool hasReturnValue = translation.Call && translation.Call->HasReturnValue;
    if (!translation.Call) {
        // Unscanned, the command still sends a call escape as an RPC.
        std::string name;
        bool onlyMarkers = false;
        int32_t markers = 0;
        hasReturnValue = TTDS5Command::ParseProcCall(translation.Text, name, hasReturnValue, markers, onlyMarkers) &&
                         hasReturnValue;
    }
    FRecordSet->SetSQL(translation.Text);
    TCRCommand& command = FRecordSet->GetCommand();
    const TParsedSQLType kind = command.DetectSQLType(command.FinalSQL());
    FIsQuery = kind == TParsedSQLType::qtSelect || kind == TParsedSQLType::qtCursor;
    FIsDML = kind >= TParsedSQLType::qtInsert && kind <= TParsedSQLType::qtUpdateReturning;
    FHasReturnValue = hasReturnValue;
    FFromPrepare = false;
    FText = std::move(text);
    FStatement.SetState(TState::ssSqlParsed);
}

void TStatementEngine::Prepare() {
    // The server sees the statement when it first runs (the connection decides whether it is
    // prepared there first): there is nothing to send before.
    if (FStatement.State() != TState::ssSqlParsed) {
        throw Exception("Internal error on prepare not parsed SQL");
    }
    FFromPrepare = true;
    FStatement.SetState(TState::ssPrepared);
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
    if (binding.Indicator != nullptr) {
        address.Indicator = reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(binding.Indicator) + offset +
                                                      static_cast<SQLLEN>(set) *
                                                          (rowWise ? step : static_cast<SQLLEN>(sizeof(SQLLEN))));
    }
    return address;
}

bool TStatementEngine::ReadParamValue(const TParamBinding& binding, size_t set, size_t index, TVariant& value,
                                      TDataType& dataType) {
    const TParamAddress address = ParamAddress(binding, set);
    const uint8_t* data = address.Data;
    const int32_t paramNumber = static_cast<int32_t>(index + 1);
    const int64_t row = static_cast<int64_t>(set + 1);
    SQLLEN length = address.Indicator != nullptr ? LoadLen(address.Indicator) : SQL_NTS;
    const auto refuse = [&](TSQLState state, const char* message) {
        FStatement.AddError(row, paramNumber, state, message);
        return false;
    };
    if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
        // The value the application sent with SQLPutData stands in for the buffer.
        const TDataAtExec* sent = FindSentValue(set, index);
        if (sent == nullptr) {
            return refuse(TSQLState::ssHY010, "Function sequence error");
        }
        if (sent->IsNull) {
            length = SQL_NULL_DATA;
        } else {
            data = reinterpret_cast<const uint8_t*>(sent->Bytes.data());
            length = static_cast<SQLLEN>(sent->Bytes.size());
        }
    }
    if (length == SQL_NULL_DATA) {
        value = TVariant::Null();
        const auto internal = GetDataTypeForSQLType(binding.SqlType);
        dataType = internal ? internal->DataType : TDataType::dtString;
        return true;
    }
    if (length == SQL_DEFAULT_PARAM) {
        return refuse(TSQLState::ss07S01, "Invalid use of default parameter");
    }
    if (length < 0 && length != SQL_NTS) {
        return refuse(TSQLState::ssHY090, "Invalid string or buffer length");
    }
    if (data == nullptr) {
        return refuse(TSQLState::ssHY009, "Invalid use of null pointer");
    }
    int16_t cType = binding.CType;
    if (cType == SQL_C_DEFAULT) {
        const auto internal = GetDataTypeForSQLType(binding.SqlType);
        cType = internal ? GetDefaultCType(internal->DataType, internal->SubDataType) : SQL_C_CHAR;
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
            int16_t v;
            std::memcpy(&v, data, sizeof v);
            value = static_cast<int32_t>(v);
            dataType = TDataType::dtInt32;
            return true;
        }
        case SQL_C_USHORT: {
            uint16_t v;
            std::memcpy(&v, data, sizeof v);
            value = static_cast<int32_t>(v);
            dataType = TDataType::dtInt32;
            return true;
        }
        case SQL_C_SLONG:
        case SQL_C_LONG: {
            int32_t v;
            std::memcpy(&v, data, sizeof v);
            value = v;
            dataType = TDataType::dtInt32;
            return true;
        }
        case SQL_C_ULONG: {
            uint32_t v;
            std::memcpy(&v, data, sizeof v);
            value = static_cast<int64_t>(v);
            dataType = TDataType::dtInt64;
            return true;
        }
        case SQL_C_SBIGINT: {
            int64_t v;
            std::memcpy(&v, data, sizeof v);
            value = v;
            dataType = TDataType::dtInt64;
            return true;
        }
        case SQL_C_UBIGINT: {
            uint64_t v;
            std::memcpy(&v, data, sizeof v);
            value = StrToBcd(std::to_string(v));
            dataType = TDataType::dtFMTBCD;
            return true;
        }
        case SQL_C_DOUBLE: {
            double v;
            std::memcpy(&v, data, sizeof v);
            value = v;
            dataType = TDataType::dtFloat;
            return true;
        }
        case SQL_C_FLOAT: {
            float v;
            std::memcpy(&v, data, sizeof v);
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

size_t TStatementEngine::ParamCount() const {
    return (FRecordSet ? FRecordSet->GetCommand().Params().Count() : 0) + (FHasReturnValue ? 1 : 0);
}

void TStatementEngine::TransferParams(size_t set) {
    TCRCommand& command = FRecordSet->GetCommand();
    const size_t count = ParamCount();
    for (size_t i = 0; i < count; ++i) {
        if (i >= FParams.size() || !FParams[i].Bound) {
            FStatement.PostError(TSQLState::ss07002);
            return;
        }
        const TParamBinding& binding = FParams[i];
        if (FHasReturnValue && i == 0) {
            continue;  // the return status comes back from the call; nothing is sent for it
        }
        TParamDesc* param = command.Params().GetItem(FHasReturnValue ? i - 1 : i);
        TVariant value = TVariant::Null();
        TDataType dataType = TDataType::dtUnknown;
        if (binding.IOType == SQL_PARAM_OUTPUT) {
            const auto internal = GetDataTypeForSQLType(binding.SqlType);
            dataType = internal ? internal->DataType : TDataType::dtString;
        } else if (!ReadParamValue(binding, set, i, value, dataType)) {
            return;
        }
        param->SetParamType(binding.IOType == SQL_PARAM_OUTPUT         ? TParamDirection::pdOutput
                            : binding.IOType == SQL_PARAM_INPUT_OUTPUT ? TParamDirection::pdInputOutput
                                                                       : TParamDirection::pdInput);
        param->SetDataType(dataType);
        param->SetValue(value);
    }
}

void TStatementEngine::ReturnOutputParams(size_t set) {
    TCRCommand& command = FRecordSet->GetCommand();
    const size_t count = std::min(ParamCount(), FParams.size());
    for (size_t i = 0; i < count; ++i) {
        const TParamBinding& binding = FParams[i];
        if (!binding.Bound || binding.IOType == SQL_PARAM_INPUT) {
            continue;
        }
        TVariant value;
        TDataType dataType = TDataType::dtInt32;
        uint16_t subType = 0;
        int16_t scale = 0;
        if (FHasReturnValue && i == 0) {
            auto* tds = dynamic_cast<TTDS5Command*>(&command);
            value = tds != nullptr ? TVariant(tds->ReturnStatus()) : TVariant::Null();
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
        if (state < TSQLState::ss02000) {
            size_t taken = 0;
            state = std::max(state, WriteTarget(target, binding.CType, address.Data, binding.BufferLength, nullptr,
                                                address.Indicator, 0, taken));
        }
        if (state != TSQLState::ssSuccess) {
            FStatement.AddError(static_cast<int64_t>(set + 1), static_cast<int32_t>(i + 1), state, {});
        }
    }
}

void TStatementEngine::RunOnce() {
    if (FRecordSet->Active()) {
        FRecordSet->Close();
    }
    FRecordSet->Open();
    FHasResult = FRecordSet->FieldDescs().Count() > 0;
    TVariant affected;
    FRecordSet->GetCommand().GetProp(propRowsAffected, affected);
    const int64_t rows = affected.IsEmptyOrNull() ? -1 : affected.AsInt64();
    FStatement.SetRowsAffected(FHasResult ? -1 : rows);
}

void TStatementEngine::Execute() {
    if (FStatement.State() == TState::ssExecuted) {
        FStatement.SetState(TState::ssPrepared);
    }
    FRowLoaded = false;
    FEndReached = false;
    FRowNumber = 0;
    FGetDataColumn = 0;
    FHasResult = false;
    FStatement.SetRowsAffected(-1);
    EnsureRecordSet();
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    const size_t sets = ParamCount() > 0 ? static_cast<size_t>(std::max<uint64_t>(apd.ArraySize, 1)) : 1;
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
    int64_t total = -1;
    size_t processed = 0;
    bool failed = false;
    for (size_t set = 0; set < sets; ++set) {
        if (failed || (operations != nullptr && sets > 1 && operations[set] == SQL_PARAM_IGNORE)) {
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_UNUSED;
            }
            continue;
        }
        const TSQLState before = FStatement.HighestState();
        TransferParams(set);
        if (FStatement.HighestState() >= TSQLState::ss07001 && FStatement.HighestState() != before) {
            failed = true;
            ++processed;
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_ERROR;
            }
            continue;
        }
        FStatement.SetState(TState::ssBoundParams);
        try {
            // With autocommit off the statement runs inside the connection's transaction.
            FStatement.Connection().EnsureTransaction();
            RunOnce();
        } catch (...) {
            ++processed;
            if (statuses != nullptr) {
                statuses[set] = SQL_PARAM_ERROR;
            }
            if (ipd.RowsProcessedPtr != nullptr) {
                *ipd.RowsProcessedPtr = processed;
            }
            FStatement.SetState(TState::ssExecuted);
            if (sets > 1) {
                for (size_t rest = set + 1; rest < sets && statuses != nullptr; ++rest) {
                    statuses[rest] = SQL_PARAM_UNUSED;
                }
            }
            if (FCancelled.load(std::memory_order_acquire)) {
                FStatement.PostError(TSQLState::ssHY008);
                return;
            }
            throw;
        }
        ++processed;
        ReturnOutputParams(set);
        if (statuses != nullptr) {
            statuses[set] = SQL_PARAM_SUCCESS;
        }
        if (FStatement.RowsAffected() >= 0) {
            total = std::max<int64_t>(total, 0) + FStatement.RowsAffected();
        }
        if (FHasResult && set + 1 < sets) {
            FRecordSet->Close();
            FHasResult = false;
        }
    }
    if (ipd.RowsProcessedPtr != nullptr) {
        *ipd.RowsProcessedPtr = processed;
    }
    if (failed) {
        FStatement.SetState(FStatement.State() == TState::ssBoundParams ? TState::ssExecuted : TState::ssPrepared);
        return;
    }
    if (!FHasResult) {
        FStatement.SetRowsAffected(total);
    }
    FStatement.SetState(FHasResult ? TState::ssFetching : TState::ssExecuted);
    if (FHasResult) {
        FRowBuffer = FRecordSet->AllocRecBuf();
        FRecordSet->SetToBegin();
    }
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
            if (!FParams[i].Bound) {
                continue;
            }
            const TParamAddress address = ParamAddress(FParams[i], set);
            if (address.Indicator == nullptr) {
                continue;
            }
            const SQLLEN length = LoadLen(address.Indicator);
            if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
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
}

SQLRETURN TStatementEngine::ParamData(SQLPOINTER* value) {
    if (FStatement.State() != TState::ssNeedParamData) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    ++FExchangeIndex;
    if (static_cast<size_t>(FExchangeIndex) < FExchange.size()) {
        // Names the next value: the address the application bound for that set.
        const TDataAtExec& item = FExchange[static_cast<size_t>(FExchangeIndex)];
        if (value != nullptr) {
            *value = ParamAddress(FParams[item.Param], item.Set).Data;
        }
        FPutAllowed = true;
        return SQL_NEED_DATA;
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
    if (FStatement.State() != TState::ssNeedParamData || !FPutAllowed || FExchangeIndex < 0 ||
        static_cast<size_t>(FExchangeIndex) >= FExchange.size()) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    TDataAtExec& item = FExchange[static_cast<size_t>(FExchangeIndex)];
    const TParamBinding& binding = FParams[item.Param];
    const auto fail = [&](TSQLState state) {
        // A value that cannot be taken ends the exchange: nothing runs with a partial value.
        FStatement.PostError(state);
        EndDataExchange();
        FStatement.SetState(TState::ssPrepared);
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
    return SQL_SUCCESS;
}

void TStatementEngine::FailIfCancelled() {
    if (FCancelled.load(std::memory_order_acquire)) {
        throw TCancelledSignal();
    }
}

void TStatementEngine::Cancel() {
    if (FCallDepth.load(std::memory_order_acquire) > 0) {
        // Another thread is inside a call on this statement: only signal it; it cleans up.
        FCancelled.store(true, std::memory_order_release);
        std::scoped_lock lock(FCancelLock);
        if (FRecordSet) {
            FRecordSet->CancelOpen();
            if (auto* command = dynamic_cast<TTDS5Command*>(&FRecordSet->GetCommand())) {
                command->BreakExec();
            }
        }
        return;
    }
    switch (FStatement.State()) {
        case TState::ssNeedParamData:
            EndDataExchange();
            FStatement.SetState(TState::ssPrepared);
            break;
        case TState::ssParamDataAvailable:
            FStatement.SetState(TState::ssExecuted);
            break;
        case TState::ssFetching:
        case TState::ssFetched:
            ResetCursor();
            break;
        default:
            break;
    }
}

void TStatementEngine::ResetCursor() noexcept {
    try {
        if (FRecordSet && FRecordSet->Active()) {
            FRecordSet->Close();
        }
    } catch (...) {
        // Closing reads what is left of the answer; the cursor is closed either way.
    }
    FRowBuffer.reset();
    EndDataExchange();
    FHasResult = false;
    FRowLoaded = false;
    FEndReached = false;
    FRowNumber = 0;
    FGetDataColumn = 0;
    FStatement.SetRowsAffected(-1);
    if (!IsBefore(FStatement.State(), TState::ssSqlParsed)) {
        FStatement.SetState(TState::ssSqlParsed);
    }
}

void TStatementEngine::FreeStmt(SQLUSMALLINT option) {
    switch (option) {
        case SQL_CLOSE:
            ResetCursor();
            break;
        case SQL_UNBIND:
            FColumns.clear();
            break;
        case SQL_RESET_PARAMS:
            FParams.clear();
            break;
        default:
            FStatement.PostError(TSQLState::ssHY092);
            break;
    }
}

void TStatementEngine::CloseCursorChecked() {
    if (IsBefore(FStatement.State(), TState::ssFetching)) {
        FStatement.PostError(TSQLState::ss24000);
        return;
    }
    ResetCursor();
}

// ---- results ----

int16_t TStatementEngine::ColumnCount() const {
    if (!FHasResult || !FRecordSet) {
        return 0;
    }
    return static_cast<int16_t>(FRecordSet->FieldDescs().Count());
}

const TFieldDesc& TStatementEngine::Column(SQLUSMALLINT column) const {
    return *FRecordSet->FieldDescs()[column - 1u];
}

void TStatementEngine::NumResultCols(SQLSMALLINT* count) {
    if (FStatement.State() == TState::ssInactive || FStatement.State() == TState::ssNeedParamData ||
        FStatement.State() == TState::ssNeedColumnData) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    if (count == nullptr) {
        FStatement.PostError(TSQLState::ssHY009);
        return;
    }
    *count = ColumnCount();
}

void TStatementEngine::DescribeCol(SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT bufferLength,
                                   SQLSMALLINT* nameLength, SQLSMALLINT* dataType, SQLULEN* columnSize,
                                   SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) {
    if (FStatement.State() == TState::ssInactive) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    if (column == 0 || column > static_cast<SQLUSMALLINT>(ColumnCount())) {
        FStatement.PostError(TSQLState::ss07009);
        return;
    }
    const TFieldDesc& field = Column(column);
    SQLINTEGER full = 0;
    const TSQLState state = StringArgOut(field.FName, name, bufferLength, full);
    StoreLength(nameLength, full);
    FStatement.AddState(state);
    const int16_t sqlType = GetSQLType(field.DataType(), field.SubDataType(), OdbcVersion());
    if (dataType != nullptr) {
        *dataType = sqlType;
    }
    // Fraction digits of the date-time kinds: bigdatetime and bigtime carry microseconds,
    // datetime milliseconds (its 1/300 s read as three digits), time none.
    const bool micro = field.SubDataType() == 104 || field.SubDataType() == 103;
    const SQLSMALLINT fraction = micro ? static_cast<SQLSMALLINT>(field.FScale > 0 ? field.FScale : 6) : 3;
    if (columnSize != nullptr) {
        SQLULEN size = field.FLength;
        switch (sqlType) {
            case SQL_TYPE_TIMESTAMP:
            case SQL_TIMESTAMP:
                size = 20 + static_cast<SQLULEN>(fraction);
                break;
            case SQL_TYPE_DATE:
            case SQL_DATE:
                size = 10;
                break;
            case SQL_TYPE_TIME:
            case SQL_TIME:
                size = micro ? 9 + static_cast<SQLULEN>(fraction) : 8;
                break;
            case SQL_INTEGER:
                size = 10;
                break;
            case SQL_SMALLINT:
                size = 5;
                break;
            case SQL_TINYINT:
                size = 3;
                break;
            case SQL_BIGINT:
                size = field.DataType() == TDataType::dtUInt64 ? 20 : 19;
                break;
            case SQL_DOUBLE:
            case SQL_FLOAT:
                size = 15;
                break;
            case SQL_REAL:
                size = 7;
                break;
            case SQL_BIT:
                size = 1;
                break;
            case SQL_LONGVARCHAR:
            case SQL_WLONGVARCHAR:
            case SQL_LONGVARBINARY:
                size = 2147483647;
                break;
            default:
                break;
        }
        *columnSize = size;
    }
    if (decimalDigits != nullptr) {
        *decimalDigits = sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL ? static_cast<SQLSMALLINT>(field.FScale)
                         : sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_TIMESTAMP ? fraction
                         : (sqlType == SQL_TYPE_TIME || sqlType == SQL_TIME) && micro ? fraction
                                                                                      : 0;
    }
    if (nullable != nullptr) {
        *nullable = field.FRequired ? SQL_NO_NULLS : SQL_NULLABLE;
    }
}

void TStatementEngine::ColAttribute(SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER charValue,
                                    SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, SQLLEN* numericValue) {
    if (FStatement.State() == TState::ssInactive) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
        if (numericValue != nullptr) {
            *numericValue = ColumnCount();
        }
        return;
    }
    if (column == 0 || column > static_cast<SQLUSMALLINT>(ColumnCount())) {
        FStatement.PostError(TSQLState::ss07009);
        return;
    }
    const TFieldDesc& desc = Column(column);
    SQLSMALLINT sqlType = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    DescribeCol(column, nullptr, 0, nullptr, &sqlType, &size, &digits, &nullable);
    const auto text = [&](const std::string& value) {
        SQLINTEGER full = 0;
        FStatement.AddState(StringArgOut(value, charValue, bufferLength, full));
        StoreLength(stringLength, full);
    };
    const auto number = [&](SQLLEN value) {
        if (numericValue != nullptr) {
            *numericValue = value;
        }
    };
    const bool wide = sqlType == SQL_WCHAR || sqlType == SQL_WVARCHAR || sqlType == SQL_WLONGVARCHAR;
    switch (field) {
        case SQL_DESC_NAME:
        case SQL_DESC_LABEL:
        case SQL_COLUMN_NAME:
        case SQL_DESC_BASE_COLUMN_NAME:
            text(desc.FName);
            break;
        case SQL_DESC_TABLE_NAME:
        case SQL_DESC_BASE_TABLE_NAME:
        case SQL_DESC_SCHEMA_NAME:
        case SQL_DESC_CATALOG_NAME:
        case SQL_DESC_LITERAL_PREFIX:
        case SQL_DESC_LITERAL_SUFFIX:
        case SQL_DESC_LOCAL_TYPE_NAME:
        case SQL_DESC_TYPE_NAME:
            text(std::string());
            break;
        case SQL_DESC_CONCISE_TYPE:
            number(sqlType);
            break;
        case SQL_DESC_TYPE:
            number(SplitConciseType(sqlType).VerboseType);
            break;
        case SQL_DESC_LENGTH:
        case SQL_COLUMN_LENGTH:
        case SQL_DESC_PRECISION:
        case SQL_COLUMN_PRECISION:
            number(static_cast<SQLLEN>(size));
            break;
        case SQL_DESC_OCTET_LENGTH:
            number(static_cast<SQLLEN>(wide ? size * 2 : size));
            break;
        case SQL_DESC_DISPLAY_SIZE:
            number(static_cast<SQLLEN>(sqlType == SQL_BINARY || sqlType == SQL_VARBINARY ? size * 2 : size));
            break;
        case SQL_DESC_SCALE:
        case SQL_COLUMN_SCALE:
            number(digits);
            break;
        case SQL_DESC_NULLABLE:
        case SQL_COLUMN_NULLABLE:
            number(nullable);
            break;
        case SQL_DESC_UNSIGNED: {
            const TDataType t = desc.DataType();
            const bool isSigned = t == TDataType::dtInt8 || t == TDataType::dtInt16 || t == TDataType::dtInt32 ||
                                  t == TDataType::dtInt64 || t == TDataType::dtSingle || t == TDataType::dtFloat ||
                                  t == TDataType::dtCurrency || t == TDataType::dtBCD || t == TDataType::dtFMTBCD;
            number(isSigned ? SQL_FALSE : SQL_TRUE);
            break;
        }
        case SQL_DESC_AUTO_UNIQUE_VALUE:
        case SQL_DESC_CASE_SENSITIVE:
        case SQL_DESC_FIXED_PREC_SCALE:
            number(SQL_FALSE);
            break;
        case SQL_DESC_SEARCHABLE:
            number(SQL_PRED_SEARCHABLE);
            break;
        case SQL_DESC_UNNAMED:
            number(desc.FName.empty() ? SQL_UNNAMED : SQL_NAMED);
            break;
        case SQL_DESC_UPDATABLE:
            number(SQL_ATTR_READWRITE_UNKNOWN);
            break;
        case SQL_DESC_NUM_PREC_RADIX:
            number(sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL || sqlType == SQL_INTEGER ||
                           sqlType == SQL_SMALLINT || sqlType == SQL_TINYINT || sqlType == SQL_BIGINT
                       ? 10
                   : sqlType == SQL_DOUBLE || sqlType == SQL_FLOAT || sqlType == SQL_REAL ? 2
                                                                                          : 0);
            break;
        default:
            FStatement.PostError(TSQLState::ssHY091);
            break;
    }
}

void TStatementEngine::RowCount(SQLLEN* count) {
    if (IsBefore(FStatement.State(), TState::ssExecuted)) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    if (count != nullptr) {
        *count = FStatement.RowsAffected();
    }
}

SQLRETURN TStatementEngine::MoreResults() {
    // A statement delivers one result: the cursor closes and there is no further one.
    if (FStatement.State() == TState::ssNeedParamData || FStatement.State() == TState::ssNeedColumnData) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    if (!IsBefore(FStatement.State(), TState::ssExecuted)) {
        ResetCursor();
    }
    return SQL_NO_DATA;
}

void TStatementEngine::ColumnValue(SQLUSMALLINT column, TVariant& value) {
    FRecordSet->GetFieldAsVariant(Column(column), FRowBuffer.get(), value);
}

TSQLState TStatementEngine::ConvertColumn(SQLUSMALLINT column, int16_t cType, TTargetValue& target) {
    TVariant value;
    ColumnValue(column, value);
    const TFieldDesc& field = Column(column);
    try {
        return ToTarget(value, field.DataType(), field.SubDataType(), static_cast<int16_t>(field.FScale), cType,
                        target);
    } catch (const Exception&) {
        return TSQLState::ss22018;
    }
}

bool TStatementEngine::FetchOneRow() {
    if (FEndReached) {
        return false;
    }
    FRecordSet->GetNextRecord(FRowBuffer.get());
    FailIfCancelled();
    if (FRecordSet->GetEOF() || (FMaxRows != 0 && FRowNumber >= FMaxRows)) {
        FEndReached = true;
        FRowLoaded = false;
        return false;
    }
    ++FRowNumber;
    FRowLoaded = true;
    FGetDataColumn = 0;
    return true;
}

TSQLState TStatementEngine::WriteBound(size_t rowInSet, int64_t rowNumber) {
    TODBCDescriptors& ard = *FStatement.ARD();
    const SQLLEN offset = ard.BindOffsetPtr != nullptr ? *ard.BindOffsetPtr : 0;
    const bool rowWise = ard.BindType != SQL_BIND_BY_COLUMN;
    TSQLState worst = TSQLState::ssSuccess;
    for (size_t c = 1; c < FColumns.size() && c <= static_cast<size_t>(ColumnCount()); ++c) {
        const TColumnBinding& binding = FColumns[c];
        if (binding.Data == nullptr && binding.Indicator == nullptr) {
            continue;
        }
        const SQLLEN step = rowWise ? static_cast<SQLLEN>(ard.BindType) : ElementSize(binding.CType, binding.BufferLength);
        void* data = binding.Data != nullptr
                         ? static_cast<uint8_t*>(binding.Data) + offset + static_cast<SQLLEN>(rowInSet) * step
                         : nullptr;
        SQLLEN* indicator =
            binding.Indicator != nullptr
                ? reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(binding.Indicator) + offset +
                                            static_cast<SQLLEN>(rowInSet) *
                                                (rowWise ? step : static_cast<SQLLEN>(sizeof(SQLLEN))))
                : nullptr;
        TTargetValue value;
        TSQLState state = ConvertColumn(static_cast<SQLUSMALLINT>(c), binding.CType, value);
        if (state < TSQLState::ss02000) {
            size_t taken = 0;
            const TSQLState written =
                WriteTarget(value, binding.CType, data, binding.BufferLength, nullptr, indicator, 0, taken);
            state = std::max(state, written);
        }
        if (state != TSQLState::ssSuccess) {
            FStatement.AddError(rowNumber, static_cast<int32_t>(c), state, {});
            worst = std::max(worst, state);
        }
    }
    return worst;
}

SQLRETURN TStatementEngine::Fetch(SQLSMALLINT orientation, SQLLEN) {
    const TState state = FStatement.State();
    if (state == TState::ssNeedParamData || state == TState::ssNeedColumnData ||
        state == TState::ssParamDataAvailable || IsBefore(state, TState::ssExecuted)) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    if (state == TState::ssExecuted || !FHasResult) {
        FStatement.PostError(TSQLState::ss24000);
        return SQL_ERROR;
    }
    if (orientation != SQL_FETCH_NEXT) {
        FStatement.PostError(TSQLState::ssHY106, "Fetch type out of range: the cursor is forward-only");
        return SQL_ERROR;
    }
    TODBCDescriptors& ard = *FStatement.ARD();
    TODBCDescriptors& ird = *FStatement.IRD();
    const size_t rowset = static_cast<size_t>(std::max<uint64_t>(ard.ArraySize, 1));
    SQLUSMALLINT* statuses = ird.ArrayStatusPtr;
    size_t fetched = 0;
    size_t errors = 0;
    bool warnings = false;
    try {
        for (; fetched < rowset; ++fetched) {
            if (!FetchOneRow()) {
                break;
            }
            TSQLState rowState = TSQLState::ssSuccess;
            if (FRetrieveData == SQL_RD_ON) {
                rowState = WriteBound(fetched, static_cast<int64_t>(fetched + 1));
            }
            const bool error = rowState > TSQLState::ss02000;
            errors += error ? 1 : 0;
            warnings = warnings || (rowState != TSQLState::ssSuccess && !error);
            if (statuses != nullptr) {
                statuses[fetched] = error ? SQL_ROW_ERROR
                                    : rowState != TSQLState::ssSuccess ? SQL_ROW_SUCCESS_WITH_INFO
                                                                       : SQL_ROW_SUCCESS;
            }
        }
    } catch (...) {
        if (!FCancelled.load(std::memory_order_acquire)) {
            throw;
        }
        // Interrupted by SQLCancel from another thread: this thread closes its own cursor.
        ResetCursor();
        FStatement.PostError(TSQLState::ssHY008);
        return SQL_ERROR;
    }
    if (statuses != nullptr) {
        for (size_t i = fetched; i < rowset; ++i) {
            statuses[i] = SQL_ROW_NOROW;
        }
    }
    if (ird.RowsProcessedPtr != nullptr) {
        *ird.RowsProcessedPtr = fetched;
    }
    if (fetched == 0) {
        FStatement.SetState(TState::ssFetched);
        return SQL_NO_DATA;
    }
    if (errors == fetched) {
        return SQL_ERROR;
    }
    return errors > 0 || warnings ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

SQLRETURN TStatementEngine::ExtendedFetch(SQLSMALLINT orientation, SQLLEN offset, SQLULEN* rowCount,
                                          SQLUSMALLINT* statuses) {
    TODBCDescriptors& ard = *FStatement.ARD();
    TODBCDescriptors& ird = *FStatement.IRD();
    // The arguments stand in for the IRD's pointers and SQL_ROWSET_SIZE for the array size
    // during this call only.
    const uint64_t arraySize = ard.ArraySize;
    SQLUSMALLINT* const statusPtr = ird.ArrayStatusPtr;
    SQLULEN* const fetchedPtr = ird.RowsProcessedPtr;
    ard.ArraySize = ard.RowsetSize;
    ird.ArrayStatusPtr = statuses;
    ird.RowsProcessedPtr = rowCount;
    const auto restore = [&] {
        ard.ArraySize = arraySize;
        ird.ArrayStatusPtr = statusPtr;
        ird.RowsProcessedPtr = fetchedPtr;
    };
    try {
        const SQLRETURN rc = Fetch(orientation, offset);
        restore();
        return rc;
    } catch (...) {
        restore();
        throw;
    }
}

SQLRETURN TStatementEngine::GetData(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                    SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    const TState state = FStatement.State();
    if (state == TState::ssNeedParamData || state == TState::ssNeedColumnData || IsBefore(state, TState::ssExecuted)) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    if (!FHasResult || !FRowLoaded) {
        FStatement.PostError(TSQLState::ss24000);
        return SQL_ERROR;
    }
    if (column == 0 || column > static_cast<SQLUSMALLINT>(ColumnCount())) {
        FStatement.PostError(TSQLState::ss07009);
        return SQL_ERROR;
    }
    if (bufferLength < 0) {
        FStatement.PostError(TSQLState::ssHY090);
        return SQL_ERROR;
    }
    if (FGetDataColumn != column || FGetDataCType != cType) {
        FGetDataColumn = column;
        FGetDataCType = cType;
        FGetDataOffset = 0;
        FGetDataDone = false;
        const TSQLState converted = ConvertColumn(column, cType, FGetDataValue);
        if (converted > TSQLState::ss02000) {
            FGetDataColumn = 0;
            FStatement.AddError(static_cast<int64_t>(FRowNumber), column, converted, {});
            return SQL_ERROR;
        }
        FStatement.AddState(converted);
    } else if (FGetDataDone) {
        return SQL_NO_DATA;
    }
    int16_t effective = cType == SQL_C_DEFAULT ? GetDefaultCType(Column(column).DataType(), Column(column).SubDataType())
                                               : cType;
    size_t taken = 0;
    const TSQLState written =
        WriteTarget(FGetDataValue, effective, target, bufferLength, strLenOrInd, strLenOrInd, FGetDataOffset, taken);
    if (written == TSQLState::ss22002) {
        FStatement.AddError(static_cast<int64_t>(FRowNumber), column, written, {});
        return SQL_ERROR;
    }
    FGetDataOffset += taken;
    if (written == TSQLState::ss01004) {
        FStatement.AddState(TSQLState::ss01004);
        return SQL_SUCCESS_WITH_INFO;
    }
    FGetDataDone = true;
    return SQLStateToReturnCode(FStatement.HighestState());
}

void TStatementEngine::BindCol(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                               SQLLEN* indicator) {
    if (bufferLength < 0) {
        FStatement.PostError(TSQLState::ssHY090);
        return;
    }
    if (column == 0) {
        FStatement.PostError(TSQLState::ss07009, "Bookmark columns are not available");
        return;
    }
    if (cType != SQL_C_DEFAULT && !GetDataTypeForCType(cType)) {
        FStatement.PostError(TSQLState::ssHY003);
        return;
    }
    if (FColumns.size() <= column) {
        FColumns.resize(column + 1u);
    }
    FColumns[column] = TColumnBinding{cType, target, bufferLength, indicator};
}

// ---- parameters ----

void TStatementEngine::BindParameter(SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType,
                                     SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT decimalDigits,
                                     SQLPOINTER data, SQLLEN bufferLength, SQLLEN* indicator) {
    if (number == 0) {
        FStatement.PostError(TSQLState::ss07009);
        return;
    }
    if (ioType != SQL_PARAM_INPUT && ioType != SQL_PARAM_OUTPUT && ioType != SQL_PARAM_INPUT_OUTPUT) {
        FStatement.PostError(ioType == SQL_PARAM_OUTPUT_STREAM || ioType == SQL_PARAM_INPUT_OUTPUT_STREAM
                                 ? TSQLState::ssHYC00
                                 : TSQLState::ssHY105);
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
    // refused rather than cut down to a smaller field.
    const bool exact = sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL;
    if ((exact && (columnSize < 1 || columnSize > 38 || decimalDigits < 0 ||
                   static_cast<SQLULEN>(decimalDigits) > columnSize)) ||
        columnSize > static_cast<SQLULEN>(std::numeric_limits<int32_t>::max()) || decimalDigits < 0) {
        FStatement.PostError(TSQLState::ssHY104);
        return;
    }
    if (FParams.size() < number) {
        FParams.resize(number);
    }
    FParams[number - 1u] =
        TParamBinding{true, ioType, cType, sqlType, columnSize, decimalDigits, data, bufferLength, indicator};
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

// ---- attributes ----

void TStatementEngine::SetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER) {
    const SQLULEN number = reinterpret_cast<SQLULEN>(value);
    TODBCDescriptors& ard = *FStatement.ARD();
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ird = *FStatement.IRD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    const auto cursorAttribute = [&]() {
        if (IsBefore(FStatement.State(), TState::ssPrepared)) {
            return true;
        }
        FStatement.PostError(IsBefore(FStatement.State(), TState::ssExecuted) ? TSQLState::ssHY011
                                                                               : TSQLState::ss24000);
        return false;
    };
    switch (attribute) {
        case SQL_ATTR_ROW_ARRAY_SIZE:
        case SQL_ROWSET_SIZE:
            if (number == 0) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            // The array size serves SQLFetch and SQLFetchScroll, the rowset size SQLExtendedFetch.
            (attribute == SQL_ROWSET_SIZE ? ard.RowsetSize : ard.ArraySize) = number;
            return;
        case SQL_ATTR_PARAMSET_SIZE:
            if (number == 0) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            apd.ArraySize = number;
            return;
        case SQL_ATTR_ROW_BIND_TYPE:
            ard.BindType = static_cast<int64_t>(number);
            return;
        case SQL_ATTR_PARAM_BIND_TYPE:
            apd.BindType = static_cast<int64_t>(number);
            return;
        case SQL_ATTR_ROW_BIND_OFFSET_PTR:
            ard.BindOffsetPtr = static_cast<SQLLEN*>(value);
            return;
        case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
            apd.BindOffsetPtr = static_cast<SQLLEN*>(value);
            return;
        case SQL_ATTR_ROW_STATUS_PTR:
            ird.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_ROW_OPERATION_PTR:
            ard.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_PARAM_STATUS_PTR:
            ipd.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_PARAM_OPERATION_PTR:
            apd.ArrayStatusPtr = static_cast<SQLUSMALLINT*>(value);
            return;
        case SQL_ATTR_ROWS_FETCHED_PTR:
            ird.RowsProcessedPtr = static_cast<SQLULEN*>(value);
            return;
        case SQL_ATTR_PARAMS_PROCESSED_PTR:
            ipd.RowsProcessedPtr = static_cast<SQLULEN*>(value);
            return;
        case SQL_ATTR_MAX_ROWS:
            FMaxRows = number;
            return;
        case SQL_ATTR_MAX_LENGTH:
            FMaxLength = number;
            return;
        case SQL_ATTR_QUERY_TIMEOUT:
            FQueryTimeout = number;
            return;
        case SQL_ATTR_NOSCAN:
            FNoScan = number;
            return;
        case SQL_ATTR_RETRIEVE_DATA:
            FRetrieveData = number == SQL_RD_OFF ? SQL_RD_OFF : SQL_RD_ON;
            return;
        case SQL_ATTR_CURSOR_TYPE:
            if (cursorAttribute() && number != SQL_CURSOR_FORWARD_ONLY) {
                FStatement.PostError(TSQLState::ss01S02);
            }
            return;
        case SQL_ATTR_CONCURRENCY:
            if (cursorAttribute() && number != SQL_CONCUR_READ_ONLY) {
                FStatement.PostError(TSQLState::ss01S02);
            }
            return;
        case SQL_ATTR_CURSOR_SCROLLABLE:
            if (cursorAttribute() && number != SQL_NONSCROLLABLE) {
                FStatement.PostError(TSQLState::ssHYC00);
            }
            return;
        case SQL_ATTR_CURSOR_SENSITIVITY:
        case SQL_ATTR_SIMULATE_CURSOR:
            cursorAttribute();
            return;
        case SQL_ATTR_USE_BOOKMARKS:
            if (number != SQL_UB_OFF) {
                FStatement.PostError(TSQLState::ssHYC00);
            }
            return;
        case SQL_ATTR_ASYNC_ENABLE:
            if (number != SQL_ASYNC_ENABLE_OFF) {
                FStatement.PostError(TSQLState::ssHYC00);
            }
            return;
        case SQL_ATTR_ENABLE_AUTO_IPD:
            if (number != SQL_FALSE) {
                FStatement.PostError(TSQLState::ssHYC00);
            }
            return;
        case SQL_ATTR_METADATA_ID:
        case SQL_ATTR_KEYSET_SIZE:
            return;
        case SQL_ATTR_APP_ROW_DESC:
        case SQL_ATTR_APP_PARAM_DESC:
            if (value != nullptr && value != FStatement.ARD()->Handle() && value != FStatement.APD()->Handle()) {
                FStatement.PostError(TSQLState::ssHYC00);
            }
            return;
        case SQL_ATTR_IMP_ROW_DESC:
        case SQL_ATTR_IMP_PARAM_DESC:
        case SQL_ATTR_ROW_NUMBER:
            FStatement.PostError(TSQLState::ssHY017);
            return;
        default:
            FStatement.PostError(TSQLState::ssHY092);
            return;
    }
}

void TStatementEngine::GetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER* stringLength) {
    if (value == nullptr) {
        FStatement.PostError(TSQLState::ssHY009);
        return;
    }
    TODBCDescriptors& ard = *FStatement.ARD();
    TODBCDescriptors& apd = *FStatement.APD();
    TODBCDescriptors& ird = *FStatement.IRD();
    TODBCDescriptors& ipd = *FStatement.IPD();
    const auto pointer = [&](const void* p) {
        *static_cast<SQLPOINTER*>(value) = const_cast<void*>(p);
        if (stringLength != nullptr) {
            *stringLength = SQL_IS_POINTER;
        }
    };
    const auto full = [&](SQLULEN v) {
        WriteULen(value, v);
        if (stringLength != nullptr) {
            *stringLength = sizeof(SQLULEN);
        }
    };
    switch (attribute) {
        case SQL_ATTR_ROW_ARRAY_SIZE:
            return full(ard.ArraySize);
        case SQL_ROWSET_SIZE:
            return full(ard.RowsetSize);
        case SQL_ATTR_PARAMSET_SIZE:
            return full(apd.ArraySize);
        case SQL_ATTR_ROW_BIND_TYPE:
            return full(static_cast<SQLULEN>(ard.BindType));
        case SQL_ATTR_PARAM_BIND_TYPE:
            return full(static_cast<SQLULEN>(apd.BindType));
        case SQL_ATTR_ROW_BIND_OFFSET_PTR:
            return pointer(ard.BindOffsetPtr);
        case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
            return pointer(apd.BindOffsetPtr);
        case SQL_ATTR_ROW_STATUS_PTR:
            return pointer(ird.ArrayStatusPtr);
        case SQL_ATTR_ROW_OPERATION_PTR:
            return pointer(ard.ArrayStatusPtr);
        case SQL_ATTR_PARAM_STATUS_PTR:
            return pointer(ipd.ArrayStatusPtr);
        case SQL_ATTR_PARAM_OPERATION_PTR:
            return pointer(apd.ArrayStatusPtr);
        case SQL_ATTR_ROWS_FETCHED_PTR:
            return pointer(ird.RowsProcessedPtr);
        case SQL_ATTR_PARAMS_PROCESSED_PTR:
            return pointer(ipd.RowsProcessedPtr);
        case SQL_ATTR_APP_ROW_DESC:
            return pointer(ard.Handle());
        case SQL_ATTR_APP_PARAM_DESC:
            return pointer(apd.Handle());
        case SQL_ATTR_IMP_ROW_DESC:
            return pointer(ird.Handle());
        case SQL_ATTR_IMP_PARAM_DESC:
            return pointer(ipd.Handle());
        case SQL_ATTR_MAX_ROWS:
            return full(FMaxRows);
        case SQL_ATTR_MAX_LENGTH:
            return full(FMaxLength);
        case SQL_ATTR_QUERY_TIMEOUT:
            return full(FQueryTimeout);
        case SQL_ATTR_NOSCAN:
            return full(FNoScan);
        case SQL_ATTR_RETRIEVE_DATA:
            return full(FRetrieveData);
        case SQL_ATTR_CURSOR_TYPE:
            return full(SQL_CURSOR_FORWARD_ONLY);
        case SQL_ATTR_CONCURRENCY:
            return full(SQL_CONCUR_READ_ONLY);
        case SQL_ATTR_CURSOR_SCROLLABLE:
            return full(SQL_NONSCROLLABLE);
        case SQL_ATTR_CURSOR_SENSITIVITY:
            return full(SQL_INSENSITIVE);
        case SQL_ATTR_SIMULATE_CURSOR:
            return full(SQL_SC_UNIQUE);
        case SQL_ATTR_USE_BOOKMARKS:
            return full(SQL_UB_OFF);
        case SQL_ATTR_ASYNC_ENABLE:
            return full(SQL_ASYNC_ENABLE_OFF);
        case SQL_ATTR_ENABLE_AUTO_IPD:
            return full(SQL_FALSE);
        case SQL_ATTR_METADATA_ID:
            return full(SQL_FALSE);
        case SQL_ATTR_KEYSET_SIZE:
            return full(0);
        case SQL_ATTR_FETCH_BOOKMARK_PTR:
            return pointer(nullptr);
        case SQL_ATTR_ROW_NUMBER:
            if (FStatement.State() != TState::ssFetching || !FRowLoaded) {
                FStatement.PostError(TSQLState::ss24000);
                return;
            }
            // The 1-based number of the current row in the result set.
            return full(FRowNumber);
        default:
            FStatement.PostError(TSQLState::ssHY092);
            return;
    }
}

}  // namespace halvik
