#pragma once

// One TLS connection between an application-side byte interface and a transport-side one:
// runs the handshake, queues protected records and hands them to the transport in one
// gathered write per flush, pulls transport bytes and delivers decrypted data through the
// receive buffer. It knows nothing of sockets: the secure connections supply the callbacks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScReceiveBuffer.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSSLMessages.h"

namespace halvik {

class IScRandom;

struct TSecureControllerSettings {
    // Milliseconds a Send waits for a running handshake and an asynchronous Receive waits
    // for data; negative: no limit (0 seconds of a connection's time-out become this).
    int32_t TimeoutMs = -1;
    // Receive only waits on the receive buffer; another thread feeds the transport's bytes
    // through ProcessTransportData.
    bool AsyncInput = false;
    // Transport reads stop while more decrypted bytes than this wait for the reader, and
    // resume below half (ReceiveBufferPaused / the resume handler). 0: no bound.
    size_t ReceiveBufferLimit = 4 * 1024 * 1024;
    // Only the null method: anything else is refused when TLS starts.
    TScCompression Compression = csNone;
    // A peer's close_notify on the fed path leaves the controller open (the feeder stops).
    bool DisableCloseOnShutdownAlert = false;
    // An empty record before each application-data write under a TLS 1.0 CBC write cipher
    // (TRecordLayer::SetEmptyFragmentBeforeData).
    bool InsertEmptyFragment = false;
};

// Threads: Send, Receive, Shutdown and Disconnect may come from different threads at once
// (the TDS engine's reader, its writer and SQLCancel). Records are built under the record
// layer's send lock, the output is drained under its flush lock, received records are
// processed by one thread at a time (FReceiveLock), FLock guards the closed state and the
// stored failure. Lock order: FReceiveLock, send lock, flush lock, FLock.
class TSecureController {
public:
    // Bytes to write, in order, in one gathered write. Throws on a transport failure.
    using TSendData = std::function<void(std::span<const std::span<const uint8_t>>)>;
    // Reads up to buffer.size() bytes; 0 or less: the transport has ended.
    using TReceiveData = std::function<int32_t(std::span<uint8_t>)>;
    using TCloseEvent = std::function<void()>;
    using THandshakeFactory = std::function<std::unique_ptr<THandshakeLayer>(TRecordLayer&)>;

    // random outlives the controller; makeHandshake builds the handshake layer over the
    // record layer (the controller owns both).
    TSecureController(IScRandom& random, const TSecureControllerSettings& settings,
                      const THandshakeFactory& makeHandshake);
    // Disconnects (no close_notify) and frees everything.
    ~TSecureController();

    TSecureController(const TSecureController&) = delete;
    TSecureController& operator=(const TSecureController&) = delete;

    void SetOnSendData(TSendData handler) { FOnSendData = std::move(handler); }
    void SetOnReceiveData(TReceiveData handler) { FOnReceiveData = std::move(handler); }
    void SetOnClose(TCloseEvent handler) { FOnClose = std::move(handler); }

    // Checks the callbacks (EScError seInvalidInputArgs) and the compression
    // (seCompressionNotSupported), then runs the handshake to its end. A failure closes the
    // controller with it and is raised.
    void Connect();
    // A new session over the same transport (both ends said close_notify, or none was
    // running): the record layer starts afresh (no keys, sequence numbers 0), a new
    // handshake layer is made and Connect runs the whole handshake. A closed controller
    // raises its failure, else seConnectionClosed.
    void Reconnect();

    // Waits for a running handshake (seTimeoutSession after the time-out or when the
    // connection closed meanwhile), queues data as application records and flushes them.
    // Raises the stored failure of a closed connection, else seConnectionClosed.
    size_t Send(std::span<const uint8_t> data);
    // Delivers up to buffer.size() decrypted bytes. Without AsyncInput it reads the transport
    // until a record with data arrives. 0 after the peer's close_notify (with AsyncInput also
    // when the wait ran out with nothing: ReceiveEnded tells the two apart). A transport that
    // ends without close_notify is a truncation: buffered bytes are delivered first, then
    // EScError seConnectionClosed.
    size_t Receive(std::span<uint8_t> buffer);
    bool WaitForData(size_t count, int32_t timeoutMs) { return FReceiveBuffer.WaitForData(count, timeoutMs); }
    // The wait of Send and asynchronous Receive from now on (the settings' TimeoutMs).
    void SetTimeoutMs(int32_t timeoutMs) noexcept { FTimeoutMs.store(timeoutMs); }

    // For AsyncInput: bytes the transport delivered. Processes every complete record;
    // a failure closes the controller with it. n == 0 is the transport's end. ssShuttedDown
    // once the peer's close_notify came: the feeder reads no more.
    TScSSLStatus ProcessTransportData(std::span<const uint8_t> bytes);

    // Sends close_notify once and flushes.
    void Shutdown();
    // Closes once: stores error (may be null), calls OnClose, wakes senders and readers.
    void Close(std::exception_ptr error) noexcept;
    void Disconnect() noexcept;
    bool IsClosed() const;
    // True once nothing more will be received: closed, or the peer's close_notify came (also
    // when the connection stays open for sending). A Receive that returns 0 before this
    // waited out its time-out.
    bool ReceiveEnded() const;
    // The failure that closed the connection (null when none); callers raise a copy.
    std::exception_ptr LastException() const;

    size_t Available() const { return FReceiveBuffer.GetDataLength(); }
    TReceiveBuffer& ReceiveBuffer() noexcept { return FReceiveBuffer; }
    TRecordLayer& RecordLayer() noexcept { return FRecordLayer; }
    THandshakeLayer& HandshakeLayer() noexcept { return *FHandshakeLayer; }
    TScSSLSessionInfo& SessionInfo() noexcept { return FHandshakeLayer->SessionInfo(); }

    // Hands every queued record to the transport in one gathered write; a transport
    // failure closes the controller with it.
    void FlushOutput();

private:
    // The gathered write of the queued records; a transport failure is raised.
    void SendPending();
    // After a failure: our queued alert goes out if the transport still takes it, then the
    // controller closes with that failure.
    void FlushAlertAndClose(std::exception_ptr error) noexcept;
    void RaiseIfFailed() const;
    // Reads the transport: count 0 once (when nothing is buffered), else until count bytes
    // came. The transport's end raises seConnectionClosed.
    void ReadFromSource(size_t count);
    TScSSLStatus ProcessData();
    void DoHandshake();

    IScRandom& FRandom;
    TSecureControllerSettings FSettings;
    THandshakeFactory FMakeHandshake;
    std::atomic<int32_t> FTimeoutMs;  // the settings' TimeoutMs; changed while others wait
    TRecordLayer FRecordLayer;
    std::unique_ptr<THandshakeLayer> FHandshakeLayer;
    TReceiveBuffer FReceiveBuffer{16384};
    TRecordMessage FInput;              // guarded by FReceiveLock
    // While Connect's handshake runs with a time-out: when it must have ended (FReceiveLock).
    std::optional<std::chrono::steady_clock::time_point> FHandshakeDeadline;
    std::recursive_mutex FReceiveLock;  // one thread at a time takes records apart
    std::vector<std::span<const uint8_t>> FGather;  // the flush's pieces, reused

    TSendData FOnSendData;
    TReceiveData FOnReceiveData;
    TCloseEvent FOnClose;

    mutable std::mutex FLock;  // guards FClosed and FLastException
    bool FClosed = false;
    std::exception_ptr FLastException;
};

}  // namespace halvik
