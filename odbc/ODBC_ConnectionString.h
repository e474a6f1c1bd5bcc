#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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
// in braces ("}}" stands for "}") or in double quotes (a doubled quote for one). Pairs with
// an empty value are dropped from Rest; a braced value loses its braces.
// Throws Exception for a pair without a name, a repeated name or an unterminated value.
TDataSourceKeys SplitDataSourceKeys(std::string_view text);

}  // namespace halvik
