#include <stdlib.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "crypto/bigint/ScBigInteger.h"
#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScSecurityOptions.h"
#include "security/tls/ScSSLTypes.h"
#include "security/tls/ScTLSCertificateChain.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCRLSource.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/CRLHttpServer.h"
#include "tests/security/CertsTestUtil.h"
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

// The root store is the system's folder unless a test points it elsewhere: a lone
// self-signed certificate that no store holds is not trusted; one equal to the configured
// CA, or to a root in the store, is.
TEST(TlsChain, RootStoreAndConfiguredCA) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TCertFolder certs;
    certs.Run(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj /CN=localhost -days 30 "
        "-addext subjectAltName=DNS:localhost -out root.pem && mkdir roots && cp root.pem roots/ && "
        "openssl rehash roots");
    auto root = TScCertificate::Create();
    root->ImportFromFile(certs.Dir + "/root.pem");
    TScTLSVerifyOptions options;
    options.HostName = "localhost";
    TScTrustedRoots::SetFolderForTests("");
    EXPECT_EQ(TScTLSCertificateChain::Verify({root}, options),
              StatusBit(csOtherError) | StatusBit(csUntrustedRoot));
    TScTrustedRoots::SetFolderForTests(certs.Dir + "/roots");
    EXPECT_EQ(TScTLSCertificateChain::Verify({root}, options), 0);
    TScTrustedRoots::SetFolderForTests("");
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
                                       const TScTLSVerifyOptions& options, bool trustPeer = false) {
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
        layer.ProcessCertificate(parsed, options, trustPeer);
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

// The ignore options each let through their own statuses and nothing else; the first
// status not ignored, most serious first, is the one reported.
TEST(TlsChain, IgnoreOptionsLetThroughTheirStatuses) {
    struct TRow {
        TScCertificateStatusSet Status;
        bool Validity, Constraints, Insecurity;
        std::optional<TScErrorCode> Expected;
    };
    const auto bit = [](TScCertificateStatus s) { return StatusBit(s); };
    const TRow rows[] = {
        {0, false, false, false, std::nullopt},
        {bit(csExpired), false, false, false, seCertNotValidityPeriod},
        {bit(csExpired) | bit(csOtherError), true, false, false, std::nullopt},
        {bit(csExpired), false, true, true, seCertNotValidityPeriod},
        {bit(csInvalidKeyUsage) | bit(csInvalidBasicConstraints), false, true, false, std::nullopt},
        {bit(csInvalidKeyUsage), true, false, true, seCertKeyUsageNotValid},
        {bit(csInsecureSignature), false, false, true, std::nullopt},
        {bit(csInsecureSignature), true, true, false, seInsecureSignature},
        // Nothing ignores an untrusted root or a revoked certificate.
        {bit(csUntrustedRoot) | bit(csExpired), true, true, true, seCertNotTrusted},
        {bit(csCertificateIsRevoked), true, true, true, seCertificateIsRevoked},
        {bit(csInvalidSignature) | bit(csInvalidSubjectName), false, false, false, seCertSignatureNotValid},
        {bit(csInsecureSignature) | bit(csExpired), false, false, true, seCertNotValidityPeriod},
    };
    for (const auto& row : rows) {
        TScSecurityOptions security;
        security.IgnoreServerCertificateValidity = row.Validity;
        security.IgnoreServerCertificateConstraints = row.Constraints;
        security.IgnoreServerCertificateInsecurity = row.Insecurity;
        const auto options = security.VerifyOptions(TScTLSKeyUse::kuSignature);
        EXPECT_EQ(TScTLSCertificateChain::FirstFailure(row.Status, options), row.Expected) << std::hex << row.Status;
    }
}

// Revocation through the Certificate message, with the CRLs served on loopback: a leaf its CA
// revoked is bad_certificate seCertificateIsRevoked; a distribution point that never answers
// gives seCRLNotFound once the download deadline has passed, not later. Trusting the server's
// certificate skips the check.
TEST(TlsChain, RevocationRows) {
    TScFixedClock clock(CertsFixtureTime);
    const auto body = [](const std::string& name) {
        auto crl = TScCRL::Create();
        crl->ImportFromFile(CertsDir() + "/crl/" + name);
        const std::vector<uint8_t> der = crl->ExportTo(cfCER);
        return std::string(der.begin(), der.end());
    };
    const std::string rootCRL = body("root.crl"), interCRL = body("inter.crl");
    THttpServer server([&](const std::string& path) -> THttpServer::TAnswer {
        if (path == "/root.crl" || path == "/inter.crl") {
            return {{Answer("200 OK", "", path == "/root.crl" ? rootCRL : interCRL)}};
        }
        return {{Answer("404 Not Found", "", "")}};
    });
    TScCRLSource source;
    source.CacheDir.clear();
    source.Downloader = ToLoopback(server.Base());
    const auto chain = LoadChain({"crl/crl-leaf-revoked", "crl/crl-inter", "crl/crl-root"});
    TScTLSVerifyOptions options;
    options.CACertificate = chain[2];
    options.OnObtainCRL = source.Event();
    const auto revoked = ProcessCertificate({chain[0], chain[1]}, options);
    EXPECT_EQ(revoked.Alert, adBadCertificate);
    EXPECT_EQ(revoked.Code, seCertificateIsRevoked);
    const auto clean = LoadChain({"crl/crl-leaf", "crl/crl-inter"});
    EXPECT_FALSE(ProcessCertificate(clean, options).Failed);
    EXPECT_FALSE(ProcessCertificate({chain[0], chain[1]}, options, true).Failed);

    // A point that accepts the connection and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t length = sizeof(address);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string silentBase = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    TScCRLSource unreachable;
    unreachable.CacheDir.clear();
    unreachable.Limits.Deadline = std::chrono::milliseconds(700);
    unreachable.Downloader = ToLoopback(silentBase);
    options.OnObtainCRL = unreachable.Event();
    const auto start = std::chrono::steady_clock::now();
    const auto notFound = ProcessCertificate(clean, options);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(silent);
    EXPECT_EQ(notFound.Alert, adBadCertificate);
    EXPECT_EQ(notFound.Code, seCRLNotFound);
    // Each of the two points has its own deadline.
    EXPECT_LT(took, std::chrono::milliseconds(2 * 700 + 1500));
}

// A chain that ends in the ISRG Root X1 cross-signed by the expired DST Root CA X3 is
// verified without that certificate, against the store's self-signed ISRG Root X1; the
// same chain under another cross-signer's name is not.
TEST(TlsChain, CrossSignedIsrgRootIsDropped) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    TCertFolder certs;
    const std::string ca = "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    const auto issue = [](const std::string& csr, const std::string& issuer, const std::string& ext,
                          const std::string& out, const std::string& days) {
        return "openssl x509 -req -in " + csr + " -CA " + issuer + ".pem -CAkey " + issuer +
               ".key -CAcreateserial -days " + days + " -extfile " + ext + " -out " + out + " && ";
    };
    certs.Run(
        "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > ca.ext && "
        "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout dst.key -subj '/O=Digital Signature Trust Co./CN=DST "
        "Root CA X3' -days 1 " + ca + " -out dst.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -subj '/CN=Other Root' -days 1 " + ca +
        " -out other.pem && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout isrg.key -subj '/O=Internet Security Research "
        "Group/CN=ISRG Root X1' -days 30 " + ca + " -out isrg.pem && "
        "openssl req -new -key isrg.key -subj '/O=Internet Security Research Group/CN=ISRG Root X1' -out isrg.csr && " +
        issue("isrg.csr", "dst", "ca.ext", "cross.pem", "1") + issue("isrg.csr", "other", "ca.ext", "other-cross.pem", "1") +
        "openssl req -new -newkey rsa:2048 -nodes -keyout r3.key -subj '/CN=R3' -out r3.csr && " +
        issue("r3.csr", "isrg", "ca.ext", "r3.pem", "30") +
        "openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -subj '/CN=leaf' -out leaf.csr && " +
        issue("leaf.csr", "r3", "leaf.ext", "leaf.pem", "30") +
        "mkdir roots && cp isrg.pem roots/ && openssl rehash roots");
    const auto load = [&](const std::string& name) {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(certs.Dir + "/" + name);
        return certificate;
    };
    TScTrustedRoots::SetFolderForTests(certs.Dir + "/roots");
    TScTLSVerifyOptions options;
    options.HostName = "localhost";
    EXPECT_EQ(TScTLSCertificateChain::Verify({load("leaf.pem"), load("cross.pem"), load("r3.pem")}, options), 0);
    EXPECT_NE(TScTLSCertificateChain::Verify({load("leaf.pem"), load("other-cross.pem"), load("r3.pem")}, options) &
                  StatusBit(csUntrustedRoot),
              0);
    TScTrustedRoots::SetFolderForTests("");
}
