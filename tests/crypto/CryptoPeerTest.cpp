// Differential tests: sccrypt against independent implementations (coreutils, openssl)
// on pseudo-random inputs from fixed seeds, and sccrypt's argument handling. openssl enc
// takes keys of the cipher's default length only, so variable-length keys are covered
// by the vector tests instead.
#include <gtest/gtest.h>

#include "tests/crypto/CryptoTestUtil.h"

using namespace halvik::test;

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    return ToHex(bytes);
}

// Serves two uses: taking the program out of a command line ("openssl dgst ..." gives "openssl")
// and the digest out of a "<hex>  -" line. Without a space or newline, find_first_of gives npos
// and substr returns the whole text.
std::string FirstWord(const std::string& text) {
    const auto end = text.find_first_of(" \n");
    return text.substr(0, end);
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Lengths around block boundaries plus a few larger ones.
const size_t Lengths[] = {0, 1, 56, 64, 111, 128, 129, 65537};

void RequirePeers(const std::vector<std::string>& programs) {
    for (const auto& program : programs) {
        if (!HaveProgram(program)) {
            GTEST_SKIP() << program << " is not installed";
        }
    }
}

struct THashPeer {
    const char* Algorithm;  // sccrypt name
    const char* Peer;       // command printing "<hex> ..."
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter; without it a failure would show the struct's raw bytes.
void PrintTo(const THashPeer& c, std::ostream* os) {
    *os << c.Algorithm << " vs " << c.Peer;
}

// The md4 row names the default provider too, because asking openssl for any provider explicitly
// stops the default one from loading by itself. Its -r option prints the digest first, as the
// coreutils tools do, so FirstWord works on every row.
const THashPeer HashPeers[] = {
    {"md5", "md5sum"},       {"sha1", "sha1sum"},
    {"sha224", "sha224sum"}, {"sha256", "sha256sum"},
    {"sha384", "sha384sum"}, {"sha512", "sha512sum"},
    {"blake2b512", "b2sum"}, {"md4", "openssl dgst -md4 -provider legacy -provider default -r"},
};

class HashPeer : public testing::TestWithParam<THashPeer> {};

// Pipes the same bytes through both programs and compares the hex digests. The seed moves on with
// each length, so inputs differ between lengths yet repeat from run to run.
TEST_P(HashPeer, DigestsAgreeOnRandomInputs) {
    const auto& c = GetParam();
    if (!HaveProgram(SccryptPath())) {
        GTEST_SKIP() << "sccrypt is not built";
    }
    RequirePeers({FirstWord(c.Peer)});
    uint32_t seed = 100;
    for (size_t length : Lengths) {
        const auto input = TestBytes(length, seed++);
        const auto ours = RunCommand(SccryptPath() + " hash " + c.Algorithm, input);
        const auto theirs = RunCommand(c.Peer, input);
        ASSERT_EQ(ours.ExitStatus, 0);
        ASSERT_EQ(theirs.ExitStatus, 0) << c.Peer;
        EXPECT_EQ(Trimmed(ours.Output), FirstWord(theirs.Output))
            << c.Algorithm << " over " << length << " bytes";
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so other characters are
// dropped. The algorithm and program together keep them unique, as in "md4_openssl".
INSTANTIATE_TEST_SUITE_P(Coreutils, HashPeer, testing::ValuesIn(HashPeers), [](const auto& info) {
    std::string name = std::string(info.param.Algorithm) + "_" + FirstWord(info.param.Peer);
    std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)) && ch != '_'; });
    return name;
});

TEST(HmacPeer, MacsAgreeWithOpensslMac) {
    RequirePeers({"openssl", SccryptPath()});
    uint32_t seed = 200;
    for (const char* digest : {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"}) {
        // HMAC hashes a key longer than the digest's block before using it. Blocks are 64 bytes up
        // to sha256 and 128 for sha384 and sha512, so 64 and 65 straddle the first limit and 129
        // passes the second.
        for (size_t keyLength : {size_t{0}, size_t{64}, size_t{65}, size_t{129}}) {
            const auto key = Hex(TestBytes(keyLength, seed++));
            const auto input = TestBytes(keyLength * 3 + 1, seed++);
            // The quotes keep the empty key as an argument of its own; unquoted, the shell would
            // drop it.
            const auto ours = RunCommand(SccryptPath() + " hmac " + digest + " '" + key + "'", input);
            const auto theirs = RunCommand(
                std::string("openssl mac -digest ") + digest + " -macopt hexkey:" + key + " HMAC", input);
            ASSERT_EQ(ours.ExitStatus, 0);
            ASSERT_EQ(theirs.ExitStatus, 0);
            std::string expected = Trimmed(theirs.Output);
            // openssl mac prints upper-case hex, so it is lowered before the comparison.
            std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
            EXPECT_EQ(Trimmed(ours.Output), expected) << digest << " key " << keyLength;
        }
    }
}

struct TCipherPeer {
    const char* Name;  // openssl enc and sccrypt name
    size_t KeyLength;
    size_t IVLength;   // 0: no IV
    size_t BlockSize;  // inputs are whole blocks (no padding on either side)
    bool Legacy;       // needs openssl's legacy provider
};

void PrintTo(const TCipherPeer& c, std::ostream* os) {
    *os << c.Name;
}

const TCipherPeer CipherPeers[] = {
    {"aes-128-ecb", 16, 0, 16, false}, {"aes-192-cbc", 24, 16, 16, false}, {"aes-256-cbc", 32, 16, 16, false},
    {"aes-128-ctr", 16, 16, 1, false}, {"aes-256-ctr", 32, 16, 1, false},  {"des-ede3-cbc", 24, 8, 8, false},
    {"des-ede-cbc", 16, 8, 8, true},   {"des-cbc", 8, 8, 8, true},         {"bf-cbc", 16, 8, 8, true},
    {"bf-ecb", 16, 0, 8, true},        {"cast5-cbc", 16, 8, 8, true},      {"cast5-ecb", 16, 0, 8, true},
    {"rc2-cbc", 16, 8, 8, true},       {"rc2-40-cbc", 5, 8, 8, true},      {"rc2-64-cbc", 8, 8, 8, true},
    {"rc4", 16, 0, 1, true},
};

class CipherPeer : public testing::TestWithParam<TCipherPeer> {};

TEST_P(CipherPeer, EncryptionAgreesAndDecryptionRestores) {
    const auto& c = GetParam();
    RequirePeers({"openssl", SccryptPath()});
    // Each round draws three seeds, for key, IV and input. A 16-byte key starts at 316 and its
    // second round at 319.
    uint32_t seed = 300 + static_cast<uint32_t>(c.KeyLength);
    for (size_t blocks : {size_t{1}, size_t{3}, size_t{1025}}) {
        // Ciphers with block size 1 get 13 bytes per step, so their inputs are 13, 39 and 13325
        // bytes and end inside a 16-byte counter block. With 16-byte blocks the lengths are 16, 48
        // and 16400, whole blocks as -nopad requires.
        const size_t length = blocks * c.BlockSize * (c.BlockSize == 1 ? 13 : 1);
        const auto key = Hex(TestBytes(c.KeyLength, seed++));
        const auto iv = Hex(TestBytes(c.IVLength, seed++));
        const auto input = TestBytes(length, seed++);
        std::string peer = std::string("openssl enc -") + c.Name + " -nopad -K " + key;
        if (c.IVLength > 0) {
            peer += " -iv " + iv;
        }
        if (c.Legacy) {
            peer += " -provider legacy -provider default";
        }
        // Turns openssl's raw output into one unbroken hex string. Without -v, od would shorten
        // repeated lines to "*". The pipeline's exit status is that of tr, so an openssl failure
        // shows up as a text mismatch below, not as a status.
        const auto theirs = RunCommand(peer + " | od -An -tx1 -v | tr -d ' \\n'", input);
        // The separating space belongs to the optional part, so a cipher without an IV gets no
        // extra argument.
        const std::string ivArg = c.IVLength > 0 ? " " + iv : "";
        const auto ours = RunCommand(SccryptPath() + " enc " + c.Name + " " + key + ivArg, input);
        ASSERT_EQ(ours.ExitStatus, 0);
        EXPECT_EQ(Trimmed(ours.Output), Trimmed(theirs.Output)) << c.Name << " over " << length << " bytes";
        // Decrypts our own ciphertext: enc printed hex, dec reads raw bytes and prints hex again,
        // hence FromHex on the way in and Hex(input) in the comparison.
        const auto back =
            RunCommand(SccryptPath() + " dec " + c.Name + " " + key + ivArg, FromHex(Trimmed(ours.Output)));
        EXPECT_EQ(Trimmed(back.Output), Hex(input));
    }
}

// Dashes are not allowed in test names and become underscores: "aes-128-ecb" with a 16-byte key is
// "aes_128_ecb_16".
INSTANTIATE_TEST_SUITE_P(OpensslEnc, CipherPeer, testing::ValuesIn(CipherPeers), [](const auto& info) {
    std::string name = std::string(info.param.Name) + "_" + std::to_string(info.param.KeyLength);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

struct TBadArgumentCase {
    const char* Name;
    const char* Arguments;
};

void PrintTo(const TBadArgumentCase& c, std::ostream* os) {
    *os << c.Name;
}

// The length rows keep the other arguments well formed, so only one thing is wrong: WrongKeyLength
// has a 2-byte key beside a full 16-byte IV, and WrongIVLength has an IV of 17 bytes, one too
// many. ShortChachaNonce gives 5 bytes where the cipher takes 12.
const TBadArgumentCase BadArguments[] = {
    {"NoCommand", ""},
    {"UnknownCommand", "frobnicate"},
    {"UnknownHash", "hash sha3"},
    {"MissingHash", "hash"},
    {"OddKeyHex", "hmac sha256 abc"},
    {"NonHexKey", "hmac sha256 zz"},
    {"UnknownCipher", "enc aes-512-cbc 00 00"},
    {"WrongKeyLength", "enc aes-128-cbc 0011 00112233445566778899aabbccddeeff"},
    {"WrongIVLength", "enc aes-128-cbc 00112233445566778899aabbccddeeff 0011223344556677889900112233445566"},
    {"ShortChachaNonce",
     "aead chacha20-poly1305 "
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f 0001020304 00"},
    {"AeadMissingAad", "aead aes-128-gcm 00112233445566778899aabbccddeeff 001122334455667788990011"},
};

class SccryptArguments : public testing::TestWithParam<TBadArgumentCase> {};

TEST_P(SccryptArguments, BadArgumentExitsWithTwoAndAMessage) {
    if (!HaveProgram(SccryptPath())) {
        GTEST_SKIP() << "sccrypt is not built";
    }
    // The arguments go through the shell unquoted, so a row's spaces separate them. Redirecting
    // stderr puts the message into the captured output whichever stream it was written to.
    const auto result = RunCommand(SccryptPath() + " " + GetParam().Arguments + " 2>&1", {});
    EXPECT_EQ(result.ExitStatus, 2);
    EXPECT_NE(result.Output.find("sccrypt: "), std::string::npos) << result.Output;
}

INSTANTIATE_TEST_SUITE_P(Sccrypt, SccryptArguments, testing::ValuesIn(BadArguments),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(SccryptAead, MatchesThePublishedVectors) {
    if (!HaveProgram(SccryptPath())) {
        GTEST_SKIP() << "sccrypt is not built";
    }
    for (const auto& v : ReadVectorFile(CryptoDataPath("aead.vec"))) {
        // The section name tells the two AEAD families apart, and within AES-GCM the key length
        // picks the variant: 16 bytes means aes-128-gcm, any other length aes-256-gcm.
        const std::string name = v.Section == "AES-GCM"
                                     ? (v.Bytes("Key").size() == 16 ? "aes-128-gcm" : "aes-256-gcm")
                                     : "chacha20-poly1305";
        // The quotes matter for vectors with an empty AAD, which must still arrive as an argument;
        // leaving it out is an error, as the AeadMissingAad row expects.
        const auto result = RunCommand(SccryptPath() + " aead " + name + " '" + v.Text("Key") + "' '" +
                                           v.Text("IV") + "' '" + v.Text("AAD") + "'",
                                       v.Bytes("In"));
        EXPECT_EQ(result.ExitStatus, 0) << "line " << v.Line;
        // The tool prints ciphertext and tag as one hex string, so the expected value joins the
        // two vector fields in that order.
        EXPECT_EQ(Trimmed(result.Output), v.Text("Out") + v.Text("Tag")) << "line " << v.Line;
    }
}

}  // namespace
