#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "odbc/ODBC_Base.h"
#include "odbc/ODBC_DSN.h"

namespace halvik {

class TODBCConnection;
class TODBCStatement;
class TODBCDescriptors;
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

    // Client adaptations detected from the application's SQLGetInfo sequence.
    bool ClientFlag58() const noexcept { return FClientFlag58.load(std::memory_order_relaxed); }
    bool ClientFlag61() const noexcept { return FClientFlag61.load(std::memory_order_relaxed); }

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

// The connection handle. Owned by its environment; owns its statements and descriptors
// (as child handles) and, in time, its core data-access connection.
// Threads: calls on one connection are not serialised; the connected flag is atomic.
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

    // The keys a data source's section is read for, in registration order.
    virtual std::span<const TSettingKey> GetSettingKeys() const;

    // SQLConnect after its handle check: read the data source, apply the settings, connect.
    // A null user or password means an empty one. Posts what fails.
    void ConnectWithDSN(const SQLCHAR* serverName, SQLSMALLINT nameLength, const SQLCHAR* userName,
                        SQLSMALLINT userLength, const SQLCHAR* authentication, SQLSMALLINT authLength);
    // SQLDriverConnect after its handle check. The out connection string is written before
    // the connect step, so it is there even when connecting fails.
    void DriverConnect(const SQLCHAR* inText, SQLSMALLINT inLength, SQLCHAR* outText,
                       SQLSMALLINT bufferLength, SQLSMALLINT* outLength);
    // SQLDisconnect: frees the statements and descriptors, then closes the connection.
    void DisconnectAll();
    // SQLNativeSql: the statement text handed back unchanged (no escape is translated).
    void NativeSql(const SQLCHAR* inText, SQLINTEGER inLength, SQLCHAR* outText, SQLINTEGER bufferLength,
                   SQLINTEGER* outLength);

    // The connection string in force (settings merged with the application's keys).
    const std::string& GetConnectionString() const noexcept { return FConnectionString; }
    void SetConnectionString(std::string text);

    // New child handles, registered.
    std::shared_ptr<TODBCStatement> CreateStatement();
    std::shared_ptr<TODBCDescriptors> CreateDescriptors(TODBCDescriptorType type);

protected:
    // The connect step; throws ECRError when the server cannot be reached.
    virtual void Connect();
    // Closes the link to the server.
    virtual void Disconnect();
    // Virtual constructors of the statement and descriptor classes: new, unregistered.
    virtual std::shared_ptr<TODBCStatement> MakeStatement();
    virtual std::shared_ptr<TODBCDescriptors> MakeDescriptors(TODBCDescriptorType type);

    void SetConnected(bool connected) noexcept { FConnected.store(connected, std::memory_order_release); }
    const std::string& UserName() const noexcept { return FUserName; }

private:
    // The settings steps of SQLDriverConnect: split the text, read the data source it names
    // and apply the merged connection string. Posts what fails.
    void ApplyDriverConnectString(std::string text);
    // Posts IM002 or "Cannot load library" for a data source that could not be read.
    void PostDataSourceNotFound();

    std::atomic<bool> FConnected{false};
    std::atomic<int32_t> FOdbcBehavior{0};
    std::string FConnectionString;
    std::string FUserName;
    std::string FPassword;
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
// Threads: no lock of its own; Cancel may run on another thread while a call executes.
class TODBCStatement : public TODBCObject {
public:
    static constexpr THandleKind HandleKind = THandleKind::hkStatement;

    explicit TODBCStatement(std::shared_ptr<TODBCConnection> owner);
    ~TODBCStatement() override;

    TODBCConnection& Connection() const noexcept { return static_cast<TODBCConnection&>(*Owner()); }

    // Makes the automatic descriptors; called once, right after registration.
    void CreateImplicitDescriptors();

    TODBCDescriptors* ARD() const noexcept { return FARD.get(); }
    TODBCDescriptors* APD() const noexcept { return FAPD.get(); }
    TODBCDescriptors* IRD() const noexcept { return FIRD.get(); }
    TODBCDescriptors* IPD() const noexcept { return FIPD.get(); }

    // Affected-row count of the last execution; -1 when none.
    int64_t RowsAffected() const noexcept { return FRowsAffected; }
    // Rows held by the result record set (SQL_DIAG_CURSOR_ROW_COUNT).
    virtual int64_t CursorRowCount() const { return 0; }
    // Whether the last execution left a result set, and whether the statement changes data.
    virtual bool HasResultSet() const { return false; }
    virtual bool IsDataModification() const { return false; }

    TStatementState State() const noexcept { return FState; }
    // Set by SQLPrepare when the prepare waits for the first call that needs it.
    bool IsPrepareDeferred() const noexcept { return FPrepareDeferred; }
    void SetPrepareDeferred(bool deferred) noexcept { FPrepareDeferred = deferred; }

    // SQLCancel: asks a running request to stop. May be called from another thread.
    virtual void Cancel();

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

private:
    std::shared_ptr<TODBCDescriptors> FARD;
    std::shared_ptr<TODBCDescriptors> FAPD;
    std::shared_ptr<TODBCDescriptors> FIRD;
    std::shared_ptr<TODBCDescriptors> FIPD;
    int64_t FRowsAffected = -1;
    TStatementState FState = TStatementState::ssInactive;
    bool FPrepareDeferred = false;
};

}  // namespace halvik
