// One connection's escape translator used by statements on several threads at once.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBC_ASEMacros.h"

namespace halvik {
namespace {

// Four threads each run 200 translations through one shared const translator and count wrong texts
// in a slot of their own, which the main thread checks after joining them.
TEST(EscapeThreads, OneTranslatorManyStatements) {
    const TODBCASEMacros macros;
    std::vector<std::jthread> threads;
    std::vector<int> failures(4, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&macros, &failures, t] {
            for (int i = 0; i < 200; ++i) {
                // Shifted by t, so in round 5 the threads expect 5, 6, 7 and 8; text leaking
                // between concurrent calls would not match.
                const std::string n = std::to_string(i + static_cast<int>(t));
                const TEscapeTranslation result =
                    macros.TranslateStatement("select {fn MOD(" + n + ",7)}, {fn CONVERT(x, SQL_VARCHAR(" + n + "))}");
                if (result.Text != "select ((" + n + ")%(7)), convert(varchar(" + n + "),x)") {
                    ++failures[t];
                }
            }
        });
    }
    // Destroying a jthread joins it, so every count is final before the loop below reads it.
    threads.clear();
    for (const int count : failures) {
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
}  // namespace halvik
