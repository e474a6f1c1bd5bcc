#pragma once

// SSH wire data (RFC 4251 section 5): the reader and the writer of every SSH-encoded
// structure of the secure stack: transport and channel messages, public-key and signature
// blobs, the private sections of OpenSSH, IETF SSH2 and PuTTY key files.
//
// Encodings, all integers big-endian: byte, boolean, uint16, uint32, uint64, string
// (uint32 length, then the bytes), mpint (a string holding a big-endian magnitude; the
// writer puts a zero byte in front when the top bit is set, the reader takes the bytes as
// unsigned) and the bit-count integer of IETF SSH2 private keys (uint32 bit count, then
// (bits + 7) / 8 bytes of magnitude).
//
// Both classes are single-threaded values that belong to the operation that made them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"

namespace halvik {

// Reads forward over bytes it does not copy. Every read is checked against the limit and
// a failing one raises EScError seUnexpectedEOP ("Unexpected end of data packet") without
// consuming anything, except that a string or bit-count integer whose length was read
// keeps that length consumed. Lengths with the top bit set are refused, so nothing read is
// longer than 2^31 - 1 bytes.
class TSSHDataReader {
public:
    // A reader over the whole of data; the bytes must outlive the reader.
    explicit TSSHDataReader(std::span<const uint8_t> data) : FData(data) {}
    // A reader over the first count bytes (count <= data.size()).
    TSSHDataReader(std::span<const uint8_t> data, size_t count);
    // Not over a temporary array: it would be gone before the first read.
    explicit TSSHDataReader(std::vector<uint8_t>&&) = delete;
    explicit TSSHDataReader(TSecureBytes&&) = delete;

    void Reset() { FPosition = 0; }
    size_t GetPosition() const { return FPosition; }
    size_t GetRest() const { return FData.size() - FPosition; }

    uint8_t PeekByte() const;
    uint8_t ReadByte();
    uint8_t ReadMessageType() { return ReadByte(); }
    // Any non-zero byte is true.
    bool ReadBool() { return ReadByte() != 0; }
    uint16_t ReadUInt16();
    int32_t ReadInt32() { return static_cast<int32_t>(ReadUInt32()); }
    uint32_t ReadUInt32();
    int64_t ReadInt64() { return static_cast<int64_t>(ReadUInt64()); }
    uint64_t ReadUInt64();

    // count bytes: a copy, or a view into the reader's bytes (no copy of secrets).
    std::vector<uint8_t> ReadBytes(size_t count) {
        const auto bytes = ReadBytesRef(count);
        return {bytes.begin(), bytes.end()};
    }
    std::span<const uint8_t> ReadBytesRef(size_t count);

    // A string: its bytes as a copy, as a view, or as 8-bit text.
    std::vector<uint8_t> ReadString() {
        const auto bytes = ReadStringRef();
        return {bytes.begin(), bytes.end()};
    }
    std::span<const uint8_t> ReadStringRef();
    std::string ReadAString() {
        const auto bytes = ReadStringRef();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    // A string copied into buffer at offset; a length above maxCount fails. Returns the
    // length read.
    size_t ReadStringTo(std::span<uint8_t> buffer, size_t offset, size_t maxCount);

    // The bytes from the position to the limit (possibly none); the position moves there.
    std::vector<uint8_t> ReadAll();
    std::span<const uint8_t> ReadAllRef();

    // An mpint as an unsigned magnitude (the empty string is 0).
    TBigInteger ReadAsBigInteger();
    // A bit-count integer.
    TBigInteger ReadBigIntWithBits();

private:
    void Require(size_t count) const;
    size_t ReadLength();

    std::span<const uint8_t> FData;  // up to the limit
    size_t FPosition = 0;
};

// Appends to a buffer it owns (wiped when it grows or dies: it carries key material).
// Growth: below 1024 bytes of capacity the buffer at least doubles, from 1024 on it grows
// by at least 1024 bytes a step. Writes raise nothing but a lack of memory.
class TSSHDataStream {
public:
    static constexpr size_t DefaultCapacity = 1024;

    explicit TSSHDataStream(size_t capacity = DefaultCapacity) : FData(capacity) {}

    // Empties the stream; the buffer and its capacity stay for the next message.
    void Reset() { FLength = 0; }
    size_t GetLength() const { return FLength; }
    size_t GetCapacity() const { return FData.size(); }
    // What was written, as a view (valid until the next write) or as a copy.
    std::span<const uint8_t> Data() const { return std::span<const uint8_t>(FData).first(FLength); }
    std::span<uint8_t> MutableData() { return std::span<uint8_t>(FData).first(FLength); }
    TSecureBytes ToBytes() const { return TSecureBytes(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FLength)); }

    void WriteByte(uint8_t value);
    void WriteMessageType(uint8_t messageType) { WriteByte(messageType); }
    void WriteBool(bool value) { WriteByte(value ? 1 : 0); }
    void WriteUInt16(uint16_t value);
    // Also writes uint32 values.
    void WriteInt32(uint32_t value);
    void WriteInt64(uint64_t value);
    // Raw bytes, no length.
    void WriteBytes(std::span<const uint8_t> data);
    // A string: the length, then the bytes.
    void WriteAsString(std::span<const uint8_t> data);
    // 8-bit text (UTF-8) as a string, byte for byte.
    void WriteAString(std::string_view value);
    // UTF-16 text as a string of its UTF-8 bytes (the length counts bytes).
    void WriteWString(std::u16string_view value);
    // An mpint of a big-endian magnitude: a zero byte in front when the first byte has its
    // top bit set; leading zero bytes are written as they are. Empty: the length 0 alone.
    void WriteMPInt(std::span<const uint8_t> magnitude);
    // An mpint of the minimal magnitude (zero is one zero byte).
    void WriteBigInteger(const TBigInteger& value);
    // A bit-count integer.
    void WriteBigIntWithBits(const TBigInteger& value);

private:
    // Room for count more bytes; returns where they go.
    uint8_t* Grow(size_t count);

    TSecureBytes FData;  // its size is the capacity
    size_t FLength = 0;
};

// The names of the SSH-2 forms (every reader and writer is one of these).
using TSSH2DataReader = TSSHDataReader;
using TSSH2DataStream = TSSHDataStream;

}  // namespace halvik
