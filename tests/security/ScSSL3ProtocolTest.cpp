/*
 * Checks the SSL 3.0 key derivation, record MAC and Finished code in two ways. The first test
 * feeds fixed byte patterns to a Python script and to a client-side protocol object, then compares
 * the hex of each result in the order they build on one another: master secret, key block, MACs,
 * Finished values. A server-side object with the same transcript and master secret then has to
 * accept the client's Finished. The second test needs no script and covers lengths, flags and hash
 * choices that must be refused, along with the last ones still accepted.
 */
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "security/keys/ScKeyTypes.h"
#include "security/tls/ScSSL3HandshakeLayer.h"
#include "security/tls/ScSSLExtensions.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {


// Deterministic test data, so a failure repeats exactly. The cast keeps the low eight bits, so
// values wrap: with start 3 and step 7, index 37 gives 3 + 259 = 262, stored as 6.
std::vector<uint8_t> Pattern(size_t length, uint8_t start, uint8_t step) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(start + i * step);
    }
    return bytes;
}

template <class T>
std::vector<uint8_t> Bytes(const T& value) {
    return {value.begin(), value.end()};
}

}  // namespace

// Master secret, key block, the record MAC of two records in a row and both Finished
// values of the SSL 3.0 version object against an independent hashlib computation
// (tests/security/ssl3_reference.py), for an MD5 and a SHA-1 suite.
TEST(Ssl3Protocol, MatchesIndependentComputation) {
    if (!HaveProgram(Python)) {
        GTEST_SKIP() << Python << " is not installed";
    }
    struct TCase {
        const char* Name;
        TScSSLCipherAlgorithm Suite;
        const char* MacHash;
        // In bytes, passed to the script as decimal text. The stream suite's 0 means both IV parts
        // are empty and add nothing to the joined key block.
        size_t KeyLength, IVLength;
    };
    const TCase cases[] = {
        {"Sha1Cbc", caRSA_AES_128_CBC_SHA, "sha1", 16, 16},
        {"Sha1Cbc256", caRSA_AES_256_CBC_SHA, "sha1", 32, 16},
        {"Md5Stream", caRSA_RC4_128_MD5, "md5", 16, 0},
    };
    const auto premaster = Pattern(48, 3, 7);
    const auto clientRandom = Pattern(32, 0x10, 3);
    const auto serverRandom = Pattern(32, 0xA0, 5);
    const auto transcript = Pattern(300, 1, 11);
    const auto fragment = Pattern(37, 0x55, 1);
    // Client random first, then server random, 64 bytes in all. The same buffer goes to the master
    // secret, the key block and the cipher suite calls.
    std::vector<uint8_t> randoms(clientRandom);
    randoms.insert(randoms.end(), serverRandom.begin(), serverRandom.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto reference = RunCommand(std::string(Python) + " " + SourceDir() + "/tests/security/ssl3_reference.py " +
                                              ToHex(premaster) + " " + ToHex(clientRandom) + " " + ToHex(serverRandom) +
                                              " " + ToHex(transcript) + " " + c.MacHash + " " +
                                              std::to_string(c.KeyLength) + " " + std::to_string(c.IVLength) + " 23 " +
                                              ToHex(fragment),
                                          {});
        ASSERT_EQ(reference.ExitStatus, 0) << reference.Output;
        std::istringstream lines(reference.Output);
        std::string master, block, macs, clientFinished, serverFinished;
        // The order must match what the script prints. A missing word leaves its string empty, so
        // the comparison with it fails.
        lines >> master >> block >> macs >> clientFinished >> serverFinished;

        TSsl3HandshakeProtocol protocol(ceClient, c.Suite);
        protocol.AddToTranscript(transcript);
        protocol.ComputeMasterSecret(premaster, randoms, false);
        EXPECT_EQ(ToHex(protocol.MasterSecret()), master);
        const auto keys = protocol.DeriveKeyBlock(randoms);
        std::vector<uint8_t> joined;
        // Both MAC secrets, then both keys, then both IVs: joined this way the parts must
        // reproduce the block exactly, so a client/server swap or a wrong length shows up.
        for (const auto* part : {&keys.ClientMac, &keys.ServerMac, &keys.ClientKey, &keys.ServerKey, &keys.ClientIV,
                                 &keys.ServerIV}) {
            joined.insert(joined.end(), part->begin(), part->end());
        }
        EXPECT_EQ(ToHex(joined), block);

        // The client's write MAC: each record starts again with the secret and pad_1.
        auto direction = protocol.CreateCipherSuite(cpLocal, randoms);
        ASSERT_NE(direction.Mac, nullptr);
        std::vector<uint8_t> both;
        for (uint8_t sequence = 0; sequence < 2; ++sequence) {
            // Eight bytes of big-endian sequence number, the content type 23 also given to the
            // script, and a two-byte length. For the 37-byte fragment the length is 0, 37; the
            // high byte can stay 0 only while the fragment is under 256 bytes. Unlike the TLS MAC
            // input, there is no version field.
            std::array<uint8_t, 11> header{0, 0, 0, 0, 0, 0, 0, sequence, 23, 0, static_cast<uint8_t>(fragment.size())};
            direction.Mac->Initialize();
            direction.Mac->TransformBlock(header);
            direction.Mac->TransformBlock(fragment);
            std::vector<uint8_t> digest(direction.Mac->GetHashSize());
            direction.Mac->Final(digest);
            both.insert(both.end(), digest.begin(), digest.end());
        }
        EXPECT_EQ(ToHex(both), macs);

        EXPECT_EQ(ToHex(protocol.ComputeFinished(ceClient)), clientFinished);
        EXPECT_EQ(ToHex(protocol.ComputeFinished(ceServer)), serverFinished);
        // The server end checks the client's Finished with the client's sender.
        TSsl3HandshakeProtocol server(ceServer, c.Suite);
        server.AddToTranscript(transcript);
        // The master secret is handed over directly, so this end needs neither premaster nor
        // randoms.
        server.SetMasterSecret(protocol.MasterSecret());
        EXPECT_NO_THROW(server.VerifyFinished(Hex(clientFinished)));
    }
}

// The limits: 416 expansion bytes and no more, read across calls; a Finished of a TLS
// length (12 bytes) is decode_error; an extended master secret's session hash (32 bytes,
// not the 64 random bytes) is refused; the MACs take only MD5 and SHA-1 with a secret.
TEST(Ssl3Protocol, Limits) {
    const auto randoms = Pattern(64, 9, 1);
    TSsl3DeriveBytes expansion(Pattern(48, 1, 1), randoms, true);
    std::vector<uint8_t> out(400);
    expansion.GetBytes(out);
    // 400 + 16 reaches exactly 416, so this read must still succeed and the single byte after it
    // must fail.
    std::vector<uint8_t> rest(16);
    EXPECT_NO_THROW(expansion.GetBytes(rest));
    std::vector<uint8_t> one(1);
    EXPECT_EQ(ErrorOf([&] { expansion.GetBytes(one); }), seSsl3PseudoRandomError);

    // The halves swap when the server's random comes first.
    TSsl3DeriveBytes clientFirst(Pattern(48, 1, 1), randoms, true);
    TSsl3DeriveBytes serverFirst(Pattern(48, 1, 1), randoms, false);
    std::vector<uint8_t> a(16), b(16);
    clientFirst.GetBytes(a);
    serverFirst.GetBytes(b);
    EXPECT_NE(a, b);

    TSsl3HandshakeProtocol protocol(ceServer, caRSA_AES_128_CBC_SHA);
    // 32 bytes with the flag off is refused for its length; the next call has the right 64 bytes
    // and is refused for the flag alone.
    EXPECT_EQ(ErrorOf([&] { protocol.ComputeMasterSecret(Pattern(48, 1, 1), Pattern(32, 1, 1), false); }),
              seInvalidInputArgs);
    EXPECT_EQ(ErrorOf([&] { protocol.ComputeMasterSecret(Pattern(48, 1, 1), randoms, true); }), seInvalidInputArgs);
    // Valid arguments work after the two refusals, and give the object a master secret before
    // VerifyFinished is called.
    protocol.ComputeMasterSecret(Pattern(48, 1, 1), randoms, false);
    protocol.AddToTranscript(Pattern(100, 1, 1));
    // Caught by hand because the check is on the alert the exception carries. An SSL 3.0 Finished
    // is 36 bytes, an MD5 and a SHA-1 digest together.
    try {
        protocol.VerifyFinished(Pattern(12, 1, 1));
        ADD_FAILURE() << "a 12-byte Finished was taken";
    } catch (const EScProtocolError& e) {
        EXPECT_EQ(e.Alert(), adDecodeError);
    }

    // The secret is non-empty here, so only the hash can be the reason; the next line has an
    // accepted hash and an empty secret.
    EXPECT_EQ(ErrorOf([] { TSsl3RecordMAC(haSHA2_256, std::vector<uint8_t>(20, 1)); }), seInvalidInputArgs);
    EXPECT_EQ(ErrorOf([] { TSsl3RecordMAC(haSHA1, std::vector<uint8_t>{}); }), seInvalidInputArgs);
}
