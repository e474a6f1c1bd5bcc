// The CRL download through real proxies on loopback (dante, microsocks, tinyproxy, squid,
// each started with a private configuration): the answer and its redirect arrive through
// the proxy, a proxy that refuses the credentials ends the download before the server sees
// anything, and the CRL source hands its proxy options to every download.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/ScClock.h"
#include "security/x509/ScCRLSource.h"
#include "tests/net/ProxyPeers.h"
#include "tests/security/CRLHttpServer.h"
#include "tests/security/CertsTestUtil.h"

namespace halvik {
namespace {

using test::Answer;
using test::CRLFile;
using test::THttpServer;
using test::TPeer;

struct TProxyRow {
    const char* Name;
    TPeer Peer;
    TCRSocksVersion Version;
    const char* User;  // "<system user>": dante's throwaway user
    const char* Password;
    bool Succeeds;
};

const TProxyRow kProxyRows[] = {
    {"DanteSocks4", TPeer::pDante, TCRSocksVersion::svSocks4, "", "", true},
    {"DanteSocks5", TPeer::pDante, TCRSocksVersion::svSocks5, "", "", true},
    {"DanteUserName", TPeer::pDanteAuth, TCRSocksVersion::svSocks5, "<system user>", test::kProxyPassword, true},
    {"MicrosocksPassword", TPeer::pMicrosocksAuth, TCRSocksVersion::svSocks5, test::kProxyUser,
     test::kProxyPassword, true},
    {"MicrosocksWrongPassword", TPeer::pMicrosocksAuth, TCRSocksVersion::svSocks5, test::kProxyUser, "wrong-pw",
     false},
    {"MicrosocksNoCredentials", TPeer::pMicrosocksAuth, TCRSocksVersion::svSocks5, "", "", false},
    {"Tinyproxy", TPeer::pTinyproxy, TCRSocksVersion::svNoSocks, "", "", true},
    {"TinyproxyBasic", TPeer::pTinyproxyAuth, TCRSocksVersion::svNoSocks, test::kProxyUser, test::kProxyPassword,
     true},
    {"TinyproxyWrongPassword", TPeer::pTinyproxyAuth, TCRSocksVersion::svNoSocks, test::kProxyUser, "wrong-pw",
     false},
    {"SquidBasic", TPeer::pSquidAuth, TCRSocksVersion::svNoSocks, test::kProxyUser, test::kProxyPassword, true},
    {"SquidNoCredentials", TPeer::pSquidAuth, TCRSocksVersion::svNoSocks, "", "", false},
};

// CTest runs each row in a process of its own: each starts only the proxy it talks to.
class CRLDownloadProxy : public testing::TestWithParam<TProxyRow> {};

TEST_P(CRLDownloadProxy, RedirectAndAnswerComeThroughTheProxy) {
    const TProxyRow& row = GetParam();
    const test::TProxyPeers peers({row.Peer});
    std::string reason;
    const int proxyPort = peers.PortOf(row.Peer, reason);
    if (proxyPort == 0) {
        GTEST_SKIP() << reason;
    }
    const std::string body = CRLFile("inter-empty.crl");
    THttpServer server([&](const std::string& path) -> THttpServer::TAnswer {
        if (path == "/moved.crl") {
            return {{Answer("302 Found", "Location: /inter.crl\r\n", "")}};
        }
        return {{Answer(path == "/inter.crl" ? "200 OK" : "404 Not Found", "", path == "/inter.crl" ? body : "")}};
    });
    TProxyOptions proxy;
    proxy.Hostname = "127.0.0.1";
    proxy.Port = proxyPort;
    proxy.SocksVersion = row.Version;
    proxy.Username = std::string(row.User) == "<system user>" ? peers.SystemUser() : row.User;
    proxy.Password = row.Password;
    TScCRLDownloadLimits limits;
    limits.Deadline = std::chrono::seconds(10);
    std::vector<uint8_t> got;
    std::string failure;
    try {
        got = ScDownloadCRL(server.Base() + "/moved.crl", limits, &proxy);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!row.Succeeds) {
        EXPECT_NE(failure, "") << "downloaded through a proxy that should refuse";
        if (*row.Password != '\0') {
            EXPECT_EQ(failure.find(row.Password), std::string::npos) << "the password appears in: " << failure;
        }
        EXPECT_TRUE(server.Log().empty()) << "the request went past a refusing proxy";
        return;
    }
    ASSERT_EQ(failure, "");
    EXPECT_EQ(std::string(got.begin(), got.end()), body);
    EXPECT_EQ(server.Log(), (std::vector<std::string>{"/moved.crl", "/inter.crl"}));
}

INSTANTIATE_TEST_SUITE_P(Peers, CRLDownloadProxy, testing::ValuesIn(kProxyRows),
                         [](const auto& info) { return std::string(info.param.Name); });

// The source passes its proxy options to the download of every point of the chain; the
// fixture certificates name http://127.0.0.1/..., the test's server has its own port.
TEST(CRLSourceProxy, EveryPointIsDownloadedThroughTheSourcesProxy) {
    const test::TProxyPeers peers({TPeer::pTinyproxyAuth});
    std::string reason;
    const int proxyPort = peers.PortOf(TPeer::pTinyproxyAuth, reason);
    if (proxyPort == 0) {
        GTEST_SKIP() << reason;
    }
    TScFixedClock clock(test::CertsFixtureTime);
    THttpServer server(test::RootAndInterCRLs(CRLFile("root.crl"), CRLFile("inter-empty.crl")));
    TScCRLSource source;
    source.ProxyOptions.Hostname = "127.0.0.1";
    source.ProxyOptions.Port = proxyPort;
    source.ProxyOptions.Username = test::kProxyUser;
    source.ProxyOptions.Password = "wrong-pw";
    std::vector<int> proxyPorts;  // the port of each download's proxy, 0 for none
    source.Downloader = [&](const std::string& url, const TScCRLDownloadLimits& limits, const TProxyOptions* proxy) {
        proxyPorts.push_back(proxy != nullptr ? proxy->Port : 0);
        return ScDownloadCRL(server.Base() + url.substr(std::string("http://127.0.0.1").size()), limits, proxy);
    };
    const auto chain = test::LoadChain({"crl/crl-leaf", "crl/crl-inter", "crl/crl-root"});
    TScCertificateStatusSet status = 0;

    // The proxy refuses: no CRL, and the server never hears of the chain.
    TScCertificateChain::VerifyChain(source.Event(), chain, status);
    EXPECT_EQ(test::StatusText(status), "csCRLNotFound");
    EXPECT_TRUE(server.Log().empty());
    ASSERT_FALSE(proxyPorts.empty());
    for (const int port : proxyPorts) {
        EXPECT_EQ(port, proxyPort);
    }

    source.ProxyOptions.Password = test::kProxyPassword;
    TScCertificateChain::VerifyChain(source.Event(), chain, status);
    EXPECT_EQ(test::StatusText(status), "valid");
    EXPECT_EQ(server.Log(), (std::vector<std::string>{"/root.crl", "/inter.crl", "/delta.crl"}));
}

}  // namespace
}  // namespace halvik
