#include "crypto/ScECPrime.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "crypto/ScCipherSuites.h"
#include "crypto/ScConstantTime.h"
#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"

// Field elements are N 64-bit words, little-endian, in Montgomery form (x R mod p with
// R = 2^(64N)); points are homogeneous projective (X : Y : Z), x = X/Z and y = Y/Z, with
// infinity (0 : 1 : 0). Addition and doubling are the complete formulas of Renes,
// Costello and Batina ("Complete addition formulas for prime order elliptic curves",
// 2016, algorithm 1 for a = -3, 7 and 9 for a = 0, the two shapes of the secp curves):
// one code path for every pair of inputs, equal, opposite and infinity included, so no
// branch depends on the points. Doubling on a = -3 curves uses Cohen, Miyaji and Ono's
// projective formula, which fails only for infinity, kept by a masked fix-up. All secp curves have cofactor 1,
// which those formulas need.

namespace halvik {

namespace {

using TWord = uint64_t;
using u128 = unsigned __int128;

constexpr unsigned WindowBits = 4;
constexpr size_t WindowSize = size_t(1) << WindowBits;

inline TWord MaskOf(TWord bit) { return TWord(0) - bit; }

// The field additions are inlined into the point formulas; the product is not (it is
// large, and one call per product costs little beside it).
#if defined(__GNUC__) && !defined(__clang__)
#define HALVIK_SCALAR __attribute__((optimize("no-tree-vectorize"), always_inline))
#define HALVIK_NOINLINE_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define HALVIK_NOINLINE_SCALAR
#define HALVIK_SCALAR inline
#endif

// Word addition and subtraction with carry, as the processor's add-with-carry does them.
inline TWord AddCarry(TWord a, TWord b, unsigned char& carry) {
#if defined(__x86_64__)
    unsigned long long r;
    carry = _addcarry_u64(carry, a, b, &r);
    return r;
#else
    const u128 s = u128(a) + b + carry;
    carry = static_cast<unsigned char>(s >> 64);
    return static_cast<TWord>(s);
#endif
}

inline TWord SubBorrow(TWord a, TWord b, unsigned char& borrow) {
#if defined(__x86_64__)
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a, b, &r);
    return r;
#else
    const u128 d = u128(a) - b - borrow;
    borrow = static_cast<unsigned char>((d >> 64) & 1);
    return static_cast<TWord>(d);
#endif
}

// Big-endian bytes (at most 8 N) into N little-endian words; public or secret alike (the
// loop depends on lengths only).
template <size_t N>
void LoadBytes(TWord* r, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < N; ++i) {
        r[i] = 0;
    }
    const size_t count = bytes.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = 8 * (count - 1 - i);
        r[bit / 64] |= TWord(bytes[i]) << (bit % 64);
    }
}

template <size_t N>
void StoreBytes(std::span<uint8_t> out, const TWord* a) {
    const size_t count = out.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t bit = 8 * (count - 1 - i);
        out[i] = bit / 64 < N ? static_cast<uint8_t>(a[bit / 64] >> (bit % 64)) : 0;
    }
}

// Hexadecimal text of the curve table (public constants).
template <size_t N>
void LoadHex(TWord* r, std::string_view hex) {
    for (size_t i = 0; i < N; ++i) {
        r[i] = 0;
    }
    size_t bit = 0;
    for (size_t i = hex.size(); i-- > 0; bit += 4) {
        const char c = hex[i];
        const TWord digit = c <= '9' ? TWord(c - '0') : TWord((c | 0x20) - 'a' + 10);
        r[bit / 64] |= digit << (bit % 64);
    }
}

template <size_t N>
size_t BitLength(const TWord* a) {
    for (size_t i = N; i-- > 0;) {
        if (a[i] != 0) {
            return 64 * i + 64 - static_cast<size_t>(__builtin_clzll(a[i]));
        }
    }
    return 0;
}

template <size_t N>
TWord IsZeroMask(const TWord* a) {
    TWord acc = 0;
    for (size_t i = 0; i < N; ++i) {
        acc |= a[i];
    }
    return MaskOf(((acc | (TWord(0) - acc)) >> 63) ^ 1);
}

template <size_t N>
void Select(TWord* r, const TWord* a, const TWord* b, TWord maskB) {
    for (size_t i = 0; i < N; ++i) {
        r[i] = (a[i] & ~maskB) | (b[i] & maskB);
    }
}

// a - b over N words; returns the borrow.
template <size_t N>
inline TWord SubWords(TWord* r, const TWord* a, const TWord* b) {
    unsigned char borrow = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < N; ++i) {
        r[i] = SubBorrow(a[i], b[i], borrow);
    }
    return borrow;
}

constexpr TWord MontgomeryFactorOf(TWord m0) {
    TWord inv = 1;  // Newton iteration for m0^-1 mod 2^64
    for (int i = 0; i < 6; ++i) {
        inv *= 2 - m0 * inv;
    }
    return TWord(0) - inv;
}

// The P-256 prime, known to the compiler: its Montgomery factor is 1 and one of its words
// is 0, so the reduction loses a multiplication per word and a third of the rest become
// shifts (the field product is most of the time of every P-256 operation).
constexpr TWord P256Prime[4] = {0xFFFFFFFFFFFFFFFF, 0x00000000FFFFFFFF, 0, 0xFFFFFFFF00000001};

// Arithmetic modulo an odd M of at most 64 N bits, in Montgomery form. Constant time.
// Fixed, when given, is M as a compile-time constant (it must equal the M of Init).
template <size_t N, const TWord* Fixed = nullptr>
struct TModulus {
    TWord M[N];
    TWord Factor;  // -M^-1 mod 2^64
    TWord One[N];  // R mod M
    TWord R2[N];   // R^2 mod M
    TWord Exponent[N];  // M - 2, for inversion
    size_t Bits;

    void Init(std::string_view hex) {
        LoadHex<N>(M, hex);
        Bits = BitLength<N>(M);
        Factor = MontgomeryFactorOf(M[0]);
        if constexpr (Fixed != nullptr) {
            if (!std::equal(M, M + N, Fixed)) {
                throw EScError(seInternalError);
            }
        }
        // 1 doubled 64 N times is R mod M, 128 N times R^2 mod M.
        TWord x[N] = {1};
        for (size_t i = 0; i < 128 * N; ++i) {
            Add(x, x, x);
            if (i + 1 == 64 * N) {
                std::copy(x, x + N, One);
            }
        }
        std::copy(x, x + N, R2);
        const TWord two[N] = {2};
        SubWords<N>(Exponent, M, two);
    }

    // The word loops below stay scalar: vectorized, they would read back words just
    // stored one by one, which stalls store forwarding on every field operation.
    HALVIK_SCALAR inline void Add(TWord* r, const TWord* a, const TWord* b) const {
        TWord s[N];
        unsigned char carry = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            s[i] = AddCarry(a[i], b[i], carry);
        }
        ReduceTo(r, s, carry);
    }

    // r := r - M when r + carry 2^(64N) >= M.
    HALVIK_SCALAR inline void ReduceOnce(TWord* r, TWord carry) const {
        TWord t[N];
        std::copy(r, r + N, t);
        ReduceTo(r, t, carry);
    }

    // r := t, less M when t + carry 2^(64N) >= M. r may alias t.
    HALVIK_SCALAR inline void ReduceTo(TWord* r, const TWord* t, TWord carry) const {
        TWord u[N];
        unsigned char borrow = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            u[i] = SubBorrow(t[i], Word(i), borrow);
        }
        const TWord mask = MaskOf(carry | (borrow ^ 1));
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            r[i] = t[i] ^ ((t[i] ^ u[i]) & mask);
        }
    }

    HALVIK_SCALAR inline void Sub(TWord* r, const TWord* a, const TWord* b) const {
        TWord d[N];
        unsigned char borrow = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            d[i] = SubBorrow(a[i], b[i], borrow);
        }
        const TWord mask = MaskOf(borrow);
        unsigned char carry = 0;
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            r[i] = AddCarry(d[i], Word(i) & mask, carry);
        }
    }

    // r := a b R^-1 mod M (coarsely integrated operand scanning). r may alias a or b.
    HALVIK_NOINLINE_SCALAR void Mul(TWord* r, const TWord* a, const TWord* b) const {
        TWord t[N + 2] = {};
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            u128 c = 0;
#pragma GCC unroll 16
            for (size_t j = 0; j < N; ++j) {
                c += u128(a[j]) * b[i] + t[j];
                t[j] = static_cast<TWord>(c);
                c >>= 64;
            }
            c += t[N];
            t[N] = static_cast<TWord>(c);
            t[N + 1] = static_cast<TWord>(c >> 64);
            TWord m;
            if constexpr (Fixed != nullptr) {
                constexpr TWord factor = MontgomeryFactorOf(Fixed[0]);
                m = t[0] * factor;
            } else {
                m = t[0] * Factor;
            }
            c = u128(m) * Word(0) + t[0];
            c >>= 64;
#pragma GCC unroll 16
            for (size_t j = 1; j < N; ++j) {
                c += u128(m) * Word(j) + t[j];
                t[j - 1] = static_cast<TWord>(c);
                c >>= 64;
            }
            c += t[N];
            t[N - 1] = static_cast<TWord>(c);
            t[N] = t[N + 1] + static_cast<TWord>(c >> 64);
        }
        ReduceTo(r, t, t[N]);
    }

    void Sqr(TWord* r, const TWord* a) const { Mul(r, a, a); }

    // Word j of M, a constant where the modulus is fixed.
    inline TWord Word(size_t j) const {
        if constexpr (Fixed != nullptr) {
            return Fixed[j];
        } else {
            return M[j];
        }
    }

    // Any N-word value into Montgomery form (reduced modulo M on the way).
    void ToMont(TWord* r, const TWord* a) const { Mul(r, a, R2); }
    void FromMont(TWord* r, const TWord* a) const {
        const TWord one[N] = {1};
        Mul(r, a, one);
    }

    // r := a^(M-2) = a^-1 (0 for 0), Montgomery form in and out. The exponent is public:
    // a fixed 4-bit window over it, the same sequence of products for every a.
    void Inv(TWord* r, const TWord* a) const {
        TWord table[WindowSize][N];
        std::copy(One, One + N, table[0]);
        for (size_t i = 1; i < WindowSize; ++i) {
            Mul(table[i], table[i - 1], a);
        }
        TWord acc[N];
        std::copy(One, One + N, acc);
        for (size_t w = (Bits + WindowBits - 1) / WindowBits; w-- > 0;) {
            for (unsigned k = 0; k < WindowBits; ++k) {
                Sqr(acc, acc);
            }
            const size_t bit = w * WindowBits;
            const size_t digit = (Exponent[bit / 64] >> (bit % 64)) & (WindowSize - 1);
            Mul(acc, acc, table[digit]);
        }
        std::copy(acc, acc + N, r);
        SecureWipe(table, sizeof(table));
        SecureWipe(acc, sizeof(acc));
    }

    // True when a (plain, N words) lies in [1, M - 1]. Constant time.
    TWord IsInRangeMask(const TWord* a) const {
        TWord u[N];
        const TWord below = MaskOf(SubWords<N>(u, a, M));
        return below & ~IsZeroMask<N>(a);
    }
};

template <size_t N>
struct TPoint {
    TWord X[N], Y[N], Z[N];
};

template <size_t N>
void SelectPoint(TPoint<N>& r, const TPoint<N>* table, size_t count, TWord index) {
    for (size_t i = 0; i < N; ++i) {
        r.X[i] = r.Y[i] = r.Z[i] = 0;
    }
    for (size_t e = 0; e < count; ++e) {
        const TWord mask = IsZeroMask<1>(std::array<TWord, 1>{TWord(e) ^ index}.data());
        for (size_t i = 0; i < N; ++i) {
            r.X[i] |= table[e].X[i] & mask;
            r.Y[i] |= table[e].Y[i] & mask;
            r.Z[i] |= table[e].Z[i] & mask;
        }
    }
}

// The 4-bit digit at window w of a scalar (N words).
template <size_t N>
TWord Digit(const TWord* scalar, size_t w) {
    const size_t bit = w * WindowBits;
    return (scalar[bit / 64] >> (bit % 64)) & (WindowSize - 1);
}

template <size_t N, const TWord* FixedP = nullptr>
class TPrimeGroup final : public TScECPrimeGroup {
public:
    TPrimeGroup(TScECName curve, const TScCurveInfo& info, size_t orderBits)
        : TScECPrimeGroup(curve, info.FieldSize, (orderBits + 7) / 8, orderBits) {
        FP.Init(info.P);
        FN.Init(info.N);
        TWord t[N];
        LoadHex<N>(t, info.A);
        FP.ToMont(FA, t);
        LoadHex<N>(t, info.B);
        FP.ToMont(FB, t);
        FP.Add(FB3, FB, FB);
        FP.Add(FB3, FB3, FB);
        // Every secp curve has a = -3 or a = 0, the two cases the formulas below cover.
        TWord aPlusThree[N] = {3};
        FP.ToMont(aPlusThree, aPlusThree);
        FP.Add(aPlusThree, aPlusThree, FA);
        FAIsZero = IsZeroMask<N>(FA) != 0;
        if (!FAIsZero && IsZeroMask<N>(aPlusThree) == 0) {
            throw EScError(seInternalError);
        }
        TPoint<N> g;
        LoadHex<N>(t, info.Gx);
        FP.ToMont(g.X, t);
        LoadHex<N>(t, info.Gy);
        FP.ToMont(g.Y, t);
        std::copy(FP.One, FP.One + N, g.Z);
        FWindows = (orderBits + WindowBits - 1) / WindowBits;
        // Comb table: row i holds j 16^i G for j = 0 .. 15.
        FComb.resize(FWindows * WindowSize);
        for (size_t i = 0; i < FWindows; ++i) {
            TPoint<N>* row = &FComb[i * WindowSize];
            SetInfinity(row[0]);
            row[1] = g;
            for (size_t j = 2; j < WindowSize; ++j) {
                AddPoints(row[j], row[j - 1], g);
            }
            for (unsigned k = 0; k < WindowBits; ++k) {
                DoublePoint(g, g);
            }
        }
    }

    bool IsValidScalar(std::span<const uint8_t> scalar) const override {
        if (scalar.size() != OrderSize()) {
            return false;
        }
        TWord k[N];
        LoadBytes<N>(k, scalar);
        TWord mask = FN.IsInRangeMask(k);
        SecureWipe(k, sizeof(k));
        HALVIK_DECLASSIFY(&mask, sizeof(mask));  // whether a candidate is refused is public
        return mask != 0;
    }

    bool IsOnCurve(std::span<const uint8_t> x, std::span<const uint8_t> y) const override {
        if (x.size() != FieldSize() || y.size() != FieldSize()) {
            return false;
        }
        TWord px[N], py[N];
        LoadBytes<N>(px, x);
        LoadBytes<N>(py, y);
        TWord u[N];
        if (SubWords<N>(u, px, FP.M) == 0 || SubWords<N>(u, py, FP.M) == 0) {
            return false;  // a coordinate of p or more
        }
        FP.ToMont(px, px);
        FP.ToMont(py, py);
        TWord lhs[N], rhs[N];
        FP.Sqr(lhs, py);
        FP.Sqr(rhs, px);
        FP.Add(rhs, rhs, FA);
        FP.Mul(rhs, rhs, px);
        FP.Add(rhs, rhs, FB);
        return std::equal(lhs, lhs + N, rhs);
    }

    bool MulBase(std::span<const uint8_t> scalar, std::span<uint8_t> x, std::span<uint8_t> y) const override {
        TWord k[N];
        LoadBytes<N>(k, scalar);
        TPoint<N> r;
        BaseMul(r, k);
        const bool finite = ToAffineBytes(r, x, y);
        SecureWipe(k, sizeof(k));
        return finite;
    }

    bool Mul(std::span<const uint8_t> px, std::span<const uint8_t> py, std::span<const uint8_t> scalar,
             std::span<uint8_t> x, std::span<uint8_t> y) const override {
        TPoint<N> p;
        LoadPoint(p, px, py);
        TWord k[N];
        LoadBytes<N>(k, scalar);
        TPoint<N> r;
        PointMul(r, p, k);
        const bool finite = ToAffineBytes(r, x, y);
        SecureWipe(k, sizeof(k));
        return finite;
    }

    bool Sign(std::span<const uint8_t> d, std::span<const uint8_t> k, std::span<const uint8_t> digest,
              std::span<uint8_t> r, std::span<uint8_t> s) const override {
        struct TSecrets {
            TWord D[N], K[N], E[N], R[N], T[N], KInv[N];
            TPoint<N> Q;
            uint8_t X[72];
        } v;
        LoadBytes<N>(v.D, d);
        LoadBytes<N>(v.K, k);
        DigestToScalar(v.E, digest);
        BaseMul(v.Q, v.K);
        // r = x(kG) mod n: x < p < 2n (or x < p < n), so one conditional subtraction.
        const std::span<uint8_t> xBytes(v.X, FieldSize());
        ToAffineBytes(v.Q, xBytes, {});
        LoadBytes<N>(v.R, xBytes);
        FN.ReduceOnce(v.R, 0);
        StoreBytes<N>(r, v.R);
        // s = k^-1 (e + d r) mod n, in Montgomery form modulo n.
        FN.ToMont(v.K, v.K);
        FN.Inv(v.KInv, v.K);
        FN.ToMont(v.D, v.D);
        FN.ToMont(v.T, v.R);
        FN.Mul(v.T, v.T, v.D);
        FN.ToMont(v.E, v.E);
        FN.Add(v.T, v.T, v.E);
        FN.Mul(v.T, v.T, v.KInv);
        FN.FromMont(v.T, v.T);
        StoreBytes<N>(s, v.T);
        TWord bad = IsZeroMask<N>(v.R) | IsZeroMask<N>(v.T);
        SecureWipe(&v, sizeof(v));
        HALVIK_DECLASSIFY(&bad, sizeof(bad));  // r and s are the signature
        return bad == 0;
    }

    bool Verify(std::span<const uint8_t> px, std::span<const uint8_t> py, std::span<const uint8_t> digest,
                std::span<const uint8_t> r, std::span<const uint8_t> s) const override {
        TWord rw[N], sw[N];
        if (!LoadPublicScalar(rw, r) || !LoadPublicScalar(sw, s)) {
            return false;
        }
        TWord e[N], w[N], u1[N], u2[N];
        DigestToScalar(e, digest);
        FN.ToMont(sw, sw);
        FN.Inv(w, sw);
        FN.ToMont(e, e);
        FN.Mul(u1, e, w);
        FN.FromMont(u1, u1);
        FN.ToMont(u2, rw);
        FN.Mul(u2, u2, w);
        FN.FromMont(u2, u2);
        TPoint<N> q, p1, p2;
        LoadPoint(q, px, py);
        BaseMul(p1, u1);
        PointMul(p2, q, u2);
        AddPoints(p1, p1, p2);
        // x(R) mod n = r without the inversion: x = X/Z is r, or r + n when that is below p
        // (x < p < 2n, or x < p < n on the curves whose n exceeds p).
        if (IsZeroMask<N>(p1.Z) != 0) {
            return false;
        }
        TWord candidate[N], t[N], u[N];
        std::copy(rw, rw + N, candidate);
        for (int round = 0; round < 2; ++round) {
            if (SubWords<N>(u, candidate, FP.M) == 0) {
                return false;  // candidate >= p: no x
            }
            FP.ToMont(t, candidate);
            FP.Mul(t, t, p1.Z);
            if (std::equal(t, t + N, p1.X)) {
                return true;
            }
            unsigned char carry = 0;
            for (size_t i = 0; i < N; ++i) {
                candidate[i] = AddCarry(candidate[i], FN.M[i], carry);
            }
            if (carry != 0) {
                return false;
            }
        }
        return false;
    }

private:
    void SetInfinity(TPoint<N>& p) const {
        std::fill(p.X, p.X + N, 0);
        std::copy(FP.One, FP.One + N, p.Y);
        std::fill(p.Z, p.Z + N, 0);
    }

    void LoadPoint(TPoint<N>& p, std::span<const uint8_t> x, std::span<const uint8_t> y) const {
        LoadBytes<N>(p.X, x);
        LoadBytes<N>(p.Y, y);
        FP.ToMont(p.X, p.X);
        FP.ToMont(p.Y, p.Y);
        std::copy(FP.One, FP.One + N, p.Z);
    }

    // r, s of a signature: big-endian of any length, in [1, n - 1].
    bool LoadPublicScalar(TWord* out, std::span<const uint8_t> bytes) const {
        while (!bytes.empty() && bytes.front() == 0) {
            bytes = bytes.subspan(1);
        }
        if (bytes.size() > 8 * N) {
            return false;
        }
        LoadBytes<N>(out, bytes);
        return FN.IsInRangeMask(out) != 0;
    }

    // The leftmost OrderBits() bits of the digest as an integer, reduced modulo n.
    void DigestToScalar(TWord* e, std::span<const uint8_t> digest) const {
        const size_t bits = OrderBits();
        const size_t bytes = (bits + 7) / 8;
        if (digest.size() > bytes) {
            digest = digest.first(bytes);
        }
        LoadBytes<N>(e, digest);
        if (digest.size() * 8 > bits) {
            const unsigned shift = static_cast<unsigned>(digest.size() * 8 - bits);
            for (size_t i = 0; i < N; ++i) {
                e[i] = (e[i] >> shift) | (i + 1 < N ? e[i + 1] << (64 - shift) : 0);
            }
        }
        FN.ReduceOnce(e, 0);
    }

    // Affine coordinates as bytes (y skipped when empty); false for infinity. Constant
    // time: the inverse of Z = 0 is 0, and only the returned flag tells.
    bool ToAffineBytes(const TPoint<N>& p, std::span<uint8_t> x, std::span<uint8_t> y) const {
        TWord zInv[N], t[N];
        FP.Inv(zInv, p.Z);
        FP.Mul(t, p.X, zInv);
        FP.FromMont(t, t);
        StoreBytes<N>(x, t);
        if (!y.empty()) {
            FP.Mul(t, p.Y, zInv);
            FP.FromMont(t, t);
            StoreBytes<N>(y, t);
        }
        TWord infinity = IsZeroMask<N>(p.Z);
        SecureWipe(zInv, sizeof(zInv));
        SecureWipe(t, sizeof(t));
        HALVIK_DECLASSIFY(&infinity, sizeof(infinity));  // only invalid scalars give infinity
        return infinity == 0;
    }

    // r := -3 v.
    void MulMinus3(TWord* r, const TWord* v) const {
        TWord t[N];
        FP.Add(t, v, v);
        FP.Add(t, t, v);
        const TWord zero[N] = {};
        FP.Sub(r, zero, t);
    }

    // Complete addition: algorithm 1 (a = -3, products by a as additions) or 7 (a = 0).
    // r may alias p or q.
    void AddPoints(TPoint<N>& r, const TPoint<N>& p, const TPoint<N>& q) const {
        TWord t0[N], t1[N], t2[N], t3[N], t4[N], x3[N], y3[N], z3[N];
        FP.Mul(t0, p.X, q.X);
        FP.Mul(t1, p.Y, q.Y);
        FP.Mul(t2, p.Z, q.Z);
        FP.Add(t3, p.X, p.Y);
        FP.Add(t4, q.X, q.Y);
        FP.Mul(t3, t3, t4);
        FP.Add(t4, t0, t1);
        FP.Sub(t3, t3, t4);
        FP.Add(t4, p.Y, p.Z);
        FP.Add(x3, q.Y, q.Z);
        FP.Mul(t4, t4, x3);
        FP.Add(x3, t1, t2);
        FP.Sub(t4, t4, x3);
        FP.Add(x3, p.X, p.Z);
        FP.Add(y3, q.X, q.Z);
        FP.Mul(x3, x3, y3);
        FP.Add(y3, t0, t2);
        FP.Sub(y3, x3, y3);
        if (FAIsZero) {
            FP.Add(x3, t0, t0);
            FP.Add(t0, x3, t0);
            FP.Mul(t2, FB3, t2);
            FP.Add(z3, t1, t2);
            FP.Sub(t1, t1, t2);
            FP.Mul(y3, FB3, y3);
            FP.Mul(x3, t4, y3);
            FP.Mul(t2, t3, t1);
            FP.Sub(x3, t2, x3);
            FP.Mul(y3, y3, t0);
            FP.Mul(t1, t1, z3);
            FP.Add(y3, t1, y3);
            FP.Mul(t0, t0, t3);
            FP.Mul(z3, z3, t4);
            FP.Add(z3, z3, t0);
        } else {
            // Algorithm 1's tail, its products by a = -3 made of additions.
            TWord xz[N];
            std::copy(y3, y3 + N, xz);
            MulMinus3(z3, xz);
            FP.Mul(x3, FB3, t2);
            FP.Add(z3, x3, z3);
            FP.Sub(x3, t1, z3);
            FP.Add(z3, t1, z3);
            FP.Mul(y3, x3, z3);
            FP.Add(t1, t0, t0);
            FP.Add(t1, t1, t0);
            MulMinus3(t2, t2);
            FP.Mul(xz, FB3, xz);
            FP.Add(t1, t1, t2);
            FP.Sub(t2, t0, t2);
            MulMinus3(t2, t2);
            FP.Add(xz, xz, t2);
            FP.Mul(t0, t1, xz);
            FP.Add(y3, y3, t0);
            FP.Mul(t0, t4, xz);
            FP.Mul(x3, t3, x3);
            FP.Sub(x3, x3, t0);
            FP.Mul(t0, t3, t1);
            FP.Mul(z3, t4, z3);
            FP.Add(z3, z3, t0);
        }
        std::copy(x3, x3 + N, r.X);
        std::copy(y3, y3 + N, r.Y);
        std::copy(z3, z3 + N, r.Z);
    }

    // Doubling: algorithm 9 (a = 0, complete), or for a = -3 a cheaper projective formula
    // with infinity kept by a masked fix-up. r may alias p.
    void DoublePoint(TPoint<N>& r, const TPoint<N>& p) const {
        TWord t0[N], t1[N], t2[N], t3[N], x3[N], y3[N], z3[N];
        if (FAIsZero) {
            FP.Sqr(t0, p.Y);
            FP.Add(z3, t0, t0);
            FP.Add(z3, z3, z3);
            FP.Add(z3, z3, z3);
            FP.Mul(t1, p.Y, p.Z);
            FP.Sqr(t2, p.Z);
            FP.Mul(t2, FB3, t2);
            FP.Mul(x3, t2, z3);
            FP.Add(y3, t0, t2);
            FP.Mul(z3, t1, z3);
            FP.Add(t1, t2, t2);
            FP.Add(t2, t1, t2);
            FP.Sub(t0, t0, t2);
            FP.Mul(y3, t0, y3);
            FP.Add(y3, x3, y3);
            FP.Mul(t1, p.X, p.Y);
            FP.Mul(x3, t0, t1);
            FP.Add(x3, x3, x3);
        } else {
            // a = -3: Cohen, Miyaji and Ono's projective doubling (7M + 3S):
            // w = 3 (X - Z)(X + Z), s = Y Z, R = Y s, B = X R, h = w^2 - 8 B,
            // X3 = 2 h s, Y3 = w (4 B - h) - 8 R^2, Z3 = 8 s^3.
            TWord w[N], sv[N], rr[N], b[N], h[N];
            FP.Sub(t0, p.X, p.Z);
            FP.Add(t1, p.X, p.Z);
            FP.Mul(w, t0, t1);
            FP.Add(t0, w, w);
            FP.Add(w, t0, w);
            FP.Mul(sv, p.Y, p.Z);
            FP.Mul(rr, p.Y, sv);
            FP.Mul(b, p.X, rr);
            FP.Add(b, b, b);
            FP.Add(b, b, b);      // 4 B
            FP.Add(t0, b, b);     // 8 B
            FP.Sqr(h, w);
            FP.Sub(h, h, t0);
            FP.Mul(t1, h, sv);
            FP.Add(x3, t1, t1);
            FP.Sub(t0, b, h);
            FP.Mul(y3, w, t0);
            FP.Sqr(t2, rr);
            FP.Add(t2, t2, t2);
            FP.Add(t2, t2, t2);
            FP.Add(t2, t2, t2);
            FP.Sub(y3, y3, t2);
            FP.Sqr(t3, sv);
            FP.Mul(z3, t3, sv);
            FP.Add(z3, z3, z3);
            FP.Add(z3, z3, z3);
            FP.Add(z3, z3, z3);
            // These formulas turn infinity (Z = 0) into (0 : 0 : 0); Y := 1 keeps it
            // infinity for the complete additions that follow. No other point of the
            // group (of odd prime order) meets a special case here.
            Select<N>(y3, y3, FP.One, IsZeroMask<N>(z3));
        }
        std::copy(x3, x3 + N, r.X);
        std::copy(y3, y3 + N, r.Y);
        std::copy(z3, z3 + N, r.Z);
    }

    // r := k G with the comb table: one masked selection and one addition per window.
    void BaseMul(TPoint<N>& r, const TWord* k) const {
        TPoint<N> t;
        SetInfinity(r);
        for (size_t w = 0; w < FWindows; ++w) {
            SelectPoint<N>(t, &FComb[w * WindowSize], WindowSize, Digit<N>(k, w));
            AddPoints(r, r, t);
        }
        SecureWipe(&t, sizeof(t));
    }

    // r := k p with a fixed 4-bit window and masked selection from 0 p .. 15 p.
    void PointMul(TPoint<N>& r, const TPoint<N>& p, const TWord* k) const {
        std::array<TPoint<N>, WindowSize> table;
        SetInfinity(table[0]);
        table[1] = p;
        for (size_t j = 2; j < WindowSize; ++j) {
            if (j % 2 == 0) {
                DoublePoint(table[j], table[j / 2]);
            } else {
                AddPoints(table[j], table[j - 1], p);
            }
        }
        TPoint<N> t;
        SelectPoint<N>(r, table.data(), WindowSize, Digit<N>(k, FWindows - 1));
        for (size_t w = FWindows - 1; w-- > 0;) {
            for (unsigned i = 0; i < WindowBits; ++i) {
                DoublePoint(r, r);
            }
            SelectPoint<N>(t, table.data(), WindowSize, Digit<N>(k, w));
            AddPoints(r, r, t);
        }
        SecureWipe(table.data(), sizeof(table));
        SecureWipe(&t, sizeof(t));
    }

    TModulus<N, FixedP> FP;  // the field
    TModulus<N> FN;  // the scalars (the order of G)
    TWord FA[N], FB[N], FB3[N];
    bool FAIsZero;  // a = 0 (the Koblitz curves); otherwise a = -3 (checked at construction)
    size_t FWindows;
    std::vector<TPoint<N>> FComb;
};

std::unique_ptr<TScECPrimeGroup> MakeGroup(TScECName curve) {
    const TScCurveInfo& info = TCipherSuites::Info(curve);
    if (info.Kind != ckPrimeField) {
        return nullptr;
    }
    TWord n[9];
    LoadHex<9>(n, info.N);
    TWord p[9];
    LoadHex<9>(p, info.P);
    const size_t orderBits = BitLength<9>(n);
    const size_t words = (std::max(orderBits, BitLength<9>(p)) + 63) / 64;
    switch (words) {
        case 3:
            return std::make_unique<TPrimeGroup<3>>(curve, info, orderBits);
        case 4:
            if (curve == secp256r1) {
                return std::make_unique<TPrimeGroup<4, P256Prime>>(curve, info, orderBits);
            }
            return std::make_unique<TPrimeGroup<4>>(curve, info, orderBits);
        case 6:
            return std::make_unique<TPrimeGroup<6>>(curve, info, orderBits);
        case 9:
            return std::make_unique<TPrimeGroup<9>>(curve, info, orderBits);
        default:
            return nullptr;
    }
}

}  // namespace

const TScECPrimeGroup* TScECPrimeGroup::Get(TScECName curve) {
    static std::once_flag flags[CurveCount];
    static std::unique_ptr<TScECPrimeGroup> groups[CurveCount];
    if (curve >= CurveCount) {
        return nullptr;
    }
    std::call_once(flags[curve], [curve] { groups[curve] = MakeGroup(curve); });
    return groups[curve].get();
}

}  // namespace halvik
