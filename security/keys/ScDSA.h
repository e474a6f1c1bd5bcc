#pragma once

// DSA of FIPS 186-4 over key values, and the deterministic nonce generator of RFC 6979
// (with fresh random input added) that ECDSA reuses.

#include <cstdint>
#include <span>

#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik {

class IScRandom;
struct TScDSAData;

namespace dsa {

// A value drawn uniformly from [1, q - 1]: random bits masked to the length of q,
// drawn again until in range (never the top bits forced, which a lattice attack on
// biased nonces exploits).
TBigInteger RandomBelowQ(const TBigInteger& q, IScRandom& random);

// The nonce k of RFC 6979 section 3.2 for private value x and digest h, with HMAC over
// `hash` (SHA-256 for haNone), and extraEntropy mixed into the first HMAC (section 3.6),
// so that a fault or a repeated digest never repeats k and a weak random source alone
// never gives x away. 1 <= k < q.
TBigInteger Rfc6979Nonce(const TBigInteger& q, const TBigInteger& x, std::span<const uint8_t> digest,
                         TScHashAlgorithm hash, std::span<const uint8_t> extraEntropy);

// The same nonce with the private value and the result as octets (the length of q each),
// for the keys whose arithmetic runs on fixed-width values (the EC groups). No branch or
// memory index depends on x or k; only whether a candidate is refused is public.
void Rfc6979NonceOctets(const TBigInteger& q, std::span<const uint8_t> x, std::span<const uint8_t> digest,
                        TScHashAlgorithm hash, std::span<const uint8_t> extraEntropy, std::span<uint8_t> k);

// The leftmost bitlen(q) bits of the digest as an integer (FIPS 186-4 4.6).
TBigInteger DigestToInteger(std::span<const uint8_t> digest, const TBigInteger& q);

struct TSignature {
    TBigInteger R, S;
};

TSignature Sign(const TScDSAData& key, std::span<const uint8_t> digest, TScHashAlgorithm hash,
                IScRandom& random);
// False unless 0 < r < q, 0 < s < q and the equation holds; never raises.
bool Verify(const TScDSAData& key, std::span<const uint8_t> digest, const TBigInteger& r,
            const TBigInteger& s);

// Signature forms: DER SEQUENCE {r, s} and the SSH form (each value in the byte length of q).
std::vector<uint8_t> EncodeDER(const TSignature& signature);
std::vector<uint8_t> EncodeSSH(const TSignature& signature, const TBigInteger& q);
// Strict readers: minimal DER (lengths and positive minimal INTEGERs, nothing after), or
// exactly 2 x byte length of q. False when malformed.
bool DecodeDER(std::span<const uint8_t> der, TSignature& signature);
bool DecodeSSH(std::span<const uint8_t> blob, const TBigInteger& q, TSignature& signature);

// Domain parameters: q of qBits and p of pBits with q | p - 1, g of order q.
void GenerateParameters(int pBits, int qBits, IScRandom& random, TScDSAData& key);

}  // namespace dsa

}  // namespace halvik
