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
#include "tds/TdsClasses.h"
#include "tds/TdsConversation.h"
#include "tds/TdsNet.h"

namespace halvik {

namespace {

const char* const SPacketSizeExceeds = "Packet size exceeds max packet length";
const char* const SGracefullyClosed = "Connection has been gracefully closed by server";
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

TTDSProtocol::TTDSProtocol()
    : FReader(std::make_unique<TTDSReader>(*this)),
      FConversation(std::make_unique<TTDSConversation>(*this)) {}

TTDSProtocol::~TTDSProtocol() {
    // The conversation's thread reads through the reader and writes to the transport.
    FConversation->End();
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
    // SQLDisconnect never waits for a conversation being finished: it ends it.
    FConversation->End();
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
    FAnswerArrived.store(false);
    FSendRoomTold.store(0);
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
        FTransactionReporting.store(static_cast<uint8_t>(TTransactionReporting::trReported),
                                    std::memory_order_release);
    } else {
        CountTransactionEnd(afterError);
    }
}

void TTDSProtocol::CountTransactionEnd(bool withError) noexcept {
    (withError ? FEndsWithError : FEndsWithoutError).fetch_add(1, std::memory_order_acq_rel);
}

void TTDSProtocol::SetTransactionNotReported() noexcept {
    FTransactionReporting.store(static_cast<uint8_t>(TTransactionReporting::trNotReported),
                                std::memory_order_release);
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
    FResponseComplete.store(true);
}

void TTDSProtocol::NoteAnswerPacket(bool last) {
    if (last) {
        FAnswerArrived.store(true, std::memory_order_relaxed);
    }
    SetResponseComplete(last);
}

void TTDSProtocol::WakeCall() {
    FReader->WakeConsumers();
    FConversation->Wake();
}

void TTDSProtocol::EndLink(const std::string& text) noexcept {
    try {
        MarkLinkLost(text);
        if (FVio) {
            FVio->Shutdown();
        }
    } catch (...) {
    }
}

bool TTDSProtocol::FitsAtOnce(const TTDSWriteMemoryStream& stream) {
    const uint8_t told = FSendRoomTold.load(std::memory_order_relaxed);
    if (!FVio || told == 2) {
        return false;
    }
    if (stream.Size() <= SmallRequestBytes && told == 1 && FAnswerArrived.load(std::memory_order_relaxed)) {
        return true;
    }
    // On the wire: the payload after the stream's header room, and a header per packet.
    const int64_t payload = stream.Size() - tdspacket::HeaderSize;
    const int64_t perPacket = std::max<int64_t>(FMaxPacketSize.load() - tdspacket::HeaderSize, 1);
    const int64_t bytes = payload + (payload / perPacket + 1) * tdspacket::HeaderSize;
    try {
        const TSendRoom room = FVio->SendRoom(bytes);
        FSendRoomTold.store(room == TSendRoom::srUnknown ? 2 : 1, std::memory_order_relaxed);
        return room == TSendRoom::srFree;
    } catch (...) {
        return false;  // the conversation's write meets the failure and reports it
    }
}

uint64_t TTDSProtocol::WritePackets(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                                    std::atomic<uint64_t>* answer, const std::atomic<bool>* cancel, int) {
    if (packetType == tdspacket::Attention) {
        std::scoped_lock send(FSendLock);
        WriteMessage(packetType, status, stream);
        return 0;
    }
    const uint64_t number = gAnswerNumbers.fetch_add(1, std::memory_order_relaxed) + 1;
    // The number first, then the call's stop (the stop is stored before the call's waits look
    // at it): a stop that this load misses is seen by the waits that follow the request.
    if (answer != nullptr) {
        answer->store(number, std::memory_order_seq_cst);
    }
    if (cancel != nullptr && cancel->load(std::memory_order_seq_cst)) {
        return 0;  // nothing goes out, so there is nothing to stop
    }
    FResponseComplete.store(false);
    if (cancel != nullptr && !FitsAtOnce(stream)) {
        detail::WriteHandOvers.fetch_add(1, std::memory_order_relaxed);
        if (!FConversation->Write(packetType, status, stream, *cancel)) {
            // Stopped while the request goes: the conversation finishes it.
            throw ETDSOperationCancelled();
        }
        return number;
    }
    std::scoped_lock send(FSendLock);
    WriteMessage(packetType, status, stream, packetType == tdspacket::Request, true);
    return number;
}

void TTDSProtocol::WriteMessage(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                                bool request, bool oneWrite) {
    RaiseIfLinkLost();
    FAnswerArrived.store(false, std::memory_order_relaxed);
    const int32_t maxPacket = FMaxPacketSize.load();
    HALVIK_ASSERT(maxPacket > tdspacket::HeaderSize, "packet size not set");
    HALVIK_ASSERT(stream.Size() >= tdspacket::HeaderSize, "no header room in the request");
    const int64_t maxPayload = maxPacket - tdspacket::HeaderSize;
    int64_t remaining = stream.Size() - tdspacket::HeaderSize;
    int64_t offset = 0;
    uint8_t number = 1;
    uint8_t* buffer = stream.Memory();
    auto write = [&](std::span<const uint8_t> bytes) {
        if (Write(bytes) != static_cast<int32_t>(bytes.size())) {
            // A transport the send watch ended fails for the reason it was ended.
            RaiseIfLinkLost();
            const std::string text = FVio ? FVio->LastError() : std::string();
            throw SocketException(text.empty() ? std::string(SGracefullyClosed) : text,
                                  FVio ? FVio->LastErrorCode() : 0);
        }
    };
    // Several packets in one write: each packet's header and payload laid out in FOneWrite (a
    // copy of the payload, a few microseconds for 64 KiB, against a system call a packet).
    const bool gather = oneWrite && remaining > maxPayload && stream.Size() <= OneWriteBytes;
    const int64_t packets = (remaining + maxPayload - 1) / maxPayload;
    if (gather) {
        FOneWrite.resize(static_cast<size_t>(remaining + packets * tdspacket::HeaderSize));
    }
    uint8_t* out = FOneWrite.data();
    do {
        int64_t length;
        uint8_t packetStatus;
        if (remaining > maxPayload) {
            length = maxPayload;
            packetStatus = status;
        } else {
            length = remaining;
            packetStatus = static_cast<uint8_t>(status | tdspacket::StatusLast);
        }
        // Written one at a time, the header goes over the last 8 payload bytes of the previous
        // packet, which are already sent: no payload is copied.
        uint8_t* header = gather ? out : buffer + offset;
        header[0] = packetType;
        header[1] = packetStatus;
        StoreBE16(header + 2, static_cast<uint16_t>(length + tdspacket::HeaderSize));
        header[4] = 0;
        header[5] = 0;
        header[6] = number;
        header[7] = 0;
        const auto packetBytes = static_cast<size_t>(length + tdspacket::HeaderSize);
        if (gather) {
            std::memcpy(out + tdspacket::HeaderSize, buffer + offset + tdspacket::HeaderSize,
                        static_cast<size_t>(length));
            out += packetBytes;
        } else {
            write(std::span<const uint8_t>(header, packetBytes));
            FPacketsWritten.fetch_add(1, std::memory_order_relaxed);
            if (request && number == 1) {
                PassSendPoint(TSendPoint::spWriting);
            }
        }
        ++number;  // wraps to 0 after 255
        offset += length;
        remaining -= length;
    } while (remaining > 0);
    if (gather) {
        write(FOneWrite);
        FPacketsWritten.fetch_add(static_cast<uint64_t>(packets), std::memory_order_relaxed);
        if (request) {
            PassSendPoint(TSendPoint::spWriting);
        }
    }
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
        NoteAnswerPacket(info.Last);
    }
    return info;
}

void TTDSProtocol::ReadPacketBody(std::span<uint8_t> buffer, bool last, int session) {
    try {
        size_t done = 0;
        while (done < buffer.size()) {
            done += static_cast<size_t>(ReadChunk(buffer.subspan(done), session));
        }
        NoteAnswerPacket(last);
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

void TTDSProtocol::NoteSocketFailure(const SocketException& e) {
    if (e.ErrorCode() == ETIMEDOUT && FVio) {
        // A time limit passed (the login's): the rest of that answer must never be taken for a
        // later request's.
        FVio->Close();
    }
    // A receive time-out (the socket's own limit) leaves the connection to the caller.
    if (e.ErrorCode() != EAGAIN && e.ErrorCode() != EWOULDBLOCK) {
        MarkLinkLost(e.Message());
    }
}

void TTDSProtocol::HandleSocketError(const SocketException& e, void* sender) {
    NoteSocketFailure(e);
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
