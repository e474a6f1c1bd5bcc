#include "tests/crypto/bigint/BigIntTestUtil.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <string>

namespace halvik {
namespace {

#if defined(HALVIK_UNDER_ASAN) || defined(HALVIK_UNDER_TSAN)
constexpr int OracleLines = 60000;  // instrumented builds run slower
#else
constexpr int OracleLines = 250000;
#endif

// bigcalc against Python's integers on random operands (negatives, 2^(32k) +- 1, up to
// 8192 bits) for every operation, plus malformed lines that must give error lines.
class BigCalcOracle : public testing::TestWithParam<int> {};

TEST_P(BigCalcOracle, AgreesWithPython) {
    if (!test::HaveProgram(test::Python)) {
        GTEST_SKIP() << test::Python << " is not installed";
    }
    const std::string command = std::string(test::Python) + " " + test::SourceDir() +
                                "/tests/crypto/bigint/bigcalc_check.py " + BIGCALC_PATH + " " +
                                std::to_string(OracleLines / 2) + " " +
                                std::to_string(GetParam()) + " 2>&1";
    const auto result = test::RunPeer(command);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
}

INSTANTIATE_TEST_SUITE_P(Seeds, BigCalcOracle, testing::Values(1, 2));

}  // namespace
}  // namespace halvik
