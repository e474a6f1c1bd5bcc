/*
 * Parses, normalises and rebuilds connection strings. SplitPairs turns text into name and value
 * pairs for two users: SplitDataSourceKeys, which takes the data source names out and re-quotes
 * the rest, and TODBCConnectionStringBuilder, which files each value under the index of its key.
 * SetValue decodes encoded passwords on the way in and Build encodes them on the way out, so the
 * builder holds plain text between the two. The encoder and decoder share one substitution table,
 * one escape table and one mask rule, and must be changed together. Text that may hold a password
 * is wiped at several points before it is released.
 */
#include "odbc/ODBC_ConnectionString.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/CRFunctions.h"
#include "base/Exceptions.h"
#include "crypto/SecureMemory.h"

namespace halvik {

namespace {

// One parsed pair. Declaring the moves removes the copy operations, so a value can't be duplicated
// by accident, and the destructor wipes whatever value was not moved out.
struct TPair {
    std::string Name;
    std::string Value;
    bool Braced = false;

    TPair() = default;
    TPair(TPair&&) noexcept = default;
    TPair& operator=(TPair&&) noexcept = default;
    ~TPair() { SecureWipe(Value.data(), Value.size()); }
};

// Wipes before clearing: clear() alone only resets the length and would leave the characters in
// the buffer.
void WipeText(std::string& text) noexcept {
    SecureWipe(text.data(), text.size());
    text.clear();
}

constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimBlank(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Folds ASCII letters only, by adding 32 ('A' 65 becomes 'a' 97), so the result doesn't depend on
// the locale; other bytes must match exactly.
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
    // With close '}', the text {a}}b} gives a}b: the first '}' is followed by another and yields
    // one, the last stands alone and ends the value.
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

// Each turn of the loop consumes one pair or one blank stretch up to a ';'. Names come back
// trimmed and never empty, in text order, with repeats kept for the caller to resolve.
std::vector<TPair> SplitPairs(std::string_view text) {
    std::vector<TPair> pairs;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find_first_of(";=", pos);
        // No '=' comes before the next ';' or the end. Blank stretches such as ";;" or a trailing
        // ";" are accepted; anything else is a name without a value.
        if (end == std::string_view::npos || text[end] == ';') {
            const std::string_view lone =
                TrimBlank(text.substr(pos, end == std::string_view::npos ? text.npos : end - pos));
            if (!lone.empty()) {
                throw Exception("Missing \"=\" after \"" + std::string(lone) + "\" in the connection string");
            }
            pos = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        TPair pair;
        pair.Name = std::string(TrimBlank(text.substr(pos, end - pos)));
        if (pair.Name.empty()) {
            throw Exception("A value without a name in the connection string");
        }
        pos = end + 1;
        while (pos < text.size() && IsBlank(text[pos])) {
            ++pos;
        }
        // A delimiter counts only as the first non-blank character of the value; later in an
        // unquoted value, braces and quotes are ordinary characters.
        if (pos < text.size() && (text[pos] == '{' || text[pos] == '"')) {
            pair.Braced = text[pos] == '{';
            pair.Value = ReadDelimited(text, pos, pair.Braced ? '}' : '"');
            while (pos < text.size() && IsBlank(text[pos])) {
                ++pos;
            }
            if (pos < text.size() && text[pos] != ';') {
                throw Exception("Unexpected text after the value of \"" + pair.Name + "\"");
            }
            // Steps over the ';'. At the end of the text this leaves pos one past the size, which
            // still ends the loop.
            ++pos;
        } else {
            // Only ';' ends an unquoted value, so a=b=c; gives the name a and the value b=c.
            const size_t valueEnd = text.find(';', pos);
            pair.Value =
                std::string(TrimBlank(text.substr(pos, valueEnd == text.npos ? text.npos : valueEnd - pos)));
            pos = valueEnd == text.npos ? text.size() : valueEnd + 1;
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole program.
std::span<const TSettingKey> ODBCSettingKeys() {
    return OdbcKeys;
}

// Names are matched without regard to letter case. A repeated DSN, FILEDSN, SAVEFILE or DRIVER
// overwrites the earlier field, even with an empty value.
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
            // Copied, not moved, because the value is still needed for Rest below. An empty DRIVER
            // also takes this branch and is therefore kept in Rest, unlike other empty pairs.
            keys.Driver = pair.Value;
        } else if (pair.Value.empty()) {
            continue;
        }
        keys.Rest += pair.Name;
        keys.Rest += '=';
        // SplitPairs has removed the delimiters, so the value must be quoted again or a ';' inside
        // it would split Rest in the wrong place.
        keys.Rest += QuoteSettingValue(pair.Value);
        keys.Rest += ';';
    }
    return keys;
}

// ---- Encoded passwords ----

namespace {

constexpr int FirstPrintable = 32;
constexpr int LastPrintable = 126;
constexpr int PrintableCount = LastPrintable - FirstPrintable + 1;  // 95

// The substitution of the "A" form: a fixed permutation of the printable characters.
constexpr char Substitute(int code) {
    // 37 shares no factor with 95, so no two codes get the same image. For 'A' (65): 33 * 37 + 11
    // = 1232, which is 92 modulo 95, giving 124, '|'.
    return static_cast<char>(FirstPrintable + ((code - FirstPrintable) * 37 + 11) % PrintableCount);
}

// Images that would need quoting in a connection string (or are the escape itself) are
// written as the grave accent followed by a partner; each partner is unique.
struct TEscape {
    char Image;
    char Partner;
};
constexpr std::array<TEscape, 8> Escapes = {{
    {'`', '0'},
    {';', '1'},
    {'{', '2'},
    {'}', '3'},
    {'=', '4'},
    {'"', '5'},
    {' ', '6'},
    {'\'', '7'},
}};

// Forward is indexed by code minus FirstPrintable and holds the image; Inverse is indexed by image
// minus FirstPrintable and holds the full code, not an offset.
struct TSubstitutionTables {
    std::array<char, PrintableCount> Forward{};
    std::array<int, PrintableCount> Inverse{};
};

constexpr TSubstitutionTables MakeSubstitutionTables() {
    TSubstitutionTables tables;
    for (int code = FirstPrintable; code <= LastPrintable; ++code) {
        const char image = Substitute(code);
        tables.Forward[code - FirstPrintable] = image;
        tables.Inverse[image - FirstPrintable] = code;
    }
    return tables;
}

constexpr TSubstitutionTables Substitution = MakeSubstitutionTables();

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, uint8_t byte) {
    out += HexDigits[byte >> 4];
    out += HexDigits[byte & 0x0F];
}

// Writes the lowest byte first: 0x12345678 becomes 78563412. The result is always 8 characters,
// which DecodePassword's fixed offsets rely on.
std::string CheckText(uint32_t check) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        AppendHexByte(text, static_cast<uint8_t>(check >> (8 * i)));
    }
    return text;
}

// Folds the two halves of the check together: 0x12345678 gives 0x1234 ^ 0x5678 = 0x444C.
uint16_t WideMask(uint32_t check) noexcept {
    return static_cast<uint16_t>((check >> 16) ^ (check & 0xFFFF));
}

bool IsPrintableText(std::string_view text) noexcept {
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (code < FirstPrintable || code > LastPrintable) {
            return false;
        }
    }
    return true;
}

// Undoes form "A": resolve the escape, look up the inverse, then take off the position shift.
// Malformed input gives nullopt, while an empty payload gives an empty string.
std::optional<std::string> DecodeSubstitution(std::string_view payload) {
    std::string decoded;
    int position = 0;
    for (size_t i = 0; i < payload.size(); ++i) {
        char image = payload[i];
        if (image == '`') {
            // An escape character at the very end has no partner, so the payload is malformed.
            if (++i == payload.size()) {
                return std::nullopt;
            }
            const char partner = payload[i];
            const TEscape* found = nullptr;
            for (const TEscape& escape : Escapes) {
                if (escape.Partner == partner) {
                    found = &escape;
                }
            }
            if (found == nullptr) {
                return std::nullopt;
            }
            image = found->Image;
        }
        const auto code = static_cast<unsigned char>(image);
        if (code < FirstPrintable || code > LastPrintable) {
            return std::nullopt;
        }
        // Counts decoded characters, not payload characters, so an escape pair advances it by one,
        // in step with EncodePassword.
        ++position;
        int original = Substitution.Inverse[code - FirstPrintable] - position % PrintableCount;
        // Wraps back into the printable range: a shifted code of 32 at position 1 gives 31, then
        // 126, the '~' that was encoded.
        while (original < FirstPrintable) {
            original += PrintableCount;
        }
        decoded += static_cast<char>(original);
    }
    return decoded;
}

std::optional<std::string> DecodeWide(std::string_view payload, uint16_t mask) {
    if (payload.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string decoded;
    for (size_t i = 0; i < payload.size(); i += 4) {
        int digits[4];
        for (int k = 0; k < 4; ++k) {
            digits[k] = HexDigitValue(payload[i + k]);
            if (digits[k] < 0) {
                return std::nullopt;
            }
        }
        // The first two digits are the low byte. With mask 0x444C, A544 reads as 0x44A5 and
        // unmasks to 0x00E9.
        const auto unit =
            static_cast<uint16_t>(((digits[0] << 4 | digits[1]) | (digits[2] << 4 | digits[3]) << 8) ^ mask);
        // The encoder widens single bytes, so a unit whose high byte doesn't unmask to zero can't
        // have come from it with this mask.
        if (unit > 0xFF) {
            return std::nullopt;
        }
        decoded += static_cast<char>(unit);
    }
    return decoded;
}

}  // namespace

bool ReadSettingBoolean(const std::string* text, bool defaultValue) noexcept {
    if (text == nullptr) {
        return defaultValue;
    }
    if (EqualsIgnoreCase(*text, "true") || EqualsIgnoreCase(*text, "yes")) {
        return true;
    }
    if (EqualsIgnoreCase(*text, "false") || EqualsIgnoreCase(*text, "no")) {
        return false;
    }
    // Looks at the digits without converting them, so a number of any length can't overflow: "00"
    // is false and "010" true. A sign, a blank or an empty text leads to defaultValue.
    bool digits = !text->empty();
    bool nonZero = false;
    for (const char c : *text) {
        digits = digits && c >= '0' && c <= '9';
        nonZero = nonZero || (c >= '1' && c <= '9');
    }
    return digits ? nonZero : defaultValue;
}

// Compares canonical names only; a synonym must be resolved through IndexOf first, as SetValue and
// Build do.
bool IsPasswordKey(std::string_view canonicalName) noexcept {
    constexpr std::array<std::string_view, 5> PasswordKeys = {
        "Password", "SSH Password", "SSH Client Key Password", "Http Password", "Proxy Password"};
    for (const std::string_view key : PasswordKeys) {
        if (EqualsIgnoreCase(key, canonicalName)) {
            return true;
        }
    }
    return false;
}

std::string EncodePassword(std::string_view password) {
    const uint32_t check = HashString(password, 0);
    std::string payload;
    char form = 'A';
    if (IsPrintableText(password)) {
        int position = 0;
        for (const char c : password) {
            ++position;
            // The shift grows with the position, so equal characters get different images: "aa"
            // shifts to 98 and 99 and becomes "n4". It repeats after 95 characters, and the loop
            // below wraps codes above 126.
            int shifted = static_cast<unsigned char>(c) + position % PrintableCount;
            while (shifted > LastPrintable) {
                shifted -= PrintableCount;
            }
            const char image = Substitution.Forward[shifted - FirstPrintable];
            const TEscape* escape = nullptr;
            for (const TEscape& candidate : Escapes) {
                if (candidate.Image == image) {
                    escape = &candidate;
                }
            }
            if (escape != nullptr) {
                payload += '`';
                payload += escape->Partner;
            } else {
                payload += image;
            }
        }
    } else {
        // The 8-bit text's bytes, one 16-bit unit each, masked, little-endian.
        form = 'W';
        const uint16_t mask = WideMask(check);
        for (const char c : password) {
            const auto unit = static_cast<uint16_t>(static_cast<unsigned char>(c) ^ mask);
            AppendHexByte(payload, static_cast<uint8_t>(unit & 0xFF));
            AppendHexByte(payload, static_cast<uint8_t>(unit >> 8));
        }
    }
    // The frame adds 12 characters to the payload. An empty password gives exactly 12, which
    // DecodePassword doesn't accept as encoded.
    std::string encoded = "$" + payload + "$" + form + CheckText(check) + "$";
    WipeText(payload);
    return encoded;
}

std::string DecodePassword(std::string_view text) {
    const size_t length = text.size();
    // The frame is located from the end of the text, because a form "A" payload may itself contain
    // '$'.
    if (length <= 12 || text.front() != '$' || text[length - 11] != '$' || text.back() != '$') {
        return {};
    }
    uint32_t check = 0;
    for (int i = 0; i < 4; ++i) {
        const int high = HexDigitValue(text[length - 9 + 2 * i]);
        const int low = HexDigitValue(text[length - 8 + 2 * i]);
        if (high < 0 || low < 0) {
            return {};
        }
        check |= static_cast<uint32_t>(high << 4 | low) << (8 * i);
    }
    const char form = text[length - 10];
    const std::string_view payload = text.substr(1, length - 12);
    std::optional<std::string> decoded;
    if (form == 'A') {
        decoded = DecodeSubstitution(payload);
    } else if (form == 'W') {
        // The mask comes from the check carried in the text; the hash comparison below then
        // confirms both. An unknown form leaves decoded unset and fails there too.
        decoded = DecodeWide(payload, WideMask(check));
    }
    if (!decoded || HashString(*decoded, 0) != check) {
        if (decoded) {
            WipeText(*decoded);
        }
        return {};
    }
    // decoded is an optional, so returning *decoded without the move would make another copy of
    // the password.
    return std::move(*decoded);
}

// ---- TODBCConnectionStringBuilder ----

TODBCConnectionStringBuilder::TODBCConnectionStringBuilder(std::span<const TSettingKey> keys)
    : FKeys(keys), FValues(keys.size()) {}

TODBCConnectionStringBuilder::~TODBCConnectionStringBuilder() {
    Clear();
}

void TODBCConnectionStringBuilder::Clear() noexcept {
    for (std::optional<std::string>& value : FValues) {
        if (value) {
            WipeText(*value);
            // An unset slot means "not given"; a wiped but still present string would be reported
            // by ValueAt as an empty value. FValues keeps its size, so it stays parallel to FKeys.
            value.reset();
        }
    }
    FDroppedName.clear();
}

// The first key in registration order whose name or synonym matches wins. FKeys is only a view, so
// the key table must outlive the builder.
std::optional<size_t> TODBCConnectionStringBuilder::IndexOf(std::string_view name) const noexcept {
    for (size_t i = 0; i < FKeys.size(); ++i) {
        if (EqualsIgnoreCase(FKeys[i].Name, name)) {
            return i;
        }
        for (const std::string_view synonym : FKeys[i].Synonyms) {
            if (EqualsIgnoreCase(synonym, name)) {
                return i;
            }
        }
    }
    return std::nullopt;
}

void TODBCConnectionStringBuilder::Parse(std::string_view text) {
    Clear();
    std::vector<TPair> pairs;
    try {
        pairs = SplitPairs(text);
    } catch (...) {
        Clear();
        throw;
    }
    for (TPair& pair : pairs) {
        const std::optional<size_t> index = IndexOf(pair.Name);
        if (!index) {
            // An empty FDroppedName means nothing was dropped, which works because SplitPairs
            // rejects empty names.
            if (FDroppedName.empty()) {
                FDroppedName = pair.Name;
            }
            continue;
        }
        // Passing through SetValue makes the last repeat win; a later empty value therefore unsets
        // the key again.
        SetValue(FKeys[*index].Name, std::move(pair.Value));
    }
}

// Takes the value by copy or move, so the local string can be wiped here when the key is unknown.
void TODBCConnectionStringBuilder::SetValue(std::string_view canonicalName, std::string value) {
    const std::optional<size_t> index = IndexOf(canonicalName);
    if (!index) {
        WipeText(value);
        return;
    }
    std::optional<std::string>& slot = FValues[*index];
    if (slot) {
        WipeText(*slot);
        slot.reset();
    }
    // Empty values are never stored, so a present slot always holds text.
    if (value.empty()) {
        return;
    }
    if (IsPasswordKey(FKeys[*index].Name)) {
        std::string decoded = DecodePassword(value);
        // An empty result means the text was not a valid encoded password, and it is kept as
        // typed.
        if (!decoded.empty()) {
            WipeText(value);
            value = std::move(decoded);
        }
    }
    slot = std::move(value);
}

// The pointer refers into FValues: don't keep it across a later Parse or SetValue, or beyond the
// builder's life.
const std::string* TODBCConnectionStringBuilder::Find(std::string_view canonicalName) const noexcept {
    const std::optional<size_t> index = IndexOf(canonicalName);
    return index ? ValueAt(*index) : nullptr;
}

const std::string* TODBCConnectionStringBuilder::ValueAt(size_t index) const noexcept {
    return index < FValues.size() && FValues[index] ? &*FValues[index] : nullptr;
}

std::string TODBCConnectionStringBuilder::Build() const {
    std::string text;
    for (size_t i = 0; i < FKeys.size(); ++i) {
        const std::string* value = ValueAt(i);
        if (value == nullptr) {
            continue;
        }
        text += FKeys[i].Name;
        text += '=';
        // Encoded passwords skip QuoteSettingValue: their characters include no ';', quote, brace
        // or blank, so Parse reads them back as an unquoted value.
        if (IsPasswordKey(FKeys[i].Name)) {
            std::string encoded = EncodePassword(*value);
            text += encoded;
            WipeText(encoded);
        } else {
            text += QuoteSettingValue(*value);
        }
        text += ';';
    }
    return text;
}

}  // namespace halvik
