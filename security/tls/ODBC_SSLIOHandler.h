#pragma once

// The driver's TLS transport: an I/O handler whose handles are TLS clients. Connect makes a
// client for the connection's settings (its key storage, CA and client certificate from the
// SSL options, the trust switches, the server's name), opens it plainly (TCP, through the
// proxy or the HTTP tunnel as the options say, or over an inner handler such as the SSH
// tunnel), and returns it; the transport's owner then switches it to secure, which runs the
// handshake before any byte of its own goes out.
//
// The handler is configured before use and may serve several connections one after another;
// each Connect makes a fresh client, owned by the transport that asked for it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/CRVioHandler.h"
#include "security/tls/ScSSLClient.h"

namespace halvik {

class TScStorage;

class TODBCSSLIOHandler final : public TCRIOHandler {
public:
    // The 21 suites the driver offers by default, in order of preference.
    static std::vector<TScSSLCipherAlgorithm> DefaultCipherSuites();

    TODBCSSLIOHandler();
    ~TODBCSSLIOHandler() override;

    std::vector<TScSSLCipherAlgorithm> CipherSuites;
    TScSSLProtocols Protocols{spTls1, spTls11, spTls12};
    // With Storage set (and no wallet location in the SSL options) the client uses it and
    // these names; else a storage of its own.
    std::shared_ptr<TScStorage> Storage;
    std::string CertName;
    std::string CACertName;
    TScSSLSecurityOptions SecurityOptions;
    bool DisableInsertEmptyFragment = true;
    // Called after the handler's own subject check.
    TScSSLClient::TValidationEvent OnServerCertificateValidation;

    // TLS inside another handler's connection (the SSH tunnel); not owned, null: TCP.
    TCRIOHandler* InternalIOHandler() const noexcept { return FInternalIOHandler; }
    void SetInternalIOHandler(TCRIOHandler* handler);

    std::unique_ptr<TCRIOHandle> Connect(const std::string& hostname, int32_t port, const THttpOptions* httpOptions,
                                         const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions,
                                         const TSSHOptions* sshOptions, TIPVersion ipVersion,
                                         const TCRIODeadline* deadline) override;
    void SetDeadline(TCRIOHandle& handle, const TCRIODeadline* deadline) override;
    void Disconnect(TCRIOHandle& handle) override;
    void SetIsSecure(TCRIOHandle& handle, bool value) override;
    bool GetIsSecure(TCRIOHandle& handle) override;
    void Renegotiate(TCRIOHandle& handle) override;
    std::string GetHandlerType() override { return "ssl"; }
    // The data calls raise a failure of the TLS session as a SocketException (ECONNRESET): the
    // link is gone, as when TCP ends.
    int32_t ReadNoWait(TCRIOHandle& handle, std::span<uint8_t> buffer) override;
    int32_t Read(TCRIOHandle& handle, std::span<uint8_t> buffer) override;
    // Once secure: the client's decrypted bytes straight into the reader's slices.
    bool CanReadAvailable(TCRIOHandle& handle) override;
    int32_t ReadAvailable(TCRIOHandle& handle, std::span<const iovec> slices) override;
    int32_t Write(TCRIOHandle& handle, std::span<const uint8_t> buffer) override;
    bool WaitForData(TCRIOHandle& handle, int32_t timeoutMs) override;
    bool WaitForDataOrWakeup(TCRIOHandle& handle, int32_t timeoutMs, const TVioWakeup& wakeup) override;
    void ShutdownReceive(TCRIOHandle& handle) override;
    // Ends the client's own transport (TCP or the HTTP tunnel) and the inner handler's
    // connection that carries it (the SSH tunnel), from any thread: a read or write blocked on
    // either returns, failed.
    void Shutdown(TCRIOHandle& handle) override;
    TSendRoom SendRoom(TCRIOHandle& handle, int64_t bytes) override;
    int32_t GetTimeout(TCRIOHandle& handle) override;
    void SetTimeout(TCRIOHandle& handle, int32_t value) override;

    // The subject check against an expected subject ("CN=x, O=y"; empty: none): the
    // certificate's attributes and the expected ones, each trimmed, compared as sorted
    // lists (case counts; "ST=" stands for "S="). A mismatch adds csInvalidSubjectName.
    static void CheckServerSubject(const std::string& expected, const TScCertificate* leaf, bool haveChain,
                                   TScCertificateStatusSet& status);

private:
    static TScSSLClient& ClientOf(TCRIOHandle& handle);
    // Steps of Connect that fill the client's key storage and names from the SSL options.
    void SetUpStorage(TScSSLClient& client, const TSSLOptions* sslOptions);

    TCRIOHandler* FInternalIOHandler = nullptr;
    std::unique_ptr<TCRVioHandler> FInternalVio;
};

}  // namespace halvik
