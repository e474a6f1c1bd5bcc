// Eight threads verify PSS- and PKCS#1-signed chains under one shared anchor and shared
// intermediates whose lazy objects (names, extensions, keys) none has built yet, so the
// first uses race. Run under ThreadSanitizer as well (label tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "crypto/ScClock.h"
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

}  // namespace
}  // namespace halvik
