#pragma once

// ASN.1 structures described once in a compact notation, compiled into lexem trees
// (ScASN1.h), cached per process, decoded from BER/DER and built into DER.
//
// The notation: declarations separated by blanks and commas, each
//     ["name"] [OPTIONAL] [[n]] [IMPLICIT] KEYWORD [[]] [body]
// with KEYWORD one of ASN1TypeTable's keywords; the body is "(dotted OID)" for a fixed OID
// and a braced list for CHOICE, SEQ, SET, arrays ("[]") and encapsulating BIT and OCTSTR.
//
// The template cache is shared by every thread: an entry is compiled once, under the cache
// lock, and only read afterwards. A compiler object and its tree belong to one thread.

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "security/asn1/ScASN1.h"

namespace halvik {

// The structures of the secure stack (keys, certificates and their extensions, revocation
// lists, CMS, PKCS#12), by the number of their template.
enum TScASN1Description : uint8_t {
    asn1_CERTIFICATE_DESC = 0,
    asn1_EC_SIGN_DESC = 1,
    asn1_X25519_PUBLIC_KEY_PARAMS_DESC = 2,
    asn1_EC_DOMAIN_PARAMS_DESC = 3,
    asn1_RSA_PUBLIC_KEY_PKCS1_DESC = 4,
    asn1_RSA_PRIVATE_KEY_PKCS1_DESC = 5,
    asn1_DSA_PUBLIC_KEY_PKCS1_DESC = 6,
    asn1_DSA_PRIVATE_KEY_PKCS1_DESC = 7,
    asn1_EC_PUBLIC_KEY_DESC = 8,
    asn1_EC_POINT_DESC = 9,
    asn1_EC_PRIVATE_KEY_DESC = 10,
    asn1_RSA_PKCS8_KEY_DESC = 11,
    asn1_DSA_PKCS8_KEY_DESC = 12,
    asn1_Ed25519_PKCS8_KEY_DESC = 13,
    asn1_EC_PKCS8_KEY_DESC = 14,
    asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC = 15,
    asn1_RSAES_OAEP_PARAMS_DESC = 16,
    asn1_RSASSA_PSS_PARAMS_DESC = 17,
    asn1_ATTR_AND_VALUE_DESC = 18,
    asn1_ATTRIBUTE_DESC = 19,
    asn1_RDN_FORMAT = 20,
    asn1_DISTINGUISHED_NAME_FORMAT = 21,
    asn1_ISSUER_AND_SERIAL_NUMBER_DESC = 22,
    asn1_SUBJECT_KEY_IDENTIFIER_DESC = 23,
    asn1_RECIPIENT_KEY_IDENTIFIER_DESC = 24,
    asn1_PUBLIC_KEY_DESC = 25,
    asn1_SMIME_ATTRIBUTE_DESC = 26,
    asn1_SIGNER_INFO_DESC = 27,
    asn1_SIGNED_DATA_DESC = 28,
    asn1_KEY_TRANS_RECIPIENT_INFO_DESC = 29,
    asn1_KEY_AGREE_RECIPIENT_INFO_DESC = 30,
    asn1_KEK_RECIPIENT_INFO_DESC = 31,
    asn1_PASSWORD_RECIPIENT_INFO_DESC = 32,
    asn1_ENVELOPED_DATA_DESC = 33,
    asn1_DISTINGUISHED_NAMES = 34,
    asn1_EC_PK_RESTRICTIONS_DESC = 35,
    asn1_RSA_PUBLIC_KEY_OPENSSL_DESC = 36,
    asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2 = 37,
    asn1_DSA_PUBLIC_KEY_OPENSSL_DESC = 38,
    asn1_RSA_PRIVATE_KEY_OPENSSL_DESC = 39,
    asn1_DSA_PRIVATE_KEY_OPENSSL_DESC = 40,
    asn1_DSA_CERT_PUBLIC_KEY_DESC = 41,
    asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC = 42,
    asn1_PKCS8_KEY_DESC = 43,
    asn1_DSA_PRIVATE_KEY_PKCS8_DESC = 44,
    asn1_PRIVATE_KEY_PKCS8ENC_DESC = 45,
    asn1_PBES2_PARAMS_DESC = 46,
    asn1_PBES1_PARAMS_DESC = 47,
    asn1_PKCS12_PBE_PARAMS_DESC = 48,
    asn1_BASIC_CONSTRAINTS_EXTENSION_DESC = 49,
    asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC = 50,
    asn1_KEY_USAGE_EXTENSION_DESC = 51,
    asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC = 52,
    asn1_SUBJECT_KEY_ID_EXTENSION_DESC = 53,
    asn1_CERTIFICATE_POLICIES_EXTENSION_DESC = 54,
    asn1_POLICY_MAPPINGS_EXTENSION_DESC = 55,
    asn1_ALTERNATIVE_NAME_EXTENSION_DESC = 56,
    asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC = 57,
    asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC = 58,
    asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC = 59,
    asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC = 60,
    asn1_CRL_NUMBER_EXTENSION_DESC = 61,
    asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC = 62,
    asn1_CRL_REASON_EXTENSION_DESC = 63,
    asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC = 64,
    asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC = 65,
    asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC = 66,
    asn1_CERTIFICATE_LIST_DESC = 67,
    asn1_PARTIAL_CERTIFICATE_LIST_DESC = 68,
    asn1_EXTENSIONS_DESC = 69,
    asn1_AUTHORITY_KEY_ID_EXTENSION_DESC = 70,
    asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2 = 71,
    asn1_ATTRIBUTES_DESC = 72,
    asn1_SIGNED_ATTRS_DESC = 73,
    asn1_UNSIGNED_ATTRS_DESC = 74,
    asn1_PFX_DESC = 75,
    asn1_AUTH_SAFE_DESC_EX = 76,
    asn1_ENCRYPTED_DATA_DESC = 77,
    asn1_SAFE_CONTENTS_DESC_EX = 78,
    asn1_SAFE_BAG_VALUE_DESC = 79,
    asn1_NAME_CONSTRAINTS_EXTENSION_DESC = 80,
    asn1_SAFE_BAG_DESC = 81,
    asn1_PKCS12_CONTENT_INFO_DESC = 82,
};
inline constexpr size_t ASN1DescriptionCount = 83;

class TScASN1Compiler {
public:
    TScASN1Compiler() = default;
    ~TScASN1Compiler();
    TScASN1Compiler(const TScASN1Compiler&) = delete;
    TScASN1Compiler& operator=(const TScASN1Compiler&) = delete;

    // A fresh copy of the template as the working tree, for building DER. Returns True.
    bool Parse(TScASN1Description description);
    // As above, then decodes data (copied into a wiped buffer the compiler owns). True when
    // the data matches; False on a mismatch; seWrongDataFormat for malformed lengths.
    bool Parse(TScASN1Description description, std::span<const uint8_t> data,
               TScASN1Mode mode = TScASN1Mode::amBER);
    // As above over the caller's stream, from its position to its end: large contents stay
    // in the stream (TScLexemInfo::GetValueRef tells where); the tree refers to the stream,
    // which the caller keeps alive while it reads values.
    bool ParseStream(TScASN1Description description, std::istream& stream,
                     TScASN1Mode mode = TScASN1Mode::amBER);
    // The same over a tree compiled by the caller (CompileTemplate).
    bool ParseTree(const TScLexemInfo& compiled, std::span<const uint8_t> data,
                   TScASN1Mode mode = TScASN1Mode::amBER);
    // The element budget (DecodeASN1Tree) of the decodes that follow; 0 is the default.
    void SetNodeBudget(size_t nodes) { FNodeBudget = nodes; }

    // The first top-level node, null when there is none.
    TScLexemInfo* GetRoot();
    // The node of that name anywhere in the tree (see TScLexemInfo::Lexems).
    TScLexemInfo& GetLexem(std::string_view name);
    // DER of the working tree; seInternalError without a tree. Contents announced with
    // SetValueSize are left out and their nodes tell where they go (see EncodeASN1Tree).
    TSecureBytes Build();

    // Compiles notation text into a new root; seWrongDataFormat for malformed text.
    static std::unique_ptr<TScLexemInfo> CompileTemplate(std::string_view text);
    // The cached compiled template (compiled on first use); seInvalidInputArgs for a
    // description without a template. The reference stays valid for the process.
    static const TScLexemInfo& CachedTemplate(TScASN1Description description);
    // How many templates were compiled so far (each once per process).
    static size_t CompiledTemplateCount();
    // The descriptions that have a template, in order (for tests that compile them all).
    static std::vector<TScASN1Description> Descriptions();

private:
    std::unique_ptr<TScLexemInfo> FRoot;  // working tree, owned
    size_t FNodeBudget = 0;               // element budget of decodes; 0: the default
};

}  // namespace halvik
