/*
 * Runs shell commands for the tests: the input is spooled to a temporary file and the output
 * drained through one pipe, so the parent never writes and reads at once.
 */
#include "tests/support/ProgramRunner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace halvik::test {

TCommandResult RunCommand(const std::string& command, std::span<const uint8_t> input) {
    char path[] = "/tmp/halvik-cmd-XXXXXX";
    const int fd = mkstemp(path);
    TCommandResult result;
    if (fd < 0) {
        return result;
    }
    size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(fd, input.data() + written, input.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    close(fd);
    // The parentheses apply the redirection to the whole command: in `a; b`, a bare `< path` would
    // feed only b.
    const std::string full = "( " + command + " ) < " + path;
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe != nullptr) {
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            result.Output.append(buffer, got);
        }
        const int status = pclose(pipe);
        // pclose gives a wait status, so exit 3 must be decoded to 3; its own failure value, -1,
        // is excluded first.
        result.ExitStatus = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    }
    unlink(path);
    return result;
}

bool HaveProgram(const std::string& program) {
    if (!program.empty() && program[0] == '/') {
        return access(program.c_str(), X_OK) == 0;
    }
    const std::string command = "command -v '" + program + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace halvik::test
