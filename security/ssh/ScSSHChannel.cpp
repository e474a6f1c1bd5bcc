#include "security/ssh/ScSSHChannel.h"

#include <limits>
#include <utility>

#include "base/CRFunctions.h"
#include "crypto/ScError.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSHClient.h"
#include "security/ssh/ScSSHForwarding.h"

namespace halvik {

// ---- Common part ---------------------------------------------------------------------------
//
// Lock order: the client's lock before a channel's, and so the users lock of a connection given
// in place of a client. Connecting the client therefore happens before the channel takes its
// own lock, a channel moves its registration with a connection holding none of its locks, and
// the client (or the connection given) frees a channel's SSH-2 channel only after the
// connection has closed every channel (which wakes whoever waits in a read).

TScSSHCustomChannel::TScSSHCustomChannel() {
    TScSSHChannelInfoUtils::SetOwner(FChannelInfo, this);
}

TScSSHCustomChannel::~TScSSHCustomChannel() {
    EndEvents();
    SetClient(nullptr);
    SetConnection(nullptr);
    ReleaseChannel(false);
}

void TScSSHCustomChannel::SetClient(TScSSHClient* value) {
    if (value == FClient) {
        return;
    }
    SetConnected(false);
    if (FClient != nullptr) {
        FClient->UnregisterChannel(*this);
    }
    FClient = value;
    if (FClient != nullptr) {
        FClient->RegisterChannel(*this);
    }
}

void TScSSHCustomChannel::SetConnection(TSsh2Connection* value) {
    TSsh2Connection* old = nullptr;
    {
        std::scoped_lock lock(FLock);
        old = FConnection;
    }
    if (value == old) {
        return;
    }
    if (FClient == nullptr) {
        SetConnected(false);
    }
    if (old != nullptr) {
        old->RemoveUser(this);
    }
    {
        std::scoped_lock lock(FLock);
        FConnection = value;
    }
    if (value != nullptr) {
        value->AddUser(this, [this] { ConnectionReleased(); });
    }
}

void TScSSHCustomChannel::ConnectionReleased() {
    // The connection has closed its channels (readers and writers are awake) and is going
    // away: what runs over it lets go of it, as for a client's disconnect.
    if (FClient == nullptr) {
        ReleaseChannel(false);
    }
    std::scoped_lock lock(FLock);
    FConnection = nullptr;
}

TSsh2Connection* TScSSHCustomChannel::SshConnection() {
    if (FClient != nullptr) {
        return FClient->Connection();
    }
    std::scoped_lock lock(FLock);
    return FConnection;
}

void TScSSHCustomChannel::Loaded() {
    if (FLoading.End()) {
        SetConnected(true);
    }
}

void TScSSHCustomChannel::SetTimeout(int32_t value) {
    std::scoped_lock lock(FLock);
    FTimeout = value;
    if (FChannel) {
        FChannel->TimeoutMs = TimeoutMs();
    }
}

void TScSSHCustomChannel::SetEnvironment(std::vector<std::string> value) {
    if (value == FEnvironment) {
        return;
    }
    CheckInactive();
    FEnvironment = std::move(value);
}

int32_t TScSSHCustomChannel::TimeoutMs() const {
    const int32_t timeout = FTimeout.load();
    return timeout >= 2147484 ? std::numeric_limits<int32_t>::max() : timeout * 1000;
}

void TScSSHCustomChannel::CheckInactive() {
    if (IsConnected()) {
        throw EScError(seClientOpened);
    }
}

bool TScSSHCustomChannel::IsConnected() {
    std::scoped_lock lock(FLock);
    return (FChannel != nullptr && !FChannel->IsClosed()) || ForwardingConnected();
}

void TScSSHCustomChannel::SetConnected(bool value) {
    if (FLoading.Record(value)) {
        return;
    }
    if (!value) {
        StopEvents();
        {
            std::scoped_lock lock(FLock);
            DoDisconnect();
        }
        std::scoped_lock events(FDataEvent.EventLock());
        ReportClose();
        return;
    }
    if (IsConnected()) {
        return;
    }
    // A handler of the previous channel may still be due: it ends before that channel goes, and
    // an end of it not yet reported is reported here, before anything of the new one.
    StopEvents();
    {
        std::scoped_lock events(FDataEvent.EventLock());
        ReportClose();
    }
    if (OnConnect) {
        OnConnect();
    }
    if (FClient != nullptr) {
        FClient->Connect();
    } else if (SshConnection() == nullptr) {
        throw EScError(seClientNotDefined);
    }
    {
        std::scoped_lock lock(FLock);
        DoConnect();
    }
    AnnounceBuffered();
}

void TScSSHCustomChannel::DoConnect() {}

void TScSSHCustomChannel::DoDisconnect() {
    if (!FChannel) {
        return;
    }
    try {
        FChannel->Close();
    } catch (const Exception&) {
        // The connection ended under the channel: it is closed either way.
    }
}

void TScSSHCustomChannel::ReleaseChannel(bool forgetClient) {
    // No wait for a running handler here: the client calls in holding its own lock, which a
    // handler may want. Queued data announcements find nothing to deliver; the end of the
    // channel or forwarding is still reported, through the event processor.
    std::scoped_lock lock(FLock);
    DoDisconnect();
    FDataEvent.Disable();
    {
        std::scoped_lock post(FDataEvent.PostLock());
        PostCloseReport();
    }
    TakeChannel().reset();
    if (forgetClient) {
        FClient = nullptr;
    }
}

std::unique_ptr<TSsh2Channel> TScSSHCustomChannel::TakeChannel() {
    // Readers and writers woke when the channel closed; it is taken once they have left. It is
    // freed (and made) outside their locks: that takes the connection's lock, which the receive
    // thread holds while it hands data to a channel.
    std::scoped_lock users(FReadLock, FWriteLock);
    return std::move(FChannel);
}

void TScSSHCustomChannel::OpenChannel(const std::string& host, int32_t port) {
    TSsh2Connection* connection = SshConnection();
    if (connection == nullptr) {
        throw EScError(seConnectionNotDefined);
    }
    DoDisconnect();
    TakeChannel().reset();
    PrepareChannelInfo(host, port);
    const uint32_t timeoutMs = static_cast<uint32_t>(TimeoutMs());
    std::unique_ptr<TSsh2Channel> channel;
    if (FChannelRequest) {
        // Answered at once: the server's data for it waits on the receive thread, which runs the
        // request's handler (and so this connect) until the channel is in place.
        channel = connection->ConfirmChannelOpen(*FChannelRequest);
    } else if (host.empty() && port == -1) {
        channel = connection->OpenSessionChannel(timeoutMs);
    } else {
        channel = connection->OpenDirectTcpipChannel(host, static_cast<uint32_t>(port), "localhost", 4000, timeoutMs);
    }
    {
        std::scoped_lock users(FReadLock, FWriteLock);
        FChannel = std::move(channel);
    }
    FChannel->TimeoutMs = TimeoutMs();
    FChannel->SetOnDataReceived([this] { FDataEvent.Arrived(); });
    FDataEvent.Enable();
    ArmCloseEvents();
    FChannel->SetOnClosed([this] { ChannelClosed(); });
    for (const std::string& line : FEnvironment) {
        const size_t equals = line.find('=');
        const std::string_view name = TrimBlanks(std::string_view(line).substr(0, equals));
        const std::string_view value =
            equals == std::string::npos ? std::string_view() : TrimBlanks(std::string_view(line).substr(equals + 1));
        if (!name.empty()) {
            FChannel->SendEnv(name, value);
        }
    }
}

size_t TScSSHCustomChannel::ReadBuffer(std::span<uint8_t> buffer) {
    CheckDirectMode();
    std::scoped_lock lock(FReadLock);
    if (!FChannel || buffer.empty()) {
        return 0;
    }
    FChannel->WaitForData(buffer.size(), TimeoutMs());
    const size_t count = FChannel->ReadData(buffer);
    ReadHook(buffer.first(count));
    return count;
}

size_t TScSSHCustomChannel::ReadNoWait(std::span<uint8_t> buffer) {
    CheckDirectMode();
    std::scoped_lock lock(FReadLock);
    if (!FChannel || buffer.empty()) {
        return 0;
    }
    FChannel->WaitForData(1, TimeoutMs());
    const size_t count = FChannel->ReadData(buffer);
    ReadHook(buffer.first(count));
    return count;
}

size_t TScSSHCustomChannel::WriteBuffer(std::span<const uint8_t> data) {
    CheckDirectMode();
    std::scoped_lock lock(FWriteLock);
    if (!FChannel || FChannel->IsClosed() || data.empty()) {
        return 0;
    }
    if (OnChannelDataWrite) {
        OnChannelDataWrite(*this, FChannelInfo, data);
    }
    FChannel->SendData(data);
    return data.size();
}

bool TScSSHCustomChannel::WaitForData(size_t count, int32_t timeoutMs) {
    std::scoped_lock lock(FReadLock);
    return FChannel && FChannel->WaitForData(count, timeoutMs);
}

size_t TScSSHCustomChannel::InCount() {
    CheckDirectMode();
    std::scoped_lock lock(FReadLock);
    return FChannel ? FChannel->GetDataLength() : 0;
}

uint32_t TScSSHCustomChannel::ExitStatus() {
    std::scoped_lock lock(FLock);
    return FChannel ? FChannel->ExitStatus().value_or(0) : 0;
}

size_t TScSSHCustomChannel::ReadToStream(std::ostream& stream) {
    CheckDirectMode();
    std::scoped_lock lock(FReadLock);
    if (!FChannel) {
        return 0;
    }
    FChannel->WaitForData(1, TimeoutMs());
    return FChannel->ReadToStream([this, &stream](std::span<const uint8_t> piece) {
        stream.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        if (!stream) {
            throw EScError("Cannot write the channel's data to the stream", seInvalidInputArgs);
        }
        ReadHook(piece);
    });
}

size_t TScSSHCustomChannel::ReadBytes(std::span<uint8_t> buffer) {
    CheckDirectMode();
    std::scoped_lock lock(FReadLock);
    if (!FChannel || buffer.empty()) {
        return 0;
    }
    FChannel->WaitForData(1, std::numeric_limits<int32_t>::max());
    const size_t count = FChannel->ReadData(buffer);
    ReadHook(buffer.first(count));
    return count;
}

size_t TScSSHCustomChannel::Skip(size_t count) {
    CheckDirectMode();
    std::scoped_lock lock(FReadLock);
    if (!FChannel || count == 0) {
        return 0;
    }
    FChannel->WaitForData(1, TimeoutMs());
    return FChannel->SkipData(count);
}

std::string TScSSHCustomChannel::ReadString() {
    CheckDirectMode();
    std::scoped_lock lock(FReadLock);
    std::string text;
    if (!FChannel) {
        return text;
    }
    text.resize(FChannel->GetDataLength());
    text.resize(FChannel->ReadData(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())));
    ReadHook(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return text;
}

void TScSSHCustomChannel::WriteString(std::string_view text) {
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (WriteBuffer(bytes) != bytes.size()) {
        throw EScError(seCannotSendData);
    }
}

uint64_t TScSSHCustomChannel::LocalWindow() {
    std::scoped_lock lock(FLock);
    return FChannel ? FChannel->LocalWindow() : 0;
}

size_t TScSSHCustomChannel::OutCount() {
    CheckDirectMode();
    return 0;
}

// ---- Data event ----------------------------------------------------------------------------

void TScSSHCustomChannel::SetEventsCallMode(TScEventCallMode value) {
    if (value == FDataEvent.CallMode()) {
        return;
    }
    CheckInactive();
    FDataEvent.SetCallMode(value);
    if (FDataEvent.HasReceiveHandler() && value != TScEventCallMode::ecDirectly) {
        StartAsyncEventProcessor();
    }
}

void TScSSHCustomChannel::SetOnAsyncReceive(TAsyncReceiveEvent handler) {
    FDataEvent.SetOnReceive(handler ? TScDataEvent::TReceive([this, handler = std::move(handler)] { handler(*this); })
                                    : TScDataEvent::TReceive());
}

void TScSSHCustomChannel::SetOnAsyncError(TAsyncErrorEvent handler) {
    FDataEvent.SetOnError(handler ? TScDataEvent::TError([this, handler = std::move(handler)](
                                        const Exception& error) { handler(*this, error); })
                                  : TScDataEvent::TError());
}

void TScSSHCustomChannel::SetOnDisconnect(std::function<void()> handler) {
    if (handler) {
        StartAsyncEventProcessor();
    }
    std::scoped_lock lock(FDataEvent.EventLock());
    FOnDisconnect = std::move(handler);
    FHasCloseHandler.store(FOnDisconnect || FAfterChannelDisconnect);
}

void TScSSHCustomChannel::SetAfterChannelDisconnect(TChannelEvent handler) {
    if (handler) {
        StartAsyncEventProcessor();
    }
    std::scoped_lock lock(FDataEvent.EventLock());
    FAfterChannelDisconnect = std::move(handler);
    FHasCloseHandler.store(FOnDisconnect || FAfterChannelDisconnect);
}

void TScSSHCustomChannel::PrepareChannelInfo(const std::string& host, int32_t port) {
    const void* runsOn = FClient;
    if (runsOn == nullptr) {
        runsOn = FClientInfo != nullptr ? static_cast<const void*>(FClientInfo) : SshConnection();
    }
    TScSSHChannelInfoUtils::SetClient(FChannelInfo, runsOn);
    TScSSHChannelInfoUtils::SetDestHost(FChannelInfo, host);
    TScSSHChannelInfoUtils::SetDestPort(FChannelInfo, port);
    // The client's own remote forwardings are carried by its flows; a component answers a
    // request of the server only when it is given one.
    TScSSHChannelInfoUtils::SetRemote(FChannelInfo,
                                      FChannelRequest && FChannelRequest->ChannelType == ctForwardedRemoteToLocal);
    TScSSHChannelInfoUtils::SetIsSession(FChannelInfo, (FChannelRequest && FChannelRequest->ChannelType == ctSession) ||
                                                           (host.empty() && port == -1));
    bool direct = false;
    FChannelInfo.Direct = false;
    if (BeforeChannelConnect) {
        BeforeChannelConnect(*this, FChannelInfo, direct);
    }
    FChannelInfo.Direct = direct;
}

// Any thread; the receive thread holds the connection's lock here, so nothing is run, only
// posted.
void TScSSHCustomChannel::ChannelClosed() {
    if (!FHasCloseHandler.load()) {
        return;
    }
    std::scoped_lock lock(FDataEvent.PostLock());
    if (FDataEvent.Enabled()) {
        PostCloseReport();
    }
}

void TScSSHCustomChannel::PostCloseReport() {
    if (!FHasCloseHandler.load() || !FCloseDue.load()) {
        return;
    }
    try {
        PostAsyncEvent(&AsyncCloseProc, this);
    } catch (...) {
        // Without memory for the queue the end is reported at the next Disconnect or Connect.
    }
}

void TScSSHCustomChannel::AsyncCloseProc(void* data) {
    auto& channel = *static_cast<TScSSHCustomChannel*>(data);
    std::scoped_lock lock(channel.FDataEvent.EventLock());
    channel.ReportClose();
}

void TScSSHCustomChannel::ReportClose() {
    if (!FCloseDue.exchange(false)) {
        return;
    }
    if (FOnDisconnect) {
        try {
            FOnDisconnect();
        } catch (...) {
            // The channel has ended all the same.
        }
    }
    if (FAfterChannelDisconnect) {
        try {
            FAfterChannelDisconnect(*this, FChannelInfo);
        } catch (...) {
            // As above.
        }
    }
}

void TScSSHCustomChannel::EndEvents() {
    FCloseDue.store(false);
    StopEvents();
}

void TScSSHCustomChannel::StopEvents() {
    FDataEvent.Stop();
}

void TScSSHCustomChannel::AnnounceBuffered() {
    bool buffered = false;
    {
        std::scoped_lock lock(FLock);
        buffered = FChannel != nullptr && FChannel->GetDataLength() > 0;
    }
    if (buffered) {
        FDataEvent.Arrived();
    }
}

// ---- Direct channel ------------------------------------------------------------------------

TScSSHChannel::TScSSHChannel() = default;

TScSSHChannel::~TScSSHChannel() {
    EndEvents();
    // The base's disconnect would no longer reach this part.
    std::scoped_lock lock(FLock);
    DisconnectForwarding();
}

void TScSSHChannel::SetDestHost(std::string_view value) {
    if (value != FDestHost) {
        CheckInactive();
        FDestHost = std::string(value);
    }
}

void TScSSHChannel::SetDestPort(int32_t value) {
    if (value != FDestPort) {
        CheckInactive();
        FDestPort = value;
    }
}

void TScSSHChannel::SetDirect(bool value) {
    if (value != FDirect) {
        CheckInactive();
        FDirect = value;
    }
}

void TScSSHChannel::SetRemote(bool value) {
    if (value != FRemote) {
        CheckInactive();
        FRemote = value;
    }
}

void TScSSHChannel::SetDynamic(bool value) {
    if (value != FDynamic) {
        CheckInactive();
        FDynamic = value;
    }
}

TScSSHStream& TScSSHChannel::GetStream() {
    CheckDirectMode();
    if (!FStream) {
        FStream = std::make_unique<TScSSHStream>(this);
    }
    return *FStream;
}

void TScSSHChannel::CheckDirectMode() {
    if (!FDirect) {
        throw EScError(seNotDirectChannel);
    }
}

void TScSSHChannel::DoConnect() {
    if (FDirect && FRemote) {
        throw EScError(seRemoteAndDirectSet);
    }
    if (FDirect && FDynamic) {
        throw EScError(seDynamicAndDirectSet);
    }
    if (FRemote && FDynamic) {
        throw EScError(seRemoteAndDynamicSet);
    }
    if (!FDirect) {
        ConnectForwarding();
        return;
    }
    OpenChannel(FDestHost, FDestPort);
}

void TScSSHChannel::DoDisconnect() {
    DisconnectForwarding();
    TScSSHCustomChannel::DoDisconnect();
}

// ---- Forwarding ----------------------------------------------------------------------------

void TScSSHChannel::SetSourcePort(int32_t value) {
    if (value != FSourcePort) {
        CheckInactive();
        FSourcePort = value;
    }
}

void TScSSHChannel::SetGatewayPorts(bool value) {
    if (value != FGatewayPorts) {
        CheckInactive();
        FGatewayPorts = value;
    }
}

void TScSSHChannel::SetIPVersion(TIPVersion value) {
    if (value != FIPVersion) {
        CheckInactive();
        FIPVersion = value;
    }
}

int32_t TScSSHChannel::GetListenPort() {
    std::scoped_lock lock(FLock);
    if (FLocalForwarding) {
        return FLocalForwarding->ListenPort();
    }
    return FRemoteListenPort;
}

bool TScSSHChannel::ForwardingConnected() {
    std::scoped_lock lock(FLock);
    return (FLocalForwarding && FLocalForwarding->IsRunning()) || FRemoteListenPort > 0;
}

void TScSSHChannel::ConnectForwarding() {
    TSsh2Connection* connection = SshConnection();
    if (connection == nullptr) {
        throw EScError(seConnectionNotDefined);
    }
    DisconnectForwarding();
    if (FRemote) {
        const std::string address = FIPVersion == TIPVersion::ivIPv6 ? "::" : "0.0.0.0";
        const int32_t port = connection->RequestRemoteForwarding(address, FSourcePort, FDestHost, FDestPort,
                                                                 static_cast<uint32_t>(TimeoutMs()));
        if (port <= 0) {
            throw EScError(seCannotListenPF);
        }
        FRemoteListenPort = port;
        ArmCloseEvents();
        return;
    }
    TLocalForwarding::TSettings settings;
    settings.BindAddress = FGatewayPorts ? std::string() : std::string("localhost");
    settings.Port = FSourcePort;
    settings.IPVersion = FIPVersion;
    settings.TimeoutMs = TimeoutMs();
    settings.Dynamic = FDynamic;
    settings.DestHost = FDestHost;
    settings.DestPort = FDestPort;
    // A worker's error goes to OnChannelError, else to OnError, as they were at the start.
    std::function<void(const std::exception&)> onError = OnError;
    if (OnChannelError) {
        onError = [this, handler = OnChannelError](const std::exception& error) {
            handler(*this, ChannelInfo(), error);
        };
    }
    FLocalForwarding = std::make_unique<TLocalForwarding>(*connection, std::move(settings),
                                                          TForwardingEvents{OnSocketConnect, OnSocketDisconnect, onError});
    ArmCloseEvents();
}

void TScSSHChannel::DisconnectForwarding() {
    // The listener and every flow stop here; none of them takes this component's lock.
    FLocalForwarding.reset();
    if (FRemoteListenPort <= 0) {
        return;
    }
    const int32_t port = std::exchange(FRemoteListenPort, -1);
    TSsh2Connection* connection = SshConnection();
    if (connection == nullptr) {
        return;
    }
    try {
        connection->CancelRemoteForwarding(FIPVersion == TIPVersion::ivIPv6 ? "::" : "0.0.0.0", port);
    } catch (const Exception&) {
        // The connection has ended: so has the server's listener.
    }
}

// ---- Shell and command ---------------------------------------------------------------------

TScSSHShell::~TScSSHShell() {
    EndEvents();
}

void TScSSHShell::DoConnect() {
    OpenChannel(std::string(), -1);
    // Only the interactive shell gets a terminal: a command's output stays byte for byte what
    // it wrote to its standard output (a terminal would turn LF into CR LF and mix in stderr).
    if (!FExecMode) {
        if (!FTerminalInfo.TerminalType.empty()) {
            Channel()->SendPtyRequest(FTerminalInfo);
        }
        Channel()->SendShell();
    }
}

std::string TScSSHShell::ExecuteCommand(std::string_view command) {
    SetConnected(false);
    FExecMode = true;
    try {
        SetConnected(true);
    } catch (...) {
        FExecMode = false;
        throw;
    }
    FExecMode = false;
    std::string output;
    std::scoped_lock lock(FReadLock);
    TSsh2Channel& channel = *Channel();
    channel.SendExec(command);
    if (FNonBlocking) {
        return output;
    }
    std::vector<uint8_t> buffer(65536);
    // Until the server's end of output: a wait that ends with nothing buffered means the
    // channel has ended.
    for (;;) {
        const size_t count = channel.ReadData(buffer);
        if (count > 0) {
            output.append(reinterpret_cast<const char*>(buffer.data()), count);
            ReadHook(std::span(buffer).first(count));
            continue;
        }
        if (!channel.WaitForData(1, std::numeric_limits<int32_t>::max()) && channel.GetDataLength() == 0) {
            return output;
        }
    }
}

void TScSSHShell::SetTerminalInfo(const TScTerminalInfo& value) {
    std::scoped_lock lock(FLock);
    FTerminalInfo = value;
    if (IsConnected() && !FTerminalInfo.TerminalType.empty()) {
        Channel()->SendPtyRequest(FTerminalInfo);
    }
}

void TScSSHShell::SendWindowChange() {
    std::scoped_lock lock(FLock);
    if (IsConnected()) {
        Channel()->SendWindowChange(FTerminalInfo);
    }
}

// ---- Subsystem -----------------------------------------------------------------------------

TScSSHSubSystem::~TScSSHSubSystem() {
    EndEvents();
}

void TScSSHSubSystem::SetSubsystem(std::string_view value) {
    if (value != FSubsystem) {
        CheckInactive();
        FSubsystem = std::string(value);
    }
}

void TScSSHSubSystem::DoConnect() {
    OpenChannel(std::string(), -1);
    if (!Channel()->SendSubsystem(FSubsystem)) {
        DoDisconnect();
        throw EScError("Subsystem \"" + FSubsystem + "\" refused by the server", seOpenChannelError);
    }
}

// ---- Stream -------------------------------------------------------------------------------

TScSSHStream::TScSSHStream(TScSSHChannel* channel) : FChannel(channel) {
    if (FChannel == nullptr || !FChannel->GetDirect()) {
        throw EScError(seNotDirectChannel);
    }
}

size_t TScSSHStream::Read(std::span<uint8_t> buffer) {
    return FChannel->ReadBuffer(buffer);
}

size_t TScSSHStream::Write(std::span<const uint8_t> data) {
    return FChannel->WriteBuffer(data);
}

int64_t TScSSHStream::Seek(int64_t, int) {
    throw Exception("Seek not implemented");
}

void TScSSHStream::SetSize(int64_t) {
    throw Exception("SetSize not implemented");
}

bool TScSSHChannelUtils::IsClosed(TScSSHCustomChannel& channel) {
    TSsh2Channel* ssh = channel.Channel();
    return ssh == nullptr || ssh->IsClosed();
}

}  // namespace halvik
