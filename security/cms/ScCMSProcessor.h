#pragma once

// The application's entry to CMS: signs, verifies, encrypts and decrypts with one
// certificate, on byte arrays, streams and files (in DER, PEM or the S/MIME body), and
// combines signing and encryption (a signed message enveloped for the same certificate)
// and the reverse. The certificate is set directly, or named in the certificate list of a
// key storage that the processor holds (shared) from SetStorage on.
//
// One operation at a time; the processor keeps no message between operations.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/SecureMemory.h"
#include "security/cms/ScCMSArmour.h"
#include "security/cms/ScCMSContentCipher.h"
#include "security/cms/ScCMSSignedData.h"
#include "security/keys/ScKeyTypes.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

class TScCMSProcessor {
public:
    // Each setter clears the other: the one set last wins.
    void SetCertificate(std::shared_ptr<TScCertificate> certificate);
    void SetCertificateName(std::string name);
    // The storage whose certificate list a name is looked up in (null: none).
    void SetStorage(std::shared_ptr<IScItemStorage> storage) { FStorage = std::move(storage); }
    std::shared_ptr<IScItemStorage> GetStorage() const { return FStorage; }
    // The certificate: the one set, else the one named in the storage's certificate list
    // (that list's object itself, loaded on first use). A name without a storage is
    // seStorageNoSet; a name the list does not hold, or neither set, seCertificateNotDefined.
    std::shared_ptr<TScCertificate> GetCertificate() const;
    // Copies the certificate (or its name), the storage and the algorithms.
    void AssignTo(TScCMSProcessor& target) const;

    // A digest with an OID (else seUnknownHashAlgorithm); SHA-256 by default.
    void SetDigestAlgorithm(TScHashAlgorithm hash);
    TScHashAlgorithm GetDigestAlgorithm() const { return FDigest; }
    // AES-192 by default.
    void SetEncryptionAlgorithm(TScCMSContentCipher cipher);
    TScCMSContentCipher GetEncryptionAlgorithm() const { return FCipher; }
    // The signature OID (rsaEncryption by default; dsa-with-sha256 for a DSA certificate).
    void SetSignatureAlgorithm(std::string oid) { FSignatureOID = std::move(oid); }

    std::vector<uint8_t> Sign(std::span<const uint8_t> data, bool includeContent, TScCMSEncoding encoding) const;
    // Verifies an embedded signature (a detached one gives seContentDataNotFound), or a
    // detached one over content.
    void Verify(std::span<const uint8_t> text) const;
    void Verify(std::span<const uint8_t> text, std::span<const uint8_t> content) const;
    std::vector<uint8_t> Encrypt(std::span<const uint8_t> data, TScCMSEncoding encoding) const;
    TSecureBytes Decrypt(std::span<const uint8_t> text) const;
    // Signed, then enveloped with the content type id-signedData.
    std::vector<uint8_t> SignAndEncrypt(std::span<const uint8_t> data, TScCMSEncoding encoding) const;
    // Decrypted, then verified; the signed content. seWrongDataFormat when the envelope does
    // not hold a signed message.
    TSecureBytes DecryptAndVerify(std::span<const uint8_t> text) const;

    // The stream forms: the source (which must be seekable) from its position to its end,
    // the contents read in chunks and never held whole. DER input is read where it is.
    // Armoured input is taken off into work from where it stands when a work stream is
    // given; without one it is read in place, its Base64 decoded as the message is read.
    void Sign(std::istream& source, std::ostream& dest, bool includeContent, TScCMSEncoding encoding) const;
    void Verify(std::istream& source, std::iostream* work = nullptr) const;
    // A detached signature over the content stream.
    void Verify(std::istream& source, std::istream& content, std::iostream* work = nullptr) const;
    void Encrypt(std::istream& source, std::ostream& dest, TScCMSEncoding encoding) const;
    // The plain text is written to dest from its position; on a failure what was written is
    // overwritten with zeros and dest set back to where it started.
    void Decrypt(std::istream& source, std::ostream& dest, std::iostream* work = nullptr) const;

    // Signed (the content embedded), then enveloped for the same certificate; the output
    // in the encoding. With work, the signed message is written to work from its position
    // and read back from there to work's end (it then holds the content in clear: the
    // caller's choice); without, it is made as the envelope reads it, and the content is
    // read twice, never held.
    void SignAndEncrypt(std::istream& source, std::ostream& dest, std::iostream* work,
                        TScCMSEncoding encoding) const;
    // Decrypted, then verified; the signed content is written to dest from its position
    // only once the signature verified. seWrongDataFormat when the envelope does not hold a
    // signed message. With work, the decrypted message is written to work from its
    // position (the caller's stream then holds plain text); without, it is decrypted as
    // the verification reads it, and no plain text is held or written before the check.
    void DecryptAndVerify(std::istream& source, std::ostream& dest, std::iostream* work = nullptr) const;

    // The file forms of the same; an existing output file is replaced. The plain text of
    // DecryptFile goes to a private file (mode 0600) renamed into place only once the padding
    // was right. VerifyFile's work file (empty for a memory stream) takes the DER of armoured
    // input and is removed afterwards.
    void SignFile(const std::string& inFileName, const std::string& outFileName, bool includeContent,
                  TScCMSEncoding encoding) const;
    void VerifyFile(const std::string& inFileName, const std::string& workFileName = {}) const;
    void EncryptFile(const std::string& inFileName, const std::string& outFileName, TScCMSEncoding encoding) const;
    void DecryptFile(const std::string& inFileName, const std::string& outFileName) const;

    // The same through files, the contents streamed, the output in the encoding and the
    // input in any of them. A named work file holds the signed (or decrypted) message
    // between the two steps: it is made with mode 0600 and O_EXCL (a name that is taken is
    // refused with seInvalidInputArgs and left alone) and removed afterwards, also on
    // failure. Without a name no work file is made (the stream forms without work). The
    // output of DecryptAndVerifyFile is a private file renamed into place only once the
    // signature verified.
    void SignAndEncryptFile(const std::string& inFileName, const std::string& outFileName,
                            const std::string& workFileName, TScCMSEncoding encoding = ceDER) const;
    void DecryptAndVerifyFile(const std::string& inFileName, const std::string& outFileName,
                              const std::string& workFileName) const;

private:
    TScCMSSignerInfo Signer(std::shared_ptr<TScCertificate> certificate) const;
    void VerifyStream(std::istream& source, std::istream* content, std::iostream* work) const;

    std::shared_ptr<TScCertificate> FCertificate;
    std::string FCertificateName;
    std::shared_ptr<IScItemStorage> FStorage;
    TScHashAlgorithm FDigest = haSHA2_256;
    TScCMSContentCipher FCipher = ccAES192;
    std::string FSignatureOID{OID_RSA_ENCRYPTION};
};

}  // namespace halvik
