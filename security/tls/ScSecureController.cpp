#include "security/tls/ScSecureController.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/Exceptions.h"
#include "crypto/ScError.h"

namespace halvik {

namespace {

// Transport reads are made for this many bytes at a time, straight into the input buffer.
constexpr size_t ReadBlock = 36864;

}  // namespace

TSecureController::TSecureController(IScRandom& random, const TSecureControllerSettings& settings,
                                     const THandshakeFactory& makeHandshake)
    : FRandom(random),
      FSettings(settings),
      FMakeHandshake(makeHandshake),
      FTimeoutMs(settings.TimeoutMs),
      FRecordLayer(random),
      FHandshakeLayer(makeHandshake(FRecordLayer)) {
    if (!FHandshakeLayer) {
        throw EScError(seInvalidInputArgs);
    }
    FRecordLayer.SetHandshakeRecords(FHandshakeLayer.get());
    FRecordLayer.SetEmptyFragmentBeforeData(settings.InsertEmptyFragment);
    FReceiveBuffer.SetLimit(FSettings.ReceiveBufferLimit, nullptr);
}

TSecureController::~TSecureController() {
    Disconnect();
    FRecordLayer.SetHandshakeRecords(nullptr);
}

bool TSecureController::IsClosed() const {
    std::scoped_lock lock(FLock);
    return FClosed;
}

bool TSecureController::ReceiveEnded() const {
    return IsClosed() || FRecordLayer.CloseNotifyReceived() || FReceiveBuffer.IsClosed();
}

std::exception_ptr TSecureController::LastException() const {
    std::scoped_lock lock(FLock);
    return FLastException;
}

void TSecureController::RaiseIfFailed() const {
    std::exception_ptr error = LastException();
    if (error) {
        // A copy: another thread may be raising the same failure at this moment.
        std::rethrow_exception(CloneException(error));
    }
}

void TSecureController::Close(std::exception_ptr error) noexcept {
    bool marking = false;
    {
        std::scoped_lock lock(FLock);
        marking = !FClosed;
        if (marking) {
            FClosed = true;
            FLastException = std::move(error);
        }
    }
    CloseTransport();
    if (marking) {
        FRecordLayer.ReleaseWaiters();
        FReceiveBuffer.Close();
    }
}

void TSecureController::MarkClosed(std::exception_ptr error) noexcept {
    {
        std::scoped_lock lock(FLock);
        if (FClosed) {
            return;
        }
        FClosed = true;
        FLastException = std::move(error);
    }
    FRecordLayer.ReleaseWaiters();
    FReceiveBuffer.Close();
}

void TSecureController::CloseTransport() noexcept {
    {
        std::scoped_lock lock(FLock);
        if (FTransportClosed) {
            return;
        }
        FTransportClosed = true;
    }
    try {
        if (FOnClose) {
            FOnClose();
        }
    } catch (...) {
        // The transport is going anyway; its close failing changes nothing.
    }
}

void TSecureController::Disconnect() noexcept {
    Close(nullptr);
}

void TSecureController::SendPending() {
    std::scoped_lock lock(FRecordLayer.FlushLock());
    TScPipeReader& reader = FRecordLayer.Pipe().Reader();
    TScReadResult result;
    if (!reader.TryRead(result) || !result.Buffer) {
        return;
    }
    try {
        FGather.clear();
        TScSequencePosition position = result.Buffer->GetStart();
        TScMemoryRef memory;
        while (result.Buffer->TryGet(position, memory)) {
            if (memory.Count > 0) {
                FGather.emplace_back(memory.Data(), static_cast<size_t>(memory.Count));
            }
        }
        if (!FGather.empty()) {
            FOnSendData(FGather);
        }
        reader.AdvanceTo(result.Buffer->GetEnd());
    } catch (...) {
        reader.AdvanceTo(result.Buffer->GetEnd());
        throw;
    }
}

void TSecureController::EnterDrain() {
    std::unique_lock gate(FDrainLock);
    FDrainIdle.wait(gate, [this] { return !FDraining; });
    FDraining = true;
    FDrainWanted = false;
}

bool TSecureController::TryEnterDrain(bool closeAfter) {
    std::scoped_lock gate(FDrainLock);
    if (FDraining || FSendsPending > 0) {
        // The drainer looks at the pipe again before it leaves; a Send that has counted
        // itself and does not drain yet drains later, so after what we queued.
        FDrainWanted = true;
        FCloseDue = FCloseDue || closeAfter;
        return false;
    }
    FDraining = true;
    FDrainWanted = false;
    return true;
}

void TSecureController::Drain(bool sender) {
    bool closeDue = false;
    const auto leave = [&] {
        FDraining = false;
        if (sender) {
            --FSendsPending;
        }
        // The last of the drainers that were due when a receive path closed closes the
        // transport, once their records and the receive path's are out.
        closeDue = FCloseDue && FSendsPending == 0;
        if (closeDue) {
            FCloseDue = false;
        }
    };
    try {
        for (;;) {
            SendPending();
            std::scoped_lock gate(FDrainLock);
            if (!FDrainWanted) {
                leave();
                break;
            }
            FDrainWanted = false;  // queued while we wrote, and left to us: once more
        }
    } catch (...) {
        {
            std::scoped_lock gate(FDrainLock);
            leave();
        }
        FDrainIdle.notify_all();
        throw;  // the caller closes the connection, the transport with it
    }
    FDrainIdle.notify_all();
    if (closeDue) {
        CloseTransport();
    }
}

void TSecureController::FlushOutput() {
    try {
        EnterDrain();
        Drain(false);
    } catch (...) {
        Close(std::current_exception());
    }
}

void TSecureController::FlushSent() {
    try {
        EnterDrain();
        Drain(true);
    } catch (...) {
        Close(std::current_exception());
    }
}

void TSecureController::OfferOutput() {
    try {
        // Under the send lock, from the look at the Sends to the end of the drain: a Send that
        // comes meanwhile queues nothing until this thread is done, so what it writes here is
        // its own output (and what other callers queued and are about to flush), never a
        // writer's bulk.
        std::scoped_lock send(FRecordLayer.SendLock());
        if (TryEnterDrain(false)) {
            Drain(false);
        }
    } catch (...) {
        Close(std::current_exception());
    }
}

void TSecureController::FlushAlertAndClose(std::exception_ptr error) noexcept {
    // Our fatal alert is a courtesy to a peer that may already be gone: its write failing
    // must not take the place of the failure that made us send it.
    try {
        EnterDrain();
        Drain(false);
    } catch (...) {
    }
    Close(std::move(error));
}

void TSecureController::CloseAfterOutput(std::exception_ptr error) noexcept {
    try {
        std::scoped_lock send(FRecordLayer.SendLock());
        if (!TryEnterDrain(false)) {
            // Readers and writers see the end now; the transport closes once the drainer of
            // the moment, or the Sends already under way, have written what we queued.
            MarkClosed(error);
            if (!TryEnterDrain(true)) {
                return;
            }
        }
        try {
            Drain(false);
        } catch (...) {
            // As FlushAlertAndClose: the failure that made us close stays the one raised.
        }
    } catch (...) {
    }
    Close(std::move(error));
}

void TSecureController::ReadFromSource(size_t count) {
    const size_t want = count == 0 ? ReadBlock : count;
    if (count == 0 && FInput.Offset < FInput.Count) {
        return;
    }
    size_t got = 0;
    do {
        if (IsClosed()) {
            throw EScError(seConnectionClosed);
        }
        // Each read has its own limit; a peer that trickles bytes must not stretch the
        // handshake past the time-out as a whole.
        if (FHandshakeDeadline && std::chrono::steady_clock::now() > *FHandshakeDeadline) {
            throw EScError(seTimeoutSession);
        }
        FInput.EnsureCapacity(want - got);
        const int32_t n =
            FOnReceiveData(std::span<uint8_t>(FInput.Buffer.data() + FInput.Count, count == 0 ? want : want - got));
        if (n <= 0) {
            throw EScError(seConnectionClosed);
        }
        FInput.Count += static_cast<size_t>(n);
        got += static_cast<size_t>(n);
    } while (count > 0 && got < count);
}

TScSSLStatus TSecureController::ProcessData() {
    TScSSLStatus status;
    for (;;) {
        size_t needed = 0;
        status = FRecordLayer.ProcessRecords(FInput, FReceiveBuffer, needed);
        if (needed == 0) {
            break;
        }
        ReadFromSource(needed);
    }
    return status;
}

void TSecureController::DoHandshake() {
    {
        std::scoped_lock lock(FRecordLayer.SendLock());
        FHandshakeLayer->SendClientHello();
    }
    FlushOutput();
    std::scoped_lock receive(FReceiveLock);
    const int32_t timeoutMs = FTimeoutMs.load();
    if (timeoutMs > 0) {
        FHandshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    try {
        while (FRecordLayer.IsHandshaking()) {
            RaiseIfFailed();
            ReadFromSource(0);
            ProcessData();
            if (!IsClosed()) {
                FlushOutput();  // our next flight goes out before we wait for the answer
            }
        }
    } catch (...) {
        FHandshakeDeadline.reset();
        throw;
    }
    FHandshakeDeadline.reset();
}

void TSecureController::Connect() {
    if (!FOnSendData || !FOnReceiveData) {
        throw EScError(seInvalidInputArgs);
    }
    if (FSettings.Compression != csNone) {
        throw EScError(seCompressionNotSupported);
    }
    try {
        DoHandshake();
    } catch (...) {
        FlushAlertAndClose(std::current_exception());  // our alert, if any, goes first
        throw;
    }
}

void TSecureController::Reconnect() {
    RaiseIfFailed();
    if (IsClosed()) {
        throw EScError(seConnectionClosed);
    }
    {
        std::scoped_lock receive(FReceiveLock);
        std::scoped_lock send(FRecordLayer.SendLock());
        FlushOutput();  // what the old session queued (its close_notify) goes first
        FRecordLayer.SetHandshakeRecords(nullptr);
        FHandshakeLayer.reset();
        FRecordLayer.Reset();
        FHandshakeLayer = FMakeHandshake(FRecordLayer);
        if (!FHandshakeLayer) {
            throw EScError(seInvalidInputArgs);
        }
        FRecordLayer.SetHandshakeRecords(FHandshakeLayer.get());
        FInput.Offset = 0;
        FInput.Count = 0;
        FReceiveBuffer.Reopen();
    }
    Connect();
}

size_t TSecureController::Send(std::span<const uint8_t> data) {
    RaiseIfFailed();
    if (IsClosed()) {
        throw EScError(seConnectionClosed);
    }
    std::exception_ptr failure;
    for (;;) {
        {
            // The check and the record under one hold of the send lock: a handshake that
            // begins sets the flag under it too, so no record of ours slips in between
            // the messages of a renegotiation.
            std::scoped_lock lock(FRecordLayer.SendLock());
            if (!FRecordLayer.WritersWait()) {
                {
                    // Counted before the records are queued, under the send lock a receive
                    // path holds while it decides: from here on it leaves the pipe to us.
                    std::scoped_lock gate(FDrainLock);
                    ++FSendsPending;
                }
                try {
                    FRecordLayer.SendMessage(data, ctApplicationData);
                } catch (...) {
                    failure = std::current_exception();  // what was queued still goes out
                }
                break;
            }
        }
        const bool ended = FRecordLayer.WaitHandshake(FTimeoutMs.load());
        // A handshake that failed meanwhile (a renegotiation) raises its own failure.
        RaiseIfFailed();
        if (!ended || IsClosed()) {
            throw EScError(ended ? seConnectionClosed : seTimeoutSession);
        }
    }
    FlushSent();
    if (failure) {
        std::rethrow_exception(failure);
    }
    RaiseIfFailed();
    return data.size();
}

size_t TSecureController::Receive(std::span<uint8_t> buffer) {
    if (FSettings.AsyncInput) {
        for (bool waited = false;; waited = true) {
            size_t n = FReceiveBuffer.Read(buffer);
            if (n > 0) {
                return n;
            }
            // An empty queue, then the end (close_notify, the transport's end, a failure), then
            // the queue once more: the bytes that came before the end are queued by the time it
            // is set, and may have landed between the first two looks (the end was reported
            // with them still queued).
            if (ReceiveEnded()) {
                n = FReceiveBuffer.Read(buffer);
                if (n == 0) {
                    RaiseIfFailed();
                }
                return n;
            }
            if (waited) {
                return 0;  // the wait ran out
            }
            FReceiveBuffer.WaitForData(1, FTimeoutMs.load());
        }
    }
    for (;;) {
        const size_t n = FReceiveBuffer.Read(buffer);
        if (n > 0 || buffer.empty()) {
            return n;
        }
        if (IsClosed()) {
            RaiseIfFailed();  // the buffered bytes are gone: now the failure, if any
            return 0;
        }
        std::scoped_lock receive(FReceiveLock);
        if (FReceiveBuffer.GetDataLength() > 0) {
            continue;  // another reader brought data meanwhile
        }
        try {
            ReadFromSource(0);
            const uint64_t control = FRecordLayer.ControlMessages();
            if (ProcessData() == ssShuttedDown) {
                CloseAfterOutput(nullptr);  // our close_notify goes out first
            } else if (FRecordLayer.ControlMessages() != control) {
                OfferOutput();
            }
        } catch (const EScError& e) {
            if (e.ErrorCode() == seConnectionClosed && !IsClosed()) {
                // The transport ended without close_notify: the stream may have been cut.
                // What is buffered is still delivered; the truncation comes after it.
                Close(std::make_exception_ptr(EScError(seConnectionClosed)));
                continue;
            }
            if (!IsClosed()) {
                CloseAfterOutput(std::current_exception());
            }
            if (e.ErrorCode() == seConnectionClosed) {
                continue;  // closed by another thread: deliver what is left, then its verdict
            }
            throw;
        }
    }
}

TScSSLStatus TSecureController::ProcessTransportData(std::span<const uint8_t> bytes) {
    std::scoped_lock receive(FReceiveLock);
    if (IsClosed()) {
        return ssShuttedDown;
    }
    if (bytes.empty()) {
        // The transport ended: clean only after the peer's close_notify.
        Close(FRecordLayer.CloseNotifyReceived() ? nullptr : std::make_exception_ptr(EScError(seConnectionClosed)));
        return ssShuttedDown;
    }
    try {
        FInput.EnsureCapacity(bytes.size());
        std::memcpy(FInput.Buffer.data() + FInput.Count, bytes.data(), bytes.size());
        FInput.Count += bytes.size();
        size_t needed = 0;
        const uint64_t control = FRecordLayer.ControlMessages();
        const TScSSLStatus status = FRecordLayer.ProcessRecords(FInput, FReceiveBuffer, needed);
        if (status == ssShuttedDown) {
            if (FInput.Offset < FInput.Count) {
                throw EScError(seDataSentAfterShutdown);
            }
            if (FSettings.DisableCloseOnShutdownAlert) {
                OfferOutput();
                FReceiveBuffer.Close();  // nothing more comes: wake the reader, we may still send
            } else {
                CloseAfterOutput(nullptr);  // our close_notify goes out first
            }
        } else if (FRecordLayer.ControlMessages() != control) {
            OfferOutput();  // a handshake's answer, a key update's, a ticket's
        }
        return status;
    } catch (...) {
        CloseAfterOutput(std::current_exception());
        return ssShuttedDown;
    }
}

void TSecureController::Shutdown() {
    RaiseIfFailed();
    if (IsClosed()) {
        return;
    }
    if (FRecordLayer.IsHandshaking()) {
        throw EScError(seInvalidOperation);
    }
    FRecordLayer.SendCloseNotify();
    FlushOutput();
}

}  // namespace halvik
