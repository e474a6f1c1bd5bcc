#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/ScUtils.h"


namespace halvik {

// Declared, not included: the cipher header's padding modes share enumerator names with
// the key paddings, and key code reads the curve rows of this table.
enum TCipherMode : uint8_t;
class TSymmetricAlgorithm;

// The TLS vocabulary of the secure stack as constant tables: cipher suites, signature
// schemes and named elliptic curves, with their lookups. Every table is constant data;
// every function may be called from any thread.

// The cipher suites, in table order.
enum TScSSLCipherAlgorithm : uint8_t {
    caNone,
    caAnon_RC4_128_MD5, caAnon_3DES_168_CBC_SHA, caAnon_AES_128_CBC_SHA, caAnon_AES_256_CBC_SHA,
    caAnon_AES_128_CBC_SHA256, caAnon_AES_256_CBC_SHA256,
    caRSA_RC4_128_MD5, caRSA_RC4_128_SHA, caRSA_DES_56_CBC_SHA, caRSA_3DES_168_CBC_SHA,
    caRSA_AES_128_CBC_SHA, caRSA_AES_256_CBC_SHA, caRSA_AES_128_CBC_SHA256, caRSA_AES_256_CBC_SHA256,
    caRSA_AES_128_GCM_SHA256, caRSA_AES_256_GCM_SHA384,
    caDHE_RSA_DES_56_CBC_SHA, caDHE_RSA_3DES_168_CBC_SHA, caDHE_RSA_AES_128_CBC_SHA,
    caDHE_RSA_AES_256_CBC_SHA, caDHE_RSA_AES_128_CBC_SHA256, caDHE_RSA_AES_256_CBC_SHA256,
    caDHE_RSA_AES_128_GCM_SHA256, caDHE_RSA_AES_256_GCM_SHA384, caDHE_RSA_CHACHA20_POLY1305_SHA256,
    caECDHE_RSA_RC4_128_SHA, caECDHE_RSA_3DES_168_CBC_SHA, caECDHE_RSA_AES_128_CBC_SHA,
    caECDHE_RSA_AES_256_CBC_SHA, caECDHE_RSA_AES_128_CBC_SHA256, caECDHE_RSA_AES_256_CBC_SHA384,
    caECDHE_RSA_AES_128_GCM_SHA256, caECDHE_RSA_AES_256_GCM_SHA384, caECDHE_RSA_CHACHA20_POLY1305_SHA256,
    caECDHE_ECDSA_RC4_128_SHA, caECDHE_ECDSA_3DES_168_CBC_SHA, caECDHE_ECDSA_AES_128_CBC_SHA,
    caECDHE_ECDSA_AES_256_CBC_SHA, caECDHE_ECDSA_AES_128_CBC_SHA256, caECDHE_ECDSA_AES_256_CBC_SHA384,
    caECDHE_ECDSA_AES_128_GCM_SHA256, caECDHE_ECDSA_AES_256_GCM_SHA384,
    caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
    caAES_128_GCM_SHA256, caAES_256_GCM_SHA384, caCHACHA20_POLY1305_SHA256
};
inline constexpr size_t CipherSuiteCount = 47;

enum TScSSLProtocol : uint8_t { spSsl3, spTls1, spTls11, spTls12, spTls13 };
using TScSSLProtocols = TScEnumSet<TScSSLProtocol>;

// The cipher class a suite's record layer instantiates (the table's class reference).
enum TScSuiteCipher : uint8_t { scNone, scRC4, sc3DES, sc1DES, scAES, scChaCha20Poly1305 };

struct TScCipherSuiteInfo {
    std::string_view Name;  // the system's own name, used in configuration
    uint16_t Code;          // TLS cipher-suite registry value
    TScSuiteCipher Cipher;
    TCipherMode Mode;  // cmECB for RC4, cmCBC for block ciphers, cmGCM for the AEAD suites
    uint32_t KeyLength;  // bytes of each encryption key
    uint32_t IVLength;   // CBC IV, implicit GCM nonce part, or the 12-byte nonce
    TScHashAlgorithm Hash;
    TScSSLProtocols Protocols;
};

enum TScSSLSignatureScheme : uint8_t {
    ssRSA_PKCS1_SHA256, ssRSA_PKCS1_SHA384, ssRSA_PKCS1_SHA512, ssECDSA_SECP256r1_SHA256,
    ssECDSA_SECP384r1_SHA384, ssECDSA_SECP521r1_SHA512, ssRSA_PSS_RSAE_SHA256, ssRSA_PSS_RSAE_SHA384,
    ssRSA_PSS_RSAE_SHA512, ssRSA_PSS_PSS_SHA256, ssRSA_PSS_PSS_SHA384, ssRSA_PSS_PSS_SHA512, ssEd25519,
    ssRSA_PKCS1_SHA1, ssECDSA_SHA1
};
inline constexpr size_t SignatureSchemeCount = 15;

// The arithmetic a named curve needs (the table's curve class reference).
enum TScCurveKind : uint8_t { ckX25519, ckPrimeField, ckBinaryField };

struct TScCurveInfo {
    TScCurveKind Kind;
    uint32_t FieldSize;  // bytes
    // Upper-case hexadecimal: p (for binary fields the reduction polynomial), a, b, the
    // base point (Gx, Gy) and its order n. p, a, b, Gx and Gy are written with FieldSize
    // bytes; n with the bytes it needs.
    std::string_view P, A, B, Gx, Gy, N;
    std::string_view OID;
    std::string_view SSHName;  // the OID text where the curve has no SSH name of its own
    uint16_t GroupCode;        // TLS named-group code
    uint8_t Cofactor;          // h of SEC 2 (RFC 7748 for x25519)
};
inline constexpr size_t CurveCount = 26;

// TLS ECCurveType codes (RFC 4492); the TLS layers accept only ecdtNamedCurve.
enum TScECurveDomainType : uint8_t { ecdtExplicitPrime, ecdtExplicitChar2, ecdtNamedCurve };

class TCipherSuites {
public:
    TCipherSuites() = delete;

    static const TScCipherSuiteInfo& Info(TScSSLCipherAlgorithm suite);
    static const TScCurveInfo& Info(TScECName curve);

    // A new object of the suite's cipher class (no key, mode not set); null for caNone.
    static std::unique_ptr<TSymmetricAlgorithm> CreateCipher(TScSSLCipherAlgorithm suite);

    // The suite with this registry code; caNone when no row has it.
    static TScSSLCipherAlgorithm CodeToCipherSuite(uint16_t code);
    // Writes the suite's code, high byte first, at offset; EScError seInvalidInputArgs
    // when the two bytes do not fit.
    static void WriteCipherSuiteCode(TScSSLCipherAlgorithm suite, std::span<uint8_t> bytes, size_t offset);
    static std::string_view CipherSuiteToName(TScSSLCipherAlgorithm suite);
    // The table's name, or a registry-style name ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    // any case, "-" for "_"): upper-cased, "-" made "_", the first "WITH_" removed, a
    // leading "TLS_" removed, then compared. EScError seInvalidCipherAlgorithm otherwise.
    static TScSSLCipherAlgorithm NameToCipherSuite(std::string_view name);

    static uint16_t SignatureSchemeCode(TScSSLSignatureScheme scheme);
    // Index of the scheme with this code, 255 when there is none.
    static uint8_t SignatureSchemeToIndex(uint16_t code);

    // EScError seInvalidEllipticCurveName when no curve has the code.
    static TScECName GroupCodeToCurve(uint16_t code);
    // Case-insensitive; EScError seUnknownEllipticCurveId when nothing matches.
    static TScECName OIDToCurve(std::string_view oid);
    static std::string_view CurveToOID(TScECName curve);
    static TScECName SSHNameToCurve(std::string_view name);
    static std::string_view CurveToSSHName(TScECName curve);

    static uint8_t CurveTypeCode(TScECurveDomainType type);
};

}  // namespace halvik
