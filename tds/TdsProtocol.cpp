#include "tds/TdsProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Assert.h"
#include "base/ByteOrder.h"
#include "net/CRVioHttp.h"
#include "net/CRVioTcp.h"
#include "security/ssh/ODBC_SSHIOHandler.h"
#include "security/tls/ODBC_SSLIOHandler.h"
#include "tds/TdsNet.h"

namespace halvik {

namespace {

const char* const SPacketSizeExceeds = "Packet size exceeds max packet length";
const char* const SGracefullyClosed = "Connection has been gracefully closed by server";
const char* const SSendStuck =
    "The connection was given up: the server took nothing of what was sent for %d ms after a cancel";
const char* const SAnswerSilent =
    "The connection was given up: the server sent nothing for %d ms after it took a cancel's attention";
const char* const SUnknownProtocolVersion = "Unknown protocol version %X";

struct TVersionCode {
    uint32_t Stored;
    uint16_t Code;
};
constexpr TVersionCode kVersionCodes[] = {
    {0x05000000, 0x0500}, {0x70000000, 0x0700}, {0x71000001, 0x0701}, {0x72090002, 0x0702},
    {0x730A0003, 0x0703}, {0x730B0003, 0x0703}, {0x74000004, 0x0704},
};

}  // namespace

namespace {

// Two: a statement's own command and the private one of a catalog call may alternate.
constexpr size_t MaxSparePages = 2;

// Answer numbers are unique in the process: a command context may move to another connection
// (a spare), and its old number must never match the new connection's answer.
std::atomic<uint64_t> gAnswerNumbers{0};

}  // namespace

TTDSProtocol::TTDSProtocol() : FReader(std::make_unique<TTDSReader>(*this)) {}

TTDSProtocol::~TTDSProtocol() {
    StopSendWatch();
    // A background read blocked on the socket returns once the transport is shut down.
    if (FVio) {
        try {
            FVio->Shutdown();
        } catch (...) {
        }
    }
    FReader.reset();
    FreeVio();
}

std::unique_ptr<TStreamPage> TTDSProtocol::TakeSparePage() {
    std::scoped_lock lock(FSpareLock);
    if (FSparePages.empty()) {
        return nullptr;
    }
    std::unique_ptr<TStreamPage> page = std::move(FSparePages.back());
    FSparePages.pop_back();
    return page;
}

void TTDSProtocol::KeepSparePage(std::unique_ptr<TStreamPage> page) {
    std::scoped_lock lock(FSpareLock);
    if (page && FSparePages.size() < MaxSparePages) {
        FSparePages.push_back(std::move(page));
    }
}

int32_t TTDSProtocol::Read(std::span<uint8_t> buffer) {
    if (!FVio) {
        throw SocketException(SSocketNotConnected);
    }
    if (FVio->CanReceiveNoWait() && FReader->IsReaderThread()) {
        // The background reader outlives the call that started it: a blocking receive begun
        // without a deadline would never see the one the consumer's next call sets, and a
        // server that stops inside a packet would hold that call for ever. What is there is
        // taken; otherwise the wait watches the wake-up and the deadline.
        for (;;) {
            const int32_t available = FVio->ReadAvailable(buffer);
            if (available > 0) {
                return available;
            }
            if (available < 0) {
                break;  // the end of the stream or a failure: the read below reports it
            }
            FReader->WaitInsidePacket(*FVio);
        }
    }
    return FVio->Read(buffer);
}

int32_t TTDSProtocol::ReadAvailable(std::span<const iovec> slices) {
    if (!FVio) {
        throw SocketException(SSocketNotConnected);
    }
    return FVio->ReadAvailable(slices);
}

int32_t TTDSProtocol::Write(std::span<const uint8_t> buffer) {
    if (!FVio) {
        throw SocketException(SSocketNotConnected);
    }
    return FVio->Write(buffer);
}

void TTDSProtocol::CreateVio(const std::string& server, int32_t port) {
    const bool ssl = FSSLOptions != nullptr && FSSLOptions->Enabled;
    const bool ssh = FSSHOptions != nullptr && FSSHOptions->Enabled;
    const bool http = FHttpOptions != nullptr && FHttpOptions->Enabled;
    HALVIK_ASSERT(!FIOHandler, "an I/O handler exists already");
    if (ssh && !ssl) {
        // The SSH tunnel: the handler logs in to the SSH server and opens a channel from it
        // to the server and port; the TDS conversation travels through that channel.
        auto handler = std::make_unique<TODBCSSHIOHandler>();
        FVio = std::make_unique<TCRVioHandler>(server, port, *handler, FHttpOptions, FProxyOptions, FSSLOptions,
                                               FSSHOptions, FIPVersion);
        FIOHandler = std::move(handler);
        return;
    }
    if (ssl) {
        // TLS over the handler's own TCP connection (through the proxy or the HTTP tunnel
        // when their options say so), or inside the SSH tunnel when that is on too; Connect
        // switches it to secure before the login.
        auto handler = std::make_unique<TODBCSSLIOHandler>();
        if (ssh) {
            FInnerIOHandler = std::make_unique<TODBCSSHIOHandler>();
            handler->SetInternalIOHandler(FInnerIOHandler.get());
        }
        FVio = std::make_unique<TCRVioHandler>(server, port, *handler, FHttpOptions, FProxyOptions, FSSLOptions,
                                               FSSHOptions, FIPVersion);
        FIOHandler = std::move(handler);
        return;
    }
    if (http) {
        // The handler serves https script addresses; plain http ones never use it.
        FIOHandler = std::make_unique<TODBCSSLIOHandler>();
        FVio = std::make_unique<TCRVioHttp>(FIOHandler.get(), FHttpOptions, FProxyOptions, server, port, FIPVersion);
        return;
    }
    FVio = std::make_unique<TCRVioTcp>(FProxyOptions, std::string(), server, port, FIPVersion);
}

void TTDSProtocol::FreeVio() {
    StopAttentionSender();
    StopSendWatch();
    {
        std::scoped_lock state(FStateLock);
        FOwed = TOwedAttention();
        FWatchedSend = TWatchedSend();
    }
    FAttentionPending.store(false);
    FPacketProgress = TTDSPacketProgress();
    FVio.reset();
    FIOHandler.reset();
    FInnerIOHandler.reset();
}

void TTDSProtocol::Connect(const TTDSConnectionSettings& settings, TTDSErrorEvent onError,
                           TTDSMessagesEvent onMessages, TTDSInfoEvent onInfo) {
    HALVIK_ASSERT(onError != nullptr, "error event not assigned");
    HALVIK_ASSERT(onMessages != nullptr, "messages event not assigned");
    FSettings = settings;
    FOnError = std::move(onError);
    FOnMessages = std::move(onMessages);
    FOnInfo = std::move(onInfo);
    if (!FVio) {
        throw SocketException(SSocketNotConnected);
    }
    FAttentionPending.store(false);
    FLinkLost.store(false);
    FPacketProgress = TTDSPacketProgress();
    FVio->Connect();
    // TLS: the handshake runs now, before the login packet, so that no byte of the TDS
    // conversation leaves in plain text. A failed handshake raises; nothing is retried.
    if (FSSLOptions != nullptr && FSSLOptions->Enabled) {
        if (auto* secure = dynamic_cast<TCRVioHandler*>(FVio.get())) {
            secure->SetIsSecure(true);
        }
    }
}

void TTDSProtocol::SetTimeout(int32_t value) {
    if (FVio) {
        FVio->SetTimeout(value);
    }
}

void TTDSProtocol::SetReceiveTimeout(int32_t value) {
    if (FVio) {
        FVio->SetReceiveTimeout(value);
    }
}

uint16_t TTDSProtocol::GetProtocolVersion() const {
    for (const auto& v : kVersionCodes) {
        if (v.Stored == FProtocolVersion) {
            return v.Code;
        }
    }
    throw Exception(VioFormat(SUnknownProtocolVersion, FProtocolVersion));
}

void TTDSProtocol::ChangeTransactionState(bool inTransaction, bool afterError) noexcept {
    FInTransaction.store(inTransaction, std::memory_order_release);
    if (inTransaction) {
        FTransactionReporting.store(static_cast<uint8_t>(TTransactionReporting::trReported), std::memory_order_release);
    } else {
        CountTransactionEnd(afterError);
    }
}

void TTDSProtocol::CountTransactionEnd(bool withError) noexcept {
    (withError ? FEndsWithError : FEndsWithoutError).fetch_add(1, std::memory_order_acq_rel);
}

void TTDSProtocol::SetTransactionNotReported() noexcept {
    FTransactionReporting.store(static_cast<uint8_t>(TTransactionReporting::trNotReported), std::memory_order_release);
}

bool TTDSProtocol::AcceptServerPacketSize(int64_t value) {
    // A size outside the range would break the header check or the writer (a payload of
    // size - 8 bytes must stay positive); keep the old size then.
    if (value < MinServerPacketSize || value > MaxServerPacketSize) {
        return false;
    }
    FMaxPacketSize.store(static_cast<uint16_t>(value));
    return true;
}

void TTDSProtocol::SetResponseComplete(bool value) {
    if (value) {
        MarkAnswerRead();
    } else {
        FResponseComplete.store(false);
    }
}

void TTDSProtocol::MarkAnswerRead() {
    std::scoped_lock state(FStateLock);
    FResponseComplete.store(true);
    // The server answered to the end: it took the request, and nothing sent after a cancel is
    // stuck any more. An attention the transport had no room for yet is dropped: the answer is
    // whole, and there is nothing left to stop.
    DropOwedAttention();
    if (FWatchedSend.Armed) {
        DisarmSendWatch();
    }
}

uint64_t TTDSProtocol::WritePackets(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                                    std::atomic<uint64_t>* answer, const std::atomic<bool>* cancel, int) {
    std::scoped_lock send(FSendLock);
    if (packetType == tdspacket::Attention) {
        WriteMessage(packetType, status, stream);
        return 0;
    }
    const uint64_t number = gAnswerNumbers.fetch_add(1, std::memory_order_relaxed) + 1;
    {
        std::scoped_lock state(FStateLock);
        // The number first, then the cancel's request (the cancel stores its request, then reads
        // the number): a cancel that this load misses reads the number and, under this lock
        // after this step, finds the request being written and owes its attention to it. One
        // that came before is honoured here: nothing goes out, so there is nothing to stop.
        if (answer != nullptr) {
            answer->store(number, std::memory_order_seq_cst);
        }
        if (cancel != nullptr && cancel->load(std::memory_order_seq_cst)) {
            return 0;
        }
        FAnswer = number;
        FWriting = true;
    }
    TOwedAttention owed;
    try {
        WriteMessage(packetType, status, stream, packetType == tdspacket::Request);
    } catch (...) {
        std::scoped_lock state(FStateLock);
        FWriting = false;
        DropOwedAttention();
        DisarmSendWatch();
        throw;
    }
    {
        std::scoped_lock state(FStateLock);
        FWriting = false;
        FResponseComplete.store(false);
        if (FOwed.By == TOwedAttention::TBy::obWriter) {
            owed = std::exchange(FOwed, TOwedAttention());
            FWatchedSend.Writing = FWatchedSend.Armed;
        }
    }
    if (owed.By != TOwedAttention::TBy::obNone) {
        // A cancel came while the request went out: its attention follows the last packet, still
        // under the send lock, so that nothing comes between them.
        WriteCancelAttention(owed.Status);
    }
    return number;
}

bool TTDSProtocol::SendAttention(uint64_t answer, uint8_t status, std::atomic<bool>& cancelSent,
                                 TAttentionSend how) {
    const bool mayWait = how == TAttentionSend::asWait;
    const bool watched = how == TAttentionSend::asOweWatched;
    std::unique_lock send(FSendLock, std::defer_lock);
    if (mayWait) {
        send.lock();
    } else {
        // Held by a writer: the request being written (whose writer takes the attention along),
        // or, for a moment, an attention.
        (void)send.try_lock();
    }
    {
        std::scoped_lock state(FStateLock);
        if (answer == 0 || answer != FAnswer) {
            return false;
        }
        if (FAttentionPending.load() || cancelSent.load()) {
            // One attention per answer. The application's cancel of one that is owed or still
            // unacknowledged (a time limit's) watches its send from now on.
            if (watched && FAttentionPending.load()) {
                ArmSendWatch();
            }
            return false;
        }
        if (FWriting) {
            OweAttention(TOwedAttention::TBy::obWriter, status, cancelSent, watched);
            return true;
        }
        if (FResponseComplete.load()) {
            return false;
        }
        // A transport that cannot tell whether the write would go at once (the tunnels) may hold
        // it for as long as its peer takes nothing: the sender's thread writes then.
        if (!send.owns_lock() || (!mayWait && FVio && FVio->SendRoom() != TSendRoom::srFree)) {
            OweAttention(TOwedAttention::TBy::obSender, status, cancelSent, watched);
            return true;
        }
        // Marked before it goes out: the acknowledgement may be read by another thread at once.
        cancelSent.store(true);
        FAttentionPending.store(true);
        if (watched) {
            ArmSendWatch();
            FWatchedSend.Writing = true;
        }
    }
    WriteCancelAttention(status);
    return true;
}

void TTDSProtocol::WriteCancelAttention(uint8_t status) {
    TTDSWriteMemoryStream attention;
    attention.Skip(tdspacket::HeaderSize);
    try {
        WriteMessage(tdspacket::Attention, status, attention);
    } catch (...) {
        std::scoped_lock state(FStateLock);
        FAttentionPending.store(false);
        DisarmSendWatch();
        throw;
    }
    std::scoped_lock state(FStateLock);
    FWatchedSend.Writing = false;
}

void TTDSProtocol::OweAttention(TOwedAttention::TBy by, uint8_t status, std::atomic<bool>& cancelSent,
                                bool watched) {
    if (by == TOwedAttention::TBy::obSender && !FSender.joinable()) {
        // Made before anything is marked: when no thread can be made, nothing is owed.
        FSender = TJThread([this](std::stop_token stop) { SendOwedAttentions(stop); });
    }
    // Marked now: the answer's reader reads on to the acknowledgement, and no later cancel
    // sends a second attention.
    cancelSent.store(true);
    FAttentionPending.store(true);
    FOwed = TOwedAttention{by, status, &cancelSent};
    if (watched) {
        ArmSendWatch();
    }
    if (by == TOwedAttention::TBy::obSender) {
        FSenderWake.notify_all();
    }
}

void TTDSProtocol::ArmSendWatch() {
    if (!FWatchRunning) {
        // Made before anything is marked. The one before has ended its loop: its last step was
        // under this lock, so the join only waits for its return.
        FSendWatch = TJThread([this](std::stop_token stop) { WatchSends(stop); });
        FWatchRunning = true;
    }
    if (!FWatchedSend.Armed) {
        // The stuck rule counts from the cancel, or from the send's last move after it.
        FWatchedSend.MovedAt = std::chrono::steady_clock::now();
        FWatchedSend.Packets = FPacketsWritten.load();
        FWatchedSend.Taken = TakenByPeer();
        FWatchedSend.Received = FVio ? FVio->ReceivedBytes() : 0;
    }
    FWatchedSend.Armed = true;
}

int64_t TTDSProtocol::TakenByPeer() {
    return (FVio ? FVio->SendProgress() : TSendProgress()).Taken();
}

void TTDSProtocol::DisarmSendWatch() {
    FWatchedSend = TWatchedSend();
    FWatchWake.notify_all();
}

void TTDSProtocol::DropOwedAttention() {
    if (FOwed.By == TOwedAttention::TBy::obNone) {
        return;
    }
    FAttentionPending.store(false);
    FOwed.CancelSent->store(false);
    FOwed = TOwedAttention();
}

void TTDSProtocol::WatchSends(std::stop_token stop) noexcept {
    std::unique_lock state(FStateLock);
    while (FWatchedSend.Armed && !stop.stop_requested()) {
        if (!FWatchWake.wait_for(state, stop, std::chrono::milliseconds(SendWatchSliceMs),
                                 [this] { return !FWatchedSend.Armed; }) &&
            !stop.stop_requested()) {
            LookAtSends();
        }
    }
    // Nothing is watched: the thread ends, and the next cancel that needs one makes another.
    FWatchRunning = false;
}

void TTDSProtocol::LookAtSends() noexcept {
    try {
        if (!FWatchedSend.Armed || !FAttentionPending.load()) {
            // An acknowledged attention needs nothing.
            DisarmSendWatch();
            return;
        }
        // What moved: a packet the transport took, bytes its peer took (where it can tell), or
        // bytes that came from the server.
        const auto now = std::chrono::steady_clock::now();
        const uint64_t packets = FPacketsWritten.load();
        const TSendProgress progress = FVio ? FVio->SendProgress() : TSendProgress();
        const int64_t taken = progress.Taken();
        const int64_t received = FVio ? FVio->ReceivedBytes() : 0;
        if (packets != FWatchedSend.Packets || taken != FWatchedSend.Taken || received != FWatchedSend.Received) {
            FWatchedSend.Packets = packets;
            FWatchedSend.Taken = taken;
            FWatchedSend.Received = received;
            FWatchedSend.MovedAt = now;
            return;
        }
        const bool sending = FWriting || FOwed.By != TOwedAttention::TBy::obNone || FWatchedSend.Writing;
        // Everything sent is with the peer (or beyond what the transport can tell): only the
        // server's answer is awaited. A server that has the attention acknowledges it at once;
        // one that sends nothing at all for the whole of SilentAnswerMs never got it (a proxy in
        // front of it stopped passing bytes on) or is gone, and the call would wait for ever.
        const bool answerAwaited = !sending && progress.Unacknowledged <= 0;
        const int32_t limitMs = answerAwaited ? SilentAnswerMs : StuckSendMs;
        if (now - FWatchedSend.MovedAt < std::chrono::milliseconds(limitMs)) {
            return;
        }
        // The server stopped taking what is sent, or answers nothing: the transport is ended from
        // here, so that the writer waiting in it (the request's, the attention sender) or the
        // reader waiting for an answer returns, and the connection is given up.
        MarkLinkLost(VioFormat(answerAwaited ? SAnswerSilent : SSendStuck, limitMs));
        DropOwedAttention();
        DisarmSendWatch();
        if (FVio) {
            FVio->Shutdown();
        }
    } catch (...) {
        // A look that fails is tried again at the next slice.
    }
}

void TTDSProtocol::SendOwedAttentions(std::stop_token stop) noexcept {
    const auto owedHere = [this] { return FOwed.By == TOwedAttention::TBy::obSender; };
    std::unique_lock state(FStateLock);
    for (;;) {
        FSenderWake.wait(state, stop, owedHere);
        if (stop.stop_requested()) {
            return;
        }
        // The send lock comes first: the state lock is let go to take it. It is only tried, so
        // that this thread never waits behind a write it could not end.
        state.unlock();
        std::unique_lock send(FSendLock, std::try_to_lock);
        state.lock();
        if (stop.stop_requested() || !owedHere()) {
            continue;
        }
        const auto full = [this] {
            try {
                return FVio && FVio->SendRoom() == TSendRoom::srFull;
            } catch (...) {
                return false;  // the write reports what failed
            }
        };
        if (!send.owns_lock() || full()) {
            // A writer holds the send lock for a moment, or the transport has no room yet.
            if (send.owns_lock()) {
                send.unlock();
            }
            FSenderWake.wait_for(state, stop, std::chrono::milliseconds(SendWatchSliceMs),
                                 [] { return false; });
            continue;
        }
        const uint8_t status = FOwed.Status;
        FOwed = TOwedAttention();
        FWatchedSend.Writing = FWatchedSend.Armed;
        FSenderWriting = true;
        state.unlock();
        try {
            WriteCancelAttention(status);
        } catch (...) {
            // The link failed: the answer's reader meets the same failure.
        }
        send.unlock();
        state.lock();
        FSenderWriting = false;
    }
}

void TTDSProtocol::StopAttentionSender() noexcept {
    TJThread sender;
    {
        std::scoped_lock state(FStateLock);
        sender = std::move(FSender);
        if (FSenderWriting && FVio) {
            // Its write waits for a peer that takes nothing: only the transport's end ends it.
            try {
                FVio->Shutdown();
            } catch (...) {
            }
        }
    }
    // Its destructor asks it to stop, which wakes its wait, and joins it.
}

void TTDSProtocol::StopSendWatch() noexcept {
    TJThread watch;
    {
        std::scoped_lock state(FStateLock);
        watch = std::move(FSendWatch);
    }
    // Its destructor asks it to stop, which wakes its wait, and joins it (a look in progress
    // ends first).
}

void TTDSProtocol::WriteMessage(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                                bool request) {
    RaiseIfLinkLost();
    const int32_t maxPacket = FMaxPacketSize.load();
    HALVIK_ASSERT(maxPacket > tdspacket::HeaderSize, "packet size not set");
    HALVIK_ASSERT(stream.Size() >= tdspacket::HeaderSize, "no header room in the request");
    const int64_t maxPayload = maxPacket - tdspacket::HeaderSize;
    int64_t remaining = stream.Size() - tdspacket::HeaderSize;
    int64_t offset = 0;
    uint8_t number = 1;
    uint8_t* buffer = stream.Memory();
    do {
        // The header goes over the last 8 payload bytes of the previous packet, which are
        // already sent: no payload is copied.
        uint8_t* header = buffer + offset;
        int64_t length;
        uint8_t packetStatus;
        if (remaining > maxPayload) {
            length = maxPayload;
            packetStatus = status;
        } else {
            length = remaining;
            packetStatus = static_cast<uint8_t>(status | tdspacket::StatusLast);
        }
        header[0] = packetType;
        header[1] = packetStatus;
        StoreBE16(header + 2, static_cast<uint16_t>(length + tdspacket::HeaderSize));
        header[4] = 0;
        header[5] = 0;
        header[6] = number;
        header[7] = 0;
        const auto packet =
            std::span<const uint8_t>(header, static_cast<size_t>(length + tdspacket::HeaderSize));
        if (Write(packet) != static_cast<int32_t>(packet.size())) {
            // A transport the send watch ended fails for the reason it was ended.
            RaiseIfLinkLost();
            const std::string text = FVio ? FVio->LastError() : std::string();
            throw SocketException(text.empty() ? std::string(SGracefullyClosed) : text,
                                  FVio ? FVio->LastErrorCode() : 0);
        }
        FPacketsWritten.fetch_add(1, std::memory_order_relaxed);
        if (request && number == 1) {
            PassSendPoint(TSendPoint::spWriting);
        }
        ++number;  // wraps to 0 after 255
        offset += length;
        remaining -= length;
    } while (remaining > 0);
}

int32_t TTDSProtocol::ReadChunk(std::span<uint8_t> buffer, int) {
    RaiseIfLinkLost();
    const int32_t n = Read(buffer);
    if (n > 0) {
        return n;
    }
    if (FVio->LastErrorCode() == 0) {
        throw SocketException(SGracefullyClosed, -1);
    }
    throw SocketException(FVio->LastError(), FVio->LastErrorCode());
}

TTDSPacketHeaderInfo TTDSProtocol::ReadPacketHeader(int session) {
    try {
        uint8_t header[tdspacket::HeaderSize];
        size_t done = 0;
        if (!FPacketProgress.AtBoundary()) {
            // A receive of the background reader ended inside this packet.
            TTDSPacketProgress& progress = FPacketProgress;
            if (progress.BodyLeft > 0) {
                const TTDSPacketHeaderInfo rest{progress.PacketType, progress.BodyLeft, progress.Last};
                progress = TTDSPacketProgress();
                return rest;
            }
            done = static_cast<size_t>(progress.HeaderFill);
            std::memcpy(header, progress.Header, done);
            progress = TTDSPacketProgress();
        }
        while (done < sizeof(header)) {
            done += static_cast<size_t>(
                ReadChunk(std::span<uint8_t>(header + done, sizeof(header) - done), session));
        }
        return ParsePacketHeader(header);
    } catch (...) {
        MarkAnswerRead();
        throw;
    }
}

TTDSPacketHeaderInfo TTDSProtocol::ParsePacketHeader(const uint8_t* header) {
    TTDSPacketHeaderInfo info;
    info.PacketType = header[0];
    info.Last = (header[1] & tdspacket::StatusLast) != 0;
    const uint16_t length = LoadBE16(header + 2);
    if (length > FMaxPacketSize.load() || length < tdspacket::HeaderSize) {
        MarkAnswerRead();
        throw Exception(SPacketSizeExceeds);
    }
    info.PayloadLength = length - tdspacket::HeaderSize;
    if (info.PayloadLength == 0) {
        SetResponseComplete(info.Last);
    }
    return info;
}

void TTDSProtocol::ReadPacketBody(std::span<uint8_t> buffer, bool last, int session) {
    try {
        size_t done = 0;
        while (done < buffer.size()) {
            done += static_cast<size_t>(ReadChunk(buffer.subspan(done), session));
        }
        SetResponseComplete(last);
    } catch (...) {
        MarkAnswerRead();
        throw;
    }
}

void TTDSProtocol::RaiseIfLinkLost() const {
    if (FLinkLost.load()) {
        std::scoped_lock lock(FLinkLostLock);
        throw SocketException(FLinkLostText, -1);
    }
}

void TTDSProtocol::ReportIfLinkLost(void* sender) {
    try {
        RaiseIfLinkLost();
    } catch (const SocketException& e) {
        HandleSocketError(e, sender);
    }
}

void TTDSProtocol::HandleSocketError(const SocketException& e, void* sender) {
    if (e.ErrorCode() == ETIMEDOUT && FVio) {
        // A time limit passed (the login's, a command's): the rest of that answer must never
        // be taken for a later request's.
        FVio->Close();
    }
    // A receive time-out (the socket's own limit, behind the query time-out) leaves the
    // connection to the caller's time-out handling.
    if (e.ErrorCode() != EAGAIN && e.ErrorCode() != EWOULDBLOCK) {
        MarkLinkLost(e.Message());
    }
    if (!FOnError) {
        throw e;
    }
    FOnError(e.ErrorCode(), e.Message(), sender);
}

void TTDSProtocol::MarkLinkLost(const std::string& text) {
    std::scoped_lock lock(FLinkLostLock);
    if (!FLinkLost.load()) {
        FLinkLostText = text;
        FLinkLost.store(true);
    }
}

void TTDSProtocol::DoMessages(const TTDSServerErrorContextArray& messages, void* sender) {
    if (FOnMessages) {
        FOnMessages(messages, sender);
    }
}

void TTDSProtocol::DoInfo(const TTDSServerErrorContext& message, void* sender) {
    if (FOnInfo) {
        FOnInfo(message, sender);
    }
}

}  // namespace halvik
