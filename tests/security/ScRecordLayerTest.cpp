#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/ByteOrder.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHash.h"
#include "security/tls/ScReceiveBuffer.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScSSL3HandshakeLayer.h"
#include "tests/security/TlsRecordTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

std::unique_ptr<TScRandomLFSR> TestRandom() {
    const std::vector<uint8_t> seed{1, 2, 3};
    return TScRandomLFSR::CreateDeterministic(seed);
}

// ---- RFC 8448 section 3 -----------------------------------------------------------

struct TTraceRecord {
    std::string_view Name;
    std::string_view SendStep;  // the Occurrence-th record of this step (the first are the hellos in clear)
    int Occurrence;
    std::string_view KeyStep;
    TScContentType Type;
};

// Every protected record of the trace, in order, with the keys that protect it.
const TTraceRecord kTraceRecords[] = {
    {"ServerFlight", "{server} send handshake record", 2, "{server} derive write traffic keys for handshake data",
     ctHandshake},
    {"ClientFinished", "{client} send handshake record", 2, "{server} derive read traffic keys for handshake data",
     ctHandshake},
    {"NewSessionTicket", "{server} send handshake record", 3,
     "{server} derive write traffic keys for application data", ctHandshake},
    {"ClientData", "{client} send application_data record", 1,
     "{client} derive write traffic keys for application data", ctApplicationData},
    {"ServerData", "{server} send application_data record", 1,
     "{server} derive write traffic keys for application data", ctApplicationData},
    {"ClientAlert", "{client} send alert record", 1, "{client} derive write traffic keys for application data",
     ctAlert},
    {"ServerAlert", "{server} send alert record", 1, "{server} derive write traffic keys for application data",
     ctAlert},
};

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> TraceRecord(const std::vector<TTraceValue>& trace,
                                                                   const TTraceRecord& record) {
    int seen = 0;
    std::vector<uint8_t> payload;
    for (const auto& v : trace) {
        if (v.Step != record.SendStep) {
            continue;
        }
        if (v.Label == "payload") {
            payload = v.Bytes;
        } else if (v.Label == "complete record" && ++seen == record.Occurrence) {
            return {payload, v.Bytes};
        }
    }
    throw std::runtime_error("record not found");
}

}  // namespace

// With the trace's keys and IVs every protected record is produced byte for byte (the
// writers of one key set in trace order, so sequence numbers match), and read back one
// byte at a time.
TEST(RecordLayerRfc8448, ProtectsAndReadsEveryRecord) {
    const auto trace = ReadTrace();
    auto random = TestRandom();
    std::map<std::string_view, std::unique_ptr<TRecordLayer>> writers, readers;
    std::map<std::string_view, std::unique_ptr<TRecordSink>> sinks;
    for (const auto& record : kTraceRecords) {
        SCOPED_TRACE(std::string(record.Name));
        const auto& key = TraceValue(trace, record.KeyStep, "key expanded");
        const auto& iv = TraceValue(trace, record.KeyStep, "iv expanded");
        auto& writer = writers[record.KeyStep];
        auto& reader = readers[record.KeyStep];
        if (!writer) {
            writer = std::make_unique<TRecordLayer>(*random);
            writer->SetProtocol(spTls13);
            writer->SetLocalCipher(SuiteCipher(caAES_128_GCM_SHA256, key), iv, nullptr);
            reader = std::make_unique<TRecordLayer>(*random);
            reader->SetProtocol(spTls13);
            reader->SetRemoteCipher(SuiteCipher(caAES_128_GCM_SHA256, key), iv, nullptr);
            reader->SetHandshaking(false);
            sinks[record.KeyStep] = std::make_unique<TRecordSink>();
            reader->SetHandshakeRecords(sinks[record.KeyStep].get());
        }
        const auto [payload, complete] = TraceRecord(trace, record);
        writer->SendMessage(payload, record.Type);
        EXPECT_EQ(ToHex(DrainPipe(*writer)), ToHex(complete));

        TRecordMessage input;
        TReceiveBuffer receive(16384);
        auto& sink = *sinks[record.KeyStep];
        sink.Handshake.clear();
        const auto outcome = FeedRecords(*reader, input, receive, complete, 1);
        ASSERT_FALSE(outcome.Failed) << outcome.Code;
        switch (record.Type) {
            case ctHandshake:
                EXPECT_EQ(ToHex(sink.Handshake), ToHex(payload));
                break;
            case ctApplicationData: {
                std::vector<uint8_t> data(receive.GetDataLength());
                receive.Read(data);
                EXPECT_EQ(ToHex(data), ToHex(payload));
                break;
            }
            default:  // close_notify
                EXPECT_EQ(outcome.Status, ssShuttedDown);
                EXPECT_TRUE(reader->CloseNotifyReceived());
                break;
        }
    }
}

// The trace's transcript hashes: SHA-256 of ClientHello..ServerHello and of
// ClientHello..server Finished, as the key schedule's "hash" values state.
TEST(RecordLayerRfc8448, TranscriptHashes) {
    const auto trace = ReadTrace();
    const auto clientHello = TraceValue(trace, "{client} send handshake record", "payload");
    const auto serverHello = TraceValue(trace, "{server} send handshake record", "payload");
    const auto& serverFlight = TraceRecord(trace, kTraceRecords[0]).first;
    THash_SHA2_256 sha;
    std::vector<uint8_t> transcript = clientHello;
    transcript.insert(transcript.end(), serverHello.begin(), serverHello.end());
    EXPECT_EQ(ToHex(sha.ComputeHash(transcript)),
              ToHex(TraceValue(trace, "{server} derive secret \"tls13 c hs traffic\"", "hash")));
    transcript.insert(transcript.end(), serverFlight.begin(), serverFlight.end());
    EXPECT_EQ(ToHex(sha.ComputeHash(transcript)),
              ToHex(TraceValue(trace, "{server} derive secret \"tls13 c ap traffic\"", "hash")));
}

// ---- TLS 1.0 to 1.2 against the Python encoder -----------------------------------

namespace {

struct TSuiteCase {
    std::string_view Name;
    TScSSLCipherAlgorithm Suite;
    TScSSLProtocol Protocol;
    std::string_view PyCipher;
    std::string_view PyHash;
};

const TSuiteCase kSuiteCases[] = {
    {"AesGcm12", caECDHE_RSA_AES_128_GCM_SHA256, spTls12, "aes-gcm", ""},
    {"Aes256Gcm12", caECDHE_RSA_AES_256_GCM_SHA384, spTls12, "aes-gcm", ""},
    {"ChaCha12", caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12, "chacha20-poly1305", ""},
    {"AesCbcSha12", caRSA_AES_128_CBC_SHA, spTls12, "aes-cbc", "sha1"},
    {"AesCbcSha256_12", caRSA_AES_128_CBC_SHA256, spTls12, "aes-cbc", "sha256"},
    {"AesCbcSha384_12", caECDHE_RSA_AES_256_CBC_SHA384, spTls12, "aes-cbc", "sha384"},
    {"AesCbcSha11", caRSA_AES_256_CBC_SHA, spTls11, "aes-cbc", "sha1"},
    {"AesCbcChained10", caRSA_AES_128_CBC_SHA, spTls1, "aes-cbc", "sha1"},
    {"TripleDes12", caRSA_3DES_168_CBC_SHA, spTls12, "3des-cbc", "sha1"},
    {"TripleDesChained10", caRSA_3DES_168_CBC_SHA, spTls1, "3des-cbc", "sha1"},
    {"Rc4Sha", caRSA_RC4_128_SHA, spTls1, "rc4", "sha1"},
    {"Rc4Md5", caRSA_RC4_128_MD5, spTls1, "rc4", "md5"},
};

struct TKeys {
    std::vector<uint8_t> Key, MacKey, IV;
};

TKeys KeysFor(const TSuiteCase& c) {
    const auto& info = TCipherSuites::Info(c.Suite);
    TKeys keys;
    for (size_t i = 0; i < info.KeyLength; ++i) {
        keys.Key.push_back(static_cast<uint8_t>(0x11 + i * 3));
    }
    const size_t macSize = c.PyHash == "sha384" ? 48 : c.PyHash == "sha256" ? 32 : c.PyHash == "md5" ? 16 : 20;
    for (size_t i = 0; i < macSize; ++i) {
        keys.MacKey.push_back(static_cast<uint8_t>(0xA0 ^ i));
    }
    // AES-GCM: the 4-byte salt; ChaCha20-Poly1305: the 12-byte nonce; CBC: the first IV.
    const size_t ivSize = c.PyCipher == "aes-gcm" ? 4 : info.IVLength;
    for (size_t i = 0; i < ivSize; ++i) {
        keys.IV.push_back(static_cast<uint8_t>(0x50 + i));
    }
    return keys;
}

std::string PyCase(const TSuiteCase& c, const TKeys& keys) {
    const auto version = TScSSLVersionHelper::ToCode(c.Protocol);
    std::ostringstream text;
    text << "cipher " << c.PyCipher << "\nversion " << ToHex(version) << "\nkey " << ToHex(keys.Key) << "\niv "
         << ToHex(keys.IV) << "\n";
    if (!c.PyHash.empty()) {
        text << "hash " << c.PyHash << "\nmackey " << ToHex(keys.MacKey) << "\n";
    }
    return text.str();
}

std::vector<std::string> RunEncoder(const std::string& input) {
    const std::string script = SourceDir() + "/tests/security/tls_record_encoder.py";
    const auto result = RunCommand(std::string(Python) + " " + script,
                                   std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    EXPECT_EQ(result.ExitStatus, 0);
    std::vector<std::string> lines;
    std::istringstream stream(result.Output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Record payload sizes: empty, one byte, a block boundary, odd, a full fragment.
const size_t kSizes[] = {0, 1, 15, 16, 255, 1000, 16384};

std::vector<uint8_t> Payload(size_t size, size_t index) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + index);
    }
    return bytes;
}

size_t ExplicitBytes(const TSuiteCase& c) {
    if (c.PyCipher == "aes-gcm") {
        return 8;
    }
    if (c.Protocol >= spTls11 && (c.PyCipher == "aes-cbc" || c.PyCipher == "3des-cbc")) {
        return TCipherSuites::Info(c.Suite).IVLength;
    }
    return 0;
}

class RecordLayerPeer : public testing::TestWithParam<TSuiteCase> {};

}  // namespace

// Our records equal the encoder's from the same keys (it takes our explicit IV or nonce),
// and the encoder's records (with its own random ones) read back to their data.
TEST_P(RecordLayerPeer, EqualsIndependentEncoderBothWays) {
    const auto& c = GetParam();
    const auto keys = KeysFor(c);
    auto random = TestRandom();
    TRecordLayer writer(*random);
    writer.SetProtocol(c.Protocol);
    writer.SetLocalCipher(SuiteCipher(c.Suite, keys.Key, ExplicitBytes(c) == 0 ? keys.IV : std::vector<uint8_t>{}),
                          keys.IV, SuiteMac(c.Suite, keys.MacKey));
    std::vector<std::vector<uint8_t>> ours;
    std::string input = PyCase(c, keys);
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const auto payload = Payload(kSizes[i], i);
        writer.SendMessage(payload, ctApplicationData);
        ours.push_back(DrainPipe(writer));
        const auto explicitPart = std::span(ours.back()).subspan(5, ExplicitBytes(c));
        input += "record 23 " + (payload.empty() ? std::string("-") : ToHex(payload)) +
                 (explicitPart.empty() ? "" : " " + ToHex(explicitPart)) + "\n";
    }
    const auto theirs = RunEncoder(input);
    ASSERT_EQ(theirs.size(), std::size(kSizes));
    for (size_t i = 0; i < theirs.size(); ++i) {
        EXPECT_EQ(ToHex(ours[i]), theirs[i]) << "record " << i;
    }

    // The other way: the encoder picks its explicit bytes.
    std::string fresh = PyCase(c, keys);
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const auto payload = Payload(kSizes[i], i + 7);
        fresh += "record 23 " + (payload.empty() ? std::string("-") : ToHex(payload)) + "\n";
    }
    const auto records = RunEncoder(fresh);
    ASSERT_EQ(records.size(), std::size(kSizes));
    TRecordLayer reader(*random);
    reader.SetProtocol(c.Protocol);
    reader.SetRemoteCipher(SuiteCipher(c.Suite, keys.Key, ExplicitBytes(c) == 0 ? keys.IV : std::vector<uint8_t>{}),
                           keys.IV, SuiteMac(c.Suite, keys.MacKey));
    reader.SetHandshaking(false);
    TRecordMessage inputMessage;
    TReceiveBuffer receive(16384);
    std::vector<uint8_t> all;
    for (const auto& record : records) {
        const auto bytes = Hex(record);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    const auto outcome = FeedRecords(reader, inputMessage, receive, all, 997);
    ASSERT_FALSE(outcome.Failed) << outcome.Code;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        const auto payload = Payload(kSizes[i], i + 7);
        expected.insert(expected.end(), payload.begin(), payload.end());
    }
    std::vector<uint8_t> got(receive.GetDataLength());
    receive.Read(got);
    EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordLayerPeer, testing::ValuesIn(kSuiteCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Malformed records --------------------------------------------------------------

namespace {

struct TLayerPair {
    std::unique_ptr<TScRandomLFSR> Random = TestRandom();
    TRecordLayer Writer{*Random};
    TRecordLayer Reader{*Random};
    TRecordMessage Input;
    TReceiveBuffer Receive{16384};

    TLayerPair(TScSSLCipherAlgorithm suite, TScSSLProtocol protocol) {
        const std::vector<uint8_t> key(TCipherSuites::Info(suite).KeyLength, 0x42);
        const std::vector<uint8_t> macKey(48, 0x24);
        const bool aead = TCipherSuites::Info(suite).Mode == cmGCM;
        const std::vector<uint8_t> iv(aead ? 12 : TCipherSuites::Info(suite).IVLength, 0x33);
        const bool chained = !aead && protocol < spTls11 && !iv.empty();
        for (TRecordLayer* layer : {&Writer, &Reader}) {
            layer->SetProtocol(protocol);
        }
        // SSL 3.0 has its own record MAC.
        auto mac = [&] {
            return protocol == spSsl3
                       ? std::make_unique<TSsl3RecordMAC>(TCipherSuites::Info(suite).Hash, std::span(macKey).first(20))
                       : SuiteMac(suite, macKey);
        };
        Writer.SetLocalCipher(SuiteCipher(suite, key, chained ? iv : std::vector<uint8_t>{}), iv, mac());
        Reader.SetRemoteCipher(SuiteCipher(suite, key, chained ? iv : std::vector<uint8_t>{}), iv, mac());
        Reader.SetHandshaking(false);
    }

    std::vector<uint8_t> Record(size_t size) {
        Writer.SendMessage(std::vector<uint8_t>(size, 0x61), ctApplicationData);
        return DrainPipe(Writer);
    }
    TRecordOutcome Feed(std::span<const uint8_t> bytes) { return FeedRecords(Reader, Input, Receive, bytes); }
};

struct TFlipCase {
    std::string_view Name;
    TScSSLCipherAlgorithm Suite;
    TScSSLProtocol Protocol;
    int FromEnd;  // the byte flipped, counted from the record's end (1: the last byte)
};

// A tag byte, a MAC byte (stream cipher), the padding-length byte and a padding byte.
const TFlipCase kFlipCases[] = {
    {"GcmTag", caECDHE_RSA_AES_128_GCM_SHA256, spTls12, 1},
    {"ChaChaTag", caECDHE_RSA_CHACHA20_POLY1305_SHA256, spTls12, 3},
    {"Tls13Tag", caAES_128_GCM_SHA256, spTls13, 16},
    {"Rc4Mac", caRSA_RC4_128_SHA, spTls1, 2},
    {"CbcPaddingLength", caRSA_AES_128_CBC_SHA, spTls12, 1},
    {"CbcPaddingByte", caRSA_AES_128_CBC_SHA256, spTls12, 20},
    {"CbcSha384", caECDHE_RSA_AES_256_CBC_SHA384, spTls12, 30},
    {"CbcChained", caRSA_AES_128_CBC_SHA, spTls1, 40},
    {"Ssl3CbcPaddingLength", caRSA_AES_128_CBC_SHA, spSsl3, 1},
    {"Ssl3CbcMac", caRSA_AES_256_CBC_SHA, spSsl3, 30},
};

class RecordLayerFlip : public testing::TestWithParam<TFlipCase> {};

}  // namespace

// Ciphertext bytes are flipped in the last blocks (CBC: the block before the last changes
// the padding; the last block is garbage): every form gives one bad_record_mac.
TEST_P(RecordLayerFlip, FlippedByteIsBadRecordMac) {
    const auto& c = GetParam();
    TLayerPair pair(c.Suite, c.Protocol);
    auto record = pair.Record(100);
    record[record.size() - static_cast<size_t>(c.FromEnd)] ^= 0x01;
    const auto outcome = pair.Feed(record);
    EXPECT_TRUE(outcome.AlertSent);
    EXPECT_EQ(outcome.Alert, adBadRecordMac);
    EXPECT_EQ(outcome.Code, seCorruptMessage);
    EXPECT_EQ(pair.Receive.GetDataLength(), 0u);
    // The alert went out: warning level would be wrong for an error.
    const auto sent = DrainPipe(pair.Reader);
    ASSERT_EQ(sent.size(), 7u);  // no write keys on the reader: in clear
    EXPECT_EQ(sent[5], alFatal);
    EXPECT_EQ(sent[6], adBadRecordMac);
}

INSTANTIATE_TEST_SUITE_P(Forms, RecordLayerFlip, testing::ValuesIn(kFlipCases),
                         [](const auto& info) { return std::string(info.param.Name); });

namespace {

struct TShortCase {
    std::string_view Name;
    TScSSLCipherAlgorithm Suite;
    size_t Length;  // record length, explicit IV included
};

// One IV block and one cipher block (or its like): too short to hold MAC and length byte.
const TShortCase kShortCases[] = {
    {"AesSha1At32", caRSA_AES_128_CBC_SHA, 32},
    {"AesSha256At48", caRSA_AES_128_CBC_SHA256, 48},
    {"AesSha384At64", caECDHE_RSA_AES_256_CBC_SHA384, 64},
    {"TripleDesSha1At24", caRSA_3DES_168_CBC_SHA, 24},
};

class RecordLayerShortCbc : public testing::TestWithParam<TShortCase> {};

}  // namespace

TEST_P(RecordLayerShortCbc, RefusedBeforeDecrypting) {
    const auto& c = GetParam();
    TLayerPair pair(c.Suite, spTls12);
    std::vector<uint8_t> record{23, 3, 3, 0, static_cast<uint8_t>(c.Length)};
    for (size_t i = 0; i < c.Length; ++i) {
        record.push_back(static_cast<uint8_t>(i * 31));
    }
    const auto outcome = pair.Feed(record);
    EXPECT_EQ(outcome.Alert, adBadRecordMac);
    EXPECT_EQ(outcome.Code, seInvalidMessageLength);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RecordLayerShortCbc, testing::ValuesIn(kShortCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(RecordLayer, CbcLengthNotBlockMultiple) {
    TLayerPair pair(caRSA_AES_128_CBC_SHA, spTls12);
    auto record = pair.Record(10);
    record.push_back(0);
    record[4] = static_cast<uint8_t>(record[4] + 1);
    const auto outcome = pair.Feed(record);
    EXPECT_EQ(outcome.Alert, adBadRecordMac);
    EXPECT_EQ(outcome.Code, seInvalidMessageLength);
}

namespace {

struct TOverflowCase {
    std::string_view Name;
    TScSSLCipherAlgorithm Suite;  // caNone: no keys
    TScSSLProtocol Protocol;
    size_t ReceiveLimit;
    size_t Length;  // header length: the first refused
};

const TOverflowCase kOverflowCases[] = {
    {"Tls12Ciphertext", caECDHE_RSA_AES_128_GCM_SHA256, spTls12, 16384, 16384 + 2048 + 1},
    {"Tls13Ciphertext", caAES_128_GCM_SHA256, spTls13, 16384, 16384 + 256 + 1},
    {"PlaintextOverOurLimit", caNone, spTls12, 1024, 1025},
    {"PlaintextOverFragment", caNone, spTls12, 16384, 16385},
};

class RecordLayerOverflow : public testing::TestWithParam<TOverflowCase> {};

}  // namespace

// record_overflow as soon as the header arrives, with nothing of the body buffered; one
// byte less passes the header check.
TEST_P(RecordLayerOverflow, RefusedAtTheHeader) {
    const auto& c = GetParam();
    for (size_t length : {c.Length - 1, c.Length}) {
        auto random = TestRandom();
        TRecordLayer reader(*random);
        reader.SetProtocol(c.Protocol);
        reader.SetReceiveLimit(c.ReceiveLimit);
        if (c.Suite != caNone) {
            reader.SetRemoteCipher(SuiteCipher(c.Suite, std::vector<uint8_t>(TCipherSuites::Info(c.Suite).KeyLength, 1)),
                                   std::vector<uint8_t>(12, 2), nullptr);
        }
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        const std::vector<uint8_t> header{23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        const auto outcome = FeedRecords(reader, input, receive, header);
        if (length < c.Length) {
            EXPECT_FALSE(outcome.Failed) << length;
        } else {
            EXPECT_EQ(outcome.Alert, adRecordOverflow);
            EXPECT_EQ(outcome.Code, seInvalidMessageLength);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, RecordLayerOverflow, testing::ValuesIn(kOverflowCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// One limit per direction: the peer's record_size_limit shrinks what we send, not what we
// accept.
TEST(RecordLayer, SendAndReceiveLimitsAreSeparate) {
    auto random = TestRandom();
    TRecordLayer layer(*random);
    layer.SetSendLimit(512);
    layer.SetHandshaking(false);
    layer.SendMessage(std::vector<uint8_t>(1100, 7), ctApplicationData);
    const auto sent = DrainPipe(layer);
    ASSERT_EQ(sent.size(), 3 * 5 + 1100u);
    EXPECT_EQ(sent[3] * 256 + sent[4], 512);
    EXPECT_EQ(sent[517 + 3] * 256 + sent[517 + 4], 512);

    TRecordMessage input;
    TReceiveBuffer receive(16384);
    std::vector<uint8_t> big{23, 3, 3, 0x40, 0x00};
    big.resize(5 + 16384, 9);
    EXPECT_FALSE(FeedRecords(layer, input, receive, big).Failed);
    EXPECT_EQ(receive.GetDataLength(), 16384u);
}

TEST(RecordLayer, FragmentsAtTheLimitAndSendsOneEmptyRecord) {
    TLayerPair pair(caECDHE_RSA_AES_128_GCM_SHA256, spTls12);
    pair.Writer.SendMessage(std::vector<uint8_t>(40000, 5), ctApplicationData);
    const auto sent = DrainPipe(pair.Writer);
    // Each record: 5 header + 8 explicit nonce + data + 16 tag.
    size_t pos = 0;
    std::vector<size_t> sizes;
    std::vector<uint64_t> nonces;
    while (pos < sent.size()) {
        const size_t length = sent[pos + 3] * 256u + sent[pos + 4];
        sizes.push_back(length - 24);
        nonces.push_back(LoadBE64(sent.data() + pos + 5));
        pos += 5 + length;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(nonces[1], nonces[0] + 1);
    EXPECT_EQ(nonces[2], nonces[0] + 2);
    EXPECT_FALSE(pair.Feed(sent).Failed);
    EXPECT_EQ(pair.Receive.GetDataLength(), 40000u);

    pair.Writer.SendMessage({}, ctApplicationData);
    const auto empty = DrainPipe(pair.Writer);
    EXPECT_EQ(empty.size(), 5u + 8 + 16);
}

// The empty-fragment rule: with it on, an SSL 3.0 or TLS 1.0 CBC write of data is two records, the
// first an empty one (a MAC and padding only), and the reader gets exactly the data; TLS
// 1.1 CBC, a stream cipher, an AEAD and the rule off send one record. An empty write adds
// nothing, and handshake records never get one.
TEST(RecordLayer, EmptyFragmentBeforeTls10CbcData) {
    struct TRow {
        const char* Name;
        TScSSLCipherAlgorithm Suite;
        TScSSLProtocol Protocol;
        bool Rule;
        size_t Records;
    };
    const TRow rows[] = {
        {"Tls10Cbc", caRSA_AES_128_CBC_SHA, spTls1, true, 2},
        {"Tls10CbcRuleOff", caRSA_AES_128_CBC_SHA, spTls1, false, 1},
        {"Ssl3Cbc", caRSA_AES_256_CBC_SHA, spSsl3, true, 2},
        {"Ssl3CbcRuleOff", caRSA_AES_128_CBC_SHA, spSsl3, false, 1},
        {"Tls10TripleDes", caRSA_3DES_168_CBC_SHA, spTls1, true, 2},
        {"Tls11Cbc", caRSA_AES_128_CBC_SHA, spTls11, true, 1},
        {"Tls10Rc4", caRSA_RC4_128_SHA, spTls1, true, 1},
        {"Tls12Gcm", caECDHE_RSA_AES_128_GCM_SHA256, spTls12, true, 1},
    };
    const auto count = [](const std::vector<uint8_t>& bytes, std::vector<size_t>& lengths) {
        for (size_t pos = 0; pos + 5 <= bytes.size();) {
            const size_t length = bytes[pos + 3] * 256u + bytes[pos + 4];
            lengths.push_back(length);
            pos += 5 + length;
        }
        return lengths.size();
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TLayerPair pair(row.Suite, row.Protocol);
        pair.Writer.SetEmptyFragmentBeforeData(row.Rule);
        pair.Writer.SendMessage(std::vector<uint8_t>(100, 7), ctApplicationData);
        const auto sent = DrainPipe(pair.Writer);
        std::vector<size_t> lengths;
        EXPECT_EQ(count(sent, lengths), row.Records);
        if (row.Records == 2) {
            EXPECT_LT(lengths[0], lengths[1]);  // the empty one comes first
        }
        EXPECT_FALSE(pair.Feed(sent).Failed);
        EXPECT_EQ(pair.Receive.GetDataLength(), 100u);

        pair.Writer.SendMessage({}, ctApplicationData);
        pair.Writer.SendMessage(std::vector<uint8_t>(4, 22), ctHandshake);
        std::vector<size_t> more;
        EXPECT_EQ(count(DrainPipe(pair.Writer), more), 2u);
    }
}

namespace {

// A TLS 1.3 record of sequence 0 (the nonce is the IV) under AES-128-GCM, built by hand with
// the cipher around inner, the inner plaintext as RFC 8446 5.2 frames it.
std::vector<uint8_t> Tls13Record(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                 std::span<const uint8_t> inner) {
    auto cipher = SuiteCipher(caAES_128_GCM_SHA256, key);
    std::vector<uint8_t> record{23, 3, 3, 0, static_cast<uint8_t>(inner.size() + 16)};
    std::vector<uint8_t> body(inner.begin(), inner.end());
    cipher->SetIV(iv);
    cipher->SetAdditionalData(record);
    cipher->EncodeInPlace(body);
    const auto tag = cipher->GetTag();
    record.insert(record.end(), body.begin(), body.end());
    record.insert(record.end(), tag.begin(), tag.end());
    return record;
}

}  // namespace

TEST(RecordLayer, Tls13InnerPlaintextRules) {
    // An authentic record whose content is wrong is the peer's protocol fault:
    // unexpected_message (RFC 8446 5 and 5.4), not bad_record_mac.
    const struct {
        std::vector<uint8_t> Inner;
        bool Good;
    } cases[] = {
        {{'h', 'i', 23, 0, 0, 0}, true},  // padding zeros after the type are dropped
        {{0, 0, 0}, false},               // no type at all
        {{1, 20}, false},                 // change_cipher_spec inside
        {{22, 0, 0}, false},              // a handshake record with nothing in it
        {{21}, false},                    // an alert record with nothing in it
    };
    const std::vector<uint8_t> key(16, 0x42);
    const std::vector<uint8_t> iv(12, 0x33);
    for (const auto& c : cases) {
        const auto record = Tls13Record(key, iv, c.Inner);

        auto random = TestRandom();
        TRecordLayer reader(*random);
        reader.SetProtocol(spTls13);
        reader.SetRemoteCipher(SuiteCipher(caAES_128_GCM_SHA256, key), iv, nullptr);
        reader.SetHandshaking(false);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        const auto outcome = FeedRecords(reader, input, receive, record);
        if (c.Good) {
            EXPECT_FALSE(outcome.Failed);
            EXPECT_EQ(receive.GetDataLength(), 2u);
        } else {
            EXPECT_TRUE(outcome.AlertSent);
            EXPECT_EQ(outcome.Alert, adUnexpectedMessage);
            EXPECT_EQ(outcome.Code, seUnexpectedPacketType);
        }
    }
}

// Under TLS 1.3 read keys every record is application_data outside; the rest is refused as
// it stands, before anything is decrypted (the bytes after the headers here are no
// ciphertext at all). The clear exceptions: the compatibility change_cipher_spec while the
// handshake runs (also between the parts of a split handshake message, RFC 8446 5), and the
// alert of a peer that never got keys, before anything protected.
TEST(RecordLayer, Tls13ClearRecordsUnderKeys) {
    std::vector<uint8_t> finished{22, 3, 3, 0, 36, 20, 0, 0, 32};
    finished.resize(5 + 36, 0x5A);
    const std::vector<uint8_t> alert{21, 3, 3, 0, 2, 2, 40};
    const std::vector<uint8_t> changeCipherSpec{20, 3, 3, 0, 1, 1};
    const std::vector<uint8_t> heartbeat{24, 3, 3, 0, 3, 1, 0, 0};
    struct TRow {
        const char* Name;
        std::vector<uint8_t> Record;
        bool Handshaking;
        bool ReadOne;  // a protected record came under these keys before
        TScErrorCode Code;  // seInternalError: accepted
        bool BetweenParts = false;  // a split handshake message waits for its rest
    };
    const TRow rows[] = {
        {"FinishedInClear", finished, true, true, seUnexpectedPacketType},
        {"FinishedInClearAfterHandshake", finished, false, true, seUnexpectedPacketType},
        {"AlertInClearAfterHandshake", alert, false, true, seUnexpectedPacketType},
        {"AlertInClearAfterProtected", alert, true, true, seUnexpectedPacketType},
        {"AlertInClearOfPeerWithoutKeys", alert, true, false, seFailureAlert},
        {"ChangeCipherSpecAfterFinished", changeCipherSpec, false, true, seUnexpectedPacketType},
        {"CompatibilityChangeCipherSpec", changeCipherSpec, true, false, seInternalError},
        {"CompatibilityChangeCipherSpecBetweenParts", changeCipherSpec, true, true, seInternalError, true},
        {"ChangeCipherSpecBetweenPartsAfterHandshake", changeCipherSpec, false, true, seUnexpectedPacketType, true},
        {"UnknownTypeInClear", heartbeat, true, false, seUnexpectedPacketType},
    };
    const std::vector<uint8_t> key(16, 0x42);
    const std::vector<uint8_t> iv(12, 0x33);
    const auto data = Tls13Record(key, iv, std::vector<uint8_t>{23});  // empty application data
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto random = TestRandom();
        TRecordLayer reader(*random);
        TRecordSink sink;
        reader.SetHandshakeRecords(&sink);
        reader.SetProtocol(spTls13);
        reader.SetRemoteCipher(SuiteCipher(caAES_128_GCM_SHA256, key), iv, nullptr);
        reader.SetHandshaking(true);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        if (row.ReadOne) {
            reader.SetHandshaking(false);  // application data is taken only after the handshake
            ASSERT_FALSE(FeedRecords(reader, input, receive, data).Failed);
            reader.SetHandshaking(row.Handshaking);
        } else {
            reader.SetHandshaking(row.Handshaking);
        }
        sink.Pending = row.BetweenParts;
        const auto outcome = FeedRecords(reader, input, receive, row.Record);
        if (row.Code == seInternalError) {
            EXPECT_FALSE(outcome.Failed) << outcome.Message;
            EXPECT_EQ(sink.ChangeCipherSpec, std::vector<uint8_t>{1});
        } else {
            EXPECT_EQ(outcome.Code, row.Code);
            // Our alert for a refusal; none back for the peer's own fatal alert.
            EXPECT_EQ(outcome.AlertSent, row.Code != seFailureAlert);
            if (outcome.AlertSent) {
                EXPECT_EQ(outcome.Alert, adUnexpectedMessage);
            }
        }
    }
}

// RFC 5246 6.2.1 and RFC 8446 5: no empty handshake or alert record, and a
// change_cipher_spec is the one byte 1 (openssl answers unexpected_message in TLS 1.2 too).
TEST(RecordLayer, EmptyAndMalformedControlRecords) {
    struct TRow {
        const char* Name;
        TScSSLProtocol Protocol;
        std::vector<uint8_t> Record;
        TScAlertDescription Alert;  // adCloseNotify: accepted
    };
    const TRow rows[] = {
        {"EmptyHandshake12", spTls12, {22, 3, 3, 0, 0}, adUnexpectedMessage},
        {"EmptyAlert12", spTls12, {21, 3, 3, 0, 0}, adUnexpectedMessage},
        {"EmptyHandshake13", spTls13, {22, 3, 3, 0, 0}, adUnexpectedMessage},
        {"EmptyAlert13", spTls13, {21, 3, 3, 0, 0}, adUnexpectedMessage},
        {"ShortAlert", spTls12, {21, 3, 3, 0, 1, 2}, adDecodeError},
        {"TwoByteChangeCipherSpec12", spTls12, {20, 3, 3, 0, 2, 1, 1}, adUnexpectedMessage},
        {"ChangeCipherSpecOfTwo12", spTls12, {20, 3, 3, 0, 1, 2}, adUnexpectedMessage},
        {"EmptyChangeCipherSpec12", spTls12, {20, 3, 3, 0, 0}, adUnexpectedMessage},
        {"TwoByteChangeCipherSpec13", spTls13, {20, 3, 3, 0, 2, 1, 1}, adUnexpectedMessage},
        {"ChangeCipherSpecOfZero13", spTls13, {20, 3, 3, 0, 1, 0}, adUnexpectedMessage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        auto random = TestRandom();
        TRecordLayer layer(*random);
        TTestHandshake handshake(layer, ceServer);
        layer.SetHandshakeRecords(&handshake);
        layer.SetProtocol(row.Protocol);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        const auto outcome = FeedRecords(layer, input, receive, row.Record);
        EXPECT_TRUE(outcome.AlertSent);
        EXPECT_EQ(outcome.Alert, row.Alert);
    }
}

TEST(RecordLayer, AlertRules) {
    auto alert = [](uint8_t level, uint8_t description) {
        return std::vector<uint8_t>{21, 3, 3, 0, 2, level, description};
    };
    {
        // Warnings are ignored, up to five in a row; other records reset the count.
        auto random = TestRandom();
        TRecordLayer layer(*random);
        layer.SetHandshaking(false);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        std::vector<uint8_t> stream;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 5; ++i) {
                const auto a = alert(alWarning, adUserCanceled);
                stream.insert(stream.end(), a.begin(), a.end());
            }
            const std::vector<uint8_t> data{23, 3, 3, 0, 1, 'x'};
            stream.insert(stream.end(), data.begin(), data.end());
        }
        EXPECT_FALSE(FeedRecords(layer, input, receive, stream).Failed);
        const auto sixth = alert(alWarning, adNoRenegotiation);
        std::vector<uint8_t> six;
        for (int i = 0; i < 6; ++i) {
            six.insert(six.end(), sixth.begin(), sixth.end());
        }
        const auto outcome = FeedRecords(layer, input, receive, six);
        EXPECT_EQ(outcome.Alert, adUnexpectedMessage);
    }
    {
        // TLS 1.3: a warning other than close_notify or user_canceled ends the connection,
        // and a fatal alert sends nothing back.
        auto random = TestRandom();
        TRecordLayer layer(*random);
        layer.SetProtocol(spTls13);
        layer.SetHandshaking(false);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        const auto outcome = FeedRecords(layer, input, receive, alert(alWarning, adNoRenegotiation));
        EXPECT_FALSE(outcome.AlertSent);
        EXPECT_EQ(outcome.Code, seFailureAlert);
        EXPECT_TRUE(DrainPipe(layer).empty());
    }
    {
        // A fatal alert's text: its number, then the RFC name when it has one.
        const struct {
            uint8_t Description;
            const char* Text;
        } fatalAlerts[] = {
            {adProtocolVersion, "The other side has sent a failure alert: [70] (protocol_version)"},
            {adCertificateRequired, "The other side has sent a failure alert: [116] (certificate_required)"},
            {adBadRecordMac, "The other side has sent a failure alert: [20] (bad_record_mac)"},
            {201, "The other side has sent a failure alert: [201]"},
        };
        for (const auto& fatal : fatalAlerts) {
            auto random = TestRandom();
            TRecordLayer layer(*random);
            TRecordMessage input;
            TReceiveBuffer receive(16384);
            const auto outcome = FeedRecords(layer, input, receive, alert(alFatal, fatal.Description));
            EXPECT_EQ(outcome.Code, seFailureAlert);
            EXPECT_EQ(outcome.Message, fatal.Text);
        }
    }
    {
        // close_notify is answered once.
        auto random = TestRandom();
        TRecordLayer layer(*random);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        const auto outcome = FeedRecords(layer, input, receive, alert(alWarning, adCloseNotify));
        EXPECT_EQ(outcome.Status, ssShuttedDown);
        EXPECT_EQ(ToHex(DrainPipe(layer)), ToHex(alert(alWarning, adCloseNotify)));
        layer.SendCloseNotify();
        EXPECT_TRUE(DrainPipe(layer).empty());
    }
    {
        // A record of three bytes is no alert.
        auto random = TestRandom();
        TRecordLayer layer(*random);
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        const auto outcome = FeedRecords(layer, input, receive, std::vector<uint8_t>{21, 3, 3, 0, 3, 1, 0, 0});
        EXPECT_EQ(outcome.Alert, adDecodeError);
    }
}

TEST(RecordLayer, EmptyRecordsAndEarlyDataAreBounded) {
    auto random = TestRandom();
    TRecordLayer layer(*random);
    TRecordMessage input;
    TReceiveBuffer receive(16384);
    const std::vector<uint8_t> early{23, 3, 3, 0, 1, 'x'};
    EXPECT_EQ(FeedRecords(layer, input, receive, early).Alert, adUnexpectedMessage);  // handshake running

    TRecordLayer open(*random);
    open.SetHandshaking(false);
    TRecordMessage input2;
    std::vector<uint8_t> empties;
    for (int i = 0; i < 32; ++i) {
        empties.insert(empties.end(), {23, 3, 3, 0, 0});
    }
    EXPECT_FALSE(FeedRecords(open, input2, receive, empties).Failed);
    const auto outcome = FeedRecords(open, input2, receive, std::vector<uint8_t>{23, 3, 3, 0, 0});
    EXPECT_EQ(outcome.Alert, adUnexpectedMessage);
    EXPECT_EQ(outcome.Message, "Protocol error: too many empty records in a row") << outcome.Code;

    // TLS 1.3's compatibility change_cipher_spec, dropped, counts as an empty record: 32 in a
    // row are taken (as openssl does), the 33rd is not.
    TRecordLayer tls13(*random);
    TRecordSink sink;
    tls13.SetHandshakeRecords(&sink);
    tls13.SetProtocol(spTls13);
    TRecordMessage input4;
    std::vector<uint8_t> changes;
    for (int i = 0; i < 32; ++i) {
        changes.insert(changes.end(), {20, 3, 3, 0, 1, 1});
    }
    EXPECT_FALSE(FeedRecords(tls13, input4, receive, changes).Failed);
    EXPECT_EQ(FeedRecords(tls13, input4, receive, std::vector<uint8_t>{20, 3, 3, 0, 1, 1}).Message,
              "Protocol error: too many empty records in a row");

    const std::vector<uint8_t> heartbeat{24, 3, 3, 0, 1, 1};
    TRecordLayer third(*random);
    third.SetHandshaking(false);
    TRecordMessage input3;
    EXPECT_EQ(FeedRecords(third, input3, receive, heartbeat).Code, seUnknownMessageType);
}

// 0-RTT records the server skips (here after a HelloRetryRequest, without read keys, where
// every application_data record is one) count by the bytes read for them, header and
// ciphertext: small records pay their framing in full, 2^14 bytes of data in ordinary records
// pass (openssl's verdict on each row is the same; on empty records it skips any number).
TEST(RecordLayer, SkippedEarlyDataCountsTheBytesRead) {
    constexpr size_t limit = TRecordLayer::MaxSkippedEarlyBytes;
    const struct {
        size_t Length;  // of each record's fragment
        size_t Count;
        bool Refused;
    } rows[] = {
        {1, 20000, true},
        {17, 20000, true},
        {64, 400, true},
        {0, 20000, true},
        {16384 + 17, 1, false},        // one full protected record
        {4096 + 17, 4, false},         // 2^14 bytes of data in four records
        {16384 / 64 + 17, 64, false},  // and in 64
        {12000, 2, true},
        {limit / 24 - 5, 24, false},  // exactly the limit
        {limit / 24 - 5, 25, true},
    };
    static_assert(limit % 24 == 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.Count) + " x " + std::to_string(row.Length));
        auto random = TestRandom();
        TRecordLayer layer(*random);
        layer.SetProtocol(spTls13);
        layer.SkipEarlyData();
        TRecordMessage input;
        TReceiveBuffer receive(16384);
        std::vector<uint8_t> record{23, 3, 3, static_cast<uint8_t>(row.Length >> 8), static_cast<uint8_t>(row.Length)};
        record.resize(5 + row.Length, 0xA5);
        TRecordOutcome outcome;
        for (size_t i = 0; i < row.Count && !outcome.Failed; ++i) {
            outcome = FeedRecords(layer, input, receive, record);
        }
        EXPECT_EQ(outcome.Failed, row.Refused) << outcome.Message;
        if (row.Refused) {
            EXPECT_EQ(outcome.Alert, adUnexpectedMessage);
            EXPECT_EQ(outcome.Message, "Protocol error: too much early data");
        }
        EXPECT_EQ(receive.GetDataLength(), 0u);  // nothing skipped reaches the reader
    }
}
