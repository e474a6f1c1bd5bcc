#include "security/ssh/ScSSH2Connection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "base/Exceptions.h"
#include "crypto/ScAlgorithmSupport.h"
#include "net/ScThreads.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSHData.h"

namespace halvik {
namespace {

// SSH_MSG_CHANNEL_OPEN_FAILURE reasons (RFC 4254 section 5.1).
constexpr uint32_t OpenAdministrativelyProhibited = 1;
constexpr uint32_t OpenConnectFailed = 2;
constexpr uint32_t OpenUnknownChannelType = 3;

// The connection whose packet the current thread dispatches: the receive thread, which never
// waits at the send gate.
thread_local const TSsh2Connection* tDispatching = nullptr;

class TDispatchScope {
public:
    explicit TDispatchScope(const TSsh2Connection* connection) : FPrevious(tDispatching) {
        tDispatching = connection;
    }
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
    return type == MsgDisconnect || (type >= MsgKexInit && type <= MsgKexLast);
}

uint32_t DisconnectReason(const Exception& error) {
    const auto* scError = dynamic_cast<const EScError*>(&error);
    return scError != nullptr && scError->ErrorCode() == seHashVerificationNotCorrespond
               ? DisconnectMacError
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
    // The keep-alive thread stops first (its processor's destructor waits for a tick in
    // flight, which reaches FKeepAlive nowhere). The connection ends as any end does; then the
    // release waits for every busy sender, and only then does the socket go: a sender whose
    // write failed meanwhile ends the connection on it. The receive pump is cut off before
    // the pointer is cleared.
    FKeepAlive.reset();
    Close();
    ReleaseResources();
    if (FSocket) {
        FSocket->StopPump();
    }
    FSocket.reset();
}

void TSsh2Connection::Connect(TCRVio& vio) {
    OpenTransport(vio);
    try {
        RequestUserAuthService();
        Authenticate();
    } catch (...) {
        Close();
        FSocket.reset();
        throw;
    }
    StartReceiving();
}

void TSsh2Connection::OpenTransport(TCRVio& vio) {
    if (!FParameters.UseMac) {
        throw EScError::CreateFmt(ErrorMessage(seNotAvailable), {"SSH without message authentication"}, seNotAvailable);
    }
    FSocket = std::make_unique<TPlainSocket>(vio, &FHandler);
    {
        std::scoped_lock lock(FLock);
        FClosed = false;
    }
    {
        std::scoped_lock lock(FSendLock);
        FSendClosed = false;
    }
    FEnded.store(false);
    try {
        ExchangeIdentification();
        TKeyExchanger exchanger(*this);
        exchanger.Run();
    } catch (...) {
        Close();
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
    // Ticks start once the pump runs; after the end of the connection they do nothing.
    FLastLife.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (FParameters.ServerAliveInterval > 0) {
        FKeepAlive = std::make_unique<TScIntervalProcessor>();
        FKeepAlive->SetEnabled(false);
        FKeepAlive->SetInterval(
            std::min(KeepAliveTickMs, static_cast<uint32_t>(FParameters.ServerAliveInterval) * 1000));
        FKeepAlive->SetOnInterval(TScIntervalHandler{&TSsh2Connection::KeepAliveTick, this});
    }
    FSocket->BeginReceive();
    if (FKeepAlive && !IsClosed()) {
        FKeepAlive->SetEnabled(true);
    }
    if (FParameters.OnConnected) {
        PostEvent(FParameters.OnConnected);
    }
}

void TSsh2Connection::ExchangeIdentification() {
    SendClientVersion(FParameters.ClientVersion, FParameters.LineEndLF);
    FParameters.ServerVersion = ParseServerVersion(ReadServerVersion());
}

bool TSsh2Connection::IsConnected() {
    {
        std::scoped_lock lock(FStateLock);
        if (!FConnected) {
            return false;
        }
    }
    return !IsClosed();
}

// ---- Sending

void TSsh2Connection::SendPayload(std::span<const uint8_t> payload) {
    Send(payload, nullptr);
}

bool TSsh2Connection::Send(std::span<const uint8_t> payload, const std::shared_ptr<TGlobalReply>& reply,
                           TSendWait wait) {
    const bool passes = PassesGate(payload);
    const auto until = wait == TSendWait::swBriefly ? std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(DisconnectLockWaitMs)
                                                    : std::chrono::steady_clock::time_point{};
    std::exception_ptr failure;
    {
        std::unique_lock lock(FSendLock, std::defer_lock);
        if (wait == TSendWait::swWait) {
            lock.lock();
        } else {
            // Looked at again every millisecond, for a moment at most: only the sends that
            // end a connection wait so, and not behind a send that has stopped moving.
            while (!lock.try_lock()) {
                if (wait == TSendWait::swNever || std::chrono::steady_clock::now() >= until ||
                    (FSocket && FSocket->WriteIdleFor() >= std::chrono::milliseconds(DisconnectStuckMs))) {
                    return false;  // a send in progress holds the lock (stuck behind the peer, maybe)
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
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
                // Written in order right after the NEWKEYS: its answer's place is taken now.
                FQueued.emplace_back(payload.begin(), payload.end());
                if (reply) {
                    FPendingReplies.push_back(reply);
                }
                return true;
            }
            if (wait == TSendWait::swWait) {
                FGateOpened.wait(lock);
            } else if (wait == TSendWait::swNever ||
                       FGateOpened.wait_until(lock, until) == std::cv_status::timeout) {
                return false;
            }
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
            failure = std::current_exception();
        }
        if (!failure) {
            if (payload[0] == MsgKexInit && FKeysInPlace) {
                FGateClosed = true;
            } else if (payload[0] == MsgNewKeys) {
                FAwaitingOutgoingKeys = true;
            }
        }
    }
    if (failure) {
        EndAfterWriteFailure(failure);
    }
    Count(true, payload.size());
    return true;
}

void TSsh2Connection::EndAfterWriteFailure(std::exception_ptr failure) {
    // The packet may be partly out, its sequence number is spent: nothing can follow it, not
    // even a DISCONNECT. The write bound's failure is what ended the connection; a transport
    // failure is the end's consequence or comes to the receive thread too.
    ReachSshTestPoint(TSshTestPoint::tpWriteFailed);
    TEnding ending;
    try {
        std::rethrow_exception(failure);
    } catch (const EScError& error) {
        ending.Error = error.Clone();
    } catch (const SocketException& error) {
        if (error.ErrorCode() == EAGAIN || error.ErrorCode() == EWOULDBLOCK) {
            ending.Error = EScError(sePeerStoppedReading);  // a transport's own send time-out
        }
    } catch (...) {
    }
    End(ending);
    if (ending.Error) {
        throw ending.Error->Clone();
    }
    std::rethrow_exception(failure);
}

void TSsh2Connection::WritePacket(std::span<const uint8_t> payload) {
    IScRandom& random = FParameters.Random != nullptr ? *FParameters.Random : DefaultKeyRandom();
    FPacket.Build(payload, FSequenceOut, random);
    ++FSequenceOut;
    try {
        FPacket.WriteTo(*FSocket, &FLastLife);
    } catch (...) {
        // Part of the packet may be out: no later packet (a DISCONNECT included) may follow.
        FSendClosed = true;
        throw;
    }
}

void TSsh2Connection::SendMessage(std::span<const uint8_t> payload) {
    SendPayload(payload);
    const int32_t rate = FParameters.MsgIgnoreRate;
    if (rate <= 0 || !FKeysInPlace.load()) {
        return;
    }
    // Padding for traffic analysis: an IGNORE of the same size follows at the given rate.
    IScRandom& random = FParameters.Random != nullptr ? *FParameters.Random : DefaultKeyRandom();
    uint8_t draw = 0;
    random.Random(std::span<uint8_t>(&draw, 1));
    if (rate >= draw % 101) {
        SendIgnoreData(payload);
    }
}

void TSsh2Connection::SendIgnoreData(std::span<const uint8_t> data) {
    TSSHDataStream out;
    out.WriteByte(MsgIgnore);
    out.WriteAsString(data);
    SendPayload(out.Data());
}

void TSsh2Connection::SendIgnore(std::string_view text) {
    TSSHDataStream out;
    out.WriteByte(MsgIgnore);
    out.WriteAString(text);
    SendPayload(out.Data());
}

void TSsh2Connection::SendDisconnectQuietly(uint32_t reason, std::string_view message,
                                            TSendWait wait) noexcept {
    try {
        TSSHDataStream out;
        out.WriteByte(MsgDisconnect);
        out.WriteInt32(reason);
        out.WriteAString(message);
        out.WriteAString("");
        Send(out.Data(), nullptr, wait);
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
            if (!FEnded.load()) {
                throw;
            }
        }
    }
}

void TSsh2Connection::StartKeyExchange() {
    if (!IsConnected()) {
        return;
    }
    std::scoped_lock lock(FKexLock);
    if (!FExchanger && FKeysInPlace && !FEnded.load()) {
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

// ---- Authentication

namespace {

constexpr std::string_view UserAuthService = "ssh-userauth";
constexpr std::string_view ConnectionService = "ssh-connection";

bool ContainsName(std::string_view list, std::string_view name) {
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        if (list.substr(start, end - start) == name) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

void TSsh2Connection::ReadExtInfo(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    const uint32_t count = reader.ReadUInt32();
    // Each entry is two strings of at least their length fields: a count the bytes left cannot
    // hold is refused before anything is read.
    if (count > reader.GetRest() / 8) {
        throw EScError(seInvalidMessage);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = reader.ReadAString();
        std::string value = reader.ReadAString();
        if (name == "server-sig-algs") {
            FServerSigAlgs = std::move(value);
        }
    }
}

void TSsh2Connection::RequestUserAuthService() {
    TSSHDataStream out;
    out.WriteByte(MsgServiceRequest);
    out.WriteAString(UserAuthService);
    SendPayload(out.Data());
    std::vector<uint8_t> payload = ReceiveMessage();
    if (payload[0] == MsgExtInfo) {
        ReadExtInfo(payload);
        payload = ReceiveMessage();
    }
    if (payload[0] != MsgServiceAccept) {
        throw EScError(seUnexpectedPacketType);
    }
    TSSHDataReader reader(payload);
    reader.ReadByte();
    if (reader.ReadAString() != UserAuthService) {
        throw EScError(seInvalidMessage);
    }
}

void TSsh2Connection::Authenticate() {
    FAuthFailures.clear();
    FPublicKeyAlgorithm.clear();
    FAuthStep = TAuthStep::asNone;
    bool success = false;
    while (FAuthStep != TAuthStep::asFinished) {
        SendAuthRequest();
        success = ProcessAuthReply();
    }
    if (!success) {
        throw EScError(std::string(ErrorMessage(seAuthenticationFailed)) + "\r\n" + FAuthFailures,
                       seAuthenticationFailed);
    }
}

void TSsh2Connection::WritePasswordRequest(TSSHDataStream& out) const {
    out.WriteAString("password");
    out.WriteBool(false);
    out.WriteAString(FParameters.Password);
}

void TSsh2Connection::WriteKeyboardInteractiveRequest(TSSHDataStream& out) const {
    out.WriteAString("keyboard-interactive");
    out.WriteAString("");  // language tag
    out.WriteAString("");  // submethods
}

void TSsh2Connection::SendAuthRequest() {
    TSSHDataStream out;
    out.WriteByte(MsgUserAuthRequest);
    out.WriteAString(FParameters.User);
    out.WriteAString(ConnectionService);
    switch (FAuthStep) {
        case TAuthStep::asNone:
            out.WriteAString("none");
            FAuthStep = TAuthStep::asMethod;
            break;
        case TAuthStep::asMethod:
            if (FParameters.Authentication == atPassword) {
                WritePasswordRequest(out);
                FAuthStep = TAuthStep::asFinished;
            } else if (FParameters.Authentication == atKeyboardInteractive) {
                WriteKeyboardInteractiveRequest(out);
                FAuthStep = TAuthStep::asFinished;
            } else {
                const TScKey* key = FParameters.ClientKey.get();
                if (key == nullptr || !key->GetIsPrivate()) {
                    throw EScError(sePrivateKeyNotFound);
                }
                if (FPublicKeyAlgorithm.empty()) {
                    if (key->GetAlgorithm() == aaRSA && ContainsName(FServerSigAlgs, "rsa-sha2-256")) {
                        FPublicKeyAlgorithm = "rsa-sha2-256";
                    } else if (key->GetAlgorithm() == aaRSA && ContainsName(FServerSigAlgs, "rsa-sha2-512")) {
                        FPublicKeyAlgorithm = "rsa-sha2-512";
                    } else {
                        FPublicKeyAlgorithm = CipherFactory::GetSSHHostKeyName(
                            key->GetAlgorithm(),
                            key->GetAlgorithm() == aaEC ? key->GetECData().Curve : TScECName{});
                    }
                }
                out.WriteAString("publickey");
                out.WriteBool(false);
                out.WriteAString(FPublicKeyAlgorithm);
                out.WriteAsString(key->ExportSSHPublicBlob());
            }
            break;
        case TAuthStep::asSignKey: {
            const TScKey& key = *FParameters.ClientKey;
            const std::vector<uint8_t> blob = key.ExportSSHPublicBlob();
            TSSHDataStream request;
            request.WriteByte(MsgUserAuthRequest);
            request.WriteAString(FParameters.User);
            request.WriteAString(ConnectionService);
            request.WriteAString("publickey");
            request.WriteBool(true);
            request.WriteAString(FPublicKeyAlgorithm);
            request.WriteAsString(blob);
            TSSHDataStream signedData;
            signedData.WriteAsString(FKexSession.SessionId);
            signedData.WriteBytes(request.Data());
            TSSHDataStream signature;
            signature.WriteAString(FPublicKeyAlgorithm);
            signature.WriteAsString(SignAuthRequest(signedData.Data()));
            request.WriteAsString(signature.Data());
            SendPayload(request.Data());
            FAuthStep = TAuthStep::asFallback;
            return;
        }
        case TAuthStep::asFallback:
            if (FParameters.Authentication == atKeyboardInteractive) {
                WriteKeyboardInteractiveRequest(out);
            } else {
                WritePasswordRequest(out);
            }
            FAuthStep = TAuthStep::asFinished;
            break;
        case TAuthStep::asFinished:
            throw EScError(seInternalError);
    }
    SendPayload(out.Data());
}

std::vector<uint8_t> TSsh2Connection::SignAuthRequest(std::span<const uint8_t> data) const {
    const TScKey& key = *FParameters.ClientKey;
    switch (key.GetAlgorithm()) {
        case aaRSA:
            return key.Sign(data, CipherFactory::SSHHostKeyNameToHashAlgorithm(FPublicKeyAlgorithm), pmPKCS1);
        case aaDSA:
            return key.Sign(data, haSHA1, pmPKCS1, nullptr, sfSSH);
        case aaEC: {
            const TScHashAlgorithm hash = CipherFactory::GetSSHSignatureHash(aaEC, key.GetECData().Curve);
            return key.Sign(data, hash, pmPKCS1, nullptr, sfSSH);
        }
    }
    throw EScError(seInternalError);
}

bool TSsh2Connection::ProcessAuthReply() {
    for (;;) {
        const std::vector<uint8_t> payload = ReceivePacket();
        if (payload.empty()) {
            throw EScError(seUnexpectedPacket);
        }
        TSSHDataReader reader(payload);
        const uint8_t type = reader.ReadByte();
        switch (type) {
            case MsgIgnore:
            case MsgDebug:
                continue;
            case MsgDisconnect:
                FAuthStep = TAuthStep::asFinished;
                return false;
            case MsgExtInfo:
                // A second EXT_INFO may come right before USERAUTH_SUCCESS (RFC 8308 2.4).
                ReadExtInfo(payload);
                continue;
            case MsgUserAuthBanner: {
                const std::string message = reader.ReadAString();
                if (FParameters.OnBanner) {
                    FParameters.OnBanner(message);
                }
                continue;
            }
            case MsgUserAuthSuccess:
                FAuthStep = TAuthStep::asFinished;
                return true;
            case MsgUserAuthFailure:
                FAuthFailures = reader.ReadAString();
                if (FParameters.Authentication == atPublicKey) {
                    if (FAuthStep == TAuthStep::asMethod && !FPublicKeyAlgorithm.empty()) {
                        // A refused RSA key is offered again under the next signature name.
                        if (FPublicKeyAlgorithm == "ssh-rsa") {
                            FPublicKeyAlgorithm = "rsa-sha2-256";
                        } else if (FPublicKeyAlgorithm == "rsa-sha2-256") {
                            FPublicKeyAlgorithm = "rsa-sha2-512";
                        } else {
                            FAuthStep = TAuthStep::asFinished;
                        }
                    } else if (FAuthStep == TAuthStep::asFallback) {
                        FParameters.Authentication = EqualsIgnoringCase(FAuthFailures, "keyboard-interactive")
                                                         ? atKeyboardInteractive
                                                         : atPassword;
                    }
                }
                return false;
            case MsgUserAuthPkOkOrInfoRequest:
                if (FParameters.Authentication == atPublicKey && FAuthStep == TAuthStep::asMethod) {
                    FAuthStep = TAuthStep::asSignKey;
                    return true;
                }
                if (FParameters.Authentication == atKeyboardInteractive) {
                    AnswerInfoRequest(payload);
                    FAuthStep = TAuthStep::asFinished;
                    continue;
                }
                throw EScError(seUnexpectedPacketType);
            default:
                throw EScError(seUnexpectedPacketType);
        }
    }
}

void TSsh2Connection::AnswerInfoRequest(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    const std::string name = reader.ReadAString();
    const std::string instruction = reader.ReadAString();
    reader.ReadStringRef();  // language tag
    const uint32_t count = reader.ReadUInt32();
    // Each prompt is a string and an echo flag: at least 5 bytes.
    if (count > reader.GetRest() / 5) {
        throw EScError(seInvalidMessage);
    }
    std::vector<std::string> prompts;
    prompts.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        prompts.push_back(reader.ReadAString());
        reader.ReadBool();
    }
    // One response per prompt (RFC 4256 section 3.4), each empty until answered.
    std::vector<TSecretString> responses(count);
    if (FParameters.OnAuthenticationPrompt) {
        FParameters.OnAuthenticationPrompt(name, instruction, prompts, responses);
        responses.resize(count);
    } else if (count == 1) {
        responses[0] = FParameters.Password;
    }
    TSSHDataStream out;
    out.WriteByte(MsgUserAuthInfoResponse);
    out.WriteInt32(count);
    for (const TSecretString& response : responses) {
        out.WriteAString(response);
    }
    SendPayload(out.Data());
}

// ---- The receive thread

void TSsh2Connection::ProcessPacket(std::span<const uint8_t> payload) {
    FLastLife.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
        Close();
        return;
    }
    if (type == MsgIgnore || type == MsgDebug || type == MsgUnimplemented) {
        return;
    }
    if (type >= MsgKexInit && type <= MsgKexLast) {
        DispatchKexMessage(payload);
        // After the exchange lock is gone: the channels' lock comes before it.
        if (!IsKeyExchangeInProgress()) {
            AdjustAllWindows();
        }
        return;
    }
    switch (type) {
        case MsgGlobalRequest:
            HandleGlobalRequest(payload);
            return;
        case MsgRequestSuccess:
        case MsgRequestFailure:
            HandleGlobalReply(payload);
            return;
        case MsgChannelOpen:
            HandleChannelOpen(payload);
            return;
        default:
            if (type > MsgChannelOpen && type <= MsgChannelFailure) {
                DispatchChannelMessage(payload);
                return;
            }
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
    if (FExchanger->GetStatus() != sFINISHED) {
        return;
    }
    FExchanger.reset();
    ++FReExchanges;
}

void TSsh2Connection::HandleGlobalRequest(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    const std::string name = reader.ReadAString();
    const bool wantReply = reader.ReadBool();
    // A peer's "tcpip-forward" and "cancel-tcpip-forward" are served only through the
    // application's handlers; any other request is refused.
    uint8_t reply = MsgRequestFailure;
    try {
        if (name == "tcpip-forward") {
            const std::string address = reader.ReadAString();
            const auto port = static_cast<int32_t>(reader.ReadUInt32());
            bool allow = false;
            if (FParameters.OnCheckRemoteForwarding) {
                allow = FParameters.ClientInfo == nullptr ||
                        FParameters.ClientInfo->ChannelPermissions().Contains(cpAllowRemoteForwarding);
                FParameters.OnCheckRemoteForwarding(FParameters.ClientInfo, address, port, allow);
            }
            if (allow && FParameters.OnTcpipForward) {
                FParameters.OnTcpipForward(address, port);
                reply = MsgRequestSuccess;
            }
        } else if (name == "cancel-tcpip-forward") {
            const std::string address = reader.ReadAString();
            const auto port = static_cast<int32_t>(reader.ReadUInt32());
            if (FParameters.OnCheckCancelForwarding && FParameters.OnCancelTcpipForward) {
                FParameters.OnCheckCancelForwarding(FParameters.ClientInfo, address, port);
                FParameters.OnCancelTcpipForward(address, port);
                reply = MsgRequestSuccess;
            }
        }
    } catch (const std::exception&) {
        // A handler's failure refuses the request; the connection goes on.
        reply = MsgRequestFailure;
    }
    if (wantReply) {
        SendMessage(std::span<const uint8_t>(&reply, 1));
    }
}

void TSsh2Connection::HandleGlobalReply(std::span<const uint8_t> payload) {
    std::shared_ptr<TGlobalReply> reply;
    {
        std::scoped_lock lock(FSendLock);
        if (FPendingReplies.empty()) {
            return;
        }
        reply = FPendingReplies.front();
        FPendingReplies.pop_front();
    }
    std::function<void(std::span<const uint8_t>)> late;
    {
        std::scoped_lock lock(reply->Lock);
        reply->Done = true;
        reply->Success = payload[0] == MsgRequestSuccess;
        reply->Data.assign(payload.begin() + 1, payload.end());
        reply->Answered.notify_all();
        if (reply->Abandoned && reply->Success) {
            late = std::move(reply->OnLateSuccess);
        }
    }
    if (late) {
        late(payload.subspan(1));
    }
}

void TSsh2Connection::HandleChannelOpen(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    const std::string channelType = reader.ReadAString();
    const uint32_t senderChannel = reader.ReadUInt32();
    const uint32_t window = reader.ReadUInt32();
    const uint32_t maxPacket = reader.ReadUInt32();
    if (channelType == "forwarded-tcpip") {
        HandleForwardedOpen(reader, senderChannel, window, maxPacket);
        return;
    }
    if (channelType == "session" && AcceptSessionChannel() && FParameters.OnOpenSessionChannel) {
        TChannelRequest request;
        request.ChannelType = ctSession;
        request.RemoteChannel = senderChannel;
        request.WindowSize = window;
        request.MaxPacketSize = maxPacket;
        OfferChannelOpen(request, FParameters.OnOpenSessionChannel);
        return;
    }
    // The client serves no session (unless it accepts them), direct-tcpip or x11 channel.
    const bool known = channelType == "session" || channelType == "direct-tcpip" || channelType == "x11";
    RefuseChannelOpen(senderChannel, known ? OpenAdministrativelyProhibited : OpenUnknownChannelType);
}

void TSsh2Connection::OfferChannelOpen(const TChannelRequest& request,
                                       const std::function<void(const TChannelRequest&)>& handler) {
    {
        std::scoped_lock lock(FOfferLock);
        FOfferedOpen = request.RemoteChannel;
    }
    uint32_t reason = OpenAdministrativelyProhibited;
    try {
        handler(request);
    } catch (const SocketException&) {
        reason = OpenConnectFailed;
    } catch (const std::exception&) {
    }
    bool unanswered = false;
    {
        std::scoped_lock lock(FOfferLock);
        unanswered = FOfferedOpen.has_value();
        FOfferedOpen.reset();
    }
    // Accepted before a failure: the channel's own CLOSE ends it (sent when it is freed), not a
    // refusal of an open that was answered already.
    if (unanswered) {
        RefuseChannelOpen(request.RemoteChannel, reason);
    }
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::ConfirmChannelOpen(const TChannelRequest& request) {
    const auto offered = [this, &request] {
        std::scoped_lock lock(FOfferLock);
        return FOfferedOpen == request.RemoteChannel;
    };
    // One answer per open request, while its handler runs: a second confirmation, or one after
    // the refusal, would answer a channel the peer has no more.
    const auto notOffered = [] {
        return EScError("Opening channel failed: the peer's open request is not waiting for an answer",
                        seOpenChannelError);
    };
    if (!offered()) {
        throw notOffered();
    }
    auto channel = std::make_unique<TSsh2Channel>(*this, request.ChannelType);
    if (channel->LocalNumber() == 0) {
        throw EScError(seConnectionClosed);
    }
    if (request.MaxPacketSize == 0) {
        throw EScError("Opening channel failed: the peer's maximum packet size is 0", seOpenChannelError);
    }
    channel->AcceptOpen(request.RemoteChannel, request.WindowSize, request.MaxPacketSize);
    {
        std::scoped_lock lock(FOfferLock);
        if (FOfferedOpen != request.RemoteChannel) {
            throw notOffered();
        }
        FOfferedOpen.reset();
    }
    channel->ConfirmOpen();
    return channel;
}

void TSsh2Connection::RefuseChannelOpen(uint32_t senderChannel, uint32_t reason) {
    TSSHDataStream out;
    out.WriteByte(MsgChannelOpenFailure);
    out.WriteInt32(senderChannel);
    out.WriteInt32(reason);
    out.WriteAString("");
    out.WriteAString("");
    SendMessage(out.Data());
}

void TSsh2Connection::HandleForwardedOpen(TSSHDataReader& reader, uint32_t senderChannel, uint32_t window,
                                          uint32_t maxPacket) {
    reader.ReadAString();  // the address the server accepted on
    const auto port = static_cast<int32_t>(reader.ReadUInt32());
    reader.ReadAString();  // the originator
    reader.ReadUInt32();
    TChannelRequest request;
    request.ChannelType = ctForwardedRemoteToLocal;
    request.RemoteChannel = senderChannel;
    request.WindowSize = window;
    request.MaxPacketSize = maxPacket;
    if (!FParameters.OnRemotePortForwarding || maxPacket == 0 ||
        !FindRemoteForwarding(port, request.DestHost, request.DestPort)) {
        RefuseChannelOpen(senderChannel, OpenAdministrativelyProhibited);
        return;
    }
    OfferChannelOpen(request, [this](const TChannelRequest& offered) {
        FParameters.OnRemotePortForwarding(*this, offered);
    });
}

void TSsh2Connection::DispatchChannelMessage(std::span<const uint8_t> payload) {
    TSSHDataReader reader(payload);
    reader.ReadByte();
    const auto number = static_cast<int32_t>(reader.ReadUInt32());
    // Under the connection's lock: the channel cannot be unregistered meanwhile. A message for
    // a channel that is not registered (closed here already) is dropped.
    std::scoped_lock lock(FLock);
    if (TSshChannel* channel = FindChannel(number)) {
        static_cast<TSsh2Channel*>(channel)->ProcessMessage(payload);
    }
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenSessionChannel(uint32_t timeoutMs) {
    auto channel = std::make_unique<TSsh2Channel>(*this, ctSession);
    const std::vector<uint8_t> message =
        TSsh2Channel::SessionOpen(channel->LocalNumber(), FParameters.WindowSize, FParameters.MaxPacketSize);
    return OpenChannel(std::move(channel), message, timeoutMs);
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenDirectTcpipChannel(std::string_view host, uint32_t port,
                                                                      std::string_view originatorHost,
                                                                      uint32_t originatorPort,
                                                                      uint32_t timeoutMs) {
    if (host.empty()) {
        throw EScError(seWrongHostname);
    }
    auto channel = std::make_unique<TSsh2Channel>(*this, ctForwardedLocalToRemote);
    const std::vector<uint8_t> message =
        TSsh2Channel::DirectTcpipOpen(channel->LocalNumber(), FParameters.WindowSize,
                                      FParameters.MaxPacketSize, host, port, originatorHost, originatorPort);
    return OpenChannel(std::move(channel), message, timeoutMs);
}

std::unique_ptr<TSsh2Channel> TSsh2Connection::OpenChannel(std::unique_ptr<TSsh2Channel> channel,
                                                           std::span<const uint8_t> openMessage,
                                                           uint32_t timeoutMs) {
    if (channel->LocalNumber() == 0) {
        throw EScError(seConnectionClosed);
    }
    SendMessage(openMessage);
    if (!channel->WaitOpenResult(timeoutMs)) {
        throw EScError(seTimeoutSession);
    }
    if (!channel->OpenSucceeded()) {
        throw EScError(std::string(ErrorMessage(seOpenChannelError)) + ": " + channel->OpenFailureMessage(),
                       seOpenChannelError);
    }
    channel->TimeoutMs = static_cast<int32_t>(timeoutMs);
    return channel;
}

std::shared_ptr<TSsh2Connection::TGlobalReply> TSsh2Connection::RequestGlobalWithFields(
    std::string_view name, std::span<const uint8_t> fields, uint32_t timeoutMs,
    std::function<void(std::span<const uint8_t>)> onLateSuccess) {
    TSSHDataStream out;
    out.WriteByte(MsgGlobalRequest);
    out.WriteAString(name);
    out.WriteBool(true);
    out.WriteBytes(fields);
    // The reply joins the queue of answers in send order; one that comes too late still
    // takes its place there, so it never answers a later request.
    auto reply = std::make_shared<TGlobalReply>();
    reply->OnLateSuccess = std::move(onLateSuccess);
    Send(out.Data(), reply);
    std::unique_lock lock(reply->Lock);
    if (!reply->Answered.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reply->Done; })) {
        reply->Abandoned = true;
        return nullptr;
    }
    if (IsClosed() && !reply->Success) {
        return nullptr;
    }
    return reply;
}

std::optional<bool> TSsh2Connection::RequestGlobal(std::string_view name, uint32_t timeoutMs) {
    const std::shared_ptr<TGlobalReply> reply = RequestGlobalWithFields(name, {}, timeoutMs);
    if (!reply) {
        return std::nullopt;
    }
    return reply->Success;
}

// ---- Remote forwarding

int32_t TSsh2Connection::RequestRemoteForwarding(const std::string& host, int32_t port, const std::string& destHost,
                                                 int32_t destPort, uint32_t timeoutMs) {
    if (host.empty()) {
        throw EScError(seWrongHostname);
    }
    TSSHDataStream fields;
    fields.WriteAString(host);
    fields.WriteInt32(static_cast<uint32_t>(port));
    // A success after the time-out means the server listens for a forwarding the caller was
    // told failed: it is cancelled at once, so that the port does not stay taken.
    auto cancelLate = [this, host, port](std::span<const uint8_t> data) {
        try {
            int32_t bound = port;
            if (port == 0) {
                TSSHDataReader reader(data);
                bound = static_cast<int32_t>(reader.ReadUInt32());
            }
            SendCancelRemoteForwarding(host, bound);
        } catch (const std::exception&) {
            // A reply without its port, or a connection that has ended: nothing to cancel.
        }
    };
    const std::shared_ptr<TGlobalReply> reply =
        RequestGlobalWithFields("tcpip-forward", fields.Data(), timeoutMs, cancelLate);
    if (!reply || !reply->Success) {
        return -1;
    }
    int32_t bound = port;
    if (port == 0) {
        // The port the server chose comes with its success (RFC 4254 section 7.1).
        TSSHDataReader reader(reply->Data);
        bound = static_cast<int32_t>(reader.ReadUInt32());
    }
    std::scoped_lock lock(FForwardingLock);
    FRemoteForwardings.push_back({bound, destHost, destPort});
    return bound;
}

void TSsh2Connection::CancelRemoteForwarding(const std::string& host, int32_t port) {
    if (host.empty()) {
        throw EScError(seWrongHostname);
    }
    {
        std::scoped_lock lock(FForwardingLock);
        std::erase_if(FRemoteForwardings, [port](const TRemoteForwarding& f) { return f.Port == port; });
    }
    SendCancelRemoteForwarding(host, port);
}

void TSsh2Connection::SendCancelRemoteForwarding(const std::string& host, int32_t port) {
    TSSHDataStream out;
    out.WriteByte(MsgGlobalRequest);
    out.WriteAString("cancel-tcpip-forward");
    out.WriteBool(true);
    out.WriteAString(host);
    out.WriteInt32(static_cast<uint32_t>(port));
    // Its answer takes its place in the queue; nobody waits for it.
    Send(out.Data(), std::make_shared<TGlobalReply>());
}

bool TSsh2Connection::FindRemoteForwarding(int32_t port, std::string& destHost, int32_t& destPort) {
    destHost.clear();
    if (port <= 0) {
        return false;
    }
    std::scoped_lock lock(FForwardingLock);
    for (const TRemoteForwarding& forwarding : FRemoteForwardings) {
        if (forwarding.Port == port) {
            destHost = forwarding.DestHost;
            destPort = forwarding.DestPort;
            return true;
        }
    }
    return false;
}

void TSsh2Connection::HandleReceiveError(const Exception& error) {
    const auto* scError = dynamic_cast<const EScError*>(&error);
    TEnding ending;
    ending.Disconnect = true;
    ending.Reason = DisconnectReason(error);
    ending.Message = error.Message();
    ending.Error = scError != nullptr ? scError->Clone() : EScError(error.Message(), seInternalError);
    {
        std::scoped_lock lock(FStateLock);
        if (!FConnected) {
            FSyncFailure = ending.Error->Clone();  // for the connecting thread
        }
    }
    End(ending);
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
    TEnding ending;
    ending.CloseSocket = false;  // it is closing
    End(ending);
}

// ---- The end

void TSsh2Connection::End(const TEnding& ending) noexcept {
    const bool first = !FEnded.exchange(true);
    // 1. The DISCONNECT, without waiting behind a stuck send.
    if (first && ending.Disconnect) {
        SendDisconnectQuietly(ending.Reason, ending.Message, ending.Wait);
    }
    // 2. Every send and receive blocked on the socket returns.
    ShutdownSocket();
    // 3. Closed: later sends fail, waiting ones wake, and so do the channels' readers and
    // writers.
    MarkClosed();
    try {
        CloseAllChannels();
    } catch (...) {
        // Every channel was detached and removed whatever its close did.
    }
    // 4. The handlers.
    bool connected = false;
    bool disconnected = false;
    {
        std::scoped_lock lock(FStateLock);
        connected = FConnected;
        disconnected = FConnected && !FDisconnectReported;
        FDisconnectReported = FDisconnectReported || FConnected;
    }
    if (first && connected && ending.Error) {
        ReportError(*ending.Error);
    }
    if (disconnected && FParameters.OnDisconnected) {
        PostEvent(FParameters.OnDisconnected);
    }
    // 5. The transport.
    if (ending.CloseSocket) {
        CloseSocketQuietly();
    }
}

void TSsh2Connection::ShutdownSocket() noexcept {
    if (FSocket) {
        FSocket->Shutdown();
    }
}

void TSsh2Connection::MarkClosed() {
    FEnded.store(true);
    {
        std::scoped_lock lock(FSendLock);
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
    // The keep-alive thread is left running: its ticks find the connection closed and stop
    // quietly. Only the thread that made the processor and the destructor touch it, so that
    // the receive thread never reads the pointer the destructor clears.
}

void TSsh2Connection::Disconnect(const std::string& message) {
    if (IsClosed()) {
        return;
    }
    TEnding ending;
    ending.Disconnect = true;
    ending.Reason = DisconnectByApplication;
    ending.Message = message;
    End(ending);
}

void TSsh2Connection::Close() {
    End(TEnding());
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
        if (TookWaitingBytes()) {
            FLastLife.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        }
        const int64_t life = FLastLife.load(std::memory_order_relaxed);
        if (life != FKeepAliveLife) {
            FKeepAliveLife = life;
            FKeepAliveProbes = 0;
        }
        const auto silence = std::chrono::steady_clock::now().time_since_epoch() -
                             std::chrono::steady_clock::duration(life);
        const auto interval = std::chrono::seconds(FParameters.ServerAliveInterval);
        if (silence >= interval * (std::max(FParameters.ServerAliveCountMax, 0) + 1)) {
            // The DISCONNECT only when it can go at once: a peer that has stopped reading may
            // be what holds the send lock.
            TEnding ending;
            ending.Disconnect = true;
            ending.Reason = DisconnectByApplication;
            ending.Message = ErrorMessage(seTimeoutSession);
            ending.Wait = TSendWait::swNever;
            ending.Error = EScError(seTimeoutSession);
            End(ending);
            return;
        }
        if (silence < interval * (FKeepAliveProbes + 1)) {
            return;
        }
        // One probe per interval of silence. It never waits: behind a send that holds the lock
        // it is left out (the silence counts all the same).
        ++FKeepAliveProbes;
        TSSHDataStream out;
        out.WriteByte(MsgGlobalRequest);
        out.WriteAString(KeepAliveRequest);
        out.WriteBool(true);
        Send(out.Data(), std::make_shared<TGlobalReply>(), TSendWait::swNever);
    } catch (...) {
        // A tick on a closed connection stops quietly.
    }
}

bool TSsh2Connection::TookWaitingBytes() {
    const TSendProgress progress = FSocket ? FSocket->SendProgress() : TSendProgress();
    const int64_t taken = progress.Taken();
    if (taken < 0) {
        return false;  // the transport cannot tell: only room made for a waiting send counts
    }
    TTakenLook& look = FKeepAliveTaken;
    // Bytes written before the look before the previous one were still unacknowledged at the
    // previous look, and the server has taken more since: it took bytes that waited a whole look
    // (TCP acknowledges in order). Bytes a kernel acknowledges as they arrive never wait that
    // long. The most seen so far stands for what was taken: a send on another thread between
    // the progress's two reads makes a look seem lower, never higher.
    const bool took = look.Taken >= 0 && look.Taken < look.WrittenBefore && taken > look.Taken;
    look.Taken = std::max(look.Taken, taken);
    look.WrittenBefore = look.Written;
    look.Written = progress.Written;
    return took;
}

}  // namespace halvik
