#include "base/SecureMemory.h"

#include <cstring>

namespace halvik {

void SecureWipe(void* data, size_t lengthInBytes) noexcept {
    if (data == nullptr || lengthInBytes == 0) {
        return;
    }
    // Writing through a volatile pointer is an observable side effect, so the stores
    // stay even when the caller frees the memory straight away.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < lengthInBytes; ++i) {
        p[i] = 0;
    }
    // Keep the compiler from reordering later frees before the stores.
    __asm__ __volatile__("" : : "r"(data) : "memory");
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
