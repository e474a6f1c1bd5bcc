#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "odbc/ODBC_ASEDriver.h"
#include "odbc/ODBC_DSN.h"
#include "tests/odbc/OdbcTestClasses.h"
#include "tests/support/OdbcTestEnv.h"

namespace halvik {
namespace {

using test::ReadDiagnostics;
using test::TOdbcTestEnv;

// The keys of the ASE connection, as a connection reads a data source.
std::span<const TSettingKey> AseKeys() {
    RegisterDriverClasses(&TODBCASEEnvironment::Make);
    auto env = CreateEnvironment();
    auto connection = env->CreateConnection();
    const auto keys = connection->GetSettingKeys();
    THandleRegistry::Free(*env);
    return keys;
}

struct SettingsCase {
    const char* name;
    TOdbcTestEnv::TSection section;
    std::string expected;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

const SettingsCase kSettingsCases[] = {
    {"SynonymsKeepTheirNames",
     {{"Server", "db.example"}, {"UID", "sa"}, {"PWD", "secret"}},
     "Server=db.example;UID=sa;PWD=secret;"},
    // Fixed by the key order, not by the order of the section.
    {"KeyOrderNotFileOrder",
     {{"PWD", "p"}, {"Port", "5000"}, {"Database", "master"}},
     "Port=5000;Database=master;PWD=p;"},
    {"FirstSynonymThatHasAValue", {{"Host", "h1"}, {"Server", "h2"}}, "Host=h1;"},
    {"ValuesWithSeparatorsAreQuoted",
     {{"Password", "a;b"}, {"Description", "say \"hi\"=x"}},
     "Description=\"say \"\"hi\"\"=x\";Password=\"a;b\";"},
    {"UnknownEntriesAndDriverAreLeftOut", {{"Color", "blue"}, {"Driver", "Halvik ASE"}}, ""},
    {"OdbcKeysAndTheirSynonyms",
     {{"ODBCBehaviour", "2"}, {"StringTypes", "Unicode"}, {"Config Library", "libx.so"}},
     "StringTypes=Unicode;ODBCBehaviour=2;Config Library=libx.so;"},
};

class DataSourceSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(DataSourceSettings, ReadThroughTheInstallerLibrary) {
    const SettingsCase& c = GetParam();
    // A section name of its own: the installer library caches entries by section name
    // for a while, across set-ups in one process.
    const std::string section = std::string("Settings") + c.name;
    TOdbcTestEnv setup;
    setup.AddDataSource(section, c.section);
    TODBCDSN dsn;
    const auto settings = dsn.ReadDSNSettings(section, AseKeys());
    ASSERT_TRUE(settings) << "the section exists";
    EXPECT_EQ(*settings, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sections, DataSourceSettings, testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataSourceSettings, MissingSectionIsNotFound) {
    TOdbcTestEnv setup;
    setup.AddDataSource("Other", {{"Server", "x"}});
    TODBCDSN dsn;
    EXPECT_TRUE(dsn.IsLoaded());
    EXPECT_FALSE(dsn.ReadDSNSettings("Absent", AseKeys()));
}

// The installer library cuts a long value (unixODBC keeps at most 1000 bytes of one) and
// the driver never reads past its buffer.
TEST(DataSourceSettings, LongValuesAreCutNotOverrun) {
    TOdbcTestEnv setup;
    setup.AddDataSource("Long", {{"Database", std::string(5000, 'd')}});
    TODBCDSN dsn;
    const auto settings = dsn.ReadDSNSettings("Long", AseKeys());
    ASSERT_TRUE(settings);
    const std::string prefix = "Database=";
    ASSERT_EQ(settings->rfind(prefix, 0), 0u);
    const std::string value = settings->substr(prefix.size(), settings->size() - prefix.size() - 1);
    EXPECT_GT(value.size(), 0u);
    EXPECT_LT(value.size(), TODBCDSN::ProfileBufferSize);
    EXPECT_EQ(value, std::string(value.size(), 'd'));
    EXPECT_EQ(settings->back(), ';');
}

// A loader whose default library does not exist, as on a system without libodbcinst.so.2.
class TMissingLibraryDSN : public TODBCDSN {
protected:
    std::string_view DefaultLibraryName() const override { return "libhalvik-no-such-installer.so.9"; }
};

TEST(InstallerLibrary, ConfigLibraryIsTheFallbackOnly) {
    TOdbcTestEnv setup;
    setup.AddDataSource("Fallback", {{"Server", "x"}});

    TODBCDSN loaded;
    ASSERT_TRUE(loaded.IsLoaded());
    loaded.ApplyConfigLibrary("libhalvik-no-such-installer.so.9");
    EXPECT_EQ(loaded.GetLibraryName(), "libodbcinst.so.2");
    EXPECT_TRUE(loaded.ReadDSNSettings("Fallback", AseKeys()));

    TMissingLibraryDSN missing;
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_FALSE(missing.ReadDSNSettings("Fallback", AseKeys()));
    EXPECT_EQ(missing.GetLibraryName(), "libhalvik-no-such-installer.so.9");
    missing.ApplyConfigLibrary("libodbcinst.so.2");
    EXPECT_TRUE(missing.IsLoaded());
    EXPECT_EQ(missing.GetConfiguredName(), "libodbcinst.so.2");
    EXPECT_EQ(*missing.ReadDSNSettings("Fallback", AseKeys()), "Server=x;");
}

// A library that loads but has no SQLGetPrivateProfileString can read no data source.
class TNotAnInstallerDSN : public TODBCDSN {
protected:
    std::string_view DefaultLibraryName() const override { return "libm.so.6"; }
};

TEST(InstallerLibrary, ALibraryWithoutTheEntryPointFindsNothing) {
    TOdbcTestEnv setup;
    setup.AddDataSource("NoEntryPoint", {{"Server", "x"}});
    TNotAnInstallerDSN dsn;
    EXPECT_TRUE(dsn.IsLoaded());
    EXPECT_FALSE(dsn.ReadDSNSettings("NoEntryPoint", AseKeys()));
}

TEST(QuoteSettingValue, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(QuoteSettingValue("plain value"), "plain value");
    EXPECT_EQ(QuoteSettingValue("a=b"), "\"a=b\"");
    EXPECT_EQ(QuoteSettingValue("\""), "\"\"\"\"");
    EXPECT_EQ(QuoteSettingValue(""), "");
}

// SQLConnect and SQLDriverConnect with the driver's own classes: the data source is read,
// and connecting then fails cleanly, as no server can be reached yet.
class ConnectExports : public testing::Test {
protected:
    void SetUp() override {
        RegisterDriverClasses(&TODBCASEEnvironment::Make);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
        SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
        FSetup.AddDataSource("Demo", {{"Server", "127.0.0.1"}, {"Port", "5000"}});
    }
    void TearDown() override { SQLFreeHandle(SQL_HANDLE_ENV, FEnv); }

    TOdbcTestEnv FSetup;
    SQLHENV FEnv = nullptr;
    SQLHDBC FDbc = nullptr;
};

TEST_F(ConnectExports, UnknownDataSourceIsIM002) {
    SQLCHAR name[] = "NoSuchSource";
    EXPECT_EQ(SQLConnect(FDbc, name, SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, FDbc).at(0).Message,
              "[Halvik][ODBC]Data source name not found and no default driver specified");
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, FDbc).at(0).State, "IM002");
}

TEST_F(ConnectExports, KnownDataSourceReachesTheConnectStep) {
    SQLCHAR name[] = "Demo";
    SQLCHAR user[] = "sa";
    EXPECT_EQ(SQLConnect(FDbc, name, SQL_NTS, user, SQL_NTS, nullptr, 0), SQL_ERROR);
    const auto records = ReadDiagnostics(SQL_HANDLE_DBC, FDbc);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "08001");
    EXPECT_EQ(records[0].Message.rfind("[Halvik][ODBC][Adaptive Server Enterprise]", 0), 0u)
        << records[0].Message;
    EXPECT_EQ(FindHandle<TODBCConnection>(FDbc)->GetConnectionString(),
              "DSN=Demo;Data Source=127.0.0.1;Port=5000;");
    // The record names the data source and the server it was for.
    SQLCHAR field[32] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, FDbc, 1, SQL_DIAG_SERVER_NAME, field, sizeof(field), &length),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(field), "Demo");
    EXPECT_EQ(
        SQLGetDiagField(SQL_HANDLE_DBC, FDbc, 1, SQL_DIAG_CONNECTION_NAME, field, sizeof(field), &length),
        SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(field), "127.0.0.1");
    SQLHSTMT stmt = nullptr;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_ERROR);
}

TEST_F(ConnectExports, ArgumentErrorsComeBeforeReading) {
    EXPECT_EQ(SQLConnect(FDbc, nullptr, SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, FDbc).at(0).State, "HY009");
    SQLCHAR name[] = "Demo";
    EXPECT_EQ(SQLConnect(FDbc, name, -7, nullptr, 0, nullptr, 0), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, FDbc).at(0).State, "HY090");
    EXPECT_EQ(SQLConnect(FDbc, name, SQL_NTS, name, -7, nullptr, 0), SQL_ERROR);
    EXPECT_EQ(ReadDiagnostics(SQL_HANDLE_DBC, FDbc).at(0).State, "HY090");
}

TEST_F(ConnectExports, DriverConnectMergesAndWritesTheOutStringFirst) {
    struct Case {
        const char* in;
        const char* merged;  // also the out connection string; null: none written
        std::vector<std::string> states;
    };
    const Case cases[] = {
        // The application's keys follow the data source's, so they win; each key once.
        {"DSN=Demo;Port=6000;UID={a;b}",
         "DSN=Demo;Data Source=127.0.0.1;Port=6000;User ID=\"a;b\";",
         {"08001"}},
        {"Server=h;Port=1", "Data Source=h;Port=1;", {"08001"}},
        {"DSN=Nowhere", nullptr, {"IM002"}},
        // A repeated key: the last value wins.
        {"Server=h;Server=i", "Data Source=i;", {"08001"}},
        // A string that cannot be split is refused: no connect on the previous settings.
        {"Server=x;PWD={abc", nullptr, {"HY000"}},
        // A setting that cannot be applied is refused likewise.
        {"Server=x;ODBC Behavior=1", nullptr, {"HY000"}},
        {"Server=x;Connection Timeout=soon", nullptr, {"HY000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        SQLCHAR out[256] = {};
        SQLSMALLINT outLength = -1;
        std::string in = c.in;
        EXPECT_EQ(SQLDriverConnect(FDbc, nullptr, reinterpret_cast<SQLCHAR*>(in.data()), SQL_NTS, out,
                                   sizeof(out), &outLength, SQL_DRIVER_COMPLETE),
                  SQL_ERROR);
        std::vector<std::string> states;
        for (const auto& record : ReadDiagnostics(SQL_HANDLE_DBC, FDbc)) {
            states.push_back(record.State);
        }
        EXPECT_EQ(states, c.states);
        if (c.merged != nullptr) {
            EXPECT_STREQ(reinterpret_cast<char*>(out), c.merged);
            EXPECT_EQ(outLength, static_cast<SQLSMALLINT>(std::strlen(c.merged)));
        } else {
            EXPECT_EQ(out[0], 0);
        }
    }
    // The refused strings left the settings of the last one applied.
    EXPECT_EQ(FindHandle<TODBCConnection>(FDbc)->GetConnectionString(), "Data Source=i;");
}

}  // namespace
}  // namespace halvik
