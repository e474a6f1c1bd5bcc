#include "security/cms/ScCMSArmour.h"

#include <algorithm>
#include <string_view>

#include "base/Base64.h"
#include "base/CRLists.h"
#include "crypto/ScError.h"

namespace halvik {

namespace {

constexpr std::string_view PEMHeader = "-----BEGIN CMS-----";
constexpr std::string_view PEMFooter = "-----END CMS-----";
constexpr std::string_view MIMEVersion = "MIME-Version";
constexpr size_t MinTextLength = 41;
constexpr size_t LineBytes = 48;       // 64 characters a line on output
constexpr size_t MaxLineChars = 76;    // RFC 2045 5.1 / 6.8

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The line at pos (up to CR or LF or the end) and the position after its line end.
struct TLine {
    std::string_view Text;
    size_t Next;
};

TLine ReadLine(std::string_view text, size_t pos) {
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    size_t next = end;
    if (next < text.size() && text[next] == '\r') {
        ++next;
    }
    if (next < text.size() && text[next] == '\n') {
        ++next;
    }
    return {text.substr(pos, end - pos), next};
}

// Reads Base64 lines from pos until an empty line, the end, or (PEM) the end line.
std::vector<uint8_t> ReadBody(std::string_view text, size_t pos, bool pem) {
    std::vector<uint8_t> chars;
    bool footer = false;
    while (pos < text.size()) {
        const TLine line = ReadLine(text, pos);
        pos = line.Next;
        if (pem && SameText(line.Text, PEMFooter)) {
            footer = true;
            break;
        }
        if (line.Text.empty()) {
            break;
        }
        if (line.Text.size() > MaxLineChars || !std::all_of(line.Text.begin(), line.Text.end(), IsBase64Char)) {
            throw EScError(seWrongDataFormat);
        }
        chars.insert(chars.end(), line.Text.begin(), line.Text.end());
    }
    if (pem && !footer) {
        throw EScError(seWrongDataFormat);
    }
    if (chars.empty()) {
        throw EScError(seWrongDataFormat);
    }
    return TBase64::Decode(chars);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    const auto at = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return at != text.end();
}

}  // namespace

std::vector<uint8_t> CMSEncodeText(TScCMSEncoding encoding, std::span<const uint8_t> der) {
    if (encoding == ceDER) {
        return {der.begin(), der.end()};
    }
    std::vector<uint8_t> out;
    if (encoding == cePEM) {
        out.insert(out.end(), PEMHeader.begin(), PEMHeader.end());
        out.push_back('\n');
    }
    for (size_t offset = 0; offset < der.size(); offset += LineBytes) {
        const auto line = TBase64::Encode(der, offset, std::min(LineBytes, der.size() - offset));
        out.insert(out.end(), line.begin(), line.end());
        out.push_back('\n');
    }
    if (encoding == cePEM) {
        out.insert(out.end(), PEMFooter.begin(), PEMFooter.end());
        out.push_back('\n');
    }
    return out;
}

TScCMSDecodedText CMSDecodeText(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    if (bytes.size() < MinTextLength) {
        throw EScError(seWrongDataFormat);
    }
    const std::string_view text = AsText(bytes);
    TScCMSDecodedText result;
    if (StartsWithIgnoringCase(text, PEMHeader)) {
        const TLine header = ReadLine(text, 0);
        if (header.Text.size() != PEMHeader.size() || header.Next == PEMHeader.size()) {
            throw EScError(seWrongDataFormat);
        }
        result.Kind = cePEM;
        result.Der = ReadBody(text, header.Next, true);
        return result;
    }
    if (StartsWithIgnoringCase(text, MIMEVersion)) {
        // The header block ends at the first empty line (LF LF or CR LF CR LF).
        size_t pos = 0;
        size_t headerEnd = std::string_view::npos;
        while (pos < text.size()) {
            const TLine line = ReadLine(text, pos);
            if (line.Text.empty()) {
                headerEnd = line.Next;
                break;
            }
            if (line.Next == pos + line.Text.size()) {
                break;  // the end without a line end: no empty line
            }
            pos = line.Next;
        }
        if (headerEnd == std::string_view::npos || headerEnd >= text.size()) {
            throw EScError(seWrongDataFormat);
        }
        if (ContainsIgnoringCase(text.substr(0, headerEnd), "multipart/")) {
            throw EScError(seWrongDataFormat);
        }
        result.Kind = ceSMIME;
        result.Der = ReadBody(text, headerEnd, false);
        return result;
    }
    result.Der.assign(bytes.begin(), bytes.end());
    return result;
}

}  // namespace halvik
