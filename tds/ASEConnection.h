#pragma once

// The data-access connection to an ASE server: its settings (port, database, login names,
// session options), the statements sent right after login, the class factories of the ASE
// family, the ASE dialect object and the ASE connection-string keys.
//
// Threads: one thread at a time, as every data-access connection; a command may hand its
// spare connection back from another thread through the connector's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRConnectionString.h"
#include "dataaccess/convert/CRMapRules.h"
#include "dataaccess/storage/SQLInfo.h"
#include "tds/Tds5ServerKey.h"
#include "tds/TdsClasses.h"

namespace halvik {

// Property ids of the ASE connection beyond the core's.
inline constexpr int32_t propAnsiNull = 2001;
inline constexpr int32_t propApplicationName = 2002;
inline constexpr int32_t propAseOption2003 = 2003;
inline constexpr int32_t propAseOption2004 = 2004;
inline constexpr int32_t propAseOption2005 = 2005;
inline constexpr int32_t propClientHostName = 2006;
inline constexpr int32_t propAseText2007 = 2007;
inline constexpr int32_t propDirect = 2008;
inline constexpr int32_t propQuotedIdentifier = 2009;
inline constexpr int32_t propAseOption2011 = 2011;
// Fixed-length CHAR, NCHAR, UNICHAR and BINARY columns keep their fixed kinds in the column
// description, so that the fixed-type rows of the ODBC type information can apply.
inline constexpr int32_t propAllowFixedTypes = 2012;
inline constexpr int32_t propMultipleConnections = 46;
inline constexpr int32_t propIPVersion = 80;
inline constexpr int32_t propUseUnicode = 90;

// "[name]" with every "]" doubled: a name placed in SQL text can never end the bracket.
std::string AseQuoteName(std::string_view name);
// "'text'" with every "'" doubled.
std::string AseQuoteString(std::string_view text);

// The ASE dialect: bracket quotes, mixed case sensitive identifiers.
class TASESQLInfo : public TSQLInfo {
public:
    char LeftQuote() const override { return '['; }
    char RightQuote() const override { return ']'; }
    TIdentCase IdentCase() const override { return TIdentCase::icMixedCaseSensitive; }
    bool ParamQuoteAllowed() const override { return false; }
    bool IsQuoted(std::string_view value) const override;
};

// The mapping rules of ASE connections and record sets: rules name the ASE database types and
// use the process-wide ASE converter registry.
class TASEMapRules : public TCRMapRules {
public:
    TASEMapRules();
    const TConverterManager& GetConverterManager() const override;
};

class TASEConnection : public TCRConnection {
public:
    static constexpr int32_t DefaultPort = 5000;

    TASEConnection();
    ~TASEConnection() override;

    std::unique_ptr<TCRCommand> CreateCommand() override;
    std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
    std::unique_ptr<TCRMetaData> CreateMetaData() override;
    // A TTDS5Loader joined to this connection.
    std::unique_ptr<TCRLoader> CreateLoader() override;
    std::unique_ptr<TCRTransaction> CreateTransaction() override;
    std::unique_ptr<TCRMapRules> CreateMapRules() override;
    std::unique_ptr<TSQLInfo> CreateSQLInfo() override;
    // The connection's own commands and record sets take its request time-out and read their
    // answers on the calling thread.
    void InitCommand(TCRCommand& command) override;
    void InitRecordSet(TCRRecordSet& recordSet) override;

    // Logs in, sends the session settings as one request, reads the server's character sizes
    // and the user name. A failure leaves the connection disconnected.
    void Connect(std::string_view connectString) override;
    void Disconnect() override;
    void Ping() override;
    // Copies every setting a second connection to the same server needs.
    void Assign(const TCRConnection& source) override;
    void AssignConnect(TCRConnection* source) override;
    // Sends the level whenever connected (the session's level may have been changed by the
    // application's own SQL, which the connection does not see), then stores it.
    void SetIsolationLevel(TCRIsolationLevel value) override;
    bool CheckIsValid() override;
    std::string GetServerVersion() override;
    std::string GetServerVersionFull() override;
    std::string GetClientVersion() override { return {}; }
    TCRConnector* GetConnector() override { return Connector(); }
    bool SetProp(int32_t id, const TVariant& value) override;
    bool GetProp(int32_t id, TVariant& value) override;

    // Switches the session's database with USE; an empty name means "master". The stored
    // name changes only when the server accepted it.
    void ChangeDatabase(const std::string& name);
    void SetAnsiNull(bool value);
    void SetQuotedIdentifier(bool value);
    void SetDirect(bool value);

    TTDS5Connector* Connector() const noexcept {
        return FSharedConnector != nullptr ? FSharedConnector : FConnector.get();
    }
    // The command whose answer is still being read on this connection (not owned), so that
    // another command can read that answer into its owner's buffer first. Atomic: a command
    // freed on one thread looks at it while another thread's execution sets it.
    std::atomic<class TTDS5Command*> PendingCommand{nullptr};

    // What a call waits within at the session gate (AwaitSession): the application's limit of
    // that call.
    struct TSessionWait {
        // Seconds (0: no limit); ETDSQueryTimeout past them.
        int32_t TimeoutSeconds = 0;
        // The call's cancel request, or null; ETDSOperationCancelled once it is set (the one
        // who sets it wakes the wait: WakeWaitingCalls).
        const std::atomic<bool>* Stop = nullptr;
        // SQLEndTran(SQL_ROLLBACK): without a time-out it waits TTDSProtocol::RollbackFinishMs
        // at most, then ends the link (a rollback too) and raises it lost.
        bool Rollback = false;
        // SQLDisconnect: never waits; AwaitSession answers false while a conversation runs.
        bool NeverWait = false;
        // The answer still pending is read too (a decision on the transaction, whose DONE
        // tokens count); false leaves it unread (a report of the database).
        bool ReadPending = true;
    };
    // The session gate: every decision on, or report of, what the session holds that an answer
    // can change (its transaction, its database) passes it first. A conversation a cancelled
    // call left (TTDSConversation) is finished, within `wait`, so that its DONE and ENVCHANGE
    // tokens are applied; then, with `wait.ReadPending`, the answer still pending on the
    // connection (another command's rows not fetched yet) is read into the store of its record
    // set (ReadPendingAnswer). True once the server's last word is in; false only for
    // `NeverWait` while a conversation runs. One atomic load when no conversation runs. Raises
    // ETDSQueryTimeout, ETDSOperationCancelled, the lost link, or what reading the pending
    // answer raises.
    bool AwaitSession(const TSessionWait& wait);
    // Wakes the calls waiting at the gate or for the connection's conversation (never a read),
    // after their stop request was set. Safe from another thread while a call runs.
    void WakeWaitingCalls() noexcept;
    const std::string& Database() const noexcept { return FDatabase; }
    // The database the session is in, as the server last reported it.
    std::string SessionDatabase() const;
    int32_t Port() const noexcept { return FPort; }
    TIPVersion IPVersion() const noexcept { return FIPVersion; }
    int32_t ConnectTimeout() const noexcept { return FConnectTimeout; }
    bool UseUnicode() const noexcept { return FUseUnicode; }
    bool AllowFixedTypes() const noexcept { return FAllowFixedTypes; }
    bool MultipleConnections() const noexcept { return FMultipleConnections; }
    int32_t UniCharSize() const noexcept { return FUniCharSize; }
    int32_t NCharSize() const noexcept { return FNCharSize; }
    const std::string& CurrentUser() const noexcept { return FCachedUser; }
    const std::string& ApplicationName() const noexcept { return FAppName; }
    const std::string& ClientHostName() const noexcept { return FClientHostName; }
    // Marks the connection valid or not (the alive flag of a spare connection).
    void SetValid(bool value) noexcept { FIsValid = value; }
    // The time-out, in seconds, of the connection's own calls (its internal commands: ending
    // a transaction, session settings); 0: none. The ODBC SQL_ATTR_CONNECTION_TIMEOUT.
    int32_t RequestTimeout() const noexcept { return FRequestTimeout.load(); }
    void SetRequestTimeout(int32_t seconds) noexcept { FRequestTimeout.store(seconds > 0 ? seconds : 0); }
    // Whether the connection finishes a conversation a call left (see TTDSConversation).
    bool Finishing() const noexcept;
    // Before a rollback: the session gate with the rollback's bound (see TSessionWait) within
    // the request time-out.
    void FinishBeforeRollback();

    // The session-setup text sent right after login.
    std::string SessionSetupText() const;
    // Puts the session back as a connect leaves it, in one request: a transaction the server
    // holds is rolled back (by the server's own count, whoever opened it), chained mode goes
    // off, the row-count limit goes, and the text size, quoted-identifier mode and isolation
    // level are set as the connect sets them, and the database when one is named. The
    // connection then records that level and database. Throws what the server or the
    // transport reports.
    void ResetSession(const std::string& database, TCRIsolationLevel level);

    // Informational server messages (severity 10 or below); nothing when empty.
    std::function<void(const ETDSError&)> OnInfoMessage;
    // The RSA step of the encrypted login, handed to each new protocol object: the driver's
    // own keys unless another one is installed.
    std::shared_ptr<TPasswordEncryptor> PasswordEncryptor = DefaultPasswordEncryptor();

private:
    // Under the protocol lock: reads the answer still pending on the session into the store of
    // the record set it belongs to, as a command about to send does; nothing when the
    // connection is idle.
    void ReadPendingAnswer();
    void SetSessionSwitch(bool& field, bool value, std::string (*statement)(bool));
    void CreateConnector();
    void ReadCharSizes();
    void ReadUserName();
    void RequireDirect() const;

    int32_t FPort = DefaultPort;
    bool FAnsiNull = true;
    std::string FAppName;
    uint8_t FOption2003 = 0;
    uint8_t FOption2004 = 0;
    uint8_t FOption2005 = 0;
    std::string FClientHostName;
    std::string FText2007;
    std::unique_ptr<TTDS5Connector> FConnector;  // owned unless shared (see FOwnsConnector)
    TTDS5Connector* FSharedConnector = nullptr;   // another connection's, after AssignConnect
    bool FDirect = false;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    bool FQuotedIdentifier = false;
    bool FMultipleConnections = false;
    int32_t FOption2011 = 0;
    bool FUseUnicode = false;
    bool FAllowFixedTypes = false;
    int32_t FConnectTimeout = 0;
    int32_t FNCharSize = 1;
    int32_t FUniCharSize = 2;
    std::string FDatabase;
    std::string FCachedUser;
    std::atomic<int32_t> FRequestTimeout{0};
};

// The ASE connection-string keys: each name and synonym sets its property id on the owner.
class TASEConnectionStringBuilder : public TCRConnectionStringBuilder {
public:
    TASEConnectionStringBuilder(TGetProp getProp, TSetProp setProp);
};

}  // namespace halvik
