#pragma once

// The SHA-2 compression function of FIPS 180-4 section 6.2/6.4, shared by SHA-256 and
// SHA-512: they differ only in word size, round count, round constants and the
// rotation amounts of the sigma functions, which the traits carry. Used by the hash
// modules only; the template keeps every amount a compile-time constant.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/ByteOrder.h"

namespace halvik::sha2 {

// Traits: Word, Rounds, K (Rounds constants), and the amounts of FIPS 180-4 4.1.2/4.1.3:
// BigSigma0/BigSigma1 (three rotations each), SmallSigma0/SmallSigma1 (two rotations,
// then a shift).
template <typename Traits>
void Compress(typename Traits::Word* state, const uint8_t* data, size_t count) {
    using Word = typename Traits::Word;
    constexpr size_t Rounds = Traits::Rounds;
    constexpr size_t WordBytes = sizeof(Word);
    constexpr auto& S0 = Traits::BigSigma0;
    constexpr auto& S1 = Traits::BigSigma1;
    constexpr auto& s0 = Traits::SmallSigma0;
    constexpr auto& s1 = Traits::SmallSigma1;
    // One round with the working variables named by position: the eight roles rotate by
    // unrolling eight rounds, so no value is moved between registers.
    auto round = [](Word a, Word b, Word c, Word& d, Word e, Word f, Word g, Word& h, Word kw) {
        const Word sum1 = std::rotr(e, S1[0]) ^ std::rotr(e, S1[1]) ^ std::rotr(e, S1[2]);
        const Word ch = g ^ (e & (f ^ g));
        const Word t1 = h + sum1 + ch + kw;
        const Word sum0 = std::rotr(a, S0[0]) ^ std::rotr(a, S0[1]) ^ std::rotr(a, S0[2]);
        const Word maj = (a & b) | (c & (a | b));
        d += t1;
        h = t1 + sum0 + maj;
    };
    for (size_t b = 0; b < count; ++b, data += 16 * WordBytes) {
        Word w[16];
        for (size_t i = 0; i < 16; ++i) {
            if constexpr (WordBytes == 4) {
                w[i] = LoadBE32(data + 4 * i);
            } else {
                w[i] = LoadBE64(data + 8 * i);
            }
        }
        Word a = state[0], bb = state[1], c = state[2], d = state[3];
        Word e = state[4], f = state[5], g = state[6], h = state[7];
        for (size_t i = 0; i < Rounds; i += 8) {
            if (i >= 16) {
                // The next sixteen schedule words, in place in the ring of sixteen.
                for (size_t j = i; j < i + 8; ++j) {
                    const Word x = w[(j - 15) & 15];
                    const Word y = w[(j - 2) & 15];
                    const Word sigma0 = std::rotr(x, s0[0]) ^ std::rotr(x, s0[1]) ^ (x >> s0[2]);
                    const Word sigma1 = std::rotr(y, s1[0]) ^ std::rotr(y, s1[1]) ^ (y >> s1[2]);
                    w[j & 15] += sigma0 + w[(j - 7) & 15] + sigma1;
                }
            }
            round(a, bb, c, d, e, f, g, h, Traits::K[i] + w[i & 15]);
            round(h, a, bb, c, d, e, f, g, Traits::K[i + 1] + w[(i + 1) & 15]);
            round(g, h, a, bb, c, d, e, f, Traits::K[i + 2] + w[(i + 2) & 15]);
            round(f, g, h, a, bb, c, d, e, Traits::K[i + 3] + w[(i + 3) & 15]);
            round(e, f, g, h, a, bb, c, d, Traits::K[i + 4] + w[(i + 4) & 15]);
            round(d, e, f, g, h, a, bb, c, Traits::K[i + 5] + w[(i + 5) & 15]);
            round(c, d, e, f, g, h, a, bb, Traits::K[i + 6] + w[(i + 6) & 15]);
            round(bb, c, d, e, f, g, h, a, Traits::K[i + 7] + w[(i + 7) & 15]);
        }
        state[0] += a;
        state[1] += bb;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace halvik::sha2
