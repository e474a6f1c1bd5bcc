#pragma once

// The SQLSTATEs of a handle's diagnostic records, in order, as the ODBC API reports them (through
// whatever SQLGetDiagRec the test links: the driver manager's or the driver's own).

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

namespace halvik::test {

// natives, when given, receives each record's native error number.
inline std::vector<std::string> States(SQLSMALLINT type, SQLHANDLE handle, std::vector<SQLINTEGER>* natives = nullptr) {
    std::vector<std::string> states;
    for (SQLSMALLINT n = 1;; ++n) {
        SQLCHAR state[6] = {};
        SQLCHAR message[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, n, state, &native, message, sizeof(message), &length))) {
            break;
        }
        states.push_back(reinterpret_cast<char*>(state));
        if (natives != nullptr) {
            natives->push_back(native);
        }
    }
    return states;
}

}  // namespace halvik::test
