#include "crypto/ScECBinary.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/ScCipherSuites.h"
#include "crypto/ScConstantTime.h"
#include "crypto/ScCpuFeatures.h"
#include "crypto/ScECWords.h"
#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"

// Field elements are N 64-bit words, little-endian, in the polynomial basis: bit i is the
// coefficient of z^i, every element of degree below m. Points in the ladder are x-only
// López-Dahab projective (X : Z), x = X/Z, infinity (X : 0). The ladder keeps the pair
// (j P, (j + 1) P), whose difference is P; its addition and doubling (López and Dahab,
// "Fast multiplication on elliptic curves over GF(2^m) without precomputation", 1999) hold
// for every j when P has odd order and x(P) != 0, infinity included, so no step depends on
// the points. The affine formulas below serve verification only (public values).

namespace halvik {

namespace {

using namespace ecwords;

// --- carry-less products ---------------------------------------------------------------------

// The low word of the carry-less product. Each operand is cut into four parts with three
// zero bits between their bits; in an integer product of two parts, the sum landing on a
// kept bit has at most 16 terms, whose carries reach only the holes or beyond bit 63.
inline TWord ClmulLow(TWord x, TWord y) {
    constexpr TWord m0 = 0x1111111111111111, m1 = 0x2222222222222222, m2 = 0x4444444444444444,
                    m3 = 0x8888888888888888;
    const TWord x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const TWord y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    TWord z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    TWord z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    TWord z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    TWord z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline TWord ReverseBits(TWord x) {
    x = ((x >> 1) & 0x5555555555555555) | ((x & 0x5555555555555555) << 1);
    x = ((x >> 2) & 0x3333333333333333) | ((x & 0x3333333333333333) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0F) | ((x & 0x0F0F0F0F0F0F0F0F) << 4);
    return __builtin_bswap64(x);
}

// The high word from the low word of the bit-reversed operands: reversal maps bit k of
// the 127-bit product to bit 126 - k.
inline void ClmulWord(TWord a, TWord b, TWord& low, TWord& high) {
    low = ClmulLow(a, b);
    high = ReverseBits(ClmulLow(ReverseBits(a), ReverseBits(b))) >> 1;
}

using TMulWide = void (*)(TWord* r, const TWord* a, const TWord* b);

// r (2N words) := a b, schoolbook.
template <size_t N>
void MulWidePortable(TWord* r, const TWord* a, const TWord* b) {
    for (size_t i = 0; i < 2 * N; ++i) {
        r[i] = 0;
    }
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < N; ++j) {
            TWord low, high;
            ClmulWord(a[i], b[j], low, high);
            r[i + j] ^= low;
            r[i + j + 1] ^= high;
        }
    }
}

#if defined(__x86_64__)
template <size_t N>
__attribute__((target("pclmul,sse2"))) void MulWideClmul(TWord* r, const TWord* a, const TWord* b) {
    for (size_t i = 0; i < 2 * N; ++i) {
        r[i] = 0;
    }
    for (size_t i = 0; i < N; ++i) {
        const __m128i ai = _mm_cvtsi64_si128(static_cast<long long>(a[i]));
        for (size_t j = 0; j < N; ++j) {
            const __m128i p = _mm_clmulepi64_si128(ai, _mm_cvtsi64_si128(static_cast<long long>(b[j])), 0x00);
            r[i + j] ^= static_cast<TWord>(_mm_cvtsi128_si64(p));
            r[i + j + 1] ^= static_cast<TWord>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(p, p)));
        }
    }
}
#endif

// The kernel of this call: chosen per operation from the features in use (public), so
// that the tests can run both.
template <size_t N>
TMulWide WideKernel() {
#if defined(__x86_64__)
    if (CpuFeatures().HasPclmul) {
        return &MulWideClmul<N>;
    }
#endif
    return &MulWidePortable<N>;
}

// The 32 bits of x spread over the even bits of a word (the square of a polynomial).
inline TWord Spread(TWord x) {
    x &= 0xFFFFFFFF;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFF;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FF;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0F;
    x = (x | (x << 2)) & 0x3333333333333333;
    return (x | (x << 1)) & 0x5555555555555555;
}

// --- the field ---------------------------------------------------------------------------------

// GF(2^m) modulo z^m + the terms below it (three or five terms in all). Every loop and
// shift depends on m and the terms only, which are public.
template <size_t N>
struct TBinaryField {
    size_t M = 0;
    size_t Terms[4] = {};  // exponents below m, 0 included
    size_t TermCount = 0;
    TWord One[N] = {1};

    void Init(std::string_view hex) {
        TWord p[N];
        LoadHex<N>(p, hex);
        M = BitLength<N>(p) - 1;
        for (size_t bit = 0; bit < M; ++bit) {
            if ((p[bit / 64] >> (bit % 64)) & 1) {
                if (TermCount == 4) {
                    throw EScError(seInternalError);
                }
                Terms[TermCount++] = bit;
            }
        }
        // The reduction folds a word at a time: every term must lie a word below m.
        if (TermCount == 0 || Terms[TermCount - 1] + 64 >= M || M >= 64 * N) {
            throw EScError(seInternalError);
        }
    }

    static void XorAt(TWord* c, TWord value, size_t bit) {
        const size_t w = bit / 64, shift = bit % 64;
        c[w] ^= value << shift;
        if (shift != 0) {
            c[w + 1] ^= value >> (64 - shift);
        }
    }

    // r := c (2N words, destroyed) mod f, from the top word down: z^(m + j) = z^j (f - z^m).
    void Reduce(TWord* r, TWord* c) const {
        const size_t top = M / 64, shift = M % 64;
        for (size_t i = 2 * N; i-- > top + 1;) {
            const TWord t = c[i];
            c[i] = 0;
            for (size_t k = 0; k < TermCount; ++k) {
                XorAt(c, t, 64 * i - M + Terms[k]);
            }
        }
        const TWord t = shift == 0 ? c[top] : c[top] >> shift;
        c[top] ^= t << shift;
        for (size_t k = 0; k < TermCount; ++k) {
            XorAt(c, t, Terms[k]);
        }
        for (size_t i = 0; i < N; ++i) {
            r[i] = c[i];
        }
    }

    void Mul(TMulWide kernel, TWord* r, const TWord* a, const TWord* b) const {
        TWord c[2 * N];
        kernel(c, a, b);
        Reduce(r, c);
        SecureWipe(c, sizeof(c));
    }

    void Sqr(TWord* r, const TWord* a) const {
        TWord c[2 * N];
        for (size_t i = 0; i < N; ++i) {
            c[2 * i] = Spread(a[i]);
            c[2 * i + 1] = Spread(a[i] >> 32);
        }
        Reduce(r, c);
        SecureWipe(c, sizeof(c));
    }

    static void Add(TWord* r, const TWord* a, const TWord* b) {
        for (size_t i = 0; i < N; ++i) {
            r[i] = a[i] ^ b[i];
        }
    }

    // r := a^(2^m - 2) = a^-1 (0 for 0), by Itoh and Tsujii's chain: with b_k = a^(2^k - 1),
    // b_2k = b_k^(2^k) b_k and b_(k+1) = b_k^2 a, along the bits of m - 1 (public).
    void Inv(TMulWide kernel, TWord* r, const TWord* a) const {
        TWord b[N], t[N];
        std::copy(a, a + N, b);
        const size_t e = M - 1;
        size_t k = 1;
        for (size_t bit = BitLength<1>(std::array<TWord, 1>{e}.data()) - 1; bit-- > 0;) {
            std::copy(b, b + N, t);
            for (size_t i = 0; i < k; ++i) {
                Sqr(t, t);
            }
            Mul(kernel, b, t, b);
            k *= 2;
            if ((e >> bit) & 1) {
                Sqr(b, b);
                Mul(kernel, b, b, a);
                k += 1;
            }
        }
        Sqr(r, b);
        SecureWipe(b, sizeof(b));
        SecureWipe(t, sizeof(t));
    }

    // True when a (N words) has degree below m.
    bool IsReduced(const TWord* a) const { return BitLength<N>(a) <= M; }
};

template <size_t N>
void Swap(TWord* a, TWord* b, TWord mask) {
    for (size_t i = 0; i < N; ++i) {
        const TWord t = (a[i] ^ b[i]) & mask;
        a[i] ^= t;
        b[i] ^= t;
    }
}

// An affine point of the verification (public values); Infinity marks the neutral element.
template <size_t N>
struct TAffine {
    TWord X[N], Y[N];
    bool Infinity;
};

template <size_t N>
class TBinaryGroup final : public TScECPrimeGroup {
public:
    TBinaryGroup(TScECName curve, const TScCurveInfo& info, size_t orderBits)
        : TScECPrimeGroup(curve, info.FieldSize, (orderBits + 7) / 8, orderBits) {
        FF.Init(info.P);
        FN.Init(info.N);
        LoadHex<N>(FA, info.A);
        LoadHex<N>(FB, info.B);
        LoadHex<N>(FGx, info.Gx);
        LoadHex<N>(FGy, info.Gy);
        // The ladder's scalar k + n or k + 2n has orderBits + 1 bits, below 3n.
        if (orderBits + 2 > 64 * N) {
            throw EScError(seInternalError);
        }
    }

    bool IsValidScalar(std::span<const uint8_t> scalar) const override {
        return IsValidOrderScalar<N>(scalar, OrderSize(), FN);
    }

    // The point is on the curve, with coordinates of degree below m, x != 0 (the point of
    // order 2), and n Q = infinity: the ladder over n - 1 ends with (n Q) of Z = 0.
    bool IsOnCurve(std::span<const uint8_t> x, std::span<const uint8_t> y) const override {
        if (x.size() != FieldSize() || y.size() != FieldSize()) {
            return false;
        }
        TWord px[N], py[N];
        LoadBytes<N>(px, x);
        LoadBytes<N>(py, y);
        if (!FF.IsReduced(px) || !FF.IsReduced(py) || IsZeroMask<N>(px) != 0) {
            return false;
        }
        const TMulWide kernel = WideKernel<N>();
        // y^2 + x y = x^3 + a x^2 + b
        TWord lhs[N], rhs[N], t[N], x2[N];
        FF.Sqr(lhs, py);
        FF.Mul(kernel, t, px, py);
        FF.Add(lhs, lhs, t);
        FF.Sqr(x2, px);
        FF.Mul(kernel, rhs, x2, px);
        FF.Mul(kernel, t, x2, FA);
        FF.Add(rhs, rhs, t);
        FF.Add(rhs, rhs, FB);
        if (!std::equal(lhs, lhs + N, rhs)) {
            return false;
        }
        TWord k[N];
        const TWord one[N] = {1};
        SubWords<N>(k, FN.M, one);
        TWord x1[N], z1[N], xn[N], zn[N];
        Ladder(kernel, px, k, x1, z1, xn, zn, true);
        return IsZeroMask<N>(zn) != 0;
    }

    bool MulBase(std::span<const uint8_t> scalar, std::span<uint8_t> x, std::span<uint8_t> y) const override {
        TWord k[N];
        LoadBytes<N>(k, scalar);
        const bool finite = MulToBytes(WideKernel<N>(), FGx, FGy, k, x, y);
        SecureWipe(k, sizeof(k));
        return finite;
    }

    bool Mul(std::span<const uint8_t> px, std::span<const uint8_t> py, std::span<const uint8_t> scalar,
             std::span<uint8_t> x, std::span<uint8_t> y) const override {
        TWord k[N], pointX[N], pointY[N];
        LoadBytes<N>(k, scalar);
        LoadBytes<N>(pointX, px);
        LoadBytes<N>(pointY, py);
        const bool finite = MulToBytes(WideKernel<N>(), pointX, pointY, k, x, y);
        SecureWipe(k, sizeof(k));
        return finite;
    }

    bool Sign(std::span<const uint8_t> d, std::span<const uint8_t> k, std::span<const uint8_t> digest,
              std::span<uint8_t> r, std::span<uint8_t> s) const override {
        struct TSecrets {
            TWord D[N], K[N], E[N], R[N], T[N], X[N], Y[N];
        } v;
        LoadBytes<N>(v.D, d);
        LoadBytes<N>(v.K, k);
        DigestToOrderScalar<N>(v.E, digest, OrderBits(), FN);
        MulPoint(WideKernel<N>(), FGx, FGy, v.K, v.X, v.Y);
        // r = x(kG) mod n: x has up to m bits, n one or two fewer; the Montgomery product
        // by R^2 reduces any N-word value.
        FN.ToMont(v.R, v.X);
        FN.FromMont(v.R, v.R);
        StoreBytes<N>(r, v.R);
        // s = k^-1 (e + d r) mod n.
        SignatureS<N>(v.T, v.K, v.D, v.E, v.R, FN);
        StoreBytes<N>(s, v.T);
        TWord bad = IsZeroMask<N>(v.R) | IsZeroMask<N>(v.T);
        SecureWipe(&v, sizeof(v));
        // r and s are the signature: public from here on.
        HALVIK_DECLASSIFY(&bad, sizeof(bad));
        HALVIK_DECLASSIFY(r.data(), r.size());
        HALVIK_DECLASSIFY(s.data(), s.size());
        return bad == 0;
    }

    bool Verify(std::span<const uint8_t> px, std::span<const uint8_t> py, std::span<const uint8_t> digest,
                std::span<const uint8_t> r, std::span<const uint8_t> s) const override {
        TWord rw[N], sw[N];
        if (!LoadSignatureScalar<N>(rw, r, FN) || !LoadSignatureScalar<N>(sw, s, FN)) {
            return false;
        }
        TWord e[N], u1[N], u2[N];
        DigestToOrderScalar<N>(e, digest, OrderBits(), FN);
        VerificationScalars<N>(u1, u2, e, sw, rw, FN);
        const TMulWide kernel = WideKernel<N>();
        TAffine<N> p1, p2, q;
        LoadBytes<N>(q.X, px);
        LoadBytes<N>(q.Y, py);
        p1.Infinity = !MulPoint(kernel, FGx, FGy, u1, p1.X, p1.Y);
        p2.Infinity = !MulPoint(kernel, q.X, q.Y, u2, p2.X, p2.Y);
        AddAffine(kernel, p1, p1, p2);
        if (p1.Infinity) {
            return false;
        }
        // x(R) as an integer, reduced modulo n, equals r.
        FN.ToMont(p1.X, p1.X);
        FN.FromMont(p1.X, p1.X);
        return std::equal(p1.X, p1.X + N, rw);
    }

private:
    // (x1 : z1) := k P and (x2 : z2) := (k + 1) P, for k in [0, n - 1] (N words) and P =
    // (px, ...) in the subgroup of G with px != 0. The scalar is made k + n or k + 2n,
    // whichever has bit OrderBits() set, so that the ladder runs the same OrderBits() steps
    // for every k. With exact (public scalars only), k itself, of any order of P: the steps
    // follow its bit length.
    void Ladder(TMulWide kernel, const TWord* px, const TWord* k, TWord* x1, TWord* z1, TWord* x2, TWord* z2,
                bool exact = false) const {
        TWord k1[N], k2[N] = {};
        size_t bits = OrderBits();
        if (exact) {
            std::copy(k, k + N, k1);
            bits = BitLength<N>(k) - 1;
        } else {
            unsigned char carry = 0;
            for (size_t i = 0; i < N; ++i) {
                k1[i] = AddCarry(k[i], FN.M[i], carry);
            }
            carry = 0;
            for (size_t i = 0; i < N; ++i) {
                k2[i] = AddCarry(k1[i], FN.M[i], carry);
            }
            Select<N>(k1, k2, k1, MaskOf((k1[bits / 64] >> (bits % 64)) & 1));
        }
        // (P, 2P): 2 (x : 1) = (x^4 + b : x^2).
        std::copy(px, px + N, x1);
        std::copy(FF.One, FF.One + N, z1);
        FF.Sqr(z2, px);
        FF.Sqr(x2, z2);
        FF.Add(x2, x2, FB);
        TWord previous = 0;
        TWord t[N], u[N];
        for (size_t i = bits; i-- > 0;) {
            const TWord bit = (k1[i / 64] >> (i % 64)) & 1;
            Swap<N>(x1, x2, MaskOf(bit ^ previous));
            Swap<N>(z1, z2, MaskOf(bit ^ previous));
            previous = bit;
            // (x2 : z2) := (x1 : z1) + (x2 : z2): Z = (X1 Z2 + X2 Z1)^2, X = x Z + X1 Z2 X2 Z1.
            FF.Mul(kernel, t, x1, z2);
            FF.Mul(kernel, u, x2, z1);
            FF.Add(z2, t, u);
            FF.Sqr(z2, z2);
            FF.Mul(kernel, x2, t, u);
            FF.Mul(kernel, t, px, z2);
            FF.Add(x2, x2, t);
            // (x1 : z1) := 2 (x1 : z1): X = X^4 + b Z^4, Z = X^2 Z^2.
            FF.Sqr(x1, x1);
            FF.Sqr(z1, z1);
            FF.Mul(kernel, t, x1, z1);
            FF.Sqr(x1, x1);
            FF.Sqr(z1, z1);
            FF.Mul(kernel, z1, z1, FB);
            FF.Add(x1, x1, z1);
            std::copy(t, t + N, z1);
        }
        Swap<N>(x1, x2, MaskOf(previous));
        Swap<N>(z1, z2, MaskOf(previous));
        SecureWipe(k1, sizeof(k1));
        SecureWipe(k2, sizeof(k2));
        SecureWipe(t, sizeof(t));
        SecureWipe(u, sizeof(u));
    }

    // (x, y) := k P in affine coordinates; false when k P is infinity (k = 0). The ladder,
    // then López and Dahab's y-recovery with one inversion:
    //   x3 = X1/Z1, y3 = (x3 + x) ((X1 + x Z1)(X2 + x Z2) + (x^2 + y) Z1 Z2) / (x Z1 Z2) + y,
    // except (k + 1) P = infinity (k = n - 1), where k P = -P = (x, x + y), selected by mask.
    bool MulPoint(TMulWide kernel, const TWord* px, const TWord* py, const TWord* k, TWord* x, TWord* y) const {
        struct TTemps {
            TWord X1[N], Z1[N], X2[N], Z2[N], T3[N], T4[N], A[N], B[N];
        } v;
        Ladder(kernel, px, k, v.X1, v.Z1, v.X2, v.Z2);
        const TWord lastMask = IsZeroMask<N>(v.Z2);
        TWord infinity = IsZeroMask<N>(v.Z1);
        FF.Mul(kernel, v.T3, v.Z1, v.Z2);          // Z1 Z2
        FF.Mul(kernel, v.A, px, v.Z1);
        FF.Add(v.A, v.A, v.X1);                     // X1 + x Z1
        FF.Mul(kernel, v.B, px, v.Z2);
        FF.Mul(kernel, v.X1, v.X1, v.B);            // X1 x Z2
        FF.Add(v.B, v.B, v.X2);                     // X2 + x Z2
        FF.Mul(kernel, v.B, v.B, v.A);
        FF.Sqr(v.T4, px);
        FF.Add(v.T4, v.T4, py);
        FF.Mul(kernel, v.T4, v.T4, v.T3);
        FF.Add(v.T4, v.T4, v.B);
        FF.Mul(kernel, v.T3, v.T3, px);             // x Z1 Z2
        FF.Inv(kernel, v.T3, v.T3);
        FF.Mul(kernel, v.T4, v.T4, v.T3);
        FF.Mul(kernel, v.A, v.X1, v.T3);            // x3 = X1 / Z1
        FF.Add(v.B, v.A, px);
        FF.Mul(kernel, v.B, v.B, v.T4);
        FF.Add(v.B, v.B, py);                       // y3
        TWord minusY[N];
        FF.Add(minusY, px, py);
        Select<N>(x, v.A, px, lastMask);
        Select<N>(y, v.B, minusY, lastMask);
        SecureWipe(&v, sizeof(v));
        HALVIK_DECLASSIFY(&infinity, sizeof(infinity));  // only invalid scalars give infinity
        return infinity == 0;
    }

    bool MulToBytes(TMulWide kernel, const TWord* px, const TWord* py, const TWord* k, std::span<uint8_t> x,
                    std::span<uint8_t> y) const {
        TWord rx[N], ry[N];
        const bool finite = MulPoint(kernel, px, py, k, rx, ry);
        if (finite) {
            StoreBytes<N>(x, rx);
            StoreBytes<N>(y, ry);
        }
        SecureWipe(rx, sizeof(rx));
        SecureWipe(ry, sizeof(ry));
        return finite;
    }

    // r := p + q on public points, equal, opposite and infinity included. r may alias p or q.
    void AddAffine(TMulWide kernel, TAffine<N>& r, const TAffine<N>& p, const TAffine<N>& q) const {
        if (p.Infinity || q.Infinity) {
            r = p.Infinity ? q : p;
            return;
        }
        TWord lambda[N], t[N], x3[N], y3[N];
        if (std::equal(p.X, p.X + N, q.X)) {
            // Opposite points (q.y = p.x + p.y), or the point of order 2 (x = 0) doubled.
            if (!std::equal(p.Y, p.Y + N, q.Y) || IsZeroMask<N>(p.X) != 0) {
                r.Infinity = true;
                return;
            }
            // Doubling: lambda = x + y/x, x3 = lambda^2 + lambda + a, y3 = x^2 + (lambda + 1) x3.
            FF.Inv(kernel, t, p.X);
            FF.Mul(kernel, lambda, p.Y, t);
            FF.Add(lambda, lambda, p.X);
            FF.Sqr(x3, lambda);
            FF.Add(x3, x3, lambda);
            FF.Add(x3, x3, FA);
            FF.Add(t, lambda, FF.One);
            FF.Mul(kernel, y3, t, x3);
            FF.Sqr(t, p.X);
            FF.Add(y3, y3, t);
        } else {
            // lambda = (y1 + y2)/(x1 + x2), x3 = lambda^2 + lambda + x1 + x2 + a,
            // y3 = lambda (x1 + x3) + x3 + y1.
            TWord sx[N];
            FF.Add(sx, p.X, q.X);
            FF.Inv(kernel, t, sx);
            FF.Add(lambda, p.Y, q.Y);
            FF.Mul(kernel, lambda, lambda, t);
            FF.Sqr(x3, lambda);
            FF.Add(x3, x3, lambda);
            FF.Add(x3, x3, sx);
            FF.Add(x3, x3, FA);
            FF.Add(t, p.X, x3);
            FF.Mul(kernel, y3, lambda, t);
            FF.Add(y3, y3, x3);
            FF.Add(y3, y3, p.Y);
        }
        std::copy(x3, x3 + N, r.X);
        std::copy(y3, y3 + N, r.Y);
        r.Infinity = false;
    }

    TBinaryField<N> FF;
    TModulus<N> FN;  // the scalars (the order of G)
    TWord FA[N], FB[N], FGx[N], FGy[N];
};

std::unique_ptr<TScECPrimeGroup> MakeGroup(TScECName curve) {
    const TScCurveInfo& info = TCipherSuites::Info(curve);
    if (info.Kind != ckBinaryField) {
        return nullptr;
    }
    TWord n[9];
    LoadHex<9>(n, info.N);
    const size_t orderBits = BitLength<9>(n);
    switch ((info.FieldSize * 8 + 63) / 64) {
        case 3:
            return std::make_unique<TBinaryGroup<3>>(curve, info, orderBits);
        case 4:
            return std::make_unique<TBinaryGroup<4>>(curve, info, orderBits);
        case 5:
            return std::make_unique<TBinaryGroup<5>>(curve, info, orderBits);
        case 7:
            return std::make_unique<TBinaryGroup<7>>(curve, info, orderBits);
        case 9:
            return std::make_unique<TBinaryGroup<9>>(curve, info, orderBits);
        default:
            return nullptr;
    }
}

// A field operation of the known-answer tests (b empty: the inverse of a).
template <size_t N>
void FieldOp(const TScCurveInfo& info, std::span<const uint8_t> a, std::span<const uint8_t> b,
             std::span<uint8_t> out) {
    TBinaryField<N> field;
    field.Init(info.P);
    TWord x[N], y[N], r[N];
    LoadBytes<N>(x, a);
    const TMulWide kernel = WideKernel<N>();
    if (b.empty()) {
        field.Inv(kernel, r, x);
    } else {
        LoadBytes<N>(y, b);
        field.Mul(kernel, r, x, y);
    }
    StoreBytes<N>(out, r);
}

bool FieldOpAnySize(TScECName curve, std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t> out) {
    if (curve >= CurveCount || TCipherSuites::Info(curve).Kind != ckBinaryField) {
        return false;
    }
    const TScCurveInfo& info = TCipherSuites::Info(curve);
    if (a.size() != info.FieldSize || (!b.empty() && b.size() != info.FieldSize) || out.size() != info.FieldSize) {
        return false;
    }
    switch ((info.FieldSize * 8 + 63) / 64) {
        case 3:
            FieldOp<3>(info, a, b, out);
            return true;
        case 4:
            FieldOp<4>(info, a, b, out);
            return true;
        case 5:
            FieldOp<5>(info, a, b, out);
            return true;
        case 7:
            FieldOp<7>(info, a, b, out);
            return true;
        case 9:
            FieldOp<9>(info, a, b, out);
            return true;
        default:
            return false;
    }
}

}  // namespace

const TScECPrimeGroup* ECBinaryGroup(TScECName curve) {
    static std::once_flag flags[CurveCount];
    static std::unique_ptr<TScECPrimeGroup> groups[CurveCount];
    if (curve >= CurveCount) {
        return nullptr;
    }
    std::call_once(flags[curve], [curve] { groups[curve] = MakeGroup(curve); });
    return groups[curve].get();
}

namespace gf2m {

void ClmulPortable(uint64_t a, uint64_t b, uint64_t& low, uint64_t& high) { ClmulWord(a, b, low, high); }

bool ClmulHardware(uint64_t a, uint64_t b, uint64_t& low, uint64_t& high) {
#if defined(__x86_64__)
    if (!DetectedCpuFeatures().HasPclmul) {
        return false;
    }
    TWord r[2];
    MulWideClmul<1>(r, &a, &b);
    low = r[0];
    high = r[1];
    return true;
#else
    (void)a, (void)b, (void)low, (void)high;
    return false;
#endif
}

bool FieldMul(TScECName curve, std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t> out) {
    return !b.empty() && FieldOpAnySize(curve, a, b, out);
}

bool FieldInv(TScECName curve, std::span<const uint8_t> a, std::span<uint8_t> out) {
    return FieldOpAnySize(curve, a, {}, out);
}

}  // namespace gf2m

}  // namespace halvik
