#pragma once

// Elliptic-curve arithmetic over the prime fields of the named-curve table (the secp
// curves): point checks, scalar multiplication, ECDH and ECDSA over fixed-width field
// elements in Montgomery form.
//
// Every curve has one immutable group object per process, built on first use (with the
// comb table of its base point); all operations are const and keep their temporaries on
// the stack, so one group serves any number of threads.
//
// Values cross this interface as big-endian bytes: scalars are OrderSize() bytes, field
// elements (point coordinates) FieldSize() bytes. The products by a secret scalar
// (MulBase, Mul, Sign) run in constant time: complete addition formulas, a fixed-length
// window recoding with masked table selection, and inversions by Fermat's theorem.
// Verify works on public values only.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/ScUtils.h"

namespace halvik {

class TScECPrimeGroup {
public:
    // The group of a prime-field curve of the table; nullptr for x25519 and the binary
    // curves (whose groups, behind this same interface, come from crypto/ScECBinary.h).
    static const TScECPrimeGroup* Get(TScECName curve);

    virtual ~TScECPrimeGroup() = default;

    TScECName Curve() const { return FCurve; }
    size_t FieldSize() const { return FFieldSize; }
    size_t OrderSize() const { return FOrderSize; }
    size_t OrderBits() const { return FOrderBits; }

    // True when scalar (OrderSize() bytes) lies in [1, n - 1]. Constant time.
    virtual bool IsValidScalar(std::span<const uint8_t> scalar) const = 0;
    // True when x, y (FieldSize() bytes each) are below p and satisfy the curve equation.
    virtual bool IsOnCurve(std::span<const uint8_t> x, std::span<const uint8_t> y) const = 0;

    // x, y := scalar * G. False (and x, y untouched) when the product is infinity, which
    // for a valid scalar never happens.
    virtual bool MulBase(std::span<const uint8_t> scalar, std::span<uint8_t> x,
                         std::span<uint8_t> y) const = 0;
    // x, y := scalar * (px, py); the point must be on the curve (IsOnCurve). False when
    // the product is infinity.
    virtual bool Mul(std::span<const uint8_t> px, std::span<const uint8_t> py,
                     std::span<const uint8_t> scalar, std::span<uint8_t> x,
                     std::span<uint8_t> y) const = 0;

    // ECDSA with private scalar d, nonce k (both in [1, n - 1]) and the digest, of which
    // the leftmost OrderBits() bits are taken (SEC 1, 4.1.3). r and s are OrderSize()
    // bytes. False when r or s comes out 0 (the caller draws another nonce).
    virtual bool Sign(std::span<const uint8_t> d, std::span<const uint8_t> k,
                      std::span<const uint8_t> digest, std::span<uint8_t> r,
                      std::span<uint8_t> s) const = 0;
    // True when (r, s) (any length each, big-endian) signs the digest under the public
    // point (px, py), which must be on the curve. False for r or s outside [1, n - 1].
    virtual bool Verify(std::span<const uint8_t> px, std::span<const uint8_t> py,
                        std::span<const uint8_t> digest, std::span<const uint8_t> r,
                        std::span<const uint8_t> s) const = 0;

protected:
    TScECPrimeGroup(TScECName curve, size_t fieldSize, size_t orderSize, size_t orderBits)
        : FCurve(curve), FFieldSize(fieldSize), FOrderSize(orderSize), FOrderBits(orderBits) {}

private:
    TScECName FCurve;
    size_t FFieldSize;
    size_t FOrderSize;
    size_t FOrderBits;
};

}  // namespace halvik
