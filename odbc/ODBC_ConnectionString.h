#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "odbc/ODBC_DSN.h"

namespace halvik {

namespace odbc_keys_detail {
inline constexpr std::array<std::string_view, 1> StringTypesSynonyms = {"StringTypes"};
inline constexpr std::array<std::string_view, 3> OdbcBehaviorSynonyms = {"ODBCBehavior", "ODBC Behaviour",
                                                                         "ODBCBehaviour"};
inline constexpr std::array<std::string_view, 1> ConfigLibrarySynonyms = {"Config Library"};
}  // namespace odbc_keys_detail

// The keys the ODBC layer itself defines, in registration order (DRIVER first).
inline constexpr std::array<TSettingKey, 12> OdbcKeys = {{
    {"DRIVER", {}},
    {"DSN", {}},
    {"FILEDSN", {}},
    {"SAVEFILE", {}},
    {"Description", {}},
    {"AllowNullStringsInMetadata", {}},
    {"EmptyStringsAsNullInMetadata", {}},
    {"RegionalNumberSettings", {}},
    {"RegionalDateTimeSettings", {}},
    {"String Types", odbc_keys_detail::StringTypesSynonyms},
    {"ODBC Behavior", odbc_keys_detail::OdbcBehaviorSynonyms},
    {"ConfigLibrary", odbc_keys_detail::ConfigLibrarySynonyms},
}};

std::span<const TSettingKey> ODBCSettingKeys();

// A driver's keys: the ODBC layer's keys first, then the driver's own.
template <size_t N>
constexpr std::array<TSettingKey, OdbcKeys.size() + N> WithOdbcKeys(const std::array<TSettingKey, N>& own) {
    std::array<TSettingKey, OdbcKeys.size() + N> keys{};
    for (size_t i = 0; i < OdbcKeys.size(); ++i) {
        keys[i] = OdbcKeys[i];
    }
    for (size_t i = 0; i < N; ++i) {
        keys[OdbcKeys.size() + i] = own[i];
    }
    return keys;
}

// What SQLDriverConnect takes out of a connection string before it is applied.
struct TDataSourceKeys {
    std::string Driver;    // the DRIVER value; the pair stays in Rest
    std::string DSN;       // removed from Rest
    std::string FileDSN;   // removed from Rest
    std::string SaveFile;  // removed from Rest
    std::string Rest;      // the other pairs as name=value; text
};

// Splits a connection string into name=value pairs separated by ";". Values may be given
// in braces ("}}" stands for "}"; ";", "=" and quotes inside belong to the value) or in
// double quotes (a doubled quote for one). Pairs with an empty value are dropped from Rest;
// a braced value loses its braces and is written quoted when it needs it. A name may repeat:
// the last value wins when the pairs are applied.
// Throws Exception for a pair without a name or an unterminated value.
TDataSourceKeys SplitDataSourceKeys(std::string_view text);

// A boolean key's value: "True"/"False", "Yes"/"No" and numbers (non-zero is true) in any
// letter case; anything else, or no value, is defaultValue.
bool ReadSettingBoolean(const std::string* text, bool defaultValue) noexcept;

// The keys whose values are passwords: they travel encoded in the out connection string.
bool IsPasswordKey(std::string_view canonicalName) noexcept;

// The encoded form of a password in a connection string: "$" payload "$" form check "$",
// the check being the 32-bit HashString of the password (8 hex digits, little-endian bytes).
// Form "A" for printable ASCII (a position-shifted substitution that never produces ";",
// "=", quotes, braces or blanks), "W" for anything else (hex of the bytes masked by the check).
std::string EncodePassword(std::string_view password);
// The password an encoded text stands for; empty when the text is not in the encoded form or
// its check does not match (the text is then a password as it stands).
std::string DecodePassword(std::string_view text);

// The connection string a connection applies: every pair looked up among the connection's
// keys by name or synonym (any letter case); a repeated key takes the last value; a pair no
// key knows is dropped and remembered. Encoded passwords are decoded as they are read.
// Values (passwords included) are wiped when the builder goes.
class TODBCConnectionStringBuilder {
public:
    explicit TODBCConnectionStringBuilder(std::span<const TSettingKey> keys);
    ~TODBCConnectionStringBuilder();

    TODBCConnectionStringBuilder(const TODBCConnectionStringBuilder&) = delete;
    TODBCConnectionStringBuilder& operator=(const TODBCConnectionStringBuilder&) = delete;

    // Replaces every value by the pairs of text. Throws Exception for text that cannot be
    // split; the builder is then left empty.
    void Parse(std::string_view text);
    // Sets one key (canonical name) directly; an empty value clears it.
    void SetValue(std::string_view canonicalName, std::string value);

    // Whether the last Parse dropped a pair no key knows, and the first such name.
    bool DroppedPair() const noexcept { return !FDroppedName.empty(); }
    const std::string& DroppedName() const noexcept { return FDroppedName; }

    // The value of a key given by its canonical name; null when the text did not give it.
    const std::string* Find(std::string_view canonicalName) const noexcept;
    std::span<const TSettingKey> Keys() const noexcept { return FKeys; }
    // The value of key number index (registration order); null when not given.
    const std::string* ValueAt(size_t index) const noexcept;

    // The complete connection string: each key that has a value, once, under its canonical
    // name, in registration order; passwords encoded; values quoted when they need it.
    // Given to Parse again, it sets the same values.
    std::string Build() const;

private:
    std::optional<size_t> IndexOf(std::string_view name) const noexcept;
    void Clear() noexcept;

    std::span<const TSettingKey> FKeys;
    std::vector<std::optional<std::string>> FValues;  // by key index
    std::string FDroppedName;
};

}  // namespace halvik
