/*
 * Translates between dotted OID text and a customary name, in both directions, from one constant
 * table built into the program. Going from OID to name is a binary search over a sorted index of
 * row pointers, which the first such lookup builds. Going from name to OID scans the table itself
 * from the top, so the order of the rows decides the answer when several share a name. Both
 * directions compare without regard to ASCII case and return an empty string when nothing matches.
 * The table never changes and the index is only read once built, so no lock is taken here.
 */
#include "security/asn1/ScOIDDescriptions.h"

#include <algorithm>
#include <vector>

namespace halvik {

namespace {

// One row of the table. Both views point at string literals, so rows own nothing and stay valid
// for the whole run.
struct TOIDDesc {
    std::string_view OID;
    // Not unique: "RSA" stands in three rows, and "DSA" and "dsa" are equal once case is ignored.
    std::string_view Description;
};

// A registry of common OIDs and their customary names, in ascending order of the OID text
// compared as strings. The X.500 attribute types carry the labels used in distinguished
// names, not long names.
constexpr TOIDDesc OIDDescriptionTable[] = {
    {"0.2.262.1.10", "Telesec"},
    {"0.2.262.1.10.0", "extension"},
    {"0.2.262.1.10.1", "mechanism"},
    {"0.2.262.1.10.1.1", "authentication"},
    {"0.2.262.1.10.1.2", "signature"},
    {"0.2.262.1.10.1.3", "encryption"},
    {"0.4.0.1862", "etsiQcsProfile"},
    {"0.4.0.1862.1.1", "etsiQcsCompliance"},
    {"0.4.0.1862.1.3", "etsiQcsRetentionPeriod"},
    {"0.4.0.1862.1.4", "etsiQcsQcSSCD"},
    {"0.9.2342.19200300.100.1.1", "userID"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"1.0.10118.3.0.55", "whirlpool"},
    {"1.2.156.10197.1.301", "sm2"},
    {"1.2.156.10197.1.401", "sm3"},
    {"1.2.36.1.3.1.1.1", "qgpkiPolicies"},
    {"1.2.392.200011.61.1.1.1.2", "camellia128-cbc"},
    {"1.2.752.34.1", "seis-cp"},
    {"1.2.840.10040.1", "module"},
    {"1.2.840.10040.2.1", "holdinstruction-none"},
    {"1.2.840.10040.2.2", "holdinstruction-callissuer"},
    {"1.2.840.10040.2.3", "holdinstruction-reject"},
    {"1.2.840.10040.4.1", "DSA"},
    {"1.2.840.10040.4.3", "DSA-SHA1"},
    {"1.2.840.10045.1.1", "prime-field"},
    {"1.2.840.10045.1.2", "characteristic-two-field"},
    {"1.2.840.10045.2.1", "ECC"},
    {"1.2.840.10045.3.1.1", "ECDSA_P192"},
    {"1.2.840.10045.3.1.7", "ECDSA_P256"},
    {"1.2.840.10045.4.1", "sha1ECDSA"},
    {"1.2.840.10045.4.3.1", "sha224ECDSA"},
    {"1.2.840.10045.4.3.2", "sha256ECDSA"},
    {"1.2.840.10045.4.3.3", "sha384ECDSA"},
    {"1.2.840.10045.4.3.4", "sha512ECDSA"},
    {"1.2.840.113549", "RSA Data Security, Inc."},
    {"1.2.840.113549.1", "PKCS"},
    {"1.2.840.113549.1.1", "PKCS #1"},
    {"1.2.840.113549.1.1.1", "RSA"},
    {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
    {"1.2.840.113549.1.1.11", "sha256RSA"},
    {"1.2.840.113549.1.1.12", "sha384RSA"},
    {"1.2.840.113549.1.1.13", "sha512RSA"},
    {"1.2.840.113549.1.1.14", "sha224RSA"},
    {"1.2.840.113549.1.1.2", "md2RSA"},
    {"1.2.840.113549.1.1.3", "md4RSA"},
    {"1.2.840.113549.1.1.4", "md5RSA"},
    {"1.2.840.113549.1.1.5", "sha1RSA"},
    {"1.2.840.113549.1.1.7", "RSAES-OAEP"},
    {"1.2.840.113549.1.1.8", "MGF1"},
    {"1.2.840.113549.1.1.9", "pSpecified"},
    {"1.2.840.113549.1.12.1.3", "pbeWithSHAAnd3-KeyTripleDES-CBC"},
    {"1.2.840.113549.1.12.1.6", "pbeWithSHAAnd40BitRC2-CBC"},
    {"1.2.840.113549.1.12.10.1.1", "pkcs-12 Key Bag"},
    {"1.2.840.113549.1.12.10.1.2", "pkcs-12 Pkcs8 Shrouded Key Bag"},
    {"1.2.840.113549.1.12.10.1.3", "pkcs-12 Certificate Bag"},
    {"1.2.840.113549.1.12.10.1.4", "pkcs-12 CRL Bag"},
    {"1.2.840.113549.1.12.10.1.5", "pkcs-12 Secret Bag"},
    {"1.2.840.113549.1.12.10.1.6", "pkcs-12 Safe Contents Bag"},
    {"1.2.840.113549.1.5.10", "pbeWithSHA1AndDES-CBC"},
    {"1.2.840.113549.1.5.12", "PBKDF2"},
    {"1.2.840.113549.1.5.13", "PBES2"},
    {"1.2.840.113549.1.5.3", "pbeWithMD5AndDES-CBC"},
    {"1.2.840.113549.1.7.1", "data"},
    {"1.2.840.113549.1.7.2", "signedData"},
    {"1.2.840.113549.1.7.3", "envelopedData"},
    {"1.2.840.113549.1.7.5", "digestedData"},
    {"1.2.840.113549.1.7.6", "encryptedData"},
    {"1.2.840.113549.1.9.1", "E"},
    {"1.2.840.113549.1.9.14", "Certificate Extension Request"},
    {"1.2.840.113549.1.9.15", "S/MIME Capabilities"},
    {"1.2.840.113549.1.9.16.3.9", "ESDH"},
    {"1.2.840.113549.1.9.2", "Unstructured Name"},
    {"1.2.840.113549.1.9.20", "friendlyName"},
    {"1.2.840.113549.1.9.21", "localKeyID"},
    {"1.2.840.113549.1.9.22.1", "x509Certificate"},
    {"1.2.840.113549.1.9.3", "Content Type"},
    {"1.2.840.113549.1.9.4", "Message Digest"},
    {"1.2.840.113549.1.9.5", "Signing Time"},
    {"1.2.840.113549.1.9.6", "Counter Signature"},
    {"1.2.840.113549.1.9.7", "Challenge Password"},
    {"1.2.840.113549.1.9.8", "Unstructured Address"},
    {"1.2.840.113549.2.10", "hmacWithSHA384"},
    {"1.2.840.113549.2.11", "hmacWithSHA512"},
    {"1.2.840.113549.2.2", "md2"},
    {"1.2.840.113549.2.4", "md4"},
    {"1.2.840.113549.2.5", "md5"},
    {"1.2.840.113549.2.7", "hmacWithSHA1"},
    {"1.2.840.113549.2.8", "hmacWithSHA224"},
    {"1.2.840.113549.2.9", "hmacWithSHA256"},
    {"1.2.840.113549.3.2", "rc2CBC"},
    {"1.2.840.113549.3.4", "rc4"},
    {"1.2.840.113549.3.7", "des-ede3-cbc"},
    {"1.3.101.110", "X25519"},
    {"1.3.101.111", "X448"},
    {"1.3.101.112", "Ed25519"},
    {"1.3.101.113", "Ed448"},
    {"1.3.12.2.1011.7.1", "decEncryptionAlgorithm"},
    {"1.3.132.0.1", "sect163k1"},
    {"1.3.132.0.10", "secp256k1"},
    {"1.3.132.0.15", "sect163r2"},
    {"1.3.132.0.16", "sect283k1"},
    {"1.3.132.0.17", "sect283r1"},
    {"1.3.132.0.26", "sect233k1"},
    {"1.3.132.0.27", "sect233r1"},
    {"1.3.132.0.33", "secp224r1"},
    {"1.3.132.0.34", "ECDSA_P384"},
    {"1.3.132.0.35", "ECDSA_P521"},
    {"1.3.132.0.36", "sect409k1"},
    {"1.3.132.0.37", "sect409r1"},
    {"1.3.132.0.38", "sect571k1"},
    {"1.3.132.0.39", "sect571r1"},
    {"1.3.133.16.840.63.0.2", "dhSinglePass-stdDH-sha1kdf-scheme"},
    {"1.3.14.2.26.5", "sha"},
    {"1.3.14.3.2.1.1", "RSA"},
    {"1.3.14.3.2.12", "dsa"},
    {"1.3.14.3.2.13", "sha1DSA"},
    {"1.3.14.3.2.26", "sha1"},
    {"1.3.14.3.2.27", "dsaSHA1"},
    {"1.3.14.3.2.29", "sha1RSASign"},
    {"1.3.14.3.2.7", "desCBC"},
    {"1.3.36.3.2.1", "ripemd160"},
    {"1.3.36.3.3.1.2", "ripemd160RSA"},
    {"1.3.36.3.3.2.8.1.1.1", "brainpoolP160r1"},
    {"1.3.36.3.3.2.8.1.1.11", "brainpoolP384r1"},
    {"1.3.36.3.3.2.8.1.1.13", "brainpoolP512r1"},
    {"1.3.36.3.3.2.8.1.1.3", "brainpoolP192r1"},
    {"1.3.36.3.3.2.8.1.1.5", "brainpoolP224r1"},
    {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
    {"1.3.36.3.3.2.8.1.1.9", "brainpoolP320r1"},
    {"1.3.6.1.4.1.11129.2.4.2", "Signed Certificate Timestamp List"},
    {"1.3.6.1.4.1.311.10.3.3", "Server Gated Crypto"},
    {"1.3.6.1.4.1.311.17.1", "Microsoft CSP Name"},
    {"1.3.6.1.4.1.311.20.2", "Certificate Template Name"},
    {"1.3.6.1.4.1.311.21.1", "CA Version"},
    {"1.3.6.1.5.5.7.1.1", "Authority Information Access"},
    {"1.3.6.1.5.5.7.1.11", "Subject Information Access"},
    {"1.3.6.1.5.5.7.1.3", "Qualified Certificate Statements"},
    {"1.3.6.1.5.5.7.2.1", "CPS"},
    {"1.3.6.1.5.5.7.2.2", "User Notice"},
    {"1.3.6.1.5.5.7.3.1", "Server Authentication"},
    {"1.3.6.1.5.5.7.3.2", "Client Authentication"},
    {"1.3.6.1.5.5.7.3.3", "Code Signing"},
    {"1.3.6.1.5.5.7.3.4", "Secure Email"},
    {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
    {"1.3.6.1.5.5.7.48.1", "On-line Certificate Status Protocol"},
    {"1.3.6.1.5.5.7.48.2", "Certification Authority Issuer"},
    {"1.3.6.1.5.5.7.48.5", "CA Repository"},
    {"2.16.840.1.101.3.4.1.1", "aes128-ecb"},
    {"2.16.840.1.101.3.4.1.2", "aes128"},
    {"2.16.840.1.101.3.4.1.22", "aes192"},
    {"2.16.840.1.101.3.4.1.42", "aes256"},
    {"2.16.840.1.101.3.4.1.46", "aes256-gcm"},
    {"2.16.840.1.101.3.4.1.6", "aes128-gcm"},
    {"2.16.840.1.101.3.4.2.1", "sha256"},
    {"2.16.840.1.101.3.4.2.2", "sha384"},
    {"2.16.840.1.101.3.4.2.3", "sha512"},
    {"2.16.840.1.101.3.4.2.4", "sha224"},
    {"2.16.840.1.101.3.4.2.8", "sha3-256"},
    {"2.16.840.1.101.3.4.3.1", "dsa-with-sha224"},
    {"2.16.840.1.101.3.4.3.2", "dsa-with-sha256"},
    {"2.16.840.1.113730.1.1", "Netscape Cert Type"},
    {"2.16.840.1.113730.1.13", "Netscape Comment"},
    {"2.23.133.8.1", "tcg-kp-EKCertificate"},
    {"2.23.136.1.1.1", "mRTDSignatureData"},
    {"2.23.42.0", "contentType"},
    {"2.23.43.1.4.1", "wap-wsg-idm-ecid-wtls1"},
    {"2.5.29.14", "Subject Key Identifier"},
    {"2.5.29.15", "Key Usage"},
    {"2.5.29.16", "Private Key Usage Period"},
    {"2.5.29.17", "Subject Alternative Name"},
    {"2.5.29.18", "Issuer Alternative Name"},
    {"2.5.29.19", "Basic Constraints"},
    {"2.5.29.20", "CRL Number"},
    {"2.5.29.21", "CRL Reason Code"},
    {"2.5.29.24", "Invalidity Date"},
    {"2.5.29.27", "Delta CRL Indicator"},
    {"2.5.29.28", "Issuing Distribution Point"},
    {"2.5.29.29", "Certificate Issuer"},
    {"2.5.29.30", "Name Constraints"},
    {"2.5.29.31", "CRL Distribution Points"},
    {"2.5.29.32", "Certificate Policies"},
    {"2.5.29.32.0", "All Issuance Policies"},
    {"2.5.29.33", "Policy Mappings"},
    {"2.5.29.35", "Authority Key Identifier"},
    {"2.5.29.36", "Policy Constraints"},
    {"2.5.29.37", "Enhanced Key Usage"},
    {"2.5.29.46", "Freshest CRL"},
    {"2.5.29.54", "Inhibit Any Policy"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"},
    {"2.5.4.13", "Description"},
    {"2.5.4.15", "Business Category"},
    {"2.5.4.17", "Postal Code"},
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.41", "Name"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.44", "Generation Qualifier"},
    {"2.5.4.46", "DN Qualifier"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.65", "Pseudonym"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.6.0", "top"},
    {"2.5.6.2", "country"},
    {"2.5.8.1.1", "RSA"},
    {"2.54.1775.99", "Set-data"},
};

// Folds A to Z by arithmetic and leaves other bytes as they are, so the result does not depend on
// the process locale, as tolower would.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Three-way comparison giving -1, 0 or 1. Sorting and searching the index must both use it, since
// a binary search works only under the order the rows were sorted by.
int CompareNoCase(std::string_view a, std::string_view b) {
    // The loop stays within the shorter text; a difference in length is settled after it.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char x = LowerAscii(a[i]);
        const char y = LowerAscii(b[i]);
        if (x != y) {
            // Plain char may be signed. Comparing as unsigned puts bytes from 0x80 up after ASCII
            // on every platform.
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        }
    }
    // With an equal common part the shorter text comes first: "1.3.132.0.1" (11 characters)
    // against "1.3.132.0.10" (12) gives -1. Two empty texts are equal.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The rows sorted by OID without regard to case, built once (thread-safe static init).
const std::vector<const TOIDDesc*>& SortedIndex() {
    // Holds pointers and not copies of rows; they stay valid because the table has static storage.
    static const std::vector<const TOIDDesc*> index = [] {
        std::vector<const TOIDDesc*> rows;
        // The loop variable has to be a reference: the address of a by-value copy would dangle
        // after each pass.
        for (const auto& row : OIDDescriptionTable) {
            rows.push_back(&row);
        }
        // Sorting here frees the lookup by OID from the order in which the table is written. Being
        // stable, it keeps rows with equal OIDs in table order, so the earlier one would be found.
        std::stable_sort(rows.begin(), rows.end(), [](const TOIDDesc* a, const TOIDDesc* b) {
            return CompareNoCase(a->OID, b->OID) < 0;
        });
        return rows;
    }();
    return index;
}

}  // namespace

std::string GetOIDDescription(std::string_view oid) {
    const auto& index = SortedIndex();
    // Finds the first row whose OID is not less than the key, which may be a larger neighbour and
    // not a match.
    const auto it = std::lower_bound(index.begin(), index.end(), oid,
                                     [](const TOIDDesc* row, std::string_view key) {
                                         // Strictly less, so the search stops at an equal row and
                                         // not past it.
                                         return CompareNoCase(row->OID, key) < 0;
                                     });
    if (it == index.end() || CompareNoCase((*it)->OID, oid) != 0) {
        return {};
    }
    return std::string((*it)->Description);
}

std::string GetOIDByDescription(std::string_view description) {
    // Walks the table in written order, since the index is sorted by OID and cannot help with
    // names.
    for (const auto& row : OIDDescriptionTable) {
        // The first match wins, so the two lookups are not exact inverses: "1.3.14.3.2.1.1" gives
        // "RSA", but "RSA" gives "1.2.840.113549.1.1.1". Adding a row above an existing one with
        // the same name changes the OID returned here.
        if (CompareNoCase(row.Description, description) == 0) {
            return std::string(row.OID);
        }
    }
    // An empty description also ends here, because no row has an empty name.
    return {};
}

}  // namespace halvik
