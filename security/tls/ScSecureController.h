#pragma once

// One TLS connection between an application-side byte interface and a transport-side one:
// runs the handshake, queues protected records and hands them to the transport in one
// gathered write per flush, pulls transport bytes and delivers decrypted data through the
// receive buffer. It knows nothing of sockets: the secure connections supply the callbacks.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
// layer's send lock, received records are processed by one thread at a time (FReceiveLock),
// FLock guards the closed state and the stored failure.
//
// The output pipe has one drainer at a time (FDraining, taken under FDrainLock, which is never
// held across a write); it writes under the record layer's flush lock. A receive never waits
// for a send in progress: a writer's socket write waits while the peer does not read, and a
// peer that answers what it reads on one thread (s_server -rev) stops reading while its own
// write to us waits, so a receive thread that waited for that writer would stop us both. What
// a receive path queues (a handshake's answer, a key update's, an alert, close_notify) it
// offers: it drains the pipe itself when nobody drains and no Send has records queued (Sends
// count themselves before they queue), else it marks the pipe wanted and goes on reading. The
// drainer looks at the mark before it leaves and drains again while it is set, and a Send
// drains after its own records, so what was offered goes out with the write in progress or the
// Send's next one, in the order it was queued. The receive path holds the send lock while it
// decides and drains, so that no Send queues meanwhile and it never writes a writer's bulk. A
// close decided on the receive path (a fatal alert sent, the peer's close_notify answered)
// marks the controller closed at once and closes the transport after the last of those
// drainers. The paths that must know their bytes left (Send, Shutdown, the handshake of
// Connect, Reconnect, FlushOutput) wait for the drain.
//
// Lock order: FReceiveLock, send lock, flush lock, FLock; nothing is taken under FDrainLock.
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

    // Waits for the drain, then hands every queued record to the transport (one gathered
    // write, and another for what was queued meanwhile); a transport failure closes the
    // controller with it.
    void FlushOutput();

private:
    // The gathered write of the queued records, by the drainer; a transport failure is raised.
    void SendPending();
    // Waits until nobody drains, then drains (the caller runs Drain).
    void EnterDrain();
    // A receive path's turn: the pipe is marked wanted; true when this thread is to drain now
    // (nobody drains and no Send is under way), false when that drainer or Send will. With
    // closeAfter the transport's close is left to them as well.
    bool TryEnterDrain(bool closeAfter);
    // The drainer's loop: SendPending until nobody marked the pipe wanted meanwhile, then it
    // lets the next drainer in (sender: a Send's drain, which ends its count) and closes the
    // transport when a receive path left that to it. A write failure is raised after leaving.
    void Drain(bool sender);
    // FlushOutput for Send, whose count the drain ends.
    void FlushSent();
    // The receive path's flush: never waits for a write in progress (see the class comment).
    // A transport failure closes the controller with it.
    void OfferOutput();
    // After a failure on the connecting thread: our queued alert goes out if the transport
    // still takes it, then the controller closes with that failure.
    void FlushAlertAndClose(std::exception_ptr error) noexcept;
    // The receive path's close (error null: after the peer's close_notify): our queued alert
    // or close_notify goes out first, by this thread when nobody drains, else by the drainer
    // of the moment; the controller is closed at once either way.
    void CloseAfterOutput(std::exception_ptr error) noexcept;
    // Close in two halves: the state (the failure stored, waiters woken), and the transport.
    void MarkClosed(std::exception_ptr error) noexcept;
    void CloseTransport() noexcept;
    void RaiseIfFailed() const;
    // Reads the transport: count 0 once (when nothing is buffered), else until count bytes
    // came. The transport's end raises seConnectionClosed.
    void ReadFromSource(size_t count);
    // Takes the buffered records apart, reading the transport for the rest of a record begun;
    // flushes nothing (the callers do, each by its rule).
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

    std::mutex FDrainLock;               // guards the four below; never held across a write
    std::condition_variable FDrainIdle;  // FDraining went false
    bool FDraining = false;              // a thread drains the pipe
    bool FDrainWanted = false;           // a receive path queued records since the drainer looked
    int FSendsPending = 0;               // Sends that counted themselves and have not drained
    bool FCloseDue = false;              // a receive path closed: the last drainer closes the transport

    mutable std::mutex FLock;  // guards the three below
    bool FClosed = false;
    bool FTransportClosed = false;
    std::exception_ptr FLastException;
};

}  // namespace halvik
