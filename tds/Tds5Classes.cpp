#include "tds/Tds5Classes.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>

#include "base/Assert.h"
#include "base/ByteOrder.h"
#include "base/Thread.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "tds/ASEConnection.h"
#include "tds/ASEParser.h"
#include "tds/Tds5Protocol.h"
#include "tds/TdsConversation.h"
#include "tds/TdsValues.h"

namespace halvik {

namespace {

using DT = TDataType;

std::mutex& StatementIdLock() {
    static std::mutex lock;
    return lock;
}
int32_t gStatementId = 0;

}  // namespace

// ------------------------------------------------------------------ type tables

bool IsMoneyTds(uint8_t type) {
    return type == tdstype::MoneyType || type == tdstype::MoneyNType || type == tdstype::Money4Type;
}

TDataType TdsTypeToDataType(uint8_t tdsType, int32_t userType) {
    switch (tdsType) {
        case tdstype::ImageType: return DT::dtBlob;
        case tdstype::TextType: return DT::dtMemo;
        case tdstype::BlobType: return DT::dtBlob;
        case tdstype::VarBinaryType: return DT::dtVarBytes;
        case tdstype::IntNType: return DT::dtInt64;
        case tdstype::VarCharType: return DT::dtString;
        case tdstype::BinaryType: return DT::dtBytes;
        case tdstype::CharType: return DT::dtString;
        case tdstype::Int1Type: return DT::dtUInt8;
        case tdstype::DateType: return DT::dtODBCDate;
        case tdstype::BitType: return DT::dtODBCBit;
        case tdstype::TimeType: return DT::dtODBCTime;
        case tdstype::Int2Type: return DT::dtInt16;
        case tdstype::Int4Type: return DT::dtInt32;
        case tdstype::DateTim4Type: return DT::dtSQLTimeStamp;
        case tdstype::Flt4Type: return DT::dtSingle;
        case tdstype::MoneyType: return DT::dtBCD;
        case tdstype::DateTimeType: return DT::dtSQLTimeStamp;
        case tdstype::Flt8Type: return DT::dtFloat;
        case tdstype::UInt1Type: return DT::dtUInt8;
        case tdstype::UInt2Type: return DT::dtUInt16;
        case tdstype::UInt4Type: return DT::dtUInt32;
        case tdstype::UInt8Type: return DT::dtUInt64;
        case tdstype::UIntNType:
            switch (userType) {
                case 5: return DT::dtUInt8;
                case 6: return DT::dtInt16;
                case 7: return DT::dtInt32;
                case 44: return DT::dtUInt16;
                case 45:
                case 53: return DT::dtUInt32;
                case 46: return DT::dtUInt64;
                default: return DT::dtInt64;
            }
        case tdstype::BitNType: return DT::dtBoolean;
        case tdstype::DecimalNType: return DT::dtODBCDecimal;
        case tdstype::NumericNType: return DT::dtODBCNumeric;
        case tdstype::FltNType: return DT::dtFloat;
        case tdstype::MoneyNType: return DT::dtBCD;
        case tdstype::DateTimNType: return DT::dtSQLTimeStamp;
        case tdstype::Money4Type: return DT::dtBCD;
        case tdstype::DateNType: return DT::dtDate;
        case tdstype::TimeNType: return DT::dtTime;
        case tdstype::XmlType: return DT::dtXML;
        case tdstype::UniTextType: return DT::dtWideMemo;
        case tdstype::LongCharType: return DT::dtExtString;
        case tdstype::SInt1Type: return DT::dtInt8;
        case tdstype::BigDateTimeNType: return DT::dtSQLTimeStamp;
        case tdstype::BigTimeNType: return DT::dtODBCTime;
        case tdstype::Int8Type: return DT::dtInt64;
        case tdstype::LongBinaryType: return DT::dtBytes;
        default: return DT::dtUnknown;
    }
}

uint8_t DataTypeToTdsType(TDataType dataType) {
    switch (dataType) {
        case DT::dtString: case DT::dtExtString:
        case DT::dtWideString: case DT::dtExtWideString:
        case DT::dtMemo: case DT::dtWideMemo:
        case DT::dtXML:
            return tdstype::LongCharType;
        case DT::dtInt8: case DT::dtInt16: case DT::dtInt32: case DT::dtInt64:
        case DT::dtUInt8: case DT::dtUInt16: case DT::dtUInt32: case DT::dtUInt64:
            return tdstype::IntNType;
        case DT::dtSingle: case DT::dtFloat: case DT::dtExtended: case DT::dtBCD:
            return tdstype::FltNType;
        case DT::dtCurrency: return tdstype::MoneyNType;
        case DT::dtFMTBCD: case DT::dtODBCNumeric: return tdstype::NumericNType;
        case DT::dtODBCDecimal: return tdstype::DecimalNType;
        // A date goes as DATE (it holds year 1, DATETIME starts in 1753), a time of day as
        // BIGTIME and a timestamp as BIGDATETIME (microseconds; DATETIME keeps 1/300 s); the
        // server converts either into a column of another date-time type. A server that did
        // not grant a type gets its fallback (GrantedParamType).
        case DT::dtDate: return tdstype::DateNType;
        case DT::dtTime: return tdstype::BigTimeNType;
        case DT::dtDateTime: return tdstype::DateTimNType;
        case DT::dtSQLTimeStamp: return tdstype::BigDateTimeNType;
        case DT::dtBoolean: case DT::dtODBCBit: return tdstype::BitType;
        case DT::dtBytes: case DT::dtVarBytes: case DT::dtExtVarBytes:
        case DT::dtBlob: case DT::dtTable:
            return tdstype::LongBinaryType;
        case DT::dtGuid: return tdstype::VarCharType;
        case DT::dtODBCDate: case DT::dtODBCTime: return tdstype::DateTimeType;
        default: return tdstype::NullType;
    }
}

uint8_t GrantedParamType(uint8_t tdsType, int32_t& userType, const TTDS5Protocol* protocol, bool output) {
    const auto granted = [&](int number) { return protocol == nullptr || protocol->GrantsRequest(number); };
    switch (tdsType) {
        case tdstype::BigDateTimeNType:
            if (granted(tdscap::DataBigDateTime)) {
                return tdsType;
            }
            userType = 12;
            return tdstype::DateTimNType;
        case tdstype::BigTimeNType:
            if (granted(tdscap::DataBigTime)) {
                return tdsType;
            }
            [[fallthrough]];
        case tdstype::TimeNType:
            if (granted(tdscap::DataTime)) {
                userType = 38;
                return tdstype::TimeNType;
            }
            userType = 12;
            return tdstype::DateTimNType;  // the time of day on 1900-01-01
        case tdstype::DateNType:
            if (granted(tdscap::DataDate)) {
                return tdsType;
            }
            userType = 12;
            return tdstype::DateTimNType;
        case tdstype::IntNType:
            // Unsigned integers without their grant: the next signed type that holds them.
            if (userType == 44 && !granted(tdscap::DataUInt2)) {
                userType = 7;
            } else if (userType == 45 && !granted(tdscap::DataUInt4)) {
                userType = 42;
            } else if (userType == 46 && !granted(tdscap::DataUInt8)) {
                userType = 0;
                return tdstype::NumericNType;
            }
            return tdsType;
        case tdstype::LongCharType:
            if (granted(tdscap::DataLChar)) {
                return tdsType;
            }
            userType = output ? 2 : 19;
            return output ? tdstype::VarCharType : tdstype::TextType;
        case tdstype::LongBinaryType:
            if (granted(tdscap::DataLBin)) {
                return tdsType;
            }
            userType = output ? 4 : 20;
            return output ? tdstype::VarBinaryType : tdstype::ImageType;
        default:
            return tdsType;
    }
}

int32_t DataTypeToUserType(TDataType dataType) {
    switch (static_cast<uint16_t>(dataType)) {
        case 7: case 11: return 5;
        case 8: return 6;
        case 9: return 7;
        case 10: return 42;
        case 12: return 45;
        case 13: case 14: return 46;
        case 15: return 23;
        case 16: case 17: return 8;
        case 18: return 11;
        case 19: case 20: return 26;
        case 21: return 37;
        case 22: return 188;
        case 23: return 12;
        case 24: return 187;
        case 26: return 16;
        default: return 0;
    }
}

uint16_t GetDBTypeCode(TDataType dataType, uint16_t subType, bool isLob, bool isFixed, bool isRowVersion,
                       int32_t length) {
    const auto charCode = [&] { return static_cast<uint16_t>(isFixed ? 701 : 703); };
    const auto uniCode = [&] { return static_cast<uint16_t>(isFixed ? 702 : 704); };
    switch (static_cast<uint16_t>(dataType)) {
        case 1: return charCode();
        case 2:
        case 32:
            if (subType == 3 || subType == 6 || subType == 33 || subType == 101 || subType == 102) {
                return isLob ? 722 : uniCode();
            }
            return isLob ? 721 : charCode();
        case 3: return uniCode();
        case 4:
        case 33: return isLob ? 722 : uniCode();
        case 8: return 705;
        case 9: return 707;
        case 10: return 708;
        case 11: return 706;
        case 12: return 724;
        case 13: return 725;
        case 14: return 726;
        case 15: return 712;
        case 16: return 710;
        case 18:
        case 19:
            if (dataType == DT::dtBCD && subType == 202) {
                return 709;
            }
            return length > 10 ? 753 : 754;
        case 20: case 153: case 154: return 709;
        case 21: case 151: return 714;
        case 22: case 152: return 715;
        case 23: return 716;
        case 24: return 756;
        case 26: case 156: return 717;
        case 27: return isRowVersion ? 716 : 718;
        case 28: case 30: return isRowVersion ? 716 : 719;
        case 31: return 720;
        case 41: return 723;
        default: return 0;
    }
}

TColumnDescription DescribeColumn(const TTDSFieldInfo& column, const TColumnDescribeOptions& options) {
    TColumnDescription d;
    // 1. The data type.
    DT type = TdsTypeToDataType(column.TdsType, column.UserType);
    if (type == DT::dtBytes || type == DT::dtVarBytes) {
        if (column.UserType == 4) {
            type = DT::dtVarBytes;
        } else if (column.UserType == 34) {
            type = DT::dtWideString;
        } else if (column.UserType == 35) {
            type = DT::dtExtWideString;
        }
    }
    const DT originalType = type;
    // Fixed MONEY and SMALLMONEY formats carry no precision: describe them as their
    // nullable forms are described.
    int32_t precision = column.Precision;
    int32_t scale = column.Scale;
    if (IsMoneyTds(column.TdsType) && precision == 0) {
        precision = (column.TdsType == tdstype::Money4Type || column.Length == 4) ? 10 : 19;
        scale = 4;
    }
    // 4. Length and scale.
    const uint16_t code = static_cast<uint16_t>(type);
    int32_t length = precision != 0 ? precision : (column.Length & 0xFFFF);
    if ((code >= 7 && code <= 14) || code == 26 || (code >= 31 && code <= 33) || code == 156) {
        length = 0;
    }
    // 5. Flags.
    const uint32_t status = column.Status;
    d.ReadOnly = !((status & 0x10) != 0 && !column.IsExpression);
    d.Nullable = (status & 0x20) != 0;
    d.Required = !d.Nullable;
    d.Identity = (status & 0x40) != 0;
    d.Hidden = (status & 0x01) != 0 || column.IsHidden;
    d.Key = ((status & 0x02) != 0 || column.IsKey) && !d.Nullable;
    d.RowVersion = column.IsTimestamp || column.UserType == 80;
    d.Fixed = column.TypeDetails != nullptr && column.TypeDetails->IsFixedLength;
    // 6. Sub type.
    uint16_t subType = code;
    switch (column.TdsType) {
        case tdstype::DateTim4Type: subType = 105; break;
        case tdstype::BigDateTimeNType: subType = 104; break;
        case tdstype::BigTimeNType: subType = 103; break;
        case tdstype::TimeType:
        case tdstype::TimeNType: subType = 152; break;
        case tdstype::MoneyType:
        case tdstype::MoneyNType:
        case tdstype::Money4Type: subType = 19; break;
        case tdstype::CharType:
            subType = 5;
            d.Fixed = true;
            break;
        default: break;
    }
    switch (column.UserType) {
        case 1: subType = 5; d.Fixed = true; break;
        case 3: subType = 27; d.Fixed = true; break;
        case 24: subType = 101; d.Fixed = true; break;
        case 25: subType = 102; break;
        case 34: subType = 6; d.Fixed = true; break;
        case 35: subType = 3; break;
        case 36: subType = 33; break;
        default: break;
    }
    // UNITEXT arrives as IMAGE with user type 36: it is text, not bytes.
    if (type == DT::dtBlob && subType == 33) {
        type = DT::dtWideMemo;
    }
    // 7. UTF-16 lengths in characters (a size below 1 was never accepted from the server).
    const int32_t uniSize = options.UniCharSize >= 1 ? options.UniCharSize : 2;
    if ((type == DT::dtWideString || type == DT::dtExtWideString || type == DT::dtWideMemo || code == 6) &&
        subType != 101 && subType != 102) {
        length /= uniSize;
    }
    // 8. Large objects.
    d.IsLob = column.TypeDetails != nullptr && column.TypeDetails->LengthKind == 3 &&
              ((column.Length & 0xFFFF) == 0 || column.Length > 4000);
    // 9. Database description.
    d.DBLength = length;
    d.DBScale = scale;
    d.DBType = GetDBTypeCode(type, subType, d.IsLob, d.Fixed, d.RowVersion, length);
    // 10. Unicode on.
    if (options.UseUnicode) {
        if (type == DT::dtString) {
            type = DT::dtWideString;
        } else if (type == DT::dtExtString) {
            type = DT::dtExtWideString;
        } else if (type == DT::dtMemo) {
            type = DT::dtWideMemo;
        }
    }
    // 11. A mapping rule of the record set or the connection that has a fetch converter for
    // the column gives its data type (the store widens or narrows the wire value into it).
    if (options.RecordSet != nullptr) {
        if (const TFetchConverter* converter =
                options.RecordSet->GetFetchConverter(column.Name, d.DBType, d.DBLength, d.DBScale)) {
            type = static_cast<DT>(converter->FieldType);
        }
    }
    // A time of day (time 1/300 s, bigtime microseconds) is held as a timestamp, whose
    // fraction keeps every digit; the sub type (152 time, 103 bigtime) tells it is a time.
    if ((type == DT::dtTime || type == DT::dtODBCTime) && (subType == 152 || subType == 103)) {
        type = DT::dtSQLTimeStamp;
    }
    // 12. Fixed kinds as variable ones, unless the connection keeps them.
    if (!options.AllowFixedTypes) {
        if (subType == 5) {
            subType = 1;
            d.Fixed = false;
        } else if (subType == 6) {
            subType = 3;
            d.Fixed = false;
        } else if (subType == 101) {
            subType = 102;
            d.Fixed = false;
        }
        if (type == DT::dtBytes) {
            type = DT::dtVarBytes;
            subType = 28;
            d.Fixed = false;
        }
    }
    // 13. Text that becomes UTF-8: room for the longest encoding of every character. UTF-16
    // columns read as 8-bit text, and 8-bit text of a server whose character set is not
    // UTF-8, grow when converted.
    if (type == DT::dtString || type == DT::dtExtString) {
        const bool fromUnicode = originalType == DT::dtWideString || originalType == DT::dtExtWideString ||
                                 originalType == DT::dtWideMemo || subType == 101 || subType == 102;
        if (fromUnicode || !options.ServerIsUtf8) {
            length = std::min<int32_t>(length * options.MaxCharSize, 65535);
        }
    }
    // 14. Numbers and long strings.
    if (type == DT::dtODBCNumeric || type == DT::dtODBCDecimal) {
        if (length == 0 || length > 38) {
            length = 38;
        }
        scale = std::min(scale, length);
    } else if (type == DT::dtFMTBCD) {
        if (length == 0 || length > 32) {
            length = 32;
        }
        scale = std::min(scale, length);
    } else if (type == DT::dtBCD) {
        if (length == 0 || length > 18) {
            length = 19;
        }
        scale = std::min(scale, 4);
    }
    if (!options.InlineStrings && length >= 32) {
        if (type == DT::dtString) {
            type = DT::dtExtString;
        } else if (type == DT::dtWideString) {
            type = DT::dtExtWideString;
        } else if (type == DT::dtVarBytes) {
            type = DT::dtExtVarBytes;
        }
    }
    // 15. Decimal representation of money.
    if (type == DT::dtBCD || type == DT::dtFMTBCD) {
        if (subType != 18 && subType != 19) {
            subType = 202;
        }
        const bool money = subType == 18 || subType == 19;
        if (options.Option44 && options.NumericAsBCD && precision <= 15 && scale <= 4) {
            type = DT::dtBCD;
        } else if (!money && options.NumericAsFullBCD) {
            type = DT::dtFMTBCD;
        } else if (!options.Option44 && options.NumericAsBCD) {
            type = DT::dtBCD;
        } else {
            type = money ? DT::dtCurrency : DT::dtFloat;
        }
    }
    d.DataType = type;
    d.SubType = subType;
    d.Length = length;
    d.Scale = scale;
    return d;
}

// ------------------------------------------------------------------ command

// The query time-out's watchdog: armed for one call, it stops the call when the time-out passes,
// as a cancel does (the call ends with the time-out, the connection's conversation finishes the
// answer). One thread per command, started at its first arming and ended with the command:
// arming it for each block of rows costs two short locks, not a thread.
class TTDS5Command::TTimeoutWatch {
public:
    explicit TTimeoutWatch(TTDS5Command& command) : FCommand(command) {}
    ~TTimeoutWatch() {
        {
            std::scoped_lock lock(FLock);
            FStop = true;
        }
        FChanged.notify_all();
        if (FThread.joinable()) {
            FThread.join();
        }
    }
    TTimeoutWatch(const TTimeoutWatch&) = delete;
    TTimeoutWatch& operator=(const TTimeoutWatch&) = delete;

    void Arm(std::chrono::milliseconds delay, bool executing) {
        {
            std::scoped_lock lock(FLock);
            FAt = std::chrono::steady_clock::now() + delay;
            FExecuting = executing;
            FArmed = true;
            FFired = false;
            ++FGeneration;
            if (!FThread.joinable()) {
                FThread = TThread([this] { Run(); });
            }
        }
        FChanged.notify_all();
    }
    // Once it returns, this arming stops nothing any more.
    void Disarm() {
        {
            std::unique_lock lock(FLock);
            FChanged.wait(lock, [this] { return !FFiring; });
            FArmed = false;
            ++FGeneration;
        }
        FChanged.notify_all();
    }
    // The armed time-out passed (and the call was stopped).
    bool Fired() {
        std::scoped_lock lock(FLock);
        return FFired;
    }

private:
    void Run() {
        std::unique_lock lock(FLock);
        while (!FStop) {
            if (!FArmed) {
                FChanged.wait(lock, [this] { return FStop || FArmed; });
                continue;
            }
            const uint64_t generation = FGeneration;
            if (FChanged.wait_until(lock, FAt, [&] { return FStop || FGeneration != generation; })) {
                continue;  // disarmed, armed anew or stopped
            }
            FFired = true;
            FFiring = true;
            FArmed = false;
            const bool executing = FExecuting;
            lock.unlock();
            if (executing) {
                FCommand.FTimedOut = true;
            }
            FCommand.StopCall(true);
            lock.lock();
            FFiring = false;
            FChanged.notify_all();
        }
    }

    TTDS5Command& FCommand;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::chrono::steady_clock::time_point FAt;
    uint64_t FGeneration = 0;
    bool FArmed = false;
    bool FExecuting = false;
    bool FFiring = false;  // the call is being stopped, outside the lock
    bool FFired = false;
    bool FStop = false;
    TThread FThread;
};

TTDS5Command::TTDS5Command() : FContext(std::make_unique<TTDS5CommandContext>(nullptr)) {
    FContext->SetOwner(this);
    FContext->SetCancelOnSend(&FCancelRequested);
}

TTDS5Command::~TTDS5Command() {
    // A running wait stops first: the worker reads through this command.
    if (std::unique_ptr<TSqlThreadWrapper> wrapper = TakeThreadWrapper(); wrapper != nullptr) {
        FCancelRequested = true;
        wrapper.reset();
    }
    try {
        Unprepare();
    } catch (...) {
    }
    try {
        // Also an answer whose further results a record set left pending (its option 43).
        const TASEConnection* connection = AseConnection();
        const bool pending = connection != nullptr && connection->PendingCommand == this;
        if (GetProtocol() != nullptr &&
            (FContext->ReadStream().Stopped() ||
             ((FCursorState.load() == TCursorState::csExecuted || pending) && !GetProtocol()->IsIdle()))) {
            AbandonAnswer(FContext->FRowPending || FContext->ReadStream().Stopped());
        }
    } catch (...) {
    }
    if (auto* connection = AseConnection(); connection != nullptr) {
        TTDS5Command* self = this;
        connection->PendingCommand.compare_exchange_strong(self, nullptr);
    }
    ReleaseSpareConnection(false);
}

// The TDS 5.0 context keeps the protocol it was made for (its value decoding and requests
// read the server's encoding and capabilities there): a new protocol gets a new context.
void TTDS5Command::BindContext(TTDS5Protocol* protocol) {
    if (FContext->Protocol5() == protocol && FContext->Protocol() == protocol) {
        return;
    }
    ReplaceContext(protocol);
}

std::unique_ptr<TTDS5CommandContext> TTDS5Command::ReplaceContext(TTDS5Protocol* protocol) {
    auto fresh = std::make_unique<TTDS5CommandContext>(protocol);
    fresh->SetOwner(this);
    fresh->SetCancelOnSend(&FCancelRequested);
    fresh->FNoBackgroundRead = FReadInCallerThread;
    // A cancel from another thread looks at the context under this lock.
    std::scoped_lock cancel(FCancelLock);
    return std::exchange(FContext, std::move(fresh));
}

TSQLParserClass TTDS5Command::GetParserClass() const { return &MakeAseParser; }

std::unique_ptr<TSQLInfo> TTDS5Command::CreateSQLInfo() { return std::make_unique<TASESQLInfo>(); }

// A dynamic cast: while the connection is being destroyed its pooled commands go too, and
// then it is no longer an ASE connection.
TTDS5Protocol* TTDS5Command::GetProtocol() const {
    TASEConnection* connection = AseConnection();
    if (connection == nullptr || connection->Connector() == nullptr) {
        return nullptr;
    }
    return &connection->Connector()->Protocol();
}

uint8_t TTDS5Command::ParamWireType(TDataType dataType) const {
    int32_t userType = DataTypeToUserType(dataType);
    return GrantedParamType(DataTypeToTdsType(dataType), userType, GetProtocol());
}

void TTDS5Command::SetConnection(TCRConnection* connection) {
    if (connection != FConnection) {
        ReleaseSpareConnection(false);
    }
    UseConnection(connection);
}

void TTDS5Command::UseConnection(TCRConnection* connection) {
    TCRCommand::SetConnection(connection);
    FAseConnection = dynamic_cast<TASEConnection*>(connection);
}

bool TTDS5Command::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propSqlOption29: FOption29 = value.AsBoolean(); return true;
        case propSqlOption31: FOption31 = value.AsBoolean(); return true;
        case propSqlOption40: FOption40 = value.AsBoolean(); return true;
        case propCommandOption44: FOption44 = value.AsBoolean(); return true;
        case propSqlOption92: FOption92 = value.AsBoolean(); return true;
        case propQueryTimeout: FQueryTimeout = value.AsInt32(); return true;
        default: return TCRCommand::SetProp(id, value);
    }
}

bool TTDS5Command::GetProp(int32_t id, TVariant& value) {
    switch (id) {
        case propRowsAffected: value = static_cast<int32_t>(FRowsAffected < 0 ? 0 : FRowsAffected); return true;
        case propSqlOption29: value = FOption29; return true;
        case propSqlOption31: value = FOption31; return true;
        case propSqlOption40: value = FOption40; return true;
        case propCommandOption44: value = FOption44; return true;
        case propSqlOption92: value = FOption92; return true;
        case propQueryTimeout: value = FQueryTimeout; return true;
        default: return TCRCommand::GetProp(id, value);
    }
}

int32_t TTDS5Command::NextStatementId() {
    std::scoped_lock lock(StatementIdLock());
    return ++gStatementId;
}

bool TTDS5Command::HasOpenResult() {
    return (FContext->FMoreResults || FContext->FRowPending) && !FContext->FFieldInfos.empty();
}

bool TTDS5Command::NextResult() {
    if (FContext->Protocol() == nullptr) {
        return false;
    }
    std::unique_lock lock(FContext->Protocol()->Lock());
    if (FContext->ReadStream().Stopped()) {
        // An earlier call's stop left the answer inside a token: the rest goes with the cursor.
        lock.unlock();
        AbandonAnswer(true);
        return false;
    }
    // The wait for the next result is a read of this answer: the query time-out holds over it,
    // and, when the owner's call waits (SQLMoreResults), a cancel of that call sends its
    // attention as during the execution, so that a server holding the next result back does
    // not keep the call waiting. A call cancelled before reads nothing.
    const bool forCall = OwnerRecordSet != nullptr && OwnerRecordSet->ReadsForCall();
    if (forCall && !BeginRowRead()) {
        throw ETDSOperationCancelled();
    }
    TCallRead callRead(forCall ? this : nullptr);
    const TTimeLimit limit(*this, TTimeLimit::TMode::tmRead);
    // A cancel or the time-out that reached the wait: the answer goes to the connection's
    // conversation, and the call fails with the stop whatever the wait found.
    const auto stopped = [&] { return limit.Fired() || callRead.End() || FCancelRequested.exchange(false); };
    const auto endStopped = [&] {
        const bool timedOut = limit.Fired();
        try {
            AbandonAnswer(true);
        } catch (...) {
            // The rest could not be read: the call reports the stop, the next one the link.
        }
        if (timedOut) {
            throw ETDSQueryTimeout();
        }
        throw ETDSOperationCancelled();
    };
    bool more = false;
    bool found = false;
    try {
        FContext->SkipRows();
        more = FContext->ReadStream().HasMoreData();
        if (more) {
            FContext->InitResult();
            FContext->ReadNext();
            found = FContext->FEachResult
                        ? FContext->FAtBoundary || !FContext->FFieldInfos.empty()
                        : !FContext->FFieldInfos.empty() || FContext->ReadStream().HasMoreData();
        }
    } catch (...) {
        if (stopped()) {
            endStopped();
        }
        // A server error of this result: the results after it stay readable.
        if (FContext->Protocol()->IsIdle()) {
            lock.unlock();
            NoteAnswerRead();
        }
        throw;
    }
    if (stopped()) {
        endStopped();
    }
    if (!more) {
        lock.unlock();
        NoteAnswerRead();
        return false;
    }
    if (FContext->Protocol()->IsIdle()) {
        lock.unlock();
        NoteAnswerRead();
    }
    return found;
}

void TTDS5Command::TakeAnswer(TTDS5Command& from) {
    TTDSProtocol* protocol = from.FContext->Protocol();
    std::unique_lock<std::recursive_mutex> lock;
    if (protocol != nullptr) {
        lock = std::unique_lock(protocol->Lock());
    }
    std::unique_ptr<TTDS5CommandContext> answer = from.ReplaceContext(from.FContext->Protocol5());
    // The context reads for this command from here on; its value callbacks stay `from`'s.
    answer->SetOwner(this);
    answer->SetCancelOnSend(&FCancelRequested);
    {
        // A cancel from another thread looks at the context under this lock.
        std::scoped_lock cancel(FCancelLock);
        std::swap(FContext, answer);
    }
    FRequestKind = from.FRequestKind;
    FCursorState = TCursorState::csExecuted;
    const TCursorState left = from.FCursorState.load();
    if (left == TCursorState::csExecuted || left == TCursorState::csFetching) {
        from.FCursorState = TCursorState::csFetched;  // nothing more to read through `from`
    }
    if (TASEConnection* connection = AseConnection(); connection != nullptr) {
        TTDS5Command* pending = &from;
        connection->PendingCommand.compare_exchange_strong(pending, this);
    }
}

bool TTDS5Command::HasFurtherResults() {
    if (FContext->Protocol() == nullptr) {
        return false;
    }
    std::scoped_lock lock(FContext->Protocol()->Lock());
    return FContext->ReadStream().HasMoreData();
}

int64_t TTDS5Command::CurrentResultCount() const noexcept {
    return FContext->FAtBoundary ? FContext->FResultCount : FContext->FLastCount;
}

void TTDS5Command::DrainResults() {
    if (FContext->Protocol() == nullptr) {
        return;
    }
    std::scoped_lock lock(FContext->Protocol()->Lock());
    // A stopped read is the conversation's (AbandonAnswer): never parsed from where it stands.
    FContext->CheckInStep();
    int64_t total = -1;
    for (;;) {
        FContext->SkipRows();
        if (FContext->FHasRowFormat || FContext->FRowsAffected != 0) {
            total = std::max<int64_t>(total, 0) + FContext->FRowsAffected;
        }
        if (!FContext->ReadStream().HasMoreData()) {
            break;
        }
        FContext->InitResult();
        FContext->ReadNext();
    }
    if (total >= 0) {
        FRowsAffected = total;
    }
    NoteAnswerRead();
}

void TTDS5Command::AbandonAnswer(bool stopAnswer) {
    TTDSProtocol* protocol = FContext->Protocol();
    if (protocol == nullptr) {
        return;
    }
    if (protocol->LinkLost()) {
        // Nothing more of it can be read: what is left (a row cut short, say) is given up
        // without a read, which would only fail again at every later close.
        NoteAnswerRead();
        return;
    }
    if (FContext->ResponseComplete() && !FContext->ReadStream().Stopped()) {
        // Every byte is here and the read stands between tokens: read away now (nothing to wait
        // for), through the token dispatch.
        DrainResults();
        return;
    }
    // Still arriving, or a stop left the read where it stood (maybe inside a token, however
    // much arrived after): the connection's conversation finishes it, from this context (its
    // read stream holds what arrived and the place its read resumes; its request's rest is being
    // written), and the command goes on with a fresh one. Nothing of this command is touched
    // from here on.
    std::unique_lock lock(protocol->Lock());
    std::unique_ptr<TTDS5CommandContext> left = ReplaceContext(FContext->Protocol5());
    left->Detach();
    protocol->Conversation().Finish(std::move(left), stopAnswer);
    lock.unlock();
    NoteAnswerRead();
}

// The answer is read to its end: the connection is no longer held by this command, and a
// spare connection kept for the time it was busy goes.
void TTDS5Command::NoteAnswerRead() {
    TASEConnection* connection = AseConnection();
    if (connection == nullptr) {
        return;
    }
    TTDS5Command* self = this;
    connection->PendingCommand.compare_exchange_strong(self, nullptr);
    if (connection->Connector() != nullptr) {
        connection->Connector()->DropSpareIfIdle();
    }
}

void TTDS5Command::Close() {
    // The rest of the answer is read while the server still owes some of it, and also when all
    // of it has arrived but this command has not read it: InitResult below forgets the result's
    // format and a row whose token was read, and whatever read the answer's bytes after that
    // (the drain of further results) would take the middle of a row for a token.
    TTDSProtocol* protocol = FContext->Protocol();
    TTDSReadMemoryStream& stream = FContext->ReadStream();
    if (FCursorState.load() == TCursorState::csExecuted ||
        (GetProtocol() != nullptr && protocol != nullptr &&
         (!protocol->IsIdle() || FContext->FRowPending || stream.HasData() || stream.Stopped()))) {
        // Rows of the current result unread, or a read stopped inside them: the server is asked
        // to end the answer. Between results the rest is read as it comes (a batch's later
        // statements still run).
        AbandonAnswer(FContext->FRowPending || stream.Stopped());
    }
    FContext->InitResult();
    const TCursorState state = FCursorState.load();
    if (state == TCursorState::csExecuted || state == TCursorState::csFetched ||
        state == TCursorState::csFetching || state == TCursorState::csFetchingAll) {
        FCursorState.store(FPrepared ? TCursorState::csPrepared : TCursorState::csInactive);
    }
    if (!FPrepared) {
        ReleaseSpareConnection(false);
    }
}

// Another command's answer may still be pending on the connection. Read it into its owner's
// buffer (or, with multiple connections on, switch to a spare connection).
void TTDS5Command::CheckConnectionBusy() {
    TTDS5Protocol* protocol = GetProtocol();
    if (protocol == nullptr || protocol->IsIdle() || FSavedConnection != nullptr) {
        return;
    }
    // The answer can never be read: the lost link is this request's failure.
    protocol->ReportIfLinkLost(FContext->Owner());
    TASEConnection* connection = AseConnection();
    if (connection->MultipleConnections()) {
        TCRTransaction* transaction = connection->GetInternalTransaction();
        if (transaction != nullptr && transaction->GetInTransaction()) {
            throw Exception("Cannot create new connection because in manual or distributed transaction mode");
        }
        std::unique_ptr<TASEConnection> spare = connection->Connector()->TakeSpareConnection();
        if (!spare->GetConnected()) {
            spare->Connect("");
        }
        FSavedConnection = connection;
        FSpare = std::move(spare);
        UseConnection(FSpare.get());
        return;
    }
    TTDS5Command* pending = connection->PendingCommand;
    if (pending == this) {
        // Our own earlier answer, abandoned (a reopen); one a stop left inside a token goes to
        // the conversation.
        if (FContext->ReadStream().Stopped()) {
            AbandonAnswer(true);
        } else {
            DrainResults();
        }
    } else if (pending != nullptr) {
        pending->ReadPendingIntoOwner();
    }
    // What was handed to the conversation just now is finished first, within this call's limit.
    AwaitConversation(*protocol);
    if (!protocol->IsIdle()) {
        throw Exception(
            "Object was open.\r\nCannot execute command in current transaction context until previous opened "
            "DataSet is fetched to end");
    }
}

void TTDS5Command::ReadPendingIntoOwner() {
    if (FContext->ReadStream().Stopped()) {
        // A stop of this command's call left its read inside a token: the conversation reads the
        // rest (the stopped call dropped its rows).
        AbandonAnswer(true);
        return;
    }
    if (OwnerRecordSet != nullptr) {
        OwnerRecordSet->FetchPendingRows();
    } else {
        DrainResults();
    }
}

void TTDS5Command::ReleaseSpareConnection(bool fail) {
    if (FSavedConnection == nullptr) {
        return;
    }
    TCRConnection* saved = FSavedConnection;
    FSavedConnection = nullptr;
    UseConnection(saved);
    BindContext(nullptr);
    if (FSpare != nullptr) {
        FSpare->SetValid(!fail);
        auto* owner = dynamic_cast<TASEConnection*>(saved);
        if (owner != nullptr && owner->Connector() != nullptr) {
            owner->Connector()->ReturnSpareConnection(std::move(FSpare));
        } else {
            FSpare.reset();
        }
    }
}

void TTDS5Command::BuildParamRefs(bool forProcCall) {
    FContext->FParamRefs.clear();
    TParamDescs& params = Params();
    for (size_t i = 0; i < params.Count(); ++i) {
        TParamDesc* param = params.GetItem(i);
        TTDSParamRef ref;
        ref.Index = static_cast<int32_t>(i);
        ref.ItemIndex = 0;
        if (!forProcCall) {
            // Markers become @1, @2 ... by position: the server binds them by these names. A
            // text that names its parameters itself ("@p1", parameter scan off) keeps their
            // names, which its references must match.
            ref.Name = ParamScanDisabled() && !param->GetName().empty() ? param->GetName() : std::to_string(i + 1);
        }
        switch (param->GetParamType()) {
            case TParamDirection::pdOutput: ref.Direction = TTDSParamDirection::pdOutput; break;
            case TParamDirection::pdInputOutput: ref.Direction = TTDSParamDirection::pdInputOutput; break;
            case TParamDirection::pdResult: ref.Direction = TTDSParamDirection::pdResult; break;
            default: ref.Direction = TTDSParamDirection::pdInput; break;
        }
        TDataType type = param->GetDataType();
        if (type == DT::dtUnknown) {
            const TVariant value = param->GetValue();
            switch (value.VarType()) {
                case TVarType::varSmallint: case TVarType::varShortInt: case TVarType::varByte:
                case TVarType::varWord: case TVarType::varInteger: type = DT::dtInt32; break;
                case TVarType::varLongWord: case TVarType::varInt64: type = DT::dtInt64; break;
                case TVarType::varUInt64: type = DT::dtUInt64; break;
                case TVarType::varSingle: case TVarType::varDouble: type = DT::dtFloat; break;
                case TVarType::varCurrency: type = DT::dtCurrency; break;
                case TVarType::varDecimal: type = DT::dtFMTBCD; break;
                case TVarType::varDate: type = DT::dtDateTime; break;
                case TVarType::varBoolean: type = DT::dtBoolean; break;
                case TVarType::varBytes: type = DT::dtVarBytes; break;
                default: type = DT::dtString; break;
            }
        }
        ref.UserType = DataTypeToUserType(type);
        ref.DataType = GrantedParamType(DataTypeToTdsType(type), ref.UserType, GetProtocol(),
                                        ref.Direction != TTDSParamDirection::pdInput);
        ref.DataLength = param->GetSize();
        ref.Scale = param->GetScale();
        FContext->FParamRefs.push_back(std::move(ref));
    }
    FContext->FCallbacks.GetValue = [this](int32_t index, int32_t item) -> TVariant {
        if (index >= LiteralIndexBase) {
            return FLiteralValues.at(static_cast<size_t>(index - LiteralIndexBase));
        }
        TParamDesc* param = Params().GetItem(static_cast<size_t>(index));
        if (param->GetArraySize() > 1) {
            return param->GetItemNull(item) ? TVariant::Null() : param->GetItemValue(item);
        }
        if (param->GetNull()) {
            return TVariant::Null();
        }
        return param->GetValue();
    };
    FContext->FCallbacks.SetValue = [this](int32_t index, int32_t, const TVariant& value) {
        if (index >= 0 && static_cast<size_t>(index) < Params().Count()) {
            Params().GetItem(static_cast<size_t>(index))->SetValue(value);
        }
    };
    FContext->FCallbacks.SetNull = [this](int32_t index, int32_t, bool isNull) {
        if (index >= 0 && static_cast<size_t>(index) < Params().Count() && isNull) {
            Params().GetItem(static_cast<size_t>(index))->SetNull(true);
        }
    };
}

namespace {

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

bool StartsWithWord(std::string_view s, std::string_view word) {
    if (s.size() < word.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) {
            return false;
        }
    }
    return s.size() == word.size() || !(std::isalnum(static_cast<unsigned char>(s[word.size()])) ||
                                        s[word.size()] == '_');
}

// A procedure name: dotted parts, each plain or bracketed or double-quoted.
size_t ScanName(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '[' || c == '"') {
            const char close = c == '[' ? ']' : '"';
            ++i;
            while (i < s.size()) {
                if (s[i] == close) {
                    if (i + 1 < s.size() && s[i + 1] == close) {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            if (i >= s.size()) {
                return 0;  // unclosed quote
            }
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '#' || c == '$' ||
                   c == '@' || static_cast<unsigned char>(c) >= 0x80) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// Splits an argument list at top-level commas (quotes and brackets respected).
std::vector<std::string_view> SplitArgs(std::string_view s) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\'' || c == '"' || c == '[') {
            const char close = c == '[' ? ']' : c;
            for (++i; i < s.size() && s[i] != close; ++i) {
            }
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(TrimView(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    const std::string_view last = TrimView(s.substr(std::min(start, s.size())));
    if (!last.empty() || !out.empty()) {
        out.push_back(last);
    }
    return out;
}

bool IsMarkerArg(std::string_view arg) {
    arg = TrimView(arg);
    if (arg == "?") {
        return true;
    }
    if (arg.empty() || arg.front() != '?') {
        return false;
    }
    const std::string_view rest = TrimView(arg.substr(1));
    return StartsWithWord(rest, "output") || StartsWithWord(rest, "out");
}

// The value of a plain literal argument: a number, a quoted string, 0x bytes or NULL.
bool ParseLiteral(std::string_view arg, TVariant& value, uint8_t& tdsType, int32_t& userType) {
    arg = TrimView(arg);
    if (arg.empty()) {
        return false;
    }
    if (arg.size() >= 2 && arg.front() == '\'' && arg.back() == '\'') {
        std::string text;
        for (size_t i = 1; i + 1 < arg.size(); ++i) {
            if (arg[i] == '\'') {
                if (arg[i + 1] != '\'' || i + 2 >= arg.size()) {
                    return false;
                }
                ++i;
            }
            text += arg[i];
        }
        value = TVariant(std::move(text));
        tdsType = tdstype::LongCharType;
        userType = 0;
        return true;
    }
    if (arg.size() == 4 && StartsWithWord(arg, "null")) {
        value = TVariant::Null();
        tdsType = tdstype::IntNType;
        userType = 7;
        return true;
    }
    if (arg.size() > 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X')) {
        std::vector<uint8_t> bytes;
        if (arg.size() % 2 != 0) {
            return false;
        }
        for (size_t i = 2; i < arg.size(); i += 2) {
            const auto hex = [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
            };
            if (!std::isxdigit(static_cast<unsigned char>(arg[i])) || !std::isxdigit(static_cast<unsigned char>(arg[i + 1]))) {
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(hex(arg[i]) * 16 + hex(arg[i + 1])));
        }
        value = TVariant(std::move(bytes));
        tdsType = tdstype::LongBinaryType;
        userType = 0;
        return true;
    }
    size_t i = (arg[0] == '-' || arg[0] == '+') ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < arg.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(arg[i]))) {
            digits = true;
        } else if (arg[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digits) {
        return false;
    }
    if (!point && arg.size() <= 10) {
        const int64_t v = std::stoll(std::string(arg));
        if (v >= INT32_MIN && v <= INT32_MAX) {
            value = TVariant(static_cast<int32_t>(v));
            tdsType = tdstype::IntNType;
            userType = 7;
            return true;
        }
    }
    const std::optional<TBcd> bcd = TryStrToBcd(arg);
    if (!bcd) {
        return false;
    }
    value = TVariant(*bcd);
    tdsType = tdstype::NumericNType;
    userType = 10;
    return true;
}

}  // namespace

bool TTDS5Command::ParseProcCall(std::string_view text, std::string& procName, bool& hasReturn, int32_t& markers,
                                 bool& onlyMarkers) {
    std::string_view s = TrimView(text);
    hasReturn = false;
    markers = 0;
    onlyMarkers = true;
    std::string_view args;
    if (!s.empty() && s.front() == '{') {
        if (s.back() != '}') {
            return false;
        }
        s = TrimView(s.substr(1, s.size() - 2));
        if (!s.empty() && s.front() == '?') {
            s = TrimView(s.substr(1));
            if (s.empty() || s.front() != '=') {
                return false;
            }
            s = TrimView(s.substr(1));
            hasReturn = true;
            ++markers;
        }
        if (!StartsWithWord(s, "call")) {
            return false;
        }
        s = TrimView(s.substr(4));
        const size_t n = ScanName(s);
        if (n == 0) {
            return false;
        }
        procName = std::string(s.substr(0, n));
        s = TrimView(s.substr(n));
        if (!s.empty()) {
            if (s.front() != '(' || s.back() != ')') {
                return false;
            }
            args = s.substr(1, s.size() - 2);
        }
    } else {
        if (StartsWithWord(s, "execute")) {
            s = TrimView(s.substr(7));
        } else if (StartsWithWord(s, "exec")) {
            s = TrimView(s.substr(4));
        } else {
            return false;
        }
        const size_t n = ScanName(s);
        if (n == 0 || s.front() == '@') {
            return false;  // "exec @status = p ..." stays a language request
        }
        procName = std::string(s.substr(0, n));
        args = TrimView(s.substr(n));
    }
    for (const std::string_view arg : SplitArgs(args)) {
        if (IsMarkerArg(arg)) {
            ++markers;
        } else {
            onlyMarkers = false;
            markers += static_cast<int32_t>(std::count(arg.begin(), arg.end(), '?'));
        }
    }
    return true;
}

bool TTDS5Command::IsProcCallSQL(std::string_view text) const {
    std::string name;
    bool hasReturn = false;
    bool onlyMarkers = false;
    int32_t markers = 0;
    return ParseProcCall(text, name, hasReturn, markers, onlyMarkers);
}

std::string TTDS5Command::BuildProcCallSQL(const std::string& procName) {
    std::string name;
    bool hasReturn = false;
    bool onlyMarkers = false;
    int32_t markers = 0;
    ParseProcCall(FUserSQL, name, hasReturn, markers, onlyMarkers);
    std::string_view s = TrimView(FUserSQL);
    std::string_view args;
    if (!s.empty() && s.front() == '{') {
        const size_t open = s.find('(');
        if (open != std::string_view::npos) {
            args = s.substr(open + 1, s.rfind(')') - open - 1);
        }
    } else {
        s = TrimView(s.substr(StartsWithWord(s, "execute") ? 7 : 4));
        args = TrimView(s.substr(ScanName(s)));
    }
    std::string out = "exec " + procName;
    size_t paramIndex = hasReturn ? 1 : 0;
    bool first = true;
    for (const std::string_view arg : SplitArgs(args)) {
        out += first ? " " : ", ";
        first = false;
        if (IsMarkerArg(arg)) {
            out += "?";
            const TParamDesc* param = paramIndex < Params().Count() ? Params().GetItem(paramIndex) : nullptr;
            // In/out parameters need OUTPUT too, or their value never comes back.
            if (param != nullptr && (param->GetParamType() == TParamDirection::pdOutput ||
                                     param->GetParamType() == TParamDirection::pdInputOutput)) {
                out += " OUTPUT";
            }
            ++paramIndex;
        } else {
            out += arg;
            paramIndex += static_cast<size_t>(std::count(arg.begin(), arg.end(), '?'));
        }
    }
    return out;
}

void TTDS5Command::SetCmdContext() {
    FContext->FStatementCount = 0;
    FContext->FFurtherCount = 0;
    FContext->FEachResult = false;
    FContext->FBatchMode = false;
    FContext->FDescribeAtPrepare = false;
}

int32_t TTDS5Command::CallTimeout() const {
    if (ConnectionCall) {
        const TASEConnection* connection = AseConnection();
        return connection != nullptr ? connection->RequestTimeout() : 0;
    }
    return FQueryTimeout;
}

TTDS5Command::TTimeLimit::TTimeLimit(TTDS5Command& command, TMode mode) : FCommand(command) {
    const int32_t seconds = command.CallTimeout();
    if (seconds <= 0 || command.FContext->Protocol() == nullptr) {
        return;
    }
    if (command.FWatch == nullptr) {
        command.FWatch = std::make_unique<TTimeoutWatch>(command);
    }
    FWatch = command.FWatch.get();
    FWatch->Arm(std::chrono::seconds(seconds), mode == TMode::tmExecute);
}

TTDS5Command::TTimeLimit::~TTimeLimit() {
    EndWatch();
    if (Fired()) {
        // The stop was this limit's and its call has dealt with it: no later call meets it.
        FCommand.FCancelRequested.store(false);
    }
}

void TTDS5Command::TTimeLimit::EndWatch() {
    if (FWatch != nullptr) {
        FWatch->Disarm();
    }
}

bool TTDS5Command::TTimeLimit::Fired() const {
    return FWatch != nullptr && FWatch->Fired();
}

void TTDS5Command::StopCall(bool timeLimit) {
    std::scoped_lock lock(FCancelLock);
    TTDSProtocol* protocol = FContext->Protocol();
    // The application's cancel reaches only a call this command runs: once its execution and
    // its read have ended, the answer (or the connection) may already serve a later call.
    if (!timeLimit && !FExecuting.load() && !FReadingRows) {
        // A call still waiting for the connection's earlier conversation looks at its own
        // cancel (the record set's call cancel) there.
        if (protocol != nullptr) {
            protocol->Conversation().Wake();
        }
        return;
    }
    FCancelRequested = true;
    if (protocol != nullptr) {
        protocol->WakeCall();
    }
}

void TTDS5Command::AwaitConversation(TTDSProtocol& protocol) {
    if (!protocol.Finishing()) {
        return;
    }
    std::optional<std::chrono::steady_clock::time_point> until;
    if (const int32_t seconds = CallTimeout(); seconds > 0) {
        until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    const std::atomic<bool>* stop = OwnerRecordSet != nullptr && OwnerRecordSet->ReadsForCall()
                                        ? &OwnerRecordSet->ReadStopMark()
                                        : nullptr;
    PassConversationWait();
    switch (protocol.Conversation().WaitUntilFinished(until, stop)) {
        case TTDSConversation::TWait::twFinished:
            return;
        case TTDSConversation::TWait::twTimedOut:
            throw ETDSQueryTimeout();
        case TTDSConversation::TWait::twStopped:
            throw ETDSOperationCancelled();
    }
}

bool TTDS5Command::CallCancelled() const {
    return OwnerRecordSet != nullptr && OwnerRecordSet->CallCancelRequested();
}

bool TTDS5Command::BeginRowRead() {
    std::scoped_lock lock(FCancelLock);
    // Read under the lock a cancel takes to look at FReadingRows: a cancel that came before it
    // is seen here, one that comes after it finds the read running.
    if (CallCancelled()) {
        return false;
    }
    FReadingRows = true;
    return true;
}

bool TTDS5Command::EndRowRead() {
    std::scoped_lock lock(FCancelLock);
    FReadingRows = false;
    return FCancelRequested.exchange(false);
}

void TTDS5Command::BreakExec() {
    std::unique_ptr<TSqlThreadWrapper> wrapper;
    {
        std::scoped_lock lock(FCancelLock);
        if (FThreadWrapper != nullptr && !FThreadWrapper->IsStopped() && !FThreadWrapper->InWorkerThread()) {
            // The worker sees the stop between packets and ends the execution as cancelled.
            FCancelRequested = true;
            wrapper = std::move(FThreadWrapper);
        }
    }
    if (wrapper != nullptr) {
        wrapper.reset();
        return;
    }
    StopCall(false);
}

std::unique_ptr<TSqlThreadWrapper> TTDS5Command::TakeThreadWrapper() {
    std::scoped_lock lock(FCancelLock);
    return std::move(FThreadWrapper);
}

bool TTDS5Command::AsyncWaitRunning() const {
    std::scoped_lock lock(FCancelLock);
    return FThreadWrapper != nullptr && FThreadWrapper->State() != TCRThreadState::tsFinished;
}

TTDS5Command::TAsyncReadLock TTDS5Command::LockIfAsync() {
    TAsyncReadLock locks;
    if (FOption92) {
        if (FContext->Protocol() != nullptr) {
            locks.Protocol = std::unique_lock(FContext->Protocol()->Lock());
        }
        locks.Command = std::unique_lock(FLock);
    }
    return locks;
}

void TTDS5Command::StartAsyncWait() {
    std::unique_ptr<TSqlThreadWrapper> previous = TakeThreadWrapper();
    previous.reset();
    auto wrapper = std::make_unique<TSqlThreadWrapper>(this, [this] { WaitForResults(); });
    wrapper->OnException = [this](const std::exception& error, bool& fail) { HandleError(error, fail); };
    wrapper->OnTerminate = [this](std::exception_ptr error) { FinishAsyncWait(std::move(error)); };
    TSqlThreadWrapper* started = wrapper.get();
    {
        std::scoped_lock lock(FCancelLock);
        FThreadWrapper = std::move(wrapper);
        // Started under the lock: a BreakExec that finds the wrapper finds it running.
        started->Start();
    }
}

// Packets are fetched while the wait is not stopped; the poll interval bounds how long a stop
// waits for a silent server.
void TTDS5Command::WaitForResults() {
    static constexpr int32_t PollMs = 20;
    auto* protocol = static_cast<TTDS5Protocol*>(FContext->Protocol());
    std::scoped_lock protocolLock(protocol->Lock());
    std::scoped_lock commandLock(FLock);
    TSqlThreadWrapper* wrapper = nullptr;
    {
        std::scoped_lock cancel(FCancelLock);
        wrapper = FThreadWrapper.get();
    }
    // The stop is read through the wrapper while it lives; BreakExec moves it out of the
    // command first and destroys it only after this worker has ended.
    auto stopped = [&] { return wrapper == nullptr || wrapper->IsStopped(); };
    const TTimeLimit limit(*this, TTimeLimit::TMode::tmExecute);
    FContext->FBatchMode = false;
    TTDSReadMemoryStream& stream = FContext->ReadStream();
    stream.StopBackgroundRead();
    FContext->FRowPending = false;
    FContext->FRowsAffected = 0;
    try {
        while (!FContext->ResponseComplete() && !stopped()) {
            if (FCancelRequested.load()) {
                throw ETDSOperationCancelled();  // the time limit stopped the wait (see below)
            }
            TCRVio* vio = protocol->Vio();
            // Past the login's deadline the read fails at once, and closes the link.
            if (vio == nullptr || !vio->GetConnected() || vio->WaitForData(PollMs) ||
                (vio->HasDeadline() && vio->DeadlineLeftMs() == 0)) {
                stream.FetchPacket();  // a closed transport raises here; a stop ends the read
            }
        }
    } catch (const ETDSOperationCancelled&) {
        if (FTimedOut.load()) {
            throw ETDSQueryTimeout();  // the time limit stopped the wait
        }
        throw;
    }
    if (stopped()) {
        return;
    }
    if (FRequestKind == TRequestKind::rkLanguage) {
        while (!FContext->FRowPending && stream.HasMoreData()) {
            FContext->ReadNext();
        }
    } else {
        FContext->ReadNext();
    }
    if (FRequestKind == TRequestKind::rkRpc && !FContext->FParamRefs.empty() &&
        FContext->FParamRefs[0].Direction == TTDSParamDirection::pdResult && FContext->FCallbacks.SetValue) {
        // The return status, known only now that the answer is read.
        const TTDSParamRef& result = FContext->FParamRefs[0];
        if (FContext->FCallbacks.SetNull) {
            FContext->FCallbacks.SetNull(result.Index, result.ItemIndex, false);
        }
        FContext->FCallbacks.SetValue(result.Index, result.ItemIndex, TVariant(FContext->FReturnStatus));
    }
    // Nothing reads the rows of a command without a record set: the rest of the answer (its
    // counts, and errors of later statements) is read here, on the worker.
    DrainResults();
}

void TTDS5Command::HandleError(const std::exception& error, bool& fail) {
    const auto* tds = dynamic_cast<const ETDSError*>(&error);
    if (tds == nullptr || tds->Reported) {
        return;
    }
    if (FConnection != nullptr) {
        FConnection->DoError(error, fail);
    }
}

void TTDS5Command::FinishAsyncWait(std::exception_ptr error) {
    if (error == nullptr && FTimedOut.load()) {
        // Reported before the after-execute handler, which a caller may be waiting for.
        ETDSQueryTimeout timeout;
        bool fail = true;
        try {
            HandleError(timeout, fail);
        } catch (...) {
        }
    }
    try {
        (void)EndExecute(error != nullptr);
    } catch (const std::exception& e) {
        bool fail = true;
        try {
            HandleError(e, fail);
        } catch (...) {
        }
    }
}

void TTDS5Command::SendRequest() {
    TASEConnection* connection = AseConnection();
    FContext->FSQL = FFinalSQL;
    std::string procName;
    bool hasReturn = false;
    bool onlyMarkers = false;
    int32_t markers = 0;
    FProcCall = ParseProcCall(FUserSQL, procName, hasReturn, markers, onlyMarkers);
    // The return-status marker of {?=call ...} may or may not have a parameter of its own.
    const bool returnParam = hasReturn && markers == static_cast<int32_t>(Params().Count());
    if (FProcCall && onlyMarkers && !LanguageOnly &&
        (returnParam || markers - (hasReturn ? 1 : 0) == static_cast<int32_t>(Params().Count()))) {
        BuildParamRefs(true);
        if (returnParam) {
            FContext->FParamRefs[0].Direction = TTDSParamDirection::pdResult;
        } else if (hasReturn) {
            TTDSParamRef result;
            result.Index = -1;
            result.Direction = TTDSParamDirection::pdResult;
            result.DataType = tdstype::IntNType;
            result.UserType = 7;
            FContext->FParamRefs.insert(FContext->FParamRefs.begin(), result);
        }
        FRequestKind = TRequestKind::rkRpc;
        FContext->SendRPC(procName);
        return;
    }
    if (FProcCall && !hasReturn && !LanguageOnly && SendRpcWithLiterals(procName)) {
        return;
    }
    BuildParamRefs(false);
    if (FProcCall) {
        // A call with other expressions among its arguments travels as a language request.
        FContext->FSQL = BuildProcCallSQL(procName);
        if (returnParam && !FContext->FParamRefs.empty()) {
            FContext->FParamRefs.erase(FContext->FParamRefs.begin());
        }
    }
    if (FPrepared && FStatementId > 0) {
        FRequestKind = TRequestKind::rkDynamic;
        FContext->SendDynamic(tdsdynamic::Execute, FStatementId);
        return;
    }
    (void)connection;
    FRequestKind = TRequestKind::rkLanguage;
    FContext->SendLanguage(DescribeOnly);
}

// A call whose arguments are markers and plain literals runs as one RPC, the literals as
// input parameters: its output parameters then come back by position.
bool TTDS5Command::SendRpcWithLiterals(const std::string& procName) {
    std::string_view s = TrimView(FUserSQL);
    std::string_view args;
    if (!s.empty() && s.front() == '{') {
        const size_t open = s.find('(');
        if (open == std::string_view::npos) {
            return false;
        }
        args = s.substr(open + 1, s.rfind(')') - open - 1);
    } else {
        s = TrimView(s.substr(StartsWithWord(s, "execute") ? 7 : 4));
        args = TrimView(s.substr(ScanName(s)));
    }
    BuildParamRefs(true);
    std::vector<TTDSParamRef> refs;
    FLiteralValues.clear();
    size_t next = 0;
    for (const std::string_view arg : SplitArgs(args)) {
        if (IsMarkerArg(arg)) {
            if (next >= FContext->FParamRefs.size()) {
                return false;
            }
            refs.push_back(FContext->FParamRefs[next++]);
            continue;
        }
        TTDSParamRef ref;
        TVariant value;
        if (!ParseLiteral(arg, value, ref.DataType, ref.UserType)) {
            return false;
        }
        ref.Index = LiteralIndexBase + static_cast<int32_t>(FLiteralValues.size());
        ref.Direction = TTDSParamDirection::pdInput;
        FLiteralValues.push_back(std::move(value));
        refs.push_back(std::move(ref));
    }
    if (next != FContext->FParamRefs.size()) {
        return false;
    }
    FContext->FParamRefs = std::move(refs);
    FRequestKind = TRequestKind::rkRpc;
    FContext->SendRPC(procName);
    return true;
}

void TTDS5Command::Execute() {
    {
        std::scoped_lock lock(FCancelLock);
        if (FThreadWrapper != nullptr && FThreadWrapper->InWorkerThread()) {
            throw Exception("The command's asynchronous wait is still ending");
        }
    }
    if (FCursorState.load() != TCursorState::csExecuting) {
        // A wait that has ended (its execution is over) is joined before the next one.
        TakeThreadWrapper().reset();
    }
    if (FCursorState.load() == TCursorState::csFetched) {
        // Every row of the previous run was read: the command may run again.
        Close();
    }
    const TCursorState state = FCursorState.load();
    if (state == TCursorState::csExecuted || state == TCursorState::csExecuting ||
        state == TCursorState::csFetching || state == TCursorState::csFetchingAll ||
        state == TCursorState::csExecuteFetchAll) {
        throw Exception("The command has unread results; close it before executing it again");
    }
    if (state != TCursorState::csInactive && state != TCursorState::csPrepared) {
        return;
    }
    std::unique_lock lock = LockIdleProtocol();
    FContext->InitCommand();
    FOption29 = false;
    FRowsAffected = -1;
    FTimedOut = false;
    bool cancelledBefore = false;
    {
        std::scoped_lock cancel(FCancelLock);
        // A cancel of the owner's call that came before this execution is seen here (it sent
        // nothing: no execution ran); one that comes later finds the execution running, and
        // its attention follows the request at once if it came before the request went out.
        cancelledBefore = CallCancelled();
        FCancelRequested = false;
        FExecuting = true;
    }
    FCursorState = TCursorState::csExecuting;
    const bool async = FOption92 && !IsRecordSetCommand;
    // Held until the execution has ended, the drain of the rest of its answer included.
    std::optional<TTimeLimit> limit;
    if (!async) {
        limit.emplace(*this, TTimeLimit::TMode::tmExecute);
    }
    try {
        if (cancelledBefore) {
            throw ETDSOperationCancelled();  // nothing goes to the server
        }
        // A cancel from here until the request is numbered finds no answer of this request: the
        // numbering sees it and nothing goes out (TTDSProtocol::WritePackets).
        PassSendPoint(TSendPoint::spBuilding);
        SetCmdContext();
        FContext->FEachResult = EachResult && IsRecordSetCommand && !async;
        if (async) {
            // Sent without reading: the worker waits for the answer. The read stream drops
            // what an earlier answer left, so that even a wait stopped before it reads
            // anything ends this answer, not that one.
            FContext->FBatchMode = true;
            FContext->FLastBatchMember = false;
            FContext->ReadStream().StopBackgroundRead();
            FContext->FRowPending = false;
            SendRequest();
        } else {
            SendRequest();
        }
    } catch (...) {
        if (limit) {
            limit->EndWatch();
        }
        FContext->FBatchMode = false;
        lock.unlock();
        const bool timedOut = FTimedOut;
        EndExecute(true);
        if (timedOut) {
            try {
                throw;
            } catch (const ETDSOperationCancelled&) {
                // The time limit's cancel came before the request went: still a time-out.
                throw ETDSQueryTimeout();
            }
        }
        throw;
    }
    lock.unlock();
    if (async) {
        StartAsyncWait();
        return;
    }
    switch (EndExecute(false)) {
        case TInterruption::inTimedOut: throw ETDSQueryTimeout();
        case TInterruption::inCancelled: throw ETDSOperationCancelled();
        case TInterruption::inNone: break;
    }
}

// Ends an execution (failed: the request or the wait raised): the answer is read or, when it
// was abandoned, ended by an attention; the after-execute handler learns the outcome. Returns
// what interrupted the execution, for the caller to raise.
TTDS5Command::TInterruption TTDS5Command::EndExecute(bool failed) {
    FOption29 = true;
    TTDS5Protocol* protocol = static_cast<TTDS5Protocol*>(FContext->Protocol());
    bool cancelled = FCancelRequested.load();
    bool timedOut = FTimedOut;
    // Result by result, an answer that stopped at the end of a result without columns stays
    // pending too: its further results are read by NextResult.
    const bool pendingResult = FContext->FEachResult && FContext->FAtBoundary && FContext->FMoreResults;
    // A stop that reached the read left it where it stood: whatever the answer's state, its rest
    // is the conversation's.
    const bool stopped = FContext->ReadStream().Stopped();
    cancelled = cancelled || (stopped && !failed);
    const bool keepsResult =
        !failed && !cancelled && !stopped && (HasOpenResult() || pendingResult) && IsRecordSetCommand;
    if (!failed && !cancelled && !stopped && !keepsResult) {
        // The rest of this execution's answer (later statements' counts and errors): still the
        // call's own, so a cancel or the time-out reaches this read too.
        try {
            DrainResults();
        } catch (const ETDSOperationCancelled&) {
            if (!FCancelRequested.load()) {
                throw;
            }
            cancelled = true;
            timedOut = FTimedOut;
        }
    }
    {
        std::scoped_lock cancel(FCancelLock);
        FExecuting = false;
    }
    if (protocol != nullptr && protocol->Vio() != nullptr &&
        (FContext->ReadStream().Stopped() || (!FContext->ResponseComplete() && (failed || cancelled)))) {
        // The answer was abandoned (a stop, a failure): the connection's conversation ends it
        // (one attention) and reads it away, so no later command reads it as its own; an answer
        // a stop left inside a token goes there however much of it arrived.
        try {
            AbandonAnswer(true);
        } catch (...) {
            // Read away at once and failed: the link's state says what the next call meets.
        }
    }
    if (keepsResult) {
        FCursorState = TCursorState::csExecuted;
        if (auto* connection = AseConnection(); connection != nullptr && protocol != nullptr && !protocol->IsIdle()) {
            connection->PendingCommand = this;
        }
    } else {
        FCursorState = FPrepared ? TCursorState::csPrepared : TCursorState::csInactive;
        if (!FPrepared) {
            ReleaseSpareConnection(failed);
        }
    }
    if (AfterExecute) {
        AfterExecute(!failed && !cancelled);
    }
    FCancelRequested = false;
    if (!failed && timedOut) {
        return TInterruption::inTimedOut;
    }
    if (!failed && cancelled) {
        return TInterruption::inCancelled;
    }
    return TInterruption::inNone;
}

// Takes the connection's protocol for one request: the main one, or the spare one when the
// main one is busy with another command's results; raises when neither can serve. The
// command's context is bound to the protocol taken, whose lock the caller holds from here.
std::unique_lock<std::recursive_mutex> TTDS5Command::LockIdleProtocol() {
    TTDS5Protocol* first = GetProtocol();
    if (first == nullptr || !AseConnection()->GetConnected()) {
        throw Exception("Operation is not allowed when the connection is closed");
    }
    std::unique_lock firstLock(first->Lock());
    // An earlier call's conversation is finished first, within this call's limit.
    AwaitConversation(*first);
    CheckConnectionBusy();
    TTDS5Protocol* protocol = GetProtocol();
    if (protocol == nullptr || !protocol->IsIdle()) {
        throw Exception("Connection is busy with results for another command");
    }
    std::unique_lock lock(protocol->Lock());
    firstLock.unlock();
    BindContext(protocol);
    return lock;
}

void TTDS5Command::Prepare() {
    if (FPrepared) {
        return;
    }
    std::unique_lock lock = LockIdleProtocol();
    TCRCommand::Prepare();
    FProcCall = IsProcCallSQL(FUserSQL);
    if (!FProcCall) {
        // A procedure call is never run to be prepared: its description comes at execute.
        FStatementId = NextStatementId();
        SetCmdContext();
        BuildParamRefs(false);
        FContext->FSQL = FFinalSQL;
        FContext->InitCommand();
        FContext->SendDynamic(tdsdynamic::Prepare, FStatementId);
    }
    FPrepared = true;
    FCursorState = TCursorState::csPrepared;
}

void TTDS5Command::Unprepare() {
    const bool wasPrepared = FPrepared;
    FPrepared = false;
    TCRCommand::Unprepare();
    if (!wasPrepared) {
        return;
    }
    try {
        TTDSProtocol* protocol = FContext->Protocol();
        if (protocol != nullptr && static_cast<TTDS5Protocol*>(protocol)->Vio() != nullptr) {
            std::scoped_lock lock(protocol->Lock());
            if (!FContext->ResponseComplete() || FContext->ReadStream().Stopped()) {
                // A statement freed with its answer still arriving, or stopped inside it.
                AbandonAnswer(true);
            } else if (!protocol->IsIdle()) {
                DrainResults();
            }
            FContext->InitResult();
            if (protocol->IsIdle() && !FProcCall && FStatementId > 0) {
                SetCmdContext();
                FContext->FParamRefs.clear();
                FContext->InitCommand();
                FContext->SendDynamic(tdsdynamic::Deallocate, FStatementId);
            }
        }
    } catch (...) {
        FStatementId = 0;
        ReleaseSpareConnection(false);
        throw;
    }
    FStatementId = 0;
    ReleaseSpareConnection(false);
}

int32_t TTDS5Command::GetBatchSize(int32_t iters, int32_t maxCount) {
    const int32_t m = maxCount;
    if (iters < m) {
        return iters;
    }
    if (m > 1 && m < iters) {
        int32_t remaining = iters;
        int32_t product = 1;
        const int32_t primes[] = {7, 5, 3, 2};
        size_t p = 0;
        bool exact = false;
        while (remaining > 1 && p < 4) {
            const int32_t prime = primes[p];
            if (remaining % prime == 0 && product * prime < m) {
                remaining /= prime;
                product *= prime;
            } else if (remaining % prime == 0 && product * prime == m) {
                product *= prime;
                exact = true;
                break;
            } else {
                ++p;
            }
        }
        const int32_t d = product;
        if (exact || (d > 1 && d >= m / 5)) {
            return d;
        }
        return m;
    }
    return m;
}

std::string TTDS5Command::CreateBatchSQL(int32_t count) const {
    std::string out;
    for (int32_t row = 0; row < count; ++row) {
        if (row > 0) {
            out += "\r\n";
        }
        out += FFinalSQL;
    }
    return out;
}

int32_t TTDS5Command::GetBatchIters(int32_t iters) {
    if (ParsedSQLType() == TParsedSQLType::qtUnparsed) {
        ParseSQLType();
    }
    const TParsedSQLType kind = ParsedSQLType();
    if (kind != TParsedSQLType::qtInsert && kind != TParsedSQLType::qtUpdate && kind != TParsedSQLType::qtDelete) {
        return 1;
    }
    return GetBatchSize(iters, GetMaxBatchCount());
}

void TTDS5Command::ExecuteBatchSQL(int32_t iters, int32_t offset) {
    const int32_t size = GetBatchIters(iters);
    const size_t paramCount = Params().Count();
    int64_t total = 0;
    if (size <= 1) {
        for (int32_t row = 0; row < iters; ++row) {
            RunBatchRows(1, offset + row, paramCount, 0);
            total += std::max<int64_t>(FRowsAffected, 0);
        }
        FRowsAffected = total;
        return;
    }
    // The statement of `size` rows is prepared once and executed for each batch; a smaller last
    // batch gets a statement of its own text, prepared in place of the first one.
    int32_t statementId = 0;
    int32_t preparedRows = 0;
    try {
        for (int32_t done = 0; done < iters; done += size) {
            const int32_t rows = std::min(size, iters - done);
            if (rows != preparedRows) {
                if (statementId > 0) {
                    const int32_t old = statementId;
                    statementId = 0;
                    SendBatchDynamic(tdsdynamic::Deallocate, old, 0, 0, paramCount);
                }
                statementId = NextStatementId();
                SendBatchDynamic(tdsdynamic::Prepare, statementId, rows, offset + done, paramCount);
                preparedRows = rows;
            }
            RunBatchRows(rows, offset + done, paramCount, statementId);
            total += std::max<int64_t>(FRowsAffected, 0);
        }
    } catch (...) {
        if (statementId > 0) {
            try {
                SendBatchDynamic(tdsdynamic::Deallocate, statementId, 0, 0, paramCount);
            } catch (...) {
                // The batch's own error is the one reported; a connection that cannot even
                // deallocate has been closed by the failed request.
            }
        }
        throw;
    }
    SendBatchDynamic(tdsdynamic::Deallocate, statementId, 0, 0, paramCount);
    FRowsAffected = total;
}

// Sets the context up for a statement of `rows` copies of the text, each row's markers bound to
// that row's parameter values.
void TTDS5Command::SetBatchContext(int32_t rows, int32_t firstRow, size_t paramCount) {
    FContext->InitCommand();
    SetCmdContext();
    BuildParamRefs(false);
    std::vector<TTDSParamRef> refs;
    for (int32_t row = 0; row < rows; ++row) {
        for (size_t p = 0; p < paramCount; ++p) {
            TTDSParamRef ref = FContext->FParamRefs[p];
            // A single row keeps the names its text refers to; the copies of a longer batch
            // are bound by position (the prepared text holds "?" markers).
            if (rows > 1) {
                ref.Name = std::to_string(row * static_cast<int32_t>(paramCount) + static_cast<int32_t>(p) + 1);
            }
            ref.ItemIndex = firstRow + row;
            refs.push_back(std::move(ref));
        }
    }
    FContext->FParamRefs = std::move(refs);
    FContext->FSQL = CreateBatchSQL(rows);
    FContext->FStatementCount = rows;
}

// Prepares (the text of `rows` rows) or deallocates a batch statement; server errors raise.
void TTDS5Command::SendBatchDynamic(int kind, int32_t statementId, int32_t rows, int32_t firstRow,
                                    size_t paramCount) {
    TTDS5Protocol* protocol = GetProtocol();
    if (protocol == nullptr || !AseConnection()->GetConnected()) {
        throw Exception("Operation is not allowed when the connection is closed");
    }
    std::unique_lock lock(protocol->Lock());
    CheckConnectionBusy();
    protocol = GetProtocol();
    BindContext(protocol);
    if (kind == tdsdynamic::Prepare) {
        SetBatchContext(rows, firstRow, paramCount);
    } else {
        FContext->InitCommand();
        SetCmdContext();
        FContext->FParamRefs.clear();
    }
    FContext->SendDynamic(kind, statementId);
    lock.unlock();
    DrainResults();
}

// Runs one batch: the prepared statement `statementId` of `rows` rows, or, for 0, the text as
// a language request.
void TTDS5Command::RunBatchRows(int32_t rows, int32_t firstRow, size_t paramCount, int32_t statementId) {
    TTDS5Protocol* protocol = GetProtocol();
    if (protocol == nullptr || !AseConnection()->GetConnected()) {
        throw Exception("Operation is not allowed when the connection is closed");
    }
    std::unique_lock lock(protocol->Lock());
    CheckConnectionBusy();
    protocol = GetProtocol();
    BindContext(protocol);
    SetBatchContext(rows, firstRow, paramCount);
    bool cancelledBefore = false;
    {
        // As in Execute: a cancel of the owner's call before this batch sends nothing, one
        // that comes while it runs sends its attention.
        std::scoped_lock cancel(FCancelLock);
        cancelledBefore = CallCancelled();
        FCancelRequested = false;
        FExecuting = !cancelledBefore;
    }
    if (cancelledBefore) {
        throw ETDSOperationCancelled();
    }
    // The batch's run ends; true when a cancel reached it (the request stays no longer).
    const auto endRun = [this] {
        std::scoped_lock cancel(FCancelLock);
        FExecuting = false;
        return FCancelRequested.exchange(false);
    };
    try {
        if (statementId > 0) {
            FContext->SendDynamic(tdsdynamic::Execute, statementId);
        } else {
            FContext->SendLanguage(false);
        }
        lock.unlock();
        DrainResults();
    } catch (...) {
        endRun();
        if (!FContext->ResponseComplete() || FContext->ReadStream().Stopped()) {
            try {
                AbandonAnswer(true);
            } catch (...) {
                // Read away at once and failed: the link's state says what the next call meets.
            }
        }
        throw;
    }
    if (endRun()) {
        throw ETDSOperationCancelled();  // the attention may have cut the batch short
    }
    FRowsAffected = FContext->FRowsAffected;
}

namespace {

// The data type of a parameter from its ODBC SQL type code, as the catalog reports it.
TDataType ParamTypeFromSqlType(int32_t sqlType, const std::string& typeName, int32_t length, bool useBCD,
                               bool useFullBCD) {
    std::string lower = typeName;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "decimal") {
        sqlType = 2;
    }
    switch (sqlType) {
        case 1: case 12: case -1: return length == 0 ? DT::dtMemo : DT::dtString;
        case -152: return DT::dtMemo;
        case 2: return useFullBCD ? DT::dtFMTBCD : useBCD ? DT::dtBCD : DT::dtFloat;
        case 6: case 8: return DT::dtFloat;
        case 3: return DT::dtCurrency;
        case 4: return DT::dtInt32;
        case 5: return DT::dtInt16;
        case 7: return DT::dtSingle;
        case 10: case 92: return DT::dtTime;
        case 11: case 93: return DT::dtSQLTimeStamp;
        case 91: return DT::dtDate;
        case -150: return DT::dtVariant;
        case -28: return DT::dtUInt8;
        case -27: return DT::dtUInt64;
        case -18: return DT::dtUInt32;
        case -11: return DT::dtGuid;
        case -10: case -9: case -8: return length == 0 ? DT::dtWideMemo : DT::dtWideString;
        case -7: return DT::dtBoolean;
        case -6: return DT::dtInt8;
        case -5: return DT::dtInt64;
        case -4: case -3: case -2:
            return length == 0 ? DT::dtBlob : lower == "varbinary" ? DT::dtVarBytes : DT::dtBytes;
        case -151: return DT::dtBlob;
        default: {
            char text[160];
            std::snprintf(text, sizeof(text), "Unknown field type \"%s\" (OLE DB code = %Xh)", typeName.c_str(),
                          static_cast<unsigned>(sqlType));
            throw Exception(text);
        }
    }
}

}  // namespace

void TTDS5Command::DescribeProcParams(const std::string& name, const std::string& owner, const std::string& catalog) {
    TASEConnection* connection = AseConnection();
    if (connection == nullptr) {
        throw Exception("Connection is not defined");
    }
    std::unique_ptr<TCRRecordSet> recordSet = connection->CreateRecordSet();
    recordSet->SetProp(propFetchAll, true);
    TCRCommand& describe = recordSet->GetCommand();
    // The catalog becomes part of the procedure's name in the text: only a plain name may.
    const bool plainCatalog =
        std::all_of(catalog.begin(), catalog.end(),
                    [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '#' || c == '$' || c == '@'; }) &&
        (catalog.empty() || std::isdigit(static_cast<unsigned char>(catalog[0])) == 0);
    if (!plainCatalog) {
        throw Exception("Invalid catalog name \"" + catalog + "\"");
    }
    describe.SetSQL(std::string("{call ") + (catalog.empty() ? "" : catalog + "..") +
                    "sp_odbc_getprocedurecolumns(?, ?, ?)}");
    if (describe.Params().Count() != 3) {
        throw Exception("The procedure columns of \"" + name + "\" cannot be described");
    }
    describe.Params().GetItem(0)->SetValue(name);
    describe.Params().GetItem(1)->SetValue(owner.empty() ? std::string("dbo") : owner);
    describe.Params().GetItem(2)->SetValue(catalog.empty() ? connection->Database() : catalog);
    recordSet->Open();
    const auto column = [&](const char* columnName) -> const TFieldDesc& {
        return *recordSet->FieldByName(columnName);
    };
    const TFieldDesc& nameField = column("COLUMN_NAME");
    const TFieldDesc& typeNameField = column("TYPE_NAME");
    const TFieldDesc& columnTypeField = column("COLUMN_TYPE");
    const TFieldDesc& dataTypeField = column("DATA_TYPE");
    const TFieldDesc* defaultField = recordSet->FindField("COLUMN_DEF");
    const TFieldDesc* lengthField = recordSet->FindField("BUFFER_LENGTH");
    Params().Clear();
    TRecBuf buffer = recordSet->AllocRecBuf();
    recordSet->SetToBegin();
    const bool useBCD = NumericAsBCD() || connection->NumericAsBCD();
    const bool useFullBCD = NumericAsFullBCD() || connection->NumericAsFullBCD();
    for (;;) {
        recordSet->GetNextRecord(buffer.get());
        if (recordSet->GetEOF()) {
            break;
        }
        TVariant value;
        recordSet->GetFieldAsVariant(nameField, buffer.get(), value);
        std::string paramName = value.IsEmptyOrNull() ? std::string() : value.AsString();
        if (!paramName.empty() && paramName.front() == '@') {
            paramName.erase(0, 1);
        }
        recordSet->GetFieldAsVariant(columnTypeField, buffer.get(), value);
        const int32_t columnType = value.IsEmptyOrNull() ? 0 : value.AsInt32();
        TParamDirection direction;
        switch (columnType) {
            case 1: direction = TParamDirection::pdInput; break;
            case 2:  // input/output, as 4
            case 4: direction = TParamDirection::pdInputOutput; break;
            case 3: continue;  // a result-set column, no parameter
            case 5: direction = TParamDirection::pdResult; break;
            default:
                throw Exception("Invalid COLUMN_TYPE " + std::to_string(columnType) + " of procedure parameter " +
                                paramName);
        }
        if (paramName == "RETURN_VALUE") {
            direction = TParamDirection::pdResult;
        }
        recordSet->GetFieldAsVariant(typeNameField, buffer.get(), value);
        const std::string typeName = value.IsEmptyOrNull() ? std::string() : value.AsString();
        recordSet->GetFieldAsVariant(dataTypeField, buffer.get(), value);
        const int32_t sqlType = value.IsEmptyOrNull() ? 0 : value.AsInt32();
        int32_t length = 0;
        if (lengthField != nullptr) {
            recordSet->GetFieldAsVariant(*lengthField, buffer.get(), value);
            length = value.IsEmptyOrNull() ? 0 : value.AsInt32();
        }
        const TDataType type = ParamTypeFromSqlType(sqlType, typeName, length, useBCD, useFullBCD);
        TParamDesc* param = AddParam();
        param->SetName(paramName);
        param->SetDataType(type);
        param->SetSize(length);
        const bool lob = type == DT::dtBlob || type == DT::dtMemo || type == DT::dtWideMemo;
        param->SetParamType(lob && direction == TParamDirection::pdInputOutput ? TParamDirection::pdInput : direction);
        if (defaultField != nullptr) {
            recordSet->GetFieldAsVariant(*defaultField, buffer.get(), value);
            if (!value.IsEmptyOrNull()) {
                param->SetValue(value.AsString());
            }
        }
    }
    recordSet->Close();
    if (Params().Count() == 0) {
        throw Exception("Procedure " + name + " has no parameters or does not exist");
    }
}

}  // namespace halvik
