#pragma once

// Session multiplexing: several logical sessions over one connection, each packet prefixed by
// a 16-byte header (SMID 0x53, flags, session id, length, sequence number, receive window;
// integers little-endian). TSMPProtocol owns the sessions of one transport, which it reaches
// through two callbacks; each session has its own sequence numbers and flow-control windows.
// The driver's connection paths create no such protocol, so the layer is dormant: TDS packets
// go straight to the transport.
//
// Threads: sessions may be used from different threads (one thread per session at a time).
// One thread at a time receives from the transport, and it reads each packet, header and
// payload, in one step; packets for other sessions are queued and their waiting readers
// woken. Every write (DATA, ACK, SYN, FIN) goes out whole under the write lock. A receive
// failure or protocol violation leaves the stream unusable: it is kept and raised to every
// later call.
//
// Memory: a DATA payload is at most MaxPayloadSize bytes ("Length is not valid" above it,
// checked before anything is allocated), and the receive window advances once per DATA
// packet consumed, so a peer can never queue more than the window's few packets.
//
// Lock order: FWriteLock, then FLock. No lock is held while the read callback blocks.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/Exceptions.h"

namespace halvik {

// Every protocol violation and transport failure of the session layer.
class ESMPError : public ECRError {
public:
    explicit ESMPError(std::string message) : ECRError(0, std::move(message)) {}
};

namespace smp {
constexpr uint8_t Smid = 0x53;
constexpr uint8_t FlagSyn = 0x01;
constexpr uint8_t FlagAck = 0x02;
constexpr uint8_t FlagFin = 0x04;
constexpr uint8_t FlagData = 0x08;
constexpr uint32_t HeaderSize = 16;
// The largest DATA payload sent or accepted: one TDS packet of the largest size and more.
constexpr uint32_t MaxPayloadSize = 65536;
constexpr uint32_t InitialWindow = 4;
constexpr size_t MaxSessions = 65535;
}  // namespace smp

// The 16-byte packet header.
struct TSMPPacketHeader {
    uint8_t SMID = smp::Smid;
    uint8_t Flags = 0;
    uint16_t SID = 0;
    uint32_t Length = smp::HeaderSize;  // header plus payload
    uint32_t SeqNum = 0;
    uint32_t Window = 0;

    void Encode(uint8_t* out) const;
    static TSMPPacketHeader Decode(const uint8_t* in);
};

enum class TSMPSessionState : uint8_t { ssEstablished, ssFinReceived, ssFinSent, ssClosed };

// One received DATA payload and how much of it was read.
struct TDataPacket {
    std::vector<uint8_t> Data;
    int32_t ReadPos = 0;
};

// One logical session, owned by its protocol; its fields are guarded by the protocol's FLock.
// A session is dropped once it is closed and its received data is read.
class TSMPSession {
public:
    explicit TSMPSession(uint16_t sid) : FSID(sid) {}

    uint16_t SID() const { return FSID; }
    TSMPSessionState State() const { return FState; }

private:
    friend class TSMPProtocol;

    uint32_t FSendSeqNum = 0;
    uint32_t FHighWaterForSend = smp::InitialWindow;
    uint32_t FRecvSeqNum = 0;
    uint32_t FWindow = smp::InitialWindow;
    uint32_t FLastWindowSent = smp::InitialWindow;
    TSMPSessionState FState = TSMPSessionState::ssClosed;
    uint16_t FSID;
    std::deque<TDataPacket> FReceived;  // oldest first
};

class TSMPProtocol {
public:
    // Writes all of `data` in one call and returns the bytes written.
    using TWriteCallback = std::function<int32_t(std::span<const uint8_t> data)>;
    // Reads up to dest.size() bytes; returns the bytes read, 0 or less at the end or on failure.
    using TReadCallback = std::function<int32_t(std::span<uint8_t> dest)>;

    // Both callbacks must be set ("Invalid data callback methods").
    TSMPProtocol(TWriteCallback writeCallback, TReadCallback readCallback);
    ~TSMPProtocol();

    TSMPProtocol(const TSMPProtocol&) = delete;
    TSMPProtocol& operator=(const TSMPProtocol&) = delete;

    // Opens a session with the lowest free id (sends SYN) and returns its id.
    uint16_t CreateSession();
    // Sends `data` in DATA packets of at most MaxPayloadSize bytes; returns the bytes sent.
    int32_t WriteData(uint16_t sid, std::span<const uint8_t> data);
    // Reads up to dest.size() bytes of the session; waits while none are queued. Returns 0
    // once the peer closed the session (which is then dropped).
    int32_t ReadData(uint16_t sid, std::span<uint8_t> dest);
    // Sends FIN ("Session is not established" unless established or closed by the peer); the
    // session is dropped once both sides have closed it.
    void CloseSession(uint16_t sid);
    // Closes every session (errors ignored) and drops them all.
    void CloseAll();

    // Raises "Session ID is not found" for an id without a session.
    TSMPSessionState SessionState(uint16_t sid);
    bool HasSession(uint16_t sid);
    size_t SessionCount();
    // DATA packets received for the session and not yet read to their end.
    size_t QueuedPacketCount(uint16_t sid);
    // The session's receive window (the highest sequence number it accepts).
    uint32_t ReceiveWindow(uint16_t sid);

    // Receives and handles one packet, as a waiting read or write does (for tests and tools
    // that drive the protocol by hand).
    void ReceivePacket();

private:
    // A packet built under FLock and written after it is released.
    struct TOutgoing {
        std::vector<uint8_t> Bytes;
        bool Any = false;
    };

    TSMPSession& FindSessionLocked(uint16_t sid);
    void RaiseIfBrokenLocked();
    // Under FLock: header of a packet of `session`; DATA counts the sequence number up first.
    TSMPPacketHeader MakeHeaderLocked(TSMPSession& session, uint8_t flags, uint32_t payloadSize);
    void WriteExact(std::span<const uint8_t> bytes);
    void ReadExact(std::span<uint8_t> dest);
    // Under FLock: sends ACK bytes when the window moved two or more past the last one sent.
    TOutgoing TakeAckLocked(TSMPSession& session);
    // Under FLock: FIN, and the state it leads to.
    TOutgoing CloseLocked(TSMPSession& session);
    void SendOutgoing(const TOutgoing& packet);
    // With `lock` held: while `done` is false, receives one packet (when no other thread
    // does) or waits for the thread that does. Returns with `lock` held.
    template <typename TDone>
    void ReceiveUntil(std::unique_lock<std::mutex>& lock, TDone done);
    // Receives one packet; called by the one receiving thread without FLock held.
    void ReceiveOne();
    // Checks and applies one header (and payload) under FLock; returns a FIN to answer.
    TOutgoing HandlePacketLocked(const TSMPPacketHeader& header, std::vector<uint8_t> payload);
    void DropIfClosedLocked(uint16_t sid);

    TWriteCallback FWriteCallback;
    TReadCallback FReadCallback;
    std::mutex FWriteLock;  // one packet on the wire at a time
    std::mutex FLock;       // guards everything below
    std::condition_variable FChanged;  // a packet was handled, or the receiving thread left
    std::map<uint16_t, std::unique_ptr<TSMPSession>> FSessions;
    bool FReceiving = false;   // a thread is receiving from the transport
    std::string FBrokenError;  // the failure that made the stream unusable; empty while sound
};

}  // namespace halvik
