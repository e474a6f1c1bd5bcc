// Fuzz target for the parts of the crypto area that take peer- or user-controlled input:
// AEAD opening (tag check before any plaintext), host-name masks, Base32 and Ed25519
// verification / X25519 on arbitrary keys and points. The first
// input byte picks the target; the rest is its input. No input may crash, hang or trip
// a sanitizer; AEAD failures must be the corrupt-data error and leave the buffer alone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScCurve25519.h"
#include "crypto/ScUtils.h"
#include "crypto/cipher/ScCipher.h"

using namespace halvik;

namespace {

void FuzzAead(std::span<const uint8_t> data, bool chacha) {
    // key (32) | nonce (12) | tag (16) | aad length (1) | aad | ciphertext
    if (data.size() < 61) {
        return;
    }
    std::unique_ptr<TSymmetricAlgorithm> cipher;
    if (chacha) {
        cipher = std::make_unique<TCipher_Chacha20Poly1305>();
    } else {
        cipher = std::make_unique<TCipher_Rijndael>();
    }
    cipher->SetMode(cmGCM);
    cipher->SetKey(data.subspan(0, 32));
    cipher->SetIV(data.subspan(32, 12));
    cipher->SetTag(data.subspan(44, 16));
    const size_t aadLength = std::min<size_t>(data[60], data.size() - 61);
    cipher->SetAdditionalData(data.subspan(61, aadLength));
    const auto ciphertext = data.subspan(61 + aadLength);
    std::vector<uint8_t> buffer(ciphertext.begin(), ciphertext.end());
    try {
        cipher->DecodeInPlace(buffer);
    } catch (const Exception& e) {
        if (std::string_view(e.Message()) != "Encrypted data is corrupt" ||
            !std::equal(buffer.begin(), buffer.end(), ciphertext.begin())) {
            std::abort();
        }
    }
}

void FuzzMask(std::span<const uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const size_t split = text.find('\n');
    const std::string_view mask = text.substr(0, split);
    const std::string_view name =
        split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    try {
        TScMask compiled(mask);
        compiled.Matches(name);
    } catch (const Exception&) {
        // An invalid mask is reported, never crashes.
    }
}

// public key (32) | signature (any length, from the second byte's count) | message.
// Verification answers without raising; a signature made for the key always verifies.
void FuzzEd25519(std::span<const uint8_t> data) {
    if (data.size() < 33) {
        return;
    }
    T32Bytes key;
    std::copy_n(data.begin(), 32, key.begin());
    const size_t signatureLength = std::min<size_t>(data[32], data.size() - 33);
    const auto signature = data.subspan(33, signatureLength);
    const auto message = data.subspan(33 + signatureLength);
    Ed25519Verify(message, signature, key);
    // The same 32 bytes as a seed: sign and verify round-trip; as X25519 scalar and point.
    const T32Bytes publicKey = Ed25519GetPublicKey(key);
    if (!Ed25519Verify(message, Ed25519Sign(message, key, publicKey), publicKey)) {
        std::abort();
    }
    X25519ScalarMult(key, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            FuzzAead(input, false);
            break;
        case 1:
            FuzzAead(input, true);
            break;
        case 2:
            FuzzMask(input);
            break;
        case 3:
            FuzzEd25519(input);
            break;
        default:
            TBase32::Decode(input);
            break;
    }
    return 0;
}
