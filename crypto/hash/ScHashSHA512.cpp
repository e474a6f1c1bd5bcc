// SHA-384 and SHA-512 of FIPS 180-4, and BLAKE2b of RFC 7693.
#include "crypto/hash/ScHash.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/ScConsts.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/hash/ScHashSHA2Core.h"
#include "crypto/SecureMemory.h"

namespace halvik {

namespace {

inline uint64_t Rotr64(uint64_t v, int n) {
    return std::rotr(v, n);
}

constexpr uint64_t Sha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr uint64_t Sha512Init[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

constexpr uint64_t Sha384Init[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

struct TSha512Traits {
    using Word = uint64_t;
    static constexpr size_t Rounds = 80;
    static constexpr const uint64_t* K = Sha512K;
    static constexpr int BigSigma0[3] = {28, 34, 39};
    static constexpr int BigSigma1[3] = {14, 18, 41};
    static constexpr int SmallSigma0[3] = {1, 8, 7};
    static constexpr int SmallSigma1[3] = {19, 61, 6};
};

// ---- SHA-512 with the message schedule in AVX2 ----------------------------------------
//
// The scalar rounds and the message schedule compete for the same integer units; here
// the schedule runs in vector registers (two blocks at once, one per 128-bit half, two
// words per half) and is made for the next two blocks while the rounds of the current
// two run, so that the vector units work beside the integer ones. The rounds read the
// prepared W[t] + K[t] from the stack and use rorx (BMI2), which leaves the flags alone.
// No branch or index depends on the data.

#define HALVIK_SHA512_AVX2 __attribute__((target("avx2,bmi,bmi2")))

template <int N>
[[gnu::always_inline]] HALVIK_SHA512_AVX2 inline __m256i RotrLanes(__m256i v) {
    return _mm256_or_si256(_mm256_srli_epi64(v, N), _mm256_slli_epi64(v, 64 - N));
}

// The schedule of two blocks in flight: X holds the last sixteen words of each (X[i] =
// W[t-16+2i], W[t-15+2i] of block A in the low half, of block B in the high half), Next
// is t, and W[t] + K[t] goes to Out[0][t] (block A) and Out[1][t] (block B).
struct TSha512Schedule {
    __m256i X[8];
    int Next;
    uint64_t (*Out)[80];
};

[[gnu::always_inline]] HALVIK_SHA512_AVX2 inline void StoreWk(uint64_t (*out)[80], int t, __m256i w) {
    const __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Sha512K + t)));
    const __m256i sum = _mm256_add_epi64(w, k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0] + t), _mm256_castsi256_si128(sum));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1] + t), _mm256_extracti128_si256(sum, 1));
}

// Starts the schedule of blockA and blockB: W[0..15] + K.
HALVIK_SHA512_AVX2 inline void ScheduleStart(TSha512Schedule& s, const uint8_t* blockA, const uint8_t* blockB,
                                             uint64_t (*out)[80]) {
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                                          0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (int i = 0; i < 8; ++i) {
        const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(blockB + 16 * i),
                                                reinterpret_cast<const __m128i*>(blockA + 16 * i));
        s.X[i] = _mm256_shuffle_epi8(raw, swap);
        StoreWk(out, 2 * i, s.X[i]);
    }
    s.Next = 16;
    s.Out = out;
}

// W[t], W[t+1] of both blocks from the ring x0 .. x7 (oldest to newest pair: x0 holds
// W[t-16], W[t-15]); the new pair replaces x0, which makes it the newest.
[[gnu::always_inline]] HALVIK_SHA512_AVX2 inline void ScheduleTwoWords(__m256i& x0, __m256i x1, __m256i, __m256i,
                                                                        __m256i x4, __m256i x5, __m256i,
                                                                        __m256i x7, uint64_t (*out)[80], int t) {
    const __m256i w15 = _mm256_alignr_epi8(x1, x0, 8);
    const __m256i w7 = _mm256_alignr_epi8(x5, x4, 8);
    const __m256i sigma0 =
        _mm256_xor_si256(_mm256_xor_si256(RotrLanes<1>(w15), RotrLanes<8>(w15)), _mm256_srli_epi64(w15, 7));
    const __m256i sigma1 =
        _mm256_xor_si256(_mm256_xor_si256(RotrLanes<19>(x7), RotrLanes<61>(x7)), _mm256_srli_epi64(x7, 6));
    x0 = _mm256_add_epi64(_mm256_add_epi64(x0, sigma0), _mm256_add_epi64(w7, sigma1));
    StoreWk(out, t, x0);
}

// The same on the ring array, which then moves on by one pair.
[[gnu::always_inline]] HALVIK_SHA512_AVX2 inline void ScheduleTwoWords(__m256i (&x)[8], uint64_t (*out)[80], int t) {
    ScheduleTwoWords(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], out, t);
    const __m256i newest = x[0];
    for (int i = 0; i < 7; ++i) {
        x[i] = x[i + 1];
    }
    x[7] = newest;
}

[[gnu::always_inline]] inline void KeepOrder(uint64_t& v) {
    asm("" : "+r"(v));
}

// One round with the roles named by position (see sha2::Compress). ab carries a ^ b of
// the previous round, which is b ^ c of this one: Maj(a, b, c) = (a & (b ^ c)) ^ (b & c),
// which takes two steps after a.
[[gnu::always_inline]] HALVIK_SHA512_AVX2 inline void Sha512Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d,
                                                                   uint64_t e, uint64_t f, uint64_t g, uint64_t& h,
                                                                   uint64_t wk, uint64_t& ab) {
    // Each value is added as soon as it is ready and the latest one last, so that a round
    // costs four additions' worth of latency on each of the e and a chains; the empty asm
    // statements keep the compiler from reassociating the sums into longer chains.
    uint64_t early = h + wk;
    KeepOrder(early);
    early += (e & f) ^ (~e & g);  // + Ch(e, f, g)
    KeepOrder(early);
    const uint64_t sum1 = std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41);
    const uint64_t t1 = early + sum1;
    d += early;
    KeepOrder(d);
    d += sum1;
    const uint64_t sum0 = std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39);
    uint64_t late = t1 + ((a & ab) ^ (b & c));  // + Maj(a, b, c), ab being b ^ c
    ab = a ^ b;
    KeepOrder(late);
    h = late + sum0;
}

// 80 rounds over one block's W + K. With next, up to two schedule steps of the following
// blocks run per eight rounds, until their schedule is complete.
HALVIK_SHA512_AVX2 void Sha512Rounds(uint64_t* state, const uint64_t (&wk)[80], TSha512Schedule* next) {
    // The ring in named registers for the loop (an array would stay in memory).
    __m256i x0 = _mm256_setzero_si256(), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0, x7 = x0;
    int t = 80;
    if (next != nullptr) {
        x0 = next->X[0], x1 = next->X[1], x2 = next->X[2], x3 = next->X[3];
        x4 = next->X[4], x5 = next->X[5], x6 = next->X[6], x7 = next->X[7];
        t = next->Next;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t ab = b ^ c;
    for (int i = 0; i < 80; i += 8) {
        if (t < 80) {
            ScheduleTwoWords(x0, x1, x2, x3, x4, x5, x6, x7, next->Out, t);
        }
        Sha512Round(a, b, c, d, e, f, g, h, wk[i], ab);
        Sha512Round(h, a, b, c, d, e, f, g, wk[i + 1], ab);
        Sha512Round(g, h, a, b, c, d, e, f, wk[i + 2], ab);
        Sha512Round(f, g, h, a, b, c, d, e, wk[i + 3], ab);
        if (t < 80) {
            ScheduleTwoWords(x1, x2, x3, x4, x5, x6, x7, x0, next->Out, t + 2);
            // Oldest to newest the ring is now x2 .. x7, x0, x1: rename it back.
            const __m256i n0 = x0, n1 = x1;
            x0 = x2, x1 = x3, x2 = x4, x3 = x5, x4 = x6, x5 = x7, x6 = n0, x7 = n1;
            t += 4;
        }
        Sha512Round(e, f, g, h, a, b, c, d, wk[i + 4], ab);
        Sha512Round(d, e, f, g, h, a, b, c, wk[i + 5], ab);
        Sha512Round(c, d, e, f, g, h, a, b, wk[i + 6], ab);
        Sha512Round(b, c, d, e, f, g, h, a, wk[i + 7], ab);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    if (next != nullptr) {
        next->X[0] = x0, next->X[1] = x1, next->X[2] = x2, next->X[3] = x3;
        next->X[4] = x4, next->X[5] = x5, next->X[6] = x6, next->X[7] = x7;
        next->Next = t;
    }
}

// Blocks go in pairs (an odd last block is scheduled in both halves; the copy is not
// used). The first pair is scheduled on its own, every later one during the rounds of
// the pair before it.
HALVIK_SHA512_AVX2 void CompressAvx2(uint64_t* state, const uint8_t* data, size_t count) {
    alignas(32) uint64_t wk[2][2][80];
    const bool usedBoth = count > 2;
    TSha512Schedule schedule;
    ScheduleStart(schedule, data, count >= 2 ? data + 128 : data, wk[0]);
    for (int t = 16; t < 80; t += 2) {
        ScheduleTwoWords(schedule.X, schedule.Out, t);
    }
    int current = 0;
    while (count > 0) {
        const size_t inPair = count >= 2 ? 2 : 1;
        const uint8_t* following = data + 128 * inPair;
        const size_t left = count - inPair;
        TSha512Schedule* next = nullptr;
        if (left > 0) {
            ScheduleStart(schedule, following, left >= 2 ? following + 128 : following, wk[current ^ 1]);
            next = &schedule;
        }
        Sha512Rounds(state, wk[current][0], next);
        if (inPair == 2) {
            Sha512Rounds(state, wk[current][1], next);
        }
        data = following;
        count = left;
        current ^= 1;
    }
    SecureWipe(wk, usedBoth ? sizeof(wk) : sizeof(wk[0]));
    SecureWipe(schedule.X, sizeof(schedule.X));
}

}  // namespace

THash_SHA2_512::THash_SHA2_512() : TBlockHash(128) {
    THash_SHA2_512::Initialize();
}

THash_SHA2_512::~THash_SHA2_512() {
    SecureWipe(FState.data(), sizeof(FState));
}

void THash_SHA2_512::Initialize() {
    ResetBuffer();
    std::memcpy(FState.data(), Sha512Init, sizeof(Sha512Init));
}

std::unique_ptr<THashAlgorithm> THash_SHA2_512::CreateNew() const {
    return std::make_unique<THash_SHA2_512>();
}
std::unique_ptr<THashAlgorithm> THash_SHA2_512::Clone() const {
    return std::make_unique<THash_SHA2_512>(*this);
}

void THash_SHA2_512::CompressBlocks(const uint8_t* data, size_t count) {
    const TCpuFeatures cpu = CpuFeatures();
    // A lone block (short messages, the final padding) gains nothing from a schedule
    // made ahead: the portable rounds take it.
    if (cpu.HasAvx2 && cpu.HasBmi2 && count >= 2) {
        CompressAvx2(FState.data(), data, count);
        return;
    }
    sha2::Compress<TSha512Traits>(FState.data(), data, count);
}

void THash_SHA2_512::HashFinal(std::span<uint8_t> digest) {
    PadWithLength(true, 16);
    uint8_t out[64];
    for (size_t i = 0; i < 8; ++i) {
        StoreBE64(out + 8 * i, FState[i]);
    }
    std::memcpy(digest.data(), out, digest.size());
}

THash_SHA2_384::THash_SHA2_384() {
    THash_SHA2_384::Initialize();
}

void THash_SHA2_384::Initialize() {
    ResetBuffer();
    std::memcpy(FState.data(), Sha384Init, sizeof(Sha384Init));
}

std::unique_ptr<THashAlgorithm> THash_SHA2_384::CreateNew() const {
    return std::make_unique<THash_SHA2_384>();
}
std::unique_ptr<THashAlgorithm> THash_SHA2_384::Clone() const {
    return std::make_unique<THash_SHA2_384>(*this);
}

// ---- BLAKE2b ----------------------------------------------------------------------

namespace {

constexpr uint8_t Blake2bSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

}  // namespace

THash_Blake2b::THash_Blake2b() {
    Initialize();
}

THash_Blake2b::~THash_Blake2b() {
    SecureWipe(FState.data(), sizeof(FState));
    SecureWipe(FBuffer);
}

void THash_Blake2b::Initialize() {
    std::memcpy(FState.data(), Sha512Init, sizeof(Sha512Init));
    // Parameter block: digest length, no key, fan-out 1, depth 1.
    FState[0] ^= 0x01010000u ^ static_cast<uint64_t>(FDigestLength);
    SecureWipe(FBuffer);
    FBuffered = 0;
    FT0 = 0;
    FT1 = 0;
}

std::unique_ptr<THashAlgorithm> THash_Blake2b::CreateNew() const {
    return std::make_unique<THash_Blake2b>();
}
std::unique_ptr<THashAlgorithm> THash_Blake2b::Clone() const {
    return std::make_unique<THash_Blake2b>(*this);
}

void THash_Blake2b::SetHashSize(size_t lengthInBytes) {
    if (lengthInBytes < 1 || lengthInBytes > 64) {
        throw Exception(std::string(scconsts::SInvalidInputArgs));
    }
    FDigestLength = lengthInBytes;
    Initialize();
}

void THash_Blake2b::SetKey(std::span<const uint8_t> key) {
    if (key.size() > 64) {
        throw Exception(std::string(scconsts::SInvalidInputArgs));
    }
    if (key.empty()) {
        return;
    }
    FState[0] ^= static_cast<uint64_t>(key.size()) << 8;
    std::memset(FBuffer.data(), 0, FBuffer.size());
    std::memcpy(FBuffer.data(), key.data(), key.size());
    FBuffered = 128;
}

void THash_Blake2b::Compress(const uint8_t* block, bool isLast) {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = LoadLE64(block + 8 * i);
    }
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = FState[i];
        v[i + 8] = Sha512Init[i];
    }
    v[12] ^= FT0;
    v[13] ^= FT1;
    if (isLast) {
        v[14] = ~v[14];
    }
    auto g = [&v](int a, int b, int c, int d, uint64_t x, uint64_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = Rotr64(v[d] ^ v[a], 32);
        v[c] = v[c] + v[d];
        v[b] = Rotr64(v[b] ^ v[c], 24);
        v[a] = v[a] + v[b] + y;
        v[d] = Rotr64(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = Rotr64(v[b] ^ v[c], 63);
    };
    for (int r = 0; r < 12; ++r) {
        const uint8_t* s = Blake2bSigma[r];
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) {
        FState[i] ^= v[i] ^ v[i + 8];
    }
}

void THash_Blake2b::HashCore(std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t count = data.size();
    while (count > 0) {
        if (FBuffered == 128) {
            // The final block must stay buffered, so a full buffer is only compressed
            // once more input arrives.
            FT0 += 128;
            if (FT0 < 128) {
                ++FT1;
            }
            Compress(FBuffer.data(), false);
            FBuffered = 0;
        }
        const size_t take = std::min(count, 128 - FBuffered);
        std::memcpy(FBuffer.data() + FBuffered, p, take);
        FBuffered += take;
        p += take;
        count -= take;
    }
}

void THash_Blake2b::HashFinal(std::span<uint8_t> digest) {
    FT0 += FBuffered;
    if (FT0 < FBuffered) {
        ++FT1;
    }
    std::memset(FBuffer.data() + FBuffered, 0, 128 - FBuffered);
    Compress(FBuffer.data(), true);
    uint8_t out[64];
    for (int i = 0; i < 8; ++i) {
        StoreLE64(out + 8 * i, FState[i]);
    }
    std::memcpy(digest.data(), out, digest.size());
    SecureWipe(out, sizeof(out));
}

}  // namespace halvik
