#include "crypto/SecureMemory.h"

#include <cstring>

namespace halvik {

void SecureWipe(void* data, size_t lengthInBytes) noexcept {
    if (data == nullptr || lengthInBytes == 0) {
        return;
    }
    // glibc's explicit_bzero is a memset the compiler may not drop, even when the memory
    // is freed right after; it runs at memset speed, which matters on per-record paths.
    explicit_bzero(data, lengthInBytes);
}

void SecureWipe(std::span<uint8_t> bytes) noexcept {
    SecureWipe(bytes.data(), bytes.size());
}

bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    if (a.size() != b.size()) {
        // Lengths of tags and MACs are public; only the contents are secret.
        return false;
    }
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    // Turn "any bit set" into a 0/1 without a data-dependent branch.
    const uint32_t d = difference;
    return ((d - 1) >> 8) & 1;
}

TSecureBytes MakeSecureBytes(std::span<const uint8_t> bytes) {
    return TSecureBytes(bytes.begin(), bytes.end());
}

}  // namespace halvik
