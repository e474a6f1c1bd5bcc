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

std::vector<uint8_t> ScCMSEncryptContent(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                         std::span<const uint8_t> iv, std::span<const uint8_t> plain) {
    const size_t blockSize = CMSCipherInfo(cipher).BlockSize;
    const size_t pad = blockSize - plain.size() % blockSize;
    TSecureBytes buffer = MakeSecureBytes(plain);
    buffer.insert(buffer.end(), pad, static_cast<uint8_t>(pad));
    MakeCipher(cipher, key, iv)->EncodeInPlace(buffer);
    return {buffer.begin(), buffer.end()};
}

TSecureBytes ScCMSDecryptContent(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                 std::span<const uint8_t> iv, std::span<const uint8_t> cipherText) {
    const size_t blockSize = CMSCipherInfo(cipher).BlockSize;
    if (cipherText.empty() || cipherText.size() % blockSize != 0) {
        throw EScError(seIPCorruptData);
    }
    TSecureBytes data = MakeSecureBytes(cipherText);
    MakeCipher(cipher, key, iv)->DecodeInPlace(data);
    const uint8_t pad = data.back();
    uint8_t good = static_cast<uint8_t>(~cms::CtEqualMask(pad, 0)) & cms::CtLessEqualMask(pad, blockSize);
    for (size_t i = 0; i < blockSize; ++i) {
        const uint8_t inPad = static_cast<uint8_t>(~cms::CtLessEqualMask(pad, i));  // i < pad
        good &= static_cast<uint8_t>(~inPad | cms::CtEqualMask(data[data.size() - 1 - i], pad));
    }
    if (good != 0xFF) {
        SecureWipe(std::span<uint8_t>(data));
        throw EScError(seIPCorruptData);
    }
    data.resize(data.size() - pad);
    return data;
}

}  // namespace halvik
