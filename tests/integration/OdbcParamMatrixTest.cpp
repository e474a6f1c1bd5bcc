// Parameters through the unixODBC driver manager and the driver against the test server: every
// SQL type with the C types applications bind for it (SQL_C_CHAR for all of them), through
// `select ?` and through an insert into a column of that type read back; the format the
// server's trace shows is the declared type, or its fallback where the server (--grant ase150,
// as ASE 15.0) did not grant it. Then the conversion errors, which send nothing, and the
// marker, data-at-execution and column-size rules of parameters.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/OdbcConnect.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

// The bytes of a C value.
template <class T>
std::string Raw(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

SQL_NUMERIC_STRUCT Numeric(uint64_t units, int8_t scale, bool negative) {
    SQL_NUMERIC_STRUCT n{};
    n.precision = 38;
    n.scale = scale;
    n.sign = negative ? 0 : 1;
    for (int i = 0; i < 8; ++i) {
        n.val[i] = static_cast<SQLCHAR>(units >> (8 * i));
    }
    return n;
}

struct TParamCase {
    const char* Column;   // the ASE column type
    SQLSMALLINT SqlType;
    SQLULEN Size;
    SQLSMALLINT Digits;
    SQLSMALLINT CType;
    std::string Value;    // the C buffer's bytes
    const char* Full;     // the format in the trace with every type granted
    const char* Ase150;   // ... with --grant ase150
    const char* Back;     // the column read back (SQL_C_CHAR, date-time types as their structure)
};

const std::vector<TParamCase>& Cases() {
    static const std::vector<TParamCase> cases = {
        {"int", SQL_INTEGER, 10, 0, SQL_C_CHAR, "-2147483648", "INTN(4)", "INTN(4)", "-2147483648"},
        {"int", SQL_INTEGER, 10, 0, SQL_C_SLONG, Raw(int32_t{2147483647}), "INTN(4)", "INTN(4)", "2147483647"},
        {"smallint", SQL_SMALLINT, 5, 0, SQL_C_CHAR, " -32768 ", "INTN(2)", "INTN(2)", "-32768"},
        {"smallint", SQL_SMALLINT, 5, 0, SQL_C_SSHORT, Raw(int16_t{300}), "INTN(2)", "INTN(2)", "300"},
        {"tinyint", SQL_TINYINT, 3, 0, SQL_C_CHAR, "255", "INTN(1)", "INTN(1)", "255"},
        {"tinyint", SQL_TINYINT, 3, 0, SQL_C_UTINYINT, std::string(1, '\xC8'), "INTN(1)", "INTN(1)", "200"},
        {"bigint", SQL_BIGINT, 19, 0, SQL_C_CHAR, "9223372036854775807", "INTN(8)", "INTN(8)", "9223372036854775807"},
        {"bigint", SQL_BIGINT, 19, 0, SQL_C_SBIGINT, Raw(int64_t{-9223372036854775807LL - 1}), "INTN(8)", "INTN(8)",
         "-9223372036854775808"},
        {"numeric(10,2)", SQL_NUMERIC, 10, 2, SQL_C_CHAR, "-12345678.91", "NUMN(10,2)", "NUMN(10,2)", "-12345678.91"},
        {"numeric(10,2)", SQL_NUMERIC, 10, 2, SQL_C_CHAR, "1.5", "NUMN(10,2)", "NUMN(10,2)", "1.50"},
        {"numeric(10,2)", SQL_NUMERIC, 10, 2, SQL_C_NUMERIC, Raw(Numeric(125, 2, false)), "NUMN(10,2)", "NUMN(10,2)",
         "1.25"},
        {"numeric(10,2)", SQL_NUMERIC, 10, 2, SQL_C_DOUBLE, Raw(-2.5), "NUMN(10,2)", "NUMN(10,2)", "-2.50"},
        {"decimal(38,0)", SQL_DECIMAL, 38, 0, SQL_C_CHAR, std::string(38, '9'), "NUMN(38,0)", "NUMN(38,0)",
         "99999999999999999999999999999999999999"},
        {"float", SQL_DOUBLE, 15, 0, SQL_C_CHAR, "1.5e300", "FLTN(8)", "FLTN(8)", "1.5E300"},
        {"float", SQL_FLOAT, 15, 0, SQL_C_DOUBLE, Raw(-2.25), "FLTN(8)", "FLTN(8)", "-2.25"},
        {"real", SQL_REAL, 7, 0, SQL_C_CHAR, "3.25", "FLTN(4)", "FLTN(4)", "3.25"},
        {"real", SQL_REAL, 7, 0, SQL_C_FLOAT, Raw(0.5f), "FLTN(4)", "FLTN(4)", "0.5"},
        {"bit", SQL_BIT, 1, 0, SQL_C_CHAR, "1", "BIT ", "BIT ", "1"},
        {"bit", SQL_BIT, 1, 0, SQL_C_BIT, std::string(1, '\0'), "BIT ", "BIT ", "0"},
        {"date", SQL_TYPE_DATE, 10, 0, SQL_C_CHAR, "1999-12-31", "DATEN(4)", "DATEN(4)", "1999-12-31"},
        {"date", SQL_TYPE_DATE, 10, 0, SQL_C_TYPE_DATE, Raw(SQL_DATE_STRUCT{2024, 2, 29}), "DATEN(4)", "DATEN(4)",
         "2024-02-29"},
        {"time", SQL_TYPE_TIME, 8, 0, SQL_C_CHAR, "13:14:15", "BIGTIMEN(8)", "TIMEN(4)", "13:14:15"},
        {"time", SQL_TYPE_TIME, 8, 0, SQL_C_TYPE_TIME, Raw(SQL_TIME_STRUCT{23, 59, 58}), "BIGTIMEN(8)", "TIMEN(4)",
         "23:59:58"},
        {"datetime", SQL_TYPE_TIMESTAMP, 23, 3, SQL_C_CHAR, "2024-02-29 23:59:59.5", "BIGDATETIMEN(8)", "DATETIMN(8)",
         "2024-02-29 23:59:59.500000"},
        {"bigdatetime", SQL_TYPE_TIMESTAMP, 26, 6, SQL_C_TYPE_TIMESTAMP,
         Raw(SQL_TIMESTAMP_STRUCT{1900, 1, 1, 0, 0, 1, 250000000}), "BIGDATETIMEN(8)", "DATETIMN(8)",
         "1900-01-01 00:00:01.250000"},
        {"varbinary(8)", SQL_VARBINARY, 8, 0, SQL_C_CHAR, "00ff10", "LONGBINARY(", "LONGBINARY(", "00FF10"},
        {"varbinary(8)", SQL_VARBINARY, 8, 0, SQL_C_BINARY, std::string("\x01\x02", 2), "LONGBINARY(", "LONGBINARY(",
         "0102"},
        {"varchar(20)", SQL_VARCHAR, 20, 0, SQL_C_CHAR, "what? 12", "LONGCHAR(", "LONGCHAR(", "what? 12"},
        {"varchar(20)", SQL_VARCHAR, 20, 0, SQL_C_WCHAR, std::string("\x7E\x01l\0u\0", 6), "LONGCHAR(", "LONGCHAR(",
         "\xC5\xBElu"},
        // Numbers and structures bound to a character SQL type travel as their text.
        {"varchar(20)", SQL_VARCHAR, 20, 0, SQL_C_SLONG, Raw(int32_t{-42}), "LONGCHAR(", "LONGCHAR(", "-42"},
        {"varchar(20)", SQL_WVARCHAR, 20, 0, SQL_C_SSHORT, Raw(int16_t{-300}), "LONGCHAR(", "LONGCHAR(", "-300"},
        {"varchar(20)", SQL_CHAR, 20, 0, SQL_C_UTINYINT, std::string(1, '\xFF'), "LONGCHAR(", "LONGCHAR(", "255"},
        {"varchar(20)", SQL_VARCHAR, 20, 0, SQL_C_BIT, std::string(1, '\x01'), "LONGCHAR(", "LONGCHAR(", "1"},
        {"varchar(30)", SQL_VARCHAR, 30, 0, SQL_C_UBIGINT, Raw(uint64_t{18446744073709551615ull}), "LONGCHAR(",
         "LONGCHAR(", "18446744073709551615"},
        {"varchar(30)", SQL_VARCHAR, 30, 0, SQL_C_DOUBLE, Raw(-1.5e300), "LONGCHAR(", "LONGCHAR(", "-1.5E300"},
        {"varchar(30)", SQL_VARCHAR, 30, 0, SQL_C_DOUBLE, Raw(0.1), "LONGCHAR(", "LONGCHAR(", "0.1"},
        {"varchar(30)", SQL_VARCHAR, 30, 0, SQL_C_FLOAT, Raw(0.1f), "LONGCHAR(", "LONGCHAR(", "0.1"},
        {"varchar(30)", SQL_VARCHAR, 30, 0, SQL_C_NUMERIC, Raw(Numeric(125, 2, true)), "LONGCHAR(", "LONGCHAR(",
         "-1.25"},
        {"varchar(30)", SQL_VARCHAR, 30, 0, SQL_C_TYPE_DATE, Raw(SQL_DATE_STRUCT{2024, 2, 29}), "LONGCHAR(",
         "LONGCHAR(", "2024-02-29"},
        {"text", SQL_LONGVARCHAR, 0, 0, SQL_C_SBIGINT, Raw(int64_t{-9223372036854775807LL - 1}), "LONGCHAR(",
         "LONGCHAR(", "-9223372036854775808"},
    };
    return cases;
}

// The servers: every type granted, granted as ASE 15.0, or without LONGCHAR and LONGBINARY.
enum TGrants { gFull, gAse150, gNoLong };

template <TGrants Grants>
class ParamServer : public ServerSuite<ParamServer<Grants>> {
public:
    static constexpr bool Ase150 = Grants == gAse150;

    static TestServerOptions SuiteOptions() {
        TestServerOptions options;
        options.Trace = true;
        if (Grants == gAse150) {
            options.ExtraArgs = {"--grant", "ase150", "--strict-conversions"};
        } else if (Grants == gNoLong) {
            options.ExtraArgs = {"--no-grant", "long"};
        }
        return options;
    }

    // Public, for the checks shared by the servers.
    using ServerSuite<ParamServer<Grants>>::Server;

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        ASSERT_NO_FATAL_FAILURE(ConnectDriver(Env, Dbc, "DRIVER={" + std::string(TOdbcTestEnv::DriverName) + "};" +
                                                            Server->ConnectionKeys()));
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt), SQL_SUCCESS);
    }
    void TearDown() override {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        }
        if (Dbc != SQL_NULL_HDBC) {
            DisconnectDriver(Env, Dbc);
        }
    }

    SQLRETURN Exec(const std::string& sql) {
        return SQLExecDirect(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    }
    void MustExec(const std::string& sql) {
        const SQLRETURN rc = Exec(sql);
        ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }
    // Binds parameter 1 as the case declares it (the buffer and its length live in `value`).
    void Bind(const TParamCase& c, std::string& value, SQLLEN& length) {
        length = static_cast<SQLLEN>(value.size());
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, c.CType, c.SqlType, c.Size, c.Digits, value.data(),
                                   length, &length),
                  SQL_SUCCESS)
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    }
    // The first column of the one row, as text; date-time types through their structure.
    std::string ReadBack(SQLSMALLINT sqlType) {
        EXPECT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        char text[128] = {};
        SQLLEN indicator = 0;
        if (sqlType == SQL_TYPE_TIMESTAMP) {
            SQL_TIMESTAMP_STRUCT ts{};
            EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator)));
            std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%06u", ts.year, ts.month, ts.day, ts.hour,
                          ts.minute, ts.second, static_cast<unsigned>(ts.fraction / 1000));
        } else if (sqlType == SQL_TYPE_TIME) {
            SQL_TIME_STRUCT t{};
            EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 1, SQL_C_TYPE_TIME, &t, sizeof t, &indicator)));
            std::snprintf(text, sizeof text, "%02u:%02u:%02u", t.hour, t.minute, t.second);
        } else {
            EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 1, SQL_C_CHAR, text, sizeof text, &indicator)))
                << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        return text;
    }
    // The parameter formats of the last request that carried parameters.
    std::string LastParams() const {
        const std::vector<std::string> lines = Server->TraceLines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->find(" || ") != std::string::npos) {
                return *it;
            }
        }
        return {};
    }

    void RunMatrix() {
        int table = 0;
        for (const TParamCase& c : Cases()) {
            SCOPED_TRACE(std::string(c.Column) + " C type " + std::to_string(c.CType));
            const char* wire = Ase150 ? c.Ase150 : c.Full;
            std::string value = c.Value;
            SQLLEN length = 0;
            // Through `select ?`: what the server was sent.
            ASSERT_NO_FATAL_FAILURE(Bind(c, value, length));
            const SQLRETURN rc = Exec("select ?");
            ASSERT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            SQLFreeStmt(Stmt, SQL_CLOSE);
            EXPECT_NE(LastParams().find(std::string(" ") + wire), std::string::npos) << LastParams();
            // Into a column of the type (the server refuses a character value for a number).
            const std::string name = "t_pm_" + std::to_string(++table);
            SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
            ASSERT_NO_FATAL_FAILURE(MustExec("create table " + name + " (v " + c.Column + " null)"));
            ASSERT_NO_FATAL_FAILURE(Bind(c, value, length));
            const SQLRETURN inserted = Exec("insert into " + name + " (v) values (?)");
            ASSERT_TRUE(SQL_SUCCEEDED(inserted)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
            EXPECT_NE(LastParams().find(std::string(" ") + wire), std::string::npos) << LastParams();
            SQLFreeStmt(Stmt, SQL_CLOSE);
            SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
            ASSERT_TRUE(SQL_SUCCEEDED(Exec("select v from " + name)));
            EXPECT_EQ(ReadBack(c.SqlType), c.Back);
        }
    }

    TOdbcTestEnv FSetup;  // registers the built driver for this process
    SQLHENV Env = SQL_NULL_HENV;
    SQLHDBC Dbc = SQL_NULL_HDBC;
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

using ParamsAllGranted = ParamServer<gFull>;
using ParamsAse150 = ParamServer<gAse150>;
using ParamsNoLongTypes = ParamServer<gNoLong>;

TEST_F(ParamsAllGranted, EverySqlTypeTravelsAsDeclared) { RunMatrix(); }
TEST_F(ParamsAse150, EverySqlTypeTravelsAsDeclaredOrItsGrantedFallback) { RunMatrix(); }

// Without LONGCHAR and LONGBINARY granted, character and binary values go as TEXT and IMAGE:
// short and long ones, into `select ?` and into columns of every character and binary type.
TEST_F(ParamsNoLongTypes, CharacterAndBinaryValuesGoAsTextAndImage) {
    const std::string longText(20000, 'x');
    const std::string longBytes(20000, '\xA5');
    struct TCase {
        const char* Column;
        SQLSMALLINT CType;
        SQLSMALLINT SqlType;
        std::string Value;
        const char* Wire;
        std::string Back;  // datalength(v) and its first 6 characters
    };
    const std::vector<TCase> cases = {
        {"varchar(20)", SQL_C_CHAR, SQL_VARCHAR, "short", "TEXT(", "5 short"},
        {"varchar(5)", SQL_C_WCHAR, SQL_WCHAR, std::string("a\0b\0", 4), "TEXT(", "2 ab"},
        {"text", SQL_C_CHAR, SQL_LONGVARCHAR, longText, "TEXT(", "20000 xxxxxx"},
        {"varchar(20)", SQL_C_SLONG, SQL_VARCHAR, Raw(int32_t{-7}), "TEXT(", "2 -7"},
        {"varbinary(8)", SQL_C_BINARY, SQL_VARBINARY, std::string("\x01\x02", 2), "IMAGE(", "2 0102"},
        {"varbinary(8)", SQL_C_CHAR, SQL_VARBINARY, "0a0b0c", "IMAGE(", "3 0A0B0C"},
        {"image", SQL_C_BINARY, SQL_LONGVARBINARY, longBytes, "IMAGE(", "20000 A5A5A5"},
    };
    int table = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Column) + " C type " + std::to_string(c.CType));
        std::string value = c.Value;
        SQLLEN length = static_cast<SQLLEN>(value.size());
        const auto bind = [&] {
            ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, c.CType, c.SqlType, value.size(), 0, value.data(),
                                       length, &length),
                      SQL_SUCCESS);
        };
        ASSERT_NO_FATAL_FAILURE(bind());
        ASSERT_TRUE(SQL_SUCCEEDED(Exec("select ?"))) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        SQLFreeStmt(Stmt, SQL_CLOSE);
        EXPECT_NE(LastParams().find(std::string(" ") + c.Wire), std::string::npos) << LastParams();
        const std::string name = "t_pm_long_" + std::to_string(++table);
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
        ASSERT_NO_FATAL_FAILURE(MustExec("create table " + name + " (v " + c.Column + " null)"));
        ASSERT_NO_FATAL_FAILURE(bind());
        ASSERT_TRUE(SQL_SUCCEEDED(Exec("insert into " + name + " (v) values (?)")))
            << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
        EXPECT_NE(LastParams().find(std::string(" ") + c.Wire), std::string::npos) << LastParams();
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
        ASSERT_TRUE(SQL_SUCCEEDED(Exec("select datalength(v), v from " + name)));
        ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
        char text[7] = {};
        SQLLEN indicator = 0;
        int32_t size = 0;
        EXPECT_EQ(SQLGetData(Stmt, 1, SQL_C_SLONG, &size, 0, &indicator), SQL_SUCCESS);
        EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, 2, SQL_C_CHAR, text, sizeof text, &indicator)));
        SQLFreeStmt(Stmt, SQL_CLOSE);
        EXPECT_EQ(std::to_string(size) + " " + text, c.Back);
    }
    // A NULL of either kind.
    SQLLEN nullIndicator = SQL_NULL_DATA;
    char unused[4] = {};
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, unused, 0, &nullIndicator),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 10, 0, unused, 0, &nullIndicator),
              SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select ?, ?"))) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    ASSERT_EQ(SQLFetch(Stmt), SQL_SUCCESS);
    for (SQLUSMALLINT column : {1, 2}) {
        SQLLEN indicator = 0;
        EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(Stmt, column, SQL_C_CHAR, unused, sizeof unused, &indicator)));
        EXPECT_EQ(indicator, SQL_NULL_DATA);
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    // An output parameter cannot be TEXT: it goes as VARCHAR.
    ASSERT_NO_FATAL_FAILURE(
        MustExec("create procedure p_pm_long_out @a varchar(10), @b varchar(20) output as select @b = @a"));
    char in[] = "hello";
    char out[32] = {};
    SQLLEN outLength = 0;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, in, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, out, sizeof out, &outLength),
              SQL_SUCCESS);
    const SQLRETURN rc = Exec("{call p_pm_long_out(?, ?)}");
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    while (SQL_SUCCEEDED(SQLMoreResults(Stmt))) {
    }
    EXPECT_STREQ(out, "hello") << LastParams();
    SQLFreeStmt(Stmt, SQL_CLOSE);
}

struct TErrorCase {
    SQLSMALLINT SqlType;
    SQLULEN Size;
    SQLSMALLINT Digits;
    SQLSMALLINT CType;
    std::string Value;
    const char* State;     // with every type granted
    const char* Ase150;    // where a fallback changes it
};

// A value the declared type cannot take is refused before anything is sent; a fraction that
// does not fit is dropped with 01S07 and the value runs.
template <class Suite>
void CheckErrors(Suite& suite, bool ase150) {
    const std::vector<TErrorCase> cases = {
        {SQL_INTEGER, 10, 0, SQL_C_CHAR, "12a", "22018", "22018"},
        {SQL_INTEGER, 10, 0, SQL_C_CHAR, "2147483648", "22003", "22003"},
        {SQL_SMALLINT, 5, 0, SQL_C_SLONG, Raw(int32_t{40000}), "22003", "22003"},
        {SQL_TINYINT, 3, 0, SQL_C_CHAR, "-1", "22003", "22003"},
        {SQL_NUMERIC, 5, 2, SQL_C_CHAR, "1234.5", "22003", "22003"},
        {SQL_NUMERIC, 5, 2, SQL_C_CHAR, "", "22018", "22018"},
        {SQL_DOUBLE, 15, 0, SQL_C_CHAR, "1e400", "22003", "22003"},
        {SQL_DOUBLE, 15, 0, SQL_C_CHAR, "one", "22018", "22018"},
        {SQL_REAL, 7, 0, SQL_C_DOUBLE, Raw(1e300), "22003", "22003"},
        {SQL_BIT, 1, 0, SQL_C_CHAR, "2", "22003", "22003"},
        {SQL_TYPE_DATE, 10, 0, SQL_C_CHAR, "yesterday", "22018", "22018"},
        {SQL_TYPE_DATE, 10, 0, SQL_C_CHAR, "2024-01-02 10:00:00", "22008", "22008"},
        {SQL_TYPE_DATE, 10, 0, SQL_C_TYPE_DATE, Raw(SQL_DATE_STRUCT{2024, 2, 30}), "22007", "22007"},
        {SQL_TYPE_TIMESTAMP, 26, 6, SQL_C_TYPE_TIMESTAMP, Raw(SQL_TIMESTAMP_STRUCT{2024, 1, 1, 24, 0, 0, 0}), "22007",
         "22007"},
        {SQL_TYPE_TIME, 8, 0, SQL_C_TYPE_TIME, Raw(SQL_TIME_STRUCT{12, 60, 0}), "22007", "22007"},
        {SQL_TYPE_TIMESTAMP, 26, 6, SQL_C_TYPE_TIMESTAMP, Raw(SQL_TIMESTAMP_STRUCT{1500, 6, 1, 0, 0, 0, 0}), "", "22008"},
        {SQL_VARBINARY, 8, 0, SQL_C_CHAR, "0g", "22018", "22018"},
        {SQL_VARBINARY, 8, 0, SQL_C_CHAR, "abc", "22018", "22018"},
        {SQL_NUMERIC, 5, 2, SQL_C_CHAR, "123.456", "01S07", "01S07"},
        // A number's text longer than the declared character column: 22001.
        {SQL_VARCHAR, 4, 0, SQL_C_SLONG, Raw(int32_t{-1000}), "22001", "22001"},
        {SQL_WCHAR, 3, 0, SQL_C_DOUBLE, Raw(0.25), "22001", "22001"},
    };
    for (const TErrorCase& c : cases) {
        SCOPED_TRACE(c.Value + " as SQL type " + std::to_string(c.SqlType));
        const std::string state = ase150 ? c.Ase150 : c.State;
        std::string value = c.Value;
        SQLLEN length = static_cast<SQLLEN>(value.size());
        ASSERT_EQ(SQLBindParameter(suite.Stmt, 1, SQL_PARAM_INPUT, c.CType, c.SqlType, c.Size, c.Digits, value.data(),
                                   length, &length),
                  SQL_SUCCESS);
        const size_t before = suite.Server->TraceLines().size();
        const SQLRETURN rc = suite.Exec("select ?");
        const std::vector<std::string> states = States(SQL_HANDLE_STMT, suite.Stmt);
        SQLFreeStmt(suite.Stmt, SQL_CLOSE);
        if (state.empty() || state.rfind("01", 0) == 0) {
            EXPECT_EQ(rc, state.empty() ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO);
            EXPECT_EQ(states, state.empty() ? std::vector<std::string>{} : std::vector<std::string>{state});
        } else {
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_EQ(states, std::vector<std::string>{state});
            EXPECT_EQ(suite.Server->TraceLines().size(), before);  // nothing was sent
        }
    }
}

TEST_F(ParamsAllGranted, ValuesTheDeclaredTypeCannotTakeAreRefusedBeforeSending) { CheckErrors(*this, false); }
TEST_F(ParamsAse150, ValuesTheDeclaredTypeCannotTakeAreRefusedBeforeSending) { CheckErrors(*this, true); }

// Parameter cells: a C type bound as a SQL type, through `select ?` and an insert into a column
// of that type (read back as text); "TODAY" stands for the current date. A SQLSTATE instead of
// a value is what the execution must fail with, before anything is sent. FreeTDS's driver runs
// the same cells; where it differs, `FreeTds` says what it gives and the comment why it is wrong.
struct TCellCase {
    const char* Name;
    SQLSMALLINT CType;
    SQLSMALLINT SqlType;
    SQLULEN Size;
    SQLSMALLINT Digits;
    std::string Value;    // the C buffer's bytes
    const char* Column;   // the column type of the insert
    const char* Back;     // `select ?` and the column, as text; or the SQLSTATE
    const char* FreeTds;  // what FreeTDS gives where it differs (nullptr: the same)
};

// FLT_MAX as FreeTDS writes a double ("%.17g"): a REAL parameter echoed by `select ?` and read
// back from a float column.
constexpr const char* FreeTdsRealMax = "3.4028234663852886e+38|3.4028234663852886e+38";
constexpr const char* FreeTdsNegativeRealMax = "-3.4028234663852886e+38|-3.4028234663852886e+38";

const std::vector<TCellCase>& Cells() {
    static const std::vector<TCellCase> cells = {
        // A timestamp structure bound to a character type goes as its literal text.
        {"TimestampAsVarchar", SQL_C_TYPE_TIMESTAMP, SQL_VARCHAR, 40, 0,
         Raw(SQL_TIMESTAMP_STRUCT{2024, 2, 29, 23, 59, 59, 999999000}), "varchar(40)",
         "2024-02-29 23:59:59.999999",
         "2024-02-29 23:59:59|2024-02-29 23:59:59"},  // FreeTDS drops the fraction
        {"EarliestTimestampAsVarchar", SQL_C_TIMESTAMP, SQL_VARCHAR, 40, 0,
         Raw(SQL_TIMESTAMP_STRUCT{1, 1, 1, 0, 0, 0, 1000}), "varchar(40)", "0001-01-01 00:00:00.000001",
         "0-12-31 00:00:00|0-12-31 00:00:00"},  // FreeTDS: another day, the fraction lost
        {"TimestampLongerThanTheColumn", SQL_C_TYPE_TIMESTAMP, SQL_VARCHAR, 10, 0,
         Raw(SQL_TIMESTAMP_STRUCT{2024, 2, 29, 23, 59, 59, 0}), "varchar(40)", "22001",
         "2024-02-29|2024-02-29"},  // FreeTDS cuts the value without a word
        // Binary buffers hold the declared type's C representation, or its characters or bytes.
        {"BinaryAsInteger", SQL_C_BINARY, SQL_INTEGER, 10, 0, Raw(int32_t{1}), "int", "1", nullptr},
        {"BinaryAsDouble", SQL_C_BINARY, SQL_DOUBLE, 15, 0, Raw(2.5), "float", "2.5", nullptr},
        {"BinaryAsSmallint", SQL_C_BINARY, SQL_SMALLINT, 5, 0, Raw(int16_t{-300}), "smallint", "-300",
         nullptr},
        {"BinaryAsVarchar", SQL_C_BINARY, SQL_VARCHAR, 10, 0, "abc", "varchar(10)", "abc", nullptr},
        {"BinaryOfTheWrongLength", SQL_C_BINARY, SQL_INTEGER, 10, 0, std::string("\x01\x02\x03", 3), "int",
         "22003", "197121|197121"},  // FreeTDS reads three bytes as an int
        {"BinaryLongerThanTheColumn", SQL_C_BINARY, SQL_VARBINARY, 2, 0, std::string("\x01\x02\x03\x04", 4),
         "varbinary(8)", "22001", "0102|0102"},  // FreeTDS cuts the bytes without a word
        {"BinaryWithinTheColumn", SQL_C_BINARY, SQL_VARBINARY, 4, 0, std::string("\x01\x02\x03\x04", 4),
         "varbinary(8)", "01020304", nullptr},
        // Text of a time alone is dated today as a timestamp, and is no date.
        {"TimeTextAsTimestamp", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 26, 6, "12:34:56", "datetime",
         "TODAY 12:34:56.000000",
         "1900-01-01 12:34:56.000000|1900-01-01 12:34:56.000000"},  // FreeTDS: not today (ODBC's rule)
        {"TimeTextAsDate", SQL_C_CHAR, SQL_TYPE_DATE, 10, 0, "12:34:56", "date", "22018",
         "1900-01-01 12:34:56.000000|1900-01-01"},  // FreeTDS makes a date of a time
        // The declared column size bounds text and bytes; a bit takes 0 and 1 only.
        {"TextLongerThanTheColumn", SQL_C_CHAR, SQL_VARCHAR, 3, 0, "abcdef", "varchar(10)", "22001",
         "42000|42000"},  // FreeTDS sends it; the server refuses the statement
        {"TextWithinTheColumn", SQL_C_CHAR, SQL_VARCHAR, 6, 0, "abcdef", "varchar(10)", "abcdef", nullptr},
        {"HalfAsBit", SQL_C_DOUBLE, SQL_BIT, 1, 0, Raw(0.5), "bit", "22001", "1|1"},  // FreeTDS rounds 0.5 up
        {"OneAsBit", SQL_C_DOUBLE, SQL_BIT, 1, 0, Raw(1.0), "bit", "1", nullptr},
        {"IntegerAsVarchar", SQL_C_SLONG, SQL_VARCHAR, 10, 0, Raw(int32_t{-42}), "varchar(10)", "-42",
         nullptr},
        {"TextAsInteger", SQL_C_CHAR, SQL_INTEGER, 10, 0, "77", "int", "77", nullptr},
        // A REAL takes any value whose nearest float is finite: the texts of FLT_MAX (the
        // driver's own and "%.9g"'s) lie above FLT_MAX as doubles and go as FLT_MAX, which a
        // float column and `select ?` show as its double's text. FreeTDS takes them too.
        {"RealMaxTextAsReal", SQL_C_CHAR, SQL_REAL, 7, 0, "3.4028235E38", "float", "3.4028234663852886E38",
         FreeTdsRealMax},
        {"NegativeRealMaxTextAsReal", SQL_C_CHAR, SQL_REAL, 7, 0, "-3.4028235E38", "float",
         "-3.4028234663852886E38", FreeTdsNegativeRealMax},
        {"RealMaxPrintfTextAsReal", SQL_C_CHAR, SQL_REAL, 7, 0, "3.40282347e+38", "float", "3.4028234663852886E38",
         FreeTdsRealMax},
        {"NegativeRealMaxPrintfTextAsReal", SQL_C_CHAR, SQL_REAL, 7, 0, "-3.40282347e+38", "float",
         "-3.4028234663852886E38", FreeTdsNegativeRealMax},
        {"RealMaxDoubleAsReal", SQL_C_DOUBLE, SQL_REAL, 7, 0, Raw(3.4028235e38), "float", "3.4028234663852886E38",
         FreeTdsRealMax},
        {"NegativeRealMaxDoubleAsReal", SQL_C_DOUBLE, SQL_REAL, 7, 0, Raw(-3.4028235e38), "float",
         "-3.4028234663852886E38", FreeTdsNegativeRealMax},
        {"RealMaxPrintfDoubleAsReal", SQL_C_DOUBLE, SQL_REAL, 7, 0, Raw(3.40282347e+38), "float",
         "3.4028234663852886E38", FreeTdsRealMax},
        {"NegativeRealMaxPrintfDoubleAsReal", SQL_C_DOUBLE, SQL_REAL, 7, 0, Raw(-3.40282347e+38), "float",
         "-3.4028234663852886E38", FreeTdsNegativeRealMax},
        {"TextBeyondRealAsReal", SQL_C_CHAR, SQL_REAL, 7, 0, "3.5E38", "float", "22003",
         "inf|inf"},  // FreeTDS sends an infinity for a value no real holds
        {"DoubleBeyondRealAsReal", SQL_C_DOUBLE, SQL_REAL, 7, 0, Raw(-3.5e38), "float", "22003", "-inf|-inf"},
    };
    return cells;
}

// A cell's value read back from the one row of the open result (date-time columns through
// their structure), or the SQLSTATEs of a failed execution.
std::string CellOutcome(SQLHSTMT stmt, SQLRETURN rc, SQLSMALLINT sqlType) {
    if (!SQL_SUCCEEDED(rc)) {
        const std::vector<std::string> states = States(SQL_HANDLE_STMT, stmt);
        SQLFreeStmt(stmt, SQL_CLOSE);
        return states.empty() ? "rc " + std::to_string(rc) : states.front();
    }
    std::string text;
    if (SQLFetch(stmt) == SQL_SUCCESS) {
        char buffer[128] = {};
        SQLLEN indicator = 0;
        if (sqlType == SQL_TYPE_TIMESTAMP) {
            SQL_TIMESTAMP_STRUCT ts{};
            SQLGetData(stmt, 1, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator);
            std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u.%06u", ts.year, ts.month,
                          ts.day, ts.hour, ts.minute, ts.second, static_cast<unsigned>(ts.fraction / 1000));
        } else {
            SQLGetData(stmt, 1, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
        }
        text = indicator == SQL_NULL_DATA ? "NULL" : buffer;
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    return text;
}

// Prepares sql on stmt and executes it (FreeTDS's direct execution with markers is a form the
// test server does not run).
SQLRETURN PrepareAndExecute(SQLHSTMT stmt, const std::string& sql) {
    const SQLRETURN rc =
        SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    return SQL_SUCCEEDED(rc) ? SQLExecute(stmt) : rc;
}

// Runs every cell on stmt through `select ?` and an insert into a table named after prefix;
// each outcome ("select|column") by cell name.
std::map<std::string, std::string> RunCells(SQLHSTMT stmt, const std::string& prefix, bool skipDateTimes) {
    std::map<std::string, std::string> outcomes;
    for (const TCellCase& c : Cells()) {
        const bool dateTime = c.CType == SQL_C_TYPE_TIMESTAMP || c.CType == SQL_C_TIMESTAMP ||
                              c.SqlType == SQL_TYPE_TIMESTAMP || c.SqlType == SQL_TYPE_DATE;
        if (skipDateTimes && dateTime) {
            continue;
        }
        std::string value = c.Value;
        SQLLEN length = static_cast<SQLLEN>(value.size());
        const auto bind = [&] {
            return SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, c.CType, c.SqlType, c.Size, c.Digits,
                                    value.data(), length, &length);
        };
        bind();
        const std::string selected = CellOutcome(stmt, PrepareAndExecute(stmt, "select ?"), c.SqlType);
        SQLFreeStmt(stmt, SQL_RESET_PARAMS);
        const std::string table = prefix + c.Name;
        MustExecDirect(stmt, "create table " + table + " (v " + c.Column + " null)");
        bind();
        const SQLRETURN inserted = PrepareAndExecute(stmt, "insert into " + table + " (v) values (?)");
        std::string stored;
        if (!SQL_SUCCEEDED(inserted)) {
            stored = CellOutcome(stmt, inserted, c.SqlType);
        }
        SQLFreeStmt(stmt, SQL_CLOSE);
        SQLFreeStmt(stmt, SQL_RESET_PARAMS);
        if (SQL_SUCCEEDED(inserted)) {
            stored = CellOutcome(stmt, ExecDirect(stmt, "select v from " + table), c.SqlType);
        }
        outcomes[c.Name] = selected + "|" + stored;
    }
    return outcomes;
}

template <class Suite>
void CheckCells(Suite& suite, bool ase150) {
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    const std::map<std::string, std::string> own = RunCells(suite.Stmt, "t_cell_", false);
    const auto expected = [&](const char* back) {
        std::string text = back;
        if (text.rfind("TODAY", 0) == 0) {
            text.replace(0, 5, today);
        }
        // A SQLSTATE fails the insert as it fails the select.
        return text + "|" + text;
    };
    for (const TCellCase& c : Cells()) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(own.at(c.Name), expected(c.Back));
    }
    // FreeTDS's driver on the same cells (it aborts binding a date or time where BIGDATETIME
    // is not granted: those cells are skipped there).
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(ConnectFreeTds(env, dbc, suite.Server->Host(), suite.Server->Port(),
                                           suite.Server->User(), suite.Server->Password()));
    if (dbc == SQL_NULL_HDBC) {
        return;
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    const std::map<std::string, std::string> theirs = RunCells(stmt, "t_cell_ftds_", ase150);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    DisconnectDriver(env, dbc);
    for (const TCellCase& c : Cells()) {
        SCOPED_TRACE(std::string("FreeTDS ") + c.Name);
        const auto other = theirs.find(c.Name);
        if (other != theirs.end()) {
            EXPECT_EQ(other->second, c.FreeTds != nullptr ? std::string(c.FreeTds) : expected(c.Back));
        }
    }
}

TEST_F(ParamsAllGranted, CellsConvertToTheDeclaredType) {
    CheckCells(*this, false);
}
TEST_F(ParamsAse150, CellsConvertToTheDeclaredType) {
    CheckCells(*this, true);
}

// A marker followed directly by an operator is a marker; with a parameter array each row keeps
// its own values.
TEST_F(ParamsAllGranted, MarkerBeforeAnOperatorWithAParameterArray) {
    ASSERT_NO_FATAL_FAILURE(MustExec("create table t_pm_ops (k int, v int)"));
    int32_t keys[3] = {1, 2, 3};
    int32_t values[3] = {80, 160, 240};
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, keys, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, values, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(MustExec("insert into t_pm_ops (k, v) values (?, ?/8)"));
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    // The table's rows as k * 1000 + v.
    const auto tableRows = [&] {
        std::vector<int32_t> rows;
        EXPECT_TRUE(SQL_SUCCEEDED(Exec("select k * 1000 + v from t_pm_ops order by k")));
        int32_t row = 0;
        SQLLEN indicator = 0;
        SQLBindCol(Stmt, 1, SQL_C_SLONG, &row, 0, &indicator);
        while (SQLFetch(Stmt) == SQL_SUCCESS) {
            rows.push_back(row);
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_UNBIND);
        return rows;
    };
    EXPECT_EQ(tableRows(), (std::vector<int32_t>{1010, 2020, 3030}));
    // "?" directly before "=" is a marker too, alone and in every set of an array.
    SQLSMALLINT count = -1;
    ASSERT_EQ(SQLPrepare(Stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>("select 1 where ?=5")), SQL_NTS),
              SQL_SUCCESS);
    ASSERT_EQ(SQLNumParams(Stmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 1);
    int32_t five = 5;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &five, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(Stmt))) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(ReadBack(SQL_INTEGER), "1");
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    int32_t newValues[2] = {11, 33};
    int32_t whereKeys[2] = {1, 3};
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
    ASSERT_EQ(
        SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, newValues, 0, nullptr),
        SQL_SUCCESS);
    ASSERT_EQ(
        SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, whereKeys, 0, nullptr),
        SQL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(MustExec("update t_pm_ops set v = ? where ?=k"));
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    EXPECT_EQ(tableRows(), (std::vector<int32_t>{1011, 2020, 3033}));
}

// An array of whole numbers mixing values past bigint's range with negative or small ones: one
// wire type holds every set, and each set's value arrives.
TEST_F(ParamsAllGranted, ArrayOfSignedAndUnsignedBigints) {
    ASSERT_NO_FATAL_FAILURE(MustExec("create table t_pm_wide (k int, v numeric(20,0) null)"));
    int32_t keys[3] = {1, 2, 3};
    SQLUSMALLINT statuses[3] = {};
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, keys, 0, nullptr),
              SQL_SUCCESS);
    char texts[3][24] = {"1", "9223372036854775808", "-5"};
    SQLLEN lengths[3] = {SQL_NTS, SQL_NTS, SQL_NTS};
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_BIGINT, 20, 0, texts,
                               sizeof texts[0], lengths),
              SQL_SUCCESS);
    const SQLRETURN rc = Exec("insert into t_pm_wide (k, v) values (?, ?)");
    EXPECT_EQ(rc, SQL_SUCCESS) << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    EXPECT_EQ(std::vector<SQLUSMALLINT>(statuses, statuses + 3),
              std::vector<SQLUSMALLINT>(3, SQL_PARAM_SUCCESS));
    SQLFreeStmt(Stmt, SQL_CLOSE);
    // A value no wire type holds is 22003 on its own set; the other sets still go.
    std::strcpy(texts[1], "18446744073709551616");
    keys[0] = 11;
    keys[2] = 13;
    EXPECT_EQ(Exec("insert into t_pm_wide (k, v) values (?, ?)"), SQL_SUCCESS_WITH_INFO);
    const std::vector<TDiagRecord> records = DiagRecords(SQL_HANDLE_STMT, Stmt);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "22003");
    EXPECT_EQ(records[0].Row, 2);
    EXPECT_EQ(std::vector<SQLUSMALLINT>(statuses, statuses + 3),
              (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_ERROR, SQL_PARAM_SUCCESS}));
    SQLFreeStmt(Stmt, SQL_CLOSE);
    uint64_t unsignedValues[3] = {1, 18446744073709551615ull, 7};
    int32_t moreKeys[3] = {4, 5, 6};
    ASSERT_EQ(
        SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, moreKeys, 0, nullptr),
        SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_INPUT, SQL_C_UBIGINT, SQL_BIGINT, 20, 0, unsignedValues, 0,
                               nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(Exec("insert into t_pm_wide (k, v) values (?, ?)"), SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLSetStmtAttr(Stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    ASSERT_EQ(SQLSetStmtAttr(Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select v from t_pm_wide order by k")));
    std::vector<std::string> values;
    char text[32] = {};
    SQLLEN indicator = 0;
    SQLBindCol(Stmt, 1, SQL_C_CHAR, text, sizeof text, &indicator);
    while (SQLFetch(Stmt) == SQL_SUCCESS) {
        values.push_back(text);
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_UNBIND);
    EXPECT_EQ(values, (std::vector<std::string>{"1", "9223372036854775808", "-5", "1", "18446744073709551615",
                                                "7", "1", "-5"}));
}

// Parameter arrays where some sets hold a value the declared type cannot take: that set alone
// fails (SQL_PARAM_ERROR, its SQLSTATE on a record naming the set), the others run, and the
// execution answers SQL_SUCCESS_WITH_INFO, or SQL_ERROR when no set ran. The value kinds, where
// the bad sets sit, and the statement shapes (an insert sent as one batch, a procedure call and
// a query, which run a set per request) form the table.
struct TBadSetKind {
    const char* Name;
    SQLSMALLINT SqlType;
    SQLULEN Size;
    SQLSMALLINT Digits;
    const char* Column;
    const char* Good;  // the value of every other set
    const char* Bad;
    const char* State;
};

// A warning (01S07: digits of the fraction dropped) leaves its set running, with
// SQL_PARAM_SUCCESS_WITH_INFO.
const TBadSetKind BadSetKinds[] = {
    {"IntegerOutOfRange", SQL_INTEGER, 10, 0, "int", "-7", "2147483648", "22003"},
    {"BigintOutOfRange", SQL_BIGINT, 19, 0, "bigint", "-7", "18446744073709551616", "22003"},
    {"TextLongerThanTheColumn", SQL_VARCHAR, 3, 0, "varchar(10)", "abc", "abcd", "22001"},
    {"NoSuchDate", SQL_TYPE_DATE, 10, 0, "date", "2024-02-29", "2024-02-30", "22018"},
    {"DateWithATime", SQL_TYPE_DATE, 10, 0, "date", "2024-02-29", "2024-02-29 10:00:00", "22008"},
    {"FractionDropped", SQL_NUMERIC, 5, 2, "numeric(5,2)", "1.25", "1.255", "01S07"},
};

// The insert also with its values sent at execution (SQLPutData), checked when SQLParamData runs
// the statement.
enum TBadSetShape { bsInsertDirect, bsInsertPrepared, bsAtExecution, bsCall, bsSelect };

// What an execution over four sets gave: its return code, its records as "SQLSTATE@set", the
// statuses, the sets processed, the keys of the sets that ran (from the query's results, or the
// table's rows) and SQLRowCount after the execution.
struct TBadSetOutcome {
    SQLRETURN Rc = 0;
    std::vector<std::string> Records;
    std::vector<SQLUSMALLINT> Statuses;
    SQLULEN Processed = 0;
    std::vector<int32_t> Ran;
    SQLLEN Count = -2;

    std::string Text() const {
        std::string text = "rc " + std::to_string(Rc) + " records";
        for (const std::string& record : Records) {
            text += " " + record;
        }
        text += " statuses";
        for (const SQLUSMALLINT status : Statuses) {
            text += " " + std::to_string(status);
        }
        text += " processed " + std::to_string(Processed) + " ran";
        for (const int32_t key : Ran) {
            text += " " + std::to_string(key);
        }
        return text + " count " + std::to_string(Count);
    }
};

// The first column of every result set from the open one on, through SQLMoreResults.
std::vector<int32_t> ResultKeys(SQLHSTMT stmt, SQLRETURN rc) {
    std::vector<int32_t> keys;
    for (; SQL_SUCCEEDED(rc); rc = SQLMoreResults(stmt)) {
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt, &columns);
        while (columns > 0 && SQL_SUCCEEDED(SQLFetch(stmt))) {
            int32_t key = 0;
            SQLLEN indicator = 0;
            SQLGetData(stmt, 1, SQL_C_SLONG, &key, 0, &indicator);
            keys.push_back(key);
        }
    }
    return keys;
}

// Runs the shape over four sets of (key, value), kind giving the column and the declared type;
// name names the table (and procedure) made for the run.
TBadSetOutcome RunSets(SQLHSTMT stmt, const std::string& name, TBadSetShape shape, const TBadSetKind& kind,
                       const std::array<const char*, 4>& setValues) {
    MustExecDirect(stmt, "create table " + name + " (k int, v " + kind.Column + " null)");
    if (shape == bsCall) {
        MustExecDirect(stmt, "create procedure p_" + name + " @k int, @v " + kind.Column +
                                 " as insert into " + name + " (k, v) values (@k, @v)");
    }
    int32_t keys[4] = {1, 2, 3, 4};
    char values[4][32] = {};
    const SQLLEN length = shape == bsAtExecution ? SQL_DATA_AT_EXEC : SQL_NTS;
    SQLLEN lengths[4] = {length, length, length, length};
    for (size_t set = 0; set < 4; ++set) {
        std::snprintf(values[set], sizeof values[set], "%s", setValues[set]);
    }
    TBadSetOutcome outcome;
    outcome.Statuses.assign(4, 99);
    EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(4), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, outcome.Statuses.data(), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &outcome.Processed, 0), SQL_SUCCESS);
    EXPECT_EQ(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, keys, 0, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, kind.SqlType, kind.Size, kind.Digits,
                               values, sizeof values[0], lengths),
              SQL_SUCCESS);
    const std::string insert = "insert into " + name + " (k, v) values (?, ?)";
    switch (shape) {
        case bsInsertDirect:
            outcome.Rc = ExecDirect(stmt, insert);
            break;
        case bsInsertPrepared:
            outcome.Rc = PrepareAndExecute(stmt, insert);
            break;
        case bsAtExecution: {
            // Each set's token is its own value buffer, which holds the text to send.
            SQLRETURN rc = ExecDirect(stmt, insert);
            SQLPOINTER token = nullptr;
            while (rc == SQL_NEED_DATA && (rc = SQLParamData(stmt, &token)) == SQL_NEED_DATA) {
                EXPECT_EQ(SQLPutData(stmt, token, SQL_NTS), SQL_SUCCESS);
            }
            outcome.Rc = rc;
            break;
        }
        case bsCall:
            outcome.Rc = PrepareAndExecute(stmt, "{call p_" + name + "(?, ?)}");
            break;
        case bsSelect:
            outcome.Rc = PrepareAndExecute(stmt, "select ? as k, ? as v");
            break;
    }
    for (const TDiagRecord& record : DiagRecords(SQL_HANDLE_STMT, stmt)) {
        // As 32 bits: FreeTDS writes SQL_ROW_NUMBER_UNKNOWN into the low half of the field.
        outcome.Records.push_back(record.State + "@" + std::to_string(static_cast<SQLINTEGER>(record.Row)));
    }
    if (SQL_SUCCEEDED(outcome.Rc) && shape != bsSelect) {
        SQLRowCount(stmt, &outcome.Count);
    }
    const std::vector<int32_t> resultKeys = ResultKeys(stmt, outcome.Rc);
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
    if (shape == bsSelect) {
        outcome.Ran = resultKeys;
    } else {
        outcome.Ran = ResultKeys(stmt, ExecDirect(stmt, "select k from " + name + " order by k"));
        SQLFreeStmt(stmt, SQL_CLOSE);
    }
    return outcome;
}

// The sets in bad hold kind.Bad, the others kind.Good.
TBadSetOutcome RunBadSets(SQLHSTMT stmt, const std::string& name, TBadSetShape shape, const TBadSetKind& kind,
                          const std::vector<size_t>& bad) {
    std::array<const char*, 4> values{};
    for (size_t set = 0; set < 4; ++set) {
        const bool isBad = std::find(bad.begin(), bad.end(), set) != bad.end();
        values[set] = isBad ? kind.Bad : kind.Good;
    }
    return RunSets(stmt, name, shape, kind, values);
}

// What FreeTDS's driver (1.3) gives for the same sets, or "" where it is not compared. It checks
// whole numbers before sending, as we do, but a bad first set fails the whole call (no status
// written, no set processed, the record's row unknown), and a later bad set ends the array there:
// the sets before it run as one batch, the error status lands on the first set and the success
// of the batch on the second, the sets after it never run. A procedure call runs only the first
// set; a query keeps the first set's result and loses the rest when a later set is bad. Text
// longer than the declared size goes whole (the column holds it). Values sent at execution are
// refused over an array (HY090). Its other checks are left to the server: not compared.
std::string FreeTdsBadSets(TBadSetShape shape, const TBadSetKind& kind, const std::vector<size_t>& bad) {
    const std::string failed = "rc -1 records 22003@-2 statuses 99 99 99 99 processed 0 ran count -2";
    if (shape == bsAtExecution) {
        return "rc -1 records HY090@-2 statuses 99 99 99 99 processed 0 ran count -2";
    }
    const bool wholeNumber = kind.SqlType == SQL_INTEGER || kind.SqlType == SQL_BIGINT;
    const bool allGood = bad.empty() || kind.SqlType == SQL_VARCHAR;
    if (!wholeNumber && (kind.SqlType != SQL_VARCHAR || shape == bsCall)) {
        return {};
    }
    if (!allGood && bad.front() == 0) {
        return failed;
    }
    switch (shape) {
        case bsCall:
            return "rc 0 records statuses 0 99 99 99 processed 1 ran 1 count 1";
        case bsSelect:
            return allGood ? "rc 0 records statuses 0 99 99 99 processed 1 ran 1 2 3 4 count -2"
                           : "rc -1 records 22003@-2 statuses 0 99 99 99 processed 1 ran count -2";
        default:
            break;
    }
    if (allGood) {
        return "rc 0 records statuses 0 0 0 0 processed 4 ran 1 2 3 4 count 4";
    }
    const size_t stop = bad.front();
    std::string statuses = " 5";
    std::string ran;
    for (size_t set = 1; set < 4; ++set) {
        statuses += set <= stop ? " 0" : " 99";
    }
    for (size_t set = 1; set <= stop; ++set) {
        ran += " " + std::to_string(set);
    }
    return "rc 1 records 22003@-2 statuses" + statuses + " processed " + std::to_string(stop + 1) + " ran" + ran +
           " count " + std::to_string(stop);
}

template <class Suite>
void CheckBadSets(Suite& suite) {
    const struct {
        const char* Name;
        TBadSetShape Shape;
    } shapes[] = {{"InsertDirect", bsInsertDirect},
                  {"InsertPrepared", bsInsertPrepared},
                  {"InsertAtExecution", bsAtExecution},
                  {"Call", bsCall},
                  {"Select", bsSelect}};
    const std::vector<std::vector<size_t>> placements = {{}, {0}, {1}, {3}, {1, 2}, {0, 1, 3}, {0, 1, 2, 3}};
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_NO_FATAL_FAILURE(ConnectFreeTds(env, dbc, suite.Server->Host(), suite.Server->Port(),
                                           suite.Server->User(), suite.Server->Password()));
    SQLHSTMT theirs = SQL_NULL_HSTMT;
    if (dbc != SQL_NULL_HDBC) {
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &theirs), SQL_SUCCESS);
    }
    int run = 0;
    for (const auto& shape : shapes) {
        for (const TBadSetKind& kind : BadSetKinds) {
            // Text past the declared size is refused by SQLPutData itself, which ends the
            // exchange (a test of its own).
            if (shape.Shape == bsAtExecution && kind.SqlType == SQL_VARCHAR) {
                continue;
            }
            for (const std::vector<size_t>& bad : placements) {
                std::string placement;
                for (const size_t set : bad) {
                    placement += " " + std::to_string(set + 1);
                }
                SCOPED_TRACE(std::string(shape.Name) + " " + kind.Name + ", bad sets" + placement);
                TBadSetOutcome expected;
                const bool warning = std::string(kind.State).rfind("01", 0) == 0;
                expected.Rc = bad.empty()                   ? SQL_SUCCESS
                              : bad.size() == 4 && !warning ? SQL_ERROR
                                                            : SQL_SUCCESS_WITH_INFO;
                expected.Processed = 4;
                for (size_t set = 0; set < 4; ++set) {
                    const bool isBad = std::find(bad.begin(), bad.end(), set) != bad.end();
                    expected.Statuses.push_back(!isBad    ? SQL_PARAM_SUCCESS
                                                : warning ? SQL_PARAM_SUCCESS_WITH_INFO
                                                          : SQL_PARAM_ERROR);
                    if (isBad) {
                        expected.Records.push_back(std::string(kind.State) + "@" + std::to_string(set + 1));
                    }
                    if (!isBad || warning) {
                        expected.Ran.push_back(static_cast<int32_t>(set + 1));
                    }
                }
                // An insert batch counts the rows of every set that ran; a call's first result
                // is the count of the first set that ran.
                if (expected.Rc != SQL_ERROR && shape.Shape != bsSelect) {
                    expected.Count = shape.Shape == bsCall ? 1 : static_cast<SQLLEN>(expected.Ran.size());
                }
                const std::string name = "t_bs_" + std::to_string(++run);
                EXPECT_EQ(RunBadSets(suite.Stmt, name, shape.Shape, kind, bad).Text(), expected.Text());
                if (theirs == SQL_NULL_HSTMT) {
                    continue;
                }
                const std::string theirsExpected = FreeTdsBadSets(shape.Shape, kind, bad);
                if (!theirsExpected.empty()) {
                    EXPECT_EQ(RunBadSets(theirs, name + "_ftds", shape.Shape, kind, bad).Text(), theirsExpected)
                        << "FreeTDS";
                }
            }
        }
    }
    if (theirs != SQL_NULL_HSTMT) {
        SQLFreeHandle(SQL_HANDLE_STMT, theirs);
        DisconnectDriver(env, dbc);
    }
}

TEST_F(ParamsAllGranted, OneSetsBadValueFailsOnlyThatSet) {
    CheckBadSets(*this);
}
TEST_F(ParamsAse150, OneSetsBadValueFailsOnlyThatSet) {
    CheckBadSets(*this);
}

// Sets refused for different reasons: the records come by set, not by SQLSTATE, and a set with
// a warning still runs.
TEST_F(ParamsAllGranted, RecordsOfSeveralBadSetsComeInSetOrder) {
    const TBadSetKind numeric{"Mixed", SQL_NUMERIC, 5, 2, "numeric(5,2)", nullptr, nullptr, nullptr};
    const struct {
        std::array<const char*, 4> Values;
        const char* Expected;  // without the count
        int Ran;
    } cases[] = {
        {{"1.255", "1000", "x", "1.25"},
         "rc 1 records 01S07@1 22003@2 22018@3 statuses 6 5 5 0 processed 4 ran 1 4", 2},
        {{"1.25", "x", "1000", "1.255"},
         "rc 1 records 22018@2 22003@3 01S07@4 statuses 0 5 5 6 processed 4 ran 1 4", 2},
        {{"1000", "x", "1000", "x"},
         "rc -1 records 22003@1 22018@2 22003@3 22018@4 statuses 5 5 5 5 processed 4 ran", 0},
    };
    const struct {
        const char* Name;
        TBadSetShape Shape;
    } shapes[] = {{"InsertPrepared", bsInsertPrepared}, {"Call", bsCall}};
    int run = 0;
    for (const auto& shape : shapes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(shape.Name) + " " + c.Values[0] + " " + c.Values[1] + " " + c.Values[2] +
                         " " + c.Values[3]);
            // An insert batch counts every set that ran, a call the first set that ran; a failed
            // execution has no count.
            const int count = c.Ran == 0 ? -2 : shape.Shape == bsCall ? 1 : c.Ran;
            const std::string expected = std::string(c.Expected) + " count " + std::to_string(count);
            EXPECT_EQ(RunSets(Stmt, "t_bo_" + std::to_string(++run), shape.Shape, numeric, c.Values).Text(),
                      expected);
        }
    }
}

// An output parameter read as SQL_C_NUMERIC takes the precision and scale of its APD record.
TEST_F(ParamsAllGranted, NumericOutputTakesTheApdPrecisionAndScale) {
    ASSERT_NO_FATAL_FAILURE(
        MustExec("create procedure p_pm_numeric @o numeric(10,4) output as select @o = 124.4567"));
    SQL_NUMERIC_STRUCT out{};
    SQLLEN indicator = 0;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_OUTPUT, SQL_C_NUMERIC, SQL_NUMERIC, 10, 4, &out, sizeof out,
                               &indicator),
              SQL_SUCCESS);
    SQLHDESC apd = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttr(Stmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(10), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_DATA_PTR, &out, 0), SQL_SUCCESS);
    SQLRETURN rc = Exec("{call p_pm_numeric(?)}");
    while (SQL_SUCCEEDED(rc)) {
        rc = SQLMoreResults(Stmt);
    }
    EXPECT_EQ(out.precision, 10);
    EXPECT_EQ(out.scale, 2);
    EXPECT_EQ(out.sign, 1);
    EXPECT_EQ(out.val[0] + 256 * out.val[1], 12446);  // 124.46: the dropped digits rounded
}

// SQLPutData pieces beyond the declared size of a character or binary parameter: 22001.
TEST_F(ParamsAllGranted, PiecesBeyondTheDeclaredSizeAreRefused) {
    for (const SQLSMALLINT sqlType : {SQL_VARCHAR, SQL_VARBINARY}) {
        SCOPED_TRACE(sqlType);
        SQLLEN atExec = SQL_DATA_AT_EXEC;
        const SQLSMALLINT cType = sqlType == SQL_VARCHAR ? SQL_C_CHAR : SQL_C_BINARY;
        ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, cType, sqlType, 30, 0, reinterpret_cast<SQLPOINTER>(1), 0,
                                   &atExec),
                  SQL_SUCCESS);
        ASSERT_EQ(Exec("select ?"), SQL_NEED_DATA);
        SQLPOINTER token = nullptr;
        ASSERT_EQ(SQLParamData(Stmt, &token), SQL_NEED_DATA);
        char piece[16];
        std::memset(piece, 'a', sizeof piece);
        EXPECT_EQ(SQLPutData(Stmt, piece, 16), SQL_SUCCESS);
        EXPECT_EQ(SQLPutData(Stmt, piece, 14), SQL_SUCCESS);  // 30: the declared size
        EXPECT_EQ(SQLPutData(Stmt, piece, 1), SQL_ERROR);
        EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"22001"});
        SQLFreeStmt(Stmt, SQL_CLOSE);
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    }
}

// 0xFFFFFFFF, the common "unbounded" column size, binds; a 300,000-byte image goes in its long form.
TEST_F(ParamsAllGranted, UnboundedColumnSizeTakesALargeValue) {
    ASSERT_NO_FATAL_FAILURE(MustExec("create table t_pm_image (v image null)"));
    std::string bytes(300000, '\x5A');
    SQLLEN length = static_cast<SQLLEN>(bytes.size());
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 0xFFFFFFFFu, 0, bytes.data(),
                               length, &length),
              SQL_SUCCESS)
        << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    ASSERT_NO_FATAL_FAILURE(MustExec("insert into t_pm_image (v) values (?)"));
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("select datalength(v) from t_pm_image")));
    EXPECT_EQ(ReadBack(SQL_INTEGER), "300000");
    EXPECT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, 0x100000000ull, 0,
                               bytes.data(), length, &length),
              SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_STMT, Stmt), std::vector<std::string>{"HY104"});
}

// An output parameter whose indicator says "data at execution" is not asked for: only input
// values are sent.
TEST_F(ParamsAllGranted, OutputParameterIsNotAskedForAtExecution) {
    ASSERT_NO_FATAL_FAILURE(MustExec("create procedure p_pm_out @a int, @b int output as select @b = @a * 2"));
    int32_t in = 21;
    int32_t out = 0;
    SQLLEN outIndicator = SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLBindParameter(Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &in, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(Stmt, 2, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &out, 0, &outIndicator),
              SQL_SUCCESS);
    const SQLRETURN rc = Exec("{call p_pm_out(?, ?)}");
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << rc << " " << ::testing::PrintToString(States(SQL_HANDLE_STMT, Stmt));
    while (SQL_SUCCEEDED(SQLMoreResults(Stmt))) {
    }
    EXPECT_EQ(out, 42);
}

// pyodbc's values (tests/integration/pyodbc_values.py) through this driver and through FreeTDS's
// ODBC driver, each in a process of its own, against the same server: the cells must agree
// except where FreeTDS is shown wrong.
template <class Suite>
void ComparePyodbcWithFreeTds(Suite& suite, bool ase150) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const auto [found, library] = RunCommand("dpkg -L tdsodbc 2>/dev/null | grep '/libtdsodbc.so$'");
    if (found != 0 || library.empty()) {
        GTEST_SKIP() << "FreeTDS's ODBC driver (package tdsodbc) is not installed";
    }
    const std::string script = SourceDir() + "/tests/integration/pyodbc_values.py";
    const auto cells = [](const std::string& output) {
        std::map<std::string, std::pair<std::string, std::string>> out;  // name: select, column
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const size_t a = line.find('|');
            const size_t b = line.find('|', a + 1);
            if (a != std::string::npos && b != std::string::npos) {
                out[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
            }
        }
        return out;
    };
    const TestServer& server = *suite.Server;
    const auto [ownStatus, ownOutput] = RunCommand(
        suite.FSetup.ChildEnvironment() + " " + Python + " " + script + " 'DRIVER={" + TOdbcTestEnv::DriverName +
        "};" + server.ConnectionKeys() + "' t_py_own 2>&1");
    ASSERT_EQ(ownStatus, 0) << ownOutput;
    const std::string folder = suite.FSetup.Folder() + "/freetds";
    RunCommand("mkdir -p '" + folder + "'");
    std::ofstream(folder + "/odbcinst.ini") << "[FreeTDS]\nDriver = " << library.substr(0, library.find('\n')) << "\n";
    std::ofstream(folder + "/odbc.ini") << "";
    const auto [theirStatus, theirOutput] =
        RunCommand("ODBCSYSINI='" + folder + "' ODBCINSTINI=odbcinst.ini ODBCINI='" + folder + "/odbc.ini' " + Python +
                   " " + script + " 'DRIVER={FreeTDS};SERVER=" + server.Host() + ";PORT=" +
                   std::to_string(server.Port()) + ";UID=" + server.User() + ";PWD=" + server.Password() +
                   ";TDS_Version=5.0;ClientCharset=UTF-8' t_py_freetds 2>/dev/null");
    const auto own = cells(ownOutput);
    const auto theirs = cells(theirOutput);
    // Cells FreeTDS gets wrong, not compared: its fault, and what this driver must give instead.
    struct TFreeTdsFault {
        const char* Name;
        bool Select;  // the `select ?` cell, else the column's
        const char* Fault;
        const char* Own;
    };
    std::vector<TFreeTdsFault> faults = {
        {"datetime_us", true, "cuts the microseconds of a timestamp parameter",
         ase150 ? "str '2024-02-29 23:59:59.123000'" : "str '2024-02-29 23:59:59.123456'"},
        {"datetime_us", false, "cuts the microseconds of a timestamp parameter",
         ase150 ? "datetime datetime.datetime(2024, 2, 29, 23, 59, 59, 123000)"
                : "datetime datetime.datetime(2024, 2, 29, 23, 59, 59, 123456)"},
        {"date", true, "sends a date as BIGDATETIME, so the server selects a timestamp", "str '1999-12-31'"},
    };
    if (ase150) {
        // Where BIGTIME is not granted; with every type granted it sends BIGTIME and agrees.
        faults.push_back({"time", true, "aborts the process binding a time parameter", "str '13:14:15'"});
    }
    EXPECT_EQ(own.size(), 11u) << ownOutput;
    for (const auto& [name, values] : own) {
        SCOPED_TRACE(name);
        for (const bool select : {true, false}) {
            const std::string& mine = select ? values.first : values.second;
            EXPECT_EQ(mine.rfind("error", 0), std::string::npos) << mine;
            const auto fault = std::find_if(faults.begin(), faults.end(), [&](const TFreeTdsFault& f) {
                return name == f.Name && select == f.Select;
            });
            if (fault != faults.end()) {
                EXPECT_EQ(mine, fault->Own) << "FreeTDS " << fault->Fault;
                continue;
            }
            const auto other = theirs.find(name);
            if (other == theirs.end() && ase150 && (name == "date" || name == "time")) {
                continue;  // FreeTDS aborted the process binding a date or time without BIGDATETIME
            }
            ASSERT_NE(other, theirs.end()) << theirOutput;
            EXPECT_EQ(mine, select ? other->second.first : other->second.second);
        }
    }
    EXPECT_TRUE(theirStatus == 0 || ase150) << theirOutput;
}

TEST_F(ParamsAllGranted, PyodbcValuesAgreeWithFreeTds) { ComparePyodbcWithFreeTds(*this, false); }
TEST_F(ParamsAse150, PyodbcValuesAgreeWithFreeTds) { ComparePyodbcWithFreeTds(*this, true); }

}  // namespace
}  // namespace halvik::test
