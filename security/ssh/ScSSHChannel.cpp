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
// Lock order: the client's lock before a channel's. Connecting the client therefore happens
// before the channel takes its own lock, and the client frees a channel's SSH-2 channel only
// after its connection has closed every channel (which wakes whoever waits in a read).

TScSSHCustomChannel::~TScSSHCustomChannel() {
    SetClient(nullptr);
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
    return FTimeout >= 2147484 ? std::numeric_limits<int32_t>::max() : FTimeout * 1000;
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
    if (!value) {
        std::scoped_lock lock(FLock);
        DoDisconnect();
        return;
    }
    if (IsConnected()) {
        return;
    }
    if (OnConnect) {
        OnConnect();
    }
    if (FClient == nullptr) {
        throw EScError(seClientNotDefined);
    }
    FClient->Connect();
    std::scoped_lock lock(FLock);
    DoConnect();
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
    std::scoped_lock lock(FLock);
    DoDisconnect();
    FChannel.reset();
    if (forgetClient) {
        FClient = nullptr;
    }
}

void TScSSHCustomChannel::OpenChannel(const std::string& host, int32_t port) {
    TSsh2Connection* connection = FClient != nullptr ? FClient->Connection() : nullptr;
    if (connection == nullptr) {
        throw EScError(seConnectionNotDefined);
    }
    DoDisconnect();
    FChannel.reset();
    const uint32_t timeoutMs = static_cast<uint32_t>(TimeoutMs());
    FChannel = host.empty() && port == -1
                   ? connection->OpenSessionChannel(timeoutMs)
                   : connection->OpenDirectTcpipChannel(host, static_cast<uint32_t>(port), "localhost", 4000, timeoutMs);
    FChannel->TimeoutMs = TimeoutMs();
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
    std::scoped_lock lock(FLock);
    if (!FChannel || buffer.empty()) {
        return 0;
    }
    FChannel->WaitForData(buffer.size(), TimeoutMs());
    return FChannel->ReadData(buffer);
}

size_t TScSSHCustomChannel::ReadNoWait(std::span<uint8_t> buffer) {
    CheckDirectMode();
    std::scoped_lock lock(FLock);
    if (!FChannel || buffer.empty()) {
        return 0;
    }
    FChannel->WaitForData(1, TimeoutMs());
    return FChannel->ReadData(buffer);
}

size_t TScSSHCustomChannel::WriteBuffer(std::span<const uint8_t> data) {
    CheckDirectMode();
    std::scoped_lock lock(FLock);
    if (!FChannel || FChannel->IsClosed() || data.empty()) {
        return 0;
    }
    FChannel->SendData(data);
    return data.size();
}

bool TScSSHCustomChannel::WaitForData(size_t count, int32_t timeoutMs) {
    std::scoped_lock lock(FLock);
    return FChannel && FChannel->WaitForData(count, timeoutMs);
}

size_t TScSSHCustomChannel::InCount() {
    CheckDirectMode();
    std::scoped_lock lock(FLock);
    return FChannel ? FChannel->GetDataLength() : 0;
}

uint32_t TScSSHCustomChannel::ExitStatus() {
    std::scoped_lock lock(FLock);
    return FChannel ? FChannel->ExitStatus().value_or(0) : 0;
}

// ---- Direct channel ------------------------------------------------------------------------

TScSSHChannel::TScSSHChannel() = default;

TScSSHChannel::~TScSSHChannel() {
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
    TSsh2Connection* connection = GetClient() != nullptr ? GetClient()->Connection() : nullptr;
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
    FLocalForwarding = std::make_unique<TLocalForwarding>(*connection, std::move(settings),
                                                          TForwardingEvents{OnSocketConnect, OnSocketDisconnect, OnError});
}

void TScSSHChannel::DisconnectForwarding() {
    // The listener and every flow stop here; none of them takes this component's lock.
    FLocalForwarding.reset();
    if (FRemoteListenPort <= 0) {
        return;
    }
    const int32_t port = std::exchange(FRemoteListenPort, -1);
    TSsh2Connection* connection = GetClient() != nullptr ? GetClient()->Connection() : nullptr;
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

TScSSHShell::~TScSSHShell() = default;

void TScSSHShell::DoConnect() {
    OpenChannel(std::string(), -1);
    if (!FExecMode) {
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
    std::scoped_lock lock(FLock);
    TSsh2Channel& channel = *Channel();
    channel.SendExec(command);
    std::vector<uint8_t> buffer(65536);
    // Until the server's end of output: a wait that ends with nothing buffered means the
    // channel has ended.
    for (;;) {
        const size_t count = channel.ReadData(buffer);
        if (count > 0) {
            output.append(reinterpret_cast<const char*>(buffer.data()), count);
            continue;
        }
        if (!channel.WaitForData(1, std::numeric_limits<int32_t>::max()) && channel.GetDataLength() == 0) {
            return output;
        }
    }
}

// ---- Subsystem -----------------------------------------------------------------------------

TScSSHSubSystem::~TScSSHSubSystem() = default;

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

}  // namespace halvik
