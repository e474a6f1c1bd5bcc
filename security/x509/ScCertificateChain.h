#pragma once

// Verification of X.509 certificates, one link at a time and along an ordered chain (leaf
// first, the caller's trust anchor last), with the checks of RFC 5280 path validation but
// revocation: validity at the stack's UTC clock (crypto/ScClock.h), issuer names, basic
// constraints and path lengths, key usage, policies, name constraints, signatures (the
// algorithm must fit the issuer's key, outer and inner identifiers byte-identical), the
// strength of the signature's digest and unknown critical extensions.
//
// A failed test never raises: it adds a flag to the status set and the caller decides.
// Decoding failures (broken extensions, keys that do not exist yet) raise. Verification
// changes no key and no certificate beyond building their lazy objects, so chains that
// share an anchor verify on any number of threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "security/x509/ScCertificate.h"

namespace halvik {

enum TScCertificateStatus : uint8_t {
    csValid = 0,       // never set: the empty set means valid
    csOtherError = 1,  // for the TLS client
    csExpired = 2,
    csInsecureSignature = 3,   // SHA-1
    csForbiddenSignature = 4,  // MD2, MD4, MD5 or no digest
    csInvalidPolicies = 5,
    csUnknownCriticalExtension = 6,
    csCRLNotFound = 7,
    csCRLIsNotValid = 8,
    csCertificateIsRevoked = 9,
    csInvalidBasicConstraints = 10,  // issuer not a CA, or a path length exceeded
    csInvalidKeyUsage = 11,
    csIssuerNotEqualSubject = 12,
    csInvalidSubjectName = 13,  // names outside a CA's name constraints (and host names)
    csUntrustedRoot = 14,
    csInvalidSignature = 15,
};
using TScCertificateStatusSet = uint16_t;
constexpr TScCertificateStatusSet StatusBit(TScCertificateStatus status) {
    return static_cast<TScCertificateStatusSet>(1u << status);
}

class TScCRL;
// Source of the revocation list of one distribution point of sender, which issuer issued
// (the chain's next certificate, which the CRL must fit): sets crl or leaves it null.
// update is True when the CRL at hand is past its next update and a fresh one is wanted.
// It is called with no certificate, CRL, list or storage lock held; what it raises counts
// as no CRL. The CRL is shared: it stays alive while the check uses it.
using TScObtainCRLEvent =
    std::function<void(const TScCertificate& sender, const TScCertificate& issuer,
                       const TScGeneralNames& distributionPoint, bool update, std::shared_ptr<TScCRL>& crl)>;

struct TScCertificateChain {
    // status := [csUntrustedRoot]; each certificate is verified with the next as issuer,
    // the last without one (a self-signed last certificate clears csUntrustedRoot); then
    // path lengths (every CA, the anchor included) and name constraints (every CA's, on
    // each certificate below it but self-issued intermediates). With a CRL source, and only
    // when the chain has passed signatures, names and CA checks and reached a self-signed
    // anchor, each certificate below the anchor is checked for revocation, anchor side
    // first (CheckRevocation). A chain that fails requests no CRL.
    static void VerifyChain(const TScObtainCRLEvent& onObtainCRL,
                            std::span<const std::shared_ptr<TScCertificate>> chain,
                            TScCertificateStatusSet& status);

    // One link: adds flags, removes none but csUntrustedRoot. Without an issuer a
    // self-signed certificate clears csUntrustedRoot and ends there; any other gets it.
    // Revocation is checked by VerifyChain only (one link reaches no anchor).
    static void VerifyCertificate(const TScCertificate& certificate, const TScObtainCRLEvent& onObtainCRL,
                                  const TScCertificate* issuer, TScCertificateStatusSet& status);

    // The revocation check of certificate, issued by issuer, over the CRLs of its
    // distribution points and their delta CRLs (the certificate's and the CRL's freshest
    // CRL points). Adds csCRLNotFound, csCRLIsNotValid, csCertificateIsRevoked and the
    // flags of the CRLs' issuer checks. seInvalidInputArgs without a source.
    static void CheckRevocation(const TScCertificate& certificate, const TScObtainCRLEvent& onObtainCRL,
                                const TScCertificate& issuer, TScCertificateStatusSet& status);

    // Either null: False. An issuer listing anyPolicy: True. Else every policy of policies
    // among the issuer's.
    static bool PoliciesMatch(const TScCertPoliciesExtension* policies,
                              const TScCertPoliciesExtension* issuerPolicies);
};

}  // namespace halvik
