// Password-based key derivation: published vectors, the bounds on counts, and random
// inputs against openssl and python3-bcrypt.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "security/keys/ScKeyDerivation.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::RunCommand;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string Hex(std::span<const uint8_t> bytes) { return test::ToHex(bytes); }

std::string ReadVectorFile(const std::string& name) {
    std::ifstream in(test::VectorsDir() + "/rfc/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The quoted strings of the RFC 6070 text with "\0" as a NUL octet.
std::string Unquote(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
            out.push_back('\0');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string HexDigitsOnly(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

struct TPbkdf2Vector {
    std::string Password;
    std::string Salt;
    int Iterations = 0;
    size_t Length = 0;
    std::string Expected;
};

// RFC 6070's blocks: P = "..", S = "..", c = n, dkLen = n, then DK = hex up to "(n octets)".
std::vector<TPbkdf2Vector> ReadRfc6070() {
    const std::string text = ReadVectorFile("rfc6070-pbkdf2-hmac-sha1.txt");
    const std::regex block(
        R"re(P = "([^"]*)" \(\d+ octets\)\s+S = "([^"]*)" \(\d+ octets\)\s+c = (\d+)\s+dkLen = (\d+)\s+Output:\s+DK = ([0-9a-f \n]+)\()re");
    std::vector<TPbkdf2Vector> out;
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
        out.push_back({Unquote((*it)[1]), Unquote((*it)[2]), std::stoi((*it)[3]),
                       std::stoul((*it)[4]), HexDigitsOnly((*it)[5])});
    }
    return out;
}

// RFC 7914 section 11: PBKDF2-HMAC-SHA-256 (P="..", S="..", c=n, dkLen=n) = hex lines.
std::vector<TPbkdf2Vector> ReadRfc7914() {
    const std::string text = ReadVectorFile("rfc7914-pbkdf2-hmac-sha256.txt");
    const std::regex block(
        R"re(PBKDF2-HMAC-SHA-256 \(P="([^"]*)", S="([^"]*)",\s+c=(\d+), dkLen=(\d+)\) =\s+((?:[0-9a-f]{2}[ \n]*)+))re");
    std::vector<TPbkdf2Vector> out;
    for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it) {
        out.push_back({(*it)[1], (*it)[2], std::stoi((*it)[3]), std::stoul((*it)[4]), HexDigitsOnly((*it)[5])});
    }
    return out;
}

TEST(KeyDerivation, PBKDF2MatchesPublishedVectors) {
    struct TFile {
        TScHashAlgorithm Prf;
        std::vector<TPbkdf2Vector> Vectors;
        size_t Count;
    };
    for (const TFile& file : {TFile{haSHA1, ReadRfc6070(), 6}, TFile{haSHA2_256, ReadRfc7914(), 2}}) {
        ASSERT_EQ(file.Vectors.size(), file.Count);
        for (const TPbkdf2Vector& v : file.Vectors) {
            if (v.Iterations > TScKeyDerivationProcessor::MaxIterations) {
                // RFC 6070's 16777216 rounds exceed what a key file may ask for.
                EXPECT_THROW(TScKeyDerivationProcessor::PBKDF2(file.Prf, v.Password, Bytes(v.Salt), v.Length,
                                                               v.Iterations),
                             EScError);
                continue;
            }
            SCOPED_TRACE(v.Password + " / " + std::to_string(v.Iterations));
            EXPECT_EQ(Hex(TScKeyDerivationProcessor::PBKDF2(file.Prf, v.Password, Bytes(v.Salt), v.Length,
                                                            v.Iterations)),
                      v.Expected);
        }
    }
}

TEST(KeyDerivation, CountsOutsideTheBoundsAreRefused) {
    const auto salt = Bytes("saltsalt");
    for (int count : {0, -1, TScKeyDerivationProcessor::MaxIterations + 1, INT32_MAX}) {
        SCOPED_TRACE(count);
        EXPECT_THROW(TScKeyDerivationProcessor::PBKDF2(haSHA2_256, "pw", salt, 32, count), EScError);
        EXPECT_THROW(TScKeyDerivationProcessor::BytesToKey(haMD5, "pw", salt, 16, count, false), EScError);
        EXPECT_THROW(TScKeyDerivationProcessor::PKCS12KDF(haSHA1, "pw", salt, kpEncKey, count, 24), EScError);
    }
    for (int rounds : {0, -5, TScKeyDerivationProcessor::MaxBcryptRounds + 1}) {
        EXPECT_THROW(TScKeyDerivationProcessor::BcryptPBKDF("pw", salt, rounds, 48), EScError);
    }
    EXPECT_THROW(TScKeyDerivationProcessor::PKCS12KDF(haSHA1, "pw", salt, static_cast<TKeyPurpose>(4), 1, 8),
                 ArgumentException);
}

// The work of a password-based encryption identifier is what a reader bounding a file's
// derivation adds up: never 0 where the cipher is made (a derivation nothing would count),
// 0 where it is refused before deriving, and proportional to the count and to the hash's
// cost (MD2 tens of times SHA-1).
TEST(KeyDerivation, PBEWorkIsNeverZeroForWhatDerives) {
    const auto tlv = [](uint8_t tag, std::vector<uint8_t> content) {
        std::vector<uint8_t> out{tag};
        if (content.size() >= 0x80) {
            out.push_back(0x81);
        }
        out.push_back(static_cast<uint8_t>(content.size()));
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& part : parts) {
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const auto count = [&tlv](uint32_t value) {
        return tlv(0x02, {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
    };
    const std::vector<uint8_t> salt = tlv(0x04, Bytes("saltsalt"));
    const auto pbe = [&](uint32_t iterations) { return tlv(0x30, cat({salt, count(iterations)})); };
    // PBES2 with AES-256-CBC and the PRF OID's last arc under 1.2.840.113549.2 (0: none).
    const auto pbes2 = [&](uint32_t iterations, uint8_t prf) {
        const std::vector<uint8_t> prfId =
            prf == 0
                ? std::vector<uint8_t>()
                : tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, prf}), tlv(0x05, {})}));
        const auto kdf = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C}),
                                        tlv(0x30, cat({salt, count(iterations), prfId}))}));
        const auto cipher = tlv(0x30, cat({tlv(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A}),
                                           tlv(0x04, std::vector<uint8_t>(16, 0x22))}));
        return tlv(0x30, cat({kdf, cipher}));
    };
    const struct {
        const char* Oid;
        std::vector<uint8_t> Params;
        bool Derives;
    } rows[] = {
        {"1.2.840.113549.1.5.1", pbe(1'000), true},     // pbeWithMD2AndDES-CBC
        {"1.2.840.113549.1.5.3", pbe(1'000), true},     // pbeWithMD5AndDES-CBC
        {"1.2.840.113549.1.5.10", pbe(1'000), true},    // pbeWithSHA1AndDES-CBC
        {"1.2.840.113549.1.12.1.3", pbe(1'000), true},  // pbeWithSHAAnd3-KeyTripleDES-CBC
        {"1.2.840.113549.1.12.1.1", pbe(1'000), true},  // pbeWithSHAAnd128BitRC4
        {"1.2.840.113549.1.5.13", pbes2(1'000, 0), true},
        {"1.2.840.113549.1.5.13", pbes2(1'000, 0x09), true},   // hmacWithSHA256
        {"1.2.840.113549.1.5.13", pbes2(1'000, 0x0B), true},   // hmacWithSHA512
        {"1.2.840.113549.1.5.13", pbes2(1'000, 0x05), false},  // md5: no PRF
        {"1.2.840.113549.1.5.13", pbes2(0, 0x09), false},
        {"1.2.840.113549.1.5.1", pbe(TScKeyDerivationProcessor::MaxIterations + 1), false},
        {"1.2.840.113549.1.12.1.7", pbe(1'000), false},
        {"1.2.840.113549.1.5.12", pbe(1'000), false},
        {"1.2.840.113549.1.5.1", salt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Oid) + " " + Hex(row.Params));
        const bool derives =
            TScKeyDerivationProcessor::CreateCipherFromPBE(row.Oid, row.Params, "pw") != nullptr;
        ASSERT_EQ(derives, row.Derives);
        EXPECT_EQ(TScKeyDerivationProcessor::PBEWork(row.Oid, row.Params) > 0, derives);
    }
    const int64_t sha1 = TScKeyDerivationProcessor::PBEWork("1.2.840.113549.1.5.10", pbe(1'000));
    EXPECT_EQ(TScKeyDerivationProcessor::PBEWork("1.2.840.113549.1.5.10", pbe(4'000)), 4 * sha1);
    EXPECT_GE(TScKeyDerivationProcessor::PBEWork("1.2.840.113549.1.5.1", pbe(1'000)), 50 * sha1);
    EXPECT_EQ(sha1, 1'000 * TScKeyDerivationProcessor::WorkScale);
    EXPECT_EQ(TScKeyDerivationProcessor::PKCS12KDFWork(haSHA1, 1'000, 20), sha1);
    EXPECT_EQ(TScKeyDerivationProcessor::PKCS12KDFWork(haNone, 1'000, 20), 0);
}

// MD5(P) || MD5(MD5(P) || P) is the form without salt that the IETF SSH2 key files use
// with data first, and OpenSSL's order with T first: both computed by hand here.
TEST(KeyDerivation, BytesToKeyChainsBlocksInTheRequestedOrder) {
    const auto p = Bytes("secret");
    auto md5 = [](std::span<const uint8_t> data) { return ComputeDigest(haMD5, data); };
    const auto t1 = md5(p);
    std::vector<uint8_t> dataFirst = p;
    dataFirst.insert(dataFirst.end(), t1.begin(), t1.end());
    std::vector<uint8_t> tFirst = t1;
    tFirst.insert(tFirst.end(), p.begin(), p.end());

    std::vector<uint8_t> expected = t1;
    const auto t2 = md5(dataFirst);
    expected.insert(expected.end(), t2.begin(), t2.begin() + 8);
    EXPECT_EQ(Hex(TScKeyDerivationProcessor::BytesToKey(haMD5, "secret", {}, 24, 1, true)), Hex(expected));

    expected.resize(16);
    const auto t2b = md5(tFirst);
    expected.insert(expected.end(), t2b.begin(), t2b.begin() + 8);
    EXPECT_EQ(Hex(TScKeyDerivationProcessor::BytesToKey(haMD5, "secret", {}, 24, 1, false)), Hex(expected));
}

// Random passwords and salts (printable, so that they pass through a shell unquoted by
// hex) against `openssl enc -P`, `openssl kdf PBKDF2` and `openssl kdf PKCS12KDF`.
class KeyDerivationPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveProgram("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
    }

    std::vector<uint8_t> RandomBytes(size_t length) {
        std::vector<uint8_t> out(length);
        for (auto& b : out) {
            b = static_cast<uint8_t>(FRandom());
        }
        return out;
    }
    // Printable ASCII; alphanumerics only for commands that take the text itself.
    std::string RandomPassword(size_t length, bool alphanumeric = false) {
        static constexpr std::string_view Alphanumeric =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (size_t i = 0; i < length; ++i) {
            out.push_back(alphanumeric ? Alphanumeric[FRandom() % Alphanumeric.size()]
                                       : static_cast<char>('!' + FRandom() % 94));
        }
        return out;
    }
    static std::string PeerHex(const std::string& output) {
        std::string out;
        for (char c : output) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            }
        }
        return out;
    }
    static std::string Run(const std::string& command) {
        const auto result = RunCommand(command, {});
        EXPECT_EQ(result.ExitStatus, 0) << command;
        return result.Output;
    }

    std::mt19937 FRandom{20261213};
};

TEST_F(KeyDerivationPeer, PBKDF2WithEveryPrfMatchesOpenssl) {
    struct TPrf {
        TScHashAlgorithm Hash;
        const char* Name;
    };
    for (const TPrf& prf : {TPrf{haSHA1, "SHA1"}, TPrf{haSHA2_224, "SHA224"}, TPrf{haSHA2_256, "SHA256"},
                            TPrf{haSHA2_384, "SHA384"}, TPrf{haSHA2_512, "SHA512"}}) {
        for (int round = 0; round < 4; ++round) {
            // Lengths across one and several blocks; a password longer than the hash block.
            const std::string password = RandomPassword(round == 3 ? 150 : 1 + FRandom() % 30);
            const auto salt = RandomBytes(1 + FRandom() % 24);  // openssl needs a salt
            const size_t length = 1 + FRandom() % 100;
            const int iterations = 1 + static_cast<int>(FRandom() % 3000);
            SCOPED_TRACE(std::string(prf.Name) + " " + password);
            const std::string command =
                "openssl kdf -keylen " + std::to_string(length) + " -kdfopt digest:" + prf.Name +
                " -kdfopt hexpass:" + Hex(Bytes(password)) + " -kdfopt hexsalt:" + Hex(salt) +
                " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2";
            EXPECT_EQ(Hex(TScKeyDerivationProcessor::PBKDF2(prf.Hash, password, salt, length, iterations)),
                      PeerHex(Run(command)));
        }
    }
}

TEST_F(KeyDerivationPeer, PKCS12DerivationMatchesOpensslForEachPurpose) {
    struct TCase {
        TScHashAlgorithm Hash;
        const char* Name;
    };
    for (const TCase& hash : {TCase{haSHA1, "SHA1"}, TCase{haSHA2_256, "SHA256"}, TCase{haSHA2_512, "SHA512"}}) {
        for (TKeyPurpose purpose : {kpEncKey, kpIV, kpMacKey}) {
            // The empty password in openssl's form (00 00), and lengths that need the I update.
            const std::string password = purpose == kpIV ? std::string() : RandomPassword(1 + FRandom() % 70);
            const auto salt = RandomBytes(1 + FRandom() % 20);
            const size_t length = 1 + FRandom() % 90;
            const int iterations = 1 + static_cast<int>(FRandom() % 2500);
            std::vector<uint8_t> bmp;
            for (char c : password) {
                bmp.push_back(0);
                bmp.push_back(static_cast<uint8_t>(c));
            }
            bmp.push_back(0);
            bmp.push_back(0);
            SCOPED_TRACE(std::string(hash.Name) + " id " + std::to_string(purpose) + " '" + password + "'");
            const std::string command = "openssl kdf -keylen " + std::to_string(length) + " -kdfopt digest:" +
                                        hash.Name + " -kdfopt hexpass:" + Hex(bmp) + " -kdfopt hexsalt:" + Hex(salt) +
                                        " -kdfopt iter:" + std::to_string(iterations) +
                                        " -kdfopt id:" + std::to_string(purpose) + " PKCS12KDF";
            EXPECT_EQ(Hex(TScKeyDerivationProcessor::PKCS12KDF(hash.Hash, password, salt, purpose, iterations,
                                                               length)),
                      PeerHex(Run(command)));
        }
    }
}

TEST(KeyDerivation, PKCS12EmptyPasswordHasTwoForms) {
    const auto salt = Bytes("12345678");
    const auto terminator = TScKeyDerivationProcessor::PKCS12KDF(haSHA1, "", salt, kpEncKey, 2048, 24);
    const auto noBytes = TScKeyDerivationProcessor::PKCS12KDF(haSHA1, "", salt, kpEncKey, 2048, 24, epNoBytes);
    EXPECT_NE(Hex(terminator), Hex(noBytes));
    // A non-empty password carries its terminator whatever the form.
    EXPECT_EQ(Hex(TScKeyDerivationProcessor::PKCS12KDF(haSHA1, "a", salt, kpEncKey, 3, 24)),
              Hex(TScKeyDerivationProcessor::PKCS12KDF(haSHA1, "a", salt, kpEncKey, 3, 24, epNoBytes)));
}

TEST_F(KeyDerivationPeer, BytesToKeyMatchesOpensslEnc) {
    for (const char* md : {"md5", "sha256"}) {
        for (int round = 0; round < 4; ++round) {
            const std::string password = RandomPassword(1 + FRandom() % 40, true);
            const auto salt = RandomBytes(8);
            // aes-256-cbc takes 32 key bytes and 16 IV bytes: three MD5 blocks, two SHA-256 blocks.
            const std::string output = Run("openssl enc -aes-256-cbc -P -md " + std::string(md) + " -S " + Hex(salt) +
                                           " -pass pass:" + password + " 2>/dev/null");
            std::smatch key, iv;
            ASSERT_TRUE(std::regex_search(output, key, std::regex("key=([0-9A-F]+)")));
            ASSERT_TRUE(std::regex_search(output, iv, std::regex("iv =([0-9A-F]+)")));
            std::vector<uint8_t> longSalt = salt;
            longSalt.push_back(0xAA);  // cut to eight bytes
            EXPECT_EQ(Hex(TScKeyDerivationProcessor::BytesToKey(std::string(md) == "md5" ? haMD5 : haSHA2_256,
                                                                password, longSalt, 48, 1, false)),
                      PeerHex(key[1].str() + iv[1].str()))
                << password;
        }
    }
}

TEST(KeyDerivationBcrypt, MatchesPythonBcrypt) {
    const auto probe = RunCommand(std::string(test::Python) + " -c 'import bcrypt'", {});
    if (probe.ExitStatus != 0) {
        GTEST_SKIP() << "python3-bcrypt is not installed";
    }
    std::mt19937 random(7);
    struct TCase {
        size_t SaltLength;
        int Rounds;
        size_t KeyLength;
    };
    // 48 bytes (AES-256 key and IV, stride 2), one byte, a 32-byte single block, a long key.
    for (const TCase& c : {TCase{16, 16, 48}, TCase{16, 1, 1}, TCase{4, 3, 32}, TCase{33, 2, 100}, TCase{1, 1, 40}}) {
        std::string password;
        const size_t passwordLength = 1 + random() % 80;
        for (size_t i = 0; i < passwordLength; ++i) {
            password.push_back(static_cast<char>('!' + random() % 94));
        }
        std::vector<uint8_t> salt(c.SaltLength);
        for (auto& b : salt) {
            b = static_cast<uint8_t>(random());
        }
        const std::string script = "import bcrypt,sys,warnings; warnings.simplefilter('ignore'); "
                                   "print(bcrypt.kdf(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), " +
                                   std::to_string(c.KeyLength) + ", " + std::to_string(c.Rounds) + ").hex())";
        const auto result = RunCommand(std::string(test::Python) + " -c \"" + script + "\" '" +
                                           Hex(Bytes(password)) + "' '" + Hex(salt) + "'",
                                       {});
        ASSERT_EQ(result.ExitStatus, 0);
        std::string expected = result.Output;
        while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
            expected.pop_back();
        }
        EXPECT_EQ(Hex(TScKeyDerivationProcessor::BcryptPBKDF(password, salt, c.Rounds, c.KeyLength)), expected)
            << c.KeyLength << " bytes, " << c.Rounds << " rounds";
    }
}

}  // namespace
}  // namespace halvik
