#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/TestServer.h"

namespace halvik::test {

// A test suite whose tests share one test server: it starts before the suite's first test with
// `Suite::SuiteOptions()` and stops after its last. A suite that needs more at either point
// declares its own SetUpTestSuite or TearDownTestSuite and calls these from it.
template <typename Suite>
class ServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Server = std::make_unique<TestServer>(Suite::SuiteOptions()); }
    static void TearDownTestSuite() { Server.reset(); }

    static inline std::unique_ptr<TestServer> Server;
};

}  // namespace halvik::test
