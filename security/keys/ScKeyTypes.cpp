/*
 * Maps a digest identifier to its size, name, OID, hash object and DigestInfo prefix. HashTable
 * answers the size, name and OID lookups in both directions, while CreateHash and
 * GetDigestInfoPrefix choose through switches of their own. A digest therefore has to be added in
 * all three places to work throughout. The tables are constant, so the functions share no changing
 * state and can be called in any order.
 */
#include "security/keys/ScKeyTypes.h"

#include "base/CRLists.h"
#include "crypto/ScError.h"
#include "crypto/hash/ScHash.h"

namespace halvik {

namespace {

struct THashRow {
    TScHashAlgorithm Algorithm;
    std::string_view Name;
    std::string_view OID;
    size_t Size;
};

// haNone has no row, so FindRow returns null for it and each lookup decides what that means. OIDs
// must stay unique, because the reverse search stops at the first match.
constexpr THashRow HashTable[] = {
    {haSHA1, "SHA1", "1.3.14.3.2.26", 20},
    {haSHA2_256, "SHA256", "2.16.840.1.101.3.4.2.1", 32},
    {haSHA2_512, "SHA512", "2.16.840.1.101.3.4.2.3", 64},
    {haSHA2_224, "SHA224", "2.16.840.1.101.3.4.2.4", 28},
    {haSHA2_384, "SHA384", "2.16.840.1.101.3.4.2.2", 48},
    {haMD5, "MD5", "1.2.840.113549.2.5", 16},
    {haMD4, "MD4", "1.2.840.113549.2.4", 16},
    {haMD2, "MD2", "1.2.840.113549.2.2", 16},
};

// The pointer refers to static storage and stays valid, but callers must test it for null before
// use.
const THashRow* FindRow(TScHashAlgorithm algorithm) {
    for (const auto& row : HashTable) {
        if (row.Algorithm == algorithm) {
            return &row;
        }
    }
    return nullptr;
}

// RFC 8017 9.2 note 1, and the MD2/MD4/MD5 forms (18 octets).
constexpr uint8_t PrefixSHA1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t PrefixSHA256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t PrefixSHA384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t PrefixSHA512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr uint8_t PrefixSHA224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr uint8_t PrefixMD5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t PrefixMD4[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t PrefixMD2[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};

}  // namespace

// A digest with a table row but no case here would report a size and an OID, yet throw as soon as
// it is hashed.
std::unique_ptr<THashAlgorithm> CreateHash(TScHashAlgorithm algorithm) {
    switch (algorithm) {
        case haSHA1:
            return std::make_unique<THash_SHA1>();
        case haSHA2_256:
            return std::make_unique<THash_SHA2_256>();
        case haSHA2_512:
            return std::make_unique<THash_SHA2_512>();
        case haSHA2_224:
            return std::make_unique<THash_SHA2_224>();
        case haSHA2_384:
            return std::make_unique<THash_SHA2_384>();
        case haMD5:
            return std::make_unique<THash_MD5>();
        case haMD4:
            return std::make_unique<THash_MD4>();
        case haMD2:
            return std::make_unique<THash_MD2>();
        default:
            throw EScError(seInvalidHashAlgorithm);
    }
}

// A value without a row also gives 0 instead of an exception, so a caller that sizes a buffer from
// the result has to check for 0 itself.
size_t GetHashSize(TScHashAlgorithm algorithm) {
    const THashRow* row = FindRow(algorithm);
    return row != nullptr ? row->Size : 0;
}

// Each call builds a fresh hash object, so nothing carries over between calls; an algorithm that
// CreateHash refuses throws before data is touched.
std::vector<uint8_t> ComputeDigest(TScHashAlgorithm algorithm, std::span<const uint8_t> data) {
    return CreateHash(algorithm)->ComputeHash(data);
}

// For example, "2.16.840.1.101.3.4.2.1" matches the second row and gives haSHA2_256, for which
// GetHashSize then returns 32.
TScHashAlgorithm OIDToHashAlgorithm(std::string_view oid) {
    for (const auto& row : HashTable) {
        if (SameText(row.OID, oid)) {
            return row.Algorithm;
        }
    }
    throw EScError(seUnknownHashAlgorithm);
}

// Throws where GetHashSize and HashAlgorithmToName fall back to a value, so haNone must be handled
// before this call.
std::string HashAlgorithmToOID(TScHashAlgorithm algorithm) {
    const THashRow* row = FindRow(algorithm);
    if (row == nullptr) {
        throw EScError(seUnknownHashAlgorithm);
    }
    return std::string(row->OID);
}

// The view points at a string literal and needs no owner. "NONE" also covers unrecognised values,
// so it does not prove that the input was haNone.
std::string_view HashAlgorithmToName(TScHashAlgorithm algorithm) {
    const THashRow* row = FindRow(algorithm);
    return row != nullptr ? row->Name : "NONE";
}

// The span views a static array, so the caller copies it and puts the digest straight after it: 19
// + 32 = 51 bytes for SHA-256, 15 + 20 = 35 for SHA-1.
std::span<const uint8_t> GetDigestInfoPrefix(TScHashAlgorithm algorithm) {
    switch (algorithm) {
        case haNone:
            return {};
        case haSHA1:
            return PrefixSHA1;
        case haSHA2_256:
            return PrefixSHA256;
        case haSHA2_512:
            return PrefixSHA512;
        case haSHA2_224:
            return PrefixSHA224;
        case haSHA2_384:
            return PrefixSHA384;
        case haMD5:
            return PrefixMD5;
        case haMD4:
            return PrefixMD4;
        case haMD2:
            return PrefixMD2;
        default:
            throw EScError(seInvalidHashAlgorithm);
    }
}

}  // namespace halvik
