// Chain verification over the openssl CA tree and the hand-made rows of tests/data/certs,
// at a fixed UTC time. The verdicts of this table are the ones openssl gives (checked by
// ScCertificatePeerTest through the flag-to-error table there).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "security/x509/ScCertificateChain.h"
#include "security/x509/ScNameConstraints.h"
#include "tests/security/CertsChainRows.h"
#include "tests/security/CertsTestUtil.h"

namespace halvik {
namespace {

using test::CertsFixtureTime;
using test::LoadCert;
using test::LoadChain;
using test::StatusText;

class ChainRows : public testing::TestWithParam<test::TChainRow> {};

TEST_P(ChainRows, VerdictMatchesTheRow) {
    const test::TChainRow& row = GetParam();
    TScFixedClock clock(CertsFixtureTime);
    const auto chain = LoadChain(row.Chain);
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(nullptr, chain, status);
    EXPECT_EQ(StatusText(status), StatusText(row.Expected)) << row.Name;
}

INSTANTIATE_TEST_SUITE_P(Certs, ChainRows, testing::ValuesIn(test::ChainRows()),
                         [](const testing::TestParamInfo<test::TChainRow>& info) { return info.param.Name; });

// The host check takes a wildcard for any one label, in a SAN and, without one, in the
// common name: so the CA that may not name bar.example.com would vouch for it through
// *.example.com, were the wildcard not refused under its constraint (the rows above).
TEST(CertChain, WildcardHostNamesStandForOneLabel) {
    const struct {
        const char* Leaf;
        const char* Host;
        bool Matches;
    } cases[] = {
        {"wc-bar-star", "bar.example.com", true},   {"wc-bar-star", "BAR.example.com", true},
        {"wc-bar-star", "a.bar.example.com", false}, {"wc-bar-star", "example.com", false},
        {"wc-bar-cn-star", "bar.example.com", true}, {"wc-bar-star-foo", "bar.example.com", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(ScCertificateMatchesHostName(*LoadCert(row.Leaf), row.Host), row.Matches)
            << row.Leaf << " / " << row.Host;
    }
}

TEST(CertChain, EmptyChainAndLoneCertificates) {
    TScFixedClock clock(CertsFixtureTime);
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(nullptr, {}, status);
    EXPECT_EQ(StatusText(status), "csUntrustedRoot");

    // A certificate that nothing has verified never comes out valid, even from an empty set.
    status = 0;
    TScCertificateChain::VerifyCertificate(*LoadCert("leaf"), nullptr, nullptr, status);
    EXPECT_EQ(StatusText(status), "csUntrustedRoot");

    status = StatusBit(csUntrustedRoot);
    TScCertificateChain::VerifyCertificate(*LoadCert("root"), nullptr, nullptr, status);
    EXPECT_EQ(StatusText(status), "valid");
}

TEST(CertChain, ValidityBoundsAtTheFixedClock) {
    const auto leaf = LoadCert("leaf");
    const int64_t notBefore = ScDateTimeToUnix(leaf->GetNotBefore());
    const int64_t notAfter = ScDateTimeToUnix(leaf->GetNotAfter());
    EXPECT_EQ(notBefore, 1735689600);  // 2025-01-01
    EXPECT_EQ(notAfter, 2051222400);   // 2035-01-01
    const auto issuer = LoadCert("inter2");
    struct TCase {
        int64_t Time;
        bool Expired;
    } cases[] = {{notBefore - 1, true}, {notBefore, false}, {notAfter, false}, {notAfter + 1, true}};
    for (const auto& c : cases) {
        TScFixedClock clock(c.Time);
        TScCertificateStatusSet status = 0;
        TScCertificateChain::VerifyCertificate(*leaf, nullptr, issuer.get(), status);
        EXPECT_EQ((status & StatusBit(csExpired)) != 0, c.Expired) << c.Time;
    }
}

TEST(CertChain, CertificatesWithoutDistributionPointsRequestNoCRL) {
    TScFixedClock clock(CertsFixtureTime);
    const auto chain = LoadChain({"leaf", "inter2", "inter1", "root"});
    int requests = 0;
    const TScObtainCRLEvent source = [&requests](const TScCertificate&, const TScCertificate&,
                                                 const TScGeneralNames&, bool,
                                                 std::shared_ptr<TScCRL>&) { ++requests; };
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(source, chain, status);
    EXPECT_EQ(StatusText(status), "valid");
    EXPECT_EQ(requests, 0);
}

TEST(CertChain, VerificationLeavesTheIssuerKeyAlone) {
    TScFixedClock clock(CertsFixtureTime);
    const auto chain = LoadChain({"leaf-pss", "pss-ca", "root"});
    const TScPSSParams before = chain[1]->GetKey()->GetPSSParams();
    TScCertificateStatusSet status = 0;
    TScCertificateChain::VerifyChain(nullptr, chain, status);
    ASSERT_EQ(StatusText(status), "valid");
    const TScPSSParams after = chain[1]->GetKey()->GetPSSParams();
    EXPECT_EQ(after.HashAlgorithm, before.HashAlgorithm);
    EXPECT_EQ(after.SaltLength, before.SaltLength);
    // A PKCS#1 child of the same issuer still verifies afterwards.
    TScCertificateChain::VerifyChain(nullptr, LoadChain({"pss-ca", "root"}), status);
    EXPECT_EQ(StatusText(status), "valid");
}

TEST(CertChain, PoliciesMatch) {
    EXPECT_FALSE(TScCertificateChain::PoliciesMatch(nullptr, nullptr));
    // certificatePolicies values: {1.2.3}, {anyPolicy}, {1.2.3, 1.2.4}, {1.2.4}.
    const auto make = [](std::vector<uint8_t> value) {
        return std::make_unique<TScCertPoliciesExtension>("2.5.29.32", true, std::move(value));
    };
    const auto one = make({0x30, 0x06, 0x30, 0x04, 0x06, 0x02, 0x2A, 0x03});
    const auto any = make({0x30, 0x08, 0x30, 0x06, 0x06, 0x04, 0x55, 0x1D, 0x20, 0x00});
    const auto two =
        make({0x30, 0x0C, 0x30, 0x04, 0x06, 0x02, 0x2A, 0x03, 0x30, 0x04, 0x06, 0x02, 0x2A, 0x04});
    const auto other = make({0x30, 0x06, 0x30, 0x04, 0x06, 0x02, 0x2A, 0x04});
    EXPECT_TRUE(TScCertificateChain::PoliciesMatch(one.get(), any.get()));
    EXPECT_TRUE(TScCertificateChain::PoliciesMatch(one.get(), two.get()));
    EXPECT_FALSE(TScCertificateChain::PoliciesMatch(two.get(), one.get()));
    EXPECT_FALSE(TScCertificateChain::PoliciesMatch(one.get(), other.get()));
}

}  // namespace
}  // namespace halvik
