#include "odbc/ODBC_ASEServerLink.h"

#include <sqlext.h>

#include <charconv>

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "dataaccess/access/CRProps.h"
#include "dataaccess/access/CRTransaction.h"
#include "odbc/ODBC_Base.h"
#include "tds/ASEConnection.h"
#include "tds/TdsClasses.h"

namespace halvik {

namespace {

// Server error of a refused login.
constexpr int32_t LoginFailedError = 4002;

TCRIsolationLevel ToCoreLevel(int32_t odbcLevel) {
    switch (odbcLevel) {
        case SQL_TXN_READ_UNCOMMITTED:
            return TCRIsolationLevel::ilReadUnCommitted;
        case SQL_TXN_REPEATABLE_READ:
            return TCRIsolationLevel::ilRepeatableRead;
        case SQL_TXN_SERIALIZABLE:
            return TCRIsolationLevel::ilIsolated;
        default:
            return TCRIsolationLevel::ilReadCommitted;
    }
}

// Whether a key's value asks for something: set, and not one of the words for "no".
bool AsksFor(const std::string* value) {
    if (value == nullptr) {
        return false;
    }
    const std::string_view text = TrimBlanks(*value);
    for (std::string_view no : {"", "0", "no", "false", "off", "n", "f"}) {
        if (SameText(text, no)) {
            return false;
        }
    }
    return true;
}

int32_t PortNumber(const std::string& text) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0 || value > 65535) {
        throw ECRError(0, "Invalid port number: " + text);
    }
    return value;
}

}  // namespace

TODBCASEServerLink::TODBCASEServerLink() = default;

TODBCASEServerLink::~TODBCASEServerLink() {
    Close();
}

void TODBCASEServerLink::Open(const TServerLinkSettings& settings) {
    auto connection = std::make_unique<TASEConnection>();
    connection->SetProp(propDirect, true);
    // Exact numbers stay exact: NUMERIC and DECIMAL as packed decimals, money as scaled
    // integers, never as floating point.
    connection->SetProp(propNumericAsFullBCD, true);
    connection->SetProp(propNumericAsBCD, true);
    const std::string* server = settings.Find("Data Source");
    FServerName = server != nullptr ? *server : std::string();
    connection->SetProp(propServer, FServerName);
    if (const std::string* port = settings.Find("Port"); port != nullptr && !port->empty()) {
        connection->SetProp(propPort, PortNumber(*port));
    }
    // An HTTP proxy: the transport opens a CONNECT tunnel to the server through it.
    if (const std::string* proxy = settings.Find("Proxy Host Name"); AsksFor(proxy)) {
        connection->SetProp(propProxyHostname, std::string(TrimBlanks(*proxy)));
        const std::string* proxyPort = settings.Find("Proxy Port");
        connection->SetProp(propProxyPort, proxyPort != nullptr && !proxyPort->empty() ? PortNumber(*proxyPort) : 0);
        for (const auto& [key, prop] : {std::pair{"Proxy User Name", propProxyUsername},
                                        std::pair{"Proxy Password", propProxyPassword}}) {
            if (const std::string* value = settings.Find(key); value != nullptr) {
                connection->SetProp(prop, *value);
            }
        }
    }
    // The HTTP tunnel: the connection goes through the script at Http Url (and through the
    // proxy above, when one is named).
    if (AsksFor(settings.Find("Use Http"))) {
        connection->SetProp(propUseHttp, true);
        for (const auto& [key, prop] : {std::pair{"Http Url", propHttpUrl}, std::pair{"Http User Name", propHttpUsername},
                                        std::pair{"Http Password", propHttpPassword}}) {
            if (const std::string* value = settings.Find(key); value != nullptr) {
                connection->SetProp(prop, *value);
            }
        }
        connection->SetProp(propHttpTrustServerCertificate, AsksFor(settings.Find("Http Trust Server Certificate")));
    }
    // TLS: the certificate files and the checks the application relaxes. The name verified
    // against the server's certificate is the one given as Server.
    if (AsksFor(settings.Find("Use SSL"))) {
        connection->SetProp(propUseSSL, true);
        for (const auto& [key, prop] : {std::pair{"SSL CA Cert", propSSLCACert}, std::pair{"SSL Cert", propSSLCert},
                                        std::pair{"SSL Key", propSSLKey}}) {
            if (const std::string* value = settings.Find(key); value != nullptr) {
                connection->SetProp(prop, std::string(TrimBlanks(*value)));
            }
        }
        for (const auto& [key, prop] :
             {std::pair{"SSL Ignore Server Certificate Validity", propSSLIgnoreServerCertificateValidity},
              std::pair{"SSL Ignore Server Certificate Constraints", propSSLIgnoreServerCertificateConstraints},
              std::pair{"SSL Trust Server Certificate", propSSLTrustServerCertificate},
              std::pair{"Ignore Server Certificate Insecurity", propSSLIgnoreServerCertificateInsecurity}}) {
            connection->SetProp(prop, AsksFor(settings.Find(key)));
        }
    }
    // The SSH tunnel: the SSH server, its login (password, or a client key file with its
    // passphrase), the expected server key or the folder where learned server keys are kept.
    if (AsksFor(settings.Find("Use SSH"))) {
        connection->SetProp(propUseSSH, true);
        if (const std::string* sshPort = settings.Find("SSH Port"); sshPort != nullptr && !sshPort->empty()) {
            connection->SetProp(propSSHPort, PortNumber(std::string(TrimBlanks(*sshPort))));
        }
        for (const auto& [key, prop] :
             {std::pair{"SSH Host name", propSSHHostname}, std::pair{"SSH User Name", propSSHUsername},
              std::pair{"SSH Client Key", propSSHClientKey}, std::pair{"SSH Server Key", propSSHServerKey},
              std::pair{"SSH Storage Path", propSSHStoragePath}}) {
            if (const std::string* value = settings.Find(key); value != nullptr) {
                connection->SetProp(prop, std::string(TrimBlanks(*value)));
            }
        }
        // Passwords as given: blanks at either end may belong to them.
        for (const auto& [key, prop] : {std::pair{"SSH Password", propSSHPassword},
                                        std::pair{"SSH Client Key Password", propSSHClientKeyPassword}}) {
            if (const std::string* value = settings.Find(key); value != nullptr) {
                connection->SetProp(prop, *value);
            }
        }
    }
    if (const std::string* version = settings.Find("IP Version"); version != nullptr && *version == "IPv6") {
        connection->SetProp(propIPVersion, uint8_t{1});
    }
    connection->SetProp(propUsername, settings.UserName);
    connection->SetProp(propPassword, settings.Password);
    if (!settings.Database.empty()) {
        connection->SetProp(propDatabase, settings.Database);
    }
    connection->SetProp(propConnectionTimeout, settings.LoginTimeoutSeconds);
    // Stored now, sent with the statements that follow the login (unless it is the default).
    connection->SetIsolationLevel(ToCoreLevel(settings.IsolationLevel));
    // The server's informational messages (PRINT, RAISERROR of severity 10 or below, the
    // login's database and language changes) go to the call that read them: one 01000
    // record each, the message number as native error.
    connection->OnInfoMessage = [](const ETDSError& message) {
        if (std::vector<TODBCError>* sink = MessageSink()) {
            sink->push_back(TODBCError{-1, -1, TSQLState::ss01000, message.Message(), message.ErrorCode()});
        } else if (TODBCObject* target = CallTarget()) {
            target->PostServerError(TSQLState::ss01000, message.Message(), message.ErrorCode());
        }
    };
    try {
        connection->Connect("");
    } catch (const ECRError& e) {
        if (e.ErrorCode() == LoginFailedError) {
            throw ELoginRefused(e.ErrorCode(), e.Message());
        }
        throw;
    }
    connection->SetRequestTimeout(FRequestTimeout);
    FConnectDatabase = connection->SessionDatabase();
    if (FConnectDatabase.empty()) {
        FConnectDatabase = settings.Database;
    }
    FConnectIsolationLevel = settings.IsolationLevel;
    FTransaction = dynamic_cast<TTDS5Transaction*>(connection->GetInternalTransaction());
    FConnection = std::move(connection);
}

void TODBCASEServerLink::Close() noexcept {
    if (!FConnection) {
        return;
    }
    try {
        FConnection->Disconnect();
    } catch (...) {
        // The link goes whatever the server answers.
    }
    FTransaction = nullptr;
    FConnection.reset();
}

bool TODBCASEServerLink::IsOpen() const noexcept {
    return FConnection && FConnection->GetConnected();
}

bool TODBCASEServerLink::IsLinkLost() const noexcept {
    const TTDS5Connector* connector = FConnection ? FConnection->Connector() : nullptr;
    return connector != nullptr && connector->LinkLost();
}

bool TODBCASEServerLink::IsFinishing() const noexcept {
    return FConnection && FConnection->Finishing();
}

void TODBCASEServerLink::SetRequestTimeout(int32_t seconds) {
    FRequestTimeout = seconds;
    if (FConnection) {
        FConnection->SetRequestTimeout(seconds);
    }
}

bool TODBCASEServerLink::AwaitSession(const TSessionGate& gate) {
    if (!FConnection) {
        return true;
    }
    return FConnection->AwaitSession({.TimeoutSeconds = gate.TimeoutSeconds,
                                      .Stop = gate.Stop,
                                      .Rollback = gate.Rollback,
                                      .NeverWait = gate.NeverWait,
                                      .ReadPending = gate.ReadPending});
}

void TODBCASEServerLink::WakeWaitingCalls() noexcept {
    if (FConnection) {
        FConnection->WakeWaitingCalls();
    }
}

bool TODBCASEServerLink::InTransaction() {
    TCRTransaction* transaction = FConnection ? FConnection->GetInternalTransaction() : nullptr;
    return transaction != nullptr && transaction->GetInTransactionChecked();
}

bool TODBCASEServerLink::InTransactionAtClose() {
    auto* transaction =
        FConnection ? dynamic_cast<TTDS5Transaction*>(FConnection->GetInternalTransaction()) : nullptr;
    return transaction != nullptr && transaction->GetInTransactionAtClose();
}

void TODBCASEServerLink::StartTransaction(int32_t isolationLevel) {
    // The transaction starts at the level it is given, which is the connection's: the
    // application's level holds for every transaction until it sets another.
    TCRTransaction* transaction = FConnection->GetInternalTransaction();
    transaction->SetProp(propIsolationLevel, static_cast<int64_t>(ToCoreLevel(isolationLevel)));
    transaction->StartTransaction();
}

void TODBCASEServerLink::Commit() {
    FConnection->GetInternalTransaction()->Commit();
}

void TODBCASEServerLink::Rollback() {
    FConnection->GetInternalTransaction()->Rollback();
}

TODBCServerLink::TEnds TODBCASEServerLink::TransactionEnds() noexcept {
    if (FTransaction == nullptr) {
        return {};
    }
    const TTransactionEnds ends = FTransaction->TransactionEnds();
    return {ends.WithoutError, ends.WithError};
}

void TODBCASEServerLink::ResetTransaction() noexcept {
    if (TCRTransaction* transaction = FConnection ? FConnection->GetInternalTransaction() : nullptr) {
        transaction->Reset();
    }
}

void TODBCASEServerLink::SetIsolationLevel(int32_t isolationLevel) {
    FConnection->SetIsolationLevel(ToCoreLevel(isolationLevel));
}

void TODBCASEServerLink::ResetSession() {
    FConnection->ResetSession(FConnectDatabase, ToCoreLevel(FConnectIsolationLevel));
}

std::string TODBCASEServerLink::GetDatabase() const {
    return FConnection ? FConnection->SessionDatabase() : std::string();
}

void TODBCASEServerLink::SetDatabase(const std::string& name) {
    FConnection->ChangeDatabase(name);
}

std::string TODBCASEServerLink::GetServerName() const {
    return FServerName;
}

std::string TODBCASEServerLink::GetServerVersion() const {
    return FConnection ? FConnection->GetServerVersion() : std::string();
}

std::string TODBCASEServerLink::GetUserName() const {
    if (!FConnection) {
        return {};
    }
    // The database user the server named at connect; the login when it named none.
    return !FConnection->CurrentUser().empty() ? FConnection->CurrentUser() : FConnection->GetUsername();
}

TCRConnection* TODBCASEServerLink::CoreConnection() noexcept {
    return FConnection.get();
}

}  // namespace halvik
