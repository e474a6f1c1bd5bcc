// Constant-time check of the curve code, run under valgrind memcheck: the secrets (private
// scalars, nonces, X25519 scalars, Ed25519 seeds) are marked undefined, so any branch or
// memory index that depends on them is reported as a use of an uninitialised value. The
// results (public keys, signatures, shared secrets) are declassified after each call; the
// library itself declassifies only whether a random candidate is refused and whether a
// product is infinity (crypto/ScConstantTime.h).
//
// Covered: P-256 and sect283k1 (with the portable carry-less kernel and with PCLMULQDQ) key
// generation (candidate drawing and d G), ECDSA signing with a secret d and k, and the
// product of a peer point by a secret scalar; X25519, the Ed25519 public
// key of a seed and Ed25519 signing. Exit status 0 when the results are right; valgrind's
// own exit code (--error-exitcode) reports a secret-dependent branch or index.

#include <cstdio>
#include <cstring>
#include <vector>

#include <valgrind/memcheck.h>

#include "crypto/ScCpuFeatures.h"
#include "crypto/ScCurve25519.h"
#include "crypto/ScECBinary.h"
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

// Generation, signing and the product of a peer point by a secret scalar on one group.
// Returns the number of wrong results.
int CheckGroup(const TScECPrimeGroup& group, const char* name, uint32_t& state) {
    int failures = 0;
    const size_t fs = group.FieldSize(), os = group.OrderSize();
    const unsigned topBits = group.OrderBits() % 8;
    // Generation: candidates masked to the length of n, refused until in [1, n - 1].
    auto drawScalar = [&] {
        Bytes v;
        do {
            v = Draw(os, state);
            if (topBits != 0) {
                v[0] &= static_cast<uint8_t>((1u << topBits) - 1);
            }
        } while (!group.IsValidScalar(v));
        return v;
    };
    const Bytes d = drawScalar();
    Bytes x(fs), y(fs);
    if (!group.MulBase(d, x, y)) {
        ++failures;
    }
    Public(x);
    Public(y);

    // Signing with a secret d and k.
    const Bytes k = drawScalar();
    const Bytes digest(64, 0x42);
    Bytes r(os), s(os);
    if (!group.Sign(d, k, digest, r, s)) {
        ++failures;
    }
    Public(r);
    Public(s);
    if (!group.Verify(x, y, digest, r, s)) {
        std::fprintf(stderr, "%s signature does not verify\n", name);
        ++failures;
    }

    // The product of a peer point by a secret scalar (ECDH), against d (k G) = k (d G).
    Bytes kx(fs), ky(fs), shared1(fs), shared2(fs), unused(fs);
    group.MulBase(k, kx, ky);
    Public(kx);
    Public(ky);
    if (!group.Mul(kx, ky, d, shared1, unused) || !group.Mul(x, y, k, shared2, unused)) {
        ++failures;
    }
    Public(shared1);
    Public(shared2);
    if (shared1 != shared2) {
        std::fprintf(stderr, "%s products differ\n", name);
        ++failures;
    }
    return failures;
}

}  // namespace

int main() {
    int failures = 0;
    uint32_t state = 11;
    failures += CheckGroup(*TScECPrimeGroup::Get(secp256r1), "P-256", state);
    // sect283k1 with the portable carry-less kernel, then with PCLMULQDQ where present.
    const TCpuFeatures features = CpuFeatures();
    TCpuFeatures portable = features;
    portable.HasPclmul = false;
    OverrideCpuFeatures(portable);
    failures += CheckGroup(*ECBinaryGroup(sect283k1), "sect283k1 (portable)", state);
    OverrideCpuFeatures(features);
    if (DetectedCpuFeatures().HasPclmul) {
        failures += CheckGroup(*ECBinaryGroup(sect283k1), "sect283k1 (PCLMULQDQ)", state);
    } else {
        std::fprintf(stderr, "no PCLMULQDQ: sect283k1 checked with the portable kernel only\n");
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
