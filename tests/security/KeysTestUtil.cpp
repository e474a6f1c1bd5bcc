#include "tests/security/KeysTestUtil.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

TScratchDir::TScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvik-keys-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    FPath = pattern;
}

TScratchDir::~TScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> AsBytes(const std::string& text) { return {text.begin(), text.end()}; }

bool Shell(const std::string& command, std::string* log) {
    const TCommandResult result = RunCommand(command + " 2>&1", {});
    if (log != nullptr) {
        *log += result.Output;
    }
    return result.ExitStatus == 0;
}

bool HaveOpenSSL() { return HaveProgram("openssl"); }

std::optional<std::vector<TVectorCase>> LoadWycheproofKeyVectors(const std::string& file) {
    if (!HaveProgram(Python)) {
        return std::nullopt;
    }
    const auto result = RunCommand(std::string(Python) + " " + SourceDir() +
                                       "/tests/security/wycheproof_keys_to_vec.py " + VectorsDir() +
                                       "/wycheproof/" + file,
                                   {});
    if (result.ExitStatus != 0) {
        ADD_FAILURE() << "converting " << file << " failed";
        return std::vector<TVectorCase>{};
    }
    return ParseVectors(result.Output);
}

}  // namespace halvik::test
