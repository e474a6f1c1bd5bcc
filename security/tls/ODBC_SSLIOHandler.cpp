#include "security/tls/ODBC_SSLIOHandler.h"

#include <algorithm>
#include <cerrno>

#include "crypto/ScError.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ODBCSsoStorage.h"
#include "security/keystore/ScStorage.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

// A failure of the TLS session once data moves (the transport ended without close_notify, an
// alert, a record that fails its check) ends the link for good: it reaches the transport's user
// as a failure of the transport, as the end or reset of a TCP connection does, so that the
// engine takes the link as lost.
template <typename TCall>
auto AsLinkFailure(TCall call) -> decltype(call()) {
    try {
        return call();
    } catch (const EScError& e) {
        throw SocketException(e.Message(), ECONNRESET);
    }
}

std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> SplitTrimmed(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(Trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Adds a certificate loaded from file to the storage under prefix and the list's count.
std::shared_ptr<TScCertificate> AddCertificate(TScStorage& storage, const std::string& prefix,
                                               const std::string& file, const std::string& keyFile) {
    const auto list = storage.GetCertificates();
    auto certificate = TScCertificate::Create();
    certificate->ImportFromFile(file);
    if (!keyFile.empty()) {
        certificate->GetKey()->ImportFromFile(keyFile, {});
    }
    certificate->SetName(prefix + std::to_string(list->GetCount()));
    list->Add(certificate);
    return certificate;
}

}  // namespace

std::vector<TScSSLCipherAlgorithm> TODBCSSLIOHandler::DefaultCipherSuites() {
    return {caECDHE_RSA_AES_256_GCM_SHA384, caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_256_CBC_SHA,
            caECDHE_RSA_AES_128_CBC_SHA,    caECDHE_RSA_AES_256_CBC_SHA384, caECDHE_RSA_AES_128_CBC_SHA256,
            caECDHE_RSA_3DES_168_CBC_SHA,   caDHE_RSA_AES_256_GCM_SHA384,   caDHE_RSA_AES_128_GCM_SHA256,
            caDHE_RSA_AES_256_CBC_SHA,      caDHE_RSA_AES_128_CBC_SHA,      caDHE_RSA_AES_256_CBC_SHA256,
            caDHE_RSA_AES_128_CBC_SHA256,   caDHE_RSA_3DES_168_CBC_SHA,     caRSA_AES_256_GCM_SHA384,
            caRSA_AES_128_GCM_SHA256,       caRSA_AES_256_CBC_SHA,          caRSA_AES_128_CBC_SHA,
            caRSA_AES_256_CBC_SHA256,       caRSA_AES_128_CBC_SHA256,       caRSA_3DES_168_CBC_SHA};
}

TODBCSSLIOHandler::TODBCSSLIOHandler() : CipherSuites(DefaultCipherSuites()) {}

TODBCSSLIOHandler::~TODBCSSLIOHandler() = default;

void TODBCSSLIOHandler::SetInternalIOHandler(TCRIOHandler* handler) {
    if (handler == FInternalIOHandler) {
        return;
    }
    FInternalVio.reset();
    FInternalIOHandler = handler;
}

TScSSLClient& TODBCSSLIOHandler::ClientOf(TCRIOHandle& handle) {
    auto* client = dynamic_cast<TScSSLClient*>(&handle);
    if (client == nullptr) {
        throw EScError(seInvalidObjectClass);
    }
    return *client;
}

void TODBCSSLIOHandler::SetUpStorage(TScSSLClient& client, const TSSLOptions* ssl) {
    std::shared_ptr<TScStorage> storage;
    if (ssl != nullptr && !ssl->WalletLocation.empty()) {
        auto wallet = TODBCSsoFileStorage::Create();
        wallet->SetLocation(ssl->WalletLocation);
        (void)wallet->GetCertificates();  // reads the wallet now: a missing file fails the connect
        storage = std::move(wallet);
    } else if (Storage) {
        storage = Storage;
        client.SetCACertName(CACertName);
        client.SetCertName(CertName);
    } else {
        storage = TScMemoryStorage::Create();
    }
    client.SetStorage(storage);
    if (ssl == nullptr) {
        return;
    }
    if (client.CACertName().empty() && !ssl->CA.empty()) {
        client.SetCACertName(AddCertificate(*storage, "cacert", ssl->CA, {})->GetName());
    }
    if (client.CertName().empty() && !ssl->Cert.empty()) {
        client.SetCertName(AddCertificate(*storage, "cert", ssl->Cert, ssl->Key)->GetName());
    }
}

std::unique_ptr<TCRIOHandle> TODBCSSLIOHandler::Connect(const std::string& hostname, int32_t port,
                                                        const THttpOptions* httpOptions,
                                                        const TProxyOptions* proxyOptions,
                                                        const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                                                        TIPVersion ipVersion, const TCRIODeadline* deadline) {
    if (FInternalIOHandler != nullptr) {
        FInternalVio = std::make_unique<TCRVioHandler>(hostname, port, *FInternalIOHandler, httpOptions, proxyOptions,
                                                       sslOptions, sshOptions, ipVersion);
        if (deadline != nullptr) {
            FInternalVio->SetDeadline(deadline->At, deadline->Text);
        }
        try {
            FInternalVio->Connect();
        } catch (...) {
            FInternalVio.reset();
            FInternalIOHandler = nullptr;
            throw;
        }
    }
    try {
        auto client = std::make_unique<TScSSLClient>();
        if (proxyOptions != nullptr) {
            client->SetProxyOptions(*proxyOptions);
        }
        if (httpOptions != nullptr) {
            client->SetHttpOptions(*httpOptions);
        }
        client->SetHostName(hostname);
        client->SetPort(port);
        client->SetCipherSuites(CipherSuites);
        client->SetProtocols(Protocols);
        client->SetDisableInsertEmptyFragment(DisableInsertEmptyFragment);
        client->SetIPVersion(ipVersion);
        if (deadline != nullptr) {
            client->SetDeadline(deadline->At, deadline->Text);
        }

        TScSSLSecurityOptions security = SecurityOptions;
        if (sslOptions != nullptr) {
            security.IgnoreServerCertificateValidity = sslOptions->IgnoreServerCertificateValidity;
            security.IgnoreServerCertificateConstraints = sslOptions->IgnoreServerCertificateConstraints;
            security.IgnoreServerCertificateInsecurity = sslOptions->IgnoreServerCertificateInsecurity;
            security.TrustServerCertificate = sslOptions->TrustServerCertificate;
            security.TrustSelfSignedCertificate = sslOptions->TrustSelfSignedCertificate;
            security.ServerName = sslOptions->ServerName;
            security.ServerCertDN = sslOptions->SecurityText;
        }
        SetUpStorage(*client, sslOptions);
        if (!client->CACertName().empty()) {
            // A CA the user names is trusted as given, whatever it signs with.
            security.IgnoreServerCertificateInsecurity = true;
        }
        client->SetSecurityOptions(security);
        client->SetOnServerCertificateValidation(
            [expected = security.ServerCertDN, next = OnServerCertificateValidation](
                TScSSLClient& sender, const TScCertificate& leaf,
                const std::vector<std::shared_ptr<TScCertificate>>& chain, TScCertificateStatusSet& status) {
                CheckServerSubject(expected, &leaf, true, status);
                if (next) {
                    next(sender, leaf, chain, status);
                }
            });

        if (FInternalVio) {
            TCRVioHandler* inner = FInternalVio.get();
            // The waits for data watch the tunnel: its bytes reach the TLS client only
            // through a read, so a wait on the client alone would last its whole time-out.
            // A tunnel read that waited out its time-out returns 0 with the failure recorded;
            // to the TLS client 0 is the end of the stream (it would close the connection as
            // cut), so the time-out is raised as it was recorded: the read reports it and the
            // connection stays usable, as over TCP.
            client->CreateSecureConnection(
                [inner](std::span<uint8_t> buffer) {
                    const int32_t n = inner->ReadNoWait(buffer);
                    if (n <= 0 && !buffer.empty() && inner->LastReceiveErrorCode() == EAGAIN) {
                        throw SocketException(inner->LastReceiveError(), EAGAIN);
                    }
                    return n;
                },
                [inner](std::span<const uint8_t> data) {
                    if (inner->Write(data) != static_cast<int32_t>(data.size())) {
                        throw EScError(seCannotWriteSocketData);
                    }
                },
                [inner](int32_t timeoutMs, const TVioWakeup& wakeup) {
                    return inner->WaitForDataOrWakeup(timeoutMs, wakeup);
                });
        } else {
            client->Connect();
        }
        return client;
    } catch (...) {
        FInternalVio.reset();
        throw;
    }
}

void TODBCSSLIOHandler::CheckServerSubject(const std::string& expected, const TScCertificate* leaf, bool haveChain,
                                           TScCertificateStatusSet& status) {
    if (expected.empty()) {
        return;
    }
    if (leaf == nullptr) {
        status |= StatusBit(csInvalidSubjectName);
        return;
    }
    if (!haveChain) {
        status |= StatusBit(csUnknownCriticalExtension);
        return;
    }
    auto actual = SplitTrimmed(leaf->GetSubjectName().ToString(), ';');
    auto wanted = SplitTrimmed(expected, ',');
    for (auto& part : wanted) {
        if (const size_t at = part.find("ST="); at != std::string::npos) {
            part.replace(at, 3, "S=");
        }
    }
    std::sort(actual.begin(), actual.end());
    std::sort(wanted.begin(), wanted.end());
    if (actual != wanted) {
        status |= StatusBit(csInvalidSubjectName);
    }
}

void TODBCSSLIOHandler::SetDeadline(TCRIOHandle& handle, const TCRIODeadline* deadline) {
    TScSSLClient& client = ClientOf(handle);
    if (deadline != nullptr) {
        client.SetDeadline(deadline->At, deadline->Text);
        if (FInternalVio) {
            FInternalVio->SetDeadline(deadline->At, deadline->Text);
        }
    } else {
        client.ClearDeadline();
        if (FInternalVio) {
            FInternalVio->ClearDeadline();
        }
    }
}

void TODBCSSLIOHandler::Disconnect(TCRIOHandle& handle) {
    ClientOf(handle).Disconnect();
    if (FInternalIOHandler != nullptr) {
        FInternalVio.reset();
    }
}

void TODBCSSLIOHandler::SetIsSecure(TCRIOHandle& handle, bool value) {
    ClientOf(handle).SetIsSecure(value);
}

bool TODBCSSLIOHandler::GetIsSecure(TCRIOHandle& handle) {
    return ClientOf(handle).GetIsSecure();
}

void TODBCSSLIOHandler::Renegotiate(TCRIOHandle& handle) {
    ClientOf(handle).Renegotiate();
}

int32_t TODBCSSLIOHandler::ReadNoWait(TCRIOHandle& handle, std::span<uint8_t> buffer) {
    return AsLinkFailure([&] { return ClientOf(handle).ReadNoWait(buffer); });
}

int32_t TODBCSSLIOHandler::Read(TCRIOHandle& handle, std::span<uint8_t> buffer) {
    return AsLinkFailure([&] { return ClientOf(handle).ReadBuffer(buffer); });
}

bool TODBCSSLIOHandler::CanReadAvailable(TCRIOHandle& handle) {
    return ClientOf(handle).GetIsSecure();
}

int32_t TODBCSSLIOHandler::ReadAvailable(TCRIOHandle& handle, std::span<const iovec> slices) {
    return AsLinkFailure([&] { return ClientOf(handle).ReadAvailable(slices); });
}

int32_t TODBCSSLIOHandler::Write(TCRIOHandle& handle, std::span<const uint8_t> buffer) {
    return AsLinkFailure([&] { return ClientOf(handle).WriteBuffer(buffer); });
}

bool TODBCSSLIOHandler::WaitForData(TCRIOHandle& handle, int32_t timeoutMs) {
    return ClientOf(handle).WaitForData(timeoutMs);
}

bool TODBCSSLIOHandler::WaitForDataOrWakeup(TCRIOHandle& handle, int32_t timeoutMs, const TVioWakeup& wakeup) {
    return ClientOf(handle).WaitForDataOrWakeup(timeoutMs, wakeup);
}

void TODBCSSLIOHandler::Shutdown(TCRIOHandle& handle) {
    ClientOf(handle).ShutdownTransport();
    if (FInternalVio) {
        // Inside a tunnel the client's transport is the tunnel's connection, which the client
        // reaches only through the handler's calls: ending the carrier ends the TLS inside it
        // as fast as the tunnel alone ends, where a write stuck in it would otherwise wait out
        // the tunnel's own limit.
        FInternalVio->Shutdown();
    }
}

TSendRoom TODBCSSLIOHandler::SendRoom(TCRIOHandle& handle, int64_t bytes) {
    return ClientOf(handle).TransportSendRoom(bytes);
}

void TODBCSSLIOHandler::ShutdownReceive(TCRIOHandle& handle) {
    ClientOf(handle).ShutdownReceive();
    if (FInternalVio) {
        FInternalVio->ShutdownReceive();
    }
}

int32_t TODBCSSLIOHandler::GetTimeout(TCRIOHandle& handle) {
    return ClientOf(handle).Timeout();
}

void TODBCSSLIOHandler::SetTimeout(TCRIOHandle& handle, int32_t value) {
    ClientOf(handle).SetTimeout(value);
    if (FInternalVio) {
        // Inside the tunnel the TLS client's reads wait in the tunnel's: its limit is theirs.
        FInternalVio->SetTimeout(value);
    }
}

}  // namespace halvik
