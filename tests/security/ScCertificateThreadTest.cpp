// Eight threads verify PSS- and PKCS#1-signed chains under one shared anchor and shared
// intermediates whose lazy objects (names, extensions, keys) none has built yet, so the
// first uses race; and eight threads check revocation through one CRL source while every
// check refreshes one address. Run under ThreadSanitizer as well (label tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "crypto/ScClock.h"
#include "security/x509/ScCRLSource.h"
#include "security/x509/ScCertificateChain.h"
#include "tests/security/CertsTestUtil.h"

namespace halvik {
namespace {

TEST(CertThreads, SharedAnchorVerifiesOnEightThreads) {
    constexpr int Threads = 8;
    constexpr int Rounds = 6;
    TScFixedClock clock(test::CertsFixtureTime);
    const auto root = test::LoadCert("root");
    const auto inter1 = test::LoadCert("inter1");
    const auto inter2 = test::LoadCert("inter2");
    const auto pssCA = test::LoadCert("pss-ca");
    const std::vector<uint8_t> leafDer = test::LoadCert("leaf")->GetRawData();
    const std::vector<uint8_t> pssLeafDer = test::LoadCert("leaf-pss")->GetRawData();

    std::latch start(Threads);
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < Rounds; ++round) {
                const bool pss = (t + round) % 2 == 0;
                auto leaf = TScCertificate::Create();
                leaf->SetRawData(pss ? pssLeafDer : leafDer);
                std::vector<std::shared_ptr<TScCertificate>> chain = {leaf};
                if (pss) {
                    chain.insert(chain.end(), {pssCA, root});
                } else {
                    chain.insert(chain.end(), {inter2, inter1, root});
                }
                TScCertificateStatusSet status = 0;
                TScCertificateChain::VerifyChain(nullptr, chain, status);
                if (status != 0) {
                    ++failures;
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CertThreads, OneAddressRefreshedByEightThreads) {
    constexpr int Threads = 8;
    constexpr int Rounds = 4;
    TScFixedClock clock(test::CertsFixtureTime);
    auto loadCRL = [](const std::string& name) {
        auto crl = TScCRL::Create();
        crl->ImportFromFile(test::CertsDir() + "/crl/" + name);
        return crl->ExportTo(cfCER);
    };
    const std::vector<uint8_t> rootCRL = loadCRL("root.crl");
    const std::vector<uint8_t> expiredCRL = loadCRL("inter-expired.crl");  // every check refreshes
    const auto root = test::LoadCert("crl/crl-root");
    const auto inter = test::LoadCert("crl/crl-inter");
    const std::vector<uint8_t> leafDer = test::LoadCert("crl/crl-leaf")->GetRawData();

    std::string pattern = (std::filesystem::temp_directory_path() / "halvik-crl-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    TScCRLSource source;
    source.CacheDir = (dir / "CRL").string();
    source.Storage = std::make_shared<TScCRLList>();
    source.Downloader = [&](const std::string& url, const TScCRLDownloadLimits&) {
        const bool isRoot = url.ends_with("/root.crl");
        const bool watched = url.ends_with("/inter.crl");
        if (watched && inFlight.fetch_add(1) != 0) {
            ++overlaps;  // two refreshes of one address at once
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (watched) {
            inFlight.fetch_sub(1);
        }
        return isRoot ? rootCRL : expiredCRL;
    };
    const TScObtainCRLEvent event = source.Event();

    std::latch start(Threads);
    std::atomic<int> unexpected{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < Rounds; ++round) {
                auto leaf = TScCertificate::Create();
                leaf->SetRawData(leafDer);
                const std::vector<std::shared_ptr<TScCertificate>> chain = {leaf, inter, root};
                TScCertificateStatusSet status = 0;
                TScCertificateChain::VerifyChain(event, chain, status);
                // The leaf's CRL stays expired after every refresh.
                if (status != StatusBit(csCRLIsNotValid)) {
                    ++unexpected;
                }
            }
        });
    }
    threads.clear();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace halvik
