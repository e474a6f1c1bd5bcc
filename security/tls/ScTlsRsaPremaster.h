#pragma once

// The premaster secret a server takes from an RSA ClientKeyExchange, chosen without a
// branch or a memory index that depends on the decryption (RFC 5246 7.4.7.1, the
// Bleichenbacher and ROBOT attacks): the caller draws the random stand-in before it
// decrypts, and the padding verdict, the length and the client_version are folded into one
// mask that selects between the two. Kept apart from the handshake layer so that the
// constant-time check under valgrind builds it alone.

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvik::tlsrsa {

inline constexpr size_t PremasterSize = 48;

// block: the decrypted message in its first length bytes (at least PremasterSize bytes in
// all, or the stand-in is taken whole); valid: 0xFF when the padding was right, else 0.
// out gets the message when valid, length is 48 and it starts with {major, minor};
// otherwise the stand-in. Returns the mask (0xFF for the message) for tests only: a caller
// that looks at it branches on a secret.
uint8_t SelectPremaster(std::span<const uint8_t> block, size_t length, uint8_t valid, uint8_t major, uint8_t minor,
                        std::span<const uint8_t, PremasterSize> standIn, std::span<uint8_t, PremasterSize> out);

}  // namespace halvik::tlsrsa
