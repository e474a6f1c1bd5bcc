// Constant-time check of the curve code, run under valgrind memcheck: the secrets (private
// scalars, nonces, X25519 scalars, Ed25519 seeds) are marked undefined, so any branch or
// memory index that depends on them is reported as a use of an uninitialised value. The
// results (shared secrets, signatures the test reads) are declassified after each call; the
// library itself declassifies only what is public by nature: whether a random or RFC 6979
// candidate is refused, whether a product is infinity or an X25519 secret all zero, a public
// key derived from a private one, and the r and s of a signature (crypto/ScConstantTime.h).
//
// Covered, on the groups: P-256 and sect283k1 (with the portable carry-less kernel and with
// PCLMULQDQ) key generation (candidate drawing and d G), ECDSA signing with a secret d and
// k, and the product of a peer point by a secret scalar; X25519, the Ed25519 public key of a
// seed and Ed25519 signing. Through the key class (TScKey), as the TLS and SSH code calls
// it: P-256 and secp160r1 generation from a random source whose output is secret, ECDSA
// signing with its RFC 6979 nonce (secp160r1, whose n is one bit longer than its bytes'
// worth of 160, refuses about half the candidates), a P-256 scalar read from PKCS#8 and
// signing with it, ECDH with a peer key; X25519
// generation and agreement; Ed25519 signing with a seed imported from PKCS#8. Valgrind's
// virtual CPU has no ADX, so the P-256 field runs its portable product and square here (the
// MULX/ADX ones are straight-line code: no branch, no index). Exit status
// 0 when the results are right; valgrind's own exit code (--error-exitcode) reports a
// secret-dependent branch or index.

#include <cstdio>
#include <cstring>
#include <vector>

#include <valgrind/memcheck.h>

#include "crypto/ScCpuFeatures.h"
#include "crypto/ScCurve25519.h"
#include "crypto/ScECBinary.h"
#include "crypto/ScECPrime.h"
#include "crypto/ScRNG.h"
#include "security/keys/ScECKey.h"
#include "security/keys/ScKey.h"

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

// A random source of deterministic bytes that come out secret, as Draw's.
class TSecretRandom final : public IScRandom {
public:
    explicit TSecretRandom(uint32_t& state) : FState(state) {}
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        const Bytes bytes = Draw(buffer.size(), FState);
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
    }

private:
    uint32_t& FState;
};

// ECDSA and ECDH through the key class on one curve. Returns the number of wrong results.
int CheckKeyClass(TScECName curve, const char* name, uint32_t& state) {
    int failures = 0;
    TSecretRandom random(state);
    const std::shared_ptr<TScKey> key = TScKey::Create();
    const std::shared_ptr<TScKey> peer = TScKey::Create();
    key->GenerateEC(curve, &random);
    peer->GenerateEC(curve, &random);
    // Every digest length the nonce generator's cut meets: shorter than n, and longer.
    for (const TScHashAlgorithm hash : {haSHA2_256, haSHA2_512}) {
        const Bytes digest(GetHashSize(hash), 0x5A);
        for (const TScSignatureForm form : {sfDER, sfSSH}) {
            std::vector<uint8_t> signature = key->SignHash(digest, hash, pmPKCS1, nullptr, form);
            Public(signature);
            if (!key->VerifyHashSign(digest, signature, hash, pmPKCS1, nullptr, form)) {
                std::fprintf(stderr, "%s key-class signature does not verify\n", name);
                ++failures;
            }
        }
    }
    // A key read from PKCS#8 (SEC 1 inside, without the public point) signs as well: the
    // scalar goes from the file's octets to the group without a variable-length integer.
    if (curve == secp256r1) {
        TSecureBytes pkcs8 = {0x30, 0x41, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                              0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x27,
                              0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20};
        // A 31-byte value left of a zero byte: the leading zero of a short scalar is secret too.
        Bytes scalar = Draw(32, state);
        scalar[0] = 0;
        Secret(scalar);
        pkcs8.insert(pkcs8.end(), scalar.begin(), scalar.end());
        const std::shared_ptr<TScKey> imported = TScKey::Create();
        imported->ImportKeyData(pkcs8, kefPKCS8, aaEC, false);
        const Bytes digest(32, 0x3C);
        std::vector<uint8_t> signature = imported->SignHash(digest, haSHA2_256);
        Public(signature);
        if (!imported->VerifyHashSign(digest, signature, haSHA2_256)) {
            std::fprintf(stderr, "%s imported key's signature does not verify\n", name);
            ++failures;
        }
    }
    TSecureBytes shared1 = key->DeriveSecret(*peer);
    TSecureBytes shared2 = peer->DeriveSecret(*key);
    Public(shared1);
    Public(shared2);
    if (shared1 != shared2) {
        std::fprintf(stderr, "%s key-class secrets differ\n", name);
        ++failures;
    }
    return failures;
}

// X25519 agreement and Ed25519 signing through the key class.
int CheckCurve25519KeyClass(uint32_t& state) {
    int failures = 0;
    TSecretRandom random(state);
    const std::shared_ptr<TScKey> a = TScKey::Create();
    const std::shared_ptr<TScKey> b = TScKey::Create();
    a->GenerateEC(x25519, &random);
    b->GenerateEC(x25519, &random);
    TSecureBytes ab = a->DeriveSecret(*b);
    TSecureBytes ba = b->DeriveSecret(*a);
    Public(ab);
    Public(ba);
    if (ab != ba) {
        std::fprintf(stderr, "X25519 key-class secrets differ\n");
        ++failures;
    }
    // PKCS#8 of an Ed25519 key (RFC 8410): the fixed header, then the seed, which alone is
    // secret.
    TSecureBytes pkcs8 = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    const Bytes seed = Draw(32, state);
    pkcs8.insert(pkcs8.end(), seed.begin(), seed.end());
    const std::shared_ptr<TScKey> ed = TScKey::Create();
    ed->ImportKeyData(pkcs8, kefPKCS8, aaEC, false);
    const Bytes message = {'m', 's', 'g'};
    std::vector<uint8_t> signature = ed->Sign(message, haNone);
    Public(signature);
    if (!ed->VerifySign(message, signature, haNone)) {
        std::fprintf(stderr, "Ed25519 key-class signature does not verify\n");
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

    // Through the key class.
    try {
        failures += CheckKeyClass(secp256r1, "P-256", state);
        failures += CheckKeyClass(secp160r1, "secp160r1", state);
        failures += CheckCurve25519KeyClass(state);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "key class: %s\n", e.what());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
