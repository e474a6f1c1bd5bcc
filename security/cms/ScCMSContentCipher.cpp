/*
 * Encrypts and decrypts CMS content in CBC mode with four ciphers, which a static table describes
 * by OID, key size and block size. A transform holds one cipher object whose chaining state runs
 * through its calls: whole blocks go through Update in order, and FinalEncrypt or FinalDecrypt
 * ends the content by adding or checking the padding. The direction is fixed at construction but
 * steers Update only, so the caller must pick the matching Final. The two one-shot functions hand
 * the whole content to a Final call.
 */
#include "security/cms/ScCMSContentCipher.h"

#include <memory>

#include "crypto/ScError.h"
#include "crypto/cipher/ScCipher.h"

namespace halvik {

namespace {

constexpr TScCMSCipherInfo CipherRows[] = {
    {ccAES128, "2.16.840.1.101.3.4.1.2", 16, 16},
    {ccAES192, "2.16.840.1.101.3.4.1.22", 24, 16},
    {ccAES256, "2.16.840.1.101.3.4.1.42", 32, 16},
    {ccTripleDES, "1.2.840.113549.3.7", 24, 8},
};

std::unique_ptr<TSymmetricAlgorithm> MakeCipher(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                                std::span<const uint8_t> iv) {
    std::unique_ptr<TSymmetricAlgorithm> algorithm;
    if (cipher == ccTripleDES) {
        algorithm = std::make_unique<TCipher_3DES>();
    } else {
        // One class serves the three AES sizes, so the key must have exactly the KeySize of the
        // cipher named.
        algorithm = std::make_unique<TCipher_Rijndael>();
    }
    algorithm->SetMode(cmCBC);
    algorithm->SetKey(key);
    algorithm->SetIV(iv);
    return algorithm;
}

}  // namespace

const TScCMSCipherInfo& CMSCipherInfo(TScCMSContentCipher cipher) {
    for (const auto& row : CipherRows) {
        if (row.Cipher == cipher) {
            return row;
        }
    }
    throw EScError(seCipherNotSupported);
}

const TScCMSCipherInfo& CMSCipherInfoByOID(std::string_view oid) {
    for (const auto& row : CipherRows) {
        if (row.OID == oid) {
            return row;
        }
    }
    throw EScError(seCipherNotSupported);
}

TScCMSContentTransform::TScCMSContentTransform(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                               std::span<const uint8_t> iv, bool encrypt)
    : FCipher(MakeCipher(cipher, key, iv)), FBlockSize(CMSCipherInfo(cipher).BlockSize), FEncrypt(encrypt) {}

TScCMSContentTransform::~TScCMSContentTransform() = default;

void TScCMSContentTransform::Update(std::span<uint8_t> blocks) {
    if (blocks.size() % FBlockSize != 0) {
        throw EScError(seIPCorruptData);
    }
    if (FEncrypt) {
        FCipher->EncodeInPlace(blocks);
    } else {
        FCipher->DecodeInPlace(blocks);
    }
}

std::vector<uint8_t> TScCMSContentTransform::FinalEncrypt(std::span<const uint8_t> tail) {
    // Between 1 and FBlockSize: with 16-byte blocks a 13-byte tail gets three bytes of 3, and an
    // empty tail a full block of 16, so there is padding to remove in either case.
    const size_t pad = FBlockSize - tail.size() % FBlockSize;
    std::vector<uint8_t> buffer(tail.begin(), tail.end());
    buffer.insert(buffer.end(), pad, static_cast<uint8_t>(pad));
    FCipher->EncodeInPlace(buffer);
    return buffer;
}

size_t TScCMSContentTransform::FinalDecrypt(std::span<uint8_t> data) {
    if (data.empty() || data.size() % FBlockSize != 0) {
        throw EScError(seIPCorruptData);
    }
    FCipher->DecodeInPlace(data);
    const uint8_t pad = data.back();
    uint8_t good = static_cast<uint8_t>(~cms::CtEqualMask(pad, 0)) & cms::CtLessEqualMask(pad, FBlockSize);
    // The loop covers a whole block whatever pad is, so its length does not show the padding. For
    // pad 3 the bytes at i = 0 to 2 are compared; the others leave good unchanged.
    for (size_t i = 0; i < FBlockSize; ++i) {
        const uint8_t inPad = static_cast<uint8_t>(~cms::CtLessEqualMask(pad, i));  // i < pad
        good &= static_cast<uint8_t>(~inPad | cms::CtEqualMask(data[data.size() - 1 - i], pad));
    }
    if (good != 0xFF) {
        // Bad padding gives the same error code as a bad length.
        SecureWipe(data);
        throw EScError(seIPCorruptData);
    }
    return data.size() - pad;
}

std::vector<uint8_t> ScCMSEncryptContent(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                         std::span<const uint8_t> iv, std::span<const uint8_t> plain) {
    TScCMSContentTransform transform(cipher, key, iv, true);
    return transform.FinalEncrypt(plain);
}

TSecureBytes ScCMSDecryptContent(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                 std::span<const uint8_t> iv, std::span<const uint8_t> cipherText) {
    TScCMSContentTransform transform(cipher, key, iv, false);
    TSecureBytes data = MakeSecureBytes(cipherText);
    data.resize(transform.FinalDecrypt(data));
    return data;
}

}  // namespace halvik
