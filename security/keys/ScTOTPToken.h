#pragma once

// Time-based one-time codes of RFC 6238 (HOTP of RFC 4226 over the time step) from a
// shared secret given as Base32 text, on the secure stack's clock (crypto/ScClock.h).

#include <cstdint>
#include <string_view>

#include "security/keys/ScKeyTypes.h"

namespace halvik {

class TTOTPToken {
public:
    TTOTPToken() = delete;

    // The code for the current time step (a number; the caller pads it to digits for
    // display). The secret is read as services show it: either case, blanks between
    // groups, "=" padding at the end. seInvalidInputArgs for digits outside 0..9, a period
    // below 1, a character outside the Base32 alphabet, or a secret without key bytes.
    static uint32_t GenerateCode(std::string_view secret, int periodSeconds, int digits,
                                 TScHashAlgorithm hash = haSHA1);
};

}  // namespace halvik
