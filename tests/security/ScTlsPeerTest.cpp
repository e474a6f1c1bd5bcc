#include <stdlib.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "crypto/bigint/ScBigInteger.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScTLSCertificateChain.h"
#include "security/x509/ScCertificate.h"
#include "tests/support/ProgramRunner.h"

using namespace halvik;
using namespace halvik::test;

// The RFC 7919 primes as openssl knows them.
TEST(TlsPeer, FiniteFieldPrimesEqualOpenssl) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const std::pair<TScFiniteFieldGroupType, int> groups[] = {
        {ffDHE2048, 2048}, {ffDHE3072, 3072}, {ffDHE4096, 4096}, {ffDHE6144, 6144}, {ffDHE8192, 8192}};
    const std::regex integer("INTEGER +:([0-9A-F]+)");
    for (const auto& [group, bits] : groups) {
        const auto result = RunCommand("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe" +
                                           std::to_string(bits) + " | openssl asn1parse",
                                       {});
        ASSERT_EQ(result.ExitStatus, 0) << bits;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(result.Output, match, integer)) << result.Output;
        EXPECT_EQ(TScLayersHelper::GetGroupPrime(group).ToStringRadix(16), match[1].str()) << bits;
    }
}

// ---- Chain verification against openssl verify -------------------------------------

namespace {

struct TCertFolder {
    std::string Dir;
    TCertFolder() {
        char path[] = "/tmp/halvik-tls-certs-XXXXXX";
        Dir = ::mkdtemp(path);
    }
    ~TCertFolder() { RunCommand("rm -rf '" + Dir + "'", {}); }
    std::string Run(const std::string& script) {
        const auto result = RunCommand("cd '" + Dir + "' && (" + script + ") 2>&1", {});
        EXPECT_EQ(result.ExitStatus, 0) << result.Output;
        return result.Output;
    }
};

struct TLeafCase {
    std::string_view Name;
    std::string_view Subject;
    std::string_view Extensions;  // openssl extension lines for the leaf
    std::string_view Host;        // a name, or an IP address
    TScTLSKeyUse KeyUse;
    bool OpensslVerdict;  // compared with openssl verify unless the row is about key exchange
    bool Valid;
};

const TLeafCase kLeafCases[] = {
    {"GoodName", "/CN=leaf", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth", "localhost",
     TScTLSKeyUse::kuSignature, true, true},
    {"WrongHost", "/CN=leaf", "subjectAltName=DNS:localhost", "otherhost", TScTLSKeyUse::kuSignature, true, false},
    {"Wildcard", "/CN=leaf", "subjectAltName=DNS:*.example.com", "a.example.com", TScTLSKeyUse::kuSignature, true,
     true},
    {"WildcardTwoLabels", "/CN=leaf", "subjectAltName=DNS:*.example.com", "a.b.example.com",
     TScTLSKeyUse::kuSignature, true, false},
    {"WildcardMiddle", "/CN=leaf", "subjectAltName=DNS:www.*.com", "www.foo.com", TScTLSKeyUse::kuSignature, true,
     false},
    {"IpSan", "/CN=leaf", "subjectAltName=IP:127.0.0.1", "127.0.0.1", TScTLSKeyUse::kuSignature, true, true},
    {"IpNotDns", "/CN=127.0.0.1", "subjectAltName=DNS:localhost", "127.0.0.1", TScTLSKeyUse::kuSignature, true, false},
    {"CommonNameOnly", "/CN=cn.example.com", "basicConstraints=CA:FALSE", "cn.example.com", TScTLSKeyUse::kuSignature,
     true, true},
    {"CommonNameBesideSan", "/CN=cn.example.com", "subjectAltName=DNS:san.example.com", "cn.example.com",
     TScTLSKeyUse::kuSignature, true, false},
    {"ClientAuthOnly", "/CN=leaf", "subjectAltName=DNS:localhost\nextendedKeyUsage=clientAuth", "localhost",
     TScTLSKeyUse::kuSignature, true, false},
    {"ClientAuthOnlyCritical", "/CN=leaf", "subjectAltName=DNS:localhost\nextendedKeyUsage=critical,clientAuth",
     "localhost", TScTLSKeyUse::kuSignature, true, false},
    {"KeyEnciphermentForRsaExchange", "/CN=leaf", "subjectAltName=DNS:localhost\nkeyUsage=keyEncipherment",
     "localhost", TScTLSKeyUse::kuKeyEncipherment, false, true},
    {"KeyEnciphermentForEcdhe", "/CN=leaf", "subjectAltName=DNS:localhost\nkeyUsage=keyEncipherment", "localhost",
     TScTLSKeyUse::kuSignature, false, false},
};

class TlsChainPeer : public testing::TestWithParam<TLeafCase> {};

}  // namespace

TEST_P(TlsChainPeer, VerdictMatchesOpenssl) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto& c = GetParam();
    TCertFolder certs;
    certs.Run(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj /CN=Test\\ Root -days 30 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out root.pem && "
        "mkdir roots empty && cp root.pem roots/ && openssl rehash roots && "
        "printf '%b\\n' '" + std::string(c.Extensions) + "' > leaf.ext && "
        "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj '" + std::string(c.Subject) +
        "' -out leaf.csr && openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 "
        "-extfile leaf.ext -out leaf.pem");
    auto leaf = TScCertificate::Create();
    leaf->ImportFromFile(certs.Dir + "/leaf.pem");
    const bool ip = std::string_view(c.Host).find_first_not_of("0123456789.") == std::string_view::npos;

    TScTrustedRoots::SetFolderForTests(certs.Dir + "/roots");
    TScTLSVerifyOptions options;
    options.HostName = c.Host;
    options.KeyUse = c.KeyUse;
    const TScCertificateStatusSet status = TScTLSCertificateChain::Verify({leaf}, options);
    EXPECT_EQ(status == 0, c.Valid) << std::hex << status;
    if (c.OpensslVerdict) {
        const auto verdict = RunCommand("cd '" + certs.Dir + "' && openssl verify -purpose sslserver " +
                                            (ip ? "-verify_ip " : "-verify_hostname ") + std::string(c.Host) +
                                            " -CAfile root.pem leaf.pem 2>&1",
                                        {});
        EXPECT_EQ(verdict.ExitStatus == 0, c.Valid) << verdict.Output;
    }
    // The same chain with the root folder empty is not trusted.
    TScTrustedRoots::SetFolderForTests(certs.Dir + "/empty");
    EXPECT_NE(TScTLSCertificateChain::Verify({leaf}, options) & StatusBit(csUntrustedRoot), 0);
    TScTrustedRoots::SetFolderForTests("");
}

INSTANTIATE_TEST_SUITE_P(Leaves, TlsChainPeer, testing::ValuesIn(kLeafCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Without a root store (the key stores are not there yet) a chain that needs one fails
// clearly; a configured CA serves without it, and a lone self-signed certificate equal to
// the configured CA is trusted.
TEST(TlsChain, RootStoreNotAvailableAndConfiguredCA) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TCertFolder certs;
    certs.Run(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj /CN=localhost -days 30 "
        "-addext subjectAltName=DNS:localhost -out root.pem");
    auto root = TScCertificate::Create();
    root->ImportFromFile(certs.Dir + "/root.pem");
    TScTLSVerifyOptions options;
    options.HostName = "localhost";
    try {
        TScTLSCertificateChain::Verify({root}, options);
        ADD_FAILURE() << "no error without a root store";
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seNotAvailable);
        EXPECT_NE(std::string(e.what()).find("root store"), std::string::npos) << e.what();
    }
    options.CACertificate = root;
    EXPECT_EQ(TScTLSCertificateChain::Verify({root}, options), 0);
    try {
        TScTLSCertificateChain::Verify({}, options);
        ADD_FAILURE();
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seCertificateNotExists);
    }
}

// ---- The Certificate message path ---------------------------------------------------

namespace {

class TCertificateLayer final : public THandshakeLayer {
public:
    using THandshakeLayer::THandshakeLayer;

protected:
    void ProcessHandshakeMessage(THandshakeMessage&) override {}
};

struct TCertificateOutcome {
    bool Failed = false;
    TScAlertDescription Alert = adCloseNotify;
    TScErrorCode Code = seInternalError;
};

TCertificateOutcome ProcessCertificate(const std::vector<std::shared_ptr<TScCertificate>>& list,
                                       const TScTLSVerifyOptions& options) {
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{3});
    TRecordLayer records(*random);
    TCertificateLayer layer(records, ceClient);
    THandshakeMessage message;
    message.Init(htCertificate);
    THandshakeLayer::WriteCertificateList(message, list);
    message.WriteHeader();
    const std::vector<uint8_t> bytes(message.WithHeader().begin(), message.WithHeader().end());
    auto parsed = THandshakeMessage::CreateFrom(bytes, 0);
    try {
        layer.ProcessCertificate(parsed, options, false);
    } catch (const EScAlertError& e) {
        return {true, e.Alert(), e.ErrorCode()};
    }
    return {};
}

}  // namespace

// Through the Certificate message: a good chain passes, a 512-bit RSA leaf is
// insufficient_security (openssl verify -auth_level 1 refuses it too), a wrong host and an
// unknown root are bad_certificate with their codes, an empty list is decode_error.
TEST(TlsChain, CertificateMessagePath) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TCertFolder certs;
    certs.Run(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj /CN=Test\\ Root -days 30 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out root.pem && "
        "printf 'subjectAltName=DNS:localhost\\n' > leaf.ext && "
        "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=leaf -out leaf.csr && "
        "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile leaf.ext "
        "-out leaf.pem && "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out weak.key && "
        "openssl req -new -key weak.key -subj /CN=weak -out weak.csr && "
        "openssl x509 -req -in weak.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile leaf.ext "
        "-out weak.pem");
    const auto load = [&](const std::string& name) {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(certs.Dir + "/" + name);
        return certificate;
    };
    const auto root = load("root.pem");
    TScTLSVerifyOptions options;
    options.HostName = "localhost";
    options.CACertificate = root;
    EXPECT_FALSE(ProcessCertificate({load("leaf.pem"), root}, options).Failed);

    const auto weak = ProcessCertificate({load("weak.pem")}, options);
    EXPECT_EQ(weak.Alert, adInsufficientSecurity);
    EXPECT_EQ(weak.Code, seErrorPublicKeyLength);
    const auto openssl = RunCommand("cd '" + certs.Dir + "' && openssl verify -auth_level 1 -CAfile root.pem weak.pem", {});
    EXPECT_NE(openssl.ExitStatus, 0);

    options.HostName = "otherhost";
    const auto wrongHost = ProcessCertificate({load("leaf.pem")}, options);
    EXPECT_EQ(wrongHost.Alert, adBadCertificate);
    EXPECT_EQ(wrongHost.Code, seInvalidSubjectName);

    options.HostName = "localhost";
    options.CACertificate = nullptr;
    RunCommand("mkdir '" + certs.Dir + "/none-here'", {});
    TScTrustedRoots::SetFolderForTests(certs.Dir + "/none-here");
    const auto untrusted = ProcessCertificate({load("leaf.pem")}, options);
    EXPECT_EQ(untrusted.Code, seCertNotTrusted);
    TScTrustedRoots::SetFolderForTests("");

    EXPECT_EQ(ProcessCertificate({}, options).Code, sePeerCertificateNotReceived);
}
