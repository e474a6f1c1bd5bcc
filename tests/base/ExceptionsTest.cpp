/*
 * Checks the error classes and the assertion macros through what a caught exception carries: its
 * class, its message and its extra fields. SafeArrayResult runs once for each row of
 * kSafeArrayCases, turning the row's code into a signed result that CheckSafeArrayResult has to
 * answer with an exception. The other tests are self-contained and leave no state for one another.
 */
#include <gtest/gtest.h>

#include "base/Assert.h"
#include "base/Exceptions.h"

namespace halvik {
namespace {

TEST(Exceptions, AggregateJoinsInnerMessagesWithCrLf) {
    AggregateException none({});
    EXPECT_EQ(none.Message(), "");
    AggregateException two(
        {std::make_shared<ArgumentException>("first"), std::make_shared<InvalidDataException>("second")});
    EXPECT_EQ(two.Message(), "first\r\nsecond");
    ASSERT_EQ(two.InnerExceptions().size(), 2u);
    EXPECT_NE(dynamic_cast<const InvalidDataException*>(two.InnerExceptions()[1].get()), nullptr);
    // An empty first message adds no separator: the text built so far is still empty.
    AggregateException leadingEmpty(
        {std::make_shared<ArgumentException>(), std::make_shared<Exception>("x")});
    EXPECT_EQ(leadingEmpty.Message(), "x");
}

struct SafeArrayCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    uint32_t code;
    const char* expectedText;  // nullptr: the generic text naming the code
    bool bounds, locked;
};

class SafeArrayResult : public testing::TestWithParam<SafeArrayCase> {};

TEST_P(SafeArrayResult, NegativeResultsRaiseTheirClass) {
    const auto& c = GetParam();
    // The table writes codes unsigned for their hex form; the cast makes them negative, 0xFFFFFFFF
    // turning into -1, and a negative result is what counts as failure.
    const auto code = static_cast<int32_t>(c.code);
    try {
        CheckSafeArrayResult(code);
        FAIL() << "no exception";
    } catch (const ESafeArrayError& e) {
        EXPECT_EQ(e.ErrorCode(), code);
        // Catching by base reference keeps the real class, so the casts tell the two subclasses
        // apart and also show that the generic rows are neither.
        EXPECT_EQ(dynamic_cast<const ESafeArrayBoundsError*>(&e) != nullptr, c.bounds);
        EXPECT_EQ(dynamic_cast<const ESafeArrayLockedError*>(&e) != nullptr, c.locked);
        if (c.expectedText) {
            EXPECT_EQ(e.Message(), c.expectedText);
        } else {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%.8X", c.code);
            EXPECT_NE(e.Message().find(hex), std::string::npos) << e.Message();
        }
    }
}

const SafeArrayCase kSafeArrayCases[] = {
    {"Bounds", 0x8002000B, "Variant array bounds error", true, false},
    {"Locked", 0x8002000D, "Variant array locked", false, true},
    {"OtherNamesTheCode", 0x80070057, nullptr, false, false},
    {"MinusOne", 0xFFFFFFFF, nullptr, false, false},
};

INSTANTIATE_TEST_SUITE_P(Codes, SafeArrayResult, testing::ValuesIn(kSafeArrayCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Exceptions, NonNegativeSafeArrayResultsPassThrough) {
    EXPECT_EQ(CheckSafeArrayResult(0), 0);
    EXPECT_EQ(CheckSafeArrayResult(7), 7);
    EXPECT_EQ(ESafeArrayError(5, "given").Message(), "given");
}

TEST(Assert, FailureCarriesMessageModuleAndLine) {
    EXPECT_NO_THROW(HALVIK_ASSERT(1 + 1 == 2, "arithmetic"));
    // Must equal the line of the assertion two lines below, so a line added in between breaks the
    // check on Line().
    const int line = __LINE__ + 2;
    try {
        HALVIK_ASSERT(sizeof(int) == 0, "impossible size");
        FAIL() << "no exception";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Module(), "ExceptionsTest");
        EXPECT_EQ(e.Line(), line);
        EXPECT_EQ(e.AssertMessage(), "impossible size");
        EXPECT_EQ(e.Message(),
                  "Assertion failed: impossible size (ExceptionsTest, line " + std::to_string(line) + ")");
    }
    try {
        HALVIK_ASSERT_FAIL("");
    } catch (const Exception& e) {
        // rfind limited to position 0 matches a prefix only, which leaves the line number open. An
        // empty message drops the colon and the text after it.
        EXPECT_EQ(e.Message().rfind("Assertion failed (ExceptionsTest, line ", 0), 0u);
    }
}

}  // namespace
}  // namespace halvik
