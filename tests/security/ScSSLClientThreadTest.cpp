// The TLS client under one reader and one writer at once: a Disconnect from a third thread
// while the reader waits, one while the handshake runs, and bulk data both ways through an
// echoing server with renegotiations and key updates among it (run again under
// ThreadSanitizer), against openssl s_server.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "security/keystore/ScStorage.h"
#include "security/tls/ScSSLClient.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/TlsTestPeers.h"

using namespace halvik;
using namespace halvik::test;

// An openssl s_server speaking TLS 1.2 with an EC certificate, and a client whose connection
// to it is made but not yet secured.
class SSLClientThreads : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(FCerts.Ok);
        FServer = std::make_unique<TServer>(FCerts, "ec", std::vector<std::string>{"-tls1_2"});
        ASSERT_TRUE(FServer->Up);
        FClient = MakeClient(FCerts, FServer->Port, "localhost");
        FClient->SetTimeout(0);
        FClient->Connect();
    }

    TServerCerts FCerts;
    std::unique_ptr<TServer> FServer;
    std::unique_ptr<TScSSLClient> FClient;
};

// The writer sends numbered lines while the reader takes their reversals, each thread on its
// own; then a read that waits for a silent server ends with 0 when another thread
// disconnects the client.
TEST_F(SSLClientThreads, ReaderWriterAndDisconnect) {
    TScSSLClient& client = *FClient;
    client.SetIsSecure(true);

    constexpr int Lines = 300;
    std::string expected;
    for (int i = 0; i < Lines; ++i) {
        std::string line = "line-" + std::to_string(i);
        expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    std::atomic<bool> writerFailed{false};
    std::thread writer([&] {
        try {
            for (int i = 0; i < Lines; ++i) {
                const std::string line = "line-" + std::to_string(i) + "\n";
                client.WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
            }
        } catch (...) {
            writerFailed = true;
        }
    });
    std::string received;
    std::vector<uint8_t> buffer(4096);
    while (received.size() < expected.size()) {
        const int32_t n = client.ReadNoWait(buffer);
        if (n <= 0) {
            break;
        }
        received.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_FALSE(writerFailed);
    EXPECT_EQ(received, expected);

    std::atomic<int32_t> last{-1};
    std::thread reader([&] {
        std::vector<uint8_t> b(64);
        last = client.ReadNoWait(b);  // nothing comes
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.Disconnect();
    reader.join();
    EXPECT_EQ(last.load(), 0);
}

// A disconnect from another thread while the handshake runs: the driver's SSL handler closes
// its client so when a connect is abandoned. The disconnect looks whether the connection is
// secure while the handshake is still on; it is held there (AfterSecureCheck) until the
// handshake has ended and set the flag, and the handshake is held (in the certificate check)
// until the disconnect has looked. The two threads wait for each other only through relaxed
// atomics, which order nothing for ThreadSanitizer: the flag's two accesses must be ordered by
// the connection itself. The handshake ends well; the disconnect then closes the client.
TEST_F(SSLClientThreads, DisconnectLooksAtTheSecureFlagWhileTheHandshakeRuns) {
    TScSSLClient& client = *FClient;

    std::atomic<bool> inHandshake{false}, looked{false}, secured{false};
    const auto waitFor = [](const std::atomic<bool>& flag) {
        while (!flag.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
    };
    client.SetOnServerCertificateValidation(
        [&](TScSSLClient&, const TScCertificate&, const std::vector<std::shared_ptr<TScCertificate>>&,
            TScCertificateStatusSet&) {
            inHandshake.store(true, std::memory_order_relaxed);
            waitFor(looked);
        });
    client.SetAfterSecureCheck([&] {
        looked.store(true, std::memory_order_relaxed);
        waitFor(secured);
    });
    std::atomic<bool> handshakeFailed{false};
    std::thread handshake([&] {
        try {
            client.SetIsSecure(true);
        } catch (const std::exception&) {
            handshakeFailed = true;
        }
        secured.store(true, std::memory_order_relaxed);
    });
    waitFor(inHandshake);
    std::thread closer([&] { client.Disconnect(); });
    handshake.join();
    closer.join();
    // The hooks wait on this test's flags; the client outlives them and disconnects again when
    // freed.
    client.SetAfterSecureCheck({});
    client.SetOnServerCertificateValidation({});
    EXPECT_FALSE(handshakeFailed);
    EXPECT_FALSE(client.GetConnected());
}

// GetSessionInfo from one thread while another renegotiates: the handshake rewrites the
// session (protocol, suite, session id, master secret, tickets) on the thread that takes the
// server's records apart, and the copy is made under the same lock, whole before or after each
// record: ThreadSanitizer sees every access ordered (and AddressSanitizer no copy of a buffer
// freed meanwhile).
TEST(SSLClientRenegotiationThreads, SessionInfoCopiedWhileARenegotiationRuns) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    // OpenSSL 3 servers refuse a client's renegotiation by default.
    TServer server(certs, "ec", {"-tls1_2", "-client_renegotiation"});
    ASSERT_TRUE(server.Up);
    auto client = MakeClient(certs, server.Port, "localhost");
    client->SetTimeout(10);
    client->Connect();
    client->SetIsSecure(true);
    ASSERT_EQ(Exchange(*client, "before"), "erofeb\n");

    std::atomic<bool> done{false};
    std::atomic<int> copies{0};
    std::thread reader([&] {
        while (!done.load()) {
            EXPECT_NE(client->GetSessionInfo(), nullptr);
            ++copies;
        }
    });
    std::vector<TSecureBytes> secrets{client->GetSessionInfo()->MasterSecret};
    for (const char* line : {"one", "two", "three"}) {
        client->Renegotiate();
        const std::string sent(line);
        EXPECT_EQ(Exchange(*client, line), std::string(sent.rbegin(), sent.rend()) + "\n");
        secrets.push_back(client->GetSessionInfo()->MasterSecret);
        EXPECT_NE(secrets.back(), secrets[secrets.size() - 2]) << line;
    }
    done = true;
    reader.join();
    EXPECT_GT(copies.load(), 0);
    client->Disconnect();
}

namespace {

// The lines of the bulk tests: LineSize bytes, the last a newline, each unlike its neighbours
// (its number, then letters that shift with it): a line lost, doubled, out of order or not
// reversed shows.
constexpr size_t LineSize = 1024;

void FillLine(size_t index, std::span<uint8_t> line) {
    const std::string number = std::to_string(index) + ":";
    for (size_t k = 0; k + 1 < LineSize; ++k) {
        line[k] = k < number.size() ? static_cast<uint8_t>(number[k])
                                    : static_cast<uint8_t>('a' + (index + k) % 26);
    }
    line[LineSize - 1] = '\n';
}

struct TBothWaysCase {
    const char* Name;
    TScSSLProtocol Protocol;
    const char* ServerProtocol;
    // How often the writer renews the keys, evenly through the stream: a renegotiation (TLS
    // 1.3: a key update that asks for the server's). Counted in bytes, not time, so that a slow
    // machine renews as often: 64 is about every 20 ms under AddressSanitizer. Renegotiations
    // are fewer because s_server -rev sleeps a second after each (its read reports a retry once
    // the handshake ends with nothing more buffered).
    int Renewals;
};

const TBothWaysCase kBothWaysCases[] = {
    {"Tls12", spTls12, "-tls1_2", 0},
    {"Tls12Renegotiating", spTls12, "-tls1_2", 16},
    {"Tls13", spTls13, "-tls1_3", 0},
    {"Tls13KeyUpdating", spTls13, "-tls1_3", 64},
};

}  // namespace

class SSLClientBothWays : public testing::TestWithParam<TBothWaysCase> {};

// A writer thread sends 1 KiB lines in 64 KiB writes while a reader thread takes their
// reversals, 32 MiB each way, through s_server -rev, which reads a line only once it has
// written the last one back: while our writer's socket write waits for the server to read, the
// receive thread must go on taking the server's bytes, whatever its records make us queue (a
// renegotiation's flight, a key update). Every byte comes back, in order and reversed. A wait
// that sees no byte move either way for 30 s is a stall: the test fails, and stops the server
// to free the threads.
TEST_P(SSLClientBothWays, EveryByteComesBackWithoutAStall) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const TBothWaysCase& c = GetParam();
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    std::vector<std::string> extra{c.ServerProtocol};
    if (c.Renewals > 0 && c.Protocol == spTls12) {
        extra.emplace_back("-client_renegotiation");  // OpenSSL 3 servers refuse it by default
    }
    auto server = std::make_unique<TServer>(certs, "ec", extra);
    ASSERT_TRUE(server->Up);
    auto client = MakeClient(certs, server->Port, "localhost");
    client->SetProtocols({c.Protocol});
    client->SetTimeout(0);
    client->Connect();
    client->SetIsSecure(true);

    constexpr size_t Total = size_t{32} << 20;  // each way
    constexpr size_t WriteSize = 64 * 1024;
    std::atomic<size_t> sent{0}, received{0};
    int renewals = 0;                      // the writer's until joined
    std::string writerError, readerError;  // each its thread's until joined
    std::mutex endLock;                    // guards the two below
    std::condition_variable endEvent;
    int ended = 0;
    bool failed = false;
    const auto end = [&](bool failure) {
        {
            std::scoped_lock lock(endLock);
            ++ended;
            failed = failed || failure;
        }
        endEvent.notify_all();
    };

    const auto secret = client->GetSessionInfo()->MasterSecret;
    std::thread writer([&] {
        try {
            std::vector<uint8_t> block(WriteSize);
            for (size_t line = 0; sent.load() < Total;) {
                if (c.Renewals > 0 && sent.load() % (Total / c.Renewals) == 0) {
                    client->Renegotiate();
                    ++renewals;
                }
                for (size_t at = 0; at < WriteSize; at += LineSize) {
                    FillLine(line++, std::span(block).subspan(at, LineSize));
                }
                if (client->WriteBuffer(block) != static_cast<int32_t>(block.size())) {
                    throw std::runtime_error("a short write");
                }
                sent += block.size();
            }
        } catch (const std::exception& e) {
            writerError = e.what();
        }
        end(!writerError.empty());
    });
    std::thread reader([&] {
        try {
            std::vector<uint8_t> buffer(WriteSize);
            std::array<uint8_t, LineSize> expected{};
            size_t at = 0;
            while (at < Total && readerError.empty()) {
                const int32_t n = client->ReadNoWait(buffer);
                if (n <= 0) {
                    readerError = "the stream ended";
                    break;
                }
                for (size_t i = 0; i < static_cast<size_t>(n) && readerError.empty(); ++i, ++at) {
                    if (at % LineSize == 0) {
                        FillLine(at / LineSize, expected);
                        std::reverse(expected.begin(), expected.end() - 1);
                    }
                    if (buffer[i] != expected[at % LineSize]) {
                        readerError = "byte " + std::to_string(at) + " differs";
                    }
                }
                received.store(at);
            }
        } catch (const std::exception& e) {
            readerError = e.what();
        }
        end(!readerError.empty());
    });

    bool stalled = false;
    {
        constexpr auto StallLimit = std::chrono::seconds(30);
        std::unique_lock lock(endLock);
        size_t moved = 0;
        auto lastMove = std::chrono::steady_clock::now();
        while (ended < 2 && !failed) {
            if (endEvent.wait_for(lock, std::chrono::seconds(1), [&] { return ended == 2 || failed; })) {
                break;
            }
            const size_t now = sent.load() + received.load();
            if (now != moved) {
                moved = now;
                lastMove = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastMove > StallLimit) {
                stalled = true;
                break;
            }
        }
    }
    if (stalled || failed) {
        server.reset();  // its end ends our socket's reads and writes
        client->Disconnect();
    }
    writer.join();
    reader.join();
    EXPECT_FALSE(stalled) << "no byte moved for 30 s: " << sent.load() << " bytes sent, " << received.load()
                          << " received";
    if (!stalled) {
        EXPECT_EQ(writerError, "");
        EXPECT_EQ(readerError, "");
    }
    EXPECT_EQ(sent.load(), Total);
    EXPECT_EQ(received.load(), Total);
    EXPECT_EQ(renewals, c.Renewals);
    if (c.Renewals > 0 && c.Protocol == spTls12) {
        EXPECT_NE(client->GetSessionInfo()->MasterSecret, secret);
    }
    client->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Peers, SSLClientBothWays, testing::ValuesIn(kBothWaysCases),
                         [](const auto& info) { return std::string(info.param.Name); });
