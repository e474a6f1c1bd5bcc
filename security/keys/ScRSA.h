#pragma once

// RSA of RFC 8017: the public and private primitives (Chinese remainder form with
// blinding) and the paddings: RSAES-PKCS1-v1_5, RSAES-OAEP, EMSA-PKCS1-v1_5, EMSA-PSS.
// Pure functions over key values; TScKey holds the values and the lock.
//
// The decoders of encryption paddings run in constant time: they return the message and a
// success mask, never raise and never branch or index on the decrypted block.

#include <cstdint>
#include <span>

#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik {

class IScRandom;

// The values of an RSA key. Private keys hold all of D, P, Q, QInv, DP, DQ.
struct TScRSAData {
    TBigInteger D, P, Q, QInv, DP, DQ, E, N;

    bool IsPrivate() const { return !D.IsZero(); }
};

// The blinding pair of a private key (RFC 8017 does not fix one; this is the usual
// r^e and r^-1 mod n, squared after every use). Guarded by the key's lock.
struct TScRSABlinding {
    TBigInteger Forward;  // r^e mod n
    TBigInteger Inverse;  // r^-1 mod n
    bool Ready = false;
};

// What an encryption-padding decoder found: Block holds the message in its first Length
// bytes; Valid is 0xFF when the padding was right and 0x00 otherwise. Length and the
// block are meaningful only when Valid is 0xFF; the caller looks at Valid once.
struct TScUnpadResult {
    TSecureBytes Block;
    size_t Length = 0;
    uint8_t Valid = 0;
};

namespace rsa {

// MGF1 (RFC 8017 B.2.1) of seed, xored into out.
void MGF1Xor(TScHashAlgorithm hash, std::span<const uint8_t> seed, std::span<uint8_t> out);

// c = m^e mod n for 0 <= m < n (the caller checks the range); k bytes.
TSecureBytes PublicOp(const TScRSAData& key, const TBigInteger& m, size_t k);
// m = c^d mod n by the Chinese remainder form, c blinded first; the result is checked with
// the public exponent (a fault in the private computation would give away the key) and
// seInternalError is raised when it fails. 0 <= c < n is the caller's check.
TSecureBytes PrivateOp(const TScRSAData& key, TScRSABlinding& blinding, const TBigInteger& c,
                       size_t k, IScRandom& random);

// RSAES-OAEP (empty label; labelHash is the digest of the empty string). "Message too long"
// (seErrorEncryptingData) when the data does not fit.
TSecureBytes PadOAEP(size_t k, std::span<const uint8_t> data, TScHashAlgorithm hash,
                     TScHashAlgorithm mgfHash, std::span<const uint8_t> labelHash, IScRandom& random);
TScUnpadResult UnpadOAEP(std::span<const uint8_t> em, TScHashAlgorithm hash,
                         TScHashAlgorithm mgfHash, std::span<const uint8_t> labelHash);

// RSAES-PKCS1-v1_5: 00 02 PS 00 M with at least 8 non-zero padding bytes.
TSecureBytes PadPKCS2(size_t k, std::span<const uint8_t> data, IScRandom& random);
TScUnpadResult UnpadPKCS2(std::span<const uint8_t> em);

// EMSA-PKCS1-v1_5 of a digest (haNone: the bytes are T themselves).
TSecureBytes EncodePKCS1Signature(size_t k, std::span<const uint8_t> digest, TScHashAlgorithm hash);

// EMSA-PSS with emBits = modBits - 1 and emLen = ceil(emBits / 8) (RFC 8017 9.1.1): the
// result has emLen bytes, one less than k when modBits is 8j + 1. "Invalid salt length"
// (seErrorEncryptingData) when the salt does not fit.
TSecureBytes EncodePSS(size_t modBits, std::span<const uint8_t> digest, TScHashAlgorithm hash,
                       TScHashAlgorithm mgfHash, int64_t saltLength, IScRandom& random);
// EMSA-PSS-VERIFY; False for any mismatch, a salt that does not fit included.
bool VerifyPSS(size_t modBits, std::span<const uint8_t> em, std::span<const uint8_t> digest,
               TScHashAlgorithm hash, TScHashAlgorithm mgfHash, int64_t saltLength);

}  // namespace rsa

}  // namespace halvik
