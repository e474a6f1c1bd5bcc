#include "security/tls/ScTLSCertificateChain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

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

}  // namespace halvik
