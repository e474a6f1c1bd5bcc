// Constant-time check of the RSA encryption-padding decoders, run under valgrind memcheck:
// the decrypted block is marked undefined ("secret"), so any branch or memory index that
// depends on it is reported as a use of an uninitialised value. Only the success mask,
// the length and the block the decoder hands back are declassified, after it returns.
//
// Exit status 0 when every decoder gave the expected verdict; valgrind's own exit code
// (--error-exitcode) reports a secret-dependent branch or index.

#include <cstdio>
#include <vector>

#include <valgrind/memcheck.h>

#include "crypto/ScRNG.h"
#include "security/cms/ScCMSContentCipher.h"
#include "security/keys/ScRSAPadding.h"

using namespace halvik;

namespace {

class TCountingRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (uint8_t& b : buffer) {
            b = static_cast<uint8_t>((FState = FState * 1103515245u + 12345u) >> 16 | 1u);
        }
    }

private:
    uint32_t FState = 7;
};

TScUnpadResult Decode(std::vector<uint8_t> em, bool oaep, std::span<const uint8_t> labelHash) {
    VALGRIND_MAKE_MEM_UNDEFINED(em.data(), em.size());
    TScUnpadResult result = oaep ? rsa::UnpadOAEP(em, haSHA1, haSHA1, labelHash) : rsa::UnpadPKCS2(em);
    VALGRIND_MAKE_MEM_DEFINED(&result.Valid, sizeof result.Valid);
    VALGRIND_MAKE_MEM_DEFINED(&result.Length, sizeof result.Length);
    VALGRIND_MAKE_MEM_DEFINED(result.Block.data(), result.Block.size());
    return result;
}

// CMS key transport: decoder, key-length test and key choice on a secret block; only the
// chosen key is declassified.
std::vector<uint8_t> ChooseCMSKey(std::vector<uint8_t> em, size_t keySize, std::span<const uint8_t> substitute) {
    VALGRIND_MAKE_MEM_UNDEFINED(em.data(), em.size());
    const TScUnpadResult result = rsa::UnpadPKCS2(em);
    std::vector<uint8_t> key(keySize);
    cms::ChooseContentKey(result.Block, result.Length, result.Valid, substitute, key);
    VALGRIND_MAKE_MEM_DEFINED(key.data(), key.size());
    return key;
}

}  // namespace

int main() {
    TCountingRandom random;
    const size_t k = 256;
    const std::vector<uint8_t> lHash = ComputeDigest(haSHA1, {});
    const std::vector<uint8_t> message = {'s', 'e', 'c', 'r', 'e', 't'};
    int failures = 0;
    auto expect = [&](const char* name, const TScUnpadResult& r, bool valid, size_t length) {
        const bool ok = (r.Valid == 0xFF) == valid && (!valid || r.Length == length);
        if (!ok) {
            std::fprintf(stderr, "%s: valid %d length %zu\n", name, r.Valid, r.Length);
            ++failures;
        }
    };

    // OAEP: good blocks (a message, an empty one) and bad ones.
    const TSecureBytes good = rsa::PadOAEP(k, message, haSHA1, haSHA1, lHash, random);
    const TSecureBytes empty = rsa::PadOAEP(k, {}, haSHA1, haSHA1, lHash, random);
    expect("oaep", Decode({good.begin(), good.end()}, true, lHash), true, message.size());
    expect("oaep empty", Decode({empty.begin(), empty.end()}, true, lHash), true, 0);
    std::vector<uint8_t> firstByte(good.begin(), good.end());
    firstByte[0] = 1;
    expect("oaep first byte", Decode(firstByte, true, lHash), false, 0);
    std::vector<uint8_t> flipped(good.begin(), good.end());
    flipped[100] ^= 0x40;
    expect("oaep flipped", Decode(flipped, true, lHash), false, 0);

    // PKCS#1 v1.5: good, short padding string, no separator, wrong type.
    const TSecureBytes pkcs = rsa::PadPKCS2(k, message, random);
    expect("pkcs1", Decode({pkcs.begin(), pkcs.end()}, false, lHash), true, message.size());
    std::vector<uint8_t> shortPs(k, 0x55);
    shortPs[0] = 0;
    shortPs[1] = 2;
    shortPs[9] = 0;  // seven padding bytes
    expect("pkcs1 short padding", Decode(shortPs, false, lHash), false, 0);
    std::vector<uint8_t> noZero(k, 0x55);
    noZero[0] = 0;
    noZero[1] = 2;
    expect("pkcs1 no separator", Decode(noZero, false, lHash), false, 0);
    std::vector<uint8_t> type1(pkcs.begin(), pkcs.end());
    type1[1] = 1;
    expect("pkcs1 type 1", Decode(type1, false, lHash), false, 0);

    // CMS key transport: the decoded key only when the block is right and the key has the
    // cipher's length; else the substitute.
    const std::vector<uint8_t> contentKey(16, 0xC3);
    const std::vector<uint8_t> substitute(16, 0x5A);
    const TSecureBytes wrapped = rsa::PadPKCS2(k, contentKey, random);
    const TSecureBytes tooLong = rsa::PadPKCS2(k, std::vector<uint8_t>(17, 0xC3), random);
    const struct {
        const char* Name;
        std::vector<uint8_t> Block;
        const std::vector<uint8_t>& Expected;
    } keyRows[] = {
        {"cms key", {wrapped.begin(), wrapped.end()}, contentKey},
        {"cms key too long", {tooLong.begin(), tooLong.end()}, substitute},
        {"cms no separator", noZero, substitute},
        {"cms type 1", type1, substitute},
    };
    for (const auto& row : keyRows) {
        if (ChooseCMSKey(row.Block, 16, substitute) != row.Expected) {
            std::fprintf(stderr, "%s: wrong key chosen\n", row.Name);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
