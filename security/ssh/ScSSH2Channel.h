#pragma once

// One channel of an SSH-2 connection (RFC 4254): data sent within the server's window and its
// maximum packet, the own window refilled as the reader takes data, the channel requests of a
// client (shell, exec, subsystem, env, pty-req, window-change) and the channel messages the
// connection routes to it on the receive thread.
//
// Windows. The server may send at most the window the channel has granted: data beyond it ends
// the connection. What the reader has taken is granted back with one WINDOW_ADJUST once it
// reaches half the window, so queued bytes never exceed the window and a slow reader holds the
// server at one window. EXTENDED_DATA (stderr) counts against the window, toward the overrun
// check too, and is granted back at once; its bytes are dropped, and so are those of DATA after
// the server's EOF (RFC 4254 section 5.3), with what came before it left readable. The server's
// window is kept unsigned: an adjust past 2^32 - 1 is a protocol error.
//
// The end. Nothing of a channel follows its CLOSE (RFC 4254 section 5.3). Once our CLOSE is
// sent or due, the channel's data and requests fail with seConnectionClosed on the caller's
// thread (an EOF is left out), and what the receive thread would send for it is left out, as
// OpenSSH leaves it out: the reply a want-reply request of the server asks for, the exit status
// its EOF gives, a window adjust. An error there would end the whole connection, and the server
// may well have sent them before it saw our CLOSE (sshd's keep-alive is such a request). Our
// CLOSE answers the server's also when the server's came while another message of the channel
// was on its way and the channel was unregistered at once: the connection is held from the
// moment our CLOSE is decided until it is out.
//
// Threads: ProcessMessage runs on the receive thread; SendData, the requests, reads and Close
// on the caller's. Sends go through the connection outside the channel's locks, so an
// application thread waits at the connection's send gate holding none of them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/ssh/ScClient.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik {

class TSSHDataReader;
class TSsh2Connection;

class TSsh2Channel final : public TSshChannel {
public:
    // Registers with connection; the window and maximum packet granted come from its
    // parameters.
    TSsh2Channel(TSsh2Connection& connection, TScChannelType channelType);
    ~TSsh2Channel() override;

    // Sends all of data within the server's window (waiting for adjusts up to TimeoutMs, 0:
    // without limit; seTimeoutSession when it runs out). A closed channel or connection fails
    // with seConnectionClosed: a write never reports bytes it did not send.
    void SendData(std::span<const uint8_t> data) override;
    // Sends CLOSE once when open (a send failure is swallowed: the channel closes anyway), or
    // leaves it to the last message of the channel on its way; ends the input and wakes
    // writers.
    void Close() override;
    // Grants back what the reader took, when that reaches half the window.
    void AdjustWindow() override;
    void DoClosed() override {}

    size_t ReadData(std::span<uint8_t> buffer) override;
    size_t ReadToStream(const TReceiveBuffer::TSink& sink) override;

    // Session requests. Subsystem waits up to TimeoutMs for the server's answer (false:
    // refused); shell and exec want no reply (the server closes the channel on failure).
    void SendShell();
    void SendExec(std::string_view command);
    bool SendSubsystem(std::string_view name);
    void SendEnv(std::string_view name, std::string_view value);
    // EOF, left out on a closed channel and once its CLOSE is sent or due.
    void SendEof();

    // A break of lengthMs milliseconds ("break", RFC 4335) and a keep-alive ("keepalive@com"),
    // each waiting up to TimeoutMs for the peer's answer: true for SUCCESS, false for FAILURE
    // or no answer before the channel closed. A FAILURE leaves the channel open (sshd answers
    // the keep-alive so, and a break where the session has no terminal).
    bool SendBreak(uint32_t lengthMs);
    bool SendKeepAlive();
    // "exit-status" of a session this end serves (no reply wanted); kept as ExitStatus when
    // none is known yet. seConnectionClosed once the channel's CLOSE is sent or due.
    void SendExitStatus(uint32_t status);
    // The peer's EOF on a session channel runs the end-of-file hook, and, when the exit-status
    // hook is set, sends the status it gives as "exit-status" (without it, or once the
    // channel's CLOSE is sent or due, nothing is sent). Both run on the receive thread; they
    // may be set at any time.
    void SetOnEndOfFile(std::function<void()> handler);
    void SetOnExitStatus(std::function<void(uint32_t& status)> handler);
    // The terminal a peer's "pty-req" described (a session this end serves).
    TScTerminalInfo Terminal();

    // A terminal for the session ("pty-req", no reply wanted; no terminal modes) and a change
    // of its size ("window-change").
    void SendPtyRequest(const TScTerminalInfo& terminal);
    void SendWindowChange(const TScTerminalInfo& terminal);

    // Drops up to count queued bytes (granted back like bytes read); returns the count.
    size_t SkipData(size_t count);
    // Runs on the receive thread after each piece of data is queued (see TReceiveBuffer).
    void SetOnDataReceived(TReceiveBuffer::TDataHandler handler) { FReceiveBuffer.SetOnDataReceived(std::move(handler)); }
    // A channel the server opened ("forwarded-tcpip"): takes the server's number, window and
    // maximum packet from its open request. ConfirmOpen then sends the confirmation.
    void AcceptOpen(uint32_t remoteNumber, uint32_t window, uint32_t maxPacket);
    void ConfirmOpen();
    // Runs once when the channel closes (the server's CLOSE, Close, or the end of the
    // connection), on whichever thread closes it; set it before the channel is in use.
    void SetOnClosed(std::function<void()> handler);

    // The server's "exit-status", or the signal name of its "exit-signal".
    std::optional<uint32_t> ExitStatus();
    std::string ExitSignal();

    // The receive thread: one message of types 91 to 100 for this channel.
    void ProcessMessage(std::span<const uint8_t> payload);

    uint32_t LocalWindowSize() const { return FLocalWindowSize; }
    // Bytes the server may still send (granted minus received).
    uint64_t LocalWindow();

    // The open messages the connection sends.
    static std::vector<uint8_t> SessionOpen(int32_t localNumber, uint32_t window, uint32_t maxPacket);
    static std::vector<uint8_t> DirectTcpipOpen(int32_t localNumber, uint32_t window, uint32_t maxPacket,
                                                std::string_view host, uint32_t port,
                                                std::string_view originatorHost, uint32_t originatorPort);

private:
    // A message of the channel: refused (seConnectionClosed) once the channel's CLOSE is sent
    // or due, so that nothing of the channel follows its CLOSE.
    void Send(std::span<const uint8_t> payload);
    // The same; false instead of the error when refused.
    bool SendIfOpen(std::span<const uint8_t> payload);
    // Straight to the connection, without the ordering above.
    void SendNow(std::span<const uint8_t> payload);
    // The CLOSE through the connection held when it was decided (nothing when that hold is
    // empty); a failure to send it is the connection's, not the caller's.
    void SendCloseNow(TConnectionHold connection);
    std::vector<uint8_t> RequestMessage(std::string_view name, bool wantReply,
                                        std::span<const uint8_t> fields) const;
    void SendRequest(std::string_view name, bool wantReply, std::span<const uint8_t> fields);
    // Keeps status as ExitStatus when none is known yet and sends "exit-status"; false when
    // the channel's CLOSE is sent or due.
    bool SendExitStatusIfOpen(uint32_t status);
    // Sends a want-reply request and waits for its answer (false: FAILURE, or closed).
    bool SendRequestWaiting(std::string_view name, std::span<const uint8_t> fields);
    // A peer's "pty-req", "env", "shell", "exec" or "subsystem" (this end serving the
    // session): the reply to send; close is set when the channel must close after it.
    uint8_t ServeSessionRequest(const std::string& name, TSSHDataReader& reader, bool& close);
    void ProcessOpenResult(std::span<const uint8_t> payload);
    void ProcessRequest(std::span<const uint8_t> payload);
    // Counts taken bytes and sends their adjust once they reach half the window.
    void Consumed(size_t count);
    void MarkClosed();
    // Waits on event until ready, up to TimeoutMs (0: without limit); seTimeoutSession after.
    void WaitUntil(std::condition_variable& event, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& ready) const;

    const uint32_t FLocalWindowSize;
    const uint32_t FLocalMaxPacket;

    std::mutex FLocalLock;  // guards the two counters below
    uint64_t FGranted;      // bytes the server may still send
    uint64_t FTaken = 0;    // bytes the reader took, not yet granted back

    // Guards the remote window, the maximum packet and the close state below.
    std::mutex FRemoteLock;
    std::condition_variable FRemoteWindowGrown;
    uint64_t FRemoteWindow = 0;
    uint32_t FRemoteMaxPacket = 0;
    bool FCloseSent = false;
    // A close asked for while other messages of the channel were on their way: the last of
    // them sends the CLOSE, so that none follows it (the peer may free the channel's number
    // at once, and dropbear ends the whole connection on a message for a channel it does
    // not know). No thread waits for another: a send stuck behind the peer holds nobody.
    bool FClosePending = false;
    uint32_t FSendsInFlight = 0;
    // The connection the pending CLOSE goes through: the server's CLOSE unregisters the
    // channel at once, before the messages on their way have left, and ours must still
    // answer it; a connection being released waits for the hold.
    TConnectionHold FCloseHold;
    std::function<void()> FOnClosed;  // taken (and so run once) by MarkClosed

    std::mutex FSendLock;  // one data sender at a time, its message buffer
    std::vector<uint8_t> FDataMessage;

    std::mutex FRequestLock;  // guards the request replies and the exit values
    std::condition_variable FRequestAnswered;
    uint32_t FRepliesPending = 0;
    std::vector<bool> FReplies;
    std::optional<uint32_t> FExitStatus;
    std::string FExitSignal;
    TScTerminalInfo FTerminal;
    std::function<void()> FOnEndOfFile;
    std::function<void(uint32_t& status)> FOnExitStatus;
};

}  // namespace halvik
