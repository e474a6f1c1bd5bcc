#pragma once

// CMS SignedData (RFC 5652 section 5) on byte arrays, in DER: signs content with the key of
// a certificate and verifies received messages, embedded or detached.
//
// Verification cannot be bypassed: with signed attributes, the content-type and
// message-digest attributes must each be present once with one value, the digest must be
// the content's and the content type the encapsulated one; the signature is checked over
// the attributes exactly as received; the signature OID must name the digest algorithm's
// hash and fit the certificate's key. A message without content cannot be verified.
//
// Plain objects for one thread at a time. The signer's certificate stays the caller's:
// the message holds a shared reference and never moves it between lists.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "security/cms/ScCMSIdentifiers.h"
#include "security/keys/ScASN1Objects.h"
#include "security/keys/ScKeyParams.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

class TScASN1Compiler;

enum TScCMSIncludedAttribute : uint8_t {
    ciaContentType = 1,
    ciaMessageDigest = 2,
    ciaSigningTime = 4,
};
using TScCMSIncludedAttributes = uint8_t;
inline constexpr TScCMSIncludedAttributes DefaultCMSIncludedAttributes =
    ciaContentType | ciaMessageDigest | ciaSigningTime;

// How to sign: the certificate (with its private key), the identifier form, the digest, the
// signature algorithm OID (rsaEncryption by default; sha*WithRSAEncryption, RSASSA-PSS,
// dsa-with-sha*, ecdsa-with-SHA*, the signature in DER) with PSS parameters for that one
// call, and the attributes to sign. An empty attribute set signs the content digest
// directly and writes no signedAttrs.
struct TScCMSSignerInfo {
    std::shared_ptr<TScCertificate> Certificate;
    TScCMSSubjectIdentifierType IdentifierType = sitIssuerAndSerialNumber;
    TScHashAlgorithm DigestAlgorithm = haSHA2_256;
    std::string SignatureAlgorithm = "1.2.840.113549.1.1.1";
    // RSASSA-PSS only: absent means the certificate key's own PSS parameters.
    std::optional<TScPSSParams> PSSParams;
    TScCMSIncludedAttributes IncludedAttributes = DefaultCMSIncludedAttributes;
    // Written as unsignedAttrs in list order (none: the element is left out). Each needs at
    // least one value of a universal type, else seInvalidInputArgs.
    std::vector<TScPKCS7Attribute> UnsignedAttributes;
};

// One SignerInfo as encoded or decoded.
struct TScCMSSignature {
    TScCMSSubjectIdentifier Sid;
    std::string DigestAlgorithm;                // OID
    std::string SignatureAlgorithm;             // OID
    std::vector<uint8_t> SignatureParameters;   // whole DER element, empty when absent
    std::vector<uint8_t> SignedAttributes;      // the [0] element as received; empty when absent
    std::vector<uint8_t> UnsignedAttributes;    // the [1] element as received; empty when absent
    std::vector<uint8_t> Signature;
    // Read back from the signed attributes: the signing time (UTC; 0 when absent or not
    // one readable UTCTime or GeneralizedTime) and the S/MIME capabilities in order, each
    // a capability OID with its parameters' type and content octets (dtAny, no octets,
    // when it has none).
    TDateTime SigningTime = 0;
    std::vector<TScASN1Attribute> SMIMECapabilities;

    // The attributes of either set, decoded; none when the set is absent.
    std::vector<TScPKCS7Attribute> GetSignedAttributes() const;
    std::vector<TScPKCS7Attribute> GetUnsignedAttributes() const;
};

class TScCMSSignedData {
public:
    // The content to sign, embedded under contentType (id-data by default). Signatures
    // made before are dropped. Empty content is content: it is signed as the digest of
    // the empty string.
    void SetContent(std::span<const uint8_t> data, std::string_view contentType = OID_CMS_DATA);
    // The same for the stream from its position to its end; the stream stays the caller's
    // and is read (never held whole) when signing, encoding and verifying.
    void SetContent(std::istream& stream, std::string_view contentType = OID_CMS_DATA);
    // The content of a detached message received without it; signatures are kept.
    void SetDetachedContent(std::span<const uint8_t> data);
    void SetDetachedContent(std::istream& stream);
    // Whether the message carries content (embedded or attached since).
    bool HasContent() const { return FContent.has_value() || FStream.Stream != nullptr; }
    // The content (read from its stream when it is held there); seContentDataNotFound.
    std::vector<uint8_t> GetContent() const;
    // Copies the content to out in chunks; seContentDataNotFound.
    void WriteContent(std::ostream& out) const;
    const std::string& GetContentType() const { return FContentType; }

    // Signs the content and appends the signature; the certificate is added to the
    // message's certificates (as a shared reference) when it is not there yet.
    // seContentDataNotFound without content; seCannotSignData without a private key;
    // seInvalidPublicKeyAlgorithm for a signature OID that does not fit the key;
    // seSmallCertificateKeyLength for an RSA or DSA key under 1024 bits.
    void AddSigner(const TScCMSSignerInfo& signer);

    // The first signature whose identifier matches the certificate; seRecipientInfoNotFound.
    const TScCMSSignature& FindSignature(const TScCertificate& certificate) const;
    // Verifies the certificate's signature; raises seContentDataNotFound,
    // seMessageDigestNotExists, seInvalidMessageDigest or seInvalidSignature.
    void Verify(const TScCertificate& certificate) const;

    // DER of the ContentInfo; without the content when includeContent is false (detached).
    std::vector<uint8_t> Encode(bool includeContent = true) const;
    // The same written to out, a streamed content copied in chunks.
    void Encode(std::ostream& out, bool includeContent = true) const;
    // The DER of the ContentInfo with its content as a seekable stream that is made as it
    // is read, the content taken from where it is held: a signed message of any size to be
    // enveloped is never held whole. The message, and a content stream, stay alive and
    // unmoved (and are not used otherwise) while the stream is read. seContentDataNotFound
    // without content.
    std::unique_ptr<std::istream> EncodedStream() const;
    // Reads DER (BER, indefinite lengths and chunked content included, raise
    // seWrongDataFormat); seNotSignedData for another content type; seWrongDataFormat for
    // an S/MIME capabilities attribute that does not decode. Certificates the message
    // carries go to GetCertificates().
    void Decode(std::span<const uint8_t> data);
    // The same from the stream's position to its end; an embedded content stays in the
    // stream (the caller keeps it alive and unmoved while the message is used).
    void Decode(std::istream& stream);

    const std::vector<TScCMSSignature>& GetSignatures() const { return FSignatures; }
    const std::vector<std::shared_ptr<TScCertificate>>& GetCertificates() const { return FCertificates; }

private:
    void SetStreamContent(std::istream& stream);
    // The DER around the content (none in the middle when it is left out).
    cms::TScSplitDer EncodeSplit(bool includeContent) const;
    std::vector<uint8_t> DigestContent(TScHashAlgorithm hash) const;
    void DecodeTree(TScASN1Compiler& compiler, bool streamed);

    std::string FContentType{OID_CMS_DATA};
    std::optional<std::vector<uint8_t>> FContent;  // in memory; absent: detached or streamed
    cms::TScStreamRange FStream;                   // streamed content (Stream null: none)
    std::vector<std::string> FDigestAlgorithms;    // OIDs, sorted, unique
    std::vector<TScCMSSignature> FSignatures;
    std::vector<std::shared_ptr<TScCertificate>> FCertificates;
};

}  // namespace halvik
