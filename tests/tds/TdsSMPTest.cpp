// Session multiplexing over a loopback socket pair, against a small peer written here from
// the wire format alone (it shares no code with the layer under test), and over scripted
// byte streams for the malformed cases.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tds/TdsSMPProtocol.h"
#include "tests/net/LoopbackPeer.h"

namespace halvik {
namespace {

using test::Pattern;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> Header(uint8_t flags, uint16_t sid, uint32_t length, uint32_t seq, uint32_t window,
                            uint8_t smid = 0x53) {
    std::vector<uint8_t> h(16);
    h[0] = smid;
    h[1] = flags;
    Put16(&h[2], sid);
    Put32(&h[4], length);
    Put32(&h[8], seq);
    Put32(&h[12], window);
    return h;
}

std::vector<uint8_t> Data(uint16_t sid, uint32_t seq, uint32_t window, const std::vector<uint8_t>& payload) {
    auto bytes = Header(0x08, sid, static_cast<uint32_t>(16 + payload.size()), seq, window);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A socket pair: the protocol under test on one end (FClient), the peer on the other.
struct TSocketPair {
    int Client = -1;
    int Peer = -1;
    TSocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            Client = fds[0];
            Peer = fds[1];
        }
    }
    ~TSocketPair() {
        ::close(Client);
        ::close(Peer);
    }
    std::unique_ptr<TSMPProtocol> MakeProtocol() const {
        const int fd = Client;
        return std::make_unique<TSMPProtocol>(
            [fd](std::span<const uint8_t> data) -> int32_t {
                size_t done = 0;
                while (done < data.size()) {
                    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return static_cast<int32_t>(done);
                    }
                    done += static_cast<size_t>(n);
                }
                return static_cast<int32_t>(done);
            },
            [fd](std::span<uint8_t> dest) -> int32_t {
                return static_cast<int32_t>(::recv(fd, dest.data(), dest.size(), 0));
            });
    }
};

// The peer: accepts SYN, echoes every DATA payload back on its session, honours the client's
// window (never sends a sequence number above it) and advances its own window per packet it
// consumes, answers FIN with FIN. Optionally it sends `Push` packets of its own first on the
// first session, as fast as the client's window allows.
class TEchoPeer {
public:
    TEchoPeer(int fd, bool echo = true) : FFd(fd), FEcho(echo) {
        FThread = std::thread([this] { Run(); });
    }
    ~TEchoPeer() {
        ::shutdown(FFd, SHUT_RDWR);
        FThread.join();
    }
    // Packets the peer sends on session 0 on its own, each of `size` bytes.
    void Push(int count, size_t size) {
        std::scoped_lock lock(FLock);
        for (int i = 0; i < count; ++i) {
            FSessions[0].Pending.push_back(Pattern(size, static_cast<uint32_t>(i + 1)));
        }
        FlushLocked(0);
    }
    // DATA packets the peer has sent so far.
    size_t DataPacketsSent() {
        std::scoped_lock lock(FLock);
        return FDataSent;
    }

private:
    struct TState {
        uint32_t RecvSeq = 0;
        uint32_t SendSeq = 0;
        uint32_t Window = 4;          // ours
        uint32_t LastWindowSent = 4;  // ours, as last advertised
        uint32_t PeerWindow = 4;      // the client's
        std::vector<std::vector<uint8_t>> Pending;
        bool Open = false;
    };

    void SendAll(const std::vector<uint8_t>& bytes) {
        test::TLoopbackPeer::SendAll(FFd, bytes);
    }
    void FlushLocked(uint16_t sid) {
        TState& s = FSessions[sid];
        while (!s.Pending.empty() && s.SendSeq + 1 <= s.PeerWindow) {
            ++s.SendSeq;
            SendAll(Data(sid, s.SendSeq, s.Window, s.Pending.front()));
            s.LastWindowSent = s.Window;
            s.Pending.erase(s.Pending.begin());
            ++FDataSent;
        }
    }
    void Run() {
        for (;;) {
            const auto h = test::TLoopbackPeer::ReceiveAll(FFd, 16);
            if (h.size() < 16) {
                return;
            }
            const uint8_t flags = h[1];
            const uint16_t sid = static_cast<uint16_t>(h[2] | h[3] << 8);
            const uint32_t length = Get32(&h[4]);
            const uint32_t window = Get32(&h[12]);
            std::vector<uint8_t> payload;
            if (length > 16) {
                payload = test::TLoopbackPeer::ReceiveAll(FFd, length - 16);
            }
            std::scoped_lock lock(FLock);
            TState& s = FSessions[sid];
            s.PeerWindow = std::max(s.PeerWindow, window);
            if (flags == 0x01) {
                s.Open = true;
            } else if (flags == 0x08) {
                s.RecvSeq = Get32(&h[8]);
                ++s.Window;  // consumed at once
                if (FEcho) {
                    s.Pending.push_back(std::move(payload));
                }
                if (s.Window - s.LastWindowSent >= 2) {
                    SendAll(Header(0x02, sid, 16, s.SendSeq, s.Window));
                    s.LastWindowSent = s.Window;
                }
            } else if (flags == 0x04) {
                SendAll(Header(0x04, sid, 16, s.SendSeq, s.Window));
                s.Open = false;
                continue;
            }
            FlushLocked(sid);
        }
    }

    int FFd;
    bool FEcho;
    std::mutex FLock;
    std::map<uint16_t, TState> FSessions;
    size_t FDataSent = 0;
    std::thread FThread;
};

std::vector<uint8_t> ReadExactly(TSMPProtocol& protocol, uint16_t sid, size_t count) {
    std::vector<uint8_t> bytes(count);
    size_t done = 0;
    while (done < count) {
        const int32_t n = protocol.ReadData(sid, std::span<uint8_t>(bytes).subspan(done));
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

TEST(SessionMultiplexing, CallbacksAreRequired) {
    try {
        TSMPProtocol protocol(nullptr, [](std::span<uint8_t>) { return 0; });
        FAIL() << "created";
    } catch (const ESMPError& e) {
        EXPECT_STREQ(e.what(), "Invalid data callback methods");
    }
}

TEST(SessionMultiplexing, HeaderIsLittleEndianSixteenBytes) {
    TSMPPacketHeader header;
    header.Flags = 0x08;
    header.SID = 0x0102;
    header.Length = 0x10203040;
    header.SeqNum = 7;
    header.Window = 0xA0B0C0D0;
    uint8_t bytes[16];
    header.Encode(bytes);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), Header(0x08, 0x0102, 0x10203040, 7, 0xA0B0C0D0));
    const auto back = TSMPPacketHeader::Decode(bytes);
    EXPECT_EQ(back.SID, 0x0102);
    EXPECT_EQ(back.Length, 0x10203040u);
    EXPECT_EQ(back.Window, 0xA0B0C0D0u);
}

TEST(SessionMultiplexing, LowestFreeSessionIdIsReused) {
    TSocketPair pair;
    TEchoPeer peer(pair.Peer);
    auto protocol = pair.MakeProtocol();
    EXPECT_EQ(protocol->CreateSession(), 0);
    EXPECT_EQ(protocol->CreateSession(), 1);
    EXPECT_EQ(protocol->CreateSession(), 2);
    protocol->CloseSession(1);
    EXPECT_EQ(protocol->SessionState(1), TSMPSessionState::ssFinSent);
    // The peer's FIN arrives with the next receive: the session closes and is dropped.
    protocol->ReceivePacket();
    EXPECT_FALSE(protocol->HasSession(1));
    EXPECT_EQ(protocol->CreateSession(), 1);
    EXPECT_EQ(protocol->SessionCount(), 3u);
    try {
        protocol->SessionState(9);
        FAIL() << "found";
    } catch (const ESMPError& e) {
        EXPECT_STREQ(e.what(), "Session ID is not found");
    }
}

TEST(SessionMultiplexing, EchoRoundTripsAndLargeWritesAreSplit) {
    TSocketPair pair;
    TEchoPeer peer(pair.Peer);
    auto protocol = pair.MakeProtocol();
    const uint16_t sid = protocol->CreateSession();
    for (const size_t size : {1u, 25u, 65536u, 65537u, 200000u}) {
        const auto payload = Pattern(size, static_cast<uint32_t>(size));
        EXPECT_EQ(protocol->WriteData(sid, payload), static_cast<int32_t>(size));
        EXPECT_EQ(ReadExactly(*protocol, sid, size), payload) << size;
    }
}

// A buffered 25-byte payload read in pieces of 10: 10, 10, 5, and the packet is gone.
TEST(SessionMultiplexing, PiecesOfOnePacketAndOneWindowStepPerPacket) {
    TSocketPair pair;
    TEchoPeer peer(pair.Peer);
    auto protocol = pair.MakeProtocol();
    const uint16_t sid = protocol->CreateSession();
    const auto payload = Pattern(25);
    protocol->WriteData(sid, payload);
    std::vector<uint8_t> piece(10);
    EXPECT_EQ(protocol->ReadData(sid, piece), 10);
    EXPECT_EQ(protocol->QueuedPacketCount(sid), 1u);
    EXPECT_EQ(protocol->ReceiveWindow(sid), 4u);  // no step for a piece
    EXPECT_EQ(protocol->ReadData(sid, piece), 10);
    EXPECT_EQ(protocol->ReceiveWindow(sid), 4u);
    EXPECT_EQ(protocol->ReadData(sid, piece), 5);
    EXPECT_EQ(protocol->QueuedPacketCount(sid), 0u);
    EXPECT_EQ(protocol->ReceiveWindow(sid), 5u);  // one step for the whole packet
}

// The peer pushes 60 packets as fast as the advertised window lets it, while another thread
// waits on a second session and so receives (and queues) everything that arrives. The reader
// takes one byte at a time. The window moves per packet consumed, so at most the window's
// four packets are ever queued (a window moved per read would let the peer run far ahead).
TEST(SessionMultiplexing, OneByteReaderKeepsTheQueueBounded) {
    TSocketPair pair;
    TEchoPeer peer(pair.Peer, false);
    auto protocol = pair.MakeProtocol();
    const uint16_t sid = protocol->CreateSession();
    const uint16_t other = protocol->CreateSession();
    auto receiver = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(8);
        return protocol->ReadData(other, buffer);  // nothing comes for it until its close
    });
    constexpr int Packets = 60;
    constexpr size_t Size = 40;
    peer.Push(Packets, Size);
    size_t maxQueued = 0;
    std::vector<uint8_t> got;
    uint8_t b;
    while (got.size() < Packets * Size) {
        ASSERT_EQ(protocol->ReadData(sid, std::span<uint8_t>(&b, 1)), 1);
        got.push_back(b);
        maxQueued = std::max(maxQueued, protocol->QueuedPacketCount(sid));
        if (got.size() % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the peer run ahead
        }
    }
    EXPECT_LE(maxQueued, 4u);
    EXPECT_EQ(peer.DataPacketsSent(), static_cast<size_t>(Packets));
    for (int i = 0; i < Packets; ++i) {
        ASSERT_TRUE(std::equal(got.begin() + i * static_cast<long>(Size), got.begin() + (i + 1) * static_cast<long>(Size),
                               Pattern(Size, static_cast<uint32_t>(i + 1)).begin()))
            << i;
    }
    protocol->CloseSession(other);  // the peer's FIN ends the waiting read
    ASSERT_EQ(receiver.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(receiver.get(), 0);
}

// Two sessions, each on its own thread, write and read back through one connection. Every
// packet must be read whole by whichever thread receives, handed to its session's waiting
// reader, and every write (ACKs too) go out whole; a misread stream or a lost wake-up shows
// as wrong bytes or a hang (and, under ThreadSanitizer, as a race).
TEST(SessionMultiplexing, TwoSessionsOnTwoThreads) {
    TSocketPair pair;
    TEchoPeer peer(pair.Peer);
    auto protocol = pair.MakeProtocol();
    const uint16_t a = protocol->CreateSession();
    const uint16_t b = protocol->CreateSession();
    auto run = [&](uint16_t sid, uint32_t seed) -> std::string {
        try {
            for (int round = 0; round < 60; ++round) {
                const size_t size = 1 + (seed * 7919u + static_cast<uint32_t>(round) * 104729u) % 90000u;
                const auto payload = Pattern(size, seed + static_cast<uint32_t>(round));
                if (protocol->WriteData(sid, payload) != static_cast<int32_t>(size)) {
                    return "short write";
                }
                if (ReadExactly(*protocol, sid, size) != payload) {
                    return "wrong echo in round " + std::to_string(round);
                }
            }
            return "";
        } catch (const Exception& e) {
            return e.what();
        }
    };
    auto first = std::async(std::launch::async, run, a, 11u);
    auto second = std::async(std::launch::async, run, b, 23u);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(second.get(), "");
    protocol->CloseAll();
    EXPECT_EQ(protocol->SessionCount(), 0u);
}

TEST(SessionMultiplexing, PeerFinEndsAWaitingReadWithZero) {
    TSocketPair pair;
    auto protocol = pair.MakeProtocol();
    const uint16_t sid = protocol->CreateSession();
    auto reader = std::async(std::launch::async, [&] {
        std::vector<uint8_t> buffer(8);
        return protocol->ReadData(sid, buffer);
    });
    const auto syn = test::TLoopbackPeer::ReceiveAll(pair.Peer, 16);
    ASSERT_EQ(syn.size(), 16u);
    EXPECT_EQ(syn[1], 0x01);
    test::TLoopbackPeer::SendAll(pair.Peer, Header(0x04, sid, 16, 0, 4));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    // The session answered with its own FIN and is gone.
    const auto fin = test::TLoopbackPeer::ReceiveAll(pair.Peer, 16);
    ASSERT_EQ(fin.size(), 16u);
    EXPECT_EQ(fin[1], 0x04);
    EXPECT_FALSE(protocol->HasSession(sid));
}

// Scripted answers to a session that was just opened (SID 0) and is not read: each raises the
// given error, after reading no more than the header, and every later call reports the same
// failure.
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> incoming;
    const char* message;
};
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const MalformedCase kMalformedCases[] = {
    {"DataLengthOfFourGigabytes", Header(0x08, 0, 0xFFFFFFFF, 1, 4), "Length is not valid"},
    {"DataLengthJustAboveTheCap", Header(0x08, 0, 16 + 65537, 1, 4), "Length is not valid"},
    {"DataLengthBelowTheHeader", Header(0x08, 0, 15, 1, 4), "Length is not valid"},
    {"AckWithPayload", Header(0x02, 0, 17, 0, 4), "Length is not valid"},
    {"SkippedSequenceNumber", Header(0x08, 0, 17, 2, 4), "Sequence number is not valid"},
    {"SequenceAboveTheWindow",
     Concat(Concat(Concat(Concat(Data(0, 1, 4, {1}), Data(0, 2, 4, {2})), Data(0, 3, 4, {3})), Data(0, 4, 4, {4})),
            Data(0, 5, 4, {5})),
     "Sequence number is not valid"},
    {"AckWithWrongSequence", Header(0x02, 0, 16, 3, 4), "Sequence number is not valid"},
    {"WrongSmid", Header(0x08, 0, 17, 1, 4, 0x54), "SMID is not valid"},
    {"UnknownSession", Header(0x08, 7, 17, 1, 4), "Session ID is not found"},
    {"WindowShrinks", Header(0x02, 0, 16, 0, 3), "HighWaterForSend is not valid"},
    {"SynFromThePeer", Header(0x01, 0, 16, 0, 4), "Flag is not valid"},
    {"TwoFlags", Header(0x0A, 0, 16, 0, 4), "Flag is not valid"},
    {"CutShort", {0x53, 0x08, 0}, "Read error"},
};
class MalformedStream : public testing::TestWithParam<MalformedCase> {};
TEST_P(MalformedStream, RaisesWithoutAllocatingOrWaiting) {
    const auto& c = GetParam();
    size_t pos = 0;
    size_t largestRequest = 0;
    const std::vector<uint8_t>& incoming = c.incoming;
    TSMPProtocol protocol([](std::span<const uint8_t> data) { return static_cast<int32_t>(data.size()); },
                          [&](std::span<uint8_t> dest) -> int32_t {
                              largestRequest = std::max(largestRequest, dest.size());
                              const size_t n = std::min(dest.size(), incoming.size() - pos);
                              std::memcpy(dest.data(), incoming.data() + pos, n);
                              pos += n;
                              return static_cast<int32_t>(n);
                          });
    const uint16_t sid = protocol.CreateSession();
    auto errorOf = [](auto call) -> std::string {
        try {
            call();
            return "no error";
        } catch (const ESMPError& e) {
            return e.what();
        }
    };
    EXPECT_EQ(errorOf([&] {
                  for (int i = 0; i < 10; ++i) {
                      protocol.ReceivePacket();  // good packets before the bad one are queued
                  }
              }),
              c.message);
    EXPECT_LE(largestRequest, 16u);  // no payload buffer was asked for beyond the header
    EXPECT_EQ(errorOf([&] { protocol.ReceivePacket(); }), c.message);
    EXPECT_EQ(errorOf([&] { protocol.WriteData(sid, std::vector<uint8_t>(1)); }), c.message);
}
INSTANTIATE_TEST_SUITE_P(Streams, MalformedStream, testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionMultiplexing, PacketsMustBeWrittenWhole) {
    int calls = 0;
    TSMPProtocol protocol(
        [&](std::span<const uint8_t> data) {
            ++calls;
            return calls == 1 ? static_cast<int32_t>(data.size()) : static_cast<int32_t>(data.size()) - 1;
        },
        [](std::span<uint8_t>) { return 0; });
    const uint16_t sid = protocol.CreateSession();
    try {
        protocol.WriteData(sid, std::vector<uint8_t>(3));
        FAIL() << "written";
    } catch (const ESMPError& e) {
        EXPECT_STREQ(e.what(), "Write error");
    }
    try {
        protocol.CreateSession();  // the peer lost track of the stream: nothing more goes out
        FAIL() << "created";
    } catch (const ESMPError& e) {
        EXPECT_STREQ(e.what(), "Write error");
    }
    EXPECT_EQ(protocol.SessionCount(), 1u);
    EXPECT_EQ(calls, 2);
}

TEST(SessionMultiplexing, ClosingTwiceIsRefused) {
    TSMPProtocol protocol([](std::span<const uint8_t> data) { return static_cast<int32_t>(data.size()); },
                          [](std::span<uint8_t>) { return 0; });
    const uint16_t sid = protocol.CreateSession();
    protocol.CloseSession(sid);
    EXPECT_EQ(protocol.SessionState(sid), TSMPSessionState::ssFinSent);
    try {
        protocol.CloseSession(sid);
        FAIL() << "closed twice";
    } catch (const ESMPError& e) {
        EXPECT_STREQ(e.what(), "Session is not established");
    }
    try {
        protocol.WriteData(sid, std::vector<uint8_t>(1));
        FAIL() << "written after close";
    } catch (const ESMPError& e) {
        EXPECT_STREQ(e.what(), "Session is not established");
    }
}

}  // namespace
}  // namespace halvik
