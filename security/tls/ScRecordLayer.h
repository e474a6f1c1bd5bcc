#pragma once

// The TLS record layer: turns plaintext into protected records (fragmentation, MAC, padding,
// encryption, AEAD, sequence numbers, the TLS 1.3 inner content type) written in place into
// an output pipe, and takes received records apart in the controller's input buffer,
// dispatching them by content type.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"
#include "net/ScPipe.h"
#include "security/tls/ScSSLMessages.h"
#include "security/tls/ScSSLTypes.h"

namespace halvik {

class IScRandom;
class TReceiveBuffer;
class TSymmetricAlgorithm;
class THashAlgorithm;

// The failure for which this side sent an alert; Alert() is what the peer was told.
class EScAlertError : public EScError {
public:
    EScAlertError(TScAlertDescription alert, TScErrorCode code) : EScError(code), FAlert(alert) {}
    // With a text that says more than the code's own.
    EScAlertError(TScAlertDescription alert, TScErrorCode code, const std::string& message)
        : EScError(message, code), FAlert(alert) {}
    TScAlertDescription Alert() const noexcept { return FAlert; }

private:
    TScAlertDescription FAlert;
};

// What the record layer hands to the handshake layer: handshake and change_cipher_spec
// records (their plaintext, valid until the call returns).
class IHandshakeRecords {
public:
    virtual ~IHandshakeRecords() = default;
    virtual TScSSLStatus ProcessHandshakeRecord(std::span<const uint8_t> data) = 0;
    virtual TScSSLStatus ProcessChangeCipherSpec(std::span<const uint8_t> data) = 0;
    // A handshake message has begun in an earlier record and waits for its rest.
    virtual bool MessagePending() const { return false; }
};

// Who renews the keys when a sequence number nears its limit: the handshake layer.
class IRenegotiationTrigger {
public:
    virtual ~IRenegotiationTrigger() = default;
    // A sequence number passed the threshold: start a renegotiation (TLS 1.3: a key
    // update) unless one runs already or this end does not start them.
    virtual void SequenceLimitReached() = 0;
    // A renegotiation or key update this end started waits for the peer's answer.
    virtual bool RenegotiationOutstanding() const = 0;
};

// Threads: records are built under the re-entrant send lock (application writers and the
// alerts of the receiving thread), the pipe is drained under the flush lock (by one thread at
// a time: the controller decides which), and received records are processed by one thread at
// a time (the read state is that thread's).
// Lock order: send lock, then flush lock.
class TRecordLayer {
public:
    // Largest plaintext fragment (RFC 8446 5.1).
    static constexpr size_t MaxFragment = 16384;
    // How far a protected record may exceed its plaintext: RFC 5246 6.2.3 and RFC 8446 5.2.
    static constexpr size_t Expansion12 = 2048;
    static constexpr size_t Expansion13 = 256;
    // Room reserved after a fragment for explicit IV, MAC, padding and tag.
    static constexpr size_t Headroom = 2048;
    // Ignored warning alerts and empty records in a row that we accept (a TLS 1.3
    // change_cipher_spec, dropped, counts as empty); without a cap a peer could keep us
    // spinning.
    static constexpr int MaxWarningsInARow = 5;
    static constexpr int MaxEmptyRecordsInARow = 32;

    // random: the source of explicit IVs and nonce starts (not owned; outlives the layer).
    explicit TRecordLayer(IScRandom& random);
    ~TRecordLayer();

    TRecordLayer(const TRecordLayer&) = delete;
    TRecordLayer& operator=(const TRecordLayer&) = delete;

    // The version whose rules and header bytes apply to both directions.
    void SetProtocol(TScSSLProtocol protocol);
    TScSSLProtocol Protocol() const noexcept { return FProtocol; }
    // The version bytes of records we send (a client's first hello may say {3,1}).
    void SetVersionBytes(uint8_t major, uint8_t minor);

    // Install the keys of one direction and reset its sequence number. cipher has its key
    // (and, for CBC in TLS 1.0, its IV) set; iv is the AEAD salt or nonce (4 to 12 bytes;
    // otherwise decode_error) or ignored; mac is the record MAC (null for AEAD suites).
    // A null cipher is EScError seInvalidInputArgs.
    void SetLocalCipher(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                        std::unique_ptr<THashAlgorithm> mac);
    void SetRemoteCipher(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                         std::unique_ptr<THashAlgorithm> mac);
    bool HasRemoteCipher() const noexcept { return FRead.Cipher != nullptr; }

    // Plaintext limits, kept apart: what we send (the peer's record_size_limit or the
    // agreed max_fragment_length) and what we accept (ours). 1 to MaxFragment.
    void SetSendLimit(size_t limit);
    void SetReceiveLimit(size_t limit);
    size_t SendLimit() const noexcept { return FSendLimit; }
    size_t ReceiveLimit() const noexcept { return FReceiveLimit; }

    // Fragments data into records of at most the send limit (one empty record for empty
    // data) and queues them in the pipe, under the send lock.
    void SendMessage(std::span<const uint8_t> data, TScContentType type);
    // Queues {level, description}; fatal for every error, warning for close_notify,
    // user_canceled and no_renegotiation.
    void SendAlertRecord(TScAlertDescription description);
    // SendAlertRecord (a failure to queue it is dropped), then raises EScAlertError.
    [[noreturn]] void SendAlert(TScAlertDescription description, TScErrorCode code);
    [[noreturn]] void SendAlert(TScAlertDescription description, TScErrorCode code, const std::string& message);
    // Sends close_notify once: nothing when we sent one already.
    void SendCloseNotify();

    // Protects one fragment (at most the send limit) into out, which holds at least
    // fragment.size() + 5 + Headroom bytes; returns the record's size with its header.
    size_t ProtectRecord(TScContentType type, std::span<const uint8_t> fragment, std::span<uint8_t> out);

    // Server end, TLS 1.3, a client hello with early_data that we do not accept (RFC 8446
    // 4.2.10): the client's 0-RTT records are skipped. Without read keys (after a
    // HelloRetryRequest) the records that say application_data are skipped; under the
    // handshake keys, those that do not deprotect. The first other record ends the skipping.
    // What we cannot read we cannot measure by its plaintext: the skipping is bounded by the
    // bytes read, each record's header and ciphertext, at most MaxSkippedEarlyBytes (more is
    // unexpected_message). That is 2^14 bytes of data, the most we would accept, and the
    // framing (header, type and tag) of up to EarlyDataRecordAllowance records, as many as
    // openssl lets that data come in; records that carry little pay their framing in full.
    static constexpr size_t EarlyDataRecordAllowance = 104;
    static constexpr size_t MaxSkippedEarlyBytes = MaxFragment + EarlyDataRecordAllowance * (5 + 1 + 16);
    void SkipEarlyData() noexcept { FSkipEarlyData = true; }

    // Consumes the complete records of input: application data goes to receive, handshake
    // and change_cipher_spec records to the handshake layer, alerts are processed here.
    // needed: bytes still missing for the next header or record (0 when none is begun).
    // Violations send their alert and raise EScAlertError; a peer's fatal alert raises
    // EScError seFailureAlert.
    TScSSLStatus ProcessRecords(TRecordMessage& input, TReceiveBuffer& receive, size_t& needed);

    void SetHandshakeRecords(IHandshakeRecords* handler) noexcept { FHandshake = handler; }
    // Back to the state before a first handshake, for a new session on the same transport:
    // both directions without keys and at sequence 0, TLS 1.2 rules, full limits, no
    // close_notify either way, in handshake. The handshake layer is replaced by the caller.
    void Reset();

    // Records under one key before the keys are renewed: after a Send whose write
    // sequence passed it, and after received records whose read sequence passed it, the
    // trigger is told. While its own renewal is outstanding, a peer that goes on for more
    // than RenegotiationGrace records under the old key gets unexpected_message.
    static constexpr uint64_t RenegotiationThreshold = uint64_t{1} << 24;
    static constexpr uint64_t RenegotiationGrace = 20;
    void SetRenegotiationTrigger(IRenegotiationTrigger* trigger) noexcept { FTrigger = trigger; }
    // For tests: a lower threshold.
    void SetRenegotiationThreshold(uint64_t records) noexcept { FRenegotiationThreshold = records; }
    // TLS 1.0 with a CBC write cipher: an empty application-data record goes before each
    // application-data message, so that the IV of the record carrying data is not the
    // last ciphertext block the peer (and an onlooker) already saw. Not in TLS 1.1 and
    // later, whose records carry their own IV.
    void SetEmptyFragmentBeforeData(bool value) noexcept { FEmptyFragment = value; }
    // The in-handshake flag; clearing it wakes senders waiting for the handshake. Either
    // value ends a pause of the writers.
    void SetHandshaking(bool value);
    bool IsHandshaking() const;
    // Writers pause for pauseMs, or until a handshake begins (then they wait for it): after
    // a server's HelloRequest, data sent in the moment the client's new hello crosses it
    // breaks some clients (OpenSSL 3.0 answers it with decode_error once the new handshake
    // ends), while a client that ignores the request must not stall the writers for good.
    void PauseWriters(int32_t pauseMs);
    // Application data must wait now: a handshake runs, or the writers pause.
    bool WritersWait() const;
    // Application data may be taken now: outside handshakes, and during a renegotiation.
    bool ApplicationDataAllowed() const;
    // Waits until the writers may go on or the layer is released: a pause is waited out, a
    // handshake for at most timeoutMs (< 0: without limit). True when no handshake runs.
    bool WaitHandshake(int32_t timeoutMs);
    // Wakes every waiter for good (the connection closed).
    void ReleaseWaiters();

    // Shutdown state: a close_notify sent and/or received.
    bool CloseNotifySent() const;
    bool CloseNotifyReceived() const;

    // Messages other than application data queued so far (handshake, change_cipher_spec,
    // alerts): all a receive path ever queues, so that it knows when it has output to offer.
    uint64_t ControlMessages() const noexcept { return FControlMessages.load(std::memory_order_relaxed); }

    TScPipe& Pipe() noexcept { return FPipe; }
    std::recursive_mutex& SendLock() noexcept { return FSendLock; }
    std::mutex& FlushLock() noexcept { return FFlushLock; }

    uint64_t ReadSequence() const noexcept { return FRead.Sequence; }
    uint64_t WriteSequence() const noexcept { return FWrite.Sequence; }

private:
    enum class TKind : uint8_t { kNone, kStream, kCbc, kAead };

    struct TDirection {
        std::unique_ptr<TSymmetricAlgorithm> Cipher;
        std::unique_ptr<THashAlgorithm> MAC;
        TKind Kind = TKind::kNone;
        bool ExplicitNonce = false;  // AES-GCM before TLS 1.3: 8 nonce bytes after the header
        size_t BlockSize = 0;
        size_t MacSize = 0;
        std::array<uint8_t, 16> IV{};  // CBC explicit IV, or the 12-byte AEAD nonce base
        uint64_t Sequence = 0;
        std::array<uint8_t, 13> AAD{};
        std::array<uint8_t, 12> Nonce{};
        std::array<uint8_t, 64> MacBuffer{};
    };

    void Install(TDirection& direction, std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                 std::unique_ptr<THashAlgorithm> mac, bool write);
    // Builds the per-record AEAD nonce: base XOR sequence (RFC 7905, RFC 8446 5.3).
    static void SequenceNonce(TDirection& direction);
    // Unprotects the record at input.Offset; sets input.ContentType, DataStart, DataLength.
    // False: a 0-RTT record skipped (nothing set).
    bool Unprotect(TRecordMessage& input, size_t length);
    // Counts a skipped 0-RTT record of this length (its ciphertext) and its header against
    // MaxSkippedEarlyBytes.
    void CountSkippedEarlyData(size_t length);
    void UnprotectCbc(TRecordMessage& input, size_t start, size_t length);
    // SSL 3.0's CBC record after decryption: its padding rule and its MAC.
    void UnprotectSsl3Cbc(TRecordMessage& input, size_t start, std::span<uint8_t> plain);
    // The read MAC of a record whose plaintext is data (dataLength bytes) then MAC: a
    // mismatch, compared in constant time, is bad_record_mac.
    void CheckRecordMac(const TRecordMessage& input, std::span<const uint8_t> plain, size_t dataLength);
    // The header bytes a record MAC takes: all five, or in SSL 3.0 the type and the length
    // (moved to the front of header).
    std::span<const uint8_t> MacHeader(std::span<uint8_t, 5> header) const;
    // False: the record does not deprotect and 0-RTT records are being skipped.
    bool UnprotectAead(TRecordMessage& input, size_t start, size_t length);
    TScSSLStatus ProcessAlert(std::span<const uint8_t> data);
    size_t HeaderLimit() const noexcept;

    IScRandom& FRandom;
    TScSSLProtocol FProtocol = spTls12;
    uint8_t FVersionMajor = 3;
    uint8_t FVersionMinor = 3;
    size_t FSendLimit = MaxFragment;
    size_t FReceiveLimit = MaxFragment;

    // Never pauses its writer: a Send commits every record before the flush drains them,
    // and the caller's buffer bounds what is queued.
    TScPipe FPipe{TScPipeOptions{4096, 0, 0}};

    std::recursive_mutex FSendLock;  // guards FWrite, the pipe's writer and FCloseNotifySent
    std::mutex FFlushLock;           // guards the pipe's reader
    // Written under the send lock; read by the receiving thread without it (its own counts
    // are what it looks for).
    std::atomic<uint64_t> FControlMessages{0};
    TDirection FWrite;
    TDirection FRead;  // the receiving thread's

    IHandshakeRecords* FHandshake = nullptr;  // not owned
    IRenegotiationTrigger* FTrigger = nullptr;  // not owned
    uint64_t FRenegotiationThreshold = RenegotiationThreshold;

    mutable std::mutex FStateLock;  // guards the flags below
    std::condition_variable FHandshakeEvent;
    bool FHandshaking = true;
    bool FHandshakeEnded = false;
    std::chrono::steady_clock::time_point FPauseUntil{};  // writers pause before it
    bool FEmptyFragment = false;  // a first handshake completed: renegotiations interleave with data
    bool FReleased = false;
    bool FCloseNotifySent = false;
    bool FCloseNotifyReceived = false;

    int FWarningsInARow = 0;
    int FEmptyInARow = 0;
    bool FSkipEarlyData = false;  // the receiving thread's, as FRead
    size_t FSkippedEarlyData = 0;  // bytes read of skipped 0-RTT records
};

}  // namespace halvik
