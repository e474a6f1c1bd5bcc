/*
 * Runs one SSH channel over a shared connection: it builds and sends the channel's messages and
 * handles those the receive thread passes in. Outgoing data waits for the window the peer granted;
 * incoming data is queued, and reading it grants the room back. FRemoteLock guards the sending
 * window and the closing state, FLocalLock the receive window, and FRequestLock the replies,
 * request hooks, terminal and exit status; these three are released before a message is sent or a
 * hook runs. Ordinary messages pass through SendIfOpen, which counts them so that our CLOSE goes
 * out after the last one.
 */
#include "security/ssh/ScSSH2Channel.h"

#include <chrono>
#include <limits>
#include <utility>

#include "crypto/ScError.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHData.h"

namespace halvik {
namespace {

// The fixed part of a DATA message: type, recipient channel, string length.
constexpr size_t DataHeader = 9;

// The peer's own description wins; the fixed texts stand in when it sent none, so reason 4 without
// a description gives "Opening channel failed with error code 4".
std::string OpenFailureText(uint32_t reason, std::string description) {
    if (!description.empty()) {
        return description;
    }
    switch (reason) {
        case 1:
            return "Opening channel is administratively prohibited";
        case 2:
            return "Opening channel failed - connection failed";
        case 3:
            return "Opening channel failed - unknown channel type";
        default:
            return "Opening channel failed with error code " + std::to_string(reason);
    }
}

// Writes big-endian, as SSH integers are: 300 at index 5 puts 0, 0, 1 and 44 into bytes 5 to 8.
// The vector must already reach index at + 3, since nothing is grown here.
void WriteUInt32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value >> 24);
    out[at + 1] = static_cast<uint8_t>(value >> 16);
    out[at + 2] = static_cast<uint8_t>(value >> 8);
    out[at + 3] = static_cast<uint8_t>(value);
}

std::vector<uint8_t> ToVector(const TSSHDataStream& out) {
    return {out.Data().begin(), out.Data().end()};
}

}  // namespace

// FGranted starts at the full window, because the peer may send that much before the first window
// adjust.
TSsh2Channel::TSsh2Channel(TSsh2Connection& connection, TScChannelType channelType)
    : TSshChannel(connection, channelType),
      FLocalWindowSize(connection.GetParameters().WindowSize),
      FLocalMaxPacket(connection.GetParameters().MaxPacketSize),
      FGranted(connection.GetParameters().WindowSize) {}

// No exception may leave a destructor, and Unregister has to run even when closing failed, so the
// close is caught on its own.
TSsh2Channel::~TSsh2Channel() {
    try {
        Close();
    } catch (...) {
        // Going away: the channel is closed whatever its close sent.
    }
    Unregister();
}

std::vector<uint8_t> TSsh2Channel::SessionOpen(int32_t localNumber, uint32_t window, uint32_t maxPacket) {
    TSSHDataStream out;
    out.WriteByte(MsgChannelOpen);
    out.WriteAString("session");
    out.WriteInt32(static_cast<uint32_t>(localNumber));
    out.WriteInt32(window);
    out.WriteInt32(maxPacket);
    return ToVector(out);
}

std::vector<uint8_t> TSsh2Channel::DirectTcpipOpen(int32_t localNumber, uint32_t window, uint32_t maxPacket,
                                                   std::string_view host, uint32_t port,
                                                   std::string_view originatorHost, uint32_t originatorPort) {
    TSSHDataStream out;
    out.WriteByte(MsgChannelOpen);
    out.WriteAString("direct-tcpip");
    out.WriteInt32(static_cast<uint32_t>(localNumber));
    out.WriteInt32(window);
    out.WriteInt32(maxPacket);
    out.WriteAString(host);
    out.WriteInt32(port);
    out.WriteAString(originatorHost);
    out.WriteInt32(originatorPort);
    return ToVector(out);
}

// Sends without looking at the closing state, so callers must have settled that first: SendIfOpen
// has counted the message, and ProcessOpenResult uses it for a CLOSE it has already recorded as
// sent.
void TSsh2Channel::SendNow(std::span<const uint8_t> payload) {
    const bool attached = WithConnection([payload](TSshConnection& connection) {
        static_cast<TSsh2Connection&>(connection).SendMessage(payload);
    });
    if (!attached) {
        throw EScError(seConnectionClosed);
    }
}

void TSsh2Channel::Send(std::span<const uint8_t> payload) {
    if (!SendIfOpen(payload)) {
        throw EScError(seConnectionClosed);
    }
}

// Returns false and sends nothing once our CLOSE is out or due; a failing connection still throws.
// The check and the count happen under one lock, so Close either sees this send in flight and
// leaves the CLOSE to it, or has set its flag first and the send is refused.
bool TSsh2Channel::SendIfOpen(std::span<const uint8_t> payload) {
    {
        std::scoped_lock lock(FRemoteLock);
        if (FCloseSent || FClosePending) {
            return false;
        }
        ++FSendsInFlight;
    }
    // The last send on its way sends the CLOSE asked for meanwhile, also when its own failed.
    struct TLeave {
        TSsh2Channel& Channel;
        ~TLeave() {
            // Filled under the lock but used after it, so that the CLOSE is not sent with
            // FRemoteLock held.
            TConnectionHold closeThrough;
            {
                std::scoped_lock lock(Channel.FRemoteLock);
                // With two sends in flight, the first to finish lowers the count to 1 and leaves;
                // the second reaches 0 and sends the CLOSE. Turning pending into sent in the same
                // step keeps it to one CLOSE.
                if (--Channel.FSendsInFlight == 0 && Channel.FClosePending) {
                    Channel.FClosePending = false;
                    Channel.FCloseSent = true;
                    closeThrough = std::move(Channel.FCloseHold);
                }
            }
            Channel.SendCloseNow(std::move(closeThrough));
        }
    } leave{*this};
    SendNow(payload);
    return true;
}

// An empty hold means there is nothing to send, so callers need no check of their own. Failures
// are swallowed, which lets TLeave's destructor call this while another exception is on its way.
void TSsh2Channel::SendCloseNow(TConnectionHold connection) {
    if (connection.Get() == nullptr) {
        return;
    }
    try {
        TSSHDataStream out;
        out.WriteByte(MsgChannelClose);
        out.WriteInt32(static_cast<uint32_t>(RemoteNumber()));
        static_cast<TSsh2Connection*>(connection.Get())->SendMessage(out.Data());
    } catch (...) {
        // The connection is gone or going: the channel closes all the same.
    }
}

// Waits until ready holds; the lock is released while waiting and held again on return. A
// TimeoutMs of 0 or less waits without limit, otherwise seTimeoutSession is thrown when the time
// is up and ready is still false.
void TSsh2Channel::WaitUntil(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
                             const std::function<bool()>& ready) const {
    const int32_t timeoutMs = TimeoutMs.load();
    if (timeoutMs <= 0) {
        event.wait(lock, ready);
    } else if (!event.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        throw EScError(seTimeoutSession);
    }
}

// ---- Sending data

void TSsh2Channel::SendData(std::span<const uint8_t> data) {
    // Held over the whole loop: it keeps the chunks of one call together and protects
    // FDataMessage, which all calls share. Empty data sends nothing.
    std::scoped_lock sendLock(FSendLock);
    size_t sent = 0;
    while (sent < data.size()) {
        size_t chunk = 0;
        {
            std::unique_lock lock(FRemoteLock);
            // Closing also ends the wait, as no window adjust would come any more. FClosed is
            // tested right after it, so window left over on a closed channel is not used.
            WaitUntil(FRemoteWindowGrown, lock, [this] { return FRemoteWindow > 0 || FClosed.load(); });
            if (FClosed.load()) {
                throw EScError(seConnectionClosed);
            }
            // With a window of 100000, a maximum packet of 32768 and 80000 bytes to send, the
            // chunks are 32768, 32768 and 14464, and 20000 of the window remain.
            chunk = static_cast<size_t>(
                std::min<uint64_t>({FRemoteWindow, FRemoteMaxPacket, data.size() - sent}));
            // Taken off under the same lock as the test above, as the receive thread may add to
            // the window at any moment.
            FRemoteWindow -= chunk;
        }
        // One buffer, grown once, for every data message of the channel.
        FDataMessage.resize(DataHeader + chunk);
        FDataMessage[0] = MsgChannelData;
        WriteUInt32(FDataMessage, 1, static_cast<uint32_t>(RemoteNumber()));
        WriteUInt32(FDataMessage, 5, static_cast<uint32_t>(chunk));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(sent), chunk,
                    FDataMessage.begin() + DataHeader);
        // Throws once our CLOSE is sent or due, which ends the loop with the rest unsent.
        Send(FDataMessage);
        sent += chunk;
    }
}

// ---- Receiving data

size_t TSsh2Channel::ReadData(std::span<uint8_t> buffer) {
    // The bytes leave the queue first and are reported after, so the peer is granted only room
    // that has really become free.
    const size_t count = TSshChannel::ReadData(buffer);
    Consumed(count);
    return count;
}

size_t TSsh2Channel::ReadToStream(const TReceiveBuffer::TSink& sink) {
    const size_t count = TSshChannel::ReadToStream(sink);
    Consumed(count);
    return count;
}

size_t TSsh2Channel::SkipData(size_t count) {
    const size_t skipped = FReceiveBuffer.Skip(count);
    Consumed(skipped);
    return skipped;
}

void TSsh2Channel::Consumed(size_t count) {
    {
        std::scoped_lock lock(FLocalLock);
        FTaken += count;
    }
    AdjustWindow();
}

// Gives taken bytes back to the peer in one large adjust instead of one for each read: with a
// window of 1000000, nothing is sent until 500000 bytes were taken. A queued byte moves from
// FGranted to the receive buffer, then to FTaken, and here back to FGranted.
void TSsh2Channel::AdjustWindow() {
    uint32_t grant = 0;
    {
        std::scoped_lock lock(FLocalLock);
        if (FTaken < FLocalWindowSize / 2 || FClosed.load()) {
            return;
        }
        grant = static_cast<uint32_t>(FTaken);
        FTaken = 0;
        // Raised before the adjust is sent, because the peer may use the new window at once and
        // ProcessMessage would otherwise reject its data.
        FGranted += grant;
    }
    TSSHDataStream out;
    out.WriteByte(MsgChannelWindowAdjust);
    out.WriteInt32(static_cast<uint32_t>(RemoteNumber()));
    out.WriteInt32(grant);
    try {
        SendIfOpen(out.Data());  // after the channel's CLOSE no adjust goes out
    } catch (const EScError&) {
        // A closed connection takes no adjust; the reader still gets what is queued.
        if (!IsClosed()) {
            throw;
        }
    }
}

// Tells what the peer may still send, not the configured size: it falls with the data received and
// rises with each adjust.
uint64_t TSsh2Channel::LocalWindow() {
    std::scoped_lock lock(FLocalLock);
    return FGranted;
}

// ---- Requests

std::vector<uint8_t> TSsh2Channel::RequestMessage(std::string_view name, bool wantReply,
                                                  std::span<const uint8_t> fields) const {
    TSSHDataStream out;
    out.WriteByte(MsgChannelRequest);
    out.WriteInt32(static_cast<uint32_t>(RemoteNumber()));
    out.WriteAString(name);
    out.WriteBool(wantReply);
    // The fields must be encoded already: they are appended as they are, without a length in
    // front.
    out.WriteBytes(fields);
    return ToVector(out);
}

void TSsh2Channel::SendRequest(std::string_view name, bool wantReply, std::span<const uint8_t> fields) {
    Send(RequestMessage(name, wantReply, fields));
}

// Asks for no reply, as do the exec, env and terminal requests, so a refusal by the server is not
// reported to the caller.
void TSsh2Channel::SendShell() {
    SendRequest("shell", false, {});
}

void TSsh2Channel::SendExec(std::string_view command) {
    TSSHDataStream fields;
    fields.WriteAString(command);
    SendRequest("exec", false, fields.Data());
}

void TSsh2Channel::SendEnv(std::string_view name, std::string_view value) {
    TSSHDataStream fields;
    fields.WriteAString(name);
    fields.WriteAString(value);
    SendRequest("env", false, fields.Data());
}

bool TSsh2Channel::SendSubsystem(std::string_view name) {
    TSSHDataStream fields;
    fields.WriteAString(name);
    return SendRequestWaiting("subsystem", fields.Data());
}

bool TSsh2Channel::SendBreak(uint32_t lengthMs) {
    TSSHDataStream fields;
    fields.WriteInt32(lengthMs);
    return SendRequestWaiting("break", fields.Data());
}

bool TSsh2Channel::SendKeepAlive() {
    return SendRequestWaiting(TSsh2Connection::KeepAliveRequest, {});
}

void TSsh2Channel::SendExitStatus(uint32_t status) {
    if (!SendExitStatusIfOpen(status)) {
        throw EScError(seConnectionClosed);
    }
}

// Keeps the first status for ExitStatus(), even when the message can no longer go out; a later
// call still sends its own value. Unlike SendExitStatus it returns false on a closing channel,
// which the receive thread needs when the peer's EOF crosses our CLOSE.
bool TSsh2Channel::SendExitStatusIfOpen(uint32_t status) {
    {
        std::scoped_lock lock(FRequestLock);
        if (!FExitStatus) {
            FExitStatus = status;
        }
    }
    TSSHDataStream fields;
    fields.WriteInt32(status);
    return SendIfOpen(RequestMessage("exit-status", false, fields.Data()));
}

void TSsh2Channel::SetOnEndOfFile(std::function<void()> handler) {
    std::scoped_lock lock(FRequestLock);
    FOnEndOfFile = std::move(handler);
}

void TSsh2Channel::SetOnExitStatus(std::function<void(uint32_t& status)> handler) {
    std::scoped_lock lock(FRequestLock);
    FOnExitStatus = std::move(handler);
}

TScTerminalInfo TSsh2Channel::Terminal() {
    std::scoped_lock lock(FRequestLock);
    return FTerminal;
}

// Sends a request and blocks until its answer or the closing of the channel. It must not be called
// on the receive thread, and so not from a hook run there: that thread is the one that queues the
// replies.
bool TSsh2Channel::SendRequestWaiting(std::string_view name, std::span<const uint8_t> fields) {
    {
        std::scoped_lock lock(FRequestLock);
        // Counted before the request goes out, because the reply can arrive before SendRequest
        // returns and ProcessMessage ignores replies while nothing is pending. A failed send takes
        // the count back.
        ++FRepliesPending;
    }
    try {
        SendRequest(name, true, fields);
    } catch (...) {
        std::scoped_lock lock(FRequestLock);
        --FRepliesPending;
        throw;
    }
    std::unique_lock lock(FRequestLock);
    // A reply that came before this point is found at once, as the condition is tested before any
    // waiting. Closing without a reply counts as a refusal.
    WaitUntil(FRequestAnswered, lock, [this] { return !FReplies.empty() || FClosed.load(); });
    if (FReplies.empty()) {
        return false;
    }
    const bool success = FReplies.front();
    // Oldest first: SUCCESS and FAILURE messages do not name their request, so order is all there
    // is to go by.
    FReplies.erase(FReplies.begin());
    return success;
}

void TSsh2Channel::SendPtyRequest(const TScTerminalInfo& terminal) {
    TSSHDataStream fields;
    fields.WriteAString(terminal.TerminalType);
    fields.WriteInt32(static_cast<uint32_t>(terminal.Cols));
    fields.WriteInt32(static_cast<uint32_t>(terminal.Rows));
    fields.WriteInt32(static_cast<uint32_t>(terminal.Width));
    fields.WriteInt32(static_cast<uint32_t>(terminal.Height));
    fields.WriteAString("");
    SendRequest("pty-req", false, fields.Data());
}

void TSsh2Channel::SendWindowChange(const TScTerminalInfo& terminal) {
    TSSHDataStream fields;
    fields.WriteInt32(static_cast<uint32_t>(terminal.Cols));
    fields.WriteInt32(static_cast<uint32_t>(terminal.Rows));
    fields.WriteInt32(static_cast<uint32_t>(terminal.Width));
    fields.WriteInt32(static_cast<uint32_t>(terminal.Height));
    SendRequest("window-change", false, fields.Data());
}

// Ends our direction only; data from the peer can still arrive and be read.
void TSsh2Channel::SendEof() {
    if (IsClosed()) {
        return;
    }
    TSSHDataStream out;
    out.WriteByte(MsgChannelEof);
    out.WriteInt32(static_cast<uint32_t>(RemoteNumber()));
    // Left out, as on a closed channel, once our CLOSE is sent or due (the channel counts as
    // closed only once its CLOSE is out): the receive thread's end-of-file hook may send it.
    SendIfOpen(out.Data());
}

std::optional<uint32_t> TSsh2Channel::ExitStatus() {
    std::scoped_lock lock(FRequestLock);
    return FExitStatus;
}

std::string TSsh2Channel::ExitSignal() {
    std::scoped_lock lock(FRequestLock);
    return FExitSignal;
}

// ---- Closing

void TSsh2Channel::MarkClosed() {
    // Closing may be reached several times, for example from Close and then the destructor. The
    // hook is moved out under the lock, so it runs once, and it is called without the lock, so it
    // may use the channel.
    std::function<void()> onClosed;
    {
        std::scoped_lock lock(FRemoteLock);
        // Stored under the lock SendData waits with, so a sender cannot test FClosed, miss this
        // store and then sleep through the notify.
        FClosed.store(true);
        onClosed = std::move(FOnClosed);
        // Cleared explicitly, since a moved-from std::function has unspecified content.
        FOnClosed = nullptr;
    }
    MarkEof();
    FRemoteWindowGrown.notify_all();
    {
        // FClosed was set under a different lock. Taking this one ensures that a request that
        // still saw the channel open is already waiting when the notify comes.
        std::scoped_lock lock(FRequestLock);
        FRequestAnswered.notify_all();
    }
    if (onClosed) {
        onClosed();
    }
}

// Tests FClosed under the lock MarkClosed sets it with, so a handler is either stored in time for
// MarkClosed to run it or called here, and never lost in between.
void TSsh2Channel::SetOnClosed(std::function<void()> handler) {
    {
        std::scoped_lock lock(FRemoteLock);
        if (!FClosed.load()) {
            FOnClosed = std::move(handler);
            return;
        }
    }
    handler();  // closed already: it runs at once
}

// Takes over the peer's values for a channel it opened. This must come before ConfirmOpen, whose
// message is addressed with the remote number set here.
void TSsh2Channel::AcceptOpen(uint32_t remoteNumber, uint32_t window, uint32_t maxPacket) {
    SetRemoteNumber(static_cast<int32_t>(remoteNumber));
    std::scoped_lock lock(FRemoteLock);
    FRemoteWindow = window;
    FRemoteMaxPacket = maxPacket;
}

void TSsh2Channel::ConfirmOpen() {
    // Confirmed first: the server may send data as soon as the confirmation is out.
    OpenConfirmed();
    TSSHDataStream out;
    out.WriteByte(MsgChannelOpenConfirmation);
    out.WriteInt32(static_cast<uint32_t>(RemoteNumber()));
    out.WriteInt32(static_cast<uint32_t>(LocalNumber()));
    out.WriteInt32(FLocalWindowSize);
    out.WriteInt32(FLocalMaxPacket);
    Send(out.Data());
}

// Decides under the lock who sends the CLOSE: this call when no send is in flight, otherwise the
// last send to finish. Repeated calls find FCloseSent or FClosePending set and send nothing more.
void TSsh2Channel::Close() {
    TConnectionHold closeThrough;
    {
        std::scoped_lock lock(FRemoteLock);
        if (!FCloseSent && !FClosePending && OpenSucceeded()) {
            // Held from the decision on: the server's CLOSE may unregister the channel before
            // ours is out, and RFC 4254 section 5.3 wants ours in answer all the same.
            TConnectionHold connection = HoldConnection();
            if (FSendsInFlight > 0) {
                FClosePending = true;  // the last send on its way sends it
                FCloseHold = std::move(connection);
            } else {
                FCloseSent = true;
                closeThrough = std::move(connection);
            }
        } else if (!FClosePending) {
            // For a channel that never opened there is no peer channel to close; the flag alone
            // makes later sends fail.
            FCloseSent = true;
        }
    }
    SendCloseNow(std::move(closeThrough));
    // Done even while the CLOSE is still pending, so that waiting readers, senders and requests
    // are released without waiting for the last send.
    MarkClosed();
}

// ---- The receive thread

void TSsh2Channel::ProcessMessage(std::span<const uint8_t> payload) {
    // Until the open has succeeded, an incoming message is taken as the answer to it.
    if (!OpenSucceeded()) {
        ProcessOpenResult(payload);
        return;
    }
    TSSHDataReader reader(payload);
    const uint8_t type = reader.ReadByte();
    reader.ReadUInt32();  // recipient channel
    switch (type) {
        case MsgChannelWindowAdjust: {
            const uint32_t grow = reader.ReadUInt32();
            {
                std::scoped_lock lock(FRemoteLock);
                // The window may reach 4294967295 but not pass it: at 4294967000, an adjust of 295
                // is accepted and one of 296 throws, leaving the window as it was.
                if (FRemoteWindow + grow > std::numeric_limits<uint32_t>::max()) {
                    throw EScError("Protocol error: window adjust beyond 2^32 - 1", seUnexpectedPacket);
                }
                FRemoteWindow += grow;
            }
            FRemoteWindowGrown.notify_all();
            return;
        }
        case MsgChannelData:
        case MsgChannelExtendedData: {
            if (type == MsgChannelExtendedData) {
                reader.ReadUInt32();  // data type code
            }
            const std::span<const uint8_t> data = reader.ReadStringRef();
            // Stderr is dropped; so is data after the peer's EOF, which RFC 4254 section 5.3
            // forbids (OpenSSH drops it too), or after the reader shut its input.
            const bool dropped = type == MsgChannelExtendedData || IsEndOfInput();
            {
                std::scoped_lock lock(FLocalLock);
                // Checked for dropped data too, since it uses up window like any other: with 1000
                // bytes granted, a message of 1200 throws before anything is queued.
                if (data.size() > FGranted) {
                    throw EScError("Protocol error: channel data beyond the window", seUnexpectedPacket);
                }
                FGranted -= data.size();
                if (dropped) {
                    // Granted back at once: dropped data never stalls the peer.
                    FTaken += data.size();
                }
            }
            if (!dropped) {
                FReceiveBuffer.Write(data);
            } else if (!data.empty()) {
                AdjustWindow();
            }
            return;
        }
        case MsgChannelEof:
            // A session this end serves reports its end when the application asks for it
            // (RFC 4254 section 6.10: exit-status is the server's to send, when it has one).
            if (ChannelType() == ctSession) {
                // The hooks are copied under the lock and called without it, because they may call
                // methods that take FRequestLock, such as SendExitStatus or Terminal. They run
                // before MarkEof, so they come ahead of the end-of-file mark.
                std::function<void()> onEndOfFile;
                std::function<void(uint32_t&)> onExitStatus;
                {
                    std::scoped_lock lock(FRequestLock);
                    onEndOfFile = FOnEndOfFile;
                    onExitStatus = FOnExitStatus;
                }
                if (onEndOfFile) {
                    onEndOfFile();
                }
                if (onExitStatus) {
                    // Stays 0, and is sent as such, when the hook does not change it.
                    uint32_t status = 0;
                    onExitStatus(status);
                    // Left out once our CLOSE is sent or due: the EOF crossed it.
                    SendExitStatusIfOpen(status);
                }
            }
            // Queued data stays readable; the channel closes at the server's CLOSE.
            MarkEof();
            return;
        // Close answers with our own CLOSE unless that is already sent or pending. It comes before
        // Unregister, as it still needs the connection.
        case MsgChannelClose:
            Close();
            Unregister();
            return;
        case MsgChannelRequest:
            ProcessRequest(payload);
            return;
        case MsgChannelSuccess:
        case MsgChannelFailure: {
            std::scoped_lock lock(FRequestLock);
            // A reply that no request is waiting for is ignored; queued, it would be taken for the
            // answer to the next request.
            if (FRepliesPending > 0) {
                --FRepliesPending;
                FReplies.push_back(type == MsgChannelSuccess);
                FRequestAnswered.notify_all();
            }
            return;
        }
        default:
            return;
    }
}

void TSsh2Channel::ProcessOpenResult(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    const uint8_t type = reader.ReadByte();
    reader.ReadUInt32();  // recipient channel
    if (type == MsgChannelOpenConfirmation) {
        const uint32_t remoteNumber = reader.ReadUInt32();
        const uint32_t window = reader.ReadUInt32();
        const uint32_t maxPacket = reader.ReadUInt32();
        SetRemoteNumber(static_cast<int32_t>(remoteNumber));
        if (maxPacket == 0) {
            // Nothing could ever be sent: the open is refused, and the server's channel closed.
            {
                // Recorded before sending, so that a later Close sends no second CLOSE. From here
                // on Send would refuse the message, which is why SendNow is used.
                std::scoped_lock lock(FRemoteLock);
                FCloseSent = true;
            }
            TSSHDataStream out;
            out.WriteByte(MsgChannelClose);
            out.WriteInt32(remoteNumber);
            SendNow(out.Data());
            OpenFailed("Opening channel failed: the server's maximum packet size is 0");
            MarkClosed();
            return;
        }
        {
            // The window and packet size are set before OpenConfirmed, so whoever finds the
            // channel open can send with the right limits.
            std::scoped_lock lock(FRemoteLock);
            FRemoteWindow = window;
            FRemoteMaxPacket = maxPacket;
        }
        OpenConfirmed();
        FRemoteWindowGrown.notify_all();
        return;
    }
    if (type == MsgChannelOpenFailure) {
        // Read in a statement of its own: the reason precedes the description in the message, and
        // the order in which call arguments are evaluated is not fixed.
        const uint32_t reason = reader.ReadUInt32();
        OpenFailed(OpenFailureText(reason, reader.ReadAString()));
    } else {
        OpenFailed("Opening channel failed; packet type = " + std::to_string(type));
    }
    MarkClosed();
}

void TSsh2Channel::ProcessRequest(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    reader.ReadUInt32();
    std::string name = reader.ReadAString();
    // Names are compared in lower case, so "Exit-Status" matches as well. Only ASCII letters
    // change, whatever the locale.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const bool wantReply = reader.ReadBool();
    // FAILURE is the default, so a branch has to set SUCCESS explicitly; the exit messages leave
    // it alone.
    uint8_t reply = MsgChannelFailure;
    bool close = false;
    if (name == "exit-status") {
        const uint32_t status = reader.ReadUInt32();
        std::scoped_lock lock(FRequestLock);
        // What the peer reports replaces a status recorded earlier, unlike in
        // SendExitStatusIfOpen, which keeps the first.
        FExitStatus = status;
    } else if (name == "exit-signal") {
        std::string signal = reader.ReadAString();
        std::scoped_lock lock(FRequestLock);
        FExitSignal = std::move(signal);
    } else if (name.starts_with("keepalive@")) {
        // Only the prefix counts, so a keep-alive is answered with SUCCESS whatever follows the @.
        reply = MsgChannelSuccess;
    } else if (name == "pty-req" || name == "env" || name == "shell" || name == "exec" || name == "subsystem") {
        reply = ServeSessionRequest(name, reader, close);
    }
    // Every other request ("xon-xoff", "window-change", unknown names) is refused: FAILURE
    // when a reply is wanted. Once our CLOSE is sent or due no reply goes out, as OpenSSH
    // sends none: the server sent the request before it saw our CLOSE (sshd's keep-alive
    // does), and nothing of the channel may follow our CLOSE.
    if (wantReply) {
        TSSHDataStream out;
        out.WriteByte(reply);
        out.WriteInt32(static_cast<uint32_t>(RemoteNumber()));
        SendIfOpen(out.Data());
    }
    // Closing waits until the reply is out, because SendIfOpen sends nothing after our CLOSE and
    // the peer would never get its FAILURE.
    if (close) {
        Close();
    }
}

// Decides on a session request and returns the reply type for ProcessRequest to send. It sets
// close where the channel should end after the reply; other refusals leave it open for further
// requests.
uint8_t TSsh2Channel::ServeSessionRequest(const std::string& name, TSSHDataReader& reader, bool& close) {
    // Served only on a session channel, and only when the application serves sessions: else
    // FAILURE, and the channel stays open.
    std::function<void(TSsh2Channel&, const TScTerminalInfo&, const std::string&, const std::string&)> onOpenSession;
    bool accept = false;
    // Shell and SFTP are both allowed by default; when ClientInfo is present, its permissions
    // replace these entirely.
    TScSSHChannelPermissions permissions;
    permissions.Include(cpAllowShell);
    permissions.Include(cpAllowSFTP);
    // The handler and settings are copied out, so the session handler later runs outside this
    // call. Without a connection onOpenSession stays empty and the request is refused below.
    WithConnection([&](TSshConnection& connection) {
        const TSshConnectionParameters& parameters = static_cast<TSsh2Connection&>(connection).GetParameters();
        onOpenSession = parameters.OnOpenSession;
        accept = parameters.AcceptSessionRequests;
        if (parameters.ClientInfo != nullptr) {
            permissions = parameters.ClientInfo->ChannelPermissions();
        }
    });
    if (ChannelType() != ctSession || !onOpenSession || !accept) {
        return MsgChannelFailure;
    }
    std::string request = name;
    std::string command;
    if (name == "subsystem") {
        std::string subsystem = reader.ReadAString();
        if (subsystem != "sftp") {
            return MsgChannelFailure;  // unsupported session type
        }
        if (!permissions.Contains(cpAllowSFTP)) {
            close = true;  // administratively prohibited
            return MsgChannelFailure;
        }
        request = std::move(subsystem);
    } else {
        // This covers every request but "subsystem", so without shell permission even "env" or
        // "pty-req" closes the channel.
        if (!permissions.Contains(cpAllowShell)) {
            close = true;  // administratively prohibited
            return MsgChannelFailure;
        }
        if (name == "env") {
            return MsgChannelFailure;  // the peer's environment is not taken
        }
        // Only stores the terminal; the session starts with a later "shell", "exec" or "subsystem"
        // request, which passes it on. A second "pty-req" replaces the first.
        if (name == "pty-req") {
            TScTerminalInfo terminal;
            terminal.TerminalType = reader.ReadAString();
            terminal.Cols = static_cast<int32_t>(reader.ReadUInt32());
            terminal.Rows = static_cast<int32_t>(reader.ReadUInt32());
            terminal.Width = static_cast<int32_t>(reader.ReadUInt32());
            terminal.Height = static_cast<int32_t>(reader.ReadUInt32());
            std::scoped_lock lock(FRequestLock);
            FTerminal = std::move(terminal);
            return MsgChannelSuccess;
        }
        if (name == "exec") {
            command = reader.ReadAString();
        }
    }
    try {
        // Runs on the receive thread, so further messages wait until it returns, and so does the
        // SUCCESS reply. The request is "shell", "exec" or "sftp", and the command is filled for
        // "exec" alone.
        onOpenSession(*this, Terminal(), request, command);
    } catch (const std::exception&) {
        // An exception from the handler means the session did not start: the peer gets FAILURE, if
        // it wanted a reply, and then the CLOSE.
        close = true;
        return MsgChannelFailure;
    }
    return MsgChannelSuccess;
}

}  // namespace halvik
