#pragma once

// Matching a server's certificate names against the host the client asked for, as RFC 6125
// section 6 says: DNS names compare label by label, literally and without case; a wildcard
// is only the whole left-most label of a name with at least two labels after it; an IP
// address host is compared with iPAddress entries only. No glob masks: a '[' or '?' in a
// certificate name is just a character that must match itself.

#include <cstdint>
#include <span>
#include <string_view>

namespace halvik {

struct TScTLSCertificateChain {
    // True when the DNS name of a certificate (a subjectAltName dNSName, or the subject's
    // common name when the certificate has no dNSName) names host. A NUL anywhere, an empty
    // label, or an IP address host never match.
    static bool MatchHostName(std::string_view host, std::string_view name);

    // The 4 or 16 address bytes of host when it is an IPv4 or IPv6 literal; empty otherwise.
    // (An IP host is matched against the iPAddress entries, never a DNS name.)
    static bool ParseIPAddress(std::string_view host, std::span<uint8_t, 16> bytes, size_t& length);

    // True when host is an IP literal whose bytes equal address (4 or 16 bytes).
    static bool MatchIPAddress(std::string_view host, std::span<const uint8_t> address);
};

}  // namespace halvik
