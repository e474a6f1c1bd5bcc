// Connections of the real driver against the project's TDS 5.0 test server, through the
// unixODBC driver manager, isql and pyodbc, with the negotiated (RSA) login: data source and
// connection-string keys, braced passwords, the out connection string, the server's refusal
// of a login, the login time-out, isolation levels and transactions, SQLGetInfo answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/OdbcTestEnv.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

struct TDiag {
    std::string State;
    std::string Message;
};

std::vector<TDiag> Diags(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<TDiag> records;
    for (SQLSMALLINT n = 1;; ++n) {
        SQLCHAR state[6] = {};
        SQLCHAR message[512] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, n, state, &native, message, sizeof(message), &length))) {
            break;
        }
        records.push_back({reinterpret_cast<char*>(state), reinterpret_cast<char*>(message)});
    }
    return records;
}

std::vector<std::string> HandleStates(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<std::string> states;
    for (const TDiag& record : Diags(type, handle)) {
        states.push_back(record.State);
    }
    return states;
}

// The password holds the characters that need braces in a connection string.
constexpr const char* kPassword = "pa;s}s=w";
constexpr const char* kBracedPassword = "{pa;s}}s=w}";

// A loopback port that accepts connections (the kernel completes the handshake from the
// backlog) and never answers a byte: a login there waits until its time-out.
class TSilentPort {
public:
    TSilentPort() {
        FSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (FSocket >= 0 && bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(FSocket, 16) == 0 &&
            getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            FPort = ntohs(address.sin_port);
        }
    }
    ~TSilentPort() {
        if (FSocket >= 0) {
            close(FSocket);
        }
    }
    TSilentPort(const TSilentPort&) = delete;
    TSilentPort& operator=(const TSilentPort&) = delete;

    uint16_t Port() const { return FPort; }

private:
    int FSocket = -1;
    uint16_t FPort = 0;
};

// A loopback port nothing listens on.
uint16_t ClosedPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

class ServerConnection : public test::ServerSuite<ServerConnection> {
public:
    static test::TestServerOptions SuiteOptions() {
        TestServerOptions options;  // the default login: negotiated when the driver asks
        options.Password = kPassword;
        // "select lost_link": a result (ROWFMT of one int column, one row) cut off by the
        // server closing the connection.
        options.Script = "rule ^LANGUAGE select lost_link$\n  times always\n"
                         "  tokens ee0b00 0100 0161 00 00000000 38 00 d1 2a000000\n  flush\n  close\nend\n";
        return options;
    }

protected:

    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        // The data source names a port where nothing listens and a user that does not
        // exist: connection strings override both.
        FSetup.AddDataSource("HalvikWrong", {{"Server", Server->Host()},
                                             {"Port", std::to_string(ClosedPort())},
                                             {"UID", "nobody"},
                                             {"PWD", "nothing"}});
        FSetup.AddDataSource("HalvikLive", {{"Server", Server->Host()},
                                            {"Port", std::to_string(Server->Port())},
                                            {"UID", Server->User()}});
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
        ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    }
    void TearDown() override {
        if (FDbc != SQL_NULL_HDBC) {
            SQLDisconnect(FDbc);
            SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
        }
        SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
    }

    // The DSN-less string of the live server, with the given password text.
    static std::string DirectString(const std::string& password) {
        return std::string("DRIVER={") + TOdbcTestEnv::DriverName + "};Server=" + Server->Host() +
               ";Port=" + std::to_string(Server->Port()) + ";UID=" + Server->User() + ";PWD=" + password;
    }
    // A string naming the wrong data source and overriding its port, user and password.
    static std::string OverridingString() {
        return "DSN=HalvikWrong;Port=" + std::to_string(Server->Port()) + ";UID=" + Server->User() +
               ";PWD=" + kBracedPassword;
    }

    SQLRETURN DriverConnect(SQLHDBC dbc, const std::string& text, std::string* out = nullptr) {
        std::array<SQLCHAR, 2048> buffer{};
        SQLSMALLINT length = 0;
        std::string in = text;
        const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS,
                                              buffer.data(), buffer.size(), &length, SQL_DRIVER_NOPROMPT);
        if (out != nullptr) {
            *out = reinterpret_cast<char*>(buffer.data());
        }
        return rc;
    }
    void MustConnect(const std::string& text) {
        const SQLRETURN rc = DriverConnect(FDbc, text);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << text << " " << testing::PrintToString(HandleStates(SQL_HANDLE_DBC, FDbc));
    }

    // The single integer a query answers, or -1.
    static long QueryNumber(SQLHDBC dbc, const std::string& sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        if (SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt) != SQL_SUCCESS) {
            return -1;
        }
        SQLINTEGER value = -1;
        SQLLEN indicator = 0;
        std::string text = sql;
        if (!SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)) ||
            !SQL_SUCCEEDED(SQLFetch(stmt)) ||
            !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &value, sizeof(value), &indicator))) {
            ADD_FAILURE() << sql << " " << testing::PrintToString(HandleStates(SQL_HANDLE_STMT, stmt));
            value = -1;
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return value;
    }
    static void Exec(SQLHDBC dbc, const std::string& sql) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
        std::string text = sql;
        const SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
        EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
            << sql << " " << testing::PrintToString(HandleStates(SQL_HANDLE_STMT, stmt));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    std::string InfoText(SQLUSMALLINT type) {
        char text[256] = {};
        SQLSMALLINT length = 0;
        EXPECT_EQ(SQLGetInfo(FDbc, type, text, sizeof(text), &length), SQL_SUCCESS) << type;
        return text;
    }
    std::pair<int, std::string> Run(const std::string& command) {
        return RunCommand(FSetup.ChildEnvironment() + " " + command);
    }

    TOdbcTestEnv FSetup;
    SQLHENV FEnv = SQL_NULL_HENV;
    SQLHDBC FDbc = SQL_NULL_HDBC;
};

TEST_F(ServerConnection, DataSourceStringAndOverrides) {
    // SQLConnect with the data source's settings and the application's user and password.
    SQLCHAR dsn[] = "HalvikLive";
    std::string user = Server->User();
    std::string password = kPassword;
    // With the login's informational messages (changed database, changed language).
    ASSERT_EQ(SQLConnect(FDbc, dsn, SQL_NTS, reinterpret_cast<SQLCHAR*>(user.data()), SQL_NTS,
                         reinterpret_cast<SQLCHAR*>(password.data()), SQL_NTS),
              SQL_SUCCESS_WITH_INFO)
        << testing::PrintToString(HandleStates(SQL_HANDLE_DBC, FDbc));
    EXPECT_EQ(HandleStates(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"01000", "01000"}));
    EXPECT_EQ(InfoText(SQL_DATA_SOURCE_NAME), "HalvikLive");
    EXPECT_EQ(QueryNumber(FDbc, "select 41 + 1"), 42);
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);

    // DSN-less, the braced password whole.
    MustConnect(DirectString(kBracedPassword));
    EXPECT_EQ(InfoText(SQL_DATA_SOURCE_NAME), "");
    // SQL_USER_NAME is the database user the server names ('select USER'): the test login
    // uses its database as the owner, "dbo".
    EXPECT_EQ(InfoText(SQL_USER_NAME), "dbo");
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);

    // The data source's port, user and password are all wrong: the string's win.
    MustConnect(OverridingString());
    EXPECT_EQ(InfoText(SQL_DATA_SOURCE_NAME), "HalvikWrong");
    EXPECT_EQ(InfoText(SQL_USER_NAME), "dbo");
    EXPECT_EQ(QueryNumber(FDbc, "select 7"), 7);
}

TEST_F(ServerConnection, OutStringReconnectsAndUnknownKeysWarn) {
    std::string out;
    ASSERT_EQ(DriverConnect(FDbc, OverridingString() + ";Colour=blue", &out), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(HandleStates(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"01S00", "01000", "01000"}));
    EXPECT_EQ(out.find("Colour"), std::string::npos) << out;
    EXPECT_EQ(out.find("pa;s"), std::string::npos) << "the password shows in clear: " << out;
    EXPECT_EQ(out.find("Port=" + std::to_string(Server->Port())), out.rfind("Port=")) << out;
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);

    // Given back on a new connection, the out string logs in again, without a warning (only
    // the login's messages), and comes back unchanged.
    SQLHDBC again = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &again), SQL_SUCCESS);
    std::string outAgain;
    EXPECT_EQ(DriverConnect(again, out, &outAgain), SQL_SUCCESS_WITH_INFO)
        << out << " " << testing::PrintToString(HandleStates(SQL_HANDLE_DBC, again));
    EXPECT_EQ(HandleStates(SQL_HANDLE_DBC, again), (std::vector<std::string>{"01000", "01000"}));
    EXPECT_EQ(outAgain, out);
    EXPECT_EQ(QueryNumber(again, "select 3"), 3);
    SQLDisconnect(again);
    SQLFreeHandle(SQL_HANDLE_DBC, again);
}

TEST_F(ServerConnection, RefusedLoginIs28000WithTheServersMessage) {
    EXPECT_EQ(DriverConnect(FDbc, DirectString("{wrong}")), SQL_ERROR);
    std::vector<TDiag> records = Diags(SQL_HANDLE_DBC, FDbc);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "28000");
    EXPECT_NE(records[0].Message.find("Login failed."), std::string::npos) << records[0].Message;
    // A server that cannot be reached is another matter: 08001.
    EXPECT_EQ(DriverConnect(FDbc, "DSN=HalvikWrong"), SQL_ERROR);
    records = Diags(SQL_HANDLE_DBC, FDbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08001");
    // The handle is still good for a connect that works.
    MustConnect(DirectString(kBracedPassword));
}

// A transport the driver cannot provide yet (an SSH tunnel) is refused with 08001 before any
// byte goes out: the connection is never made in plain text straight to the server instead of
// the secure way it was asked for. A key set to "no" asks for nothing. (Use SSL against this
// plain server fails the TLS handshake: OdbcTlsTest.cpp.)
TEST_F(ServerConnection, TransportKeysSetOffConnectDirectly) {
    for (const char* keys : {"Use SSL=No", "Use SSL=0", "Use SSH=False", "Use Http=", "Proxy Host Name="}) {
        SCOPED_TRACE(keys);
        const SQLRETURN rc = DriverConnect(FDbc, DirectString(kBracedPassword) + ";" + keys);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << testing::PrintToString(HandleStates(SQL_HANDLE_DBC, FDbc));
        EXPECT_EQ(QueryNumber(FDbc, "select 7"), 7);
        ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    }
}

// An SSH tunnel that cannot be made is never bypassed: no SSH server on the port the keys
// name ends in 08001 with the connect error, not in a direct connection to the server.
TEST_F(ServerConnection, SshTunnelThatFailsIsNeverBypassed) {
    const uint16_t port = ClosedPort();
    ASSERT_NE(port, 0);
    for (const char* use : {"Use SSH=yes", "UseSSH=on"}) {
        SCOPED_TRACE(use);
        EXPECT_EQ(DriverConnect(FDbc, DirectString(kBracedPassword) + ";" + use +
                                          ";SSH Host name=127.0.0.1;SSH User Name=u;SSH Port=" + std::to_string(port)),
                  SQL_ERROR);
        const std::vector<TDiag> records = Diags(SQL_HANDLE_DBC, FDbc);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].State, "08001");
        EXPECT_NE(records[0].Message.find("onnect"), std::string::npos) << records[0].Message;
    }
}

TEST_F(ServerConnection, LoginTimeoutEndsAConnectToASilentPort) {
    TSilentPort silent;
    ASSERT_NE(silent.Port(), 0);
    // No time-out in the string: the attribute set before connecting is its default.
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    const std::string text = std::string("DRIVER={") + TOdbcTestEnv::DriverName +
                             "};Server=127.0.0.1;Port=" + std::to_string(silent.Port()) + ";UID=u;PWD=p";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DriverConnect(FDbc, text), SQL_ERROR);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The default (15 s) would still be waiting.
    EXPECT_LT(waited, std::chrono::seconds(8));
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    const std::vector<std::string> states = HandleStates(SQL_HANDLE_DBC, FDbc);
    ASSERT_FALSE(states.empty());
    EXPECT_TRUE(states[0] == "HYT00" || states[0] == "08001") << states[0];
}

TEST_F(ServerConnection, IsolationLevelsReachTheServer) {
    struct Level {
        SQLUINTEGER Odbc;
        long Server;  // @@isolation
    };
    constexpr Level kLevels[] = {{SQL_TXN_READ_UNCOMMITTED, 0},
                                 {SQL_TXN_READ_COMMITTED, 1},
                                 {SQL_TXN_REPEATABLE_READ, 2},
                                 {SQL_TXN_SERIALIZABLE, 3}};
    // Set before connecting: applied after the login.
    for (const Level& level : kLevels) {
        SCOPED_TRACE(level.Odbc);
        SQLHDBC dbc = SQL_NULL_HDBC;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_SUCCESS);
        EXPECT_EQ(SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(level.Odbc), 0),
                  SQL_SUCCESS);
        std::string text = DirectString(kBracedPassword);
        ASSERT_TRUE(SQL_SUCCEEDED(DriverConnect(dbc, text))) << testing::PrintToString(HandleStates(SQL_HANDLE_DBC, dbc));
        EXPECT_EQ(QueryNumber(dbc, "select @@isolation"), level.Server);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    // Set while connected, autocommit on.
    MustConnect(DirectString(kBracedPassword));
    for (const Level& level : kLevels) {
        SCOPED_TRACE(level.Odbc);
        EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(level.Odbc), 0),
                  SQL_SUCCESS)
            << testing::PrintToString(HandleStates(SQL_HANDLE_DBC, FDbc));
        EXPECT_EQ(QueryNumber(FDbc, "select @@isolation"), level.Server);
    }
    // 16 (versioning) is refused and the previous level stays, here and on the server. The
    // driver manager refuses the value itself (HY024); the driver's own answer, HY000, is
    // checked without it (OdbcConnectionDirectTest.cpp).
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(16), 0), SQL_ERROR);
    EXPECT_EQ(HandleStates(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"HY024"}));
    std::array<uint8_t, 8> level;
    level.fill(0xFF);
    SQLINTEGER length = 0;
    EXPECT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, level.data(), 0, &length), SQL_SUCCESS);
    SQLUINTEGER read = 0;
    std::memcpy(&read, level.data(), sizeof(read));
    EXPECT_EQ(read, static_cast<SQLUINTEGER>(SQL_TXN_SERIALIZABLE));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(level[4], 0xFF);
    EXPECT_EQ(QueryNumber(FDbc, "select @@isolation"), 3);
}

TEST_F(ServerConnection, AutocommitCommitAndRollback) {
    MustConnect(DirectString(kBracedPassword));
    Exec(FDbc, "create table conn_tx (id int)");
    SQLHDBC other = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &other), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(DriverConnect(other, DirectString(kBracedPassword))));

    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    Exec(FDbc, "insert into conn_tx values (1)");
    EXPECT_EQ(QueryNumber(FDbc, "select @@trancount"), 1);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_SUCCESS);
    EXPECT_EQ(QueryNumber(other, "select count(*) from conn_tx"), 0);

    Exec(FDbc, "insert into conn_tx values (2)");
    // Inside a transaction the connection stays: SQLDisconnect is refused.
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_ERROR);
    EXPECT_EQ(HandleStates(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"25000"}));
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(QueryNumber(other, "select count(*) from conn_tx"), 1);

    // Autocommit on again commits what is open.
    Exec(FDbc, "insert into conn_tx values (3)");
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0),
              SQL_SUCCESS);
    EXPECT_EQ(QueryNumber(other, "select count(*) from conn_tx"), 2);
    EXPECT_EQ(QueryNumber(FDbc, "select @@trancount"), 0);
    Exec(FDbc, "insert into conn_tx values (4)");
    EXPECT_EQ(QueryNumber(other, "select count(*) from conn_tx"), 3);
    Exec(FDbc, "drop table conn_tx");
    SQLDisconnect(other);
    SQLFreeHandle(SQL_HANDLE_DBC, other);
}

// SQLGetInfo through the driver manager on a live connection, keyed by the header constants:
// each numeric answer has its width (the bytes after it stay 0xFF) and reports it.
TEST_F(ServerConnection, InfoAnswersWithTheirWidths) {
    MustConnect(DirectString(kBracedPassword));
    struct Case {
        SQLUSMALLINT Type;
        int Width;
        uint32_t Value;
    };
    constexpr Case kCases[] = {
        {SQL_MAX_DRIVER_CONNECTIONS, 2, 0},
        {SQL_MAX_CONCURRENT_ACTIVITIES, 2, 0},
        {SQL_TXN_CAPABLE, 2, SQL_TC_ALL},
        {SQL_CURSOR_COMMIT_BEHAVIOR, 2, SQL_CB_PRESERVE},
        {SQL_MAX_COLUMN_NAME_LEN, 2, 255},
        {SQL_MAX_TABLE_NAME_LEN, 2, 255},
        {SQL_MAX_IDENTIFIER_LEN, 2, 255},
        {SQL_NULL_COLLATION, 2, SQL_NC_LOW},
        {SQL_IDENTIFIER_CASE, 2, SQL_IC_SENSITIVE},
        {SQL_MAX_COLUMNS_IN_SELECT, 2, 4096},
        {SQL_MAX_STATEMENT_LEN, 4, 131072},
        {SQL_MAX_ROW_SIZE, 4, 0},
        {SQL_CONVERT_INTEGER, 4, 0xE7FFFF},
        {SQL_CONVERT_GUID, 4, 0xE7FFFF},
        {SQL_DEFAULT_TXN_ISOLATION, 4, SQL_TXN_READ_COMMITTED},
        // Every select and count of a batch is a result of its own, a procedure's selects too;
        // the counts inside a procedure are not.
        {SQL_BATCH_SUPPORT, 4, SQL_BS_SELECT_EXPLICIT | SQL_BS_ROW_COUNT_EXPLICIT | SQL_BS_SELECT_PROC},
        {SQL_BATCH_ROW_COUNT, 4, SQL_BRC_EXPLICIT},
        {SQL_PARAM_ARRAY_ROW_COUNTS, 4, SQL_PARC_NO_BATCH},
        {SQL_ALTER_TABLE, 4, 0x98E8},
        {SQL_CREATE_TABLE, 4, 0x3C15},
        {SQL_SQL92_RELATIONAL_JOIN_OPERATORS, 4, 0x35A},
        {SQL_DATETIME_LITERALS, 4, 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.Type);
        std::array<uint8_t, 8> buffer;
        buffer.fill(0xFF);
        SQLSMALLINT length = 0;
        ASSERT_EQ(SQLGetInfo(FDbc, c.Type, buffer.data(), buffer.size(), &length), SQL_SUCCESS);
        EXPECT_EQ(length, c.Width);
        uint32_t value = 0;
        if (c.Width == 2) {
            uint16_t narrow = 0;
            std::memcpy(&narrow, buffer.data(), 2);
            value = narrow;
        } else {
            std::memcpy(&value, buffer.data(), 4);
        }
        EXPECT_EQ(value, c.Value);
        for (size_t i = static_cast<size_t>(c.Width); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xFF) << "byte " << i;
        }
    }
    EXPECT_EQ(InfoText(SQL_MULT_RESULT_SETS), "Y");
    EXPECT_EQ(InfoText(SQL_DBMS_NAME), "Adaptive Server Enterprise");
    EXPECT_EQ(InfoText(SQL_DRIVER_NAME), "libhalvikodbcase.so");
    EXPECT_EQ(InfoText(SQL_SERVER_NAME), Server->Host());
    EXPECT_EQ(InfoText(SQL_DATABASE_NAME), Server->Database());
    EXPECT_FALSE(InfoText(SQL_DBMS_VER).empty());
}

// The statement's IRD describes the columns of its result, record by record, with the answers
// of SQLColAttribute, each field written with its own width.
TEST_F(ServerConnection, ImplementationRowDescriptorDescribesTheResult) {
    MustConnect(DirectString(kBracedPassword));
    Exec(FDbc, "create table conn_ird (id int, name varchar(20) null, amount numeric(10,2), ts datetime)");
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    SQLHDESC ird = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
    SQLCHAR select[] = "select id, name, amount, ts from conn_ird";
    ASSERT_EQ(SQLExecDirect(stmt, select, SQL_NTS), SQL_SUCCESS)
        << testing::PrintToString(HandleStates(SQL_HANDLE_STMT, stmt));

    std::array<uint8_t, 16> buffer;
    buffer.fill(0xFF);
    ASSERT_EQ(SQLGetDescField(ird, 0, SQL_DESC_COUNT, buffer.data(), 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 0xFF);

    struct Field {
        SQLSMALLINT Id;
        int Width;
    };
    constexpr Field kFields[] = {
        {SQL_DESC_CONCISE_TYPE, 2}, {SQL_DESC_TYPE, 2},         {SQL_DESC_LENGTH, 8},
        {SQL_DESC_OCTET_LENGTH, 8}, {SQL_DESC_PRECISION, 2},    {SQL_DESC_SCALE, 2},
        {SQL_DESC_NULLABLE, 2},     {SQL_DESC_DISPLAY_SIZE, 8}, {SQL_DESC_NUM_PREC_RADIX, 4},
        {SQL_DESC_UNSIGNED, 2},     {SQL_DESC_SEARCHABLE, 2},   {SQL_DESC_UNNAMED, 2},
    };
    for (SQLSMALLINT column = 1; column <= 4; ++column) {
        for (const Field& f : kFields) {
            SCOPED_TRACE(testing::Message() << "column " << column << " field " << f.Id);
            buffer.fill(0xFF);
            ASSERT_EQ(SQLGetDescField(ird, column, f.Id, buffer.data(), 0, nullptr), SQL_SUCCESS)
                << testing::PrintToString(HandleStates(SQL_HANDLE_DESC, ird));
            int64_t value = 0;
            if (f.Width == 2) {
                int16_t narrow = 0;
                std::memcpy(&narrow, buffer.data(), 2);
                value = narrow;
            } else if (f.Width == 4) {
                int32_t middle = 0;
                std::memcpy(&middle, buffer.data(), 4);
                value = middle;
            } else {
                std::memcpy(&value, buffer.data(), 8);
            }
            for (size_t i = static_cast<size_t>(f.Width); i < buffer.size(); ++i) {
                EXPECT_EQ(buffer[i], 0xFF) << "byte " << i;
            }
            SQLLEN attribute = -1;
            ASSERT_TRUE(SQL_SUCCEEDED(SQLColAttribute(stmt, column, f.Id, nullptr, 0, nullptr, &attribute)));
            EXPECT_EQ(value, attribute);
        }
    }
    SQLCHAR name[32] = {};
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT type = 0, subType = 0, precision = 0, scale = 0, nullable = 0;
    SQLLEN length = 0;
    ASSERT_EQ(SQLGetDescRec(ird, 3, name, sizeof(name), &nameLength, &type, &subType, &length, &precision, &scale,
                            &nullable),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "amount");
    EXPECT_EQ(type, SQL_NUMERIC);
    EXPECT_EQ(precision, 10);
    EXPECT_EQ(scale, 2);
    EXPECT_EQ(nullable, SQL_NO_NULLS);
    ASSERT_EQ(SQLGetDescRec(ird, 4, name, sizeof(name), &nameLength, &type, &subType, &length, &precision, &scale,
                            &nullable),
              SQL_SUCCESS);
    EXPECT_EQ(type, SQL_DATETIME);
    EXPECT_EQ(subType, SQL_CODE_TIMESTAMP);
    ASSERT_EQ(SQLGetDescField(ird, 2, SQL_DESC_NAME, name, sizeof(name), nullptr), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "name");
    SQLSMALLINT nameNullable = 0;
    ASSERT_EQ(SQLGetDescField(ird, 2, SQL_DESC_NULLABLE, &nameNullable, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(nameNullable, SQL_NULLABLE);
    EXPECT_EQ(SQLGetDescField(ird, 5, SQL_DESC_TYPE, &type, 0, nullptr), SQL_NO_DATA);
    // Copied into a descriptor of the application, the records keep their types.
    SQLHDESC copy = SQL_NULL_HDESC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &copy), SQL_SUCCESS);
    ASSERT_EQ(SQLCopyDesc(ird, copy), SQL_SUCCESS) << testing::PrintToString(HandleStates(SQL_HANDLE_DESC, copy));
    SQLSMALLINT copied = 0;
    ASSERT_EQ(SQLGetDescField(copy, 0, SQL_DESC_COUNT, &copied, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(copied, 4);
    ASSERT_EQ(SQLGetDescField(copy, 2, SQL_DESC_CONCISE_TYPE, &copied, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(copied, SQL_VARCHAR);
    SQLFreeHandle(SQL_HANDLE_DESC, copy);
    // The IRD is read-only, and a statement without a result has no records.
    EXPECT_EQ(SQLSetDescField(ird, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CHAR), 0), SQL_ERROR);
    EXPECT_EQ(HandleStates(SQL_HANDLE_DESC, ird), (std::vector<std::string>{"HY016"}));
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLCHAR insert[] = "insert into conn_ird values (1, 'a', 1.5, '2024-01-02')";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, insert, SQL_NTS)));
    SQLSMALLINT count = -1;
    ASSERT_EQ(SQLGetDescField(ird, 0, SQL_DESC_COUNT, &count, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(count, 0);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    Exec(FDbc, "drop table conn_ird");
}

// The client programs, each in its own process with the real driver.
TEST_F(ServerConnection, IsqlConnectsByDataSourceAndByString) {
    HALVIK_SKIP_WITHOUT_ISQL();
    const std::string input = FSetup.Folder() + "/query.sql";
    std::ofstream(input) << "select 6 * 7\n";
    const std::string quit = " < '" + input + "'";
    auto [status, output] = Run("isql -v -b HalvikLive " + Server->User() + " '" + kPassword + "'" + quit);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("42"), std::string::npos) << output;
    std::tie(status, output) = Run("isql -v -b -k '" + OverridingString() + "'" + quit);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("42"), std::string::npos) << output;
    std::tie(status, output) = Run("isql -v -b -k '" + DirectString(kBracedPassword) + "'" + quit);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("42"), std::string::npos) << output;
    std::tie(status, output) = Run("isql -v -b HalvikLive " + Server->User() + " wrong </dev/null");
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("[28000]"), std::string::npos) << output;
    EXPECT_NE(output.find("Login failed."), std::string::npos) << output;
}

TEST_F(ServerConnection, PyodbcConnectsAndKeepsTransactions) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    TSilentPort silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string script =
        "import sys, time, pyodbc\n"
        "direct, overriding, silent = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "c = pyodbc.connect(overriding)\n"
        "print(c.getinfo(pyodbc.SQL_DATA_SOURCE_NAME), c.execute('select 6 * 7').fetchone()[0])\n"
        "c.close()\n"
        "c = pyodbc.connect(direct, autocommit=False)\n"
        "c.execute('create table py_tx (id int)'); c.commit()\n"
        "c.execute('insert into py_tx values (1)'); c.rollback()\n"
        "c.execute('insert into py_tx values (2)'); c.commit()\n"
        "print(c.execute('select count(*) from py_tx').fetchone()[0])\n"
        "c.autocommit = True\n"
        "c.execute('drop table py_tx')\n"
        "c.close()\n"
        "try:\n"
        "    pyodbc.connect(direct.replace('PWD={pa;s}}s=w}', 'PWD=wrong'))\n"
        "except pyodbc.InterfaceError as e:\n"
        "    print(e.args[0], 'Login failed.' in e.args[1])\n"
        "start = time.monotonic()\n"
        "try:\n"
        "    pyodbc.connect(silent, timeout=1)\n"
        "except pyodbc.Error as e:\n"
        "    print('timed out', time.monotonic() - start < 8)\n";
    const std::string silentString = std::string("DRIVER={") + TOdbcTestEnv::DriverName +
                                     "};Server=127.0.0.1;Port=" + std::to_string(silent.Port()) + ";UID=u;PWD=p";
    const auto [status, output] = Run(std::string(Python) + " -c \"" + script + "\" '" +
                                      DirectString(kBracedPassword) + "' '" + OverridingString() + "' '" +
                                      silentString + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "HalvikWrong 42\n1\n28000 True\ntimed out True\n");
}

// pyodbc tells a lost connection by its SQLSTATE: 08S01 raises OperationalError, on the call
// that meets the loss and on the next one; closing the connection afterwards works.
TEST_F(ServerConnection, PyodbcSeesALostConnectionAsOperationalError) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const std::string script =
        "import sys, pyodbc\n"
        "c = pyodbc.connect(sys.argv[1], autocommit=False)\n"
        "for sql in ('select lost_link', 'select 1'):\n"
        "    try:\n"
        "        print(c.execute(sql).fetchall())\n"
        "    except pyodbc.OperationalError as e:\n"
        "        print('OperationalError', e.args[0])\n"
        "    except pyodbc.Error as e:\n"
        "        print(type(e).__name__, e.args[0])\n"
        "try:\n"
        "    c.rollback()\n"
        "except pyodbc.Error as e:\n"
        "    print(type(e).__name__, e.args[0])\n"
        "c.close()\n"
        "print('closed')\n";
    const auto [status, output] =
        Run(std::string(Python) + " -c \"" + script + "\" '" + DirectString(kBracedPassword) + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "OperationalError 08S01\nOperationalError 08S01\nOperationalError 08S01\nclosed\n");
}

}  // namespace
}  // namespace halvik::test
