/*
 * Checks the byte streams beneath the TDS protocol: how requests are laid out in the write stream
 * and how packet bodies are put together again in the read stream. The write tests work on a
 * stream alone and compare its bytes, limits and buffer growth. The read tests cut a payload into
 * packets, serve them from an in-memory transport and read through a context's stream, whose pages
 * are shared out again by the stream and the protocol. A response must be marked incomplete on the
 * context before its bytes are read. The last tests cover freed pages, skipped responses and the
 * point where a stopped read goes on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "dataaccess/storage/Blob.h"
#include "tds/Tds5CommandContext.h"
#include "tds/TdsCommandContext.h"
#include "tds/TdsNet.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using test::MakePackets;
using test::Pattern;
using test::TMemoryVio;
using test::TTestContext;
using test::TTestProtocol;

// ---------------------------------------------------------------------------------------
// Write stream

std::vector<uint8_t> StreamBytes(const TTDSWriteMemoryStream& s) {
    return std::vector<uint8_t>(s.Bytes().begin(), s.Bytes().end());
}

// One write call and the exact bytes it must append to an empty stream.
struct WriterCase {
    const char* name;
    std::function<void(TTDSWriteMemoryStream&)> write;
    std::vector<uint8_t> expected;
};
// The length fields count bytes, not characters: the two wide characters of "ab" give 4. The
// terminated form counts its zero byte too, so "ab" gives 3. Empty input still writes its length
// field, in one, two or four bytes.
const WriterCase kWriterCases[] = {
    {"Byte", [](auto& s) { s.WriteByte(0xAB); }, {0xAB}},
    {"WordLittleEndian", [](auto& s) { s.WriteWord(0x1234); }, {0x34, 0x12}},
    {"IntegerLittleEndian", [](auto& s) { s.WriteInteger(0x01020304); }, {4, 3, 2, 1}},
    {"Int64LittleEndian", [](auto& s) { s.WriteInt64(0x0102030405060708ULL); }, {8, 7, 6, 5, 4, 3, 2, 1}},
    {"DoubleOne", [](auto& s) { s.WriteDouble(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
    {"SingleOne", [](auto& s) { s.WriteSingle(1.0f); }, {0, 0, 0x80, 0x3F}},
    {"WideChars", [](auto& s) { s.WriteWideChars(u"A\u00e9"); }, {0x41, 0, 0xE9, 0}},
    {"BVarString", [](auto& s) { s.WriteBVarString("ab"); }, {2, 'a', 'b'}},
    {"BVarWideString", [](auto& s) { s.WriteBVarWideString(u"ab"); }, {4, 'a', 0, 'b', 0}},
    {"BVarEmpty", [](auto& s) { s.WriteBVarString(""); }, {0}},
    {"USVarStringTerminated", [](auto& s) { s.WriteUSVarString("ab", true); }, {3, 0, 'a', 'b', 0}},
    {"USVarStringPlain", [](auto& s) { s.WriteUSVarString("ab", false); }, {2, 0, 'a', 'b'}},
    {"USVarEmpty", [](auto& s) { s.WriteUSVarBytes({}); }, {0, 0}},
    {"USVarWideString", [](auto& s) { s.WriteUSVarWideString(u"x"); }, {2, 0, 'x', 0}},
    {"LongVarBytes",
     [](auto& s) {
         const uint8_t b[] = {9};
         s.WriteLongVarBytes(b);
     },
     {1, 0, 0, 0, 9}},
    {"LongVarEmpty", [](auto& s) { s.WriteLongVarBytes({}); }, {0, 0, 0, 0}},
    {"LongVarWideString", [](auto& s) { s.WriteLongVarWideString(u"xy"); }, {4, 0, 0, 0, 'x', 0, 'y', 0}},
};
class StreamWriter : public testing::TestWithParam<WriterCase> {};
TEST_P(StreamWriter, AppendsLittleEndianWithItsLengthField) {
    TTDSWriteMemoryStream s;
    GetParam().write(s);
    EXPECT_EQ(StreamBytes(s), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Writers, StreamWriter, testing::ValuesIn(kWriterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A write at or just past a limit; the message is the exact text expected when it is refused.
struct LengthLimitCase {
    const char* name;
    std::function<void(TTDSWriteMemoryStream&)> write;
    const char* message;  // null: accepted
};
// The two-byte length field holds at most 65535, and the limit is on bytes: 32767 wide units take
// 65534 and fit, 32768 take 65536 and do not. The capacity case is one above the largest signed
// 32-bit number.
const LengthLimitCase kLengthLimitCases[] = {
    {"WideStringOf32767Units", [](auto& s) { s.WriteUSVarWideString(std::u16string(32767, u'a')); }, nullptr},
    {"WideStringOf32768Units", [](auto& s) { s.WriteUSVarWideString(std::u16string(32768, u'a')); },
     "US_VARBYTE size 65536 exceeds max length 65535"},
    {"BytesOf65535", [](auto& s) { s.WriteUSVarBytes(std::vector<uint8_t>(65535)); }, nullptr},
    {"BytesOf65536", [](auto& s) { s.WriteUSVarBytes(std::vector<uint8_t>(65536)); },
     "US_VARBYTE size 65536 exceeds max length 65535"},
    {"CapacityAboveLimit", [](auto& s) { s.SetCapacity(2147483648LL); }, "Size 2147483648 exceeds limits"},
};
class StreamLengthLimit : public testing::TestWithParam<LengthLimitCase> {};
TEST_P(StreamLengthLimit, RaisesAndLeavesTheStreamUnchanged) {
    const auto& c = GetParam();
    TTDSWriteMemoryStream s;
    // An earlier byte that must survive the refused write alone; a length field written before the
    // check would show up behind it.
    s.WriteByte(7);
    if (c.message == nullptr) {
        c.write(s);
        // Only acceptance matters here; the layout is covered by the writer cases.
        EXPECT_GT(s.Size(), 1);
        return;
    }
    try {
        c.write(s);
        FAIL() << "accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(StreamBytes(s), std::vector<uint8_t>{7});
}
INSTANTIATE_TEST_SUITE_P(Limits, StreamLengthLimit, testing::ValuesIn(kLengthLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// From 4096 bytes, a need of 5000 is met by doubling to 8192. Doubling is not enough for 10000, so
// the buffer takes exactly that size, and 4096 fits without growing.
TEST(WriteStream, GrowsByDoublingOrToTheNeedAndShrinksOnReset) {
    struct {
        int64_t need;
        int64_t capacity;
    } const cases[] = {{5000, 8192}, {10000, 10000}, {4096, 4096}};
    for (const auto& c : cases) {
        TTDSWriteMemoryStream s;
        s.Write(std::vector<uint8_t>(static_cast<size_t>(c.need), 1));
        EXPECT_EQ(s.Capacity(), c.capacity) << c.need;
    }
    TTDSWriteMemoryStream s;
    s.Write(std::vector<uint8_t>(40000, 1));
    s.Clear();
    EXPECT_EQ(s.Capacity(), 40000);  // Clear keeps the buffer
    // Reset gives up the large buffer as well as the content, unlike Clear.
    s.Reset();
    EXPECT_EQ(s.Capacity(), 4096);
    EXPECT_EQ(s.Size(), 0);
}

// A blob size against the width of the length field in front of it; one byte reaches 255, two
// bytes 65535.
struct BlobWriterCase {
    const char* name;
    size_t size;
    int lengthWidth;      // 1, 2 or 4
    const char* message;  // null: accepted
};
const BlobWriterCase kBlobWriterCases[] = {
    {"BVarOf255", 255, 1, nullptr},
    {"BVarOf256", 256, 1, "B_VARBYTE size 256 exceeds max length 255"},
    {"USVarOf65535", 65535, 2, nullptr},
    {"USVarOf65536", 65536, 2, "US_VARBYTE size 65536 exceeds max length 65535"},
    {"LongVarOf100000", 100000, 4, nullptr},
};
class BlobWriter : public testing::TestWithParam<BlobWriterCase> {};
TEST_P(BlobWriter, WritesTheBlobSizeAndBytes) {
    const auto& c = GetParam();
    const auto content = Pattern(c.size, 13);
    auto blob = MakeShared<TBlob>();
    blob->Write(0, static_cast<uint32_t>(content.size()), content.data());
    TTDSWriteMemoryStream s;
    // Kept in a lambda so that the refused and the accepted path run the same call.
    auto write = [&] {
        switch (c.lengthWidth) {
            case 1:
                s.WriteBVarBlob(*blob);
                break;
            case 2:
                s.WriteUSVarBlob(*blob);
                break;
            default:
                s.WriteLongVarBlob(*blob);
                break;
        }
    };
    if (c.message != nullptr) {
        try {
            write();
            FAIL() << "accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The size is checked before anything is appended, so not even the length field is left
        // behind.
        EXPECT_EQ(s.Size(), 0);
        return;
    }
    write();
    const auto bytes = StreamBytes(s);
    ASSERT_EQ(bytes.size(), c.size + static_cast<size_t>(c.lengthWidth));
    uint64_t length = 0;
    // Rebuilds the little-endian length from its highest byte down. For 100000 the bytes are A0 86
    // 01 00, read here as 00, 01, 86, A0.
    for (int i = c.lengthWidth - 1; i >= 0; --i) {
        length = (length << 8) | bytes[static_cast<size_t>(i)];
    }
    EXPECT_EQ(length, c.size);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), bytes.begin() + c.lengthWidth));
}
INSTANTIATE_TEST_SUITE_P(Blobs, BlobWriter, testing::ValuesIn(kBlobWriterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteStream, WriteAtPatchesWithoutMovingTheEnd) {
    TTDSWriteMemoryStream s;
    s.Skip(8);
    // A placeholder for a length that is known only after what follows it is written. It sits at
    // offsets 8 and 9, behind the 8 skipped bytes, and the integer takes 10 to 13, so Size is 14.
    s.WriteWord(0);
    s.WriteInteger(0xAABBCCDD);
    const uint8_t length[] = {4, 0};
    // Fills in the placeholder with 4, the size of the integer behind it. Size must stay 14, or
    // the next write would land in the wrong place.
    s.WriteAt(length, 8);
    EXPECT_EQ(s.Size(), 14);
    EXPECT_EQ(s.Memory()[8], 4);
    s.WriteAt(length, 5000);  // beyond the end: grows, Size unchanged
    // Two bytes at offset 5000 need a buffer of at least 5002.
    EXPECT_GE(s.Capacity(), 5002);
    EXPECT_EQ(s.Size(), 14);
}

// ---------------------------------------------------------------------------------------
// Read stream over an in-memory connection

// A protocol over prepared response bytes and a context whose stream reads them.
struct TResponseFixture {
    TTestProtocol Protocol;
    TMemoryVio* Vio;
    // Held by pointer so that a test can free the command while its protocol lives on. Declared
    // after Protocol, it is also destroyed before it.
    std::unique_ptr<TTestContext> Context;

    explicit TResponseFixture(const std::vector<uint8_t>& responseBytes, uint16_t packetSize = 512) {
        auto vio = std::make_unique<TMemoryVio>(responseBytes);
        Vio = vio.get();
        Protocol.SetVio(std::move(vio));
        Protocol.ConnectForTest(packetSize);
        Context = std::make_unique<TTestContext>(&Protocol);
        // No request is sent here, so both the context and the protocol are told by hand that a
        // response is still to come.
        Context->SetResponseComplete(false);
        Protocol.SetResponseComplete(false);
    }
    TTDSReadMemoryStream& Stream() { return Context->ReadStream(); }
};

// Reads `count` bytes from a fixture's stream, in steps of `step`.
std::vector<uint8_t> ReadInSteps(TTDSReadMemoryStream& s, size_t count, size_t step) {
    std::vector<uint8_t> out(count);
    // The last step is shortened to what is left: 200000 bytes in steps of 997 end with one of
    // 600. The step must not be zero, or the loop would not advance.
    for (size_t pos = 0; pos < count; pos += step) {
        s.Read(std::span<uint8_t>(out).subspan(pos, std::min(step, count - pos)));
    }
    return out;
}

// Payload, packet and step sizes chosen so that reads, packets and pages end at different places.
struct FragmentCase {
    const char* name;
    size_t payload;
    uint16_t packetSize;
    size_t step;
};
// A page holds 65532 bytes. A 65535-byte packet carries 65527 behind its header, so the second one
// finds 5 bytes left on the first page and must be split.
const FragmentCase kFragmentCases[] = {
    {"ByteAtATimeAcrossPackets", 3000, 512, 1},
    {"OddStepsAcrossPages", 200000, 4096, 997},
    {"LargePacketsSplitOverPages", 300000, 65535, 65536},
    {"WholeAtOnce", 150000, 32768, 150000},
};
class ReadStreamFragments : public testing::TestWithParam<FragmentCase> {};
TEST_P(ReadStreamFragments, ReassemblesBodiesWithoutGaps) {
    const auto& c = GetParam();
    // Patterned bytes, so that a lost, repeated or swapped piece changes the comparison; a
    // constant fill would hide it.
    const auto payload = Pattern(c.payload, 11);
    TResponseFixture f(MakePackets(payload, c.packetSize), c.packetSize);
    EXPECT_EQ(ReadInSteps(f.Stream(), payload.size(), c.step), payload);
    EXPECT_TRUE(f.Context->ResponseComplete());
    EXPECT_FALSE(f.Stream().HasData());
    // The position counts body bytes only; packet headers do not move it.
    EXPECT_EQ(f.Stream().Position(), static_cast<int64_t>(payload.size()));
}
INSTANTIATE_TEST_SUITE_P(Steps, ReadStreamFragments, testing::ValuesIn(kFragmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadStream, ValueStraddlingTwoPagesIsReadWhole) {
    // 65530 filler bytes, then an 8-byte value that crosses the page end at 65532.
    std::vector<uint8_t> payload(65530, 0xEE);
    for (uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) {
        payload.push_back(b);
    }
    TResponseFixture f(MakePackets(payload, 8192), 8192);
    f.Stream().Skip(65530);
    // Two of the value's bytes lie on the first page and six on the second. They must be joined in
    // order before the little-endian value is formed.
    EXPECT_EQ(f.Stream().ReadInt64(), 0x0807060504030201ULL);
    EXPECT_EQ(f.Stream().Position(), 65538);
}

// The values lie back to back without padding, so a read of the wrong width would also spoil those
// after it. FF read as a signed byte is -1, and FE FF as a signed word is -2.
TEST(ReadStream, TypedReadsAreLittleEndian) {
    std::vector<uint8_t> payload = {0xFF, 0x34, 0x12, 0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01};
    test::PutLE32(payload, 0x40490FDB);  // pi as a single
    TResponseFixture f(MakePackets(payload, 512));
    auto& s = f.Stream();
    EXPECT_EQ(s.ReadShortInt(), -1);
    EXPECT_EQ(s.ReadWord(), 0x1234);
    EXPECT_EQ(s.ReadSmallInt(), -2);
    EXPECT_EQ(s.ReadInteger(), 0x01020304u);
    EXPECT_FLOAT_EQ(s.ReadSingle(), 3.14159274f);
}

TEST(ReadStream, PeekAtPageEndFetchesButKeepsThePosition) {
    std::vector<uint8_t> payload = Pattern(65532 + 10, 4);
    TResponseFixture f(MakePackets(payload, 65535), 65535);
    auto& s = f.Stream();
    s.Skip(65532);  // exactly at the end of the first page
    // The byte lies on the second page, so the stream has to look past the page it stands on
    // without counting the byte as read.
    const uint8_t peeked = s.PeekByte();
    EXPECT_EQ(s.Position(), 65532);
    EXPECT_EQ(s.ReadByte(), peeked);
    EXPECT_EQ(peeked, payload[65532]);
    uint8_t ahead[3];
    // The offset counts from the current position: 65533 plus 4 is 65537. The read after it still
    // returns byte 65533.
    s.Peek(ahead, 4);
    EXPECT_EQ(0, std::memcmp(ahead, payload.data() + 65537, 3));
    EXPECT_EQ(s.ReadByte(), payload[65533]);
}

// An end mark lets a reader pass over trailing fields it does not know; here it is set relative to
// the 4 bytes already read.
struct EndMarkCase {
    const char* name;
    int64_t mark;  // relative to the position after reading 4 bytes; INT64_MIN: none
    int64_t positionAfter;
};
// A mark 6 ahead of position 4 moves the stream to 10. One at position 2 is already passed and
// must not move it back, and without a mark nothing moves.
const EndMarkCase kEndMarkCases[] = {
    {"SkipsTrailingFields", 6, 10},
    {"MarkAlreadyPassed", -2, 4},
    {"NoMark", INT64_MIN, 4},
};
class EndMark : public testing::TestWithParam<EndMarkCase> {};
TEST_P(EndMark, SkipsOnlyForward) {
    TResponseFixture f(MakePackets(Pattern(32), 512));
    auto& s = f.Stream();
    s.ReadInteger();
    if (GetParam().mark != INT64_MIN) {
        s.SetEndPosition(s.Position() + GetParam().mark);
    }
    s.SkipToEndPosition();
    EXPECT_EQ(s.Position(), GetParam().positionAfter);
    // The mark is used up by the call, so it cannot act on a later token; -1 means that none is
    // set.
    EXPECT_EQ(s.EndPosition(), -1);
}
INSTANTIATE_TEST_SUITE_P(Marks, EndMark, testing::ValuesIn(kEndMarkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each read starts where the one before ended, with length fields of one, two and four bytes. The
// wide string has no length field: the argument asks for 4 units, which is 8 bytes.
TEST(ReadStream, StringsAndLengthPrefixedBytes) {
    std::vector<uint8_t> payload = {3, 'a', 'b', 'c', 2, 0, 'x', 'y', 'H', 0, 'i', 0, 0, 0, 0, 0};
    test::PutLE32(payload, 2);
    payload.insert(payload.end(), {7, 8});
    TResponseFixture f(MakePackets(payload, 512));
    auto& s = f.Stream();
    EXPECT_EQ(s.ReadBVarBytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(s.ReadUSVarBytes(), (std::vector<uint8_t>{'x', 'y'}));
    EXPECT_EQ(s.ReadWideString(4), u"Hi");  // trailing zero units dropped
    EXPECT_EQ(s.ReadLongVarBytes(), (std::vector<uint8_t>{7, 8}));
}

TEST(ReadStream, StringsAsAnsiOrUtf16) {
    // "abc" as bytes; "Hé€" as UTF-16 with two zero units of padding; an empty length.
    std::vector<uint8_t> payload = {3, 'a', 'b', 'c', 5, 'H', 0, 0xE9, 0, 0xAC, 0x20, 0, 0, 0, 0, 0, 0};
    // In the wide form the length counts units: 5 stands for 10 bytes, three characters and two
    // zero units. The final two zero bytes are the empty string's length.
    TResponseFixture f(MakePackets(payload, 512));
    auto& s = f.Stream();
    EXPECT_EQ(s.ReadBVarString(true), "abc");
    EXPECT_EQ(s.ReadBVarString(false), "H\xC3\xA9\xE2\x82\xAC");  // UTF-8, zeros dropped
    EXPECT_EQ(s.ReadUSVarString(false), "");
}

// Malformed responses: every case must raise, never wait for bytes that cannot come.
struct TruncatedCase {
    // A payload too short or a request that makes no sense, and the exact message the read must
    // raise.
    const char* name;
    std::vector<uint8_t> payload;
    std::function<void(TTDSReadMemoryStream&)> read;
    const char* message;
};
// The negative cases read a byte first, so going back by one would stay inside the data and is
// still refused. A length of 0x80000000 fails the limit check, while 0x7FFFFFFF passes it and
// fails when the two bytes behind it run out.
const TruncatedCase kTruncatedCases[] = {
    {"ShortUSVarBytes", {100, 0, 1, 2, 3}, [](auto& s) { s.ReadUSVarBytes(); }, "unexpected end of response"},
    {"ShortInteger", {1, 2}, [](auto& s) { s.ReadInteger(); }, "unexpected end of response"},
    {"ReadPastEnd", {}, [](auto& s) { s.ReadByte(); }, "unexpected end of response"},
    {"SkipPastEnd", {1, 2, 3}, [](auto& s) { s.Skip(10); }, "unexpected end of response"},
    {"NegativeSkip", {1, 2, 3}, [](auto& s) { s.ReadByte(), s.Skip(-1); }, "Invalid skip count -1"},
    {"NegativePeekOffset",
     {1, 2, 3},
     [](auto& s) {
         uint8_t b;
         s.ReadByte();
         s.Peek(std::span<uint8_t>(&b, 1), -1);
     },
     "Invalid skip count -1"},
    {"LongLengthAboveInt32Max",
     {0, 0, 0, 0x80, 1},
     [](auto& s) { s.ReadLongVarBytes(); },
     "Length 2147483648 exceeds limits"},
    {"LongLengthLargerThanData",
     {0xFF, 0xFF, 0xFF, 0x7F, 1, 2},
     [](auto& s) { s.ReadLongVarBytes(); },
     "unexpected end of response"},
};
class TruncatedResponse : public testing::TestWithParam<TruncatedCase> {};
TEST_P(TruncatedResponse, RaisesInsteadOfWaiting) {
    const auto& c = GetParam();
    TResponseFixture f(MakePackets(c.payload, 512));
    // The read runs on a thread of its own so that the test can bound the wait. The exception is
    // turned into its text there; a read that succeeds returns a text no case expects.
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
        try {
            c.read(f.Stream());
            return "no exception";
        } catch (const Exception& e) {
            return e.what();
        }
    });
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reader hangs";
    EXPECT_EQ(outcome.get(), c.message);
}
INSTANTIATE_TEST_SUITE_P(Cases, TruncatedResponse, testing::ValuesIn(kTruncatedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadStream, PagesAreReusedAcrossResponses) {
    const auto payload = Pattern(400000, 2);
    const auto packets = MakePackets(payload, 16384);
    // The same response twice on one connection, so both passes need the same number of pages.
    std::vector<uint8_t> twice = packets;
    twice.insert(twice.end(), packets.begin(), packets.end());
    TResponseFixture f(twice, 16384);
    auto& s = f.Stream();
    EXPECT_EQ(ReadInSteps(s, payload.size(), 4096), payload);
    s.Clear();
    // Pages the consumer left were handed back while reading and reused for later packets;
    // what is left waits for the next response.
    const size_t pooled = s.PooledPageCount();
    EXPECT_GE(pooled, 1u);
    // Marks the second response as pending; the first one left the context complete.
    f.Context->SetResponseComplete(false);
    EXPECT_EQ(ReadInSteps(s, payload.size(), 4096), payload);
    s.Clear();
    EXPECT_EQ(s.PooledPageCount(), pooled);  // no page was allocated for the second
}

TEST(ReadStream, AFreedCommandsFirstPageStartsTheConnectionsNextCommand) {
    // Three responses of different bytes: each command's stream must read its own, not the
    // bytes a kept page still holds.
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint8_t> bytes;
    // A different seed for each response, so bytes left on a reused page cannot pass for the right
    // ones.
    for (uint8_t seed : {3, 4, 5}) {
        payloads.push_back(Pattern(3000, seed));
        const auto packets = MakePackets(payloads.back(), 512);
        bytes.insert(bytes.end(), packets.begin(), packets.end());
    }
    TResponseFixture f(bytes);
    EXPECT_EQ(ReadInSteps(f.Stream(), 3000, 100), payloads[0]);
    // Freeing the command hands its page to the protocol. From here on the fixture has no context,
    // and its Stream() must not be called.
    f.Context.reset();
    std::unique_ptr<TStreamPage> kept = f.Protocol.TakeSparePage();
    ASSERT_NE(kept, nullptr);
    // Remembers only the address, to recognise the page later; the page itself goes back to the
    // protocol.
    const TStreamPage* page = kept.get();
    f.Protocol.KeepSparePage(std::move(kept));

    // The next command starts on the kept page and takes it from the connection.
    auto second = std::make_unique<TTestContext>(&f.Protocol);
    second->SetResponseComplete(false);
    f.Protocol.SetResponseComplete(false);
    // Nothing is spare any more: the second command holds the page, so two commands cannot share
    // it.
    EXPECT_EQ(f.Protocol.TakeSparePage(), nullptr);
    EXPECT_EQ(ReadInSteps(second->ReadStream(), 3000, 7), payloads[1]);

    // Two commands freed together keep two pages; a third is freed with its command.
    auto third = std::make_unique<TTestContext>(&f.Protocol);
    auto fourth = std::make_unique<TTestContext>(&f.Protocol);
    second.reset();
    third.reset();
    fourth.reset();
    std::vector<std::unique_ptr<TStreamPage>> spare;
    // Taking a page removes it from the protocol, so the loop ends with a null once the kept pages
    // are gone.
    while (auto next = f.Protocol.TakeSparePage()) {
        spare.push_back(std::move(next));
    }
    EXPECT_EQ(spare.size(), 2u);
    // The second command is freed first, while there is still room, so its page must be among the
    // two kept.
    EXPECT_TRUE(spare[0].get() == page || spare[1].get() == page);
    for (auto& next : spare) {
        f.Protocol.KeepSparePage(std::move(next));
    }
    // Starts on a page that has held other bytes and must still read the third response in full.
    auto fifth = std::make_unique<TTestContext>(&f.Protocol);
    fifth->SetResponseComplete(false);
    f.Protocol.SetResponseComplete(false);
    EXPECT_EQ(ReadInSteps(fifth->ReadStream(), 3000, 3000), payloads[2]);
}

// The first response spans ten packets of up to 504 body bytes. After one byte is read the rest
// must be dropped up to the last packet and no further, or the single byte of the next response
// would be lost.
TEST(ReadStream, SkipResponseDropsTheRestAndLeavesTheConnectionIdle) {
    const auto first = MakePackets(Pattern(5000, 1), 512);
    auto bytes = first;
    const auto next = MakePackets({0xAB}, 512);
    bytes.insert(bytes.end(), next.begin(), next.end());
    TResponseFixture f(bytes);
    auto& s = f.Stream();
    s.ReadByte();
    s.SkipResponse();
    EXPECT_TRUE(f.Context->ResponseComplete());
    EXPECT_TRUE(f.Protocol.IsIdle());
    // The next response starts right after the skipped one.
    s.Clear();
    f.Context->SetResponseComplete(false);
    EXPECT_EQ(s.ReadByte(), 0xAB);
}

// Where a read that a stop left goes on (TakeStop), over a response of several megabytes: back
// at the mark while the stream keeps it; past the end of the long value the mark was given up in,
// the value after it next; back at the value a row that outgrew its mark marked again; nowhere
// known inside a token of megabytes that is no value. The stop record is cleared either way.
constexpr int64_t LongValue = 4'500'000;  // more than MaxMarkedPages pages
// The mark must be given up within the long value for the cases below to mean anything; a shorter
// value would stay marked and resume at its start.
static_assert(LongValue > int64_t{TTDSReadMemoryStream::MaxMarkedPages} * TStreamPage::DataSize);

// One way of reading up to a stop, with the kind of resume point, the token and the item the
// stream must report for it.
struct TResumeCase {
    const char* name;
    // Reads as a token loop would, then returns the position TakeStop must go to.
    std::function<int64_t(TTDSReadMemoryStream&)> read;
    TTDSReadMemoryStream::TResumeKind kind;
    uint8_t token;
    int32_t item;
};
// The item is the one to read next. A stop inside value 1 that resumes past its end reports item
// 2, while going back to a mark reports the marked item itself. A token marked as a whole reports
// 0 for both.
const TResumeCase kResumeCases[] = {
    {"BackAtTheRowBodysMark",
     [](TTDSReadMemoryStream& s) {
         s.Skip(10);
         s.MarkItem(tdstoken::Row, 0);
         s.BeginItem(tdstoken::Row, 0);
         s.Skip(3);
         return int64_t{10};
     },
     TTDSReadMemoryStream::TResumeKind::rkMark, tdstoken::Row, 0},
    {"BackAtTheTokensFirstByte",
     [](TTDSReadMemoryStream& s) {
         s.Skip(20);
         s.MarkToken();
         s.Skip(5);
         return int64_t{20};
     },
     TTDSReadMemoryStream::TResumeKind::rkMark, 0, 0},
    {"PastTheEndOfALongValue",
     [](TTDSReadMemoryStream& s) {
         s.MarkItem(tdstoken::Row, 0);
         s.BeginItem(tdstoken::Row, 1);
         s.Skip(4);  // the value's length
         const int64_t end = s.Position() + LongValue;
         // Announces the length before the bytes are read, so the stream knows the value's end
         // even when the stop comes earlier. Here it comes 1000 bytes short, and resuming has to
         // pass over those.
         s.BeginLongValue(static_cast<uint32_t>(LongValue));
         s.Skip(LongValue - 1000);
         return end;
     },
     TTDSReadMemoryStream::TResumeKind::rkValueEnd, tdstoken::Row, 2},
    {"AtTheEndOfALongValueJustRead",
     [](TTDSReadMemoryStream& s) {
         s.MarkItem(tds5token::Params, 0);
         s.BeginItem(tds5token::Params, 0);
         s.BeginLongValue(static_cast<uint32_t>(LongValue));
         // The value is read to its end but the next item has not begun, so the resume point is
         // the current position and the item is 1.
         s.Skip(LongValue);
         return s.Position();
     },
     TTDSReadMemoryStream::TResumeKind::rkValueEnd, tds5token::Params, 1},
    {"BackAtTheValueOfARowThatOutgrewItsMark",
     [](TTDSReadMemoryStream& s) {
         s.MarkItem(tdstoken::Row, 0);
         s.BeginItem(tdstoken::Row, 0);
         s.BeginLongValue(static_cast<uint32_t>(LongValue));
         s.Skip(LongValue);
         const int64_t next = s.Position();
         s.BeginItem(tdstoken::Row, 1);  // marks again: the row's start is gone
         s.Skip(2);
         return next;
     },
     TTDSReadMemoryStream::TResumeKind::rkMark, tdstoken::Row, 1},
    {"NowhereInsideATokenOfMegabytesThatIsNoValue",
     [](TTDSReadMemoryStream& s) {
         s.MarkToken();
         // No long value was announced, so once the mark is given up the stream has no place it
         // can name.
         s.Skip(LongValue);
         return s.Position();
     },
     TTDSReadMemoryStream::TResumeKind::rkUnknown, 0, 0},
};
class StopResume : public testing::TestWithParam<TResumeCase> {};
TEST_P(StopResume, GoesOnWhereTheStoppedReadResumes) {
    const auto& c = GetParam();
    // The extra 100000 bytes leave something to read behind the long value; the furthest resume
    // point is 4500004.
    const auto payload = Pattern(static_cast<size_t>(LongValue) + 100000, 5);
    TResponseFixture f(MakePackets(payload, 32768), 32768);
    auto& s = f.Stream();
    const int64_t resume = c.read(s);
    s.NoteStop();
    ASSERT_TRUE(s.Stopped());
    // Hands out the resume point, clears the stop and moves the stream there, backwards to a mark
    // or forwards to a value's end.
    const TTDSReadMemoryStream::TResumePoint point = s.TakeStop();
    EXPECT_FALSE(s.Stopped());
    EXPECT_EQ(point.Kind, c.kind);
    // With no known place to go on, the token, item and position carry no meaning and are not
    // checked.
    if (c.kind == TTDSReadMemoryStream::TResumeKind::rkUnknown) {
        return;
    }
    EXPECT_EQ(point.Token, c.token);
    EXPECT_EQ(point.Item, c.item);
    EXPECT_EQ(s.Position(), resume);
    // The byte itself is compared too, since a right position over the wrong page content would
    // otherwise pass.
    EXPECT_EQ(s.ReadByte(), payload[static_cast<size_t>(resume)]);
}
INSTANTIATE_TEST_SUITE_P(Points, StopResume, testing::ValuesIn(kResumeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik
