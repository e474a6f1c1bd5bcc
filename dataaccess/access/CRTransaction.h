#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"

namespace halvik {

class TCRConnection;

// Isolation levels (ordinals 0 to 5), shared by the connection and the transaction.
enum class TCRIsolationLevel : uint8_t {
    ilReadCommitted = 0,
    ilReadUnCommitted = 1,
    ilRepeatableRead = 2,
    ilIsolated = 3,
    ilSnapshot = 4,
    ilCustom = 5,
};

enum class TCRTransactionAction : uint8_t { taCommit = 0, taRollback = 1 };

// The connections a transaction spans; not owned.
class TCRConnections {
public:
    size_t Count() const noexcept { return FItems.size(); }
    TCRConnection* operator[](size_t index) const noexcept { return FItems[index]; }
    bool Contains(const TCRConnection* connection) const;
    void Add(TCRConnection* connection) { FItems.push_back(connection); }
    bool Remove(const TCRConnection* connection);

private:
    std::vector<TCRConnection*> FItems;
};

// The abstract base of a database transaction: the connections it spans, whether it is
// active, its isolation level, and the lock that array execution holds while it runs inside
// an already active transaction. Starting, committing, rolling back and savepoints belong to
// the server-specific transaction. Every connection owns one (its internal transaction).
// One thread at a time, except the lock, which other threads may contend for.
class TCRTransaction {
public:
    TCRTransaction() = default;
    virtual ~TCRTransaction() = default;
    TCRTransaction(const TCRTransaction&) = delete;
    TCRTransaction& operator=(const TCRTransaction&) = delete;

    // True when added (false when already listed).
    virtual bool AddConnection(TCRConnection* connection);
    // True when removed (false when not listed).
    virtual bool RemoveConnection(TCRConnection* connection);
    // Ids 22 (isolation level, as a 64-bit integer cut to one byte) and 23; others assert.
    virtual bool SetProp(int32_t id, const TVariant& value);
    virtual bool GetProp(int32_t id, TVariant& value);
    // Whether a transaction is open: here the flag StartTransaction, Commit and Rollback keep;
    // a server-specific transaction answers with what its server last said. Never talks to
    // the server.
    virtual bool GetInTransaction() { return FActive; }
    // The same where a caller decides on it: a server-specific transaction may first read what
    // the server still has to say, or ask it.
    virtual bool GetInTransactionChecked() { return GetInTransaction(); }
    // Takes over the state of the transaction of a connection whose server link is shared.
    virtual void AssignConnect(TCRTransaction* source);
    // The server-specific transaction must supply these; the base fails an assertion.
    virtual void StartTransaction();
    virtual void Commit();
    virtual void Rollback();
    // The base raises "Operation is not supported by the database".
    virtual void Savepoint(std::string_view name);
    virtual void ReleaseSavepoint(std::string_view name);
    virtual void RollbackToSavepoint(std::string_view name);
    // The server holds no transaction now (a statement of the caller's own rolled it back, or
    // the connection is given up): marks the transaction inactive without talking to the server.
    virtual void Reset() { FActive = false; }
    virtual bool CanRestoreAfterFailover() { return false; }

    void EnterLock() { FLock.lock(); }
    void LeaveLock() { FLock.unlock(); }
    bool TryEnterLock() { return FLock.try_lock(); }

    const TCRConnections& Connections() const noexcept { return FConnections; }
    TCRIsolationLevel IsolationLevel() const noexcept { return FIsolationLevel; }
    bool Option23() const noexcept { return FOption23; }
    bool OwnsTransaction() const noexcept { return FOwnsTransaction; }

protected:
    bool FActive = false;
    TCRIsolationLevel FIsolationLevel = TCRIsolationLevel::ilReadCommitted;
    bool FOption23 = false;
    bool FOwnsTransaction = true;

private:
    std::mutex FLock;  // held by array execution while it runs inside an active transaction
    TCRConnections FConnections;
};

// "Operation is not supported by the database".
[[noreturn]] void RaiseOperationNotSupported();

}  // namespace halvik
