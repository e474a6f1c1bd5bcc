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
#include "crypto/ScECWords.h"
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

using namespace ecwords;

// The P-256 prime is known to the compiler (ecwords::P256Words): its field product and
// square have a reduction of their own, one word product per step (most of the time of
// every P-256 operation goes to them).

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
        return IsValidOrderScalar<N>(scalar, OrderSize(), FN);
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
            TWord D[N], K[N], E[N], R[N], T[N];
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
        if (!LoadPublicScalar(rw, r) || !LoadPublicScalar(sw, s)) {
            return false;
        }
        TWord e[N], u1[N], u2[N];
        DigestToScalar(e, digest);
        VerificationScalars<N>(u1, u2, e, sw, rw, FN);
        TPoint<N> q, p1, p2;
        LoadPoint(q, px, py);
        BaseMul(p1, u1);
        PublicPointMul(p2, q, u2);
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

    bool LoadPublicScalar(TWord* out, std::span<const uint8_t> bytes) const {
        return LoadSignatureScalar<N>(out, bytes, FN);
    }

    void DigestToScalar(TWord* e, std::span<const uint8_t> digest) const {
        DigestToOrderScalar<N>(e, digest, OrderBits(), FN);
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

    // r := k p for a public k (verification only; variable time): the width-5 NAF of k
    // over the odd multiples p, 3p, .., 15p, so that about one window in six adds. The
    // complete additions take equal and opposite points as they come.
    void PublicPointMul(TPoint<N>& r, const TPoint<N>& p, const TWord* k) const {
        constexpr int Width = 5;
        std::array<TPoint<N>, 8> odd;
        TPoint<N> twice;
        odd[0] = p;
        DoublePoint(twice, p);
        for (size_t i = 1; i < odd.size(); ++i) {
            AddPoints(odd[i], odd[i - 1], twice);
        }
        // The recoding: each odd remainder v gives the digit d = v mods 2^Width, and v - d
        // has Width zero bits at its bottom.
        TWord v[N + 1];
        std::copy(k, k + N, v);
        v[N] = 0;
        std::array<int8_t, 64 * N + 1> digits{};
        size_t count = 0;
        while (IsZeroMask<N + 1>(v) == 0) {
            int digit = 0;
            if ((v[0] & 1) != 0) {
                digit = static_cast<int>(v[0] & ((1u << Width) - 1));
                if (digit >= (1 << (Width - 1))) {
                    digit -= 1 << Width;
                }
                unsigned char carry = 0;
                if (digit > 0) {
                    v[0] = SubBorrow(v[0], TWord(digit), carry);
                    for (size_t i = 1; i <= N; ++i) {
                        v[i] = SubBorrow(v[i], 0, carry);
                    }
                } else {
                    v[0] = AddCarry(v[0], TWord(-digit), carry);
                    for (size_t i = 1; i <= N; ++i) {
                        v[i] = AddCarry(v[i], 0, carry);
                    }
                }
            }
            digits[count++] = static_cast<int8_t>(digit);
            for (size_t i = 0; i < N; ++i) {
                v[i] = (v[i] >> 1) | (v[i + 1] << 63);
            }
            v[N] >>= 1;
        }
        SetInfinity(r);
        const TWord zero[N] = {};
        TPoint<N> negated;
        for (size_t i = count; i-- > 0;) {
            DoublePoint(r, r);
            const int digit = digits[i];
            if (digit > 0) {
                AddPoints(r, r, odd[static_cast<size_t>(digit / 2)]);
            } else if (digit < 0) {
                const TPoint<N>& t = odd[static_cast<size_t>(-digit / 2)];
                std::copy(t.X, t.X + N, negated.X);
                FP.Sub(negated.Y, zero, t.Y);
                std::copy(t.Z, t.Z + N, negated.Z);
                AddPoints(r, r, negated);
            }
        }
    }

    TModulus<N, FixedP> FP;  // the field
    TModulus<N> FN;  // the scalars (the order of G)
    TWord FA[N], FB[N], FB3[N];
    bool FAIsZero;  // a = 0 (the Koblitz curves); otherwise a = -3 (checked at construction)
    size_t FWindows;
    std::vector<TPoint<N>> FComb;
};

std::unique_ptr<TScECPrimeGroup> MakePrimeGroup(TScECName curve) {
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
                return std::make_unique<TPrimeGroup<4, P256Words>>(curve, info, orderBits);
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
    std::call_once(flags[curve], [curve] { groups[curve] = MakePrimeGroup(curve); });
    return groups[curve].get();
}

}  // namespace halvik
