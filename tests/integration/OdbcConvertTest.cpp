// Values converted between the server's types and the application's C types, through the
// unixODBC driver manager and the real driver library against the project's TDS 5.0 test
// server, logged in with the negotiated (encrypted-password) exchange: the SQLSTATE and the
// buffer of each case.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/OdbcTestEnv.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

TestServerOptions ServerOptions() {
    TestServerOptions options;
    options.Auth = "negotiate";
    return options;
}

class Conversions : public test::ServerSuite<Conversions> {
public:
    static test::TestServerOptions SuiteOptions() { return ServerOptions(); }

protected:

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        FSetup.AddDataSource("HalvikServer", {{"Server", Server->Host()},
                                              {"Port", std::to_string(Server->Port())},
                                              {"UID", Server->User()}});
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env), SQL_SUCCESS);
        SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc), SQL_SUCCESS);
        std::string text = "DSN=HalvikServer;PWD=" + Server->Password() + ";";
        const SQLRETURN rc = SQLDriverConnect(Dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_DBC, Dbc));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }

    void TearDown() override {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        }
        if (Dbc != SQL_NULL_HDBC) {
            SQLDisconnect(Dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        }
        if (Env != SQL_NULL_HENV) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
        }
    }

    SQLRETURN Exec(const std::string& sql) {
        return SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }
    void MustExec(const std::string& sql) {
        const SQLRETURN rc = Exec(sql);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    // Fetches the one row of sql and reads its first column as cType into buffer.
    SQLRETURN FetchFirst(const std::string& sql, SQLSMALLINT cType, void* buffer, SQLLEN size, SQLLEN& indicator) {
        const SQLRETURN executed = Exec(sql);
        EXPECT_TRUE(SQL_SUCCEEDED(executed)) << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        return SQLGetData(Stmt, 1, cType, buffer, size, &indicator);
    }

    TOdbcTestEnv FSetup;
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// A datetime with a time of day read as a date keeps the date and warns that the time went.
TEST_F(Conversions, DateTimeReadAsDateWarnsOfTheDroppedTime) {
    MustExec("create table t_when (d datetime)");
    MustExec("insert into t_when values ('2024-01-15 10:30:00')");
    MustExec("insert into t_when values ('2024-01-16 00:00:00')");

    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select d from t_when order by d")));
    SQL_DATE_STRUCT date{};
    SQLLEN indicator = 0;
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_TYPE_DATE, &date, sizeof date, &indicator), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"01S07"});
    EXPECT_EQ(date.year, 2024);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.day, 15);
    EXPECT_EQ(indicator, static_cast<SQLLEN>(sizeof date));

    // At midnight nothing is dropped.
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_TYPE_DATE, &date, sizeof date, &indicator), SQL_SUCCESS);
    EXPECT_EQ(date.day, 16);
    SQLFreeStmt(Stmt, SQL_CLOSE);

    // The same through a bound column: the row is fetched with the warning, not as an error.
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select d from t_when order by d")));
    SQL_DATE_STRUCT bound{};
    ASSERT_EQ(SQLBindCol(Stmt, 1, SQL_C_TYPE_DATE, &bound, sizeof bound, &indicator), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(Stmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"01S07"});
    EXPECT_EQ(bound.year, 2024);
    EXPECT_EQ(bound.day, 15);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_UNBIND);
}

// The largest unsigned 64-bit number in a numeric(20,0) column reads as SQL_C_UBIGINT; one
// more is out of range, and a negative number too.
TEST_F(Conversions, Numeric20ReadsAsUnsignedBigint) {
    MustExec("create table t_big (k int, n numeric(20,0))");
    MustExec("insert into t_big values (1, 18446744073709551615)");
    MustExec("insert into t_big values (2, 18446744073709551616)");
    MustExec("insert into t_big values (3, -1)");

    SQLUBIGINT value = 0;
    SQLLEN indicator = 0;
    EXPECT_EQ(FetchFirst("select n from t_big where k = 1", SQL_C_UBIGINT, &value, sizeof value, indicator),
              SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(value, 18446744073709551615ULL);
    EXPECT_EQ(indicator, 8);
    SQLFreeStmt(Stmt, SQL_CLOSE);

    for (const char* key : {"2", "3"}) {
        value = 7;
        EXPECT_EQ(FetchFirst(std::string("select n from t_big where k = ") + key, SQL_C_UBIGINT, &value, sizeof value,
                             indicator),
                  SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"22003"}) << key;
        EXPECT_EQ(value, 7u) << key;
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }

    // The numeric structure carries the same value.
    SQL_NUMERIC_STRUCT numeric{};
    EXPECT_EQ(FetchFirst("select n from t_big where k = 1", SQL_C_NUMERIC, &numeric, sizeof numeric, indicator),
              SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    uint64_t low = 0;
    std::memcpy(&low, numeric.val, sizeof low);
    EXPECT_EQ(low, 18446744073709551615ULL);
    EXPECT_EQ(numeric.sign, 1);
    EXPECT_EQ(numeric.val[8], 0);
    SQLFreeStmt(Stmt, SQL_CLOSE);
}

// A date structure that names no date, sent into a character parameter, is refused with
// 22018 and nothing is inserted; a valid one is sent as its text.
TEST_F(Conversions, InvalidDateStructureIntoCharParameterIs22018) {
    MustExec("create table t_text (s varchar(30) null)");
    ASSERT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("insert into t_text values (?)")),
                         SQL_NTS),
              SQL_SUCCESS);
    SQL_DATE_STRUCT date{2023, 2, 30};
    SQLLEN indicator = sizeof date;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_VARCHAR, 30, 0, &date, sizeof date,
                               &indicator),
              SQL_SUCCESS);
    EXPECT_EQ(SQLExecute(Stmt), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"22018"});

    date = {2023, 2, 28};
    EXPECT_EQ(SQLExecute(Stmt), SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    SQLFreeStmt(Stmt, SQL_CLOSE);

    char text[40] = {};
    SQLLEN length = 0;
    EXPECT_EQ(FetchFirst("select s from t_text", SQL_C_CHAR, text, sizeof text, length), SQL_SUCCESS);
    EXPECT_STREQ(text, "2023-02-28");
    EXPECT_EQ(SQLFetch(Stmt), SQL_NO_DATA);
    SQLFreeStmt(Stmt, SQL_CLOSE);
}

// The structures of their own come through the converter registry: a bit, a GUID from
// binary(16) and an interval from an integer.
TEST_F(Conversions, BitGuidAndIntervalStructuresReadThroughTheRegistry) {
    MustExec("create table t_misc (b bit, g binary(16), i int)");
    MustExec("insert into t_misc values (1, 0x33221100554477668899AABBCCDDEEFF, 90)");

    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select b, g, i from t_misc")));
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    unsigned char bit = 9;
    SQLLEN indicator = 0;
    EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_BIT, &bit, 1, &indicator), SQL_SUCCESS);
    EXPECT_EQ(bit, 1);
    SQLGUID guid{};
    EXPECT_EQ(SQLGetData(Stmt, 2, SQL_C_GUID, &guid, sizeof guid, &indicator), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(indicator, 16);
    // The bytes are the structure's own (uuid.bytes_le of 00112233-4455-6677-8899-aabbccddeeff).
    EXPECT_EQ(guid.Data1, 0x00112233u);
    EXPECT_EQ(guid.Data2, 0x4455);
    EXPECT_EQ(guid.Data3, 0x6677);
    EXPECT_EQ(guid.Data4[0], 0x88);
    EXPECT_EQ(guid.Data4[7], 0xFF);
    SQL_INTERVAL_STRUCT interval{};
    std::memset(&interval, 0xAB, sizeof interval);
    EXPECT_EQ(SQLGetData(Stmt, 3, SQL_C_INTERVAL_MINUTE, &interval, sizeof interval, &indicator), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(interval.interval_type, SQL_IS_MINUTE);
    EXPECT_EQ(interval.interval_sign, SQL_FALSE);
    EXPECT_EQ(interval.intval.day_second.minute, 90u);
    EXPECT_EQ(interval.intval.day_second.fraction, 0u);
    SQLFreeStmt(Stmt, SQL_CLOSE);
}

}  // namespace
}  // namespace halvik::test
