/*
 * Reads an X.509 certificate from DER or PEM and answers field, export, signature and key requests
 * from it. SetRawDataLocked makes the one full parse and keeps the octets with the offsets of the
 * fields; Field turns such an offset back into a span, from which names, extensions, signature
 * algorithm and key are decoded on demand and cached until FreeData drops them. FLock guards this
 * shared state and must be recursive, since GetKey holds it while it calls GetKeyFamily, which
 * takes it again. A signature check runs from VerifySignature through VerifySignedData and
 * AlgorithmFits to the issuer's key.
 */
#include "security/x509/ScCertificate.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/Base64.h"
#include "base/CRFunctions.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"

namespace halvik {

namespace {

[[noreturn]] void WrongContext() {
    throw EScError(seWrongCertContext);
}

constexpr std::string_view PemLabels[] = {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"};
constexpr size_t PemLineLength = 64;
constexpr std::string_view OID_RSA_PSS = "1.2.840.113549.1.1.10";

// A text shorter than the prefix compares unequal and does not throw, because substr cuts the
// count to what is there.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The key family that signs with a signature algorithm OID.
TScKeyFamily SignatureFamily(std::string_view oid) {
    // The dot that ends the prefix keeps the arcs whole: 1.2.840.113549.1.1.11 matches,
    // 1.2.840.113549.1.10 does not.
    if (StartsWith(oid, "1.2.840.113549.1.1.")) {
        return TScKeyFamily::kyRSA;
    }
    if (oid == "1.2.840.10040.4.3" || StartsWith(oid, "2.16.840.1.101.3.4.3.")) {
        return TScKeyFamily::kyDSA;
    }
    if (StartsWith(oid, "1.2.840.10045.4.")) {
        return TScKeyFamily::kyEC;
    }
    if (oid == OID_ED25519) {
        return TScKeyFamily::kyEd25519;
    }
    return TScKeyFamily::kyUnknown;
}

// Works by exclusion: a hash value added to the enumeration counts as strong until it is listed
// here.
bool IsStrongDigest(TScHashAlgorithm hash) {
    return hash != haNone && hash != haMD2 && hash != haMD4 && hash != haMD5;
}

// An AlgorithmIdentifier alone, as the certificate template reads it.
const TScLexemInfo& AlgorithmIdentifierTemplate() {
    // Compiled on the first call only; initialisation of a local static is thread-safe, and the
    // reference returned stays valid for later callers.
    static const std::unique_ptr<TScLexemInfo> tree =
        TScASN1Compiler::CompileTemplate("\"Identifier\" SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}");
    return *tree;
}

}  // namespace

std::shared_ptr<TScCertificate> TScCertificate::Create() {
    return std::make_shared<TScCertificate>();
}

TScCertificate::TScCertificate() = default;

TScCertificate::~TScCertificate() {
    try {
        ReleaseHandleLocked();  // nobody else holds the certificate now
    } catch (...) {
        // A release procedure that raises cannot be reported from a destructor.
    }
}

void TScCertificate::ReleaseHandleLocked() {
    // Both members are emptied before the procedure runs, so a procedure that throws cannot be
    // called a second time for the same handle.
    void* handle = std::exchange(FHandle, nullptr);
    TScFreeHandleEvent onFree = std::move(FOnFreeHandle);
    // A moved-from std::function has an unspecified value, hence the explicit reset.
    FOnFreeHandle = nullptr;
    if (handle != nullptr && onFree) {
        onFree(handle);
    }
}

void TScCertificate::SetHandle(void* handle, TScFreeHandleEvent onFreeHandle) {
    std::scoped_lock lock(FLock);
    // The same non-null handle must not be released here, or FHandle would go on holding a handle
    // already given back. If the release throws, the new pair is not stored and the new handle
    // remains the caller's.
    if (handle == nullptr || handle != FHandle) {
        ReleaseHandleLocked();
    }
    FHandle = handle;
    FOnFreeHandle = std::move(onFreeHandle);
}

void* TScCertificate::GetHandle() const {
    std::scoped_lock lock(FLock);
    return FHandle;
}

TScKeyFamily TScCertificate::KeyFamilyOfOID(std::string_view oid) {
    if (oid == OID_RSA_ENCRYPTION || oid == "1.2.840.113549.1.1") {
        return TScKeyFamily::kyRSA;
    }
    if (oid == OID_DSA) {
        return TScKeyFamily::kyDSA;
    }
    if (oid == OID_EC_PUBLIC_KEY) {
        return TScKeyFamily::kyEC;
    }
    if (oid == OID_ED25519) {
        return TScKeyFamily::kyEd25519;
    }
    if (oid == OID_X25519) {
        return TScKeyFamily::kyX25519;
    }
    return TScKeyFamily::kyUnknown;
}

// --- encoding -------------------------------------------------------------------------------

void TScCertificate::FreeData() {
    ReleaseHandleLocked();
    // Callers may still hold this key through the pointer GetKey gave them. Unlinking it first
    // keeps later changes to it from being reported to a certificate that now has other data.
    if (FKey) {
        FKey->RemoveLinkedItem(*this);
    }
    // Readiness hangs on FFields alone (HasData), so FRawData keeps its octets here.
    FFields.reset();
    FIssuerName.reset();
    FSubjectName.reset();
    FExtensions.reset();
    FExtensionsError.reset();
    FKey.reset();
    FKeyCopy.reset();
    FLinkedPrivateKey.reset();
    FSignatureAlgorithm.reset();
    FSelfSignedState.store(-1);
}

// An encoding that is refused throws out of the inner block, so SaveToStorage is not reached for
// it.
void TScCertificate::SetRawData(std::span<const uint8_t> der) {
    {
        std::scoped_lock lock(FLock);
        SetRawDataLocked(der);
    }
    SaveToStorage();  // a listed item is written back (outside its lock)
}

// The caller holds FLock. The span must not point into FRawData, which is overwritten from it
// while it is still being read.
void TScCertificate::SetRawDataLocked(std::span<const uint8_t> der) {
    FreeData();
    FRawData.assign(der.begin(), der.end());
    // Filled locally and moved into FFields as the last step, so that a throw at any point in
    // between leaves the certificate not ready and not half described.
    TDecodedFields fields;
    // The tree checks the whole encoding and is gone when this returns: only where the
    // fields lie in the DER is kept.
    TScASN1Compiler tree;
    try {
        if (der.empty() || !tree.Parse(asn1_CERTIFICATE_DESC, der, TScASN1Mode::amDER)) {
            WrongContext();
        }
        TScLexemInfo& version = tree.GetLexem("Version");
        // An absent version means version 1, encoded as 0. The encoded number is one below the
        // version: 2 stands for version 3, and GetVersion adds the one back.
        const uint64_t number = version.IsNull() ? 0 : version.AsInteger();
        if (number > 2) {
            WrongContext();
        }
        // Unique identifiers came with version 2, extensions with version 3.
        TScLexemInfo& extensions = tree.GetLexem("Extensions");
        if ((number < 1 &&
             (!tree.GetLexem("IssuerUniqueID").IsNull() || !tree.GetLexem("SubjectUniqueID").IsNull())) ||
            (number < 2 && !extensions.IsNull())) {
            WrongContext();
        }
        CheckDERBooleans(*tree.GetRoot(), seWrongCertContext);

        // The whole certificate is the tree's data from its first octet (DER: nothing after).
        const uint8_t* base = tree.GetRoot()->EncodedDataRef().data();
        // Turns a span of the tree into an offset from the first octet of the certificate, which
        // is also the first octet of FRawData. With the outer header 30 82 03 10, TBSCertificate
        // begins after four octets and gets Offset 4. An empty span becomes {0, 0}, because its
        // pointer need not lie in the buffer and must not be subtracted.
        const auto at = [&](std::span<const uint8_t> octets) {
            return octets.empty() ? TFieldRef{} : TFieldRef{static_cast<size_t>(octets.data() - base), octets.size()};
        };
        const auto element = [&](std::string_view name) { return at(tree.GetLexem(name).EncodedDataRef()); };
        const auto content = [&](TScLexemInfo& node) { return at(node.ContentRef()); };
        // A validity time is a CHOICE of UTCTime and GeneralizedTime. The stored content has no
        // tag to tell them apart, so the type of the chosen element is kept beside it for
        // GetDateTime.
        TScLexemInfo& notBefore = tree.GetLexem("NotBefore").GetChoiceLexem();
        TScLexemInfo& notAfter = tree.GetLexem("NotAfter").GetChoiceLexem();
        fields.Version = static_cast<int>(number);
        fields.NotBeforeType = notBefore.DataType();
        fields.NotAfterType = notAfter.DataType();
        fields.TBSCertificate = element("TBSCertificate");
        fields.SerialNumber = content(tree.GetLexem("SerialNumber"));
        fields.Signature = element("Signature");
        fields.Issuer = element("Issuer");
        fields.NotBefore = content(notBefore);
        fields.NotAfter = content(notAfter);
        fields.Subject = element("Subject");
        fields.SubjectPublicKeyInfo = element("SubjectPublicKeyInfo");
        // The first "Algorithm" is the AlgorithmIdentifier, the second the OID within it.
        fields.PublicKeyAlgorithm =
            content(tree.GetLexem("SubjectPublicKeyInfo").Lexems("Algorithm").Lexems("Algorithm"));
        // When the list is absent the reference keeps Length 0, which GetExtensions takes as the
        // sign for an empty list.
        if (!extensions.IsNull()) {
            fields.Extensions = at(extensions.EncodedDataRef());
        }
        fields.SignatureAlgorithm = element("SignatureAlgorithm");
        fields.SignatureValue = content(tree.GetLexem("SignatureValue"));
    } catch (const EScError&) {
        // Whatever EScError the decoder raised, the caller sees the one code seWrongCertContext;
        // other exceptions, such as a failed allocation, pass through unchanged.
        WrongContext();
    }
    FFields = fields;
}

std::vector<uint8_t> TScCertificate::GetRawData() const {
    std::scoped_lock lock(FLock);
    return FRawData;
}

// Labels are tried in the order given, so with several kinds of block in data the order of labels
// decides and not the order in the text.
std::vector<uint8_t> ScDecodePemOrDer(std::span<const uint8_t> data,
                                      std::span<const std::string_view> labels) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    for (const std::string_view label : labels) {
        const std::string body = TScStorageItem::GetArmoredBody(text, label);
        // A block without a body counts as not found, and the next label is tried.
        if (body.empty()) {
            continue;
        }
        std::vector<uint8_t> base64;
        for (const char c : body) {
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
                base64.push_back(static_cast<uint8_t>(c));
            }
        }
        return TBase64::Decode(base64);
    }
    // No label matched, so the octets go on unchanged; text that was meant as PEM is then left for
    // the caller's DER parse to refuse.
    return std::vector<uint8_t>(data.begin(), data.end());
}

std::vector<uint8_t> ScEncodePem(std::span<const uint8_t> der, std::string_view label) {
    const std::vector<uint8_t> base64 = TBase64::Encode(der);
    std::string text = "-----BEGIN " + std::string(label) + "-----\n";
    // The last line takes what remains: 1000 octets of DER give 1336 base64 characters, that is 20
    // lines of 64 and one of 56. A length that is a multiple of 64 adds no empty line.
    for (size_t at = 0; at < base64.size(); at += PemLineLength) {
        const size_t count = std::min(PemLineLength, base64.size() - at);
        text.append(reinterpret_cast<const char*>(base64.data()) + at, count);
        text += '\n';
    }
    text += "-----END " + std::string(label) + "-----\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> ScReadFileBytes(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        throw EScError(seInvalidFileHandle);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void TScCertificate::ImportFrom(std::span<const uint8_t> data) {
    SetRawData(ScDecodePemOrDer(data, PemLabels));
}

void TScCertificate::ImportFromFile(const std::string& fileName) {
    ImportFrom(ScReadFileBytes(fileName));
}

std::vector<uint8_t> TScCertificate::ExportTo(TScCertificateEncoding encoding) const {
    std::scoped_lock lock(FLock);
    if (!FFields) {
        throw EScError(seCertificateNotReady);
    }
    return encoding == cfCER ? FRawData : ScEncodePem(FRawData, "CERTIFICATE");
}

void TScCertificate::ExportToFile(const std::string& fileName, TScCertificateEncoding encoding) const {
    // Taken before the file is opened, so that an empty certificate raises its error without
    // truncating an existing file.
    const std::vector<uint8_t> data = ExportTo(encoding);
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Also catches a file that could not be opened, since a write to such a stream fails.
    if (!out) {
        throw EScError(seInvalidFileHandle);
    }
}

// --- fields ---------------------------------------------------------------------------------

std::span<const uint8_t> TScCertificate::Field(TFieldRef TDecodedFields::*field) const {
    // Must come before FFields is dereferenced, which is undefined while it is empty. The span
    // returned views FRawData, so callers hold FLock while they use it and copy what has to
    // outlive the lock.
    CheckReady();
    const TFieldRef& ref = (*FFields).*field;
    return std::span<const uint8_t>(FRawData).subspan(ref.Offset, ref.Length);
}

int TScCertificate::GetVersion() const {
    std::scoped_lock lock(FLock);
    CheckReady();
    return FFields->Version + 1;
}

std::string TScCertificate::GetSerialNumber() const {
    std::scoped_lock lock(FLock);
    // The content octets are shown as they stand, with a leading sign octet: 00 8F gives "008F",
    // not "8F".
    std::string text = BytesToHex(Field(&TDecodedFields::SerialNumber));
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

TDateTime TScCertificate::GetNotBefore() const {
    std::scoped_lock lock(FLock);
    // Field makes the ready check, so this line has to stay ahead of the direct use of FFields
    // below.
    const auto content = Field(&TDecodedFields::NotBefore);
    return TScASN1Reader::GetDateTime(FFields->NotBeforeType, content);
}

TDateTime TScCertificate::GetNotAfter() const {
    std::scoped_lock lock(FLock);
    const auto content = Field(&TDecodedFields::NotAfter);
    return TScASN1Reader::GetDateTime(FFields->NotAfterType, content);
}

// The reference is used after the lock is released and stays valid until FreeData drops the name.
// FreeData also resets FFields, so a cached name needs no ready check of its own.
const TScDistinguishedName& TScCertificate::LazyName(std::unique_ptr<TScDistinguishedName>& name,
                                                     TFieldRef TDecodedFields::*field) const {
    std::scoped_lock lock(FLock);
    if (!name) {
        // Decoded into a local first: if Decode throws, the cache stays empty and the next call
        // tries again, where a half-filled name would otherwise be handed out.
        auto decoded = std::make_unique<TScDistinguishedName>();
        decoded->Decode(Field(field));
        name = std::move(decoded);
    }
    return *name;
}

const TScDistinguishedName& TScCertificate::GetIssuerName() const {
    return LazyName(FIssuerName, &TDecodedFields::Issuer);
}

const TScDistinguishedName& TScCertificate::GetSubjectName() const {
    return LazyName(FSubjectName, &TDecodedFields::Subject);
}

std::string TScCertificate::GetIssuer() const {
    return GetDisplayName(GetIssuerName());
}

std::string TScCertificate::GetSubject() const {
    return GetDisplayName(GetSubjectName());
}

std::string TScCertificate::GetDisplayName(const TScDistinguishedName& name) {
    if (name.GetCount() == 0) {
        return {};
    }
    for (const std::string_view oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
        const int index = name.IndexOf(oid);
        if (index >= 0) {
            return name.GetValueByIndex(static_cast<size_t>(index));
        }
    }
    // Reached by a name with none of the four attributes, for example one that holds only a
    // country. Index 0 exists because the empty name returned above.
    return name.GetValueByIndex(0);
}

// Decodes the inner identifier, the one covered by the signature. The outer one is not decoded;
// AlgorithmFits compares the two encodings octet by octet instead.
const TScSignatureAlgorithmIdentifier& TScCertificate::GetSignatureAlgorithm() const {
    std::scoped_lock lock(FLock);
    if (!FSignatureAlgorithm) {
        TScASN1Compiler tree;
        if (!tree.ParseTree(AlgorithmIdentifierTemplate(), Field(&TDecodedFields::Signature), TScASN1Mode::amDER)) {
            WrongContext();  // it decoded as part of the certificate
        }
        auto algorithm = std::make_unique<TScSignatureAlgorithmIdentifier>();
        algorithm->Decode(tree.GetLexem("Identifier"));
        FSignatureAlgorithm = std::move(algorithm);
    }
    return *FSignatureAlgorithm;
}

std::vector<uint8_t> TScCertificate::GetSignature() const {
    std::scoped_lock lock(FLock);
    // For the content 00 AB CD the signature is AB CD. The test for empty content keeps begin() +
    // 1 from passing the end.
    const auto content = Field(&TDecodedFields::SignatureValue);
    // A BIT STRING: the octets after the unused-bits octet.
    return content.empty() ? std::vector<uint8_t>() : std::vector<uint8_t>(content.begin() + 1, content.end());
}

const TScExtensions& TScCertificate::GetExtensions() const {
    std::scoped_lock lock(FLock);
    CheckReady();
    TScASN1Compiler tree;  // the list's tree, for its first decode only
    // The tree is declared outside the lambda because the lambda returns a reference to its root,
    // which must still exist while the list is decoded from it.
    return DecodeExtensionsOnce(FExtensions, FExtensionsError, [&]() -> TScLexemInfo& {
        const auto der = Field(&TDecodedFields::Extensions);
        if (der.empty()) {
            tree.Parse(asn1_EXTENSIONS_DESC);  // absent: a null list, which decodes empty
        } else if (!tree.Parse(asn1_EXTENSIONS_DESC, der, TScASN1Mode::amDER)) {
            throw EScError(seWrongExtensionData);  // it decoded as part of the certificate
        }
        return *tree.GetRoot();
    });
}

// An empty string means that the extension is absent; a list that does not decode raises its error
// from GetExtensions.
std::string TScCertificate::GetSubjectKeyIdentifier() const {
    const auto* extension = GetExtensions().FindExtension<TScCertSubjectKeyIdExtension>();
    return extension != nullptr ? extension->KeyIdentifier() : std::string();
}

TScKeyFamily TScCertificate::GetKeyFamily() const {
    std::scoped_lock lock(FLock);
    return KeyFamilyOfOID(TScASN1Reader::GetOID(Field(&TDecodedFields::PublicKeyAlgorithm)));
}

// Called by GetKey under FLock, which the spans passed to the key rely on.
void TScCertificate::ImportSubjectKey(TScKey& key) const {
    switch (GetKeyFamily()) {
        case TScKeyFamily::kyRSA:
            key.ImportKeyData(Field(&TDecodedFields::SubjectPublicKeyInfo), kefOpenSSL, aaRSA, true);
            break;
        case TScKeyFamily::kyDSA:
            key.ImportKeyData(Field(&TDecodedFields::SubjectPublicKeyInfo), kefOpenSSL, aaDSA, true);
            break;
        case TScKeyFamily::kyEC:
        case TScKeyFamily::kyEd25519:
        case TScKeyFamily::kyX25519:
            // The key reads the SubjectPublicKeyInfo whole: the curve comes with its parameters.
            key.ImportFrom(Field(&TDecodedFields::SubjectPublicKeyInfo));
            break;
        default:
            throw EScError(seInvalidPublicKeyAlgorithm);
    }
}

std::shared_ptr<TScKey> TScCertificate::GetKey() const {
    std::scoped_lock lock(FLock);
    if (FKey && FKey->GetReady()) {
        return FKey;
    }
    // A key that was emptied is dropped with its copy; both are made again.
    if (FKey) {
        FKey->RemoveLinkedItem(*this);
    }
    FKey.reset();
    FKeyCopy.reset();
    // The key and its copy are built in locals and stored only when both are complete. If the
    // import or a copy throws, FKey stays null, FLinkedPrivateKey is still held, and the next call
    // starts again.
    auto key = TScKey::Create();
    if (FLinkedPrivateKey) {
        // The certificate's own copy of the shared key, which thus never changes.
        key->Assign(*FLinkedPrivateKey);
    } else {
        ImportSubjectKey(*key);
    }
    // A certificate that is not shared-owned (made on the stack) has no one to link.
    if (auto self = std::const_pointer_cast<TScStorageItem>(weak_from_this().lock())) {
        // Linked only once the key has its data. The link lets SaveToStorage on the key reach
        // KeyChanged, which returns at once as long as FKey or FKeyCopy is null.
        key->AddLinkedItem(self);
    }
    // A separate object, since callers can change FKey through the pointer they receive;
    // KeyChanged compares with this copy and restores from it.
    auto copy = TScKey::Create();
    copy->Assign(*key);
    FKey = std::move(key);
    FKeyCopy = std::move(copy);
    FLinkedPrivateKey.reset();  // FKey holds it now
    return FKey;
}

void TScCertificate::LinkPrivateKey(std::shared_ptr<const TScKey> key) {
    if (key == nullptr || !key->GetIsPrivate()) {
        throw EScError(seCertKeyCannotBeChanged);
    }
    const std::vector<uint8_t> keyInfo = key->ExportPublicKeyInfo();
    {
        std::scoped_lock lock(FLock);
        // The same SubjectPublicKeyInfo octets: the key's public part is the certificate's.
        if (!(FKey && FKey->GetReady()) &&
            std::ranges::equal(keyInfo, Field(&TDecodedFields::SubjectPublicKeyInfo))) {
            // Only the reference is stored; GetKey builds the certificate's own key from it later,
            // and HasPrivateKeyLocked already answers true.
            FLinkedPrivateKey = std::move(key);
            return;
        }
    }
    // A subject key handed out already, or a public key written otherwise than the key writes
    // it (explicit curve parameters): the key is assigned into the certificate's own key,
    // which checks it (KeyChanged).
    const std::shared_ptr<TScKey> own = GetKey();
    // Compared before the assignment, so a key of another pair never enters the certificate's key,
    // not even for a moment.
    if (!own->IsEqual(*key)) {
        throw EScError(seCertKeyCannotBeChanged);
    }
    // Assign alone does not tell the certificate. SaveToStorage leads to KeyChanged, which accepts
    // the key because the pair is the same and takes the private part into FKeyCopy.
    own->Assign(*key);
    own->SaveToStorage();
}

void TScCertificate::KeyChanged() {
    std::scoped_lock lock(FLock);
    // Without both objects there is no accepted state to compare with or to go back to.
    if (!FKey || !FKeyCopy) {
        return;
    }
    try {
        // The certificate's own pair only, and with its private part: a public key or a key
        // of another pair would silently stand for a subject it does not belong to.
        if (!FKey->GetIsPrivate() || !FKey->IsEqual(*FKeyCopy)) {
            // Thrown inside the try on purpose, so that a refusal and a failure of IsEqual or
            // Assign go through the same undo below. For example, a public key assigned over an
            // attached private one is refused, and FKey gets the private one back.
            throw EScError(seCertKeyCannotBeChanged);
        }
        // Needed once, when the private part first arrives. Later accepted keys are of the same
        // pair, so the copy already holds what an undo needs.
        if (!FKeyCopy->GetIsPrivate()) {
            FKeyCopy->Assign(*FKey);
        }
    } catch (const std::exception&) {
        FKey->Assign(*FKeyCopy);  // undo, then report the refusal
        throw;
    }
}

// GetKey releases FLock before it returns, so the key operation here and in the methods below runs
// without the certificate's lock, and the shared pointer keeps the key alive until it ends.
std::vector<uint8_t> TScCertificate::Sign(std::span<const uint8_t> data, TScHashAlgorithm hash,
                                          TScPaddingMode padding, const TScPSSParams* pss) const {
    return GetKey()->Sign(data, hash, padding, pss, sfDER);
}

std::vector<uint8_t> TScCertificate::SignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                              TScPaddingMode padding, const TScPSSParams* pss) const {
    return GetKey()->SignHash(digest, hash, padding, pss, sfDER);
}

bool TScCertificate::VerifySign(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                                TScHashAlgorithm hash, TScPaddingMode padding,
                                const TScPSSParams* pss) const {
    return GetKey()->VerifySign(data, signature, hash, padding, pss, sfDER);
}

bool TScCertificate::VerifyHashSign(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                                    TScHashAlgorithm hash, TScPaddingMode padding,
                                    const TScPSSParams* pss) const {
    return GetKey()->VerifyHashSign(digest, signature, hash, padding, pss, sfDER);
}

std::vector<uint8_t> TScCertificate::Encrypt(std::span<const uint8_t> data) const {
    return GetKey()->Encrypt(data, pmPKCS2);
}

TSecureBytes TScCertificate::Decrypt(std::span<const uint8_t> data) const {
    return GetKey()->Decrypt(data, pmPKCS2);
}

bool TScCertificate::GetIsSelfIssued() const {
    return GetIssuerName().Equals(GetSubjectName());
}

bool TScCertificate::GetIsSelfSigned() const {
    // Stands outside the try, so an error of the ready check reaches the caller and is not stored
    // as "not self-signed".
    CheckReady();
    int state = FSelfSignedState.load();
    if (state < 0) {
        try {
            // The names are compared first, so no key is built for a certificate issued under
            // another name. No lock is held across the check: two threads may both compute the
            // state, and each stores its own result. A stored 0 or 1 holds until FreeData sets -1.
            state = GetIsSelfIssued() && VerifySignature(*this) ? 1 : 0;
        } catch (...) {
            state = 0;  // a key that cannot be built, a broken field: not self-signed
        }
        FSelfSignedState.store(state);
    }
    return state == 1;
}

// Returns a copy, as do the DER getters below, because a span into FRawData would dangle once
// another encoding is set.
std::vector<uint8_t> TScCertificate::GetSubjectPublicKeyInfoDER() const {
    std::scoped_lock lock(FLock);
    const auto der = Field(&TDecodedFields::SubjectPublicKeyInfo);
    return {der.begin(), der.end()};
}

bool TScCertificate::HasPrivateKeyLocked() const {
    // A ready FKey decides alone. A key that was emptied does not count, because GetKey would
    // replace it.
    if (FKey && FKey->GetReady()) {
        return FKey->GetIsPrivate();
    }
    return FLinkedPrivateKey != nullptr;  // what GetKey would make the key of
}

bool TScCertificate::GetHasPrivateKey() const {
    std::scoped_lock lock(FLock);
    return HasPrivateKeyLocked();
}

std::vector<uint8_t> TScCertificate::GetOuterSignatureAlgorithmDER() const {
    std::scoped_lock lock(FLock);
    const auto der = Field(&TDecodedFields::SignatureAlgorithm);
    return {der.begin(), der.end()};
}

std::vector<uint8_t> TScCertificate::GetTBSSignatureAlgorithmDER() const {
    std::scoped_lock lock(FLock);
    const auto der = Field(&TDecodedFields::Signature);
    return {der.begin(), der.end()};
}

std::vector<uint8_t> TScCertificate::GetTBSData() const {
    std::scoped_lock lock(FLock);
    const auto der = Field(&TDecodedFields::TBSCertificate);
    return {der.begin(), der.end()};
}

// A static check on encodings and families that builds no key. It returns false on the first
// mismatch, before any parameters are looked at.
bool TScCertificate::AlgorithmFits(const TScSignatureAlgorithmIdentifier& algorithm,
                                   std::span<const uint8_t> outerDER, std::span<const uint8_t> innerDER,
                                   TScKeyFamily issuerKeyFamily) {
    // With both end iterators given, std::equal also compares the lengths, so a shorter encoding
    // that is a prefix of the other does not pass.
    if (!std::equal(outerDER.begin(), outerDER.end(), innerDER.begin(), innerDER.end())) {
        return false;
    }
    const std::string& oid = algorithm.Algorithm().Value();
    const TScKeyFamily family = SignatureFamily(oid);
    // For example, 1.2.840.113549.1.1.11 gives kyRSA and is refused for an issuer with an EC key.
    // The test for kyUnknown is needed as well, or an unknown algorithm would match an unknown
    // key.
    if (family == TScKeyFamily::kyUnknown || family != issuerKeyFamily) {
        return false;
    }
    const std::vector<uint8_t>& parameters = algorithm.Parameters();
    // Must precede the general RSA branch: the PSS OID is in the same family, but that branch
    // would refuse its parameters. Here they have to be present, although PSS defines defaults for
    // absent ones.
    if (oid == OID_RSA_PSS) {
        const TScPSSParams& pss = algorithm.PSSParams();
        return !parameters.empty() && IsStrongDigest(pss.HashAlgorithm) && pss.MGFAlgorithm == OID_MGF1 &&
               IsStrongDigest(pss.MGFHashAlgorithm) && pss.SaltLength >= 0 && pss.TrailerField <= 1;
    }
    if (family == TScKeyFamily::kyRSA) {
        // PKCS#1 v1.5: NULL parameters (RFC 4055), absent ones accepted as openssl does.
        return parameters.empty() ||
               (parameters.size() == 2 && parameters[0] == 0x05 && parameters[1] == 0x00);
    }
    return parameters.empty();  // DSA, ECDSA and Ed25519 take no parameters
}

bool TScCertificate::VerifySignedData(const TScCertificate& issuer,
                                      const TScSignatureAlgorithmIdentifier& algorithm,
                                      std::span<const uint8_t> outerDER, std::span<const uint8_t> innerDER,
                                      std::span<const uint8_t> signedData,
                                      std::span<const uint8_t> signature) {
    // GetKeyFamily reads only the OID, so a mismatch ends here before the issuer's key is built.
    if (!AlgorithmFits(algorithm, outerDER, innerDER, issuer.GetKeyFamily())) {
        return false;
    }
    // The PSS parameters go with the call; the issuer's key never changes.
    const bool pss = algorithm.PaddingMode() == pmPSS;
    // The PSS OID names no hash, so it comes from the parameters; for other algorithms the
    // identifier supplies it.
    const TScHashAlgorithm hash = pss ? algorithm.PSSParams().HashAlgorithm : algorithm.HashAlgorithm();
    const std::shared_ptr<TScKey> key = issuer.GetKey();
    return key->VerifySign(signedData, signature, hash, algorithm.PaddingMode(),
                           pss ? &algorithm.PSSParams() : nullptr, sfDER);
}

bool TScCertificate::SignatureAlgorithmFits(TScKeyFamily issuerKeyFamily) const {
    return AlgorithmFits(GetSignatureAlgorithm(), GetOuterSignatureAlgorithmDER(),
                         GetTBSSignatureAlgorithmDER(), issuerKeyFamily);
}

// Each getter takes and releases this certificate's lock before the issuer's is taken, so this
// method never holds both at once, and two certificates checked against each other do not deadlock
// here. Passing the certificate itself as issuer is how GetIsSelfSigned uses it.
bool TScCertificate::VerifySignature(const TScCertificate& issuer) const {
    return VerifySignedData(issuer, GetSignatureAlgorithm(), GetOuterSignatureAlgorithmDER(),
                            GetTBSSignatureAlgorithmDER(), GetTBSData(), GetSignature());
}

// The digest covers the whole encoding with its signature, not just the signed part that
// GetTBSData returns.
std::vector<uint8_t> TScCertificate::GetFingerprint(TScHashAlgorithm hash) const {
    std::scoped_lock lock(FLock);
    CheckReady();
    return ComputeDigest(hash, FRawData);
}

std::string TScCertificate::GetFingerprintText(TScHashAlgorithm hash) const {
    return BytesToHex(GetFingerprint(hash), ":");
}

// --- storage item ---------------------------------------------------------------------------

void TScCertificate::InternalAssign(const TScStorageItem& source) {
    // The cast is unchecked, so source has to be a TScCertificate.
    const auto& other = static_cast<const TScCertificate&>(source);
    if (other.FFields) {
        // Parses the octets again and through FreeData drops this certificate's caches, key and
        // handle. The source's key is not taken over, so a private key attached there does not
        // come along.
        SetRawDataLocked(other.FRawData);
    } else {
        FRawData = other.FRawData;
    }
}

// Two certificates without decoded data are unequal, even to each other, because both must have
// FFields.
bool TScCertificate::InternalIsEqual(const TScStorageItem& other) const {
    const auto& certificate = static_cast<const TScCertificate&>(other);
    // The same encoding, and a private key attached to both or to neither.
    return FFields && certificate.FFields && FRawData == certificate.FRawData &&
           HasPrivateKeyLocked() == certificate.HasPrivateKeyLocked();
}

std::shared_ptr<TScCertificate> TScCertificateList::FindCertificateBySubject(
    const TScDistinguishedName& name) const {
    // Each item is made and loaded as the walk reaches it, and read outside the list lock.
    // One that does not load or read is passed over; only the list's end stops the walk
    // (the count is read again at each step: the list may change meanwhile).
    for (size_t i = 0; i < GetCount(); ++i) {
        std::shared_ptr<TScCertificate> certificate;
        try {
            certificate = GetCertificate(i);
            // GetSubjectName caches the decoded name in the item, so a later search over the same
            // loaded items compares without decoding again.
            if (certificate && certificate->GetReady() && certificate->GetSubjectName().Equals(name)) {
                return certificate;
            }
        } catch (const std::exception&) {
            // If the list shrank after the count was read and GetCertificate throws for the index,
            // this goes back to the count test, which then ends the walk.
            continue;
        }
    }
    return nullptr;
}

}  // namespace halvik
