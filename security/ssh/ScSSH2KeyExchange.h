#pragma once

// One SSH-2 key exchange (RFC 4253 sections 7 to 9, RFC 4419, RFC 5656, RFC 8268,
// RFC 8731): the KEXINIT messages and the negotiation of every algorithm, the method's
// messages (fixed-group and group-exchange Diffie-Hellman, ECDH on the NIST curves,
// Curve25519), the exchange hash, the server's host key and signature, the trust decision,
// the six derived keys and the switch to them with NEWKEYS.
//
// The first exchange of a connection runs synchronously inside connect (Run); later ones
// (re-keying) run message by message on the receive thread (Start, ProcessMessage). The
// exchanger reaches its connection only through ISsh2KexConnection.
//
// Strict key exchange (OpenSSH's "kex-strict", the counter-measure to the Terrapin attack):
// the first KEXINIT offers "kex-strict-c-v00@openssh.com" after "ext-info-c"; when the
// server's first KEXINIT names "kex-strict-s-v00@openssh.com" its KEXINIT must be the first
// packet received, nothing but the next expected key-exchange message may arrive until the
// server's first NEWKEYS, and the connection restarts each direction's sequence number at 0
// after every NEWKEYS for the rest of its life.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ScConsts.h"
#include "crypto/ScUtils.h"
#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/ssh/ScSSHConnectionParameter.h"

namespace halvik {

class IHashTransform;
class TSSHDataReader;
class TSSHDataStream;
class TScKey;
class TSymmetricAlgorithm;

// The keys of one direction: the cipher with key and IV set (encrypting outgoing,
// decrypting incoming) and the keyed MAC. No compression: only "none" is negotiated.
struct TSshTransforms {
    TScSymmetricAlgorithm CipherAlgorithm = saAES128_ctr;
    TScHMACAlgorithm MacAlgorithm = hmacSHA2_256;
    std::unique_ptr<TSymmetricAlgorithm> Cipher;
    std::unique_ptr<IHashTransform> Mac;
    bool EncryptThenMac = false;

    TSshTransforms();
    TSshTransforms(TSshTransforms&&) noexcept;
    TSshTransforms& operator=(TSshTransforms&&) noexcept;
    ~TSshTransforms();
};

// What a connection keeps across its exchanges.
struct TSshKexSession {
    // H of the first exchange; empty until that exchange has checked the host key.
    TSecureBytes SessionId;
    // The host-key blob accepted in the first exchange: every re-exchange must present it.
    std::vector<uint8_t> HostKeyBlob;
    // Both sides named the strict markers in the first exchange.
    bool StrictKex = false;
};

// The connection as the exchanger sees it. The real connection and the tests' transport
// implement it.
class ISsh2KexConnection {
public:
    virtual ~ISsh2KexConnection() = default;

    // Sends one payload under the keys in place.
    virtual void SendPayload(std::span<const uint8_t> payload) = 0;
    // The next packet's payload, read synchronously (first exchange only). Every message
    // comes through, IGNORE, DEBUG and DISCONNECT included: the exchanger decides, since a
    // strict exchange refuses them.
    virtual std::vector<uint8_t> ReceivePacket() = 0;
    // Installs one direction's new keys between two packets (TSsh2Packet::SetKeys takes
    // the three parts). When the session's StrictKex is set, that direction's sequence
    // number restarts at 0. The exchanger sends NEWKEYS and installs the outgoing keys
    // right after it; the connection keeps other threads' packets out of that span (and,
    // in a re-exchange, out of the span from the client's KEXINIT on).
    virtual void SetOutgoingKeys(TSshTransforms transforms) = 0;
    virtual void SetIncomingKeys(TSshTransforms transforms) = 0;
    // The parameters, with the connection information (ClientInfo) the exchange reads
    // the offered cipher and MAC lists from and writes the negotiated algorithms to.
    virtual TSshConnectionParameters& GetParameters() = 0;
    virtual TSshKexSession& GetKexSession() = 0;
};

enum TKeyExchangeStatus : uint8_t {
    sINITIAL, sWAIT_INIT, sWAIT_DH_REPLY, sWAIT_DHE_GROUP, sWAIT_DHE_REPLY, sWAIT_ECDH_REPLY,
    sWAIT_NEWKEYS, sFINISHED
};

// The three method families: fixed-group Diffie-Hellman, group exchange, ECDH and Curve25519.
enum class TKexFamily : uint8_t { kfDH, kfGex, kfECDH };

class TKeyExchanger {
public:
    // Group-exchange sizes asked of the server, in bits.
    static constexpr uint32_t GexMinBits = 1024;
    static constexpr uint32_t GexPreferredBits = 2048;
    static constexpr uint32_t GexMaxBits = 8192;

    // The exchange is the connection's first when its session has no identifier yet.
    explicit TKeyExchanger(ISsh2KexConnection& connection);
    TKeyExchanger(const TKeyExchanger&) = delete;
    TKeyExchanger& operator=(const TKeyExchanger&) = delete;
    ~TKeyExchanger();

    // The first exchange, synchronously: KEXINITs, the method, NEWKEYS both ways.
    void Run();
    // A client-started re-exchange: sends KEXINIT; ProcessMessage does the rest.
    void Start();
    // Advances a re-exchange by one received payload. A server KEXINIT with no exchange
    // in progress goes to a fresh exchanger's ProcessMessage.
    void ProcessMessage(std::span<const uint8_t> payload);

    TKeyExchangeStatus GetStatus() const { return FStatus; }
    bool IsPeerStarted() const { return FPeerStarted; }
    TScKeyExchangeAlgorithm GetAlgorithm() const { return FAlgorithm; }
    std::span<const uint8_t> GetExchangeHash() const { return FExchangeHash; }

    // The client's first name (in its order) that the server's list has, compared
    // without regard to case; the lists are split at "," without trimming. Without a
    // match: errorCode, its text followed by " (" client " <-> " server ")".
    static std::string NegotiateAlgorithm(std::string_view clientList, std::string_view serverList,
                                          TScErrorCode errorCode);
    // Key material for one letter (RFC 4253 7.2): HASH(K || H || letter || session_id),
    // extended by HASH(K || H || all so far) up to length bytes. encodedK is K as an
    // mpint, its length field included.
    static TSecureBytes DeriveKey(TScHashAlgorithm hash, std::span<const uint8_t> encodedK,
                                  std::span<const uint8_t> exchangeHash, char letter,
                                  std::span<const uint8_t> sessionId, size_t length);

private:
    void SendKexInit();
    void ProcessKexInit(std::span<const uint8_t> payload);
    void SendMethodInit();
    void ProcessDHGroup(std::span<const uint8_t> payload);
    void SendGexInit();
    void ProcessReply(std::span<const uint8_t> payload);
    void SendNewKeys();
    void ProcessNewKeys(std::span<const uint8_t> payload);

    // The next payload of the first exchange; skips IGNORE, DEBUG and UNIMPLEMENTED
    // unless strict, ends the connect on DISCONNECT.
    std::vector<uint8_t> ReceiveKexPacket();
    // A strict exchange refuses a message out of order; others raise the Part's error.
    [[noreturn]] void Unexpected(uint8_t messageType) const;
    void ExpectType(std::span<const uint8_t> payload, uint8_t messageType) const;

    // The DH private exponent of byteCount random bytes and e = g^x mod p.
    void MakeDHShare(size_t byteCount);
    void CheckServerF() const;
    void ComputeDHSecret();
    void ComputeECDHSecret();
    // Imports K_S and checks it against the negotiated type and the size limits.
    std::shared_ptr<TScKey> ReadHostKey(std::span<const uint8_t> blob) const;
    void ComputeExchangeHash(std::span<const uint8_t> hostKeyBlob);
    void VerifySignature(const TScKey& hostKey, std::span<const uint8_t> signatureBlob);
    void DecideTrust(const TScKey& hostKey, std::span<const uint8_t> hostKeyBlob);
    TSshTransforms CreateTransforms(bool outgoing) const;
    // Zeroes the secrets of this exchange once the keys are derived or it failed.
    void WipeSecrets();
    TScSSHClientInfo& Info() const;

    ISsh2KexConnection& FConnection;
    bool FFirst;                 // the connection's first exchange
    bool FPeerStarted = false;   // the server sent the first KEXINIT of this exchange
    bool FStrict = false;        // strict rules hold for this (first) exchange
    size_t FPacketsBeforeKexInit = 0;
    TKeyExchangeStatus FStatus = sINITIAL;

    std::vector<uint8_t> FPeerKexInit;  // I_S
    std::vector<uint8_t> FOwnKexInit;   // I_C
    TScKeyExchangeAlgorithm FAlgorithm = keCurve25519Sha256;
    TKexFamily FFamily = TKexFamily::kfECDH;
    TScHashAlgorithm FHash = haSHA2_256;
    // What this exchange negotiated (written to the connection information too).
    std::string FHostKeyAlgorithm;
    TScAsymmetricAlgorithm FHostKeyKind = aaRSA;
    TScSymmetricAlgorithm FCipherClient = saAES128_ctr, FCipherServer = saAES128_ctr;
    TScHMACAlgorithm FMacClient = hmacSHA2_256, FMacServer = hmacSHA2_256;
    TScHashAlgorithm FSignatureHash = haSHA1;

    // Diffie-Hellman.
    TBigInteger FP, FG, FX, FE, FF;
    // ECDH and Curve25519.
    TScECName FCurve = x25519;
    std::shared_ptr<TScKey> FEphemeralKey;
    std::vector<uint8_t> FQC, FQS;

    TSecureBytes FSharedSecret;  // K as an mpint, its length field included
    std::vector<uint8_t> FExchangeHash;
    TSecureBytes FSessionId;
};

}  // namespace halvik
