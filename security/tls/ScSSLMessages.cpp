/*
 * Builds and parses handshake messages, manages the receive buffer, writes record headers and
 * computes the joint MD5 and SHA-1 digest. A message being built starts with Init, grows through
 * Reserve as its body is written, and gets its header from WriteHeader last, when the body length
 * is known. A parsed one comes from CreateFrom, and its readers go through Need before moving
 * FReadPos. An empty FOwned marks the parsed kind, which the writing side refuses.
 */
#include "security/tls/ScSSLMessages.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "crypto/ScError.h"
#include "security/tls/ScSSL3HandshakeLayer.h"

namespace halvik {

// FOwned is declared before FData, so its storage exists when the pointer is taken.
THandshakeMessage::THandshakeMessage() : FOwned(InitialCapacity), FData(FOwned.data()) {}

THandshakeMessage THandshakeMessage::CreateFrom(std::span<const uint8_t> data, size_t pos) {
    // The header itself must lie inside data before its length is believed.
    if (pos > data.size() || data.size() - pos < 4) {
        throw EScError(seInvalidInputArgs);
    }
    // The bytes 01 00 01 2C give type 1 and length 300.
    const size_t length = (size_t{data[pos + 1]} << 16) | (size_t{data[pos + 2]} << 8) | data[pos + 3];
    // The check above keeps this subtraction from wrapping. Bytes after the body are accepted and
    // ignored.
    if (data.size() - pos - 4 < length) {
        throw EScError(seInvalidInputArgs);
    }
    // Positions count from the start of data, not of the message: pos 10 with length 300 gives the
    // body 14 to 314. An unknown type byte becomes htNothing instead of failing.
    return THandshakeMessage(data.data(), TScLayersHelper::HandshakeTypeFromByte(data[pos]), pos + 4,
                             pos + 4 + length);
}

// Keeps a buffer that has already grown; a parsed message gets its own here and so becomes
// writable. The positions start at 4 to leave room for the header, which holds old bytes until
// WriteHeader runs.
void THandshakeMessage::Init(TScHandshakeType type) {
    if (FOwned.empty()) {
        FOwned.resize(InitialCapacity);
    }
    FData = FOwned.data();
    FType = type;
    FStartPos = FReadPos = FEndPos = 4;
}

void THandshakeMessage::WriteHeader() {
    if (FOwned.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    const size_t length = FEndPos - FStartPos;
    FOwned[FStartPos - 4] = static_cast<uint8_t>(FType);
    FOwned[FStartPos - 3] = static_cast<uint8_t>(length >> 16);
    FOwned[FStartPos - 2] = static_cast<uint8_t>(length >> 8);
    FOwned[FStartPos - 1] = static_cast<uint8_t>(length);
}

// Extends the body by count bytes and returns where they start. The pointer holds only until the
// next growth.
uint8_t* THandshakeMessage::Reserve(size_t count) {
    if (FOwned.empty()) {
        throw EScError(seInvalidInputArgs);  // a parsed message is read-only
    }
    if (FEndPos + count > FOwned.size()) {
        // With FEndPos 18430 and size 18432, 10 more bytes fall 8 short and add a full 8192; 20000
        // more fall 19998 short and add exactly that.
        const size_t shortfall = FEndPos + count - FOwned.size();
        FOwned.resize(FOwned.size() + std::max(shortfall, GrowthStep));
        // resize may move the storage, and Body and the readers go through FData.
        FData = FOwned.data();
    }
    uint8_t* at = FOwned.data() + FEndPos;
    FEndPos += count;
    return at;
}

void THandshakeMessage::WriteByte(uint8_t value) {
    *Reserve(1) = value;
}

size_t THandshakeMessage::WriteWord(uint16_t value) {
    // A position stays valid when the buffer moves; a pointer would not.
    const size_t pos = FEndPos;
    StoreBE16(Reserve(2), value);
    return pos;
}

void THandshakeMessage::WriteInt24(uint32_t value) {
    uint8_t* at = Reserve(3);
    at[0] = static_cast<uint8_t>(value >> 16);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value);
}

void THandshakeMessage::WriteInt32(uint32_t value) {
    StoreBE32(Reserve(4), value);
}

void THandshakeMessage::WriteInt64(uint64_t value) {
    StoreBE64(Reserve(8), value);
}

void THandshakeMessage::WriteBytes(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) {
        std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
    }
}

void THandshakeMessage::WriteBytes8(std::span<const uint8_t> bytes) {
    // Checked before the prefix is written: 256 would be cast to a length of 0.
    if (bytes.size() > 0xFF) {
        throw EScError(seInvalidInputArgs);
    }
    WriteByte(static_cast<uint8_t>(bytes.size()));
    WriteBytes(bytes);
}

void THandshakeMessage::WriteBytes16(std::span<const uint8_t> bytes) {
    if (bytes.size() > 0xFFFF) {
        throw EScError(seInvalidInputArgs);
    }
    WriteWord(static_cast<uint16_t>(bytes.size()));
    WriteBytes(bytes);
}

void THandshakeMessage::WriteBytes24(std::span<const uint8_t> bytes) {
    if (bytes.size() > 0xFFFFFF) {
        throw EScError(seInvalidInputArgs);
    }
    WriteInt24(static_cast<uint32_t>(bytes.size()));
    WriteBytes(bytes);
}

// Holds a place for a length not known yet: Skip(2) returns 4 in a new message, and SetWord fills
// it in once the vector is written.
size_t THandshakeMessage::Skip(size_t count) {
    const size_t pos = FEndPos;
    std::memset(Reserve(count), 0, count);
    return pos;
}

// Keeps overwrites inside the written body, so the header is out of reach. With the body at 4 to
// 10, a word fits at 8 but not at 9.
void THandshakeMessage::CheckSet(size_t pos, size_t count) const {
    if (FOwned.empty() || pos < FStartPos || pos + count > FEndPos) {
        throw EScError(seInvalidInputArgs);
    }
}

void THandshakeMessage::SetByte(uint8_t value, size_t pos) {
    CheckSet(pos, 1);
    FOwned[pos] = value;
}

void THandshakeMessage::SetWord(uint16_t value, size_t pos) {
    CheckSet(pos, 2);
    StoreBE16(FOwned.data() + pos, value);
}

void THandshakeMessage::SetInt24(uint32_t value, size_t pos) {
    CheckSet(pos, 3);
    FOwned[pos] = static_cast<uint8_t>(value >> 16);
    FOwned[pos + 1] = static_cast<uint8_t>(value >> 8);
    FOwned[pos + 2] = static_cast<uint8_t>(value);
}

void THandshakeMessage::Need(size_t count) const {
    // FReadPos never passes FEndPos, so the subtraction cannot wrap, however large count is.
    if (count > FEndPos - FReadPos) {
        throw EScError(seInvalidMessage);
    }
}

uint8_t THandshakeMessage::ReadByte() {
    Need(1);
    return FData[FReadPos++];
}

uint16_t THandshakeMessage::ReadWord() {
    Need(2);
    const uint16_t value = LoadBE16(FData + FReadPos);
    FReadPos += 2;
    return value;
}

uint32_t THandshakeMessage::ReadInt24() {
    Need(3);
    const uint8_t* at = FData + FReadPos;
    FReadPos += 3;
    return (uint32_t{at[0]} << 16) | (uint32_t{at[1]} << 8) | at[2];
}

uint32_t THandshakeMessage::ReadInt32() {
    Need(4);
    const uint32_t value = LoadBE32(FData + FReadPos);
    FReadPos += 4;
    return value;
}

uint64_t THandshakeMessage::ReadInt64() {
    Need(8);
    const uint64_t value = LoadBE64(FData + FReadPos);
    FReadPos += 8;
    return value;
}

std::span<const uint8_t> THandshakeMessage::ReadSpan(size_t count) {
    Need(count);
    const std::span<const uint8_t> bytes(FData + FReadPos, count);
    FReadPos += count;
    return bytes;
}

std::vector<uint8_t> THandshakeMessage::ReadBytes(size_t count) {
    const auto bytes = ReadSpan(count);
    return {bytes.begin(), bytes.end()};
}

void THandshakeMessage::ReadBytesInto(std::span<uint8_t> target) {
    const auto bytes = ReadSpan(target.size());
    std::copy(bytes.begin(), bytes.end(), target.begin());
}

// The window shares FData and its offsets. From read position 6, a count of 10 covers 6 to 16, and
// this message continues at 16 however much of the window is read.
THandshakeMessage THandshakeMessage::ReadWindow(size_t count) {
    Need(count);
    const size_t start = FReadPos;
    FReadPos += count;
    return THandshakeMessage(FData, htNothing, start, FReadPos);
}

size_t THandshakeMessage::SkipBytes(size_t count) {
    Need(count);
    FReadPos += count;
    return FReadPos;
}

void TRecordMessage::EnsureCapacity(size_t count) {
    if (Buffer.size() < Count + count) {
        Buffer.resize(Count + count);
    }
}

// Leaving small offsets alone avoids a move after each short record.
void TRecordMessage::Compact() {
    if (Offset == Count) {
        Offset = Count = 0;
    } else if (Offset >= CompactThreshold) {
        // The ranges may overlap: Offset 20000 and Count 50000 move 30000 bytes down by 20000.
        // Only Offset and Count follow, so an earlier DataStart no longer matches.
        std::memmove(Buffer.data(), Buffer.data() + Offset, Count - Offset);
        Count -= Offset;
        Offset = 0;
    }
}

// Overwrites five bytes in place, which Buffer must already hold, and moves neither Offset nor
// Count.
void TRecordMessage::WriteHeader(size_t length) {
    Buffer[Offset] = TScLayersHelper::ContentTypeToByte(ContentType);
    Buffer[Offset + 1] = VersionMajor;
    Buffer[Offset + 2] = VersionMinor;
    StoreBE16(Buffer.data() + Offset + 3, static_cast<uint16_t>(length));
}

void TRecordMessageInfo::WriteHeader(std::span<uint8_t> out, size_t length) const {
    out[0] = TScLayersHelper::ContentTypeToByte(ContentType);
    out[1] = VersionMajor;
    out[2] = VersionMinor;
    StoreBE16(out.data() + 3, static_cast<uint16_t>(length));
}

TMD5SHA1CryptoServiceProvider::TMD5SHA1CryptoServiceProvider() = default;
TMD5SHA1CryptoServiceProvider::~TMD5SHA1CryptoServiceProvider() = default;
TMD5SHA1CryptoServiceProvider::TMD5SHA1CryptoServiceProvider(const TMD5SHA1CryptoServiceProvider& other) = default;

void TMD5SHA1CryptoServiceProvider::Initialize() {
    FMD5.Initialize();
    FSHA1.Initialize();
}

// Carries over the protocol and secret but none of the hashed bytes; Clone copies the running
// hashes too.
std::unique_ptr<THashAlgorithm> TMD5SHA1CryptoServiceProvider::CreateNew() const {
    auto fresh = std::make_unique<TMD5SHA1CryptoServiceProvider>();
    fresh->Protocol = Protocol;
    fresh->FMasterSecret = FMasterSecret;
    return fresh;
}

std::unique_ptr<THashAlgorithm> TMD5SHA1CryptoServiceProvider::Clone() const {
    return std::unique_ptr<THashAlgorithm>(new TMD5SHA1CryptoServiceProvider(*this));
}

void TMD5SHA1CryptoServiceProvider::HashCore(std::span<const uint8_t> data) {
    FMD5.TransformBlock(data);
    FSHA1.TransformBlock(data);
}

// The digest needs 36 bytes: MD5 fills 0 to 15 and SHA-1 16 to 35 on both paths.
void TMD5SHA1CryptoServiceProvider::HashFinal(std::span<uint8_t> digest) {
    if (Protocol == spSsl3) {
        const auto md5 = Ssl3HandshakeHash(FMD5, haMD5, FMasterSecret);
        const auto sha1 = Ssl3HandshakeHash(FSHA1, haSHA1, FMasterSecret);
        std::copy(md5.begin(), md5.end(), digest.begin());
        std::copy(sha1.begin(), sha1.end(), digest.begin() + 16);
        return;
    }
    FMD5.Final(digest.first(16));
    FSHA1.Final(digest.subspan(16, 20));
}

}  // namespace halvik
