/*
 * Decodes an X.509 revocation list and answers whether a certificate is listed, whether the list
 * covers it and whether an issuer signed it. SetRawDataLocked parses only the outer structure; the
 * extensions, the entries and the issuer and serial index are built on first use and kept until
 * FreeData. IsRevoked reads the index, and the index draws on GetRevokedCertificates and
 * GetExtensions. FLock guards this shared state, and methods holding it call others that lock it
 * again, so it has to be a recursive mutex. IsRevoked checks neither scope nor signature, so a
 * caller needs MatchesDistributionPoint and CheckIssuer as well.
 */
#include "security/x509/ScCRL.h"

#include <typeinfo>

#include "base/CRFunctions.h"
#include "security/asn1/ScASN1Compiler.h"

namespace halvik {

namespace {

// Single exit for a list that is malformed or breaks the version rules, so that callers see one
// error code whichever check failed.
[[noreturn]] void WrongCRLContext() {
    throw EScError(seWrongCRLContext);
}

// Both labels are offered to the decoder on import, while ExportTo writes only the first.
constexpr std::string_view CRLPemLabels[] = {"X509 CRL", "CRL"};

// The CRL extensions whose critical form the revocation check evaluates.
bool IsKnownCriticalCRLExtension(const TScCertificateExtension& extension) {
    // typeid on a reference yields the dynamic type, and the comparison is exact: a class derived
    // from one of these would not count as known. A new type belongs in this list only once the
    // revocation check honours its meaning, because listing it lets a critical extension pass.
    const std::type_info& type = typeid(extension);
    return type == typeid(TScCRLNumberExtension) || type == typeid(TScCRLDeltaIndicatorExtension) ||
           type == typeid(TScCRLIssuingDistributionPointExtension) ||
           type == typeid(TScCertAuthorityKeyIdExtension);
}

// The same exact-type test for extensions of a single entry. The certificate issuer belongs here
// because GetIndex acts on it, and the reason code because IsRevoked reports it.
bool IsKnownCriticalEntryExtension(const TScCertificateExtension& extension) {
    const std::type_info& type = typeid(extension);
    return type == typeid(TScCRLReasonCodeExtension) || type == typeid(TScCRLInvalidityDateExtension) ||
           type == typeid(TScCRLCertificateIssuerExtension);
}

// Non-critical extensions are passed over even when unknown, as X.509 lets a reader ignore them.
// The predicate is a parameter so that one loop serves both the list's extensions and those of an
// entry; an empty set gives false.
bool HasUncheckedCritical(const TScExtensions& extensions, bool (*known)(const TScCertificateExtension&)) {
    for (size_t i = 0; i < extensions.GetCount(); ++i) {
        const TScCertificateExtension& extension = extensions.GetExtension(i);
        if (extension.Critical() && !known(extension)) {
            return true;
        }
    }
    return false;
}

// Compares identifiers held as text, where "0aff" and "0AFF" mean the same bytes. The casts to
// unsigned char are needed because std::tolower is undefined for negative values other than EOF.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool SameIssuingPoint(const TScCRLIssuingDistributionPointExtension* a,
                      const TScCRLIssuingDistributionPointExtension* b) {
    // With at least one side absent, comparing the pointers gives true only when both are null:
    // two lists without the extension have the same scope, but a list with it never equals one
    // without.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->DistributionPoint().Equals(b->DistributionPoint()) &&
           a->Point().HasRelativeName == b->Point().HasRelativeName &&
           a->Point().RelativeName.Equals(b->Point().RelativeName) &&
           a->HasOnlySomeReasons() == b->HasOnlySomeReasons() &&
           a->OnlySomeReasons() == b->OnlySomeReasons() && a->IndirectCRL() == b->IndirectCRL() &&
           a->OnlyContainsUserCerts() == b->OnlyContainsUserCerts() &&
           a->OnlyContainsCACerts() == b->OnlyContainsCACerts() &&
           a->OnlyContainsAttributeCerts() == b->OnlyContainsAttributeCerts();
}

bool SameAuthorityKey(const TScCertAuthorityKeyIdExtension* a, const TScCertAuthorityKeyIdExtension* b) {
    // As with the issuing point, both absent counts as equal and one absent as different.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return SameText(a->KeyIdentifier(), b->KeyIdentifier()) &&
           SameText(a->CertSerialNumber(), b->CertSerialNumber()) && a->CertIssuer().Equals(b->CertIssuer());
}

// A certificate without basic constraints counts as an end-entity certificate, which decides how
// the user-only and CA-only scopes apply to it.
bool IsCA(const TScCertificate& certificate) {
    const auto* constraints = certificate.GetExtensions().FindExtension<TScCertBasicConstraintsExtension>();
    return constraints != nullptr && constraints->CA();
}

}  // namespace

// Entries by effective certificate issuer, then serial number.
struct TScCRL::TIndex {
    // Issuers are told apart by the name's Equals and so are searched in turn, while the serials
    // under each are hashed. Keys are upper-case hex, as GetRevokedCertificates writes them.
    struct TIssuer {
        TScDistinguishedName Name;
        std::unordered_map<std::string, TScCRLReason> Serials;
    };
    std::vector<TIssuer> Issuers;  // [0] is the CRL's own issuer
    // Set when any entry has a critical extension outside the known ones. It is kept for the whole
    // list, so one such entry makes MatchesDistributionPoint refuse the list for every
    // certificate.
    bool UncheckedCriticalEntry = false;
};

std::shared_ptr<TScCRL> TScCRL::Create() {
    return std::make_shared<TScCRL>();
}

TScCRL::TScCRL() = default;

TScCRL::~TScCRL() = default;

// --- encoding -------------------------------------------------------------------------------

void TScCRL::FreeData() {
    // Drops everything derived from the bytes, including remembered errors and signature answers,
    // which would otherwise be reported for the next list. FRawData stays, and references handed
    // out earlier by the getters become invalid here.
    FTree.reset();
    FIssuerName.reset();
    FSignatureAlgorithm.reset();
    FExtensions.reset();
    FExtensionsError.reset();
    FEntries.reset();
    FIndex.reset();
    FEntriesError.reset();
    FVerified.clear();
}

void TScCRL::SetRawData(std::span<const uint8_t> der) {
    {
        // The lock covers only the decoding. If that throws, SaveToStorage is not reached, so a
        // refused list is not written back.
        std::scoped_lock lock(FLock);
        SetRawDataLocked(der);
    }
    SaveToStorage();  // a listed item is written back (outside its lock)
}

// The caller holds FLock. The old state is dropped first and the new members are set last, so
// after a failure FRawData holds the refused bytes but FTree is null and the field getters report
// the list as not ready.
void TScCRL::SetRawDataLocked(std::span<const uint8_t> der) {
    FreeData();
    FRawData.assign(der.begin(), der.end());
    auto tree = std::make_unique<TScASN1Compiler>();
    auto issuer = std::make_unique<TScDistinguishedName>();
    try {
        if (der.empty() || !tree->Parse(asn1_PARTIAL_CERTIFICATE_LIST_DESC, der, TScASN1Mode::amDER)) {
            WrongCRLContext();
        }
        // Without entries the partial template's ANY takes the [0] extensions: such a list
        // is small, so it is decoded whole.
        TScLexemInfo& entries = tree->GetLexem("RevokedCertificates");
        // 0x30 is the SEQUENCE tag that opens a list of entries, whereas the [0] extensions begin
        // with 0xA0. The second parse replaces the tree's content, so the nodes used below are
        // looked up after it.
        if (!entries.IsNull() && entries.EncodedData().at(0) != 0x30 &&
            !tree->Parse(asn1_CERTIFICATE_LIST_DESC, der, TScASN1Mode::amDER)) {
            WrongCRLContext();
        }
        // A version, when present, is v2 (1); extensions came with v2.
        TScLexemInfo& version = tree->GetLexem("Version");
        if ((!version.IsNull() && version.AsInteger() != 1) ||
            (version.IsNull() && !tree->GetLexem("CrlExtensions").IsNull())) {
            WrongCRLContext();
        }
        CheckDERBooleans(*tree->GetRoot(), seWrongCRLContext);
        issuer->DecodeNode(&tree->GetLexem("Issuer"));
    } catch (const EScError&) {
        // Whatever code the parser or the name decoder raised becomes the one for a wrong list.
        WrongCRLContext();
    }
    // Decoded outside the try block so that its own error code reaches the caller unchanged. The
    // members are still unset at this point, so such a list is left not ready.
    auto algorithm = std::make_unique<TScSignatureAlgorithmIdentifier>();
    algorithm->Decode(tree->GetLexem("SignatureAlgorithm"));  // seUnknownHashAlgorithm passes on
    FTree = std::move(tree);
    FIssuerName = std::move(issuer);
    FSignatureAlgorithm = std::move(algorithm);
}

std::vector<uint8_t> TScCRL::GetRawData() const {
    std::scoped_lock lock(FLock);
    return FRawData;
}

void TScCRL::ImportFrom(std::span<const uint8_t> data) {
    SetRawData(ScDecodePemOrDer(data, CRLPemLabels));
}

void TScCRL::ImportFromFile(const std::string& fileName) {
    ImportFrom(ScReadFileBytes(fileName));
}

std::vector<uint8_t> TScCRL::ExportTo(TScCertificateEncoding encoding) const {
    std::scoped_lock lock(FLock);
    // FRawData alone does not prove a usable list, since a refused one leaves its bytes there; the
    // tree does.
    if (!FTree) {
        throw EScError(seCRLNotReady);
    }
    return encoding == cfCER ? FRawData : ScEncodePem(FRawData, "X509 CRL");
}

// --- fields ---------------------------------------------------------------------------------

TScLexemInfo& TScCRL::Node(std::string_view name) const {
    // Callers hold FLock, and the returned node belongs to FTree, so they take what they need from
    // it before releasing the lock.
    CheckReady();
    return FTree->GetLexem(name);
}

int TScCRL::GetVersion() const {
    std::scoped_lock lock(FLock);
    TScLexemInfo& version = Node("Version");
    // The encoded number is one below the version: an absent field gives 1 and an encoded 1 gives
    // 2.
    return version.IsNull() ? 1 : static_cast<int>(version.AsInteger()) + 1;
}

const TScDistinguishedName& TScCRL::GetIssuerName() const {
    std::scoped_lock lock(FLock);
    CheckReady();
    // The reference outlives the lock and is valid only until the list's data is replaced.
    return *FIssuerName;
}

std::string TScCRL::GetIssuer() const {
    return TScCertificate::GetDisplayName(GetIssuerName());
}

const TScSignatureAlgorithmIdentifier& TScCRL::GetSignatureAlgorithm() const {
    std::scoped_lock lock(FLock);
    CheckReady();
    return *FSignatureAlgorithm;
}

std::vector<uint8_t> TScCRL::GetSignature() const {
    std::scoped_lock lock(FLock);
    return Node("SignatureValue").AsBytes();
}

TDateTime TScCRL::GetThisUpdate() const {
    std::scoped_lock lock(FLock);
    // The time is a CHOICE between UTCTime and GeneralizedTime, so the chosen alternative has to
    // be taken before it is converted.
    return Node("ThisUpdate").GetChoiceLexem().AsDateTime();
}

bool TScCRL::HasNextUpdate() const {
    std::scoped_lock lock(FLock);
    return !Node("NextUpdate").IsNull();
}

TDateTime TScCRL::GetNextUpdate() const {
    std::scoped_lock lock(FLock);
    TScLexemInfo& next = Node("NextUpdate");
    // Zero stands for an absent field, so HasNextUpdate must be asked before the result is
    // compared with a clock; otherwise such a list looks long expired.
    return next.IsNull() ? 0 : next.GetChoiceLexem().AsDateTime();
}

const TScExtensions& TScCRL::GetExtensions() const {
    std::scoped_lock lock(FLock);
    CheckReady();
    // Loading the list does not decode its extensions, so a fault in them shows up here rather
    // than in SetRawData.
    return DecodeExtensionsOnce(FExtensions, FExtensionsError,
                                [this]() -> TScLexemInfo& { return Node("CrlExtensions"); });
}

const std::vector<TScRevokedCertificate>& TScCRL::GetRevokedCertificates() const {
    std::scoped_lock lock(FLock);
    CheckReady();
    // A failed decoding is remembered and thrown again, so a broken list is not parsed anew on
    // each question. A clone is thrown so that the stored error stays intact.
    if (FEntriesError) {
        throw FEntriesError->Clone();
    }
    if (FEntries) {
        return *FEntries;
    }
    auto entries = std::make_unique<std::vector<TScRevokedCertificate>>();
    try {
        const bool version2 = !Node("Version").IsNull();
        TScASN1Compiler full;
        // The tree from loading may hold the entries as one undivided value, so the raw bytes are
        // parsed again with the full template. This tree is local and is freed once the entries
        // have been copied out.
        if (!full.Parse(asn1_CERTIFICATE_LIST_DESC, FRawData, TScASN1Mode::amDER)) {
            WrongCRLContext();
        }
        TScLexemInfo& list = full.GetLexem("RevokedCertificates");
        // An empty SEQUENCE OF is not DER (RFC 5280 5.1.2.6: absent when there are none).
        if (!list.IsNull() && list.GetItemCount() == 0) {
            WrongCRLContext();
        }
        const size_t count = list.IsNull() ? 0 : list.GetItemCount();
        entries->reserve(count);
        // One empty set is shared by all entries without extensions. It also keeps Extensions
        // non-null, which GetIndex relies on when it dereferences it.
        const auto none = std::make_shared<const TScExtensions>();
        for (size_t i = 0; i < count; ++i) {
            TScLexemInfo& item = list.GetItem(i);
            TScRevokedCertificate entry;
            // The key is made from the content bytes of the INTEGER, without tag and length and
            // with any leading zero byte kept: the bytes 00 AB become "00AB". IsRevoked finds an
            // entry only if the certificate's serial is written in the same form.
            entry.SerialNumber = BytesToHex(item.Lexems("UserCertificate").ContentRef());
            for (char& c : entry.SerialNumber) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            entry.RevocationDate = item.Lexems("RevocationDate").GetChoiceLexem().AsDateTime();
            TScLexemInfo& pending = item.Lexems("CrlEntryExtensions");
            if (pending.IsNull()) {
                entry.Extensions = none;
            } else {
                if (!version2) {
                    WrongCRLContext();  // entry extensions came with v2
                }
                TScASN1Compiler compiler;
                bool decoded = false;
                // A parser exception leaves decoded false, so it ends in the same
                // seWrongExtensionData as a plain refusal.
                try {
                    decoded = compiler.Parse(asn1_EXTENSIONS_DESC, pending.EncodedData(), TScASN1Mode::amDER);
                } catch (const EScError&) {
                }
                if (!decoded || compiler.GetRoot() == nullptr) {
                    throw EScError(seWrongExtensionData);
                }
                auto extensions = std::make_shared<TScExtensions>();
                extensions->Decode(*compiler.GetRoot());
                entry.Extensions = std::move(extensions);
            }
            entries->push_back(std::move(entry));
        }
    } catch (const EScError& e) {
        // Extension and conversion errors keep their code and any other becomes seWrongCRLContext.
        // Only EScError is remembered, so after something like a failed allocation the next call
        // tries again.
        FEntriesError = e.ErrorCode() == seWrongExtensionData || e.ErrorCode() == seCannotConvert
                            ? e.Clone()
                            : EScError(seWrongCRLContext);
        throw FEntriesError->Clone();
    }
    // Published only after the last entry has decoded, so a partly read list is never visible.
    FEntries = std::move(entries);
    return *FEntries;
}

const TScCRL::TIndex& TScCRL::GetIndex() const {
    std::scoped_lock lock(FLock);
    if (FIndex) {
        return *FIndex;
    }
    // This call must come first: it throws when no list is loaded, which makes the later use of
    // FIssuerName valid.
    const std::vector<TScRevokedCertificate>& entries = GetRevokedCertificates();
    const auto* idp = GetExtensions().FindExtension<TScCRLIssuingDistributionPointExtension>();
    const bool indirect = idp != nullptr && idp->IndirectCRL();
    auto index = std::make_unique<TIndex>();
    index->Issuers.push_back({*FIssuerName, {}});
    // Marks entries whose certificate issuer has no directory name. It is distinct from 0, which
    // is the list's own issuer.
    constexpr size_t NoIssuer = static_cast<size_t>(-1);
    // Carries over from entry to entry. In an indirect list of X with entry 1 plain, 2 naming Y, 3
    // plain and 4 naming X, serials 1 and 4 go under Issuers[0] and serials 2 and 3 under
    // Issuers[1]. In a list that is not indirect it stays 0.
    size_t current = 0;
    for (const TScRevokedCertificate& entry : entries) {
        const TScExtensions& extensions = *entry.Extensions;
        index->UncheckedCriticalEntry =
            index->UncheckedCriticalEntry || HasUncheckedCritical(extensions, IsKnownCriticalEntryExtension);
        // RFC 5280 5.3.3: in an indirect CRL a certificate issuer entry names the CA of this
        // entry and the following ones. Its directory name is the key; entries under one
        // without a directory name match no certificate.
        if (const auto* issuer = extensions.FindExtension<TScCRLCertificateIssuerExtension>();
            indirect && issuer) {
            const TScGeneralName* directory =
                issuer->CertificateIssuer().FindByKind(TScGeneralNameKind::gnDirectoryName);
            current = NoIssuer;
            if (directory != nullptr) {
                // The size serves as "not found" and is also the position the new issuer gets when
                // it is appended. Reusing an existing slot keeps all serials of one issuer in one
                // map.
                current = index->Issuers.size();
                for (size_t i = 0; i < index->Issuers.size(); ++i) {
                    if (index->Issuers[i].Name.Equals(directory->DirectoryName())) {
                        current = i;
                        break;
                    }
                }
                if (current == index->Issuers.size()) {
                    index->Issuers.push_back({directory->DirectoryName(), {}});
                }
            }
        }
        // The entry is left out of the lookup, but its critical extensions have already been
        // counted above.
        if (current == NoIssuer) {
            continue;
        }
        const auto* code = extensions.FindExtension<TScCRLReasonCodeExtension>();
        // emplace does not overwrite, so when a serial repeats under one issuer the first entry's
        // reason stands. An entry without a reason code is stored as crUnspecified.
        index->Issuers[current].Serials.emplace(entry.SerialNumber,
                                                code != nullptr ? code->Reason() : crUnspecified);
    }
    FIndex = std::move(index);
    return *FIndex;
}

// --- revocation questions -------------------------------------------------------------------

bool TScCRL::VerifySignature(const TScCertificate& issuer) const {
    // Answers are kept per issuer, keyed by its complete DER, so two certificates with the same
    // name but different contents are checked separately. Both true and false are remembered until
    // the list is replaced; an exception is not.
    std::vector<uint8_t> issuerDer = issuer.GetRawData();
    std::vector<uint8_t> outer;
    std::vector<uint8_t> inner;
    std::vector<uint8_t> tbs;
    std::vector<uint8_t> signature;
    {
        std::scoped_lock lock(FLock);
        for (const auto& [der, answer] : FVerified) {
            if (der == issuerDer) {
                return answer;
            }
        }
        // These parts are copied out under the lock, because the nodes they come from belong to a
        // tree that another thread could replace once it is released.
        outer = Node("SignatureAlgorithm").EncodedData();
        inner = Node("Signature").EncodedData();
        tbs = Node("TBSCertList").EncodedData();
        signature = Node("SignatureValue").AsBytes();
    }
    // The issuer's key is built without this CRL's lock held.
    const bool answer =
        TScCertificate::VerifySignedData(issuer, GetSignatureAlgorithm(), outer, inner, tbs, signature);
    std::scoped_lock lock(FLock);
    FVerified.emplace_back(std::move(issuerDer), answer);
    return answer;
}

void TScCRL::CheckIssuer(const TScCertificate& issuer, TScCertificateStatusSet& status) const {
    // Each test adds its own bit and none stops the others, so a caller gets all the reasons at
    // once. Bits already in status are kept.
    if (!GetIssuerName().Equals(issuer.GetSubjectName())) {
        status |= StatusBit(csIssuerNotEqualSubject);
    }
    const auto* usage = issuer.GetExtensions().FindExtension<TScCertKeyUsageExtension>();
    // A missing key usage extension restricts nothing; one that is present must include CRL
    // signing.
    if (usage != nullptr && !usage->Has(kfCRLSign)) {
        status |= StatusBit(csInvalidKeyUsage);
    }
    if (!VerifySignature(issuer)) {
        status |= StatusBit(csInvalidSignature);
    }
}

bool TScCRL::HasUncheckedCriticalExtension() const {
    // The list's own extensions are tested first. If they pass, the index is built, which decodes
    // every entry and can throw for a malformed one.
    return HasUncheckedCritical(GetExtensions(), IsKnownCriticalCRLExtension) ||
           GetIndex().UncheckedCriticalEntry;
}

// Decides whether this list can speak for the certificate at the given point. False means only
// that the list does not apply, not that the certificate is good.
bool TScCRL::MatchesDistributionPoint(const TScCertificate& certificate,
                                      const TScCRLDistributionPoint& point) const {
    if (HasUncheckedCriticalExtension()) {
        return false;  // a part of the answer this code cannot read
    }
    const auto* idp = GetExtensions().FindExtension<TScCRLIssuingDistributionPointExtension>();
    // Without the extension the list has no narrowed scope, so the issuer names alone decide.
    if (idp == nullptr) {
        return certificate.GetIssuerName().Equals(GetIssuerName());
    }
    if (idp->HasOnlySomeReasons() || idp->OnlyContainsAttributeCerts() || idp->Point().HasRelativeName) {
        return false;  // a partition by reasons, or a scope this check does not evaluate
    }
    // For a certificate issued by A whose point names B as CRL issuer, an indirect list from B
    // passes here. A list from B without the indirect flag falls to the next test, where A differs
    // from B, and is refused.
    if (idp->IndirectCRL() && point.CRLIssuer.GetCount() > 0) {
        const TScGeneralName* directory = point.CRLIssuer.FindByKind(TScGeneralNameKind::gnDirectoryName);
        if (directory == nullptr || !directory->DirectoryName().Equals(GetIssuerName())) {
            return false;
        }
    } else if (!certificate.GetIssuerName().Equals(GetIssuerName())) {
        return false;
    }
    const bool ca = IsCA(certificate);
    // For example, a list limited to CA certificates is refused for a server certificate, since
    // the absence of its serial there would prove nothing.
    if ((idp->OnlyContainsUserCerts() && ca) || (idp->OnlyContainsCACerts() && !ca)) {
        return false;
    }
    // No name in the extension means that the list is not tied to one location, so the scope tests
    // above are sufficient.
    if (idp->DistributionPoint().GetCount() == 0) {
        return true;
    }
    // The list is tied to named locations, so the certificate has to carry at least one of them; a
    // single name in common is enough.
    const auto* points = certificate.GetExtensions().FindExtension<TScCertCRLDistributionPointsExtension>();
    if (points == nullptr) {
        return false;
    }
    for (const TScGeneralName& name : idp->DistributionPoint().Names()) {
        for (const TScCRLDistributionPoint& own : points->Points()) {
            // A point without a name of its own is represented by its CRL issuer names.
            const TScGeneralNames& names =
                own.DistributionPoint.GetCount() > 0 ? own.DistributionPoint : own.CRLIssuer;
            for (const TScGeneralName& candidate : names.Names()) {
                if (candidate.Equals(name)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Asks whether delta can be applied on top of this list, which is the base. The two must also
// agree in issuer, scope and authority key, or their entries would describe different sets of
// certificates.
bool TScCRL::IsDeltaFor(const TScCRL& delta) const {
    const TScExtensions& base = GetExtensions();
    const TScExtensions& other = delta.GetExtensions();
    const auto* indicator = other.FindExtension<TScCRLDeltaIndicatorExtension>();
    const auto* baseNumber = base.FindExtension<TScCRLNumberExtension>();
    const auto* deltaNumber = other.FindExtension<TScCRLNumberExtension>();
    // The base has to be a complete list, so it may not carry the delta indicator itself, and both
    // need numbers to be put in order.
    if (indicator == nullptr || base.FindExtension<TScCRLDeltaIndicatorExtension>() != nullptr ||
        baseNumber == nullptr || deltaNumber == nullptr) {
        return false;
    }
    // RFC 5280 5.2.4: the delta builds on a base no newer than this CRL and is newer itself.
    if (CompareCRLNumbers(indicator->BaseCRLNumber(), baseNumber->CRLNumber()) > 0 ||
        CompareCRLNumbers(deltaNumber->CRLNumber(), baseNumber->CRLNumber()) <= 0) {
        return false;
    }
    return GetIssuerName().Equals(delta.GetIssuerName()) &&
           SameIssuingPoint(base.FindExtension<TScCRLIssuingDistributionPointExtension>(),
                            other.FindExtension<TScCRLIssuingDistributionPointExtension>()) &&
           SameAuthorityKey(base.FindExtension<TScCertAuthorityKeyIdExtension>(),
                            other.FindExtension<TScCertAuthorityKeyIdExtension>());
}

bool TScCRL::IsRevoked(const TScCertificate& certificate, TScCRLReason& reason) const {
    // Set before anything can throw or return, so reason has a defined value even when the answer
    // is false.
    reason = crUnspecified;
    const TIndex& index = GetIndex();
    const TScDistinguishedName& issuer = certificate.GetIssuerName();
    const std::string serial = certificate.GetSerialNumber();
    // The certificate's issuer selects the map before the serial is looked up, because serial
    // numbers are unique only within one issuer.
    for (const TIndex::TIssuer& entryIssuer : index.Issuers) {
        if (!entryIssuer.Name.Equals(issuer)) {
            continue;
        }
        const auto found = entryIssuer.Serials.find(serial);
        if (found != entryIssuer.Serials.end()) {
            // The result is true for whatever reason code the entry has, so a caller that treats
            // some reasons differently must look at reason.
            reason = found->second;
            return true;
        }
    }
    return false;
}

// --- storage item ---------------------------------------------------------------------------

void TScCRL::InternalAssign(const TScStorageItem& source) {
    const auto& other = static_cast<const TScCRL&>(source);
    if (other.FTree) {
        // The list is decoded again from the bytes, so this object gets its own tree and starts
        // without the other's cached entries, index or signature answers.
        SetRawDataLocked(other.FRawData);
    } else {
        FRawData = other.FRawData;
    }
}

bool TScCRL::InternalIsEqual(const TScStorageItem& other) const {
    const auto& crl = static_cast<const TScCRL&>(other);
    // Equality means identical DER of two decoded lists. An item that holds no decoded list equals
    // nothing, not even another empty one.
    return FTree && crl.FTree && FRawData == crl.FRawData;
}

}  // namespace halvik
