#pragma once

// X.509 certificate extensions (RFC 5280 4.2) and the Certificate Transparency list of
// signed certificate timestamps (RFC 6962 3.3): a base class that keeps the OID, the
// critical flag and the value octets, typed classes that decode the value, the list a
// certificate holds and the factory that picks the class by OID.
//
// Extension values are signed data: each decodes in DER mode (definite minimal lengths,
// nothing left over), BOOLEANs only 00 or FF. Anything else raises seWrongExtensionData.
// Extensions are immutable once made; a list is read by any number of threads once built.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/RunTimeValues.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScASN1Objects.h"
#include "security/keys/ScKeyTypes.h"
#include "security/x509/ScDistinguishedName.h"

namespace halvik {

// Raises errorCode when a decoded BOOLEAN under node is other than one octet 00 or FF.
void CheckDERBooleans(TScLexemInfo& node, TScErrorCode errorCode);

class TScCertificateExtension {
public:
    TScCertificateExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    virtual ~TScCertificateExtension() = default;
    TScCertificateExtension(const TScCertificateExtension&) = delete;
    TScCertificateExtension& operator=(const TScCertificateExtension&) = delete;

    const TScOId& OId() const { return FOId; }
    bool Critical() const { return FCritical; }
    const std::vector<uint8_t>& RawData() const { return FRawData; }

    // Display text; the base class gives the lower-case hexadecimal of the value.
    virtual std::string GetText() const;

protected:
    // Decodes the value in DER mode against a template; seWrongExtensionData when it does
    // not decode or holds a BOOLEAN other than 00 or FF.
    void DecodeValue(TScASN1Compiler& compiler, TScASN1Description description) const;
    // DecodeValue, then each(item) for every item of the list node of that name.
    void DecodeList(TScASN1Description description, std::string_view listName,
                    const std::function<void(TScLexemInfo&)>& each) const;

private:
    TScOId FOId;
    bool FCritical;
    std::vector<uint8_t> FRawData;
};

// basicConstraints (2.5.29.19) and its obsolete form (2.5.29.10).
class TScCertBasicConstraintsExtension final : public TScCertificateExtension {
public:
    TScCertBasicConstraintsExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    bool CA() const { return FCA; }
    bool HasPathLenConstraint() const { return FHasPathLenConstraint; }
    // Negative values are refused (seWrongExtensionData); a value beyond 2^31 - 1 means no
    // limit and reads as HasPathLenConstraint False.
    int32_t PathLenConstraint() const { return FPathLenConstraint; }
    std::string GetText() const override;

private:
    bool FCA = false;
    bool FHasPathLenConstraint = false;
    int32_t FPathLenConstraint = 0;
};

enum TScKeyUsageFlag : uint8_t {
    kfDigitalSignature,
    kfNonRepudiation,
    kfKeyEncipherment,
    kfDataEncipherment,
    kfKeyAgreement,
    kfKeyCertSign,
    kfCRLSign,
    kfEncipherOnly,
    kfDecipherOnly,
};
using TScKeyUsageFlags = uint16_t;
constexpr TScKeyUsageFlags KeyUsageBit(TScKeyUsageFlag flag) {
    return static_cast<TScKeyUsageFlags>(1u << flag);
}

class TScCertKeyUsageExtension final : public TScCertificateExtension {
public:
    TScCertKeyUsageExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    TScKeyUsageFlags Flags() const { return FFlags; }
    bool Has(TScKeyUsageFlag flag) const { return (FFlags & KeyUsageBit(flag)) != 0; }
    std::string GetText() const override;

private:
    TScKeyUsageFlags FFlags = 0;
};

class TScCertExtendedKeyUsageExtension final : public TScCertificateExtension {
public:
    TScCertExtendedKeyUsageExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::vector<TScOId>& KeyPurposes() const { return FKeyPurposes; }
    std::string GetText() const override;

private:
    std::vector<TScOId> FKeyPurposes;
};

class TScCertSubjectKeyIdExtension final : public TScCertificateExtension {
public:
    TScCertSubjectKeyIdExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::string& KeyIdentifier() const { return FKeyIdentifier; }
    std::string GetText() const override { return FKeyIdentifier; }

private:
    std::string FKeyIdentifier;
};

// authorityKeyIdentifier (2.5.29.35) and its obsolete form (2.5.29.1).
class TScCertAuthorityKeyIdExtension final : public TScCertificateExtension {
public:
    TScCertAuthorityKeyIdExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::string& KeyIdentifier() const { return FKeyIdentifier; }
    const std::string& CertSerialNumber() const { return FCertSerialNumber; }
    const TScGeneralNames& CertIssuer() const { return FCertIssuer; }
    std::string GetText() const override;

private:
    std::string FKeyIdentifier;
    std::string FCertSerialNumber;
    TScGeneralNames FCertIssuer;
};

class TScCertAlternativeNameExtension : public TScCertificateExtension {
public:
    TScCertAlternativeNameExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const TScGeneralNames& Names() const { return FNames; }
    std::string GetText() const override { return FNames.ToString(); }

private:
    TScGeneralNames FNames;
};

class TScCertSubjectAlternativeNameExtension final : public TScCertAlternativeNameExtension {
    using TScCertAlternativeNameExtension::TScCertAlternativeNameExtension;
};

class TScCertIssuerAlternativeNameExtension final : public TScCertAlternativeNameExtension {
    using TScCertAlternativeNameExtension::TScCertAlternativeNameExtension;
};

class TScCertSubjectDirectoryAttributesExtension final : public TScCertificateExtension {
public:
    TScCertSubjectDirectoryAttributesExtension(std::string_view oid, bool critical,
                                               std::vector<uint8_t> rawData);
    const std::vector<TScPKCS7Attribute>& Attributes() const { return FAttributes; }
    std::string GetText() const override;

private:
    std::vector<TScPKCS7Attribute> FAttributes;
};

struct TScQualifier {
    std::string QualifierId;
    std::string CPSuri;
    std::string Organization;
    std::string ExplicitText;
};

struct TScPolicy {
    std::string PolicyIdentifier;
    std::vector<TScQualifier> Qualifiers;
};

class TScCertPoliciesExtension final : public TScCertificateExtension {
public:
    TScCertPoliciesExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::vector<TScPolicy>& Policies() const { return FPolicies; }
    std::string GetText() const override;

private:
    std::vector<TScPolicy> FPolicies;
};

struct TScPolicyMapping {
    std::string IssuerDomainPolicy;
    std::string SubjectDomainPolicy;
};

class TScCertPolicyMappingsExtension final : public TScCertificateExtension {
public:
    TScCertPolicyMappingsExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::vector<TScPolicyMapping>& PolicyMappings() const { return FPolicyMappings; }
    std::string GetText() const override;

private:
    std::vector<TScPolicyMapping> FPolicyMappings;
};

struct TScInfoAccess {
    TScOId AccessMethod;
    TScGeneralName AccessLocation;
};

// authorityInfoAccess and subjectInfoAccess.
class TScCertInfoAccessExtension : public TScCertificateExtension {
public:
    TScCertInfoAccessExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData,
                               bool subject);
    const std::vector<TScInfoAccess>& AccessDescriptions() const { return FAccessDescriptions; }
    std::string GetText() const override;

private:
    bool FSubject;
    std::vector<TScInfoAccess> FAccessDescriptions;
};

class TScCertAuthorityInfoAccessExtension final : public TScCertInfoAccessExtension {
public:
    TScCertAuthorityInfoAccessExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData)
        : TScCertInfoAccessExtension(oid, critical, std::move(rawData), false) {}
};

class TScCertSubjectInfoAccessExtension final : public TScCertInfoAccessExtension {
public:
    TScCertSubjectInfoAccessExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData)
        : TScCertInfoAccessExtension(oid, critical, std::move(rawData), true) {}
};

// One permitted or excluded subtree of a name constraint (minimum 0, no maximum: RFC 5280
// allows nothing else, other values are refused).
struct TScGeneralSubtree {
    TScGeneralName Base;
};

// nameConstraints (2.5.29.30).
class TScCertNameConstraintsExtension final : public TScCertificateExtension {
public:
    TScCertNameConstraintsExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::vector<TScGeneralSubtree>& Permitted() const { return FPermitted; }
    const std::vector<TScGeneralSubtree>& Excluded() const { return FExcluded; }
    std::string GetText() const override;

private:
    std::vector<TScGeneralSubtree> FPermitted;
    std::vector<TScGeneralSubtree> FExcluded;
};

struct TScSignedCertificateTimestamp {
    int32_t Version = 0;                      // 0 stands for v1; other versions keep only this field
    std::vector<uint8_t> LogID;               // 32 octets
    uint64_t TimestampMs = 0;                 // milliseconds since 1970-01-01 00:00 UTC
    TDateTime Timestamp = 0;                  // the same as a UTC date-time
    uint8_t HashAlgorithmCode = 0;            // TLS HashAlgorithm code as sent
    uint8_t SignatureAlgorithmCode = 0;       // TLS SignatureAlgorithm code as sent
    TScHashAlgorithm HashAlgorithm = haNone;  // haNone for codes without a digest here
    TScAsymmetricAlgorithm SignatureAlgorithm = aaRSA;
    std::vector<uint8_t> Signature;

    std::string GetText() const;
};

// The signed certificate timestamp list (1.3.6.1.4.1.11129.2.4.2). Each SCT is bounded by
// its declared length; fields that run past it, or octets left inside it, are refused.
class TScCertSignedCertificateTimestampListExtension final : public TScCertificateExtension {
public:
    TScCertSignedCertificateTimestampListExtension(std::string_view oid, bool critical,
                                                   std::vector<uint8_t> rawData);
    const std::vector<TScSignedCertificateTimestamp>& Timestamps() const { return FTimestamps; }
    std::string GetText() const override;

    // The list's TLS encoding (the content of the extension's OCTET STRING).
    static std::vector<TScSignedCertificateTimestamp> ParseList(std::span<const uint8_t> list);

private:
    std::vector<TScSignedCertificateTimestamp> FTimestamps;
};

enum TScCRLReason : uint8_t {
    crKeyCompromise,
    crCACompromise,
    crAffiliationChanged,
    crSuperseded,
    crCessationOfOperation,
    crCertificateHold,
    crPrivilegeWithdrawn,
    crAACompromise,
    crRemoveFromCRL,
    crUnspecified,
};
using TScCRLReasons = uint16_t;
constexpr TScCRLReasons CRLReasonBit(TScCRLReason reason) {
    return static_cast<TScCRLReasons>(1u << reason);
}
std::string_view CRLReasonName(TScCRLReason reason);

// One point of a CRL distribution points, freshest CRL or issuing distribution point
// extension. A name relative to the CRL issuer is kept apart from the full names.
struct TScCRLDistributionPoint {
    TScGeneralNames DistributionPoint;  // the full name
    bool HasRelativeName = false;
    TScRelativeDistinguishedName RelativeName;
    TScCRLReasons Reasons = 0;
    TScGeneralNames CRLIssuer;

    // The ReasonFlags BIT STRING (RFC 5280 4.2.1.13); a null node gives the empty set.
    static TScCRLReasons ParseReasonFlags(TScLexemInfo& node);
    static std::string ReasonsToText(TScCRLReasons reasons);
    // Fills DistributionPoint or RelativeName from a DistributionPointName node.
    void DecodeName(TScLexemInfo& node);
};

// cRLDistributionPoints (2.5.29.31).
class TScCertCRLDistributionPointsExtension : public TScCertificateExtension {
public:
    TScCertCRLDistributionPointsExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::vector<TScCRLDistributionPoint>& Points() const { return FPoints; }
    std::string GetText() const override;

private:
    std::vector<TScCRLDistributionPoint> FPoints;
};

// freshestCRL (2.5.29.46): distribution points of delta CRLs.
class TScCertFreshestCRLExtension final : public TScCertCRLDistributionPointsExtension {
    using TScCertCRLDistributionPointsExtension::TScCertCRLDistributionPointsExtension;
};

// cRLNumber (2.5.29.20) and deltaCRLIndicator (2.5.29.27): the number as upper-case
// hexadecimal of the INTEGER's content octets. Numbers compare through CompareCRLNumbers.
class TScCRLNumberExtension : public TScCertificateExtension {
public:
    TScCRLNumberExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const std::string& CRLNumber() const { return FNumber; }
    std::string GetText() const override;

private:
    std::string FNumber;
};

class TScCRLDeltaIndicatorExtension final : public TScCRLNumberExtension {
public:
    using TScCRLNumberExtension::TScCRLNumberExtension;
    const std::string& BaseCRLNumber() const { return CRLNumber(); }
    std::string GetText() const override { return "Base " + TScCRLNumberExtension::GetText(); }
};

// -1, 0 or 1 as the CRL number a is below, equal to or above b (negative numbers, which
// RFC 5280 5.2.3 forbids, come out below every non-negative one).
int CompareCRLNumbers(std::string_view a, std::string_view b);

// issuingDistributionPoint (2.5.29.28).
class TScCRLIssuingDistributionPointExtension final : public TScCertificateExtension {
public:
    TScCRLIssuingDistributionPointExtension(std::string_view oid, bool critical,
                                            std::vector<uint8_t> rawData);
    const TScCRLDistributionPoint& Point() const { return FPoint; }  // names only, no reasons
    const TScGeneralNames& DistributionPoint() const { return FPoint.DistributionPoint; }
    TScCRLReasons OnlySomeReasons() const { return FOnlySomeReasons; }
    bool HasOnlySomeReasons() const { return FHasOnlySomeReasons; }
    bool IndirectCRL() const { return FIndirectCRL; }
    bool OnlyContainsUserCerts() const { return FOnlyContainsUserCerts; }
    bool OnlyContainsCACerts() const { return FOnlyContainsCACerts; }
    bool OnlyContainsAttributeCerts() const { return FOnlyContainsAttributeCerts; }
    std::string GetText() const override;

private:
    TScCRLDistributionPoint FPoint;
    TScCRLReasons FOnlySomeReasons = 0;
    bool FHasOnlySomeReasons = false;
    bool FIndirectCRL = false;
    bool FOnlyContainsUserCerts = false;
    bool FOnlyContainsCACerts = false;
    bool FOnlyContainsAttributeCerts = false;
};

// reasonCode (2.5.29.21): codes 0, 7 and those past 10 read as crUnspecified.
class TScCRLReasonCodeExtension final : public TScCertificateExtension {
public:
    TScCRLReasonCodeExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    TScCRLReason Reason() const { return FReason; }
    std::string GetText() const override;

private:
    TScCRLReason FReason = crUnspecified;
};

// invalidityDate (2.5.29.24).
class TScCRLInvalidityDateExtension final : public TScCertificateExtension {
public:
    TScCRLInvalidityDateExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    TDateTime InvalidityDate() const { return FInvalidityDate; }
    std::string GetText() const override;

private:
    TDateTime FInvalidityDate = 0;
};

// certificateIssuer (2.5.29.29) of an indirect CRL's entries.
class TScCRLCertificateIssuerExtension final : public TScCertificateExtension {
public:
    TScCRLCertificateIssuerExtension(std::string_view oid, bool critical, std::vector<uint8_t> rawData);
    const TScGeneralNames& CertificateIssuer() const { return FCertificateIssuer; }
    std::string GetText() const override {
        return "Certificate Issuer: \r\n" + FCertificateIssuer.ToString();
    }

private:
    TScGeneralNames FCertificateIssuer;
};

// The extension of that OID (typed when the factory knows it, else the base class).
// Raises seWrongExtensionData for a value that does not decode.
std::unique_ptr<TScCertificateExtension> CreateExtension(std::string_view oid, bool critical,
                                                         std::vector<uint8_t> rawData);

class TScExtensions {
public:
    // Rebuilds the list from a SEQUENCE OF Extension node. Raises seWrongExtensionData for
    // a value that does not decode, a second extension of one OID or a BOOLEAN other than
    // 00 or FF; the list is then left empty, never with a part of the extensions.
    void Decode(TScLexemInfo& node);

    size_t GetCount() const { return FItems.size(); }
    const TScCertificateExtension& GetExtension(size_t index) const { return *FItems.at(index); }
    void Add(std::unique_ptr<TScCertificateExtension> extension) { FItems.push_back(std::move(extension)); }
    void Clear() { FItems.clear(); }

    // The first extension whose class is exactly T (a subclass does not match); null when none.
    template <class T>
    const T* FindExtension() const {
        for (const auto& item : FItems) {
            const TScCertificateExtension& extension = *item;
            if (typeid(extension) == typeid(T)) {
                return static_cast<const T*>(item.get());
            }
        }
        return nullptr;
    }
    // The first extension of that OID; null when none.
    const TScCertificateExtension* FindByOID(std::string_view oid) const;

private:
    std::vector<std::unique_ptr<TScCertificateExtension>> FItems;
};

// The extension list of a certificate or CRL, decoded from node() on first use; a decode
// failure is kept in error and raised again on every later call. Called under the holder's
// item lock.
const TScExtensions& DecodeExtensionsOnce(std::unique_ptr<TScExtensions>& extensions,
                                          std::optional<EScError>& error,
                                          const std::function<TScLexemInfo&()>& node);

}  // namespace halvik
