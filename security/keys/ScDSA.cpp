/*
 * Signs and verifies digests with DSA over big integers, derives the signature nonce, converts
 * signatures between two encodings and generates domain parameters. Signing feeds the digest, the
 * private value and fresh random bytes through an HMAC generator to get a nonce, and starts again
 * when either half of the signature is zero. The decoders check form only; whether the values are
 * in range is decided when a signature is verified.
 */
#include "security/keys/ScDSA.h"

#include <algorithm>

#include "crypto/ScConstantTime.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "crypto/hash/ScHMAC.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScKey.h"

namespace halvik {

namespace {

// The padded bytes pass through an ordinary vector, which is wiped because the value may be a
// private key; only the copy in secure memory goes back.
TSecureBytes IntToOctets(const TBigInteger& value, size_t length) {
    std::vector<uint8_t> bytes = value.GetBytesPadded(static_cast<int>(length));
    TSecureBytes out(bytes.begin(), bytes.end());
    SecureWipe(std::span<uint8_t>(bytes));
    return out;
}

// Hashes the parts as one message with nothing between them, so callers need not join secrets in a
// temporary buffer.
TSecureBytes HmacOf(TScHashAlgorithm hash, std::span<const uint8_t> key,
                    std::initializer_list<std::span<const uint8_t>> parts) {
    THMAC mac(CreateHash(hash), key);
    mac.Initialize();
    for (const auto& part : parts) {
        mac.TransformBlock(part);
    }
    TSecureBytes out(mac.GetHashSize());
    mac.Final(out);
    return out;
}

// The odd primes below 2000, for trial division of prime candidates.
const std::vector<int64_t>& SmallPrimes() {
    static const std::vector<int64_t> primes = [] {
        std::vector<int64_t> list;
        for (int64_t n = 3; n < 2000; n += 2) {
            bool prime = true;
            for (int64_t d = 3; d * d <= n; d += 2) {
                if (n % d == 0) {
                    prime = false;
                    break;
                }
            }
            if (prime) {
                list.push_back(n);
            }
        }
        return list;
    }();
    return primes;
}

bool PassesTrialDivision(const TBigInteger& n) {
    for (int64_t p : SmallPrimes()) {
        if (n.ModInt(p).IsZero()) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace dsa {

TBigInteger RandomBelowQ(const TBigInteger& q, IScRandom& random) {
    const size_t bits = q.BitCount();
    const size_t bytes = (bits + 7) / 8;
    TSecureBytes buf(bytes);
    for (;;) {
        random.Random(buf);
        // Clearing the bits above q's length keeps the draw uniform. For q = 17, bits is 5 and the
        // mask 0x1F gives 0 to 31, of which 1 to 16 are accepted.
        if (bits % 8 != 0) {
            buf[0] &= static_cast<uint8_t>(0xFF >> (8 - bits % 8));
        }
        TBigInteger v = TBigInteger::CreateFromBytes(buf);
        if (!v.IsZero() && v.LessThan(q)) {
            SecureWipe(std::span<uint8_t>(buf));
            return v;
        }
    }
}

TBigInteger DigestToInteger(std::span<const uint8_t> digest, const TBigInteger& q) {
    TBigInteger z = TBigInteger::CreateFromBytes(digest);
    const size_t qBits = q.BitCount();
    // Whole digest bytes are counted, leading zero bits included. A 256-bit digest with a 160-bit
    // q is shifted right by 96. The result can still be q or more, so the callers reduce it.
    const size_t hBits = digest.size() * 8;
    if (hBits > qBits) {
        z = z.ShiftRight(static_cast<int>(hBits - qBits));
    }
    return z;
}

TBigInteger Rfc6979Nonce(const TBigInteger& q, const TBigInteger& x, std::span<const uint8_t> digest,
                         TScHashAlgorithm hash, std::span<const uint8_t> extraEntropy) {
    const size_t qLen = (q.BitCount() + 7) / 8;
    const TSecureBytes xOctets = IntToOctets(x, qLen);
    TSecureBytes k(qLen);
    Rfc6979NonceOctets(q, xOctets, digest, hash, extraEntropy, k);
    return TBigInteger::CreateFromBytes(k);
}

void Rfc6979NonceOctets(const TBigInteger& q, std::span<const uint8_t> x, std::span<const uint8_t> digest,
                        TScHashAlgorithm hash, std::span<const uint8_t> extraEntropy, std::span<uint8_t> k) {
    if (hash == haNone) {
        hash = haSHA2_256;
    }
    const size_t qBits = q.BitCount();
    const size_t qLen = (qBits + 7) / 8;
    if (x.size() != qLen || k.size() != qLen) {
        throw EScError(seInvalidInputArgs);
    }
    const size_t hLen = GetHashSize(hash);
    // bits2octets(h1): bits2int, reduced mod q, as qLen octets (the digest is public).
    TBigInteger z = DigestToInteger(digest, q);
    // One subtraction is a full reduction: z has at most as many bits as q, so it is below 2q.
    if (z.GreaterOrEqual(q)) {
        z = z.Subtract(q);
    }
    const std::vector<uint8_t> qOctets = q.GetBytesPadded(static_cast<int>(qLen));
    const TSecureBytes hOctets = IntToOctets(z, qLen);
    // The candidate's bits beyond qBits go: a right shift by the same public count for
    // every candidate.
    const unsigned shift = static_cast<unsigned>(qLen * 8 - qBits);
    // V starts as all 0x01 and K as all 0x00. V is recomputed after each change of K, so the order
    // of the four HMAC lines decides the nonce.
    TSecureBytes v(hLen, 0x01);
    TSecureBytes hmacKey(hLen, 0x00);
    TSecureBytes t;
    const uint8_t zero = 0x00;
    const uint8_t one = 0x01;
    hmacKey = HmacOf(hash, hmacKey, {v, {&zero, 1}, x, hOctets, extraEntropy});
    v = HmacOf(hash, hmacKey, {v});
    hmacKey = HmacOf(hash, hmacKey, {v, {&one, 1}, x, hOctets, extraEntropy});
    v = HmacOf(hash, hmacKey, {v});
    for (;;) {
        t.clear();
        // A 521-bit q needs 66 bytes, so SHA-256 gives three blocks here, and the bytes past the
        // 66th are not used.
        while (t.size() < qLen) {
            v = HmacOf(hash, hmacKey, {v});
            t.insert(t.end(), v.begin(), v.end());
        }
        // candidate = the leftmost qBits bits of t; accepted when 1 <= candidate < q,
        // decided by a borrow and an OR over every byte.
        unsigned borrow = 0;
        unsigned any = 0;
        // Runs from the last byte to the first so that the borrow of k - q moves up from the least
        // significant byte. For a 521-bit q shift is 7, and each byte joins the top bit of t[i]
        // with the low seven bits of t[i - 1].
        for (size_t i = qLen; i-- > 0;) {
            const unsigned high = i > 0 ? t[i - 1] : 0;
            const uint8_t byte = shift == 0 ? t[i] : static_cast<uint8_t>((t[i] >> shift) | (high << (8 - shift)));
            k[i] = byte;
            any |= byte;
            // A negative difference wraps and sets bit 8: 0x10 - 0x20 gives 0xFFFFFFF0, a borrow
            // of 1.
            const unsigned difference = unsigned(byte) - qOctets[i] - borrow;
            borrow = (difference >> 8) & 1;
        }
        // A final borrow means k < q. The second factor is 1 for a nonzero any, since 0 - any then
        // has its upper bits set, and 0 for a zero candidate.
        unsigned accepted = borrow & ((any | (0u - any)) >> 8 & 1);
        SecureWipe(std::span<uint8_t>(t));
        // Whether this candidate is refused is public (RFC 6979 refuses it in the open);
        // the accepted value is not.
        HALVIK_DECLASSIFY(&accepted, sizeof(accepted));
        if (accepted != 0) {
            return;
        }
        hmacKey = HmacOf(hash, hmacKey, {v, {&zero, 1}});
        v = HmacOf(hash, hmacKey, {v});
    }
}

TSignature Sign(const TScDSAData& key, std::span<const uint8_t> digest, TScHashAlgorithm hash,
                IScRandom& random) {
    const TBigInteger z = DigestToInteger(digest, key.Q);
    TSecureBytes extra(32);
    for (;;) {
        // Drawn again on each pass, so a retry after a zero r or s gets another nonce.
        random.Random(extra);
        const TBigInteger k = Rfc6979Nonce(key.Q, key.X, digest, hash, extra);
        const TBigInteger r = key.G.ModPow(k, key.P, TExponentPrivacy::epSecret).Mod(key.Q);
        if (r.IsZero()) {
            continue;
        }
        // s = k^-1 (z + x r) mod q, with k blinded by a random b: (k b)^-1 (z b + x r b).
        const TBigInteger b = RandomBelowQ(key.Q, random);
        // The inverse is taken of k b, never of k itself, and b cancels. With q = 11, k = 3, b =
        // 5, z = 4, x = 2 and r = 6: kb = 4, kbInv = 3, sum = 25 mod 11 = 3 and s = 9, the same as
        // 3^-1 (4 + 12) mod 11.
        const TBigInteger kb = k.Multiply(b).Mod(key.Q);
        const TBigInteger kbInv = kb.ModInverse(key.Q);
        const TBigInteger sum = z.Multiply(b).Add(key.X.Multiply(r).Mod(key.Q).Multiply(b)).Mod(key.Q);
        const TBigInteger s = kbInv.Multiply(sum).Mod(key.Q);
        if (s.IsZero()) {
            continue;
        }
        return {r, s};
    }
}

bool Verify(const TScDSAData& key, std::span<const uint8_t> digest, const TBigInteger& r,
            const TBigInteger& s) {
    try {
        // FIPS 186-4 4.7: 0 < r < q and 0 < s < q, else the signature is invalid.
        if (r.IsZeroOrNegative() || s.IsZeroOrNegative() || r.GreaterOrEqual(key.Q) ||
            s.GreaterOrEqual(key.Q)) {
            return false;
        }
        const TBigInteger w = s.ModInverse(key.Q);
        const TBigInteger z = DigestToInteger(digest, key.Q);
        const TBigInteger u1 = z.Multiply(w).Mod(key.Q);
        const TBigInteger u2 = r.Multiply(w).Mod(key.Q);
        // Both exponents come from public values, so epPublic is enough. The product must be
        // reduced by p before q; the other order gives a different number.
        const TBigInteger v = key.G.ModPow(u1, key.P, TExponentPrivacy::epPublic)
                                  .Multiply(key.Y.ModPow(u2, key.P, TExponentPrivacy::epPublic))
                                  .Mod(key.P)
                                  .Mod(key.Q);
        return v.IsEqual(r);
    } catch (const Exception&) {
        return false;
    }
}

std::vector<uint8_t> EncodeDER(const TSignature& signature) {
    TScASN1Compiler compiler;
    compiler.Parse(asn1_EC_SIGN_DESC);
    compiler.GetLexem("R").SetAsBigInteger(signature.R);
    compiler.GetLexem("S").SetAsBigInteger(signature.S);
    const TSecureBytes der = compiler.Build();
    return {der.begin(), der.end()};
}

std::vector<uint8_t> EncodeSSH(const TSignature& signature, const TBigInteger& q) {
    const int length = static_cast<int>((q.BitCount() + 7) / 8);
    std::vector<uint8_t> out = signature.R.GetBytesPadded(length);
    const std::vector<uint8_t> s = signature.S.GetBytesPadded(length);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

bool DecodeDER(std::span<const uint8_t> der, TSignature& signature) {
    try {
        TScASN1Compiler compiler;
        if (!compiler.Parse(asn1_EC_SIGN_DESC, der, TScASN1Mode::amDER)) {
            return false;
        }
        // Both integers are checked before signature is written. Content 00 80 passes as 128, 00
        // 7F has a needless zero, and 80 alone is negative.
        for (const char* name : {"R", "S"}) {
            const auto content = compiler.GetLexem(name).ContentRef();
            // X.690 8.3.2: no redundant leading octet; and a value below zero is no
            // signature value.
            if ((content[0] & 0x80) != 0 || (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0)) {
                return false;
            }
        }
        signature.R = compiler.GetLexem("R").AsBigInteger();
        signature.S = compiler.GetLexem("S").AsBigInteger();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

bool DecodeSSH(std::span<const uint8_t> blob, const TBigInteger& q, TSignature& signature) {
    const size_t length = (q.BitCount() + 7) / 8;
    if (blob.size() != 2 * length) {
        return false;
    }
    signature.R = TBigInteger::CreateFromBytes(blob.first(length));
    signature.S = TBigInteger::CreateFromBytes(blob.subspan(length));
    return true;
}

void GenerateParameters(int pBits, int qBits, IScRandom& random, TScDSAData& key) {
    for (;;) {
        const TBigInteger q = TBigInteger::GeneratePseudoPrime(qBits, 64, &random);
        if (static_cast<int>(q.BitCount()) != qBits) {
            continue;
        }
        const TBigInteger twoQ = q.ShiftLeft(1);
        const size_t bytes = static_cast<size_t>(pBits + 7) / 8;
        TSecureBytes buf(bytes);
        // FIPS 186-4 A.1.1.2: up to 4 L candidates p = X - (X mod 2q) + 1 per q.
        for (int attempt = 0; attempt < 4 * pBits; ++attempt) {
            random.Random(buf);
            // pBits has to be a multiple of 8, so that this sets bit pBits - 1. The subtraction
            // below can still drop under that bit, hence the length test on p.
            buf[0] |= 0x80;
            const TBigInteger x = TBigInteger::CreateFromBytes(buf);
            // With q = 11 and x = 200, twoQ is 22 and p is 200 - 2 + 1 = 199, where 198 = 18 x 11.
            const TBigInteger p = x.Subtract(x.Mod(twoQ)).AddInt(1);
            if (static_cast<int>(p.BitCount()) != pBits || !PassesTrialDivision(p) ||
                !p.IsProbablePrime(64)) {
                continue;
            }
            const TBigInteger e = p.SubtractInt(1).Divide(q);
            for (int64_t h = 2; h < 1000; ++h) {
                // g^q = h^(p - 1) = 1 mod p and q is prime, so a g other than 1 has order exactly
                // q. For p = 199 and q = 11, h = 2 gives 2^18 mod 199 = 61.
                const TBigInteger g = TBigInteger::CreateFromInt64(h).ModPow(e, p);
                if (g.BitCount() > 1) {
                    key.P = p;
                    key.Q = q;
                    key.G = g;
                    return;
                }
            }
        }
    }
}

}  // namespace dsa

}  // namespace halvik
