/*
 * Encrypts field values for storage and decrypts them again, with a symmetric cipher keyed from a
 * password. Setting the password hashes it into key material; the cipher is built and keyed when
 * first needed and dropped when the password or algorithm changes. With a data header, a stored
 * value is a 16-byte tag, an 8-byte IV, an encoded region (marker, length, data, random fill) and
 * optionally a digest; without one, it is just the encoded data. Text types carry these bytes as
 * hex characters, while byte fields and blobs hold them raw. The cipher, hash objects and work
 * buffer are shared by the calls on one encryptor, so such calls must not overlap.
 */
#include "dataaccess/background/CREncryption.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/CRFunctions.h"
#include "base/Encoding.h"
#include "crypto/ScRNG.h"
#include "crypto/cipher/ScCipher.h"
#include "crypto/hash/ScHash.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {

using namespace typecodes;

namespace {

constexpr std::array<uint8_t, 16> EncDataTag{0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5,
                                             0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};
// First four bytes of the encoded region. Finding it again after decoding the first block shows
// that key, IV and data belong together, before anything in the caller's buffer is replaced.
constexpr uint32_t Marker = 0xBAADF00Du;
constexpr size_t HeaderSize = 24;  // tag and IV
// Digest sizes of SHA-1, MD5, SHA-256 and SHA-512, 132 bytes in all, in the order of FHashes.
constexpr size_t KeyMaterialSize = 20 + 16 + 32 + 64;
// Must hold one cipher block, since DecryptStored decodes the first block of a value here.
constexpr size_t WorkSize = 64;

// IVs and fill bytes for every encryptor of the process.
IScRandom& EncryptionRandom() {
    static TScRandomLFSR random;
    return random;
}

// Written byte by byte, so the stored form doesn't depend on the byte order or alignment rules of
// the machine.
void PutUInt32LE(uint8_t* p, uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint32_t GetUInt32LE(const uint8_t* p) noexcept {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

[[noreturn]] void ThrowDataType(uint16_t dataType) {
    throw Exception("Data type can't be encrypted: " + std::to_string(dataType));
}

[[noreturn]] void ThrowInvalidSize() {
    throw Exception("Invalid encrypted data size");
}

constexpr char HexDigits[] = "0123456789ABCDEF";

// The byte of two hex characters (either case), or -1: a strict check, nothing else counts.
int HexPair(uint16_t high, uint16_t low) noexcept {
    // Checked before narrowing to char: a unit such as 0x0141 would otherwise be cut to 0x41 and
    // pass as 'A'.
    if (high > 0x7F || low > 0x7F) {
        return -1;
    }
    const int h = HexDigitValue(static_cast<char>(high));
    const int l = HexDigitValue(static_cast<char>(low));
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Text of `units` characters of `width` bytes (1 or 2, little-endian) at text.
uint16_t CharAt(const uint8_t* text, size_t index, size_t width) noexcept {
    return width == 1 ? text[index] : static_cast<uint16_t>(text[2 * index] | text[2 * index + 1] << 8);
}

// Whether the first 32 characters are the tag in hex.
bool HexStartsWithTag(const uint8_t* text, size_t chars, size_t width) noexcept {
    // A text shorter than 32 characters can't hold the tag, and the loop below would read past its
    // end.
    if (chars < 2 * EncDataTag.size()) {
        return false;
    }
    for (size_t i = 0; i < EncDataTag.size(); ++i) {
        // A non-hex pair gives -1, which equals no tag byte, so ordinary text ends the loop at its
        // first mismatch.
        if (HexPair(CharAt(text, 2 * i, width), CharAt(text, 2 * i + 1, width)) != EncDataTag[i]) {
            return false;
        }
    }
    return true;
}

// Decodes the hex characters in place; returns the byte count, or -1 at a character that is
// not hex (the buffer is then partly decoded).
int64_t DecodeHexInPlace(uint8_t* text, size_t chars, size_t width) noexcept {
    // An odd last character is ignored: 5 characters give 2 bytes.
    const size_t bytes = chars / 2;
    for (size_t i = 0; i < bytes; ++i) {
        const int v = HexPair(CharAt(text, 2 * i, width), CharAt(text, 2 * i + 1, width));
        if (v < 0) {
            return -1;
        }
        text[i] = static_cast<uint8_t>(v);  // i <= 2i * width: nothing unread is overwritten
    }
    return static_cast<int64_t>(bytes);
}

std::vector<uint8_t> ToHex(std::span<const uint8_t> bytes, size_t width) {
    // The vector starts zeroed, so at width 2 the high byte of each character is already 0: 0xC5
    // becomes 43 00 35 00, "C5" in UTF-16LE.
    std::vector<uint8_t> text(bytes.size() * 2 * width);
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i * width] = static_cast<uint8_t>(HexDigits[bytes[i] >> 4]);
        text[(2 * i + 1) * width] = static_cast<uint8_t>(HexDigits[bytes[i] & 15]);
    }
    return text;
}

// UTF-16LE bytes of UTF-8 text.
TSecureBytes Utf16LE(std::string_view text) {
    std::u16string units = UTF8Decode(text);
    TSecureBytes bytes(units.size() * 2);
    for (size_t i = 0; i < units.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(units[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    // The text is a password here, so the intermediate copy is wiped before its memory is
    // released.
    SecureWipe(units.data(), units.size() * sizeof(char16_t));
    return bytes;
}

// Number of bytes taken from the front of the key material. SHA-1 supplies the first 20, so a
// 16-byte key lies wholly inside its digest, while a 32-byte key also takes the first 12 bytes of
// the MD5 digest.
size_t KeyLength(TCREncryptionAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case TCREncryptionAlgorithm::eaTripleDES:
            return 24;
        case TCREncryptionAlgorithm::eaBlowfish:
            return 32;
        case TCREncryptionAlgorithm::eaAES128:
            return 16;
        case TCREncryptionAlgorithm::eaAES192:
            return 24;
        case TCREncryptionAlgorithm::eaAES256:
            return 32;
        case TCREncryptionAlgorithm::eaCast128:
            return 16;
        case TCREncryptionAlgorithm::eaRC4:
            return 32;
    }
    return 0;
}

std::unique_ptr<TSymmetricAlgorithm> MakeCipher(TCREncryptionAlgorithm algorithm) {
    switch (algorithm) {
        case TCREncryptionAlgorithm::eaTripleDES:
            return std::make_unique<TCipher_3DES>();
        case TCREncryptionAlgorithm::eaBlowfish:
            return std::make_unique<TCipher_Blowfish>();
        case TCREncryptionAlgorithm::eaAES128:
        case TCREncryptionAlgorithm::eaAES192:
        case TCREncryptionAlgorithm::eaAES256:
            return std::make_unique<TCipher_Rijndael>();
        case TCREncryptionAlgorithm::eaCast128:
            return std::make_unique<TCipher_Cast128>();
        case TCREncryptionAlgorithm::eaRC4:
            return std::make_unique<TCipher_RC4>();
    }
    throw ArgumentException("EncryptionAlgorithm");
}

}  // namespace

// The order of the hashes is part of the stored format: keys are cut from their concatenated
// digests. CurrentHash also indexes this array with the numeric value of HashAlgorithm, so the
// order must match that enumeration too.
TCREncryptor::TCREncryptor() : FWork(WorkSize) {
    FHashes[0] = std::make_unique<THash_SHA1>();
    FHashes[1] = std::make_unique<THash_MD5>();
    FHashes[2] = std::make_unique<THash_SHA2_256>();
    FHashes[3] = std::make_unique<THash_SHA2_512>();
}

TCREncryptor::~TCREncryptor() {
    WipeKeyMaterial();
    SecureWipe(FWork);
    SecureWipe(reinterpret_cast<uint8_t*>(FPassword.data()), FPassword.size());
}

void TCREncryptor::WipeKeyMaterial() noexcept {
    SecureWipe(FKeyMaterial);
    FKeyMaterial.clear();
}

// The key material doesn't depend on the algorithm, so it is kept; PrepareCipher builds the new
// cipher on the next use and takes the key length that fits it.
void TCREncryptor::SetEncryptionAlgorithm(TCREncryptionAlgorithm value) {
    if (value != FAlgorithm) {
        FAlgorithm = value;
        FCipher.reset();
    }
}

// An unchanged password keeps the keyed cipher. Otherwise the old one is wiped before it is
// overwritten, the key material is derived anew, and the cipher is dropped so that PrepareCipher
// can't go on using the old key.
void TCREncryptor::SetPassword(std::string_view password) {
    if (password == FPassword) {
        return;
    }
    SecureWipe(reinterpret_cast<uint8_t*>(FPassword.data()), FPassword.size());
    FPassword.assign(password);
    DeriveKeyMaterial();
    FCipher.reset();
    SecureWipe(FWork);
    PrepareCipher();
}

// Hashes the UTF-16LE form of the password with each of the four algorithms and joins the digests.
// An empty password leaves the material empty, which PrepareCipher refuses when it has to set a
// key.
void TCREncryptor::DeriveKeyMaterial() {
    WipeKeyMaterial();
    if (FPassword.empty()) {
        return;
    }
    const TSecureBytes text = Utf16LE(FPassword);
    // Reserving the full size keeps the inserts from reallocating, which would leave unwiped
    // copies of key bytes in freed memory.
    FKeyMaterial.reserve(KeyMaterialSize);
    for (auto& hash : FHashes) {
        hash->Initialize();
        std::vector<uint8_t> digest = hash->ComputeHash(text);
        FKeyMaterial.insert(FKeyMaterial.end(), digest.begin(), digest.end());
        SecureWipe(digest);
    }
}

THashAlgorithm& TCREncryptor::CurrentHash() const {
    return *FHashes[static_cast<size_t>(HashAlgorithm)];
}

// 0 unless the header includes a hash, so the size arithmetic in EncryptBuffer and DecryptStored
// covers both header forms.
size_t TCREncryptor::DigestSize() const {
    return DataHeader == TCREncDataHeader::ehTagAndHash ? CurrentHash().GetHashSize() : 0;
}

// Must run before any use of FCipher. The cipher is stored in the member after its mode is set, so
// an exception on the way leaves FCipher null and the next call starts over.
void TCREncryptor::PrepareCipher() {
    if (FCipher == nullptr) {
        auto cipher = MakeCipher(FAlgorithm);
        cipher->SetMode(cmCBC);
        FCipher = std::move(cipher);
    }
    // RC4 is keyed afresh for every value, so that each value starts its key stream anew.
    if (!FCipher->IsKeySet() || FAlgorithm == TCREncryptionAlgorithm::eaRC4) {
        if (FPassword.empty() || FKeyMaterial.size() < KeyMaterialSize) {
            throw Exception("Key is invalid. Set Key or Password first");
        }
        FCipher->SetKey(std::span<const uint8_t>(FKeyMaterial).first(KeyLength(FAlgorithm)));
    }
}

void TCREncryptor::SetValueIV(std::span<const uint8_t> iv8) {
    // AES takes the 8 stored bytes followed by 8 zero bytes.
    std::array<uint8_t, 16> iv{};
    std::memcpy(iv.data(), iv8.data(), 8);
    // Passes as many bytes as the cipher has in a block: an 8-byte block takes just the stored
    // bytes, a 16-byte block also the zeros.
    FCipher->SetIV(std::span<const uint8_t>(iv).first(FCipher->GetBlockSize()));
}

// Builds the raw stored form; EncryptValue adds the hex for text types. RC4 is refused in both
// header modes, so for this class it is a decrypt-only algorithm.
std::vector<uint8_t> TCREncryptor::EncryptBuffer(std::span<const uint8_t> data) {
    if (FAlgorithm == TCREncryptionAlgorithm::eaRC4) {
        throw Exception(
            DataHeader == TCREncDataHeader::ehNone
                ? "RC4 can only decrypt stored values: it would encrypt every value with the same key stream"
                : "RC4 cannot be used with a data header: it takes no 8-byte IV");
    }
    PrepareCipher();
    if (DataHeader == TCREncDataHeader::ehNone) {
        std::vector<uint8_t> out(data.begin(), data.end());
        if (!out.empty()) {
            // DecryptValue and DecryptBlob clear the IV in the same way; without it the result
            // would depend on the value processed before. The output is as long as the input.
            FCipher->ClearIV();
            FCipher->EncodeInPlace(out);
        }
        return out;
    }
    // The margin of 256 covers header, marker, length, digest and fill, so the total size still
    // fits in 32 bits, as does the stored length.
    if (data.size() > UINT32_MAX - 256) {
        throw ArgumentException("Length");
    }
    const size_t b = FCipher->GetBlockSize();
    const size_t h = DigestSize();
    const size_t l = data.size();
    // Rounds up to the next whole block and always leaves 1 to b bytes of fill. With AES (b = 16),
    // SHA-1 (h = 20) and 5 data bytes, 33 / 16 + 1 = 3 blocks, so e = 48 and the result has 72
    // bytes.
    const size_t e = b * ((l + h + 8) / b + 1);
    std::vector<uint8_t> out(HeaderSize + e);
    std::memcpy(out.data(), EncDataTag.data(), EncDataTag.size());
    EncryptionRandom().Random(std::span<uint8_t>(out).subspan(16, 8));
    PutUInt32LE(&out[24], Marker);
    PutUInt32LE(&out[28], static_cast<uint32_t>(l));
    if (l > 0) {
        std::memcpy(&out[32], data.data(), l);
    }
    // Fills the gap between data and digest. In the example of 5 data bytes this is 48 - 20 - 8 -
    // 5 = 15 bytes, at offsets 37 to 51, and the digest follows at 52.
    EncryptionRandom().Random(std::span<uint8_t>(out).subspan(32 + l, e - h - 8 - l));
    if (h > 0) {
        THashAlgorithm& hash = CurrentHash();
        hash.Initialize();
        // The digest is taken over the plain data alone, without marker, length or fill, because
        // DecryptStored recomputes it from the recovered data.
        const std::vector<uint8_t> digest = hash.ComputeHash(data);
        std::memcpy(&out[HeaderSize + e - h], digest.data(), h);
    }
    SetValueIV(std::span<const uint8_t>(out).subspan(16, 8));
    // Encodes marker, length, data and fill. The digest stays outside, so the region can end
    // within a block: 28 bytes in the example above.
    FCipher->EncodeInPlace(std::span<uint8_t>(out).subspan(HeaderSize, e - h));
    return out;
}

// The hex form takes 2 characters per stored byte, so a 72-byte result becomes 144 bytes of narrow
// text or 288 bytes of wide text. Columns must be sized for this.
std::vector<uint8_t> TCREncryptor::EncryptValue(std::span<const uint8_t> data, uint16_t dataType) {
    if (dataType != dtString && dataType != dtWideString && dataType != dtBytes && dataType != dtMemo &&
        dataType != dtWideMemo) {
        ThrowDataType(dataType);
    }
    std::vector<uint8_t> stored = EncryptBuffer(data);
    if (dataType == dtBytes) {
        return stored;
    }
    const size_t width = dataType == dtWideString || dataType == dtWideMemo ? 2 : 1;
    return ToHex(stored, width);
}

// Works in place: on success the plain bytes start at the front of the buffer and length is their
// count. In header mode a value without the tag is reported as not encrypted and its bytes are
// left alone, so plain and encrypted values can share a column.
TCRDecryptedDataType TCREncryptor::DecryptValue(uint16_t dataType, std::span<uint8_t> buffer,
                                                int32_t& length) {
    const bool text =
        dataType == dtString || dataType == dtWideString || dataType == dtMemo || dataType == dtWideMemo;
    if (!text && dataType != dtBytes) {
        ThrowDataType(dataType);
    }
    if (DataHeader != TCREncDataHeader::ehNone && FAlgorithm == TCREncryptionAlgorithm::eaRC4) {
        throw Exception("RC4 cannot be used with a data header: it takes no 8-byte IV");
    }
    PrepareCipher();
    const size_t width = dataType == dtWideString || dataType == dtWideMemo ? 2 : 1;
    // A negative length counts as 0 and one beyond the buffer is cut to its size. For the two
    // string types the terminator scan below replaces this value.
    size_t given = std::min(static_cast<size_t>(std::max(length, 0)), buffer.size());
    if (dataType == dtString || dataType == dtWideString) {
        // The text up to its terminator.
        size_t chars = 0;
        while ((chars + 1) * width <= buffer.size() && CharAt(buffer.data(), chars, width) != 0) {
            ++chars;
        }
        given = chars * width;
    }
    if (DataHeader == TCREncDataHeader::ehNone) {
        size_t bytes = given;
        if (text) {
            const int64_t decoded = DecodeHexInPlace(buffer.data(), given / width, width);
            if (decoded < 0) {
                ThrowInvalidSize();
            }
            bytes = static_cast<size_t>(decoded);
        }
        FCipher->ClearIV();
        if (bytes > 0) {
            FCipher->DecodeInPlace(buffer.first(bytes));
        }
        length = static_cast<int32_t>(bytes);
        return TCRDecryptedDataType::ddtDecrypted;
    }
    size_t bytes = given;
    if (text) {
        // Tested before decoding, because DecodeHexInPlace overwrites the text and an unencrypted
        // value must survive.
        if (!HexStartsWithTag(buffer.data(), given / width, width)) {
            length = static_cast<int32_t>(given);
            return TCRDecryptedDataType::ddtNonEncrypted;
        }
        const int64_t decoded = DecodeHexInPlace(buffer.data(), given / width, width);
        if (decoded < 0) {
            ThrowInvalidSize();
        }
        bytes = static_cast<size_t>(decoded);
    } else if (bytes < EncDataTag.size() ||
               std::memcmp(buffer.data(), EncDataTag.data(), EncDataTag.size()) != 0) {
        return TCRDecryptedDataType::ddtNonEncrypted;
    }
    // DecryptStored works on a local length, so the caller's length is unchanged if it throws.
    int32_t plain = static_cast<int32_t>(bytes);
    const TCRDecryptedDataType result = DecryptStored(buffer.first(bytes), plain, dataType == dtBytes);
    length = plain;
    return result;
}

// Expects the tag to be checked and the cipher prepared by the caller. Recovers the data to the
// front of value, over the header, and sets length. Errors in size, marker or stored length are
// thrown before value is modified; a hash mismatch is found only after the data has been written.
TCRDecryptedDataType TCREncryptor::DecryptStored(std::span<uint8_t> value, int32_t& length, bool trimZeros) {
    const size_t b = FCipher->GetBlockSize();
    const size_t h = DigestSize();
    // After the header: at least the marker and length (8 bytes) and the digest.
    const size_t least = 8 + h;
    if (value.size() < HeaderSize + least) {
        ThrowInvalidSize();
    }
    size_t n = value.size() - HeaderSize;
    if (trimZeros) {
        // A fixed-size column pads the value with zero bytes.
        while (n > b && value[HeaderSize + n - 1] == 0) {
            --n;
        }
        // Rounding up restores zeros that belong to the value. A 72-byte value in a 100-byte
        // column gives n = 76; if its last digest byte is 0, the trim stops at 47 and the rounding
        // returns to 48.
        n = (n + b - 1) / b * b;
    }
    // Checked again after the trim: a value whose tail was zeroed can be left with less than
    // the marker and the digest, and the region before the digest would wrap.
    if (n % b != 0 || n < least || HeaderSize + n > value.size()) {
        ThrowInvalidSize();
    }
    // The check above guarantees n >= 8 + h, so the region has at least 8 bytes and the later
    // region - 8 can't wrap.
    const size_t region = n - h;
    uint8_t* const data = value.data() + HeaderSize;
    SetValueIV(value.subspan(16, 8));

    // The first block goes to the work buffer, so that a refused value stays as it was.
    const size_t first = std::min(region, b);
    std::memcpy(FWork.data(), data, first);
    FCipher->DecodeInPlace(std::span<uint8_t>(FWork).first(first));
    if (first < 8 || GetUInt32LE(FWork.data()) != Marker) {
        SecureWipe(FWork);
        throw EInvalidEncData("Encrypted data is corrupt");
    }
    const uint32_t plainLength = GetUInt32LE(FWork.data() + 4);
    // A length beyond the region would make the move below read past the encoded data.
    if (region - 8 < plainLength) {
        SecureWipe(FWork);
        throw EInvalidEncData("Encrypted data is corrupt");
    }
    std::array<uint8_t, 64> digest{};
    std::memcpy(digest.data(), data + region, h);
    // Data bytes held by the first block after marker and length: at most 8 for a 16-byte block
    // and none for an 8-byte block.
    const size_t inFirst = std::min<size_t>(first - 8, plainLength);
    if (plainLength > inFirst) {
        // Continues the chain from the first block, so the IV must not be set again between the
        // two calls. Skipped when the data ends within the first block.
        FCipher->DecodeInPlace(std::span<uint8_t>(data + first, region - first));
        // Source and target can overlap, hence memmove: the data moves down by 32 bytes, the
        // header plus marker and length. With AES and 20 data bytes, 12 bytes go from offset 40 to
        // offset 8.
        std::memmove(value.data() + inFirst, data + first, plainLength - inFirst);
    }
    std::memcpy(value.data(), FWork.data() + 8, inFirst);
    SecureWipe(FWork);

    length = static_cast<int32_t>(plainLength);
    if (h == 0) {
        return TCRDecryptedDataType::ddtDecrypted;
    }
    THashAlgorithm& hash = CurrentHash();
    hash.Initialize();
    const std::vector<uint8_t> computed = hash.ComputeHash(value.first(plainLength));
    if (ConstantTimeEquals(computed, std::span<const uint8_t>(digest).first(h))) {
        return TCRDecryptedDataType::ddtDecrypted;
    }
    // On a mismatch ihFail throws, ihSkipData reports an error with length 0, and ihIgnoreError
    // returns the data as if the digest had matched.
    switch (InvalidHashAction) {
        case TCRInvalidHashAction::ihFail:
            throw EInvalidHash("Encrypted data is corrupt - Invalid hash");
        case TCRInvalidHashAction::ihSkipData:
            length = 0;
            return TCRDecryptedDataType::ddtError;
        case TCRInvalidHashAction::ihIgnoreError:
            break;
    }
    return TCRDecryptedDataType::ddtDecrypted;
}

// Decrypts a copy and rewrites the blob at the end, so an exception or a missing tag leaves the
// blob as it was. Blobs hold raw bytes, so there is no hex step.
TCRDecryptedDataType TCREncryptor::DecryptBlob(TBlob& blob) {
    if (DataHeader != TCREncDataHeader::ehNone && FAlgorithm == TCREncryptionAlgorithm::eaRC4) {
        throw Exception("RC4 cannot be used with a data header: it takes no 8-byte IV");
    }
    PrepareCipher();
    const uint32_t size = blob.GetSize();
    TSecureBytes work(size);
    if (size > 0) {
        blob.Read(0, size, work.data());
    }
    int32_t length = static_cast<int32_t>(size);
    TCRDecryptedDataType result;
    if (DataHeader == TCREncDataHeader::ehNone) {
        FCipher->ClearIV();
        if (size > 0) {
            FCipher->DecodeInPlace(work);
        }
        result = TCRDecryptedDataType::ddtDecrypted;
    } else if (size < EncDataTag.size() ||
               std::memcmp(work.data(), EncDataTag.data(), EncDataTag.size()) != 0) {
        return TCRDecryptedDataType::ddtNonEncrypted;
    } else {
        // No zero trimming: a blob has its exact length, so trailing zeros are part of the value.
        result = DecryptStored(work, length, false);
    }
    // Truncated first because the plain data is shorter than the stored form in header mode. A
    // length of 0, as after ihSkipData, leaves the blob empty.
    blob.Truncate(0);
    if (length > 0) {
        blob.Write(0, static_cast<uint32_t>(length), work.data());
    }
    return result;
}

// Inverts each byte of the UTF-16LE password and writes it as hex, four digits per unit: "A" is 41
// 00, inverted BE FF, saved as "BEFF". UncomplementPassword reverses this.
std::string TCREncryptor::ComplementPassword(std::string_view password) {
    TSecureBytes bytes = Utf16LE(password);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(~byte);
    }
    const std::vector<uint8_t> hex = ToHex(bytes, 1);
    return std::string(hex.begin(), hex.end());
}

std::string TCREncryptor::UncomplementPassword(std::string_view saved) {
    TSecureBytes bytes(saved.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int v = HexPair(static_cast<uint8_t>(saved[2 * i]), static_cast<uint8_t>(saved[2 * i + 1]));
        if (v < 0) {
            throw Exception("Invalid EncryptedPassword");
        }
        bytes[i] = static_cast<uint8_t>(~v);
    }
    // Two bytes form one unit, low byte first, so "BEFF" gives bytes 41 00 and the unit 0x0041. An
    // incomplete unit at the end is dropped.
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    std::string text = UTF8Encode(units);
    SecureWipe(units.data(), units.size() * sizeof(char16_t));
    return text;
}

// Accepts the saved form or the plain one; both end in SetPassword, and other names are ignored.
// The recovered password is wiped here because UncomplementPassword returns it in an ordinary
// string.
void TCREncryptor::ReadProperty(std::string_view name, std::string_view value) {
    if (name == "EncryptedPassword") {
        std::string password = UncomplementPassword(value);
        SetPassword(password);
        SecureWipe(reinterpret_cast<uint8_t*>(password.data()), password.size());
    } else if (name == "Password") {
        SetPassword(value);
    }
}

// The returned function refers to the encryptor rather than copying it, so the encryptor must
// outlive it. Later changes of password, algorithm or header mode apply to it as well.
TFieldEncryptMethod TCREncryptorUtils::GetEncryptMethod(TCREncryptor& encryptor) {
    return [&encryptor](std::span<const uint8_t> data, uint16_t dataType) {
        return encryptor.EncryptValue(data, dataType);
    };
}

// Holds a reference too, with the same lifetime rule. The result code of DecryptValue is not
// passed on: the caller sees the outcome through the buffer, the length and exceptions.
TFieldDecryptMethod TCREncryptorUtils::GetDecryptMethod(TCREncryptor& encryptor) {
    return [&encryptor](uint16_t dataType, std::span<uint8_t> buffer, int32_t& length) {
        encryptor.DecryptValue(dataType, buffer, length);
    };
}

}  // namespace halvik
