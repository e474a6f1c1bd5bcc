#pragma once

// Matching a server's certificate names against the host the client asked for, as RFC 6125
// section 6 says: DNS names compare label by label, literally and without case; a wildcard
// is only the whole left-most label of a name with at least two labels after it; an IP
// address host is compared with iPAddress entries only. No glob masks: a '[' or '?' in a
// certificate name is just a character that must match itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ScConsts.h"
#include "security/x509/ScCertificateChain.h"

namespace halvik {

class TScStorage;

// Called with the leaf, the chain as verified and its status, which it may change.
using TScServerCertificateValidationEvent =
    std::function<void(const TScCertificate& leaf, const std::vector<std::shared_ptr<TScCertificate>>& chain,
                       TScCertificateStatusSet& status)>;

// What the peer's key must be good for: signing (ECDHE, DHE, TLS 1.3 and CertificateVerify)
// or RSA key transport (the RSA suites), by the key usage extension (RFC 5246 7.4.2).
enum class TScTLSKeyUse : uint8_t { kuSignature, kuKeyEncipherment };

struct TScTLSVerifyOptions {
    std::string HostName;                           // empty: no name check
    std::shared_ptr<TScCertificate> CACertificate;  // the configured CA, else the root store
    bool TrustSelfSignedCertificate = false;
    TScTLSKeyUse KeyUse = TScTLSKeyUse::kuSignature;
    // A client's certificate checked at the server end: clientAuth, no host name.
    bool ClientCertificate = false;
    TScObtainCRLEvent OnObtainCRL;
    // Searched for the issuer when the root store has none; its certificate's own issuer
    // is then looked up in the root store.
    std::shared_ptr<TScStorage> TrustedStorage;
    TScServerCertificateValidationEvent OnServerCertificateValidation;
    // Faults that do not refuse the chain: csOtherError and csExpired; csInvalidBasicConstraints
    // and csInvalidKeyUsage; csInsecureSignature.
    bool IgnoreServerCertificateValidity = false;
    bool IgnoreServerCertificateConstraints = false;
    bool IgnoreServerCertificateInsecurity = false;
};

// The process-wide trusted root store: a file storage on "/etc/ssl/certs" whose
// certificates are the files with the extension "0" (the names `openssl rehash` gives).
// Tests point it at a folder of their own.
class TScTrustedRoots {
public:
    // The root whose subject is the certificate's issuer, or null.
    static std::shared_ptr<TScCertificate> FindIssuer(const TScCertificate& certificate);
    // A root equal to certificate (the same DER), or null.
    static std::shared_ptr<TScCertificate> FindEqual(const TScCertificate& certificate);
    // Tests only: the roots are the "*.0" files of folder ("" goes back to /etc/ssl/certs).
    static void SetFolderForTests(const std::string& folder);
};

struct TScTLSCertificateChain {
    // Verifies a received chain (leaf first, the rest in any order): ordered by issuer, then
    // anchored at the configured CA or a root of the store, verified (VerifyChain, with
    // revocation when OnObtainCRL is set), then the host name (RFC 6125: subjectAltName
    // dNSName or iPAddress entries; the common name only when there is no entry of that
    // kind), the key usage the exchange needs, and the extended key usage (serverAuth, or
    // clientAuth for a client; critical or not). A lone self-signed certificate is trusted
    // when it equals the configured CA or a store root. EScError seCertificateNotExists for
    // an empty list; seNotAvailable when the root store is needed and does not exist.
    //
    // A chain that ends in "ISRG Root X1" issued by "DST Root CA X3" (the cross-signed root
    // that expired in 2021) is verified without that certificate, against the store's own
    // ISRG Root X1. Without the configured CA and without a root in the store, the issuer
    // is looked up in TrustedStorage. OnServerCertificateValidation has the last word.
    // missingIssuer, when given, gets the issuer name of the chain's last certificate when
    // no issuer of it was found (the chain then also has csUntrustedRoot).
    static TScCertificateStatusSet Verify(std::vector<std::shared_ptr<TScCertificate>> list,
                                          const TScTLSVerifyOptions& options, std::string* missingIssuer = nullptr);

    // The error of the first status, from csInvalidSignature down to csOtherError, that the
    // options do not ignore; none when the chain is accepted.
    static std::optional<TScErrorCode> FirstFailure(TScCertificateStatusSet status, const TScTLSVerifyOptions& options);

    // True when the DNS name of a certificate (a subjectAltName dNSName, or the subject's
    // common name when the certificate has no dNSName) names host. A NUL anywhere, an empty
    // label, or an IP address host never match.
    static bool MatchHostName(std::string_view host, std::string_view name);

    // The 4 or 16 address bytes of host when it is an IPv4 or IPv6 literal; empty otherwise.
    // (An IP host is matched against the iPAddress entries, never a DNS name.)
    static bool ParseIPAddress(std::string_view host, std::span<uint8_t, 16> bytes, size_t& length);

    // True when host is an IP literal whose bytes equal address (4 or 16 bytes).
    static bool MatchIPAddress(std::string_view host, std::span<const uint8_t> address);

    // True when the leaf names host as the chain check compares them: an IP literal with its
    // iPAddress entries, a DNS name with its dNSName entries, the common name only when it
    // has no entry of the host's kind.
    static bool NamesHost(const TScCertificate& leaf, std::string_view host);
};

}  // namespace halvik
