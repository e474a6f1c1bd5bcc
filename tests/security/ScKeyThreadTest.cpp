// One key shared by threads, and the template cache's first use by many threads (run
// again under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// Puts one key object, then the compiled-template cache, under use by several threads at once and
// checks that the results are the same as with one thread. In the first test eight workers sign,
// verify, encrypt and decrypt while another thread keeps importing the same key file into their
// key, so no result may change. In the second, eight threads ask for one template and must all get
// the same object.
std::vector<uint8_t> KeyBytes(const std::string& name) {
    return test::ReadFileBytes(test::SourceDir() + "/tests/data/keys/" + name);
}

TEST(KeyThreads, SignVerifyEncryptWhileAnotherThreadReimports) {
    const auto keyFile = KeyBytes("rsa1024.pem");
    auto key = TScKey::Create();
    key->ImportFrom(keyFile);
    const std::vector<uint8_t> message = test::AsBytes("shared key");
    // Made before any thread starts, so workers verify a signature that predates the reimports.
    const auto reference = key->Sign(message, haSHA2_256, pmPKCS1);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::jthread importer([&] {
        while (!stop.load()) {
            key->ImportFrom(keyFile);
        }
    });
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                // An exception that leaves a thread's function ends the whole process, so it is
                // turned into a test failure here.
                try {
                    if (key->GetBitCount() != 1024 || key->GetByteCount() != 128 || !key->GetIsPrivate()) {
                        ++failures;
                    }
                    // Threads start on different operations, and six rounds run each one twice:
                    // thread 1 takes cases 1, 2, 0, 1, 2, 0.
                    switch ((t + i) % 3) {
                        case 0:
                            if (!key->VerifySign(message, key->Sign(message, haSHA2_256, pmPSS), haSHA2_256, pmPSS)) {
                                ++failures;
                            }
                            break;
                        case 1:
                            if (!key->VerifySign(message, reference, haSHA2_256, pmPKCS1)) {
                                ++failures;
                            }
                            break;
                        default: {
                            const auto c = key->Encrypt(message, pmOAEP);
                            const TSecureBytes plain = key->Decrypt(c, pmOAEP);
                            if (std::vector<uint8_t>(plain.begin(), plain.end()) != message) {
                                ++failures;
                            }
                        }
                    }
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            }
        });
    }
    // The workers must finish before stop is set, so that imports go on during all their work.
    workers.clear();  // joins
    // The importer watches only this flag; without it the join below would never return.
    stop = true;
    importer.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(KeyThreads, TemplateIsCompiledOnceForEightFirstUsers) {
    // A template no other code of this process has used yet.
    const size_t before = TScASN1Compiler::CompiledTemplateCount();
    // Sized up front: each thread writes its own element, so no lock is needed.
    std::vector<const TScLexemInfo*> seen(8);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                seen[static_cast<size_t>(t)] = &TScASN1Compiler::CachedTemplate(asn1_ATTRIBUTES_DESC);
                TScASN1Compiler compiler;
                compiler.Parse(asn1_ATTRIBUTES_DESC);
            });
        }
    }
    EXPECT_EQ(std::set<const TScLexemInfo*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(TScASN1Compiler::CompiledTemplateCount(), before + 1);
}

}  // namespace
}  // namespace halvik
