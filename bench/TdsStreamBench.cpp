// Streaming a response over a loopback connection: the background packet reader appends
// packets while the consumer decodes rows, the path of every large result set, over TCP, TLS
// (stunnel in front of the server), the SSH tunnel (a private sshd) and TLS inside the
// tunnel; and the session-multiplexing layer carrying bytes over a socket pair.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/CRVioTcp.h"
#include "tds/TdsSMPProtocol.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/tds/TdsTestSupport.h"
#ifdef HALVIK_BENCH_PEERS
#include "tests/net/StunnelPeer.h"
#include "tests/security/SshdPeer.h"
#include "tests/security/SshdTunnelOptions.h"
#endif

namespace halvik {
namespace {

using test::IntRowsResponse;
using test::TLoopbackPeer;
using test::TTestContext;
using test::TTestProtocol;

// A server that answers every request (packets up to the last bit) with the same response.
void ServeRepeatedly(int fd, const std::vector<uint8_t>& response) {
    for (;;) {
        for (;;) {
            const auto header = TLoopbackPeer::ReceiveAll(fd, 8);
            if (header.size() < 8) {
                return;
            }
            const size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
            TLoopbackPeer::ReceiveAll(fd, length - 8);
            if ((header[1] & 1) != 0) {
                break;
            }
        }
        TLoopbackPeer::SendAll(fd, response);
    }
}

// Requests the repeated response once per iteration and decodes its rows of four integers.
void StreamRows(benchmark::State& state, TTestProtocol& protocol, int32_t rows, size_t responseSize) {
    TTestContext context(&protocol);
    context.SetIntColumns(4);
    TTDSCellValues cells(4);
    int64_t sum = 0;
    for (auto _ : state) {
        auto& w = context.WriteStream();
        w.Clear();
        w.Skip(8);
        w.WriteByte(1);
        context.FlushPacket(tdspacket::Request, 0);
        context.StartResponse();
        while (context.FetchRow(cells, false)) {
            sum += cells[2].Value[0];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(responseSize));
    protocol.Vio()->Close();
}

// Args: rows, packet size, read-ahead limit in KB (0: the default).
void BM_StreamRowsThroughBackgroundReader(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    const auto packetSize = static_cast<size_t>(state.range(1));
    const auto response = IntRowsResponse(rows, packetSize);
    TLoopbackPeer peer([&](int fd) { ServeRepeatedly(fd, response); });
    TTestProtocol protocol;
    protocol.CreateVio("127.0.0.1", peer.Port());
    protocol.ConnectForTest(static_cast<uint16_t>(packetSize));
    if (state.range(2) > 0) {
        protocol.Reader().SetReadAheadLimit(state.range(2) * 1024);
    }
    StreamRows(state, protocol, rows, response.size());
}
// The last two: a response several times the read-ahead limit (the default 4 MB, and 256 KB),
// so that the consumer keeps the reader held back at its limit most of the time.
BENCHMARK(BM_StreamRowsThroughBackgroundReader)
    ->Args({200000, 4096, 0})
    ->Args({200000, 65535, 0})
    ->Args({200000, 4096, 256})
    ->Args({1000000, 16384, 0})
    ->Args({1000000, 16384, 256})
    ->UseRealTime();

#ifdef HALVIK_BENCH_PEERS
enum TStreamTransport : int64_t { tTls = 1, tSsh = 2, tTlsInSsh = 3 };

// Args: rows, packet size, transport (TStreamTransport). Process CPU time: stunnel and sshd
// run in processes of their own, so what is counted is the client's (and the in-process
// server's sends, alike for every transport).
void BM_StreamRowsOverSecureTransport(benchmark::State& state) {
    const auto rows = static_cast<int32_t>(state.range(0));
    const auto packetSize = static_cast<size_t>(state.range(1));
    const auto transport = static_cast<TStreamTransport>(state.range(2));
    const bool tls = transport == tTls || transport == tTlsInSsh;
    const bool ssh = transport == tSsh || transport == tTlsInSsh;
    const auto response = IntRowsResponse(rows, packetSize);
    TLoopbackPeer peer([&](int fd) { ServeRepeatedly(fd, response); });
    int port = peer.Port();
    std::unique_ptr<test::TStunnelPeer> stunnel;
    if (tls) {
        test::TStunnelOptions options;
        options.ConnectPort = port;
        options.CertChain = {test::DriverCert("localhost.pem")};
        options.Key = test::DriverCert("leaf.key");
        stunnel = std::make_unique<test::TStunnelPeer>(options);
        if (!stunnel->IsRunning()) {
            state.SkipWithError("stunnel did not start");
            return;
        }
        port = stunnel->Port();
    }
    THttpOptions http;
    TSSLOptions sslOptions;
    TSSHOptions sshOptions;
    TProxyOptions proxy;
    std::unique_ptr<test::TSshdPeer> sshd;
    if (ssh) {
        sshd =
            std::make_unique<test::TSshdPeer>("PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n");
        if (!sshd->Available()) {
            state.SkipWithError(sshd->SkipReason().c_str());
            return;
        }
        sshOptions.Assign(test::KeyLoginTunnelOptions(*sshd));
    }
    sslOptions.Enabled = tls;
    sslOptions.TrustServerCertificate = true;
    TTestProtocol protocol;
    protocol.SetOptions(&http, &sslOptions, &sshOptions, &proxy);
    protocol.CreateVio(tls ? "localhost" : "127.0.0.1", port);
    protocol.ConnectForTest(static_cast<uint16_t>(packetSize));
    StreamRows(state, protocol, rows, response.size());
}
BENCHMARK(BM_StreamRowsOverSecureTransport)
    ->ArgNames({"rows", "packet", "transport"})
    ->Args({200000, 4096, tTls})
    ->Args({200000, 16384, tTls})
    ->Args({200000, 4096, tSsh})
    ->Args({200000, 16384, tSsh})
    ->Args({200000, 4096, tTlsInSsh})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
#endif

// Args: bytes per write. One session; a peer thread reads each DATA packet, answers with an
// ACK per two packets (so the window keeps moving) and echoes nothing.
void BM_SessionMultiplexingWrite(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread peer([fd = fds[1]] {
        uint32_t window = 4;
        uint32_t sent = 4;
        for (;;) {
            const auto h = TLoopbackPeer::ReceiveAll(fd, 16);
            if (h.size() < 16) {
                return;
            }
            const uint32_t length = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
            if (length > 16) {
                TLoopbackPeer::ReceiveAll(fd, length - 16);
            }
            if (h[1] != 0x08) {
                continue;
            }
            ++window;
            if (window - sent >= 2) {
                std::vector<uint8_t> ack(16);
                ack[0] = 0x53;
                ack[1] = 0x02;
                ack[2] = h[2];
                ack[3] = h[3];
                ack[4] = 16;  // Length: the header alone
                for (int i = 0; i < 4; ++i) {
                    ack[12 + i] = static_cast<uint8_t>(window >> (8 * i));
                }
                TLoopbackPeer::SendAll(fd, ack);
                sent = window;
            }
        }
    });
    {
        TSMPProtocol protocol(
            [fd = fds[0]](std::span<const uint8_t> data) -> int32_t {
                size_t done = 0;
                while (done < data.size()) {
                    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    done += static_cast<size_t>(n);
                }
                return static_cast<int32_t>(done);
            },
            [fd = fds[0]](std::span<uint8_t> dest) {
                return static_cast<int32_t>(::recv(fd, dest.data(), dest.size(), 0));
            });
        const uint16_t sid = protocol.CreateSession();
        const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
        for (auto _ : state) {
            protocol.WriteData(sid, payload);
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
        ::shutdown(fds[0], SHUT_RDWR);
    }
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_SessionMultiplexingWrite)->Arg(512)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace halvik
