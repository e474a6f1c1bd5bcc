// AES (FIPS 197) with GCM support. The portable block functions are table-driven (four
// round tables per direction, built at compile time) and so leak their indexes through
// the cache; where the CPU has AES-NI and PCLMULQDQ, every AES and GHASH operation runs
// on those instructions instead.
#include "crypto/cipher/ScCipher.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "base/ByteOrder.h"
#include "crypto/ScCpuFeatures.h"

namespace halvik {

namespace {

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) {
            p ^= a;
        }
        const bool high = a & 0x80;
        a = static_cast<uint8_t>(a << 1);
        if (high) {
            a ^= 0x1b;
        }
        b >>= 1;
    }
    return p;
}

struct TAesTables {
    uint8_t S[256];
    uint8_t InvS[256];
    uint32_t Te[256];  // column (2s, s, s, 3s) as a big-endian word
    uint32_t Td[256];  // column (14s', 9s', 13s', 11s') of the inverse S-box
};

constexpr TAesTables MakeAesTables() {
    TAesTables t{};
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse as x^254, then the affine map of FIPS 197 5.1.1.
        uint8_t inv = 0;
        if (x != 0) {
            uint8_t result = 1, base = static_cast<uint8_t>(x);
            for (int e = 254; e > 0; e >>= 1) {
                if (e & 1) {
                    result = GfMul(result, base);
                }
                base = GfMul(base, base);
            }
            inv = result;
        }
        auto rotl8 = [](uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); };
        const uint8_t s =
            static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
        t.S[x] = s;
        t.InvS[s] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.S[x];
        t.Te[x] = (uint32_t{GfMul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | GfMul(s, 3);
        const uint8_t si = t.InvS[x];
        t.Td[x] = (uint32_t{GfMul(si, 14)} << 24) | (uint32_t{GfMul(si, 9)} << 16) |
                  (uint32_t{GfMul(si, 13)} << 8) | GfMul(si, 11);
    }
    return t;
}

constexpr TAesTables Aes = MakeAesTables();

inline uint32_t Te(int k, uint32_t x) {
    return std::rotr(Aes.Te[x & 0xff], 8 * k);
}
inline uint32_t Td(int k, uint32_t x) {
    return std::rotr(Aes.Td[x & 0xff], 8 * k);
}

inline uint32_t SubWord(uint32_t w) {
    return (uint32_t{Aes.S[w >> 24]} << 24) | (uint32_t{Aes.S[(w >> 16) & 0xff]} << 16) |
           (uint32_t{Aes.S[(w >> 8) & 0xff]} << 8) | Aes.S[w & 0xff];
}

// InvMixColumns of one round-key word: Td of S undoes the S-box inside Td.
inline uint32_t InvMixWord(uint32_t w) {
    return Td(0, Aes.S[w >> 24]) ^ Td(1, Aes.S[(w >> 16) & 0xff]) ^ Td(2, Aes.S[(w >> 8) & 0xff]) ^
           Td(3, Aes.S[w & 0xff]);
}

void EncryptBlockPortable(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
    uint32_t s0 = LoadBE32(in) ^ LoadBE32(rk), s1 = LoadBE32(in + 4) ^ LoadBE32(rk + 4);
    uint32_t s2 = LoadBE32(in + 8) ^ LoadBE32(rk + 8), s3 = LoadBE32(in + 12) ^ LoadBE32(rk + 12);
    for (int r = 1; r < rounds; ++r) {
        const uint8_t* k = rk + 16 * r;
        const uint32_t t0 = Te(0, s0 >> 24) ^ Te(1, s1 >> 16) ^ Te(2, s2 >> 8) ^ Te(3, s3) ^ LoadBE32(k);
        const uint32_t t1 = Te(0, s1 >> 24) ^ Te(1, s2 >> 16) ^ Te(2, s3 >> 8) ^ Te(3, s0) ^ LoadBE32(k + 4);
        const uint32_t t2 = Te(0, s2 >> 24) ^ Te(1, s3 >> 16) ^ Te(2, s0 >> 8) ^ Te(3, s1) ^ LoadBE32(k + 8);
        const uint32_t t3 = Te(0, s3 >> 24) ^ Te(1, s0 >> 16) ^ Te(2, s1 >> 8) ^ Te(3, s2) ^ LoadBE32(k + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const uint8_t* k = rk + 16 * rounds;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{Aes.S[a >> 24]} << 24) | (uint32_t{Aes.S[(b >> 16) & 0xff]} << 16) |
               (uint32_t{Aes.S[(c >> 8) & 0xff]} << 8) | Aes.S[d & 0xff];
    };
    StoreBE32(out, last(s0, s1, s2, s3) ^ LoadBE32(k));
    StoreBE32(out + 4, last(s1, s2, s3, s0) ^ LoadBE32(k + 4));
    StoreBE32(out + 8, last(s2, s3, s0, s1) ^ LoadBE32(k + 8));
    StoreBE32(out + 12, last(s3, s0, s1, s2) ^ LoadBE32(k + 12));
}

void DecryptBlockPortable(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out) {
    uint32_t s0 = LoadBE32(in) ^ LoadBE32(rk), s1 = LoadBE32(in + 4) ^ LoadBE32(rk + 4);
    uint32_t s2 = LoadBE32(in + 8) ^ LoadBE32(rk + 8), s3 = LoadBE32(in + 12) ^ LoadBE32(rk + 12);
    for (int r = 1; r < rounds; ++r) {
        const uint8_t* k = rk + 16 * r;
        const uint32_t t0 = Td(0, s0 >> 24) ^ Td(1, s3 >> 16) ^ Td(2, s2 >> 8) ^ Td(3, s1) ^ LoadBE32(k);
        const uint32_t t1 = Td(0, s1 >> 24) ^ Td(1, s0 >> 16) ^ Td(2, s3 >> 8) ^ Td(3, s2) ^ LoadBE32(k + 4);
        const uint32_t t2 = Td(0, s2 >> 24) ^ Td(1, s1 >> 16) ^ Td(2, s0 >> 8) ^ Td(3, s3) ^ LoadBE32(k + 8);
        const uint32_t t3 = Td(0, s3 >> 24) ^ Td(1, s2 >> 16) ^ Td(2, s1 >> 8) ^ Td(3, s0) ^ LoadBE32(k + 12);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const uint8_t* k = rk + 16 * rounds;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return (uint32_t{Aes.InvS[a >> 24]} << 24) | (uint32_t{Aes.InvS[(b >> 16) & 0xff]} << 16) |
               (uint32_t{Aes.InvS[(c >> 8) & 0xff]} << 8) | Aes.InvS[d & 0xff];
    };
    StoreBE32(out, last(s0, s3, s2, s1) ^ LoadBE32(k));
    StoreBE32(out + 4, last(s1, s0, s3, s2) ^ LoadBE32(k + 4));
    StoreBE32(out + 8, last(s2, s1, s0, s3) ^ LoadBE32(k + 8));
    StoreBE32(out + 12, last(s3, s2, s1, s0) ^ LoadBE32(k + 12));
}

// ---- AES-NI kernels ---------------------------------------------------------------

#define HALVIK_AESNI __attribute__((target("aes,pclmul,sse4.1,ssse3")))

HALVIK_AESNI inline __m128i LoadKey(const uint8_t* rk, int i) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
}

// One AES round and the last round, forward or inverse (the inverse runs on the
// equivalent inverse cipher keys).
template <bool Decrypt>
HALVIK_AESNI inline __m128i RoundNi(__m128i block, __m128i key) {
    if constexpr (Decrypt) {
        return _mm_aesdec_si128(block, key);
    } else {
        return _mm_aesenc_si128(block, key);
    }
}

template <bool Decrypt>
HALVIK_AESNI inline __m128i LastRoundNi(__m128i block, __m128i key) {
    if constexpr (Decrypt) {
        return _mm_aesdeclast_si128(block, key);
    } else {
        return _mm_aesenclast_si128(block, key);
    }
}

// ECB over whole blocks, eight at a time so the AES unit's pipeline stays full; keys
// are the encryption keys, or the inverse cipher keys when Decrypt is set.
template <bool Decrypt>
HALVIK_AESNI void CryptBlocksNi(const uint8_t* keys, int rounds, const uint8_t* in, uint8_t* out,
                                size_t blocks) {
    while (blocks >= 8) {
        __m128i b[8];
        const __m128i k0 = LoadKey(keys, 0);
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)), k0);
        }
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = LoadKey(keys, r);
            for (int j = 0; j < 8; ++j) {
                b[j] = RoundNi<Decrypt>(b[j], k);
            }
        }
        const __m128i kl = LoadKey(keys, rounds);
        for (int j = 0; j < 8; ++j) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), LastRoundNi<Decrypt>(b[j], kl));
        }
        in += 128;
        out += 128;
        blocks -= 8;
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), LoadKey(keys, 0));
        for (int r = 1; r < rounds; ++r) {
            b = RoundNi<Decrypt>(b, LoadKey(keys, r));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), LastRoundNi<Decrypt>(b, LoadKey(keys, rounds)));
    }
}

HALVIK_AESNI void CbcEncryptNi(const uint8_t* rk, int rounds, uint8_t* chaining, uint8_t* data,
                               size_t blocks) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chaining));
    for (; blocks > 0; --blocks, data += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), c);
        b = _mm_xor_si128(b, LoadKey(rk, 0));
        for (int r = 1; r < rounds; ++r) {
            b = _mm_aesenc_si128(b, LoadKey(rk, r));
        }
        c = _mm_aesenclast_si128(b, LoadKey(rk, rounds));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data), c);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chaining), c);
}

HALVIK_AESNI void CbcDecryptNi(const uint8_t* dk, int rounds, uint8_t* chaining, uint8_t* data,
                               size_t blocks) {
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chaining));
    while (blocks > 0) {
        const size_t n = blocks >= 8 ? 8 : blocks;
        __m128i c[8], b[8];
        for (size_t j = 0; j < n; ++j) {
            c[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j));
            b[j] = _mm_xor_si128(c[j], LoadKey(dk, 0));
        }
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = LoadKey(dk, r);
            for (size_t j = 0; j < n; ++j) {
                b[j] = _mm_aesdec_si128(b[j], k);
            }
        }
        const __m128i kl = LoadKey(dk, rounds);
        for (size_t j = 0; j < n; ++j) {
            b[j] = _mm_xor_si128(_mm_aesdeclast_si128(b[j], kl), j == 0 ? prev : c[j - 1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 16 * j), b[j]);
        }
        prev = c[n - 1];
        data += 16 * n;
        blocks -= n;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chaining), prev);
}

// Counter blocks: the 128-bit big-endian counter in two halves, or only the low 32 bits.
struct TCounter {
    uint64_t High;
    uint64_t Low;
    bool Inc32;

    void Next() {
        if (Inc32) {
            Low = (Low & 0xffffffff00000000ULL) | static_cast<uint32_t>(Low + 1);
        } else if (++Low == 0) {
            ++High;
        }
    }
};

HALVIK_AESNI void CtrNi(const uint8_t* rk, int rounds, uint8_t* counterBlock, uint8_t* data, size_t blocks,
                        bool inc32) {
    TCounter ctr{LoadBE64(counterBlock), LoadBE64(counterBlock + 8), inc32};
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    while (blocks > 0) {
        const size_t n = blocks >= 8 ? 8 : blocks;
        __m128i b[8];
        const __m128i k0 = LoadKey(rk, 0);
        for (size_t j = 0; j < n; ++j) {
            // (Low, High) as little-endian lanes, byte-reversed: the big-endian block.
            b[j] = _mm_xor_si128(
                _mm_shuffle_epi8(
                    _mm_set_epi64x(static_cast<long long>(ctr.High), static_cast<long long>(ctr.Low)), swap),
                k0);
            ctr.Next();
        }
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = LoadKey(rk, r);
            for (size_t j = 0; j < n; ++j) {
                b[j] = _mm_aesenc_si128(b[j], k);
            }
        }
        const __m128i kl = LoadKey(rk, rounds);
        for (size_t j = 0; j < n; ++j) {
            __m128i* p = reinterpret_cast<__m128i*>(data + 16 * j);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), _mm_aesenclast_si128(b[j], kl)));
        }
        data += 16 * n;
        blocks -= n;
    }
    StoreBE64(counterBlock, ctr.High);
    StoreBE64(counterBlock + 8, ctr.Low);
}

// GHASH on byte-reflected values (Intel's carry-less multiplication white paper):
// the 256-bit product, then the shift and reduction modulo x^128 + x^7 + x^2 + x + 1.
HALVIK_AESNI inline void ClMul(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i t1 = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    __m128i t2 = _mm_clmulepi64_si128(a, b, 0x11);
    lo = _mm_xor_si128(t0, _mm_slli_si128(t1, 8));
    hi = _mm_xor_si128(t2, _mm_srli_si128(t1, 8));
}

HALVIK_AESNI inline __m128i Reduce(__m128i lo, __m128i hi) {
    // Shift the 256-bit value left by one bit (the reflected product is one bit short).
    __m128i t7 = _mm_srli_epi32(lo, 31);
    __m128i t8 = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    const __m128i t9 = _mm_srli_si128(t7, 12);
    t8 = _mm_slli_si128(t8, 4);
    t7 = _mm_slli_si128(t7, 4);
    lo = _mm_or_si128(lo, t7);
    hi = _mm_or_si128(_mm_or_si128(hi, t8), t9);
    // Reduce.
    t7 = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
    t8 = _mm_srli_si128(t7, 4);
    t7 = _mm_slli_si128(t7, 12);
    lo = _mm_xor_si128(lo, t7);
    __m128i t2 =
        _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
    t2 = _mm_xor_si128(t2, t8);
    lo = _mm_xor_si128(lo, t2);
    return _mm_xor_si128(hi, lo);
}

HALVIK_AESNI __m128i GfMul128(__m128i a, __m128i b) {
    __m128i lo, hi;
    ClMul(a, b, lo, hi);
    return Reduce(lo, hi);
}

// Table of H^1 .. H^8 (byte-reflected) followed by their Karatsuba halves (high XOR low
// 64 bits of each power), 16 bytes each.
constexpr size_t GHashPowers = 8;

HALVIK_AESNI void GHashInitNi(const uint8_t h[16], uint8_t* powers) {
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i h1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), swap);
    __m128i power = h1;
    for (size_t i = 0; i < GHashPowers; ++i) {
        if (i > 0) {
            power = GfMul128(power, h1);
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(powers + 16 * i), power);
        _mm_store_si128(reinterpret_cast<__m128i*>(powers + 16 * (GHashPowers + i)),
                        _mm_xor_si128(power, _mm_shuffle_epi32(power, 0x4E)));
    }
}

// Accumulates the unreduced product a x h (Karatsuba: three multiplications).
HALVIK_AESNI inline void ClMulAccumulate(__m128i a, __m128i h, __m128i hk, __m128i& lo, __m128i& hi,
                                         __m128i& mid) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, h, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, h, 0x11));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(_mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E)), hk, 0x00));
}

HALVIK_AESNI inline __m128i Power(const uint8_t* powers, size_t i) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(powers + 16 * i));
}

HALVIK_AESNI inline __m128i KaratsubaHalves(const uint8_t* powers, size_t i) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(powers + 16 * (GHashPowers + i)));
}

HALVIK_AESNI inline __m128i LoadReflected(const uint8_t* p, __m128i swap) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

HALVIK_AESNI void GHashNi(const uint8_t* powers, uint8_t accumulator[16], const uint8_t* data,
                          size_t blocks) {
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulator)), swap);
    // Eight blocks per reduction: X := (X + B1) H^8 + B2 H^7 + ... + B8 H.
    while (blocks >= GHashPowers) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        ClMulAccumulate(_mm_xor_si128(x, LoadReflected(data, swap)), Power(powers, GHashPowers - 1),
                        KaratsubaHalves(powers, GHashPowers - 1), lo, hi, mid);
        for (size_t j = 1; j < GHashPowers; ++j) {
            ClMulAccumulate(LoadReflected(data + 16 * j, swap), Power(powers, GHashPowers - 1 - j),
                            KaratsubaHalves(powers, GHashPowers - 1 - j), lo, hi, mid);
        }
        mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
        lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
        hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
        x = Reduce(lo, hi);
        data += 16 * GHashPowers;
        blocks -= GHashPowers;
    }
    for (; blocks > 0; --blocks, data += 16) {
        x = GfMul128(_mm_xor_si128(x, LoadReflected(data, swap)), Power(powers, 0));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(accumulator), _mm_shuffle_epi8(x, swap));
}

}  // namespace

TCipher_Rijndael::TCipher_Rijndael() : TSymmetricAlgorithm(16, TKeySizes{256, 128, 64}) {}

TCipher_Rijndael::~TCipher_Rijndael() {
    WipeContext();
}

void TCipher_Rijndael::WipeContext() {
    SecureWipe(FEncKeys);
    SecureWipe(FDecKeys);
    SecureWipe(FHPowers);
    FRounds = 0;
}

void TCipher_Rijndael::ExpandKey(std::span<const uint8_t> key) {
    const auto& cpu = CpuFeatures();
    FUseAesNi = cpu.HasAesNi && cpu.HasSsse3 && cpu.HasSse41;
    FUseClmul = FUseAesNi && cpu.HasPclmul;
    const int nk = static_cast<int>(key.size() / 4);
    FRounds = nk + 6;
    const int total = 4 * (FRounds + 1);
    uint32_t w[60];
    for (int i = 0; i < nk; ++i) {
        w[i] = LoadBE32(key.data() + 4 * i);
    }
    uint32_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = SubWord(std::rotl(temp, 8)) ^ (rcon << 24);
            rcon = GfMul(static_cast<uint8_t>(rcon), 2);
        } else if (nk > 6 && i % nk == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    for (int i = 0; i < total; ++i) {
        StoreBE32(FEncKeys.data() + 4 * i, w[i]);
    }
    // Equivalent inverse cipher (FIPS 197 5.3.5): round keys in reverse order,
    // InvMixColumns on the inner ones.
    for (int r = 0; r <= FRounds; ++r) {
        for (int c = 0; c < 4; ++c) {
            uint32_t word = w[4 * (FRounds - r) + c];
            if (r > 0 && r < FRounds) {
                word = InvMixWord(word);
            }
            StoreBE32(FDecKeys.data() + 16 * r + 4 * c, word);
        }
    }
    SecureWipe(w, sizeof(w));
}

void TCipher_Rijndael::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    if (FUseAesNi) {
        CryptBlocksNi<false>(FEncKeys.data(), FRounds, in, out, blocks);
        return;
    }
    for (size_t b = 0; b < blocks; ++b) {
        EncryptBlockPortable(FEncKeys.data(), FRounds, in + 16 * b, out + 16 * b);
    }
}

void TCipher_Rijndael::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    if (FUseAesNi) {
        CryptBlocksNi<true>(FDecKeys.data(), FRounds, in, out, blocks);
        return;
    }
    for (size_t b = 0; b < blocks; ++b) {
        DecryptBlockPortable(FDecKeys.data(), FRounds, in + 16 * b, out + 16 * b);
    }
}

void TCipher_Rijndael::CbcEncrypt(uint8_t* data, size_t blocks) {
    if (FUseAesNi) {
        CbcEncryptNi(FEncKeys.data(), FRounds, FChaining.data(), data, blocks);
        return;
    }
    TSymmetricAlgorithm::CbcEncrypt(data, blocks);
}

void TCipher_Rijndael::CbcDecrypt(uint8_t* data, size_t blocks) {
    if (FUseAesNi) {
        CbcDecryptNi(FDecKeys.data(), FRounds, FChaining.data(), data, blocks);
        return;
    }
    TSymmetricAlgorithm::CbcDecrypt(data, blocks);
}

void TCipher_Rijndael::CtrXor(uint8_t* data, size_t blocks, bool inc32) {
    if (FUseAesNi) {
        CtrNi(FEncKeys.data(), FRounds, FIV.data(), data, blocks, inc32);
        return;
    }
    TSymmetricAlgorithm::CtrXor(data, blocks, inc32);
}

void TCipher_Rijndael::GHashInit(const uint8_t h[16]) {
    TSymmetricAlgorithm::GHashInit(h);
    if (FUseClmul) {
        GHashInitNi(h, FHPowers.data());
    }
}

void TCipher_Rijndael::GHashBlocks(uint8_t accumulator[16], const uint8_t* data, size_t blocks) {
    if (FUseClmul) {
        GHashNi(FHPowers.data(), accumulator, data, blocks);
        return;
    }
    TSymmetricAlgorithm::GHashBlocks(accumulator, data, blocks);
}

}  // namespace halvik
