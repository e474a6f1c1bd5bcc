// What happens after a successful connect, through the unixODBC driver manager, isql and
// pyodbc. The driver library here is the test driver (the driver's exports and handles over a
// fake server link, TestDriverEntry.cpp); the export check reads the real driver library.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/OdbcTestEnv.h"
#include "tests/support/OdbcDiag.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {
namespace {

// The function ids of the ODBC headers and the exports that answer them.
const std::pair<SQLUSMALLINT, const char*> kFunctionNames[] = {
    {SQL_API_SQLALLOCHANDLE, "SQLAllocHandle"},
    {SQL_API_SQLBINDCOL, "SQLBindCol"},
    {SQL_API_SQLBINDPARAM, "SQLBindParam"},
    {SQL_API_SQLBINDPARAMETER, "SQLBindParameter"},
    {SQL_API_SQLBULKOPERATIONS, "SQLBulkOperations"},
    {SQL_API_SQLCANCEL, "SQLCancel"},
    {SQL_API_SQLCLOSECURSOR, "SQLCloseCursor"},
    {SQL_API_SQLCOLATTRIBUTE, "SQLColAttribute"},
    {SQL_API_SQLCOLUMNPRIVILEGES, "SQLColumnPrivileges"},
    {SQL_API_SQLCOLUMNS, "SQLColumns"},
    {SQL_API_SQLCONNECT, "SQLConnect"},
    {SQL_API_SQLCOPYDESC, "SQLCopyDesc"},
    {SQL_API_SQLDATASOURCES, "SQLDataSources"},
    {SQL_API_SQLDESCRIBECOL, "SQLDescribeCol"},
    {SQL_API_SQLDESCRIBEPARAM, "SQLDescribeParam"},
    {SQL_API_SQLDISCONNECT, "SQLDisconnect"},
    {SQL_API_SQLDRIVERCONNECT, "SQLDriverConnect"},
    {SQL_API_SQLENDTRAN, "SQLEndTran"},
    {SQL_API_SQLERROR, "SQLError"},
    {SQL_API_SQLEXECDIRECT, "SQLExecDirect"},
    {SQL_API_SQLEXECUTE, "SQLExecute"},
    {SQL_API_SQLEXTENDEDFETCH, "SQLExtendedFetch"},
    {SQL_API_SQLFETCH, "SQLFetch"},
    {SQL_API_SQLFETCHSCROLL, "SQLFetchScroll"},
    {SQL_API_SQLFOREIGNKEYS, "SQLForeignKeys"},
    {SQL_API_SQLFREEHANDLE, "SQLFreeHandle"},
    {SQL_API_SQLFREESTMT, "SQLFreeStmt"},
    {SQL_API_SQLGETCONNECTATTR, "SQLGetConnectAttr"},
    {SQL_API_SQLGETCURSORNAME, "SQLGetCursorName"},
    {SQL_API_SQLGETDATA, "SQLGetData"},
    {SQL_API_SQLGETDESCFIELD, "SQLGetDescField"},
    {SQL_API_SQLGETDESCREC, "SQLGetDescRec"},
    {SQL_API_SQLGETDIAGFIELD, "SQLGetDiagField"},
    {SQL_API_SQLGETDIAGREC, "SQLGetDiagRec"},
    {SQL_API_SQLGETENVATTR, "SQLGetEnvAttr"},
    {SQL_API_SQLGETFUNCTIONS, "SQLGetFunctions"},
    {SQL_API_SQLGETINFO, "SQLGetInfo"},
    {SQL_API_SQLGETSTMTATTR, "SQLGetStmtAttr"},
    {SQL_API_SQLGETTYPEINFO, "SQLGetTypeInfo"},
    {SQL_API_SQLMORERESULTS, "SQLMoreResults"},
    {SQL_API_SQLNATIVESQL, "SQLNativeSql"},
    {SQL_API_SQLNUMPARAMS, "SQLNumParams"},
    {SQL_API_SQLNUMRESULTCOLS, "SQLNumResultCols"},
    {SQL_API_SQLPARAMDATA, "SQLParamData"},
    {SQL_API_SQLPREPARE, "SQLPrepare"},
    {SQL_API_SQLPRIMARYKEYS, "SQLPrimaryKeys"},
    {SQL_API_SQLPROCEDURECOLUMNS, "SQLProcedureColumns"},
    {SQL_API_SQLPROCEDURES, "SQLProcedures"},
    {SQL_API_SQLPUTDATA, "SQLPutData"},
    {SQL_API_SQLROWCOUNT, "SQLRowCount"},
    {SQL_API_SQLSETCONNECTATTR, "SQLSetConnectAttr"},
    {SQL_API_SQLSETCURSORNAME, "SQLSetCursorName"},
    {SQL_API_SQLSETDESCFIELD, "SQLSetDescField"},
    {SQL_API_SQLSETDESCREC, "SQLSetDescRec"},
    {SQL_API_SQLSETENVATTR, "SQLSetEnvAttr"},
    {SQL_API_SQLSETPOS, "SQLSetPos"},
    {SQL_API_SQLSETSTMTATTR, "SQLSetStmtAttr"},
    {SQL_API_SQLSPECIALCOLUMNS, "SQLSpecialColumns"},
    {SQL_API_SQLSTATISTICS, "SQLStatistics"},
    {SQL_API_SQLTABLEPRIVILEGES, "SQLTablePrivileges"},
    {SQL_API_SQLTABLES, "SQLTables"},
    {SQL_API_SQLTRANSACT, "SQLTransact"},
};

// The driver's own SQLGetFunctions, called on a connection of the driver itself (not through
// the driver manager, which merges its own answers): every function it reports is exported.
TEST(DriverFunctions, EveryReportedFunctionIsExported) {
    // RTLD_NOW resolves the library's undefined function symbols at load, so a missing dependency
    // fails here and not in a later call. RTLD_LOCAL keeps its SQL* exports out of the global
    // scope, where the driver manager's functions have the same names. That is why each call below
    // goes through a pointer taken from this handle with dlsym.
    void* driver = dlopen(DriverLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(driver, nullptr) << dlerror();
    using TAlloc = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
    using TSetEnv = SQLRETURN (*)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    using TFunctions = SQLRETURN (*)(SQLHDBC, SQLUSMALLINT, SQLUSMALLINT*);
    using TFree = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE);
    const auto alloc = reinterpret_cast<TAlloc>(dlsym(driver, "SQLAllocHandle"));
    const auto setEnv = reinterpret_cast<TSetEnv>(dlsym(driver, "SQLSetEnvAttr"));
    const auto functions = reinterpret_cast<TFunctions>(dlsym(driver, "SQLGetFunctions"));
    const auto freeHandle = reinterpret_cast<TFree>(dlsym(driver, "SQLFreeHandle"));
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    // ODBC fixes this order: an environment, then its version, then a connection on it.
    // SQLGetFunctions needs only the connection handle here, so no server is contacted.
    ASSERT_EQ(alloc(SQL_HANDLE_ENV, nullptr, &env), SQL_SUCCESS);
    ASSERT_EQ(setEnv(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(alloc(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    // One bit for each function id, 16 to a word: SQL_FUNC_EXISTS looks at word id >> 4 and bit id
    // & 15.
    std::array<SQLUSMALLINT, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE> bitmap{};
    ASSERT_EQ(functions(dbc, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap.data()), SQL_SUCCESS);
    size_t reported = 0;
    for (const auto& [id, name] : kFunctionNames) {
        // 9 is neither SQL_TRUE nor SQL_FALSE, so an answer the driver did not write is not taken
        // for a report.
        SQLUSMALLINT single = 9;
        ASSERT_EQ(functions(dbc, id, &single), SQL_SUCCESS);
        const bool exported = dlsym(driver, name) != nullptr;
        // The driver is asked in two ways, one id at a time and through the bitmap, and a yes from
        // either obliges it to export the function.
        if (single == SQL_TRUE || SQL_FUNC_EXISTS(bitmap.data(), id)) {
            ++reported;
            EXPECT_TRUE(exported) << name << " is reported but not exported";
        } else if (exported) {
            // The opposite direction: an application that trusts SQLGetFunctions would not use an
            // export that goes unreported.
            ADD_FAILURE() << name << " is exported but not reported";
        }
    }
    // The table has 62 entries, so exactly four of them must be neither reported nor exported.
    // Adding or removing an export named in the table means changing this number as well.
    EXPECT_EQ(reported, 58u);
    // The connection goes first, because ODBC does not free an environment that still has
    // connections allocated on it.
    EXPECT_EQ(freeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(freeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
    // Left loaded: the handle registry the library made lives until the process ends (its
    // pointer would go with the unmapped library, and the leak checker would count it).
}

// Gives each test its own driver setup, an ODBC 3 environment and a connection handle that is
// allocated but not connected. The tests connect by themselves, since the way of connecting is
// part of what they check.
class Connected : public testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on FDbc being
    // allocated. The "dsnuser" of the data source is what SQL_USER_NAME must return when the
    // connect call gives no user.
    void SetUp() override {
        FSetup.AddDataSource("HalvikFake", {{"Server", "127.0.0.1"}, {"Port", "5000"}, {"UID", "dsnuser"}});
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
        ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    }
    void TearDown() override {
        // The result is ignored because some tests have already disconnected and the call then
        // merely fails. For the others it has to come first: a connection handle cannot be freed
        // while connected.
        SQLDisconnect(FDbc);
        SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
        SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
    }
    // Reads an information type whose answer is text. It reports with EXPECT because ASSERT needs
    // a function returning void. A text that does not fit in 256 bytes gives SQL_SUCCESS_WITH_INFO
    // and so fails the check, which is why the long SQL_KEYWORDS list is read separately.
    std::string Info(SQLUSMALLINT type) {
        char text[256] = {};
        SQLSMALLINT length = 0;
        EXPECT_EQ(SQLGetInfo(FDbc, type, text, sizeof(text), &length), SQL_SUCCESS) << type;
        return text;
    }

    TOdbcTestEnv FSetup{TestDriverLibrary(), "Halvik ASE Test"};
    SQLHENV FEnv = nullptr;
    SQLHDBC FDbc = nullptr;
};

TEST_F(Connected, ConnectAskFunctionsAndWorkWithHandles) {
    SQLCHAR dsn[] = "HalvikFake";
    // No user or password is passed, so both are left to the data source. Comparing with
    // SQL_SUCCESS, not SQL_SUCCEEDED, makes a connect that only warns fail too, and the SQLSTATEs
    // are printed.
    ASSERT_EQ(SQLConnect(FDbc, dsn, SQL_NTS, nullptr, 0, nullptr, 0), SQL_SUCCESS)
        << testing::PrintToString(States(SQL_HANDLE_DBC, FDbc));
    SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE] = {};
    EXPECT_EQ(SQLGetFunctions(FDbc, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap), SQL_SUCCESS);
    // SQL_API_SQLFETCHSCROLL is 1021, so this tests bit 13 of word 63, well past the 100 ids of
    // the older ODBC 2 array.
    EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLFETCHSCROLL));
    EXPECT_EQ(Info(SQL_DBMS_NAME), "Adaptive Server Enterprise");
    EXPECT_EQ(Info(SQL_DATA_SOURCE_NAME), "HalvikFake");
    EXPECT_EQ(Info(SQL_USER_NAME), "dsnuser");
    SQLHSTMT stmt = nullptr;
    // Neither this statement nor the descriptor below is freed by the test. SQLDisconnect at the
    // end has to succeed with both still allocated, and by the ODBC rules it frees them.
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    SQLHDESC desc = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &desc), SQL_SUCCESS);
    // Autocommit off, commit and rollback with nothing open; then on again.
    EXPECT_EQ(
        SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_SUCCESS);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_SUCCESS);
    EXPECT_EQ(
        SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
        SQL_SUCCESS);
    // The isolation level, a 32-bit answer: the neighbouring bytes stay as they were.
    std::array<uint8_t, 8> level;
    // The fill makes an overlong write visible: a 64-bit write of the level would set byte 4 to 0.
    level.fill(0xFF);
    EXPECT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, level.data(), 0, nullptr), SQL_SUCCESS);
    // Byte 0 holds the whole value only on a little-endian machine, where the small level number
    // sits in the lowest byte.
    EXPECT_EQ(level[0], SQL_TXN_READ_COMMITTED);
    EXPECT_EQ(level[4], 0xFF);
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
}

// The server's SQLGetInfo answers as an application reads them through the driver manager.
TEST_F(Connected, AseInfoAnswers) {
    SQLCHAR dsn[] = "HalvikFake";
    ASSERT_EQ(SQLConnect(FDbc, dsn, SQL_NTS, nullptr, 0, nullptr, 0), SQL_SUCCESS);
    EXPECT_EQ(Info(SQL_DBMS_NAME), "Adaptive Server Enterprise");
    EXPECT_EQ(Info(SQL_DRIVER_VER), "03.04.0100");
    EXPECT_EQ(Info(SQL_SCHEMA_TERM), "owner");
    EXPECT_EQ(Info(SQL_IDENTIFIER_QUOTE_CHAR), " ");  // quoted identifiers are off
    char keywords[4096] = {};
    SQLSMALLINT length = 0;
    // SQL_SUCCESS also proves that the list is complete, as a cut one would return
    // SQL_SUCCESS_WITH_INFO.
    ASSERT_EQ(SQLGetInfo(FDbc, SQL_KEYWORDS, keywords, sizeof(keywords), &length), SQL_SUCCESS);
    // With a comma at both ends each keyword can be searched as ",WORD,", the first and last
    // included. Without the commas a search for CONVERT would hit TRY_CONVERT, which must be in
    // the list while CONVERT must not.
    const std::string list = std::string(",") + keywords + ",";
    EXPECT_EQ(list.find(' '), std::string::npos) << list;
    // SQL_KEYWORDS names only the words particular to the data source, so words that ODBC itself
    // reserves must be left out.
    for (const char* sql92 : {"ADD", "ALL", "SELECT", "TABLE", "WHERE", "USER", "CONVERT"}) {
        EXPECT_EQ(list.find(std::string(",") + sql92 + ","), std::string::npos) << sql92;
    }
    for (const char* own : {"BACKUP", "BREAK", "HOLDLOCK", "WRITETEXT", "TSEQUAL", "TRY_CONVERT"}) {
        EXPECT_NE(list.find(std::string(",") + own + ","), std::string::npos) << own;
    }
    // "BACKUP,BREAK," is 13 characters long, so this fixes the first two entries, their order and
    // the absence of a leading comma.
    EXPECT_EQ(std::string(keywords).substr(0, 13), "BACKUP,BREAK,");
    // Every conversion mask, SQL_CONVERT_GUID included.
    for (const SQLUSMALLINT type : {SQL_CONVERT_BIGINT, SQL_CONVERT_BINARY, SQL_CONVERT_BIT, SQL_CONVERT_CHAR,
                                    SQL_CONVERT_DATE, SQL_CONVERT_DECIMAL, SQL_CONVERT_DOUBLE, SQL_CONVERT_FLOAT,
                                    SQL_CONVERT_INTEGER, SQL_CONVERT_LONGVARCHAR, SQL_CONVERT_NUMERIC,
                                    SQL_CONVERT_REAL, SQL_CONVERT_SMALLINT, SQL_CONVERT_TIME,
                                    SQL_CONVERT_TIMESTAMP, SQL_CONVERT_TINYINT, SQL_CONVERT_VARBINARY,
                                    SQL_CONVERT_VARCHAR, SQL_CONVERT_LONGVARBINARY, SQL_CONVERT_GUID}) {
        // Starts at 0 so that a success without a written answer fails the comparison below.
        SQLUINTEGER mask = 0;
        EXPECT_EQ(SQLGetInfo(FDbc, type, &mask, sizeof(mask), nullptr), SQL_SUCCESS) << type;
        // The same mask is expected for every source type. A driver change that treats one type
        // differently has to take that type out of this loop.
        EXPECT_EQ(mask, 0xE7FFFFu) << type;
    }
    // The same handle is used for a second connection, and it must be disconnected before
    // SQLDriverConnect accepts it.
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    SQLCHAR quoted[] = "DSN=HalvikFake;QuotedIdentifier=1";
    // A warning is accepted here, since only the quote character that follows from
    // QuotedIdentifier=1 matters.
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLDriverConnect(FDbc, nullptr, quoted, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    EXPECT_EQ(Info(SQL_IDENTIFIER_QUOTE_CHAR), "\"");
}

TEST_F(Connected, OutConnectionStringReconnectsAndUnknownKeysWarn) {
    // Inside braces ";" and "=" are plain characters and "}}" stands for one "}", so {p;}}w=d} is
    // the password p;}w=d. Colour is a key the driver does not know.
    SQLCHAR in[] = "DSN=HalvikFake;UID=override;PWD={p;}}w=d};Colour=blue";
    SQLCHAR out[1024] = {};
    SQLSMALLINT outLength = 0;
    ASSERT_EQ(SQLDriverConnect(FDbc, nullptr, in, SQL_NTS, out, sizeof(out), &outLength, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS_WITH_INFO);
    // The whole list is compared, so the unknown key must give one 01S00 (invalid connection
    // string attribute) and nothing else.
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"01S00"}));
    EXPECT_EQ(Info(SQL_USER_NAME), "override");  // the string overrides the data source
    const std::string outText = reinterpret_cast<char*>(out);
    EXPECT_EQ(outText.find("p;}w=d"), std::string::npos) << outText;
    EXPECT_EQ(outText.find("Colour"), std::string::npos) << outText;
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    // Given back, the out string connects with the same settings and no warning.
    SQLCHAR again[1024] = {};
    ASSERT_EQ(
        SQLDriverConnect(FDbc, nullptr, out, SQL_NTS, again, sizeof(again), &outLength, SQL_DRIVER_NOPROMPT),
        SQL_SUCCESS)
        << outText;
    // The string must reproduce itself: connecting with it yields the identical text again, so an
    // application can store and reuse it any number of times.
    EXPECT_EQ(outText, reinterpret_cast<char*>(again));
}

// Explicit descriptors through the driver manager: fields, records, copies and their errors.
TEST_F(Connected, DescriptorFunctions) {
    SQLCHAR dsn[] = "HalvikFake";
    ASSERT_EQ(SQLConnect(FDbc, dsn, SQL_NTS, nullptr, 0, nullptr, 0), SQL_SUCCESS);
    SQLHDESC source = nullptr;
    SQLHDESC target = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &source), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &target), SQL_SUCCESS);
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    // Record 1 is bound to the local variables by address, with one variable serving as both
    // length and indicator.
    ASSERT_EQ(SQLSetDescRec(source, 1, SQL_C_SLONG, 0, 4, 0, 0, &value, &indicator, &indicator), SQL_SUCCESS);
    // Setting a field of record 2 raises the descriptor's count to 2. The concise date type is
    // also split into SQL_DATETIME and SQL_CODE_DATE, which SQLGetDescRec returns below.
    ASSERT_EQ(
        SQLSetDescField(source, 2, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_TYPE_DATE), 0),
        SQL_SUCCESS);
    // The 16-bit count leaves the bytes after it alone.
    std::array<uint8_t, 4> count;
    count.fill(0xFF);
    ASSERT_EQ(SQLGetDescField(source, 0, SQL_DESC_COUNT, count.data(), 0, nullptr), SQL_SUCCESS);
    // A count of 2 is stored as the bytes 2 and 0 on a little-endian machine. The third byte still
    // holds the fill.
    EXPECT_EQ(count[0], 2);
    EXPECT_EQ(count[1], 0);
    EXPECT_EQ(count[2], 0xFF);
    SQLSMALLINT type = 0, subType = 0, precision = 0, scale = 0, nullable = 0, nameLength = 0;
    SQLLEN length = 0;
    SQLCHAR name[16] = {};
    ASSERT_EQ(SQLGetDescRec(source, 2, name, sizeof(name), &nameLength, &type, &subType, &length, &precision,
                            &scale, &nullable),
              SQL_SUCCESS);
    EXPECT_EQ(type, SQL_DATETIME);
    EXPECT_EQ(subType, SQL_CODE_DATE);
    EXPECT_EQ(nullable, SQL_NO_NULLS);
    EXPECT_EQ(SQLCopyDesc(source, target), SQL_SUCCESS);
    SQLPOINTER data = nullptr;
    ASSERT_EQ(SQLGetDescField(target, 1, SQL_DESC_DATA_PTR, &data, 0, nullptr), SQL_SUCCESS);
    // The copy carries the bound address itself, so both descriptors now point at the same
    // variable.
    EXPECT_EQ(data, &value);
    // One refused SQLSetDescField call and the single SQLSTATE it must leave. The value is an
    // intptr_t because integer fields travel inside the pointer argument.
    struct Case {
        const char* name;
        SQLSMALLINT record;
        SQLSMALLINT field;
        intptr_t value;
        const char* state;
    };
    // SQL_TYPE_TIMESTAMP is a concise code, while SQL_DESC_TYPE takes the verbose SQL_DATETIME,
    // hence HY021. 65546 is 65536 + 10: cut to 16 bits it would become a believable precision of
    // 10, so it has to be refused before it is narrowed.
    for (const Case& c : {Case{"ConciseCodeAsType", 1, SQL_DESC_TYPE, SQL_TYPE_TIMESTAMP, "HY021"},
                          Case{"ReadOnlyField", 1, SQL_DESC_DISPLAY_SIZE, 5, "HY091"},
                          Case{"NegativeRecord", -1, SQL_DESC_TYPE, SQL_C_CHAR, "07009"},
                          Case{"AllocType", 0, SQL_DESC_ALLOC_TYPE, 1, "HY091"},
                          Case{"WrappedPrecision", 1, SQL_DESC_PRECISION, 65546, "HY104"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SQLSetDescField(target, c.record, c.field, reinterpret_cast<SQLPOINTER>(c.value), 0),
                  SQL_ERROR);
        // Each ODBC call on a handle clears its earlier diagnostics, so the list holds only what
        // this case caused.
        EXPECT_EQ(States(SQL_HANDLE_DESC, target), (std::vector<std::string>{c.state}));
    }
    // The copied descriptor has two records. Reading past the count is answered with SQL_NO_DATA,
    // not with an error, unlike the negative record number above.
    EXPECT_EQ(SQLGetDescField(target, 7, SQL_DESC_TYPE, &type, 0, nullptr), SQL_NO_DATA);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, source), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, target), SQL_SUCCESS);
}

// The client programs, each in its own process with the test driver.
class Clients : public testing::Test {
protected:
    // Only the data source is set up. The handles belong to the client processes, so this fixture
    // has none to free.
    void SetUp() override {
        FSetup.AddDataSource("HalvikFake", {{"Server", "127.0.0.1"}, {"Port", "5000"}, {"UID", "dsnuser"}});
    }
    // Puts the variables in front of the command, so they hold for that command only. The password
    // is the one the fake server will accept; a different one in the command gives a login
    // failure. It stands in single quotes for the shell and so must not contain one itself.
    // Returns the exit status and the output.
    std::pair<int, std::string> Run(const std::string& command, const std::string& password) {
        return RunCommand(FSetup.ChildEnvironment() + " HALVIK_FAKE_PASSWORD='" + password + "' " + command);
    }

    // The second argument is the name the driver is registered under, and the DRIVER={Halvik ASE
    // Test} string in the pyodbc test must match it.
    TOdbcTestEnv FSetup{TestDriverLibrary(), "Halvik ASE Test"};
};

TEST_F(Clients, IsqlConnectsAndQuits) {
    HALVIK_SKIP_WITHOUT_ISQL();
    // isql asks SQLGetFunctions as soon as the connect succeeds.
    auto [status, output] = Run("isql -v HalvikFake sa secret </dev/null", "secret");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Connected!"), std::string::npos) << output;
    // A braced password holding ";", "}" and "=" through SQLDriverConnect.
    std::tie(status, output) = Run("isql -v -k 'DSN=HalvikFake;UID=sa;PWD={a;b}}c=d}' </dev/null", "a;b}c=d");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Connected!"), std::string::npos) << output;
    // The data source and user are the same as in the first run and only the password differs, so
    // the 28000 (invalid authorization) comes from the login.
    std::tie(status, output) = Run("isql -v HalvikFake sa wrong </dev/null", "secret");
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("[28000]"), std::string::npos) << output;
}

TEST_F(Clients, PyodbcConnectsByDataSourceAndByString) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    // The script is placed between double quotes on a shell command line, so its Python strings
    // use single quotes, and it must not contain a double quote, "$" or a backtick. The second
    // connect names a driver and no data source, so the data source name it reads back must be
    // empty. Only the last connect is expected to raise; another exception would end Python with a
    // non-zero status.
    const std::string script =
        "import pyodbc\n"
        "c = pyodbc.connect('DSN=HalvikFake;UID=u2;PWD={a;b}}c=d}')\n"
        "print(c.getinfo(pyodbc.SQL_USER_NAME), c.getinfo(pyodbc.SQL_DBMS_NAME))\n"
        "c.autocommit = False\n"
        "c.commit(); c.rollback()\n"
        "c.autocommit = True\n"
        "c.close()\n"
        "c = pyodbc.connect('DRIVER={Halvik ASE Test};Server=127.0.0.1;PWD={a;b}}c=d}', timeout=3)\n"
        "print(c.getinfo(pyodbc.SQL_DATA_SOURCE_NAME) == '')\n"
        "c.close()\n"
        "try:\n"
        "    pyodbc.connect('DSN=HalvikFake;PWD=wrong')\n"
        "except pyodbc.InterfaceError as e:\n"
        "    print(e.args[0])\n";
    const auto [status, output] = Run(std::string(Python) + " -c \"" + script + "\"", "a;b}c=d");
    EXPECT_EQ(status, 0) << output;
    // The exact text covers all three connects: u2 from the string wins over the data source's
    // dsnuser, the driver-only connect prints True, and the wrong password arrives as an
    // InterfaceError carrying 28000.
    EXPECT_EQ(output, "u2 Adaptive Server Enterprise\nTrue\n28000\n");
}

}  // namespace
}  // namespace halvik::test
