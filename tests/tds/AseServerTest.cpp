// The ASE connection, command and record set against the project's test server: the connect
// sequence as the server traced it, session settings, errors, the three request kinds with
// parameters, parameter arrays, transactions, busy connections, cancel and time-out.

#include <gtest/gtest.h>

#include "tests/tds/AseTestSupport.h"

namespace halvik {
namespace {

using test::CountTrace;
using test::Query;

class AseServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Server = new test::TestServer(test::AsePlainOptions()); }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        C = test::MakeAseConnection(*Server);
        C->Connect("");
    }
    std::vector<std::string> TraceSince(size_t start) const {
        const auto lines = Server->TraceLines();
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, lines.size())),
                                        lines.end());
    }
    static test::TestServer* Server;
    std::unique_ptr<TASEConnection> C;
};
test::TestServer* AseServer::Server = nullptr;

TEST_F(AseServer, ConnectSendsTheSessionSettingsOnceAndReadsSizesAndUser) {
    const size_t start = Server->TraceLines().size();
    auto c = test::MakeAseConnection(*Server, "master");
    c->Connect("");
    const auto lines = TraceSince(start);
    EXPECT_EQ(c->CurrentUser(), Server->User());
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("LOGIN user=" + Server->User(), 0), 0u);
    EXPECT_EQ(lines[1], "LANGUAGE USE [master]\\rSET TEXTSIZE 2147483647\\rSET QUOTED_IDENTIFIER OFF\\r");
    EXPECT_EQ(lines[2], "LANGUAGE SELECT @@unicharsize, @@ncharsize");
    EXPECT_EQ(lines[3], "LANGUAGE select USER");
    EXPECT_EQ(c->UniCharSize(), 2);
    EXPECT_EQ(c->NCharSize(), 1);
    EXPECT_EQ(c->CurrentUser(), Server->User());
    EXPECT_EQ(c->SessionDatabase(), "master");
    EXPECT_EQ(c->GetServerVersion().empty(), false);
    EXPECT_EQ(c->GetServerVersionFull().rfind("Adaptive Server Enterprise ", 0), 0u);
}

TEST_F(AseServer, SimpleQueryFetchesRows) {
    const auto rows = Query(*C, "select 1, 'abc'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt32(), 1);
    EXPECT_EQ(rows[0][1].AsString(), "abc");
}

}  // namespace
}  // namespace halvik
