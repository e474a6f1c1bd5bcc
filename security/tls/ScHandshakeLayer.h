#pragma once

// The base of the client and server handshake layers: reassembles handshake messages from
// records, keeps the transcript, takes change_cipher_spec records and installs new keys in
// the record layer, with the rules that keep a key change clean (RFC 8446 5.1).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "security/tls/ScHandshakeProtocol.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSSLMessages.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScTLSCertificateChain.h"

namespace halvik {

class TSymmetricAlgorithm;
class THashAlgorithm;

// Owned by the secure controller beside its record layer, which it reaches by reference
// (the record layer outlives it). Records are handed in by the thread that processes
// received records; messages are sent under the record layer's send lock.
class THandshakeLayer : public IHandshakeRecords, public IRenegotiationTrigger {
public:
    // The largest handshake message we buffer: the 24-bit length would let a peer make us
    // hold 16 MiB per message. Certificate chains stay far below it.
    static constexpr size_t MaxMessageSize = 256 * 1024;

    THandshakeLayer(TRecordLayer& recordLayer, TScSSLConnectionEnd end);
    ~THandshakeLayer() override;

    THandshakeLayer(const THandshakeLayer&) = delete;
    THandshakeLayer& operator=(const THandshakeLayer&) = delete;

    // Splits the record into messages and hands each complete one to
    // ProcessHandshakeMessage; bytes of an incomplete message wait for the next record.
    // An empty record is decode_error; a message above MaxMessageSize is refused with
    // illegal_parameter when its header arrives, as OpenSSL and BoringSSL do.
    TScSSLStatus ProcessHandshakeRecord(std::span<const uint8_t> data) override;
    // One byte of value 1 (else unexpected_message). TLS 1.3: dropped while the handshake
    // runs and the peer's Finished has not come, between the parts of a split message too
    // (RFC 8446 5, D.4); otherwise unexpected_message. Earlier versions: when
    // ChangeCipherSpecExpected says so, and with no partial message pending (else
    // unexpected_message), the remote keys change (ChangeRemoteCipher).
    TScSSLStatus ProcessChangeCipherSpec(std::span<const uint8_t> data) override;
    bool MessagePending() const override { return !FPending.empty(); }

    // Installs keys for one direction. Installing read keys is a key change: the message
    // that causes it must end its record and leave nothing to reassemble.
    void InstallRemoteKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                           std::unique_ptr<THashAlgorithm> mac);
    void InstallLocalKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::span<const uint8_t> iv,
                          std::unique_ptr<THashAlgorithm> mac);

    // Starts the handshake: the client's first flight (nothing at the server end).
    virtual void SendClientHello() {}

    // The protocol object of the negotiated version (owned); null until a version is
    // chosen.
    void SetProtocol(std::unique_ptr<THandshakeProtocolService> protocol) { FProtocol = std::move(protocol); }
    THandshakeProtocolService* Protocol() const noexcept { return FProtocol.get(); }

    // Renegotiation and key updates. StartRenegotiation does nothing while a handshake,
    // renegotiation or key update runs; otherwise TLS 1.3 sends a KeyUpdate asking for
    // one in return, and earlier versions run the concrete layer's Renegotiate.
    void StartRenegotiation();
    // Whether this end renews its keys by itself at the record limit: the server, or a
    // client configured for client-initiated renegotiation.
    void SetRenewKeysAtLimit(bool value) noexcept { FRenewKeysAtLimit = value; }
    void SequenceLimitReached() override;
    bool RenegotiationOutstanding() const override { return FRenegotiating; }
    // TLS 1.3: sends a KeyUpdate, then moves this end's write side to its next
    // application secret (under the send lock, so that no record slips between).
    void SendKeyUpdate(TScKeyUpdateRequest request);
    // TLS 1.3: the peer's KeyUpdate (taken here once a protocol object is set; before, the
    // concrete layer gets it): a body of other than one byte is decode_error, a
    // request other than 0 or 1 illegal_parameter; the read side moves to the peer's next
    // secret (the message must end its record); a request is answered with a KeyUpdate
    // of our own once the record is found to end there (RFC 8446 4.6.3).
    void ProcessKeyUpdate(THandshakeMessage& message);

    // Writes the message's header, adds it to the transcript (unless it is HelloRequest or
    // KeyUpdate) and sends it as a handshake record.
    void SendHandshakeMessage(THandshakeMessage& message);

    // The certificate_list of a TLS 1.2-and-earlier Certificate message (RFC 5246 7.4.2):
    // lengths beyond the message or a certificate that does not load are decode_error
    // (EScProtocolError seInvalidMessage).
    static std::vector<std::shared_ptr<TScCertificate>> ReadCertificateList(THandshakeMessage& message);
    static void WriteCertificateList(THandshakeMessage& message,
                                     std::span<const std::shared_ptr<TScCertificate>> certificates);
    // TLS 1.3's certificate_list (RFC 8446 4.4.2): each entry followed by its extensions,
    // written empty. Reading gives the list without them, in the form above; an entry or
    // extension block that overruns is EScError seInvalidMessage.
    static void WriteTls13CertificateList(THandshakeMessage& message,
                                          std::span<const std::shared_ptr<TScCertificate>> certificates);
    static std::vector<uint8_t> Tls13CertificateListAsTls12(THandshakeMessage& list);
    // The certificate_types, supported_signature_algorithms and certificate_authorities of
    // a TLS 1.2 CertificateRequest (RFC 5246 7.4.4); the names as DER. decode_error when
    // lengths overrun or a name does not parse. Without withSchemes the TLS 1.0/1.1 form
    // (RFC 4346 7.4.4: no supported_signature_algorithms).
    struct TCertificateRequest {
        std::vector<uint8_t> Types;
        std::vector<uint16_t> SignatureSchemes;
        std::vector<std::vector<uint8_t>> Authorities;
    };
    static TCertificateRequest ReadCertificateRequest(THandshakeMessage& message, bool withSchemes = true);

    // The peer's Certificate message: an empty list from a server is decode_error; a DSA key
    // handshake_failure; an RSA key under 1024 bits insufficient_security; then the chain is
    // verified (unless trusted by configuration) and the first status found is
    // bad_certificate with its error code. The leaf becomes the session's peer certificate.
    void ProcessCertificate(THandshakeMessage& message, const TScTLSVerifyOptions& options, bool trustPeer);
    const std::shared_ptr<TScCertificate>& RemoteCertificate() const noexcept { return FRemoteCertificate; }

    // Every handshake message so far, each with its header, in order.
    std::span<const uint8_t> Transcript() const noexcept { return FTranscript; }
    void AddToTranscript(std::span<const uint8_t> message);
    // Drops the transcript (its bytes wiped) once a handshake has ended, and before a new
    // handshake over the connection (renegotiation).
    void ClearTranscript() noexcept;

    TScHandshakeType State() const noexcept { return FState; }
    TScSSLConnectionEnd ConnectionEnd() const noexcept { return FEnd; }
    TScSSLSessionInfo& SessionInfo() noexcept { return FSessionInfo; }
    // A copy for another thread. The session changes under SessionInfoLock, taken after the
    // record layer's send lock: while records are taken apart (a renegotiation rewrites it, the
    // peer's tickets after the handshake add to it), as a handshake starts and as a server
    // issues tickets; the application may ask meanwhile. Recursive: a renegotiation starts
    // inside a record, and a certificate check may ask too.
    TScSSLSessionInfo CopySessionInfo() const {
        std::scoped_lock lock(FSessionInfoLock);
        return FSessionInfo;
    }
    std::recursive_mutex& SessionInfoLock() const noexcept { return FSessionInfoLock; }
    TRecordLayer& RecordLayer() noexcept { return FRecordLayer; }
    // Bytes of an incomplete message carried over to the next record.
    size_t PendingBytes() const noexcept { return FPending.size(); }

protected:
    // One complete message of the peer (a view on the record or the reassembly buffer,
    // valid during the call).
    virtual void ProcessHandshakeMessage(THandshakeMessage& message) = 0;
    // Runs after a message is in the transcript.
    virtual void DoNextStep(TScHandshakeType type) { (void)type; }
    // Whether a change_cipher_spec may come now (TLS 1.2 and earlier); none by default.
    virtual bool ChangeCipherSpecExpected() const { return false; }
    // Installs the pending read keys after a change_cipher_spec.
    virtual void ChangeRemoteCipher() {}
    // TLS 1.2 and earlier: starts a renegotiation (the client's new hello).
    virtual void Renegotiate() {}
    // A renegotiation this end started has ended.
    void RenegotiationDone() noexcept { FRenegotiating = false; }
    // Hands the protocol object the transcript bytes it has not seen yet.
    void SyncTranscript();
    // The client's random followed by the server's, as key derivation and signatures take them.
    std::vector<uint8_t> Randoms() const;
    // A message this step does not take: unexpected_message, fatal.
    [[noreturn]] void Unexpected();

    TScHandshakeType FState = htNothing;
    std::vector<uint8_t> FClientRandom, FServerRandom;
    size_t FSynced = 0;  // transcript bytes already given to the protocol object

private:
    // TLS 1.3: moves one direction to its next application secret and installs its keys.
    void RenewKeys(TCipherPart part);
    // Runs the messages complete in bytes; returns the bytes of an incomplete tail.
    size_t ProcessMessages(std::span<const uint8_t> bytes);

    TRecordLayer& FRecordLayer;
    const TScSSLConnectionEnd FEnd;
    std::vector<uint8_t> FPending;  // an incomplete message from earlier records
    std::vector<uint8_t> FWork;     // the pending bytes with the new record appended
    std::vector<uint8_t> FTranscript;
    TScSSLSessionInfo FSessionInfo;
    mutable std::recursive_mutex FSessionInfoLock;  // see CopySessionInfo
    std::shared_ptr<TScCertificate> FRemoteCertificate;
    bool FReadKeysChanged = false;  // set by InstallRemoteKeys while a message runs
    std::unique_ptr<THandshakeProtocolService> FProtocol;
    bool FRenewKeysAtLimit;
    // A renewal this end started is outstanding: written under the send lock, read by the
    // receiving thread's sequence watch without it.
    std::atomic<bool> FRenegotiating{false};
    bool FKeyUpdateRequested = false;  // the peer's KeyUpdate asks for ours, once its record is checked
};

}  // namespace halvik
