#include <stdlib.h>

#include <chrono>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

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

// One row: a leaf of tests/data/certs (make-tls-certs.sh; a DER file of make-crafted.py), the
// host asked for, the key use of the exchange, and the status we give. Unless the row says
// otherwise, openssl verify -purpose sslserver gives the same verdict.
struct TLeafCase {
    std::string_view Name;
    std::string_view File;
    std::string_view Host;  // a name, or an IP address
    TScTLSKeyUse KeyUse;
    bool OpensslVerdict;  // false: a row about the key exchange, or one where openssl differs
    TScCertificateStatusSet Expected;
    std::string_view Root = "tls-root.pem";  // another anchor is given as the configured CA
};

constexpr TScCertificateStatusSet Name = StatusBit(csInvalidSubjectName);
constexpr TScCertificateStatusSet Usage = StatusBit(csInvalidKeyUsage);
constexpr TScTLSKeyUse Sign = TScTLSKeyUse::kuSignature;

const TLeafCase kLeafCases[] = {
    {"GoodName", "tls-localhost.pem", "localhost", Sign, true, 0},
    {"WrongHost", "tls-localhost.pem", "otherhost", Sign, true, Name},
    {"Wildcard", "tls-wildcard.pem", "a.example.com", Sign, true, 0},
    {"WildcardCaseless", "tls-wildcard.pem", "A.Example.COM", Sign, true, 0},
    {"WildcardTwoLabels", "tls-wildcard.pem", "a.b.example.com", Sign, true, Name},
    {"WildcardBareDomain", "tls-wildcard.pem", "example.com", Sign, true, Name},
    {"WildcardOverTopLevel", "tls-wildcard-com.pem", "a.com", Sign, true, Name},
    // openssl takes "f*" as a partial wildcard; RFC 6125 as browsers apply it does not.
    {"WildcardPartialLabel", "tls-wildcard-partial.pem", "foo.example.com", Sign, false, Name},
    {"WildcardMiddle", "tls-wildcard-middle.pem", "www.foo.com", Sign, true, Name},
    {"IpSan", "tls-ip.pem", "127.0.0.1", Sign, true, 0},
    {"IpNotDns", "tls-ip-cn-dns.pem", "127.0.0.1", Sign, true, Name},
    {"CommonNameOnly", "tls-cn-only.pem", "cn.example.com", Sign, true, 0},
    {"CommonNameBesideSan", "tls-cn-beside-san.pem", "cn.example.com", Sign, true, Name},
    {"NulInCommonName", "nul-cn.der", "www.good.example", Sign, true, Name, "crafted-root.der"},
    {"ClientAuthOnly", "tls-client-auth.pem", "localhost", Sign, true, Usage},
    {"ClientAuthOnlyCritical", "tls-client-auth-critical.pem", "localhost", Sign, true, Usage},
    {"KeyEnciphermentForRsaExchange", "tls-key-encipherment.pem", "localhost", TScTLSKeyUse::kuKeyEncipherment,
     false, 0},
    {"KeyEnciphermentForEcdhe", "tls-key-encipherment.pem", "localhost", Sign, false, Usage},
};

class TlsChainPeer : public testing::TestWithParam<TLeafCase> {};

std::shared_ptr<TScCertificate> Fixture(std::string_view name) {
    auto certificate = TScCertificate::Create();
    certificate->ImportFromFile(CertsDir() + "/" + std::string(name));
    return certificate;
}

// A PEM copy of a fixture in folder, for openssl.
std::string PemCopy(TCertFolder& folder, std::string_view name) {
    const std::string target = folder.Dir + "/" + std::string(name) + ".pem";
    folder.Run("openssl x509 -in '" + CertsDir() + "/" + std::string(name) + "' -inform " +
               (name.ends_with(".der") ? "der" : "pem") + " -out '" + target + "'");
    return target;
}

}  // namespace

TEST_P(TlsChainPeer, VerdictMatchesOpenssl) {
    const auto& c = GetParam();
    TScFixedClock clock(CertsFixtureTime);
    const auto leaf = Fixture(c.File);
    const bool ip = c.Host.find_first_not_of("0123456789.") == std::string_view::npos;
    const bool store = c.Root == "tls-root.pem";

    TScTrustedRoots::SetFolderForTests(CertsDir() + "/tls-roots");
    TScTLSVerifyOptions options;
    options.HostName = c.Host;
    options.KeyUse = c.KeyUse;
    if (!store) {
        options.CACertificate = Fixture(c.Root);
    }
    EXPECT_EQ(TScTLSCertificateChain::Verify({leaf}, options), c.Expected);
    if (c.OpensslVerdict && HaveProgram("openssl")) {
        TCertFolder folder;
        const auto verdict =
            RunCommand("openssl verify -attime " + std::to_string(CertsFixtureTime) + " -purpose sslserver " +
                           (ip ? "-verify_ip " : "-verify_hostname ") + std::string(c.Host) + " -CAfile '" +
                           PemCopy(folder, c.Root) + "' '" + PemCopy(folder, c.File) + "' 2>&1",
                       {});
        EXPECT_EQ(verdict.ExitStatus == 0, c.Expected == 0) << verdict.Output;
    }
    if (store) {
        // The same chain with the root folder empty is not trusted.
        TCertFolder empty;
        TScTrustedRoots::SetFolderForTests(empty.Dir);
        EXPECT_NE(TScTLSCertificateChain::Verify({leaf}, options) & StatusBit(csUntrustedRoot), 0);
    }
    TScTrustedRoots::SetFolderForTests("");
}

INSTANTIATE_TEST_SUITE_P(Leaves, TlsChainPeer, testing::ValuesIn(kLeafCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Name constraints and the host check, beside openssl verify -verify_hostname ----------

namespace {

// A root, four intermediates that constrain DNS names and the leaves of the table below,
// made with openssl in a folder of the test's own. Valid for 30 days from now.
struct TConstraintFixtures {
    TCertFolder Folder;
    bool Ok = false;

    struct TLeaf {
        const char* File;
        const char* Ca;
        const char* San;  // "": no subjectAltName
        const char* Cn;
    };

    explicit TConstraintFixtures(std::span<const TLeaf> leaves) {
        std::string script = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
key root; key inter; key leaf
openssl req -x509 -new -key root.key -subj "/CN=NC Root" -days 30 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem
ca() {
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nnameConstraints=critical,%s\n' "$2" > "$1.ext"
  openssl req -new -key inter.key -subj "/CN=NC $1" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -set_serial "$3" -days 30 -extfile "$1.ext" -out "$1.pem"
}
ca excluded "excluded;DNS:bar.example.com" 1
ca excludeddot "excluded;DNS:bar.example.com." 2
ca permitted "permitted;DNS:example.com" 3
ca permitteddot "permitted;DNS:example.com." 4
leaf() {
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' > "$1.ext"
  if [ -n "$3" ]; then echo "subjectAltName=DNS:$3" >> "$1.ext"; fi
  openssl req -new -key leaf.key -subj "/CN=$4" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey inter.key -set_serial 99 -days 30 -extfile "$1.ext" -out "$1.pem"
}
)";
        for (const auto& leaf : leaves) {
            script += std::string("leaf '") + leaf.File + "' '" + leaf.Ca + "' '" + leaf.San + "' '" + leaf.Cn + "'\n";
        }
        const auto result = RunCommand("cd '" + Folder.Dir + "' && (" + script + ") 2>&1", {});
        EXPECT_EQ(result.ExitStatus, 0) << result.Output;
        Ok = result.ExitStatus == 0;
    }
    std::string Path(std::string_view name) const { return Folder.Dir + "/" + std::string(name) + ".pem"; }
    std::shared_ptr<TScCertificate> Load(std::string_view name) const {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(Path(name));
        return certificate;
    }
};

struct TConstraintRow {
    TConstraintFixtures::TLeaf Leaf;
    const char* Host;
    bool Ours;     // accepted by the TLS client's check
    bool Openssl;  // accepted by openssl verify -verify_hostname
};

// excluded: bar.example.com; permitted: example.com; the *dot forms write the base with a
// final dot. A final dot on a name is the root: the host check drops it, and the constraint
// check compares the name in that same form. openssl matches no name with a final dot to
// a host (so refuses those leaves whatever the constraint), compares bases as written (so a
// base with a final dot holds nothing), and does not extend an exclusion to the names a
// wildcard stands for.
const TConstraintRow kConstraintRows[] = {
    {{"ex-san", "excluded", "bar.example.com", "leaf"}, "bar.example.com", false, false},
    {{"ex-san-dot", "excluded", "bar.example.com.", "leaf"}, "bar.example.com", false, false},
    {{"ex-wild", "excluded", "*.example.com", "leaf"}, "bar.example.com", false, true},
    {{"ex-wild-dot", "excluded", "*.example.com.", "leaf"}, "bar.example.com", false, false},
    {{"ex-cn", "excluded", "", "bar.example.com"}, "bar.example.com", false, false},
    {{"ex-cn-dot", "excluded", "", "bar.example.com."}, "bar.example.com", false, false},
    {{"ex-cn-wild-dot", "excluded", "", "*.example.com."}, "bar.example.com", false, false},
    {{"ex-other", "excluded", "foo.example.com", "leaf"}, "foo.example.com", true, true},
    {{"ex-other-dot", "excluded", "foo.example.com.", "leaf"}, "foo.example.com", true, false},
    {{"ex-other-cn-dot", "excluded", "", "foo.example.com."}, "foo.example.com", true, false},
    {{"exdot-san", "excludeddot", "bar.example.com", "leaf"}, "bar.example.com", false, true},
    {{"exdot-san-dot", "excludeddot", "bar.example.com.", "leaf"}, "bar.example.com", false, false},
    {{"exdot-cn", "excludeddot", "", "bar.example.com"}, "bar.example.com", false, true},
    {{"exdot-other", "excludeddot", "foo.example.com", "leaf"}, "foo.example.com", true, true},
    {{"pe-inside", "permitted", "bar.example.com", "leaf"}, "bar.example.com", true, true},
    {{"pe-inside-dot", "permitted", "bar.example.com.", "leaf"}, "bar.example.com", true, false},
    {{"pe-wild", "permitted", "*.example.com", "leaf"}, "bar.example.com", true, true},
    {{"pe-cn", "permitted", "", "bar.example.com"}, "bar.example.com", true, true},
    {{"pe-cn-outside", "permitted", "", "evil.test"}, "evil.test", false, false},
    {{"pe-cn-outside-dot", "permitted", "", "evil.test."}, "evil.test", false, false},
    {{"pe-san-outside-dot", "permitted", "evil.test.", "leaf"}, "evil.test", false, false},
    {{"pe-cn-wild-outside-dot", "permitted", "", "*.evil.test."}, "a.evil.test", false, false},
    {{"pedot-inside", "permitteddot", "bar.example.com", "leaf"}, "bar.example.com", true, false},
    {{"pedot-cn-outside-dot", "permitteddot", "", "evil.test."}, "evil.test", false, false},
};

std::vector<TConstraintFixtures::TLeaf> ConstraintLeaves() {
    std::vector<TConstraintFixtures::TLeaf> leaves;
    for (const auto& row : kConstraintRows) {
        leaves.push_back(row.Leaf);
    }
    return leaves;
}

}  // namespace

// Each leaf with its intermediate through the chain check the TLS client runs (constraints,
// then the host), and through openssl verify with the same host, verdict beside verdict.
TEST(TlsChain, NameConstraintsWithTheHostCheck) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto leaves = ConstraintLeaves();
    const TConstraintFixtures fixtures(leaves);
    ASSERT_TRUE(fixtures.Ok);
    TScTLSVerifyOptions options;
    options.CACertificate = fixtures.Load("root");
    for (const auto& row : kConstraintRows) {
        SCOPED_TRACE(std::string(row.Leaf.File) + " for " + row.Host);
        options.HostName = row.Host;
        const auto status =
            TScTLSCertificateChain::Verify({fixtures.Load(row.Leaf.File), fixtures.Load(row.Leaf.Ca)}, options);
        EXPECT_EQ(status == 0, row.Ours) << std::hex << status;
        if (!row.Ours) {
            EXPECT_EQ(status, StatusBit(csInvalidSubjectName));
        }
        const auto openssl = RunCommand("openssl verify -purpose sslserver -verify_hostname '" + std::string(row.Host) +
                                            "' -CAfile '" + fixtures.Path("root") + "' -untrusted '" +
                                            fixtures.Path(row.Leaf.Ca) + "' '" + fixtures.Path(row.Leaf.File) + "' 2>&1",
                                        {});
        EXPECT_EQ(openssl.ExitStatus == 0, row.Openssl) << openssl.Output;
    }
}

// The root store is the system's folder unless a test points it elsewhere: a lone
// self-signed certificate that no store holds is not trusted; one equal to the configured
// CA, or to a root in the store, is.
TEST(TlsChain, RootStoreAndConfiguredCA) {
    TScFixedClock clock(CertsFixtureTime);
    const auto self = Fixture("tls-self.pem");
    TScTLSVerifyOptions options;
    options.HostName = "localhost";
    TScTrustedRoots::SetFolderForTests("");
    EXPECT_EQ(TScTLSCertificateChain::Verify({self}, options), StatusBit(csOtherError) | StatusBit(csUntrustedRoot));
    TScTrustedRoots::SetFolderForTests(CertsDir() + "/tls-self-roots");
    EXPECT_EQ(TScTLSCertificateChain::Verify({self}, options), 0);
    TScTrustedRoots::SetFolderForTests("");
    options.CACertificate = Fixture("tls-self.pem");
    EXPECT_EQ(TScTLSCertificateChain::Verify({self}, options), 0);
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
    std::string Message;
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
        return {true, e.Alert(), e.ErrorCode(), e.Message()};
    }
    return {};
}

}  // namespace

// Through the Certificate message: a good chain passes, a 512-bit RSA leaf is
// insufficient_security (openssl verify -auth_level 1 refuses it too), a wrong host and an
// unknown root are bad_certificate with their codes, an empty list is decode_error.
TEST(TlsChain, CertificateMessagePath) {
    TScFixedClock clock(CertsFixtureTime);
    const auto root = Fixture("tls-root.pem");
    const auto leaf = Fixture("tls-localhost.pem");
    TScTLSVerifyOptions options;
    options.HostName = "localhost";
    options.CACertificate = root;
    EXPECT_FALSE(ProcessCertificate({leaf, root}, options).Failed);

    const auto weak = ProcessCertificate({Fixture("tls-weak.pem")}, options);
    EXPECT_EQ(weak.Alert, adInsufficientSecurity);
    EXPECT_EQ(weak.Code, seErrorPublicKeyLength);
    if (HaveProgram("openssl")) {
        const std::string dir = CertsDir() + "/";
        const auto openssl = RunCommand("openssl verify -attime " + std::to_string(CertsFixtureTime) +
                                            " -auth_level 1 -CAfile '" + dir + "tls-root.pem' '" + dir + "tls-weak.pem'",
                                        {});
        EXPECT_NE(openssl.ExitStatus, 0) << openssl.Output;
    }

    options.HostName = "otherhost";
    const auto wrongHost = ProcessCertificate({leaf}, options);
    EXPECT_EQ(wrongHost.Alert, adBadCertificate);
    EXPECT_EQ(wrongHost.Code, seInvalidSubjectName);

    options.HostName = "localhost";
    options.CACertificate = nullptr;
    TCertFolder empty;
    TScTrustedRoots::SetFolderForTests(empty.Dir);
    const auto untrusted = ProcessCertificate({leaf}, options);
    EXPECT_EQ(untrusted.Code, seCertNotTrusted);
    TScTrustedRoots::SetFolderForTests(CertsDir() + "/tls-roots");
    EXPECT_FALSE(ProcessCertificate({leaf}, options).Failed);
    TScTrustedRoots::SetFolderForTests("");

    EXPECT_EQ(ProcessCertificate({}, options).Code, sePeerCertificateNotReceived);
}

// A server that leaves out an intermediate: the chain stops at a certificate whose issuer
// is neither received nor the configured CA, and the failure says so (it once read as a
// signature that does not verify, the CA being tried as the issuer whatever its name).
TEST(TlsChain, MissingIntermediateSaysIssuerNotFound) {
    TScFixedClock clock(CertsFixtureTime);
    TScTLSVerifyOptions options;
    options.HostName = "leaf.example";
    options.CACertificate = Fixture("root.pem");
    const auto leaf = Fixture("leaf.pem");
    const auto inter1 = Fixture("inter1.pem");
    const auto inter2 = Fixture("inter2.pem");
    const struct {
        const char* Name;
        std::vector<std::shared_ptr<TScCertificate>> Chain;
        const char* Missing;  // the issuer not found
    } rows[] = {
        {"WithoutTheFirstIntermediate", {leaf, inter2}, "Halvik Intermediate 1"},
        {"LeafAlone", {leaf}, "Halvik Intermediate 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto outcome = ProcessCertificate(row.Chain, options);
        EXPECT_EQ(outcome.Alert, adBadCertificate);
        EXPECT_EQ(outcome.Code, seCertNotTrusted);
        EXPECT_TRUE(outcome.Message.starts_with(
            "The certificate is not trusted by the trust provider: the issuer was not found ("))
            << outcome.Message;
        EXPECT_NE(outcome.Message.find(row.Missing), std::string::npos) << outcome.Message;
    }
    const auto whole = ProcessCertificate({leaf, inter2, inter1}, options);
    EXPECT_NE(whole.Code, seCertNotTrusted) << whole.Message;
    EXPECT_NE(whole.Code, seCertSignatureNotValid) << whole.Message;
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
    THttpServer server(RootAndInterCRLs(CRLFile("root.crl"), CRLFile("inter.crl")));
    TScCRLSource source;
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
    TScFixedClock clock(CertsFixtureTime);
    TScTrustedRoots::SetFolderForTests(CertsDir() + "/tls-isrg-roots");
    TScTLSVerifyOptions options;
    options.HostName = "localhost";
    const auto leaf = Fixture("tls-isrg-leaf.pem");
    const auto r3 = Fixture("tls-r3.pem");
    EXPECT_EQ(TScTLSCertificateChain::Verify({leaf, Fixture("tls-isrg-cross.pem"), r3}, options), 0);
    EXPECT_EQ(TScTLSCertificateChain::Verify({leaf, r3}, options), 0);
    EXPECT_NE(TScTLSCertificateChain::Verify({leaf, Fixture("tls-isrg-other-cross.pem"), r3}, options) &
                  StatusBit(csUntrustedRoot),
              0);
    TScTrustedRoots::SetFolderForTests("");
}

// Through the Certificate message, with the chains of make-certs.sh: a SHA-1 signed leaf and
// an expired leaf are refused with their codes, and pass with the matching ignore switch
// (and only that one); the validation handler has the last word either way.
TEST(TlsChain, IgnoreOptionsThroughTheCertificateMessage) {
    TScFixedClock clock(CertsFixtureTime);
    const auto path = LoadChain({"inter2", "inter1", "root"});
    struct TRow {
        const char* Leaf;
        TScErrorCode Code;
        bool TScSecurityOptions::*Switch;
        bool TScSecurityOptions::*Other;
    };
    const TRow rows[] = {
        {"leaf-sha1", seInsecureSignature, &TScSecurityOptions::IgnoreServerCertificateInsecurity,
         &TScSecurityOptions::IgnoreServerCertificateValidity},
        {"leaf-expired", seCertNotValidityPeriod, &TScSecurityOptions::IgnoreServerCertificateValidity,
         &TScSecurityOptions::IgnoreServerCertificateInsecurity},
    };
    for (const auto& row : rows) {
        const std::vector<std::shared_ptr<TScCertificate>> list{LoadChain({row.Leaf})[0], path[0], path[1]};
        TScSecurityOptions security;
        security.HostName = "leaf.example";
        security.CACertificate = path[2];
        security.*row.Other = true;
        EXPECT_EQ(ProcessCertificate(list, security.VerifyOptions(TScTLSKeyUse::kuSignature)).Code, row.Code)
            << row.Leaf;
        security.*row.Switch = true;
        EXPECT_FALSE(ProcessCertificate(list, security.VerifyOptions(TScTLSKeyUse::kuSignature)).Failed) << row.Leaf;
        security.OnServerCertificateValidation = [](const TScCertificate&, const auto& chain,
                                                    TScCertificateStatusSet& status) {
            EXPECT_EQ(chain.size(), 3u);  // the leaf and two intermediates; the anchor is ours
            status |= StatusBit(csUntrustedRoot);
        };
        EXPECT_EQ(ProcessCertificate(list, security.VerifyOptions(TScTLSKeyUse::kuSignature)).Code, seCertNotTrusted)
            << row.Leaf;
    }
}
