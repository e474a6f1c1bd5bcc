/*
 * Turns SSH wire fields into values and back, with the reader and the writer sharing no state. On
 * the reading side, a count or length is checked by Require before the position moves, and
 * strings, big integers and bounded copies are built from ReadLength and ReadBytesRef. On the
 * writing side, Grow alone enlarges the buffer and advances the length, and the composite writes
 * come down to a length from WriteInt32 followed by WriteBytes. Fields carry no tags, so a caller
 * must read them in the order and with the types they were written.
 */
#include "security/ssh/ScSSHData.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Encoding.h"
#include "crypto/ScError.h"

namespace halvik {

namespace {

// A wire length is a uint32 whose top bit must be clear.
constexpr uint32_t MaxWireLength = 0x7FFFFFFF;

[[noreturn]] void EndOfData() { throw EScError(seUnexpectedEOP); }

}  // namespace

// --- reader ---------------------------------------------------------------------------------

TSSHDataReader::TSSHDataReader(std::span<const uint8_t> data, size_t count)
    : FData(data.first(std::min(count, data.size()))) {}

// Compares with the bytes left instead of adding count to the position, so a huge count cannot
// wrap around and pass. The subtraction holds because FPosition never exceeds the size: with 10
// bytes and position 8, a count of 2 passes and 3 throws.
void TSSHDataReader::Require(size_t count) const {
    if (count > FData.size() - FPosition) {
        EndOfData();
    }
}

uint8_t TSSHDataReader::PeekByte() const {
    Require(1);
    return FData[FPosition];
}

uint8_t TSSHDataReader::ReadByte() {
    Require(1);
    return FData[FPosition++];
}

uint16_t TSSHDataReader::ReadUInt16() {
    Require(2);
    const uint16_t value = LoadBE16(FData.data() + FPosition);
    FPosition += 2;
    return value;
}

uint32_t TSSHDataReader::ReadUInt32() {
    Require(4);
    const uint32_t value = LoadBE32(FData.data() + FPosition);
    FPosition += 4;
    return value;
}

uint64_t TSSHDataReader::ReadUInt64() {
    Require(8);
    const uint64_t value = LoadBE64(FData.data() + FPosition);
    FPosition += 8;
    return value;
}

std::span<const uint8_t> TSSHDataReader::ReadBytesRef(size_t count) {
    Require(count);
    const auto bytes = FData.subspan(FPosition, count);
    FPosition += count;
    return bytes;
}

size_t TSSHDataReader::ReadLength() {
    const uint32_t length = ReadUInt32();
    if (length > MaxWireLength) {
        EndOfData();
    }
    return length;
}

std::span<const uint8_t> TSSHDataReader::ReadStringRef() {
    const size_t length = ReadLength();
    return ReadBytesRef(length);
}

size_t TSSHDataReader::ReadStringTo(std::span<uint8_t> buffer, size_t offset, size_t maxCount) {
    const size_t length = ReadLength();
    // The offset is tested before it is subtracted, which would otherwise wrap. All three tests
    // come before the copy, so a refused string leaves buffer untouched.
    if (length > maxCount || offset > buffer.size() || length > buffer.size() - offset) {
        EndOfData();
    }
    const auto bytes = ReadBytesRef(length);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return length;
}

std::vector<uint8_t> TSSHDataReader::ReadAll() {
    const auto bytes = ReadAllRef();
    return {bytes.begin(), bytes.end()};
}

std::span<const uint8_t> TSSHDataReader::ReadAllRef() {
    const auto bytes = FData.subspan(FPosition);
    FPosition = FData.size();
    return bytes;
}

TBigInteger TSSHDataReader::ReadAsBigInteger() { return TBigInteger::CreateFromBytes(ReadStringRef()); }

TBigInteger TSSHDataReader::ReadBigIntWithBits() {
    const size_t bits = ReadLength();
    // Rounds up to whole bytes: 1023 bits take 128 bytes, 1024 also 128, 1025 take 129, and 0 bits
    // take none.
    return TBigInteger::CreateFromBytes(ReadBytesRef((bits + 7) / 8));
}

// --- writer ---------------------------------------------------------------------------------

uint8_t* TSSHDataStream::Grow(size_t count) {
    const size_t capacity = FData.size();
    if (FLength + count > capacity) {
        const size_t shortfall = FLength + count - capacity;
        // With 1000 of 1024 bytes used, a write of 100 falls 76 short, so the larger step applies
        // and the capacity becomes 2048. A stream created with capacity 0 has a step of 0 and
        // grows by the shortfall alone.
        const size_t step = capacity >= DefaultCapacity ? DefaultCapacity : capacity;
        FData.resize(capacity + std::max(shortfall, step));
    }
    // Taken after the resize, which may move the buffer; the pointer is good only until the next
    // Grow.
    uint8_t* at = FData.data() + FLength;
    FLength += count;
    return at;
}

void TSSHDataStream::WriteByte(uint8_t value) { *Grow(1) = value; }

void TSSHDataStream::WriteUInt16(uint16_t value) { StoreBE16(Grow(2), value); }

void TSSHDataStream::WriteInt32(uint32_t value) { StoreBE32(Grow(4), value); }

void TSSHDataStream::WriteInt64(uint64_t value) { StoreBE64(Grow(8), value); }

void TSSHDataStream::WriteBytes(std::span<const uint8_t> data) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) {
        std::memcpy(Grow(data.size()), data.data(), data.size());
    }
}

void TSSHDataStream::WriteAsString(std::span<const uint8_t> data) {
    WriteInt32(static_cast<uint32_t>(data.size()));
    WriteBytes(data);
}

void TSSHDataStream::WriteAString(std::string_view value) {
    WriteAsString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

void TSSHDataStream::WriteWString(std::u16string_view value) {
    if (value.empty()) {
        WriteInt32(0);
        return;
    }
    const auto utf8 = Encoding::UTF8().GetBytes(value);
    WriteAsString(utf8);
}

void TSSHDataStream::WriteMPInt(std::span<const uint8_t> magnitude) {
    // An mpint is signed, so a leading 0x80 bit would read as negative. The magnitude 80 goes out
    // as 00 00 00 02 00 80, while 7F needs no padding: 00 00 00 01 7F.
    if (!magnitude.empty() && (magnitude[0] & 0x80) != 0) {
        WriteInt32(static_cast<uint32_t>(magnitude.size() + 1));
        WriteByte(0);
        WriteBytes(magnitude);
        return;
    }
    WriteAsString(magnitude);
}

void TSSHDataStream::WriteBigInteger(const TBigInteger& value) {
    std::vector<uint8_t> bytes = value.GetBytes();
    WriteMPInt(bytes);
    // The value may be a private key part, and freeing a plain vector does not clear its bytes.
    SecureWipe(std::span<uint8_t>(bytes));
}

void TSSHDataStream::WriteBigIntWithBits(const TBigInteger& value) {
    const size_t bits = value.BitCount();
    WriteInt32(static_cast<uint32_t>(bits));
    // Zero has a one-byte magnitude, but ReadBigIntWithBits takes no bytes for a count of 0;
    // writing that byte would shift every later field.
    if (bits == 0) {
        return;
    }
    std::vector<uint8_t> bytes = value.GetBytes();
    WriteBytes(bytes);
    SecureWipe(std::span<uint8_t>(bytes));
}

}  // namespace halvik
