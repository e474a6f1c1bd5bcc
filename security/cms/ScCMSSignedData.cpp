/*
 * Builds, encodes, decodes and verifies CMS SignedData messages. The content is held either as
 * bytes or as a range of a caller's stream, and digesting, copying and encoding use whichever is
 * set. AddSigner needs the content and its type in place first, since it hashes the one and can
 * sign the other; after a decode without embedded content, the content has to be supplied before
 * Verify. Encoding produces two pieces of DER that go around the content, so streamed content
 * passes through in chunks, whether the message is written out or read through a stream that
 * assembles it on demand.
 */
#include "security/cms/ScCMSSignedData.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <streambuf>

#include "base/CRLists.h"
#include "crypto/ScClock.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1.h"
#include "security/asn1/ScASN1Compiler.h"

namespace halvik {

namespace {

// What a signature OID says: the key family it needs, the hash it names (haNone: the
// digest algorithm's) and the padding.
struct TSignatureRow {
    std::string_view OID;
    // Compared with the certificate's key family both when signing and when verifying, so an OID
    // cannot be used with a key of another kind.
    TScKeyFamily Family;
    TScHashAlgorithm Hash;
    TScPaddingMode Padding;
};

constexpr std::string_view OID_RSASSA_PSS = "1.2.840.113549.1.1.10";

// A row with haNone takes whatever digest the signer info names, while the others fix it:
// 1.2.840.113549.1.1.1 goes with SHA-384 as well as SHA-256, but 1.2.840.113549.1.1.11 with a
// SHA-384 digest is refused by AddSigner and Verify alike.
constexpr TSignatureRow SignatureRows[] = {
    {"1.2.840.113549.1.1.1", TScKeyFamily::kyRSA, haNone, pmPKCS1},
    {"1.2.840.113549.1.1.5", TScKeyFamily::kyRSA, haSHA1, pmPKCS1},
    {"1.2.840.113549.1.1.14", TScKeyFamily::kyRSA, haSHA2_224, pmPKCS1},
    {"1.2.840.113549.1.1.11", TScKeyFamily::kyRSA, haSHA2_256, pmPKCS1},
    {"1.2.840.113549.1.1.12", TScKeyFamily::kyRSA, haSHA2_384, pmPKCS1},
    {"1.2.840.113549.1.1.13", TScKeyFamily::kyRSA, haSHA2_512, pmPKCS1},
    {OID_RSASSA_PSS, TScKeyFamily::kyRSA, haNone, pmPSS},
    {"1.2.840.10040.4.1", TScKeyFamily::kyDSA, haNone, pmNone},
    {"1.2.840.10040.4.3", TScKeyFamily::kyDSA, haSHA1, pmNone},
    {"2.16.840.1.101.3.4.3.1", TScKeyFamily::kyDSA, haSHA2_224, pmNone},
    {"2.16.840.1.101.3.4.3.2", TScKeyFamily::kyDSA, haSHA2_256, pmNone},
    {"1.2.840.10045.4.1", TScKeyFamily::kyEC, haSHA1, pmNone},
    {"1.2.840.10045.4.3.1", TScKeyFamily::kyEC, haSHA2_224, pmNone},
    {"1.2.840.10045.4.3.2", TScKeyFamily::kyEC, haSHA2_256, pmNone},
    {"1.2.840.10045.4.3.3", TScKeyFamily::kyEC, haSHA2_384, pmNone},
    {"1.2.840.10045.4.3.4", TScKeyFamily::kyEC, haSHA2_512, pmNone},
};

// The result points into the constant table, so it stays valid and is not freed. Null means an
// unknown OID, which AddSigner reports as seInvalidPublicKeyAlgorithm and Verify as
// seInvalidSignature.
const TSignatureRow* FindSignatureRow(std::string_view oid) {
    for (const auto& row : SignatureRows) {
        if (row.OID == oid) {
            return &row;
        }
    }
    return nullptr;
}

// The attribute of that type in a decoded [0] set: exactly one attribute with exactly one
// value, else seMessageDigestNotExists.
std::vector<uint8_t> SingleAttributeValue(TScLexemInfo& attrs, std::string_view oid, TScASN1DataType& type) {
    const TScLexemInfo* found = nullptr;
    // The loop runs to the end of the set even after a match, because only a full pass shows that
    // the attribute is not repeated.
    for (size_t i = 0; i < attrs.GetItemCount(); ++i) {
        TScLexemInfo& attr = attrs.GetItem(i);
        if (attr.Lexems("Type").AsOID() == oid) {
            if (found != nullptr) {
                throw EScError(seMessageDigestNotExists);
            }
            found = &attr;
        }
    }
    if (found == nullptr) {
        throw EScError(seMessageDigestNotExists);
    }
    TScLexemInfo& values = const_cast<TScLexemInfo*>(found)->Lexems("Values");
    if (values.GetItemCount() != 1) {
        throw EScError(seMessageDigestNotExists);
    }
    // The bytes returned are the content without tag and length, so the tag is handed back
    // separately for the caller to check before it interprets them.
    type = values.GetItem(0).DataType();
    const auto content = values.GetItem(0).ContentRef();
    return {content.begin(), content.end()};
}

constexpr std::string_view OID_SMIME_CAPABILITIES = "1.2.840.113549.1.9.15";

// RFC 5652 11.3: UTCTime up to 2049, GeneralizedTime from 2050 (TDateTime 54789).
constexpr TDateTime FirstGeneralizedTime = 54789;

std::vector<TScPKCS7Attribute> DecodeAttributes(TScASN1Description description, std::span<const uint8_t> element) {
    std::vector<TScPKCS7Attribute> out;
    // No bytes means the signer info has no such attribute set; that gives an empty list, not a
    // parse error.
    if (element.empty()) {
        return out;
    }
    TScASN1Compiler compiler;
    if (!compiler.Parse(description, element, TScASN1Mode::amDER)) {
        throw EScError(seWrongDataFormat);
    }
    TScLexemInfo& attrs = *compiler.GetRoot();
    for (size_t i = 0; i < attrs.GetItemCount(); ++i) {
        out.emplace_back().Decode(attrs.GetItem(i));
    }
    return out;
}

// The values of the one attribute of that type; none when it is absent or repeated.
TScLexemInfo* OnlyAttributeValues(TScLexemInfo& attrs, std::string_view oid) {
    TScLexemInfo* found = nullptr;
    for (size_t i = 0; i < attrs.GetItemCount(); ++i) {
        TScLexemInfo& attr = attrs.GetItem(i);
        if (attr.Lexems("Type").AsOID() == oid) {
            // A repeated attribute counts as absent here, where SingleAttributeValue throws: this
            // lookup serves informative attributes, the other the two that the signature check
            // depends on.
            if (found != nullptr) {
                return nullptr;
            }
            found = &attr.Lexems("Values");
        }
    }
    return found;
}

// What a decoded signer info tells beyond its signature: the signing time and the S/MIME
// capabilities (the first value of that attribute; seWrongDataFormat when it does not decode).
void ReadSignedAttributes(TScCMSSignature& signature) {
    TScASN1Compiler compiler;
    if (!compiler.Parse(asn1_SIGNED_ATTRS_DESC, signature.SignedAttributes, TScASN1Mode::amDER)) {
        throw EScError(seWrongDataFormat);
    }
    TScLexemInfo& attrs = *compiler.GetRoot();
    // An absent, repeated or many-valued signing time, or one of another type, leaves SigningTime
    // as it was; none of these makes the decode fail.
    if (TScLexemInfo* values = OnlyAttributeValues(attrs, OID_CMS_SIGNING_TIME);
        values != nullptr && values->GetItemCount() == 1) {
        TScLexemInfo& value = values->GetItem(0);
        if (value.DataType() == dtUTCTime || value.DataType() == dtGeneralizedTime) {
            try {
                signature.SigningTime = TScASN1Reader::GetDateTime(value.DataType(), value.ContentRef());
            } catch (const EScError&) {
                signature.SigningTime = 0;  // a form the reader does not take: not known
            }
        }
    }
    TScLexemInfo* values = OnlyAttributeValues(attrs, OID_SMIME_CAPABILITIES);
    if (values == nullptr || values->GetItemCount() == 0) {
        return;
    }
    // SMIMECapabilities is a SEQUENCE OF; the template reads the run of elements inside it.
    TScLexemInfo& value = values->GetItem(0);
    // Tested ahead of the parse, which is given the inside of the SEQUENCE without its header and
    // would have zero bytes to work on here.
    if (value.DataType() == dtSequence && value.ContentRef().empty()) {
        return;  // an empty list
    }
    TScASN1Compiler capabilities;
    if (value.DataType() != dtSequence ||
        !capabilities.Parse(asn1_SMIME_ATTRIBUTE_DESC, value.ContentRef(), TScASN1Mode::amDER)) {
        throw EScError(seWrongDataFormat);
    }
    TScLexemInfo& list = capabilities.GetLexem("Attrs");
    for (size_t i = 0; i < list.GetItemCount(); ++i) {
        TScLexemInfo& item = list.GetItem(i);
        const std::string oid = item.Lexems("AttrType").AsOID();
        TScLexemInfo& parameters = item.Lexems("AttrValue");
        // A capability without a parameter value is stored with no bytes and dtAny. For the others
        // the bytes are the bare content, so the tag survives only in the type stored beside them.
        if (parameters.IsNull()) {
            signature.SMIMECapabilities.emplace_back(oid, std::vector<uint8_t>{}, dtAny);
        } else {
            const auto content = parameters.ContentRef();
            signature.SMIMECapabilities.emplace_back(oid, std::vector<uint8_t>(content.begin(), content.end()),
                                                     parameters.DataType());
        }
    }
}

// Wraps a bare value as SEQUENCE { type, SET { value } }. A 32-byte digest under tag 0x04 becomes
// 04 20 and the digest (34 bytes), then 31 22 in front of that (36 bytes), and is joined to the
// OID inside the 0x30 element.
std::vector<uint8_t> Attribute(std::string_view oid, uint8_t tag, std::span<const uint8_t> value) {
    const auto type = cms::OIDElement(oid);
    const auto values = cms::Element(0x31, cms::Element(tag, value));
    return cms::Element(0x30, cms::Concat({type, values}));
}

}  // namespace

// Decoded anew on each call: the attributes are kept in their encoded form, because the signature
// covers those exact bytes.
std::vector<TScPKCS7Attribute> TScCMSSignature::GetSignedAttributes() const {
    return DecodeAttributes(asn1_SIGNED_ATTRS_DESC, SignedAttributes);
}

std::vector<TScPKCS7Attribute> TScCMSSignature::GetUnsignedAttributes() const {
    return DecodeAttributes(asn1_UNSIGNED_ATTRS_DESC, UnsignedAttributes);
}

void TScCMSSignedData::SetContent(std::span<const uint8_t> data, std::string_view contentType) {
    FContentType = std::string(contentType);
    SetDetachedContent(data);
    // The signatures were made over the former content and type, so they go, and the digest list
    // that was collected from them goes too. The certificates stay.
    FSignatures.clear();
    FDigestAlgorithms.clear();
}

void TScCMSSignedData::SetContent(std::istream& stream, std::string_view contentType) {
    FContentType = std::string(contentType);
    SetStreamContent(stream);
    FSignatures.clear();
    FDigestAlgorithms.clear();
}

// Replaces only the content and leaves type, signatures and digest list alone, which is what lets
// a decoded detached message receive its content before Verify.
void TScCMSSignedData::SetDetachedContent(std::span<const uint8_t> data) {
    FContent.emplace(data.begin(), data.end());
    FStream = {};
}

void TScCMSSignedData::SetDetachedContent(std::istream& stream) {
    SetStreamContent(stream);
}

void TScCMSSignedData::SetStreamContent(std::istream& stream) {
    // Only the range is stored, not the bytes. The caller's stream must therefore outlive every
    // later digest, encode or read of the content.
    FStream = cms::RangeToEnd(stream);
    // The readers look at FContent first, so bytes left here would hide the new stream.
    FContent.reset();
}

std::vector<uint8_t> TScCMSSignedData::GetContent() const {
    // Empty content is still content: a held vector of zero bytes is returned as it is, and the
    // error below is raised only when neither bytes nor a stream were set.
    if (FContent) {
        return *FContent;
    }
    if (FStream.Stream == nullptr) {
        throw EScError(seContentDataNotFound);
    }
    std::vector<uint8_t> out;
    cms::ReadRange(FStream, [&out](std::span<uint8_t> chunk, bool) { out.insert(out.end(), chunk.begin(), chunk.end()); });
    return out;
}

// Leaves the state of out unchecked; Encode tests it once after the last write.
void TScCMSSignedData::WriteContent(std::ostream& out) const {
    if (FContent) {
        out.write(reinterpret_cast<const char*>(FContent->data()), static_cast<std::streamsize>(FContent->size()));
        return;
    }
    if (FStream.Stream == nullptr) {
        throw EScError(seContentDataNotFound);
    }
    cms::ReadRange(FStream, [&out](std::span<uint8_t> chunk, bool) {
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    });
}

// Hashes the content octets alone, without the OCTET STRING header around them in the message, so
// embedded and detached content give the same digest.
std::vector<uint8_t> TScCMSSignedData::DigestContent(TScHashAlgorithm hash) const {
    if (FContent) {
        return ComputeDigest(hash, *FContent);
    }
    if (FStream.Stream == nullptr) {
        throw EScError(seContentDataNotFound);
    }
    const auto digest = CreateHash(hash);
    cms::ReadRange(FStream, [&digest](std::span<uint8_t> chunk, bool) { digest->TransformBlock(chunk); });
    // The chunks all went in through TransformBlock, so the closing call adds no data and only
    // completes the hash.
    digest->TransformFinalBlock({});
    return digest->Hash();
}

// Adds one signature and leaves earlier ones in place, so several signers can be added in turn.
// The message is changed only after SignHash has returned; a refused signer or a failed signing
// leaves it as it was.
void TScCMSSignedData::AddSigner(const TScCMSSignerInfo& signer) {
    if (!signer.Certificate) {
        throw EScError(seInvalidInputArgs);
    }
    if (!HasContent()) {
        throw EScError(seContentDataNotFound);
    }
    const TScCertificate& certificate = *signer.Certificate;
    const TSignatureRow* row = FindSignatureRow(signer.SignatureAlgorithm);
    const TScKeyFamily family = certificate.GetKeyFamily();
    if (row == nullptr || row->Family != family) {
        throw EScError(seInvalidPublicKeyAlgorithm);
    }
    // The digest must be the one the signature OID names, if it names one: ecdsa-with-SHA256
    // (1.2.840.10045.4.3.2) with a SHA-384 signer stops here.
    if (row->Hash != haNone && row->Hash != signer.DigestAlgorithm) {
        throw EScError(seInvalidSignatureAlgorithm);
    }
    const std::shared_ptr<TScKey> key = certificate.GetKey();
    if (!key->GetIsPrivate()) {
        throw EScError(seCannotSignData);
    }
    // RSA and DSA keys under 1024 bits are too weak to sign with; curve sizes are their own.
    if (family != TScKeyFamily::kyEC && key->GetBitCount() < 1024) {
        throw EScError(seSmallCertificateKeyLength);
    }

    if (signer.IdentifierType == sitKeyIdentifier) {
        throw EScError(seInvalidIdentifierType);  // names key-agreement recipients only
    }
    // The unsigned attributes are checked and encoded before the content is hashed, so a bad one
    // is refused without reading a long stream. The signature does not cover them.
    std::vector<uint8_t> unsignedAttrs;
    for (const auto& attribute : signer.UnsignedAttributes) {
        if (attribute.GetValueCount() == 0) {
            throw EScError(seInvalidInputArgs);
        }
        for (size_t i = 0; i < attribute.GetValueCount(); ++i) {
            if (attribute.GetValue(i).DataType() < dtBoolean) {
                throw EScError(seInvalidInputArgs);  // no universal tag to write it under
            }
        }
        const auto element = attribute.Encode();
        unsignedAttrs.insert(unsignedAttrs.end(), element.begin(), element.end());
    }

    TScCMSSignature signature;
    signature.Sid.AssignCertificate(signer.IdentifierType, certificate);
    if (!unsignedAttrs.empty()) {
        // 0xA1 is the implicit [1] tag of the unsigned attributes in a signer info. With none
        // given the field stays empty, and EncodeSplit then writes nothing for it.
        signature.UnsignedAttributes = cms::Element(0xA1, unsignedAttrs);
    }
    signature.DigestAlgorithm = HashAlgorithmToOID(signer.DigestAlgorithm);
    signature.SignatureAlgorithm = signer.SignatureAlgorithm;
    // Parameters given with the signer take precedence over those of the key. They matter only for
    // a PSS row.
    TScPSSParams pss = signer.PSSParams.value_or(key->GetPSSParams());
    if (row->Padding == pmPSS) {
        // Verify demands the same match between the PSS hash and the digest algorithm, so a
        // signature made without it would be refused on reading.
        if (pss.HashAlgorithm != signer.DigestAlgorithm) {
            throw EScError(seInvalidSignatureAlgorithm);
        }
        signature.SignatureParameters = pss.Encode();
    } else if (row->Family == TScKeyFamily::kyRSA) {
        // 05 00 is an encoded NULL, the parameters that go with the RSA PKCS#1 OIDs. DSA and EC
        // rows leave the parameters out altogether.
        signature.SignatureParameters = {0x05, 0x00};
    }

    const std::vector<uint8_t> contentDigest = DigestContent(signer.DigestAlgorithm);
    // Without signed attributes the signature is made directly over the content digest; with them
    // this value is replaced below by the digest of the attributes, which carry the content digest
    // inside.
    std::vector<uint8_t> digest = contentDigest;
    if (signer.IncludedAttributes != 0) {
        std::vector<uint8_t> attrs;
        const auto append = [&attrs](const std::vector<uint8_t>& attr) {
            attrs.insert(attrs.end(), attr.begin(), attr.end());
        };
        if ((signer.IncludedAttributes & ciaContentType) != 0) {
            append(Attribute(OID_CMS_CONTENT_TYPE, 0x06, TScASN1Writer::SetOID(FContentType)));
        }
        // The digest is what binds the content: with signed attributes it is always signed.
        append(Attribute(OID_CMS_MESSAGE_DIGEST, 0x04, contentDigest));
        if ((signer.IncludedAttributes & ciaSigningTime) != 0) {
            const TDateTime now = ScGetUTCNow();
            // The last second of 2049 lies just under 54789 and is written as UTCTime with its
            // two-digit year; midnight on 1 January 2050 equals 54789 and becomes GeneralizedTime.
            const TScASN1DataType type = now < FirstGeneralizedTime ? dtUTCTime : dtGeneralizedTime;
            const std::vector<uint8_t> time = TScASN1Writer::SetDateTime(type, now);
            signature.SigningTime = TScASN1Reader::GetDateTime(type, time);  // whole seconds, as written
            append(Attribute(OID_CMS_SIGNING_TIME, type == dtUTCTime ? 0x17 : 0x18, time));
        }
        // The same attribute bytes get two tags: [0] (0xA0) as stored in the message, SET (0x31)
        // as hashed. Verify rebuilds the second form from the first, so the two must not differ in
        // anything but the tag.
        signature.SignedAttributes = cms::Element(0xA0, attrs);
        digest = ComputeDigest(signer.DigestAlgorithm, cms::Element(0x31, attrs));
    }
    // The pmNone of the DSA and EC rows does not reach the key: every row but PSS is passed as
    // pmPKCS1, here and in Verify, and the two calls have to stay alike.
    signature.Signature = key->SignHash(digest, signer.DigestAlgorithm, row->Padding == pmPSS ? pmPSS : pmPKCS1,
                                        &pss, sfDER);

    FSignatures.push_back(std::move(signature));
    // Read from the stored signature, because the local one has just been moved from.
    const std::string& digestOID = FSignatures.back().DigestAlgorithm;
    // Each digest algorithm is listed once, so two SHA-256 signers leave one entry. The sort
    // compares the dotted text and makes the order independent of the order in which signers were
    // added.
    if (std::find(FDigestAlgorithms.begin(), FDigestAlgorithms.end(), digestOID) == FDigestAlgorithms.end()) {
        FDigestAlgorithms.push_back(digestOID);
        std::sort(FDigestAlgorithms.begin(), FDigestAlgorithms.end());
    }
    // The same certificate may arrive as two separate objects, so the encoded bytes are compared
    // when the pointers differ. A certificate that signs twice is embedded once.
    const bool known = std::any_of(FCertificates.begin(), FCertificates.end(), [&](const auto& held) {
        return held == signer.Certificate || held->GetRawData() == certificate.GetRawData();
    });
    if (!known) {
        FCertificates.push_back(signer.Certificate);
    }
}

// The first signer info that matches is taken, so with two signatures by one certificate Verify
// looks at the earlier one. A certificate that did not sign gives seRecipientInfoNotFound, the
// code shared with enveloped messages.
const TScCMSSignature& TScCMSSignedData::FindSignature(const TScCertificate& certificate) const {
    for (const auto& signature : FSignatures) {
        if (signature.Sid.MatchesCertificate(certificate)) {
            return signature;
        }
    }
    throw EScError(seRecipientInfoNotFound);
}

// A normal return is the only sign of success; each mismatch throws. The key comes from the
// certificate passed in, and the certificates carried in the message are not consulted here.
void TScCMSSignedData::Verify(const TScCertificate& certificate) const {
    const TScCMSSignature& signature = FindSignature(certificate);
    if (!HasContent()) {
        throw EScError(seContentDataNotFound);
    }
    const TScHashAlgorithm hash = OIDToHashAlgorithm(signature.DigestAlgorithm);
    const TSignatureRow* row = FindSignatureRow(signature.SignatureAlgorithm);
    // The signer info names a hash twice, in its digest algorithm and often in its signature OID.
    // Both must agree, or the content would be hashed in one way and the signature judged in
    // another.
    if (row == nullptr || row->Family != certificate.GetKeyFamily() || (row->Hash != haNone && row->Hash != hash)) {
        throw EScError(seInvalidSignature);
    }
    TScPSSParams pss;  // RFC 4055 defaults when the parameters are absent
    if (row->Padding == pmPSS) {
        if (!signature.SignatureParameters.empty()) {
            pss.Decode(signature.SignatureParameters);
        }
        if (pss.HashAlgorithm != hash) {
            throw EScError(seInvalidSignature);
        }
    }
    // Reads the whole content, and so comes after the checks that need only the signer info.
    const std::vector<uint8_t> contentDigest = DigestContent(hash);
    std::vector<uint8_t> digest = contentDigest;
    // With signed attributes the proof has two links: the content must hash to the stored message
    // digest, and the signature must cover the attributes that hold this digest. Without the first
    // comparison a valid signature would say nothing about the content.
    if (!signature.SignedAttributes.empty()) {
        TScASN1Compiler compiler;
        if (!compiler.Parse(asn1_SIGNED_ATTRS_DESC, signature.SignedAttributes, TScASN1Mode::amDER)) {
            throw EScError(seWrongDataFormat);
        }
        TScLexemInfo& attrs = *compiler.GetRoot();
        TScASN1DataType type = dtAny;
        const std::vector<uint8_t> contentType = SingleAttributeValue(attrs, OID_CMS_CONTENT_TYPE, type);
        // The variable type is reused by the next lookup, so it has to be tested before that call
        // overwrites it.
        if (type != dtObjectIdentifier) {
            throw EScError(seMessageDigestNotExists);
        }
        const std::vector<uint8_t> stored = SingleAttributeValue(attrs, OID_CMS_MESSAGE_DIGEST, type);
        if (type != dtOctetString) {
            throw EScError(seMessageDigestNotExists);
        }
        if (stored != contentDigest) {
            throw EScError(seInvalidMessageDigest);
        }
        // The content type outside the attributes is not itself under the signature. Comparing it
        // with the signed copy is what exposes a change to it.
        if (TScASN1Reader::GetOID(contentType) != FContentType) {
            throw EScError(seInvalidSignature);
        }
        // RFC 5652 5.4: the attributes as received, with the SET tag in place of [0].
        std::vector<uint8_t> set = signature.SignedAttributes;
        // Only the first byte differs, and the length and attributes stay as received: A0 5D
        // followed by 93 bytes is hashed as 31 5D and the same 93 bytes. Re-encoding could alter
        // bytes that the signer had hashed. The set is known not to be empty at this point.
        set[0] = 0x31;
        digest = ComputeDigest(hash, set);
    }
    const std::shared_ptr<TScKey> key = certificate.GetKey();
    const TScPaddingMode padding = row->Padding == pmPSS ? pmPSS : pmPKCS1;
    if (!key->VerifyHashSign(digest, signature.Signature, hash, padding, &pss, sfDER)) {
        throw EScError(seInvalidSignature);
    }
}

// Goes through the stream form, so both forms give the same bytes; the whole message is held in
// memory here.
std::vector<uint8_t> TScCMSSignedData::Encode(bool includeContent) const {
    std::ostringstream out;
    Encode(out, includeContent);
    const std::string text = std::move(out).str();
    return {text.begin(), text.end()};
}

// Builds the DER from the inside outwards, with the content represented only by its size. Each
// Wrap encloses all that was added so far, so the order of calls is the nesting, and a part added
// after its Wrap would fall outside the element. For 1000 bytes of content the first Wrap gives 04
// 82 03 E8, and the next one, around 1004 bytes, A0 82 03 EC.
cms::TScSplitDer TScCMSSignedData::EncodeSplit(bool includeContent) const {
    std::vector<uint8_t> digestAlgorithms;
    for (const auto& oid : FDigestAlgorithms) {
        const auto algorithm = cms::Element(0x30, cms::OIDElement(oid));
        digestAlgorithms.insert(digestAlgorithms.end(), algorithm.begin(), algorithm.end());
    }
    const bool embed = includeContent && HasContent();
    cms::TScSplitDer der;
    if (embed) {
        // Has to equal the number of bytes later put between the two pieces, since every enclosing
        // length is derived from it.
        der.MiddleSize = FContent ? FContent->size() : static_cast<uint64_t>(FStream.Count);
        der.Wrap(0x04);
        der.Wrap(0xA0);
    }
    der.Prepend(cms::OIDElement(FContentType));
    der.Wrap(0x30);
    std::vector<uint8_t> certificates;
    for (const auto& certificate : FCertificates) {
        const auto raw = certificate->GetRawData();
        certificates.insert(certificates.end(), raw.begin(), raw.end());
    }
    bool anySKI = false;
    std::vector<uint8_t> signerInfos;
    for (const auto& signature : FSignatures) {
        anySKI |= signature.Sid.IdentifierType == sitSubjectKeyIdentifier;
        const auto version = cms::IntegerElement(signature.Sid.IdentifierType == sitSubjectKeyIdentifier ? 3 : 1);
        const auto sid = signature.Sid.Encode();
        const auto digestAlgorithm = cms::Element(0x30, cms::OIDElement(signature.DigestAlgorithm));
        const auto signatureAlgorithm = cms::Element(
            0x30, cms::Concat({cms::OIDElement(signature.SignatureAlgorithm), signature.SignatureParameters}));
        const auto value = cms::Element(0x04, signature.Signature);
        // Absent attributes and parameters are empty vectors and add no bytes. The signed
        // attributes go out exactly as stored, tag included, so a decoded message can be encoded
        // again without breaking its signatures.
        const auto info = cms::Element(0x30, cms::Concat({version, sid, digestAlgorithm, signature.SignedAttributes,
                                                          signatureAlgorithm, value, signature.UnsignedAttributes}));
        signerInfos.insert(signerInfos.end(), info.begin(), info.end());
    }
    // RFC 5652 5.1: version 3 with SKI signers or another content type, else 1.
    const auto version = cms::IntegerElement(anySKI || FContentType != OID_CMS_DATA ? 3 : 1);
    // Version and digest algorithms go in front of the content in a single call, because a later
    // Prepend lands before an earlier one.
    der.Prepend(cms::Concat({version, cms::Element(0x31, digestAlgorithms)}));
    // The certificates are optional in SignedData, so without any the [0] element is left out. The
    // set of signer infos below is mandatory and is written even when empty.
    if (!certificates.empty()) {
        der.Append(cms::Element(0xA0, certificates));
    }
    der.Append(cms::Element(0x31, signerInfos));
    // The last steps close the SignedData sequence, put it under [0], set the id-signedData OID
    // before it and wrap both as the outer ContentInfo.
    der.Wrap(0x30);
    der.Wrap(0xA0);
    der.Prepend(cms::OIDElement(OID_CMS_SIGNED_DATA));
    der.Wrap(0x30);
    return der;
}

void TScCMSSignedData::Encode(std::ostream& out, bool includeContent) const {
    // Must be the same condition as in EncodeSplit; otherwise the lengths in the first piece would
    // announce content that is not written, or the reverse.
    const bool embed = includeContent && HasContent();
    const cms::TScSplitDer der = EncodeSplit(includeContent);
    out.write(reinterpret_cast<const char*>(der.Before.data()), static_cast<std::streamsize>(der.Before.size()));
    if (embed) {
        WriteContent(out);
    }
    out.write(reinterpret_cast<const char*>(der.After.data()), static_cast<std::streamsize>(der.After.size()));
    // One test at the end is enough, as a stream that has failed stays failed and ignores the
    // writes that follow.
    if (!out) {
        throw EScError(seInvalidInputArgs);
    }
}

namespace {

// The DER of a message made as it is read: the bytes before the content, the content
// (in memory or a range of a caller's stream) and the bytes after it, with seeks.
class TJoinedBuffer final : public cms::TScWindowBuffer {
public:
    // Takes over the two DER pieces but only borrows the content: the vector or the caller's
    // stream must live as long as this buffer. A null memory means that the content comes from the
    // range.
    TJoinedBuffer(cms::TScSplitDer der, const std::vector<uint8_t>* memory, cms::TScStreamRange range)
        : FBefore(std::move(der.Before)),
          FAfter(std::move(der.After)),
          FMemory(memory),
          FRange(range),
          FMiddleSize(static_cast<int64_t>(der.MiddleSize)),
          FBuffer(cms::StreamChunk) {
        FSize = static_cast<int64_t>(FBefore.size()) + FMiddleSize + static_cast<int64_t>(FAfter.size());
    }

private:
    int_type underflow() override {
        // The next byte follows the current window: with FStart at 8192 and 4096 bytes in the get
        // area, reading goes on at 12288. Before the first fill the area is empty and the position
        // is FStart itself.
        const int64_t position = FStart + (egptr() - eback());
        if (position >= FSize) {
            return traits_type::eof();
        }
        const int64_t count = std::min<int64_t>(FSize - position, static_cast<int64_t>(FBuffer.size()));
        // Copy stops at the edge of a part, so one fill may take several calls: pieces of 60, 10
        // and 100 bytes that fit in the buffer take three. As count never passes the end of the
        // message, each call moves forward and the loop ends.
        for (int64_t done = 0; done < count;) {
            done += Copy(position + done, FBuffer.data() + done, count - done);
        }
        // FStart and the get area are updated together, because the next position is computed from
        // both.
        FStart = position;
        setg(FBuffer.data(), FBuffer.data(), FBuffer.data() + count);
        return traits_type::to_int_type(*gptr());
    }

    // Copies up to count bytes from position out of the part that holds it; the bytes copied.
    int64_t Copy(int64_t position, char* out, int64_t count) {
        const auto before = static_cast<int64_t>(FBefore.size());
        if (position < before) {
            const int64_t take = std::min(count, before - position);
            std::copy_n(FBefore.begin() + position, take, out);
            return take;
        }
        // From here the position counts from the start of the content, and after the second
        // subtraction from the start of the closing piece.
        position -= before;
        if (position < FMiddleSize) {
            const int64_t take = std::min(count, FMiddleSize - position);
            if (FMemory != nullptr) {
                std::copy_n(FMemory->begin() + position, take, out);
                return take;
            }
            // An earlier read may have left the end-of-file state set, which would make further
            // reads fail. The absolute seek on each call also keeps the result right when
            // something else has moved the caller's stream in between.
            FRange.Stream->clear();
            FRange.Stream->seekg(FRange.Start + position);
            FRange.Stream->read(out, static_cast<std::streamsize>(take));
            if (FRange.Stream->gcount() != take) {
                throw EScError(seWrongDataFormat);  // the content stream ended early
            }
            return take;
        }
        position -= FMiddleSize;
        // Needs no limit of its own: this is the last part, and underflow has already cut count to
        // what remains of the message.
        std::copy_n(FAfter.begin() + position, count, out);
        return count;
    }


    std::vector<uint8_t> FBefore;
    std::vector<uint8_t> FAfter;
    const std::vector<uint8_t>* FMemory;
    cms::TScStreamRange FRange;
    int64_t FMiddleSize;
    std::vector<char> FBuffer;
};

}  // namespace

// The outer DER is fixed at this call, so signers added later do not appear in the stream. The
// content is reached by reference while reading, so this object must outlive the stream and keep
// its content unchanged.
std::unique_ptr<std::istream> TScCMSSignedData::EncodedStream() const {
    if (!HasContent()) {
        throw EScError(seContentDataNotFound);
    }
    const std::vector<uint8_t>* memory = FContent ? &*FContent : nullptr;
    return std::make_unique<cms::TScOwnedStream>(std::make_unique<TJoinedBuffer>(EncodeSplit(true), memory, FStream));
}

void TScCMSSignedData::Decode(std::span<const uint8_t> data) {
    if (data.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    TScASN1Compiler compiler;
    cms::ParseDer(compiler, asn1_SIGNED_DATA_DESC, data);
    // False makes the content a copy in memory, so data is not needed for it after the call.
    DecodeTree(compiler, false);
}

void TScCMSSignedData::Decode(std::istream& stream) {
    TScASN1Compiler compiler;
    cms::ParseDer(compiler, asn1_SIGNED_DATA_DESC, stream);
    // True leaves the content in the stream and keeps only its place, so the stream must stay
    // available for Verify, GetContent and encoding.
    DecodeTree(compiler, true);
}

// Gathers everything in locals and assigns the members at the very end, so input that fails
// halfway leaves the previous message intact.
void TScCMSSignedData::DecodeTree(TScASN1Compiler& compiler, bool streamed) {
    if (compiler.GetLexem("ContentType").AsOID() != OID_CMS_SIGNED_DATA) {
        throw EScError(seNotSignedData);
    }
    std::string contentType = compiler.GetLexem("eContentType").AsOID();
    std::optional<std::vector<uint8_t>> content;
    cms::TScStreamRange range;
    TScLexemInfo& eContent = compiler.GetLexem("eContent");
    // No eContent means a detached signature: both local forms stay empty, and the content must be
    // set before Verify can run.
    if (!eContent.IsNull()) {
        if (streamed) {
            const TScASN1ValueRef ref = eContent.GetValueRef();
            range = {ref.Stream, ref.Position, ref.Length};
        } else {
            content = eContent.AsBytes();
        }
    }
    std::vector<std::shared_ptr<TScCertificate>> certificates;
    if (TScLexemInfo* list = compiler.GetRoot()->FindLexem("Certificates"); list != nullptr && !list->IsNull()) {
        for (size_t i = 0; i < list->GetItemCount(); ++i) {
            TScLexemInfo& chosen = list->GetItem(i).GetChoiceLexem();
            if (!SameText(chosen.Name(), "Certificate")) {
                continue;  // attribute and other certificate forms are not used here
            }
            auto certificate = TScCertificate::Create();
            certificate->SetRawData(chosen.EncodedData());
            certificates.push_back(std::move(certificate));
        }
    }
    std::vector<std::string> digestAlgorithms;
    TScLexemInfo& digests = compiler.GetLexem("DigestAlgorithms");
    for (size_t i = 0; i < digests.GetItemCount(); ++i) {
        digestAlgorithms.push_back(digests.GetItem(i).Lexems("Algorithm").AsOID());
    }
    std::vector<TScCMSSignature> signatures;
    TScLexemInfo& infos = compiler.GetLexem("SignerInfos");
    for (size_t i = 0; i < infos.GetItemCount(); ++i) {
        TScLexemInfo& info = infos.GetItem(i);
        TScCMSSignature signature;
        signature.Sid.Decode(info.Lexems("Sid"));
        signature.DigestAlgorithm = info.Lexems("DigestAlgorithm").Lexems("Algorithm").AsOID();
        TScLexemInfo& attrs = info.Lexems("SignedAttrs");
        if (!attrs.IsNull()) {
            // RFC 5652: SIZE (1..MAX); an empty set would be hashed and signed as such.
            if (attrs.GetItemCount() == 0) {
                throw EScError(seWrongDataFormat);
            }
            // Kept with tag and length as received, since Verify hashes these very bytes.
            // ReadSignedAttributes parses this field and therefore has to come after it is set.
            signature.SignedAttributes = attrs.EncodedData();
            ReadSignedAttributes(signature);
        }
        if (TScLexemInfo& unsignedAttrs = info.Lexems("UnsignedAttrs"); !unsignedAttrs.IsNull()) {
            signature.UnsignedAttributes = unsignedAttrs.EncodedData();
        }
        TScLexemInfo& algorithm = info.Lexems("SignatureAlgorithm");
        signature.SignatureAlgorithm = algorithm.Lexems("Algorithm").AsOID();
        // Absent parameters leave the field empty, which Verify reads as the PSS defaults for a
        // PSS signature.
        if (TScLexemInfo* params = algorithm.FindLexem("Parameters"); params != nullptr && !params->IsNull()) {
            signature.SignatureParameters = params->EncodedData();
        }
        signature.Signature = info.Lexems("Signature").AsBytes();
        signatures.push_back(std::move(signature));
    }
    FContentType = std::move(contentType);
    FContent = std::move(content);
    // After a decode from memory this range is empty, which also drops any stream that belonged to
    // an earlier message.
    FStream = range;
    FCertificates = std::move(certificates);
    FDigestAlgorithms = std::move(digestAlgorithms);
    FSignatures = std::move(signatures);
}

}  // namespace halvik
