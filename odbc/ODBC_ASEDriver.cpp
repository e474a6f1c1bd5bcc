#include "odbc/ODBC_ASEDriver.h"

#include <array>
#include <string_view>

#include "odbc/ODBC_ConnectionString.h"

namespace halvik {

namespace {

using namespace std::string_view_literals;

constexpr std::array DataSourceSynonyms = {"Host"sv, "Server"sv};
constexpr std::array IpVersionSynonyms = {"IPVersion"sv};
constexpr std::array MultipleConnectionsSynonyms = {"Multiple Connections"sv};
constexpr std::array UserIdSynonyms = {"UserID"sv, "UID"sv, "User"sv, "User Name"sv, "UserName"sv};
constexpr std::array PasswordSynonyms = {"PWD"sv};
constexpr std::array TimeoutSynonyms = {"ConnectionTimeout"sv, "Connect Timeout"sv, "ConnectTimeout"sv};
constexpr std::array UseUnicodeSynonyms = {"UseUnicode"sv};
constexpr std::array UseSslSynonyms = {"UseSSL"sv};
constexpr std::array SslCaCertSynonyms = {"SSL CACert"sv};
constexpr std::array SslValiditySynonyms = {"SSLIgnoreServerCertificateValidity"sv};
constexpr std::array SslConstraintsSynonyms = {"SSLIgnoreServerCertificateConstraints"sv};
constexpr std::array SslTrustSynonyms = {"SSLTrustServerCertificate"sv};
constexpr std::array SslInsecuritySynonyms = {"SSLIgnoreServerCertificateInsecurity"sv};
constexpr std::array UseHttpSynonyms = {"UseHttp"sv};
constexpr std::array HttpUserSynonyms = {"Http Username"sv};
constexpr std::array HttpTrustSynonyms = {"HttpTrustServerCertificate"sv};
constexpr std::array ProxyHostSynonyms = {"Proxy Hostname"sv};
constexpr std::array ProxyUserSynonyms = {"Proxy Username"sv};
constexpr std::array UseSshSynonyms = {"UseSSH"sv};
constexpr std::array SshHostSynonyms = {"SSH Hostname"sv};
constexpr std::array SshUserSynonyms = {"SSH Username"sv};
constexpr std::array SshClientKeySynonyms = {"SSH ClientKey"sv};
constexpr std::array SshClientKeyPasswordSynonyms = {"SSH ClientKeyPassword"sv};
constexpr std::array SshServerKeySynonyms = {"SSH ServerKey"sv};
constexpr std::array SshStorageSynonyms = {"SSH StoragePath"sv, "SSHStoragePath"sv};

// The ASE additions to the ODBC keys, then the server's keys, in registration order.
constexpr std::array<TSettingKey, 37> AseOwnKeys = {{
    {"AllowFixedTypes", {}},
    {"Data Source", DataSourceSynonyms},
    {"Port", {}},
    {"Database", {}},
    {"IP Version", IpVersionSynonyms},
    {"MultipleConnections", MultipleConnectionsSynonyms},
    {"QuotedIdentifier", {}},
    {"User ID", UserIdSynonyms},
    {"Password", PasswordSynonyms},
    {"Connection Timeout", TimeoutSynonyms},
    {"Use Unicode", UseUnicodeSynonyms},
    {"Use SSL", UseSslSynonyms},
    {"SSL CA Cert", SslCaCertSynonyms},
    {"SSL Cert", {}},
    {"SSL Key", {}},
    {"SSL Ignore Server Certificate Validity", SslValiditySynonyms},
    {"SSL Ignore Server Certificate Constraints", SslConstraintsSynonyms},
    {"SSL Trust Server Certificate", SslTrustSynonyms},
    {"Ignore Server Certificate Insecurity", SslInsecuritySynonyms},
    {"Use Http", UseHttpSynonyms},
    {"Http Url", {}},
    {"Http User Name", HttpUserSynonyms},
    {"Http Password", {}},
    {"Http Trust Server Certificate", HttpTrustSynonyms},
    {"Proxy Host Name", ProxyHostSynonyms},
    {"Proxy Port", {}},
    {"Proxy User Name", ProxyUserSynonyms},
    {"Proxy Password", {}},
    {"Use SSH", UseSshSynonyms},
    {"SSH Host name", SshHostSynonyms},
    {"SSH Port", {}},
    {"SSH User Name", SshUserSynonyms},
    {"SSH Password", {}},
    {"SSH Client Key", SshClientKeySynonyms},
    {"SSH Client Key Password", SshClientKeyPasswordSynonyms},
    {"SSH Server Key", SshServerKeySynonyms},
    {"SSH Storage Path", SshStorageSynonyms},
}};

constexpr auto AseKeys = WithOdbcKeys(AseOwnKeys);

}  // namespace

std::shared_ptr<TODBCEnvironment> TODBCASEEnvironment::Make() {
    return std::make_shared<TODBCASEEnvironment>();
}

std::shared_ptr<TODBCConnection> TODBCASEEnvironment::MakeConnection() {
    return std::make_shared<TODBCASEConnection>(
        std::static_pointer_cast<TODBCEnvironment>(shared_from_this()));
}

std::span<const TSettingKey> TODBCASEConnection::GetSettingKeys() const {
    return AseKeys;
}

}  // namespace halvik
