/*
 * Turns the raw octets of X.509 certificate and CRL extensions into typed objects and renders them
 * as text. TScExtensions::Decode walks the extension list and hands each value to CreateExtension,
 * which picks a class by OID. That class decodes its content in its constructor, so malformed
 * content raises and no half-read object comes to exist. Most constructors go through DecodeValue
 * or DecodeList, which parse against an ASN.1 description and check the booleans before any field
 * is read. DecodeExtensionsOnce wraps the whole step for owners that decode on first use,
 * remembering either the list or the error.
 */
#include "security/x509/ScCertificateExts.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/CRFunctions.h"
#include "crypto/ScClock.h"
#include "crypto/ScError.h"

namespace halvik {

namespace {

// Being noreturn, it can end a branch without a return after it, as the qualifier and length
// checks below rely on.
[[noreturn]] void WrongData() {
    throw EScError(seWrongExtensionData);
}

// The index is the bit number of the key usage flag, since GetText tests 1 << index. The order
// must follow the bit numbering, from 0 for digital signature to 8 for decipher only.
constexpr std::string_view KeyUsageNames[] = {"Digital Signature", "Non-Repudiation", "Key Encipherment",
                                              "Data Encipherment", "Key Agreement",   "Certificate Signing",
                                              "CRL Signing",       "Encipher Only",   "Decipher Only"};

// CompareCRLNumbers depends on the upper case, because it strips leading octets by comparing them
// with the text "FF". The cast to unsigned char is needed since toupper is undefined for negative
// char values.
std::string UpperHex(std::span<const uint8_t> octets) {
    std::string text = BytesToHex(octets);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return text;
}

// An OID's description from the table, else its dotted text.
std::string DisplayText(const TScOId& oid) {
    return oid.GetFriendlyName();
}
std::string DisplayText(std::string_view dotted) {
    return TScOId(dotted).GetFriendlyName();
}

// Meant for optional fields: both a missing node and a null one give an empty string, so callers
// can pass the result of FindLexem unchecked.
std::string TextOf(TScLexemInfo* node) {
    if (node == nullptr || node->IsNull()) {
        return {};
    }
    return node->GetChoiceLexem().AsString();
}

// Does no bounds check, so callers must make sure that at + 1 lies within data. The octets 01 02
// give 258.
uint16_t ReadBE16(std::span<const uint8_t> data, size_t at) {
    return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

// The index is the hash code of a TLS 1.2 signature algorithm pair, so 4 gives haSHA2_256. Codes
// past the end of the table give haNone.
TScHashAlgorithm TLSHash(uint8_t code) {
    constexpr TScHashAlgorithm table[] = {haNone,     haMD5,      haSHA1,    haSHA2_224,
                                          haSHA2_256, haSHA2_384, haSHA2_512};
    return code < std::size(table) ? table[code] : haNone;
}

// Code 1 and every code not listed end up as aaRSA. The raw code is kept beside the result in the
// timestamp, and only it tells these cases apart.
TScAsymmetricAlgorithm TLSSignature(uint8_t code) {
    switch (code) {
        case 2:
            return aaDSA;
        case 3:
            return aaEC;
        default:
            return aaRSA;
    }
}

// One serialized SCT of exactly entry.size() octets (RFC 6962 3.2).
TScSignedCertificateTimestamp ParseTimestamp(std::span<const uint8_t> entry) {
    TScSignedCertificateTimestamp sct;
    // Reading the first octet relies on ParseList, which rejects entries of length zero.
    sct.Version = entry[0];
    if (sct.Version != 0) {
        return sct;  // an unknown version is kept by its number only
    }
    constexpr size_t FixedPart = 47;  // version, log ID, timestamp, lengths, algorithms
    // The fixed part is 1 + 32 + 8 + 2 + 1 + 1 + 2 = 47 octets. Checking it first keeps the log
    // ID, the timestamp and the extensions length within the entry.
    if (entry.size() < FixedPart) {
        WrongData();
    }
    sct.LogID.assign(entry.begin() + 1, entry.begin() + 33);
    uint64_t ms = 0;
    for (size_t i = 33; i < 41; ++i) {
        ms = (ms << 8) | entry[i];
    }
    sct.TimestampMs = ms;
    // The date value counts days, so the milliseconds left after whole seconds are added as a
    // fraction of 86400000. A value of 1500 becomes second 1 plus 500 / 86400000 of a day.
    // TimestampMs keeps the exact integer.
    sct.Timestamp =
        ScUnixToDateTime(static_cast<int64_t>(ms / 1000)) + static_cast<double>(ms % 1000) / 86400000.0;
    const size_t extensionsLength = ReadBE16(entry, 41);
    // The extensions are skipped, not stored. With an extensions length of 0, pos is 43, the
    // algorithm codes are at 43 and 44, the signature length is at 45 and the signature starts at
    // 47.
    size_t pos = 43 + extensionsLength;
    // The length just read comes from the data and can point past the end, so the next four octets
    // are checked again before use.
    if (pos + 4 > entry.size()) {
        WrongData();
    }
    sct.HashAlgorithmCode = entry[pos];
    sct.SignatureAlgorithmCode = entry[pos + 1];
    sct.HashAlgorithm = TLSHash(sct.HashAlgorithmCode);
    sct.SignatureAlgorithm = TLSSignature(sct.SignatureAlgorithmCode);
    const size_t signatureLength = ReadBE16(entry, pos + 2);
    pos += 4;
    // The signature must fill the rest of the entry exactly.
    if (signatureLength < 1 || pos + signatureLength != entry.size()) {
        WrongData();
    }
    sct.Signature.assign(entry.begin() + static_cast<std::ptrdiff_t>(pos), entry.end());
    return sct;
}

// Gives every extension class a creator with one common signature, so that plain function pointers
// can stand in the table.
template <class T>
std::unique_ptr<TScCertificateExtension> Make(std::string_view oid, bool critical, std::vector<uint8_t> raw) {
    return std::make_unique<T>(oid, critical, std::move(raw));
}

// Pairs an OID with the function that builds its class. The pointer form lets the whole table be a
// compile-time constant.
struct TFactoryRow {
    std::string_view OID;
    std::unique_ptr<TScCertificateExtension> (*Create)(std::string_view, bool, std::vector<uint8_t>);
};

constexpr TFactoryRow FactoryTable[] = {
    {"2.5.29.31", Make<TScCertCRLDistributionPointsExtension>},
    {"2.5.29.46", Make<TScCertFreshestCRLExtension>},
    {"2.5.29.20", Make<TScCRLNumberExtension>},
    {"2.5.29.27", Make<TScCRLDeltaIndicatorExtension>},
    {"2.5.29.28", Make<TScCRLIssuingDistributionPointExtension>},
    {"2.5.29.21", Make<TScCRLReasonCodeExtension>},
    {"2.5.29.24", Make<TScCRLInvalidityDateExtension>},
    {"2.5.29.29", Make<TScCRLCertificateIssuerExtension>},
    {"2.5.29.10", Make<TScCertBasicConstraintsExtension>},
    {"2.5.29.19", Make<TScCertBasicConstraintsExtension>},
    {"2.5.29.15", Make<TScCertKeyUsageExtension>},
    {"2.5.29.37", Make<TScCertExtendedKeyUsageExtension>},
    {"2.5.29.14", Make<TScCertSubjectKeyIdExtension>},
    {"2.5.29.35", Make<TScCertAuthorityKeyIdExtension>},
    {"2.5.29.1", Make<TScCertAuthorityKeyIdExtension>},
    {"2.5.29.17", Make<TScCertSubjectAlternativeNameExtension>},
    {"2.5.29.18", Make<TScCertIssuerAlternativeNameExtension>},
    {"2.5.29.9", Make<TScCertSubjectDirectoryAttributesExtension>},
    {"2.5.29.32", Make<TScCertPoliciesExtension>},
    {"2.5.29.33", Make<TScCertPolicyMappingsExtension>},
    {"2.5.29.30", Make<TScCertNameConstraintsExtension>},
    {"1.3.6.1.5.5.7.1.1", Make<TScCertAuthorityInfoAccessExtension>},
    {"1.3.6.1.5.5.7.1.11", Make<TScCertSubjectInfoAccessExtension>},
    {"1.3.6.1.4.1.11129.2.4.2", Make<TScCertSignedCertificateTimestampListExtension>},
};

}  // namespace

// Walks a decoded tree and rejects any boolean that is not a single octet of 00 or FF, the two
// forms DER allows. The caller supplies the error code, so the same walk can serve other
// structures than extensions.
void CheckDERBooleans(TScLexemInfo& node, TScErrorCode errorCode) {
    // An absent optional field has no content to judge, so it passes.
    if (node.IsNull()) {
        return;
    }
    if (node.DataType() == dtBoolean) {
        const auto content = node.ContentRef();
        if (content.size() != 1 || (content[0] != 0x00 && content[0] != 0xFF)) {
            throw EScError(errorCode);
        }
        return;
    }
    // Array nodes are walked through their items and all other nodes through their children. Both
    // branches recurse, so a boolean nested in a list element is reached as well.
    if (node.Kind() == TScLexemKind::lkArray) {
        for (size_t i = 0; i < node.GetItemCount(); ++i) {
            CheckDERBooleans(node.GetItem(i), errorCode);
        }
        return;
    }
    for (const auto& child : node.Children()) {
        CheckDERBooleans(*child, errorCode);
    }
}

// --- base class -----------------------------------------------------------------------------

TScCertificateExtension::TScCertificateExtension(std::string_view oid, bool critical,
                                                 std::vector<uint8_t> rawData)
    : FOId(oid), FCritical(critical), FRawData(std::move(rawData)) {}

// The fallback text for extensions without a rendering of their own: the raw value in hexadecimal.
std::string TScCertificateExtension::GetText() const {
    return BytesToHex(FRawData);
}

// Parses the raw value into the compiler that the caller owns. The caller then reads the named
// fields from it, so the compiler must outlive every lexem reference taken from it.
void TScCertificateExtension::DecodeValue(TScASN1Compiler& compiler, TScASN1Description description) const {
    bool decoded = false;
    // A parser error and a plain false are folded into the same seWrongExtensionData, so callers
    // see one code for content that does not fit. Exceptions of other types pass through.
    try {
        decoded = compiler.Parse(description, FRawData, TScASN1Mode::amDER);
    } catch (const EScError&) {
        decoded = false;
    }
    if (!decoded || compiler.GetRoot() == nullptr) {
        WrongData();
    }
    CheckDERBooleans(*compiler.GetRoot(), seWrongExtensionData);
}

// The compiler is local, so the items handed to the callback die when this returns. The callback
// has to copy what it wants to keep. An exception from it ends the walk and, in a constructor, the
// object.
void TScCertificateExtension::DecodeList(TScASN1Description description, std::string_view listName,
                                         const std::function<void(TScLexemInfo&)>& each) const {
    TScASN1Compiler compiler;
    DecodeValue(compiler, description);
    TScLexemInfo& list = compiler.GetLexem(listName);
    for (size_t i = 0; i < list.GetItemCount(); ++i) {
        each(list.GetItem(i));
    }
}

// --- basic constraints ----------------------------------------------------------------------

TScCertBasicConstraintsExtension::TScCertBasicConstraintsExtension(std::string_view oid, bool critical,
                                                                   std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    // The OID decides the layout: the older form names the subject type in a bit string, the
    // current one has a CA boolean. The two descriptions share the field name Len, which is why
    // the path length is read once for both.
    const bool obsolete = OId().Value() == "2.5.29.10";
    DecodeValue(compiler,
                obsolete ? asn1_BASIC_CONSTRAINTS_EXTENSION_DESC : asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC);
    if (obsolete) {
        TScLexemInfo& type = compiler.GetLexem("SubjectType");
        const auto bits = type.IsNull() ? std::vector<uint8_t>() : type.AsBytes();
        // In the older form the first bit of the first octet marks a CA. An absent or empty bit
        // string leaves the subject an end entity.
        FCA = !bits.empty() && (bits[0] & 0x80) != 0;
    } else {
        TScLexemInfo& ca = compiler.GetLexem("CA");
        // An absent CA field means false, which is its default in the standard.
        FCA = !ca.IsNull() && ca.AsBoolean();
    }
    TScLexemInfo& length = compiler.GetLexem("Len");
    if (!length.IsNull()) {
        const auto content = length.ContentRef();
        // The content is a two's-complement integer, so a set top bit in the first octet means a
        // negative number. A length of 128 is written 00 80 and passes, while a lone 80 is
        // rejected.
        if (content.empty() || (content[0] & 0x80) != 0) {
            WrongData();  // a negative path length
        }
        uint64_t value = 0;
        bool unlimited = false;
        for (const uint8_t octet : content) {
            // Tested before the shift, so the value cannot outgrow 31 bits. 7F FF FF FF still
            // fits, because 7FFFFF stands before its last octet. For 01 00 00 00 00 the value is
            // 01000000 before the fifth octet, and the loop stops.
            if (value > (0x7FFFFFFFull >> 8)) {
                unlimited = true;
                break;
            }
            value = (value << 8) | octet;
        }
        // A length too large for int32_t leaves FHasPathLenConstraint unset and so counts as no
        // limit. No real chain could reach it, so it does not make the certificate malformed.
        if (!unlimited && value <= 0x7FFFFFFF) {
            FHasPathLenConstraint = true;
            FPathLenConstraint = static_cast<int32_t>(value);
        }
    }
}

std::string TScCertBasicConstraintsExtension::GetText() const {
    return std::string("Subject Type=") + (FCA ? "CA" : "End Entity") + "; Path Length Constraint=" +
           (FHasPathLenConstraint ? std::to_string(FPathLenConstraint) : "None");
}

// --- key usage ------------------------------------------------------------------------------

TScCertKeyUsageExtension::TScCertKeyUsageExtension(std::string_view oid, bool critical,
                                                   std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_KEY_USAGE_EXTENSION_DESC);
    // Unlike ContentRef in ParseReasonFlags, the flags here start at index 0, with no unused-bits
    // octet in front.
    const std::vector<uint8_t> bits = compiler.GetLexem("Data").AsBytes();
    if (!bits.empty()) {
        for (int bit = 0; bit < 8; ++bit) {
            // Bit strings number their bits from the most significant end, so bit 0 is 0x80. An
            // octet of 06 sets bits 5 and 6, which are certificate signing and CRL signing, and
            // FFlags becomes 0x60.
            if ((bits[0] & (0x80 >> bit)) != 0) {
                FFlags |= static_cast<TScKeyUsageFlags>(1u << bit);
            }
        }
    }
    // The ninth flag does not fit in the first octet and sits in the top bit of the second. Most
    // encodings omit that octet, hence the size test.
    if (bits.size() >= 2 && (bits[1] & 0x80) != 0) {
        FFlags |= KeyUsageBit(kfDecipherOnly);
    }
}

std::string TScCertKeyUsageExtension::GetText() const {
    std::string text;
    for (size_t flag = 0; flag < std::size(KeyUsageNames); ++flag) {
        if ((FFlags & (1u << flag)) != 0) {
            if (!text.empty()) {
                text += ", ";
            }
            text += KeyUsageNames[flag];
        }
    }
    return text;
}

// --- extended key usage, key identifiers ----------------------------------------------------

TScCertExtendedKeyUsageExtension::TScCertExtendedKeyUsageExtension(std::string_view oid, bool critical,
                                                                   std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    // An item can be the object identifier itself or a node that holds it under the name ID, and
    // both lead to the same purpose list.
    DecodeList(asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC, "Usage", [this](TScLexemInfo& item) {
        FKeyPurposes.emplace_back((item.DataType() == dtObjectIdentifier ? item : item.Lexems("ID")).AsOID());
    });
}

std::string TScCertExtendedKeyUsageExtension::GetText() const {
    std::string text;
    for (const auto& purpose : FKeyPurposes) {
        if (!text.empty()) {
            text += ", ";
        }
        text += DisplayText(purpose) + " (" + purpose.Value() + ")";
    }
    return text;
}

TScCertSubjectKeyIdExtension::TScCertSubjectKeyIdExtension(std::string_view oid, bool critical,
                                                           std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_SUBJECT_KEY_ID_EXTENSION_DESC);
    // Taken from the content octets alone, without tag and length, so it can be compared with the
    // identifier that the authority key extension builds the same way.
    FKeyIdentifier = BytesToHex(compiler.GetLexem("Data").ContentRef());
}

TScCertAuthorityKeyIdExtension::TScCertAuthorityKeyIdExtension(std::string_view oid, bool critical,
                                                               std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    const bool current = OId().Value() == "2.5.29.35";
    DecodeValue(compiler,
                current ? asn1_AUTHORITY_KEY_ID_EXTENSION_DESC : asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2);
    TScLexemInfo& keyId = compiler.GetLexem("KeyID");
    // Each of the three parts is optional. An absent one leaves its field empty, and GetText
    // relies on that to leave out the issuer and the serial number.
    if (!keyId.IsNull()) {
        FKeyIdentifier = BytesToHex(keyId.ContentRef());
    }
    TScLexemInfo& serial = compiler.GetLexem("SerialNumber");
    if (!serial.IsNull()) {
        // The serial number is upper-cased while the key identifier keeps the case of BytesToHex,
        // so the two texts must not be compared with the same expectation of case.
        FCertSerialNumber = UpperHex(serial.ContentRef());
    }
    TScLexemInfo& issuer = compiler.GetLexem("Issuer");
    if (current) {
        FCertIssuer.Decode(issuer);
    } else if (!issuer.IsNull()) {
        // The older layout is a list in which only directory names are read. Each is wrapped into
        // a general name, so FCertIssuer has the same shape whichever form was decoded.
        for (size_t i = 0; i < issuer.GetItemCount(); ++i) {
            TScLexemInfo& item = issuer.GetItem(i);
            TScGeneralName name;
            // The item is either the directory name node itself or a parent that holds it, and
            // both cases decode the same node.
            name.Decode(item.Name() == "DirectoryName" ? item : item.Lexems("DirectoryName"));
            FCertIssuer.Add(std::move(name));
        }
    }
}

std::string TScCertAuthorityKeyIdExtension::GetText() const {
    std::string text = "KeyID=" + FKeyIdentifier;
    if (FCertIssuer.GetCount() > 0) {
        text += "; \r\nCertificate Issuer: \r\n" + FCertIssuer.ToString();
    }
    if (!FCertSerialNumber.empty()) {
        text += "; \r\nCertificate SerialNumber=" + FCertSerialNumber;
    }
    return text;
}

// --- alternative names, directory attributes ------------------------------------------------

TScCertAlternativeNameExtension::TScCertAlternativeNameExtension(std::string_view oid, bool critical,
                                                                 std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_ALTERNATIVE_NAME_EXTENSION_DESC);
    // Subject and issuer alternative names share this decoding. The factory creates a separate
    // class for each OID, so a search by type can tell them apart.
    FNames.Decode(compiler.GetLexem("GeneralNames"));
}

TScCertSubjectDirectoryAttributesExtension::TScCertSubjectDirectoryAttributesExtension(
    std::string_view oid, bool critical, std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    // The callback runs after the base class and the members are constructed, so it can append to
    // FAttributes. An attribute that fails to decode raises before it is added.
    DecodeList(asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC, "Attributes", [this](TScLexemInfo& item) {
        TScPKCS7Attribute attribute;
        attribute.Decode(item);
        FAttributes.push_back(std::move(attribute));
    });
}

// One entry per attribute, with the type's description first and then its values separated by
// commas. An attribute without values still shows its type and the colon.
std::string TScCertSubjectDirectoryAttributesExtension::GetText() const {
    std::string text;
    for (const auto& attribute : FAttributes) {
        if (!text.empty()) {
            text += "; \r\n";
        }
        text += DisplayText(attribute.Type()) + ": ";
        for (size_t i = 0; i < attribute.GetValueCount(); ++i) {
            text += (i > 0 ? ", " : "") + attribute.GetValue(i).GetValueText();
        }
    }
    return text;
}

// --- policies -------------------------------------------------------------------------------

TScCertPoliciesExtension::TScCertPoliciesExtension(std::string_view oid, bool critical,
                                                   std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    // Reads each policy with its qualifiers. The identifiers are kept as dotted text, which is
    // what the chain verification compares.
    DecodeList(asn1_CERTIFICATE_POLICIES_EXTENSION_DESC, "Policies", [this](TScLexemInfo& item) {
        TScPolicy policy;
        policy.PolicyIdentifier = item.Lexems("Identifier").AsOID();
        TScLexemInfo* qualifiers = item.FindLexem("Qualifiers");
        // Qualifiers are optional, and a missing or null list counts as zero entries, so the loop
        // below never touches a null pointer.
        const size_t count = qualifiers == nullptr || qualifiers->IsNull() ? 0 : qualifiers->GetItemCount();
        for (size_t j = 0; j < count; ++j) {
            TScLexemInfo& entry = qualifiers->GetItem(j);
            TScQualifier qualifier;
            qualifier.QualifierId = entry.Lexems("QualifierId").AsOID();
            TScLexemInfo& chosen = entry.Lexems("Qualifier").GetChoiceLexem();
            // The qualifier's identifier and the alternative actually encoded are read separately,
            // so they can contradict each other. Each known identifier therefore demands its own
            // alternative: the first a CPS URI, the second a user notice.
            if (qualifier.QualifierId == "1.3.6.1.5.5.7.2.1") {
                if (chosen.Name() != "CPSuri") {
                    WrongData();
                }
                qualifier.CPSuri = chosen.AsString();
            } else if (qualifier.QualifierId == "1.3.6.1.5.5.7.2.2") {
                if (chosen.Name() != "UserNotice") {
                    WrongData();
                }
                // Both parts of a user notice are optional, and TextOf turns an absent one into an
                // empty string.
                qualifier.Organization = TextOf(chosen.FindLexem("Organization"));
                qualifier.ExplicitText = TextOf(chosen.FindLexem("ExplicitText"));
            } else {
                // Any other qualifier identifier makes the whole extension malformed, not just the
                // one policy that carries it.
                WrongData();
            }
            policy.Qualifiers.push_back(std::move(qualifier));
        }
        FPolicies.push_back(std::move(policy));
    });
}

// Numbers start at 1 in the text. The second qualifier of the first policy is headed "[1,2]Policy
// Qualifier Info" below the "[1]Certificate Policy" entry it belongs to.
std::string TScCertPoliciesExtension::GetText() const {
    std::string text;
    for (size_t n = 0; n < FPolicies.size(); ++n) {
        const TScPolicy& policy = FPolicies[n];
        if (n > 0) {
            text += "; \r\n";
        }
        const std::string number = std::to_string(n + 1);
        text += "[" + number +
                "]Certificate Policy: \r\nPolicy Identifier=" + DisplayText(policy.PolicyIdentifier);
        for (size_t m = 0; m < policy.Qualifiers.size(); ++m) {
            const TScQualifier& qualifier = policy.Qualifiers[m];
            text += "; \r\n[" + number + "," + std::to_string(m + 1) +
                    "]Policy Qualifier Info: \r\nPolicy Qualifier Id=" + DisplayText(qualifier.QualifierId) +
                    "; Qualifier: ";
            // The text tells the two kinds of qualifier apart by content, not by identifier: one
            // with an empty CPS URI is printed as a user notice, with the organization only when
            // there is one.
            if (!qualifier.CPSuri.empty()) {
                text += qualifier.CPSuri;
            } else {
                if (!qualifier.Organization.empty()) {
                    text += "Organization=" + qualifier.Organization + "; ";
                }
                text += "Explicit Text=" + qualifier.ExplicitText;
            }
        }
    }
    return text;
}

TScCertPolicyMappingsExtension::TScCertPolicyMappingsExtension(std::string_view oid, bool critical,
                                                               std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    // Keeps the pairs in their encoded order. The braces fill each mapping by member position,
    // issuer domain policy first, so the order of the two reads matters.
    DecodeList(asn1_POLICY_MAPPINGS_EXTENSION_DESC, "PolicyMappings", [this](TScLexemInfo& item) {
        FPolicyMappings.push_back(
            {item.Lexems("IssuerDomainPolicy").AsOID(), item.Lexems("SubjectDomainPolicy").AsOID()});
    });
}

std::string TScCertPolicyMappingsExtension::GetText() const {
    std::string text;
    for (const auto& mapping : FPolicyMappings) {
        if (!text.empty()) {
            text += "; \r\n";
        }
        text += "Issuer Domain Policy=" + DisplayText(mapping.IssuerDomainPolicy) +
                ", Subject Domain Policy=" + DisplayText(mapping.SubjectDomainPolicy);
    }
    return text;
}

// --- information access ---------------------------------------------------------------------

TScCertInfoAccessExtension::TScCertInfoAccessExtension(std::string_view oid, bool critical,
                                                       std::vector<uint8_t> rawData, bool subject)
    : TScCertificateExtension(oid, critical, std::move(rawData)), FSubject(subject) {
    // The subject flag selects both the ASN.1 description and the name of the list in it. The two
    // choices must agree, or the list would be looked up under a name that the description does
    // not have.
    DecodeList(subject ? asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC : asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC,
               subject ? "SubjectInfoAccess" : "AuthorityInfoAccess", [this](TScLexemInfo& item) {
                   TScInfoAccess access;
                   access.AccessMethod.SetValue(item.Lexems("AccessMethod").AsOID());
                   access.AccessLocation.Decode(item.Lexems("AccessLocation").GetChoiceLexem());
                   FAccessDescriptions.push_back(std::move(access));
               });
}

// FSubject is used again here, since the stored entries look the same for both extensions and only
// the heading differs.
std::string TScCertInfoAccessExtension::GetText() const {
    std::string text;
    for (size_t n = 0; n < FAccessDescriptions.size(); ++n) {
        const TScInfoAccess& access = FAccessDescriptions[n];
        if (n > 0) {
            text += "; \r\n";
        }
        text += "[" + std::to_string(n + 1) +
                (FSubject ? "]Subject Info Access \r\n" : "]Authority Info Access \r\n");
        text += "Access Method=" + DisplayText(access.AccessMethod) + " (" + access.AccessMethod.Value() +
                "); \r\nAlternative Name: " + access.AccessLocation.ToString();
    }
    return text;
}

// --- name constraints -----------------------------------------------------------------------

TScCertNameConstraintsExtension::TScCertNameConstraintsExtension(std::string_view oid, bool critical,
                                                                 std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_NAME_CONSTRAINTS_EXTENSION_DESC);
    // Shared by the permitted and excluded lists. An absent list is skipped and leaves its vector
    // empty.
    const auto read = [](TScLexemInfo& list, std::vector<TScGeneralSubtree>& out) {
        if (list.IsNull()) {
            return;
        }
        for (size_t i = 0; i < list.GetItemCount(); ++i) {
            TScLexemInfo& item = list.GetItem(i);
            TScLexemInfo& minimum = item.Lexems("Minimum");
            // RFC 5280 4.2.1.10: minimum is 0 and maximum absent.
            if (!item.Lexems("Maximum").IsNull() || (!minimum.IsNull() && minimum.AsInteger() != 0)) {
                WrongData();
            }
            TScGeneralSubtree subtree;
            // The base is a choice of name forms, so the chosen alternative is decoded and not the
            // choice node around it.
            subtree.Base.Decode(item.Lexems("Base").GetChoiceLexem());
            out.push_back(std::move(subtree));
        }
    };
    read(compiler.GetLexem("Permitted"), FPermitted);
    read(compiler.GetLexem("Excluded"), FExcluded);
    // Tested after both reads, because either list may be missing on its own. A list that is
    // present but has no entries counts as missing here too.
    if (FPermitted.empty() && FExcluded.empty()) {
        WrongData();  // RFC 5280: at least one of the two is present
    }
}

std::string TScCertNameConstraintsExtension::GetText() const {
    std::string text;
    // Writes a heading only for a list with entries, and puts the separator in only when the
    // permitted part has already been written.
    const auto add = [&text](std::string_view title, const std::vector<TScGeneralSubtree>& subtrees) {
        if (subtrees.empty()) {
            return;
        }
        if (!text.empty()) {
            text += "; \r\n";
        }
        text += title;
        for (size_t i = 0; i < subtrees.size(); ++i) {
            text += (i > 0 ? "; " : "") + subtrees[i].Base.ToString();
        }
    };
    add("Permitted: ", FPermitted);
    add("Excluded: ", FExcluded);
    return text;
}

// --- signed certificate timestamps ----------------------------------------------------------

std::string TScSignedCertificateTimestamp::GetText() const {
    // Prints the raw algorithm codes and the millisecond count, not the mapped values, so an
    // unrecognized code stays visible. For an unknown version only the version number was read,
    // and the other fields show their initial values.
    return "Version=" + std::to_string(Version) + "\r\nLogID=" + BytesToHex(LogID) +
           "\r\nTimestamp=" + std::to_string(TimestampMs) +
           "\r\nHashAlgorithm=" + std::to_string(HashAlgorithmCode) +
           "\r\nSignatureAlgorithm=" + std::to_string(SignatureAlgorithmCode) +
           "\r\nSignature=" + BytesToHex(Signature);
}

// Splits a TLS-encoded list: a two-octet total length, then entries that each have a two-octet
// length of their own. One bad entry rejects the whole list.
std::vector<TScSignedCertificateTimestamp> TScCertSignedCertificateTimestampListExtension::ParseList(
    std::span<const uint8_t> list) {
    // The total must match exactly, with no trailing octets. A single entry of 50 octets takes 2 +
    // 2 + 50 = 54 octets in all, so the outer length must be 52. The size test comes first because
    // ReadBE16 needs both octets.
    if (list.size() < 2 || static_cast<size_t>(ReadBE16(list, 0)) + 2 != list.size()) {
        WrongData();
    }
    std::vector<TScSignedCertificateTimestamp> timestamps;
    size_t pos = 2;
    while (pos < list.size()) {
        // One stray octet after the last entry would be half a length field, so it is rejected
        // before the read.
        if (pos + 2 > list.size()) {
            WrongData();
        }
        const size_t length = ReadBE16(list, pos);
        pos += 2;
        // Comparing with the remaining size cannot wrap, since pos is at most list.size() after
        // the check above. Rejecting zero also guarantees ParseTimestamp its first octet.
        if (length < 1 || length > list.size() - pos) {
            WrongData();
        }
        timestamps.push_back(ParseTimestamp(list.subspan(pos, length)));
        pos += length;
    }
    return timestamps;
}

TScCertSignedCertificateTimestampListExtension::TScCertSignedCertificateTimestampListExtension(
    std::string_view oid, bool critical, std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC);
    // The ASN.1 layer is only a wrapper. The content of its root is the TLS structure, which
    // ParseList then reads without the ASN.1 compiler.
    FTimestamps = ParseList(compiler.GetRoot()->ContentRef());
}

std::string TScCertSignedCertificateTimestampListExtension::GetText() const {
    std::string text;
    for (const auto& sct : FTimestamps) {
        text += sct.GetText() + "\r\n";
    }
    return text;
}

// --- factory and list -----------------------------------------------------------------------

// --- revocation-list extensions ---------------------------------------------------------------

namespace {

// Indexed by TScCRLReason, not by the reason codes of the encoding, which
// TScCRLReasonCodeExtension maps separately. Reordering the enumeration means reordering this
// table.
constexpr std::string_view CRLReasonNames[] = {
    "Key Compromise",         "CA Compromise",    "Affiliation Changed", "Superseded",
    "Cessation Of Operation", "Certificate Hold", "Privilege Withdrawn", "AA Compromise",
    "Remove From CRL",        "Unspecified"};

const char* BoolText(bool value) {
    return value ? "True" : "False";
}

}  // namespace

std::string_view CRLReasonName(TScCRLReason reason) {
    // Values past the table are shown as unspecified, so a cast from an arbitrary number cannot
    // read outside the array.
    return reason < std::size(CRLReasonNames) ? CRLReasonNames[reason] : CRLReasonNames[crUnspecified];
}

// Absent reasons and an empty bit string both give 0. A caller that needs to tell the two apart
// has to test the node itself, as the issuing distribution point does.
TScCRLReasons TScCRLDistributionPoint::ParseReasonFlags(TScLexemInfo& node) {
    if (node.IsNull()) {
        return 0;
    }
    // The BIT STRING's content: the unused-bits octet, then the flags (bit 0, unused, first).
    const auto content = node.ContentRef();
    TScCRLReasons reasons = 0;
    constexpr std::pair<uint8_t, TScCRLReason> FirstOctet[] = {
        {0x40, crKeyCompromise},     {0x20, crCACompromise},         {0x10, crAffiliationChanged},
        {0x08, crSuperseded},        {0x04, crCessationOfOperation}, {0x02, crCertificateHold},
        {0x01, crPrivilegeWithdrawn}};
    // Index 1 is the first flags octet. A value of 60 there has the bits 40 and 20 and gives
    // crKeyCompromise and crCACompromise.
    if (content.size() > 1) {
        for (const auto& [bit, reason] : FirstOctet) {
            if ((content[1] & bit) != 0) {
                reasons |= CRLReasonBit(reason);
            }
        }
    }
    // The ninth flag is the top bit of a second flags octet, which is present only when the
    // encoding is long enough.
    if (content.size() > 2 && (content[2] & 0x80) != 0) {
        reasons |= CRLReasonBit(crAACompromise);
    }
    return reasons;
}

std::string TScCRLDistributionPoint::ReasonsToText(TScCRLReasons reasons) {
    std::string text;
    // Walks the enumeration in its numeric order, so the text lists the reasons in that order and
    // not in the order of the encoding.
    for (uint8_t r = 0; r <= crUnspecified; ++r) {
        if ((reasons & CRLReasonBit(static_cast<TScCRLReason>(r))) != 0) {
            text += (text.empty() ? "" : ", ") + std::string(CRLReasonNames[r]);
        }
    }
    return text;
}

// Fills either the list of full names or the relative name, never both. An absent node leaves both
// untouched, and HasRelativeName keeps its initial value.
void TScCRLDistributionPoint::DecodeName(TScLexemInfo& node) {
    if (node.IsNull()) {
        return;
    }
    TScLexemInfo& chosen = node.GetChoiceLexem();
    if (chosen.Name() == "FullName") {
        DistributionPoint.Decode(chosen);
    } else {
        // The flag is what readers test before they use RelativeName. DistributionPoint stays
        // without entries in this case, so CheckRevocation skips such a point.
        HasRelativeName = true;
        RelativeName.Decode(&chosen);
    }
}

TScCertCRLDistributionPointsExtension::TScCertCRLDistributionPointsExtension(std::string_view oid,
                                                                             bool critical,
                                                                             std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    DecodeList(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC, "CRLDistributionPoints",
               [this](TScLexemInfo& item) {
                   TScCRLDistributionPoint point;
                   // The three parts of a point are independent, and each decoding copes with an
                   // absent node. A point can therefore end up without names and still carry
                   // reasons or a CRL issuer.
                   point.DecodeName(item.Lexems("DistributionPoint"));
                   point.Reasons = TScCRLDistributionPoint::ParseReasonFlags(item.Lexems("Reasons"));
                   point.CRLIssuer.Decode(item.Lexems("CRLIssuer"));
                   FPoints.push_back(std::move(point));
               });
}

std::string TScCertCRLDistributionPointsExtension::GetText() const {
    std::string text;
    for (size_t i = 0; i < FPoints.size(); ++i) {
        const TScCRLDistributionPoint& point = FPoints[i];
        if (i > 0) {
            text += "; \r\n";
        }
        text += "[" + std::to_string(i + 1) + "]CRL Distribution Point \r\n";
        // Only one of the two name forms was decoded, so the flag picks the one to print. An empty
        // text drops the heading as well.
        const std::string names =
            point.HasRelativeName ? point.RelativeName.ToString() : point.DistributionPoint.ToString();
        if (!names.empty()) {
            text += "Distribution Point Name: \r\n" + names;
        }
        const std::string reasons = TScCRLDistributionPoint::ReasonsToText(point.Reasons);
        if (!reasons.empty()) {
            text += "; \r\nCRL Reasons=" + reasons;
        }
        const std::string issuer = point.CRLIssuer.ToString();
        if (!issuer.empty()) {
            text += "; \r\nCRL Issuer: \r\n" + issuer;
        }
    }
    return text;
}

TScCRLNumberExtension::TScCRLNumberExtension(std::string_view oid, bool critical,
                                             std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_CRL_NUMBER_EXTENSION_DESC);
    // Kept as hexadecimal text because CRL numbers can be longer than any built-in integer. Use
    // CompareCRLNumbers to order them: plain string comparison goes wrong when the lengths differ.
    FNumber = UpperHex(compiler.GetLexem("CRLNumber").ContentRef());
}

std::string TScCRLNumberExtension::GetText() const {
    return "CRL Number: " + FNumber;
}

// Orders two CRL numbers of any length without converting them. Returns -1, 0 or 1 for less, equal
// and greater.
int CompareCRLNumbers(std::string_view a, std::string_view b) {
    // Upper-case hexadecimal of two's-complement content octets: the sign is the first
    // octet's top bit; redundant leading 00 (or FF) octets carry no value.
    auto negative = [](std::string_view n) { return !n.empty() && n[0] >= '8'; };
    auto strip = [](std::string_view n, bool neg) {
        const std::string_view pad = neg ? "FF" : "00";
        // An octet is redundant only if the next one still shows the same sign. 007F shrinks to
        // 7F, but 00FF stays, since FF alone would read as negative. The last octet is never
        // removed, so zero stays 00.
        while (n.size() > 2 && n.substr(0, 2) == pad && (n[2] >= '8') == neg) {
            n.remove_prefix(2);
        }
        return n;
    };
    const bool neg = negative(a);
    // With different signs the negative number is the smaller one, and the digits need no look.
    // Past this point one sign holds for both.
    if (neg != negative(b)) {
        return neg ? -1 : 1;
    }
    a = strip(a, neg);
    b = strip(b, neg);
    if (a.size() != b.size()) {
        // Without padding, more digits mean a larger magnitude. For positive numbers the shorter
        // one is smaller, and for negative ones it is larger. 00FF against 7F gives 1, as 255 is
        // greater than 127.
        return (a.size() < b.size()) != neg ? -1 : 1;
    }
    // At equal length, upper-case hexadecimal digits sort in character order just as their values
    // do. This also holds for two negative numbers: FE is below FF, as -2 is below -1.
    return a < b ? -1 : a == b ? 0 : 1;
}

TScCRLIssuingDistributionPointExtension::TScCRLIssuingDistributionPointExtension(std::string_view oid,
                                                                                 bool critical,
                                                                                 std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC);
    TScLexemInfo& root = compiler.GetLexem("IssuingDistributionPoint");
    FPoint.DecodeName(root.Lexems("DistributionPoint"));
    TScLexemInfo& reasons = root.Lexems("OnlySomeReasons");
    // Recorded on its own because the parsed set is 0 both for an absent field and for one with no
    // flags set, and these do not mean the same for the CRL's scope.
    FHasOnlySomeReasons = !reasons.IsNull();
    FOnlySomeReasons = TScCRLDistributionPoint::ParseReasonFlags(reasons);
    // An absent boolean counts as false, which is the default of all four fields.
    auto flag = [&root](std::string_view name) {
        TScLexemInfo& node = root.Lexems(name);
        return !node.IsNull() && node.AsBoolean();
    };
    FIndirectCRL = flag("IndirectCRL");
    FOnlyContainsUserCerts = flag("OnlyContainsUserCerts");
    FOnlyContainsCACerts = flag("OnlyContainsCACerts");
    FOnlyContainsAttributeCerts = flag("OnlyContainsAttributeCerts");
}

// The four booleans are always printed, while the name and the reasons appear only when they have
// text.
std::string TScCRLIssuingDistributionPointExtension::GetText() const {
    std::string text = "Issuing CRL Distribution Point \r\n";
    const std::string names =
        FPoint.HasRelativeName ? FPoint.RelativeName.ToString() : FPoint.DistributionPoint.ToString();
    if (!names.empty()) {
        text += "Distribution Point Name: \r\n" + names + "\r\n";
    }
    text += std::string("Only Contains User Certs=") + BoolText(FOnlyContainsUserCerts) + "; \r\n";
    text += std::string("Only Contains CA Certs=") + BoolText(FOnlyContainsCACerts) + "; \r\n";
    const std::string reasons = TScCRLDistributionPoint::ReasonsToText(FOnlySomeReasons);
    if (!reasons.empty()) {
        text += "Only Some Reasons=" + reasons + "; \r\n";
    }
    text += std::string("Indirect CRL=") + BoolText(FIndirectCRL) + "; \r\n";
    text += std::string("Only Contains Attribute Certs=") + BoolText(FOnlyContainsAttributeCerts);
    return text;
}

TScCRLReasonCodeExtension::TScCRLReasonCodeExtension(std::string_view oid, bool critical,
                                                     std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_CRL_REASON_EXTENSION_DESC);
    const auto content = compiler.GetLexem("CRLReason").ContentRef();
    // Content longer than eight octets raises seCannotConvert, not the seWrongExtensionData that
    // DecodeValue gives for malformed content. Callers that test the code must expect both.
    if (content.size() > 8) {
        throw EScError(seCannotConvert);
    }
    // The index is the reason code of the encoding, whose numbering differs from the
    // enumeration's. Code 7 is not assigned in the standard, so its slot holds crUnspecified to
    // keep 8, 9 and 10 in place.
    constexpr TScCRLReason ByCode[] = {crUnspecified,        crKeyCompromise, crCACompromise,
                                       crAffiliationChanged, crSuperseded,    crCessationOfOperation,
                                       crCertificateHold,    crUnspecified,   crRemoveFromCRL,
                                       crPrivilegeWithdrawn, crAACompromise};
    // A code is looked up only when it is one octet and within the table. Code 8 gives
    // crRemoveFromCRL, while 11 or a two-octet value gives crUnspecified without an error.
    FReason = content.size() == 1 && content[0] < std::size(ByCode) ? ByCode[content[0]] : crUnspecified;
}

std::string TScCRLReasonCodeExtension::GetText() const {
    return "CRL Reason: " + std::string(CRLReasonName(FReason));
}

TScCRLInvalidityDateExtension::TScCRLInvalidityDateExtension(std::string_view oid, bool critical,
                                                             std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC);
    // The date is read through the chosen alternative of the node, not from the node itself.
    FInvalidityDate = compiler.GetLexem("InvalidityDate").GetChoiceLexem().AsDateTime();
}

std::string TScCRLInvalidityDateExtension::GetText() const {
    return "Invalidity Date: " + DateTimeToStr(FInvalidityDate);
}

TScCRLCertificateIssuerExtension::TScCRLCertificateIssuerExtension(std::string_view oid, bool critical,
                                                                   std::vector<uint8_t> rawData)
    : TScCertificateExtension(oid, critical, std::move(rawData)) {
    TScASN1Compiler compiler;
    DecodeValue(compiler, asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC);
    // Holds a list of names, since the field is a set of general names and not a single
    // distinguished name.
    FCertificateIssuer.Decode(compiler.GetLexem("CertificateIssuer"));
}

// Decodes on the first call and returns the same list afterwards. The two slots belong to the
// caller, and the returned reference is valid as long as extensions keeps its object. No lock is
// taken here, so calls on shared slots must be serialized by the caller.
const TScExtensions& DecodeExtensionsOnce(std::unique_ptr<TScExtensions>& extensions,
                                          std::optional<EScError>& error,
                                          const std::function<TScLexemInfo&()>& node) {
    // A failure is permanent: later calls raise a copy of the first error and do not parse again.
    // The remembered error itself is left intact for the next call.
    if (error) {
        throw error->Clone();
    }
    if (!extensions) {
        // Decoding works on a separate object, so extensions stays null if it fails and never
        // shows a partly filled list.
        auto decoded = std::make_unique<TScExtensions>();
        try {
            // The node is fetched through a function so that it is only looked up when decoding
            // really happens. An EScError raised by the lookup is remembered too, since the call
            // is inside the try.
            decoded->Decode(node());
        } catch (const EScError& e) {
            error = e.Clone();
            throw;
        }
        extensions = std::move(decoded);
    }
    return *extensions;
}

std::unique_ptr<TScCertificateExtension> CreateExtension(std::string_view oid, bool critical,
                                                         std::vector<uint8_t> rawData) {
    // The creators run the class's own decoding, so this can raise for a known OID with malformed
    // content. An OID that is not in the table cannot fail that way, because its value is kept
    // raw.
    for (const auto& row : FactoryTable) {
        if (row.OID == oid) {
            return row.Create(oid, critical, std::move(rawData));
        }
    }
    // The plain base class keeps the OID, the critical flag and the octets. If it is critical,
    // chain verification reports it as unknown.
    return std::make_unique<TScCertificateExtension>(oid, critical, std::move(rawData));
}

// Replaces the current list. Because the old items are cleared first and the new ones are stored
// last, a failure leaves the list empty, not half filled.
void TScExtensions::Decode(TScLexemInfo& node) {
    FItems.clear();
    if (node.IsNull()) {
        return;
    }
    std::vector<std::unique_ptr<TScCertificateExtension>> items;
    items.reserve(node.GetItemCount());
    for (size_t i = 0; i < node.GetItemCount(); ++i) {
        TScLexemInfo& element = node.GetItem(i);
        const std::string oid = element.Lexems("ExtnID").AsOID();
        // Compared before the new extension is built, so a duplicate is rejected without decoding
        // its value. The scan is quadratic, which is acceptable for the short lists that
        // certificates carry.
        for (const auto& item : items) {
            if (item->OId().Value() == oid) {
                WrongData();  // RFC 5280 4.2: one instance of an extension per certificate
            }
        }
        TScLexemInfo& critical = element.Lexems("Critical");
        // The flag lies outside the extension's value, so the check in DecodeValue does not cover
        // it and it needs one of its own. An absent flag passes and means not critical.
        CheckDERBooleans(critical, seWrongExtensionData);
        const bool isCritical = !critical.IsNull() && critical.AsBoolean();
        const auto value = element.Lexems("ExtnValue").ContentRef();
        // The octets are copied because the extension has to outlive the parsed tree that value
        // points into.
        items.push_back(CreateExtension(oid, isCritical, std::vector<uint8_t>(value.begin(), value.end())));
    }
    FItems = std::move(items);
}

// The result belongs to the list and is invalid after the next Decode. Since Decode admits each
// OID once, the first match is the only one.
const TScCertificateExtension* TScExtensions::FindByOID(std::string_view oid) const {
    for (const auto& item : FItems) {
        if (item->OId().Value() == oid) {
            return item.get();
        }
    }
    return nullptr;
}

}  // namespace halvik
