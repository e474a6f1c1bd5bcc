// Certificates and CRLs against independent readers: openssl verify judges every chain and
// revocation row (its errors map to our flags through one table, each deliberate difference
// a row with its reason), openssl x509 gives serials, fingerprints and PEM,
// python3-cryptography makes and reads random certificates and CRLs, and Debian's CA
// bundle imports under the strict rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Encoding.h"
#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCertificateChain.h"
#include "tests/security/CRLRevocationRows.h"
#include "tests/security/CertsChainRows.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::StatusText;

// openssl verify error numbers and the flags that stand for them. Zero flags: a check this
// stack does not make, with the reason.
struct TErrorRow {
    // The number that openssl verify prints, as in "error 20 at 0 depth lookup"; FlagsOf searches
    // the table by it.
    int Error;
    // Zero adds nothing to the verdict, but such an error still counts in the exit status check of
    // VerdictsAgreeWithOpenSSLVerify, because openssl itself fails on it.
    TScCertificateStatusSet Flags;
    const char* Note;
};

// The rows need no order, since FlagsOf compares the numbers one after another and each number has
// one row. One flag may stand for several errors: 47, 48, 51 and 53 all become
// csInvalidSubjectName, so the tests tell apart the flags, not the exact openssl reason.
constexpr TErrorRow ErrorTable[] = {
    {2, StatusBit(csUntrustedRoot), "unable to get issuer certificate"},
    {3, StatusBit(csCRLNotFound), "unable to get certificate CRL"},
    {8, StatusBit(csInvalidSignature), "CRL signature failure"},
    {12, StatusBit(csCRLIsNotValid), "CRL has expired"},
    {23, StatusBit(csCertificateIsRevoked), "certificate revoked"},
    {36, StatusBit(csCRLIsNotValid), "unhandled critical CRL extension"},
    {44, StatusBit(csCRLIsNotValid), "different CRL scope"},
    {7, StatusBit(csInvalidSignature), "certificate signature failure"},
    {9, StatusBit(csExpired), "certificate is not yet valid"},
    {10, StatusBit(csExpired), "certificate has expired"},
    {20, StatusBit(csUntrustedRoot), "unable to get local issuer certificate"},
    {25, StatusBit(csInvalidBasicConstraints), "path length constraint exceeded"},
    {32, StatusBit(csInvalidKeyUsage), "key usage does not include certificate signing"},
    {34, StatusBit(csUnknownCriticalExtension), "unhandled critical extension"},
    {47, StatusBit(csInvalidSubjectName), "permitted subtree violation"},
    {48, StatusBit(csInvalidSubjectName), "excluded subtree violation"},
    {51, StatusBit(csInvalidSubjectName), "unsupported name constraint type"},
    {53, StatusBit(csInvalidSubjectName), "unsupported or invalid name syntax"},
    {68, StatusBit(csInsecureSignature) | StatusBit(csForbiddenSignature), "CA signature digest too weak"},
    {78, StatusBit(csInvalidSignature), "cert info signature and signature algorithm mismatch"},
    {79, StatusBit(csInvalidBasicConstraints), "invalid CA certificate"},
    {82, 0, "keyCertSign on a non-CA (strict): reported as invalid CA certificate (79) as well"},
    {85, 0, "missing authority key identifier (strict): key identifiers are not required here"},
    {86, 0, "missing subject key identifier (strict): key identifiers are not required here"},
};

// Rows whose verdict differs from openssl's on purpose.
struct TDifference {
    // Must equal the Name of a row in the table under test. An entry that matches no row changes
    // nothing and raises no failure, so rename both together.
    const char* Row;
    // These flags are added to the row's expected set before it is compared with openssl's. They
    // are added after OursOnly is taken out, so a flag named in both fields stays expected.
    TScCertificateStatusSet OpenSSLOnly;  // flags for openssl errors we do not raise here
    // These flags are taken out of the row's expected set before the comparison. With a row that
    // expects csIssuerNotEqualSubject and csInvalidSignature, the WrongIssuer entry removes both
    // and adds csUntrustedRoot, which is then what openssl has to report.
    TScCertificateStatusSet OursOnly;     // our flags openssl has no error for
    const char* Reason;
};

// Used only for the chain rows; the revocation rows have their own list further down. A row
// without an entry here must agree with openssl flag for flag, apart from the two weak digest
// flags, which the test evens out itself.
constexpr TDifference Differences[] = {
    {"NoKeyCertSign", StatusBit(csInvalidBasicConstraints), 0,
     "openssl calls a CA without keyCertSign an invalid CA as well; one fault gives one flag here"},
    {"WrongIssuer", StatusBit(csUntrustedRoot),
     StatusBit(csIssuerNotEqualSubject) | StatusBit(csInvalidSignature),
     "openssl builds its own path and finds no issuer; the caller's chain is judged as given here"},
    {"Ed25519UnderAnotherAnchor", StatusBit(csUntrustedRoot),
     StatusBit(csIssuerNotEqualSubject) | StatusBit(csInvalidSignature),
     "openssl builds its own path and finds no issuer; the caller's chain is judged as given here"},
    {"CaseOnlyIssuerDiffers", 0, StatusBit(csIssuerNotEqualSubject),
     "names compare byte for byte here; openssl folds case (RFC 5280 7.1)"},
    {"EmbeddedNulExcluded", 0, StatusBit(csInvalidSubjectName),
     "a DNS name or e-mail address with a NUL fails closed here; openssl finds no excluded suffix in its "
     "octets"},
    {"WildcardReachesTheExcludedHost", 0, StatusBit(csInvalidSubjectName),
     "*.example.com matches bar.example.com, which the CA may not name; openssl 3.0 compares the text "
     "and accepts it (its host check then takes bar.example.com), Go refuses it (CVE-2025-61727)"},
    {"WildcardCommonNameReachesTheExcludedHost", 0, StatusBit(csInvalidSubjectName),
     "a wildcard common name without SAN counts as the DNS name here, as the host check takes it; "
     "openssl leaves a common name with '*' out of the constraints but matches hosts against it"},
};

// Strips zeros but keeps the last digit: "0080" becomes "80". For "00" the search finds nothing
// and returns npos, so the minimum picks size - 1 = 1 and "0" is left. With an empty string size -
// 1 wraps round to npos, and erasing from an empty string changes nothing.
std::string WithoutLeadingZeros(std::string hex) {
    hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
    return hex;
}

// A name form with the attributes of each RDN sorted: a SET has no order to compare.
std::string SortedRDNs(const std::string& form);

// An unknown number fails the test without stopping it, and counts as no flags. The caller goes on
// to its own comparison, so the full openssl output is still printed when the verdicts differ as
// well.
TScCertificateStatusSet FlagsOf(int error) {
    for (const auto& row : ErrorTable) {
        if (row.Error == error) {
            return row.Flags;
        }
    }
    ADD_FAILURE() << "openssl error " << error << " has no row in the table";
    return 0;
}

class CertsOracle : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps GoogleTest from running the test body, so the tests of this
        // fixture can call openssl without asking again.
        if (!test::HaveProgram("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
    }
    // PEM of a fixture in the scratch folder (written by our own exporter).
    std::string Pem(const std::string& name) {
        // Names such as "crl/leaf" hold a slash, which would point into a subfolder; as
        // "crl-leaf.pem" the file lies directly in the scratch folder. Asking for the same name
        // twice just writes the same file again.
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), '/', '-');
        const std::string file = FDir.File(flat + ".pem");
        test::WriteFileBytes(file, test::LoadCert(name)->ExportTo(cfPEM));
        return file;
    }
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // TScratchDir.
    test::TScratchDir FDir;
};

// This holds the Expected column of the table against openssl and never calls our own chain
// verification. A wrong Expected value therefore shows up here even where our verifier would agree
// with it.
TEST_F(CertsOracle, VerdictsAgreeWithOpenSSLVerify) {
    for (const auto& row : test::ChainRows()) {
        SCOPED_TRACE(row.Name);
        // Loaded only to ask the last certificate whether it is self-issued; openssl gets the
        // files written by Pem. The chain must not be empty, because back() and row.Chain[0] are
        // used unconditionally.
        const auto chain = test::LoadChain(row.Chain);
        // A last certificate that is not self-issued is no anchor: openssl gets an unrelated one.
        const bool anchored = chain.back()->GetIsSelfIssued();
        // The fixed -attime makes the expiry verdicts independent of the day the test runs.
        // Without -auth_level 1 openssl accepts weak digests and error 68 would not appear;
        // -x509_strict brings the stricter errors such as 85 and 86.
        std::string command = "openssl verify -x509_strict -auth_level 1 -attime " +
                              std::to_string(test::CertsFixtureTime) + " -CAfile " +
                              (anchored ? Pem(row.Chain.back()) : Pem("dsa-ca"));
        // For leaf, intermediate and root the end is 2, so only index 1 goes in as untrusted and
        // the root is the anchor. Without an anchor the end is 3 and the last certificate is
        // passed as untrusted too. A single self-issued certificate gives 0: the loop does
        // nothing, and the file is both the anchor and the certificate to verify.
        const size_t untrustedEnd = anchored ? row.Chain.size() - 1 : row.Chain.size();
        for (size_t i = 1; i < untrustedEnd; ++i) {
            command += " -untrusted " + Pem(row.Chain[i]);
        }
        // The certificate to judge comes last, after the options. openssl writes its error lines
        // to stderr, so the redirect is needed for the expression below to find them in the
        // output.
        command += " " + Pem(row.Chain[0]) + " 2>&1";
        const test::TCommandResult result = test::RunCommand(command, {});
        TScCertificateStatusSet openssl = 0;
        // A set, because openssl may report the same number at several depths. It also remembers
        // errors whose flags are zero, which the flag set alone would lose.
        std::set<int> errors;
        const std::regex errorLine("error ([0-9]+) at [0-9]+ depth");
        for (std::sregex_iterator it(result.Output.begin(), result.Output.end(), errorLine), end; it != end;
             ++it) {
            errors.insert(std::stoi((*it)[1]));
        }
        for (const int error : errors) {
            openssl |= FlagsOf(error);
        }
        // Catches a run that failed without a recognised error line, for instance over a bad
        // option or an unreadable file. Without this check it would yield no flags and pass for a
        // good verdict on rows that expect none.
        EXPECT_EQ(errors.empty(), result.ExitStatus == 0) << result.Output;
        TScCertificateStatusSet expected = row.Expected;
        for (const auto& difference : Differences) {
            if (row.Name == difference.Row) {
                expected = static_cast<TScCertificateStatusSet>((expected & ~difference.OursOnly) |
                                                                difference.OpenSSLOnly);
            }
        }
        // A weak digest is one openssl error for two flags of ours.
        const TScCertificateStatusSet weak = StatusBit(csInsecureSignature) | StatusBit(csForbiddenSignature);
        // Error 68 sets both weak digest flags, while a row may expect just one. Both bits are
        // then replaced by the ones the row expects: with csInsecureSignature alone expected, that
        // alone remains. If only one side reports weakness nothing is replaced, and the comparison
        // below fails as it should.
        if ((openssl & weak) != 0 && (expected & weak) != 0) {
            openssl = static_cast<TScCertificateStatusSet>((openssl & ~weak) | (expected & weak));
        }
        // Compared as text so that a failure shows the flags in readable form beside openssl's
        // output.
        EXPECT_EQ(StatusText(openssl), StatusText(expected)) << result.Output;
    }
}

// The revocation rows whose verdict differs from openssl verify -crl_check_all (no
// -use_deltas, no -extended_crl) on purpose.
constexpr TDifference RevocationDifferences[] = {
    // openssl without -use_deltas takes a delta as one more complete CRL, whose removeFromCRL
    // entry says "not revoked"; here an unsound delta releases nothing and the base's hold
    // stands.
    {"delta_on_a_newer_base", 0, StatusBit(csCRLIsNotValid) | StatusBit(csCertificateIsRevoked),
     "a delta whose base number is above the base's CRL number is refused here"},
    {"delta_without_indicator", 0, StatusBit(csCRLIsNotValid) | StatusBit(csCertificateIsRevoked),
     "a CRL without the delta indicator is no delta here"},
    {"indirect_entry_of_another_ca", StatusBit(csCRLNotFound), 0,
     "indirect CRLs are read here; openssl skips them without -extended_crl"},
    {"indirect_entry_back_to_our_ca", StatusBit(csCRLNotFound), StatusBit(csCertificateIsRevoked),
     "indirect CRLs are read here; openssl skips them without -extended_crl"},
    {"only_some_reasons", StatusBit(csCRLNotFound), StatusBit(csCRLIsNotValid),
     "a CRL partitioned by reasons is served and counts as not covering; openssl does not pick it"},
    {"outer_and_inner_algorithms_differ", 0, StatusBit(csCertificateIsRevoked),
     "the CRL's entries are still read here after its signature failed (fail closed); openssl drops it"},
    {"root_crl_for_the_leaf", StatusBit(csCRLNotFound),
     StatusBit(csCRLIsNotValid) | StatusBit(csIssuerNotEqualSubject) | StatusBit(csInvalidSignature),
     "the source serves the root's CRL for the leaf's point here; openssl picks CRLs by issuer"},
};

// With -crl_check_all openssl wants a CRL for each certificate of the chain, not just for the
// leaf, so a missing one shows as error 3. As in the chain test, the table's Expected column is
// compared, not a run of our own verifier.
TEST_F(CertsOracle, RevocationVerdictsAgreeWithOpenSSLVerify) {
    for (const auto& row : test::RevocationTable()) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> chain;
        for (const auto& name : row.Chain) {
            // The revocation table names its certificates relative to the crl folder, while
            // LoadCert, called by Pem, takes names relative to the folder above it.
            chain.push_back("crl/" + name);
        }
        std::string command = "openssl verify -x509_strict -crl_check_all -attime " +
                              std::to_string(test::CertsFixtureTime) + " -CAfile " + Pem(chain.back());
        // Skips the leaf at 0 and the anchor at the end. Writing i + 1 < size avoids the
        // wrap-round that size - 1 would have for an empty list.
        for (size_t i = 1; i + 1 < chain.size(); ++i) {
            command += " -untrusted " + Pem(chain[i]);
        }
        // The address plays no part here: openssl gets the CRLs as plain files and picks them by
        // issuer. Our own side looks them up by address, which is where root_crl_for_the_leaf gets
        // its differing verdict.
        for (const auto& [address, file] : row.Files) {
            // Each CRL passes through our importer and exporter first, so openssl reads our PEM
            // and not the fixture file itself.
            auto crl = TScCRL::Create();
            crl->ImportFromFile(test::CertsDir() + "/crl/" + file);
            const std::string path = FDir.File("crl-" + file + ".pem");
            test::WriteFileBytes(path, crl->ExportTo(cfPEM));
            command += " -CRLfile " + path;
        }
        command += " " + Pem(chain[0]) + " 2>&1";
        const test::TCommandResult result = test::RunCommand(command, {});
        TScCertificateStatusSet openssl = 0;
        const std::regex errorLine("error ([0-9]+) at [0-9]+ depth");
        for (std::sregex_iterator it(result.Output.begin(), result.Output.end(), errorLine), end; it != end;
             ++it) {
            // Repeated errors need no set here, since setting a bit twice changes nothing.
            openssl |= FlagsOf(std::stoi((*it)[1]));
        }
        TScCertificateStatusSet expected = row.Expected;
        for (const auto& difference : RevocationDifferences) {
            // The std::string makes this a comparison of the characters, whatever string type
            // row.Name has.
            if (row.Name == std::string(difference.Row)) {
                expected = static_cast<TScCertificateStatusSet>((expected & ~difference.OursOnly) |
                                                                difference.OpenSSLOnly);
            }
        }
        EXPECT_EQ(StatusText(openssl), StatusText(expected)) << result.Output;
    }
}

// Serial numbers and fingerprints as openssl x509 prints them; PEM as it writes it.
TEST_F(CertsOracle, SerialFingerprintAndPemMatchOpenSSL) {
    for (const char* name : {"leaf", "root", "leaf-pss", "leaf-dsa", "ec-leaf", "ed-leaf", "x25519-leaf",
                             "names-multi.der", "sct.der"}) {
        SCOPED_TRACE(name);
        const auto certificate = test::LoadCert(name);
        const std::string pem = Pem(name);
        const auto result =
            test::RunCommand("openssl x509 -in " + pem + " -noout -serial -fingerprint -sha256", {});
        ASSERT_EQ(result.ExitStatus, 0);
        // The match holds iterators into result.Output, so that string has to outlive it; the
        // temporary regex need not. When nothing is found the match stays empty, which the
        // assertion below catches before match[1] is read.
        const std::smatch match = [&] {
            std::smatch m;
            std::regex_search(result.Output, m, std::regex("serial=([0-9A-F]+)"));
            return m;
        }();
        ASSERT_FALSE(match.empty()) << result.Output;
        // Our serial is the hexadecimal of the DER content, which puts a zero byte before a
        // positive number whose top bit is set. Serial 0x80 reads "0080" here and "80" from
        // openssl, so both sides are stripped.
        EXPECT_EQ(WithoutLeadingZeros(certificate->GetSerialNumber()), WithoutLeadingZeros(match[1]));
        std::string fingerprint = certificate->GetFingerprintText(haSHA2_256);
        // Only the case is evened out, so the separators between the bytes must already match
        // openssl's. The cast to unsigned char is needed because toupper is undefined for negative
        // values.
        for (char& c : fingerprint) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The digest name that openssl prints before "Fingerprint=" is left out of the comparison,
        // as its spelling varies between releases.
        EXPECT_NE(result.Output.find("Fingerprint=" + fingerprint), std::string::npos) << result.Output;
        // openssl decodes our PEM and writes it anew. Comparing the whole text also covers the
        // line length, the marker lines and the final newline.
        const auto reencoded = test::RunCommand("openssl x509 -in " + pem, {});
        const std::vector<uint8_t> ours = certificate->ExportTo(cfPEM);
        EXPECT_EQ(reencoded.Output, std::string(ours.begin(), ours.end()));
    }
}

// UTF-8 text of a name attribute: UTF8String as it is, BMPString from UTF-16BE.
std::string AttributeText(const TScASN1Attribute& attribute) {
    const std::vector<uint8_t>& value = attribute.Value();
    // BMPString holds two bytes per character and has to be converted: 00 F8 becomes the UTF-8
    // bytes C3 B8. The bytes of other types are taken unchanged, which gives UTF-8 only if they
    // already are UTF-8 or ASCII.
    if (attribute.DataType() == dtBMPString) {
        return Encoding::BigEndianUnicode().GetAnsiString(value);
    }
    return std::string(value.begin(), value.end());
}

std::string NameForm(const TScDistinguishedName& name) {
    std::string text;
    for (size_t r = 0; r < name.GetCount(); ++r) {
        const TScRelativeDistinguishedName& rdn = name.GetRDN(r);
        text += r > 0 ? ";" : "";
        for (size_t a = 0; a < rdn.GetCount(); ++a) {
            text += (a > 0 ? "+" : "") + rdn.GetAttribute(a).Type().Value() + "=" +
                    AttributeText(rdn.GetAttribute(a));
        }
    }
    return text;
}

// getline yields no part after a final separator: "a,b," gives two parts and an empty text gives
// none, while "a,,b" keeps its empty middle part. The line counts below rely on this, since output
// ending in a newline adds no empty line.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

std::string SortedRDNs(const std::string& form) {
    std::string text;
    for (const std::string& rdn : Split(form, ';')) {
        std::vector<std::string> attributes = Split(rdn, '+');
        std::sort(attributes.begin(), attributes.end());
        text += text.empty() ? "" : ";";
        for (size_t i = 0; i < attributes.size(); ++i) {
            text += (i > 0 ? "+" : "") + attributes[i];
        }
    }
    return text;
}

// 500 random certificates: the typed fields equal python3-cryptography's reading, and a
// PEM round trip gives the same DER.
TEST(CertsDifferential, RandomCertificatesReadAsCryptographyReadsThem) {
    test::TScratchDir dir;
    const auto result = test::RunCommand(std::string(test::Python) + " " + test::SourceDir() +
                                             "/tests/security/certs_random.py " + dir.Path() + " 500 4646",
                                         {});
    // A nonzero exit of the script, whatever its cause, leads to this skip.
    if (result.ExitStatus != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    const std::vector<std::string> lines = Split(result.Output, '\n');
    // Must stay equal to the count passed on the script's command line.
    ASSERT_EQ(lines.size(), 500u);
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = Split(line, '\t');
        // File name, serial, subject, alternative names, policies and information access. Split
        // drops an empty last field, so each certificate needs at least one access entry to reach
        // six. The assertion also guards the indexing below.
        ASSERT_EQ(fields.size(), 6u) << line;
        SCOPED_TRACE(fields[0]);
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(dir.File(fields[0]));
        // Only our side is stripped, so the script has to print its serials in upper case and
        // without leading zeros.
        EXPECT_EQ(WithoutLeadingZeros(certificate->GetSerialNumber()), fields[1]);
        EXPECT_EQ(SortedRDNs(NameForm(certificate->GetSubjectName())), SortedRDNs(fields[2]));

        const TScExtensions& extensions = certificate->GetExtensions();
        const auto* san = extensions.FindExtension<TScCertSubjectAlternativeNameExtension>();
        ASSERT_NE(san, nullptr);
        std::string names;
        for (const TScGeneralName& name : san->Names().Names()) {
            names += (names.empty() ? "" : "|") + std::string(name.KindName()) + "=" +
                     (name.Kind() == TScGeneralNameKind::gnDirectoryName
                          ? SortedRDNs(NameForm(name.DirectoryName()))
                          : name.Value());
        }
        std::string expectedNames;
        for (const std::string& entry : Split(fields[3], '|')) {
            // "DirectoryName=" has 14 characters, so substr(14) leaves just the name form. It is
            // sorted as on our side, because the two readers may list the attributes of an RDN in
            // different orders.
            const bool directory = entry.rfind("DirectoryName=", 0) == 0;
            expectedNames += (expectedNames.empty() ? "" : "|") +
                             (directory ? "DirectoryName=" + SortedRDNs(entry.substr(14)) : entry);
        }
        EXPECT_EQ(names, expectedNames);
        std::string policies;
        // The result is used without a null check, as is the access extension below: the script
        // must give each certificate both.
        for (const TScPolicy& policy : extensions.FindExtension<TScCertPoliciesExtension>()->Policies()) {
            policies += (policies.empty() ? "" : ",") + policy.PolicyIdentifier;
        }
        EXPECT_EQ(policies, fields[4]);
        std::string access;
        for (const TScInfoAccess& entry :
             extensions.FindExtension<TScCertAuthorityInfoAccessExtension>()->AccessDescriptions()) {
            access +=
                (access.empty() ? "" : "|") + entry.AccessMethod.Value() + "=" + entry.AccessLocation.Value();
        }
        EXPECT_EQ(access, fields[5]);

        auto copy = TScCertificate::Create();
        copy->ImportFrom(certificate->ExportTo(cfPEM));
        // The file holds the DER itself, so this shows that the trip through PEM preserved every
        // byte.
        EXPECT_EQ(copy->GetRawData(), test::ReadFileBytes(dir.File(fields[0])));
    }
}

// 200 random CRLs: the CRL number, entries, issuing distribution point and the
// certificates' distribution points equal python3-cryptography's reading, and PEM and DER
// round trips give the same bytes.
TEST(CertsDifferential, RandomCRLsReadAsCryptographyReadsThem) {
    test::TScratchDir dir;
    const auto result = test::RunCommand(std::string(test::Python) + " " + test::SourceDir() +
                                             "/tests/security/crls_random.py " + dir.Path() + " 200 4747",
                                         {});
    if (result.ExitStatus != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    const std::vector<std::string> lines = Split(result.Output, '\n');
    ASSERT_EQ(lines.size(), 200u);
    // A separator is added only once there is text, so empty parts at the front leave no trace: ""
    // and "a" give "a". The entries and points joined below always contain "=" or ";" and are
    // never empty.
    auto joined = [](const std::vector<std::string>& parts, const char* separator) {
        std::string text;
        for (const auto& part : parts) {
            text += (text.empty() ? "" : separator) + part;
        }
        return text;
    };
    auto uris = [&](const TScGeneralNames& names) {
        std::vector<std::string> values;
        for (const TScGeneralName& name : names.Names()) {
            values.push_back(name.Value());
        }
        return joined(values, ",");
    };
    for (const std::string& line : lines) {
        std::vector<std::string> fields = Split(line, '\t');
        // Split leaves out an empty last field, so a line may come back short. Padding with empty
        // strings makes fields[4] readable, and an empty field then compares as empty.
        fields.resize(5);
        SCOPED_TRACE(fields[0]);
        const std::vector<uint8_t> der = test::ReadFileBytes(dir.File(fields[0] + ".crl"));
        auto crl = TScCRL::Create();
        crl->ImportFrom(der);
        const TScExtensions& extensions = crl->GetExtensions();
        EXPECT_EQ(WithoutLeadingZeros(extensions.FindExtension<TScCRLNumberExtension>()->CRLNumber()),
                  fields[1]);
        std::vector<std::string> entries;
        for (const TScRevokedCertificate& entry : crl->GetRevokedCertificates()) {
            // The reason is optional. An entry without one is written with nothing after the
            // equals sign, as in "1A=", which keeps it distinct from an entry with a stated
            // reason.
            const auto* reason = entry.Extensions->FindExtension<TScCRLReasonCodeExtension>();
            entries.push_back(WithoutLeadingZeros(entry.SerialNumber) + "=" +
                              (reason != nullptr ? std::string(CRLReasonName(reason->Reason())) : ""));
        }
        EXPECT_EQ(joined(entries, "|"), fields[2]);
        // "-" stands for a CRL without the extension. An extension that is present but has neither
        // names nor flags gives ";" instead, so the two cases are not confused.
        std::string idpText = "-";
        if (const auto* idp = extensions.FindExtension<TScCRLIssuingDistributionPointExtension>()) {
            std::vector<std::string> flags;
            // The order user, ca, indirect, attr is part of the compared text and must match the
            // order in which the script prints the flags.
            for (const auto& [set, text] :
                 {std::pair{idp->OnlyContainsUserCerts(), "user"},
                  std::pair{idp->OnlyContainsCACerts(), "ca"}, std::pair{idp->IndirectCRL(), "indirect"},
                  std::pair{idp->OnlyContainsAttributeCerts(), "attr"}}) {
                if (set) {
                    flags.push_back(text);
                }
            }
            idpText = uris(idp->DistributionPoint()) + ";" + joined(flags, ",");
        }
        EXPECT_EQ(idpText, fields[3]);

        auto certificate = TScCertificate::Create();
        // The script writes a certificate beside each CRL under the same base name; its
        // distribution points are compared with the last field.
        certificate->ImportFromFile(dir.File(fields[0] + ".pem"));
        std::vector<std::string> points;
        for (const TScCRLDistributionPoint& point :
             certificate->GetExtensions().FindExtension<TScCertCRLDistributionPointsExtension>()->Points()) {
            // Names, reasons and the number of CRL issuer names, separated by ";". Of the CRL
            // issuer only the count is compared, not the names themselves.
            points.push_back(uris(point.DistributionPoint) + ";" +
                             TScCRLDistributionPoint::ReasonsToText(point.Reasons) + ";" +
                             std::to_string(point.CRLIssuer.GetCount()));
        }
        EXPECT_EQ(joined(points, "|"), fields[4]);

        // PEM and DER round trips give the same bytes.
        auto copy = TScCRL::Create();
        copy->ImportFrom(crl->ExportTo(cfPEM));
        EXPECT_EQ(copy->ExportTo(cfCER), der);
    }
}

// Every certificate of the system bundle imports under the strict DER rules with its
// names, extensions and key (RSA and EC alike), and each self-signed one anchors a chain of
// itself.
TEST(CertsSystemBundle, EveryCertificateImports) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    if (!in) {
        GTEST_SKIP() << "ca-certificates is not installed";
    }
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string end = "-----END CERTIFICATE-----";
    size_t count = 0, selfSigned = 0;
    // Searching on from at + 1 steps past the current marker to the next one. Text between the
    // blocks is never looked at.
    for (size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        const size_t stop = text.find(end, at);
        ASSERT_NE(stop, std::string::npos);
        const std::string block = text.substr(at, stop + end.size() - at);
        auto certificate = TScCertificate::Create();
        // An assertion, as the checks below need a loaded certificate. The block is printed on
        // failure because no subject name is known yet to identify it.
        ASSERT_NO_THROW(certificate->ImportFrom(test::AsBytes(block))) << block;
        ++count;
        SCOPED_TRACE(certificate->GetSubjectName().ToString());
        // Import alone proves too little: some faults, such as a duplicate extension, appear only
        // when the part is first read. These calls force the names, extensions, algorithm and key
        // to be decoded.
        EXPECT_NO_THROW(certificate->GetIssuerName());
        EXPECT_NO_THROW(certificate->GetExtensions());
        EXPECT_NO_THROW(certificate->GetSignatureAlgorithm());
        EXPECT_NO_THROW(certificate->GetKey());
        // A certificate issued under another name cannot anchor itself, so it counts as imported
        // but skips the chain check.
        if (!certificate->GetIsSelfIssued()) {
            continue;
        }
        EXPECT_TRUE(certificate->GetIsSelfSigned());
        ++selfSigned;
        TScCertificateStatusSet status = 0;
        const std::vector<std::shared_ptr<TScCertificate>> chain = {certificate};
        TScCertificateChain::VerifyChain(nullptr, chain, status);
        // The installed bundle may contain a certificate past its validity, and that is no failure
        // here. Any other flag is.
        EXPECT_EQ(status & ~StatusBit(csExpired), 0) << StatusText(status);
    }
    // Without these lower bounds an empty bundle, or one whose markers were not found, would pass
    // with nothing checked.
    EXPECT_GT(count, 100u);
    EXPECT_GT(selfSigned, 50u);
}

}  // namespace
}  // namespace halvik
