#pragma once

#include <sql.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "odbc/ODBC_Errors.h"

namespace halvik {

// Text crosses the boundary as 8-bit bytes, unconverted; every length counts bytes.
// Both routines return a state instead of throwing; the calling export posts it.

// Takes an application string in. text null: HY009. length below 0 and not SQL_NTS:
// HY090. SQL_NTS: up to the first zero byte. Otherwise exactly length bytes, zero bytes
// included. out is emptied first.
TSQLState StringArgIn(const SQLCHAR* text, SQLINTEGER length, std::string& out);

// Hands a string back. fullLength always receives the value's length in bytes (without the
// terminator). buffer null: success, nothing written. bufferLength below 0: HY090;
// 0: 01004; too small: the first bufferLength - 1 bytes and a terminator, 01004.
// Truncation cuts at a byte count, even inside a multi-byte character.
TSQLState StringArgOut(std::string_view value, void* buffer, SQLINTEGER bufferLength, SQLINTEGER& fullLength);

// Stores a 32-bit length into an application's length variable of the width its ODBC
// signature gives. A length a 16-bit variable cannot hold is stored as 32767 (never wrapped)
// and gives 01004, which the caller posts: no buffer a 16-bit length describes holds the value
// whole. Otherwise, and for a null pointer (nothing stored), success.
TSQLState StoreLength(SQLSMALLINT* target, SQLINTEGER length) noexcept;
TSQLState StoreLength(SQLINTEGER* target, SQLINTEGER length) noexcept;

}  // namespace halvik
