#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/CancellationToken.h"
#include "crypto/ScRNG.h"
#include "net/CRVioHttp.h"
#include "net/CRVioTcp.h"
#include "security/tls/ScSecureSocket.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

TCustomSecureConnection::THandshakeFactory TestHandshake(TScSSLConnectionEnd end) {
    return [end](TRecordLayer& layer, const TScSecurityOptions&) { return std::make_unique<TTestHandshake>(layer, end); };
}

std::vector<uint8_t> Numbered(size_t count) {
    std::vector<uint8_t> data(count);
    for (size_t i = 0; i < count; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    return data;
}

// Reads count bytes (fewer at the end of the stream).
std::vector<uint8_t> ReadAll(TCustomSecureConnection& connection, size_t count) {
    std::vector<uint8_t> data(count);
    size_t got = 0;
    while (got < count) {
        const int32_t n = connection.ReadNoWait(std::span(data).subspan(got));
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

// Two secure sockets on a loopback TCP connection, each with the test handshake: the client
// over a TCP transport it connects, the server over the accepted one.
struct TLoopback {
    std::unique_ptr<TScRandomLFSR> Random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{3});
    std::unique_ptr<TSecureSocket> Client, Server;

    // serverReceiveBuffer: the server socket's SO_RCVBUF (0: the system's, which grows to
    // megabytes), so that a server that reads slowly holds the client back at once.
    explicit TLoopback(size_t serverLimit = 0, const TScSecurityOptions& serverOptions = {},
                       int32_t serverReceiveBuffer = 0) {
        TCRVioTcp listener(nullptr, "", "", 0, TIPVersion::ivIPv4);
        listener.SetBindAddress("127.0.0.1");
        listener.Bind();
        if (serverReceiveBuffer > 0) {  // the accepted socket takes it over
            ::setsockopt(listener.GetSocketHandle(), SOL_SOCKET, SO_RCVBUF, &serverReceiveBuffer,
                         sizeof serverReceiveBuffer);
        }
        listener.Listen(1);
        Client = std::make_unique<TSecureSocket>(
            std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", listener.GetLocalPort(), TIPVersion::ivIPv4));
        Setup(*Client, ceClient);
        std::jthread connect([&] { Client->Connect(nullptr); });
        auto [handle, remote] = listener.Accept();
        connect.join();
        Server = std::make_unique<TSecureSocket>(listener.CreateFromAccepted(handle, remote));
        Server->SetSecurityOptions(serverOptions);
        Setup(*Server, ceServer);
        if (serverLimit > 0) {
            Server->SetReceiveBufferLimit(serverLimit);
        }
    }
    void Setup(TSecureSocket& socket, TScSSLConnectionEnd end) {
        socket.SetHandshakeFactory(TestHandshake(end));
        socket.SetRandom(*Random);
    }
    // Both ends switch to TLS over the open connection.
    void StartSecure() {
        std::jthread server([&] { Server->SetIsSecure(true); });
        Client->SetIsSecure(true);
    }
};

TScErrorCode CodeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EScError& e) {
        return e.ErrorCode();
    } catch (...) {
        return seInternalError;
    }
}

}  // namespace

// Plain bytes first, then TLS over the same connection; 4 MiB in one Write arrive in order
// through the server's receive thread.
TEST(SecureSocket, PlainThenSecureCarriesALargeWrite) {
    TLoopback loop;
    const std::vector<uint8_t> hello{'p', 'l', 'a', 'i', 'n'};
    EXPECT_EQ(loop.Client->Write(hello), 5);
    EXPECT_EQ(ReadAll(*loop.Server, 5), hello);

    loop.StartSecure();
    ASSERT_TRUE(loop.Client->IsSecure());
    const auto data = Numbered(4 * 1024 * 1024);
    std::vector<uint8_t> received;
    std::jthread reader([&] { received = ReadAll(*loop.Server, data.size()); });
    EXPECT_EQ(loop.Client->Write(data), static_cast<int32_t>(data.size()));
    reader.join();
    EXPECT_TRUE(received == data);

    // The session taken out outlives its connection.
    auto session = loop.Client->GetSessionInfo();
    ASSERT_NE(session, nullptr);
    session->RemoteCertificate = TScCertificate::Create();
    loop.Client.reset();
    TScSSLSessionInfo copy;
    copy.Assign(*session);
    EXPECT_NE(copy.RemoteCertificate, nullptr);
}

// The HTTP tunnel when its options are enabled, else TCP.
TEST(SecureSocket, TransportByOptions) {
    THttpOptions http;
    TProxyOptions proxy;
    EXPECT_NE(dynamic_cast<TCRVioTcp*>(TSecureSocket::CreateVio(nullptr, &proxy, "", "localhost", 5000,
                                                                TIPVersion::ivIPv4)
                                           .get()),
              nullptr);
    EXPECT_NE(dynamic_cast<TCRVioTcp*>(
                  TSecureSocket::CreateVio(&http, &proxy, "", "localhost", 5000, TIPVersion::ivIPv4).get()),
              nullptr);
    http.Enabled = true;
    http.Url = "http://127.0.0.1:1/tunnel.php";
    EXPECT_NE(dynamic_cast<TCRVioHttp*>(
                  TSecureSocket::CreateVio(&http, &proxy, "", "localhost", 5000, TIPVersion::ivIPv4).get()),
              nullptr);
    EXPECT_THROW(TSecureSocket(std::unique_ptr<TCRVio>()), EScError);
}

// A cancelled token closes the transport under Connect: "Operation canceled".
TEST(SecureSocket, ConnectWithACancelledToken) {
    TCRVioTcp listener(nullptr, "", "", 0, TIPVersion::ivIPv4);
    listener.SetBindAddress("127.0.0.1");
    listener.Bind();
    listener.Listen(1);
    TSecureSocket socket(
        std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", listener.GetLocalPort(), TIPVersion::ivIPv4));
    TScCancellationToken token;
    token.Cancel();
    try {
        socket.Connect(&token);
        FAIL() << "no failure";
    } catch (const OperationCanceledException& e) {
        EXPECT_STREQ(e.what(), "Operation canceled");
    }
    EXPECT_FALSE(socket.GetConnected());
    TScCancellationToken fresh;
    socket.Connect(&fresh);
    EXPECT_TRUE(socket.GetConnected());
}

// A reader that stalls: the receive thread stops reading above the limit (the sender then
// waits on TCP) and goes on once the reader has taken the backlog below half; every byte
// arrives and the backlog never grows much past the limit.
TEST(SecureSocket, StalledReaderKeepsTheBacklogBounded) {
    constexpr size_t Limit = 64 * 1024;
    TLoopback loop(Limit);
    loop.StartSecure();
    const auto data = Numbered(3 * 1024 * 1024);
    std::jthread writer([&] { loop.Client->Write(data); });
    size_t most = 0;
    // The reader stalls until the receive thread has the limit (a loaded machine may take a
    // while to get it there), and half a second more, in which the backlog must not grow on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (most < Limit && std::chrono::steady_clock::now() < deadline) {
        most = std::max(most, static_cast<size_t>(loop.Server->GetAvailable()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 50; ++i) {
        most = std::max(most, static_cast<size_t>(loop.Server->GetAvailable()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto received = ReadAll(*loop.Server, data.size());
    writer.join();
    EXPECT_TRUE(received == data);
    EXPECT_GE(most, Limit);
    // The limit plus one transport read's worth of records.
    EXPECT_LE(most, Limit + 40 * 1024);
}

// With no time limit (a time-out of 0 seconds) a read waits for data sent 2 s later.
TEST(SecureSocket, TimeoutZeroWaitsWithoutLimit) {
    TLoopback loop;
    loop.Server->SetTimeout(0);
    EXPECT_EQ(loop.Server->Timeout(), 2147483647);
    EXPECT_EQ(loop.Server->Options().WaitTimeoutMs(), -1);
    loop.StartSecure();
    const auto start = std::chrono::steady_clock::now();  // before the writer's 2 s begin
    std::jthread late([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        loop.Client->Write(std::vector<uint8_t>{'z'});
    });
    std::vector<uint8_t> buffer(4);
    EXPECT_EQ(loop.Server->ReadNoWait(buffer), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(buffer[0], 'z');

    // A time-out in seconds bounds the wait. Waited out, it is raised as the transport's
    // receive time-out, never taken for the end of the stream.
    loop.Server->SetTimeout(1);
    EXPECT_EQ(loop.Server->Options().Timeout, 1000);
    int32_t code = 0;
    try {
        loop.Server->ReadNoWait(buffer);
    } catch (const SocketException& e) {
        code = e.ErrorCode();
    }
    EXPECT_EQ(code, EAGAIN);
    // A Read for more than comes keeps what came when the time-out then passes.
    loop.Client->Write(std::vector<uint8_t>(10, 'y'));
    std::vector<uint8_t> large(100);
    EXPECT_EQ(loop.Server->Read(large), 10);
    EXPECT_EQ(large[9], 'y');
    loop.Server->SetTimeout(3000000);
    EXPECT_EQ(loop.Server->Options().Timeout, 2147483647);
}

// The client's transport goes without close_notify: after the buffered bytes the server's
// read raises the truncation, kept as its last failure. After close_notify a read gives 0;
// and with DisableCloseSocketOnShutdownAlert the connection stays open after it.
TEST(SecureSocket, TruncationAndCloseNotify) {
    {
        TLoopback loop;
        loop.StartSecure();
        loop.Client->Write(std::vector<uint8_t>(100, 'a'));
        loop.Client->Vio().Close();
        EXPECT_EQ(ReadAll(*loop.Server, 100).size(), 100u);
        std::vector<uint8_t> buffer(10);
        EXPECT_EQ(ErrorOf([&] { loop.Server->ReadNoWait(buffer); }), seConnectionClosed);
        EXPECT_EQ(CodeOf(loop.Server->GetLastException()), seConnectionClosed);
        // The failure is stored a moment before the receive thread closes the transport.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (loop.Server->GetConnected() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(loop.Server->GetConnected());
    }
    for (bool stayOpen : {false, true}) {
        TScSecurityOptions options;
        options.DisableCloseSocketOnShutdownAlert = stayOpen;
        TLoopback loop(0, options);
        loop.StartSecure();
        loop.Client->Write(std::vector<uint8_t>(10, 'b'));
        loop.Client->Shutdown();
        std::vector<uint8_t> buffer(100);
        EXPECT_EQ(ReadAll(*loop.Server, 10).size(), 10u) << stayOpen;
        EXPECT_EQ(loop.Server->ReadNoWait(buffer), 0) << stayOpen;
        EXPECT_EQ(loop.Server->GetLastException(), nullptr) << stayOpen;
        // The read may see close_notify a moment before the controller closes the transport.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (loop.Server->GetConnected() && !stayOpen && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(loop.Server->GetConnected(), stayOpen);
    }
}

// Writing over a transport that is gone: "Socket error", with a copy kept as the send
// direction's failure; the receive direction's failure is its own.
TEST(SecureSocket, WriteAfterTheTransportWentKeepsItsFailure) {
    TLoopback loop;
    loop.StartSecure();
    loop.Client->Vio().Close();
    try {
        loop.Client->Write(std::vector<uint8_t>{1});
        FAIL() << "no failure";
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "Socket error");
    }
    ASSERT_NE(loop.Client->GetLastException(), nullptr);
    EXPECT_THROW(std::rethrow_exception(loop.Client->GetLastException()), SocketException);
}

// The writer's rule. With a time-out of T seconds a write ends when the peer takes nothing of
// it for T ("the peer stopped reading", code ETIMEDOUT, the connection ends), or when it is
// not out within T plus one second per MinWriteRate bytes (a peer that takes a little now and
// then). What the peer takes is what TCP says it acknowledged, not only what the kernel let
// us queue: with the send buffer grown to megabytes, Linux wakes a blocked writer only once a
// third of it has gone, which a steady but slow reader takes far longer than T to free.

// A server that reads 32 KiB every 125 ms (256 KiB/s) for three seconds behind a small
// receive buffer, then all at once: a write of 6 MiB with a time-out of 1 s goes through,
// every byte in order. Before, the write ended with EAGAIN about a second after the send
// buffer filled.
TEST(SecureSocketWrites, SteadyReaderIsNotEnded) {
    TLoopback loop(64 * 1024, {}, 16 * 1024);
    loop.StartSecure();
    loop.Client->SetTimeout(1);
    const auto data = Numbered(6 * 1024 * 1024);
    std::exception_ptr failure;
    std::jthread writer([&] {
        try {
            loop.Client->Write(data);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    std::vector<uint8_t> received;
    try {
        const auto start = std::chrono::steady_clock::now();
        for (int tick = 1; tick <= 24; ++tick) {
            const auto part = ReadAll(*loop.Server, 32 * 1024);
            received.insert(received.end(), part.begin(), part.end());
            std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(125));
        }
        const auto rest = ReadAll(*loop.Server, data.size() - received.size());
        received.insert(received.end(), rest.begin(), rest.end());
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the server's read failed: " << e.what();
    }
    writer.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the write failed: " << e.what();
        }
    }
    EXPECT_TRUE(received == data) << received.size();
}

// A server that reads nothing: the write ends once nothing moved for the time-out (2 s), with
// its own error, and the connection with it. Before, it ended with the transport's EAGAIN.
TEST(SecureSocketWrites, StoppedReaderIsEnded) {
    TLoopback loop(64 * 1024, {}, 16 * 1024);
    loop.StartSecure();
    loop.Client->SetTimeout(2);
    const auto data = Numbered(6 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    int32_t code = 0;
    std::string text;
    try {
        loop.Client->Write(data);
    } catch (const SocketException& e) {
        code = e.ErrorCode();
        text = e.what();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, ETIMEDOUT) << text;
    EXPECT_NE(text.find("the peer stopped reading"), std::string::npos) << text;
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    // The time-out, one transport wait more, and the time the buffers took to fill (seconds
    // under a sanitizer on a loaded machine).
    EXPECT_LT(elapsed, std::chrono::seconds(2 + 1 + 6));
    EXPECT_FALSE(loop.Client->GetConnected());
}

namespace {

// A transport that takes 16 bytes every 100 ms (160 bytes a second): it never stops, but it
// is slower than any write may be.
class TTrickleVio final : public TCRVio {
public:
    void Connect() override { TryConnect(); }
    int32_t ReadNoWait(std::span<uint8_t>) override { return 0; }
    int32_t WriteNoWait(std::span<const uint8_t> buffer) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return static_cast<int32_t>(std::min<size_t>(buffer.size(), 16));
    }
    bool WaitForData(int32_t) override { return false; }
};

}  // namespace

// A write of 1 KiB with a time-out of 1 s over a transport that takes 160 bytes a second: it
// ends after 1 + 1024 / MinWriteRate seconds (3 s), not when the last byte went (6.4 s).
TEST(SecureSocketWrites, TrickleIsEndedWithinTheWholeBound) {
    static_assert(TCRVio::MinWriteRate == 512);
    TSecureSocket socket(std::make_unique<TTrickleVio>());
    socket.Connect(nullptr);
    socket.SetTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    int32_t code = 0;
    try {
        socket.Write(std::vector<uint8_t>(1024, 't'));
    } catch (const SocketException& e) {
        code = e.ErrorCode();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, ETIMEDOUT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(6000));
}

// Writer, reader and closer on three threads: no race, no double free, every call ends.
TEST(SecureSocketThreads, WriterReaderAndCloserTogether) {
    for (int round = 0; round < 4; ++round) {
        TLoopback loop(32 * 1024);
        loop.StartSecure();
        std::jthread writer([&] {
            try {
                for (int i = 0; i < 200; ++i) {
                    loop.Client->Write(std::vector<uint8_t>(3000, static_cast<uint8_t>(i)));
                }
            } catch (const Exception&) {
            }
        });
        std::jthread reader([&] {
            std::vector<uint8_t> buffer(5000);
            try {
                while (loop.Server->ReadNoWait(buffer) > 0) {
                }
            } catch (const Exception&) {
            }
            (void)loop.Server->GetLastException();
        });
        std::jthread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));
            try {
                loop.Server->Disconnect();
                loop.Client->Disconnect();
            } catch (const Exception&) {
            }
        });
    }
}

// A disconnect from another thread while the handshake waits for a server that never answers
// (an HTTP tunnel closed while its https request connects): the connecting thread's failure
// frees its controller while the disconnect may still be inside it, which AddressSanitizer saw
// as a use after free before the disconnect kept the controller alive. A disconnect that comes
// before the connecting thread starts TLS is no handshake: on a socket no longer connected
// SetIsSecure only marks it secure for a later connect, and makes no controller.
TEST(SecureSocketThreads, DisconnectDuringTheHandshake) {
    TCRVioTcp listener(nullptr, "", "", 0, TIPVersion::ivIPv4);
    listener.SetBindAddress("127.0.0.1");
    listener.Bind();
    listener.Listen(1024);  // never accepted: the connections wait in the queue, unanswered
    for (int round = 0; round < 1000; ++round) {
        TSecureSocket socket(std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", listener.GetLocalPort(),
                                                         TIPVersion::ivIPv4));
        socket.Connect(nullptr);
        std::atomic<bool> started{false};
        std::thread connecting([&] {
            started = true;
            try {
                socket.SetIsSecure(true);
                EXPECT_EQ(socket.GetSessionInfo(), nullptr) << "a handshake with nobody succeeded";
            } catch (const std::exception&) {
            }
        });
        while (!started.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 30)));
        try {
            socket.Disconnect();
        } catch (const std::exception&) {
        }
        connecting.join();
    }
}

// What other threads may ask while the handshake runs (an abort, a pool's check, a waiting
// reader): the connecting thread has made its controller and waits for a server that has
// taken the hello and never answers. The waits, counts and Shutdown take the controller
// through its shared reference (ThreadSanitizer saw them read it unguarded beside the
// connecting thread's write); they start no transport reads while the handshake reads; the
// disconnect ends the handshake and the waiter, whose controller stays alive while it waits.
TEST(SecureSocketThreads, OtherThreadsDuringTheHandshake) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{5});
    TSecureSocket socket(
        std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", ntohs(address.sin_port), TIPVersion::ivIPv4));
    socket.SetHandshakeFactory(TestHandshake(ceClient));
    socket.SetRandom(*random);
    socket.Connect(nullptr);
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);

    std::thread connecting([&] {
        try {
            socket.SetIsSecure(true);
            ADD_FAILURE() << "a handshake nobody answered succeeded";
        } catch (const std::exception&) {
        }
    });
    uint8_t hello[5];
    ASSERT_EQ(::recv(server, hello, sizeof hello, MSG_WAITALL), 5);  // the hello is out
    EXPECT_EQ(hello[0], 22);
    std::atomic<int> waited{-1};
    std::thread waiter([&] {
        try {
            waited = socket.WaitForData(-1) ? 1 : 0;
        } catch (const SocketException&) {
            waited = 0;  // it came after the handshake's end had closed the transport
        }
    });
    EXPECT_FALSE(socket.WaitForData(0));
    EXPECT_EQ(socket.GetAvailable(), 0);
    EXPECT_FALSE(socket.HasData());
    EXPECT_FALSE(socket.ReceiveEnded());
    EXPECT_EQ(socket.GetLastException(), nullptr);
    socket.Shutdown();  // no close_notify in the middle of a handshake: nothing happens
    socket.Disconnect();
    connecting.join();
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_FALSE(socket.IsSecure());
    // Nothing but the hello went out (Shutdown sent no close_notify), then the close.
    std::vector<uint8_t> body(static_cast<size_t>(hello[3] << 8 | hello[4]));
    EXPECT_EQ(::recv(server, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    uint8_t more = 0;
    EXPECT_EQ(::recv(server, &more, 1, 0), 0);
    ::close(server);
    ::close(listener);
}

// Real TLS 1.2 handshakes at both ends (the RSA certificate of tests/data/certs): the server
// asks for a new handshake (HelloRequest) every 20 reads while the client writes on one
// thread and reads the echo on another and the server echoes on its own, so each
// renegotiation runs with data in flight both ways; every byte comes back in order.
TEST(SecureSocketThreads, ServerRenegotiatesUnderTraffic) {
    auto certificate = LoadCert("rsa-keyed");
    certificate->GetKey()->ImportFromFile(CertsDir() + "/rsa-keyed.key");
    auto hellos = std::make_shared<std::atomic<int>>(0);
    TScSecurityOptions serverOptions;
    serverOptions.ConnectionEnd = ceServer;
    serverOptions.Protocols = {spTls12};
    serverOptions.Timeout = 30000;
    serverOptions.OnCertificateRequest = [certificate](const auto&, auto& list) { list = {certificate}; };
    serverOptions.AfterClientHello = [hellos](const TTLSHelloExtensions&, bool&) { ++*hellos; };
    TScSecurityOptions clientOptions;
    clientOptions.HostName = "localhost";
    clientOptions.TrustServerCertificate = true;
    clientOptions.Protocols = {spTls12};
    clientOptions.Timeout = 30000;

    TCRVioTcp listener(nullptr, "", "", 0, TIPVersion::ivIPv4);
    listener.SetBindAddress("127.0.0.1");
    listener.Bind();
    listener.Listen(1);
    TSecureSocket client(std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", listener.GetLocalPort(),
                                                     TIPVersion::ivIPv4));
    client.SetSecurityOptions(clientOptions);
    std::jthread connect([&] { client.Connect(nullptr); });
    auto [handle, remote] = listener.Accept();
    connect.join();
    TSecureSocket server(listener.CreateFromAccepted(handle, remote));
    server.SetSecurityOptions(serverOptions);
    {
        std::jthread serverStart([&] { server.SetIsSecure(true); });
        client.SetIsSecure(true);
    }

    const auto data = Numbered(200 * 3000);
    std::atomic<bool> failed{false};
    std::atomic<size_t> echoed{0};
    std::jthread echo([&] {
        std::vector<uint8_t> buffer(5000);
        try {
            for (int reads = 1;; ++reads) {
                const int32_t n = server.ReadNoWait(buffer);
                if (n <= 0) {
                    break;
                }
                server.Write(std::span(buffer).first(static_cast<size_t>(n)));
                echoed += static_cast<size_t>(n);
                if (reads % 20 == 0) {
                    server.Renegotiate();
                }
            }
        } catch (const Exception&) {
            failed = echoed.load() < data.size();  // after the last byte only the closing is left
        }
    });
    std::jthread writer([&] {
        try {
            for (size_t at = 0; at < data.size(); at += 3000) {
                client.Write(std::span(data).subspan(at, 3000));
            }
        } catch (const Exception&) {
            failed = true;
        }
    });
    const auto back = ReadAll(client, data.size());
    writer.join();
    EXPECT_EQ(back == data, true) << back.size() << " of " << data.size() << " bytes back";
    EXPECT_GE(hellos->load(), 3);
    client.Shutdown();
    client.Disconnect();
    echo.join();
    server.Disconnect();
    EXPECT_FALSE(failed.load());
}

// An independent TLS 1.2 client with the same fixed keys (tls_fixed_key_peer.py, python3
// cryptography) sends records of 1 to 16384 bytes over TCP; the server socket reads them on
// its receive thread and echoes them; the peer checks every byte and the close_notify
// exchange.
TEST(SecureSocketPeer, IndependentClientWithFixedKeys) {
    if (!HaveProgram(Python)) {
        GTEST_SKIP() << Python << " is not installed";
    }
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{6});
    TCRVioTcp listener(nullptr, "", "", 0, TIPVersion::ivIPv4);
    listener.SetBindAddress("127.0.0.1");
    listener.Bind();
    listener.Listen(1);
    TCommandResult peer;
    std::jthread client([&] {
        peer = RunCommand(std::string(Python) + " " + SourceDir() + "/tests/security/tls_fixed_key_peer.py " +
                              std::to_string(listener.GetLocalPort()) + " 300000",
                          {});
    });
    auto [handle, remote] = listener.Accept();
    TSecureSocket server(listener.CreateFromAccepted(handle, remote));
    server.SetHandshakeFactory(TestHandshake(ceServer));
    server.SetRandom(*random);
    server.SetIsSecure(true);
    std::vector<uint8_t> buffer(7000);
    size_t echoed = 0;
    for (int32_t n; (n = server.ReadNoWait(buffer)) > 0;) {
        server.Write(std::span(buffer).first(static_cast<size_t>(n)));
        echoed += static_cast<size_t>(n);
    }
    client.join();
    EXPECT_EQ(peer.ExitStatus, 0) << peer.Output;
    EXPECT_EQ(peer.Output, "ok\n");
    EXPECT_EQ(echoed, 300000u);
    EXPECT_EQ(server.GetLastException(), nullptr);
}

// ---- Over application callbacks -------------------------------------------------------

namespace {

struct TCallbackEnd {
    int Fd;
    TSecureConnection Connection;
    std::atomic<int> Closed{0};

    TCallbackEnd(int fd, TScSSLConnectionEnd end, IScRandom& random) : Fd(fd) {
        Connection.SetHandshakeFactory(TestHandshake(end));
        Connection.SetRandom(random);
        Connection.SetOnSendDataToTarget([this](std::span<const uint8_t> data) {
            while (!data.empty()) {
                const ssize_t n = ::send(Fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    throw EScError(seConnectionClosed);
                }
                data = data.subspan(static_cast<size_t>(n));
            }
        });
        Connection.SetOnReceiveDataFromSource(
            [this](std::span<uint8_t> buffer) { return static_cast<int32_t>(::recv(Fd, buffer.data(), buffer.size(), 0)); });
        Connection.SetOnClose([this] {
            ++Closed;
            ::shutdown(Fd, SHUT_RDWR);
        });
    }
    ~TCallbackEnd() { ::close(Fd); }
};

}  // namespace

TEST(SecureConnection, CallbacksCarryTlsBothWays) {
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{4});
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TCallbackEnd client(fds[0], ceClient, *random);
    TCallbackEnd server(fds[1], ceServer, *random);
    client.Connection.SetIsSecure(true);
    server.Connection.SetIsSecure(true);
    {
        std::jthread serverConnect([&] { server.Connection.Connect(nullptr); });
        client.Connection.Connect(nullptr);
    }
    const auto data = Numbered(100000);
    std::vector<uint8_t> received;
    std::jthread reader([&] { received = ReadAll(server.Connection, data.size()); });
    client.Connection.Write(data);
    reader.join();
    EXPECT_TRUE(received == data);
    client.Connection.Write(std::vector<uint8_t>{'!'});
    std::vector<uint8_t> one(1);
    EXPECT_EQ(server.Connection.Read(one), 1);
    client.Connection.Disconnect();
    EXPECT_EQ(client.Closed.load(), 1);
    EXPECT_FALSE(client.Connection.GetConnected());
}

// Starting TLS needs both data events and a handshake.
TEST(SecureConnection, StartSecureRefusals) {
    TSecureConnection noSend;
    noSend.SetHandshakeFactory(TestHandshake(ceClient));
    noSend.SetOnReceiveDataFromSource([](std::span<uint8_t>) { return 0; });
    noSend.Connect(nullptr);
    try {
        noSend.SetIsSecure(true);
        FAIL() << "no failure";
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seEventHandlerNotDefined);
        EXPECT_NE(std::string(e.what()).find("OnSendDataToTarget"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(noSend.IsSecure());

    TSecureConnection noReceive;
    noReceive.SetHandshakeFactory(TestHandshake(ceClient));
    noReceive.SetOnSendDataToTarget([](std::span<const uint8_t>) {});
    noReceive.Connect(nullptr);
    EXPECT_EQ(ErrorOf([&] { noReceive.SetIsSecure(true); }), seEventHandlerNotDefined);

    // A server end without a factory runs the server handshake: a source that ends before
    // the client's hello is a closed connection too.
    TSecureConnection noHandshake;
    TScSecurityOptions serverEnd;
    serverEnd.ConnectionEnd = ceServer;
    noHandshake.SetSecurityOptions(serverEnd);
    noHandshake.SetOnSendDataToTarget([](std::span<const uint8_t>) {});
    noHandshake.SetOnReceiveDataFromSource([](std::span<uint8_t>) { return 0; });
    noHandshake.Connect(nullptr);
    EXPECT_EQ(ErrorOf([&] { noHandshake.SetIsSecure(true); }), seConnectionClosed);

    // A client without a factory runs its own handshake: a source that ends before the
    // server's hello is a closed connection, not success.
    TSecureConnection clientEnd;
    clientEnd.SetOnSendDataToTarget([](std::span<const uint8_t>) {});
    clientEnd.SetOnReceiveDataFromSource([](std::span<uint8_t>) { return 0; });
    clientEnd.Connect(nullptr);
    EXPECT_EQ(ErrorOf([&] { clientEnd.SetIsSecure(true); }), seConnectionClosed);

    // Writing securely with no controller: "Socket error".
    TSecureConnection notStarted;
    notStarted.SetIsSecure(true);
    EXPECT_THROW(notStarted.Write(std::vector<uint8_t>{1}), SocketException);
    EXPECT_NE(notStarted.GetLastException(), nullptr);
}
