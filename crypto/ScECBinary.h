#pragma once

// Elliptic-curve arithmetic over the binary fields GF(2^m) of the named-curve table (the
// sect curves, y^2 + xy = x^3 + a x^2 + b), behind the group interface of the prime
// curves (crypto/ScECPrime.h): the same byte conventions, one immutable group per curve
// and process, all operations const.
//
// The products by a secret scalar (MulBase, Mul, Sign) run in constant time: a López-Dahab
// Montgomery ladder over a scalar of fixed length with y-recovery, carry-less products
// that never branch on data (PCLMULQDQ where the CPU has it, a portable kernel otherwise),
// reduction by the fixed trinomial or pentanomial, and inversion by a fixed exponentiation
// chain. IsOnCurve also requires n Q = infinity: the cofactors are 2 and 4, and a point
// outside the subgroup of G would leak the secret scalar modulo the cofactor.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/ScECPrime.h"

namespace halvik {

// The group of a sect curve of the table; nullptr for every other curve.
const TScECPrimeGroup* ECBinaryGroup(TScECName curve);

namespace gf2m {

// The carry-less product of two words (low and high word). The portable kernel: integer
// products of operands with holes between their bits, no branch or index on the values.
void ClmulPortable(uint64_t a, uint64_t b, uint64_t& low, uint64_t& high);
// The same with PCLMULQDQ; false (and nothing written) when the CPU lacks it.
bool ClmulHardware(uint64_t a, uint64_t b, uint64_t& low, uint64_t& high);

// Field products and inverses of a sect curve's field (FieldSize() big-endian bytes each,
// degree below m), for the known-answer tests. False for a curve that is no sect curve.
bool FieldMul(TScECName curve, std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t> out);
bool FieldInv(TScECName curve, std::span<const uint8_t> a, std::span<uint8_t> out);

}  // namespace gf2m

}  // namespace halvik
