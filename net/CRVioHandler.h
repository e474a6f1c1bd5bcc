#pragma once

// The pluggable I/O handler contract and the transport that forwards to it.
//
// TCRIOHandler is implemented by the driver's TLS and SSH handlers (in security/): its
// Connect opens a connection to a host and returns an opaque handle; the other operations
// read, write, wait and set time-outs on such a handle. TCRVioHandler is a TCRVio that
// forwards every operation to a handler through the handle its Connect obtained; the TDS
// engine uses it to reach the server through TLS or SSH.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/CRVio.h"
#include "net/CRVioSocket.h"
#include "net/ScTransportOptions.h"

namespace halvik {

// The connection a handler opened (a TLS client, an SSH channel). Owned by the TCRVioHandler
// that asked for it.
class TCRIOHandle {
public:
    virtual ~TCRIOHandle() = default;
};

// A deadline for everything a handle's connection does: the TCP connect, a proxy's
// handshake, the TLS or SSH handshake, then every read, write and wait. A step that meets it
// fails with `Text` (a SocketException with code ETIMEDOUT), as TCRVio::SetDeadline does.
struct TCRIODeadline {
    std::chrono::steady_clock::time_point At;
    std::string Text;
};

// Contract of a pluggable secure transport. Owned by whoever created it (the TDS protocol
// object owns its TLS or SSH handler). Operations a subclass leaves out fail an assertion
// "Not overriden in an inherited class".
class TCRIOHandler {
public:
    virtual ~TCRIOHandler() = default;

    virtual void SetIsSecure(TCRIOHandle& handle, bool value) {}
    virtual bool GetIsSecure(TCRIOHandle& handle) { return false; }
    virtual void Renegotiate(TCRIOHandle& handle);
    // The name of the handler's kind; empty in the base.
    virtual std::string GetHandlerType() { return std::string(); }
    // Opens a connection; raises on failure. The caller owns the handle. With `deadline`
    // (null: none) the whole connect, the handler's own transport and handshake included,
    // ends by it, and the handle keeps it until SetDeadline changes it.
    virtual std::unique_ptr<TCRIOHandle> Connect(const std::string& hostname, int32_t port,
                                                 const THttpOptions* httpOptions,
                                                 const TProxyOptions* proxyOptions,
                                                 const TSSLOptions* sslOptions, const TSSHOptions* sshOptions,
                                                 TIPVersion ipVersion, const TCRIODeadline* deadline) = 0;
    // Moves the handle's deadline (null: clears it). Called by the thread that uses the
    // handle, while a reader on another thread may wait under the old one.
    virtual void SetDeadline(TCRIOHandle& handle, const TCRIODeadline* deadline) {}
    virtual void Disconnect(TCRIOHandle& handle);
    virtual int32_t ReadNoWait(TCRIOHandle& handle, std::span<uint8_t> buffer);
    virtual int32_t Read(TCRIOHandle& handle, std::span<uint8_t> buffer);
    // Whether ReadAvailable serves the handle now (false in the base).
    virtual bool CanReadAvailable(TCRIOHandle& handle) { return false; }
    // What the handle holds for the reader now, scattered over `slices` in order and taken
    // straight from the handler's own buffer (decrypted TLS data, an SSH channel's data), so
    // that no buffer of the transport's copies it once more: bytes taken, 0 when nothing is
    // there now, -1 at the end of the stream or on a failure (the read that follows reports
    // it without blocking). Called by the thread that reads.
    virtual int32_t ReadAvailable(TCRIOHandle& handle, std::span<const iovec> slices);
    virtual int32_t Write(TCRIOHandle& handle, std::span<const uint8_t> buffer);
    // After a Write that returned fewer bytes than asked: the failure's text and system error
    // code, which the transport records as its send error (empty text: none known).
    virtual std::pair<std::string, int32_t> WriteError(TCRIOHandle& handle) { return {}; }
    virtual bool WaitForData(TCRIOHandle& handle, int32_t timeoutMs);
    // Waits up to `timeoutMs` (-1: no limit) for something to read: true on plaintext the
    // handle holds or data arriving (or an end or failure the read that follows reports),
    // false on the time-out or when `wakeup` is signalled. Called by the thread that reads.
    // The base cannot wait for both: it answers true unless the wake-up is signalled, so the
    // read goes ahead and blocks as the handle's reads do.
    virtual bool WaitForDataOrWakeup(TCRIOHandle& handle, int32_t timeoutMs, const TVioWakeup& wakeup);
    // Ends the receive direction: a read blocked on another thread returns end of stream at
    // once, and later reads do too; writes still go out. Nothing in the base.
    virtual void ShutdownReceive(TCRIOHandle& handle) {}
    // Ends the handle's own transport (the TCP connection or tunnel under TLS, the SSH
    // server's connection) at once, from any thread, without waiting for a reader or writer:
    // a read or write blocked on it returns, failed. Nothing in the base.
    virtual void Shutdown(TCRIOHandle& handle) {}
    // Of the handle's own transport: whether a write of `bytes` of the caller's goes at once
    // (see TCRVio). Any thread.
    virtual TSendRoom SendRoom(TCRIOHandle& handle, int64_t bytes) { return TSendRoom::srUnknown; }
    virtual int32_t GetTimeout(TCRIOHandle& handle);
    virtual void SetTimeout(TCRIOHandle& handle, int32_t value);
};

// A transport over a TCRIOHandler. Keeps its own copies of the option sets. Without a handle
// reads and writes return 0 and time-outs are kept until the handle exists; so is the
// deadline, which the handler's Connect then receives.
class TCRVioHandler : public TCRVio {
public:
    TCRVioHandler(std::string hostname, int32_t port, TCRIOHandler& ioHandler,
                  const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                  const TSSLOptions* sslOptions, const TSSHOptions* sshOptions, TIPVersion ipVersion);
    ~TCRVioHandler() override;

    int32_t GetTimeout() override;
    void SetTimeout(int32_t value) override;
    int32_t GetReceiveTimeout() override { return GetTimeout(); }
    void SetReceiveTimeout(int32_t value) override { SetTimeout(value); }
    // Frees any earlier handle and asks the handler for a new one; a time-out set before is
    // applied to it.
    void Connect() override;
    // Disconnects the handle; keeps it (and the closed flag) until the next Connect.
    void Close() override;
    // The handler's read. Its receive time-out (a SocketException with code EAGAIN) gives 0
    // with the failure recorded, as on TCP; 0 at the end clears the receive failure.
    int32_t ReadNoWait(std::span<uint8_t> buffer) override;
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override;
    int32_t Read(std::span<uint8_t> buffer) override;
    int32_t Write(std::span<const uint8_t> buffer) override;
    // True once the handler serves ReadAvailable on the handle (TLS once secure, the SSH
    // tunnel): the background reader then takes the handler's bytes into its pages itself.
    bool CanReceiveNoWait() const override;
    bool WaitForData(int32_t timeoutMs) override;
    // Bytes this transport buffered count as readable; else the handler waits.
    bool WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup) override;
    void ShutdownReceive() override;
    // The handler's, for the handle (see TCRIOHandler); nothing or unknown without one.
    void Shutdown() override;
    TSendRoom SendRoom(int64_t bytes) override;
    // Also forwarded to the handle (and to the next Connect), so that the handler's own
    // transport and handshake end by it.
    void SetDeadline(std::chrono::steady_clock::time_point at, std::string text) override;
    void ClearDeadline() override;
    // Raise "Input/Output error": the handler transports have no asynchronous receive.
    void BeginRead(std::span<uint8_t> buffer, std::function<void()> callback) override;
    int32_t EndRead() override;

    void SetIsSecure(bool value);
    bool GetIsSecure();
    TCRIOHandle* Handle() { return FHandle.get(); }

protected:
    int32_t TryReceive(std::span<uint8_t> buffer) override;
    int32_t TryReceiveScattered(std::span<const iovec> slices) override;

private:
    // A write of `buffer` through the handler; a short count records the handler's reason.
    int32_t WriteThrough(std::span<const uint8_t> buffer);
    // The deadline as a handler takes it, or null without one.
    std::optional<TCRIODeadline> CurrentDeadline() const;

    TCRIOHandler& FIOHandler;  // not owned; outlives this transport
    std::unique_ptr<TCRIOHandle> FHandle;
    std::string FHostname;
    int32_t FPort;
    int32_t FTimeout = 0;
    TIPVersion FIPVersion;
    TProxyOptions FProxyOptions;
    THttpOptions FHttpOptions;
    TSSLOptions FSSLOptions;
    TSSHOptions FSSHOptions;
};

}  // namespace halvik
