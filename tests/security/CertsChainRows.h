/*
 * Holds a table of certificate chains, each with a row name and the set of status flags expected
 * from verifying it. Certificates are given as fixture names, not loaded objects, so building the
 * table reads no files; LoadChain can turn a row's names into certificates in the same order. The
 * rows cover validity dates, CA and name constraints, signature algorithms, issuer matching,
 * wildcard names and elliptic-curve keys.
 */
#pragma once

// The chain rows of tests/data/certs: the chain (leaf first, the anchor the test trusts
// last) and the verdict at CertsFixtureTime. Shared by the chain test and the openssl
// oracle test, so the two always judge the same rows.

#include <ostream>
#include <string>
#include <vector>

#include "security/x509/ScCertificateChain.h"

namespace halvik::test {

// ChainRows fills this by brace lists in field order, so moving or inserting a field means
// changing the rows as well.
struct TChainRow {
    // The label PrintTo writes; keep it unique, so that a failure points at one row.
    std::string Name;
    // Names as LoadCert takes them: "leaf" means leaf.pem, while "sct.der" keeps its own suffix.
    // The last entry need not be a root: WithoutAnchor stops at "inter1", LeafAlone has just the
    // leaf, and both expect csUntrustedRoot.
    std::vector<std::string> Chain;
    // Flags joined with |, or 0 for a valid chain. The set does not tell which certificate caused
    // a flag: LeafExpired and IntermediateExpired both expect csExpired, and so do the two
    // not-yet-valid rows.
    TScCertificateStatusSet Expected;
};

// Rows print as their names in test output.
inline void PrintTo(const TChainRow& row, std::ostream* out) { *out << row.Name; }

// Builds the table anew on each call and returns it by value, so a caller may alter its copy. Some
// rows pair up to pin both sides of a rule: with below-pathlen0 between the leaf and pathlen0 the
// path length is exceeded, while a leaf directly under pathlen0 expects 0.
inline std::vector<TChainRow> ChainRows() {
    // Gives one status its flag, so that a row can join several. In WrongIssuer inter2 is left
    // out, so "leaf" meets inter1, which neither bears its issuer's name nor signed it: two flags.
    const auto bit = [](TScCertificateStatus status) { return StatusBit(status); };
    // The hash decides between two signature flags: SHA-1 rows, RSA or ECDSA, expect
    // csInsecureSignature, and the MD5 row csForbiddenSignature.
    return {
        {"Valid", {"leaf", "inter2", "inter1", "root"}, 0},
        {"WithoutAnchor", {"leaf", "inter2", "inter1"}, bit(csUntrustedRoot)},
        {"AnchorAlone", {"root"}, 0},
        {"LeafAlone", {"leaf"}, bit(csUntrustedRoot)},
        {"LeafExpired", {"leaf-expired", "inter2", "inter1", "root"}, bit(csExpired)},
        {"LeafNotYetValid", {"leaf-future", "inter2", "inter1", "root"}, bit(csExpired)},
        {"IntermediateExpired", {"leaf-under-expired", "inter-expired", "root"}, bit(csExpired)},
        {"IntermediateNotYetValid", {"leaf-under-future", "inter-future", "root"}, bit(csExpired)},
        {"CAWithoutBasicConstraints", {"leaf-under-nobc", "nobc", "root"}, bit(csInvalidBasicConstraints)},
        {"CAFalse", {"leaf-under-cafalse", "cafalse", "root"}, bit(csInvalidBasicConstraints)},
        {"NoKeyCertSign", {"leaf-under-nocertsign", "nocertsign", "root"}, bit(csInvalidKeyUsage)},
        {"PathLenZeroExceeded",
         {"leaf-under-pathlen0", "below-pathlen0", "pathlen0", "root"},
         bit(csInvalidBasicConstraints)},
        {"PathLenZeroKept", {"leaf-direct-pathlen0", "pathlen0", "root"}, 0},
        {"NameConstraintsConforming", {"nc-good", "nc", "root"}, 0},
        {"NameConstraintsDNSOutside", {"nc-bad-dns", "nc", "root"}, bit(csInvalidSubjectName)},
        {"NameConstraintsIPExcluded", {"nc-bad-ip", "nc", "root"}, bit(csInvalidSubjectName)},
        {"NameConstraintsDNOutside", {"nc-bad-dn", "nc", "root"}, bit(csInvalidSubjectName)},
        {"NameConstraintsCommonName", {"nc-cn-bad", "nc", "root"}, bit(csInvalidSubjectName)},
        {"UnknownCriticalExtension",
         {"leaf-critical", "inter2", "inter1", "root"},
         bit(csUnknownCriticalExtension)},
        {"SHA1Signature", {"leaf-sha1", "inter2", "inter1", "root"}, bit(csInsecureSignature)},
        {"MD5Signature", {"leaf-md5", "inter2", "inter1", "root"}, bit(csForbiddenSignature)},
        {"PSSSignatures", {"leaf-pss", "pss-ca", "root"}, 0},
        {"DSAIssuer", {"leaf-dsa", "dsa-ca"}, 0},
        {"WrongIssuer", {"leaf", "inter1", "root"}, bit(csIssuerNotEqualSubject) | bit(csInvalidSignature)},
        {"OuterAlgorithmDiffers", {"alg-mismatch.der", "crafted-root.der"}, bit(csInvalidSignature)},
        {"EmbeddedNulExcluded", {"nul-names.der", "crafted-nc-root.der"}, bit(csInvalidSubjectName)},
        {"IPv6AndSubdomainsInside", {"nc6-inside.der", "crafted-nc6-root.der"}, 0},
        {"IPv6Outside", {"nc6-ip-outside.der", "crafted-nc6-root.der"}, bit(csInvalidSubjectName)},
        {"LeadingDotExcludesTheDomain",
         {"nc6-domain-itself.der", "crafted-nc6-root.der"},
         bit(csInvalidSubjectName)},
        {"EmailHostOutside", {"nc6-email-outside.der", "crafted-nc6-root.der"}, bit(csInvalidSubjectName)},
        {"IPv4OutsideIPv6Constraint", {"nc6-ipv4.der", "crafted-nc6-root.der"}, bit(csInvalidSubjectName)},
        // Wildcard names (tests/data/certs/make-wildcard-certs.sh): a "*" label stands for
        // any one label, so a wildcard lies in an excluded subtree when any name it can match
        // does, and in a permitted one only when all of them do.
        {"WildcardReachesTheExcludedHost", {"wc-bar-star", "wc-bar-ca", "wc-root"}, bit(csInvalidSubjectName)},
        {"WildcardCommonNameReachesTheExcludedHost",
         {"wc-bar-cn-star", "wc-bar-ca", "wc-root"},
         bit(csInvalidSubjectName)},
        {"WildcardBesideTheExcludedHost", {"wc-bar-star-foo", "wc-bar-ca", "wc-root"}, 0},
        {"WildcardBelowTheExcludedHost", {"wc-bar-star-bar", "wc-bar-ca", "wc-root"}, bit(csInvalidSubjectName)},
        {"ExcludedHostItself", {"wc-bar-host", "wc-bar-ca", "wc-root"}, bit(csInvalidSubjectName)},
        {"WildcardInTheExcludedDomain", {"wc-domain-star", "wc-domain-ca", "wc-root"}, bit(csInvalidSubjectName)},
        {"WildcardOutsideTheExcludedDomain", {"wc-domain-star-org", "wc-domain-ca", "wc-root"}, 0},
        {"WildcardWiderThanThePermittedHost", {"wc-foo-star", "wc-foo-ca", "wc-root"}, bit(csInvalidSubjectName)},
        {"WildcardInsideThePermittedHost", {"wc-foo-star-foo", "wc-foo-ca", "wc-root"}, 0},
        {"WildcardAboveExcludedSubdomains", {"wc-dotbar-star", "wc-dotbar-ca", "wc-root"}, 0},
        {"WildcardInExcludedSubdomains",
         {"wc-dotbar-star-bar", "wc-dotbar-ca", "wc-root"},
         bit(csInvalidSubjectName)},
        {"HugePathLenIsNoLimit", {"sct.der", "pathlen-2p31.der"}, 0},
        {"CaseOnlyIssuerDiffers", {"case-issuer.der", "crafted-root.der"}, bit(csIssuerNotEqualSubject)},
        {"P256", {"ec-leaf", "ec-inter", "ec-root"}, 0},
        {"P384WithSHA384", {"p384-leaf", "p384-root"}, 0},
        {"ECDSAWithSHA1", {"p384-sha1-leaf", "p384-root"}, bit(csInsecureSignature)},
        {"Ed25519", {"ed-leaf", "ed-inter", "ed-root"}, 0},
        {"Ed25519UnderAnotherAnchor",
         {"ed-inter", "ec-root"},
         bit(csIssuerNotEqualSubject) | bit(csInvalidSignature)},
    };
}

}  // namespace halvik::test
