/*
 * Collects status flags for an ordered certificate chain and throws none of them as errors.
 * VerifyChain resets the set, sends each certificate through VerifyCertificate with its successor
 * as issuer, then runs the checks that need the whole chain: path lengths and name constraints.
 * Only if none of the blocking flags is set does it go on to CheckRevocation, which fetches CRLs
 * and delta CRLs through the caller's callback. The status set is the one piece of state that the
 * steps share, and the order matters, because the gate before revocation reads what the earlier
 * steps have added.
 */
#include "security/x509/ScCertificateChain.h"

#include <optional>
#include <typeinfo>

#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScNameConstraints.h"

namespace halvik {

namespace {

// PoliciesMatch looks for this identifier on the issuer's side only. In the subject's own list it
// is an ordinary identifier that the issuer has to repeat.
constexpr std::string_view OID_ANY_POLICY = "2.5.29.32.0";

// The flags that keep a chain from asking for CRLs: until the chain is known to reach an
// anchor through valid CA links, a CRL address in it is any peer's choice.
constexpr TScCertificateStatusSet RevocationBlockers =
    StatusBit(csUntrustedRoot) | StatusBit(csInvalidSignature) | StatusBit(csIssuerNotEqualSubject) |
    StatusBit(csInvalidBasicConstraints) | StatusBit(csInvalidKeyUsage) | StatusBit(csInvalidSubjectName);

// A next update that has passed, or none at all, asks for a fresh CRL.
bool IsStale(const TScCRL& crl) {
    // The comparison is strict, so a CRL whose next update is exactly the current second still
    // counts as fresh.
    return !crl.HasNextUpdate() || ScDateTimeToUnix(crl.GetNextUpdate()) < ScGetUTCUnixTime();
}

// The source's CRL for names; null when it has none or raises.
std::shared_ptr<TScCRL> Obtain(const TScObtainCRLEvent& onObtainCRL, const TScCertificate& certificate,
                               const TScCertificate& issuer, const TScGeneralNames& names, bool update) {
    std::shared_ptr<TScCRL> crl;
    // A callback that raises must not end the verification. Even a CRL it had already stored in
    // crl before raising is dropped, because the handler returns null.
    try {
        onObtainCRL(certificate, issuer, names, update, crl);
    } catch (...) {
        return nullptr;
    }
    return crl;
}

// The CRL for names, refreshed once when stale. found is False when there is none; a CRL
// still stale after the refresh adds csCRLIsNotValid.
std::shared_ptr<TScCRL> ObtainFresh(const TScObtainCRLEvent& onObtainCRL, const TScCertificate& certificate,
                                    const TScCertificate& issuer, const TScGeneralNames& names,
                                    TScCertificateStatusSet& status) {
    // The first request accepts whatever the source has at hand. Only a stale answer leads to the
    // second request, so a source is called at most twice per name set.
    std::shared_ptr<TScCRL> crl = Obtain(onObtainCRL, certificate, issuer, names, false);
    if (crl && IsStale(*crl)) {
        // The result replaces the stale CRL even when the refresh yields nothing. The old list is
        // then given up and the caller sees null, as if the point had no CRL at all.
        crl = Obtain(onObtainCRL, certificate, issuer, names, true);
        if (crl && IsStale(*crl)) {
            status |= StatusBit(csCRLIsNotValid);
        }
    }
    return crl;
}

// The reason a delta CRL of base gives certificate, if any (crRemoveFromCRL included).
std::optional<TScCRLReason> DeltaReason(const TScCertificate& certificate,
                                        const TScObtainCRLEvent& onObtainCRL, const TScGeneralNames& names,
                                        const TScCRL& base, const TScCertificate& issuer,
                                        TScCertificateStatusSet& status) {
    // A freshest-CRL point without names gives the source nothing to look up, so it is reported as
    // an invalid CRL instead of being passed over in silence.
    if (names.GetCount() == 0) {
        status |= StatusBit(csCRLIsNotValid);
        return std::nullopt;
    }
    std::shared_ptr<TScCRL> delta = Obtain(onObtainCRL, certificate, issuer, names, false);
    // No delta on the first request adds no flag, and the base CRL decides alone. This differs
    // from a delta that exists but is stale and cannot be refreshed, which adds csCRLNotFound
    // below.
    if (!delta) {
        return std::nullopt;
    }
    if (IsStale(*delta)) {
        delta = Obtain(onObtainCRL, certificate, issuer, names, true);
        if (!delta) {
            status |= StatusBit(csCRLNotFound);
            return std::nullopt;
        }
    }
    // The delta's faults are gathered in a set of their own. Testing status itself would let a
    // flag from an earlier point or from the base CRL silence a sound delta. The faults are still
    // merged into status afterwards.
    TScCertificateStatusSet deltaStatus = 0;
    if (IsStale(*delta) || !base.IsDeltaFor(*delta)) {
        deltaStatus |= StatusBit(csCRLIsNotValid);
    }
    delta->CheckIssuer(issuer, deltaStatus);
    status |= deltaStatus;
    TScCRLReason reason = crUnspecified;
    // A delta that is not sound says nothing, least of all that a certificate is released.
    if (deltaStatus == 0 && delta->IsRevoked(certificate, reason)) {
        return reason;
    }
    return std::nullopt;
}

// The extension classes whose critical form this verification understands.
bool IsKnownCritical(const TScCertificateExtension& extension) {
    // The comparison is by exact dynamic type, so an instance of a class derived from one of these
    // does not match. A critical extension that CreateExtension left as the plain base class does
    // not match either and is reported as unknown. Add a class here only when its rules are
    // enforced.
    const std::type_info& type = typeid(extension);
    return type == typeid(TScCertBasicConstraintsExtension) || type == typeid(TScCertKeyUsageExtension) ||
           type == typeid(TScCertExtendedKeyUsageExtension) ||
           type == typeid(TScCertSubjectAlternativeNameExtension) ||
           type == typeid(TScCertPoliciesExtension) || type == typeid(TScCertNameConstraintsExtension) ||
           type == typeid(TScCertCRLDistributionPointsExtension);
}

// Judges the digest of the certificate's own signature. VerifyCertificate does not reach it for a
// self-signed certificate without an issuer, so the digest of such an anchor adds no flag.
void CheckSignatureStrength(const TScCertificate& certificate, TScCertificateStatusSet& status) {
    const TScSignatureAlgorithmIdentifier& algorithm = certificate.GetSignatureAlgorithm();
    if (algorithm.Algorithm().Value() == OID_ED25519) {
        return;  // EdDSA hashes inside the scheme
    }
    // With PSS padding the digest is named in the algorithm's parameters, so it has to be read
    // from there and not from the algorithm identifier.
    const TScHashAlgorithm hash =
        algorithm.PaddingMode() == pmPSS ? algorithm.PSSParams().HashAlgorithm : algorithm.HashAlgorithm();
    switch (hash) {
        case haNone:
        case haMD2:
        case haMD4:
        case haMD5:
            status |= StatusBit(csForbiddenSignature);
            break;
        case haSHA1:
            status |= StatusBit(csInsecureSignature);
            break;
        default:
            break;
    }
}

// RFC 5280 6.1.4 (l)-(m) as openssl applies it: a CA's path length counts the
// non-self-issued intermediates below it.
void CheckPathLengths(std::span<const std::shared_ptr<TScCertificate>> chain,
                      TScCertificateStatusSet& status) {
    // Take leaf, A, B, root with no self-issued certificate. The count is 0 at A, 1 at B and 2 at
    // the root, so a root with path length 1 is flagged while A with path length 0 passes.
    int intermediates = 0;
    for (size_t i = 1; i < chain.size(); ++i) {
        const auto* constraints = chain[i]->GetExtensions().FindExtension<TScCertBasicConstraintsExtension>();
        // Missing constraints or a CA value of false are skipped here because VerifyCertificate
        // has already flagged them when this certificate served as issuer.
        if (constraints != nullptr && constraints->CA() && constraints->HasPathLenConstraint() &&
            intermediates > constraints->PathLenConstraint()) {
            status |= StatusBit(csInvalidBasicConstraints);
        }
        // The count rises only after the test, so a CA never counts itself against its own limit.
        if (!chain[i]->GetIsSelfIssued()) {
            ++intermediates;
        }
    }
}

// Applies the constraints of each CA to every certificate below it, not just to the next one down.
// With four certificates the root's constraints are tested on indexes 2, 1 and 0. The work is
// quadratic in the chain length, but only for CAs that carry the extension.
void CheckNameConstraints(std::span<const std::shared_ptr<TScCertificate>> chain,
                          TScCertificateStatusSet& status) {
    for (size_t i = 1; i < chain.size(); ++i) {
        const auto* constraints = chain[i]->GetExtensions().FindExtension<TScCertNameConstraintsExtension>();
        if (constraints == nullptr) {
            continue;
        }
        for (size_t j = 0; j < i; ++j) {
            if (j > 0 && chain[j]->GetIsSelfIssued()) {
                continue;  // self-issued intermediates are exempt (6.1.3 b)
            }
            // The last argument tells the name check whether it is looking at the leaf. The leaf
            // is tested even when it is self-issued, since the exemption above requires j > 0.
            if (!ScNamesSatisfyConstraints(*chain[j], *constraints, j == 0)) {
                status |= StatusBit(csInvalidSubjectName);
            }
        }
    }
}

}  // namespace

// Tests that the subject's policies are a subset of the issuer's. Policies {A, B} against an
// issuer with {A} fail on B, while an empty policy list passes against any issuer list that is not
// null.
bool TScCertificateChain::PoliciesMatch(const TScCertPoliciesExtension* policies,
                                        const TScCertPoliciesExtension* issuerPolicies) {
    if (policies == nullptr || issuerPolicies == nullptr) {
        return false;
    }
    for (const TScPolicy& policy : issuerPolicies->Policies()) {
        if (policy.PolicyIdentifier == OID_ANY_POLICY) {
            return true;
        }
    }
    for (const TScPolicy& policy : policies->Policies()) {
        bool found = false;
        for (const TScPolicy& issuerPolicy : issuerPolicies->Policies()) {
            found = found || issuerPolicy.PolicyIdentifier == policy.PolicyIdentifier;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Checks one certificate against its issuer and adds flags without stopping at the first failure,
// so the caller gets the full set of faults for the link.
void TScCertificateChain::VerifyCertificate(const TScCertificate& certificate,
                                            const TScObtainCRLEvent& onObtainCRL,
                                            const TScCertificate* issuer, TScCertificateStatusSet& status) {
    static_cast<void>(onObtainCRL);  // revocation is VerifyChain's, once the chain holds
    const int64_t now = ScGetUTCUnixTime();
    // Both ends of the validity period are inclusive. This test runs before the anchor's early
    // return, so an expired anchor is flagged too.
    if (now < ScDateTimeToUnix(certificate.GetNotBefore()) ||
        now > ScDateTimeToUnix(certificate.GetNotAfter())) {
        status |= StatusBit(csExpired);
    }
    const TScExtensions& extensions = certificate.GetExtensions();
    if (issuer != nullptr) {
        if (!certificate.GetIssuerName().Equals(issuer->GetSubjectName())) {
            status |= StatusBit(csIssuerNotEqualSubject);
        }
        const auto* ownPolicies = extensions.FindExtension<TScCertPoliciesExtension>();
        // Holds the subject's policies while they still need an answer from the issuer. Policies
        // that are not critical are never compared, because pending then starts as null.
        const TScCertPoliciesExtension* pending =
            ownPolicies != nullptr && ownPolicies->Critical() ? ownPolicies : nullptr;
        bool hasBasicConstraints = false;
        const TScExtensions& issuerExtensions = issuer->GetExtensions();
        for (size_t i = 0; i < issuerExtensions.GetCount(); ++i) {
            const TScCertificateExtension& extension = issuerExtensions.GetExtension(i);
            if (const auto* constraints = dynamic_cast<const TScCertBasicConstraintsExtension*>(&extension)) {
                hasBasicConstraints = true;
                if (!constraints->CA()) {
                    status |= StatusBit(csInvalidBasicConstraints);
                }
            } else if (const auto* usage = dynamic_cast<const TScCertKeyUsageExtension*>(&extension)) {
                // Only a key usage that is present and lacks certificate signing is a fault. An
                // issuer without the extension passes, unlike one without basic constraints.
                if (!usage->Has(kfKeyCertSign)) {
                    status |= StatusBit(csInvalidKeyUsage);
                }
            } else if (const auto* policies = dynamic_cast<const TScCertPoliciesExtension*>(&extension)) {
                if (pending != nullptr && !PoliciesMatch(pending, policies)) {
                    status |= StatusBit(csInvalidPolicies);
                }
                // Marks the policies as answered, whether they matched or not. What is still
                // pending after the loop therefore means that the issuer has no policies
                // extension, and a mismatch is not judged again there.
                pending = nullptr;
            }
        }
        if (!hasBasicConstraints) {
            status |= StatusBit(csInvalidBasicConstraints);
        }
        // An issuer without policies fails a critical policy demand unless it is self-signed or
        // self-issued, so a root that lists no policies does not spoil the chain.
        if (pending != nullptr && !issuer->GetIsSelfSigned() && !issuer->GetIsSelfIssued()) {
            status |= StatusBit(csInvalidPolicies);
        }
        if (!certificate.VerifySignature(*issuer)) {
            status |= StatusBit(csInvalidSignature);
        }
    } else if (certificate.GetIsSelfSigned()) {
        // Clears this one bit and keeps the faults of the lower links. The return skips the digest
        // and critical-extension checks, which therefore do not apply to a self-signed anchor. The
        // cast brings the promoted complement back to the width of the set.
        status &= static_cast<TScCertificateStatusSet>(~StatusBit(csUntrustedRoot));
        return;
    } else {
        // Nothing has vouched for this certificate.
        status |= StatusBit(csUntrustedRoot);
    }
    CheckSignatureStrength(certificate, status);
    for (size_t i = 0; i < extensions.GetCount(); ++i) {
        const TScCertificateExtension& extension = extensions.GetExtension(i);
        if (extension.Critical() && !IsKnownCritical(extension)) {
            status |= StatusBit(csUnknownCriticalExtension);
        }
    }
}

void TScCertificateChain::VerifyChain(const TScObtainCRLEvent& onObtainCRL,
                                      std::span<const std::shared_ptr<TScCertificate>> chain,
                                      TScCertificateStatusSet& status) {
    // Plain assignment discards whatever the caller had in the set. An empty chain returns with
    // just this flag, so it cannot be mistaken for a valid one.
    status = StatusBit(csUntrustedRoot);
    if (chain.empty()) {
        return;
    }
    // Writing i + 1 on the left avoids size() - 1. Links with an issuer leave csUntrustedRoot
    // alone, so the flag set above survives until the anchor is checked.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        VerifyCertificate(*chain[i], onObtainCRL, chain[i + 1].get(), status);
    }
    // The anchor: only a self-signed last certificate clears csUntrustedRoot.
    VerifyCertificate(*chain.back(), onObtainCRL, nullptr, status);
    CheckPathLengths(chain, status);
    CheckNameConstraints(chain, status);
    // Expiry, weak digests, policy faults and unknown critical extensions are not among the
    // blockers, so a chain with those flags still has its CRLs checked. An empty callback skips
    // the step here, since CheckRevocation would throw on it.
    if (onObtainCRL && (status & RevocationBlockers) == 0) {
        // The decrement sits in the condition, so the body starts one below the anchor. For three
        // certificates it runs with i = 1 and then 0, and for a lone anchor not at all. A revoked
        // intermediate does not stop the loop, so the leaf is still checked.
        for (size_t i = chain.size() - 1; i-- > 0;) {
            CheckRevocation(*chain[i], onObtainCRL, *chain[i + 1], status);
        }
    }
}

void TScCertificateChain::CheckRevocation(const TScCertificate& certificate,
                                          const TScObtainCRLEvent& onObtainCRL, const TScCertificate& issuer,
                                          TScCertificateStatusSet& status) {
    if (!onObtainCRL) {
        throw EScError(seInvalidInputArgs);
    }
    const TScExtensions& extensions = certificate.GetExtensions();
    const auto* points = extensions.FindExtension<TScCertCRLDistributionPointsExtension>();
    // A certificate that names no distribution points adds no flag. Missing revocation data is
    // only reported when points were listed.
    if (points == nullptr) {
        return;
    }
    const auto* freshest = extensions.FindExtension<TScCertFreshestCRLExtension>();
    bool found = false;
    for (size_t i = 0; i < points->Points().size(); ++i) {
        const TScCRLDistributionPoint& point = points->Points()[i];
        // A point without full names, such as one with only a relative name, cannot be requested.
        // It does not count as found, so a certificate with nothing but such points ends with
        // csCRLNotFound.
        if (point.DistributionPoint.GetCount() == 0) {
            continue;
        }
        const std::shared_ptr<TScCRL> crl =
            ObtainFresh(onObtainCRL, certificate, issuer, point.DistributionPoint, status);
        // One unreachable point is tolerated as long as another yields a CRL, which is why the
        // flag is decided after the loop.
        if (!crl) {
            continue;
        }
        found = true;
        // A CRL that does not match the point is flagged but still consulted below, so a
        // revocation it lists is not lost.
        if (!crl->MatchesDistributionPoint(certificate, point)) {
            status |= StatusBit(csCRLIsNotValid);
        }
        // Declared inside the loop so that a release in one point's delta cannot cancel a
        // revocation found through another point.
        std::optional<TScCRLReason> deltaReason;
        auto takeDelta = [&](const TScGeneralNames& names) {
            const std::optional<TScCRLReason> reason =
                DeltaReason(certificate, onObtainCRL, names, *crl, issuer, status);
            // An empty optional compares unequal to any value, so the first reason is taken. Later
            // reasons replace earlier ones until crRemoveFromCRL arrives, and that one stays.
            if (reason && deltaReason != crRemoveFromCRL) {
                deltaReason = reason;
            }
        };
        if (freshest != nullptr && i < freshest->Points().size()) {
            takeDelta(freshest->Points()[i].DistributionPoint);
        }
        if (const auto* own = crl->GetExtensions().FindExtension<TScCertFreshestCRLExtension>()) {
            for (const TScCRLDistributionPoint& deltaPoint : own->Points()) {
                takeDelta(deltaPoint.DistributionPoint);
            }
        }
        crl->CheckIssuer(issuer, status);
        TScCRLReason reason = crUnspecified;
        const bool listed = crl->IsRevoked(certificate, reason);
        // A certificate on the base CRL that the delta releases is not revoked. One missing from
        // the base but listed in the delta with, say, crKeyCompromise is. Without a delta reason
        // the base alone decides.
        if ((listed && deltaReason != crRemoveFromCRL) || (deltaReason && *deltaReason != crRemoveFromCRL)) {
            status |= StatusBit(csCertificateIsRevoked);
            // Revocation is final, so the remaining points are not requested.
            return;
        }
    }
    if (!found && !points->Points().empty()) {
        status |= StatusBit(csCRLNotFound);
    }
}

}  // namespace halvik
