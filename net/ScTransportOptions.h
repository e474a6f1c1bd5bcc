#pragma once

// Settings of the alternative ways to reach a server: HTTP tunnel, SOCKS or HTTP proxy, TLS
// and SSH tunnel. The data-access connection owns one object of each kind and fills it from
// its connection options; transports always keep copies of their own (Assign).
// Plain values; not thread-safe.

#include <cstdint>
#include <string>

#include "crypto/SecureMemory.h"

namespace halvik {

// With a proxy host set: svNoSocks selects an HTTP CONNECT proxy, the others SOCKS 4 or 5.
enum class TCRSocksVersion : uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks5 = 2 };

class TProxyOptions {
public:
    std::string Hostname;  // empty: no proxy
    int32_t Port = 0;
    std::string Username;
    TSecretString Password;  // wiped when replaced or freed
    TCRSocksVersion SocksVersion = TCRSocksVersion::svNoSocks;
    bool ResolveDNS = true;  // resolve target names locally before a SOCKS 5 request
    // Set by the HTTP client: with svNoSocks the TCP transport leaves the HTTP proxy to its
    // caller and connects to the proxy host without a CONNECT handshake.
    bool HttpProxyByCaller = false;

    void Assign(const TProxyOptions& source) { *this = source; }
};

class THttpOptions {
public:
    bool Enabled = false;
    std::string Url;
    std::string Username;
    TSecretString Password;  // wiped when replaced or freed
    bool TrustServerCertificate = false;

    // Not owned; the owner keeps and frees it. Null at first.
    TProxyOptions* ProxyOptions() const { return FProxyOptions; }
    void SetProxyOptions(TProxyOptions* options) { FProxyOptions = options; }

    // Copies the published settings; the referenced proxy settings are copied into this
    // object's referenced proxy settings when both exist (the references stay as they are).
    void Assign(const THttpOptions& source) {
        Enabled = source.Enabled;
        Url = source.Url;
        Username = source.Username;
        Password = source.Password;
        TrustServerCertificate = source.TrustServerCertificate;
        if (FProxyOptions != nullptr && source.FProxyOptions != nullptr) {
            FProxyOptions->Assign(*source.FProxyOptions);
        }
    }

private:
    TProxyOptions* FProxyOptions = nullptr;
};

class TSSLOptions {
public:
    bool Enabled = false;
    std::string CA;
    std::string Cert;
    std::string Key;
    std::string Cipher;
    bool IgnoreServerCertificateValidity = false;
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
    bool TrustServerCertificate = false;
    // Not set by any connection option; copied by Assign.
    bool TrustSelfSignedCertificate = false;
    std::string WalletLocation;
    std::string SecurityText;
    std::string ServerName;

    void Assign(const TSSLOptions& source) { *this = source; }
};

class TSSHOptions {
public:
    bool Enabled = false;
    std::string Hostname;
    int32_t Port = 0;
    std::string Username;
    TSecretString Password;  // wiped when replaced or freed
    std::string ClientKey;
    TSecretString ClientKeyPassword;  // wiped when replaced or freed
    std::string ServerKey;
    std::string Path;

    void Assign(const TSSHOptions& source) { *this = source; }
};

}  // namespace halvik
