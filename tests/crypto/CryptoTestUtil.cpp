/*
 * Supplies the crypto tests with paths into the source and build trees, vectors converted by a
 * Python script, repeatable bytes from a seeded generator, and a guard around the CPU feature
 * override. A test loads its cases, reads their attributes while checking them, and then has the
 * ones it left unread reported as failures.
 */
#include "tests/crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "crypto/ScCpuFeatures.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

std::string CryptoDataPath(const std::string& name) {
    return SourceDir() + "/tests/data/crypto/" + name;
}

std::optional<std::vector<TVectorCase>> LoadWycheproof(const std::string& jsonName) {
    if (!HaveProgram(Python)) {
        return std::nullopt;
    }
    const std::string command = std::string(Python) + " " + SourceDir() +
                                "/tests/crypto/wycheproof_to_vec.py " + VectorsDir() + "/wycheproof/" +
                                jsonName;
    const auto result = RunCommand(command, {});
    // A failed conversion gives an empty list and not nullopt, so callers that skip on nullopt do
    // not hide it.
    if (result.ExitStatus != 0) {
        ADD_FAILURE() << "converting " << jsonName << " failed";
        return std::vector<TVectorCase>{};
    }
    return ParseVectors(result.Output);
}

std::string SccryptPath() {
    return BinaryDir() + "/tools/sccrypt";
}

std::vector<uint8_t> TestBytes(size_t length, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) {
        // Keeps the low 8 bits of each 32-bit output; the standard fixes the mt19937 sequence, so
        // a seed gives the same bytes on every platform.
        b = static_cast<uint8_t>(generator());
    }
    return bytes;
}

void ExpectAllRead(const TVectorCase& vector) {
    for (const auto& name : vector.Unread()) {
        ADD_FAILURE() << "attribute " << name << " of the vector at line " << vector.Line
                      << " was not checked";
    }
}

TScopedKernels::TScopedKernels(bool portable) {
    if (portable) {
        OverrideCpuFeatures(TCpuFeatures{});
    }
}

TScopedKernels::~TScopedKernels() {
    // Goes back to the detected set, not to the one active before, so the end of an inner guard
    // also ends the effect of an outer one.
    OverrideCpuFeatures(DetectedCpuFeatures());
}

}  // namespace halvik::test
