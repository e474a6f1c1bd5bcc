#include "security/ssh/ScSSHSocket.h"

#include "crypto/ScError.h"
#include "security/ssh/ScSSH2DataHandler.h"

namespace halvik {

namespace {

constexpr size_t ReadChunk = 4096;

}  // namespace

TPlainSocket::TPlainSocket(TCRVio& vio, TDataHandler* handler) : FVio(vio), FHandler(handler) {
    FPreviousOnClose = FVio.ExchangeOnClose([this](TCRVio& sender) {
        Close();
        if (FPreviousOnClose) {
            FPreviousOnClose(sender);
        }
    });
}

TPlainSocket::~TPlainSocket() {
    // The transport must not call into a socket that is gone.
    FVio.ExchangeOnClose(FPreviousOnClose);
    try {
        Close();
    } catch (...) {
        // A destructor reports nothing; the transport is closed either way.
    }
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

void TPlainSocket::Write(std::span<const uint8_t> data) {
    const int32_t written = FVio.Write(data);
    if (written < 0 || static_cast<size_t>(written) < data.size()) {
        throw SocketException(FVio.LastError(), FVio.LastErrorCode());
    }
}

bool TPlainSocket::IsClosed() {
    return !FVio.GetConnected();
}

void TPlainSocket::BeginReceive() {
    FReceiveData.EnsureRoom(ReadChunk);
    FVio.BeginRead(FReceiveData.FreeRoom(), [this] { ReceiveCompleted(); });
}

void TPlainSocket::Close() {
    {
        std::scoped_lock lock(FLock);
        if (FClosed) {
            return;
        }
        FClosed = true;
    }
    if (FHandler != nullptr) {
        try {
            FHandler->OnClosed();
        } catch (...) {
            // The handler's trouble with the close does not keep the transport open.
        }
    }
    FVio.Close();
}

void TPlainSocket::ReceiveCompleted() {
    // Runs on the transport's receive thread; nothing may escape it.
    std::unique_lock lock(FLock);
    try {
        const int32_t n = FVio.EndRead();
        if (n <= 0 || FHandler == nullptr) {
            lock.unlock();
            Close();
            return;
        }
        FReceiveData.Commit(static_cast<size_t>(n));
        size_t need = 0;
        FHandler->ProcessData(FReceiveData, need);
        while (need > 0) {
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
        if (!FVio.GetConnected() || FClosed) {
            lock.unlock();
            Close();
            return;
        }
        BeginReceive();
    } catch (const Exception& e) {
        const bool report = !FClosed && dynamic_cast<const SocketException*>(&e) == nullptr;
        if (report && FHandler != nullptr) {
            try {
                FHandler->OnError(e);
            } catch (...) {
                // The handler's own failure while reporting changes nothing: the socket closes.
            }
        }
        lock.unlock();
        try {
            Close();
        } catch (...) {
        }
    } catch (...) {
        lock.unlock();
        try {
            Close();
        } catch (...) {
        }
    }
}

// ---- Packet output -------------------------------------------------------------------------

void TSsh2Packet::WriteTo(TPlainSocket& socket) const {
    socket.Write(Packet());
}

}  // namespace halvik
