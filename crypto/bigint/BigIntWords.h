#pragma once

// Word kernels of the big-integer arithmetic: addition, subtraction, multiplication
// (schoolbook, squaring, Karatsuba), division, shifts, Montgomery reduction and
// constant-time selection over little-endian arrays of 64-bit words.
//
// The kernels know nothing of signs, value objects or errors: callers pass arrays and
// lengths, own every buffer and hand in the scratch space a kernel needs (so that no
// kernel allocates and concurrent callers never share state). Unless a function says
// otherwise, output arrays must not overlap the inputs.
//
// Constant time: the add, subtract, multiply, square, Montgomery and select kernels have
// no branch and no memory index that depends on word values, only on lengths. Division,
// comparison and the shifts are variable time and are used on public values only.

#include <cstddef>
#include <cstdint>

namespace halvik {

using TWord = uint64_t;
inline constexpr unsigned WordBits = 64;

// Operands of at least this many words are multiplied by Karatsuba's method.
inline constexpr size_t KaratsubaThreshold = 48;

// Number of words without leading zero words (0 for an all-zero array).
size_t WordsSignificant(const TWord* a, size_t n);

// r[0..n) = a[0..n) + b[0..n); returns the carry (0 or 1). r may alias a or b.
TWord WordsAddN(TWord* r, const TWord* a, const TWord* b, size_t n);
// r[0..n) = a[0..n) - b[0..n); returns the borrow (0 or 1). r may alias a or b.
TWord WordsSubN(TWord* r, const TWord* a, const TWord* b, size_t n);
// r[0..na) = a[0..na) + b[0..nb) with na >= nb; returns the carry. r may alias a.
TWord WordsAdd(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb);
// r[0..na) = a[0..na) - b[0..nb) with na >= nb; returns the borrow. r may alias a.
TWord WordsSub(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb);
// Adds the single word w into r[0..n); returns the carry out of the top word.
TWord WordsAddWord(TWord* r, size_t n, TWord w);

// Compares a[0..na) with b[0..nb) as unsigned numbers (leading zeros allowed): -1, 0, 1.
int WordsCompare(const TWord* a, size_t na, const TWord* b, size_t nb);

// r[0..n) = a[0..n) * w; returns the high word. r may alias a.
TWord WordsMulWord(TWord* r, const TWord* a, size_t n, TWord w);
// r[0..n) += a[0..n) * w; returns the carry word out of r[n-1].
TWord WordsMulAddWord(TWord* r, const TWord* a, size_t n, TWord w);

// Scratch words that WordsMul and WordsSqr need for operands of these lengths.
size_t WordsMulScratchSize(size_t na, size_t nb);
// r[0..na+nb) = a * b. Karatsuba above the threshold; scratch holds
// WordsMulScratchSize(na, nb) words. na, nb >= 1.
void WordsMul(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb, TWord* scratch);
// r[0..2n) = a * a; scratch holds WordsMulScratchSize(n, n) words. n >= 1.
void WordsSqr(TWord* r, const TWord* a, size_t n, TWord* scratch);

// r[0..n) = a[0..n) << bits (bits < 64); returns the bits shifted out. r may alias a.
TWord WordsShiftLeft(TWord* r, const TWord* a, size_t n, unsigned bits);
// r[0..n) = a[0..n) >> bits (bits < 64); returns the bits shifted out, in the top of the
// word. r may alias a.
TWord WordsShiftRight(TWord* r, const TWord* a, size_t n, unsigned bits);

// q[0..n) = a[0..n) / d, returns a mod d. d != 0. q may alias a.
TWord WordsDivWord(TWord* q, const TWord* a, size_t n, TWord d);
// Remainder of a[0..n) by d without the quotient. d != 0.
TWord WordsModWord(const TWord* a, size_t n, TWord d);

// Scratch words that WordsDivRem needs.
size_t WordsDivScratchSize(size_t na, size_t nd);
// Knuth's long division: q[0..na-nd+1) = a / d and r[0..nd) = a mod d, for na >= nd >= 1
// and d[nd-1] != 0. q may be null when only the remainder is wanted. scratch holds
// WordsDivScratchSize(na, nd) words.
void WordsDivRem(TWord* q, TWord* r, const TWord* a, size_t na, const TWord* d, size_t nd,
                 TWord* scratch);

// -n0^-1 mod 2^64 for an odd n0: the factor of Montgomery reduction.
TWord MontgomeryFactor(TWord n0);
// Montgomery reduction: r[0..k) = t * 2^(-64k) mod n for t[0..2k) < n * 2^(64k), with n odd
// and k words long. t is overwritten. Constant time; r may alias neither t nor n.
void MontgomeryReduce(TWord* r, TWord* t, const TWord* n, size_t k, TWord factor);
// Scratch words of MontgomeryMul and MontgomerySqr for a k-word modulus.
size_t MontgomeryScratchSize(size_t k);
// r = a * b * 2^(-64k) mod n for a, b < n (k words each). r may alias a or b.
void MontgomeryMul(TWord* r, const TWord* a, const TWord* b, const TWord* n, size_t k,
                   TWord factor, TWord* scratch);
// r = a * a * 2^(-64k) mod n. r may alias a.
void MontgomerySqr(TWord* r, const TWord* a, const TWord* n, size_t k, TWord factor,
                   TWord* scratch);

// The Montgomery product and square with the kernel this CPU runs best, chosen once by the
// caller: an exponentiation calls them over a thousand times. Same contracts as above.
struct TMontgomeryKernels {
    void (*Mul)(TWord* r, const TWord* a, const TWord* b, const TWord* n, size_t k, TWord factor,
                TWord* scratch);
    void (*Sqr)(TWord* r, const TWord* a, const TWord* n, size_t k, TWord factor,
                TWord* scratch);
};
TMontgomeryKernels MontgomeryKernels();

// All ones when x is zero, else zero; without a branch.
inline TWord WordIsZeroMask(TWord x) {
    return static_cast<TWord>(0) - (((x | (static_cast<TWord>(0) - x)) >> 63) ^ 1);
}
// Copies entry `index` of a table of `entries` rows of `width` words into r, reading every
// row so that neither the branch pattern nor the memory access depends on index.
void WordsSelect(TWord* r, const TWord* table, size_t entries, size_t width, size_t index);

// Carry-less (GF(2)[x]) product of two words: {low, high}. Constant time.
void WordClmul(TWord a, TWord b, TWord& low, TWord& high);
// Carry-less product r[0..na+nb) = a * b over GF(2)[x]; uses the carry-less multiply
// instruction when CpuFeatures() reports it.
void WordsClmul(TWord* r, const TWord* a, size_t na, const TWord* b, size_t nb);
// Carry-less square: r[0..2n) = a^2 over GF(2)[x] (bit i goes to bit 2i).
void WordsClsqr(TWord* r, const TWord* a, size_t n);

}  // namespace halvik
