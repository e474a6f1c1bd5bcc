#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "crypto/bigint/ScBigInteger.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScECKey.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScClientHandshakeLayer.h"
#include "security/tls/ScHandshakeProtocol.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSecureSocket.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScCertificate.h"
#include "tests/net/ProxyPeers.h"
#include "tests/security/TlsTestPeers.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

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

// Options whose certificate chooser presents the client leaf (with its key) and counts the
// requests in asked.
TScSecurityOptions Presenting(const TServerCerts& certs, const std::string& leaf, int& asked) {
    auto options = Trusting(certs);
    options.OnCertificateRequest = [chosen = certs.WithKey(leaf),
                                    &asked](const auto&, std::vector<std::shared_ptr<TScCertificate>>& list) {
        ++asked;
        list = {chosen};
    };
    return options;
}

std::string Exchange(TSecureSocket& socket, const std::string& line) {
    return halvik::test::Exchange([&](std::span<const uint8_t> b) { return socket.Write(b); },
                                  [&](std::span<uint8_t> b) { return socket.ReadNoWait(b); }, line);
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

    // With a configured CA of another name the leaf's issuer is not found (not trusted).
    auto anotherCa = Trusting(other);
    EXPECT_EQ(CodeOf([&] { Client(server.Port, anotherCa)->SetIsSecure(true); }), seCertNotTrusted);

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

    // Nothing the versions offered can run (a TLS 1.3 suite with TLS 1.0 to 1.2): a clear
    // error before anything is sent. TLS 1.3 alone against this TLS 1.2 server: its
    // protocol_version alert.
    auto tls13Suite = Trusting(certs);
    tls13Suite.CipherAlgorithms = {caAES_128_GCM_SHA256};
    EXPECT_EQ(CodeOf([&] { Client(server.Port, tls13Suite)->SetIsSecure(true); }), seCipherNotSupported);
    auto tls13Only = Trusting(certs);
    tls13Only.Protocols = {spTls13};
    EXPECT_EQ(CodeOf([&] { Client(server.Port, tls13Only)->SetIsSecure(true); }), seFailureAlert);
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

// The record_size_limit extension (RFC 8449) with the given limit, as bytes of an extension
// block; max_fragment_length (RFC 6066) asking for 512 bytes likewise.
std::vector<uint8_t> RecordSizeLimit(uint16_t limit) {
    return {0x00, 0x1C, 0x00, 0x02, static_cast<uint8_t>(limit >> 8), static_cast<uint8_t>(limit)};
}
const std::vector<uint8_t> kMaxFragment512{0x00, 0x01, 0x00, 0x01, 0x01};

std::vector<uint8_t> Joined(std::vector<uint8_t> first, std::span<const uint8_t> second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

// What the client refuses in the server's first message, each with its alert: the TLS 1.2
// downgrade sentinel below TLS 1.2, a suite or compression we did not offer, an extension
// we did not ask for, one sent twice, a non-empty first renegotiation_info, a version we did not offer, and
// a Certificate before ServerHello. The well-formed hello passes.
// The record limits the hello leaves: max_fragment_length and record_size_limit only when
// asked for, never both (in either order), a server's record_size_limit only within 64 to
// 2^14 + 1; the server's limit is what we send (2^14 + 1 counts as 2^14 below TLS 1.3), ours
// what we take.
TEST(TlsClientServerHello, RefusalsCarryTheirAlerts) {
    const std::vector<uint8_t> downgrade{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
    const std::vector<uint8_t> plain(8, 0x11);
    const std::vector<uint8_t> none;
    const std::vector<uint8_t> statusRequest{0x00, 0x05, 0x00, 0x00};              // status_request, empty
    const std::vector<uint8_t> renegotiation{0xFF, 0x01, 0x00, 0x02, 0x01, 0x07};  // one byte of data
    const std::vector<uint8_t> emptyRenegotiation{0xFF, 0x01, 0x00, 0x01, 0x00};
    const std::vector<uint8_t> twoRenegotiationInfos{0xFF, 0x01, 0x00, 0x01, 0x00,
                                                     0xFF, 0x01, 0x00, 0x01, 0x00};
    // What the client's hello asks for of the record limits.
    enum TAsk { None, SizeLimit, Both };
    struct TRow {
        const char* Name;
        std::vector<uint8_t> Message;
        std::optional<TScAlertDescription> Alert;
        TAsk Ask = None;
        size_t SendLimit = TRecordLayer::MaxFragment;  // after a hello that passes
        size_t ReceiveLimit = TRecordLayer::MaxFragment;
    };
    const TRow rows[] = {
        {"Good", ServerHello(3, plain, 0xC02F, 0, emptyRenegotiation), std::nullopt},
        {"GoodTls11", ServerHello(2, plain, 0xC013, 0, none), std::nullopt},
        {"DowngradeSentinel", ServerHello(2, downgrade, 0xC013, 0, none), adIllegalParameter},
        {"SentinelAtTls12IsFine", ServerHello(3, downgrade, 0xC02F, 0, none), std::nullopt},
        {"SuiteNotOffered", ServerHello(3, plain, 0x0034, 0, none),
         adIllegalParameter},  // anonymous: not by default
        {"GcmBelowTls12", ServerHello(2, plain, 0xC02F, 0, none), adIllegalParameter},
        {"Compression", ServerHello(3, plain, 0xC02F, 1, none), adIllegalParameter},
        {"UnaskedExtension", ServerHello(3, plain, 0xC02F, 0, statusRequest), adUnsupportedExtension},
        {"DuplicateExtension", ServerHello(3, plain, 0xC02F, 0, twoRenegotiationInfos), adIllegalParameter},
        {"RenegotiationInfoNotEmpty", ServerHello(3, plain, 0xC02F, 0, renegotiation), adHandshakeFailure},
        {"VersionNotOffered", ServerHello(4, plain, 0xC02F, 0, none), adProtocolVersion},
        {"SizeLimitUnasked", ServerHello(3, plain, 0xC02F, 0, RecordSizeLimit(1000)), adUnsupportedExtension},
        {"MaxFragmentUnasked", ServerHello(3, plain, 0xC02F, 0, kMaxFragment512), adUnsupportedExtension,
         SizeLimit},
        {"SizeLimit63", ServerHello(3, plain, 0xC02F, 0, RecordSizeLimit(63)), adIllegalParameter, SizeLimit},
        {"SizeLimit16386", ServerHello(3, plain, 0xC02F, 0, RecordSizeLimit(16386)), adIllegalParameter,
         SizeLimit},
        {"SizeLimit64", ServerHello(3, plain, 0xC02F, 0, RecordSizeLimit(64)), std::nullopt, SizeLimit, 64, 300},
        {"SizeLimit16385", ServerHello(3, plain, 0xC02F, 0, RecordSizeLimit(16385)), std::nullopt, SizeLimit,
         16384, 300},
        {"SizeLimitTls10", ServerHello(1, plain, 0xC013, 0, RecordSizeLimit(1000)), std::nullopt, SizeLimit,
         1000, 300},
        {"SizeLimitNotAnswered", ServerHello(3, plain, 0xC02F, 0, none), std::nullopt, SizeLimit},
        {"BothAnswered", ServerHello(3, plain, 0xC02F, 0, Joined(kMaxFragment512, RecordSizeLimit(1000))),
         adIllegalParameter, Both},
        {"BothAnsweredSizeLimitFirst",
         ServerHello(3, plain, 0xC02F, 0, Joined(RecordSizeLimit(1000), kMaxFragment512)), adIllegalParameter,
         Both},
        {"MaxFragmentOfBoth", ServerHello(3, plain, 0xC02F, 0, kMaxFragment512), std::nullopt, Both, 512, 512},
        {"SizeLimitOfBoth", ServerHello(3, plain, 0xC02F, 0, RecordSizeLimit(1000)), std::nullopt, Both, 1000,
         300},
    };
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{9});
    auto run = [&](std::span<const uint8_t> message, TAsk ask = None,
                   TRecordLayer* keep = nullptr) -> std::optional<TScAlertDescription> {
        TRecordLayer own(*random);
        TRecordLayer& records = keep != nullptr ? *keep : own;
        TTLSHelloExtensions asked;
        if (ask == Both) {
            auto fragment = std::make_unique<TTLSMaxFragmentLengthExtension>();
            fragment->Code = 1;
            asked.Add(std::move(fragment));
        }
        if (ask != None) {
            auto limit = std::make_unique<TTLSRecordSizeLimitExtension>();
            limit->Limit = 300;
            asked.Add(std::move(limit));
        }
        TScSecurityOptions options;
        options.HostName = "localhost";
        options.ClientHelloExtensions = &asked;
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
        TRecordLayer records(*random);
        EXPECT_EQ(run(row.Message, row.Ask, &records), row.Alert);
        if (!row.Alert) {
            EXPECT_EQ(records.SendLimit(), row.SendLimit);
            EXPECT_EQ(records.ReceiveLimit(), row.ReceiveLimit);
        }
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
        : FRandom(TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{7})),
          FRecords(*FRandom),
          FLayer(FRecords, options, *FRandom) {
        FLayer.SendClientHello();
    }
    std::optional<TScAlertDescription> Feed(std::span<const uint8_t> message) {
        try {
            FLayer.ProcessHandshakeRecord(message);
        } catch (const EScAlertError& e) {
            FLastCode = e.ErrorCode();
            return e.Alert();
        }
        return std::nullopt;
    }
    // The error code of the last alert Feed saw.
    std::optional<TScErrorCode> LastCode() const { return FLastCode; }
    // The randoms of the handshake in progress: the client's of its last hello, then the
    // scripted ServerHello's.
    std::vector<uint8_t> Randoms() const {
        const auto hello = FLayer.Transcript();
        std::vector<uint8_t> randoms(hello.begin() + 6, hello.begin() + 38);
        randoms.insert(randoms.end(), 32, 0x5A);
        return randoms;
    }
    TClientHandshakeLayer& Layer() { return FLayer; }

private:
    std::unique_ptr<IScRandom> FRandom;
    TRecordLayer FRecords;
    TClientHandshakeLayer FLayer;
    std::optional<TScErrorCode> FLastCode;
};

// A client for scripted servers: the one suite, the server's certificate taken as it is,
// no extended master secret (the scripts compute the plain one).
TScSecurityOptions ScriptedOptions(TScSSLCipherAlgorithm suite) {
    TScSecurityOptions options;
    options.HostName = "localhost";
    options.TrustServerCertificate = true;
    options.ExtendedMasterSecretMode = emsmDisable;
    options.CipherAlgorithms = {suite};
    return options;
}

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

std::vector<uint8_t> DHParams(std::span<const uint8_t> p, std::span<const uint8_t> g,
                              std::span<const uint8_t> ys) {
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

std::vector<uint8_t> Big(const TBigInteger& value) {
    return value.GetBytes();
}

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
    const auto ec = [&](uint8_t type, uint16_t group, auto point) {
        return [=] { return ECParams(type, group, point); };
    };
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
        {"EcdheGroupNotOffered", 0xC02F, ec(3, 25, goodPoint), 0x0804, false, adIllegalParameter,
         std::nullopt},
        {"EcdheExplicitCurve", 0xC02F, ec(1, 23, goodPoint), 0x0804, false, adIllegalParameter, std::nullopt},
        {"EcdheOffCurvePoint", 0xC02F, ec(3, 23, p256Point), 0x0804, false, std::nullopt, adIllegalParameter},
        {"EcdheMissingKeyExchange", 0xC02F, nullptr, 0, false, std::nullopt, adUnexpectedMessage},
        {"RsaWithKeyExchange", 0x009C, dh(p, g, ys), 0x0804, false, adUnexpectedMessage, std::nullopt},
        {"AnonGood", 0x006C, dh(p, g, ys), 0, false, std::nullopt, std::nullopt},
        {"AnonMissingKeyExchange", 0x006C, nullptr, 0, false, std::nullopt, adUnexpectedMessage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScriptedFlight flight(ScriptedOptions(TCipherSuites::CodeToCipherSuite(row.Suite)));
        const std::vector<uint8_t> plain(8, 0x5A);
        ASSERT_EQ(flight.Feed(ServerHello(3, plain, row.Suite, 0, {})), std::nullopt);
        if (row.Suite != 0x006C) {
            ASSERT_EQ(flight.Feed(CertificateMessage(server)), std::nullopt);
        }
        if (row.Params) {
            const auto alert = flight.Feed(
                KeyExchange(row.Params(), flight.Randoms(), server.get(), row.Scheme, row.Corrupt));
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
        // TLS 1.3: the chooser runs too, and CertificateVerify takes a scheme the request
        // lists that fits the key (rsa_pss_rsae_* for RSA, the curve's own for ECDSA).
        {"client-rsa", "-tls1_3", "ALL"},
        {"client-rsapss", "-tls1_3", "ALL"},
        {"client-p256", "-tls1_3", "ALL"},
        {"client-p384", "-tls1_3", "ALL"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Leaf) + " " + row.Version);
        TServer server(certs, "rsa",
                       {row.Version, "-cipher", row.Cipher, "-Verify", "1", "-CAfile", certs.Path("ca.pem")});
        ASSERT_TRUE(server.Up);
        int asked = 0;
        auto options = Presenting(certs, row.Leaf, asked);
        options.Protocols = {spTls1, spTls11, spTls12, spTls13};
        auto socket = Client(server.Port, options);
        socket->SetIsSecure(true);
        EXPECT_EQ(Exchange(*socket, "client"), "tneilc\n");
        EXPECT_EQ(asked, 1);
        socket->Disconnect();
    }
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(std::string("none ") + version);
        TServer server(certs, "rsa", {version, "-Verify", "1", "-CAfile", certs.Path("ca.pem")});
        ASSERT_TRUE(server.Up);
        EXPECT_TRUE(CodeOf([&] {
                        auto options = Trusting(certs);
                        options.Protocols = {spTls12, spTls13};
                        auto socket = Client(server.Port, options);
                        socket->SetIsSecure(true);
                        Exchange(*socket, "none");
                    }).has_value());
    }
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

namespace {

// The servers both renegotiation tests run against: TLS 1.2 (ECDHE) and TLS 1.0 with RSA
// key transport, each with s_server's default session cache and with
// -no_resumption_on_reneg.
std::vector<std::vector<std::string>> RenegotiationServers() {
    return {
        {"-tls1_2"},
        {"-tls1_2", "-no_resumption_on_reneg"},
        {"-tls1", "-cipher", "AES256-SHA:@SECLEVEL=0"},
        {"-tls1", "-cipher", "AES256-SHA:@SECLEVEL=0", "-no_resumption_on_reneg"},
    };
}

}  // namespace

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
    for (auto extra : RenegotiationServers()) {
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

namespace {

// s_server in its plain mode (not -quiet, which turns its commands off) with its standard
// input on a FIFO we write: a line is sent
// to the client, "r" asks it to renegotiate (HelloRequest), "R" too with a certificate
// request. What the client sends lands in the log.
struct TCommandServer {
    TCommandServer(const TServerCerts& certs, const std::vector<std::string>& extra) : Port(FreePort()) {
        const std::string fifo = certs.Path("stdin-" + std::to_string(Port));
        Log = certs.Dir / ("s_server-" + std::to_string(Port) + ".log");
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            return;
        }
        Input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // does not wait for the reader
        // Its standard output line by line, so that what it says of a command (the
        // "SSL_do_handshake -> " that ends each) is in the log when it has acted on it.
        std::string command = "exec stdbuf -oL openssl s_server -accept 127.0.0.1:" + std::to_string(Port) +
                              " -cert " + certs.Path("rsa.pem") + " -key " +
                              certs.Path("rsa.key");  // not -quiet: it turns the commands off
        for (const auto& e : extra) {
            command += " '" + e + "'";
        }
        Process =
            std::make_unique<TPeerProcess>(std::vector<std::string>{"sh", "-c", command + " < " + fifo}, Log);
        Up = Input >= 0 && Process->WaitForPort(Port);
    }
    ~TCommandServer() {
        if (Input >= 0) {
            ::close(Input);
        }
    }
    void Type(const std::string& line) const {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(Input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Whether the log shows text (times times) within five seconds.
    bool Logged(const std::string& text, int times = 1) const {
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(Log);
            const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            int found = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
                ++found;
            }
            if (found >= times) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int Port;
    std::filesystem::path Log;
    int Input = -1;
    std::unique_ptr<TPeerProcess> Process;
    bool Up = false;
};

// The next line the server sends.
std::string ReadLine(TSecureSocket& socket) {
    std::string answer;
    std::vector<uint8_t> buffer(1);
    while (answer.find('\n') == std::string::npos) {
        if (socket.ReadNoWait(buffer) <= 0) {
            break;
        }
        answer.push_back(static_cast<char>(buffer[0]));
    }
    return answer;
}

}  // namespace

// A server that declines client-initiated renegotiation (OpenSSL 3's default) answers our
// hello with a no_renegotiation warning: the renegotiation ends at once with
// seRenegotiationDenied, not at the time-out; also when the receiving thread has taken the
// refusal in and ended the connection before the next write, which then names it rather than
// a bare "Socket error".
TEST(TlsClientRenegotiation, DeclinedEndsAtOnce) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    for (const bool refusalFirst : {false, true}) {
        SCOPED_TRACE(refusalFirst ? "the refusal taken in before the write" : "the write at once");
        TServer server(certs, "rsa", {"-tls1_2"});
        ASSERT_TRUE(server.Up);
        auto socket = Client(server.Port, Trusting(certs));  // a time-out of 10 s
        socket->SetIsSecure(true);
        EXPECT_EQ(Exchange(*socket, "before"), "erofeb\n");
        const auto start = std::chrono::steady_clock::now();
        socket->Renegotiate();
        if (refusalFirst) {
            for (int i = 0; i < 500 && socket->GetConnected(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_FALSE(socket->GetConnected());
        }
        EXPECT_EQ(CodeOf([&] { Exchange(*socket, "after"); }), seRenegotiationDenied);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        socket->Disconnect();
    }
}

// Server-initiated renegotiation: s_server's "r" (HelloRequest) and "R" (with a
// certificate request, answered with the client's certificate) in TLS 1.2 and in TLS 1.0
// with RSA key transport, with and without -no_resumption_on_reneg; new keys each time and
// data both ways after each.
TEST(TlsClientRenegotiation, ServerRequested) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok && certs.MakeClientLeaves());
    for (auto extra : RenegotiationServers()) {
        SCOPED_TRACE(extra.back());
        extra.insert(extra.end(), {"-CAfile", certs.Path("ca.pem")});
        TCommandServer server(certs, extra);
        ASSERT_TRUE(server.Up);
        int asked = 0;
        const auto options = Presenting(certs, "client-p256", asked);
        auto socket = Client(server.Port, options);
        socket->SetIsSecure(true);
        server.Type("hello");
        EXPECT_EQ(ReadLine(*socket), "hello\n");
        auto previous = socket->GetSessionInfo()->MasterSecret;
        int round = 0;
        for (const char* command : {"r", "R"}) {
            server.Type(command);
            // s_server drops what follows a command in the same read: the next line waits
            // until it has sent its HelloRequest.
            EXPECT_TRUE(server.Logged("SSL_do_handshake -> 1", ++round));
            const std::string down = "down" + std::to_string(round);
            server.Type(down);
            EXPECT_EQ(ReadLine(*socket), down + "\n");
            const std::string up = "up" + std::to_string(round) + "\n";
            socket->Write(std::span(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
            EXPECT_TRUE(server.Logged(up));
            const auto now = socket->GetSessionInfo()->MasterSecret;
            EXPECT_NE(now, previous);
            previous = now;
        }
        EXPECT_EQ(asked, 1);  // "R" asked for the certificate
        socket->Disconnect();
    }
}

// The end of the stream (a Python ssl server, tls_truncating_server.py): after data the
// server closes TCP without close_notify. The reader gets the buffered bytes, then the
// truncation as an error, never the 0 of a clean end; a write raises too. With
// close_notify first, the reader gets the bytes, then 0.
TEST(TlsClientEndOfStream, TruncationIsAnErrorAfterTheBufferedBytes) {
    if (!HaveProgram("openssl") || !std::filesystem::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "openssl or /usr/bin/python3 is missing";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    for (const std::string mode : {"truncate", "clean"}) {
        SCOPED_TRACE(mode);
        const int port = FreePort();
        TPeerProcess server({"/usr/bin/python3", SourceDir() + "/tests/security/tls_truncating_server.py",
                             certs.Path("rsa.pem"), certs.Path("rsa.key"), std::to_string(port), mode},
                            certs.Dir / ("python-" + mode + ".log"));
        ASSERT_TRUE(server.WaitForPort(port));
        auto socket = Client(port, Trusting(certs));
        socket->SetIsSecure(true);
        EXPECT_EQ(ReadLine(*socket), "buffered bytes\n");
        std::vector<uint8_t> buffer(64);
        const uint8_t byte = 'x';
        if (mode == "truncate") {
            EXPECT_EQ(CodeOf([&] { socket->ReadNoWait(buffer); }), seConnectionClosed);
            EXPECT_EQ(CodeOf([&] { socket->ReadNoWait(buffer); }), seConnectionClosed);  // kept
            EXPECT_TRUE(CodeOf([&] { socket->Write(std::span(&byte, 1)); }).has_value());
        } else {
            int32_t n = -1;
            EXPECT_EQ(CodeOf([&] { n = socket->ReadNoWait(buffer); }), std::nullopt);
            EXPECT_EQ(n, 0);
        }
        socket->Disconnect();
    }
}

namespace {

// The messages (with headers) of a transcript, by type.
std::vector<uint8_t> MessageOf(std::span<const uint8_t> transcript, TScHandshakeType type) {
    for (size_t pos = 0; pos + 4 <= transcript.size();) {
        const size_t length = (transcript[pos + 1] << 16) | (transcript[pos + 2] << 8) | transcript[pos + 3];
        if (transcript[pos] == type) {
            return {transcript.begin() + pos, transcript.begin() + pos + 4 + length};
        }
        pos += 4 + length;
    }
    return {};
}

// A scripted TLS 1.2 server with RSA key transport over TScriptedFlight: it reads the
// client's premaster secret with its private key and computes its own Finished.
struct TScriptedRsaServer {
    std::shared_ptr<TScCertificate> Certificate;
    std::unique_ptr<THandshakeProtocolService> Protocol;

    // ServerHello (extensions as given), Certificate, ServerHelloDone, change_cipher_spec
    // and Finished; the alert the client raised, if any.
    // The suite and compression of the ServerHello may be another; ems: the extensions
    // carry extended_master_secret, and the master secret is made that way.
    std::optional<TScAlertDescription> Handshake(TScriptedFlight& flight, TClientHandshakeLayer& layer,
                                                 std::span<const uint8_t> extensions,
                                                 const std::shared_ptr<TScCertificate>& sent,
                                                 bool badFinished, uint16_t suite = 0x009C,
                                                 uint8_t compression = 0, bool ems = false) {
        const std::vector<uint8_t> plain(8, 0x5A);
        for (const auto& message : {ServerHello(3, plain, suite, compression, extensions), CertificateMessage(sent)}) {
            if (auto alert = flight.Feed(message)) {
                return alert;
            }
        }
        if (auto alert = flight.Feed(HelloDone())) {
            return alert;
        }
        // The client's flight is in its transcript: read the premaster secret.
        const auto transcript = layer.Transcript();
        THandshakeMessage exchange;
        exchange.Init(htClientKeyExchange);
        const auto kx = MessageOf(transcript, htClientKeyExchange);
        const std::span<const uint8_t> encrypted(kx.data() + 6, kx.size() - 6);
        const auto premaster = Certificate->Decrypt(encrypted);
        Protocol = THandshakeProtocolService::Create(spTls12, ceServer, caRSA_AES_128_GCM_SHA256);
        const auto finishedAt = transcript.size() - MessageOf(transcript, htFinished).size();
        Protocol->AddToTranscript(transcript.first(finishedAt));
        Protocol->ComputeMasterSecret(premaster, flight.Randoms(), ems);
        Protocol->AddToTranscript(transcript.subspan(finishedAt));
        const std::array<uint8_t, 1> change{1};
        try {
            layer.ProcessChangeCipherSpec(change);
        } catch (const EScAlertError& e) {
            return e.Alert();
        }
        THandshakeMessage finished;
        finished.Init(htFinished);
        Protocol->WriteFinished(finished);
        if (badFinished) {
            THandshakeMessage wrong;
            wrong.Init(htFinished);
            std::vector<uint8_t> body(finished.Body().begin(), finished.Body().end());
            body[0] ^= 1;
            wrong.WriteBytes(body);
            return flight.Feed(Finish(wrong));
        }
        return flight.Feed(Finish(finished));
    }
};

}  // namespace

// A scripted server that runs whole handshakes (RSA key transport) into the client:
// a Finished one bit off is decrypt_error; after a good handshake, a HelloRequest from a
// server that did not show secure renegotiation is refused (handshake_failure); with it,
// the client answers with a hello that carries its verify_data and no session, refuses a
// renegotiation that shows another certificate (bad_certificate) or the wrong
// renegotiation_info (handshake_failure), and completes one to the same certificate.
TEST(TlsClientRenegotiation, ScriptedRefusals) {
    auto server = LoadCert("rsa-keyed");
    server->GetKey()->ImportFromFile(CertsDir() + "/rsa-keyed.key");
    const auto other = LoadCert("leaf-direct-pathlen0");  // another RSA leaf, fit for RSA key transport
    const std::vector<uint8_t> emptyInfo{0xFF, 0x01, 0x00, 0x01, 0x00};
    THandshakeMessage helloRequest;
    helloRequest.Init(htHelloRequest);
    const auto request = Finish(helloRequest);

    struct TRow {
        const char* Name;
        bool SecureRenegotiation;
        bool BadFinished;
        bool OtherCertificate;  // on the renegotiation
        bool WrongInfo;         // on the renegotiation
        std::optional<TScAlertDescription> AtFirst, AtRequest, AtRenegotiation;
    };
    const TRow rows[] = {
        {"BadFinished", true, true, false, false, adDecryptError, std::nullopt, std::nullopt},
        {"NoSecureRenegotiation", false, false, false, false, std::nullopt, adHandshakeFailure, std::nullopt},
        {"Renegotiates", true, false, false, false, std::nullopt, std::nullopt, std::nullopt},
        {"ChangedCertificate", true, false, true, false, std::nullopt, std::nullopt, adBadCertificate},
        {"WrongRenegotiationInfo", true, false, false, true, std::nullopt, std::nullopt, adHandshakeFailure},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScriptedFlight flight(ScriptedOptions(caRSA_AES_128_GCM_SHA256));
        TScriptedRsaServer script{server, nullptr};
        const std::vector<uint8_t> none;
        EXPECT_EQ(script.Handshake(flight, flight.Layer(), row.SecureRenegotiation ? emptyInfo : none, server,
                                   row.BadFinished),
                  row.AtFirst);
        if (row.AtFirst) {
            continue;
        }
        const auto clientVerify = MessageOf(flight.Layer().Transcript(), htFinished);
        THandshakeMessage serverFinished;
        serverFinished.Init(htFinished);
        script.Protocol->WriteFinished(serverFinished);
        EXPECT_EQ(flight.Feed(request), row.AtRequest);
        if (row.AtRequest) {
            continue;
        }
        // The new hello carries renegotiation_info with our verify_data, and no session.
        const auto hello = MessageOf(flight.Layer().Transcript(), htClientHello);
        ASSERT_FALSE(hello.empty());
        EXPECT_EQ(hello[4 + 2 + 32], 0);  // empty session id
        std::vector<uint8_t> info{0xFF, 0x01, 0x00, 25, 24};
        info.insert(info.end(), clientVerify.begin() + 4, clientVerify.end());
        info.insert(info.end(), serverFinished.Body().begin(), serverFinished.Body().end());
        std::vector<uint8_t> ours{0xFF, 0x01, 0x00, 13, 12};  // renegotiation_info: our verify_data
        ours.insert(ours.end(), clientVerify.begin() + 4, clientVerify.end());
        EXPECT_NE(std::search(hello.begin(), hello.end(), ours.begin(), ours.end()), hello.end());
        if (row.WrongInfo) {
            info.back() ^= 1;
        }
        EXPECT_EQ(
            script.Handshake(flight, flight.Layer(), info, row.OtherCertificate ? other : server, false),
            row.AtRenegotiation);
    }
}

// A renegotiation keeps the session's suite and extended-master-secret use (the version is
// held as well, and any compression is refused anyway). The client offers only the session's
// suite, although it would take another; a scripted server whose second ServerHello picks
// another suite is illegal_parameter, one that compresses illegal_parameter, one that adds
// or drops extended_master_secret handshake_failure; the unchanged one completes.
TEST(TlsClientRenegotiation, KeepsTheSession) {
    auto server = LoadCert("rsa-keyed");
    server->GetKey()->ImportFromFile(CertsDir() + "/rsa-keyed.key");
    const std::vector<uint8_t> emptyInfo{0xFF, 0x01, 0x00, 0x01, 0x00};
    const std::vector<uint8_t> ems{0x00, 0x17, 0x00, 0x00};
    THandshakeMessage helloRequest;
    helloRequest.Init(htHelloRequest);
    const auto request = Finish(helloRequest);

    struct TRow {
        const char* Name;
        bool FirstEms, SecondEms;
        uint16_t SecondSuite;
        uint8_t SecondCompression;
        std::optional<TScAlertDescription> AtRenegotiation;
        std::optional<TScErrorCode> Code;
    };
    const TRow rows[] = {
        {"Unchanged", false, false, 0x009C, 0, std::nullopt, std::nullopt},
        {"UnchangedWithEms", true, true, 0x009C, 0, std::nullopt, std::nullopt},
        {"OtherSuite", false, false, 0x009D, 0, adIllegalParameter, seVerifyEncAlgFailed},
        {"Compressed", false, false, 0x009C, 1, adIllegalParameter, seInvalidCompressionAlgorithm},
        {"EmsAdded", false, true, 0x009C, 0, adHandshakeFailure, seExtendedMasterSecretModeRequired},
        {"EmsDropped", true, false, 0x009C, 0, adHandshakeFailure, seExtendedMasterSecretModeRequired},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto options = ScriptedOptions(caRSA_AES_128_GCM_SHA256);
        options.CipherAlgorithms = {caRSA_AES_128_GCM_SHA256, caRSA_AES_256_GCM_SHA384};
        options.ExtendedMasterSecretMode = emsmAllow;
        TScriptedFlight flight(options);
        TScriptedRsaServer script{server, nullptr};
        auto first = emptyInfo;
        if (row.FirstEms) {
            first.insert(first.end(), ems.begin(), ems.end());
        }
        ASSERT_EQ(script.Handshake(flight, flight.Layer(), first, server, false, 0x009C, 0, row.FirstEms),
                  std::nullopt);
        const auto clientVerify = MessageOf(flight.Layer().Transcript(), htFinished);
        THandshakeMessage serverFinished;
        serverFinished.Init(htFinished);
        script.Protocol->WriteFinished(serverFinished);
        ASSERT_EQ(flight.Feed(request), std::nullopt);
        // The new hello offers the session's suite alone (and no SCSV).
        const auto hello = MessageOf(flight.Layer().Transcript(), htClientHello);
        ASSERT_GT(hello.size(), 4u + 2 + 32 + 1 + 4);
        const std::vector<uint8_t> offered(hello.begin() + 4 + 2 + 32 + 1, hello.begin() + 4 + 2 + 32 + 1 + 4);
        EXPECT_EQ(offered, (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x9C}));
        std::vector<uint8_t> info{0xFF, 0x01, 0x00, 25, 24};
        info.insert(info.end(), clientVerify.begin() + 4, clientVerify.end());
        info.insert(info.end(), serverFinished.Body().begin(), serverFinished.Body().end());
        if (row.SecondEms) {
            info.insert(info.end(), ems.begin(), ems.end());
        }
        std::optional<TScErrorCode> code;
        std::optional<TScAlertDescription> alert;
        try {
            alert = script.Handshake(flight, flight.Layer(), info, server, false, row.SecondSuite,
                                     row.SecondCompression, row.SecondEms);
        } catch (const EScError& e) {
            code = e.ErrorCode();
        }
        EXPECT_EQ(alert, row.AtRenegotiation);
        EXPECT_EQ(flight.LastCode(), row.Code);
        EXPECT_EQ(code, std::nullopt);
    }
}

// DHE with the RFC 7919 ffdhe2048 group (s_server -dhparam) and a client minimum of 2048
// bits: 2,000 handshakes in a row all succeed. About one in 128 server values is a byte
// short in minimal form, which a length test on Ys would refuse; the secret's own short
// forms are retried. The small-subgroup refusal is in TlsClientKeyExchange.
TEST(TlsClientDhe, TwoThousandHandshakesWithFfdhe2048) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    const std::string params = certs.Path("ffdhe2048.pem");
    ASSERT_EQ(RunCommand("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + params +
                             " >/dev/null 2>&1",
                         {})
                  .ExitStatus,
              0);
    TServer server(certs, "rsa", {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-dhparam", params});
    ASSERT_TRUE(server.Up);
    auto options = Trusting(certs);
    options.MinDHKeyLength = 2048;
    int failures = 0;
    for (int i = 0; i < 2000 && failures < 5; ++i) {
        try {
            auto socket = Client(server.Port, options);
            socket->SetIsSecure(true);
            if (socket->GetSessionInfo()->CipherSuite != caDHE_RSA_AES_128_GCM_SHA256) {
                ++failures;
            }
            socket->Disconnect();
        } catch (const Exception& e) {
            ADD_FAILURE() << "handshake " << i << ": " << e.what();
            ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
}

// max_fragment_length (RFC 6066) from the options' hello extensions, against s_server: with
// 512 bytes agreed, a 3000-byte line goes there and back in records of at most 512 bytes
// each way (a longer one from the server would be record_overflow here, ours there).
TEST(TlsClientExtensions, MaxFragmentLength) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    for (const char* version : {"-tls1_2", "-tls1"}) {
        SCOPED_TRACE(version);
        TServer server(certs, "rsa", {version, "-cipher", "DEFAULT:@SECLEVEL=0"});
        ASSERT_TRUE(server.Up);
        TTLSHelloExtensions wanted;
        auto fragment = std::make_unique<TTLSMaxFragmentLengthExtension>();
        fragment->Code = 1;  // 512 bytes
        wanted.Add(std::move(fragment));
        auto options = Trusting(certs);
        options.ClientHelloExtensions = &wanted;
        auto socket = Client(server.Port, options);
        socket->SetIsSecure(true);
        const std::string line(3000, 'm');
        EXPECT_EQ(Exchange(*socket, "ab" + line), line + "ba\n");
        socket->Disconnect();
    }
}

namespace {

// gnutls-serv cannot be told to listen on loopback only, so it runs in a network namespace
// of its own (unshare -rn) whose one interface is its own loopback: nothing outside reaches
// it, and its fixed port clashes with no one. The script starts the echo server with the
// certificates' RSA leaf and the priority and further switches given, waits until it
// listens, runs the client command given after them against it (standard input to the
// server, the answer into the file "echoed"), stops the server and exits with the client's
// status.
constexpr const char* kGnutlsNamespaceScript = R"(
dir=$1; priority=$2; switches=$3; shift 3
ip link set lo up || exit 97
gnutls-serv --echo -p 4433 --x509certfile "$dir/rsa.pem" --x509keyfile "$dir/rsa.key" \
    --priority "$priority" $switches >"$dir/gnutls-serv.log" 2>&1 &
server=$!
trap "kill $server 2>/dev/null; exit 1" INT TERM
tries=0
until grep -q "IPv4.*done" "$dir/gnutls-serv.log"; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 $server 2>/dev/null; then
        kill $server 2>/dev/null; cat "$dir/gnutls-serv.log"; exit 98
    fi
    sleep 0.1
done
"$@" 127.0.0.1 4433 echo >"$dir/echoed"
status=$?
kill $server; wait $server
exit $status
)";

// Whether this machine gives an unprivileged network namespace with a loopback to bring up.
bool HaveLoopbackNamespace() {
    static const bool have = HaveProgram("unshare") && HaveProgram("ip") &&
                             RunCommand("unshare -rn ip link set lo up >/dev/null 2>&1", {}).ExitStatus == 0;
    return have;
}

struct TGnutlsCase {
    const char* Name;
    const char* Priority;  // gnutls-serv's priority string
    const char* Client;    // the tool's version and suite switches
    const char* Session;   // a piece of the session description gnutls-serv logs
    int PrimeBits;         // DHE: the prime's size gnutls-serv logs; 0 for none
    const char* Switches = "";  // gnutls-serv's further switches
    const char* Logged = "";    // a further piece of its log; empty for none
};

constexpr const char* kRecordSizeLimitSent = "Sending extension Record Size Limit/28";

const TGnutlsCase kGnutlsCases[] = {
    // 3DES, chained CBC in TLS 1.0, explicit IVs in TLS 1.2.
    {"Tls10Rsa3Des", "NORMAL:+VERS-TLS1.0:+3DES-CBC:+RSA", "--tls1 --suite RSA_3DES_168_CBC_SHA",
     "(TLS1.0-X.509)-(RSA)-(3DES-CBC)-(SHA1)", 0},
    {"Tls12Rsa3Des", "NORMAL:+3DES-CBC:+RSA", "--tls1_2 --suite RSA_3DES_168_CBC_SHA",
     "(TLS1.2-X.509)-(RSA)-(3DES-CBC)-(SHA1)", 0},
    {"Tls11EcdheRsa3Des", "NORMAL:+VERS-TLS1.1:+3DES-CBC", "--tls1_1 --suite ECDHE_RSA_3DES_168_CBC_SHA",
     "(TLS1.1-X.509)-(ECDHE-", 0},
    {"Tls10DheRsa3Des", "NORMAL:+VERS-TLS1.0:+3DES-CBC:+DHE-RSA:-GROUP-ALL:+GROUP-FFDHE2048",
     "--tls1 --suite DHE_RSA_3DES_168_CBC_SHA", "(TLS1.0-X.509)-(DHE-", 2048},
    // RC4 (TLS 1.0 only): the stream cipher's state runs on across records.
    {"Tls10RsaRc4Sha", "NORMAL:+VERS-TLS1.0:+ARCFOUR-128:+RSA", "--tls1 --suite RSA_RC4_128_SHA",
     "(TLS1.0-X.509)-(RSA)-(ARCFOUR-128)-(SHA1)", 0},
    {"Tls10RsaRc4Md5", "NORMAL:+VERS-TLS1.0:+ARCFOUR-128:+RSA:+MD5", "--tls1 --suite RSA_RC4_128_MD5",
     "(TLS1.0-X.509)-(RSA)-(ARCFOUR-128)-(MD5)", 0},
    // The suite table's own name for TLS_ECDHE_RSA_WITH_RC4_128_SHA keeps "CBC".
    {"Tls10EcdheRsaRc4", "NORMAL:+VERS-TLS1.0:+ARCFOUR-128", "--tls1 --suite ECDHE_RSA_RC4_128_CBC_SHA",
     "(ARCFOUR-128)-(SHA1)", 0},
    // The RFC 7919 groups in TLS 1.2: our client names no finite-field group, so the server
    // sends its one group's prime and generator in ServerKeyExchange.
    {"Tls12Ffdhe2048", "NORMAL:-KX-ALL:+DHE-RSA:-GROUP-ALL:+GROUP-FFDHE2048",
     "--tls1_2 --suite DHE_RSA_AES_128_GCM_SHA256", "(TLS1.2-X.509)-(DHE-", 2048},
    {"Tls12Ffdhe3072", "NORMAL:-KX-ALL:+DHE-RSA:-GROUP-ALL:+GROUP-FFDHE3072",
     "--tls1_2 --suite DHE_RSA_AES_256_GCM_SHA384", "-(AES-256-GCM)", 3072},
    {"Tls12Ffdhe4096", "NORMAL:-KX-ALL:+DHE-RSA:-GROUP-ALL:+GROUP-FFDHE4096",
     "--tls1_2 --suite DHE_RSA_CHACHA20_POLY1305_SHA256", "-(CHACHA20-POLY1305)", 4096},
    {"Tls12Ffdhe6144", "NORMAL:-KX-ALL:+DHE-RSA:-GROUP-ALL:+GROUP-FFDHE6144:+SHA256",
     "--tls1_2 --suite DHE_RSA_AES_128_CBC_SHA256", "-(AES-128-CBC)-(SHA256)", 6144},
    {"Tls12Ffdhe8192", "NORMAL:-KX-ALL:+DHE-RSA:-GROUP-ALL:+GROUP-FFDHE8192",
     "--tls1_2 --suite DHE_RSA_AES_128_GCM_SHA256", "(TLS1.2-X.509)-(DHE-", 8192},
    // record_size_limit (RFC 8449) both ways: we take records of at most 1000 or 512 bytes (a
    // longer one would be record_overflow here), the server at most 512 or 600 (there).
    // gnutls-serv ignores a limit below 512 and leaves its answer out; its handshake log
    // (-d 4) shows the answer went out.
    {"Tls12RecordSizeLimit", "NORMAL", "--tls1_2 --suite ECDHE_RSA_AES_128_GCM_SHA256 --record-size-limit 1000",
     "(TLS1.2-X.509)-(ECDHE-", 0, "--recordsize 512 -d 4", kRecordSizeLimitSent},
    {"Tls10RecordSizeLimit", "NORMAL:+VERS-TLS1.0", "--tls1 --suite ECDHE_RSA_AES_128_CBC_SHA --record-size-limit 512",
     "(TLS1.0-X.509)-(ECDHE-", 0, "--recordsize 600 -d 4", kRecordSizeLimitSent},
    // TLS 1.3: a server of finite-field groups alone asks for an ffdhe2048 share by
    // HelloRetryRequest (our first share is x25519); record_size_limit answered in
    // EncryptedExtensions, where the limit counts the inner content type too.
    {"Tls13Ffdhe2048AfterRetry", "NORMAL:-GROUP-ALL:+GROUP-FFDHE2048", "--tls1_3 --suite AES_128_GCM_SHA256",
     "(TLS1.3-X.509)-(DHE-FFDHE2048)", 0, "-d 4", "for 'hello retry request'"},
    {"Tls13RecordSizeLimit", "NORMAL", "--tls1_3 --suite CHACHA20_POLY1305_SHA256 --record-size-limit 1000",
     "(TLS1.3-X.509)-", 0, "--recordsize 512 -d 4", kRecordSizeLimitSent},
};

void PrintTo(const TGnutlsCase& c, std::ostream* os) {
    *os << c.Name;
}

class TlsClientGnutls : public testing::TestWithParam<TGnutlsCase> {};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The tool client against gnutls-serv --echo for the suites and groups openssl no longer
// serves: the chain and name verify, 40 kB go there in several records and come back
// unchanged, and the server's log names the session (and for DHE the prime's size) the
// case asks for, so a silent fallback to another suite or group fails.
TEST_P(TlsClientGnutls, EchoServerInItsOwnNamespace) {
    if (!HaveProgram("gnutls-serv")) {
        GTEST_SKIP() << "gnutls-serv is not installed";
    }
    if (!HaveLoopbackNamespace()) {
        GTEST_SKIP() << "no private network namespace (unshare -rn) to keep gnutls-serv off the network";
    }
    const auto& c = GetParam();
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    std::string input;
    for (int i = 0; input.size() < 40000; ++i) {
        input += "line " + std::to_string(i) + " of the echo\n";
    }
    const std::string dir = certs.Dir.string();
    const std::string command = "timeout 60 unshare -rn sh -c '" + std::string(kGnutlsNamespaceScript) +
                                "' sh '" + dir + "' '" + c.Priority + "' '" + c.Switches + "' " + SCTLS_PATH + " --ca '" +
                                certs.Path("ca.pem") + "' --servername localhost " + c.Client + " 2>&1";
    const auto result = RunCommand(command, Bytes(input));
    const std::string log = ReadText(certs.Path("gnutls-serv.log"));
    ASSERT_EQ(result.ExitStatus, 0) << result.Output << log;
    const std::string echoed = ReadText(certs.Path("echoed"));
    EXPECT_TRUE(echoed == input) << "the echo differs: " << echoed.size() << " bytes back of "
                                 << input.size();
    EXPECT_NE(log.find(c.Session), std::string::npos) << log;
    EXPECT_NE(log.find(c.Logged), std::string::npos) << log;
    if (c.PrimeBits != 0) {
        EXPECT_NE(log.find("Using prime: " + std::to_string(c.PrimeBits) + " bits"), std::string::npos)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsClientGnutls, testing::ValuesIn(kGnutlsCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- TLS 1.3 ----------------------------------------------------------------------------

namespace {

// Options that offer every version from TLS 1.0 to 1.3.
TScSecurityOptions Tls13Trusting(const TServerCerts& certs) {
    auto options = Trusting(certs);
    options.Protocols = {spTls1, spTls11, spTls12, spTls13};
    return options;
}

struct TTls13Case {
    const char* Name;
    const char* Leaf;
    const char* Suite;   // s_server -ciphersuites
    const char* Groups;  // s_server -groups: a group we send no share for forces a HelloRetryRequest
    TScSSLCipherAlgorithm Expected;
};

const TTls13Case kTls13Suites[] = {
    {"Aes128Gcm", "rsa", "TLS_AES_128_GCM_SHA256", "X25519", caAES_128_GCM_SHA256},
    {"Aes256Gcm", "ec", "TLS_AES_256_GCM_SHA384", "X25519", caAES_256_GCM_SHA384},
    {"ChaCha20Poly1305", "rsa", "TLS_CHACHA20_POLY1305_SHA256", "X25519", caCHACHA20_POLY1305_SHA256},
    {"RetryForP384", "ec", "TLS_AES_256_GCM_SHA384", "P-384", caAES_256_GCM_SHA384},
    {"RetryForP256", "rsa", "TLS_AES_128_GCM_SHA256", "P-256", caAES_128_GCM_SHA256},
    {"RetryForFfdhe2048", "rsa", "TLS_CHACHA20_POLY1305_SHA256", "ffdhe2048", caCHACHA20_POLY1305_SHA256},
};

class TlsClientTls13 : public testing::TestWithParam<TTls13Case> {};

}  // namespace

// Each TLS 1.3 suite against s_server, and HelloRetryRequests for groups we list without a
// share: the chain and name verify, data goes both ways (3000 bytes and a second line under
// the running sequence numbers), and the session names TLS 1.3 and the suite.
TEST_P(TlsClientTls13, HandshakeAndDataBothWays) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto& c = GetParam();
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    TServer server(certs, c.Leaf, {"-tls1_3", "-ciphersuites", c.Suite, "-groups", c.Groups});
    ASSERT_TRUE(server.Up);
    auto socket = Client(server.Port, Tls13Trusting(certs));
    socket->SetIsSecure(true);
    const std::string line(3000, 'x');
    EXPECT_EQ(Exchange(*socket, "abc123" + line), line + "321cba\n");
    EXPECT_EQ(Exchange(*socket, "second"), "dnoces\n");
    const auto session = socket->GetSessionInfo();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Protocol, spTls13);
    EXPECT_EQ(session->CipherSuite, c.Expected);
    socket->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Openssl, TlsClientTls13, testing::ValuesIn(kTls13Suites),
                         [](const auto& info) { return std::string(info.param.Name); });

// With TLS 1.3 offered, servers of older versions stay reachable: supported_versions lists
// every enabled version, so s_server speaking TLS 1.1, or 1.2 alone, answers in its own.
TEST(TlsClientTls13Offered, OlderServersAnswerInTheirVersion) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    struct TRow {
        std::vector<std::string> Extra;
        TScSSLProtocol Expected;
    };
    const TRow rows[] = {
        {{"-tls1_1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, spTls11},
        {{"-tls1_2"}, spTls12},
        {{"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, spTls1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Extra.front());
        TServer server(certs, "rsa", row.Extra);
        ASSERT_TRUE(server.Up);
        auto socket = Client(server.Port, Tls13Trusting(certs));
        socket->SetIsSecure(true);
        EXPECT_EQ(Exchange(*socket, "older"), "redlo\n");
        EXPECT_EQ(socket->GetSessionInfo()->Protocol, row.Expected);
        socket->Disconnect();
    }
}

namespace {

// TLS 1.3 options whose certificate chooser gives the P-256 client certificate on its second
// call (a post-handshake request; the handshake's own request takes the first) and none
// otherwise; asked counts the calls.
TScSecurityOptions ChoosingOnTheSecondRequest(const TServerCerts& certs, int& asked) {
    auto options = Tls13Trusting(certs);
    options.OnCertificateRequest = [chosen = certs.WithKey("client-p256"),
                                    &asked](const auto&, std::vector<std::shared_ptr<TScCertificate>>& list) {
        if (++asked == 2) {
            list = {chosen};
        }
    };
    return options;
}

// s_server in TLS 1.3 asking for a client certificate (-verify 1) and taking commands on its
// standard input; the client's options choose the certificate on the second request.
class TlsClientTls13PostHandshake : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(FCerts.Ok && FCerts.MakeClientLeaves());
        FServer = std::make_unique<TCommandServer>(
            FCerts, std::vector<std::string>{"-tls1_3", "-verify", "1", "-CAfile", FCerts.Path("ca.pem")});
        ASSERT_TRUE(FServer->Up);
        FOptions = ChoosingOnTheSecondRequest(FCerts, FAsked);
    }
    TServerCerts FCerts;
    std::unique_ptr<TCommandServer> FServer;
    int FAsked = 0;
    TScSecurityOptions FOptions;
};

}  // namespace

// After a TLS 1.3 handshake, s_server's commands on its standard input in a row: its two
// tickets have come, then "k" (KeyUpdate), "K" (KeyUpdate asking for ours) and "c" twice
// (post-handshake CertificateRequest; the chooser gives our certificate the first time and
// none the second). Data goes both ways after each; the tickets are kept.
TEST_F(TlsClientTls13PostHandshake, TicketsKeyUpdatesAndCertificateRequestsInAnyOrder) {
    auto socket = Client(FServer->Port, FOptions);
    socket->SetIsSecure(true);
    FServer->Type("hello");
    EXPECT_EQ(ReadLine(*socket), "hello\n");
    EXPECT_EQ(socket->GetSessionInfo()->Protocol, spTls13);
    EXPECT_EQ(socket->GetSessionInfo()->Tickets.size(), 2u);
    int round = 0;
    for (const char* command : {"k", "K", "c", "c"}) {
        SCOPED_TRACE(command);
        ++round;
        FServer->Type(command);
        const std::string down = "down" + std::to_string(round);
        // s_server drops what follows a command in the same read: the next line waits until
        // it has acted on the command.
        ASSERT_TRUE(FServer->Logged("SSL_do_handshake -> ", round));
        FServer->Type(down);
        EXPECT_EQ(ReadLine(*socket), down + "\n");
        const std::string up = "up" + std::to_string(round) + "\n";
        socket->Write(std::span(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
        EXPECT_TRUE(FServer->Logged(up));
    }
    EXPECT_EQ(FAsked, 3);
    socket->Disconnect();
}

namespace {

// The threads of this process now.
size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

}  // namespace

// The receive thread starts with the first read, not with the handshake: a connection that
// only writes (or does nothing) and closes starts no thread. What the server sends before
// that read waits in the socket and is taken in order by it: here its two tickets, a
// KeyUpdate asking for ours ("K"), a CertificateRequest ("c", answered with our
// certificate), then a line. Data goes both ways after it, under the new keys.
TEST_F(TlsClientTls13PostHandshake, ReceiveThreadStartsWithTheFirstRead) {
    const size_t before = ThreadCount();
    {
        auto writer = Client(FServer->Port, FOptions);
        writer->SetIsSecure(true);
        const std::string line = "only written\n";
        writer->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        EXPECT_TRUE(FServer->Logged(line));
        EXPECT_EQ(ThreadCount(), before) << "a connection that never reads starts no thread";
        writer->Disconnect();
    }
    FAsked = 0;
    auto socket = Client(FServer->Port, FOptions);
    socket->SetIsSecure(true);
    int round = 0;
    for (const char* command : {"K", "c"}) {
        FServer->Type(command);
        // s_server drops what follows a command in the same read: the next line waits until
        // it has acted on the command.
        ASSERT_TRUE(FServer->Logged("SSL_do_handshake -> ", ++round));
    }
    FServer->Type("after");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of it is in our socket
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(ReadLine(*socket), "after\n");
    // The two tickets sent before the first read; s_server sends two more, one record each,
    // once our answer to its "c" has come: the receive thread may have taken none, one or
    // both of them by now.
    const size_t tickets = socket->GetSessionInfo()->Tickets.size();
    EXPECT_TRUE(tickets >= 2 && tickets <= 4) << tickets << " tickets";
    EXPECT_EQ(FAsked, 2);
    const std::string up = "up after\n";
    socket->Write(std::span(reinterpret_cast<const uint8_t*>(up.data()), up.size()));
    EXPECT_TRUE(FServer->Logged(up));
    FServer->Type("again");
    EXPECT_EQ(ReadLine(*socket), "again\n");
    // The receive thread takes the last two in without a read of ours.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (socket->GetSessionInfo()->Tickets.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(socket->GetSessionInfo()->Tickets.size(), 4u);
    socket->Disconnect();
}

// TLS 1.3 resumption against one s_server: the second connection offers the first one's
// newest ticket as a PSK (psk_dhe_ke), the server takes it (its log says "Reused session-id") and
// sends no certificate; the session keeps the server's certificate and data flows both
// ways. A fresh server does not know the ticket and answers with a full handshake.
TEST(TlsClientTls13Resumption, TicketAsPsk) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}) {
        SCOPED_TRACE(suite);
        TCommandServer server(certs, {"-tls1_3", "-ciphersuites", suite});
        ASSERT_TRUE(server.Up);
        auto first = Client(server.Port, Tls13Trusting(certs));
        first->SetIsSecure(true);
        server.Type("first");
        EXPECT_EQ(ReadLine(*first), "first\n");
        const auto saved = first->GetSessionInfo();
        first->Disconnect();
        ASSERT_TRUE(saved->Valid);
        ASSERT_FALSE(saved->Tickets.empty());

        auto options = Tls13Trusting(certs);
        options.SessionInfo = saved.get();
        auto second = Client(server.Port, options);
        second->SetIsSecure(true);
        server.Type("second");
        EXPECT_EQ(ReadLine(*second), "second\n");
        EXPECT_TRUE(server.Logged("Reused session-id"));
        const auto resumed = second->GetSessionInfo();
        EXPECT_EQ(resumed->Protocol, spTls13);
        EXPECT_EQ(resumed->CipherSuite, saved->CipherSuite);
        ASSERT_NE(resumed->RemoteCertificate, nullptr);
        second->Disconnect();

        TServer fresh(certs, "rsa", {"-tls1_3", "-ciphersuites", suite});
        ASSERT_TRUE(fresh.Up);
        auto third = Client(fresh.Port, options);
        third->SetIsSecure(true);
        EXPECT_EQ(Exchange(*third, "third"), "driht\n");
        EXPECT_EQ(third->GetSessionInfo()->Protocol, spTls13);
        third->Disconnect();
    }
}

namespace {

// The messages of one type in a transcript, in order.
std::vector<std::vector<uint8_t>> MessagesOf(std::span<const uint8_t> transcript, TScHandshakeType type) {
    std::vector<std::vector<uint8_t>> found;
    for (size_t pos = 0; pos + 4 <= transcript.size();) {
        const size_t length = (size_t{transcript[pos + 1]} << 16) | (size_t{transcript[pos + 2]} << 8) |
                              transcript[pos + 3];
        if (transcript[pos] == type) {
            found.emplace_back(transcript.begin() + static_cast<ptrdiff_t>(pos),
                               transcript.begin() + static_cast<ptrdiff_t>(pos + 4 + length));
        }
        pos += 4 + length;
    }
    return found;
}

// A ClientHello's parts.
struct TParsedHello {
    std::vector<uint8_t> Random, SessionID, Suites;
    TTLSHelloExtensions Extensions;
};

// The code and bytes of each extension a second hello must keep: all but key_share, cookie,
// padding and pre_shared_key (RFC 8446 4.1.2).
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> KeptExtensions(const TParsedHello& hello) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> kept;
    for (size_t i = 0; i < hello.Extensions.Count(); ++i) {
        auto& item = hello.Extensions.Items(i);
        item.IsServer = false;  // written back in the client's form
        const auto type = item.GetExtensionType();
        if (type == etKeyShare || type == etCookie || type == etClientHelloPadding || type == etPreSharedKey) {
            continue;
        }
        THandshakeMessage data;
        data.Init(htClientHello);
        item.WriteData(data);
        kept.emplace_back(item.GetTypeCode(), std::vector<uint8_t>(data.Body().begin(), data.Body().end()));
    }
    return kept;
}

TParsedHello ParseHello(std::span<const uint8_t> bytes) {
    TParsedHello hello;
    auto message = THandshakeMessage::CreateFrom(bytes, 0);
    message.ReadWord();
    hello.Random = message.ReadBytes(32);
    hello.SessionID = message.ReadBytes(message.ReadByte());
    hello.Suites = message.ReadBytes(message.ReadWord());
    message.ReadBytes(message.ReadByte());
    hello.Extensions.ParseFromMessage(message, true);
    return hello;
}

// A server that scripts a TLS 1.3 answer to the client layer's hello: it computes with the
// client's x25519 share and signs with a test leaf, so that each message is right but for
// the one fault a row puts in.
class TScripted13Server {
public:
    static constexpr uint16_t kSuite = 0x1301;  // TLS_AES_128_GCM_SHA256

    TScripted13Server(TScriptedFlight& flight, std::shared_ptr<TScCertificate> leaf)
        : FFlight(flight), FLeaf(std::move(leaf)), FRandom(TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{5})),
          FKeys(ceServer, caAES_128_GCM_SHA256) {}

    TParsedHello LastHello() const {
        return ParseHello(MessagesOf(FFlight.Layer().Transcript(), htClientHello).back());
    }
    // A ServerHello (or, with retry, a HelloRetryRequest) echoing the hello's session id,
    // with the given extensions; a ServerHello goes into the server's transcript.
    std::vector<uint8_t> Hello(TTLSHelloExtensions& extensions, bool retry = false) {
        THandshakeMessage hello;
        hello.Init(htServerHello);
        hello.WriteWord(0x0303);
        static const std::array<uint8_t, 32> retryRandom{
            0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
            0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
        hello.WriteBytes(retry ? std::vector<uint8_t>(retryRandom.begin(), retryRandom.end())
                               : std::vector<uint8_t>(32, 0x5A));
        hello.WriteBytes8(LastHello().SessionID);
        hello.WriteWord(kSuite);
        hello.WriteByte(0);
        extensions.WriteToMessage(hello, true);
        return Finish(hello);
    }
    // supported_versions and our share answering the client's x25519 share.
    TTLSHelloExtensions HelloExtensions() {
        TTLSHelloExtensions list;
        list.Add(std::make_unique<TTLSSupportedVersionsExtension>());
        auto share = std::make_unique<TTLSKeyShareExtension>();
        share->Entries.emplace_back(29, FShare.AddGroup(29, *FRandom).KeyExchange);
        list.Add(std::move(share));
        return list;
    }
    // The full answer after the ServerHello: EncryptedExtensions, Certificate,
    // CertificateVerify under scheme, Finished (corrupted when badFinished); fed one by one,
    // the first alert ends it.
    std::optional<TScAlertDescription> Answer(const std::vector<uint8_t>& serverHello, uint16_t scheme,
                                              bool badFinished = false) {
        const auto clientHello = MessagesOf(FFlight.Layer().Transcript(), htClientHello).back();
        const auto lastHello = LastHello();
        const auto* shares = lastHello.Extensions.Find<TTLSKeyShareExtension>();
        FKeys.AddToTranscript(clientHello);
        FKeys.AddToTranscript(serverHello);
        FKeys.ComputeEarlySecret({});
        FKeys.ComputeHandshakeSecrets(FShare.SharedSecret(29, shares->Entries.front().KeyExchange));
        std::vector<std::vector<uint8_t>> flight;
        flight.push_back({htEncryptedExtensions, 0, 0, 2, 0, 0});
        THandshakeMessage certificate;
        certificate.Init(htCertificate);
        certificate.WriteByte(0);
        const auto der = FLeaf->GetRawData();
        std::vector<uint8_t> entry{static_cast<uint8_t>(der.size() >> 16), static_cast<uint8_t>(der.size() >> 8),
                                   static_cast<uint8_t>(der.size())};
        entry.insert(entry.end(), der.begin(), der.end());
        entry.insert(entry.end(), {0, 0});
        certificate.WriteBytes24(entry);
        flight.push_back(Finish(certificate));
        for (const auto& message : flight) {
            FKeys.AddToTranscript(message);
        }
        // Signed by hand, so that schemes our signing refuses can be scripted too.
        const auto info = SignatureSchemeInfo(scheme);
        std::vector<uint8_t> content(64, 0x20);
        const std::string context = "TLS 1.3, server CertificateVerify";
        content.insert(content.end(), context.begin(), context.end());
        content.push_back(0);
        const auto hash = FKeys.GetTranscriptHash();
        content.insert(content.end(), hash.begin(), hash.end());
        TScPSSParams pss;
        pss.HashAlgorithm = pss.MGFHashAlgorithm = info->Hash;
        pss.SaltLength = 32;
        const auto padding = info->Padding;
        THandshakeMessage verify;
        verify.Init(htCertificateVerify);
        verify.WriteWord(scheme);
        verify.WriteBytes16(FLeaf->Sign(content, info->Hash, padding, &pss));
        flight.push_back(Finish(verify));
        FKeys.AddToTranscript(flight.back());
        THandshakeMessage finished;
        finished.Init(htFinished);
        FKeys.WriteFinished(finished);
        auto finishedBytes = Finish(finished);
        if (badFinished) {
            finishedBytes.back() ^= 1;
        }
        flight.push_back(finishedBytes);
        if (auto alert = FFlight.Feed(serverHello)) {
            return alert;
        }
        for (const auto& message : flight) {
            if (auto alert = FFlight.Feed(message)) {
                return alert;
            }
        }
        return std::nullopt;
    }

private:
    TScriptedFlight& FFlight;
    std::shared_ptr<TScCertificate> FLeaf;
    std::unique_ptr<IScRandom> FRandom;
    TTLSKeyShareExtension FShare;
    TTls13HandshakeProtocol FKeys;
};

// A HelloRetryRequest's extensions: supported_versions, the group asked for (0: none) and
// the cookie (empty: none).
TTLSHelloExtensions RetryExtensions(uint16_t group, const std::vector<uint8_t>& cookie) {
    TTLSHelloExtensions list;
    list.Add(std::make_unique<TTLSSupportedVersionsExtension>());
    if (group != 0) {
        auto share = std::make_unique<TTLSKeyShareExtension>();
        share->Entries.emplace_back(group);
        share->HelloRetry = true;
        list.Add(std::move(share));
    }
    if (!cookie.empty()) {
        auto item = std::make_unique<TTLSCookieExtension>();
        item->Cookie = cookie;
        list.Add(std::move(item));
    }
    return list;
}

TScSecurityOptions Scripted13Options() {
    auto options = ScriptedOptions(caAES_128_GCM_SHA256);
    options.CipherAlgorithms = {caAES_128_GCM_SHA256, caECDHE_RSA_AES_128_GCM_SHA256};
    options.Protocols = {spTls11, spTls12, spTls13};
    return options;
}

// A TLS 1.3 session with one ticket, for a hello that offers a PSK, kept from a server with
// the test CA's RSA leaf (which names localhost, the host it is offered to).
std::unique_ptr<TScSSLSessionInfo> Tls13Session(const TServerCerts& certs) {
    auto session = std::make_unique<TScSSLSessionInfo>();
    session->RemoteCertificate = TScCertificate::Create();
    session->RemoteCertificate->ImportFromFile(certs.Path("rsa.pem"));
    session->Protocol = spTls13;
    session->CipherSuite = caAES_128_GCM_SHA256;
    session->SetMasterSecret(std::vector<uint8_t>(32, 0x42));
    auto ticket = std::make_unique<TScNewSessionTicket>();
    ticket->CreationTime = static_cast<uint32_t>(std::time(nullptr));
    ticket->Lifetime = 3600;
    ticket->Nonce = {0};
    ticket->Ticket = {1, 2, 3, 4};
    session->Tickets.push_back(std::move(ticket));
    session->SetValid(true);
    return session;
}

}  // namespace

// TLS 1.3 answers the client refuses, each with RFC 8446's alert: the downgrade sentinels in
// a TLS 1.2 or 1.1 answer to a hello that offered TLS 1.3; a second HelloRetryRequest; one
// that would change nothing (the group we sent a share for, or no group and no cookie);
// CertificateVerify under rsa_pkcs1_*, under rsa_pss_pss_* and under the ECDSA scheme of
// another curve (each signature itself valid); a Finished that does not verify; a PSK
// identity we did not offer; a ServerHello without key_share after our psk_dhe_ke offer.
// The right flight passes.
TEST(TlsClientTls13Scripted, RefusalsCarryTheirAlerts) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok && certs.MakeClientLeaves());
    const auto rsa = certs.WithKey("rsa");
    const auto p256 = certs.WithKey("ec");
    const auto p384 = certs.WithKey("client-p384");
    const std::vector<uint8_t> sentinel13{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
    const std::vector<uint8_t> sentinel12{0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};
    const std::vector<uint8_t> none;
    {
        SCOPED_TRACE("sentinels");
        struct TRow {
            uint8_t Minor;
            const std::vector<uint8_t>& Tail;
            uint16_t Suite;
        };
        for (const TRow& row : {TRow{3, sentinel13, 0xC02F}, TRow{3, sentinel12, 0xC02F}}) {
            TScriptedFlight flight(Scripted13Options());
            EXPECT_EQ(flight.Feed(ServerHello(row.Minor, row.Tail, row.Suite, 0, none)), adIllegalParameter);
        }
        auto tls11 = Scripted13Options();
        tls11.CipherAlgorithms.push_back(caECDHE_RSA_AES_128_CBC_SHA);
        for (const auto* tail : {&sentinel13, &sentinel12}) {
            TScriptedFlight flight(tls11);
            EXPECT_EQ(flight.Feed(ServerHello(2, *tail, 0xC013, 0, none)), adIllegalParameter);
        }
    }
    {
        SCOPED_TRACE("retries");
        TScriptedFlight twice(Scripted13Options());
        TScripted13Server server(twice, rsa);
        auto first = RetryExtensions(23, none);
        EXPECT_EQ(twice.Feed(server.Hello(first, true)), std::nullopt);
        auto second = RetryExtensions(24, none);
        EXPECT_EQ(twice.Feed(server.Hello(second, true)), adUnexpectedMessage);
        for (uint16_t group : {uint16_t{29}, uint16_t{0}}) {
            TScriptedFlight nothing(Scripted13Options());
            TScripted13Server same(nothing, rsa);
            auto list = RetryExtensions(group, none);
            EXPECT_EQ(nothing.Feed(same.Hello(list, true)), adIllegalParameter);
        }
    }
    {
        SCOPED_TRACE("certificate verify and finished");
        struct TRow {
            const char* Name;
            std::shared_ptr<TScCertificate> Leaf;
            uint16_t Scheme;
            bool BadFinished;
            std::optional<TScAlertDescription> Alert;
        };
        const TRow rows[] = {
            {"RsaPss", rsa, 0x0804, false, std::nullopt},
            {"P256", p256, 0x0403, false, std::nullopt},
            {"P384", p384, 0x0503, false, std::nullopt},
            {"RsaPkcs1", rsa, 0x0401, false, adIllegalParameter},
            {"RsaPssPss", rsa, 0x0809, false, adIllegalParameter},
            {"P256UnderP384Scheme", p256, 0x0503, false, adIllegalParameter},
            {"P384UnderP256Scheme", p384, 0x0403, false, adIllegalParameter},
            {"BadFinished", rsa, 0x0804, true, adDecryptError},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Name);
            TScriptedFlight flight(Scripted13Options());
            TScripted13Server server(flight, row.Leaf);
            auto extensions = server.HelloExtensions();
            EXPECT_EQ(server.Answer(server.Hello(extensions), row.Scheme, row.BadFinished), row.Alert);
        }
    }
    {
        SCOPED_TRACE("psk");
        const auto session = Tls13Session(certs);
        auto options = Scripted13Options();
        options.SessionInfo = session.get();
        for (const uint16_t selected : {uint16_t{1}, uint16_t{0}}) {
            TScriptedFlight flight(options);
            TScripted13Server server(flight, rsa);
            const auto hello = server.LastHello();
            ASSERT_NE(hello.Extensions.Find<TTLSPreSharedKeyExtension>(), nullptr);
            TTLSHelloExtensions list;
            list.Add(std::make_unique<TTLSSupportedVersionsExtension>());
            auto psk = std::make_unique<TTLSPreSharedKeyExtension>();
            psk->SelectedIdentity = selected;
            list.Add(std::move(psk));
            // Identity 1 was never offered; identity 0 without key_share leaves psk_ke, which
            // we did not offer.
            EXPECT_EQ(flight.Feed(server.Hello(list)),
                      selected == 1 ? adIllegalParameter : adMissingExtension);
        }
    }
}

// A HelloRetryRequest that carries a cookie alone (a stateless server, RFC 8446 4.1.4) gets
// the hello again with that cookie and the first key share; one that names a group gets a
// share of that group alone. Everything else in the second hello is the first one's.
TEST(TlsClientTls13Scripted, SecondHelloKeepsAllButShareAndCookie) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    const std::vector<uint8_t> cookie{9, 8, 7, 6, 5};
    for (const uint16_t group : {uint16_t{0}, uint16_t{23}, uint16_t{0x0100}}) {
        SCOPED_TRACE(group);
        TScriptedFlight flight(Scripted13Options());
        TScripted13Server server(flight, certs.WithKey("rsa"));
        const auto first = server.LastHello();
        auto list = RetryExtensions(group, cookie);
        ASSERT_EQ(flight.Feed(server.Hello(list, true)), std::nullopt);
        const auto hellos = MessagesOf(flight.Layer().Transcript(), htClientHello);
        ASSERT_EQ(hellos.size(), 2u);
        const auto second = ParseHello(hellos[1]);
        EXPECT_EQ(second.Random, first.Random);
        EXPECT_EQ(second.SessionID, first.SessionID);
        EXPECT_EQ(second.Suites, first.Suites);
        const auto* sentCookie = second.Extensions.Find<TTLSCookieExtension>();
        ASSERT_NE(sentCookie, nullptr);
        EXPECT_EQ(sentCookie->Cookie, cookie);
        const auto& shares = second.Extensions.Find<TTLSKeyShareExtension>()->Entries;
        ASSERT_EQ(shares.size(), 1u);
        if (group == 0) {
            EXPECT_EQ(shares.front().Group, 29);
            EXPECT_EQ(shares.front().KeyExchange,
                      first.Extensions.Find<TTLSKeyShareExtension>()->Entries.front().KeyExchange);
        } else {
            EXPECT_EQ(shares.front().Group, group);
        }
        // The other extensions in the same order with the same bytes.
        EXPECT_EQ(KeptExtensions(second), KeptExtensions(first));
    }
}

// After a scripted TLS 1.3 handshake: a thousand NewSessionTickets with a KeyUpdate between
// every tenth (each taken in any order). Only the newest eight tickets stay, the last one
// fed among them; neither tickets nor key updates grow the transcript.
TEST(TlsClientTls13Scripted, TicketsAfterKeyUpdatesKeepTheNewestEight) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    TScriptedFlight flight(Scripted13Options());
    TScripted13Server server(flight, certs.WithKey("rsa"));
    auto extensions = server.HelloExtensions();
    ASSERT_EQ(server.Answer(server.Hello(extensions), 0x0804), std::nullopt);
    auto& session = flight.Layer().SessionInfo();
    ASSERT_EQ(session.Protocol, spTls13);
    for (uint32_t i = 0; i < 1000; ++i) {
        if (i % 10 == 5) {
            ASSERT_EQ(flight.Feed(std::vector<uint8_t>{htKeyUpdate, 0, 0, 1, 0}), std::nullopt) << i;
        }
        THandshakeMessage ticket;
        ticket.Init(htNewSessionTicket);
        ticket.WriteInt32(7200);
        ticket.WriteInt32(i);  // ticket_age_add
        ticket.WriteBytes8(std::vector<uint8_t>{static_cast<uint8_t>(i)});
        ticket.WriteBytes16(std::vector<uint8_t>(100, static_cast<uint8_t>(i)));
        ticket.WriteWord(0);
        ASSERT_EQ(flight.Feed(Finish(ticket)), std::nullopt) << i;
        ASSERT_LE(session.Tickets.size(), 8u);
        EXPECT_TRUE(flight.Layer().Transcript().empty());
    }
    ASSERT_EQ(session.Tickets.size(), 8u);
    EXPECT_EQ(session.Tickets.back()->AgeAdd, 999u);
    EXPECT_EQ(session.Tickets.front()->AgeAdd, 992u);
}

namespace {

// tls13_scripted_server.py playing one scenario with a leaf of the test CA (its key signs
// the CertificateVerify). Its lines, the alert it received among them, land in a log.
class TScriptedTls13Peer {
public:
    // The server gives up on a silent client after this long; every refusal must come first.
    static constexpr int kIdleSeconds = 8;

    TScriptedTls13Peer(const TServerCerts& certs, const std::string& scenario, const std::string& leaf)
        : FLog(certs.Dir / ("scripted-" + scenario + "-" + leaf + ".log")),
          FProcess({"/usr/bin/python3", SourceDir() + "/tests/security/tls13_scripted_server.py", scenario,
                    certs.Path(leaf + ".pem"), certs.Path(leaf + ".key"), std::to_string(kIdleSeconds)},
                   FLog) {
        if (WaitFor("PORT ")) {
            Port = std::stoi(Lines().front().substr(5));
        }
    }
    // The lines the server printed so far.
    std::vector<std::string> Lines() const {
        std::ifstream in(FLog);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Whether a line starting with prefix comes within 15 seconds.
    bool WaitFor(const std::string& prefix) const {
        for (int i = 0; i < 300; ++i) {
            for (const auto& line : Lines()) {
                if (line.starts_with(prefix)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Whether the server printed exactly this line.
    bool Saw(const std::string& line) const {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string Log() const {
        std::string all;
        for (const auto& line : Lines()) {
            all += line + "\n";
        }
        return all;
    }

    int Port = 0;

private:
    std::filesystem::path FLog;
    TPeerProcess FProcess;
};

struct TScriptedPeerRow {
    const char* Scenario;
    const char* Leaf;   // "rsa" or "ec" (P-256)
    bool OfferTicket;   // a TLS 1.3 session with a ticket, so that the hello offers a PSK
    const char* Alert;  // the fatal alert the server got; none: the handshake completes
    TScErrorCode Code;  // what the connect raised (seSuccess: nothing)
    const char* Seen;   // a line the server prints on the way (none: no check)
    const char* OpensslAlert = nullptr;  // where openssl s_client's alert is another
};

const TScriptedPeerRow kScriptedPeerRows[] = {
    {"sentinel13-tls12", "rsa", false, "illegal_parameter", seIllegalRandomParameter, nullptr},
    {"sentinel12-tls12", "rsa", false, "illegal_parameter", seIllegalRandomParameter, nullptr},
    {"sentinel13-tls11", "rsa", false, "illegal_parameter", seIllegalRandomParameter, nullptr},
    {"sentinel12-tls11", "rsa", false, "illegal_parameter", seIllegalRandomParameter, nullptr},
    {"hrr-twice", "rsa", false, "unexpected_message", seUnexpectedPacketType, "second hello shares [23]"},
    {"hrr-same-group", "rsa", false, "illegal_parameter", seVerifyKeyExAlgFailed, nullptr},
    {"hrr-empty", "rsa", false, "illegal_parameter", seWrongExtensionData, nullptr},
    {"cv-rsa-pkcs1", "rsa", false, "illegal_parameter", seInvalidSignatureSchemeAlgorithm, nullptr},
    {"cv-rsa-pss-pss", "rsa", false, "illegal_parameter", seInvalidSignatureSchemeAlgorithm, nullptr},
    {"cv-ecdsa-p384-scheme", "ec", false, "illegal_parameter", seInvalidSignatureSchemeAlgorithm, nullptr},
    {"bad-finished", "rsa", false, "decrypt_error", seHashVerificationNotCorrespond, nullptr},
    {"psk-identity1", "rsa", true, "illegal_parameter", seWrongExtensionData, "psk modes [1]"},
    {"psk-no-key-share", "rsa", true, "missing_extension", seIllegalKeyShareParameters, "psk modes [1]"},
    {"good", "rsa", false, nullptr, seSuccess, "client finished ok"},
    {"good", "ec", false, nullptr, seSuccess, "client finished ok"},
    {"hrr-cookie", "rsa", false, nullptr, seSuccess, "second hello: cookie kept, first share kept"},
    // After the handshake: a KeyUpdate over two records is taken, one with application data
    // between its parts is refused (RFC 8446 5.1).
    {"keyupdate-split", "rsa", false, nullptr, seSuccess, "client finished ok"},
    {"keyupdate-split-appdata", "rsa", false, "unexpected_message", seUnexpectedPacketType, "client finished ok"},
    // RFC 8446 5: the compatibility change_cipher_spec (01) during the handshake is dropped,
    // also between the records of a split message; 02 is none (openssl: illegal_parameter);
    // after the handshake, between the parts of a KeyUpdate, it is unexpected.
    {"ccs-split", "rsa", false, nullptr, seSuccess, "client finished ok"},
    {"ccs-split-02", "rsa", false, "unexpected_message", seUnexpectedPacketType, nullptr, "illegal_parameter"},
    {"keyupdate-split-ccs", "rsa", false, "unexpected_message", seUnexpectedPacketType, "client finished ok"},
};

}  // namespace

// Our client (TLS 1.0 to 1.3 offered) against a Python TLS server that plays one scenario
// over a real socket: the answers RFC 8446 has a client refuse are refused with its alert,
// as the server received it (decrypted when sent under handshake keys), and with an error
// that names the fault, before the server's own idle time-out, never a hang. The scenarios:
// both downgrade sentinels in a TLS 1.2 and a TLS 1.1 answer; a second HelloRetryRequest;
// one naming the group we sent a share of, and one with neither key_share nor cookie;
// CertificateVerify signed rsa_pkcs1_sha256, rsa_pss_pss_sha256 (an RSA key, rsae
// certificate), and ecdsa_secp384r1_sha384 with a P-256 key; a Finished one bit off; a
// selected PSK identity we did not offer; a ServerHello without key_share after a
// psk_dhe_ke-only offer; after the handshake, application data or a change_cipher_spec
// between the two parts of a KeyUpdate; a change_cipher_spec of 02 between the records of a
// split Certificate. The right handshakes complete (one of 01 there among them) (RSA and P-256 leaves), which shows
// the script itself right, and so does a stateless server's HelloRetryRequest with a cookie
// alone: the second hello carries that cookie and the first hello's key share.
TEST(TlsClientTls13ScriptedPeer, RefusalsReachThePeerAsAlerts) {
    if (!HaveProgram("openssl") || !std::filesystem::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "openssl or /usr/bin/python3 is missing";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    const auto session = Tls13Session(certs);
    for (const auto& row : kScriptedPeerRows) {
        SCOPED_TRACE(std::string(row.Scenario) + " " + row.Leaf);
        TScriptedTls13Peer server(certs, row.Scenario, row.Leaf);
        ASSERT_NE(server.Port, 0) << server.Log();
        auto options = Tls13Trusting(certs);
        options.Timeout = 3 * TScriptedTls13Peer::kIdleSeconds * 1000;  // the server's time-out comes first
        if (row.OfferTicket) {
            options.SessionInfo = session.get();
        }
        auto socket = Client(server.Port, options);
        const auto start = std::chrono::steady_clock::now();
        std::optional<TScErrorCode> code;
        std::string text;
        try {
            socket->SetIsSecure(true);
            if (row.Alert != nullptr) {
                ReadLine(*socket);  // a refusal after the handshake comes to the reader
            }
        } catch (const EScError& e) {
            code = e.ErrorCode();
            text = e.Message();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (row.Alert == nullptr) {
            EXPECT_EQ(code, std::nullopt) << text;
            EXPECT_EQ(ReadLine(*socket), "scripted hello\n");
            EXPECT_EQ(socket->GetSessionInfo()->Protocol, spTls13);
        }
        socket.reset();
        ASSERT_TRUE(server.WaitFor("done")) << server.Log();
        EXPECT_LT(elapsed, std::chrono::seconds(TScriptedTls13Peer::kIdleSeconds)) << server.Log();
        EXPECT_FALSE(server.Saw("idle time-out")) << server.Log();
        if (row.Seen != nullptr) {
            EXPECT_TRUE(server.Saw(row.Seen)) << server.Log();
        }
        if (row.Alert != nullptr) {
            EXPECT_TRUE(server.Saw(std::string("alert fatal ") + row.Alert)) << server.Log();
            EXPECT_EQ(code, row.Code) << text;
            EXPECT_FALSE(text.empty());
        }
    }
}

// The scripted server checked by another client: openssl s_client (every version it has
// offered) draws the same alerts from the same scenarios, and completes the right
// handshakes, the cookie-only HelloRetryRequest among them (the PSK rows need a session of
// ours and are left out). So the scenarios above show faults in the answers, not in the
// script, and our client's choice of alerts is OpenSSL's.
TEST(TlsClientTls13ScriptedPeer, OpensslDrawsTheSameAlerts) {
    if (!HaveProgram("openssl") || !std::filesystem::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "openssl or /usr/bin/python3 is missing";
    }
    TServerCerts certs;
    ASSERT_TRUE(certs.Ok);
    for (const auto& row : kScriptedPeerRows) {
        if (row.OfferTicket) {
            continue;
        }
        SCOPED_TRACE(std::string(row.Scenario) + " " + row.Leaf);
        TScriptedTls13Peer server(certs, row.Scenario, row.Leaf);
        ASSERT_NE(server.Port, 0) << server.Log();
        const auto client =
            RunCommand("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port) +
                           " -cipher 'ALL:@SECLEVEL=0' -ign_eof 2>&1 </dev/null",
                       {});
        ASSERT_TRUE(server.WaitFor("done")) << server.Log();
        EXPECT_FALSE(server.Saw("idle time-out")) << server.Log();
        if (row.Alert != nullptr) {
            const char* alert = row.OpensslAlert != nullptr ? row.OpensslAlert : row.Alert;
            EXPECT_TRUE(server.Saw(std::string("alert fatal ") + alert)) << server.Log() << client.Output;
        } else {
            EXPECT_TRUE(server.Saw(row.Seen)) << server.Log() << client.Output;
            EXPECT_NE(client.Output.find("scripted hello"), std::string::npos) << client.Output;
        }
    }
}
