// SSH wire data: every read as a table of byte strings with what it gives or that it fails
// without moving; the writer's encodings and its growth.

#include "security/ssh/ScSSHData.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "tests/security/KeysTestUtil.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;

// One read on a reader over Input: the value it gives as text, or its failure, and where
// the position stands afterwards.
struct TReadCase {
    const char* Name;
    Bytes Input;
    // Returns text so that reads of different types fit one table.
    std::function<std::string(TSSHDataReader&)> Read;
    std::string Expected;  // "EOP" for seUnexpectedEOP
    // After a failure this shows how much was consumed: 0 for a fixed-size read, but 4 for a
    // string or mpint whose length was read and whose content is cut.
    size_t PositionAfter;
};

std::string Hex(std::span<const uint8_t> bytes) { return test::ToHex(bytes); }

TEST(SSHDataReader, ReadsAsTheTableSays) {
    const auto byte = [](TSSHDataReader& r) { return std::to_string(r.ReadByte()); };
    const auto boolean = [](TSSHDataReader& r) { return std::string(r.ReadBool() ? "true" : "false"); };
    const auto u16 = [](TSSHDataReader& r) { return std::to_string(r.ReadUInt16()); };
    const auto i32 = [](TSSHDataReader& r) { return std::to_string(r.ReadInt32()); };
    const auto u32 = [](TSSHDataReader& r) { return std::to_string(r.ReadUInt32()); };
    const auto i64 = [](TSSHDataReader& r) { return std::to_string(r.ReadInt64()); };
    // The brackets keep an empty result visible, as "[]".
    const auto str = [](TSSHDataReader& r) { return "[" + Hex(r.ReadString()) + "]"; };
    const auto mpint = [](TSSHDataReader& r) { return r.ReadAsBigInteger().ToString(); };
    // The prefix counts bits, rounded up to whole bytes: 0x11 is 17 bits, so three bytes follow,
    // and 01 00 01 gives 65537.
    const auto bits = [](TSSHDataReader& r) { return r.ReadBigIntWithBits().ToString(); };
    const auto peek = [](TSSHDataReader& r) { return std::to_string(r.PeekByte()); };
    const auto all = [](TSSHDataReader& r) { return "[" + Hex(r.ReadAll()) + "]"; };
    const auto bytes3 = [](TSSHDataReader& r) { return "[" + Hex(r.ReadBytes(3)) + "]"; };

    // Integers are big-endian: 12 34 is 0x1234, or 4660, and the int64 row is 2^32 + 2. Lengths
    // with the top bit set must fail as too long; taken as signed they would be negative and slip
    // past a plain comparison with the bytes left.
    const TReadCase cases[] = {
        {"byte", {0x7F, 1}, byte, "127", 1},
        {"byte at the end", {}, byte, "EOP", 0},
        {"peek does not move", {0x42}, peek, "66", 0},
        {"peek at the end", {}, peek, "EOP", 0},
        {"bool 0", {0}, boolean, "false", 1},
        {"bool 2 is true", {2}, boolean, "true", 1},
        {"uint16", {0x12, 0x34}, u16, "4660", 2},
        {"uint16 short", {0x12}, u16, "EOP", 0},
        {"int32 negative", {0xFF, 0xFF, 0xFF, 0xFE}, i32, "-2", 4},
        {"uint32 top bit", {0xFF, 0xFF, 0xFF, 0xFE}, u32, "4294967294", 4},
        {"int32 with three bytes left", {1, 2, 3}, i32, "EOP", 0},
        {"int64", {0, 0, 0, 1, 0, 0, 0, 2}, i64, "4294967298", 8},
        {"int64 short", {0, 0, 0, 1, 0, 0, 0}, i64, "EOP", 0},
        {"empty string", {0, 0, 0, 0, 9}, str, "[]", 4},
        {"string", {0, 0, 0, 2, 0xAB, 0xCD, 9}, str, "[abcd]", 6},
        {"string longer than the data", {0, 0, 0, 3, 0xAB, 0xCD}, str, "EOP", 4},
        {"string length with the top bit", {0x80, 0, 0, 0, 1, 2, 3, 4}, str, "EOP", 4},
        {"string length 2^32 - 1", {0xFF, 0xFF, 0xFF, 0xFF}, str, "EOP", 4},
        {"string length cut", {0, 0, 0}, str, "EOP", 0},
        {"mpint 00 FF is 255", {0, 0, 0, 2, 0, 0xFF}, mpint, "255", 6},
        {"mpint FF is unsigned 255", {0, 0, 0, 1, 0xFF}, mpint, "255", 5},
        {"mpint empty is 0", {0, 0, 0, 0}, mpint, "0", 4},
        {"mpint cut", {0, 0, 0, 5, 1}, mpint, "EOP", 4},
        {"bit-count 65537", {0, 0, 0, 0x11, 1, 0, 1}, bits, "65537", 7},
        {"bit-count 0 has no bytes", {0, 0, 0, 0, 0xEE}, bits, "0", 4},
        {"bit-count cut", {0, 0, 0, 0x11, 1, 0}, bits, "EOP", 4},
        {"bit-count negative", {0x80, 0, 0, 8, 1}, bits, "EOP", 4},
        {"bytes", {1, 2, 3, 4}, bytes3, "[010203]", 3},
        {"bytes cut", {1, 2}, bytes3, "EOP", 0},
        {"all", {1, 2}, all, "[0102]", 2},
        {"all of nothing", {}, all, "[]", 0},
    };
    for (const TReadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSSHDataReader reader(c.Input);
        std::string got;
        try {
            got = c.Read(reader);
        } catch (const EScError& e) {
            // Every expected failure must carry this one code and message; an exception of another
            // type is not caught here and fails the test.
            EXPECT_EQ(e.ErrorCode(), seUnexpectedEOP);
            EXPECT_EQ(e.Message(), "Unexpected end of data packet");
            got = "EOP";
        }
        // A read that should have failed but did not leaves its value here, which differs from
        // "EOP".
        EXPECT_EQ(got, c.Expected);
        EXPECT_EQ(reader.GetPosition(), c.PositionAfter);
        // Position and rest must add up to the input size after failures too.
        EXPECT_EQ(reader.GetRest(), c.Input.size() - c.PositionAfter);
    }
}

TEST(SSHDataReader, CountLimitsAndResets) {
    const Bytes data = {0, 0, 0, 1, 0x55, 0xAA, 0xBB};
    // The count of 5 covers the four length bytes and 0x55, leaving AA and BB out of reach.
    TSSHDataReader reader(data, 5);
    EXPECT_EQ(reader.ReadString(), Bytes{0x55});
    EXPECT_EQ(reader.GetRest(), 0u);
    EXPECT_THROW(reader.ReadByte(), EScError);  // the bytes past the count are not read
    reader.Reset();
    // Back at the start, the same four bytes now read as the number 1 instead of as a string
    // length.
    EXPECT_EQ(reader.ReadUInt32(), 1u);

    // ReadStringTo: into a buffer at an offset, refused above maxCount.
    uint8_t buffer[4] = {};
    TSSHDataReader into(data);
    // Returns the number of bytes copied, without the prefix: one byte, placed at offset 2.
    EXPECT_EQ(into.ReadStringTo(buffer, 2, 2), 1u);
    EXPECT_EQ(buffer[2], 0x55);
    const Bytes three = {0, 0, 0, 3, 1, 2, 3};
    TSSHDataReader tooLong(three);
    // The length 3 is above the maxCount of 2, though the four-byte buffer could hold it.
    EXPECT_THROW(tooLong.ReadStringTo(buffer, 0, 2), EScError);
    TSSHDataReader noRoom(three);
    // Here maxCount allows three bytes, but from offset 2 only two fit, so the room left in the
    // buffer is checked as well.
    EXPECT_THROW(noRoom.ReadStringTo(buffer, 2, 4), EScError);
}

TEST(SSHDataStream, WritesTheEncodings) {
    struct TWriteCase {
        const char* Name;
        std::function<void(TSSHDataStream&)> Write;
        const char* Hex;
    };
    // WriteMPInt puts a zero byte before a set top bit, so that the value does not read as
    // negative, and keeps zeros it is given. Zero differs by form: an empty mpint has length 0, a
    // big integer zero is one 00 byte, and the bit-count form has no bytes. The bit-count form
    // also takes no sign byte. In the UTF-16 row the accented letter becomes c3 a9, which with 61
    // makes a length of 3.
    const TWriteCase cases[] = {
        {"mpint 80 gets a zero byte", [](TSSHDataStream& s) { s.WriteMPInt(Bytes{0x80}); }, "000000020080"},
        {"mpint 7F", [](TSSHDataStream& s) { s.WriteMPInt(Bytes{0x7F}); }, "000000017f"},
        {"mpint empty", [](TSSHDataStream& s) { s.WriteMPInt(Bytes{}); }, "00000000"},
        {"mpint keeps leading zeros", [](TSSHDataStream& s) { s.WriteMPInt(Bytes{0, 1}); }, "000000020001"},
        {"big integer zero", [](TSSHDataStream& s) { s.WriteBigInteger(TBigInteger::CreateFromInt64(0)); },
         "0000000100"},
        {"big integer 255", [](TSSHDataStream& s) { s.WriteBigInteger(TBigInteger::CreateFromInt64(255)); },
         "0000000200ff"},
        {"bit-count 65537",
         [](TSSHDataStream& s) { s.WriteBigIntWithBits(TBigInteger::CreateFromInt64(65537)); }, "00000011010001"},
        {"bit-count 0", [](TSSHDataStream& s) { s.WriteBigIntWithBits(TBigInteger::CreateFromInt64(0)); },
         "00000000"},
        {"text", [](TSSHDataStream& s) { s.WriteAString("ssh"); }, "00000003737368"},
        {"UTF-16 counts UTF-8 bytes", [](TSSHDataStream& s) { s.WriteWString(u"\u00e9a"); }, "00000003c3a961"},
        {"UTF-16 empty", [](TSSHDataStream& s) { s.WriteWString(u""); }, "00000000"},
        {"bool and byte", [](TSSHDataStream& s) { s.WriteBool(true); s.WriteBool(false); s.WriteByte(0xFE); },
         "0100fe"},
        {"integers",
         [](TSSHDataStream& s) { s.WriteUInt16(0x1234); s.WriteInt32(0xFFFFFFFE); s.WriteInt64(1); },
         "1234fffffffe0000000000000001"},
        {"empty string and raw bytes", [](TSSHDataStream& s) { s.WriteAsString(Bytes{}); s.WriteBytes(Bytes{}); },
         "00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSSHDataStream stream;
        c.Write(stream);
        EXPECT_EQ(Hex(stream.ToBytes()), c.Hex);
    }
}

TEST(SSHDataStream, RoundTripsThroughTheReader) {
    TSSHDataStream s;
    // A 128-bit value with its top bit set: the mpint form needs an extra zero byte, 17 in all,
    // while the bit-count form takes 16. Both must read back as the same number.
    const TBigInteger big = TBigInteger::CreateFromString("F0000000000000000000000000000001", 16);
    s.WriteByte(20);
    s.WriteAString("ecdsa-sha2-nistp256");
    s.WriteBigInteger(big);
    s.WriteBigIntWithBits(big);
    s.WriteBool(true);
    const TSecureBytes bytes = s.ToBytes();
    TSSHDataReader r(bytes);
    EXPECT_EQ(r.ReadMessageType(), 20);
    EXPECT_EQ(r.ReadAString(), "ecdsa-sha2-nistp256");
    EXPECT_TRUE(r.ReadAsBigInteger().IsEqual(big));
    EXPECT_TRUE(r.ReadBigIntWithBits().IsEqual(big));
    EXPECT_TRUE(r.ReadBool());
    // Nothing left over shows that each read consumed exactly what its write produced.
    EXPECT_EQ(r.GetRest(), 0u);
}

TEST(SSHDataStream, GrowsByDoublingThenBySteps) {
    TSSHDataStream empty(0);
    empty.WriteInt32(7);
    // Doubling a capacity of 0 would stay at 0, so the size needed decides.
    EXPECT_EQ(empty.GetCapacity(), 4u);  // exactly what the first write needs
    empty.WriteByte(1);
    // Five bytes are needed, and twice the old capacity of 4 covers them.
    EXPECT_EQ(empty.GetCapacity(), 8u);  // doubling while small

    const Bytes full(1024, 0xAB);
    TSSHDataStream one;
    one.WriteBytes(full);
    EXPECT_EQ(one.GetCapacity(), 1024u);
    one.WriteByte(1);
    // The 1025 bytes needed are fewer than twice 1024, so doubling wins.
    EXPECT_EQ(one.GetCapacity(), 2048u);

    TSSHDataStream many;
    many.WriteBytes(full);
    many.WriteBytes(Bytes(1025, 1));
    // 1024 + 1025 is 2049, one more than doubling would give, so the capacity becomes exactly what
    // is needed.
    EXPECT_EQ(many.GetCapacity(), 2049u);
    EXPECT_EQ(many.GetLength(), 2049u);
    // The last byte of the first block, written before the buffer grew.
    EXPECT_EQ(many.Data()[1023], 0xAB);  // the content is kept

    many.Reset();
    EXPECT_EQ(many.GetLength(), 0u);
    // Reset drops the content but keeps the buffer, so a reused stream need not grow again up to
    // this size.
    EXPECT_EQ(many.GetCapacity(), 2049u);
}

}  // namespace
}  // namespace halvik
