// X25519 and Ed25519 against OpenSSL (`openssl pkey` and `openssl pkeyutl`) on random keys,
// both ways: OpenSSL derives our public keys, verifies our signatures and agrees on our
// shared secrets; we verify its signatures and agree on its secrets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/ScCurve25519.h"
#include "tests/crypto/CryptoTestUtil.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// PKCS #8 and SubjectPublicKeyInfo prefixes of the raw 32-byte keys (RFC 8410).
const char* const Ed25519PrivatePrefix = "302e020100300506032b657004220420";
const char* const X25519PrivatePrefix = "302e020100300506032b656e04220420";
const char* const X25519PublicPrefix = "302a300506032b656e032100";
constexpr size_t PublicPrefixLength = 12;

class Curve25519Peer : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
        char pattern[] = "/tmp/halvik-c25519-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDir = pattern;
    }
    void TearDown() override {
        if (!FDir.empty()) {
            std::filesystem::remove_all(FDir);
        }
    }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = FDir + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Runs openssl and returns its standard output as bytes; fails the test on an error.
    std::vector<uint8_t> OpenSsl(const std::string& arguments) {
        const auto result = RunCommand("openssl " + arguments + " 2>/dev/null", {});
        EXPECT_EQ(result.ExitStatus, 0) << arguments;
        return std::vector<uint8_t>(result.Output.begin(), result.Output.end());
    }

    static std::vector<uint8_t> Der(const char* prefix, const T32Bytes& key) {
        auto der = FromHex(prefix);
        der.insert(der.end(), key.begin(), key.end());
        return der;
    }

    static T32Bytes Raw(const std::vector<uint8_t>& publicDer) {
        T32Bytes key{};
        EXPECT_EQ(publicDer.size(), PublicPrefixLength + 32);
        if (publicDer.size() == PublicPrefixLength + 32) {
            std::copy(publicDer.begin() + PublicPrefixLength, publicDer.end(), key.begin());
        }
        return key;
    }

    static T32Bytes RandomKey(uint32_t seed) {
        const auto bytes = TestBytes(32, seed);
        T32Bytes key;
        std::copy(bytes.begin(), bytes.end(), key.begin());
        return key;
    }

    std::string FDir;
};

TEST_F(Curve25519Peer, Ed25519KeysAndSignaturesAgree) {
    for (uint32_t round = 0; round < 12; ++round) {
        const T32Bytes seed = RandomKey(1000 + round);
        // openssl pkeyutl -rawin cannot read an empty file, so messages have a byte at least.
        const auto message = TestBytes(1 + round * 37, 2000 + round);
        const std::string keyFile = Write("ed.der", Der(Ed25519PrivatePrefix, seed));
        const std::string messageFile = Write("msg", message);

        const T32Bytes publicKey = Ed25519GetPublicKey(seed);
        const auto peerPublic = OpenSsl("pkey -inform DER -in " + keyFile + " -pubout -outform DER");
        EXPECT_EQ(Raw(peerPublic), publicKey) << "round " << round;

        // Ed25519 is deterministic: both signatures are the same bytes.
        const auto ours = Ed25519Sign(message, seed, publicKey);
        const auto theirs = OpenSsl("pkeyutl -sign -rawin -keyform DER -inkey " + keyFile + " -in " + messageFile);
        EXPECT_EQ(ToHex(ours), ToHex(theirs)) << "round " << round;
        EXPECT_TRUE(Ed25519Verify(message, theirs, publicKey));

        const std::string publicFile = Write("edpub.der", peerPublic);
        const std::string signatureFile = Write("sig", ours);
        const auto verdict = RunCommand("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " +
                                            publicFile + " -in " + messageFile + " -sigfile " + signatureFile,
                                        {});
        EXPECT_EQ(verdict.ExitStatus, 0) << "OpenSSL refused our signature, round " << round;
    }
}

TEST_F(Curve25519Peer, X25519SecretsAgree) {
    for (uint32_t round = 0; round < 12; ++round) {
        const T32Bytes ourPrivate = RandomKey(3000 + round);
        const T32Bytes peerPrivate = RandomKey(4000 + round);
        const std::string ourKeyFile = Write("our.der", Der(X25519PrivatePrefix, ourPrivate));
        const std::string peerKeyFile = Write("peer.der", Der(X25519PrivatePrefix, peerPrivate));

        T32Bytes basePoint{};
        basePoint[0] = 9;
        const T32Bytes ourPublic = X25519ScalarMult(ourPrivate, basePoint);
        const auto ourPublicDer = OpenSsl("pkey -inform DER -in " + ourKeyFile + " -pubout -outform DER");
        EXPECT_EQ(Raw(ourPublicDer), ourPublic) << "round " << round;
        const auto peerPublicDer = OpenSsl("pkey -inform DER -in " + peerKeyFile + " -pubout -outform DER");
        const T32Bytes peerPublic = Raw(peerPublicDer);

        // Our side with the peer's public key, and OpenSSL's side with ours (made by us).
        const T32Bytes ours = X25519ScalarMult(ourPrivate, peerPublic);
        const std::string ourPublicFile = Write("ourpub.der", Der(X25519PublicPrefix, ourPublic));
        const auto theirs = OpenSsl("pkeyutl -derive -keyform DER -inkey " + peerKeyFile +
                                    " -peerform DER -peerkey " + ourPublicFile);
        EXPECT_EQ(ToHex(std::vector<uint8_t>(ours.begin(), ours.end())), ToHex(theirs)) << "round " << round;
    }
}

}  // namespace
