// Our SSH key files read by the peers: Ed25519 keys as OpenSSH files (every cipher, with
// and without password) by ssh-keygen -y, IETF SSH2 RSA and DSA keys by puttygen, and the
// public forms by ssh-keygen -l and -i.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ScRNG.h"
#include "security/keys/ScKey.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;
using test::AsBytes;
using test::Shell;

std::string SSHFile(const std::string& name) { return test::SourceDir() + "/tests/data/ssh/" + name; }

// "type base64" of a one-line public key (the comment dropped).
std::string TypeAndBlob(const std::string& line) {
    const size_t first = line.find(' ');
    const size_t second = line.find_first_of(" \r\n", first + 1);
    return line.substr(0, second);
}

std::string OurLine(const TScKey& key) {
    const TSecureBytes line = key.ExportTo(true, kfDefault);
    return TypeAndBlob(std::string(line.begin(), line.end()));
}

std::string MinimalHex(std::span<const uint8_t> bytes) {
    std::string hex = test::ToHex(bytes);
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

// The line of `puttygen -O text` that names the private value: d of RSA, ECDSA and EdDSA
// (the Ed25519 seed as a little-endian integer), x of DSA.
std::string PrivateValueLine(const TScKey& key) {
    switch (key.GetAlgorithm()) {
        case aaRSA:
            return "private_exponent=0x" + MinimalHex(key.GetRSAData().D.GetBytes()) + "\n";
        case aaDSA:
            return "private_x=0x" + MinimalHex(key.GetDSAData().X.GetBytes()) + "\n";
        default: {
            const TScECData ec = key.GetECData();
            Bytes d(ec.D.begin(), ec.D.end());
            if (ec.Curve == x25519) {
                std::reverse(d.begin(), d.end());
            }
            return "private_exponent=0x" + MinimalHex(d) + "\n";
        }
    }
}

class SSHKeyPeers : public testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveProgram("ssh-keygen") || !test::HaveProgram("puttygen")) {
            GTEST_SKIP() << "ssh-keygen or puttygen is not installed";
        }
        test::WriteFileBytes(Dir.File("pw"), AsBytes("pw\n"));
    }
    bool Run(const std::string& command, std::string& output) {
        output.clear();
        const bool ok = Shell("cd " + Dir.Path() + " && " + command, &output);
        if (!ok) {
            ADD_FAILURE() << command << ":\n" << output;
        }
        return ok;
    }
    test::TScratchDir Dir;
};

// Ed25519 keys: the fixture and one of a random seed (PKCS#8 with the Ed25519 OID).
std::vector<std::shared_ptr<TScKey>> Ed25519Keys() {
    auto fixture = TScKey::Create();
    fixture->ImportFromFile(SSHFile("ed25519256.key"));
    Bytes pkcs8 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                   0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    Bytes seed(32);
    DefaultKeyRandom().Random(seed);
    pkcs8.insert(pkcs8.end(), seed.begin(), seed.end());
    auto fresh = TScKey::Create();
    fresh->ImportFrom(pkcs8);
    return {fixture, fresh};
}

TEST_F(SSHKeyPeers, SshKeygenReadsOurEd25519Files) {
    struct TCase {
        const char* Password;
        TScSymmetricAlgorithm Cipher;
    };
    const TCase cases[] = {
        {"", saAES256_ctr},      {"pw", saAES256_ctr}, {"pw", saAES192_ctr},
        {"pw", saAES128_ctr},    {"pw", saAES256_cbc}, {"pw", saAES128_cbc},
        {"pw", saTripleDES_cbc},
    };
    for (const auto& key : Ed25519Keys()) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.Cipher));
            key->ExportToFile(Dir.File("ed"), false, kfDefault, c.Password, {}, c.Cipher);
            std::string output;
            ASSERT_TRUE(Run(std::string("ssh-keygen -y -P '") + c.Password + "' -f ed", output));
            EXPECT_EQ(TypeAndBlob(output), OurLine(*key));
            // puttygen reads them too (it knows only the AES-256 ciphers of OpenSSH files).
            if (c.Cipher != saAES256_ctr && c.Cipher != saAES256_cbc) {
                continue;
            }
            ASSERT_TRUE(Run(std::string("puttygen ed -L ") + (*c.Password ? "--old-passphrase pw" : ""), output));
            EXPECT_EQ(TypeAndBlob(output), OurLine(*key));
        }
    }
}

TEST_F(SSHKeyPeers, PuttygenReadsOurIETFFiles) {
    TScKey rsa;
    rsa.Generate(aaRSA, 1024);
    TScKey dsa;
    dsa.ImportFromFile(SSHFile("dsa1024-pem.key"));
    TScKey rsaFixture;
    rsaFixture.ImportFromFile(SSHFile("rsa2048.key"));
    for (const TScKey* key : {&rsa, &dsa, &rsaFixture}) {
        for (const char* password : {"", "pw"}) {
            SCOPED_TRACE(std::string(key == &dsa ? "dsa" : "rsa") + " password '" + password + "'");
            key->ExportToFile(Dir.File("k.ietf"), false, kfIETF, password, "made here", saTripleDES_cbc);
            std::string output;
            ASSERT_TRUE(Run(std::string("puttygen k.ietf -L ") + (*password ? "--old-passphrase pw" : ""), output));
            EXPECT_EQ(TypeAndBlob(output), OurLine(*key));
            ASSERT_TRUE(Run(std::string("puttygen k.ietf -O text ") + (*password ? "--old-passphrase pw" : ""), output));
            EXPECT_NE(output.find(PrivateValueLine(*key)), std::string::npos) << output;
        }
    }
}

TEST_F(SSHKeyPeers, SshKeygenReadsOurPublicKeys) {
    for (const char* name : {"rsa3072.key", "dsa1024-pem.key", "ecdsa521.key", "ed25519256.key"}) {
        SCOPED_TRACE(name);
        TScKey key;
        key.ImportFromFile(SSHFile(name));
        key.ExportToFile(Dir.File("k.pub"), true, kfDefault, {}, "our comment");
        std::string ours;
        std::string theirs;
        ASSERT_TRUE(Run("ssh-keygen -lf k.pub -E sha256", ours));
        ASSERT_TRUE(Run("ssh-keygen -lf " + SSHFile(std::string(name) + ".pub") + " -E sha256", theirs));
        EXPECT_EQ(ours.substr(0, ours.find(' ', ours.find(' ') + 1)),
                  theirs.substr(0, theirs.find(' ', theirs.find(' ') + 1)));
        EXPECT_NE(ours.find("our comment"), std::string::npos) << ours;

        key.ExportToFile(Dir.File("k.rfc"), true, kfIETF, {}, "rfc comment");
        ASSERT_TRUE(Run("ssh-keygen -i -m RFC4716 -f k.rfc", ours));
        EXPECT_EQ(TypeAndBlob(ours), OurLine(key));
    }
}

// Every PuTTY and IETF fixture: the private value we read is the one puttygen reads.
TEST_F(SSHKeyPeers, PuttygenDumpsTheValuesWeRead) {
    std::ifstream in(SSHFile("keys.txt"));
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string file;
        std::string password;
        std::getline(fields, file, '|');
        std::getline(fields, password, '|');
        if (!file.ends_with(".ppk") && !file.ends_with(".ietf")) {
            continue;
        }
        SCOPED_TRACE(file);
        password = password == "-" ? "" : password;
        test::WriteFileBytes(Dir.File("filepw"), AsBytes(password + "\n"));
        TScKey key;
        key.ImportFromFile(SSHFile(file), password);
        std::string output;
        ASSERT_TRUE(Run("puttygen " + SSHFile(file) + " -O text --old-passphrase filepw", output));
        EXPECT_NE(output.find(PrivateValueLine(key)), std::string::npos) << output;
        ++count;
    }
    EXPECT_GE(count, 20);
}

}  // namespace
}  // namespace halvik
