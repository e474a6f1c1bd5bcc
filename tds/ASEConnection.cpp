/*
 * Opens, configures, resets and closes a session with an ASE server over TDS 5, and makes the
 * commands, record sets, loaders and metadata readers that work on it. Connect builds a connector
 * or uses one shared by AssignConnect, logs in, sends the session settings as one batch, then
 * reads character sizes and the user name. Later setting changes go to the server first and are
 * recorded once it has accepted them. AwaitSession lets a call wait while an earlier conversation
 * is still finishing. Properties and the connection string table feed the fields that the next
 * login reads.
 */
#include "tds/ASEConnection.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "base/Assert.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRRecordSet.h"
#include "dataaccess/convert/CRDataTypeMap.h"
#include "dataaccess/storage/SQLInfo.h"
#include "tds/ASEDataTypeMap.h"
#include "tds/ASESQLGenerator.h"
#include "tds/Tds5Classes.h"
#include "tds/Tds5Loader.h"
#include "tds/Tds5MetaData.h"
#include "tds/TdsConversation.h"

namespace halvik {

namespace {

constexpr const char* SNonDirect = "Non-Direct Mode is not supported";
// The text size a session gets: the largest, so that text and image values come whole.
constexpr std::string_view SessionTextSize = "2147483647";

}  // namespace

std::string AseQuoteName(std::string_view name) {
    return QuoteWith(name, '[', ']');
}

// Wraps text in single quotes and doubles each single quote inside it, so that the literal does
// not end early: O'Brien becomes 'O''Brien', and an empty text becomes ''.
std::string AseQuoteString(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

// Both bracket and double-quote forms count as quoted, whatever the session's quoted identifier
// setting is, since this looks at the text alone.
bool TASESQLInfo::IsQuoted(std::string_view value) const {
    return IsWellQuoted(value, '[', ']') || IsWellQuoted(value, '"', '"');
}

// The type map is set up here as well as in the connection's constructor, so map rules can be
// created without a connection having existed first. The setup call must therefore stand being
// repeated.
TASEMapRules::TASEMapRules() { InitAseDataTypeMap(); }

const TConverterManager& TASEMapRules::GetConverterManager() const { return AseConverterManager(); }

TASEConnection::TASEConnection() {
    InitAseDataTypeMap();
    Init();
}

// Nothing may escape a destructor, so logout and pool cleanup each have their own catch, and a
// failure in the first still lets the second run. The connector is destroyed last because the
// pooled objects use its protocol.
TASEConnection::~TASEConnection() {
    try {
        Disconnect();
    } catch (...) {
        // A failed logout leaves nothing to release beyond the connector below.
    }
    try {
        // The pooled command and record set read through the connector's protocol: they go
        // first (taking them out of the pool hands them to us).
        std::unique_ptr<TCRCommand> command = GetInternalCommand();
        std::unique_ptr<TCRRecordSet> recordSet = GetInternalRecordSet();
    } catch (...) {
    }
    FConnector.reset();
}

// The mode check comes before anything is allocated. The new command is tied to this connection by
// plain pointer, so the connection has to outlive it; the record set and loader made below are
// bound in the same way.
std::unique_ptr<TCRCommand> TASEConnection::CreateCommand() {
    RequireDirect();
    auto command = std::make_unique<TTDS5Command>();
    command->SetConnection(this);
    return command;
}

std::unique_ptr<TCRRecordSet> TASEConnection::CreateRecordSet() {
    RequireDirect();
    auto recordSet = std::make_unique<TTDS5RecordSet>();
    recordSet->GetCommand().SetConnection(this);
    return recordSet;
}

std::unique_ptr<TCRMetaData> TASEConnection::CreateMetaData() {
    RequireDirect();
    return std::make_unique<TTDS5MetaData>();
}

std::unique_ptr<TCRLoader> TASEConnection::CreateLoader() {
    RequireDirect();
    auto loader = std::make_unique<TTDS5Loader>();
    loader->SetConnection(this);
    return loader;
}

std::unique_ptr<TCRTransaction> TASEConnection::CreateTransaction() {
    auto transaction = std::make_unique<TTDS5Transaction>();
    transaction->AddConnection(this);
    return transaction;
}

std::unique_ptr<TCRMapRules> TASEConnection::CreateMapRules() { return std::make_unique<TASEMapRules>(); }

std::unique_ptr<TSQLInfo> TASEConnection::CreateSQLInfo() { return std::make_unique<TASESQLInfo>(); }

void TASEConnection::RequireDirect() const {
    if (!FDirect) {
        throw Exception(SNonDirect);
    }
}

// Builds the connector without opening a link; Connect does that afterwards. The HTTP, proxy, SSL
// and SSH options are handed over by address before the link is opened, so they must be set on the
// connection by then.
void TASEConnection::CreateConnector() {
    HALVIK_ASSERT(FDirect, "ASEConnection: direct mode required");
    FConnector = std::make_unique<TTDS5Connector>(this);
    FConnector->SetIOOptions(&HttpOptions(), &ProxyOptions(), &SSLOptions(), &SSHOptions());
}

// Builds the login batch, one statement per line ended by a carriage return. With database "sales"
// and read committed it holds the USE statement, the text size and the quoted identifier switch;
// with no database the USE is left out.
std::string TASEConnection::SessionSetupText() const {
    std::string text;
    if (!FDatabase.empty()) {
        text += TCustomASESQLGenerator::UseDatabaseSQL(FDatabase) + "\r";
    }
    text += TCustomASESQLGenerator::TextSizeSQL(SessionTextSize) + "\r";
    text += TCustomASESQLGenerator::QuotedIdentifierSQL(FQuotedIdentifier) + "\r";
    // Read committed is the level an ASE session starts with, so a fresh login needs no statement
    // for it. ResetSession cannot rely on that and sends the level regardless.
    if (IsolationLevel() != TCRIsolationLevel::ilReadCommitted) {
        text += TCustomASESQLGenerator::IsolationLevelSQL(IsolationLevel()) + "\r";
    }
    return text;
}

// Brings a used session back to a known state in one batch: open transaction rolled back, chained
// mode off, row limit lifted, then the settings of a fresh login. An empty database name leaves
// the session in whatever database it is in and keeps FDatabase.
void TASEConnection::ResetSession(const std::string& database, TCRIsolationLevel level) {
    // The rollback comes first: the server refuses SET CHAINED and USE inside a transaction.
    // ROLLBACK ends every level of a nested one.
    std::string text = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION\rSET CHAINED OFF\rSET ROWCOUNT 0\r";
    text += TCustomASESQLGenerator::TextSizeSQL(SessionTextSize) + "\r";
    text += TCustomASESQLGenerator::QuotedIdentifierSQL(FQuotedIdentifier) + "\r";
    // Sent whatever the level recorded: the session's SQL may have set another.
    text += TCustomASESQLGenerator::IsolationLevelSQL(level) + "\r";
    if (!database.empty()) {
        text += TCustomASESQLGenerator::UseDatabaseSQL(database) + "\r";
    }
    // If the batch throws, the lines below do not run, so the recorded level and database stay as
    // they were.
    ExecuteSQL(text);
    // The base method only has to record the level. The override in this class would send the
    // isolation statement a second time.
    TCRConnection::SetIsolationLevel(level);
    if (!database.empty()) {
        FDatabase = database;
    }
}

// Does nothing when already connected. On any failure other than EFailOver the connection is
// marked closed again, a connector of its own is disconnected, and the original exception goes on
// to the caller.
void TASEConnection::Connect(std::string_view connectString) {
    if (FConnected) {
        return;
    }
    if (!FDirect) {
        TCRConnection::Connect(connectString);
        throw Exception(SNonDirect);
    }
    try {
        // A shared connector belongs to another connection and is used as it stands. Otherwise the
        // old connector is destroyed before its successor is built, so the two never exist side by
        // side.
        if (FSharedConnector == nullptr) {
            FConnector.reset();
            CreateConnector();
        }
        Connector()->Connect();
        TCRConnection::Connect(connectString);
        // Must be set before the queries below: ReadCharSizes throws while this flag is false. The
        // catch-all branch clears it again if one of them fails.
        FConnected = true;
        ExecuteSQL(SessionSetupText());
        ReadCharSizes();
        ReadUserName();
        // Reached after the setup batch and both queries, so these still count as part of the
        // login. The failover branch calls it too, so that the login phase is closed on that path
        // as well.
        Connector()->EndLogin();
    } catch (const EFailOver&) {
        // EFailOver is not passed on: the call returns normally, and this branch leaves FConnected
        // alone.
        if (Connector() != nullptr) {
            Connector()->EndLogin();
        }
        return;
    } catch (...) {
        FConnected = false;
        if (Connector() != nullptr && FSharedConnector == nullptr) {
            // An error while closing is swallowed here, so that the rethrow below delivers the one
            // that made the connect fail. A shared connector is left open, since its owner may
            // still be using it.
            try {
                Connector()->Disconnect();
            } catch (...) {
            }
        }
        throw;
    }
}

// Asks the server how many bytes a unichar and an nchar character take. Each answer is checked on
// its own: with 2 and 3 both are taken, with 2 and 0 the second stays at its default of 1.
void TASEConnection::ReadCharSizes() {
    if (!FConnected) {
        throw Exception("Operation is not allowed when the connection is closed");
    }
    // Defaults are restored before the query, so a reconnect to another server does not keep the
    // sizes of the previous one, even when no record set comes back.
    FUniCharSize = 2;
    FNCharSize = 1;
    std::unique_ptr<TCRRecordSet> recordSet = OpenSQL("SELECT @@unicharsize, @@ncharsize");
    if (recordSet == nullptr) {
        return;
    }
    try {
        TRecBuf buffer = recordSet->AllocRecBuf();
        recordSet->SetToBegin();
        recordSet->GetNextRecord(buffer.get());
        TVariant uni;
        TVariant nchar;
        recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[0], buffer.get(), uni);
        recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[1], buffer.get(), nchar);
        // A missing or nonsensical answer keeps the defaults: a size below 1 would later
        // divide column lengths by zero.
        if (!uni.IsEmptyOrNull() && uni.AsInt64() >= 1 && uni.AsInt64() <= 4) {
            FUniCharSize = uni.AsInt32();
        }
        if (!nchar.IsEmptyOrNull() && nchar.AsInt64() >= 1 && nchar.AsInt64() <= 4) {
            FNCharSize = nchar.AsInt32();
        }
    } catch (...) {
        // The record set is given back on the error path as well as on the normal one; it is the
        // connection's internal one, reused by later queries.
        ReleaseInternalRecordSet(recordSet);
        throw;
    }
    ReleaseInternalRecordSet(recordSet);
}

// Caches the name the server reports for the session. It is cleared first, so after a reconnect a
// missing or null answer gives an empty name and not the previous user's.
void TASEConnection::ReadUserName() {
    FCachedUser.clear();
    std::unique_ptr<TCRRecordSet> recordSet = OpenSQL("select USER");
    if (recordSet == nullptr) {
        return;
    }
    try {
        TRecBuf buffer = recordSet->AllocRecBuf();
        recordSet->SetToBegin();
        recordSet->GetNextRecord(buffer.get());
        TVariant user;
        recordSet->GetFieldAsVariant(*recordSet->FieldDescs()[0], buffer.get(), user);
        if (!user.IsEmptyOrNull()) {
            FCachedUser = user.AsString();
        }
    } catch (...) {
        ReleaseInternalRecordSet(recordSet);
        throw;
    }
    ReleaseInternalRecordSet(recordSet);
}

// Calling it again is harmless, as a closed connection returns at once. With a shared connector
// only this object's flag changes and the link stays up for its owner.
void TASEConnection::Disconnect() {
    if (!FConnected) {
        return;
    }
    try {
        if (FSharedConnector == nullptr && FDirect && FConnector != nullptr) {
            FConnector->Disconnect();
        }
    } catch (...) {
        // The connection counts as closed even when the logout fails, so a later Connect starts
        // afresh instead of returning early.
        FConnected = false;
        throw;
    }
    FConnected = false;
}

// A failure reaches the caller as an exception; CheckIsValid is the variant that turns it into
// false.
void TASEConnection::Ping() { ExecuteSQL("SELECT 1"); }

// Prepares a command the connection uses for its own SQL. Commands that are not TDS 5 get the base
// setup alone.
void TASEConnection::InitCommand(TCRCommand& command) {
    TCRConnection::InitCommand(command);
    if (auto* tds = dynamic_cast<TTDS5Command*>(&command); tds != nullptr) {
        tds->ConnectionCall = true;
        // Short answers: read whole on the calling thread, never handed to the packet reader.
        tds->SetReadInCallerThread(true);
    }
}

void TASEConnection::InitRecordSet(TCRRecordSet& recordSet) {
    TCRConnection::InitRecordSet(recordSet);
    if (auto* tds = dynamic_cast<TTDS5Command*>(&recordSet.GetCommand()); tds != nullptr) {
        tds->ConnectionCall = true;
        tds->SetReadInCallerThread(true);
    }
}

bool TASEConnection::Finishing() const noexcept {
    const TTDS5Connector* connector = Connector();
    // The const_cast is there because Protocol() is not a const method; the state is only queried.
    // A closed connection reports false.
    return FConnected && connector != nullptr &&
           const_cast<TTDS5Connector*>(connector)->Protocol().Finishing();
}

// Waits for a conversation that is still finishing before a rollback is sent. Setting Rollback
// keeps the wait bounded even when the request timeout is 0.
void TASEConnection::FinishBeforeRollback() {
    AwaitSession({.TimeoutSeconds = RequestTimeout(), .Rollback = true});
}

// Makes the session ready for the next request. It returns true when the session is free or there
// is none, and false in one case: the conversation is still finishing and NeverWait is set. A
// timeout or a stop request is reported by exception, not by the result.
bool TASEConnection::AwaitSession(const TSessionWait& wait) {
    TTDS5Connector* connector = Connector();
    if (!FConnected || connector == nullptr) {
        return true;
    }
    TTDS5Protocol& protocol = connector->Protocol();
    if (protocol.Finishing()) [[unlikely]] {
        if (wait.NeverWait) {
            return false;
        }
        // Left empty, this means no deadline. A timeout of 30 gives now plus 30 seconds; 0 with
        // Rollback gives RollbackFinishMs; 0 without Rollback waits until the conversation
        // finishes or the call is stopped.
        std::optional<std::chrono::steady_clock::time_point> until;
        if (wait.TimeoutSeconds > 0) {
            until = std::chrono::steady_clock::now() + std::chrono::seconds(wait.TimeoutSeconds);
        } else if (wait.Rollback) {
            // The call must return (pyodbc's close() rolls back first), and ending the link is a
            // rollback too: the server rolls back what a dropped link held.
            until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(TTDSProtocol::RollbackFinishMs);
        }
        PassConversationWait();
        switch (protocol.Conversation().WaitUntilFinished(until, wait.Stop)) {
            case TTDSConversation::TWait::twFinished:
                break;
            case TTDSConversation::TWait::twTimedOut:
                // Applies just to the rollback that had no timeout of its own. A rollback with a
                // timeout of 30 that runs out keeps the link and throws ETDSQueryTimeout, so the
                // caller can try again.
                if (wait.Rollback && wait.TimeoutSeconds <= 0) {
                    protocol.EndLink(SRollbackEndedLink);
                    protocol.ReportIfLinkLost(this);
                }
                throw ETDSQueryTimeout();
            case TTDSConversation::TWait::twStopped:
                throw ETDSOperationCancelled();
        }
    }
    // Comes after the wait, because the pending answer can be read only once the earlier
    // conversation no longer holds the session.
    if (wait.ReadPending) {
        ReadPendingAnswer();
    }
    return true;
}

// Wakes calls blocked in AwaitSession's wait, so that they look at their stop condition again. It
// does nothing on a closed connection.
void TASEConnection::WakeWaitingCalls() noexcept {
    if (TTDS5Connector* connector = Connector(); FConnected && connector != nullptr) {
        connector->Protocol().Conversation().Wake();
    }
}

// Copies settings, not the session: the fields are written directly instead of through the
// setters, which would send SQL if this connection were open. A source of another connection class
// contributes just what the base copies.
void TASEConnection::Assign(const TCRConnection& source) {
    TCRConnection::Assign(source);
    const auto* ase = dynamic_cast<const TASEConnection*>(&source);
    if (ase == nullptr) {
        return;
    }
    FDatabase = ase->FDatabase;
    FPort = ase->FPort;
    FAnsiNull = ase->FAnsiNull;
    FAppName = ase->FAppName;
    FOption2003 = ase->FOption2003;
    FOption2004 = ase->FOption2004;
    FOption2005 = ase->FOption2005;
    FClientHostName = ase->FClientHostName;
    FText2007 = ase->FText2007;
    FQuotedIdentifier = ase->FQuotedIdentifier;
    // A second connection to the same server needs these too: without the IP version an
    // IPv6-only server refuses it, without Use Unicode its text columns come back 8-bit.
    FConnectTimeout = ase->FConnectTimeout;
    FIPVersion = ase->FIPVersion;
    FUseUnicode = ase->FUseUnicode;
    FAllowFixedTypes = ase->FAllowFixedTypes;
    // Recorded through the base method for the same reason, so no statement is sent from here.
    TCRConnection::SetIsolationLevel(ase->IsolationLevel());
    PasswordEncryptor = ase->PasswordEncryptor;
    OnInfoMessage = ase->OnInfoMessage;
    // Throws if the source is not in direct mode; the fields above have been copied by then.
    SetDirect(ase->FDirect);
}

// Makes this connection work over the link of source, or with null stops sharing. The source must
// be an ASE connection. It keeps ownership of the connector, so it must neither be destroyed nor
// build a new connector while this one still uses it.
void TASEConnection::AssignConnect(TCRConnection* source) {
    if (source == this) {
        return;
    }
    // The own link is closed while FSharedConnector still has its old value: Disconnect looks at
    // that field to decide whether the link is its own to close.
    Disconnect();
    if (source == nullptr) {
        FSharedConnector = nullptr;
        return;
    }
    Assign(*source);
    auto* ase = static_cast<TASEConnection*>(source);
    // The internal transactions are joined too, because both connections now speak in one server
    // session and so share its transaction state.
    GetInternalTransaction()->AssignConnect(source->GetInternalTransaction());
    FSharedConnector = ase->Connector();
    // Takes over the source's state. If it is connected, a later Connect here returns at once and
    // no second login is sent over the link.
    FConnected = source->GetConnected();
    FOwnsConnection = false;
}

// While connected the server is told first; if it refuses, the exception leaves the recorded level
// unchanged. While closed the level is just stored and goes out with the next login batch.
void TASEConnection::SetIsolationLevel(TCRIsolationLevel value) {
    if (FConnected) {
        ExecuteSQL(TCustomASESQLGenerator::IsolationLevelSQL(value));
    }
    TCRConnection::SetIsolationLevel(value);
}

// Lets the command whose answer is still on the wire read the rest into its owner, so that the
// link is free for another request.
void TASEConnection::ReadPendingAnswer() {
    TTDS5Connector* connector = Connector();
    if (!FConnected || connector == nullptr || connector->Protocol().IsIdle()) {
        return;
    }
    TTDS5Protocol& protocol = connector->Protocol();
    std::scoped_lock lock(protocol.Lock());
    // Idle is tested again under the lock: between the first test and getting the lock, another
    // thread may have read the answer to its end.
    if (TTDS5Command* pending = PendingCommand.load(); pending != nullptr && !protocol.IsIdle()) {
        pending->ReadPendingIntoOwner();
    }
}

// Tests the link with a batch that holds nothing but a comment, so the server has to answer but
// changes nothing and returns no rows. A failure sets FIsValid to false and leaves FConnected as
// it is.
bool TASEConnection::CheckIsValid() {
    RequireDirect();
    FIsValid = FConnected;
    if (FIsValid) {
        try {
            ExecuteSQL("/* Check connection */");
        } catch (...) {
            FIsValid = false;
        }
    }
    return FIsValid;
}

std::string TASEConnection::GetServerVersion() {
    RequireDirect();
    return Connector() != nullptr ? Connector()->ServerVersionText() : std::string();
}

std::string TASEConnection::GetServerVersionFull() { return "Adaptive Server Enterprise " + GetServerVersion(); }

// The database as the protocol knows it, which can differ from FDatabase after a USE in statement
// text. Empty without a connector.
std::string TASEConnection::SessionDatabase() const {
    return Connector() != nullptr ? Connector()->Protocol().Database() : std::string();
}

// While connected the switch is made on the server first, and the name is kept if that does not
// throw. While closed the name is only stored, and SessionSetupText turns it into a USE at the
// next login.
void TASEConnection::ChangeDatabase(const std::string& name) {
    if (FConnected && FDirect && Connector() != nullptr) {
        Connector()->SetDatabase(name);
    }
    FDatabase = name;
}

// Keeps a session switch; while connected the change is sent first.
void TASEConnection::SetSessionSwitch(bool& field, bool value, std::string (*statement)(bool)) {
    // An unchanged value costs no round trip. If the statement below throws, the field keeps its
    // old value and still describes the session.
    if (value == field) {
        return;
    }
    if (FConnected) {
        ExecuteSQL(statement(value));
    }
    field = value;
}

void TASEConnection::SetAnsiNull(bool value) { SetSessionSwitch(FAnsiNull, value, &TCustomASESQLGenerator::AnsiNullSQL); }

void TASEConnection::SetQuotedIdentifier(bool value) { SetSessionSwitch(FQuotedIdentifier, value, &TCustomASESQLGenerator::QuotedIdentifierSQL); }

// Direct mode is the one mode supported, so false is refused at once instead of at the next
// connect.
void TASEConnection::SetDirect(bool value) {
    if (!value) {
        throw Exception(SNonDirect);
    }
    FDirect = true;
}

// Stores a property by its id and returns true when it was taken. Ids not listed go to the base
// class. Some cases call setters that send SQL on an open connection, so this can throw server
// errors; the port, timeout and names just change fields for a later login.
bool TASEConnection::SetProp(int32_t id, const TVariant& value) {
    switch (id) {
        case propConnectionTimeout:
            FConnectTimeout = value.AsInt32();
            return true;
        case propDatabase:
            // Sent even when equal to the stored name: a USE in statement text may have moved
            // the session without the connection knowing.
            ChangeDatabase(value.AsString());
            return true;
        case propPort:
            FPort = value.AsInt32();
            return true;
        case propConnOption26:
            return true;  // reads as a constant
        case propMultipleConnections:
            FMultipleConnections = value.AsBoolean();
            return true;
        case propIPVersion: {
            const int64_t v = value.AsInt64();
            // Checked on the 64-bit value before the cast, so that 258 is refused and cannot be
            // narrowed to a valid 2.
            if (v < 0 || v > 2) {
                throw Exception("Invalid IP version " + std::to_string(v));
            }
            FIPVersion = static_cast<TIPVersion>(v);
            return true;
        }
        case propUseUnicode:
            FUseUnicode = value.AsBoolean();
            return true;
        case propAnsiNull:
            SetAnsiNull(value.AsBoolean());
            return true;
        case propApplicationName:
            FAppName = value.AsString();
            return true;
        case propAseOption2003:
            // The cast keeps the low eight bits, so 255 is stored as it is. The next two options
            // are treated alike.
            FOption2003 = static_cast<uint8_t>(value.AsInt64());
            return true;
        case propAseOption2004:
            FOption2004 = static_cast<uint8_t>(value.AsInt64());
            return true;
        case propAseOption2005:
            FOption2005 = static_cast<uint8_t>(value.AsInt64());
            return true;
        case propClientHostName:
            FClientHostName = value.AsString();
            return true;
        case propAseText2007:
            FText2007 = value.AsString();
            return true;
        case propDirect:
            SetDirect(value.AsBoolean());
            return true;
        case propQuotedIdentifier:
            SetQuotedIdentifier(value.AsBoolean());
            return true;
        case propAseOption2011:
            FOption2011 = value.AsInt32();
            return true;
        case propAllowFixedTypes:
            FAllowFixedTypes = value.AsBoolean();
            return true;
        default:
            return TCRConnection::SetProp(id, value);
    }
}

// Reads the stored fields and sends nothing, so the database returned here is the recorded name;
// SessionDatabase gives the one the protocol reports.
bool TASEConnection::GetProp(int32_t id, TVariant& value) {
    switch (id) {
        case propConnectionTimeout:
            value = FConnectTimeout;
            return true;
        case propDatabase:
            value = FDatabase;
            return true;
        case propPort:
            value = FPort;
            return true;
        case propConnOption26:
            value = int16_t{1960};
            return true;
        case propMultipleConnections:
            value = FMultipleConnections;
            return true;
        case propIPVersion:
            // Returned as a plain number from 0 to 2, the form SetProp accepts.
            value = static_cast<uint8_t>(FIPVersion);
            return true;
        case propUseUnicode:
            value = FUseUnicode;
            return true;
        case propAnsiNull:
            value = FAnsiNull;
            return true;
        case propApplicationName:
            value = FAppName;
            return true;
        case propAseOption2003:
            // Widened to 64 bits, matching the AsInt64 with which SetProp reads the value.
            value = int64_t{FOption2003};
            return true;
        case propAseOption2004:
            value = int64_t{FOption2004};
            return true;
        case propAseOption2005:
            value = int64_t{FOption2005};
            return true;
        case propClientHostName:
            value = FClientHostName;
            return true;
        case propAseText2007:
            value = FText2007;
            return true;
        case propDirect:
            value = FDirect;
            return true;
        case propQuotedIdentifier:
            value = FQuotedIdentifier;
            return true;
        case propAseOption2011:
            value = FOption2011;
            return true;
        case propAllowFixedTypes:
            value = FAllowFixedTypes;
            return true;
        default:
            return TCRConnection::GetProp(id, value);
    }
}

// Registers each connection string keyword with its other spellings, property id, value type and
// default. For example "UID=app" sets propUsername, just as "User ID=app" does. A new keyword also
// needs its id handled by SetProp and GetProp, here or in the base class.
TASEConnectionStringBuilder::TASEConnectionStringBuilder(TGetProp getProp, TSetProp setProp)
    : TCRConnectionStringBuilder(std::move(getProp), std::move(setProp)) {
    using P = TConnectionStringParamPriority;
    const P n = P::ppNormal;
    const TVariant empty{std::string()};
    AddParam(n, "Data Source", {"Host", "Server"}, propServer, cstString, empty);
    // 5000 is the customary ASE port.
    AddParam(n, "Port", {}, propPort, cstInteger, int32_t{5000});
    AddParam(n, "Database", {}, propDatabase, cstString, empty);
    // The position of a name in the list is its value: ivIPv4 is 0, ivIPv6 is 1 and ivIPBoth is 2.
    // The order must agree with the range SetProp checks and with TIPVersion.
    AddParam(n, "IP Version", {"IPVersion"}, propIPVersion, cstEnum, int32_t{0}, {"ivIPv4", "ivIPv6", "ivIPBoth"},
             "iv");
    AddParam(n, "MultipleConnections", {"Multiple Connections"}, propMultipleConnections, cstBoolean, false);
    AddParam(n, "QuotedIdentifier", {}, propQuotedIdentifier, cstBoolean, false);
    AddParam(n, "User ID", {"UserID", "UID", "User", "User Name", "UserName"}, propUsername, cstString, empty);
    AddParam(n, "Password", {"PWD"}, propPassword, cstString, empty);
    AddParam(n, "Connection Timeout", {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"},
             propConnectionTimeout, cstInteger, int32_t{15});
    AddParam(n, "Use Unicode", {"UseUnicode"}, propUseUnicode, cstBoolean, false);
    AddParam(n, "Use SSL", {"UseSSL"}, propUseSSL, cstBoolean, false);
    AddParam(n, "SSL CA Cert", {"SSL CACert"}, propSSLCACert, cstString, empty);
    AddParam(n, "SSL Cert", {}, propSSLCert, cstString, empty);
    AddParam(n, "SSL Key", {}, propSSLKey, cstString, empty);
    // Certificates are checked unless the user turns the checks off.
    AddParam(n, "SSL Ignore Server Certificate Validity", {"SSLIgnoreServerCertificateValidity"},
             propSSLIgnoreServerCertificateValidity, cstBoolean, false);
    AddParam(n, "SSL Ignore Server Certificate Constraints", {"SSLIgnoreServerCertificateConstraints"},
             propSSLIgnoreServerCertificateConstraints, cstBoolean, false);
    AddParam(n, "SSL Trust Server Certificate", {"SSLTrustServerCertificate"}, propSSLTrustServerCertificate,
             cstBoolean, false);
    AddParam(n, "Ignore Server Certificate Insecurity", {"SSLIgnoreServerCertificateInsecurity"},
             propSSLIgnoreServerCertificateInsecurity, cstBoolean, false);
    AddParam(n, "Use Http", {"UseHttp"}, propUseHttp, cstBoolean, false);
    AddParam(n, "Http Url", {}, propHttpUrl, cstString, empty);
    AddParam(n, "Http User Name", {"Http Username"}, propHttpUsername, cstString, empty);
    AddParam(n, "Http Password", {}, propHttpPassword, cstString, empty);
    AddParam(n, "Http Trust Server Certificate", {"HttpTrustServerCertificate"}, propHttpTrustServerCertificate,
             cstBoolean, false);
    AddParam(n, "Proxy Host Name", {"Proxy Hostname"}, propProxyHostname, cstString, empty);
    AddParam(n, "Proxy Port", {}, propProxyPort, cstInteger, int32_t{0});
    AddParam(n, "Proxy User Name", {"Proxy Username"}, propProxyUsername, cstString, empty);
    AddParam(n, "Proxy Password", {}, propProxyPassword, cstString, empty);
    AddParam(n, "Use SSH", {"UseSSH"}, propUseSSH, cstBoolean, false);
    AddParam(n, "SSH Host name", {"SSH Hostname"}, propSSHHostname, cstString, empty);
    // 22 is the standard SSH port.
    AddParam(n, "SSH Port", {}, propSSHPort, cstInteger, int32_t{22});
    AddParam(n, "SSH User Name", {"SSH Username"}, propSSHUsername, cstString, empty);
    AddParam(n, "SSH Password", {}, propSSHPassword, cstString, empty);
    AddParam(n, "SSH Client Key", {"SSH ClientKey"}, propSSHClientKey, cstString, empty);
    AddParam(n, "SSH Client Key Password", {"SSH ClientKeyPassword"}, propSSHClientKeyPassword, cstString, empty);
    AddParam(n, "SSH Server Key", {"SSH ServerKey"}, propSSHServerKey, cstString, empty);
    AddParam(n, "SSH Storage Path", {"SSH StoragePath", "SSHStoragePath"}, propSSHStoragePath, cstString, empty);
}

}  // namespace halvik
