#pragma once

// One client connection of the SSH-2 protocol over a connected transport: the identification
// exchange, the first key exchange, packets sent through one builder under one lock, packets
// received on the transport's receive thread and dispatched (transport messages, re-keying,
// global requests and their replies, channel opens), keep-alives and the end of the
// connection.
//
// Re-keying. A re-exchange starts when either direction has carried the byte limit since the
// last one (RekeyLimit; 0 turns the byte limit off, but a cipher of 64-bit blocks re-keys after
// 1 GiB whatever the setting) or 2^31 packets. One lock guards the exchanger and the counters:
// a trigger while an exchange runs does nothing.
//
// The send gate. From the client's KEXINIT of a re-exchange to its NEWKEYS only key-exchange
// messages and DISCONNECT go out, and between the NEWKEYS and the new keys nothing. Other threads wait at the
// gate; the receive thread never waits there: what it sends meanwhile (replies, refusals) is queued and
// written in order right after the NEWKEYS, under the new keys.
//
// The end. Every way a connection ends (Disconnect, Close, a receive error, a failed write, the
// keep-alive, the server's DISCONNECT or close, the destructor) goes through End, in one order:
// the DISCONNECT, when one is due, is tried first, without waiting behind a stuck send (at most
// DisconnectLockWaitMs for a send that is moving bytes, not at all for one that has moved none
// for DisconnectStuckMs, or for the keep-alive's); then the socket is shut down, so that every
// send and receive blocked on it returns; then the connection is marked closed (every later send
// fails with seConnectionClosed) and its channels are closed; then the handlers are told: the
// error that ended it reaches OnConnectionError once (the first end's), OnDisconnected once; the
// transport is closed last. The socket object itself lives until the destructor has closed the
// connection and waited for every busy sender (TSshConnection::ReleaseResources), so that a
// sender that fails meanwhile ends the connection on a socket that is still there. A receive
// error (framing, MAC, protocol, a failed re-exchange) ends the connection with DISCONNECT reason
// 5 for a MAC error, else 2, and the error's text; the keep-alive with reason 11 and
// seTimeoutSession's text. Events run on the process-wide event processor's thread, never on
// the receive thread.
//
// A peer that stops reading. Sends are bounded by the transport's send time-out (the SSH client
// sets its Timeout there), by the transport's rule for writes a peer may stop taking
// (TCRVio::WriteWhole): a packet's write ends when the peer takes no byte of it within the
// time-out, or when it is not out within the time-out plus one second per TCRVio::MinWriteRate
// bytes (sePeerStoppedReading, "the peer has stopped reading"); a steady peer, however slow
// above that pace, is never ended. The peer takes bytes when the kernel accepts them and when
// the peer acknowledges bytes queued before (the kernel reports room only once a third of its
// send buffer is free). A write that fails, also part-way through a packet, ends the connection
// without a DISCONNECT (the packet's sequence number is spent).
//
// The keep-alive counts the server's silence, as OpenSSH's client does: its signs of life are
// what comes from it, every packet received, and what it takes of our sends: room it makes for
// a send that waits for some, and, at any time (also after the last write returned, while the
// socket's buffer drains at the server's pace), bytes it acknowledges that had waited in that
// buffer since before the keep-alive's previous look (TSendProgress::Taken). Our own bytes
// going into the socket's buffer are none, and neither are bytes acknowledged as soon as they
// are sent, which a peer's kernel does while its receive window is open, also when the server
// above it froze: an application that keeps sending a little to a server that froze would
// otherwise keep the connection up until the buffers are full. The keep-alive looks every KeepAliveTickMs (or
// every interval, when shorter); once nothing has lived for the interval it sends a probe (a
// global request, never waiting for the send lock: a stuck send leaves it out), another after
// each further interval, and after the interval times (count + 1) of silence it ends the
// connection. So a connection that receives, or whose sends the server takes, is never ended
// by it, and a server that stops answering and reading is ended the interval times
// (count + 1) after its last sign of life.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ScError.h"
#include "security/ssh/ScClient.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHConnectionParameter.h"

namespace halvik {

class TSSHDataReader;
class TSSHDataStream;
class TSsh2Channel;
class TScIntervalProcessor;
class TSsh2Connection;

// SSH_MSG_DISCONNECT reason codes the client sends (RFC 4253 section 11.1).
constexpr uint32_t DisconnectProtocolError = 2;
constexpr uint32_t DisconnectMacError = 5;
constexpr uint32_t DisconnectByApplication = 11;

// The receiving framing of a connection: hands packets, errors and the socket's close on.
class TSsh2ConnectionHandler final : public TSsh2DataHandler {
public:
    explicit TSsh2ConnectionHandler(TSsh2Connection& connection) : FConnection(connection) {}
    void OnPacket(TSsh2Packet& packet) override;
    void OnError(const Exception& error) override;
    void OnClosed() override;

private:
    TSsh2Connection& FConnection;
};

class TSsh2Connection : public TSshConnection, public ISsh2KexConnection {
public:
    // The bytes after which a cipher of 64-bit blocks re-keys (RFC 4344 section 3.2), and the
    // packets after which every cipher does.
    static constexpr uint64_t SmallBlockByteLimit = uint64_t{1} << 30;
    static constexpr uint64_t PacketLimit = uint64_t{1} << 31;
    // The keep-alive request (a name the server does not know: any answer will do).
    static constexpr std::string_view KeepAliveRequest = "keepalive@com";
    // How long the DISCONNECT that ends a connection waits for a send in progress, and how long
    // a send in progress may have seen the peer take nothing before it counts as stuck (no wait
    // at all then).
    static constexpr int32_t DisconnectLockWaitMs = 1000;
    static constexpr int32_t DisconnectStuckMs = 200;
    // How often the keep-alive looks at the silence (every interval when that is shorter).
    static constexpr uint32_t KeepAliveTickMs = 250;

    explicit TSsh2Connection(const TSshConnectionParameters& parameters);
    ~TSsh2Connection() override;

    // OpenTransport, RequestUserAuthService, Authenticate, then StartReceiving.
    void Connect(TCRVio& vio) override;
    // The socket on vio, the identification exchange and the first key exchange, all on the
    // calling thread. On failure the socket is dropped and the error passes on.
    void OpenTransport(TCRVio& vio);
    // Marks the connection connected, starts the receive pump and the keep-alive.
    void StartReceiving();
    // The "ssh-userauth" service request (an EXT_INFO before the answer is read).
    void RequestUserAuthService();
    // "none" first (accepted: done), then the parameters' method, on the connecting thread;
    // seAuthenticationFailed with the methods the server still offers when refused.
    void Authenticate();
    // The server's "server-sig-algs" from EXT_INFO (empty when none came).
    const std::string& ServerSignatureAlgorithms() const { return FServerSigAlgs; }

    void ExchangeIdentification() override;
    TDataPacket& ReceiveData(size_t minCount) override { return ReadFromSocket(minCount); }
    // Ends the connection (when not closed yet) with DISCONNECT reason 11 and message.
    void Disconnect(const std::string& message) override;
    // Ends the connection without a DISCONNECT.
    void Close() override;
    void SendIgnore(std::string_view text) override;
    // SSH_MSG_IGNORE carrying data as its string.
    void SendIgnoreData(std::span<const uint8_t> data);
    // Sends one message of the connection or a channel; once keys are in place an IGNORE with
    // the same bytes follows at the parameters' MsgIgnoreRate (in percent).
    void SendMessage(std::span<const uint8_t> payload);

    // ---- ISsh2KexConnection
    // Sends one payload (seConnectionClosed once closed). Waits at the send gate, or, on the
    // receive thread, queues the payload there.
    void SendPayload(std::span<const uint8_t> payload) override;
    // Synchronously, before the receive pump runs: the next packet, whatever its type. A
    // framing or MAC error sends the DISCONNECT before it passes on.
    std::vector<uint8_t> ReceivePacket() override;
    void SetOutgoingKeys(TSshTransforms transforms) override;
    void SetIncomingKeys(TSshTransforms transforms) override;
    TSshConnectionParameters& GetParameters() override { return FParameters; }
    TSshKexSession& GetKexSession() override { return FKexSession; }

    // Synchronously: the next packet that is not IGNORE or DEBUG; a DISCONNECT fails with
    // seConnectionClosedWithMessage.
    std::vector<uint8_t> ReceiveMessage();

    // Starts a client re-exchange unless one runs (or the connection is not up).
    void StartKeyExchange();
    bool IsKeyExchangeInProgress();
    // Re-exchanges finished since connect, started by either side.
    uint32_t CompletedReExchanges();

    // Sends a global request with want-reply and waits up to timeoutMs for its answer: true
    // for REQUEST_SUCCESS, false for REQUEST_FAILURE, none without an answer in time or when
    // the connection ended.
    std::optional<bool> RequestGlobal(std::string_view name, uint32_t timeoutMs);

    bool IsConnected();

    // Remote forwarding: asks the server to listen on host:port ("tcpip-forward") and waits up
    // to timeoutMs for the answer; connections it forwards from there go to destHost:destPort.
    // Returns the port the server listens on (the one it chose for port 0), or -1 when it
    // refused or did not answer in time. seWrongHostname for an empty host.
    int32_t RequestRemoteForwarding(const std::string& host, int32_t port, const std::string& destHost,
                                    int32_t destPort, uint32_t timeoutMs);
    // Asks the server to stop listening ("cancel-tcpip-forward"), without waiting, and
    // forgets the forwarding at once.
    void CancelRemoteForwarding(const std::string& host, int32_t port);
    // The destination of the remote forwarding on port (false when there is none).
    bool FindRemoteForwarding(int32_t port, std::string& destHost, int32_t& destPort);

    // Whether a "session" channel the peer opens may be accepted (through the parameters'
    // OnOpenSessionChannel): never for a client.
    virtual bool AcceptSessionChannel() { return false; }
    // Accepts a channel the peer asked to open: CHANNEL_OPEN_CONFIRMATION with the request's
    // numbers. The caller owns the channel. Only while the request's handler runs (the
    // parameters' OnRemotePortForwarding or OnOpenSessionChannel), and once: otherwise
    // seOpenChannelError and nothing is sent.
    std::unique_ptr<TSsh2Channel> ConfirmChannelOpen(const TChannelRequest& request);

    // Opens a channel and waits up to timeoutMs for the server's answer; seOpenChannelError
    // with the server's reason when refused, seTimeoutSession without an answer. The caller
    // owns the channel.
    std::unique_ptr<TSsh2Channel> OpenSessionChannel(uint32_t timeoutMs);
    // seWrongHostname for an empty host.
    std::unique_ptr<TSsh2Channel> OpenDirectTcpipChannel(std::string_view host, uint32_t port,
                                                         std::string_view originatorHost,
                                                         uint32_t originatorPort, uint32_t timeoutMs);

private:
    friend class TSsh2ConnectionHandler;

    // A want-reply global request waiting for its answer.
    struct TGlobalReply {
        std::mutex Lock;
        std::condition_variable Answered;
        bool Done = false;
        bool Success = false;
        std::vector<uint8_t> Data;  // what follows the reply's type byte
        bool Abandoned = false;     // the requester stopped waiting
        // Run on the receive thread with the data when a success comes after the requester
        // stopped waiting.
        std::function<void(std::span<const uint8_t> data)> OnLateSuccess;
    };

    struct TRemoteForwarding {
        int32_t Port;
        std::string DestHost;
        int32_t DestPort;
    };

    // The state of authentication: the request to send next.
    enum class TAuthStep : uint8_t { asNone, asMethod, asSignKey, asFallback, asFinished };

    void SendAuthRequest();
    // Reads replies until one decides the step: true for success (or PK_OK).
    bool ProcessAuthReply();
    void WritePasswordRequest(TSSHDataStream& out) const;
    void WriteKeyboardInteractiveRequest(TSSHDataStream& out) const;
    void AnswerInfoRequest(std::span<const uint8_t> payload);
    void ReadExtInfo(std::span<const uint8_t> payload);
    std::vector<uint8_t> SignAuthRequest(std::span<const uint8_t> data) const;

    void ProcessPacket(std::span<const uint8_t> payload);
    void DispatchPacket(std::span<const uint8_t> payload);
    void DispatchKexMessage(std::span<const uint8_t> payload);
    void HandleGlobalRequest(std::span<const uint8_t> payload);
    void HandleGlobalReply(std::span<const uint8_t> payload);
    void HandleForwardedOpen(TSSHDataReader& reader, uint32_t senderChannel, uint32_t window, uint32_t maxPacket);
    void RefuseChannelOpen(uint32_t senderChannel, uint32_t reason);
    // Hands the peer's open request to handler; refuses it when the handler returns or fails
    // without accepting it (a SocketException as a failed connect, else as prohibited).
    void OfferChannelOpen(const TChannelRequest& request,
                          const std::function<void(const TChannelRequest&)>& handler);
    // Sends a want-reply global request (name, then fields) and waits up to timeoutMs: the
    // answer, or none without one in time or when the connection ended.
    std::shared_ptr<TGlobalReply> RequestGlobalWithFields(std::string_view name, std::span<const uint8_t> fields,
                                                          uint32_t timeoutMs,
                                                          std::function<void(std::span<const uint8_t>)> onLateSuccess = {});
    void SendCancelRemoteForwarding(const std::string& host, int32_t port);
    void HandleChannelOpen(std::span<const uint8_t> payload);
    void DispatchChannelMessage(std::span<const uint8_t> payload);
    std::unique_ptr<TSsh2Channel> OpenChannel(std::unique_ptr<TSsh2Channel> channel,
                                              std::span<const uint8_t> openMessage, uint32_t timeoutMs);
    void HandleReceiveError(const Exception& error);
    void HandleSocketClosed();
    // OnConnectionError with error, once per connection.
    void ReportError(const EScError& error);

    // How long a send may wait for the send lock and the gate: without limit, up to
    // DisconnectLockWaitMs, or not at all.
    enum class TSendWait : uint8_t { swWait, swBriefly, swNever };

    // Sends payload; reply joins the queue of pending answers as the request is written.
    // False, with nothing sent, when the wait allowed is over first (never for swWait); a
    // brief wait ends at once behind a send that is stuck. A write that fails ends the
    // connection.
    bool Send(std::span<const uint8_t> payload, const std::shared_ptr<TGlobalReply>& reply,
              TSendWait wait = TSendWait::swWait);
    // Under the send lock: builds and writes one packet; room the server makes for it while
    // it waits is a sign of life for the keep-alive. A failed write closes the connection for
    // sends at once (part of the packet may be out).
    void WritePacket(std::span<const uint8_t> payload);
    void SendDisconnectQuietly(uint32_t reason, std::string_view message,
                               TSendWait wait = TSendWait::swBriefly) noexcept;
    // After a failed write: ends the connection, then the failure passes on (the write bound's
    // as sePeerStoppedReading, which is also what the connection reports).
    [[noreturn]] void EndAfterWriteFailure(std::exception_ptr failure);

    // How a connection ends (see End).
    struct TEnding {
        bool Disconnect = false;  // a DISCONNECT is due
        uint32_t Reason = 0;
        std::string Message;
        TSendWait Wait = TSendWait::swBriefly;
        std::optional<EScError> Error;  // what ended it, for OnConnectionError
        bool CloseSocket = true;        // false when the socket is closing already
    };
    // The one way a connection ends (see the head of this file); every step is done once, so
    // that ends that meet (a receive error and the failed write it causes, the socket's close
    // notification inside a close) find them done. The first end's DISCONNECT and error count.
    void End(const TEnding& ending) noexcept;
    void ShutdownSocket() noexcept;
    // Adds to a direction's counters and starts a re-exchange at a limit.
    void Count(bool outgoing, size_t bytes);
    void StartKeyExchangeLocked();
    uint64_t ByteLimit() const;
    // Marks the connection closed for sends and wakes everything waiting on it.
    void MarkClosed();
    void CloseSocketQuietly() noexcept;
    void PostEvent(std::function<void()> event);
    static void KeepAliveTick(void* data, void* sender);
    void KeepAlive();
    // At a keep-alive look: true when the server took bytes of ours since the previous look that
    // had waited in the socket's buffer since the look before it (see the head of this file).
    bool TookWaitingBytes();

    TSshConnectionParameters FParameters;
    TSshKexSession FKexSession;
    TSsh2ConnectionHandler FHandler{*this};

    // Guards the outgoing packet and sequence number, the gate and its queue, the pending
    // replies and FSendClosed. Never held while waiting for the receive thread; held through a
    // write, which the transport's send time-out bounds.
    std::mutex FSendLock;
    std::condition_variable FGateOpened;
    TSsh2Packet FPacket;
    uint32_t FSequenceOut = 0;
    std::atomic<bool> FKeysInPlace{false};
    bool FGateClosed = false;
    bool FAwaitingOutgoingKeys = false;  // the NEWKEYS is out, the new keys not yet in place
    bool FSendClosed = true;
    // Set by the first End, before anything else it does; read without any lock (under the
    // exchange lock, which comes after the connection's).
    std::atomic<bool> FEnded{true};
    std::vector<std::vector<uint8_t>> FQueued;
    std::deque<std::shared_ptr<TGlobalReply>> FPendingReplies;

    // Guards the exchanger and the re-key counters (taken before the send lock).
    std::recursive_mutex FKexLock;
    std::unique_ptr<TKeyExchanger> FExchanger;
    uint64_t FBytesOut = 0, FBytesIn = 0, FPacketsOut = 0, FPacketsIn = 0;
    bool FSmallBlockOut = false, FSmallBlockIn = false;
    uint32_t FReExchanges = 0;

    std::mutex FStateLock;  // guards the flags below
    bool FConnected = false;
    bool FErrorReported = false;
    bool FDisconnectReported = false;
    std::optional<EScError> FSyncFailure;

    // Authentication (connecting thread only).
    TAuthStep FAuthStep = TAuthStep::asNone;
    std::string FAuthFailures;
    std::string FPublicKeyAlgorithm;
    std::string FServerSigAlgs;

    std::mutex FOfferLock;  // guards FOfferedOpen
    // The peer's channel of the open request whose handler runs (receive thread), until it
    // is accepted.
    std::optional<uint32_t> FOfferedOpen;

    std::mutex FForwardingLock;  // guards the remote forwardings
    std::vector<TRemoteForwarding> FRemoteForwardings;

    // The server's last sign of life (a packet received, room it made for a send): steady-clock
    // ticks.
    std::atomic<int64_t> FLastLife{0};
    // The keep-alive thread's own: the sign of life it last saw and the probes sent since.
    int64_t FKeepAliveLife = 0;
    int32_t FKeepAliveProbes = 0;
    // The keep-alive thread's own: the most the server had taken of our sends at its looks, and
    // what had been written at its previous look and at the look before (-1: not seen yet).
    struct TTakenLook {
        int64_t Taken = -1;
        int64_t Written = -1;
        int64_t WrittenBefore = -1;
    };
    TTakenLook FKeepAliveTaken;
    std::unique_ptr<TScIntervalProcessor> FKeepAlive;
};

}  // namespace halvik
