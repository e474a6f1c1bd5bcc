#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"
#include "dataaccess/access/CRTransaction.h"
#include "net/ScTransportOptions.h"

namespace halvik {

class TCRCommand;
class TCRRecordSet;
class TCRMapRules;
class TCRMetaData;
class TCRLoader;
class TSQLInfo;
class TCRConnection;

// Why a server link was lost (ordinals 0 to 8).
enum class TConnLostCause : uint8_t {
    clUnknown = 0,
    clExecute = 1,
    clOpen = 2,
    clRefresh = 3,
    clApply = 4,
    clServiceQuery = 5,
    clTransStart = 6,
    clConnectionApply = 7,
    clConnect = 8,
};

// Tells the caller of a failed operation that the server link was re-established and the
// operation should run again; carries the cause the error handler named.
class EFailOver : public Exception {
public:
    explicit EFailOver(TConnLostCause cause) : Exception(""), FConnLostCause(cause) {}
    TConnLostCause ConnLostCause() const noexcept { return FConnLostCause; }

private:
    TConnLostCause FConnLostCause;
};

// The user error handler: error, in/out fail, reconnect and reexecute flags, the attempt
// number and the in/out cause.
using TErrorProc = std::function<void(const std::exception& error, bool& fail, bool& reconnect, bool& reexecute,
                                      int32_t reconnectAttempt, TConnLostCause& connLostCause)>;

// The strategy through which a server-specific connection connects and switches databases.
// Holds references to its owner's option objects; owned by the server-specific connection.
class TCRConnector {
public:
    explicit TCRConnector(TCRConnection* owner) : FOwner(owner) {}
    virtual ~TCRConnector() = default;
    TCRConnector(const TCRConnector&) = delete;
    TCRConnector& operator=(const TCRConnector&) = delete;

    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual void SetDatabase(std::string_view name) = 0;
    virtual std::string GetVersionText() { return {}; }
    virtual std::string GetServerVersion() = 0;
    virtual int32_t GetServerMajorVersion() = 0;
    void SetIOOptions(THttpOptions* http, TProxyOptions* proxy, TSSLOptions* ssl, TSSHOptions* ssh) noexcept {
        FHttpOptions = http;
        FProxyOptions = proxy;
        FSSLOptions = ssl;
        FSSHOptions = ssh;
    }
    TCRConnection* Owner() const noexcept { return FOwner; }

protected:
    TCRConnection* FOwner;  // not owned
    THttpOptions* FHttpOptions = nullptr;
    TProxyOptions* FProxyOptions = nullptr;
    TSSLOptions* FSSLOptions = nullptr;
    TSSHOptions* FSSHOptions = nullptr;
};

// The abstract base of one server connection: login settings, the four transport option
// objects, option bytes set through property ids, the internal transaction, the dialect
// object and mapping rules, a pool of one spare internal command and one spare internal
// record set, and error dispatch with a bounded reconnect loop.
//
// A server-specific subclass supplies connecting, the class factories and the version
// queries, and must call Init() at the end of its constructor (the factories are virtual).
// One thread at a time, except the pool, which FLock guards.
class TCRConnection {
public:
    // Reconnect attempts DoError makes before it gives up, whatever the handler asks: a
    // handler that keeps asking while the server stays down would otherwise loop for ever.
    static constexpr int32_t MaxReconnectAttempts = 16;

    TCRConnection();
    virtual ~TCRConnection();
    TCRConnection(const TCRConnection&) = delete;
    TCRConnection& operator=(const TCRConnection&) = delete;

    // Factories of the server-specific family.
    virtual std::unique_ptr<TCRCommand> CreateCommand() = 0;
    virtual std::unique_ptr<TCRRecordSet> CreateRecordSet() = 0;
    virtual std::unique_ptr<TCRTransaction> CreateTransaction() = 0;
    virtual std::unique_ptr<TCRMapRules> CreateMapRules() = 0;
    virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
    virtual std::unique_ptr<TCRCommand> CreateInternalCommand() { return CreateCommand(); }
    [[noreturn]] virtual void GetAlerterClass();
    // The server's metadata kinds (CRMetaData); this class has none and raises.
    virtual std::unique_ptr<TCRMetaData> CreateMetaData();
    // The server's bulk loader (CRLoader), joined to this connection; this class has none and
    // raises.
    virtual std::unique_ptr<TCRLoader> CreateLoader();

    // Pool hooks.
    virtual bool CheckCommand(TCRCommand&) { return true; }
    virtual void InitCommand(TCRCommand&) {}
    virtual bool CheckRecordSet(TCRRecordSet&) { return true; }
    // Inline strings off, option 14 on, fetch all on.
    virtual void InitRecordSet(TCRRecordSet& recordSet);

    // Error dispatch; the server-specific classes call it when an operation on the server
    // link fails. May raise EFailOver.
    virtual void DoError(const std::exception& error, bool& fail);

    // Base part of connecting: the tick and the validity flag.
    virtual void Connect(std::string_view connectString);
    virtual void Disconnect() = 0;
    virtual void Ping() = 0;
    virtual void Assign(const TCRConnection& source);
    virtual void AssignConnect(TCRConnection* source) = 0;
    virtual TCRTransaction* GetInternalTransaction() { return FInternalTransaction.get(); }
    virtual void SetIsolationLevel(TCRIsolationLevel value) { FIsolationLevel = value; }
    virtual void SetUsername(std::string value) { FUsername = std::move(value); }
    virtual void SetPassword(std::string value) { FPassword = std::move(value); }
    virtual void SetServer(std::string value) { FServer = std::move(value); }
    virtual bool CheckIsValid() = 0;
    virtual std::string GetServerVersion() = 0;
    virtual std::string GetServerVersionFull() = 0;
    virtual std::string GetClientVersion() = 0;
    virtual TCRConnector* GetConnector() { return nullptr; }
    virtual bool CapabilityQuery1() { return true; }
    virtual bool CapabilityQuery2() { return false; }
    virtual bool SetProp(int32_t id, const TVariant& value);
    virtual bool GetProp(int32_t id, TVariant& value);

    TSQLInfo& GetSQLInfo();
    TCRMapRules& MapRules() { return *FMapRules; }

    // The pool. A command or record set handed out belongs to the caller until it gives it
    // back; giving back keeps it as the spare or frees it, and clears the caller's pointer.
    std::unique_ptr<TCRCommand> GetInternalCommand();
    void ReleaseInternalCommand(std::unique_ptr<TCRCommand>& command);
    std::unique_ptr<TCRRecordSet> GetInternalRecordSet();
    // Closes the record set first; when closing fails it is freed and the error goes on.
    void ReleaseInternalRecordSet(std::unique_ptr<TCRRecordSet>& recordSet);
    // Runs one statement on a pooled command.
    void ExecuteSQL(std::string_view text);
    // An open internal record set holding the rows of a query, or nullptr when it returned
    // no row (the record set then stays in the pool).
    std::unique_ptr<TCRRecordSet> OpenSQL(std::string_view text);

    bool GetConnected() const noexcept { return FConnected; }
    const std::string& GetUsername() const noexcept { return FUsername; }
    const std::string& GetPassword() const noexcept { return FPassword; }
    const std::string& GetServer() const noexcept { return FServer; }
    bool IsValid() const noexcept { return FIsValid; }
    bool OwnsConnection() const noexcept { return FOwnsConnection; }
    bool Reconnected() const noexcept { return FReconnected; }
    uint32_t ConnectTick() const noexcept { return FConnectTick; }
    TCRIsolationLevel IsolationLevel() const noexcept { return FIsolationLevel; }
    bool AutoCommit() const noexcept { return FAutoCommit; }
    bool ConvertEOL() const noexcept { return FConvertEOL; }
    bool NumericAsBCD() const noexcept { return FNumericAsBCD; }
    bool NumericAsFullBCD() const noexcept { return FNumericAsFullBCD; }
    uint8_t DefaultSortType() const noexcept { return FDefaultSortType; }
    THttpOptions& HttpOptions() noexcept { return FHttpOptions; }
    TProxyOptions& ProxyOptions() noexcept { return FProxyOptions; }
    TSSLOptions& SSLOptions() noexcept { return FSSLOptions; }
    TSSHOptions& SSHOptions() noexcept { return FSSHOptions; }

    TErrorProc OnError;
    std::function<void()> OnReconnectFailed;
    std::function<void()> OnReconnected;

protected:
    // Creates the internal transaction and the map rules through the virtual factories.
    void Init();

    bool FConnected = false;
    bool FOwnsConnection = true;
    bool FIsValid = true;

private:
    void ReconnectStep(int32_t attempt);

    uint32_t FConnectTick = 0;
    std::unique_ptr<TSQLInfo> FSQLInfo;  // made once, under FSQLInfoOnce
    std::once_flag FSQLInfoOnce;
    std::unique_ptr<TCRMapRules> FMapRules;
    std::mutex FLock;  // guards FSpareCommand and FSpareRecordSet only
    std::unique_ptr<TCRCommand> FSpareCommand;
    std::unique_ptr<TCRRecordSet> FSpareRecordSet;
    std::unique_ptr<TCRTransaction> FInternalTransaction;
    std::string FUsername;
    std::string FPassword;
    std::string FServer;
    bool FAutoCommit = false;
    bool FConvertEOL = false;
    bool FConnOption19 = false;
    bool FNumericAsBCD = false;
    bool FNumericAsFullBCD = false;
    uint8_t FDefaultSortType = 0;
    bool FConnOption47 = true;
    uint8_t FConnOption98 = 0;
    TCRIsolationLevel FIsolationLevel = TCRIsolationLevel::ilReadCommitted;
    bool FInErrorHandler = false;
    bool FReconnected = false;
    THttpOptions FHttpOptions;
    TProxyOptions FProxyOptions;
    TSSHOptions FSSHOptions;
    TSSLOptions FSSLOptions;
};

}  // namespace halvik
