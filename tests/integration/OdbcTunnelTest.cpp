// The driver through the HTTP tunnel, as applications reach it: isql and pyodbc connect to
// the test server through tests/server/httptunnel.py (Use Http, Http Url, Http User Name,
// Http Password), directly and with the script behind tinyproxy. A wrong tunnel password is
// 08001 with the script's refusal, and no password appears in what the user sees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/net/ProxyPeers.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik::test {
namespace {

constexpr const char* kTunnelUser = "tunnel";
constexpr const char* kTunnelPassword = "Tunn3l-s3cret";

struct TunnelCase {
    const char* name;
    bool behindTinyproxy;
    const char* password;  // the Http Password the data source gives
    const char* refusal;   // empty: connects and runs a query; else 08001 with this text
};

const TunnelCase kTunnelCases[] = {
    {"Direct", false, kTunnelPassword, ""},
    {"BehindTinyproxy", true, kTunnelPassword, ""},
    {"WrongPassword", false, "Wr0ng-tunnel-pw", "Cannot establish HTTP connection"},
};

class DriverThroughTunnel : public testing::TestWithParam<TunnelCase> {
protected:
    static void SetUpTestSuite() { FServer = std::make_unique<TestServer>(); }
    static void TearDownTestSuite() { FServer.reset(); }
    void TearDown() override {
        FScript.reset();
        FPeers.reset();
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(FFolder, ignored);
    }

    // A data source that reaches the test server through the tunnel script, or a reason to skip.
    std::string DataSource(TOdbcTestEnv& setup, std::string& reason) {
        const auto& c = GetParam();
        if (!FServer->IsRunning()) {
            reason = FServer->StartError();
            return "";
        }
        FFolder = std::filesystem::temp_directory_path() / ("halvik-odbc-tunnel-" + std::to_string(::getpid()));
        std::filesystem::create_directories(FFolder);
        const int scriptPort = FreePort();
        FScript = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/tests/server/httptunnel.py", "--port",
                                     std::to_string(scriptPort), "--user", kTunnelUser, "--password",
                                     kTunnelPassword, "--trace", (FFolder / "trace").string()},
            FFolder / "script.out");
        if (!FScript->WaitForPort(scriptPort)) {
            reason = "the tunnel script did not start";
            return "";
        }
        std::vector<std::pair<std::string, std::string>> keys = {
            {"Server", FServer->Host()},
            {"Port", std::to_string(FServer->Port())},
            {"Use Http", "True"},
            {"Http Url", "http://127.0.0.1:" + std::to_string(scriptPort) + "/"},
            {"Http User Name", kTunnelUser},
            {"Http Password", c.password}};
        if (c.behindTinyproxy) {
            FPeers = std::make_unique<TProxyPeers>(std::vector<TPeer>{TPeer::pTinyproxy});
            const int port = FPeers->PortOf(TPeer::pTinyproxy, reason);
            if (port == 0) {
                return "";
            }
            keys.emplace_back("Proxy Host Name", "127.0.0.1");
            keys.emplace_back("Proxy Port", std::to_string(port));
        }
        setup.AddDataSource("HalvikTunnel", keys);
        return "HalvikTunnel";
    }

    void CheckOutput(const std::string& output, int status) {
        const auto& c = GetParam();
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        EXPECT_EQ(output.find(c.password), std::string::npos) << "the tunnel password appears in:\n" << output;
        if (*c.refusal == '\0') {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("4242"), std::string::npos) << output;
            // The bytes went through the script, not straight to the server.
            std::ifstream trace(FFolder / "trace");
            const std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find(" c 0"), std::string::npos) << text;
            EXPECT_NE(text.find(" w "), std::string::npos) << text;
        } else {
            EXPECT_NE(status, 0) << output;
            EXPECT_NE(output.find("08001"), std::string::npos) << output;
            EXPECT_NE(output.find(c.refusal), std::string::npos) << output;
        }
    }

    static inline std::unique_ptr<TestServer> FServer;
    std::filesystem::path FFolder;
    std::unique_ptr<TPeerProcess> FScript;
    std::unique_ptr<TProxyPeers> FPeers;
};

TEST_P(DriverThroughTunnel, Isql) {
    if (RunCommand("command -v isql").first != 0) {
        GTEST_SKIP() << "isql is not installed (Debian package unixodbc)";
    }
    TOdbcTestEnv setup;
    std::string reason;
    const std::string dsn = DataSource(setup, reason);
    if (dsn.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto [status, output] =
        RunCommand("echo 'select 4242' | " + setup.ChildEnvironment() + " isql -v -b " + dsn + " " +
                   FServer->User() + " " + FServer->Password());
    CheckOutput(output, status);
}

TEST_P(DriverThroughTunnel, Pyodbc) {
    if (RunCommand(std::string(Python) + " -c 'import pyodbc'").first != 0) {
        GTEST_SKIP() << Python << " has no pyodbc (Debian package python3-pyodbc)";
    }
    TOdbcTestEnv setup;
    std::string reason;
    const std::string dsn = DataSource(setup, reason);
    if (dsn.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string script = "import pyodbc, sys\n"
                               "try:\n"
                               "    c = pyodbc.connect('DSN=" + dsn + ";UID=" + FServer->User() + ";PWD=" +
                               FServer->Password() + "', timeout=10)\n"
                               "    print(c.cursor().execute('select 4242').fetchone()[0])\n"
                               "except pyodbc.Error as e:\n"
                               "    print(e.args[0]); print(e.args[1]); sys.exit(1)\n";
    const auto [status, output] = RunCommand(setup.ChildEnvironment() + " " + Python + " -c \"" + script + "\"");
    CheckOutput(output, status);
}

INSTANTIATE_TEST_SUITE_P(Tunnels, DriverThroughTunnel, testing::ValuesIn(kTunnelCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik::test
