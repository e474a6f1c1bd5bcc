#pragma once

// The base of an SSH connection over one byte transport: its socket, its closed state, the
// session identifier, and the exchange of identification strings that opens every
// connection (RFC 4253 section 4.2). The SSH-2 connection derives from it and supplies the
// transport-specific operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/CRVio.h"
#include "security/ssh/ScDataHandler.h"
#include "security/ssh/ScSSHSocket.h"

namespace halvik {

class TSshConnection {
public:
    // The server's identification line must end within this many bytes from the start of
    // the exchange, lines before it included.
    static constexpr size_t MaxIdentificationBytes = 32768;

    TSshConnection() = default;
    virtual ~TSshConnection();

    TSshConnection(const TSshConnection&) = delete;
    TSshConnection& operator=(const TSshConnection&) = delete;

    // Sends the client's identification and reads and checks the server's.
    virtual void ExchangeIdentification() = 0;
    // The receive data after a read of at least minCount new bytes (0: any, or none when
    // unread bytes are there).
    virtual TDataPacket& ReceiveData(size_t minCount) = 0;
    virtual void Close() = 0;
    virtual void Connect(TCRVio& vio) = 0;
    virtual void Disconnect(const std::string& message) = 0;
    virtual void SendIgnore(std::string_view text) = 0;

    // No socket, closed, or the socket's transport closed.
    bool IsClosed();
    // The exchange hash of the first key exchange (empty before it).
    const std::vector<uint8_t>& SessionId() const { return FSessionId; }

    // Sends version and CR LF (LF alone when lineEndLF) in one write.
    void SendClientVersion(std::string_view version, bool lineEndLF);
    // Reads up to the server's identification line and returns its exact bytes without the
    // line end (CR LF or LF): what enters the exchange hash. Lines before it that do not
    // begin with "SSH-" are skipped; the line must end within MaxIdentificationBytes, else
    // EScError seInvalidServerVersion. The bytes after its LF stay in the receive data.
    std::string ReadServerVersion();
    // Checks a server line (its line end, if any, removed): "SSH-", a protocol version
    // "2.x" or "1.99", "-" and the software version. seInvalidServerVersion for a line of
    // another form, seNotCompatibleServerVersion for another version. Returns the line
    // without its line end.
    static std::string ParseServerVersion(std::string_view line);

protected:
    // A read from the socket whose transport failure becomes EScError seSocketClosed
    // carrying the transport's message.
    TDataPacket& ReadFromSocket(size_t minCount);

    std::mutex FLock;  // guards FClosed
    bool FClosed = true;
    std::vector<uint8_t> FSessionId;
    std::unique_ptr<TPlainSocket> FSocket;
};

}  // namespace halvik
