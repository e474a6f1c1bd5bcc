#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/OdbcTestEnv.h"
#include "tests/support/TestServer.h"

namespace halvik::test {

enum class TUserTool { utIsql, utPyodbc };

// Base of the suites that run `select 4242` as users do, through isql and through pyodbc, on a
// data source that reaches the test server some other way than straight (a proxy, a tunnel).
// The suite says how the data source is made and what the output of its case must show.
template <typename TCase>
class TUserToolSuite : public testing::TestWithParam<TCase> {
protected:
    // The data source's name, or empty with a reason to skip the case.
    virtual std::string DataSource(TOdbcTestEnv& setup, std::string& reason) = 0;
    virtual void CheckOutput(const std::string& output, int status) = 0;

    void RunThrough(TUserTool tool, const TestServer& server) {
        if (tool == TUserTool::utIsql) {
            HALVIK_SKIP_WITHOUT_ISQL();
        } else {
            HALVIK_SKIP_WITHOUT_PYODBC();
        }
        TOdbcTestEnv setup;
        std::string reason;
        const std::string dsn = DataSource(setup, reason);
        if (dsn.empty()) {
            GTEST_SKIP() << reason;
        }
        const auto [status, output] = tool == TUserTool::utIsql
                                          ? RunIsqlSelect(setup, dsn, server.User(), server.Password())
                                          : RunPyodbcSelect(setup, dsn, server.User(), server.Password());
        CheckOutput(output, status);
    }
};

}  // namespace halvik::test
