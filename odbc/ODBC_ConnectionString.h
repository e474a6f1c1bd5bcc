#pragma once

#include <span>
#include <string>
#include <string_view>

#include "odbc/ODBC_DSN.h"

namespace halvik {

// The keys the ODBC layer itself defines, in registration order (DRIVER first).
std::span<const TSettingKey> ODBCSettingKeys();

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
