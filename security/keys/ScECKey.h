#pragma once

// The elliptic-curve side of the key class: the values of an EC, X25519 or Ed25519 key,
// generation, ECDSA and Ed25519 signatures, the ECDH and X25519 secrets, and the key
// structures (SEC 1 ECPrivateKey, ECParameters, SubjectPublicKeyInfo, PKCS#8).
//
// The routines here work on values; TScKey calls them under its lock. The arithmetic is
// that of crypto/ScECPrime.h (secp curves), crypto/ScECBinary.h (sect curves) and
// crypto/ScCurve25519.h.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/SecureMemory.h"
#include "crypto/ScUtils.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik {

class IScRandom;

// The values of an EC key. Private keys hold D.
struct TScECData {
    TScECName Curve = secp256r1;
    // x25519 row only: 0 for X25519 key agreement, 1 for Ed25519 signatures.
    uint8_t Mode = 0;
    // The private scalar (order-size bytes, big-endian, in [1, n - 1]) or the 32-byte
    // X25519 scalar / Ed25519 seed; empty for a public key.
    TSecureBytes D;
    // The public value: the uncompressed point 04 || X || Y, or the 32 bytes of an X25519
    // u-coordinate or an Ed25519 public key.
    std::vector<uint8_t> Public;
    // "Specified" parameters the key was read with (DER, equal to the named curve's), so
    // that the key is written back the way it came; empty for a named curve.
    std::vector<uint8_t> ExplicitParams;

    bool IsPrivate() const { return !D.empty(); }
    bool IsEqual(const TScECData& other, bool comparePrivate) const;
    int BitCount() const;
    size_t ByteCount() const;
};

namespace ec {

// seUnknownEllipticCurveId outside the table (every row of the table has keys).
void RequireCurveAvailable(int curve);

// A new key pair: d uniform in [1, n - 1] (rejection sampling on random bytes masked to
// the bit length of n), or 32 random bytes for x25519 (mode 0).
TScECData Generate(TScECName curve, IScRandom& random);

// The public value of a private one; seBrokenKey for a scalar outside [1, n - 1] or an
// X25519/Ed25519 private value that is not 32 bytes.
std::vector<uint8_t> PublicFromPrivate(const TScECData& key);

// ECDSA over the digest (its leftmost bitlen(n) bits), the nonce by RFC 6979 from d, the
// digest and extraEntropy (section 3.6). r and s are order-size bytes each.
struct TECSignature {
    std::vector<uint8_t> R, S;
};
TECSignature SignDigest(const TScECData& key, std::span<const uint8_t> digest, TScHashAlgorithm hash,
                        std::span<const uint8_t> extraEntropy);
// False for every signature that does not verify (values out of range included).
bool VerifyDigest(const TScECData& key, std::span<const uint8_t> digest, const TECSignature& signature);

// Signature forms: strict DER SEQUENCE {r, s}, or the SSH form of RFC 5656 (exactly two
// mpints). The readers return false for anything malformed.
std::vector<uint8_t> EncodeSignature(const TECSignature& signature, bool sshForm);
bool DecodeSignature(std::span<const uint8_t> data, bool sshForm, TECSignature& signature);

// Checks an encoded public value of the key's curve: the uncompressed point on the curve
// with coordinates below p, or of degree below m and in the subgroup of G on the sect
// curves (infinity, the compressed forms and bad lengths refused), or
// 32 bytes for x25519. seWrongECPointFormat otherwise.
void CheckPublicValue(const TScECData& key, std::span<const uint8_t> point);

// The ECDH secret (the x-coordinate, field-size bytes) or the X25519 secret with a peer's
// encoded public value. seWrongECPointFormat for a bad peer value, seInvalidInputArgs for
// an all-zero X25519 secret (a low-order peer point) and for an Ed25519 key.
TSecureBytes DeriveSecret(const TScECData& key, std::span<const uint8_t> peerPoint);

// --- key structures ----------------------------------------------------------------------

// ECParameters DER into a curve: a named curve of the table, or "Specified" parameters
// equal to a row, prime or characteristic-two (then kept in key.ExplicitParams). seUnknownECParametersFormat for
// data that is no ECParameters, seUnknownEllipticCurveId for an OID outside the table,
// seUnsupportedECParameters for explicit parameters that match no row.
void ReadParameters(TScECData& key, std::span<const uint8_t> params);
// ECParameters DER of the key: the named OID, or the explicit parameters it was read with.
std::vector<uint8_t> WriteParameters(const TScECData& key);

// SEC 1 ECPrivateKey; params are those from outside (PKCS#8 or an "EC PARAMETERS" block),
// used when the structure carries none. seBrokenKey for a scalar outside [1, n - 1] or a
// stored public point other than d G.
TScECData ReadSEC1(std::span<const uint8_t> der, std::span<const uint8_t> params);
// withParams: the [0] parameters inside (the SEC 1 file); PKCS#8 leaves them out.
TSecureBytes WriteSEC1(const TScECData& key, bool withParams);

// The public key of a SubjectPublicKeyInfo whose algorithm OID is an EC one; false when
// the OID is none of them.
bool ReadPublicKeyInfo(TScECData& key, const std::string& oid, std::span<const uint8_t> params,
                       std::span<const uint8_t> publicKey);
std::vector<uint8_t> WritePublicKeyInfo(const TScECData& key);

// PKCS#8 PrivateKeyInfo whose algorithm OID is an EC one; false otherwise. inner is the
// content of the PrivateKey OCTET STRING.
bool ReadPKCS8(TScECData& key, const std::string& oid, std::span<const uint8_t> params,
               std::span<const uint8_t> inner);
TSecureBytes WritePKCS8(const TScECData& key);

bool IsCurveOID(std::string_view oid);

}  // namespace ec

}  // namespace halvik
