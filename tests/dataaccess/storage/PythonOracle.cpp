/*
 * Runs a script in a child interpreter by way of two temporary files, one for the script and one
 * for its input, and collects the output through a pipe. The files must be written and closed
 * before the command starts, and both are removed whether or not it succeeds.
 */
#include "tests/dataaccess/storage/PythonOracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/TestPaths.h"

namespace halvik::test {

std::optional<std::vector<std::string>> RunPythonOracle(const std::string& script,
                                                        const std::vector<std::string>& inputLines) {
    if (access(Python, X_OK) != 0) {
        return std::nullopt;
    }
    // mkstemp replaces the X characters in place, so this must be a writable array.
    char scriptPath[] = "/tmp/halvik-oracle-XXXXXX";
    const int scriptFd = mkstemp(scriptPath);
    if (scriptFd < 0) {
        return std::nullopt;
    }
    close(scriptFd);
    char inputPath[] = "/tmp/halvik-oracle-in-XXXXXX";
    const int inputFd = mkstemp(inputPath);
    if (inputFd < 0) {
        std::remove(scriptPath);
        return std::nullopt;
    }
    close(inputFd);
    {
        // The block ends before popen so that the input stream is flushed and closed by then; the
        // script's temporary stream closes with its own statement.
        std::ofstream(scriptPath) << script;
        std::ofstream input(inputPath);
        for (const auto& line : inputLines) {
            input << line << '\n';
        }
    }
    // popen gives one direction only, so input comes from a file by redirection.
    const std::string command = std::string(Python) + " " + scriptPath + " < " + inputPath;
    FILE* pipe = popen(command.c_str(), "r");
    std::optional<std::vector<std::string>> result;
    if (pipe != nullptr) {
        std::string output;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        // A non-zero exit status leaves the result at nullopt, while a successful script without
        // output gives an empty vector.
        if (pclose(pipe) == 0) {
            std::vector<std::string> lines;
            std::istringstream stream(output);
            std::string line;
            while (std::getline(stream, line)) {
                lines.push_back(line);
            }
            result = std::move(lines);
        }
    }
    std::remove(scriptPath);
    std::remove(inputPath);
    return result;
}

}  // namespace halvik::test
