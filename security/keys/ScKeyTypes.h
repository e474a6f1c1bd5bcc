#pragma once

// The enumerations by which keys, certificates, CMS, TLS and SSH name asymmetric
// algorithms, digests and RSA paddings, with the digest factory and the DigestInfo
// prefixes of PKCS#1.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ScUtils.h"
#include "crypto/hash/ScHashAlgorithm.h"

namespace halvik {

// TScAsymmetricAlgorithm and TScHashAlgorithm are the secure stack's own (crypto/ScUtils.h),
// so that key code can use the cipher and hash factory with the same values.

enum TScPaddingMode : uint8_t { pmPKCS1 = 0, pmPKCS2 = 1, pmOAEP = 2, pmPSS = 3, pmNone = 4 };

// A new hash object; seInvalidHashAlgorithm for haNone or an unknown value.
std::unique_ptr<THashAlgorithm> CreateHash(TScHashAlgorithm algorithm);
// Digest size in bytes (0 for haNone).
size_t GetHashSize(TScHashAlgorithm algorithm);
// The digest of data.
std::vector<uint8_t> ComputeDigest(TScHashAlgorithm algorithm, std::span<const uint8_t> data);

// Digest OIDs: seUnknownHashAlgorithm for an OID or value without a row.
TScHashAlgorithm OIDToHashAlgorithm(std::string_view oid);
std::string HashAlgorithmToOID(TScHashAlgorithm algorithm);
std::string_view HashAlgorithmToName(TScHashAlgorithm algorithm);

// The DER DigestInfo header that precedes the digest in EMSA-PKCS1-v1_5 (RFC 8017 9.2,
// note 1); empty for haNone. seInvalidHashAlgorithm for an unknown value.
std::span<const uint8_t> GetDigestInfoPrefix(TScHashAlgorithm algorithm);

// The MGF1 function's OID (RFC 8017 B.2.1).
inline constexpr std::string_view OID_MGF1 = "1.2.840.113549.1.1.8";
inline constexpr std::string_view OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1";
inline constexpr std::string_view OID_DSA = "1.2.840.10040.4.1";
inline constexpr std::string_view OID_EC_PUBLIC_KEY = "1.2.840.10045.2.1";
inline constexpr std::string_view OID_X25519 = "1.3.101.110";
inline constexpr std::string_view OID_ED25519 = "1.3.101.112";

}  // namespace halvik
