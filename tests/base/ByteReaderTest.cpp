/*
 * Checks fixed-width loads and stores in both byte orders, a reader that moves through a byte
 * span, and a writer that appends to a vector. The expected numbers for loads and reads come from
 * one eight-byte pattern, while the writer's output is compared with literal bytes or read back
 * through the reader. The failure tests require an exception and then look at the state left
 * behind: a failed read keeps its position, and a refused store changes no byte.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/ByteReader.h"
#include "base/Exceptions.h"

namespace halvik {
namespace {

// All eight bytes differ, so a wrong offset or a wrong order changes the result.
const std::array<uint8_t, 8> kBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(ByteOrder, LoadsInBothOrdersAtAnyAlignment) {
    std::array<uint8_t, 9> unaligned{};
    // Starting one byte into the array gives the loads a second address with a different offset,
    // to catch code that relies on alignment.
    std::copy(kBytes.begin(), kBytes.end(), unaligned.begin() + 1);
    for (const uint8_t* p : {kBytes.data(), static_cast<const uint8_t*>(unaligned.data() + 1)}) {
        EXPECT_EQ(LoadBE16(p), 0x0123u);
        EXPECT_EQ(LoadLE16(p), 0x2301u);
        EXPECT_EQ(LoadBE32(p), 0x01234567u);
        EXPECT_EQ(LoadLE32(p), 0x67452301u);
        EXPECT_EQ(LoadBE64(p), 0x0123456789ABCDEFull);
        EXPECT_EQ(LoadLE64(p), 0xEFCDAB8967452301ull);
    }
}

TEST(ByteOrder, StoresAreInverseOfLoads) {
    std::array<uint8_t, 8> out{};
    StoreBE64(out.data(), 0x0123456789ABCDEFull);
    EXPECT_EQ(out, kBytes);
    StoreLE64(out.data(), 0xEFCDAB8967452301ull);
    EXPECT_EQ(out, kBytes);
    // Clearing first lets bytes 0 and 7 act as guards: the two stores below may touch only bytes 1
    // to 4 and 5 to 6.
    out.fill(0);
    StoreBE32(out.data() + 1, 0x23456789u);
    StoreLE16(out.data() + 5, 0xCDABu);
    EXPECT_EQ(LoadBE32(out.data() + 1), 0x23456789u);
    EXPECT_EQ(out[5], 0xAB);
    EXPECT_EQ(out[6], 0xCD);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[7], 0);
}

TEST(ByteOrder, SpanFormsRefuseShortSpans) {
    const std::span<const uint8_t> three(kBytes.data(), 3);
    EXPECT_EQ(LoadBE16(three), 0x0123u);
    EXPECT_THROW(LoadBE32(three), EArgumentOutOfRangeException);
    EXPECT_THROW(LoadLE64(three), EArgumentOutOfRangeException);
    std::array<uint8_t, 1> one{};
    EXPECT_THROW(StoreLE16(std::span<uint8_t>(one), 1), EArgumentOutOfRangeException);
    // The length must be checked before the first byte is written; otherwise the low byte 1 would
    // already be here.
    EXPECT_EQ(one[0], 0);
}

TEST(ByteReader, ReadsInFixedAndNamedOrders) {
    // Without an order argument the reader is little-endian: after 01, the bytes 23 45 give
    // 0x4523. A method with an order in its name overrides that for its own call, so 67 89 gives
    // 0x6789.
    TByteReader le(kBytes);
    EXPECT_EQ(le.ReadUInt8(), 0x01);
    EXPECT_EQ(le.ReadUInt16(), 0x4523u);
    EXPECT_EQ(le.ReadUInt16BE(), 0x6789u);
    EXPECT_EQ(le.ReadInt8(), static_cast<int8_t>(0xAB));
    EXPECT_EQ(le.ReadInt16(), static_cast<int16_t>(0xEFCD));
    EXPECT_TRUE(le.AtEnd());

    TByteReader be(kBytes, TByteOrder::boBigEndian);
    EXPECT_EQ(be.ReadUInt32(), 0x01234567u);
    EXPECT_EQ(be.ReadUInt32LE(), 0xEFCDAB89u);

    TByteReader whole(kBytes, TByteOrder::boBigEndian);
    EXPECT_EQ(whole.ReadInt64(), static_cast<int64_t>(0x0123456789ABCDEFull));
}

TEST(ByteReader, ReadBytesViewsTheSourceAndSeekStaysInRange) {
    TByteReader r(kBytes);
    r.Skip(2);
    const auto body = r.ReadBytes(3);
    ASSERT_EQ(body.size(), 3u);
    // The same address proves that the result is a view and not a copy, so it is usable only as
    // long as the source bytes are.
    EXPECT_EQ(body.data(), kBytes.data() + 2);
    EXPECT_EQ(r.Position(), 5u);
    EXPECT_EQ(r.Remaining(), 3u);
    EXPECT_EQ(r.PeekUInt8(), 0xAB);
    EXPECT_EQ(r.Position(), 5u);
    EXPECT_EQ(r.ReadRest().size(), 3u);
    EXPECT_TRUE(r.AtEnd());
    // The position just past the last byte is valid, and an empty read there succeeds. Position 9
    // is the first one refused.
    r.Seek(8);
    EXPECT_EQ(r.ReadBytes(0).size(), 0u);
    EXPECT_THROW(r.Seek(9), EShortInputError);
    r.Seek(0);
    EXPECT_EQ(r.ReadUInt8(), 0x01);
}

// The skip count serves three times: it sets up the short read, must appear as the offset in the
// message, and is the position expected afterwards.
struct ShortReadCase {
    const char* name;
    size_t skip;
    std::function<void(TByteReader&)> read;
    const char* expectedText;
};

class ByteReaderShort : public testing::TestWithParam<ShortReadCase> {};

TEST_P(ByteReaderShort, ThrowsSayingWhatAndKeepsPosition) {
    const auto& c = GetParam();
    TByteReader r(kBytes);
    r.Skip(c.skip);
    try {
        c.read(r);
        FAIL() << "no exception";
    } catch (const EShortInputError& e) {
        EXPECT_NE(e.Message().find(c.expectedText), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find("offset " + std::to_string(c.skip)), std::string::npos) << e.Message();
    }
    EXPECT_EQ(r.Position(), c.skip);
}

// The huge length guards the bounds check against overflow: 4 + (SIZE_MAX - 1) wraps to 2, which
// would look as if it fitted into 8 bytes. Comparing the length with the bytes remaining avoids
// the sum.
const ShortReadCase kShortReads[] = {
    {"UInt8AtEnd", 8, [](TByteReader& r) { r.ReadUInt8(); }, "1 bytes for UInt8"},
    {"PeekAtEnd", 8, [](TByteReader& r) { r.PeekUInt8(); }, "1 bytes for UInt8"},
    {"UInt16OneLeft", 7, [](TByteReader& r) { r.ReadUInt16(); }, "2 bytes for UInt16"},
    {"UInt32ThreeLeft", 5, [](TByteReader& r) { r.ReadUInt32BE(); }, "4 bytes for UInt32"},
    {"UInt64SevenLeft", 1, [](TByteReader& r) { r.ReadUInt64LE(); }, "8 bytes for UInt64"},
    {"BytesTooMany", 4, [](TByteReader& r) { r.ReadBytes(5); }, "expected 5 bytes"},
    {"HugeLengthDoesNotWrap", 4, [](TByteReader& r) { r.ReadBytes(SIZE_MAX - 1); }, "bytes"},
    {"SkipPastEnd", 6, [](TByteReader& r) { r.Skip(3); }, "bytes to skip"},
};

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, ByteReaderShort, testing::ValuesIn(kShortReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ByteWriter, WritesInOrderAndPatchesLengths) {
    std::vector<uint8_t> out = {0xFF};
    TByteWriter w(out, TByteOrder::boBigEndian);
    w.WriteUInt8(0x01);
    const size_t len = w.BeginLength(2);
    w.WriteUInt32(0x02030405u);
    w.WriteUInt16LE(0x0706u);
    w.WriteChars("ab");
    w.WriteZeros(1);
    // The length counts what follows its own field: 4 + 2 + 2 + 1 = 9, stored as 00 09 in the
    // writer's order.
    w.EndLength(len, 2);
    const std::vector<uint8_t> expected = {0xFF, 0x01, 0x00, 0x09, 0x02, 0x03, 0x04,
                                           0x05, 0x06, 0x07, 'a',  'b',  0x00};
    EXPECT_EQ(out, expected);

    TByteReader back(out, TByteOrder::boBigEndian);
    back.Skip(2);
    const uint16_t length = back.ReadUInt16();
    EXPECT_EQ(length, back.Remaining());
}

TEST(ByteWriter, LittleEndianPatchAndRoundTripThroughReader) {
    std::vector<uint8_t> out;
    TByteWriter w(out);
    w.WriteInt16(-2);
    w.WriteUInt32(0);
    w.WriteInt64(-1234567890123ll);
    // The 16-bit value takes offsets 0 and 1, so the zero placeholder starts at offset 2.
    w.PatchUInt32(2, 0xA1B2C3D4u);
    TByteReader r(out);
    EXPECT_EQ(r.ReadInt16(), -2);
    EXPECT_EQ(r.ReadUInt32(), 0xA1B2C3D4u);
    EXPECT_EQ(r.ReadInt64(), -1234567890123ll);
    EXPECT_TRUE(r.AtEnd());
}

TEST(ByteWriter, RefusesPatchesOutsideTheWrittenBytesAndOverlongLengths) {
    std::vector<uint8_t> out;
    TByteWriter w(out);
    w.WriteUInt16(0);
    EXPECT_THROW(w.PatchUInt32(0, 1), EArgumentOutOfRangeException);
    EXPECT_THROW(w.PatchUInt16(1, 1), EArgumentOutOfRangeException);
    // One past SIZE_MAX wraps to 0, so a check that adds the width to the offset would let this
    // through.
    EXPECT_THROW(w.PatchUInt8(SIZE_MAX, 1), EArgumentOutOfRangeException);
    EXPECT_THROW(w.BeginLength(3), EArgumentOutOfRangeException);
    const size_t len = w.BeginLength(1);
    w.WriteZeros(256);
    // A one-byte field can hold at most 255, and 256 bytes follow it.
    EXPECT_THROW(w.EndLength(len, 1), EArgumentOutOfRangeException);
    // The refused three-byte field added nothing, and the failed EndLength removed nothing.
    EXPECT_EQ(out.size(), 2u + 1u + 256u);
}

}  // namespace
}  // namespace halvik
