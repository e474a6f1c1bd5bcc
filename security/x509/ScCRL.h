#pragma once

// TScCRL: one X.509 certificate revocation list (RFC 5280 section 5, versions 1 and 2)
// kept as its DER, and the questions the revocation check asks of it: does it cover this
// certificate and distribution point, is another CRL a delta of it, does it list the
// certificate and why, was it issued and signed by this issuer.
//
// The DER is read strictly, as certificates are: definite minimal lengths, nothing after
// the last element, BOOLEANs only 00 or FF, version 1 or 2, extensions only in version 2,
// one extension per OID. Setting the encoding checks everything but the revoked entries;
// the entries are decoded by the first question about them. Failures raise
// seWrongCRLContext (the list) or seWrongExtensionData (extension values), the same error
// on every later call.
//
// Revocation answers come from an index of the entries keyed on (effective certificate
// issuer, serial number), built once, that keeps each entry's reason: the answer never
// depends on what was asked before.
//
// Thread safety: the lazy objects are built under the item lock and only read afterwards.
// CRLs are handed out as shared_ptr and stay alive while a check uses them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/RunTimeValues.h"
#include "crypto/ScError.h"
#include "security/keys/ScASN1Objects.h"
#include "security/keys/ScStorageItem.h"
#include "security/x509/ScCertificate.h"
#include "security/x509/ScCertificateChain.h"
#include "security/x509/ScCertificateExts.h"
#include "security/x509/ScDistinguishedName.h"

namespace halvik {

class TScASN1Compiler;

// One entry of a CRL.
struct TScRevokedCertificate {
    std::string SerialNumber;  // upper-case hexadecimal of the INTEGER's content octets
    TDateTime RevocationDate = 0;
    std::shared_ptr<const TScExtensions> Extensions;  // never null once decoded
};

class TScCRL final : public TScStorageItem {
public:
    static std::shared_ptr<TScCRL> Create();
    TScCRL();
    ~TScCRL() override;

    std::string_view ClassName() const override { return "TScCRL"; }
    TScItemKind ItemKind() const override { return TScItemKind::ikCRL; }

    // Decodes der (copied); the CRL is empty first. seWrongCRLContext when it is not a
    // strict DER CRL, seUnknownHashAlgorithm for a signature algorithm outside the table.
    void SetRawData(std::span<const uint8_t> der);
    std::vector<uint8_t> GetRawData() const;
    // PEM ("X509 CRL" or "CRL") or else DER.
    void ImportFrom(std::span<const uint8_t> data);
    void ImportFromFile(const std::string& fileName);
    // seCRLNotReady when empty. PEM: "X509 CRL", 64 characters a line, LF line ends.
    std::vector<uint8_t> ExportTo(TScCertificateEncoding encoding) const;

    int GetVersion() const;
    const TScDistinguishedName& GetIssuerName() const;
    std::string GetIssuer() const;
    const TScSignatureAlgorithmIdentifier& GetSignatureAlgorithm() const;
    std::vector<uint8_t> GetSignature() const;
    TDateTime GetThisUpdate() const;  // UTC
    TDateTime GetNextUpdate() const;  // UTC; 0 when absent
    bool HasNextUpdate() const;
    // seWrongExtensionData, every time, when the extensions do not decode.
    const TScExtensions& GetExtensions() const;
    // All entries, extensions decoded. seWrongCRLContext or seWrongExtensionData, every
    // time, when they do not decode.
    const std::vector<TScRevokedCertificate>& GetRevokedCertificates() const;

    // The signature verifies with issuer's key; False when the algorithm does not fit it or
    // the outer and inner algorithm encodings differ (no verification is made then). The
    // answer is kept per issuer certificate.
    bool VerifySignature(const TScCertificate& issuer) const;
    // csIssuerNotEqualSubject, csInvalidKeyUsage (a key usage without cRLSign),
    // csInvalidSignature.
    void CheckIssuer(const TScCertificate& issuer, TScCertificateStatusSet& status) const;
    // The CRL covers certificate for point: issuer names, the issuing distribution point's
    // scope and names. A CRL partitioned by reasons, or with a critical CRL or entry
    // extension not evaluated here, covers nothing.
    bool MatchesDistributionPoint(const TScCertificate& certificate,
                                  const TScCRLDistributionPoint& point) const;
    // delta is a delta CRL of this complete CRL: same issuer, scope and authority key; the
    // delta carries the indicator, this CRL none; the delta's base number is at most this
    // CRL's number and its own number above it.
    bool IsDeltaFor(const TScCRL& delta) const;
    // The entry for certificate (its issuer and serial number; an indirect CRL's entries
    // belong to the CA their certificate issuer names) and its reason.
    bool IsRevoked(const TScCertificate& certificate, TScCRLReason& reason) const;

private:
    struct TIndex;

    std::shared_ptr<TScStorageItem> NewItem() const override { return Create(); }
    void FreeData() override;
    bool HasData() const override { return FTree != nullptr; }
    void InternalAssign(const TScStorageItem& source) override;
    bool InternalIsEqual(const TScStorageItem& other) const override;
    bool IsSameClass(const TScStorageItem& other) const override {
        return dynamic_cast<const TScCRL*>(&other) != nullptr;
    }

    TScLexemInfo& Node(std::string_view name) const;
    void SetRawDataLocked(std::span<const uint8_t> der);
    const TIndex& GetIndex() const;
    bool HasUncheckedCriticalExtension() const;

    // Guarded by FLock; the lazy objects are made once under it and only read afterwards.
    std::unique_ptr<TScASN1Compiler> FTree;  // decoded without the entries
    std::vector<uint8_t> FRawData;
    std::unique_ptr<TScDistinguishedName> FIssuerName;
    std::unique_ptr<TScSignatureAlgorithmIdentifier> FSignatureAlgorithm;
    mutable std::unique_ptr<TScExtensions> FExtensions;
    mutable std::optional<EScError> FExtensionsError;
    mutable std::unique_ptr<std::vector<TScRevokedCertificate>> FEntries;
    mutable std::unique_ptr<TIndex> FIndex;
    mutable std::optional<EScError> FEntriesError;
    // Signature answers by issuer certificate DER: a large CRL is hashed once per issuer,
    // not once per certificate checked.
    mutable std::vector<std::pair<std::vector<uint8_t>, bool>> FVerified;
};

// The revocation lists of a storage.
class TScCRLList final : public TScStorageList {
public:
    TScItemKind ItemKind() const override { return TScItemKind::ikCRL; }
    std::shared_ptr<TScCRL> GetCRL(size_t index) const {
        return std::static_pointer_cast<TScCRL>(GetItem(index));
    }
    std::shared_ptr<TScCRL> FindCRL(std::string_view name) const {
        return std::static_pointer_cast<TScCRL>(FindItem(name));
    }

protected:
    bool IsItemClass(const TScStorageItem& item) const override {
        return dynamic_cast<const TScCRL*>(&item) != nullptr;
    }
    std::string_view ItemClassName() const override { return "TScCRL"; }
    std::string_view ItemWord() const override { return "CRL"; }
    std::shared_ptr<TScStorageItem> NewListItem() const override { return TScCRL::Create(); }
};

}  // namespace halvik
