/*
 * Holds the part of a transaction that is the same for every server: the unowned list of
 * connections it spans, the isolation level, one option and the active flag. Nothing here talks to
 * a server. StartTransaction, Commit and Rollback fail an assertion and the savepoint calls raise
 * an exception, so a usable transaction comes from a derived class that overrides them.
 */
#include "dataaccess/access/CRTransaction.h"

#include <algorithm>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRProps.h"

namespace halvik {

void RaiseOperationNotSupported() { throw Exception("Operation is not supported by the database"); }

bool TCRConnections::Contains(const TCRConnection* connection) const {
    return std::find(FItems.begin(), FItems.end(), connection) != FItems.end();
}

bool TCRConnections::Remove(const TCRConnection* connection) {
    auto it = std::find(FItems.begin(), FItems.end(), connection);
    if (it == FItems.end()) {
        return false;
    }
    FItems.erase(it);
    return true;
}

// A connection is listed at most once, so a single RemoveConnection undoes any number of
// AddConnection calls.
bool TCRTransaction::AddConnection(TCRConnection* connection) {
    if (FConnections.Contains(connection)) {
        return false;
    }
    FConnections.Add(connection);
    return true;
}

bool TCRTransaction::RemoveConnection(TCRConnection* connection) { return FConnections.Remove(connection); }

bool TCRTransaction::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propIsolationLevel:
            FIsolationLevel = static_cast<TCRIsolationLevel>(static_cast<uint8_t>(value.AsInt64()));
            return true;
        case propTransactionOption23:
            FOption23 = value.AsBoolean();
            return true;
        default:
            // No return follows this call, so the function relies on UnknownPropId not coming
            // back.
            UnknownPropId(id);
    }
}

bool TCRTransaction::GetProp(int32_t id, TVariant& value) {
    // Cleared before the id is looked at, so an old value does not survive a call with an unknown
    // id.
    value.Clear();
    switch (id) {
        case propIsolationLevel:
            value = static_cast<int64_t>(FIsolationLevel);
            return true;
        case propTransactionOption23:
            value = FOption23;
            return true;
        default:
            UnknownPropId(id);
    }
}

void TCRTransaction::AssignConnect(TCRTransaction* source) {
    // A null source counts as inactive. When the source is active, this object joins a transaction
    // it did not start and gives up ownership; otherwise FOwnsTransaction stays as it was.
    FActive = source != nullptr && source->FActive;
    if (FActive) {
        FOwnsTransaction = false;
    }
}

void TCRTransaction::StartTransaction() { HALVIK_ASSERT_FAIL("Must be overrided"); }
void TCRTransaction::Commit() { HALVIK_ASSERT_FAIL("Must be overrided"); }
void TCRTransaction::Rollback() { HALVIK_ASSERT_FAIL("Must be overrided"); }
void TCRTransaction::Savepoint(std::string_view) { RaiseOperationNotSupported(); }
void TCRTransaction::ReleaseSavepoint(std::string_view) { RaiseOperationNotSupported(); }
void TCRTransaction::RollbackToSavepoint(std::string_view) { RaiseOperationNotSupported(); }

}  // namespace halvik
