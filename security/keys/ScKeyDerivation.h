#pragma once

// Password-based key derivation for the encrypted key formats and PKCS#12: OpenSSL's
// bytes-to-key, PBKDF2 (RFC 8018), the PKCS#12 derivation (RFC 7292 appendix B) and
// OpenSSH's bcrypt_pbkdf. No state; any thread may call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "crypto/SecureMemory.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik {

class TSymmetricAlgorithm;

enum TKeyPurpose : uint8_t { kpEncKey = 1, kpIV = 2, kpMacKey = 3 };

// How the PKCS#12 derivation turns an empty password into bytes. OpenSSL (and RFC 7292's
// BMPString with its terminator) uses the two zero bytes; some writers use nothing at all.
// Non-empty passwords always carry the terminator.
enum TPKCS12EmptyPassword : uint8_t { epTerminator, epNoBytes };

class TScKeyDerivationProcessor {
public:
    TScKeyDerivationProcessor() = delete;

    // Counts read from files are bounded so that a hostile file cannot hang the caller,
    // and a count below 1 (which would leave the password or zeros as the key) is refused.
    static constexpr int MinIterations = 1;
    static constexpr int MaxIterations = 10'000'000;
    static constexpr int MaxBcryptRounds = 1'000;

    // True when count is an iteration count the derivations accept.
    static bool IsValidIterationCount(int64_t count) noexcept;

    // EVP_BytesToKey generalized: D := password || salt[0..8); T := Hash^iterations(D);
    // further blocks hash T || D (dataFirst false) or D || T (dataFirst true).
    // seInvalidInputArgs for a count outside MinIterations..MaxIterations.
    static TSecureBytes BytesToKey(TScHashAlgorithm hash, std::string_view password,
                                   std::span<const uint8_t> salt, size_t keyLength,
                                   int iterations, bool dataFirst);

    // PBKDF2 with HMAC over prf (SHA-1, SHA-2 or MD5); the HMAC key is the UTF-8
    // password. seInvalidInputArgs for a count outside the bounds.
    static TSecureBytes PBKDF2(TScHashAlgorithm prf, std::string_view password,
                               std::span<const uint8_t> salt, size_t keyLength, int iterations);

    // The PKCS#12 derivation over the UTF-16BE password with its two-byte terminator;
    // emptyForm decides the bytes of the empty password. ArgumentException "KeyPurpose"
    // for another purpose; seInvalidInputArgs for a count outside the bounds.
    static TSecureBytes PKCS12KDF(TScHashAlgorithm hash, std::string_view password,
                                  std::span<const uint8_t> salt, TKeyPurpose purpose,
                                  int iterations, size_t keyLength,
                                  TPKCS12EmptyPassword emptyForm = epTerminator);

    // OpenSSH's bcrypt_pbkdf. seInvalidInputArgs for rounds outside 1..MaxBcryptRounds,
    // an empty salt or a key longer than 1024 bytes.
    static TSecureBytes BcryptPBKDF(std::string_view password, std::span<const uint8_t> salt,
                                    int rounds, size_t keyLength);

    // A cipher with mode, key and IV set from a PBES1, PBES2 or PKCS#12 PBE algorithm
    // identifier (OID and DER parameters); the caller owns it. Null for an OID outside the
    // table, parameters that do not read, a count outside the bounds, a key length or
    // IV that does not fit the cipher, or a PRF that is not HMAC with SHA-1 or SHA-2.
    static std::unique_ptr<TSymmetricAlgorithm> CreateCipherFromPBE(
        std::string_view algorithmOid, std::span<const uint8_t> params, std::string_view password,
        TPKCS12EmptyPassword emptyForm = epTerminator);

    // The work of a derivation, for readers that bound the derivation of a whole file (they
    // add these up before deriving): its iterations, times the hash blocks it derives (key
    // and IV, each a whole number of digests) and the hashes one iteration runs (one; two for
    // PBKDF2's HMAC), each weighted by what hashing one digest costs with its hash, SHA-1's
    // cost taken as WorkScale (ScKeyDerivation.cpp holds the weights and how they were
    // measured). So WorkScale is one iteration of the PKCS#12 derivation over SHA-1.
    static constexpr int64_t WorkScale = 100;
    // The PKCS#12 derivation of keyLength bytes; 0 for a hash it cannot use.
    static int64_t PKCS12KDFWork(TScHashAlgorithm hash, int iterations, size_t keyLength) noexcept;
    // What CreateCipherFromPBE derives with a PBES1, PBES2 or PKCS#12 PBE algorithm identifier
    // (OID and DER parameters); 0 when it derives nothing (an OID outside the table,
    // parameters that do not read, a count outside the bounds, a cipher or PRF it refuses).
    static int64_t PBEWork(std::string_view algorithmOid, std::span<const uint8_t> params) noexcept;

    // True for the PKCS#12 PBE OIDs (the only ones where the empty password has two forms).
    static bool IsPKCS12PBE(std::string_view algorithmOid) noexcept;

    // Decrypts data in place with a cipher from CreateCipherFromPBE and removes the PKCS#5
    // padding of a block cipher. False (data garbled) for a length that is not a whole
    // number of blocks or padding that does not check: a wrong password, most often.
    static bool DecryptPadded(TSymmetricAlgorithm& cipher, TSecureBytes& data);
};

// PBES2's PRF OIDs (RFC 8018 B.1.1 and B.1.2).
inline constexpr std::string_view OID_PBES2 = "1.2.840.113549.1.5.13";
inline constexpr std::string_view OID_PBKDF2 = "1.2.840.113549.1.5.12";
inline constexpr std::string_view OID_HMAC_SHA1 = "1.2.840.113549.2.7";
inline constexpr std::string_view OID_HMAC_SHA256 = "1.2.840.113549.2.9";

}  // namespace halvik
