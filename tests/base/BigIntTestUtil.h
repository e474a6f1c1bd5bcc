#pragma once

// Helpers of the big-integer tests: reproducible random sources and running a peer program
// (openssl, python3).

#include "base/ScRNG.h"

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

struct TCommandResult {
    int ExitCode;
    std::string Output;  // standard output
};

// Runs a shell command line and collects its standard output.
TCommandResult RunPeer(const std::string& commandLine);

// True when the program can be found on PATH (or is an executable path).
bool HaveProgram(const std::string& program);

}  // namespace halvik::test
