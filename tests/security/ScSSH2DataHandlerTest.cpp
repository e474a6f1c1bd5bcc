// SSH-2 packet framing: packets built and decoded against an independent maker
// (tests/data/ssh/framing, python3-cryptography), delivery in pieces, and every way a peer or
// a man in the middle can spoil a packet: bad lengths, bad padding, flipped MAC and
// ciphertext bits, the CBC counter-measure, final errors and sequence-number wrapping.

#include "security/ssh/ScSSH2DataHandler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Padding byte i is 0xc0 + i, as the fixture's maker writes it.
class TPatternRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<uint8_t>(0xc0 + i);
        }
    }
};

Bytes Pattern(size_t count, uint8_t first) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

struct TSuite {
    TScSymmetricAlgorithm Cipher;
    TScHMACAlgorithm Mac;
    bool None = false;  // no cipher, no MAC (before the first key exchange)
};

std::unique_ptr<TSymmetricAlgorithm> MakeCipher(TScSymmetricAlgorithm algorithm) {
    return CipherFactory::CreateCipher(algorithm, Pattern(CipherFactory::GetKeySize(algorithm), 1),
                                       Pattern(CipherFactory::GetBlockSize(algorithm), 0x40));
}

std::unique_ptr<IHashTransform> MakeMac(TScHMACAlgorithm algorithm) {
    return CipherFactory::CreateHMAC(algorithm, Pattern(CipherFactory::GetHMACSize(algorithm), 0x80));
}

template <typename T>
void Install(T& target, const TSuite& suite) {
    if (suite.None) {
        target.SetKeys(nullptr, nullptr, false);
    } else {
        target.SetKeys(MakeCipher(suite.Cipher), MakeMac(suite.Mac), IsSSHEncryptThenMac(suite.Mac));
    }
}

TSuite SuiteOf(const std::string& name) {
    if (name == "none/none") {
        return {saAES128_ctr, hmacSHA1, true};
    }
    const size_t slash = name.find('/');
    return {CipherFactory::SSHNameToCipherAlgorithm(name.substr(0, slash)),
            CipherFactory::SSHNameToHMACAlgorithm(name.substr(slash + 1))};
}

// Collects what the handler hands on.
class TRecorder final : public TSsh2DataHandler {
public:
    void OnPacket(TSsh2Packet& packet) override {
        Payloads.emplace_back(packet.Payload().begin(), packet.Payload().end());
    }
    void OnError(const Exception& error) override {
        ++Errors;
        const auto* scError = dynamic_cast<const EScError*>(&error);
        LastCode = scError ? scError->ErrorCode() : seInternalError;
        LastMessage = error.Message();
    }
    void OnClosed() override {}

    std::vector<Bytes> Payloads;
    int Errors = 0;
    TScErrorCode LastCode = seSuccess;
    std::string LastMessage;
};

struct TFixtureRow {
    uint32_t Sequence;
    Bytes Payload;
    Bytes Packet;
};

std::map<std::string, std::vector<TFixtureRow>> ReadFixture() {
    std::ifstream file(test::SourceDir() + "/tests/data/ssh/framing/packets.txt");
    std::map<std::string, std::vector<TFixtureRow>> suites;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name, payload, packet;
        uint32_t sequence = 0;
        fields >> name >> sequence >> payload >> packet;
        suites[name].push_back({sequence, payload == "-" ? Bytes{} : test::FromHex(payload), test::FromHex(packet)});
    }
    return suites;
}

TEST(SSH2Framing, BuildsTheIndependentMakersPacketsByteForByte) {
    const auto suites = ReadFixture();
    ASSERT_EQ(suites.size(), 6u);
    TPatternRandom random;
    for (const auto& [name, rows] : suites) {
        SCOPED_TRACE(name);
        TSsh2Packet packet;
        Install(packet, SuiteOf(name));
        for (const auto& row : rows) {
            SCOPED_TRACE(row.Payload.size());
            packet.Build(row.Payload, row.Sequence, random);
            EXPECT_EQ(test::ToHex(Bytes(packet.Packet().begin(), packet.Packet().end())), test::ToHex(row.Packet));
        }
    }
}

TEST(SSH2Framing, DecodesTheMakersStreamWholeAndByteByByte) {
    const auto suites = ReadFixture();
    for (const auto& [name, rows] : suites) {
        SCOPED_TRACE(name);
        Bytes stream;
        for (const auto& row : rows) {
            stream.insert(stream.end(), row.Packet.begin(), row.Packet.end());
        }
        for (const size_t step : {stream.size(), size_t{1}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(step);
            TRecorder handler;
            Install(handler, SuiteOf(name));
            handler.SetIncomingSequenceNumber(rows.front().Sequence);
            TDataPacket data;
            for (size_t at = 0; at < stream.size(); at += step) {
                const size_t count = std::min(step, stream.size() - at);
                data.Append(std::span<const uint8_t>(stream).subspan(at, count));
                size_t need = 0;
                handler.ProcessData(data, need);
                // Need never asks for more than what completes the packet.
                if (at + count < stream.size()) {
                    EXPECT_LE(need, stream.size() - at - count);
                }
            }
            ASSERT_EQ(handler.Errors, 0) << handler.LastMessage;
            ASSERT_EQ(handler.Payloads.size(), rows.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                EXPECT_EQ(handler.Payloads[i], rows[i].Payload);
            }
            EXPECT_EQ(handler.IncomingSequenceNumber(), rows.back().Sequence + 1);
            EXPECT_FALSE(data.HasData());
        }
    }
}

struct TPaddingCase {
    const char* Name;
    TSuite Suite;
    size_t PayloadSize;
    uint32_t PacketLength;
    uint8_t Padding;
};

TEST(SSH2Framing, PaddingMakesWholeBlocksWithAtLeastFourBytes) {
    const TPaddingCase cases[] = {
        {"empty, block 8", {saAES128_ctr, hmacSHA1, true}, 0, 12, 11},
        {"4 bytes, block 16", {saAES128_cbc, hmacSHA1}, 4, 12, 7},
        {"12 bytes, block 16, etm", {saAES128_ctr, hmacSHA2_256_etm}, 12, 32, 19},
        {"11 bytes, block 16", {saAES128_ctr, hmacSHA2_256}, 11, 28, 16},
        {"3 bytes, block 8", {saTripleDES_cbc, hmacMD5}, 3, 12, 8},
    };
    TPatternRandom random;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.Name);
        TSsh2Packet packet;
        Install(packet, row.Suite);
        packet.Build(Bytes(row.PayloadSize, 0x5e), 0, random);
        if (row.Suite.None) {
            EXPECT_EQ(LoadBE32(packet.Packet().data()), row.PacketLength);
            EXPECT_EQ(packet.Packet()[4], row.Padding);
        }
        // The length is whatever the suite keeps in plain text or not; the size tells it.
        EXPECT_EQ(packet.Packet().size(), 4 + row.PacketLength + packet.MacLength());
    }
}

// A packet assembled by hand from packet_length, padding_length, payload and padding fill,
// then authenticated and encrypted with fresh objects of the suite, so that any field may be
// wrong while the MAC is right.
Bytes Seal(const TSuite& suite, uint32_t packetLength, uint8_t padding, size_t bodySize, uint32_t sequence) {
    Bytes plain(4 + bodySize, 0x33);
    StoreBE32(plain.data(), packetLength);
    if (bodySize > 0) {
        plain[4] = padding;
    }
    if (suite.None) {
        return plain;
    }
    auto cipher = MakeCipher(suite.Cipher);
    auto mac = MakeMac(suite.Mac);
    Bytes macInput(4);
    StoreBE32(macInput.data(), sequence);
    const bool etm = IsSSHEncryptThenMac(suite.Mac);
    Bytes packet = plain;
    if (etm) {
        cipher->EncodeInPlace(std::span<uint8_t>(packet).subspan(4));
        macInput.insert(macInput.end(), packet.begin(), packet.end());
    } else {
        macInput.insert(macInput.end(), plain.begin(), plain.end());
        cipher->EncodeInPlace(packet);
    }
    const Bytes tag = mac->ComputeHash(macInput);
    packet.insert(packet.end(), tag.begin(), tag.end());
    return packet;
}

struct TFaultCase {
    const char* Name;
    TSuite Suite;
    Bytes Packet;
    TScErrorCode Code;
    const char* Message;  // empty: not checked
};

void ExpectFailsOnce(const TFaultCase& row) {
    SCOPED_TRACE(row.Name);
    TRecorder handler;
    Install(handler, row.Suite);
    TDataPacket data;
    data.Append(row.Packet);
    size_t need = 0;
    handler.ProcessData(data, need);
    EXPECT_EQ(handler.Errors, 1);
    EXPECT_EQ(handler.LastCode, row.Code) << handler.LastMessage;
    if (*row.Message != 0) {
        EXPECT_EQ(handler.LastMessage, row.Message);
    }
    EXPECT_TRUE(handler.Payloads.empty());
    EXPECT_EQ(need, 0u);
    // Final: more input is neither decoded nor reported again.
    data.Append(Seal({saAES128_ctr, hmacSHA1, true}, 12, 11, 12, 0));
    handler.ProcessData(data, need);
    EXPECT_EQ(handler.Errors, 1);
    EXPECT_TRUE(handler.Payloads.empty());
    EXPECT_TRUE(handler.IsFailed());
    size_t needAgain = 0;
    try {
        handler.TryExtractPacket(data, needAgain);
        ADD_FAILURE() << "no error after a final one";
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), row.Code);
    }
}

TEST(SSH2Framing, BadFieldsFailWithTheirErrorOnce) {
    const TSuite none{saAES128_ctr, hmacSHA1, true};
    const TSuite etm{saAES128_ctr, hmacSHA2_256_etm};
    const TSuite ctr{saAES128_ctr, hmacSHA2_256};
    const TSuite cbc{saAES256_cbc, hmacSHA1};
    auto flip = [](Bytes packet, size_t at) {
        packet[at] ^= 0x01;
        return packet;
    };
    const TFaultCase cases[] = {
        // Lengths in plain text (no cipher yet, or encrypt-then-MAC): refused at once.
        {"length 0, no cipher", none, Seal(none, 0, 0, 4, 0), seInvalidPacketSize, "Packet size 0 is invalid"},
        {"length 133121, no cipher", none, Seal(none, 133121, 4, 4, 0), seInvalidPacketSize,
         "Packet size 133121 is invalid"},
        {"length off the block, no cipher", none, Seal(none, 13, 4, 13, 0), seInvalidPacketSize, ""},
        {"length 0, etm", etm, Seal(etm, 0, 0, 16, 0), seInvalidPacketSize, ""},
        {"length off the block, etm", etm, Seal(etm, 20, 4, 32, 0), seInvalidPacketSize, ""},
        // Padding: checked once the MAC is right.
        {"padding 3, no cipher", none, Seal(none, 12, 3, 12, 0), seInvalidPaddingSize, "Padding length 3 is invalid"},
        {"padding 3", ctr, Seal(ctr, 28, 3, 28, 0), seInvalidPaddingSize, "Padding length 3 is invalid"},
        {"padding = length", cbc, Seal(cbc, 28, 28, 28, 0), seInvalidPaddingSize, ""},
        {"padding > length, etm", etm, Seal(etm, 16, 200, 16, 0), seInvalidPaddingSize, ""},
        // A bit flipped anywhere the MAC covers: the MAC error, never a padding error.
        {"flipped MAC bit", ctr, flip(Seal(ctr, 28, 4, 28, 0), 32), seHashVerificationNotCorrespond,
         "The computed hash verification does not correspond to the recieved"},
        {"flipped ciphertext bit, etm", etm, flip(Seal(etm, 32, 4, 32, 0), 10), seHashVerificationNotCorrespond, ""},
        {"flipped length bit, etm", etm, flip(Seal(etm, 32, 4, 32, 0), 3), seInvalidPacketSize, ""},
        {"padding byte flipped to 3 (ctr)", ctr, flip(Seal(ctr, 28, 2, 28, 0), 4), seHashVerificationNotCorrespond,
         ""},
    };
    for (const auto& row : cases) {
        ExpectFailsOnce(row);
    }
}

TEST(SSH2Framing, WrongSequenceNumberFailsTheMac) {
    const TSuite etm{saAES128_ctr, hmacSHA2_256_etm};
    TRecorder handler;
    Install(handler, etm);
    handler.SetIncomingSequenceNumber(1);
    TDataPacket data;
    data.Append(Seal(etm, 32, 4, 32, 0));
    size_t need = 0;
    handler.ProcessData(data, need);
    EXPECT_EQ(handler.LastCode, seHashVerificationNotCorrespond);
}

// Without encrypt-then-MAC a bad length is in a decrypted block nobody authenticated: the
// handler answers only after 256 KiB from the packet start, with the MAC error.
TEST(SSH2Framing, BadLengthUnderCbcIsAnsweredLikeABadMacAfter256KiB) {
    const TSuite cbc{saAES128_cbc, hmacSHA2_256};
    for (const uint32_t length : {0u, 133121u, 21u, 0xffffffffu}) {
        SCOPED_TRACE(length);
        TRecorder handler;
        Install(handler, cbc);
        TDataPacket data;
        Bytes packet = Seal(cbc, length, 4, 60, 0);
        data.Append(packet);
        size_t need = 0;
        size_t fed = packet.size();
        handler.ProcessData(data, need);
        EXPECT_EQ(handler.Errors, 0);
        EXPECT_TRUE(handler.IsDiscarding());
        while (handler.Errors == 0) {
            ASSERT_GT(need, 0u);
            ASSERT_LE(need, size_t{TSsh2Packet::MaxPacketLength});
            ASSERT_LE(fed, TSsh2DataHandler::DiscardLength);
            const Bytes more(need, 0x77);
            data.Append(more);
            fed += more.size();
            handler.ProcessData(data, need);
        }
        EXPECT_EQ(fed, TSsh2DataHandler::DiscardLength);
        EXPECT_EQ(handler.LastCode, seHashVerificationNotCorrespond);
        EXPECT_TRUE(handler.Payloads.empty());
        // The receive buffer never held the swallowed input.
        EXPECT_LE(data.Buffer().size(), TDataPacket::InitialSize);
    }
}

// The three ways a man in the middle spoils a packet's first block or its MAC, fed one byte
// at a time with random bytes after the packet, and the byte on which the handler answers.
// Under CBC with a MAC over the plain packet every fault answers on the same byte, 256 KiB
// from the packet start, with the same error: a spliced block whose length lands in range
// must not be answered once its packet is complete, or counting the bytes up to the answer
// tells the attacker that length, 32 bits of the spliced block's plaintext. Counter mode and
// encrypt-then-MAC have no such oracle (nothing chained is decrypted before the MAC) and
// answer at once.
enum TSpoil { spMacBit, spLength, spSplicedBlock };

// Short packets carry 28 bytes after packet_length (32 with encrypt-then-MAC, whose
// packet_length itself must be whole blocks); a spliced block decrypts to an in-range
// packet_length of 27580 (27584), and the rest of its packet is foreign ciphertext that
// authenticates nothing.
uint32_t ShortLength(const TSuite& suite) {
    return IsSSHEncryptThenMac(suite.Mac) ? 32 : 28;
}
uint32_t SplicedLength(const TSuite& suite) {
    return IsSSHEncryptThenMac(suite.Mac) ? 27584 : 27580;
}

Bytes Spoiled(const TSuite& suite, TSpoil spoil) {
    Bytes packet;
    switch (spoil) {
        case spMacBit:
            packet = Seal(suite, ShortLength(suite), 4, ShortLength(suite), 0);
            packet.back() ^= 0x01;
            break;
        case spLength:
            packet = Seal(suite, 0x7ffffff0u, 4, ShortLength(suite), 0);
            break;
        case spSplicedBlock: {
            packet = Seal(suite, SplicedLength(suite), 4, SplicedLength(suite), 0);
            const size_t keep = IsSSHEncryptThenMac(suite.Mac) ? 4 : CipherFactory::GetBlockSize(suite.Cipher);
            std::mt19937 noise(7);
            for (size_t i = keep; i < packet.size(); ++i) {
                packet[i] = static_cast<uint8_t>(noise());
            }
            break;
        }
    }
    return packet;
}

struct TCounterMeasureCase {
    const char* Name;
    TSuite Suite;
    TSpoil Spoil;
    size_t AnswerAt;  // bytes received when the error comes, counted from the packet start
    TScErrorCode Code;
};

const char* SpoilName(TSpoil spoil) {
    switch (spoil) {
        case spMacBit:
            return "flipped MAC bit";
        case spLength:
            return "corrupted length";
        case spSplicedBlock:
            return "spliced block";
    }
    return "";
}

std::vector<TCounterMeasureCase> CounterMeasureCases() {
    std::vector<TCounterMeasureCase> cases;
    const struct {
        const char* Name;
        TSuite Suite;
    } cbcSuites[] = {
        {"aes128-cbc/hmac-sha1", {saAES128_cbc, hmacSHA1}},
        {"aes128-cbc/hmac-sha2-256", {saAES128_cbc, hmacSHA2_256}},
        {"3des-cbc/hmac-sha1", {saTripleDES_cbc, hmacSHA1}},
        {"3des-cbc/hmac-sha2-256", {saTripleDES_cbc, hmacSHA2_256}},
    };
    for (const auto& suite : cbcSuites) {
        for (const TSpoil spoil : {spMacBit, spLength, spSplicedBlock}) {
            cases.push_back({suite.Name, suite.Suite, spoil, TSsh2DataHandler::DiscardLength,
                             seHashVerificationNotCorrespond});
        }
    }
    // The controls: the answer as soon as the fault can be seen, a MAC error once the
    // packet is whole, a length error on the bytes that carry it.
    const TSuite ctr{saAES128_ctr, hmacSHA2_256};
    const TSuite etm{saAES128_ctr, hmacSHA2_256_etm};
    const TSuite cbcEtm{saAES128_cbc, hmacSHA2_256_etm};
    const TCounterMeasureCase controls[] = {
        {"aes128-ctr/hmac-sha2-256", ctr, spMacBit, 4 + 28 + 32, seHashVerificationNotCorrespond},
        {"aes128-ctr/hmac-sha2-256", ctr, spLength, 16, seInvalidPacketSize},
        {"aes128-ctr/hmac-sha2-256", ctr, spSplicedBlock, 4 + 27580 + 32, seHashVerificationNotCorrespond},
        {"aes128-ctr/etm", etm, spMacBit, 4 + 32 + 32, seHashVerificationNotCorrespond},
        {"aes128-ctr/etm", etm, spLength, 4, seInvalidPacketSize},
        {"aes128-ctr/etm", etm, spSplicedBlock, 4 + 27584 + 32, seHashVerificationNotCorrespond},
        {"aes128-cbc/etm", cbcEtm, spMacBit, 4 + 32 + 32, seHashVerificationNotCorrespond},
        {"aes128-cbc/etm", cbcEtm, spLength, 4, seInvalidPacketSize},
        {"aes128-cbc/etm", cbcEtm, spSplicedBlock, 4 + 27584 + 32, seHashVerificationNotCorrespond},
    };
    cases.insert(cases.end(), std::begin(controls), std::end(controls));
    return cases;
}

class SSH2CounterMeasure : public testing::TestWithParam<TCounterMeasureCase> {};

TEST_P(SSH2CounterMeasure, AnswersEveryFaultOnTheSameByte) {
    const auto& row = GetParam();
    const Bytes packet = Spoiled(row.Suite, row.Spoil);
    std::mt19937 noise(11);
    TRecorder handler;
    Install(handler, row.Suite);
    TDataPacket data;
    size_t fed = 0;
    size_t need = 0;
    while (handler.Errors == 0 && fed < TSsh2DataHandler::DiscardLength + 1024) {
        const uint8_t byte = fed < packet.size() ? packet[fed] : static_cast<uint8_t>(noise());
        data.Append(std::span<const uint8_t>(&byte, 1));
        ++fed;
        handler.ProcessData(data, need);
    }
    EXPECT_EQ(fed, row.AnswerAt);
    EXPECT_EQ(handler.Errors, 1);
    EXPECT_EQ(handler.LastCode, row.Code) << handler.LastMessage;
    EXPECT_TRUE(handler.Payloads.empty());
    EXPECT_TRUE(handler.IsFailed());
    // The swallowed input never piled up in the receive buffer.
    EXPECT_LE(data.Buffer().size(), TDataPacket::InitialSize);
}

INSTANTIATE_TEST_SUITE_P(Faults, SSH2CounterMeasure, testing::ValuesIn(CounterMeasureCases()),
                         [](const auto& info) {
                             std::string name = std::string(info.param.Name) + "_" + SpoilName(info.param.Spoil);
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// The peer's close (or a failing transport) while the handler swallows input after a CBC
// fault ends with the same error at once, reported once; with nothing swallowed there is
// nothing to say.
TEST(SSH2Framing, InputEndingDuringTheDiscardGivesTheSameAnswer) {
    for (const auto& row : CounterMeasureCases()) {
        if (row.AnswerAt != TSsh2DataHandler::DiscardLength) {
            continue;
        }
        SCOPED_TRACE(std::string(row.Name) + ", " + SpoilName(row.Spoil));
        const Bytes packet = Spoiled(row.Suite, row.Spoil);
        TRecorder handler;
        Install(handler, row.Suite);
        handler.OnInputEnded();
        EXPECT_EQ(handler.Errors, 0);
        TDataPacket data;
        data.Append(packet);
        data.Append(Bytes(40000 - packet.size(), 0x5a));
        size_t need = 0;
        handler.ProcessData(data, need);
        ASSERT_EQ(handler.Errors, 0) << handler.LastMessage;
        EXPECT_TRUE(handler.IsDiscarding());
        handler.OnInputEnded();
        EXPECT_EQ(handler.Errors, 1);
        EXPECT_EQ(handler.LastCode, seHashVerificationNotCorrespond);
        EXPECT_TRUE(handler.IsFailed());
        handler.OnInputEnded();
        EXPECT_EQ(handler.Errors, 1);
    }
}

TEST(SSH2Framing, SequenceNumbersWrapButNotDuringTheFirstExchange) {
    const TSuite none{saAES128_ctr, hmacSHA1, true};
    {
        TRecorder handler;
        handler.SetIncomingSequenceNumber(0xffffffffu);
        TDataPacket data;
        data.Append(Seal(none, 12, 11, 12, 0));
        size_t need = 0;
        handler.ProcessData(data, need);
        EXPECT_EQ(handler.Errors, 1);
        EXPECT_EQ(handler.LastCode, seInvalidMessage);
    }
    {
        const TSuite ctr{saAES128_ctr, hmacSHA2_256};
        TRecorder handler;
        Install(handler, ctr);
        handler.SetIncomingSequenceNumber(0xffffffffu);
        TDataPacket data;
        data.Append(Seal(ctr, 28, 4, 28, 0xffffffffu));
        size_t need = 0;
        handler.ProcessData(data, need);
        EXPECT_EQ(handler.Errors, 0) << handler.LastMessage;
        EXPECT_EQ(handler.Payloads.size(), 1u);
        EXPECT_EQ(handler.IncomingSequenceNumber(), 0u);
    }
}

TEST(SSH2Framing, OutgoingSequenceNumberEntersTheMacUnsigned) {
    const TSuite ctr{saAES128_ctr, hmacSHA2_256};
    TPatternRandom random;
    TSsh2Packet packet;
    Install(packet, ctr);
    packet.Build(Bytes(5, 1), 0x80000000u, random);
    TRecorder handler;
    Install(handler, ctr);
    handler.SetIncomingSequenceNumber(0x80000000u);
    TDataPacket data;
    data.Append(packet.Packet());
    size_t need = 0;
    handler.ProcessData(data, need);
    ASSERT_EQ(handler.Errors, 0) << handler.LastMessage;
    EXPECT_EQ(handler.Payloads.at(0), Bytes(5, 1));
}

TEST(SSH2Framing, KeysAreCheckedWhenInstalled) {
    TSsh2Packet packet;
    EXPECT_THROW(packet.SetKeys(MakeCipher(saAES128_ctr), nullptr, false), EScError);
    EXPECT_FALSE(packet.HasCipher());
    packet.SetKeys(MakeCipher(saTripleDES_cbc), MakeMac(hmacMD5), false);
    EXPECT_EQ(packet.BlockSize(), 8u);
    EXPECT_EQ(packet.MacLength(), 16u);
    packet.SetKeys(MakeCipher(saAES128_ctr), MakeMac(hmacSHA2_512_etm), true);
    EXPECT_EQ(packet.BlockSize(), 16u);
    EXPECT_EQ(packet.MacLength(), 64u);
    EXPECT_TRUE(packet.EncryptThenMac());
}

TEST(SSH2Framing, GetPacketGivesOnePacketAtATimeAndCompacts) {
    const TSuite etm{saAES128_ctr, hmacSHA2_256_etm};
    TPatternRandom random;
    TSsh2Packet sender;
    Install(sender, etm);
    TDataPacket data;
    for (uint32_t i = 0; i < 3; ++i) {
        sender.Build(Bytes(10 + i, static_cast<uint8_t>(i)), i, random);
        data.Append(sender.Packet());
    }
    TRecorder handler;
    Install(handler, etm);
    size_t need = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        TSsh2Packet* packet = handler.GetPacket(data, need);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(Bytes(packet->Payload().begin(), packet->Payload().end()), Bytes(10 + i, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(handler.GetPacket(data, need), nullptr);
    EXPECT_EQ(need, 0u);
    EXPECT_EQ(data.ReadPosition(), TDataPacket::HeadRoom);
}

}  // namespace
}  // namespace halvik
