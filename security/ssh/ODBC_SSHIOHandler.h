#pragma once

// The driver's SSH tunnel: an I/O handler whose handles are direct-tcpip channels through an
// SSH server. Connect logs in to the SSH server named by the SSH options (public key with the
// client key file, else password, retried once as keyboard-interactive with the same
// password), checks its host key, and opens a channel from the SSH server to the database
// host and port; every byte of the TDS conversation then travels through that channel.
//
// Host keys. With `ServerKey` (a key file: one-line .pub or RFC 4716) the server's key must
// equal it. Without, the first key seen for a host is stored in the storage folder (`Path`)
// under the host name + KeyNameSuffix and trusted; a later connect accepts only that key, and
// the stored key is never replaced, also when several first connects race (the file is
// created only when absent). A key that cannot be stored is refused: trusting every server
// on every connect would be no check at all.
//
// Secrets stay in memory: the client key is read from its file for the connect and never
// written anywhere; only public server keys go to the folder.
//
// The whole connect (TCP, key exchange, authentication and its retry, the channel open) ends
// by the login deadline the transport hands over; the channel's reads during the login too,
// until the deadline is cleared.
//
// One handler may serve several connections one after another; each Connect makes a fresh
// client and channel, owned by the handle the transport keeps.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/CRVioHandler.h"

namespace halvik {

class TScKey;

class TODBCSSHIOHandler final : public TCRIOHandler {
public:
    // Appended to the base of every key name the tunnel keeps (stored files rely on it).
    static constexpr std::string_view KeyNameSuffix = "861690563F1B";

    TODBCSSHIOHandler();
    ~TODBCSSHIOHandler() override;

    std::string GetHandlerType() override { return "ssh"; }
    // hostname and port name the database server as the SSH server reaches it; the SSH
    // server itself and the credentials come from sshOptions (required). sslOptions and
    // ipVersion are not used.
    std::unique_ptr<TCRIOHandle> Connect(const std::string& hostname, int32_t port, const THttpOptions* httpOptions,
                                         const TProxyOptions* proxyOptions, const TSSLOptions* sslOptions,
                                         const TSSHOptions* sshOptions, TIPVersion ipVersion,
                                         const TCRIODeadline* deadline) override;
    void SetDeadline(TCRIOHandle& handle, const TCRIODeadline* deadline) override;
    void Disconnect(TCRIOHandle& handle) override;
    int32_t ReadNoWait(TCRIOHandle& handle, std::span<uint8_t> buffer) override;
    int32_t Read(TCRIOHandle& handle, std::span<uint8_t> buffer) override;
    // The channel's buffered data straight into the reader's slices.
    bool CanReadAvailable(TCRIOHandle& handle) override;
    int32_t ReadAvailable(TCRIOHandle& handle, std::span<const iovec> slices) override;
    // All of buffer, or 0 with the failure kept for WriteError: a write never reports bytes
    // the channel did not take.
    int32_t Write(TCRIOHandle& handle, std::span<const uint8_t> buffer) override;
    std::pair<std::string, int32_t> WriteError(TCRIOHandle& handle) override;
    bool WaitForData(TCRIOHandle& handle, int32_t timeoutMs) override;
    bool WaitForDataOrWakeup(TCRIOHandle& handle, int32_t timeoutMs, const TVioWakeup& wakeup) override;
    void ShutdownReceive(TCRIOHandle& handle) override;
    // Of the connection to the SSH server.
    void Shutdown(TCRIOHandle& handle) override;
    // Seconds; 0 waits without limit.
    int32_t GetTimeout(TCRIOHandle& handle) override;
    void SetTimeout(TCRIOHandle& handle, int32_t value) override;

    // The key's SHA-256 fingerprint as OpenSSH prints it ("SHA256:" and unpadded Base64).
    static std::string Fingerprint(const TScKey& key);
};

}  // namespace halvik
