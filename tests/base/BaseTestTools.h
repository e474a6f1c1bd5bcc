#pragma once

// Helpers of the base tests: running an independent oracle program (python3, iconv,
// base64) on loopback-free pipes and reading its answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ProgramRunner.h"
#include "tests/support/VectorFile.h"  // ToHex

namespace halvik::test {

// Runs `command` through /bin/sh with `input` on its standard input; returns its standard
// output, or nullopt when it could not be run or exited non-zero.
std::optional<std::string> RunCommand(const std::string& command, const std::string& input = {});

// Runs a Python script (written to a temporary file) with /usr/bin/python3.
std::optional<std::string> RunPython(const std::string& script, const std::string& input = {});

// Splits text into lines (without the line ends).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace halvik::test
