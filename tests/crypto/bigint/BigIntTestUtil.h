#pragma once

// Helpers of the big-integer tests: reproducible random sources and running a peer program
// (openssl, python3).

#include "crypto/ScRNG.h"
#include "tests/support/ProgramRunner.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvik::test {

// Reproducible IScRandom for tests (xorshift64*); never for key material.
class TTestRandom final : public IScRandom {
public:
    explicit TTestRandom(uint64_t seed) : FState(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}
    void Seed(std::span<const uint8_t> data) override;
    void Random(std::span<uint8_t> buffer) override;

private:
    uint64_t FState;
};

// Gives back the bytes it was made with, over and over.
class TFixedRandom final : public IScRandom {
public:
    explicit TFixedRandom(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) {}
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override;

private:
    std::vector<uint8_t> FBytes;
    size_t FNext = 0;
};

// Runs a shell command line with no input and collects its standard output.
inline TCommandResult RunPeer(const std::string& commandLine) {
    return RunCommand(commandLine, std::span<const uint8_t>{});
}

}  // namespace halvik::test
