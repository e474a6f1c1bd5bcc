/*
 * Carries numbered, flow-controlled sessions over one write callback and one read callback.
 * Reception has no thread of its own: a caller that must wait in ReadData or WriteData enters
 * ReceiveUntil, which makes it the receiver of one packet or parks it on FChanged until the
 * current receiver is done. To send a packet, a method takes FWriteLock, builds the bytes from the
 * session under FLock, releases FLock and calls WriteExact. Building under the write lock keeps
 * sequence numbers and windows in wire order.
 */
#include "tds/TdsSMPProtocol.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/ByteOrder.h"

namespace halvik {

namespace {

const char* const SSessionNotEstablished = "Session is not established";
const char* const SSMIDNotValid = "SMID is not valid";
const char* const SSIDNotValid = "SID is not valid";
const char* const SHighWaterForSendNotValid = "HighWaterForSend is not valid";
const char* const SLengthNotValid = "Length is not valid";
const char* const SSequenceNotValid = "Sequence number is not valid";
const char* const SFlagNotValid = "Flag is not valid";
const char* const SSessionIdNotFound = "Session ID is not found";
const char* const SInvalidDataCallbacks = "Invalid data callback methods";
const char* const SNumberOfOpenSessionsExceeded = "The number of open sessions for the connection is exceeded";
const char* const SWriteError = "Write error";
const char* const SReadError = "Read error";

std::vector<uint8_t> PacketBytes(const TSMPPacketHeader& header, std::span<const uint8_t> payload = {}) {
    std::vector<uint8_t> bytes(smp::HeaderSize + payload.size());
    header.Encode(bytes.data());
    if (!payload.empty()) {
        std::memcpy(bytes.data() + smp::HeaderSize, payload.data(), payload.size());
    }
    return bytes;
}

}  // namespace

void TSMPPacketHeader::Encode(uint8_t* out) const {
    out[0] = SMID;
    out[1] = Flags;
    StoreLE16(out + 2, SID);
    StoreLE32(out + 4, Length);
    StoreLE32(out + 8, SeqNum);
    StoreLE32(out + 12, Window);
}

// Needs 16 readable bytes and judges none of the values; ReceiveOne checks them against the
// session before acting on them.
TSMPPacketHeader TSMPPacketHeader::Decode(const uint8_t* in) {
    TSMPPacketHeader header;
    header.SMID = in[0];
    header.Flags = in[1];
    header.SID = LoadLE16(in + 2);
    header.Length = LoadLE32(in + 4);
    header.SeqNum = LoadLE32(in + 8);
    header.Window = LoadLE32(in + 12);
    return header;
}

// ---------------------------------------------------------------------------------------
// TSMPProtocol

TSMPProtocol::TSMPProtocol(TWriteCallback writeCallback, TReadCallback readCallback)
    : FWriteCallback(std::move(writeCallback)), FReadCallback(std::move(readCallback)) {
    // Tests the members because the parameters have already been moved from.
    if (!FWriteCallback || !FReadCallback) {
        throw ESMPError(SInvalidDataCallbacks);
    }
}

// Sends nothing: sessions still open vanish without a FIN, so CloseAll must run first if the peer
// is to be told.
TSMPProtocol::~TSMPProtocol() = default;

// The reference is good while FLock is held. Once the lock has been released, look the id up
// again, because another thread may have erased the session.
TSMPSession& TSMPProtocol::FindSessionLocked(uint16_t sid) {
    const auto it = FSessions.find(sid);
    if (it == FSessions.end()) {
        throw ESMPError(SSessionIdNotFound);
    }
    return *it->second;
}

void TSMPProtocol::RaiseIfBrokenLocked() {
    if (!FBrokenError.empty()) {
        throw ESMPError(FBrokenError);
    }
}

// Each header announces FWindow, so DATA and FIN also do the work of an ACK, and FLastWindowSent
// records what the peer was told. Only DATA uses up a sequence number: after two DATA packets, an
// ACK or FIN still carries 2. A header must be sent once made, because the counters have already
// moved.
TSMPPacketHeader TSMPProtocol::MakeHeaderLocked(TSMPSession& session, uint8_t flags, uint32_t payloadSize) {
    if (flags == smp::FlagData) {
        ++session.FSendSeqNum;
    }
    TSMPPacketHeader header;
    header.Flags = flags;
    header.SID = session.FSID;
    header.Length = payloadSize + smp::HeaderSize;
    header.SeqNum = session.FSendSeqNum;
    header.Window = session.FWindow;
    session.FLastWindowSent = session.FWindow;
    return header;
}

void TSMPProtocol::WriteExact(std::span<const uint8_t> bytes) {
    // Caller holds FWriteLock: the packet goes out whole, never interleaved with another.
    int32_t written = -1;
    try {
        written = FWriteCallback(bytes);
    } catch (...) {
    }
    if (written != static_cast<int32_t>(bytes.size())) {
        // A packet cut short leaves the peer out of step: nothing more may follow it.
        std::scoped_lock lock(FLock);
        if (FBrokenError.empty()) {
            FBrokenError = SWriteError;
        }
        throw ESMPError(SWriteError);
    }
}

void TSMPProtocol::ReadExact(std::span<uint8_t> dest) {
    // Called only by the one receiving thread.
    size_t done = 0;
    // The callback may deliver a part at a time. An empty dest returns without touching the
    // transport, which ACK and FIN packets rely on.
    while (done < dest.size()) {
        const int32_t n = FReadCallback(dest.subspan(done));
        if (n < 1) {
            throw ESMPError(SReadError);
        }
        done += std::min<size_t>(static_cast<size_t>(n), dest.size() - done);
    }
}

uint16_t TSMPProtocol::CreateSession() {
    std::scoped_lock writeLock(FWriteLock);
    std::vector<uint8_t> syn;
    uint16_t sid = 0;
    {
        std::scoped_lock lock(FLock);
        RaiseIfBrokenLocked();
        if (FSessions.size() >= smp::MaxSessions) {
            throw ESMPError(SNumberOfOpenSessionsExceeded);
        }
        // The lowest free id: the first position whose session id is above the position.
        uint32_t candidate = 0;
        // The map iterates in ascending id order. With ids 0, 1 and 3 in use, candidate climbs to
        // 2, meets 3 and stops, so 2 is handed out. The session limit above keeps the result at
        // 65534 or lower, so the cast to 16 bits loses nothing.
        for (const auto& entry : FSessions) {
            if (entry.first > candidate) {
                break;
            }
            ++candidate;
        }
        sid = static_cast<uint16_t>(candidate);
        auto session = std::make_unique<TSMPSession>(sid);
        syn = PacketBytes(MakeHeaderLocked(*session, smp::FlagSyn, 0));
        // Established before the SYN leaves, so that an early answer finds the session.
        session->FState = TSMPSessionState::ssEstablished;
        FSessions.emplace(sid, std::move(session));
    }
    try {
        WriteExact(syn);
    } catch (...) {
        // Without its SYN the session is of no use, so the id is freed again. WriteExact has
        // released FLock by the time this handler runs, so taking it here does not deadlock.
        std::scoped_lock lock(FLock);
        FSessions.erase(sid);
        throw;
    }
    return sid;
}

// FLock is dropped while a packet is received, so done must look its session up by id each time
// instead of keeping a reference. As done is tested first, a condition already met returns even on
// a broken stream.
template <typename TDone>
void TSMPProtocol::ReceiveUntil(std::unique_lock<std::mutex>& lock, TDone done) {
    while (!done()) {
        RaiseIfBrokenLocked();
        if (FReceiving) {
            FChanged.wait(lock);  // the receiving thread wakes us after each packet
            continue;
        }
        // Set while the lock is still held, so two threads cannot both find it false and split a
        // packet between them.
        FReceiving = true;
        lock.unlock();
        // The exception is held back until FReceiving is cleared and the waiters are woken; if it
        // left at once, they would sleep on with nobody receiving.
        std::exception_ptr error;
        try {
            ReceiveOne();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        FReceiving = false;
        FChanged.notify_all();
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

void TSMPProtocol::ReceivePacket() {
    std::unique_lock lock(FLock);
    bool received = false;
    ReceiveUntil(lock, [&] {
        const bool result = received;
        received = true;  // one round of receiving (ours or another thread's)
        return result;
    });
}

void TSMPProtocol::ReceiveOne() {
    try {
        uint8_t raw[smp::HeaderSize];
        ReadExact(raw);
        const TSMPPacketHeader header = TSMPPacketHeader::Decode(raw);
        // Every check comes before the payload is read: a false Length allocates nothing.
        uint32_t payloadSize = 0;
        {
            std::scoped_lock lock(FLock);
            TSMPSession& session = FindSessionLocked(header.SID);
            // After the peer's FIN nothing more may come for the session. ssFinSent passes, since
            // the peer may go on sending until its own FIN.
            if (session.FState == TSMPSessionState::ssFinReceived || session.FState == TSMPSessionState::ssClosed) {
                throw ESMPError(SSessionNotEstablished);
            }
            if (header.SMID != smp::Smid) {
                throw ESMPError(SSMIDNotValid);
            }
            if (header.SID != session.FSID) {
                throw ESMPError(SSIDNotValid);
            }
            // The peer's window may stay or grow but not shrink, since WriteData may already have
            // sent packets up to the old limit.
            if (header.Window < session.FHighWaterForSend) {
                throw ESMPError(SHighWaterForSendNotValid);
            }
            // The whole flag byte is compared, so combined flags are refused, and so is a SYN from
            // the peer.
            switch (header.Flags) {
                case smp::FlagAck:
                case smp::FlagFin:
                    if (header.Length != smp::HeaderSize) {
                        throw ESMPError(SLengthNotValid);
                    }
                    if (header.SeqNum != session.FRecvSeqNum) {
                        throw ESMPError(SSequenceNotValid);
                    }
                    break;
                case smp::FlagData:
                    // The lower bound is tested first: with a Length of 10 the unsigned
                    // subtraction would wrap to a huge number.
                    if (header.Length < smp::HeaderSize || header.Length - smp::HeaderSize > smp::MaxPayloadSize) {
                        throw ESMPError(SLengthNotValid);
                    }
                    // DATA must arrive without gaps or repeats and inside the window. A fresh
                    // session accepts 1 to 4; 5 is refused until ReadData has used up a packet and
                    // raised FWindow to 5.
                    if (header.SeqNum != session.FRecvSeqNum + 1 || header.SeqNum > session.FWindow) {
                        throw ESMPError(SSequenceNotValid);
                    }
                    payloadSize = header.Length - smp::HeaderSize;
                    break;
                default:
                    throw ESMPError(SFlagNotValid);
            }
        }
        std::vector<uint8_t> payload(payloadSize);
        ReadExact(payload);
        bool answerFin = false;
        {
            std::scoped_lock lock(FLock);
            // Only this thread receives, and the session's own thread never drops a session
            // that is established: it is still there and the checks above still hold.
            TSMPSession& session = FindSessionLocked(header.SID);
            session.FHighWaterForSend = header.Window;
            if (header.Flags == smp::FlagData) {
                session.FRecvSeqNum = header.SeqNum;
                if (!payload.empty()) {
                    session.FReceived.push_back(TDataPacket{std::move(payload), 0});
                }
            } else if (header.Flags == smp::FlagFin) {
                if (session.FState == TSMPSessionState::ssFinSent) {
                    session.FState = TSMPSessionState::ssClosed;
                    // This may erase the session, so the reference must not be used after the
                    // call.
                    DropIfClosedLocked(header.SID);
                } else {
                    session.FState = TSMPSessionState::ssFinReceived;
                    answerFin = true;
                }
            }
        }
        // FWriteLock comes before FLock in the lock order, so the FIN cannot be sent from inside
        // the block above. In between, CloseSession may have answered already; the state is then
        // no longer ssFinReceived and no second FIN goes out.
        if (answerFin) {
            std::scoped_lock writeLock(FWriteLock);
            std::vector<uint8_t> fin;
            {
                std::scoped_lock lock(FLock);
                const auto it = FSessions.find(header.SID);
                if (it != FSessions.end() && it->second->FState == TSMPSessionState::ssFinReceived) {
                    fin = PacketBytes(MakeHeaderLocked(*it->second, smp::FlagFin, 0));
                    it->second->FState = TSMPSessionState::ssClosed;
                    DropIfClosedLocked(header.SID);  // kept while unread data remains
                }
            }
            if (!fin.empty()) {
                WriteExact(fin);
            }
        }
    } catch (const Exception& e) {
        // The stream position is unknown from here on: every later call reports this.
        std::scoped_lock lock(FLock);
        if (FBrokenError.empty()) {
            FBrokenError = e.what();
        }
        throw;
    }
}

void TSMPProtocol::DropIfClosedLocked(uint16_t sid) {
    const auto it = FSessions.find(sid);
    if (it != FSessions.end() && it->second->FState == TSMPSessionState::ssClosed && it->second->FReceived.empty()) {
        FSessions.erase(it);
    }
}

// Splits data into chunks: 150000 bytes leave as 65536, 65536 and 18928. Empty data returns 0
// without looking at sid. If a later chunk fails, the exception replaces the count although
// earlier chunks have been sent.
int32_t TSMPProtocol::WriteData(uint16_t sid, std::span<const uint8_t> data) {
    int32_t written = 0;
    while (!data.empty()) {
        const auto chunk = data.first(std::min<size_t>(data.size(), smp::MaxPayloadSize));
        {
            // Flow control: the peer's window must admit the next sequence number.
            std::unique_lock lock(FLock);
            TSMPSession& session = FindSessionLocked(sid);
            if (session.FState != TSMPSessionState::ssEstablished) {
                throw ESMPError(SSessionNotEstablished);
            }
            // On a fresh session the peer's window is 4, so packets 1 to 4 go out at once and the
            // fifth waits for a header that announces 5 or more.
            const uint32_t next = session.FSendSeqNum + 1;
            ReceiveUntil(lock, [&] {
                const auto it = FSessions.find(sid);
                return it == FSessions.end() || it->second->FState != TSMPSessionState::ssEstablished ||
                       it->second->FHighWaterForSend >= next;
            });
        }
        std::scoped_lock writeLock(FWriteLock);
        std::vector<uint8_t> packet;
        {
            // FLock was free for a moment after the wait, so the state is tested again. The window
            // is not, as ReceiveOne never lets it shrink.
            std::scoped_lock lock(FLock);
            RaiseIfBrokenLocked();
            const auto it = FSessions.find(sid);
            if (it == FSessions.end() || it->second->FState != TSMPSessionState::ssEstablished) {
                throw ESMPError(SSessionNotEstablished);
            }
            packet = PacketBytes(MakeHeaderLocked(*it->second, smp::FlagData, static_cast<uint32_t>(chunk.size())),
                                 chunk);
        }
        WriteExact(packet);
        written += static_cast<int32_t>(chunk.size());
        data = data.subspan(chunk.size());
    }
    return written;
}

int32_t TSMPProtocol::ReadData(uint16_t sid, std::span<uint8_t> dest) {
    if (dest.empty()) {
        return 0;
    }
    bool sendAck = false;
    size_t n = 0;
    {
        std::unique_lock lock(FLock);
        FindSessionLocked(sid);
        ReceiveUntil(lock, [&] {
            const auto it = FSessions.find(sid);
            return it == FSessions.end() || !it->second->FReceived.empty() ||
                   it->second->FState != TSMPSessionState::ssEstablished;
        });
        const auto it = FSessions.find(sid);
        if (it == FSessions.end()) {
            return 0;  // closed by the peer and dropped while we waited
        }
        TSMPSession& session = *it->second;
        if (session.FReceived.empty()) {
            DropIfClosedLocked(sid);
            return 0;
        }
        TDataPacket& packet = session.FReceived.front();
        const size_t left = packet.Data.size() - static_cast<size_t>(packet.ReadPos);
        // One call takes from one packet only. A 10-byte packet read with a 4-byte dest gives 4, 4
        // and 2 bytes, and just the third call removes it and moves the window.
        n = std::min(dest.size(), left);
        std::memcpy(dest.data(), packet.Data.data() + packet.ReadPos, n);
        packet.ReadPos += static_cast<int32_t>(n);
        if (n == left) {
            // The window moves once per packet consumed, however it was read.
            session.FReceived.pop_front();
            ++session.FWindow;
            // Waiting for a step of two saves ACK packets. From 4, the first packet used up gives
            // 5 and no ACK, the second gives 6 and an ACK. A DATA packet sent in between announces
            // the window itself and restarts the count.
            sendAck = session.FState == TSMPSessionState::ssEstablished &&
                      session.FWindow - session.FLastWindowSent >= 2;
            DropIfClosedLocked(sid);
        }
    }
    if (sendAck) {
        std::scoped_lock writeLock(FWriteLock);
        std::vector<uint8_t> ack;
        {
            // The receiving thread may have answered a FIN since FLock was released, which closes
            // the session, so the ACK is decided afresh under both locks.
            std::scoped_lock lock(FLock);
            const auto it = FSessions.find(sid);
            if (it != FSessions.end() && it->second->FState == TSMPSessionState::ssEstablished &&
                it->second->FWindow - it->second->FLastWindowSent >= 2) {
                ack = PacketBytes(MakeHeaderLocked(*it->second, smp::FlagAck, 0));
            }
        }
        if (!ack.empty()) {
            WriteExact(ack);
        }
    }
    return static_cast<int32_t>(n);
}

void TSMPProtocol::CloseSession(uint16_t sid) {
    std::scoped_lock writeLock(FWriteLock);
    std::vector<uint8_t> fin;
    {
        std::scoped_lock lock(FLock);
        TSMPSession& session = FindSessionLocked(sid);
        if (session.FState != TSMPSessionState::ssEstablished && session.FState != TSMPSessionState::ssFinReceived) {
            throw ESMPError(SSessionNotEstablished);
        }
        fin = PacketBytes(MakeHeaderLocked(session, smp::FlagFin, 0));
        // The state changes under the same lock that built the FIN, so ReceiveOne finds ssFinSent
        // when the peer's FIN arrives and does not answer it with another.
        session.FState = session.FState == TSMPSessionState::ssFinReceived ? TSMPSessionState::ssClosed
                                                                           : TSMPSessionState::ssFinSent;
    }
    WriteExact(fin);
    std::scoped_lock lock(FLock);
    // Drops the session here if the peer closed first and nothing is left unread. Otherwise it
    // stays in ssFinSent until ReceiveOne handles the peer's FIN, which takes a thread that is
    // receiving.
    DropIfClosedLocked(sid);
}

// The ids are copied first: CloseSession takes FLock itself and may erase entries, so the map
// cannot be walked while closing.
void TSMPProtocol::CloseAll() {
    std::vector<uint16_t> sids;
    {
        std::scoped_lock lock(FLock);
        for (const auto& entry : FSessions) {
            sids.push_back(entry.first);
        }
    }
    for (const uint16_t sid : sids) {
        try {
            CloseSession(sid);
        } catch (...) {
            // Closing goes on for the other sessions.
        }
    }
    std::scoped_lock lock(FLock);
    FSessions.clear();
}

TSMPSessionState TSMPProtocol::SessionState(uint16_t sid) {
    std::scoped_lock lock(FLock);
    return FindSessionLocked(sid).FState;
}

bool TSMPProtocol::HasSession(uint16_t sid) {
    std::scoped_lock lock(FLock);
    return FSessions.count(sid) != 0;
}

size_t TSMPProtocol::SessionCount() {
    std::scoped_lock lock(FLock);
    return FSessions.size();
}

size_t TSMPProtocol::QueuedPacketCount(uint16_t sid) {
    std::scoped_lock lock(FLock);
    return FindSessionLocked(sid).FReceived.size();
}

uint32_t TSMPProtocol::ReceiveWindow(uint16_t sid) {
    std::scoped_lock lock(FLock);
    return FindSessionLocked(sid).FWindow;
}

}  // namespace halvik
