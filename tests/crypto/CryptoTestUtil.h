#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/ProgramRunner.h"
#include "tests/support/VectorFile.h"

namespace halvik::test {

// Path of a file under tests/data/crypto.
std::string CryptoDataPath(const std::string& name);

// A Wycheproof JSON file in the vector format (converted by wycheproof_to_vec.py with
// the system Python); nullopt when Python is not there.
std::optional<std::vector<TVectorCase>> LoadWycheproof(const std::string& jsonName);

// The built sccrypt tool.
std::string SccryptPath();

// Deterministic pseudo-random bytes for differential tests (fixed seed per call site).
std::vector<uint8_t> TestBytes(size_t length, uint32_t seed);

// Fails the current test with the names of attributes the test never read.
void ExpectAllRead(const TVectorCase& vector);

// Switches the accelerated kernels off for its lifetime (when portable is set), so that
// a test runs the portable code; restores the detected features when it ends.
class TScopedKernels {
public:
    explicit TScopedKernels(bool portable);
    ~TScopedKernels();
    TScopedKernels(const TScopedKernels&) = delete;
    TScopedKernels& operator=(const TScopedKernels&) = delete;
};

}  // namespace halvik::test
