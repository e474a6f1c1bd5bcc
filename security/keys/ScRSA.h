#pragma once

// RSA of RFC 8017: the public and private primitives (Chinese remainder form with
// blinding). Pure functions over key values; TScKey holds the values and the lock. The
// paddings are in ScRSAPadding.

#include <cstdint>
#include <span>

#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScKeyTypes.h"
#include "security/keys/ScRSAPadding.h"

namespace halvik {

class IScRandom;

// The values of an RSA key. Private keys hold all of D, P, Q, QInv, DP, DQ.
struct TScRSAData {
    TBigInteger D, P, Q, QInv, DP, DQ, E, N;

    bool IsPrivate() const { return !D.IsZero(); }
};

// The blinding pair of a private key (RFC 8017 does not fix one; this is the usual
// r^e and r^-1 mod n, squared after every use). Guarded by the key's lock.
struct TScRSABlinding {
    TBigInteger Forward;  // r^e mod n
    TBigInteger Inverse;  // r^-1 mod n
    bool Ready = false;
};

namespace rsa {

// c = m^e mod n for 0 <= m < n (the caller checks the range); k bytes.
TSecureBytes PublicOp(const TScRSAData& key, const TBigInteger& m, size_t k);
// m = c^d mod n by the Chinese remainder form, c blinded first. With checkResult the
// result is checked with the public exponent (a fault in the private computation would give
// away the key) and seInternalError is raised when it fails; signing passes false because
// it verifies the whole signature afterwards. 0 <= c < n is the caller's check.
TSecureBytes PrivateOp(const TScRSAData& key, TScRSABlinding& blinding, const TBigInteger& c,
                       size_t k, IScRandom& random, bool checkResult = true);

}  // namespace rsa

}  // namespace halvik
