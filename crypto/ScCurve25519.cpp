#include "crypto/ScCurve25519.h"

#include <cstring>

#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHash.h"

// Field, group and scalar arithmetic after the designers' public-domain reference
// implementation of Ed25519 (the same formulas, table layout and constant-time discipline).
// Field elements use five unsigned 51-bit limbs with 128-bit products instead of the
// reference's ten 25.5-bit limbs: on 64-bit processors that halves the multiplications,
// and the values (hence every output) are the same.

namespace halvik {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t Mask51 = (uint64_t(1) << 51) - 1;

struct TFe {
    uint64_t V[5];
};

// ---- Field arithmetic modulo p = 2^255 - 19 ------------------------------------------
//
// Limbs of a "reduced" element are below 2^51 + 2^13; sums of two reduced elements (and
// sums of two sums) are accepted by every operation below.

constexpr TFe FeZero{{0, 0, 0, 0, 0}};
constexpr TFe FeOne{{1, 0, 0, 0, 0}};
constexpr TFe FeD{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb,
                   0x52036cee2b6ff}};
constexpr TFe FeD2{{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977,
                    0x2406d9dc56dff}};
constexpr TFe FeSqrtM1{{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e,
                        0x2b8324804fc1d}};

inline uint64_t Load64(const uint8_t* s) {
    uint64_t v;
    std::memcpy(&v, s, 8);
    return v;  // little-endian hosts only (64-bit Linux on x86-64 and AArch64)
}

inline void Store64(uint8_t* s, uint64_t v) { std::memcpy(s, &v, 8); }

inline void FeCarry(TFe& h) {
    uint64_t c;
    c = h.V[0] >> 51; h.V[0] &= Mask51; h.V[1] += c;
    c = h.V[1] >> 51; h.V[1] &= Mask51; h.V[2] += c;
    c = h.V[2] >> 51; h.V[2] &= Mask51; h.V[3] += c;
    c = h.V[3] >> 51; h.V[3] &= Mask51; h.V[4] += c;
    c = h.V[4] >> 51; h.V[4] &= Mask51; h.V[0] += c * 19;
}

inline TFe FeAdd(const TFe& f, const TFe& g) {
    return TFe{{f.V[0] + g.V[0], f.V[1] + g.V[1], f.V[2] + g.V[2], f.V[3] + g.V[3], f.V[4] + g.V[4]}};
}

// f - g computed as f + 16p - g (every limb stays positive for g below 2^55), then carried.
inline TFe FeSub(const TFe& f, const TFe& g) {
    TFe h{{f.V[0] + 0x7FFFFFFFFFFED0 - g.V[0], f.V[1] + 0x7FFFFFFFFFFFF0 - g.V[1],
           f.V[2] + 0x7FFFFFFFFFFFF0 - g.V[2], f.V[3] + 0x7FFFFFFFFFFFF0 - g.V[3],
           f.V[4] + 0x7FFFFFFFFFFFF0 - g.V[4]}};
    FeCarry(h);
    return h;
}

inline TFe FeNeg(const TFe& f) { return FeSub(FeZero, f); }

inline TFe FeFromWide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    TFe h;
    r1 += r0 >> 51;
    h.V[0] = static_cast<uint64_t>(r0) & Mask51;
    r2 += r1 >> 51;
    h.V[1] = static_cast<uint64_t>(r1) & Mask51;
    r3 += r2 >> 51;
    h.V[2] = static_cast<uint64_t>(r2) & Mask51;
    r4 += r3 >> 51;
    h.V[3] = static_cast<uint64_t>(r3) & Mask51;
    h.V[4] = static_cast<uint64_t>(r4) & Mask51;
    const u128 t = h.V[0] + (r4 >> 51) * 19;
    h.V[0] = static_cast<uint64_t>(t) & Mask51;
    h.V[1] += static_cast<uint64_t>(t >> 51);
    return h;
}

inline TFe FeMul(const TFe& f, const TFe& g) {
    const uint64_t f0 = f.V[0], f1 = f.V[1], f2 = f.V[2], f3 = f.V[3], f4 = f.V[4];
    const uint64_t g0 = g.V[0], g1 = g.V[1], g2 = g.V[2], g3 = g.V[3], g4 = g.V[4];
    const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
    const u128 r0 = u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 +
                    u128(f4) * g1_19;
    const u128 r1 = u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 +
                    u128(f4) * g2_19;
    const u128 r2 = u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 +
                    u128(f4) * g3_19;
    const u128 r3 = u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 +
                    u128(f4) * g4_19;
    const u128 r4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 +
                    u128(f4) * g0;
    return FeFromWide(r0, r1, r2, r3, r4);
}

inline TFe FeSq(const TFe& f) {
    const uint64_t f0 = f.V[0], f1 = f.V[1], f2 = f.V[2], f3 = f.V[3], f4 = f.V[4];
    const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2;
    const uint64_t f1_38 = f1 * 38, f2_38 = f2 * 38, f3_38 = f3 * 38;
    const uint64_t f3_19 = f3 * 19, f4_19 = f4 * 19;
    const u128 r0 = u128(f0) * f0 + u128(f1_38) * f4 + u128(f2_38) * f3;
    const u128 r1 = u128(f0_2) * f1 + u128(f2_38) * f4 + u128(f3_19) * f3;
    const u128 r2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(f3_38) * f4;
    const u128 r3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4_19) * f4;
    const u128 r4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
    return FeFromWide(r0, r1, r2, r3, r4);
}

inline TFe FeSqN(TFe f, int n) {
    for (int i = 0; i < n; ++i) {
        f = FeSq(f);
    }
    return f;
}

inline TFe FeMulSmall(const TFe& f, uint64_t k) {
    return FeFromWide(u128(f.V[0]) * k, u128(f.V[1]) * k, u128(f.V[2]) * k, u128(f.V[3]) * k,
                      u128(f.V[4]) * k);
}

// Moves g into f when move is 1 (0 or 1), without a branch.
inline void FeCMove(TFe& f, const TFe& g, uint64_t move) {
    const uint64_t mask = 0 - move;
    for (int i = 0; i < 5; ++i) {
        f.V[i] ^= mask & (f.V[i] ^ g.V[i]);
    }
}

inline void FeCSwap(TFe& f, TFe& g, uint64_t swap) {
    const uint64_t mask = 0 - swap;
    for (int i = 0; i < 5; ++i) {
        const uint64_t x = mask & (f.V[i] ^ g.V[i]);
        f.V[i] ^= x;
        g.V[i] ^= x;
    }
}

// Decodes 32 little-endian bytes; bit 255 is ignored, values from p up are accepted.
TFe FeFromBytes(const uint8_t* s) {
    return TFe{{Load64(s) & Mask51, (Load64(s + 6) >> 3) & Mask51, (Load64(s + 12) >> 6) & Mask51,
                (Load64(s + 19) >> 1) & Mask51, (Load64(s + 24) >> 12) & Mask51}};
}

// The canonical encoding (below p).
void FeToBytes(uint8_t* s, TFe h) {
    FeCarry(h);
    FeCarry(h);
    // h < 2^255 + small: q is 1 exactly when h >= p.
    uint64_t q = (h.V[0] + 19) >> 51;
    q = (h.V[1] + q) >> 51;
    q = (h.V[2] + q) >> 51;
    q = (h.V[3] + q) >> 51;
    q = (h.V[4] + q) >> 51;
    h.V[0] += 19 * q;
    h.V[1] += h.V[0] >> 51; h.V[0] &= Mask51;
    h.V[2] += h.V[1] >> 51; h.V[1] &= Mask51;
    h.V[3] += h.V[2] >> 51; h.V[2] &= Mask51;
    h.V[4] += h.V[3] >> 51; h.V[3] &= Mask51;
    h.V[4] &= Mask51;
    Store64(s, h.V[0] | (h.V[1] << 51));
    Store64(s + 8, (h.V[1] >> 13) | (h.V[2] << 38));
    Store64(s + 16, (h.V[2] >> 26) | (h.V[3] << 25));
    Store64(s + 24, (h.V[3] >> 39) | (h.V[4] << 12));
}

int FeIsNegative(const TFe& f) {
    uint8_t s[32];
    FeToBytes(s, f);
    return s[0] & 1;
}

int FeIsNonZero(const TFe& f) {
    uint8_t s[32];
    FeToBytes(s, f);
    uint8_t acc = 0;
    for (uint8_t b : s) {
        acc |= b;
    }
    return acc != 0;
}

// z^(2^250 - 1) and z^11, the common head of both addition chains.
void FePowHead(const TFe& z, TFe& z2_250_0, TFe& z11) {
    const TFe z2 = FeSq(z);
    const TFe z9 = FeMul(FeSqN(z2, 2), z);
    z11 = FeMul(z9, z2);
    const TFe z2_5_0 = FeMul(FeSq(z11), z9);
    const TFe z2_10_0 = FeMul(FeSqN(z2_5_0, 5), z2_5_0);
    const TFe z2_20_0 = FeMul(FeSqN(z2_10_0, 10), z2_10_0);
    const TFe z2_40_0 = FeMul(FeSqN(z2_20_0, 20), z2_20_0);
    const TFe z2_50_0 = FeMul(FeSqN(z2_40_0, 10), z2_10_0);
    const TFe z2_100_0 = FeMul(FeSqN(z2_50_0, 50), z2_50_0);
    const TFe z2_200_0 = FeMul(FeSqN(z2_100_0, 100), z2_100_0);
    z2_250_0 = FeMul(FeSqN(z2_200_0, 50), z2_50_0);
}

// z^(p - 2) = 1/z (0 for 0).
TFe FeInvert(const TFe& z) {
    TFe t, z11;
    FePowHead(z, t, z11);
    return FeMul(FeSqN(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
TFe FePow22523(const TFe& z) {
    TFe t, z11;
    FePowHead(z, t, z11);
    return FeMul(FeSqN(t, 2), z);
}

// ---- Group arithmetic on -x^2 + y^2 = 1 + d x^2 y^2 ------------------------------------

struct TGeP2 {  // projective (X:Y:Z)
    TFe X, Y, Z;
};
struct TGeP3 {  // extended (X:Y:Z:T), XY = ZT
    TFe X, Y, Z, T;
};
struct TGeP1P1 {  // completed ((X:Z), (Y:T))
    TFe X, Y, Z, T;
};
struct TGePrecomp {  // affine (y + x, y - x, 2dxy)
    TFe YPlusX, YMinusX, XY2D;
};
struct TGeCached {
    TFe YPlusX, YMinusX, Z, T2D;
};

TGeP2 ToP2(const TGeP1P1& p) {
    return TGeP2{FeMul(p.X, p.T), FeMul(p.Y, p.Z), FeMul(p.Z, p.T)};
}

TGeP3 ToP3(const TGeP1P1& p) {
    return TGeP3{FeMul(p.X, p.T), FeMul(p.Y, p.Z), FeMul(p.Z, p.T), FeMul(p.X, p.Y)};
}

TGeCached ToCached(const TGeP3& p) {
    return TGeCached{FeAdd(p.Y, p.X), FeSub(p.Y, p.X), p.Z, FeMul(p.T, FeD2)};
}

TGeP1P1 Dbl(const TGeP2& p) {
    TGeP1P1 r;
    r.X = FeSq(p.X);
    r.Z = FeSq(p.Y);
    const TFe z2 = FeSq(p.Z);
    r.T = FeAdd(z2, z2);
    const TFe t0 = FeSq(FeAdd(p.X, p.Y));
    r.Y = FeAdd(r.Z, r.X);
    r.Z = FeSub(r.Z, r.X);
    r.X = FeSub(t0, r.Y);
    r.T = FeSub(r.T, r.Z);
    return r;
}

TGeP1P1 Dbl(const TGeP3& p) { return Dbl(TGeP2{p.X, p.Y, p.Z}); }

// p + q (negate: p - q).
TGeP1P1 AddCached(const TGeP3& p, const TGeCached& q, bool negate) {
    TGeP1P1 r;
    const TFe yPlusX = FeAdd(p.Y, p.X);
    const TFe yMinusX = FeSub(p.Y, p.X);
    const TFe a = FeMul(yPlusX, negate ? q.YMinusX : q.YPlusX);
    const TFe b = FeMul(yMinusX, negate ? q.YPlusX : q.YMinusX);
    const TFe c = FeMul(q.T2D, p.T);
    const TFe zz = FeMul(p.Z, q.Z);
    const TFe t0 = FeAdd(zz, zz);
    r.X = FeSub(a, b);
    r.Y = FeAdd(a, b);
    r.Z = negate ? FeSub(t0, c) : FeAdd(t0, c);
    r.T = negate ? FeAdd(t0, c) : FeSub(t0, c);
    return r;
}

// p + q with q affine (negate: p - q). The fixed-base caller negates q itself, so the
// flag there is always a compile-time false.
TGeP1P1 AddPrecomp(const TGeP3& p, const TGePrecomp& q, bool negate) {
    TGeP1P1 r;
    const TFe yPlusX = FeAdd(p.Y, p.X);
    const TFe yMinusX = FeSub(p.Y, p.X);
    const TFe a = FeMul(yPlusX, negate ? q.YMinusX : q.YPlusX);
    const TFe b = FeMul(yMinusX, negate ? q.YPlusX : q.YMinusX);
    const TFe c = FeMul(q.XY2D, p.T);
    const TFe t0 = FeAdd(p.Z, p.Z);
    r.X = FeSub(a, b);
    r.Y = FeAdd(a, b);
    r.Z = negate ? FeSub(t0, c) : FeAdd(t0, c);
    r.T = negate ? FeAdd(t0, c) : FeSub(t0, c);
    return r;
}

void P2ToBytes(uint8_t* s, const TGeP2& h) {
    const TFe recip = FeInvert(h.Z);
    const TFe x = FeMul(h.X, recip);
    const TFe y = FeMul(h.Y, recip);
    FeToBytes(s, y);
    s[31] ^= static_cast<uint8_t>(FeIsNegative(x) << 7);
}

void P3ToBytes(uint8_t* s, const TGeP3& h) { P2ToBytes(s, TGeP2{h.X, h.Y, h.Z}); }

// Decodes a point and negates it (the verifier needs -A). False when y gives no x
// (not on the curve) or when x is 0 with the sign bit set (RFC 8032, 5.1.3).
bool FromBytesNegateVartime(TGeP3& h, const uint8_t* s) {
    h.Y = FeFromBytes(s);
    h.Z = FeOne;
    const TFe yy = FeSq(h.Y);
    const TFe u = FeSub(yy, h.Z);          // y^2 - 1
    const TFe v = FeAdd(FeMul(yy, FeD), h.Z);  // d y^2 + 1
    const TFe v3 = FeMul(FeSq(v), v);
    TFe x = FeMul(FeMul(FeSq(v3), v), u);  // u v^7
    x = FePow22523(x);
    x = FeMul(FeMul(x, v3), u);  // u v^3 (u v^7)^((p-5)/8)
    const TFe vxx = FeMul(FeSq(x), v);
    if (FeIsNonZero(FeSub(vxx, u))) {
        if (FeIsNonZero(FeAdd(vxx, u))) {
            return false;
        }
        x = FeMul(x, FeSqrtM1);
    }
    const int sign = s[31] >> 7;
    if (!FeIsNonZero(x) && sign == 1) {
        return false;
    }
    if (FeIsNegative(x) == sign) {
        x = FeNeg(x);
    }
    h.X = x;
    h.T = FeMul(h.X, h.Y);
    return true;
}

TGePrecomp ToPrecomp(const TGeP3& p) {
    const TFe recip = FeInvert(p.Z);
    const TFe x = FeMul(p.X, recip);
    const TFe y = FeMul(p.Y, recip);
    TGePrecomp r{FeAdd(y, x), FeSub(y, x), FeMul(FeMul(x, y), FeD2)};
    FeCarry(r.YPlusX);
    return r;
}

// The fixed-base tables: Base[i][j] = (j + 1) * 256^i * B, and the odd multiples
// 1B, 3B, ..., 15B for verification. They are the reference implementation's tables,
// computed once (thread-safe static initialisation) from the base point instead of
// being carried as 30 KB of literals.
struct TBaseTables {
    TGePrecomp Base[32][8];
    TGePrecomp OddMultiples[8];

    TBaseTables() {
        static constexpr uint8_t BaseEncoding[32] = {
            0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
            0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
            0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
        TGeP3 minusB;
        FromBytesNegateVartime(minusB, BaseEncoding);
        TGeP3 b{FeNeg(minusB.X), minusB.Y, minusB.Z, FeNeg(minusB.T)};
        TGeP3 row = b;  // 256^i * B
        for (int i = 0; i < 32; ++i) {
            const TGeCached rowCached = ToCached(row);
            TGeP3 multiple = row;
            for (int j = 0; j < 8; ++j) {
                Base[i][j] = ToPrecomp(multiple);
                multiple = ToP3(AddCached(multiple, rowCached, false));
            }
            for (int k = 0; k < 8; ++k) {
                row = ToP3(Dbl(row));
            }
        }
        const TGeCached b2 = ToCached(ToP3(Dbl(b)));
        TGeP3 odd = b;
        for (int j = 0; j < 8; ++j) {
            OddMultiples[j] = ToPrecomp(odd);
            odd = ToP3(AddCached(odd, b2, false));
        }
    }
};

const TBaseTables& BaseTables() {
    static const TBaseTables tables;
    return tables;
}

uint64_t EqualByte(int8_t b, int8_t c) {
    const uint32_t x = static_cast<uint8_t>(b ^ c);
    return (x - 1) >> 31;
}

// Row pos of the table, entry |b| (identity for 0), negated for b < 0; all 8 entries
// are read and moved conditionally, so neither time nor addresses depend on b.
TGePrecomp SelectBase(int pos, int8_t b) {
    const auto& row = BaseTables().Base[pos];
    const uint64_t negative = static_cast<uint8_t>(b) >> 7;
    const int8_t abs = static_cast<int8_t>(b - ((-static_cast<int8_t>(negative) & b) * 2));
    TGePrecomp t{FeOne, FeOne, FeZero};
    for (int j = 0; j < 8; ++j) {
        const uint64_t take = EqualByte(abs, static_cast<int8_t>(j + 1));
        FeCMove(t.YPlusX, row[j].YPlusX, take);
        FeCMove(t.YMinusX, row[j].YMinusX, take);
        FeCMove(t.XY2D, row[j].XY2D, take);
    }
    const TGePrecomp minus{t.YMinusX, t.YPlusX, FeNeg(t.XY2D)};
    FeCMove(t.YPlusX, minus.YPlusX, negative);
    FeCMove(t.YMinusX, minus.YMinusX, negative);
    FeCMove(t.XY2D, minus.XY2D, negative);
    return t;
}

// a * B for a secret 32-byte scalar a (a[31] <= 127), in constant time.
TGeP3 ScalarMultBase(const uint8_t* a) {
    int8_t e[64];
    for (int i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<int8_t>(a[i] & 15);
        e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
    }
    int8_t carry = 0;
    for (int i = 0; i < 63; ++i) {
        e[i] = static_cast<int8_t>(e[i] + carry);
        carry = static_cast<int8_t>((e[i] + 8) >> 4);
        e[i] = static_cast<int8_t>(e[i] - carry * 16);
    }
    e[63] = static_cast<int8_t>(e[63] + carry);

    TGeP3 h{FeZero, FeOne, FeOne, FeZero};
    for (int i = 1; i < 64; i += 2) {
        h = ToP3(AddPrecomp(h, SelectBase(i / 2, e[i]), false));
    }
    TGeP1P1 r = Dbl(h);
    r = Dbl(ToP2(r));
    r = Dbl(ToP2(r));
    r = Dbl(ToP2(r));
    h = ToP3(r);
    for (int i = 0; i < 64; i += 2) {
        h = ToP3(AddPrecomp(h, SelectBase(i / 2, e[i]), false));
    }
    SecureWipe(e, sizeof(e));
    return h;
}

// Signed sliding-window digits (odd, |digit| <= 15) of a public 256-bit scalar.
void Slide(int8_t* r, const uint8_t* a) {
    for (int i = 0; i < 256; ++i) {
        r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
    }
    for (int i = 0; i < 256; ++i) {
        if (!r[i]) {
            continue;
        }
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (!r[i + b]) {
                continue;
            }
            if (r[i] + (r[i + b] << b) <= 15) {
                r[i] = static_cast<int8_t>(r[i] + (r[i + b] << b));
                r[i + b] = 0;
            } else if (r[i] - (r[i + b] << b) >= -15) {
                r[i] = static_cast<int8_t>(r[i] - (r[i + b] << b));
                for (int k = i + b; k < 256; ++k) {
                    if (!r[k]) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                break;
            }
        }
    }
}

// a * A + b * B for public scalars (variable time).
TGeP2 DoubleScalarMultVartime(const uint8_t* a, const TGeP3& A, const uint8_t* b) {
    int8_t aSlide[256];
    int8_t bSlide[256];
    Slide(aSlide, a);
    Slide(bSlide, b);

    TGeCached ai[8];
    ai[0] = ToCached(A);
    const TGeP3 a2 = ToP3(Dbl(A));
    for (int i = 1; i < 8; ++i) {
        ai[i] = ToCached(ToP3(AddCached(a2, ai[i - 1], false)));
    }
    const auto& bi = BaseTables().OddMultiples;

    TGeP2 r{FeZero, FeOne, FeOne};
    int i = 255;
    while (i >= 0 && !aSlide[i] && !bSlide[i]) {
        --i;
    }
    for (; i >= 0; --i) {
        TGeP1P1 t = Dbl(r);
        if (aSlide[i] > 0) {
            t = AddCached(ToP3(t), ai[aSlide[i] / 2], false);
        } else if (aSlide[i] < 0) {
            t = AddCached(ToP3(t), ai[(-aSlide[i]) / 2], true);
        }
        if (bSlide[i] > 0) {
            t = AddPrecomp(ToP3(t), bi[bSlide[i] / 2], false);
        } else if (bSlide[i] < 0) {
            t = AddPrecomp(ToP3(t), bi[(-bSlide[i]) / 2], true);
        }
        r = ToP2(t);
    }
    return r;
}

// ---- Scalars modulo L = 2^252 + 27742317777372353535851937790883648493 ---------------
//
// 21-bit signed limbs; 2^252 = -(666643 + 470296 * 2^21 + 654183 * 2^42 - 997805 * 2^63 +
// 136657 * 2^84 - 683901 * 2^105) modulo L, which folds limb k >= 12 into limbs k-12 ...
// k-7.

constexpr int64_t Fold[6] = {666643, 470296, 654183, -997805, 136657, -683901};
constexpr int64_t Mask21 = (int64_t(1) << 21) - 1;

inline void FoldLimb(int64_t* s, int k) {
    for (int i = 0; i < 6; ++i) {
        s[k - 12 + i] += s[k] * Fold[i];
    }
    s[k] = 0;
}

// Rounding carry: limb i ends in [-2^20, 2^20).
inline void CarryRound(int64_t* s, int i) {
    const int64_t carry = (s[i] + (int64_t(1) << 20)) >> 21;
    s[i + 1] += carry;
    s[i] -= carry * (int64_t(1) << 21);
}

// Floor carry: limb i ends in [0, 2^21).
inline void CarryFloor(int64_t* s, int i) {
    const int64_t carry = s[i] >> 21;
    s[i + 1] += carry;
    s[i] -= carry * (int64_t(1) << 21);
}

// Reduces s[0..23] (limbs of at most a few bits above 21, s[23] up to 2^29) modulo L
// into 32 bytes, with the reference implementation's carry sequence.
void ReduceLimbs(uint8_t* out, int64_t* s) {
    for (int k = 23; k >= 18; --k) {
        FoldLimb(s, k);
    }
    for (int i = 6; i <= 16; i += 2) {
        CarryRound(s, i);
    }
    for (int i = 7; i <= 15; i += 2) {
        CarryRound(s, i);
    }
    for (int k = 17; k >= 12; --k) {
        FoldLimb(s, k);
    }
    for (int i = 0; i <= 10; i += 2) {
        CarryRound(s, i);
    }
    for (int i = 1; i <= 11; i += 2) {
        CarryRound(s, i);
    }
    FoldLimb(s, 12);
    for (int i = 0; i <= 11; ++i) {
        CarryFloor(s, i);
    }
    FoldLimb(s, 12);
    for (int i = 0; i <= 10; ++i) {
        CarryFloor(s, i);
    }
    // Pack twelve 21-bit limbs into 32 bytes.
    std::memset(out, 0, 32);
    for (int i = 0; i < 12; ++i) {
        const uint64_t limb = static_cast<uint64_t>(s[i]);
        const int bit = 21 * i;
        for (int j = 0; j < 4 && bit / 8 + j < 32; ++j) {
            out[bit / 8 + j] |= static_cast<uint8_t>((limb << (bit % 8)) >> (8 * j));
        }
    }
    SecureWipe(s, 24 * sizeof(int64_t));
}

// Limb i of a little-endian number of n bytes: 21 bits from bit 21 i (the last limb of a
// 64-byte number takes the remaining 29 bits).
int64_t LoadLimb(const uint8_t* s, size_t n, int i, bool rest) {
    const int bit = 21 * i;
    uint64_t v = 0;
    for (int j = 0; j < 8 && bit / 8 + j < static_cast<int>(n); ++j) {
        v |= static_cast<uint64_t>(s[bit / 8 + j]) << (8 * j);
    }
    v >>= bit % 8;
    return static_cast<int64_t>(rest ? v : v & Mask21);
}

// out := s mod L for a 64-byte s.
void ScReduce(uint8_t* out, const uint8_t* s) {
    int64_t limbs[24];
    for (int i = 0; i < 24; ++i) {
        limbs[i] = LoadLimb(s, 64, i, i == 23);
    }
    ReduceLimbs(out, limbs);
}

// out := (a * b + c) mod L for 32-byte a, b, c.
void ScMulAdd(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    int64_t al[12], bl[12], s[24];
    for (int i = 0; i < 12; ++i) {
        al[i] = LoadLimb(a, 32, i, i == 11);
        bl[i] = LoadLimb(b, 32, i, i == 11);
        s[i] = LoadLimb(c, 32, i, i == 11);
    }
    for (int i = 12; i < 24; ++i) {
        s[i] = 0;
    }
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 12; ++j) {
            s[i + j] += al[i] * bl[j];
        }
    }
    for (int i = 0; i <= 22; i += 2) {
        CarryRound(s, i);
    }
    for (int i = 1; i <= 21; i += 2) {
        CarryRound(s, i);
    }
    ReduceLimbs(out, s);
    SecureWipe(al, sizeof(al));
    SecureWipe(bl, sizeof(bl));
}

// True when the 32-byte little-endian s is below L (s is public).
bool ScIsCanonical(const uint8_t* s) {
    static constexpr uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
    for (int i = 31; i >= 0; --i) {
        if (s[i] != L[i]) {
            return s[i] < L[i];
        }
    }
    return false;
}

// SHA-512 of the concatenated parts, reduced modulo L.
void HashToScalar(uint8_t* out, THash_SHA2_512& hash, std::span<const uint8_t> a,
                  std::span<const uint8_t> b, std::span<const uint8_t> message) {
    uint8_t digest[64];
    hash.Initialize();
    hash.TransformBlock(a);
    hash.TransformBlock(b);
    hash.TransformBlock(message);
    hash.Final(digest);
    ScReduce(out, digest);
    SecureWipe(digest, sizeof(digest));
}

// h := SHA-512(seed), its first half clamped into the secret scalar a.
void ExpandSeed(uint8_t* h, const T32Bytes& seed) {
    THash_SHA2_512 hash;
    hash.TransformBlock(seed);
    hash.Final(std::span<uint8_t>(h, 64));
    h[0] &= 0xF8;
    h[31] &= 0x3F;
    h[31] |= 0x40;
}

}  // namespace

T32Bytes X25519ScalarMult(const T32Bytes& scalar, const T32Bytes& point) {
    T32Bytes e = scalar;
    e[0] &= 0xF8;
    e[31] &= 0x7F;
    e[31] |= 0x40;

    const TFe x1 = FeFromBytes(point.data());
    TFe x2 = FeOne, z2 = FeZero, x3 = x1, z3 = FeOne;
    uint64_t swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
        const uint64_t bit = (e[pos / 8] >> (pos & 7)) & 1;
        swap ^= bit;
        FeCSwap(x2, x3, swap);
        FeCSwap(z2, z3, swap);
        swap = bit;

        const TFe a = FeAdd(x2, z2);
        const TFe b = FeSub(x2, z2);
        const TFe c = FeAdd(x3, z3);
        const TFe d = FeSub(x3, z3);
        const TFe da = FeMul(d, a);
        const TFe cb = FeMul(c, b);
        const TFe aa = FeSq(a);
        const TFe bb = FeSq(b);
        const TFe e2 = FeSub(aa, bb);
        x3 = FeSq(FeAdd(da, cb));
        z3 = FeMul(x1, FeSq(FeSub(da, cb)));
        x2 = FeMul(aa, bb);
        z2 = FeMul(e2, FeAdd(bb, FeMulSmall(e2, 121666)));
    }
    FeCSwap(x2, x3, swap);
    FeCSwap(z2, z3, swap);

    T32Bytes result;
    FeToBytes(result.data(), FeMul(x2, FeInvert(z2)));
    SecureWipe(e);
    SecureWipe(&x2, sizeof(x2));
    SecureWipe(&z2, sizeof(z2));
    SecureWipe(&x3, sizeof(x3));
    SecureWipe(&z3, sizeof(z3));
    return result;
}

T32Bytes Ed25519GetPublicKey(const T32Bytes& seed) {
    uint8_t h[64];
    ExpandSeed(h, seed);
    T32Bytes publicKey;
    P3ToBytes(publicKey.data(), ScalarMultBase(h));
    SecureWipe(h, sizeof(h));
    return publicKey;
}

std::vector<uint8_t> Ed25519Sign(std::span<const uint8_t> message, const T32Bytes& seed,
                                 const T32Bytes& publicKey) {
    uint8_t h[64];  // a (clamped) || prefix
    ExpandSeed(h, seed);

    THash_SHA2_512 hash;  // its state is wiped by its destructor
    uint8_t r[32];
    HashToScalar(r, hash, {}, std::span<const uint8_t>(h + 32, 32), message);

    std::vector<uint8_t> signature(64);
    P3ToBytes(signature.data(), ScalarMultBase(r));

    uint8_t k[32];
    HashToScalar(k, hash, std::span<const uint8_t>(signature.data(), 32), publicKey, message);
    ScMulAdd(signature.data() + 32, k, h, r);

    SecureWipe(h, sizeof(h));
    SecureWipe(r, sizeof(r));
    return signature;
}

bool Ed25519Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                   const T32Bytes& publicKey) {
    if (signature.size() != 64 || !ScIsCanonical(signature.data() + 32)) {
        return false;
    }
    TGeP3 minusA;
    if (!FromBytesNegateVartime(minusA, publicKey.data())) {
        return false;
    }
    THash_SHA2_512 hash;
    uint8_t k[32];
    HashToScalar(k, hash, signature.first(32), publicKey, message);
    uint8_t check[32];
    P2ToBytes(check, DoubleScalarMultVartime(k, minusA, signature.data() + 32));
    return ConstantTimeEquals(std::span<const uint8_t>(check, 32), signature.first(32));
}

}  // namespace halvik
