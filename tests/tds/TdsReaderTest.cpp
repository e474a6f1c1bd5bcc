#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "tds/TdsCommandContext.h"
#include "tds/TdsReader.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/net/StunnelPeer.h"
#include "tests/security/SshdPeer.h"
#include "tests/security/SshdTunnelOptions.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using test::AddDone;
using test::AddRow;
using test::MakePackets;
using test::TLoopbackPeer;
using test::TTestContext;
using test::TTestProtocol;
using Clock = std::chrono::steady_clock;

// How the scripted server sends its response.
struct TServerScript {
    std::vector<uint8_t> Response;  // packets, as MakePackets cut them
    size_t PacketSize = 512;
    uint32_t Seed = 1;
    int MaxDelayUs = 0;                 // random pause after a packet, 0: none
    size_t CloseAfterBytes = SIZE_MAX;  // close the connection after this many bytes
    std::atomic<bool>* Stop = nullptr;  // ends a slow server early
    size_t SilentAfterBytes = SIZE_MAX;  // fall silent after this many bytes (connection open)
    int SilenceMs = 0;                   // ... for this long (or until Stop), then close
    bool ResumeAfterSilence = false;     // ... or then send the rest
    bool CloseAtEnd = false;             // close once the response (and trailer) is sent
    // Answers to the requests after the first, each sent whole once its request is read.
    std::vector<std::vector<uint8_t>> LaterResponses;
    // Sends the response in pieces of 1 to this many bytes, wherever packets begin; 0: a
    // packet per send.
    size_t MaxPieceBytes = 0;
    // Bytes sent right behind the response, before any later request (the next answer).
    std::vector<uint8_t> Trailer;
};

// A loopback server that reads one request (packets until the last bit), hands its
// reassembled payload to the test and answers with the script's bytes, packet by packet; then
// answers each later request with the next of the script's later responses.
class TScriptedServer {
public:
    explicit TScriptedServer(TServerScript script)
        : FScript(std::move(script)), FPeer([this](int fd) { Serve(fd); }) {}

    int Port() const { return FPeer.Port(); }
    std::future<std::vector<uint8_t>> Request() { return FRequest.get_future(); }

private:
    // One request's payload, reassembled from its packets; nullopt when the client went.
    static std::optional<std::vector<uint8_t>> ReadRequest(int fd) {
        std::vector<uint8_t> payload;
        for (;;) {
            const auto header = TLoopbackPeer::ReceiveAll(fd, 8);
            if (header.size() < 8) {
                return std::nullopt;
            }
            const size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
            const auto body = TLoopbackPeer::ReceiveAll(fd, length - 8);
            payload.insert(payload.end(), body.begin(), body.end());
            if ((header[1] & 1) != 0) {
                return payload;
            }
        }
    }

    void Serve(int fd) {
        std::optional<std::vector<uint8_t>> payload = ReadRequest(fd);
        FRequest.set_value(payload.value_or(std::vector<uint8_t>{}));
        if (!payload) {
            return;
        }
        std::mt19937 random(FScript.Seed);
        const auto& bytes = FScript.Response;
        size_t pos = 0;
        size_t silentAt = FScript.SilentAfterBytes;
        while (pos < bytes.size() && pos < FScript.CloseAfterBytes) {
            if (FScript.Stop != nullptr && FScript.Stop->load()) {
                return;
            }
            if (pos >= silentAt) {
                const auto until = Clock::now() + std::chrono::milliseconds(FScript.SilenceMs);
                while (Clock::now() < until && (FScript.Stop == nullptr || !FScript.Stop->load())) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!FScript.ResumeAfterSilence) {
                    return;
                }
                silentAt = SIZE_MAX;
            }
            const size_t length = FScript.MaxPieceBytes > 0
                                      ? 1 + random() % FScript.MaxPieceBytes
                                      : (static_cast<size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
            const size_t end = std::min({pos + length, bytes.size(), FScript.CloseAfterBytes, silentAt});
            TLoopbackPeer::SendAll(fd, std::vector<uint8_t>(bytes.begin() + static_cast<long>(pos),
                                                            bytes.begin() + static_cast<long>(end)));
            pos = end;
            if (FScript.MaxDelayUs > 0 && random() % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % FScript.MaxDelayUs));
            }
        }
        if (pos >= FScript.CloseAfterBytes) {
            return;  // the connection closes mid-response
        }
        if (!FScript.Trailer.empty()) {
            TLoopbackPeer::SendAll(fd, FScript.Trailer);
        }
        if (FScript.CloseAtEnd) {
            return;
        }
        for (const std::vector<uint8_t>& response : FScript.LaterResponses) {
            if (!ReadRequest(fd)) {
                return;
            }
            TLoopbackPeer::SendAll(fd, response);
        }
        TLoopbackPeer::WaitForClose(fd);
    }

    TServerScript FScript;
    std::promise<std::vector<uint8_t>> FRequest;
    TLoopbackPeer FPeer;
};

// A connected protocol and a context that sends a language-like request; with `tls`, through
// the SSL handler to a TLS terminator at `port` (the certificate taken unchecked); with `ssh`,
// through the SSH tunnel those options name, the channel opened to `port` on 127.0.0.1.
struct TClient {
    THttpOptions Http;
    TSSLOptions Ssl;
    TSSHOptions Ssh;
    TProxyOptions Proxy;
    TTestProtocol Protocol;
    std::unique_ptr<TTestContext> Context;

    explicit TClient(int port, size_t columns, bool tls = false, const TSSHOptions* ssh = nullptr,
                     uint16_t packetSize = 512) {
        if (tls) {
            Ssl.Enabled = true;
            Ssl.TrustServerCertificate = true;
        }
        if (ssh != nullptr) {
            Ssh.Assign(*ssh);
        }
        if (tls || ssh != nullptr) {
            Protocol.SetOptions(&Http, &Ssl, &Ssh, &Proxy);
        }
        Protocol.CreateVio(tls ? "localhost" : "127.0.0.1", port);
        Protocol.ConnectForTest(packetSize);
        Context = std::make_unique<TTestContext>(&Protocol);
        Context->SetIntColumns(columns);
    }
    void Send(const std::vector<uint8_t>& payload) {
        auto& w = Context->WriteStream();
        w.Clear();
        w.Skip(8);
        w.Write(payload);
        Context->FlushPacket(tdspacket::Request, 0);
    }
};

// The transports a client reaches a scripted server over: plain TCP, TLS (stunnel in front
// of the server), the SSH tunnel (a private sshd forwarding to it, key login), and TLS inside
// the SSH tunnel (sshd forwarding to stunnel).
enum TSilentTransport { stPlain, stTls, stSsh, stTlsInSsh };

// stunnel with the test leaf in front of a scripted server's port.
std::unique_ptr<test::TStunnelPeer> StunnelInFrontOf(int port) {
    test::TStunnelOptions options;
    options.ConnectPort = port;
    options.CertChain = {test::DriverCert("localhost.pem")};
    options.Key = test::DriverCert("leaf.key");
    return std::make_unique<test::TStunnelPeer>(options);
}

// The peers of one transport: sshd for the whole test (Skip says why it cannot run), stunnel
// in front of each scripted server.
struct TTransportPeers {
    TSilentTransport Transport;
    std::unique_ptr<test::TSshdPeer> Sshd;
    TSSHOptions Ssh;
    std::unique_ptr<test::TStunnelPeer> Tls;
    std::string Skip;

    explicit TTransportPeers(TSilentTransport transport) : Transport(transport) {
        if (transport == stSsh || transport == stTlsInSsh) {
            Sshd = std::make_unique<test::TSshdPeer>(
                "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n");
            if (!Sshd->Available()) {
                Skip = Sshd->SkipReason();
                return;
            }
            Ssh = test::KeyLoginTunnelOptions(*Sshd);
        }
    }
    bool UsesTls() const { return Transport == stTls || Transport == stTlsInSsh; }
    // Sets `port` to where a client connects for the server at `serverPort` (stunnel started
    // in front of it for TLS); leaves it 0 once the test is marked skipped or failed.
    void Open(int serverPort, int& port) {
        if (!Skip.empty()) {
            GTEST_SKIP() << Skip;
        }
        if (!UsesTls()) {
            port = serverPort;
            return;
        }
        Tls = StunnelInFrontOf(serverPort);
        if (!Tls->IsRunning()) {
            FAIL() << Tls->StartError();
        }
        port = Tls->Port();
    }
    std::unique_ptr<TClient> Client(int port, uint16_t packetSize = 512) {
        return std::make_unique<TClient>(port, 2, UsesTls(), Sshd ? &Ssh : nullptr, packetSize);
    }
};

std::vector<uint8_t> RowsResponse(int32_t rows) {
    std::vector<uint8_t> tokens;
    tokens.reserve(static_cast<size_t>(rows) * 9 + 9);
    for (int32_t i = 0; i < rows; ++i) {
        AddRow(tokens, {i, i * 7});
    }
    AddDone(tokens, 0x10, rows);
    return tokens;
}

// Runs `body` on another thread and fails the test when it does not end within `seconds`.
template <typename TBody>
std::string RunBounded(TBody body, int seconds = 20) {
    auto outcome = std::async(std::launch::async, [&]() -> std::string {
        try {
            body();
            return "";
        } catch (const Exception& e) {
            return e.what();
        }
    });
    if (outcome.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "did not end within " << seconds << " s";
        outcome.wait();
    }
    return outcome.get();
}

// The rows of a RowsResponse answer, read from its start: how many, and whether each was
// the one expected next.
struct TRowsRead {
    int32_t Count = 0;
    bool InOrder = true;
};
TRowsRead ReadRows(TTestContext& context) {
    TRowsRead read;
    context.StartResponse();
    TTDSCellValues cells(2);
    while (context.FetchRow(cells, false)) {
        read.InOrder = read.InOrder && TTestContext::CellInt(cells[0]) == read.Count &&
                       TTestContext::CellInt(cells[1]) == read.Count * 7;
        ++read.Count;
    }
    return read;
}

TEST(BackgroundReader, HundredThousandRowsInSmallPacketsArriveInOrder) {
    constexpr int32_t Rows = 100000;
    TServerScript script;
    script.Response = MakePackets(RowsResponse(Rows), 512);
    script.MaxDelayUs = 300;
    script.Seed = 20261212;
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);

    const auto request = test::Pattern(1500, 8);  // three request packets
    client.Send(request);
    auto received = server.Request();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get(), request);

    TRowsRead read;
    const std::string error = RunBounded([&] { read = ReadRows(*client.Context); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(read.Count, Rows);
    EXPECT_TRUE(read.InOrder);
    EXPECT_EQ(client.Context->FRowsAffected, Rows);
    EXPECT_TRUE(client.Protocol.Reader().HasThread());
    EXPECT_TRUE(client.Protocol.IsIdle());
}

// Packets with the given body lengths (repeated) over `payload`, the last one flagged; a
// length of 0 is an empty packet.
std::vector<uint8_t> PacketsOfBodies(const std::vector<uint8_t>& payload, const std::vector<size_t>& bodies,
                                     bool emptyLast = false) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    for (size_t i = 0; pos < payload.size() || (i == 0 && payload.empty()); ++i) {
        const size_t body = std::min(bodies[i % bodies.size()], payload.size() - pos);
        const bool last = !emptyLast && pos + body == payload.size();
        const size_t length = body + 8;
        out.insert(out.end(), {0x04, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length), 0, 0, static_cast<uint8_t>(i + 1), 0});
        out.insert(out.end(), payload.begin() + static_cast<long>(pos),
                   payload.begin() + static_cast<long>(pos + body));
        pos += body;
    }
    if (emptyLast) {
        out.insert(out.end(), {0x04, 1, 0, 8, 0, 0, 0, 0});
    }
    return out;
}

// The reader receives straight into the stream's pages, several packets a receive, the body
// of each packet behind the one before; over TLS and the SSH tunnel it takes the handler's
// decrypted or channel bytes the same way. Whatever way the answer is cut into packets and
// however it arrives, the rows come out whole and in order, the answer ends where it ends,
// and the next answer (here glued right behind the first, in the same receive when it can
// be) is read whole afterwards. The server pauses now and then, so the reader often waits
// for data: a wait that does not see data arrive (TLS inside the tunnel once did, until its
// time-out) fails the bound.
class AnswersArriveWhole : public testing::TestWithParam<TSilentTransport> {};
TEST_P(AnswersArriveWhole, HoweverTheyAreCutAndSent) {
    TTransportPeers peers(GetParam());
    if (!peers.Skip.empty()) {
        GTEST_SKIP() << peers.Skip;
    }
    constexpr int32_t Rows = 30000;
    const auto rows = RowsResponse(Rows);
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Response;
        uint16_t PacketSize;   // agreed at login
        size_t MaxPieceBytes;  // 0: a packet per send
    };
    const TCase cases[] = {
        {"full packets, sent in pieces cutting headers", MakePackets(rows, 512), 512, 700},
        {"short and empty packets inside the answer", PacketsOfBodies(rows, {504, 37, 0, 504, 1, 504, 200}),
         512, 0},
        {"short and empty packets, sent in pieces", PacketsOfBodies(rows, {504, 37, 0, 504, 1, 504, 200}),
         512, 3000},
        {"packets smaller than the size agreed", MakePackets(rows, 512), 4096, 0},
        {"largest packets, across pages", MakePackets(rows, 65535), 65535, 20000},
        {"an empty packet ends the answer", PacketsOfBodies(rows, {4088}, true), 4096, 9000},
    };
    std::vector<uint8_t> next;
    AddRow(next, {4242, 1});
    AddDone(next, 0x10, 1);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerScript script;
        script.Response = c.Response;
        script.MaxPieceBytes = c.MaxPieceBytes;
        script.MaxDelayUs = 200;
        script.Trailer = MakePackets(next, 512);
        TScriptedServer server(std::move(script));
        int port = 0;
        peers.Open(server.Port(), port);
        ASSERT_NE(port, 0);
        const auto connected = peers.Client(port, c.PacketSize);
        TClient& client = *connected;
        client.Send({1});
        TRowsRead read;
        const std::string error = RunBounded([&] {
            read = ReadRows(*client.Context);
            EXPECT_TRUE(client.Protocol.IsIdle());
            TTDSCellValues cells(2);
            client.Context->InitCommand();
            client.Context->SetIntColumns(2);
            client.Send({2});
            client.Context->StartResponse();
            ASSERT_TRUE(client.Context->FetchRow(cells, false));
            EXPECT_EQ(TTestContext::CellInt(cells[0]), 4242);
            EXPECT_FALSE(client.Context->FetchRow(cells, false));
        });
        EXPECT_EQ(error, "");
        EXPECT_EQ(read.Count, Rows);
        EXPECT_TRUE(read.InOrder);
        EXPECT_TRUE(client.Protocol.Reader().HasThread());
        // The reader took the bytes straight from the transport or its handler.
        EXPECT_TRUE(client.Protocol.Vio()->CanReceiveNoWait());
    }
}
INSTANTIATE_TEST_SUITE_P(OverTcp, AnswersArriveWhole, testing::Values(stPlain));
INSTANTIATE_TEST_SUITE_P(OverTls, AnswersArriveWhole, testing::Values(stTls));
INSTANTIATE_TEST_SUITE_P(OverSsh, AnswersArriveWhole, testing::Values(stSsh));
INSTANTIATE_TEST_SUITE_P(OverTlsInSsh, AnswersArriveWhole, testing::Values(stTlsInSsh));

TEST(BackgroundReader, TruncatedResponseRaisesInsteadOfHanging) {
    auto tokens = RowsResponse(2000);
    tokens.resize(tokens.size() - 9 - 2);  // the last ROW loses bytes, the DONE is gone
    TServerScript script;
    script.Response = MakePackets(tokens, 512);
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);
    client.Send({1});
    int32_t rows = 0;
    const std::string error = RunBounded([&] {
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        while (client.Context->FetchRow(cells, false)) {
            ++rows;
        }
    });
    EXPECT_EQ(error, "unexpected end of response");
    EXPECT_EQ(rows, 1999);
}

TEST(BackgroundReader, ServerCloseMidResponseIsReported) {
    TServerScript script;
    script.Response = MakePackets(RowsResponse(5000), 512);
    script.CloseAfterBytes = 512 * 20 + 100;  // inside the 21st packet
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);
    client.Send({1});
    const std::string error = RunBounded([&] {
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        while (client.Context->FetchRow(cells, false)) {
        }
    });
    EXPECT_EQ(error, "Connection has been gracefully closed by server");
    EXPECT_TRUE(client.Protocol.IsIdle());
}

// Every row whose bytes arrived before the server went away reaches the consumer before the
// failure does, however the close falls against the consumer's waits: the thread may meet the
// close right after appending the last packets, while the consumer, which had seen no data,
// asks for its next packet.
TEST(BackgroundReader, RowsReadBeforeACloseAllArriveFirst) {
    constexpr size_t Payload = 512 - 8;  // packet bytes after the header
    constexpr size_t RowBytes = 9;       // ROW token and two INT4 values
    std::mt19937 random(20261213);
    for (int round = 0; round < 40; ++round) {
        const size_t packets = 2 + random() % 30;
        TServerScript script;
        script.Response = MakePackets(RowsResponse(5000), 512);
        script.CloseAfterBytes = packets * 512;  // a packet boundary: the close follows at once
        script.MaxDelayUs = static_cast<int>(random() % 3) * 100;
        script.Seed = static_cast<uint32_t>(round + 1);
        TScriptedServer server(std::move(script));
        TClient client(server.Port(), 2);
        client.Send({1});
        int32_t rows = 0;
        const std::string error = RunBounded([&] {
            client.Context->StartResponse();
            TTDSCellValues cells(2);
            while (client.Context->FetchRow(cells, false)) {
                ++rows;
            }
        });
        EXPECT_EQ(error, "Connection has been gracefully closed by server") << "round " << round;
        EXPECT_EQ(rows, static_cast<int32_t>(packets * Payload / RowBytes)) << "round " << round;
    }
}

TEST(BackgroundReader, FreeingACommandWhileItsResponseStreamsStopsTheReader) {
    std::atomic<bool> stop{false};
    TServerScript script;
    script.Response = MakePackets(RowsResponse(50000), 512);
    script.MaxDelayUs = 2000;
    script.Stop = &stop;
    TScriptedServer server(std::move(script));
    const std::string error = RunBounded([&] {
        TClient client(server.Port(), 2);
        client.Send({1});
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(client.Context->FetchRow(cells, false));
        }
        ASSERT_TRUE(client.Protocol.Reader().HasThread());
        client.Context.reset();  // the thread is still reading packets of this response
        stop = true;
        // The protocol goes next: the transport is shut down and the thread joined.
    });
    EXPECT_EQ(error, "");
}

TEST(BackgroundReader, ThreadErrorSurfacesOnceInTheConsumer) {
    // Packet 3 carries a length above the packet size: the background thread meets it.
    auto packets = MakePackets(RowsResponse(500), 512);
    packets[512 * 2 + 2] = 0x7F;
    TServerScript script;
    script.Response = packets;
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);
    client.Send({1});
    std::vector<std::string> errors;
    RunBounded([&] {
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                while (client.Context->FetchRow(cells, false)) {
                }
            } catch (const Exception& e) {
                errors.push_back(e.what());
            }
        }
    });
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Packet size exceeds max packet length");
    if (errors.size() > 1) {
        EXPECT_NE(errors[1], errors[0]);  // raised once, then the response is simply short
    }
}

TEST(BackgroundReader, SecondResultStreamsInAfterTheFirstEnded) {
    std::vector<uint8_t> first;
    for (int32_t i = 0; i < 10; ++i) {
        AddRow(first, {i, 0});
    }
    AddDone(first, 0x11, 10);  // more results follow
    std::vector<uint8_t> second;
    for (int32_t i = 0; i < 5000; ++i) {
        AddRow(second, {1000 + i, 1});
    }
    AddDone(second, 0x10, 5000);
    std::vector<uint8_t> tokens = first;
    tokens.insert(tokens.end(), second.begin(), second.end());
    TServerScript script;
    script.Response = MakePackets(tokens, 512);
    script.MaxDelayUs = 3000;
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);
    client.Send({1});
    std::vector<int32_t> firstValues;
    std::vector<int32_t> secondValues;
    const std::string error = RunBounded([&] {
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        while (client.Context->FetchRow(cells, false)) {
            firstValues.push_back(TTestContext::CellInt(cells[0]));
        }
        ASSERT_TRUE(client.Context->FResultEnded);
        ASSERT_TRUE(client.Context->FMoreResults);
        // The next result, as the command classes read it, while packets still arrive.
        client.Context->InitResult();
        client.Context->SetIntColumns(2);
        client.Context->ReadNext();
        while (client.Context->FetchRow(cells, false)) {
            secondValues.push_back(TTestContext::CellInt(cells[0]));
        }
    });
    EXPECT_EQ(error, "");
    ASSERT_EQ(firstValues.size(), 10u);
    ASSERT_EQ(secondValues.size(), 5000u);
    for (size_t i = 0; i < secondValues.size(); ++i) {
        ASSERT_EQ(secondValues[i], 1000 + static_cast<int32_t>(i)) << i;
    }
    EXPECT_EQ(client.Context->FRowsAffected, 5000);
}

TEST(BackgroundReader, FinishResponseTakesOverFromTheThread) {
    TServerScript script;
    script.Response = MakePackets(RowsResponse(20000), 512);
    script.MaxDelayUs = 100;
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);
    client.Send({1});
    const std::string error = RunBounded([&] {
        client.Context->StartResponse();
        client.Protocol.Reader().FinishResponse();
        EXPECT_TRUE(client.Context->ResponseComplete());
        EXPECT_FALSE(client.Protocol.Reader().IsThreadBusy());
        int32_t rows = 0;
        TTDSCellValues cells(2);
        while (client.Context->FetchRow(cells, false)) {
            ++rows;
        }
        EXPECT_EQ(rows, 20000);
    });
    EXPECT_EQ(error, "");
}

// A protocol whose reads stop at one byte of the answer until the background reader has been
// taken off its stream: it holds the reader inside a packet, in the middle of its turn, as the
// scheduler may hold it once the packet's last byte is in.
class TGatedProtocol : public TTestProtocol {
public:
    explicit TGatedProtocol(int64_t gateAt) : FGateAt(gateAt) {}

    int32_t Read(std::span<uint8_t> buffer) override {
        const size_t room = Gate();
        return Count(TTestProtocol::Read(buffer.first(std::min(buffer.size(), room))));
    }
    // The same gate for the reader's receive straight into its pages.
    int32_t ReadAvailable(std::span<const iovec> slices) override {
        size_t room = Gate();
        std::vector<iovec> cut;
        for (const iovec& slice : slices) {
            if (room == 0) {
                break;
            }
            cut.push_back({slice.iov_base, std::min(slice.iov_len, room)});
            room -= cut.back().iov_len;
        }
        return Count(TTestProtocol::ReadAvailable(cut));
    }
    int64_t Delivered() const { return FDelivered.load(); }

private:
    // The bytes a read may take now: up to the gate; at the gate, once the reader is off its
    // stream, any number.
    size_t Gate() {
        const int64_t at = FDelivered.load();
        if (at < FGateAt) {
            return static_cast<size_t>(FGateAt - at);
        }
        if (at == FGateAt) {
            const auto until = Clock::now() + std::chrono::seconds(20);
            while (Reader().IsThreadBusy() && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return SIZE_MAX;
    }
    int32_t Count(int32_t n) {
        if (n > 0) {
            FDelivered += n;
        }
        return n;
    }

    const int64_t FGateAt;
    std::atomic<int64_t> FDelivered{0};
};

// The next request goes out while the reader is still in its turn on the last packet of the
// previous answer. That turn ends before the request is sent: it marks the previous answer
// read, never the new one, which is then read whole (not taken as already read, its bytes
// left for whatever is sent next).
TEST(BackgroundReader, TheTurnOnThePreviousAnswerEndsBeforeTheNextRequest) {
    const auto first = MakePackets(RowsResponse(1000), 512);
    std::vector<uint8_t> second;
    AddRow(second, {4242, 1});
    AddDone(second, 0x10, 1);
    TServerScript script;
    script.Response = first;
    script.LaterResponses = {MakePackets(second, 512)};
    TScriptedServer server(std::move(script));
    const auto packets = test::SplitPackets(first);
    ASSERT_GT(packets.size(), 2u);
    const int64_t gate = static_cast<int64_t>(first.size() - packets.back().Length) + 8 + 4;
    TGatedProtocol protocol(gate);
    protocol.CreateVio("127.0.0.1", server.Port());
    protocol.ConnectForTest(512);
    TTestContext context(&protocol);
    context.SetIntColumns(2);
    const auto send = [&] {
        auto& w = context.WriteStream();
        w.Clear();
        w.Skip(8);
        w.WriteByte(1);
        context.FlushPacket(tdspacket::Request, 0);
    };
    const std::string error = RunBounded([&] {
        send();
        context.StartResponse();
        ASSERT_TRUE(context.FRowPending);
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (protocol.Delivered() < gate && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(protocol.Delivered(), gate);
        ASSERT_TRUE(protocol.Reader().IsThreadBusy());
        send();
        context.InitCommand();
        context.SetIntColumns(2);
        context.StartResponse();
        ASSERT_TRUE(context.FRowPending) << "the new answer was taken as read";
        TTDSCellValues cells(2);
        ASSERT_TRUE(context.FetchRow(cells, false));
        EXPECT_EQ(TTestContext::CellInt(cells[0]), 4242);
        EXPECT_FALSE(context.FetchRow(cells, false));
        EXPECT_EQ(context.FRowsAffected, 1);
        EXPECT_TRUE(protocol.IsIdle());
    });
    EXPECT_EQ(error, "");
}

// The threads of this process, by id (Linux).
std::set<std::string> ProcessThreads() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// How often a thread of this process gave up its processor to wait (Linux).
int64_t VoluntarySwitches(const std::string& thread) {
    std::ifstream status("/proc/self/task/" + thread + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// Once a long answer has started the reader thread, it stays for the connection's later
// requests. Every request stops the reader before it is sent; with no work given to the
// thread that stop must not wake it (two context switches and four futex calls per request,
// which doubled the client's time on short answers).
TEST(BackgroundReader, ShortAnswersLeaveTheIdleThreadAsleep) {
    constexpr int Requests = 500;
    std::vector<uint8_t> shortAnswer;
    AddRow(shortAnswer, {7, 49});
    AddDone(shortAnswer, 0x10, 1);
    TServerScript script;
    script.Response = MakePackets(RowsResponse(1000), 512);
    script.LaterResponses.assign(Requests, MakePackets(shortAnswer, 512));
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);
    const std::set<std::string> before = ProcessThreads();
    client.Send({1});
    client.Context->StartResponse();
    client.Context->SkipRows();
    ASSERT_TRUE(client.Protocol.Reader().HasThread());
    std::vector<std::string> started;
    for (const std::string& id : ProcessThreads()) {
        if (!before.contains(id)) {
            started.push_back(id);
        }
    }
    ASSERT_EQ(started.size(), 1u) << "the reader thread is the only one the answer started";
    const int64_t switches = VoluntarySwitches(started[0]);
    ASSERT_GE(switches, 0);
    int32_t rows = 0;
    for (int i = 0; i < Requests; ++i) {
        client.Send({1});
        client.Context->InitCommand();
        client.Context->SetIntColumns(2);
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        while (client.Context->FetchRow(cells, false)) {
            rows += TTestContext::CellInt(cells[1]) == 49 ? 1 : 0;
        }
    }
    EXPECT_EQ(rows, Requests);
    // A few wake-ups of its own are allowed (none are expected); a wake-up for every few
    // requests is the fault.
    EXPECT_LE(VoluntarySwitches(started[0]) - switches, 10);
}

// A transport without a socket (here in memory) that runs dry in the middle of a response:
// the background thread must go on to read (and meet the end) rather than wait for data.
TEST(BackgroundReader, TransportWithoutSocketEndingMidResponseRaises) {
    auto packets = MakePackets(RowsResponse(3000), 512);
    packets.resize(512 * 10);  // ten whole packets, the last one missing
    TTestProtocol protocol;
    protocol.SetVio(std::make_unique<test::TMemoryVio>(packets));
    protocol.ConnectForTest(512);
    TTestContext context(&protocol);
    context.SetIntColumns(2);
    context.SetResponseComplete(false);
    protocol.SetResponseComplete(false);
    const std::string error = RunBounded([&] {
        context.StartResponse();
        TTDSCellValues cells(2);
        while (context.FetchRow(cells, false)) {
        }
    });
    EXPECT_EQ(error, "Connection has been gracefully closed by server");
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server stops sending in the middle of a response and keeps the connection open; no
// receive time-out is set. Freeing the command must end the background reader at once,
// whether the thread waits for the next packet or sits inside one (then, after a short
// grace, the receive direction is shut down: the response cannot be finished any more). The
// same over TLS, with stunnel in front of the server: the reader waits in the TLS client;
// through the SSH tunnel (a private sshd forwarding to the server, key login): the reader
// waits on the channel; and TLS inside the tunnel: the TLS client's wait watches the channel.
struct SilentServerCase {
    const char* name;
    size_t silentAfter;  // bytes sent before the silence
    TSilentTransport transport = stPlain;
};
const SilentServerCase kSilentServerCases[] = {
    {"BetweenPackets", 512 * 30},
    {"InsideAPacket", 512 * 30 + 100},
};
const SilentServerCase kSilentTlsServerCases[] = {
    {"BetweenPackets", 512 * 30, stTls},
    {"InsideAPacket", 512 * 30 + 100, stTls},
};
const SilentServerCase kSilentSshServerCases[] = {
    {"BetweenPackets", 512 * 30, stSsh},
    {"InsideAPacket", 512 * 30 + 100, stSsh},
};
const SilentServerCase kSilentTlsInSshServerCases[] = {
    {"BetweenPackets", 512 * 30, stTlsInSsh},
    {"InsideAPacket", 512 * 30 + 100, stTlsInSsh},
};
class SilentServer : public testing::TestWithParam<SilentServerCase> {};

TEST_P(SilentServer, FreeingTheCommandEndsTheReaderPromptly) {
    std::atomic<bool> stop{false};
    TServerScript script;
    script.Response = MakePackets(RowsResponse(5000), 512);
    script.SilentAfterBytes = GetParam().silentAfter;
    script.SilenceMs = 8000;
    script.Stop = &stop;
    TScriptedServer server(std::move(script));
    TTransportPeers peers(GetParam().transport);
    int port = 0;
    peers.Open(server.Port(), port);
    if (port == 0) {
        stop = true;
        return;
    }
    double freeSeconds = -1;
    const std::string error = RunBounded([&] {
        const auto connected = peers.Client(port);
        TClient& client = *connected;
        client.Protocol.Vio()->SetReceiveTimeout(0);  // only the free can end the wait
        client.Protocol.Reader().SetStopGraceMs(300);
        client.Send({1});
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(client.Context->FetchRow(cells, false));
        }
        // Let the thread read up to the silence and start waiting there (a loaded machine, or
        // a sanitizer, may take longer than a fixed pause to get it there).
        const auto waitStart = Clock::now();
        while (!client.Protocol.Reader().IsThreadBusy() && SecondsSince(waitStart) < 5.0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!client.Protocol.Reader().IsThreadBusy()) {
            // Say why the thread let the answer go (a failure it kept, or an answer it saw end).
            std::string why = "no failure kept; response complete: " +
                              std::to_string(client.Context->ResponseComplete());
            try {
                client.Protocol.Reader().CheckError();
            } catch (const std::exception& e) {
                why = std::string("the thread failed: ") + e.what();
            }
            FAIL() << "the reader thread stopped before the silence: " << why;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto start = Clock::now();
        client.Context.reset();
        freeSeconds = SecondsSince(start);
        stop = true;
    });
    stop = true;
    EXPECT_EQ(error, "");
    EXPECT_GE(freeSeconds, 0.0);
    EXPECT_LT(freeSeconds, 2.0);  // not the 8 s of silence
}
INSTANTIATE_TEST_SUITE_P(Silences, SilentServer, testing::ValuesIn(kSilentServerCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SilencesOverTls, SilentServer, testing::ValuesIn(kSilentTlsServerCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SilencesOverSsh, SilentServer, testing::ValuesIn(kSilentSshServerCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SilencesOverTlsInSsh, SilentServer, testing::ValuesIn(kSilentTlsInSshServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A loopback relay in front of a TLS server that, once armed, holds back the second half of
// the next TLS record the server sends for `holdMs`: the client then waits inside a record.
// Closes the client's side when the server's side ends.
class TRecordSplittingRelay {
public:
    TRecordSplittingRelay(int targetPort, int holdMs)
        : FTargetPort(targetPort), FHoldMs(holdMs), FPeer([this](int fd) { Relay(fd); }) {}
    ~TRecordSplittingRelay() { FStop = true; }

    int Port() const { return FPeer.Port(); }
    void Arm() { FArmed = true; }
    bool Split() const { return FSplit; }

private:
    void Relay(int client) {
        const int server = TLoopbackPeer::ConnectLoopback(FTargetPort);
        if (server < 0) {
            return;
        }
        std::vector<uint8_t> down;  // every byte the server sent, records from the first
        size_t forwarded = 0;
        size_t nextRecord = 0;      // where the next record header starts in `down`
        size_t splitAt = SIZE_MAX;  // the held half starts here
        uint8_t chunk[16384];
        while (!FStop) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) {
                continue;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
                if (n <= 0) {
                    break;
                }
                TLoopbackPeer::SendAll(server, std::vector<uint8_t>(chunk, chunk + n));
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(server, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;  // the server's end: the client's side closes
            }
            down.insert(down.end(), chunk, chunk + n);
            while (nextRecord + 5 <= down.size()) {
                const size_t length = (static_cast<size_t>(down[nextRecord + 3]) << 8) | down[nextRecord + 4];
                if (FArmed && splitAt == SIZE_MAX) {
                    splitAt = nextRecord + 5 + length / 2;
                }
                nextRecord += 5 + length;
            }
            size_t limit = down.size();
            if (!FSplit && splitAt != SIZE_MAX) {
                limit = std::min(limit, splitAt);
            }
            TLoopbackPeer::SendAll(client, std::vector<uint8_t>(down.begin() + static_cast<long>(forwarded),
                                                                down.begin() + static_cast<long>(limit)));
            forwarded = limit;
            if (!FSplit && forwarded == splitAt) {
                const auto until = Clock::now() + std::chrono::milliseconds(FHoldMs);
                while (Clock::now() < until && !FStop) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                FSplit = true;
                TLoopbackPeer::SendAll(
                    client, std::vector<uint8_t>(down.begin() + static_cast<long>(forwarded), down.end()));
                forwarded = down.size();
            }
        }
        ::close(server);
    }

    int FTargetPort;
    int FHoldMs;
    std::atomic<bool> FArmed{false};
    std::atomic<bool> FSplit{false};
    std::atomic<bool> FStop{false};
    TLoopbackPeer FPeer;
};

// Where the data pauses: the server pauses (between TLS records: stunnel sends what it has),
// or a relay in front of stunnel holds back half a record.
struct TPauseCase {
    TSilentTransport Transport;
    bool InsideARecord = false;
};
std::string PauseCaseName(const testing::TestParamInfo<TPauseCase>& info) {
    return info.param.InsideARecord ? "InsideARecord" : "ServerPause";
}
// For a case that pauses inside a record: the relay (holding for `holdMs`) in front of the
// TLS end at `port`, which then names the relay's.
std::unique_ptr<TRecordSplittingRelay> RelayFor(const TPauseCase& pause, int& port, int holdMs) {
    if (!pause.InsideARecord || port == 0) {
        return nullptr;
    }
    auto relay = std::make_unique<TRecordSplittingRelay>(port, holdMs);
    port = relay->Port();
    return relay;
}

// The socket's receive time-out ends the reader's wait once, with the read error a TCP read
// records (EAGAIN), not as a lost link; over TLS the same, not as the end of the stream, also
// when the reader sits inside a TLS record (inside the SSH tunnel it reads there, not waits).
class ReceiveTimeOut : public testing::TestWithParam<TPauseCase> {};
TEST_P(ReceiveTimeOut, StillEndsTheThreadsWait) {
    std::atomic<bool> stop{false};
    TServerScript script;
    script.Response = MakePackets(RowsResponse(5000), 512);
    script.SilentAfterBytes = 512 * 20;
    script.SilenceMs = 8000;
    script.Stop = &stop;
    TScriptedServer server(std::move(script));
    TTransportPeers peers(GetParam().Transport);
    int port = 0;
    peers.Open(server.Port(), port);
    if (port == 0) {
        stop = true;
        return;
    }
    const auto relay = RelayFor(GetParam(), port, 2500);
    const auto connected = peers.Client(port);
    TClient& client = *connected;
    client.Protocol.Vio()->SetReceiveTimeout(1);
    if (relay) {
        relay->Arm();
    }
    client.Send({1});
    double seconds = -1;
    const std::string error = RunBounded([&] {
        TTDSCellValues cells(2);
        const auto start = Clock::now();
        try {
            client.Context->StartResponse();  // held inside its first record: the time-out here
            while (client.Context->FetchRow(cells, false)) {
            }
        } catch (...) {
            seconds = SecondsSince(start);
            throw;
        }
    });
    stop = true;
    EXPECT_EQ(error.rfind("Error on data reading from the connection:", 0), 0u) << error;
    EXPECT_GE(seconds, 0.8);
    EXPECT_LT(seconds, 1.9);  // one time-out, not two
    EXPECT_TRUE(client.Protocol.IsIdle());
    EXPECT_FALSE(client.Protocol.LinkLost());
}

// A plain read of the transport (no wait before it) that waits out the receive time-out while
// the data pauses: it reports the time-out as a TCP read does (0, EAGAIN recorded), not the
// end of the stream, and the connection stays usable: the next reads get the rest once it
// comes. The pause is the server's (between TLS records: stunnel sends what it has), or a
// relay's in front of stunnel, in the middle of a record. TLS inside the SSH tunnel once took
// the tunnel's time-out for the end and closed the TLS connection as cut (and its reads kept
// the time-out the tunnel had at the connect). When the server then closes, the read reports
// the end (0, nothing recorded).
TEST_P(ReceiveTimeOut, LeavesATransportReadUsable) {
    const TPauseCase& param = GetParam();
    // Inside a packet: nothing in the data marks where the server pauses.
    const size_t before = param.InsideARecord ? 0 : 512 * 4 + 100;
    std::atomic<bool> stop{false};
    TServerScript script;
    script.Response = MakePackets(RowsResponse(600), 512);
    if (!param.InsideARecord) {
        script.SilentAfterBytes = before;
        script.SilenceMs = 2500;
        script.ResumeAfterSilence = true;
    }
    script.CloseAtEnd = true;
    script.MaxPieceBytes = 700;  // not cut at packets
    script.Stop = &stop;
    const std::vector<uint8_t> expected = script.Response;
    TScriptedServer server(std::move(script));
    TTransportPeers peers(param.Transport);
    int port = 0;
    peers.Open(server.Port(), port);
    if (port == 0) {
        stop = true;
        return;
    }
    const auto relay = RelayFor(param, port, 2500);
    const auto connected = peers.Client(port);
    TClient& client = *connected;
    TCRVio& vio = *client.Protocol.Vio();
    vio.SetReceiveTimeout(1);
    if (relay) {
        relay->Arm();
    }
    client.Send({1});

    std::vector<uint8_t> received;
    std::vector<uint8_t> buffer(4096);
    // Reads up to `limit` bytes in all; returns the code the read that stopped short recorded.
    auto readUpTo = [&](size_t limit) {
        while (received.size() < limit) {
            const size_t want = std::min(buffer.size(), limit - received.size());
            const int32_t n = vio.Read(std::span<uint8_t>(buffer.data(), want));
            received.insert(received.end(), buffer.begin(), buffer.begin() + std::max(n, 0));
            if (static_cast<size_t>(std::max(n, 0)) < want) {
                return vio.LastReceiveErrorCode();
            }
        }
        return 0;
    };
    const std::string error = RunBounded([&] {
        ASSERT_EQ(readUpTo(before), 0);
        ASSERT_EQ(received.size(), before);
        const auto start = Clock::now();
        EXPECT_EQ(readUpTo(expected.size()), EAGAIN) << "the time-out read as the end of the stream";
        EXPECT_EQ(vio.LastReceiveError().rfind("Error on data reading from the connection:", 0), 0u)
            << vio.LastReceiveError();
        EXPECT_GE(SecondsSince(start), 0.8);
        EXPECT_LT(SecondsSince(start), 2.4);  // not the whole pause
        if (relay) {
            EXPECT_FALSE(relay->Split()) << "the time-out came after the held half";
        }
        // The rest, read on once it comes (another time-out or two may come first).
        for (int i = 0; i < 5 && received.size() < expected.size(); ++i) {
            const int32_t code = readUpTo(expected.size());
            ASSERT_TRUE(code == 0 || code == EAGAIN) << code << " " << vio.LastReceiveError();
        }
        EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
        // Then the server closes: the end, with no failure recorded.
        EXPECT_EQ(vio.Read(buffer), 0);
        EXPECT_EQ(vio.LastReceiveErrorCode(), 0) << vio.LastReceiveError();
    });
    stop = true;
    EXPECT_EQ(error, "");
}
INSTANTIATE_TEST_SUITE_P(OverTcp, ReceiveTimeOut, testing::Values(TPauseCase{stPlain}), PauseCaseName);
INSTANTIATE_TEST_SUITE_P(OverTls, ReceiveTimeOut, testing::Values(TPauseCase{stTls}, TPauseCase{stTls, true}),
                         PauseCaseName);
INSTANTIATE_TEST_SUITE_P(OverSsh, ReceiveTimeOut, testing::Values(TPauseCase{stSsh}), PauseCaseName);
INSTANTIATE_TEST_SUITE_P(OverTlsInSsh, ReceiveTimeOut,
                         testing::Values(TPauseCase{stTlsInSsh}, TPauseCase{stTlsInSsh, true}),
                         PauseCaseName);

// A slow consumer: the thread buffers at most the limit (plus the page being filled) ahead of
// it, and goes on as the consumer catches up, so that every row still arrives in order.
TEST(BackgroundReader, ReadAheadStaysWithinItsLimitAndResumes) {
    constexpr int32_t Rows = 400000;  // about 3.6 MB of rows
    constexpr int64_t Limit = 256 * 1024;
    TServerScript script;
    script.Response = MakePackets(RowsResponse(Rows), 4096);
    TScriptedServer server(std::move(script));
    TClient client(server.Port(), 2);
    client.Protocol.SetMaxPacketSize(4096);
    client.Protocol.Reader().SetReadAheadLimit(Limit);
    EXPECT_EQ(client.Protocol.Reader().ReadAheadLimit(), Limit);
    client.Send({1});
    int64_t maxAhead = 0;
    int32_t expected = 0;
    bool inOrder = true;
    const std::string error = RunBounded([&] {
        client.Context->StartResponse();
        TTDSCellValues cells(2);
        while (client.Context->FetchRow(cells, false)) {
            inOrder = inOrder && TTestContext::CellInt(cells[0]) == expected;
            ++expected;
            if (expected % 50000 == 0) {
                // Pause: an unbounded reader would take the whole response meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                maxAhead = std::max(maxAhead, client.Context->ReadStream().ReadAheadBytes());
            }
        }
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(expected, Rows);
    EXPECT_TRUE(inOrder);
    EXPECT_GT(maxAhead, 0);
    EXPECT_LE(maxAhead, Limit + TStreamPage::DataSize);
}

}  // namespace
}  // namespace halvik
