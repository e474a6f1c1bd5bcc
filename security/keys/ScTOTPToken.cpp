/*
 * Computes a numeric one-time code from a Base32 secret and the current time. GenerateCode checks
 * its arguments, has NormalizeSecret tidy the text, decodes that into a key, and reduces an HMAC
 * of the time-step counter to the wanted number of digits. No state is kept, so the result depends
 * on the arguments and the clock alone.
 */
#include "security/keys/ScTOTPToken.h"

#include <array>
#include <string>

#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "crypto/ScUtils.h"
#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHMAC.h"

namespace halvik {

namespace {

constexpr std::array<uint32_t, 10> PowersOfTen = {1,      10,      100,      1000,      10000,
                                                  100000, 1000000, 10000000, 100000000, 1000000000};

// The secret as upper-case Base32 without blanks, for TBase32 (which reads only that).
// A character outside the alphabet is refused rather than dropped, so a mistyped secret
// never gives a code silently computed with another key.
std::string NormalizeSecret(std::string_view secret) {
    std::string out;
    // The result is at most as long as the input, so the string does not reallocate and leave
    // pieces of the secret in freed memory.
    out.reserve(secret.size());
    bool padding = false;
    for (char c : secret) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            padding = true;
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
        // Padding may only be trailing: "MZXW6===" gives "MZXW6", but "MZ=XW" is refused.
        if (!inAlphabet || padding) {
            SecureWipe(out.data(), out.size());
            throw EScError(seInvalidInputArgs);
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

uint32_t TTOTPToken::GenerateCode(std::string_view secret, int periodSeconds, int digits, TScHashAlgorithm hash) {
    if (digits < 0 || digits > 9 || periodSeconds < 1) {
        throw EScError(seInvalidInputArgs);
    }
    std::string text = NormalizeSecret(secret);
    std::vector<uint8_t> decoded = TBase32::Decode(text);
    SecureWipe(text.data(), text.size());
    TSecureBytes key(decoded.begin(), decoded.end());
    SecureWipe(std::span<uint8_t>(decoded));
    if (key.empty()) {
        throw EScError(seInvalidInputArgs);
    }

    // With a period of 30, times 30 to 59 all give counter 1 and so the same code.
    const uint64_t counter = static_cast<uint64_t>(ScGetUTCUnixTime() / periodSeconds);
    std::array<uint8_t, 8> message{};
    for (size_t i = 0; i < 8; ++i) {
        // Most significant byte first: counter 1 becomes seven zero bytes and 0x01.
        message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    }
    THMAC mac(CreateHash(hash), key);
    std::array<uint8_t, 64> digest{};
    const size_t size = mac.GetHashSize();
    mac.TransformBlock(message);
    mac.Final(std::span<uint8_t>(digest).first(size));

    // Dynamic truncation (RFC 4226 5.3).
    const size_t offset = digest[size - 1] & 0x0F;
    // The offset is at most 15, so the last byte read is at index 18, inside a 20-byte SHA-1
    // digest. Masking the top bit leaves a 31-bit value.
    const uint32_t value = (static_cast<uint32_t>(digest[offset] & 0x7F) << 24) |
                           (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                           (static_cast<uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
    SecureWipe(digest);
    // A value of 1200004321 with 6 digits gives 4321, to be shown as 004321; 0 digits gives 0.
    return value % PowersOfTen[static_cast<size_t>(digits)];
}

}  // namespace halvik
