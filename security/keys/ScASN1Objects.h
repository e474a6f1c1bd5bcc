#pragma once

// Small value classes that certificates, names, extensions and CMS are built from: an
// object identifier with its display name, the X.509 AlgorithmIdentifier (and the
// signature form that maps its OID to a digest and a padding), the X.500
// AttributeTypeAndValue and the PKCS#7/CMS Attribute.
//
// Plain values owned by their holders; one thread at a time. A read-only OID or algorithm
// identifier (part of a decoded structure) refuses changes with seChangingReadOnlyObject.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/asn1/ScASN1.h"
#include "security/keys/ScKeyParams.h"
#include "security/keys/ScKeyTypes.h"

namespace halvik {

class TScOId {
public:
    TScOId() = default;
    explicit TScOId(std::string_view value) { SetValue(value); }

    const std::string& Value() const { return FValue; }
    // The value and its description from the OID table (empty text clears both).
    void SetValue(std::string_view value);
    // The description, or the value when the table has none.
    std::string GetFriendlyName() const { return FFriendlyName.empty() ? FValue : FFriendlyName; }
    // Stores the name; the value becomes the table's OID of that name when there is one.
    void SetFriendlyName(std::string_view name);

    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }
    void Assign(const TScOId& source);

    // Called before and after every change.
    std::function<void(TScOId&)> OnChanging;
    std::function<void(TScOId&)> OnChange;

private:
    void CheckReadOnly() const;

    std::string FValue;
    std::string FFriendlyName;
    bool FReadOnly = false;
};

class TScASN1AlgorithmIdentifier {
public:
    TScASN1AlgorithmIdentifier() = default;
    virtual ~TScASN1AlgorithmIdentifier() = default;
    TScASN1AlgorithmIdentifier(const TScASN1AlgorithmIdentifier&) = delete;
    TScASN1AlgorithmIdentifier& operator=(const TScASN1AlgorithmIdentifier&) = delete;

    const TScOId& Algorithm() const { return FAlgorithm; }
    // The whole DER element of the parameters; empty when they are absent.
    const std::vector<uint8_t>& Parameters() const { return FParameters; }

    void SetAlgorithm(std::string_view oid);
    void SetParameters(std::span<const uint8_t> parameters);
    void SetRSAEncryption();  // 1.2.840.113549.1.1.1 with NULL parameters
    void Clear();
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool readOnly);

    // Reads an AlgorithmIdentifier node ("Algorithm" OID, optional "Parameters" ANY). The
    // read-only flag is lifted for the call and restored afterwards, also when it raises.
    void Decode(TScLexemInfo& node);
    // DER SEQUENCE {OID, parameters}.
    std::vector<uint8_t> Encode() const;

    // Always a plain algorithm identifier, also for a signature identifier.
    std::unique_ptr<TScASN1AlgorithmIdentifier> Clone() const;
    void Assign(const TScASN1AlgorithmIdentifier& source);

protected:
    // After every change of the OID or the parameters.
    virtual void Changed() {}

private:
    void CheckReadOnly() const;

    TScOId FAlgorithm;
    std::vector<uint8_t> FParameters;
    bool FReadOnly = false;
};

// An AlgorithmIdentifier of a signature: its OID gives the digest and the padding
// (pmNone for DSA, ECDSA and EdDSA), and RSASSA-PSS parameters are decoded.
class TScSignatureAlgorithmIdentifier final : public TScASN1AlgorithmIdentifier {
public:
    TScHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
    TScPaddingMode PaddingMode() const { return FPaddingMode; }
    const TScPSSParams& PSSParams() const { return FPSSParams; }

protected:
    // seUnknownHashAlgorithm for an OID outside the table (both fields keep their values).
    void Changed() override;

private:
    TScHashAlgorithm FHashAlgorithm = haNone;
    TScPaddingMode FPaddingMode = pmPKCS1;
    TScPSSParams FPSSParams;
};

class TScASN1Attribute {
public:
    TScASN1Attribute(std::string_view oid, std::vector<uint8_t> value, TScASN1DataType type);
    // The text encoded as content octets of that type.
    TScASN1Attribute(std::string_view oid, std::string_view text, TScASN1DataType type);

    const TScOId& Type() const { return FType; }
    TScASN1DataType DataType() const { return FDataType; }
    const std::vector<uint8_t>& Value() const { return FValue; }
    // Same data type and bytes; the OIDs are not compared.
    bool ValueEquals(const TScASN1Attribute& other) const;
    // "AttrType" and "AttrValue" one after the other, without a SEQUENCE header.
    std::vector<uint8_t> Encode() const;
    std::string GetValueText() const;

private:
    TScOId FType;
    TScASN1DataType FDataType;
    std::vector<uint8_t> FValue;
};

class TScPKCS7Attribute {
public:
    TScPKCS7Attribute() = default;

    const TScOId& Type() const { return FType; }
    void SetType(std::string_view oid) { FType.SetValue(oid); }
    size_t GetValueCount() const { return FValues.size(); }
    const TScASN1Attribute& GetValue(size_t index) const { return FValues.at(index); }
    void AddValue(std::vector<uint8_t> value, TScASN1DataType type);
    void Clear() { FValues.clear(); }

    // Reads an Attribute node ("Type", "Values" SET OF "Value").
    void Decode(TScLexemInfo& node);
    // DER of the Attribute; the values in list order.
    std::vector<uint8_t> Encode() const;

private:
    TScOId FType;
    std::vector<TScASN1Attribute> FValues;
};

}  // namespace halvik
