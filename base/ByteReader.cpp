/*
 * Implements the out-of-line parts of the reader and writer: seeking, peeking, the shared
 * short-input error, bulk appends and back-patching. The reader keeps its position at or below the
 * data size, and its subtractions rely on that. On the writer side, a length field is reserved by
 * BeginLength, the body is appended, and EndLength then measures the body and patches the field in
 * the writer's current byte order.
 */
#include "base/ByteReader.h"

#include <string>

#include "base/Exceptions.h"

namespace halvik {

namespace {

void CheckLengthWidth(size_t width) {
    if (width != 1 && width != 2 && width != 4) {
        throw EArgumentOutOfRangeException("Length field width must be 1, 2 or 4, not " +
                                           std::to_string(width));
    }
}

}  // namespace

void TByteReader::Seek(size_t position) {
    // An offset equal to the size is accepted: it is the valid "at end" position, from which only
    // zero-length reads succeed.
    if (position > FData.size()) {
        throw EShortInputError("Cannot seek to offset " + std::to_string(position) + ": only " +
                               std::to_string(FData.size()) + " bytes");
    }
    FPosition = position;
}

uint8_t TByteReader::PeekUInt8() const {
    if (FPosition >= FData.size()) {
        ThrowShort(1, "UInt8");
    }
    return FData[FPosition];
}

std::span<const uint8_t> TByteReader::ReadRest() noexcept {
    // At the end this yields an empty span. The offset can't exceed the size, so subspan's
    // precondition holds.
    const auto rest = FData.subspan(FPosition);
    FPosition = FData.size();
    return rest;
}

// Runs before the position moves, so the offset and the bytes left describe where the failed read
// began.
void TByteReader::ThrowShort(size_t n, const char* what) const {
    throw EShortInputError(
        "Unexpected end of data: expected " + std::to_string(n) + " " +
        (std::string_view(what) == "bytes" ? std::string("bytes") : std::string("bytes for ") + what) +
        " at offset " + std::to_string(FPosition) + ", " + std::to_string(FData.size() - FPosition) +
        " left");
}

void TByteWriter::WriteBytes(std::span<const uint8_t> bytes) {
    FTarget.insert(FTarget.end(), bytes.begin(), bytes.end());
}

void TByteWriter::WriteChars(std::string_view text) {
    FTarget.insert(FTarget.end(), text.begin(), text.end());
}

void TByteWriter::WriteZeros(size_t n) {
    FTarget.resize(FTarget.size() + n, 0);
}

void TByteWriter::CheckPatch(size_t offset, size_t width) const {
    // Subtracting instead of adding offset and width keeps a huge offset from wrapping round and
    // passing the check.
    if (offset > FTarget.size() || width > FTarget.size() - offset) {
        throw EArgumentOutOfRangeException("Cannot patch " + std::to_string(width) + " bytes at offset " +
                                           std::to_string(offset) + ": " + std::to_string(FTarget.size()) +
                                           " bytes written");
    }
}

void TByteWriter::PatchUInt8(size_t offset, uint8_t v) {
    CheckPatch(offset, 1);
    FTarget[offset] = v;
}

void TByteWriter::PatchUInt16(size_t offset, uint16_t v) {
    CheckPatch(offset, 2);
    if (FOrder == TByteOrder::boBigEndian) {
        StoreBE16(FTarget.data() + offset, v);
    } else {
        StoreLE16(FTarget.data() + offset, v);
    }
}

void TByteWriter::PatchUInt32(size_t offset, uint32_t v) {
    CheckPatch(offset, 4);
    if (FOrder == TByteOrder::boBigEndian) {
        StoreBE32(FTarget.data() + offset, v);
    } else {
        StoreLE32(FTarget.data() + offset, v);
    }
}

size_t TByteWriter::BeginLength(size_t width) {
    CheckLengthWidth(width);
    const size_t offset = FTarget.size();
    WriteZeros(width);
    // An offset stays valid when later appends reallocate the vector; a pointer would not.
    return offset;
}

// Needs the offset and width used with BeginLength. With a 2-byte field at offset 10 and 17 bytes
// in the target, it stores 17 - 10 - 2 = 5.
void TByteWriter::EndLength(size_t fieldOffset, size_t width) {
    CheckLengthWidth(width);
    CheckPatch(fieldOffset, width);
    // CheckPatch has shown that the whole field lies inside the target, so this can't go below
    // zero.
    const size_t length = FTarget.size() - fieldOffset - width;
    const uint64_t limit = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    if (length > limit) {
        throw EArgumentOutOfRangeException("Length " + std::to_string(length) + " does not fit a " +
                                           std::to_string(width) + "-byte field");
    }
    if (width == 1) {
        PatchUInt8(fieldOffset, static_cast<uint8_t>(length));
    } else if (width == 2) {
        PatchUInt16(fieldOffset, static_cast<uint16_t>(length));
    } else {
        PatchUInt32(fieldOffset, static_cast<uint32_t>(length));
    }
}

}  // namespace halvik
