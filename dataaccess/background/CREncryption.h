#pragma once

// TCREncryptor encrypts single field values before they are stored and decrypts them when
// they are read. The key comes from a password; each value is stored self-describing:
//
//   offset 0   16 bytes  tag C5 44 E5 29 2C 9C 42 A5 B9 4F E2 79 12 70 29 01   clear
//   offset 16   8 bytes  IV (random)                                          clear
//   offset 24   4 bytes  marker 0xBAADF00D, little-endian                     encrypted
//   offset 28   4 bytes  plain length L, little-endian                         encrypted
//   offset 32   L bytes  plain data, then random fill                          encrypted
//   end - H     H bytes  digest of the plain data (none under ehTag)           clear
//
// so that values already stored keep reading; text columns hold it as upper-case hex. With
// ehNone a value is only the data encrypted in place (CBC from a zero IV), same length.
// RC4 decrypts stored ehNone values only: re-keyed for every value, it would encrypt every
// value with one key stream, and it cannot carry the 8-byte IV of a header.
//
// No driver path creates an encryptor; a record-set owner may assign one.
// Threads: an encryptor is used by one thread at a time (its cipher and hashes keep state).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/SecureMemory.h"
#include "dataaccess/storage/FieldDesc.h"

namespace halvik {

class TBlob;
class THashAlgorithm;
class TSymmetricAlgorithm;

enum class TCREncryptionAlgorithm : uint8_t {
    eaTripleDES,
    eaBlowfish,
    eaAES128,
    eaAES192,
    eaAES256,
    eaCast128,
    eaRC4
};
enum class TCRHashAlgorithm : uint8_t { haSHA1, haMD5, haSHA2_256, haSHA2_512 };
enum class TCREncDataHeader : uint8_t { ehTagAndHash, ehTag, ehNone };
enum class TCRInvalidHashAction : uint8_t { ihFail, ihSkipData, ihIgnoreError };
enum class TCRDecryptedDataType : uint8_t { ddtDecrypted, ddtNonEncrypted, ddtError };

// "Encrypted data is corrupt": the marker or the stored length does not fit.
class EInvalidEncData : public Exception {
public:
    using Exception::Exception;
};
// "Encrypted data is corrupt - Invalid hash": the digest does not match (ihFail).
class EInvalidHash : public Exception {
public:
    using Exception::Exception;
};

class TCREncryptor {
public:
    TCREncryptor();
    // Wipes the key material and the work buffer.
    ~TCREncryptor();
    TCREncryptor(const TCREncryptor&) = delete;
    TCREncryptor& operator=(const TCREncryptor&) = delete;

    TCREncDataHeader DataHeader = TCREncDataHeader::ehTagAndHash;
    TCRHashAlgorithm HashAlgorithm = TCRHashAlgorithm::haSHA1;
    TCRInvalidHashAction InvalidHashAction = TCRInvalidHashAction::ihFail;

    TCREncryptionAlgorithm EncryptionAlgorithm() const noexcept { return FAlgorithm; }
    // A new algorithm drops the cipher; the key material stays.
    void SetEncryptionAlgorithm(TCREncryptionAlgorithm value);
    const std::string& Password() const noexcept { return FPassword; }
    // The password as UTF-8 text. A new one rebuilds the key material (the old is wiped) and
    // prepares the cipher, so an empty password throws "Key is invalid. Set Key or Password
    // first" at once.
    void SetPassword(std::string_view password);

    // The stored form of data of the given type code (dtString, dtWideString, dtBytes,
    // dtMemo, dtWideMemo): the bytes for dtBytes, upper-case hex for the text kinds (8-bit
    // characters for dtString and dtMemo, UTF-16LE units for dtWideString and dtWideMemo).
    // Throws "Data type can't be encrypted: %d" for other types.
    std::vector<uint8_t> EncryptValue(std::span<const uint8_t> data, uint16_t dataType);
    // Decrypts in place. buffer holds the stored value: length bytes for dtBytes, dtMemo and
    // dtWideMemo; for dtString and dtWideString the text up to its zero terminator or the end
    // of the buffer. On return length is the plain length in bytes (the buffer's first bytes).
    // A value that does not start with the tag is left as it is (ddtNonEncrypted); a refused
    // value throws and leaves the buffer unchanged up to the decryption of its first block.
    TCRDecryptedDataType DecryptValue(uint16_t dataType, std::span<uint8_t> buffer, int32_t& length);
    // The same for a blob (dtBlob): the blob is cut to the plain data.
    TCRDecryptedDataType DecryptBlob(TBlob& blob);

    // The saved form of the password, property "EncryptedPassword": the UTF-16LE bytes with
    // every bit inverted, as upper-case hex. This hides the password from a casual look only;
    // anyone with the saved state can read it back.
    static std::string ComplementPassword(std::string_view password);
    static std::string UncomplementPassword(std::string_view saved);
    // Reads a saved property: "EncryptedPassword" (complemented) or "Password" (plain text,
    // from older saved states). Other names are ignored.
    void ReadProperty(std::string_view name, std::string_view value);

private:
    void PrepareCipher();
    void DeriveKeyMaterial();
    void WipeKeyMaterial() noexcept;
    THashAlgorithm& CurrentHash() const;
    size_t DigestSize() const;
    void SetValueIV(std::span<const uint8_t> iv8);
    std::vector<uint8_t> EncryptBuffer(std::span<const uint8_t> data);
    TCRDecryptedDataType DecryptStored(std::span<uint8_t> value, int32_t& length, bool trimZeros);

    TCREncryptionAlgorithm FAlgorithm = TCREncryptionAlgorithm::eaBlowfish;
    std::string FPassword;  // wiped when it changes and with the encryptor
    std::unique_ptr<TSymmetricAlgorithm> FCipher;
    std::unique_ptr<THashAlgorithm> FHashes[4];
    TSecureBytes FKeyMaterial;  // 132 bytes once derived
    TSecureBytes FWork;         // 64 bytes: the first decrypted block and the tag test
};

// An encryptor's two value methods bound to it, in the form a record set hands to the fields
// of its encrypted-fields property (TCRRecordSet::SetEncryptor). The methods hold a reference:
// the encryptor must outlive every field that holds them, and is used by one thread at a time.
class TCREncryptorUtils {
public:
    static TFieldEncryptMethod GetEncryptMethod(TCREncryptor& encryptor);
    static TFieldDecryptMethod GetDecryptMethod(TCREncryptor& encryptor);
};

}  // namespace halvik
