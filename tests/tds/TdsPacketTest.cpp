/*
 * Drives the TDS packet layer from both ends and checks the bytes, the errors and the idle state
 * it leaves. For writing, a request stream goes through the protocol into an in-memory transport,
 * and the recorded bytes are cut back into packets and compared with the payload. For reading,
 * prepared bytes are put in the transport, and a header read is followed by a body read sized from
 * that header. Both directions depend on the maximum packet size and the response-complete flag,
 * so the tests set these before the call they check. Separate tables cover size negotiation,
 * version codes, the transport built for a set of options, and the type-details rows.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "net/CRVioHandler.h"
#include "net/CRVioHttp.h"
#include "net/CRVioTcp.h"
#include "security/tls/ODBC_SSLIOHandler.h"
#include "tds/TdsConsts.h"
#include "tds/TdsNet.h"
#include "tds/TdsProtocol.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using test::TMemoryVio;
using test::TTestProtocol;

struct TProtocolOverMemory {
    TTestProtocol Protocol;
    // Borrowed: the protocol owns the transport, so this pointer is good only while the protocol
    // keeps it.
    TMemoryVio* Vio;

    explicit TProtocolOverMemory(std::vector<uint8_t> incoming = {}, uint16_t packetSize = 512) {
        auto vio = std::make_unique<TMemoryVio>(std::move(incoming));
        // The raw pointer has to be taken before the move, which leaves the local unique_ptr
        // empty.
        Vio = vio.get();
        Protocol.SetVio(std::move(vio));
        Protocol.Connect(
            TTDSConnectionSettings{}, [](int32_t, const std::string&, void*) {},
            [](const TTDSServerErrorContextArray&, void*) {}, nullptr);
        Protocol.SetMaxPacketSize(packetSize);
    }
};

// ---------------------------------------------------------------------------------------
// Writing: payload splitting, numbering, status bits

struct SplitCase {
    const char* name;
    uint16_t packetSize;
    // Bytes behind the header. Each packet carries packetSize - 8 of them, so 504 at a packet size
    // of 512.
    size_t payload;
    std::vector<uint16_t> lengths;  // empty: only check the count below
    size_t packetCount;
    // The transport's writes: one for a request of up to OneWriteBytes (its packets laid out
    // together), one a packet above that.
    size_t writes;
};
// The limit applies to the stream as the caller fills it: one reserved header plus the payload.
// The headers of the second and later packets don't count towards it, so this payload still goes
// out in one write although the bytes sent exceed OneWriteBytes.
constexpr size_t kOneWritePayload = TTDSProtocol::OneWriteBytes - tdspacket::HeaderSize;
// Lengths include the 8-byte header: 603 bytes at size 512 are 504 + 99, giving packets of 512 and
// 107, and 10000 at size 4096 are 4088 + 4088 + 1824, the last one 1832 long. Counts round up,
// (payload + 503) / 504; with one byte more in the payload the same formula reads + 504.
const SplitCase kSplitCases[] = {
    {"Empty", 512, 0, {8}, 1, 1},
    {"ExactlyMaxPayloadIsOnePacket", 512, 504, {512}, 1, 1},
    {"OneMoreByteIsTwoPackets", 512, 505, {512, 9}, 2, 1},
    {"SixHundredThreeBytes", 512, 603, {512, 107}, 2, 1},
    {"LargePacketSize", 4096, 10000, {4096, 4096, 1832}, 3, 1},
    {"SixteenKiB", 512, 16 * 1024, {}, 33, 1},
    {"OneWriteAtItsLimit", 512, kOneWritePayload, {}, (kOneWritePayload + 503) / 504, 1},
    {"OneByteOverTheOneWriteLimit", 512, kOneWritePayload + 1, {}, (kOneWritePayload + 504) / 504,
     (kOneWritePayload + 504) / 504},
    {"MoreThan255Packets", 512, 504 * 300 + 17, {}, 301, 301},
};
class PacketSplit : public testing::TestWithParam<SplitCase> {};
TEST_P(PacketSplit, CutsAtThePacketSizeAndMarksTheLast) {
    const auto& c = GetParam();
    TProtocolOverMemory p({}, c.packetSize);
    TTDSWriteMemoryStream stream;
    // Leaves room for the first packet's header; the payload starts at offset 8. An empty payload
    // therefore still gives one packet of 8 bytes.
    stream.Skip(8);
    const auto payload = test::Pattern(c.payload, 5);
    stream.Write(payload);
    // Starts from the idle state, so that the IsIdle check after the write can only pass if
    // WritePackets itself marked a response as pending.
    p.Protocol.SetResponseComplete(true);
    p.Protocol.WritePackets(tdspacket::Request, 0, stream);
    EXPECT_FALSE(p.Protocol.IsIdle());  // a request is pending now

    const auto packets = test::SplitPackets(p.Vio->Written);
    // Must stop the test on a mismatch: the loop indexes c.lengths by packet, and the checks after
    // it read packets 255 and 256.
    ASSERT_EQ(packets.size(), c.packetCount);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        EXPECT_EQ(packet.Type, tdspacket::Request);
        EXPECT_EQ(packet.Number, static_cast<uint8_t>(i + 1)) << "packet " << i;  // 255 wraps to 0
        // Only the last packet carries status bit 1; the caller passed 0, so the others stay 0.
        EXPECT_EQ(packet.Status, i + 1 == packets.size() ? 1 : 0);
        if (!c.lengths.empty()) {
            EXPECT_EQ(packet.Length, c.lengths[i]);
        } else if (i + 1 < packets.size()) {
            // Without listed lengths, each packet but the last must be full. The last may be
            // shorter and is covered by the joined payload.
            EXPECT_EQ(packet.Length, c.packetSize);
        }
        joined.insert(joined.end(), packet.Body.begin(), packet.Body.end());
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(p.Vio->Writes, c.writes);
    // More than 256 packets are needed for index 256 to exist: the 256th packet has number 0 and
    // the 257th starts again at 1.
    if (c.packetCount > 256) {
        EXPECT_EQ(packets[255].Number, 0);
        EXPECT_EQ(packets[256].Number, 1);
    }
}
INSTANTIATE_TEST_SUITE_P(Sizes, PacketSplit, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketWriter, AttentionIsOneEightBytePacket) {
    TProtocolOverMemory p;
    TTDSWriteMemoryStream stream;
    stream.Skip(8);
    p.Protocol.WritePackets(tdspacket::Attention, 0x04, stream);
    // Status 0x05 is the 0x04 passed in combined with the last-packet bit 0x01. The length 0x0008
    // is high byte first and counts only the header.
    EXPECT_EQ(p.Vio->Written, (std::vector<uint8_t>{0x06, 0x05, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00}));
}

TEST(PacketWriter, ShortWriteRaisesSocketException) {
    TTestProtocol protocol;
    protocol.SetMaxPacketSize(512);
    // A transport whose socket is gone: the write sends nothing.
    protocol.SetVio(std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", 1, TIPVersion::ivIPv4));
    TTDSWriteMemoryStream stream;
    stream.Skip(8);
    stream.WriteInteger(1);
    try {
        protocol.WritePackets(tdspacket::Request, 0, stream);
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "Error on data writing to the connection: Invalid socket");
    }
}

// ---------------------------------------------------------------------------------------
// Reading headers and bodies

struct HeaderCase {
    const char* name;
    // The length is in bytes 2 and 3, high byte first, and includes the header: 0x0010 is 16, so 8
    // bytes of payload.
    std::vector<uint8_t> bytes;
    bool valid;
    int32_t payload;
    bool last;
    // A refused header ends the response, and so does a last packet without a body. Otherwise the
    // response is still pending after the header.
    bool idleAfter;
};
// The packet size is 512, so 0x0200 is the largest length accepted (payload 504) and 0x0201 the
// first one too long. Below 8 a length could not even hold the header. The type byte isn't
// checked, only passed on.
const HeaderCase kHeaderCases[] = {
    {"LengthSevenRejected", {0x04, 0x01, 0x00, 0x07, 0, 0, 1, 0}, false, 0, false, true},
    {"LengthZeroRejected", {0x04, 0x01, 0x00, 0x00, 0, 0, 1, 0}, false, 0, false, true},
    {"AboveMaximumRejected", {0x04, 0x00, 0x02, 0x01, 0, 0, 1, 0}, false, 0, false, true},
    {"LengthEightLastCompletes", {0x04, 0x01, 0x00, 0x08, 0, 0, 1, 0}, true, 0, true, true},
    {"LengthEightNotLast", {0x04, 0x00, 0x00, 0x08, 0, 0, 1, 0}, true, 0, false, false},
    {"MaximumAccepted", {0x04, 0x00, 0x02, 0x00, 0, 0, 1, 0}, true, 504, false, false},
    {"AnyTypeHandedOn", {0x7F, 0x00, 0x00, 0x10, 0, 0, 1, 0}, true, 8, false, false},
};
class PacketHeader : public testing::TestWithParam<HeaderCase> {};
TEST_P(PacketHeader, ChecksTheLengthAndSetsTheResponseState) {
    const auto& c = GetParam();
    TProtocolOverMemory p(c.bytes);
    // Makes a response pending, so that an idle state afterwards comes from the header read.
    p.Protocol.SetResponseComplete(false);
    if (!c.valid) {
        try {
            p.Protocol.ReadPacketHeader();
            FAIL() << "accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Packet size exceeds max packet length");
        }
    } else {
        const auto header = p.Protocol.ReadPacketHeader();
        EXPECT_EQ(header.PacketType, c.bytes[0]);
        EXPECT_EQ(header.PayloadLength, c.payload);
        EXPECT_EQ(header.Last, c.last);
    }
    EXPECT_EQ(p.Protocol.IsIdle(), c.idleAfter);
}
INSTANTIATE_TEST_SUITE_P(Headers, PacketHeader, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketReader, PeerCloseMidBodyIsGracefulCloseWithCodeMinusOne) {
    // The length 0x20 promises 24 body bytes, but only 3 follow before the transport runs out.
    TProtocolOverMemory p({0x04, 0x01, 0x00, 0x20, 0, 0, 1, 0, 1, 2, 3});
    p.Protocol.SetResponseComplete(false);
    const auto header = p.Protocol.ReadPacketHeader();
    std::vector<uint8_t> body(static_cast<size_t>(header.PayloadLength));
    try {
        p.Protocol.ReadPacketBody(body, header.Last);
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "Connection has been gracefully closed by server");
        EXPECT_EQ(e.ErrorCode(), -1);
    }
    // The failed read must also end the response, or the protocol would stay busy waiting for
    // bytes that can't come.
    EXPECT_TRUE(p.Protocol.IsIdle());
}

TEST(PacketReader, HeaderArrivingByteByByteOverTcpIsReassembled) {
    // The server sends the header one byte at a time.
    const auto packets = test::MakePackets(test::Pattern(100), 512);
    // The lambda refers to packets, which is declared before the peer and so outlives it.
    test::TLoopbackPeer peer([&](int fd) {
        for (uint8_t b : packets) {
            test::TLoopbackPeer::SendAll(fd, {b});
            // The pause makes it likely that the bytes arrive separately, so that a single receive
            // returns less than a header.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Holds the connection open after the last byte, so the client's reads don't meet a close.
        test::TLoopbackPeer::WaitForClose(fd);
    });
    TTestProtocol protocol;
    protocol.CreateVio("127.0.0.1", peer.Port());
    protocol.Connect(
        TTDSConnectionSettings{}, [](int32_t, const std::string&, void*) {},
        [](const TTDSServerErrorContextArray&, void*) {}, nullptr);
    protocol.SetMaxPacketSize(512);
    protocol.SetResponseComplete(false);
    const auto header = protocol.ReadPacketHeader();
    ASSERT_EQ(header.PayloadLength, 100);
    std::vector<uint8_t> body(100);
    protocol.ReadPacketBody(body, header.Last);
    EXPECT_EQ(body, test::Pattern(100));
    EXPECT_TRUE(protocol.IsIdle());
}

// ---------------------------------------------------------------------------------------
// Protocol state

struct PacketSizeCase {
    const char* name;
    // Wider than the 16-bit size it may become: cut to 16 bits, 65536 and 4294967296 would both
    // turn into 0 before the range check saw them.
    int64_t announced;
    uint16_t expected;
};
const PacketSizeCase kPacketSizeCases[] = {
    {"Minimum", 512, 512},       {"Typical", 2048, 2048},
    {"Maximum", 65535, 65535},   {"BelowMinimum", 511, 1024},
    {"Zero", 0, 1024},           {"Negative", -512, 1024},
    {"AboveField", 65536, 1024}, {"Huge", 4294967296LL, 1024},
};
class ServerPacketSize : public testing::TestWithParam<PacketSizeCase> {};
TEST_P(ServerPacketSize, OnlySaneSizesReplaceTheOldOne) {
    const auto& c = GetParam();
    TTestProtocol protocol;
    // No accepted row announces 1024, so this start value tells a kept size from a replaced one.
    protocol.SetMaxPacketSize(1024);
    // The result says whether the size was taken: 2048 replaces 1024 and returns true, while 511
    // leaves 1024 and returns false.
    EXPECT_EQ(protocol.AcceptServerPacketSize(c.announced), c.expected != 1024 || c.announced == 1024);
    EXPECT_EQ(protocol.MaxPacketSize(), c.expected);
}
INSTANTIATE_TEST_SUITE_P(Sizes, ServerPacketSize, testing::ValuesIn(kPacketSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    uint32_t stored;
    int code;  // -1: unknown
};
class ProtocolVersion : public testing::TestWithParam<VersionCase> {};
TEST_P(ProtocolVersion, MapsStoredVersionToCode) {
    TTestProtocol protocol;
    protocol.SetProtocolVersionValue(GetParam().stored);
    if (GetParam().code < 0) {
        try {
            protocol.GetProtocolVersion();
            FAIL() << "accepted";
        } catch (const Exception& e) {
            // The message prints the value in hex without its leading zero. The text is fixed, so
            // a second unknown version in the table would need its own expected message.
            EXPECT_STREQ(e.what(), "Unknown protocol version 5010000");
        }
        return;
    }
    EXPECT_EQ(protocol.GetProtocolVersion(), GetParam().code);
}
// Different stored values may share a code: 0x730A0003 and 0x730B0003 both give 0x0703.
INSTANTIATE_TEST_SUITE_P(Versions, ProtocolVersion,
                         testing::Values(VersionCase{0x05000000, 0x0500}, VersionCase{0x70000000, 0x0700},
                                         VersionCase{0x71000001, 0x0701}, VersionCase{0x72090002, 0x0702},
                                         VersionCase{0x730A0003, 0x0703}, VersionCase{0x730B0003, 0x0703},
                                         VersionCase{0x74000004, 0x0704}, VersionCase{0x05010000, -1}));

enum class TTransportKind { tkTcp, tkHandler, tkHttp };
struct TransportCase {
    const char* name;
    bool ssl, ssh, http;
    TTransportKind kind;
    const char* handler;  // tkHandler: the handler's type
    const char* inner;    // and the type of the handler it runs inside ("": none)
};
const TransportCase kTransportCases[] = {
    {"PlainTcp", false, false, false, TTransportKind::tkTcp, "", ""},
    // TLS runs through the SSL handler, over the HTTP tunnel too when that is on.
    {"SslOnly", true, false, false, TTransportKind::tkHandler, "ssl", ""},
    {"SslAndHttp", true, false, true, TTransportKind::tkHandler, "ssl", ""},
    // SSH: the tunnel's handler; with SSL the TLS handler runs inside it.
    {"SshOnly", false, true, false, TTransportKind::tkHandler, "ssh", ""},
    {"SslAndSsh", true, true, false, TTransportKind::tkHandler, "ssl", "ssh"},
    {"SshAndHttp", false, true, true, TTransportKind::tkHandler, "ssh", ""},
    {"HttpOnly", false, false, true, TTransportKind::tkHttp, "", ""},
};
class TransportChoice : public testing::TestWithParam<TransportCase> {};
TEST_P(TransportChoice, TheTransportTheOptionsAskFor) {
    const auto& c = GetParam();
    // The options are handed over by pointer, so they are declared before the protocol and
    // destroyed after it.
    THttpOptions http;
    TSSLOptions ssl;
    TSSHOptions ssh;
    TProxyOptions proxy;
    http.Enabled = c.http;
    ssl.Enabled = c.ssl;
    ssh.Enabled = c.ssh;
    TTestProtocol protocol;
    protocol.SetOptions(&http, &ssl, &ssh, &proxy);
    // No server is started on this port; the checks look only at which transport and handler
    // objects were built.
    protocol.CreateVio("127.0.0.1", 5000);
    switch (c.kind) {
        case TTransportKind::tkTcp: {
            auto* tcp = dynamic_cast<TCRVioTcp*>(protocol.Vio());
            ASSERT_NE(tcp, nullptr);
            EXPECT_EQ(tcp->GetPort(), 5000);
            return;
        }
        case TTransportKind::tkHandler: {
            EXPECT_NE(dynamic_cast<TCRVioHandler*>(protocol.Vio()), nullptr);
            ASSERT_NE(protocol.IOHandler(), nullptr);
            EXPECT_EQ(protocol.IOHandler()->GetHandlerType(), c.handler);
            auto* tls = dynamic_cast<TODBCSSLIOHandler*>(protocol.IOHandler());
            // Only the TLS handler is asked for an inner one. For a plain SSH handler the cast
            // gives null, which compares as the empty name in the table.
            TCRIOHandler* inner = tls != nullptr ? tls->InternalIOHandler() : nullptr;
            EXPECT_EQ(inner != nullptr ? inner->GetHandlerType() : std::string(), c.inner);
            return;
        }
        case TTransportKind::tkHttp:
            EXPECT_NE(dynamic_cast<TCRVioHttp*>(protocol.Vio()), nullptr);
            return;
    }
}
INSTANTIATE_TEST_SUITE_P(Options, TransportChoice, testing::ValuesIn(kTransportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Type-details table

struct TypeRowCase {
    uint8_t code;
    const char* tdsName;
    int32_t lengthKind;
    int32_t maxLength;
    bool sizedVariant;
    bool nullable;
};
class TypeDetailsRow : public testing::TestWithParam<TypeRowCase> {};
TEST_P(TypeDetailsRow, MatchesTheProtocolTable) {
    const auto& c = GetParam();
    // The type byte is the index, up to 0xFF. A code without a row gives an entry with an empty
    // name and zero values.
    const TTdsTypeDatails& row = TdsTypeDetails()[c.code];
    EXPECT_EQ(row.TdsTypeName, c.tdsName);
    EXPECT_EQ(row.LengthKind, c.lengthKind);
    EXPECT_EQ(row.MaxLength, c.maxLength);
    EXPECT_EQ(row.IsSizedVariant, c.sizedVariant);
    EXPECT_EQ(row.IsNullable, c.nullable);
}
INSTANTIATE_TEST_SUITE_P(Rows, TypeDetailsRow,
                         testing::Values(TypeRowCase{0x22, "IMAGETYPE", 3, 0x7FFFFFF, false, true},
                                         TypeRowCase{0x2D, "BINARYTYPE", 2, 65536, false, true},
                                         TypeRowCase{0x26, "INTNTYPE", 1, 0, true, true},
                                         TypeRowCase{0x38, "INT4TYPE", 0, 4, false, false},
                                         TypeRowCase{0x6A, "DECIMALNTYPE", 1, 17, false, true},
                                         TypeRowCase{0x6F, "DATETIMNTYPE", 1, 0, true, true},
                                         TypeRowCase{0x24, "", 0, 0, false, false},  // no row: unsupported
                                         TypeRowCase{0xFF, "", 0, 0, false, false}));

TEST(TypeDetails, TableHasTheTwentyFourRowsAndTheirFlags) {
    size_t rows = 0;
    for (const auto& row : TdsTypeDetails()) {
        // Unsupported codes have entries too, so rows are counted by their non-empty names.
        rows += row.TdsTypeName.empty() ? 0 : 1;
    }
    EXPECT_EQ(rows, 24u);
    const auto& text = TdsTypeDetails()[tdstype::TextType];
    EXPECT_TRUE(text.IsCharacter && text.IsAnsi && text.HasTableName && text.HasTextPointer);
    EXPECT_FALSE(text.IsUnicode);
    EXPECT_EQ(TdsTypeDetails()[tdstype::NumericNType].SQLTypeName, "NUMERIC(%d,%d)");
    EXPECT_EQ(TdsTypeDetails()[tdstype::Flt8Type].Precision, 53);
}

TEST(TypeDetails, BinaryDigitsAndDecimalPowers) {
    for (int bits = 0; bits < 64; ++bits) {
        // Independent oracle: digits of 2^bits - 1 minus one, at least 1.
        const long double value = std::floor(static_cast<long double>(bits) * std::log10(2.0L));
        // For 24 bits 24 * 0.30103 is 7.22, so 7; for 53 it is 15.95, so 15. From 0 to 3 bits the
        // floor is 0 and is raised to 1.
        EXPECT_EQ(BinaryDigits(bits), std::max<int>(1, static_cast<int>(value))) << bits;
    }
    EXPECT_EQ(BinaryDigits(24), 7);
    EXPECT_EQ(BinaryDigits(53), 15);
    // A negative argument counts digits, giving 10^(n - 1) for -n: -8 gives 10^7 and -1 gives 1. A
    // positive one is a plain exponent, so 8 gives 10^8.
    EXPECT_EQ(DecimalPowers(-8), 10000000);
    EXPECT_EQ(DecimalPowers(-1), 1);
    EXPECT_EQ(DecimalPowers(0), 1);
    EXPECT_EQ(DecimalPowers(8), 100000000);
    EXPECT_EQ(TdsResourceString("tdsconsts.sfieldindexerror"), "Field index out of range");
}

}  // namespace
}  // namespace halvik
