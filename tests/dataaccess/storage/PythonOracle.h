#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvik::test {

// Runs a Python script with /usr/bin/python3, feeding it the given lines on standard input,
// and returns its standard output split into lines; nullopt when the interpreter is missing
// or the script fails. Used as an independent oracle for dates and numbers.
std::optional<std::vector<std::string>> RunPythonOracle(const std::string& script,
                                                        const std::vector<std::string>& inputLines);

}  // namespace halvik::test
