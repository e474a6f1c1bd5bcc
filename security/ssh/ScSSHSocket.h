#pragma once

// The pump between a byte transport and an SSH packet handler: synchronous reads while the
// connection is set up, then asynchronous receives whose blocks go to the handler.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "net/CRVio.h"
#include "security/ssh/ScDataHandler.h"

namespace halvik {

class TPlainSocket {
public:
    // The bytes a handler may ask for at once (a packet of the largest size and its MAC).
    static constexpr size_t MaxNeed = 133120;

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
    // One transport write; SocketException when not all went out.
    void Write(std::span<const uint8_t> data);
    bool IsClosed();

    // Starts the receive pump: each block goes to the handler on the transport's receive
    // thread, under the socket's lock; errors go to the handler's OnError, then the socket
    // closes.
    void BeginReceive();
    // Once only: the handler's OnClosed (its exceptions swallowed), then the transport closes.
    void Close();

    TDataPacket& ReceiveData() { return FReceiveData; }
    void SetHandler(TDataHandler* handler) { FHandler = handler; }

private:
    void ReceiveCompleted();
    void ReadAtLeast(size_t count);
    [[noreturn]] void RaiseReadFailure();

    TDataPacket FReceiveData;
    std::recursive_mutex FLock;  // held while a received block is processed and while closing
    TCRVio& FVio;
    TCRVio::TNotifyEvent FPreviousOnClose;
    TDataHandler* FHandler;
    bool FClosed = false;
};

}  // namespace halvik
