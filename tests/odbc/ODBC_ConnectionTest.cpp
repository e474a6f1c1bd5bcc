// The connection handle through the exports: attributes, connecting through the server-link
// seam (a fake link), SQLGetInfo, SQLGetFunctions and transactions.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Info.h"
#include "tests/odbc/OdbcTestClasses.h"

namespace halvik {
namespace {

using test::FakeServer;
using test::ReadDiagnostics;
using test::TFakeServerLink;
using test::TTestConnection;
using test::TTestEnvironment;

// ODBC hands integer attributes over in the pointer argument itself, so the number becomes the
// pointer's bits and nothing is dereferenced: IntAttr(16) is a pointer whose value is 16. An
// intptr_t parameter keeps the width of the pointer and lets negative numbers through.
SQLPOINTER IntAttr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// Reduces the diagnostic records of a handle to their SQLSTATEs, in record order. A handle without
// records gives an empty vector, so comparing with an empty list asserts that the call left no
// record, and comparing with one state asserts that it left exactly one.
std::vector<std::string> States(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<std::string> states;
    for (const auto& record : ReadDiagnostics(type, handle)) {
        states.push_back(record.State);
    }
    return states;
}

// An environment of the test classes and one unconnected connection.
class Connection : public testing::Test {
protected:
    // The order matters. The fake server is shared between tests, so it is reset before anything
    // can talk to it. The test classes are registered before the environment is allocated, because
    // Object() later casts to TTestConnection without a check. The ODBC version is set before the
    // connection is allocated, as ODBC requires; version 3 is why the tests expect states such as
    // HYC00 and HY009.
    void SetUp() override {
        FakeServer().Reset();
        RegisterDriverClasses(&TTestEnvironment::Make);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
        SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, IntAttr(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    }
    // Frees the environment alone: the connections allocated from it, among them second ones and
    // those a test left open, are not freed one by one. FEnv and FDbc keep their old values until
    // the next SetUp overwrites them, so they must not be used in between.
    // ClientDetectionChangesTheDbmsName calls this pair by hand in the middle of a test.
    void TearDown() override {
        SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
        FakeServer().Reset();
    }

    // Connects without a prompt and can return the completed connection string. The text is taken
    // by value because SQLDriverConnect wants a non-const pointer, and SQL_NTS makes the driver
    // read up to the terminating zero.
    SQLRETURN DriverConnect(SQLHDBC dbc, std::string text, std::string* out = nullptr) {
        SQLCHAR buffer[1024] = {};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                              buffer, sizeof(buffer), &length, SQL_DRIVER_NOPROMPT);
        // The buffer started as zeros, so a connect that wrote nothing yields an empty string
        // here. The copy is made whatever the return code was and stops at the first zero.
        if (out != nullptr) {
            *out = reinterpret_cast<char*>(buffer);
        }
        return rc;
    }
    // Reaches the driver's object behind FDbc for checks the exports do not offer. The lookup
    // result is dereferenced directly, so FDbc must be a live handle. It covers FDbc alone; tests
    // with a second connection call FindHandle themselves.
    TTestConnection& Object() { return static_cast<TTestConnection&>(*FindHandle<TODBCConnection>(FDbc)); }

    SQLHENV FEnv = nullptr;
    SQLHDBC FDbc = nullptr;
};

// ---- Attributes ----

// Each numeric answer is written with its own width into a buffer of 0xFF bytes: the bytes
// beyond it stay 0xFF and the length reported is the width.
struct TWidthCase {
    const char* name;
    SQLINTEGER attribute;
    // The bytes the driver has to write: 4 for the 32-bit attributes and 8 for those ODBC defines
    // as SQLULEN on a 64-bit platform. A caller passes a variable of just that size, so a wider
    // write would run over its neighbours.
    size_t width;
    uint64_t value;
};

TEST_F(Connection, NewConnectionAttributesWithTheirWidths) {
    const TWidthCase cases[] = {
        {"Autocommit", SQL_ATTR_AUTOCOMMIT, 4, SQL_AUTOCOMMIT_ON},
        {"Isolation", SQL_ATTR_TXN_ISOLATION, 4, SQL_TXN_READ_COMMITTED},
        {"LoginTimeout", SQL_ATTR_LOGIN_TIMEOUT, 4, 15},
        // Its own value (no limit), not the login time-out's.
        {"ConnectionTimeout", SQL_ATTR_CONNECTION_TIMEOUT, 4, 0},
        {"AccessMode", SQL_ATTR_ACCESS_MODE, 4, SQL_MODE_READ_WRITE},
        {"ConnectionDead", SQL_ATTR_CONNECTION_DEAD, 4, SQL_CD_TRUE},
        {"AutoIpd", SQL_ATTR_AUTO_IPD, 4, SQL_FALSE},
        {"MetadataId", SQL_ATTR_METADATA_ID, 4, SQL_FALSE},
        {"QueryTimeout", SQL_QUERY_TIMEOUT, 8, 0},
        {"AsyncEnable", SQL_ASYNC_ENABLE, 8, SQL_ASYNC_ENABLE_OFF},
        // "No limit", the value setting it leaves in force: written, not left as it was.
        {"MaxRows", SQL_MAX_ROWS, 8, 0},
    };
    for (const TWidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 16> buffer;
        // The pattern makes a write of the wrong width visible. If the driver wrote 8 bytes for
        // the 4-byte Autocommit, bytes 4 to 7 would turn from 0xFF to 0 and the loop below would
        // report them.
        buffer.fill(0xFF);
        SQLINTEGER length = -1;
        ASSERT_EQ(SQLGetConnectAttr(FDbc, c.attribute, buffer.data(), 0, &length), SQL_SUCCESS);
        EXPECT_EQ(length, static_cast<SQLINTEGER>(c.width));
        uint64_t value = 0;
        // Only the bytes of the expected width are copied into a zeroed 64-bit number, so a 4-byte
        // answer is not mixed with the 0xFF filling behind it. This relies on the low byte coming
        // first in memory.
        std::memcpy(&value, buffer.data(), c.width);
        EXPECT_EQ(value, c.value);
        for (size_t i = c.width; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xFF) << "byte " << i;
        }
    }
}

TEST_F(Connection, SetAttributeOutcomes) {
    struct Case {
        const char* name;
        SQLINTEGER attribute;
        // Travels through IntAttr as the pointer argument. For the string attribute in CatalogNull
        // the 0 is therefore a null pointer, which is what HY009 reports.
        intptr_t value;
        SQLRETURN rc;
        // Empty means that no record may exist, which is checked for errors as well: AnsiApp
        // expects SQL_ERROR together with an empty list.
        std::vector<std::string> states;
    };
    const Case cases[] = {
        {"PacketSize", SQL_ATTR_PACKET_SIZE, 4096, SQL_ERROR, {"HYC00"}},
        {"AsyncEnable", SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON, SQL_ERROR, {"HYC00"}},
        {"Negative", -5, 0, SQL_ERROR, {"HYC00"}},
        // An ANSI application is refused without a record: the driver manager maps for it.
        {"AnsiApp", SQL_ATTR_ANSI_APP, SQL_AA_TRUE, SQL_ERROR, {}},
        {"AnsiAppFalse", SQL_ATTR_ANSI_APP, SQL_AA_FALSE, SQL_SUCCESS, {}},
        {"MaxRows", SQL_MAX_ROWS, 10, SQL_SUCCESS, {}},
        {"ReadOnly", SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_ONLY, SQL_SUCCESS, {}},
        {"Isolation16", SQL_ATTR_TXN_ISOLATION, 16, SQL_ERROR, {"HY000"}},
        {"CatalogNull", SQL_ATTR_CURRENT_CATALOG, 0, SQL_ERROR, {"HY009"}},
    };
    // The cases run one after another on the same connection, so a setting accepted by one is
    // still in force for the next, and each comparison also shows that the records of the previous
    // case are gone. SQL_NTS has a meaning for the string attribute; for the integer ones ODBC
    // ignores the length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SQLSetConnectAttr(FDbc, c.attribute, IntAttr(c.value), SQL_NTS), c.rc);
        EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), c.states);
    }
    // Read-only is accepted but not offered; the refused level left the previous one.
    SQLUINTEGER value = 99;
    SQLGetConnectAttr(FDbc, SQL_ATTR_ACCESS_MODE, &value, 0, nullptr);
    EXPECT_EQ(value, static_cast<SQLUINTEGER>(SQL_MODE_READ_WRITE));
    SQLGetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, &value, 0, nullptr);
    EXPECT_EQ(value, static_cast<SQLUINTEGER>(SQL_TXN_READ_COMMITTED));
    const auto records = ReadDiagnostics(SQL_HANDLE_DBC, FDbc);
    // 16 is outside the four ODBC isolation bits 1, 2, 4 and 8. The call is repeated because its
    // record has been replaced by the later calls, and at(0) throws instead of reading past the
    // end if there is no record.
    SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, IntAttr(16), 0);
    EXPECT_NE(
        ReadDiagnostics(SQL_HANDLE_DBC, FDbc).at(0).Message.find("unsupported transaction isolation level"),
        std::string::npos);
}

TEST_F(Connection, IsolationLevelsReachTheServer) {
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, IntAttr(SQL_TXN_SERIALIZABLE), 0), SQL_SUCCESS);
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    for (const intptr_t level : {1, 2, 4, 8}) {
        EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, IntAttr(level), 0), SQL_SUCCESS);
    }
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, IntAttr(16), 0), SQL_ERROR);
    // The leading 8 is the serializable level chosen before the connect, which the connect passed
    // on. Then come the four levels of the loop in order. The refused 16 adds no entry, so it was
    // stopped before reaching the server.
    EXPECT_EQ(FakeServer().IsolationLevels, (std::vector<int32_t>{8, 1, 2, 4, 8}));
    // Inside a transaction the level cannot change.
    SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0);
    // Switching autocommit off opens nothing by itself. A transaction has to be started here, or
    // the level change below would not be refused with HY011.
    ASSERT_TRUE(Object().EnsureTransaction());
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, IntAttr(1), 0), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"HY011"}));
}

TEST_F(Connection, CurrentCatalogIsKeptOnlyAfterTheSwitch) {
    SQLCHAR first[] = "sales";
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_CURRENT_CATALOG, first, SQL_NTS), SQL_SUCCESS);
    // Before connecting the name is the default database of the connect.
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    EXPECT_EQ(FakeServer().LastDatabase, "sales");
    // The fake refuses a switch to just this name, so the failure comes from the server after the
    // driver has passed the name on. The driver must then go on reporting the old catalog, because
    // that is the database the session is still in.
    FakeServer().RefusedDatabase = "nowhere";
    SQLCHAR refused[] = "nowhere";
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_CURRENT_CATALOG, refused, SQL_NTS), SQL_ERROR);
    SQLCHAR name[32] = {};
    SQLINTEGER length = 0;
    ASSERT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_CURRENT_CATALOG, name, sizeof(name), &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "sales");
    // The refused name does not become the next connect's default.
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    EXPECT_EQ(FakeServer().LastDatabase, "sales");
}

TEST_F(Connection, LoginTimeoutAttributeIsTheDefaultOfTheKey) {
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT, IntAttr(3), 0), SQL_SUCCESS);
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    // No time-out key was in the text, so the attribute's 3 was used in place of the initial 15.
    // In the second connect the text says 9, and the key in the text wins over the attribute.
    EXPECT_EQ(FakeServer().LastLoginTimeout, 3);
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    ASSERT_EQ(DriverConnect(FDbc, "Server=h;Connect Timeout=9"), SQL_SUCCESS);
    EXPECT_EQ(FakeServer().LastLoginTimeout, 9);
}

// ---- Connecting ----

TEST_F(Connection, RefusedLoginIs28000AndUnreachableServer08001) {
    // The fake accepts a login with this password alone, so "wrong" is turned down by the server
    // and not by the driver. Exactly one record is expected, carrying the driver's prefix in front
    // of the server's own text.
    FakeServer().RequiredPassword = "right";
    EXPECT_EQ(DriverConnect(FDbc, "Server=h;UID=sa;PWD=wrong"), SQL_ERROR);
    auto records = ReadDiagnostics(SQL_HANDLE_DBC, FDbc);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "28000");
    EXPECT_EQ(records[0].Message, "[Halvik][ODBC][Adaptive Server Enterprise]Login failed.");
    // The password is right this time, so 08001 can come only from the server not being reached.
    // That 28000 is absent from the states shows that each connect starts with cleared records.
    // The last attempt succeeds on the same handle: failed connects leave it usable.
    FakeServer().Unreachable = true;
    EXPECT_EQ(DriverConnect(FDbc, "Server=h;UID=sa;PWD=right"), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"08001"}));
    FakeServer().Unreachable = false;
    EXPECT_EQ(DriverConnect(FDbc, "Server=h;UID=sa;PWD=right"), SQL_SUCCESS);
    EXPECT_EQ(FakeServer().LastUser, "sa");
}

TEST_F(Connection, BracedPasswordAndTheOutStringReconnects) {
    // The password holds the characters that structure a connection string: a separator, a closing
    // brace, an equals sign and a quote. Inside braces only the closing brace needs care and is
    // doubled, so {a;}}b=c"d} is read back as a;}b=c"d.
    const std::string password = "a;}b=c\"d";
    FakeServer().RequiredPassword = password;
    std::string out;
    ASSERT_EQ(
        DriverConnect(FDbc, "DRIVER={Halvik ASE};Server=h;Port=5000;Port=6000;UID=sa;PWD={a;}}b=c\"d}", &out),
        SQL_SUCCESS)
        << ReadDiagnostics(SQL_HANDLE_DBC, FDbc).at(0).Message;
    EXPECT_EQ(FakeServer().LastPassword, password);
    // Complete and reusable: each key once, the last value of a repeated one, the password
    // encoded (never in clear).
    EXPECT_EQ(out.find(password), std::string::npos) << out;
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test. Server, UID and PWD have been rewritten to the canonical Data Source, User ID and
    // Password, Port appears once with 6000, and the password begins with the $ of its encoded
    // form.
    EXPECT_EQ(out.rfind("DRIVER=Halvik ASE;Data Source=h;Port=6000;User ID=sa;Password=$", 0), 0u) << out;
    SQLHDBC second = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &second), SQL_SUCCESS);
    std::string again;
    // The output string is fed to a fresh connection unchanged. The server must receive the clear
    // password again, so the encoded form was decoded, and the second output must equal the first,
    // so encoding the same password twice gives the same text.
    EXPECT_EQ(DriverConnect(second, out, &again), SQL_SUCCESS)
        << ReadDiagnostics(SQL_HANDLE_DBC, second).at(0).Message;
    EXPECT_EQ(FakeServer().LastPassword, password);
    EXPECT_EQ(again, out);
}

TEST_F(Connection, UnknownKeyWarnsAndTheConnectGoesOn) {
    EXPECT_EQ(DriverConnect(FDbc, "Server=h;Colour=blue"), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"01S00"}));
    // 9 is neither SQL_CD_TRUE nor SQL_CD_FALSE, so a call that writes nothing cannot pass for an
    // answer. SQL_CD_FALSE proves that the connection was really opened in spite of the warning.
    SQLUINTEGER dead = 9;
    SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_FALSE));
}

TEST_F(Connection, OdbcBehaviorKeyTakesEffect) {
    // SetUp declared the environment as ODBC 3, so behaviour 2 can come only from this key. Its
    // effect shows in the diagnostics: an unsupported information type gives S1C00, the ODBC 2
    // spelling of HYC00.
    ASSERT_EQ(DriverConnect(FDbc, "Server=h;ODBCBehaviour=2"), SQL_SUCCESS);
    EXPECT_EQ(Object().GetOdbcBehavior(), SQL_OV_ODBC2);
    EXPECT_EQ(SQLGetInfo(FDbc, SQL_FETCH_DIRECTION, nullptr, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"S1C00"}));
}

TEST_F(Connection, ConfigLibraryTakesEffectOnlyWhenTheInstallerCannotLoad) {
    // The installer object belongs to the environment, not to the connection, so the reference
    // stays good over the disconnect below and a library name changed by one connect is seen by
    // the next.
    TODBCDSN& dsn = Object().Environment().DSN();
    const std::string loadable = dsn.GetLibraryName();
    // Whether the installer library loads depends on the machine, so this half runs only where it
    // does. There the key names a library that does not exist, and the unchanged name shows that
    // the key was passed over.
    if (dsn.IsLoaded()) {
        // A loadable installer library stays: the key has no effect.
        ASSERT_EQ(DriverConnect(FDbc, "Server=h;ConfigLibrary=libnowhere-a.so"), SQL_SUCCESS);
        EXPECT_EQ(dsn.GetLibraryName(), loadable);
        ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    }
    // Forces the other case on every machine: with a name that cannot be loaded in place, the key
    // is taken and puts the original name back. The key is spelled with a blank this time, so the
    // synonym is covered as well.
    dsn.SetLibraryName("libnowhere-b.so");
    ASSERT_EQ(DriverConnect(FDbc, "Server=h;Config Library=" + loadable), SQL_SUCCESS);
    EXPECT_EQ(dsn.GetLibraryName(), loadable);
}

TEST_F(Connection, RegionalSettingsKeysChooseTheFormats) {
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    // Parsing and writing the same date checks both directions. Without the regional keys the
    // formats are fixed: year-month-day, a decimal point and upper-case English month names,
    // whatever the locale of the machine.
    const TDateTime date = StrToDate("2026-12-12", Object().FormatSettings());
    EXPECT_EQ(DateToStr(date, Object().FormatSettings()), "2026-12-12");
    EXPECT_EQ(Object().FormatSettings().DecimalSeparator, '.');
    EXPECT_EQ(Object().FormatSettings().ShortMonthNames[0], "JAN");
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    // The two keys are given as True and as 1, so both spellings of a true value are covered. The
    // expected formats are compared with DefaultFormatSettings rather than with literals, because
    // they differ from machine to machine.
    ASSERT_EQ(DriverConnect(FDbc, "Server=h;RegionalDateTimeSettings=True;RegionalNumberSettings=1"),
              SQL_SUCCESS);
    EXPECT_EQ(Object().FormatSettings().ShortDateFormat, DefaultFormatSettings().ShortDateFormat);
    EXPECT_EQ(Object().FormatSettings().ThousandSeparator, DefaultFormatSettings().ThousandSeparator);
}

// ---- Transactions ----

TEST_F(Connection, CommitRollbackAndAutocommit) {
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    // Autocommit on: nothing to end.
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    SQLUINTEGER autocommit = 9;
    SQLGetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr);
    EXPECT_EQ(autocommit, static_cast<SQLUINTEGER>(SQL_AUTOCOMMIT_OFF));
    ASSERT_TRUE(Object().EnsureTransaction());
    // EnsureTransaction returns true only when it has opened a transaction. This second call finds
    // one open and returns false, so each later true also proves that the SQLEndTran before it
    // really ended the previous one.
    EXPECT_FALSE(Object().EnsureTransaction());
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_SUCCESS);
    ASSERT_TRUE(Object().EnsureTransaction());
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, 7), SQL_SUCCESS);  // any other value rolls back
    ASSERT_TRUE(Object().EnsureTransaction());
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv, SQL_COMMIT), SQL_SUCCESS);
    // Disconnecting inside a transaction is refused; switching autocommit on commits.
    ASSERT_TRUE(Object().EnsureTransaction());
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"25000"}));
    EXPECT_TRUE(Object().IsConnected());
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
    // The pairs are, in order: the explicit rollback, the value 7 taken as a rollback, the commit
    // through the environment, and the commit made by switching autocommit on. The first
    // SQLEndTran under autocommit and the refused disconnect sent nothing to the server.
    EXPECT_EQ(FakeServer().Calls, (std::vector<std::string>{"start", "rollback", "start", "rollback", "start",
                                                            "commit", "start", "commit"}));
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
}

// ---- Reset by a connection pool ----

// SQL_ATTR_RESET_CONNECTION hands the next user of a pooled connection the attributes as the
// connect left them, autocommit on: the server ends what it holds (the driver sends no
// rollback of its own, whatever it believes), the statements and descriptors are freed, and
// the connection stays open.
TEST_F(Connection, ResetPutsBackTheAttributesOfTheConnect) {
    SQLCHAR sales[] = "sales";
    // Catalog and isolation level are set before the connect so that the state to return to
    // differs from the defaults. A reset that merely restored defaults would give read committed
    // and no "sales", and would fail below.
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_CURRENT_CATALOG, sales, SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_TXN_ISOLATION, IntAttr(SQL_TXN_REPEATABLE_READ), 0),
              SQL_SUCCESS);
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    struct TCase {
        const char* name;
        SQLINTEGER attribute;
        intptr_t changed;
        // The value the reset must bring back. For the isolation level this is repeatable read,
        // chosen before the connect, and not the read committed of a new connection.
        uint64_t atConnect;
        size_t width;
    };
    const TCase cases[] = {
        {"Isolation", SQL_ATTR_TXN_ISOLATION, SQL_TXN_SERIALIZABLE, SQL_TXN_REPEATABLE_READ, 4},
        {"QueryTimeout", SQL_QUERY_TIMEOUT, 30, 0, 8},
        {"MetadataId", SQL_ATTR_METADATA_ID, SQL_TRUE, SQL_FALSE, 4},
        {"ForeignKeys", 10011, SQL_FALSE, SQL_TRUE, 4},
        {"LoginTimeout", SQL_ATTR_LOGIN_TIMEOUT, 3, 15, 4},
        {"ConnectionTimeout", SQL_ATTR_CONNECTION_TIMEOUT, 9, 0, 4},
        {"Autocommit", SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON, 4},
    };
    // These changes come before EnsureTransaction because the isolation level cannot change inside
    // a transaction. The loop also leaves autocommit off, without which EnsureTransaction would
    // start nothing and the reset would have no transaction to deal with.
    for (const TCase& c : cases) {
        ASSERT_EQ(SQLSetConnectAttr(FDbc, c.attribute, IntAttr(c.changed), 0), SQL_SUCCESS) << c.name;
    }
    SQLCHAR other[] = "other";
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_CURRENT_CATALOG, other, SQL_NTS), SQL_SUCCESS);
    ASSERT_TRUE(Object().EnsureTransaction());
    // Both handles are left allocated on purpose: freeing them after the reset must give
    // SQL_INVALID_HANDLE, which shows that the reset has already released them.
    SQLHSTMT stmt = nullptr;
    SQLHDESC desc = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &desc), SQL_SUCCESS);

    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_RESET_CONNECTION, IntAttr(SQL_RESET_CONNECTION_YES), 0),
              SQL_SUCCESS);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t value = 0;
        ASSERT_EQ(SQLGetConnectAttr(FDbc, c.attribute, &value, 0, nullptr), SQL_SUCCESS);
        // The variable has room for 8 bytes whatever the attribute writes, and the mask keeps
        // those that belong to its width: the full 64 bits for QueryTimeout, the low 32 bits for
        // the others.
        EXPECT_EQ(value & (c.width == 8 ? ~uint64_t{0} : 0xFFFFFFFFu), c.atConnect);
    }
    SQLCHAR catalog[32] = {};
    ASSERT_EQ(SQLGetConnectAttr(FDbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof(catalog), nullptr),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(catalog), "sales");
    EXPECT_FALSE(Object().InTransaction());
    // "use other" is the catalog change and "start" the open transaction. The reset adds the last
    // two entries: the session reset on the server, then the "reset" that ResetTransactionState
    // also leaves when called alone. A "rollback" in this list would mean that the driver had
    // ended the transaction itself.
    EXPECT_EQ(FakeServer().Calls, (std::vector<std::string>{"use other", "start", "reset session", "reset"}));
    // The connect sent 4 (repeatable read), the change sent 8 (serializable), and the reset sent 4
    // again. The level is therefore restored on the server as well as in the driver's attribute.
    EXPECT_EQ(FakeServer().IsolationLevels, (std::vector<int32_t>{4, 8, 4}));
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, desc), SQL_INVALID_HANDLE);
    // Open for the next user, whose transactions start only with autocommit off.
    SQLUINTEGER dead = 9;
    SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_FALSE));
    EXPECT_FALSE(Object().EnsureTransaction());
    // The previous user's transaction, which the reset rolled back, is no end to tell the next.
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    ASSERT_TRUE(Object().EnsureTransaction());
    // Plain success is the point here. Had the driver kept the previous user's lost transaction in
    // mind, this first end would return SQL_SUCCESS_WITH_INFO with a 01000 warning.
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    // The catalog given before the connect is again the default of the next connect.
    ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    EXPECT_EQ(FakeServer().LastDatabase, "sales");
}

// A value other than SQL_RESET_CONNECTION_YES is refused and resets nothing; a connection that
// is not open has nothing to reset; a reset the server fails leaves the connection dead (the
// pool drops it), and SQLDisconnect and a new connect still work.
TEST_F(Connection, ResetRefusalsAndFailure) {
    // Made before any connect: the call succeeds because there is no session to reset.
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_RESET_CONNECTION, IntAttr(SQL_RESET_CONNECTION_YES), 0),
              SQL_SUCCESS);
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_RESET_CONNECTION, IntAttr(0), 0), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"HY024"}));
    SQLUINTEGER value = 9;
    SQLGetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, &value, 0, nullptr);
    // Autocommit was switched off beforehand because a reset would switch it on again. That it is
    // still off, and that the call log is empty, shows that the refused value changed neither the
    // driver nor the server.
    EXPECT_EQ(value, static_cast<SQLUINTEGER>(SQL_AUTOCOMMIT_OFF));
    EXPECT_TRUE(FakeServer().Calls.empty());

    FakeServer().FailReset = true;
    EXPECT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_RESET_CONNECTION, IntAttr(SQL_RESET_CONNECTION_YES), 0),
              SQL_ERROR);
    const auto records = ReadDiagnostics(SQL_HANDLE_DBC, FDbc);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "HY000");
    // The text of the server's error is passed on in the record, so the application can see why
    // the reset failed and not just that it did.
    EXPECT_NE(records[0].Message.find("sysdatabases"), std::string::npos) << records[0].Message;
    SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &value, 0, nullptr);
    EXPECT_EQ(value, static_cast<SQLUINTEGER>(SQL_CD_TRUE));
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    FakeServer().FailReset = false;
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    SQLGetConnectAttr(FDbc, SQL_ATTR_CONNECTION_DEAD, &value, 0, nullptr);
    EXPECT_EQ(value, static_cast<SQLUINTEGER>(SQL_CD_FALSE));
}

TEST_F(Connection, EndTranFailureStopsAtTheFirstConnection) {
    SQLHDBC second = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &second), SQL_SUCCESS);
    for (SQLHDBC dbc : {FDbc, second}) {
        ASSERT_EQ(DriverConnect(dbc, "Server=h"), SQL_SUCCESS);
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0);
        // Object() looks at FDbc alone, so the handle is resolved here for both connections. Each
        // needs its own open transaction, or the environment's commit would have nothing to do on
        // it.
        ASSERT_TRUE(FindHandle<TODBCConnection>(dbc)->EnsureTransaction());
    }
    // Any commit fails from here on. One record, placed on the environment that was passed, and a
    // second connection still in its transaction show that the walk ended at the first failure.
    // 25S01 is the ODBC state for an unknown outcome. The rollback afterwards clears what is left.
    FakeServer().FailCommit = true;
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv, SQL_COMMIT), SQL_ERROR);
    const auto records = ReadDiagnostics(SQL_HANDLE_ENV, FEnv);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "25S01");
    EXPECT_NE(records[0].Message.find("The commit failed"), std::string::npos);
    EXPECT_TRUE(FindHandle<TODBCConnection>(second)->InTransaction());
    FakeServer().FailCommit = false;
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv, SQL_ROLLBACK), SQL_SUCCESS);
    EXPECT_FALSE(FindHandle<TODBCConnection>(second)->InTransaction());
}

// The server ends the manual-commit transaction behind the driver: with an error the call that
// met it reported (a lock-wait time-out), or with none (a procedure's COMMIT). The connection is
// never wedged: whatever the application does next succeeds, and what ended with no error is
// told with a 01000 warning on the first call that ends the transaction, on the handle passed.
struct TServerEndCase {
    const char* Name;
    // True when the server's end came with an error that a call has already reported, so there is
    // no news left. False when it came silently, and then the driver owes the application a
    // warning.
    bool WithError;
    enum class TNext { nxCommit, nxRollback, nxEnvCommit, nxAutocommitOn, nxDisconnect, nxWorkThenRollback } Next;
    SQLRETURN Expected;
};

using TNext = TServerEndCase::TNext;
// With an error, every next step gives plain success. Without one, the steps that end a
// transaction give SQL_SUCCESS_WITH_INFO, while a disconnect still gives plain success.
const TServerEndCase kServerEndCases[] = {
    {"ErrorThenCommit", true, TNext::nxCommit, SQL_SUCCESS},
    {"ErrorThenRollback", true, TNext::nxRollback, SQL_SUCCESS},
    {"ErrorThenAutocommitOn", true, TNext::nxAutocommitOn, SQL_SUCCESS},
    {"ErrorThenDisconnect", true, TNext::nxDisconnect, SQL_SUCCESS},
    {"ErrorThenNewWork", true, TNext::nxWorkThenRollback, SQL_SUCCESS},
    {"QuietThenCommit", false, TNext::nxCommit, SQL_SUCCESS_WITH_INFO},
    {"QuietThenRollback", false, TNext::nxRollback, SQL_SUCCESS_WITH_INFO},
    {"QuietThenEnvironmentCommit", false, TNext::nxEnvCommit, SQL_SUCCESS_WITH_INFO},
    {"QuietThenAutocommitOn", false, TNext::nxAutocommitOn, SQL_SUCCESS_WITH_INFO},
    {"QuietThenDisconnect", false, TNext::nxDisconnect, SQL_SUCCESS},
    {"QuietThenNewWork", false, TNext::nxWorkThenRollback, SQL_SUCCESS_WITH_INFO},
};

// WithParamInterface adds the parameter without a second testing::Test base. TestWithParam derives
// from testing::Test itself and would clash with the one that Connection already brings.
class ServerEnds : public Connection, public testing::WithParamInterface<TServerEndCase> {};

TEST_P(ServerEnds, TheNextCallSucceedsAndWarnsOnlyWithoutAnError) {
    const TServerEndCase& c = GetParam();
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    ASSERT_TRUE(Object().EnsureTransaction());
    // Ends the transaction on the fake server's side with no call from the driver, so nothing is
    // logged for it. The link exists only while connected, hence after DriverConnect.
    Object().FakeLink()->ServerEnds(c.WithError);
    // The log expected at the end. It stays at the one "start" unless the application begins new
    // work, since a transaction the server has already ended must not be committed or rolled back
    // again.
    std::vector<std::string> calls{"start"};
    SQLSMALLINT handleType = SQL_HANDLE_DBC;
    SQLHANDLE handle = FDbc;
    SQLRETURN rc = SQL_ERROR;
    switch (c.Next) {
        case TNext::nxCommit:
        case TNext::nxRollback:
            rc = SQLEndTran(SQL_HANDLE_DBC, FDbc, c.Next == TNext::nxCommit ? SQL_COMMIT : SQL_ROLLBACK);
            break;
        case TNext::nxEnvCommit:
            rc = SQLEndTran(SQL_HANDLE_ENV, FEnv, SQL_COMMIT);
            // Diagnostics belong to the handle the application passed, so for an end through the
            // environment the warning is looked for there and not on the connection.
            handleType = SQL_HANDLE_ENV;
            handle = FEnv;
            break;
        case TNext::nxAutocommitOn:
            rc = SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_ON), 0);
            break;
        case TNext::nxDisconnect:
            rc = SQLDisconnect(FDbc);
            break;
        case TNext::nxWorkThenRollback:
            // The next statement opens a new transaction; the end the server made is still told.
            ASSERT_TRUE(Object().EnsureTransaction());
            rc = SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
            // New work adds a second "start" and its own "rollback", so the full log is start,
            // start, rollback. The warning about the first transaction must survive the opening of
            // the second.
            calls.insert(calls.end(), {"start", "rollback"});
            break;
    }
    EXPECT_EQ(rc, c.Expected);
    const auto records = ReadDiagnostics(handleType, handle);
    if (c.Expected == SQL_SUCCESS_WITH_INFO) {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].State, "01000");
        // Compared at the end because the driver puts its bracketed prefix in front of the text.
        EXPECT_TRUE(records[0].Message.ends_with(SServerEndedTransaction)) << records[0].Message;
    } else {
        EXPECT_TRUE(records.empty()) << testing::PrintToString(records);
    }
    // Nothing was left to end on the server but what the application began since.
    EXPECT_EQ(FakeServer().Calls, calls);
    // After a disconnect there is no open connection on which to end a transaction or to
    // disconnect again, so these checks are left out for that case.
    if (c.Next != TNext::nxDisconnect) {
        // Told once: the next end has nothing to tell.
        EXPECT_FALSE(Object().InTransaction());
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
        EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    }
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Roads, ServerEnds, testing::ValuesIn(kServerEndCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The application's own BEGIN TRANSACTION: SQLEndTran ends every level, under autocommit too;
// ends the server made under autocommit are not the manual transaction's news; under
// autocommit SQLDisconnect closes over a transaction the application's SQL holds.
TEST_F(Connection, TheApplicationsOwnTransaction) {
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    TFakeServerLink& link = *Object().FakeLink();
    // Two nested levels are opened by the application's SQL. One SQLEndTran has to end both, and
    // the log shows a single "commit" for them. Transactions begun this way leave no entry of
    // their own.
    link.ApplicationBegins();
    link.ApplicationBegins();
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_FALSE(Object().InTransaction());
    link.ApplicationBegins();
    link.ServerEnds(false);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    // The transaction that vanished was the application's, under autocommit, so this end has
    // nothing to warn about and nothing to send. With a manual transaction the same silent end
    // would give the 01000 warning.
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_SUCCESS);
    // Inside the manual transaction, the application's level is ended with it.
    ASSERT_TRUE(Object().EnsureTransaction());
    link.ApplicationBegins();
    // False because a transaction is already open. The application's nested level does not make
    // the driver start another, and the one rollback below takes both levels back.
    EXPECT_FALSE(Object().EnsureTransaction());
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_SUCCESS);
    EXPECT_FALSE(Object().InTransaction());
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
    link.ApplicationBegins();
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
    // "commit" ended the two nested levels, and "start" and "rollback" belong to the manual
    // transaction. The end made by the server and the disconnect over an open application
    // transaction sent nothing.
    EXPECT_EQ(FakeServer().Calls, (std::vector<std::string>{"commit", "start", "rollback"}));
}

// What the pooled connection's reset relies on: once a statement of the driver's own rolled the
// session back, the driver holds no transaction and has no end left to tell.
TEST_F(Connection, ResetTransactionStateForgetsTheServersEnds) {
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, IntAttr(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    ASSERT_TRUE(Object().EnsureTransaction());
    Object().FakeLink()->ServerEnds(false);
    Object().ResetTransactionState();
    // The same steps without ResetTransactionState are the QuietThenCommit case, which returns
    // SQL_SUCCESS_WITH_INFO. Plain success here means that the pending notice was discarded along
    // with the transaction.
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    EXPECT_EQ(FakeServer().Calls, (std::vector<std::string>{"start", "reset"}));
}

TEST_F(Connection, EndTranOnStatementOrDescriptorHandleTypes) {
    ASSERT_EQ(DriverConnect(FDbc, "Server=h"), SQL_SUCCESS);
    SQLHSTMT stmt = nullptr;
    SQLHDESC desc = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &desc), SQL_SUCCESS);
    // Transactions end on a connection or an environment. A statement or descriptor type is
    // refused even with a valid handle of that type, and no record is left on that handle.
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_STMT, stmt, SQL_COMMIT), SQL_ERROR);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DESC, desc, SQL_COMMIT), SQL_ERROR);
    EXPECT_TRUE(ReadDiagnostics(SQL_HANDLE_STMT, stmt).empty());
    EXPECT_TRUE(ReadDiagnostics(SQL_HANDLE_DESC, desc).empty());
}

// ---- SQLGetInfo ----

struct TInfoCase {
    const char* name;
    SQLUSMALLINT infoType;
    size_t width;  // 2 or 4; 0 for a string answer
    uint32_t number;
    // Decides how the answer is checked: non-null means a string, null means a number. An empty
    // string is still a string answer, as in DataSourceNameDriverless, where a terminator and the
    // length 0 are expected.
    const char* text;
};

// Keyed by the header constants (and by number where a constant is misnamed elsewhere).
const TInfoCase kInfoCases[] = {
    {"MaxRowSize104", 104, 4, 0, nullptr},
    {"MaxStatementLen105", 105, 4, 131072, nullptr},
    // SQLMoreResults walks every result of a batch and a procedure's selects.
    {"MultResultSets", SQL_MULT_RESULT_SETS, 0, 0, "Y"},
    {"BatchSupport", SQL_BATCH_SUPPORT, 4, SQL_BS_SELECT_EXPLICIT | SQL_BS_ROW_COUNT_EXPLICIT | SQL_BS_SELECT_PROC,
     nullptr},
    {"BatchRowCount", SQL_BATCH_ROW_COUNT, 4, SQL_BRC_EXPLICIT, nullptr},
    {"ParamArrayRowCounts", SQL_PARAM_ARRAY_ROW_COUNTS, 4, SQL_PARC_NO_BATCH, nullptr},
    {"MaxConcurrentActivities", SQL_MAX_CONCURRENT_ACTIVITIES, 2, 0, nullptr},
    {"TxnCapable", SQL_TXN_CAPABLE, 2, 2, nullptr},
    {"IdentifierCase", SQL_IDENTIFIER_CASE, 2, SQL_IC_SENSITIVE, nullptr},
    {"DefaultTxnIsolation", SQL_DEFAULT_TXN_ISOLATION, 4, SQL_TXN_READ_COMMITTED, nullptr},
    {"ScrollConcurrency", SQL_SCROLL_CONCURRENCY, 4, 15, nullptr},
    {"GetDataExtensions", SQL_GETDATA_EXTENSIONS, 4, 21, nullptr},
    {"MaxIdentifierLen", SQL_MAX_IDENTIFIER_LEN, 2, 255, nullptr},
    {"DriverVer", SQL_DRIVER_VER, 0, 0, "03.04.0100"},
    {"DriverOdbcVer", SQL_DRIVER_ODBC_VER, 0, 0, "03.51"},
    {"DbmsName", SQL_DBMS_NAME, 0, 0, "Adaptive Server Enterprise"},
    {"SchemaTerm", SQL_SCHEMA_TERM, 0, 0, "owner"},
    {"QuoteCharOff", SQL_IDENTIFIER_QUOTE_CHAR, 0, 0, " "},
    {"SpecialCharacters", SQL_SPECIAL_CHARACTERS, 0, 0, "#$@/"},
    {"NeedLongDataLen", SQL_NEED_LONG_DATA_LEN, 0, 0, "Y"},
    {"SearchEscape", SQL_SEARCH_PATTERN_ESCAPE, 0, 0, "\\"},
    {"DataSourceNameDriverless", SQL_DATA_SOURCE_NAME, 0, 0, ""},
};

// Runs on the connection SetUp leaves unconnected, so these are the answers given without a
// server.
class InfoAnswers : public Connection, public testing::WithParamInterface<TInfoCase> {};

TEST_P(InfoAnswers, WrittenWithTheirWidth) {
    const TInfoCase& c = GetParam();
    std::array<uint8_t, 64> buffer;
    buffer.fill(0xFF);
    SQLSMALLINT length = -1;
    ASSERT_EQ(SQLGetInfo(FDbc, c.infoType, buffer.data(), sizeof(buffer), &length), SQL_SUCCESS);
    if (c.text != nullptr) {
        EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), c.text);
        // The length counts the characters without the terminating zero: 5 for "03.51".
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(std::strlen(c.text)));
        return;
    }
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(c.width));
    uint32_t value = 0;
    // A 2-byte answer fills the low half of the zeroed number. Copying all four bytes would take
    // in the 0xFF filling: the 2 of TxnCapable would read as 0xFFFF0002.
    std::memcpy(&value, buffer.data(), c.width);
    EXPECT_EQ(value, c.number);
    for (size_t i = c.width; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xFF) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InfoAnswers, testing::ValuesIn(kInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connection, InfoEdgeCases) {
    // A string cut to the buffer, with its full length.
    char text[3] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetInfo(FDbc, SQL_DRIVER_ODBC_VER, text, sizeof(text), &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_STREQ(text, "03");
    EXPECT_EQ(length, 5);
    // A null value pointer: only the length.
    EXPECT_EQ(SQLGetInfo(FDbc, SQL_MAX_CONCURRENT_ACTIVITIES, nullptr, 0, &length), SQL_SUCCESS);
    EXPECT_EQ(length, 2);
    // Outside the tables: HYC00, nothing written.
    for (const SQLUSMALLINT type : {3, 4, 5, 8, 10, 12, 76, 80, 135}) {
        // Set again for each type, because -7 is no possible length: finding it unchanged proves
        // that the refused call wrote no length.
        length = -7;
        EXPECT_EQ(SQLGetInfo(FDbc, type, text, sizeof(text), &length), SQL_ERROR) << type;
        EXPECT_EQ(length, -7);
        EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"HYC00"}));
    }
    // A negative buffer length is refused for a string answer with HY090, even though the type
    // itself is supported.
    EXPECT_EQ(SQLGetInfo(FDbc, SQL_DBMS_NAME, text, -1, &length), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"HY090"}));
    // The driver library's file name.
    char name[256] = {};
    EXPECT_EQ(SQLGetInfo(FDbc, SQL_DRIVER_NAME, name, sizeof(name), &length), SQL_SUCCESS);
    EXPECT_EQ(std::string(name), GetDriverFileName());
    EXPECT_EQ(std::string(name).find('/'), std::string::npos);
    // Keywords: the server's words without the ODBC ones.
    char keywords[4096] = {};
    EXPECT_EQ(SQLGetInfo(FDbc, SQL_KEYWORDS, keywords, sizeof(keywords), &length), SQL_SUCCESS);
    EXPECT_NE(std::string(keywords).find("HOLDLOCK"), std::string::npos);
    // The commas on both sides match the whole word, so a longer keyword that merely contains it
    // does not count.
    EXPECT_EQ(std::string(keywords).find(",REFERENCES,"), std::string::npos);
}

TEST_F(Connection, ServerAnswersAndNamesAfterConnecting) {
    // QuotedIdentifier=1 is what turns the quote character into a double quote; the unconnected
    // connection answers with a blank. The user name comes from UID, and the server name and
    // version from the fake server.
    ASSERT_EQ(DriverConnect(FDbc, "Server=h;UID=sa;QuotedIdentifier=1"), SQL_SUCCESS);
    struct Case {
        SQLUSMALLINT infoType;
        const char* text;
    };
    for (const Case& c :
         {Case{SQL_SERVER_NAME, "FAKESRV"}, Case{SQL_DBMS_VER, "16.00.0000"}, Case{SQL_USER_NAME, "sa"},
          Case{SQL_DATABASE_NAME, "master"}, Case{SQL_IDENTIFIER_QUOTE_CHAR, "\""}}) {
        char text[64] = {};
        EXPECT_EQ(SQLGetInfo(FDbc, c.infoType, text, sizeof(text), nullptr), SQL_SUCCESS);
        EXPECT_STREQ(text, c.text) << c.infoType;
    }
}

TEST_F(Connection, ClientDetectionChangesTheDbmsName) {
    struct Case {
        const char* name;
        std::vector<SQLUSMALLINT> sequence;  // the last one is SQL_DBMS_NAME
        const char* dbmsName;
    };
    const Case cases[] = {
        {"Plain", {SQL_DBMS_NAME}, "Adaptive Server Enterprise"},
        {"AlternateShort", {SQL_TIMEDATE_FUNCTIONS, 105, SQL_DBMS_NAME}, "Microsoft SQL Server"},
        // SQL_MAX_ROW_SIZE (104) is not the sequence: detectors match by number.
        {"NotBy104", {SQL_TIMEDATE_FUNCTIONS, 104, SQL_DBMS_NAME}, "Adaptive Server Enterprise"},
        {"AlternateLong", {23, 24, 81, 52, 105, SQL_DBMS_NAME}, "Microsoft SQL Server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment each time: the flags stay with the environment.
        TearDown();
        // The fixture is rebuilt by hand, which gives FEnv and FDbc new handles. Without this, the
        // name switched by AlternateShort would carry over to NotBy104 and make it fail.
        SetUp();
        char name[64] = {};
        // Every answer goes into the same buffer, numbers included. As SQL_DBMS_NAME is the last
        // in each sequence, its string is what remains for the comparison.
        for (const SQLUSMALLINT type : c.sequence) {
            SQLGetInfo(FDbc, type, name, sizeof(name), nullptr);
        }
        EXPECT_STREQ(name, c.dbmsName);
        // The flag holds for every later connection of the environment.
        SQLHDBC other = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &other), SQL_SUCCESS);
        // This connection asks for the name alone and has sent no sequence of its own, so a
        // switched name can come only from the environment.
        SQLGetInfo(other, SQL_DBMS_NAME, name, sizeof(name), nullptr);
        EXPECT_STREQ(name, c.dbmsName);
    }
}

TEST(ClientDetectors, CompatibleClientForgivesOneStrayCall) {
    const std::vector<uint16_t> sequence = {23,  24,  81,  79,  83,  78,  81, 72, 82, 44, 43, 144,
                                            150, 167, 146, 151, 168, 111, 16, 23, 24, 46, 17};
    TClientDetectors detectors;
    // Feed reports the flag for one call at a time, so the results are gathered with |= to notice
    // it being raised at any step, including the stray one.
    bool flag58 = false;
    for (size_t i = 0; i < sequence.size(); ++i) {
        if (i == 5) {
            flag58 |= detectors.Feed(999).Flag58;  // one stray call is skipped
        }
        flag58 |= detectors.Feed(sequence[i]).Flag58;
    }
    EXPECT_FALSE(flag58);
    EXPECT_FALSE(detectors.Feed(SQL_DBMS_NAME).Flag58);  // waits for 93 only
    EXPECT_TRUE(detectors.Feed(SQL_QUOTED_IDENTIFIER_CASE).Flag58);
    // Two stray calls in a row end it.
    detectors.Reset();
    // 23 is the first number of the sequence, so a match is under way when 1 and 2 arrive. The
    // loop then continues from index 1 with the right numbers, yet the closing call must not raise
    // the flag: after two strays the match has to start over.
    detectors.Feed(23);
    detectors.Feed(1);
    detectors.Feed(2);
    for (size_t i = 1; i < sequence.size(); ++i) {
        detectors.Feed(sequence[i]);
    }
    EXPECT_FALSE(detectors.Feed(SQL_QUOTED_IDENTIFIER_CASE).Flag58);
}

// ---- SQLGetFunctions ----

TEST_F(Connection, SupportedFunctions) {
    EXPECT_EQ(SQLGetFunctions(FDbc, SQL_API_SQLFETCH, nullptr), SQL_ERROR);
    EXPECT_EQ(States(SQL_HANDLE_DBC, FDbc), (std::vector<std::string>{"HY009"}));
    SQLUSMALLINT one = 9;
    ASSERT_EQ(SQLGetFunctions(FDbc, SQL_API_SQLGETCURSORNAME, &one), SQL_SUCCESS);
    EXPECT_EQ(one, SQL_TRUE);
    ASSERT_EQ(SQLGetFunctions(FDbc, SQL_API_SQLBINDPARAM, &one), SQL_SUCCESS);
    EXPECT_EQ(one, SQL_FALSE);  // not exported
    ASSERT_EQ(SQLGetFunctions(FDbc, SQL_API_SQLCOLATTRIBUTE, &one), SQL_SUCCESS);
    EXPECT_EQ(one, SQL_TRUE);
    // One element more than the bitmap needs. The extra one keeps the filling 0xABCD and shows
    // that the driver stopped at the defined size.
    std::array<SQLUSMALLINT, SQL_API_ODBC3_ALL_FUNCTIONS_SIZE + 1> bitmap;
    bitmap.fill(0xABCD);
    ASSERT_EQ(SQLGetFunctions(FDbc, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap.data()), SQL_SUCCESS);
    EXPECT_EQ(bitmap.back(), 0xABCD);
    // SQL_FUNC_EXISTS takes the word id / 16 and in it the bit id % 16; SQL_API_SQLFETCHSCROLL,
    // 1021, is bit 13 of word 63. SQLGetCursorName is reported as supported when asked for by
    // itself but is not marked in this bitmap, so the two kinds of query have to be kept apart.
    EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap.data(), SQL_API_SQLGETCURSORNAME));
    EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap.data(), SQL_API_SQLFETCHSCROLL));
    EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap.data(), SQL_API_SQLCONNECT));
    // The ODBC 2 form is an array of 100 elements indexed by function number, followed here by one
    // guard element. SQL_API_SQLCOLATTRIBUTE is false in it although the single query above
    // answers true.
    std::array<SQLUSMALLINT, 101> all;
    all.fill(0xABCD);
    ASSERT_EQ(SQLGetFunctions(FDbc, SQL_API_ALL_FUNCTIONS, all.data()), SQL_SUCCESS);
    EXPECT_EQ(all[SQL_API_SQLCOLATTRIBUTE], SQL_FALSE);
    EXPECT_EQ(all[SQL_API_SQLFETCH], SQL_TRUE);
    EXPECT_EQ(all[100], 0xABCD);
}

// ---- Driver information ----

TEST(DriverInfo, VersionAndKeywordLists) {
    // The first two parts are padded to two digits each, and the third and fourth form the last
    // group: 3.4.1 gives 03, 04 and 01 with 00. A missing or non-numeric part counts as zero, so
    // the x in the next text becomes 00 and an empty version gives zeros throughout.
    EXPECT_EQ(FormatDriverVersion("3.4.1"), "03.04.0100");
    EXPECT_EQ(FormatDriverVersion("12.x.3.45"), "12.00.0345");
    EXPECT_EQ(FormatDriverVersion(""), "00.00.0000");
    EXPECT_EQ(OdbcReservedKeywords().size(), 234u);
    const std::string_view words[] = {"SELECT", "HOLDLOCK", "select", "TRAN"};
    // SELECT is dropped as an ODBC keyword while the lower-case select stays, so the comparison is
    // case-sensitive.
    EXPECT_EQ(BuildKeywordList(words), "HOLDLOCK,select,TRAN");
}

}  // namespace
}  // namespace halvik
