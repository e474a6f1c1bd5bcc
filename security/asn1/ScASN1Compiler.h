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
#include <memory>
#include <span>
#include <string_view>

#include "security/asn1/ScASN1.h"

namespace halvik {

// The structures of the secure stack, by the number of their template. Only the rows that
// the key code and its tests use are built; certificate, CMS and PKCS#12 work adds theirs.
enum TScASN1Description : uint8_t {
    asn1_CERTIFICATE_DESC = 0,
    asn1_EC_SIGN_DESC = 1,
    asn1_RSA_PUBLIC_KEY_PKCS1_DESC = 4,
    asn1_RSA_PRIVATE_KEY_PKCS1_DESC = 5,
    asn1_DSA_PUBLIC_KEY_PKCS1_DESC = 6,
    asn1_DSA_PRIVATE_KEY_PKCS1_DESC = 7,
    asn1_EC_PUBLIC_KEY_DESC = 8,
    asn1_RSA_PKCS8_KEY_DESC = 11,
    asn1_DSA_PKCS8_KEY_DESC = 12,
    asn1_RSAES_OAEP_PARAMS_DESC = 16,
    asn1_RSASSA_PSS_PARAMS_DESC = 17,
    asn1_ATTR_AND_VALUE_DESC = 18,
    asn1_ATTRIBUTE_DESC = 19,
    asn1_RDN_FORMAT = 20,
    asn1_DISTINGUISHED_NAME_FORMAT = 21,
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
    asn1_EXTENSIONS_DESC = 69,
    asn1_ATTRIBUTES_DESC = 72,
};
inline constexpr size_t ASN1DescriptionCount = 80;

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
    // The same over a tree compiled by the caller (CompileTemplate).
    bool ParseTree(const TScLexemInfo& compiled, std::span<const uint8_t> data,
                   TScASN1Mode mode = TScASN1Mode::amBER);

    // The first top-level node, null when there is none.
    TScLexemInfo* GetRoot();
    // The node of that name anywhere in the tree (see TScLexemInfo::Lexems).
    TScLexemInfo& GetLexem(std::string_view name);
    // DER of the working tree; seInternalError without a tree.
    TSecureBytes Build() const;

    // Compiles notation text into a new root; seWrongDataFormat for malformed text.
    static std::unique_ptr<TScLexemInfo> CompileTemplate(std::string_view text);
    // The cached compiled template (compiled on first use); seInvalidInputArgs for a
    // description without a template. The reference stays valid for the process.
    static const TScLexemInfo& CachedTemplate(TScASN1Description description);
    // How many templates were compiled so far (each once per process).
    static size_t CompiledTemplateCount();

private:
    std::unique_ptr<TScLexemInfo> FRoot;  // working tree, owned
};

}  // namespace halvik
