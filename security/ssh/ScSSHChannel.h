#pragma once

// The channel components over an SSH client: TScSSHChannel, a direct data stream to a host
// and port reached through the SSH server; TScSSHShell, an interactive session or one
// command; TScSSHSubSystem, a session bound to a named subsystem. Each opens one TSsh2Channel
// on its client's connection and reads and writes through it with blocking calls bounded by
// Timeout. With Direct False a TScSSHChannel forwards ports instead (ScSSHForwarding): local
// (a listener here, each connection carried to DestHost:DestPort), dynamic (the destination
// read from a SOCKS request) or remote (the server listens and its connections come back to
// DestHost:DestPort).
//
// A channel registers with its client; when the client's connection ends the channel lets go
// of its SSH-2 channel, so a channel never outlives the connection it ran on. Without a client
// a channel runs over an SSH connection given to it (TScSSHChannelUtils::SetConnection; the
// client wins when both are set): it registers as a user of that connection, which, when it is
// released, has every such channel let go of its SSH-2 channel, end its forwarding and forget
// the connection (a later connect fails with seClientNotDefined until another is given). With
// neither, a connect fails with seClientNotDefined. A channel given a request of the server
// (TScSSHChannelUtils::SetChannelRequest, from the connection's OnRemotePortForwarding) answers
// it when it connects instead of opening a channel of its own: only while that handler runs,
// and once.
//
// Loading. Between BeginLoading and Loaded the settings are applied as a whole: Connected :=
// True meanwhile only sets ConnectPending, and Loaded connects (a failure passes on; the mark is
// cleared in every case).
//
// Data event. With OnAsyncReceive set, every arrival of data is announced: through the
// process-wide event processor (net/ScThreads; started only once a handler is set), arrivals
// that come while one announcement waits folding into it, or, with EventsCallMode ecDirectly,
// at once on the SSH receive thread. The handler reads what it wants through the component. An
// EAbort from it ends the announcement quietly; any other exception goes to OnAsyncError and no
// further. Once Disconnect (or the destructor) has returned, no handler runs and none is queued.
// A handler run directly on the receive thread holds that thread: it must not wait for more data
// (the data would come on the thread it holds) nor for a reader that holds the component.
//
// Channel events. BeforeChannelConnect runs on the connecting thread before the SSH-2 channel is
// opened, with ChannelInfo filled and its Direct false; what it leaves in Direct is kept, and an
// exception from it refuses the connect (nothing is opened). OnDisconnect and then
// AfterChannelDisconnect report the end of each connected channel (or forwarding) once: when the
// server or the connection ends it, through the event processor (started once either handler is
// set), whatever EventsCallMode says; when Disconnect ends it, on the disconnecting thread before
// Disconnect returns. A component being destroyed reports nothing. Exceptions from them are
// dropped. The data hooks run on the reading and writing threads: OnChannelDataRead after every
// read with the bytes read (ReadToStream: piece by piece), OnChannelDataWrite before every write
// with the bytes to send; an exception from a hook passes to the caller (a read hook's comes after
// the bytes were taken). Set the hooks and BeforeChannelConnect before connecting.

#include <cstdint>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "base/LoadingState.h"
#include "net/ScThreads.h"
#include "security/ssh/ScSSHConnectionParameter.h"
#include "security/ssh/ScSSHUtils.h"
#include "net/CRVioSocket.h"

namespace halvik {

class TLocalForwarding;
class TScSSHClient;
class TScSSHStream;
class TSsh2Channel;
class TSsh2Connection;

class TScSSHCustomChannel {
public:
    using TAsyncReceiveEvent = std::function<void(TScSSHCustomChannel& sender)>;
    using TAsyncErrorEvent = std::function<void(TScSSHCustomChannel& sender, const Exception& error)>;
    using TDataHook =
        std::function<void(TScSSHCustomChannel& sender, TScSSHChannelInfo& info, std::span<const uint8_t> bytes)>;
    using TBeforeChannelConnect =
        std::function<void(TScSSHCustomChannel& sender, TScSSHChannelInfo& info, bool& direct)>;
    using TChannelEvent = std::function<void(TScSSHCustomChannel& sender, TScSSHChannelInfo& info)>;
    using TChannelError =
        std::function<void(TScSSHCustomChannel& sender, TScSSHChannelInfo& info, const std::exception& error)>;

    TScSSHCustomChannel();
    virtual ~TScSSHCustomChannel();
    TScSSHCustomChannel(const TScSSHCustomChannel&) = delete;
    TScSSHCustomChannel& operator=(const TScSSHCustomChannel&) = delete;

    // The client whose connection carries the channel (not owned). Setting it disconnects
    // the channel and moves its registration to the new client.
    TScSSHClient* GetClient() const { return FClient; }
    void SetClient(TScSSHClient* value);
    // Seconds; 2147484 or more waits without a practical limit. Applies to an open channel
    // at once.
    int32_t GetTimeout() const { return FTimeout; }
    void SetTimeout(int32_t value);
    // "name=value" lines sent as "env" requests once the channel opens (name and value
    // trimmed; the value is everything after the first "="; a line with no name is skipped).
    const std::vector<std::string>& GetEnvironment() const { return FEnvironment; }
    void SetEnvironment(std::vector<std::string> value);

    bool IsConnected();
    void SetConnected(bool value);
    void Connect() { SetConnected(true); }
    void Disconnect() { SetConnected(false); }

    void BeginLoading() { FLoading.Begin(); }
    void Loaded();
    bool IsLoading() const { return FLoading.IsLoading(); }
    bool ConnectPending() const { return FLoading.ConnectPending(); }

    // Waits until buffer.size() bytes are buffered or the time-out passes, then reads what is
    // buffered, up to the buffer's size (0 when nothing came).
    size_t ReadBuffer(std::span<uint8_t> buffer);
    // Waits for the first byte only, then reads what is buffered, up to the buffer's size.
    size_t ReadNoWait(std::span<uint8_t> buffer);
    // Sends all of data; 0 when the channel is not open. A failed send raises.
    size_t WriteBuffer(std::span<const uint8_t> data);
    bool WaitForData(size_t count, int32_t timeoutMs);
    // Bytes buffered and not read yet.
    size_t InCount();
    // The exit status the server reported (0 when none).
    uint32_t ExitStatus();

    // Waits up to the time-out for the first byte, then writes every buffered byte to stream;
    // returns the count. A stream that fails leaves the bytes of the failed piece buffered
    // and raises.
    size_t ReadToStream(std::ostream& stream);
    // Waits for the first byte without a practical limit, then reads what is buffered, up to
    // the buffer's size.
    size_t ReadBytes(std::span<uint8_t> buffer);
    // Waits up to the time-out for the first byte, then drops up to count buffered bytes;
    // returns the count dropped.
    size_t Skip(size_t count);
    // Every buffered byte at once (no wait), as is; empty when nothing is buffered.
    std::string ReadString();
    // Sends text's bytes as is; seCannotSendData unless all of them went out (the channel is
    // not open).
    void WriteString(std::string_view text);
    // Bytes the server may still send before the next window adjust (0 without a channel).
    uint64_t LocalWindow();
    // Writes are never queued: always 0.
    size_t OutCount();

    TScEventCallMode GetEventsCallMode() const { return FDataEvent.CallMode(); }
    void SetEventsCallMode(TScEventCallMode value);
    // Setting a handler starts the event processor (unless EventsCallMode is ecDirectly); the
    // handlers may be changed at any time, from inside a handler too.
    void SetOnAsyncReceive(TAsyncReceiveEvent handler);
    void SetOnAsyncError(TAsyncErrorEvent handler);

    std::function<void()> OnConnect;
    TBeforeChannelConnect BeforeChannelConnect;
    TDataHook OnChannelDataRead;
    TDataHook OnChannelDataWrite;
    // An error of a forwarding worker (before OnError of a forwarding channel, which is then
    // not called); on the worker's thread. Taken when the forwarding starts.
    TChannelError OnChannelError;
    // Setting either starts the event processor; they may be changed at any time.
    void SetOnDisconnect(std::function<void()> handler);
    void SetAfterChannelDisconnect(TChannelEvent handler);

    // The channel as the events see it: what it runs on (the client; without one the ClientInfo
    // given, else the connection), destination, the marks for a session and for an answer to a
    // request of the server, and Direct.
    TScSSHChannelInfo& ChannelInfo() { return FChannelInfo; }

protected:
    friend class TScSSHChannelUtils;

    virtual void CheckDirectMode() {}
    // A forwarding mode is running (its listener, or the server's remote forwarding).
    virtual bool ForwardingConnected() { return false; }
    virtual void DoConnect();
    virtual void DoDisconnect();
    // Opens a direct-tcpip channel to host:port, or a session when host is empty and port -1,
    // or answers the server's request when one is set; then sends the environment.
    void OpenChannel(const std::string& host, int32_t port);
    // The SSH connection the channel runs over: the client's when a client is set, else the
    // one given; null when there is none.
    TSsh2Connection* SshConnection();
    // seClientOpened while connected.
    void CheckInactive();
    int32_t TimeoutMs() const;
    TSsh2Channel* Channel() { return FChannel.get(); }
    // Stops every event for good: the first step of each destructor, before its part goes.
    void EndEvents();
    // A channel or forwarding is up: its end is to be reported.
    void ArmCloseEvents() { FCloseDue.store(true); }
    // Fills ChannelInfo for host:port (a session for no host and port -1) and asks
    // BeforeChannelConnect.
    void PrepareChannelInfo(const std::string& host, int32_t port);
    // Runs OnDisconnect and AfterChannelDisconnect when an end is due (under the data event's EventLock).
    void ReportClose();
    void ReadHook(std::span<const uint8_t> bytes) {
        if (OnChannelDataRead && !bytes.empty()) {
            OnChannelDataRead(*this, FChannelInfo, bytes);
        }
    }

    // FLock guards the channel's life (open, close, free); reads hold FReadLock and writes
    // FWriteLock, so a reader waiting for data never holds up a writer on another thread. The
    // SSH-2 channel is put in and taken out only under all three (in this order), after a close
    // has woken whoever waited in it; it is made and freed outside the read and write locks.
    std::recursive_mutex FLock;
    std::recursive_mutex FReadLock;
    std::recursive_mutex FWriteLock;

private:
    friend class TScSSHClient;
    // The client's connection ended or the client is going away: the SSH-2 channel is freed
    // (forget: the client too).
    void ReleaseChannel(bool forgetClient);
    // Disconnects and moves the registration to value (null: none).
    void SetConnection(TSsh2Connection* value);
    // The connection given is released (its releasing thread).
    void ConnectionReleased();
    // Takes the SSH-2 channel out under the read and write locks.
    std::unique_ptr<TSsh2Channel> TakeChannel();

    // Ends the data event's deliveries; never called under the component's locks.
    void StopEvents();
    static void AsyncCloseProc(void* data);
    // The SSH-2 channel closed (any thread, the receive thread under the connection's lock).
    void ChannelClosed();
    // Posts the report of an end that is due, when a handler wants it.
    void PostCloseReport();
    // Announces data that was buffered before the channel's handler was in place.
    void AnnounceBuffered();

    // The data event; its EventLock also guards the close handlers below and is held while
    // they run, and its PostLock orders a close report's post against StopEvents.
    TScDataEvent FDataEvent;
    std::function<void()> FOnDisconnect;
    TChannelEvent FAfterChannelDisconnect;
    std::atomic<bool> FHasCloseHandler{false};
    std::atomic<bool> FCloseDue{false};  // an open channel or forwarding whose end is unreported
    TScSSHChannelInfo FChannelInfo;

    TLoadingState FLoading;
    TScSSHClient* FClient = nullptr;
    // Used without a client (not owned); written under FLock once given, as its release may
    // come from any thread.
    TSsh2Connection* FConnection = nullptr;
    TScSSHClientInfo* FClientInfo = nullptr;  // not owned
    std::optional<TChannelRequest> FChannelRequest;
    std::atomic<int32_t> FTimeout{30};  // read by readers and writers while it changes
    std::vector<std::string> FEnvironment;
    std::unique_ptr<TSsh2Channel> FChannel;
};

class TScSSHChannel final : public TScSSHCustomChannel {
public:
    TScSSHChannel();
    ~TScSSHChannel() override;

    // The stream over this channel, made on the first call (seNotDirectChannel unless Direct).
    TScSSHStream& GetStream();

    const std::string& GetDestHost() const { return FDestHost; }
    void SetDestHost(std::string_view value);
    int32_t GetDestPort() const { return FDestPort; }
    void SetDestPort(int32_t value);
    bool GetDirect() const { return FDirect; }
    void SetDirect(bool value);
    bool GetRemote() const { return FRemote; }
    void SetRemote(bool value);
    bool GetDynamic() const { return FDynamic; }
    void SetDynamic(bool value);

    // Forwarding: the port listened on (here for local and dynamic forwarding, on the server
    // for remote; 0 lets the system choose), whether a local listener takes connections from
    // every interface (else "localhost" only), and the address family.
    int32_t GetSourcePort() const { return FSourcePort; }
    void SetSourcePort(int32_t value);
    bool GetGatewayPorts() const { return FGatewayPorts; }
    void SetGatewayPorts(bool value);
    TIPVersion GetIPVersion() const { return FIPVersion; }
    void SetIPVersion(TIPVersion value);
    // The port the forwarding listens on (the chosen one for port 0); -1 when not forwarding.
    int32_t GetListenPort();

    // Forwarding events, on the listener's or a worker's thread: a local connection came or
    // ended ("host:port" of its peer); a forwarded connection failed.
    std::function<void(const std::string& peer)> OnSocketConnect;
    std::function<void(const std::string& peer)> OnSocketDisconnect;
    std::function<void(const std::exception& error)> OnError;

protected:
    void CheckDirectMode() override;
    bool ForwardingConnected() override;
    void DoConnect() override;
    void DoDisconnect() override;

private:
    std::unique_ptr<TScSSHStream> FStream;
    void ConnectForwarding();
    void DisconnectForwarding();

    std::string FDestHost;
    int32_t FDestPort = 0;
    bool FDirect = false;
    bool FRemote = false;
    bool FDynamic = false;
    int32_t FSourcePort = 0;
    bool FGatewayPorts = false;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    std::unique_ptr<TLocalForwarding> FLocalForwarding;
    int32_t FRemoteListenPort = -1;  // set while the server keeps our remote forwarding
};

class TScSSHShell final : public TScSSHCustomChannel {
public:
    ~TScSSHShell() override;
    // Opens a new session, runs command and returns what it wrote to its standard output.
    // With NonBlocking it returns "" at once and the output stays in the channel for the
    // caller's reads.
    std::string ExecuteCommand(std::string_view command);

    bool GetNonBlocking() const { return FNonBlocking; }
    void SetNonBlocking(bool value) { FNonBlocking = value; }
    // The terminal the interactive shell asks for ("pty-req") when its type is not empty: type,
    // size in characters and in pixels (commands run without one). Setting it while connected
    // asks for the terminal again.
    const TScTerminalInfo& GetTerminalInfo() const { return FTerminalInfo; }
    void SetTerminalInfo(const TScTerminalInfo& value);
    // Tells the server the terminal's current size ("window-change"); nothing when closed.
    void SendWindowChange();

protected:
    void DoConnect() override;

private:
    bool FExecMode = false;
    bool FNonBlocking = false;
    TScTerminalInfo FTerminalInfo;
};

class TScSSHSubSystem final : public TScSSHCustomChannel {
public:
    ~TScSSHSubSystem() override;
    const std::string& GetSubsystem() const { return FSubsystem; }
    void SetSubsystem(std::string_view value);

protected:
    void DoConnect() override;

private:
    std::string FSubsystem;
};

// Access to a channel component's internals for the other SSH modules and tools: the SSH-2
// channel under it, its wait for data, its close check, its unpublished events, and the
// connection, connection information and server request it runs with when it has no client.
class TScSSHChannelUtils {
public:
    TScSSHChannelUtils() = delete;

    // The SSH connection used while no client is set (not owned; null: none). Setting it
    // disconnects the channel; the connection's release makes the channel forget it.
    static void SetConnection(TScSSHCustomChannel& channel, TSsh2Connection* connection) {
        channel.SetConnection(connection);
    }
    // The connection information the channel's events see while no client is set (not owned).
    static void SetClientInfo(TScSSHCustomChannel& channel, TScSSHClientInfo* info) { channel.FClientInfo = info; }
    // The server's open request the channel answers when it connects (none: it opens its own);
    // seClientOpened while connected.
    static void SetChannelRequest(TScSSHCustomChannel& channel, std::optional<TChannelRequest> request) {
        channel.CheckInactive();
        channel.FChannelRequest = std::move(request);
    }

    // The open SSH-2 channel (null when not connected); owned by the component.
    static TSsh2Channel* Channel(TScSSHCustomChannel& channel) { return channel.Channel(); }
    static bool WaitForData(TScSSHCustomChannel& channel, size_t count, int32_t timeoutMs) {
        return channel.WaitForData(count, timeoutMs);
    }
    // Whether the SSH-2 channel is gone or closed (its component not connected through it).
    static bool IsClosed(TScSSHCustomChannel& channel);
    static void SetOnChannelError(TScSSHCustomChannel& channel, TScSSHCustomChannel::TChannelError handler) {
        channel.OnChannelError = std::move(handler);
    }
    static void SetOnChannelDataRead(TScSSHCustomChannel& channel, TScSSHCustomChannel::TDataHook handler) {
        channel.OnChannelDataRead = std::move(handler);
    }
    static void SetOnChannelDataWrite(TScSSHCustomChannel& channel, TScSSHCustomChannel::TDataHook handler) {
        channel.OnChannelDataWrite = std::move(handler);
    }
    static void SetBeforeChannelConnect(TScSSHCustomChannel& channel,
                                        TScSSHCustomChannel::TBeforeChannelConnect handler) {
        channel.BeforeChannelConnect = std::move(handler);
    }
    static void SetAfterChannelDisconnect(TScSSHCustomChannel& channel, TScSSHCustomChannel::TChannelEvent handler) {
        channel.SetAfterChannelDisconnect(std::move(handler));
    }
};

// A stream over a direct channel: Read waits, like ReadBuffer, for the whole count up to the
// channel's time-out and returns what is there then; Write sends everything. There is no
// position: Seek and SetSize raise.
class TScSSHStream {
public:
    // seNotDirectChannel for a channel that is null or not direct.
    explicit TScSSHStream(TScSSHChannel* channel);

    size_t Read(std::span<uint8_t> buffer);
    size_t Write(std::span<const uint8_t> data);
    [[noreturn]] int64_t Seek(int64_t offset, int origin);
    [[noreturn]] void SetSize(int64_t size);

private:
    TScSSHChannel* FChannel;  // not owned; the channel owns the stream it made
};

}  // namespace halvik
