/*
 * Covers byte conversion, raw memory blocks, array copies and the in-memory stream, with most
 * weight on their limits. Ranges that leave an array must throw EArgumentOutOfRangeException,
 * while stream seeks are clamped to the written data. Expected byte orders are little-endian
 * throughout.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/Exceptions.h"
#include "base/MemoryHelpers.h"

namespace halvik {
namespace {

TEST(BitConverter, HostOrderBytesAndCheckedReads) {
    EXPECT_EQ(BitConverter::GetBytes(int32_t{1}), (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(BitConverter::GetBytes(int16_t{-2}), (std::vector<uint8_t>{0xFE, 0xFF}));
    const auto d = BitConverter::GetBytes(1.5);
    EXPECT_EQ(d.size(), 8u);
    EXPECT_EQ(BitConverter::ToDouble(d, 0), 1.5);
    const std::vector<uint8_t> bytes = {0, 0x78, 0x56, 0x34, 0x12};
    // The read starts at any index: bytes 1 to 4 are 78 56 34 12, lowest first. Starting at 2
    // leaves three bytes, one too few.
    EXPECT_EQ(BitConverter::ToInt32(bytes, 1), 0x12345678);
    EXPECT_EQ(BitConverter::ToUInt16(bytes, 3), 0x1234);
    EXPECT_THROW(BitConverter::ToInt32(bytes, 2), EArgumentOutOfRangeException);
    EXPECT_THROW(BitConverter::ToInt64(bytes, 0), EArgumentOutOfRangeException);
    // SIZE_MAX - 1 plus the four bytes of a float wraps round to 2, so a bounds check that simply
    // adds the two would let this through.
    EXPECT_THROW(BitConverter::ToSingle(bytes, SIZE_MAX - 1), EArgumentOutOfRangeException);
    EXPECT_EQ(BitConverter::Int64BitsToDouble(BitConverter::DoubleToInt64Bits(-0.0)), -0.0);
    EXPECT_EQ(BitConverter::DoubleToInt64Bits(1.0), 0x3FF0000000000000);
}

TEST(Marshal, BlocksAndUnalignedAccess) {
    void* block = Marshal::AllocHGlobal(16);
    // Offsets 1 and 5 are unaligned on purpose; the two values fill bytes 1 to 4 and 5 to 12 of
    // the 16.
    Marshal::WriteInt32(block, 1, 0x11223344);
    Marshal::WriteInt64(block, 5, -7);
    EXPECT_EQ(Marshal::ReadByte(block, 1), 0x44);  // little-endian store
    EXPECT_EQ(Marshal::ReadInt32(block, 1), 0x11223344);
    EXPECT_EQ(Marshal::ReadInt64(block, 5), -7);
    // The block may move when it grows, so the returned pointer replaces the old one.
    block = Marshal::ReAllocHGlobal(block, 64);
    EXPECT_EQ(Marshal::ReadInt32(block, 1), 0x11223344);

    std::array<uint8_t, 4> dest = {9, 9, 9, 9};
    Marshal::Copy(block, dest, 1, 0);
    EXPECT_EQ(dest, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    Marshal::Copy(static_cast<const uint8_t*>(block) + 1, dest, 1, 3);
    EXPECT_EQ(dest, (std::array<uint8_t, 4>{9, 0x44, 0x33, 0x22}));
    // Start 2 plus count 3 makes 5, one past the four-byte array; the next line breaks the same
    // limit on the source side.
    EXPECT_THROW(Marshal::Copy(block, dest, 2, 3), EArgumentOutOfRangeException);
    EXPECT_THROW(Marshal::Copy(std::span<const uint8_t>(dest), 3, block, 2), EArgumentOutOfRangeException);
    Marshal::FreeHGlobal(block);
    Marshal::FreeHGlobal(nullptr);
    EXPECT_THROW(Marshal::AllocHGlobal(-1), EArgumentOutOfRangeException);
    EXPECT_EQ(Marshal::PtrToStringAnsi("abc\0def"), "abc");
    // An explicit length reads on through the embedded null, where the form without one stops at
    // it.
    EXPECT_EQ(Marshal::PtrToStringAnsi("abc\0def", 5), std::string("abc\0d", 5));
    EXPECT_EQ(Marshal::PtrToStringUni(nullptr), u"");
}

TEST(Buffer, BlockCopyMovesOverlapsAndMixesWordArrays) {
    std::array<uint8_t, 8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    // Source 0 to 4 and target 2 to 6 overlap. A simple ascending copy would reread bytes it had
    // just overwritten and end in 1 2 1 2 1 2 1 8.
    Buffer::BlockCopy(bytes, 0, bytes, 2, 5);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{1, 2, 1, 2, 3, 4, 5, 8}));
    std::array<uint32_t, 2> words = {};
    // Offsets and counts are in bytes whatever the element type, so offset 1 lands inside the
    // first word and the fourth byte spills into the second.
    Buffer::BlockCopy(std::span<const uint8_t>(bytes), 0, std::span<uint32_t>(words), 1, 4);
    EXPECT_EQ(words[0], 0x01020100u);  // bytes 00 01 02 01
    EXPECT_EQ(words[1], 2u);
    EXPECT_THROW(Buffer::BlockCopy(std::span<const uint8_t>(bytes), 5, std::span<uint32_t>(words), 0, 4),
                 EArgumentOutOfRangeException);
    EXPECT_THROW(Buffer::BlockCopy(std::span<const uint8_t>(bytes), 0, std::span<uint32_t>(words), 6, 4),
                 EArgumentOutOfRangeException);
    EXPECT_THROW(Buffer::GetByte(bytes, 8), EArgumentOutOfRangeException);
}

TEST(MemoryStream, ToArrayStopsAtThePosition) {
    MemoryStream s(0);
    const std::vector<uint8_t> three = {1, 2, 3};
    s.Write(three);
    s.Write(three);
    EXPECT_EQ(s.ToArray().size(), 6u);
    EXPECT_EQ(s.Seek(2, TSeekOrigin::soBeginning), 2u);
    // The copy runs from the start to the position, not to the length, so seeking back to 2
    // shortens it although six bytes remain stored.
    EXPECT_EQ(s.ToArray(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(s.Length(), 6u);
}

TEST(MemoryStream, ReadsAndSeeksStayInsideTheWrittenData) {
    MemoryStream s(1024);  // plenty of spare capacity that must never be read
    s.Write(std::vector<uint8_t>{10, 20, 30, 40});
    EXPECT_EQ(s.Seek(100, TSeekOrigin::soBeginning), 4u);
    // An offset from the end counts backwards: 4 - 1 = 3. The seeks around it are clamped, to the
    // length 4 and to 0.
    EXPECT_EQ(s.Seek(1, TSeekOrigin::soEnd), 3u);
    EXPECT_EQ(s.Seek(-10, TSeekOrigin::soCurrent), 0u);
    std::array<uint8_t, 16> out{};
    EXPECT_EQ(s.Read(out, 0, out.size()), 4u);
    EXPECT_EQ(out[3], 40);
    EXPECT_EQ(s.Read(out, 0, out.size()), 0u);
    EXPECT_THROW(s.ReadByte(), EShortInputError);
    // The target range is checked even with no data left to read: 10 + 7 exceeds 16.
    EXPECT_THROW(s.Read(out, 10, 7), EArgumentOutOfRangeException);
}

TEST(MemoryStream, SetPositionExtendsWithZerosAndClearEmpties) {
    MemoryStream s(2);
    s.WriteByte(7);
    // Unlike Seek, this may go past the end: the length grows from 1 to 5 and the gap is filled
    // with zeros.
    s.SetPosition(5);
    EXPECT_EQ(s.Length(), 5u);
    s.WriteByte(9);
    s.Seek(0, TSeekOrigin::soBeginning);
    std::array<uint8_t, 6> out{};
    EXPECT_EQ(s.Read(out, 0, 6), 6u);
    EXPECT_EQ(out, (std::array<uint8_t, 6>{7, 0, 0, 0, 0, 9}));
    // Cutting the stream also pulls the position back, here from 6 to 2.
    s.SetLength(2);
    EXPECT_EQ(s.Position(), 2u);
    s.SetLength(4);
    EXPECT_EQ(s.GetBuffer()[3], 0);  // cut bytes do not come back
    s.Clear();
    EXPECT_EQ(s.Length(), 0u);
    EXPECT_EQ(s.Read(out, 0, 6), 0u);
    s.Write(s.GetBuffer());  // empty self-write is harmless
    s.Write(std::vector<uint8_t>{1, 2});
    s.Write(s.GetBuffer());  // self-write survives the reallocation
    EXPECT_EQ(s.ToArray(), (std::vector<uint8_t>{1, 2, 1, 2}));
}

}  // namespace
}  // namespace halvik
