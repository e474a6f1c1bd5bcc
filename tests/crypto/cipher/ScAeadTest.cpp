// Authenticated encryption: AES-GCM and ChaCha20-Poly1305 against published and
// Wycheproof vectors on both kernel sets; tag failures hand out no plaintext; nonces are
// never reused for encryption.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string_view>

#include "base/Exceptions.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/cipher/ScCipher.h"
#include "tests/crypto/CryptoTestUtil.h"
#include "tests/support/TestPaths.h"

using namespace halvik;
using namespace halvik::test;

namespace {

// One parameter of the Aead suite. Create hands out a fresh cipher without a key, and Portable is
// passed to TScopedKernels by the tests, so the same cipher can be listed once per kernel choice.
struct TAeadKind {
    const char* Name;
    const char* Section;     // of aead.vec
    const char* Wycheproof;  // JSON file
    std::function<std::unique_ptr<TSymmetricAlgorithm>()> Create;
    bool Portable;
};

// cmGCM is set for ChaCha20-Poly1305 too, although it is no block cipher mode there. On
// TCipher_Rijndael GetTag throws "GCM mode must be used" without it.
template <typename C>
std::unique_ptr<TSymmetricAlgorithm> NewAead() {
    auto c = std::make_unique<C>();
    c->SetMode(cmGCM);
    return c;
}

// googletest finds this overload by the parameter's type and prints the name in its reports;
// otherwise it would dump the bytes of the struct.
void PrintTo(const TAeadKind& kind, std::ostream* os) {
    *os << kind.Name;
}

// Name becomes the suffix of the test's name, so it must be unique and made of letters and digits.
// Section must match a section of aead.vec exactly, or PublishedVectors finds no case and fails.
const TAeadKind AeadKinds[] = {
    {"AesGcm", "AES-GCM", "aes_gcm_test.json", NewAead<TCipher_Rijndael>, false},
    {"AesGcmPortable", "AES-GCM", "aes_gcm_test.json", NewAead<TCipher_Rijndael>, true},
    {"ChaCha20Poly1305", "ChaCha20-Poly1305", "chacha20_poly1305_test.json", NewAead<TCipher_Chacha20Poly1305>,
     false},
    {"ChaCha20Poly1305Portable", "ChaCha20-Poly1305", "chacha20_poly1305_test.json",
     NewAead<TCipher_Chacha20Poly1305>, true},
};

// The key goes in first: for an IV that is not 12 bytes, GCM derives its first counter block with
// the key, so SetIV on an unkeyed object throws. SetKey also starts a new nonce history, which
// leaves the nonce given here unused.
std::unique_ptr<TSymmetricAlgorithm> Keyed(const TAeadKind& kind, const std::vector<uint8_t>& key,
                                           const std::vector<uint8_t>& iv, const std::vector<uint8_t>& aad) {
    auto c = kind.Create();
    c->SetKey(key);
    c->SetIV(iv);
    c->SetAdditionalData(aad);
    return c;
}

// Encrypts, checks ciphertext and tag; decrypts with the tag, checks the plaintext.
void CheckValid(const TAeadKind& kind, const TVectorCase& v) {
    const auto key = v.Bytes("Key"), iv = v.Bytes("IV"), aad = v.Bytes("AAD");
    const auto plain = v.Bytes("In"), expected = v.Bytes("Out"), tag = v.Bytes("Tag");
    auto enc = Keyed(kind, key, iv, aad);
    auto buffer = plain;
    // Works in place: buffer holds the plaintext before the call and the ciphertext of the same
    // length after it. The tag is kept apart and is fetched with GetTag afterwards.
    enc->EncodeInPlace(buffer);
    EXPECT_EQ(ToHex(buffer), ToHex(expected));
    const auto computed = enc->GetTag();
    EXPECT_EQ(ToHex(std::vector<uint8_t>(computed.begin(), computed.end())), ToHex(tag));
    // Decryption gets its own object and starts from the ciphertext just computed, with the
    // published tag. If the encryption above was wrong, DecodeInPlace throws here as well.
    auto dec = Keyed(kind, key, iv, aad);
    // The expected tag has to be there before DecodeInPlace, which does the comparison itself and
    // throws on a mismatch.
    dec->SetTag(tag);
    dec->DecodeInPlace(buffer);
    EXPECT_EQ(ToHex(buffer), ToHex(plain));
}

class Aead : public testing::TestWithParam<TAeadKind> {};

TEST_P(Aead, PublishedVectors) {
    const auto& kind = GetParam();
    // The scope lasts until the end of the test, so every cipher built below runs on the same
    // kernel choice.
    TScopedKernels scope(kind.Portable);
    size_t count = 0;
    for (const auto& v : ReadVectorFile(CryptoDataPath("aead.vec"))) {
        if (v.Section != kind.Section) {
            continue;
        }
        SCOPED_TRACE("line " + std::to_string(v.Line));
        CheckValid(kind, v);
        ExpectAllRead(v);
        ++count;
    }
    // Without this check a misspelt section name would skip every vector and the test would pass
    // with nothing tested.
    EXPECT_GT(count, 0u);
}

TEST_P(Aead, WycheproofVectorsHold) {
    const auto& kind = GetParam();
    TScopedKernels scope(kind.Portable);
    auto vectors = LoadWycheproof(kind.Wycheproof);
    // A null result means the files could not be read here and skips the test; a list that was
    // read but is empty is a failure.
    if (!vectors) {
        GTEST_SKIP() << "python3 is needed to read the Wycheproof files";
    }
    ASSERT_FALSE(vectors->empty());
    for (const auto& v : *vectors) {
        SCOPED_TRACE("tcId " + v.Text("TcId"));
        // Any result other than "valid" takes the refusal branch, so a case with some third label
        // must be refused as well.
        if (v.Text("Result") == "valid") {
            CheckValid(kind, v);
        } else {
            // Invalid: refused at SetIV (an unusable nonce) or by the tag check, and in
            // either case no plaintext comes out.
            const auto ciphertext = v.Bytes("Out");
            const auto key = v.Bytes("Key"), iv = v.Bytes("IV"), aad = v.Bytes("AAD"), tag = v.Bytes("Tag");
            // Declared outside the try so that it can be inspected after the throw. If Keyed
            // already throws, buffer was never passed to the cipher and the comparison below holds
            // by itself.
            auto buffer = ciphertext;
            bool refused = false;
            try {
                auto dec = Keyed(kind, key, iv, aad);
                dec->SetTag(tag);
                dec->DecodeInPlace(buffer);
            } catch (const Exception&) {
                refused = true;
            }
            EXPECT_TRUE(refused);
            EXPECT_EQ(buffer, ciphertext) << "plaintext handed out after a failure";
            // The value is dropped: In is read on this branch only for the sake of ExpectAllRead
            // below, as CheckValid reads it on the other branch.
            v.Text("In");
        }
        ExpectAllRead(v);
    }
}

// One way to damage a sealed message. Change gets references to private copies of the three parts
// and alters one of them in place.
struct TTamper {
    const char* Name;
    std::function<void(std::vector<uint8_t>& ciphertext, std::vector<uint8_t>& aad,
                       std::vector<uint8_t>& tag)>
        Change;
};

// The fixed indexes need at least 6 bytes of ciphertext, 1 byte of additional data and a 16-byte
// tag. The test below meets this with 1000 and 20 bytes; a shorter message there would make these
// accesses run past the end.
const TTamper Tampers[] = {
    {"CiphertextByte", [](auto& c, auto&, auto&) { c[5] ^= 1; }},
    {"AdditionalDataByte", [](auto&, auto& a, auto&) { a[0] ^= 0x80; }},
    {"ShortTag", [](auto&, auto&, auto& t) { t.pop_back(); }},
    {"NoTag", [](auto&, auto&, auto& t) { t.clear(); }},
    {"LongTag", [](auto&, auto&, auto& t) { t.push_back(0); }},
    {"TagByte", [](auto&, auto&, auto& t) { t[15] ^= 0x01; }},
};

TEST_P(Aead, TamperingIsDetectedAndNoPlaintextEscapes) {
    const auto& kind = GetParam();
    TScopedKernels scope(kind.Portable);
    // The second argument of TestBytes is a seed: the same length and seed give the same bytes
    // again, and different seeds keep key, IV and text unrelated.
    const auto key = TestBytes(32, 30), iv = TestBytes(12, 31), plain = TestBytes(1000, 32);
    const std::vector<uint8_t> aad = TestBytes(20, 33);
    auto sealed = plain;
    auto enc = Keyed(kind, key, iv, aad);
    enc->EncodeInPlace(sealed);
    const auto tagArray = enc->GetTag();
    for (const auto& t : Tampers) {
        SCOPED_TRACE(t.Name);
        // Each round starts from new copies, so that one change is tested at a time and an earlier
        // one cannot be the cause of the refusal.
        auto ciphertext = sealed;
        auto changedAad = aad;
        std::vector<uint8_t> tag(tagArray.begin(), tagArray.end());
        t.Change(ciphertext, changedAad, tag);
        auto dec = Keyed(kind, key, iv, changedAad);
        // Outside the try on purpose of the check: SetTag must take a tag of 0, 15 or 17 bytes
        // without throwing, and the refusal has to come from DecodeInPlace.
        dec->SetTag(tag);
        auto buffer = ciphertext;
        try {
            dec->DecodeInPlace(buffer);
            // ADD_FAILURE does not leave the test, so the buffer is still compared below and the
            // remaining changes are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            // All six changes must give the same message, so the error does not tell whether text,
            // additional data or tag was at fault.
            EXPECT_EQ(e.Message(), "Encrypted data is corrupt");
        }
        EXPECT_EQ(buffer, ciphertext);
    }
}

// Encrypting uses up the nonce: the second EncodeInPlace without a SetIV in between throws, and
// setting a different nonce makes the same object usable again.
TEST_P(Aead, EveryMessageNeedsAFreshNonce) {
    const auto& kind = GetParam();
    auto c = Keyed(kind, TestBytes(32, 34), TestBytes(12, 35), {});
    std::vector<uint8_t> a(40, 1), b(40, 1);
    c->EncodeInPlace(a);
    EXPECT_THROW(c->EncodeInPlace(b), Exception);
    c->SetIV(TestBytes(12, 36));
    EXPECT_NO_THROW(c->EncodeInPlace(b));
    // After a new key no message is encrypted under the implicit all-zero IV.
    c->SetKey(TestBytes(32, 37));
    EXPECT_THROW(c->EncodeInPlace(b), Exception);
}

// SetIV with a nonce this key already encrypted under is no fresh nonce: the second
// message would reuse the key stream (and, in GCM, give away the authentication key).
TEST_P(Aead, ANonceIsNeverUsedTwiceWithOneKey) {
    const auto& kind = GetParam();
    TScopedKernels scope(kind.Portable);
    const auto first = TestBytes(12, 60), second = TestBytes(12, 61);
    auto c = Keyed(kind, TestBytes(32, 62), first, {});
    std::vector<uint8_t> a(40, 1);
    c->EncodeInPlace(a);
    // SetIV stands outside EXPECT_THROW, so it must accept a used nonce; the refusal comes with
    // the encryption. Decrypting under such a nonce is legitimate, as OneNonceDecryptsTwice shows.
    c->SetIV(first);
    EXPECT_THROW(c->EncodeInPlace(a), Exception) << "same nonce straight again";
    c->SetIV(second);
    EXPECT_NO_THROW(c->EncodeInPlace(a));
    // Going back to first after second is refused only if the object remembers more than its
    // latest nonce.
    c->SetIV(first);
    EXPECT_THROW(c->EncodeInPlace(a), Exception) << "an older nonce again";
    // A new key starts a new history.
    c->SetKey(TestBytes(32, 63));
    c->SetIV(first);
    EXPECT_NO_THROW(c->EncodeInPlace(a));
}

// A failed decryption hands out neither plaintext nor the tag it computed (the valid tag
// of the forged message); a good one afterwards has its tag again.
TEST_P(Aead, NoTagAfterAFailedDecryption) {
    const auto& kind = GetParam();
    TScopedKernels scope(kind.Portable);
    const auto key = TestBytes(32, 64), iv = TestBytes(12, 65);
    auto sealed = TestBytes(100, 66);
    auto enc = Keyed(kind, key, iv, {});
    enc->EncodeInPlace(sealed);
    const auto tag = enc->GetTag();

    auto forged = sealed;
    // One flipped bit in the ciphertext is enough; the tag, key and nonce handed to dec are all
    // the right ones.
    forged[3] ^= 0x40;
    auto dec = Keyed(kind, key, iv, {});
    dec->SetTag(tag);
    EXPECT_THROW(dec->DecodeInPlace(forged), Exception);
    EXPECT_THROW(dec->GetTag(), Exception);

    auto good = sealed;
    // No SetTag or SetIV comes before this call, so the expected tag and the nonce must both
    // survive the failed attempt on the same object.
    dec->DecodeInPlace(good);
    EXPECT_EQ(dec->GetTag(), tag);
}

// One SetIV may decrypt (or verify) several times: the counter starts from the nonce
// every time.
TEST_P(Aead, OneNonceDecryptsTwice) {
    const auto& kind = GetParam();
    TScopedKernels scope(kind.Portable);
    const auto key = TestBytes(32, 67), iv = TestBytes(12, 68), plain = TestBytes(77, 69);
    auto sealed = plain;
    auto enc = Keyed(kind, key, iv, {});
    enc->EncodeInPlace(sealed);
    const auto tag = enc->GetTag();
    auto dec = Keyed(kind, key, iv, {});
    dec->SetTag(tag);
    // If the counter went on from where round 0 stopped, round 1 would use other key stream and
    // the tag check would throw.
    for (int round = 0; round < 2; ++round) {
        auto buffer = sealed;
        EXPECT_NO_THROW(dec->DecodeInPlace(buffer)) << "round " << round;
        EXPECT_EQ(buffer, plain) << "round " << round;
    }
}

TEST_P(Aead, AcceleratedAndPortableKernelsAgreeOnLongMessages) {
    const auto& kind = GetParam();
    // The loop below selects both kernel sets itself, so a second run from the portable instance
    // would only repeat the same comparison.
    if (kind.Portable) {
        GTEST_SKIP() << "compared from the accelerated instance";
    }
    for (size_t length :
         {size_t{0}, size_t{15}, size_t{64}, size_t{127}, size_t{128}, size_t{129}, size_t{191}, size_t{192},
          size_t{200}, size_t{511}, size_t{512}, size_t{4100}, size_t{16384}}) {
        // The additional data varies with the message: length 0 gives none, 127 gives 16 bytes
        // (one whole block) and 128 gives 17, one byte into the next block.
        const auto key = TestBytes(32, 40), iv = TestBytes(12, 41), aad = TestBytes(length % 37, 42);
        std::vector<uint8_t> results[2];
        std::array<uint8_t, 16> tags[2];
        for (int portable = 0; portable < 2; ++portable) {
            // Declared inside the loop body, so the kernel choice of one pass ends before the next
            // pass makes its own.
            TScopedKernels scope(portable == 1);
            auto c = Keyed(kind, key, iv, aad);
            results[portable] = TestBytes(length, 43);
            c->EncodeInPlace(results[portable]);
            tags[portable] = c->GetTag();
        }
        EXPECT_EQ(results[0], results[1]) << length;
        EXPECT_EQ(tags[0], tags[1]) << length;
        // Each kernel set opens the other's message.
        for (int portable = 0; portable < 2; ++portable) {
            TScopedKernels scope(portable == 1);
            auto c = Keyed(kind, key, iv, aad);
            // 1 - portable picks the other set's result: pass 0 opens what the portable kernels
            // sealed, pass 1 what the accelerated ones sealed.
            c->SetTag(tags[1 - portable]);
            auto opened = results[1 - portable];
            c->DecodeInPlace(opened);
            EXPECT_EQ(opened, TestBytes(length, 43)) << length << (portable == 1 ? " portable" : "");
        }
    }
}

// Random messages sealed by python3-cryptography: lengths on both sides of the
// eight-block groups the one-pass AES-GCM kernels work in, up to a full TLS record;
// every key length and IVs of 12 bytes and other lengths (AES-GCM). Ours seals alike and
// opens theirs; one flipped bit anywhere (first and last ciphertext byte, tag) is
// refused and leaves the ciphertext as it was.
TEST_P(Aead, AgreesWithPythonCryptographyOnRandomMessages) {
    const auto& kind = GetParam();
    if (!HaveProgram(Python)) {
        GTEST_SKIP() << "python3 is needed for the cross-check";
    }
    TScopedKernels scope(kind.Portable);
    // Section is a plain char pointer, so == on it would compare addresses; the string_view makes
    // it compare the text.
    const bool aes = std::string_view(kind.Section) == "AES-GCM";
    struct TCase {
        std::vector<uint8_t> Key, Nonce, Aad, Plain;
    };
    std::vector<TCase> cases;
    uint32_t seed = 500;
    const size_t lengths[] = {0,   1,   16,  17,  127, 128, 129,  143,  144,  255,
                              256, 257, 383, 1000, 4101, 16383, 16384, 16385, 16384 + 256};
    for (size_t i = 0; i < std::size(lengths); ++i) {
        // For AES i % 3 walks through 16, 24 and 32 bytes; ChaCha20 has the one key length of 32.
        const size_t keyLength = aes ? 16 + 8 * (i % 3) : 32;
        // With AES every fourth case leaves the 12-byte nonce: i = 3 gives 8 bytes, i = 7 gives
        // 60, i = 11 gives 8 again. ChaCha20-Poly1305 stays at 12 because SetIV refuses other
        // lengths.
        const size_t nonceLength = aes && i % 4 == 3 ? (i % 8 == 3 ? 8 : 60) : 12;
        cases.push_back({TestBytes(keyLength, seed), TestBytes(nonceLength, seed + 1), TestBytes(i * 7 % 41, seed + 2),
                         TestBytes(lengths[i], seed + 3)});
        // Each case uses four seeds, one per field, so the step of 4 keeps the fields of all cases
        // apart.
        seed += 4;
    }
    std::string request;
    // An empty field is sent as "-"; an empty string would leave two spaces in a row and a line
    // with fewer words than the five of the others.
    const auto field = [](const std::vector<uint8_t>& bytes) { return bytes.empty() ? "-" : ToHex(bytes); };
    for (const auto& c : cases) {
        request += std::string(aes ? "aes " : "chacha ") + field(c.Key) + " " + field(c.Nonce) + " " + field(c.Aad) +
                   " " + field(c.Plain) + "\n";
    }
    // All cases go to the script in a single run, one per line, and the loop below reads the
    // answers back in the same order.
    const auto answer =
        RunCommand(std::string(Python) + " " + SourceDir() + "/tests/crypto/aead_seal.py",
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    if (answer.ExitStatus != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    std::istringstream lines(answer.Output);
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.Plain.size()) + ", key " + std::to_string(c.Key.size()) +
                     ", nonce " + std::to_string(c.Nonce.size()));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const auto theirs = FromHex(line);
        // Each answer is the ciphertext followed by the 16-byte tag. The exact size is asserted
        // first because the end() - 16 below would be out of range on a shorter one.
        ASSERT_EQ(theirs.size(), c.Plain.size() + 16);
        const std::vector<uint8_t> ciphertext(theirs.begin(), theirs.end() - 16);
        const std::vector<uint8_t> tag(theirs.end() - 16, theirs.end());

        auto sealed = c.Plain;
        auto enc = Keyed(kind, c.Key, c.Nonce, c.Aad);
        enc->EncodeInPlace(sealed);
        EXPECT_EQ(sealed, ciphertext);
        const auto ourTag = enc->GetTag();
        EXPECT_EQ(std::vector<uint8_t>(ourTag.begin(), ourTag.end()), tag);

        auto dec = Keyed(kind, c.Key, c.Nonce, c.Aad);
        dec->SetTag(tag);
        auto opened = ciphertext;
        dec->DecodeInPlace(opened);
        EXPECT_EQ(opened, c.Plain);

        std::vector<size_t> flips = {ciphertext.size() + 15};  // offsets into ciphertext || tag
        // An empty ciphertext has no byte to flip, and size() - 1 would wrap round to a huge
        // offset.
        if (!ciphertext.empty()) {
            flips.push_back(0);
            flips.push_back(ciphertext.size() - 1);
        }
        // Offsets past the ciphertext fall into the tag: with 16 bytes of ciphertext, 15 is its
        // last byte and 31 becomes index 15 of the tag.
        for (size_t at : flips) {
            auto forged = ciphertext;
            auto forgedTag = tag;
            (at < forged.size() ? forged[at] : forgedTag[at - forged.size()]) ^= 0x10;
            auto bad = Keyed(kind, c.Key, c.Nonce, c.Aad);
            bad->SetTag(forgedTag);
            auto buffer = forged;
            EXPECT_THROW(bad->DecodeInPlace(buffer), Exception) << "flip at " << at;
            EXPECT_EQ(buffer, forged) << "plaintext left after a refused flip at " << at;
        }
    }
}

// The names come out as Aeads/Aead.PublishedVectors/AesGcm, which a test filter can pick.
INSTANTIATE_TEST_SUITE_P(Aeads, Aead, testing::ValuesIn(AeadKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every ChaCha20-Poly1305 kernel set this CPU has (AVX-512 with the eight-lane IFMA
// Poly1305, AVX2 with the four-lane one, portable) seals alike: message and additional
// data lengths on both sides of the 128- and 256-byte points where the lane kernels take
// over, random bytes and all-ones bytes (the largest limbs), and each seal opens again.
TEST(ChaCha20Poly1305, EveryKernelSetSealsAlike) {
    // Starts from the detected features and takes away the two AVX-512 flags. On a CPU without
    // them the first two sets are equal and that comparison just repeats.
    TCpuFeatures avx2Only = DetectedCpuFeatures();
    avx2Only.HasAvx512 = false;
    avx2Only.HasAvx512Ifma = false;
    const TCpuFeatures kernelSets[] = {DetectedCpuFeatures(), avx2Only, TCpuFeatures{}};
    const char* names[] = {"detected", "AVX2 only", "portable"};
    const auto key = TestBytes(32, 60), iv = TestBytes(12, 61);
    std::vector<size_t> lengths = {0, 1, 15, 16, 17, 127, 128, 129, 255, 256, 257, 383, 384, 511, 512, 513, 1023, 1024,
                                   1025, 2047, 4109, 16384, 16399};
    const auto extra = TestBytes(12, 62);
    for (uint8_t r : extra) {
        // Turns a random byte into a length of up to 7398 bytes, and r % 7 moves it off regular
        // steps: r = 100 gives 2900 + 2 = 2902.
        lengths.push_back(size_t{r} * 29 + r % 7);
    }
    for (size_t aadLength : {size_t{0}, size_t{13}, size_t{256}, size_t{300}}) {
        for (size_t length : lengths) {
            for (bool allOnes : {false, true}) {
                const auto aad = allOnes ? std::vector<uint8_t>(aadLength, 0xFF) : TestBytes(aadLength, 63);
                const auto plain = allOnes ? std::vector<uint8_t>(length, 0xFF) : TestBytes(length, 64);
                std::vector<uint8_t> sealed[3];
                std::array<uint8_t, 16> tags[3];
                for (int k = 0; k < 3; ++k) {
                    // The override comes before either cipher is built and covers both, so each
                    // set also has to open its own seal.
                    OverrideCpuFeatures(kernelSets[k]);
                    TCipher_Chacha20Poly1305 c;
                    c.SetMode(cmGCM);
                    c.SetKey(key);
                    c.SetIV(iv);
                    c.SetAdditionalData(aad);
                    sealed[k] = plain;
                    c.EncodeInPlace(sealed[k]);
                    tags[k] = c.GetTag();
                    TCipher_Chacha20Poly1305 d;
                    d.SetMode(cmGCM);
                    d.SetKey(key);
                    d.SetIV(iv);
                    d.SetAdditionalData(aad);
                    d.SetTag(tags[k]);
                    auto opened = sealed[k];
                    d.DecodeInPlace(opened);
                    EXPECT_EQ(opened, plain) << names[k] << ", length " << length << ", aad " << aadLength;
                }
                // Goes back to the detected features before the ASSERTs, which leave the test on
                // failure; otherwise the portable set would stay in force for the tests that run
                // afterwards.
                OverrideCpuFeatures(DetectedCpuFeatures());
                // Set 0 is the reference for the other two. All three used the same key, nonce,
                // data and text, so both ciphertext and tag must match it.
                for (int k = 1; k < 3; ++k) {
                    ASSERT_EQ(sealed[k], sealed[0]) << names[k] << ", length " << length << ", aad " << aadLength;
                    ASSERT_EQ(tags[k], tags[0]) << names[k] << ", length " << length << ", aad " << aadLength
                                                << (allOnes ? ", all ones" : "");
                }
            }
        }
    }
}

TEST(ChaCha20Poly1305, NonceMustBeTwelveBytes) {
    TCipher_Chacha20Poly1305 c;
    c.SetMode(cmGCM);
    c.SetKey(TestBytes(32, 50));
    // 11 and 13 lie just beside the legal length. An empty nonce is refused too, unlike on RC4,
    // which accepts one.
    for (size_t length : {size_t{0}, size_t{8}, size_t{11}, size_t{13}, size_t{16}}) {
        try {
            c.SetIV(TestBytes(length, 51));
            ADD_FAILURE() << length << "-byte nonce accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Invalid Initialization Vector");
        }
    }
}

TEST(ChaCha20Poly1305, RawKeyStreamMatchesRfc8439Section242) {
    // RFC 8439 2.4.2: key 00..1f, nonce 000000000000004a00000000, counter 1.
    TCipher_Chacha20Poly1305 c;
    c.SetMode(cmGCM);
    std::vector<uint8_t> key(32);
    for (size_t i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    c.SetKey(key);
    c.SetIV(FromHex("000000000000004a00000000"));
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    std::vector<uint8_t> data(text.begin(), text.end());
    // Applies the key stream alone, without a tag. The text has 114 bytes, so counter 1 covers the
    // first 64 and counter 2 the remaining 50.
    c.Chacha20Xor(data, 1);
    EXPECT_EQ(ToHex(data),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3"
              "571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab779"
              "37365af90bbf74a35be6b40b8eedf2785e42874d");
}

}  // namespace
