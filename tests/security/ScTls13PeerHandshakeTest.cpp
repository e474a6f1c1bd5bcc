/*
 * Plays the client's side of a TLS handshake by hand against openssl s_server, so that key
 * schedule and signature checks are measured against another implementation. A hello is built
 * field by field and handed to a Python helper, which returns the server's certificate and raw
 * records for the tests to take apart. The TLS 1.3 test derives the server's keys from both hellos
 * and decrypts its flight; the TLS 1.2 test reads a flight in clear and checks one signature over
 * both randoms. In TLS 1.3 the order of transcript additions matters, as each secret and check
 * covers exactly the messages before it.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "crypto/ScRNG.h"
#include "security/tls/ScHandshakeProtocol.h"
#include "security/tls/ScReceiveBuffer.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScCertificate.h"
#include "security/tls/ScSSLTypes.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

struct TGroupCase {
    const char* Name;  // openssl's group name
    uint16_t Group;
};

const TGroupCase kGroups[] = {
    {"X25519", 29}, {"P-256", 23}, {"P-384", 24}, {"P-521", 25}, {"ffdhe2048", 0x0100}, {"ffdhe3072", 0x0101},
};

// Both members must come from the same ClientHello call: the shared secret fits only if the key
// pair in Share is the one whose public half is in Bytes.
struct THello {
    std::vector<uint8_t> Bytes;
    TTLSKeyShareExtension Share;  // a copy of the written one, with our key pair
};

// Our ClientHello: TLS 1.3 only, TLS_AES_128_GCM_SHA256, one key share of the group, with
// GREASE in the extensions, the groups and the shares (one value for the groups and the
// shares: a peer refuses a share whose group the hello does not list).
THello ClientHello(IScRandom& random, uint16_t group) {
    THandshakeMessage hello;
    hello.Init(htClientHello);
    hello.WriteWord(0x0303);
    std::vector<uint8_t> clientRandom(32);
    random.Random(clientRandom);
    hello.WriteBytes(clientRandom);
    hello.WriteByte(0);  // no legacy session id
    hello.WriteBytes16(std::vector<uint8_t>{0x13, 0x01});
    hello.WriteBytes8(std::vector<uint8_t>{0});
    TTLSHelloExtensions list;
    list.Add(std::make_unique<TTLSGreaseExtension>(TTLSGreaseExtension::RandomValue(random)));
    auto versions = std::make_unique<TTLSSupportedVersionsExtension>();
    versions->Versions = {spTls13};
    list.Add(std::move(versions));
    auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
    groups->Codes = {group};
    const uint16_t greaseGroup = TTLSGreaseExtension::RandomValue(random);
    groups->Grease = greaseGroup;
    list.Add(std::move(groups));
    auto schemes = std::make_unique<TTLSSignatureAlgorithmsExtension>();
    schemes->Codes = {0x0804, 0x0805, 0x0806, 0x0403, 0x0503};
    list.Add(std::move(schemes));
    auto shares = std::make_unique<TTLSKeyShareExtension>();
    shares->Grease = greaseGroup;
    shares->AddGroup(group, random);
    // The list takes ownership below but the object stays where it is, so this pointer holds until
    // list is destroyed; the return copies the share before that.
    const auto* share = shares.get();
    list.Add(std::move(shares));
    list.WriteToMessage(hello, false);
    hello.WriteHeader();
    return {{hello.WithHeader().begin(), hello.WithHeader().end()}, *share};
}

// What openssl s_server answered (tls13_server_answer.py): its certificate and every byte
// it sent; Failed says why there is none.
struct TServerAnswer {
    std::shared_ptr<TScCertificate> Certificate;
    std::vector<uint8_t> Bytes;
    std::string Failed;
};

// Passes the hello to the helper as hex on standard input. The first line of the output is the
// certificate in hex, the rest the server's bytes in hex. The arguments go into the command
// unquoted, so "P-256 -tls1_2" arrives as two words.
TServerAnswer AskOpenssl(std::span<const uint8_t> hello, const std::string& arguments) {
    const std::string helloHex = ToHex(hello);
    const auto result =
        RunCommand("/usr/bin/python3 '" + SourceDir() + "/tests/security/tls13_server_answer.py' " + arguments,
                   std::span(reinterpret_cast<const uint8_t*>(helloHex.data()), helloHex.size()));
    const auto newline = result.Output.find('\n');
    // Must come before the output is split: without a newline there is no certificate line, and
    // newline + 1 would wrap round to 0.
    if (result.ExitStatus != 0 || newline == std::string::npos) {
        return {nullptr, {}, result.Output};
    }
    auto certificate = TScCertificate::Create();
    certificate->ImportFrom(Hex(result.Output.substr(0, newline)));
    return {std::move(certificate), Hex(result.Output.substr(newline + 1)), {}};
}

}  // namespace

class Tls13Peer : public testing::TestWithParam<TGroupCase> {};

// openssl s_server answers our hello (tests/security/tls13_server_answer.py): with our key
// share's secret the key schedule opens the server's encrypted flight, whose
// CertificateVerify (RSA-PSS, openssl's) and Finished verify over our transcript.
TEST_P(Tls13Peer, KeyShareOpensTheServerFlight) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const auto& c = GetParam();
    // The low byte of the group code is the seed, which makes each case repeatable. The six stay
    // distinct: 29, 23, 24, 25, then 0 and 1 for 0x0100 and 0x0101.
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{static_cast<uint8_t>(c.Group)});
    const auto [hello, share] = ClientHello(*random, c.Group);
    const auto server = AskOpenssl(hello, c.Name);
    ASSERT_TRUE(server.Failed.empty()) << server.Failed;
    const auto& certificate = server.Certificate;
    const auto& answer = server.Bytes;

    // Records in clear (ServerHello, a compatibility change_cipher_spec) and the rest.
    std::vector<uint8_t> serverHello, encrypted;
    // Walks the records by their five-byte header: type, two version bytes, then the length, high
    // byte first (0x01 0x2C is 300). A record cut short fails the test instead of being read past
    // the end.
    for (size_t pos = 0; pos + 5 <= answer.size();) {
        const size_t length = (size_t{answer[pos + 3]} << 8) | answer[pos + 4];
        ASSERT_LE(pos + 5 + length, answer.size());
        ASSERT_NE(answer[pos], 21) << "alert " << int(answer[pos + 6]) << " to " << ToHex(hello);
        // A handshake record in clear is kept without its header, since only the message joins the
        // transcript. Encrypted records keep theirs because the record layer reads them whole. A
        // change_cipher_spec (20) matches neither branch and is dropped.
        if (answer[pos] == 22) {
            serverHello.assign(answer.begin() + pos + 5, answer.begin() + pos + 5 + length);
        } else if (answer[pos] == 23) {
            encrypted.insert(encrypted.end(), answer.begin() + pos, answer.begin() + pos + 5 + length);
        }
        pos += 5 + length;
    }
    ASSERT_FALSE(serverHello.empty());
    ASSERT_FALSE(encrypted.empty());
    auto message = THandshakeMessage::CreateFrom(serverHello, 0);
    ASSERT_EQ(message.MessageType(), htServerHello);
    message.SkipBytes(2 + 32);
    // The length byte is read first, then that many bytes of the echoed session id are skipped.
    message.SkipBytes(message.ReadByte());
    EXPECT_EQ(message.ReadWord(), 0x1301);
    message.ReadByte();
    TTLSHelloExtensions extensions;
    extensions.ParseFromMessage(message, false);
    ASSERT_NE(extensions.Find<TTLSKeyShareExtension>(), nullptr);
    const auto& serverShare = extensions.Find<TTLSKeyShareExtension>()->Entries.front();
    ASSERT_EQ(serverShare.Group, c.Group);

    TTls13HandshakeProtocol client(ceClient, caAES_128_GCM_SHA256);
    // Both hellos have to be in the transcript before the handshake secrets are computed, because
    // those are derived from its hash. The early secret gets empty input, as the hello offers no
    // pre-shared key.
    client.AddToTranscript(hello);
    client.AddToTranscript(serverHello);
    client.ComputeEarlySecret({});
    client.ComputeHandshakeSecrets(share.SharedSecret(c.Group, serverShare.KeyExchange));
    auto keys = client.CreateCipherSuite(cpRemote, {});
    TRecordLayer reader(*random);
    reader.SetProtocol(spTls13);
    reader.SetRemoteCipher(std::move(keys.Cipher), keys.IV, nullptr);
    TRecordSink sink;
    reader.SetHandshakeRecords(&sink);
    TRecordMessage input;
    TReceiveBuffer receive(16384);
    const auto outcome = FeedRecords(reader, input, receive, encrypted);
    ASSERT_FALSE(outcome.Failed) << outcome.Code;

    std::vector<uint8_t> types;
    for (size_t pos = 0; pos + 4 <= sink.Handshake.size();) {
        auto m = THandshakeMessage::CreateFrom(sink.Handshake, pos);
        types.push_back(m.MessageType());
        // Each message is checked before it is added to the transcript: CertificateVerify signs
        // everything up to Certificate, and Finished covers everything up to CertificateVerify.
        // Adding it first would change the hash and fail both.
        if (m.MessageType() == htCertificateVerify) {
            EXPECT_NO_THROW(client.VerifyCertificateVerify(m, certificate.get()));
        } else if (m.MessageType() == htFinished) {
            EXPECT_NO_THROW(client.VerifyFinished(m.Body()));
        }
        client.AddToTranscript(m.WithHeader());
        pos += m.WithHeader().size();
    }
    // Also proves that both checks above ran, since a flight lacking either message would skip its
    // check silently.
    EXPECT_EQ(types, (std::vector<uint8_t>{htEncryptedExtensions, htCertificate, htCertificateVerify, htFinished}));
}

INSTANTIATE_TEST_SUITE_P(Groups, Tls13Peer, testing::ValuesIn(kGroups),
                         [](const auto& info) {
                             // Test names may not contain hyphens, so "P-256" becomes "P256".
                             std::string name = info.param.Name;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// openssl s_server's TLS 1.2 ServerKeyExchange (ECDHE, RSA) verifies over the randoms and
// its parameters, with the scheme it chose from the ones we offered.
TEST(Tls12Peer, ServerKeyExchangeSignatureVerifies) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{77});
    // Each hello offers a single scheme, so the server can sign with no other and the test knows
    // which to expect.
    for (uint16_t offered : {uint16_t{0x0804}, uint16_t{0x0401}, uint16_t{0x0601}}) {
        SCOPED_TRACE(offered);
        THandshakeMessage hello;
        hello.Init(htClientHello);
        hello.WriteWord(0x0303);
        // The client's random fills the first half and the server's the second, once its
        // ServerHello is read; the signature covers them in this order, ahead of the parameters.
        std::vector<uint8_t> randoms(64);
        random->Random(std::span(randoms).first(32));
        hello.WriteBytes(std::span(randoms).first(32));
        hello.WriteByte(0);
        hello.WriteBytes16(std::vector<uint8_t>{0xC0, 0x2F});  // ECDHE_RSA_WITH_AES_128_GCM_SHA256
        hello.WriteBytes8(std::vector<uint8_t>{0});
        TTLSHelloExtensions list;
        auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
        groups->Codes = {23};
        list.Add(std::move(groups));
        list.Add(std::make_unique<TTLSEllipticCurvePointFormatsExtension>());
        auto schemes = std::make_unique<TTLSSignatureAlgorithmsExtension>();
        schemes->Codes = {offered};
        list.Add(std::move(schemes));
        list.WriteToMessage(hello, false);
        hello.WriteHeader();
        const auto server = AskOpenssl(hello.WithHeader(), "P-256 -tls1_2");
        ASSERT_TRUE(server.Failed.empty()) << server.Failed;
        const auto& certificate = server.Certificate;
        const auto& answer = server.Bytes;
        std::vector<uint8_t> flight;
        for (size_t pos = 0; pos + 5 <= answer.size();) {
            const size_t length = (size_t{answer[pos + 3]} << 8) | answer[pos + 4];
            ASSERT_LE(pos + 5 + length, answer.size());
            ASSERT_EQ(answer[pos], 22) << "record type " << int(answer[pos]);
            flight.insert(flight.end(), answer.begin() + pos + 5, answer.begin() + pos + 5 + length);
            pos += 5 + length;
        }
        auto protocol = THandshakeProtocolService::Create(spTls12, ceClient, caECDHE_RSA_AES_128_GCM_SHA256);
        bool verified = false;
        for (size_t pos = 0; pos + 4 <= flight.size();) {
            auto m = THandshakeMessage::CreateFrom(flight, pos);
            if (m.MessageType() == htServerHello) {
                m.SkipBytes(2);
                m.ReadBytesInto(std::span(randoms).subspan(32));
            } else if (m.MessageType() == htServerKeyExchange) {
                m.SkipBytes(1 + 2);             // named_curve, the curve
                m.SkipBytes(m.ReadByte());      // the public point
                // Looks at the two scheme bytes (0x08, 0x04 give 0x0804) without moving the read
                // position, which has to stand at the scheme, just past the parameters, when the
                // signature is verified.
                EXPECT_EQ(m.Body()[m.ReadPos() - m.StartPos()] << 8 | m.Body()[m.ReadPos() - m.StartPos() + 1],
                          offered);
                EXPECT_NO_THROW(protocol->VerifyKeyExchangeSignature(m, certificate.get(), randoms));
                verified = true;
            }
            pos += m.WithHeader().size();
        }
        // Fails when the flight held no ServerKeyExchange, where the loop would otherwise end
        // without checking anything.
        EXPECT_TRUE(verified);
    }
}
