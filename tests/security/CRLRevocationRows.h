/*
 * Builds the expected results as plain data, with no file or network access of its own. Each row
 * joins a certificate chain, the CRLs to serve for it and the status set that checking should
 * give. Most rows take one shared set of CRLs and replace or add entries, so a row shows just what
 * differs from the good case.
 */
#pragma once

// The revocation rows: a chain of tests/data/certs/crl, the fixture CRL served for each
// address of its distribution points, and the verdict. ScCRLTest checks the verdicts;
// ScCertificatePeerTest holds them against openssl verify -crl_check_all.

#include <map>
#include <string>
#include <vector>

#include "security/x509/ScCertificateChain.h"

namespace halvik::test {

// Rows are filled by position in RevocationTable, so a change in member order must be made there
// too.
struct TRevocationRow {
    const char* Name;
    // Leaf first, then each issuer up to the root.
    std::vector<std::string> Chain;
    // An absent key means the row supplies no CRL for that address. Without inter.crl the leaf's
    // row expects csCRLNotFound, yet "clean" has no delta.crl and still expects 0.
    std::map<std::string, std::string> Files;  // address file -> fixture
    // A union of status bits; 0 means no status is expected.
    TScCertificateStatusSet Expected;
};

inline std::vector<TRevocationRow> RevocationTable() {
    const std::vector<std::string> leafChain = {"crl-leaf", "crl-inter", "crl-root"};
    const std::map<std::string, std::string> clean = {{"root.crl", "root.crl"},
                                                      {"inter.crl", "inter-empty.crl"}};
    // Works on a copy, so one row's changes never reach the next.
    auto with = [&](std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> files = clean;
        for (const auto& [k, v] : extra) {
            // Assignment through [] replaces a key already there, where insert would keep the
            // clean entry: {"inter.crl", "inter-expired.crl"} displaces inter-empty.crl, root.crl
            // stays, and a delta.crl key is added.
            files[k] = v;
        }
        return files;
    };
    const TScCertificateStatusSet revoked = StatusBit(csCertificateIsRevoked);
    const TScCertificateStatusSet notValid = StatusBit(csCRLIsNotValid);
    // The rows with base-hold.crl belong together: alone it gives revoked, with delta-remove.crl
    // 0, and with an unsuitable delta notValid as well as revoked, because the hold still stands.
    return {
        {"clean", leafChain, clean, 0},
        {"revoked_leaf",
         {"crl-leaf-revoked", "crl-inter", "crl-root"},
         with({{"inter.crl", "inter.crl"}}),
         revoked},
        {"revoked_intermediate",
         {"crl-leaf-under-revoked", "crl-inter-revoked", "crl-root"},
         with({{"inter-revoked.crl", "inter-revoked.crl"}}),
         revoked},
        {"no_crl_for_the_leaf", leafChain, {{"root.crl", "root.crl"}}, StatusBit(csCRLNotFound)},
        {"expired_crl", leafChain, with({{"inter.crl", "inter-expired.crl"}}), notValid},
        {"hold_without_delta", leafChain, with({{"inter.crl", "base-hold.crl"}}), revoked},
        {"hold_released_by_delta", leafChain,
         with({{"inter.crl", "base-hold.crl"}, {"delta.crl", "delta-remove.crl"}}), 0},
        {"delta_revokes", leafChain,
         with({{"delta.crl", "delta-revoke.crl"}, {"inter.crl", "base-hold.crl"}}), revoked},
        {"delta_on_a_newer_base", leafChain,
         with({{"inter.crl", "base-hold.crl"}, {"delta.crl", "delta-newer-base.crl"}}), notValid | revoked},
        {"delta_without_indicator", leafChain,
         with({{"inter.crl", "base-hold.crl"}, {"delta.crl", "delta-no-indicator.crl"}}), notValid | revoked},
        {"indirect_entry_of_another_ca", leafChain, with({{"inter.crl", "indirect-other.crl"}}), 0},
        {"indirect_entry_back_to_our_ca", leafChain, with({{"inter.crl", "indirect-ours.crl"}}), revoked},
        {"only_some_reasons", leafChain, with({{"inter.crl", "only-some-reasons.crl"}}), notValid},
        {"only_ca_certificates", leafChain, with({{"inter.crl", "only-ca.crl"}}), notValid},
        {"idp_names_our_point", leafChain, with({{"inter.crl", "idp-match.crl"}}), 0},
        {"idp_names_another_point", leafChain, with({{"inter.crl", "idp-other-point.crl"}}), notValid},
        {"critical_entry_extension", leafChain, with({{"inter.crl", "critical-entry.crl"}}), notValid},
        {"critical_crl_extension", leafChain, with({{"inter.crl", "critical-crl.crl"}}), notValid},
        // The base-hold list with a TBS algorithm of its own: never verified, and still read.
        {"outer_and_inner_algorithms_differ", leafChain, with({{"inter.crl", "mal-alg-mismatch.der"}}),
         StatusBit(csInvalidSignature) | revoked},
        {"root_crl_for_the_leaf", leafChain, with({{"inter.crl", "root.crl"}}),
         notValid | StatusBit(csIssuerNotEqualSubject) | StatusBit(csInvalidSignature)},
        {"dsa_ca", {"crl-leaf-dsa", "crl-dsa-ca"}, {{"dsa.crl", "dsa.crl"}}, 0},
    };
}

}  // namespace halvik::test
