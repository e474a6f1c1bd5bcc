#pragma once

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {

// A suite whose tests work through a cursor on one connection (Dbc, Stmt) and look at the
// server's rows, or change them behind the cursor, through a second one (Other, OtherStmt),
// both through the driver manager to the suite's test server. Each test gets a table name of
// its own (Table: the prefix and the test's name).
template <typename Suite>
class TwoConnectionSuite : public ServerSuite<Suite> {
protected:
    // Registers the data source and connects both; the derived suite's SetUp calls it.
    void ConnectBoth(const std::string& dataSource, const std::string& tablePrefix) {
        auto& server = *ServerSuite<Suite>::Server;
        ASSERT_TRUE(server.IsRunning()) << server.StartError();
        FSetup.AddDataSource(dataSource,
                             {{"Server", server.Host()}, {"Port", std::to_string(server.Port())}, {"UID", server.User()}});
        const std::string connect = "DSN=" + dataSource + ";PWD=" + server.Password() + ";";
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, connect));
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(OtherEnv, Other, connect));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Other, &OtherStmt), SQL_SUCCESS);
        Table = tablePrefix + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : Table) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
    }

    void TearDown() override {
        for (SQLHSTMT stmt : {Stmt, OtherStmt}) {
            if (stmt != SQL_NULL_HSTMT) {
                SQLFreeHandle(SQL_HANDLE_STMT, stmt);
            }
        }
        DisconnectDriver(Env, Dbc);
        DisconnectDriver(OtherEnv, Other);
    }

    // Runs on the second connection.
    void OtherExec(const std::string& sql) { ASSERT_NO_FATAL_FAILURE(MustExecDirect(OtherStmt, sql)); }

    // The rows of a query on the second connection, each as its columns joined by '|' (NULL as
    // "-").
    std::vector<std::string> OtherRows(const std::string& sql) {
        std::vector<std::string> rows;
        EXPECT_TRUE(SQL_SUCCEEDED(ExecDirect(OtherStmt, sql))) << sql;
        SQLSMALLINT columns = 0;
        SQLNumResultCols(OtherStmt, &columns);
        while (SQL_SUCCEEDED(SQLFetch(OtherStmt))) {
            std::string row;
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                char text[256] = {};
                SQLLEN ind = 0;
                SQLGetData(OtherStmt, c, SQL_C_CHAR, text, sizeof(text), &ind);
                row += (c > 1 ? "|" : "") + (ind == SQL_NULL_DATA ? std::string("-") : std::string(text));
            }
            rows.push_back(row);
        }
        SQLCloseCursor(OtherStmt);
        return rows;
    }
    // The first column of a query's first row on the cursor's connection, through a statement of
    // its own ("<none>" without a row, "-" for NULL).
    std::string OwnValue(const std::string& sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &stmt), SQL_SUCCESS);
        std::string value = "<none>";
        if (SQL_SUCCEEDED(ExecDirect(stmt, sql)) && SQL_SUCCEEDED(SQLFetch(stmt))) {
            char text[256] = {};
            SQLLEN ind = 0;
            SQLGetData(stmt, 1, SQL_C_CHAR, text, sizeof(text), &ind);
            value = ind == SQL_NULL_DATA ? "-" : text;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return value;
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
    SQLHENV OtherEnv = SQL_NULL_HENV;
    SQLHDBC Other = SQL_NULL_HDBC;
    SQLHSTMT OtherStmt = SQL_NULL_HSTMT;
    std::string Table;
};

}  // namespace halvik::test
