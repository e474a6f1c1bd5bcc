/*
 * Checks conversions against a second implementation by running a Python script over lines of text
 * in a scratch directory, and shortens direct calls of a converter. A missing interpreter, a
 * failed directory creation and a failed script all give an empty optional, so a caller can tell
 * "no oracle" from "no output".
 */
#include "tests/dataaccess/convert/ConvertTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace halvik::test {

std::optional<std::vector<std::string>> RunConvertOracle(const std::string& script,
                                                         const std::vector<std::string>& lines) {
    if (access("/usr/bin/python3", X_OK) != 0) {
        return std::nullopt;
    }
    char dir[] = "/tmp/convert-oracle-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return std::nullopt;
    }
    const std::string base(dir);
    {
        // The temporary stream is closed at the end of this statement and input at the end of the
        // block, so both files are complete on disk before the shell starts Python.
        std::ofstream(base + "/script.py") << script;
        std::ofstream input(base + "/input.txt");
        for (const auto& line : lines) {
            input << line << '\n';
        }
    }
    const std::string command = "/usr/bin/python3 " + base + "/script.py < " + base + "/input.txt > " + base +
                                "/output.txt 2> " + base + "/error.txt";
    const int rc = std::system(command.c_str());
    std::optional<std::vector<std::string>> result;
    // system returns a wait status, not an exit code, so it has to be taken apart; -1 means no
    // child was run.
    if (rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) {
        std::ifstream output(base + "/output.txt");
        std::vector<std::string> out;
        for (std::string line; std::getline(output, line);) {
            out.push_back(line);
        }
        result = std::move(out);
    }
    // rmdir removes an empty directory only, so the files go first.
    for (const char* name : {"/script.py", "/input.txt", "/output.txt", "/error.txt"}) {
        std::remove((base + name).c_str());
    }
    rmdir(dir);
    return result;
}

TConvertStatus Convert(uint16_t source, uint16_t dest, TConvertInfo& info) {
    const TConvertProcedure routine = GetDataConverter(source, dest);
    if (routine == nullptr) {
        return csInvalidDataMapping;
    }
    return routine(info);
}

TConvertInfo Info(const void* source, void* dest, int32_t destLen, bool ignore) {
    TConvertInfo info;
    info.Source = source;
    info.Dest = dest;
    info.DestLen = destLen;
    info.IgnoreConvertErrors = ignore;
    return info;
}

}  // namespace halvik::test
