// The TLS client under one reader and one writer at once, a Disconnect from a third thread
// while the reader waits, and one that comes while the handshake runs (run again under
// ThreadSanitizer), against openssl s_server.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
