/*
 * Provides what transports have in common: buffered reading, bounded writing, an overall deadline,
 * the last error of each direction, and a thread that reports incoming data. Reads empty
 * FReadBuffer before they ask the transport for more, and FReceivedBytes counts bytes as they are
 * handed to the caller. The receive thread waits for data and runs a callback, which fetches the
 * bytes itself, for instance through EndRead. Close does its work once per connection, and
 * TryConnect makes it possible again. The thread is joined outside FAsyncThreadLock, because it
 * calls Close as it ends and Close takes that lock.
 */
#include "net/CRVio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/Assert.h"

namespace halvik {

const char* const SVioError = "Input/Output error";

// Formats twice, first to learn the length and then into a string of that size. A format that
// yields nothing or fails gives an empty string.
std::string VioFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring call uses up its argument list, so it gets a copy and args stays fresh for the
    // second call.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        // The extra byte is for the terminating 0, which falls on the one the string already keeps
        // behind its text.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

std::string SystemErrorText(int32_t errorCode) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in our buffer.
    const char* text = strerror_r(errorCode, buffer, sizeof(buffer));
    return text != nullptr ? std::string(text) : std::string();
}

// ---------------------------------------------------------------------------------------
// TVioWakeup

TVioWakeup::TVioWakeup() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FFd == -1) {
        // Saved first, because the calls that build the message may change errno.
        const int32_t code = errno;
        throw SocketException(VioFormat("Cannot create a wake-up event: %s", SystemErrorText(code).c_str()),
                              code);
    }
}

TVioWakeup::~TVioWakeup() {
    ::close(FFd);
}

// Adds 1 to the event's counter. Signals add up until one Reset clears them all. The result can be
// ignored: a write that fails because the counter is full leaves the event signalled.
void TVioWakeup::Signal() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FFd, &one, sizeof(one));
}

void TVioWakeup::Reset() {
    uint64_t value;
    [[maybe_unused]] const ssize_t n = ::read(FFd, &value, sizeof(value));
}

// Polls with a timeout of 0 and does not read, so the signal remains for others until Reset.
bool TVioWakeup::IsSignalled() const {
    pollfd fd{FFd, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

// ---------------------------------------------------------------------------------------
// TAsyncReceiveThread

TAsyncReceiveThread::TAsyncReceiveThread(TCRVio& vio, TCallback callback, std::span<uint8_t> buffer)
    : FVio(vio), FCallback(std::move(callback)), FBuffer(buffer) {
    // Armed without locks: no other thread sees the object before Start.
    FHasCallback.store(static_cast<bool>(FCallback));
    FArmed = true;
}

void TAsyncReceiveThread::Start() {
    FThread = TJThread([this](std::stop_token stop) { Execute(stop); });
}

TAsyncReceiveThread::~TAsyncReceiveThread() {
    Terminate();
    Join();
}

// The callback is in place before FArmed is set, so the woken thread finds it. The two locks are
// taken one after the other, not nested. Taking FLock waits for a callback that is running on the
// receive thread.
void TAsyncReceiveThread::Arm(TCallback callback, std::span<uint8_t> buffer) {
    {
        std::scoped_lock lock(FLock);
        FCallback = std::move(callback);
        FBuffer = buffer;
        FHasCallback.store(static_cast<bool>(FCallback));
    }
    std::scoped_lock lock(FEventLock);
    FArmed = true;
    FEvent.notify_all();
}

// FArmed goes first, which sends the thread back to its wait; then the callback is removed under
// FLock. Execute tests FCallback under the same lock, so once Disarm has returned to another
// thread, the old callback does not start again.
void TAsyncReceiveThread::Disarm() {
    {
        std::scoped_lock lock(FEventLock);
        FArmed = false;
    }
    // Waits for a running callback; re-entrant, so a callback that disarms does not block.
    std::scoped_lock lock(FLock);
    FCallback = nullptr;
    FHasCallback.store(false);
}

// Wakes a thread that waits on FEvent. One that is inside WaitForData sees the flag when that call
// returns.
void TAsyncReceiveThread::Terminate() {
    std::scoped_lock lock(FEventLock);
    FTerminated = true;
    FEvent.notify_all();
}

void TAsyncReceiveThread::Join() {
    // A thread cannot join itself, which would happen when a callback leads to this call.
    if (FThread.joinable() && !IsCurrentThread()) {
        FThread.join();
    }
}

// Reads an atomic copy instead of FCallback, so the question does not wait for a running callback.
bool TAsyncReceiveThread::IsArmed() {
    return FHasCallback.load();
}

// Waits to be armed, waits for data, runs the callback, and starts over. FArmed is not cleared
// here, so the callback comes again while data is there until somebody disarms. Termination or an
// exception ends the loop, and the transport is closed on the way out.
void TAsyncReceiveThread::Execute(std::stop_token) {
    FThreadId.store(std::this_thread::get_id());
    auto terminated = [this] {
        std::scoped_lock lock(FEventLock);
        return FTerminated;
    };
    try {
        for (;;) {
            {
                std::unique_lock lock(FEventLock);
                FEvent.wait(lock, [this] { return FArmed || FTerminated; });
                if (FTerminated) {
                    break;
                }
            }
            // Without data the loop goes back to the top, where FTerminated and FArmed are looked
            // at again.
            if (!FVio.WaitForData(-1)) {
                continue;
            }
            // The wait may have been long, and Close may have asked the thread to end meanwhile.
            if (terminated()) {
                break;
            }
            std::scoped_lock lock(FLock);
            // Disarm may have removed the callback during the wait for data.
            if (FCallback) {
                FCallback();
            }
        }
    } catch (...) {
        // The thread ends; the transport is closed below so that its users see it.
    }
    try {
        // Called before Close, since Close on this thread finds FAsyncThread still set and leaves
        // the socket to it. After an exception, Close is also what runs the close notification.
        FVio.CloseSocket();
        FVio.Close();
    } catch (...) {
    }
    {
        std::scoped_lock lock(FLock);
        FCallback = nullptr;
        FHasCallback.store(false);
    }
    // Set last: from here on ArmAsyncThread may replace this object, and its destructor joins the
    // thread.
    FDone.store(true);
}

// ---------------------------------------------------------------------------------------
// TCRVio

TCRVio::TCRVio() = default;

TCRVio::~TCRVio() {
    DestroyAsyncThread();
}

// The pointer is moved out under the lock and destroyed after it is released, since destroying it
// joins a thread that may need that lock to finish.
void TCRVio::DestroyAsyncThread() noexcept {
    std::unique_ptr<TAsyncReceiveThread> thread;
    {
        std::scoped_lock lock(FAsyncThreadLock);
        thread = std::move(FAsyncThread);
        FAsyncThreadPtr.store(nullptr);
    }
    thread.reset();
}

int32_t TCRVio::GetTimeout() {
    return GetReceiveTimeout();
}

void TCRVio::SetTimeout(int32_t value) {
    SetReceiveTimeout(value);
    SetConnectionTimeout(value);
}

// Prepares the shared state for a new connection and reports false, as nothing is connected here.
// Clearing FClosed lets the next Close do its full work; bytes left from an earlier connection are
// dropped.
bool TCRVio::TryConnect() {
    FClosed.store(false);
    FReadBufferCount = 0;
    FReadBufferPos = 0;  // the read-ahead buffer itself is made by the first read that uses it
    return false;
}

// Waits until the thread has ended, so it has to have been told to end or be ending already. On
// the receive thread itself this does nothing, because it cannot join itself.
void TCRVio::FreeFinishedAsyncThread() {
    std::unique_ptr<TAsyncReceiveThread> thread;
    {
        std::scoped_lock lock(FAsyncThreadLock);
        if (FAsyncThread && !FAsyncThread->IsCurrentThread()) {
            thread = std::move(FAsyncThread);
            FAsyncThreadPtr.store(nullptr);
        }
    }
    // Joined outside FAsyncThreadLock: the ending thread calls Close, which takes it.
    thread.reset();
}

void TCRVio::Close() {
    bool first = false;
    if (!FClosed.load()) {
        std::scoped_lock lock(FLock);
        // Tested again under the lock: two threads may both pass the first test, and just one of
        // them may go on to close.
        if (!FClosed.load()) {
            FClosed.store(true);
            first = true;
        }
    }
    if (!first) {
        // Closed before (or by another thread just now): only free a finished receive thread.
        FreeFinishedAsyncThread();
        return;
    }
    // The close notification runs in every case, also when closing raises.
    struct TNotifyOnExit {
        TCRVio& Vio;
        ~TNotifyOnExit() {
            TNotifyEvent handler;
            {
                std::scoped_lock lock(Vio.FLock);
                // Taken out under the lock and called without it, so the handler may itself call
                // SetOnClose or Close. Because it is removed, it runs once; a reconnected
                // transport needs it set again.
                handler = std::move(Vio.FOnClose);
                Vio.FOnClose = nullptr;
            }
            if (handler) {
                // An exception that left this destructor would end the process.
                try {
                    handler(Vio);
                } catch (...) {
                    // A failing close handler must not disturb closing.
                }
            }
        }
    } notify{*this};

    // Has to come before the join below: a receive thread in an endless WaitForData looks at its
    // flag only after the wait returns.
    Shutdown();
    bool hasThread = false;
    {
        std::scoped_lock lock(FAsyncThreadLock);
        if (FAsyncThread) {
            hasThread = true;
            FAsyncThread->Terminate();
        }
    }
    if (hasThread) {
        // The receive thread closes the socket itself when it ends.
        FreeFinishedAsyncThread();
    } else {
        CloseSocket();
    }
}

void TCRVio::SetOnClose(TNotifyEvent handler) {
    std::scoped_lock lock(FLock);
    FOnClose = std::move(handler);
}

// Returns the previous handler, empty if there was none. Doing both under one lock means Close
// takes either the old handler or the new one, with no moment in between without any.
TCRVio::TNotifyEvent TCRVio::ExchangeOnClose(TNotifyEvent handler) {
    std::scoped_lock lock(FLock);
    std::swap(FOnClose, handler);
    return handler;
}

// Reports the direction that was recorded last; the variants below are tied to one direction.
std::string TCRVio::LastError() const {
    std::scoped_lock lock(FErrorLock);
    return FErrors[static_cast<size_t>(FLastDirection)].Text;
}

int32_t TCRVio::LastErrorCode() const {
    std::scoped_lock lock(FErrorLock);
    return FErrors[static_cast<size_t>(FLastDirection)].Code;
}

std::string TCRVio::LastReceiveError() const {
    std::scoped_lock lock(FErrorLock);
    return FErrors[static_cast<size_t>(TVioDirection::vdReceive)].Text;
}

int32_t TCRVio::LastReceiveErrorCode() const {
    std::scoped_lock lock(FErrorLock);
    return FErrors[static_cast<size_t>(TVioDirection::vdReceive)].Code;
}

std::string TCRVio::LastSendError() const {
    std::scoped_lock lock(FErrorLock);
    return FErrors[static_cast<size_t>(TVioDirection::vdSend)].Text;
}

int32_t TCRVio::LastSendErrorCode() const {
    std::scoped_lock lock(FErrorLock);
    return FErrors[static_cast<size_t>(TVioDirection::vdSend)].Code;
}

// Looks at the receive direction alone, so a failed send is not reported here.
bool TCRVio::HasLastError() const {
    std::scoped_lock lock(FErrorLock);
    return !FErrors[static_cast<size_t>(TVioDirection::vdReceive)].Text.empty();
}

// A deadline that has passed takes precedence over the plain timeout. Without a deadline
// DeadlineLeftMs is -1, and the error is EAGAIN. The exception is recorded and returned; throwing
// it is up to the caller.
SocketException TCRVio::ReceiveTimeoutError() {
    if (DeadlineLeftMs() == 0) {
        return DeadlineError();
    }
    const int32_t code = EAGAIN;
    std::string text = VioFormat("Error on data reading from the connection:\r\n%s.\r\nSocket Error Code: %d($%X)",
                                 SystemErrorText(code).c_str(), code, code);
    SetLastError(TVioDirection::vdReceive, text, code);
    return SocketException(std::move(text), code);
}

void TCRVio::SetDeadline(std::chrono::steady_clock::time_point at, std::string text) {
    {
        std::scoped_lock lock(FDeadlineLock);
        FDeadlineText = std::move(text);
    }
    const int64_t ns = at.time_since_epoch().count();
    // 0 stands for no deadline, so a time point of exactly 0 is moved by one tick.
    FDeadline.store(ns != 0 ? ns : 1, std::memory_order_relaxed);
}

void TCRVio::ClearDeadline() {
    FDeadline.store(0, std::memory_order_relaxed);
}

// True means the wait may go on, false that the deadline's error has been recorded for this
// direction. The clock is not consulted, so this is for a caller whose wait has already run into
// the deadline.
bool TCRVio::DeadlineReached(TVioDirection direction) {
    if (!HasDeadline()) {
        return true;  // cleared meanwhile: the wait goes on without one
    }
    DeadlineError(direction);
    return false;
}

// Gives -1 without a deadline, 0 once it has passed, and otherwise milliseconds rounded up:
// 1,500,000 ns left become 2. The rounding also keeps a remaining fraction from looking like 0.
// FDeadline is loaded once, so a change made meanwhile cannot mix two values.
int32_t TCRVio::DeadlineLeftMs() const {
    const int64_t deadline = FDeadline.load(std::memory_order_relaxed);
    if (deadline == 0) {
        return -1;
    }
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now >= deadline) {
        return 0;
    }
    // Rounded up: a wait that ends a little early would only be repeated.
    return static_cast<int32_t>(std::min<int64_t>((deadline - now + 999999) / 1000000, INT32_MAX));
}

std::chrono::steady_clock::time_point TCRVio::DeadlineAt() const {
    using Clock = std::chrono::steady_clock;
    return Clock::time_point(Clock::duration(FDeadline.load(std::memory_order_relaxed)));
}

std::string TCRVio::DeadlineText() const {
    std::scoped_lock lock(FDeadlineLock);
    return FDeadlineText;
}

// A negative timeout means no limit. With 1200 ms left, both 5000 and -1 become 1200, while 300
// stays 300; without a deadline the timeout is returned unchanged.
int32_t TCRVio::BoundByDeadline(int32_t timeoutMs) const {
    const int32_t left = DeadlineLeftMs();
    if (left < 0) {
        return timeoutMs;
    }
    return timeoutMs < 0 ? left : std::min(timeoutMs, left);
}

SocketException TCRVio::DeadlineError(TVioDirection direction) {
    const int32_t code = ETIMEDOUT;
    std::string text;
    {
        // Released before SetLastError takes FErrorLock, so the two locks are not held together.
        std::scoped_lock lock(FDeadlineLock);
        text = FDeadlineText.empty() ? SystemErrorText(code) : FDeadlineText;
    }
    SetLastError(direction, text, code);
    return SocketException(std::move(text), code);
}

// An error without a direction is filed under receive. WriteWhole allows for this by falling back
// on LastError.
void TCRVio::SetLastError(std::string message, int32_t code) {
    SetLastError(TVioDirection::vdReceive, std::move(message), code);
}

void TCRVio::SetLastError(TVioDirection direction, std::string message, int32_t code) {
    std::scoped_lock lock(FErrorLock);
    TDirectionError& error = FErrors[static_cast<size_t>(direction)];
    error.Text = std::move(message);
    error.Code = code;
    FLastDirection = direction;
}

void TCRVio::RaiseLastError(std::string message, int32_t code) {
    SetLastError(message, code);
    throw SocketException(std::move(message), code);
}

// Moves the caller's span past the bytes copied, so what is left of it is still wanted. With 10
// bytes buffered, a request for 4 gets 4; a following one for 8 gets 6 and keeps 2 open. Emptying
// the buffer resets both positions to 0, which ReadBuffered asserts. Counting the bytes is left to
// the caller.
int32_t TCRVio::TakeBuffered(std::span<uint8_t>& buffer) {
    const int32_t available = FReadBufferCount - FReadBufferPos;
    const int32_t n = std::min<int32_t>(static_cast<int32_t>(buffer.size()), available);
    if (n <= 0) {
        return 0;
    }
    std::memcpy(buffer.data(), FReadBuffer.data() + FReadBufferPos, static_cast<size_t>(n));
    FReadBufferPos += n;
    if (FReadBufferPos == FReadBufferCount) {
        FReadBufferPos = 0;
        FReadBufferCount = 0;
    }
    buffer = buffer.subspan(static_cast<size_t>(n));
    return n;
}

// True does not promise buffered bytes: it is also returned when TryReceive gives a negative
// result. Bytes received here are counted later, when a read takes them.
bool TCRVio::FillReadBufferNoWait() {
    if (FReadBufferPos < FReadBufferCount) {
        return true;
    }
    if (FReadBuffer.size() < static_cast<size_t>(ReadBufferSize)) {
        FReadBuffer.assign(ReadBufferSize, 0);
    }
    const int32_t n = TryReceive(std::span<uint8_t>(FReadBuffer.data(), FReadBuffer.size()));
    if (n > 0) {
        FReadBufferPos = 0;
        FReadBufferCount = n;
        return true;
    }
    return n < 0;
}

int32_t TCRVio::Read(std::span<uint8_t> buffer) {
    // ReadBuffered counts each receive as it returns: a reader that waits for the whole
    // buffer sees the bytes that came meanwhile (a packet arriving a byte at a time moves).
    return ReadBuffered(buffer);
}

// Returns what is buffered even if that is less than asked for, and tries the transport once only
// when nothing was buffered. A negative result is passed on uncounted.
int32_t TCRVio::ReadAvailable(std::span<uint8_t> buffer) {
    int32_t total = TakeBuffered(buffer);
    if (total == 0 && !buffer.empty()) {
        total = TryReceive(buffer);
    }
    if (total > 0) {
        FReceivedBytes.fetch_add(total, std::memory_order_relaxed);
    }
    return total;
}

int32_t TCRVio::ReadAvailable(std::span<const iovec> slices) {
    int32_t total = 0;
    if (HasBufferedData()) {
        for (const iovec& slice : slices) {
            std::span<uint8_t> part(static_cast<uint8_t*>(slice.iov_base), slice.iov_len);
            // With 5 bytes buffered and slices of 3 and 4, the first slice is filled, the second
            // gets 2, and the loop stops.
            total += TakeBuffered(part);
            if (!part.empty()) {
                break;  // the buffer is empty
            }
        }
    } else {
        total = TryReceiveScattered(slices);
    }
    if (total > 0) {
        FReceivedBytes.fetch_add(total, std::memory_order_relaxed);
    }
    return total;
}

// Serves the first slice that is not empty and leaves the others, which is allowed because callers
// have to expect a short count anyway. Returns 0 if all slices are empty.
int32_t TCRVio::TryReceiveScattered(std::span<const iovec> slices) {
    for (const iovec& slice : slices) {
        if (slice.iov_len > 0) {
            return TryReceive(std::span<uint8_t>(static_cast<uint8_t*>(slice.iov_base), slice.iov_len));
        }
    }
    return 0;
}

// Puts bytes back in front of those still buffered. With position 4 and count 10, returning 3 just
// moves the position to 1. With position 1 and count 5, the 4 buffered bytes move to offset 3, and
// position and count become 0 and 7. The argument must not point into FReadBuffer, whose contents
// may move before the copy.
void TCRVio::Unread(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    const size_t buffered = static_cast<size_t>(FReadBufferCount - FReadBufferPos);
    const size_t needed = bytes.size() + buffered;
    if (static_cast<size_t>(FReadBufferPos) >= bytes.size()) {
        // Room in front of the buffered bytes: they stay where they are.
        FReadBufferPos -= static_cast<int32_t>(bytes.size());
    } else {
        if (FReadBuffer.size() < needed) {
            std::vector<uint8_t> grown(std::max(needed, static_cast<size_t>(ReadBufferSize)));
            std::memcpy(grown.data() + bytes.size(), FReadBuffer.data() + FReadBufferPos, buffered);
            FReadBuffer = std::move(grown);
        } else if (buffered > 0) {
            // The old and new places may overlap, which memcpy does not allow.
            std::memmove(FReadBuffer.data() + bytes.size(), FReadBuffer.data() + FReadBufferPos, buffered);
        }
        FReadBufferPos = 0;
        FReadBufferCount = static_cast<int32_t>(needed);
    }
    std::memcpy(FReadBuffer.data() + FReadBufferPos, bytes.data(), bytes.size());
    // These bytes were counted when they were read and will be counted again on the next read.
    FReceivedBytes.fetch_sub(static_cast<int64_t>(bytes.size()), std::memory_order_relaxed);
}

// Uses buffered bytes first, then at most one receive into the read-ahead buffer for a small rest,
// then receives straight into the caller's memory until it is full. A failure or end of stream
// shows as a short count, not as an exception.
int32_t TCRVio::ReadBuffered(std::span<uint8_t> buffer) {
    int32_t total = TakeBuffered(buffer);
    FReceivedBytes.fetch_add(total, std::memory_order_relaxed);
    if (buffer.empty()) {
        return total;
    }
    // The caller still wants bytes, so TakeBuffered must have emptied the buffer and reset the
    // position.
    HALVIK_ASSERT(FReadBufferPos == 0, "");
    // A small rest is worth reading ahead for; a large one skips the extra copy.
    if (buffer.size() < static_cast<size_t>(DirectReadThreshold)) {
        if (FReadBuffer.size() < static_cast<size_t>(ReadBufferSize)) {
            FReadBuffer.assign(ReadBufferSize, 0);
        }
        const int32_t n = ReadNoWait(std::span<uint8_t>(FReadBuffer.data(), FReadBuffer.size()));
        // A negative result becomes 0, so the count stays valid for the next TakeBuffered.
        FReadBufferCount = n > 0 ? n : 0;
        if (FReadBufferCount == 0) {
            // End of stream or an error: a second receive would only repeat it (or, after a
            // close from another thread, meet a socket that is gone).
            return total;
        }
        const int32_t taken = TakeBuffered(buffer);
        FReceivedBytes.fetch_add(taken, std::memory_order_relaxed);
        total += taken;
    }
    while (!buffer.empty()) {
        const int32_t n = ReadNoWait(buffer);
        if (n <= 0) {
            break;
        }
        FReceivedBytes.fetch_add(n, std::memory_order_relaxed);
        total += n;
        buffer = buffer.subspan(static_cast<size_t>(n));
    }
    return total;
}

// May return less than the buffer's size; the caller has to compare. Progress restores the full
// number of attempts, and a recorded send error ends the loop at once. Three empty attempts in a
// row give up after two pauses, about 20 ms.
int32_t TCRVio::Write(std::span<const uint8_t> buffer) {
    // Consecutive attempts that write nothing before we give up.
    constexpr int MaxEmptyWrites = 3;
    int32_t total = 0;
    int retries = MaxEmptyWrites;
    while (!buffer.empty()) {
        const int32_t n = WriteNoWait(buffer);
        if (n > 0) {
            total += n;
            buffer = buffer.subspan(static_cast<size_t>(n));
            retries = MaxEmptyWrites;
            continue;
        }
        if (LastSendErrorCode() != 0) {
            break;
        }
        if (--retries == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return total;
}

// Writes until all data has gone, a failure occurs or a time bound is reached. Two bounds hold if
// stallSeconds is positive: the time since bytes last went, and a total that grows with the size.
// With a stall of 30 s and data that MinWriteRate covers in 10 s, the total is 40 s.
TWriteResult TCRVio::WriteWhole(std::span<const uint8_t> data, int32_t stallSeconds,
                                std::atomic<int64_t>* taken) {
    using TClock = std::chrono::steady_clock;
    const bool bounded = stallSeconds > 0;
    const bool sliced = BoundsSendWaits();
    const auto start = TClock::now();
    // A value other than 0 tells WriteIdleFor that a write is under way; the guard below clears it
    // on every way out.
    FWriteActivity.store(start.time_since_epoch().count());
    struct TWriteDone {
        std::atomic<int64_t>& Activity;
        ~TWriteDone() { Activity.store(0); }
    } done{FWriteActivity};
    const auto stall = std::chrono::seconds(bounded ? stallSeconds : 0);
    const auto whole =
        start + stall + std::chrono::milliseconds(static_cast<int64_t>(data.size() * 1000 / MinWriteRate));
    auto lastTaken = start;
    // Bytes went: room that came while the transport had none is the peer's doing (`taken`);
    // room that was there says nothing of the peer.
    const auto noteTaken = [&](bool byThePeer) {
        lastTaken = TClock::now();
        const int64_t ticks = lastTaken.time_since_epoch().count();
        FWriteActivity.store(ticks);
        if (byThePeer && taken != nullptr) {
            taken->store(ticks, std::memory_order_relaxed);
        }
    };
    bool full = false;  // the transport had no room for the rest of data
    // What the peer had taken (TSendProgress::Taken) when the write last looked; -1: not yet.
    int64_t acknowledged = -1;
    while (!data.empty()) {
        int32_t waitMs = -1;
        if (bounded) {
            // Rounded up, so that 0.4 ms left still gives a wait of 1 ms instead of counting as
            // stalled.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::min(lastTaken + stall, whole) - TClock::now());
            if (left.count() <= 0) {
                return {TWriteEnd::weStalled, std::string(), 0};
            }
            waitMs = static_cast<int32_t>(std::min<int64_t>(left.count(), INT32_MAX));
        }
        if (sliced) {
            // Short waits bring the loop back regularly to look at SendProgress, even when the
            // caller set no bound.
            waitMs = waitMs < 0 ? WriteSliceMs : std::min(waitMs, WriteSliceMs);
        }
        const int32_t written = WriteBounded(data, waitMs);
        if (written > 0) {
            // full still describes the time before this write. Bytes that went into room already
            // there prove nothing about the peer; room that appeared after the transport was full
            // does.
            noteTaken(full);
            full = static_cast<size_t>(written) < data.size();
            // The min keeps subspan within its precondition if a transport reports more than it
            // was given.
            data = data.subspan(std::min(static_cast<size_t>(written), data.size()));
            continue;
        }
        // The send direction's failure; a transport that records its failures as one direction
        // only has them in the other.
        int32_t code = LastSendErrorCode();
        const bool ownDirection = code != 0 || !LastSendError().empty();
        if (!ownDirection) {
            code = LastErrorCode();
        }
        // EAGAIN means that the wait ran out, which is worth another round only if this call set a
        // limit on the wait. Any other code is final.
        if ((code != EAGAIN && code != EWOULDBLOCK) || (!bounded && !sliced)) {
            return {TWriteEnd::weFailed, ownDirection ? LastSendError() : LastError(), code};
        }
        // Nothing went within the wait: the bounds above decide, from what the peer
        // acknowledged meanwhile where the transport can tell.
        full = true;
        if (sliced) {
            const int64_t mark = SendProgress().Taken();
            // The first look merely sets the starting mark, since that progress may belong to
            // earlier writes. For marks of 500, 500 and 800, only the third counts as movement and
            // renews the stall time.
            if (acknowledged >= 0 && mark > acknowledged) {
                noteTaken(true);
            }
            acknowledged = std::max(acknowledged, mark);
        }
    }
    return {};
}

// Zero when no write is under way, and not below zero otherwise.
std::chrono::steady_clock::duration TCRVio::WriteIdleFor() const {
    using TClock = std::chrono::steady_clock;
    const int64_t activity = FWriteActivity.load();
    if (activity == 0) {
        return TClock::duration::zero();
    }
    return std::max(TClock::now() - TClock::time_point(TClock::duration(activity)), TClock::duration::zero());
}

// There is nothing to wait on here; a transport used with the receive thread has to supply its
// own, since Execute calls it.
bool TCRVio::WaitForData(int32_t) {
    HALVIK_ASSERT_FAIL("");
}

bool TCRVio::WaitForDataOrWakeup(int32_t, const TVioWakeup& wakeup) {
    // A transport without a descriptor of its own cannot wait for both at once, and its
    // WaitForData may not report an end of stream as readable: let the read go ahead (it
    // blocks as the transport's reads do) unless the wake-up is already signalled.
    return HasBufferedData() || !wakeup.IsSignalled();
}

void TCRVio::SetAsyncThread(std::unique_ptr<TAsyncReceiveThread> thread) {
    // Caller holds FAsyncThreadLock.
    FAsyncThread = std::move(thread);
    // A copy for EndRead and SetAsyncReceive, which do not take FAsyncThreadLock. It has to change
    // together with FAsyncThread.
    FAsyncThreadPtr.store(FAsyncThread.get());
    // Started once it is reachable: its first callback may already call EndRead.
    if (FAsyncThread) {
        FAsyncThread->Start();
    }
}

// Starts a thread if there is none that can be used, and returns nullptr then; otherwise it arms
// the existing one and returns it. refuseWhenArmed keeps BeginRead to one pending read, while
// SetAsyncReceive may replace the callback.
TAsyncReceiveThread* TCRVio::ArmAsyncThread(std::function<void()> callback, std::span<uint8_t> buffer,
                                            bool refuseWhenArmed) {
    // Declared outside the locked block, so the old thread is joined after FAsyncThreadLock has
    // been released.
    std::unique_ptr<TAsyncReceiveThread> finished;
    TAsyncReceiveThread* thread = nullptr;
    {
        std::scoped_lock lock(FAsyncThreadLock);
        if (refuseWhenArmed && FAsyncThread && FAsyncThread->IsArmed()) {
            throw Exception(SVioError);
        }
        if (FAsyncThread && FAsyncThread->Done() && !FAsyncThread->IsCurrentThread()) {
            // A thread that ended after a failed read cannot be armed again: start a new one.
            finished = std::move(FAsyncThread);
            FAsyncThreadPtr.store(nullptr);
        }
        if (!FAsyncThread) {
            SetAsyncThread(std::make_unique<TAsyncReceiveThread>(*this, std::move(callback), buffer));
            return nullptr;
        }
        thread = FAsyncThread.get();
    }
    // Armed outside FAsyncThreadLock: a running callback holds the thread's lock and may
    // itself take FAsyncThreadLock (Close from the callback).
    thread->Arm(std::move(callback), buffer);
    return thread;
}

// The buffer is only borrowed and has to stay valid until EndRead, which fills it; the callback
// merely tells that data can be read.
void TCRVio::BeginRead(std::span<uint8_t> buffer, std::function<void()> callback) {
    ArmAsyncThread(std::move(callback), buffer, true);
}

int32_t TCRVio::EndRead() {
    TAsyncReceiveThread* thread = FAsyncThreadPtr.load();
    if (thread == nullptr || !thread->IsArmed()) {
        throw Exception(SVioError);
    }
    const std::span<uint8_t> buffer = thread->Buffer();
    // Disarmed before the read, so the thread does not report the same data again while it is
    // being fetched.
    thread->Disarm();
    const int32_t n = GetConnected() ? ReadNoWait(buffer) : 0;
    if (n <= 0) {
        // No bytes means end of stream or an error. The thread is told to end and closes the
        // transport as it does. An error is raised only if the transport was not closed on this
        // side.
        thread->Terminate();
        if (HasLastError() && !FClosed.load()) {
            throw SocketException(LastReceiveError(), LastReceiveErrorCode());
        }
    }
    return n;
}

void TCRVio::DoAsyncReceive() {
    if (FOnAsyncReceive) {
        FOnAsyncReceive(*this);
    }
}

// Switching on what is already on changes nothing, while switching off disarms in every case. The
// span is empty because the handler does its own reading.
void TCRVio::SetAsyncReceive(bool value) {
    if (value != FAsyncReceive.load()) {
        FAsyncReceive.store(value);
        if (value) {
            ArmAsyncThread([this] { DoAsyncReceive(); }, std::span<uint8_t>(), false);
            return;
        }
    }
    if (!value) {
        if (TAsyncReceiveThread* thread = FAsyncThreadPtr.load()) {
            thread->Disarm();
        }
    }
}

// Sets the flag without waiting; the thread closes the transport when it ends.
void TCRVio::TerminateAsyncReceive() {
    std::scoped_lock lock(FAsyncThreadLock);
    if (FAsyncThread) {
        FAsyncThread->Terminate();
    }
}

}  // namespace halvik
