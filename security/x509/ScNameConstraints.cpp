#include "security/x509/ScNameConstraints.h"

#include <string>
#include <vector>

#include "base/CRLists.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

namespace {

constexpr std::string_view OID_COMMON_NAME = "2.5.4.3";
constexpr std::string_view OID_EMAIL_ADDRESS = "1.2.840.113549.1.9.1";

using Kind = TScGeneralNameKind;

bool EndsWithText(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

bool HasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// A name of the certificate in the form a constraint speaks of.
struct TName {
    Kind NameKind;
    std::string Text;             // DNS, e-mail, URI
    std::vector<uint8_t> Octets;  // IP address
    const TScDistinguishedName* Directory = nullptr;
};

bool MatchDNS(std::string_view name, std::string_view base) {
    name = ScWithoutRootDot(name);
    base = ScWithoutRootDot(base);
    if (base.empty()) {
        return true;
    }
    if (base.front() == '.') {
        return name.size() > base.size() && EndsWithText(name, base);
    }
    if (SameText(name, base)) {
        return true;
    }
    return name.size() > base.size() && EndsWithText(name, base) &&
           name[name.size() - base.size() - 1] == '.';
}

// "*." and a name: the wildcard the host check takes for any one label.
bool IsWildcard(std::string_view name) {
    return name.size() > 2 && name.substr(0, 2) == "*.";
}

// Whether some name the wildcard "*.rest" can stand for lies inside base without the wildcard
// itself matching base as text. That is the one case of a base of exactly one label before
// rest: *.example.com stands for bar.example.com. Every other base that holds such a name
// (rest itself, a domain above it, a leading-dot base) holds "*.rest" as text as well.
bool WildcardReaches(std::string_view name, std::string_view base) {
    name = ScWithoutRootDot(name);
    base = ScWithoutRootDot(base);
    if (!IsWildcard(name) || base.empty() || base.front() == '.') {
        return false;
    }
    const size_t dot = base.find('.');
    return dot != std::string_view::npos && dot > 0 && base.substr(0, dot) != "*" &&
           SameText(base.substr(dot + 1), name.substr(2));
}

bool MatchEmail(std::string_view name, std::string_view base) {
    const size_t at = name.rfind('@');
    if (at == std::string_view::npos) {
        return false;
    }
    if (base.find('@') != std::string_view::npos) {
        // A whole mailbox: the local part as written, the host ignoring case.
        const size_t baseAt = base.rfind('@');
        return name.substr(0, at) == base.substr(0, baseAt) &&
               SameText(name.substr(at + 1), base.substr(baseAt + 1));
    }
    const std::string_view host = name.substr(at + 1);
    if (!base.empty() && base.front() == '.') {
        return host.size() > base.size() && EndsWithText(host, base);
    }
    return SameText(host, base);
}

// An address against an address-and-mask of twice its length; a base of another size
// matches nothing of that family.
bool MatchIP(const std::vector<uint8_t>& address, const std::vector<uint8_t>& base) {
    const size_t length = address.size();
    if ((length != 4 && length != 16) || base.size() != 2 * length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const uint8_t mask = base[length + i];
        if ((address[i] & mask) != (base[i] & mask)) {
            return false;
        }
    }
    return true;
}

bool IsSupported(Kind kind) {
    return kind == Kind::gnDNSName || kind == Kind::gnRfc822Name || kind == Kind::gnIPAddress ||
           kind == Kind::gnDirectoryName;
}

// Whether base matches name; names with a NUL and constraints that cannot be read match
// in neither list, which the caller turns into a failure.
bool Matches(const TName& name, const TScGeneralName& base) {
    switch (name.NameKind) {
        case Kind::gnDNSName:
            return MatchDNS(name.Text, base.Value());
        case Kind::gnRfc822Name:
            return MatchEmail(name.Text, base.Value());
        case Kind::gnIPAddress:
            return MatchIP(name.Octets, base.Octets());
        case Kind::gnDirectoryName:
            return name.Directory->StartsWith(base.DirectoryName());
        default:
            return false;
    }
}

// A DNS name as openssl reads one out of a common name: letters, digits, '-', '_' and
// inner dots, with at least one dot; or such a name after "*.", which the host check takes
// as a wildcard, so the constraints must see it too. A final dot (the root) is allowed, as
// the host check drops it. Other common names are not host names.
bool LooksLikeHostName(std::string_view text) {
    text = ScWithoutRootDot(text);
    if (IsWildcard(text)) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.front() == '.' || text.back() == '.' ||
        text.find('.') == std::string_view::npos) {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> AttributeTexts(const TScDistinguishedName& name, std::string_view oid) {
    std::vector<std::string> texts;
    for (size_t r = 0; r < name.GetCount(); ++r) {
        const TScRelativeDistinguishedName& rdn = name.GetRDN(r);
        for (size_t a = 0; a < rdn.GetCount(); ++a) {
            const TScASN1Attribute& attribute = rdn.GetAttribute(a);
            if (attribute.Type().Value() == oid) {
                // Octets as they are: a NUL stays in the text.
                texts.emplace_back(attribute.Value().begin(), attribute.Value().end());
            }
        }
    }
    return texts;
}

const TScGeneralNames* SubjectAltNames(const TScCertificate& certificate) {
    const auto* san = certificate.GetExtensions().FindExtension<TScCertSubjectAlternativeNameExtension>();
    return san != nullptr ? &san->Names() : nullptr;
}

}  // namespace

std::string_view ScWithoutRootDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

bool ScNamesSatisfyConstraints(const TScCertificate& certificate,
                               const TScCertNameConstraintsExtension& constraints, bool isEndEntity) {
    std::vector<TName> names;
    const TScDistinguishedName& subject = certificate.GetSubjectName();
    if (subject.GetCount() > 0) {
        names.push_back({Kind::gnDirectoryName, {}, {}, &subject});
    }
    for (std::string& email : AttributeTexts(subject, OID_EMAIL_ADDRESS)) {
        names.push_back({Kind::gnRfc822Name, std::move(email), {}, nullptr});
    }
    bool hasDNS = false;
    if (const TScGeneralNames* san = SubjectAltNames(certificate)) {
        for (const TScGeneralName& name : san->Names()) {
            hasDNS = hasDNS || name.Kind() == Kind::gnDNSName;
            if (name.Kind() == Kind::gnDirectoryName) {
                names.push_back({name.Kind(), {}, {}, &name.DirectoryName()});
            } else {
                names.push_back({name.Kind(), name.Value(), name.Octets(), nullptr});
            }
        }
    }
    if (isEndEntity && !hasDNS) {
        for (std::string& cn : AttributeTexts(subject, OID_COMMON_NAME)) {
            if (HasNul(cn) || LooksLikeHostName(cn)) {
                names.push_back({Kind::gnDNSName, std::move(cn), {}, nullptr});
            }
        }
    }

    for (const TName& name : names) {
        bool constrained = false;  // a permitted subtree of this form exists
        bool permitted = false;
        for (const TScGeneralSubtree& subtree : constraints.Excluded()) {
            if (subtree.Base.Kind() != name.NameKind) {
                continue;
            }
            if (!IsSupported(name.NameKind) || HasNul(name.Text) || Matches(name, subtree.Base)) {
                return false;
            }
            // A wildcard is excluded when any name it stands for is. In a permitted subtree the
            // text match is already right: the wildcard lies inside only if all its names do.
            if (name.NameKind == Kind::gnDNSName && WildcardReaches(name.Text, subtree.Base.Value())) {
                return false;
            }
        }
        for (const TScGeneralSubtree& subtree : constraints.Permitted()) {
            if (subtree.Base.Kind() != name.NameKind) {
                continue;
            }
            if (!IsSupported(name.NameKind) || HasNul(name.Text)) {
                return false;
            }
            constrained = true;
            permitted = permitted || Matches(name, subtree.Base);
        }
        if (constrained && !permitted) {
            return false;
        }
    }
    return true;
}

bool ScCertificateMatchesHostName(const TScCertificate& certificate, std::string_view host) {
    host = ScWithoutRootDot(host);
    if (host.empty() || HasNul(host)) {
        return false;
    }
    const auto matches = [host](std::string_view pattern) {
        pattern = ScWithoutRootDot(pattern);
        if (pattern.empty() || HasNul(pattern)) {
            return false;
        }
        if (IsWildcard(pattern)) {
            const size_t dot = host.find('.');
            return dot != std::string_view::npos && dot > 0 && SameText(host.substr(dot), pattern.substr(1));
        }
        return SameText(host, pattern);
    };
    bool hasDNS = false;
    if (const TScGeneralNames* san = SubjectAltNames(certificate)) {
        for (const TScGeneralName& name : san->Names()) {
            if (name.Kind() == Kind::gnDNSName) {
                hasDNS = true;
                if (matches(name.Value())) {
                    return true;
                }
            }
        }
    }
    if (hasDNS) {
        return false;
    }
    const std::vector<std::string> cns = AttributeTexts(certificate.GetSubjectName(), OID_COMMON_NAME);
    return !cns.empty() && matches(cns.back());
}

}  // namespace halvik
