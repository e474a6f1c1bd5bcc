#include "security/ssh/ScSSHSocket.h"

#include <string>

#include "crypto/ScError.h"
#include "security/ssh/ScSSH2DataHandler.h"

namespace halvik {

namespace {

constexpr size_t ReadChunk = 4096;

static_assert(TPlainSocket::MaxNeed >= 4 + TSsh2Packet::MaxPacketLength + 64,
              "the pump must let a packet of the largest size through");

}  // namespace

TPlainSocket::TPlainSocket(TCRVio& vio, TDataHandler* handler)
    : FPump(std::make_shared<TPumpState>()), FVio(vio), FHandler(handler) {
    FPump->Owner = this;
    FPreviousOnClose = FVio.ExchangeOnClose([this](TCRVio& sender) {
        Close();
        if (FPreviousOnClose) {
            FPreviousOnClose(sender);
        }
    });
}

TPlainSocket::~TPlainSocket() {
    // Closing first ends a read the receive callback may be blocked in; then the callback
    // is waited for and cut off, and the transport gets its own close notification back.
    try {
        Close();
    } catch (...) {
        // A destructor reports nothing; the transport is closed either way.
    }
    StopPump();
    FVio.ExchangeOnClose(FPreviousOnClose);
    FVio.TerminateAsyncReceive();
}

void TPlainSocket::RaiseReadFailure() {
    const std::string error = FVio.LastError();
    if (!error.empty()) {
        throw SocketException(error, FVio.LastErrorCode());
    }
    throw EScError(seSocketClosed);
}

void TPlainSocket::ReadAtLeast(size_t count) {
    FReceiveData.EnsureRoom(count);
    size_t arrived = 0;
    while (arrived < count) {
        const int32_t n = FVio.ReadNoWait(FReceiveData.FreeRoom());
        if (n <= 0) {
            RaiseReadFailure();
        }
        FReceiveData.Commit(static_cast<size_t>(n));
        arrived += static_cast<size_t>(n);
    }
}

TDataPacket& TPlainSocket::Read(size_t minCount) {
    if (minCount == 0) {
        if (!FReceiveData.HasData()) {
            ReadAtLeast(1);
        }
        return FReceiveData;
    }
    ReadAtLeast(minCount);
    return FReceiveData;
}

void TPlainSocket::Write(std::span<const uint8_t> data, std::atomic<int64_t>* moved) {
    const TWriteResult result = FVio.WriteWhole(data, FVio.GetSendTimeout(), moved);
    switch (result.End) {
        case TWriteEnd::weDone:
            return;
        case TWriteEnd::weStalled:
            throw EScError(sePeerStoppedReading);
        case TWriteEnd::weFailed:
            break;
    }
    throw SocketException(result.Error, result.ErrorCode);
}

TPlainSocket::TClock::duration TPlainSocket::WriteIdleFor() const {
    return FVio.WriteIdleFor();
}

TSendProgress TPlainSocket::SendProgress() const {
    return FVio.SendProgress();
}

bool TPlainSocket::IsClosed() {
    return !FVio.GetConnected();
}

void TPlainSocket::BeginReceive() {
    FReceiveData.EnsureRoom(ReadChunk);
    FVio.BeginRead(FReceiveData.FreeRoom(), [pump = FPump] {
        std::scoped_lock lock(pump->Lock);
        if (pump->Owner != nullptr) {
            pump->Owner->ReceiveCompleted();
        }
    });
}

void TPlainSocket::Close() {
    {
        std::scoped_lock lock(FCloseLock);
        if (FClosed) {
            return;
        }
        FClosed = true;
    }
    // First: the handler's closing waits for the connection's send lock, which a send stuck
    // behind a peer that does not read would hold until its time-out.
    Shutdown();
    if (FHandler != nullptr) {
        try {
            FHandler->OnClosed();
        } catch (...) {
            // The handler's trouble with the close does not keep the transport open.
        }
    }
    FVio.Close();
}

void TPlainSocket::Shutdown() {
    try {
        FVio.Shutdown();
    } catch (...) {
        // Closing follows: the transport ends either way.
    }
}

void TPlainSocket::StopPump() {
    std::scoped_lock lock(FPump->Lock);
    FPump->Owner = nullptr;
}

bool TPlainSocket::IsClosing() {
    std::scoped_lock lock(FCloseLock);
    return FClosed;
}

void TPlainSocket::ReceiveCompleted() {
    // Runs on the transport's receive thread with the pump's lock held; nothing may escape.
    try {
        const int32_t n = FVio.EndRead();
        if (n <= 0 || FHandler == nullptr) {
            if (FHandler != nullptr && !IsClosing()) {
                FHandler->OnInputEnded();
            }
            Close();
            return;
        }
        FReceiveData.Commit(static_cast<size_t>(n));
        size_t need = 0;
        FHandler->ProcessData(FReceiveData, need);
        while (need > 0 && !FHandler->IsFailed()) {
            if (need > MaxNeed) {
                throw EScError::CreateFmt(ErrorMessage(seInvalidPacketSize), {static_cast<int64_t>(need)},
                                          seInvalidPacketSize);
            }
            FReceiveData.EnsureRoom(need);
            size_t arrived = 0;
            while (arrived < need) {
                const int32_t got = FVio.ReadNoWait(FReceiveData.FreeRoom().first(need - arrived));
                if (got <= 0) {
                    throw SocketException(FVio.LastError(), FVio.LastErrorCode());
                }
                FReceiveData.Commit(static_cast<size_t>(got));
                arrived += static_cast<size_t>(got);
            }
            FHandler->ProcessData(FReceiveData, need);
        }
        if (!FVio.GetConnected() || IsClosing() || FHandler->IsFailed()) {
            Close();
            return;
        }
        BeginReceive();
    } catch (const Exception& e) {
        const bool socketFailure = dynamic_cast<const SocketException*>(&e) != nullptr;
        if (!IsClosing() && FHandler != nullptr) {
            try {
                if (socketFailure) {
                    FHandler->OnInputEnded();
                } else {
                    FHandler->OnError(e);
                }
            } catch (...) {
                // The handler's own failure while reporting changes nothing: the socket closes.
            }
        }
        CloseQuietly();
    } catch (...) {
        CloseQuietly();
    }
}

void TPlainSocket::CloseQuietly() noexcept {
    try {
        Close();
    } catch (...) {
        // Closing after a failure: the failure is what counts.
    }
}

// ---- Packet output -------------------------------------------------------------------------

void TSsh2Packet::WriteTo(TPlainSocket& socket, std::atomic<int64_t>* moved) const {
    socket.Write(Packet(), moved);
}

}  // namespace halvik
