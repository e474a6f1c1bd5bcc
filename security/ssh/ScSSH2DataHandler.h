#pragma once

// SSH-2 binary packets (RFC 4253 section 6): building an outgoing packet from a payload and
// cutting incoming packets out of the received bytes, with padding, encryption and MAC in
// both orders (MAC over the plain packet, or encrypt-then-MAC for the "-etm@openssh.com"
// MACs, which leave packet_length in plain text).
//
// Packets are encrypted, decrypted and authenticated in place: outgoing in the packet's
// own buffer, incoming in the receive buffer. Buffers only grow, so once they are large
// enough nothing is allocated per packet.
//
// Receiving is hardened against a peer or a man in the middle that plays with the bytes:
// - the MAC is compared in constant time;
// - the encrypted part must be whole cipher blocks (8 without cipher);
// - under a CBC cipher without encrypt-then-MAC packet_length comes from a decrypted block
//   nobody has authenticated: neither a bad packet_length nor a bad MAC is reported when it
//   is seen (the byte count up to the answer would tell an attacker who spliced a block in
//   bits of its plaintext); the handler instead swallows input up to 256 KiB from the packet
//   start and then fails with the MAC error, whichever the fault. Counter mode and
//   encrypt-then-MAC fail at once (a bad length with seInvalidPacketSize): nothing chained
//   is decrypted there before the MAC is checked;
// - padding_length is checked only once the MAC has verified;
// - any framing or MAC error is final: the read position is then inside a half-decrypted
//   packet, so the handler reports once and decodes nothing more.
// Sequence numbers are unsigned 32-bit and wrap; wrapping before any keys were installed
// (during the first key exchange) is fatal.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "crypto/ScRNG.h"
#include "crypto/ScUtils.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHashAlgorithm.h"
#include "security/ssh/ScDataHandler.h"

namespace halvik {

class TPlainSocket;

// True for the MACs that run encrypt-then-MAC (their names end in "-etm@openssh.com").
constexpr bool IsSSHEncryptThenMac(TScHMACAlgorithm algorithm) noexcept {
    return algorithm == hmacSHA2_256_etm || algorithm == hmacSHA2_512_etm || algorithm == hmacSHA2_224_etm ||
           algorithm == hmacSHA2_384_etm || algorithm == hmacSHA1_etm;
}

// One packet at a time: builds outgoing packets, or decodes incoming ones. A packet object
// serves one direction: its cipher is used as encryptor by Build, as decryptor by Decode.
class TSsh2Packet {
public:
    // The largest packet_length accepted.
    static constexpr uint32_t MaxPacketLength = 133120;

    TSsh2Packet() = default;
    TSsh2Packet(const TSsh2Packet&) = delete;
    TSsh2Packet& operator=(const TSsh2Packet&) = delete;

    // Replaces the algorithms for the following packets (null: none). The cipher comes with
    // its key and IV set; the MAC must be a keyed hash of the secure stack (CipherFactory::
    // CreateHMAC), else EScError seInvalidHashAlgorithm. A cipher without a MAC is refused
    // (seInvalidInputArgs): every cipher here needs one.
    void SetKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::unique_ptr<IHashTransform> mac,
                 bool encryptThenMac);

    // Builds the outgoing packet of payload with the given sequence number; random fills
    // the padding.
    void Build(std::span<const uint8_t> payload, uint32_t sequenceNumber, IScRandom& random);
    // The bytes to send after Build: packet_length to the end of the MAC.
    std::span<const uint8_t> Packet() const noexcept {
        return std::span<const uint8_t>(FBuffer).subspan(4, FTotalLength - 4);
    }
    // Writes Packet() to socket (see TPlainSocket::Write; moved gets the times the peer made room).
    void WriteTo(TPlainSocket& socket, std::atomic<int64_t>* moved = nullptr) const;

    // After decoding: the payload (valid until the next packet is decoded).
    std::span<const uint8_t> Payload() const noexcept {
        return std::span<const uint8_t>(FBuffer).first(FLength);
    }

    // 8 without cipher, else the cipher's block size (at least 8).
    size_t BlockSize() const noexcept { return FBlockSize; }
    size_t MacLength() const noexcept { return FMacLength; }
    bool HasCipher() const noexcept { return FCipher != nullptr; }
    bool HasMac() const noexcept { return FMac != nullptr; }
    bool EncryptThenMac() const noexcept { return FEncryptThenMac; }

    // Receiving steps (used by TSsh2DataHandler, in this order):
    // decrypts the first block of a packet in place (no-op without cipher);
    void DecryptFirstBlock(std::span<uint8_t> block);
    // checks packet_length against the limits and the block size;
    bool IsPacketLengthValid(uint32_t packetLength) const noexcept;
    // decodes the complete packet at packet (packet_length, its packet_length bytes, the
    // MAC), whose first block DecryptFirstBlock has decrypted unless encrypt-then-MAC is on.
    // Returns false when the MAC does not verify (the bytes are then partly decrypted);
    // padding_length is looked at only after it has, a bad one raises seInvalidPaddingSize.
    [[nodiscard]] bool Decode(std::span<uint8_t> packet, uint32_t sequenceNumber);
    // True for a CBC cipher with the MAC over the plain packet: a bad packet_length or MAC
    // is then answered only after the counter-measure's discard (TSsh2DataHandler).
    bool NeedsCbcCounterMeasure() const noexcept;

private:
    void ComputeMac(uint32_t sequenceNumber, std::span<const uint8_t> bytes, std::span<uint8_t> out);
    bool VerifyMac(uint32_t sequenceNumber, std::span<const uint8_t> bytes, std::span<const uint8_t> received);

    std::vector<uint8_t> FBuffer;  // outgoing: seq slot, packet, MAC; incoming: the payload
    size_t FTotalLength = 0;
    size_t FLength = 0;
    std::unique_ptr<TSymmetricAlgorithm> FCipher;
    std::unique_ptr<THashAlgorithm> FMac;
    bool FEncryptThenMac = false;
    size_t FBlockSize = 8;
    size_t FMacLength = 0;
};

// The receiving side: cuts complete packets out of the received bytes and hands each to
// OnPacket. Used by the receive path only (one thread at a time).
class TSsh2DataHandler : public TDataHandler {
public:
    // Input swallowed after a bad packet_length or MAC under a CBC cipher without
    // encrypt-then-MAC, counted from the packet start, before the MAC error is raised.
    static constexpr size_t DiscardLength = 256 * 1024;

    TSsh2DataHandler() = default;

    // For the following packets; see TSsh2Packet::SetKeys.
    void SetKeys(std::unique_ptr<TSymmetricAlgorithm> cipher, std::unique_ptr<IHashTransform> mac,
                 bool encryptThenMac);

    // Decodes the next packet when it is complete; need is then 0, else the bytes still
    // missing (at most 133120 + the MAC). Raises the framing and MAC errors, and after one
    // of them raises it again on every call.
    bool TryExtractPacket(TDataPacket& data, size_t& need);
    // The decoded packet (and the receive data compacted), or null when none is complete.
    TSsh2Packet* GetPacket(TDataPacket& data, size_t& need);

    // Calls OnPacket for every complete packet, then compacts the data. An EScError goes
    // to OnError, once; after it nothing more is decoded.
    void ProcessData(TDataPacket& data, size_t& need) override;

    virtual void OnPacket(TSsh2Packet& packet) = 0;
    // Input that ends while a bad packet_length or MAC is being swallowed ends with the MAC error
    // (through OnError, once), as the full 256 KiB would have: the peer cannot tell the two
    // apart by closing early.
    void OnInputEnded() override;

    uint32_t IncomingSequenceNumber() const noexcept { return FSequenceNumber; }
    // Strict key exchange restarts the count after NEWKEYS.
    void SetIncomingSequenceNumber(uint32_t value) noexcept { FSequenceNumber = value; }
    // True once a framing or MAC error has ended the input.
    bool IsFailed() const override { return FFailure != nullptr; }
    // True while input is being swallowed after a bad packet_length or MAC under CBC: a
    // close of the peer then ends the connection with the MAC error as well.
    bool IsDiscarding() const noexcept { return FDiscardLeft > 0; }

private:
    bool DoTryExtractPacket(TDataPacket& data, size_t& need);
    bool StartDiscard(TDataPacket& data, size_t& need);
    bool ContinueDiscard(TDataPacket& data, size_t& need);

    bool FFirstBlockDecrypted = false;
    bool FKeysInstalled = false;
    uint32_t FSequenceNumber = 0;
    size_t FDiscardLeft = 0;
    std::exception_ptr FFailure;
    TSsh2Packet FPacket;
};

}  // namespace halvik
