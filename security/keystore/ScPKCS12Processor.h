#pragma once

// The PKCS#12 reader (RFC 7292 "PFX"): checks the container's MAC, opens its contents
// (plain, password-encrypted, CMS signed or enveloped) and collects the keys, certificates,
// revocation lists and secrets of its safe bags, each certificate holding the private key of
// its own pair (the certificates of one key share one copy of it, linked, and each builds
// its own key object only when asked: TScCertificate::LinkPrivateKey). A storage then takes
// the objects out of the bags; the processor writes no containers.
//
// Hostile containers are bounded: the MAC's iteration count must lie within the key
// derivation's bounds before anything is derived, and so must the key derivation work of the
// whole container (each derivation's iterations weighted by its hash's cost), summed over
// the MAC, the encrypted contents and the shrouded key bags, every try of an empty password
// counted (a SafeContents whose shrouded key bags would pass the bound is refused before the
// first of them is decrypted), the MAC is compared in constant time over
// the authenticated safe's octets as they were received (BER included), safe-contents bags
// nest at most MaxNesting deep, a container holds at most MaxBags bags in at most
// MaxContentBlocks content blocks and MaxInputSize bytes. Bags and content blocks are read
// and counted one at a time (no tree of a whole list is built), each with a bounded tree, so
// a container's caps stop it before its memory grows: opening takes a small multiple of the
// container's size.
//
// A processor belongs to one thread at a time. The certificates that open signed and
// enveloped contents are shared references the caller sets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/SecureMemory.h"
#include "security/keys/ScKeyDerivation.h"

namespace halvik {

class TScASN1Compiler;
class TScCertificate;
class TScLexemInfo;
class TScStorageItem;

// One safe bag as read.
struct TScPKCS12Bag {
    // The key (TScKey), certificate (TScCertificate) or revocation list (TScCRL) made from
    // the bag, in no list; null for a secret bag. A storage that takes it sets it to null.
    std::shared_ptr<TScStorageItem> Item;
    std::string FriendlyName;         // the friendlyName attribute (UTF-8), empty when absent
    std::vector<uint8_t> LocalKeyId;  // the localKeyID attribute, empty when absent
    std::string TypeId;               // secret bags: the secret's type OID
    TSecureBytes Value;               // secret bags: the secret's value octets
};

// Which authenticated safes and contents a processor opens: all of them, or only plain
// data and password-encrypted data (signed and enveloped ones: seWrongPKCS12Context).
enum class TScPKCS12Contents : uint8_t { pcAll, pcPlainAndEncrypted };

class TScPKCS12Processor {
public:
    static constexpr int MaxNesting = 8;       // safe contents inside safe-contents bags
    static constexpr size_t MaxBags = 10'000;  // bags of one container, nested ones included
    static constexpr size_t MaxContentBlocks = MaxBags;  // content blocks of the authenticated safe
    static constexpr size_t MaxInputSize = 64 * 1024 * 1024;  // bytes of a container
    // The element budget (ASN.1 nodes) of one bag or content block: a bag's attributes.
    static constexpr size_t ItemNodeBudget = 4096;
    // Key derivation work of one container, all derivations together, in SHA-1 iterations
    // (TScKeyDerivationProcessor::PBEWork; one iteration of the PKCS#12 derivation over
    // SHA-1): about 2.6 s of CPU on the 8-core build machine, where 10,000,000 iterations of
    // a MAC over MD2 would take 50 s. openssl's defaults (PBES2 with PBKDF2-HMAC-SHA-256 at
    // 2,048 iterations for the key and the certificates, a SHA-256 MAC at 2,048) ask for about
    // 12,000; three such keys at 2,000,000 iterations and a MAC at 2,000,000 for 16,800,000.
    static constexpr int64_t MaxDerivationWork = 40'000'000;

    explicit TScPKCS12Processor(TScPKCS12Contents contents = TScPKCS12Contents::pcAll);
    ~TScPKCS12Processor();
    TScPKCS12Processor(const TScPKCS12Processor&) = delete;
    TScPKCS12Processor& operator=(const TScPKCS12Processor&) = delete;

    // Frees every bag (and the items still in them).
    void Clear();

    // Reads a container; the bags of the previous one are dropped first. The MAC, when the
    // container has one, is checked before any bag is read. Raises EScError:
    //  seWrongPKCS12Context: not a PFX, version other than 3, content types or bag values
    //    that are not PKCS#12, a MAC iteration count outside the derivation's bounds, more
    //    than MaxDerivationWork in all (refused before it is spent), an
    //    encryption scheme we cannot read, nesting, bag or content-block count, a bag's
    //    attributes or the container's size beyond the limits;
    //  sePKCS12DataBroken: a MAC that does not match (a wrong password, damaged data), or
    //    encrypted contents that do not decrypt;
    //  seCertificateSignNotSet, seCertificateEncNotSet: a signed authenticated safe or an
    //    enveloped content without the certificate that opens it; the CMS errors when it
    //    does not verify or decrypt;
    //  the key, certificate and revocation-list errors for bag values that do not read.
    // After a failure the lists hold the bags read before it.
    void ImportFromBytes(std::span<const uint8_t> data, std::string_view password);
    // The same from the stream's position to its end (from its start when the position is
    // at the end).
    void ImportFromStream(std::istream& stream, std::string_view password);
    // The same from a file; one that cannot be opened raises seInvalidFileHandle.
    void ImportFromFile(const std::string& fileName, std::string_view password);

    // The password of a wallet file (TODBCSsoStorage): reads the wrapper from the stream's
    // start and leaves the stream at the container's first byte. Every failure (a stream
    // under 46 bytes, a wrong header or variant, key or data text that is no hexadecimal,
    // bad fill bytes, nothing after the wrapper) raises sePKCS12DataBroken.
    static TSecretString ReadSsoPassword(std::istream& stream);
    // The IV of the password block of the "!" wallet variant.
    static const std::array<uint8_t, 16> SsoIV;

    // Reads one SafeContents (wrapped in an OCTET STRING or bare) into the bag lists.
    void ReadSafeContents(std::span<const uint8_t> data, std::string_view password);

    const std::vector<TScPKCS12Bag>& KeyBags() const { return FKeyBags; }
    const std::vector<TScPKCS12Bag>& CertificateBags() const { return FCertificateBags; }
    const std::vector<TScPKCS12Bag>& CRLBags() const { return FCRLBags; }
    const std::vector<TScPKCS12Bag>& SecretBags() const { return FSecretBags; }
    // The same lists for a storage that takes the items out of them.
    std::vector<TScPKCS12Bag>& KeyBags() { return FKeyBags; }
    std::vector<TScPKCS12Bag>& CertificateBags() { return FCertificateBags; }
    std::vector<TScPKCS12Bag>& CRLBags() { return FCRLBags; }

    // The certificate (with its private key) that opens enveloped contents.
    void SetCertificateEnc(std::shared_ptr<TScCertificate> certificate) { FCertificateEnc = std::move(certificate); }
    const std::shared_ptr<TScCertificate>& GetCertificateEnc() const { return FCertificateEnc; }
    // The certificate that verifies a signed authenticated safe.
    void SetCertificateSign(std::shared_ptr<TScCertificate> certificate) { FCertificateSign = std::move(certificate); }
    const std::shared_ptr<TScCertificate>& GetCertificateSign() const { return FCertificateSign; }

private:
    static void CheckInputSize(uint64_t size);
    std::span<const uint8_t> OpenAuthSafe(TScASN1Compiler& pfx, TSecureBytes& signedContent);
    void CheckMac(TScASN1Compiler& pfx, std::span<const uint8_t> authSafe, std::string_view password);
    void ReadContentInfo(TScLexemInfo& contentInfo, std::string_view password);
    TSecureBytes DecryptContent(TScLexemInfo& content, std::string_view password);
    void ReadSafeContentsAt(std::span<const uint8_t> data, std::string_view password, int depth);
    void ReadBag(TScLexemInfo& safeBag, std::string_view password, int depth);
    int64_t ShroudedKeyWork(std::span<const uint8_t> encryptedKeyInfo, std::string_view password) const;
    void CheckShroudedKeys(std::span<const uint8_t> data, std::string_view password) const;
    void SpendWork(int64_t work);
    void LinkKeys();

    TScPKCS12Contents FContents;
    std::vector<TScPKCS12Bag> FKeyBags;
    std::vector<TScPKCS12Bag> FCertificateBags;
    std::vector<TScPKCS12Bag> FCRLBags;
    std::vector<TScPKCS12Bag> FSecretBags;
    std::shared_ptr<TScCertificate> FCertificateEnc;
    std::shared_ptr<TScCertificate> FCertificateSign;
    size_t FBagCount = 0;    // bags read from the current container, nested ones included
    size_t FBlockCount = 0;  // content blocks read from the current container
    int64_t FWork = 0;       // key derivation work spent on it (TScKeyDerivationProcessor::WorkScale)
    // The forms of an empty password the PKCS#12 schemes may use: the one the MAC verified
    // with, or the one that first decrypted, or both (openssl's first) until then.
    std::vector<TPKCS12EmptyPassword> FEmptyForms;
};

}  // namespace halvik
