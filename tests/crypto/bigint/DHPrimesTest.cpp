/*
 * Checks the built-in Diffie-Hellman primes of 1024 to 8192 bits against a recorded vector file,
 * against live output of openssl and a Python script, and with openssl's own primality test.
 * Values are compared as hexadecimal text, so letter case and leading zeros must agree as well.
 * The tests that need outside programs skip when none they can use is installed.
 */
#include "crypto/bigint/DHPrimes.h"

#include "tests/crypto/bigint/BigIntTestUtil.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

#include <gtest/gtest.h>

#include <string>

namespace halvik {
namespace {

std::string VectorFile() { return test::SourceDir() + "/tests/data/bigint/modp_primes.vec"; }

// The primes equal OpenSSL's MODP groups (and the RFC 2409 construction for 1024 bits),
// as recorded in the vector file.
TEST(DHPrimes, EqualRecordedGroups) {
    auto cases = test::ReadVectorFile(VectorFile());
    // Without the fixed count, an empty or shortened file would pass, as the loop would check
    // little or nothing.
    ASSERT_EQ(cases.size(), 7u);
    for (auto& c : cases) {
        // The size is what follows the first underscore, so a section called modp_2048 would give
        // 2048.
        const size_t bits = std::stoul(c.Section.substr(c.Section.find('_') + 1));
        const TBigInteger* prime = DHPrimeBySize(bits);
        ASSERT_NE(prime, nullptr) << c.Section;
        EXPECT_EQ(prime->ToStringRadix(16), c.Text("P")) << c.Section;
        EXPECT_EQ(prime->BitCount(), bits);
        EXPECT_FALSE(c.Text("Source").empty());
        // This has to follow the reads of P and Source, which would otherwise still count as
        // unread.
        EXPECT_TRUE(c.Unread().empty()) << c.Section;
    }
    EXPECT_EQ(DHPrimeBySize(1000), nullptr);
    // The lookup must return the same object as the named function, not an equal copy.
    EXPECT_EQ(&DHPrime2048(), DHPrimeBySize(2048));
}

// A second, live source: OpenSSL's own output and the RFCs' construction from pi.
TEST(DHPrimes, EqualOpensslAndRfcConstruction) {
    const bool haveOpenssl = test::HaveProgram("openssl");
    const bool havePython = test::HaveProgram(test::Python);
    // One of the two programs is enough to run; each check in the loop tests its own flag.
    if (!haveOpenssl && !havePython) {
        GTEST_SKIP() << "neither openssl nor " << test::Python << " is installed";
    }
    struct TGroup {
        size_t Bits;
        const TBigInteger& (*Get)();
    };
    const TGroup groups[] = {{1024, &DHPrime1024}, {1536, &DHPrime1536}, {2048, &DHPrime2048},
                             {3072, &DHPrime3072}, {4096, &DHPrime4096}, {6144, &DHPrime6144},
                             {8192, &DHPrime8192}};
    for (const auto& g : groups) {
        const std::string ours = g.Get().ToStringRadix(16);
        if (havePython) {
            const auto r = test::RunPeer(std::string(test::Python) + " " + test::SourceDir() +
                                            "/tests/data/bigint/modp-from-pi.py " +
                                            std::to_string(g.Bits));
            EXPECT_EQ(r.Output, ours + "\n") << g.Bits;
        }
        if (haveOpenssl && g.Bits != 1024) {  // OpenSSL has no 1024-bit MODP group
            // The first INTEGER in the encoded parameters is the prime. awk prints its last
            // colon-separated field and exits before it reaches the generator.
            const auto r = test::RunPeer(
                "openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_" +
                std::to_string(g.Bits) +
                " 2>/dev/null | openssl asn1parse | awk -F: '/INTEGER/{print $NF; exit}'");
            EXPECT_EQ(r.Output, ours + "\n") << g.Bits;
        }
    }
}

TEST(DHPrimes, SmallerGroupsArePrimeForOpenssl) {
    if (!test::HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    for (size_t bits : {1024u, 1536u, 2048u}) {
        const auto r = test::RunPeer("openssl prime -hex " + DHPrimeBySize(bits)->ToStringRadix(16));
        // The text for a composite number, "is not prime", does not contain this phrase.
        EXPECT_NE(r.Output.find("is prime"), std::string::npos) << bits;
    }
}

}  // namespace
}  // namespace halvik
