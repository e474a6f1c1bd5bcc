// The HTTP client's https connections through the driver's SSL handler: requests to openssl
// s_server -WWW and to the Python origin (tests/net/http_origin.py) over TLS, directly and
// through real proxies, pooled connections and their trust settings, and the redirect rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/ScHttp.h"
#include "net/ScHttpRequest.h"
#include "net/ScSecureConnection.h"
#include "crypto/ScError.h"
#include "security/tls/ODBC_SSLIOHandler.h"
#include "security/x509/ScCRLSource.h"
#include "security/tls/ScTLSCertificateChain.h"
#include "tests/net/ProxyPeers.h"
#include "tests/security/TlsTestPeers.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

class HttpsRequest : public TPeerTest {};
class HttpsCRL : public TPeerTest {};

namespace {

// Makes the test CA the only trusted root for the object's lifetime.
class TRootsOf {
public:
    explicit TRootsOf(const TServerCerts& certs) {
        const std::string folder = certs.Path("roots");
        std::filesystem::create_directories(folder);
        const auto hash = RunCommand("openssl x509 -hash -noout -in '" + certs.Path("ca.pem") + "'", {});
        std::string name = hash.Output.substr(0, hash.Output.find('\n'));
        std::filesystem::copy_file(certs.Path("ca.pem"), folder + "/" + name + ".0");
        TScTrustedRoots::SetFolderForTests(folder);
    }
    ~TRootsOf() { TScTrustedRoots::SetFolderForTests(""); }
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The body of a GET, or the error's text.
std::string Get(const std::string& url, TCRIOHandler* handler, const TScWebProxy* proxy = nullptr,
                const TSSLOptions& ssl = {}) {
    try {
        TScHttpWebRequest request(url);
        request.SetIOHandler(handler);
        request.SetSSLOptions(ssl);
        request.SetReadWriteTimeout(10);
        if (proxy != nullptr) {
            request.SetProxy(*proxy);
        }
        auto response = request.GetResponse();
        return response->ReadAsString(4 << 20);
    } catch (const Exception& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

// A file from s_server -WWW over https, the server's certificate checked against the roots
// (here the test CA): directly, through tinyproxy's CONNECT and through dante's SOCKS 5. An
// address whose host the certificate does not name is refused, and so is every request
// without an SSL handler.
TEST_F(HttpsRequest, FileFromSServerWithTheCertificateChecked) {
    ASSERT_EQ(RunCommand("head -c 300000 /dev/urandom > '" + FCerts.Path("file.bin") + "'", {}).ExitStatus, 0);
    const std::string file = ReadFile(FCerts.Path("file.bin"));
    TServer server(FCerts, "rsa", {}, "-WWW");
    ASSERT_TRUE(server.Up);
    const TRootsOf roots(FCerts);
    TODBCSSLIOHandler handler;
    const std::string port = std::to_string(server.Port);

    EXPECT_EQ(Get("https://localhost:" + port + "/file.bin", &handler), file);
    EXPECT_NE(Get("https://127.0.0.1:" + port + "/file.bin", &handler).find("error: "), std::string::npos)
        << "the certificate names localhost only";
    EXPECT_EQ(Get("https://localhost:" + port + "/file.bin", nullptr), "error: Secure connection is not available");

    const TProxyPeers peers({TPeer::pTinyproxy, TPeer::pDante});
    const std::pair<TPeer, TCRSocksVersion> proxies[] = {{TPeer::pTinyproxy, TCRSocksVersion::svNoSocks},
                                                         {TPeer::pDante, TCRSocksVersion::svSocks5}};
    for (const auto& [peer, version] : proxies) {
        std::string reason;
        const int proxyPort = peers.PortOf(peer, reason);
        if (proxyPort == 0) {
            std::cout << "skipped a proxy: " << reason << "\n";
            continue;
        }
        SCOPED_TRACE(proxyPort);
        TScWebProxy proxy;
        proxy.Address = "127.0.0.1";
        proxy.Port = proxyPort;
        proxy.SocksVersion = version;
        EXPECT_EQ(Get("https://localhost:" + port + "/file.bin", &handler, &proxy), file);
    }
}

namespace {

// The Python origin over TLS with the RSA leaf, on a free port.
struct THttpsOrigin {
    explicit THttpsOrigin(const TServerCerts& FCerts) : Log(FCerts.Path("origin.log")) {
        Process = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/tests/net/http_origin.py", "0", Log,
                                     FCerts.Path("rsa.pem"), FCerts.Path("rsa.key")},
            FCerts.Dir / "origin.out");
        Port = Process->WaitForPrintedPort(FCerts.Dir / "origin.out");
        Up = Port != 0;
    }
    // The client ports of the requests that carried agent, in order.
    std::vector<std::string> ClientPorts(const std::string& agent) const {
        std::vector<std::string> ports;
        std::ifstream in(Log);
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"" + agent + "\"") == std::string::npos) {
                continue;
            }
            const size_t at = line.find("\"client_port\": ");
            ports.push_back(at == std::string::npos ? "" : line.substr(at + 15, line.find_first_of(",}", at) - at - 15));
        }
        return ports;
    }
    int Port = 0;
    std::string Log;
    std::unique_ptr<TPeerProcess> Process;
    bool Up = false;
};

}  // namespace

// Pooled https requests of one connection group reuse their TLS connection, but only for
// the same trust settings: a request that trusts any certificate gets a connection of its
// own, and the connection it made is never handed to a request that checks certificates.
TEST_F(HttpsRequest, PooledConnectionIsReusedOnlyWithTheSameTrust) {
    THttpsOrigin origin(FCerts);
    ASSERT_TRUE(origin.Up);
    const TRootsOf roots(FCerts);
    // Pooled connections live in the process's pools until it ends: their handler too.
    static TODBCSSLIOHandler handler;
    const std::string agent = "halvik-https-pool";
    auto get = [&](bool trustAny) {
        TScHttpWebRequest request("https://localhost:" + std::to_string(origin.Port) + "/echo");
        request.SetIOHandler(&handler);
        request.SetConnectionGroupName("https-pool");
        request.SetKeepAlive(true);
        request.SetUserAgent(agent);
        request.SetReadWriteTimeout(10);
        TSSLOptions ssl;
        ssl.TrustServerCertificate = trustAny;
        request.SetSSLOptions(ssl);
        auto response = request.GetResponse();
        return response->ReadAsString(1024);
    };
    EXPECT_EQ(get(false), "ok");
    EXPECT_EQ(get(false), "ok");
    EXPECT_EQ(get(true), "ok");
    EXPECT_EQ(get(false), "ok");
    const auto ports = origin.ClientPorts(agent);
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0], ports[1]) << "the same trust: one connection";
    EXPECT_NE(ports[2], ports[0]) << "another trust: another connection";
    EXPECT_EQ(ports[3], ports[0]);
}

// A redirect from https to http is refused; one to another https address is followed.
TEST_F(HttpsRequest, RedirectToHttpIsRefused) {
    THttpsOrigin origin(FCerts);
    ASSERT_TRUE(origin.Up);
    const TRootsOf roots(FCerts);
    TODBCSSLIOHandler handler;
    const std::string base = "https://localhost:" + std::to_string(origin.Port);
    EXPECT_EQ(Get(base + "/redirect?to=http://localhost:1/echo", &handler),
              "error: A redirect from https to http is refused");
    EXPECT_EQ(Get(base + "/redirect?to=" + base + "/echo", &handler), "ok");
}

// The HTTP client's connection itself: a secure one opens through the I/O handler and runs
// TLS once switched; without a handler it is refused.
TEST_F(HttpsRequest, SecureConnectionConnectsThroughTheHandler) {
    ASSERT_EQ(RunCommand("printf 'hello over tls' > '" + FCerts.Path("hello.txt") + "'", {}).ExitStatus, 0);
    TServer server(FCerts, "ec", {}, "-WWW");
    ASSERT_TRUE(server.Up);
    TODBCSSLIOHandler handler;
    handler.CipherSuites = TScSSLClient::DefaultCipherSuites();  // ECDSA too
    TScSecureConnectionParameters parameters;
    parameters.Hostname = "localhost";
    parameters.Port = server.Port;
    parameters.IsSecure = true;
    parameters.SSLOptions.CA = FCerts.Path("ca.pem");
    parameters.IOHandler = &handler;
    auto* connection = new TScSecureConnection();
    connection->Initialize(parameters);
    connection->Connect();
    connection->StartSecure();
    EXPECT_TRUE(connection->IsSecure());
    connection->WriteLine("GET /hello.txt HTTP/1.0");
    connection->WriteLine("");
    TScHttpWebResponse response(connection);
    response.RetrieveHeaders();
    EXPECT_EQ(response.StatusCode(), 200);
    EXPECT_EQ(response.ReadAsString(1024), "hello over tls");
    connection->Close();
    TCRWebHandler::Release(connection);
}

namespace {

std::optional<TScErrorCode> ConnectCode(int port, const TScWebProxy* proxy) {
    TScSSLClient client;
    client.SetHostName("localhost");
    client.SetPort(port);
    client.SetTimeout(20);
    if (proxy != nullptr) {
        TProxyOptions options;
        options.Hostname = proxy->Address;
        options.Port = proxy->Port;
        options.SocksVersion = proxy->SocksVersion;
        client.SetProxyOptions(options);
    }
    try {
        client.Connect();
        client.SetIsSecure(true);
        const std::string line = "revocation checked\n";
        client.WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
        std::vector<uint8_t> answer(line.size());
        if (client.ReadBuffer(answer) != static_cast<int32_t>(line.size())) {
            return seInternalError;
        }
        client.Disconnect();
    } catch (const EScError& e) {
        return e.ErrorCode();
    } catch (const Exception&) {
        return seInternalError;
    }
    return std::nullopt;
}

}  // namespace

// Revocation through an https distribution point served by s_server -WWW. The client checks
// each server leaf against the CA's CRL, which it downloads over TLS: directly and through
// tinyproxy. The CRL server's own leaf names a distribution point that never answers, and
// the download still succeeds, because its connection checks no revocation; a connection
// that does check it cannot reach the CRL.
TEST_F(HttpsCRL, DistributionPointOverTls) {
    const int dead = FreePort();
    ASSERT_TRUE(FCerts.AddLeaf("crlserver", "crlDistributionPoints=URI:http://127.0.0.1:" + std::to_string(dead) +
                                               "/never.crl\\n"));
    TServer crlServer(FCerts, "crlserver", {}, "-WWW");
    ASSERT_TRUE(crlServer.Up);
    const std::string point =
        "crlDistributionPoints=URI:https://localhost:" + std::to_string(crlServer.Port) + "/ca.crl\\n";
    ASSERT_TRUE(FCerts.AddLeaf("good", point) && FCerts.AddLeaf("revoked", point));
    ASSERT_TRUE(FCerts.WriteCRL("ca.crl", "revoked"));
    TServer good(FCerts, "good", {"-tls1_2"});
    TServer revoked(FCerts, "revoked", {"-tls1_2"});
    ASSERT_TRUE(good.Up && revoked.Up);
    const TRootsOf roots(FCerts);

    // The download itself: the exact file, over a handler that checks no revocation.
    TODBCSSLIOHandler noRevocation;
    noRevocation.SecurityOptions.DisableCRLValidation = true;
    const std::string url = "https://localhost:" + std::to_string(crlServer.Port) + "/ca.crl";
    const auto body = ScDownloadCRL(url, {}, nullptr, &noRevocation);
    EXPECT_EQ(std::string(body.begin(), body.end()), ReadFile(FCerts.Path("ca.crl")));
    TODBCSSLIOHandler checking;
    EXPECT_ANY_THROW(ScDownloadCRL(url, {}, nullptr, &checking)) << "its own point never answers";
    EXPECT_ANY_THROW(ScDownloadCRL(url, {}, nullptr, nullptr)) << "no TLS without a handler";

    EXPECT_EQ(ConnectCode(good.Port, nullptr), std::nullopt);
    EXPECT_EQ(ConnectCode(revoked.Port, nullptr), seCertificateIsRevoked);

    const TProxyPeers peers({TPeer::pTinyproxy});
    std::string reason;
    const int proxyPort = peers.PortOf(TPeer::pTinyproxy, reason);
    if (proxyPort == 0) {
        GTEST_SKIP() << reason;
    }
    TScWebProxy proxy;
    proxy.Address = "127.0.0.1";
    proxy.Port = proxyPort;
    EXPECT_EQ(ConnectCode(good.Port, &proxy), std::nullopt);
    EXPECT_EQ(ConnectCode(revoked.Port, &proxy), seCertificateIsRevoked);
}
