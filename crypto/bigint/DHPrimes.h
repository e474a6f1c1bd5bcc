#pragma once

// The process-wide MODP Diffie-Hellman group primes (generator 2): the 1024-bit prime of
// RFC 2409 (Oakley group 2) and the 1536- to 8192-bit primes of RFC 3526 (groups 5, 14,
// 15, 16, 17 and 18). The SSH key exchange uses 1024 for diffie-hellman-group1-sha1, 2048
// for group 14, 4096 for group 16 and 8192 for group 18; the TLS server side picks one by
// size. Each value is built on first use and is read-only afterwards: any thread may use
// it as an operand or modulus at any time.

#include "crypto/bigint/ScBigInteger.h"

#include <cstddef>

namespace halvik {

const TBigInteger& DHPrime1024();
const TBigInteger& DHPrime1536();
const TBigInteger& DHPrime2048();
const TBigInteger& DHPrime3072();
const TBigInteger& DHPrime4096();
const TBigInteger& DHPrime6144();
const TBigInteger& DHPrime8192();

// The prime of that many bits, or null when there is none.
const TBigInteger* DHPrimeBySize(size_t bits);

}  // namespace halvik
