#pragma once

// A server link without a server, for the tests of the ODBC layer: it "logs in" when the
// password is the one the test set (or any, when none is set), keeps the transaction a server
// would hold (its nesting depth and the ends it counted), and records what the connection
// handed it, so that tests see the settings, isolation levels and transaction calls that would
// reach a server. Test hooks play what the server or the application's SQL does behind the
// driver: ends the transaction, or opens a level of its own.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "odbc/ODBC_ServerLink.h"

namespace halvik::test {

// What every fake link of the process shares: the test's set-up and the calls recorded.
struct TFakeServer {
    std::mutex Lock;               // guards every member
    std::string RequiredPassword;  // empty: every password logs in
    bool Unreachable = false;      // Open fails as for a server that does not answer
    std::string RefusedDatabase;   // SetDatabase with this name fails
    bool FailCommit = false;       // Commit throws
    bool FailReset = false;        // ResetSession throws
    // Recorded.
    std::vector<std::pair<std::string, std::string>> LastKeys;
    std::string LastUser, LastPassword, LastDatabase;
    int32_t LastLoginTimeout = -1;
    std::vector<int32_t> IsolationLevels;  // at login, then every change
    std::vector<std::string> Calls;        // "commit", "rollback", "start", "use x", "reset"

    void Reset() {
        std::scoped_lock lock(Lock);
        RequiredPassword.clear();
        Unreachable = false;
        RefusedDatabase.clear();
        FailCommit = false;
        FailReset = false;
        LastKeys.clear();
        LastUser.clear();
        LastPassword.clear();
        LastDatabase.clear();
        LastLoginTimeout = -1;
        IsolationLevels.clear();
        Calls.clear();
    }
};

inline TFakeServer& FakeServer() {
    static TFakeServer server;
    return server;
}

class TFakeServerLink : public TODBCServerLink {
public:
    void Open(const TServerLinkSettings& settings) override {
        TFakeServer& server = FakeServer();
        std::scoped_lock lock(server.Lock);
        server.LastKeys = settings.Keys;
        server.LastUser = settings.UserName;
        server.LastPassword = settings.Password;
        server.LastDatabase = settings.Database;
        server.LastLoginTimeout = settings.LoginTimeoutSeconds;
        if (server.Unreachable) {
            throw ECRError(1, "Cannot reach the server");
        }
        if (!server.RequiredPassword.empty() && settings.Password != server.RequiredPassword) {
            throw ELoginRefused(4002, "Login failed.");
        }
        server.IsolationLevels.push_back(settings.IsolationLevel);
        FDatabase = settings.Database;
        FConnectDatabase = settings.Database;
        FConnectIsolationLevel = settings.IsolationLevel;
        FUser = settings.UserName;
        FOpen = true;
    }
    void Close() noexcept override {
        FOpen = false;
        FLevels = 0;
    }
    bool IsOpen() const noexcept override { return FOpen; }
    bool InTransaction() override { return FLevels > 0; }
    void StartTransaction(int32_t) override {
        // The contract: never over an open transaction.
        Record(FLevels > 0 ? "nested start" : "start");
        ++FLevels;
    }
    void Commit() override {
        {
            std::scoped_lock lock(FakeServer().Lock);
            if (FakeServer().FailCommit) {
                throw ECRError(3902, "The commit failed");
            }
        }
        Record("commit");
        End(false);
    }
    void Rollback() override {
        Record("rollback");
        End(false);
    }
    TEnds TransactionEnds() noexcept override { return FEnds; }
    void ResetTransaction() noexcept override {
        Record("reset");
        FLevels = 0;
    }
    void SetIsolationLevel(int32_t level) override {
        std::scoped_lock lock(FakeServer().Lock);
        FakeServer().IsolationLevels.push_back(level);
    }
    // The server rolls back what it holds and the session takes the connect's level and
    // database again.
    void ResetSession() override {
        {
            std::scoped_lock lock(FakeServer().Lock);
            if (FakeServer().FailReset) {
                throw ECRError(911, "Attempt to locate entry in sysdatabases for database '" +
                                        FConnectDatabase + "' by name failed");
            }
            FakeServer().IsolationLevels.push_back(FConnectIsolationLevel);
        }
        Record("reset session");
        End(false);  // the server's rollback ends what it held, as any end the DONE shows
        FDatabase = FConnectDatabase;
    }
    std::string GetDatabase() const override { return FDatabase; }
    void SetDatabase(const std::string& name) override {
        {
            std::scoped_lock lock(FakeServer().Lock);
            if (name == FakeServer().RefusedDatabase) {
                throw ECRError(911, "Attempt to locate entry in sysdatabases for database '" + name +
                                        "' by name failed");
            }
        }
        Record("use " + name);
        FDatabase = name;
    }
    std::string GetServerName() const override { return "FAKESRV"; }
    std::string GetServerVersion() const override { return "16.00.0000"; }
    std::string GetUserName() const override { return FUser; }

    // Test hooks: the application's own BEGIN TRANSACTION (one more level); the server ending
    // the transaction by itself, with an error in its answer (a lock-wait time-out) or without
    // one (a procedure's COMMIT).
    void ApplicationBegins() { ++FLevels; }
    void ServerEnds(bool withError) { End(withError); }

private:
    static void Record(std::string call) {
        std::scoped_lock lock(FakeServer().Lock);
        FakeServer().Calls.push_back(std::move(call));
    }

    void End(bool withError) {
        if (FLevels > 0) {
            ++(withError ? FEnds.WithError : FEnds.WithoutError);
        }
        FLevels = 0;
    }

    bool FOpen = false;
    int32_t FLevels = 0;  // the server's @@trancount
    TEnds FEnds;
    std::string FDatabase;
    std::string FConnectDatabase;
    int32_t FConnectIsolationLevel = 2;
    std::string FUser;
};

}  // namespace halvik::test
