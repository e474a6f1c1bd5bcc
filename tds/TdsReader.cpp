#include "tds/TdsReader.h"

#include <chrono>
#include <climits>

#include "tds/TdsClasses.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"

namespace halvik {

TTDSReader::TTDSReader(TTDSProtocol& protocol) : FProtocol(protocol) {}

TTDSReader::~TTDSReader() {
    {
        std::scoped_lock lock(FStateLock);
        FTerminated = true;
        FStream = nullptr;
    }
    FStateChanged.notify_all();
    FWakeup.Signal();  // a thread waiting for data ends its wait
    if (FThread.joinable()) {
        FThread.join();
    }
}

bool TTDSReader::IsThreadBusy() {
    std::scoped_lock lock(FStateLock);
    return FStream != nullptr;
}

void TTDSReader::SetReadAheadLimit(int64_t bytes) {
    {
        std::scoped_lock lock(FStateLock);
        FReadAheadLimit.store(bytes > 0 ? bytes : DefaultReadAheadLimit, std::memory_order_relaxed);
    }
    FStateChanged.notify_all();
}

int64_t TTDSReader::ReadAheadLimit() {
    std::scoped_lock lock(FStateLock);
    return FReadAheadLimit.load(std::memory_order_relaxed);
}

void TTDSReader::SetStopGraceMs(int32_t value) {
    FStopGraceMs.store(value >= 0 ? value : DefaultStopGraceMs);
}

void TTDSReader::NotifyConsumed(int64_t readAheadBytes) {
    // The thread announces that it is held back before it counts the pages ahead (under the
    // stream's lock, which the consumer also took to advance): either it counts this page as
    // consumed, or this load sees the announcement.
    if (!FHeldBack.load(std::memory_order_seq_cst) ||
        readAheadBytes > FReadAheadLimit.load(std::memory_order_relaxed) / 2) {
        return;
    }
    {
        // Taken so that a thread between its room check and its wait cannot miss this.
        std::scoped_lock lock(FStateLock);
    }
    FStateChanged.notify_all();
}

bool TTDSReader::OwnsStream(const TTDSReadMemoryStream* stream) {
    std::scoped_lock lock(FStateLock);
    return !FTerminated && FStream == stream;
}

void TTDSReader::StopReadingLocked() {
    {
        std::scoped_lock lock(FStateLock);
        if (FStream == nullptr) {
            return;  // nothing changes for the waiters (see StopBackgroundRead)
        }
        FStream = nullptr;
    }
    FStateChanged.notify_all();
}

void TTDSReader::StartBackgroundRead(TTDSReadMemoryStream& stream) {
    {
        std::scoped_lock state(FStateLock);
        if (FStream == &stream) {
            return;  // the thread reads it already (a call's first packet went through it)
        }
    }
    std::scoped_lock lock(FLock);
    {
        std::scoped_lock state(FStateLock);
        FStream = &stream;
    }
    if (!FThread.joinable()) {
        FThread = TThread([this] { Execute(); });
    }
    FStateChanged.notify_all();
}

void TTDSReader::StopBackgroundRead(const TTDSReadMemoryStream* own) {
    TTDSReadMemoryStream* stream;
    {
        std::scoped_lock state(FStateLock);
        if (own != nullptr && FStream != nullptr && FStream != own) {
            // Another command's answer: no turn on `own` can still run (the stream changed
            // hands only after that turn), and the other command's context may go at any time
            // on its own thread, so nothing of it is touched here.
            return;
        }
        stream = FStream;
        FStream = nullptr;
    }
    std::unique_lock lock(FLock, std::defer_lock);
    if (stream == nullptr) {
        // No work was taken away, so no waiter's condition changed: the idle thread is not
        // woken (every request stops the reader first; a wake-up there is two context
        // switches and four futex calls per request once the thread exists).
        lock.lock();  // at most the end of a turn that is finishing
        return;
    }
    FStateChanged.notify_all();
    // The thread may be waiting for the next packet's data: wake it. Inside a packet it
    // needs the rest of it; when the server stays silent, end the receive direction (the
    // response cannot be read to its end any more, so the connection is lost either way).
    FWakeup.Signal();
    // Polled rather than a timed lock: the lock is re-entrant, and timed re-entrant locks
    // are not understood by the race checker. A packet that keeps arriving, however slowly,
    // is waited for; only one that makes no progress for the whole grace ends the receive.
    // The transport from the protocol, not through the stream: the stream's command may be
    // freed by its own thread as soon as it is no longer the thread's work.
    TCRVio* vio = FProtocol.Vio();
    int64_t received = vio != nullptr ? vio->ReceivedBytes() : 0;
    const auto grace = std::chrono::milliseconds(FStopGraceMs.load());
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!lock.try_lock()) {
        const auto now = std::chrono::steady_clock::now();
        if (vio != nullptr && vio->ReceivedBytes() != received) {
            received = vio->ReceivedBytes();
            deadline = now + grace;
        } else if (now >= deadline) {
            if (vio != nullptr) {
                vio->ShutdownReceive();
            }
            lock.lock();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void TTDSReader::CheckError() {
    if (!FErrorPending.load(std::memory_order_acquire)) {
        return;  // the common case, at the end of every answer: no lock taken
    }
    std::scoped_lock lock(FLock);
    if (FError) {
        std::exception_ptr error = FError;
        FError = nullptr;
        FErrorPending.store(false, std::memory_order_relaxed);
        std::rethrow_exception(error);
    }
}

void TTDSReader::CheckError(const TTDSReadMemoryStream& stream) {
    if (!FErrorPending.load(std::memory_order_acquire) && OwnsStream(&stream)) {
        std::scoped_lock turn(FLock);  // held by the thread for the whole of each turn
    }
    CheckError();
}

void TTDSReader::ReadNextPacket(TTDSReadMemoryStream& stream) {
    if (const std::atomic<bool>* stop = stream.Context()->CallStop(); stop != nullptr && !IsReaderThread()) {
        ReadNextPacketForCall(stream, *stop);
        return;
    }
    {
        std::unique_lock state(FStateLock);
        if (FStream != nullptr) {
            // The thread is reading this response: wait for its next turn (or for it to stop)
            // instead of touching the transport; the caller then looks at the pages again.
            // Counted as waiting, so that a thread held back by the read-ahead limit goes on.
            const uint64_t seen = FTurns;
            ++FConsumerWaiting;
            FConsumerWaitTurn = seen;
            FStateChanged.notify_all();
            FStateChanged.wait(state, [&] { return FTurns != seen || FStream == nullptr || FTerminated; });
            --FConsumerWaiting;
            return;
        }
    }
    std::scoped_lock lock(FLock);
    if (FErrorPending.load(std::memory_order_acquire) && stream.HasData()) {
        // The thread failed after appending packets the caller has not seen yet (it looked
        // before they came): those bytes go first; the failure is raised once they are read.
        return;
    }
    CheckError();
    bool idle;
    {
        std::scoped_lock state(FStateLock);
        idle = FStream == nullptr;
    }
    if (idle) {
        stream.ReadPacket();
    }
}

void TTDSReader::StopRead(TTDSReadMemoryStream& stream) {
    // Recorded before anything else sees the stop: whatever the reader's turns bring from now
    // on (the rest of the token, the answer's end), only the conversation reads this stream.
    stream.NoteStop();
    PassStopPoint(TStopPoint::spStopped, stream);
    throw ETDSOperationCancelled();
}

void TTDSReader::ReadNextPacketForCall(TTDSReadMemoryStream& stream, const std::atomic<bool>& stop) {
    // A stop ends the read wherever it stands, inside a token of any length: the stream records
    // it (StopRead) and the conversation goes on from the token's mark, or past the end of the
    // long value the mark was given up in (TTDSReadMemoryStream::TakeStop).
    const auto stopped = [&] { return stop.load(std::memory_order_acquire); };
    if (FErrorPending.load(std::memory_order_acquire)) {
        if (stream.HasData()) {
            return;  // the bytes before the failure go first (see below)
        }
        CheckError();
    }
    PassStopPoint(TStopPoint::spWaiting, stream);
    if (stopped()) {
        StopRead(stream);
    }
    if (stream.Context()->ResponseComplete()) {
        return;
    }
    bool reading;
    uint64_t seen;
    {
        // The turn count before the thread is given the stream: a turn it ends before this
        // call waits is seen, never waited for again.
        std::scoped_lock state(FStateLock);
        reading = FStream == &stream;
        seen = FTurns;
    }
    if (!reading) {
        TCRVio* vio = FProtocol.Vio();
        // A longer answer's rest is read ahead by the thread while the call decodes (a bulk
        // fetch's receives run beside its decoding); the call waits for its turns from then on.
        // A record set that reads on the calling thread (propReadInCallerThread: the catalog
        // calls, the connection's own commands) reads its whole answer here.
        if (ReadsOnCallingThread(stream) &&
            (stream.Context()->FNoBackgroundRead || stream.Size() < OwnReadBytes)) {
            // On the call's own thread: what has arrived, once it holds bytes of the answer.
            // Each receive takes it under FLock; the wait for more is made without it
            // (WaitForCall: the call's wake-up ends it), so that a command freed meanwhile on
            // another thread, whose stop of the reader takes FLock, never waits for this answer.
            vio->SetFillOnWait(false);
            // Nothing of an answer in the stream yet (it seldom is there as the request
            // leaves): waited for first, which spares a receive that finds nothing.
            const int64_t before = stream.Size();
            if (before == 0 && !WaitForCall(stream, *vio)) {
                StopRead(stream);
            }
            std::unique_lock lock(FLock);
            StopReadingLocked();
            while (!stream.ReceivePackets(*this)) {
                if (stopped()) {
                    // What arrived stays in the stream, the rest of a packet the call was
                    // inside of for the next read: the conversation goes on from there.
                    lock.unlock();
                    StopRead(stream);
                }
                if (stream.Size() != before) {
                    break;
                }
                lock.unlock();
                const bool more = WaitForCall(stream, *vio);
                lock.lock();
                if (!more) {
                    lock.unlock();
                    StopRead(stream);
                }
            }
            return;
        }
        StartBackgroundRead(stream);
    }
    if (!stream.Context()->Discarding()) {
        detail::ReadHandOvers.fetch_add(1, std::memory_order_relaxed);
    }
    std::unique_lock state(FStateLock);
    // Counted as waiting, so that a thread held back by the read-ahead limit goes on.
    ++FConsumerWaiting;
    FConsumerWaitTurn = seen;
    FStateChanged.notify_all();
    FStateChanged.wait(state,
                       [&] { return FTurns != seen || FStream != &stream || FTerminated || stopped(); });
    --FConsumerWaiting;
    if (FTurns == seen && FStream == &stream && !FTerminated) {
        // Stopped while the answer's next bytes are awaited: the thread goes on reading into
        // the stream, which the call hands to the connection's conversation with its context.
        state.unlock();
        StopRead(stream);
    }
}

bool TTDSReader::ReadsOnCallingThread(const TTDSReadMemoryStream& stream) {
    const TTDSCommandContext& context = *stream.Context();
    if (context.CallStop() == nullptr || context.Discarding() || IsReaderThread()) {
        return false;
    }
    const TCRVio* vio = FProtocol.Vio();
    return vio != nullptr && vio->CanReceiveNoWait();
}

void TTDSReader::WakeConsumers() {
    {
        // Taken so that a consumer between its look at the stop and its wait cannot miss this.
        std::scoped_lock state(FStateLock);
    }
    FStateChanged.notify_all();
    // A call waiting on its own thread looks at its stop after this (the stop is set first).
    FCallWakeup.Signal();
}

void TTDSReader::ReadResponse(TTDSReadMemoryStream& stream) {
    if (stream.Context()->CallStop() != nullptr && !IsReaderThread()) {
        while (!stream.Context()->ResponseComplete()) {
            ReadNextPacketForCall(stream, *stream.Context()->CallStop());
        }
        CheckError(stream);
        return;
    }
    std::scoped_lock lock(FLock);
    CheckError();
    if (stream.Context()->ResponseComplete()) {
        return;
    }
    StopReadingLocked();
    while (!stream.ReadPacket()) {
    }
}

void TTDSReader::SkipResponse(TTDSReadMemoryStream& stream) {
    std::scoped_lock lock(FLock);
    CheckError();
    if (stream.Context()->ResponseComplete()) {
        return;
    }
    StopReadingLocked();
    while (!stream.SkipPacket()) {
    }
}

void TTDSReader::FinishResponse() {
    std::scoped_lock lock(FLock);
    TTDSReadMemoryStream* stream;
    {
        std::scoped_lock state(FStateLock);
        stream = FStream;
    }
    if (stream == nullptr) {
        return;
    }
    StopReadingLocked();
    while (!stream->ReadPacket()) {
    }
}

void TTDSReader::Nudge() {
    if (FWaitingForData.load()) {
        FWakeup.Signal();
    }
}

bool TTDSReader::WaitForPacket(TTDSReadMemoryStream& stream) {
    TTDSCommandContext* context = stream.Context();
    TTDSProtocol* protocol = context->Protocol();
    TCRVio* vio = protocol != nullptr ? protocol->Vio() : nullptr;
    if (vio == nullptr || context->ResponseComplete()) {
        return true;  // nothing to wait for: ReadPacket decides
    }
    const int64_t timeoutSeconds = vio->GetReceiveTimeout();
    const int32_t timeoutMs =
        timeoutSeconds > 0 ? static_cast<int32_t>(std::min<int64_t>(timeoutSeconds * 1000, INT32_MAX)) : -1;
    for (;;) {
        if (!OwnsStream(&stream)) {
            return false;
        }
        bool ready;
        FWaitingForData.store(true);
        try {
            ready = vio->WaitForDataOrWakeup(timeoutMs, FWakeup);
        } catch (...) {
            FWaitingForData.store(false);
            return true;  // the read that follows meets the same failure and reports it
        }
        FWaitingForData.store(false);
        if (ready) {
            return true;
        }
        if (FWakeup.IsSignalled()) {
            FWakeup.Reset();  // looked at again above: taken away, or a stale signal
            continue;
        }
        // The receive time-out passed without a byte: the same failure as a receive that
        // waited for it, and the response ends with it.
        context->SetResponseComplete(true);
        protocol->SetResponseComplete(true);
        throw vio->ReceiveTimeoutError();
    }
}

bool TTDSReader::WaitForMore(TTDSReadMemoryStream& stream, TCRVio& vio, bool atBoundary) {
    if (!IsReaderThread()) {
        return false;  // a call waits outside FLock (ReadNextPacketForCall)
    }
    if (atBoundary) {
        return WaitForPacket(stream);
    }
    WaitInsidePacket(vio);
    return true;
}

bool TTDSReader::WaitForCall(TTDSReadMemoryStream& stream, TCRVio& vio) {
    const std::atomic<bool>* stop = stream.Context()->CallStop();
    const int64_t timeoutSeconds = vio.GetReceiveTimeout();
    const int32_t timeoutMs =
        timeoutSeconds > 0 ? static_cast<int32_t>(std::min<int64_t>(timeoutSeconds * 1000, INT32_MAX)) : -1;
    for (;;) {
        if (stop != nullptr && stop->load(std::memory_order_acquire)) {
            return false;
        }
        bool ready;
        try {
            ready = vio.WaitForDataOrWakeup(timeoutMs, FCallWakeup);
        } catch (...) {
            return true;  // the read that follows meets the same failure and reports it
        }
        if (ready) {
            return true;
        }
        if (FCallWakeup.IsSignalled()) {
            FCallWakeup.Reset();  // the stop is looked at above; a stale signal costs one round
            continue;
        }
        // The receive time-out passed without a byte: the answer ends with it.
        throw vio.ReceiveTimeoutError();
    }
}

void TTDSReader::WaitInsidePacket(TCRVio& vio) {
    const int64_t timeoutSeconds = vio.GetReceiveTimeout();
    const int32_t timeoutMs =
        timeoutSeconds > 0 ? static_cast<int32_t>(std::min<int64_t>(timeoutSeconds * 1000, INT32_MAX)) : -1;
    for (;;) {
        bool ready;
        FWaitingForData.store(true);
        try {
            ready = vio.WaitForDataOrWakeup(timeoutMs, FWakeup);
        } catch (...) {
            FWaitingForData.store(false);
            return;  // the read that follows meets the same failure and reports it
        }
        FWaitingForData.store(false);
        if (ready) {
            return;
        }
        if (FWakeup.IsSignalled()) {
            FWakeup.Reset();  // a new deadline, or the stream taken away: wait again under it
            continue;
        }
        throw vio.ReceiveTimeoutError();
    }
}

bool TTDSReader::ReadTurn(TTDSReadMemoryStream& stream) {
    TCRVio* vio = FProtocol.Vio();
    if (vio != nullptr && vio->CanReceiveNoWait()) {
        // Received straight into the stream's pages; its waits receive nothing ahead.
        vio->SetFillOnWait(false);
        return stream.ReceivePackets(*this);
    }
    return WaitForPacket(stream) ? stream.ReadPacket() : false;
}

void TTDSReader::Execute() {
    FThreadId.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
        TTDSReadMemoryStream* stream;
        {
            std::unique_lock state(FStateLock);
            // Work, and room for it: the consumer is less than the limit behind, or waits.
            FStateChanged.wait(state, [this] {
                if (FTerminated) {
                    return true;
                }
                if (FStream == nullptr) {
                    FHeldBack.store(false, std::memory_order_relaxed);
                    return false;
                }
                // A waiting consumer is owed one packet, not more: it may not run for a while.
                if (FConsumerWaiting > 0 && FTurns == FConsumerWaitTurn) {
                    FHeldBack.store(false, std::memory_order_relaxed);
                    return true;
                }
                // Room below the limit; once held back there, below half of it. Announced
                // before the pages ahead are counted (see NotifyConsumed).
                const int64_t limit = FReadAheadLimit.load(std::memory_order_relaxed);
                const int64_t room = FHeldBack.load(std::memory_order_relaxed) ? limit / 2 : limit - 1;
                FHeldBack.store(true, std::memory_order_seq_cst);
                if (FStream->ReadAheadBytes() <= room) {
                    FHeldBack.store(false, std::memory_order_relaxed);
                    return true;
                }
                return false;
            });
            if (FTerminated) {
                return;
            }
            stream = FStream;
        }
        {
            std::scoped_lock lock(FLock);
            if (!OwnsStream(stream)) {
                // Taken away (or the reader ends) while we waited for FLock.
                std::scoped_lock state(FStateLock);
                if (FTerminated) {
                    return;
                }
                ++FTurns;
            } else {
                bool done = true;
                try {
                    done = ReadTurn(*stream);
                } catch (...) {
                    // Kept for the consumer, who meets it at its next request for a packet.
                    FError = std::current_exception();
                    FErrorPending.store(true, std::memory_order_release);
                    done = true;
                }
                std::scoped_lock state(FStateLock);
                if (done && FStream == stream) {
                    FStream = nullptr;
                }
                ++FTurns;
            }
        }
        FStateChanged.notify_all();
    }
}

}  // namespace halvik
