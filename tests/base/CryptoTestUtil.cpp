/*
 * Gives the crypto tests their surroundings: data paths, external commands, converted test
 * vectors, repeatable bytes and a switch for the CPU features. Commands run through the shell,
 * with input from a temporary file and output collected from a pipe. The vector loader builds on
 * this by running a Python converter and parsing what it prints.
 */
#include "tests/base/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "base/ScCpuFeatures.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

std::string CryptoDataPath(const std::string& name) {
    return SourceDir() + "/tests/data/crypto/" + name;
}

bool HaveProgram(const std::string& program) {
    if (!program.empty() && program[0] == '/') {
        return access(program.c_str(), X_OK) == 0;
    }
    // The lookup runs in a shell because "command -v" is a shell built-in that searches PATH. Its
    // output is discarded and only the exit status counts.
    const std::string command = "command -v " + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TCommandResult RunCommand(const std::string& command, std::span<const uint8_t> input) {
    // Input goes through a temporary file so that a large input never blocks the pipe.
    char path[] = "/tmp/halvik-crypto-XXXXXX";
    const int fd = mkstemp(path);
    TCommandResult result;
    if (fd < 0) {
        return result;
    }
    size_t written = 0;
    // A single write may take fewer bytes than asked for, so the loop continues from where the
    // last one stopped.
    while (written < input.size()) {
        const ssize_t n = write(fd, input.data() + written, input.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    close(fd);
    // The parentheses apply the input to the whole command. Without them "a | b" would give the
    // file to b alone.
    const std::string full = "( " + command + " ) < " + path;
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe != nullptr) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            // Appending by length keeps zero bytes in binary output.
            result.Output.append(buffer, got);
        }
        const int status = pclose(pipe);
        result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The file is removed only after pclose has waited for the command, which opens it by name.
    unlink(path);
    return result;
}

std::optional<std::vector<TVectorCase>> LoadWycheproof(const std::string& jsonName) {
    if (!HaveProgram(Python)) {
        // No value means that Python is absent. A failed conversion is different: it records a
        // test failure and returns an empty list.
        return std::nullopt;
    }
    const std::string command = std::string(Python) + " " + SourceDir() +
                                "/tests/base/wycheproof_to_vec.py " + SharedTestData() + "/wycheproof/" +
                                jsonName;
    const auto result = RunCommand(command, {});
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
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
    // platform.
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) {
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
    // This puts back the detected features, not those in force before, so the end of an inner
    // scope also ends the override of an outer one.
    OverrideCpuFeatures(DetectedCpuFeatures());
}

}  // namespace halvik::test
