// The driver through an HTTP proxy, as applications reach it: isql and pyodbc connect to the
// test server through tinyproxy and squid (Proxy Host Name, Proxy Port, Proxy User Name,
// Proxy Password), with and without proxy credentials; a wrong proxy password is 08001 with
// the proxy's refusal, and the password appears nowhere in what the user sees.

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace halvik::test
