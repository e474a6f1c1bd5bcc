#pragma once

// The server-error exception of the TDS family, the connector through which an ASE connection
// logs in (it owns the protocol object and keeps at most one spare connection for commands
// that find the main connection busy), and the ASE transaction of plain SQL statements.
//
// Threads: a connector serves one connection; its lock serialises connect, disconnect and the
// spare-connection operations (a command on another thread may return its spare).

#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Exceptions.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRTransaction.h"
#include "tds/Tds5Protocol.h"

namespace halvik {

class TASEConnection;

// What the server (or the engine on the client side) reported: the first message's number,
// server, procedure, state, severity and line; the text joins every message, last first.
class ETDSError : public ECRError {
public:
    ETDSError(int32_t errorCode, std::string message) : ECRError(errorCode, std::move(message)) {}

    // Copies the flag, the codes and the message; not the server-side details.
    void Assign(const ETDSError& source);

    int32_t ClientErrorCode = 0;
    uint8_t Flag = 1;
    std::string ServerName;
    std::string ProcName;
    uint8_t State = 0;
    uint8_t Severity = 0;
    uint16_t Line = 0;
    // The transport failed (closed by the peer, reset, a read or write error): the connection
    // is lost, and every later request on it fails the same way.
    bool LinkLost = false;
    // Already handed to the connection's error handler (by the connector's message handlers),
    // so that a worker thread that ends with it does not report it twice.
    bool Reported = false;
};

// The text of ETDSQueryTimeout, also the text of a command's transport deadline.
extern const char* const SQueryTimeoutExpired;
// A server that neither ended an abandoned answer nor acknowledged its attention in time.
extern const char* const SRollbackEndedLink;

// A command that outlived its query time-out. The answer was abandoned with an attention (or
// the connection closed when that failed), so the error leaves nothing unread behind it.
class ETDSQueryTimeout : public ETDSError {
public:
    ETDSQueryTimeout() : ETDSError(0, SQueryTimeoutExpired) {}
};

// A command stopped by a cancel (another thread's, or one that reached the command as it
// began). Like a time-out, the answer was abandoned and nothing unread is left behind it.
class ETDSOperationCancelled : public ETDSError {
public:
    ETDSOperationCancelled() : ETDSError(0, "Operation cancelled") {}
};

// The error a list of server messages makes: code and details of the first, the text of all
// of them with the last message first, joined by CR LF. An empty list is an assertion failure.
ETDSError MakeServerError(const TTDSServerErrorContextArray& messages);

// The connector of an ASE connection: fills the login settings from its owner, owns the TDS
// 5.0 protocol object, routes the engine's messages to the owner's handlers and pools one
// spare connection.
class TTDS5Connector : public TCRConnector {
public:
    explicit TTDS5Connector(TASEConnection* owner);
    ~TTDS5Connector() override;

    // Logs in under the owner's connect time-out, a deadline for the whole connect (every
    // read and write); the deadline stays for the statements the owner runs after the login,
    // until EndLogin.
    void Connect() override;
    void EndLogin();
    void Disconnect() override;
    // Runs "USE [name]" through the owner; an empty name switches to master.
    void SetDatabase(std::string_view name) override;
    // The TDS version of the open connection ("5.0").
    std::string GetServerVersion() override;
    int32_t GetServerMajorVersion() override;
    // The server's program version from the login acknowledgement ("major.minor.build").
    const std::string& ServerVersionText() const noexcept { return FServerVersion; }
    const std::string& ServerProgram() const noexcept { return FServerProgram; }

    TTDS5Protocol& Protocol() noexcept { return *FProtocol; }
    // The protocol's transport failed since the last connect (TTDSProtocol::LinkLost).
    bool LinkLost() const noexcept { return FProtocol->LinkLost(); }
    const TTDSConnectionSettings& Settings() const noexcept { return FSettings; }
    bool GetMultipleConnections();

    // A copy of an error for another thread: an ETDSError keeps its codes, flag and text.
    static std::unique_ptr<Exception> CloneException(const std::exception& error);

    // The spare connection for a command that finds the main one busy (made from the owner's
    // settings when none is kept; the caller connects it), and its return: a connection that
    // is not valid, or one returned while a spare is kept, is freed.
    std::unique_ptr<TASEConnection> TakeSpareConnection();
    void ReturnSpareConnection(std::unique_ptr<TASEConnection> connection);
    // Frees the spare once the main connection has no pending response.
    void DropSpareIfIdle();
    bool HasSpare() const;

    // The engine's three handlers (also used by the tests with scripted message lists).
    void OnClientError(int32_t code, const std::string& message);
    void OnServerErrors(const TTDSServerErrorContextArray& messages);
    void OnServerInfo(const TTDSServerErrorContext& message);

private:
    void FillSettings();
    void SetupProtocol();
    TASEConnection& AseOwner() const;

    std::string FServerProgram;
    std::string FServerVersion;
    int32_t FServerMajor = 0;
    int32_t FServerMinor = 0;
    std::unique_ptr<TTDS5Protocol> FProtocol;
    std::unique_ptr<TASEConnection> FSpare;
    TTDSConnectionSettings FSettings;
    std::optional<std::chrono::steady_clock::time_point> FLoginDeadline;
    mutable std::recursive_mutex FLock;
};

// The ASE transaction: BEGIN TRANSACTION, COMMIT, ROLLBACK and savepoints as statements on its
// single connected connection. Whether one is open is the server's word, not a flag of its own:
// the session's server ends transactions by itself (a lock-wait time-out or deadlock rolls one
// back), and so do procedures and the application's own COMMIT or ROLLBACK statements, and the
// application's own BEGIN TRANSACTION opens or nests one. The word is the DONE status the
// connection's protocol keeps (TTDSProtocol::NoteTransactionState). A server that does not
// report it (the driver's BEGIN TRANSACTION comes back without the bit) is asked for
// @@trancount where a caller decides (GetInTransactionChecked, and the ends); in between the
// transaction answers with what it began and ended itself (FActive).
class TTDS5Transaction : public TCRTransaction {
public:
    // Whether the session holds a transaction as the server last said; on a server that does not
    // report it, whether this transaction began one it has not ended. False without a connected
    // connection. Never talks to the server.
    bool GetInTransaction() override;
    // The same where the caller passed the session gate first (TASEConnection::AwaitSession:
    // the connection's conversation and any pending answer are read, their DONE tokens count);
    // on a server that does not report its transaction, asked (@@trancount, in a way that
    // begins none in chained mode). An end the server made there without this transaction is
    // counted (TTDSProtocol::CountTransactionEnd).
    bool GetInTransactionChecked() override;
    // Whether the session holds a transaction that closing it would roll back behind the
    // application (SQLDisconnect refuses then), after the session gate: the server's word where
    // it reports its transaction; where it does not, one this transaction began or found open
    // and has not ended, while @@trancount confirms it (the answer of a probe alone never
    // refuses).
    bool GetInTransactionAtClose();
    // BEGIN TRANSACTION; the transaction's isolation level goes first, as a request of its own,
    // only when it differs from the level the connection set last, so a start is one request.
    void StartTransaction() override;
    // COMMIT, and, when the server still holds a transaction (the application's own nested
    // BEGIN TRANSACTION), every level of it. Raises the server's error, or an Exception when a
    // transaction is still open afterwards.
    void Commit() override;
    // ROLLBACK (every level). Raises the server's error, or an Exception when a transaction is
    // still open afterwards.
    void Rollback() override;
    void Savepoint(std::string_view name) override;
    void RollbackToSavepoint(std::string_view name) override;
    // The session holds no transaction now (a statement of the caller's own rolled it back, or
    // the link is gone): forgets it without talking to the server.
    void Reset() override;
    // The transactions the session's server ended so far, by how (TTDSProtocol::TransactionEnds);
    // zero without a connected connection.
    TTransactionEnds TransactionEnds();

private:
    TASEConnection& UsedConnection();
    // The protocol of the single connected connection; null without one.
    TTDS5Protocol* SessionProtocol();
    // Whether the connection's server reports its transaction (unknown counts as reported).
    static bool Reports(const TTDS5Protocol& protocol);
    // The session still holds a transaction after this transaction's own end: the server's word,
    // or, when it does not report one, @@trancount.
    bool StillOpen(TASEConnection& connection);
};

}  // namespace halvik
