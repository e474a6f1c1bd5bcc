#pragma once

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/RunTimeValues.h"
#include "odbc/ODBC_Base.h"
#include "odbc/ODBC_ConnectionString.h"
#include "odbc/ODBC_DSN.h"
#include "odbc/ODBC_Info.h"
#include "odbc/ODBC_ServerLink.h"

namespace halvik {

class TODBCConnection;
class TODBCStatement;
class TODBCDescriptors;
class TStatementEngine;
class TBusyCall;
class TCRConnection;
class TODBCMacros;
class TODBCTypeInfos;
class TODBCMetaData;
enum class TODBCDescriptorType : uint8_t;

// The environment handle: the root of every handle tree. Holds the ODBC version the
// application declared and the installer loader its connections share. A subclass makes
// the generic driver a driver for one server: it names the DBMS and the connection class.
// Threads: the version and the client flags are atomics; the loader locks itself.
class TODBCEnvironment : public TODBCObject {
public:
    static constexpr THandleKind HandleKind = THandleKind::hkEnvironment;

    TODBCEnvironment();
    ~TODBCEnvironment() override;

    // A new connection owned by this environment, registered as a handle.
    std::shared_ptr<TODBCConnection> CreateConnection();

    // Server-specific answers.
    std::string_view GetDbmsName() const override = 0;
    virtual std::string_view GetCompatibleDbmsName() const { return GetDbmsName(); }
    virtual std::string_view GetAlternateDbmsName() const { return GetDbmsName(); }
    // The ODBC version the driver conforms to (SQL_DRIVER_ODBC_VER).
    static constexpr std::string_view GetDriverODBCVersion() { return "03.51"; }

    // SQL_ATTR_ODBC_VERSION: 0 until the application sets it.
    int32_t GetOdbcVersion() const noexcept { return FOdbcVersion.load(std::memory_order_relaxed); }
    int32_t GetDiagOdbcVersion() const override { return GetOdbcVersion(); }

    // SQLSetEnvAttr / SQLGetEnvAttr on this environment; failures are posted here.
    void SetAttribute(SQLINTEGER attribute, SQLPOINTER value);
    void GetAttribute(SQLINTEGER attribute, SQLPOINTER value);

    TODBCDSN& DSN() noexcept { return *FDSN; }

    // The driver-information class: short name and version text (SQL_DRIVER_VER).
    virtual const TODBCDriverInfo& GetDriverInfo() const = 0;

    // Client adaptations detected from the application's SQLGetInfo sequence; once set they
    // hold for every connection of this environment.
    bool ClientFlag58() const noexcept { return FClientFlag58.load(std::memory_order_relaxed); }
    bool ClientFlag61() const noexcept { return FClientFlag61.load(std::memory_order_relaxed); }
    // True when this call set the flag (it was clear before).
    bool SetClientFlag58() noexcept { return !FClientFlag58.exchange(true, std::memory_order_relaxed); }
    void SetClientFlag61() noexcept { FClientFlag61.store(true, std::memory_order_relaxed); }

protected:
    // The connection class's virtual constructor: a new, unregistered connection owned by
    // this environment.
    virtual std::shared_ptr<TODBCConnection> MakeConnection() = 0;

private:
    std::atomic<int32_t> FOdbcVersion{0};
    std::atomic<bool> FClientFlag58{false};
    std::atomic<bool> FClientFlag61{false};
    std::unique_ptr<TODBCDSN> FDSN;  // owned; shared by this environment's connections
};

// The text of the 01000 warning of SQLEndTran (and of switching autocommit on) when the
// server had ended the transaction itself with no error: the application's work went with
// that end, committed or rolled back, and it cannot know which.
inline constexpr const char* SServerEndedTransaction = "The transaction had already ended on the server";

// How the connection string in force named its data source (SQL_DATA_SOURCE_NAME).
enum class TConnectType : uint8_t { ctDriver, ctDSN, ctFileDSN, ctSaveFile };

// The connection handle. Owned by its environment; owns its statements and descriptors (as
// child handles), its connection-string builder and its server link, the one seam through
// which it reaches the server (ODBC_ServerLink.h).
// Threads: calls on one connection are not serialised (the application must not change
// attributes from one thread while another uses the connection); the connected flag and
// the ODBC behaviour are atomics.
class TODBCConnection : public TODBCObject {
public:
    static constexpr THandleKind HandleKind = THandleKind::hkConnection;

    explicit TODBCConnection(std::shared_ptr<TODBCEnvironment> owner);
    ~TODBCConnection() override;

    TODBCEnvironment& Environment() const noexcept { return static_cast<TODBCEnvironment&>(*Owner()); }

    // The "ODBC Behavior" setting when not 0, else the environment's ODBC version.
    int32_t GetOdbcBehavior() const noexcept;
    int32_t GetDiagOdbcVersion() const override { return GetOdbcBehavior(); }
    // Sets "ODBC Behavior": 0 (follow the environment), 2 or 3; throws Exception otherwise.
    void SetOdbcBehavior(int32_t value);

    bool IsConnected() const noexcept { return FConnected.load(std::memory_order_acquire); }

    // The keys a connection string and a data source's section are read for, in
    // registration order.
    virtual std::span<const TSettingKey> GetSettingKeys() const;

    // SQLConnect after its handle check: read the data source, apply the settings, connect.
    // A null user or password means the data source's. Posts what fails.
    void ConnectWithDSN(const SQLCHAR* serverName, SQLSMALLINT nameLength, const SQLCHAR* userName,
                        SQLSMALLINT userLength, const SQLCHAR* authentication, SQLSMALLINT authLength);
    // SQLDriverConnect after its handle check. The out connection string is written before
    // the connect step, so it is there even when connecting fails.
    void DriverConnect(const SQLCHAR* inText, SQLSMALLINT inLength, SQLCHAR* outText,
                       SQLSMALLINT bufferLength, SQLSMALLINT* outLength);
    // SQLDisconnect: refused (25000) while the server holds the transaction of manual-commit
    // mode; otherwise frees the statements and descriptors and closes the server link (a
    // transaction the application's own SQL opened under autocommit goes with the session, the
    // server rolls it back). Succeeds on a connection that is not open.
    void DisconnectAll();
    // SQL_ATTR_RESET_CONNECTION: a pool takes the connection back for its next user. Frees the
    // statements and descriptors still allocated (the driver manager has let go of them), puts
    // the server session back as the connect left it (any transaction rolled back at once) and
    // the connection attributes as they were right after the connect, autocommit on. A reset
    // that fails closes the link: a session in no known state must not reach another user,
    // and SQL_ATTR_CONNECTION_DEAD then tells the pool to drop it. Throws what failed (08S01
    // for a lost link). Does nothing on a connection that is not open.
    void ResetConnection();
    // SQLNativeSql: the statement text handed back unchanged (no escape is translated).
    void NativeSql(const SQLCHAR* inText, SQLINTEGER inLength, SQLCHAR* outText, SQLINTEGER bufferLength,
                   SQLINTEGER* outLength);

    // The complete connection string in force: each key once, passwords encoded.
    std::string GetConnectionString() const;
    // Applies a connection string: every key is checked and applied before anything changes,
    // so a string that cannot be split or applied throws and leaves the previous settings
    // (the caller refuses the connect). A different string disconnects first. A pair no key
    // knows posts 01S00.
    void SetConnectionString(const std::string& text);
    // The value a key of the connection string in force has (canonical name); null if none.
    const std::string* FindSetting(std::string_view canonicalName) const noexcept;

    // SQLSetConnectAttr / SQLGetConnectAttr; failures are posted here or thrown.
    SQLRETURN SetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);
    void GetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                      SQLINTEGER* stringLength);

    // SQLGetInfo and SQLGetFunctions.
    void GetInfo(SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                 SQLSMALLINT* stringLength);
    void GetFunctions(SQLUSMALLINT functionId, SQLUSMALLINT* supported);
    // A string answer of SQLGetInfo without the call's other effects; empty optional for an
    // info type that has no string answer. Used for SQL_DIAG_SERVER_NAME too.
    std::optional<std::string> GetInfoString(uint16_t infoType) const;

    // The session gate (TODBCServerLink::AwaitSession): every call that decides on, or
    // reports, what the session holds that an answer can change (its transaction, its
    // database) passes it first, within the call's own limit, so that the DONE and ENVCHANGE
    // tokens of a conversation a cancelled call left are applied before it decides. Nothing
    // without a connected link. Throws HYT00, HY008 or the lost link as the wait ends.
    void AwaitSession(const TSessionGate& gate);
    // The gate's limit for the connection's own calls: SQL_ATTR_CONNECTION_TIMEOUT; `rollback`
    // for SQLEndTran(SQL_ROLLBACK), bounded by the driver without one.
    TSessionGate ConnectionGate(bool rollback = false) const noexcept {
        return {.TimeoutSeconds = FConnectionTimeout, .Rollback = rollback};
    }
    // The same for a report of the session's database (SQLGetInfo, SQLGetConnectAttr): another
    // statement's rows still unread stay where they are.
    TSessionGate ReportGate() const noexcept {
        return {.TimeoutSeconds = FConnectionTimeout, .ReadPending = false};
    }
    // SQLCancel on one of the connection's statements: wakes that call where it waits at the
    // gate (its stop request is set first).
    void WakeWaitingCalls() noexcept;

    // Transactions, as the server holds them: InTransaction passes the gate, then asks the
    // server link, whose state is what the server last said (and which asks a server that
    // does not report it). Throws what the gate or that asking throws.
    bool IsAutoCommit() const noexcept { return FAutoCommit; }
    bool InTransaction(const TSessionGate& gate);
    // The same within the connection's own limit, for the connection's calls.
    bool InTransaction() { return InTransaction(ConnectionGate()); }
    // The server link failed under a call (the peer closed, a read or write error): nothing
    // more can be asked of the server on this connection until it connects again.
    // Inline, as CheckLinkAlive: every SQLFetch asks.
    bool IsLinkLost() const noexcept { return FLink && IsConnected() && FLink->IsLinkLost(); }
    // Raises 08S01 once the link is lost: for the calls that would otherwise answer from what
    // was read before the loss (a fetch past the rows received).
    void CheckLinkAlive() const {
        if (IsLinkLost()) [[unlikely]] {
            ThrowLinkLost();
        }
    }
    // Starts a transaction when autocommit is off and the server holds none (also after the
    // server ended the one there was), deciding after the gate within `gate` (a statement's
    // call gives its query time-out and cancel); true when it did.
    bool EnsureTransaction(const TSessionGate& gate);
    // The same within the connection's own limit, for the connection's calls (SQLEndTran's
    // run of the queued parameter sets).
    bool EnsureTransaction() { return EnsureTransaction(ConnectionGate()); }
    // Whether a statement about to run works inside a transaction of the server's: with
    // autocommit off the connection's own (EnsureTransaction opens it), else one the
    // application's own SQL opened. With InTransaction afterwards, a failed step tells whether
    // its error ended that transaction.
    bool WorksInTransaction(const TSessionGate& gate) { return !FAutoCommit || InTransaction(gate); }
    // The transactions the server ended with an error in the answer that ended them (a
    // lock-wait time-out, a deadlock), counted since the connect; asks nothing of the server,
    // so it leaves an answer still to be read as it is.
    uint32_t TransactionEndsWithError() noexcept {
        return FLink && IsConnected() ? FLink->TransactionEnds().WithError : 0;
    }
    // SQLEndTran on this connection: commit (SQL_COMMIT) or roll back (any other value) every
    // level of the transaction the server holds, in autocommit mode too (one the application's
    // SQL opened); nothing without one. True when, with autocommit off, the server had ended a
    // transaction since the driver last ended one with no error in the answer that ended it (a
    // procedure's or the application's own COMMIT or ROLLBACK): the caller posts
    // SServerEndedTransaction, since the application cannot know what became of its work. An
    // end with an error (a lock-wait time-out, a deadlock) was reported by the call that met
    // it. Throws what the server reports.
    bool EndTransaction(SQLSMALLINT completionType);
    // The server holds no transaction now: a statement of the driver's own rolled it back (the
    // pooled connection's reset). The driver forgets the one it knew of and the ends the server
    // made so far, without talking to the server.
    void ResetTransactionState() noexcept;
    // Runs the parameter sets still queued on the connection's statements (SQLEndTran, before
    // the transaction ends), deciding after the gate within `gate`.
    void RunQueuedParamSets(const TSessionGate& gate);

    // The current catalog: the server's current database while connected, else the name
    // SQL_ATTR_CURRENT_CATALOG or the "Database" key gave.
    virtual std::string GetCurrentCatalog() const;
    // The current schema: the one a table name without an owner part is taken from. Generic:
    // none (empty).
    virtual std::string GetCurrentSchema() const { return {}; }
    // The name of the server (SQL_SERVER_NAME, SQL_DIAG_CONNECTION_NAME).
    std::string GetServerName() const;

    // The format settings values are converted with, rebuilt at every connect: the
    // platform's, with the driver's number and date-time defaults unless the
    // RegionalNumberSettings / RegionalDateTimeSettings keys ask for the platform's own.
    const TFormatSettings& FormatSettings() const noexcept { return FFormatSettings; }

    // Whether a statement that came through SQLPrepare is prepared on the server before its
    // first execution (else it is sent whole each time): isQuery a SELECT, isDML an INSERT,
    // UPDATE, DELETE or MERGE, paramSets the parameter-set size. Generic: never.
    virtual bool PrepareOnExecute(bool /*isQuery*/, bool /*isDML*/, size_t /*paramSets*/) const {
        return false;
    }
    // The connection's escape translator; null when the driver translates no escapes.
    virtual const TODBCMacros* GetMacros() const { return nullptr; }
    // The server's data types (SQLGetTypeInfo) for the connection's ODBC behaviour; null when
    // the driver has none.
    virtual const TODBCTypeInfos* GetTypeInfos() const { return nullptr; }
    // The server's type rows, else the generic table (the placeholder row alone): the size
    // rules of SQL types and the rows that describe a column or parameter.
    const TODBCTypeInfos& TypeInfoRules() const;
    // The catalog functions' answers for this server; null when the driver has none.
    virtual std::unique_ptr<TODBCMetaData> MakeMetaData() const;
    // The metadata switches and the "String Types" mode (0 Default, 1 Ansi, 2 Unicode) in force.
    bool EmptyStringsAsNullInMetadata() const noexcept { return FEmptyStringsAsNullInMetadata; }
    bool AllowNullStringsInMetadata() const noexcept { return FAllowNullStringsInMetadata; }
    // SQL_ATTR_METADATA_ID as set on the connection: what a new statement starts with.
    bool MetadataId() const noexcept { return FMetadataId; }
    // Whether SQLForeignKeys asks the server (connection attribute 10011, on by default).
    bool ForeignKeysEnabled() const noexcept { return FForeignKeysEnabled; }
    // A connection without catalogs (schemas) of its own reports the single name "default"
    // for them; the catalog functions then match and fill that name. None of this driver's
    // connections does.
    virtual bool UsesDefaultCatalog() const { return false; }
    virtual bool UsesDefaultSchema() const { return false; }
    int32_t StringTypesMode() const noexcept { return FStringTypes; }

    // New child handles, registered.
    std::shared_ptr<TODBCStatement> CreateStatement();
    std::shared_ptr<TODBCDescriptors> CreateDescriptors(TODBCDescriptorType type);

protected:
    // The seam to the server: a new, unopened link to the server, or null while the driver
    // has no server connection class (connecting then fails with 08001).
    virtual std::unique_ptr<TODBCServerLink> MakeServerLink();
    // The connect step: opens the server link with the settings in force. Throws
    // ELoginRefused (28000) or ECRError (08001).
    virtual void Connect();
    // Closes the link to the server; never throws.
    virtual void Disconnect() noexcept;
    // Virtual constructors of the statement and descriptor classes: new, unregistered.
    virtual std::shared_ptr<TODBCStatement> MakeStatement();
    virtual std::shared_ptr<TODBCDescriptors> MakeDescriptors(TODBCDescriptorType type);

    // SQLGetInfo answers the server class may change: a numeric answer (the width stays
    // the generic one), a "Y"/"N" flag, a string; empty for an info type it does not answer.
    virtual std::optional<uint32_t> GetInfoNumber(uint16_t infoType) const;
    virtual std::optional<bool> GetInfoFlag(uint16_t infoType) const;
    virtual std::optional<std::string> GetServerInfoString(uint16_t infoType) const;
    // The DBMS's reserved words that are not ODBC keywords (SQL_KEYWORDS).
    virtual std::string GetReservedKeywords() const { return {}; }
    // The defaults of the metadata switches.
    virtual bool DefaultEmptyStringsAsNull() const { return false; }
    // The data-type mapping rules of the server connection, set up after each connect and
    // again when the client is first recognised as a compatible one (client flag 58). The
    // generic step clears the rules; a server class then adds its own.
    virtual void SetupMapRules();

    void SetConnected(bool connected) noexcept { FConnected.store(connected, std::memory_order_release); }
    TODBCServerLink* Link() const noexcept { return FLink.get(); }
    // The user: while connected, the one the server link names, else SQLConnect's or the
    // connection string's.
    std::string GetUserName() const;
    // Rebuilds FormatSettings from the platform's and the driver's defaults.
    void ApplyDefaultFormatSettings();

private:
    friend class TODBCStatement;  // makes its automatic descriptors through MakeDescriptors
    struct TAppliedSettings;
    // The settings steps of SQLDriverConnect: split the text, read the data source it names
    // and apply the merged connection string. Posts what fails.
    void ApplyDriverConnectString(std::string text);
    // Applies text and posts a failure as a refusal; false when it failed.
    bool ApplySettings(const std::string& text);
    // Posts IM002 or "Cannot load library" for a data source that could not be read.
    void PostDataSourceNotFound();
    // Connect, with a refused login posted as 28000.
    void ConnectStep();
    // Frees the statements and descriptors and resets the client detection: what one user
    // of the connection made.
    void FreeChildren() noexcept;
    // FreeChildren, then closes the link.
    void CloseConnection() noexcept;
    void SetIsolationLevel(int32_t level);
    // Switching on commits every level the server holds (posting SServerEndedTransaction as
    // EndTransaction would); switching off starts nothing.
    void SetAutoCommit(bool on);
    // Whether, with autocommit off, the server ended a transaction with no error since the
    // ends the connection accounted for (FKnownEnds).
    bool EndedWithoutTheDriver() noexcept;
    // The ends the server made so far become the accounted ones.
    void AccountForEnds() noexcept;
    void SetCurrentCatalog(std::string name);
    std::string GetDataSourceName() const;
    [[noreturn]] static void ThrowLinkLost();  // 08S01: see CheckLinkAlive

    std::atomic<bool> FConnected{false};
    std::atomic<int32_t> FOdbcBehavior{0};
    std::unique_ptr<TODBCConnectionStringBuilder> FBuilder;  // the connection string in force
    std::string FAppliedText;                                // the text FBuilder was parsed from
    std::unique_ptr<TODBCServerLink> FLink;                  // made at the first connect
    std::string FUserName;                                   // SQLConnect's user, if given
    std::string FPassword;                                   // SQLConnect's password, if given
    TConnectType FConnectType = TConnectType::ctDriver;
    bool FAutoCommit = true;
    // The transaction ends of the server link (TODBCServerLink::TransactionEnds) the driver has
    // accounted for: its own ends, those before autocommit went off, those already reported.
    TODBCServerLink::TEnds FKnownEnds;
    int32_t FIsolationLevel = SQL_TXN_READ_COMMITTED;
    bool FMetadataId = false;
    int64_t FDefaultQueryTimeout = 0;
    int32_t FLoginTimeout = 15;
    // SQL_ATTR_CONNECTION_TIMEOUT: the limit of the connection's own calls (the link's request
    // time-out, the session gate's ConnectionGate).
    int32_t FConnectionTimeout = 0;
    std::string FCurrentCatalog;
    bool FAllowNullStringsInMetadata = true;
    bool FEmptyStringsAsNullInMetadata = false;
    bool FForeignKeysEnabled = true;
    bool FRegionalNumberSettings = false;
    bool FRegionalDateTimeSettings = false;
    int32_t FStringTypes = 0;  // 0 Default, 1 Ansi, 2 Unicode
    TFormatSettings FFormatSettings;
    TClientDetectors FDetectors;
    // The connection attributes right after the connect: what a reset puts back.
    struct TConnectAttributes {
        int64_t DefaultQueryTimeout = 0;
        int32_t IsolationLevel = SQL_TXN_READ_COMMITTED;
        int32_t LoginTimeout = 15;
        int32_t ConnectionTimeout = 0;
        std::string CurrentCatalog;
        bool MetadataId = false;
        bool ForeignKeysEnabled = true;
    };
    TConnectAttributes FAtConnect;
};

// The statement's state machine; SQL_NEED_DATA and SQL_PARAM_DATA_AVAILABLE follow from it.
enum class TStatementState : uint8_t {
    ssInactive,
    ssSqlParsed,
    ssPrepared,
    ssNeedParamData,
    ssBoundParams,
    ssExecuted,
    ssParamDataAvailable,
    ssFetching,
    ssNeedColumnData,
    ssBoundColumns,
    ssFetched,
};

// The statement handle. Owned by its connection; owns its four automatic descriptors
// (which are child handles of the connection, as the application may name them).
// Threads: a busy call holds the statement's lock (HoldForCall) for its whole run; Cancel
// may run on another thread while a call executes.
class TODBCStatement : public TODBCObject {
public:
    static constexpr THandleKind HandleKind = THandleKind::hkStatement;

    explicit TODBCStatement(std::shared_ptr<TODBCConnection> owner);
    ~TODBCStatement() override;

    TODBCConnection& Connection() const noexcept { return static_cast<TODBCConnection&>(*Owner()); }

    // Makes the automatic descriptors (not yet registered); called once, before the
    // statement and they are registered.
    void CreateImplicitDescriptors();
    std::array<TODBCDescriptors*, 4> ImplicitDescriptors() const noexcept {
        return {FImplicitARD.get(), FImplicitAPD.get(), FIRD.get(), FIPD.get()};
    }

    // The ARD and APD in use: the implicit ones or descriptors the application allocated on
    // the same connection (SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC); null takes the
    // implicit one back.
    void SetARD(std::shared_ptr<TODBCDescriptors> descriptors);
    void SetAPD(std::shared_ptr<TODBCDescriptors> descriptors);
    // An allocated descriptor is being freed: where it is the ARD or APD, the implicit one
    // takes its place.
    void ReleaseDescriptor(const TODBCDescriptors& descriptors) noexcept;

    TODBCDescriptors* ARD() const noexcept { return FARD.get(); }
    TODBCDescriptors* APD() const noexcept { return FAPD.get(); }
    TODBCDescriptors* IRD() const noexcept { return FIRD.get(); }
    TODBCDescriptors* IPD() const noexcept { return FIPD.get(); }

    // Affected-row count of the last execution; -1 when none.
    int64_t RowsAffected() const noexcept { return FRowsAffected; }
    // The last execution of a parameter array ran some sets and refused others for their
    // values: it returns SQL_SUCCESS_WITH_INFO although the refused sets' records are errors.
    bool SetsFailedInPart() const noexcept { return FSetsFailedInPart; }
    // Rows held by the result record set (SQL_DIAG_CURSOR_ROW_COUNT).
    virtual int64_t CursorRowCount() const;
    // Whether the last execution left a result set, and whether the statement changes data.
    virtual bool HasResultSet() const;
    virtual bool IsDataModification() const;

    // The statement's text, cursor, bindings and attributes (ODBC_Statement.h).
    TStatementEngine& Engine() const noexcept { return *FEngine; }
    // The server connection's data-access connection; null while there is none.
    TCRConnection* CoreConnection() const noexcept;

    TStatementState State() const noexcept { return FState; }
    // Set by SQLPrepare when the prepare waits for the first call that needs it.
    bool IsPrepareDeferred() const noexcept { return FPrepareDeferred; }
    void SetPrepareDeferred(bool deferred) noexcept { FPrepareDeferred = deferred; }

    // SQLCancel: asks a running request to stop. May be called from another thread.
    virtual void Cancel();
    // A busy call (RunBusyInFrame) starts: holds the statement's lock for the call (SQLCancel
    // takes its state steps only on a statement no call runs on) and counts the call as
    // running, the one SQLCancel reaches. exclusive: the call's pin keeps the others out
    // already (see THandlePin), the lock is not taken. Inline (ODBC_Statement.h): every busy
    // call starts here, and ends when what it returns goes.
    [[nodiscard]] inline TBusyCall HoldForCall(bool exclusive);

    // The execution and prepare steps; they throw what fails. ExecuteWithReturnCode and
    // PerformDeferredPrepare (ODBC_Frame.h) run them with the return-code rules.
    virtual void Execute();
    // Runs after an execution that does not wait for parameter data.
    virtual void AfterExecute() {}
    virtual void Prepare();

protected:
    void OnFree() override;
    void SetState(TStatementState state) noexcept { FState = state; }
    void SetRowsAffected(int64_t rows) noexcept { FRowsAffected = rows; }
    void SetSetsFailedInPart(bool inPart) noexcept { FSetsFailedInPart = inPart; }

private:
    friend class TStatementEngine;

private:
    std::shared_ptr<TODBCDescriptors> FImplicitARD;
    std::shared_ptr<TODBCDescriptors> FImplicitAPD;
    std::shared_ptr<TODBCDescriptors> FARD;  // FImplicitARD or an allocated descriptor
    std::shared_ptr<TODBCDescriptors> FAPD;  // FImplicitAPD or an allocated descriptor
    std::shared_ptr<TODBCDescriptors> FIRD;
    std::shared_ptr<TODBCDescriptors> FIPD;
    std::unique_ptr<TStatementEngine> FEngine;
    int64_t FRowsAffected = -1;
    bool FSetsFailedInPart = false;
    TStatementState FState = TStatementState::ssInactive;
    bool FPrepareDeferred = false;
};

}  // namespace halvik
