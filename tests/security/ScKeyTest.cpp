#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "base/BufferedFileStream.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScDSA.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScPrivateFile.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::AsBytes;
using test::FromHex;
using test::ToHex;

std::string KeyFile(const std::string& name) { return test::SourceDir() + "/tests/data/keys/" + name; }

std::vector<uint8_t> KeyBytes(const std::string& name) { return test::ReadFileBytes(KeyFile(name)); }

TScErrorCode KeyCodeOf(const std::function<void()>& action, std::string* message = nullptr) {
    try {
        action();
    } catch (const EScError& e) {
        if (message != nullptr) {
            *message = e.Message();
        }
        return e.ErrorCode();
    }
    return seSuccess;
}

std::shared_ptr<TScKey> LoadKey(const std::string& name) {
    auto key = TScKey::Create();
    key->ImportFrom(KeyBytes(name));
    return key;
}

const std::vector<uint8_t> Message = AsBytes("The quick brown fox jumps over the lazy dog");

// --- import ------------------------------------------------------------------------------------

struct TImportCase {
    const char* File;
    TScAsymmetricAlgorithm Algorithm;
    bool IsPrivate;
};

const TImportCase ImportCases[] = {
    {"rsa1024.pem", aaRSA, true},           {"rsa1024-trad.pem", aaRSA, true},
    {"rsa1024.der", aaRSA, true},           {"rsa1024-pkcs8.pem", aaRSA, true},
    {"rsa1024-pkcs8.der", aaRSA, true},     {"rsa1024-spki.pem", aaRSA, false},
    {"rsa1024-spki.der", aaRSA, false},     {"rsa1024-pkcs1pub.pem", aaRSA, false},
    {"rsa1024-pkcs1pub.der", aaRSA, false}, {"dsa1024.pem", aaDSA, true},
    {"dsa1024-trad.pem", aaDSA, true},      {"dsa1024-pkcs8.pem", aaDSA, true},
    {"dsa1024-spki.pem", aaDSA, false},     {"dsa1024-spki.der", aaDSA, false},
};

class KeyImport : public testing::TestWithParam<TImportCase> {};

TEST_P(KeyImport, ReadsEveryFormatOpenSSLWrites) {
    const auto& c = GetParam();
    auto key = LoadKey(c.File);
    EXPECT_EQ(key->GetAlgorithm(), c.Algorithm);
    EXPECT_EQ(key->GetIsPrivate(), c.IsPrivate);
    EXPECT_EQ(key->GetBitCount(), 1024);
    EXPECT_EQ(key->GetByteCount(), 128);
    // Every form of one key is the same key.
    auto reference = LoadKey(c.Algorithm == aaRSA ? "rsa1024-spki.der" : "dsa1024-spki.der");
    if (c.Algorithm == aaRSA) {
        EXPECT_TRUE(key->GetRSAData().N.IsEqual(reference->GetRSAData().N));
    } else {
        EXPECT_TRUE(key->GetDSAData().Y.IsEqual(reference->GetDSAData().Y));
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyImport, testing::ValuesIn(ImportCases), [](const auto& info) {
    std::string name = info.param.File;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
});

TEST(KeyImport, CutSSHFormsAreRefusedClearly) {
    const std::pair<const char*, TScErrorCode> texts[] = {
        {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC comment", seUnexpectedEOP},
        {"PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\n", seBrokenKey},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", seWrongDataFormat},
        {"---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\n---- END SSH2 PUBLIC KEY ----\n", seUnexpectedEOP},
    };
    for (const auto& [text, code] : texts) {
        TScKey key;
        EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(AsBytes(text)); }), code) << text;
        EXPECT_FALSE(key.GetReady());
    }
}

// openssl's password-protected files (classic AES-128 PEM, default PBES2 PKCS#8): the
// right password gives the plain key, a wrong or missing one "Key is broken".
TEST(KeyImport, PasswordProtectedFilesFromOpenssl) {
    const auto plain = LoadKey("rsa1024.pem");
    for (const char* file : {"rsa1024-enc.pem", "rsa1024-pkcs8enc.pem"}) {
        TScKey key;
        key.ImportFrom(KeyBytes(file), "secret");
        EXPECT_TRUE(key.IsEqual(*plain)) << file;
        for (std::string_view wrong : {"Secret", ""}) {
            TScKey other;
            EXPECT_EQ(KeyCodeOf([&] { other.ImportFrom(KeyBytes(file), wrong); }), seBrokenKey) << file;
            EXPECT_FALSE(other.GetReady());
        }
    }
}

TEST(KeyImport, BrokenDataAndArmour) {
    TScKey key;
    std::string message;
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom({}); }, &message), seBrokenKey);
    EXPECT_EQ(message, "Key is broken: Stream.Position = Stream.Size");
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(AsBytes("abc")); }), seWrongDataFormat);
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(std::vector<uint8_t>(300, 0x5A)); }), seBrokenKey);

    const auto pemBytes = KeyBytes("rsa1024-spki.pem");
    const std::string pem(pemBytes.begin(), pemBytes.end());
    // Preceded by other text: accepted.
    key.ImportFrom(AsBytes("Bag Attributes\n    localKeyID: 01\n" + pem));
    EXPECT_TRUE(key.GetReady());
    // A trailing space after the begin line: the marker must match exactly.
    std::string spaced = pem;
    spaced.insert(spaced.find('\n'), " ");
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(AsBytes(spaced)); }), seBrokenKey);
    EXPECT_FALSE(key.GetReady());
    // No end line.
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(AsBytes(pem.substr(0, pem.find("-----END")))); }), seBrokenKey);
}

TEST(KeyImport, SubjectPublicKeyInfoOnTheBinaryPath) {
    // The generic (curve) template matches every SubjectPublicKeyInfo; the reader must go by
    // the algorithm OID so that RSA and DSA keys import.
    for (const char* file : {"rsa1024-spki.der", "dsa1024-spki.der"}) {
        TScKey key;
        key.ImportFrom(KeyBytes(file));
        EXPECT_TRUE(key.GetReady()) << file;
        EXPECT_FALSE(key.GetIsPrivate());
    }
}

TEST(KeyImport, PrivatePartMustMatchPublicPart) {
    TScKey key;
    // Three primes (version 1): refused instead of signing wrongly.
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(KeyBytes("rsa1024-3primes-trad.pem")); }), seBrokenKey);
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(KeyBytes("rsa1024-3primes.pem")); }), seBrokenKey);

    // A PKCS#1 private key whose modulus is not p q.
    auto good = LoadKey("rsa1024-trad.pem");
    TScRSAData rsa = good->GetRSAData();
    TScASN1Compiler c;
    c.Parse(asn1_RSA_PRIVATE_KEY_PKCS1_DESC);
    c.GetLexem("Version").SetAsInteger(0);
    c.GetLexem("PubMod").SetAsBigInteger(rsa.N.AddInt(2));
    c.GetLexem("PubExp").SetAsBigInteger(rsa.E);
    c.GetLexem("D").SetAsBigInteger(rsa.D);
    c.GetLexem("P").SetAsBigInteger(rsa.P);
    c.GetLexem("Q").SetAsBigInteger(rsa.Q);
    c.GetLexem("DP").SetAsBigInteger(rsa.DP);
    c.GetLexem("DQ").SetAsBigInteger(rsa.DQ);
    c.GetLexem("U").SetAsBigInteger(rsa.QInv);
    const TSecureBytes corrupt = c.Build();
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(corrupt); }), seBrokenKey);

    // A DSA private key whose y is not g^x mod p.
    TScDSAData dsa = LoadKey("dsa1024-trad.pem")->GetDSAData();
    TScASN1Compiler d;
    d.Parse(asn1_DSA_PRIVATE_KEY_PKCS1_DESC);
    d.GetLexem("Version").SetAsInteger(0);
    d.GetLexem("P").SetAsBigInteger(dsa.P);
    d.GetLexem("Q").SetAsBigInteger(dsa.Q);
    d.GetLexem("G").SetAsBigInteger(dsa.G);
    d.GetLexem("Y").SetAsBigInteger(dsa.Y.AddInt(1));
    d.GetLexem("X").SetAsBigInteger(dsa.X);
    const TSecureBytes wrongY = d.Build();
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(wrongY); }), seBrokenKey);
}

std::vector<uint8_t> RSAPublicDer(const TBigInteger& n, const TBigInteger& e) {
    TScASN1Compiler c;
    c.Parse(asn1_RSA_PUBLIC_KEY_PKCS1_DESC);
    c.GetLexem("PubMod").SetAsBigInteger(n);
    c.GetLexem("PubExp").SetAsBigInteger(e);
    const TSecureBytes der = c.Build();
    return {der.begin(), der.end()};
}

TEST(KeyImport, PeerKeySizesAreBounded) {
    const TBigInteger one = TBigInteger::CreateFromInt64(1);
    const TBigInteger n1024 = LoadKey("rsa1024-spki.der")->GetRSAData().N;
    const TBigInteger n16385 = one.ShiftLeft(16384).AddInt(1);
    const TBigInteger n4096 = one.ShiftLeft(4095).AddInt(1);
    struct TCase {
        const char* Why;
        TBigInteger N, E;
    };
    const TCase refused[] = {
        {"modulus above 16384 bits", n16385, TBigInteger::CreateFromInt64(65537)},
        {"even modulus", n1024.AddInt(1), TBigInteger::CreateFromInt64(65537)},
        {"even exponent", n1024, TBigInteger::CreateFromInt64(65536)},
        {"exponent 1", n1024, one},
        {"exponent not below n", n1024, n1024.AddInt(2)},
        {"exponent above 64 bits with a 4096-bit modulus", n4096, one.ShiftLeft(70).AddInt(1)},
    };
    for (const auto& c : refused) {
        TScKey key;
        EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(RSAPublicDer(c.N, c.E)); }), seBrokenKey) << c.Why;
    }
    TScKey key;
    key.ImportFrom(RSAPublicDer(n4096, one.ShiftLeft(40).AddInt(1)));
    EXPECT_EQ(key.GetBitCount(), 4096);

    // DSA p above 10,000 bits.
    TScDSAData dsa = LoadKey("dsa1024-spki.der")->GetDSAData();
    TScASN1Compiler c;
    c.Parse(asn1_DSA_PUBLIC_KEY_PKCS1_DESC);
    c.GetLexem("P").SetAsBigInteger(one.ShiftLeft(10001).AddInt(1));
    c.GetLexem("Q").SetAsBigInteger(dsa.Q);
    c.GetLexem("G").SetAsBigInteger(dsa.G);
    c.GetLexem("Y").SetAsBigInteger(dsa.Y);
    const TSecureBytes big = c.Build();
    EXPECT_EQ(KeyCodeOf([&] { key.ImportFrom(big); }), seBrokenKey);
}

// --- RSA operations ---------------------------------------------------------------------------

class RSAKey : public testing::Test {
protected:
    static void SetUpTestSuite() { Key = LoadKey("rsa1024.pem"); }
    static void TearDownTestSuite() { Key.reset(); }
    static inline std::shared_ptr<TScKey> Key;
};

TEST_F(RSAKey, SignaturesVerifyAndChangedDataDoesNot) {
    for (TScPaddingMode padding : {pmPKCS1, pmPSS}) {
        for (TScHashAlgorithm hash : {haSHA1, haSHA2_256, haSHA2_512}) {
            const auto signature = Key->Sign(Message, hash, padding);
            EXPECT_EQ(signature.size(), 128u);
            EXPECT_TRUE(Key->VerifySign(Message, signature, hash, padding));
            auto changed = Message;
            changed[3] ^= 1;
            EXPECT_FALSE(Key->VerifySign(changed, signature, hash, padding));
        }
    }
    // haNone signs a 36-byte digest pair without DigestInfo.
    const std::vector<uint8_t> pair(36, 0x42);
    const auto raw = Key->SignHash(pair, haNone, pmPKCS1);
    EXPECT_TRUE(Key->VerifyHashSign(pair, raw, haNone, pmPKCS1));
}

TEST_F(RSAKey, SignatureRangeAndLength) {
    const auto signature = Key->Sign(Message, haSHA2_256, pmPKCS1);
    const TBigInteger n = Key->GetRSAData().N;
    // S + n: the same value modulo n, but out of range.
    const auto plusN = TBigInteger::CreateFromBytes(signature).Add(n).GetBytes();
    EXPECT_FALSE(Key->VerifySign(Message, plusN, haSHA2_256, pmPKCS1));
    // A leading zero byte (k + 1 bytes).
    std::vector<uint8_t> longer = signature;
    longer.insert(longer.begin(), 0);
    EXPECT_FALSE(Key->VerifySign(Message, longer, haSHA2_256, pmPKCS1));
    EXPECT_FALSE(Key->VerifySign(Message, {}, haSHA2_256, pmPKCS1));
    EXPECT_EQ(KeyCodeOf([&] { Key->Sign(Message, haSHA2_256, pmOAEP); }), seImproperPaddingMode);
}

TEST_F(RSAKey, PSSParametersGoWithTheCall) {
    TScPSSParams salt32;
    salt32.SaltLength = 32;
    const auto signature = Key->Sign(Message, haSHA2_256, pmPSS, &salt32);
    EXPECT_TRUE(Key->VerifySign(Message, signature, haSHA2_256, pmPSS, &salt32));
    EXPECT_FALSE(Key->VerifySign(Message, signature, haSHA2_256, pmPSS));  // key default: 20
    EXPECT_EQ(Key->GetPSSParams().SaltLength, 20);                         // the key is unchanged

    // A salt that does not fit: signing raises "Invalid salt length", verifying is False.
    TScPSSParams huge;
    huge.SaltLength = 0x7FFFFFFF;
    std::string message;
    EXPECT_EQ(KeyCodeOf([&] { Key->Sign(Message, haSHA2_256, pmPSS, &huge); }, &message), seErrorEncryptingData);
    EXPECT_NE(message.find("Invalid salt length"), std::string::npos);
    EXPECT_FALSE(Key->VerifySign(Message, signature, haSHA2_256, pmPSS, &huge));
}

TEST_F(RSAKey, EncryptionRoundTripsAndSizeLimits) {
    struct TCase {
        TScPaddingMode Padding;
        size_t MaxLength;
    };
    for (const TCase c : {TCase{pmOAEP, 86}, TCase{pmPKCS2, 117}}) {
        for (size_t length : {size_t{0}, size_t{1}, c.MaxLength}) {
            const std::vector<uint8_t> data(length, 0xA5);
            const auto encrypted = Key->Encrypt(data, c.Padding);
            EXPECT_EQ(encrypted.size(), 128u);
            const TSecureBytes decrypted = Key->Decrypt(encrypted, c.Padding);
            EXPECT_EQ(ToHex(decrypted), ToHex(data)) << int(c.Padding) << " " << length;
        }
        std::string message;
        const std::vector<uint8_t> tooLong(c.MaxLength + 1, 1);
        EXPECT_EQ(KeyCodeOf([&] { Key->Encrypt(tooLong, c.Padding); }, &message), seErrorEncryptingData);
        EXPECT_NE(message.find("Message too long"), std::string::npos);
    }
    std::string message;
    EXPECT_EQ(KeyCodeOf([&] { Key->Decrypt(std::vector<uint8_t>(127, 1), pmOAEP); }, &message),
              seErrorEncryptingData);
    EXPECT_NE(message.find("Invalid message length"), std::string::npos);
    EXPECT_EQ(KeyCodeOf([&] { Key->Encrypt(Message, pmPKCS1); }), seImproperPaddingMode);
    // pmNone: exactly k bytes below n.
    std::vector<uint8_t> raw(128, 0x11);
    EXPECT_EQ(ToHex(Key->Decrypt(Key->Encrypt(raw, pmNone), pmNone)), ToHex(raw));
    std::vector<uint8_t> aboveN(128, 0xFF);
    EXPECT_EQ(KeyCodeOf([&] { Key->Encrypt(aboveN, pmNone); }), seErrorEncryptingData);
}

// Hand-built PKCS#1 v1.5 blocks, encrypted raw: every bad one gives the same error.
TEST_F(RSAKey, BadPaddingsGiveOneError) {
    auto block = [](size_t psLength, bool separator, uint8_t first, uint8_t second) {
        std::vector<uint8_t> em(128, 0x33);
        em[0] = first;
        em[1] = second;
        if (separator) {
            em[2 + psLength] = 0;
        }
        return em;
    };
    const std::vector<uint8_t> good = block(8, true, 0x00, 0x02);
    EXPECT_EQ(Key->Decrypt(Key->Encrypt(good, pmNone), pmPKCS2).size(), 128u - 11);
    const std::vector<std::vector<uint8_t>> bad = {
        block(7, true, 0x00, 0x02),   // padding string of 7 bytes
        block(0, false, 0x00, 0x02),  // no zero separator
        block(20, true, 0x01, 0x02),  // wrong first byte
        block(20, true, 0x00, 0x01),  // block type 1
    };
    std::set<std::string> messages;
    for (const auto& em : bad) {
        std::string message;
        EXPECT_EQ(KeyCodeOf([&] { Key->Decrypt(Key->Encrypt(em, pmNone), pmPKCS2); }, &message), seIPCorruptData);
        messages.insert(message);
    }
    // c >= n, and for OAEP "added n to c".
    const TBigInteger n = Key->GetRSAData().N;
    const auto c = Key->Encrypt(Message, pmOAEP);
    const TBigInteger cPlusN = TBigInteger::CreateFromBytes(c).Add(n);
    if (cPlusN.BitCount() <= 1024) {
        const auto plusN = cPlusN.GetBytesPadded(128);
        std::string message;
        EXPECT_EQ(KeyCodeOf([&] { Key->Decrypt(plusN, pmOAEP); }, &message), seIPCorruptData);
        messages.insert(message);
    }
    std::string message;
    EXPECT_EQ(KeyCodeOf([&] { Key->Decrypt(std::vector<uint8_t>(128, 0xFF), pmPKCS2); }, &message), seIPCorruptData);
    messages.insert(message);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(*messages.begin(), "Invalid PKCS1 padding, data is corrupt");
}

TEST_F(RSAKey, DecryptWithMaskNeverRaisesForThePadding) {
    const auto result = Key->DecryptWithMask(std::vector<uint8_t>(128, 0x01), pmOAEP);
    EXPECT_EQ(result.Valid, 0);
    const auto ok = Key->DecryptWithMask(Key->Encrypt(Message, pmOAEP), pmOAEP);
    EXPECT_EQ(ok.Valid, 0xFF);
    EXPECT_EQ(ok.Length, Message.size());
}

TEST_F(RSAKey, PublicKeyCannotSignOrDecrypt) {
    auto pub = LoadKey("rsa1024-spki.pem");
    EXPECT_EQ(KeyCodeOf([&] { pub->Sign(Message, haSHA1, pmPKCS1); }), seCannotSignData);
    EXPECT_EQ(KeyCodeOf([&] { pub->Decrypt(std::vector<uint8_t>(128, 1), pmOAEP); }), seCannotDecryptData);
    const auto signature = Key->Sign(Message, haSHA2_256, pmPKCS1);
    EXPECT_TRUE(pub->VerifySign(Message, signature, haSHA2_256, pmPKCS1));
    EXPECT_EQ(ToHex(Key->Decrypt(pub->Encrypt(Message, pmOAEP), pmOAEP)), ToHex(Message));
}

TEST(ServerKeyEntryPoint, EncryptsWithOAEPSha1ForEveryKeyForm) {
    auto priv = LoadKey("rsa1024.pem");
    for (const char* file : {"rsa1024-spki.pem", "rsa1024-spki.der", "rsa1024-pkcs1pub.pem", "rsa1024-pkcs1pub.der"}) {
        const auto c = ScRSAEncryptOAEPWithServerKey(KeyBytes(file), AsBytes("secret"));
        ASSERT_EQ(c.size(), 128u) << file;
        EXPECT_EQ(ToHex(priv->Decrypt(c, pmOAEP)), ToHex(AsBytes("secret")));
    }
    // The empty password: OAEP of an empty message decrypts to nothing.
    const auto empty = ScRSAEncryptOAEPWithServerKey(KeyBytes("rsa1024-spki.der"), {});
    EXPECT_TRUE(priv->Decrypt(empty, pmOAEP).empty());
    EXPECT_EQ(KeyCodeOf([&] { ScRSAEncryptOAEPWithServerKey(std::vector<uint8_t>(50, 7), {}); }), seBrokenKey);
}

// A server chooses the key bytes: only an RSA public key is taken, and every other form the
// general importer reads (private, encrypted, other algorithms, SSH files) is refused before
// it is looked at further, so that a server can never make the login run a key derivation.
TEST(ServerKeyEntryPoint, RefusesEveryFormButAnRSAPublicKey) {
    for (const char* file : {"dsa1024-spki.der", "dsa1024-spki.pem", "ec256-spki.der", "rsa1024.pem", "rsa1024.der",
                             "rsa1024-trad.pem", "rsa1024-pkcs8.pem", "rsa1024-pkcs8.der", "rsa1024-pkcs8enc.pem",
                             "rsa1024-enc.pem", "dsa2048.pub"}) {
        EXPECT_EQ(KeyCodeOf([&] { ScRSAEncryptOAEPWithServerKey(KeyBytes(file), AsBytes("secret")); }), seBrokenKey)
            << file;
    }
    // A public key followed by anything, or a second armoured block, is no single public key.
    std::vector<uint8_t> der = KeyBytes("rsa1024-spki.der");
    der.push_back(0);
    EXPECT_EQ(KeyCodeOf([&] { ScRSAEncryptOAEPWithServerKey(der, {}); }), seBrokenKey);
    std::vector<uint8_t> pem = KeyBytes("rsa1024-spki.pem");
    const std::vector<uint8_t> second = KeyBytes("rsa1024-pkcs8enc.pem");
    pem.insert(pem.end(), second.begin(), second.end());
    EXPECT_EQ(KeyCodeOf([&] { ScRSAEncryptOAEPWithServerKey(pem, {}); }), seBrokenKey);
}

// --- DSA --------------------------------------------------------------------------------------

TEST(DSAKey, SignsInBothFormsAndRefusesMalformedSignatures) {
    auto key = LoadKey("dsa1024-160.pem");
    const auto first = key->Sign(Message, haSHA1);
    const auto second = key->Sign(Message, haSHA1);
    EXPECT_NE(ToHex(first), ToHex(second));  // fresh randomness in every nonce
    EXPECT_TRUE(key->VerifySign(Message, first, haSHA1));
    EXPECT_TRUE(key->VerifySign(Message, second, haSHA1));
    const auto ssh = key->Sign(Message, haSHA1, pmPKCS1, nullptr, sfSSH);
    EXPECT_EQ(ssh.size(), 40u);
    EXPECT_TRUE(key->VerifySign(Message, ssh, haSHA1, pmPKCS1, nullptr, sfSSH));
    EXPECT_FALSE(key->VerifySign(Message, ssh, haSHA1));  // not DER

    const TBigInteger q = key->GetDSAData().Q;
    dsa::TSignature value;
    ASSERT_TRUE(dsa::DecodeDER(first, value));
    auto der = [](const TBigInteger& r, const TBigInteger& s) { return dsa::EncodeDER({r, s}); };
    const TBigInteger zero = TBigInteger::CreateFromInt64(0);
    EXPECT_FALSE(key->VerifySign(Message, der(zero, value.S), haSHA1));
    EXPECT_FALSE(key->VerifySign(Message, der(value.R, zero), haSHA1));
    EXPECT_FALSE(key->VerifySign(Message, der(value.R.Add(q), value.S), haSHA1));
    EXPECT_FALSE(key->VerifySign(Message, der(value.R, value.S.Add(q)), haSHA1));
    EXPECT_FALSE(key->VerifySign(Message, der(value.R, q), haSHA1));  // no inverse: False, no raise
    std::vector<uint8_t> trailing = first;
    trailing.push_back(0);
    EXPECT_FALSE(key->VerifySign(Message, trailing, haSHA1));
    // A non-minimal INTEGER (an extra leading zero) is not DER.
    std::vector<uint8_t> padded = {0x30, static_cast<uint8_t>(first[1] + 1), 0x02,
                                   static_cast<uint8_t>(first[3] + 1), 0x00};
    padded.insert(padded.end(), first.begin() + 4, first.end());
    EXPECT_FALSE(key->VerifySign(Message, padded, haSHA1));
    EXPECT_EQ(KeyCodeOf([&] { key->Encrypt(Message, pmPKCS1); }), seDSACannotEncrypt);
}

TEST(DSAKey, GenerationRefusesShortModuli) {
    TScKey key;
    for (int bits : {128, 160, 1000}) {
        EXPECT_EQ(KeyCodeOf([&] { key.Generate(aaDSA, bits); }), seBitCountMultiple) << bits;
    }
    EXPECT_EQ(KeyCodeOf([&] { key.Generate(aaRSA, 1000); }), seBitCountMultiple);
    EXPECT_EQ(KeyCodeOf([&] { key.Generate(aaEC, 256); }), seUseGenerateECMethod);
    EXPECT_EQ(KeyCodeOf([&] { key.GenerateEC(-1); }), seUnknownEllipticCurveId);
    EXPECT_FALSE(key.GetReady());
}

TEST(DSAKey, NonceIsUniformBelowQ) {
    const TBigInteger q = TBigInteger::CreateFromInt64(1000003);
    bool sawSmall = false;
    for (int i = 0; i < 200; ++i) {
        const TBigInteger k = dsa::RandomBelowQ(q, DefaultKeyRandom());
        ASSERT_FALSE(k.IsZero());
        ASSERT_TRUE(k.LessThan(q));
        sawSmall = sawSmall || k.BitCount() < 19;  // the top bit is not forced
    }
    EXPECT_TRUE(sawSmall);
}

// --- export and files ----------------------------------------------------------------------------

TEST(KeyExport, ChecksComeFirstAndNothingIsWrittenInClearForAPassword) {
    auto key = LoadKey("rsa1024.pem");
    EXPECT_EQ(KeyCodeOf([&] { key->ExportTo(true, kfPKCS8); }), seNotCompatibleFormatWithPublicKeyOnly);
    EXPECT_EQ(KeyCodeOf([&] { key->ExportTo(false, kfDER, "pw"); }), seNotCompatibleFormatWithPassphrase);
    EXPECT_EQ(KeyCodeOf([&] { key->ExportTo(false, kfPKCS1, {}, "comment"); }), seNotCompatibleFormatWithComment);
    // With a password the key is written encrypted (no line of the plain texts' Base64
    // shows) and reads back only with it.
    std::vector<std::string> plainLines;
    for (TScKeyFormat format : {kfDefault, kfPKCS8}) {
        const TSecureBytes plain = key->ExportTo(false, format);
        std::istringstream lines(std::string(plain.begin(), plain.end()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("-----") == std::string::npos) {
                plainLines.push_back(line);
            }
        }
    }
    for (TScKeyFormat format : {kfDefault, kfPKCS1, kfPKCS8enc}) {
        const TSecureBytes out = key->ExportTo(false, format, "pw");
        const std::string text(out.begin(), out.end());
        for (const std::string& line : plainLines) {
            EXPECT_EQ(text.find(line), std::string::npos) << text;
        }
        TScKey again;
        EXPECT_EQ(KeyCodeOf([&] { again.ImportFrom(out, "wrong"); }), seBrokenKey) << int(format);
        again.ImportFrom(out, "pw");
        EXPECT_TRUE(again.IsEqual(*key)) << int(format);
    }
    EXPECT_EQ(KeyCodeOf([&] { key->ExportTo(false, kfPKCS8enc, "pw", {}, saAES256_ctr); }), seCipherNotSupported);
    EXPECT_EQ(KeyCodeOf([&] { key->ExportTo(false, kfDefault, "pw", {}, saBlowfish_cbc); }), seCipherNotSupported);
    EXPECT_EQ(KeyCodeOf([&] { LoadKey("rsa1024-spki.der")->ExportTo(false, kfPKCS8); }), seKeyNotPrivate);
    TScKey empty;
    EXPECT_EQ(KeyCodeOf([&] { empty.ExportTo(false, kfPKCS8); }), seKeyNotReady);
}

TEST(KeyExport, EveryFormatImportsAgain) {
    for (const char* file : {"rsa1024.pem", "dsa1024.pem"}) {
        auto key = LoadKey(file);
        for (TScKeyFormat format : {kfDefault, kfDER, kfPKCS8, kfPKCS1}) {
            TScKey again;
            again.ImportFrom(key->ExportTo(false, format));
            EXPECT_TRUE(again.IsEqual(*key)) << file << " " << int(format);
        }
        TScKey pub;
        const std::string longComment =
            "a comment that is long enough to be split over two lines of the armour, with a backslash";
        std::string comment;
        pub.ImportFrom(key->ExportTo(true, kfPKCS1, {}, longComment), {}, comment);
        EXPECT_FALSE(pub.GetIsPrivate());
        EXPECT_EQ(comment, longComment);
        TScKey spki;
        spki.ImportFrom(key->ExportPublicKeyInfo());
        EXPECT_TRUE(spki.IsEqual(pub));
        EXPECT_TRUE(spki.IsEqual(*key));  // a private key equals its public key
    }
    // The traditional and PKCS#8 texts openssl wrote come back byte for byte.
    auto rsa = LoadKey("rsa1024-pkcs8.pem");
    const TSecureBytes pkcs8 = rsa->ExportTo(false, kfPKCS8);
    const auto pkcs8File = KeyBytes("rsa1024-pkcs8.pem");
    EXPECT_EQ(std::string(pkcs8.begin(), pkcs8.end()), std::string(pkcs8File.begin(), pkcs8File.end()));
    const TSecureBytes trad = rsa->ExportTo(false, kfDefault);
    const auto expected = KeyBytes("rsa1024-trad.pem");
    EXPECT_EQ(std::string(trad.begin(), trad.end()), std::string(expected.begin(), expected.end()));
}

TEST(KeyExport, PrivateFilesAreWrittenWithMode0600) {
    test::TScratchDir dir;
    auto key = LoadKey("rsa1024.pem");
    const mode_t old = ::umask(0);
    const std::string path = dir.File("key.pem");
    test::WriteFileBytes(path, AsBytes("old contents"));
    ::chmod(path.c_str(), 0666);
    key->ExportToFile(path, false, kfPKCS8);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TScKey again;
    again.ImportFromFile(path);
    EXPECT_TRUE(again.IsEqual(*key));
    // Nothing but the target is left in the folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
    EXPECT_THROW(WritePrivateFile(dir.File("missing/key.pem"), AsBytes("x")), EFileStreamError);
}

TEST(KeyItem, AssignCopiesAndSelfAssignmentKeepsTheKey) {
    auto key = LoadKey("rsa1024.pem");
    key->Assign(*key);
    EXPECT_TRUE(key->GetReady());
    TScKey copy;
    copy.Assign(*key);
    EXPECT_TRUE(copy.IsEqual(*key));
    EXPECT_TRUE(copy.GetIsPrivate());
    copy.SetReady(false);
    EXPECT_FALSE(copy.GetReady());
    EXPECT_EQ(copy.GetBitCount(), 0);
    EXPECT_TRUE(key->GetReady());
}

// An item of another class: assigning it to a key, or a key to it, is refused.
class TOtherItem final : public TScStorageItem {
public:
    std::string_view ClassName() const override { return "TScUser"; }
    TScItemKind ItemKind() const override { return TScItemKind::ikUser; }

protected:
    std::shared_ptr<TScStorageItem> NewItem() const override { return std::make_shared<TOtherItem>(); }
    void FreeData() override {}
    bool HasData() const override { return false; }
    void InternalAssign(const TScStorageItem&) override {}
    bool InternalIsEqual(const TScStorageItem&) const override { return true; }
    bool IsSameClass(const TScStorageItem& other) const override {
        return dynamic_cast<const TOtherItem*>(&other) != nullptr;
    }
};

TEST(KeyItem, AssigningAnotherClassRaisesTheAssignError) {
    auto key = LoadKey("rsa1024.pem");
    TOtherItem other;
    for (auto [to, from, text] : {std::tuple<TScStorageItem*, const TScStorageItem*, const char*>{
                                      key.get(), &other, "Cannot assign a TScUser to a TScKey"},
                                  {&other, key.get(), "Cannot assign a TScKey to a TScUser"}}) {
        try {
            to->Assign(*from);
            ADD_FAILURE() << text;
        } catch (const EScError& e) {
            EXPECT_EQ(e.ErrorCode(), seAssignError);
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    EXPECT_TRUE(key->GetReady());  // the failed assignment left the key as it was
    EXPECT_FALSE(key->IsEqual(other));
}

TEST(KeyItem, CloneCopiesNameAndKeyOutsideAnyList) {
    auto key = LoadKey("rsa1024.pem");
    key->SetName("server");
    const std::shared_ptr<TScStorageItem> copy = key->Clone();
    auto* clone = dynamic_cast<TScKey*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, key.get());
    EXPECT_EQ(clone->GetName(), "server");
    EXPECT_EQ(clone->GetStorageList(), nullptr);
    EXPECT_TRUE(clone->IsEqual(*key));
    EXPECT_TRUE(clone->GetIsPrivate());
    key->SetReady(false);  // the clone holds its own copy
    EXPECT_TRUE(clone->GetReady());
    EXPECT_EQ(clone->GetBitCount(), 1024);
}

TEST(StorageItemText, WriteLinesCutsFixedLengthLines) {
    TScKey item;
    std::vector<uint8_t> data(150);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>('A' + i % 26);
    }
    const std::string text(data.begin(), data.end());
    struct TCase {
        size_t Size;
        size_t Line;
        bool Continuation;
        std::string Expected;
    };
    const TCase cases[] = {
        {150, 64, false,
         text.substr(0, 64) + "\n" + text.substr(64, 64) + "\n" + text.substr(128, 22) + "\n"},
        {150, 64, true,
         text.substr(0, 63) + "\\\n" + text.substr(63, 63) + "\\\n" + text.substr(126, 24) + "\n"},
        {128, 64, false, text.substr(0, 64) + "\n" + text.substr(64, 64) + "\n"},
        {0, 64, false, "\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        item.WriteLines(out, std::span<const uint8_t>(data).first(c.Size), c.Line, c.Continuation);
        EXPECT_EQ(out.str(), c.Expected) << c.Size << " " << c.Line << " " << c.Continuation;
    }
    // More than the 64 KiB buffer holds: written out in parts, nothing lost.
    std::vector<uint8_t> big(200000, 'x');
    std::ostringstream out;
    item.WriteLines(out, big, 76, false);
    EXPECT_EQ(out.str().size(), big.size() + (big.size() + 75) / 76);
    EXPECT_EQ(KeyCodeOf([&] { item.WriteLines(out, big, 1, false); }), seInvalidInputArgs);
}

TEST(StorageItemText, ArmoredBody) {
    const std::string text = "junk\n-----BEGIN THING-----\r\n  QUJD\nREVG \n-----END THING-----\n";
    EXPECT_EQ(TScStorageItem::GetArmoredBody(text, "THING"), "QUJD\nREVG");
    EXPECT_EQ(TScStorageItem::GetArmoredBody(text, "OTHER"), "");
    EXPECT_EQ(KeyCodeOf([] { TScStorageItem::GetArmoredBody("-----BEGIN THING-----\nQUJD\n", "THING"); }),
              seUnexpectedEndStorageContent);
}

// --- PSS and OAEP parameters ------------------------------------------------------------------

TEST(PSSParams, DecodeRefusesSaltLengthsThatDoNotFit) {
    TScPSSParams params;
    // SEQ { [2] INT salt }
    const char* refused[] = {"3005A203020180", "3007A20502050080000000", "3009A207020500FFFFFFFF"};
    for (const char* hex : refused) {
        EXPECT_EQ(KeyCodeOf([&] { params.Decode(FromHex(hex)); }), seWrongDataFormat) << hex;
        EXPECT_EQ(params.SaltLength, 20);
    }
    params.Decode(FromHex("3005A203020120"));
    EXPECT_EQ(params.SaltLength, 32);
    TScPSSParams sha256;
    sha256.HashAlgorithm = haSHA2_256;
    sha256.MGFHashAlgorithm = haSHA2_256;
    sha256.SaltLength = 32;
    TScPSSParams back;
    back.Decode(sha256.Encode());
    EXPECT_EQ(back.HashAlgorithm, haSHA2_256);
    EXPECT_EQ(back.MGFHashAlgorithm, haSHA2_256);
    EXPECT_EQ(back.SaltLength, 32);
    TScOAEPParams oaep;
    oaep.Decode(FromHex("3000"));
    EXPECT_EQ(oaep.HashAlgorithm, haSHA1);
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

TEST(KeyList, SharedItemsNamesAndSelfAssignment) {
    TScKeyList list;
    auto first = LoadKey("rsa1024.pem");
    first->SetName("server");
    list.Add(first);
    auto second = LoadKey("dsa1024.pem");
    second->SetName("SERVER");
    EXPECT_EQ(KeyCodeOf([&] { list.Add(second); }), seDuplicateObjName);
    second->SetName("client");
    list.Add(second);
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_EQ(list.FindKey("Server"), first);
    // Renaming goes through the list: a name in use is refused.
    EXPECT_EQ(KeyCodeOf([&] { second->SetName("server"); }), seDuplicateObjName);
    second->SetName("peer");
    EXPECT_EQ(list.GetItemNames(), (std::vector<std::string>{"server", "peer"}));
    std::string message;
    EXPECT_EQ(KeyCodeOf([&] { list.KeyByName("nobody"); }, &message), seObjectNotFound);
    EXPECT_EQ(message, "Key \"nobody\" not found");

    // SetItem with the item already at that index keeps it.
    list.SetItem(0, *first);
    EXPECT_TRUE(first->GetReady());

    // Clearing the list drops its references; a key a session holds lives on, detached.
    std::shared_ptr<TScKey> held = list.GetKey(0);
    list.ClearItems();
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(held->GetStorageList(), nullptr);
    EXPECT_TRUE(held->VerifySign(Message, held->Sign(Message, haSHA1), haSHA1));

    // An item moves from one list to another; the old list keeps an equal clone in its place.
    TScKeyList other;
    list.Add(first);
    other.Add(first);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_NE(list.GetKey(0), first);
    EXPECT_TRUE(list.GetKey(0)->IsEqual(*first));
    EXPECT_EQ(list.GetKey(0)->GetStorageList(), &list);
    EXPECT_EQ(first->GetStorageList(), &other);
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

// RFC 6979 A.1.2: the 163-bit example, message "sample" with SHA-256 (no extra input).
TEST(Rfc6979, NonceOfTheRfcExample) {
    const TBigInteger q = TBigInteger::CreateFromString("4000000000000000000020108A2E0CC0D99F8A5EF", 16);
    const TBigInteger x = TBigInteger::CreateFromString("09A4D6792295A7F730FC3F2B49CBC0F62E862272F", 16);
    const auto digest = ComputeDigest(haSHA2_256, AsBytes("sample"));
    const TBigInteger k = dsa::Rfc6979Nonce(q, x, digest, haSHA2_256, {});
    EXPECT_EQ(k.ToStringRadix(16), "23AF4074C90A02B3FE61D286D5C87F425E6BDD81B");
    // Fresh input changes the nonce.
    const std::vector<uint8_t> extra(32, 1);
    EXPECT_FALSE(dsa::Rfc6979Nonce(q, x, digest, haSHA2_256, extra).IsEqual(k));
}

}  // namespace
}  // namespace halvik
