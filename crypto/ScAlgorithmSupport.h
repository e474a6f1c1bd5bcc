#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ScUtils.h"
#include "crypto/cipher/ScSymmetricAlgorithm.h"
#include "crypto/hash/ScHashAlgorithm.h"

namespace halvik {

// A hash class as a value: makes a new, initialized object of the class.
using THashClass = std::unique_ptr<THashAlgorithm> (*)();

// The one place where the secure stack's algorithm enumerations become cipher, hash and
// HMAC objects, sizes, SSH algorithm names and OIDs, and back. Pure functions over
// constant tables; any thread may call them. A value or name that is not in its table
// raises EScError with the code each function names; errors of a created object (a
// wrong key length) come from that object.
class CipherFactory {
public:
    CipherFactory() = delete;

    // --- Objects (each belongs to the caller)

    // The cipher in its mode (CTR or CBC) with the key and then the IV set.
    // seInvalidCipherAlgorithm.
    static std::unique_ptr<TSymmetricAlgorithm> CreateCipher(TScSymmetricAlgorithm algorithm,
                                                             std::span<const uint8_t> key,
                                                             std::span<const uint8_t> iv);
    // The cipher class of a key or CMS cipher kind, in mode, without a key.
    // seInvalidCipherAlgorithm.
    static std::unique_ptr<TSymmetricAlgorithm> CreateCipherEx(TScSymmetricAlgorithmEx algorithm,
                                                               TCipherMode mode);
    // seInvalidHashAlgorithm (haNone included).
    static std::unique_ptr<THashAlgorithm> CreateHash(TScHashAlgorithm algorithm);
    static THashClass GetHashClass(TScHashAlgorithm algorithm);
    // An HMAC keyed with key. seInvalidHashAlgorithm.
    static std::unique_ptr<IHashTransform> CreateHMAC(TScHMACAlgorithm algorithm, std::span<const uint8_t> key);

    // --- Sizes in bytes

    static size_t GetKeySize(TScSymmetricAlgorithm algorithm);    // seInvalidCipherAlgorithm
    static size_t GetBlockSize(TScSymmetricAlgorithm algorithm);  // seInvalidCipherAlgorithm
    static size_t GetHashSize(TScHashAlgorithm algorithm);        // 0 for haNone; seInvalidHashAlgorithm
    static size_t GetHMACSize(TScHMACAlgorithm algorithm);        // seInvalidHashAlgorithm

    // --- SSH names

    // Case-insensitive from name to value; seInvalidCipherAlgorithm.
    static std::string_view CipherAlgorithmToSSHName(TScSymmetricAlgorithm algorithm);
    static TScSymmetricAlgorithm SSHNameToCipherAlgorithm(std::string_view name);
    // Exact; seInvalidHashAlgorithm. The _etm values carry the OpenSSH encrypt-then-MAC
    // identifiers ("hmac-sha2-256-etm@openssh.com").
    static std::string_view HMACAlgorithmToSSHName(TScHMACAlgorithm algorithm);
    static TScHMACAlgorithm SSHNameToHMACAlgorithm(std::string_view name);
    // Exact; seInvalidKeyExchangeAlgorithm. keCurve25519Sha256 gives two comma-joined
    // names, "curve25519-sha256,curve25519-sha256@libssh.org", so that an offered list
    // carries both; either name finds it.
    static std::string_view KeyExchangeAlgorithmToSSHName(TScKeyExchangeAlgorithm algorithm);
    static TScKeyExchangeAlgorithm SSHNameToKeyExchangeAlgorithm(std::string_view name);
    // Exact; seInvalidCompressionAlgorithm ("zlib@openssh.com" is the delayed zlib).
    static TScCompressionAlgorithm SSHNameToCompressionAlgorithm(std::string_view name);
    static std::string_view CompressionAlgorithmToSSHName(TScCompressionAlgorithm algorithm);

    // --- SSH host keys (case-insensitive; seInvalidPublicKeyAlgorithm)

    static std::string_view PublicKeyAlgorithmToSSHName(TScAsymmetricAlgorithm algorithm);
    // "ssh-dss", "ssh-rsa", or for aaEC "ecdsa-sha2-" + the curve's SSH name
    // ("ssh-ed25519" for x25519); seUnknownEllipticCurveId for a curve without a name.
    static std::string GetSSHHostKeyName(TScAsymmetricAlgorithm algorithm, TScECName curve);
    static std::string_view GetSSHHostKeyAlgorithms(TScAsymmetricAlgorithm algorithm);
    static TScAsymmetricAlgorithm SSHNameToPublicKeyAlgorithm(std::string_view name);
    // Never fails: haSHA1 for names it does not know.
    static TScHashAlgorithm SSHHostKeyNameToHashAlgorithm(std::string_view name);
    // RFC 5656 6.2.1 by the curve's field size; haNone for Ed25519.
    static TScHashAlgorithm GetSSHSignatureHash(TScAsymmetricAlgorithm algorithm, TScECName curve);

    // --- Key and hash names

    static std::string_view PublicKeyAlgorithmToName(TScAsymmetricAlgorithm algorithm);  // seInvalidPublicKeyAlgorithm
    static std::string_view HashAlgorithmToName(TScHashAlgorithm algorithm);             // seInvalidHashAlgorithm

    // --- OIDs (dotted text; case-insensitive from text to value)

    // Empty text gives haNone; seUnknownHashAlgorithm (haNone too in the other direction).
    static TScHashAlgorithm OIDToHashAlgorithm(std::string_view oid);
    static std::string_view HashAlgorithmToOID(TScHashAlgorithm algorithm);
    // Empty text gives saUnknown; seUnknownSignatureAlgorithm. Only the RSA and DSA
    // values have an OID here.
    static TScSignatureAlgorithm OIDToSignatureAlgorithm(std::string_view oid);
    static std::string_view SignatureAlgorithmToOID(TScSignatureAlgorithm algorithm);
    // The CBC ciphers of CMS and PBES2; seCipherNotSupported.
    static TScSymmetricAlgorithm OIDToSymmetricAlgorithm(std::string_view oid);
    static std::string_view SymmetricAlgorithmToOID(TScSymmetricAlgorithm algorithm);

    // The digest of a signature algorithm; haNone where the signer information names it.
    static TScHashAlgorithm SignatureAlgorithmToHashAlgorithm(TScSignatureAlgorithm algorithm);
};

}  // namespace halvik
