#pragma once

// TScKey: the one asymmetric key class of the secure stack. Holds an RSA or a DSA key,
// public only or with its private part (elliptic-curve keys come with the curve work and
// the elliptic-curve keys of the secp curves, X25519 and Ed25519 (security/keys/ScECKey.h;
// the binary curves raise seNotAvailable), imports and exports it in the key-file formats,
// signs, verifies, encrypts and decrypts, and derives ECDH and X25519 secrets.
//
// Thread safety: every operation takes the key's item lock while it reads or changes the
// key data, so one key may be shared by threads (sign, verify, encrypt while another
// thread re-imports). Operations never change a key: the PSS and OAEP parameters given
// with a call only override the key's defaults for that call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"
#include "security/keys/ScECKey.h"
#include "security/keys/ScKeyDerivation.h"
#include "security/keys/ScKeyParams.h"
#include "security/keys/ScKeyTypes.h"
#include "security/keys/ScRSA.h"
#include "security/keys/ScStorageItem.h"

namespace halvik {

class IScRandom;

// The values of a DSA key; private keys hold X.
struct TScDSAData {
    TBigInteger X, G, P, Q, Y;

    bool IsPrivate() const { return !X.IsZero(); }
};

// Key file formats of ExportTo.
enum TScKeyFormat : uint8_t { kfDefault = 0, kfDER = 1, kfPKCS8 = 2, kfPKCS8enc = 3, kfIETF = 4, kfPKCS1 = 5 };

// Binary key structures of ImportKeyData.
enum TScKeyExFormat : uint8_t { kefDefault = 0, kefPKCS8 = 1, kefOpenSSL = 2, kefPVK = 3 };

// Form of DSA and ECDSA signatures: DER SEQUENCE {r, s} (certificates, CMS, openssl) or
// the SSH form: r || s, each the byte length of q, for DSA; two mpints (RFC 5656) for ECDSA.
enum TScSignatureForm : uint8_t { sfDER = 0, sfSSH = 1 };

// The process-wide random source of the key code (padding, salts, blinding, nonces).
IScRandom& DefaultKeyRandom();

class TScKey final : public TScStorageItem {
public:
    static std::shared_ptr<TScKey> Create();
    TScKey();
    ~TScKey() override;

    std::string_view ClassName() const override { return "TScKey"; }
    TScItemKind ItemKind() const override { return TScItemKind::ikKey; }

    // --- properties (under the lock; 0 / false when not ready) ---
    TScAsymmetricAlgorithm GetAlgorithm() const;
    int GetBitCount() const;
    int GetByteCount() const;
    bool GetIsPrivate() const;

    // Default PSS and OAEP parameters of the key (copies in, copies out).
    TScPSSParams GetPSSParams() const;
    void SetPSSParams(const TScPSSParams& params);
    TScOAEPParams GetOAEPParams() const;
    void SetOAEPParams(const TScOAEPParams& params);

    // Copies of the key values, for export code and tests.
    TScRSAData GetRSAData() const;
    TScDSAData GetDSAData() const;
    TScECData GetECData() const;

    // --- generation ---
    // RSA (e = 65537) or DSA (q of 160 bits up to 1024, 224 up to 2048, 256 above). The bit
    // count must be a multiple of 128 (and above 160 for DSA), else seBitCountMultiple,
    // checked before the key changes. aaEC: seUseGenerateECMethod.
    void Generate(TScAsymmetricAlgorithm algorithm, int bitCount, IScRandom* random = nullptr);
    // An EC key pair on a curve of TScECName: d uniform in [1, n - 1] on the secp curves,
    // an X25519 key pair (mode 0, for key agreement) on x25519. Binary curves:
    // seNotAvailable. Whatever the key held before is freed.
    void GenerateEC(int curve, IScRandom* random = nullptr);

    // --- operations ---
    std::vector<uint8_t> Sign(std::span<const uint8_t> data, TScHashAlgorithm hash,
                              TScPaddingMode padding = pmPKCS1, const TScPSSParams* pss = nullptr,
                              TScSignatureForm form = sfDER) const;
    std::vector<uint8_t> SignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                  TScPaddingMode padding = pmPKCS1, const TScPSSParams* pss = nullptr,
                                  TScSignatureForm form = sfDER) const;
    // False for any signature that does not verify, malformed ones included; raises only
    // for a key that is not ready or a padding mode that cannot sign.
    bool VerifySign(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                    TScHashAlgorithm hash, TScPaddingMode padding = pmPKCS1,
                    const TScPSSParams* pss = nullptr, TScSignatureForm form = sfDER) const;
    bool VerifyHashSign(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                        TScHashAlgorithm hash, TScPaddingMode padding = pmPKCS1,
                        const TScPSSParams* pss = nullptr, TScSignatureForm form = sfDER) const;

    // The ECDH secret (x-coordinate, field-size bytes) or X25519 secret with a peer's
    // public value: an uncompressed point (04 X Y) or 32 bytes for X25519, or the peer key.
    // seWrongECPointFormat for a peer value that is no point of the curve (infinity
    // included); seInvalidInputArgs for an Ed25519 key and for an all-zero X25519 secret.
    TSecureBytes DeriveSecret(std::span<const uint8_t> peerPublic) const;
    TSecureBytes DeriveSecret(const TScKey& peer) const;

    // RSA encryption with pmPKCS2, pmOAEP or pmNone; k bytes.
    std::vector<uint8_t> Encrypt(std::span<const uint8_t> data, TScPaddingMode padding = pmOAEP,
                                 const TScOAEPParams* oaep = nullptr) const;
    // Decryption; every padding failure raises the one error seIPCorruptData.
    TSecureBytes Decrypt(std::span<const uint8_t> data, TScPaddingMode padding = pmOAEP,
                         const TScOAEPParams* oaep = nullptr) const;
    // Decryption that never raises for the padding: the message and a success mask, for
    // the callers that must not branch on it (TLS RSA key exchange, CMS implicit rejection).
    // Raises only for a key that cannot decrypt or a ciphertext that is not k bytes.
    TScUnpadResult DecryptWithMask(std::span<const uint8_t> data, TScPaddingMode padding = pmOAEP,
                                   const TScOAEPParams* oaep = nullptr) const;

    // --- key files ---
    // Detects the format (PEM labels, binary DER, OpenSSH, IETF SSH2 and PuTTY files, SSH
    // public keys on one line or in RFC 4716 armour) and loads the key; the key is empty
    // first. Unreadable data, and encrypted PEM, PKCS#8, PuTTY or IETF files with a wrong
    // password: seBrokenKey "Key is broken"; an OpenSSH file with a wrong password:
    // seWrongDataFormat.
    void ImportFrom(std::span<const uint8_t> data, std::string_view password = {});
    // As above; comment receives the armour's "Comment:" header (joined over continuation
    // lines), a PuTTY file's "Comment" or the text after a one-line key, else empty.
    void ImportFrom(std::span<const uint8_t> data, std::string_view password, std::string& comment);
    void ImportFromFile(const std::string& fileName, std::string_view password = {});
    // The key in a file format; nothing is produced when a check fails. A password encrypts
    // kfDefault and kfPKCS1 private keys as classic PEM (MD5 bytes-to-key) and kfPKCS8enc
    // as PBES2 (PBKDF2-HMAC-SHA-256, 10,000 iterations), both with cipherAlgorithm (CBC;
    // classic PEM also takes AES-CTR): seCipherNotSupported for another. Ed25519 private
    // keys in kfDefault and kfPKCS1 are OpenSSH files (bcrypt_pbkdf and cipherAlgorithm
    // with a password); kfIETF writes IETF SSH2 files (RSA and DSA; Triple DES only),
    // public keys in RFC 4716 armour; a public kfDefault export is the one-line SSH key.
    TSecureBytes ExportTo(bool publicKeyOnly, TScKeyFormat format, std::string_view password = {},
                          std::string_view comment = {}, TScSymmetricAlgorithm cipherAlgorithm = saAES256_cbc) const;
    // Writes through the private-file writer (mode 0600, temporary file, fsync, rename).
    void ExportToFile(const std::string& fileName, bool publicKeyOnly, TScKeyFormat format,
                      std::string_view password = {}, std::string_view comment = {},
                      TScSymmetricAlgorithm cipherAlgorithm = saAES256_cbc) const;

    // The empty password's two byte forms under the PKCS#12 schemes, openssl's first.
    static constexpr TPKCS12EmptyPassword AnyEmptyPasswordForm[] = {epTerminator, epNoBytes};
    // A DER EncryptedPrivateKeyInfo (PBES2, PBES1 or a PKCS#12 scheme), as in a PKCS#12
    // shrouded key bag. An empty password under a PKCS#12 scheme is tried in the forms
    // given, in order, and the one whose padding checks is kept and returned. seBrokenKey
    // for a wrong password, a damaged body or a scheme we cannot read.
    TPKCS12EmptyPassword ImportEncryptedPKCS8(std::span<const uint8_t> data, std::string_view password,
                                              std::span<const TPKCS12EmptyPassword> emptyForms =
                                                  AnyEmptyPasswordForm);

    // Binary structures (certificates, PKCS#12, the key test tool). kefPVK reads a CryptoAPI
    // PUBLICKEYBLOB or PRIVATEKEYBLOB (RSA or DSA; the blob says which, algorithm and isPublic
    // are not used): seBrokenKey for fewer than 16 bytes, a magic that does not fit the blob
    // type, a bit length outside RSA 384..16384 (steps of 16) or DSA 512..3072 (steps of 64)
    // or values that fail the key checks; seWrongDataFormat for another blob type or
    // algorithm; seInvalidInputArgs for a value that reaches past the end.
    void ImportKeyData(std::span<const uint8_t> data, TScKeyExFormat format,
                       TScAsymmetricAlgorithm algorithm, bool isPublic);
    // A CryptoAPI blob, as ImportKeyData with kefPVK.
    void ImportCryptoAPIBlob(std::span<const uint8_t> data) { ImportKeyData(data, kefPVK, aaRSA, false); }
    TSecureBytes ExportKeyData() const;
    // The SSH public-key blob of the public part (RFC 4253 6.6, RFC 5656 3.1, RFC 8709),
    // and a key from one (with the peer-key checks of every import).
    std::vector<uint8_t> ExportSSHPublicBlob() const;
    void ImportSSHPublicBlob(std::span<const uint8_t> blob);
    // The key becomes the RSA key of data (moved in), with the checks of every import (the
    // modulus and exponent limits; for a private key n = p q and e d = 1); the key is empty
    // first and is saved to its storage. The key's errors, seBrokenKey.
    void SetRSAData(TScRSAData data);
    // A key record's payload (storages, user records): a kind byte, a "private" Boolean and
    // the key bytes. Kind 1 holds an IETF SSH2 private blob without passphrase (private) or
    // an SSH public-key blob; kind 11, when allowPKCS8, a PKCS#8 PrivateKeyInfo. The key is
    // emptied first; seWrongDataFormat for another kind, the readers' errors, seBrokenKey.
    void ImportKeyRecord(std::span<const uint8_t> payload, bool allowPKCS8);
    // Kind 11 with PKCS#8 for a private elliptic-curve key, kind 1 with the IETF private
    // blob for another private key (RSA, DSA), kind 1 with the public blob otherwise.
    TSecureBytes ExportKeyRecord() const;
    // SubjectPublicKeyInfo DER of the public part.
    std::vector<uint8_t> ExportPublicKeyInfo() const;
    // PKCS#1 / OpenSSL DER of the key (public or private).
    TSecureBytes ExportPKCS1(bool publicOnly) const;
    // PKCS#8 PrivateKeyInfo DER.
    TSecureBytes ExportPKCS8() const;

    // --- linked items ---
    // The certificates and users that hold this key as theirs: weak references, since items
    // are shared-owned (an item that is gone drops out). Keys and revocation lists are
    // ignored. A key with a live linked certificate cannot move to another list
    // (seCertStorageCannotBeChanged).
    void AddLinkedItem(const std::weak_ptr<TScStorageItem>& item);
    void RemoveLinkedItem(const TScStorageItem& item);
    size_t GetLinkedItemCount() const;
    // Called once the key's data has changed (import, generation, ImportSSHPublicBlob; a
    // caller that assigned new data, a certificate's private key for one). Writes the key
    // to its storage when it is named, ready, listed and not loading, then tells each
    // linked item: a user saves itself; a certificate refuses a key that is public or of
    // another pair (seCertKeyCannotBeChanged, with the key's data restored to what the
    // certificate knew).
    void SaveToStorage() override;

private:
    friend class TScKeyFormats;

    void FreeData() override;
    // Frees the data, runs fill under the item lock (the data freed again if it throws), then
    // requires a ready key and saves it to its storage.
    void ReplaceData(const std::function<void()>& fill);
    std::shared_ptr<TScStorageItem> NewItem() const override { return Create(); }
    bool HasData() const override { return FReady; }
    void InternalAssign(const TScStorageItem& source) override;
    bool InternalIsEqual(const TScStorageItem& other) const override;
    bool IsSameClass(const TScStorageItem& other) const override {
        return dynamic_cast<const TScKey*>(&other) != nullptr;
    }
    bool IsKey() const override { return true; }
    void CheckListChange(const TScStorageList* newList) const override;

    size_t ByteCountLocked() const;
    bool IsPrivateLocked() const;
    void RequireReady() const;
    std::vector<uint8_t> RSASignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                     TScPaddingMode padding, const TScPSSParams& pss) const;
    bool RSAVerifyHash(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                       TScHashAlgorithm hash, TScPaddingMode padding, const TScPSSParams& pss) const;
    std::vector<uint8_t> ECSignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                    TScSignatureForm form) const;
    bool ECVerifyHash(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                      TScSignatureForm form) const;
    TScUnpadResult DecryptLocked(std::span<const uint8_t> data, TScPaddingMode padding,
                                 const TScOAEPParams& oaep) const;

    // Guarded by FLock (the item lock of the base class).
    bool FReady = false;
    TScAsymmetricAlgorithm FAlgorithm = aaRSA;
    TScRSAData FRSA;
    TScDSAData FDSA;
    TScECData FEC;
    TScPSSParams FPSSParams;
    TScOAEPParams FOAEPParams;
    mutable TScRSABlinding FBlinding;  // changes with every private operation

    mutable std::mutex FLinkedLock;                        // guards FLinkedItems only; taken last
    mutable std::vector<std::weak_ptr<TScStorageItem>> FLinkedItems;
};

// The list of keys of a storage (or of a session).
class TScKeyList final : public TScStorageList {
public:
    TScItemKind ItemKind() const override { return TScItemKind::ikKey; }
    std::shared_ptr<TScKey> GetKey(size_t index) const {
        return std::static_pointer_cast<TScKey>(GetItem(index));
    }
    std::shared_ptr<TScKey> FindKey(std::string_view name) const {
        return std::static_pointer_cast<TScKey>(FindItem(name));
    }
    std::shared_ptr<TScKey> KeyByName(std::string_view name) const {
        return std::static_pointer_cast<TScKey>(ItemByName(name));
    }

protected:
    bool IsItemClass(const TScStorageItem& item) const override {
        return dynamic_cast<const TScKey*>(&item) != nullptr;
    }
    std::string_view ItemClassName() const override { return "TScKey"; }
    std::string_view ItemWord() const override { return "Key"; }
    std::shared_ptr<TScStorageItem> NewListItem() const override { return TScKey::Create(); }
};

// The encrypted-password exchange of the TDS login: imports the server's public key
// (any form ImportFrom reads: PEM or DER, PKCS#1 "RSA PUBLIC KEY" or SubjectPublicKeyInfo)
// and returns data encrypted with RSAES-OAEP, SHA-1 and MGF1-SHA-1, empty label (k bytes).
// An empty data gives the OAEP block of an empty message. Raises EScError: seBrokenKey
// for key bytes that are no key (or a key outside the accepted sizes), seDSACannotEncrypt
// for a DSA key, seErrorEncryptingData ("Message too long") when data does not fit.
std::vector<uint8_t> ScRSAEncryptOAEPWithServerKey(std::span<const uint8_t> serverKey,
                                                   std::span<const uint8_t> data);

}  // namespace halvik
