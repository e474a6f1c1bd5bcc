#pragma once

// Names of object identifiers: the short labels of distinguished names ("CN", "O", ...),
// algorithm names ("sha256", "RSA") and extension names ("Subject Alternative Name").
// The table is constant and its index is built on first use, so lookups need no lock.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace halvik {

// The description of a dotted OID (ASCII case ignored), empty text when it has none.
std::string GetOIDDescription(std::string_view oid);

// The OID of the first row, in OID text order, whose description equals the text without
// regard to ASCII case ("RSA" gives 1.2.840.113549.1.1.1); empty text when there is none.
std::string GetOIDByDescription(std::string_view description);

// The table's rows (OID, description) in table order, for listing them; an index past the
// end gives an empty pair.
size_t OIDDescriptionCount();
std::pair<std::string_view, std::string_view> OIDDescriptionRow(size_t index);

}  // namespace halvik
