#pragma once

// The content ciphers of CMS enveloped data (CBC with PKCS#7 padding) and the
// constant-time masks the key-transport and padding checks are built from. Kept apart
// from the key code, whose padding enumeration shares names with the cipher framework's.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/ScConstantTime.h"
#include "crypto/SecureMemory.h"

namespace halvik {

enum TScCMSContentCipher : uint8_t { ccAES128 = 0, ccAES192 = 1, ccAES256 = 2, ccTripleDES = 3 };

struct TScCMSCipherInfo {
    TScCMSContentCipher Cipher;
    std::string_view OID;
    size_t KeySize;
    size_t BlockSize;
};

// seCipherNotSupported for a cipher or OID outside the four.
const TScCMSCipherInfo& CMSCipherInfo(TScCMSContentCipher cipher);
const TScCMSCipherInfo& CMSCipherInfoByOID(std::string_view oid);

// PKCS#7 padding (1 to B bytes of value P), then CBC encryption.
std::vector<uint8_t> ScCMSEncryptContent(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                         std::span<const uint8_t> iv, std::span<const uint8_t> plain);
// CBC decryption with the padding rule: a non-empty whole number of blocks and
// 1 <= P <= block size with all P bytes equal, checked without branching on the plain
// text; else seIPCorruptData.
TSecureBytes ScCMSDecryptContent(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                 std::span<const uint8_t> iv, std::span<const uint8_t> cipherText);

class TSymmetricAlgorithm;

// CBC over content given in parts: whole blocks through Update (the chain runs on), then
// Final. Encryption pads the tail (1 to B bytes of value P); decryption checks the padding
// of the last block under the rule of ScCMSDecryptContent.
class TScCMSContentTransform {
public:
    TScCMSContentTransform(TScCMSContentCipher cipher, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                           bool encrypt);
    ~TScCMSContentTransform();
    TScCMSContentTransform(const TScCMSContentTransform&) = delete;
    TScCMSContentTransform& operator=(const TScCMSContentTransform&) = delete;

    size_t BlockSize() const { return FBlockSize; }
    // In place; the length must be a multiple of the block size.
    void Update(std::span<uint8_t> blocks);
    // Encryption: the tail (under one block) padded and encrypted.
    std::vector<uint8_t> FinalEncrypt(std::span<const uint8_t> tail);
    // Decryption of the last whole blocks in place: the number of plain bytes they hold
    // before the padding; seIPCorruptData for bad padding or an empty last part.
    size_t FinalDecrypt(std::span<uint8_t> lastBlocks);

private:
    std::unique_ptr<TSymmetricAlgorithm> FCipher;
    size_t FBlockSize;
    bool FEncrypt;
};

namespace cms {

using ::halvik::CtEqualMask;
using ::halvik::CtLessEqualMask;

// The content key of a key-transport recipient (RFC 3218 2.3.2): the first out.size()
// bytes of the decoded block when valid is 0xFF and length is out.size(), else the
// substitute; chosen without a branch or an index on block, length or valid.
inline void ChooseContentKey(std::span<const uint8_t> block, size_t length, uint8_t valid,
                             std::span<const uint8_t> substitute, std::span<uint8_t> out) {
    const uint8_t use = static_cast<uint8_t>(valid & CtEqualMask(length, out.size()));
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t decoded = i < block.size() ? block[i] : 0;
        out[i] = static_cast<uint8_t>((decoded & use) | (substitute[i] & static_cast<uint8_t>(~use)));
    }
}

}  // namespace cms

}  // namespace halvik
