// The token fuzz target's corpus (tests/data/tds5-tokens) replayed as the fuzz target reads it:
// the test server's real answers, and inputs that once made the engine fail an assertion or
// write past a buffer. Each must finish or raise the engine's error; the ones kept for a fault
// name the error they raise.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"
#include "tests/tds/Tds5TokenReplay.h"

namespace halvik {
namespace {

std::filesystem::path CorpusDir() {
    return std::filesystem::path(test::SourceDir()) / "tests" / "data" / "tds5-tokens";
}

std::vector<uint8_t> ReadInput(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(Tds5TokenReplay, EveryCorpusInputFinishesOrRaises) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(CorpusDir())) {
        if (entry.path().extension() == ".bin") {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_GE(inputs.size(), 30u);
    for (const auto& path : inputs) {
        const std::vector<uint8_t> input = ReadInput(path);
        try {
            test::ReplayTokenAnswer(input.data(), input.size());
        } catch (const EAssertionFailed& e) {
            ADD_FAILURE() << path.filename() << ": " << e.what();
        }
    }
}

// The inputs kept for a fault: the error each raises now.
TEST(Tds5TokenReplay, BrokenAnswersRaiseBrokenPacket) {
    struct TCase {
        const char* File;
        const char* Error;
    };
    const TCase cases[] = {
        {"broken-eed-params-without-format.bin",
         "Broken packet, token FD where the PARAMFMT of an EED's parameters is expected"},
        {"broken-eed-params-without-values.bin",
         "Broken packet, token FD where the PARAMS of an EED's parameters is expected"},
        {"broken-row-format-inside-block.bin", "Broken packet, a new row format inside a result"},
        {"broken-row-format-inside-result.bin",
         "Broken packet, a row format of 2 columns inside a result of 1"},
        {"broken-negotiate-without-message.bin",
         "Message ID should be either MSG_SEC_ENCRYPT (1), MSG_SEC_ENCRYPT2 (14), or MSG_SEC_ENCRYPT3 (30)"},
        {"broken-negotiate-without-key.bin",
         "Broken packet, the server sent no key for the password exchange"},
        {"broken-negotiate-key-not-bytes.bin",
         "Broken packet, a parameter of the password exchange is not a byte array"},
        {"broken-negotiate-without-nonce.bin",
         "Broken packet, the server sent no nonce for the password exchange"},
    };
    for (const TCase& c : cases) {
        const std::vector<uint8_t> input = ReadInput(CorpusDir() / c.File);
        ASSERT_FALSE(input.empty()) << c.File;
        try {
            EXPECT_EQ(test::ReplayTokenAnswer(input.data(), input.size()), c.Error) << c.File;
        } catch (const EAssertionFailed& e) {
            ADD_FAILURE() << c.File << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace halvik
