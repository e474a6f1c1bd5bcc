// Argon2's compression in three kernels. The SIMD kernels fuse the steps: the row pass
// loads x ^ y (and the old block, when XORing into it) straight from memory and keeps
// R in the scratch; the column pass stores P(R) ^ R into the output without another pass.
#include "security/keys/ScArgon2Kernels.h"

#include <utility>

#include "crypto/ScCpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvik::argon2 {

namespace {

inline uint64_t RotR(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// BlaMka: BLAKE2b's G with the additions replaced by a + b + 2 * lo(a) * lo(b).
inline uint64_t FBlaMka(uint64_t a, uint64_t b) {
    return a + b + 2 * (a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu);
}

inline void GB(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
    a = FBlaMka(a, b);
    d = RotR(d ^ a, 32);
    c = FBlaMka(c, d);
    b = RotR(b ^ c, 24);
    a = FBlaMka(a, b);
    d = RotR(d ^ a, 16);
    c = FBlaMka(c, d);
    b = RotR(b ^ c, 63);
}

// The permutation P over the 16 words v0..v15 (RFC 9106 3.6).
#define ARGON2_P(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15) \
    do {                                                                               \
        GB(v0, v4, v8, v12);                                                           \
        GB(v1, v5, v9, v13);                                                           \
        GB(v2, v6, v10, v14);                                                          \
        GB(v3, v7, v11, v15);                                                          \
        GB(v0, v5, v10, v15);                                                          \
        GB(v1, v6, v11, v12);                                                          \
        GB(v2, v7, v8, v13);                                                           \
        GB(v3, v4, v9, v14);                                                           \
    } while (false)

#if defined(__x86_64__)

// ---- SSSE3: a register holds two words; one round works on eight registers. Byte
// shuffles make the rotations by 24 and 16 and the pairs that straddle two registers;
// with SSE2 alone (shifts and unpacks) this kernel is no faster than the portable one. ----

#define HALVIK_ARGON2_SSSE3 __attribute__((target("ssse3")))

HALVIK_ARGON2_SSSE3 inline __m128i BlaMka2(__m128i a, __m128i b) {
    const __m128i product = _mm_mul_epu32(a, b);
    return _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(product, product));
}

HALVIK_ARGON2_SSSE3 inline __m128i RotR32x2(__m128i x) {
    return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}
HALVIK_ARGON2_SSSE3 inline __m128i RotR24x2(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10));
}
HALVIK_ARGON2_SSSE3 inline __m128i RotR16x2(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9));
}
HALVIK_ARGON2_SSSE3 inline __m128i RotR63x2(__m128i x) {
    return _mm_or_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x));
}

// GB on four words in each of two lanes, for two independent column sets at once.
HALVIK_ARGON2_SSSE3 inline void GB2(__m128i& a0, __m128i& b0, __m128i& c0, __m128i& d0, __m128i& a1,
                                    __m128i& b1, __m128i& c1, __m128i& d1) {
    a0 = BlaMka2(a0, b0);
    a1 = BlaMka2(a1, b1);
    d0 = RotR32x2(_mm_xor_si128(d0, a0));
    d1 = RotR32x2(_mm_xor_si128(d1, a1));
    c0 = BlaMka2(c0, d0);
    c1 = BlaMka2(c1, d1);
    b0 = RotR24x2(_mm_xor_si128(b0, c0));
    b1 = RotR24x2(_mm_xor_si128(b1, c1));
    a0 = BlaMka2(a0, b0);
    a1 = BlaMka2(a1, b1);
    d0 = RotR16x2(_mm_xor_si128(d0, a0));
    d1 = RotR16x2(_mm_xor_si128(d1, a1));
    c0 = BlaMka2(c0, d0);
    c1 = BlaMka2(c1, d1);
    b0 = RotR63x2(_mm_xor_si128(b0, c0));
    b1 = RotR63x2(_mm_xor_si128(b1, c1));
}

// (x.hi, y.lo): the word pair that straddles two registers of a row.
HALVIK_ARGON2_SSSE3 inline __m128i Straddle(__m128i x, __m128i y) {
    return _mm_alignr_epi8(y, x, 8);
}

// One BLAKE2b round over the 4 x 4 words a, b, c, d, two words a register: the column
// step, the rows of b, c, d turned by one, two and three words, the diagonal step, and
// the turn undone.
HALVIK_ARGON2_SSSE3 inline void Round2(__m128i& a0, __m128i& a1, __m128i& b0, __m128i& b1, __m128i& c0,
                                       __m128i& c1, __m128i& d0, __m128i& d1) {
    GB2(a0, b0, c0, d0, a1, b1, c1, d1);
    __m128i t0 = b0;
    __m128i t1 = b1;
    b0 = Straddle(t0, t1);  // b1 b2
    b1 = Straddle(t1, t0);  // b3 b0
    std::swap(c0, c1);
    t0 = d0;
    t1 = d1;
    d0 = Straddle(t1, t0);  // d3 d0
    d1 = Straddle(t0, t1);  // d1 d2
    GB2(a0, b0, c0, d0, a1, b1, c1, d1);
    t0 = b0;
    t1 = b1;
    b0 = Straddle(t1, t0);
    b1 = Straddle(t0, t1);
    std::swap(c0, c1);
    t0 = d0;
    t1 = d1;
    d0 = Straddle(t0, t1);
    d1 = Straddle(t1, t0);
}

HALVIK_ARGON2_SSSE3 inline __m128i Load2(const TBlock& block, size_t index) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data()) + index);
}

template <bool XorInto>
HALVIK_ARGON2_SSSE3 void CompressSsse3Fused(const TBlock& x, const TBlock& y, TBlock& out,
                                            TScratch& scratch) {
    __m128i* r = reinterpret_cast<__m128i*>(scratch.R.data());
    __m128i* z = reinterpret_cast<__m128i*>(scratch.Z.data());
    __m128i v[8];
    // Rows: register 8i + k holds words 16i + 2k and 16i + 2k + 1.
    for (size_t i = 0; i < 8; ++i) {
        for (size_t k = 0; k < 8; ++k) {
            v[k] = _mm_xor_si128(Load2(x, 8 * i + k), Load2(y, 8 * i + k));
            r[8 * i + k] = XorInto ? _mm_xor_si128(v[k], Load2(out, 8 * i + k)) : v[k];
        }
        Round2(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        for (size_t k = 0; k < 8; ++k) {
            z[8 * i + k] = v[k];
        }
    }
    // Columns: the word pairs at position i of each row.
    __m128i* o = reinterpret_cast<__m128i*>(out.data());
    for (size_t i = 0; i < 8; ++i) {
        for (size_t k = 0; k < 8; ++k) {
            v[k] = z[8 * k + i];
        }
        Round2(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        for (size_t k = 0; k < 8; ++k) {
            _mm_storeu_si128(o + 8 * k + i, _mm_xor_si128(v[k], r[8 * k + i]));
        }
    }
}

HALVIK_ARGON2_SSSE3 void CompressSsse3(const TBlock& x, const TBlock& y, TBlock& out, bool xorInto,
                                       TScratch& scratch) {
    if (xorInto) {
        CompressSsse3Fused<true>(x, y, out, scratch);
    } else {
        CompressSsse3Fused<false>(x, y, out, scratch);
    }
}

// ---- AVX2: a register holds four words. ----

#define HALVIK_ARGON2_AVX2 __attribute__((target("avx2")))

HALVIK_ARGON2_AVX2 inline __m256i BlaMka4(__m256i a, __m256i b) {
    const __m256i product = _mm256_mul_epu32(a, b);
    return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(product, product));
}

HALVIK_ARGON2_AVX2 inline __m256i RotR32x4(__m256i x) {
    return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}
HALVIK_ARGON2_AVX2 inline __m256i RotR24x4(__m256i x) {
    const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6,
                                           7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, bytes);
}
HALVIK_ARGON2_AVX2 inline __m256i RotR16x4(__m256i x) {
    const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5,
                                           6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, bytes);
}
HALVIK_ARGON2_AVX2 inline __m256i RotR63x4(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

HALVIK_ARGON2_AVX2 inline void GB4(__m256i& a0, __m256i& b0, __m256i& c0, __m256i& d0, __m256i& a1,
                                   __m256i& b1, __m256i& c1, __m256i& d1) {
    a0 = BlaMka4(a0, b0);
    a1 = BlaMka4(a1, b1);
    d0 = RotR32x4(_mm256_xor_si256(d0, a0));
    d1 = RotR32x4(_mm256_xor_si256(d1, a1));
    c0 = BlaMka4(c0, d0);
    c1 = BlaMka4(c1, d1);
    b0 = RotR24x4(_mm256_xor_si256(b0, c0));
    b1 = RotR24x4(_mm256_xor_si256(b1, c1));
    a0 = BlaMka4(a0, b0);
    a1 = BlaMka4(a1, b1);
    d0 = RotR16x4(_mm256_xor_si256(d0, a0));
    d1 = RotR16x4(_mm256_xor_si256(d1, a1));
    c0 = BlaMka4(c0, d0);
    c1 = BlaMka4(c1, d1);
    b0 = RotR63x4(_mm256_xor_si256(b0, c0));
    b1 = RotR63x4(_mm256_xor_si256(b1, c1));
}

// Two rows at once, each in four registers a, b, c, d of four words: the diagonal step
// turns b, c, d across the register (b1 b2 b3 b0, c2 c3 c0 c1, d3 d0 d1 d2).
HALVIK_ARGON2_AVX2 inline void RowRounds4(__m256i* v) {
    GB4(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    for (size_t row = 0; row < 8; row += 4) {
        v[row + 1] = _mm256_permute4x64_epi64(v[row + 1], _MM_SHUFFLE(0, 3, 2, 1));
        v[row + 2] = _mm256_permute4x64_epi64(v[row + 2], _MM_SHUFFLE(1, 0, 3, 2));
        v[row + 3] = _mm256_permute4x64_epi64(v[row + 3], _MM_SHUFFLE(2, 1, 0, 3));
    }
    GB4(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    for (size_t row = 0; row < 8; row += 4) {
        v[row + 1] = _mm256_permute4x64_epi64(v[row + 1], _MM_SHUFFLE(2, 1, 0, 3));
        v[row + 2] = _mm256_permute4x64_epi64(v[row + 2], _MM_SHUFFLE(1, 0, 3, 2));
        v[row + 3] = _mm256_permute4x64_epi64(v[row + 3], _MM_SHUFFLE(0, 3, 2, 1));
    }
}

// Two columns at once, one in each 128-bit half of eight registers: register j holds the
// word pair j of its column, so that the round is the SSSE3 one in each half, with the
// straddling pairs made by a byte alignment inside the halves.
HALVIK_ARGON2_AVX2 inline void ColumnRounds4(__m256i* v) {
    GB4(v[0], v[2], v[4], v[6], v[1], v[3], v[5], v[7]);
    __m256i b0 = _mm256_alignr_epi8(v[3], v[2], 8);  // b1 b2
    __m256i b1 = _mm256_alignr_epi8(v[2], v[3], 8);  // b3 b0
    __m256i d0 = _mm256_alignr_epi8(v[6], v[7], 8);  // d3 d0
    __m256i d1 = _mm256_alignr_epi8(v[7], v[6], 8);  // d1 d2
    GB4(v[0], b0, v[5], d0, v[1], b1, v[4], d1);
    v[2] = _mm256_alignr_epi8(b0, b1, 8);
    v[3] = _mm256_alignr_epi8(b1, b0, 8);
    v[6] = _mm256_alignr_epi8(d1, d0, 8);
    v[7] = _mm256_alignr_epi8(d0, d1, 8);
}

HALVIK_ARGON2_AVX2 inline __m256i Load4(const TBlock& block, size_t index) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block.data()) + index);
}

template <bool XorInto>
HALVIK_ARGON2_AVX2 void CompressAvx2Fused(const TBlock& x, const TBlock& y, TBlock& out, TScratch& scratch) {
    __m256i* r = reinterpret_cast<__m256i*>(scratch.R.data());
    __m256i* z = reinterpret_cast<__m256i*>(scratch.Z.data());
    __m256i v[8];
    // Rows 2i and 2i + 1: registers 8i .. 8i + 7 (words 32i .. 32i + 31).
    for (size_t i = 0; i < 4; ++i) {
        for (size_t k = 0; k < 8; ++k) {
            v[k] = _mm256_xor_si256(Load4(x, 8 * i + k), Load4(y, 8 * i + k));
            r[8 * i + k] = XorInto ? _mm256_xor_si256(v[k], Load4(out, 8 * i + k)) : v[k];
        }
        RowRounds4(v);
        for (size_t k = 0; k < 8; ++k) {
            z[8 * i + k] = v[k];
        }
    }
    // Columns 2i and 2i + 1: register i + 4j holds their word pairs j (words 4i + 16j ..).
    __m256i* o = reinterpret_cast<__m256i*>(out.data());
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = 0; j < 8; ++j) {
            v[j] = z[i + 4 * j];
        }
        ColumnRounds4(v);
        for (size_t j = 0; j < 8; ++j) {
            _mm256_storeu_si256(o + i + 4 * j, _mm256_xor_si256(v[j], r[i + 4 * j]));
        }
    }
}

HALVIK_ARGON2_AVX2 void CompressAvx2(const TBlock& x, const TBlock& y, TBlock& out, bool xorInto,
                                     TScratch& scratch) {
    if (xorInto) {
        CompressAvx2Fused<true>(x, y, out, scratch);
    } else {
        CompressAvx2Fused<false>(x, y, out, scratch);
    }
}

#undef HALVIK_ARGON2_AVX2
#undef HALVIK_ARGON2_SSSE3

#endif  // __x86_64__

}  // namespace

void CompressPortable(const TBlock& x, const TBlock& y, TBlock& out, bool xorInto, TScratch& scratch) {
    TBlock& r = scratch.R;
    TBlock& z = scratch.Z;
    for (size_t i = 0; i < BlockWords; ++i) {
        r[i] = x[i] ^ y[i];
    }
    z = r;
    uint64_t* v = z.data();
    // Rows: eight 16-word registers of consecutive words.
    for (size_t b = 0; b < BlockWords; b += 16) {
        ARGON2_P(v[b], v[b + 1], v[b + 2], v[b + 3], v[b + 4], v[b + 5], v[b + 6], v[b + 7], v[b + 8],
                 v[b + 9], v[b + 10], v[b + 11], v[b + 12], v[b + 13], v[b + 14], v[b + 15]);
    }
    // Columns: pairs of words at the same position of each row.
    for (size_t b = 0; b < 16; b += 2) {
        ARGON2_P(v[b], v[b + 1], v[b + 16], v[b + 17], v[b + 32], v[b + 33], v[b + 48], v[b + 49], v[b + 64],
                 v[b + 65], v[b + 80], v[b + 81], v[b + 96], v[b + 97], v[b + 112], v[b + 113]);
    }
    if (xorInto) {
        for (size_t i = 0; i < BlockWords; ++i) {
            out[i] ^= z[i] ^ r[i];
        }
    } else {
        for (size_t i = 0; i < BlockWords; ++i) {
            out[i] = z[i] ^ r[i];
        }
    }
}

#undef ARGON2_P

TCompress ChooseCompress() noexcept {
#if defined(__x86_64__)
    const TCpuFeatures features = CpuFeatures();
    if (features.HasAvx2) {
        return CompressAvx2;
    }
    if (features.HasSsse3) {
        return CompressSsse3;
    }
#endif
    return CompressPortable;
}

}  // namespace halvik::argon2
