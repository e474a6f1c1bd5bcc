#pragma once

// TScCertificate: one X.509 certificate (RFC 5280, versions 1 to 3) kept as its DER, with
// its names, extensions, signature algorithm and subject key built on first use.
//
// The DER is decoded whole once, when it is set; of that decode the certificate keeps only
// where each field it reads lies in the DER (TDecodedFields), and the names, the extension
// list and the signature algorithm are decoded from their own octets on first use. A decoded
// tree takes about 25 times the DER, and stores and PKCS#12 containers hold thousands of
// certificates.
//
// The DER is read strictly: definite minimal lengths, nothing after the last element of a
// structure, BOOLEANs only 00 or FF, versions 1 to 3, extensions only in version 3, one
// extension per OID (serial numbers stay as lenient as openssl's). Anything else raises
// seWrongCertContext when the encoding is set, seWrongExtensionData when the extension list
// is first asked for; a certificate whose extensions do not decode raises the same error
// on every later call and never hands out a part of its list.
//
// Thread safety: the lazy objects are built under the item lock and only read afterwards,
// so a certificate (a trust anchor, an intermediate) may be shared by sessions; emptying
// or re-setting a certificate while another thread reads it is not supported.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1.h"
#include "security/keys/ScASN1Objects.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorageItem.h"
#include "security/x509/ScCertificateExts.h"
#include "security/x509/ScDistinguishedName.h"

namespace halvik {

enum TScCertificateEncoding : uint8_t { cfCER = 0, cfPEM = 1 };

// The key family a signature or public-key algorithm OID belongs to.
enum class TScKeyFamily : uint8_t { kyUnknown, kyRSA, kyDSA, kyEC, kyEd25519, kyX25519 };

// PEM shared by certificates and revocation lists: the DER of the first of labels found in
// data (data itself when none is), the PEM text of der (64 characters a line, LF line
// ends), and a whole file (seInvalidFileHandle when it cannot be read).
std::vector<uint8_t> ScDecodePemOrDer(std::span<const uint8_t> data,
                                      std::span<const std::string_view> labels);
std::vector<uint8_t> ScEncodePem(std::span<const uint8_t> der, std::string_view label);
std::vector<uint8_t> ScReadFileBytes(const std::string& fileName);

class TScCertificate final : public TScStorageItem {
public:
    static std::shared_ptr<TScCertificate> Create();
    TScCertificate();
    ~TScCertificate() override;

    std::string_view ClassName() const override { return "TScCertificate"; }
    TScItemKind ItemKind() const override { return TScItemKind::ikCertificate; }

    // Decodes der (copied); the certificate is empty first. seWrongCertContext when it is
    // not a strict DER certificate; the certificate then stays empty.
    void SetRawData(std::span<const uint8_t> der);
    std::vector<uint8_t> GetRawData() const;
    // PEM ("CERTIFICATE", "X509 CERTIFICATE" or "TRUSTED CERTIFICATE") or else DER.
    void ImportFrom(std::span<const uint8_t> data);
    void ImportFromFile(const std::string& fileName);
    // seCertificateNotReady when empty. PEM: 64 characters a line, LF line ends.
    std::vector<uint8_t> ExportTo(TScCertificateEncoding encoding) const;
    void ExportToFile(const std::string& fileName, TScCertificateEncoding encoding) const;

    int GetVersion() const;
    // The INTEGER's content octets as upper-case hexadecimal.
    std::string GetSerialNumber() const;
    TDateTime GetNotBefore() const;  // UTC
    TDateTime GetNotAfter() const;   // UTC
    const TScDistinguishedName& GetIssuerName() const;
    const TScDistinguishedName& GetSubjectName() const;
    std::string GetIssuer() const;
    std::string GetSubject() const;
    // Common name, else organisational unit, organisation, e-mail, else the first attribute.
    static std::string GetDisplayName(const TScDistinguishedName& name);
    // seUnknownHashAlgorithm for a signature algorithm outside the table.
    const TScSignatureAlgorithmIdentifier& GetSignatureAlgorithm() const;
    std::vector<uint8_t> GetSignature() const;
    // seWrongExtensionData, every time, when the extensions do not decode.
    const TScExtensions& GetExtensions() const;
    std::string GetSubjectKeyIdentifier() const;
    // The subject key (RSA, DSA, EC, Ed25519 or X25519), owned by the certificate and linked
    // to it (TScKey::AddLinkedItem); seInvalidPublicKeyAlgorithm for other algorithms,
    // seNotAvailable for a curve the key code lacks. A private key is attached by assigning
    // it into this key and calling its SaveToStorage (see KeyChanged), or by LinkPrivateKey.
    // The object lives until the certificate gets another encoding.
    std::shared_ptr<TScKey> GetKey() const;
    // Attaches the private key of the certificate's own pair without building the subject
    // key: the certificate keeps a reference to key, which no one may change afterwards and
    // which any number of certificates may share (a PKCS#12 container's key and its
    // certificates), and GetKey makes the certificate's own key from it on first use, so that
    // a change made through one certificate's key never reaches the shared key or another
    // certificate. A certificate whose subject key exists already takes key by assignment
    // (see KeyChanged). seCertKeyCannotBeChanged for a key that is public or of another pair;
    // the key's errors; the certificate then stays as it was.
    void LinkPrivateKey(std::shared_ptr<const TScKey> key);
    // The family of the subject public key's algorithm (no key is built).
    TScKeyFamily GetKeyFamily() const;
    // The DER of the SubjectPublicKeyInfo as the certificate holds it (no key is built).
    std::vector<uint8_t> GetSubjectPublicKeyInfoDER() const;
    // True when a private key is attached to the subject key (GetKey, LinkPrivateKey); builds
    // no key.
    bool GetHasPrivateKey() const;
    // Issuer name equal to subject name and a signature that verifies with the own key;
    // any failure on the way (a key that does not exist yet) answers False.
    bool GetIsSelfSigned() const;
    // Issuer name equal to subject name (RFC 5280 6.1: self-issued).
    bool GetIsSelfIssued() const;

    // The encodings of the outer signatureAlgorithm and the TBS signature field.
    std::vector<uint8_t> GetOuterSignatureAlgorithmDER() const;
    std::vector<uint8_t> GetTBSSignatureAlgorithmDER() const;
    // The signed data: the whole DER of TBSCertificate.
    std::vector<uint8_t> GetTBSData() const;

    // The signature algorithm fits issuerKeyFamily (PKCS#1 or PSS with RSA, DSA with DSA,
    // ECDSA with EC, Ed25519 with Ed25519), its PSS parameters are sane and the outer and
    // inner algorithm identifiers are byte-identical.
    bool SignatureAlgorithmFits(TScKeyFamily issuerKeyFamily) const;
    // The signature verifies with issuer's key (the PSS parameters go with the call; the
    // issuer's key never changes). False when the algorithm does not fit.
    bool VerifySignature(const TScCertificate& issuer) const;

    // Shared with revocation lists: signed data whose outer and inner algorithm encodings
    // are outerDER and innerDER verifies with issuer's key. False when they differ or the
    // algorithm does not fit the key (no verification is made then).
    static bool AlgorithmFits(const TScSignatureAlgorithmIdentifier& algorithm,
                              std::span<const uint8_t> outerDER, std::span<const uint8_t> innerDER,
                              TScKeyFamily issuerKeyFamily);
    static bool VerifySignedData(const TScCertificate& issuer,
                                 const TScSignatureAlgorithmIdentifier& algorithm,
                                 std::span<const uint8_t> outerDER, std::span<const uint8_t> innerDER,
                                 std::span<const uint8_t> signedData, std::span<const uint8_t> signature);

    // Operations with the subject key (GetKey): signing and decrypting need an attached
    // private key, else the key's error. Encryption is RSA PKCS#1 v1.5 (pmPKCS2).
    std::vector<uint8_t> Sign(std::span<const uint8_t> data, TScHashAlgorithm hash,
                              TScPaddingMode padding = pmPKCS1, const TScPSSParams* pss = nullptr) const;
    std::vector<uint8_t> SignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                  TScPaddingMode padding = pmPKCS1, const TScPSSParams* pss = nullptr) const;
    bool VerifySign(std::span<const uint8_t> data, std::span<const uint8_t> signature, TScHashAlgorithm hash,
                    TScPaddingMode padding = pmPKCS1, const TScPSSParams* pss = nullptr) const;
    bool VerifyHashSign(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                        TScHashAlgorithm hash, TScPaddingMode padding = pmPKCS1,
                        const TScPSSParams* pss = nullptr) const;
    std::vector<uint8_t> Encrypt(std::span<const uint8_t> data) const;
    TSecureBytes Decrypt(std::span<const uint8_t> data) const;

    // Told by the subject key that its data changed (TScKey::SaveToStorage). Accepts the
    // private key of the certificate's own pair, which stays attached; a public key, or a key
    // of another pair, raises seCertKeyCannotBeChanged and the key gets back the data it had.
    void KeyChanged() override;

    std::vector<uint8_t> GetFingerprint(TScHashAlgorithm hash) const;
    // Lower-case hexadecimal pairs separated by ":".
    std::string GetFingerprintText(TScHashAlgorithm hash) const;

    static TScKeyFamily KeyFamilyOfOID(std::string_view publicKeyOID);

    // A certificate context of an outside certificate store, with the procedure that
    // releases it. SetHandle first releases the handle held (when both it and its procedure
    // are set), then keeps the new pair; setting the handle held again only replaces the
    // procedure. The handle is released too when the certificate is emptied (a new
    // encoding, SetReady(false)) or destroyed. Clone and Assign never copy it. The procedure
    // runs under the certificate's lock: it must not call back into the certificate.
    using TScFreeHandleEvent = std::function<void(void* handle)>;
    void SetHandle(void* handle, TScFreeHandleEvent onFreeHandle);
    void* GetHandle() const;

private:
    std::shared_ptr<TScStorageItem> NewItem() const override { return Create(); }
    void ReleaseHandleLocked();
    void FreeData() override;
    bool HasData() const override { return FFields.has_value(); }
    void InternalAssign(const TScStorageItem& source) override;
    bool InternalIsEqual(const TScStorageItem& other) const override;
    bool IsSameClass(const TScStorageItem& other) const override {
        return dynamic_cast<const TScCertificate*>(&other) != nullptr;
    }

    // Octets [Offset, Offset + Length) of FRawData.
    struct TFieldRef {
        size_t Offset = 0;
        size_t Length = 0;
    };
    // What the certificate reads of its decoded DER: elements are whole (identifier, length
    // and content; the inner element of an explicit tag), contents without their header.
    // An absent field (Extensions) is empty.
    struct TDecodedFields {
        int Version = 0;  // the "Version" value: 0 for version 1
        TScASN1DataType NotBeforeType = dtUTCTime;
        TScASN1DataType NotAfterType = dtUTCTime;
        TFieldRef TBSCertificate;            // element
        TFieldRef SerialNumber;              // content
        TFieldRef Signature;                 // element: the AlgorithmIdentifier inside TBSCertificate
        TFieldRef Issuer;                    // element
        TFieldRef NotBefore;                 // content
        TFieldRef NotAfter;                  // content
        TFieldRef Subject;                   // element
        TFieldRef SubjectPublicKeyInfo;      // element
        TFieldRef PublicKeyAlgorithm;        // content of the OID
        TFieldRef Extensions;                // element (the SEQUENCE OF inside [3])
        TFieldRef SignatureAlgorithm;        // element: the outer one
        TFieldRef SignatureValue;            // content, with the unused-bits octet
    };

    // The field's octets; the ready check first (a listed certificate is loaded).
    std::span<const uint8_t> Field(TFieldRef TDecodedFields::*field) const;
    // The name decoded from that field on first use.
    const TScDistinguishedName& LazyName(std::unique_ptr<TScDistinguishedName>& name,
                                         TFieldRef TDecodedFields::*field) const;
    void SetRawDataLocked(std::span<const uint8_t> der);
    bool HasPrivateKeyLocked() const;
    // Fills key with the subject public key.
    void ImportSubjectKey(TScKey& key) const;

    // Guarded by FLock; the lazy objects are made once under it and only read afterwards.
    std::optional<TDecodedFields> FFields;  // set exactly while the certificate is ready
    std::vector<uint8_t> FRawData;
    mutable std::unique_ptr<TScDistinguishedName> FIssuerName;
    mutable std::unique_ptr<TScDistinguishedName> FSubjectName;
    mutable std::unique_ptr<TScExtensions> FExtensions;
    mutable std::optional<EScError> FExtensionsError;  // the decode failure, raised every time
    mutable std::shared_ptr<TScKey> FKey;
    // The data FKey last had with the certificate's consent (the public key, or the attached
    // private one): what a refused change is undone to. Never handed out.
    mutable std::shared_ptr<TScKey> FKeyCopy;
    // The private key given to LinkPrivateKey, shared with other certificates and never
    // changed, until GetKey makes FKey from it; null otherwise.
    mutable std::shared_ptr<const TScKey> FLinkedPrivateKey;
    mutable std::unique_ptr<TScSignatureAlgorithmIdentifier> FSignatureAlgorithm;
    mutable std::atomic<int> FSelfSignedState{-1};  // -1 not yet known, 0 no, 1 yes
    void* FHandle = nullptr;                         // guarded by FLock
    TScFreeHandleEvent FOnFreeHandle;                // guarded by FLock
};

// The certificates of a storage (or of a session).
class TScCertificateList final : public TScStorageList {
public:
    TScItemKind ItemKind() const override { return TScItemKind::ikCertificate; }
    std::shared_ptr<TScCertificate> GetCertificate(size_t index) const {
        return std::static_pointer_cast<TScCertificate>(GetItem(index));
    }
    std::shared_ptr<TScCertificate> FindCertificate(std::string_view name) const {
        return std::static_pointer_cast<TScCertificate>(FindItem(name));
    }
    std::shared_ptr<TScCertificate> CertificateByName(std::string_view name) const {
        return std::static_pointer_cast<TScCertificate>(ItemByName(name));
    }
    // The first certificate whose subject equals name; null when none. The items are read
    // outside the list lock (a storage load takes the storage lock, which comes first).
    std::shared_ptr<TScCertificate> FindCertificateBySubject(const TScDistinguishedName& name) const;

protected:
    bool IsItemClass(const TScStorageItem& item) const override {
        return dynamic_cast<const TScCertificate*>(&item) != nullptr;
    }
    std::string_view ItemClassName() const override { return "TScCertificate"; }
    std::string_view ItemWord() const override { return "Certificate"; }
    std::shared_ptr<TScStorageItem> NewListItem() const override { return TScCertificate::Create(); }
};

}  // namespace halvik
