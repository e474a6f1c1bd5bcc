#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "crypto/bigint/ScBigInteger.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/tls/ScSecureSocket.h"
#include "security/tls/ScServerHandshakeLayer.h"
#include "security/tls/ScTlsRsaPremaster.h"
#include "security/x509/ScCertificate.h"
#include "tests/net/ProxyPeers.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/security/TlsTestPeers.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// The test CA with its RSA and P-256 server leaves for DNS:localhost, client leaves: one for
// clientAuth, one whose extended key usage names serverAuth only; and server leaves for
// DNS:a.test alone and for DNS:a.test with DNS:b.test. Made once per process.
class TPeerCerts {
    TServerCerts FCerts;  // first: the members below are made from it

public:
    static const TPeerCerts& Get() {
        static const TPeerCerts certs;
        return certs;
    }
    std::string Path(const std::string& name) const { return FCerts.Path(name); }
    const TServerCerts& Certs() const { return FCerts; }
    // The leaf with its private key attached.
    std::shared_ptr<TScCertificate> Keyed(const std::string& leaf) const {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(Path(leaf + ".pem"));
        auto key = TScKey::Create();
        key->ImportFromFile(Path(leaf + ".key"));
        certificate->GetKey()->Assign(*key);
        certificate->GetKey()->SaveToStorage();
        return certificate;
    }
    std::shared_ptr<TScCertificate> Ca() const {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(Path("ca.pem"));
        return certificate;
    }

    const std::filesystem::path& Dir = FCerts.Dir;
    const bool Ok = FCerts.Ok && FCerts.AddLeaf("client", "", "clientAuth") &&
                    FCerts.AddLeaf("serveronly", "", "serverAuth") &&
                    FCerts.AddLeaf("a-only", "", "serverAuth", "DNS:a.test") &&
                    FCerts.AddLeaf("a-and-b", "", "serverAuth", "DNS:a.test,DNS:b.test");

private:
    TPeerCerts() = default;
};

// Our server end on a free loopback port for `connections` clients one after another:
// each handshake, then `lines` lines, each sent back reversed, then close_notify.
class TOurServer {
public:
    // Runs on the server's thread once a connection's handshake is done, before its lines.
    using TAfterHandshake = std::function<void(TSecureSocket& socket, TServerHandshakeLayer& layer)>;
    // Runs on the server's thread after each line went back (answered: lines so far).
    using TAfterLine = std::function<void(TSecureSocket& socket, int answered)>;

    TOurServer(const std::string& leaf, TScSecurityOptions options, int connections = 1, int lines = 2,
               TAfterHandshake afterHandshake = {}, TAfterLine afterLine = {})
        : FAfterHandshake(std::move(afterHandshake)), FAfterLine(std::move(afterLine)) {
        FListener.SetBindAddress("127.0.0.1");
        FListener.Bind();
        FListener.Listen(8);
        Port = FListener.GetLocalPort();
        options.ConnectionEnd = ceServer;
        options.Timeout = 20000;
        auto certificate = TPeerCerts::Get().Keyed(leaf);
        options.OnCertificateRequest = [certificate](const auto&, auto& list) { list = {certificate}; };
        FThread = std::jthread([this, options, connections, lines] {
            for (int i = 0; i < connections; ++i) {
                Serve(options, lines);
            }
        });
    }
    // Waits for the server's connections to end. Called once the client has finished: a
    // connection that never came (a client that failed to start) no longer holds the
    // server in its accept.
    void Join() {
        FListener.ShutdownSocket(SHUT_RDWR);
        if (FThread.joinable()) {
            FThread.join();
        }
    }
    ~TOurServer() { Join(); }

    int Port = 0;
    // Of the last connection.
    std::optional<TScErrorCode> Error;
    std::unique_ptr<TScSSLSessionInfo> Session;
    int Served = 0;  // connections whose lines all went back

private:
    void Serve(const TScSecurityOptions& options, int lines) {
        Error.reset();
        Session.reset();
        try {
            auto [handle, remote] = FListener.Accept();
            TSecureSocket socket(FListener.CreateFromAccepted(handle, remote));
            socket.SetSecurityOptions(options);
            TServerHandshakeLayer* layer = nullptr;
            socket.SetHandshakeFactory([&layer](TRecordLayer& records, const TScSecurityOptions& chosen) {
                auto made = std::make_unique<TServerHandshakeLayer>(records, chosen, DefaultKeyRandom());
                layer = made.get();
                return made;
            });
            socket.SetIsSecure(true);
            Session = socket.GetSessionInfo();
            if (FAfterHandshake && layer != nullptr) {
                FAfterHandshake(socket, *layer);
            }
            std::string pending;
            std::vector<uint8_t> buffer(8192);
            int answered = 0;
            while (answered < lines) {
                const int32_t n = socket.ReadNoWait(buffer);
                if (n <= 0) {
                    break;
                }
                pending.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
                for (size_t end; answered < lines && (end = pending.find('\n')) != std::string::npos;) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    std::reverse(line.begin(), line.end());
                    line += '\n';
                    socket.Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
                    ++answered;
                    if (FAfterLine) {
                        FAfterLine(socket, answered);
                    }
                }
            }
            if (answered == lines) {
                ++Served;
            }
            socket.Shutdown();
            socket.Disconnect();
        } catch (const EScError& e) {
            Error = e.ErrorCode();
        } catch (...) {
            Error = seInternalError;
        }
    }

    TAfterHandshake FAfterHandshake;
    TAfterLine FAfterLine;
    TCRVioTcp FListener{nullptr, "", "", 0, TIPVersion::ivIPv4};
    std::jthread FThread;
};

TScSecurityOptions ServerOptions() {
    TScSecurityOptions options;
    options.CACertificate = TPeerCerts::Get().Ca();
    return options;
}

// What the two lines of every exchange come back as.
const std::string kLongLine(3000, 'x');
const std::string kInput = "abc123" + kLongLine + "\nsecond\n";
const std::string kAnswer = kLongLine + "321cba\ndnoces\n";

std::string SClient(int port, const std::string& args, int seconds = 30) {
    const auto& certs = TPeerCerts::Get();
    return "timeout " + std::to_string(seconds) + " openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
           " -servername localhost -verify_return_error -verify_hostname localhost -CAfile " + certs.Path("ca.pem") +
           " " + args;
}

struct TServerSuiteCase {
    const char* Name;
    const char* Leaf;
    const char* Args;  // s_client's version, suite and group switches, or gnutls-cli's priority
    TScSSLCipherAlgorithm Expected;
    TScSSLProtocol Protocol;
};

// The client's command for a case: s_client, or (when the case's switches are a gnutls
// priority string) gnutls-cli, whose standard input stays open until our server has
// answered both lines and closed.
std::string ClientCommand(const TServerSuiteCase& c, int port) {
    if (std::string_view(c.Args).starts_with("NORMAL")) {
        return "(printf 'abc123" + kLongLine + "\\nsecond\\n'; sleep 3) | timeout 30 gnutls-cli --logfile=/dev/null -p " +
               std::to_string(port) + " --x509cafile " + TPeerCerts::Get().Path("ca.pem") + " --priority '" + c.Args +
               "' localhost 2>/dev/null";
    }
    return SClient(port, std::string("-quiet ") + c.Args);
}

const TServerSuiteCase kOpensslSuites[] = {
    // An RSA certificate answers with ECDHE-RSA in TLS 1.2.
    {"Tls12EcdheRsaGcm", "rsa", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -groups X25519",
     caECDHE_RSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12EcdheRsaGcm384", "rsa", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384 -groups P-384",
     caECDHE_RSA_AES_256_GCM_SHA384, spTls12},
    {"Tls12EcdheRsaChaCha", "rsa", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305 -groups P-256",
     caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12},
    {"Tls12EcdheRsaCbc256", "rsa", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256 -groups P-521",
     caECDHE_RSA_AES_128_CBC_SHA256, spTls12},
    {"Tls12EcdheEcdsaGcm", "ec", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 -groups P-256",
     caECDHE_ECDSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12EcdheEcdsaChaCha", "ec", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305",
     caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, spTls12},
    {"Tls12EcdheEcdsaCbc384", "ec", "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384 -groups X25519:P-256",
     caECDHE_ECDSA_AES_256_CBC_SHA384, spTls12},
    {"Tls12DheGcm", "rsa", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", caDHE_RSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12DheFfdhe3072", "rsa", "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384 -groups ffdhe3072",
     caDHE_RSA_AES_256_GCM_SHA384, spTls12},
    {"Tls12DheChaCha", "rsa", "-tls1_2 -cipher DHE-RSA-CHACHA20-POLY1305", caDHE_RSA_CHACHA20_POLY1305_SHA256,
     spTls12},
    {"Tls12DheCbc256", "rsa", "-tls1_2 -cipher DHE-RSA-AES256-SHA256", caDHE_RSA_AES_256_CBC_SHA256, spTls12},
    {"Tls12RsaGcm", "rsa", "-tls1_2 -cipher AES128-GCM-SHA256", caRSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12RsaGcm384", "rsa", "-tls1_2 -cipher AES256-GCM-SHA384", caRSA_AES_256_GCM_SHA384, spTls12},
    {"Tls12RsaCbc256", "rsa", "-tls1_2 -cipher AES256-SHA256", caRSA_AES_256_CBC_SHA256, spTls12},
    {"Tls12RsaCbc", "rsa", "-tls1_2 -cipher AES128-SHA", caRSA_AES_128_CBC_SHA, spTls12},
    {"Tls11EcdheRsa", "rsa", "-tls1_1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", caECDHE_RSA_AES_128_CBC_SHA,
     spTls11},
    {"Tls11EcdheEcdsa", "ec", "-tls1_1 -cipher ECDHE-ECDSA-AES256-SHA:@SECLEVEL=0",
     caECDHE_ECDSA_AES_256_CBC_SHA, spTls11},
    {"Tls11Dhe", "rsa", "-tls1_1 -cipher DHE-RSA-AES256-SHA:@SECLEVEL=0", caDHE_RSA_AES_256_CBC_SHA, spTls11},
    {"Tls11Rsa", "rsa", "-tls1_1 -cipher AES128-SHA:@SECLEVEL=0", caRSA_AES_128_CBC_SHA, spTls11},
    {"Tls10EcdheRsa", "rsa", "-tls1 -cipher ECDHE-RSA-AES256-SHA:@SECLEVEL=0", caECDHE_RSA_AES_256_CBC_SHA,
     spTls1},
    {"Tls10EcdheEcdsa", "ec", "-tls1 -cipher ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", caECDHE_ECDSA_AES_128_CBC_SHA,
     spTls1},
    {"Tls10Dhe", "rsa", "-tls1 -cipher DHE-RSA-AES128-SHA:@SECLEVEL=0", caDHE_RSA_AES_128_CBC_SHA, spTls1},
    {"Tls10Rsa", "rsa", "-tls1 -cipher AES256-SHA:@SECLEVEL=0", caRSA_AES_256_CBC_SHA, spTls1},
    // The client's order wins over ours (which puts ECDHE first).
    {"ClientOrderWins", "rsa", "-tls1_2 -cipher AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256", caRSA_AES_128_CBC_SHA,
     spTls12},
    // TLS 1.3: s_client's defaults (x25519, its first suite), each suite, an ECDSA key that
    // signs with its curve's scheme, the finite-field and P-384 groups, and a
    // HelloRetryRequest when the client's only share is of a group we lack (X448).
    {"Tls13Default", "rsa", "", caAES_256_GCM_SHA384, spTls13},
    {"Tls13Aes128Gcm", "rsa", "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", caAES_128_GCM_SHA256, spTls13},
    {"Tls13ChaChaEcdsa", "ec", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256",
     caCHACHA20_POLY1305_SHA256, spTls13},
    {"Tls13Ffdhe2048", "rsa", "-tls1_3 -groups ffdhe2048", caAES_256_GCM_SHA384, spTls13},
    {"Tls13P384", "ec", "-tls1_3 -groups P-384:P-256", caAES_256_GCM_SHA384, spTls13},
    {"Tls13HelloRetry", "rsa", "-tls1_3 -groups X448:P-256", caAES_256_GCM_SHA384, spTls13},
};

class TlsServerSuites : public testing::TestWithParam<TServerSuiteCase> {};

}  // namespace

// Each version and suite s_client and gnutls-cli allow: the client verifies our chain and
// name, a long line and a short one go to our server and come back reversed, and the
// session names the suite.
TEST_P(TlsServerSuites, Handshake) {
    const auto& c = GetParam();
    const bool gnutls = std::string_view(c.Args).starts_with("NORMAL");
    if (!HaveProgram(gnutls ? "gnutls-cli" : "openssl")) {
        GTEST_SKIP() << (gnutls ? "gnutls-cli" : "openssl") << " is not installed";
    }
    ASSERT_TRUE(TPeerCerts::Get().Ok);
    TOurServer server(c.Leaf, ServerOptions());
    const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
    const auto result = RunCommand(ClientCommand(c, server.Port), gnutls ? std::vector<uint8_t>{} : input);
    server.Join();
    if (gnutls) {
        EXPECT_NE(result.Output.find(kAnswer), std::string::npos) << result.Output;  // after gnutls-cli's own lines
    } else {
        EXPECT_EQ(result.Output, kAnswer);
    }
    EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
    ASSERT_NE(server.Session, nullptr);
    EXPECT_EQ(server.Session->CipherSuite, c.Expected);
    EXPECT_EQ(server.Session->Protocol, c.Protocol);
    EXPECT_EQ(server.Session->ExtendedMasterSecretUsed, c.Protocol != spTls13);
}

INSTANTIATE_TEST_SUITE_P(Openssl, TlsServerSuites, testing::ValuesIn(kOpensslSuites),
                         [](const auto& info) { return std::string(info.param.Name); });

namespace {

const TServerSuiteCase kGnutlsSuites[] = {
    {"Tls13Aes128Gcm", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM", caAES_128_GCM_SHA256, spTls13},
    {"Tls13ChaChaFfdhe", "ec", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-FFDHE3072",
     caCHACHA20_POLY1305_SHA256, spTls13},
    {"Tls12EcdheRsaGcm", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-256-GCM",
     caECDHE_RSA_AES_256_GCM_SHA384, spTls12},
    {"Tls12EcdheEcdsaChaCha", "ec",
     "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+CHACHA20-POLY1305",
     caECDHE_ECDSA_CHACHA20_POLY1305_SHA256, spTls12},
    {"Tls12DheGcm", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+DHE-RSA:-CIPHER-ALL:+AES-128-GCM",
     caDHE_RSA_AES_128_GCM_SHA256, spTls12},
    {"Tls12RsaCbc", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+RSA:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1",
     caRSA_AES_128_CBC_SHA, spTls12},
    {"Tls11EcdheRsaCbc", "rsa",
     "NORMAL:-VERS-ALL:+VERS-TLS1.1:-KX-ALL:+ECDHE-RSA:-CIPHER-ALL:+AES-256-CBC:-MAC-ALL:+SHA1",
     caECDHE_RSA_AES_256_CBC_SHA, spTls11},
    {"Tls10DheCbc", "rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.0:-KX-ALL:+DHE-RSA:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA1",
     caDHE_RSA_AES_128_CBC_SHA, spTls1},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Gnutls, TlsServerSuites, testing::ValuesIn(kGnutlsSuites),
                         [](const auto& info) { return std::string(info.param.Name); });

namespace {

// The tests with openssl as the client: skipped without it; the certificates made once.
class TlsServerPeer : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(TPeerCerts::Get().Ok);
    }
};

}  // namespace

// Client certificates asked for by our server (-cert/-key): one for clientAuth goes
// through and becomes the session's peer, in TLS 1.3 (s_client refuses a CertificateRequest
// without signature_algorithms, and one with a context during the handshake) and also in
// TLS 1.0 (whose CertificateVerify signs MD5+SHA-1); one whose extended key usage lacks clientAuth is refused with
// bad_certificate; a client without one goes on unauthenticated.
TEST_F(TlsServerPeer, ClientCertificates) {
    const auto& certs = TPeerCerts::Get();
    struct TCase {
        const char* Name;
        const char* Client;  // the leaf s_client presents; empty: none
        const char* Version;
        bool Accepted;
    };
    const TCase cases[] = {
        {"ClientAuthTls13", "client", "-tls1_3", true},
        {"ClientAuthTls12", "client", "-tls1_2", true},
        {"ClientAuthTls10", "client", "-tls1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", true},
        {"ServerAuthOnlyRefused", "serveronly", "-tls1_2", false},
        {"ServerAuthOnlyRefusedTls13", "serveronly", "-tls1_3", false},
        {"NoCertificate", "", "-tls1_2", true},
        {"NoCertificateTls13", "", "-tls1_3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.RequestClientCertificate = true;
        TOurServer server("rsa", options);
        std::string args = std::string("-quiet ") + c.Version;
        if (*c.Client != '\0') {
            args += std::string(" -cert ") + certs.Path(std::string(c.Client) + ".pem") + " -key " +
                    certs.Path(std::string(c.Client) + ".key");
        }
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const auto result = RunCommand(SClient(server.Port, args) + " 2>&1", input);
        server.Join();
        if (c.Accepted) {
            EXPECT_NE(result.Output.find(kAnswer), std::string::npos) << result.Output;
            EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
            ASSERT_NE(server.Session, nullptr);
            EXPECT_EQ(server.Session->RemoteCertificate != nullptr, *c.Client != '\0');
        } else {
            EXPECT_EQ(result.Output.find(kAnswer), std::string::npos) << result.Output;
            EXPECT_NE(result.Output.find("bad certificate"), std::string::npos) << result.Output;
            EXPECT_TRUE(server.Error.has_value());
        }
    }
}

// Handshakes that share nothing end with the alert that says why, on both sides: no
// version in common; an ECDSA certificate whose curve the client's groups lack (RFC 8422
// 5.1); an anonymous suite, which we never choose even when our options list it.
TEST_F(TlsServerPeer, NothingShared) {
    struct TCase {
        const char* Name;
        const char* Leaf;
        const char* Args;
        TScSSLProtocols Ours;
        std::vector<TScSSLCipherAlgorithm> Suites;
        const char* Alert;  // as s_client reports it
        TScErrorCode Error;
    };
    const TCase cases[] = {
        {"NoCommonVersion", "rsa", "-tls1_1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", {spTls12}, {},
         "protocol version", seNotAgreeOnProtocol},
        {"EcdsaCurveNotOffered", "ec", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 -groups X25519", {}, {},
         "handshake failure", seVerifyEncAlgFailed},
        {"AnonymousNeverChosen", "rsa", "-tls1_2 -cipher ADH-AES128-SHA:AECDH-AES128-SHA:@SECLEVEL=0", {},
         {caAnon_AES_128_CBC_SHA, caECDHE_RSA_AES_128_GCM_SHA256}, "handshake failure", seVerifyEncAlgFailed},
        // RFC 5246 7.4.1.4.1: no scheme the client offered that we sign with (SHA-1 we refuse).
        {"OnlySha1SchemeOffered", "rsa", "-sigalgs RSA+SHA1 -cipher 'DEFAULT:@SECLEVEL=0'", {}, {},
         "handshake failure", seInvalidSignatureSchemeAlgorithm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.Protocols = c.Ours;
        options.CipherAlgorithms = c.Suites;
        TOurServer server(c.Leaf, options);
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const auto result = RunCommand(SClient(server.Port, std::string("-quiet ") + c.Args) + " 2>&1", input);
        server.Join();
        EXPECT_NE(result.Output.find(c.Alert), std::string::npos) << result.Output;
        EXPECT_EQ(server.Error, c.Error);
    }
}

// RFC 7507: a client retrying below our highest version with TLS_FALLBACK_SCSV gets
// inappropriate_fallback; at our highest version, or when we speak nothing higher, the
// signal changes nothing.
TEST_F(TlsServerPeer, FallbackSignal) {
    struct TCase {
        const char* Name;
        const char* Args;
        TScSSLProtocols Ours;
        bool Refused;
    };
    const TCase cases[] = {
        {"BelowHighest", "-tls1_1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", {spTls1, spTls11, spTls12}, true},
        {"TwoBelow", "-tls1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", {spTls1, spTls11, spTls12}, true},
        {"AtHighest", "-tls1_2", {spTls1, spTls11, spTls12}, false},
        {"OursEndsThere", "-tls1_1 -cipher ECDHE-RSA-AES128-SHA:@SECLEVEL=0", {spTls1, spTls11}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.Protocols = c.Ours;
        TOurServer server("rsa", options);
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const auto result =
            RunCommand(SClient(server.Port, std::string("-quiet -fallback_scsv ") + c.Args) + " 2>&1", input);
        server.Join();
        if (c.Refused) {
            EXPECT_NE(result.Output.find("inappropriate fallback"), std::string::npos) << result.Output;
            EXPECT_EQ(server.Error, seNotAgreeOnProtocol);
        } else {
            EXPECT_NE(result.Output.find(kAnswer), std::string::npos) << result.Output;
            EXPECT_EQ(server.Error, std::nullopt);
        }
    }
}

// s_client's R asks to renegotiate: we answer no_renegotiation at once (s_client then ends
// with "no renegotiation") rather than leaving the client waiting for a ServerHello.
TEST_F(TlsServerPeer, RefusedRenegotiationIsAnswered) {
    TOurServer server("rsa", ServerOptions(), 1, 1);
    const auto result = RunCommand("(printf 'R\\n'; sleep 2) | " + SClient(server.Port, "-tls1_2") + " 2>&1", {});
    server.Join();
    EXPECT_NE(result.Output.find("RENEGOTIATING"), std::string::npos) << result.Output;
    EXPECT_NE(result.Output.find("no renegotiation"), std::string::npos) << result.Output;
}

// DHE with ffdhe2048 against s_client, connection after connection: one premaster in 256
// is a byte short (its leading zero stripped, RFC 5246 8.1.2), and every handshake must
// still agree on the Finished.
TEST_F(TlsServerPeer, ManyDheHandshakes) {
    constexpr int runs = 300;
    TOurServer server("rsa", ServerOptions(), runs, 1);
    const std::string one = SClient(server.Port, "-quiet -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256 -groups ffdhe2048");
    const auto result = RunCommand("for i in $(seq " + std::to_string(runs) + "); do echo olleh | " + one +
                                       " 2>/dev/null; done",
                                   {});
    server.Join();
    EXPECT_EQ(server.Served, runs);
    EXPECT_EQ(std::count(result.Output.begin(), result.Output.end(), '\n'), runs);
    EXPECT_EQ(result.Output.substr(0, 6), "hello\n");
}

// The DHE premaster with a leading zero byte: a client exponent is searched for whose
// shared value starts with a zero byte; the premaster is that value without it (255
// bytes for ffdhe2048), and the client's own computation agrees. Client values outside
// 1 < Yc < p - 1, or longer than p, are illegal_parameter.
TEST(TlsServerPremaster, DheLeadingZero) {
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{64});
    TTLSKeyShareExtension share;
    const uint16_t group = 0x0100;
    const auto& ours = share.AddGroup(group, *random);
    const TBigInteger& p = TScLayersHelper::GetGroupPrime(ffDHE2048);
    const auto ys = TBigInteger::CreateFromBytes(ours.KeyExchange);
    std::optional<int64_t> found;
    for (int64_t y = 65537; y < 65537 + 4096 && !found; ++y) {
        const auto z = ys.ModPow(TBigInteger::CreateFromInt64(y), p, TExponentPrivacy::epPublic);
        if (z.GetBytes().size() < 256) {
            found = y;
        }
    }
    ASSERT_TRUE(found.has_value());
    const auto y = TBigInteger::CreateFromInt64(*found);
    const auto yc = TScLayersHelper::GetGroupGenerator().ModPow(y, p, TExponentPrivacy::epPublic).GetBytes();
    const auto expected = ys.ModPow(y, p, TExponentPrivacy::epPublic).GetBytes();
    const auto premaster = TServerHandshakeLayer::DhePremaster(group, share, yc);
    EXPECT_LT(premaster.size(), 256u);
    EXPECT_EQ(std::vector<uint8_t>(premaster.begin(), premaster.end()), expected);

    const auto pMinus1 = p.SubtractInt(1).GetBytes();
    std::vector<uint8_t> tooLong(257, 0);
    tooLong[256] = 2;
    const std::vector<std::vector<uint8_t>> refused{
        {}, {0}, {1}, pMinus1, p.GetBytes(), tooLong};
    for (const auto& value : refused) {
        try {
            TServerHandshakeLayer::DhePremaster(group, share, value);
            ADD_FAILURE() << "accepted a client value of " << value.size() << " bytes";
        } catch (const EScProtocolError& e) {
            EXPECT_EQ(e.Alert(), adIllegalParameter);
        }
    }
}

// The RSA premaster's choice: the decrypted message only when the padding was right, it is
// 48 bytes and starts with the hello's version; otherwise the stand-in, whole.
TEST(TlsServerPremaster, RsaSelection) {
    std::vector<uint8_t> block(256, 0x5A);
    block[0] = 3;
    block[1] = 3;
    std::array<uint8_t, 48> standIn{};
    standIn.fill(0xC3);
    struct TCase {
        const char* Name;
        size_t BlockSize;
        size_t Length;
        uint8_t Valid;
        uint8_t Major, Minor;
        bool Message;
    };
    const TCase cases[] = {
        {"Good", 256, 48, 0xFF, 3, 3, true},
        {"BadPadding", 256, 48, 0x00, 3, 3, false},
        {"Short", 256, 47, 0xFF, 3, 3, false},
        {"Long", 256, 49, 0xFF, 3, 3, false},
        {"OtherMinor", 256, 48, 0xFF, 3, 1, false},
        {"OtherMajor", 256, 48, 0xFF, 2, 3, false},
        {"TinyKey", 40, 48, 0xFF, 3, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::array<uint8_t, 48> out{};
        const auto mask = tlsrsa::SelectPremaster(std::span(block).first(c.BlockSize), c.Length, c.Valid, c.Major,
                                                  c.Minor, standIn, out);
        EXPECT_EQ(mask, c.Message ? 0xFF : 0x00);
        if (c.Message) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), block.begin()));
        } else {
            EXPECT_EQ(out, standIn);
        }
    }
}

#ifdef SCTLSSERVER_PATH
// The tool server (tools/sctlsserver) for scripts and benchmarks: it sends a million bytes
// to s_client over TLS 1.3, and counts what s_client sends it over TLS 1.2.
TEST_F(TlsServerPeer, ToolServer) {
    const auto& certs = TPeerCerts::Get();
    struct TCase {
        const char* Name;
        std::vector<std::string> Mode;
        std::string Input;
        const char* Client;
        std::string Expected;
    };
    const TCase cases[] = {
        {"Send", {"-tls1_3", "-send", "1000000"}, "", "-tls1_3", std::string()},
        {"Receive", {"-tls1_2", "-recv", "100000"}, std::string(100000, 'r'), "-tls1_2", "ok 100000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv{SCTLSSERVER_PATH, "-cert", certs.Path("rsa.pem"), "-key", certs.Path("rsa.key")};
        argv.insert(argv.end(), c.Mode.begin(), c.Mode.end());
        const auto log = certs.Dir / (std::string("tool-") + c.Name + ".log");
        TPeerProcess tool(argv, log);
        // The tool picks a free port and says which: "ACCEPT <port>".
        int port = 0;
        for (int wait = 0; wait < 200 && port == 0; ++wait) {
            std::ifstream in(log);
            std::string word;
            if (in >> word >> port && word == "ACCEPT") {
                break;
            }
            port = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(port, 0);
        const auto input = std::vector<uint8_t>(c.Input.begin(), c.Input.end());
        const auto result = RunCommand(SClient(port, std::string("-quiet ") + c.Client), input);
        if (c.Expected.empty()) {
            EXPECT_EQ(result.Output.size(), 1000000u);
            EXPECT_EQ(result.Output.substr(0, 5), "abcde");
        } else {
            EXPECT_EQ(result.Output, c.Expected);
        }
    }
}
#endif

namespace {

std::unique_ptr<TSecureSocket> OurClient(int port, const TScSecurityOptions& options) {
    auto socket = std::make_unique<TSecureSocket>(
        std::make_unique<TCRVioTcp>(nullptr, "", "127.0.0.1", port, TIPVersion::ivIPv4));
    socket->SetSecurityOptions(options);
    socket->Connect(nullptr);
    socket->SetIsSecure(true);
    return socket;
}

TScSecurityOptions OurClientOptions() {
    TScSecurityOptions options;
    options.HostName = "localhost";
    options.CACertificate = TPeerCerts::Get().Ca();
    options.Timeout = 10000;
    return options;
}

std::string ServerExchange(TSecureSocket& socket, const std::string& line) {
    return halvik::test::Exchange([&](std::span<const uint8_t> b) { return socket.Write(b); },
                                  [&](std::span<uint8_t> b) { return socket.ReadNoWait(b); }, line);
}

}  // namespace

// Resumption with s_client: the first connection keeps its session (-sess_out), the second
// offers it (-sess_in) and our server resumes it: a TLS 1.2 ticket in an abbreviated
// handshake, a TLS 1.3 ticket's PSK with a fresh key share (also after a
// HelloRetryRequest, whose second hello carries a new binder). Without tickets (s_client
// then keeps no session: we issue no session ids), or with a
// ticket past its lifetime (the clock moved on by more than its 600 s), the second
// handshake is full; data goes both ways each time.
TEST_F(TlsServerPeer, ResumptionWithOpenssl) {
    struct TCase {
        const char* Name;
        const char* Args;
        int Tickets;
        bool ClockJump;
        bool Reused;
    };
    const TCase cases[] = {
        {"TicketTls12", "-tls1_2", 1, false, true},
        {"TicketTls12Rsa", "-tls1_2 -cipher AES128-GCM-SHA256", 1, false, true},
        {"PskTls13", "-tls1_3", 2, false, true},
        {"PskTls13Chacha", "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", 1, false, true},
        {"PskTls13AfterHelloRetry", "-tls1_3 -groups X448:P-256", 2, false, true},
        {"NoTicketsTls12", "-tls1_2", 0, false, false},
        {"NoTicketsTls13", "-tls1_3", 0, false, false},
        {"ExpiredTicketTls12", "-tls1_2", 1, true, false},
        {"ExpiredTicketTls13", "-tls1_3", 1, true, false},
    };
    static int64_t jump = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.TicketCount = c.Tickets;
        TOurServer server("rsa", options, 2);
        const auto file = TPeerCerts::Get().Dir / (std::string("session-") + c.Name + ".pem");
        std::filesystem::remove(file);
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const std::string args = std::string("-ign_eof ") + c.Args;
        const auto first = RunCommand(SClient(server.Port, args + " -sess_out " + file.string()) + " 2>&1", input);
        EXPECT_NE(first.Output.find(kAnswer), std::string::npos) << first.Output;
        EXPECT_NE(first.Output.find("\nNew, "), std::string::npos) << first.Output;
        // Without a ticket s_client has no session it could resume, and writes none.
        EXPECT_EQ(std::filesystem::exists(file), c.Tickets > 0);
        const std::string offered = std::filesystem::exists(file) ? " -sess_in " + file.string() : "";
        if (c.ClockJump) {
            jump = 700;
            TScSessionTickets::SetClockForTest([] { return static_cast<int64_t>(std::time(nullptr)) + jump; });
        }
        const auto second = RunCommand(SClient(server.Port, args + offered) + " 2>&1", input);
        TScSessionTickets::SetClockForTest(nullptr);
        server.Join();
        EXPECT_NE(second.Output.find(kAnswer), std::string::npos) << second.Output;
        EXPECT_NE(second.Output.find(c.Reused ? "\nReused, " : "\nNew, "), std::string::npos) << second.Output;
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_EQ(server.Served, 2);
        ASSERT_NE(server.Session, nullptr);
        EXPECT_EQ(server.Session->RemoteCertificate, nullptr);
    }
}

// The server's own hand in its tickets, with s_client -sess_out and -sess_in: OnEncodeTicket
// makes the ticket and OnDecodeTicket takes it back (the session resumes; a decode that says
// no gives a full handshake); the key handlers protect the built-in ticket with a key of
// ours and find it again by its name (a lookup that finds nothing gives a full handshake).
TEST_F(TlsServerPeer, TicketHooks) {
    struct TCase {
        const char* Name;
        const char* Args;
        bool Keys;    // the key handlers, else encode and decode
        bool Accept;  // the decode or lookup finds the ticket
    };
    const TCase cases[] = {
        {"EncodeDecodeTls12", "-tls1_2", false, true}, {"EncodeDecodeTls13", "-tls1_3", false, true},
        {"DecodeRefusesTls12", "-tls1_2", false, false}, {"KeysTls12", "-tls1_2", true, true},
        {"KeysTls13", "-tls1_3", true, true},           {"KeyNotFoundTls13", "-tls1_3", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        struct TState {
            std::mutex Lock;
            std::vector<std::pair<std::vector<uint8_t>, TScTicketContents>> Issued;
            int Made = 0;
            int Judged = 0;
        };
        auto state = std::make_shared<TState>();
        const std::array<uint8_t, 16> name{'h', 'a', 'l', 'v', 'i', 'k', '-', 't', 'i', 'c', 'k', 'e', 't', 'k', 'e', 'y'};
        const std::array<uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        auto options = ServerOptions();
        options.TicketCount = 1;
        if (c.Keys) {
            options.TicketKeyHandler = [state, name, key](auto& outName, auto& outKey) {
                std::scoped_lock lock(state->Lock);
                ++state->Made;
                outName = name;
                outKey = key;
            };
            options.TicketKeyLookupHandler = [state, name, key, accept = c.Accept](std::span<const uint8_t> asked,
                                                                                  auto& outKey) {
                std::scoped_lock lock(state->Lock);
                ++state->Judged;
                if (!accept || !std::equal(asked.begin(), asked.end(), name.begin())) {
                    return false;
                }
                outKey = key;
                return true;
            };
        } else {
            options.OnEncodeTicket = [state](const TScTicketContents& contents, std::vector<uint8_t>& ticket) {
                std::scoped_lock lock(state->Lock);
                const std::string text = "our-ticket-" + std::to_string(++state->Made);
                ticket.assign(text.begin(), text.end());
                state->Issued.emplace_back(ticket, contents);
            };
            options.OnDecodeTicket = [state, accept = c.Accept](std::span<const uint8_t> ticket,
                                                                TScTicketContents& contents, bool& valid) {
                std::scoped_lock lock(state->Lock);
                ++state->Judged;
                for (const auto& [issued, kept] : state->Issued) {
                    if (accept && std::equal(ticket.begin(), ticket.end(), issued.begin(), issued.end())) {
                        contents = kept;
                        valid = true;
                    }
                }
            };
        }
        TOurServer server("rsa", options, 2);
        const auto file = TPeerCerts::Get().Dir / (std::string("hooks-") + c.Name + ".pem");
        std::filesystem::remove(file);
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const std::string args = std::string("-ign_eof ") + c.Args;
        const auto first = RunCommand(SClient(server.Port, args + " -sess_out " + file.string()) + " 2>&1", input);
        EXPECT_NE(first.Output.find(kAnswer), std::string::npos) << first.Output;
        ASSERT_TRUE(std::filesystem::exists(file));
        const auto second = RunCommand(SClient(server.Port, args + " -sess_in " + file.string()) + " 2>&1", input);
        server.Join();
        EXPECT_NE(second.Output.find(kAnswer), std::string::npos) << second.Output;
        EXPECT_NE(second.Output.find(c.Accept ? "\nReused, " : "\nNew, "), std::string::npos) << second.Output;
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        std::scoped_lock lock(state->Lock);
        EXPECT_GE(state->Made, 1);
        EXPECT_GE(state->Judged, 1);
    }
}

// Our TLS 1.2 client against our server: the ticket it got resumes its session (the same
// master secret); a server without tickets gives it none and no session id, so its saved
// session resumes nothing and the next handshake is full.
TEST_F(TlsServerPeer, ResumptionWithOurClient) {
    struct TCase {
        const char* Name;
        int Tickets;
        std::vector<TScSSLCipherAlgorithm> Suites;
        bool Resumed;
    };
    const TCase cases[] = {
        {"TicketEcdhe", 1, {}, true},
        {"TicketDheCbc", 1, {caDHE_RSA_AES_128_CBC_SHA256}, true},
        {"NoTickets", 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.TicketCount = c.Tickets;
        TOurServer server("rsa", options, 2, 1);
        auto client = OurClientOptions();
        client.CipherAlgorithms = c.Suites;
        auto first = OurClient(server.Port, client);
        EXPECT_EQ(ServerExchange(*first, "first"), "tsrif\n");
        const auto saved = first->GetSessionInfo();
        first->Shutdown();
        first->Disconnect();
        ASSERT_TRUE(saved->Valid);
        EXPECT_EQ(saved->Tickets.empty(), c.Tickets == 0);
        EXPECT_TRUE(saved->SessionID.empty());

        client.SessionInfo = saved.get();
        auto second = OurClient(server.Port, client);
        EXPECT_EQ(ServerExchange(*second, "second"), "dnoces\n");
        const auto resumed = second->GetSessionInfo();
        second->Shutdown();
        second->Disconnect();
        server.Join();
        EXPECT_EQ(resumed->MasterSecret == saved->MasterSecret, c.Resumed);
        EXPECT_EQ(resumed->CipherSuite, saved->CipherSuite);
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_EQ(server.Served, 2);
    }
}

// RFC 8446 4.6.1: a session resumes only for a host its server's certificate names. A
// session of a.test is handed over (SetSessionInfo) to a client set to another host: where
// the certificate names that host too, it resumes; where it does not, the client offers
// nothing, makes a full handshake and refuses the certificate by its name, as it would
// without the session. A client that checks no certificate resumes it for any host. Against openssl s_server (TLS 1.2 session id and ticket, TLS 1.3)
// and our own server (tickets, TLS 1.2 and 1.3). A resumed handshake carries no
// Certificate: the session keeps the certificate it was handed.
TEST_F(TlsServerPeer, HandedOverSessionResumesOnlyForNamedHosts) {
    struct TServerRow {
        const char* Name;
        std::vector<std::string> Openssl;  // s_server's switches; empty: our server
        TScSSLProtocol Protocol;
    };
    const TServerRow servers[] = {
        {"OpensslSessionIdTls12", {"-tls1_2", "-no_ticket"}, spTls12},
        {"OpensslTicketTls12", {"-tls1_2"}, spTls12},
        {"OpensslTls13", {"-tls1_3"}, spTls13},
        {"OursTicketTls12", {}, spTls12},
        {"OursTls13", {}, spTls13},
    };
    struct THostRow {
        const char* Leaf;
        const char* Host;  // of the second client; the first is a.test
        bool Trusting;     // the second client checks no certificate (TrustServerCertificate)
        bool Resumes;
    };
    const THostRow hosts[] = {
        {"a-only", "a.test", false, true},
        {"a-only", "b.test", false, false},
        {"a-and-b", "b.test", false, true},
        // A client that checks no name has none to check on resumption either.
        {"a-only", "b.test", true, true},
    };
    const auto& certs = TPeerCerts::Get().Certs();
    for (const auto& s : servers) {
        for (const auto& h : hosts) {
            SCOPED_TRACE(std::string(s.Name) + " " + h.Leaf + " " + h.Host + (h.Trusting ? " trusting" : ""));
            std::unique_ptr<TOurServer> ours;
            std::unique_ptr<TServer> openssl;
            int port = 0;
            if (s.Openssl.empty()) {
                auto options = ServerOptions();
                options.TicketCount = 1;
                ours = std::make_unique<TOurServer>(h.Leaf, options, 2, 1);
                port = ours->Port;
            } else {
                openssl = std::make_unique<TServer>(certs, h.Leaf, s.Openssl);
                ASSERT_TRUE(openssl->Up);
                port = openssl->Port;
            }
            auto first = MakeClient(certs, port, "localhost", "a.test");
            first->SetProtocols({s.Protocol});
            first->SetTimeout(10);
            first->Connect();
            first->SetIsSecure(true);
            EXPECT_EQ(Exchange(*first, "first"), "tsrif\n");
            const auto session = first->GetSessionInfo();
            ASSERT_NE(session, nullptr);
            ASSERT_NE(session->RemoteCertificate, nullptr);
            first->Disconnect();

            auto second = MakeClient(certs, port, "localhost", h.Host);
            if (h.Trusting) {
                auto security = second->SecurityOptions();
                security.TrustServerCertificate = true;
                second->SetSecurityOptions(security);
            }
            second->SetTimeout(10);
            second->SetSessionInfo(*session);
            second->Connect();
            const auto error = CodeOf([&] {
                second->SetIsSecure(true);
                if (Exchange(*second, "second") != "dnoces\n") {
                    throw EScError(seInvalidMessage);
                }
            });
            if (h.Resumes) {
                EXPECT_EQ(error, std::nullopt) << ErrorMessage(error.value_or(seSuccess));
                const auto resumed = second->GetSessionInfo();
                ASSERT_NE(resumed, nullptr);
                EXPECT_EQ(resumed->Protocol, s.Protocol);
                EXPECT_EQ(resumed->RemoteCertificate, session->RemoteCertificate);
                if (s.Protocol == spTls12) {
                    EXPECT_EQ(resumed->MasterSecret, session->MasterSecret);
                }
            } else {
                EXPECT_EQ(error, seInvalidSubjectName);
            }
            second->Disconnect();
            if (ours) {
                ours->Join();
            }
        }
    }
}

namespace {

// After the handshake: a KeyUpdate of ours, tickets under the new keys, then 100,000
// tickets in a row, before the lines of the connection (which the client may already
// have sent).
void TicketBurst(TSecureSocket&, TServerHandshakeLayer& layer) {
    layer.SendKeyUpdate(kurUpdateNotRequested);
    layer.SendNewSessionTickets(3);
    layer.SendNewSessionTickets(100000);
}

// The ticket bursts take long on a crowded machine: a suite (and time limit) of their own.
class TlsServerTickets : public TlsServerPeer {};

}  // namespace

// Post-handshake messages from our server in TLS 1.3: tickets after a KeyUpdate, then
// 100,000 tickets in a row; s_client takes them all and the lines still come back.
TEST_F(TlsServerTickets, BurstToOpenssl) {
    auto options = ServerOptions();
    options.TicketCount = 2;
    TOurServer server("rsa", options, 1, 2, TicketBurst);
    const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
    const auto result = RunCommand(SClient(server.Port, "-quiet -tls1_3", 250), input);
    server.Join();
    EXPECT_EQ(result.Output, kAnswer);
    EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
    EXPECT_EQ(server.Served, 1);
}

// The same burst to our TLS 1.3 client: every message is taken in this order, data goes
// both ways, and the session keeps only the newest tickets (at most 8), so 100,000 of
// them leave its memory flat.
TEST_F(TlsServerTickets, BurstToOurClient) {
    auto options = ServerOptions();
    options.TicketCount = 2;
    TOurServer server("rsa", options, 1, 2, TicketBurst);
    auto client = OurClientOptions();
    client.Protocols = {spTls13};
    // The first line comes back only after the whole burst, which takes longer than the usual
    // 10 s under a sanitizer on a crowded machine.
    client.Timeout = 120000;
    auto socket = OurClient(server.Port, client);
    EXPECT_EQ(ServerExchange(*socket, "first"), "tsrif\n");
    EXPECT_EQ(ServerExchange(*socket, "second"), "dnoces\n");
    const auto session = socket->GetSessionInfo();
    socket->Shutdown();
    socket->Disconnect();
    server.Join();
    EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Protocol, spTls13);
    EXPECT_GE(session->Tickets.size(), 1u);
    EXPECT_LE(session->Tickets.size(), 8u);
}

// Our client's DHE against our server with ffdhe2048, connection after connection: one
// premaster in 256 has a leading zero byte, which both ends strip (RFC 5246 8.1.2), so
// about 8 of these 2,000 handshakes use a 255-byte premaster; every one must agree on the
// Finished and carry a line both ways.
TEST(TlsServerDhe, ManyHandshakesWithOurClient) {
    ASSERT_TRUE(TPeerCerts::Get().Ok);
    constexpr int runs = 2000;
    TOurServer server("rsa", ServerOptions(), runs, 1);
    auto client = OurClientOptions();
    client.CipherAlgorithms = {caDHE_RSA_AES_128_GCM_SHA256};
    int exchanged = 0;
    for (int i = 0; i < runs; ++i) {
        auto socket = OurClient(server.Port, client);
        exchanged += ServerExchange(*socket, "olleh") == "hello\n" ? 1 : 0;
        if (i == 0) {
            const auto session = socket->GetSessionInfo();
            EXPECT_EQ(session->CipherSuite, caDHE_RSA_AES_128_GCM_SHA256);
        }
        socket->Shutdown();
        socket->Disconnect();
    }
    server.Join();
    EXPECT_EQ(exchanged, runs);
    EXPECT_EQ(server.Served, runs);
}

namespace {

// A loopback relay for one connection that keeps every byte of each direction.
class TRecordingRelay {
public:
    explicit TRecordingRelay(int target) {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Port = BindLoopback(FListen, false);
        ::listen(FListen, 1);
        FThread = std::jthread([this, target] { Run(target); });
    }
    ~TRecordingRelay() {
        ::shutdown(FListen, SHUT_RDWR);
        FThread = {};
        ::close(FListen);
    }
    // After the connection ended.
    void Join() {
        if (FThread.joinable()) {
            FThread.join();
        }
    }

    int Port = 0;
    std::vector<uint8_t> ClientToServer, ServerToClient;
    // While set, the server's bytes wait in the relay (the client's still pass); Holding
    // says that the relay reads none of them from now on.
    std::atomic<bool> HoldServerToClient{false};
    std::atomic<bool> Holding{false};
    // Bytes passed from the client so far (any thread).
    std::atomic<size_t> ClientBytes{0};

private:
    void Run(int target) {
        const int client = ::accept(FListen, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            std::array<uint8_t, 16384> buffer{};
            auto idleSince = std::chrono::steady_clock::now();
            for (bool open = true; open && std::chrono::steady_clock::now() - idleSince < std::chrono::seconds(20);) {
                const bool hold = HoldServerToClient.load();
                Holding = hold;
                fds[1].events = hold ? 0 : POLLIN;
                if (::poll(fds, 2, 50) <= 0) {
                    continue;
                }
                idleSince = std::chrono::steady_clock::now();
                for (int i = 0; i < 2 && open; ++i) {
                    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || (i == 1 && hold)) {
                        continue;
                    }
                    const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                    if (n <= 0 || ::write(fds[1 - i].fd, buffer.data(), static_cast<size_t>(n)) != n) {
                        open = false;
                        break;
                    }
                    auto& kept = i == 0 ? ClientToServer : ServerToClient;
                    kept.insert(kept.end(), buffer.begin(), buffer.begin() + n);
                    if (i == 0) {
                        ClientBytes += static_cast<size_t>(n);
                    }
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    int FListen = -1;
    std::jthread FThread;
};

struct TRecord {
    uint8_t Type;
    std::vector<uint8_t> Body;
};

std::vector<TRecord> SplitRecords(std::span<const uint8_t> bytes) {
    std::vector<TRecord> records;
    for (size_t pos = 0; pos + 5 <= bytes.size();) {
        const size_t length = (size_t{bytes[pos + 3]} << 8) | bytes[pos + 4];
        if (pos + 5 + length > bytes.size()) {
            break;
        }
        records.push_back({bytes[pos], {bytes.begin() + pos + 5, bytes.begin() + pos + 5 + length}});
        pos += 5 + length;
    }
    return records;
}

// AES-128-CBC decryption by openssl enc, without padding removal.
std::vector<uint8_t> OpensslDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                    std::span<const uint8_t> ciphertext) {
    const auto result = RunCommand("openssl enc -d -aes-128-cbc -nopad -K " + ToHex(key) + " -iv " + ToHex(iv),
                                   ciphertext);
    return {result.Output.begin(), result.Output.end()};
}

std::vector<std::string> Ssl3Reference(std::span<const uint8_t> premaster, std::span<const uint8_t> clientRandom,
                                       std::span<const uint8_t> serverRandom, std::span<const uint8_t> transcript,
                                       std::span<const uint8_t> fragment) {
    const auto result = RunCommand(std::string(Python) + " " + SourceDir() + "/tests/security/ssl3_reference.py " +
                                       ToHex(premaster) + " " + ToHex(clientRandom) + " " + ToHex(serverRandom) + " " +
                                       ToHex(transcript) + " sha1 16 16 23 " + ToHex(fragment),
                                   {});
    std::istringstream lines(result.Output);
    std::vector<std::string> values(5);
    for (auto& value : values) {
        lines >> value;
    }
    return values;
}

std::vector<uint8_t> FromHexText(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

// SSL 3.0 on the wire, our client against our server (RSA key transport, AES-128-CBC-SHA,
// one application record per line): taken from the relay between them, the premaster
// (decrypted with the server's key from the ClientKeyExchange, which in SSL 3.0 is the
// ciphertext alone), the randoms and the handshake messages give, by an independent
// hashlib computation, a key block whose keys and IVs decrypt (openssl enc) both ends'
// Finished to the reference values and the client's line to the reference record MAC.
TEST_F(TlsServerPeer, Ssl3OnTheWire) {
    if (!HaveProgram(Python)) {
        GTEST_SKIP() << Python << " is not installed";
    }
    auto options = ServerOptions();
    options.Protocols = {spSsl3};
    TOurServer server("rsa", options, 1, 1);
    TRecordingRelay relay(server.Port);
    auto client = OurClientOptions();
    client.Protocols = {spSsl3};
    client.CipherAlgorithms = {caRSA_AES_128_CBC_SHA};
    client.DisableInsertEmptyFragment = true;  // the line in one record
    auto socket = OurClient(relay.Port, client);
    EXPECT_EQ(ServerExchange(*socket, "olleh"), "hello\n");
    const auto session = socket->GetSessionInfo();
    socket->Shutdown();
    socket->Disconnect();
    server.Join();
    relay.Join();
    EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Protocol, spSsl3);
    EXPECT_EQ(session->CipherSuite, caRSA_AES_128_CBC_SHA);
    EXPECT_FALSE(session->ExtendedMasterSecretUsed);

    // Each direction: handshake records in clear, change_cipher_spec, then protected records.
    const auto fromClient = SplitRecords(relay.ClientToServer);
    const auto fromServer = SplitRecords(relay.ServerToClient);
    auto clearHandshake = [](const std::vector<TRecord>& records, size_t& next) {
        std::vector<uint8_t> bytes;
        for (next = 0; next < records.size() && records[next].Type == 22; ++next) {
            bytes.insert(bytes.end(), records[next].Body.begin(), records[next].Body.end());
        }
        ++next;  // change_cipher_spec
        return bytes;
    };
    size_t clientNext = 0, serverNext = 0;
    const auto clientHandshake = clearHandshake(fromClient, clientNext);
    const auto serverHandshake = clearHandshake(fromServer, serverNext);
    ASSERT_GE(fromClient.size(), clientNext + 2);  // Finished, the line
    ASSERT_GE(fromServer.size(), serverNext + 1);  // Finished
    ASSERT_GT(clientHandshake.size(), 4u);
    const size_t helloLength = 4 + ((size_t{clientHandshake[1]} << 16) | (clientHandshake[2] << 8) | clientHandshake[3]);
    ASSERT_LT(helloLength, clientHandshake.size());
    const auto hello = std::span(clientHandshake).first(helloLength);
    const auto keyExchange = std::span(clientHandshake).subspan(helloLength);
    ASSERT_EQ(keyExchange[0], 16);  // ClientKeyExchange
    EXPECT_EQ(hello[4], 3);
    EXPECT_EQ(hello[5], 0);
    const auto clientRandom = hello.subspan(6, 32);
    const auto serverRandom = std::span(serverHandshake).subspan(6, 32);
    EXPECT_EQ(serverHandshake[4], 3);
    EXPECT_EQ(serverHandshake[5], 0);

    // SSL 3.0: the ciphertext is the whole body, with no length of its own.
    const auto key = TPeerCerts::Get().Keyed("rsa")->GetKey();
    ASSERT_EQ(keyExchange.size(), 4u + 256u);
    const auto decrypted = key->DecryptWithMask(keyExchange.subspan(4), pmPKCS2);
    ASSERT_EQ(decrypted.Valid, 0xFF);
    ASSERT_EQ(decrypted.Length, 48u);
    const auto premaster = std::span<const uint8_t>(decrypted.Block).first(48);
    EXPECT_EQ(premaster[0], 3);
    EXPECT_EQ(premaster[1], 0);

    std::vector<uint8_t> transcript(hello.begin(), hello.end());
    transcript.insert(transcript.end(), serverHandshake.begin(), serverHandshake.end());
    transcript.insert(transcript.end(), keyExchange.begin(), keyExchange.end());
    const std::string line = "olleh\n";
    const auto fragment = std::vector<uint8_t>(line.begin(), line.end());
    const auto reference = Ssl3Reference(premaster, clientRandom, serverRandom, transcript, fragment);
    const auto block = FromHexText(reference[1]);
    ASSERT_EQ(block.size(), 2u * (20 + 16 + 16));
    const auto clientKey = std::span(block).subspan(40, 16);
    const auto serverKey = std::span(block).subspan(56, 16);
    const auto clientIV = std::span(block).subspan(72, 16);
    const auto serverIV = std::span(block).subspan(88, 16);

    // The client's Finished (sequence 0) and its line (sequence 1, IV chained from the
    // Finished record): data, MAC, padding shorter than a block, its length last.
    const auto& finishedRecord = fromClient[clientNext].Body;
    const auto clientFinished = OpensslDecrypt(clientKey, clientIV, finishedRecord);
    ASSERT_EQ(clientFinished.size(), finishedRecord.size());
    ASSERT_GE(clientFinished.size(), 40u + 20u + 1u);
    EXPECT_EQ(ToHex(std::span(clientFinished).subspan(4, 36)), reference[3]);
    EXPECT_LT(clientFinished.back(), 16);
    const auto& lineRecord = fromClient[clientNext + 1].Body;
    const auto lineIV = std::span(finishedRecord).last(16);
    const auto plainLine = OpensslDecrypt(clientKey, lineIV, lineRecord);
    ASSERT_GE(plainLine.size(), fragment.size() + 20 + 1);
    EXPECT_EQ(std::vector<uint8_t>(plainLine.begin(), plainLine.begin() + 6), fragment);
    EXPECT_EQ(ToHex(std::span(plainLine).subspan(6, 20)), reference[2].substr(40));  // the MAC of sequence 1
    EXPECT_EQ(plainLine.size(), 32u);  // 6 + 20 + 5 bytes of padding + its length

    // The server's Finished covers the client's too.
    transcript.insert(transcript.end(), clientFinished.begin(), clientFinished.begin() + 40);
    const auto withClientFinished = Ssl3Reference(premaster, clientRandom, serverRandom, transcript, fragment);
    const auto serverFinished = OpensslDecrypt(serverKey, serverIV, fromServer[serverNext].Body);
    ASSERT_GE(serverFinished.size(), 40u);
    EXPECT_EQ(ToHex(std::span(serverFinished).subspan(4, 36)), withClientFinished[4]);
}

// SSL 3.0 handshakes of our client with our server, a line each way: RSA key transport and
// DHE, a client certificate (its CertificateVerify signs SSL 3.0's outer hashes keyed with
// the master secret), and neither end speaks SSL 3.0 unless its options name it.
TEST_F(TlsServerPeer, Ssl3Handshakes) {
    struct TCase {
        const char* Name;
        TScSSLProtocols Server, Client;
        TScSSLCipherAlgorithm Suite;
        bool ClientCertificate;
        std::optional<TScErrorCode> ServerError;  // none: accepted
    };
    // A server without SSL 3.0 refuses the hello; a client without it refuses the answer
    // with protocol_version, which the server hears.
    const TCase cases[] = {
        {"RsaSha1", {spSsl3}, {spSsl3}, caRSA_AES_256_CBC_SHA, false, std::nullopt},
        {"DheSha1", {spSsl3, spTls12}, {spSsl3}, caDHE_RSA_AES_128_CBC_SHA, false, std::nullopt},
        {"ClientCertificate", {spSsl3}, {spSsl3}, caRSA_AES_128_CBC_SHA, true, std::nullopt},
        {"ServerDefaultRefuses", {}, {spSsl3}, caRSA_AES_128_CBC_SHA, false, seNotAgreeOnProtocol},
        {"ClientDefaultRefuses", {spSsl3}, {}, caRSA_AES_128_CBC_SHA, false, seFailureAlert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.Protocols = c.Server;
        options.RequestClientCertificate = c.ClientCertificate;
        TOurServer server("rsa", options, 1, 1);
        auto client = OurClientOptions();
        client.Protocols = c.Client;
        client.CipherAlgorithms = {c.Suite};
        if (c.ClientCertificate) {
            client.OnCertificateRequest = [leaf = TPeerCerts::Get().Keyed("client")](const auto&, auto& list) { list = {leaf}; };
        }
        std::optional<TScErrorCode> error;
        std::unique_ptr<TScSSLSessionInfo> session;
        try {
            auto socket = OurClient(server.Port, client);
            EXPECT_EQ(ServerExchange(*socket, "olleh"), "hello\n");
            session = socket->GetSessionInfo();
            socket->Shutdown();
            socket->Disconnect();
        } catch (const EScError& e) {
            error = e.ErrorCode();
        }
        server.Join();
        if (!c.ServerError) {
            EXPECT_EQ(error, std::nullopt) << ErrorMessage(error.value_or(seInternalError));
            EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
            ASSERT_NE(session, nullptr);
            EXPECT_EQ(session->Protocol, spSsl3);
            EXPECT_EQ(session->CipherSuite, c.Suite);
            ASSERT_NE(server.Session, nullptr);
            EXPECT_EQ(server.Session->RemoteCertificate != nullptr, c.ClientCertificate);
        } else {
            // The end that refuses says why; the other hears the alert.
            EXPECT_EQ(error, c.ServerError == seNotAgreeOnProtocol ? seFailureAlert : seNotAgreeOnProtocol);
            EXPECT_EQ(server.Error, c.ServerError);
        }
    }
}

namespace {

// The longest record body of a direction.
size_t LongestRecord(std::span<const uint8_t> bytes) {
    size_t longest = 0;
    for (const auto& record : SplitRecords(bytes)) {
        longest = std::max(longest, record.Body.size());
    }
    return longest;
}

}  // namespace

// Record limits the client asks for, seen on the wire between the ends (the long line is 3,007
// bytes): max_fragment_length is echoed and both ends keep to it, in TLS 1.2 and (in
// EncryptedExtensions) TLS 1.3; record_size_limit limits what we send and is answered with
// ours when we have one, which then limits the client; asked for both, we answer only
// record_size_limit (our client refuses an answer of both).
TEST_F(TlsServerPeer, RecordLimits) {
    struct TCase {
        const char* Name;
        const char* OpensslArgs;  // empty: our TLS 1.2 client
        uint8_t FragmentCode;     // our client's max_fragment_length; 0: none
        uint16_t SizeLimit;       // our client's record_size_limit; 0: none
        int32_t OurLimit;         // the server's RecordSizeLimit
        size_t FromServer;        // the longest record body each way, at most
        size_t FromClientAtLeast, FromClientAtMost;
    };
    // A record's body is its data and up to 24 (GCM) or 17 (TLS 1.3) bytes more.
    const TCase cases[] = {
        {"FragmentTls12", "-tls1_2 -maxfraglen 512", 0, 0, 0, 512 + 24, 0, 512 + 24},
        {"FragmentTls13", "-tls1_3 -maxfraglen 1024", 0, 0, 0, 1024 + 17, 0, 1024 + 17},
        {"FragmentOurClient", "", 2, 0, 0, 1024 + 24, 0, 1024 + 24},
        {"SizeLimitAnswered", "", 0, 1000, 2000, 1000 + 24, 1100, 2000 + 24},
        {"SizeLimitNotAnswered", "", 0, 700, 0, 700 + 24, 3007, 3007 + 24},
        {"SizeLimitWinsOverFragment", "", 1, 700, 0, 700 + 24, 3007, 3007 + 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.RecordSizeLimit = c.OurLimit;
        TOurServer server("rsa", options, 1, 2);
        TRecordingRelay relay(server.Port);
        if (*c.OpensslArgs != '\0') {
            const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
            const auto result = RunCommand(SClient(relay.Port, std::string("-quiet ") + c.OpensslArgs), input);
            EXPECT_EQ(result.Output, kAnswer);
        } else {
            TTLSHelloExtensions asked;
            if (c.FragmentCode != 0) {
                auto fragment = std::make_unique<TTLSMaxFragmentLengthExtension>();
                fragment->Code = c.FragmentCode;
                asked.Add(std::move(fragment));
            }
            if (c.SizeLimit != 0) {
                auto limit = std::make_unique<TTLSRecordSizeLimitExtension>();
                limit->Limit = c.SizeLimit;
                asked.Add(std::move(limit));
            }
            auto client = OurClientOptions();
            client.ClientHelloExtensions = &asked;
            client.Protocols = {spTls12};
            client.CipherAlgorithms = {caECDHE_RSA_AES_128_GCM_SHA256};
            auto socket = OurClient(relay.Port, client);
            EXPECT_EQ(ServerExchange(*socket, "abc123" + kLongLine), kLongLine + "321cba\n");
            EXPECT_EQ(ServerExchange(*socket, "second"), "dnoces\n");
            socket->Shutdown();
            socket->Disconnect();
        }
        server.Join();
        relay.Join();
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_LE(LongestRecord(relay.ServerToClient), c.FromServer);
        const size_t fromClient = LongestRecord(relay.ClientToServer);
        EXPECT_GE(fromClient, c.FromClientAtLeast);
        EXPECT_LE(fromClient, c.FromClientAtMost);
    }
}

// AllowedGroups: the key exchange takes only those, in TLS 1.3 (with a HelloRetryRequest
// when the client's share is of another group) and TLS 1.2 (ECDHE, and DHE whose group the
// client does not name); a client that offers none of them is refused.
TEST_F(TlsServerPeer, AllowedGroups) {
    struct TCase {
        const char* Name;
        std::vector<uint16_t> Allowed;
        const char* Args;
        const char* TempKey;  // s_client's "Server Temp Key" line; empty: refused
    };
    const TCase cases[] = {
        {"Tls13HelloRetryToAllowed", {23}, "-tls1_3 -groups X25519:P-256", "ECDH, prime256v1, 256 bits"},
        {"Tls13FfdheOnly", {0x0100, 0x0101}, "-tls1_3 -groups X25519:ffdhe3072", "DH, 3072 bits"},
        {"Tls12EcdheSkipsX25519", {24}, "-tls1_2 -groups X25519:P-384", "ECDH, secp384r1, 384 bits"},
        {"Tls12DheNotNamed", {0x0101}, "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "DH, 3072 bits"},
        {"NoneShared", {25}, "-tls1_3 -groups X25519:P-256", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.AllowedGroups = c.Allowed;
        TOurServer server("rsa", options);
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const auto result = RunCommand(SClient(server.Port, std::string("-ign_eof ") + c.Args) + " 2>&1", input);
        server.Join();
        if (*c.TempKey != '\0') {
            EXPECT_NE(result.Output.find(std::string("Server Temp Key: ") + c.TempKey), std::string::npos)
                << result.Output;
            EXPECT_NE(result.Output.find(kAnswer), std::string::npos) << result.Output;
            EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        } else {
            EXPECT_NE(result.Output.find("handshake failure"), std::string::npos) << result.Output;
            EXPECT_EQ(server.Error, seVerifyKeyExAlgFailed);
        }
    }
}

// The CertificateRequest names the authorities of CertificateRequestCAs (TLS 1.2 in the
// message, TLS 1.3 in certificate_authorities), or none.
TEST_F(TlsServerPeer, CertificateRequestNamesAuthorities) {
    struct TCase {
        const char* Name;
        const char* Version;
        bool Named;
    };
    const TCase cases[] = {
        {"Tls12", "-tls1_2", true},
        {"Tls13", "-tls1_3", true},
        {"Tls12None", "-tls1_2", false},
        {"Tls13None", "-tls1_3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.RequestClientCertificate = true;
        if (c.Named) {
            options.CertificateRequestCAs = {TPeerCerts::Get().Ca(), TPeerCerts::Get().Keyed("rsa")};
        }
        TOurServer server("rsa", options);
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const auto result =
            RunCommand(SClient(server.Port, std::string("-ign_eof ") + c.Version) + " 2>&1", input);
        server.Join();
        EXPECT_NE(result.Output.find(kAnswer), std::string::npos) << result.Output;
        if (c.Named) {
            EXPECT_NE(result.Output.find("Acceptable client certificate CA names\nCN = " +
                                         TPeerCerts::Get().Certs().CaName + "\nCN = localhost\n"),
                      std::string::npos)
                << result.Output;
        } else {
            EXPECT_NE(result.Output.find("No client certificate CA names sent"), std::string::npos) << result.Output;
        }
    }
}

// AfterClientHello sees the client's extensions and may refuse: a hello whose ALPN names
// "refuse" gets handshake_failure, another goes on; the handler runs once per hello.
TEST_F(TlsServerPeer, AfterClientHello) {
    struct TCase {
        const char* Name;
        const char* Args;
        bool Refused;
    };
    const TCase cases[] = {
        {"AcceptedTls13", "-tls1_3 -alpn other", false},
        {"RefusedTls13", "-tls1_3 -alpn refuse", true},
        {"RefusedTls12", "-tls1_2 -alpn refuse", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        auto calls = std::make_shared<int>(0);
        options.AfterClientHello = [calls](const TTLSHelloExtensions& extensions, bool& accept) {
            ++*calls;
            for (size_t i = 0; i < extensions.Count(); ++i) {
                if (extensions.Items(i).GetExtensionType() == etApplicationLayerProtocolNegotiation) {
                    const auto& names =
                        static_cast<const TTLSApplicationLayerProtocolNegotiationExtension&>(extensions.Items(i))
                            .ProtocolNames;
                    accept = std::find(names.begin(), names.end(), "refuse") == names.end();
                }
            }
        };
        TOurServer server("rsa", options);
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const auto result = RunCommand(SClient(server.Port, std::string("-quiet ") + c.Args) + " 2>&1", input);
        server.Join();
        EXPECT_EQ(*calls, 1);
        if (c.Refused) {
            EXPECT_NE(result.Output.find("handshake failure"), std::string::npos) << result.Output;
            EXPECT_EQ(server.Error, seSSLNegotiationCommandFailed);
        } else {
            EXPECT_NE(result.Output.find(kAnswer), std::string::npos) << result.Output;
            EXPECT_EQ(server.Error, std::nullopt);
        }
    }
}

// Renegotiation up to TLS 1.2 (RFC 5746): with AllowClientRenegotiation a client's new hello
// (s_client's R) runs a second handshake over the first, whose renegotiation_info carries
// the verify_data: the hello handler runs twice and lines go both ways before and after.
TEST_F(TlsServerPeer, ClientRenegotiationAllowed) {
    struct TCase {
        const char* Name;
        const char* Args;
    };
    const TCase cases[] = {
        {"Tls12", "-tls1_2"},
        {"Tls10Rsa", "-tls1 -cipher AES128-SHA:@SECLEVEL=0"},
        {"Tls11Dhe", "-tls1_1 -cipher DHE-RSA-AES256-SHA:@SECLEVEL=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto options = ServerOptions();
        options.AllowClientRenegotiation = true;
        auto hellos = std::make_shared<int>(0);
        options.AfterClientHello = [hellos](const TTLSHelloExtensions&, bool&) { ++*hellos; };
        TOurServer server("rsa", options, 1, 2);
        const auto result = RunCommand("(printf 'eno\\n'; sleep 1; printf 'R\\n'; sleep 1; printf 'enil\\n'; sleep 2) | " +
                                           SClient(server.Port, c.Args) + " 2>&1",
                                       {});
        server.Join();
        EXPECT_NE(result.Output.find("one\n"), std::string::npos) << result.Output;
        EXPECT_NE(result.Output.find("RENEGOTIATING"), std::string::npos) << result.Output;
        EXPECT_NE(result.Output.find("line\n"), std::string::npos) << result.Output;
        EXPECT_EQ(result.Output.find("no renegotiation"), std::string::npos) << result.Output;
        EXPECT_EQ(*hellos, 2);
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_EQ(server.Served, 1);
    }
}

namespace {

// Our server's own renegotiation (HelloRequest, through the socket's Renegotiate) after
// each of the answered lines named.
TOurServer::TAfterLine RenegotiateAfter(std::vector<int> lines) {
    return [lines = std::move(lines)](TSecureSocket& socket, int answered) {
        if (std::find(lines.begin(), lines.end(), answered) != lines.end()) {
            socket.Renegotiate();
        }
    };
}

// Server options whose hello handler counts the client's hellos.
TScSecurityOptions CountingHellos(const std::shared_ptr<int>& hellos) {
    auto options = ServerOptions();
    options.AfterClientHello = [hellos](const TTLSHelloExtensions&, bool&) { ++*hellos; };
    return options;
}

// Three lines fed to s_client a second apart, so that each new handshake has ended before
// the next line goes.
std::string ThreeLinesTo(const std::string& client) {
    return "(printf 'one\\n'; sleep 1; printf 'two\\n'; sleep 1; printf 'three\\n'; sleep 2) | " + client + " 2>&1";
}

}  // namespace

// Our HelloRequest after the first and the second line: s_client answers each with a new
// hello under the keys in force (its renegotiation_info carrying the last verify_data), a
// full handshake follows, and every line goes both ways before, between and after.
TEST_F(TlsServerPeer, ServerRenegotiationWithOpenssl) {
    struct TCase {
        const char* Name;
        const char* Args;
    };
    const TCase cases[] = {
        {"Tls12", "-tls1_2"},
        {"Tls12Dhe", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256"},
        {"Tls10Rsa", "-tls1 -cipher AES128-SHA:@SECLEVEL=0"},
        {"Tls11Ecdhe", "-tls1_1 -cipher ECDHE-RSA-AES256-SHA:@SECLEVEL=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto hellos = std::make_shared<int>(0);
        TOurServer server("rsa", CountingHellos(hellos), 1, 3, {}, RenegotiateAfter({1, 2}));
        const auto result = RunCommand(ThreeLinesTo(SClient(server.Port, c.Args)), {});
        server.Join();
        for (const char* answer : {"eno\n", "owt\n", "eerht\n"}) {
            EXPECT_NE(result.Output.find(answer), std::string::npos) << answer << result.Output;
        }
        EXPECT_EQ(*hellos, 3);
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_EQ(server.Served, 1);
    }
}

// Our HelloRequest right after the first handshake, while s_client already sends its two
// lines: the records that cross the request are delivered, the new handshake runs, and
// both answers come back under its keys.
TEST_F(TlsServerPeer, ServerRenegotiationWhileClientWrites) {
    for (const char* args : {"-tls1_2", "-tls1 -cipher AES128-SHA:@SECLEVEL=0"}) {
        SCOPED_TRACE(args);
        auto hellos = std::make_shared<int>(0);
        TOurServer server("rsa", CountingHellos(hellos), 1, 2,
                          [](TSecureSocket& socket, TServerHandshakeLayer&) { socket.Renegotiate(); });
        const auto input = std::vector<uint8_t>(kInput.begin(), kInput.end());
        const auto result = RunCommand(SClient(server.Port, std::string("-quiet ") + args) + " 2>&1", input);
        server.Join();
        EXPECT_NE(result.Output.find(kAnswer), std::string::npos) << result.Output;
        EXPECT_EQ(*hellos, 2);
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_EQ(server.Served, 1);
    }
}

namespace {

// Reads until count bytes came (or the connection ends).
std::string ReadBytes(TSecureSocket& socket, size_t count) {
    std::string text;
    std::vector<uint8_t> buffer(4096);
    while (text.size() < count) {
        const int32_t n = socket.ReadNoWait(buffer);
        if (n <= 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    }
    return text;
}

void WriteText(TSecureSocket& socket, const std::string& text) {
    socket.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// Our client answers our HelloRequest. The relay holds the request while the client writes
// two more lines, so they reach the server after it asked for the new handshake and before
// the client's hello: they are delivered and answered, and the client's next write waits
// for its new handshake (the request came before the answers). Then a second request right
// after an answer. Each handshake gives the session a new master secret.
TEST_F(TlsServerPeer, ServerRenegotiationWithOurClient) {
    struct TCase {
        const char* Name;
        TScSSLProtocols Protocols;
        std::vector<TScSSLCipherAlgorithm> Suites;
    };
    const TCase cases[] = {
        {"Tls12", {spTls12}, {}},
        {"Tls12Dhe", {spTls12}, {caDHE_RSA_AES_128_GCM_SHA256}},
        {"Tls10Cbc", {spTls1}, {caRSA_AES_128_CBC_SHA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto hellos = std::make_shared<int>(0);
        std::atomic<TRecordingRelay*> relay{nullptr};
        std::atomic<bool> requested{false};
        TOurServer server("rsa", CountingHellos(hellos), 1, 6, {}, [&](TSecureSocket& socket, int answered) {
            if (answered == 1) {
                relay.load()->HoldServerToClient = true;
                WaitFor([&] { return relay.load()->Holding.load(); });
                socket.Renegotiate();
                requested = true;
            } else if (answered == 5) {
                // Only once the client has read "four" and the second session: else that read
                // could already see the third one.
                socket.Renegotiate();
            }
        });
        TRecordingRelay between(server.Port);
        relay = &between;
        auto options = OurClientOptions();
        options.Protocols = c.Protocols;
        options.CipherAlgorithms = c.Suites;
        auto client = OurClient(between.Port, options);
        const auto first = client->GetSessionInfo();
        WriteText(*client, "one\n");
        ASSERT_TRUE(WaitFor([&] { return requested.load(); }));
        const size_t passed = between.ClientBytes;
        WriteText(*client, "two\nthree\n");
        EXPECT_TRUE(WaitFor([&] { return between.ClientBytes > passed; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server takes them in
        between.HoldServerToClient = false;
        EXPECT_EQ(ReadBytes(*client, 14), "eno\nowt\neerht\n");
        // Application data may cross a renegotiation (RFC 5246 allows it under the old keys
        // until ChangeCipherSpec): an answer can arrive before the client's handshake has
        // ended, which its receive thread then ends without a read. Each session is read once
        // its handshake has ended: one whose secret never changes fails the wait.
        const auto nextSession = [&](const TScSSLSessionInfo& before) {
            std::unique_ptr<TScSSLSessionInfo> after;
            EXPECT_TRUE(WaitFor([&] {
                after = client->GetSessionInfo();
                return after != nullptr && after->MasterSecret != before.MasterSecret;
            })) << "the session keeps its master secret";
            return after;
        };
        EXPECT_EQ(ServerExchange(*client, "four"), "ruof\n");
        const auto second = nextSession(*first);
        EXPECT_EQ(ServerExchange(*client, "five"), "evif\n");
        EXPECT_EQ(ServerExchange(*client, "six"), "xis\n");  // its answer follows the second request
        const auto third = nextSession(*second);
        client->Shutdown();
        client->Disconnect();
        server.Join();
        EXPECT_EQ(*hellos, 3);
        ASSERT_TRUE(second != nullptr && third != nullptr);
        EXPECT_EQ(third->CipherSuite, first->CipherSuite);
        EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_EQ(server.Served, 1);
    }
}

// A client that never renegotiates (tls12_hello_request_client.py, a TLS 1.2 client of its
// own). One that ignores our HelloRequest without a word (RFC 5246 7.4.1.1) does not stall
// the server: the lines it writes after the request come back under the keys in force,
// promptly (its time-out is 20 s) and in order, and the connection stays usable. One that
// answers no_renegotiation ends it at once with handshake_failure and
// seRenegotiationDenied.
TEST_F(TlsServerPeer, ServerRenegotiationNotAnswered) {
    if (!HaveProgram(Python)) {
        GTEST_SKIP() << Python << " is not installed";
    }
    struct TCase {
        const char* Mode;
        int Lines;
        std::vector<std::string> Says;
        std::optional<TScErrorCode> ServerError;
    };
    const TCase cases[] = {
        {"ignore", 5, {"answers 'eno\\nowt\\neerht\\nruof\\nevif\\n'", "ignored 1", "ok"}, std::nullopt},
        {"refuse", 2, {"alert 2 40 "}, seRenegotiationDenied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        auto hellos = std::make_shared<int>(0);
        TOurServer server("rsa", CountingHellos(hellos), 1, c.Lines, {}, RenegotiateAfter({1}));
        const auto result = RunCommand(std::string(Python) + " " + SourceDir() +
                                           "/tests/security/tls12_hello_request_client.py " +
                                           std::to_string(server.Port) + " " + c.Mode + " 2>&1",
                                       {});
        server.Join();
        for (const auto& line : c.Says) {
            EXPECT_NE(result.Output.find(line), std::string::npos) << line << "\n" << result.Output;
        }
        const auto at = result.Output.find("seconds ");
        EXPECT_EQ(*hellos, 1);
        EXPECT_EQ(server.Error, c.ServerError) << ErrorMessage(server.Error.value_or(seInternalError));
        ASSERT_NE(at, std::string::npos) << result.Output;
        EXPECT_LT(std::stod(result.Output.substr(at + 8)), 5.0) << result.Output;
    }
}

// When our renegotiation cannot run: s_client -no_renegotiation answers the request with
// the no_renegotiation warning, and the server ends with handshake_failure and
// seRenegotiationDenied at once (no handshake is left to wait for); a gnutls client
// without secure renegotiation (RFC 5746) is never asked: the call raises
// seRenegotiationDenied and the connection goes on. In TLS 1.3, which has no renegotiation,
// the call renews the keys instead (KeyUpdate, answered by the client's own).
TEST_F(TlsServerPeer, ServerRenegotiationRefused) {
    struct TCase {
        const char* Name;
        std::string Client;  // reads the three lines from its standard input
        std::vector<const char*> Answers;
        std::optional<TScErrorCode> CallError;    // of the Renegotiate call
        std::optional<TScErrorCode> ServerError;  // that ended the connection
        const char* ClientSays;
    };
    const auto gnutls = [](const char* priority) {
        return std::string("timeout 30 gnutls-cli --logfile=/dev/null --x509cafile ") + TPeerCerts::Get().Path("ca.pem") +
               " --priority '" + priority + "' -p ";
    };
    const TCase cases[] = {
        {"DeclinedByOpenssl", "-tls1_2 -no_renegotiation", {"eno\n"}, std::nullopt, seRenegotiationDenied,
         "handshake failure"},
        {"NoSecureRenegotiation", gnutls("NORMAL:-VERS-ALL:+VERS-TLS1.2:%DISABLE_SAFE_RENEGOTIATION"),
         {"eno\n", "owt\n", "eerht\n"}, seRenegotiationDenied, std::nullopt, ""},
        {"Tls13KeyUpdate", "-tls1_3", {"eno\n", "owt\n", "eerht\n"}, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool viaGnutls = c.Client.starts_with("timeout");
        if (viaGnutls && !HaveProgram("gnutls-cli")) {
            continue;
        }
        auto hellos = std::make_shared<int>(0);
        std::optional<TScErrorCode> callError;
        TOurServer server("rsa", CountingHellos(hellos), 1, 3, {}, [&](TSecureSocket& socket, int answered) {
            if (answered == 1) {
                try {
                    socket.Renegotiate();
                } catch (const EScError& e) {
                    callError = e.ErrorCode();
                }
            }
        });
        const std::string client =
            viaGnutls ? c.Client + std::to_string(server.Port) + " localhost" : SClient(server.Port, c.Client);
        const auto result = RunCommand(ThreeLinesTo(client), {});
        server.Join();
        for (const char* answer : c.Answers) {
            EXPECT_NE(result.Output.find(answer), std::string::npos) << answer << result.Output;
        }
        EXPECT_EQ(result.Output.find("owt\n") != std::string::npos, c.Answers.size() > 1) << result.Output;
        EXPECT_NE(result.Output.find(c.ClientSays), std::string::npos) << result.Output;
        EXPECT_EQ(callError, c.CallError);
        EXPECT_EQ(server.Error, c.ServerError) << ErrorMessage(server.Error.value_or(seInternalError));
        EXPECT_EQ(*hellos, 1);
    }
}

// Key renewal at the record limit (here 4 records): in TLS 1.2 the server renegotiates by
// itself (our HelloRequest) each time the client's records pass it, and forty lines still
// all come back. Without it the renewal it asked for never came, and 20 records later the
// server ended the connection with unexpected_message.
TEST_F(TlsServerPeer, ServerRenewsKeysAtRecordLimit) {
    auto hellos = std::make_shared<int>(0);
    constexpr int lines = 40;
    TOurServer server("rsa", CountingHellos(hellos), 1, lines,
                      [](TSecureSocket&, TServerHandshakeLayer& layer) { layer.RecordLayer().SetRenegotiationThreshold(4); });
    const auto result = RunCommand("(for i in $(seq " + std::to_string(lines) + "); do echo line$i; sleep 0.05; done; sleep 2) | " +
                                       SClient(server.Port, "-tls1_2") + " 2>&1",
                                   {});
    server.Join();
    EXPECT_NE(result.Output.find("04enil\n"), std::string::npos) << result.Output;
    EXPECT_GE(*hellos, 3);
    EXPECT_EQ(server.Error, std::nullopt) << ErrorMessage(server.Error.value_or(seInternalError));
    EXPECT_EQ(server.Served, 1);
}

namespace {

// A scripted TLS 1.2 client with RSA key transport, fed straight into a server handshake
// layer (handshake records as the record layer would hand them on): its hellos are built
// here, the premaster is encrypted to the server's certificate and its Finished computed
// from the server's transcript.
class TScriptedRsaClient {
public:
    TScriptedRsaClient()
        : FCertificate(TPeerCerts::Get().Keyed("rsa")), FRecords(DefaultKeyRandom()),
          FLayer(FRecords, Options(FCertificate), DefaultKeyRandom()) {
        FRecords.SetHandshakeRecords(&FLayer);
    }
    ~TScriptedRsaClient() { FRecords.SetHandshakeRecords(nullptr); }

    struct TOutcome {
        std::optional<TScAlertDescription> Alert;
        std::optional<TScErrorCode> Code;
    };

    // A ClientHello of TLS 1.2 (or the minor version given) with these suites and
    // compression methods; renegotiation_info carries our last verify_data (empty at
    // first); ems adds extended_master_secret.
    TOutcome Hello(const std::vector<uint16_t>& suites, const std::vector<uint8_t>& compression, bool ems,
                   uint8_t minor = 3) {
        THandshakeMessage hello;
        hello.Init(htClientHello);
        hello.WriteByte(3);
        hello.WriteByte(minor);
        FClientRandom.assign(32, static_cast<uint8_t>(0x30 + FVerifyData.size()));
        hello.WriteBytes(FClientRandom);
        hello.WriteByte(0);  // no session id
        hello.WriteWord(static_cast<uint16_t>(suites.size() * 2));
        for (const uint16_t suite : suites) {
            hello.WriteWord(suite);
        }
        hello.WriteBytes8(compression);
        std::vector<uint8_t> extensions{0xFF, 0x01, 0x00, static_cast<uint8_t>(FVerifyData.size() + 1),
                                        static_cast<uint8_t>(FVerifyData.size())};
        extensions.insert(extensions.end(), FVerifyData.begin(), FVerifyData.end());
        if (ems) {
            extensions.insert(extensions.end(), {0x00, 0x17, 0x00, 0x00});
        }
        hello.WriteBytes16(extensions);
        FEms = ems;
        return Feed(hello);
    }

    // ClientKeyExchange, change_cipher_spec and Finished after the server's flight.
    TOutcome Finish() {
        const auto transcript = FLayer.Transcript();
        const size_t helloEnd = 4 + ((size_t{transcript[2]} << 8) | transcript[3]);
        const auto serverRandom = transcript.subspan(helloEnd + 6, 32);
        const uint16_t suite = static_cast<uint16_t>((transcript[helloEnd + 39] << 8) | transcript[helloEnd + 40]);
        std::vector<uint8_t> premaster(48, 0x42);
        premaster[0] = 3;
        premaster[1] = 3;
        THandshakeMessage exchange;
        exchange.Init(htClientKeyExchange);
        exchange.WriteBytes16(FCertificate->Encrypt(premaster));
        if (auto outcome = Feed(exchange); outcome.Alert) {
            return outcome;
        }
        auto protocol = THandshakeProtocolService::Create(spTls12, ceClient, TCipherSuites::CodeToCipherSuite(suite));
        protocol->AddToTranscript(FLayer.Transcript());
        std::vector<uint8_t> randoms(FClientRandom);
        randoms.insert(randoms.end(), serverRandom.begin(), serverRandom.end());
        protocol->ComputeMasterSecret(premaster, randoms, FEms);
        const std::array<uint8_t, 1> change{1};
        FLayer.ProcessChangeCipherSpec(change);
        THandshakeMessage finished;
        finished.Init(htFinished);
        protocol->WriteFinished(finished);
        FVerifyData.assign(finished.Body().begin(), finished.Body().end());
        return Feed(finished);
    }

    // The suite of the server's last ServerHello, from its transcript (0 when none).
    uint16_t ServerSuite() const {
        const auto transcript = FLayer.Transcript();
        if (transcript.size() < 4 || transcript[0] != htClientHello) {
            return 0;
        }
        const size_t helloEnd = 4 + ((size_t{transcript[2]} << 8) | transcript[3]);
        if (transcript.size() < helloEnd + 41 || transcript[helloEnd] != htServerHello) {
            return 0;
        }
        return static_cast<uint16_t>((transcript[helloEnd + 39] << 8) | transcript[helloEnd + 40]);
    }
    TServerHandshakeLayer& Layer() { return FLayer; }

private:
    static TScSecurityOptions Options(const std::shared_ptr<TScCertificate>& certificate) {
        TScSecurityOptions options;
        options.ConnectionEnd = ceServer;
        options.AllowClientRenegotiation = true;
        options.OnCertificateRequest = [certificate](const auto&, auto& list) { list = {certificate}; };
        return options;
    }
    TOutcome Feed(THandshakeMessage& message) {
        message.WriteHeader();
        TOutcome outcome;
        try {
            FLayer.ProcessHandshakeRecord(message.WithHeader());
        } catch (const EScAlertError& e) {
            outcome = {e.Alert(), e.ErrorCode()};
        }
        DrainPipe(FRecords);  // what the server sent: its messages are in its transcript
        return outcome;
    }

    std::shared_ptr<TScCertificate> FCertificate;
    TRecordLayer FRecords;
    TServerHandshakeLayer FLayer;
    std::vector<uint8_t> FClientRandom, FVerifyData;
    bool FEms = false;
};

}  // namespace

// A renegotiation keeps the session's version, suite, compression and extended-master-secret
// use. After a full handshake (RSA key transport, AES-128-GCM), a client's new hello that
// changes any of them is refused with its alert; one that lists the session's suite after
// another gets the session's suite, not its first.
TEST(TlsServerRenegotiation, KeepsTheSession) {
    ASSERT_TRUE(TPeerCerts::Get().Ok);
    constexpr uint16_t kGcm128 = 0x009C, kGcm256 = 0x009D;
    struct TRow {
        const char* Name;
        bool FirstEms;
        std::vector<uint16_t> Suites;
        std::vector<uint8_t> Compression;
        bool SecondEms;
        uint8_t Minor;
        std::optional<TScAlertDescription> Alert;
        std::optional<TScErrorCode> Code;
    };
    const TRow rows[] = {
        {"Unchanged", true, {kGcm128}, {0}, true, 3, std::nullopt, std::nullopt},
        {"UnchangedWithoutEms", false, {kGcm128}, {0}, false, 3, std::nullopt, std::nullopt},
        {"SessionSuiteSecond", true, {kGcm256, kGcm128}, {0}, true, 3, std::nullopt, std::nullopt},
        {"OtherSuite", true, {kGcm256}, {0}, true, 3, adHandshakeFailure, seVerifyEncAlgFailed},
        {"CompressionOnly", true, {kGcm128}, {1}, true, 3, adHandshakeFailure, seVerifyCompressAlgFailed},
        {"EmsDropped", true, {kGcm128}, {0}, false, 3, adHandshakeFailure, seExtendedMasterSecretModeRequired},
        {"EmsAdded", false, {kGcm128}, {0}, true, 3, adHandshakeFailure, seExtendedMasterSecretModeRequired},
        {"OtherVersion", true, {kGcm128}, {0}, true, 2, adProtocolVersion, seNotAgreeOnProtocol},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScriptedRsaClient client;
        ASSERT_EQ(client.Hello({kGcm128, kGcm256}, {0}, row.FirstEms).Alert, std::nullopt);
        ASSERT_EQ(client.ServerSuite(), kGcm128);
        ASSERT_EQ(client.Finish().Alert, std::nullopt);
        ASSERT_TRUE(client.Layer().SessionInfo().Valid);
        ASSERT_EQ(client.Layer().SessionInfo().ExtendedMasterSecretUsed, row.FirstEms);

        const auto outcome = client.Hello(row.Suites, row.Compression, row.SecondEms, row.Minor);
        EXPECT_EQ(outcome.Alert, row.Alert);
        EXPECT_EQ(outcome.Code, row.Code);
        if (!row.Alert) {
            EXPECT_EQ(client.ServerSuite(), kGcm128);
            EXPECT_EQ(client.Finish().Alert, std::nullopt);  // and the new handshake completes
        }
    }
}

namespace {

struct TRefusalCase {
    const char* Case;
    const char* Says;
    std::optional<TScErrorCode> ServerError;  // of our end; nullopt: the line went back
    const char* OpensslSays = nullptr;        // where openssl s_server answers otherwise
};

// The probes of tls_refusal_client.py (python3-cryptography) and what our server answers.
// Where openssl s_server answers otherwise, by decision: a client without
// signature_algorithms gets rsa_pkcs1_sha256, not the implicit SHA-1 that openssl refuses;
// a change_cipher_spec of two bytes is unexpected_message as RFC 8446 5 says (openssl:
// illegal_parameter); a 0-RTT record of full protected length after a HelloRetryRequest is
// skipped as any other (openssl takes it for plaintext and answers record_overflow).
const TRefusalCase kRefusalCases[] = {
    {"good12", "connected", std::nullopt},
    {"good-rsa12", "connected", std::nullopt},
    {"sigalgs-none12", "connected", std::nullopt, "alert fatal handshake_failure"},
    // No scheme to sign with for our key: refused before ServerHello, RSA key transport too.
    {"sigalgs-unknown12", "alert fatal handshake_failure", seInvalidSignatureSchemeAlgorithm},
    {"sigalgs-unknown-rsa12", "alert fatal handshake_failure", seInvalidSignatureSchemeAlgorithm},
    {"sigalgs-sha1-12", "alert fatal handshake_failure", seInvalidSignatureSchemeAlgorithm},
    {"sigalgs-md5-12", "alert fatal handshake_failure", seInvalidSignatureSchemeAlgorithm},
    {"sigalgs-ecdsa12", "alert fatal handshake_failure", seInvalidSignatureSchemeAlgorithm},
    {"sigalgs-ecdsa-rsa12", "alert fatal handshake_failure", seInvalidSignatureSchemeAlgorithm},
    {"sigalgs-empty12", "alert fatal decode_error", seWrongExtensionData},
    {"sni-empty-list12", "alert fatal decode_error", seWrongExtensionData},
    {"sni-empty12", "alert fatal decode_error", seWrongExtensionData},
    {"groups-empty12", "alert fatal decode_error", seWrongExtensionData},
    {"point-formats-empty12", "alert fatal decode_error", seWrongExtensionData},
    {"ccs-two-bytes12", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"empty-records12", "alert fatal unexpected_message", seUnexpectedPacket},
    {"good13", "connected", std::nullopt},
    {"ccs-two-bytes13", "alert fatal unexpected_message", seUnexpectedPacketType, "alert fatal illegal_parameter"},
    {"finished-clear13", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"alert-clear13", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"ccs-after-finished13", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"zeros13", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"protected-ccs13", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"empty-alert13", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"empty-handshake13", "alert fatal unexpected_message", seUnexpectedPacketType},
    // 0-RTT records we cannot read are skipped, with and without a HelloRetryRequest, up to
    // 2^14 bytes of data (and the framing of ordinary records); a second hello may not bring
    // early_data again.
    {"early-data13", "connected", std::nullopt},
    {"early-data-hrr13", "connected", std::nullopt},
    {"early-data-full13", "connected", std::nullopt},
    {"early-data-hrr-full13", "connected", std::nullopt, "alert fatal record_overflow"},
    {"early-data-too-much13", "alert fatal unexpected_message", seUnexpectedPacket},
    {"early-data-hrr-too-much13", "alert fatal unexpected_message", seUnexpectedPacket},
    // Counted by the bytes read: 2^14 bytes of data in ordinary records are skipped, a flood
    // of small records is not.
    {"early-data-limit13", "connected", std::nullopt},
    {"early-data-1x20000-13", "alert fatal unexpected_message", seUnexpectedPacket},
    {"early-data-17x20000-13", "alert fatal unexpected_message", seUnexpectedPacket},
    {"early-data-64x400-13", "alert fatal unexpected_message", seUnexpectedPacket},
    {"early-data-again13", "alert fatal illegal_parameter", seWrongExtensionData},
    {"psk-modes-empty13", "alert fatal decode_error", seWrongExtensionData},
    // RFC 8446 5.1: nothing between the records of one handshake message.
    {"split-handshake13", "connected", std::nullopt},
    {"split-handshake-appdata13", "alert fatal unexpected_message", seUnexpectedPacketType},
    // RFC 8446 5: the compatibility change_cipher_spec (01) is dropped before the peer's
    // Finished, also between the records of a split one; 02 is none (openssl:
    // illegal_parameter); after the handshake, in a split KeyUpdate, it is unexpected. A run
    // of them counts as empty records (openssl refuses the 33rd as well).
    {"split-finished-ccs13", "connected", std::nullopt},
    {"split-finished-ccs02-13", "alert fatal unexpected_message", seUnexpectedPacketType, "alert fatal illegal_parameter"},
    {"split-handshake-ccs13", "alert fatal unexpected_message", seUnexpectedPacketType},
    {"ccs-flood13", "alert fatal unexpected_message", seUnexpectedPacket},
};

// The refusal probes start a Python client each: a suite of their own, run beside the others.
class TlsServerRefusals : public TlsServerPeer {};

std::string RunRefusalClient(int port, const char* probe) {
    return RunCommand("timeout 60 " + std::string(Python) + " " + SourceDir() + "/tests/security/tls_refusal_client.py " +
                          std::to_string(port) + " " + probe + " 2>&1",
                      {})
        .Output;
}

}  // namespace

// The server's refusals, each driven by tls_refusal_client.py: a malformed hello or record
// gets the alert named, the good controls still connect (a line goes there and back). A
// refusal of the hello comes before any ServerHello. TLS 1.2 clients without
// signature_algorithms keep the default scheme (rsa_pkcs1_sha256); one whose list holds
// nothing we sign with is refused.
TEST_F(TlsServerRefusals, ScriptedClients) {
    if (!HaveProgram(Python)) {
        GTEST_SKIP() << Python << " is not installed";
    }
    for (const auto& c : kRefusalCases) {
        SCOPED_TRACE(c.Case);
        TOurServer server("rsa", ServerOptions(), 1, 1);
        const auto output = RunRefusalClient(server.Port, c.Case);
        server.Join();
        EXPECT_NE(output.find(c.Says), std::string::npos) << output;
        EXPECT_EQ(output.find("after ServerHello"), std::string::npos) << output;
        EXPECT_EQ(server.Error, c.ServerError) << ErrorMessage(server.Error.value_or(seInternalError));
    }
}

// The same probes against openssl s_server: its verdicts are ours but for the decisions
// named with the table.
TEST_F(TlsServerRefusals, ScriptedClientsAgainstOpenssl) {
    if (!HaveProgram(Python) || !HaveProgram("openssl")) {
        GTEST_SKIP() << Python << " or openssl is not installed";
    }
    TServer server(TPeerCerts::Get().Certs(), "rsa", {});
    ASSERT_TRUE(server.Up);
    for (const auto& c : kRefusalCases) {
        SCOPED_TRACE(c.Case);
        const auto output = RunRefusalClient(server.Port, c.Case);
        EXPECT_NE(output.find(c.OpensslSays != nullptr ? c.OpensslSays : c.Says), std::string::npos) << output;
        EXPECT_EQ(output.find("after ServerHello"), std::string::npos) << output;
    }
}
