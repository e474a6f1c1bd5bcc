/*
 * Holds connection settings, keeps one spare command and one spare record set for internal
 * statements, and drives reconnecting after an error. ExecuteSQL and OpenSQL borrow through the
 * GetInternal methods and give back through the Release methods; FLock covers just the moves into
 * and out of the two slots. DoError asks the OnError handler what to do and calls ReconnectStep
 * until the link is back, the handler gives up or the bound is reached, with FReconnected carrying
 * the outcome between them. Init has to run before the internal transaction or the map rules are
 * needed.
 */
#include "dataaccess/access/CRConnection.h"

#include <chrono>

#include "base/Assert.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRLoader.h"
#include "dataaccess/access/CRMetaData.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/convert/CRMapRules.h"
#include "dataaccess/storage/SQLInfo.h"

namespace halvik {

namespace {

// The count is cut to 32 bits and wraps after about 49.7 days, so only an unsigned difference of
// two ticks means anything: from 4294967290 to 5 is 11 ms.
uint32_t TickCountMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

TCRConnection::TCRConnection() = default;

TCRConnection::~TCRConnection() {
    // The spares refer to this connection; they go first.
    FSpareRecordSet.reset();
    FSpareCommand.reset();
}

// The constructor creates neither object. The transaction must exist before AddConnection can
// register this connection with it.
void TCRConnection::Init() {
    FInternalTransaction = CreateTransaction();
    FInternalTransaction->AddConnection(this);
    FMapRules = CreateMapRules();
}

// A temporary command is made just to ask for its dialect object and is gone when the call
// returns. It has no connection set here, and the dialect object passes to the caller.
std::unique_ptr<TSQLInfo> TCRConnection::CreateSQLInfo() { return CreateCommand()->CreateSQLInfo(); }

void TCRConnection::GetAlerterClass() { RaiseOperationNotSupported(); }

std::unique_ptr<TCRMetaData> TCRConnection::CreateMetaData() { RaiseOperationNotSupported(); }

std::unique_ptr<TCRLoader> TCRConnection::CreateLoader() { RaiseOperationNotSupported(); }

TSQLInfo& TCRConnection::GetSQLInfo() {
    // Made on first use, by whichever of the connection's statements (maybe on several
    // threads) asks first.
    std::call_once(FSQLInfoOnce, [this] { FSQLInfo = CreateSQLInfo(); });
    return *FSQLInfo;
}

// Runs when GetInternalRecordSet creates a record set, not when it takes the spare one, so these
// properties are expected to survive reuse.
void TCRConnection::InitRecordSet(TCRRecordSet& recordSet) {
    recordSet.SetProp(propInlineStrings, false);
    recordSet.SetProp(propRSOption14, true);
    recordSet.SetProp(propFetchAll, true);
}

// The text argument is ignored here; this part only notes the time and marks the connection valid.
// FConnected is not touched.
void TCRConnection::Connect(std::string_view) {
    FConnectTick = TickCountMs();
    FIsValid = true;
}

// Copies settings, not state: the link, the spares, the SQL info and the internal transaction stay
// with their own connection. FAutoCommit, FIsolationLevel and FConvertEOL also keep their present
// values.
void TCRConnection::Assign(const TCRConnection& source) {
    FServer = source.FServer;
    FUsername = source.FUsername;
    FPassword = source.FPassword;
    FNumericAsBCD = source.FNumericAsBCD;
    FNumericAsFullBCD = source.FNumericAsFullBCD;
    FConnOption47 = source.FConnOption47;
    FConnOption98 = source.FConnOption98;
    OnError = source.OnError;
    FSSLOptions.Assign(source.FSSLOptions);
    FSSHOptions.Assign(source.FSSHOptions);
    FHttpOptions.Assign(source.FHttpOptions);
    FProxyOptions.Assign(source.FProxyOptions);
}

// Takes the spare command if CheckCommand still accepts it and creates a new one otherwise. The
// caller owns the result and hands it back through ReleaseInternalCommand.
std::unique_ptr<TCRCommand> TCRConnection::GetInternalCommand() {
    std::unique_ptr<TCRCommand> command;
    std::unique_ptr<TCRCommand> rejected;
    {
        std::scoped_lock lock(FLock);
        // Moving the pointer out empties the slot, so two threads cannot receive the same command.
        command = std::move(FSpareCommand);
    }
    if (command != nullptr && !CheckCommand(*command)) {
        // A refused command is parked here and destroyed on return, outside FLock and after its
        // replacement has been made.
        rejected = std::move(command);
    }
    if (command == nullptr) {
        // Only a new command is given its connection and initial settings; a reused one already
        // has them.
        command = CreateInternalCommand();
        command->SetConnection(this);
        InitCommand(*command);
    }
    return command;
}

// The caller's pointer is null afterwards whichever way the command goes. A null pointer on entry
// is accepted and does nothing.
void TCRConnection::ReleaseInternalCommand(std::unique_ptr<TCRCommand>& command) {
    if (command == nullptr) {
        return;
    }
    // Declared outside the locked block so that a command which finds the slot taken is destroyed
    // after FLock has been released.
    std::unique_ptr<TCRCommand> surplus;
    {
        std::scoped_lock lock(FLock);
        if (FSpareCommand == nullptr) {
            FSpareCommand = std::move(command);
        } else {
            surplus = std::move(command);
        }
    }
    command.reset();
}

// Follows the same steps as GetInternalCommand, with CheckRecordSet as the test for reuse.
std::unique_ptr<TCRRecordSet> TCRConnection::GetInternalRecordSet() {
    std::unique_ptr<TCRRecordSet> recordSet;
    std::unique_ptr<TCRRecordSet> rejected;
    {
        std::scoped_lock lock(FLock);
        recordSet = std::move(FSpareRecordSet);
    }
    if (recordSet != nullptr && !CheckRecordSet(*recordSet)) {
        rejected = std::move(recordSet);
    }
    if (recordSet == nullptr) {
        recordSet = CreateRecordSet();
        // The connection belongs to the record set's command and is set before InitRecordSet
        // applies the properties.
        recordSet->GetCommand().SetConnection(this);
        InitRecordSet(*recordSet);
    }
    return recordSet;
}

void TCRConnection::ReleaseInternalRecordSet(std::unique_ptr<TCRRecordSet>& recordSet) {
    if (recordSet == nullptr) {
        return;
    }
    // Closing comes before the slot is filled, so the next borrower gets a closed record set. If
    // Close fails, the record set is destroyed instead of kept, and the error goes on to the
    // caller.
    try {
        recordSet->Close();
    } catch (...) {
        recordSet.reset();
        throw;
    }
    // As with commands, a record set that finds the slot taken is destroyed only once the lock is
    // gone.
    std::unique_ptr<TCRRecordSet> surplus;
    {
        std::scoped_lock lock(FLock);
        if (FSpareRecordSet == nullptr) {
            FSpareRecordSet = std::move(recordSet);
        } else {
            surplus = std::move(recordSet);
        }
    }
    recordSet.reset();
}

// The command returns to the slot after a failure too; CheckCommand decides at the next borrowing
// whether it can still be used.
void TCRConnection::ExecuteSQL(std::string_view text) {
    std::unique_ptr<TCRCommand> command = GetInternalCommand();
    try {
        command->SetSQL(text);
        command->Execute();
    } catch (...) {
        ReleaseInternalCommand(command);
        throw;
    }
    ReleaseInternalCommand(command);
}

std::unique_ptr<TCRRecordSet> TCRConnection::OpenSQL(std::string_view text) {
    std::unique_ptr<TCRRecordSet> recordSet = GetInternalRecordSet();
    // A failure frees the record set (the unique_ptr), never returns it to the pool.
    recordSet->SetSQL(text);
    recordSet->Open();
    // An empty result goes straight back to the pool, which leaves the pointer null. Callers
    // therefore get null for "no rows" and must test for it; a record set they do receive is
    // theirs to release.
    if (recordSet->GetRecordCount() == 0) {
        ReleaseInternalRecordSet(recordSet);
    }
    return recordSet;
}

// One reconnect attempt: disconnect (the first time only, with the connect time-out lowered
// to 1 around it), then connect. Errors of both steps are swallowed; the outcome is in
// FReconnected and in the handler's next call.
void TCRConnection::ReconnectStep(int32_t attempt) {
    FReconnected = false;
    // Later attempts skip this part, as the first one has already dropped the old link.
    if (attempt == 0) {
        TVariant saved;
        bool haveSaved = false;
        try {
            // The old value is read before the new one is set, so it can be restored even if
            // setting the short time-out fails.
            haveSaved = GetProp(propConnectionTimeout, saved);
            SetProp(propConnectionTimeout, int32_t{1});
        } catch (...) {
            // A connection without a time-out property disconnects with what it has.
        }
        try {
            Disconnect();
        } catch (...) {
            // The link is lost already; disconnecting only tidies up.
        }
        try {
            if (haveSaved) {
                SetProp(propConnectionTimeout, saved);
            }
        } catch (...) {
            // Restoring a value the connection itself answered cannot fail for a sound class.
        }
    }
    try {
        Connect("");
        // Runs before FReconnected is set, so an exception from OnReconnected makes the whole
        // attempt count as failed.
        if (OnReconnected) {
            OnReconnected();
        }
        FReconnected = true;
    } catch (...) {
        // The server is still away: the handler hears of it on its next call.
    }
}

// Asks the handler in a loop, with one reconnect attempt per round. Without a handler, or when an
// error arises while a handler or a reconnect is already running, it returns at once and leaves
// fail as the caller set it; otherwise such an error would start a second loop inside the first.
void TCRConnection::DoError(const std::exception& error, bool& fail) {
    if (FInErrorHandler || !OnError) {
        return;
    }
    int32_t attempt = 0;
    for (;;) {
        // The handler finds reconnect false on its first call and true on later ones. A handler
        // that once asked for a reconnect therefore keeps the loop going until it clears the flag.
        bool reconnect = attempt > 0;
        bool reexecute = false;
        TConnLostCause cause = TConnLostCause::clUnknown;
        FInErrorHandler = true;
        try {
            OnError(error, fail, reconnect, reexecute, attempt, cause);
        } catch (...) {
            // The flag has to be cleared on this path as well; left set, it would make later
            // DoError calls return without asking the handler.
            FInErrorHandler = false;
            throw;
        }
        FInErrorHandler = false;
        // The counter holds the attempts already made. With a bound of 3, attempts 0, 1 and 2 run
        // and a fourth request is turned down.
        if (reconnect && attempt >= MaxReconnectAttempts) {
            reconnect = false;  // the bound: report the failure instead of trying for ever
        }
        if (reconnect) {
            FInErrorHandler = true;
            ReconnectStep(attempt);
            FInErrorHandler = false;
            // Leaves the loop by exception, carrying the cause the handler chose, when the link is
            // back and the handler wants the work repeated. A reconnect without that wish ends in
            // a normal return below.
            if (FReconnected && reexecute) {
                throw EFailOver(cause);
            }
            ++attempt;
        }
        // Reached when the loop gives up after at least one failed attempt; if no reconnect was
        // ever tried, OnReconnectFailed is not called.
        if (!reconnect && attempt > 0 && !FReconnected && OnReconnectFailed) {
            FInErrorHandler = true;
            // FConnected is true only while the callback runs and is set to false afterwards, even
            // if the callback throws.
            FConnected = true;
            try {
                OnReconnectFailed();
            } catch (...) {
                // The handler's own trouble must not hide the lost link.
            }
            FConnected = false;
            FInErrorHandler = false;
        }
        // Another round follows only if a reconnect was wanted and failed. The handler then gets
        // the same error with a higher attempt number.
        if (!reconnect || FReconnected) {
            return;
        }
    }
}

// Converts the variant to the type of the matching setting and stores it. Ids without a case go to
// UnknownPropId.
bool TCRConnection::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propUsername:
            SetUsername(value.AsString());
            return true;
        case propPassword:
            SetPassword(value.AsString());
            return true;
        case propServer:
            SetServer(value.AsString());
            return true;
        // Accepted but not stored here, which lets ReconnectStep set the time-out on a connection
        // that keeps none.
        case propConnectionTimeout:
        case propDatabase:
        case propPort:
            return true;
        case propAutoCommit:
            FAutoCommit = value.AsBoolean();
            return true;
        case propConvertEOL:
            FConvertEOL = value.AsBoolean();
            return true;
        case propConnOption19:
            FConnOption19 = value.AsBoolean();
            return true;
        case propIsolationLevel:
            // The number is narrowed to a byte and then cast to the enum without a range check, so
            // the caller must pass a valid ordinal: 256 would arrive as 0.
            SetIsolationLevel(static_cast<TCRIsolationLevel>(static_cast<uint8_t>(value.AsInt64())));
            return true;
        case propNumericAsBCD:
            FNumericAsBCD = value.AsBoolean();
            return true;
        case propNumericAsFullBCD:
            FNumericAsFullBCD = value.AsBoolean();
            return true;
        case propDefaultSortType:
            FDefaultSortType = static_cast<uint8_t>(value.AsInt64());
            return true;
        case propConnOption47:
            FConnOption47 = value.AsBoolean();
            return true;
        case propConnOption98:
            FConnOption98 = static_cast<uint8_t>(value.AsInt64());
            return true;
        case propUseHttp:
            // The HTTP, proxy, SSL and SSH cases write straight into the four option records, the
            // same ones that Assign copies as a whole.
            FHttpOptions.Enabled = value.AsBoolean();
            return true;
        case propHttpUrl:
            FHttpOptions.Url = value.AsString();
            return true;
        case propHttpUsername:
            FHttpOptions.Username = value.AsString();
            return true;
        case propHttpPassword:
            FHttpOptions.Password = value.AsString();
            return true;
        case propHttpTrustServerCertificate:
            FHttpOptions.TrustServerCertificate = value.AsBoolean();
            return true;
        case propProxyHostname:
            FProxyOptions.Hostname = value.AsString();
            return true;
        case propProxyPort:
            FProxyOptions.Port = value.AsInt32();
            return true;
        case propProxyUsername:
            FProxyOptions.Username = value.AsString();
            return true;
        case propProxyPassword:
            FProxyOptions.Password = value.AsString();
            return true;
        case propProxySocksVersion:
            // Narrowed to a byte in the same way as the isolation level, so only ordinals of the
            // enum are meaningful.
            FProxyOptions.SocksVersion = static_cast<TCRSocksVersion>(static_cast<uint8_t>(value.AsInt64()));
            return true;
        case propProxyResolveDNS:
            FProxyOptions.ResolveDNS = value.AsBoolean();
            return true;
        case propUseSSL:
            FSSLOptions.Enabled = value.AsBoolean();
            return true;
        case propSSLCACert:
            FSSLOptions.CA = value.AsString();
            return true;
        case propSSLCert:
            FSSLOptions.Cert = value.AsString();
            return true;
        case propSSLKey:
            FSSLOptions.Key = value.AsString();
            return true;
        case propSSLCipher:
            FSSLOptions.Cipher = value.AsString();
            return true;
        case propSSLIgnoreServerCertificateValidity:
            FSSLOptions.IgnoreServerCertificateValidity = value.AsBoolean();
            return true;
        case propSSLIgnoreServerCertificateConstraints:
            FSSLOptions.IgnoreServerCertificateConstraints = value.AsBoolean();
            return true;
        case propSSLTrustServerCertificate:
            FSSLOptions.TrustServerCertificate = value.AsBoolean();
            return true;
        case propSSLIgnoreServerCertificateInsecurity:
            FSSLOptions.IgnoreServerCertificateInsecurity = value.AsBoolean();
            return true;
        case propUseSSH:
            FSSHOptions.Enabled = value.AsBoolean();
            return true;
        case propSSHHostname:
            FSSHOptions.Hostname = value.AsString();
            return true;
        case propSSHPort:
            FSSHOptions.Port = value.AsInt32();
            return true;
        case propSSHUsername:
            FSSHOptions.Username = value.AsString();
            return true;
        case propSSHPassword:
            FSSHOptions.Password = value.AsString();
            return true;
        case propSSHClientKey:
            FSSHOptions.ClientKey = value.AsString();
            return true;
        case propSSHServerKey:
            FSSHOptions.ServerKey = value.AsString();
            return true;
        case propSSHStoragePath:
            FSSHOptions.Path = value.AsString();
            return true;
        case propSSHClientKeyPassword:
            FSSHOptions.ClientKeyPassword = value.AsString();
            return true;
        default:
            UnknownPropId(id);
    }
}

// The value is cleared first, so an unknown id leaves no old content behind. The ids differ from
// those of SetProp: propConvertEOL and propDefaultSortType can be set but not read here, while
// propConnOption26 can only be read.
bool TCRConnection::GetProp(int32_t id, TVariant& value) {
    value.Clear();
    switch (id) {
        case propUsername:
            value = FUsername;
            return true;
        case propPassword:
            value = FPassword;
            return true;
        case propServer:
            value = FServer;
            return true;
        case propConnectionTimeout:
        case propConnOption26:
        case propConnOption35:
            // A fixed zero, since SetProp stores no time-out. ReconnectStep saves this value and
            // writes it back after disconnecting.
            value = int8_t{0};
            return true;
        case propAutoCommit:
            value = FAutoCommit;
            return true;
        case propIsolationLevel:
            // Widened to int64_t to match the AsInt64 call in SetProp, so a value read here can be
            // written back unchanged.
            value = static_cast<int64_t>(FIsolationLevel);
            return true;
        case propConnOption47:
            value = FConnOption47;
            return true;
        case propConnOption98:
            value = static_cast<int64_t>(FConnOption98);
            return true;
        case propUseHttp:
            // From here on the cases mirror the option records field by field. A new option needs
            // a case in both switches to be settable and readable.
            value = FHttpOptions.Enabled;
            return true;
        case propHttpUrl:
            value = FHttpOptions.Url;
            return true;
        case propHttpUsername:
            value = FHttpOptions.Username;
            return true;
        case propHttpPassword:
            value = FHttpOptions.Password;
            return true;
        case propHttpTrustServerCertificate:
            value = FHttpOptions.TrustServerCertificate;
            return true;
        case propProxyHostname:
            value = FProxyOptions.Hostname;
            return true;
        case propProxyPort:
            value = FProxyOptions.Port;
            return true;
        case propProxyUsername:
            value = FProxyOptions.Username;
            return true;
        case propProxyPassword:
            value = FProxyOptions.Password;
            return true;
        case propProxySocksVersion:
            // Passed as a number, like the isolation level, because SetProp turns it back into the
            // enum through AsInt64.
            value = static_cast<int64_t>(FProxyOptions.SocksVersion);
            return true;
        case propProxyResolveDNS:
            value = FProxyOptions.ResolveDNS;
            return true;
        case propUseSSL:
            value = FSSLOptions.Enabled;
            return true;
        case propSSLCACert:
            value = FSSLOptions.CA;
            return true;
        case propSSLCert:
            value = FSSLOptions.Cert;
            return true;
        case propSSLKey:
            value = FSSLOptions.Key;
            return true;
        case propSSLCipher:
            value = FSSLOptions.Cipher;
            return true;
        case propSSLIgnoreServerCertificateValidity:
            value = FSSLOptions.IgnoreServerCertificateValidity;
            return true;
        case propSSLIgnoreServerCertificateConstraints:
            value = FSSLOptions.IgnoreServerCertificateConstraints;
            return true;
        case propSSLTrustServerCertificate:
            value = FSSLOptions.TrustServerCertificate;
            return true;
        case propSSLIgnoreServerCertificateInsecurity:
            value = FSSLOptions.IgnoreServerCertificateInsecurity;
            return true;
        case propUseSSH:
            value = FSSHOptions.Enabled;
            return true;
        case propSSHHostname:
            value = FSSHOptions.Hostname;
            return true;
        case propSSHPort:
            value = FSSHOptions.Port;
            return true;
        case propSSHUsername:
            value = FSSHOptions.Username;
            return true;
        case propSSHPassword:
            value = FSSHOptions.Password;
            return true;
        case propSSHClientKey:
            value = FSSHOptions.ClientKey;
            return true;
        case propSSHServerKey:
            value = FSSHOptions.ServerKey;
            return true;
        case propSSHStoragePath:
            value = FSSHOptions.Path;
            return true;
        case propSSHClientKeyPassword:
            value = FSSHOptions.ClientKeyPassword;
            return true;
        default:
            UnknownPropId(id);
    }
}

}  // namespace halvik
