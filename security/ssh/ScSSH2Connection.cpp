#include "security/ssh/ScSSH2Connection.h"

#include "base/Exceptions.h"
#include "crypto/ScAlgorithmSupport.h"
#include "net/ScThreads.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSHData.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace halvik {
namespace {

constexpr uint8_t MsgDisconnect = 1;
constexpr uint8_t MsgIgnore = 2;
constexpr uint8_t MsgUnimplemented = 3;
constexpr uint8_t MsgDebug = 4;
constexpr uint8_t MsgKexInit = 20;
constexpr uint8_t MsgNewKeys = 21;
constexpr uint8_t MsgGlobalRequest = 80;
constexpr uint8_t MsgRequestSuccess = 81;
constexpr uint8_t MsgRequestFailure = 82;
constexpr uint8_t MsgChannelOpen = 90;
constexpr uint8_t MsgChannelOpenFailure = 92;

// SSH_MSG_CHANNEL_OPEN_FAILURE reasons (RFC 4254 section 5.1).
constexpr uint32_t OpenAdministrativelyProhibited = 1;
constexpr uint32_t OpenUnknownChannelType = 3;

// The connection whose packet the current thread dispatches: the receive thread, which never
// waits at the send gate.
thread_local const TSsh2Connection* tDispatching = nullptr;

class TDispatchScope {
public:
    explicit TDispatchScope(const TSsh2Connection* connection) : FPrevious(tDispatching) { tDispatching = connection; }
    ~TDispatchScope() { tDispatching = FPrevious; }
    TDispatchScope(const TDispatchScope&) = delete;
    TDispatchScope& operator=(const TDispatchScope&) = delete;

private:
    const TSsh2Connection* FPrevious;
};

// What may pass the send gate: the key-exchange messages and DISCONNECT. IGNORE, DEBUG and
// UNIMPLEMENTED would be allowed too (RFC 4253 section 7.1), but from another thread they
// could land between the NEWKEYS and the switch to the new keys: they wait like the rest.
bool PassesGate(std::span<const uint8_t> payload) {
    if (payload.empty()) {
        return false;
    }
    const uint8_t type = payload[0];
    return type == MsgDisconnect || (type >= MsgKexInit && type <= 49);
}

uint32_t DisconnectReason(const Exception& error) {
    const auto* scError = dynamic_cast<const EScError*>(&error);
    return scError != nullptr && scError->ErrorCode() == seHashVerificationNotCorrespond ? DisconnectMacError
                                                                                         : DisconnectProtocolError;
}

void RunPostedEvent(void* data) {
    std::unique_ptr<std::function<void()>> event(static_cast<std::function<void()>*>(data));
    try {
        (*event)();
    } catch (...) {
        // An application handler's failure stays with the handler.
    }
}

}  // namespace

// ---- TSsh2ConnectionHandler -----------------------------------------------------------------

void TSsh2ConnectionHandler::OnPacket(TSsh2Packet& packet) {
    FConnection.ProcessPacket(packet.Payload());
}

void TSsh2ConnectionHandler::OnError(const Exception& error) {
    FConnection.HandleReceiveError(error);
}

void TSsh2ConnectionHandler::OnClosed() {
    FConnection.HandleSocketClosed();
}

// ---- TSsh2Connection ------------------------------------------------------------------------

TSsh2Connection::TSsh2Connection(const TSshConnectionParameters& parameters) : FParameters(parameters) {
    if (FParameters.ClientVersion.empty()) {
        FParameters.ClientVersion = std::string(TSshUtils::GetClientVersion(false));
    }
}

TSsh2Connection::~TSsh2Connection() {
    // The keep-alive thread and the receive pump call into this object: both stop first.
    FKeepAlive.reset();
    CloseSocketQuietly();
    FSocket.reset();
    ReleaseResources();
}

void TSsh2Connection::Connect(TCRVio& vio) {
    OpenTransport(vio);
    StartReceiving();
}

void TSsh2Connection::OpenTransport(TCRVio& vio) {
    FSocket = std::make_unique<TPlainSocket>(vio, &FHandler);
    {
        std::scoped_lock lock(FLock);
        FClosed = false;
    }
    {
        std::scoped_lock lock(FSendLock);
        FSendClosed = false;
    }
    try {
        ExchangeIdentification();
        TKeyExchanger exchanger(*this);
        exchanger.Run();
    } catch (...) {
        MarkClosed();
        CloseSocketQuietly();
        FSocket.reset();
        throw;
    }
}

void TSsh2Connection::StartReceiving() {
    if (!FSocket) {
        throw EScError(seConnectionClosed);
    }
    {
        std::scoped_lock lock(FStateLock);
        FConnected = true;
    }
    // Bytes read past the last synchronous packet are decoded before the pump reads more.
    TDataPacket& data = FSocket->ReceiveData();
    if (data.HasData()) {
        size_t need = 0;
        FHandler.ProcessData(data, need);
    }
    if (FHandler.IsFailed()) {
        CloseSocketQuietly();
        return;
    }
    // Made before the pump runs: the receive thread disables it when the connection ends.
    if (FParameters.ServerAliveInterval > 0) {
        FKeepAlive = std::make_unique<TScIntervalProcessor>();
        FKeepAlive->SetEnabled(false);
        FKeepAlive->SetInterval(static_cast<uint32_t>(FParameters.ServerAliveInterval) * 1000);
        FKeepAlive->SetOnInterval(TScIntervalHandler{&TSsh2Connection::KeepAliveTick, this});
    }
    FSocket->BeginReceive();
    if (FKeepAlive && !IsClosed()) {
        FKeepAlive->SetEnabled(true);
    }
}

void TSsh2Connection::ExchangeIdentification() {
    SendClientVersion(FParameters.ClientVersion, false);
    FParameters.ServerVersion = ParseServerVersion(ReadServerVersion());
}

bool TSsh2Connection::IsConnected() {
    std::scoped_lock lock(FStateLock);
    return FConnected && !IsClosed();
}

// ---- Sending

void TSsh2Connection::SendPayload(std::span<const uint8_t> payload) {
    Send(payload, nullptr);
}

void TSsh2Connection::Send(std::span<const uint8_t> payload, const std::shared_ptr<TGlobalReply>& reply) {
    const bool passes = PassesGate(payload);
    {
        std::unique_lock lock(FSendLock);
        for (;;) {
            if (FSendClosed || !FSocket) {
                throw EScError(seConnectionClosed);
            }
            // Between the NEWKEYS and the new keys nothing at all goes out: the thread that
            // sent the NEWKEYS installs them next.
            if (!FAwaitingOutgoingKeys && (!FGateClosed || passes)) {
                break;
            }
            if (tDispatching == this) {
                FQueued.emplace_back(payload.begin(), payload.end());
                return;
            }
            FGateOpened.wait(lock);
        }
        if (reply) {
            FPendingReplies.push_back(reply);
        }
        try {
            WritePacket(payload);
        } catch (...) {
            if (reply) {
                std::erase(FPendingReplies, reply);
            }
            throw;
        }
        if (payload[0] == MsgKexInit && FKeysInPlace) {
            FGateClosed = true;
        } else if (payload[0] == MsgNewKeys) {
            FAwaitingOutgoingKeys = true;
        }
    }
    Count(true, payload.size());
}

void TSsh2Connection::WritePacket(std::span<const uint8_t> payload) {
    IScRandom& random = FParameters.Random != nullptr ? *FParameters.Random : DefaultKeyRandom();
    FPacket.Build(payload, FSequenceOut, random);
    ++FSequenceOut;
    FPacket.WriteTo(*FSocket);
}

void TSsh2Connection::SendIgnore(std::string_view text) {
    TSSHDataStream out;
    out.WriteByte(MsgIgnore);
    out.WriteAString(text);
    SendPayload(out.Data());
}

void TSsh2Connection::SendDisconnectQuietly(uint32_t reason, std::string_view message) noexcept {
    try {
        TSSHDataStream out;
        out.WriteByte(MsgDisconnect);
        out.WriteInt32(reason);
        out.WriteAString(message);
        out.WriteAString("");
        SendPayload(out.Data());
    } catch (...) {
        // The peer may be gone already: the reason the connection ends is what counts.
    }
}

void TSsh2Connection::SetOutgoingKeys(TSshTransforms transforms) {
    const bool smallBlock = CipherFactory::GetBlockSize(transforms.CipherAlgorithm) <= 8;
    {
        std::scoped_lock lock(FSendLock);
        FPacket.SetKeys(std::move(transforms.Cipher), std::move(transforms.Mac), transforms.EncryptThenMac);
        if (FKexSession.StrictKex) {
            FSequenceOut = 0;
        }
        FKeysInPlace = true;
        FAwaitingOutgoingKeys = false;
        if (FSessionId.empty()) {
            FSessionId.assign(FKexSession.SessionId.begin(), FKexSession.SessionId.end());
        }
        // What the receive thread sent during the exchange follows the NEWKEYS in order.
        std::vector<std::vector<uint8_t>> queued;
        queued.swap(FQueued);
        FGateClosed = false;
        try {
            for (const std::vector<uint8_t>& payload : queued) {
                WritePacket(payload);
            }
        } catch (...) {
            FGateOpened.notify_all();
            throw;
        }
        FGateOpened.notify_all();
    }
    std::scoped_lock lock(FKexLock);
    FSmallBlockOut = smallBlock;
}

void TSsh2Connection::SetIncomingKeys(TSshTransforms transforms) {
    const bool smallBlock = CipherFactory::GetBlockSize(transforms.CipherAlgorithm) <= 8;
    FHandler.SetKeys(std::move(transforms.Cipher), std::move(transforms.Mac), transforms.EncryptThenMac);
    if (FKexSession.StrictKex) {
        FHandler.SetIncomingSequenceNumber(0);
    }
    std::scoped_lock lock(FKexLock);
    FSmallBlockIn = smallBlock;
}

// ---- Re-keying

uint64_t TSsh2Connection::ByteLimit() const {
    uint64_t limit = FParameters.RekeyLimit > 0 ? static_cast<uint64_t>(FParameters.RekeyLimit)
                                                : std::numeric_limits<uint64_t>::max();
    if (FSmallBlockOut || FSmallBlockIn) {
        limit = std::min(limit, SmallBlockByteLimit);
    }
    return limit;
}

void TSsh2Connection::Count(bool outgoing, size_t bytes) {
    std::scoped_lock lock(FKexLock);
    uint64_t& byteCount = outgoing ? FBytesOut : FBytesIn;
    uint64_t& packetCount = outgoing ? FPacketsOut : FPacketsIn;
    byteCount += bytes;
    ++packetCount;
    if (FExchanger || !FKeysInPlace) {
        return;
    }
    if (byteCount >= ByteLimit() || packetCount >= PacketLimit) {
        try {
            StartKeyExchangeLocked();
        } catch (...) {
            // The connection ended meanwhile: the sender's own packet went out.
            if (!IsClosed()) {
                throw;
            }
        }
    }
}

void TSsh2Connection::StartKeyExchange() {
    std::scoped_lock lock(FKexLock);
    if (!FExchanger && FKeysInPlace && IsConnected()) {
        StartKeyExchangeLocked();
    }
}

void TSsh2Connection::StartKeyExchangeLocked() {
    FBytesOut = FBytesIn = FPacketsOut = FPacketsIn = 0;
    FExchanger = std::make_unique<TKeyExchanger>(*this);
    try {
        FExchanger->Start();
    } catch (...) {
        FExchanger.reset();
        throw;
    }
}

bool TSsh2Connection::IsKeyExchangeInProgress() {
    std::scoped_lock lock(FKexLock);
    return FExchanger != nullptr;
}

uint32_t TSsh2Connection::CompletedReExchanges() {
    std::scoped_lock lock(FKexLock);
    return FReExchanges;
}

// ---- Synchronous receiving

std::vector<uint8_t> TSsh2Connection::ReceivePacket() {
    if (!FSocket) {
        throw EScError(seSocketClosed);
    }
    size_t need = 0;
    try {
        for (;;) {
            if (const TSsh2Packet* packet = FHandler.GetPacket(FSocket->ReceiveData(), need)) {
                return {packet->Payload().begin(), packet->Payload().end()};
            }
            try {
                ReceiveData(std::max<size_t>(need, 1));
            } catch (const EScError&) {
                if (!FHandler.IsDiscarding()) {
                    throw;
                }
                // Closed while a bad packet was being swallowed: the MAC error, through
                // OnError, which sends the DISCONNECT.
                FHandler.OnInputEnded();
                std::scoped_lock lock(FStateLock);
                if (FSyncFailure) {
                    throw FSyncFailure->Clone();
                }
                throw;
            }
        }
    } catch (const EScError& error) {
        if (FHandler.IsFailed() && !FSyncFailure) {
            SendDisconnectQuietly(DisconnectReason(error), error.Message());
        }
        throw;
    }
}

std::vector<uint8_t> TSsh2Connection::ReceiveMessage() {
    for (;;) {
        std::vector<uint8_t> payload = ReceivePacket();
        if (payload.empty()) {
            throw EScError(seUnexpectedPacket);
        }
        if (payload[0] == MsgIgnore || payload[0] == MsgDebug) {
            continue;
        }
        if (payload[0] == MsgDisconnect) {
            TSSHDataReader reader(payload);
            reader.ReadByte();
            reader.ReadUInt32();
            const std::string description = reader.ReadAString();
            MarkClosed();
            throw EScError::CreateFmt(ErrorMessage(seConnectionClosedWithMessage), {description},
                                      seConnectionClosedWithMessage);
        }
        return payload;
    }
}

// ---- The receive thread

void TSsh2Connection::ProcessPacket(std::span<const uint8_t> payload) {
    const TDispatchScope scope(this);
    try {
        DispatchPacket(payload);
    } catch (const EScError&) {
        throw;
    } catch (const Exception& error) {
        throw EScError(error.Message(), seInternalError);
    } catch (const std::exception& error) {
        throw EScError(error.what(), seInternalError);
    }
    if (!IsClosed()) {
        Count(false, payload.size());
    }
}

void TSsh2Connection::DispatchPacket(std::span<const uint8_t> payload) {
    if (payload.empty()) {
        throw EScError(seUnexpectedPacket);
    }
    const uint8_t type = payload[0];
    if (type == MsgDisconnect) {
        // The server ends the connection: no error, nothing sent back.
        MarkClosed();
        CloseSocketQuietly();
        return;
    }
    if (type == MsgIgnore || type == MsgDebug || type == MsgUnimplemented) {
        return;
    }
    if (type >= MsgKexInit && type <= 49) {
        DispatchKexMessage(payload);
        return;
    }
    switch (type) {
        case MsgGlobalRequest:
            HandleGlobalRequest(payload);
            return;
        case MsgRequestSuccess:
        case MsgRequestFailure:
            HandleGlobalReply(type == MsgRequestSuccess);
            return;
        case MsgChannelOpen:
            HandleChannelOpen(payload);
            return;
        default:
            // EXT_INFO after connect, service and authentication messages late, channel
            // messages for no channel: dropped.
            return;
    }
}

void TSsh2Connection::DispatchKexMessage(std::span<const uint8_t> payload) {
    std::scoped_lock lock(FKexLock);
    if (!FExchanger) {
        if (payload[0] != MsgKexInit) {
            return;
        }
        FBytesOut = FBytesIn = FPacketsOut = FPacketsIn = 0;
        FExchanger = std::make_unique<TKeyExchanger>(*this);
    }
    FExchanger->ProcessMessage(payload);
    if (FExchanger->GetStatus() == sFINISHED) {
        FExchanger.reset();
        ++FReExchanges;
        AdjustAllWindows();
    }
}

void TSsh2Connection::HandleGlobalRequest(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    reader.ReadStringRef();
    const bool wantReply = reader.ReadBool();
    // The client serves no global request ("tcpip-forward" and "cancel-tcpip-forward" are a
    // server's to serve).
    if (wantReply) {
        const uint8_t reply = MsgRequestFailure;
        SendPayload(std::span<const uint8_t>(&reply, 1));
    }
}

void TSsh2Connection::HandleGlobalReply(bool success) {
    std::shared_ptr<TGlobalReply> reply;
    {
        std::scoped_lock lock(FSendLock);
        if (FPendingReplies.empty()) {
            return;
        }
        reply = FPendingReplies.front();
        FPendingReplies.pop_front();
    }
    FUnansweredKeepAlives.store(0);
    std::scoped_lock lock(reply->Lock);
    reply->Done = true;
    reply->Success = success;
    reply->Answered.notify_all();
}

void TSsh2Connection::HandleChannelOpen(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    const std::string channelType = reader.ReadAString();
    const uint32_t senderChannel = reader.ReadUInt32();
    const bool known = channelType == "session" || channelType == "direct-tcpip" ||
                       channelType == "forwarded-tcpip" || channelType == "x11";
    TSSHDataStream out;
    out.WriteByte(MsgChannelOpenFailure);
    out.WriteInt32(senderChannel);
    out.WriteInt32(known ? OpenAdministrativelyProhibited : OpenUnknownChannelType);
    out.WriteAString("");
    out.WriteAString("");
    SendPayload(out.Data());
}

std::optional<bool> TSsh2Connection::RequestGlobal(std::string_view name, uint32_t timeoutMs) {
    TSSHDataStream out;
    out.WriteByte(MsgGlobalRequest);
    out.WriteAString(name);
    out.WriteBool(true);
    auto reply = std::make_shared<TGlobalReply>();
    Send(out.Data(), reply);
    std::unique_lock lock(reply->Lock);
    if (!reply->Answered.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reply->Done; })) {
        return std::nullopt;
    }
    if (IsClosed() && !reply->Success) {
        return std::nullopt;
    }
    return reply->Success;
}

void TSsh2Connection::HandleReceiveError(const Exception& error) {
    SendDisconnectQuietly(DisconnectReason(error), error.Message());
    bool connected = false;
    {
        std::scoped_lock lock(FStateLock);
        connected = FConnected;
        if (!connected) {
            const auto* scError = dynamic_cast<const EScError*>(&error);
            FSyncFailure = scError != nullptr ? scError->Clone() : EScError(error.Message(), seInternalError);
        }
    }
    MarkClosed();
    if (!connected) {
        return;
    }
    const auto* scError = dynamic_cast<const EScError*>(&error);
    ReportError(scError != nullptr ? scError->Clone() : EScError(error.Message(), seInternalError));
}

void TSsh2Connection::ReportError(const EScError& error) {
    {
        std::scoped_lock lock(FStateLock);
        if (FErrorReported) {
            return;
        }
        FErrorReported = true;
    }
    if (FParameters.OnConnectionError) {
        auto copy = std::make_shared<EScError>(error.Clone());
        PostEvent([handler = FParameters.OnConnectionError, copy] { handler(*copy); });
    }
}

void TSsh2Connection::HandleSocketClosed() {
    MarkClosed();
    bool fire = false;
    {
        std::scoped_lock lock(FStateLock);
        fire = FConnected && !FDisconnectReported;
        FDisconnectReported = FDisconnectReported || FConnected;
    }
    if (fire && FParameters.OnDisconnected) {
        PostEvent(FParameters.OnDisconnected);
    }
}

// ---- The end

bool TSsh2Connection::MarkClosed() {
    bool first = false;
    {
        std::scoped_lock lock(FSendLock);
        first = !FSendClosed;
        FSendClosed = true;
        FQueued.clear();
        FGateOpened.notify_all();
        for (const std::shared_ptr<TGlobalReply>& reply : FPendingReplies) {
            std::scoped_lock replyLock(reply->Lock);
            reply->Done = true;
            reply->Answered.notify_all();
        }
        FPendingReplies.clear();
    }
    {
        std::scoped_lock lock(FLock);
        FClosed = true;
    }
    if (FKeepAlive) {
        FKeepAlive->SetEnabled(false);
    }
    return first;
}

void TSsh2Connection::Disconnect(const std::string& message) {
    if (IsClosed()) {
        return;
    }
    // Written before the connection is marked closed: afterwards no send goes out.
    SendDisconnectQuietly(DisconnectByApplication, message);
    Close();
}

void TSsh2Connection::Close() {
    MarkClosed();
    CloseAllChannels();
    CloseSocketQuietly();
}

void TSsh2Connection::CloseSocketQuietly() noexcept {
    if (!FSocket) {
        return;
    }
    try {
        FSocket->Close();
    } catch (...) {
        // Closing: nothing is left to report to.
    }
}

void TSsh2Connection::PostEvent(std::function<void()> event) {
    auto owned = std::make_unique<std::function<void()>>(std::move(event));
    try {
        StartAsyncEventProcessor();
        PostAsyncEvent(&RunPostedEvent, owned.get());
        owned.release();
    } catch (...) {
        // Without the processor the event is lost, never run on the receive thread.
    }
}

// ---- Keep-alive

void TSsh2Connection::KeepAliveTick(void* data, void*) {
    static_cast<TSsh2Connection*>(data)->KeepAlive();
}

void TSsh2Connection::KeepAlive() {
    try {
        if (IsClosed()) {
            return;
        }
        if (FUnansweredKeepAlives.fetch_add(1) + 1 > FParameters.ServerAliveCountMax) {
            FUnansweredKeepAlives.store(0);
            Disconnect(std::string(ErrorMessage(seTimeoutSession)));
            ReportError(EScError(seTimeoutSession));
            return;
        }
        TSSHDataStream out;
        out.WriteByte(MsgGlobalRequest);
        out.WriteAString(KeepAliveRequest);
        out.WriteBool(true);
        Send(out.Data(), std::make_shared<TGlobalReply>());
    } catch (...) {
        // A tick on a closed connection stops quietly.
    }
}

}  // namespace halvik
