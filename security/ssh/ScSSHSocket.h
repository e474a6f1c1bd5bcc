#pragma once

// The pump between a byte transport and an SSH packet handler: synchronous reads while the
// connection is set up, then asynchronous receives whose blocks go to the handler.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "net/CRVio.h"
#include "security/ssh/ScDataHandler.h"

namespace halvik {

class TPlainSocket {
public:
    // The bytes a handler may ask for at once: a packet of the largest packet_length (133120)
    // with its length field and the longest MAC (64 bytes).
    static constexpr size_t MaxNeed = 4 + 133120 + 64;
    using TClock = std::chrono::steady_clock;

    // Runs on vio and feeds handler (neither owned; both outlive the socket, the handler
    // may be null until the pump starts). Installs its own close notification on vio and
    // calls the previous one after it.
    TPlainSocket(TCRVio& vio, TDataHandler* handler);
    // Closes the socket and puts the transport's previous close notification back.
    ~TPlainSocket();

    TPlainSocket(const TPlainSocket&) = delete;
    TPlainSocket& operator=(const TPlainSocket&) = delete;

    // The receive data, after reading. minCount 0: at once when unread bytes are there,
    // else one transport read. minCount above 0: until that many new bytes have arrived.
    // A read of no byte raises SocketException with the transport's error, or EScError
    // seSocketClosed when the peer closed.
    TDataPacket& Read(size_t minCount);
    // All of data, by the transport's rule for writes a peer may stop taking
    // (TCRVio::WriteWhole), bounded by its send time-out T (0: no limit): the write ends with
    // EScError sePeerStoppedReading when the peer takes no byte of it within T, or when it is
    // not all out within T plus one second per TCRVio::MinWriteRate bytes (a peer that takes a
    // byte now and then); a failure of the transport raises SocketException. Each time the
    // peer makes room (the kernel takes bytes after it had no room for them, or the peer
    // acknowledges queued ones), `moved` (when given) gets the time (TClock ticks); bytes the
    // kernel takes at once say nothing of the peer.
    void Write(std::span<const uint8_t> data, std::atomic<int64_t>* moved = nullptr);
    // How long the write in progress has seen the peer take nothing (since it began or the
    // peer last took bytes); zero when no write is in progress. Any thread.
    TClock::duration WriteIdleFor() const;
    // What the transport says of what was written to it (TCRVio::SendProgress). Any thread.
    TSendProgress SendProgress() const;
    bool IsClosed();

    // Starts the receive pump: each block goes to the handler on the transport's receive
    // thread, under the socket's lock. Errors go to the handler's OnError (socket failures
    // excepted), and the socket closes after them, and once the handler reports itself
    // failed (its errors are final).
    void BeginReceive();
    // Ends both directions of the transport at once: a send or receive blocked on another
    // thread returns with a failure (a send stuck behind a peer that does not read included).
    void Shutdown();
    // Once only: the transport is shut down (see Shutdown), the handler's OnClosed runs (its
    // exceptions swallowed), then the transport closes.
    void Close();
    // Waits for a block the pump is processing and lets no later one reach the handler (the
    // destructor does it too): after it, no receive-thread call comes from this socket.
    void StopPump();

    TDataPacket& ReceiveData() { return FReceiveData; }
    void SetHandler(TDataHandler* handler) { FHandler = handler; }

private:
    void ReceiveCompleted();
    bool IsClosing();
    void CloseQuietly() noexcept;
    void ReadAtLeast(size_t count);
    [[noreturn]] void RaiseReadFailure();

    // Shared with the receive callback, which may run on the transport's receive thread
    // after the socket is gone: the callback goes on only while Owner is set, and holds Lock
    // while it processes a block, so the destructor waits for a running one.
    struct TPumpState {
        std::recursive_mutex Lock;
        TPlainSocket* Owner = nullptr;
    };

    TDataPacket FReceiveData;
    std::shared_ptr<TPumpState> FPump;
    std::mutex FCloseLock;  // guards FClosed; never held while calling out
    TCRVio& FVio;
    TCRVio::TNotifyEvent FPreviousOnClose;
    TDataHandler* FHandler;
    bool FClosed = false;
};

}  // namespace halvik
