// The driver the way applications reach it: through the unixODBC driver manager (libodbc)
// with a private odbcinst.ini and odbc.ini, through isql and through pyodbc; and the
// built library's export table itself.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {
namespace {

// Exactly what the driver exports: 58 ODBC functions and ConfigDSN.
const std::vector<std::string> kExports = {
    "ConfigDSN",          "SQLAllocHandle",    "SQLBindCol",
    "SQLBindParameter",   "SQLBulkOperations", "SQLCancel",
    "SQLCloseCursor",     "SQLColAttribute",   "SQLColumnPrivileges",
    "SQLColumns",         "SQLConnect",        "SQLCopyDesc",
    "SQLDescribeCol",     "SQLDescribeParam",  "SQLDisconnect",
    "SQLDriverConnect",   "SQLEndTran",        "SQLExecDirect",
    "SQLExecute",         "SQLExtendedFetch",  "SQLFetch",
    "SQLFetchScroll",     "SQLForeignKeys",    "SQLFreeHandle",
    "SQLFreeStmt",        "SQLGetConnectAttr", "SQLGetCursorName",
    "SQLGetData",         "SQLGetDescField",   "SQLGetDescRec",
    "SQLGetDiagField",    "SQLGetDiagRec",     "SQLGetEnvAttr",
    "SQLGetFunctions",    "SQLGetInfo",        "SQLGetStmtAttr",
    "SQLGetTypeInfo",     "SQLMoreResults",    "SQLNativeSql",
    "SQLNumParams",       "SQLNumResultCols",  "SQLParamData",
    "SQLPrepare",         "SQLPrimaryKeys",    "SQLProcedureColumns",
    "SQLProcedures",      "SQLPutData",        "SQLRowCount",
    "SQLSetConnectAttr",  "SQLSetCursorName",  "SQLSetDescField",
    "SQLSetDescRec",      "SQLSetEnvAttr",     "SQLSetPos",
    "SQLSetStmtAttr",     "SQLSpecialColumns", "SQLStatistics",
    "SQLTablePrivileges", "SQLTables",
};

TEST(DriverLibrary, ExportsExactlyTheOdbcEntryPoints) {
    ASSERT_EQ(kExports.size(), 59u);
    const auto [status, output] = RunCommand("nm -D --defined-only '" + DriverLibrary() + "'");
    ASSERT_EQ(status, 0) << output;
    std::vector<std::string> exported;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>"; version-script nodes show as absolute symbols.
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (!name.empty() && type != "A") {
            exported.push_back(name.substr(0, name.find('@')));
        }
    }
    std::sort(exported.begin(), exported.end());
    std::vector<std::string> expected = kExports;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported, expected);
}

TEST(DriverLibrary, LoadsAndResolvesEveryExport) {
    void* driver = dlopen(DriverLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(driver, nullptr) << dlerror();
    for (const std::string& name : kExports) {
        EXPECT_NE(dlsym(driver, name.c_str()), nullptr) << name;
    }
    // Internals stay hidden.
    EXPECT_EQ(dlsym(driver, "_ZN6halvik15THandleRegistry5CountEv"), nullptr);
    using TConfigDSN = int (*)(void*, unsigned short, const char*, const char*);
    const auto configDsn = reinterpret_cast<TConfigDSN>(dlsym(driver, "ConfigDSN"));
    ASSERT_NE(configDsn, nullptr);
    EXPECT_EQ(configDsn(nullptr, 1, "Halvik ASE", "DSN=x\0"), 0);
    dlclose(driver);
}

struct TRecord {
    std::string State;
    std::string Message;
};

std::vector<TRecord> Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<TRecord> records;
    for (SQLSMALLINT n = 1;; ++n) {
        SQLCHAR state[6] = {};
        SQLCHAR message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(
                SQLGetDiagRec(type, handle, n, state, &native, message, sizeof(message), &length))) {
            break;
        }
        records.push_back({reinterpret_cast<char*>(state), reinterpret_cast<char*>(message)});
    }
    return records;
}

constexpr const char* DriverPrefix = "[Halvik][ODBC][Adaptive Server Enterprise]";

// An environment and a connection of the driver manager, freed at the end.
class DriverManager : public testing::Test {
protected:
    void SetUp() override {
        FSetup.AddDataSource("HalvikDemo", {{"Server", "127.0.0.1"}, {"Port", "5000"}, {"UID", "sa"}});
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
    }
    void TearDown() override {
        if (FDbc != nullptr) {
            SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
        }
        SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
    }
    void AllocConnection(SQLINTEGER version) {
        ASSERT_EQ(
            SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(intptr_t{version}), 0),
            SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    }

    TOdbcTestEnv FSetup;
    SQLHENV FEnv = nullptr;
    SQLHDBC FDbc = nullptr;
};

TEST_F(DriverManager, ConnectReachesTheDriverAndReportsItsDiagnostic) {
    AllocConnection(SQL_OV_ODBC3);
    SQLCHAR dsn[] = "HalvikDemo";
    SQLCHAR user[] = "sa";
    SQLCHAR password[] = "secret";
    EXPECT_EQ(SQLConnect(FDbc, dsn, SQL_NTS, user, SQL_NTS, password, SQL_NTS), SQL_ERROR);
    const auto records = Diagnostics(SQL_HANDLE_DBC, FDbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08001");
    // The driver manager puts its own "[unixODBC]" in front of what the driver says.
    EXPECT_NE(records[0].Message.find(DriverPrefix), std::string::npos) << records[0].Message;
    // The same record through the field function.
    SQLCHAR text[512] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, FDbc, 1, SQL_DIAG_MESSAGE_TEXT, text, sizeof(text), &length),
              SQL_SUCCESS);
    EXPECT_EQ(reinterpret_cast<char*>(text), records[0].Message);
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(records[0].Message.size()));
}

TEST_F(DriverManager, DriverConnectWritesTheOutStringAndReportsTruncation) {
    AllocConnection(SQL_OV_ODBC3);
    SQLCHAR in[] = "DRIVER={Halvik ASE};Server=127.0.0.1;Port=5000";
    SQLCHAR out[8] = {};
    SQLSMALLINT outLength = 0;
    EXPECT_EQ(SQLDriverConnect(FDbc, nullptr, in, SQL_NTS, out, sizeof(out), &outLength, SQL_DRIVER_NOPROMPT),
              SQL_ERROR);
    std::vector<std::string> states;
    for (const auto& record : Diagnostics(SQL_HANDLE_DBC, FDbc)) {
        states.push_back(record.State);
    }
    // The error ranks above the warning.
    EXPECT_EQ(states, (std::vector<std::string>{"08001", "01004"}));
    EXPECT_STREQ(reinterpret_cast<char*>(out), "DRIVER=");
}

TEST_F(DriverManager, MessagesFitOrAreCutWithTheFullLength) {
    AllocConnection(SQL_OV_ODBC3);
    SQLCHAR in[] = "DRIVER={Halvik ASE};Server=127.0.0.1";
    ASSERT_EQ(SQLDriverConnect(FDbc, nullptr, in, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_ERROR);
    SQLCHAR state[6] = {};
    SQLCHAR message[20] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, FDbc, 1, state, nullptr, message, sizeof(message), &length),
              SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(message)), std::string(DriverPrefix).substr(0, 19));
    EXPECT_GT(length, static_cast<SQLSMALLINT>(std::strlen(DriverPrefix)));
}

TEST_F(DriverManager, UnknownDataSourceThroughTheDriver) {
    AllocConnection(SQL_OV_ODBC3);
    // Named together with the driver, so that the driver itself looks the source up.
    SQLCHAR in[] = "DRIVER={Halvik ASE};DSN=NoSuchSource";
    EXPECT_EQ(SQLDriverConnect(FDbc, nullptr, in, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_ERROR);
    const auto records = Diagnostics(SQL_HANDLE_DBC, FDbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "IM002");
}

TEST_F(DriverManager, Odbc2ApplicationConnects) {
    AllocConnection(SQL_OV_ODBC2);
    SQLCHAR dsn[] = "HalvikDemo";
    EXPECT_EQ(SQLConnect(FDbc, dsn, SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
    const auto records = Diagnostics(SQL_HANDLE_DBC, FDbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08001");  // the same code in both versions
    EXPECT_NE(records[0].Message.find(DriverPrefix), std::string::npos) << records[0].Message;
}

// A freed handle is the driver's own answer (HandleRegistry.FreedHandlesStayInvalid): passing
// a freed handle of the driver manager into it is undefined behaviour of the manager.
TEST_F(DriverManager, SequenceErrors) {
    // No ODBC version declared yet.
    SQLHDBC dbc = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_ERROR);
    EXPECT_EQ(Diagnostics(SQL_HANDLE_ENV, FEnv).at(0).State, "HY010");
    AllocConnection(SQL_OV_ODBC3);
}

// What the application sees for a bad length, by the version it declared.
TEST_F(DriverManager, InvalidLengthByOdbcVersion) {
    struct Case {
        SQLINTEGER version;
        const char* state;
    };
    for (const Case& c : {Case{SQL_OV_ODBC2, "S1090"}, Case{SQL_OV_ODBC3, "HY090"}}) {
        SCOPED_TRACE(c.version);
        TearDown();
        FDbc = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
        AllocConnection(c.version);
        SQLCHAR dsn[] = "HalvikDemo";
        EXPECT_EQ(SQLConnect(FDbc, dsn, -7, nullptr, 0, nullptr, 0), SQL_ERROR);
        EXPECT_EQ(Diagnostics(SQL_HANDLE_DBC, FDbc).at(0).State, c.state);
    }
}

// Connects by a data source name on a fresh environment and returns the diagnostics.
std::vector<TRecord> ConnectByName(const char* dsn) {
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    std::vector<TRecord> records;
    if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS) {
        return {{"alloc", "no environment"}};
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc) == SQL_SUCCESS) {
        const std::string in = std::string("DSN=") + dsn + ";UID=sa;PWD=secret";
        SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(in.c_str())), SQL_NTS,
                         nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        records = Diagnostics(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return records;
}

// unixODBC keeps the folder of odbcinst.ini it read first in a process; a set-up made
// after an earlier one was removed must still be found whole: its driver name (else IM002)
// and its data source.
TEST(DriverManagerSetUp, LaterSetUpIsReadAfterAnEarlierOneWasRemoved) {
    {
        TOdbcTestEnv earlier(DriverLibrary(), "Halvik ASE Earlier");
        earlier.AddDataSource("HalvikEarlier", {{"Server", "127.0.0.1"}, {"Port", "5000"}});
        const auto records = ConnectByName("HalvikEarlier");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "08001") << records[0].Message;
    }
    TOdbcTestEnv later(DriverLibrary(), "Halvik ASE Later");
    later.AddDataSource("HalvikLater", {{"Server", "127.0.0.1"}, {"Port", "5000"}});
    const auto records = ConnectByName("HalvikLater");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08001") << records[0].Message;
    EXPECT_NE(records[0].Message.find(DriverPrefix), std::string::npos) << records[0].Message;
}

// unixODBC keeps what it read from odbc.ini for 20 seconds by data source and entry, not by
// file: the driver must read the entries of the set-up made now, not those of one removed
// a moment ago under the same data source name.
TEST(DriverManagerSetUp, DataSourceOfTheSameNameIsReadAnew) {
    {
        TOdbcTestEnv earlier;
        earlier.AddDataSource("HalvikMoved", {{"Server", "127.0.0.1"}, {"Port", "5000"}});
        const auto records = ConnectByName("HalvikMoved");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "08001") << records[0].Message;
    }
    TOdbcTestEnv later;
    later.AddDataSource("HalvikMoved", {{"Server", "127.0.0.1"}, {"Port", "notaport"}});
    const auto records = ConnectByName("HalvikMoved");
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records[0].Message.find("Invalid port number: notaport"), std::string::npos)
        << records[0].Message;
}

// isql from the unixODBC package, as a user would run it.
TEST(Isql, ReachesTheDriverAndPrintsItsDiagnostic) {
    HALVIK_SKIP_WITHOUT_ISQL();
    TOdbcTestEnv setup;
    setup.AddDataSource("HalvikDemo", {{"Server", "127.0.0.1"}, {"Port", "5000"}});
    const auto [status, output] =
        RunCommand(setup.ChildEnvironment() + " isql -v HalvikDemo sa secret </dev/null");
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("[08001]"), std::string::npos) << output;
    EXPECT_NE(output.find(DriverPrefix), std::string::npos) << output;
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
}

TEST(Pyodbc, ReportsTheDriversDiagnostic) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    TOdbcTestEnv setup;
    setup.AddDataSource("HalvikDemo", {{"Server", "127.0.0.1"}, {"Port", "5000"}});
    const std::string script =
        "import pyodbc\n"
        "try:\n"
        "    pyodbc.connect('DSN=HalvikDemo;UID=sa;PWD=secret')\n"
        "    print('connected')\n"
        "except pyodbc.Error as e:\n"
        "    print(e.args[0]); print(e.args[1])\n";
    const auto [status, output] =
        RunCommand(setup.ChildEnvironment() + " " + Python + " -c \"" + script + "\"");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.rfind("08001\n", 0), 0u) << output;
    EXPECT_NE(output.find(DriverPrefix), std::string::npos) << output;
}

}  // namespace
}  // namespace halvik::test
