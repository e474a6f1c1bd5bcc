#pragma once

// The buffers that carry TLS bytes between the layers: one handshake message being built or
// parsed, the transport bytes a connection has received, the header of the record being
// written, and the MD5+SHA-1 digest of the TLS 1.0/1.1 transcript and signatures.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/hash/ScHash.h"
#include "security/tls/ScSSLTypes.h"

namespace halvik {

// A handshake message: a 4-byte header (type, 24-bit length) and its body. A message being
// built owns its bytes; a parsed message is a window on the caller's bytes (record or
// reassembly buffer), which must outlive it. Readers raise EScError seInvalidMessage when
// fewer bytes than needed remain and then leave the read position unchanged. One thread.
class THandshakeMessage {
public:
    static constexpr size_t InitialCapacity = 18432;
    static constexpr size_t GrowthStep = 8192;

    // An empty message to build.
    THandshakeMessage();
    // The message whose header starts at pos in data. EScError seInvalidInputArgs when data
    // does not hold the header or the whole body.
    static THandshakeMessage CreateFrom(std::span<const uint8_t> data, size_t pos);

    // Starts a new message of this type in the existing buffer.
    void Init(TScHandshakeType type);
    // Writes the type code and the body length into the header.
    void WriteHeader();

    TScHandshakeType MessageType() const noexcept { return FType; }
    // The body.
    std::span<const uint8_t> Body() const noexcept { return {FData + FStartPos, FEndPos - FStartPos}; }
    // Header and body, as sent and as hashed into the transcript.
    std::span<const uint8_t> WithHeader() const noexcept { return {FData + FStartPos - 4, FEndPos - FStartPos + 4}; }
    size_t Capacity() const noexcept { return FOwned.size(); }
    size_t StartPos() const noexcept { return FStartPos; }
    size_t ReadPos() const noexcept { return FReadPos; }
    size_t EndPos() const noexcept { return FEndPos; }

    void WriteByte(uint8_t value);
    // Returns the position written, for a later SetWord.
    size_t WriteWord(uint16_t value);
    void WriteInt24(uint32_t value);
    void WriteInt32(uint32_t value);
    void WriteInt64(uint64_t value);
    void WriteBytes(std::span<const uint8_t> bytes);
    // Length-prefixed vectors. A vector longer than its length field can say is refused with
    // EScError seInvalidInputArgs and nothing is written.
    void WriteBytes8(std::span<const uint8_t> bytes);
    void WriteBytes16(std::span<const uint8_t> bytes);
    void WriteBytes24(std::span<const uint8_t> bytes);
    // Reserves count bytes (zeroed) and returns their position.
    size_t Skip(size_t count);
    // Overwrite earlier bytes; EScError seInvalidInputArgs unless they lie before EndPos.
    void SetByte(uint8_t value, size_t pos);
    void SetWord(uint16_t value, size_t pos);
    void SetInt24(uint32_t value, size_t pos);

    uint8_t ReadByte();
    uint16_t ReadWord();
    uint32_t ReadInt24();
    uint32_t ReadInt32();
    uint64_t ReadInt64();
    // A window on the next count bytes (valid while the message's bytes are).
    std::span<const uint8_t> ReadSpan(size_t count);
    std::vector<uint8_t> ReadBytes(size_t count);
    void ReadBytesInto(std::span<uint8_t> target);
    // A read-only message over the next count bytes (its body; type htNothing), for a
    // vector that must be read exactly; the read position moves past them.
    THandshakeMessage ReadWindow(size_t count);
    // Moves the read position on; returns the new position.
    size_t SkipBytes(size_t count);
    size_t RestCount() const noexcept { return FEndPos - FReadPos; }

private:
    // A read-only window on data[start, end) (owns nothing: parsing allocates nothing).
    THandshakeMessage(const uint8_t* data, TScHandshakeType type, size_t start, size_t end) noexcept
        : FType(type), FData(data), FStartPos(start), FReadPos(start), FEndPos(end) {}

    uint8_t* Reserve(size_t count);
    void Need(size_t count) const;
    void CheckSet(size_t pos, size_t count) const;

    TScHandshakeType FType = htNothing;
    std::vector<uint8_t> FOwned;     // the bytes of a message being built
    const uint8_t* FData = nullptr;  // FOwned's bytes, or the parsed message's source
    size_t FStartPos = 4;
    size_t FReadPos = 4;
    size_t FEndPos = 4;
};

// Transport bytes received and not yet consumed, and the bookkeeping of the record being
// taken apart. Owned by the secure controller; used by one thread at a time.
class TRecordMessage {
public:
    static constexpr size_t InitialSize = 55296;
    static constexpr size_t CompactThreshold = 16384;

    TRecordMessage() : Buffer(InitialSize) {}

    // Grows Buffer to hold count more bytes after Count.
    void EnsureCapacity(size_t count);
    // When everything is consumed both positions return to 0; otherwise, once Offset has
    // reached CompactThreshold, the unconsumed bytes move to the start.
    void Compact();
    // The 5-byte record header at Offset.
    void WriteHeader(size_t length);

    TScContentType ContentType = ctUnknown;
    uint8_t VersionMajor = 0;
    uint8_t VersionMinor = 0;
    std::vector<uint8_t> Buffer;
    size_t Offset = 0;        // first unconsumed byte
    size_t Count = 0;         // end of the valid bytes
    size_t RecordLength = 0;  // length field of the current record
    size_t DataStart = 0;     // the plaintext of the current record, after unprotection
    size_t DataLength = 0;
};

// Header of the record being written.
struct TRecordMessageInfo {
    TScContentType ContentType = ctUnknown;
    uint8_t VersionMajor = 3;
    uint8_t VersionMinor = 3;
    size_t RecordLength = 0;
    size_t DataLength = 0;

    // The 5-byte header with this length at out[0..5).
    void WriteHeader(std::span<uint8_t> out, size_t length) const;
};

// MD5 and SHA-1 of the same bytes, 36 bytes: the TLS 1.0/1.1 transcript and signature
// digest. With Protocol spSsl3 each is wrapped in SSL 3.0's handshake hash keyed with the
// master secret (set first: finishing without one is EScError seInvalidInputArgs), the MD5
// one first: the Finished and CertificateVerify digests of SSL 3.0.
class TMD5SHA1CryptoServiceProvider final : public THashAlgorithm {
public:
    TMD5SHA1CryptoServiceProvider();
    ~TMD5SHA1CryptoServiceProvider() override;

    void Initialize() override;
    size_t GetHashSize() const override { return 36; }
    size_t GetBlockSize() const override { return 64; }
    std::string_view ClassName() const override { return "TMD5SHA1CryptoServiceProvider"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;

    void SetMasterSecret(std::span<const uint8_t> secret) { FMasterSecret.assign(secret.begin(), secret.end()); }

    TScSSLProtocol Protocol = spTls1;

protected:
    void HashCore(std::span<const uint8_t> data) override;
    void HashFinal(std::span<uint8_t> digest) override;

private:
    TMD5SHA1CryptoServiceProvider(const TMD5SHA1CryptoServiceProvider& other);

    THash_MD5 FMD5;
    THash_SHA1 FSHA1;
    TSecureBytes FMasterSecret;
};

}  // namespace halvik
