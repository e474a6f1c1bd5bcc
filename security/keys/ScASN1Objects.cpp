/*
 * Builds and reads the DER of object identifiers, algorithm identifiers and attributes. Encoding
 * goes bottom up: inner elements are built first, then wrapped by one shared helper that writes
 * tag and length. Each setter checks the read-only flag before it touches a field. An algorithm
 * identifier stores its new OID or parameters and then calls the virtual Changed(), where the
 * signature form looks the OID up in a table to derive digest, padding and PSS parameters.
 * Attributes keep bare content octets beside a data type, and the tag is added back only when they
 * are encoded or turned into text.
 */
#include "security/keys/ScASN1Objects.h"

#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/asn1/ScOIDDescriptions.h"

namespace halvik {

namespace {

// A complete DER element: identifier octet, definite length, content.
std::vector<uint8_t> Element(uint8_t tag, std::span<const uint8_t> content) {
    // The tag is one octet, so only low tag numbers fit. Lengths below 128 take one octet; 300
    // (0x012C) needs two length octets and is written 82 01 2C. Empty content gives the tag and
    // 00.
    std::vector<uint8_t> out{tag};
    const size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        size_t octets = 0;
        for (size_t l = length; l != 0; l >>= 8) {
            ++octets;
        }
        out.push_back(static_cast<uint8_t>(0x80 | octets));
        // Most significant octet first. The test decrements i after comparing, so the unsigned
        // index ends cleanly after 0.
        for (size_t i = octets; i-- > 0;) {
            out.push_back(static_cast<uint8_t>(length >> (8 * i)));
        }
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

struct TSignatureRow {
    std::string_view OID;
    TScHashAlgorithm Hash;
    TScPaddingMode Padding;
};

// Matched by exact OID text, each OID listed once. Plain rsaEncryption has no row, since it names
// no digest. A pmPSS row also makes the lookup decode the parameters.
constexpr TSignatureRow SignatureTable[] = {
    {"1.3.101.112", haNone, pmNone},
    {"1.3.101.110", haNone, pmNone},
    {"1.2.840.113549.1.1.5", haSHA1, pmPKCS1},
    {"1.2.840.10040.4.3", haSHA1, pmNone},
    {"1.2.840.10045.4.1", haSHA1, pmNone},
    {"1.2.840.113549.1.1.10", haSHA1, pmPSS},
    {"1.2.840.113549.1.1.11", haSHA2_256, pmPKCS1},
    {"2.16.840.1.101.3.4.3.2", haSHA2_256, pmNone},
    {"1.2.840.10045.4.3.2", haSHA2_256, pmNone},
    {"1.2.840.113549.1.1.14", haSHA2_224, pmPKCS1},
    {"2.16.840.1.101.3.4.3.1", haSHA2_224, pmNone},
    {"1.2.840.10045.4.3.1", haSHA2_224, pmNone},
    {"1.2.840.113549.1.1.13", haSHA2_512, pmPKCS1},
    {"1.2.840.10045.4.3.4", haSHA2_512, pmNone},
    {"1.2.840.113549.1.1.12", haSHA2_384, pmPKCS1},
    {"1.2.840.10045.4.3.3", haSHA2_384, pmNone},
    {"1.2.840.113549.1.1.4", haMD5, pmPKCS1},
    {"1.2.840.113549.1.1.3", haMD4, pmPKCS1},
    {"1.2.840.113549.1.1.2", haMD2, pmPKCS1},
};

}  // namespace

// --- TScOId ----------------------------------------------------------------------------------

void TScOId::CheckReadOnly() const {
    if (FReadOnly) {
        throw EScError(seChangingReadOnlyObject);
    }
}

void TScOId::SetValue(std::string_view value) {
    // Checked before the comparison, so setting an equal value on a read-only object raises too.
    CheckReadOnly();
    // An equal value fires no callbacks and leaves a name set through SetFriendlyName in place.
    if (value == FValue) {
        return;
    }
    if (OnChanging) {
        OnChanging(*this);
    }
    FValue.assign(value);
    FFriendlyName = value.empty() ? std::string() : GetOIDDescription(value);
    if (OnChange) {
        OnChange(*this);
    }
}

void TScOId::SetFriendlyName(std::string_view name) {
    CheckReadOnly();
    if (name == FFriendlyName) {
        return;
    }
    if (OnChanging) {
        OnChanging(*this);
    }
    FFriendlyName.assign(name);
    std::string oid = GetOIDByDescription(name);
    // A name the table does not know changes only the label; the OID stays as it was.
    if (!oid.empty()) {
        FValue = std::move(oid);
    }
    if (OnChange) {
        OnChange(*this);
    }
}

void TScOId::Assign(const TScOId& source) {
    CheckReadOnly();
    if (&source == this) {
        return;
    }
    if (OnChanging) {
        OnChanging(*this);
    }
    // Both fields are copied directly, without a table lookup, so a custom name survives. The
    // callbacks and the read-only flag of the source are not taken over.
    FValue = source.FValue;
    FFriendlyName = source.FFriendlyName;
    if (OnChange) {
        OnChange(*this);
    }
}

// --- algorithm identifiers -------------------------------------------------------------------

void TScASN1AlgorithmIdentifier::CheckReadOnly() const {
    if (FReadOnly) {
        throw EScError(seChangingReadOnlyObject);
    }
}

// The nested OID checks a flag of its own, so both must move together: with only the outer one
// lifted, FAlgorithm.SetValue would still raise.
void TScASN1AlgorithmIdentifier::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    FAlgorithm.SetReadOnly(readOnly);
}

void TScASN1AlgorithmIdentifier::SetAlgorithm(std::string_view oid) {
    CheckReadOnly();
    FAlgorithm.SetValue(oid);
    Changed();
}

void TScASN1AlgorithmIdentifier::SetParameters(std::span<const uint8_t> parameters) {
    CheckReadOnly();
    // Encode() appends these octets unchanged, so they must form a whole DER element; nothing here
    // checks that.
    FParameters.assign(parameters.begin(), parameters.end());
    Changed();
}

void TScASN1AlgorithmIdentifier::SetRSAEncryption() {
    CheckReadOnly();
    FAlgorithm.SetValue(OID_RSA_ENCRYPTION);
    // Assigned directly rather than through SetParameters, so Changed() runs once, with the new
    // OID and parameters both in place.
    FParameters = {0x05, 0x00};
    Changed();
}

void TScASN1AlgorithmIdentifier::Clear() {
    CheckReadOnly();
    FAlgorithm.SetValue("");
    FParameters.clear();
    Changed();
}

void TScASN1AlgorithmIdentifier::Decode(TScLexemInfo& node) {
    const bool readOnly = FReadOnly;
    SetReadOnly(false);
    // The destructor puts the flag back on every exit, including an exception from the node access
    // or from Changed().
    struct TRestore {
        TScASN1AlgorithmIdentifier& Self;
        bool ReadOnly;
        ~TRestore() { Self.SetReadOnly(ReadOnly); }
    } restore{*this, readOnly};
    FAlgorithm.SetValue(node.Lexems("Algorithm").AsOID());
    TScLexemInfo& parameters = node.Lexems("Parameters");
    if (parameters.IsNull()) {
        FParameters.clear();
    } else {
        FParameters = parameters.EncodedData();
    }
    Changed();
}

// For rsaEncryption with NULL parameters the OID element takes 11 octets and the NULL 2, so the
// result is 30 0D and 13 octets of content. Absent parameters add nothing.
std::vector<uint8_t> TScASN1AlgorithmIdentifier::Encode() const {
    const std::vector<uint8_t> oid = TScASN1Writer::SetOID(FAlgorithm.Value());
    std::vector<uint8_t> content = Element(0x06, oid);
    content.insert(content.end(), FParameters.begin(), FParameters.end());
    return Element(0x30, content);
}

std::unique_ptr<TScASN1AlgorithmIdentifier> TScASN1AlgorithmIdentifier::Clone() const {
    // The copy has the base type, whose Changed() does nothing, so cloning needs no table row for
    // the OID. It starts writable even when the source is read-only.
    auto copy = std::make_unique<TScASN1AlgorithmIdentifier>();
    copy->Assign(*this);
    return copy;
}

void TScASN1AlgorithmIdentifier::Assign(const TScASN1AlgorithmIdentifier& source) {
    CheckReadOnly();
    if (&source == this) {
        return;
    }
    FAlgorithm.Assign(source.FAlgorithm);
    FParameters = source.FParameters;
    Changed();
}

void TScSignatureAlgorithmIdentifier::Changed() {
    const std::string& oid = Algorithm().Value();
    for (const auto& row : SignatureTable) {
        if (row.OID == oid) {
            if (row.Padding == pmPSS) {
                // Decoded into a local first: if Decode raises, the PSS parameters, digest and
                // padding keep their former values. Without parameters the default-constructed set
                // is used.
                TScPSSParams params;
                if (!Parameters().empty()) {
                    params.Decode(Parameters());
                }
                FPSSParams = params;
            } else {
                // Drops PSS parameters left from an earlier OID.
                FPSSParams.SetDefaults();
            }
            FHashAlgorithm = row.Hash;
            FPaddingMode = row.Padding;
            return;
        }
    }
    throw EScError(seUnknownHashAlgorithm);
}

// --- attributes ------------------------------------------------------------------------------

TScASN1Attribute::TScASN1Attribute(std::string_view oid, std::vector<uint8_t> value, TScASN1DataType type)
    : FType(oid), FDataType(type), FValue(std::move(value)) {}

TScASN1Attribute::TScASN1Attribute(std::string_view oid, std::string_view text, TScASN1DataType type)
    : FType(oid), FDataType(type) {
    auto node = TScASN1Compiler::CompileTemplate("\"V\" ANY");
    TScLexemInfo& value = node->Lexems("V");
    // The type is set before the text, because it decides how the text becomes content octets.
    value.SetDataType(type);
    value.SetAsString(text);
    const auto content = value.ContentRef();
    // Copied out, as the node lives only until the constructor returns.
    FValue.assign(content.begin(), content.end());
}

// A plain byte comparison without conversion: the same text held in two different string types is
// unequal.
bool TScASN1Attribute::ValueEquals(const TScASN1Attribute& other) const {
    return FDataType == other.FDataType && FValue == other.FValue;
}

std::vector<uint8_t> TScASN1Attribute::Encode() const {
    // Types ordered before dtBoolean are refused ahead of the tag table lookup below.
    if (FDataType < dtBoolean) {
        throw EScError(seCannotConvert);
    }
    std::vector<uint8_t> out = Element(0x06, TScASN1Writer::SetOID(FType.Value()));
    const std::vector<uint8_t> value = Element(ASN1TypeTable[FDataType].Tag, FValue);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Wraps the octets in their tag again and parses them as ANY, so the parser picks the text
// conversion from the tag.
std::string TScASN1Attribute::GetValueText() const {
    auto node = TScASN1Compiler::CompileTemplate("\"V\" ANY");
    TScASN1Compiler compiler;
    const std::vector<uint8_t> element = Element(ASN1TypeTable[FDataType].Tag, FValue);
    if (!compiler.ParseTree(*node, element)) {
        throw EScError(seWrongDataFormat);
    }
    return compiler.GetLexem("V").AsString();
}

void TScPKCS7Attribute::AddValue(std::vector<uint8_t> value, TScASN1DataType type) {
    // Each value takes a copy of the OID current at this moment; a later SetType does not reach
    // values already added.
    FValues.emplace_back(FType.Value(), std::move(value), type);
}

void TScPKCS7Attribute::Decode(TScLexemInfo& node) {
    FValues.clear();
    // Set before the loop, which hands this OID to each value. Former values are already gone, so
    // an empty set leaves the attribute with none.
    FType.SetValue(node.Lexems("Type").AsOID());
    TScLexemInfo& values = node.Lexems("Values");
    for (size_t i = 0; i < values.GetItemCount(); ++i) {
        TScLexemInfo& value = values.GetItem(i);
        const auto content = value.ContentRef();
        FValues.emplace_back(FType.Value(), std::vector<uint8_t>(content.begin(), content.end()),
                             value.DataType());
    }
}

// With a 9-octet type OID and one 9-octet OID value, the value element takes 11 octets, the SET 13
// and the type 11, giving 30 18 and 24 octets of content. Without values the SET is written as 31
// 00.
std::vector<uint8_t> TScPKCS7Attribute::Encode() const {
    std::vector<uint8_t> set;
    for (const auto& value : FValues) {
        const std::vector<uint8_t> element = Element(ASN1TypeTable[value.DataType()].Tag, value.Value());
        set.insert(set.end(), element.begin(), element.end());
    }
    std::vector<uint8_t> content = Element(0x06, TScASN1Writer::SetOID(FType.Value()));
    const std::vector<uint8_t> values = Element(0x31, set);
    content.insert(content.end(), values.begin(), values.end());
    return Element(0x30, content);
}

}  // namespace halvik
