// Keys against openssl: encryption and signatures both ways, odd sizes (a 2049-bit RSA
// modulus, DSA with a 224-bit q), and keys we generate checked by `openssl pkey -check`.

#include <gtest/gtest.h>

#include "base/Base64.h"
#include "crypto/ScRNG.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::AsBytes;
using test::Shell;
using test::ToHex;

// Runs the library's keys and the openssl command line against each other through files in a
// scratch folder. In the suite's two-way tests one side encrypts or signs and the other decrypts
// or verifies, then the roles swap. PrepareCommand fills the folder with key pairs and random data
// before the tests reach them by bare file name. The generated-key tests use a separate folder per
// case, make a key there and hand its exports and a signature to openssl. The last test stays
// inside the library and checks the size of an SSH-form signature.
class KeysOpenSSL : public test::TOpenSSLSuite<KeysOpenSSL> {
public:
    static std::string PrepareCommand(const std::string& dir) {
        // The keys come from tests/data/keys (made by its make-keys.sh with openssl).
        const std::string keys = test::SourceDir() + "/tests/data/keys/";
        // The steps are chained with && so that a failed copy fails the whole command. The 100
        // random bytes are also the longest message the encryption test slices from data.bin, so a
        // longer case there needs a longer file here.
        return "cd " + dir + " && cp " + keys + "rsa2048.pem " + keys + "rsa2048.pub " + keys +
               "rsa2049.pem " + keys + "rsa2049.pub " + keys + "dsa2048.pem " + keys +
               "dsa2048.pub . && head -c 100 /dev/urandom > data.bin";
    }

};

TEST_F(KeysOpenSSL, OAEPAndPKCS1EncryptionBothWays) {
    auto priv = Load("rsa2048.pem");
    auto pub = Load("rsa2048.pub");
    struct TCase {
        TScPaddingMode Padding;
        const char* Option;
    };
    // The names do not line up: for encryption, openssl's "pkcs1" mode pairs with pmPKCS2, while
    // the signature tests below use pmPKCS1.
    for (const TCase c : {TCase{pmOAEP, "oaep"}, TCase{pmPKCS2, "pkcs1"}}) {
        // Zero is the edge case: the block is all padding and must decrypt to an empty message.
        // The 256-byte modulus leaves 256 - 11 = 245 bytes under PKCS #1 v1.5 padding, so 100 fits
        // in one block.
        for (size_t length : {size_t{0}, size_t{1}, size_t{100}}) {
            SCOPED_TRACE(std::string(c.Option) + " " + std::to_string(length));
            const auto data = test::ReadFileBytes(F("data.bin"));
            const std::vector<uint8_t> message(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
            test::WriteFileBytes(F("m.bin"), message);
            // Ours to openssl.
            test::WriteFileBytes(F("c.bin"), pub->Encrypt(message, c.Padding));
            // This must stop the test on failure: the file names are reused in each round, so
            // d.bin could still hold the previous round's output.
            ASSERT_TRUE(OpenSSL(std::string("pkeyutl -decrypt -inkey rsa2048.pem -pkeyopt rsa_padding_mode:") +
                                c.Option + " -in c.bin -out d.bin"));
            EXPECT_EQ(ToHex(test::ReadFileBytes(F("d.bin"))), ToHex(message));
            // Openssl to ours.
            ASSERT_TRUE(OpenSSL(std::string("pkeyutl -encrypt -pubin -inkey rsa2048.pub -pkeyopt rsa_padding_mode:") +
                                c.Option + " -in m.bin -out c2.bin"));
            EXPECT_EQ(ToHex(priv->Decrypt(test::ReadFileBytes(F("c2.bin")), c.Padding)), ToHex(message));
        }
    }
}

TEST_F(KeysOpenSSL, RSASignaturesBothWays) {
    struct TCase {
        const char* Key;
        const char* Pub;
        TScPaddingMode Padding;
        TScHashAlgorithm Hash;
        const char* Digest;
    };
    // A 2049-bit modulus takes k = 257 bytes, but PSS encodes into 2048 bits, which is 256 bytes,
    // so the encoded block needs a zero byte in front. With 2048 bits both are 256 and that path
    // stays untested, hence the second key.
    const TCase cases[] = {
        {"rsa2048.pem", "rsa2048.pub", pmPKCS1, haSHA2_256, "sha256"},
        {"rsa2048.pem", "rsa2048.pub", pmPKCS1, haSHA1, "sha1"},
        {"rsa2048.pem", "rsa2048.pub", pmPSS, haSHA2_256, "sha256"},
        {"rsa2049.pem", "rsa2049.pub", pmPSS, haSHA2_256, "sha256"},  // emLen one less than k
        {"rsa2049.pem", "rsa2049.pub", pmPSS, haSHA2_512, "sha512"},
        {"rsa2049.pem", "rsa2049.pub", pmPKCS1, haSHA2_384, "sha384"},
    };
    const auto data = test::ReadFileBytes(F("data.bin"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Key) + " " + c.Digest + (c.Padding == pmPSS ? " pss" : " pkcs1"));
        auto priv = Load(c.Key);
        auto pub = Load(c.Pub);
        TScPSSParams pss;
        pss.HashAlgorithm = c.Hash;
        pss.MGFHashAlgorithm = c.Hash;  // openssl's MGF1 digest follows the signature digest
        // Must equal rsa_pss_saltlen in the options below, since openssl is told to expect exactly
        // this salt length. It stays 20 for the SHA-512 row too.
        pss.SaltLength = 20;
        const std::string options =
            c.Padding == pmPSS ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20" : "";
        // The pmPKCS1 rows pass pss as well. openssl gets no PSS option for them and must still
        // accept the signature.
        test::WriteFileBytes(F("s.bin"), priv->Sign(data, c.Hash, c.Padding, &pss));
        EXPECT_TRUE(OpenSSL(std::string("dgst -") + c.Digest + options + " -verify " + c.Pub +
                            " -signature s.bin data.bin"));
        ASSERT_TRUE(OpenSSL(std::string("dgst -") + c.Digest + options + " -sign " + c.Key +
                            " -out s2.bin data.bin"));
        EXPECT_TRUE(pub->VerifySign(data, test::ReadFileBytes(F("s2.bin")), c.Hash, c.Padding, &pss));
    }
}

TEST_F(KeysOpenSSL, DSAWithA224BitQBothWays) {
    auto priv = Load("dsa2048.pem");
    auto pub = Load("dsa2048.pub");
    EXPECT_EQ(priv->GetDSAData().Q.BitCount(), 224u);  // openssl's default for 2048
    const auto data = test::ReadFileBytes(F("data.bin"));
    // The digests lie on both sides of the 224-bit q: SHA-1's 160 bits are used whole, while
    // SHA-256 and SHA-512 are cut to their leftmost 224 bits. A wrong cut on either side makes the
    // peer's verification fail.
    for (const char* digest : {"sha256", "sha1", "sha512"}) {
        SCOPED_TRACE(digest);
        const TScHashAlgorithm hash = std::string(digest) == "sha256" ? haSHA2_256
                                      : std::string(digest) == "sha1" ? haSHA1
                                                                      : haSHA2_512;
        test::WriteFileBytes(F("s.bin"), priv->Sign(data, hash));
        EXPECT_TRUE(OpenSSL(std::string("dgst -") + digest + " -verify dsa2048.pub -signature s.bin data.bin"));
        ASSERT_TRUE(OpenSSL(std::string("dgst -") + digest + " -sign dsa2048.pem -out s2.bin data.bin"));
        EXPECT_TRUE(pub->VerifySign(data, test::ReadFileBytes(F("s2.bin")), hash));
    }
}

struct TGenerateCase {
    TScAsymmetricAlgorithm Algorithm;
    int Bits;
};

// Each generated key in its own folder, without the suite's openssl keys.
class KeysGenerated : public testing::TestWithParam<TGenerateCase> {
protected:
    void SetUp() override {
        // These tests are outside the openssl suite, so they look for the tool themselves. A skip
        // in SetUp also keeps the test body from running.
        if (!test::HaveOpenSSL()) {
            GTEST_SKIP() << "openssl is not installed";
        }
        test::WriteFileBytes(F("data.bin"), AsBytes("data signed by a generated key"));
    }
    std::string F(const std::string& name) const { return FDir.File(name); }
    // Runs inside the case's folder, so args can use bare file names. The output is printed only
    // on failure.
    bool OpenSSL(const std::string& args) const {
        std::string log;
        const bool ok = Shell("cd " + FDir.Path() + " && openssl " + args, &log);
        if (!ok) {
            std::cerr << "openssl " << args << ":\n" << log;
        }
        return ok;
    }
    test::TScratchDir FDir;
};

TEST_P(KeysGenerated, PassOpenSSLChecks) {
    const TGenerateCase c = GetParam();
    {
        SCOPED_TRACE(std::to_string(c.Bits));
        TScKey key;
        key.Generate(c.Algorithm, c.Bits);
        // The width must be exact: the product of two half-length primes can come out one bit
        // short unless their top bits are chosen for it.
        EXPECT_EQ(key.GetBitCount(), c.Bits);
        key.ExportToFile(F("gen.pem"), false, kfPKCS8);
        key.ExportToFile(F("gen-trad.pem"), false, kfDefault);
        EXPECT_TRUE(OpenSSL("pkey -check -noout -in gen.pem"));
        // The second export only has to parse, as the key itself was checked through gen.pem.
        EXPECT_TRUE(OpenSSL("pkey -noout -in gen-trad.pem"));
        // A signature of ours verifies in openssl.
        const auto data = test::ReadFileBytes(F("data.bin"));
        test::WriteFileBytes(F("s.bin"), key.Sign(data, haSHA2_256));
        // openssl derives the public half from our private export, so the verification that
        // follows also ties that file to the key that signed.
        EXPECT_TRUE(OpenSSL("pkey -in gen.pem -pubout -out gen.pub"));
        EXPECT_TRUE(OpenSSL("dgst -sha256 -verify gen.pub -signature s.bin data.bin"));
        if (c.Algorithm == aaDSA) {
            const TScDSAData dsa = key.GetDSAData();
            TScASN1Compiler params;
            // The domain parameters get their own check: P, Q and G are set by label in the DER
            // template, which is then wrapped as PEM for pkeyparam.
            params.Parse(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC);
            params.GetLexem("P").SetAsBigInteger(dsa.P);
            params.GetLexem("Q").SetAsBigInteger(dsa.Q);
            params.GetLexem("G").SetAsBigInteger(dsa.G);
            const TSecureBytes der = params.Build();
            const auto base64 = TBase64::Encode(der);
            std::string pem = "-----BEGIN DSA PARAMETERS-----\n";
            // Lines of 64 characters, as PEM has them: 100 characters give one line of 64 and one
            // of 36. The min keeps the last slice inside the buffer, and an exact multiple of 64
            // adds no empty line.
            for (size_t i = 0; i < base64.size(); i += 64) {
                pem.append(base64.begin() + static_cast<std::ptrdiff_t>(i),
                           base64.begin() + static_cast<std::ptrdiff_t>(std::min(base64.size(), i + 64)));
                pem += "\n";
            }
            pem += "-----END DSA PARAMETERS-----\n";
            test::WriteFileBytes(F("params.pem"), AsBytes(pem));
            EXPECT_TRUE(OpenSSL("pkeyparam -check -noout -in params.pem"));
        }
    }
}

const TGenerateCase GenerateCases[] = {{aaRSA, 1024}, {aaRSA, 2048}, {aaRSA, 3072},
                                       {aaDSA, 1024}, {aaDSA, 2048}, {aaDSA, 3072}};

// Gives names such as "RSA2048", which must be unique within the suite. Whatever is not aaRSA is
// called DSA, so another algorithm in the table needs a branch here.
INSTANTIATE_TEST_SUITE_P(Keys, KeysGenerated, testing::ValuesIn(GenerateCases), [](const auto& info) {
    return std::string(info.param.Algorithm == aaRSA ? "RSA" : "DSA") + std::to_string(info.param.Bits);
});

TEST_F(KeysOpenSSL, DSASSHFormOn1024By160IsFortyBytes) {
    auto key = TScKey::Create();
    // Read straight from the source tree, because PrepareCommand does not copy this key.
    key->ImportFromFile(test::SourceDir() + "/tests/data/keys/dsa1024-160.pem");
    const auto data = test::ReadFileBytes(F("data.bin"));
    // The SSH form is r and s at the fixed width of the 160-bit q, 20 + 20 = 40 bytes, where a DER
    // signature varies in length. openssl's dgst reads the DER form, so the library verifies this
    // one itself.
    const auto signature = key->Sign(data, haSHA1, pmPKCS1, nullptr, sfSSH);
    EXPECT_EQ(signature.size(), 40u);
    EXPECT_TRUE(key->VerifySign(data, signature, haSHA1, pmPKCS1, nullptr, sfSSH));
}

}  // namespace
}  // namespace halvik
