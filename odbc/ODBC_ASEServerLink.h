#pragma once

#include <memory>
#include <string>

#include "odbc/ODBC_ServerLink.h"

namespace halvik {

class TASEConnection;
class TTDS5Transaction;

// The server link of the ASE driver: one ASE data-access connection, opened with the
// connection string's server keys. Statements run their record sets on it.
class TODBCASEServerLink : public TODBCServerLink {
public:
    TODBCASEServerLink();
    ~TODBCASEServerLink() override;

    void Open(const TServerLinkSettings& settings) override;
    void Close() noexcept override;
    bool IsOpen() const noexcept override;
    bool IsLinkLost() const noexcept override;
    bool IsFinishing() const noexcept override;
    void SetRequestTimeout(int32_t seconds) override;

    bool AwaitSession(const TSessionGate& gate) override;
    void WakeWaitingCalls() noexcept override;
    bool InTransaction() override;
    bool InTransactionAtClose() override;
    void StartTransaction(int32_t isolationLevel) override;
    void Commit() override;
    void Rollback() override;
    TEnds TransactionEnds() noexcept override;
    void ResetTransaction() noexcept override;
    void SetIsolationLevel(int32_t isolationLevel) override;
    void ResetSession() override;

    std::string GetDatabase() const override;
    void SetDatabase(const std::string& name) override;

    std::string GetServerName() const override;
    std::string GetServerVersion() const override;
    std::string GetUserName() const override;

    TCRConnection* CoreConnection() noexcept override;

private:
    std::unique_ptr<TASEConnection> FConnection;
    TTDS5Transaction* FTransaction = nullptr;  // FConnection's own transaction, while it is there
    int32_t FRequestTimeout = 0;  // applied once the connection is set up
    std::string FServerName;
    // What the connect set up, which a reset puts back: the database the session was in
    // (as the server reported it) and the isolation level (1, 2, 4 or 8).
    std::string FConnectDatabase;
    int32_t FConnectIsolationLevel = 2;
};

}  // namespace halvik
