// The bounded CRL download against a loopback HTTP server written for these tests: status
// codes, the body cap, one deadline for a trickling answer (or a silent proxy), redirect
// loops and schemes, Retry-After; and through the CRL source, that a chain which fails makes
// no request, and that the cache under $HOME/CRL keeps no forged answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/ScClock.h"
#include "security/keystore/ScStorage.h"
#include "security/x509/ScCRLSource.h"
#include "tests/security/CRLHttpServer.h"
#include "tests/security/CertsTestUtil.h"

namespace halvik {
namespace {

using test::Answer;
using test::THttpServer;

using TClock = std::chrono::steady_clock;

std::string CRLBody() {
    auto crl = TScCRL::Create();
    crl->ImportFromFile(test::CertsDir() + "/crl/inter-empty.crl");
    const std::vector<uint8_t> der = crl->ExportTo(cfCER);
    return std::string(der.begin(), der.end());
}

TEST(CRLDownload, AnswersEndInACRLOrAnError) {
    const std::string body = CRLBody();
    THttpServer server([&](const std::string& path) -> THttpServer::TAnswer {
        if (path == "/ok.crl") {
            return {{Answer("200 OK", "", body)}};
        }
        if (path == "/big.crl") {
            return {{Answer("200 OK", "", std::string(5000, 'x'))}};
        }
        if (path == "/trickle.crl") {
            std::vector<std::string> chunks = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
            chunks.insert(chunks.end(), 40, "x");
            return {chunks, std::chrono::milliseconds(50)};
        }
        if (path == "/loop.crl") {
            return {{Answer("302 Found", "Location: /loop.crl\r\n", "")}};
        }
        if (path == "/r1.crl" || path == "/r2.crl" || path == "/r3.crl") {
            const std::string next = path == "/r1.crl"   ? "/r2.crl"
                                     : path == "/r2.crl" ? "/r3.crl"
                                                         : "/ok.crl";
            return {{Answer("301 Moved", "Location: " + next + "\r\n", "")}};
        }
        if (path == "/ftp.crl") {
            return {{Answer("302 Found", "Location: ftp://127.0.0.1/x.crl\r\n", "")}};
        }
        if (path == "/busy.crl") {
            return {{Answer("503 Busy", "Retry-After: 30\r\n", "")}};
        }
        return {{Answer("404 Not Found", "", "")}};
    });
    struct TRow {
        const char* Path;
        bool Succeeds;
        size_t Requests;  // the server sees this many
    };
    const TRow rows[] = {
        {"/ok.crl", true, 1},       {"/missing.crl", false, 1}, {"/big.crl", false, 1},
        {"/trickle.crl", false, 1}, {"/loop.crl", false, 4},    {"/r1.crl", true, 4},
        {"/ftp.crl", false, 1},     {"/busy.crl", false, 1},
    };
    TScCRLDownloadLimits limits;
    limits.Deadline = std::chrono::milliseconds(700);
    limits.MaxBodyBytes = 4096;
    size_t seen = 0;
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Path);
        const auto started = TClock::now();
        std::vector<uint8_t> got;
        bool succeeded = true;
        try {
            got = ScDownloadCRL(server.Base() + row.Path, limits);
        } catch (const std::exception&) {
            succeeded = false;
        }
        EXPECT_EQ(succeeded, row.Succeeds);
        if (row.Succeeds) {
            EXPECT_EQ(std::string(got.begin(), got.end()), body);
        }
        // Nothing waits past the deadline (Retry-After included); a second of slack.
        EXPECT_LT(TClock::now() - started, std::chrono::milliseconds(1700));
        EXPECT_EQ(server.Log().size() - seen, row.Requests);
        seen = server.Log().size();
    }
    EXPECT_THROW(ScDownloadCRL("ldap://127.0.0.1/x.crl", limits), EScError);
}

// A proxy that takes the connection and never answers: its handshake counts against the
// download's deadline, and the server never sees the request.
TEST(CRLDownload, ASilentProxyEndsAtTheDeadline) {
    THttpServer server([](const std::string&) -> THttpServer::TAnswer { return {{Answer("200 OK", "", "")}}; });
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(silent, 8), 0);  // connections wait in the backlog, never accepted
    socklen_t length = sizeof(a);
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length);
    TScCRLDownloadLimits limits;
    limits.Deadline = std::chrono::milliseconds(700);
    for (const TCRSocksVersion version : {TCRSocksVersion::svNoSocks, TCRSocksVersion::svSocks5}) {
        SCOPED_TRACE(static_cast<int>(version));
        TProxyOptions proxy;
        proxy.Hostname = "127.0.0.1";
        proxy.Port = ntohs(a.sin_port);
        proxy.SocksVersion = version;
        const auto started = TClock::now();
        EXPECT_THROW(ScDownloadCRL(server.Base() + "/x.crl", limits, &proxy), std::exception);
        EXPECT_LT(TClock::now() - started, std::chrono::milliseconds(1700));
    }
    ::close(silent);
    EXPECT_TRUE(server.Log().empty());
}

// The fixture certificates name http://127.0.0.1/...; the test's server has its own port.
TScCRLDownloader ToServer(THttpServer& server) {
    return [&server](const std::string& url, const TScCRLDownloadLimits& limits, const TProxyOptions* proxy) {
        return ScDownloadCRL(server.Base() + url.substr(std::string("http://127.0.0.1").size()), limits, proxy);
    };
}

TEST(CRLDownload, AChainThatFailsMakesNoRequest) {
    TScFixedClock clock(test::CertsFixtureTime);
    const std::string interCRL = CRLBody();
    auto rootCRL = TScCRL::Create();
    rootCRL->ImportFromFile(test::CertsDir() + "/crl/root.crl");
    const std::vector<uint8_t> rootDer = rootCRL->ExportTo(cfCER);
    THttpServer server([&](const std::string& path) -> THttpServer::TAnswer {
        if (path == "/root.crl") {
            return {{Answer("200 OK", "", std::string(rootDer.begin(), rootDer.end()))}};
        }
        return {{Answer(path == "/inter.crl" ? "200 OK" : "404 Not Found", "",
                        path == "/inter.crl" ? interCRL : "")}};
    });
    TScCRLSource source;
    source.Downloader = ToServer(server);
    TScCertificateStatusSet status = 0;
    // The leaf under the revoked intermediate's name but checked against another issuer.
    TScCertificateChain::VerifyChain(
        source.Event(), test::LoadChain({"crl/crl-leaf", "crl/crl-inter-revoked", "crl/crl-root"}), status);
    EXPECT_NE(status & StatusBit(csInvalidSignature), 0);
    EXPECT_TRUE(server.Log().empty());

    TScCertificateChain::VerifyChain(
        source.Event(), test::LoadChain({"crl/crl-leaf", "crl/crl-inter", "crl/crl-root"}), status);
    EXPECT_EQ(test::StatusText(status), "valid");
    const std::vector<std::string> expected = {"/root.crl", "/inter.crl", "/delta.crl"};
    EXPECT_EQ(server.Log(), expected);
}

// The cache follows HOME: a CRL fetched from the loopback server is written under
// $HOME/CRL once it fits the certificate that asked. The first answer for the leaf's point
// is another issuer's CRL: nothing is cached for it, the next check downloads again and
// caches the right one, and a third check is served from the cache. With HOME unset the
// source keeps no files at all.
TEST(CRLDownload, CacheFollowsHomeAndOneForgedAnswerDoesNotStick) {
    TScFixedClock clock(test::CertsFixtureTime);
    const std::string interCRL = CRLBody();
    auto rootCRL = TScCRL::Create();
    rootCRL->ImportFromFile(test::CertsDir() + "/crl/root.crl");
    const std::vector<uint8_t> rootDer = rootCRL->ExportTo(cfCER);
    const std::string rootBody(rootDer.begin(), rootDer.end());
    int interAnswers = 0;
    THttpServer server([&](const std::string& path) -> THttpServer::TAnswer {
        if (path == "/root.crl") {
            return {{Answer("200 OK", "", rootBody)}};
        }
        if (path == "/inter.crl") {
            return {{Answer("200 OK", "", ++interAnswers == 1 ? rootBody : interCRL)}};
        }
        return {{Answer("404 Not Found", "", "")}};
    });
    auto interRequests = [&server] {
        const auto log = server.Log();
        return std::count(log.begin(), log.end(), std::string("/inter.crl"));
    };

    std::string pattern = (std::filesystem::temp_directory_path() / "halvik-crl-home-XXXXXX").string();
    const std::filesystem::path home = ::mkdtemp(pattern.data());
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    TScCRLSource source;
    source.Cache = TScFileStorage::CRLCache();  // the folder comes from HOME
    source.Downloader = ToServer(server);
    const auto chain = test::LoadChain({"crl/crl-leaf", "crl/crl-inter", "crl/crl-root"});
    auto cacheFiles = [&home] {
        std::vector<std::string> names;
        if (std::filesystem::exists(home / "CRL")) {
            for (const auto& entry : std::filesystem::directory_iterator(home / "CRL")) {
                if (entry.path().filename() != ".lock") {  // the writers' lock file
                    names.push_back(entry.path().filename().string());
                }
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::string rootFile = TScCRLSource::GetCacheItemName("http://127.0.0.1/root.crl") + ".crl";
    const std::string interFile = TScCRLSource::GetCacheItemName("http://127.0.0.1/inter.crl") + ".crl";

    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(source.Event(), chain, status);
    EXPECT_EQ(test::StatusText(status), "csCRLNotFound");
    EXPECT_EQ(cacheFiles(), std::vector<std::string>{rootFile});
    EXPECT_EQ(interRequests(), 1);

    TScCertificateChain::VerifyChain(source.Event(), chain, status);
    EXPECT_EQ(test::StatusText(status), "valid");
    EXPECT_EQ(interRequests(), 2);
    std::vector<std::string> both = {rootFile, interFile};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(cacheFiles(), both);

    TScCertificateChain::VerifyChain(source.Event(), chain, status);
    EXPECT_EQ(test::StatusText(status), "valid");
    EXPECT_EQ(interRequests(), 2);

    ::unsetenv("HOME");
    TScCRLSource homeless;
    homeless.Cache = TScFileStorage::CRLCache();
    EXPECT_EQ(homeless.Cache, nullptr);
    homeless.Downloader = ToServer(server);
    const size_t before = server.Log().size();
    TScCertificateChain::VerifyChain(homeless.Event(), chain, status);
    EXPECT_EQ(test::StatusText(status), "valid");
    EXPECT_GT(server.Log().size(), before);  // nothing cached: downloaded again
    EXPECT_EQ(cacheFiles(), both);
    if (saved != nullptr) {
        ::setenv("HOME", savedHome.c_str(), 1);
    }
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace halvik
