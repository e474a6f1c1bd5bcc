#pragma once

// Word-level helpers shared by the elliptic-curve modules (crypto/ScECPrime.cpp and
// crypto/ScECBinary.cpp): fixed-width values of N 64-bit words, little-endian, and
// Montgomery arithmetic modulo an odd number (the prime fields, and the scalars modulo the
// order of every curve). Internal to the crypto layer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto/ScConstantTime.h"
#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"

namespace halvik::ecwords {

constexpr unsigned WindowBits = 4;
constexpr size_t WindowSize = size_t(1) << WindowBits;

using TWord = uint64_t;
using u128 = unsigned __int128;

inline TWord MaskOf(TWord bit) { return TWord(0) - bit; }

// The field additions are inlined into the point formulas; the product is not (it is
// large, and one call per product costs little beside it).
#if defined(__GNUC__) && !defined(__clang__)
#define HALVIK_SCALAR __attribute__((optimize("no-tree-vectorize"), always_inline))
#define HALVIK_NOINLINE_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define HALVIK_NOINLINE_SCALAR
#define HALVIK_SCALAR
#endif

// Word addition and subtraction with carry, as the processor's add-with-carry does them.
inline TWord AddCarry(TWord a, TWord b, unsigned char& carry) {
#if defined(__x86_64__)
    unsigned long long r;
    carry = _addcarry_u64(carry, a, b, &r);
    return r;
#else
    const u128 s = u128(a) + b + carry;
    carry = static_cast<unsigned char>(s >> 64);
    return static_cast<TWord>(s);
#endif
}

inline TWord SubBorrow(TWord a, TWord b, unsigned char& borrow) {
#if defined(__x86_64__)
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a, b, &r);
    return r;
#else
    const u128 d = u128(a) - b - borrow;
    borrow = static_cast<unsigned char>((d >> 64) & 1);
    return static_cast<TWord>(d);
#endif
}

// Big-endian bytes (at most 8 N) into N little-endian words; public or secret alike (the
// loop depends on lengths only).
template <size_t N>
inline void LoadBytes(TWord* r, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < N; ++i) {
        r[i] = 0;
    }
    const size_t count = bytes.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = 8 * (count - 1 - i);
        r[bit / 64] |= TWord(bytes[i]) << (bit % 64);
    }
}

template <size_t N>
inline void StoreBytes(std::span<uint8_t> out, const TWord* a) {
    const size_t count = out.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = 8 * (count - 1 - i);
        out[i] = bit / 64 < N ? static_cast<uint8_t>(a[bit / 64] >> (bit % 64)) : 0;
    }
}

// Hexadecimal text of the curve table (public constants).
template <size_t N>
inline void LoadHex(TWord* r, std::string_view hex) {
    for (size_t i = 0; i < N; ++i) {
        r[i] = 0;
    }
    size_t bit = 0;
    for (size_t i = hex.size(); i-- > 0; bit += 4) {
        const char c = hex[i];
        const TWord digit = c <= '9' ? TWord(c - '0') : TWord((c | 0x20) - 'a' + 10);
        r[bit / 64] |= digit << (bit % 64);
    }
}

template <size_t N>
inline size_t BitLength(const TWord* a) {
    for (size_t i = N; i-- > 0;) {
        if (a[i] != 0) {
            return 64 * i + 64 - static_cast<size_t>(__builtin_clzll(a[i]));
        }
    }
    return 0;
}

template <size_t N>
inline TWord IsZeroMask(const TWord* a) {
    TWord acc = 0;
    for (size_t i = 0; i < N; ++i) {
        acc |= a[i];
    }
    return MaskOf(((acc | (TWord(0) - acc)) >> 63) ^ 1);
}

template <size_t N>
inline void Select(TWord* r, const TWord* a, const TWord* b, TWord maskB) {
    for (size_t i = 0; i < N; ++i) {
        r[i] = (a[i] & ~maskB) | (b[i] & maskB);
    }
}

// a - b over N words; returns the borrow.
template <size_t N>
inline TWord SubWords(TWord* r, const TWord* a, const TWord* b) {
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) {
        r[i] = SubBorrow(a[i], b[i], borrow);
    }
    return borrow;
}

constexpr TWord MontgomeryFactorOf(TWord m0) {
    TWord inv = 1;  // Newton iteration for m0^-1 mod 2^64
    for (int i = 0; i < 6; ++i) {
        inv *= 2 - m0 * inv;
    }
    return TWord(0) - inv;
}

// Arithmetic modulo an odd M of at most 64 N bits, in Montgomery form. Constant time.
// Fixed, when given, is M as a compile-time constant (it must equal the M of Init).
template <size_t N, const TWord* Fixed = nullptr>
struct TModulus {
    TWord M[N];
    TWord Factor;  // -M^-1 mod 2^64
    TWord One[N];  // R mod M
    TWord R2[N];   // R^2 mod M
    TWord Exponent[N];  // M - 2, for inversion
    size_t Bits;

    void Init(std::string_view hex) {
        LoadHex<N>(M, hex);
        Bits = BitLength<N>(M);
        Factor = MontgomeryFactorOf(M[0]);
        if constexpr (Fixed != nullptr) {
            if (!std::equal(M, M + N, Fixed)) {
                throw EScError(seInternalError);
            }
        }
        // 1 doubled 64 N times is R mod M, 128 N times R^2 mod M.
        TWord x[N] = {1};
        for (size_t i = 0; i < 128 * N; ++i) {
            Add(x, x, x);
            if (i + 1 == 64 * N) {
                std::copy(x, x + N, One);
            }
        }
        std::copy(x, x + N, R2);
        const TWord two[N] = {2};
        SubWords<N>(Exponent, M, two);
    }

    // The word loops below stay scalar: vectorized, they would read back words just
    // stored one by one, which stalls store forwarding on every field operation.
    HALVIK_SCALAR inline void Add(TWord* r, const TWord* a, const TWord* b) const {
        TWord s[N];
        unsigned char carry = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            s[i] = AddCarry(a[i], b[i], carry);
        }
        ReduceTo(r, s, carry);
    }

    // r := r - M when r + carry 2^(64N) >= M.
    HALVIK_SCALAR inline void ReduceOnce(TWord* r, TWord carry) const {
        TWord t[N];
        std::copy(r, r + N, t);
        ReduceTo(r, t, carry);
    }

    // r := t, less M when t + carry 2^(64N) >= M. r may alias t.
    HALVIK_SCALAR inline void ReduceTo(TWord* r, const TWord* t, TWord carry) const {
        TWord u[N];
        unsigned char borrow = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            u[i] = SubBorrow(t[i], Word(i), borrow);
        }
        const TWord mask = MaskOf(carry | (borrow ^ 1));
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            r[i] = t[i] ^ ((t[i] ^ u[i]) & mask);
        }
    }

    HALVIK_SCALAR inline void Sub(TWord* r, const TWord* a, const TWord* b) const {
        TWord d[N];
        unsigned char borrow = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            d[i] = SubBorrow(a[i], b[i], borrow);
        }
        const TWord mask = MaskOf(borrow);
        unsigned char carry = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            r[i] = AddCarry(d[i], Word(i) & mask, carry);
        }
    }

    // r := a b R^-1 mod M (coarsely integrated operand scanning). r may alias a or b.
    HALVIK_NOINLINE_SCALAR void Mul(TWord* r, const TWord* a, const TWord* b) const {
        TWord t[N + 2] = {};
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            u128 c = 0;
#pragma GCC unroll 16
            for (size_t j = 0; j < N; ++j) {
                c += u128(a[j]) * b[i] + t[j];
                t[j] = static_cast<TWord>(c);
                c >>= 64;
            }
            c += t[N];
            t[N] = static_cast<TWord>(c);
            t[N + 1] = static_cast<TWord>(c >> 64);
            TWord m;
            if constexpr (Fixed != nullptr) {
                constexpr TWord factor = MontgomeryFactorOf(Fixed[0]);
                m = t[0] * factor;
            } else {
                m = t[0] * Factor;
            }
            c = u128(m) * Word(0) + t[0];
            c >>= 64;
#pragma GCC unroll 16
            for (size_t j = 1; j < N; ++j) {
                c += u128(m) * Word(j) + t[j];
                t[j - 1] = static_cast<TWord>(c);
                c >>= 64;
            }
            c += t[N];
            t[N - 1] = static_cast<TWord>(c);
            t[N] = t[N + 1] + static_cast<TWord>(c >> 64);
        }
        ReduceTo(r, t, t[N]);
    }

    void Sqr(TWord* r, const TWord* a) const { Mul(r, a, a); }

    // Word j of M, a constant where the modulus is fixed.
    inline TWord Word(size_t j) const {
        if constexpr (Fixed != nullptr) {
            return Fixed[j];
        } else {
            return M[j];
        }
    }

    // Any N-word value into Montgomery form (reduced modulo M on the way).
    void ToMont(TWord* r, const TWord* a) const { Mul(r, a, R2); }
    void FromMont(TWord* r, const TWord* a) const {
        const TWord one[N] = {1};
        Mul(r, a, one);
    }

    // r := a^(M-2) = a^-1 (0 for 0), Montgomery form in and out. The exponent is public:
    // a fixed 4-bit window over it, the same sequence of products for every a.
    void Inv(TWord* r, const TWord* a) const {
        TWord table[WindowSize][N];
        std::copy(One, One + N, table[0]);
        for (size_t i = 1; i < WindowSize; ++i) {
            Mul(table[i], table[i - 1], a);
        }
        TWord acc[N];
        std::copy(One, One + N, acc);
        for (size_t w = (Bits + WindowBits - 1) / WindowBits; w-- > 0;) {
            for (unsigned k = 0; k < WindowBits; ++k) {
                Sqr(acc, acc);
            }
            const size_t bit = w * WindowBits;
            const size_t digit = (Exponent[bit / 64] >> (bit % 64)) & (WindowSize - 1);
            Mul(acc, acc, table[digit]);
        }
        std::copy(acc, acc + N, r);
        SecureWipe(table, sizeof(table));
        SecureWipe(acc, sizeof(acc));
    }

    // True when a (plain, N words) lies in [1, M - 1]. Constant time.
    TWord IsInRangeMask(const TWord* a) const {
        TWord u[N];
        const TWord below = MaskOf(SubWords<N>(u, a, M));
        return below & ~IsZeroMask<N>(a);
    }
};

// r, s of a signature: big-endian of any length, in [1, n - 1].
template <size_t N>
bool LoadSignatureScalar(TWord* out, std::span<const uint8_t> bytes, const TModulus<N>& order) {
    while (!bytes.empty() && bytes.front() == 0) {
        bytes = bytes.subspan(1);
    }
    if (bytes.size() > 8 * N) {
        return false;
    }
    LoadBytes<N>(out, bytes);
    return order.IsInRangeMask(out) != 0;
}

// The leftmost bits (the bit length of n) of the digest as an integer, reduced modulo n
// (SEC 1, 4.1.3). A bit-level cut: n is often shorter than the bytes it takes.
template <size_t N>
void DigestToOrderScalar(TWord* e, std::span<const uint8_t> digest, size_t bits, const TModulus<N>& order) {
    const size_t bytes = (bits + 7) / 8;
    if (digest.size() > bytes) {
        digest = digest.first(bytes);
    }
    LoadBytes<N>(e, digest);
    if (digest.size() * 8 > bits) {
        const unsigned shift = static_cast<unsigned>(digest.size() * 8 - bits);
        for (size_t i = 0; i < N; ++i) {
            e[i] = (e[i] >> shift) | (i + 1 < N ? e[i + 1] << (64 - shift) : 0);
        }
    }
    order.ReduceOnce(e, 0);
}

// True when scalar (orderSize bytes) lies in [1, n - 1]. Constant time; whether a candidate
// is refused is public.
template <size_t N>
bool IsValidOrderScalar(std::span<const uint8_t> scalar, size_t orderSize, const TModulus<N>& order) {
    if (scalar.size() != orderSize) {
        return false;
    }
    TWord k[N];
    LoadBytes<N>(k, scalar);
    TWord mask = order.IsInRangeMask(k);
    SecureWipe(k, sizeof(k));
    HALVIK_DECLASSIFY(&mask, sizeof(mask));
    return mask != 0;
}

// The ECDSA s = k^-1 (e + d r) mod n, computed in Montgomery form modulo n; k, d, e and s
// are plain values below n (k, d and e overwritten). Constant time.
template <size_t N>
void SignatureS(TWord* s, TWord* k, TWord* d, TWord* e, const TWord* r, const TModulus<N>& order) {
    TWord kInv[N];
    order.ToMont(k, k);
    order.Inv(kInv, k);
    order.ToMont(d, d);
    order.ToMont(s, r);
    order.Mul(s, s, d);
    order.ToMont(e, e);
    order.Add(s, s, e);
    order.Mul(s, s, kInv);
    order.FromMont(s, s);
    SecureWipe(kInv, sizeof(kInv));
}

// The ECDSA verification's u1 = e / s and u2 = r / s mod n (public values; e and s are
// overwritten).
template <size_t N>
void VerificationScalars(TWord* u1, TWord* u2, TWord* e, TWord* s, const TWord* r, const TModulus<N>& order) {
    TWord w[N];
    order.ToMont(s, s);
    order.Inv(w, s);
    order.ToMont(e, e);
    order.Mul(u1, e, w);
    order.FromMont(u1, u1);
    order.ToMont(u2, r);
    order.Mul(u2, u2, w);
    order.FromMont(u2, u2);
}

}  // namespace halvik::ecwords
