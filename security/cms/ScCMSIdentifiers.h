#pragma once

// The small pieces CMS messages are assembled from: DER elements, the content-type OIDs,
// and the subject identifier that names a signer or a key-transport recipient (issuer and
// serial number, or subject key identifier) and matches it against certificates.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "security/asn1/ScASN1Compiler.h"
#include "security/x509/ScCertificate.h"
#include "security/x509/ScDistinguishedName.h"

namespace halvik {

class TScLexemInfo;

inline constexpr std::string_view OID_CMS_DATA = "1.2.840.113549.1.7.1";
inline constexpr std::string_view OID_CMS_SIGNED_DATA = "1.2.840.113549.1.7.2";
inline constexpr std::string_view OID_CMS_ENVELOPED_DATA = "1.2.840.113549.1.7.3";
inline constexpr std::string_view OID_CMS_CONTENT_TYPE = "1.2.840.113549.1.9.3";
inline constexpr std::string_view OID_CMS_MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
inline constexpr std::string_view OID_CMS_SIGNING_TIME = "1.2.840.113549.1.9.5";

namespace cms {

// A complete DER element: identifier octet, minimal definite length, content.
std::vector<uint8_t> Element(uint8_t tag, std::span<const uint8_t> content);
// The concatenation of elements (the content of a SEQUENCE or SET).
std::vector<uint8_t> Concat(std::initializer_list<std::span<const uint8_t>> parts);
std::vector<uint8_t> OIDElement(std::string_view dotted);
std::vector<uint8_t> IntegerElement(uint64_t value);

// Parses DER (bytes, or a stream from its position with large values left in it) with the
// template; a mismatch, malformed lengths or BER raise seWrongDataFormat.
void ParseDer(TScASN1Compiler& compiler, TScASN1Description description, std::span<const uint8_t> data);
void ParseDer(TScASN1Compiler& compiler, TScASN1Description description, std::istream& stream);

// A DER element whose middle (a content of known size) is written by the caller between
// Before and After: streamed contents never have to be held in memory.
struct TScSplitDer {
    std::vector<uint8_t> Before;
    uint64_t MiddleSize = 0;
    std::vector<uint8_t> After;

    // Puts the identifier and length of a new outer element around everything.
    void Wrap(uint8_t tag);
    void Prepend(std::span<const uint8_t> bytes) { Before.insert(Before.begin(), bytes.begin(), bytes.end()); }
    void Append(std::span<const uint8_t> bytes) { After.insert(After.end(), bytes.begin(), bytes.end()); }
};

// Identifier octet and definite length of an element of that content length.
std::vector<uint8_t> Header(uint8_t tag, uint64_t length);

// The bytes of content a caller's stream holds from Start: Count bytes, read in chunks.
struct TScStreamRange {
    std::istream* Stream = nullptr;
    int64_t Start = 0;
    int64_t Count = 0;
};

inline constexpr size_t StreamChunk = 65536;

// The range from the stream's position to its end; seInvalidInputArgs for a stream that
// cannot tell or seek.
TScStreamRange RangeToEnd(std::istream& stream);

// Feeds the range to each in chunks of at most StreamChunk bytes (the last one flagged);
// a stream that ends early raises seWrongDataFormat.
void ReadRange(const TScStreamRange& range, const std::function<void(std::span<uint8_t>, bool last)>& each);

// A read-only stream buffer over FSize bytes that the derived class makes one window at a
// time in its underflow, the window's first byte at position FStart. A seek inside the window
// moves the read position; one elsewhere leaves an empty window at the target, for the next
// read to fill.
class TScWindowBuffer : public std::streambuf {
protected:
    pos_type seekpos(pos_type position, std::ios::openmode which) override;
    pos_type seekoff(off_type offset, std::ios::seekdir direction, std::ios::openmode which) override;

    int64_t FStart = 0;  // the position of the window's first byte
    int64_t FSize = 0;
};

// An input stream that owns its buffer (a view that makes its bytes as they are read). The
// buffer's own errors come out of the stream's operations as they are.
class TScOwnedStream final : public std::istream {
public:
    explicit TScOwnedStream(std::unique_ptr<std::streambuf> buffer)
        : std::istream(buffer.get()), FBuffer(std::move(buffer)) {
        exceptions(std::ios::badbit);
    }

private:
    std::unique_ptr<std::streambuf> FBuffer;
};

}  // namespace cms

// sitKeyIdentifier is the rKeyId of a key-agreement recipient: a key identifier with an
// optional date; signers and key-transport recipients use the other two.
enum TScCMSSubjectIdentifierType : uint8_t {
    sitIssuerAndSerialNumber = 0,
    sitSubjectKeyIdentifier = 1,
    sitKeyIdentifier = 2,
};

class TScCMSSubjectIdentifier {
public:
    TScCMSSubjectIdentifierType IdentifierType = sitIssuerAndSerialNumber;
    TScDistinguishedName Issuer;
    std::string SerialNumber;          // upper-case hexadecimal of the INTEGER's content
    std::string SubjectKeyIdentifier;  // lower-case hexadecimal of the key identifier
    TDateTime Date = 0;                // sitKeyIdentifier only; 0 when absent

    // Fills the identifier from the certificate (the date stays). A key-identifier type on a
    // certificate without a subject key identifier raises seNullSubjectKeyIdentifier.
    void AssignCertificate(TScCMSSubjectIdentifierType type, const TScCertificate& certificate);
    // Issuer and serial number equal, or the same non-empty key identifier (hex digits in
    // any case; the date is not compared). An empty identifier matches no certificate.
    bool MatchesCertificate(const TScCertificate& certificate) const;
    // Reads a SignerIdentifier, RecipientIdentifier or KeyAgreeRecipientIdentifier CHOICE
    // node; seWrongDataFormat for an alternative it does not know.
    void Decode(TScLexemInfo& choice);
    // DER of the chosen alternative (an rKeyId without OtherKeyAttribute).
    std::vector<uint8_t> Encode() const;
};

// The originator of a key-agreement recipient: its certificate by issuer and serial number
// or subject key identifier, or its public key.
enum TScCMSOriginatorIdentifierOrKeyType : uint8_t {
    oitIssuerAndSerialNumber = 0,
    oitSubjectKeyIdentifier = 1,
    oitPublicKeyInfo = 2,
};

struct TScCMSOriginatorIdentifierOrKey {
    TScCMSOriginatorIdentifierOrKeyType IdentifierType = oitIssuerAndSerialNumber;
    TScCMSSubjectIdentifier Identifier;       // the first two types
    std::string Algorithm;                    // oitPublicKeyInfo: the key's algorithm OID
    std::vector<uint8_t> AlgorithmParameters; // whole DER element; empty when absent
    std::vector<uint8_t> PublicKey;           // the BIT STRING's bits (no unused-bits octet)

    // Reads the "Originator" CHOICE node; seWrongDataFormat for another alternative or a
    // public key whose bit count is not a whole number of octets.
    void Decode(TScLexemInfo& choice);
    // DER of the chosen alternative (without the [0] that the recipient info puts around it).
    std::vector<uint8_t> Encode() const;
};

}  // namespace halvik
