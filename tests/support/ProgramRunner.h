#pragma once

// Running an independent oracle program (python3, openssl, iconv, coreutils) on a pipe
// and reading its answer.

#include <cstdint>
#include <span>
#include <string>

namespace halvik::test {

// What a command wrote to its standard output, and its exit status (-1 when it could
// not be started or did not exit normally).
struct TCommandResult {
    std::string Output;
    int ExitStatus = -1;
};

// Runs `command` through /bin/sh with `input` on its standard input. The input goes
// through a temporary file, so a large input never blocks on a full pipe.
TCommandResult RunCommand(const std::string& command, std::span<const uint8_t> input);

// Whether `program` can be run: an absolute path that is executable, or a name found on PATH.
// Tests that need a missing program skip with a reason.
bool HaveProgram(const std::string& program);

}  // namespace halvik::test
