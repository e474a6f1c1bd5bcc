#pragma once

// Secure connections: a transport joined to a TLS controller. TCustomSecureConnection keeps
// the options, the time-out and the last failures and switches between plain and TLS
// operation; TSecureSocket runs over a TCRVio transport (TCP or the HTTP tunnel) and, once
// the handshake is done and something reads, reads the transport on its receive thread;
// TSecureConnection runs over two application callbacks.
//
// Threads: one writer (Write), one reader (Read, ReadNoWait, ReadAvailable, WaitForData) and
// any thread for Disconnect and Shutdown may run at once (the TDS engine's writer, its
// background reader and SQLCancel). Connect, StartSecure and SetIsSecure run while nobody
// reads or writes. Each direction keeps its own failure: one thread never frees what another
// raises.
//
// The controller: made, replaced and freed only by the thread that connects (Connect,
// StartSecure, whose failed handshake frees it) and by the destructor; the transport's
// receive thread uses it from the first read after a handshake until the transport closes,
// which Connect and the destructor wait for before they free it. The reader's and the
// writer's calls (Write, ReadNoWait, Read, ReadAvailable, Renegotiate) and the setters use it
// directly, as they never overlap a connect. The calls that may come from any thread at any
// time, also while another connects and a failed handshake frees the controller (Disconnect,
// Shutdown, WaitForData, GetAvailable, HasData, ReceiveEnded, GetLastException,
// GetSessionInfo, IsSecure), hold it through SharedController for as long as they use it, and
// start no transport reads while a handshake runs (it reads the transport itself).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/CRVio.h"
#include "net/CRVioSocket.h"
#include "net/ScTransportOptions.h"
#include "security/tls/ScSecureController.h"
#include "security/tls/ScSecurityOptions.h"

namespace halvik {

class IScRandom;
class TCRVioTcp;
class TScCancellationToken;

class TCustomSecureConnection {
public:
    using TDataHandler = std::function<void()>;
    using TCloseHandler = std::function<void()>;
    // Builds the handshake layer of a new controller over its record layer.
    using THandshakeFactory =
        std::function<std::unique_ptr<THandshakeLayer>(TRecordLayer& recordLayer, const TScSecurityOptions& options)>;

    TCustomSecureConnection();
    virtual ~TCustomSecureConnection();

    TCustomSecureConnection(const TCustomSecureConnection&) = delete;
    TCustomSecureConnection& operator=(const TCustomSecureConnection&) = delete;

    void SetSecurityOptions(const TScSecurityOptions& options);
    const TScSecurityOptions& Options() const noexcept { return FOptions; }

    // How a controller gets its handshake layer. Without one the options' end decides: the
    // TLS 1.0-1.2 client or server handshake.
    void SetHandshakeFactory(THandshakeFactory factory) { FHandshakeFactory = std::move(factory); }
    // The random source of the controllers (the key code's process-wide one by default).
    void SetRandom(IScRandom& random) noexcept { FRandom = &random; }
    // Decrypted bytes that may wait for the reader before the transport reads stop (the
    // controller's default: 4 MiB); below half of it they resume.
    void SetReceiveBufferLimit(size_t limit) noexcept { FReceiveBufferLimit = limit; }

    bool IsSecure() const noexcept { return FIsSecure.load(); }
    // Switching on over an open connection starts TLS; switching off only clears the flag.
    void SetIsSecure(bool value);

    // Sends every byte; returns the count. Secure: SocketException "Socket error" without a
    // connection or controller; a failure is kept as the send direction's and raised.
    int32_t Write(std::span<const uint8_t> buffer);
    // What is there now (secure: decrypted bytes, waiting as the options' time-out allows
    // when input is asynchronous); 0 at the end. A failure is kept as the receive direction's;
    // so is a wait that passes the time-out with nothing to deliver, raised as the transport
    // raises its receive time-out (the connection stays usable).
    int32_t ReadNoWait(std::span<uint8_t> buffer);
    // ReadNoWait until the buffer is full, a call returns 0, or the options' time-out has
    // passed since the start; returns the count. A failure after some bytes came ends it with
    // those bytes; the next read raises it again (a time-out) or meets it (a failure).
    int32_t Read(std::span<uint8_t> buffer);
    // Secure: the decrypted bytes there now, scattered over `slices` in order and taken
    // straight from the receive buffer (no copy of our own on the way); when none are there
    // but the source has bytes (SourceReadable), one ReadNoWait first, into the first slice.
    // 0 when nothing is there, -1 at the end, on a failure, or when not secure (a read then
    // reports it).
    int32_t ReadAvailable(std::span<const iovec> slices);
    // True once nothing more will be decrypted (the controller closed, or close_notify came).
    bool ReceiveEnded() const;

    // A copy of the session (it shares the peer's certificate); null without a controller.
    std::unique_ptr<TScSSLSessionInfo> GetSessionInfo() const;
    // Up to TLS 1.2: a new handshake over the connection (the client's hello goes out now;
    // writes wait for its end); TLS 1.3 renews the keys with KeyUpdate. Nothing while a
    // handshake runs. seRenegotiationDenied when the server lacks secure renegotiation;
    // SocketException "Socket error" without a controller.
    void Renegotiate();

    // Seconds; 0 (no limit) is kept as 2147483647. The options' time-out becomes
    // seconds * 1000 milliseconds (0: no limit; 2147483647 above 2147483 seconds).
    virtual void SetTimeout(int32_t seconds);
    int32_t Timeout() const noexcept { return FTimeout; }

    // Creates the controller and runs the handshake. A failure is kept, the controller
    // freed and the failure raised. With a controller (TLS switched off after close_notify
    // both ways, and on again) the controller reconnects: a new full handshake over the
    // same transport; a failure is kept and raised.
    virtual void StartSecure();
    // Called on the thread that delivers data (for a socket, its receive thread).
    virtual void SetOnDataReceived(TDataHandler handler);
    virtual void SetOnClose(TCloseHandler handler) = 0;
    virtual int32_t GetAvailable();
    virtual bool GetConnected() = 0;
    virtual bool HasData();
    // Opens the connection (a token's Cancel aborts it) and, when secure, starts TLS.
    virtual void Connect(TScCancellationToken* token) = 0;
    // True once count bytes wait; timeoutMs 0 polls, negative waits without limit.
    virtual bool WaitForData(int32_t timeoutMs);
    // Sends close_notify (secure); every failure is swallowed.
    virtual void Shutdown();
    // Closes TLS (no close_notify) and the transport. A failure is kept and raised.
    virtual void Disconnect() = 0;
    // The failure kept last (a copy that stays valid), else the controller's.
    virtual std::exception_ptr GetLastException();

protected:
    virtual void SendData(std::span<const uint8_t> data) = 0;
    // The controller's queued records, in order (SendData for each by default).
    virtual void SendGathered(std::span<const std::span<const uint8_t>> pieces);
    // One receive: bytes read, 0 or less at the end.
    virtual int32_t ReceiveData(std::span<uint8_t> buffer) = 0;
    virtual void DoClose() = 0;
    // The controller's settings, from the options.
    virtual TSecureControllerSettings ControllerSettings() const;
    // Runs after the handshake (the socket prepares its transport reads here).
    virtual void AfterStartSecure() {}
    // Runs before whatever waits for received bytes (a read, a wait, the available count, a
    // renegotiation, a data handler) with the controller it uses: a socket starts its
    // transport reads at the first of them after the handshake, so that a connection that
    // only writes never starts a receive thread.
    virtual void StartReceiving(TSecureController& controller) { (void)controller; }
    // Runs on the reader's thread after each secure read.
    virtual void AfterReceive() {}
    // Whether the transport has bytes for the controller (or its end) that only a read
    // brings in: false where a receive thread feeds the controller.
    virtual bool SourceReadable() { return false; }
    // A secure read over asynchronous input waited out the time-out with nothing to
    // deliver: raises the transport's receive time-out (code EAGAIN, or the deadline's).
    virtual void RaiseReceiveTimeout() {}

    // The direction a failure belongs to; kept as a copy and the latest one remembered.
    void KeepFailure(TVioDirection direction, std::exception_ptr error);
    void ClearFailure(TVioDirection direction);
    // Stores error (a copy) for both directions: connecting and disconnecting.
    void KeepConnectionFailure(std::exception_ptr error);
    void ClearFailures();
    std::exception_ptr LatestFailure() const;
    // Frees the controller; no I/O may run (Connect, destruction).
    void FreeController();

    TSecureController* Controller() const noexcept { return FController.get(); }
    // The controller kept alive for a caller on another thread (Disconnect, which aborts a
    // connect or a read in progress): the connecting thread may free or replace it meanwhile.
    std::shared_ptr<TSecureController> SharedController() const;

    TScSecurityOptions FOptions;
    TDataHandler FOnDataReceived;

private:
    static int32_t OptionsTimeoutMs(int32_t seconds) noexcept;

    THandshakeFactory FHandshakeFactory;
    IScRandom* FRandom;
    size_t FReceiveBufferLimit;
    std::atomic<bool> FIsSecure{false};  // set by the connecting thread, read by any
    int32_t FTimeout = 2147483647;  // seconds
    // Replaced and freed under FControllerLock by the thread that connects; read without it
    // on that thread, and through SharedController from others.
    std::shared_ptr<TSecureController> FController;
    mutable std::mutex FControllerLock;

    mutable std::mutex FFailureLock;  // guards FFailures and FLatest
    std::exception_ptr FFailures[2];  // by TVioDirection
    TVioDirection FLatest = TVioDirection::vdReceive;
};

// Over a TCRVio transport. After the handshake, from the first read, wait or data handler on,
// the transport's receive thread reads up to 36864 bytes at a time into the controller (what
// the peer sends before that, tickets or a KeyUpdate included, waits in the socket); it stops
// while more decrypted bytes wait than the receive buffer's limit and goes on when the reader
// has taken them below half.
//
// Writes (SendData) follow the transport's rule for writes a peer may stop taking
// (TCRVio::WriteWhole): with a time-out of T seconds a write ends when the peer takes no byte of
// it for T, or when it is not all out within T plus one second per TCRVio::MinWriteRate bytes (a
// peer that takes a little now and then); either is SocketException "... the peer stopped
// reading" with code ETIMEDOUT, and the connection ends with it (part of a record may be out).
// Over TCP what the peer took counts what it acknowledged too, and sends never block (so TCP
// gets no send time-out); other transports bound their sends by T themselves. Without a
// time-out writes wait as long as the peer does.
class TSecureSocket final : public TCustomSecureConnection {
public:
    // The transport to host and port: the HTTP tunnel when its options are enabled, else TCP
    // (through the proxy when one is set).
    static std::unique_ptr<TCRVio> CreateVio(const THttpOptions* httpOptions, const TProxyOptions* proxyOptions,
                                             std::string httpUserAgent, std::string hostName, int32_t port,
                                             TIPVersion ipVersion);
    // vio must not be null (seInvalidInputArgs).
    explicit TSecureSocket(std::unique_ptr<TCRVio> vio);
    // A transport owned elsewhere; it outlives this object.
    explicit TSecureSocket(TCRVio& vio);
    ~TSecureSocket() override;

    void SetTimeout(int32_t seconds) override;
    void StartSecure() override;
    void SetOnDataReceived(TDataHandler handler) override;
    void SetOnClose(TCloseHandler handler) override;
    int32_t GetAvailable() override;
    bool GetConnected() override;
    bool HasData() override;
    void Connect(TScCancellationToken* token) override;
    bool WaitForData(int32_t timeoutMs) override;
    void Shutdown() override;
    void Disconnect() override;
    std::exception_ptr GetLastException() override;

    TCRVio& Vio() noexcept { return *FVio; }

    // On a TCP transport: binds the socket the next Connect uses to address (raises when it
    // cannot); nothing on another transport.
    void SetBindAddress(const std::string& address);
    // setsockopt on an open TCP transport: false when it fails or there is none.
    bool SetSocketOption(int level, int name, int32_t value);
    // Of an open TCP transport; "" and 0 otherwise.
    std::string GetLocalAddress();
    int32_t GetLocalPort();
    std::string GetRemoteAddress();
    int32_t GetRemotePort();

protected:
    void SendData(std::span<const uint8_t> data) override;
    void SendGathered(std::span<const std::span<const uint8_t>> pieces) override;
    int32_t ReceiveData(std::span<uint8_t> buffer) override;
    void DoClose() override;
    TSecureControllerSettings ControllerSettings() const override;
    void AfterStartSecure() override;
    void StartReceiving(TSecureController& controller) override;
    void RaiseReceiveTimeout() override;
    // Reads that stopped at the buffer's limit go on once the reader has taken it below
    // half (here, on the reader's thread and outside the buffer's locks).
    void AfterReceive() override;

private:
    // One transport read on the receive thread (the completion of BeginRead).
    void ReadCompleted();
    // Arms the next transport read; a failure closes the controller with it.
    void BeginRead();

    std::unique_ptr<TCRVio> FOwnedVio;
    TCRVio* FVio;
    TCRVioTcp* FTcp;                          // FVio when it is TCP
    std::vector<uint8_t> FReadBuffer;         // the receive thread's
    std::vector<uint8_t> FSendBuffer;         // the writer's: one transport write per flush
    std::atomic<bool> FResumeDue{false};      // the buffer went below half after a stop
    // The transport reads of this handshake started, or may not start yet (the handshake
    // runs: set from StartSecure until AfterStartSecure).
    std::atomic<bool> FReceiving{false};
};

// Over two application callbacks instead of a transport.
class TSecureConnection final : public TCustomSecureConnection {
public:
    using TSendEvent = std::function<void(std::span<const uint8_t> data)>;
    // Up to buffer.size() bytes; 0 or less at the end.
    using TReceiveEvent = std::function<int32_t(std::span<uint8_t> buffer)>;

    TSecureConnection() = default;
    ~TSecureConnection() override;

    void SetOnConnect(TCloseHandler handler) { FOnConnect = std::move(handler); }
    void SetOnSendDataToTarget(TSendEvent handler) { FOnSendDataToTarget = std::move(handler); }
    void SetOnReceiveDataFromSource(TReceiveEvent handler) { FOnReceiveDataFromSource = std::move(handler); }
    // Waits up to timeoutMs (-1: no limit) for the source's bytes (or its end), ending with
    // false when `wakeup` is signalled. Nothing feeds the controller here: without this wait
    // a wait for data sees only what an earlier read decrypted.
    using TSourceWaitEvent = std::function<bool(int32_t timeoutMs, const TVioWakeup& wakeup)>;
    void SetOnSourceWait(TSourceWaitEvent handler) { FOnSourceWait = std::move(handler); }
    bool HasSourceWait() const { return static_cast<bool>(FOnSourceWait); }
    // Secure, with the source's wait: true at once for decrypted bytes or the end (the read
    // reports it), else as the source's wait answers. The thread that reads calls it.
    // A null wakeup: none.
    bool WaitForSource(int32_t timeoutMs, const TVioWakeup* wakeup);

    void StartSecure() override;
    void SetOnClose(TCloseHandler handler) override;
    bool GetConnected() override { return FConnected.load(); }
    void Connect(TScCancellationToken* token) override;
    void Disconnect() override;

protected:
    void SendData(std::span<const uint8_t> data) override;
    int32_t ReceiveData(std::span<uint8_t> buffer) override;
    void DoClose() override;
    bool SourceReadable() override;

private:
    TCloseHandler FOnConnect;
    TSourceWaitEvent FOnSourceWait;
    TSendEvent FOnSendDataToTarget;
    TReceiveEvent FOnReceiveDataFromSource;
    std::mutex FCloseLock;  // guards FOnClose
    TCloseHandler FOnClose;
    std::atomic<bool> FConnected{false};
};

}  // namespace halvik
