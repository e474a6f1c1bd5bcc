// A call nobody cancels reads its answer and writes its request on its own thread: it hands
// nothing to the connection's background reader or to its conversation (the driver counts such
// hand-overs for tests, CallHandOvers), for a statement, a 16 KB statement, a 100-row fetch with
// bound columns and catalog calls; the driver called in-process against the test server through
// a relay, over TCP, TLS and the SSH tunnel. The SSH tunnel's channel cannot tell whether a write
// goes at once, so its requests go through the conversation's thread; its answers are read on
// the calling thread all the same.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_Frame.h"
#include "tds/TdsReader.h"
#include "tests/integration/CancelConnection.h"
#include "tests/integration/CancelRoads.h"
#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

using test::States;

// Reads every row of the statement's result to SQL_NO_DATA and closes the cursor: the number
// of rows, -1 when a call failed.
int FetchAllAndClose(SQLHSTMT stmt) {
    int rows = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(stmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        ++rows;
    }
    if (rc != SQL_NO_DATA || SQLCloseCursor(stmt) != SQL_SUCCESS) {
        return -1;
    }
    return rows;
}

// One kind of call: what it runs on the statement (the catalog calls on `table`), and the rows it
// must give (-1: some).
struct TCallKind {
    const char* Name;
    std::function<SQLRETURN(SQLHSTMT, const std::string& table)> Run;
    int Rows;
};

// bench_rows' columns bound as bench/CallClient.c binds them for its 100-row fetch.
SQLRETURN FetchHundredBound(SQLHSTMT stmt, const std::string&) {
    const SQLRETURN rc = test::ExecDirect(stmt, "select top 100 * from bench_rows");
    if (!SQL_SUCCEEDED(rc)) {
        return rc;
    }
    static SQLINTEGER id;
    static char name[48];
    static double value;
    static SQL_TIMESTAMP_STRUCT stamp;
    static char amount[32];
    static SQLLEN lengths[5];
    SQLBindCol(stmt, 1, SQL_C_SLONG, &id, 0, &lengths[0]);
    SQLBindCol(stmt, 2, SQL_C_CHAR, name, sizeof name, &lengths[1]);
    SQLBindCol(stmt, 3, SQL_C_DOUBLE, &value, 0, &lengths[2]);
    SQLBindCol(stmt, 4, SQL_C_TYPE_TIMESTAMP, &stamp, 0, &lengths[3]);
    return SQLBindCol(stmt, 5, SQL_C_CHAR, amount, sizeof amount, &lengths[4]);
}

SQLCHAR* Text(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

const std::vector<TCallKind>& CallKinds() {
    static const std::vector<TCallKind> kinds = {
        {"Statement", [](SQLHSTMT stmt, const std::string&) { return test::ExecDirect(stmt, "select 1"); },
         1},
        {"Statement16K",
         [](SQLHSTMT stmt, const std::string&) {
             return test::ExecDirect(stmt, test::PaddedSelect(16 * 1024));
         },
         1},
        {"FetchHundredBound", &FetchHundredBound, 100},
        {"Columns",
         [](SQLHSTMT stmt, const std::string& table) {
             return SQLColumns(stmt, nullptr, 0, nullptr, 0, Text(table), SQL_NTS, nullptr, 0);
         },
         2},
        {"PrimaryKeys",
         [](SQLHSTMT stmt, const std::string& table) {
             return SQLPrimaryKeys(stmt, nullptr, 0, nullptr, 0, Text(table), SQL_NTS);
         },
         1},
        {"Statistics",
         [](SQLHSTMT stmt, const std::string& table) {
             return SQLStatistics(stmt, nullptr, 0, nullptr, 0, Text(table), SQL_NTS, SQL_INDEX_ALL,
                                  SQL_QUICK);
         },
         -1},
    };
    return kinds;
}

struct TRoadCase {
    const char* Name;
    test::TSendRoute Route;
    bool OwnWrites;  // the transport tells whether a request goes at once
};

class CallRoad : public test::TRouteSuite<CallRoad, TRoadCase> {
public:
    static test::TestServerOptions SuiteOptions() {
        test::TestServerOptions options;
        options.ExtraArgs = {"--bench-rows", "100"};
        return options;
    }

protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TRouteSuite::SetUp());
        if (IsSkipped()) {
            return;
        }
        // A table of the route's own: the routes share the server.
        Table = std::string("road_") + GetParam().Name;
        ASSERT_TRUE(SQL_SUCCEEDED(test::ExecDirect(
            Connection.Stmt,
            "create table " + Table + " (a int not null, b varchar(20) null, primary key (a))")))
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Connection.Stmt));
        SQLFreeStmt(Connection.Stmt, SQL_CLOSE);
    }

    std::string Table;
};

// Each kind of call three times (the first after the connect, then on a link whose last answer
// arrived whole): no wait for the background reader's turns, and on TCP and TLS no request
// written by the conversation's thread.
TEST_P(CallRoad, ACallNobodyCancelsHandsNothingToAnotherThread) {
    for (const TCallKind& kind : CallKinds()) {
        SCOPED_TRACE(kind.Name);
        for (int round = 0; round < 3; ++round) {
            const TCallHandOvers before = CallHandOvers();
            const SQLRETURN rc = kind.Run(Connection.Stmt, Table);
            ASSERT_TRUE(SQL_SUCCEEDED(rc))
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, Connection.Stmt));
            const int rows = FetchAllAndClose(Connection.Stmt);
            if (kind.Rows >= 0) {
                EXPECT_EQ(rows, kind.Rows);
            } else {
                EXPECT_GT(rows, 0);
            }
            SQLFreeStmt(Connection.Stmt, SQL_UNBIND);
            const TCallHandOvers after = CallHandOvers();
            EXPECT_EQ(after.Reads - before.Reads, 0U)
                << "reads handed to the background reader, round " << round;
            if (GetParam().OwnWrites) {
                EXPECT_EQ(after.Writes - before.Writes, 0U)
                    << "requests written by the conversation, round " << round;
            }
        }
    }
}

const TRoadCase kRoads[] = {
    {"Tcp", test::TSendRoute::srTcp, true},
    {"Tls", test::TSendRoute::srTls, true},
    {"SshTunnel", test::TSendRoute::srSshTunnel, false},
};

INSTANTIATE_TEST_SUITE_P(Routes, CallRoad, ::testing::ValuesIn(kRoads),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace halvik
