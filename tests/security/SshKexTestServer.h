#pragma once

// A test transport for the SSH-2 key exchanger: the client side of ISsh2KexConnection,
// with the server side played in the same object, synchronously. Every payload the client
// sends is answered at once: the answers queue up and ReceivePacket hands them out. The
// server computes its half with our own primitives (ModPow, EC and X25519 keys, RSA, DSA,
// ECDSA and Ed25519 signatures) and its own exchange hash, so a key both sides derive
// alike shows that K, H and the session identifier agree. Knobs make it send each fault a
// hostile server could.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik::test {

// The f the server sends instead of its own.
enum class TForcedF { ffNone, ffZero, ffOne, ffPMinus1, ffP };

// Where an extra message goes in front of the server's packets.
enum class TInjectAt { iaNone, iaKexInit, iaReply, iaNewKeys };

struct TSshKexServerScript {
    std::string KexAlgorithms = "curve25519-sha256";
    std::string HostKeyAlgorithms = "ssh-ed25519";
    std::string Ciphers = "aes128-ctr";
    std::string Macs = "hmac-sha2-256";
    std::string Compression = "none";
    bool Strict = false;                   // names "kex-strict-s-v00@openssh.com"
    bool FirstKexPacketFollows = false;
    bool TrailingKexInit = false;          // a byte after KEXINIT's reserved field
    bool TrailingReply = false;            // a byte after the reply's signature
    bool TrailingSignature = false;        // a byte inside the signature blob, after the signature
    TForcedF ForcedF = TForcedF::ffNone;
    // Group exchange: the group sent (default: the 2048-bit MODP group, g = 2).
    std::optional<TBigInteger> GexPrime{};
    std::optional<TBigInteger> GexGenerator{};
    // The share sent instead of the server's own Q_S.
    std::optional<std::vector<uint8_t>> ForcedQS{};
    // The host-key blob sent instead of the key's own (the signature stays the key's).
    std::optional<std::vector<uint8_t>> ForcedHostKeyBlob{};
    // The signature name (default: the negotiated host-key algorithm).
    std::string SignatureName{};
    // Re-draw the server's ephemeral key until the RSA signature starts with a zero byte,
    // then send it without that byte.
    bool StripRSALeadingZero = false;
    // Re-draw until K (DH: as a value of p's byte length; ECDH and X25519: the raw secret)
    // starts with a zero byte, or, with TopBitSecret, has its top bit set.
    bool LeadingZeroSecret = false;
    bool TopBitSecret = false;
    // Re-sign until the ECDSA r or s starts with a zero byte.
    bool LeadingZeroECDSA = false;
    TInjectAt InjectAt = TInjectAt::iaNone;
    uint8_t InjectType = 2;  // IGNORE
};

class TSshKexTestServer final : public ISsh2KexConnection {
public:
    // hostKey is the server's private host key.
    TSshKexTestServer(std::shared_ptr<TScKey> hostKey, TSshKexServerScript script);
    ~TSshKexTestServer() override;

    // --- the client's connection ---
    void SendPayload(std::span<const uint8_t> payload) override;
    std::vector<uint8_t> ReceivePacket() override;
    void SetOutgoingKeys(TSshTransforms transforms) override;
    void SetIncomingKeys(TSshTransforms transforms) override;
    TSshConnectionParameters& GetParameters() override { return FParameters; }
    TSshKexSession& GetKexSession() override { return FSession; }

    // --- for the tests ---
    TSshKexServerScript& Script() { return FScript; }
    void SetHostKey(std::shared_ptr<TScKey> hostKey) { FHostKey = std::move(hostKey); }
    // The client's offered cipher list (both ways) and MAC list, as comma-separated names.
    void SetClientCiphers(std::string_view names);
    void SetClientMacs(std::string_view names);
    // The client's connection information, with what the exchange negotiated.
    const TScSSHClientInfo& Info() const { return FInfo; }
    // Queues the server's KEXINIT of a server-started exchange and returns nothing; the
    // test hands the queued packets to the exchanger.
    void ServerStartExchange();
    bool HasPacket() const { return !FQueue.empty(); }
    std::vector<uint8_t> PopPacket();
    // Whether the keys the client installed work as the server's keys of the same
    // direction (a block through each cipher and a MAC over the same bytes agree).
    bool OutgoingKeysMatch() const;
    bool IncomingKeysMatch() const;
    // The client's KEXINITs as the server received them.
    const std::vector<std::vector<uint8_t>>& ClientKexInits() const { return FClientKexInits; }
    int ExchangesCompleted() const { return FExchanges; }
    // Packets the client sent and received since keys were last installed with strict
    // numbering (or since the start): the sequence numbers.
    uint32_t SequenceOut() const { return FSequenceOut; }
    uint32_t SequenceIn() const { return FSequenceIn; }
    // How many times the script re-drew its ephemeral key or signature.
    int Redraws() const { return FRedraws; }

private:
    void Queue(std::vector<uint8_t> payload, TInjectAt at);
    std::vector<uint8_t> BuildKexInit() const;
    void OnClientKexInit(std::span<const uint8_t> payload);
    void OnDHInit(std::span<const uint8_t> payload);  // fixed group, group-exchange init, ECDH
    void OnGexRequest(std::span<const uint8_t> payload);
    // The server's reply (and NEWKEYS): K, H, host key and signature.
    void SendReply(std::span<const uint8_t> clientShare);
    std::vector<uint8_t> SignatureBlob(std::span<const uint8_t> exchangeHash, bool& leadingZero) const;
    void DeriveServerKeys(std::span<const uint8_t> encodedK, std::span<const uint8_t> exchangeHash);

    std::shared_ptr<TScKey> FHostKey;
    TSshKexServerScript FScript;
    TSshConnectionParameters FParameters;
    TSshKexSession FSession;
    TScSSHClientInfo FInfo;

    std::deque<std::vector<uint8_t>> FQueue;
    std::vector<std::vector<uint8_t>> FClientKexInits;
    bool FServerKexInitSent = false;
    std::vector<uint8_t> FServerKexInit;
    std::vector<uint8_t> FClientKexInit;
    TScKeyExchangeAlgorithm FAlgorithm = keCurve25519Sha256;
    std::string FHostKeyAlgorithm;
    TBigInteger FP, FG;
    TSecureBytes FServerSessionId;
    int FExchanges = 0;
    int FRedraws = 0;
    uint32_t FSequenceOut = 0;
    uint32_t FSequenceIn = 0;

    // The keys the server derived, by letter A to F, and what the client installed.
    TSecureBytes FServerKeys[6];
    TScSymmetricAlgorithm FCipherClient = saAES128_ctr, FCipherServer = saAES128_ctr;
    TScHMACAlgorithm FMacClient = hmacSHA2_256, FMacServer = hmacSHA2_256;
    TScHashAlgorithm FHash = haSHA2_256;
    TSshTransforms FClientOut, FClientIn;
};

// An RSA public-key blob of e and n as given (no checks), a DSA blob of p, q, g, y, and an
// ECDSA blob of a name, a curve identifier and a point.
std::vector<uint8_t> RSABlob(const TBigInteger& e, const TBigInteger& n);
std::vector<uint8_t> DSABlob(const TBigInteger& p, const TBigInteger& q, const TBigInteger& g, const TBigInteger& y);
std::vector<uint8_t> ECDSABlob(std::string_view name, std::string_view curve, std::span<const uint8_t> point);

}  // namespace halvik::test
