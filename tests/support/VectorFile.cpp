/*
 * Turns text made of "Name = value" lines into a list of test cases, and converts between bytes
 * and hex. ReadVectorFile loads a whole file and passes it to ParseVectors, which fills a
 * TVectorCase through Set and appends it when a blank line, a section line or the end of the text
 * closes it. Tests then fetch values through Text, Bytes or Number; the latter two go through
 * Text, so FRead holds the names fetched and Unread returns the rest of FOrder.
 */
#include "tests/support/VectorFile.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvik::test {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

const std::string& TVectorCase::Text(const std::string& name) const {
    auto it = FValues.find(name);
    if (it == FValues.end()) {
        throw std::runtime_error("vector at line " + std::to_string(Line) + " has no " + name);
    }
    // FRead is mutable so that this const lookup can record the name; Has records nothing.
    FRead.insert(name);
    return it->second;
}

std::vector<uint8_t> TVectorCase::Bytes(const std::string& name) const {
    return FromHex(Text(name));
}

long long TVectorCase::Number(const std::string& name) const {
    // std::stoll throws std::invalid_argument when the text starts with no number and
    // std::out_of_range when it exceeds long long.
    return std::stoll(Text(name));
}

std::vector<std::string> TVectorCase::Unread() const {
    std::vector<std::string> unread;
    for (const auto& name : FOrder) {
        if (FRead.count(name) == 0) {
            unread.push_back(name);
        }
    }
    return unread;
}

// A repeated name keeps its first place in FOrder but takes the last value, so Unread lists it at
// most once.
void TVectorCase::Set(const std::string& name, const std::string& value) {
    if (FValues.count(name) == 0) {
        FOrder.push_back(name);
    }
    FValues[name] = value;
}

std::vector<TVectorCase> ParseVectors(std::string_view text) {
    std::vector<TVectorCase> cases;
    std::string section;
    TVectorCase current;
    bool open = false;
    int lineNumber = 0;
    auto flush = [&] {
        if (open) {
            cases.push_back(std::move(current));
            // A moved-from case has unspecified contents, so the next one starts from a fresh
            // object.
            current = TVectorCase{};
            open = false;
        }
    };
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNumber;
        if (line.empty()) {
            flush();
            continue;
        }
        // Unlike a blank line, a comment line leaves the open case open.
        if (line.front() == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            flush();
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        // Only the first '=' splits: "Msg = a=b" gives the name "Msg" and the value "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            throw std::runtime_error("vector line " + std::to_string(lineNumber) + " has no '='");
        }
        if (!open) {
            // Section and Line are set at the first attribute, so a section line without
            // attributes yields no case.
            current.Section = section;
            current.Line = lineNumber;
            open = true;
        }
        current.Set(std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1))));
        if (end == text.size()) {
            break;
        }
    }
    flush();
    return cases;
}

std::vector<TVectorCase> ReadVectorFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return ParseVectors(buffer.str());
}

std::string ToHex(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(Digits[b >> 4]);
        out.push_back(Digits[b & 15]);
    }
    return out;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        throw std::runtime_error("odd-length hex: " + std::string(hex));
    }
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        throw std::runtime_error("bad hex: " + std::string(hex));
    };
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // The high digit comes first: "1f" gives 1 * 16 + 15 = 31.
        out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
    }
    return out;
}

}  // namespace halvik::test
