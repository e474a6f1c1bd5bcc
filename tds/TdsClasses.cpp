/*
 * Ties a connection object to its TDS session and its transactions. The connector copies the
 * owner's settings, opens the link, follows a redirect and turns the protocol's callbacks into
 * exceptions or information events; it also keeps at most one spare connection for reuse. The
 * transaction class sends its statements through its single connection and learns whether a
 * transaction is open from the protocol's reports or, where the server does not report, from
 * FActive and @@trancount. Connect leaves the login deadline in force, so EndLogin has to follow
 * it.
 */
#include "tds/TdsClasses.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/Assert.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "tds/ASEConnection.h"
#include "tds/ASESQLGenerator.h"

namespace halvik {

// OnClientError recognises an expired command by this exact text, so it must stay equal to the
// message the timed-out read delivers.
const char* const SQueryTimeoutExpired = "Query timeout expired";
const char* const SRollbackEndedLink =
    "The connection was ended: a rollback found it still finishing a cancelled call after 10 s";

// Copies everything, then clears what describes the place of a server error. Other fields, such as
// ClientErrorCode and LinkLost, survive.
void ETDSError::Assign(const ETDSError& source) {
    *this = source;
    ServerName.clear();
    ProcName.clear();
    State = 0;
    Severity = 0;
    Line = 0;
}

// Joins the texts with the latest message on top: "A" then "B" gives "B", a line break and "A".
// Number, state, severity and line still come from the first message, so the array must not be
// empty.
ETDSError MakeServerError(const TTDSServerErrorContextArray& messages) {
    HALVIK_ASSERT(!messages.empty(), "server error without messages");
    std::string text;
    for (const TTDSServerErrorContext& message : messages) {
        text = text.empty() ? message.Message : message.Message + "\r\n" + text;
    }
    const TTDSServerErrorContext& first = messages.front();
    ETDSError error(first.Number, text);
    error.ServerName = first.ServerName;
    error.ProcName = first.ProcName;
    error.State = first.State;
    error.Severity = first.Severity;
    error.Line = static_cast<uint16_t>(first.Line);
    return error;
}

namespace {

// Differs from SQueryTimeoutExpired, so an expired login is not turned into ETDSQueryTimeout.
const char* const SLoginTimeoutExpired = "Login timeout expired";

ETDSError MakeSingleError(const TTDSServerErrorContext& message) {
    return MakeServerError(TTDSServerErrorContextArray{message});
}

}  // namespace

TTDS5Connector::TTDS5Connector(TASEConnection* owner)
    : TCRConnector(owner), FProtocol(std::make_unique<TTDS5Protocol>()) {
    FillSettings();
}

TTDS5Connector::~TTDS5Connector() {
    std::scoped_lock lock(FLock);
    // The spare is destroyed here under the lock, while the connector's other members still exist.
    FSpare.reset();
}

TASEConnection& TTDS5Connector::AseOwner() const { return *static_cast<TASEConnection*>(FOwner); }

void TTDS5Connector::FillSettings() {
    TASEConnection& owner = AseOwner();
    // Starts from empty settings, so the host and port of an earlier redirect do not carry over
    // into the next login.
    FSettings = {};
    FSettings.UserName = owner.GetUsername();
    FSettings.Password = owner.GetPassword();
    FSettings.AppName = owner.ApplicationName();
    std::string host = owner.GetServer();
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The lower-case copy serves only the comparison, so "(LOCAL)" matches too, while any other
    // host keeps its spelling.
    FSettings.ServerHost = lower == "(local)" ? "localhost" : host;
    FSettings.Database = owner.Database();
    FSettings.Port = owner.Port() == 0 ? TASEConnection::DefaultPort : owner.Port();
    FSettings.CltIntName = owner.ClientHostName();
}

// Runs once for each new link, after a redirect as well. The link must exist before the deadline
// can be set on it, and the deadline has to be set again because it belongs to the link.
void TTDS5Connector::SetupProtocol() {
    FProtocol->SetIPVersion(AseOwner().IPVersion());
    FProtocol->SetOptions(FHttpOptions, FSSLOptions, FSSHOptions, FProxyOptions);
    FProtocol->CreateVio(FSettings.ServerHost, FSettings.Port);
    // Capturing `this` is sound because the connector owns the protocol that holds the callback.
    FProtocol->SetOnLoginAck([this](const std::string& program, const std::string& version, int major, int minor) {
        FServerProgram = program;
        FServerVersion = version;
        FServerMajor = major;
        FServerMinor = minor;
    });
    FProtocol->SetPasswordEncryptor(AseOwner().PasswordEncryptor);
    FProtocol->SetTimeout(AseOwner().ConnectTimeout());
    if (FLoginDeadline) {
        FProtocol->Vio()->SetDeadline(*FLoginDeadline, SLoginTimeoutExpired);
    }
}

void TTDS5Connector::Connect() {
    std::scoped_lock lock(FLock);
    // Read again at each login, since the owner's properties may have changed since construction.
    FillSettings();
    auto onError = [this](int32_t code, const std::string& message, void*) { OnClientError(code, message); };
    auto onMessages = [this](const TTDSServerErrorContextArray& messages, void*) { OnServerErrors(messages); };
    auto onInfo = [this](const TTDSServerErrorContext& message, void*) { OnServerInfo(message); };
    const int32_t timeout = AseOwner().ConnectTimeout();
    FLoginDeadline.reset();
    // One absolute point in time covers the whole login, redirect included: with 15 seconds
    // allowed and 10 spent on the first server, the second has 5 left. Zero or less means no
    // limit.
    if (timeout > 0) {
        FLoginDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    }
    try {
        // A link that is still there is used again, and only its deadline is renewed.
        if (FProtocol->Vio() == nullptr) {
            SetupProtocol();
        } else if (FLoginDeadline) {
            FProtocol->Vio()->SetDeadline(*FLoginDeadline, SLoginTimeoutExpired);
        }
        FProtocol->Connect(FSettings, onError, onMessages, onInfo);
        // The old link is freed before the new address is set up. Only FSettings takes the new
        // address; the owner keeps the one it was given.
        if (FProtocol->Redirected()) {
            FProtocol->FreeVio();
            FSettings.ServerHost = FProtocol->RedirectHost();
            FSettings.Port = FProtocol->RedirectPort();
            SetupProtocol();
            FProtocol->Connect(FSettings, onError, onMessages, onInfo);
        }
        // Commands set their own receive time-out; the deadline holds until EndLogin.
        FProtocol->SetTimeout(0);
    } catch (const ETDSError&) {
        // An ETDSError has already been through the error handlers here, so the link is freed and
        // the error passed on as it is.
        FProtocol->FreeVio();
        throw;
    } catch (const std::exception& e) {
        FProtocol->FreeVio();
        // The code -1 rules out the information path, so OnClientError itself ends in an
        // exception, and the caller gets that one in place of the one caught.
        OnClientError(-1, e.what());
        throw;
    }
}

// Call it when the statements that belong to the login are done; until then they share the login's
// time limit. It does nothing to a link that is already gone.
void TTDS5Connector::EndLogin() {
    std::scoped_lock lock(FLock);
    FLoginDeadline.reset();
    if (FProtocol->Vio() != nullptr) {
        FProtocol->Vio()->ClearDeadline();
    }
}

void TTDS5Connector::Disconnect() {
    std::scoped_lock lock(FLock);
    FProtocol->FreeVio();
    FSpare.reset();
}

void TTDS5Connector::SetDatabase(std::string_view name) {
    AseOwner().ExecuteSQL(TCustomASESQLGenerator::UseDatabaseSQL(name));
}

std::string TTDS5Connector::GetServerVersion() {
    // Until the protocol knows its version, 0x0500 is assumed. The second byte is the major number
    // and the low four bits the minor one, so 0x0500 reads "5.0".
    const uint32_t word = FProtocol->ProtocolVersionValue() != 0 ? FProtocol->GetProtocolVersion() : 0x0500;
    return std::to_string((word >> 8) & 0xFF) + "." + std::to_string(word & 0x0F);
}

int32_t TTDS5Connector::GetServerMajorVersion() {
    const uint32_t word = FProtocol->ProtocolVersionValue() != 0 ? FProtocol->GetProtocolVersion() : 0x0500;
    return static_cast<int32_t>((word >> 8) & 0xFF);
}

bool TTDS5Connector::GetMultipleConnections() {
    TVariant value;
    // A property that cannot be read counts as false.
    return AseOwner().GetProp(propMultipleConnections, value) && value.AsBoolean();
}

// An ETDSError, or a class derived from it, comes back as a plain ETDSError without its server
// details; any other exception keeps only its message.
std::unique_ptr<Exception> TTDS5Connector::CloneException(const std::exception& error) {
    if (const auto* tds = dynamic_cast<const ETDSError*>(&error)) {
        auto copy = std::make_unique<ETDSError>(0, std::string());
        copy->Assign(*tds);
        return copy;
    }
    return std::make_unique<Exception>(error.what());
}

// The caller becomes the owner. Moving the spare out leaves FSpare null, so a second caller gets a
// new connection, which is given the owner's settings but not opened here.
std::unique_ptr<TASEConnection> TTDS5Connector::TakeSpareConnection() {
    std::scoped_lock lock(FLock);
    if (FSpare != nullptr) {
        return std::move(FSpare);
    }
    auto spare = std::make_unique<TASEConnection>();
    spare->Assign(AseOwner());
    return spare;
}

void TTDS5Connector::ReturnSpareConnection(std::unique_ptr<TASEConnection> connection) {
    std::scoped_lock lock(FLock);
    if (connection == nullptr) {
        return;
    }
    // Kept only if it is valid, still connected and the place is free; otherwise it is destroyed
    // at once.
    if (connection->IsValid() && connection->GetConnected() && FSpare == nullptr) {
        FSpare = std::move(connection);
    } else {
        try {
            connection.reset();
        } catch (...) {
        }
    }
    // This call locks FLock a second time on the same thread, so the mutex must be a recursive
    // one.
    DropSpareIfIdle();
}

// The spare is worth keeping only while the main link is up and busy. A spare returned when the
// main session is already idle is therefore dropped straight away.
void TTDS5Connector::DropSpareIfIdle() {
    std::scoped_lock lock(FLock);
    if (FSpare == nullptr) {
        return;
    }
    if (FProtocol->Vio() == nullptr || !FProtocol->Vio()->GetConnected() || FProtocol->IsIdle()) {
        FSpare.reset();
    }
}

bool TTDS5Connector::HasSpare() const {
    // The answer holds only while the lock does; another thread may take or return the spare right
    // after.
    std::scoped_lock lock(FLock);
    return FSpare != nullptr;
}

void TTDS5Connector::OnClientError(int32_t code, const std::string& message) {
    // Both code and text must match; a time-out with another message goes on as an ordinary error.
    if (code == ETIMEDOUT && message == SQueryTimeoutExpired) {
        throw ETDSQueryTimeout();  // a command's time limit, with its grace, ended the read
    }
    ETDSError error(0, message);
    error.ClientErrorCode = code;
    error.LinkLost = FProtocol->LinkLost();
    // Code 0 on a living link is information: it goes to the handler if there is one, and the
    // caller carries on.
    if (code == 0 && !error.LinkLost) {
        if (AseOwner().OnInfoMessage) {
            AseOwner().OnInfoMessage(error);
        }
        return;
    }
    // The error is thrown unless the handler clears `fail`. Even then control does not return
    // normally: EAbort ends the running operation.
    bool fail = true;
    if (AseOwner().OnError) {
        AseOwner().DoError(error, fail);
        // Tells whoever catches the error that the OnError handler has already seen it.
        error.Reported = true;
    }
    if (fail) {
        throw error;
    }
    throw EAbort();
}

void TTDS5Connector::OnServerErrors(const TTDSServerErrorContextArray& messages) {
    ETDSError error = MakeServerError(messages);
    uint8_t highest = 0;
    for (const TTDSServerErrorContext& message : messages) {
        highest = std::max(highest, message.Severity);
    }
    // The highest severity decides for the whole batch: 10 and 16 make an error, 0 and 10 only
    // information. The error's own Severity is still that of the first message.
    if (highest <= 10) {
        if (AseOwner().OnInfoMessage) {
            AseOwner().OnInfoMessage(error);
        }
        return;
    }
    bool fail = true;
    if (AseOwner().OnError) {
        AseOwner().DoError(error, fail);
        error.Reported = true;
    }
    if (fail) {
        throw error;
    }
    throw EAbort();
}

void TTDS5Connector::OnServerInfo(const TTDSServerErrorContext& message) {
    if (AseOwner().OnInfoMessage) {
        AseOwner().OnInfoMessage(MakeSingleError(message));
    }
}

// For methods that send a statement: anything but exactly one open connection is an exception, so
// the caller can use the result at once.
TASEConnection& TTDS5Transaction::UsedConnection() {
    if (Connections().Count() == 0) {
        throw Exception("There are no connections in the transaction");
    }
    if (Connections().Count() > 1) {
        throw Exception("There are more than one connection in the transaction");
    }
    auto* connection = static_cast<TASEConnection*>(Connections()[0]);
    if (!connection->GetConnected()) {
        throw Exception("One of the connections in the transaction is not active");
    }
    return *connection;
}

// Makes much the same checks as UsedConnection but answers null, so the state queries can say "no
// transaction" instead of failing. The protocol still belongs to the connector.
TTDS5Protocol* TTDS5Transaction::SessionProtocol() {
    if (Connections().Count() != 1) {
        return nullptr;
    }
    auto* connection = static_cast<TASEConnection*>(Connections()[0]);
    if (!connection->GetConnected() || connection->Connector() == nullptr) {
        return nullptr;
    }
    return &connection->Connector()->Protocol();
}

bool TTDS5Transaction::Reports(const TTDS5Protocol& protocol) {
    // A server whose habit is still unknown counts as reporting, so the protocol's flag is
    // believed until StartTransaction settles the matter.
    return protocol.TransactionReporting() != TTransactionReporting::trNotReported;
}

namespace {

// The session's @@trancount, as the server answers it now. In chained mode a select outside a
// transaction begins one, so a plain `select @@trancount` always answers at least 1: the count is
// read before any select runs, and where the select of the answer began a transaction of its own
// (none was open) that transaction, which holds nothing, is committed in the same request.
int64_t ServerTranCount(TASEConnection& connection) {
    // With nothing open the second branch answers 0; in chained mode that select opens a
    // transaction and the commit closes it, while in unchained mode the count stays 0 and the
    // commit is skipped.
    std::unique_ptr<TCRRecordSet> recordSet = connection.OpenSQL(
        "if @@trancount > 0 select @@trancount "
        "else begin select 0 if @@trancount > 0 commit transaction end");
    if (recordSet == nullptr) {
        return 0;
    }
    int64_t count = 0;
    try {
        TRecBuf buffer = recordSet->AllocRecBuf();
        recordSet->SetToBegin();
        recordSet->GetNextRecord(buffer.get());
        if (!recordSet->GetEOF()) {
            TVariant value;
            recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[0], buffer.get(), value);
            count = value.IsEmptyOrNull() ? 0 : value.AsInt64();
        }
    } catch (...) {
        // The record set has to be released on the failing path too, before the error goes on.
        connection.ReleaseInternalRecordSet(recordSet);
        throw;
    }
    connection.ReleaseInternalRecordSet(recordSet);
    return count;
}

}  // namespace

// Sends nothing to the server. Where the server does not report, the answer is only what this
// object last recorded.
bool TTDS5Transaction::GetInTransaction() {
    const TTDS5Protocol* protocol = SessionProtocol();
    if (protocol == nullptr) {
        return false;
    }
    return Reports(*protocol) ? protocol->ServerInTransaction() : FActive;
}

bool TTDS5Transaction::GetInTransactionChecked() {
    TTDS5Protocol* protocol = SessionProtocol();
    if (protocol == nullptr) {
        return false;
    }
    if (Reports(*protocol)) {
        return protocol->ServerInTransaction();
    }
    TASEConnection& connection = UsedConnection();
    const bool open = ServerTranCount(connection) > 0;
    // Counted only on the change from open to closed; FActive is updated right below, so a later
    // call does not count the same end again.
    if (FActive && !open) {
        // Ended behind this transaction; how, the server does not say.
        protocol->CountTransactionEnd(false);
    }
    FActive = open;
    return open;
}

bool TTDS5Transaction::GetInTransactionAtClose() {
    TTDS5Protocol* protocol = SessionProtocol();
    if (protocol == nullptr) {
        return false;
    }
    if (Reports(*protocol)) {
        return protocol->ServerInTransaction();
    }
    // Asks the server only if a transaction was recorded as open, which spares an ordinary close
    // the extra request.
    return FActive && GetInTransactionChecked();
}

// Unlike GetInTransactionChecked it leaves FActive and the count of ends alone, so Commit and
// Rollback decide themselves when to clear the flag.
bool TTDS5Transaction::StillOpen(TASEConnection& connection) {
    TTDS5Protocol* protocol = SessionProtocol();
    if (protocol == nullptr) {
        return false;
    }
    return Reports(*protocol) ? protocol->ServerInTransaction() : ServerTranCount(connection) > 0;
}

void TTDS5Transaction::StartTransaction() {
    TASEConnection& connection = UsedConnection();
    // Sent before BEGIN, so that the new transaction runs under the wanted level, and only if it
    // differs.
    if (FIsolationLevel != connection.IsolationLevel()) {
        connection.SetIsolationLevel(FIsolationLevel);
    }
    connection.ExecuteSQL("BEGIN TRANSACTION");
    // Reached only if BEGIN succeeded; a failed one leaves the flag as it was.
    FActive = true;
    FOption23 = true;
    // A server that reports its transaction says so in the DONE of this very statement; one
    // that has said so before is trusted.
    if (TTDS5Protocol* protocol = SessionProtocol(); protocol != nullptr && !protocol->ServerInTransaction() &&
                                                     protocol->TransactionReporting() == TTransactionReporting::trUnknown) {
        // From now on Reports answers false, and the state comes from FActive or a query of
        // @@trancount.
        protocol->SetTransactionNotReported();
    }
}

void TTDS5Transaction::Commit() {
    TASEConnection& connection = UsedConnection();
    connection.ExecuteSQL("COMMIT");
    // With @@trancount at 3 the COMMIT leaves 2, and the loop sent next ends both remaining
    // levels.
    if (StillOpen(connection)) {
        // The application's own BEGIN TRANSACTION nested it: a COMMIT ends one level.
        connection.ExecuteSQL("while @@trancount > 0 commit transaction");
        if (StillOpen(connection)) {
            throw Exception("The server still holds a transaction after COMMIT");
        }
    }
    // Cleared only when the server holds nothing more; if an exception leaves earlier, the
    // transaction still counts as active.
    FActive = false;
}

void TTDS5Transaction::Rollback() {
    TASEConnection& connection = UsedConnection();
    // A call still running has to be finished first, as ROLLBACK needs the session for itself.
    connection.FinishBeforeRollback();
    connection.ExecuteSQL("ROLLBACK");
    // ROLLBACK without a name ends all nesting levels at once, so no loop is needed as in Commit.
    if (StillOpen(connection)) {
        throw Exception("The server still holds a transaction after ROLLBACK");
    }
    FActive = false;
}

// Drops the recorded state on both sides, here and in the protocol, without sending a statement.
void TTDS5Transaction::Reset() {
    TCRTransaction::Reset();
    if (TTDS5Protocol* protocol = SessionProtocol()) {
        protocol->ForgetTransaction();
    }
}

TTransactionEnds TTDS5Transaction::TransactionEnds() {
    const TTDS5Protocol* protocol = SessionProtocol();
    // Without exactly one connected session the result is a default-constructed value, not an
    // error.
    return protocol != nullptr ? protocol->TransactionEnds() : TTransactionEnds{};
}

void TTDS5Transaction::Savepoint(std::string_view name) {
    UsedConnection().ExecuteSQL("SAVE TRANSACTION " + AseQuoteName(name));
}

// Undoes work back to the savepoint only; the transaction stays open, so FActive is not touched.
void TTDS5Transaction::RollbackToSavepoint(std::string_view name) {
    UsedConnection().ExecuteSQL("ROLLBACK TRANSACTION " + AseQuoteName(name));
}

}  // namespace halvik
