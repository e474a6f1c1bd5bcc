#pragma once

// Helpers of the key tests: a scratch folder, openssl on files, hex.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "security/keys/ScKey.h"
#include "tests/support/VectorFile.h"

namespace halvik::test {

// A fresh folder under the system temporary folder, removed with everything in it when the
// object dies.
class TScratchDir {
public:
    TScratchDir();
    ~TScratchDir();
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);
std::vector<uint8_t> AsBytes(const std::string& text);
// The names of the files in a folder, sorted.
std::vector<std::string> FilesIn(const std::string& dir);

// Runs a shell command (stdout and stderr captured); true when it exits with 0. The
// output is appended to log when given.
bool Shell(const std::string& command, std::string* log = nullptr);

bool HaveOpenSSL();


// A Wycheproof file of tests/data/vectors/wycheproof in the vector format, converted by
// tests/security/wycheproof_keys_to_vec.py; nothing when python3 is missing (the caller
// skips), no cases (and a failure) when the conversion fails.
std::optional<std::vector<TVectorCase>> LoadWycheproofKeyVectors(const std::string& file);

// A suite of tests against the openssl command. The files they work on are made once per
// suite, by the shell command TSuite::PrepareCommand(folder), in a scratch folder; the
// tests skip when openssl is missing and fail when the files could not be made.
template <class TSuite>
class TOpenSSLSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveOpenSSL()) {
            return;
        }
        Dir = std::make_unique<TScratchDir>();
        std::string log;
        Ready = Shell(TSuite::PrepareCommand(Dir->Path()), &log);
        if (!Ready) {
            std::cerr << log;
        }
    }
    static void TearDownTestSuite() { Dir.reset(); }
    void SetUp() override {
        if (!HaveOpenSSL()) {
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(Ready);
    }

    static std::string F(const std::string& name) { return Dir->File(name); }
    static std::shared_ptr<TScKey> Load(const std::string& name) {
        auto key = TScKey::Create();
        key->ImportFromFile(F(name));
        return key;
    }
    // Runs openssl in the suite's folder; its output goes to output when given, else to
    // stderr on failure.
    static bool OpenSSL(const std::string& args, std::string* output = nullptr) {
        std::string log;
        const bool ok = Shell("cd " + Dir->Path() + " && openssl " + args, &log);
        if (output != nullptr) {
            *output = log;
        } else if (!ok) {
            std::cerr << "openssl " << args << ":\n" << log;
        }
        return ok;
    }

    static inline std::unique_ptr<TScratchDir> Dir;
    static inline bool Ready = false;
};

}  // namespace halvik::test
