/*
 * Wipes the connection settings' values on destruction and finds server keys by exact name.
 */
#include "odbc/ODBC_ServerLink.h"

#include "crypto/SecureMemory.h"

namespace halvik {

TServerLinkSettings::~TServerLinkSettings() {
    // Every value is wiped, whatever its key.
    for (auto& [name, value] : Keys) {
        SecureWipe(value.data(), value.size());
    }
    SecureWipe(Password.data(), Password.size());
}

// The first duplicate wins; the pointer holds only until Keys changes.
const std::string* TServerLinkSettings::Find(std::string_view key) const noexcept {
    for (const auto& [name, value] : Keys) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

TODBCServerLink::~TODBCServerLink() = default;

}  // namespace halvik
