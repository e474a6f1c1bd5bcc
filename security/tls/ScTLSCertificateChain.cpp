/*
 * Judges the certificates a TLS peer presents. Verify orders them from the leaf upwards, closes
 * the chain with an anchor from our own side, and collects every problem found as bits of a status
 * set instead of stopping at the first. Host name and key usage are checked on the leaf alone,
 * after the chain. FirstFailure then turns the set into one error code, skipping what the options
 * ignore. The root certificates are shared by the whole process: a mutex guards the pointer to
 * their storage, and lookups work on a copy of that pointer.
 */
#include "security/tls/ScTLSCertificateChain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "crypto/ScError.h"
#include "security/keystore/ScStorage.h"
#include "security/x509/ScCertificateExts.h"
#include "security/x509/ScNameConstraints.h"

namespace halvik {

namespace {

// ASCII letters only and independent of the locale; other bytes must be identical. The sizes are
// compared first because std::equal reads b for as long as a lasts.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Splits at '.'; false when a label is empty.
bool NextLabel(std::string_view& rest, std::string_view& label) {
    // Without a dot, find gives npos: substr then takes the whole rest as the label, and rest
    // becomes empty, which is how the caller's loop ends. "a..b" gives "a", then an empty label
    // and false.
    const size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    return !label.empty();
}

size_t LabelCount(std::string_view name) {
    return static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1;
}

}  // namespace

// Reads an IPv4 or IPv6 literal, the latter also in the brackets of a URL ("[::1]"). On success
// length is 4 or 16 and only that many leading bytes count; on failure length keeps its old value.
bool TScTLSCertificateChain::ParseIPAddress(std::string_view host, std::span<uint8_t, 16> bytes, size_t& length) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty() || host.size() > 45 || host.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        length = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        length = 16;
        return true;
    }
    return false;
}

bool TScTLSCertificateChain::MatchIPAddress(std::string_view host, std::span<const uint8_t> address) {
    std::array<uint8_t, 16> bytes{};
    size_t length = 0;
    // The length test comes before the comparison, so an address of another size never reads past
    // the 16 bytes. An IPv4 host does not match a 16-byte address, not even the IPv4-mapped form
    // of itself.
    return ParseIPAddress(host, bytes, length) && length == address.size() &&
           std::equal(address.begin(), address.end(), bytes.begin());
}

bool TScTLSCertificateChain::MatchHostName(std::string_view host, std::string_view name) {
    if (host.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return false;
    }
    std::array<uint8_t, 16> address{};
    size_t addressLength = 0;
    if (ParseIPAddress(host, address, addressLength)) {
        return false;
    }
    // The name constraints compare the same form (ScNamesSatisfyConstraints).
    host = ScWithoutRootDot(host);
    name = ScWithoutRootDot(name);
    // Equal label counts make '*' stand for exactly one label: "a.b.example.com" has four,
    // "*.example.com" three, so they do not match. A '*' in the host is refused because it would
    // equal the same character in the name.
    if (host.empty() || name.empty() || host.find('*') != std::string_view::npos ||
        LabelCount(host) != LabelCount(name)) {
        return false;
    }
    const size_t labels = LabelCount(name);
    std::string_view hostLabel, nameLabel;
    bool first = true;
    while (!host.empty() || !name.empty()) {
        if (!NextLabel(host, hostLabel) || !NextLabel(name, nameLabel)) {
            return false;
        }
        // RFC 6125 6.4.3 as CA/Browser practice narrows it: '*' alone, left-most, and
        // followed by at least two labels (no "*.com").
        if (first && nameLabel == "*") {
            // "*.example.com" has three labels and passes; "*.com" has two and fails. A partial
            // wildcard such as "f*.example.com" goes to the plain comparison below, where no host
            // can equal it.
            if (labels < 3) {
                return false;
            }
        } else if (!EqualNoCase(hostLabel, nameLabel)) {
            return false;
        }
        first = false;
    }
    return true;
}

bool TScTLSCertificateChain::NamesHost(const TScCertificate& leaf, std::string_view host) {
    const auto* san = leaf.GetExtensions().FindExtension<TScCertSubjectAlternativeNameExtension>();
    std::array<uint8_t, 16> address{};
    size_t addressLength = 0;
    const bool ip = ParseIPAddress(host, address, addressLength);
    const TScGeneralNameKind kind = ip ? TScGeneralNameKind::gnIPAddress : TScGeneralNameKind::gnDNSName;
    bool hasKind = false;
    bool matched = false;
    if (san != nullptr) {
        for (const auto& name : san->Names().Names()) {
            if (name.Kind() != kind) {
                continue;
            }
            // Set for a name of the right kind even when it does not match, so that a certificate
            // listing only other DNS names cannot fall back to its common name.
            hasKind = true;
            matched = matched || (ip ? MatchIPAddress(host, name.Octets()) : MatchHostName(host, name.Value()));
        }
    }
    // RFC 6125 6.4.4: the common name only when the certificate has no identifier of the kind.
    if (!hasKind && !ip) {
        matched = MatchHostName(host, leaf.GetSubjectName().GetValue("2.5.4.3"));
    }
    return matched;
}

namespace {

constexpr const char* SystemRoots = "/etc/ssl/certs";

// One file storage for the process, read-only, made on first use. Its list reads each
// certificate once, when a lookup first reaches it.
struct TRootStore {
    std::mutex Lock;  // guards Storage
    std::shared_ptr<TScFileStorage> Storage;
};

TRootStore& Store() {
    static TRootStore store;
    return store;
}

// OpenSSL's hashed certificate folders name each file by subject hash and a number, "0" for the
// first of a hash; that number is the extension looked for.
std::shared_ptr<TScFileStorage> MakeRootStorage(const std::string& folder) {
    auto storage = TScFileStorage::Create();
    storage->SetPath(folder);
    storage->SetCertificateExt("0");
    storage->SetReadOnly(true);
    return storage;
}

std::shared_ptr<TScCertificateList> RootCertificates() {
    TRootStore& store = Store();
    std::shared_ptr<TScFileStorage> storage;
    {
        std::scoped_lock lock(store.Lock);
        if (!store.Storage) {
            store.Storage = MakeRootStorage(SystemRoots);
        }
        // The lock covers only making and copying the pointer. A lookup that has its copy goes on
        // with that storage even if SetFolderForTests replaces the shared one meanwhile.
        storage = store.Storage;
    }
    return storage->GetCertificates();
}

// Examined from the most serious status down; bit 0 (csValid) never counts.
struct TStatusError {
    TScCertificateStatus Status;
    TScErrorCode Code;
};
// The order of the rows decides which error is reported: a certificate both expired (row 14) and
// without a trusted root (row 2) gives seCertNotTrusted.
constexpr TStatusError StatusErrors[] = {
    {csInvalidSignature, seCertSignatureNotValid}, {csUntrustedRoot, seCertNotTrusted},
    {csInvalidSubjectName, seInvalidSubjectName}, {csIssuerNotEqualSubject, seIssuerNotEqualSubject},
    {csInvalidKeyUsage, seCertKeyUsageNotValid}, {csInvalidBasicConstraints, seCertCANotValid},
    {csCertificateIsRevoked, seCertificateIsRevoked}, {csCRLIsNotValid, seCRLIsNotValid},
    {csCRLNotFound, seCRLNotFound}, {csUnknownCriticalExtension, seUnknownCriticalExtension},
    {csInvalidPolicies, seInvalidPolicies}, {csForbiddenSignature, seForbiddenSignature},
    {csInsecureSignature, seInsecureSignature}, {csExpired, seCertNotValidityPeriod},
    {csOtherError, seCertificateNotValid},
};

constexpr std::string_view ServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view ClientAuth = "1.3.6.1.5.5.7.3.2";

// Compares the whole raw data, so a certificate that merely carries the same names is not taken
// for the same one.
bool SameCertificate(const TScCertificate& a, const TScCertificate& b) {
    return a.GetRawData() == b.GetRawData();
}

// Checks the leaf against the use the key exchange makes of its key. A missing extension restricts
// nothing. Both checks set the same bit, so IgnoreServerCertificateConstraints covers both.
void CheckUsage(const TScCertificate& leaf, const TScTLSVerifyOptions& options, TScCertificateStatusSet& status) {
    const auto& extensions = leaf.GetExtensions();
    if (const auto* usage = extensions.FindExtension<TScCertKeyUsageExtension>()) {
        const TScKeyUsageFlag needed =
            options.KeyUse == TScTLSKeyUse::kuKeyEncipherment ? kfKeyEncipherment : kfDigitalSignature;
        if (!usage->Has(needed)) {
            status |= StatusBit(csInvalidKeyUsage);
        }
    }
    // RFC 5280 4.2.1.12: with the extension present the certificate is for the purposes it
    // lists, whether it is marked critical or not.
    if (const auto* extended = extensions.FindExtension<TScCertExtendedKeyUsageExtension>()) {
        const std::string_view purpose = options.ClientCertificate ? ClientAuth : ServerAuth;
        bool found = false;
        for (const auto& oid : extended->KeyPurposes()) {
            found = found || oid.Value() == purpose;
        }
        if (!found) {
            status |= StatusBit(csInvalidKeyUsage);
        }
    }
}

// Goes by the common names alone. That is enough here, since a match only drops the certificate
// from the chain; the anchor must still be found on our side.
bool IsCrossSignedIsrgRoot(const TScCertificate& certificate) {
    return EqualNoCase(certificate.GetIssuerName().GetValue("2.5.4.3"), "DST Root CA X3") &&
           EqualNoCase(certificate.GetSubjectName().GetValue("2.5.4.3"), "ISRG Root X1");
}

// The issuer of the chain's last certificate from the root store; else from the trusted
// storage, followed by that certificate's own issuer from the root store.
void AppendAnchor(std::vector<std::shared_ptr<TScCertificate>>& chain, const TScTLSVerifyOptions& options) {
    // Issuers are looked up by subject name only; whether the signature fits is left to
    // VerifyChain, which Verify runs on the finished chain.
    if (auto root = TScTrustedRoots::FindIssuer(*chain.back())) {
        chain.push_back(std::move(root));
        return;
    }
    if (!options.TrustedStorage) {
        return;
    }
    auto trusted = options.TrustedStorage->GetCertificates()->FindCertificateBySubject(chain.back()->GetIssuerName());
    if (!trusted) {
        return;
    }
    chain.push_back(trusted);
    // A trusted certificate may itself be an intermediate. Just one further step is taken, to the
    // root store; when nothing is found there, the chain ends at the trusted certificate.
    if (!trusted->GetIsSelfSigned()) {
        if (auto root = TScTrustedRoots::FindIssuer(*trusted)) {
            chain.push_back(std::move(root));
        }
    }
}

}  // namespace

void TScTrustedRoots::SetFolderForTests(const std::string& folder) {
    // Built before the lock is taken, so only the swap happens under it. An empty folder brings
    // back the system's roots.
    auto storage = MakeRootStorage(folder.empty() ? std::string(SystemRoots) : folder);
    TRootStore& store = Store();
    std::scoped_lock lock(store.Lock);
    store.Storage = std::move(storage);
}

std::shared_ptr<TScCertificate> TScTrustedRoots::FindIssuer(const TScCertificate& certificate) {
    return RootCertificates()->FindCertificateBySubject(certificate.GetIssuerName());
}

// Looks for this very certificate, not for its name: a self-made certificate bearing a known
// root's subject is not found.
std::shared_ptr<TScCertificate> TScTrustedRoots::FindEqual(const TScCertificate& certificate) {
    const auto roots = RootCertificates();
    for (size_t i = 0; i < roots->GetCount(); ++i) {
        try {
            auto root = roots->GetCertificate(i);
            if (root && root->GetReady() && SameCertificate(*root, certificate)) {
                return root;
            }
        } catch (const std::exception&) {
            continue;  // a file that does not read is no root
        }
    }
    return nullptr;
}

// Gives the code of the first row whose bit is set and not ignored, or nullopt when none is left.
// With IgnoreServerCertificateConstraints, invalid key usage plus expired gives
// seCertNotValidityPeriod: the first is skipped, the second still counts.
std::optional<TScErrorCode> TScTLSCertificateChain::FirstFailure(TScCertificateStatusSet status,
                                                                 const TScTLSVerifyOptions& options) {
    for (const auto& row : StatusErrors) {
        if ((status & StatusBit(row.Status)) == 0) {
            continue;
        }
        const bool ignored =
            (options.IgnoreServerCertificateValidity && (row.Status == csOtherError || row.Status == csExpired)) ||
            (options.IgnoreServerCertificateConstraints &&
             (row.Status == csInvalidBasicConstraints || row.Status == csInvalidKeyUsage)) ||
            (options.IgnoreServerCertificateInsecurity && row.Status == csInsecureSignature);
        if (!ignored) {
            return row.Code;
        }
    }
    return std::nullopt;
}

// The peer's leaf must come first in the list; the order of the rest does not matter. Failures
// come back as status bits, and only an empty list throws here. missingIssuer is written only when
// no issuer was found for the chain's last certificate, and otherwise keeps its value.
TScCertificateStatusSet TScTLSCertificateChain::Verify(std::vector<std::shared_ptr<TScCertificate>> list,
                                                       const TScTLSVerifyOptions& options, std::string* missingIssuer) {
    if (list.empty()) {
        throw EScError(seCertificateNotExists);
    }
    // The leaf first, then each issuer found among the received certificates; a
    // self-signed one is not taken (the anchor comes from our side).
    std::vector<std::shared_ptr<TScCertificate>> chain{list.front()};
    // Each certificate leaves the list once used, so certificates that name each other as issuer
    // cannot keep the loop going. Those that fit nowhere are left out of the chain.
    list.erase(list.begin());
    while (!chain.back()->GetIsSelfIssued() && !list.empty()) {
        auto next = std::find_if(list.begin(), list.end(), [&](const auto& c) {
            return c->GetSubjectName().Equals(chain.back()->GetIssuerName());
        });
        if (next == list.end() || (*next)->GetIsSelfIssued()) {
            break;
        }
        chain.push_back(*next);
        list.erase(next);
    }
    // Servers still send the cross-signed ISRG Root X1, whose issuer DST Root CA X3 expired
    // in 2021: the chain is taken to end below it, at the store's own ISRG Root X1.
    if (chain.size() > 1 && IsCrossSignedIsrgRoot(*chain.back())) {
        // Leaf, intermediate and cross-signed root become leaf and intermediate, whose issuer name
        // then leads to the store's root. The size test above keeps the leaf from being removed.
        chain.pop_back();
    }

    TScCertificateStatusSet status = 0;
    const TScCertificate& leaf = *chain.front();
    if (chain.size() == 1 && leaf.GetIsSelfSigned()) {
        // A lone self-signed leaf needs one of three grounds: the option that trusts such
        // certificates, being the configured CA itself, or being in the root store. Even then it
        // goes through VerifyChain.
        const bool configured = options.CACertificate && SameCertificate(*options.CACertificate, leaf);
        if (!options.TrustSelfSignedCertificate && !configured && !TScTrustedRoots::FindEqual(leaf)) {
            // Both bits are needed to keep the refusal firm: IgnoreServerCertificateValidity drops
            // csOtherError, but csUntrustedRoot stays and FirstFailure returns seCertNotTrusted.
            status = StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
        } else {
            TScCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
        }
    } else {
        // The configured CA anchors only a chain whose last certificate it issued: one that
        // names another issuer (a server that left out its intermediate) has no issuer here,
        // rather than a signature that does not verify.
        const size_t received = chain.size();
        // With a CA configured, neither the root store nor the trusted storage is asked for an
        // issuer.
        if (options.CACertificate) {
            if (options.CACertificate->GetSubjectName().Equals(chain.back()->GetIssuerName())) {
                chain.push_back(options.CACertificate);
            }
        } else {
            AppendAnchor(chain, options);
        }
        // An unchanged size means that no anchor was added above.
        if (missingIssuer != nullptr && chain.size() == received && !chain.back()->GetIsSelfSigned()) {
            *missingIssuer = chain.back()->GetIssuerName().ToString();
        }
        TScCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
        // The configured CA was added for verification only and is taken off again, so the
        // validation handler does not see it in the chain. Anchors from AppendAnchor stay.
        if (options.CACertificate && chain.size() > received) {
            chain.pop_back();
        }
    }
    // A client certificate has no host to name, and an empty HostName turns the check off.
    if (!options.ClientCertificate && !options.HostName.empty() && !NamesHost(leaf, options.HostName)) {
        status |= StatusBit(csInvalidSubjectName);
    }
    CheckUsage(leaf, options, status);
    // Called last, so that the handler gets a status that already holds the chain, name and usage
    // results.
    if (options.OnServerCertificateValidation) {
        options.OnServerCertificateValidation(leaf, chain, status);
    }
    return status;
}

}  // namespace halvik
