#include "security/tls/ScTLSCertificateChain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "crypto/ScError.h"
#include "security/x509/ScCertificateExts.h"

namespace halvik {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view StripRootDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

// Splits at '.'; false when a label is empty.
bool NextLabel(std::string_view& rest, std::string_view& label) {
    const size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    return !label.empty();
}

size_t LabelCount(std::string_view name) {
    return static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1;
}

}  // namespace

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
    host = StripRootDot(host);
    name = StripRootDot(name);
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

namespace {

struct TRootStore {
    std::mutex Lock;  // guards Folder and Roots
    std::string Folder;
    std::vector<std::shared_ptr<TScCertificate>> Roots;
};

TRootStore& Store() {
    static TRootStore store;
    return store;
}

std::vector<std::shared_ptr<TScCertificate>> Roots() {
    TRootStore& store = Store();
    std::scoped_lock lock(store.Lock);
    if (store.Folder.empty()) {
        throw EScError::CreateFmt(ErrorMessage(seNotAvailable),
                                  {std::string_view("the trusted root store (/etc/ssl/certs) needs the key stores")},
                                  seNotAvailable);
    }
    return store.Roots;
}

constexpr std::string_view ServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view ClientAuth = "1.3.6.1.5.5.7.3.2";

bool SameCertificate(const TScCertificate& a, const TScCertificate& b) {
    return a.GetRawData() == b.GetRawData();
}

void CheckHost(const TScCertificate& leaf, const std::string& host, TScCertificateStatusSet& status) {
    const auto* san = leaf.GetExtensions().FindExtension<TScCertSubjectAlternativeNameExtension>();
    std::array<uint8_t, 16> address{};
    size_t addressLength = 0;
    const bool ip = TScTLSCertificateChain::ParseIPAddress(host, address, addressLength);
    const TScGeneralNameKind kind = ip ? TScGeneralNameKind::gnIPAddress : TScGeneralNameKind::gnDNSName;
    bool hasKind = false;
    bool matched = false;
    if (san != nullptr) {
        for (const auto& name : san->Names().Names()) {
            if (name.Kind() != kind) {
                continue;
            }
            hasKind = true;
            matched = matched || (ip ? TScTLSCertificateChain::MatchIPAddress(host, name.Octets())
                                     : TScTLSCertificateChain::MatchHostName(host, name.Value()));
        }
    }
    // RFC 6125 6.4.4: the common name only when the certificate has no identifier of the kind.
    if (!hasKind && !ip) {
        matched = TScTLSCertificateChain::MatchHostName(host, leaf.GetSubjectName().GetValue("2.5.4.3"));
    }
    if (!matched) {
        status |= StatusBit(csInvalidSubjectName);
    }
}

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

}  // namespace

void TScTrustedRoots::SetFolderForTests(const std::string& folder) {
    std::vector<std::shared_ptr<TScCertificate>> roots;
    if (!folder.empty()) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".0") {
                auto certificate = TScCertificate::Create();
                certificate->ImportFromFile(entry.path().string());
                roots.push_back(std::move(certificate));
            }
        }
    }
    TRootStore& store = Store();
    std::scoped_lock lock(store.Lock);
    store.Folder = folder;
    store.Roots = std::move(roots);
}

std::shared_ptr<TScCertificate> TScTrustedRoots::FindIssuer(const TScCertificate& certificate) {
    for (const auto& root : Roots()) {
        if (root->GetSubjectName().Equals(certificate.GetIssuerName())) {
            return root;
        }
    }
    return nullptr;
}

std::shared_ptr<TScCertificate> TScTrustedRoots::FindEqual(const TScCertificate& certificate) {
    for (const auto& root : Roots()) {
        if (SameCertificate(*root, certificate)) {
            return root;
        }
    }
    return nullptr;
}

TScCertificateStatusSet TScTLSCertificateChain::Verify(std::vector<std::shared_ptr<TScCertificate>> list,
                                                       const TScTLSVerifyOptions& options) {
    if (list.empty()) {
        throw EScError(seCertificateNotExists);
    }
    // The leaf first, then each issuer found among the received certificates; a
    // self-signed one is not taken (the anchor comes from our side).
    std::vector<std::shared_ptr<TScCertificate>> chain{list.front()};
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

    TScCertificateStatusSet status = 0;
    const TScCertificate& leaf = *chain.front();
    if (chain.size() == 1 && leaf.GetIsSelfSigned()) {
        const bool configured = options.CACertificate && SameCertificate(*options.CACertificate, leaf);
        if (!options.TrustSelfSignedCertificate && !configured && !TScTrustedRoots::FindEqual(leaf)) {
            status = StatusBit(csOtherError) | StatusBit(csUntrustedRoot);
        } else {
            TScCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
        }
    } else {
        if (options.CACertificate) {
            chain.push_back(options.CACertificate);
        } else if (auto root = TScTrustedRoots::FindIssuer(*chain.back())) {
            chain.push_back(std::move(root));
        }
        TScCertificateChain::VerifyChain(options.OnObtainCRL, chain, status);
    }
    if (!options.ClientCertificate && !options.HostName.empty()) {
        CheckHost(leaf, options.HostName, status);
    }
    CheckUsage(leaf, options, status);
    return status;
}

}  // namespace halvik
