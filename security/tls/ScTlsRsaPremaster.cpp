#include "security/tls/ScTlsRsaPremaster.h"

namespace halvik::tlsrsa {

namespace {

// 0xFF when x is zero, else 0; no branch.
uint8_t ZeroMask(size_t x) {
    const size_t nonZero = (x | (size_t{0} - x)) >> (sizeof(size_t) * 8 - 1);  // 1 unless x is 0
    return static_cast<uint8_t>(nonZero - 1);
}

}  // namespace

uint8_t SelectPremaster(std::span<const uint8_t> block, size_t length, uint8_t valid, uint8_t major, uint8_t minor,
                        std::span<const uint8_t, PremasterSize> standIn, std::span<uint8_t, PremasterSize> out) {
    if (block.size() < PremasterSize) {
        // The block's size is the key's, which is public.
        for (size_t i = 0; i < PremasterSize; ++i) {
            out[i] = standIn[i];
        }
        return 0;
    }
    uint8_t good = valid;
    good &= ZeroMask(length ^ PremasterSize);
    good &= ZeroMask(static_cast<size_t>(block[0] ^ major) | static_cast<size_t>(block[1] ^ minor));
    const auto keep = good;
    const auto replace = static_cast<uint8_t>(~good);
    for (size_t i = 0; i < PremasterSize; ++i) {
        out[i] = static_cast<uint8_t>((block[i] & keep) | (standIn[i] & replace));
    }
    return good;
}

}  // namespace halvik::tlsrsa
