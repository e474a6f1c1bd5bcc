#pragma once

// The paddings of RSA (RFC 8017): RSAES-PKCS1-v1_5, RSAES-OAEP, EMSA-PKCS1-v1_5 and
// EMSA-PSS, with MGF1. Pure functions over byte blocks.
//
// The decoders of the encryption paddings run in constant time: they return the message
// and a success mask, never raise, and never branch or index on the decrypted block (the
// valgrind check in tests/security shows it).

#include <cstdint>
#include <span>

#include "crypto/SecureMemory.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik {

class IScRandom;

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
