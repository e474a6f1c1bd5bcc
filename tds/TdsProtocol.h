#pragma once

// One TDS connection to one server: chooses and owns the byte transport, carries the packet
// layer (header, writer, exact reads), keeps the connection-wide protocol state (maximum
// packet size, protocol version, whether a response is pending) and the events through which
// the engine reports socket errors and server messages to its owner.
//
// Threads: one request is in flight per connection. The commands take Lock() while they
// send a request or drain a response; the engine itself does not take it. The packet reads
// may run on the background reader thread; the reader's lock keeps them apart. A cancel may
// come from any thread: the state lock makes its "is this answer still arriving" and the
// attention's pending mark one step with respect to every request sent and every answer's end
// being read, and a cancel from another thread never waits for a send (see SendAttention): what
// it cannot send at once goes out from the request's writer or from the attention sender, a
// thread of the protocol's own, while the send watch, another one, looks at the send.
// Lock order: the send lock, then the state lock (innermost).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Thread.h"
#include "net/CRVio.h"
#include "net/CRVioHandler.h"
#include "net/CRVioSocket.h"
#include "net/ScThreads.h"
#include "net/ScTransportOptions.h"
#include "tds/TdsReader.h"

namespace halvik {

class TTDSWriteMemoryStream;
struct TStreamPage;

// One packet header as read: its type, the payload length after the 8 header bytes, and
// whether the last-packet bit was set.
struct TTDSPacketHeaderInfo {
    uint8_t PacketType = 0;
    int32_t PayloadLength = 0;
    bool Last = false;
};

// Where the read of a packet stands when a receive ends inside it: part of its header, or its
// header and part of its body. Kept by the protocol, so that whoever reads the connection
// next (the background reader's next turn, or a blocking read) goes on from there.
struct TTDSPacketProgress {
    uint8_t Header[8] = {};
    int32_t HeaderFill = 0;  // header bytes received, while fewer than 8
    int32_t BodyLeft = 0;    // body bytes still to come, once the header is complete
    uint8_t PacketType = 0;
    bool Last = false;
    bool AtBoundary() const { return HeaderFill == 0 && BodyLeft == 0; }
};

// Packet types the engine sends.
namespace tdspacket {
constexpr uint8_t Login = 0x02;
constexpr uint8_t Attention = 0x06;
constexpr uint8_t Request = 0x0F;
constexpr uint8_t Response = 0x04;
constexpr uint8_t StatusLast = 0x01;
constexpr uint8_t HeaderSize = 8;
}  // namespace tdspacket

// A server message (ERROR, INFO, EED).
struct TTDSServerErrorContext {
    int32_t Number = 0;
    int32_t Line = 0;  // the low 16 bits are meaningful
    uint8_t State = 0;
    uint8_t Severity = 0;
    std::string Message;
    std::string ServerName;
    std::string ProcName;
};
using TTDSServerErrorContextArray = std::vector<TTDSServerErrorContext>;

// Settings the connector fills before Connect.
struct TTDSConnectionSettings {
    std::string UserName;
    std::string Password;
    std::string AppName;
    std::string ServerName;
    std::string ServerHost;
    std::string Language;
    std::string Database;
    int64_t Reserved = 0;
    std::string Further;
    int32_t Port = 0;
    std::string CltIntName;
};

// How a cancel's attention goes out (TTDSProtocol::SendAttention).
enum class TAttentionSend : uint8_t {
    // The caller waits for the send lock and for the transport: the command's own thread.
    asWait = 0,
    // Never waits for a send: an attention that cannot go at once is owed, to the writer of
    // its request (sent right after the request's last packet) or to the attention sender (sent
    // from the sender's thread as soon as the transport has room; where the transport cannot
    // tell, that thread writes and waits). A time limit's attention: its transport deadline
    // ends a send that stopped.
    asOwe = 1,
    // As asOwe, for the application's cancel: a send that then moves nothing for StuckSendMs
    // ends the transport.
    asOweWatched = 2,
};

// Where a request's way to the server passes the test hook (see SetSendHook): its execution
// runs and its request is about to be built; the request is built and not yet numbered; its
// first packet is written and the rest not; it is written whole.
enum class TSendPoint : uint8_t { spBuilding, spBuilt, spWriting, spWritten };
using TSendHook = void (*)(TSendPoint point);
namespace detail {
inline std::atomic<TSendHook> SendHook{nullptr};
}
// For tests, which hold a request there while another thread cancels its call: every request
// (not a login, not an attention) calls `hook` at each point, on the thread that sends it (null,
// as outside tests: none). The driver library does not export it.
inline void SetSendHook(TSendHook hook) noexcept { detail::SendHook.store(hook, std::memory_order_release); }
inline void PassSendPoint(TSendPoint point) {
    if (const TSendHook hook = detail::SendHook.load(std::memory_order_acquire)) [[unlikely]] {
        hook(point);
    }
}

// The transactions a session's server ended, counted by how the answer that ended each one
// went: with no error in it (a COMMIT or ROLLBACK statement: a procedure's, the application's or
// the driver's own) or with one (a lock-wait time-out or a deadlock the server answered by
// rolling the transaction back, ASE's 12205 and 1205).
struct TTransactionEnds {
    uint32_t WithoutError = 0;
    uint32_t WithError = 0;
    bool operator==(const TTransactionEnds&) const = default;
};

// Whether a server reports its transaction in the DONE status: not known until a DONE carries
// the bit (reported) or the driver's own BEGIN TRANSACTION is answered without it (not reported).
enum class TTransactionReporting : uint8_t { trUnknown, trReported, trNotReported };

// Socket failures: the owner decides whether the caller sees an error (it raises to abort).
using TTDSErrorEvent = std::function<void(int32_t errorCode, const std::string& message, void* sender)>;
using TTDSMessagesEvent = std::function<void(const TTDSServerErrorContextArray& messages, void* sender)>;
using TTDSInfoEvent = std::function<void(const TTDSServerErrorContext& message, void* sender)>;

class TTDSProtocol {
public:
    // The packet sizes a server may announce; any other value leaves the size unchanged.
    static constexpr int64_t MinServerPacketSize = 512;
    static constexpr int64_t MaxServerPacketSize = 65535;
    // How long a send may move nothing after the application's cancel before the transport is
    // ended (asOweWatched): a request is never cut, so a send the server stopped taking would
    // otherwise hold the call, and the connection, for as long as the server lives. Longer than
    // the gaps an honest slow peer leaves between its acknowledgements: over loopback (a local
    // forwarder with the system's buffers) a full window reopens a segment of 64 KiB at a time,
    // 3.3 s apart at 20 KB/s; short enough that a stuck send still ends well within 15 s.
    static constexpr int32_t StuckSendMs = 8000;
    // How long the server may send nothing at all once everything sent after the application's
    // cancel (the attention among it) is with the peer, before the transport is ended: a server
    // acknowledges an attention at once, so a silence this long means that a proxy in front of
    // it stopped passing bytes on, or that it is gone. As long as an abandoned answer's grace.
    static constexpr int32_t SilentAnswerMs = 10000;
    // How often the send watch looks while a cancel's attention is owed or going out, and the
    // attention sender at a transport without room for it.
    static constexpr uint32_t SendWatchSliceMs = 100;

    TTDSProtocol();
    // Shuts the transport down, stops the background reader, then frees the transport.
    virtual ~TTDSProtocol();

    TTDSProtocol(const TTDSProtocol&) = delete;
    TTDSProtocol& operator=(const TTDSProtocol&) = delete;

    // The transport's buffered read and its write. On the background reader's thread the read
    // takes what has arrived (at least one byte), waiting for more together with the reader's
    // wake-up, so that a deadline set while it waits still ends it.
    virtual int32_t Read(std::span<uint8_t> buffer);
    virtual int32_t Write(std::span<const uint8_t> buffer);
    // The background reader's receive on a transport that receives into caller memory
    // (CanReceiveNoWait): what has arrived, scattered over `slices`, without waiting; 0 when
    // nothing is there, -1 at the end of the stream or on a failure (Read then reports it).
    virtual int32_t ReadAvailable(std::span<const iovec> slices);

    // Chooses and creates the transport from the option references and the IP version: with
    // SSL the TLS handler (inside the SSH tunnel when SSH is on too), with SSH alone the SSH
    // tunnel's handler, each under a handler transport; with the HTTP tunnel its transport;
    // otherwise plain TCP (through the proxy settings).
    void CreateVio(const std::string& server, int32_t port);
    virtual void FreeVio();
    // The handler under the transport (TLS or the SSH tunnel; null for TCP).
    TCRIOHandler* IOHandler() const { return FIOHandler.get(); }
    // Takes a transport made elsewhere (an accepted or in-memory one) instead of CreateVio.
    void SetVio(std::unique_ptr<TCRVio> vio) { FVio = std::move(vio); }
    // Copies the settings, stores the events (error and messages events are required) and
    // connects the transport; raises SocketException when that fails.
    virtual void Connect(const TTDSConnectionSettings& settings, TTDSErrorEvent onError,
                         TTDSMessagesEvent onMessages, TTDSInfoEvent onInfo);
    virtual bool CanSendAttention() = 0;

    // Idle: the last answer is read to its end and no attention waits for its
    // acknowledgement (a new request sent before that would get the cancelled answer's rest).
    bool IsIdle() const { return FResponseComplete.load() && !FAttentionPending.load(); }
    // Marking the answer read takes the send lock (see SendAttention).
    void SetResponseComplete(bool value);
    // Set before an attention goes out; cleared when the DONE with the attention bit is read,
    // or when the connection goes.
    bool AttentionPending() const { return FAttentionPending.load(); }
    void SetAttentionPending(bool value) { FAttentionPending.store(value); }
    void SetTimeout(int32_t value);
    void SetReceiveTimeout(int32_t value);
    // The 16-bit version code of the stored protocol version; raises for an unknown one.
    uint16_t GetProtocolVersion() const;
    void SetProtocolVersionValue(uint32_t value) { FProtocolVersion = value; }
    uint32_t ProtocolVersionValue() const { return FProtocolVersion; }

    uint16_t MaxPacketSize() const { return FMaxPacketSize.load(); }
    // Sets the size the client uses (512 when the login record is built).
    void SetMaxPacketSize(uint16_t value) { FMaxPacketSize.store(value); }
    // A packet size the server announced: taken only within 512..65535; returns whether it was.
    bool AcceptServerPacketSize(int64_t value);

    // Packet layer. `session` -1 is the protocol's own transport, the only one used.
    // Sends the stream's payload (after its 8 reserved bytes) as one message under the send
    // lock; raises SocketException on a short write. A request (any type but an attention)
    // clears the response-complete flag and returns the number of the answer it starts, unique
    // in the process; an attention returns 0 (use SendAttention to cancel an answer). With
    // `answer`, that number is stored there before the first byte goes out: a cancel made
    // while the request is written, or once the server has it, finds the answer it may stop.
    // An attention a cancel owes to the request goes out right after its last packet (a
    // request is never cut: a cut one marked last would run truncated text). With `cancel` (the
    // sending command's cancel request), a request whose cancel came before it was numbered is
    // not sent at all: WritePackets returns 0 and the protocol stays as it was. The number's
    // store and the request's load are one step under the state lock and both sequentially
    // consistent, as the cancel's store of its request and its load of the answer number are:
    // either this sees the cancel, or the cancel sees the number and owes its attention to the
    // writer; never neither (see TTDSCommandContext::Cancel).
    uint64_t WritePackets(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                          std::atomic<uint64_t>* answer = nullptr, const std::atomic<bool>* cancel = nullptr,
                          int session = -1);
    // Sends an attention into the answer numbered `answer` when that answer is the one
    // arriving: the last request sent, not read to its end, no attention waiting for its
    // acknowledgement and `cancelSent` (the cancelling command's mark) still clear. The check
    // and the pending mark are one step with respect to every request send and to the read of
    // an answer's last packet: an attention never reaches the answer of a request sent after
    // its own answer ended, and when one goes out, the mark and the pending attention are set
    // before that answer can be seen ended (its reader then reads on to the acknowledgement).
    // With asOwe and asOweWatched it never waits for a send, and it writes only to a transport
    // that has room (TSendRoom::srFree): while its request is still being written the attention
    // is owed to that request's writer; when the send lock is held, or the transport has no
    // room or cannot tell, to the attention sender, which sends it once there is room, or drops
    // it (the pending mark and `cancelSent` cleared) when the answer ends first. An owed one
    // counts as gone out. Returns whether it went out; raises SocketException when the write
    // fails (the attention is then not pending; the mark stays set: one attention per answer).
    bool SendAttention(uint64_t answer, uint8_t status, std::atomic<bool>& cancelSent,
                       TAttentionSend how = TAttentionSend::asWait);
    // One transport read of up to buffer.size() bytes (at least 1); raises SocketException
    // "Connection has been gracefully closed by server" (code -1) at end of stream.
    int32_t ReadChunk(std::span<uint8_t> buffer, int session = -1);
    // Raises "Packet size exceeds max packet length" for a length below 8 or above the
    // maximum; any failure leaves the connection idle.
    TTDSPacketHeaderInfo ReadPacketHeader(int session = -1);
    // A header's fields, checked as ReadPacketHeader checks them (the same failure, and the
    // answer marked read when the header ends it), for a reader that received it itself.
    TTDSPacketHeaderInfo ParsePacketHeader(const uint8_t* header);
    // The packet a receive ended inside of (see TTDSPacketProgress); ReadPacketHeader goes on
    // with it before it reads a new header. Touched only by the holder of the reader's lock.
    TTDSPacketProgress& PacketProgress() { return FPacketProgress; }
    void ReadPacketBody(std::span<uint8_t> buffer, bool last, int session = -1);

    // Hands a socket failure to the error event; raises it when no event is assigned. Any
    // failure but a receive time-out marks the link lost: the peer is gone or the byte stream
    // is cut inside a message, so nothing later on this transport can be understood.
    void HandleSocketError(const SocketException& e, void* sender);
    // Set by HandleSocketError until the next Connect. While set, WritePackets and ReadChunk
    // raise the failure's text at once instead of touching the transport.
    bool LinkLost() const { return FLinkLost.load(); }
    // Once the link is lost, hands its failure to the error event as a new failure would be:
    // for a request that cannot start because the last answer on the link was never read.
    void ReportIfLinkLost(void* sender);
    void DoMessages(const TTDSServerErrorContextArray& messages, void* sender);
    void DoInfo(const TTDSServerErrorContext& message, void* sender);

    // The lock commands take while they send a request or drain a response.
    std::recursive_mutex& Lock() { return FLock; }
    TTDSReader& Reader() { return *FReader; }
    TCRVio* Vio() { return FVio.get(); }

    // The first read-stream page of a freed command, kept for the next command on this
    // connection: a command (a catalog call makes one per call) would otherwise allocate and
    // free 64 KiB, and that free makes the C library shrink the heap and the next command
    // grow it again, each a cross-CPU flush once the reader thread runs. Null when none is
    // kept; a kept page's bytes are stale. Safe from any thread.
    std::unique_ptr<TStreamPage> TakeSparePage();
    void KeepSparePage(std::unique_ptr<TStreamPage> page);
    const TTDSConnectionSettings& Settings() const { return FSettings; }

    void SetOptions(THttpOptions* http, TSSLOptions* ssl, TSSHOptions* ssh, TProxyOptions* proxy) {
        FHttpOptions = http;
        FSSLOptions = ssl;
        FSSHOptions = ssh;
        FProxyOptions = proxy;
    }
    void SetIPVersion(TIPVersion value) { FIPVersion = value; }

    // Raises SocketException with the first failure's text (code -1) once the link is lost.
    void RaiseIfLinkLost() const;

    // The session's transaction as its server reports it: TDS 5.0 DONE status bit 0x0004, "a
    // transaction is in progress". Every token loop on this connection (each command's context,
    // also one reading a cancelled answer to its end) hands each DONE, DONEPROC and DONEINPROC
    // here from TTDSCommandContext::ProcessDone, except the DONE that acknowledges an attention,
    // which says nothing of it; so after an answer is read to its end, this is what its last DONE
    // said. `afterError`: the answer carried an error before this DONE (it counts the end). The
    // DONE path is hot: an unchanged state costs one relaxed load. A spare connection is another
    // session with a protocol of its own. Safe from any thread.
    void NoteTransactionState(bool inTransaction, bool afterError) noexcept {
        if (inTransaction != FInTransaction.load(std::memory_order_relaxed)) [[unlikely]] {
            ChangeTransactionState(inTransaction, afterError);
        }
    }
    // What the last DONE read said (false before any).
    bool ServerInTransaction() const noexcept { return FInTransaction.load(std::memory_order_acquire); }
    // The transactions the DONEs showed ending since the connect, and those the driver found
    // ended on a server that does not report them (CountTransactionEnd).
    TTransactionEnds TransactionEnds() const noexcept {
        return {FEndsWithoutError.load(std::memory_order_acquire), FEndsWithError.load(std::memory_order_acquire)};
    }
    void CountTransactionEnd(bool withError) noexcept;
    TTransactionReporting TransactionReporting() const noexcept {
        return static_cast<TTransactionReporting>(FTransactionReporting.load(std::memory_order_acquire));
    }
    // The driver's own BEGIN TRANSACTION was answered without the bit: the server does not report
    // its transaction (a later DONE with the bit says it does after all).
    void SetTransactionNotReported() noexcept;
    // The session holds no transaction now, as a statement of the driver's own made sure (the
    // pooled reset's rollback, a connection given up): the state is cleared, no end is counted.
    void ForgetTransaction() noexcept { FInTransaction.store(false, std::memory_order_release); }

private:
    // An attention a cancel owes (see SendAttention), and to whom.
    struct TOwedAttention {
        enum class TBy : uint8_t { obNone, obWriter, obSender };
        TBy By = TBy::obNone;
        uint8_t Status = 0;
        std::atomic<bool>* CancelSent = nullptr;  // the cancelling command's mark
    };
    // The send watch's view of what the application's cancel sends and of the server's answer:
    // from the cancel until the attention is acknowledged (or the answer ends).
    struct TWatchedSend {
        bool Armed = false;    // a cancel's send to look at
        bool Writing = false;  // the cancel's attention is being written
        std::chrono::steady_clock::time_point MovedAt;  // the send last moved (or the cancel came)
        uint64_t Packets = 0;                           // FPacketsWritten then
        int64_t Taken = -1;  // what the transport's peer had acknowledged then (-1: it cannot tell)
        int64_t Received = 0;  // the bytes the transport had received from the server then
    };

    // The packet loop of WritePackets; the caller holds the send lock. A `request` passes the
    // send hook's spWriting after its first packet.
    void WriteMessage(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream, bool request = false);
    // A cancel's attention packet of `status`; the caller holds the send lock. A failed write
    // leaves nothing pending.
    void WriteCancelAttention(uint8_t status);
    // The answer's last packet is read (or its read failed): under the state lock.
    void MarkAnswerRead();
    // Under the state lock: owes the attention (see SendAttention), wakes the attention sender
    // (made now if there is none) when it is owed to it, and arms the send watch when `watched`.
    // Raises std::system_error, with nothing owed, when no sender thread can be made.
    void OweAttention(TOwedAttention::TBy by, uint8_t status, std::atomic<bool>& cancelSent, bool watched);
    // Under the state lock: the watch looks at the send (its thread made now when none runs).
    // Raises std::system_error, with nothing armed, when no thread can be made.
    void ArmSendWatch();
    // The bytes the transport's peer acknowledged, ever (-1: it cannot tell).
    int64_t TakenByPeer();
    void DisarmSendWatch();
    // Under the state lock: an owed attention will never go out (its request failed, its
    // answer ended, the transport is ended): nothing is pending, and a command whose mark was
    // set for it no longer waits for an acknowledgement. Nothing when none is owed.
    void DropOwedAttention();
    // The send watch's loop, until `stop` or until nothing is watched (then its thread ends):
    // a look every SendWatchSliceMs while armed.
    void WatchSends(std::stop_token stop) noexcept;
    // The send watch's look, under the state lock (on the watch's thread; it never writes, so
    // that a write that stops cannot stop it): after the application's cancel, ends the
    // transport when what is being sent, or what is sent and not yet taken by the peer, moved
    // nothing for StuckSendMs, or when, all of it with the peer, the server sent nothing for
    // SilentAnswerMs. The writer it then frees may be the attention sender.
    void LookAtSends() noexcept;
    // The attention sender's loop, until `stop`: an attention owed to it goes out once the send
    // lock is free and the transport has room (or cannot tell), from this thread, which waits
    // in the write as long as the transport does.
    void SendOwedAttentions(std::stop_token stop) noexcept;
    // Ends the attention sender; its write in progress ends with the transport, shut down for
    // it. Not under the state lock.
    void StopAttentionSender() noexcept;
    // Sets the lost-link mark with `text` unless it is set.
    void MarkLinkLost(const std::string& text);
    // NoteTransactionState's change: stores it, counts an end, notes that the server reports it.
    void ChangeTransactionState(bool inTransaction, bool afterError) noexcept;
    // Ends and frees the send watch (waits for a look in progress); not under the state lock.
    void StopSendWatch() noexcept;

    std::recursive_mutex FLock;  // taken by commands, not by the engine
    // Held by every write to the transport; only the state lock is taken while it is held.
    std::mutex FSendLock;
    // Guards FAnswer, FWriting, FOwed, FWatchedSend, FSendWatch, FSender and FSenderWriting;
    // the answer's read mark and the attention's pending mark are set under it. Innermost:
    // never held across a send.
    std::mutex FStateLock;
    uint64_t FAnswer = 0;   // the number of the answer of the last request sent or being sent
    bool FWriting = false;  // the request of FAnswer is still being written
    TOwedAttention FOwed;
    TWatchedSend FWatchedSend;
    // The send watch: made by a cancel that needs it, it ends once nothing is watched (a
    // connection keeps no thread for the cancels it once had); stopped with the transport.
    TJThread FSendWatch;
    bool FWatchRunning = false;               // its loop runs (set by ArmSendWatch, cleared by it)
    std::condition_variable_any FWatchWake;  // the watch is disarmed (or stopped)
    // The attention sender: made at the first attention owed to it; ended with the transport.
    TJThread FSender;
    std::condition_variable_any FSenderWake;   // an attention owed to the sender (or its stop)
    bool FSenderWriting = false;               // the sender writes an attention
    std::atomic<uint64_t> FPacketsWritten{0};  // packets the transport took, ever
    std::unique_ptr<TTDSReader> FReader;
    TTDSPacketProgress FPacketProgress;
    std::mutex FSpareLock;                               // guards FSparePages
    std::vector<std::unique_ptr<TStreamPage>> FSparePages;  // at most MaxSparePages
    // The handlers, freed after the transport that uses them: the SSH handler inside TLS
    // (FInnerIOHandler) after the TLS one.
    std::unique_ptr<TCRIOHandler> FInnerIOHandler;
    std::unique_ptr<TCRIOHandler> FIOHandler;
    std::unique_ptr<TCRVio> FVio;
    THttpOptions* FHttpOptions = nullptr;  // the connector's; not owned
    TSSLOptions* FSSLOptions = nullptr;
    TSSHOptions* FSSHOptions = nullptr;
    TProxyOptions* FProxyOptions = nullptr;
    TIPVersion FIPVersion = TIPVersion::ivIPv4;
    TTDSConnectionSettings FSettings;
    std::atomic<bool> FResponseComplete{true};  // written by whichever thread reads the last packet
    std::atomic<bool> FAttentionPending{false};
    std::atomic<bool> FLinkLost{false};
    // See NoteTransactionState. Written by whichever thread reads a DONE (one token loop at a time).
    std::atomic<bool> FInTransaction{false};
    std::atomic<uint8_t> FTransactionReporting{0};  // a TTransactionReporting
    std::atomic<uint32_t> FEndsWithoutError{0};
    std::atomic<uint32_t> FEndsWithError{0};
    mutable std::mutex FLinkLostLock;  // guards FLinkLostText (a cancel thread may fail too)
    std::string FLinkLostText;
    std::atomic<uint16_t> FMaxPacketSize{0};
    uint32_t FProtocolVersion = 0;
    TTDSErrorEvent FOnError;
    TTDSMessagesEvent FOnMessages;
    TTDSInfoEvent FOnInfo;
};

}  // namespace halvik
