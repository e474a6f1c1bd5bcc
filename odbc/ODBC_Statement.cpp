#include "odbc/ODBC_Statement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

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
#include "odbc/ODBC_StatementTransfer.h"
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

// A value of the application's buffer, which a row-wise bound array need not align.
template <class T>
T LoadValue(const uint8_t* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

bool IsStream(int16_t ioType) {
    return ioType == SQL_PARAM_OUTPUT_STREAM || ioType == SQL_PARAM_INPUT_OUTPUT_STREAM;
}

// Whether the server sends the parameter's value back.
bool IsOutput(int16_t ioType) {
    return ioType != SQL_PARAM_INPUT;
}

// A bookmark (the row's number in the result) in the form cType receives: 4 bytes for a
// variable-length bookmark, the integer's width otherwise.
TSQLState BookmarkTarget(uint64_t bookmark, int16_t cType, TTargetValue& value) {
    if (cType == SQL_C_VARBOOKMARK) {
        const uint32_t v = static_cast<uint32_t>(bookmark);
        value = TTargetValue();
        value.Variable = true;
        value.Bytes.assign(reinterpret_cast<const char*>(&v), sizeof v);
        return TSQLState::ssSuccess;
    }
    if (cType != SQL_C_BOOKMARK && cType != SQL_C_ULONG && cType != SQL_C_UBIGINT && cType != SQL_C_DEFAULT) {
        return TSQLState::ssHY003;
    }
    return ToTarget(TVariant(static_cast<int64_t>(bookmark)), TDataType::dtInt64, 0, 0,
                    cType == SQL_C_DEFAULT ? SQL_C_BOOKMARK : cType, value);
}

// A rowset of one row goes through the store even when its columns could go direct: a direct
// read costs a block read per call, which one row does not repay (odbc_fetch_bench under
// callgrind: 3,900 against 2,900 instructions per row for one row, 2,600 against 2,800 for two).
constexpr size_t MinDirectFetchRows = 2;

// The status of a delivered row from its worst state, counted into errors and warnings.
void NoteRowState(SQLUSMALLINT* statuses, size_t rowInSet, TSQLState rowState, size_t& errors,
                  bool& warnings) {
    const bool error = rowState > TSQLState::ss02000;
    errors += error ? 1 : 0;
    warnings = warnings || (rowState != TSQLState::ssSuccess && !error);
    if (statuses != nullptr) {
        statuses[rowInSet] = error                              ? SQL_ROW_ERROR
                             : rowState != TSQLState::ssSuccess ? SQL_ROW_SUCCESS_WITH_INFO
                                                                : SQL_ROW_SUCCESS;
    }
}

void WriteULen(SQLPOINTER value, SQLULEN v) {
    if (value != nullptr) {
        *static_cast<SQLULEN*>(value) = v;
    }
}

}  // namespace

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
    FDirectAllowed = false;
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
    if (binding.IOType == SQL_PARAM_INPUT_OUTPUT_STREAM && data == address.Data) {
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
        if (binding.IOType == SQL_PARAM_OUTPUT || binding.IOType == SQL_PARAM_OUTPUT_STREAM) {
            const auto internal = GetDataTypeForSQLType(binding.SqlType);
            dataType = internal ? internal->DataType : TDataType::dtString;
        } else if (!ReadParamValue(binding, set, i, value, dataType)) {
            return;
        }
        param->SetParamType(binding.IOType == SQL_PARAM_OUTPUT || binding.IOType == SQL_PARAM_OUTPUT_STREAM
                                ? TParamDirection::pdOutput
                            : IsOutput(binding.IOType) ? TParamDirection::pdInputOutput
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
        if (!binding.Bound || binding.IOType == SQL_PARAM_INPUT || IsStream(binding.IOType)) {
            continue;  // a streamed value is read with SQLGetData after SQLParamData names it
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
    FRecordSet->Open();
    FPlan.Invalidate();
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
    FFetchError = nullptr;
    FRowNumber = 0;
    FGetDataColumn = 0;
    FHasResult = false;
    FRowItems.clear();
    FRowsetStart = 0;
    FAfterEnd = false;
    FStatement.SetRowsAffected(-1);
    EnsureRecordSet();
    // SQL_ATTR_QUERY_TIMEOUT: seconds the command waits for its answer (0: no limit).
    FRecordSet->GetCommand().SetProp(
        propQueryTimeout, TVariant(static_cast<int32_t>(std::min<SQLULEN>(FQueryTimeout, INT32_MAX))));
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
    if (sets > 1 && std::any_of(FParams.begin(), FParams.end(),
                                [](const TParamBinding& b) { return b.Bound && IsStream(b.IOType); })) {
        FStatement.PostError(TSQLState::ssHYC00, "Streamed output parameters with parameter arrays");
        return;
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
    // Streamed output values wait for SQLParamData and SQLGetData.
    for (size_t i = 0; i < ParamCount() && i < FParams.size(); ++i) {
        if (FParams[i].Bound && IsStream(FParams[i].IOType)) {
            FStreams.push_back(i);
        }
    }
    if (!FStreams.empty()) {
        FStateAfterStreams = FStatement.State();
        FStatement.SetState(TState::ssParamDataAvailable);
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
        if (!FParams[i].Bound || FParams[i].IOType != SQL_PARAM_INPUT) {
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
    // Every set's values are read before anything is sent: a set that cannot be read stops
    // the batch, and the sets of the batch are then unused.
    TCRCommand& command = FRecordSet->GetCommand();
    const size_t count = ParamCount();
    std::vector<std::vector<TVariant>> values(count);
    std::vector<TDataType> types(count, TDataType::dtUnknown);
    std::vector<bool> typed(count, false);
    for (size_t k = 0; k < run.size(); ++k) {
        for (size_t i = 0; i < count; ++i) {
            TVariant value = TVariant::Null();
            TDataType dataType = TDataType::dtUnknown;
            const TSQLState before = FStatement.HighestState();
            if (!ReadParamValue(FParams[i], run[k], i, value, dataType) ||
                (FStatement.HighestState() >= TSQLState::ss07001 && FStatement.HighestState() != before)) {
                for (size_t other : run) {
                    setStatus(other, other == run[k] ? SQL_PARAM_ERROR : SQL_PARAM_UNUSED);
                }
                setProcessed(k + 1);
                FStatement.SetState(TState::ssPrepared);
                return;
            }
            // The parameter's type is that of its first value that is not NULL.
            if (types[i] == TDataType::dtUnknown || (!typed[i] && !value.IsEmptyOrNull())) {
                types[i] = dataType;
                typed[i] = !value.IsEmptyOrNull();
            }
            values[i].push_back(std::move(value));
        }
    }
    if (run.empty()) {
        setProcessed(0);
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
        param->SetArrayValue(std::move(values[i]));
    }
    if (FRecordSet->Active()) {
        FRecordSet->Close();
    }
    FStatement.SetState(TState::ssBoundParams);
    try {
        FStatement.Connection().EnsureTransaction();
        command.ExecuteBatch(static_cast<int32_t>(run.size()), 0);
    } catch (...) {
        // The server's error does not name the set that failed, and sets before it may have
        // run: no set of the batch claims success.
        for (size_t set : run) {
            setStatus(set, SQL_PARAM_DIAG_UNAVAILABLE);
        }
        setProcessed(run.size());
        FStatement.SetState(TState::ssExecuted);
        if (FCancelled.load(std::memory_order_acquire)) {
            FStatement.PostError(TSQLState::ssHY008);
            return;
        }
        throw;
    }
    for (size_t set : run) {
        setStatus(set, SQL_PARAM_SUCCESS);
    }
    setProcessed(run.size());
    TVariant affected;
    command.GetProp(propRowsAffected, affected);
    FStatement.SetRowsAffected(affected.IsEmptyOrNull() ? -1 : affected.AsInt64());
    FStatement.SetState(TState::ssExecuted);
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
    if (THandleRegistry::BusyCalls(FStatement.Handle()) > 0) {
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
            FStreams.clear();
            FStreamIndex = -1;
            FStatement.SetState(FStateAfterStreams);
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
    FPlan.Invalidate();
    FDirectPlan.Invalidate();
    FDirectAllowed = false;
    FFetchPath = TFetchPath::fpUndecided;
    FDescribed = false;
    FRowItems.clear();
    FRowsetStart = 0;
    FAfterEnd = false;
    FStoreMoved = false;
    EndDataExchange();
    FHasResult = false;
    FRowLoaded = false;
    FEndReached = false;
    FFetchError = nullptr;  // closed before the caller fetched that far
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
            FPlan.Invalidate();
            FDirectPlan.Invalidate();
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
    if ((!FHasResult && !FDescribed) || !FRecordSet) {
        return 0;
    }
    return static_cast<int16_t>(FRecordSet->FieldDescs().Count());
}

const TFieldDesc& TStatementEngine::Column(SQLUSMALLINT column) const {
    return *FRecordSet->FieldDescs()[column - 1u];
}

void TStatementEngine::DescribeBeforeExecute() {
    // A prepared query is described by sending it with no rows asked for (TOP 0 or fmtonly),
    // its parameters NULL; nothing else runs, and the statement stays prepared.
    const TState state = FStatement.State();
    if (FHasResult || FDescribed || !FIsQuery || !FRecordSet ||
        (state != TState::ssSqlParsed && state != TState::ssPrepared && state != TState::ssBoundParams)) {
        return;
    }
    auto* tds = dynamic_cast<TTDS5Command*>(&FRecordSet->GetCommand());
    if (tds == nullptr) {
        return;
    }
    TCRCommand& command = FRecordSet->GetCommand();
    for (size_t i = 0; i < command.Params().Count(); ++i) {
        const size_t bindingIndex = FHasReturnValue ? i + 1 : i;
        const auto internal = bindingIndex < FParams.size() && FParams[bindingIndex].Bound
                                  ? GetDataTypeForSQLType(FParams[bindingIndex].SqlType)
                                  : std::nullopt;
        TParamDesc* param = command.Params().GetItem(i);
        param->SetParamType(TParamDirection::pdInput);
        param->SetDataType(internal ? internal->DataType : TDataType::dtString);
        param->SetValue(TVariant::Null());
    }
    if (FRecordSet->Active()) {
        FRecordSet->Close();
    }
    tds->DescribeOnly = true;
    try {
        FRecordSet->SetProp(propUniDirectional, true);
        FRecordSet->Open();
    } catch (...) {
        tds->DescribeOnly = false;
        throw;
    }
    tds->DescribeOnly = false;
    FDescribed = FRecordSet->FieldDescs().Count() > 0;
    FPlan.Invalidate();
    FDirectPlan.Invalidate();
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
    DescribeBeforeExecute();
    *count = ColumnCount();
}

void TStatementEngine::DescribeCol(SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT bufferLength,
                                   SQLSMALLINT* nameLength, SQLSMALLINT* dataType, SQLULEN* columnSize,
                                   SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable) {
    if (FStatement.State() == TState::ssInactive || FStatement.State() == TState::ssNeedParamData ||
        FStatement.State() == TState::ssNeedColumnData) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    DescribeBeforeExecute();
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
    if (FStatement.State() == TState::ssInactive || FStatement.State() == TState::ssNeedParamData ||
        FStatement.State() == TState::ssNeedColumnData) {
        FStatement.PostError(TSQLState::ssHY010);
        return;
    }
    DescribeBeforeExecute();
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
        case SQL_DESC_PRECISION: {
            // For the date-time kinds ODBC 3 counts the digits of the seconds' fraction here;
            // ODBC 2's SQL_COLUMN_PRECISION below keeps the column size.
            const bool dateTime = sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_TIMESTAMP ||
                                  sqlType == SQL_TYPE_TIME || sqlType == SQL_TIME;
            number(dateTime ? static_cast<SQLLEN>(digits) : static_cast<SQLLEN>(size));
            break;
        }
        case SQL_DESC_LENGTH:
        case SQL_COLUMN_LENGTH:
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
    // At the row limit nothing more is read: the row buffer keeps the last row delivered.
    if (FMaxRows != 0 && FRowNumber >= FMaxRows) {
        FEndReached = true;
        FRowLoaded = false;
        return false;
    }
    FRecordSet->GetNextRecord(FRowBuffer.get());
    FailIfCancelled();
    if (FRecordSet->GetEOF()) {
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
    if (!FPlan.IsValidFor(ard.BindType)) {
        FPlan.Build(*FRecordSet, FColumns, ard.BindType);
    }
    const SQLLEN offset = ard.BindOffsetPtr != nullptr ? LoadLen(ard.BindOffsetPtr) : 0;
    TSQLState worst = TSQLState::ssSuccess;
    if (!FPlan.IsEmpty()) {
        worst = FPlan.WriteRow(*FRecordSet, FRowBuffer.get(), rowInSet, offset);
        if (worst != TSQLState::ssSuccess) {
            for (const TTransferPlan::TFailure& failure : FPlan.Failures()) {
                FStatement.AddError(rowNumber, failure.Column, failure.State, {});
            }
        }
    }
    if (!FColumns.empty() && (FColumns[0].Data != nullptr || FColumns[0].Indicator != nullptr)) {
        worst = std::max(worst, WriteBookmark(rowInSet, rowNumber, offset));
    }
    return worst;
}

TSQLState TStatementEngine::WriteBookmark(size_t rowInSet, int64_t rowNumber, SQLLEN offset) {
    // The bookmark is the row's number in the result: 4 bytes for a variable-length bookmark,
    // the bound integer's width otherwise.
    const TColumnBinding& binding = FColumns[0];
    const TODBCDescriptors& ard = *FStatement.ARD();
    const bool rowWise = ard.BindType != SQL_BIND_BY_COLUMN;
    const SQLLEN row = static_cast<SQLLEN>(rowInSet);
    const SQLLEN step = rowWise ? static_cast<SQLLEN>(ard.BindType) : ElementSize(binding.CType, binding.BufferLength);
    void* data = binding.Data != nullptr ? static_cast<uint8_t*>(binding.Data) + offset + row * step : nullptr;
    SQLLEN* indicator =
        binding.Indicator != nullptr
            ? reinterpret_cast<SQLLEN*>(reinterpret_cast<uint8_t*>(binding.Indicator) + offset +
                                        row * (rowWise ? step : static_cast<SQLLEN>(sizeof(SQLLEN))))
            : nullptr;
    const uint64_t bookmark = FRowNumber;  // the row being delivered
    TTargetValue value;
    TSQLState state = BookmarkTarget(bookmark, binding.CType, value);
    if (state < TSQLState::ss02000) {
        size_t taken = 0;
        state = std::max(state,
                         WriteTarget(value, binding.CType, data, binding.BufferLength, nullptr, indicator, 0, taken));
    }
    if (state != TSQLState::ssSuccess) {
        FStatement.AddError(rowNumber, 0, state, {});
    }
    return state;
}

bool TStatementEngine::ReachRow(uint64_t n) {
    while (FRowItems.size() < n && !FEndReached) {
        if (FStoreMoved && !FRowItems.empty()) {
            FRecordSet->GotoItem(FRowItems.back());
        }
        FStoreMoved = false;
        FRecordSet->GetNextRecord(FRowBuffer.get());
        FailIfCancelled();
        if (FRecordSet->GetEOF() || (FMaxRows != 0 && FRowItems.size() >= FMaxRows)) {
            FEndReached = true;
            break;
        }
        FRowItems.push_back(FRecordSet->CurrentItem());
    }
    return FRowItems.size() >= n;
}

void TStatementEngine::LoadRow(uint64_t n) {
    TItemHeader* item = FRowItems[n - 1];
    if (FRecordSet->CurrentItem() != item) {
        FRecordSet->GotoItem(item);
        FRecordSet->GetRecord(FRowBuffer.get());
    }
    FStoreMoved = item != FRowItems.back();
}

uint64_t TStatementEngine::ScrollTarget(SQLSMALLINT orientation, SQLLEN offset, size_t rowset) {
    constexpr uint64_t BeforeStart = 0;
    constexpr uint64_t AfterEnd = UINT64_MAX;
    const auto lastRow = [&] {
        ReachRow(UINT64_MAX);
        return static_cast<uint64_t>(FRowItems.size());
    };
    const auto toFirst = [&] {
        // A move that would start before the first row shows the first rowset.
        FStatement.AddState(TSQLState::ss01S06);
        return uint64_t{1};
    };
    const uint64_t size = rowset;
    const uint64_t current = FAfterEnd ? AfterEnd : FRowsetStart;
    const auto absolute = [&](SQLLEN position) -> uint64_t {
        if (position > 0) {
            return ReachRow(static_cast<uint64_t>(position)) ? static_cast<uint64_t>(position) : AfterEnd;
        }
        if (position == 0) {
            return BeforeStart;
        }
        const uint64_t back = static_cast<uint64_t>(-(position + 1)) + 1;
        const uint64_t last = lastRow();
        if (back <= last) {
            return last - back + 1;
        }
        return back > size ? BeforeStart : toFirst();
    };
    switch (orientation) {
        case SQL_FETCH_NEXT:
            if (current == AfterEnd) {
                return AfterEnd;
            }
            return absolute(static_cast<SQLLEN>(current == BeforeStart ? 1 : current + size));
        case SQL_FETCH_FIRST:
            return absolute(1);
        case SQL_FETCH_LAST: {
            const uint64_t last = lastRow();
            return last == 0 ? AfterEnd : last <= size ? 1 : last - size + 1;
        }
        case SQL_FETCH_PRIOR:
            if (current == BeforeStart || current == 1) {
                return BeforeStart;
            }
            if (current == AfterEnd) {
                const uint64_t last = lastRow();
                return last == 0 ? BeforeStart : last <= size ? 1 : last - size + 1;
            }
            return current <= size ? toFirst() : current - size;
        case SQL_FETCH_ABSOLUTE:
            return absolute(offset);
        case SQL_FETCH_RELATIVE:
            if ((current == BeforeStart && offset > 0) || (current == AfterEnd && offset < 0)) {
                return absolute(offset);
            }
            if (current == BeforeStart || current == AfterEnd) {
                return current;
            }
            if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 >= current) {
                if (current == 1) {
                    return BeforeStart;
                }
                return static_cast<uint64_t>(-(offset + 1)) + 1 > size ? BeforeStart : toFirst();
            }
            return absolute(static_cast<SQLLEN>(current) + offset);
        case SQL_FETCH_BOOKMARK: {
            uint32_t bookmark = 0;
            std::memcpy(&bookmark, FFetchBookmark, sizeof bookmark);
            const int64_t position = static_cast<int64_t>(bookmark) + offset;
            return position < 1 ? BeforeStart : absolute(static_cast<SQLLEN>(position));
        }
        default:
            return AfterEnd;
    }
}

bool TStatementEngine::StoreHasUnreadRows() const {
    const TItemHeader* first = FRecordSet->FirstItem();
    if (first == nullptr) {
        return false;
    }
    const TItemHeader* current = FRecordSet->CurrentItem();
    return current == nullptr || FRecordSet->GetBOF() || current->Next != nullptr;
}

bool TStatementEngine::ChooseDirectFetch(size_t rowset) {
    if (!FDirectAllowed) {
        FFetchPath = TFetchPath::fpStore;  // decided once, not asked again row by row
        return false;
    }
    if (FFetchPath == TFetchPath::fpStore || StoreHasUnreadRows()) {
        // Rows already in the store (the first block, read when the statement ran, or rows
        // another statement's request made the record set read) are delivered from there first.
        return false;
    }
    bool direct = FUseBookmarks == SQL_UB_OFF && rowset <= static_cast<size_t>(TCRRecordSet::MaxBlockRows);
    if (direct && FFetchPath == TFetchPath::fpUndecided) {
        // A result goes direct only when a bound column does and the rowset repays a read of
        // its own: SQLGetData-only fetching and small rowsets stay on the store path.
        const int64_t bindType = FStatement.ARD()->BindType;
        if (!FPlan.IsValidFor(bindType) || !FDirectPlan.IsValidFor(bindType)) {
            FPlan.Build(*FRecordSet, FColumns, bindType);
            FDirectPlan.Build(*FRecordSet, FColumns, bindType);
        }
        direct = rowset >= MinDirectFetchRows && FDirectPlan.HasDirectColumns();
    }
    if (!direct && FFetchPath == TFetchPath::fpDirect) {
        // Direct reads sized the blocks to their rowsets; the store reads its own again.
        FRecordSet->SetProp(propFetchRows, TCRRecordSet::DefaultFetchRows);
    }
    FFetchPath = direct ? TFetchPath::fpDirect : TFetchPath::fpStore;
    return direct;
}

void TStatementEngine::FetchDirect(size_t rowset, size_t& fetched, size_t& errors, bool& warnings) {
    if (FEndReached || fetched >= rowset) {
        return;
    }
    size_t rows = rowset - fetched;
    if (FMaxRows != 0) {
        if (FRowNumber >= FMaxRows) {
            FEndReached = true;
            FRowLoaded = false;
            return;
        }
        rows = std::min<size_t>(rows, FMaxRows - FRowNumber);
    }
    const int64_t bindType = FStatement.ARD()->BindType;
    if (!FPlan.IsValidFor(bindType) || !FDirectPlan.IsValidFor(bindType)) {
        FPlan.Build(*FRecordSet, FColumns, bindType);
        FDirectPlan.Build(*FRecordSet, FColumns, bindType);
    }
    TODBCDescriptors& ard = *FStatement.ARD();
    const SQLLEN offset = ard.BindOffsetPtr != nullptr ? LoadLen(ard.BindOffsetPtr) : 0;
    const bool retrieve = FRetrieveData == SQL_RD_ON;
    // One read of one block: its row i is row `fetched` + i of the rowset.
    if (static_cast<size_t>(FRecordSet->FetchRows()) != rows) {
        FRecordSet->SetProp(propFetchRows, static_cast<int32_t>(rows));
    }
    if (retrieve) {
        FDirectPlan.Attach(offset, fetched);
    }
    FRecordSet->DirectFetch = true;
    bool read = false;
    try {
        read = FRecordSet->FetchNext(false);
    } catch (...) {
        FRecordSet->DirectFetch = false;
        FDirectPlan.Detach();
        throw;
    }
    FRecordSet->DirectFetch = false;
    FDirectPlan.Detach();
    FailIfCancelled();
    const size_t got = read ? static_cast<size_t>(FRecordSet->RowsFetched()) : 0;
    // A short block is not the end yet: a server error that followed its rows comes with the
    // next read.
    if (got == 0) {
        FEndReached = true;
        FRowLoaded = false;
        return;
    }
    SQLUSMALLINT* statuses = FStatement.IRD()->ArrayStatusPtr;
    for (size_t i = 0; i < got; ++i) {
        const size_t rowInSet = fetched + i;
        TSQLState rowState = TSQLState::ssSuccess;
        if (retrieve) {
            rowState = FDirectPlan.WriteRest(*FRecordSet, FRowBuffer.get(), i, rowInSet, offset);
            if (rowState != TSQLState::ssSuccess) {
                for (const TTransferPlan::TFailure& failure : FDirectPlan.Failures()) {
                    FStatement.AddError(static_cast<int64_t>(rowInSet + 1), failure.Column, failure.State,
                                        {});
                }
            }
        }
        NoteRowState(statuses, rowInSet, rowState, errors, warnings);
    }
    fetched += got;
    FRowNumber += got;
    // The current row is the rowset's last, as on the store path: whole in the row buffer for
    // SQLGetData, its values held by the record set's block until the next read.
    FRecordSet->GetFetchedRecord(FRowBuffer.get(), static_cast<int32_t>(got - 1));
    FRowLoaded = true;
    FGetDataColumn = 0;
}

SQLRETURN TStatementEngine::FetchRowset(SQLSMALLINT orientation, SQLLEN offset, size_t rowset, size_t& fetched,
                                        size_t& errors, bool& warnings) {
    SQLUSMALLINT* statuses = FStatement.IRD()->ArrayStatusPtr;
    const auto deliver = [&](size_t rowInSet) {
        TSQLState rowState = TSQLState::ssSuccess;
        if (FRetrieveData == SQL_RD_ON) {
            rowState = WriteBound(rowInSet, static_cast<int64_t>(rowInSet + 1));
        }
        NoteRowState(statuses, rowInSet, rowState, errors, warnings);
    };
    // A read that fails after rows of this rowset were delivered (the server's error after its
    // last row) ends the rowset there: its rows are the caller's, the error the next call's.
    const auto keepError = [&] {
        if (fetched == 0 || FCancelled.load(std::memory_order_acquire)) {
            throw;
        }
        FFetchError = std::current_exception();
    };
    if (!FScrollable) {
        try {
            for (; fetched < rowset; ++fetched) {
                if (ChooseDirectFetch(rowset)) {
                    FetchDirect(rowset, fetched, errors, warnings);
                    break;
                }
                if (!FetchOneRow()) {
                    break;
                }
                deliver(fetched);
            }
        } catch (...) {
            keepError();
            // The row buffer still holds the last row unless the failed read released the
            // block it came from (the store then has no current row).
            FRowLoaded = FRecordSet->CurrentItem() != nullptr;
            return SQL_SUCCESS;
        }
        // A rowset cut short by the end of the result still has its last row as the current
        // row: the row buffer holds it (an empty read releases nothing).
        if (fetched > 0) {
            FRowLoaded = true;
        }
        return SQL_SUCCESS;
    }
    const uint64_t start = ScrollTarget(orientation, offset, rowset);
    FRowLoaded = false;
    FGetDataColumn = 0;
    if (start == 0 || start == UINT64_MAX) {
        FRowsetStart = 0;
        FAfterEnd = start == UINT64_MAX;
        return SQL_NO_DATA;
    }
    FRowsetStart = start;
    FAfterEnd = false;
    try {
        for (; fetched < rowset; ++fetched) {
            if (!ReachRow(start + fetched)) {
                break;
            }
            LoadRow(start + fetched);
            FRowNumber = start + fetched;
            deliver(fetched);
        }
    } catch (...) {
        // A static cursor keeps the blocks it read: the rows delivered stay loadable.
        keepError();
    }
    if (fetched > 1) {
        // The first row of the rowset is the current row.
        LoadRow(start);
    }
    FRowNumber = start;
    FRowLoaded = true;
    return SQL_SUCCESS;
}

SQLRETURN TStatementEngine::Fetch(SQLSMALLINT orientation, SQLLEN offset) {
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
    switch (orientation) {
        case SQL_FETCH_NEXT:
            break;
        case SQL_FETCH_PRIOR:
        case SQL_FETCH_FIRST:
        case SQL_FETCH_LAST:
        case SQL_FETCH_ABSOLUTE:
        case SQL_FETCH_RELATIVE:
        case SQL_FETCH_BOOKMARK:
            if (!FScrollable) {
                FStatement.PostError(TSQLState::ssHY106, "Fetch type out of range: the cursor is forward-only");
                return SQL_ERROR;
            }
            if (orientation == SQL_FETCH_BOOKMARK && (FUseBookmarks == SQL_UB_OFF || FFetchBookmark == nullptr)) {
                FStatement.PostError(FUseBookmarks == SQL_UB_OFF ? TSQLState::ssHY106 : TSQLState::ssHY111);
                return SQL_ERROR;
            }
            break;
        default:
            FStatement.PostError(TSQLState::ssHY106);
            return SQL_ERROR;
    }
    if (FUseBookmarks == SQL_UB_OFF && !FColumns.empty() &&
        (FColumns[0].Data != nullptr || FColumns[0].Indicator != nullptr)) {
        FStatement.PostError(TSQLState::ss07009, "Column 0 is bound while bookmarks are off");
        return SQL_ERROR;
    }
    TODBCDescriptors& ard = *FStatement.ARD();
    TODBCDescriptors& ird = *FStatement.IRD();
    const size_t rowset = static_cast<size_t>(std::max<uint64_t>(ard.ArraySize, 1));
    SQLUSMALLINT* statuses = ird.ArrayStatusPtr;
    size_t fetched = 0;
    size_t errors = 0;
    bool warnings = false;
    if (FFetchError != nullptr) {
        // The error that ended the previous rowset, once; the result ends with it.
        FRowLoaded = false;
        std::rethrow_exception(std::exchange(FFetchError, nullptr));
    }
    try {
        FetchRowset(orientation, offset, rowset, fetched, errors, warnings);
    } catch (...) {
        // A read that failed may have released the rows the row buffer points into.
        FRowLoaded = false;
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
    if (FStatement.State() == TState::ssFetched) {
        FStatement.SetState(TState::ssFetching);  // a scrollable cursor moved back into its rows
    }
    if (errors == fetched) {
        return SQL_ERROR;
    }
    return errors > 0 || warnings || FStatement.HighestState() == TSQLState::ss01S06 ? SQL_SUCCESS_WITH_INFO
                                                                                      : SQL_SUCCESS;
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
    // The ODBC 2 bookmark fetch names the bookmark in its offset argument.
    uint32_t bookmark = static_cast<uint32_t>(offset);
    const SQLPOINTER fetchBookmark = FFetchBookmark;
    if (orientation == SQL_FETCH_BOOKMARK) {
        FFetchBookmark = &bookmark;
        offset = 0;
    }
    try {
        const SQLRETURN rc = Fetch(orientation, offset);
        FFetchBookmark = fetchBookmark;
        restore();
        return rc;
    } catch (...) {
        FFetchBookmark = fetchBookmark;
        restore();
        throw;
    }
}

bool TStatementEngine::GetDataDirect(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                     SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    // A value whose routine moves the record bytes straight into the buffer: no variant, no
    // kept copy; the value is read whole at once. Text goes this way only when it fits whole:
    // a cut value takes the general path, which keeps it for the next pieces.
    const TDirectTransfer direct = FPlan.GetDataRoute(*FRecordSet, column, cType);
    if (direct == nullptr) {
        return false;
    }
    const TFieldDesc& field = Column(column);
    // No column counts as handed out until this one is: a routine that throws (a value the
    // store cannot read) or fails leaves the next call to read the column afresh.
    FGetDataColumn = 0;
    TSQLState state = TSQLState::ssSuccess;
    if (FRecordSet->IsNullFlag(field, FRowBuffer.get())) {
        if (strLenOrInd != nullptr) {
            StoreLen(strLenOrInd, SQL_NULL_DATA);
        } else {
            state = TSQLState::ss22002;
        }
    } else {
        const uint16_t valueLength = field.HasValueLen() ? TData::ValueLength(field, FRowBuffer.get()) : 0;
        state =
            direct(TData::FieldData(field, FRowBuffer.get()), valueLength, target, bufferLength, strLenOrInd);
        if (state == TSQLState::ss01004) {
            return false;
        }
    }
    if (state > TSQLState::ss02000) {
        FStatement.AddError(static_cast<int64_t>(FRowNumber), column, state, {});
        return true;
    }
    FGetDataColumn = column;
    FGetDataCType = cType;
    FGetDataOffset = 0;
    FGetDataDone = true;
    return true;
}

SQLRETURN TStatementEngine::GetStreamedParam(SQLUSMALLINT number, SQLSMALLINT cType, SQLPOINTER target,
                                             SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    if (FStreamIndex < 0 || static_cast<size_t>(FStreamIndex) >= FStreams.size()) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    const size_t index = FStreams[static_cast<size_t>(FStreamIndex)];
    if (number != index + 1) {
        FStatement.PostError(TSQLState::ss07009);
        return SQL_ERROR;
    }
    if (bufferLength < 0) {
        FStatement.PostError(TSQLState::ssHY090);
        return SQL_ERROR;
    }
    // Parameters are kept apart from columns by a negative number.
    const int32_t key = -static_cast<int32_t>(number);
    const int16_t effective = cType == SQL_C_DEFAULT ? FParams[index].CType : cType;
    if (FGetDataColumn != key || FGetDataCType != cType) {
        const TParamDesc* param =
            FRecordSet->GetCommand().Params().GetItem(FHasReturnValue ? index - 1 : index);
        TSQLState converted = TSQLState::ssSuccess;
        try {
            converted = ToTarget(param->GetValue(), param->GetDataType(), param->GetSubDataType(),
                                 static_cast<int16_t>(param->GetScale()), effective, FGetDataValue);
        } catch (const Exception&) {
            converted = TSQLState::ss22018;
        }
        if (converted > TSQLState::ss02000) {
            FGetDataColumn = 0;
            FStatement.AddError(-1, number, converted, {});
            return SQL_ERROR;
        }
        FStatement.AddState(converted);
        FGetDataColumn = key;
        FGetDataCType = cType;
        FGetDataOffset = 0;
        FGetDataDone = false;
    } else if (FGetDataDone) {
        return SQL_NO_DATA;
    }
    size_t taken = 0;
    const TSQLState written =
        WriteTarget(FGetDataValue, effective, target, bufferLength, strLenOrInd, strLenOrInd, FGetDataOffset, taken);
    if (written == TSQLState::ss22002) {
        FStatement.AddError(-1, number, written, {});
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

SQLRETURN TStatementEngine::GetData(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                    SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    const TState state = FStatement.State();
    if (state == TState::ssParamDataAvailable) {
        return GetStreamedParam(column, cType, target, bufferLength, strLenOrInd);
    }
    if (state == TState::ssNeedParamData || state == TState::ssNeedColumnData || IsBefore(state, TState::ssExecuted)) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    if (!FHasResult || !FRowLoaded) {
        FStatement.PostError(TSQLState::ss24000);
        return SQL_ERROR;
    }
    if (bufferLength < 0) {
        FStatement.PostError(TSQLState::ssHY090);
        return SQL_ERROR;
    }
    if (column == 0 && FUseBookmarks != SQL_UB_OFF) {
        // The current row's bookmark, read whole in one call.
        TTargetValue value;
        TSQLState written = BookmarkTarget(FRowNumber, cType, value);
        if (written < TSQLState::ss02000) {
            size_t taken = 0;
            written = std::max(written, WriteTarget(value, cType == SQL_C_DEFAULT ? SQL_C_BOOKMARK : cType, target,
                                                    bufferLength, strLenOrInd, strLenOrInd, 0, taken));
        }
        FGetDataColumn = 0;
        if (written > TSQLState::ss02000) {
            FStatement.PostError(written);
            return SQL_ERROR;
        }
        FStatement.AddState(written);
        return SQLStateToReturnCode(FStatement.HighestState());
    }
    if (column == 0 || column > static_cast<SQLUSMALLINT>(ColumnCount())) {
        FStatement.PostError(TSQLState::ss07009);
        return SQL_ERROR;
    }
    if ((FGetDataColumn != column || FGetDataCType != cType) &&
        GetDataDirect(column, cType, target, bufferLength, strLenOrInd)) {
        return FStatement.HighestState() > TSQLState::ss02000 ? SQL_ERROR
                                                               : SQLStateToReturnCode(FStatement.HighestState());
    }
    if (FGetDataColumn != column || FGetDataCType != cType) {
        // The kept value is this column's only once converted: reading a value the store
        // cannot read throws, and a retry must not hand out the value kept before.
        FGetDataColumn = 0;
        const TSQLState converted = ConvertColumn(column, cType, FGetDataValue);
        if (converted > TSQLState::ss02000) {
            FStatement.AddError(static_cast<int64_t>(FRowNumber), column, converted, {});
            return SQL_ERROR;
        }
        FStatement.AddState(converted);
        FGetDataColumn = column;
        FGetDataCType = cType;
        FGetDataOffset = 0;
        FGetDataDone = false;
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
    if (column == 0 && cType != SQL_C_BOOKMARK && cType != SQL_C_VARBOOKMARK && cType != SQL_C_ULONG &&
        cType != SQL_C_UBIGINT) {
        // Column 0 is the bookmark: an integer or variable-length bookmark only.
        FStatement.PostError(TSQLState::ssHY003);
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
    FPlan.Invalidate();
    FDirectPlan.Invalidate();  // both plans hold the bindings: neither may outlive them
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
            // Forward-only or static; a keyset-driven or dynamic cursor becomes static.
            if (cursorAttribute()) {
                FCursorType = number == SQL_CURSOR_FORWARD_ONLY ? SQL_CURSOR_FORWARD_ONLY : SQL_CURSOR_STATIC;
                if (number != FCursorType) {
                    FStatement.PostError(TSQLState::ss01S02);
                }
            }
            return;
        case SQL_ATTR_CONCURRENCY:
            if (cursorAttribute() && number != SQL_CONCUR_READ_ONLY) {
                FStatement.PostError(TSQLState::ss01S02);
            }
            return;
        case SQL_ATTR_CURSOR_SCROLLABLE:
            if (number != SQL_NONSCROLLABLE && number != SQL_SCROLLABLE) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            if (cursorAttribute()) {
                FCursorType = number == SQL_SCROLLABLE ? SQL_CURSOR_STATIC : SQL_CURSOR_FORWARD_ONLY;
            }
            return;
        case SQL_ATTR_CURSOR_SENSITIVITY:
        case SQL_ATTR_SIMULATE_CURSOR:
            cursorAttribute();
            return;
        case SQL_ATTR_USE_BOOKMARKS:
            if (number != SQL_UB_OFF && number != SQL_UB_VARIABLE && number != SQL_UB_FIXED) {
                FStatement.PostError(TSQLState::ssHY024);
                return;
            }
            if (cursorAttribute()) {
                FUseBookmarks = number;
            }
            return;
        case SQL_ATTR_FETCH_BOOKMARK_PTR:
            FFetchBookmark = value;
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
            return full(FCursorType);
        case SQL_ATTR_CONCURRENCY:
            return full(SQL_CONCUR_READ_ONLY);
        case SQL_ATTR_CURSOR_SCROLLABLE:
            return full(FCursorType == SQL_CURSOR_FORWARD_ONLY ? SQL_NONSCROLLABLE : SQL_SCROLLABLE);
        case SQL_ATTR_CURSOR_SENSITIVITY:
            return full(SQL_INSENSITIVE);
        case SQL_ATTR_SIMULATE_CURSOR:
            return full(SQL_SC_UNIQUE);
        case SQL_ATTR_USE_BOOKMARKS:
            return full(FUseBookmarks);
        case SQL_ATTR_ASYNC_ENABLE:
            return full(SQL_ASYNC_ENABLE_OFF);
        case SQL_ATTR_ENABLE_AUTO_IPD:
            return full(SQL_FALSE);
        case SQL_ATTR_METADATA_ID:
            return full(SQL_FALSE);
        case SQL_ATTR_KEYSET_SIZE:
            return full(0);
        case SQL_ATTR_FETCH_BOOKMARK_PTR:
            return pointer(FFetchBookmark);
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
