#pragma once

// The byte-transport contract every connection of the driver goes through (the TDS engine's
// connection to the server, the TLS and SSH clients' underlying connections, the HTTP client),
// with the state all transports share: the closed flag, the last error, the read-ahead
// buffer of Read, the close notification and the background receive thread.
//
// Unbuffered operations (ReadNoWait, WriteNoWait) report an I/O failure by returning 0 and
// leaving the message and the operating system's error number in LastError/LastErrorCode;
// callers that need an exception build a SocketException from those two values. Each
// direction keeps its own failure (LastReceiveError, LastSendError), so that an attention
// written while another thread reads never takes the reader's failure for its own.
//
// Lock order: a receive thread's FLock (held while its callback runs), then FAsyncThreadLock,
// then the thread's FEventLock. FLock (close lock) is held only around its own fields.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "base/Thread.h"

namespace halvik {

// Raised by every transport for I/O failures. ErrorCode is the operating system's error
// number that caused it, 0 when there is none (-1 for a peer that closed the connection
// while a whole message was expected).
class SocketException : public Exception {
public:
    explicit SocketException(std::string message) : Exception(std::move(message)), FErrorCode(0) {}
    SocketException(std::string message, int32_t errorCode)
        : Exception(std::move(message)), FErrorCode(errorCode) {}

    int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
    int32_t FErrorCode;
};

// "Input/Output error": a receive requested twice, or ended without one pending.
extern const char* const SVioError;

// printf-style formatting of the transports' message templates.
std::string VioFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The operating system's text for an error number (thread-safe).
std::string SystemErrorText(int32_t errorCode);

class TCRVio;

// How a whole write (TCRVio::WriteWhole) ended.
enum class TWriteEnd : uint8_t {
    weDone = 0,     // every byte went
    weStalled = 1,  // a bound of the write passed: the peer stopped taking its bytes, or trickles
    weFailed = 2,   // the transport failed
};

struct TWriteResult {
    TWriteEnd End = TWriteEnd::weDone;
    // A failure's text and error number: the send direction's, else (a transport that records
    // its failures as one direction only) the transport's last.
    std::string Error;
    int32_t ErrorCode = 0;
};

// The two directions of a transport, each with its own failure state. Connect, wait and
// control failures count as the receive direction's.
enum class TVioDirection : uint8_t { vdReceive = 0, vdSend = 1 };

// What a transport knows of what was written to it: the bytes it took from its writers, ever,
// and how many of them its peer has not acknowledged yet; -1 each where it cannot tell.
struct TSendProgress {
    int64_t Written = -1;
    int64_t Unacknowledged = -1;

    // What the peer has taken: the bytes written less those it has not acknowledged, -1 when the
    // transport cannot tell. The one measure of a peer's progress on a send: it rises only as
    // the peer acknowledges, at any time (also once the writers are done and the send buffer
    // drains, and when they keep the queue at one length), and never because we wrote.
    int64_t Taken() const { return Written >= 0 && Unacknowledged >= 0 ? Written - Unacknowledged : -1; }
};

// Whether a write of a given size would go out at once, without waiting for the peer to take
// what is queued before it.
enum class TSendRoom : uint8_t {
    srFree = 0,     // it goes at once
    srFull = 1,     // it would wait for the peer
    srUnknown = 2,  // the transport cannot tell (its writes may wait)
};

// A wake-up that a waiting receive watches besides its socket (an eventfd): another thread
// signals it to end the wait without touching the connection. Stays signalled until Reset.
class TVioWakeup {
public:
    TVioWakeup();
    ~TVioWakeup();
    TVioWakeup(const TVioWakeup&) = delete;
    TVioWakeup& operator=(const TVioWakeup&) = delete;

    void Signal();
    void Reset();
    bool IsSignalled() const;
    int Handle() const { return FFd; }

private:
    int FFd;
};

// The background receive thread of a transport: waits, while armed, for readable data and
// calls the armed callback. Created and owned by the transport (TCRVio::FAsyncThread).
class TAsyncReceiveThread {
public:
    using TCallback = std::function<void()>;

    // Created armed; runs from Start on.
    TAsyncReceiveThread(TCRVio& vio, TCallback callback, std::span<uint8_t> buffer);
    void Start();
    // Tells the thread to terminate, wakes it and waits for it (never from the thread itself).
    ~TAsyncReceiveThread();

    TAsyncReceiveThread(const TAsyncReceiveThread&) = delete;
    TAsyncReceiveThread& operator=(const TAsyncReceiveThread&) = delete;

    // Stores the request and sets the arm signal.
    void Arm(TCallback callback, std::span<uint8_t> buffer);
    // Resets the arm signal, then clears the callback; waits for a running callback to end.
    void Disarm();
    // Asks the thread to end and wakes it; does not wait.
    void Terminate();
    void Join();

    bool IsArmed();
    bool IsCurrentThread() const { return std::this_thread::get_id() == FThreadId.load(); }
    bool Done() const { return FDone.load(); }
    std::span<uint8_t> Buffer() const { return FBuffer; }

private:
    void Execute(std::stop_token stop);

    TCRVio& FVio;                // the transport that created the thread; outlives it
    std::recursive_mutex FLock;  // guards FCallback while it is called or cleared
    TCallback FCallback;
    std::span<uint8_t> FBuffer;      // caller's buffer of a pending BeginRead
    std::mutex FEventLock;           // guards FArmed and FTerminated
    std::condition_variable FEvent;  // signalled when armed or terminated
    bool FArmed = false;
    bool FTerminated = false;
    std::atomic<bool> FDone{false};
    std::atomic<bool> FHasCallback{false};  // FCallback is set; readable without FLock
    std::atomic<std::thread::id> FThreadId{};
    TJThread FThread;  // last member: starts after everything it uses
};

// Abstract byte transport. Owned by whoever created it. One thread uses the read and write
// operations at a time; Close may be called from any thread, also concurrently.
class TCRVio {
public:
    using TNotifyEvent = std::function<void(TCRVio& sender)>;

    // The slowest pace a whole write may keep, in bytes a second (see WriteWhole).
    static constexpr size_t MinWriteRate = 512;
    // The longest a whole write over TCP waits for room before it looks at what the peer took.
    static constexpr int32_t WriteSliceMs = 100;
    // Size of the read-ahead buffer of Read.
    static constexpr int32_t ReadBufferSize = 32768;
    // Requests below this size are served through the read-ahead buffer.
    static constexpr int32_t DirectReadThreshold = 2048;

    TCRVio();
    virtual ~TCRVio();

    TCRVio(const TCRVio&) = delete;
    TCRVio& operator=(const TCRVio&) = delete;

    // Time-outs; their unit is the concrete transport's (seconds for sockets).
    virtual int32_t GetTimeout();
    virtual void SetTimeout(int32_t value);
    virtual int32_t GetConnectionTimeout() { return 0; }
    virtual void SetConnectionTimeout(int32_t) {}
    virtual int32_t GetSendTimeout() { return 0; }
    virtual void SetSendTimeout(int32_t) {}
    virtual int32_t GetReceiveTimeout() { return 0; }
    virtual void SetReceiveTimeout(int32_t) {}

    virtual bool GetConnected() { return !FClosed.load(); }
    // Ends both directions at once, from any thread, without waiting for anything: a send or
    // receive blocked on another thread returns (failed), and so do later ones. Close still
    // frees what the transport holds. Nothing in the base.
    virtual void Shutdown() {}
    virtual void CloseSocket() {}
    virtual bool DataAvailable() { return WaitForData(0); }

    // Opens the connection; raises SocketException on failure.
    virtual void Connect() = 0;
    // Idempotent; may run on any thread. Fires OnClose at most once per assignment.
    virtual void Close();

    // One receive: bytes read, 0 on failure (LastError set) or when the peer closed.
    virtual int32_t ReadNoWait(std::span<uint8_t> buffer) = 0;
    // One send: bytes written, 0 on failure (LastError set).
    virtual int32_t WriteNoWait(std::span<const uint8_t> buffer) = 0;
    // One send that waits at most waitMs for room (negative: as WriteNoWait, bounded by the
    // send time-out alone): bytes written, or 0 with the send direction's failure recorded,
    // code EAGAIN when the wait ran out with nothing moved. Socket transports bound the wait
    // themselves; the base sends with WriteNoWait, so that its own send time-out bounds it.
    virtual int32_t WriteBounded(std::span<const uint8_t> buffer, int32_t /*waitMs*/) { return WriteNoWait(buffer); }
    // The rule for writes that a peer may stop taking, which the TLS and SSH clients follow:
    // all of data, bounded by `stallSeconds` T (0 or less: no bound). The write ends when the
    // peer takes no byte of it within T, or when it is not all out within T plus one second per
    // MinWriteRate bytes (a peer that takes a byte now and then); part of data may be out then.
    // The peer takes bytes when the transport accepts them and, over TCP, when it acknowledges
    // bytes queued before: Linux reports room, and wakes a blocked send, only once a third of
    // its send buffer is free, and it grows that buffer to megabytes, which a slow but steady
    // peer may take far longer than T to free. So over TCP the wait for room lasts at most
    // WriteSliceMs before the write looks at what the peer acknowledged (one look per slice of
    // waiting, none for a send that goes at once), also without a bound; other transports wait
    // by their own send time-out, and its end (EAGAIN) counts as nothing taken under T, as a
    // failure without. `taken` (when given) gets the time (steady-clock ticks) each time room
    // comes that only the peer can have made: the transport takes bytes after it had no room
    // for all of them, or the peer acknowledges more; bytes taken into room that was there say
    // nothing of the peer. One thread writes at a time. Raises what the transport raises
    // (SocketException "Socket not connected" without a socket). Allocates nothing of its own
    // (a failure's result carries a copy of the transport's text).
    TWriteResult WriteWhole(std::span<const uint8_t> data, int32_t stallSeconds,
                            std::atomic<int64_t>* taken = nullptr);
    // How long the WriteWhole in progress has seen the peer take nothing (since it began or the
    // peer last took bytes); zero when none is in progress. Any thread may ask.
    std::chrono::steady_clock::duration WriteIdleFor() const;
    // Bytes written and not yet acknowledged by the peer (what it has not taken), -1 when the
    // transport cannot tell (every transport but TCP and those over it) or has no socket.
    virtual int64_t UnacknowledgedBytes() { return -1; }
    // Whether a write of `bytes` goes at once (see TSendRoom), and TSendProgress; any thread may
    // ask. The base cannot tell.
    virtual TSendRoom SendRoom(int64_t bytes) { return TSendRoom::srUnknown; }
    virtual TSendProgress SendProgress() { return {}; }
    // Buffered read of up to buffer.size() bytes; fewer means end of stream or an error.
    virtual int32_t Read(std::span<uint8_t> buffer);
    // What can be read now without blocking, up to buffer.size() bytes: bytes Read buffered,
    // else one receive that does not block. 0 when nothing is there, -1 at the end of the
    // stream or on a failure (a Read then reports it without blocking). Only for transports
    // that can look without blocking (CanReceiveNoWait).
    int32_t ReadAvailable(std::span<uint8_t> buffer);
    // The same, scattered over `slices` in order, for a reader that places the parts of what
    // it receives straight where they belong: bytes Read buffered fill them first (and only
    // those are taken then), else one receive that does not block (TryReceiveScattered).
    int32_t ReadAvailable(std::span<const iovec> slices);
    // Puts `bytes` back in front of what Read buffered: what a scattered read took beyond
    // what its reader could place. The next read of any kind delivers them first.
    void Unread(std::span<const uint8_t> bytes);
    virtual bool CanReceiveNoWait() const { return false; }
    // Retrying write; returns the bytes written, fewer than asked on failure.
    virtual int32_t Write(std::span<const uint8_t> buffer);
    // Waits up to `timeoutMs` (-1: no limit) for readable data.
    virtual bool WaitForData(int32_t timeoutMs);
    // As WaitForData, with bytes already buffered by Read counting as readable, but also
    // ends, with false, when `wakeup` is signalled. Called by the thread that reads. Socket
    // transports wait for both; the base only looks at the wake-up and otherwise answers
    // true, so that the read goes ahead.
    virtual bool WaitForDataOrWakeup(int32_t timeoutMs, const TVioWakeup& wakeup);
    // Whether that wait may take what has arrived into the read-ahead buffer (on by default:
    // the read that follows would receive it anyway, and a stream that keeps coming costs no
    // wait). A reader that receives into its own memory turns it off, so that its bytes are
    // not copied once more on their way.
    void SetFillOnWait(bool value) { FFillOnWait.store(value, std::memory_order_relaxed); }
    bool FillsOnWait() const { return FFillOnWait.load(std::memory_order_relaxed); }
    // Ends the receive direction only: a receive blocked on another thread returns at once
    // (with end of stream), sends still go out.
    virtual void ShutdownReceive() {}

    // Asynchronous receive: the callback runs on the receive thread when data can be read;
    // EndRead then reads into the buffer given here. Raises "Input/Output error" when one is
    // already pending.
    virtual void BeginRead(std::span<uint8_t> buffer, std::function<void()> callback);
    virtual int32_t EndRead();

    void SetAsyncReceive(bool value);
    bool GetAsyncReceive() const { return FAsyncReceive.load(); }
    void SetOnAsyncReceive(TNotifyEvent handler) { FOnAsyncReceive = std::move(handler); }
    void SetOnClose(TNotifyEvent handler);
    // Installs handler and returns the one it replaces, in one step under the close lock.
    TNotifyEvent ExchangeOnClose(TNotifyEvent handler);
    // Tells a running receive thread to end; does not wait for it.
    void TerminateAsyncReceive();

    // The message and system error number that the direction which recorded last left: its
    // last failure, or none after it saw the peer close. One thread may read while another
    // writes (an attention sent during a response), so each direction has its own state,
    // kept under a lock and handed out as a copy; a successful transfer changes neither.
    std::string LastError() const;
    int32_t LastErrorCode() const;
    // Bytes Read has delivered so far (any thread may look, to see a receive make progress).
    int64_t ReceivedBytes() const { return FReceivedBytes.load(std::memory_order_relaxed); }
    // Records, as a receive that waited out its time-out does, the receive direction's
    // failure, and returns it to be raised (for readers that wait for data before reading).
    SocketException ReceiveTimeoutError();

    // A deadline for every blocking wait of the transport (connect, receive, send, waits for
    // data), whatever the per-receive time-out: waits end at it with `text` (code ETIMEDOUT).
    // Set and cleared by the thread that uses the transport; others (a background reader, a
    // thread sending an attention) wait under it too.
    // Transports that hand the work to another (TCRVioHandler) forward it there too.
    virtual void SetDeadline(std::chrono::steady_clock::time_point at, std::string text);
    virtual void ClearDeadline();
    // For a wait that met the deadline: true when the deadline was cleared meanwhile (the
    // wait goes on), else records the deadline's failure on `direction` (false).
    bool DeadlineReached(TVioDirection direction = TVioDirection::vdReceive);
    bool HasDeadline() const { return FDeadline.load(std::memory_order_relaxed) != 0; }
    // Milliseconds left before the deadline (0 once it passed), or -1 without one.
    int32_t DeadlineLeftMs() const;
    // `timeoutMs` (negative: no limit) bounded by the deadline.
    int32_t BoundByDeadline(int32_t timeoutMs) const;
    // Records the deadline's failure on `direction` and returns it to be raised.
    SocketException DeadlineError(TVioDirection direction = TVioDirection::vdReceive);
    // The deadline itself and its text; the time point's epoch count is 0 without one.
    std::chrono::steady_clock::time_point DeadlineAt() const;
    std::string DeadlineText() const;
    // The state of one direction alone.
    std::string LastReceiveError() const;
    int32_t LastReceiveErrorCode() const;
    std::string LastSendError() const;
    int32_t LastSendErrorCode() const;
    bool IsClosed() const { return FClosed.load(); }

protected:
    // The step every Connect runs first: clears the closed flag and sizes the read buffer.
    virtual bool TryConnect();
    // Whether WriteBounded's wait for room ends at its waitMs (TCP), so that a whole write can
    // wait in slices; other transports wait by their own send time-out.
    virtual bool BoundsSendWaits() const { return false; }
    // Records a failure of the receive direction (connects and waits included).
    void SetLastError(std::string message, int32_t code);
    void SetLastError(TVioDirection direction, std::string message, int32_t code);
    void ClearLastError() { SetLastError(std::string(), 0); }
    void ClearLastError(TVioDirection direction) { SetLastError(direction, std::string(), 0); }
    // Records the failure and raises it as a SocketException.
    [[noreturn]] void RaiseLastError(std::string message, int32_t code);
    // True when the receive direction holds a failure.
    bool HasLastError() const;
    // Bytes that Read buffered and nobody took yet (for the thread that reads).
    bool HasBufferedData() const { return FReadBufferPos < FReadBufferCount; }
    // One receive that does not block, for waits that would otherwise look first: bytes
    // received, 0 when none are there now, -1 at the end of the stream or on a failure (a
    // read will then not block either). The base receives nothing.
    virtual int32_t TryReceive(std::span<uint8_t>) { return 0; }
    // The same scattered over `slices`; the base receives into the first non-empty one.
    virtual int32_t TryReceiveScattered(std::span<const iovec> slices);
    // With the read-ahead buffer empty, fills it with what TryReceive finds. True when a
    // read will not block (bytes buffered, the end of the stream, or a failure to report).
    bool FillReadBufferNoWait();
    // Ends and frees the receive thread; concrete transports call it from their destructor
    // after Close, while their own members still exist.
    void DestroyAsyncThread() noexcept;

private:
    struct TDirectionError {
        std::string Text;
        int32_t Code = 0;
    };
    mutable std::mutex FErrorLock;  // guards FErrors and FLastDirection
    TDirectionError FErrors[2];     // by TVioDirection
    TVioDirection FLastDirection = TVioDirection::vdReceive;

    friend class TAsyncReceiveThread;
    int32_t TakeBuffered(std::span<uint8_t>& buffer);
    int32_t ReadBuffered(std::span<uint8_t> buffer);
    void DoAsyncReceive();
    void FreeFinishedAsyncThread();
    void SetAsyncThread(std::unique_ptr<TAsyncReceiveThread> thread);
    // Creates the receive thread or arms the existing one; raises "Input/Output error" when
    // `refuseWhenArmed` and a receive is pending.
    TAsyncReceiveThread* ArmAsyncThread(std::function<void()> callback, std::span<uint8_t> buffer,
                                        bool refuseWhenArmed);

    std::atomic<bool> FClosed{false};
    std::atomic<int64_t> FReceivedBytes{0};
    std::atomic<int64_t> FDeadline{0};  // steady-clock nanoseconds; 0: none
    // The whole write in progress: when it began or the peer last took bytes (steady-clock
    // ticks; 0: none).
    std::atomic<int64_t> FWriteActivity{0};
    mutable std::mutex FDeadlineLock;    // guards FDeadlineText
    std::string FDeadlineText;
    std::mutex FLock;  // close lock: the test-and-set of FClosed, FOnClose
    TNotifyEvent FOnClose;
    TNotifyEvent FOnAsyncReceive;
    std::atomic<bool> FAsyncReceive{false};
    std::atomic<bool> FFillOnWait{true};
    // Lock order: FAsyncThreadLock is never held while a receive thread's FLock is taken.
    std::mutex FAsyncThreadLock;  // guards FAsyncThread (created, freed)
    std::unique_ptr<TAsyncReceiveThread> FAsyncThread;
    // The same thread for EndRead and disarming, which run inside callbacks and so must not
    // take FAsyncThreadLock; the object lives until Close or destruction frees it.
    std::atomic<TAsyncReceiveThread*> FAsyncThreadPtr{nullptr};
    std::vector<uint8_t> FReadBuffer;
    int32_t FReadBufferCount = 0;
    int32_t FReadBufferPos = 0;
};

}  // namespace halvik
