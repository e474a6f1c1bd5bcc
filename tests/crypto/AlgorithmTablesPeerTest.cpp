// The factory's SSH names against what OpenSSH prints (`ssh -Q`), the cipher-suite codes
// against OpenSSL's registry view (`openssl ciphers -V -stdname`), and the named curves
// against `openssl ecparam -param_enc explicit -text`. A misspelt SSH name or a wrong code
// would fail negotiation silently, so these are checked against the peers themselves.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScCipherSuites.h"
#include "crypto/ScError.h"
#include "crypto/bigint/ScBigInteger.h"
#include "tests/crypto/CryptoTestUtil.h"

using namespace halvik;
using namespace halvik::test;

namespace {

std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.insert(line);
        }
    }
    return lines;
}

std::set<std::string> SshQuery(const char* what) {
    const auto result = RunCommand(std::string("ssh -Q ") + what, {});
    EXPECT_EQ(result.ExitStatus, 0) << what;
    return Lines(result.Output);
}

TEST(OpenSshNames, FactoryNamesAreTheOnesOpenSshPrints) {
    if (!HaveProgram("ssh")) {
        GTEST_SKIP() << "ssh is not installed";
    }
    const auto macs = SshQuery("mac");
    const auto kex = SshQuery("kex");
    const auto compression = SshQuery("compression");
    const auto ciphers = SshQuery("cipher");

    // The vendor identifiers left to us: each must be OpenSSH's exact spelling.
    for (auto algorithm : {hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA1_etm, hmacSHA2_256, hmacSHA2_512,
                           hmacSHA1, hmacMD5}) {
        const std::string name(CipherFactory::HMACAlgorithmToSSHName(algorithm));
        EXPECT_TRUE(macs.count(name)) << name;
    }
    EXPECT_TRUE(macs.count("hmac-sha2-256-etm@openssh.com"));
    EXPECT_EQ(CipherFactory::SSHNameToHMACAlgorithm("hmac-sha2-256-etm@openssh.com"), hmacSHA2_256_etm);

    std::string names(CipherFactory::KeyExchangeAlgorithmToSSHName(keCurve25519Sha256));
    EXPECT_EQ(names, "curve25519-sha256,curve25519-sha256@libssh.org");
    for (int a = keCurve25519Sha256; a <= keDHExchSha1; ++a) {
        std::string entry(CipherFactory::KeyExchangeAlgorithmToSSHName(static_cast<TScKeyExchangeAlgorithm>(a)));
        std::istringstream parts(entry);
        for (std::string name; std::getline(parts, name, ',');) {
            EXPECT_TRUE(kex.count(name)) << name;
        }
    }
    for (int a = csaNone; a <= csaZLibOpenSSH; ++a) {
        const std::string name(CipherFactory::CompressionAlgorithmToSSHName(static_cast<TScCompressionAlgorithm>(a)));
        EXPECT_TRUE(compression.count(name)) << name;
    }
    // OpenSSH dropped Blowfish and CAST; the ciphers it still has must be spelt alike.
    for (int a = saAES256_ctr; a <= saTripleDES_cbc; ++a) {
        const std::string name(CipherFactory::CipherAlgorithmToSSHName(static_cast<TScSymmetricAlgorithm>(a)));
        if (name.find("blowfish") == std::string::npos && name.find("cast") == std::string::npos) {
            EXPECT_TRUE(ciphers.count(name)) << name;
        }
    }
}

// Registry names of the suites that OpenSSL 3 no longer lists (RC4, DES, triple DES and
// anonymous RC4/3DES), from the TLS cipher-suite registry.
const std::map<uint16_t, std::string> RetiredRegistryNames = {
    {0x0018, "TLS_DH_anon_WITH_RC4_128_MD5"},       {0x001B, "TLS_DH_anon_WITH_3DES_EDE_CBC_SHA"},
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5"},           {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
    {0x0009, "TLS_RSA_WITH_DES_CBC_SHA"},           {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0015, "TLS_DHE_RSA_WITH_DES_CBC_SHA"},       {0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},     {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},   {0xC008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA"},
};

// The registry name written in the table's vocabulary: no "TLS_" or "WITH_", anonymous
// suites as "ANON_", triple DES as "3DES_168" and single DES as "DES_56".
std::string InTableVocabulary(std::string name) {
    auto replace = [&](const std::string& from, const std::string& to) {
        if (const auto at = name.find(from); at != std::string::npos) {
            name.replace(at, from.size(), to);
        }
    };
    replace("TLS_", "");
    replace("WITH_", "");
    replace("DH_anon_", "ANON_");
    replace("3DES_EDE_CBC", "3DES_168_CBC");
    replace("_DES_CBC", "_DES_56_CBC");
    return name;
}

TEST(OpenSslRegistry, CipherSuiteCodesAndNamesAgree) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto result = RunCommand("openssl ciphers -V -stdname 'ALL:COMPLEMENTOFALL:@SECLEVEL=0'", {});
    ASSERT_EQ(result.ExitStatus, 0);
    std::map<uint16_t, std::string> registry = RetiredRegistryNames;
    // Lines read "0xC0,0x2F - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 - ECDHE-RSA-... TLSv1.2 ...".
    for (const auto& text : Lines(result.Output)) {
        std::istringstream line(text);
        std::string code, dash, name;
        line >> code >> dash >> name;
        if (code.size() == 9 && code.compare(0, 2, "0x") == 0 && code.compare(4, 3, ",0x") == 0 && dash == "-") {
            registry[static_cast<uint16_t>(std::stoi(code.substr(2, 2) + code.substr(7, 2), nullptr, 16))] = name;
        }
    }
    for (size_t i = 1; i < CipherSuiteCount; ++i) {
        const auto suite = static_cast<TScSSLCipherAlgorithm>(i);
        const auto& info = TCipherSuites::Info(suite);
        SCOPED_TRACE(std::string(info.Name));
        const auto found = registry.find(info.Code);
        ASSERT_NE(found, registry.end()) << "code " << std::hex << info.Code << " is not in the registry";
        const std::string& registryName = found->second;
        if (suite == caECDHE_RSA_RC4_128_SHA) {
            // The one row whose name says CBC for an RC4 suite.
            EXPECT_EQ(InTableVocabulary(registryName), "ECDHE_RSA_RC4_128_SHA");
        } else {
            EXPECT_EQ(InTableVocabulary(registryName), info.Name) << registryName;
        }
        // By the registry name: the row itself where the spelling agrees, else no row.
        try {
            EXPECT_EQ(TCipherSuites::NameToCipherSuite(registryName), suite) << registryName;
        } catch (const EScError& e) {
            EXPECT_EQ(e.ErrorCode(), seInvalidCipherAlgorithm);
            EXPECT_NE(InTableVocabulary(registryName), registryName.substr(4)) << registryName;
        }
    }
}

// OpenSSL's name of each curve, and the order of RFC 4492's NamedCurve list (codes 1 to
// 25), from which the TLS group codes follow.
struct TCurvePeer {
    TScECName Curve;
    const char* OpenSslName;
};
const TCurvePeer CurvePeers[] = {
    {secp160r1, "secp160r1"}, {secp160r2, "secp160r2"}, {secp160k1, "secp160k1"}, {secp192r1, "prime192v1"},
    {secp192k1, "secp192k1"}, {secp224r1, "secp224r1"}, {secp224k1, "secp224k1"}, {secp256r1, "prime256v1"},
    {secp256k1, "secp256k1"}, {secp384r1, "secp384r1"}, {secp521r1, "secp521r1"}, {sect163r1, "sect163r1"},
    {sect163r2, "sect163r2"}, {sect163k1, "sect163k1"}, {sect193r1, "sect193r1"}, {sect193r2, "sect193r2"},
    {sect233r1, "sect233r1"}, {sect233k1, "sect233k1"}, {sect239k1, "sect239k1"}, {sect283r1, "sect283r1"},
    {sect283k1, "sect283k1"}, {sect409r1, "sect409r1"}, {sect409k1, "sect409k1"}, {sect571r1, "sect571r1"},
    {sect571k1, "sect571k1"},
};
const char* const Rfc4492Order[] = {
    "sect163k1", "sect163r1", "sect163r2", "sect193r1", "sect193r2", "sect233k1", "sect233r1",
    "sect239k1", "sect283k1", "sect283r1", "sect409k1", "sect409r1", "sect571k1", "sect571r1",
    "secp160k1", "secp160r1", "secp160r2", "secp192k1", "prime192v1", "secp224k1", "secp224r1",
    "secp256k1", "prime256v1", "secp384r1", "secp521r1"};

TBigInteger Number(std::string_view hex) {
    return TBigInteger::CreateFromString(hex, 16);
}

// The colon-separated hex block after a label of `openssl ecparam -text`, or the
// decimal value on the label's line.
TBigInteger Field(const std::string& text, const std::string& label) {
    const auto at = text.find("\n" + label + ":");
    EXPECT_NE(at, std::string::npos) << label;
    if (at == std::string::npos) {
        return TBigInteger();
    }
    const auto lineEnd = text.find('\n', at + 1);
    const std::string sameLine = text.substr(at + label.size() + 2, lineEnd - at - label.size() - 2);
    if (const auto digits = sameLine.find_first_of("0123456789"); digits != std::string::npos) {
        return TBigInteger::CreateFromString(sameLine.substr(digits, sameLine.find(' ', digits) - digits), 10);
    }
    std::string hex;
    for (size_t pos = lineEnd + 1; pos < text.size() && text.compare(pos, 4, "    ") == 0;) {
        const auto end = text.find('\n', pos);
        for (char c : text.substr(pos, end - pos)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                hex.push_back(c);
            }
        }
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return Number(hex);
}

// Dotted text of the OID in `openssl ecparam -name X -outform DER` (06 length bytes).
std::string DerOid(const std::string& der) {
    if (der.size() < 2 || static_cast<uint8_t>(der[0]) != 0x06) {
        return "";
    }
    const size_t length = static_cast<uint8_t>(der[1]);
    std::string text;
    uint64_t value = 0;
    for (size_t i = 0; i < length && 2 + i < der.size(); ++i) {
        const auto b = static_cast<uint8_t>(der[2 + i]);
        value = (value << 7) | (b & 0x7f);
        if ((b & 0x80) == 0) {
            if (text.empty()) {
                const uint64_t first = value < 80 ? value / 40 : 2;
                text = std::to_string(first) + "." + std::to_string(value - 40 * first);
            } else {
                text += "." + std::to_string(value);
            }
            value = 0;
        }
    }
    return text;
}

TEST(OpenSslRegistry, NamedCurvesAgree) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    for (const auto& peer : CurvePeers) {
        const auto& info = TCipherSuites::Info(peer.Curve);
        SCOPED_TRACE(peer.OpenSslName);
        const auto text = RunCommand(std::string("openssl ecparam -param_enc explicit -text -noout -name ") +
                                         peer.OpenSslName, {});
        ASSERT_EQ(text.ExitStatus, 0);
        const std::string& t = "\n" + text.Output;
        const bool binary = info.Kind == ckBinaryField;
        EXPECT_EQ(binary, t.find("characteristic-two-field") != std::string::npos);
        EXPECT_TRUE(Field(t, binary ? "Polynomial" : "Prime").IsEqual(Number(info.P)));
        EXPECT_TRUE(Field(t, "A").IsEqual(Number(info.A)));
        EXPECT_TRUE(Field(t, "B").IsEqual(Number(info.B)));
        EXPECT_TRUE(Field(t, "Order").IsEqual(Number(info.N)));
        const TBigInteger generator = Field(t, "Generator (uncompressed)");
        const std::string g = std::string("04") + std::string(info.Gx) + std::string(info.Gy);
        EXPECT_TRUE(generator.IsEqual(Number(g)));
        EXPECT_EQ(Number(info.P).BitCount() > (info.FieldSize - 1) * 8, true);

        const auto der = RunCommand(std::string("openssl ecparam -outform DER -name ") + peer.OpenSslName, {});
        EXPECT_EQ(DerOid(der.Output), info.OID);

        const auto order = std::find_if(std::begin(Rfc4492Order), std::end(Rfc4492Order),
                                        [&](const char* name) { return std::string(name) == peer.OpenSslName; });
        ASSERT_NE(order, std::end(Rfc4492Order));
        EXPECT_EQ(info.GroupCode, order - std::begin(Rfc4492Order) + 1);
    }
    // x25519: RFC 7748 prime and coefficient, RFC 8032 base point and order, group 29.
    const auto& x = TCipherSuites::Info(x25519);
    EXPECT_TRUE(Number(x.P).IsEqual(Number("80000000000000000000000000000000000000000000000000000000000000").ShiftLeft(8).SubtractInt(19)));
    EXPECT_TRUE(Number(x.A).IsEqual(TBigInteger::CreateFromInt64(486662)));
    EXPECT_EQ(x.GroupCode, 0x001D);
    EXPECT_EQ(x.OID, "1.3.101.110");
}

}  // namespace
