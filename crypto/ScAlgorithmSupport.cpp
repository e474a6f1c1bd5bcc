/*
 * Maps the enum values for ciphers, hashes, MACs, key exchanges, compression, key types and
 * signatures to their SSH names, OIDs and sizes, and builds the matching cipher, hash and HMAC
 * objects. The data sits in constant tables, and the CipherFactory methods are mostly lookups over
 * them through the small helpers below. Some tables are searched row by row, while others are
 * indexed directly by the enum value, so the row order of those must equal the enum order. A value
 * or name with no match usually ends in an EScError whose code tells which kind was wrong. The
 * methods keep no state between calls, and the string views they return point at literals, so they
 * stay valid for the whole run.
 */
#include "crypto/ScAlgorithmSupport.h"

#include <optional>

#include "crypto/ScCipherSuites.h"
#include "crypto/ScError.h"
#include "crypto/cipher/ScCipher.h"
#include "crypto/hash/ScHMAC.h"
#include "crypto/hash/ScHash.h"

namespace halvik {

namespace {

// ---- Tables ---------------------------------------------------------------------------

enum TCipherClass : uint8_t { ccAES, ccBlowfish, ccCast128, cc3DES };

// One supported SSH cipher. The name and the sizes serve lookups, and Class and Mode together
// decide which object CreateCipher builds.
struct TCipherRow {
    TScSymmetricAlgorithm Algorithm;
    std::string_view SSHName;
    TCipherClass Class;
    TCipherMode Mode;
    // In bytes: aes256-ctr has 32, which is 256 bits. BlockSize uses the same unit.
    size_t KeySize;
    size_t BlockSize;
};

// In the order the name search tries them (AES first, CTR before CBC).
constexpr TCipherRow CipherRows[] = {
    {saAES256_ctr, "aes256-ctr", ccAES, cmCTR, 32, 16},
    {saAES192_ctr, "aes192-ctr", ccAES, cmCTR, 24, 16},
    {saAES128_ctr, "aes128-ctr", ccAES, cmCTR, 16, 16},
    {saAES256_cbc, "aes256-cbc", ccAES, cmCBC, 32, 16},
    {saAES192_cbc, "aes192-cbc", ccAES, cmCBC, 24, 16},
    {saAES128_cbc, "aes128-cbc", ccAES, cmCBC, 16, 16},
    {saBlowfish_ctr, "blowfish-ctr", ccBlowfish, cmCTR, 32, 8},
    {saBlowfish_cbc, "blowfish-cbc", ccBlowfish, cmCBC, 16, 8},
    {saCast128_cbc, "cast128-cbc", ccCast128, cmCBC, 16, 8},
    {saTripleDES_cbc, "3des-cbc", cc3DES, cmCBC, 24, 8},
};

// One hash. HashRow uses the enum value as the row number, so a row's position must equal the
// value of its Algorithm field.
struct THashRow {
    TScHashAlgorithm Algorithm;
    std::string_view Name;
    std::string_view OID;  // empty for haNone
    size_t Size;
    THashClass Class;  // null for haNone
};

// Gives each hash type a plain function of the same signature, so that the table can store its
// address and GetHashClass can hand it out as a factory.
template <typename H>
std::unique_ptr<THashAlgorithm> NewHash() {
    return std::make_unique<H>();
}

// Indexed by TScHashAlgorithm and also searched by OID. Inserting or moving a row without the same
// change in the enum would make HashRow return another hash's size and factory.
constexpr THashRow HashRows[] = {
    {haNone, "NONE", "", 0, nullptr},
    {haSHA1, "SHA1", "1.3.14.3.2.26", 20, NewHash<THash_SHA1>},
    {haSHA2_256, "SHA256", "2.16.840.1.101.3.4.2.1", 32, NewHash<THash_SHA2_256>},
    {haSHA2_512, "SHA512", "2.16.840.1.101.3.4.2.3", 64, NewHash<THash_SHA2_512>},
    {haSHA2_224, "SHA224", "2.16.840.1.101.3.4.2.4", 28, NewHash<THash_SHA2_224>},
    {haSHA2_384, "SHA384", "2.16.840.1.101.3.4.2.2", 48, NewHash<THash_SHA2_384>},
    {haMD5, "MD5", "1.2.840.113549.2.5", 16, NewHash<THash_MD5>},
    {haMD4, "MD4", "1.2.840.113549.2.4", 16, NewHash<THash_MD4>},
    {haMD2, "MD2", "1.2.840.113549.2.2", 16, NewHash<THash_MD2>},
};

// One MAC: its SSH name and the hash it runs on. The digest size is not stored here; GetHMACSize
// reads it from the hash's row.
struct THMACRow {
    TScHMACAlgorithm Algorithm;
    std::string_view SSHName;
    TScHashAlgorithm Hash;
};

// Encrypt-then-MAC variants carry OpenSSH's vendor identifiers (as `ssh -Q mac` lists).
constexpr THMACRow HMACRows[] = {
    {hmacSHA2_256_etm, "hmac-sha2-256-etm@openssh.com", haSHA2_256},
    {hmacSHA2_512_etm, "hmac-sha2-512-etm@openssh.com", haSHA2_512},
    {hmacSHA2_224_etm, "hmac-sha2-224-etm@openssh.com", haSHA2_224},
    {hmacSHA2_384_etm, "hmac-sha2-384-etm@openssh.com", haSHA2_384},
    {hmacSHA2_256, "hmac-sha2-256", haSHA2_256},
    {hmacSHA2_512, "hmac-sha2-512", haSHA2_512},
    {hmacSHA2_224, "hmac-sha2-224", haSHA2_224},
    {hmacSHA2_384, "hmac-sha2-384", haSHA2_384},
    {hmacSHA1_etm, "hmac-sha1-etm@openssh.com", haSHA1},
    {hmacSHA1, "hmac-sha1", haSHA1},
    {hmacMD5, "hmac-md5", haMD5},
};

// The two single names for curve25519. The first entry of KeyExchangeNames joins them with a
// comma, so a peer's single name would not equal that entry and has to be compared with these.
constexpr std::string_view Curve25519Name = "curve25519-sha256";
constexpr std::string_view Curve25519Alias = "curve25519-sha256@libssh.org";

// Indexed by TScKeyExchangeAlgorithm.
constexpr std::string_view KeyExchangeNames[] = {
    "curve25519-sha256,curve25519-sha256@libssh.org",  // both offered as one list entry
    "ecdh-sha2-nistp521",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp256",
    "diffie-hellman-group-exchange-sha256",
    "diffie-hellman-group16-sha512",
    "diffie-hellman-group18-sha512",
    "diffie-hellman-group14-sha256",
    "diffie-hellman-group14-sha1",
    "diffie-hellman-group1-sha1",
    "diffie-hellman-group-exchange-sha1",
};

// Indexed by TScCompressionAlgorithm; zlib@openssh.com starts after authentication.
constexpr std::string_view CompressionNames[] = {"none", "zlib", "zlib@openssh.com"};

// This table and the next two are indexed by TScAsymmetricAlgorithm, in the order DSA, RSA, EC. A
// new key type needs an entry in all three, or Row throws for it in the table that lacks one.
constexpr std::string_view PublicKeySSHNames[] = {"ssh-dss", "ssh-rsa", "ecdsa"};
constexpr std::string_view PublicKeyNames[] = {"DSA", "RSA", "EC"};
constexpr std::string_view HostKeyAlgorithms[] = {
    "ssh-dss", "rsa-sha2-256,rsa-sha2-512,ssh-rsa",
    "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,ssh-ed25519"};

// One signature algorithm. OIDToSignatureAlgorithm searches the rows by OID, while the two lookups
// that start from the enum value use it as the row number.
struct TSignatureRow {
    TScSignatureAlgorithm Algorithm;
    std::string_view OID;
    // haNone where SignatureAlgorithmToHashAlgorithm reports no hash: the plain RSA, RSA-PSS and
    // DSA identifiers and the EC rows.
    TScHashAlgorithm Hash;
    bool HasOIDHere;  // SignatureAlgorithmToOID maps only the RSA and DSA values
};

// Indexed by TScSignatureAlgorithm, so rows must stay in enum order.
constexpr TSignatureRow SignatureRows[] = {
    {saUnknown, "", haNone, false},
    {saRSA_Encryption, "1.2.840.113549.1.1.1", haNone, true},
    {saRSA_PSS_Encryption, "1.2.840.113549.1.1.10", haNone, true},
    {saSHA1_RSA_Encryption, "1.2.840.113549.1.1.5", haSHA1, true},
    {saSHA256_RSA_Encryption, "1.2.840.113549.1.1.11", haSHA2_256, true},
    {saSHA224_RSA_Encryption, "1.2.840.113549.1.1.14", haSHA2_224, true},
    {saSHA512_RSA_Encryption, "1.2.840.113549.1.1.13", haSHA2_512, true},
    {saSHA384_RSA_Encryption, "1.2.840.113549.1.1.12", haSHA2_384, true},
    {saMD5_RSA_Encryption, "1.2.840.113549.1.1.4", haMD5, true},
    {saMD4_RSA_Encryption, "1.2.840.113549.1.1.3", haMD4, true},
    {saMD2_RSA_Encryption, "1.2.840.113549.1.1.2", haMD2, true},
    {saDSA_Encryption, "1.2.840.10040.4.1", haNone, true},
    {saDSA_SHA1, "1.2.840.10040.4.3", haSHA1, true},
    {saDSA_SHA256, "2.16.840.1.101.3.4.3.2", haSHA2_256, true},
    {saDSA_SHA224, "2.16.840.1.101.3.4.3.1", haSHA2_224, true},
    {saEC_SHA1, "1.2.840.10045.4.1", haNone, false},
    {saEC_SHA224, "1.2.840.10045.4.3.1", haNone, false},
    {saEC_SHA256, "1.2.840.10045.4.3.2", haNone, false},
    {saEC_SHA384, "1.2.840.10045.4.3.3", haNone, false},
    {saEC_SHA512, "1.2.840.10045.4.3.4", haNone, false},
};

// Ties a cipher to its OID. The table is searched in both directions, so its row order carries no
// meaning.
struct TSymmetricOIDRow {
    TScSymmetricAlgorithm Algorithm;
    std::string_view OID;
};

// Only these CBC ciphers have an OID here. For others, such as the CTR ones,
// SymmetricAlgorithmToOID throws seCipherNotSupported.
constexpr TSymmetricOIDRow SymmetricOIDRows[] = {
    {saAES256_cbc, "2.16.840.1.101.3.4.1.42"},
    {saAES192_cbc, "2.16.840.1.101.3.4.1.22"},
    {saAES128_cbc, "2.16.840.1.101.3.4.1.2"},
    {saTripleDES_cbc, "1.2.840.113549.3.7"},
};

// ---- Helpers --------------------------------------------------------------------------

char AsciiLower(char c) {
    // Changes only A to Z and does not depend on the locale, unlike std::tolower; other bytes pass
    // through as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares without regard to ASCII case and without allocating, so "AES256-CTR" equals
// "aes256-ctr". Different lengths are rejected first, which also keeps b[i] within bounds in the
// loop.
bool SameAlgorithmName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Searches by the Algorithm field instead of indexing, because the rows stand in name-search
// order. The returned reference points into the constant table and does not expire.
const TCipherRow& CipherRow(TScSymmetricAlgorithm algorithm) {
    for (const auto& row : CipherRows) {
        if (row.Algorithm == algorithm) {
            return row;
        }
    }
    throw EScError(seInvalidCipherAlgorithm);
}

// haNone passes this check and yields its own row, with size 0 and no factory. Callers that need a
// real hash must test for that themselves, as GetHashClass does.
const THashRow& HashRow(TScHashAlgorithm algorithm) {
    if (algorithm >= std::size(HashRows)) {
        throw EScError(seInvalidHashAlgorithm);
    }
    return HashRows[algorithm];
}

// An out-of-range MAC is reported with the hash error code, the same one SSHNameToHMACAlgorithm
// uses for an unknown name.
const THMACRow& HMACRow(TScHMACAlgorithm algorithm) {
    if (algorithm >= std::size(HMACRows)) {
        throw EScError(seInvalidHashAlgorithm);
    }
    return HMACRows[algorithm];
}

// Bounds-checked access for tables whose position is the enum value. N is deduced from the array,
// so the limit follows the table when entries are added, and the caller chooses the error code
// that fits its enum.
template <typename T, size_t N>
const T& Row(const T (&table)[N], size_t index, TScErrorCode error) {
    if (index >= N) {
        throw EScError(error);
    }
    return table[index];
}

std::unique_ptr<TSymmetricAlgorithm> NewCipher(TCipherClass cipherClass) {
    switch (cipherClass) {
        case ccAES:
            return std::make_unique<TCipher_Rijndael>();
        case ccBlowfish:
            return std::make_unique<TCipher_Blowfish>();
        case ccCast128:
            return std::make_unique<TCipher_Cast128>();
        case cc3DES:
            return std::make_unique<TCipher_3DES>();
    }
    // Reached only when cipherClass is none of the four enumerators.
    throw EScError(seInvalidCipherAlgorithm);
}

}  // namespace

// ---- Objects ------------------------------------------------------------------------------

std::unique_ptr<TSymmetricAlgorithm> CipherFactory::CreateCipher(TScSymmetricAlgorithm algorithm,
                                                                 std::span<const uint8_t> key,
                                                                 std::span<const uint8_t> iv) {
    // The row is looked up before anything is built, so an unsupported algorithm throws without
    // creating a cipher. The mode comes from the row, which is how aes256-ctr and aes256-cbc share
    // one class.
    const TCipherRow& row = CipherRow(algorithm);
    auto cipher = NewCipher(row.Class);
    cipher->SetMode(row.Mode);
    cipher->SetKey(key);
    cipher->SetIV(iv);
    return cipher;
}

// Chooses by cipher family and takes the mode from the caller instead of from CipherRows. It sets
// neither key nor IV, so the caller has to supply them.
std::unique_ptr<TSymmetricAlgorithm> CipherFactory::CreateCipherEx(TScSymmetricAlgorithmEx algorithm,
                                                                   TCipherMode mode) {
    std::unique_ptr<TSymmetricAlgorithm> cipher;
    switch (algorithm) {
        case sa_DES:
            cipher = std::make_unique<TCipher_1DES>();
            break;
        case sa_TripleDES:
            cipher = std::make_unique<TCipher_3DES>();
            break;
        case sa_Blowfish:
            cipher = std::make_unique<TCipher_Blowfish>();
            break;
        // The three AES sizes give the same object; which size was asked for is not passed on to
        // it.
        case sa_AES128:
        case sa_AES192:
        case sa_AES256:
            cipher = std::make_unique<TCipher_Rijndael>();
            break;
        case sa_Cast128:
            cipher = std::make_unique<TCipher_Cast128>();
            break;
        case sa_RC2:
            cipher = std::make_unique<TCipher_RC2>();
            break;
        case sa_RC4:
            cipher = std::make_unique<TCipher_RC4>();
            break;
        default:
            throw EScError(seInvalidCipherAlgorithm);
    }
    cipher->SetMode(mode);
    return cipher;
}

std::unique_ptr<THashAlgorithm> CipherFactory::CreateHash(TScHashAlgorithm algorithm) {
    // GetHashClass returns a factory function, and the second pair of parentheses calls it.
    return GetHashClass(algorithm)();
}

THashClass CipherFactory::GetHashClass(TScHashAlgorithm algorithm) {
    const THashRow& row = HashRow(algorithm);
    // haNone has a row but no factory, so asking for its object is an error, although its name and
    // size can be read.
    if (row.Class == nullptr) {
        throw EScError(seInvalidHashAlgorithm);
    }
    return row.Class;
}

std::unique_ptr<IHashTransform> CipherFactory::CreateHMAC(TScHMACAlgorithm algorithm, std::span<const uint8_t> key) {
    // The HMAC takes ownership of a newly created hash. An etm variant builds the same object as
    // its plain counterpart, since both rows name the same hash; whether the MAC covers ciphertext
    // or plaintext is up to the caller.
    return std::make_unique<THMAC>(CreateHash(HMACRow(algorithm).Hash), key);
}

// ---- Sizes --------------------------------------------------------------------------------

size_t CipherFactory::GetKeySize(TScSymmetricAlgorithm algorithm) {
    return CipherRow(algorithm).KeySize;
}

size_t CipherFactory::GetBlockSize(TScSymmetricAlgorithm algorithm) {
    return CipherRow(algorithm).BlockSize;
}

size_t CipherFactory::GetHashSize(TScHashAlgorithm algorithm) {
    return HashRow(algorithm).Size;
}

size_t CipherFactory::GetHMACSize(TScHMACAlgorithm algorithm) {
    // The full digest size of the underlying hash: hmacSHA1 leads to haSHA1 and so to 20 bytes.
    return HashRow(HMACRow(algorithm).Hash).Size;
}

// ---- SSH names ----------------------------------------------------------------------------

std::string_view CipherFactory::CipherAlgorithmToSSHName(TScSymmetricAlgorithm algorithm) {
    return CipherRow(algorithm).SSHName;
}

// Ignores ASCII case, whereas the MAC, key exchange and compression names below must match
// exactly.
TScSymmetricAlgorithm CipherFactory::SSHNameToCipherAlgorithm(std::string_view name) {
    for (const auto& row : CipherRows) {
        if (SameAlgorithmName(name, row.SSHName)) {
            return row.Algorithm;
        }
    }
    throw EScError(seInvalidCipherAlgorithm);
}

std::string_view CipherFactory::HMACAlgorithmToSSHName(TScHMACAlgorithm algorithm) {
    return HMACRow(algorithm).SSHName;
}

TScHMACAlgorithm CipherFactory::SSHNameToHMACAlgorithm(std::string_view name) {
    for (const auto& row : HMACRows) {
        if (name == row.SSHName) {
            return row.Algorithm;
        }
    }
    throw EScError(seInvalidHashAlgorithm);
}

// For curve25519 the result is the comma-joined pair, ready for an algorithm list. That joined
// text is not accepted by SSHNameToKeyExchangeAlgorithm, which expects one name.
std::string_view CipherFactory::KeyExchangeAlgorithmToSSHName(TScKeyExchangeAlgorithm algorithm) {
    return Row(KeyExchangeNames, algorithm, seInvalidKeyExchangeAlgorithm);
}

TScKeyExchangeAlgorithm CipherFactory::SSHNameToKeyExchangeAlgorithm(std::string_view name) {
    if (name == Curve25519Name || name == Curve25519Alias) {
        return keCurve25519Sha256;
    }
    // Starts at 1 because entry 0 is the joined pair, already handled above. The position found is
    // the enum value: "ecdh-sha2-nistp521" gives 1.
    for (size_t i = 1; i < std::size(KeyExchangeNames); ++i) {
        if (name == KeyExchangeNames[i]) {
            return static_cast<TScKeyExchangeAlgorithm>(i);
        }
    }
    throw EScError(seInvalidKeyExchangeAlgorithm);
}

TScCompressionAlgorithm CipherFactory::SSHNameToCompressionAlgorithm(std::string_view name) {
    for (size_t i = 0; i < std::size(CompressionNames); ++i) {
        if (name == CompressionNames[i]) {
            return static_cast<TScCompressionAlgorithm>(i);
        }
    }
    throw EScError(seInvalidCompressionAlgorithm);
}

std::string_view CipherFactory::CompressionAlgorithmToSSHName(TScCompressionAlgorithm algorithm) {
    return Row(CompressionNames, algorithm, seInvalidCompressionAlgorithm);
}

// ---- SSH host keys ------------------------------------------------------------------------

std::string_view CipherFactory::PublicKeyAlgorithmToSSHName(TScAsymmetricAlgorithm algorithm) {
    return Row(PublicKeySSHNames, algorithm, seInvalidPublicKeyAlgorithm);
}

// DSA and RSA names come straight from the table. For EC the name depends on the curve, so it is
// put together here and returned as an owning string instead of a view.
std::string CipherFactory::GetSSHHostKeyName(TScAsymmetricAlgorithm algorithm, TScECName curve) {
    if (algorithm != aaEC) {
        return std::string(PublicKeyAlgorithmToSSHName(algorithm));
    }
    const std::string_view name = TCipherSuites::CurveToSSHName(curve);
    if (name.empty()) {
        throw EScError(seUnknownEllipticCurveId);
    }
    // The x25519 name is already complete. Other curves get the prefix, so a curve called
    // "nistp256" becomes "ecdsa-sha2-nistp256".
    return curve == x25519 ? std::string(name) : "ecdsa-sha2-" + std::string(name);
}

std::string_view CipherFactory::GetSSHHostKeyAlgorithms(TScAsymmetricAlgorithm algorithm) {
    return Row(HostKeyAlgorithms, algorithm, seInvalidPublicKeyAlgorithm);
}

TScAsymmetricAlgorithm CipherFactory::SSHNameToPublicKeyAlgorithm(std::string_view name) {
    if (SameAlgorithmName(name, "ssh-dss")) {
        return aaDSA;
    }
    // The rsa-sha2 names denote a signature hash, not another key type, so all three lead to the
    // same RSA key.
    if (SameAlgorithmName(name, "ssh-rsa") || SameAlgorithmName(name, "rsa-sha2-256") ||
        SameAlgorithmName(name, "rsa-sha2-512")) {
        return aaRSA;
    }
    // The prefix test accepts any name starting with "ecdsa", whatever the curve; the curve itself
    // is not reported.
    if (SameAlgorithmName(name, "ssh-ed25519") || (name.size() >= 5 && SameAlgorithmName(name.substr(0, 5), "ecdsa"))) {
        return aaEC;
    }
    throw EScError(seInvalidPublicKeyAlgorithm);
}

TScHashAlgorithm CipherFactory::SSHHostKeyNameToHashAlgorithm(std::string_view name) {
    if (SameAlgorithmName(name, "rsa-sha2-256") || SameAlgorithmName(name, "ecdsa-sha2-nistp256")) {
        return haSHA2_256;
    }
    if (SameAlgorithmName(name, "ecdsa-sha2-nistp384")) {
        return haSHA2_384;
    }
    if (SameAlgorithmName(name, "rsa-sha2-512") || SameAlgorithmName(name, "ecdsa-sha2-nistp521")) {
        return haSHA2_512;
    }
    // Ed25519 hashes the message inside the signature scheme, so no separate hash applies.
    if (SameAlgorithmName(name, "ssh-ed25519")) {
        return haNone;
    }
    // Everything not matched above ends here, including "ssh-rsa" and "ssh-dss", whose signatures
    // use SHA-1. An unknown name therefore gives haSHA1 and no error.
    return haSHA1;
}

// Chooses by key type and curve alone, so RSA gives SHA-1 here; the SHA-2 variants for RSA are
// told apart only by name, in SSHHostKeyNameToHashAlgorithm.
TScHashAlgorithm CipherFactory::GetSSHSignatureHash(TScAsymmetricAlgorithm algorithm, TScECName curve) {
    if (algorithm == aaDSA || algorithm == aaRSA) {
        return haSHA1;
    }
    if (algorithm != aaEC) {
        throw EScError(seInvalidPublicKeyAlgorithm);
    }
    if (curve == x25519) {
        return haNone;
    }
    // The hash grows with the field size, and both limits are exclusive. A 32-byte field is 256
    // bits and takes SHA-256, 48 bytes is 384 bits and takes SHA-384, and 66 bytes, as P-521
    // needs, is 528 bits and takes SHA-512.
    const size_t bits = TCipherSuites::Info(curve).FieldSize * 8;
    if (bits > 384) {
        return haSHA2_512;
    }
    if (bits > 256) {
        return haSHA2_384;
    }
    return haSHA2_256;
}

// ---- Key and hash names -------------------------------------------------------------------

std::string_view CipherFactory::PublicKeyAlgorithmToName(TScAsymmetricAlgorithm algorithm) {
    return Row(PublicKeyNames, algorithm, seInvalidPublicKeyAlgorithm);
}

std::string_view CipherFactory::HashAlgorithmToName(TScHashAlgorithm algorithm) {
    return HashRow(algorithm).Name;
}

// ---- OIDs ---------------------------------------------------------------------------------

TScHashAlgorithm CipherFactory::OIDToHashAlgorithm(std::string_view oid) {
    // An absent OID means no hash and is not an error, while a non-empty OID that no row has
    // throws.
    if (oid.empty()) {
        return haNone;
    }
    for (const auto& row : HashRows) {
        if (!row.OID.empty() && SameAlgorithmName(oid, row.OID)) {
            return row.Algorithm;
        }
    }
    throw EScError(seUnknownHashAlgorithm);
}

std::string_view CipherFactory::HashAlgorithmToOID(TScHashAlgorithm algorithm) {
    // Checks the range itself instead of calling HashRow, so that a bad value and a hash without
    // an OID both report seUnknownHashAlgorithm.
    if (algorithm >= std::size(HashRows) || HashRows[algorithm].OID.empty()) {
        throw EScError(seUnknownHashAlgorithm);
    }
    return HashRows[algorithm].OID;
}

// Also recognises the EC signature OIDs, which SignatureAlgorithmToOID refuses to give back:
// "1.2.840.10045.4.3.2" yields saEC_SHA256, but the reverse call throws.
TScSignatureAlgorithm CipherFactory::OIDToSignatureAlgorithm(std::string_view oid) {
    if (oid.empty()) {
        return saUnknown;
    }
    for (const auto& row : SignatureRows) {
        if (!row.OID.empty() && SameAlgorithmName(oid, row.OID)) {
            return row.Algorithm;
        }
    }
    throw EScError(seUnknownSignatureAlgorithm);
}

std::string_view CipherFactory::SignatureAlgorithmToOID(TScSignatureAlgorithm algorithm) {
    // The range test must come first, as it guards the table access to its right.
    if (algorithm >= std::size(SignatureRows) || !SignatureRows[algorithm].HasOIDHere) {
        throw EScError(seUnknownSignatureAlgorithm);
    }
    return SignatureRows[algorithm].OID;
}

// Has no special case for an empty OID, unlike the hash and signature lookups; it matches no row
// and throws.
TScSymmetricAlgorithm CipherFactory::OIDToSymmetricAlgorithm(std::string_view oid) {
    for (const auto& row : SymmetricOIDRows) {
        if (SameAlgorithmName(oid, row.OID)) {
            return row.Algorithm;
        }
    }
    throw EScError(seCipherNotSupported);
}

std::string_view CipherFactory::SymmetricAlgorithmToOID(TScSymmetricAlgorithm algorithm) {
    for (const auto& row : SymmetricOIDRows) {
        if (row.Algorithm == algorithm) {
            return row.OID;
        }
    }
    throw EScError(seCipherNotSupported);
}

TScHashAlgorithm CipherFactory::SignatureAlgorithmToHashAlgorithm(TScSignatureAlgorithm algorithm) {
    // A value outside the table gives haNone instead of an exception, so the caller cannot tell it
    // from an algorithm whose row has no hash.
    if (algorithm >= std::size(SignatureRows)) {
        return haNone;
    }
    return SignatureRows[algorithm].Hash;
}

}  // namespace halvik
