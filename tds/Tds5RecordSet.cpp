// The ASE record set: the column description of a result into field descriptors, and the
// store of the received rows into the record store's blocks through a per-column store plan.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Encoding.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "tds/ASEConnection.h"
#include "tds/Tds5Classes.h"
#include "tds/Tds5Protocol.h"
#include "tds/TdsConsts.h"
#include "tds/TdsValues.h"

namespace halvik {

namespace {

using DT = TDataType;

const char* const SConnectionBusyWithResults = "Connection is busy with results for another command";

bool IsQueryTimeout(const std::exception_ptr& error) {
    if (error == nullptr) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ETDSQueryTimeout&) {
        return true;
    } catch (...) {
        return false;
    }
}

inline uint64_t LoadUnsignedLE(const uint8_t* p, size_t size) noexcept {
    uint64_t v = 0;
    for (size_t i = size; i-- > 0;) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline int64_t LoadSignedLE(const uint8_t* p, size_t size) noexcept {
    const uint64_t v = LoadUnsignedLE(p, size);
    if (size >= 8) {
        return static_cast<int64_t>(v);
    }
    const uint64_t sign = uint64_t{1} << (size * 8 - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

// A value's bytes into a record, which may hold it unaligned.
template <typename T>
inline void StoreAs(uint8_t* dest, const T& value) {
    std::memcpy(dest, &value, sizeof(value));
}

bool IsUnsignedTds(uint8_t type) {
    switch (type) {
        case tdstype::Int1Type:
        case tdstype::UInt1Type:
        case tdstype::UInt2Type:
        case tdstype::UInt4Type:
        case tdstype::UInt8Type:
        case tdstype::UIntNType:
            return true;
        default:
            return false;
    }
}

bool IsNumericTds(uint8_t type) {
    return type == tdstype::NumericNType || type == tdstype::DecimalNType;
}

// Whether a column's bytes are UTF-16 text.
bool IsUnicodeColumn(const TTDSFieldInfo& column) {
    return column.TdsType == tdstype::UniTextType || column.UserType == 34 || column.UserType == 35 ||
           column.UserType == 36 || column.UserType == 25;
}

bool IsTextColumn(const TTDSFieldInfo& column) {
    switch (column.TdsType) {
        case tdstype::TextType:
        case tdstype::VarCharType:
        case tdstype::CharType:
        case tdstype::LongCharType:
        case tdstype::UniTextType:
        case tdstype::XmlType:
            return true;
        default:
            return IsUnicodeColumn(column);
    }
}

[[noreturn]] void RaiseTooLong(const TFieldDesc& field, size_t length) {
    throw Exception("Value of field " + field.FName + " (" + std::to_string(length) +
                    " bytes) does not fit its described length " + std::to_string(field.FLength));
}

}  // namespace

TTDS5RecordSet::TTDS5RecordSet() : TCRRecordSet(TDataTypeRules::Default()) {}

TTDS5RecordSet::~TTDS5RecordSet() {
    // The worker reads into this record set: it ends before anything of it goes.
    StopFetchWorker();
    try {
        Close();
    } catch (...) {
    }
}

std::unique_ptr<TCRCommand> TTDS5RecordSet::CreateCommand() {
    auto command = std::make_unique<TTDS5Command>();
    command->IsRecordSetCommand = true;
    command->OwnerRecordSet = this;
    return command;
}

bool TTDS5RecordSet::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propSqlOption31:
        case propSqlOption40:
        case propSqlOption92:
        case propQueryTimeout:
            return Command().SetProp(id, value);
        case propSqlOption43:
            Command().Option43 = value.AsBoolean();
            return true;
        case propRSOption45:
            FOption45 = value.AsBoolean();
            return true;
        case propInlineStrings:
            FInlineStrings = value.AsBoolean();
            break;
        case propReadInCallerThread:
            Command().SetReadInCallerThread(value.AsBoolean());
            return true;
        default:
            break;
    }
    return TCRRecordSet::SetProp(id, value);
}

bool TTDS5RecordSet::GetProp(int32_t id, TVariant& value) {
    switch (id) {
        case propSqlOption31:
        case propSqlOption40:
        case propSqlOption92:
        case propQueryTimeout:
            return Command().GetProp(id, value);
        case propSqlOption43:
            value = Command().Option43;
            return true;
        case propRSOption45:
            value = FOption45;
            return true;
        case propReadInCallerThread:
            value = Command().ReadInCallerThread();
            return true;
        default:
            return TCRRecordSet::GetProp(id, value);
    }
}

std::string_view AseTypeName(const TTDSFieldInfo& column) {
    const int32_t user = column.UserType;
    const auto bySize = [&](std::string_view one, std::string_view two, std::string_view four,
                            std::string_view eight) -> std::string_view {
        switch (column.Length) {
            case 1: return one;
            case 2: return two;
            case 4: return four;
            case 8: return eight;
            default: return {};
        }
    };
    switch (column.TdsType) {
        case tdstype::Int1Type: return "tinyint";
        case tdstype::SInt1Type: return "tinyint";
        case tdstype::Int2Type: return "smallint";
        case tdstype::Int4Type: return "int";
        case tdstype::Int8Type: return "bigint";
        case tdstype::IntNType:
            // The unsigned kinds may come as INTN with their user types.
            if (user == 44 || user == 45 || user == 46) {
                return user == 44 ? "unsigned smallint" : user == 45 ? "unsigned int" : "unsigned bigint";
            }
            return bySize("tinyint", "smallint", "int", "bigint");
        case tdstype::UInt1Type: return "tinyint";
        case tdstype::UInt2Type: return "unsigned smallint";
        case tdstype::UInt4Type: return "unsigned int";
        case tdstype::UInt8Type: return "unsigned bigint";
        case tdstype::UIntNType: return bySize("tinyint", "unsigned smallint", "unsigned int", "unsigned bigint");
        case tdstype::NumericNType:
        case 0x3F:  // NUMERIC
            return "numeric";
        case tdstype::DecimalNType:
        case 0x37:  // DECIMAL
            return "decimal";
        case tdstype::MoneyType: return "money";
        case tdstype::Money4Type: return "smallmoney";
        case tdstype::MoneyNType: return bySize({}, {}, "smallmoney", "money");
        case tdstype::Flt4Type: return "real";
        case tdstype::Flt8Type: return "float";
        case tdstype::FltNType: return bySize({}, {}, "real", "float");
        case tdstype::DateTimeType: return "datetime";
        case tdstype::DateTim4Type: return "smalldatetime";
        case tdstype::DateTimNType: return bySize({}, {}, "smalldatetime", "datetime");
        case tdstype::DateType:
        case tdstype::DateNType: return "date";
        case tdstype::TimeType:
        case tdstype::TimeNType: return "time";
        case tdstype::BigDateTimeNType: return "bigdatetime";
        case tdstype::BigTimeNType: return "bigtime";
        case tdstype::BitType:
        case tdstype::BitNType: return "bit";
        case tdstype::CharType:
        case tdstype::VarCharType:
        case tdstype::LongCharType:
            switch (user) {
                case 1: return "char";
                case 2: return "varchar";
                case 18: return "sysname";
                case 24: return "nchar";
                case 25: return "nvarchar";
                default: return column.TdsType == tdstype::CharType ? "char" : "varchar";
            }
        case tdstype::BinaryType:
        case tdstype::VarBinaryType:
        case tdstype::LongBinaryType:
            switch (user) {
                case 3: return "binary";
                case 4: return "varbinary";
                case 34: return "unichar";
                case 35: return "univarchar";
                case 80: return "timestamp";
                default: return column.TdsType == tdstype::BinaryType ? "binary" : "varbinary";
            }
        case tdstype::TextType: return "text";
        case tdstype::ImageType: return user == 36 ? "unitext" : "image";
        case tdstype::UniTextType: return "unitext";
        case tdstype::XmlType: return "xml";
        default: return {};
    }
}

bool TTDS5RecordSet::IsFullRefresh() {
    TVariant procCall;
    return (Command().GetProp(propSqlOption31, procCall) && procCall.AsBoolean()) || Command().Option43 ||
           Command().EachResult || TCRRecordSet::IsFullRefresh();
}

bool TTDS5RecordSet::OpenNextResult() {
    TTDS5Command& command = Command();
    if (Active()) {
        // Closing keeps the answer's further results (as option 43 does).
        const bool option43 = std::exchange(command.Option43, true);
        try {
            Close();
        } catch (...) {
            command.Option43 = option43;
            throw;
        }
        command.Option43 = option43;
    }
    if (!command.NextResult()) {
        return false;
    }
    FOpenNextResult = true;
    try {
        Open();
    } catch (...) {
        FOpenNextResult = false;
        throw;
    }
    FOpenNextResult = false;
    return true;
}

void TTDS5RecordSet::ExecuteCommand(int32_t iters, int32_t offset) {
    if (!FOpenNextResult) {
        TCRRecordSet::ExecuteCommand(iters, offset);
        return;
    }
    Command().SetCursorState(TCursorState::csExecuted);
}

bool TTDS5RecordSet::Fetch(bool fetchBack) {
    const TTDS5Command::TAsyncReadLock locks = Command().LockIfAsync();
    if (FReadError != nullptr) {
        if (FReadErrorInRowset) {
            return false;  // the rowset under way ends with the rows before the error
        }
        RaiseReadError();
    }
    return TCRRecordSet::Fetch(fetchBack);
}

void TTDS5RecordSet::RaiseReadError() {
    // Raised before the base reuses a block: the rows read before the error stay where the
    // caller reads them. The result ends with the error; what the server sent after it is read
    // away when the command closes or the connection is needed.
    std::exception_ptr error = std::exchange(FReadError, nullptr);
    TTDS5Command& command = Command();
    command.SetCursorState(TCursorState::csFetched);
    TTDS5CommandContext& context = command.Context();
    if (context.Protocol() != nullptr && context.Protocol()->IsIdle()) {
        command.NoteAnswerRead();
    }
    std::rethrow_exception(error);
}

void TTDS5RecordSet::RaiseWorkerError() {
    std::exception_ptr error;
    {
        const auto lock = LockIfBackgroundFetch();
        error = std::exchange(FWorkerError, nullptr);
    }
    if (error != nullptr) {
        Command().SetCursorState(TCursorState::csFetched);
        std::rethrow_exception(error);
    }
}

bool TTDS5RecordSet::HasWorkerError() const {
    const auto lock = LockIfBackgroundFetch();
    return FWorkerError != nullptr;
}

void TTDS5RecordSet::ReadUntilError() {
    FRefusedFirstRow = false;
    FReadingUntilError = true;
    try {
        while (FReadError == nullptr && FetchNext(false)) {
        }
        FReadingUntilError = false;
    } catch (...) {
        FReadingUntilError = false;
        if (!std::exchange(FRefusedFirstRow, false)) {
            throw;
        }
        if (FetchedRows() == 0) {
            RaiseReadError();  // nothing came before it: the read fails with it
        }
        // A value refused in the first row of a block: the blocks read before stay readable,
        // and the refusal waits in FReadError where they end, as one after rows of its own
        // block does. The store is marked as not at its end, so that reading past its last row
        // reads on and meets it.
        FReadErrorInRowset = false;
        FEOF = false;
    }
}

// Lock order of the record set: the protocol's lock, the command's (asynchronous mode), then
// the fetch lock. A command that reads this answer into the store first (FetchPendingRows)
// holds the protocol's lock already, and so does the fetch-all worker.
bool TTDS5RecordSet::FetchNext(bool fetchBack) {
    TTDS5Command& command = Command();
    const TTDS5Command::TAsyncReadLock locks = command.LockIfAsync();
    std::unique_lock<std::recursive_mutex> protocol;
    if (!locks.Protocol.owns_lock() && command.Context().Protocol() != nullptr) {
        protocol = std::unique_lock(command.Context().Protocol()->Lock());
    }
    if (!InBackgroundFetch()) {
        // The worker's error, where the caller's rows end (the caller reads only once the
        // worker has ended or its rows run out), also when it ended the result already.
        RaiseWorkerError();
    }
    FReadErrorInRowset = false;
    return TCRRecordSet::FetchNext(fetchBack);
}

bool TTDS5RecordSet::InBackgroundFetch() const {
    return FWorkerThread.load() == std::this_thread::get_id();
}

void TTDS5RecordSet::FetchAll() {
    TTDS5Command& command = Command();
    if (command.GetCursorState() >= TCursorState::csFetchingAll) {
        return;
    }
    command.SetCursorState(TCursorState::csFetchingAll);
    if (!command.IsAsync()) {
        // Rows that came before an error stay readable; the error is raised once the caller
        // reads past them.
        ReadUntilError();
        return;
    }
    StopFetchWorker(false);  // one that has ended
    auto worker = std::make_unique<TSqlThreadWrapper>(&command, [this] {
        FWorkerThread.store(std::this_thread::get_id());
        while (!OpenCanceled() && FetchNext(false)) {
        }
    });
    worker->OnTerminate = [this](std::exception_ptr error) { FinishFetchWorker(std::move(error)); };
    worker->OnPostEvent = [this](int32_t event) {
        if (event == 1 && OnAfterFetch) {
            OnAfterFetch();
        }
    };
    StringHeap().SetThreadSafety(true);
    BeginBackgroundFetch();
    FWorkerStarted.store(true, std::memory_order_release);
    std::scoped_lock lock(FWorkerLock);
    FFetchWorker = std::move(worker);
    FRunningWorker.store(FFetchWorker.get());
    FFetchWorker->Start();
}

void TTDS5RecordSet::FinishFetchWorker(std::exception_ptr error) {
    // The caller gets a copy made here: the error itself stays with the worker, which drops
    // its last reference only after the caller may already be reading the copy.
    std::exception_ptr forCaller;
    if (error != nullptr) {
        // Reported once: a server error the connector gave to the connection's error handler
        // is not given again; the handler's answer decides whether the caller sees it.
        bool fail = true;
        try {
            std::rethrow_exception(error);
        } catch (const EAbort&) {
            fail = false;
        } catch (const ETDSError& e) {
            if (!e.Reported && GetConnection() != nullptr) {
                GetConnection()->DoError(e, fail);
            }
            // Copied as what it is: a query time-out stays one (HYT00, not a plain error).
            const auto* timeout = dynamic_cast<const ETDSQueryTimeout*>(&e);
            forCaller = timeout != nullptr ? std::make_exception_ptr(ETDSQueryTimeout(*timeout))
                                           : std::make_exception_ptr(ETDSError(e));
        } catch (const ECRError& e) {
            if (GetConnection() != nullptr) {
                GetConnection()->DoError(e, fail);
            }
            forCaller = std::make_exception_ptr(ECRError(e));
        } catch (const std::exception& e) {
            // A cancelled open is what the caller asked for (the cancel mark ends the read with a
            // plain exception).
            fail = !OpenCanceled();
            forCaller = std::make_exception_ptr(Exception(e.what()));
        } catch (...) {
            forCaller = std::make_exception_ptr(Exception("The fetch of all rows failed"));
        }
        if (!fail) {
            forCaller = nullptr;
        }
    }
    {
        auto lock = LockIfBackgroundFetch();
        FWorkerError = std::move(forCaller);
        if (!IndexFieldNames().empty()) {
            TMemData::SortItems();
        }
    }
    EndBackgroundFetch();
}

void TTDS5RecordSet::StopFetchWorker(bool cancel, bool ownerThread) {
    if (InBackgroundFetch()) {
        return;  // the worker stops at the cancel mark; its owner joins it
    }
    if (!FWorkerStarted.load(std::memory_order_acquire)) {
        // No worker ever ran: nothing to join (a worker started from now on is not this
        // call's, as one installed after this call took the locks would not be either).
        if (ownerThread) {
            StringHeap().SetThreadSafety(false);
        }
        return;
    }
    // A second caller (the owner closing while another thread's cancel joins the worker) waits
    // here until that join is done, so that nothing is freed under a running worker.
    std::scoped_lock join(FWorkerJoinLock);
    std::unique_ptr<TSqlThreadWrapper> worker;
    {
        std::scoped_lock lock(FWorkerLock);
        worker = std::move(FFetchWorker);
    }
    if (worker != nullptr) {
        if (cancel) {
            TCRRecordSet::CancelOpen();
        }
        worker.reset();
        FRunningWorker.store(nullptr);
        FWorkerThread.store(std::thread::id{});
    }
    // Also after another thread's cancel joined the worker.
    if (ownerThread) {
        StringHeap().SetThreadSafety(false);
    }
}

// Another thread may cancel while the owner reads: the string heap stays thread-safe until the
// owner closes or fetches again.
void TTDS5RecordSet::CancelOpen() {
    TCRRecordSet::CancelOpen();
    StopFetchWorker(true, false);
}

void TTDS5RecordSet::SortItems() {
    {
        std::scoped_lock lock(FWorkerLock);
        if (FFetchWorker != nullptr && BackgroundFetch()) {
            return;  // sorted by the worker once every row is in
        }
    }
    if (!IndexFieldNames().empty() && Command().IsAsync() &&
        Command().GetCursorState() != TCursorState::csFetched) {
        FetchAll();
        return;
    }
    TCRRecordSet::SortItems();
}

void TTDS5RecordSet::Reopen() {
    StopFetchWorker();
    TCRRecordSet::Reopen();
}

void TTDS5RecordSet::DoAfterFetch() {
    TCRRecordSet::DoAfterFetch();
    if (!OnAfterFetch) {
        return;
    }
    if (!InBackgroundFetch()) {
        OnAfterFetch();
        return;
    }
    // On the worker, whose wrapper lives until the worker is joined.
    TSqlThreadWrapper* worker = FRunningWorker.load();
    const TCursorState state = Command().GetCursorState();
    if (state == TCursorState::csFetched || state == TCursorState::csFetching ||
        state == TCursorState::csFetchingAll) {
        worker->PostEvent(1);
    }
}

void TTDS5RecordSet::InternalOpen() {
    FPlan.clear();
    FFetchedCells = 0;
    FReadError = nullptr;
    FHighestRowVersion = 0;
    TCRRecordSet::InternalOpen();
}

void TTDS5RecordSet::DescribeFields() {
    TTDS5Command& command = Command();
    TTDS5CommandContext& context = command.Context();
    auto* connection = command.AseConnection();
    TColumnDescribeOptions options;
    if (connection != nullptr) {
        options.UniCharSize = connection->UniCharSize();
        options.UseUnicode = connection->UseUnicode();
        options.AllowFixedTypes = connection->AllowFixedTypes();
        options.NumericAsBCD = connection->NumericAsBCD() || command.NumericAsBCD();
        options.NumericAsFullBCD = connection->NumericAsFullBCD() || command.NumericAsFullBCD();
    }
    TVariant option44;
    options.Option44 = command.GetProp(propCommandOption44, option44) && option44.AsBoolean();
    options.InlineStrings = FInlineStrings;
    options.MaxCharSize = context.GetMaxCharSize();
    options.ServerIsUtf8 = context.ServerEncoding().CodePage() == 65001;
    options.RecordSet = this;
    FPlan.clear();
    const bool keepable = !FieldsTakeRulesOrEncryptor();
    if (keepable && FKeptShape.Valid && FKeptShape.Fields.size() == context.FFieldInfos.size() &&
        FKeptShape.Options == options && FKeptShape.Columns == context.FFieldInfos &&
        FKeptShape.Tables == context.FTableNames) {
        // The tables as the last description made them, unless they changed since (an updating
        // table added, a statement prepared again).
        const bool sameTables = TablesInfo().Changes() == FKeptShape.TablesChanges &&
                                TablesInfo().CaseSensitive == FKeptShape.TablesCaseSensitive;
        if (!sameTables) {
            TablesInfo().Clear();
        }
        for (size_t i = 0; i < FKeptShape.Fields.size(); ++i) {
            std::unique_ptr<TFieldDesc> base = std::move(FKeptShape.Fields[i]);
            base->Reset();
            auto& field = static_cast<TCRFieldDesc&>(*base);
            FillField(field, context.FFieldInfos[i], FDescriptions[i], i);
            field.FTableInfo = sameTables ? FKeptShape.ColumnTables[i] : TableOf(context.FFieldInfos[i]);
            FieldDescs().Add(std::move(base));
        }
        FKeptShape.Fields.clear();
        KeepTables();
        return;
    }
    FKeptShape.Valid = false;
    FKeptShape.Fields.clear();
    FDescriptions.clear();
    // The tables of the result described before went with its fields: a statement run again
    // with another text must not find its updating table among them.
    TablesInfo().Clear();
    for (size_t i = 0; i < context.FFieldInfos.size(); ++i) {
        const TTDSFieldInfo& column = context.FFieldInfos[i];
        TColumnDescription d = DescribeColumn(column, options);
        d.TypeName = AseTypeName(column);
        if (d.DataType == DT::dtXML) {
            d.DataType = options.UseUnicode ? DT::dtWideMemo : DT::dtMemo;  // read as a text blob
        }
        if (d.DataType == DT::dtUnknown) {
            throw Exception("Unsupported column type 0x" + std::to_string(column.TdsType) + " of column " +
                            column.Name);
        }
        std::unique_ptr<TFieldDesc> base = CreateFieldDesc();
        auto& field = static_cast<TCRFieldDesc&>(*base);
        FillField(field, column, d, i);
        field.FTableInfo = TableOf(column);
        FieldDescs().Add(std::move(base));
        FDescriptions.push_back(d);
    }
    if (keepable) {
        FKeptShape.Columns = context.FFieldInfos;
        FKeptShape.Tables = context.FTableNames;
        FKeptShape.Options = options;
        FKeptShape.Valid = true;
        KeepTables();
    }
}

TCRTableInfo* TTDS5RecordSet::TableOf(const TTDSFieldInfo& column) {
    // The table number comes from the server; one beyond the table names gives no table.
    // Two owners' (or two databases') tables of one name are two tables.
    const TTDS5CommandContext& context = Command().Context();
    if (column.TableIndex <= 0 || static_cast<size_t>(column.TableIndex) > context.FTableNames.size()) {
        return nullptr;
    }
    const TTDSTableName& name = context.FTableNames[static_cast<size_t>(column.TableIndex - 1)];
    TCRTableInfo* table = TablesInfo().FindByParts(name.Catalog, name.Schema, name.Name);
    if (table == nullptr) {
        table = TablesInfo().Add();
        table->SetTableName(name.Name);
        table->SetCatalog(name.Catalog);
        table->SetSchema(name.Schema);
    }
    return table;
}

void TTDS5RecordSet::KeepTables() {
    FKeptShape.ColumnTables.clear();
    for (const auto& field : FieldDescs()) {
        FKeptShape.ColumnTables.push_back(static_cast<const TCRFieldDesc&>(*field).FTableInfo);
    }
    FKeptShape.TablesChanges = TablesInfo().Changes();
    FKeptShape.TablesCaseSensitive = TablesInfo().CaseSensitive;
}

void TTDS5RecordSet::FillField(TCRFieldDesc& field, const TTDSFieldInfo& column, const TColumnDescription& d,
                               size_t index) {
    field.SetDataType(d.DataType);
    field.SetSubDataType(d.SubType);
    field.FLength = static_cast<uint16_t>(std::clamp(d.Length, 0, 65535));
    field.FScale = static_cast<uint16_t>(std::max(d.Scale, 0));
    field.FFieldNo = static_cast<uint16_t>(FieldDescs().Count() + 1);
    field.FActualFieldNo = static_cast<int32_t>(index);
    field.FName = column.Name;
    field.FActualName = column.BaseColumnName.empty() ? column.Name : column.BaseColumnName;
    field.FRequired = d.Required;
    field.FNullable = d.Nullable;
    field.FReadOnly = d.ReadOnly;
    field.FIsKey = d.Key;
    field.FHidden = d.Hidden;
    field.FAutoIncrement = d.Identity;
    field.FRowVersion = d.RowVersion;
    field.FFixed = d.Fixed;
    field.FDBType = d.DBType;
    field.FDBLength = d.DBLength;
    field.FDBScale = d.DBScale;
    field.FSize = Rules().GetFieldTypeSize(d.DataType, field.FLength);
}

void TTDS5RecordSet::ClearFields() {
    if (FKeptShape.Valid && FieldDescs().Count() > 0) {
        FieldDescs().MoveTo(FKeptShape.Fields);
    }
    TCRRecordSet::ClearFields();
}

void TTDS5RecordSet::BuildStorePlan() {
    TTDS5CommandContext& context = Command().Context();
    FPlan.clear();
    const bool serverUtf8 = context.ServerEncoding().CodePage() == 65001;
    for (size_t i = 0; i < FieldDescs().Count() && i < context.FFieldInfos.size(); ++i) {
        const TFieldDesc& field = *FieldDescs()[i];
        const TTDSFieldInfo& column = context.FFieldInfos[i];
        TStorePlan plan;
        plan.Field = &field;
        plan.Column = i;
        plan.TdsType = column.TdsType;
        plan.Precision = column.Precision;
        plan.Scale = column.Scale;
        plan.ValueSize = Rules().GetFieldTypeSize(field.DataType(), field.FLength);
        plan.TextIsUnicode = IsUnicodeColumn(column);
        plan.TextIsUtf8 = serverUtf8 && !plan.TextIsUnicode && IsTextColumn(column);
        const bool money = IsMoneyTds(column.TdsType);
        const bool numeric = IsNumericTds(column.TdsType);
        switch (field.DataType()) {
            case DT::dtInt8:
            case DT::dtInt16:
            case DT::dtInt32:
            case DT::dtInt64:
            case DT::dtUInt8:
            case DT::dtUInt16:
            case DT::dtUInt32:
            case DT::dtUInt64:
                // An unsigned column a mapping rule gives a signed type is range-checked.
                plan.Kind = !IsUnsignedTds(column.TdsType) ? TStoreKind::skIntLE
                            : field.DataType() == DT::dtInt8 || field.DataType() == DT::dtInt16 ||
                                    field.DataType() == DT::dtInt32 || field.DataType() == DT::dtInt64
                                ? TStoreKind::skUIntToSignedLE
                                : TStoreKind::skUIntLE;
                break;
            case DT::dtSingle:
                plan.Kind = TStoreKind::skSingleFromFloat;
                break;
            case DT::dtFloat:
            case DT::dtCurrency:
                plan.Kind = money     ? TStoreKind::skMoneyDouble
                            : numeric ? TStoreKind::skNumericDouble
                                      : TStoreKind::skFloat;
                break;
            case DT::dtBCD:
                plan.Kind = money ? TStoreKind::skMoneyBcd : TStoreKind::skNumericBcd;
                break;
            case DT::dtFMTBCD:
                plan.Kind = TStoreKind::skNumericFmtBcd;
                break;
            case DT::dtODBCNumeric:
            case DT::dtODBCDecimal:
                plan.Kind = TStoreKind::skNumeric;
                break;
            case DT::dtSQLTimeStamp:
                plan.Kind = TStoreKind::skTimeStamp;
                break;
            case DT::dtDate:
            case DT::dtTime:
            case DT::dtDateTime:
                plan.Kind = TStoreKind::skDateTimeNumber;
                break;
            case DT::dtODBCDate:
                plan.Kind = TStoreKind::skODBCDate;
                break;
            case DT::dtODBCTime:
                plan.Kind = TStoreKind::skODBCTime;
                break;
            case DT::dtODBCBit:
                plan.Kind = TStoreKind::skBit8;
                break;
            case DT::dtBoolean:
                plan.Kind = TStoreKind::skBoolean16;
                break;
            case DT::dtString:
                plan.Kind = TStoreKind::skString;
                break;
            case DT::dtExtString:
                plan.Kind = TStoreKind::skExtString;
                break;
            case DT::dtWideString:
                plan.Kind = TStoreKind::skWideString;
                break;
            case DT::dtExtWideString:
                plan.Kind = TStoreKind::skExtWideString;
                break;
            case DT::dtBytes:
            case DT::dtVarBytes:
                plan.Kind = FDescriptions[i].RowVersion ? TStoreKind::skRowVersion : TStoreKind::skBytes;
                break;
            case DT::dtExtVarBytes:
                plan.Kind = TStoreKind::skExtBytes;
                break;
            case DT::dtBlob:
                plan.Kind = TStoreKind::skBlob;
                break;
            case DT::dtMemo:
                plan.Kind = TStoreKind::skMemo;
                break;
            case DT::dtWideMemo:
                plan.Kind = TStoreKind::skWideMemo;
                break;
            default:
                throw Exception("Field " + field.FName + " has a type the record set cannot store");
        }
        FPlan.push_back(plan);
    }
}

void TTDS5RecordSet::StoreText(const TStorePlan& plan, std::span<const uint8_t> data, uint8_t* row) {
    const TFieldDesc& field = *plan.Field;
    TTDS5CommandContext& context = Command().Context();
    const TTDSFieldInfo& column = context.FFieldInfos[static_cast<size_t>(field.FActualFieldNo)];
    const bool wide = plan.Kind == TStoreKind::skWideString || plan.Kind == TStoreKind::skExtWideString;
    if (wide) {
        std::u16string text;
        if (plan.TextIsUnicode) {
            text.resize(data.size() / 2);
            for (size_t k = 0; k < text.size(); ++k) {
                text[k] = static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8));
            }
        } else {
            const std::string utf8 = plan.TextIsUtf8 ? std::string(data.begin(), data.end())
                                                     : context.DecodeStringValue(column, data);
            text = Encoding::UTF8().GetWideString(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()));
        }
        if (text.size() > field.FLength) {
            RaiseTooLong(field, text.size());
        }
        const size_t bytes = (text.size() + 1) * sizeof(char16_t);
        uint8_t* dest;
        if (plan.Kind == TStoreKind::skExtWideString) {
            dest = static_cast<uint8_t*>(StringHeap().NewBuf(static_cast<int32_t>(bytes)));
            SetFieldPointer(field, row, dest);
        } else {
            dest = FieldData(field, row);
        }
        std::memcpy(dest, text.c_str(), bytes);
        SetValueLength(field, row, static_cast<uint16_t>(text.size()));
        return;
    }
    std::string decoded;
    std::span<const uint8_t> utf8 = data;
    if (!plan.TextIsUtf8) {
        decoded = context.DecodeStringValue(column, data);
        utf8 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
    }
    // Never cut: a value longer than the described length is an error, not a shorter value.
    if (utf8.size() > field.FLength) {
        RaiseTooLong(field, utf8.size());
    }
    uint8_t* dest;
    if (plan.Kind == TStoreKind::skExtString) {
        dest = static_cast<uint8_t*>(StringHeap().NewBuf(static_cast<int32_t>(utf8.size() + 1)));
        SetFieldPointer(field, row, dest);
    } else {
        dest = FieldData(field, row);
    }
    if (!utf8.empty()) {
        std::memcpy(dest, utf8.data(), utf8.size());
    }
    dest[utf8.size()] = 0;
    SetValueLength(field, row, static_cast<uint16_t>(utf8.size()));
}

void TTDS5RecordSet::StoreLongValue(const TStorePlan& plan, const RefPtr<TCRBlobData>& value, uint8_t* row) {
    const bool asIs = plan.Kind == TStoreKind::skBlob || (plan.Kind == TStoreKind::skMemo && plan.TextIsUtf8) ||
                      (plan.Kind == TStoreKind::skWideMemo && plan.TextIsUnicode);
    if (!asIs) {
        std::vector<uint8_t> bytes(value->GetSize());
        value->Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
        StoreValue(plan, false, bytes, row);
        return;
    }
    const TFieldDesc& field = *plan.Field;
    RefPtr<TBlob> blob = MakeShared<TBlob>(plan.Kind == TStoreKind::skWideMemo);
    blob->SetData(value.Get());
    row[IndicatorOffset(field)] = 0;
    SetBlob(field, row, blob.Detach());
}

void TTDS5RecordSet::StoreValue(const TStorePlan& plan, bool isNull, std::span<const uint8_t> data,
                                uint8_t* row) {
    const TFieldDesc& field = *plan.Field;
    uint8_t& indicator = row[IndicatorOffset(field)];
    if (isNull) {
        indicator = 1;
        return;
    }
    indicator = 0;
    uint8_t* dest = FieldData(field, row);
    switch (plan.Kind) {
        case TStoreKind::skIntLE:
        case TStoreKind::skUIntLE: {
            if (data.empty() || data.size() > 8) {
                throw Exception("Broken packet: integer value of " + std::to_string(data.size()) + " bytes");
            }
            const uint64_t v = plan.Kind == TStoreKind::skUIntLE
                                   ? LoadUnsignedLE(data.data(), data.size())
                                   : static_cast<uint64_t>(LoadSignedLE(data.data(), data.size()));
            // Little-endian host: the low bytes of the widened value are the target's value.
            std::memcpy(dest, &v, static_cast<size_t>(std::min(plan.ValueSize, 8)));
            break;
        }
        case TStoreKind::skUIntToSignedLE: {
            if (data.empty() || data.size() > 8) {
                throw Exception("Broken packet: integer value of " + std::to_string(data.size()) + " bytes");
            }
            const uint64_t v = LoadUnsignedLE(data.data(), data.size());
            const int32_t size = std::clamp(plan.ValueSize, 1, 8);
            // Never wrapped into a negative number: a value above the signed maximum fails.
            if ((v >> (8 * size - 1)) != 0) {
                throw Exception("Value " + std::to_string(v) + " of field " + field.FName +
                                " is out of the range of its mapped type");
            }
            std::memcpy(dest, &v, static_cast<size_t>(size));
            break;
        }
        case TStoreKind::skSingleFromFloat:
        case TStoreKind::skFloat: {
            double value;
            if (data.size() == 4) {
                value = std::bit_cast<float>(static_cast<uint32_t>(LoadUnsignedLE(data.data(), 4)));
            } else if (data.size() == 8) {
                value = std::bit_cast<double>(LoadUnsignedLE(data.data(), 8));
            } else {
                throw Exception("Broken packet: float value of " + std::to_string(data.size()) + " bytes");
            }
            if (plan.Kind == TStoreKind::skSingleFromFloat) {
                StoreAs(dest, static_cast<float>(value));
            } else {
                StoreAs(dest, value);
            }
            break;
        }
        case TStoreKind::skMoneyDouble:
            StoreAs(dest, DecodeMoneyAsDouble(data));
            break;
        case TStoreKind::skMoneyBcd:
            StoreAs(dest, DecodeMoney(data));
            break;
        case TStoreKind::skNumericDouble:
            StoreAs(dest, DecodeNumericAsDouble(plan.Precision, plan.Scale, data));
            break;
        case TStoreKind::skNumericBcd:
            StoreAs(dest, DecodeNumericAsCurrency(plan.Precision, plan.Scale, data));
            break;
        case TStoreKind::skNumericFmtBcd:
            StoreAs(dest, DecodeNumericAsBcd(plan.Precision, plan.Scale, data));
            break;
        case TStoreKind::skNumeric:
            StoreAs(dest, DecodeNumeric(plan.Precision, plan.Scale, data));
            break;
        case TStoreKind::skTimeStamp:
            StoreAs(dest, DecodeTimeStamp(plan.TdsType, data));
            break;
        case TStoreKind::skDateTimeNumber:
            StoreAs(dest, DecodeDateTime(plan.TdsType, data));
            break;
        case TStoreKind::skODBCDate: {
            const TSQLTimeStamp ts = DecodeTimeStamp(plan.TdsType, data);
            const uint16_t parts[3] = {ts.Year, ts.Month, ts.Day};
            std::memcpy(dest, parts, sizeof(parts));
            break;
        }
        case TStoreKind::skODBCTime: {
            const TSQLTimeStamp ts = DecodeTimeStamp(plan.TdsType, data);
            const uint16_t parts[3] = {ts.Hour, ts.Minute, ts.Second};
            std::memcpy(dest, parts, sizeof(parts));
            break;
        }
        case TStoreKind::skBit8:
            dest[0] = !data.empty() && data[0] != 0 ? 1 : 0;
            break;
        case TStoreKind::skBoolean16:
            StoreAs(dest, static_cast<uint16_t>(!data.empty() && data[0] != 0 ? 1 : 0));
            break;
        case TStoreKind::skString:
        case TStoreKind::skExtString:
        case TStoreKind::skWideString:
        case TStoreKind::skExtWideString:
            StoreText(plan, data, row);
            break;
        case TStoreKind::skRowVersion: {
            if (data.size() != 8) {
                throw Exception("Row version of field " + field.FName + " is " + std::to_string(data.size()) +
                                " bytes long, not 8");
            }
            FHighestRowVersion = std::max(FHighestRowVersion, LoadBE64(data));
            [[fallthrough]];
        }
        case TStoreKind::skBytes:
            if (data.size() > field.FLength) {
                RaiseTooLong(field, data.size());
            }
            if (!data.empty()) {
                std::memcpy(dest, data.data(), data.size());
            }
            SetValueLength(field, row, static_cast<uint16_t>(data.size()));
            break;
        case TStoreKind::skExtBytes: {
            if (data.size() > 65535) {
                RaiseTooLong(field, data.size());
            }
            auto* buffer = static_cast<uint8_t*>(
                StringHeap().NewBuf(static_cast<int32_t>(std::max<size_t>(data.size(), 1))));
            if (!data.empty()) {
                std::memcpy(buffer, data.data(), data.size());
            }
            SetFieldPointer(field, row, buffer);
            SetValueLength(field, row, static_cast<uint16_t>(data.size()));
            break;
        }
        case TStoreKind::skBlob:
        case TStoreKind::skMemo:
        case TStoreKind::skWideMemo: {
            TTDS5CommandContext& context = Command().Context();
            const TTDSFieldInfo& column = context.FFieldInfos[static_cast<size_t>(field.FActualFieldNo)];
            const bool wide = plan.Kind == TStoreKind::skWideMemo;
            RefPtr<TBlob> blob = MakeShared<TBlob>(wide);
            if (plan.Kind == TStoreKind::skBlob || (wide && plan.TextIsUnicode)) {
                blob->Write(0, static_cast<uint32_t>(data.size()), data.data());
            } else {
                const std::string utf8 = plan.TextIsUtf8 ? std::string(data.begin(), data.end())
                                                         : context.DecodeStringValue(column, data);
                if (wide) {
                    const std::u16string text = Encoding::UTF8().GetWideString(
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()));
                    blob->Write(0, static_cast<uint32_t>(text.size() * 2), text.data());
                } else {
                    blob->Write(0, static_cast<uint32_t>(utf8.size()), utf8.data());
                }
            }
            SetBlob(field, row, blob.Detach());
            break;
        }
        case TStoreKind::skSkip:
            break;
    }
}

namespace {

// Whether every byte is below 0x80: such text reads the same in every server character set and
// is its own UTF-8 form.
bool IsAscii(std::span<const uint8_t> data) {
    uint8_t any = 0;
    for (const uint8_t b : data) {
        any |= b;
    }
    return (any & 0x80) == 0;
}

// Where one column's values go, row r being the block's row r: the block's records ...
struct TRecordTarget {
    uint8_t* First = nullptr;  // the first row's record
    size_t Step = 0;           // from one record to the next (the item header included)
    int32_t Indicator = 0;
    int32_t Data = 0;
    int32_t Length = 0;  // the 16-bit value length of the types that have one
    uint8_t* Row(size_t r) const noexcept { return First + r * Step; }
    void SetNull(size_t r) const noexcept { Row(r)[Indicator] = 1; }
    uint8_t* Value(size_t r) const noexcept {
        uint8_t* row = Row(r);
        row[Indicator] = 0;
        return row + Data;
    }
    void SetFixedLength(size_t) const noexcept {}
    void SetLength(size_t r, size_t length) const noexcept {
        const auto value = static_cast<uint16_t>(length);
        std::memcpy(Row(r) + Length, &value, sizeof value);
    }
};

// ... or, in direct fetch, the application's buffers: the value in the stored form, the length
// as a 64-bit count of bytes (DirectNullLength for NULL). Neither need be aligned.
struct TAppTarget {
    uint8_t* Values = nullptr;
    size_t ValueStep = 0;
    uint8_t* Lengths = nullptr;  // nullptr: the application takes no length
    size_t LengthStep = 0;
    int64_t FixedSize = 0;  // the length of a value of fixed size
    void StoreLength(size_t r, int64_t length) const noexcept {
        if (Lengths != nullptr) {
            std::memcpy(Lengths + r * LengthStep, &length, sizeof length);
        }
    }
    void SetNull(size_t r) const noexcept { StoreLength(r, DirectNullLength); }
    uint8_t* Value(size_t r) const noexcept { return Values + r * ValueStep; }
    void SetFixedLength(size_t r) const noexcept { StoreLength(r, FixedSize); }
    void SetLength(size_t r, size_t length) const noexcept { StoreLength(r, static_cast<int64_t>(length)); }
};

TAppTarget AppTargetOf(const TCRFieldDesc& field, size_t firstRow) {
    TAppTarget target;
    target.Values = field.FAppValue + firstRow * field.FAppValueStep;
    target.ValueStep = field.FAppValueStep;
    target.Lengths =
        field.FAppLength != nullptr ? field.FAppLength + firstRow * field.FAppLengthStep : nullptr;
    target.LengthStep = field.FAppLengthStep;
    target.FixedSize = field.FSize;
    return target;
}

// The index of a staged cell's long value read aside (see LongValueMark), or -1 for a value in
// the record or the arena.
int64_t LongValueIndex(const uint8_t* record, const TTDSColumnSlot& slot) {
    if (slot.Kind != TTDSSlotKind::skSpan) {
        return -1;
    }
    TTDSValueSpan span;
    std::memcpy(&span, record + slot.Offset, sizeof(span));
    return span.Offset == LongValueMark ? static_cast<int64_t>(span.Length) : -1;
}

// A staged cell's bytes (the engine's record of the row, the slot of the column); not for a
// long value read aside.
std::span<const uint8_t> CellBytes(const uint8_t* record, const TTDSColumnSlot& slot, const uint8_t* arena) {
    switch (slot.Kind) {
        case TTDSSlotKind::skFixed:
            return {record + slot.Offset, slot.Size};
        case TTDSSlotKind::skNumeric:
            return {record + slot.Offset + 1, record[slot.Offset]};
        case TTDSSlotKind::skSpan: {
            TTDSValueSpan span;
            std::memcpy(&span, record + slot.Offset, sizeof(span));
            return {arena + span.Offset, span.Length};
        }
    }
    return {};
}

// An 8-byte DATETIME as the 16-byte SQL timestamp at `to`, the calendar date worked out once
// per day (rows of a result often share their day), the time of day from the 1/300 s ticks
// with three divisions by constants.
inline void StoreDayCachedTimeStamp(const uint8_t* from, uint8_t tdsType, bool& hasDay, int32_t& cachedDay,
                                    TSQLTimeStamp& cachedDate, uint8_t* to) {
    const auto days = static_cast<int32_t>(LoadLE32(from));
    const auto ticks = static_cast<int32_t>(LoadLE32(from + 4));
    // A day has 25,920,000 ticks; anything else is left to the general decoder.
    if (ticks < 0 || ticks >= 25920000) {
        const TSQLTimeStamp ts = DecodeTimeStamp(tdsType, std::span<const uint8_t>(from, 8));
        std::memcpy(to, &ts, sizeof(ts));
        return;
    }
    if (!hasDay || days != cachedDay) {
        const uint8_t midnight[8] = {from[0], from[1], from[2], from[3], 0, 0, 0, 0};
        cachedDate = DecodeTimeStamp(tdsType, std::span<const uint8_t>(midnight, 8));
        cachedDay = days;
        hasDay = true;
    }
    const uint32_t msOfDay = (static_cast<uint32_t>(ticks) * 20 + 3) / 6;
    const uint32_t seconds = msOfDay / 1000;
    const uint32_t hour = seconds / 3600;
    const uint32_t secondsOfHour = seconds - hour * 3600;
    const uint32_t minute = secondsOfHour / 60;
    const uint32_t fractions = (msOfDay - seconds * 1000) * 1000000;
    // Hour, minute and second, then the fraction's low half, as one little-endian word: one
    // store, where three narrow ones would stall the wider read of the stamp that follows.
    const uint64_t clock = uint64_t{hour} | (uint64_t{minute} << 16) |
                           (uint64_t{secondsOfHour - minute * 60} << 32) |
                           (uint64_t{fractions & 0xFFFF} << 48);
    static_assert(offsetof(TSQLTimeStamp, Hour) == 6 && offsetof(TSQLTimeStamp, Fractions) == 12);
    std::memcpy(to, &cachedDate, 6);
    std::memcpy(to + 6, &clock, sizeof clock);
    std::memcpy(to + 12, &fractions, sizeof fractions);
}

// A numeric slot's magnitude (after the sign byte, `count` big-endian bytes, at most 16) into
// DB_NUMERIC's 16 little-endian bytes. The slot has room for 16 bytes after the sign, so two
// whole words are read and the bytes past the magnitude are shifted out.
inline void StoreNumericMagnitude(const uint8_t* bigEndian, size_t count, uint8_t* littleEndian) {
    uint64_t low = 0;
    uint64_t high = 0;
    if (count != 0 && count <= 8) {
        // Up to 19 digits: one word.
        low = LoadBE64(bigEndian) >> (64 - 8 * count);
    } else if (count != 0) {
        const unsigned __int128 all =
            (static_cast<unsigned __int128>(LoadBE64(bigEndian)) << 64) | LoadBE64(bigEndian + 8);
        const unsigned __int128 magnitude = all >> (8 * (16 - count));
        low = static_cast<uint64_t>(magnitude);
        high = static_cast<uint64_t>(magnitude >> 64);
    }
    StoreLE64(littleEndian, low);
    StoreLE64(littleEndian + 8, high);
}

// A value stored into a scratch record moved into the application's buffer of row r: text
// keeps its closing NUL, and its length counts the bytes before it.
void MoveToApp(const TData& data, const TFieldDesc& field, const uint8_t* record, const TAppTarget& target,
               size_t r) {
    if (data.IsNullFlag(field, record)) {
        target.SetNull(r);
        return;
    }
    if (field.HasValueLen()) {
        const uint16_t length = TData::ValueLength(field, record);
        const size_t terminator = field.DataType() == DT::dtString ? 1 : 0;
        std::memcpy(target.Value(r), TData::FieldData(field, record), length + terminator);
        target.SetLength(r, length);
        return;
    }
    std::memcpy(target.Value(r), TData::FieldData(field, record), static_cast<size_t>(field.FSize));
    target.SetFixedLength(r);
}

// The values of an 8-bit text column that go in unchanged, from the staged records (one every
// recordSize bytes, the null flag at `column`, the value's span at spanAt) into target, from row
// `from` on: a NULL or a value in the arena within `limit` bytes that is ASCII (or any bytes,
// where the text is UTF-8: Utf8), with its closing NUL. Returns the first row that is none of these
// (rows when there is none), which the caller stores the general way. Out of line, so that the
// loop keeps its own registers.
template <bool Utf8, class TTarget>
[[gnu::noinline]] size_t StoreTextRun(const uint8_t* records, size_t recordSize, size_t from, size_t rows,
                                      size_t column, size_t spanAt, const uint8_t* arena, uint32_t limit,
                                      const TTarget& to) {
    // A copy the stores cannot alias: its fields stay in registers.
    const TTarget target = to;
    const uint8_t* nulls = records + from * recordSize + column;
    const uint8_t* spans = records + from * recordSize + spanAt;
    for (size_t r = from; r < rows; ++r, nulls += recordSize, spans += recordSize) {
        if (*nulls == 1) {
            target.SetNull(r);
            continue;
        }
        TTDSValueSpan span;
        std::memcpy(&span, spans, sizeof(span));
        if (span.Offset == LongValueMark || span.Length > limit) [[unlikely]] {
            return r;
        }
        const uint8_t* const data = arena + span.Offset;
        if (!Utf8 && !IsAscii(std::span<const uint8_t>(data, span.Length))) [[unlikely]] {
            return r;
        }
        uint8_t* const dest = target.Value(r);
        CopyRowBytes(dest, data, span.Length);
        dest[span.Length] = 0;
        target.SetLength(r, span.Length);
    }
    return rows;
}

}  // namespace

// One column of the staged records into its target. The store kind is chosen once per column
// and block; the common kinds run in a tight loop of their own, every other kind goes value by
// value through StoreValue (into a scratch record first when the target is the application's).
template <class TTarget>
void TTDS5RecordSet::StoreColumnTo(TStorePlan& plan, const TTDSColumnSlot& slot, size_t recordSize,
                                   size_t firstCell, size_t rows, const TTarget& target) {
    const TFieldDesc& field = *plan.Field;
    const uint8_t* records = FStage.data() + firstCell * recordSize;
    const uint8_t* arena = FArena.data();
    const size_t column = plan.Column;
    // A value that fails to store names its row in FRefusedRow (the rows before it are stored).
    const auto storeOne = [&](size_t r, bool isNull, std::span<const uint8_t> data) {
        try {
            if constexpr (std::is_same_v<TTarget, TRecordTarget>) {
                StoreValue(plan, isNull, data, target.Row(r));
            } else {
                uint8_t* scratch = Scratch();
                StoreValue(plan, isNull, data, scratch);
                MoveToApp(*this, field, scratch, target, r);
            }
        } catch (...) {
            FRefusedRow = r;
            throw;
        }
    };
    // A cell of the general path: in the arena, or a long value read aside.
    const TTDS5CommandContext& context = Command().Context();
    const auto storeCell = [&](size_t r, const uint8_t* record) {
        const int64_t aside = LongValueIndex(record, slot);
        if (aside < 0) {
            storeOne(r, false, CellBytes(record, slot, arena));
            return;
        }
        try {
            const RefPtr<TCRBlobData>& value = context.LongValue(static_cast<uint32_t>(aside));
            if constexpr (std::is_same_v<TTarget, TRecordTarget>) {
                StoreLongValue(plan, value, target.Row(r));
            } else {
                uint8_t* scratch = Scratch();
                StoreLongValue(plan, value, scratch);
                MoveToApp(*this, field, scratch, target, r);
            }
        } catch (...) {
            FRefusedRow = r;
            throw;
        }
    };
    const auto fixedLoop = [&](auto&& store) {
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t* record = records + r * recordSize;
            if (record[column] == 1) {
                target.SetNull(r);
                continue;
            }
            try {
                store(record + slot.Offset, target.Value(r));
            } catch (...) {
                FRefusedRow = r;
                throw;
            }
            target.SetFixedLength(r);
        }
    };
    if (IsStoredForm(plan, slot)) {
        switch (slot.Size) {
            case 2:
                fixedLoop([](const uint8_t* from, uint8_t* to) { std::memcpy(to, from, 2); });
                return;
            case 4:
                fixedLoop([](const uint8_t* from, uint8_t* to) { std::memcpy(to, from, 4); });
                return;
            default:
                fixedLoop([](const uint8_t* from, uint8_t* to) { std::memcpy(to, from, 8); });
                return;
        }
    }
    if (slot.Kind == TTDSSlotKind::skFixed) {
        if (plan.Kind == TStoreKind::skTimeStamp && slot.Size == 8 &&
            (plan.TdsType == tdstype::DateTimeType || plan.TdsType == tdstype::DateTimNType)) {
            fixedLoop([&plan](const uint8_t* from, uint8_t* to) {
                StoreDayCachedTimeStamp(from, plan.TdsType, plan.HasCachedDay, plan.CachedDay,
                                        plan.CachedDate, to);
            });
            return;
        }
    }
    if (IsNumericCellStore(plan, slot)) {
        // The sign byte, then up to 16 big-endian magnitude bytes, into DB_NUMERIC.
        const auto precision = static_cast<uint8_t>(plan.Precision);
        const auto scale = static_cast<uint8_t>(plan.Scale);
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t* record = records + r * recordSize;
            if (record[column] == 1) {
                target.SetNull(r);
                continue;
            }
            const uint8_t* value = record + slot.Offset + 1;
            const size_t length = record[slot.Offset];
            if (length == 0 || length > MaxNumericLength) {
                storeOne(r, false, std::span<const uint8_t>(value, length));  // raises
                continue;
            }
            uint8_t* dest = target.Value(r);
            dest[0] = precision;
            dest[1] = scale;
            dest[2] = value[0] == 0 ? 1 : 0;
            StoreNumericMagnitude(value + 1, length - 1, dest + 3);
            target.SetFixedLength(r);
        }
        return;
    }
    if (slot.Kind == TTDSSlotKind::skSpan && plan.Kind == TStoreKind::skString && !plan.TextIsUnicode) {
        const uint32_t limit = field.FLength;
        for (size_t r = 0; r < rows; ++r) {
            // The common values in a run; the row it stops at goes on below.
            r = plan.TextIsUtf8 ? StoreTextRun<true>(records, recordSize, r, rows, column, slot.Offset, arena,
                                                     limit, target)
                                : StoreTextRun<false>(records, recordSize, r, rows, column, slot.Offset,
                                                      arena, limit, target);
            if (r == rows) {
                break;
            }
            const uint8_t* record = records + r * recordSize;
            TTDSValueSpan span;
            std::memcpy(&span, record + slot.Offset, sizeof(span));
            if (span.Offset == LongValueMark) {
                storeCell(r, record);  // refused as too long for the field
                continue;
            }
            const std::span<const uint8_t> data(arena + span.Offset, span.Length);
            if (!plan.TextIsUtf8 && !IsAscii(data)) {
                storeOne(r, false, data);
                continue;
            }
            // Never cut: a value longer than the described length is an error, not a shorter
            // value (and never a write past an application buffer sized for that length).
            if (data.size() > limit) {
                FRefusedRow = r;
                RaiseTooLong(field, data.size());
            }
            uint8_t* dest = target.Value(r);
            CopyRowBytes(dest, data.data(), data.size());
            dest[data.size()] = 0;
            target.SetLength(r, data.size());
        }
        return;
    }
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* record = records + r * recordSize;
        if (record[column] == 1) {
            storeOne(r, true, std::span<const uint8_t>());
        } else {
            storeCell(r, record);
        }
    }
}

bool TTDS5RecordSet::IsNumericCellStore(const TStorePlan& plan, const TTDSColumnSlot& slot) noexcept {
    return slot.Kind == TTDSSlotKind::skNumeric && slot.Size >= 2 + 16 &&
           plan.Kind == TStoreKind::skNumeric && plan.Precision >= 0 &&
           plan.Precision <= MaxNumericPrecision && plan.Scale >= 0 && plan.Scale <= plan.Precision;
}

bool TTDS5RecordSet::IsStoredForm(const TStorePlan& plan, const TTDSColumnSlot& slot) noexcept {
    if (slot.Kind != TTDSSlotKind::skFixed) {
        return false;
    }
    if (plan.Kind == TStoreKind::skIntLE) {
        return static_cast<int32_t>(slot.Size) == plan.ValueSize && (slot.Size == 2 || slot.Size == 4 || slot.Size == 8);
    }
    return plan.Kind == TStoreKind::skFloat && slot.Size == 8;
}

uint8_t* TTDS5RecordSet::Scratch() {
    if (FScratchSize != RecordSize()) {
        FScratch = AllocRecBuf();
        FScratchSize = RecordSize();
    }
    return FScratch.get();
}

// Rows come through the engine's decode plan: one block of the engine's records (null bytes,
// fixed slots, numeric slots, spans into a block arena) under one lock, then each value goes
// straight into the store's record (or the application's buffer) by the per-column store plan.
// Nothing is allocated per row once the staging buffer and the arena have grown to a block's
// size. A direct read stages the whole block at once and keeps it: its cells serve
// GetFetchedRecord and GetFetchedFieldValue until the next read.
void TTDS5RecordSet::ReadRows(TBlockHeader* block, bool, int32_t& count) {
    TTDS5Command& command = Command();
    TTDS5CommandContext& context = command.Context();
    count = 0;
    FFetchedCells = 0;
    if (command.GetCursorState() == TCursorState::csFetched || context.Protocol() == nullptr) {
        return;
    }
    if (FPlan.size() != FieldDescs().Count()) {
        BuildStorePlan();
    }
    const bool direct = DirectFetch;
    for (TStorePlan& plan : FPlan) {
        const auto& field = static_cast<const TCRFieldDesc&>(*plan.Field);
        plan.ToApp = direct && HasAppBuffer(field);
        plan.InRecord = !direct || (!plan.ToApp && field.FRecordCopy);
    }
    const TTDSRowLayout& layout = context.RowLayout();
    const int32_t wanted = block->ItemCount;
    const size_t recordSize = layout.RecordSize;
    const size_t stageRows = direct ? static_cast<size_t>(wanted) : static_cast<size_t>(StageRows);
    const size_t slotSize = FetchBlocks().SlotSize();
    uint8_t* const firstRow = ItemRow(BlockItem(block, 0));
    // Stores rows [0, rows) of the slice that begins at staged row `first` and block row `row`
    // into plan's column.
    const auto storeColumn = [&](TStorePlan& plan, size_t first, size_t rows, size_t row) {
        const TTDSColumnSlot& slot = layout.Slots[plan.Column];
        if (plan.ToApp) {
            StoreColumnTo(plan, slot, recordSize, first, rows,
                          AppTargetOf(static_cast<const TCRFieldDesc&>(*plan.Field), row));
        } else if (plan.InRecord) {
            const TFieldDesc& field = *plan.Field;
            TRecordTarget target;
            target.First = firstRow + row * slotSize;
            target.Step = slotSize;
            target.Indicator = IndicatorOffset(field);
            target.Data = field.FDataOffset;
            target.Length = field.FOffset;
            StoreColumnTo(plan, slot, recordSize, first, rows, target);
        }
    };
    std::unique_lock lock(context.Protocol()->Lock());
    // A read for the reader's own call: a cancel of that call sends its attention while the
    // read waits, as during the execution (a server that holds its rows back is not waited
    // for), and the read then fails with the cancel. A call cancelled before reads nothing.
    const bool forCall = ReadsForCall();
    if (forCall && !command.BeginRowRead()) {
        lock.unlock();
        throw ETDSOperationCancelled();
    }
    TTDS5Command::TCallRead callRead(forCall ? &command : nullptr);
    const TTDS5Command::TTimeLimit limit(command, TTDS5Command::TTimeLimit::TMode::tmRead);
    bool stoppedInBlock = false;
    while (count < wanted) {
        const size_t rows = std::min(static_cast<size_t>(wanted - count), stageRows);
        if (FStage.size() < rows * recordSize) {
            FStage.resize(rows * recordSize);
        }
        size_t got = 0;
        try {
            got = recordSize == 0 ? 0
                                  : context.FetchBlock(std::span<uint8_t>(FStage.data(), rows * recordSize),
                                                       FArena, &ReadStopMark());
        } catch (const ETDSOperationCancelled&) {
            // Stopped (a cancel of the call, the time-out) before a row of this block came: the
            // stop is dealt with below, with the answer left where the read stands.
            stoppedInBlock = true;
            break;
        }
        // What ended the read after these rows: raised once they are delivered.
        std::exception_ptr error = context.TakeBlockError();
        // Column by column over at most StageRows staged rows at a time (a direct read's whole
        // block is staged at once, but stored in the same slices).
        for (size_t first = 0; first < got; first += StageRows) {
            const size_t slice = std::min(got - first, static_cast<size_t>(StageRows));
            const size_t row = static_cast<size_t>(count) + first;  // in the block
            // A value the store refuses ends the rows at its row: the columns after it store
            // only the rows before it (and may refuse an earlier one).
            size_t stored = slice;
            std::exception_ptr refused;
            const uint64_t highestVersion = FHighestRowVersion;
            for (TStorePlan& plan : FPlan) {
                // StoreColumnTo names the refused row; a failure it does not name keeps none.
                FRefusedRow = 0;
                try {
                    storeColumn(plan, first, stored, row);
                } catch (...) {
                    stored = std::min(stored, FRefusedRow);
                    refused = std::current_exception();
                }
            }
            if (refused != nullptr) {
                ForgetRefusedRows(block, row + stored, row + slice);
                if (FHighestRowVersion != highestVersion) {
                    FHighestRowVersion = HighestRowVersionOf(highestVersion, first, stored);
                }
                if (row + stored == 0) {
                    // Nothing before it in this block: this read fails with it, and the result
                    // ends there (the rows before came with the reads before).
                    FReadError = std::move(refused);
                    lock.unlock();
                    if (FReadingUntilError) {
                        // ReadUntilError decides: kept after the rows read before, or raised.
                        FRefusedFirstRow = true;
                        std::rethrow_exception(FReadError);
                    }
                    RaiseReadError();
                }
                // The refusal ends the read where a server error after these rows would.
                PrepareFetchedItems(block, row, stored);
                got = first + stored;
                error = std::move(refused);
                break;
            }
            // The slice's item headers while its rows are still in the cache.
            PrepareFetchedItems(block, row, slice);
        }
        count += static_cast<int32_t>(got);
        if (error != nullptr) {
            FReadError = std::move(error);
            FReadErrorInRowset = true;
            break;
        }
        if (got < rows) {
            break;
        }
    }
    // A stop that reached the read (a cancel of its call, its time-out): the read fails with
    // it and its block's rows go (the stop mark may have ended the block with rows still
    // coming). The rest of the answer goes to the connection's conversation, so that another
    // statement that takes the connection next never reads it as its own.
    // A stop after some rows of the block (held as the block's error) left the read where it
    // stood too (the stream records it): the rows read go with the stop.
    const bool timedOut = limit.Fired() || IsQueryTimeout(FReadError);
    const bool cancelled = (forCall && (callRead.End() || CallCancelRequested())) || stoppedInBlock ||
                           context.ReadStream().Stopped();
    if (timedOut || cancelled) {
        try {
            command.AbandonAnswer(true);
        } catch (...) {
            // Read away at once and failed: the call still reports the stop.
        }
        FReadError = timedOut ? std::make_exception_ptr(ETDSQueryTimeout())
                              : std::make_exception_ptr(ETDSOperationCancelled());
        lock.unlock();
        RaiseReadError();
    }
    if (direct) {
        FFetchedCells = static_cast<size_t>(count);
    }
    // A CancelOpen ends a block early with rows still to come: the answer goes on (closing it
    // sends the attention), and the next read raises the cancel before it reads.
    const bool stoppedByCancel = context.FRowPending && !context.FResultEnded && ReadCancelled();
    if (count < wanted && FReadError == nullptr && !stoppedByCancel) {
        command.SetCursorState(TCursorState::csFetched);
        if (context.Protocol()->IsIdle()) {
            lock.unlock();
            command.NoteAnswerRead();
        }
    }
}

uint64_t TTDS5RecordSet::HighestRowVersionOf(uint64_t highest, size_t first, size_t rows) {
    const TTDSRowLayout& layout = Command().Context().RowLayout();
    for (const TStorePlan& plan : FPlan) {
        if (plan.Kind != TStoreKind::skRowVersion) {
            continue;
        }
        for (size_t r = first; r < first + rows; ++r) {
            const uint8_t* cells = FStage.data() + r * layout.RecordSize;
            if (cells[plan.Column] == 1) {
                continue;
            }
            // A kept row's version passed the 8-byte check when it was stored.
            highest = std::max(highest, LoadBE64(CellBytes(cells, layout.Slots[plan.Column], FArena.data())));
        }
    }
    return highest;
}

void TTDS5RecordSet::ForgetRefusedRows(TBlockHeader* block, size_t from, size_t to) {
    // The block's values were cleared before the read: a pointer set is one stored since.
    if (!HasComplexFields()) {
        return;
    }
    for (size_t i = from; i < to; ++i) {
        FreeComplexFields(ItemRow(BlockItem(block, i)), true);
    }
}

bool TTDS5RecordSet::FetchNextBlock(bool) {
    // A block is read only when a row is there to read: an empty read would first release the
    // rows of the block it reuses, which the caller may still be delivering.
    TTDS5Command& command = Command();
    TTDS5CommandContext& context = command.Context();
    if (command.GetCursorState() == TCursorState::csFetched || context.Protocol() == nullptr) {
        return false;
    }
    if (context.FRowPending && !context.FResultEnded) {
        return true;
    }
    // The result has no further row: what a read finding none marks.
    FFetchedCells = 0;
    command.SetCursorState(TCursorState::csFetched);
    if (context.Protocol()->IsIdle()) {
        command.NoteAnswerRead();
    }
    return false;
}

bool TTDS5RecordSet::HasAppBuffer(const TCRFieldDesc& field) {
    // A by-reference value has no stored form an application buffer could take.
    return field.FAppValue != nullptr && !field.IsComplex() && !field.HasParent();
}

void TTDS5RecordSet::CheckFetchedRow(int32_t row) {
    if (!Active() || Command().GetCursorState() < TCursorState::csFetching) {
        throw Exception("Operation is not allowed when the recordset is closed");
    }
    if (row < 0 || static_cast<size_t>(row) >= FFetchedCells) {
        throw Exception("Invalid record number");
    }
}

uint8_t* TTDS5RecordSet::FetchedRowRecord(int32_t row) {
    return ItemRow(BlockItem(FetchBlocks().FirstBlock(), static_cast<size_t>(row)));
}

void TTDS5RecordSet::StoreCell(TStorePlan& plan, int32_t row, uint8_t* record) {
    const TFieldDesc& field = *plan.Field;
    const TTDSRowLayout& layout = Command().Context().RowLayout();
    const uint8_t* cells = FStage.data() + static_cast<size_t>(row) * layout.RecordSize;
    const bool isNull = cells[plan.Column] == 1;
    if (field.IsComplex()) {
        // A value stored before into this record (an earlier call for the same row) goes.
        FreeComplexField(record, field);
        SetFieldPointer(field, record, nullptr);
    }
    const TTDSColumnSlot& slot = layout.Slots[plan.Column];
    if (const int64_t aside = isNull ? -1 : LongValueIndex(cells, slot); aside >= 0) {
        StoreLongValue(plan, Command().Context().LongValue(static_cast<uint32_t>(aside)), record);
        return;
    }
    StoreValue(plan, isNull, isNull ? std::span<const uint8_t>() : CellBytes(cells, slot, FArena.data()), record);
}

bool TTDS5RecordSet::CanGetFetchedRecord() {
    return FFetchedCells > 0 && Active();
}

void TTDS5RecordSet::GetFetchedRecord(uint8_t* recBuf, int32_t row) {
    CheckFetchedRow(row);
    uint8_t* record = FetchedRowRecord(row);
    for (TStorePlan& plan : FPlan) {
        if (!plan.InRecord) {
            StoreCell(plan, row, record);
        }
    }
    std::memcpy(recBuf, record, static_cast<size_t>(RecordSize()));
}

void TTDS5RecordSet::GetFetchedFieldValue(int32_t row, int32_t fieldIndex, uint8_t* recBuf) {
    CheckFetchedRow(row);
    if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= FPlan.size()) {
        throw Exception("Field index out of range");
    }
    TStorePlan& plan = FPlan[static_cast<size_t>(fieldIndex)];
    uint8_t* record = FetchedRowRecord(row);
    if (!plan.InRecord) {
        StoreCell(plan, row, record);
    }
    if (recBuf != nullptr) {
        const TFieldDesc& field = *plan.Field;
        const int32_t indicator = IndicatorOffset(field);
        recBuf[indicator] = record[indicator];
        std::memcpy(recBuf + field.FOffset, record + field.FOffset, static_cast<size_t>(field.FSize));
    }
}

uint8_t* TTDS5RecordSet::GetFetchedFields(int32_t row, std::span<const int32_t> fieldIndexes, uint8_t*) {
    CheckFetchedRow(row);
    uint8_t* record = FetchedRowRecord(row);
    for (const int32_t fieldIndex : fieldIndexes) {
        TStorePlan& plan = FetchedFieldPlan(fieldIndex);
        if (!plan.InRecord) {
            StoreCell(plan, row, record);
        }
    }
    return record;
}

uint8_t* TTDS5RecordSet::FetchedRecords(int32_t rows, std::span<const int32_t> fieldIndexes, size_t& step) {
    if (rows <= 0) {
        return nullptr;
    }
    CheckFetchedRow(rows - 1);
    for (const int32_t fieldIndex : fieldIndexes) {
        if (!FetchedFieldPlan(fieldIndex).InRecord) {
            return nullptr;
        }
    }
    step = FetchBlocks().SlotSize();
    return FetchedRowRecord(0);
}

bool TTDS5RecordSet::FetchedCellAt(int32_t fieldIndex, TFetchedCell& cell) {
    if (!Active() || Command().GetCursorState() < TCursorState::csFetching) {
        return false;
    }
    if (FPlan.size() != FieldDescs().Count()) {
        BuildStorePlan();
    }
    const TTDSRowLayout& layout = Command().Context().RowLayout();
    if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= FPlan.size()) {
        return false;
    }
    const TStorePlan& plan = FPlan[static_cast<size_t>(fieldIndex)];
    if (plan.Column >= layout.Slots.size() || plan.Field->HasValueLen()) {
        return false;
    }
    const TTDSColumnSlot& slot = layout.Slots[plan.Column];
    if (IsStoredForm(plan, slot)) {
        cell.Form = TCellForm::cfStored;
    } else if (slot.Kind == TTDSSlotKind::skFixed && slot.Size == 8 && plan.Kind == TStoreKind::skTimeStamp &&
               (plan.TdsType == tdstype::DateTimeType || plan.TdsType == tdstype::DateTimNType)) {
        // Stored with StoreDayCachedTimeStamp, which refuses no value.
        cell.Form = TCellForm::cfDayTicks;
    } else if (IsNumericCellStore(plan, slot)) {
        // Stored by StoreColumnTo's numeric loop, which refuses only a length of 0 or past
        // MaxNumericLength: the decoders read a length of 0 as NULL and refuse a longer one
        // before the row is staged, so that no kept cell is refused.
        cell.Form = TCellForm::cfNumeric;
        cell.Precision = static_cast<uint8_t>(plan.Precision);
        cell.Scale = static_cast<uint8_t>(plan.Scale);
    } else {
        return false;
    }
    cell.NullAt = static_cast<int32_t>(plan.Column);
    cell.DataAt = static_cast<int32_t>(layout.Slots[plan.Column].Offset);
    return true;
}

const uint8_t* TTDS5RecordSet::FetchedCells(int32_t rows, size_t& step) {
    if (rows <= 0) {
        return nullptr;
    }
    CheckFetchedRow(rows - 1);
    step = Command().Context().RowLayout().RecordSize;
    return FStage.data();
}

TTDS5RecordSet::TStorePlan& TTDS5RecordSet::FetchedFieldPlan(int32_t fieldIndex) {
    if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= FPlan.size()) {
        throw Exception("Field index out of range");
    }
    return FPlan[static_cast<size_t>(fieldIndex)];
}

TCRRecordSet::TStoreLock TTDS5RecordSet::LockStore() {
    TStoreLock locks;
    if (BackgroundFetch()) {
        return locks;
    }
    TTDS5Command& command = Command();
    TTDS5Command::TAsyncReadLock async = command.LockIfAsync();
    locks.Protocol = std::move(async.Protocol);
    locks.Command = std::move(async.Command);
    if (!locks.Protocol.owns_lock()) {
        // Before the command first runs its context has no protocol yet: the connection's.
        TTDSProtocol* protocol = command.Context().Protocol();
        if (protocol == nullptr) {
            protocol = command.ConnectionProtocol();
        }
        if (protocol != nullptr) {
            locks.Protocol = std::unique_lock(protocol->Lock());
        }
    }
    locks.Fetch = std::unique_lock(FetchLock());
    return locks;
}

std::unique_lock<std::recursive_mutex> TTDS5RecordSet::LockStagedRows(size_t rows) {
    if (Command().IsAsync()) {
        return {};
    }
    return TCRRecordSet::LockStagedRows(rows);
}

std::unique_lock<std::recursive_mutex> TTDS5RecordSet::StepStagedRow(uint8_t* recBuf) {
    if (Command().IsAsync()) {
        return {};
    }
    return TCRRecordSet::StepStagedRow(recBuf);
}

bool TTDS5RecordSet::StepPastLastRow() {
    if (Command().IsAsync()) {
        return false;
    }
    return TCRRecordSet::StepPastLastRow();
}

void TTDS5RecordSet::FetchPendingRows() {
    ReadPendingRowsIntoStore();
    // Past the current result (its last DONE saying more follows) the answer holds further
    // results, counts, messages and errors. An owner that reads them result by result
    // (EachResult) still will: a read here would hand them to the command that needs the
    // connection, or drop them. They stay on the connection for their owner, and the other
    // command is refused.
    TTDS5Command& command = Command();
    if (command.EachResult && command.Context().FMoreResults && command.HasFurtherResults()) {
        throw Exception(SConnectionBusyWithResults);
    }
    command.DrainResults();
}

void TTDS5RecordSet::ReadPendingRowsIntoStore(bool ownCall) {
    TTDS5Command& command = Command();
    // Called on another command's thread, which holds the connection's lock: the owner may be
    // inside a fetch or a close on its own thread, which holds the same locks while it reads
    // or frees the store, so the rows go in under them (in the same order).
    const TStoreLock locks = LockStore();
    // These reads are the other command's: a cancel of this record set's reader's call (which
    // may be running, in SQLGetData say) is that call's own and costs none of these rows.
    SetForeignRead(!ownCall);
    struct TForeignRead {
        TTDS5RecordSet& RecordSet;
        ~TForeignRead() { RecordSet.SetForeignRead(false); }
    } foreignRead{*this};
    // A worker that ended with an error has read all it will: the error is the reader's, only
    // the rest of the answer is read away here.
    if (command.GetCursorState() != TCursorState::csFetched && !HasWorkerError()) {
        // The rows go into the store after those not yet delivered, every value in the records:
        // neither into application buffers nor, forward-only, over the block a forward-only
        // read would reuse (which would keep only the last block's rows).
        DirectFetch = false;
        const bool forwardOnly = UniDirectional();
        SetProp(propUniDirectional, false);
        try {
            // Read here, in the caller's thread, which holds the protocol's lock: a fetch-all
            // worker waits for that lock and finds the rows read when it gets it. An error
            // after the rows is this record set's: it stays for its own reader, never for the
            // command that needs the connection.
            if (!OpenCanceled()) {
                ReadUntilError();
            }
        } catch (...) {
            // A CancelOpen of this record set (its mark stops the read) is its reader's to
            // report; the command that needs the connection only reads the rest away.
            if (!OpenCanceled()) {
                SetProp(propUniDirectional, forwardOnly);
                throw;
            }
        }
        SetProp(propUniDirectional, forwardOnly);
    }
}

void TTDS5RecordSet::FinishCommand() {
    StopFetchWorker();
    TCRRecordSet::FinishCommand();
}

void TTDS5RecordSet::InternalClose() {
    // A worker still reading would read into what closing frees.
    StopFetchWorker();
    FFetchedCells = 0;
    // The caller closed before reading that far: neither error may reach the next result.
    FReadError = nullptr;
    {
        const auto lock = LockIfBackgroundFetch();
        FWorkerError = nullptr;
    }
    TTDS5Command& command = Command();
    try {
        if (command.Option43) {
            SkipCurrentRows(command);
        } else {
            command.Close();
        }
    } catch (...) {
        TCRRecordSet::InternalClose();
        throw;
    }
    TCRRecordSet::InternalClose();
}

// Reads the current result's remaining rows away without an attention; the answer's further
// results stay for the command (another command reading on this connection drains them).
void TTDS5RecordSet::SkipCurrentRows(TTDS5Command& command) {
    TTDS5CommandContext& context = command.Context();
    if (context.Protocol() != nullptr) {
        std::unique_lock lock(context.Protocol()->Lock());
        // A read of this answer within the caller's call (SQLMoreResults skips the rows left
        // before the next result): the query time-out holds over it.
        const TTDS5Command::TTimeLimit limit(command, TTDS5Command::TTimeLimit::TMode::tmRead);
        bool stopped = false;
        try {
            context.SkipRows();
        } catch (...) {
            if (!limit.Fired()) {
                if (context.ReadStream().Stopped()) {
                    command.AbandonAnswer(true);  // never read on from where the stop left it
                }
                throw;
            }
            stopped = true;
        }
        if (stopped || limit.Fired()) {
            // The time-out stopped the skip: the rest goes to the connection's conversation.
            command.AbandonAnswer(true);
            throw ETDSQueryTimeout();
        }
        context.InitResult();
        const bool idle = context.Protocol()->IsIdle();
        lock.unlock();
        if (idle) {
            command.NoteAnswerRead();
        }
    }
    command.SetCursorState(command.GetPrepared() ? TCursorState::csPrepared : TCursorState::csInactive);
}

}  // namespace halvik
