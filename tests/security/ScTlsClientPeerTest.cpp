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
#include "security/tls/ScHandshakeProtocol.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScECKey.h"
#include "crypto/bigint/ScBigInteger.h"
#include "tests/security/CertsTestUtil.h"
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
    const char* Leaf;     // rsa or ec; empty for an anonymous server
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
    // DHE-RSA: s_server's automatic parameters for a 2048-bit key (ffdhe2048).
    {"DheRsaAes128Gcm", "rsa", "DHE-RSA-AES128-GCM-SHA256", "-tls1_2", "X25519", caDHE_RSA_AES_128_GCM_SHA256,
     spTls12},
    {"DheRsaChaCha", "rsa", "DHE-RSA-CHACHA20-POLY1305", "-tls1_2", "X25519",
     caDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12},
    {"DheRsaCbcSha256", "rsa", "DHE-RSA-AES256-SHA256", "-tls1_2", "X25519", caDHE_RSA_AES_256_CBC_SHA256,
     spTls12},
    {"Tls10DheRsaCbc", "rsa", "DHE-RSA-AES128-SHA:@SECLEVEL=0", "-tls1", "X25519", caDHE_RSA_AES_128_CBC_SHA,
     spTls1},
    // RSA key transport.
    {"RsaKexAes256Gcm", "rsa", "AES256-GCM-SHA384", "-tls1_2", "X25519", caRSA_AES_256_GCM_SHA384, spTls12},
    {"RsaKexCbcSha256", "rsa", "AES128-SHA256", "-tls1_2", "X25519", caRSA_AES_128_CBC_SHA256, spTls12},
    {"Tls11RsaKexCbc", "rsa", "AES256-SHA:@SECLEVEL=0", "-tls1_1", "X25519", caRSA_AES_256_CBC_SHA, spTls11},
    {"Tls10RsaKexCbc", "rsa", "AES128-SHA:@SECLEVEL=0", "-tls1", "X25519", caRSA_AES_128_CBC_SHA, spTls1},
    // Anonymous DH, offered only when configured.
    {"AnonAes128Sha256", "", "ADH-AES128-SHA256:@SECLEVEL=0", "-tls1_2", "X25519", caAnon_AES_128_CBC_SHA256,
     spTls12},
    {"Tls10AnonAes256", "", "ADH-AES256-SHA:@SECLEVEL=0", "-tls1", "X25519", caAnon_AES_256_CBC_SHA, spTls1},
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
    auto options = Trusting(certs);
    if (TClientHandshakeLayer::KeyExchangeOf(c.Expected) == TClientHandshakeLayer::kxAnon) {
        options.CipherAlgorithms = {c.Expected};
    }
    auto socket = Client(server.Port, options);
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
    auto tls13Suite = Trusting(certs);
    tls13Suite.CipherAlgorithms = {caAES_128_GCM_SHA256};
    EXPECT_EQ(CodeOf([&] { Client(server.Port, tls13Suite)->SetIsSecure(true); }), seCipherNotSupported);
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
// we did not ask for, one sent twice, a non-empty first renegotiation_info, a version we did not offer, and
// a Certificate before ServerHello. The well-formed hello passes.
TEST(TlsClientServerHello, RefusalsCarryTheirAlerts) {
    const std::vector<uint8_t> downgrade{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
    const std::vector<uint8_t> plain(8, 0x11);
    const std::vector<uint8_t> none;
    const std::vector<uint8_t> statusRequest{0x00, 0x05, 0x00, 0x00};              // status_request, empty
    const std::vector<uint8_t> renegotiation{0xFF, 0x01, 0x00, 0x02, 0x01, 0x07};  // one byte of data
    const std::vector<uint8_t> emptyRenegotiation{0xFF, 0x01, 0x00, 0x01, 0x00};
    const std::vector<uint8_t> twoRenegotiationInfos{0xFF, 0x01, 0x00, 0x01, 0x00, 0xFF, 0x01, 0x00, 0x01, 0x00};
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
        {"SuiteNotOffered", ServerHello(3, plain, 0x0034, 0, none), adIllegalParameter},  // anonymous: not by default
        {"GcmBelowTls12", ServerHello(2, plain, 0xC02F, 0, none), adIllegalParameter},
        {"Compression", ServerHello(3, plain, 0xC02F, 1, none), adIllegalParameter},
        {"UnaskedExtension", ServerHello(3, plain, 0xC02F, 0, statusRequest), adUnsupportedExtension},
        {"DuplicateExtension", ServerHello(3, plain, 0xC02F, 0, twoRenegotiationInfos), adIllegalParameter},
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

namespace {

// A scripted server flight into a fresh client layer after its ClientHello: the messages
// are built once the client random is known (signatures cover it), and the alert the
// layer raises is the answer.
class TScriptedFlight {
public:
    explicit TScriptedFlight(const TScSecurityOptions& options)
        : FRandom(TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{7})), FRecords(*FRandom),
          FLayer(FRecords, options, *FRandom) {
        FLayer.SendClientHello();
        const auto hello = FLayer.Transcript();
        FClientRandom.assign(hello.begin() + 6, hello.begin() + 38);
    }
    std::optional<TScAlertDescription> Feed(std::span<const uint8_t> message) {
        try {
            FLayer.ProcessHandshakeRecord(message);
        } catch (const EScAlertError& e) {
            return e.Alert();
        }
        return std::nullopt;
    }
    std::vector<uint8_t> Randoms() const {
        std::vector<uint8_t> randoms(FClientRandom);
        randoms.insert(randoms.end(), 32, 0x5A);  // the scripted ServerHello's random
        return randoms;
    }

private:
    std::unique_ptr<IScRandom> FRandom;
    TRecordLayer FRecords;
    TClientHandshakeLayer FLayer;
    std::vector<uint8_t> FClientRandom;
};

std::vector<uint8_t> Bytes(const THandshakeMessage& message) {
    return {message.WithHeader().begin(), message.WithHeader().end()};
}

std::vector<uint8_t> Finish(THandshakeMessage& message) {
    message.WriteHeader();
    return Bytes(message);
}

std::vector<uint8_t> CertificateMessage(const std::shared_ptr<TScCertificate>& certificate) {
    THandshakeMessage message;
    message.Init(htCertificate);
    THandshakeLayer::WriteCertificateList(message, std::vector{certificate});
    return Finish(message);
}

std::vector<uint8_t> HelloDone() {
    THandshakeMessage message;
    message.Init(htServerHelloDone);
    return Finish(message);
}

// A ServerKeyExchange of the parameters, signed (unless scheme is 0) over the randoms with
// the certificate's key under scheme; corrupt flips a bit of the signature.
std::vector<uint8_t> KeyExchange(std::span<const uint8_t> params, std::span<const uint8_t> randoms,
                                 const TScCertificate* certificate, uint16_t scheme, bool corrupt = false) {
    THandshakeMessage message;
    message.Init(htServerKeyExchange);
    message.WriteBytes(params);
    if (scheme != 0) {
        std::vector<uint8_t> signed_(randoms.begin(), randoms.end());
        signed_.insert(signed_.end(), params.begin(), params.end());
        const auto info = SignatureSchemeInfo(scheme);
        TScPSSParams pss;
        pss.HashAlgorithm = pss.MGFHashAlgorithm = info->Hash;
        pss.SaltLength = 32;
        auto signature = certificate->Sign(signed_, info->Hash, info->Padding, &pss);
        if (corrupt) {
            signature[10] ^= 1;
        }
        message.WriteWord(scheme);
        message.WriteBytes16(signature);
    }
    return Finish(message);
}

std::vector<uint8_t> DHParams(std::span<const uint8_t> p, std::span<const uint8_t> g, std::span<const uint8_t> ys) {
    THandshakeMessage params;
    params.Init(htServerKeyExchange);
    params.WriteBytes16(p);
    params.WriteBytes16(g);
    params.WriteBytes16(ys);
    return {params.Body().begin(), params.Body().end()};
}

std::vector<uint8_t> ECParams(uint8_t curveType, uint16_t group, std::span<const uint8_t> point) {
    THandshakeMessage params;
    params.Init(htServerKeyExchange);
    params.WriteByte(curveType);
    params.WriteWord(group);
    params.WriteBytes8(point);
    return {params.Body().begin(), params.Body().end()};
}

std::vector<uint8_t> Big(const TBigInteger& value) { return value.GetBytes(); }

}  // namespace

// The server's key exchange as the client judges it, each fault with the RFC's alert at
// the message that shows it: DH values out of range (a 512-bit prime zero-padded to 2048
// bits, an even or oversized prime, g or Ys at 0, 1, p-1 or beyond), a server value of a
// small subgroup (Ys = 2^1000 modulo the Mersenne prime 2^2203-1 has order 2203 and almost
// every power is short: refused after a few tries, never looped on), a missing
// ServerKeyExchange, a signature that does not verify, schemes we did not offer (SHA-1
// PKCS #1, rsa_pss_pss), an EC group we did not offer, an explicit curve, and a point off
// the curve. The well-formed rows pass, a Ys one byte short among them.
TEST(TlsClientKeyExchange, ServerParametersAreChecked) {
    auto server = LoadCert("rsa-keyed");
    server->GetKey()->ImportFromFile(CertsDir() + "/rsa-keyed.key");
    const TBigInteger& p2048 = TScLayersHelper::GetGroupPrime(ffDHE2048);
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    const auto p = Big(p2048);
    const auto g = Big(two);
    const auto ys = Big(two.ModPow(TBigInteger::CreateFromInt64(1234567), p2048));
    // 2^2039 + 1: odd, its minimal form one byte shorter than p.
    const auto shortYs = Big(two.ModPow(TBigInteger::CreateFromInt64(2039), p2048).AddInt(1));
    ASSERT_EQ(shortYs.size(), p.size() - 1);
    std::vector<uint8_t> padded512(p.size(), 0);  // a 512-bit odd value behind 192 zero bytes
    std::copy(p.end() - 64, p.end(), padded512.end() - 64);
    padded512[padded512.size() - 64] |= 0x80;
    const auto even = Big(p2048.SubtractInt(1));
    std::vector<uint8_t> huge(1252, 0);  // 2^10008 + 1
    huge.front() = 0x01;
    huge.back() = 0x01;
    const auto pMinus1 = even;
    const std::vector<uint8_t> zero{0}, one{1};
    std::vector<uint8_t> mersenne(276, 0xFF);  // 2^2203 - 1, a prime
    mersenne.front() = 0x07;
    std::vector<uint8_t> smallOrder(126, 0);  // 2^1000
    smallOrder.front() = 0x01;
    const std::vector<uint8_t> aboveP(p.size(), 0xFF);
    const std::vector<uint8_t> three{3};

    std::vector<uint8_t> p256Point(65, 0x33);
    p256Point[0] = 4;
    TScKey ecdhe;
    auto rng = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{3});
    ecdhe.GenerateEC(secp256r1, rng.get());
    const auto goodPoint = ecdhe.GetECData().Public;

    using TParams = std::function<std::vector<uint8_t>()>;
    struct TRow {
        const char* Name;
        uint16_t Suite;
        TParams Params;  // empty: no ServerKeyExchange
        uint16_t Scheme;
        bool Corrupt;
        std::optional<TScAlertDescription> AtKeyExchange;
        std::optional<TScAlertDescription> AtHelloDone;
    };
    const auto dh = [&](auto pp, auto gg, auto yy) { return [=] { return DHParams(pp, gg, yy); }; };
    const auto ec = [&](uint8_t type, uint16_t group, auto point) { return [=] { return ECParams(type, group, point); }; };
    const TRow rows[] = {
        {"DheGood", 0x009E, dh(p, g, ys), 0x0804, false, std::nullopt, std::nullopt},
        {"DheShortYs", 0x009E, dh(p, g, shortYs), 0x0401, false, std::nullopt, std::nullopt},
        {"DheZeroPadded512BitPrime", 0x009E, dh(padded512, g, one), 0x0804, false, adInsufficientSecurity,
         std::nullopt},
        {"DheEvenPrime", 0x009E, dh(even, g, ys), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheOversizedPrime", 0x009E, dh(huge, g, ys), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheGeneratorOne", 0x009E, dh(p, one, ys), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheGeneratorPMinus1", 0x009E, dh(p, pMinus1, ys), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheYsZero", 0x009E, dh(p, g, zero), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheYsOne", 0x009E, dh(p, g, one), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheYsPMinus1", 0x009E, dh(p, g, pMinus1), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheYsAboveP", 0x009E, dh(p, g, aboveP), 0x0804, false, adIllegalParameter, std::nullopt},
        {"DheSmallSubgroupYs", 0x009E, dh(mersenne, three, smallOrder), 0x0804, false, std::nullopt,
         adIllegalParameter},
        {"DheMissingKeyExchange", 0x009E, nullptr, 0, false, std::nullopt, adUnexpectedMessage},
        {"DheBadSignature", 0x009E, dh(p, g, ys), 0x0804, true, adDecryptError, std::nullopt},
        {"DheSha1SchemeNotOffered", 0x009E, dh(p, g, ys), 0x0201, false, adIllegalParameter, std::nullopt},
        {"DheRsaPssPssScheme", 0x009E, dh(p, g, ys), 0x0809, false, adIllegalParameter, std::nullopt},
        {"EcdheGood", 0xC02F, ec(3, 23, goodPoint), 0x0804, false, std::nullopt, std::nullopt},
        {"EcdheGroupNotOffered", 0xC02F, ec(3, 25, goodPoint), 0x0804, false, adIllegalParameter, std::nullopt},
        {"EcdheExplicitCurve", 0xC02F, ec(1, 23, goodPoint), 0x0804, false, adIllegalParameter, std::nullopt},
        {"EcdheOffCurvePoint", 0xC02F, ec(3, 23, p256Point), 0x0804, false, std::nullopt, adIllegalParameter},
        {"EcdheMissingKeyExchange", 0xC02F, nullptr, 0, false, std::nullopt, adUnexpectedMessage},
        {"RsaWithKeyExchange", 0x009C, dh(p, g, ys), 0x0804, false, adUnexpectedMessage, std::nullopt},
        {"AnonGood", 0x006C, dh(p, g, ys), 0, false, std::nullopt, std::nullopt},
        {"AnonMissingKeyExchange", 0x006C, nullptr, 0, false, std::nullopt, adUnexpectedMessage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScSecurityOptions options;
        options.HostName = "localhost";
        options.TrustServerCertificate = true;
        options.ExtendedMasterSecretMode = emsmDisable;
        options.CipherAlgorithms = {TCipherSuites::CodeToCipherSuite(row.Suite)};
        TScriptedFlight flight(options);
        const std::vector<uint8_t> plain(8, 0x5A);
        ASSERT_EQ(flight.Feed(ServerHello(3, plain, row.Suite, 0, {})), std::nullopt);
        if (row.Suite != 0x006C) {
            ASSERT_EQ(flight.Feed(CertificateMessage(server)), std::nullopt);
        }
        if (row.Params) {
            const auto alert =
                flight.Feed(KeyExchange(row.Params(), flight.Randoms(), server.get(), row.Scheme, row.Corrupt));
            EXPECT_EQ(alert, row.AtKeyExchange);
            if (alert) {
                continue;
            }
        }
        EXPECT_EQ(flight.Feed(HelloDone()), row.AtHelloDone);
    }
}

// Client certificates against s_server -Verify (a certificate is required and checked
// against the CA): each kind signs CertificateVerify with a scheme the server asked for
// (PSS over rsaEncryption keys, also in a certificate the CA signed with PSS; ECDSA by
// the key's curve), in TLS 1.2 and with the MD5+SHA-1 and SHA-1 forms of TLS 1.0; data
// goes both ways after. Without a certificate the server refuses the handshake.
TEST(TlsClientCertificates, ServerRequiresAndVerifiesThem) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok && certs.MakeClientLeaves());
    struct TRow {
        const char* Leaf;
        const char* Version;
        const char* Cipher;
    };
    const TRow rows[] = {
        {"client-rsa", "-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"client-rsapss", "-tls1_2", "DHE-RSA-AES128-GCM-SHA256"},
        {"client-p256", "-tls1_2", "AES128-GCM-SHA256"},
        {"client-p384", "-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"client-rsa", "-tls1", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"},
        {"client-p256", "-tls1_1", "AES256-SHA:@SECLEVEL=0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Leaf) + " " + row.Version);
        TServer server(certs, "rsa",
                       {row.Version, "-cipher", row.Cipher, "-Verify", "1", "-CAfile", certs.Path("ca.pem")});
        ASSERT_TRUE(server.Up);
        auto options = Trusting(certs);
        const auto chosen = certs.WithKey(row.Leaf);
        int asked = 0;
        options.OnCertificateRequest = [&](std::vector<std::shared_ptr<TScCertificate>>& list) {
            ++asked;
            list = {chosen};
        };
        auto socket = Client(server.Port, options);
        socket->SetIsSecure(true);
        EXPECT_EQ(Exchange(*socket, "client"), "tneilc\n");
        EXPECT_EQ(asked, 1);
        socket->Disconnect();
    }
    TServer server(certs, "rsa", {"-tls1_2", "-Verify", "1", "-CAfile", certs.Path("ca.pem")});
    ASSERT_TRUE(server.Up);
    EXPECT_TRUE(CodeOf([&] {
                    auto socket = Client(server.Port, Trusting(certs));
                    socket->SetIsSecure(true);
                    Exchange(*socket, "none");
                }).has_value());
}

// Resumption against one s_server: the second connection offers the first one's session,
// by its id (s_server -no_ticket) or by its ticket, and the server resumes it (the same
// master secret, no certificate exchanged); data flows both ways. A fresh server does not
// know the session and answers with a full handshake, which the client follows.
TEST(TlsClientResumption, SessionIdAndTicket) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    struct TRow {
        const char* Name;
        std::vector<std::string> Extra;
        bool Ticket;
    };
    const TRow rows[] = {
        {"SessionIdTls12", {"-tls1_2", "-no_ticket"}, false},
        {"TicketTls12", {"-tls1_2"}, true},
        {"SessionIdTls10Rsa", {"-tls1", "-no_ticket", "-cipher", "AES128-SHA:@SECLEVEL=0"}, false},
        {"TicketTls11Dhe", {"-tls1_1", "-cipher", "DHE-RSA-AES256-SHA:@SECLEVEL=0"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TServer server(certs, "rsa", row.Extra);
        ASSERT_TRUE(server.Up);
        auto first = Client(server.Port, Trusting(certs));
        first->SetIsSecure(true);
        EXPECT_EQ(Exchange(*first, "first"), "tsrif\n");
        const auto saved = first->GetSessionInfo();
        first->Shutdown();
        first->Disconnect();
        ASSERT_TRUE(saved->Valid);
        EXPECT_EQ(saved->Tickets.empty(), !row.Ticket);

        auto options = Trusting(certs);
        options.SessionInfo = saved.get();
        auto second = Client(server.Port, options);
        second->SetIsSecure(true);
        EXPECT_EQ(Exchange(*second, "second"), "dnoces\n");
        const auto resumed = second->GetSessionInfo();
        EXPECT_EQ(resumed->MasterSecret, saved->MasterSecret);
        EXPECT_EQ(resumed->CipherSuite, saved->CipherSuite);
        second->Disconnect();

        TServer fresh(certs, "rsa", row.Extra);
        ASSERT_TRUE(fresh.Up);
        auto third = Client(fresh.Port, options);
        third->SetIsSecure(true);
        EXPECT_EQ(Exchange(*third, "third"), "driht\n");
        EXPECT_NE(third->GetSessionInfo()->MasterSecret, saved->MasterSecret);
        third->Disconnect();
    }
}

// Client-initiated secure renegotiation against s_server, with its default session cache
// (a renegotiation offers no session, so the server cannot resume one) and with
// -no_resumption_on_reneg, in TLS 1.2 and in TLS 1.0 with RSA key transport: each
// renegotiation gives new keys and data flows both ways after it, twice.
TEST(TlsClientRenegotiation, ClientInitiated) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    const std::vector<std::string> rows[] = {
        {"-tls1_2"},
        {"-tls1_2", "-no_resumption_on_reneg"},
        {"-tls1", "-cipher", "AES256-SHA:@SECLEVEL=0"},
        {"-tls1", "-cipher", "AES256-SHA:@SECLEVEL=0", "-no_resumption_on_reneg"},
    };
    for (auto extra : rows) {
        SCOPED_TRACE(extra.back());
        extra.emplace_back("-client_renegotiation");  // OpenSSL 3 servers refuse it by default
        TServer server(certs, "rsa", extra);
        ASSERT_TRUE(server.Up);
        auto socket = Client(server.Port, Trusting(certs));
        socket->SetIsSecure(true);
        EXPECT_EQ(Exchange(*socket, "before"), "erofeb\n");
        auto previous = socket->GetSessionInfo()->MasterSecret;
        for (const char* line : {"after", "again"}) {
            socket->Renegotiate();
            const std::string sent(line);
            const std::string answer(sent.rbegin(), sent.rend());
            EXPECT_EQ(Exchange(*socket, line), answer + "\n");
            const auto now = socket->GetSessionInfo()->MasterSecret;
            EXPECT_NE(now, previous);
            previous = now;
        }
        socket->Disconnect();
    }
}
