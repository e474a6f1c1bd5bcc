// Value encryption checked against an independent implementation (python3-cryptography,
// tests/background/enc_oracle.py) and openssl: the key is derived by the oracle from the
// password, never taken from the code under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/CRFunctions.h"
#include "crypto/hash/ScHash.h"
#include "dataaccess/background/CREncryption.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::HaveProgram;
using test::RunCommand;

// The absolute path is used both for the check in SetUp and for the oracle run, so the interpreter
// found to have the cryptography package is the one that answers.
constexpr const char* Python = "/usr/bin/python3";
const char* const AsciiPassword = "Secret-42";
// Written as UTF-8 byte escapes, so the source file's encoding cannot alter it. The 18 UTF-8 bytes
// become 12 UTF-16 units, or 24 bytes of key input; widening the UTF-8 bytes one by one would give
// another key, which an ASCII password could not reveal.
const char* const WidePassword = "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC \xE6\x97\xA5";  // "pässwörd € 日"

// Ties one cipher to its name in the oracle and in openssl. BlockSize, in bytes, is used to check
// that an encrypted region is whole blocks, to widen the IV and to place the damage in the tamper
// cases.
struct TAlgorithm {
    const char* Name;  // the oracle's name
    TCREncryptionAlgorithm Value;
    size_t BlockSize;
    const char* OpenSsl;  // cipher name for openssl enc, or null
};
// The ciphers that can both encrypt and decrypt here. RC4 is left out because EncryptValue refuses
// it; it has a test of its own. An entry added here joins the loops of several tests, and one with
// an openssl name also needs its key length in the openssl test.
const TAlgorithm Algorithms[] = {
    {"3des", TCREncryptionAlgorithm::eaTripleDES, 8, "des-ede3-cbc"},
    {"blowfish", TCREncryptionAlgorithm::eaBlowfish, 8, nullptr},  // openssl cuts -K to 16 bytes
    {"aes128", TCREncryptionAlgorithm::eaAES128, 16, "aes-128-cbc"},
    {"aes192", TCREncryptionAlgorithm::eaAES192, 16, "aes-192-cbc"},
    {"aes256", TCREncryptionAlgorithm::eaAES256, 16, "aes-256-cbc"},
    {"cast128", TCREncryptionAlgorithm::eaCast128, 8, "cast5-cbc"},
};

// Size is the digest length in bytes. Name goes to the oracle and, after a dash, to openssl dgst
// as its option, so it must be a spelling both accept.
struct THash {
    const char* Name;
    TCRHashAlgorithm Value;
    size_t Size;
};
// SHA-1 must stay first: tests take Hashes[0] for it, and the round-trip test keeps only SHA-1
// when the header has no digest.
const THash Hashes[] = {{"sha1", TCRHashAlgorithm::haSHA1, 20},
                        {"md5", TCRHashAlgorithm::haMD5, 16},
                        {"sha256", TCRHashAlgorithm::haSHA2_256, 32},
                        {"sha512", TCRHashAlgorithm::haSHA2_512, 64}};

struct THeader {
    const char* Name;
    TCREncDataHeader Value;
};
// The order matters: the oracle test picks entries by index, 0 and 1 for the tagged forms and 2
// for the form without a header.
const THeader Headers[] = {{"taghash", TCREncDataHeader::ehTagAndHash},
                           {"tag", TCREncDataHeader::ehTag},
                           {"none", TCREncDataHeader::ehNone}};

// These types cover three stored forms: dtBytes holds raw bytes, dtString and dtMemo hex digits of
// one byte each, dtWideString and dtWideMemo hex digits as UTF-16LE units.
const uint16_t DataTypes[] = {dtString, dtWideString, dtBytes, dtMemo, dtWideMemo};

std::vector<uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Upper-case hex, as the oracle writes it.
std::string Hex(std::span<const uint8_t> bytes) {
    std::string hex = BytesToHex(bytes);
    for (auto& c : hex) {
        // std::toupper is undefined for a negative char, hence the step through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

// The oracle's answers, one a request, in order.
std::vector<std::string> AskOracle(const std::vector<std::string>& requests) {
    // One request a line goes to a single run of the script, so a test pays for starting Python
    // once however many cases it gathers. A request must therefore hold no line break.
    std::string input;
    for (const auto& r : requests) {
        input += r + "\n";
    }
    const auto result =
        RunCommand(std::string(Python) + " " + test::SourceDir() + "/tests/background/enc_oracle.py",
                   std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(result.ExitStatus, 0);
    std::vector<std::string> answers;
    std::istringstream lines(result.Output);
    for (std::string line; std::getline(lines, line);) {
        answers.push_back(line);
    }
    EXPECT_EQ(answers.size(), requests.size());
    // Callers index the answers by request number. After a short reply the missing ones become
    // empty strings, so the indexing stays in range while the count mismatch is already reported.
    answers.resize(requests.size());
    return answers;
}

// The value of "key" in a flat JSON answer line; empty when absent.
std::string Field(const std::string& answer, const std::string& key) {
    // The search text includes the space after the colon, so the oracle must write its JSON that
    // way. For key plain and the line {"plain": "7878"} the match is at 1, the search text is 10
    // long, and the value runs from 11 to the next quote: 7878. Escapes are not undone, which is
    // enough for hex values.
    const std::string open = "\"" + key + "\": \"";
    const size_t at = answer.find(open);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + open.size();
    return answer.substr(start, answer.find('"', start) - start);
}

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        // Only the quote and the backslash are escaped, and bytes above 0x7F pass through as
        // UTF-8. A control character would need an escape that is not made here, so test passwords
        // must hold none.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The stored bytes behind a stored value of the given type, decoded here.
std::vector<uint8_t> StoredBytes(const std::vector<uint8_t>& value, uint16_t dataType) {
    // Binary values are stored as they are; the other types go through the hex decoding below.
    if (dataType == dtBytes) {
        return value;
    }
    // Bytes taken by one hex digit. The stored byte C5 is the two bytes 'C' '5' in a narrow text
    // and the four bytes 'C' 0 '5' 0 in a wide one.
    const size_t width = dataType == dtWideString || dataType == dtWideMemo ? 2 : 1;
    std::string hex;
    for (size_t i = 0; i < value.size(); i += width) {
        if (width == 2) {
            EXPECT_EQ(value[i + 1], 0) << "UTF-16LE hex digit";
        }
        EXPECT_TRUE(std::isxdigit(value[i]) && !std::islower(value[i])) << "upper-case hex";
        hex += static_cast<char>(value[i]);
    }
    return HexToBytes(hex);
}

// Decrypts a stored value through the code under test (text kinds zero-terminated).
std::vector<uint8_t> Decrypt(TCREncryptor& encryptor, std::vector<uint8_t> value, uint16_t dataType,
                             TCRDecryptedDataType* kind = nullptr) {
    // The value is a copy, so the caller's stored bytes survive and can be decrypted again. The
    // terminator is one zero byte, or two for the wide types, and lies outside the length handed
    // over.
    const size_t width = dataType == dtWideString || dataType == dtWideMemo ? 2 : 1;
    value.resize(value.size() + width, 0);
    int32_t length = static_cast<int32_t>(value.size() - width);
    // DecryptValue works in the buffer and changes length through the reference to the size of the
    // result. That is why the buffer is cut to length afterwards and not to its former size.
    const TCRDecryptedDataType result = encryptor.DecryptValue(dataType, value, length);
    if (kind != nullptr) {
        *kind = result;
    }
    value.resize(static_cast<size_t>(length));
    return value;
}

// Header and digest are plain fields, read when a value is encrypted or decrypted, so tests may
// change them later on the same object. Algorithm and password go through setters.
std::unique_ptr<TCREncryptor> MakeEncryptor(const TAlgorithm& algorithm, const THeader& header,
                                            const THash& hash, const char* password) {
    auto encryptor = std::make_unique<TCREncryptor>();
    encryptor->SetEncryptionAlgorithm(algorithm.Value);
    encryptor->DataHeader = header.Value;
    encryptor->HashAlgorithm = hash.Value;
    encryptor->SetPassword(password);
    return encryptor;
}

// Base of the tests that may need the oracle. The parameterized suites further down derive from
// testing::TestWithParam instead, so they run without Python as well.
class Encryption : public testing::Test {
protected:
    void SetUp() override {
        // The import is tried only when the interpreter exists. GTEST_SKIP returns from SetUp and
        // keeps the test body from running.
        if (!HaveProgram(Python) ||
            RunCommand(std::string(Python) + " -c 'import cryptography'", {}).ExitStatus != 0) {
            GTEST_SKIP() << "python3-cryptography is not installed";
        }
        // Applies to the whole process, so that conversions which follow the C locale read
        // WidePassword as UTF-8.
        std::setlocale(LC_ALL, "C.UTF-8");
    }
};

// Encrypts each combination, reads it back at once with the same encryptor, and leaves the stored
// bytes for the oracle to decrypt. The second step is what catches an error made alike in both
// directions, which a plain round trip would hide.
TEST_F(Encryption, EveryAlgorithmHeaderHashAndTypeRoundTripsThroughTheOracle) {
    struct TCase {
        std::string Label;
        std::vector<uint8_t> Plain;
        std::vector<uint8_t> Stored;
    };
    // Cases and requests grow in step, so answer i belongs to case i; a continue must come before
    // both pushes. Each algorithm gives 250 tagged cases (5 header and hash pairs, 2 passwords, 5
    // types, 5 texts) and 40 without a header (4 texts), so six algorithms make 1740 requests.
    std::vector<TCase> cases;
    std::vector<std::string> requests;
    // The lengths fall on both sides of the block sizes: 13 is one 8-byte block and 5 bytes over,
    // 20 is one 16-byte block and 4 over, and 100 spans several blocks with 4 over for either
    // size.
    const std::string plains[] = {"", "x", "thirteen byte", std::string(20, 'A'), std::string(100, 'z')};
    for (const auto& algorithm : Algorithms) {
        for (const auto& header : Headers) {
            for (const auto& hash : Hashes) {
                if (header.Value != TCREncDataHeader::ehTagAndHash &&
                    hash.Value != TCRHashAlgorithm::haSHA1) {
                    continue;  // the hash only matters with a digest
                }
                for (const char* password : {AsciiPassword, WidePassword}) {
                    auto encryptor = MakeEncryptor(algorithm, header, hash, password);
                    for (const uint16_t dataType : DataTypes) {
                        for (const auto& plain : plains) {
                            if (header.Value == TCREncDataHeader::ehNone && plain.empty()) {
                                continue;
                            }
                            const std::vector<uint8_t> value =
                                encryptor->EncryptValue(Bytes(plain), dataType);
                            // The label tells the passwords apart by pointer, which works because
                            // the loop variable is a copy of one of the two constants.
                            TCase c{std::string(algorithm.Name) + "/" + header.Name + "/" + hash.Name +
                                        "/type " + std::to_string(dataType) + "/" +
                                        std::to_string(plain.size()) + " bytes/" +
                                        (password == AsciiPassword ? "ascii" : "non-ascii"),
                                    Bytes(plain), value};
                            // The code under test reads its own value back.
                            EXPECT_EQ(Decrypt(*encryptor, value, dataType), c.Plain) << c.Label;
                            // The oracle gets the raw encrypted bytes whatever the data type;
                            // StoredBytes has undone the text form and checked its digits on the
                            // way.
                            requests.push_back(
                                std::string("{\"op\": \"decrypt\", \"alg\": \"") + algorithm.Name +
                                "\", \"hash\": \"" + hash.Name + "\", \"header\": \"" + header.Name +
                                "\", \"password\": " + JsonString(password) + ", \"stored\": \"" +
                                Hex(StoredBytes(value, dataType)) + "\"}");
                            cases.push_back(std::move(c));
                        }
                    }
                }
            }
        }
    }
    const auto answers = AskOracle(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Field(answers[i], "plain"), Hex(cases[i].Plain)) << cases[i].Label << ": " << answers[i];
    }
}

TEST_F(Encryption, OracleValuesDecryptAndEhNoneMatchesItExactly) {
    // ehNone is deterministic: partial last blocks (13 bytes under 8-byte blocks, 20 under
    // AES) must match the oracle's CBC-with-tail byte for byte.
    std::vector<std::string> requests;
    // The pointers refer to the constant tables above, which outlive the test. Plain is a copy,
    // since the list it is looped from is gone after the loop.
    struct TRow {
        const TAlgorithm* Algorithm;
        std::string Plain;
        const char* Password;
        const THash* Hash;
        const THeader* Header;
    };
    std::vector<TRow> rows;
    for (const auto& algorithm : Algorithms) {
        for (const char* password : {AsciiPassword, WidePassword}) {
            for (const std::string& plain :
                 {std::string("13 bytes here"), std::string("twenty bytes of text"), std::string(3, 'q'),
                  std::string(64, 'w')}) {
                // Without a header no digest is written, so Hashes[0] only fills the field. With
                // the 8 tagged rows below, each text gives 9 rows; 6 algorithms, 2 passwords and 4
                // texts make 432.
                rows.push_back({&algorithm, plain, password, &Hashes[0], &Headers[2]});
                requests.push_back(std::string("{\"op\": \"none\", \"alg\": \"") + algorithm.Name +
                                   "\", \"password\": " + JsonString(password) + ", \"plain\": \"" +
                                   Hex(Bytes(plain)) + "\"}");
                for (const auto& hash : Hashes) {
                    for (const auto* header : {&Headers[0], &Headers[1]}) {
                        rows.push_back({&algorithm, plain, password, &hash, header});
                        // The IV and the fill (256 hex digits, 128 bytes) are given to the oracle
                        // so that its answer is the same on each run.
                        requests.push_back(std::string("{\"op\": \"tagged\", \"alg\": \"") + algorithm.Name +
                                           "\", \"hash\": \"" + hash.Name + "\", \"header\": \"" +
                                           header->Name + "\", \"password\": " + JsonString(password) +
                                           ", \"plain\": \"" + Hex(Bytes(plain)) +
                                           "\", \"iv\": \"0102030405060708\", \"fill\": \"" +
                                           std::string(256, 'E') + "\"}");
                    }
                }
            }
        }
    }
    const auto answers = AskOracle(requests);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const std::vector<uint8_t> stored = HexToBytes(Field(answers[i], "stored"));
        auto encryptor = MakeEncryptor(*row.Algorithm, *row.Header, *row.Hash, row.Password);
        const std::string label = std::string(row.Algorithm->Name) + "/" + row.Header->Name + "/" +
                                  row.Hash->Name + "/" + std::to_string(row.Plain.size());
        // Only the form without a header can be compared byte for byte. The encryptor chooses its
        // own IV and fill for a tagged value, so those rows are checked by decrypting alone.
        if (row.Header->Value == TCREncDataHeader::ehNone) {
            EXPECT_EQ(encryptor->EncryptValue(Bytes(row.Plain), dtBytes), stored) << label;
        }
        EXPECT_EQ(Decrypt(*encryptor, stored, dtBytes), Bytes(row.Plain)) << label;
    }
}

TEST_F(Encryption, Rc4DecryptsStoredEhNoneValuesOnly) {
    std::vector<std::string> requests;
    // The lengths 1, 16 and 300 show that a stream cipher's value needs no whole blocks.
    const std::string plains[] = {"a", "rc4 stored value", std::string(300, 'r')};
    for (const auto& plain : plains) {
        requests.push_back(std::string("{\"op\": \"none\", \"alg\": \"rc4\", \"password\": ") +
                           JsonString(WidePassword) + ", \"plain\": \"" + Hex(Bytes(plain)) + "\"}");
    }
    const auto answers = AskOracle(requests);
    TCREncryptor encryptor;
    encryptor.SetEncryptionAlgorithm(TCREncryptionAlgorithm::eaRC4);
    encryptor.DataHeader = TCREncDataHeader::ehNone;
    encryptor.SetPassword(WidePassword);
    for (size_t i = 0; i < std::size(plains); ++i) {
        // Every value starts a fresh key stream: the second read gives the same plain text.
        const auto stored = HexToBytes(Field(answers[i], "stored"));
        EXPECT_EQ(Decrypt(encryptor, stored, dtBytes), Bytes(plains[i]));
        EXPECT_EQ(Decrypt(encryptor, stored, dtBytes), Bytes(plains[i]));
    }
    // Encrypting would give every value the same key stream.
    EXPECT_THROW(encryptor.EncryptValue(Bytes("new value"), dtBytes), Exception);
    // With a header RC4 is refused both ways.
    encryptor.DataHeader = TCREncDataHeader::ehTagAndHash;
    EXPECT_THROW(encryptor.EncryptValue(Bytes("new value"), dtBytes), Exception);
    // The 64 zero bytes do not begin with the tag, so the exception must come from the pairing of
    // RC4 with a header and not from the content.
    std::vector<uint8_t> value(64, 0);
    int32_t length = 64;
    EXPECT_THROW(encryptor.DecryptValue(dtBytes, value, length), Exception);
}

// openssl as a second check of 3DES, AES and CAST-128 (openssl enc cuts a Blowfish key to
// 16 bytes): the key is derived with `openssl dgst` from the password, the region decrypted
// with `openssl enc -nopad`, and the digest of a tagged value recomputed with `openssl dgst`.
TEST_F(Encryption, OpensslReadsTheEncryptedRegion) {
    if (!HaveProgram("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const std::string plain = "value checked with openssl enc and dgst";
    for (const auto& algorithm : Algorithms) {
        if (algorithm.OpenSsl == nullptr) {
            continue;
        }
        // The key: openssl dgst of the UTF-16LE password.
        const std::u16string units = u"Secret-42";
        // Low byte first, then high byte: 'S' becomes 53 00. The password is ASCII, so each
        // character is one unit.
        std::vector<uint8_t> text;
        for (const char16_t u : units) {
            text.push_back(static_cast<uint8_t>(u));
            text.push_back(static_cast<uint8_t>(u >> 8));
        }
        // The four digests are joined in this fixed order into 20 + 16 + 32 + 64 = 132 bytes of
        // key material, from which each cipher takes the front. The order is part of the stored
        // format: swapping two digests changes the longer keys.
        std::string material;
        for (const char* digest : {"sha1", "md5", "sha256", "sha512"}) {
            const auto r =
                RunCommand(std::string("openssl dgst -") + digest + " -hex | sed 's/.*= //'", text);
            // Takes the digest up to the line end, since a newline left inside would shift the hex
            // digits after it.
            material += r.Output.substr(0, r.Output.find('\n'));
        }
        const size_t keyLength = algorithm.Value == TCREncryptionAlgorithm::eaTripleDES ? 24
                                 : algorithm.Value == TCREncryptionAlgorithm::eaCast128 ? 16
                                 : algorithm.Value == TCREncryptionAlgorithm::eaAES192  ? 24
                                 : algorithm.Value == TCREncryptionAlgorithm::eaAES256  ? 32
                                                                                        : 16;
        // Two hex digits a byte. A 24-byte key is the whole SHA-1 digest and 4 bytes of MD5, a
        // 32-byte key takes 12 bytes of MD5, and a 16-byte key lies within SHA-1.
        const std::string key = material.substr(0, 2 * keyLength);

        TCREncryptor encryptor;
        encryptor.SetEncryptionAlgorithm(algorithm.Value);
        encryptor.DataHeader = TCREncDataHeader::ehTag;  // the region is whole blocks
        encryptor.SetPassword("Secret-42");
        const auto stored = encryptor.EncryptValue(Bytes(plain), dtBytes);
        // The encrypted region follows a 16-byte tag and an 8-byte IV, both stored in the clear.
        const std::vector<uint8_t> region(stored.begin() + 24, stored.end());
        ASSERT_EQ(region.size() % algorithm.BlockSize, 0u);
        std::string iv = Hex(std::span(stored).subspan(16, 8));
        if (algorithm.BlockSize == 16) {
            // Only 8 IV bytes are stored. A 16-byte block needs 16, so the other 8 are zero,
            // written here as 16 hex digits.
            iv += "0000000000000000";
        }
        // openssl keeps CAST in its legacy provider. Naming one provider stops the default one
        // from being loaded by itself, so both are named.
        const std::string legacy =
            algorithm.Value == TCREncryptionAlgorithm::eaCast128 ? " -provider legacy -provider default" : "";
        // No padding check is wanted, because the last block ends in fill bytes and not in
        // openssl's own padding. The od and tr steps turn the output into one unbroken lower-case
        // hex string that can be compared as text.
        const auto r = RunCommand(std::string("openssl enc -d -") + algorithm.OpenSsl + legacy + " -K " +
                                      key + " -iv " + iv + " -nopad | od -An -tx1 -v | tr -d ' \\n'",
                                  region);
        ASSERT_EQ(r.ExitStatus, 0) << algorithm.Name;
        // The decrypted region opens with a 4-byte marker and the plain length as 4 little-endian
        // bytes. The text is 39 bytes long, so the length reads 27000000.
        const std::string expected = "0df0adba" + [&] {
            std::string l = Hex(std::vector<uint8_t>{static_cast<uint8_t>(plain.size()), 0, 0, 0});
            for (auto& c : l) {
                c = static_cast<char>(std::tolower(c));
            }
            return l;
        }();
        std::string hexPlain = Hex(Bytes(plain));
        for (auto& c : hexPlain) {
            c = static_cast<char>(std::tolower(c));
        }
        // The first 16 digits are marker and length, the next 78 the text. What follows is fill,
        // which differs from one encryption to the next and is not compared.
        EXPECT_EQ(r.Output.substr(0, 16 + hexPlain.size()), expected + hexPlain) << algorithm.Name;
    }
    // The digest of a tagged value, by openssl dgst.
    for (const auto& hash : Hashes) {
        TCREncryptor encryptor;
        encryptor.HashAlgorithm = hash.Value;
        encryptor.SetPassword("Secret-42");
        // The digest is taken over the plain text and stands unencrypted at the end of the value,
        // so the last hash.Size bytes can be compared directly.
        const auto stored = encryptor.EncryptValue(Bytes(plain), dtBytes);
        const auto r = RunCommand(
            std::string("openssl dgst -") + hash.Name + " -hex | sed 's/.*= //' | tr a-f A-F", Bytes(plain));
        EXPECT_EQ(r.Output.substr(0, 2 * hash.Size), Hex(std::span(stored).last(hash.Size))) << hash.Name;
    }
}

TEST_F(Encryption, EdgeCasesOfTheStoredFormat) {
    TCREncryptor encryptor;
    encryptor.SetPassword(AsciiPassword);
    // An empty value: L 0, H 20, E 32.
    EXPECT_EQ(encryptor.EncryptValue({}, dtBytes).size(), 56u);
    // Two encryptions differ (IV and fill) and read back the same.
    const auto a = encryptor.EncryptValue(Bytes("same"), dtBytes);
    const auto b = encryptor.EncryptValue(Bytes("same"), dtBytes);
    EXPECT_NE(a, b);
    EXPECT_EQ(Decrypt(encryptor, a, dtBytes), Decrypt(encryptor, b, dtBytes));
    // A fixed-size column pads with zero bytes.
    auto padded = a;
    // 13 is no multiple of a block size, so the reader must find the end of the data from the
    // length inside the value and not from the size of the buffer.
    padded.resize(a.size() + 13, 0);
    EXPECT_EQ(Decrypt(encryptor, padded, dtBytes), Bytes("same"));
    // Changing the algorithm keeps the key material: a new value uses the new cipher.
    encryptor.SetEncryptionAlgorithm(TCREncryptionAlgorithm::eaAES256);
    const auto aes = encryptor.EncryptValue(Bytes("same"), dtBytes);
    // The value is 24 bytes of tag and IV and then whole 16-byte blocks, so the remainder is that
    // of 24, which is 8.
    EXPECT_EQ(aes.size() % 16, 24u % 16);
    EXPECT_EQ(Decrypt(encryptor, aes, dtBytes), Bytes("same"));
}

struct TPlainTextCase {
    const char* Name;
    std::string Text;
};

class EncryptionPlainText : public testing::TestWithParam<TPlainTextCase> {};

// Columns may hold values stored before encryption was turned on. A text without a complete, valid
// tag must come back unchanged and be reported as not encrypted, without an exception.
TEST_P(EncryptionPlainText, IsNotTakenAsEncrypted) {
    TCREncryptor encryptor;
    encryptor.SetPassword(AsciiPassword);
    for (const uint16_t dataType : {dtString, dtMemo}) {
        TCRDecryptedDataType kind;
        EXPECT_EQ(Decrypt(encryptor, Bytes(GetParam().Text), dataType, &kind), Bytes(GetParam().Text));
        EXPECT_EQ(kind, TCRDecryptedDataType::ddtNonEncrypted);
    }
}

// ShortTag is 30 digits, the first 15 of the 16 tag bytes. LetterBeyondF has 32 + 80 = 112 digits,
// or 56 bytes, the size of an encrypted empty value, so it is not its length but the G in the tag
// that must turn it away.
INSTANTIATE_TEST_SUITE_P(
    Texts, EncryptionPlainText,
    testing::Values(TPlainTextCase{"Empty", ""}, TPlainTextCase{"ShortTag", "C544E5292C9C42A5B94FE279127029"},
                    // "7G" reads as 0x70 with a helper that takes G to Z for 0.
                    TPlainTextCase{"LetterBeyondF",
                                   "C544E5292C9C42A5B94FE279127G2901" + std::string(80, '0')},
                    TPlainTextCase{"OrdinaryText", "an ordinary stored text of some length, not encrypted"}),
    [](const auto& info) { return std::string(info.param.Name); });

// This header carries no digest, so the marker and the length inside the first blocks are what
// exposes a wrong key. Each of the 50 values has its own IV, which gives the wrong key 50
// different results to be refused.
TEST_F(Encryption, AWrongPasswordUnderEhTagIsCorruptNotGarbage) {
    TCREncryptor writer;
    writer.DataHeader = TCREncDataHeader::ehTag;
    writer.SetPassword(AsciiPassword);
    TCREncryptor reader;
    reader.DataHeader = TCREncDataHeader::ehTag;
    reader.SetPassword("another password");
    for (int i = 0; i < 50; ++i) {
        const auto stored = writer.EncryptValue(Bytes("the stored value " + std::to_string(i)), dtBytes);
        EXPECT_EQ(Decrypt(writer, stored, dtBytes), Bytes("the stored value " + std::to_string(i)));
        EXPECT_THROW(Decrypt(reader, stored, dtBytes), EInvalidEncData);
    }
}

TEST_F(Encryption, ADigestMismatchFollowsTheInvalidHashAction) {
    TCREncryptor encryptor;
    encryptor.SetPassword(AsciiPassword);
    auto stored = encryptor.EncryptValue(Bytes("digest checked"), dtBytes);
    // Flips one bit in the last byte, which belongs to the digest. The encrypted text is
    // untouched, so ihIgnoreError can still return it whole, while ihSkipData returns no bytes and
    // reports an error.
    stored.back() ^= 0x01;
    encryptor.InvalidHashAction = TCRInvalidHashAction::ihFail;
    EXPECT_THROW(Decrypt(encryptor, stored, dtBytes), EInvalidHash);
    TCRDecryptedDataType kind;
    encryptor.InvalidHashAction = TCRInvalidHashAction::ihSkipData;
    EXPECT_TRUE(Decrypt(encryptor, stored, dtBytes, &kind).empty());
    EXPECT_EQ(kind, TCRDecryptedDataType::ddtError);
    encryptor.InvalidHashAction = TCRInvalidHashAction::ihIgnoreError;
    EXPECT_EQ(Decrypt(encryptor, stored, dtBytes, &kind), Bytes("digest checked"));
    EXPECT_EQ(kind, TCRDecryptedDataType::ddtDecrypted);
}

// Act gets a fresh encryptor, does its own set-up and must end in an Exception whose text equals
// Message in full.
struct TRefusedCase {
    const char* Name;
    std::function<void(TCREncryptor&)> Act;
    std::string Message;
};

class EncryptionRefusals : public testing::TestWithParam<TRefusedCase> {};

TEST_P(EncryptionRefusals, SaysWhy) {
    TCREncryptor encryptor;
    try {
        GetParam().Act(encryptor);
        // Reached only when Act returns normally. Exceptions of types derived from Exception are
        // caught below too; one of another type leaves the test and is reported as a failure by
        // the framework.
        ADD_FAILURE() << "not refused";
    } catch (const Exception& e) {
        EXPECT_EQ(e.what(), GetParam().Message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptionRefusals,
    testing::Values(TRefusedCase{"NoPassword", [](TCREncryptor& e) { e.EncryptValue(Bytes("x"), dtBytes); },
                                 "Key is invalid. Set Key or Password first"},
                    TRefusedCase{"PasswordCleared",
                                 [](TCREncryptor& e) {
                                     e.SetPassword("x");
                                     e.SetPassword("");
                                 },
                                 "Key is invalid. Set Key or Password first"},
                    TRefusedCase{"DataType",
                                 [](TCREncryptor& e) {
                                     e.SetPassword("x");
                                     // The password is set first, so the refusal is about the type
                                     // and not about a missing key.
                                     e.EncryptValue(Bytes("x"), dtInt32);
                                 },
                                 "Data type can't be encrypted: " + std::to_string(dtInt32)},
                    TRefusedCase{"TooShort",
                                 [](TCREncryptor& e) {
                                     e.SetPassword("x");
                                     // The full tag makes the value count as encrypted. After tag
                                     // and IV only 40 - 24 = 16 bytes remain, less than the 32
                                     // that even an empty value takes.
                                     std::vector<uint8_t> value(40, 0);
                                     std::memcpy(
                                         value.data(),
                                         "\xC5\x44\xE5\x29\x2C\x9C\x42\xA5\xB9\x4F\xE2\x79\x12\x70\x29\x01",
                                         16);
                                     int32_t length = 40;
                                     e.DecryptValue(dtBytes, value, length);
                                 },
                                 "Invalid encrypted data size"},
                    TRefusedCase{"NotWholeBlocks",
                                 [](TCREncryptor& e) {
                                     e.SetPassword("x");
                                     auto value = e.EncryptValue(Bytes("abc"), dtMemo);
                                     // A memo holds two hex digits a byte, so this drops exactly
                                     // one stored byte and leaves the digits in pairs. The value
                                     // is then one byte short of whole blocks.
                                     value.resize(value.size() - 2);
                                     int32_t length = static_cast<int32_t>(value.size());
                                     e.DecryptValue(dtMemo, value, length);
                                 },
                                 "Invalid encrypted data size"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A stored value whose tail was damaged: zeroed (a column padded or overwritten), cut short or
// with the digest cut. Each is refused with a size, marker or digest error, or (without a
// digest, where any well-sized value decodes) read back within its buffer; never read or
// written past it (the sanitizers watch).
struct TTamperCase {
    const char* Name;
    std::function<void(std::vector<uint8_t>&, size_t blockSize)> Tamper;
};

// Offsets count raw stored bytes. The first block ends at 24 + b, which is 32 or 40; byte 32 is
// thus the end of the first block for 8-byte ciphers and the middle of it for AES. DigestCut
// removes 20 bytes, the size of the SHA-1 digest the test uses.
const TTamperCase TamperCases[] = {
    {"TailZeroedFromByte32",
     [](std::vector<uint8_t>& v, size_t) { std::fill(v.begin() + 32, v.end(), uint8_t{0}); }},
    {"TailZeroedAfterTheMarkerBlock",
     [](std::vector<uint8_t>& v, size_t b) { std::fill(v.begin() + 24 + b, v.end(), uint8_t{0}); }},
    {"CutToOneBlock", [](std::vector<uint8_t>& v, size_t b) { v.resize(24 + b); }},
    {"CutToOneBlockAndZeroPadded",
     [](std::vector<uint8_t>& v, size_t b) {
         // The first resize drops the rest for good, the second grows the value again with zeros:
         // 72 bytes for an 8-byte block, 80 for a 16-byte one.
         v.resize(24 + b);
         v.resize(v.size() + 40, 0);
     }},
    {"DigestCut", [](std::vector<uint8_t>& v, size_t) { v.resize(v.size() - 20); }},
};

class EncryptionTampered : public testing::TestWithParam<TTamperCase> {};

TEST_P(EncryptionTampered, IsRefusedOrReadWithinItsBuffer) {
    const std::vector<std::string> refusals = {"Invalid encrypted data size", "Encrypted data is corrupt",
                                               "Encrypted data is corrupt - Invalid hash"};
    // 100 bytes keep the stored value longer than the largest offset a tamper case uses, 40.
    const std::string plain(100, 'p');
    for (const auto& algorithm : Algorithms) {
        for (const auto& header : Headers) {
            auto encryptor = MakeEncryptor(algorithm, header, Hashes[0], AsciiPassword);
            std::vector<uint8_t> stored = encryptor->EncryptValue(Bytes(plain), dtBytes);
            GetParam().Tamper(stored, algorithm.BlockSize);
            for (const uint16_t dataType : {dtBytes, dtMemo, dtWideString}) {
                const std::string label = std::string(algorithm.Name) + "/" + header.Name + "/type " +
                                          std::to_string(dataType);
                const size_t width = dataType == dtWideString ? 2 : 1;
                std::vector<uint8_t> value = stored;
                if (dataType != dtBytes) {
                    // The text form is made after the damage, so the damage hits stored bytes and
                    // the digits stay valid hex. Each digit gets width - 1 zero bytes after it,
                    // the high byte of a UTF-16LE unit.
                    value.clear();
                    for (const char c : Hex(stored)) {
                        value.push_back(static_cast<uint8_t>(c));
                        value.resize(value.size() + width - 1, 0);
                    }
                }
                const size_t size = value.size();
                value.resize(size + width, 0);  // the terminator of a text
                // The exact size, so that AddressSanitizer sees a step past the value.
                value.shrink_to_fit();
                int32_t length = static_cast<int32_t>(size);
                try {
                    encryptor->DecryptValue(dataType, value, length);
                    // Getting here means the value was accepted. That is allowed for the two
                    // headers without a digest; with one, each of these damages must be noticed.
                    EXPECT_NE(header.Value, TCREncDataHeader::ehTagAndHash) << label << ": not refused";
                    EXPECT_GE(length, 0) << label;
                    EXPECT_LE(static_cast<size_t>(length), size) << label;
                } catch (const Exception& e) {
                    // Without a header there is no tag, marker or digest to fail, so no exception
                    // is expected for that form.
                    EXPECT_NE(header.Value, TCREncDataHeader::ehNone) << label << ": " << e.what();
                    EXPECT_NE(std::find(refusals.begin(), refusals.end(), e.what()), refusals.end())
                        << label << ": " << e.what();
                }
            }
            if (header.Value == TCREncDataHeader::ehNone) {
                continue;
            }
            // The blob path takes raw bytes and must refuse with the same texts. The blob is given
            // up through Release and not delete, after the try block, so that both outcomes reach
            // it.
            auto* blob = new TBlob();
            blob->Write(0, static_cast<uint32_t>(stored.size()), stored.data());
            try {
                encryptor->DecryptBlob(*blob);
                EXPECT_NE(header.Value, TCREncDataHeader::ehTagAndHash) << algorithm.Name << ": blob not refused";
            } catch (const Exception& e) {
                EXPECT_NE(std::find(refusals.begin(), refusals.end(), e.what()), refusals.end())
                    << algorithm.Name << ": blob: " << e.what();
            }
            blob->Release();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, EncryptionTampered, testing::ValuesIn(TamperCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Encryption, TheSavedPasswordIsItsComplementedUtf16) {
    // Each UTF-16LE byte is inverted and written as upper-case hex: 'a' is 61 00, which gives 9E
    // FF, and 'b' is 62 00, which gives 9D FF.
    EXPECT_EQ(TCREncryptor::ComplementPassword("ab"), "9EFF9DFF");
    EXPECT_EQ(TCREncryptor::UncomplementPassword(TCREncryptor::ComplementPassword(WidePassword)),
              WidePassword);
    TCREncryptor saved;
    saved.SetPassword(WidePassword);
    const auto stored = saved.EncryptValue(Bytes("kept"), dtBytes);
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"EncryptedPassword",
                                              TCREncryptor::ComplementPassword(WidePassword)},
          std::pair<std::string, std::string>{"Password", WidePassword}}) {
        TCREncryptor loaded;
        // EncryptedPassword takes the complemented form and Password the plain one. Both must lead
        // to the same key, which decrypting a value written by another encryptor proves.
        loaded.ReadProperty(name, value);
        EXPECT_EQ(loaded.Password(), WidePassword) << name;
        EXPECT_EQ(Decrypt(loaded, stored, dtBytes), Bytes("kept")) << name;
    }
}

TEST_F(Encryption, ABlobIsDecryptedAndCutToThePlainData) {
    TCREncryptor encryptor;
    encryptor.SetPassword(AsciiPassword);
    const std::string plain(5000, 'b');
    const auto stored = encryptor.EncryptValue(Bytes(plain), dtBytes);
    auto* blob = new TBlob();
    blob->Write(0, static_cast<uint32_t>(stored.size()), stored.data());
    EXPECT_EQ(encryptor.DecryptBlob(*blob), TCRDecryptedDataType::ddtDecrypted);
    // The stored form is longer than the text by tag, IV, marker, length and digest, so the blob
    // must shrink to 5000 bytes. ASSERT stops here on another size, before the read below relies
    // on it.
    ASSERT_EQ(blob->GetSize(), plain.size());
    std::string back(plain.size(), '\0');
    blob->Read(0, static_cast<uint32_t>(back.size()), back.data());
    EXPECT_EQ(back, plain);
    blob->Release();
}

}  // namespace
}  // namespace halvik
