#include "odbc/ODBC_Statement.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/Encoding.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/convert/ODBCDataTypeMap.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/SQLInfo.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Frame.h"
#include "odbc/ODBC_Macros.h"
#include "odbc/ODBC_StatementParts.h"
#include "odbc/ODBC_StatementTransfer.h"
#include "odbc/ODBC_StringArgs.h"
#include "odbc/ODBC_TypeInfo.h"
#include "odbc/ODBC_Types.h"
#include "tds/Tds5Classes.h"

// The statement engine: results, fetch, SQLGetData and bound columns.
namespace halvik {

using namespace statement_detail;

namespace {

// The internal types of the server's unsigned integers (tinyint among them).
bool IsUnsignedInteger(TDataType type) {
    return type == TDataType::dtUInt8 || type == TDataType::dtUInt16 || type == TDataType::dtUInt32 ||
           type == TDataType::dtUInt64;
}

bool IsNumericSqlType(SQLSMALLINT sqlType) {
    switch (sqlType) {
        case SQL_NUMERIC:
        case SQL_DECIMAL:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT:
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return true;
        default:
            return false;
    }
}

// The code the type rows list for a column: the server's marks of identity and money columns
// first, else its sub type.
uint16_t TypeRowCode(const TFieldDesc& field) {
    constexpr uint16_t IdentityCode = 4096;
    constexpr uint16_t MoneyCode = 8192;
    constexpr uint16_t SmallMoneyCode = 16384;
    constexpr uint16_t MoneySubType = 19;
    if (field.FAutoIncrement) {
        return IdentityCode;
    }
    if (field.SubDataType() == MoneySubType) {
        return field.FLength == 10 ? SmallMoneyCode : MoneyCode;  // smallmoney's 10 digits
    }
    return field.SubDataType();
}

}  // namespace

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

void TStatementEngine::ApplyQueryTimeout(TCRCommand& command) const {
    // Seconds the command waits for its answer (0: no limit).
    command.SetProp(propQueryTimeout, TVariant(static_cast<int32_t>(std::min<SQLULEN>(FQueryTimeout, INT32_MAX))));
}

bool TStatementEngine::AwaitsDescribe() const noexcept {
    const TState state = FStatement.State();
    return !FHasResult && !FDescribed && FDescribable && FRecordSet &&
           (state == TState::ssSqlParsed || state == TState::ssPrepared || state == TState::ssBoundParams);
}

void TStatementEngine::DescribeBeforeExecute() {
    // A prepared query is described by sending it with no rows asked for (TOP 0 or fmtonly),
    // its parameters NULL; nothing else runs, and the statement stays prepared.
    if (!AwaitsDescribe()) {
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
    ApplyQueryTimeout(command);
    tds->DescribeOnly = true;
    try {
        FRecordSet->SetProp(propUniDirectional, true);
        FRecordSet->Open();
    } catch (...) {
        tds->DescribeOnly = false;
        throw;
    }
    tds->DescribeOnly = false;
    RefuseWideResult();
    FDescribed = FRecordSet->FieldDescs().Count() > 0;
    ForgetResultColumns();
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
    const TColumnShape shape = ShapeOf(column);
    if (dataType != nullptr) {
        *dataType = shape.SqlType;
    }
    if (columnSize != nullptr) {
        *columnSize = shape.Size;
    }
    if (decimalDigits != nullptr) {
        *decimalDigits = shape.Digits;
    }
    if (nullable != nullptr) {
        *nullable = shape.Nullable;
    }
}

TStatementEngine::TColumnShape TStatementEngine::ShapeOf(SQLUSMALLINT column) const {
    const TFieldDesc& field = Column(column);
    const TODBCTypeInfos& rules = FStatement.Connection().TypeInfoRules();
    TColumnShape shape;
    shape.SqlType = GetSQLType(field.DataType(), field.SubDataType(), OdbcVersion());
    const SQLSMALLINT sqlType = shape.SqlType;
    shape.Unsigned = !IsNumericSqlType(sqlType) || IsUnsignedInteger(field.DataType());
    shape.Nullable = field.FRequired ? SQL_NO_NULLS : SQL_NULLABLE;
    // Fraction digits of the date-time kinds: bigdatetime and bigtime carry microseconds,
    // datetime and time milliseconds (their 1/300 s read as three digits), as their text has;
    // smalldatetime holds whole minutes ("yyyy-mm-dd hh:mm:ss", no fraction).
    const bool micro = field.SubDataType() == BigDateTimeSubType || field.SubDataType() == BigTimeSubType;
    const SQLSMALLINT fraction = micro ? static_cast<SQLSMALLINT>(field.FScale > 0 ? field.FScale : 6)
                                 : field.SubDataType() == SmallDateTimeSubType ? 0
                                                                                 : 3;
    const bool timeOfDay = IsTimeOfDay(field.DataType(), field.SubDataType());
    const bool timestamp = sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_TIMESTAMP;
    const bool time = sqlType == SQL_TYPE_TIME || sqlType == SQL_TIME;
    shape.Digits = sqlType == SQL_NUMERIC || sqlType == SQL_DECIMAL ? static_cast<SQLSMALLINT>(field.FScale)
                   : timestamp || (time && timeOfDay)               ? fraction
                                                                    : 0;
    // The long types hold what a length can state (unitext too: 2^31 - 1 bytes).
    const bool isLong = sqlType == SQL_LONGVARCHAR || sqlType == SQL_WLONGVARCHAR || sqlType == SQL_LONGVARBINARY;
    const int32_t length = isLong ? INT32_MAX : field.FLength;
    switch (sqlType) {
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_TINYINT:
        case SQL_BIGINT:
            // The digits of the server's type: an unsigned smallint described as SQL_INTEGER
            // still holds 5, an unsigned int as SQL_BIGINT 10, an unsigned bigint 20.
            shape.Size = IntegerDigits(field.DataType());
            break;
        default:
            // smalldatetime's size is its type row's, "yyyy-mm-dd hh:mm".
            shape.Size = timestamp && field.SubDataType() == SmallDateTimeSubType
                             ? 16
                             : static_cast<SQLULEN>(
                                   std::max(rules.GetColumnSize(sqlType, length, shape.Digits, shape.Unsigned), 0));
            break;
    }
    const auto size = static_cast<int32_t>(std::min<SQLULEN>(shape.Size, INT32_MAX));
    // A date-time value is displayed as its column size's characters.
    shape.Display = timestamp || time || sqlType == SQL_TYPE_DATE || sqlType == SQL_DATE
                        ? static_cast<SQLLEN>(size)
                        : rules.GetDisplaySize(sqlType, size, shape.Digits, shape.Unsigned);
    // The transfer octet length is what the type's default C type takes. The size rules give
    // the catalog's text length for bigint (20) and none for bit; ODBC 3 transfers them as
    // SQL_C_SBIGINT (8 bytes) and SQL_C_BIT (1 byte).
    shape.Octet = sqlType == SQL_BIGINT ? 8
                  : sqlType == SQL_BIT  ? 1
                                        : static_cast<SQLLEN>(rules.GetOctetLength(sqlType, size).value_or(0));
    shape.Radix = TODBCTypeInfos::GetNumPrecRadix(sqlType).value_or(0);
    return shape;
}

size_t TStatementEngine::FindTypeRow(SQLUSMALLINT column) const {
    const TFieldDesc& field = Column(column);
    const TODBCTypeInfos& rules = FStatement.Connection().TypeInfoRules();
    const SQLSMALLINT sqlType = GetSQLType(field.DataType(), field.SubDataType(), OdbcVersion());
    if (const std::string name = ServerTypeName(column); !name.empty()) {
        const std::vector<TODBCTypeInfo>& rows = rules.Rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].DataType == sqlType && rows[i].TypeName == name) {
                return i;
            }
        }
    }
    return rules.FindTypeInfoIndex(sqlType, TypeRowCode(field), field.FLength);
}

const TODBCTypeInfo& TStatementEngine::TypeRowOf(SQLUSMALLINT column) const {
    return FStatement.Connection()
        .TypeInfoRules()
        .Rows()[FStatement.IRD()->ResultColumn(column).GetTypeInfoIndex()];
}

void TStatementEngine::ForgetResultColumns() noexcept {
    if (TODBCDescriptors* ird = FStatement.IRD()) {
        ird->ForgetResultColumns();
    }
}

std::string TStatementEngine::TableNamePart(SQLUSMALLINT column, SQLUSMALLINT field) {
    const auto* desc = dynamic_cast<const TCRFieldDesc*>(&Column(column));
    if (desc == nullptr || desc->FTableInfo == nullptr || FLocalResult) {
        return {};
    }
    auto* recordSet = dynamic_cast<TCRRecordSet*>(FRecordSet.get());
    if (recordSet == nullptr) {
        return {};
    }
    recordSet->PrepareUpdateInfo();
    if (desc->FTableInfo == nullptr) {
        return {};
    }
    // The database and owner the server named for the column's table; where it named none,
    // those of the table's name as written, else the connection's current ones.
    // A name the server gave with its database or owner is the bare name (it may hold a dot).
    const TCRTableInfo& table = *desc->FTableInfo;
    const TSQLInfo& sqlInfo = recordSet->GetCommand().GetSQLInfo();
    const bool named = !table.Catalog().empty() || !table.Schema().empty();
    const TSQLObjectInfo parts =
        named ? TSQLObjectInfo{table.TableName(), {}, {}, {}} : sqlInfo.SplitObjectName(table.TableName());
    switch (field) {
        case SQL_DESC_CATALOG_NAME: {
            std::string catalog = !table.Catalog().empty() ? table.Catalog() : sqlInfo.UnQuote(parts.Catalog);
            return catalog.empty() ? FStatement.Connection().GetCurrentCatalog() : catalog;
        }
        case SQL_DESC_SCHEMA_NAME: {
            std::string schema = !table.Schema().empty() ? table.Schema() : sqlInfo.UnQuote(parts.Schema);
            return schema.empty() ? FStatement.Connection().GetCurrentSchema() : schema;
        }
        default:
            return named ? parts.Name : sqlInfo.UnQuote(parts.Name);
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
    const TColumnShape shape = ShapeOf(column);
    const SQLSMALLINT sqlType = shape.SqlType;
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
    const auto flag = [&](bool value) { number(value ? SQL_TRUE : SQL_FALSE); };
    switch (field) {
        case SQL_DESC_NAME:
        case SQL_DESC_LABEL:
        case SQL_COLUMN_NAME:
            text(desc.FName);
            break;
        case SQL_DESC_BASE_COLUMN_NAME: {
            // A column of the server's result without a table is an expression: it has no
            // base column (its actual name is only its label).
            const auto* server = dynamic_cast<const TCRFieldDesc*>(&desc);
            text(FLocalResult || (server != nullptr && server->FTableInfo != nullptr) ? desc.FActualName
                                                                                      : std::string());
            break;
        }
        case SQL_DESC_TABLE_NAME:
        case SQL_DESC_BASE_TABLE_NAME:
        case SQL_DESC_SCHEMA_NAME:
        case SQL_DESC_CATALOG_NAME:
            text(TableNamePart(column, field));
            break;
        case SQL_DESC_TYPE_NAME: {
            // The server's own name of the type where it sent one ("unsigned smallint",
            // "univarchar"), else the type row's.
            std::string name = ServerTypeName(column);
            text(!name.empty() ? name : TypeRowOf(column).TypeName);
            break;
        }
        case SQL_DESC_LOCAL_TYPE_NAME:
            text(TypeRowOf(column).LocalTypeName.value_or(std::string()));
            break;
        case SQL_DESC_LITERAL_PREFIX:
            text(TypeRowOf(column).LiteralPrefix.value_or(std::string()));
            break;
        case SQL_DESC_LITERAL_SUFFIX:
            text(TypeRowOf(column).LiteralSuffix.value_or(std::string()));
            break;
        case SQL_DESC_CASE_SENSITIVE:
            flag(TypeRowOf(column).CaseSensitive != 0);
            break;
        case SQL_DESC_SEARCHABLE:
            number(TypeRowOf(column).Searchable);
            break;
        case SQL_DESC_FIXED_PREC_SCALE:
            // A type whose precision and scale are the server's own (money, smallmoney), as
            // its type row says. The fixed-length mark of the column format is no such thing:
            // a float or a numeric declared NOT NULL arrives in a fixed-length format.
            flag(TypeRowOf(column).FixedPrecScale != 0);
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
            number(dateTime ? static_cast<SQLLEN>(shape.Digits) : static_cast<SQLLEN>(shape.Size));
            break;
        }
        case SQL_DESC_LENGTH:
        case SQL_COLUMN_PRECISION:
            number(static_cast<SQLLEN>(shape.Size));
            break;
        case SQL_DESC_OCTET_LENGTH:
        case SQL_COLUMN_LENGTH:  // ODBC 2's length is the transfer octet length
            number(shape.Octet);
            break;
        case SQL_DESC_DISPLAY_SIZE:
            number(shape.Display);
            break;
        case SQL_DESC_SCALE:
        case SQL_COLUMN_SCALE:
            number(shape.Digits);
            break;
        case SQL_DESC_NULLABLE:
        case SQL_COLUMN_NULLABLE:
            number(shape.Nullable);
            break;
        case SQL_DESC_UNSIGNED:
            flag(shape.Unsigned);
            break;
        case SQL_DESC_AUTO_UNIQUE_VALUE:
            flag(desc.FAutoIncrement);
            break;
        case SQL_DESC_UNNAMED:
            number(desc.FName.empty() ? SQL_UNNAMED : SQL_NAMED);
            break;
        case SQL_DESC_UPDATABLE:
            // A result made in memory (catalog answers, type rows) is never written.
            number(desc.FReadOnly || FLocalResult ? SQL_ATTR_READONLY : SQL_ATTR_WRITE);
            break;
        case SQL_DESC_NUM_PREC_RADIX:
            number(shape.Radix);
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

std::string TStatementEngine::ServerTypeName(SQLUSMALLINT column) const {
    const TTDS5RecordSet* results = FServerRecordSet;
    if (results == nullptr || FLocalResult) {
        return {};
    }
    const auto index = static_cast<size_t>(Column(column).FActualFieldNo);
    const std::vector<TColumnDescription>& descriptions = results->Descriptions();
    return index < descriptions.size() ? std::string(descriptions[index].TypeName) : std::string();
}

TTDS5RecordSet* TStatementEngine::ServerResults() const {
    if (FServerRecordSet == nullptr || FLocalResult) {
        return nullptr;
    }
    return FServerRecordSet->Command().EachResult ? FServerRecordSet : nullptr;
}

void TStatementEngine::DiscardFurtherResults() noexcept {
    try {
        TTDS5RecordSet* results = ServerResults();
        if (results == nullptr || results->Active()) {
            return;
        }
        // An answer found whole and read to its end stays so until the command's next request
        // (another answer number): closing the cursor and running the next text ask once.
        const uint64_t answer = results->Command().Context().AnswerNumber();
        if (answer != 0 && answer == FSettledAnswer) {
            return;
        }
        // While the answer still arrives, whether further results follow is not asked: the
        // question waits for the next packet, without the bound the abandoning read has.
        if (!results->Command().Context().ResponseComplete() || results->Command().HasFurtherResults()) {
            results->Command().AbandonAnswer();
        } else {
            FSettledAnswer = answer;
        }
    } catch (...) {
        // Errors of results the application gave up on are not its own.
    }
}

int64_t TStatementEngine::OpenedResultCount() const {
    if (TTDS5RecordSet* results = ServerResults()) {
        return results->Command().CurrentResultCount();
    }
    TVariant affected;
    FRecordSet->GetCommand().GetProp(propRowsAffected, affected);
    return affected.IsEmptyOrNull() ? -1 : affected.AsInt64();
}

void TStatementEngine::RefuseWideResult() {
    constexpr size_t MaxColumns = 32767;
    const size_t count = FRecordSet->FieldDescs().Count();
    if (count <= MaxColumns) {
        return;
    }
    try {
        FRecordSet->Close();
    } catch (...) {
        // The refusal below is what the application learns.
    }
    DiscardFurtherResults();
    FHasResult = false;
    FDescribed = false;
    throw Exception("The result has " + std::to_string(count) + " columns; ODBC describes at most " +
                    std::to_string(MaxColumns));
}

void TStatementEngine::TakeRowBuffer() {
    const size_t size = FRecordSet->RecBufSize();
    if (FSpareRowBuffer && FSpareRowBufferSize == size) {
        FRowBuffer = std::move(FSpareRowBuffer);
    } else {
        FRowBuffer = FRecordSet->AllocRecBuf();
    }
    FRowBufferSize = size;
}

void TStatementEngine::TakeOpenedResult() {
    FHasResult = FRecordSet->FieldDescs().Count() > 0;
    ForgetResultColumns();
    FStatement.SetRowsAffected(FHasResult ? -1 : OpenedResultCount());
    FStatement.SetState(FHasResult ? TState::ssFetching : TState::ssExecuted);
    if (FHasResult) {
        TakeRowBuffer();
        FRecordSet->SetToBegin();
        // The open read the first block: a forward cursor's first fetch looks there first.
        FRowsStagedAhead = !FScrollable;
    }
}

SQLRETURN TStatementEngine::MoreResults() {
    if (FStatement.State() == TState::ssNeedParamData || FStatement.State() == TState::ssNeedColumnData) {
        FStatement.PostError(TSQLState::ssHY010);
        return SQL_ERROR;
    }
    // After a lost link "no further result" would hide that the result was cut short.
    FStatement.Connection().CheckLinkAlive();
    if (IsBefore(FStatement.State(), TState::ssExecuted)) {
        return SQL_NO_DATA;
    }
    // A kept result with rows is left: what follows is the statement's own record set's.
    ReturnHomeRecordSet();
    TTDS5RecordSet* results = ServerResults();
    if (results == nullptr || FStatement.State() == TState::ssParamDataAvailable ||
        (FLiveCurrent && !results->Active() && !results->Command().HasFurtherResults() && FKept.empty() &&
         FQueuedSets.empty())) {
        ResetCursor();
        return SQL_NO_DATA;
    }
    // The next result the server sent, with its own columns, count and messages; an error of
    // it fails this call, and the results after it stay for the next one.
    ClearCursorState();
    FStatement.SetRowsAffected(-1);
    FStatement.SetState(TState::ssExecuted);
    if (FLiveCurrent) {
        return PresentLive();
    }
    return PresentKept();
}

SQLRETURN TStatementEngine::PresentLive() {
    TTDS5RecordSet* results = ServerResults();
    bool opened = false;
    if (FLiveRead) {
        // SQLEndTran read the answer's rest and kept it.
        FLiveRead = false;
        if (results->Active()) {
            const TCRRecordSet::TStoreLock store = results->LockStore();
            results->Close();
        }
    } else if (results->Active() || results->Command().HasFurtherResults()) {
        try {
            opened = results->OpenNextResult();
        } catch (...) {
            if (!CancelRequested()) {
                // A later result of a parameter set that failed fails its set; the sets after it
                // run only if the application asks for their results.
                if (!FSingleParamSet) {
                    MarkSet(FOpenSet, SQL_PARAM_ERROR);
                }
                HoldQueuedSets();
                throw;
            }
            // Interrupted by SQLCancel from another thread while it waited for the next result.
            return CloseCancelled();
        }
        if (!opened) {
            // Every result is read: the output parameters and the return status are in.
            ReturnOutputParams(FOpenSet);
        }
    }
    if (opened) {
        RefuseWideResult();
        TakeOpenedResult();
        return SQLStateToReturnCode(CallWorstState());
    }
    FLiveCurrent = false;
    return PresentKept();
}

SQLRETURN TStatementEngine::PresentKept() {
    for (;;) {
        if (FKept.empty()) {
            if (FQueuedSets.empty()) {
                ResetCursor();
                return SQL_NO_DATA;
            }
            return RunQueuedSet();
        }
        TKeptResult kept = std::move(FKept.front());
        FKept.pop_front();
        for (TODBCError& message : kept.Messages) {
            FStatement.PostServerError(message.State, std::move(message.Message), message.NativeError);
        }
        FOpenSet = kept.Set;
        switch (kept.Kind) {
            case TKeptResult::TKind::krSetEnd:
                // The set's output values and return status, into the application's buffers now.
                RestoreParams(kept.Outputs);
                FKeptReturnStatus = kept.ReturnStatus;
                try {
                    ReturnOutputParams(kept.Set);
                } catch (...) {
                    FKeptReturnStatus.reset();
                    throw;
                }
                FKeptReturnStatus.reset();
                continue;
            case TKeptResult::TKind::krCount:
                FHasResult = false;
                FStatement.SetRowsAffected(kept.Count);
                return SQLStateToReturnCode(CallWorstState());
            case TKeptResult::TKind::krRows:
                // Read whole by SQLEndTran into a record set of its own, which the cursor reads
                // until the next result.
                PresentKeptRows(std::move(kept.Rows));
                RefuseWideResult();
                TakeOpenedResult();
                return SQLStateToReturnCode(CallWorstState());
            case TKeptResult::TKind::krLive:
                FLiveCurrent = true;
                if (!kept.Opened) {
                    return PresentLive();  // the rest of a failed set's answer
                }
                RefuseWideResult();
                TakeOpenedResult();
                return SQLStateToReturnCode(CallWorstState());
        }
    }
}

SQLRETURN TStatementEngine::RunQueuedSet() {
    FQueueHeld = false;
    if (CancelRequested()) {
        return CloseCancelled();  // cancelled as the set before it ended
    }
    TQueuedSet queued = std::move(FQueuedSets.front());
    FQueuedSets.pop_front();
    FOpenSet = queued.Set;
    RestoreParams(queued);
    // The record set's answer is the one handed out from here on, also the rest of a set that
    // fails.
    FLiveCurrent = true;
    const size_t records = FStatement.ErrorCount();
    try {
        FStatement.Connection().EnsureTransaction(SessionGate());
        RunOnce();
    } catch (...) {
        NoteQueuedSetRan(queued.Set, SQL_PARAM_ERROR);  // failed, or cut short by a cancel
        if (CancelRequested()) {
            return CloseCancelled();
        }
        HoldQueuedSets();
        throw;
    }
    NoteQueuedSetRan(queued.Set, queued.ValuesWarned ? SQL_PARAM_SUCCESS_WITH_INFO : SuccessStatus(records));
    TakeOpenedResult();
    return SQLStateToReturnCode(CallWorstState());
}

TSQLState TStatementEngine::ConvertColumn(SQLUSMALLINT column, int16_t cType, TTargetValue& target) {
    const TFieldDesc& field = Column(column);
    TVariant value;
    ReadFieldValue(*FRecordSet, field, FRowBuffer.get(), cType, value);
    try {
        return ToTarget(value, field.DataType(), field.SubDataType(), static_cast<int16_t>(field.FScale), cType,
                        target);
    } catch (const Exception&) {
        return TSQLState::ss22018;
    }
}

// Inline in Fetch and FetchNextStaged, so that the one-row fetch makes one call frame for its row.
[[gnu::always_inline]] inline bool TStatementEngine::FetchStagedRow(SQLUSMALLINT* statuses, size_t& errors,
                                                                    bool& warnings) {
    if (FEndReached || (FMaxRows != 0 && FRowNumber >= FMaxRows)) {
        return false;  // FetchOneRow's own answer
    }
    // Held while the row is written: its values may lie in the store's blocks.
    const std::unique_lock<std::recursive_mutex> staged = FRecordSet->StepStagedRow(FRowBuffer.get());
    if (!staged.owns_lock()) {
        return false;
    }
    // What FetchOneRow and FetchRowset do for a row they found.
    if (FCancelled.load(std::memory_order_acquire)) [[unlikely]] {
        FailIfCancelled();
    }
    ++FRowNumber;
    FRowLoaded = true;
    FGetDataColumn = 0;
    TSQLState rowState = TSQLState::ssSuccess;
    if (FRetrieveData == SQL_RD_ON) {
        // WriteBound's common way: the plan made for these bindings (empty when every column is
        // read with SQLGetData), no bookmark column.
        const TODBCDescriptors& ard = *FStatement.ARD();
        if (FPlan.IsValidFor(ard.BindType) && !BookmarkBound()) [[likely]] {
            if (!FPlan.IsEmpty()) {
                rowState = FPlan.WriteRow(*FRecordSet, FRowBuffer.get(), 0,
                                          ard.BindOffsetPtr != nullptr ? LoadLen(ard.BindOffsetPtr) : 0);
                if (rowState != TSQLState::ssSuccess) {
                    PostPlanFailures(1);
                }
            }
        } else {
            rowState = WriteBound(0, 1);
        }
    }
    NoteRowState(statuses, 0, rowState, errors, warnings);
    return true;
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
    const bool bookmark = !FColumns.empty() && (FColumns[0].Data != nullptr || FColumns[0].Indicator != nullptr);
    if (FPlan.IsEmpty() && !bookmark) {
        return TSQLState::ssSuccess;  // nothing bound: rows read with SQLGetData only
    }
    const SQLLEN offset = ard.BindOffsetPtr != nullptr ? LoadLen(ard.BindOffsetPtr) : 0;
    TSQLState worst = TSQLState::ssSuccess;
    if (!FPlan.IsEmpty()) {
        worst = FPlan.WriteRow(*FRecordSet, FRowBuffer.get(), rowInSet, offset);
        if (worst != TSQLState::ssSuccess) {
            PostPlanFailures(rowNumber);
        }
    }
    if (bookmark) {
        worst = std::max(worst, WriteBookmark(rowInSet, rowNumber, offset));
    }
    return worst;
}

void TStatementEngine::PostPlanFailures(int64_t rowNumber) {
    for (const TTransferPlan::TFailure& failure : FPlan.Failures()) {
        FStatement.AddError(rowNumber, failure.Column, failure.State, {});
    }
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
    // A keyset-driven cursor's read by key changes rows in the store behind the row buffer's
    // back: its row is always copied again.
    TouchRow(n);
    TItemHeader* item = FRowItems[n - 1];
    if (FSmartFetch || FRecordSet->CurrentItem() != item) {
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
            // The move is by the rowset the previous fetch delivered, whatever size this one
            // asks for: a changed rowset size neither skips nor repeats rows.
            return absolute(static_cast<SQLLEN>(current == BeforeStart ? 1 : current + FRowsetSize));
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
    // The rest of each row from the block's records, checked once for the block when they hold
    // every column already.
    size_t recordStep = 0;
    uint8_t* const records = retrieve ? FDirectPlan.RestRecords(*FRecordSet, got, recordStep) : nullptr;
    // Column by column where every column has a direct routine: a row marked there is written
    // again on its own below, which names its failures.
    bool byColumn = false;
    if (records != nullptr) {
        if (FRedoRows.size() < got) {
            FRedoRows.resize(got);
        }
        const std::span<uint8_t> redo(FRedoRows.data(), got);
        std::fill(redo.begin(), redo.end(), uint8_t{0});
        byColumn = FDirectPlan.WriteRestRows(records, recordStep, got, fetched, offset, redo);
    }
    // The rows noted one by one: none when every row went through column by column with
    // success (nothing is left to write again or to name).
    size_t noted = got;
    if (byColumn && std::memchr(FRedoRows.data(), 1, got) == nullptr) {
        if (statuses != nullptr) {
            std::fill_n(statuses + fetched, got, static_cast<SQLUSMALLINT>(SQL_ROW_SUCCESS));
        }
        noted = 0;
    }
    for (size_t i = 0; i < noted; ++i) {
        const size_t rowInSet = fetched + i;
        if (byColumn && FRedoRows[i] == 0) {
            // Written whole with success above.
            if (statuses != nullptr) {
                statuses[rowInSet] = SQL_ROW_SUCCESS;
            }
            continue;
        }
        TSQLState rowState = TSQLState::ssSuccess;
        if (retrieve) {
            if (records != nullptr) {
                rowState = FDirectPlan.WriteRestFrom(*FRecordSet, records + i * recordStep, i, rowInSet, offset);
            } else {
                rowState = FDirectPlan.WriteRest(*FRecordSet, FRowBuffer.get(), i, rowInSet, offset);
            }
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
        if (fetched == 0 || CancelRequested()) {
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
    FRowsetSize = rowset;
    FAfterEnd = false;
    if (FSmartFetch) {
        // One data statement reads a whole rowset (or the keyset fetch size, when larger). A
        // dynamic cursor lets go of the rows it read before: the new rowset reads its rows again.
        FSmartFetch->FetchRows = std::max<size_t>(rowset, TCRRecordSet::DefaultFetchRows);
        FSmartFetch->ReleaseFetched();
    }
    try {
        for (; fetched < rowset; ++fetched) {
            if (!ReachRow(start + fetched)) {
                break;
            }
            LoadRow(start + fetched);
            FRowNumber = start + fetched;
            if (RowDeleted(start + fetched)) {
                // Deleted through this cursor: the row keeps its place, its buffers are left alone.
                if (statuses != nullptr) {
                    statuses[fetched] = SQL_ROW_DELETED;
                }
                continue;
            }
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
    if (!CheckCursorCallState()) {
        return SQL_ERROR;
    }
    // The rows read before a lost link are not the whole result: never an end of data.
    FStatement.Connection().CheckLinkAlive();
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
    SyncBindings();
    if (FUseBookmarks == SQL_UB_OFF && BookmarkBound()) {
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
        // The store's locks for the whole rowset, also when its rows are in the store already:
        // another statement of the connection may be reading the rest of this answer into it.
        // A forward rowset whose rows all lie in the store needs only the fetch lock (nothing
        // is read from the server); the previous fetch tells whether that is worth asking.
        if (FRowsStagedAhead && rowset == 1 && FetchStagedRow(statuses, errors, warnings)) {
            fetched = 1;
        } else {
            std::unique_lock<std::recursive_mutex> staged;
            if (FRowsStagedAhead && rowset > 1) {
                staged = FRecordSet->LockStagedRows(rowset);
            }
            std::optional<TCRRecordSet::TStoreLock> store;
            if (!staged.owns_lock()) {
                store.emplace(FRecordSet->LockStore());
            }
            FetchRowset(orientation, offset, rowset, fetched, errors, warnings);
        }
        FRowsStagedAhead = !FScrollable && fetched == rowset;
    } catch (...) {
        return FetchFailed();
    }
    if (statuses != nullptr) {
        for (size_t i = fetched; i < rowset; ++i) {
            statuses[i] = SQL_ROW_NOROW;
        }
    }
    if (ird.RowsProcessedPtr != nullptr) {
        *ird.RowsProcessedPtr = fetched;
    }
    FRowsetRows = fetched;
    if (fetched == 0) {
        FStatement.SetState(TState::ssFetched);
        return SQL_NO_DATA;
    }
    if (FStatement.State() == TState::ssFetched) {
        FStatement.SetState(TState::ssFetching);  // a scrollable cursor moved back into its rows
    }
    return FetchedReturn(errors == fetched, errors > 0 || warnings);
}

SQLRETURN TStatementEngine::FetchFailed() {
    // A read that failed may have released the rows the row buffer points into.
    FRowLoaded = false;
    FRowsStagedAhead = false;
    if (!CancelRequested()) {
        throw;
    }
    // Interrupted by SQLCancel from another thread: this thread closes its own cursor.
    return CloseCancelled();
}

SQLRETURN TStatementEngine::CloseCancelled() {
    ResetCursorQuietly();
    FStatement.PostError(TSQLState::ssHY008);
    return SQL_ERROR;
}

SQLRETURN TStatementEngine::FetchedReturn(bool allFailed, bool withInfo) const noexcept {
    if (allFailed) {
        return SQL_ERROR;
    }
    // 01000: informational messages of the server read with the rows.
    return withInfo || FStatement.HighestState() == TSQLState::ss01S06 || CallWorstState() == TSQLState::ss01000
               ? SQL_SUCCESS_WITH_INFO
               : SQL_SUCCESS;
}

SQLRETURN TStatementEngine::FetchNextStaged() {
    // FetchNext checked the cursor's state, the orientation, the bindings, the rowset size and
    // the kept error; left are the link (lost in another statement's read meanwhile) and a
    // bookmark column with bookmarks since turned off, which Fetch reports.
    FStatement.Connection().CheckLinkAlive();
    if (FUseBookmarks == SQL_UB_OFF && BookmarkBound()) [[unlikely]] {
        return Fetch(SQL_FETCH_NEXT, 0);
    }
    const TODBCDescriptors& ird = *FStatement.IRD();
    size_t errors = 0;
    bool warnings = false;
    try {
        if (!FetchStagedRow(ird.ArrayStatusPtr, errors, warnings)) {
            // Past the last row of a result read whole (not at the row limit, which keeps the
            // store where it is): the end, as Fetch would find it.
            if (!FEndReached && (FMaxRows == 0 || FRowNumber < FMaxRows) && FRecordSet->StepPastLastRow()) {
                // What Fetch makes of the end of a forward result: no row, the end reached.
                FailIfCancelled();
                FEndReached = true;
                FRowLoaded = false;
                FRowsStagedAhead = false;
                if (ird.ArrayStatusPtr != nullptr) {
                    ird.ArrayStatusPtr[0] = SQL_ROW_NOROW;
                }
                if (ird.RowsProcessedPtr != nullptr) {
                    *ird.RowsProcessedPtr = 0;
                }
                FRowsetRows = 0;
                FStatement.SetState(TState::ssFetched);
                return SQL_NO_DATA;
            }
            // The row has to be read: nothing changed yet, and Fetch need not look for a staged
            // row again (it sets the hint anew).
            FRowsStagedAhead = false;
            return Fetch(SQL_FETCH_NEXT, 0);
        }
    } catch (...) {
        return FetchFailed();
    }
    // The rowset was taken whole again: FRowsStagedAhead stays.
    if (ird.RowsProcessedPtr != nullptr) {
        *ird.RowsProcessedPtr = 1;
    }
    FRowsetRows = 1;
    return FetchedReturn(errors != 0, warnings);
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
    // 22002 (no indicator for a null) and 22003 (a number without room for its whole digits).
    if (written > TSQLState::ss02000) {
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

const TBlob* TStatementEngine::StreamedBlob(SQLUSMALLINT column, int16_t cType) {
    // A large value whose C form is its stored bytes as they are is handed out piece by piece
    // from its blob: the first SQLGetData copies nothing whole.
    const TFieldDesc& field = Column(column);
    const TDataType type = field.DataType();
    const bool asIs = (type == TDataType::dtBlob && cType == SQL_C_BINARY) ||
                      (type == TDataType::dtMemo && (cType == SQL_C_CHAR || cType == SQL_C_BINARY)) ||
                      (type == TDataType::dtWideMemo && (cType == SQL_C_WCHAR || cType == SQL_C_BINARY));
    if (!asIs || field.HasParent() || FRecordSet->GetNull(field, FRowBuffer.get())) {
        return nullptr;
    }
    const auto* blob = static_cast<const TBlob*>(TData::FieldPointer(field, FRowBuffer.get()));
    return blob != nullptr && blob->IsUnicode() == (type == TDataType::dtWideMemo) && !blob->GetUseRollback()
               ? blob
               : nullptr;
}

SQLRETURN TStatementEngine::GetBookmarkData(SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                                            SQLLEN* strLenOrInd) {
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

SQLRETURN TStatementEngine::GetDataChecked(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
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
    if (cType == SQL_ARD_TYPE && !ArdTargetType(column, cType)) [[unlikely]] {
        return SQL_ERROR;
    }
    if (column == 0 && FUseBookmarks != SQL_UB_OFF) {
        return GetBookmarkData(cType, target, bufferLength, strLenOrInd);
    }
    // A route known for the column (found on an earlier row of this result) says the column
    // is one of the result's.
    const TTransferPlan::TGetDataRoute* route = FPlan.KnownGetDataRoute(column, cType);
    if (route == nullptr) {
        if (column == 0 || column > static_cast<SQLUSMALLINT>(ColumnCount())) {
            FStatement.PostError(TSQLState::ss07009);
            return SQL_ERROR;
        }
        route = &FPlan.FindGetDataRoute(*FRecordSet, column, cType);
    }
    // A numeric structure never has a direct routine: it takes the general path, where the
    // ARD's precision and scale apply.
    if ((FGetDataColumn != column || FGetDataCType != cType) &&
        GetDataDirect(*route, column, cType, target, bufferLength, strLenOrInd)) {
        return GetDataDirectReturn();
    }
    return GetDataGeneral(column, cType, target, bufferLength, strLenOrInd);
}

SQLRETURN TStatementEngine::GetDataGeneral(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                           SQLLEN bufferLength, SQLLEN* strLenOrInd) {
    int16_t effective = cType == SQL_C_DEFAULT ? GetDefaultCType(Column(column).DataType(), Column(column).SubDataType())
                                               : cType;
    if (FGetDataColumn != column || FGetDataCType != cType) {
        // The kept value is this column's only once converted: reading a value the store
        // cannot read throws, and a retry must not hand out the value kept before.
        FGetDataColumn = 0;
        FGetDataFromBlob = StreamedBlob(column, effective) != nullptr;
        TSQLState converted =
            FGetDataFromBlob ? TSQLState::ssSuccess : ConvertColumn(column, cType, FGetDataValue);
        if (cType == SQL_C_NUMERIC && converted < TSQLState::ss02000 && !FGetDataValue.IsNull) {
            // The numeric at the precision and scale the application set on the ARD.
            int16_t precision = -1;
            int16_t scale = -1;
            NumericTarget(column, precision, scale);
            if (scale >= 0) {
                converted = std::max(converted, RescaleNumeric(FGetDataValue.Fixed, precision, scale));
            }
        }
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
    size_t taken = 0;
    const TBlob* blob = FGetDataFromBlob ? StreamedBlob(column, effective) : nullptr;
    const TSQLState written =
        blob != nullptr
            ? WriteBlobTarget(*blob, effective, target, bufferLength, strLenOrInd, strLenOrInd, FGetDataOffset, taken)
            : WriteTarget(FGetDataValue, effective, target, bufferLength, strLenOrInd, strLenOrInd, FGetDataOffset,
                          taken);
    // 22002 (no indicator for a null) and 22003 (a number without room for its whole digits).
    if (written > TSQLState::ss02000) {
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

namespace {

// What a record of the ARD binds, read once when the plans are made.
TColumnBinding BindingOf(const TAppDesc& record) {
    TColumnBinding binding;
    binding.CType = record.GetConciseType();
    binding.Data = record.DataPtr();
    binding.BufferLength = static_cast<SQLLEN>(record.GetOctetLength());
    binding.Indicator = record.IndicatorPtr();
    binding.Length = record.OctetLengthPtr();
    binding.SeparateLength = binding.Indicator != binding.Length;
    if (binding.CType == SQL_C_NUMERIC) {
        binding.Precision = record.GetPrecision();
        binding.Scale = record.GetScale();
    }
    return binding;
}

bool IsBound(const TAppDesc& record) noexcept {
    return record.DataPtr() != nullptr || record.IndicatorPtr() != nullptr || record.OctetLengthPtr() != nullptr;
}

// SQLBindCol's fields of a record: the C type, the buffer and its length, one variable for
// the length and the indicator.
void BindRecord(TAppDesc& record, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength, SQLLEN* indicator) {
    record.SetConciseType(cType);
    record.SetOctetLength(bufferLength);
    record.SetDataPtr(target);
    record.SetIndicatorPtr(indicator);
    record.SetOctetLengthPtr(indicator);
}

}  // namespace

void TStatementEngine::SyncBindings() {
    TODBCDescriptors& ard = *FStatement.ARD();
    if (ard.Generation() == FBindingsGeneration) {
        return;
    }
    FBindingsGeneration = ard.Generation();
    const auto count = static_cast<size_t>(std::max<int16_t>(ard.GetCount(), 0));
    FColumns.assign(count + 1, TColumnBinding{});
    if (const auto* bookmark = dynamic_cast<const TAppDesc*>(ard.BookmarkRecord())) {
        FColumns[0] = BindingOf(*bookmark);
        if (FColumns[0].Indicator == nullptr) {
            FColumns[0].Indicator = FColumns[0].Length;
        }
    }
    for (size_t c = 1; c <= count; ++c) {
        if (const auto* record = dynamic_cast<const TAppDesc*>(&ard.GetRecord(static_cast<int16_t>(c)))) {
            if (IsBound(*record)) {
                FColumns[c] = BindingOf(*record);
            }
        }
    }
    FPlan.Invalidate();
    FDirectPlan.Invalidate();  // both plans hold the bindings: neither may outlive them
}

bool TStatementEngine::ArdTargetType(SQLUSMALLINT column, SQLSMALLINT& cType) {
    // The type of the column's ARD record (the bookmark record for column 0).
    const TODBCDescriptors& ard = *FStatement.ARD();
    const TODBCBaseDescriptor* record = column == 0 ? ard.BookmarkRecord()
                                        : column <= ard.GetCount() ? &ard.GetRecord(static_cast<int16_t>(column))
                                                                   : nullptr;
    if (record == nullptr) {
        FStatement.PostError(TSQLState::ss07009);
        return false;
    }
    cType = record->GetConciseType();
    return true;
}

void TStatementEngine::NumericTarget(SQLUSMALLINT column, int16_t& precision, int16_t& scale) const {
    precision = -1;
    scale = -1;
    const TODBCDescriptors& ard = *FStatement.ARD();
    if (column == 0 || column > ard.GetCount()) {
        return;
    }
    const TODBCBaseDescriptor& record = ard.GetRecord(static_cast<int16_t>(column));
    if (record.GetConciseType() == SQL_C_NUMERIC) {
        precision = record.GetPrecision();
        scale = record.GetScale();
    }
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
    if (column > static_cast<SQLUSMALLINT>(std::numeric_limits<int16_t>::max())) {
        FStatement.PostError(TSQLState::ss07009);
        return;
    }
    // The binding lives in the ARD in use; the plans follow its change at the next fetch.
    TODBCDescriptors& ard = *FStatement.ARD();
    const bool unbind = target == nullptr && indicator == nullptr;
    if (column == 0) {
        if (unbind) {
            ard.FreeBookmarkRecord();
        } else {
            BindRecord(static_cast<TAppDesc&>(ard.CreateBookmarkRecord()), cType, target, bufferLength, indicator);
        }
    } else if (unbind) {
        if (column <= ard.GetCount()) {
            auto& record = static_cast<TAppDesc&>(ard.GetRecord(static_cast<int16_t>(column)));
            record.SetDataPtr(nullptr);
            record.SetIndicatorPtr(nullptr);
            record.SetOctetLengthPtr(nullptr);
            // SQL_DESC_COUNT becomes the highest column still bound.
            int16_t count = ard.GetCount();
            while (count > 0 && !IsBound(static_cast<const TAppDesc&>(ard.GetRecord(count)))) {
                --count;
            }
            ard.SetCount(count);
        }
    } else {
        if (column > ard.GetCount()) {
            ard.SetCount(static_cast<int16_t>(column));
        }
        BindRecord(static_cast<TAppDesc&>(ard.GetRecord(static_cast<int16_t>(column))), cType, target, bufferLength,
                   indicator);
    }
    ard.NoteChange();
}

}  // namespace halvik
