// SHA-1, SHA-224 and SHA-256 of FIPS 180-4. The compression functions use the SHA
// instructions when the CPU has them and a portable unrolled form otherwise.
#include "crypto/hash/ScHash.h"

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/hash/ScHashSHA2Core.h"
#include "crypto/SecureMemory.h"

namespace halvik {

namespace {

inline uint32_t Rotl32(uint32_t v, int n) {
    return std::rotl(v, n);
}

// Plain C++ path, used when the CPU lacks the SHA instructions. It must leave the same state as
// Sha1ShaNi for the same input, since CompressBlocks picks either one.
void Sha1Portable(uint32_t* state, const uint8_t* data, size_t count) {
    for (size_t b = 0; b < count; ++b, data += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBE32(data + 4 * i);
        }
        // Expands the 16 message words to 80. The furthest look back is 16 words, so w[16] is
        // built from w[13], w[8], w[2] and w[0].
        for (int i = 16; i < 80; ++i) {
            w[i] = Rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        }
        uint32_t a = state[0], bb = state[1], c = state[2], d = state[3], e = state[4];
        // Captures the working variables by reference and shifts them down one role per round. t
        // must be computed first, because it needs the old a and e.
        auto step = [&](uint32_t f, uint32_t k, uint32_t wi) {
            const uint32_t t = Rotl32(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = Rotl32(bb, 30);
            bb = a;
            a = t;
        };
        for (int i = 0; i < 20; ++i) {
            // Choice function for the first twenty rounds: bits of bb select between c and d.
            step((bb & c) | (~bb & d), 0x5a827999u, w[i]);
        }
        for (int i = 20; i < 40; ++i) {
            step(bb ^ c ^ d, 0x6ed9eba1u, w[i]);
        }
        for (int i = 40; i < 60; ++i) {
            // Majority of the three words; the two groups of rounds on either side use plain
            // parity.
            step((bb & c) | (bb & d) | (c & d), 0x8f1bbcdcu, w[i]);
        }
        for (int i = 60; i < 80; ++i) {
            step(bb ^ c ^ d, 0xca62c1d6u, w[i]);
        }
        state[0] += a;
        state[1] += bb;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// Four SHA-1 rounds (group G of 20) with the SHA instructions. G is a template
// argument so that every index below is a constant and the message words and the two
// E values stay in registers.
template <int G>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void Sha1Group(__m128i& abcd,
                                                                                 __m128i (&e)[2],
                                                                                 __m128i (&msg)[4]) {
    if constexpr (G >= 4) {
        // w[t] = rol1(w[t-3] ^ w[t-8] ^ w[t-14] ^ w[t-16]), four lanes at a time.
        msg[G & 3] = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(msg[G & 3], msg[(G + 1) & 3]), msg[(G + 2) & 3]),
            msg[(G + 3) & 3]);
    }
    // The first group takes E straight from the state, so the message is simply added. Later
    // groups derive E from an earlier A, which sha1nexte rotates by 30 before adding the message
    // words.
    if constexpr (G == 0) {
        e[0] = _mm_add_epi32(e[0], msg[0]);
    } else {
        e[G & 1] = _mm_sha1nexte_epu32(e[G & 1], msg[G & 3]);
    }
    // Saved before the rounds overwrite it: the top lane of this value supplies E for the next
    // group. The two slots alternate by the parity of G.
    e[(G + 1) & 1] = abcd;
    // The last operand selects the round function and constant, changing every five groups: group
    // 4 (rounds 16 to 19) uses 0, group 5 (rounds 20 to 23) uses 1.
    abcd = _mm_sha1rnds4_epu32(abcd, e[G & 1], G / 5);
}

// The comma fold expands to one call per index, evaluated left to right, which the rounds depend
// on.
template <int... G>
__attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline void Sha1Groups(
    std::integer_sequence<int, G...>, __m128i& abcd, __m128i (&e)[2], __m128i (&msg)[4]) {
    (Sha1Group<G>(abcd, e, msg), ...);
}

// May run only on a CPU with the SHA, SSE4.1 and SSSE3 instructions; CompressBlocks checks
// HasShaNi before calling it.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1ShaNi(uint32_t* state, const uint8_t* data,
                                                           size_t count) {
    // Reverses all 16 bytes, which both converts the words from big-endian and puts the first word
    // in the top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1B reverses the four lanes so that state[0] is at the top; the same shuffle undoes it when
    // the state is stored.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // E occupies the top lane alone, with zeros below so that adding the first message words
    // leaves the other three unchanged.
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (size_t b = 0; b < count; ++b, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i) {
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
        }
        // Slot 0 holds the E for group 0. Slot 1 is overwritten by that group before it is read.
        __m128i e[2] = {e0, abcd};
        Sha1Groups(std::make_integer_sequence<int, 20>{}, abcd, e, msg);
        // After group 19, e[0] holds the state from before the last four rounds. Rotating its A
        // gives the final E, and the same instruction adds the E saved at the start of the block.
        e0 = _mm_sha1nexte_epu32(e[0], eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

constexpr uint32_t Sha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Parameters for sha2::Compress. In the small sigmas the third amount is a shift, not a rotation,
// so the order of the entries matters.
struct TSha256Traits {
    using Word = uint32_t;
    static constexpr size_t Rounds = 64;
    static constexpr const uint32_t* K = Sha256K;
    static constexpr int BigSigma0[3] = {2, 13, 22};
    static constexpr int BigSigma1[3] = {6, 11, 25};
    static constexpr int SmallSigma0[3] = {7, 18, 3};
    static constexpr int SmallSigma1[3] = {17, 19, 10};
};

void Sha256Portable(uint32_t* state, const uint8_t* data, size_t count) {
    sha2::Compress<TSha256Traits>(state, data, count);
}

// Keeps the eight state words in two registers in the ABEF and CDGH arrangement that sha256rnds2
// works on, converting once before the first block and once after the last. The CPU requirement is
// that of Sha1ShaNi.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256ShaNi(uint32_t* state, const uint8_t* data,
                                                             size_t count) {
    // Swaps the bytes within each 32-bit word but leaves the word order alone, unlike the mask for
    // SHA-1.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // Lane notes here read from the highest lane down: this load gives CDAB, and the next one
    // gives EFGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (size_t b = 0; b < count; ++b, data += 64) {
        const __m128i abefSave = state0;
        const __m128i cdghSave = state1;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i) {
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
        }
        // Sixteen groups of four rounds. msg is a ring of the last sixteen schedule words, indexed
        // modulo 4; the first four groups use the message as loaded.
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                // w[t] needs w[t-16], w[t-15], w[t-7] and w[t-2]. msg1 covers the first two, the
                // alignr picks w[t-7] to w[t-4] across two registers, and msg2 adds the w[t-2]
                // term, including for lanes that depend on words produced in the same step.
                msg[g & 3] = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(msg[g & 3], msg[(g + 1) & 3]),
                                  _mm_alignr_epi8(msg[(g + 3) & 3], msg[(g + 2) & 3], 4)),
                    msg[(g + 3) & 3]);
            }
            __m128i k =
                _mm_add_epi32(msg[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(Sha256K + 4 * g)));
            // Two rounds per instruction, and the result becomes the new ABEF while the old ABEF
            // serves as CDGH. Writing alternately to state1 and state0 follows that exchange
            // without any moves.
            state1 = _mm_sha256rnds2_epu32(state1, state0, k);
            // sha256rnds2 reads its two round inputs from the low half, so the upper pair is
            // brought down for the second half of the group.
            k = _mm_shuffle_epi32(k, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, k);
        }
        // The registers kept their ABEF and CDGH order through the rounds, so the saved values
        // line up lane by lane.
        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
    }
    // Undoes the arrangement made before the loop, so that the state is stored in plain A to H
    // order and the portable code could continue from it.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

}  // namespace

// ---- SHA-1 ------------------------------------------------------------------------

THash_SHA1::THash_SHA1() : TBlockHash(64) {
    Initialize();
}

THash_SHA1::~THash_SHA1() {
    SecureWipe(FState.data(), sizeof(FState));
}

void THash_SHA1::Initialize() {
    ResetBuffer();
    FState = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
}

std::unique_ptr<THashAlgorithm> THash_SHA1::CreateNew() const {
    return std::make_unique<THash_SHA1>();
}
// Carries over the state as it stands, including a partly absorbed message.
std::unique_ptr<THashAlgorithm> THash_SHA1::Clone() const {
    return std::make_unique<THash_SHA1>(*this);
}

// The CPU is checked on each call. Both paths use the same FState layout, so the choice has no
// effect on the digest.
void THash_SHA1::CompressBlocks(const uint8_t* data, size_t count) {
    if (CpuFeatures().HasShaNi) {
        Sha1ShaNi(FState.data(), data, count);
    } else {
        Sha1Portable(FState.data(), data, count);
    }
}

// Padding first, since it compresses the last block or two into FState. SHA-1 stores both the bit
// count and the output words in big-endian order.
void THash_SHA1::HashFinal(std::span<uint8_t> digest) {
    PadWithLength(true, 8);
    uint8_t out[20];
    for (size_t i = 0; i < 5; ++i) {
        StoreBE32(out + 4 * i, FState[i]);
    }
    // The span's size decides how much is copied; it must not exceed the 20 bytes of out.
    std::memcpy(digest.data(), out, digest.size());
}

// ---- SHA-256 and SHA-224 ----------------------------------------------------------

THash_SHA2_256::THash_SHA2_256() : TBlockHash(64) {
    // Named with its class because a virtual call made in a constructor does not reach a derived
    // override anyway. THash_SHA2_224 therefore calls its own version again.
    THash_SHA2_256::Initialize();
}

THash_SHA2_256::~THash_SHA2_256() {
    SecureWipe(FState.data(), sizeof(FState));
}

void THash_SHA2_256::Initialize() {
    ResetBuffer();
    FState = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
              0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
}

std::unique_ptr<THashAlgorithm> THash_SHA2_256::CreateNew() const {
    return std::make_unique<THash_SHA2_256>();
}
std::unique_ptr<THashAlgorithm> THash_SHA2_256::Clone() const {
    return std::make_unique<THash_SHA2_256>(*this);
}

// Passes all blocks in one call, so the conversion of the state in Sha256ShaNi is paid once per
// call and not once per block.
void THash_SHA2_256::CompressBlocks(const uint8_t* data, size_t count) {
    if (CpuFeatures().HasShaNi) {
        Sha256ShaNi(FState.data(), data, count);
    } else {
        Sha256Portable(FState.data(), data, count);
    }
}

void THash_SHA2_256::HashFinal(std::span<uint8_t> digest) {
    PadWithLength(true, 8);
    uint8_t out[32];
    for (size_t i = 0; i < 8; ++i) {
        StoreBE32(out + 4 * i, FState[i]);
    }
    // Copies the leading bytes only as far as the span reaches. A 28-byte span takes the first
    // seven words, which is the SHA-224 digest if the state began from the SHA-224 values.
    std::memcpy(digest.data(), out, digest.size());
}

THash_SHA2_224::THash_SHA2_224() {
    THash_SHA2_224::Initialize();
}

// SHA-224 uses the SHA-256 rounds and differs in these starting words and in the shorter output.
// Loading them replaces whatever state was there, so it has to happen before the first input.
void THash_SHA2_224::Initialize() {
    ResetBuffer();
    FState = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
              0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
}

std::unique_ptr<THashAlgorithm> THash_SHA2_224::CreateNew() const {
    return std::make_unique<THash_SHA2_224>();
}
std::unique_ptr<THashAlgorithm> THash_SHA2_224::Clone() const {
    return std::make_unique<THash_SHA2_224>(*this);
}

}  // namespace halvik
