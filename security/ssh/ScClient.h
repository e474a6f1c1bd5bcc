#pragma once

// The base of an SSH connection over one byte transport: its socket, its closed state, the
// session identifier, its registry of channels, and the exchange of identification strings
// that opens every connection (RFC 4253 section 4.2); and the base of a channel on it. The
// SSH-2 connection and channel derive from them and supply the protocol operations.
//
// Lock order: the connection's lock, then a channel's lock (the connection calls Close,
// DoClosed, Detach and AdjustWindow of its channels under its lock, and Detach takes the
// channel's). A channel never calls its connection while it holds its own lock: it takes the
// connection under its lock together with a count of the connection's busy users, and calls
// it after letting go; a connection being released waits until that count is 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/CRFunctions.h"
#include "net/CRVio.h"
#include "security/ssh/ScDataHandler.h"
#include "security/ssh/ScSSHSocket.h"
#include "security/ssh/ScSSHUtils.h"
#include "security/tls/ScReceiveBuffer.h"

namespace halvik {

class TSshChannel;

// Points of the connection's end where a test holds the thread that reaches them, to show an
// order of events that otherwise takes luck to meet. Each runs the handler set for the process
// (none by default: a relaxed load, nothing more). Tests set the handler before the threads that
// reach the points start, and clear it after they have ended.
enum class TSshTestPoint : uint8_t {
    tpWriteFailed,        // a sender's write failed; it is about to end the connection
    tpWaitingForSenders,  // a connection being released waits for its busy senders
};
void SetSshTestPointHandler(std::function<void(TSshTestPoint point)> handler);
void ReachSshTestPoint(TSshTestPoint point);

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

    // ---- Channels (not owned: their components own them)

    // The last channel number plus 1 (the first is 1).
    int32_t NextChannelNumber();
    // Registers channel under the next number and returns it; 0, and nothing registered,
    // when the connection is closed.
    int32_t RegisterChannel(TSshChannel& channel);
    // The channel of number; null when closed or unknown.
    TSshChannel* FindChannel(int32_t number);
    // Removes the channel of number, if registered: closes it first when closeIt (a
    // SocketException of that close is swallowed, any other passes on afterwards), then in
    // every case notifies it (DoClosed), detaches it and deletes the entry.
    void RemoveChannel(int32_t number, bool closeIt);
    // Removes every channel, closing each.
    void CloseAllChannels();
    // AdjustWindow of every channel in number order, while not closed.
    void AdjustAllWindows();

    // ---- Users: whoever holds this connection without owning it (a channel component given
    // it in place of a client). Each is told once, when the connection is released (after every
    // channel has closed), on the releasing thread, and must let go of the connection there
    // without calling AddUser or RemoveUser. A user added to a released connection is told at
    // once. Once RemoveUser has returned the user is never told.
    void AddUser(const void* user, std::function<void()> released);
    void RemoveUser(const void* user);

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
    // Once: marks the connection closed, closes every channel and waits until no channel is
    // unregistering. The SSH-2 connection calls it from its destructor; this destructor
    // calls it again (nothing happens then).
    void ReleaseResources();

    std::recursive_mutex FLock;  // guards FClosed and FChannels
    bool FClosed = true;
    std::map<int32_t, TSshChannel*> FChannels;
    int32_t FLastChannelNumber = 0;
    bool FReleased = false;
    // Channels calling in (unregistering, asking whether closed) after letting go of their
    // own lock; a released connection waits until none is left.
    std::atomic<int32_t> FBusyCount{0};
    std::vector<uint8_t> FSessionId;
    std::unique_ptr<TPlainSocket> FSocket;

private:
    friend class TSshChannel;

    // Tells every user that the connection is released (once).
    void ReleaseUsers();

    // Guards the users; held while they are told, before any lock of theirs.
    std::mutex FUsersLock;
    std::vector<std::pair<const void*, std::function<void()>>> FUsers;
    bool FUsersReleased = false;

    // Erases the entry of number if it is channel's, without calling the channel.
    void ForgetChannel(int32_t number, const TSshChannel& channel);
};

// One channel of a connection: the answer to its open request, its numbers and its link to the
// connection. Registers itself at creation; the connection detaches it when it removes it.
class TSshChannel {
public:
    // Registers with connection (number 0 when the connection is closed).
    TSshChannel(TSshConnection& connection, TScChannelType channelType);
    // A channel still registered is taken out of the registry without any call into it (its
    // derived part is gone by then); a derived channel that wants DoClosed unregisters in its
    // own destructor.
    virtual ~TSshChannel();

    TSshChannel(const TSshChannel&) = delete;
    TSshChannel& operator=(const TSshChannel&) = delete;

    virtual void SendData(std::span<const uint8_t> data) = 0;
    virtual void Close() = 0;
    virtual void AdjustWindow() = 0;
    virtual void DoClosed() = 0;

    // Removes itself from its connection (without closing), if still attached.
    void Unregister();
    // Forgets the connection.
    void Detach();
    // The peer will send no more data: readers waiting for more are woken; what is queued
    // stays readable.
    void MarkEof() {
        FEndOfInput.store(true);
        FReceiveBuffer.Close();
    }
    bool IsEndOfInput() const { return FEndOfInput.load(); }

    // ---- Received data (the channel's queue, filled on the receive thread)
    // Moves up to buffer.size() queued bytes into buffer; 0 when none is queued.
    virtual size_t ReadData(std::span<uint8_t> buffer) { return FReceiveBuffer.Read(buffer); }
    // Hands every queued byte to sink; returns the count.
    virtual size_t ReadToStream(const TReceiveBuffer::TSink& sink) { return FReceiveBuffer.ReadToStream(sink); }
    // True once count bytes are queued; False at once when the input ended without them, or
    // after timeoutMs (negative: no limit).
    bool WaitForData(size_t count, int32_t timeoutMs) { return FReceiveBuffer.WaitForData(count, timeoutMs); }
    size_t GetDataLength() const { return FReceiveBuffer.GetDataLength(); }
    void OpenConfirmed();
    void OpenFailed(std::string message);
    // True when the open request was answered within timeoutMs.
    bool WaitOpenResult(uint32_t timeoutMs);
    bool OpenSucceeded();
    std::string OpenFailureMessage();
    // Closed, detached, or its connection closed.
    bool IsClosed();

    TScChannelType ChannelType() const { return FChannelType; }
    int32_t LocalNumber() const { return FLocalNumber; }
    int32_t RemoteNumber() const { return FRemoteNumber; }
    void SetRemoteNumber(int32_t value) { FRemoteNumber = value; }
    // Changed by the component while readers and writers wait on the channel.
    std::atomic<int32_t> TimeoutMs{0};

protected:
    // Runs action with the connection, outside the channel's lock, while the connection
    // counts the call as busy; false (action not run) when the channel is detached.
    bool WithConnection(const std::function<void(TSshConnection&)>& action);

    // The connection counted as busy for as long as the hold lasts, on whichever thread has it
    // by then: a connection being released waits until every hold on it is gone, so Get stays
    // valid after the channel is detached. Get is null for a hold taken on a detached channel.
    class TConnectionHold {
    public:
        TConnectionHold() = default;
        TConnectionHold(TConnectionHold&& other) noexcept
            : FConnection(std::exchange(other.FConnection, nullptr)) {}
        TConnectionHold& operator=(TConnectionHold&& other) noexcept {
            if (this != &other) {
                Release();
                FConnection = std::exchange(other.FConnection, nullptr);
            }
            return *this;
        }
        ~TConnectionHold() { Release(); }

        TSshConnection* Get() const { return FConnection; }

    private:
        friend class TSshChannel;
        explicit TConnectionHold(TSshConnection* connection) : FConnection(connection) {}
        void Release() noexcept;

        TSshConnection* FConnection = nullptr;
    };
    TConnectionHold HoldConnection() { return TConnectionHold(EnterConnection()); }

    std::atomic<bool> FClosed{false};
    TReceiveBuffer FReceiveBuffer{16384};

private:
    // The connection, counted as busy (the caller subtracts 1 when done), or null.
    TSshConnection* EnterConnection();

    std::atomic<bool> FEndOfInput{false};
    TEvent FOpenEvent;
    std::mutex FOpenLock;  // guards FOpenSucceeded and FOpenFailure
    bool FOpenSucceeded = false;
    std::string FOpenFailure;
    TScChannelType FChannelType;
    int32_t FLocalNumber = 0;
    int32_t FRemoteNumber = 0;
    std::mutex FLock;  // guards FConnection
    TSshConnection* FConnection;
};

}  // namespace halvik
