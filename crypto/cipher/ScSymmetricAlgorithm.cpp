/*
 * Runs block and stream ciphers in ECB, CBC, CTR and GCM on top of the block functions that a
 * derived cipher supplies. SetKey clears the old state and has the cipher expand the key, and the
 * IV is set after that. Encoding and decoding work in place, and the buffer variants copy first.
 * GCM goes through the Auth methods, other work through TransformUnauthenticated. FIV holds the
 * CTR counter or the GCM starting block J0, FChaining the CBC link, and FScratch one temporary
 * block.
 */
#include "crypto/cipher/ScSymmetricAlgorithm.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Exceptions.h"
#include "crypto/ScConsts.h"
#include "crypto/ScRNG.h"

namespace halvik {

namespace {

[[noreturn]] void ThrowText(std::string_view text) {
    throw Exception(std::string(text));
}

void XorBytes(uint8_t* data, const uint8_t* keyStream, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        data[i] ^= keyStream[i];
    }
}

// Largest GCM message: the 32-bit block counter must not wrap (NIST SP 800-38D 5.2.1.1).
constexpr uint64_t MaxGcmMessageBytes = (uint64_t{1} << 36) - 32;

}  // namespace

bool TKeySizes::IsLegal(size_t lengthInBits) const noexcept {
    const auto bits = static_cast<long long>(lengthInBits);
    if (bits < MinSize || bits > MaxSize) {
        return false;
    }
    // A step of zero means a single legal size, and returning here also avoids a division by zero.
    // With sizes 128 to 192 and step 64, 160 bits fails because 32 is no multiple of 64.
    if (SkipSize == 0) {
        return bits == MinSize;
    }
    return (bits - MinSize) % SkipSize == 0;
}

TSymmetricAlgorithm::TSymmetricAlgorithm(size_t blockSize, TKeySizes keySizes)
    : FBlockSize(blockSize),
      FKeySizes(keySizes),
      FKeySize(static_cast<size_t>(keySizes.MaxSize / 8)),
      FIV(blockSize, 0),
      FChaining(blockSize, 0),
      FScratch(blockSize, 0) {}

TSymmetricAlgorithm::~TSymmetricAlgorithm() {
    SecureWipe(FTag);
    SecureWipe(FGHashKey.data(), sizeof(FGHashKey));
}

void TSymmetricAlgorithm::ThrowNotInitialized() const {
    throw Exception(FormatScMessage(scconsts::SNotInitialized, {ClassName()}));
}

// Returns the object to the state without a key. Used nonces are forgotten because they matter
// only under the key they were used with, and FAuthIVUsed is set so that GCM encryption waits for
// a new IV.
void TSymmetricAlgorithm::ClearState() {
    FKeySet = false;
    FAuthIVUsed = true;
    FTagValid = true;
    FUsedNonceCount = 0;
    SecureWipe(FUsedNonces.data(), sizeof(FUsedNonces));
    SecureWipe(FIV);
    SecureWipe(FChaining);
    SecureWipe(FScratch);
    SecureWipe(FTag);
    SecureWipe(FGHashKey.data(), sizeof(FGHashKey));
    WipeContext();
}

void TSymmetricAlgorithm::ClearIV() {
    SecureWipe(FIV);
    SecureWipe(FChaining);
    SecureWipe(FTag);
}

void TSymmetricAlgorithm::SetKey(std::span<const uint8_t> key) {
    // Clearing comes before the length check, so a rejected key leaves the object without any key
    // rather than with the previous one.
    ClearState();
    if (!FKeySizes.IsLegal(key.size() * 8)) {
        throw Exception(
            FormatScMessage(scconsts::SInvalidKeySize,
                            {ClassName(), int64_t{FKeySizes.MinSize / 8}, int64_t{FKeySizes.MaxSize / 8}}));
    }
    FKeySize = key.size();
    ExpandKey(key);
    // The IV is all zero after a new key; the caller sets the IV after the key.
    std::memcpy(FChaining.data(), FIV.data(), FBlockSize);
    // Must be set before PrepareAuth, which throws while there is no key.
    FKeySet = true;
    if (FMode == cmGCM) {
        PrepareAuth();
    }
}

void TSymmetricAlgorithm::SetIVRange(std::span<const uint8_t> iv) {
    // A stream cipher may run without an IV, so an empty one is accepted and ignored.
    if (IsStreamCipher() && iv.empty()) {
        return;
    }
    if (FMode == cmGCM) {
        SetAuthIV(iv);
        // Cleared only after SetAuthIV has returned, so an IV that it rejects does not permit an
        // encryption.
        FAuthIVUsed = false;
        return;
    }
    if (iv.empty() || iv.size() > FBlockSize) {
        ThrowText(scconsts::SInvalidIV);
    }
    std::memcpy(FIV.data(), iv.data(), iv.size());
    std::memcpy(FChaining.data(), FIV.data(), FBlockSize);
}

void TSymmetricAlgorithm::SetMode(TCipherMode mode) {
    if (mode == FMode) {
        return;
    }
    if (mode == cmGCM) {
        // A stream cipher or a 64-bit block cipher has no authenticator: refusing here
        // keeps an unauthenticated "GCM" from being reported as success.
        if (!SupportsGCM()) {
            ThrowText(scconsts::SGCMCannotBeUsed);
        }
        FMode = mode;
        // With a key already present the hash key is derived now; otherwise SetKey does it when
        // the key arrives.
        if (FKeySet) {
            PrepareAuth();
        }
        return;
    }
    FMode = mode;
}

std::array<uint8_t, 16> TSymmetricAlgorithm::GetTag() const {
    if (FMode != cmGCM) {
        ThrowText(scconsts::SGCMModeMustBeUsed);
    }
    // False after a failed decryption, so no tag can be read until a later GCM operation succeeds
    // or the state is cleared.
    if (!FTagValid) {
        ThrowText(scconsts::SInvalidEncData);
    }
    return FTag;
}

bool TSymmetricAlgorithm::IsNonceUsed(std::span<const uint8_t> nonce) const noexcept {
    // Compares the nonce zero-padded to 16 bytes, the same form in which RecordNonce stores it.
    // Both must change together, or a repeated nonce would no longer match.
    const size_t length = std::min(nonce.size(), FUsedNonces[0].size());
    std::array<uint8_t, 16> key{};
    std::memcpy(key.data(), nonce.data(), length);
    const size_t count = std::min(FUsedNonceCount, NonceHistory);
    for (size_t i = 0; i < count; ++i) {
        if (FUsedNonces[i] == key) {
            return true;
        }
    }
    return false;
}

void TSymmetricAlgorithm::RecordNonce(std::span<const uint8_t> nonce) noexcept {
    // A ring: once NonceHistory nonces are stored, the next one overwrites the oldest. The count
    // itself keeps growing, which is why IsNonceUsed limits it before the loop.
    auto& slot = FUsedNonces[FUsedNonceCount % NonceHistory];
    slot.fill(0);
    std::memcpy(slot.data(), nonce.data(), std::min(nonce.size(), slot.size()));
    ++FUsedNonceCount;
}

void TSymmetricAlgorithm::Reset() {
    std::memcpy(FChaining.data(), FIV.data(), FBlockSize);
}

// Default for ciphers without a key stream of their own; a stream cipher overrides it, as
// TransformUnauthenticated sends all its data here.
void TSymmetricAlgorithm::XorKeyStream(uint8_t*, size_t) {
    ThrowText(scconsts::SInvalidOperation);
}

void TSymmetricAlgorithm::IncrementCounter(bool inc32) {
    if (inc32) {
        // GCM counts in the last four bytes only. They wrap modulo 2^32 and never carry into the
        // bytes before them.
        uint8_t* last = FIV.data() + FBlockSize - 4;
        StoreBE32(last, LoadBE32(last) + 1);
        return;
    }
    // The whole block is one big-endian number. The carry moves left while a byte turns to zero:
    // an ending of 00 ff becomes 01 00, and the loop stops there.
    for (size_t i = FBlockSize; i-- > 0;) {
        if (++FIV[i] != 0) {
            break;
        }
    }
}

void TSymmetricAlgorithm::CbcEncrypt(uint8_t* data, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b, data += FBlockSize) {
        XorBytes(data, FChaining.data(), FBlockSize);
        EncryptBlocks(data, data, 1);
        // The ciphertext just written is the link for the next block. It stays in FChaining after
        // the call, so a message may be encoded in several calls of whole blocks.
        std::memcpy(FChaining.data(), data, FBlockSize);
    }
}

void TSymmetricAlgorithm::CbcDecrypt(uint8_t* data, size_t blocks) {
    for (size_t b = 0; b < blocks; ++b, data += FBlockSize) {
        // Decryption overwrites the ciphertext in place, but the next block needs it as its link,
        // so it is saved first.
        std::memcpy(FScratch.data(), data, FBlockSize);
        DecryptBlocks(data, data, 1);
        XorBytes(data, FChaining.data(), FBlockSize);
        std::memcpy(FChaining.data(), FScratch.data(), FBlockSize);
    }
}

void TSymmetricAlgorithm::CtrXor(uint8_t* data, size_t blocks, bool inc32) {
    for (size_t b = 0; b < blocks; ++b, data += FBlockSize) {
        // The counter block is encrypted, not the data, so this one routine both encrypts and
        // decrypts. FIV is advanced as it goes and is left pointing at the next unused counter.
        EncryptBlocks(FIV.data(), FScratch.data(), 1);
        XorBytes(data, FScratch.data(), FBlockSize);
        IncrementCounter(inc32);
    }
}

void TSymmetricAlgorithm::CtrXorBytes(uint8_t* data, size_t length, bool inc32) {
    // With 16-byte blocks, 40 bytes make two full blocks and a tail of 8, and the counter moves on
    // by three.
    const size_t blocks = length / FBlockSize;
    if (blocks > 0) {
        CtrXor(data, blocks, inc32);
    }
    const size_t tail = length % FBlockSize;
    if (tail > 0) {
        // The rest of this key-stream block is dropped: the next call starts a new one.
        EncryptBlocks(FIV.data(), FScratch.data(), 1);
        XorBytes(data + blocks * FBlockSize, FScratch.data(), tail);
        IncrementCounter(inc32);
    }
}

void TSymmetricAlgorithm::EncodeInPlace(std::span<uint8_t> buffer) {
    if (!FKeySet) {
        ThrowNotInitialized();
    }
    if (FMode == cmGCM) {
        // GCM and ChaCha20-Poly1305 lose all security when a nonce encrypts twice, so
        // every message needs a fresh SetIV and a nonce this key has not used.
        if (FAuthIVUsed || IsNonceUsed(AuthNonce())) {
            ThrowText(scconsts::SInvalidIV);
        }
        // The length check in AuthEncrypt throws before any byte changes. The nonce is then
        // neither marked as used nor recorded, because both steps come after this call.
        AuthEncrypt(buffer, FTag);
        FTagValid = true;
        FAuthIVUsed = true;
        RecordNonce(AuthNonce());
        return;
    }
    TransformUnauthenticated(buffer, true);
}

void TSymmetricAlgorithm::DecodeInPlace(std::span<uint8_t> buffer) {
    if (!FKeySet) {
        ThrowNotInitialized();
    }
    if (FMode == cmGCM) {
        std::array<uint8_t, 16> computed{};
        // A cipher may decrypt and compute the tag in one pass and return true. Otherwise the tag
        // is computed over the ciphertext first, and decryption waits until it has been verified.
        const bool decrypted = AuthDecryptUnverified(buffer, computed);
        if (!decrypted) {
            AuthTagOfCiphertext(buffer, computed);
        }
        // The comparison takes the same time wherever the tags differ, so timing does not tell how
        // many leading bytes matched.
        const bool authentic = ConstantTimeEquals(computed, FExpectedTag);
        if (!authentic) {
            // The caller never sees unauthenticated plaintext (a one-pass decryption
            // is turned back into the ciphertext), nor the valid tag of the forged
            // message.
            if (decrypted) {
                // Decrypting is an XOR with the key stream, so applying it again restores the
                // ciphertext.
                AuthDecryptVerified(buffer);
            }
            SecureWipe(computed);
            SecureWipe(FTag);
            FTagValid = false;
            ThrowText(scconsts::SInvalidEncData);
        }
        FTag = computed;
        FTagValid = true;
        if (!decrypted) {
            AuthDecryptVerified(buffer);
        }
        return;
    }
    TransformUnauthenticated(buffer, false);
}

void TSymmetricAlgorithm::TransformUnauthenticated(std::span<uint8_t> buffer, bool encrypt) {
    uint8_t* data = buffer.data();
    const size_t length = buffer.size();
    // Empty input succeeds in each of these modes and leaves the IV and the chaining value as they
    // are.
    if (length == 0) {
        return;
    }
    if (IsStreamCipher()) {
        XorKeyStream(data, length);
        return;
    }
    const size_t blocks = length / FBlockSize;
    const size_t tail = length % FBlockSize;
    switch (FMode) {
        case cmECB:
            if (tail != 0) {
                // A partial block could not be decrypted again.
                ThrowText(scconsts::SInvalidLength);
            }
            if (encrypt) {
                EncryptBlocks(data, data, blocks);
            } else {
                DecryptBlocks(data, data, blocks);
            }
            break;
        case cmCBC:
            if (encrypt) {
                CbcEncrypt(data, blocks);
            } else {
                CbcDecrypt(data, blocks);
            }
            if (tail > 0) {
                // The trailing part runs the forward function in both directions.
                EncryptBlocks(FChaining.data(), FScratch.data(), 1);
                XorBytes(data + blocks * FBlockSize, FScratch.data(), tail);
                // The new link depends on the old link and the cipher, not on the data, so encoder
                // and decoder remain in step after a partial block.
                XorBytes(FChaining.data(), FScratch.data(), FBlockSize);
            }
            break;
        case cmCTR:
            CtrXorBytes(data, length, false);
            break;
        // EncodeInPlace and DecodeInPlace handle GCM before they call this method.
        case cmGCM:
            break;
    }
}

void TSymmetricAlgorithm::EncodeBuffer(std::span<const uint8_t> source, std::span<uint8_t> dest) {
    if (dest.size() < source.size()) {
        ThrowText(scconsts::SInvalidInputArgs);
    }
    if (!source.empty() && source.data() != dest.data()) {
        // The ranges may overlap, hence memmove. With equal pointers the copy is skipped and the
        // work is done in place.
        std::memmove(dest.data(), source.data(), source.size());
    }
    EncodeInPlace(dest.first(source.size()));
}

void TSymmetricAlgorithm::DecodeBuffer(std::span<const uint8_t> source, std::span<uint8_t> dest) {
    if (dest.size() < source.size()) {
        ThrowText(scconsts::SInvalidInputArgs);
    }
    if (!source.empty() && source.data() != dest.data()) {
        std::memmove(dest.data(), source.data(), source.size());
    }
    // A larger dest is allowed; bytes beyond the source length are not touched.
    DecodeInPlace(dest.first(source.size()));
}

// Puts the chaining value back to FIV afterwards, so the next CBC message starts from the same IV
// instead of continuing this one.
void TSymmetricAlgorithm::EncodeBufferAndReset(std::span<uint8_t> buffer) {
    EncodeInPlace(buffer);
    Reset();
}

void TSymmetricAlgorithm::TransformBlock(std::span<uint8_t> data) {
    // The direction comes from FEncrypting, so callers of TransformBlock need not know which way
    // the object was set up.
    if (FEncrypting) {
        EncodeInPlace(data);
    } else {
        DecodeInPlace(data);
    }
}

size_t TSymmetricAlgorithm::TransformBlock(std::span<const uint8_t> input, std::span<uint8_t> output) {
    if (FEncrypting) {
        EncodeBuffer(input, output);
    } else {
        DecodeBuffer(input, output);
    }
    return input.size();
}

void TSymmetricAlgorithm::GenerateKey() {
    // The length is that of the last accepted key, or the maximum if there was none. The key is
    // held in a TSecureBytes while SetKey uses it.
    TSecureBytes key(FKeySize);
    GetSystemRandomBytes(key);
    SetKey(key);
}

void TSymmetricAlgorithm::GenerateKey(IScRandom& random) {
    TSecureBytes key(FKeySize);
    random.Random(key);
    SetKey(key);
}

void TSymmetricAlgorithm::GenerateIV() {
    std::vector<uint8_t> iv(FBlockSize);
    GetSystemRandomBytes(iv);
    SetIV(iv);
}

void TSymmetricAlgorithm::GenerateIV(IScRandom& random) {
    std::vector<uint8_t> iv(FBlockSize);
    random.Random(iv);
    SetIV(iv);
}

// ---- GCM (NIST SP 800-38D) over a 16-byte block cipher ----------------------------

void TSymmetricAlgorithm::PrepareAuth() {
    if (!FKeySet) {
        ThrowNotInitialized();
    }
    std::array<uint8_t, 16> h{};
    // The hash key H is the encryption of an all-zero block. It depends on the key alone, so it is
    // computed once per key and not per message.
    EncryptBlocks(h.data(), h.data(), 1);
    GHashInit(h.data());
    SecureWipe(h);
}

void TSymmetricAlgorithm::GHashInit(const uint8_t h[16]) {
    FGHashKey[0] = LoadBE64(h);
    FGHashKey[1] = LoadBE64(h + 8);
}

void TSymmetricAlgorithm::GHashBlocks(uint8_t accumulator[16], const uint8_t* data, size_t blocks) {
    // Bit-serial multiplication in GF(2^128) with masks instead of branches or tables,
    // so the time does not depend on the data or on H.
    uint64_t x0 = LoadBE64(accumulator);
    uint64_t x1 = LoadBE64(accumulator + 8);
    for (size_t b = 0; b < blocks; ++b, data += 16) {
        // Each block is added to the accumulator by XOR, and the sum is then multiplied by H.
        x0 ^= LoadBE64(data);
        x1 ^= LoadBE64(data + 8);
        uint64_t z0 = 0, z1 = 0;
        // V starts as H and is multiplied by x in each step; Z collects V for the bits of X that
        // are set. GCM takes the most significant bit first, so i = 0 reads the top bit of x0 and
        // i = 64 the top bit of x1.
        uint64_t v0 = FGHashKey[0], v1 = FGHashKey[1];
        for (int i = 0; i < 128; ++i) {
            const uint64_t word = i < 64 ? x0 : x1;
            const uint64_t bit = (word >> (63 - (i & 63))) & 1;
            // Turns the bit into all ones or all zeros, so the XOR below runs either way.
            const uint64_t mask = 0 - bit;
            z0 ^= v0 & mask;
            z1 ^= v1 & mask;
            const uint64_t carry = 0 - (v1 & 1);
            v1 = (v1 >> 1) | (v0 << 63);
            // In this bit order multiplying by x is a right shift. A bit that falls off the low
            // end is folded back at the top through the GCM reduction polynomial.
            v0 = (v0 >> 1) ^ (0xe100000000000000ULL & carry);
        }
        x0 = z0;
        x1 = z1;
    }
    StoreBE64(accumulator, x0);
    StoreBE64(accumulator + 8, x1);
}

void TSymmetricAlgorithm::GHashBytes(uint8_t accumulator[16], std::span<const uint8_t> data) {
    const size_t blocks = data.size() / 16;
    if (blocks > 0) {
        GHashBlocks(accumulator, data.data(), blocks);
    }
    const size_t tail = data.size() % 16;
    if (tail > 0) {
        // A partial last block is zero-filled, so each call starts on a block boundary. Data split
        // at other than a multiple of 16 bytes therefore hashes differently from the same data in
        // one call.
        uint8_t last[16] = {};
        std::memcpy(last, data.data() + blocks * 16, tail);
        GHashBlocks(accumulator, last, 1);
    }
}

void TSymmetricAlgorithm::SetAuthIV(std::span<const uint8_t> iv) {
    if (iv.empty()) {
        ThrowText(scconsts::SInvalidIV);
    }
    if (iv.size() == 12) {
        std::memcpy(FIV.data(), iv.data(), 12);
        // A 12-byte IV is used directly: J0 is the IV followed by the 32-bit number 1. This path
        // needs no key, unlike the hashed one below.
        StoreBE32(FIV.data() + 12, 1);
        return;
    }
    if (!FKeySet) {
        ThrowNotInitialized();
    }
    // Any other length: J0 = GHASH(IV zero-filled to whole blocks || 0^64 || bit length).
    uint8_t j0[16] = {};
    GHashBytes(j0, iv);
    uint8_t lengths[16] = {};
    // For a 16-byte IV this stores 128; the first eight bytes of the block stay zero.
    StoreBE64(lengths + 8, static_cast<uint64_t>(iv.size()) * 8);
    GHashBlocks(j0, lengths, 1);
    std::memcpy(FIV.data(), j0, 16);
}

// Expects FIV to hold J0 and buffer to hold ciphertext, so it runs after encryption but before
// decryption.
void TSymmetricAlgorithm::AuthTagOfCiphertext(std::span<const uint8_t> buffer, std::span<uint8_t, 16> tag) {
    if (buffer.size() > MaxGcmMessageBytes) {
        ThrowText(scconsts::SMessageTooLong);
    }
    uint8_t accumulator[16] = {};
    GHashBytes(accumulator, FAdditionalData);
    GHashBytes(accumulator, buffer);
    uint8_t lengths[16];
    // Both lengths go in as bit counts in one block. They fix where the additional data ends and
    // the ciphertext begins, which zero padding alone would leave open.
    StoreBE64(lengths, static_cast<uint64_t>(FAdditionalData.size()) * 8);
    StoreBE64(lengths + 8, static_cast<uint64_t>(buffer.size()) * 8);
    GHashBlocks(accumulator, lengths, 1);
    uint8_t encryptedJ0[16];
    // The block made from J0 masks the hash. Data encryption starts at J0 + 1, so this key-stream
    // block is not used for the message as well.
    EncryptBlocks(FIV.data(), encryptedJ0, 1);
    for (size_t i = 0; i < 16; ++i) {
        tag[i] = static_cast<uint8_t>(encryptedJ0[i] ^ accumulator[i]);
    }
}

void TSymmetricAlgorithm::AuthEncrypt(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag) {
    if (buffer.size() > MaxGcmMessageBytes) {
        ThrowText(scconsts::SMessageTooLong);
    }
    uint8_t j0[16];
    std::memcpy(j0, FIV.data(), 16);
    IncrementCounter(true);
    CtrXorBytes(buffer.data(), buffer.size(), true);
    // J0 must be back in FIV before the tag is computed, because AuthTagOfCiphertext encrypts FIV
    // as it stands.
    std::memcpy(FIV.data(), j0, 16);
    AuthTagOfCiphertext(buffer, tag);
}

// Returning false tells DecodeInPlace that buffer and tag are untouched and that it must verify
// first and decrypt second.
bool TSymmetricAlgorithm::AuthDecryptUnverified(std::span<uint8_t>, std::span<uint8_t, 16>) {
    return false;
}

void TSymmetricAlgorithm::AuthDecryptVerified(std::span<uint8_t> buffer) {
    // J0 is put back afterwards, so that the same nonce can decrypt (or verify) again.
    uint8_t j0[16];
    std::memcpy(j0, FIV.data(), 16);
    // Skips J0, which belongs to the tag, so that the counter starts where AuthEncrypt started it.
    IncrementCounter(true);
    CtrXorBytes(buffer.data(), buffer.size(), true);
    std::memcpy(FIV.data(), j0, 16);
}

}  // namespace halvik
