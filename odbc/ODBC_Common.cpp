#include "odbc/ODBC_Common.h"

#include <cstring>

#include "base/Exceptions.h"
#include "crypto/SecureMemory.h"
#include "odbc/ODBC_ConnectionString.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_StringArgs.h"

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
            // The value is kept even when it is refused: the application asked for it.
            FOdbcVersion.store(version, std::memory_order_relaxed);
            if (version != SQL_OV_ODBC2 && version != SQL_OV_ODBC3 && version != SQL_OV_ODBC3_80) {
                PostError(TSQLState::ssHY024);
            }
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

TODBCConnection::TODBCConnection(std::shared_ptr<TODBCEnvironment> owner)
    : TODBCObject(THandleKind::hkConnection, std::move(owner)) {}

TODBCConnection::~TODBCConnection() {
    Wipe(FConnectionString);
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

void TODBCConnection::SetConnectionString(std::string text) {
    Wipe(FConnectionString);
    FConnectionString = std::move(text);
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
    std::optional<std::string> settings = Environment().DSN().ReadDSNSettings(dataSource, GetSettingKeys());
    if (!settings) {
        PostDataSourceNotFound();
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
            AddState(state);
            return;
        }
    }
    try {
        SetConnectionString(std::move(*settings));
        if (!user.empty()) {
            FUserName = std::move(user);
        }
        if (!password.empty()) {
            Wipe(FPassword);
            FPassword = std::move(password);
        }
    } catch (const Exception& e) {
        // Settings that cannot be applied are reported, and the connect still goes on.
        PostError(TSQLState::ss01S00, e.Message());
    }
    if (IsErrorState(HighestState())) {
        return;
    }
    Connect();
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
    SQLINTEGER fullLength = 0;
    AddState(StringArgOut(GetConnectionString(), outText, bufferLength, fullLength));
    StoreLength(outLength, fullLength);
    if (IsErrorState(HighestState())) {
        return;
    }
    Connect();
}

void TODBCConnection::ApplyDriverConnectString(std::string text) {
    TDataSourceKeys keys;
    try {
        keys = SplitDataSourceKeys(text);
    } catch (const Exception& e) {
        // The connection keeps its previous settings; the connect step still decides.
        PostError(TSQLState::ss01S00, e.Message());
        return;
    }
    std::string merged;
    const bool fromFile = keys.DSN.empty() && !keys.FileDSN.empty();
    if (!keys.DSN.empty() || fromFile) {
        const std::string& section = fromFile ? keys.FileDSN : keys.DSN;
        std::optional<std::string> settings = Environment().DSN().ReadDSNSettings(section, GetSettingKeys());
        if (!settings) {
            PostDataSourceNotFound();
            return;
        }
        // The application's keys follow the data source's, so they win.
        merged = (fromFile ? "FILEDSN=" : "DSN=") + QuoteSettingValue(section) + ";";
        merged += *settings;
        merged += keys.Rest;
        Wipe(*settings);
        Wipe(keys.Rest);
        Wipe(text);
    } else {
        merged = std::move(text);
    }
    try {
        SetConnectionString(std::move(merged));
    } catch (const Exception& e) {
        PostError(TSQLState::ss01S00, e.Message());
    }
}

void TODBCConnection::DisconnectAll() {
    if (!IsConnected()) {
        PostError(TSQLState::ss08003);
        return;
    }
    for (const std::shared_ptr<TODBCObject>& child : GetChildren()) {
        THandleRegistry::Free(*child);
    }
    Disconnect();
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

void TODBCConnection::Connect() {
    throw ECRError(0, "Connecting to a server is not available in this build of the driver");
}

void TODBCConnection::Disconnect() {
    SetConnected(false);
}

std::shared_ptr<TODBCStatement> TODBCConnection::CreateStatement() {
    std::shared_ptr<TODBCStatement> statement = MakeStatement();
    THandleRegistry::Register(statement);
    try {
        statement->CreateImplicitDescriptors();
    } catch (...) {
        THandleRegistry::Free(*statement);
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
    : TODBCObject(THandleKind::hkStatement, std::move(owner)) {}

TODBCStatement::~TODBCStatement() = default;

void TODBCStatement::CreateImplicitDescriptors() {
    TODBCConnection& connection = Connection();
    FARD = connection.CreateDescriptors(TODBCDescriptorType::dtARD);
    FAPD = connection.CreateDescriptors(TODBCDescriptorType::dtAPD);
    FIRD = connection.CreateDescriptors(TODBCDescriptorType::dtIRD);
    FIPD = connection.CreateDescriptors(TODBCDescriptorType::dtIPD);
    FIRD->SetStatement(this);
    FIPD->SetStatement(this);
}

void TODBCStatement::Cancel() {
    PostError(TSQLState::ssHYC00);
}

void TODBCStatement::Execute() {
    throw Exception("Executing statements is not available in this build of the driver");
}

void TODBCStatement::Prepare() {
    throw Exception("Preparing statements is not available in this build of the driver");
}

void TODBCStatement::OnFree() {
    for (TODBCDescriptors* descriptors : {FARD.get(), FAPD.get(), FIRD.get(), FIPD.get()}) {
        if (descriptors != nullptr) {
            descriptors->SetStatement(nullptr);
            THandleRegistry::Free(*descriptors);
        }
    }
}

}  // namespace halvik
