// EC, X25519 and Ed25519 keys through the key class: generation, signatures in both forms,
// secrets, the key structures and their faults, nonce and key uniformity, and the
// Wycheproof ECDSA, ECDH and X25519 files.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "security/keys/ScDSA.h"
#include "security/keys/ScECKey.h"
#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AsBytes;
using test::FromHex;
using test::ToHex;

template <typename F>
int CodeOf(F&& f) {
    try {
        f();
    } catch (const EScError& e) {
        return e.ErrorCode();
    }
    return 0;
}

Bytes TLV(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes OIDOf(TScECName curve) {
    // The DER OBJECT IDENTIFIERs of the curves the tests name.
    static const std::map<TScECName, std::string> oids = {
        {secp256r1, "2a8648ce3d030107"}, {secp384r1, "2b81040022"}, {secp521r1, "2b81040023"}};
    return TLV(0x06, FromHex(oids.at(curve)));
}

// A SEC 1 ECPrivateKey with the named curve and no public key.
Bytes SEC1(TScECName curve, const Bytes& d) {
    return TLV(0x30, Cat({FromHex("020101"), TLV(0x04, d), TLV(0xA0, OIDOf(curve))}));
}

// An RFC 8410 PKCS#8 key: oidByte 0x6e for X25519, 0x70 for Ed25519.
Bytes Curve25519PKCS8(uint8_t oidByte, const Bytes& secret) {
    return TLV(0x30, Cat({FromHex("020100"), TLV(0x30, TLV(0x06, {0x2b, 0x65, oidByte})), TLV(0x04, TLV(0x04, secret))}));
}

std::shared_ptr<TScKey> Import(const Bytes& der) {
    auto key = TScKey::Create();
    key->ImportFrom(der);
    return key;
}

constexpr TScECName WeierstrassCurves[] = {
    secp160r1, secp160r2, secp160k1, secp192r1, secp192k1, secp224r1, secp224k1, secp256r1, secp256k1, secp384r1,
    secp521r1, sect163r1, sect163r2, sect163k1, sect193r1, sect193r2, sect233r1, sect233k1, sect239k1, sect283r1,
    sect283k1, sect409r1, sect409k1, sect571r1, sect571k1};

// --- the secp and sect curves ----------------------------------------------------------------

TEST(ECKey, EveryCurveSignsVerifiesAndRoundTrips) {
    const Bytes message = AsBytes("a message to sign");
    for (const TScECName curve : WeierstrassCurves) {
        SCOPED_TRACE(TCipherSuites::Info(curve).OID);
        TScKey key;
        key.GenerateEC(curve);
        ASSERT_TRUE(key.GetIsPrivate());
        EXPECT_EQ(key.GetAlgorithm(), aaEC);
        EXPECT_EQ(key.GetByteCount(), static_cast<int>(TCipherSuites::Info(curve).FieldSize));
        // Each form verifies in its own form only; SHA-512 is longer than every n here.
        for (const TScSignatureForm form : {sfDER, sfSSH}) {
            const Bytes signature = key.Sign(message, haSHA2_512, pmPKCS1, nullptr, form);
            EXPECT_EQ(signature[0] == 0x30, form == sfDER);
            EXPECT_TRUE(key.VerifySign(message, signature, haSHA2_512, pmPKCS1, nullptr, form));
            EXPECT_FALSE(key.VerifySign(message, signature, haSHA2_512, pmPKCS1, nullptr,
                                        form == sfDER ? sfSSH : sfDER));
            EXPECT_FALSE(key.VerifySign(AsBytes("another message"), signature, haSHA2_512, pmPKCS1, nullptr, form));
        }
        // The key files come back as the same key.
        for (const TScKeyFormat format : {kfPKCS1, kfPKCS8, kfDER}) {
            const TSecureBytes file = key.ExportTo(false, format);
            TScKey copy;
            copy.ImportFrom(file);
            EXPECT_TRUE(copy.IsEqual(key)) << format;
            EXPECT_TRUE(copy.GetIsPrivate());
        }
        TScKey pub;
        pub.ImportFrom(key.ExportTo(true, kfPKCS1));
        EXPECT_FALSE(pub.GetIsPrivate());
        EXPECT_TRUE(pub.VerifySign(message, key.Sign(message, haSHA2_256), haSHA2_256));
        EXPECT_EQ(CodeOf([&] { pub.Sign(message, haSHA2_256); }), seCannotSignData);
        EXPECT_EQ(CodeOf([&] { key.Encrypt(message, pmPKCS2); }), seECCannotEncrypt);
        // ECDH both ways.
        TScKey other;
        other.GenerateEC(curve);
        EXPECT_EQ(ToHex(key.DeriveSecret(other)), ToHex(other.DeriveSecret(pub)));
    }
}

TEST(ECKey, BitCountsAreThoseOfTheField) {
    const std::pair<TScECName, int> rows[] = {{secp160k1, 160}, {secp224k1, 224}, {secp256r1, 256},
                                              {secp521r1, 521}, {x25519, 256}, {sect163k1, 163},
                                              {sect239k1, 239}, {sect571r1, 571}};
    for (const auto& [curve, bits] : rows) {
        TScKey key;
        key.GenerateEC(curve);
        EXPECT_EQ(key.GetBitCount(), bits) << curve;
    }
}

// RFC 6979 A.2.5 (P-256) and A.2.8 (K-163, whose 163-bit n takes the digests' leftmost 163
// bits) through the key's signing routine with an empty extra input.
TEST(ECKey, Rfc6979NoncesThroughTheSigningRoutine) {
    struct TRow {
        TScECName Curve;
        const char* D;
        TScHashAlgorithm Hash;
        const char* Message;
        const char* R;
        const char* S;
    };
    constexpr const char* P256Key = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
    constexpr const char* K163Key = "009A4D6792295A7F730FC3F2B49CBC0F62E862272F";
    const TRow rows[] = {
        {secp256r1, P256Key, haSHA2_256, "sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {secp256r1, P256Key, haSHA2_512, "sample", "8496A60B5E9B47C825488827E0495B0E3FA109EC4568FD3F8D1097678EB97F00",
         "2362AB1ADBE2B8ADF9CB9EDAB740EA6049C028114F2460F96554F61FAE3302FE"},
        {secp256r1, P256Key, haSHA1, "test", "0CBCC86FD6ABD1D99E703E1EC50069EE5C0B4BA4B9AC60E409E8EC5910D81A89",
         "01B9D7B73DFAA60D5651EC4591A0136F87653E0FD780C3B1BC872FFDEAE479B1"},
        {sect163k1, K163Key, haSHA2_256, "sample", "0113A63990598A3828C407C0F4D2438D990DF99A7F",
         "01313A2E03F5412DDB296A22E2C455335545672D9F"},
        {sect163k1, K163Key, haSHA2_512, "test", "0148934745B351F6367FF5BB56B1848A2F508902A9",
         "036214B19444FAB504DBA61D4D6FF2D2F9640F4837"},
        {sect163k1, K163Key, haSHA1, "test", "01375BEF93F21582F601497036A7DC8014A99C2B79",
         "0254B7F1472FFFEE9002D081BB8CE819CCE6E687F9"},
    };
    for (const TRow& row : rows) {
        TScECData data;
        data.Curve = row.Curve;
        const Bytes d = FromHex(row.D);
        data.D.assign(d.begin(), d.end());
        data.Public = ec::PublicFromPrivate(data);
        const Bytes digest = ComputeDigest(row.Hash, AsBytes(row.Message));
        const ec::TECSignature signature = ec::SignDigest(data, digest, row.Hash, {});
        EXPECT_EQ(ToHex(signature.R), ToHex(FromHex(row.R))) << row.Curve << " " << row.Message;
        EXPECT_EQ(ToHex(signature.S), ToHex(FromHex(row.S))) << row.Curve << " " << row.Message;
        // With fresh extra input the nonce changes, and the signature still verifies.
        const uint8_t extra[32] = {1};
        const ec::TECSignature fresh = ec::SignDigest(data, digest, row.Hash, extra);
        EXPECT_NE(ToHex(fresh.R), ToHex(signature.R));
        EXPECT_TRUE(ec::VerifyDigest(data, digest, fresh));
    }
}

// The share of values with each of the top 8 bits of n's length set, for 2,000 keys and
// 2,000 nonces, lies within 5 standard deviations of the share for values uniform in
// [1, n - 1]. On P-521 that is about one half for each bit: a generator that forces the top
// bit (as "buf[0] := 1" does) sets bit 520 in nearly every value. On K-163 (n just above
// 2^162) bit 162 is almost never set and the seven below it are set in one half: a
// generator that keeps every value below 2^161 never sets bit 161.
TEST(ECKey, KeysAndNoncesAreUniform) {
    constexpr int Samples = 2000;
    for (const TScECName curve : {secp521r1, sect163k1}) {
        const TScCurveInfo& info = TCipherSuites::Info(curve);
        SCOPED_TRACE(info.OID);
        const TBigInteger n = TBigInteger::CreateFromString(info.N, 16);
        const int bitLength = n.BitCount();
        const size_t size = static_cast<size_t>(bitLength + 7) / 8;
        double nValue = 0;  // n, to double precision
        for (const char c : info.N) {
            nValue = nValue * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        TScRandomLFSR random;
        std::array<int, 8> keyBits{}, nonceBits{};
        const Bytes digest(64, 0x33);
        for (int i = 0; i < Samples; ++i) {
            const TScECData key = ec::Generate(curve, random);
            ASSERT_EQ(key.D.size(), size);
            uint8_t extra[32];
            random.Random(extra);
            const TBigInteger k = dsa::Rfc6979Nonce(n, TBigInteger::CreateFromBytes(key.D), digest, haSHA2_512, extra);
            const Bytes kBytes = k.GetBytesPadded(static_cast<int>(size));
            for (int b = 0; b < 8; ++b) {
                const int bit = bitLength - 1 - b;
                const size_t byte = size - 1 - static_cast<size_t>(bit / 8);
                keyBits[b] += (key.D[byte] >> (bit % 8)) & 1;
                nonceBits[b] += (kBytes[byte] >> (bit % 8)) & 1;
            }
        }
        for (int b = 0; b < 8; ++b) {
            const int bit = bitLength - 1 - b;
            // Of the v = n / 2^bit units of 2^bit below n, floor(v / 2) whole ones and the
            // part of the last pair above 1 have the bit set.
            const double v = std::ldexp(nValue, -bit);
            const double p = (std::floor(v / 2) + std::max(0.0, std::fmod(v, 2) - 1)) / v;
            const double mean = Samples * p;
            const double bound = std::max(5 * std::sqrt(Samples * p * (1 - p)), 3.0);
            EXPECT_NEAR(keyBits[b], mean, bound) << "key bit " << bit;
            EXPECT_NEAR(nonceBits[b], mean, bound) << "nonce bit " << bit;
        }
    }
}

TEST(ECKey, PrivateScalarOutsideTheGroupIsBroken) {
    const std::string n = std::string(TCipherSuites::Info(secp256r1).N);
    const Bytes badScalars[] = {Bytes(32, 0), FromHex(n), Bytes(33, 0xFF)};
    for (const Bytes& d : badScalars) {
        TScKey key;
        EXPECT_EQ(CodeOf([&] { key.ImportFrom(SEC1(secp256r1, d)); }), seBrokenKey) << ToHex(d);
        EXPECT_FALSE(key.GetReady());
    }
    // A stored public point that is not d G.
    TScKey other;
    other.GenerateEC(secp256r1);
    const TScECData data = other.GetECData();
    const Bytes d(data.D.begin(), data.D.end());
    Bytes wrong = data.Public;
    wrong[10] ^= 1;
    const Bytes withPoint = TLV(0x30, Cat({FromHex("020101"), TLV(0x04, d), TLV(0xA0, OIDOf(secp256r1)),
                                           TLV(0xA1, TLV(0x03, Cat({Bytes{0}, wrong})))}));
    TScKey key;
    EXPECT_EQ(CodeOf([&] { key.ImportFrom(withPoint); }), seBrokenKey);
}

TEST(ECKey, PeerPointsThatAreNoPointsAreRefused) {
    TScKey key;
    key.GenerateEC(secp256r1);
    const Bytes good = key.GetECData().Public;
    Bytes offCurve = good;
    offCurve.back() ^= 1;
    Bytes compressed(good.begin(), good.begin() + 33);
    compressed[0] = 0x02 | (good.back() & 1);
    Bytes xIsP = good;
    const Bytes p = FromHex(TCipherSuites::Info(secp256r1).P);
    std::copy(p.begin(), p.end(), xIsP.begin() + 1);
    Bytes hybrid = good;
    hybrid[0] = 0x06 | (good.back() & 1);
    for (const Bytes& peer : {Bytes{0x00}, offCurve, compressed, xIsP, hybrid, Bytes(good.begin(), good.end() - 1)}) {
        EXPECT_EQ(CodeOf([&] { key.DeriveSecret(peer); }), seWrongECPointFormat) << ToHex(peer);
    }
    EXPECT_EQ(key.DeriveSecret(good).size(), 32u);
}

TEST(ECKey, FilesFromTheKeyFolderAndParameterBlocks) {
    const std::string dir = test::SourceDir() + "/tests/data/keys/";
    TScKey priv, pub;
    priv.ImportFromFile(dir + "ec256.pem");
    pub.ImportFromFile(dir + "ec256-spki.der");
    EXPECT_TRUE(priv.GetIsPrivate());
    EXPECT_TRUE(pub.IsEqual(priv));
    EXPECT_EQ(priv.GetECData().Curve, secp256r1);
    // "EC PARAMETERS" then "EC PRIVATE KEY" (openssl ecparam -genkey without -noout).
    const Bytes file = test::ReadFileBytes(dir + "ec256.pem");
    const std::string params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    TScKey both;
    both.ImportFrom(Cat({AsBytes(params), file}));
    EXPECT_TRUE(both.IsEqual(priv));
    // Parameters alone are no key.
    EXPECT_EQ(CodeOf([&] { both.ImportFrom(AsBytes(params)); }), seBrokenKey);
}

// The form of a signature comes with each call; malformed forms are False, never errors.
TEST(ECKey, MalformedSignaturesAreFalse) {
    TScKey key;
    key.GenerateEC(secp256r1);
    const Bytes message = AsBytes("m");
    const Bytes der = key.Sign(message, haSHA2_256);
    const Bytes ssh = key.Sign(message, haSHA2_256, pmPKCS1, nullptr, sfSSH);
    Bytes derTrailing = der;
    derTrailing.push_back(0);
    Bytes sshTrailing = ssh;
    sshTrailing.push_back(0);
    // An mpint with a superfluous leading zero.
    Bytes sshPadded = ssh;
    const size_t rLength = (size_t(ssh[2]) << 8) | ssh[3];
    sshPadded[3] = static_cast<uint8_t>(rLength + 1);
    sshPadded.insert(sshPadded.begin() + 4, 0);
    const std::pair<Bytes, TScSignatureForm> cases[] = {
        {derTrailing, sfDER}, {sshTrailing, sfSSH}, {Bytes{}, sfDER}, {Bytes{}, sfSSH},
        {Bytes(ssh.begin(), ssh.begin() + 4 + static_cast<std::ptrdiff_t>(rLength)), sfSSH},
        {sshPadded, sfSSH}, {FromHex("3006020100020101"), sfDER}};
    for (const auto& [signature, form] : cases) {
        EXPECT_FALSE(key.VerifySign(message, signature, haSHA2_256, pmPKCS1, nullptr, form)) << ToHex(signature);
    }
    EXPECT_TRUE(key.VerifySign(message, der, haSHA2_256));
    EXPECT_TRUE(key.VerifySign(message, ssh, haSHA2_256, pmPKCS1, nullptr, sfSSH));
}

// --- X25519 and Ed25519 ------------------------------------------------------------------------

// RFC 8032 7.1, test 1.
const char* const EdSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const EdPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* const EdSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Curve25519Key, Ed25519SignsTheRfcVectorAndRefusesAgreement) {
    auto key = Import(Curve25519PKCS8(0x70, FromHex(EdSeed)));
    const TScECData data = key->GetECData();
    EXPECT_EQ(data.Mode, 1);
    EXPECT_EQ(ToHex(data.Public), EdPublic);
    EXPECT_EQ(ToHex(key->Sign({}, haNone)), EdSignature);
    EXPECT_TRUE(key->VerifySign({}, FromHex(EdSignature), haNone));
    EXPECT_FALSE(key->VerifySign({}, Bytes(63, 0), haNone));
    EXPECT_EQ(CodeOf([&] { key->DeriveSecret(data.Public); }), seInvalidInputArgs);
    // Written and read back as Ed25519, never as X25519.
    const TSecureBytes pkcs8 = key->ExportPKCS8();
    EXPECT_EQ(ToHex(Bytes(pkcs8.begin(), pkcs8.end())), ToHex(Curve25519PKCS8(0x70, FromHex(EdSeed))));
    const Bytes spki = key->ExportPublicKeyInfo();
    EXPECT_EQ(ToHex(spki), "302a300506032b6570032100" + std::string(EdPublic));
    auto pub = Import(spki);
    EXPECT_TRUE(pub->IsEqual(*key));
    EXPECT_TRUE(pub->VerifySign({}, FromHex(EdSignature), haNone));
    // The one-time form with an ENUMERATED parameter: 2 is Ed25519.
    auto legacy = Import(FromHex("302d300806032b6564" "0a0102" "032100" + std::string(EdPublic)));
    EXPECT_EQ(legacy->GetECData().Mode, 1);
    EXPECT_TRUE(legacy->VerifySign({}, FromHex(EdSignature), haNone));
}

// A version 2 PKCS#8 file (RFC 8410) carries the public key beside the seed. Signing uses the
// key derived from the seed; a stored key that is not that one is a broken file (signing
// with a foreign public key would give the private scalar away in two signatures).
TEST(Curve25519Key, StoredPublicKeyOfAVersion2FileMustBeTheSeeds) {
    const auto v2 = [](const Bytes& publicKey) {
        return TLV(0x30, Cat({FromHex("020101"), TLV(0x30, TLV(0x06, {0x2b, 0x65, 0x70})),
                              TLV(0x04, TLV(0x04, FromHex(EdSeed))), TLV(0x81, Cat({Bytes{0x00}, publicKey}))}));
    };
    auto key = Import(v2(FromHex(EdPublic)));
    EXPECT_EQ(ToHex(key->GetECData().Public), EdPublic);
    EXPECT_EQ(ToHex(key->Sign({}, haNone)), EdSignature);
    Bytes other = FromHex(EdPublic);
    other[5] ^= 0x01;
    TScKey refused;
    EXPECT_EQ(CodeOf([&] { refused.ImportFrom(v2(other)); }), seBrokenKey);
    EXPECT_FALSE(refused.GetReady());
    EXPECT_EQ(CodeOf([&] { refused.ImportFrom(v2(Bytes(31, 0x11))); }), seBrokenKey);
}

TEST(Curve25519Key, X25519KeysAgreeAndNeverSign) {
    TScKey a, b;
    a.GenerateEC(x25519);
    b.GenerateEC(x25519);
    EXPECT_EQ(a.GetBitCount(), 256);
    EXPECT_EQ(a.GetByteCount(), 32);
    EXPECT_EQ(a.GetECData().Mode, 0);
    EXPECT_EQ(ToHex(a.DeriveSecret(b)), ToHex(b.DeriveSecret(a)));
    EXPECT_EQ(CodeOf([&] { a.Sign(AsBytes("m"), haNone); }), seInvalidInputArgs);
    EXPECT_EQ(CodeOf([&] { a.VerifySign(AsBytes("m"), Bytes(64, 0), haNone); }), seInvalidInputArgs);
    // PKCS#8 names X25519 (1.3.101.110), and the copy read back is the same X25519 key.
    const TSecureBytes pkcs8 = a.ExportPKCS8();
    EXPECT_EQ(ToHex(Bytes(pkcs8.begin(), pkcs8.begin() + 16)), "302e020100300506032b656e04220420");
    TScKey copy;
    copy.ImportFrom(pkcs8);
    EXPECT_TRUE(copy.IsEqual(a));
    // The same 32 bytes as an Ed25519 key are another key.
    const TScECData data = a.GetECData();
    auto ed = Import(Curve25519PKCS8(0x70, Bytes(data.D.begin(), data.D.end())));
    EXPECT_FALSE(ed->IsEqual(a));
    // OpenSSH's private form holds Ed25519 keys only: an X25519 key has none.
    EXPECT_EQ(CodeOf([&] { a.ExportTo(false, kfDefault); }), seNotCompatibleFormatWithECKey);
    // A low-order peer point gives the zero secret: refused.
    EXPECT_EQ(CodeOf([&] { a.DeriveSecret(Bytes(32, 0)); }), seInvalidInputArgs);
}

TEST(Curve25519Key, PrivateValuesOfOtherLengthsAreBroken) {
    for (const uint8_t oid : {uint8_t{0x6e}, uint8_t{0x70}}) {
        for (const size_t length : {size_t{31}, size_t{33}, size_t{0}}) {
            TScKey key;
            EXPECT_EQ(CodeOf([&] { key.ImportFrom(Curve25519PKCS8(oid, Bytes(length, 0x42))); }), seBrokenKey)
                << int(oid) << " " << length;
            EXPECT_FALSE(key.GetReady());
        }
    }
}

// --- Wycheproof --------------------------------------------------------------------------------

TScHashAlgorithm HashByName(const std::string& name) {
    static const std::map<std::string, TScHashAlgorithm> names = {
        {"SHA-256", haSHA2_256}, {"SHA-384", haSHA2_384}, {"SHA-512", haSHA2_512}};
    return names.at(name);
}

// The verdict of one agreement case: the secret, or nothing when any step refuses.
std::optional<Bytes> Agree(const test::TVectorCase& c) {
    try {
        const std::string& curveName = c.Text("Curve");
        if (c.Section == "X25519") {
            auto key = Import(Curve25519PKCS8(0x6e, c.Bytes("Private")));
            const TSecureBytes s = key->DeriveSecret(c.Bytes("Public"));
            return Bytes(s.begin(), s.end());
        }
        const TScECName curve = curveName == "secp256r1" ? secp256r1 : curveName == "secp384r1" ? secp384r1 : secp521r1;
        auto key = Import(SEC1(curve, c.Bytes("Private")));
        TSecureBytes s;
        if (c.Section == "ECDHPoint") {
            s = key->DeriveSecret(c.Bytes("Public"));
        } else {
            auto peer = Import(c.Bytes("Public"));
            s = key->DeriveSecret(*peer);
        }
        return Bytes(s.begin(), s.end());
    } catch (const EScError&) {
        return std::nullopt;
    }
}

class ECWycheproof : public testing::TestWithParam<const char*> {};

TEST_P(ECWycheproof, EveryVerdictIsRight) {
    const auto cases = test::LoadWycheproofKeyVectors(GetParam());
    if (!cases) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_FALSE(cases->empty());
    std::map<std::string, std::shared_ptr<TScKey>> keys;
    for (const auto& c : *cases) {
        const std::string result = c.Text("Result");
        const std::string flags = c.Text("Flags");
        SCOPED_TRACE("tcId " + c.Text("TcId") + " " + flags);
        if (c.Section == "ECDSA") {
            auto& key = keys[c.Text("Key")];
            if (!key) {
                key = Import(c.Bytes("Key"));
            }
            const bool ok = key->VerifySign(c.Bytes("Msg"), c.Bytes("Sig"), HashByName(c.Text("Sha")));
            if (result != "acceptable") {
                EXPECT_EQ(ok, result == "valid");
            }
            continue;
        }
        const std::optional<Bytes> shared = Agree(c);
        const Bytes expected = c.Bytes("Shared");
        if (flags.find("ZeroSharedSecret") != std::string::npos) {
            EXPECT_FALSE(shared.has_value());
        } else if (result == "valid" || (c.Section == "X25519" && result == "acceptable")) {
            ASSERT_TRUE(shared.has_value());
            EXPECT_EQ(ToHex(*shared), ToHex(expected));
        } else if (result == "invalid") {
            EXPECT_FALSE(shared.has_value());
        } else if (shared) {
            EXPECT_EQ(ToHex(*shared), ToHex(expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ECWycheproof,
    testing::Values("ecdsa_secp256r1_sha256_test.json", "ecdsa_secp256r1_sha512_test.json",
                    "ecdsa_secp384r1_sha256_test.json", "ecdsa_secp384r1_sha384_test.json",
                    "ecdsa_secp384r1_sha512_test.json", "ecdsa_secp521r1_sha512_test.json",
                    "ecdh_secp256r1_test.json", "ecdh_secp384r1_test.json", "ecdh_secp521r1_test.json",
                    "ecdh_secp256r1_ecpoint_test.json", "ecdh_secp384r1_ecpoint_test.json",
                    "ecdh_secp521r1_ecpoint_test.json", "x25519_test.json"),
    [](const auto& info) {
        std::string name = info.param;
        name = name.substr(0, name.find("_test"));
        for (char& ch : name) {
            if (ch == '.' || ch == '-') {
                ch = '_';
            }
        }
        return name;
    });

}  // namespace
}  // namespace halvik
