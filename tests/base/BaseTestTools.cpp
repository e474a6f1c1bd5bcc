#include "BaseTestTools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace halvik::test {

std::optional<std::string> RunCommand(const std::string& command, const std::string& input) {
    char inName[] = "/tmp/halvik-base-in-XXXXXX";
    const int fd = mkstemp(inName);
    if (fd < 0) {
        return std::nullopt;
    }
    {
        size_t written = 0;
        while (written < input.size()) {
            const ssize_t n = write(fd, input.data() + written, input.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        close(fd);
    }
    const std::string full = "(" + command + ") < " + inName;
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) {
        unlink(inName);
        return std::nullopt;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    unlink(inName);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

std::optional<std::string> RunPython(const std::string& script, const std::string& input) {
    char name[] = "/tmp/halvik-base-py-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        return std::nullopt;
    }
    const ssize_t n = write(fd, script.data(), script.size());
    close(fd);
    std::optional<std::string> result;
    if (n == static_cast<ssize_t>(script.size())) {
        result = RunCommand(std::string("/usr/bin/python3 ") + name, input);
    }
    unlink(name);
    return result;
}

bool HaveProgram(const std::string& program) {
    if (!program.empty() && program[0] == '/') {
        return access(program.c_str(), X_OK) == 0;
    }
    return RunCommand("command -v " + program + " >/dev/null 2>&1").has_value();
}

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

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char Digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += Digits[b >> 4];
        text += Digits[b & 15];
    }
    return text;
}

}  // namespace halvik::test
