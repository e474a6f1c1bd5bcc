#include "security/keys/ScRSA.h"

#include "crypto/ScError.h"
#include "crypto/ScRNG.h"

namespace halvik {

namespace {

TBigInteger RandomBelow(const TBigInteger& n, IScRandom& random) {
    const size_t bytes = (n.BitCount() + 7) / 8 + 8;  // 64 extra bits: the bias is negligible
    TSecureBytes buf(bytes);
    for (;;) {
        random.Random(buf);
        TBigInteger r = TBigInteger::CreateFromBytes(buf).Mod(n);
        if (r.BitCount() > 1) {
            return r;
        }
    }
}

}  // namespace

namespace rsa {

TSecureBytes PublicOp(const TScRSAData& key, const TBigInteger& m, size_t k) {
    const TBigInteger c = m.ModPow(key.E, key.N, TExponentPrivacy::epPublic);
    std::vector<uint8_t> bytes = c.GetBytesPadded(static_cast<int>(k));
    TSecureBytes out(bytes.begin(), bytes.end());
    SecureWipe(std::span<uint8_t>(bytes));
    return out;
}

TSecureBytes PrivateOp(const TScRSAData& key, TScRSABlinding& blinding, const TBigInteger& c,
                       size_t k, IScRandom& random, bool checkResult) {
    // Blinding: the exponentiations see c * r^e, never c itself, so their timing says
    // nothing about the ciphertext an attacker chose.
    if (!blinding.Ready) {
        for (;;) {
            const TBigInteger r = RandomBelow(key.N, random);
            if (r.Gcd(key.N).BitCount() == 1) {
                blinding.Inverse = r.ModInverse(key.N);
                blinding.Forward = r.ModPow(key.E, key.N, TExponentPrivacy::epPublic);
                blinding.Ready = true;
                break;
            }
        }
    } else {
        blinding.Forward = blinding.Forward.Multiply(blinding.Forward).Mod(key.N);
        blinding.Inverse = blinding.Inverse.Multiply(blinding.Inverse).Mod(key.N);
    }
    const TBigInteger blinded = c.Multiply(blinding.Forward).Mod(key.N);

    // RFC 8017 5.1.2 (second form): m1 = c^dP mod p, m2 = c^dQ mod q,
    // h = qInv (m1 - m2) mod p, m = m2 + q h.
    const TBigInteger m1 = blinded.Mod(key.P).ModPow(key.DP, key.P, TExponentPrivacy::epSecret);
    const TBigInteger m2 = blinded.Mod(key.Q).ModPow(key.DQ, key.Q, TExponentPrivacy::epSecret);
    TBigInteger h = m1.Subtract(m2);
    if (h.IsNegative()) {
        h = h.Mod(key.P);
        if (h.IsNegative()) {
            h = h.Add(key.P);
        }
    }
    h = key.QInv.Multiply(h).Mod(key.P);
    const TBigInteger mBlinded = m2.Add(h.Multiply(key.Q));
    const TBigInteger m = mBlinded.Multiply(blinding.Inverse).Mod(key.N);

    // A fault in the computation (or a private part that does not match the public one)
    // would hand out a value from which n factors: check before returning anything.
    if (checkResult && !m.ModPow(key.E, key.N, TExponentPrivacy::epPublic).IsEqual(c)) {
        throw EScError(seInternalError);
    }
    std::vector<uint8_t> bytes = m.GetBytesPadded(static_cast<int>(k));
    TSecureBytes out(bytes.begin(), bytes.end());
    SecureWipe(std::span<uint8_t>(bytes));
    return out;
}

}  // namespace rsa

}  // namespace halvik
