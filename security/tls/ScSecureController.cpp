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
    {
        std::scoped_lock lock(FLock);
        if (FClosed) {
            return;
        }
        FClosed = true;
        FLastException = std::move(error);
    }
    try {
        if (FOnClose) {
            FOnClose();
        }
    } catch (...) {
        // The transport is going anyway; its close failing changes nothing.
    }
    FRecordLayer.ReleaseWaiters();
    FReceiveBuffer.Close();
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

void TSecureController::FlushOutput() {
    try {
        SendPending();
    } catch (...) {
        Close(std::current_exception());
    }
}

void TSecureController::FlushAlertAndClose(std::exception_ptr error) noexcept {
    // Our fatal alert is a courtesy to a peer that may already be gone: its write failing
    // must not take the place of the failure that made us send it.
    try {
        SendPending();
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
    if (!IsClosed()) {
        FlushOutput();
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
    for (;;) {
        {
            // The check and the record under one hold of the send lock: a handshake that
            // begins sets the flag under it too, so no record of ours slips in between
            // the messages of a renegotiation.
            std::scoped_lock lock(FRecordLayer.SendLock());
            if (!FRecordLayer.WritersWait()) {
                FRecordLayer.SendMessage(data, ctApplicationData);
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
    FlushOutput();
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
            if (ProcessData() == ssShuttedDown) {
                Close(nullptr);
            }
        } catch (const EScError& e) {
            if (e.ErrorCode() == seConnectionClosed && !IsClosed()) {
                // The transport ended without close_notify: the stream may have been cut.
                // What is buffered is still delivered; the truncation comes after it.
                Close(std::make_exception_ptr(EScError(seConnectionClosed)));
                continue;
            }
            if (!IsClosed()) {
                FlushAlertAndClose(std::current_exception());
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
        const TScSSLStatus status = FRecordLayer.ProcessRecords(FInput, FReceiveBuffer, needed);
        FlushOutput();
        if (status == ssShuttedDown) {
            if (FInput.Offset < FInput.Count) {
                throw EScError(seDataSentAfterShutdown);
            }
            if (FSettings.DisableCloseOnShutdownAlert) {
                FReceiveBuffer.Close();  // nothing more comes: wake the reader, we may still send
            } else {
                Close(nullptr);
            }
        }
        return status;
    } catch (...) {
        FlushAlertAndClose(std::current_exception());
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
