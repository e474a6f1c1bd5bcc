#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "crypto/bigint/ScBigInteger.h"
#include "security/tls/ScSSLTypes.h"
#include "tests/support/ProgramRunner.h"

using namespace halvik;
using namespace halvik::test;

// The RFC 7919 primes as openssl knows them.
TEST(TlsPeer, FiniteFieldPrimesEqualOpenssl) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const std::pair<TScFiniteFieldGroupType, int> groups[] = {
        {ffDHE2048, 2048}, {ffDHE3072, 3072}, {ffDHE4096, 4096}, {ffDHE6144, 6144}, {ffDHE8192, 8192}};
    const std::regex integer("INTEGER +:([0-9A-F]+)");
    for (const auto& [group, bits] : groups) {
        const auto result = RunCommand("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe" +
                                           std::to_string(bits) + " | openssl asn1parse",
                                       {});
        ASSERT_EQ(result.ExitStatus, 0) << bits;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(result.Output, match, integer)) << result.Output;
        EXPECT_EQ(TScLayersHelper::GetGroupPrime(group).ToStringRadix(16), match[1].str()) << bits;
    }
}
