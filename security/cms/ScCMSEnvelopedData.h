#pragma once

// CMS EnvelopedData (RFC 5652 section 6) with RSA key-transport recipients (PKCS#1 v1.5)
// and the CBC content ciphers AES-128/192/256 and Triple DES, on byte arrays, in DER.
//
// Decryption gives no padding oracle: the key-transport block is decoded in constant time
// and a bad block or a key of the wrong length continues with a substitute key derived
// from the private key and the encrypted key (RFC 3218 2.3.2, as openssl's implicit
// rejection), so the caller only ever sees the content's padding error, seIPCorruptData,
// and decrypting one message twice gives the same result.
//
// Plain objects for one thread at a time. The content key is wiped after Encode.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/SecureMemory.h"
#include "security/cms/ScCMSContentCipher.h"
#include "security/cms/ScCMSIdentifiers.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

class TScASN1Compiler;

// One recipient as encoded or decoded; Kind is the RecipientInfo alternative: "ktri" (key
// transport), "kari" (key agreement), "kekri" (a key-encryption key given beforehand) or
// "pwri" (a password). Only key transport takes part in encryption and decryption; the
// other kinds are read, held, copied and written back as they came.
struct TScCMSRecipientInfo {
    std::string Kind = "ktri";
    TScCMSSubjectIdentifier Rid;  // ktri; kari: the recipient's rid (rKeyId: sitKeyIdentifier)
    std::string KeyEncryptionAlgorithm{OID_RSA_ENCRYPTION};
    std::vector<uint8_t> KeyEncryptionParameters{0x05, 0x00};  // whole DER element; empty when absent
    std::vector<uint8_t> EncryptedKey;

    // kari: the originator and the user keying material. An absent ukm stays absent: an
    // empty one written in its place would change the key derivation of the recipient.
    TScCMSOriginatorIdentifierOrKey Originator;
    std::optional<std::vector<uint8_t>> Ukm;
    // kekri: the key-encryption key's identifier and optional date (0: absent).
    std::vector<uint8_t> KeyIdentifier;
    TDateTime Date = 0;
    // pwri: the key-derivation algorithm (OID empty when absent) and its parameters.
    std::string KeyDerivationAlgorithm;
    std::vector<uint8_t> KeyDerivationParameters;  // whole DER element; empty when absent

    // RFC 5652 version: ktri 0 (2 by subject key identifier), kari 3, kekri 4, pwri 0.
    // seInvalidIdentifierType for a key-transport rid of another type; seInvalidRecipientInfo
    // for an unknown Kind.
    int GetVersion() const;
    // The RecipientInfo element (a kari with no encrypted key writes no RecipientEncryptedKey).
    // seInvalidIdentifierType for a kari rid by subject key identifier (rKeyId is
    // sitKeyIdentifier); seInvalidRecipientInfo for an unknown Kind.
    std::vector<uint8_t> Encode() const;
    // Reads one RecipientInfo CHOICE node. seInvalidRecipientInfo for a kind other than the
    // four; seWrongDataFormat for a key-agreement info with several encrypted keys.
    void Decode(TScLexemInfo& recipientInfo);
};

class TScCMSEnvelopedData {
public:
    TScCMSEnvelopedData();
    ~TScCMSEnvelopedData();

    // The content to encrypt; drops the key and the recipients.
    void SetContent(std::span<const uint8_t> data, std::string_view contentType = OID_CMS_DATA);
    // The same for the stream from its position to its end, read in chunks by Encode.
    void SetContent(std::istream& stream, std::string_view contentType = OID_CMS_DATA);
    // Triple DES by default. Drops the key and the recipients.
    void SetContentCipher(TScCMSContentCipher cipher);
    TScCMSContentCipher GetContentCipher() const { return FCipher; }

    // Encrypts the content key for the certificate's RSA key (made on the first call).
    // The same certificate again adds nothing while its encrypted key is there.
    // seSmallCertificateKeyLength under 1024 bits; seDSACannotEncrypt for DSA;
    // seInvalidIdentifierType for sitKeyIdentifier.
    void AddRecipient(const TScCertificate& certificate,
                      TScCMSSubjectIdentifierType type = sitIssuerAndSerialNumber);
    // Wipes the content key and the recipients' encrypted keys: adding a recipient again
    // then encrypts a new key for it.
    void ClearKey();

    // DER of the ContentInfo; the key is wiped afterwards. seDataNotEncrypted without a
    // key or with a recipient whose encrypted key is empty, and with a recipient of another
    // kind than key transport (its key could not be this message's content key).
    std::vector<uint8_t> Encode();
    void Encode(std::ostream& out);
    // Reads DER (BER raises seWrongDataFormat); seNotEnvelopedData for another type.
    void Decode(std::span<const uint8_t> data);
    // The same from the stream; the encrypted content stays in it (kept alive and unmoved
    // by the caller).
    void Decode(std::istream& stream);
    // The content, decrypted with the certificate's private key. seRecipientInfoNotFound,
    // seCipherNotSupported for a key-encryption algorithm other than rsaEncryption,
    // seWrongDataFormat for an IV that is not an OCTET STRING of the block size,
    // seIPCorruptData for bad content (or a bad key-transport block).
    TSecureBytes Decrypt(const TScCertificate& certificate) const;
    // The same for one of GetRecipients() with a private key held without its certificate;
    // seInvalidRecipientInfo for a recipient that is not a key-transport one.
    TSecureBytes DecryptFor(const TScCMSRecipientInfo& recipient, const TScKey& key) const;
    // Decrypts in chunks into fileName through a work file of mode 0600 made with O_EXCL
    // beside it, renamed over fileName only when the padding was right: on any failure no
    // plain text is left behind.
    void DecryptToFile(const TScCertificate& certificate, const std::string& fileName) const;
    // Decrypts in chunks into out from its position (the last block held back until the
    // padding is known). On a failure the bytes already written are overwritten with zeros
    // and out is set back to where the output started (when out can seek), then the error
    // is raised. seInvalidInputArgs when out shares its buffer with the decoded stream.
    void Decrypt(const TScCertificate& certificate, std::ostream& out) const;
    // The content as a seekable stream decrypted as it is read (a CBC block needs only the
    // one before it), for reading a large message without holding or writing its plain
    // text. The padding is checked here, so the stream ends where the content ends; the
    // errors of Decrypt. The message and the stream it was decoded from stay alive and
    // unmoved (and are not used otherwise) while the stream is read.
    std::unique_ptr<std::istream> DecryptStream(const TScCertificate& certificate) const;

    const std::vector<TScCMSRecipientInfo>& GetRecipients() const { return FRecipients; }
    const std::string& GetContentType() const { return FContentType; }

private:
    const TScCMSRecipientInfo& FindRecipient(const TScCertificate& certificate) const;
    std::unique_ptr<TScCMSContentTransform> CreateDecryptor(const TScCMSRecipientInfo& recipient,
                                                            const TScKey& key) const;
    // The checks of decryption, then the content key (or the substitute) and the IV.
    const TScCMSCipherInfo& ContentKey(const TScCMSRecipientInfo& recipient, const TScKey& key,
                                       TSecureBytes& contentKey, std::vector<uint8_t>& iv) const;
    void DecodeTree(TScASN1Compiler& compiler, bool streamed);
    // Decrypts the content chunk by chunk, the plain text handed to write.
    void DecryptChunks(const TScCertificate& certificate,
                       const std::function<void(std::span<const uint8_t>)>& write) const;

    std::string FContentType{OID_CMS_DATA};
    std::vector<uint8_t> FContent;   // plain text before Encode, cipher text after Decode
    cms::TScStreamRange FStream;     // the same held in a caller's stream (Stream null: none)
    TScCMSContentCipher FCipher = ccTripleDES;
    std::vector<uint8_t> FCipherParameters;  // whole DER element of the decoded parameters
    std::string FCipherOID;                  // the decoded content cipher
    TSecureBytes FContentKey;
    std::vector<uint8_t> FIV;
    std::vector<TScCMSRecipientInfo> FRecipients;
};

}  // namespace halvik
