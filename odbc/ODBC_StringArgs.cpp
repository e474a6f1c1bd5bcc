/*
 * Copies strings between application buffers and std::string and stores their lengths in
 * application variables. StringArgOut reports the full length as 32 bits; StoreLength then narrows
 * it to the variable's width, so either one can give 01004 on its own.
 */
#include "odbc/ODBC_StringArgs.h"

#include <cstring>
#include <limits>

namespace halvik {

TSQLState StringArgIn(const SQLCHAR* text, SQLINTEGER length, std::string& out) {
    out.clear();
    if (text == nullptr) {
        return TSQLState::ssHY009;
    }
    const char* bytes = reinterpret_cast<const char*>(text);
    if (length == SQL_NTS) {
        out.assign(bytes);
        return TSQLState::ssSuccess;
    }
    if (length < 0) {
        return TSQLState::ssHY090;
    }
    if (length > 0) {
        out.assign(bytes, static_cast<size_t>(length));
    }
    return TSQLState::ssSuccess;
}

TSQLState StringArgOut(std::string_view value, void* buffer, SQLINTEGER bufferLength,
                       SQLINTEGER& fullLength) {
    // Set before any return, so a null buffer serves as a length query, and HY090 and 01004 still
    // come with the full length.
    fullLength = static_cast<SQLINTEGER>(value.size());
    if (buffer == nullptr) {
        return TSQLState::ssSuccess;
    }
    if (bufferLength < 0) {
        return TSQLState::ssHY090;
    }
    if (bufferLength == 0) {
        return TSQLState::ss01004;
    }
    char* target = static_cast<char*>(buffer);
    const auto room = static_cast<size_t>(bufferLength);
    // Equality counts as too small because the terminator needs a byte too: 5 bytes into a buffer
    // of 5 arrive as 4 and a zero, and only 6 take them whole.
    if (value.size() >= room) {
        if (room > 1) {
            std::memcpy(target, value.data(), room - 1);
        }
        target[room - 1] = '\0';
        return TSQLState::ss01004;
    }
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!value.empty()) {
        std::memcpy(target, value.data(), value.size());
    }
    target[value.size()] = '\0';
    return TSQLState::ssSuccess;
}

TSQLState StoreLength(SQLSMALLINT* target, SQLINTEGER length) noexcept {
    if (target == nullptr) {
        return TSQLState::ssSuccess;
    }
    constexpr SQLSMALLINT Largest = std::numeric_limits<SQLSMALLINT>::max();
    if (length > Largest) {
        *target = Largest;
        return TSQLState::ss01004;
    }
    *target = static_cast<SQLSMALLINT>(length);
    return TSQLState::ssSuccess;
}

TSQLState StoreLength(SQLINTEGER* target, SQLINTEGER length) noexcept {
    if (target != nullptr) {
        *target = length;
    }
    return TSQLState::ssSuccess;
}

}  // namespace halvik
