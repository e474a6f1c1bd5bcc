#pragma once

// The per-connection packet reader: arbitrates between the consumer (the token reader on the
// application's thread) and the background thread that keeps reading the packets of a long
// response into the read stream while the consumer decodes. A call reads a short answer, and the
// start of a long one, on its own thread (ReadNextPacket); the thread serves the rest of a long
// answer, every answer on a transport whose reads block (the HTTP tunnel), and the connection's
// conversation.
//
// Whoever holds FLock reads from the transport: the thread for each turn, the consumer for
// each packet it reads itself. A turn reads one packet, or, on a transport that receives into
// caller memory (TCP), what has arrived straight into the stream's pages: whole packets or
// part of one (the protocol keeps where a packet stands for whoever reads next).
// FStateLock guards the thread's work (FStream), the turn counter and the termination flag;
// every wait on FStateChanged has a predicate, and the thread signals after each turn, so no
// wait outlasts the thread's work.
//
// Before each packet the thread waits for the transport's data together with a wake-up, so
// that taking its stream away (a command freed while the server is silent) or destroying the
// reader ends the wait at once; the connection's receive time-out still applies to that
// wait. A thread stuck inside a packet is given a short grace without progress, then the
// transport's receive direction is shut down. The thread reads ahead of the consumer only up to a limit (a
// few MB); held back there, it goes on once the consumer has taken half of it (or waits for a packet), so
// that it is woken once per half limit rather than once per page consumed.
//
// Lock order: a command context's lock, then FLock, then FStateLock, then a stream's page
// lock. Owned by the protocol object; its destructor stops and joins the thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Thread.h"
#include "net/CRVio.h"

namespace halvik {

class TTDSProtocol;
class TTDSReadMemoryStream;

// Where a call's read of its answer passes the test hook (see SetStopHook): the call needs the
// answer's next bytes (every byte that arrived is read; the stream stands where the read goes on),
// before it looks at its stop; a stop (a cancel, the query time-out) ends the read there, recorded
// on the stream already (TTDSReadMemoryStream::NoteStop), before the call leaves its answer.
enum class TStopPoint : uint8_t { spWaiting, spStopped };
using TStopHook = void (*)(TStopPoint point, const TTDSReadMemoryStream& stream);
namespace detail {
inline std::atomic<TStopHook> StopHook{nullptr};
}
// For tests, which look at where a read waits, or hold a stopped call while its answer goes on
// arriving (null, as outside tests: none). Called on the call's thread, never with a lock of the
// reader held. The driver library does not export it.
inline void SetStopHook(TStopHook hook) noexcept { detail::StopHook.store(hook, std::memory_order_release); }
inline void PassStopPoint(TStopPoint point, const TTDSReadMemoryStream& stream) {
    if (const TStopHook hook = detail::StopHook.load(std::memory_order_acquire)) [[unlikely]] {
        hook(point, stream);
    }
}

// The times a call handed work to another thread of its connection, in the whole process: a wait
// for the background reader's turn on its answer (Reads), a request written by the connection's
// conversation while the call waits (Writes). For tests, which show which road a call takes; one
// relaxed increment per hand-over, nothing on a call's own road.
struct TCallHandOvers {
    uint64_t Reads = 0;
    uint64_t Writes = 0;
};
namespace detail {
inline std::atomic<uint64_t> ReadHandOvers{0};
inline std::atomic<uint64_t> WriteHandOvers{0};
}  // namespace detail
inline TCallHandOvers CallHandOvers() noexcept {
    return {detail::ReadHandOvers.load(std::memory_order_relaxed),
            detail::WriteHandOvers.load(std::memory_order_relaxed)};
}

class TTDSReader {
public:
    // `protocol` owns the reader; its transport is the one the thread reads.
    explicit TTDSReader(TTDSProtocol& protocol);
    ~TTDSReader();

    TTDSReader(const TTDSReader&) = delete;
    TTDSReader& operator=(const TTDSReader&) = delete;

    // Hands `stream` to the background thread (started on first use), which reads the rest
    // of the response into it one packet per turn.
    void StartBackgroundRead(TTDSReadMemoryStream& stream);
    // Takes the stream away from the thread; waits for a packet being read to finish. With
    // `own`, only that stream: the thread reading another command's answer goes on (a command
    // freed on one thread never touches what another command's thread reads).
    void StopBackgroundRead(const TTDSReadMemoryStream* own = nullptr);
    // The consumer needs more bytes: waits for the thread's next turn while it is busy,
    // otherwise reads one packet itself. Raises an error the thread met, once. A call that a
    // cancel may stop (its context has a call stop, see TTDSCommandContext::CallStop) never
    // reads with a blocking receive: where the transport can take what has arrived without
    // blocking (CanReceiveNoWait; see ReadsOnCallingThread) it reads on its own thread what has
    // arrived, waiting for the transport's data together with the call's wake-up
    // (WakeConsumers), up to OwnReadBytes of an answer (a record set that reads on the calling
    // thread, all of it); past them, and on any other transport, the thread reads the stream
    // and the call waits for its turns. Either wait ends at the stop with
    // ETDSOperationCancelled wherever the call stands, inside
    // a token of any length: the stream records the stop (TTDSReadMemoryStream::NoteStop), and
    // only the connection's conversation reads it again, from the token's mark or past the long
    // value the mark was given up in (TTDSReadMemoryStream::TakeStop); a packet the call was
    // inside of is left to whoever reads next, see TTDSPacketProgress.
    void ReadNextPacket(TTDSReadMemoryStream& stream);
    // Whether a read of `stream` for its call runs on the calling thread (see ReadNextPacket):
    // a call's, that a cancel may stop, on a transport that receives without blocking (TCP, TLS,
    // the SSH tunnel's channel). Not an answer the conversation finishes, nor on this thread.
    bool ReadsOnCallingThread(const TTDSReadMemoryStream& stream);
    // The rest of the response into the stream (or discarded), in the calling thread; for a
    // call that a cancel may stop, through the thread's turns as ReadNextPacket.
    void ReadResponse(TTDSReadMemoryStream& stream);
    // A call's stop request was set: its wait for a turn looks at it (any thread).
    void WakeConsumers();
    void SkipResponse(TTDSReadMemoryStream& stream);
    // When the thread is reading a response, takes it over and reads the rest here.
    void FinishResponse();
    // Raises an exception the thread caught, once.
    void CheckError();
    // The same for a consumer that found `stream`'s response complete: a read of the thread
    // that fails marks the response complete before the thread keeps the failure, at the end
    // of its turn, so that turn is waited for first.
    void CheckError(const TTDSReadMemoryStream& stream);

    // The transport's deadline changed: a thread waiting for data looks at it again (one
    // wake-up, only while the thread waits).
    void Nudge();

    // Called on the thread inside a packet, when no byte of it is there: waits for more
    // together with the wake-up, so that a deadline set after the wait began (the query
    // time-out of the consumer's next call, with its Nudge) bounds it too; raises the
    // deadline's or the receive time-out's failure. A wake-up that took the stream away
    // does not end the wait: the packet is finished first (see StopBackgroundRead).
    void WaitInsidePacket(TCRVio& vio);
    // Called by ReceivePackets when nothing has arrived (`atBoundary`: between packets): on the
    // thread, WaitForPacket or WaitInsidePacket; false when the stream was taken from it. On a
    // call's own thread false at once: the call waits outside FLock (WaitForCall).
    bool WaitForMore(TTDSReadMemoryStream& stream, TCRVio& vio, bool atBoundary);
    // Called on the thread before a packet: waits until the transport has data for the next
    // packet of `stream` (true) or the stream was taken away (false); raises the receive
    // time-out (the response ends with it). Called with FLock held.
    bool WaitForPacket(TTDSReadMemoryStream& stream);
    bool IsReaderThread() const { return FThreadId.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    bool HasThread() const { return FThread.joinable(); }
    bool IsThreadBusy();

    // Default of the read-ahead limit: the bytes the thread buffers beyond the consumer.
    static constexpr int64_t DefaultReadAheadLimit = 4 * 1024 * 1024;
    // The bytes of an answer a call reads on its own thread (see ReadNextPacket); the thread
    // reads the rest of a longer one ahead of the call. Well above a short answer (a statement's
    // count, a row or a hundred, a catalog call's), so that those cost no thread hand-over; a
    // bulk fetch gains from the receives running beside its decoding (bound 1,000-row arrays:
    // about a tenth more rows a second with 16 KiB packets, a quarter more with 2 KiB ones).
    static constexpr int64_t OwnReadBytes = 256 * 1024;
    // How long StopBackgroundRead waits, without a byte arriving, for a packet the thread is
    // inside of before it shuts the transport's receive direction down.
    static constexpr int32_t DefaultStopGraceMs = 2000;
    void SetReadAheadLimit(int64_t bytes);
    int64_t ReadAheadLimit();
    void SetStopGraceMs(int32_t value);
    // The consumer took a page of the stream; readAheadBytes are still buffered beyond its
    // page. A thread held back at the limit is woken once they are down to half the limit,
    // not at every page: it then reads half the limit in one go. Costs one atomic load while
    // the thread is not held back.
    void NotifyConsumed(int64_t readAheadBytes);

private:
    // ReadNextPacket for a call that `stop` may end (see there).
    void ReadNextPacketForCall(TTDSReadMemoryStream& stream, const std::atomic<bool>& stop);
    // Ends a call's read at its stop: records the stop on `stream`, passes the test hook and
    // raises ETDSOperationCancelled. Called without FLock and FStateLock.
    [[noreturn]] void StopRead(TTDSReadMemoryStream& stream);
    // A call's wait, on its own thread and without FLock, for the transport's data or the
    // call's stop (false: stopped).
    bool WaitForCall(TTDSReadMemoryStream& stream, TCRVio& vio);
    void Execute();
    // One turn on `stream`: at least one packet read, or part of one where the transport
    // receives into the pages (ReceivePackets); true once the response's last packet is in.
    bool ReadTurn(TTDSReadMemoryStream& stream);
    void StopReadingLocked();
    bool OwnsStream(const TTDSReadMemoryStream* stream);

    TTDSProtocol& FProtocol;                  // owns the reader and its transport
    std::recursive_mutex FLock;               // held while a packet is read from the transport
    std::mutex FStateLock;                    // guards the fields below up to FConsumerWaiting
    std::condition_variable FStateChanged;    // work given, turn done, stopped, bytes consumed
    TTDSReadMemoryStream* FStream = nullptr;  // the thread's work; not owned
    uint64_t FTurns = 0;
    bool FTerminated = false;
    // Written under FStateLock; NotifyConsumed reads both without it.
    std::atomic<int64_t> FReadAheadLimit{DefaultReadAheadLimit};
    std::atomic<bool> FHeldBack{false};  // the thread waits for room below the limit
    int32_t FConsumerWaiting = 0;    // consumers waiting for the thread's next packet
    uint64_t FConsumerWaitTurn = 0;  // the turn the last of them waits to see pass
    std::atomic<int32_t> FStopGraceMs{DefaultStopGraceMs};
    TVioWakeup FWakeup;  // ends the thread's wait for data
    TVioWakeup FCallWakeup;  // ends a call's own wait for data (WakeConsumers)
    std::atomic<bool> FWaitingForData{false};
    std::exception_ptr FError;  // caught in the thread; guarded by FLock
    std::atomic<bool> FErrorPending{false};  // FError is set (written with it, under FLock)
    std::atomic<std::thread::id> FThreadId{};  // the thread's, once it runs
    TThread FThread;  // joined by the destructor
};

}  // namespace halvik
