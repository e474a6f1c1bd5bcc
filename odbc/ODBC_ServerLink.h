#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/Exceptions.h"

namespace halvik {

class TCRConnection;

// What a connection hands its server link when it connects: the server keys of the
// connection string in force (canonical names, values as given, passwords decoded) and the
// values the connection decides itself. Secrets are wiped when it goes.
struct TServerLinkSettings {
    TServerLinkSettings() = default;
    TServerLinkSettings(const TServerLinkSettings&) = delete;
    TServerLinkSettings& operator=(const TServerLinkSettings&) = delete;
    ~TServerLinkSettings();

    // The value of a server key ("Data Source", "Port", "SSL Key", ...), or null.
    const std::string* Find(std::string_view key) const noexcept;

    std::vector<std::pair<std::string, std::string>> Keys;  // canonical name, value
    std::string UserName;                                   // SQLConnect's user, else "User ID"
    std::string Password;                                   // SQLConnect's, else "Password"
    std::string Database;                                   // "Database", else SQL_ATTR_CURRENT_CATALOG
    int32_t LoginTimeoutSeconds = 15;                       // "Connection Timeout", else the attribute
    int32_t IsolationLevel = 2;                             // SQL_ATTR_TXN_ISOLATION (1, 2, 4 or 8)
};

// The server refused the login (wrong user or password): SQLSTATE 28000 with the server's
// message. Every other ECRError of Open means the server could not be reached (08001).
class ELoginRefused : public ECRError {
public:
    using ECRError::ECRError;
};

// What a call waits within at the session gate (TODBCServerLink::AwaitSession): the
// application's limit of that call, as for any other wait of it for the connection.
struct TSessionGate {
    // A statement's SQL_ATTR_QUERY_TIMEOUT, the connection's SQL_ATTR_CONNECTION_TIMEOUT for its
    // own calls; 0: no limit. Past it the call fails with HYT00.
    int32_t TimeoutSeconds = 0;
    // The statement's cancel request (SQLCancel sets it and wakes the wait through
    // WakeWaitingCalls; the call fails with HY008), or null.
    const std::atomic<bool>* Stop = nullptr;
    // SQLEndTran(SQL_ROLLBACK): without a time-out the driver's own bound holds, past which the
    // link is ended (a rollback too) and the call fails with 08S01.
    bool Rollback = false;
    // SQLDisconnect: never waits; the gate answers false while the link still finishes.
    bool NeverWait = false;
    // A decision on the transaction: another statement's answer still pending is read too (into
    // its store), so that its DONE tokens count. A report of the database leaves it unread.
    bool ReadPending = true;
};

// The one seam between the ODBC connection handle and the server connection classes: the
// connection handle drives everything through this interface, and the driver's connection
// class (TODBCASEConnection) makes the object that speaks to the server. Until that object
// exists the connection has none, and connecting fails with 08001.
//
// Every operation may throw ECRError (or another Exception) with the server's or the
// transport's message; Close never throws. Isolation levels are the ODBC values 1, 2, 4, 8;
// the connection validates them before they reach the link.
class TODBCServerLink {
public:
    virtual ~TODBCServerLink();

    // Logs in; throws ELoginRefused for a refused login, ECRError when the server cannot
    // be reached within settings.LoginTimeoutSeconds.
    virtual void Open(const TServerLinkSettings& settings) = 0;
    virtual void Close() noexcept = 0;
    virtual bool IsOpen() const noexcept = 0;
    // The transport failed after the login (see TODBCConnection::IsLinkLost).
    virtual bool IsLinkLost() const noexcept { return false; }
    // The link still finishes a conversation a cancelled (or timed-out, or closed) call left;
    // it is alive meanwhile, and the next call that needs the server waits for it.
    virtual bool IsFinishing() const noexcept { return false; }
    // SQL_ATTR_CONNECTION_TIMEOUT: the time-out, in seconds, of the connection's own calls that
    // talk to the server (ending a transaction, session settings), also while they wait for a
    // conversation to finish; 0: none.
    virtual void SetRequestTimeout(int32_t) {}

    // Transactions. The server's word decides, not what the driver last sent: the server ends
    // a transaction by itself (a lock-wait time-out or a deadlock rolls it back), so do a
    // procedure's and the application's own COMMIT and ROLLBACK, and the application's own
    // BEGIN TRANSACTION opens or nests one.
    //
    // The session gate: every call that decides on, or reports, what the session holds that an
    // answer can change (its transaction, its database) passes it first, so that it acts on
    // the server's last word. The conversation a cancelled call left is finished within `gate`
    // (its DONE and ENVCHANGE tokens are applied), then any answer still pending on the
    // connection is read (gate.ReadPending). True once the word is in; false only for NeverWait
    // while the link still finishes. Costs one atomic load when no conversation runs. Throws
    // what the wait ends with (HYT00, HY008, the lost link) or what reading the pending answer
    // throws.
    virtual bool AwaitSession(const TSessionGate&) { return true; }
    // Wakes the calls waiting at the gate, or for the link to finish, after a stop request of
    // theirs was set. Safe from another thread while a call runs.
    virtual void WakeWaitingCalls() noexcept {}
    // Whether the server holds a transaction now, as it last said (the caller passed the gate
    // first); asked of a server that does not report it.
    virtual bool InTransaction() = 0;
    // Whether SQLDisconnect must refuse (25000) over a transaction: the server's word where it
    // reports its transaction; where it is asked, only one the link knows it holds, confirmed
    // by the server (an answer of the asking alone never refuses). After the gate.
    virtual bool InTransactionAtClose() { return InTransaction(); }
    // Begins one at the isolation level given (the caller asked InTransaction first: never
    // nested).
    virtual void StartTransaction(int32_t isolationLevel) = 0;
    // End every level of the server's transaction; throw the server's error, or an Exception
    // when the server still holds one afterwards.
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    // The transactions the server ended so far, counted by how the answer that ended each
    // went: with an error in it (the server's answer to a lock-wait time-out, a deadlock) or
    // without one (a COMMIT or ROLLBACK statement, the driver's own included).
    struct TEnds {
        uint32_t WithoutError = 0;
        uint32_t WithError = 0;
        bool operator==(const TEnds&) const = default;
    };
    virtual TEnds TransactionEnds() noexcept = 0;
    // The server holds no transaction now (a statement of the caller's own rolled it back): the
    // link forgets the one it knew of, without talking to the server.
    virtual void ResetTransaction() noexcept = 0;
    // The session's isolation level, sent whenever connected (outside a transaction).
    virtual void SetIsolationLevel(int32_t isolationLevel) = 0;
    // Puts the session back as the connect left it, for the next user of a pooled connection:
    // any transaction the server holds rolled back, chained mode off, no row-count limit, and
    // the text size, quoted-identifier mode, isolation level and database the connect set, in
    // one request. Throws what fails; the session is then in no known state.
    virtual void ResetSession() = 0;

    // The current database, and switching it (throws when the server refuses the switch).
    virtual std::string GetDatabase() const = 0;
    virtual void SetDatabase(const std::string& name) = 0;

    // What the server reported at login: its name and version, the user logged in.
    virtual std::string GetServerName() const = 0;
    virtual std::string GetServerVersion() const = 0;
    virtual std::string GetUserName() const = 0;

    // The data-access connection statements run their commands and record sets on; null
    // for a link that has none (statements then fail to execute). Valid while open.
    virtual TCRConnection* CoreConnection() noexcept { return nullptr; }
};

}  // namespace halvik
