#include "odbc/ODBC_ConnectionString.h"

#include <array>
#include <vector>

#include "base/Exceptions.h"

namespace halvik {

namespace {

struct TPair {
    std::string Name;
    std::string Value;
    bool Braced = false;
};

constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Reads a value that starts with an opening delimiter at text[pos]; "}}" or a doubled
// quote stands for the closing delimiter itself. pos ends after the closing delimiter.
std::string ReadDelimited(std::string_view text, size_t& pos, char close) {
    std::string value;
    ++pos;
    while (pos < text.size()) {
        const char c = text[pos++];
        if (c != close) {
            value += c;
            continue;
        }
        if (pos < text.size() && text[pos] == close) {
            value += close;
            ++pos;
            continue;
        }
        return value;
    }
    throw Exception("Unterminated value in the connection string");
}

std::vector<TPair> SplitPairs(std::string_view text) {
    std::vector<TPair> pairs;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find_first_of(";=", pos);
        if (end == std::string_view::npos || text[end] == ';') {
            const std::string_view lone =
                Trim(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
            if (!lone.empty()) {
                throw Exception("Missing \"=\" after \"" + std::string(lone) + "\" in the connection string");
            }
            pos = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        TPair pair;
        pair.Name = std::string(Trim(text.substr(pos, end - pos)));
        if (pair.Name.empty()) {
            throw Exception("A value without a name in the connection string");
        }
        for (const TPair& previous : pairs) {
            if (EqualsIgnoreCase(previous.Name, pair.Name)) {
                throw Exception("The key \"" + pair.Name + "\" is given twice in the connection string");
            }
        }
        pos = end + 1;
        while (pos < text.size() && IsBlank(text[pos])) {
            ++pos;
        }
        if (pos < text.size() && (text[pos] == '{' || text[pos] == '"')) {
            pair.Braced = text[pos] == '{';
            pair.Value = ReadDelimited(text, pos, pair.Braced ? '}' : '"');
            while (pos < text.size() && IsBlank(text[pos])) {
                ++pos;
            }
            if (pos < text.size() && text[pos] != ';') {
                throw Exception("Unexpected text after the value of \"" + pair.Name + "\"");
            }
            ++pos;
        } else {
            const size_t valueEnd = text.find(';', pos);
            pair.Value =
                std::string(Trim(text.substr(pos, valueEnd == text.npos ? text.npos : valueEnd - pos)));
            pos = valueEnd == text.npos ? text.size() : valueEnd + 1;
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

}  // namespace

std::span<const TSettingKey> ODBCSettingKeys() {
    return OdbcKeys;
}

TDataSourceKeys SplitDataSourceKeys(std::string_view text) {
    TDataSourceKeys keys;
    for (TPair& pair : SplitPairs(text)) {
        if (EqualsIgnoreCase(pair.Name, "DSN")) {
            keys.DSN = std::move(pair.Value);
            continue;
        }
        if (EqualsIgnoreCase(pair.Name, "FILEDSN")) {
            keys.FileDSN = std::move(pair.Value);
            continue;
        }
        if (EqualsIgnoreCase(pair.Name, "SAVEFILE")) {
            keys.SaveFile = std::move(pair.Value);
            continue;
        }
        if (EqualsIgnoreCase(pair.Name, "DRIVER")) {
            keys.Driver = pair.Value;
        } else if (pair.Value.empty()) {
            continue;
        }
        keys.Rest += pair.Name;
        keys.Rest += '=';
        keys.Rest += QuoteSettingValue(pair.Value);
        keys.Rest += ';';
    }
    return keys;
}

}  // namespace halvik
