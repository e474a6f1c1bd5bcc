// AES (FIPS 197) with GCM support. Where the CPU has AES-NI and PCLMULQDQ, every AES
// and GHASH operation runs on those instructions. The portable code uses no table at all:
// the S-box is a Boolean circuit evaluated on bit planes of up to four blocks at once
// (the bitsliced form of BearSSL and Botan), MixColumns is shifts and XORs, and GHASH
// multiplies bit-serially with masks, so neither time nor memory addresses depend on
// keys or data. The key schedule uses the same circuit on every CPU.
#include "crypto/cipher/ScCipher.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/ScConsts.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/SecureMemory.h"

namespace halvik {

namespace {

// Multiplies in GF(2^8) by shift and add: p collects a shifted copy of a for each set bit of b,
// and a is reduced by 0x1b whenever its top bit is shifted out. For example GfMul(0x80, 2) gives
// 0x1b. It branches on its operands, so at run time only the round constants of the key schedule,
// which do not depend on the key, go through it.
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

// ---- The S-box as a circuit on bit planes ------------------------------------------
//
// q[b] holds bit b of many bytes (one byte per bit position of the word). The forward
// S-box is the 113-gate circuit of Boyar and Peralta; the inverse S-box runs it between
// two applications of the inverse affine map (as BearSSL does).

constexpr void SboxPlanes(uint64_t* q) {
    // The circuit numbers bits from the most significant end, so x0 is plane 7 and x7 is plane 0.
    // The outputs s0 to s7 are stored back in the same reversed order; both mappings must change
    // together.
    const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4];
    const uint64_t x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

    // Top linear transformation.
    const uint64_t y14 = x3 ^ x5;
    const uint64_t y13 = x0 ^ x6;
    const uint64_t y9 = x0 ^ x3;
    const uint64_t y8 = x0 ^ x5;
    const uint64_t t0 = x1 ^ x2;
    const uint64_t y1 = t0 ^ x7;
    const uint64_t y4 = y1 ^ x3;
    const uint64_t y12 = y13 ^ y14;
    const uint64_t y2 = y1 ^ x0;
    const uint64_t y5 = y1 ^ x6;
    const uint64_t y3 = y5 ^ y8;
    const uint64_t t1 = x4 ^ y12;
    const uint64_t y15 = t1 ^ x5;
    const uint64_t y20 = t1 ^ x1;
    const uint64_t y6 = y15 ^ x7;
    const uint64_t y10 = y15 ^ t0;
    const uint64_t y11 = y20 ^ y9;
    const uint64_t y7 = x7 ^ y11;
    const uint64_t y17 = y10 ^ y11;
    const uint64_t y19 = y10 ^ y8;
    const uint64_t y16 = t0 ^ y11;
    const uint64_t y21 = y13 ^ y16;
    const uint64_t y18 = x0 ^ y16;

    // Non-linear section.
    const uint64_t t2 = y12 & y15;
    const uint64_t t3 = y3 & y6;
    const uint64_t t4 = t3 ^ t2;
    const uint64_t t5 = y4 & x7;
    const uint64_t t6 = t5 ^ t2;
    const uint64_t t7 = y13 & y16;
    const uint64_t t8 = y5 & y1;
    const uint64_t t9 = t8 ^ t7;
    const uint64_t t10 = y2 & y7;
    const uint64_t t11 = t10 ^ t7;
    const uint64_t t12 = y9 & y11;
    const uint64_t t13 = y14 & y17;
    const uint64_t t14 = t13 ^ t12;
    const uint64_t t15 = y8 & y10;
    const uint64_t t16 = t15 ^ t12;
    const uint64_t t17 = t4 ^ t14;
    const uint64_t t18 = t6 ^ t16;
    const uint64_t t19 = t9 ^ t14;
    const uint64_t t20 = t11 ^ t16;
    const uint64_t t21 = t17 ^ y20;
    const uint64_t t22 = t18 ^ y19;
    const uint64_t t23 = t19 ^ y21;
    const uint64_t t24 = t20 ^ y18;

    // By now the input is condensed into four planes, t21 to t24. The five ANDs below invert that
    // value and leave the result in t29, t33, t37 and t40. This is the field inversion inside the
    // S-box, and it maps zero to zero without a branch.
    const uint64_t t25 = t21 ^ t22;
    const uint64_t t26 = t21 & t23;
    const uint64_t t27 = t24 ^ t26;
    const uint64_t t28 = t25 & t27;
    const uint64_t t29 = t28 ^ t22;
    const uint64_t t30 = t23 ^ t24;
    const uint64_t t31 = t22 ^ t26;
    const uint64_t t32 = t31 & t30;
    const uint64_t t33 = t32 ^ t24;
    const uint64_t t34 = t23 ^ t33;
    const uint64_t t35 = t27 ^ t33;
    const uint64_t t36 = t24 & t35;
    const uint64_t t37 = t36 ^ t34;
    const uint64_t t38 = t27 ^ t36;
    const uint64_t t39 = t29 & t38;
    const uint64_t t40 = t25 ^ t39;

    const uint64_t t41 = t40 ^ t37;
    const uint64_t t42 = t29 ^ t33;
    const uint64_t t43 = t29 ^ t40;
    const uint64_t t44 = t33 ^ t37;
    const uint64_t t45 = t42 ^ t41;
    // The nine sums built from t29, t33, t37 and t40 are each used twice: once in z0 to z8 and
    // again, in the same order, in z9 to z17 with other factors from the top layer.
    const uint64_t z0 = t44 & y15;
    const uint64_t z1 = t37 & y6;
    const uint64_t z2 = t33 & x7;
    const uint64_t z3 = t43 & y16;
    const uint64_t z4 = t40 & y1;
    const uint64_t z5 = t29 & y7;
    const uint64_t z6 = t42 & y11;
    const uint64_t z7 = t45 & y17;
    const uint64_t z8 = t41 & y10;
    const uint64_t z9 = t44 & y12;
    const uint64_t z10 = t37 & y3;
    const uint64_t z11 = t33 & y4;
    const uint64_t z12 = t43 & y13;
    const uint64_t z13 = t40 & y5;
    const uint64_t z14 = t29 & y2;
    const uint64_t z15 = t42 & y9;
    const uint64_t z16 = t45 & y14;
    const uint64_t z17 = t41 & y8;

    // Bottom linear transformation.
    const uint64_t t46 = z15 ^ z16;
    const uint64_t t47 = z10 ^ z11;
    const uint64_t t48 = z5 ^ z13;
    const uint64_t t49 = z9 ^ z10;
    const uint64_t t50 = z2 ^ z12;
    const uint64_t t51 = z2 ^ z5;
    const uint64_t t52 = z7 ^ z8;
    const uint64_t t53 = z0 ^ z3;
    const uint64_t t54 = z6 ^ z7;
    const uint64_t t55 = z16 ^ z17;
    const uint64_t t56 = z12 ^ t48;
    const uint64_t t57 = t50 ^ t53;
    const uint64_t t58 = z4 ^ t46;
    const uint64_t t59 = z3 ^ t54;
    const uint64_t t60 = t46 ^ t57;
    const uint64_t t61 = z14 ^ t57;
    const uint64_t t62 = t52 ^ t58;
    const uint64_t t63 = t49 ^ t58;
    const uint64_t t64 = z4 ^ t59;
    const uint64_t t65 = t61 ^ t62;
    const uint64_t t66 = z1 ^ t63;
    const uint64_t s0 = t59 ^ t63;
    // The complements in s6, s7, s1 and s2 add the affine constant 0x63, whose set bits are 0, 1,
    // 5 and 6. With all input planes zero, every output byte is therefore 0x63, the S-box value of
    // 0.
    const uint64_t s6 = t56 ^ ~t62;
    const uint64_t s7 = t48 ^ ~t60;
    const uint64_t t67 = t64 ^ t65;
    const uint64_t s3 = t53 ^ t66;
    const uint64_t s4 = t51 ^ t66;
    const uint64_t s5 = t47 ^ t65;
    const uint64_t s1 = t64 ^ ~s3;
    const uint64_t s2 = t55 ^ ~t67;

    q[7] = s0;
    q[6] = s1;
    q[5] = s2;
    q[4] = s3;
    q[3] = s4;
    q[2] = s5;
    q[1] = s6;
    q[0] = s7;
}

// The inverse of the S-box's affine map (with its constant), on bit planes.
constexpr void InverseAffinePlanes(uint64_t* q) {
    // Complementing planes 0, 1, 5 and 6 removes the constant 0x63 before the linear part is
    // undone. Each output bit i is then the XOR of bits i+2, i+5 and i+7, modulo 8. An input of
    // 0x63 becomes 0. The inputs are copied first because q is overwritten.
    const uint64_t q0 = ~q[0], q1 = ~q[1], q2 = q[2], q3 = q[3];
    const uint64_t q4 = q[4], q5 = ~q[5], q6 = ~q[6], q7 = q[7];
    q[7] = q1 ^ q4 ^ q6;
    q[6] = q0 ^ q3 ^ q5;
    q[5] = q7 ^ q2 ^ q4;
    q[4] = q6 ^ q1 ^ q3;
    q[3] = q5 ^ q0 ^ q2;
    q[2] = q4 ^ q7 ^ q1;
    q[1] = q3 ^ q6 ^ q0;
    q[0] = q2 ^ q5 ^ q7;
}

// The S-box is an inversion followed by the affine map A. Applying the inverse of A first cancels
// the A of the following inversion's input, and applying it again after SboxPlanes cancels the A
// that the circuit adds. What remains is the inversion after the inverse of A, which is the
// inverse S-box.
constexpr void InvSboxPlanes(uint64_t* q) {
    InverseAffinePlanes(q);
    SboxPlanes(q);
    InverseAffinePlanes(q);
}

// The circuit is checked against the definition (inverse in GF(2^8), then the affine
// map of FIPS 197 5.1.1) for all 256 inputs while compiling.
constexpr uint8_t SboxByDefinition(uint8_t x) {
    // Zero has no inverse and is mapped to 0 by the standard, so the S-box value of 0 is just the
    // constant 0x63.
    uint8_t inv = 0;
    if (x != 0) {
        uint8_t result = 1, base = x;
        // Computes x^254 by square and multiply. Every nonzero x satisfies x^255 = 1, so x^254 is
        // its inverse.
        for (int e = 254; e > 0; e >>= 1) {
            if (e & 1) {
                result = GfMul(result, base);
            }
            base = GfMul(base, base);
        }
        inv = result;
    }
    auto rotl8 = [](uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); };
    // The affine map as rotations: for x = 1 the inverse is 1, the rotations XOR to 0x1f, and 0x1f
    // ^ 0x63 gives 0x7c.
    return static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}

// Runs one byte through the circuit in bit 0 of each plane. The complements also set the unused
// upper bits, which is why the result is masked with 1 when it is read back.
constexpr uint8_t ByCircuit(uint8_t x, bool inverse) {
    uint64_t q[8] = {};
    for (int b = 0; b < 8; ++b) {
        q[b] = (x >> b) & 1;
    }
    if (inverse) {
        InvSboxPlanes(q);
    } else {
        SboxPlanes(q);
    }
    uint8_t y = 0;
    for (int b = 0; b < 8; ++b) {
        y = static_cast<uint8_t>(y | ((q[b] & 1) << b));
    }
    return y;
}

constexpr bool CircuitMatchesDefinition() {
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = SboxByDefinition(static_cast<uint8_t>(x));
        // Checks both directions: x must go to s, and s must come back to x. A wrong gate in
        // either circuit thus stops the build instead of producing wrong ciphertext.
        if (ByCircuit(static_cast<uint8_t>(x), false) != s || ByCircuit(s, true) != x) {
            return false;
        }
    }
    return true;
}
static_assert(CircuitMatchesDefinition(), "the S-box circuit must match FIPS 197");

// ---- Portable rounds on up to four blocks ------------------------------------------

constexpr size_t PortableBlocks = 4;  // 64 bytes: one 64-bit word per bit plane

// Transposes the 8x8 bit matrix held in x (byte k is row k, bit j is column j).
inline uint64_t Transpose8(uint64_t x) {
    // Swaps across the diagonal in three steps: single bits, then 2x2 blocks, then 4x4 blocks. In
    // the first step bit 1 (row 0, column 1) trades places with bit 8 (row 1, column 0), a
    // distance of 7. The transposition is its own inverse, so SubBytes64 uses it both to enter and
    // to leave the plane form.
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

// SubBytes (or InvSubBytes) of 64 bytes.
void SubBytes64(uint8_t* bytes, bool inverse) {
    uint64_t rows[8], q[8];
    for (int w = 0; w < 8; ++w) {
        uint64_t x;
        std::memcpy(&x, bytes + 8 * w, 8);
        rows[w] = Transpose8(x);  // byte b: bit b of the eight bytes
    }
    for (int b = 0; b < 8; ++b) {
        // Gathers byte b of all eight transposed words into one plane, so that bit 8w + k of q[b]
        // is bit b of input byte 8w + k. The loop after the circuit undoes this regrouping
        // exactly.
        uint64_t plane = 0;
        for (int w = 0; w < 8; ++w) {
            plane |= ((rows[w] >> (8 * b)) & 0xff) << (8 * w);
        }
        q[b] = plane;
    }
    if (inverse) {
        InvSboxPlanes(q);
    } else {
        SboxPlanes(q);
    }
    for (int w = 0; w < 8; ++w) {
        uint64_t x = 0;
        for (int b = 0; b < 8; ++b) {
            x |= ((q[b] >> (8 * w)) & 0xff) << (8 * b);
        }
        x = Transpose8(x);
        std::memcpy(bytes + 8 * w, &x, 8);
    }
}

// Columns are little-endian words: byte r of the word is row r.
inline uint32_t XTime4(uint32_t x) {
    // Doubles four field elements at once. The top bits are masked off before the shift so that
    // nothing spills into the next byte. The multiplication puts 0x1b into just those bytes whose
    // top bit was set, without a carry or a branch: the byte 0x80 becomes 0x1b.
    return ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1b);
}

inline uint32_t MixColumn(uint32_t w) {
    // Rotating right by 8 brings row r+1 into row r, so each output byte is 2(a ^ b) ^ b ^ c ^ d,
    // which equals 2a ^ 3b ^ c ^ d. For the column db 13 53 45, row 0 is 8b ^ 13 ^ 53 ^ 45 = 8e.
    const uint32_t r8 = std::rotr(w, 8);
    return XTime4(w ^ r8) ^ r8 ^ std::rotr(w, 16) ^ std::rotr(w, 24);
}

inline uint32_t InvMixColumn(uint32_t w) {
    // The inverse matrix is the forward matrix times a simpler one with the coefficients 5, 0, 4,
    // 0. The inner expression applies that one, as w ^ 4(w ^ w rotated by two rows), and MixColumn
    // does the rest.
    return MixColumn(w ^ XTime4(XTime4(w ^ std::rotr(w, 16))));
}

inline uint32_t LoadColumn(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;  // little-endian hosts
}

inline void StoreColumn(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }

// Byte 4c + r of a block is row r of column c.
void ShiftRows(uint8_t* block, bool inverse) {
    // The permutation needs a copy, since writing straight into block would overwrite bytes that
    // later columns still read.
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // Row r moves left by r columns, or right for the inverse. Byte 1 (row 1, column 0) is
            // taken from byte 5 going forward and from byte 13 going back. Adding 4 keeps the
            // dividend positive, as % on a negative number would give a negative column.
            const int from = inverse ? (c + 4 - r) % 4 : (c + r) % 4;
            t[4 * c + r] = block[4 * from + r];
        }
    }
    std::memcpy(block, t, 16);
}

inline void AddRoundKey(uint8_t* state, size_t blocks, const uint8_t* key) {
    for (size_t b = 0; b < blocks; ++b) {
        for (int i = 0; i < 16; ++i) {
            state[16 * b + i] ^= key[i];
        }
    }
}

// Encrypts (or decrypts, with the equivalent inverse cipher keys) 1 to 4 blocks.
void CryptPortable(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                   bool decrypt) {
    // SubBytes64 works on all 64 bytes however many blocks are in use, so the unused lanes are set
    // to zero and their results dropped. Working on a copy also lets in and out be the same
    // buffer, which CtrXor relies on. The caller must keep blocks at 4 or fewer.
    alignas(8) uint8_t state[16 * PortableBlocks] = {};
    std::memcpy(state, in, 16 * blocks);
    AddRoundKey(state, blocks, rk);
    for (int r = 1; r <= rounds; ++r) {
        // The same order of steps serves both directions. Decryption can follow the encryption
        // order only because the inner decryption keys have been through InvMixColumns in
        // ExpandKey; with plain keys, the column step and the key addition could not be exchanged.
        SubBytes64(state, decrypt);
        for (size_t b = 0; b < blocks; ++b) {
            uint8_t* block = state + 16 * b;
            ShiftRows(block, decrypt);
            // The last round has no column mixing. This matches the key schedule, where the first
            // and last decryption keys stay unmixed.
            if (r < rounds) {
                for (int c = 0; c < 4; ++c) {
                    const uint32_t column = LoadColumn(block + 4 * c);
                    StoreColumn(block + 4 * c, decrypt ? InvMixColumn(column) : MixColumn(column));
                }
            }
        }
        AddRoundKey(state, blocks, rk + 16 * r);
    }
    std::memcpy(out, state, 16 * blocks);
    SecureWipe(state, sizeof(state));
}

void CryptBlocksPortable(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t blocks,
                         bool decrypt) {
    // Splits the input into groups of up to four: 10 blocks run as 4, 4 and 2. A short group costs
    // as much in SubBytes64 as a full one, so callers gain by passing many blocks at once.
    while (blocks > 0) {
        const size_t n = blocks < PortableBlocks ? blocks : PortableBlocks;
        CryptPortable(rk, rounds, in, out, n, decrypt);
        in += 16 * n;
        out += 16 * n;
        blocks -= n;
    }
}

// SubWord of the key schedule (big-endian word), through the circuit.
uint32_t SubWord(uint32_t w) {
    // The word fills 4 of the 64 byte lanes and the rest stay zero. The S-box acts on single
    // bytes, so the byte order matters only in that the load must mirror the store.
    uint8_t bytes[64] = {};
    StoreBE32(bytes, w);
    SubBytes64(bytes, false);
    const uint32_t result = LoadBE32(bytes);
    SecureWipe(bytes, sizeof(bytes));
    return result;
}

// ---- AES-NI kernels ---------------------------------------------------------------

#define HALVIK_AESNI __attribute__((target("aes,pclmul,sse4.1,ssse3")))

// Uses an aligned load, so the key arrays must start on a 16-byte boundary; a misaligned address
// would fault. Round keys lie 16 bytes apart, with index 0 for the initial whitening key.
HALVIK_AESNI inline __m128i LoadKey(const uint8_t* rk, int i) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
}

// One AES round and the last round, forward or inverse (the inverse runs on the
// equivalent inverse cipher keys).
template <bool Decrypt>
HALVIK_AESNI inline __m128i RoundNi(__m128i block, __m128i key) {
    if constexpr (Decrypt) {
        // The instruction applies InvMixColumns before it adds the key, so key must be a round key
        // that ExpandKey has already transformed. Passing an encryption key here would give wrong
        // plaintext.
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
    // A group is loaded completely before any of it is stored, so in and out may be the same
    // buffer. Blocks left over from the groups of eight go one by one: 19 blocks are two groups
    // and three single blocks.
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

// Each block is XORed with the ciphertext before it, so blocks cannot be interleaved as in the
// other kernels. The last ciphertext is written back to chaining, which lets a later call continue
// the same message; with no blocks, chaining keeps its value.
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
        // c keeps the original ciphertext of the group, because data is overwritten in place while
        // the next block still needs its predecessor's ciphertext. Decryption, unlike encryption,
        // has all its inputs at hand and so can run eight blocks together.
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
            // The first block of a group is chained to the last ciphertext of the group before, or
            // to the initial chaining value; the others use their neighbour in c.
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
            // Only the low 32 bits step, and the carry out of them is dropped. Low =
            // 0x00000001ffffffff becomes 0x0000000100000000 here, while the full 128-bit count
            // would give 0x0000000200000000.
            Low = (Low & 0xffffffff00000000ULL) | static_cast<uint32_t>(Low + 1);
        } else if (++Low == 0) {
            ++High;
        }
    }
};

HALVIK_AESNI void CtrNi(const uint8_t* rk, int rounds, uint8_t* counterBlock, uint8_t* data, size_t blocks,
                        bool inc32) {
    TCounter ctr{LoadBE64(counterBlock), LoadBE64(counterBlock + 8), inc32};
    // The arguments of _mm_set_epi8 start at the highest byte, so this mask reverses all 16 bytes.
    // The GHASH kernels use the same mask.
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
    // The stored counter is the one after the last block used, so a following call continues the
    // key stream without repeating a block.
    StoreBE64(counterBlock, ctr.High);
    StoreBE64(counterBlock + 8, ctr.Low);
}

// GHASH on byte-reflected values (Intel's carry-less multiplication white paper):
// the 256-bit product, then the shift and reduction modulo x^128 + x^7 + x^2 + x + 1.
HALVIK_AESNI inline void ClMul(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
    // Schoolbook multiplication of two 128-bit values from four 64-bit products. The immediate
    // chooses the halves: 0x00 is low by low, 0x11 high by high, and 0x10 and 0x01 are the two
    // cross products. Their sum t1 straddles the middle, so its low half goes into the top of lo
    // and its high half into the bottom of hi.
    __m128i t0 = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i t1 = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    __m128i t2 = _mm_clmulepi64_si128(a, b, 0x11);
    lo = _mm_xor_si128(t0, _mm_slli_si128(t1, 8));
    hi = _mm_xor_si128(t2, _mm_srli_si128(t1, 8));
}

HALVIK_AESNI inline __m128i Reduce(__m128i lo, __m128i hi) {
    // Shift the 256-bit value left by one bit (the reflected product is one bit short).
    __m128i t7 = _mm_srli_epi32(lo, 31);
    // SSE shifts bits only within 32-bit lanes, so the top bit of each lane is saved first and
    // moved up by one lane afterwards. t9 carries the topmost bit of lo across into the lowest bit
    // of hi.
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
    // The left shifts by 31, 30 and 25 hold the bits that right shifts by 1, 2 and 7 push out of a
    // lane. t8 hands those of the upper three lanes to the lane below. Those of the lowest lane go
    // to the top lane of lo, and must be added before the right shifts below read lo.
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
            // Entry i holds H^(i+1), so H itself is at index 0 and H^8 at index 7. The table takes
            // 256 bytes and must be 16-byte aligned, as it is written and read with aligned
            // instructions.
            power = GfMul128(power, h1);
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(powers + 16 * i), power);
        // The shuffle 0x4E swaps the two 64-bit halves, so the XOR leaves high ^ low in both.
        // Storing it here saves that step for each block hashed later.
        _mm_store_si128(reinterpret_cast<__m128i*>(powers + 16 * (GHashPowers + i)),
                        _mm_xor_si128(power, _mm_shuffle_epi32(power, 0x4E)));
    }
}

// Accumulates the unreduced product a x h (Karatsuba: three multiplications).
HALVIK_AESNI inline void ClMulAccumulate(__m128i a, __m128i h, __m128i hk, __m128i& lo, __m128i& hi,
                                         __m128i& mid) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, h, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, h, 0x11));
    // This product is (high ^ low of a) times (high ^ low of h), which still contains the low and
    // high products. Since everything is XOR, they can be removed once for the whole sum, just
    // before the reduction, instead of once per block.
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
        // Block j is multiplied by H^(8-j): the second block meets H^7 and the last meets H. This
        // gives the same value as eight single steps of adding a block and multiplying by H, but
        // with one reduction instead of eight.
        for (size_t j = 1; j < GHashPowers; ++j) {
            ClMulAccumulate(LoadReflected(data + 16 * j, swap), Power(powers, GHashPowers - 1 - j),
                            KaratsubaHalves(powers, GHashPowers - 1 - j), lo, hi, mid);
        }
        // Takes the accumulated low and high products out of mid, which leaves the cross terms,
        // and then spreads them over both halves as ClMul does.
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
    // The accumulator is reversed back to GHASH byte order, so single calls can follow each other
    // and the caller can XOR the result directly into a tag.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(accumulator), _mm_shuffle_epi8(x, swap));
}

// Block j of a group of eight into the unreduced GHASH product (X joins the first).
HALVIK_AESNI inline void HashGroupBlock(const uint8_t* group, size_t j, __m128i x, const uint8_t* powers,
                                        __m128i swap, __m128i& lo, __m128i& hi, __m128i& mid) {
    const __m128i block = LoadReflected(group + 16 * j, swap);
    ClMulAccumulate(j == 0 ? _mm_xor_si128(x, block) : block, Power(powers, GHashPowers - 1 - j),
                    KaratsubaHalves(powers, GHashPowers - 1 - j), lo, hi, mid);
}

HALVIK_AESNI inline __m128i ReduceGroup(__m128i lo, __m128i hi, __m128i mid) {
    mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    return Reduce(lo, hi);
}

// GCM in one pass over whole blocks, eight at a time, so that the AES and the
// carry-less multiplier units work at the same time (one product per AES round).
// Encryption hashes the previous group's ciphertext while it encrypts the next group;
// decryption hashes each group's ciphertext while the key stream for it is made, and
// writes the plaintext only after the group is hashed (in place is fine). The
// accumulator is in GHASH byte order, as GHashNi keeps it.
template <bool Decrypt>
HALVIK_AESNI void GcmCryptNi(const uint8_t* rk, int rounds, uint8_t* counterBlock, const uint8_t* powers,
                             uint8_t accumulator[16], uint8_t* data, size_t blocks) {
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // The counter block with its last 32-bit word byte-reversed, so that one vector add
    // steps the counter as GCM counts (modulo 2^32) and one shuffle gives the block back.
    const __m128i lastWord = _mm_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // The highest 32-bit lane holds bytes 12 to 15, where the shuffled counter word lies. A
    // lane-wise add cannot carry into the other lanes, so the first 12 bytes of the block stay
    // fixed.
    const __m128i one = _mm_set_epi32(1, 0, 0, 0);
    __m128i ctr = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counterBlock)), lastWord);
    __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulator)), swap);
    const uint8_t* pending = nullptr;  // ciphertext group not hashed yet
    while (blocks >= GHashPowers) {
        if constexpr (Decrypt) {
            pending = data;
        }
        __m128i b[GHashPowers];
        const __m128i k0 = LoadKey(rk, 0);
        for (size_t j = 0; j < GHashPowers; ++j) {
            b[j] = _mm_xor_si128(_mm_shuffle_epi8(ctr, lastWord), k0);
            ctr = _mm_add_epi32(ctr, one);
        }
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = LoadKey(rk, r);
            for (size_t j = 0; j < GHashPowers; ++j) {
                b[j] = _mm_aesenc_si128(b[j], k);
            }
            // One block is hashed in each of the rounds 1 to 8. The smallest round count is 10,
            // which gives nine passes of this loop, so all eight blocks are covered for every key
            // size. With 14 rounds, passes 9 to 13 do AES work alone. Fewer than nine passes would
            // leave blocks out of the tag.
            if (pending != nullptr && r <= static_cast<int>(GHashPowers)) {
                HashGroupBlock(pending, static_cast<size_t>(r - 1), x, powers, swap, lo, hi, mid);
            }
        }
        // When decrypting, the hash has read the whole group by this point, so the store below may
        // replace the ciphertext. When encrypting, pending is null in the first group, and x stays
        // as it came in.
        if (pending != nullptr) {
            x = ReduceGroup(lo, hi, mid);
        }
        const __m128i kl = LoadKey(rk, rounds);
        for (size_t j = 0; j < GHashPowers; ++j) {
            __m128i* p = reinterpret_cast<__m128i*>(data + 16 * j);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), _mm_aesenclast_si128(b[j], kl)));
        }
        if constexpr (!Decrypt) {
            pending = data;
        }
        data += 16 * GHashPowers;
        blocks -= GHashPowers;
    }
    // Encryption hashes one group behind, so the last full group is still open here. With 24
    // blocks, the loop has hashed the first two groups and this step adds the third. Decryption
    // has no such remainder.
    if (!Decrypt && pending != nullptr) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128(), mid = _mm_setzero_si128();
        for (size_t j = 0; j < GHashPowers; ++j) {
            HashGroupBlock(pending, j, x, powers, swap, lo, hi, mid);
        }
        x = ReduceGroup(lo, hi, mid);
    }
    // Accumulator and counter must be back in memory before the remaining blocks, fewer than
    // eight, are handled, because GHashNi and CtrNi load their state from there.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(accumulator), _mm_shuffle_epi8(x, swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counterBlock), _mm_shuffle_epi8(ctr, lastWord));
    if (blocks > 0) {
        // GHASH reads ciphertext: before decryption, after encryption.
        if constexpr (Decrypt) {
            GHashNi(powers, accumulator, data, blocks);
        }
        CtrNi(rk, rounds, counterBlock, data, blocks, true);
        if constexpr (!Decrypt) {
            GHashNi(powers, accumulator, data, blocks);
        }
    }
}

}  // namespace

TCipher_Rijndael::TCipher_Rijndael() : TSymmetricAlgorithm(16, TKeySizes{256, 128, 64}) {}

TCipher_Rijndael::~TCipher_Rijndael() {
    WipeContext();
}

// Clears everything derived from the key: both key schedules and the powers of H, which is itself
// a secret made from the key. ExpandKey has to run again before the object can process data.
void TCipher_Rijndael::WipeContext() {
    SecureWipe(FEncKeys);
    SecureWipe(FDecKeys);
    SecureWipe(FHPowers);
    FRounds = 0;
}

void TCipher_Rijndael::ExpandKey(std::span<const uint8_t> key) {
    const auto& cpu = CpuFeatures();
    // The flags are set with the key, so every later call on this key takes the same path.
    // FUseClmul implies FUseAesNi, which the one-pass GCM kernel needs because it mixes both
    // instruction sets.
    FUseAesNi = cpu.HasAesNi && cpu.HasSsse3 && cpu.HasSse41;
    FUseClmul = FUseAesNi && cpu.HasPclmul;
    // Keys of 16, 24 and 32 bytes give nk = 4, 6 and 8, hence 10, 12 and 14 rounds and 44, 52 and
    // 60 words. The largest case fills w exactly, so a longer key would overrun it.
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
        // Every nk-th word is rotated by one byte, substituted and combined with a round constant
        // in its top byte. Doubling in GF(2^8) makes the constants 1, 2, 4 and so on to 0x80, then
        // 0x1b and 0x36, which is as far as a 128-bit key goes.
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
            uint8_t* column = FDecKeys.data() + 16 * r + 4 * c;
            // Decryption key r is encryption key FRounds - r: for a 128-bit key, slot 0 receives
            // round key 10 and slot 10 receives round key 0. Both the portable code and the AES-NI
            // kernels can thus walk the array upwards in either direction.
            StoreBE32(column, w[4 * (FRounds - r) + c]);
            if (r > 0 && r < FRounds) {
                StoreColumn(column, InvMixColumn(LoadColumn(column)));
            }
        }
    }
    SecureWipe(w, sizeof(w));
}

// in and out may be the same buffer, as both paths read a group completely before writing it.
// There is no chaining here; GcmOnePass uses it to encrypt the single block j0.
void TCipher_Rijndael::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    if (FUseAesNi) {
        CryptBlocksNi<false>(FEncKeys.data(), FRounds, in, out, blocks);
        return;
    }
    CryptBlocksPortable(FEncKeys.data(), FRounds, in, out, blocks, false);
}

void TCipher_Rijndael::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    if (FUseAesNi) {
        CryptBlocksNi<true>(FDecKeys.data(), FRounds, in, out, blocks);
        return;
    }
    CryptBlocksPortable(FDecKeys.data(), FRounds, in, out, blocks, true);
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

// FIV serves as the running counter on both paths and moves on by one for each block, so
// consecutive calls continue one key stream. inc32 selects the GCM way of counting, in which the
// upper 96 bits do not change.
void TCipher_Rijndael::CtrXor(uint8_t* data, size_t blocks, bool inc32) {
    if (FUseAesNi) {
        CtrNi(FEncKeys.data(), FRounds, FIV.data(), data, blocks, inc32);
        return;
    }
    // Four counter blocks per pass of the bitsliced rounds.
    uint8_t stream[16 * PortableBlocks];
    while (blocks > 0) {
        const size_t n = blocks < PortableBlocks ? blocks : PortableBlocks;
        for (size_t b = 0; b < n; ++b) {
            // The counter is copied before it is stepped, so the first key stream block is the
            // encryption of FIV as it was on entry.
            std::memcpy(stream + 16 * b, FIV.data(), 16);
            IncrementCounter(inc32);
        }
        CryptPortable(FEncKeys.data(), FRounds, stream, stream, n, false);
        for (size_t i = 0; i < 16 * n; ++i) {
            data[i] ^= stream[i];
        }
        data += 16 * n;
        blocks -= n;
    }
    // Key stream left in memory would reveal the plaintext to anyone holding the ciphertext, so it
    // is wiped like a key.
    SecureWipe(stream, sizeof(stream));
}

void TCipher_Rijndael::AuthEncrypt(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag) {
    if (!FUseClmul) {
        TSymmetricAlgorithm::AuthEncrypt(buffer, tag);
        return;
    }
    GcmOnePass(buffer, tag, false);
}

// A result of false means that nothing was done: the buffer is still ciphertext and the caller has
// to decrypt another way. True means that the buffer is decrypted and tag holds the computed tag.
// No comparison is made here, so the caller must compare the tags before it uses the plaintext.
bool TCipher_Rijndael::AuthDecryptUnverified(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag) {
    if (!FUseClmul) {
        return false;
    }
    GcmOnePass(buffer, tag, true);
    return true;
}

void TCipher_Rijndael::GcmOnePass(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag, bool decrypt) {
    constexpr uint64_t maxGcmMessageBytes = (uint64_t{1} << 36) - 32;  // the 32-bit counter must not wrap
    // The limit equals 2^32 - 2 blocks: together with j0, no counter value occurs twice. The check
    // comes before any state changes, so a refused message leaves buffer, tag and FIV as they
    // were.
    if (buffer.size() > maxGcmMessageBytes) {
        throw Exception(std::string(scconsts::SMessageTooLong));
    }
    uint8_t j0[16];
    // FIV must hold the initial counter block on entry. A copy is kept because the data moves FIV
    // on, while the tag needs the initial value at the end.
    std::memcpy(j0, FIV.data(), 16);
    uint8_t accumulator[16] = {};
    GHashBytes(accumulator, FAdditionalData);
    // The first data block uses the counter after j0. The encryption of j0 itself masks the tag
    // and must not double as key stream.
    IncrementCounter(true);
    const size_t blocks = buffer.size() / 16;
    if (decrypt) {
        GcmCryptNi<true>(FEncKeys.data(), FRounds, FIV.data(), FHPowers.data(), accumulator, buffer.data(),
                         blocks);
    } else {
        GcmCryptNi<false>(FEncKeys.data(), FRounds, FIV.data(), FHPowers.data(), accumulator, buffer.data(),
                          blocks);
    }
    // The kernel handles whole blocks only: of 100 bytes it takes 96, and the last 4 are treated
    // here. As in the kernel, the hash must see ciphertext, so it runs before the XOR when
    // decrypting and after it when encrypting.
    const size_t tail = buffer.size() % 16;
    if (tail > 0) {
        const std::span<uint8_t> last = buffer.subspan(16 * blocks);
        if (decrypt) {
            GHashBytes(accumulator, last);
        }
        CtrXorBytes(last.data(), tail, true);
        if (!decrypt) {
            GHashBytes(accumulator, last);
        }
    }
    uint8_t lengths[16];
    // The closing GHASH block holds both lengths in bits, as big-endian 64-bit numbers; 20 bytes
    // of additional data are entered as 160. It has to be the last block hashed.
    StoreBE64(lengths, static_cast<uint64_t>(FAdditionalData.size()) * 8);
    StoreBE64(lengths + 8, static_cast<uint64_t>(buffer.size()) * 8);
    GHashBlocks(accumulator, lengths, 1);
    // Puts the initial counter block back, so FIV leaves this method with the value it had on
    // entry.
    std::memcpy(FIV.data(), j0, 16);
    uint8_t encryptedJ0[16];
    EncryptBlocks(j0, encryptedJ0, 1);
    for (size_t i = 0; i < 16; ++i) {
        tag[i] = static_cast<uint8_t>(encryptedJ0[i] ^ accumulator[i]);
    }
    // With the encrypted j0, the raw GHASH value could be computed from the public tag, and that
    // value depends on the secret H. Both are therefore wiped.
    SecureWipe(encryptedJ0, sizeof(encryptedJ0));
    SecureWipe(accumulator, sizeof(accumulator));
}

void TCipher_Rijndael::GHashInit(const uint8_t h[16]) {
    TSymmetricAlgorithm::GHashInit(h);
    // The power table is built only for the carry-less multiply path. The flag comes from
    // ExpandKey, so the key must be expanded before this call, and a new H needs a new table
    // before any hashing.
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
