// EC, X25519 and Ed25519 keys against openssl: its key files (SEC 1, PKCS#8, SPKI and
// explicit parameters) on every secp and sect curve, signatures with SHA-512 both ways, ECDH and
// X25519 secrets both ways, Ed25519 signatures byte for byte, our exports read back by
// `openssl pkey` as the same key type and value, and explicit parameters with one value
// changed refused.

#include <gtest/gtest.h>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScError.h"
#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ToHex;

struct TCurveName {
    TScECName Curve;
    const char* OpenSSLName;
};

constexpr TCurveName Curves[] = {
    {secp160r1, "secp160r1"}, {secp160r2, "secp160r2"}, {secp160k1, "secp160k1"}, {secp192r1, "prime192v1"},
    {secp192k1, "secp192k1"}, {secp224r1, "secp224r1"}, {secp224k1, "secp224k1"}, {secp256r1, "prime256v1"},
    {secp256k1, "secp256k1"}, {secp384r1, "secp384r1"}, {secp521r1, "secp521r1"},
    {sect163r1, "sect163r1"}, {sect163r2, "sect163r2"}, {sect163k1, "sect163k1"}, {sect193r1, "sect193r1"},
    {sect193r2, "sect193r2"}, {sect233r1, "sect233r1"}, {sect233k1, "sect233k1"}, {sect239k1, "sect239k1"},
    {sect283r1, "sect283r1"}, {sect283k1, "sect283k1"}, {sect409r1, "sect409r1"}, {sect409k1, "sect409k1"},
    {sect571r1, "sect571r1"}, {sect571k1, "sect571k1"}};

class ECOpenSSL : public test::TOpenSSLSuite<ECOpenSSL> {
public:
    static std::string PrepareCommand(const std::string& dir) {
        std::string names;
        for (const auto& c : Curves) {
            names += std::string(" ") + c.OpenSSLName;
        }
        return "cd " + dir + " && head -c 300 /dev/urandom > data.bin && for c in" + names +
               "; do openssl ecparam -name $c -genkey -noout -out $c.pem"
               " && openssl pkcs8 -topk8 -nocrypt -in $c.pem -out $c-p8.pem"
               " && openssl ec -in $c.pem -pubout -out $c-pub.pem"
               " && openssl ec -in $c.pem -param_enc explicit -out $c-explicit.pem"
               " && openssl ec -in $c.pem -pubout -param_enc explicit -outform DER -out $c-explicit-pub.der"
               " && openssl ecparam -name $c -genkey -noout -out $c-peer.pem"
               " && openssl ec -in $c-peer.pem -pubout -out $c-peer-pub.pem || exit 1; done"
               " && for a in ed25519 x25519; do openssl genpkey -algorithm $a -out $a.pem"
               " && openssl pkey -in $a.pem -pubout -out $a-pub.pem"
               " && openssl genpkey -algorithm $a -out $a-peer.pem"
               " && openssl pkey -in $a-peer.pem -pubout -out $a-peer-pub.pem || exit 1; done";
    }

protected:
    static Bytes Read(const std::string& name) { return test::ReadFileBytes(F(name)); }
    static void Write(const std::string& name, std::span<const uint8_t> bytes) { test::WriteFileBytes(F(name), bytes); }
};

TEST_F(ECOpenSSL, KeyFilesOfEveryCurveImport) {
    for (const auto& c : Curves) {
        SCOPED_TRACE(c.OpenSSLName);
        const std::string n = c.OpenSSLName;
        auto sec1 = Load(n + ".pem");
        EXPECT_EQ(sec1->GetECData().Curve, c.Curve);
        EXPECT_TRUE(sec1->GetIsPrivate());
        for (const std::string& file : {n + "-p8.pem", n + "-pub.pem", n + "-explicit.pem", n + "-explicit-pub.der"}) {
            auto key = Load(file);
            EXPECT_TRUE(key->IsEqual(*sec1)) << file;
            EXPECT_EQ(key->GetECData().Curve, c.Curve) << file;
        }
        // Explicit parameters are written back as they came, and openssl reads them.
        auto explicitKey = Load(n + "-explicit.pem");
        Write("ours-explicit.der", explicitKey->ExportPublicKeyInfo());
        EXPECT_EQ(ToHex(Read("ours-explicit.der")), ToHex(Read(n + "-explicit-pub.der")));
    }
}

TEST_F(ECOpenSSL, SignaturesWithSHA512VerifyBothWays) {
    const Bytes data = Read("data.bin");
    for (const auto& c : Curves) {
        SCOPED_TRACE(c.OpenSSLName);
        const std::string n = c.OpenSSLName;
        auto priv = Load(n + ".pem");
        auto pub = Load(n + "-pub.pem");
        Write("ours.sig", priv->Sign(data, haSHA2_512));
        std::string log;
        EXPECT_TRUE(OpenSSL("dgst -sha512 -verify " + n + "-pub.pem -signature ours.sig data.bin", &log)) << log;
        ASSERT_TRUE(OpenSSL("dgst -sha512 -sign " + n + ".pem -out theirs.sig data.bin"));
        EXPECT_TRUE(pub->VerifySign(data, Read("theirs.sig"), haSHA2_512));
        Bytes changed = data;
        changed[0] ^= 1;
        EXPECT_FALSE(pub->VerifySign(changed, Read("theirs.sig"), haSHA2_512));
    }
}

TEST_F(ECOpenSSL, ECDHSecretsEqualPkeyutlDeriveBothWays) {
    for (const auto& c : Curves) {
        SCOPED_TRACE(c.OpenSSLName);
        const std::string n = c.OpenSSLName;
        ASSERT_TRUE(OpenSSL("pkeyutl -derive -inkey " + n + ".pem -peerkey " + n + "-peer-pub.pem -out s.bin"));
        const std::string expected = ToHex(Read("s.bin"));
        EXPECT_EQ(ToHex(Load(n + ".pem")->DeriveSecret(*Load(n + "-peer-pub.pem"))), expected);
        EXPECT_EQ(ToHex(Load(n + "-peer.pem")->DeriveSecret(*Load(n + "-pub.pem"))), expected);
    }
}

// Our files of generated keys, read by openssl: the same public key, in every format.
TEST_F(ECOpenSSL, OpenSSLReadsOurExportsAsTheSameKey) {
    for (const auto& c : Curves) {
        SCOPED_TRACE(c.OpenSSLName);
        TScKey key;
        key.GenerateEC(c.Curve);
        const Bytes spki = key.ExportPublicKeyInfo();
        for (const TScKeyFormat format : {kfPKCS1, kfPKCS8, kfDER}) {
            Write("ours.key", key.ExportTo(false, format));
            std::string log;
            ASSERT_TRUE(OpenSSL(std::string("pkey -in ours.key -inform ") + (format == kfDER ? "DER" : "PEM") +
                                " -pubout -outform DER -out ours-pub.der", &log)) << log;
            EXPECT_EQ(ToHex(Read("ours-pub.der")), ToHex(spki)) << format;
        }
        Write("ours-pub.pem", key.ExportTo(true, kfPKCS1));
        std::string text;
        ASSERT_TRUE(OpenSSL("pkey -pubin -in ours-pub.pem -text -noout", &text));
        EXPECT_NE(text.find("Public-Key:"), std::string::npos) << text;
    }
}

// One value of the explicit parameters changed (b, the generator's x, the order, and on the
// sect curves the lowest term of the reduction polynomial): refused.
TEST_F(ECOpenSSL, ExplicitParametersWithOneValueChangedAreRefused) {
    // The DER of the trinomial and pentanomial basis OIDs, but for their last byte.
    const Bytes basisOID = test::FromHex("06092A8648CE3D010203");
    for (const auto& c : Curves) {
        SCOPED_TRACE(c.OpenSSLName);
        const TScCurveInfo& info = TCipherSuites::Info(c.Curve);
        const Bytes der = Read(std::string(c.OpenSSLName) + "-explicit-pub.der");
        // b and Gx are written with the field size, n minimally.
        std::vector<size_t> positions;
        for (const std::string_view hex : {info.B, info.Gx, info.N}) {
            Bytes value = test::FromHex(std::string(hex));
            while (hex == info.N && value.size() > 1 && value[0] == 0) {
                value.erase(value.begin());
            }
            const auto at = std::search(der.begin(), der.end(), value.begin(), value.end());
            ASSERT_NE(at, der.end()) << hex;
            positions.push_back(static_cast<size_t>(at - der.begin()) + value.size() - 1);
        }
        if (info.Kind == ckBinaryField) {
            // The basis parameters follow the OID: INTEGER k, or SEQUENCE {INTEGER k1, ...}.
            const auto at = std::search(der.begin(), der.end(), basisOID.begin(), basisOID.end());
            ASSERT_NE(at, der.end());
            size_t pos = static_cast<size_t>(at - der.begin()) + basisOID.size() + 1;
            if (der[pos] == 0x30) {
                pos += 2;
            }
            ASSERT_EQ(der[pos], 0x02);
            positions.push_back(pos + 1 + der[pos + 1]);
        }
        for (const size_t position : positions) {
            Bytes changed = der;
            changed[position] ^= 0x02;
            TScKey key;
            int code = 0;
            try {
                key.ImportFrom(changed);
            } catch (const EScError& e) {
                code = e.ErrorCode();
            }
            EXPECT_EQ(code, seUnsupportedECParameters) << position;
            EXPECT_FALSE(key.GetReady());
        }
    }
}

TEST_F(ECOpenSSL, Ed25519SignsAsOpenSSLDoes) {
    const Bytes data = Read("data.bin");
    auto priv = Load("ed25519.pem");
    auto pub = Load("ed25519-pub.pem");
    EXPECT_TRUE(pub->IsEqual(*priv));
    ASSERT_TRUE(OpenSSL("pkeyutl -sign -rawin -inkey ed25519.pem -in data.bin -out theirs.sig"));
    EXPECT_EQ(ToHex(priv->Sign(data, haNone)), ToHex(Read("theirs.sig")));
    EXPECT_TRUE(pub->VerifySign(data, Read("theirs.sig"), haNone));
    // Our export is read as an ED25519 key with the same public value.
    Write("ours.pem", priv->ExportTo(false, kfPKCS8));
    std::string text;
    ASSERT_TRUE(OpenSSL("pkey -in ours.pem -text -noout", &text));
    EXPECT_NE(text.find("ED25519 Private-Key"), std::string::npos) << text;
    ASSERT_TRUE(OpenSSL("pkey -in ours.pem -pubout -outform DER -out ours-pub.der"));
    EXPECT_EQ(ToHex(Read("ours-pub.der")), ToHex(pub->ExportPublicKeyInfo()));
}

TEST_F(ECOpenSSL, X25519SecretsAndExports) {
    ASSERT_TRUE(OpenSSL("pkeyutl -derive -inkey x25519.pem -peerkey x25519-peer-pub.pem -out s.bin"));
    const std::string expected = ToHex(Read("s.bin"));
    EXPECT_EQ(ToHex(Load("x25519.pem")->DeriveSecret(*Load("x25519-peer-pub.pem"))), expected);
    EXPECT_EQ(ToHex(Load("x25519-peer.pem")->DeriveSecret(*Load("x25519-pub.pem"))), expected);
    // A key we generate is written as X25519 and openssl agrees with us on the secret.
    TScKey ours;
    ours.GenerateEC(x25519);
    Write("ours.pem", ours.ExportTo(false, kfPKCS8));
    std::string text;
    ASSERT_TRUE(OpenSSL("pkey -in ours.pem -text -noout", &text));
    EXPECT_NE(text.find("X25519 Private-Key"), std::string::npos) << text;
    ASSERT_TRUE(OpenSSL("pkeyutl -derive -inkey ours.pem -peerkey x25519-pub.pem -out s2.bin"));
    EXPECT_EQ(ToHex(ours.DeriveSecret(*Load("x25519-pub.pem"))), ToHex(Read("s2.bin")));
}

}  // namespace
}  // namespace halvik
