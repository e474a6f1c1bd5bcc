#include "tds/TdsConversation.h"

#include <utility>

#include "base/Exceptions.h"
#include "net/CRVio.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsProtocol.h"
#include "tds/TdsReader.h"

namespace halvik {

namespace {

const char* const SConversationEnded = "The connection was closed while it finished a cancelled conversation";
const char* const SAnswerUnreadable = "The answer of a cancelled call could not be read to its end: %s";

}  // namespace

TTDSConversation::TTDSConversation(TTDSProtocol& protocol) : FProtocol(protocol) {}

TTDSConversation::~TTDSConversation() {
    End();
}

bool TTDSConversation::Busy() const {
    std::scoped_lock lock(FLock);
    return FWrite.Pending || FContext != nullptr || FFinishing;
}

void TTDSConversation::PublishBusy() {
    FProtocol.FConversationBusy.store(FWrite.Pending || FContext != nullptr || FFinishing);
}

void TTDSConversation::EnsureThread() {
    if (FRunning) {
        return;
    }
    // The thread before has left its loop (its last step was under this lock): the move joins a
    // thread that only has to return.
    FThread = TJThread([this](std::stop_token stop) { Run(stop); });
    FRunning = true;
}

bool TTDSConversation::Write(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                             const std::atomic<bool>& stop) {
    std::unique_lock lock(FLock);
    FWrite.PacketType = packetType;
    FWrite.Status = status;
    FWrite.Request.SwapWith(stream);
    FWrite.Pending = true;
    FWrite.Done = false;
    FWrite.Abandoned = false;
    FWrite.Error = nullptr;
    try {
        EnsureThread();
    } catch (...) {
        FWrite.Request.SwapWith(stream);
        FWrite.Pending = false;
        throw;
    }
    PublishBusy();
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FWrite.Done || stop.load(std::memory_order_acquire); });
    if (!FWrite.Done) {
        // The call leaves; the write goes on from the buffer taken over.
        FWrite.Abandoned = true;
        return false;
    }
    FWrite.Done = false;
    stream.SwapWith(FWrite.Request);
    if (std::exception_ptr error = std::exchange(FWrite.Error, nullptr)) {
        std::rethrow_exception(error);
    }
    return true;
}

void TTDSConversation::Finish(std::unique_ptr<TTDSCommandContext> context, bool stopAnswer) {
    std::scoped_lock lock(FLock);
    if (FEnding) {
        return;  // the transport goes: nothing is left to finish (the context is freed here)
    }
    FContext = std::move(context);
    FStopAnswer = stopAnswer;
    EnsureThread();
    PublishBusy();
    FChanged.notify_all();
}

TTDSConversation::TWait TTDSConversation::WaitUntilFinished(
    std::optional<std::chrono::steady_clock::time_point> until, const std::atomic<bool>* stop) {
    std::unique_lock lock(FLock);
    const auto finished = [this] { return !FWrite.Pending && FContext == nullptr && !FFinishing; };
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_acquire); };
    const auto ends = [&] { return finished() || stopped(); };
    if (until) {
        if (!FChanged.wait_until(lock, *until, ends)) {
            return TWait::twTimedOut;
        }
    } else {
        FChanged.wait(lock, ends);
    }
    return finished() ? TWait::twFinished : TWait::twStopped;
}

void TTDSConversation::Wake() {
    {
        // Taken so that a waiter between its look at the stop and its wait cannot miss this.
        std::scoped_lock lock(FLock);
    }
    FChanged.notify_all();
}

void TTDSConversation::End() noexcept {
    bool busy;
    {
        std::scoped_lock lock(FLock);
        FEnding = true;
        busy = FWrite.Pending || FContext != nullptr || FFinishing;
    }
    if (busy) {
        // The thread may wait in a write or a read for a peer that takes or sends nothing: only
        // the transport's end ends it. Nothing more is written after the half-sent record.
        FStopping.store(true, std::memory_order_release);
        FProtocol.Reader().WakeConsumers();
        FProtocol.EndLink(SConversationEnded);
    }
    TJThread thread;
    {
        std::scoped_lock lock(FLock);
        thread = std::move(FThread);
    }
    thread = TJThread();  // asks the thread to stop and joins it
    std::unique_ptr<TTDSCommandContext> context;
    {
        std::scoped_lock lock(FLock);
        context = std::move(FContext);
        FWrite.Pending = false;
        FWrite.Done = false;
        FWrite.Abandoned = false;
        FWrite.Error = nullptr;
        FWrite.Request.Reset();
        FFinishing = false;
        FRunning = false;
        FEnding = false;
        FStopping.store(false);
        PublishBusy();
    }
    FChanged.notify_all();
    context.reset();  // outside the lock: it lets the reader go
}

void TTDSConversation::Run(std::stop_token stop) noexcept {
    std::unique_lock lock(FLock);
    for (;;) {
        if (stop.stop_requested()) {
            break;
        }
        if (FWrite.Pending && !FWrite.Done) {
            lock.unlock();
            WriteJob();
            lock.lock();
            continue;
        }
        if (FContext != nullptr) {
            std::unique_ptr<TTDSCommandContext> context = std::move(FContext);
            const bool stopAnswer = FStopAnswer;
            FFinishing = true;
            lock.unlock();
            FinishAnswer(*context, stopAnswer);
            context.reset();  // on this thread, not under the lock
            lock.lock();
            FFinishing = false;
            PublishBusy();
            FChanged.notify_all();
            continue;
        }
        // Nothing to do: parked for the next work a while, then the thread ends (the next work
        // makes another). A stop request (End) ends the wait.
        if (!FChanged.wait_for(lock, stop, std::chrono::milliseconds(ParkMs),
                               [this] { return (FWrite.Pending && !FWrite.Done) || FContext != nullptr; })) {
            break;
        }
    }
    FRunning = false;
}

void TTDSConversation::WriteJob() {
    std::exception_ptr error;
    try {
        std::scoped_lock send(FProtocol.FSendLock);
        FProtocol.WriteMessage(FWrite.PacketType, FWrite.Status, FWrite.Request,
                               FWrite.PacketType == tdspacket::Request);
    } catch (...) {
        error = std::current_exception();
    }
    std::scoped_lock lock(FLock);
    FWrite.Pending = false;
    if (FWrite.Abandoned) {
        // Nobody waits: the request was the call's last; a failure means the peer is gone.
        FWrite.Abandoned = false;
        FWrite.Request.Reset();
        if (error != nullptr) {
            try {
                std::rethrow_exception(error);
            } catch (const SocketException& e) {
                FProtocol.NoteSocketFailure(e);
            } catch (const std::exception& e) {
                FProtocol.MarkLinkLost(e.what());
            } catch (...) {
                FProtocol.MarkLinkLost(SConversationEnded);
            }
        }
    } else {
        FWrite.Done = true;
        FWrite.Error = error;
    }
    PublishBusy();
    FChanged.notify_all();
}

void TTDSConversation::FinishAnswer(TTDSCommandContext& context, bool stopAnswer) {
    try {
        if (FProtocol.LinkLost()) {
            return;  // nothing more can be read; the next call meets the lost link
        }
        // The reads wait for the reader's turns (see FStopping).
        context.SetCancelOnSend(&FStopping);
        if (stopAnswer && !context.ResponseComplete()) {
            // One attention, once the request is out: only while the answer still arrives (one
            // that crosses its end is acknowledged in a message of its own, read below).
            TTDSWriteMemoryStream attention;
            attention.Skip(tdspacket::HeaderSize);
            std::scoped_lock send(FProtocol.FSendLock);
            FProtocol.SetAttentionPending(true);
            try {
                FProtocol.WriteMessage(tdspacket::Attention, context.GetAttentionStatus(), attention);
            } catch (...) {
                FProtocol.SetAttentionPending(false);
                throw;
            }
        }
        // Only now is the read taken up, the attention on its way first (what the call was
        // inside of may be a value of megabytes): from the start of the token the call was
        // reading, or of the row value it was inside of, or past the end of a long value; the
        // rest of a row or of parameters is read and dropped.
        context.ResumeAtMark();
        TTDSReadMemoryStream& s = context.ReadStream();
        for (;;) {
            while (s.HasMoreData()) {
                s.MarkToken();
                context.FCurrentToken = s.ReadByte();
                bool stop = false;
                // The same dispatch as a call's: ENVCHANGE and the DONE's state reach the
                // session; rows and messages are dropped (see Detach).
                context.ProcessToken(stop);
                context.FMessages.clear();
                context.FCancelSent.store(true);  // still dropping, also after the acknowledgement
            }
            if (!FProtocol.AttentionPending()) {
                break;
            }
            // The answer ended before the server saw the attention: its acknowledgement comes
            // as a message of its own.
            context.SetResponseComplete(false);
        }
    } catch (const SocketException& e) {
        FProtocol.NoteSocketFailure(e);
        FProtocol.EndLink(e.Message());
    } catch (const std::exception& e) {
        // A link whose answer cannot be read to its end is out of step for good.
        FProtocol.EndLink(VioFormat(SAnswerUnreadable, e.what()));
    } catch (...) {
        FProtocol.EndLink(SConversationEnded);
    }
    if (FProtocol.LinkLost()) {
        FProtocol.SetAttentionPending(false);
    }
}

}  // namespace halvik
