#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvik::test {

// One case of a vector file: the section it sits in ("[SHA-256]"), its attributes
// ("Key = 0011..."), and the line where it starts. Attributes that a test never reads
// are reported by Unread(), so a typo in a file cannot silently skip a check.
class TVectorCase {
public:
    std::string Section;
    int Line = 0;

    bool Has(const std::string& name) const { return FValues.count(name) != 0; }

    // The text of an attribute; throws std::runtime_error when it is missing.
    const std::string& Text(const std::string& name) const;

    // An attribute as hex bytes (an empty value is empty); throws on bad hex.
    std::vector<uint8_t> Bytes(const std::string& name) const;

    // An attribute as a decimal number.
    long long Number(const std::string& name) const;

    // Names of attributes nobody read, in file order.
    std::vector<std::string> Unread() const;

    void Set(const std::string& name, const std::string& value);

private:
    std::map<std::string, std::string> FValues;
    std::vector<std::string> FOrder;
    mutable std::set<std::string> FRead;
};

// Reads the common vector format: "[Section]" lines, "Name = value" lines, a blank line
// between cases, "#" comments; CR LF line ends are accepted (NIST response files).
// Section lines of the form "[Name = value]" (NIST parameters) are kept as the section
// text. Throws std::runtime_error when the file cannot be read.
std::vector<TVectorCase> ReadVectorFile(const std::string& path);
std::vector<TVectorCase> ParseVectors(std::string_view text);

// Lower-case hex of bytes, for messages.
std::string ToHex(std::span<const uint8_t> bytes);
std::vector<uint8_t> FromHex(std::string_view hex);

}  // namespace halvik::test
