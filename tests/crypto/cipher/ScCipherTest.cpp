// Block and stream ciphers in the framework's modes: published vectors (transcribed and
// NIST files) on both the accelerated and the portable kernels, and the framework's
// rules for keys, IVs, modes and state.
#include <gtest/gtest.h>

#include <functional>

#include "base/Exceptions.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/cipher/ScCipher.h"
#include "tests/crypto/CryptoTestUtil.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// Leaves the cipher in its default mode; callers that need another one set it before use. As a
// plain function it fits into the std::function fields of the tables below.
template <typename C>
std::unique_ptr<TSymmetricAlgorithm> NewCipher() {
    return std::make_unique<C>();
}

// Section does two jobs: it selects the vectors of cipher.vec by exact comparison and, without its
// hyphen, begins the name of the test.
struct TCipherKind {
    const char* Section;
    std::function<std::unique_ptr<TSymmetricAlgorithm>()> Create;
};

void PrintTo(const TCipherKind& kind, std::ostream* os) {
    *os << kind.Section;
}

const TCipherKind CipherKinds[] = {
    {"AES", NewCipher<TCipher_Rijndael>},      {"DES", NewCipher<TCipher_1DES>},         {"3DES", NewCipher<TCipher_3DES>},
    {"Blowfish", NewCipher<TCipher_Blowfish>}, {"CAST-128", NewCipher<TCipher_Cast128>}, {"RC2", NewCipher<TCipher_RC2>},
    {"RC4", NewCipher<TCipher_RC4>},
};

// An unknown name throws, so a vector with a mode not listed here fails its test instead of being
// run in a wrong mode.
TCipherMode ModeOf(const std::string& name) {
    if (name == "ECB") {
        return cmECB;
    }
    if (name == "CBC") {
        return cmCBC;
    }
    if (name == "CTR") {
        return cmCTR;
    }
    throw std::runtime_error("unknown mode " + name);
}

// Runs the tests of a suite once with the CPU's features and once portable.
struct TKernels {
    const char* Name;
    bool Portable;
};
// Each suite that takes these entries runs twice, and its tests hand Portable to TScopedKernels
// before they build a cipher.
const TKernels KernelSets[] = {{"Accelerated", false}, {"Portable", true}};

void PrintTo(const TKernels& kernels, std::ostream* os) {
    *os << kernels.Name;
}

// Builds a new cipher for each use because chaining state moves on with every call. A vector
// without an IV field leaves the IV alone, as ECB needs none.
std::unique_ptr<TSymmetricAlgorithm> Keyed(const TCipherKind& kind, const TVectorCase& v) {
    auto cipher = kind.Create();
    cipher->SetMode(ModeOf(v.Text("Mode")));
    cipher->SetKey(v.Bytes("Key"));
    if (v.Has("IV")) {
        cipher->SetIV(v.Bytes("IV"));
    }
    return cipher;
}

class CipherVectors : public testing::TestWithParam<std::tuple<TCipherKind, TKernels>> {};

TEST_P(CipherVectors, EncryptAndDecryptPublishedVectors) {
    const auto& [kind, kernels] = GetParam();
    TScopedKernels scope(kernels.Portable);
    size_t count = 0;
    for (const auto& v : ReadVectorFile(CryptoDataPath("cipher.vec"))) {
        if (v.Section != kind.Section) {
            continue;
        }
        ++count;
        SCOPED_TRACE("line " + std::to_string(v.Line));
        const auto in = v.Bytes("In");
        const auto out = v.Bytes("Out");

        auto enc = Keyed(kind, v);
        std::vector<uint8_t> buffer = in;
        enc->EncodeInPlace(buffer);
        EXPECT_EQ(ToHex(buffer), ToHex(out));

        // Takes a fresh object, since the chain or counter of enc now stands at the end of the
        // message, and decodes what enc produced rather than the listed ciphertext.
        auto dec = Keyed(kind, v);
        dec->DecodeInPlace(buffer);
        EXPECT_EQ(ToHex(buffer), ToHex(in));

        // State carries over between calls: the same message in two calls of whole blocks.
        auto split = Keyed(kind, v);
        std::vector<uint8_t> pieces = in;
        // At least 8, so that a stream cipher with a smaller block size is also cut at a multiple
        // of 8.
        const size_t block = std::max<size_t>(split->GetBlockSize(), 8);
        // Rounds half the message down to whole blocks: 48 bytes of AES are cut at 24 / 16 * 16 =
        // 16. A single block gives 0, so the first call then gets an empty span, which must change
        // nothing.
        const size_t first = (in.size() / 2) / block * block;
        split->EncodeInPlace(std::span<uint8_t>(pieces).first(first));
        split->EncodeInPlace(std::span<uint8_t>(pieces).subspan(first));
        EXPECT_EQ(ToHex(pieces), ToHex(out)) << "in two calls";
        ExpectAllRead(v);
    }
    // Fails when the section name matches no vector; the loop would otherwise pass without one
    // comparison.
    EXPECT_GT(count, 0u);
}

// Seven ciphers with two kernel sets make 14 instances.
INSTANTIATE_TEST_SUITE_P(Published, CipherVectors,
                         testing::Combine(testing::ValuesIn(CipherKinds), testing::ValuesIn(KernelSets)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).Section;
                             // Test names may not contain a hyphen, so CAST-128 with the portable
                             // kernels becomes CAST128Portable.
                             std::erase(name, '-');
                             return name + std::get<1>(info.param).Name;
                         });

// NIST CAVP AES known-answer and multi-block files, ECB and CBC, both directions.
class NistAes : public testing::TestWithParam<TKernels> {};

TEST_P(NistAes, KnownAnswerAndMultiBlockFiles) {
    TScopedKernels scope(GetParam().Portable);
    size_t count = 0;
    for (const char* mode : {"ECB", "CBC"}) {
        for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
            for (const char* bits : {"128", "192", "256"}) {
                // The parts join to names such as ECBGFSbox128.rsp; two modes, five kinds and
                // three key lengths make 30 files.
                const std::string path = VectorsDir() + "/nist/aes/" + mode + kind + bits + ".rsp";
                for (const auto& v : ReadVectorFile(path)) {
                    SCOPED_TRACE(path + " line " + std::to_string(v.Line));
                    TCipher_Rijndael aes;
                    aes.SetMode(ModeOf(mode));
                    aes.SetKey(v.Bytes("KEY"));
                    // The IV is asked for in CBC only, since ECB does not use one.
                    if (std::string(mode) == "CBC") {
                        aes.SetIV(v.Bytes("IV"));
                    }
                    // Read and dropped: the case number plays no part in the check, but
                    // ExpectAllRead below looks at which fields were read.
                    v.Text("COUNT");
                    std::vector<uint8_t> buffer;
                    // Sections other than ENCRYPT are taken as decryption, where the roles of the
                    // two texts are swapped.
                    if (v.Section == "ENCRYPT") {
                        buffer = v.Bytes("PLAINTEXT");
                        aes.EncodeInPlace(buffer);
                        EXPECT_EQ(ToHex(buffer), v.Text("CIPHERTEXT"));
                    } else {
                        buffer = v.Bytes("CIPHERTEXT");
                        aes.DecodeInPlace(buffer);
                        EXPECT_EQ(ToHex(buffer), v.Text("PLAINTEXT"));
                    }
                    ExpectAllRead(v);
                    ++count;
                }
            }
        }
    }
    // With the files found but hardly parsed, the loops would pass quickly; the lower bound
    // catches that.
    EXPECT_GT(count, 1000u);
}

// Wycheproof AES-CBC with PKCS#7 padding: decryption plus the caller's padding check
// accepts every valid case and rejects every invalid one.
TEST_P(NistAes, WycheproofCbcPkcs5) {
    TScopedKernels scope(GetParam().Portable);
    auto vectors = LoadWycheproof("aes_cbc_pkcs5_test.json");
    if (!vectors) {
        GTEST_SKIP() << "python3 is needed to read the Wycheproof files";
    }
    ASSERT_FALSE(vectors->empty());
    for (const auto& v : *vectors) {
        SCOPED_TRACE("tcId " + v.Text("TcId"));
        TCipher_Rijndael aes;
        aes.SetMode(cmCBC);
        aes.SetKey(v.Bytes("Key"));
        aes.SetIV(v.Bytes("IV"));
        auto buffer = v.Bytes("Out");
        const auto message = v.Bytes("In");
        bool accepted = false;
        // Empty input and partial blocks count as rejected before the cipher sees them. This check
        // belongs to the caller, because CBC here also decrypts a trailing partial block, and
        // back() needs at least one byte.
        if (!buffer.empty() && buffer.size() % 16 == 0) {
            aes.DecodeInPlace(buffer);
            const uint8_t pad = buffer.back();
            // A pad value outside 1 to 16 is no PKCS#7 padding. The upper limit also keeps the
            // index in the loop inside the buffer, which holds 16 bytes or more.
            accepted = pad >= 1 && pad <= 16;
            for (size_t i = 0; accepted && i < pad; ++i) {
                // The last pad bytes must all carry the value pad: a final 3 needs three bytes of
                // 3, and the text then becomes three bytes shorter.
                accepted = buffer[buffer.size() - 1 - i] == pad;
            }
            if (accepted) {
                buffer.resize(buffer.size() - pad);
            }
        }
        if (v.Text("Result") == "valid") {
            // ASSERT, because a rejected buffer still carries its padding and comparing it with
            // the message would say nothing more.
            ASSERT_TRUE(accepted);
            EXPECT_EQ(ToHex(buffer), ToHex(message));
        } else {
            // Wrong ciphertext can still end in well-formed padding by chance, so this fails only
            // if the recovered text equals the listed message as well.
            EXPECT_FALSE(accepted && buffer == message);
        }
        ExpectAllRead(v);
    }
}

INSTANTIATE_TEST_SUITE_P(Fips197, NistAes, testing::ValuesIn(KernelSets),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Framework rules ----------------------------------------------------------------

std::string MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no exception)";
}

// Legal must not be empty, as its first entry also serves as the good key before each refused one.
// Message is compared in full, line break included.
struct TKeySizeCase {
    const char* Name;
    std::function<std::unique_ptr<TSymmetricAlgorithm>()> Create;
    std::vector<size_t> Legal;
    std::vector<size_t> Illegal;
    const char* Message;
};

void PrintTo(const TKeySizeCase& c, std::ostream* os) {
    *os << c.Name;
}

// Some illegal lengths lie inside the range that the message names: Rijndael refuses 20 bytes
// though it says 16-32, because only 16, 24 and 32 are key lengths. TripleDES refuses 20 likewise.
const TKeySizeCase KeySizeCases[] = {
    {"Rijndael",
     NewCipher<TCipher_Rijndael>,
     {16, 24, 32},
     {0, 15, 20, 33},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_Rijndael must be 16-32 bytes"},
    {"Blowfish",
     NewCipher<TCipher_Blowfish>,
     {4, 5, 56},
     {3, 57},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_Blowfish must be 4-56 bytes"},
    {"DES",
     NewCipher<TCipher_1DES>,
     {8},
     {7, 9, 16},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_1DES must be 8-8 bytes"},
    {"TripleDES",
     NewCipher<TCipher_3DES>,
     {16, 24},
     {8, 20, 32},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_3DES must be 16-24 bytes"},
    {"Cast128",
     NewCipher<TCipher_Cast128>,
     {5, 10, 16},
     {4, 17},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_Cast128 must be 5-16 bytes"},
    {"RC2",
     NewCipher<TCipher_RC2>,
     {1, 128},
     {0, 129},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_RC2 must be 1-128 bytes"},
    {"RC4",
     NewCipher<TCipher_RC4>,
     {5, 256},
     {4, 257},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_RC4 must be 5-256 bytes"},
    {"Chacha",
     NewCipher<TCipher_Chacha20Poly1305>,
     {32},
     {16, 31, 33},
     "Length from Encryption key is invalid.\r\nKeysize for TCipher_Chacha20Poly1305 must be 32-32 bytes"},
};

class KeySizes : public testing::TestWithParam<TKeySizeCase> {};

TEST_P(KeySizes, LegalLengthsAcceptedOthersRefusedWithByteLimits) {
    const auto& c = GetParam();
    for (size_t length : c.Legal) {
        // A new object per length, so the key set in an earlier round cannot make IsKeySet true.
        auto cipher = c.Create();
        cipher->SetKey(std::vector<uint8_t>(length, 0x42));
        EXPECT_TRUE(cipher->IsKeySet()) << length;
        EXPECT_EQ(cipher->KeySize(), length);
    }
    for (size_t length : c.Illegal) {
        auto cipher = c.Create();
        // Sets a good key first; only then does the IsKeySet check below show that the refused
        // call removed a key, and not merely that none was ever there.
        cipher->SetKey(std::vector<uint8_t>(c.Legal.front(), 1));
        EXPECT_EQ(MessageOf([&] { cipher->SetKey(std::vector<uint8_t>(length, 0x42)); }), c.Message)
            << length;
        // A failed key check leaves the object without a key.
        EXPECT_FALSE(cipher->IsKeySet());
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, KeySizes, testing::ValuesIn(KeySizeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// One forbidden use. Action builds its own cipher, so the cases share no state and their order
// does not matter.
struct TFailureCase {
    const char* Name;
    std::function<void()> Action;
    const char* Message;
};

void PrintTo(const TFailureCase& c, std::ostream* os) {
    *os << c.Name;
}

// MessageOf catches a throw from any statement of an action, so the steps before the forbidden one
// must succeed; if one of them failed, its different message would show here.
const TFailureCase FailureCases[] = {
    {"EncryptWithoutKey",
     [] {
         TCipher_Blowfish c;
         std::vector<uint8_t> b(8);
         c.EncodeInPlace(b);
     },
     "TCipher_Blowfish is not initialized. Set Key first"},
    {"IVLongerThanBlock",
     [] {
         TCipher_Rijndael c;
         c.SetKey(std::vector<uint8_t>(16));
         // One byte more than the 16-byte block of AES.
         c.SetIV(std::vector<uint8_t>(17));
     },
     "Invalid Initialization Vector"},
    {"EmptyIVOnBlockCipher",
     [] {
         TCipher_Rijndael c;
         c.SetKey(std::vector<uint8_t>(16));
         // RC4 accepts the same empty IV, as StreamCipherAcceptsEmptyIV shows; the refusal applies
         // to block ciphers.
         c.SetIV({});
     },
     "Invalid Initialization Vector"},
    {"GcmOnDes", [] { TCipher_1DES().SetMode(cmGCM); },
     "GCM supports only symmetric block ciphers whose block size is 128 bits"},
    {"GcmOnBlowfish", [] { TCipher_Blowfish().SetMode(cmGCM); },
     "GCM supports only symmetric block ciphers whose block size is 128 bits"},
    // A stream cipher has no authenticator: "GCM" over it would authenticate nothing.
    {"GcmOnRC4", [] { TCipher_RC4().SetMode(cmGCM); },
     "GCM supports only symmetric block ciphers whose block size is 128 bits"},
    {"TagOutsideGcm", [] { TCipher_Rijndael().GetTag(); }, "GCM mode must be used"},
    // A trailing partial block in ECB could never be decrypted again.
    {"EcbPartialBlock",
     [] {
         TCipher_Rijndael c;
         c.SetMode(cmECB);
         c.SetKey(std::vector<uint8_t>(16));
         // 20 bytes are one AES block and 4 bytes over. In CBC and CTR such a tail is allowed, so
         // the refusal belongs to ECB.
         std::vector<uint8_t> b(20);
         c.EncodeInPlace(b);
     },
     "Invalid message length"},
    {"EcbPartialBlockDecrypt",
     [] {
         TCipher_3DES c;
         c.SetMode(cmECB);
         c.SetKey(std::vector<uint8_t>(24));
         // The block of 3DES has 8 bytes, so 12 leaves half a block.
         std::vector<uint8_t> b(12);
         c.DecodeInPlace(b);
     },
     "Invalid message length"},
    {"BcryptSaltNotWords",
     [] {
         TCipher_BlowfishLE c;
         // The salt is used in 32-bit words, and 5 bytes are not a whole number of them.
         c.ExpandKeySalted(std::vector<uint8_t>(8, 1), std::vector<uint8_t>(5, 2));
     },
     "Invalid Initialization Vector"},
    {"GcmPrepareWithoutKeyForLongIV",
     [] {
         TCipher_Rijndael c;
         c.SetMode(cmGCM);
         // An 8-byte IV in GCM goes through GHASH, whose subkey comes from encrypting a zero
         // block. SetIV therefore already needs the key and throws, before any data is processed.
         c.SetIV(std::vector<uint8_t>(8));
     },
     "TCipher_Rijndael is not initialized. Set Key first"},
};

class FrameworkFailures : public testing::TestWithParam<TFailureCase> {};

TEST_P(FrameworkFailures, RaiseTheirMessage) {
    EXPECT_EQ(MessageOf(GetParam().Action), GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(Framework, FrameworkFailures, testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Framework, FailedIVCheckKeepsThePreviousIV) {
    TCipher_Rijndael c;
    c.SetKey(std::vector<uint8_t>(16));
    const std::vector<uint8_t> iv(16, 0x33);
    c.SetIV(iv);
    // The length must be checked before the stored IV is touched. This differs from SetKey, where
    // a refused key leaves the object with none.
    EXPECT_THROW(c.SetIV(std::vector<uint8_t>(17)), Exception);
    EXPECT_EQ(std::vector<uint8_t>(c.IV().begin(), c.IV().end()), iv);
}

TEST(Framework, StreamCipherAcceptsEmptyIV) {
    TCipher_RC4 c;
    c.SetKey(std::vector<uint8_t>(16, 1));
    EXPECT_NO_THROW(c.SetIV({}));
}

TEST(Framework, CbcTrailingPartRoundTrips) {
    const auto plain = TestBytes(40, 1);  // two and a half blocks
    TCipher_Rijndael enc, dec;
    // Both objects get the same key and IV. Neither calls SetMode, so the test runs in the default
    // mode.
    for (auto* c : {&enc, &dec}) {
        c->SetKey(TestBytes(16, 2));
        c->SetIV(TestBytes(16, 3));
    }
    auto buffer = plain;
    // The buffer keeps its 40 bytes: no padding is added, and the 8 bytes after the second block
    // are encrypted at their own length.
    enc.EncodeInPlace(buffer);
    EXPECT_NE(buffer, plain);
    dec.DecodeInPlace(buffer);
    EXPECT_EQ(buffer, plain);
}

TEST(Framework, CtrTrailingPartStartsANewBlockNextCall) {
    // Gives a new cipher with identical key and counter each time, so any difference between the
    // two results comes from how the calls were cut.
    auto make = [] {
        auto c = std::make_unique<TCipher_Rijndael>();
        c->SetMode(cmCTR);
        c->SetKey(TestBytes(16, 4));
        c->SetIV(TestBytes(16, 5));
        return c;
    };
    const auto plain = TestBytes(20, 6);
    auto once = plain, twice = plain;
    make()->EncodeInPlace(once);
    auto c = make();
    // The 6 unused key stream bytes of this block are thrown away. The second call starts with the
    // next counter, so bytes 10 to 19 differ from the single call; callers must cut CTR data at
    // multiples of 16.
    c->EncodeInPlace(std::span<uint8_t>(twice).first(10));
    c->EncodeInPlace(std::span<uint8_t>(twice).subspan(10));
    EXPECT_EQ(std::vector<uint8_t>(once.begin(), once.begin() + 10),
              std::vector<uint8_t>(twice.begin(), twice.begin() + 10));
    EXPECT_NE(once, twice);
}

TEST(Framework, CtrCounterCarriesAcrossBytes) {
    TCipher_Rijndael c;
    c.SetMode(cmCTR);
    c.SetKey(std::vector<uint8_t>(16, 7));
    std::vector<uint8_t> iv(16, 0);
    // The counter ends in 01 ff ff. After one block it must end in 02 00 00, so the carry has to
    // pass through two bytes.
    iv[13] = 0x01;
    iv[14] = 0xff;
    iv[15] = 0xff;
    c.SetIV(iv);
    std::vector<uint8_t> block(16);
    c.EncodeInPlace(block);
    std::vector<uint8_t> expected(16, 0);
    expected[13] = 0x02;
    // IV() gives the counter for the next block, not the value that was set.
    EXPECT_EQ(std::vector<uint8_t>(c.IV().begin(), c.IV().end()), expected);
    // All-ones wraps to zero; the carry out of the first byte is dropped.
    c.SetIV(std::vector<uint8_t>(16, 0xff));
    c.EncodeInPlace(block);
    EXPECT_EQ(std::vector<uint8_t>(c.IV().begin(), c.IV().end()), std::vector<uint8_t>(16, 0));
}

TEST(Framework, GcmCountsInTheLastFourBytesOnly) {
    const auto key = TestBytes(16, 8);
    // Data block i uses J0 with its last 32 bits increased by i + 1 modulo 2^32; the
    // first 12 bytes never change.
    TCipher_Rijndael gcm;
    gcm.SetMode(cmGCM);
    gcm.SetKey(key);
    // The counter start is read back through IV() before any data is encrypted, since encrypting
    // would move it on.
    gcm.SetIV(TestBytes(16, 9));  // not 12 bytes: J0 comes from GHASH, then we read it
    std::vector<uint8_t> j0(gcm.IV().begin(), gcm.IV().end());
    TCipher_Rijndael ecb;
    ecb.SetMode(cmECB);
    ecb.SetKey(key);
    // Zero plaintext makes the ciphertext equal to the key stream, so each block can be compared
    // directly with a counter encrypted in ECB.
    std::vector<uint8_t> data(64, 0);
    gcm.EncodeInPlace(data);
    for (size_t block = 0; block < 4; ++block) {
        std::vector<uint8_t> counter = j0;
        // Reads the last four bytes as a big-endian number and lets uint32_t wrap: ff ff ff ff
        // plus 1 gives 0, with no carry into byte 11. The + 1 for block 0 is there because GCM
        // keeps J0 itself for the tag.
        const uint32_t low =
            (uint32_t{j0[12]} << 24 | uint32_t{j0[13]} << 16 | uint32_t{j0[14]} << 8 | j0[15]) +
            static_cast<uint32_t>(block + 1);
        counter[12] = static_cast<uint8_t>(low >> 24);
        counter[13] = static_cast<uint8_t>(low >> 16);
        counter[14] = static_cast<uint8_t>(low >> 8);
        counter[15] = static_cast<uint8_t>(low);
        ecb.EncodeInPlace(counter);
        EXPECT_EQ(ToHex(std::vector<uint8_t>(data.begin() + 16 * block, data.begin() + 16 * block + 16)),
                  ToHex(counter))
            << block;
    }
}

TEST(Framework, ResetReturnsCbcChainToTheIV) {
    TCipher_Blowfish c;
    c.SetKey(TestBytes(16, 10));
    c.SetIV(TestBytes(8, 11));
    std::vector<uint8_t> a(16, 1), b(16, 1);
    // Encrypts and then puts the chain back to the IV. Without that, b would be chained to the
    // last block of a and come out different although the plaintexts are equal.
    c.EncodeBufferAndReset(a);
    c.EncodeInPlace(b);
    EXPECT_EQ(a, b);
}

TEST(Framework, ClearIVKeepsTheKey) {
    TCipher_Rijndael c;
    c.SetKey(TestBytes(16, 12));
    c.SetIV(TestBytes(16, 13));
    c.ClearIV();
    EXPECT_TRUE(c.IsKeySet());
    // Clearing means a full block of zeros, not an empty IV.
    EXPECT_EQ(std::vector<uint8_t>(c.IV().begin(), c.IV().end()), std::vector<uint8_t>(16, 0));
}

TEST(Framework, TransformInterfaceFollowsTheChosenDirection) {
    TCipher_Rijndael c;
    c.SetKey(TestBytes(16, 14));
    c.SetIV(TestBytes(16, 15));
    const auto plain = TestBytes(32, 16);
    std::vector<uint8_t> cipherText(32);
    // The transform is held by reference and depends on c, which must outlive it.
    ICryptoTransform& enc = c.CreateEncryptor();
    EXPECT_EQ(enc.TransformBlock(plain, cipherText), 32u);
    // Encrypting has moved the CBC chain to the last ciphertext block. Decryption on the same
    // object needs the IV again, or the first block would come out wrong.
    c.Reset();
    std::vector<uint8_t> back(32);
    c.CreateDecryptor().TransformBlock(cipherText, back);
    EXPECT_EQ(back, plain);
}

TEST(Framework, GeneratedKeysAndIVsDiffer) {
    TCipher_Rijndael a, b;
    a.GenerateKey();
    b.GenerateKey();
    a.GenerateIV();
    b.GenerateIV();
    std::vector<uint8_t> x(16), y(16);
    a.EncodeInPlace(x);
    b.EncodeInPlace(y);
    EXPECT_TRUE(a.IsKeySet());
    // Without a length given, Rijndael takes its largest key, 32 bytes.
    EXPECT_EQ(a.KeySize(), 32u);
    // Both encrypt the same zero block, so the outputs differ when either the key or the IV does.
    EXPECT_NE(x, y);
}

// ---- Cipher-specific rules ------------------------------------------------------------

TEST(TripleDes, SixteenByteKeyIsK1K2K1AndEqualKeysAreSingleDes) {
    const auto k = TestBytes(24, 17);
    std::vector<uint8_t> k1k2(k.begin(), k.begin() + 16), k1k2k1 = k1k2;
    // Appends the first 8 bytes again, which writes out the third key that the 16-byte form leaves
    // implied.
    k1k2k1.insert(k1k2k1.end(), k.begin(), k.begin() + 8);
    const auto plain = TestBytes(32, 18);
    auto run = [&](TSymmetricAlgorithm& c, const std::vector<uint8_t>& key) {
        c.SetMode(cmECB);
        c.SetKey(key);
        auto b = plain;
        c.EncodeInPlace(b);
        return b;
    };
    TCipher_3DES a, b, c;
    TCipher_1DES single;
    EXPECT_EQ(run(a, k1k2), run(b, k1k2k1));
    std::vector<uint8_t> same(k.begin(), k.begin() + 8);
    std::vector<uint8_t> triple = same;
    // Triple DES encrypts, decrypts and encrypts again. With three equal keys the first two steps
    // cancel, and a single DES encryption remains.
    triple.insert(triple.end(), same.begin(), same.end());
    triple.insert(triple.end(), same.begin(), same.end());
    EXPECT_EQ(run(c, triple), run(single, same));
}

TEST(Rc4, KeyStreamContinuesAcrossCallsAndRestartsOnReset) {
    TCipher_RC4 c;
    // A stream cipher takes any length in ECB mode, so the pieces of 33 and 67 bytes below are not
    // refused as partial blocks.
    c.SetMode(cmECB);
    c.SetKey(TestBytes(16, 19));
    std::vector<uint8_t> whole(100, 0), split(100, 0), again(100, 0);
    c.EncodeInPlace(whole);
    // Restarts the key stream from the key already set. Without it, split would get the bytes
    // after the first 100 and could not equal whole.
    c.Reset();
    c.EncodeInPlace(std::span<uint8_t>(split).first(33));
    c.EncodeInPlace(std::span<uint8_t>(split).subspan(33));
    EXPECT_EQ(whole, split);
    c.Reset();
    c.EncodeInPlace(again);
    EXPECT_EQ(whole, again);
}

TEST(BlowfishLE, ByteReversedHalvesGiveByteReversedResult) {
    const auto key = TestBytes(16, 20);
    const auto block = TestBytes(8, 21);
    TCipher_Blowfish be;
    TCipher_BlowfishLE le;
    // The element type is spelled out because &be and &le have different pointer types, from which
    // a plain braced list could not deduce one.
    for (TSymmetricAlgorithm* c : std::initializer_list<TSymmetricAlgorithm*>{&be, &le}) {
        c->SetMode(cmECB);
        c->SetKey(key);
    }
    // Takes its argument by value and so returns a changed copy. Blowfish works on two 32-bit
    // halves, and reversing each turns the byte order of one variant into that of the other.
    auto reverseHalves = [](std::vector<uint8_t> b) {
        std::reverse(b.begin(), b.begin() + 4);
        std::reverse(b.begin() + 4, b.end());
        return b;
    };
    auto x = block;
    be.EncodeInPlace(x);
    // The input is reversed on the way in and the output on the way back, so both ciphers compute
    // on the same two numbers.
    auto y = reverseHalves(block);
    le.EncodeInPlace(y);
    EXPECT_EQ(reverseHalves(y), x);
}

TEST(BlowfishLE, BcryptStepsAreDeterministicAndKeyTheObject) {
    auto run = [] {
        TCipher_BlowfishLE c;
        c.SetMode(cmECB);
        const auto password = TestBytes(64, 22), salt = TestBytes(64, 23);
        // No SetKey is called: the expansion steps alone must leave the object keyed, since
        // EncodeInPlace throws on an object without a key.
        c.ExpandKeySalted(password, salt);
        // Each step builds on the key state left by the one before, so the order of salt and
        // password affects the result.
        for (int i = 0; i < 4; ++i) {
            c.ExpandKeyUnsalted(salt);
            c.ExpandKeyUnsalted(password);
        }
        std::vector<uint8_t> text(32, 0x61);
        c.EncodeInPlace(text);
        return text;
    };
    const auto a = run();
    EXPECT_EQ(a, run());
    EXPECT_NE(a, std::vector<uint8_t>(32, 0x61));
}

TEST(Rc2, EffectiveLengthIsFixedByTheFirstKey) {
    TCipher_RC2 c;
    c.SetKey(std::vector<uint8_t>(5, 1));
    EXPECT_EQ(c.EffectiveKeyBits(), 40);
    c.SetKey(std::vector<uint8_t>(16, 1));
    // The second key has 128 bits, but the limit of 5 * 8 = 40 taken from the first one stays in
    // force for this object.
    EXPECT_EQ(c.EffectiveKeyBits(), 40);
}

TEST(Cast128, ShortKeysUseTwelveRounds) {
    // RFC 2144: a 10-byte key is the key zero-padded, but with 12 rounds; so it differs
    // from the same bytes given as an 11-byte key (16 rounds).
    TCipher_Cast128 a, b;
    for (auto* c : {&a, &b}) {
        c->SetMode(cmECB);
    }
    auto ten = TestBytes(10, 24);
    auto eleven = ten;
    // The added zero is what the padding of the shorter key would supply, so both padded keys are
    // equal and only the number of rounds can make the results differ.
    eleven.push_back(0);
    a.SetKey(ten);
    b.SetKey(eleven);
    std::vector<uint8_t> x(8, 5), y(8, 5);
    a.EncodeInPlace(x);
    b.EncodeInPlace(y);
    EXPECT_NE(x, y);
}

}  // namespace
