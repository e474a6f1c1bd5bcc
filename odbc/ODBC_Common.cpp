#include "odbc/ODBC_Common.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/Exceptions.h"
#include "crypto/SecureMemory.h"
#include "dataaccess/access/CRCommand.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/convert/CRMapRules.h"
#include "odbc/ODBC_ConnectionString.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_MetaData.h"
#include "odbc/ODBC_Statement.h"
#include "odbc/ODBC_StringArgs.h"
#include "odbc/ODBC_TypeInfo.h"

namespace halvik {

namespace {

// Environment attributes outside the ODBC headers' names.
constexpr SQLINTEGER EnvAttrDriverUnicodeType = 1065;

// An integer attribute value travels in the pointer argument itself.
int32_t IntegerValue(SQLPOINTER value) noexcept {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
}

// Connection strings and passwords hold secrets: their bytes are wiped before the memory
// goes back to the heap.
void Wipe(std::string& text) noexcept {
    SecureWipe(text.data(), text.size());
    text.clear();
}

void WriteInteger(SQLPOINTER target, int32_t value) noexcept {
    if (target != nullptr) {
        std::memcpy(target, &value, sizeof(value));
    }
}

}  // namespace

// ---- TODBCEnvironment ----

TODBCEnvironment::TODBCEnvironment()
    : TODBCObject(THandleKind::hkEnvironment, nullptr), FDSN(std::make_unique<TODBCDSN>()) {}

TODBCEnvironment::~TODBCEnvironment() = default;

std::shared_ptr<TODBCConnection> TODBCEnvironment::CreateConnection() {
    std::shared_ptr<TODBCConnection> connection = MakeConnection();
    THandleRegistry::Register(connection);
    return connection;
}

void TODBCEnvironment::SetAttribute(SQLINTEGER attribute, SQLPOINTER value) {
    switch (attribute) {
        case SQL_ATTR_ODBC_VERSION: {
            const int32_t version = IntegerValue(value);
            // Checked before it is stored: a refused version leaves the previous one.
            if (version != SQL_OV_ODBC2 && version != SQL_OV_ODBC3 && version != SQL_OV_ODBC3_80) {
                PostError(TSQLState::ssHY024);
                return;
            }
            FOdbcVersion.store(version, std::memory_order_relaxed);
            return;
        }
        case SQL_ATTR_CP_MATCH:
        case SQL_ATTR_OUTPUT_NTS:
            return;
        default:
            PostError(TSQLState::ssHYC00);
            return;
    }
}

void TODBCEnvironment::GetAttribute(SQLINTEGER attribute, SQLPOINTER value) {
    switch (attribute) {
        case SQL_ATTR_ODBC_VERSION:
            WriteInteger(value, GetOdbcVersion());
            return;
        case SQL_ATTR_CP_MATCH:
            WriteInteger(value, SQL_CP_STRICT_MATCH);
            return;
        case EnvAttrDriverUnicodeType:
            WriteInteger(value, 1);
            return;
        case SQL_ATTR_OUTPUT_NTS:
            WriteInteger(value, SQL_TRUE);
            return;
        default:
            PostError(TSQLState::ssHYC00);
            return;
    }
}

// ---- TODBCConnection ----

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A whole decimal number within int32; empty for anything else.
std::optional<int32_t> ReadInteger(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    value = negative ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::string InvalidValueMessage(std::string_view key, std::string_view value) {
    return "Invalid value \"" + std::string(value) + "\" for the key \"" + std::string(key) +
           "\" in the connection string";
}

// Numeric attribute and info answers are written with exactly the width their table gives,
// so that nothing beyond it in the application's variable changes.
template <class T>
void WriteNumber(SQLPOINTER target, T value) noexcept {
    if (target != nullptr) {
        std::memcpy(target, &value, sizeof(value));
    }
}

bool IsValidIsolationLevel(int32_t level) noexcept {
    return level == SQL_TXN_READ_UNCOMMITTED || level == SQL_TXN_READ_COMMITTED ||
           level == SQL_TXN_REPEATABLE_READ || level == SQL_TXN_SERIALIZABLE;
}

// The driver's number and date-time formats: the platform's settings with ISO dates, "." as
// the decimal separator and upper-case names. Made once, read by every connect.
const TFormatSettings& DriverFormatSettings() {
    static const TFormatSettings settings = [] {
        const auto upper = [](std::string text) {
            for (char& c : text) {
                if (c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 32);
                }
            }
            return text;
        };
        TFormatSettings made = DefaultFormatSettings();
        made.DecimalSeparator = '.';
        made.ThousandSeparator = ' ';
        made.DateSeparator = '-';
        made.TimeSeparator = ':';
        made.ShortDateFormat = "yyyy-mm-dd";
        made.LongDateFormat = "yyyy-mmm-dd";
        // Minutes are "nn" in the format language of the run-time value layer.
        made.ShortTimeFormat = "hh:nn";
        made.LongTimeFormat = "hh:nn:ss";
        made.TimeAMString = upper(made.TimeAMString);
        made.TimePMString = upper(made.TimePMString);
        for (std::string& name : made.ShortMonthNames) {
            name = upper(name);
        }
        for (std::string& name : made.ShortDayNames) {
            name = upper(name);
        }
        return made;
    }();
    return settings;
}

// The client program's name, set by some driver managers; accepted and not used.
constexpr SQLINTEGER ConnAttrClientName = 30002;
constexpr SQLINTEGER ConnAttrAccepted1204 = 1204;
// The foreign-key switch of the catalog functions: off, SQLForeignKeys answers no rows.
constexpr SQLINTEGER ConnAttrForeignKeys = 10011;

}  // namespace

// The ODBC keys of a connection string, checked and converted before any of them is applied.
struct TODBCConnection::TAppliedSettings {
    TConnectType ConnectType = TConnectType::ctDriver;
    bool AllowNullStringsInMetadata = true;
    bool EmptyStringsAsNullInMetadata = false;
    bool RegionalNumberSettings = false;
    bool RegionalDateTimeSettings = false;
    int32_t StringTypes = 0;
    int32_t OdbcBehavior = 0;
    std::optional<int32_t> LoginTimeout;
    std::string ConfigLibrary;
};

TODBCConnection::TODBCConnection(std::shared_ptr<TODBCEnvironment> owner)
    : TODBCObject(THandleKind::hkConnection, std::move(owner)) {}

TODBCConnection::~TODBCConnection() {
    // Runs when the last reference drops, wherever that is: nothing may escape.
    try {
        if (FLink) {
            FLink->Close();
        }
    } catch (...) {
    }
    Wipe(FAppliedText);
    Wipe(FPassword);
}

int32_t TODBCConnection::GetOdbcBehavior() const noexcept {
    const int32_t behavior = FOdbcBehavior.load(std::memory_order_relaxed);
    return behavior != 0 ? behavior : Environment().GetOdbcVersion();
}

void TODBCConnection::SetOdbcBehavior(int32_t value) {
    if (value != 0 && value != SQL_OV_ODBC2 && value != SQL_OV_ODBC3) {
        throw Exception("Invalid ODBC version");
    }
    FOdbcBehavior.store(value, std::memory_order_relaxed);
}

std::span<const TSettingKey> TODBCConnection::GetSettingKeys() const {
    return ODBCSettingKeys();
}

std::string TODBCConnection::GetConnectionString() const {
    return FBuilder ? FBuilder->Build() : std::string();
}

const std::string* TODBCConnection::FindSetting(std::string_view canonicalName) const noexcept {
    return FBuilder ? FBuilder->Find(canonicalName) : nullptr;
}

void TODBCConnection::SetConnectionString(const std::string& text) {
    if (FBuilder && text == FAppliedText) {
        return;
    }
    auto builder = std::make_unique<TODBCConnectionStringBuilder>(GetSettingKeys());
    builder->Parse(text);

    // Every ODBC key is converted and checked before anything changes.
    TAppliedSettings applied;
    applied.EmptyStringsAsNullInMetadata = DefaultEmptyStringsAsNull();
    const std::pair<const char*, TConnectType> connectTypes[] = {
        {"DRIVER", TConnectType::ctDriver},
        {"DSN", TConnectType::ctDSN},
        {"FILEDSN", TConnectType::ctFileDSN},
        {"SAVEFILE", TConnectType::ctSaveFile},
    };
    for (const auto& [key, type] : connectTypes) {
        if (builder->Find(key) != nullptr) {
            applied.ConnectType = type;
        }
    }
    applied.AllowNullStringsInMetadata =
        ReadSettingBoolean(builder->Find("AllowNullStringsInMetadata"), true);
    applied.EmptyStringsAsNullInMetadata = ReadSettingBoolean(builder->Find("EmptyStringsAsNullInMetadata"),
                                                              applied.EmptyStringsAsNullInMetadata);
    applied.RegionalNumberSettings = ReadSettingBoolean(builder->Find("RegionalNumberSettings"), false);
    applied.RegionalDateTimeSettings = ReadSettingBoolean(builder->Find("RegionalDateTimeSettings"), false);
    if (const std::string* mode = builder->Find("String Types")) {
        constexpr std::string_view Modes[] = {"Default", "Ansi", "Unicode"};
        const auto* found = std::find_if(std::begin(Modes), std::end(Modes),
                                         [&](std::string_view name) { return EqualsNoCase(name, *mode); });
        if (found == std::end(Modes)) {
            throw Exception(InvalidValueMessage("String Types", *mode));
        }
        applied.StringTypes = static_cast<int32_t>(found - std::begin(Modes));
    }
    if (const std::string* behavior = builder->Find("ODBC Behavior")) {
        const std::optional<int32_t> value = ReadInteger(*behavior);
        if (!value || (*value != 0 && *value != SQL_OV_ODBC2 && *value != SQL_OV_ODBC3)) {
            throw Exception("Invalid ODBC version");
        }
        applied.OdbcBehavior = *value;
    }
    if (const std::string* timeout = builder->Find("Connection Timeout")) {
        const std::optional<int32_t> value = ReadInteger(*timeout);
        if (!value || *value < 0) {
            throw Exception(InvalidValueMessage("Connection Timeout", *timeout));
        }
        applied.LoginTimeout = value;
    }
    if (const std::string* library = builder->Find("ConfigLibrary")) {
        applied.ConfigLibrary = *library;
    }

    // A different connection string is a different connection.
    if (IsConnected()) {
        CloseConnection();
    }
    FConnectType = applied.ConnectType;
    FAllowNullStringsInMetadata = applied.AllowNullStringsInMetadata;
    FEmptyStringsAsNullInMetadata = applied.EmptyStringsAsNullInMetadata;
    FRegionalNumberSettings = applied.RegionalNumberSettings;
    FRegionalDateTimeSettings = applied.RegionalDateTimeSettings;
    FStringTypes = applied.StringTypes;
    FOdbcBehavior.store(applied.OdbcBehavior, std::memory_order_relaxed);
    if (applied.LoginTimeout) {
        FLoginTimeout = *applied.LoginTimeout;
    }
    Environment().DSN().ApplyConfigLibrary(applied.ConfigLibrary);
    const bool dropped = builder->DroppedPair();
    FBuilder = std::move(builder);
    Wipe(FAppliedText);
    FAppliedText = text;
    if (dropped) {
        PostError(TSQLState::ss01S00);
    }
}

bool TODBCConnection::ApplySettings(const std::string& text) {
    try {
        SetConnectionString(text);
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const Exception& e) {
        // Settings that cannot be applied refuse the connect: going on with the previous
        // ones could reach the wrong server, or reach it without the security asked for.
        PostError(TSQLState::ssHY000, e.Message());
        return false;
    }
}

void TODBCConnection::PostDataSourceNotFound() {
    TODBCDSN& dsn = Environment().DSN();
    if (dsn.IsLoaded()) {
        PostError(TSQLState::ssIM002);
    } else {
        PostError(TSQLState::ssHY000, "Cannot load library: " + dsn.GetLibraryName());
    }
}

void TODBCConnection::ConnectWithDSN(const SQLCHAR* serverName, SQLSMALLINT nameLength,
                                     const SQLCHAR* userName, SQLSMALLINT userLength,
                                     const SQLCHAR* authentication, SQLSMALLINT authLength) {
    std::string dataSource;
    if (TSQLState state = StringArgIn(serverName, nameLength, dataSource); state != TSQLState::ssSuccess) {
        AddState(state);
        return;
    }
    std::string user;
    std::string password;
    if (userName != nullptr) {
        if (TSQLState state = StringArgIn(userName, userLength, user); state != TSQLState::ssSuccess) {
            AddState(state);
            return;
        }
    }
    if (authentication != nullptr) {
        if (TSQLState state = StringArgIn(authentication, authLength, password);
            state != TSQLState::ssSuccess) {
            Wipe(password);
            AddState(state);
            return;
        }
    }
    std::optional<std::string> settings = Environment().DSN().ReadDSNSettings(dataSource, GetSettingKeys());
    if (!settings) {
        Wipe(password);
        PostDataSourceNotFound();
        return;
    }
    // The data source's name is part of the settings, so that SQL_DATA_SOURCE_NAME names it.
    std::string text = "DSN=" + QuoteSettingValue(dataSource) + ";" + *settings;
    Wipe(*settings);
    const bool applied = ApplySettings(text);
    Wipe(text);
    if (!applied) {
        Wipe(password);
        return;
    }
    FUserName = std::move(user);
    Wipe(FPassword);
    FPassword = std::move(password);
    if (IsErrorState(HighestState())) {
        return;
    }
    ConnectStep();
}

void TODBCConnection::DriverConnect(const SQLCHAR* inText, SQLSMALLINT inLength, SQLCHAR* outText,
                                    SQLSMALLINT bufferLength, SQLSMALLINT* outLength) {
    std::string text;
    if (TSQLState state = StringArgIn(inText, inLength, text); state != TSQLState::ssSuccess) {
        AddState(state);
        return;
    }
    ApplyDriverConnectString(std::move(text));
    if (IsErrorState(HighestState())) {
        return;
    }
    // A connection string names its own user and password.
    FUserName.clear();
    Wipe(FPassword);
    std::string out = GetConnectionString();
    SQLINTEGER fullLength = 0;
    const TSQLState outState = StringArgOut(out, outText, bufferLength, fullLength);
    Wipe(out);
    // One 01004 for a cut value, also when only its length (no buffer) was asked for.
    const TSQLState lengthState = StoreLength(outLength, fullLength);
    AddState(outState != TSQLState::ssSuccess ? outState : lengthState);
    if (IsErrorState(HighestState())) {
        return;
    }
    ConnectStep();
}

void TODBCConnection::ApplyDriverConnectString(std::string text) {
    TDataSourceKeys keys;
    try {
        keys = SplitDataSourceKeys(text);
    } catch (const Exception& e) {
        Wipe(text);
        PostError(TSQLState::ssHY000, e.Message());
        return;
    }
    std::string merged;
    const bool fromFile = keys.DSN.empty() && !keys.FileDSN.empty();
    if (!keys.DSN.empty() || fromFile) {
        const std::string& section = fromFile ? keys.FileDSN : keys.DSN;
        std::optional<std::string> settings = Environment().DSN().ReadDSNSettings(section, GetSettingKeys());
        if (!settings) {
            Wipe(text);
            Wipe(keys.Rest);
            PostDataSourceNotFound();
            return;
        }
        // The application's keys follow the data source's, so they win.
        merged = (fromFile ? "FILEDSN=" : "DSN=") + QuoteSettingValue(section) + ";";
        merged += *settings;
        merged += keys.Rest;
        Wipe(*settings);
    } else {
        merged = text;
    }
    Wipe(keys.Rest);
    Wipe(text);
    ApplySettings(merged);
    Wipe(merged);
}

void TODBCConnection::ConnectStep() {
    try {
        Connect();
    } catch (const ELoginRefused& e) {
        PostError(TSQLState::ss28000, e.Message());
    }
}

std::unique_ptr<TODBCServerLink> TODBCConnection::MakeServerLink() {
    return nullptr;
}

void TODBCConnection::Connect() {
    if (!FLink) {
        FLink = MakeServerLink();
    }
    if (!FLink) {
        throw ECRError(0, "Connecting to a server is not available in this build of the driver");
    }
    if (FLink->IsOpen()) {
        SetConnected(true);
        return;
    }
    TServerLinkSettings settings;
    const std::span<const TSettingKey> keys = GetSettingKeys();
    const std::span<const TSettingKey> odbcKeys = ODBCSettingKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
        const bool odbcKey = std::any_of(odbcKeys.begin(), odbcKeys.end(),
                                         [&](const TSettingKey& key) { return key.Name == keys[i].Name; });
        const std::string* value = FBuilder ? FBuilder->ValueAt(i) : nullptr;
        if (!odbcKey && value != nullptr) {
            settings.Keys.emplace_back(std::string(keys[i].Name), *value);
        }
    }
    const std::string* user = FindSetting("User ID");
    const std::string* password = FindSetting("Password");
    const std::string* database = FindSetting("Database");
    settings.UserName = !FUserName.empty() ? FUserName : user ? *user : std::string();
    settings.Password = !FPassword.empty() ? FPassword : password ? *password : std::string();
    // Attributes set before connecting are the defaults of the keys the string leaves out.
    settings.Database = database ? *database : FCurrentCatalog;
    settings.LoginTimeoutSeconds = FLoginTimeout;
    settings.IsolationLevel = FIsolationLevel;
    FLink->SetRequestTimeout(FConnectionTimeout);
    FLink->Open(settings);
    AccountForEnds();
    ApplyDefaultFormatSettings();
    try {
        SetupMapRules();
    } catch (...) {
        // A connection whose rules could not be set would describe columns wrongly.
        FLink->Close();
        throw;
    }
    FAtConnect = {.DefaultQueryTimeout = FDefaultQueryTimeout,
                  .IsolationLevel = FIsolationLevel,
                  .LoginTimeout = FLoginTimeout,
                  .ConnectionTimeout = FConnectionTimeout,
                  .CurrentCatalog = FCurrentCatalog,
                  .MetadataId = FMetadataId,
                  .ForeignKeysEnabled = FForeignKeysEnabled};
    SetConnected(true);
}

void TODBCConnection::SetupMapRules() {
    if (TCRConnection* core = FLink ? FLink->CoreConnection() : nullptr) {
        core->MapRules().Clear();
    }
}

void TODBCConnection::ApplyDefaultFormatSettings() {
    const TFormatSettings& driver = DriverFormatSettings();
    FFormatSettings = DefaultFormatSettings();
    if (!FRegionalNumberSettings) {
        FFormatSettings.DecimalSeparator = driver.DecimalSeparator;
        FFormatSettings.ThousandSeparator = driver.ThousandSeparator;
    }
    if (!FRegionalDateTimeSettings) {
        FFormatSettings.DateSeparator = driver.DateSeparator;
        FFormatSettings.TimeSeparator = driver.TimeSeparator;
        FFormatSettings.ShortDateFormat = driver.ShortDateFormat;
        FFormatSettings.LongDateFormat = driver.LongDateFormat;
        FFormatSettings.ShortTimeFormat = driver.ShortTimeFormat;
        FFormatSettings.LongTimeFormat = driver.LongTimeFormat;
        FFormatSettings.TimeAMString = driver.TimeAMString;
        FFormatSettings.TimePMString = driver.TimePMString;
        FFormatSettings.ShortMonthNames = driver.ShortMonthNames;
        FFormatSettings.LongMonthNames = driver.LongMonthNames;
        FFormatSettings.ShortDayNames = driver.ShortDayNames;
        FFormatSettings.LongDayNames = driver.LongDayNames;
        FFormatSettings.TwoDigitYearCenturyWindow = driver.TwoDigitYearCenturyWindow;
    }
}

void TODBCConnection::Disconnect() noexcept {
    if (FLink) {
        FLink->Close();
    }
    SetConnected(false);
}

void TODBCConnection::FreeChildren() noexcept {
    FDetectors.Reset();
    for (const std::shared_ptr<TODBCObject>& child : GetChildren()) {
        try {
            THandleRegistry::Free(*child);
        } catch (...) {
            // Freeing a child does not fail; what follows happens whatever it does.
        }
    }
}

void TODBCConnection::CloseConnection() noexcept {
    FreeChildren();
    Disconnect();
}

void TODBCConnection::ResetConnection() {
    if (!IsConnected()) {
        return;
    }
    // The cursors close first, so that no answer of theirs is left to read before the reset's.
    FreeChildren();
    if (FLink->IsFinishing()) {
        // The link still finishes a conversation a cancelled call left, which may never end (a
        // peer that stopped reading): no later user is handed it. Closing the link ends the
        // session on the server, and SQL_ATTR_CONNECTION_DEAD then tells the pool to drop it.
        Disconnect();
        throw EODBCStateError(
            TSQLState::ss08S01,
            "The connection was still finishing a cancelled call: it is closed, not handed on");
    }
    try {
        CheckLinkAlive();
        FLink->ResetSession();
        // Whatever the server held is rolled back, and ends counted for the previous user
        // are not reported to the next one.
        ResetTransactionState();
    } catch (...) {
        // A session in no known state (its transaction may still hold locks) must not reach
        // another user: closing the link ends it on the server, and SQL_ATTR_CONNECTION_DEAD
        // then tells the pool to drop the connection.
        Disconnect();
        throw;
    }
    FAutoCommit = true;
    FDefaultQueryTimeout = FAtConnect.DefaultQueryTimeout;
    FIsolationLevel = FAtConnect.IsolationLevel;
    FLoginTimeout = FAtConnect.LoginTimeout;
    FConnectionTimeout = FAtConnect.ConnectionTimeout;
    FLink->SetRequestTimeout(FConnectionTimeout);
    FCurrentCatalog = FAtConnect.CurrentCatalog;
    FMetadataId = FAtConnect.MetadataId;
    FForeignKeysEnabled = FAtConnect.ForeignKeysEnabled;
}

void TODBCConnection::DisconnectAll() {
    // Only the manual-commit transaction holds the connection: under autocommit a transaction
    // the application's SQL opened goes with the session, and one of a lost link is gone. Nor
    // does one while the link still finishes a cancelled call's conversation: SQLDisconnect
    // never waits for it (the gate answers false then), and the server rolls back what the
    // dropped link held.
    bool held = false;
    if (!FAutoCommit && !IsLinkLost() && FLink && IsConnected()) {
        try {
            held = FLink->AwaitSession({.NeverWait = true}) && FLink->InTransactionAtClose();
        } catch (const std::exception&) {
            // The server could not be asked (the link failed, the answer still pending could not
            // be read): refusing would leave a connection the application can never close. The
            // session ends, and the server rolls back what it held.
        }
    }
    if (held) {
        PostError(TSQLState::ss25000);
        return;
    }
    CloseConnection();
}

void TODBCConnection::NativeSql(const SQLCHAR* inText, SQLINTEGER inLength, SQLCHAR* outText,
                                SQLINTEGER bufferLength, SQLINTEGER* outLength) {
    std::string text;
    if (TSQLState state = StringArgIn(inText, inLength, text); state != TSQLState::ssSuccess) {
        AddState(state);
        return;
    }
    SQLINTEGER fullLength = 0;
    AddState(StringArgOut(text, outText, bufferLength, fullLength));
    StoreLength(outLength, fullLength);
}

// ---- Transactions ----

void TODBCConnection::AwaitSession(const TSessionGate& gate) {
    if (FLink && IsConnected()) {
        FLink->AwaitSession(gate);
    }
}

void TODBCConnection::WakeWaitingCalls() noexcept {
    if (FLink) {
        FLink->WakeWaitingCalls();
    }
}

bool TODBCConnection::InTransaction(const TSessionGate& gate) {
    if (!FLink || !IsConnected()) {
        return false;
    }
    FLink->AwaitSession(gate);
    return FLink->InTransaction();
}

void TODBCConnection::ThrowLinkLost() {
    throw EODBCStateError(TSQLState::ss08S01, "The connection to the server is lost");
}

bool TODBCConnection::EnsureTransaction(const TSessionGate& gate) {
    if (FAutoCommit || !FLink || InTransaction(gate)) {
        return false;
    }
    FLink->StartTransaction(FIsolationLevel);
    return true;
}

bool TODBCConnection::EndedWithoutTheDriver() noexcept {
    return !FAutoCommit && FLink && FLink->TransactionEnds().WithoutError != FKnownEnds.WithoutError;
}

void TODBCConnection::AccountForEnds() noexcept {
    FKnownEnds = FLink ? FLink->TransactionEnds() : TODBCServerLink::TEnds{};
}

bool TODBCConnection::EndTransaction(SQLSMALLINT completionType) {
    if (!FLink || !IsConnected()) {
        return false;
    }
    // SQL_ROLLBACK keeps the driver's bound on the wait at the gate: the call must return.
    const TSessionGate gate = ConnectionGate(completionType != SQL_COMMIT);
    RunQueuedParamSets(gate);
    // Asked first: what the gate applies may show an end.
    const bool open = InTransaction(gate);
    const bool endedBefore = EndedWithoutTheDriver();
    if (open) {
        if (completionType == SQL_COMMIT) {
            FLink->Commit();
        } else {
            FLink->Rollback();
        }
    }
    AccountForEnds();
    return endedBefore;
}

void TODBCConnection::ResetTransactionState() noexcept {
    if (FLink) {
        FLink->ResetTransaction();
    }
    AccountForEnds();
}

void TODBCConnection::RunQueuedParamSets(const TSessionGate& gate) {
    // The parameter sets of an execution belong to its transaction: those still to run run
    // before it ends (in autocommit each set is its own). A conversation a cancelled call left
    // finishes first; whether a transaction is open each statement asks once the rest of its
    // open answer is read (asked before, the answer still arriving would refuse the question).
    if (FAutoCommit) {
        return;
    }
    TSessionGate finish = gate;
    finish.ReadPending = false;
    AwaitSession(finish);
    for (const std::shared_ptr<TODBCObject>& child : GetChildren()) {
        if (child->Kind() == THandleKind::hkStatement) {
            static_cast<TODBCStatement&>(*child).Engine().RunSetsBeforeEndTran();
        }
    }
}

void TODBCConnection::SetAutoCommit(bool on) {
    if (on == FAutoCommit) {
        return;
    }
    // Either way the ends the server made so far are accounted for here: a conversation a
    // cancelled call left finishes first, so that an end in it falls on the right side.
    AwaitSession(ConnectionGate());
    if (on && FLink && IsConnected()) {
        const bool open = InTransaction(ConnectionGate());
        const bool endedBefore = EndedWithoutTheDriver();
        if (open) {
            FLink->Commit();
        }
        AccountForEnds();
        if (endedBefore) {
            PostError(TSQLState::ss01000, SServerEndedTransaction);
        }
    } else if (!on) {
        // What ended under autocommit is no news to the manual-commit transaction.
        AccountForEnds();
    }
    FAutoCommit = on;
}

void TODBCConnection::SetIsolationLevel(int32_t level) {
    // Checked before it is stored: a refused level leaves the previous one in force.
    if (!IsValidIsolationLevel(level)) {
        throw Exception("Internal error: unsupported transaction isolation level");
    }
    if (IsConnected() && FLink) {
        FLink->SetIsolationLevel(level);
    }
    FIsolationLevel = level;
}

void TODBCConnection::SetCurrentCatalog(std::string name) {
    // The name is kept only once the server switched: a refused switch must not become the
    // default database of the next connect.
    if (IsConnected() && FLink) {
        FLink->AwaitSession(ConnectionGate());
        FLink->SetDatabase(name);
    }
    FCurrentCatalog = std::move(name);
}

const TODBCTypeInfos& TODBCConnection::TypeInfoRules() const {
    if (const TODBCTypeInfos* infos = GetTypeInfos()) {
        return *infos;
    }
    // Made once per process, read-only afterwards.
    static const TODBCTypeInfos odbc2(SQL_OV_ODBC2);
    static const TODBCTypeInfos odbc3(SQL_OV_ODBC3);
    return GetOdbcBehavior() == SQL_OV_ODBC2 ? odbc2 : odbc3;
}

std::unique_ptr<TODBCMetaData> TODBCConnection::MakeMetaData() const {
    return nullptr;
}

std::string TODBCConnection::GetCurrentCatalog() const {
    if (IsConnected() && FLink) {
        return FLink->GetDatabase();
    }
    if (!FCurrentCatalog.empty()) {
        return FCurrentCatalog;
    }
    const std::string* database = FindSetting("Database");
    return database ? *database : std::string();
}

std::string TODBCConnection::GetServerName() const {
    if (IsConnected() && FLink) {
        return FLink->GetServerName();
    }
    const std::string* server = FindSetting("Data Source");
    return server ? *server : std::string();
}

std::string TODBCConnection::GetUserName() const {
    if (IsConnected() && FLink) {
        return FLink->GetUserName();
    }
    if (!FUserName.empty()) {
        return FUserName;
    }
    const std::string* user = FindSetting("User ID");
    return user ? *user : std::string();
}

std::string TODBCConnection::GetDataSourceName() const {
    const char* key = nullptr;
    switch (FConnectType) {
        case TConnectType::ctDSN:
            key = "DSN";
            break;
        case TConnectType::ctFileDSN:
            key = "FILEDSN";
            break;
        case TConnectType::ctSaveFile:
            key = "SAVEFILE";
            break;
        case TConnectType::ctDriver:
            return {};
    }
    const std::string* name = FindSetting(key);
    return name ? *name : std::string();
}

// ---- Connection attributes ----

SQLRETURN TODBCConnection::SetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength) {
    const int32_t number = IntegerValue(value);
    switch (attribute) {
        case SQL_QUERY_TIMEOUT:
            FDefaultQueryTimeout = static_cast<int64_t>(reinterpret_cast<intptr_t>(value));
            break;
        case SQL_MAX_ROWS:
        case SQL_ATTR_QUIET_MODE:
        case ConnAttrAccepted1204:
            break;
        case SQL_ATTR_ACCESS_MODE:
            // No read-only mode: the value is accepted and reads back as read-write.
            break;
        case SQL_ATTR_AUTOCOMMIT:
            SetAutoCommit(number == SQL_AUTOCOMMIT_ON);
            break;
        case SQL_ATTR_LOGIN_TIMEOUT:
            FLoginTimeout = number;
            break;
        case SQL_ATTR_CONNECTION_TIMEOUT:
            // The time-out of the connection's calls that talk to the server (see
            // TODBCServerLink::SetRequestTimeout); the login time-out is apart from it.
            FConnectionTimeout = number;
            if (FLink) {
                FLink->SetRequestTimeout(number);
            }
            break;
        case SQL_ATTR_TXN_ISOLATION:
            if (InTransaction(ConnectionGate())) {
                PostError(TSQLState::ssHY011);
                break;
            }
            SetIsolationLevel(number);
            break;
        case SQL_ATTR_CURRENT_CATALOG: {
            std::string name;
            if (TSQLState state = StringArgIn(static_cast<const SQLCHAR*>(value), stringLength, name);
                state != TSQLState::ssSuccess) {
                AddState(state);
                break;
            }
            SetCurrentCatalog(std::move(name));
            break;
        }
        case SQL_ATTR_ANSI_APP:
            // An ANSI application: the driver manager then maps the wide calls itself.
            if (number == SQL_AA_TRUE) {
                return SQL_ERROR;
            }
            break;
        case SQL_ATTR_METADATA_ID:
            FMetadataId = number == SQL_TRUE;
            break;
        case ConnAttrForeignKeys:
            FForeignKeysEnabled = number != SQL_FALSE;
            break;
        case ConnAttrClientName: {
            std::string name;
            AddState(StringArgIn(static_cast<const SQLCHAR*>(value), stringLength, name));
            break;
        }
        case SQL_ATTR_RESET_CONNECTION:
            if (static_cast<uint32_t>(number) != SQL_RESET_CONNECTION_YES) {
                PostError(TSQLState::ssHY024);
                break;
            }
            ResetConnection();
            break;
        default:
            PostError(TSQLState::ssHYC00);
            break;
    }
    return SQLStateToReturnCode(CallWorstState());
}

void TODBCConnection::GetAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                                   SQLINTEGER* stringLength) {
    const auto number32 = [&](int32_t answer) {
        WriteNumber(value, static_cast<SQLUINTEGER>(answer));
        StoreLength(stringLength, sizeof(SQLUINTEGER));
    };
    const auto number64 = [&](int64_t answer) {
        WriteNumber(value, static_cast<SQLULEN>(answer));
        StoreLength(stringLength, sizeof(SQLULEN));
    };
    const auto text = [&](const std::string& answer) {
        SQLINTEGER fullLength = 0;
        AddState(StringArgOut(answer, value, bufferLength, fullLength));
        StoreLength(stringLength, fullLength);
    };
    switch (attribute) {
        case SQL_QUERY_TIMEOUT:
            number64(FDefaultQueryTimeout);
            break;
        case SQL_MAX_ROWS:
            // No limit: the value setting it leaves in force.
            number64(0);
            break;
        case SQL_ASYNC_ENABLE:
            number64(SQL_ASYNC_ENABLE_OFF);
            break;
        case SQL_ATTR_ACCESS_MODE:
            number32(SQL_MODE_READ_WRITE);
            break;
        case SQL_ATTR_AUTOCOMMIT:
            number32(FAutoCommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
            break;
        case SQL_ATTR_LOGIN_TIMEOUT:
            number32(FLoginTimeout);
            break;
        case SQL_ATTR_CONNECTION_TIMEOUT:
            number32(FConnectionTimeout);
            break;
        case SQL_ATTR_TXN_ISOLATION:
            number32(FIsolationLevel);
            break;
        case SQL_ATTR_CURRENT_CATALOG:
            // The session's database, which an answer may have changed.
            AwaitSession(ReportGate());
            text(GetCurrentCatalog());
            break;
        case SQL_ATTR_CONNECTION_DEAD:
            // Also dead once a call met the lost link (08S01): a pool asks here before reuse.
            number32(IsConnected() && FLink && FLink->IsOpen() && !FLink->IsLinkLost() ? SQL_CD_FALSE
                                                                                         : SQL_CD_TRUE);
            break;
        case SQL_ATTR_AUTO_IPD:
            number32(SQL_FALSE);
            break;
        case SQL_ATTR_METADATA_ID:
            number32(FMetadataId ? SQL_TRUE : SQL_FALSE);
            break;
        case ConnAttrForeignKeys:
            number32(FForeignKeysEnabled ? SQL_TRUE : SQL_FALSE);
            break;
        case ConnAttrClientName:
            text({});
            break;
        default:
            PostError(TSQLState::ssHYC00);
            break;
    }
}

// ---- Driver information ----

std::optional<uint32_t> TODBCConnection::GetInfoNumber(uint16_t infoType) const {
    const std::optional<TInfoNumber> row = FindGenericInfoNumber(infoType);
    return row ? std::optional<uint32_t>(row->Value) : std::nullopt;
}

std::optional<bool> TODBCConnection::GetInfoFlag(uint16_t infoType) const {
    return FindGenericInfoFlag(infoType);
}

std::optional<std::string> TODBCConnection::GetServerInfoString(uint16_t infoType) const {
    switch (infoType) {
        case SQL_IDENTIFIER_QUOTE_CHAR:
            return "\"";
        case SQL_SCHEMA_TERM:
            return "schema";
        case SQL_SPECIAL_CHARACTERS:
        case SQL_COLLATION_SEQ:
            return "";
        default:
            return std::nullopt;
    }
}

std::optional<std::string> TODBCConnection::GetInfoString(uint16_t infoType) const {
    if (std::optional<std::string> answer = GetServerInfoString(infoType)) {
        return answer;
    }
    if (const std::optional<bool> flag = GetInfoFlag(infoType)) {
        return *flag ? "Y" : "N";
    }
    TODBCEnvironment& environment = Environment();
    switch (infoType) {
        case SQL_DATA_SOURCE_NAME:
            return GetDataSourceName();
        case SQL_DRIVER_NAME:
            return GetDriverFileName();
        case SQL_DRIVER_VER:
            return FormatDriverVersion(environment.GetDriverInfo().VersionText());
        case SQL_SERVER_NAME:
            return GetServerName();
        case SQL_SEARCH_PATTERN_ESCAPE:
            return "\\";
        case SQL_DATABASE_NAME:
            return GetCurrentCatalog();
        case SQL_DBMS_NAME:
            if (environment.ClientFlag58()) {
                return std::string(environment.GetCompatibleDbmsName());
            }
            if (environment.ClientFlag61()) {
                return std::string(environment.GetAlternateDbmsName());
            }
            return std::string(environment.GetDbmsName());
        case SQL_DBMS_VER:
            return IsConnected() && FLink ? FLink->GetServerVersion() : std::string();
        case SQL_PROCEDURE_TERM:
            return "procedure";
        case SQL_CATALOG_NAME_SEPARATOR:
            return ".";
        case SQL_CATALOG_TERM:
            return "database";
        case SQL_TABLE_TERM:
            return "table";
        case SQL_USER_NAME:
            return GetUserName();
        case SQL_DRIVER_ODBC_VER:
        case SQL_DM_VER:
            return std::string(TODBCEnvironment::GetDriverODBCVersion());
        case SQL_KEYWORDS:
            return GetReservedKeywords();
        case SQL_XOPEN_CLI_YEAR:
            return "1992";
        default:
            return std::nullopt;
    }
}

void TODBCConnection::GetInfo(SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                              SQLSMALLINT* stringLength) {
    const TClientDetectors::TFlags flags = FDetectors.Feed(infoType);
    // The compatible client's rules depend on the flag: set them up again the first time
    // it is set (this connection; the environment's others take them at their next connect).
    if (flags.Flag58 && Environment().SetClientFlag58() && IsConnected()) {
        SetupMapRules();
    }
    if (flags.Flag61) {
        Environment().SetClientFlag61();
    }
    if (const std::optional<TInfoNumber> row = FindGenericInfoNumber(infoType)) {
        const uint32_t answer = GetInfoNumber(infoType).value_or(row->Value);
        if (row->Width == TInfoWidth::iw16) {
            WriteNumber(value, static_cast<SQLUSMALLINT>(answer));
            StoreLength(stringLength, sizeof(SQLUSMALLINT));
        } else {
            WriteNumber(value, static_cast<SQLUINTEGER>(answer));
            StoreLength(stringLength, sizeof(SQLUINTEGER));
        }
        return;
    }
    if (infoType == SQL_DATABASE_NAME) {
        // The session's database, which an answer may have changed; the other answers are the
        // driver's or the login's.
        AwaitSession(ReportGate());
    }
    const std::optional<std::string> answer = GetInfoString(infoType);
    if (!answer) {
        PostError(TSQLState::ssHYC00);
        return;
    }
    SQLINTEGER fullLength = 0;
    AddState(StringArgOut(*answer, value, bufferLength, fullLength));
    StoreLength(stringLength, fullLength);
}

void TODBCConnection::GetFunctions(SQLUSMALLINT functionId, SQLUSMALLINT* supported) {
    if (supported == nullptr) {
        PostError(TSQLState::ssHY009);
        return;
    }
    if (functionId == SQL_API_ODBC3_ALL_FUNCTIONS) {
        FillOdbc3Functions(std::span<SQLUSMALLINT, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE>(
            supported, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE));
    } else if (functionId == SQL_API_ALL_FUNCTIONS) {
        FillOdbc2Functions(std::span<SQLUSMALLINT, 100>(supported, 100));
    } else {
        *supported = IsFunctionSupported(functionId) ? SQL_TRUE : SQL_FALSE;
    }
}

std::shared_ptr<TODBCStatement> TODBCConnection::CreateStatement() {
    // The statement is complete, automatic descriptors included, before any of it is a
    // handle: a disconnect or free racing this call then frees whole statements. The
    // descriptors join first, so that a statement in the registry always has them.
    std::shared_ptr<TODBCStatement> statement = MakeStatement();
    statement->CreateImplicitDescriptors();
    std::vector<TODBCDescriptors*> registered;
    try {
        for (TODBCDescriptors* descriptors : statement->ImplicitDescriptors()) {
            THandleRegistry::Register(descriptors->shared_from_this());
            registered.push_back(descriptors);
        }
        THandleRegistry::Register(statement);
    } catch (...) {
        for (TODBCDescriptors* descriptors : registered) {
            THandleRegistry::Free(*descriptors);
        }
        throw;
    }
    return statement;
}

std::shared_ptr<TODBCDescriptors> TODBCConnection::CreateDescriptors(TODBCDescriptorType type) {
    std::shared_ptr<TODBCDescriptors> descriptors = MakeDescriptors(type);
    THandleRegistry::Register(descriptors);
    return descriptors;
}

std::shared_ptr<TODBCStatement> TODBCConnection::MakeStatement() {
    return std::make_shared<TODBCStatement>(std::static_pointer_cast<TODBCConnection>(shared_from_this()));
}

std::shared_ptr<TODBCDescriptors> TODBCConnection::MakeDescriptors(TODBCDescriptorType type) {
    return std::make_shared<TODBCDescriptors>(std::static_pointer_cast<TODBCConnection>(shared_from_this()),
                                              type);
}

// ---- TODBCStatement ----

TODBCStatement::TODBCStatement(std::shared_ptr<TODBCConnection> owner)
    : TODBCObject(THandleKind::hkStatement, std::move(owner)),
      FEngine(std::make_unique<TStatementEngine>(*this)) {}

TODBCStatement::~TODBCStatement() = default;

int64_t TODBCStatement::CursorRowCount() const {
    return FEngine->CursorRowCount();
}

bool TODBCStatement::HasResultSet() const {
    return FEngine->HasResultSet();
}

bool TODBCStatement::IsDataModification() const {
    return FEngine->IsDataModification();
}

TCRConnection* TODBCStatement::CoreConnection() const noexcept {
    TODBCServerLink* link = Connection().Link();
    return link != nullptr && link->IsOpen() ? link->CoreConnection() : nullptr;
}

void TODBCStatement::CreateImplicitDescriptors() {
    TODBCConnection& connection = Connection();
    FImplicitARD = connection.MakeDescriptors(TODBCDescriptorType::dtARD);
    FImplicitAPD = connection.MakeDescriptors(TODBCDescriptorType::dtAPD);
    FARD = FImplicitARD;
    FAPD = FImplicitAPD;
    FIRD = connection.MakeDescriptors(TODBCDescriptorType::dtIRD);
    FIPD = connection.MakeDescriptors(TODBCDescriptorType::dtIPD);
    FIRD->SetStatement(this);
    FIPD->SetStatement(this);
}

void TODBCStatement::SetARD(std::shared_ptr<TODBCDescriptors> descriptors) {
    if (descriptors && descriptors->Owner() != Owner()) {
        throw Exception("Internal error on set ARDs");
    }
    FARD = descriptors ? std::move(descriptors) : FImplicitARD;
}

void TODBCStatement::SetAPD(std::shared_ptr<TODBCDescriptors> descriptors) {
    if (descriptors && descriptors->Owner() != Owner()) {
        throw Exception("Internal error on set APDs");
    }
    FAPD = descriptors ? std::move(descriptors) : FImplicitAPD;
}

void TODBCStatement::ReleaseDescriptor(const TODBCDescriptors& descriptors) noexcept {
    if (FARD.get() == &descriptors) {
        FARD = FImplicitARD;
    }
    if (FAPD.get() == &descriptors) {
        FAPD = FImplicitAPD;
    }
}

void TODBCStatement::Cancel() {
    FEngine->Cancel();
}

void TODBCStatement::Execute() {
    FEngine->Execute();
}

void TODBCStatement::Prepare() {
    FEngine->Prepare();
}

void TODBCStatement::OnFree() {
    {
        // The cursor closes while the server connection is still there, after the sets of a
        // parameter array still to run ran; what closing it reports has no caller left to hear
        // it, and nothing goes into the application's buffers. As a busy call: SQLEndTran on
        // another thread may be running those sets (see RunSetsBeforeEndTran).
        const TBusyCall call = FEngine->HoldForCall(false);
        FEngine->ResetCursorQuietly(TStatementEngine::TSetsLeft::slRunSilently);
        FEngine->ReleaseRecordSet();
        FEngine->ReleaseCatalogRecordSet();
    }
    FARD = FImplicitARD;
    FAPD = FImplicitAPD;
    for (TODBCDescriptors* descriptors : {FImplicitARD.get(), FImplicitAPD.get(), FIRD.get(), FIPD.get()}) {
        if (descriptors != nullptr) {
            descriptors->SetStatement(nullptr);
            THandleRegistry::Free(*descriptors);
        }
    }
}

}  // namespace halvik
