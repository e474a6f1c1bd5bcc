// Constant-time check of the curve code, run under valgrind memcheck: the secrets (private
// scalars, nonces, X25519 scalars, Ed25519 seeds) are marked undefined, so any branch or
// memory index that depends on them is reported as a use of an uninitialised value. The
// results (public keys, signatures, shared secrets) are declassified after each call; the
// library itself declassifies only whether a random candidate is refused and whether a
// product is infinity (crypto/ScConstantTime.h).
//
// Covered: P-256 key generation (candidate drawing and d G), ECDSA signing with a secret
// d and k, and the product of a peer point by a secret scalar; X25519, the Ed25519 public
// key of a seed and Ed25519 signing. Exit status 0 when the results are right; valgrind's
// own exit code (--error-exitcode) reports a secret-dependent branch or index.

#include <cstdio>
#include <cstring>
#include <vector>

#include <valgrind/memcheck.h>

#include "crypto/ScCurve25519.h"
#include "crypto/ScECPrime.h"

using namespace halvik;

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
void Secret(T& value) {
    VALGRIND_MAKE_MEM_UNDEFINED(value.data(), value.size() * sizeof(value[0]));
}

template <typename T>
void Public(T& value) {
    VALGRIND_MAKE_MEM_DEFINED(value.data(), value.size() * sizeof(value[0]));
}

// Deterministic bytes, marked secret as they come out (as the system's random source's
// output is).
Bytes Draw(size_t size, uint32_t& state) {
    Bytes out(size);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16);
    }
    Secret(out);
    return out;
}

}  // namespace

int main() {
    int failures = 0;
    uint32_t state = 11;
    const TScECPrimeGroup& group = *TScECPrimeGroup::Get(secp256r1);

    // Generation: candidates masked to the length of n, refused until in [1, n - 1].
    Bytes d;
    do {
        d = Draw(32, state);
    } while (!group.IsValidScalar(d));
    Bytes x(32), y(32);
    if (!group.MulBase(d, x, y)) {
        ++failures;
    }
    Public(x);
    Public(y);

    // Signing with a secret d and k.
    Bytes k;
    do {
        k = Draw(32, state);
    } while (!group.IsValidScalar(k));
    const Bytes digest(32, 0x42);
    Bytes r(32), s(32);
    if (!group.Sign(d, k, digest, r, s)) {
        ++failures;
    }
    Public(r);
    Public(s);
    if (!group.Verify(x, y, digest, r, s)) {
        std::fprintf(stderr, "P-256 signature does not verify\n");
        ++failures;
    }

    // The product of a peer point by a secret scalar (ECDH), against d (k G) = k (d G).
    Bytes kx(32), ky(32), shared1(32), shared2(32), unused(32);
    group.MulBase(k, kx, ky);
    Public(kx);
    Public(ky);
    if (!group.Mul(kx, ky, d, shared1, unused) || !group.Mul(x, y, k, shared2, unused)) {
        ++failures;
    }
    Public(shared1);
    Public(shared2);
    if (shared1 != shared2) {
        std::fprintf(stderr, "P-256 products differ\n");
        ++failures;
    }

    // X25519 and Ed25519.
    T32Bytes a{}, b{};
    const Bytes aBytes = Draw(32, state);
    const Bytes bBytes = Draw(32, state);
    std::memcpy(a.data(), aBytes.data(), 32);
    std::memcpy(b.data(), bBytes.data(), 32);
    const T32Bytes base{9};
    T32Bytes aPublic = X25519ScalarMult(a, base);
    T32Bytes bPublic = X25519ScalarMult(b, base);
    Public(aPublic);
    Public(bPublic);
    T32Bytes ab = X25519ScalarMult(a, bPublic);
    T32Bytes ba = X25519ScalarMult(b, aPublic);
    Public(ab);
    Public(ba);
    if (ab != ba) {
        std::fprintf(stderr, "X25519 secrets differ\n");
        ++failures;
    }
    T32Bytes edPublic = Ed25519GetPublicKey(a);
    Public(edPublic);
    const Bytes message = {'m', 's', 'g'};
    std::vector<uint8_t> signature = Ed25519Sign(message, a, edPublic);
    Public(signature);
    if (!Ed25519Verify(message, signature, edPublic)) {
        std::fprintf(stderr, "Ed25519 signature does not verify\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
