#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "net/CRVioTcp.h"
#include "security/tls/ScClientHandshakeLayer.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSecureSocket.h"
#include "security/x509/ScCertificate.h"
#include "tests/net/ProxyPeers.h"
#include "tests/security/TlsTestPeers.h"
#include "tests/support/ProgramRunner.h"

using namespace halvik;
using namespace halvik::test;

namespace {

std::unique_ptr<TSecureSocket> Client(int port, const TScSecurityOptions& options) {
    auto socket = std::make_unique<TSecureSocket>(
        std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4));
    socket->SetSecurityOptions(options);
    socket->Connect(nullptr);
    return socket;
}

TScSecurityOptions Trusting(const TServerCerts& certs) {
    TScSecurityOptions options;
    options.HostName = "localhost";
    options.CACertificate = TScCertificate::Create();
    options.CACertificate->ImportFromFile(certs.Path("ca.pem"));
    options.Timeout = 10000;  // milliseconds: each wait for the server
    return options;
}

// One line there and its reversal back: s_server -rev answers line by line.
std::string Exchange(TSecureSocket& socket, const std::string& line) {
    const std::string sent = line + "\n";
    socket.Write(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
    std::string answer;
    std::vector<uint8_t> buffer(4096);
    while (answer.find('\n') == std::string::npos) {
        const int32_t n = socket.ReadNoWait(buffer);  // what has arrived, waiting up to the time-out
        if (n <= 0) {
            break;
        }
        answer.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    }
    return answer;
}

// The error an action raised; none when it succeeded.
std::optional<TScErrorCode> CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EScError& e) {
        return e.ErrorCode();
    } catch (...) {
        return seInternalError;
    }
    return std::nullopt;
}

struct TSuiteCase {
    const char* Name;
    const char* Leaf;     // rsa or ec
    const char* Cipher;   // openssl's name of the one suite the server allows
    const char* Version;  // s_server's version switch
    const char* Groups;   // the one group the server allows
    TScSSLCipherAlgorithm Expected;
    TScSSLProtocol Protocol;
};

const TSuiteCase kSuites[] = {
    {"RsaAes128Gcm", "rsa", "ECDHE-RSA-AES128-GCM-SHA256", "-tls1_2", "X25519",
     caECDHE_RSA_AES_128_GCM_SHA256, spTls12},
    {"RsaAes256Gcm", "rsa", "ECDHE-RSA-AES256-GCM-SHA384", "-tls1_2", "P-256", caECDHE_RSA_AES_256_GCM_SHA384,
     spTls12},
    {"RsaChaCha", "rsa", "ECDHE-RSA-CHACHA20-POLY1305", "-tls1_2", "X25519",
     caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12},
    {"EcdsaAes128Gcm", "ec", "ECDHE-ECDSA-AES128-GCM-SHA256", "-tls1_2", "P-256",
     caECDHE_ECDSA_AES_128_GCM_SHA256, spTls12},
    {"EcdsaChaCha", "ec", "ECDHE-ECDSA-CHACHA20-POLY1305", "-tls1_2", "P-384",
     caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, spTls12},
    {"RsaCbcSha256", "rsa", "ECDHE-RSA-AES128-SHA256", "-tls1_2", "X25519", caECDHE_RSA_AES_128_CBC_SHA256,
     spTls12},
    {"EcdsaCbcSha384", "ec", "ECDHE-ECDSA-AES256-SHA384", "-tls1_2", "X25519",
     caECDHE_ECDSA_AES_256_CBC_SHA384, spTls12},
    {"RsaCbcSha12", "rsa", "ECDHE-RSA-AES256-SHA", "-tls1_2", "X25519", caECDHE_RSA_AES_256_CBC_SHA, spTls12},
    {"Tls11RsaCbc", "rsa", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", "-tls1_1", "X25519",
     caECDHE_RSA_AES_128_CBC_SHA, spTls11},
    {"Tls10EcdsaCbc", "ec", "ECDHE-ECDSA-AES256-SHA:@SECLEVEL=0", "-tls1", "P-256",
     caECDHE_ECDSA_AES_256_CBC_SHA, spTls1},
};

class TlsClientSuites : public testing::TestWithParam<TSuiteCase> {};

}  // namespace

// Each suite against openssl s_server: the chain and name verify, a line goes there and
// comes back reversed, twice (the second under the running sequence numbers), and the
// session names the suite and version the server chose.
TEST_P(TlsClientSuites, HandshakeAndDataBothWays) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto& c = GetParam();
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    TServer server(certs, c.Leaf, {c.Version, "-cipher", c.Cipher, "-groups", c.Groups});
    ASSERT_TRUE(server.Up);
    auto socket = Client(server.Port, Trusting(certs));
    socket->SetIsSecure(true);
    const std::string line(3000, 'x');
    EXPECT_EQ(Exchange(*socket, "abc123" + line), line + "321cba\n");
    EXPECT_EQ(Exchange(*socket, "second"), "dnoces\n");
    const auto session = socket->GetSessionInfo();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->CipherSuite, c.Expected);
    EXPECT_EQ(session->Protocol, c.Protocol);
    EXPECT_TRUE(session->ExtendedMasterSecretUsed);
    socket->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Openssl, TlsClientSuites, testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.Name); });

// Refusals before any application data: a name the certificate lacks, a CA that did not
// sign it, a version the server lacks and suites the server does not share. With
// TrustServerCertificate the wrong name connects.
TEST(TlsClientRefusals, FailuresEndTheHandshake) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    TServerCerts other;
    ASSERT_TRUE(certs.Ok && other.Ok);
    TServer server(certs, "rsa", {"-tls1_2"});
    ASSERT_TRUE(server.Up);

    auto wrongHost = Trusting(certs);
    wrongHost.HostName = "otherhost";
    EXPECT_EQ(CodeOf([&] { Client(server.Port, wrongHost)->SetIsSecure(true); }), seInvalidSubjectName);

    // With a configured CA the leaf is checked against it: its signature does not verify.
    auto anotherCa = Trusting(other);
    EXPECT_EQ(CodeOf([&] { Client(server.Port, anotherCa)->SetIsSecure(true); }), seCertSignatureNotValid);

    wrongHost.TrustServerCertificate = true;
    auto trusted = Client(server.Port, wrongHost);
    trusted->SetIsSecure(true);
    EXPECT_EQ(Exchange(*trusted, "trust"), "tsurt\n");
    trusted->Disconnect();

    auto tls11Only = Trusting(certs);
    tls11Only.Protocols = {spTls11};
    EXPECT_TRUE(CodeOf([&] { Client(server.Port, tls11Only)->SetIsSecure(true); }).has_value());

    auto ecdsaOnly = Trusting(certs);
    ecdsaOnly.CipherAlgorithms = {caECDHE_ECDSA_AES_128_GCM_SHA256};
    EXPECT_TRUE(CodeOf([&] { Client(server.Port, ecdsaOnly)->SetIsSecure(true); }).has_value());

    // Nothing this layer can run: a clear error before anything is sent.
    auto rsaKeyExchange = Trusting(certs);
    rsaKeyExchange.CipherAlgorithms = {caRSA_AES_128_GCM_SHA256};
    EXPECT_EQ(CodeOf([&] { Client(server.Port, rsaKeyExchange)->SetIsSecure(true); }), seCipherNotSupported);
    auto tls13Only = Trusting(certs);
    tls13Only.Protocols = {spTls13};
    EXPECT_EQ(CodeOf([&] { Client(server.Port, tls13Only)->SetIsSecure(true); }), seNotAgreeOnProtocol);
}

// A server that drips its answer one byte per 50 ms (a record header announcing 16 KiB,
// then zeros): every read succeeds, yet the handshake as a whole ends at the client's
// time-out with a time-out error, not after the whole record has trickled in.
TEST(TlsClientRefusals, TricklingServerEndsAtTheTimeout) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = BindLoopback(listener, false);
    ASSERT_NE(port, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::atomic<bool> stop{false};
    std::jthread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const uint8_t header[5] = {22, 3, 3, 0x40, 0x00};
        for (size_t i = 0; !stop && fd >= 0; ++i) {
            const uint8_t byte = i < sizeof(header) ? header[i] : 0;
            if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    TScSecurityOptions options;
    options.HostName = "localhost";
    options.Timeout = 1000;
    auto socket = Client(port, options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { socket->SetIsSecure(true); }), seTimeoutSession);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    stop = true;
    socket.reset();
    server.join();
    ::close(listener);
}

namespace {

// A ServerHello to our hello: TLS version, random (its last eight bytes given), no session
// id, the suite, the compression, and the extension block as raw bytes.
std::vector<uint8_t> ServerHello(uint8_t minor, std::span<const uint8_t> randomTail, uint16_t suite,
                                 uint8_t compression, std::span<const uint8_t> extensions) {
    THandshakeMessage hello;
    hello.Init(htServerHello);
    hello.WriteByte(3);
    hello.WriteByte(minor);
    std::vector<uint8_t> random(32, 0x5A);
    std::copy(randomTail.begin(), randomTail.end(), random.end() - static_cast<ptrdiff_t>(randomTail.size()));
    hello.WriteBytes(random);
    hello.WriteByte(0);
    hello.WriteWord(suite);
    hello.WriteByte(compression);
    if (!extensions.empty()) {
        hello.WriteBytes16(extensions);
    }
    hello.WriteHeader();
    return {hello.WithHeader().begin(), hello.WithHeader().end()};
}

}  // namespace

// What the client refuses in the server's first message, each with its alert: the TLS 1.2
// downgrade sentinel below TLS 1.2, a suite or compression we did not offer, an extension
// we did not ask for, a non-empty first renegotiation_info, a version we did not offer, and
// a Certificate before ServerHello. The well-formed hello passes.
TEST(TlsClientServerHello, RefusalsCarryTheirAlerts) {
    const std::vector<uint8_t> downgrade{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
    const std::vector<uint8_t> plain(8, 0x11);
    const std::vector<uint8_t> none;
    const std::vector<uint8_t> ticket{0x00, 0x23, 0x00, 0x00};                     // session_ticket, empty
    const std::vector<uint8_t> renegotiation{0xFF, 0x01, 0x00, 0x02, 0x01, 0x07};  // one byte of data
    const std::vector<uint8_t> emptyRenegotiation{0xFF, 0x01, 0x00, 0x01, 0x00};
    struct TRow {
        const char* Name;
        std::vector<uint8_t> Message;
        std::optional<TScAlertDescription> Alert;
    };
    const TRow rows[] = {
        {"Good", ServerHello(3, plain, 0xC02F, 0, emptyRenegotiation), std::nullopt},
        {"GoodTls11", ServerHello(2, plain, 0xC013, 0, none), std::nullopt},
        {"DowngradeSentinel", ServerHello(2, downgrade, 0xC013, 0, none), adIllegalParameter},
        {"SentinelAtTls12IsFine", ServerHello(3, downgrade, 0xC02F, 0, none), std::nullopt},
        {"SuiteNotOffered", ServerHello(3, plain, 0x009C, 0, none), adIllegalParameter},
        {"GcmBelowTls12", ServerHello(2, plain, 0xC02F, 0, none), adIllegalParameter},
        {"Compression", ServerHello(3, plain, 0xC02F, 1, none), adIllegalParameter},
        {"UnaskedExtension", ServerHello(3, plain, 0xC02F, 0, ticket), adUnsupportedExtension},
        {"RenegotiationInfoNotEmpty", ServerHello(3, plain, 0xC02F, 0, renegotiation), adHandshakeFailure},
        {"VersionNotOffered", ServerHello(4, plain, 0xC02F, 0, none), adProtocolVersion},
    };
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{9});
    auto run = [&](std::span<const uint8_t> message) -> std::optional<TScAlertDescription> {
        TRecordLayer records(*random);
        TScSecurityOptions options;
        options.HostName = "localhost";
        TClientHandshakeLayer layer(records, options, *random);
        layer.SendClientHello();
        try {
            layer.ProcessHandshakeRecord(message);
        } catch (const EScAlertError& e) {
            return e.Alert();
        }
        return std::nullopt;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(run(row.Message), row.Alert);
    }
    THandshakeMessage certificate;
    certificate.Init(htCertificate);
    THandshakeLayer::WriteCertificateList(certificate, {});
    certificate.WriteHeader();
    EXPECT_EQ(run(certificate.WithHeader()), adUnexpectedMessage);
}
