// Project Wycheproof: RSA OAEP decryption, RSA PKCS#1 v1.5 and PSS signatures, DSA
// signatures. Every verdict must be right ("acceptable" cases may go either way); OAEP
// cases with a label are skipped, as the label is always empty here.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "crypto/ScError.h"
#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

namespace halvik {
namespace {

using test::TVectorCase;

// Runs each case of a converted vector file against a TScKey and compares the outcome with the
// file's verdict. The case's section picks the operation: OAEP decrypts, PKCS1 and PSS verify with
// that padding, and other sections verify without naming one. Digest names are mapped to
// algorithms here; an unknown name gives haNone, which the test refuses as a case's main hash.
// Keys are imported once per key text and kept while one file runs.
TScHashAlgorithm HashByName(const std::string& name) {
    static const std::map<std::string, TScHashAlgorithm> names = {
        {"SHA-1", haSHA1},       {"SHA-224", haSHA2_224}, {"SHA-256", haSHA2_256},
        {"SHA-384", haSHA2_384}, {"SHA-512", haSHA2_512},
    };
    const auto it = names.find(name);
    return it == names.end() ? haNone : it->second;
}

// One key object per key text (groups share their key).
std::shared_ptr<TScKey> KeyFor(std::map<std::string, std::shared_ptr<TScKey>>& keys, const TVectorCase& c) {
    const std::string& text = c.Text("Key");
    // A reference into the map: a new text inserts a null pointer, and the assignment below fills
    // that same entry.
    auto& key = keys[text];
    if (!key) {
        key = TScKey::Create();
        key->ImportFrom(c.Bytes("Key"));
    }
    return key;
}

class Wycheproof : public testing::TestWithParam<const char*> {};

TEST_P(Wycheproof, EveryVerdictIsRight) {
    const auto cases = test::LoadWycheproofKeyVectors(GetParam());
    if (!cases) {
        GTEST_SKIP() << "no python3 to convert the vectors";
    }
    // A missing converter skips the test, but a conversion that yields no cases fails it.
    ASSERT_FALSE(cases->empty());
    std::map<std::string, std::shared_ptr<TScKey>> keys;
    size_t checked = 0;
    for (const auto& c : *cases) {
        const std::string result = c.Text("Result");
        const std::string flags = c.Text("Flags");
        SCOPED_TRACE("tcId " + c.Text("TcId") + " " + flags);
        const TScHashAlgorithm hash = HashByName(c.Text("Sha"));
        ASSERT_NE(hash, haNone) << c.Text("Sha");
        const auto key = KeyFor(keys, c);
        const auto message = c.Bytes("Msg");
        if (c.Section == "OAEP") {
            const auto label = c.Bytes("Label");
            const auto ct = c.Bytes("Ct");
            TScOAEPParams params;
            params.HashAlgorithm = hash;
            // The mask's hash is set apart from the digest because the two can differ, as in
            // rsa_oaep_3072_sha256_mgf1sha1_test.json.
            params.MGFHashAlgorithm = HashByName(c.Text("MgfSha"));
            if (!label.empty() || flags.find("EncryptionWithLabel") != std::string::npos) {
                continue;  // the label is always empty here
            }
            bool decrypted = false;
            std::vector<uint8_t> plain;
            // Only EScError counts as a refusal; any other exception leaves the test body and
            // fails the test.
            try {
                const TSecureBytes out = key->Decrypt(ct, pmOAEP, &params);
                plain.assign(out.begin(), out.end());
                decrypted = true;
            } catch (const EScError&) {
            }
            if (result == "valid") {
                // Needed beside the comparison below: after a failed decryption plain is empty and
                // would match an empty message.
                EXPECT_TRUE(decrypted);
                EXPECT_EQ(test::ToHex(plain), test::ToHex(message));
            } else if (result == "invalid") {
                EXPECT_FALSE(decrypted);
            }
        } else {
            const auto sig = c.Bytes("Sig");
            bool verified = false;
            if (c.Section == "PKCS1") {
                verified = key->VerifySign(message, sig, hash, pmPKCS1);
            } else if (c.Section == "PSS") {
                TScPSSParams params;
                params.HashAlgorithm = hash;
                params.MGFHashAlgorithm = HashByName(c.Text("MgfSha"));
                params.SaltLength = static_cast<int32_t>(c.Number("SLen"));
                verified = key->VerifySign(message, sig, hash, pmPSS, &params);
            } else {
                verified = key->VerifySign(message, sig, hash);
            }
            // An "acceptable" case matches neither branch, so it only has to return without
            // throwing.
            if (result == "valid") {
                EXPECT_TRUE(verified);
            } else if (result == "invalid") {
                EXPECT_FALSE(verified);
            }
        }
        // Cases skipped for their label do not get here, so the final check fails if a file had
        // nothing but those.
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

const char* const Files[] = {
    "rsa_oaep_2048_sha1_mgf1sha1_test.json",    "rsa_oaep_2048_sha256_mgf1sha256_test.json",
    "rsa_oaep_3072_sha256_mgf1sha1_test.json",  "rsa_signature_2048_sha256_test.json",
    "rsa_signature_3072_sha512_test.json",      "rsa_pss_2048_sha1_mgf1_20_test.json",
    "rsa_pss_2048_sha256_mgf1_0_test.json",     "rsa_pss_2048_sha256_mgf1_32_test.json",
    "rsa_pss_misc_test.json",                   "dsa_2048_224_sha224_test.json",
    "dsa_2048_224_sha256_test.json",            "dsa_2048_256_sha256_test.json",
    "dsa_3072_256_sha256_test.json",
};

// GoogleTest accepts only letters, digits and underscores in these names, and they must differ
// within the suite. "rsa_pss_misc_test.json" becomes "rsa_pss_misc".
INSTANTIATE_TEST_SUITE_P(Keys, Wycheproof, testing::ValuesIn(Files), [](const auto& info) {
    std::string name = info.param;
    name = name.substr(0, name.find("_test.json"));
    for (char& ch : name) {
        // The cast matters because isalnum is undefined for negative char values other than EOF.
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
});

}  // namespace
}  // namespace halvik
