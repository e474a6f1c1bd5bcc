#pragma once

// A server link without a server, for the tests of the ODBC layer: it "logs in" when the
// password is the one the test set (or any, when none is set), keeps a transaction flag,
// and records what the connection handed it, so that tests see the settings, isolation
// levels and transaction calls that would reach a server.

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
        FInTransaction = false;
    }
    bool IsOpen() const noexcept override { return FOpen; }
    bool InTransaction() const override { return FInTransaction; }
    void StartTransaction(int32_t) override {
        Record("start");
        FInTransaction = true;
    }
    void Commit() override {
        {
            std::scoped_lock lock(FakeServer().Lock);
            if (FakeServer().FailCommit) {
                throw ECRError(3902, "The commit failed");
            }
        }
        Record("commit");
        FInTransaction = false;
    }
    void Rollback() override {
        Record("rollback");
        FInTransaction = false;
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
        Record("reset");
        FInTransaction = false;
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

    // Test hook: a transaction opened by a statement.
    void BeginForTest() { FInTransaction = true; }

private:
    static void Record(std::string call) {
        std::scoped_lock lock(FakeServer().Lock);
        FakeServer().Calls.push_back(std::move(call));
    }

    bool FOpen = false;
    bool FInTransaction = false;
    std::string FDatabase;
    std::string FConnectDatabase;
    int32_t FConnectIsolationLevel = 2;
    std::string FUser;
};

}  // namespace halvik::test
