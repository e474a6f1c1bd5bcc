// ChaCha20-Poly1305 AEAD of RFC 8439. The key stream runs sixteen blocks at a time in
// AVX-512 registers (eight in AVX2) where the CPU has them; Poly1305 uses 44-bit limbs
// with 128-bit products, eight blocks at a time with AVX-512 IFMA (four in AVX2 with
// 26-bit limbs) on long messages. Neither branches nor indexes tables on secret data.
#include "crypto/cipher/ScCipher.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/ScConsts.h"
#include "crypto/ScCpuFeatures.h"

namespace halvik {

namespace {

constexpr uint32_t Sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

inline void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

void ChachaBlock(const uint32_t* state, uint8_t* out) {
    uint32_t x[16];
    std::memcpy(x, state, sizeof(x));
    for (int i = 0; i < 10; ++i) {
        QuarterRound(x, 0, 4, 8, 12);
        QuarterRound(x, 1, 5, 9, 13);
        QuarterRound(x, 2, 6, 10, 14);
        QuarterRound(x, 3, 7, 11, 15);
        QuarterRound(x, 0, 5, 10, 15);
        QuarterRound(x, 1, 6, 11, 12);
        QuarterRound(x, 2, 7, 8, 13);
        QuarterRound(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        StoreLE32(out + 4 * i, x[i] + state[i]);
    }
}

#define HALVIK_AVX2 __attribute__((target("avx2")))

HALVIK_AVX2 inline __m256i Rotl(__m256i v, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

HALVIK_AVX2 inline void QuarterRoundLanes(__m256i* x, int a, int b, int c, int d) {
    // Rotations by 16 and 8 are byte shuffles.
    const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                          14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15,
                                         10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot16);
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = Rotl(_mm256_xor_si256(x[b], x[c]), 12);
    x[a] = _mm256_add_epi32(x[a], x[b]);
    x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot8);
    x[c] = _mm256_add_epi32(x[c], x[d]);
    x[b] = Rotl(_mm256_xor_si256(x[b], x[c]), 7);
}

// Turns eight vectors of "word i of blocks 0..7" into eight vectors of "words 0..7 of
// block k".
HALVIK_AVX2 inline void Transpose8(__m256i* r) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// XORs eight key-stream blocks (counters counter .. counter + 7) into 512 bytes.
HALVIK_AVX2 void ChachaXor8(const uint32_t* state, uint32_t counter, uint8_t* data) {
    __m256i x[16], start[16];
    for (int i = 0; i < 16; ++i) {
        start[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
    }
    start[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter)),
                                 _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    for (int i = 0; i < 16; ++i) {
        x[i] = start[i];
    }
    for (int i = 0; i < 10; ++i) {
        QuarterRoundLanes(x, 0, 4, 8, 12);
        QuarterRoundLanes(x, 1, 5, 9, 13);
        QuarterRoundLanes(x, 2, 6, 10, 14);
        QuarterRoundLanes(x, 3, 7, 11, 15);
        QuarterRoundLanes(x, 0, 5, 10, 15);
        QuarterRoundLanes(x, 1, 6, 11, 12);
        QuarterRoundLanes(x, 2, 7, 8, 13);
        QuarterRoundLanes(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        x[i] = _mm256_add_epi32(x[i], start[i]);
    }
    Transpose8(x);
    Transpose8(x + 8);
    for (int block = 0; block < 8; ++block) {
        __m256i* p = reinterpret_cast<__m256i*>(data + 64 * block);
        _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), x[block]));
        _mm256_storeu_si256(p + 1, _mm256_xor_si256(_mm256_loadu_si256(p + 1), x[8 + block]));
    }
}

#define HALVIK_AVX512 __attribute__((target("avx512f,avx2")))

// A rotation of all sixteen lanes (the masked form: g++ 12 warns about the undefined source
// operand inside the unmasked intrinsic).
template <int N>
HALVIK_AVX512 inline __m512i Rotl16(__m512i v) {
    return _mm512_mask_rol_epi32(v, 0xFFFF, v, N);
}

HALVIK_AVX512 inline void QuarterRound16(__m512i* x, int a, int b, int c, int d) {
    x[a] = _mm512_add_epi32(x[a], x[b]);
    x[d] = Rotl16<16>(_mm512_xor_si512(x[d], x[a]));
    x[c] = _mm512_add_epi32(x[c], x[d]);
    x[b] = Rotl16<12>(_mm512_xor_si512(x[b], x[c]));
    x[a] = _mm512_add_epi32(x[a], x[b]);
    x[d] = Rotl16<8>(_mm512_xor_si512(x[d], x[a]));
    x[c] = _mm512_add_epi32(x[c], x[d]);
    x[b] = Rotl16<7>(_mm512_xor_si512(x[b], x[c]));
}

// XORs sixteen key-stream blocks (counters counter .. counter + 15) into 1024 bytes: the
// rounds on sixteen lanes with native rotations, then each half of the lanes written out
// through the eight-block transposition.
HALVIK_AVX512 void ChachaXor16(const uint32_t* state, uint32_t counter, uint8_t* data) {
    __m512i x[16], start[16];
    for (int i = 0; i < 16; ++i) {
        start[i] = _mm512_set1_epi32(static_cast<int>(state[i]));
    }
    start[12] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(counter)),
                                 _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    for (int i = 0; i < 16; ++i) {
        x[i] = start[i];
    }
    for (int i = 0; i < 10; ++i) {
        QuarterRound16(x, 0, 4, 8, 12);
        QuarterRound16(x, 1, 5, 9, 13);
        QuarterRound16(x, 2, 6, 10, 14);
        QuarterRound16(x, 3, 7, 11, 15);
        QuarterRound16(x, 0, 5, 10, 15);
        QuarterRound16(x, 1, 6, 11, 12);
        QuarterRound16(x, 2, 7, 8, 13);
        QuarterRound16(x, 3, 4, 9, 14);
    }
    for (int half = 0; half < 2; ++half) {
        __m256i y[16];
        for (int i = 0; i < 16; ++i) {
            const __m512i word = _mm512_add_epi32(x[i], start[i]);
            // Masked extraction for the same g++ 12 warning as Rotl16.
            y[i] = half == 0 ? _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xF, word, 0)
                             : _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), 0xF, word, 1);
        }
        Transpose8(y);
        Transpose8(y + 8);
        uint8_t* out = data + 512 * half;
        for (int block = 0; block < 8; ++block) {
            __m256i* p = reinterpret_cast<__m256i*>(out + 64 * block);
            _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), y[block]));
            _mm256_storeu_si256(p + 1, _mm256_xor_si256(_mm256_loadu_si256(p + 1), y[8 + block]));
        }
    }
}

// Four Poly1305 blocks at a time in AVX2: lane j of a 64-byte group carries blocks
// j, j + 4, j + 8, ... in 26-bit limbs and is multiplied by r^4 per group; at the end
// the lanes are multiplied by r^4, r^3, r^2 and r and summed, which equals the serial
// Horner evaluation. rPowers holds r^4, r^3, r^2, r (26-bit limbs, lane order 0..3).
struct TPolyLimbs {
    __m256i L[5];
};

HALVIK_AVX2 inline void MulReduce(TPolyLimbs& h, const __m256i* r, const __m256i* r5) {
    const __m256i d0 = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h.L[0], r[0]), _mm256_mul_epu32(h.L[1], r5[4])),
                         _mm256_add_epi64(_mm256_mul_epu32(h.L[2], r5[3]), _mm256_mul_epu32(h.L[3], r5[2]))),
        _mm256_mul_epu32(h.L[4], r5[1]));
    __m256i d1 = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h.L[0], r[1]), _mm256_mul_epu32(h.L[1], r[0])),
                         _mm256_add_epi64(_mm256_mul_epu32(h.L[2], r5[4]), _mm256_mul_epu32(h.L[3], r5[3]))),
        _mm256_mul_epu32(h.L[4], r5[2]));
    __m256i d2 = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h.L[0], r[2]), _mm256_mul_epu32(h.L[1], r[1])),
                         _mm256_add_epi64(_mm256_mul_epu32(h.L[2], r[0]), _mm256_mul_epu32(h.L[3], r5[4]))),
        _mm256_mul_epu32(h.L[4], r5[3]));
    __m256i d3 = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h.L[0], r[3]), _mm256_mul_epu32(h.L[1], r[2])),
                         _mm256_add_epi64(_mm256_mul_epu32(h.L[2], r[1]), _mm256_mul_epu32(h.L[3], r[0]))),
        _mm256_mul_epu32(h.L[4], r5[4]));
    __m256i d4 = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_add_epi64(_mm256_mul_epu32(h.L[0], r[4]), _mm256_mul_epu32(h.L[1], r[3])),
                         _mm256_add_epi64(_mm256_mul_epu32(h.L[2], r[2]), _mm256_mul_epu32(h.L[3], r[1]))),
        _mm256_mul_epu32(h.L[4], r[0]));
    const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
    __m256i c = _mm256_srli_epi64(d0, 26);
    h.L[0] = _mm256_and_si256(d0, mask);
    d1 = _mm256_add_epi64(d1, c);
    c = _mm256_srli_epi64(d1, 26);
    h.L[1] = _mm256_and_si256(d1, mask);
    d2 = _mm256_add_epi64(d2, c);
    c = _mm256_srli_epi64(d2, 26);
    h.L[2] = _mm256_and_si256(d2, mask);
    d3 = _mm256_add_epi64(d3, c);
    c = _mm256_srli_epi64(d3, 26);
    h.L[3] = _mm256_and_si256(d3, mask);
    d4 = _mm256_add_epi64(d4, c);
    c = _mm256_srli_epi64(d4, 26);
    h.L[4] = _mm256_and_si256(d4, mask);
    h.L[0] = _mm256_add_epi64(h.L[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));  // c * 5
    c = _mm256_srli_epi64(h.L[0], 26);
    h.L[0] = _mm256_and_si256(h.L[0], mask);
    h.L[1] = _mm256_add_epi64(h.L[1], c);
}

// Message limbs of four consecutive blocks (lane j = block j), with the 2^128 bit.
inline void LoadBlockLimbs(const uint8_t* data, uint64_t (&limbs)[5][4]) {
    for (int j = 0; j < 4; ++j) {
        const uint64_t t0 = LoadLE64(data + 16 * j), t1 = LoadLE64(data + 16 * j + 8);
        limbs[0][j] = t0 & 0x3ffffff;
        limbs[1][j] = (t0 >> 26) & 0x3ffffff;
        limbs[2][j] = ((t0 >> 52) | (t1 << 12)) & 0x3ffffff;
        limbs[3][j] = (t1 >> 14) & 0x3ffffff;
        limbs[4][j] = (t1 >> 40) | (uint64_t{1} << 24);
    }
}

HALVIK_AVX2 inline __m256i Lanes(const uint64_t (&v)[4]) {
    return _mm256_set_epi64x(static_cast<long long>(v[3]), static_cast<long long>(v[2]),
                             static_cast<long long>(v[1]), static_cast<long long>(v[0]));
}

// A value in 44-bit limbs (h1 may carry a little past 44 bits) as 26-bit limbs; the top
// limb keeps whatever lies above 2^104. Works on the limbs: the value can exceed 2^128.
inline void Limbs26From44(const uint64_t (&a)[3], uint64_t (&limbs)[5]) {
    const uint64_t a0 = a[0] & 0xfffffffffffULL;
    uint64_t a1 = a[1] + (a[0] >> 44);
    const uint64_t a2 = a[2] + (a1 >> 44);
    a1 &= 0xfffffffffffULL;
    limbs[0] = a0 & 0x3ffffff;
    limbs[1] = ((a0 >> 26) | (a1 << 18)) & 0x3ffffff;
    limbs[2] = (a1 >> 8) & 0x3ffffff;
    limbs[3] = ((a1 >> 34) | (a2 << 10)) & 0x3ffffff;
    limbs[4] = a2 >> 16;
}

// h (44-bit limbs, partially reduced) absorbs groups x 64 bytes of whole blocks.
HALVIK_AVX2 void Poly1305Groups(uint64_t (&h)[3], const uint32_t (&rPowers)[4][5], const uint8_t* data,
                                size_t groups) {
    __m256i r4[5], r4x5[5], rLanes[5], rLanes5[5];
    for (int i = 0; i < 5; ++i) {
        r4[i] = _mm256_set1_epi64x(rPowers[0][i]);
        r4x5[i] = _mm256_set1_epi64x(uint64_t{rPowers[0][i]} * 5);
        rLanes[i] = _mm256_set_epi64x(rPowers[3][i], rPowers[2][i], rPowers[1][i], rPowers[0][i]);
        rLanes5[i] = _mm256_set_epi64x(uint64_t{rPowers[3][i]} * 5, uint64_t{rPowers[2][i]} * 5,
                                       uint64_t{rPowers[1][i]} * 5, uint64_t{rPowers[0][i]} * 5);
    }
    // The running value joins the first block of lane 0.
    uint64_t running[5];
    Limbs26From44(h, running);
    uint64_t limbs[5][4];
    LoadBlockLimbs(data, limbs);
    for (int i = 0; i < 5; ++i) {
        limbs[i][0] += running[i];
    }
    TPolyLimbs acc;
    for (int i = 0; i < 5; ++i) {
        acc.L[i] = Lanes(limbs[i]);
    }
    data += 64;
    for (size_t g = 1; g < groups; ++g, data += 64) {
        MulReduce(acc, r4, r4x5);
        LoadBlockLimbs(data, limbs);
        for (int i = 0; i < 5; ++i) {
            acc.L[i] = _mm256_add_epi64(acc.L[i], Lanes(limbs[i]));
        }
    }
    MulReduce(acc, rLanes, rLanes5);
    alignas(32) uint64_t sum[5][4];
    for (int i = 0; i < 5; ++i) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(sum[i]), acc.L[i]);
    }
    uint64_t s[5];
    for (int i = 0; i < 5; ++i) {
        s[i] = sum[i][0] + sum[i][1] + sum[i][2] + sum[i][3];
    }
    // Carry to 26-bit limbs, folding bits above 2^130 back in (times 5).
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            s[i + 1] += s[i] >> 26;
            s[i] &= 0x3ffffff;
        }
        const uint64_t top = s[4] >> 26;
        s[4] &= 0x3ffffff;
        s[0] += top * 5;
    }
    const uint64_t low = s[0] + (s[1] << 26);
    h[0] = low & 0xfffffffffffULL;
    const uint64_t middle = (low >> 44) + (s[2] << 8) + (s[3] << 34);
    h[1] = middle & 0xfffffffffffULL;
    h[2] = (middle >> 44) + (s[4] << 16);
}

// Eight Poly1305 blocks at a time with AVX-512 IFMA (52-bit multiply-add): lane j of a
// 128-byte group carries blocks j, j + 8, j + 16, ... in the 44/44/42-bit limbs of the
// scalar code and is multiplied by r^8 per group; at the end lane j is multiplied by
// r^(8-j) and the lanes are summed, which equals the serial Horner evaluation.
#define HALVIK_IFMA __attribute__((target("avx512f,avx512ifma,avx512vl,avx2")))

// Shifts of all eight lanes (the masked form, as in Rotl16).
template <int N>
HALVIK_IFMA inline __m512i Shl8(__m512i v) {
    return _mm512_mask_slli_epi64(v, 0xFF, v, N);
}

template <int N>
HALVIK_IFMA inline __m512i Shr8(__m512i v) {
    return _mm512_mask_srli_epi64(v, 0xFF, v, N);
}

HALVIK_IFMA inline __m512i Times20(__m512i v) {
    return _mm512_add_epi64(Shl8<4>(v), Shl8<2>(v));
}

struct TPolyLimbs44 {
    __m512i L[3];
};

// h := h x r (mod 2^130 - 5, partially reduced); s1 = 20 r1 and s2 = 20 r2 fold the
// limbs at 2^132 and 2^176 back to the bottom. Each product h_i r_j (h limbs below 2^47,
// multipliers below 2^49) arrives as its low 52 bits and its bits 52 and up: the high
// part of a sum at limb k belongs 2^8 above limb k + 1, and at limb 2 it lies at 2^140,
// which is 2^10 x 5 at the bottom.
HALVIK_IFMA inline void MulReduce44(TPolyLimbs44& h, const __m512i (&r)[3], const __m512i& s1, const __m512i& s2) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i h0 = h.L[0], h1 = h.L[1], h2 = h.L[2];
    const __m512i lo0 = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, h0, r[0]), h1, s2), h2, s1);
    const __m512i hi0 = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(_mm512_madd52hi_epu64(zero, h0, r[0]), h1, s2), h2, s1);
    const __m512i lo1 = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, h0, r[1]), h1, r[0]), h2, s2);
    const __m512i hi1 = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(_mm512_madd52hi_epu64(zero, h0, r[1]), h1, r[0]), h2, s2);
    const __m512i lo2 = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, h0, r[2]), h1, r[1]), h2, r[0]);
    const __m512i hi2 = _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(_mm512_madd52hi_epu64(zero, h0, r[2]), h1, r[1]), h2, r[0]);
    const __m512i m44 = _mm512_set1_epi64(0xfffffffffffLL), m42 = _mm512_set1_epi64(0x3ffffffffffLL);
    __m512i c0 = _mm512_add_epi64(lo0, _mm512_add_epi64(Shl8<12>(hi2), Shl8<10>(hi2)));
    __m512i c1 = _mm512_add_epi64(lo1, Shl8<8>(hi0));
    __m512i c2 = _mm512_add_epi64(lo2, Shl8<8>(hi1));
    c1 = _mm512_add_epi64(c1, Shr8<44>(c0));
    c0 = _mm512_and_si512(c0, m44);
    c2 = _mm512_add_epi64(c2, Shr8<44>(c1));
    c1 = _mm512_and_si512(c1, m44);
    const __m512i top = Shr8<42>(c2);
    c2 = _mm512_and_si512(c2, m42);
    c0 = _mm512_add_epi64(c0, _mm512_add_epi64(top, Shl8<2>(top)));  // top x 5
    h.L[0] = c0;
    h.L[1] = c1;
    h.L[2] = c2;
}

// Message limbs of eight consecutive blocks (lane j = block j), with the 2^128 bit.
HALVIK_IFMA inline void AddBlockLimbs44(TPolyLimbs44& h, const uint8_t* data) {
    const __m512i a = _mm512_loadu_si512(data), b = _mm512_loadu_si512(data + 64);
    const __m512i low = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i high = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    const __m512i m44 = _mm512_set1_epi64(0xfffffffffffLL);
    h.L[0] = _mm512_add_epi64(h.L[0], _mm512_and_si512(low, m44));
    h.L[1] = _mm512_add_epi64(
        h.L[1], _mm512_and_si512(_mm512_or_si512(Shr8<44>(low), Shl8<20>(high)), m44));
    h.L[2] = _mm512_add_epi64(
        h.L[2], _mm512_or_si512(Shr8<24>(high), _mm512_set1_epi64(int64_t{1} << 40)));
}

// h (44-bit limbs, partially reduced) absorbs groups x 128 bytes of whole blocks;
// rPowers holds r, r^2, ..., r^8 in 44-bit limbs.
HALVIK_IFMA void Poly1305Groups8(uint64_t (&h)[3], const uint64_t (&rPowers)[8][3], const uint8_t* data,
                                 size_t groups) {
    __m512i r8[3], rLanes[3];
    for (int i = 0; i < 3; ++i) {
        r8[i] = _mm512_set1_epi64(static_cast<long long>(rPowers[7][i]));
        rLanes[i] = _mm512_setr_epi64(
            static_cast<long long>(rPowers[7][i]), static_cast<long long>(rPowers[6][i]),
            static_cast<long long>(rPowers[5][i]), static_cast<long long>(rPowers[4][i]),
            static_cast<long long>(rPowers[3][i]), static_cast<long long>(rPowers[2][i]),
            static_cast<long long>(rPowers[1][i]), static_cast<long long>(rPowers[0][i]));
    }
    const __m512i r8s1 = Times20(r8[1]), r8s2 = Times20(r8[2]);
    const __m512i laneS1 = Times20(rLanes[1]), laneS2 = Times20(rLanes[2]);
    // The running value joins the first block of lane 0.
    TPolyLimbs44 acc;
    const __mmask8 lane0 = 1;
    for (int i = 0; i < 3; ++i) {
        acc.L[i] = _mm512_maskz_set1_epi64(lane0, static_cast<long long>(h[i]));
    }
    AddBlockLimbs44(acc, data);
    data += 128;
    for (size_t g = 1; g < groups; ++g, data += 128) {
        MulReduce44(acc, r8, r8s1, r8s2);
        AddBlockLimbs44(acc, data);
    }
    MulReduce44(acc, rLanes, laneS1, laneS2);
    uint64_t sum[3] = {};
    for (int i = 0; i < 3; ++i) {
        alignas(64) uint64_t lanes[8];
        _mm512_store_si512(lanes, acc.L[i]);
        for (uint64_t lane : lanes) {
            sum[i] += lane;
        }
    }
    uint64_t h0 = sum[0], h1 = sum[1], h2 = sum[2];
    // Each lane's limbs lie below 2^45, so the sums below 2^48: one carry pass leaves
    // the partially reduced form the scalar code takes.
    constexpr uint64_t M44 = 0xfffffffffffULL, M42 = 0x3ffffffffffULL;
    h1 += h0 >> 44;
    h0 &= M44;
    h2 += h1 >> 44;
    h1 &= M44;
    const uint64_t top = h2 >> 42;
    h2 &= M42;
    h0 += top * 5;
    h1 += h0 >> 44;
    h0 &= M44;
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
}

// Poly1305 (RFC 8439 2.5) over whole 16-byte blocks, each with the 2^128 bit set.
class TPoly1305 {
public:
    explicit TPoly1305(const uint8_t key[32]) {
        const uint64_t t0 = LoadLE64(key), t1 = LoadLE64(key + 8);
        // Clamping folded into the limb masks.
        FR[0] = t0 & 0xffc0fffffffULL;
        FR[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffULL;
        FR[2] = (t1 >> 24) & 0x00ffffffc0fULL;
        FPad[0] = LoadLE64(key + 16);
        FPad[1] = LoadLE64(key + 24);
        const TCpuFeatures cpu = CpuFeatures();
        FUseAvx2 = cpu.HasAvx2;
        FUseIfma = cpu.HasAvx512Ifma;
    }

    ~TPoly1305() { SecureWipe(this, sizeof(*this)); }

    void Blocks(const uint8_t* data, size_t blocks) {
        if (FUseIfma && blocks >= 16) {
            if (!FHavePowers8) {
                // r, r^2, ..., r^8 for the eight-lane kernel, made only for messages long
                // enough to use it.
                FPowers8[0][0] = FR[0], FPowers8[0][1] = FR[1], FPowers8[0][2] = FR[2];
                for (int k = 1; k < 8; ++k) {
                    std::memcpy(FPowers8[k], FPowers8[k - 1], sizeof(FPowers8[k]));
                    MulMod(FPowers8[k], FR);
                }
                FHavePowers8 = true;
            }
            const size_t groups = blocks / 8;
            Poly1305Groups8(FH, FPowers8, data, groups);
            data += 128 * groups;
            blocks -= 8 * groups;
            if (blocks == 0) {
                return;
            }
        }
        if (FUseAvx2 && blocks >= 8) {
            if (!FHavePowers) {
                // r, r^2, r^3, r^4 for the four-lane kernel, stored as r^4 .. r; made
                // only for messages long enough to use it.
                uint64_t power[3] = {FR[0], FR[1], FR[2]};
                for (int k = 0; k < 4; ++k) {
                    if (k > 0) {
                        MulMod(power, FR);
                    }
                    ToLimbs26(power, FPowers[3 - k]);
                }
                FHavePowers = true;
            }
            const size_t groups = blocks / 4;
            Poly1305Groups(FH, FPowers, data, groups);
            data += 64 * groups;
            blocks -= 4 * groups;
            if (blocks == 0) {
                return;
            }
        }
        constexpr uint64_t M44 = 0xfffffffffffULL, M42 = 0x3ffffffffffULL;
        const uint64_t r0 = FR[0], r1 = FR[1], r2 = FR[2];
        const uint64_t s1 = r1 * (5 << 2), s2 = r2 * (5 << 2);
        uint64_t h0 = FH[0], h1 = FH[1], h2 = FH[2];
        for (size_t b = 0; b < blocks; ++b, data += 16) {
            const uint64_t t0 = LoadLE64(data), t1 = LoadLE64(data + 8);
            h0 += t0 & M44;
            h1 += ((t0 >> 44) | (t1 << 20)) & M44;
            h2 += ((t1 >> 24) & M42) | (uint64_t{1} << 40);
            const unsigned __int128 d0 =
                (unsigned __int128)h0 * r0 + (unsigned __int128)h1 * s2 + (unsigned __int128)h2 * s1;
            unsigned __int128 d1 =
                (unsigned __int128)h0 * r1 + (unsigned __int128)h1 * r0 + (unsigned __int128)h2 * s2;
            unsigned __int128 d2 =
                (unsigned __int128)h0 * r2 + (unsigned __int128)h1 * r1 + (unsigned __int128)h2 * r0;
            uint64_t c = static_cast<uint64_t>(d0 >> 44);
            h0 = static_cast<uint64_t>(d0) & M44;
            d1 += c;
            c = static_cast<uint64_t>(d1 >> 44);
            h1 = static_cast<uint64_t>(d1) & M44;
            d2 += c;
            c = static_cast<uint64_t>(d2 >> 42);
            h2 = static_cast<uint64_t>(d2) & M42;
            h0 += c * 5;
            c = h0 >> 44;
            h0 &= M44;
            h1 += c;
        }
        FH[0] = h0;
        FH[1] = h1;
        FH[2] = h2;
    }

    // Authenticates data zero-padded to a multiple of 16 bytes.
    void Padded(std::span<const uint8_t> data) {
        const size_t blocks = data.size() / 16;
        Blocks(data.data(), blocks);
        const size_t tail = data.size() % 16;
        if (tail > 0) {
            uint8_t last[16] = {};
            std::memcpy(last, data.data() + 16 * blocks, tail);
            Blocks(last, 1);
        }
    }

    void Finish(uint8_t tag[16]) {
        constexpr uint64_t M44 = 0xfffffffffffULL, M42 = 0x3ffffffffffULL;
        uint64_t h0 = FH[0], h1 = FH[1], h2 = FH[2];
        uint64_t c = h1 >> 44;
        h1 &= M44;
        h2 += c;
        c = h2 >> 42;
        h2 &= M42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= M44;
        h1 += c;
        c = h1 >> 44;
        h1 &= M44;
        h2 += c;
        c = h2 >> 42;
        h2 &= M42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= M44;
        h1 += c;
        // g = h + 5 - 2^130; keep g when it did not borrow (h >= p), chosen by mask.
        uint64_t g0 = h0 + 5;
        c = g0 >> 44;
        g0 &= M44;
        uint64_t g1 = h1 + c;
        c = g1 >> 44;
        g1 &= M44;
        uint64_t g2 = h2 + c - (uint64_t{1} << 42);
        const uint64_t keepG = (g2 >> 63) - 1;
        h0 = (h0 & ~keepG) | (g0 & keepG);
        h1 = (h1 & ~keepG) | (g1 & keepG);
        h2 = (h2 & ~keepG) | (g2 & keepG);
        // tag = (h + s) mod 2^128
        const uint64_t t0 = FPad[0], t1 = FPad[1];
        h0 += t0 & M44;
        c = h0 >> 44;
        h0 &= M44;
        h1 += (((t0 >> 44) | (t1 << 20)) & M44) + c;
        c = h1 >> 44;
        h1 &= M44;
        h2 += ((t1 >> 24) & M42) + c;
        h2 &= M42;
        StoreLE64(tag, h0 | (h1 << 44));
        StoreLE64(tag + 8, (h1 >> 20) | (h2 << 24));
    }

private:
    // a := a x r mod 2^130 - 5 (44-bit limbs, partially reduced).
    static void MulMod(uint64_t (&a)[3], const uint64_t (&r)[3]) {
        constexpr uint64_t M44 = 0xfffffffffffULL, M42 = 0x3ffffffffffULL;
        const uint64_t s1 = r[1] * (5 << 2), s2 = r[2] * (5 << 2);
        const unsigned __int128 d0 =
            (unsigned __int128)a[0] * r[0] + (unsigned __int128)a[1] * s2 + (unsigned __int128)a[2] * s1;
        unsigned __int128 d1 =
            (unsigned __int128)a[0] * r[1] + (unsigned __int128)a[1] * r[0] + (unsigned __int128)a[2] * s2;
        unsigned __int128 d2 =
            (unsigned __int128)a[0] * r[2] + (unsigned __int128)a[1] * r[1] + (unsigned __int128)a[2] * r[0];
        uint64_t c = static_cast<uint64_t>(d0 >> 44);
        a[0] = static_cast<uint64_t>(d0) & M44;
        d1 += c;
        c = static_cast<uint64_t>(d1 >> 44);
        a[1] = static_cast<uint64_t>(d1) & M44;
        d2 += c;
        c = static_cast<uint64_t>(d2 >> 42);
        a[2] = static_cast<uint64_t>(d2) & M42;
        a[0] += c * 5;
        c = a[0] >> 44;
        a[0] &= M44;
        a[1] += c;
    }

    static void ToLimbs26(const uint64_t (&a)[3], uint32_t (&limbs)[5]) {
        uint64_t wide[5];
        Limbs26From44(a, wide);
        for (int i = 0; i < 5; ++i) {
            limbs[i] = static_cast<uint32_t>(wide[i]);
        }
    }

    uint64_t FR[3] = {};
    uint64_t FH[3] = {};
    uint64_t FPad[2] = {};
    bool FUseAvx2 = false;
    bool FUseIfma = false;
    bool FHavePowers = false;
    bool FHavePowers8 = false;
    uint32_t FPowers[4][5] = {};    // r^4, r^3, r^2, r in 26-bit limbs
    uint64_t FPowers8[8][3] = {};   // r, r^2, ..., r^8 in 44-bit limbs
};

}  // namespace

TCipher_Chacha20Poly1305::TCipher_Chacha20Poly1305() : TSymmetricAlgorithm(64, TKeySizes{256, 256, 0}) {}

TCipher_Chacha20Poly1305::~TCipher_Chacha20Poly1305() {
    TCipher_Chacha20Poly1305::WipeContext();
}

void TCipher_Chacha20Poly1305::WipeContext() {
    SecureWipe(FState.data(), sizeof(FState));
}

void TCipher_Chacha20Poly1305::ExpandKey(std::span<const uint8_t> key) {
    FState.fill(0);
    std::memcpy(FState.data(), Sigma, sizeof(Sigma));
    for (int i = 0; i < 8; ++i) {
        FState[4 + i] = LoadLE32(key.data() + 4 * i);
    }
}

void TCipher_Chacha20Poly1305::SetAuthIV(std::span<const uint8_t> iv) {
    // Only the 12-byte nonce of RFC 8439: a longer one would be cut, and two different
    // nonces could then meet as one.
    if (iv.size() != 12) {
        throw Exception(std::string(scconsts::SInvalidIV));
    }
    for (int i = 0; i < 3; ++i) {
        FState[13 + i] = LoadLE32(iv.data() + 4 * i);
    }
}

void TCipher_Chacha20Poly1305::EncryptBlocks(const uint8_t*, uint8_t*, size_t) {
    throw Exception(std::string(scconsts::SGCMModeMustBeUsed));
}

void TCipher_Chacha20Poly1305::DecryptBlocks(const uint8_t*, uint8_t*, size_t) {
    throw Exception(std::string(scconsts::SGCMModeMustBeUsed));
}

void TCipher_Chacha20Poly1305::Chacha20Xor(std::span<uint8_t> data, uint32_t counter) {
    if (!FKeySet) {
        ThrowNotInitialized();
    }
    uint8_t* p = data.data();
    size_t length = data.size();
    const TCpuFeatures cpu = CpuFeatures();
    if (cpu.HasAvx512) {
        while (length >= 1024) {
            ChachaXor16(FState.data(), counter, p);
            counter += 16;
            p += 1024;
            length -= 1024;
        }
    }
    if (cpu.HasAvx2) {
        while (length >= 512) {
            ChachaXor8(FState.data(), counter, p);
            counter += 8;
            p += 512;
            length -= 512;
        }
    }
    uint32_t state[16];
    std::memcpy(state, FState.data(), sizeof(state));
    uint8_t block[64];
    while (length > 0) {
        state[12] = counter++;
        ChachaBlock(state, block);
        const size_t take = length < 64 ? length : 64;
        for (size_t i = 0; i < take; ++i) {
            p[i] ^= block[i];
        }
        p += take;
        length -= take;
    }
    SecureWipe(block, sizeof(block));
    SecureWipe(state, sizeof(state));
}

namespace {

// The 32-bit block counter starts at 1 for data and must not wrap: 2^32 - 1 blocks.
constexpr uint64_t MaxChachaMessageBytes = (uint64_t{1} << 32) * 64 - 64;

}  // namespace

void TCipher_Chacha20Poly1305::AuthTagOfCiphertext(std::span<const uint8_t> buffer,
                                                   std::span<uint8_t, 16> tag) {
    if (buffer.size() > MaxChachaMessageBytes) {
        throw Exception(std::string(scconsts::SMessageTooLong));
    }
    // RFC 8439 2.6: the one-time key is the first 32 bytes of block 0.
    uint32_t state[16];
    std::memcpy(state, FState.data(), sizeof(state));
    state[12] = 0;
    uint8_t block[64];
    ChachaBlock(state, block);
    TPoly1305 mac(block);
    SecureWipe(block, sizeof(block));
    SecureWipe(state, sizeof(state));
    mac.Padded(FAdditionalData);
    mac.Padded(buffer);
    uint8_t lengths[16];
    StoreLE64(lengths, static_cast<uint64_t>(FAdditionalData.size()));
    StoreLE64(lengths + 8, static_cast<uint64_t>(buffer.size()));
    mac.Blocks(lengths, 1);
    mac.Finish(tag.data());
}

void TCipher_Chacha20Poly1305::AuthEncrypt(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag) {
    if (buffer.size() > MaxChachaMessageBytes) {
        throw Exception(std::string(scconsts::SMessageTooLong));
    }
    Chacha20Xor(buffer, 1);
    AuthTagOfCiphertext(buffer, tag);
}

void TCipher_Chacha20Poly1305::AuthDecryptVerified(std::span<uint8_t> buffer) {
    Chacha20Xor(buffer, 1);
}

}  // namespace halvik
