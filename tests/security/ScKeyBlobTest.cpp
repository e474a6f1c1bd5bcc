// CryptoAPI key blobs: openssl's MSBLOB files (tests/data/blobs) import equal to the PEM keys
// they were made from; damaged and hostile blobs are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ScConsts.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScStorage.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {
namespace {

// Runs key blobs from disk through ScKey's import in two table-driven suites. The first imports
// intact RSA and DSA blobs and compares each key with one loaded from a PEM file, both by exported
// bytes and through a second import path. The second loads a blob that is good or already
// unusable, applies the row's change to the bytes in memory, and expects a particular error code
// and a key that is not ready. The files on disk are only read, so the rows do not affect one
// another.
std::vector<uint8_t> Blob(const std::string& name) {
    return ReadFileBytes(SourceDir() + "/tests/data/blobs/" + name + ".blob");
}

// The aaRSA argument does not decide the result: DSA blobs pass through here too, and the test
// expects aaDSA back, so the algorithm has to come from the blob itself.
std::shared_ptr<TScKey> FromBlob(std::span<const uint8_t> blob) {
    auto key = TScKey::Create();
    key->ImportKeyData(blob, kefPVK, aaRSA, false);
    return key;
}

// Name becomes part of the gtest name, so it must be unique in the table and hold only letters,
// digits and underscores. Blob is a file name without its extension.
struct TBlobCase {
    const char* Name;
    const char* Blob;
    const char* Pem;  // tests/data/keys
    bool IsPrivate;
    TScAsymmetricAlgorithm Algorithm;
};

const TBlobCase BlobCases[] = {
    {"Rsa1024Private", "rsa1024.priv", "rsa1024.pem", true, aaRSA},
    {"Rsa1024Public", "rsa1024.pub", "rsa1024.pem", false, aaRSA},
    {"Rsa2048Private", "rsa2048.priv", "rsa2048.pem", true, aaRSA},
    {"Rsa2048Public", "rsa2048.pub", "rsa2048.pem", false, aaRSA},
    {"DsaPrivate", "dsa1024.priv", "dsa1024-160.pem", true, aaDSA},
    {"DsaPublic", "dsa1024.pub", "dsa1024-160.pem", false, aaDSA},
};

class KeyBlobs : public testing::TestWithParam<TBlobCase> {};

TEST_P(KeyBlobs, ImportEqualToThePemKey) {
    const TBlobCase& c = GetParam();
    const auto key = FromBlob(Blob(c.Blob));
    auto pem = TScKey::Create();
    pem->ImportFromFile(SourceDir() + "/tests/data/keys/" + c.Pem);
    EXPECT_EQ(key->GetAlgorithm(), c.Algorithm);
    EXPECT_EQ(key->GetIsPrivate(), c.IsPrivate);
    EXPECT_EQ(key->GetBitCount(), pem->GetBitCount());
    if (c.IsPrivate) {
        EXPECT_EQ(ToHex(key->ExportPKCS8()), ToHex(pem->ExportPKCS8()));  // dP and dQ recomputed
    } else {
        // The PEM file holds the private key as well, so only the public halves can be compared
        // here.
        EXPECT_EQ(ToHex(key->ExportPublicKeyInfo()), ToHex(pem->ExportPublicKeyInfo()));
    }
    // The access helper the TLS layer calls reads the same key.
    auto viaHelper = TScKey::Create();
    TScKeyUtils::ImportCryptoAPIBlob(*viaHelper, Blob(c.Blob));
    EXPECT_TRUE(viaHelper->IsEqual(*key));
}

INSTANTIATE_TEST_SUITE_P(Openssl, KeyBlobs, testing::ValuesIn(BlobCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Overwrites four bytes in place, lowest byte first: 1032 is 0x408 and becomes 08 04 00 00. The
// blob must already reach offset + 4, as nothing is resized.
void PutUInt32LE(std::vector<uint8_t>& blob, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        blob[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Change is a plain function pointer, so the lambdas in the table cannot capture anything.
struct TBadBlobCase {
    const char* Name;
    const char* Blob;
    void (*Change)(std::vector<uint8_t>&);
    int Error;
};

// Offsets follow the blob layout: algorithm id at 4, magic at 8 to 11, bit length at 12. An RSA
// modulus starts at 20, after the exponent; DSA values start at 16. For 1024 bits the modulus
// takes 128 bytes, so a cut at 100 falls inside it, and 20 + 128 is the first byte of the first
// prime. DSA's p, q and g take 128, 20 and 128 bytes, so the cut at 302 leaves 10 of x's 20 bytes.
const TBadBlobCase BadBlobCases[] = {
    // The layout's fields cannot hold keys of other sizes: openssl rounds them up.
    {"OpensslRsa1032", "rsa1032.priv", [](std::vector<uint8_t>&) {}, seBrokenKey},
    {"BitLengthNotAMultipleOf16", "rsa1024.pub", [](std::vector<uint8_t>& b) { PutUInt32LE(b, 12, 1032); },
     seBrokenKey},
    // A bit length whose offsets would wrap in 32 bits, and one that gives empty values.
    {"BitLengthOverflow", "rsa1024.priv", [](std::vector<uint8_t>& b) { PutUInt32LE(b, 12, 0xFFFFFFF8); },
     seBrokenKey},
    {"BitLengthZero", "rsa1024.priv", [](std::vector<uint8_t>& b) { PutUInt32LE(b, 12, 0); }, seBrokenKey},
    {"DsaBitLengthZero", "dsa1024.pub", [](std::vector<uint8_t>& b) { PutUInt32LE(b, 12, 0); }, seBrokenKey},
    {"DsaBitLengthTooLarge", "dsa1024.pub", [](std::vector<uint8_t>& b) { PutUInt32LE(b, 12, 4096); },
     seBrokenKey},
    {"LargerBitLengthThanTheData", "rsa1024.priv", [](std::vector<uint8_t>& b) { PutUInt32LE(b, 12, 2048); },
     seInvalidInputArgs},
    {"CutInsideTheModulus", "rsa1024.pub", [](std::vector<uint8_t>& b) { b.resize(100); }, seInvalidInputArgs},
    {"CutInsideThePrivateExponent", "rsa1024.priv", [](std::vector<uint8_t>& b) { b.pop_back(); },
     seInvalidInputArgs},
    {"DsaCutInsideX", "dsa1024.priv", [](std::vector<uint8_t>& b) { b.resize(16 + 128 + 20 + 128 + 10); },
     seInvalidInputArgs},
    {"HeaderOnly", "rsa1024.pub", [](std::vector<uint8_t>& b) { b.resize(15); }, seBrokenKey},
    {"PublicTypeWithPrivateMagic", "rsa1024.pub", [](std::vector<uint8_t>& b) { b[11] = '2'; }, seBrokenKey},
    {"PrivateTypeWithPublicMagic", "dsa1024.priv", [](std::vector<uint8_t>& b) { b[11] = '1'; }, seBrokenKey},
    {"SymmetricAlgorithmId", "rsa1024.pub", [](std::vector<uint8_t>& b) { PutUInt32LE(b, 4, 0x6610); },
     seWrongDataFormat},
    {"SimpleBlobType", "rsa1024.pub", [](std::vector<uint8_t>& b) { b[0] = 1; }, seWrongDataFormat},
    // Private values that do not belong together: n is no longer p q.
    {"PrimeChanged", "rsa1024.priv", [](std::vector<uint8_t>& b) { b[20 + 128] ^= 0x02; }, seBrokenKey},
    {"DsaGeneratorZero", "dsa1024.priv",
     [](std::vector<uint8_t>& b) { std::fill(b.begin() + 16 + 128 + 20, b.begin() + 16 + 128 + 20 + 128, 0); },
     seBrokenKey},
    {"DsaPrimeZero", "dsa1024.priv", [](std::vector<uint8_t>& b) { std::fill(b.begin() + 16, b.begin() + 144, 0); },
     seBrokenKey},
};

class KeyBlobsRefused : public testing::TestWithParam<TBadBlobCase> {};

// The key is created outside the import call so that it can be examined after the failure: a
// refused blob must not leave a half-loaded key that reports itself ready.
TEST_P(KeyBlobsRefused, WithTheirError) {
    const TBadBlobCase& c = GetParam();
    std::vector<uint8_t> blob = Blob(c.Blob);
    c.Change(blob);
    auto key = TScKey::Create();
    EXPECT_EQ(ErrorCodeOf([&] { key->ImportKeyData(blob, kefPVK, aaRSA, false); }), c.Error);
    EXPECT_FALSE(key->GetReady());
}

// The row's name shows up in the test's full name, for example
// Blobs/KeyBlobsRefused.WithTheirError/HeaderOnly, which lets a single row be run with a filter.
INSTANTIATE_TEST_SUITE_P(Blobs, KeyBlobsRefused, testing::ValuesIn(BadBlobCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace halvik::test
