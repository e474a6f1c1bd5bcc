#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "crypto/ScRNG.h"
#include "crypto/hash/ScHash.h"
#include "security/tls/ScHandshakeLayer.h"
#include "security/tls/ScHandshakeProtocol.h"
#include "security/tls/ScReceiveBuffer.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

using namespace halvik;
using namespace halvik::test;

namespace {

std::vector<TVectorCase> PrfVectors() {
    return ReadVectorFile(SourceDir() + "/tests/data/tls/prf.vec");
}

TScSSLProtocol ProtocolNamed(const std::string& name) {
    static const std::map<std::string, TScSSLProtocol> names = {
        {"tls1", spTls1}, {"tls11", spTls11}, {"tls12", spTls12}};
    return names.at(name);
}

template <class Bytes>
std::vector<uint8_t> Vec(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The alert and error a call raised as EScProtocolError; {adCloseNotify, seInternalError}
// when it raised none.
std::pair<TScAlertDescription, TScErrorCode> AlertOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const EScProtocolError& e) {
        return {e.Alert(), e.ErrorCode()};
    }
    return {adCloseNotify, seInternalError};
}

THandshakeMessage Parsed(const std::vector<uint8_t>& withHeader) {
    return THandshakeMessage::CreateFrom(withHeader, 0);
}

std::shared_ptr<TScCertificate> KeyedCertificate(const std::string& name) {
    auto certificate = TScCertificate::Create();
    certificate->ImportFromFile(SourceDir() + "/tests/data/certs/" + name + ".pem");
    certificate->GetKey()->ImportFromFile(SourceDir() + "/tests/data/certs/" + name + ".key");
    return certificate;
}

}  // namespace

// ---- TLS 1.0 to 1.2 against openssl (tests/data/tls/make-prf-vectors.py) ----------

// Every PRF output, in one call and as a stream read in odd pieces.
TEST(TlsPrf, MatchesOpenssl) {
    int cases = 0;
    for (const auto& c : PrfVectors()) {
        if (c.Section != "PRF") {
            continue;
        }
        SCOPED_TRACE(c.Line);
        const auto protocol = ProtocolNamed(c.Text("Protocol"));
        const auto hash = c.Text("Hash") == "SHA384" ? haSHA2_384 : haSHA2_256;
        const auto secret = c.Bytes("Secret");
        const auto seed = c.Bytes("Seed");
        const auto expected = c.Bytes("Output");
        EXPECT_EQ(ToHex(TlsPrf(protocol, hash, secret, c.Text("Label"), seed, expected.size())), ToHex(expected));
        if (protocol == spTls12) {
            std::vector<uint8_t> labelSeed(c.Text("Label").begin(), c.Text("Label").end());
            labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
            TExpansionDeriveBytes stream(CreateHash(hash), secret, labelSeed);
            std::vector<uint8_t> pieces(expected.size());
            size_t pos = 0;
            for (size_t step : {5, 7, 1, 50, 37}) {
                stream.GetBytes(std::span(pieces).subspan(pos, step));
                pos += step;
            }
            EXPECT_EQ(ToHex(pieces), ToHex(expected));
        }
        EXPECT_TRUE(c.Unread().empty());
        ++cases;
    }
    EXPECT_EQ(cases, 4);
}

// Master secret (plain and extended, RFC 7627), key block and both Finished values of
// TLS 1.0, 1.1 and 1.2 suites (CBC, AES-GCM with SHA-384, ChaCha20).
TEST(TlsHandshakeProtocol, KeysAndFinishedMatchOpenssl) {
    int cases = 0;
    for (const auto& c : PrfVectors()) {
        if (c.Section != "Keys") {
            continue;
        }
        SCOPED_TRACE(c.Text("Suite"));
        const auto protocol = ProtocolNamed(c.Text("Protocol"));
        const auto suite = TCipherSuites::NameToCipherSuite(c.Text("Suite"));
        const auto randoms = c.Bytes("Randoms");

        auto client = THandshakeProtocolService::Create(protocol, ceClient, suite);
        client->ComputeMasterSecret(c.Bytes("Premaster"), randoms, false);
        EXPECT_EQ(ToHex(client->MasterSecret()), ToHex(c.Bytes("Master")));
        const auto block = client->DeriveKeyBlock(randoms);
        std::vector<uint8_t> joined;
        for (const auto* part : {&block.ClientMac, &block.ServerMac, &block.ClientKey, &block.ServerKey,
                                 &block.ClientIV, &block.ServerIV}) {
            joined.insert(joined.end(), part->begin(), part->end());
        }
        EXPECT_EQ(ToHex(joined), ToHex(c.Bytes("KeyBlock")));

        auto extended = THandshakeProtocolService::Create(protocol, ceServer, suite);
        extended->AddToTranscript(c.Bytes("Transcript"));
        extended->ComputeMasterSecret(c.Bytes("Premaster"), randoms, true);
        EXPECT_EQ(ToHex(extended->MasterSecret()), ToHex(c.Bytes("ExtendedMaster")));

        // Finished of both ends over the same transcript; each end checks the other's.
        auto server = THandshakeProtocolService::Create(protocol, ceServer, suite);
        for (auto* end : {client.get(), server.get()}) {
            end->SetMasterSecret(c.Bytes("Master"));
            end->AddToTranscript(c.Bytes("FinishedTranscript"));
        }
        const auto clientFinished = c.Bytes("ClientFinished");
        const auto serverFinished = c.Bytes("ServerFinished");
        THandshakeMessage written;
        written.Init(htFinished);
        client->WriteFinished(written);
        EXPECT_EQ(ToHex(written.Body()), ToHex(clientFinished));
        EXPECT_NO_THROW(server->VerifyFinished(clientFinished));
        EXPECT_NO_THROW(client->VerifyFinished(serverFinished));
        EXPECT_EQ(AlertOf([&] { client->VerifyFinished(clientFinished); }),
                  std::make_pair(adDecryptError, seHashVerificationNotCorrespond));
        EXPECT_TRUE(c.Unread().empty());
        ++cases;
    }
    EXPECT_EQ(cases, 5);
}

// A Finished of the wrong length is decode_error before any compare; one changed byte
// anywhere is decrypt_error.
TEST(TlsHandshakeProtocol, FinishedRefusals) {
    auto server = THandshakeProtocolService::Create(spTls12, ceServer, caECDHE_RSA_AES_128_GCM_SHA256);
    auto client = THandshakeProtocolService::Create(spTls12, ceClient, caECDHE_RSA_AES_128_GCM_SHA256);
    const std::vector<uint8_t> master(48, 7), transcript(200, 9);
    for (auto* end : {client.get(), server.get()}) {
        end->SetMasterSecret(master);
        end->AddToTranscript(transcript);
    }
    const auto good = Vec(client->ComputeFinished(ceClient));
    for (size_t length : {11, 13, 0}) {
        auto body = good;
        body.resize(length, 0);
        EXPECT_EQ(AlertOf([&] { server->VerifyFinished(body); }), std::make_pair(adDecodeError, seInvalidMessage));
    }
    for (size_t i = 0; i < good.size(); ++i) {
        auto body = good;
        body[i] ^= 0x80;
        EXPECT_EQ(AlertOf([&] { server->VerifyFinished(body); }).first, adDecryptError);
    }
    // A message added after the hash was taken changes it: the cache follows the transcript.
    server->AddToTranscript(std::vector<uint8_t>{20, 0, 0, 0});
    EXPECT_EQ(AlertOf([&] { server->VerifyFinished(good); }).first, adDecryptError);
}

// The key block of an AEAD suite has no MAC keys and gives the fixed nonce parts; both
// ends' keys pair up, so a record one end protects the other reads.
TEST(TlsHandshakeProtocol, CipherSuitesOfBothEndsPairUp) {
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{4});
    for (auto [protocol, suite] : {std::pair{spTls1, caRSA_AES_128_CBC_SHA}, {spTls11, caRSA_3DES_168_CBC_SHA},
                                   {spTls12, caECDHE_RSA_AES_256_GCM_SHA384},
                                   {spTls12, caECDHE_ECDSA_CHACHA20_POLY1305_SHA256},
                                   {spTls12, caRSA_AES_256_CBC_SHA256}}) {
        SCOPED_TRACE(TCipherSuites::CipherSuiteToName(suite));
        const std::vector<uint8_t> master(48, 0x42), randoms(64, 0x17);
        auto client = THandshakeProtocolService::Create(protocol, ceClient, suite);
        auto server = THandshakeProtocolService::Create(protocol, ceServer, suite);
        client->SetMasterSecret(master);
        server->SetMasterSecret(master);
        TRecordLayer writer(*random), reader(*random);
        for (auto* layer : {&writer, &reader}) {
            layer->SetProtocol(protocol);
        }
        auto local = client->CreateCipherSuite(cpLocal, randoms);
        auto remote = server->CreateCipherSuite(cpRemote, randoms);
        writer.SetLocalCipher(std::move(local.Cipher), local.IV, std::move(local.Mac));
        reader.SetRemoteCipher(std::move(remote.Cipher), remote.IV, std::move(remote.Mac));
        reader.SetHandshaking(false);
        const std::vector<uint8_t> data(3000, 0x5A);
        writer.SendMessage(data, ctApplicationData);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        const auto outcome = FeedRecords(reader, input, receive, DrainPipe(writer));
        ASSERT_FALSE(outcome.Failed) << outcome.Code;
        std::vector<uint8_t> got(receive.GetDataLength());
        receive.Read(got);
        EXPECT_EQ(got, data);
    }
}

// ---- TLS 1.3 against RFC 8448 -------------------------------------------------------

namespace {

struct TTrace13 {
    std::vector<TTraceValue> Trace = ReadTrace();
    const std::vector<uint8_t>& Value(std::string_view step, std::string_view label) const {
        return TraceValue(Trace, step, label);
    }
    const std::vector<uint8_t>& ClientHello() const { return Value("{client} construct a ClientHello", "ClientHello"); }
    const std::vector<uint8_t>& ServerHello() const { return Value("{server} construct a ServerHello", "ServerHello"); }
};

}  // namespace

// The whole key schedule from the x25519 secret: every traffic secret, both Finished
// values, the resumption secret and the ticket's PSK, and the application keys protect
// the NewSessionTicket record byte for byte.
TEST(Tls13HandshakeProtocol, KeyScheduleMatchesRfc8448) {
    const TTrace13 t;
    TTls13HandshakeProtocol server(ceServer, caAES_128_GCM_SHA256);
    TTls13HandshakeProtocol client(ceClient, caAES_128_GCM_SHA256);
    for (auto* end : {&server, &client}) {
        end->AddToTranscript(t.ClientHello());
        end->AddToTranscript(t.ServerHello());
        end->ComputeEarlySecret({});
        end->ComputeHandshakeSecrets(t.Value("{server} extract secret \"handshake\"", "IKM"));
    }
    EXPECT_EQ(ToHex(server.ClientTrafficSecret()), ToHex(t.Value("{server} derive secret \"tls13 c hs", "expanded")));
    EXPECT_EQ(ToHex(server.ServerTrafficSecret()), ToHex(t.Value("{server} derive secret \"tls13 s hs", "expanded")));
    auto handshakeKeys = client.CreateCipherSuite(cpRemote, {});
    EXPECT_EQ(ToHex(handshakeKeys.IV), ToHex(t.Value("{server} derive write traffic keys for handshake", "iv expanded")));

    for (auto* end : {&server, &client}) {
        for (const char* message : {"EncryptedExtensions", "Certificate", "CertificateVerify"}) {
            end->AddToTranscript(t.Value(std::string("{server} construct a") + (message[0] == 'E' ? "n " : " ") + message,
                                         message));  // "an EncryptedExtensions", "a Certificate"
        }
    }
    const auto serverFinished = t.Value("{server} construct a Finished", "Finished");
    THandshakeMessage written;
    written.Init(htFinished);
    server.WriteFinished(written);
    written.WriteHeader();
    EXPECT_EQ(ToHex(written.WithHeader()), ToHex(serverFinished));
    EXPECT_NO_THROW(client.VerifyFinished(Parsed(serverFinished).Body()));

    for (auto* end : {&server, &client}) {
        end->AddToTranscript(serverFinished);
        end->ComputeApplicationSecrets();
    }
    EXPECT_EQ(ToHex(client.ClientTrafficSecret()), ToHex(t.Value("{server} derive secret \"tls13 c ap", "expanded")));
    EXPECT_EQ(ToHex(client.ServerTrafficSecret()), ToHex(t.Value("{server} derive secret \"tls13 s ap", "expanded")));

    // The client's Finished still uses its handshake secret after the application
    // secrets exist.
    const auto clientFinished = t.Value("{client} construct a Finished", "Finished");
    EXPECT_EQ(ToHex(client.ComputeFinished(ceClient)), ToHex(Parsed(clientFinished).Body()));
    EXPECT_NO_THROW(server.VerifyFinished(Parsed(clientFinished).Body()));
    for (auto* end : {&server, &client}) {
        end->AddToTranscript(clientFinished);
        end->ComputeResumptionSecret();
    }
    EXPECT_EQ(ToHex(server.ResumptionMasterSecret()), ToHex(t.Value("{client} derive secret \"tls13 res", "expanded")));
    const auto psk = server.TicketPsk(server.ResumptionMasterSecret(), std::vector<uint8_t>{0, 0});
    EXPECT_EQ(ToHex(psk), ToHex(t.Value("{server} generate resumption secret", "expanded")));

    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{5});
    TRecordLayer layer(*random);
    layer.SetProtocol(spTls13);
    auto keys = server.CreateCipherSuite(cpLocal, {});
    layer.SetLocalCipher(std::move(keys.Cipher), keys.IV, nullptr);
    layer.SendMessage(t.Value("{server} construct a NewSessionTicket", "NewSessionTicket"), ctHandshake);
    const auto records = DrainPipe(layer);
    const auto& expected = [&]() -> const std::vector<uint8_t>& {
        int seen = 0;
        for (const auto& v : t.Trace) {
            if (v.Step == "{server} send handshake record" && v.Label == "complete record" && ++seen == 3) {
                return v.Bytes;
            }
        }
        throw std::runtime_error("no NewSessionTicket record");
    }();
    EXPECT_EQ(ToHex(records), ToHex(expected));
}

// The server's CertificateVerify of the trace (rsa_pss_rsae_sha256) verifies over the
// transcript up to the Certificate; a changed signature byte, a changed transcript, a
// SHA-1 scheme and an unknown scheme are refused with their alerts.
TEST(Tls13HandshakeProtocol, VerifiesTheTraceCertificateVerify) {
    const TTrace13 t;
    const auto certificateMessage = t.Value("{server} construct a Certificate", "Certificate");
    // certificate_request_context (empty), the list, the first entry's DER.
    auto body = Parsed(certificateMessage);
    body.ReadByte();
    body.ReadInt24();
    const auto der = body.ReadBytes(body.ReadInt24());
    auto certificate = TScCertificate::Create();
    certificate->ImportFrom(der);

    auto client = [&] {
        auto p = std::make_unique<TTls13HandshakeProtocol>(ceClient, caAES_128_GCM_SHA256);
        p->AddToTranscript(t.ClientHello());
        p->AddToTranscript(t.ServerHello());
        p->AddToTranscript(t.Value("{server} construct an EncryptedExtensions", "EncryptedExtensions"));
        p->AddToTranscript(certificateMessage);
        return p;
    };
    const auto verify = t.Value("{server} construct a CertificateVerify", "CertificateVerify");
    {
        auto message = Parsed(verify);
        EXPECT_NO_THROW(client()->VerifyCertificateVerify(message, certificate.get()));
    }
    struct TBad {
        const char* Name;
        size_t Offset;  // in the message with its header
        std::vector<uint8_t> Bytes;
        TScAlertDescription Alert;
    };
    const TBad bad[] = {
        {"SignatureByte", 50, {0x11}, adDecryptError},
        {"Sha1Scheme", 4, {0x02, 0x01}, adInsufficientSecurity},
        {"UnknownScheme", 4, {0x08, 0x99}, adDecryptError},
        {"EcdsaSchemeForRsaKey", 4, {0x04, 0x03}, adDecryptError},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.Name);
        auto changed = verify;
        for (size_t i = 0; i < b.Bytes.size(); ++i) {
            changed[b.Offset + i] = b.Offset == 50 ? changed[b.Offset + i] ^ b.Bytes[i] : b.Bytes[i];
        }
        auto message = Parsed(changed);
        EXPECT_EQ(AlertOf([&] { client()->VerifyCertificateVerify(message, certificate.get()); }).first, b.Alert);
    }
    auto other = client();
    other->AddToTranscript(std::vector<uint8_t>{8, 0, 0, 0});
    auto message = Parsed(verify);
    EXPECT_EQ(AlertOf([&] { other->VerifyCertificateVerify(message, certificate.get()); }).first, adDecryptError);
    auto noPeer = Parsed(verify);
    EXPECT_EQ(AlertOf([&] { client()->VerifyCertificateVerify(noPeer, nullptr); }).first, adHandshakeFailure);
}

// After a HelloRetryRequest the transcript is message_hash(ClientHello1), then the
// retry request and the second hello (RFC 8446 4.4.1).
TEST(Tls13HandshakeProtocol, HelloRetryRequestReplacesTheFirstHello) {
    for (auto suite : {caAES_128_GCM_SHA256, caAES_256_GCM_SHA384}) {
        TTls13HandshakeProtocol p(ceClient, suite);
        const std::vector<uint8_t> hello1 = {1, 0, 0, 3, 7, 7, 7}, retry = {2, 0, 0, 2, 9, 9},
                                   hello2 = {1, 0, 0, 1, 5};
        p.AddToTranscript(hello1);
        p.SaveTranscriptHash();
        p.ReplaceTranscriptByHash();
        p.AddToTranscript(retry);
        p.AddToTranscript(hello2);
        auto hash = p.CreateTranscriptHash();
        const auto h1 = hash->ComputeHash(hello1);
        std::vector<uint8_t> expected = {254, 0, 0, static_cast<uint8_t>(h1.size())};
        expected.insert(expected.end(), h1.begin(), h1.end());
        expected.insert(expected.end(), retry.begin(), retry.end());
        expected.insert(expected.end(), hello2.begin(), hello2.end());
        EXPECT_EQ(ToHex(p.GetTranscriptHash()), ToHex(hash->ComputeHash(expected)));
        EXPECT_EQ(p.GetTranscriptHash().size(), suite == caAES_256_GCM_SHA384 ? 48u : 32u);
    }
}

// A KeyUpdate's next secret is HKDF-Expand-Label(secret, "traffic upd", "", L): the value
// openssl's HKDF-Expand gives for the RFC 8446 7.1 label 002011 "tls13 traffic upd" 00
// (openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY ... HKDF).
TEST(Tls13HandshakeProtocol, TrafficSecretUpdate) {
    const auto secret = Hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    const auto next = Hex("7c1b48380af13a741e2e8b2f6ab3defd71d3b82a83107f8e21289cc8384dfbe7");
    TTls13HandshakeProtocol p(ceClient, caAES_128_GCM_SHA256);
    p.SetTrafficSecrets(secret, secret);
    p.UpdateClientTrafficSecret();
    EXPECT_EQ(ToHex(p.ClientTrafficSecret()), ToHex(next));
    EXPECT_EQ(ToHex(p.ServerTrafficSecret()), ToHex(secret));
    p.UpdateServerTrafficSecret();
    EXPECT_EQ(ToHex(p.ServerTrafficSecret()), ToHex(next));
    EXPECT_THROW(HkdfExpandLabel(haSHA2_256, secret, "x", std::vector<uint8_t>(256), 32), EScError);
}

// ---- CertificateVerify of TLS 1.0 to 1.2 ----------------------------------------------

// Each version's signature verifies at the other end and fails after a changed byte of
// the transcript; TLS 1.2 writes the scheme and refuses one of the other key family.
TEST(TlsHandshakeProtocol, CertificateVerifyRoundTrips) {
    struct TCase {
        const char* Name;
        TScSSLProtocol Protocol;
        const char* Certificate;
        TScSSLSignatureScheme Scheme;
    };
    const TCase cases[] = {
        {"Tls10Rsa", spTls1, "rsa-keyed", ssRSA_PKCS1_SHA256},
        {"Tls11Ecdsa", spTls11, "ec-keyed", ssECDSA_SECP256r1_SHA256},
        {"Tls12RsaPkcs1", spTls12, "rsa-keyed", ssRSA_PKCS1_SHA384},
        {"Tls12RsaPss", spTls12, "rsa-keyed", ssRSA_PSS_RSAE_SHA256},
        {"Tls12Ecdsa", spTls12, "ec-keyed", ssECDSA_SECP256r1_SHA256},
        {"Tls13RsaPss", spTls13, "rsa-keyed", ssRSA_PSS_RSAE_SHA256},
    };
    const std::vector<uint8_t> transcript(333, 0x33);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto certificate = KeyedCertificate(c.Certificate);
        const auto suite = c.Protocol == spTls13 ? caAES_128_GCM_SHA256 : caECDHE_RSA_AES_128_GCM_SHA256;
        auto client = THandshakeProtocolService::Create(c.Protocol, ceClient, suite);
        auto server = THandshakeProtocolService::Create(c.Protocol, ceServer, suite);
        client->AddToTranscript(transcript);
        server->AddToTranscript(transcript);
        THandshakeMessage message;
        message.Init(htCertificateVerify);
        client->WriteCertificateVerify(message, *certificate, c.Scheme);
        message.WriteHeader();
        const auto bytes = Vec(message.WithHeader());
        if (c.Protocol >= spTls12) {
            EXPECT_EQ((bytes[4] << 8) | bytes[5], TCipherSuites::SignatureSchemeCode(c.Scheme));
        }
        auto good = Parsed(bytes);
        EXPECT_NO_THROW(server->VerifyCertificateVerify(good, certificate.get()));
        // A transcript that differs by one message.
        server->AddToTranscript(std::vector<uint8_t>{1});
        auto again = Parsed(bytes);
        EXPECT_EQ(AlertOf([&] { server->VerifyCertificateVerify(again, certificate.get()); }),
                  std::make_pair(adDecryptError, seHashVerificationNotCorrespond));
    }
    const auto rsa = KeyedCertificate("rsa-keyed");
    auto client = THandshakeProtocolService::Create(spTls12, ceClient, caECDHE_RSA_AES_128_GCM_SHA256);
    THandshakeMessage message;
    message.Init(htCertificateVerify);
    EXPECT_EQ(AlertOf([&] { client->WriteCertificateVerify(message, *rsa, ssECDSA_SECP256r1_SHA256); }).first,
              adUnsupportedCertificate);
}

// ServerKeyExchange signatures over the randoms and the parameters: each version's verifies
// at the client; TLS 1.2 picks the client's first non-SHA-1 scheme for the key, the default
// only for a client that sent no list; a list without a scheme we sign with for the key is
// handshake_failure; a changed parameter, a scheme of the other key family and a missing
// certificate are refused; a server's SHA-1 scheme is still accepted.
TEST(TlsHandshakeProtocol, KeyExchangeSignatures) {
    struct TCase {
        const char* Name;
        TScSSLProtocol Protocol;
        const char* Certificate;
        std::vector<uint16_t> ClientSchemes;
        bool Offered;       // the client sent signature_algorithms
        uint16_t Expected;  // the scheme written (TLS 1.2); 0 there: handshake_failure
    };
    const TCase cases[] = {
        {"Tls10Rsa", spTls1, "rsa-keyed", {}, false, 0},
        {"Tls10RsaListIgnored", spTls1, "rsa-keyed", {0x0201}, true, 0},
        {"Tls11Ecdsa", spTls11, "ec-keyed", {}, false, 0},
        {"Tls12RsaNoList", spTls12, "rsa-keyed", {}, false, 0x0401},
        {"Tls12EcNoList", spTls12, "ec-keyed", {}, false, 0x0403},
        {"Tls12RsaClientsFirst", spTls12, "rsa-keyed", {0x0201, 0x0403, 0x0805, 0x0401}, true, 0x0805},
        {"Tls12EcOnlyRsaSchemes", spTls12, "ec-keyed", {0x0804}, true, 0},
        {"Tls12RsaOnlySha1", spTls12, "rsa-keyed", {0x0201}, true, 0},
        {"Tls12RsaOnlyUnknown", spTls12, "rsa-keyed", {0x0101, 0xFEFE}, true, 0},
        {"Tls12EcOnlyEd25519", spTls12, "ec-keyed", {0x0807, 0x0203}, true, 0},
    };
    const std::vector<uint8_t> randoms(64, 0x21), params = {3, 0, 29, 4, 1, 2, 3, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto certificate = KeyedCertificate(c.Certificate);
        auto server = THandshakeProtocolService::Create(c.Protocol, ceServer, caECDHE_RSA_AES_128_GCM_SHA256);
        auto client = THandshakeProtocolService::Create(c.Protocol, ceClient, caECDHE_RSA_AES_128_GCM_SHA256);
        THandshakeMessage message;
        message.Init(htServerKeyExchange);
        message.WriteBytes(params);
        if (c.Protocol == spTls12 && c.Expected == 0) {
            EXPECT_EQ(AlertOf([&] {
                          server->WriteKeyExchangeSignature(message, certificate.get(), randoms, c.ClientSchemes,
                                                            c.Offered);
                      }),
                      std::make_pair(adHandshakeFailure, seInvalidSignatureSchemeAlgorithm));
            continue;
        }
        server->WriteKeyExchangeSignature(message, certificate.get(), randoms, c.ClientSchemes, c.Offered);
        message.WriteHeader();
        const auto bytes = Vec(message.WithHeader());
        if (c.Protocol == spTls12) {
            EXPECT_EQ((bytes[4 + params.size()] << 8) | bytes[5 + params.size()], c.Expected);
        }
        auto good = Parsed(bytes);
        good.SkipBytes(params.size());
        EXPECT_NO_THROW(client->VerifyKeyExchangeSignature(good, certificate.get(), randoms));
        auto changed = bytes;
        changed[5] ^= 1;
        auto bad = Parsed(changed);
        bad.SkipBytes(params.size());
        EXPECT_EQ(AlertOf([&] { client->VerifyKeyExchangeSignature(bad, certificate.get(), randoms); }),
                  std::make_pair(adDecryptError, seHashVerificationNotCorrespond));
        auto none = Parsed(bytes);
        none.SkipBytes(params.size());
        EXPECT_EQ(AlertOf([&] { client->VerifyKeyExchangeSignature(none, nullptr, randoms); }).first,
                  adHandshakeFailure);
    }
    // A server's rsa_pkcs1_sha1, and an ECDSA scheme for an RSA key.
    const auto rsa = KeyedCertificate("rsa-keyed");
    auto client = THandshakeProtocolService::Create(spTls12, ceClient, caECDHE_RSA_AES_128_GCM_SHA256);
    std::vector<uint8_t> signedData(randoms);
    signedData.insert(signedData.end(), params.begin(), params.end());
    for (auto [code, accepted] : {std::pair<uint16_t, bool>{0x0201, true}, {0x0403, false}}) {
        THandshakeMessage message;
        message.Init(htServerKeyExchange);
        message.WriteBytes(params);
        message.WriteWord(code);
        message.WriteBytes16(rsa->Sign(signedData, haSHA1, pmPKCS1));
        message.WriteHeader();
        const auto bytes = Vec(message.WithHeader());
        auto parsed = Parsed(bytes);
        parsed.SkipBytes(params.size());
        EXPECT_EQ(AlertOf([&] { client->VerifyKeyExchangeSignature(parsed, rsa.get(), randoms); }).first,
                  accepted ? adCloseNotify : adDecryptError)
            << code;
    }
}

// ---- session tickets ------------------------------------------------------------------

namespace {

int64_t gTicketNow = 1'800'000'000;
int64_t TicketClock() {
    return gTicketNow;
}

TScTicketContents SampleTicket() {
    TScTicketContents c;
    c.CreationTime = static_cast<uint32_t>(gTicketNow);
    c.AgeAdd = 0x01020304;
    c.Nonce = {1, 2, 3, 4, 5, 6, 7, 8};
    c.Protocol = spTls12;
    c.Suite = caECDHE_RSA_AES_256_GCM_SHA384;
    c.SessionID.assign(32, 0xAB);
    c.MasterSecret.assign(48, 0xCD);
    return c;
}

}  // namespace

// A ticket reads back whole; any changed byte (name, IV, ciphertext, MAC) makes it
// unusable; so do age and key renewal beyond the previous pair.
TEST(TlsSessionTickets, RoundTripAndRefusals) {
    TScSessionTickets::SetClockForTest(&TicketClock);
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{6});
    const auto ticket = TScSessionTickets::Encode(SampleTicket(), *random);
    ASSERT_EQ(ticket.size(), TScSessionTickets::TicketSize);
    const auto back = TScSessionTickets::Decode(ticket, 600);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Suite, caECDHE_RSA_AES_256_GCM_SHA384);
    EXPECT_EQ(back->Protocol, spTls12);
    EXPECT_EQ(Vec(back->MasterSecret), std::vector<uint8_t>(48, 0xCD));
    EXPECT_EQ(back->SessionID, std::vector<uint8_t>(32, 0xAB));
    EXPECT_EQ(back->Nonce, SampleTicket().Nonce);
    EXPECT_EQ(back->AgeAdd, 0x01020304u);

    for (size_t i : {0, 15, 16, 31, 32, 100, 159, 160, 191}) {
        auto changed = ticket;
        changed[i] ^= 1;
        EXPECT_FALSE(TScSessionTickets::Decode(changed, 600).has_value()) << i;
    }
    EXPECT_FALSE(TScSessionTickets::Decode(std::span(ticket).first(191), 600).has_value());

    // Age: at the lifetime it is good, a second later not; the client's reported age
    // (TLS 1.3) is checked against the lifetime in milliseconds.
    gTicketNow += 600;
    EXPECT_TRUE(TScSessionTickets::Decode(ticket, 600).has_value());
    EXPECT_TRUE(TScSessionTickets::Decode(ticket, 600, 0x01020304u + 600'000).has_value());
    EXPECT_FALSE(TScSessionTickets::Decode(ticket, 600, 0x01020304u + 600'001).has_value());
    gTicketNow += 1;
    EXPECT_FALSE(TScSessionTickets::Decode(ticket, 600).has_value());

    // Keys: a day later a new pair is drawn and the old one still reads its tickets; a
    // second renewal drops it.
    gTicketNow += TScSessionTickets::KeyLifetimeSeconds;
    auto fresh = SampleTicket();
    const auto newer = TScSessionTickets::Encode(fresh, *random);
    EXPECT_NE(ToHex(std::span(newer).first(16)), ToHex(std::span(ticket).first(16)));
    EXPECT_TRUE(TScSessionTickets::Decode(ticket, 1'000'000).has_value());
    gTicketNow += TScSessionTickets::KeyLifetimeSeconds + 1;
    TScSessionTickets::Encode(SampleTicket(), *random);
    EXPECT_FALSE(TScSessionTickets::Decode(ticket, 10'000'000).has_value());
    EXPECT_TRUE(TScSessionTickets::Decode(newer, 10'000'000).has_value());
    TScSessionTickets::SetClockForTest(nullptr);
}

// NewSessionTicket between our two ends: the client keeps what the server issued and
// the server resumes from it, in TLS 1.2 (the master secret) and TLS 1.3 (the resumption
// secret, with the nonce counting the tickets and the client's obfuscated age).
TEST(TlsSessionTickets, NewSessionTicketBetweenOurEnds) {
    TScSessionTickets::SetClockForTest(&TicketClock);
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{12});
    for (auto protocol : {spTls12, spTls13}) {
        SCOPED_TRACE(protocol);
        const auto suite = protocol == spTls13 ? caAES_256_GCM_SHA384 : caECDHE_RSA_AES_128_GCM_SHA256;
        auto server = THandshakeProtocolService::Create(protocol, ceServer, suite);
        auto client = THandshakeProtocolService::Create(protocol, ceClient, suite);
        std::vector<uint8_t> secret(protocol == spTls13 ? 48 : 48, 0x61);
        if (protocol == spTls13) {
            // The resumption secret of a finished handshake.
            for (auto* end : {server.get(), client.get()}) {
                auto& p13 = static_cast<TTls13HandshakeProtocol&>(*end);
                p13.AddToTranscript(std::vector<uint8_t>{1, 0, 0, 0});
                p13.ComputeHandshakeSecrets(std::vector<uint8_t>(32, 3));
                p13.ComputeApplicationSecrets();
                p13.ComputeResumptionSecret();
            }
            const auto r = static_cast<TTls13HandshakeProtocol&>(*server).ResumptionMasterSecret();
            secret.assign(r.begin(), r.end());
        } else {
            server->SetMasterSecret(secret);
            client->SetMasterSecret(secret);
        }
        TScSSLSessionInfo serverSession;
        serverSession.SessionID.assign(16, 0x77);
        THandshakeMessage message;
        message.Init(htNewSessionTicket);
        server->WriteNewSessionTicket(message, serverSession, 7200, *random);
        message.WriteHeader();
        const std::vector<uint8_t> bytes(message.WithHeader().begin(), message.WithHeader().end());

        TScSSLSessionInfo clientSession;
        auto parsed = Parsed(bytes);
        client->ReadNewSessionTicket(parsed, clientSession);
        ASSERT_EQ(clientSession.Tickets.size(), 1u);
        const auto& ticket = *clientSession.Tickets.front();
        EXPECT_EQ(ticket.Lifetime, 7200u);
        EXPECT_EQ(Vec(clientSession.MasterSecret), secret);
        if (protocol == spTls13) {
            EXPECT_EQ(ticket.Nonce, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
        }

        TScSSLSessionInfo resumed;
        auto fresh = THandshakeProtocolService::Create(protocol, ceServer, suite);
        const std::optional<uint32_t> age =
            protocol == spTls13 ? std::optional<uint32_t>(5000 + ticket.AgeAdd) : std::nullopt;
        ASSERT_TRUE(fresh->ProcessSessionTicket(ticket.Ticket, resumed, 7200, age));
        EXPECT_EQ(resumed.CipherSuite, suite);
        EXPECT_EQ(resumed.Protocol, protocol);
        EXPECT_EQ(resumed.SessionID, serverSession.SessionID);
        EXPECT_EQ(Vec(resumed.MasterSecret), secret);
        auto forged = ticket.Ticket;
        forged[40] ^= 1;
        EXPECT_FALSE(fresh->ProcessSessionTicket(forged, resumed, 7200, age));
    }
    TScSessionTickets::SetClockForTest(nullptr);
}

// The trace's NewSessionTicket read at the client: lifetime, age_add, nonce, ticket and
// its early_data extension, and the PSK that follows from it (RFC 8448 section 3).
TEST(TlsSessionTickets, ReadsTheTraceTicket) {
    const TTrace13 t;
    TTls13HandshakeProtocol client(ceClient, caAES_128_GCM_SHA256);
    for (const char* message : {"ClientHello", "ServerHello"}) {
        client.AddToTranscript(t.Value(std::string("{") + (message[0] == 'C' ? "client" : "server") +
                                           "} construct a " + message, message));
    }
    client.ComputeEarlySecret({});
    client.ComputeHandshakeSecrets(t.Value("{server} extract secret \"handshake\"", "IKM"));
    for (const char* message : {"EncryptedExtensions", "Certificate", "CertificateVerify", "Finished"}) {
        client.AddToTranscript(
            t.Value(std::string("{server} construct a") + (message[0] == 'E' ? "n " : " ") + message, message));
    }
    client.ComputeApplicationSecrets();
    client.AddToTranscript(t.Value("{client} construct a Finished", "Finished"));
    client.ComputeResumptionSecret();

    TScSSLSessionInfo session;
    auto message = Parsed(t.Value("{server} construct a NewSessionTicket", "NewSessionTicket"));
    client.ReadNewSessionTicket(message, session);
    ASSERT_EQ(session.Tickets.size(), 1u);
    const auto& ticket = *session.Tickets.front();
    EXPECT_EQ(ticket.Lifetime, 30u);
    EXPECT_EQ(ticket.AgeAdd, 0xfad6aac5u);
    EXPECT_EQ(ticket.Nonce, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(ticket.Ticket.size(), 178u);
    EXPECT_EQ(ToHex(ticket.ExtraData), "002a000400000400");
    EXPECT_EQ(ToHex(client.TicketPsk(session.MasterSecret, ticket.Nonce)),
              ToHex(t.Value("{server} generate resumption secret", "expanded")));

    auto truncated = t.Value("{server} construct a NewSessionTicket", "NewSessionTicket");
    truncated[3] -= 1;
    truncated.pop_back();
    auto bad = Parsed(truncated);
    EXPECT_EQ(AlertOf([&] { client.ReadNewSessionTicket(bad, session); }).first, adDecodeError);
}

// ---- key renewal at the record limit ----------------------------------------------------

namespace {

// A handshake layer past its handshake: it takes KeyUpdates and counts renegotiations.
class TDoneLayer final : public THandshakeLayer {
public:
    using THandshakeLayer::THandshakeLayer;
    int Renegotiations = 0;

protected:
    void ProcessHandshakeMessage(THandshakeMessage&) override {}
    void Renegotiate() override { ++Renegotiations; }
};

// One end of a connection with fixed secrets: its record layer, handshake layer and
// what it has received.
struct TEnd {
    std::unique_ptr<TScRandomLFSR> Random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{8});
    TRecordLayer Records{*Random};
    TDoneLayer Layer;
    TRecordMessage Input;
    TReceiveBuffer Received{16384};

    TEnd(TScSSLConnectionEnd end, TScSSLProtocol protocol) : Layer(Records, end) {
        Records.SetProtocol(protocol);
        Records.SetHandshakeRecords(&Layer);
        if (protocol == spTls13) {
            auto p = std::make_unique<TTls13HandshakeProtocol>(end, caAES_128_GCM_SHA256);
            p->SetTrafficSecrets(std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2));
            auto local = p->CreateCipherSuite(cpLocal, {});
            auto remote = p->CreateCipherSuite(cpRemote, {});
            Records.SetLocalCipher(std::move(local.Cipher), local.IV, nullptr);
            Records.SetRemoteCipher(std::move(remote.Cipher), remote.IV, nullptr);
            Layer.SetProtocol(std::move(p));
        }
        Records.SetHandshaking(false);
    }
    TRecordOutcome Feed(std::span<const uint8_t> bytes) { return FeedRecords(Records, Input, Received, bytes); }
    std::vector<uint8_t> Read() {
        std::vector<uint8_t> data(Received.GetDataLength());
        Received.Read(data);
        return data;
    }
};

std::vector<uint8_t> Numbered(uint8_t n) {
    return std::vector<uint8_t>(10, n);
}

}  // namespace

// TLS 1.3 with the limit lowered to 4 records: the client's fifth record sends a
// KeyUpdate asking for one back; the server takes it (its read keys move on, data after it
// reads), answers with its own, and both directions then run on the next secrets.
TEST(TlsKeyRenewal, KeyUpdateAtTheRecordLimit) {
    TEnd client(ceClient, spTls13), server(ceServer, spTls13);
    client.Records.SetRenegotiationThreshold(4);
    client.Layer.SetRenewKeysAtLimit(true);
    std::vector<uint8_t> sent;
    for (uint8_t i = 1; i <= 6; ++i) {
        client.Records.SendMessage(Numbered(i), ctApplicationData);
        const auto n = Numbered(i);
        sent.insert(sent.end(), n.begin(), n.end());
    }
    EXPECT_TRUE(client.Layer.RenegotiationOutstanding());
    EXPECT_EQ(client.Records.WriteSequence(), 1u);  // the sixth record under the new key
    const auto flight = DrainPipe(client.Records);
    ASSERT_FALSE(server.Feed(flight).Failed);
    EXPECT_EQ(server.Read(), sent);
    EXPECT_EQ(server.Records.ReadSequence(), 1u);

    // The server's answer (update_not_requested) under its old key, then data under its
    // new one; the client's renewal is then complete.
    server.Records.SendMessage(Numbered(9), ctApplicationData);
    const auto answer = DrainPipe(server.Records);
    ASSERT_FALSE(client.Feed(answer).Failed);
    EXPECT_EQ(client.Read(), Numbered(9));
    EXPECT_FALSE(client.Layer.RenegotiationOutstanding());
    EXPECT_TRUE(DrainPipe(client.Records).empty());  // an answer asks for none
    auto* p = static_cast<TTls13HandshakeProtocol*>(client.Layer.Protocol());
    EXPECT_EQ(ToHex(p->ClientTrafficSecret()),
              ToHex(HkdfExpandLabel(haSHA2_256, std::vector<uint8_t>(32, 1), "traffic upd", {}, 32)));
    EXPECT_EQ(ToHex(p->ServerTrafficSecret()),
              ToHex(HkdfExpandLabel(haSHA2_256, std::vector<uint8_t>(32, 2), "traffic upd", {}, 32)));
}

// While its KeyUpdate is unanswered, an end accepts 20 more records under the peer's old
// key and then gives unexpected_message; the reading side's own limit starts a renewal too.
TEST(TlsKeyRenewal, PeerThatNeverRenews) {
    TEnd client(ceClient, spTls13), server(ceServer, spTls13);
    client.Records.SetRenegotiationThreshold(4);
    client.Layer.SetRenewKeysAtLimit(true);
    for (uint8_t i = 0; i < 5; ++i) {
        client.Records.SendMessage(Numbered(i), ctApplicationData);
    }
    ASSERT_TRUE(client.Layer.RenegotiationOutstanding());
    DrainPipe(client.Records);  // never reaches the server
    for (uint8_t i = 0; i < 24; ++i) {
        server.Records.SendMessage(Numbered(i), ctApplicationData);
    }
    EXPECT_FALSE(client.Feed(DrainPipe(server.Records)).Failed);  // 24 = 4 + 20
    server.Records.SendMessage(Numbered(0), ctApplicationData);
    const auto outcome = client.Feed(DrainPipe(server.Records));
    EXPECT_TRUE(outcome.AlertSent);
    EXPECT_EQ(outcome.Alert, adUnexpectedMessage);
    EXPECT_EQ(outcome.Code, seErrorHandshakeProcedure);

    // The reading side: a server past its limit on received records renews by itself.
    TEnd reader(ceServer, spTls13), writer(ceClient, spTls13);
    reader.Records.SetRenegotiationThreshold(4);
    for (uint8_t i = 0; i < 5; ++i) {
        writer.Records.SendMessage(Numbered(i), ctApplicationData);
    }
    ASSERT_FALSE(reader.Feed(DrainPipe(writer.Records)).Failed);
    EXPECT_TRUE(reader.Layer.RenegotiationOutstanding());
    EXPECT_FALSE(DrainPipe(reader.Records).empty());
}

// Before TLS 1.3 the limit runs the layer's renegotiation, once while it is outstanding,
// never during a handshake, and a client renews only when configured to.
TEST(TlsKeyRenewal, RenegotiationBeforeTls13) {
    struct TCase {
        const char* Name;
        TScSSLConnectionEnd End;
        bool Handshaking;
        int Expected;
    };
    const TCase cases[] = {
        {"Server", ceServer, false, 1}, {"Client", ceClient, false, 0}, {"DuringHandshake", ceServer, true, 0}};
    // Records without keys carry no sequence numbers: count with fixed keys.
    const std::vector<uint8_t> key(16, 3), iv(4, 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TEnd end(c.End, spTls12);
        end.Records.SetRenegotiationThreshold(2);
        end.Records.SetLocalCipher(SuiteCipher(caECDHE_RSA_AES_128_GCM_SHA256, key), iv, nullptr);
        end.Records.SetHandshaking(c.Handshaking);
        for (uint8_t i = 0; i < 6; ++i) {
            if (c.Handshaking) {
                end.Layer.StartRenegotiation();  // a Send would wait for the handshake
            } else {
                end.Records.SendMessage(Numbered(i), ctApplicationData);
            }
        }
        EXPECT_EQ(end.Layer.Renegotiations, c.Expected);
    }
}

// A KeyUpdate whose body is not one byte, or whose request is neither 0 nor 1, is
// refused; one with bytes after it in its record crossed the key change.
TEST(TlsKeyRenewal, MalformedKeyUpdates) {
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Record;
        TScAlertDescription Alert;
    };
    const TCase cases[] = {
        {"Empty", {24, 0, 0, 0}, adDecodeError},
        {"TwoBytes", {24, 0, 0, 2, 0, 0}, adDecodeError},
        {"RequestTwo", {24, 0, 0, 1, 2}, adIllegalParameter},
        {"BytesAfter", {24, 0, 0, 1, 0, 24, 0, 0, 1, 0}, adUnexpectedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TEnd client(ceClient, spTls13), server(ceServer, spTls13);
        client.Records.SendMessage(c.Record, ctHandshake);
        const auto outcome = server.Feed(DrainPipe(client.Records));
        EXPECT_TRUE(outcome.AlertSent);
        EXPECT_EQ(outcome.Alert, c.Alert);
    }
}

// NIST CAVP's TLS key derivation: the master secret from the pre-master secret and the
// hello randoms, and the key block from the master secret and the later randoms, through
// the TLS 1.0/1.1 PRF and the TLS 1.2 PRF over SHA-256 and SHA-384. The key block is
// checked through the PRF at NIST's length and through the protocol object's key block of
// a suite (the block of a longer suite starts with the same bytes). TLS uses no SHA-512
// PRF, so that section has nothing to check here.
TEST(TlsHandshakeProtocol, NistTlsKdfVectors) {
    struct TSection {
        TScSSLProtocol Protocol;
        TScSSLCipherAlgorithm Suite;  // a suite of that PRF whose key block is at least as long
    };
    const std::map<std::string, TSection> sections = {
        {"[TLS 1.0/1.1]", {spTls1, caRSA_3DES_168_CBC_SHA}},
        {"[TLS 1.2, SHA-256]", {spTls12, caRSA_AES_256_CBC_SHA256}},
        {"[TLS 1.2, SHA-384]", {spTls12, caECDHE_RSA_AES_256_CBC_SHA384}},
    };
    // The cases keep their last "[... = ...]" parameter line as section: the version lines
    // above them ("[TLS 1.2, SHA-384]") are found by line number.
    const std::string path = VectorsDir() + "/nist/kdf/tls.rsp";
    std::map<int, std::string> versionAt;
    {
        std::ifstream in(path);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (line.rfind("[TLS", 0) == 0) {
                versionAt[number] = line.substr(0, line.find(']') + 1);
            }
        }
    }
    std::map<std::string, int> seen;
    for (const auto& c : ReadVectorFile(path)) {
        const auto above = versionAt.upper_bound(c.Line);
        ASSERT_NE(above, versionAt.begin());
        const std::string& section = std::prev(above)->second;
        c.Number("COUNT");
        const auto found = sections.find(section);
        if (found == sections.end()) {
            EXPECT_EQ(section, "[TLS 1.2, SHA-512]");
            continue;
        }
        SCOPED_TRACE(section + " line " + std::to_string(c.Line));
        ++seen[section];
        const auto [protocol, suite] = found->second;
        std::vector<uint8_t> helloRandoms = c.Bytes("clientHello_random");
        const auto serverHello = c.Bytes("serverHello_random");
        helloRandoms.insert(helloRandoms.end(), serverHello.begin(), serverHello.end());
        auto object = THandshakeProtocolService::Create(protocol, ceClient, suite);
        object->ComputeMasterSecret(c.Bytes("pre_master_secret"), helloRandoms, false);
        const auto master = c.Bytes("master_secret");
        EXPECT_EQ(ToHex(Vec(object->MasterSecret())), ToHex(master));

        // The key block's seed is server_random + client_random; DeriveKeyBlock takes the
        // randoms client first.
        const auto client = c.Bytes("client_random");
        const auto server = c.Bytes("server_random");
        std::vector<uint8_t> seed(server);
        seed.insert(seed.end(), client.begin(), client.end());
        const auto expected = c.Bytes("key_block");
        const auto prf =
            TlsPrf(protocol, TCipherSuites::Info(suite).Hash, master, "key expansion", seed, expected.size());
        EXPECT_EQ(ToHex(Vec(prf)), ToHex(expected));
        std::vector<uint8_t> randoms(client);
        randoms.insert(randoms.end(), server.begin(), server.end());
        const auto block = object->DeriveKeyBlock(randoms);
        std::vector<uint8_t> joined;
        for (const auto* part : {&block.ClientMac, &block.ServerMac, &block.ClientKey, &block.ServerKey,
                                 &block.ClientIV, &block.ServerIV}) {
            joined.insert(joined.end(), part->begin(), part->end());
        }
        ASSERT_GE(joined.size(), expected.size());
        joined.resize(expected.size());
        EXPECT_EQ(ToHex(joined), ToHex(expected));
        EXPECT_TRUE(c.Unread().empty());
    }
    EXPECT_EQ(seen.size(), 3u);
}
