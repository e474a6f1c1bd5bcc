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
#include "crypto/ScCpuFeatures.h"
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

#if defined(__x86_64__)
// t := a b (4 words each, 8 out) with MULX and the two independent carry chains of ADCX
// and ADOX: each row adds the low halves of its products on one chain and the high halves
// on the other. Called only where the CPU has them (the assembler needs no target flag).
__attribute__((always_inline)) inline void Product4Adx(TWord* t, const TWord* a, const TWord* b) {
    TWord t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
#define HALVIK_ADX_ROW(B, T0, T1, T2, T3, T4)                   \
    "movq " B "(%[b]), %%rdx\n\t"                                 \
    "xorl %k[" T4 "], %k[" T4 "]\n\t"                             \
    "mulxq 0(%[a]), %[lo], %[hi]\n\t"                             \
    "adoxq %[lo], %[" T0 "]\n\t"                                  \
    "adcxq %[hi], %[" T1 "]\n\t"                                  \
    "mulxq 8(%[a]), %[lo], %[hi]\n\t"                             \
    "adoxq %[lo], %[" T1 "]\n\t"                                  \
    "adcxq %[hi], %[" T2 "]\n\t"                                  \
    "mulxq 16(%[a]), %[lo], %[hi]\n\t"                            \
    "adoxq %[lo], %[" T2 "]\n\t"                                  \
    "adcxq %[hi], %[" T3 "]\n\t"                                  \
    "mulxq 24(%[a]), %[lo], %[hi]\n\t"                            \
    "adoxq %[lo], %[" T3 "]\n\t"                                  \
    "adcxq %[hi], %[" T4 "]\n\t"                                  \
    "movl $0, %k[lo]\n\t"                                         \
    "adoxq %[lo], %[" T4 "]\n\t"
    __asm__(
        "movq 0(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %[t0], %[t1]\n\t"
        "mulxq 8(%[a]), %[lo], %[t2]\n\t"
        "addq %[lo], %[t1]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "adcq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        HALVIK_ADX_ROW("8", "t1", "t2", "t3", "t4", "t5")
        HALVIK_ADX_ROW("16", "t2", "t3", "t4", "t5", "t6")
        HALVIK_ADX_ROW("24", "t3", "t4", "t5", "t6", "t7")
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a), [b] "r"(b)
        : "rdx", "cc", "memory");
#undef HALVIK_ADX_ROW
    t[0] = t0;
    t[1] = t1;
    t[2] = t2;
    t[3] = t3;
    t[4] = t4;
    t[5] = t5;
    t[6] = t6;
    t[7] = t7;
}

// t := a^2 (8 words): the six cross products (MULX), doubled on the ADCX chain, then the
// four squares added on the ADOX chain.
__attribute__((always_inline)) inline void Square4Adx(TWord* t, const TWord* a) {
    TWord t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    __asm__(
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %[t1], %[t2]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "addq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "xorl %k[t5], %k[t5]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq 24(%[a]), %[lo], %[t6]\n\t"
        "addq %[lo], %[t5]\n\t"
        "adcq $0, %[t6]\n\t"
        // Double t1..t6 into t1..t7 (CF chain), then add a_i^2 at words 2i, 2i + 1 (OF chain).
        "xorl %k[t7], %k[t7]\n\t"
        "adcxq %[t1], %[t1]\n\t"
        "adcxq %[t2], %[t2]\n\t"
        "adcxq %[t3], %[t3]\n\t"
        "adcxq %[t4], %[t4]\n\t"
        "adcxq %[t5], %[t5]\n\t"
        "adcxq %[t6], %[t6]\n\t"
        "adcxq %[t7], %[t7]\n\t"
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[t0], %[hi]\n\t"
        "adoxq %[hi], %[t1]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adoxq %[hi], %[t3]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adoxq %[hi], %[t5]\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adoxq %[hi], %[t7]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a)
        : "rdx", "cc", "memory");
    t[0] = t0;
    t[1] = t1;
    t[2] = t2;
    t[3] = t3;
    t[4] = t4;
    t[5] = t5;
    t[6] = t6;
    t[7] = t7;
}
#endif

// The P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1, words little-endian.
constexpr TWord P256Words[4] = {0xFFFFFFFFFFFFFFFF, 0x00000000FFFFFFFF, 0, 0xFFFFFFFF00000001};

template <const TWord* M>
constexpr bool IsP256Modulus() {
    return M != nullptr && M[0] == P256Words[0] && M[1] == P256Words[1] && M[2] == P256Words[2] &&
           M[3] == P256Words[3];
}

namespace p256 {

// Montgomery reduction of an 8-word t (below p R) to t R^-1 mod p. With -p^-1 = 1 mod
// 2^64 the factor of each step is the low word m itself, and m p has a short form:
// m + m p0 = m 2^64, m 2^64 + m p1 2^64 = m 2^96 (words 1 and 2), p2 = 0, so a step costs
// one product (m p3) and a few additions.
HALVIK_SCALAR inline void Reduce(TWord* r, TWord* t) {
    TWord top = 0;
#pragma GCC unroll 4
    for (size_t k = 0; k < 4; ++k) {
        const TWord m = t[k];
        const u128 high = u128(m) * P256Words[3];
        unsigned char carry = 0;
        t[k + 1] = AddCarry(t[k + 1], m << 32, carry);
        t[k + 2] = AddCarry(t[k + 2], m >> 32, carry);
        t[k + 3] = AddCarry(t[k + 3], static_cast<TWord>(high), carry);
        t[k + 4] = AddCarry(t[k + 4], static_cast<TWord>(high >> 64), carry);
#pragma GCC unroll 4
        for (size_t j = k + 5; j < 8; ++j) {
            t[j] = AddCarry(t[j], 0, carry);
        }
        top += carry;
    }
    // t[4..7] + top 2^256 < 2p: one conditional subtraction.
    TWord u[4];
    unsigned char borrow = 0;
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        u[i] = SubBorrow(t[4 + i], P256Words[i], borrow);
    }
    const TWord mask = MaskOf(top | (borrow ^ 1));
#pragma GCC unroll 4
    for (size_t i = 0; i < 4; ++i) {
        r[i] = t[4 + i] ^ ((t[4 + i] ^ u[i]) & mask);
    }
}

// r := a b R^-1 mod p. r may alias a or b. useAdx: the CPU has MULX and ADCX/ADOX.
HALVIK_SCALAR inline void Mul(TWord* r, const TWord* a, const TWord* b, bool useAdx) {
    TWord t[8];
#if defined(__x86_64__)
    if (useAdx) {
        Product4Adx(t, a, b);
        Reduce(r, t);
        return;
    }
#endif
    {
        u128 c = 0;
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; ++j) {
            c += u128(a[j]) * b[0];
            t[j] = static_cast<TWord>(c);
            c >>= 64;
        }
        t[4] = static_cast<TWord>(c);
    }
#pragma GCC unroll 4
    for (size_t i = 1; i < 4; ++i) {
        u128 c = 0;
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; ++j) {
            c += u128(a[j]) * b[i] + t[i + j];
            t[i + j] = static_cast<TWord>(c);
            c >>= 64;
        }
        t[i + 4] = static_cast<TWord>(c);
    }
    Reduce(r, t);
}

// r := a^2 R^-1 mod p: the six cross products once, doubled, then the four squares.
HALVIK_NOINLINE_SCALAR inline void Sqr(TWord* r, const TWord* a, bool useAdx) {
    TWord t[8];
#if defined(__x86_64__)
    if (useAdx) {
        Square4Adx(t, a);
        Reduce(r, t);
        return;
    }
#endif
    u128 c = u128(a[0]) * a[1];
    t[1] = static_cast<TWord>(c);
    c >>= 64;
    c += u128(a[0]) * a[2];
    t[2] = static_cast<TWord>(c);
    c >>= 64;
    c += u128(a[0]) * a[3];
    t[3] = static_cast<TWord>(c);
    t[4] = static_cast<TWord>(c >> 64);
    c = u128(a[1]) * a[2] + t[3];
    t[3] = static_cast<TWord>(c);
    c >>= 64;
    c += u128(a[1]) * a[3] + t[4];
    t[4] = static_cast<TWord>(c);
    t[5] = static_cast<TWord>(c >> 64);
    c = u128(a[2]) * a[3] + t[5];
    t[5] = static_cast<TWord>(c);
    t[6] = static_cast<TWord>(c >> 64);
    // Double the cross products (t[1..6]); the top bit goes to t[7].
    t[7] = t[6] >> 63;
#pragma GCC unroll 6
    for (size_t i = 6; i > 1; --i) {
        t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    }
    t[1] <<= 1;
    // Add the squares a_i^2 at words 2i, 2i + 1.
    unsigned char carry = 0;
    u128 sq = u128(a[0]) * a[0];
    t[0] = static_cast<TWord>(sq);
    t[1] = AddCarry(t[1], static_cast<TWord>(sq >> 64), carry);
#pragma GCC unroll 3
    for (size_t i = 1; i < 4; ++i) {
        sq = u128(a[i]) * a[i];
        t[2 * i] = AddCarry(t[2 * i], static_cast<TWord>(sq), carry);
        t[2 * i + 1] = AddCarry(t[2 * i + 1], static_cast<TWord>(sq >> 64), carry);
    }
    Reduce(r, t);
}

}  // namespace p256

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
    bool UseAdx;  // the P-256 product and square run on MULX, ADCX and ADOX

    void Init(std::string_view hex) {
        const TCpuFeatures features = CpuFeatures();
        UseAdx = features.HasBmi2 && features.HasAdx;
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
        if constexpr (N == 4 && IsP256Modulus<Fixed>()) {
            p256::Mul(r, a, b, UseAdx);
            return;
        }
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

    void Sqr(TWord* r, const TWord* a) const {
        if constexpr (N == 4 && IsP256Modulus<Fixed>()) {
            p256::Sqr(r, a, UseAdx);
            return;
        }
        Mul(r, a, a);
    }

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
        if constexpr (N == 4 && IsP256Modulus<Fixed>()) {
            InvP256(r, a);
            return;
        }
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

    // a^(p-2) for the P-256 prime by a fixed addition chain (255 squares, 12 products)
    // over runs of ones: x_k = a^(2^k - 1).
    void InvP256(TWord* r, const TWord* a) const {
        TWord x2[N], x3[N], x6[N], x12[N], x15[N], x30[N], x32[N], t[N];
        auto squares = [this](TWord* v, const TWord* from, unsigned count) {
            Sqr(v, from);
            for (unsigned i = 1; i < count; ++i) {
                Sqr(v, v);
            }
        };
        Sqr(x2, a);
        Mul(x2, x2, a);
        Sqr(x3, x2);
        Mul(x3, x3, a);
        squares(x6, x3, 3);
        Mul(x6, x6, x3);
        squares(x12, x6, 6);
        Mul(x12, x12, x6);
        squares(x15, x12, 3);
        Mul(x15, x15, x3);
        squares(x30, x15, 15);
        Mul(x30, x30, x15);
        squares(x32, x30, 2);
        Mul(x32, x32, x2);
        // p - 2 = 1^32 0^31 1 0^96 1^32 1^32 1^30 0 1 (bits from the top).
        squares(t, x32, 32);
        Mul(t, t, a);
        squares(t, t, 128);
        Mul(t, t, x32);
        squares(t, t, 32);
        Mul(t, t, x32);
        squares(t, t, 30);
        Mul(t, t, x30);
        squares(t, t, 2);
        Mul(r, t, a);
        for (TWord* v : {x2, x3, x6, x12, x15, x30, x32, t}) {
            SecureWipe(v, sizeof(TWord) * N);
        }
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
