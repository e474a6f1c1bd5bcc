#include "security/tls/ScTlsCbc.h"

#include <algorithm>
#include <array>

#include "base/ByteOrder.h"
#include "crypto/ScConstantTime.h"
#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHMAC.h"

namespace halvik::tlscbc {

namespace {

// All ones when a < b (both below 2^63), as a word mask.
inline size_t WordLessMask(size_t a, size_t b) {
    return static_cast<size_t>(0) - static_cast<size_t>(CtLessMask(a, b) & 1);
}

// All ones when a == b.
inline size_t WordEqualMask(size_t a, size_t b) {
    return static_cast<size_t>(0) - static_cast<size_t>(CtEqualMask(a, b) & 1);
}

}  // namespace

uint8_t EqualMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return CtEqualMask(diff, 0);
}

uint8_t CheckRecord(THMAC& mac, std::span<const uint8_t, 11> macPrefix, std::span<const uint8_t> plaintext,
                    size_t macSize, size_t& dataLength) {
    const size_t length = plaintext.size();  // public, at least macSize + 1
    const uint8_t pad = plaintext[length - 1];

    // Padding: pad + macSize + 1 bytes must fit, and the pad bytes before the length byte
    // must all equal pad. Every one of the last 256 bytes (or all there are) is examined.
    uint8_t good = CtLessEqualMask(size_t{pad} + macSize + 1, length);
    const size_t toCheck = std::min<size_t>(256, length);
    for (size_t i = 1; i < toCheck; ++i) {
        const uint8_t inPad = CtLessEqualMask(i, pad);
        good &= static_cast<uint8_t>(~inPad | CtEqualMask(plaintext[length - 1 - i], pad));
    }
    // A bad record is taken as if it had no padding: its MAC is computed all the same.
    const size_t padUsed = pad & good;
    const size_t data = length - macSize - 1 - padUsed;

    // The MAC over sequence, header (with the secret length) and data; the bytes that are
    // data whatever the padding says are hashed as usual, the rest as a secret-length tail.
    std::array<uint8_t, 13> header{};
    std::copy(macPrefix.begin(), macPrefix.end(), header.begin());
    StoreBE16(header.data() + 11, static_cast<uint16_t>(data));
    const size_t maxData = length - macSize - 1;
    const size_t publicData = maxData > 255 ? maxData - 255 : 0;
    mac.Initialize();
    mac.TransformBlock(header);
    mac.TransformBlock(plaintext.first(publicData));
    std::array<uint8_t, MaxMacSize> computed{};
    mac.FinalSecretLength(plaintext.subspan(publicData, maxData - publicData), data - publicData,
                          std::span<uint8_t>(computed).first(macSize));

    // The received MAC starts at the secret position data. Every byte that can be part of
    // it is read; it is gathered rotated by (data - scanStart) mod macSize, then turned back.
    const size_t scanStart = length > macSize + 256 ? length - macSize - 256 : 0;
    std::array<uint8_t, MaxMacSize> rotated{};
    size_t rotation = 0;
    size_t slot = 0;  // (i - scanStart) mod macSize, kept without a division
    for (size_t i = scanStart; i < length; ++i) {
        const uint8_t inMac = static_cast<uint8_t>(CtLessEqualMask(data, i) & CtLessMask(i, data + macSize));
        rotated[slot] |= static_cast<uint8_t>(plaintext[i] & inMac);
        rotation |= slot & WordEqualMask(i, data);
        slot = slot + 1 == macSize ? 0 : slot + 1;
    }
    std::array<uint8_t, MaxMacSize> received{};
    for (size_t j = 0; j < macSize; ++j) {
        size_t source = j + CtValueBarrier(rotation);
        source -= macSize & ~WordLessMask(source, macSize);
        uint8_t value = 0;
        for (size_t k = 0; k < macSize; ++k) {
            value |= static_cast<uint8_t>(rotated[k] & CtEqualMask(k, source));
        }
        received[j] = value;
    }
    good &= EqualMask(std::span<const uint8_t>(computed).first(macSize),
                      std::span<const uint8_t>(received).first(macSize));
    SecureWipe(computed);
    dataLength = data;
    return good;
}

}  // namespace halvik::tlscbc
