#pragma once

// Handle classes for the unit tests: the driver's ASE environment, with a connection that
// connects to a fake server link (FakeServerLink.h), so that statements and descriptors can
// be allocated and what would reach a server can be seen.

#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Frame.h"
#include "tests/odbc/FakeServerLink.h"

namespace halvik::test {

class TTestConnection : public TODBCASEConnection {
public:
    using TODBCASEConnection::TODBCASEConnection;

    // Test hook: the fake link, once the connection made it.
    TFakeServerLink* FakeLink() const noexcept { return static_cast<TFakeServerLink*>(Link()); }

protected:
    std::unique_ptr<TODBCServerLink> MakeServerLink() override { return std::make_unique<TFakeServerLink>(); }
};

class TTestEnvironment : public TODBCASEEnvironment {
public:
    static std::shared_ptr<TODBCEnvironment> Make() { return std::make_shared<TTestEnvironment>(); }

protected:
    std::shared_ptr<TODBCConnection> MakeConnection() override {
        return std::make_shared<TTestConnection>(
            std::static_pointer_cast<TODBCEnvironment>(shared_from_this()));
    }
};

// One diagnostic record as the application reads it.
struct TDiagRecord {
    std::string State;
    std::string Message;

    bool operator==(const TDiagRecord&) const = default;
};

inline void PrintTo(const TDiagRecord& record, std::ostream* os) {
    *os << record.State << " " << record.Message;
}

// Every record of a handle through SQLGetDiagRec, in order.
inline std::vector<TDiagRecord> ReadDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::vector<TDiagRecord> records;
    for (SQLSMALLINT number = 1;; ++number) {
        SQLCHAR state[6] = {};
        SQLCHAR message[1024] = {};
        SQLINTEGER native = -1;
        SQLSMALLINT length = 0;
        const SQLRETURN rc =
            SQLGetDiagRec(handleType, handle, number, state, &native, message, sizeof(message), &length);
        if (rc != SQL_SUCCESS) {
            break;
        }
        records.push_back({reinterpret_cast<char*>(state), reinterpret_cast<char*>(message)});
    }
    return records;
}

// An environment (version set), a connection made "connected" through SQLDriverConnect and
// a statement, all through the exports; freed at the end.
struct THandleTree {
    SQLHENV Env = nullptr;
    SQLHDBC Dbc = nullptr;
    SQLHSTMT Stmt = nullptr;

    explicit THandleTree(SQLINTEGER odbcVersion = SQL_OV_ODBC3, bool connect = true,
                         TEnvironmentFactory environmentClass = &TTestEnvironment::Make) {
        RegisterDriverClasses(environmentClass);
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION,
                      reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(odbcVersion)), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc);
        if (connect) {
            SQLCHAR text[] = "Server=127.0.0.1";
            SQLDriverConnect(Dbc, nullptr, text, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
            SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt);
        }
    }
    ~THandleTree() {
        if (Env != nullptr) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
        }
    }
    THandleTree(const THandleTree&) = delete;
    THandleTree& operator=(const THandleTree&) = delete;
};

}  // namespace halvik::test
