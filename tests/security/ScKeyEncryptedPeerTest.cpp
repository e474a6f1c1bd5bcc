// Password-protected key files both ways with openssl: encrypted PKCS#8 under PBES2 (every
// cipher, PRF and a range of counts), PBES1 and the PKCS#12 schemes, classic encrypted
// PEM, for RSA keys and for EC keys on several curves; and the refusals of damaged files
// and hostile parameters.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::AsBytes;
using test::ReadFileBytes;
using test::Shell;

std::string KeyFile(const std::string& name) {
    return test::SourceDir() + "/tests/data/keys/" + name;
}

TScErrorCode CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EScError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

struct TCipherName {
    const char* Openssl;
    TScSymmetricAlgorithm Algorithm;
};

constexpr TCipherName Ciphers[] = {
    {"aes-128-cbc", saAES128_cbc},
    {"aes-192-cbc", saAES192_cbc},
    {"aes-256-cbc", saAES256_cbc},
    {"des3", saTripleDES_cbc},
};
constexpr const char* Prfs[] = {"hmacWithSHA1", "hmacWithSHA224", "hmacWithSHA256", "hmacWithSHA384",
                                "hmacWithSHA512"};
constexpr const char* Counts[] = {"1", "2048", "100000"};

class KeysEncryptedOpenSSL : public test::TOpenSSLSuite<KeysEncryptedOpenSSL> {
public:
    static std::string PrepareCommand(const std::string& dir) {
        std::string c = "set -e; cd '" + dir + "'; cp '" + KeyFile("rsa1024.pem") + "' key.pem; ";
        for (const TCipherName& cipher : Ciphers) {
            for (const char* prf : Prfs) {
                for (const char* count : Counts) {
                    c += std::string("openssl pkcs8 -topk8 -in key.pem -passout pass:secret -v2 ") +
                         cipher.Openssl + " -v2prf " + prf + " -iter " + count + " -out v2-" +
                         cipher.Openssl + "-" + prf + "-" + count + ".pem; ";
                }
            }
        }
        c += "for s in PBE-SHA1-3DES PBE-SHA1-RC2-40 PBE-MD5-DES; do openssl pkcs8 -topk8 -in key.pem "
             "-passout pass:secret -v1 $s -provider legacy -provider default -out v1-$s.pem; done; "
             "for s in aes128 aes256 des3; do openssl rsa -in key.pem -traditional -$s -passout pass:secret "
             "-out trad-$s.pem 2>/dev/null; done; "
             "openssl pkcs8 -topk8 -in key.pem -v1 PBE-SHA1-3DES -passout pass: -out empty-v1.pem; "
             "openssl pkcs8 -topk8 -in key.pem -passout pass: -out empty-v2.pem; "
             "openssl pkcs8 -topk8 -in key.pem -passout pass:secret -v2 aes-256-cbc -outform DER -out v2.der";
        return c;
    }

    static std::string File(const std::string& name) { return Dir->File(name); }

    static std::unique_ptr<TScKey> Plain() {
        auto key = std::make_unique<TScKey>();
        key->ImportFromFile(File("key.pem"));
        return key;
    }
};

TEST_F(KeysEncryptedOpenSSL, OpensslFilesImport) {
    const auto plain = Plain();
    std::vector<std::string> files;
    for (const TCipherName& cipher : Ciphers) {
        for (const char* prf : Prfs) {
            for (const char* count : Counts) {
                files.push_back(std::string("v2-") + cipher.Openssl + "-" + prf + "-" + count + ".pem");
            }
        }
    }
    for (const char* name : {"v1-PBE-SHA1-3DES.pem", "v1-PBE-SHA1-RC2-40.pem", "v1-PBE-MD5-DES.pem",
                             "trad-aes128.pem", "trad-aes256.pem", "trad-des3.pem"}) {
        files.emplace_back(name);
    }
    for (const std::string& file : files) {
        TScKey key;
        key.ImportFromFile(File(file), "secret");
        EXPECT_TRUE(key.IsEqual(*plain)) << file;
    }
    // The empty password: openssl's PKCS#12 form (00 00) and PBES2's empty HMAC key.
    for (const char* file : {"empty-v1.pem", "empty-v2.pem"}) {
        TScKey key;
        key.ImportFromFile(File(file), "");
        EXPECT_TRUE(key.IsEqual(*plain)) << file;
    }
}

TEST_F(KeysEncryptedOpenSSL, OurFilesOpenInOpenssl) {
    const auto plain = Plain();
    struct TCase {
        TScKeyFormat Format;
        TScSymmetricAlgorithm Cipher;
        std::string Password;
    };
    std::vector<TCase> cases;
    for (const TCipherName& cipher : Ciphers) {
        cases.push_back({kfPKCS8enc, cipher.Algorithm, "pass word"});
        cases.push_back({kfDefault, cipher.Algorithm, "pass word"});
    }
    cases.push_back({kfPKCS8enc, saAES256_cbc, ""});
    cases.push_back({kfPKCS1, saAES128_cbc, "\xC3\xA9t\xC3\xA9"});  // UTF-8 bytes as openssl takes them
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        const std::string path = Dir->File("ours-" + std::to_string(i) + ".pem");
        plain->ExportToFile(path, false, c.Format, c.Password, {}, c.Cipher);
        test::WriteFileBytes(Dir->File("pw"), AsBytes(c.Password + "\n"));
        const std::string passin = c.Password.empty() ? "pass:" : "file:'" + Dir->File("pw") + "'";
        std::string log;
        ASSERT_TRUE(Shell(
            "openssl pkey -in '" + path + "' -passin " + passin + " -traditional -out '" + path + ".plain'",
            &log))
            << log << " case " << i;
        TScKey back;
        back.ImportFromFile(path + ".plain");
        EXPECT_TRUE(back.IsEqual(*plain)) << i;
    }
}

TEST_F(KeysEncryptedOpenSSL, TripleDESExportShowsA16ByteSalt) {
    const std::string path = Dir->File("salt.pem");
    Plain()->ExportToFile(path, false, kfPKCS8enc, "pw", {}, saTripleDES_cbc);
    std::string log;
    ASSERT_TRUE(Shell("openssl asn1parse -in '" + path + "'", &log)) << log;
    // The first OCTET STRING is PBKDF2's salt; the PRF is declared.
    const size_t salt = log.find("OCTET STRING");
    ASSERT_NE(salt, std::string::npos) << log;
    const size_t colon = log.find("[HEX DUMP]:", salt);
    const std::string hex = log.substr(colon + 11, log.find('\n', colon) - colon - 11);
    EXPECT_EQ(hex.size(), 32u) << log;
    EXPECT_NE(log.find("hmacWithSHA256"), std::string::npos) << log;
    EXPECT_NE(log.find("des-ede3-cbc"), std::string::npos) << log;
}

// Builds a PBES2 EncryptedPrivateKeyInfo with the given parameters around encrypted.
std::vector<uint8_t> BuildPBES2(std::span<const uint8_t> salt, int64_t count, std::string_view cipherOid,
                                std::span<const uint8_t> iv, std::span<const uint8_t> encrypted) {
    TScASN1Compiler c;
    c.Parse(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC);
    c.GetLexem("Salt").SetAsBytes(salt);
    c.GetLexem("Iters").SetAsInteger(count);
    c.GetLexem("Algo").SetAsOID(cipherOid);
    c.GetLexem("IV").SetAsBytes(iv);
    c.GetLexem("EncryptedData").SetAsBytes(encrypted);
    const TSecureBytes der = c.Build();
    return {der.begin(), der.end()};
}

TEST_F(KeysEncryptedOpenSSL, DamagedFilesAndHostileParametersAreBrokenAtOnce) {
    const std::vector<uint8_t> der = ReadFileBytes(File("v2.der"));
    TScKey key;
    key.ImportFrom(der, "secret");
    ASSERT_TRUE(key.GetReady());

    // EncryptedData is the last element: its 16-byte blocks end the file.
    TScASN1Compiler c;
    ASSERT_TRUE(c.Parse(asn1_PRIVATE_KEY_PKCS8ENC_DESC, der, TScASN1Mode::amBER));
    const size_t dataLength = c.GetLexem("EncryptedData").AsBytes().size();
    ASSERT_EQ(dataLength % 16, 0u);
    const size_t firstBlock = der.size() - dataLength;

    struct TCase {
        std::string Name;
        std::vector<uint8_t> Data;
        std::string Password;
    };
    std::vector<TCase> cases;
    auto flipped = [&der](size_t at) {
        std::vector<uint8_t> out = der;
        out[at] ^= 0x01;
        return out;
    };
    cases.push_back({"wrong password", der, "Secret"});
    cases.push_back({"flip in the first block (DER framing)", flipped(firstBlock + 2), "secret"});
    cases.push_back({"flip in the padding byte", flipped(der.size() - 17), "secret"});
    cases.push_back({"flip in the last block", flipped(der.size() - 5), "secret"});
    const std::vector<uint8_t> salt(16, 7);
    const std::vector<uint8_t> iv16(16, 1);
    const std::vector<uint8_t> body(dataLength, 0x55);
    constexpr std::string_view Aes256 = "2.16.840.1.101.3.4.1.42";
    cases.push_back({"count 0", BuildPBES2(salt, 0, Aes256, iv16, body), "secret"});
    cases.push_back({"count 2^31", BuildPBES2(salt, int64_t(1) << 31, Aes256, iv16, body), "secret"});
    cases.push_back({"count 2^40", BuildPBES2(salt, int64_t(1) << 40, Aes256, iv16, body), "secret"});
    cases.push_back({"short IV", BuildPBES2(salt, 1, Aes256, std::vector<uint8_t>(8, 1), body), "secret"});
    cases.push_back({"long IV", BuildPBES2(salt, 1, Aes256, std::vector<uint8_t>(17, 1), body), "secret"});
    cases.push_back({"unknown cipher", BuildPBES2(salt, 1, "1.2.3.4", iv16, body), "secret"});
    for (const TCase& test : cases) {
        const auto start = std::chrono::steady_clock::now();
        TScKey damaged;
        EXPECT_EQ(CodeOf([&] { damaged.ImportFrom(test.Data, test.Password); }), seBrokenKey) << test.Name;
        EXPECT_FALSE(damaged.GetReady()) << test.Name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << test.Name;
    }
}

TEST_F(KeysEncryptedOpenSSL, ClassicPEMRefusesWrongPasswordAndBadIV) {
    const auto bytes = ReadFileBytes(File("trad-aes128.pem"));
    const std::string text(bytes.begin(), bytes.end());
    const size_t comma = text.find("AES-128-CBC,") + 12;
    struct TCase {
        std::string Name;
        std::string Text;
        std::string Password;
        TScErrorCode Code;
    };
    std::string shortIV = text;
    shortIV.erase(comma, 2);
    std::string notHex = text;
    notHex[comma] = 'g';
    std::string unknown = text;
    unknown.replace(text.find("AES-128-CBC"), 11, "AES-128-XYZ");
    const TCase cases[] = {
        {"wrong password", text, "Secret", seBrokenKey},
        {"no password", text, "", seBrokenKey},
        {"IV one byte short", shortIV, "secret", seBrokenKey},
        {"IV not hexadecimal", notHex, "secret", seBrokenKey},
        {"unknown cipher", unknown, "secret", seCipherNotSupported},
    };
    for (const TCase& c : cases) {
        TScKey key;
        EXPECT_EQ(CodeOf([&] { key.ImportFrom(AsBytes(c.Text), c.Password); }), c.Code) << c.Name;
        EXPECT_FALSE(key.GetReady()) << c.Name;
    }
}

// EC keys in the password-protected forms: SEC 1 "EC PRIVATE KEY" with DEK-Info
// (`openssl ec -aes256`), alone, after an "EC PARAMETERS" block and with explicit curve
// parameters, and encrypted PKCS#8 (Ed25519 and X25519 keys too, which have no classic form
// here).
constexpr const char* EcCurves[] = {"prime256v1", "secp384r1", "secp521r1", "secp256k1"};

class KeysEncryptedECOpenSSL : public test::TOpenSSLSuite<KeysEncryptedECOpenSSL> {
public:
    static std::string PrepareCommand(const std::string& dir) {
        std::string c = "set -e; cd '" + dir + "'; ";
        for (const char* curve : EcCurves) {
            const std::string k = curve;
            c += "openssl ecparam -name " + k + " -genkey -noout -out " + k + ".pem; " + "openssl ec -in " +
                 k + ".pem -aes256 -passout pass:secret -out " + k + "-trad-aes256.pem 2>/dev/null; " +
                 "openssl pkcs8 -topk8 -in " + k + ".pem -passout pass:secret -out " + k + "-pkcs8enc.pem; ";
        }
        c +=
            "openssl ec -in prime256v1.pem -aes128 -passout pass:secret -out trad-aes128.pem 2>/dev/null; "
            "openssl ec -in prime256v1.pem -des3 -passout pass:secret -out trad-des3.pem 2>/dev/null; "
            "openssl ecparam -name prime256v1 -out params.pem; "
            "cat params.pem prime256v1-trad-aes256.pem > params-then-key.pem; "
            "openssl ec -in prime256v1.pem -param_enc explicit -aes256 -passout pass:secret "
            "-out explicit.pem 2>/dev/null; "
            "openssl pkcs8 -topk8 -in secp384r1.pem -v1 PBE-SHA1-3DES -passout pass:secret -out v1-3des.pem; "
            "openssl pkcs8 -topk8 -in secp256k1.pem -passout pass: -out empty-v2.pem; "
            "for k in ed25519 x25519; do openssl genpkey -algorithm $k -out $k.pem; "
            "openssl pkcs8 -topk8 -in $k.pem -passout pass:secret -out $k-pkcs8enc.pem; done";
        return c;
    }

    static std::unique_ptr<TScKey> Plain(const std::string& curve) {
        auto key = std::make_unique<TScKey>();
        key->ImportFromFile(Dir->File(curve + ".pem"));
        return key;
    }
};

TEST_F(KeysEncryptedECOpenSSL, OpensslFilesImport) {
    struct TCase {
        std::string File;
        std::string Curve;
        std::string Password;
    };
    std::vector<TCase> cases;
    for (const char* curve : EcCurves) {
        cases.push_back({std::string(curve) + "-trad-aes256.pem", curve, "secret"});
        cases.push_back({std::string(curve) + "-pkcs8enc.pem", curve, "secret"});
    }
    cases.push_back({"trad-aes128.pem", "prime256v1", "secret"});
    cases.push_back({"trad-des3.pem", "prime256v1", "secret"});
    cases.push_back({"params-then-key.pem", "prime256v1", "secret"});
    cases.push_back({"explicit.pem", "prime256v1", "secret"});
    cases.push_back({"v1-3des.pem", "secp384r1", "secret"});
    cases.push_back({"empty-v2.pem", "secp256k1", ""});
    cases.push_back({"ed25519-pkcs8enc.pem", "ed25519", "secret"});
    cases.push_back({"x25519-pkcs8enc.pem", "x25519", "secret"});
    for (const TCase& c : cases) {
        TScKey key;
        key.ImportFromFile(Dir->File(c.File), c.Password);
        ASSERT_TRUE(key.GetReady()) << c.File;
        EXPECT_EQ(key.GetAlgorithm(), aaEC) << c.File;
        EXPECT_TRUE(key.GetIsPrivate()) << c.File;
        EXPECT_TRUE(key.IsEqual(*Plain(c.Curve))) << c.File;
        // No MAC: a wrong password is caught by the padding and the DER framing only.
        TScKey wrong;
        EXPECT_EQ(CodeOf([&] { wrong.ImportFromFile(Dir->File(c.File), c.Password + "x"); }), seBrokenKey)
            << c.File;
        EXPECT_FALSE(wrong.GetReady()) << c.File;
    }
}

TEST_F(KeysEncryptedECOpenSSL, OurFilesOpenInOpenssl) {
    struct TCase {
        const char* Curve;
        TScKeyFormat Format;
        TScSymmetricAlgorithm Cipher;
        std::string Password;
    };
    std::vector<TCase> cases;
    for (const char* curve : EcCurves) {
        cases.push_back({curve, kfDefault, saAES256_cbc, "pass word"});
        cases.push_back({curve, kfPKCS8enc, saAES256_cbc, "pass word"});
    }
    cases.push_back({"prime256v1", kfPKCS1, saTripleDES_cbc, "pass word"});
    cases.push_back({"prime256v1", kfDefault, saAES128_cbc, ""});
    cases.push_back({"secp384r1", kfPKCS8enc, saTripleDES_cbc, ""});
    cases.push_back({"ed25519", kfPKCS8enc, saAES256_cbc, "pass word"});
    cases.push_back({"x25519", kfPKCS8enc, saAES128_cbc, "pass word"});
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        const auto plain = Plain(c.Curve);
        const std::string path = Dir->File("ours-" + std::to_string(i) + ".pem");
        plain->ExportToFile(path, false, c.Format, c.Password, {}, c.Cipher);
        // The classic form is encrypted only under a password (an empty one writes it in clear).
        const auto written = ReadFileBytes(path);
        const std::string text(written.begin(), written.end());
        if (c.Format == kfPKCS8enc) {
            EXPECT_NE(text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos) << i;
        } else {
            EXPECT_NE(text.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos) << i;
            EXPECT_EQ(text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos, !c.Password.empty()) << i;
        }
        test::WriteFileBytes(Dir->File("pw"), AsBytes(c.Password + "\n"));
        const std::string passin = c.Password.empty() ? "pass:" : "file:'" + Dir->File("pw") + "'";
        std::string log;
        // openssl ec checks the point; the 25519 keys go through pkey.
        const bool is25519 = std::string_view(c.Curve).ends_with("25519");
        const std::string command = is25519 ? "openssl pkey -in '" + path + "' -passin " + passin
                                            : "openssl ec -in '" + path + "' -passin " + passin + " -check";
        ASSERT_TRUE(Shell(command + " -out '" + path + ".plain'", &log)) << log << " case " << i;
        TScKey back;
        back.ImportFromFile(path + ".plain");
        EXPECT_TRUE(back.IsEqual(*plain)) << i;
    }
}

}  // namespace
}  // namespace halvik
