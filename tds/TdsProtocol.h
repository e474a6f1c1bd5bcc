#pragma once

// One TDS connection to one server: chooses and owns the byte transport, carries the packet
// layer (header, writer, exact reads), keeps the connection-wide protocol state (maximum
// packet size, protocol version, whether a response is pending) and the events through which
// the engine reports socket errors and server messages to its owner.
//
// Threads: one request is in flight per connection. The commands take Lock() while they
// send a request or drain a response; the engine itself does not take it. The packet reads
// may run on the background reader thread; the reader's lock keeps them apart. A call that a
// cancel or its time-out stops leaves its request and answer to the connection's conversation
// (TTDSConversation, one per protocol), which finishes them on a thread of its own; the
// connection is busy until then. Every write to the transport holds the send lock.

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
class TTDSConversation;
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

// For tests, which let a held answer go only once a call waits for the connection to finish a
// conversation a cancelled call left: every such wait (the session gate before a decision on
// what the session holds, a command's wait before its request) calls `hook` on the waiting
// thread as it begins (null, as outside tests: none). The driver library does not export it.
using TConversationWaitHook = void (*)();
namespace detail {
inline std::atomic<TConversationWaitHook> ConversationWaitHook{nullptr};
}
inline void SetConversationWaitHook(TConversationWaitHook hook) noexcept {
    detail::ConversationWaitHook.store(hook, std::memory_order_release);
}
inline void PassConversationWait() {
    if (const TConversationWaitHook hook = detail::ConversationWaitHook.load(std::memory_order_acquire))
        [[unlikely]] {
        hook();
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
    // How long SQLEndTran(SQL_ROLLBACK) without SQL_ATTR_CONNECTION_TIMEOUT waits for the
    // connection to finish a cancelled conversation before it ends the link (a rollback too):
    // the call must return (pyodbc's close() rolls back first). It may cost an honest slow
    // connection, never data.
    static constexpr int32_t RollbackFinishMs = 10000;
    // A request this small goes at once from the call's thread after an answer that arrived
    // whole, without asking the transport (see FitsAtOnce): far below the smallest send buffer.
    static constexpr int64_t SmallRequestBytes = 2048;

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

    // Idle: the last answer is read to its end, no attention waits for its acknowledgement
    // and no conversation is being finished (a new request sent before that would get the
    // cancelled answer's rest).
    bool IsIdle() const {
        return FResponseComplete.load() && !FAttentionPending.load() && !FConversationBusy.load();
    }
    void SetResponseComplete(bool value);
    // A packet of the peer's message arrived whole (`last`: the message's last): as
    // SetResponseComplete, and the last one also tells that the peer has every byte written
    // before it (see FitsAtOnce).
    void NoteAnswerPacket(bool last);
    // Set before an attention goes out; cleared when the DONE with the attention bit is read,
    // or when the connection goes.
    bool AttentionPending() const { return FAttentionPending.load(); }
    void SetAttentionPending(bool value) { FAttentionPending.store(value); }
    // The conversation calls leave behind (see TTDSConversation).
    TTDSConversation& Conversation() { return *FConversation; }
    // Whether the conversation is being finished (the connection is busy with it).
    bool Finishing() const { return FConversationBusy.load(); }
    // A call's stop request was set (SQLCancel, its time-out): its waits for the reader's
    // turns, for its request's write and for the conversation look at it.
    void WakeCall();
    // Gives the link up: marks it lost with `text` and shuts the transport down (a blocking
    // write or read on any thread returns). For the rollback's bound and SQLDisconnect.
    void EndLink(const std::string& text) noexcept;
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
    // Sends the stream's payload (after its 8 reserved bytes) as one message; raises
    // SocketException on a short write. A request (any type but an attention) clears the
    // response-complete flag and returns the number of the answer it starts, unique in the
    // process (stored in `answer` before the first byte goes out). With `cancel` (the sending
    // call's stop request): a request whose stop came before it was numbered is not sent at
    // all (WritePackets returns 0 and the protocol stays as it was); a request that does not
    // fit the transport's room goes from the conversation's thread while the call waits, and a
    // stop during that wait raises ETDSOperationCancelled with the request still going (the
    // call then hands its context to the conversation). A request is never cut.
    // The largest request (its 8 bytes of header room included) whose packets a write from the
    // calling thread gives the transport in one write (see WriteMessage).
    static constexpr int64_t OneWriteBytes = 64 * 1024;
    uint64_t WritePackets(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream,
                          std::atomic<uint64_t>* answer = nullptr, const std::atomic<bool>* cancel = nullptr,
                          int session = -1);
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
    // The same without the event, for a failure nobody's call waits for (the conversation's).
    void NoteSocketFailure(const SocketException& e);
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
        return {FEndsWithoutError.load(std::memory_order_acquire),
                FEndsWithError.load(std::memory_order_acquire)};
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
    friend class TTDSConversation;

    // The packet loop of WritePackets; the caller holds the send lock. A `request` passes the
    // send hook's spWriting after its first packet. `oneWrite`: the packets of a message of up to
    // OneWriteBytes are laid out in FOneWrite and given to the transport in one write (one
    // system call, one TLS record for up to 16 KiB) instead of one write a packet; for the
    // calling thread's requests, which the transport takes at once.
    void WriteMessage(uint8_t packetType, uint8_t status, TTDSWriteMemoryStream& stream, bool request = false,
                      bool oneWrite = false);
    // The answer's last packet is read (or its read failed).
    void MarkAnswerRead();
    // Whether `stream` goes at once from the call's thread: a request the transport has room for
    // in bytes, its packets' headers included (TCRVio::SendRoom), so that its write never waits
    // for the peer. Any other request, and every request over a transport that cannot tell (the
    // SSH and HTTP tunnels), is written by the conversation's thread while the call waits (see
    // TTDSConversation::Write), so that a cancel can always free the call. After an answer that
    // arrived whole nothing of ours waits in the send buffer (every byte of the answer carried
    // the peer's acknowledgement of the request before it): a request of at most
    // SmallRequestBytes then goes without asking a transport that can tell.
    bool FitsAtOnce(const TTDSWriteMemoryStream& stream);
    // Sets the lost-link mark with `text` unless it is set.
    void MarkLinkLost(const std::string& text);
    // NoteTransactionState's change: stores it, counts an end, notes that the server reports it.
    void ChangeTransactionState(bool inTransaction, bool afterError) noexcept;

    std::recursive_mutex FLock;  // taken by commands, not by the engine
    // Held by every write to the transport.
    std::mutex FSendLock;
    std::vector<uint8_t> FOneWrite;  // see WriteMessage; under FSendLock, kept between requests
    std::atomic<uint64_t> FPacketsWritten{0};  // packets the transport took, ever
    // Set by the conversation while it has work (see Finishing).
    std::atomic<bool> FConversationBusy{false};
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
    // The last packet of the peer's answer arrived, and nothing was written since (not set by a
    // failure that ends the answer): see FitsAtOnce.
    std::atomic<bool> FAnswerArrived{false};
    // Whether the transport can tell its room at all (TCRVio::SendRoom): 0 not asked yet, 1 yes,
    // 2 never (the tunnels).
    std::atomic<uint8_t> FSendRoomTold{0};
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
    // Last: made after, and ended before, everything it uses (its destructor joins its thread).
    std::unique_ptr<TTDSConversation> FConversation;
};

}  // namespace halvik
