#pragma once

// The conversation a call leaves on its connection, and the connection's own thread that
// finishes it. This is the whole life of a cancel after the call has returned:
//
//   1. A call's request that may not go at once (larger than the transport's room, or on a
//      transport that cannot tell: the SSH and HTTP tunnels) is written by this object's
//      thread, from a buffer it takes over from the command (Write); the call waits for
//      "written" or for its stop (a cancel, the query time-out).
//   2. A call that stops (SQLCancel, the query time-out), or a cursor closed before its answer
//      ended, hands its command context over (Finish): the read stream with what arrived of the
//      answer, and, through (1), the rest of the request. The call returns at once; the command
//      goes on with a fresh context.
//   3. The thread finishes the request whole (a TLS record, SSH packet or tunnel request begun
//      is finished by the writer that began it: a request is never cut), sends exactly one
//      attention while the answer still arrives (none for a closed cursor between results,
//      whose later statements still run), and reads the answer to its end and the attention's
//      acknowledgement through the same token dispatch as a call's, so that what the answer
//      changed in the session (ENVCHANGE, the DONE's transaction state) is applied; rows,
//      results and messages are dropped.
//   4. Meanwhile the connection is busy (TTDSProtocol::IsIdle is false) and the next call that
//      needs the server waits for the end (WaitUntilFinished) within its own limit.
//
// Nothing but the transport ends it: a failed read or write marks the link lost (the peer is
// gone), and End, for a transport being freed (SQLDisconnect), shuts the transport down so that
// the thread's blocking write or read returns. No timer of its own: a slow but honest link
// keeps the connection, however long it takes.
//
// Threads: any thread calls in; the work runs on one thread of the object's own, made when work
// comes and parked for ParkMs after it (every request through a tunnel is written by it), then
// ended: a connection keeps no thread for the cancels it once had.
// Lock order: FLock alone, never held across a write or a read; the thread takes the protocol's
// send lock around its writes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/Thread.h"
#include "tds/TdsNet.h"

namespace halvik {

class TTDSProtocol;
class TTDSCommandContext;

class TTDSConversation {
public:
    explicit TTDSConversation(TTDSProtocol& protocol);
    // Ends the work (see End).
    ~TTDSConversation();

    TTDSConversation(const TTDSConversation&) = delete;
    TTDSConversation& operator=(const TTDSConversation&) = delete;

    // Writes the request in `stream` (packets of `packetType`) from this object's thread, taking
    // the stream's buffer over for the time of the write (the stream gets it back when the call
    // waited to the end). True once it is written whole; false when `stop` was set first: the
    // write goes on from the buffer taken over, and the call hands its context over (Finish).
    // Raises the write's failure (SocketException).
    bool Write(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
               const std::atomic<bool>& stop);

    // Takes over the context of a call that left its answer. With `stopAnswer` one attention
    // goes when the answer is still arriving once the request is out; without it (a cursor
    // closed between results) the rest of the answer is read as it comes.
    void Finish(std::unique_ptr<TTDSCommandContext> context, bool stopAnswer);

    // Whether a conversation is being finished (a context handed over, or a handed-over write
    // still going).
    bool Busy() const;

    // How long the thread waits for more work before it ends.
    static constexpr int32_t ParkMs = 2000;

    enum class TWait : uint8_t { twFinished, twTimedOut, twStopped };
    // Waits until no conversation is being finished, until `until` (none: no limit) or until
    // `stop` is set (null: nothing stops the wait).
    TWait WaitUntilFinished(std::optional<std::chrono::steady_clock::time_point> until,
                            const std::atomic<bool>* stop);
    // A stop request was set: the waits of Write and WaitUntilFinished look at it.
    void Wake();

    // Ends the work at once, for a transport about to be freed: when a conversation is being
    // finished the transport is shut down first (its blocking write or read returns; nothing
    // more is written into a record half sent), then the thread is joined and the context freed.
    void End() noexcept;

private:
    // The write handed over by Write.
    struct TWriteJob {
        bool Pending = false;    // given to the thread, not yet done
        bool Done = false;       // written, or failed
        bool Abandoned = false;  // the call stopped waiting: nobody takes the buffer back
        uint8_t PacketType = 0;
        uint8_t Status = 0;
        TTDSWriteMemoryStream Request;
        std::exception_ptr Error;
    };

    // Under FLock: a thread runs (made now when none does).
    void EnsureThread();
    void Run(std::stop_token stop) noexcept;
    // On the thread: the job's write, under the protocol's send lock.
    void WriteJob();
    // On the thread: steps 3 of the header comment for `context`.
    void FinishAnswer(TTDSCommandContext& context, bool stopAnswer);
    // Under FLock: the busy mark on the protocol follows the work.
    void PublishBusy();

    TTDSProtocol& FProtocol;
    mutable std::mutex FLock;
    std::condition_variable_any FChanged;  // work given, a write done, a conversation ended, a stop
    TWriteJob FWrite;
    std::unique_ptr<TTDSCommandContext> FContext;  // handed over, waiting for the thread
    bool FStopAnswer = false;
    bool FFinishing = false;  // the thread works on a context it took
    bool FRunning = false;    // the thread's loop runs
    bool FEnding = false;     // End is under way: nothing new is taken
    // Set by End: the thread's waits for the answer's bytes end (its reads go through the
    // reader's turns, as a call's do, so that it never holds the reader's lock across a wait
    // that a free or a request would then wait behind).
    std::atomic<bool> FStopping{false};
    TJThread FThread;
};

}  // namespace halvik
