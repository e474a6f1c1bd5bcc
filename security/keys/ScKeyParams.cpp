/*
 * Converts RSA-PSS and RSA-OAEP parameters between objects and DER, using ASN.1 templates whose
 * fields are looked up by name. Both classes share ReadHashAndMGF and WriteHashAndMGF for the
 * digest and mask function, and handle their own extra fields themselves. Decode gathers its
 * results in locals and assigns the members only after the last check, while Encode leaves out
 * fields that hold their defaults.
 */
#include "security/keys/ScKeyParams.h"

#include <limits>

#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"

namespace halvik {

namespace {

constexpr std::string_view OID_PSPECIFIED = "1.2.840.113549.1.1.9";

// The initial values are what a field absent from the DER leaves behind, so ReadHashAndMGF
// overwrites only what it finds.
struct THashAndMGF {
    TScHashAlgorithm Hash = haSHA1;
    std::string MGF{OID_MGF1};
    TScHashAlgorithm MGFHash = haSHA1;
};

THashAndMGF ReadHashAndMGF(TScASN1Compiler& compiler) {
    THashAndMGF result;
    TScLexemInfo& root = *compiler.GetRoot();
    TScLexemInfo& hash = root.Lexems("HashAlgorithm");
    if (!hash.IsNull()) {
        result.Hash = OIDToHashAlgorithm(hash.Lexems("Algorithm").AsOID());
    }
    TScLexemInfo& mgf = root.Lexems("MaskGenAlgorithm");
    if (!mgf.IsNull()) {
        // Child 0 is the function's OID and child 1 its parameters. The OID is checked first,
        // since the parameters are read as a digest identifier, which is what MGF1 takes.
        result.MGF = mgf.Children()[0]->AsOID();
        if (result.MGF != OID_MGF1) {
            throw EScError(seUnknownMGFId);
        }
        TScLexemInfo& params = *mgf.Children()[1];
        // Without parameters the mask digest stays SHA-1, whatever the main digest is.
        if (!params.IsNull()) {
            result.MGFHash = OIDToHashAlgorithm(params.Children()[0]->AsOID());
        }
    }
    return result;
}

void WriteHashAndMGF(TScASN1Compiler& compiler, TScHashAlgorithm hash, const std::string& mgf,
                     TScHashAlgorithm mgfHash) {
    TScLexemInfo& root = *compiler.GetRoot();
    // RFC 4055: fields equal to their defaults are left out (DER).
    if (hash != haSHA1) {
        TScLexemInfo& id = root.Lexems("HashAlgorithm");
        id.Children()[0]->SetAsOID(HashAlgorithmToOID(hash));
        // The digest identifier carries an explicit NULL as its parameters: a type with no
        // content.
        id.Children()[1]->SetDataType(dtNull);
        id.Children()[1]->SetAsBytes({});
    }
    // The mask field depends on its own digest, not on the main one: SHA-256 with MGF1 over SHA-1
    // writes only HashAlgorithm. An empty function name counts as MGF1.
    if (mgfHash != haSHA1 || (!mgf.empty() && mgf != OID_MGF1)) {
        TScLexemInfo& m = root.Lexems("MaskGenAlgorithm");
        m.Children()[0]->SetAsOID(mgf.empty() ? std::string(OID_MGF1) : mgf);
        TScLexemInfo& inner = *m.Children()[1];
        inner.Children()[0]->SetAsOID(HashAlgorithmToOID(mgfHash));
        inner.Children()[1]->SetDataType(dtNull);
        inner.Children()[1]->SetAsBytes({});
    }
}

}  // namespace

void TScPSSParams::SetDefaults() {
    HashAlgorithm = haSHA1;
    MGFAlgorithm = std::string(OID_MGF1);
    MGFHashAlgorithm = haSHA1;
    SaltLength = 20;
    TrailerField = 0;
}

void TScPSSParams::Decode(std::span<const uint8_t> der) {
    if (der.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    TScASN1Compiler compiler;
    if (!compiler.Parse(asn1_RSASSA_PSS_PARAMS_DESC, der, TScASN1Mode::amDER)) {
        throw EScError(seWrongDataFormat);
    }
    const THashAndMGF hm = ReadHashAndMGF(compiler);
    int32_t salt = 20;
    TScLexemInfo& saltNode = compiler.GetLexem("SaltLength");
    if (!saltNode.IsNull()) {
        // The field is an INTEGER of any size: a negative value or one beyond 31 bits would
        // wrap in the 32-bit field and send the PSS check before or past its block.
        const auto content = saltNode.ContentRef();
        // The top bit of the first content byte is the sign of a DER INTEGER: FF is -1, while 255
        // is written 00 FF.
        if ((content[0] & 0x80) != 0) {
            throw EScError(seWrongDataFormat);
        }
        const TSecureBytes magnitude = saltNode.AsBigIntegerBytes();
        // The byte count is tested first, so AsInteger is asked only about values of at most four
        // bytes. 0x7FFFFFFF passes and 0x80000000 is refused.
        if (magnitude.size() > 4 ||
            saltNode.AsInteger() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            throw EScError(seWrongDataFormat);
        }
        salt = static_cast<int32_t>(saltNode.AsInteger());
    }
    int32_t trailer = 0;
    TScLexemInfo& trailerNode = compiler.GetLexem("TrailerField");
    if (!trailerNode.IsNull()) {
        // RFC 8017 A.2.3: trailerField 1 (0xBC) is the only one defined.
        if (trailerNode.ContentRef().size() != 1 || trailerNode.AsInteger() != 1) {
            throw EScError(seWrongDataFormat);
        }
        // Keeps an explicit trailer field apart from an absent one (0), so Encode writes it again.
        trailer = 1;
    }
    // Nothing from here on checks the input; keep new checks above this point.
    HashAlgorithm = hm.Hash;
    MGFAlgorithm = hm.MGF;
    MGFHashAlgorithm = hm.MGFHash;
    SaltLength = salt;
    TrailerField = trailer;
}

std::vector<uint8_t> TScPSSParams::Encode() const {
    // SaltLength is a public field, so a negative value can arrive without passing Decode.
    if (SaltLength < 0) {
        throw EScError(seInvalidInputArgs);
    }
    TScASN1Compiler compiler;
    compiler.Parse(asn1_RSASSA_PSS_PARAMS_DESC);
    WriteHashAndMGF(compiler, HashAlgorithm, MGFAlgorithm, MGFHashAlgorithm);
    // 20 is the default and is left out; 32, for example, is written.
    if (SaltLength != 20) {
        compiler.GetLexem("SaltLength").SetAsInteger(SaltLength);
    }
    if (TrailerField != 0) {
        compiler.GetLexem("TrailerField").SetAsInteger(TrailerField);
    }
    const TSecureBytes der = compiler.Build();
    std::vector<uint8_t> out(der.begin(), der.end());
    if (out.empty()) {
        out = {0x30, 0x00};  // every field at its default: an empty SEQUENCE
    }
    return out;
}

void TScOAEPParams::SetDefaults() {
    HashAlgorithm = haSHA1;
    MGFAlgorithm = std::string(OID_MGF1);
    MGFHashAlgorithm = haSHA1;
}

void TScOAEPParams::Decode(std::span<const uint8_t> der) {
    if (der.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    TScASN1Compiler compiler;
    if (!compiler.Parse(asn1_RSAES_OAEP_PARAMS_DESC, der, TScASN1Mode::amDER)) {
        throw EScError(seWrongDataFormat);
    }
    const THashAndMGF hm = ReadHashAndMGF(compiler);
    TScLexemInfo& source = compiler.GetLexem("PSourceAlgorithm");
    if (!source.IsNull()) {
        // Only pSpecified with an empty label: SEQ {OID, OCTSTR ""}.
        TScASN1Compiler inner;
        // The source field is parsed again with its own small template. The label is optional
        // there, so an absent label and an empty one both pass.
        auto tmpl = TScASN1Compiler::CompileTemplate("SEQ {\"A\" OID, \"L\" OPTIONAL OCTSTR}");
        if (!inner.ParseTree(*tmpl, source.EncodedData(), TScASN1Mode::amDER) ||
            inner.GetLexem("A").AsOID() != OID_PSPECIFIED || !inner.GetLexem("L").AsBytes().empty()) {
            throw EScError(seWrongDataFormat);
        }
    }
    HashAlgorithm = hm.Hash;
    MGFAlgorithm = hm.MGF;
    MGFHashAlgorithm = hm.MGFHash;
}

std::vector<uint8_t> TScOAEPParams::Encode() const {
    TScASN1Compiler compiler;
    compiler.Parse(asn1_RSAES_OAEP_PARAMS_DESC);
    // PSourceAlgorithm is not set, because leaving it out already means the empty label.
    WriteHashAndMGF(compiler, HashAlgorithm, MGFAlgorithm, MGFHashAlgorithm);
    const TSecureBytes der = compiler.Build();
    std::vector<uint8_t> out(der.begin(), der.end());
    if (out.empty()) {
        out = {0x30, 0x00};
    }
    return out;
}

// Hashes zero bytes of input, so the length depends on HashAlgorithm alone: 20 bytes for SHA-1, 32
// for SHA-256.
std::vector<uint8_t> TScOAEPParams::GetLabelHash() const { return ComputeDigest(HashAlgorithm, {}); }

}  // namespace halvik
