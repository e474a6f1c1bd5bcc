// The driver through an HTTP proxy, as applications reach it: isql and pyodbc connect to the
// test server through tinyproxy and squid (Proxy Host Name, Proxy Port, Proxy User Name,
// Proxy Password), with and without proxy credentials; a wrong proxy password is 08001 with
// the proxy's refusal, and the password appears nowhere in what the user sees.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/net/ProxyPeers.h"
#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"
#include "tests/support/UserToolSuite.h"

namespace halvik::test {
namespace {

struct ProxyCase {
    const char* name;
    TPeer peer;
    const char* user;
    const char* password;
    const char* refusal;  // empty: connects and runs a query; else 08001 with this text
};

const ProxyCase kProxyCases[] = {
    {"Tinyproxy", TPeer::pTinyproxy, "", "", ""},
    {"TinyproxyBasic", TPeer::pTinyproxyAuth, kProxyUser, kProxyPassword, ""},
    {"TinyproxyWrongPassword", TPeer::pTinyproxyAuth, kProxyUser, "Wrong-proxy-pw", "HTTP error: 401"},
    {"SquidBasic", TPeer::pSquidAuth, kProxyUser, kProxyPassword, ""},
    {"SquidWithoutCredentials", TPeer::pSquidAuth, "", "", "HTTP error: 407"},
    {"SquidWrongPassword", TPeer::pSquidAuth, kProxyUser, "Wrong-proxy-pw", "HTTP error: 407"},
};

class DriverThroughProxy : public TUserToolSuite<ProxyCase> {
protected:
    static void SetUpTestSuite() {
        FServer = std::make_unique<TestServer>();
    }
    static void TearDownTestSuite() { FServer.reset(); }

    // A data source that reaches the test server through the case's proxy, or a reason to skip.
    std::string DataSource(TOdbcTestEnv& setup, std::string& reason) override {
        const auto& c = GetParam();
        if (!FServer->IsRunning()) {
            reason = FServer->StartError();
            return "";
        }
        FPeers = std::make_unique<TProxyPeers>(std::vector<TPeer>{c.peer});  // the case's proxy only
        const int port = FPeers->PortOf(c.peer, reason);
        if (port == 0) {
            return "";
        }
        setup.AddDataSource("HalvikProxy", {{"Server", FServer->Host()},
                                            {"Port", std::to_string(FServer->Port())},
                                            {"Proxy Host Name", "127.0.0.1"},
                                            {"Proxy Port", std::to_string(port)},
                                            {"Proxy User Name", c.user},
                                            {"Proxy Password", c.password}});
        return "HalvikProxy";
    }

    void CheckOutput(const std::string& output, int status) override {
        const auto& c = GetParam();
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        if (*c.password != '\0') {
            EXPECT_EQ(output.find(c.password), std::string::npos) << "the proxy password appears in:\n" << output;
        }
        if (*c.refusal == '\0') {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("4242"), std::string::npos) << output;
        } else {
            EXPECT_NE(status, 0) << output;
            EXPECT_NE(output.find("08001"), std::string::npos) << output;
            EXPECT_NE(output.find(c.refusal), std::string::npos) << output;
        }
    }

    static inline std::unique_ptr<TestServer> FServer;
    std::unique_ptr<TProxyPeers> FPeers;
};

TEST_P(DriverThroughProxy, Isql) {
    RunThrough(TUserTool::utIsql, *FServer);
}

TEST_P(DriverThroughProxy, Pyodbc) {
    RunThrough(TUserTool::utPyodbc, *FServer);
}

INSTANTIATE_TEST_SUITE_P(Proxies, DriverThroughProxy, testing::ValuesIn(kProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server or proxy user name carrying CR, LF or NUL would write lines of its own into the
// CONNECT request, or a whole request the proxy sends on with the application's proxy
// credentials. The driver refuses each with 08001 before any byte reaches the proxy: against
// a peer that records every byte it receives, and against tinyproxy, with a recording peer as
// the target the smuggled request names.
TEST(DriverProxyHeadInjection, RefusedBeforeAnyByteReachesTheProxy) {
    HALVIK_SKIP_WITHOUT_PYODBC();
    const auto folder = std::filesystem::temp_directory_path() / ("halvik-odbc-inject-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto startRecorder = [&](const std::string& name, int& port) {
        port = FreePort();
        auto peer = std::make_unique<TPeerProcess>(
            std::vector<std::string>{Python, SourceDir() + "/tests/net/recording_peer.py", std::to_string(port),
                                     (folder / (name + ".log")).string()},
            folder / (name + ".out"));
        EXPECT_TRUE(peer->WaitForPort(port)) << name;
        return peer;
    };
    int recordingPort = 0;
    int intranetPort = 0;
    const auto recordingProxy = startRecorder("proxy", recordingPort);
    const auto intranet = startRecorder("intranet", intranetPort);
    const auto readLog = [&](const std::string& name) {
        std::ifstream in(folder / (name + ".log"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string script = R"PY(import sys, pyodbc
proxy_port, intranet_port = sys.argv[1], sys.argv[2]
base = ('DRIVER={Halvik ASE};UID=u;PWD=p;Port=5000;Proxy Host Name=127.0.0.1;Proxy Port=' + proxy_port +
        ';Proxy Password=Pr0xy-s3cret;')
smuggled = ('a:1 HTTP/1.1\r\nHost: a\r\n\r\nGET http://127.0.0.1:' + intranet_port +
            '/admin HTTP/1.1\r\nHost: intranet.example\r\nX-Pad: ')
cases = [
    ('ServerSmugglesARequest', 'Server={' + smuggled + '};Proxy User Name=halvik'),
    ('ServerWithLf', 'Server={db\nX-Injected: 1};Proxy User Name=halvik'),
    ('ServerWithCr', 'Server={db\rX-Injected: 1};Proxy User Name=halvik'),
    ('UserWithCrLf', 'Server=db;Proxy User Name={halvik\r\nX-Injected: 1}'),
    ('UserWithNul', 'Server=db;Proxy User Name={hal\0vik}'),
]
for name, keys in cases:
    try:
        pyodbc.connect(base + keys, timeout=5).close()
        print(name, 'connected')
    except pyodbc.Error as e:
        print(name, e.args[0], ' '.join(e.args[1].split()))
)PY";
    std::ofstream(folder / "inject.py") << script;
    std::vector<std::pair<std::string, int>> proxies = {{"recording proxy", recordingPort}};
    TProxyPeers tinyproxy({TPeer::pTinyproxy});
    std::string reason;
    if (const int port = tinyproxy.PortOf(TPeer::pTinyproxy, reason); port != 0) {
        proxies.emplace_back("tinyproxy", port);
    } else {
        std::cout << "tinyproxy skipped: " << reason << "\n";
    }
    TOdbcTestEnv setup;
    for (const auto& [proxyName, port] : proxies) {
        SCOPED_TRACE(proxyName);
        const auto [status, output] =
            RunCommand(setup.ChildEnvironment() + " timeout 120 " + Python + " " + (folder / "inject.py").string() +
                       " " + std::to_string(port) + " " + std::to_string(intranetPort));
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
        for (const char* name : {"ServerSmugglesARequest", "ServerWithLf", "ServerWithCr", "UserWithCrLf"}) {
            EXPECT_NE(output.find(std::string(name) + " 08001"), std::string::npos) << name << " in\n" << output;
        }
        EXPECT_NE(output.find("Invalid character in the request host"), std::string::npos) << output;
        EXPECT_NE(output.find("Invalid character in the request user name"), std::string::npos) << output;
        // The driver manager ends the connection string at a NUL, so the driver sees a braced
        // value without its end.
        EXPECT_NE(output.find("UserWithNul HY000"), std::string::npos) << output;
        EXPECT_NE(output.find("Unterminated value in the connection string"), std::string::npos) << output;
    }
    // A byte sent would be logged the moment it arrives; give a late one time to show. (The
    // peers' "accept" lines include the probe that found them listening.)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(readLog("proxy").find("data"), std::string::npos) << readLog("proxy");
    EXPECT_EQ(readLog("intranet").find("data"), std::string::npos) << readLog("intranet");
    std::error_code ignored;
    if (!testing::Test::HasFailure()) {
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace
}  // namespace halvik::test
