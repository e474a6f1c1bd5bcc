#pragma once

// Name constraints of RFC 5280 4.2.1.10 and 6.1.3 (b)-(c): whether the names of one
// certificate lie inside the permitted and outside the excluded subtrees of a CA's
// constraint, and host-name matching of a certificate's names.
//
// Forms: directoryName to the subject (RDN prefix, names compared byte for byte), dNSName
// to the subject alternative DNS names (to the subject's host-like common names only when
// there are none, and only for the end entity), iPAddress (IPv4 and IPv6 with a mask) to
// SAN addresses, rfc822Name to SAN e-mail addresses and the subject's emailAddress. A
// constraint of another form fails closed when the certificate has a name of that form.
// A wildcard DNS name ("*." and a name, in a SAN or a common name taken as one) stands for
// every name the host check matches with it: it is excluded when any of them falls in an
// excluded subtree, and permitted only when all of them lie in a permitted one.
// A DNS name, e-mail address or URI with an embedded NUL never matches anything.
// DNS names and dNSName bases are compared without a final dot (the root), in the form the
// host check matches them: "bar.example.com." is the name "bar.example.com".

#include <string_view>

namespace halvik {

class TScCertificate;
class TScCertNameConstraintsExtension;

// name without one final '.': the one form of a DNS name for the host check and the
// constraints alike.
std::string_view ScWithoutRootDot(std::string_view name);

// True when the names of certificate satisfy the constraint. isEndEntity adds the subject's
// common names as DNS names when the certificate has no SAN DNS name.
bool ScNamesSatisfyConstraints(const TScCertificate& certificate,
                               const TScCertNameConstraintsExtension& constraints, bool isEndEntity);

// True when host matches a SAN DNS name of certificate (a "*" as the whole leftmost label
// stands for one label) or, without SAN DNS names, its last common name. Comparison ignores
// ASCII case; names with a NUL never match.
bool ScCertificateMatchesHostName(const TScCertificate& certificate, std::string_view host);

}  // namespace halvik
