// One P-256 key shared by eight threads, half signing in DER and half in the SSH form: the
// form is an argument of each call, so every signature has the form its call asked for
// (run again under ThreadSanitizer). The groups' first use races here too.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"

namespace halvik {
namespace {

TEST(ECKeyThreads, EachCallGetsTheFormItAskedFor) {
    auto key = TScKey::Create();
    key->GenerateEC(secp256r1);
    const std::vector<uint8_t> message = test::AsBytes("shared EC key");
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&, t] {
                const TScSignatureForm form = t % 2 == 0 ? sfDER : sfSSH;
                const TScSignatureForm other = t % 2 == 0 ? sfSSH : sfDER;
                for (int i = 0; i < 20; ++i) {
                    const auto signature = key->Sign(message, haSHA2_256, pmPKCS1, nullptr, form);
                    // DER starts with a SEQUENCE; the SSH form with the 4-byte length of r.
                    const bool looksRight = form == sfDER ? signature[0] == 0x30 : signature[0] == 0x00;
                    if (!looksRight || !key->VerifySign(message, signature, haSHA2_256, pmPKCS1, nullptr, form) ||
                        key->VerifySign(message, signature, haSHA2_256, pmPKCS1, nullptr, other)) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(ECKeyThreads, FirstUseOfEveryCurveFromManyThreads) {
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&, t] {
                TScKey key;
                constexpr TScECName curves[] = {secp384r1, secp521r1, sect283k1, sect571r1};
                key.GenerateEC(curves[t % 4]);
                const auto message = test::AsBytes("m");
                if (!key.VerifySign(message, key.Sign(message, haSHA2_512), haSHA2_512)) {
                    ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace halvik
