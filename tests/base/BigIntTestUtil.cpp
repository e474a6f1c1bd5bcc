/*
 * Provides repeatable byte sources, a way to run shell commands, and a reader for test vector
 * files. The reader groups "name = value" lines into cases, and each case records which attributes
 * a test has read.
 */
#include "tests/base/BigIntTestUtil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace halvik::test {

// Each byte is mixed into the existing state, so both the earlier state and the byte order affect
// what follows.
void TTestRandom::Seed(std::span<const uint8_t> data) {
    for (uint8_t b : data) {
        FState = (FState ^ b) * 0x100000001B3ull;
    }
}

void TTestRandom::Random(std::span<uint8_t> buffer) {
    // Each output byte takes one full step, so splitting a request does not change the stream. A
    // zero state would stay zero, hence the constructor's replacement for seed 0.
    for (auto& b : buffer) {
        FState ^= FState >> 12;
        FState ^= FState << 25;
        FState ^= FState >> 27;
        b = static_cast<uint8_t>((FState * 0x2545F4914F6CDD1Dull) >> 56);
    }
}

// The position carries over between calls: bytes 1, 2, 3 read two at a time give 1, 2 and then 3,
// 1. The byte list must not be empty.
void TFixedRandom::Random(std::span<uint8_t> buffer) {
    for (auto& b : buffer) {
        b = FBytes[FNext];
        FNext = (FNext + 1) % FBytes.size();
    }
}

TCommandResult RunCommand(const std::string& commandLine) {
    TCommandResult result{-1, {}};
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> chunk{};
    size_t got;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        result.Output.append(chunk.data(), got);
    }
    const int status = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1, as does a failed popen.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool HaveProgram(const std::string& program) {
    return RunCommand("command -v '" + program + "' >/dev/null 2>&1").ExitCode == 0;
}

const std::string& TVectorCase::Get(const std::string& name) {
    const auto it = FValues.find(name);
    if (it == FValues.end()) {
        ADD_FAILURE() << "[" << Section << "] has no attribute " << name;
        // The static string gives the caller a valid reference after the failure is recorded.
        static const std::string empty;
        return empty;
    }
    FRead[name] = true;
    return it->second;
}

bool TVectorCase::AllRead() const {
    for (const auto& [name, read] : FRead) {
        if (!read) {
            return false;
        }
    }
    return true;
}

std::vector<TVectorCase> ReadVectorFile(const std::string& path) {
    std::vector<TVectorCase> cases;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return cases;
    }
    std::string section;
    std::string line;
    TVectorCase current;
    // Runs of blank lines add no empty cases, and the section name carries on to later cases until
    // the next header.
    auto flush = [&] {
        if (!current.FValues.empty()) {
            current.Section = section;
            cases.push_back(std::move(current));
            current = TVectorCase();
        }
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            flush();
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos) {
            ADD_FAILURE() << path << ": bad line " << line;
            continue;
        }
        const std::string name = line.substr(0, eq);
        current.FValues[name] = line.substr(eq + 3);
        current.FRead[name] = false;
    }
    // The last case may end at the end of the file without a blank line.
    flush();
    return cases;
}

}  // namespace halvik::test
