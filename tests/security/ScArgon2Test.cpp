// Argon2: RFC 9106's vectors and random parameters against the argon2 command, each on
// every compression kernel this CPU can run (portable, SSSE3, AVX2); one object hashing
// twice, and the parameter limits.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "base/Exceptions.h"
#include "crypto/ScCpuFeatures.h"
#include "security/keys/ScArgon2.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// Splits the text at white space and reads each token as a base-16 byte, so line breaks inside the
// run do not matter: "0a 1b", a newline and "ff" give 0A 1B FF. Empty text gives an empty vector.
// std::stoul throws on a token that is not hex, so callers pass what a regex has already matched
// as two-digit pairs.
std::vector<uint8_t> HexRun(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    for (std::string pair; in >> pair;) {
        out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return out;
}

// Finds the first "label[n]: xx xx ..." in the section and returns the bytes. The label is put
// into the regex unescaped, so it must hold no regex metacharacters. The bracketed length is
// matched but not compared with the run. With no match the failure is recorded and an empty vector
// is returned, so the test goes on.
std::vector<uint8_t> Field(const std::string& section, const std::string& label) {
    std::smatch m;
    const std::regex field(label + R"(\[\d+\]:((?:\s+[0-9a-f]{2})+))");
    EXPECT_TRUE(std::regex_search(section, m, field)) << label;
    return HexRun(m[1]);
}

// The pattern needs one capture group around the digits. With no match the expectation is recorded
// first, and std::stoi then throws on the empty group, which ends the test.
int Number(const std::string& section, const std::string& pattern) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(section, m, std::regex(pattern))) << pattern;
    return std::stoi(m[1]);
}

struct TKernel {
    const char* Name;
    TCpuFeatures Features;
};

// The compression kernels this CPU can run, each named by the features that select it.
std::vector<TKernel> Kernels() {
    // The portable entry does not depend on the CPU, so a loop over the kernels runs at least once
    // on any machine.
    std::vector<TKernel> kernels{{"portable", TCpuFeatures{}}};
    const TCpuFeatures& cpu = DetectedCpuFeatures();
    if (cpu.HasSsse3) {
        TCpuFeatures ssse3;
        ssse3.HasSsse3 = true;
        kernels.push_back({"SSSE3", ssse3});
    }
    if (cpu.HasAvx2) {
        TCpuFeatures avx2;
        // A CPU with AVX2 has SSSE3 too, so both flags are set and the override describes a
        // combination that exists.
        avx2.HasSsse3 = avx2.HasAvx2 = true;
        kernels.push_back({"AVX2", avx2});
    }
    return kernels;
}

// Runs the enclosing scope on one kernel and puts the CPU's own features back at its end.
class TKernelScope {
public:
    explicit TKernelScope(const TKernel& kernel) { OverrideCpuFeatures(kernel.Features); }
    // This goes back to the detected features, not to whatever was in force before the scope.
    // Scopes therefore do not nest: the end of an inner one would also end the outer one's kernel.
    ~TKernelScope() { OverrideCpuFeatures(DetectedCpuFeatures()); }
    TKernelScope(const TKernelScope&) = delete;
    TKernelScope& operator=(const TKernelScope&) = delete;
};

TEST(Argon2, MatchesRfc9106) {
    std::ifstream in(test::VectorsDir() + "/rfc/rfc9106-argon2.txt");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::pair<const char*, TArgon2Type> types[] = {
        {"Argon2d version number 19", TArgon2Type::Argon2d},
        {"Argon2i version number 19", TArgon2Type::Argon2i},
        {"Argon2id version number 19", TArgon2Type::Argon2id}};
    for (size_t k = 0; k < 3; ++k) {
        const size_t begin = text.find(types[k].first);
        // A vectors file that cannot be opened leaves the text empty, and the test stops here
        // instead of passing with nothing compared.
        ASSERT_NE(begin, std::string::npos);
        // A section ends where the next title starts, and the last one at the end of the text, so
        // the titles must stand in the file in table order. Without this bound a label lacking in
        // one variant would be found in the next.
        const size_t end = k + 1 < 3 ? text.find(types[k + 1].first) : text.size();
        const std::string section = text.substr(begin, end - begin);
        TArgon2 argon(types[k].second, Number(section, R"(Tag length: (\d+))"));
        argon.MemorySize = Number(section, R"(Memory: (\d+) KiB)");
        argon.Iterations = Number(section, R"(Passes: (\d+))");
        argon.DegreeOfParallelism = Number(section, R"(Parallelism: (\d+) lanes)");
        argon.Salt = Field(section, "Salt");
        const auto secret = Field(section, "Secret");
        argon.Secret.assign(secret.begin(), secret.end());
        argon.AssociatedData = Field(section, "Associated data");
        std::smatch tag;
        // The tag line has no bracketed length, so Field cannot read it. "Tag length:" does not
        // match, as the colon must follow "Tag" directly.
        ASSERT_TRUE(std::regex_search(section, tag, std::regex(R"(Tag:((?:\s+[0-9a-f]{2})+))")));
        // One object hashes on each kernel in turn, so a kernel that changed the parameters would
        // spoil the next comparison.
        for (const TKernel& kernel : Kernels()) {
            TKernelScope scope(kernel);
            EXPECT_EQ(test::ToHex(argon.Hash(Field(section, "Password"))), test::ToHex(HexRun(tag[1])))
                << types[k].first << ", " << kernel.Name;
        }
    }
}

// H0 takes the caller's m while the blocks take m' (rounded down to 4p): two Hash calls
// on one object must agree, with an m that is not a multiple of 4p.
TEST(Argon2, OneObjectHashesTwiceAlike) {
    TArgon2id argon(32);
    argon.DegreeOfParallelism = 2;
    // 17 is one above the minimum of 8p = 16. With 4p = 8 it rounds down to m' = 16, so m and m'
    // differ.
    argon.MemorySize = 8 * 2 + 1;
    argon.Iterations = 2;
    argon.Salt = test::AsBytes("saltsaltsalt");
    const std::vector<uint8_t> password = test::AsBytes("password");
    const TSecureBytes first = argon.Hash(password);
    // Had Hash stored the rounded 16 back into the object, the second call would feed 16 into H0
    // and give another tag.
    EXPECT_EQ(argon.MemorySize, 17);
    EXPECT_EQ(test::ToHex(argon.Hash(password)), test::ToHex(first));
    // The block memory is 16 KiB as before, and what differs is the m that goes into H0. A
    // different tag shows that H0 took 17 above.
    argon.MemorySize = 16;
    EXPECT_NE(test::ToHex(argon.Hash(password)), test::ToHex(first));
}

TEST(Argon2, ParametersOutsideTheLimitsAreRefusedBeforeAllocating) {
    struct TCase {
        const char* Name;
        int Lanes;
        int Memory;
        int Passes;
        int Length;
    };
    // Each row breaks one limit and keeps the other values legal. The last one has memory at
    // exactly 1 GiB, which is allowed, but 65 passes over it make 65 GiB. The 256 lanes get 2048
    // KiB, their full 8p, so that the lane count is what is refused.
    const TCase cases[] = {
        {"tag of 1025 bytes", 1, 8, 1, 1025},
        {"tag of 3 bytes", 1, 8, 1, 3},
        {"no pass", 1, 8, 0, 32},
        {"no lane", 0, 8, 1, 32},
        {"256 lanes", 256, 256 * 8, 1, 32},
        {"10 KiB over 2 lanes (4 blocks a lane)", 2, 10, 1, 32},
        {"7 KiB over 1 lane", 1, 7, 1, 32},
        {"memory above 1 GiB", 1, 1024 * 1024 + 1, 1, 32},
        {"passes x memory above 64 GiB", 1, 1024 * 1024, 65, 32},
    };
    for (const TCase& c : cases) {
        TArgon2d argon(c.Length);
        argon.DegreeOfParallelism = c.Lanes;
        argon.MemorySize = c.Memory;
        argon.Iterations = c.Passes;
        argon.Salt = test::AsBytes("saltsalt");
        // The constructor and the assignments stand outside the expectation, so the refusal has to
        // come from Hash itself.
        EXPECT_THROW(argon.Hash(test::AsBytes("pw")), InvalidOperationException) << c.Name;
    }
    // The edges that are allowed: a 1024-byte tag (chained H'), m = 8p, a 4-byte tag.
    TArgon2i argon(1024);
    argon.DegreeOfParallelism = 3;
    // 24 is exactly 8p for 3 lanes, which leaves 8 blocks a lane.
    argon.MemorySize = 24;
    argon.Iterations = 1;
    argon.Salt = test::AsBytes("saltsalt");
    EXPECT_EQ(argon.Hash(test::AsBytes("pw")).size(), 1024u);
}

// Type and Flag name the same variant, one for our object and one for the command, and must agree.
// Salt goes unquoted into a shell command, so it has to be plain letters; Password goes through
// standard input and may hold any byte.
struct TGridPoint {
    TArgon2Type Type;
    const char* Flag;
    int Lanes;
    int Memory;
    int Passes;
    int Length;
    std::string Salt;
    std::string Password;
};

// The argon2 command's tag for the point, then ours on every kernel.
void ExpectPeerTag(const TGridPoint& point) {
    // With -r the command prints the bare tag in hex, which is the form ToHex gives; -k takes the
    // memory in KiB, as MemorySize does.
    const std::string command = "argon2 " + point.Salt + " " + point.Flag + " -t " +
                                std::to_string(point.Passes) + " -k " + std::to_string(point.Memory) +
                                " -p " + std::to_string(point.Lanes) + " -l " + std::to_string(point.Length) +
                                " -r";
    const std::span password(reinterpret_cast<const uint8_t*>(point.Password.data()), point.Password.size());
    const auto peer = test::RunCommand(command, password);
    // A fatal failure in a helper returns from the helper alone, so the caller's loop goes on to
    // its next point.
    ASSERT_EQ(peer.ExitStatus, 0) << command;
    std::string expected = peer.Output;
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
    }
    TArgon2 argon(point.Type, point.Length);
    argon.DegreeOfParallelism = point.Lanes;
    argon.MemorySize = point.Memory;
    argon.Iterations = point.Passes;
    argon.Salt = test::AsBytes(point.Salt);
    for (const TKernel& kernel : Kernels()) {
        TKernelScope scope(kernel);
        EXPECT_EQ(test::ToHex(argon.Hash(password)), expected) << command << ", " << kernel.Name;
    }
}

TEST(Argon2, MatchesTheArgon2CommandOnAGrid) {
    if (!test::HaveProgram("argon2")) {
        GTEST_SKIP() << "argon2 is not installed";
    }
    // The seed is fixed and the draws use plain remainders of mt19937, whose sequence the standard
    // defines, so every run tests the same points.
    std::mt19937 random(9106);
    const std::pair<TArgon2Type, const char*> types[] = {
        {TArgon2Type::Argon2d, "-d"}, {TArgon2Type::Argon2i, "-i"}, {TArgon2Type::Argon2id, "-id"}};
    // 64 and 65 stand on both sides of the step where H' changes from a single BLAKE2b output to a
    // chain of them.
    const int lengths[] = {4, 32, 64, 65, 100, 1024};
    for (const auto& [type, flag] : types) {
        // For 3 lanes the memory is 24 plus 0 to 35, so 24 to 59 KiB. Three types by four lane
        // counts make twelve points.
        for (int lanes = 1; lanes <= 4; ++lanes) {
            // m from 8p, often not a multiple of 4p; t from 1 to 4.
            TGridPoint point{type,
                             flag,
                             lanes,
                             8 * lanes + static_cast<int>(random() % (12 * lanes)),
                             1 + static_cast<int>(random() % 4),
                             lengths[random() % std::size(lengths)],
                             "",
                             ""};
            // The count is drawn once, in the loop's first clause: 8 to 23 letters here, 0 to 39
            // arbitrary bytes for the password.
            for (size_t i = 8 + random() % 16; i > 0; --i) {
                point.Salt.push_back(static_cast<char>('a' + random() % 26));
            }
            for (size_t i = random() % 40; i > 0; --i) {
                point.Password.push_back(static_cast<char>(random()));
            }
            ExpectPeerTag(point);
        }
    }
}

// From 256 KiB on, the memory is taken in huge pages: a few points there, one of them
// with lanes that split the memory unevenly.
TEST(Argon2, MatchesTheArgon2CommandWithLargeMemory) {
    if (!test::HaveProgram("argon2")) {
        GTEST_SKIP() << "argon2 is not installed";
    }
    // 2053 KiB over 3 lanes rounds down to a multiple of 12, 2052, which is 684 blocks a lane;
    // 4099 over 2 lanes rounds to 4096.
    const TGridPoint points[] = {
        {TArgon2Type::Argon2id, "-id", 1, 256, 2, 32, "saltsaltsalt", "password"},
        {TArgon2Type::Argon2d, "-d", 3, 2048 + 5, 1, 64, "anothersalt", "correct horse"},
        {TArgon2Type::Argon2i, "-i", 2, 4096 + 3, 2, 80, "puttysalt", "battery staple"},
    };
    for (const TGridPoint& point : points) {
        ExpectPeerTag(point);
    }
}

}  // namespace
}  // namespace halvik
