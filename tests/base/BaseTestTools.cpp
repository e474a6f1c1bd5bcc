/*
 * Runs outside programs for the base tests and splits their answers into lines.
 */
#include "BaseTestTools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace halvik::test {

// A non-zero exit discards the output, so a caller never compares against a partial answer.
std::optional<std::string> RunCommand(const std::string& command, const std::string& input) {
    const auto result = RunCommand(
        command, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    if (result.ExitStatus != 0) {
        return std::nullopt;
    }
    return result.Output;
}

std::optional<std::string> RunPython(const std::string& script, const std::string& input) {
    // mkstemp replaces the X characters in place, so the name must be a writable array.
    char name[] = "/tmp/halvik-base-py-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        return std::nullopt;
    }
    // The script goes into a file so that standard input stays free for `input`. A short write
    // leaves the result empty, and the file is removed either way.
    const ssize_t n = write(fd, script.data(), script.size());
    close(fd);
    std::optional<std::string> result;
    if (n == static_cast<ssize_t>(script.size())) {
        result = RunCommand(std::string("/usr/bin/python3 ") + name, input);
    }
    unlink(name);
    return result;
}

// "a\r\nb\n" gives "a" and "b", with no empty entry after the last line end.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace halvik::test
