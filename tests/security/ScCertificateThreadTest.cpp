// Eight threads verify PSS-, PKCS#1-, ECDSA- and Ed25519-signed chains under shared anchors
// and intermediates whose lazy objects (names, extensions, keys) none has built yet, so the
// first uses race; a certificate gets its private key while others verify with it; certificates
// of one linked private key build their keys on eight threads at once; and eight threads check
// revocation through one CRL source while every check refreshes one address. Run under ThreadSanitizer as
// well (label tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "crypto/ScClock.h"
#include "security/keystore/ScStorage.h"
#include "security/x509/ScCRLSource.h"
#include "security/x509/ScCertificateChain.h"
#include "tests/security/CertsTestUtil.h"

namespace halvik {
namespace {

TEST(CertThreads, SharedAnchorVerifiesOnEightThreads) {
    constexpr int Threads = 8;
    constexpr int Rounds = 6;
    TScFixedClock clock(test::CertsFixtureTime);
    // Each kind: a leaf each thread decodes afresh, then the shared issuers up to the anchor.
    struct TKind {
        std::vector<uint8_t> LeafDer;
        std::vector<std::shared_ptr<TScCertificate>> Issuers;
    };
    const auto root = test::LoadCert("root");
    const std::vector<TKind> kinds = {
        {test::LoadCert("leaf-pss")->GetRawData(), {test::LoadCert("pss-ca"), root}},
        {test::LoadCert("leaf")->GetRawData(), {test::LoadCert("inter2"), test::LoadCert("inter1"), root}},
        {test::LoadCert("ec-leaf")->GetRawData(), {test::LoadCert("ec-inter"), test::LoadCert("ec-root")}},
        {test::LoadCert("ed-leaf")->GetRawData(), {test::LoadCert("ed-inter"), test::LoadCert("ed-root")}},
    };

    std::latch start(Threads);
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < Rounds; ++round) {
                const TKind& kind = kinds[static_cast<size_t>(t + round) % kinds.size()];
                auto leaf = TScCertificate::Create();
                leaf->SetRawData(kind.LeafDer);
                std::vector<std::shared_ptr<TScCertificate>> chain = {leaf};
                chain.insert(chain.end(), kind.Issuers.begin(), kind.Issuers.end());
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

// A shared certificate gets its private key while other threads verify with its key,
// assigned into its key or linked (LinkPrivateKey, which meets a key the verifiers built or
// builds none): the key never looks empty to them (a rebuilt key would drop the
// attachment), every verification holds, and the certificate ends with its own private key.
TEST(CertThreads, PrivateKeyAttachedWhileOthersVerify) {
    constexpr int Verifiers = 7;
    constexpr int Rounds = 20;
    auto own = TScKey::Create();
    own->ImportFromFile(test::CertsDir() + "/rsa-keyed.key");
    const std::vector<uint8_t> data = {1, 2, 3, 4};
    const std::vector<uint8_t> signature = own->Sign(data, haSHA2_256);

    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "linked" : "assigned");
        const auto shared = test::LoadCert("rsa-keyed");
        std::latch start(Verifiers + 1);
        std::atomic<int> failures{0};
        std::vector<std::jthread> threads;
        for (int t = 0; t < Verifiers; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int round = 0; round < Rounds; ++round) {
                    if (!shared->VerifySign(data, signature, haSHA2_256)) {
                        ++failures;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (link) {
                shared->LinkPrivateKey(own);
                return;
            }
            const std::shared_ptr<TScKey> key = shared->GetKey();
            key->Assign(*own);
            key->SaveToStorage();
        });
        threads.clear();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_TRUE(shared->GetKey()->GetIsPrivate());
        EXPECT_TRUE(shared->GetKey()->IsEqual(*own));
        EXPECT_EQ(shared->Sign(data, haSHA2_256), signature);  // PKCS#1 v1.5 is deterministic
    }
}

// Certificates of one linked key, each first asked for its key by eight threads at once:
// every thread of a certificate gets the same key object, private, and the certificates'
// objects are all different.
TEST(CertThreads, CertificatesOfOneLinkedKeyAskedOnEightThreads) {
    constexpr int Threads = 8;
    constexpr size_t Certificates = 4;
    auto own = TScKey::Create();
    own->ImportFromFile(test::CertsDir() + "/ec-keyed.key");
    const std::shared_ptr<const TScKey> linked = own;
    std::vector<std::shared_ptr<TScCertificate>> certificates;
    for (size_t i = 0; i < Certificates; ++i) {
        certificates.push_back(test::LoadCert("ec-keyed"));
        certificates.back()->LinkPrivateKey(linked);
    }
    std::latch start(Threads);
    std::vector<std::vector<std::shared_ptr<TScKey>>> seen(Threads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (size_t i = 0; i < Certificates; ++i) {
                seen[t].push_back(certificates[(i + t) % Certificates]->GetKey());
            }
        });
    }
    threads.clear();
    for (int t = 0; t < Threads; ++t) {
        for (size_t i = 0; i < Certificates; ++i) {
            const std::shared_ptr<TScKey>& key = seen[t][i];
            EXPECT_EQ(key, certificates[(i + t) % Certificates]->GetKey());
            EXPECT_TRUE(key->GetIsPrivate());
            EXPECT_NE(key.get(), own.get());
        }
    }
    for (size_t i = 1; i < Certificates; ++i) {
        EXPECT_NE(certificates[i]->GetKey(), certificates[0]->GetKey());
    }
    EXPECT_EQ(linked.use_count(), 2);  // own and linked: every certificate holds its copy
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
    source.Cache = TScFileStorage::CRLCache((dir / "CRL").string());
    source.Storage = std::make_shared<TScCRLList>();
    source.Downloader = [&](const std::string& url, const TScCRLDownloadLimits&, const TProxyOptions*) {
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
