// One-time codes: RFC 6238's vectors on the fixed clock, random secrets and times against
// oathtool (with secrets written as services show them), and the refusals.

#include "security/keys/ScTOTPToken.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// Encodes bytes as Base32 without the = padding. Bits queue in buffer with the oldest highest, and
// each full group of five becomes a character. The byte 0x31 (00110001) gives 00110 = 6, 'G', then
// its last three bits 001 filled up to 00100 = 4, 'E'. Empty input gives an empty string.
std::string Base32(std::string_view bytes) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(Alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // A 20-byte seed is 160 bits and ends even at 32 characters; a 32-byte one leaves one bit
    // over, which becomes the 52nd.
    if (bits > 0) {
        out.push_back(Alphabet[(buffer << (5 - bits)) & 31]);
    }
    return out;
}

// The seeds of RFC 6238's reference code: "1234567890" repeated to the hash's size.
std::string Seed(size_t length) {
    std::string out;
    // Whole copies are appended until there are enough, then cut: 32 bytes take four copies (40)
    // and end in "12".
    while (out.size() < length) {
        out += "1234567890";
    }
    return out.substr(0, length);
}

TEST(TOTPToken, MatchesRfc6238OnTheFixedClock) {
    std::ifstream in(test::VectorsDir() + "/rfc/rfc6238-totp.txt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // Captures the time, the eight-digit code and the hash name; the date and the hexadecimal step
    // count are matched but not used.
    const std::regex row(R"(\|\s+(\d+)\s+\|\s+[-0-9]+\s+\|\s+[0-9A-F]{16}\s+\|\s+(\d{8})\s+\|\s+(SHA\d+)\s+\|)");
    struct TMode {
        std::string Name;
        TScHashAlgorithm Hash;
        size_t SeedLength;
    };
    const TMode modes[] = {{"SHA1", haSHA1, 20}, {"SHA256", haSHA2_256, 32}, {"SHA512", haSHA2_512, 64}};
    size_t count = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it, ++count) {
        const TMode* mode = nullptr;
        for (const TMode& m : modes) {
            if (m.Name == (*it)[3]) {
                mode = &m;
            }
        }
        ASSERT_NE(mode, nullptr);
        // GenerateCode takes no time argument, so the row's time reaches it through this object,
        // which has to be alive during the call.
        TScFixedClock clock(std::stoll((*it)[1]));
        // Codes are compared as numbers, so a leading zero in the table makes no difference:
        // 07081804 reads as 7081804.
        EXPECT_EQ(TTOTPToken::GenerateCode(Base32(Seed(mode->SeedLength)), 30, 8, mode->Hash),
                  std::stoul((*it)[2]))
            << (*it)[1] << " " << mode->Name;
    }
    // Six times under three hashes. Without this count an unreadable file or a pattern that
    // matches nothing would pass with no row checked.
    EXPECT_EQ(count, 18u);
}

TEST(TOTPToken, SecretsAsServicesShowThemAndRefusals) {
    TScFixedClock clock(1111111109);
    const std::string canonical = Base32(Seed(20));
    const uint32_t code = TTOTPToken::GenerateCode(canonical, 30, 8);
    std::string lower;
    for (size_t i = 0; i < canonical.size(); ++i) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(canonical[i])));
        if (i % 4 == 3) {
            lower += ' ';
        }
    }
    EXPECT_EQ(TTOTPToken::GenerateCode(lower, 30, 8), code);
    EXPECT_EQ(TTOTPToken::GenerateCode(canonical + "====", 30, 8), code);
    // Zero digits is accepted, unlike -1 in the rows below, and leaves only the value 0.
    EXPECT_EQ(TTOTPToken::GenerateCode(canonical, 30, 0), 0u);

    struct TBad {
        std::string Secret;
        int Period;
        int Digits;
    };
    const TBad bad[] = {
        {canonical, 0, 6},                 // would divide by zero
        {canonical, -30, 6},
        {canonical, 30, 10},
        {canonical, 30, -1},
        {canonical + "1", 30, 6},          // not in the alphabet (a mistyped I or L)
        {"GEZD-GNBV", 30, 6},
        {"GEZD=GNBV", 30, 6},              // data after the padding
        {"", 30, 6},                       // no key bytes
        {"  ==", 30, 6},
    };
    // ADD_FAILURE does not leave the loop, so one accepted row does not hide the next; an
    // exception other than EScError would end the test as a failure.
    for (const TBad& b : bad) {
        try {
            TTOTPToken::GenerateCode(b.Secret, b.Period, b.Digits);
            ADD_FAILURE() << "accepted '" << b.Secret << "' " << b.Period << " " << b.Digits;
        } catch (const EScError& e) {
            EXPECT_EQ(e.ErrorCode(), seInvalidInputArgs) << b.Secret;
        }
    }
}

TEST(TOTPToken, MatchesOathtoolOnRandomSecretsAndTimes) {
    if (!test::HaveProgram("oathtool")) {
        GTEST_SKIP() << "oathtool is not installed";
    }
    std::mt19937_64 random(6238);
    struct TMode {
        const char* Name;
        TScHashAlgorithm Hash;
    };
    const TMode modes[] = {{"SHA1", haSHA1}, {"SHA256", haSHA2_256}, {"SHA512", haSHA2_512}};
    // Twelve rounds take each pairing of the three hashes with the two periods twice, since round
    // % 3 and round % 2 repeat together after six. The fixed seed makes each run use the same
    // cases.
    for (int round = 0; round < 12; ++round) {
        const TMode& mode = modes[round % 3];
        std::string secret;
        const size_t length = 10 + random() % 30;
        for (size_t i = 0; i < length; ++i) {
            secret.push_back(static_cast<char>(random()));
        }
        // Up to 3,999,999,999, so times beyond the signed 32-bit limit of 2,147,483,647 can come
        // up.
        const int64_t time = static_cast<int64_t>(random() % 4000000000ULL);
        const int digits = 6 + static_cast<int>(random() % 3);
        const int period = round % 2 == 0 ? 30 : 60;
        // Lower case in groups of four, as authenticator set-up pages print it.
        std::string shown;
        const std::string b32 = Base32(secret);
        for (size_t i = 0; i < b32.size(); ++i) {
            shown += static_cast<char>(std::tolower(static_cast<unsigned char>(b32[i])));
            if (i % 4 == 3 && i + 1 < b32.size()) {
                shown += ' ';
            }
        }
        const auto peer = test::RunCommand(std::string("oathtool --totp=") + mode.Name + " -b -s " +
                                               std::to_string(period) + "s -d " + std::to_string(digits) + " -N '@" +
                                               std::to_string(time) + "' '" + shown + "'",
                                           {});
        ASSERT_EQ(peer.ExitStatus, 0) << shown;
        TScFixedClock clock(time);
        EXPECT_EQ(TTOTPToken::GenerateCode(shown, period, digits, mode.Hash), std::stoul(peer.Output))
            << mode.Name << " " << shown << " at " << time;
    }
}

}  // namespace
}  // namespace halvik
