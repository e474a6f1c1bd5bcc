#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/SecureMemory.h"

namespace halvik {

class IScRandom;

// Chaining modes. cmGCM is the authenticated mode: Galois/Counter Mode for 16-byte
// block ciphers and ChaCha20-Poly1305 for that cipher.
enum TCipherMode : uint8_t { cmECB = 0, cmCBC = 1, cmCTR = 2, cmGCM = 3 };

// Held for callers that record a padding choice; the framework never pads or unpads.
// Scoped: the key layer has its own pmNone (TScPaddingMode) and includes both.
enum class TPaddingMode : uint8_t { pmNone = 0, pmPKCS7 = 1, pmZeros = 2 };

// Legal key lengths in bits: MinSize, MinSize + SkipSize, ... up to MaxSize
// (SkipSize 0 allows MinSize only).
struct TKeySizes {
    int MaxSize = 0;
    int MinSize = 0;
    int SkipSize = 0;

    bool IsLegal(size_t lengthInBits) const noexcept;
};

// In-place transform interface through which cipher objects pass between modules.
class ICryptoTransform {
public:
    virtual ~ICryptoTransform() = default;

    // Transforms data in place in the direction chosen by CreateEncryptor/CreateDecryptor.
    virtual void TransformBlock(std::span<uint8_t> data) = 0;

    // Transforms input into output (which must hold input.size() bytes); returns the count.
    virtual size_t TransformBlock(std::span<const uint8_t> input, std::span<uint8_t> output) = 0;

    // Same as the in-place TransformBlock: nothing is appended, removed or reset.
    virtual void TransformFinalBlock(std::span<uint8_t> data) = 0;

    virtual void SetIV(std::span<const uint8_t> iv) = 0;
    virtual size_t GetBlockSize() const = 0;
};

// The engine every cipher runs in: key and IV state, key and IV length checks, the four
// modes, and the ICryptoTransform view. A cipher class supplies its sizes, its key
// expansion and its multi-block functions; authenticated ciphers supply the GCM hooks.
//
// State carries over between calls (CBC chaining, CTR counter, RC4 key stream), so a
// long message may be processed in several calls of whole blocks. In cmGCM each call is
// one complete message. One object per stream, used by one thread at a time.
//
// All failures are halvik::Exception with the secure stack's texts (see ScConsts.h).
class TSymmetricAlgorithm : public ICryptoTransform {
public:
    ~TSymmetricAlgorithm() override;

    TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
    TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;

    // Class name as reported in messages ("TCipher_Rijndael").
    virtual std::string_view ClassName() const = 0;

    // Clears all state, checks the key length (throws the key-size message with the byte
    // limits; the object is then without a key), expands the key and sets an all-zero IV.
    void SetKey(std::span<const uint8_t> key);

    // Sets the IV: 1 to BlockSize bytes (a shorter IV leaves the rest as it was); in
    // cmGCM the GCM IV rules. Stream ciphers accept an empty IV. Throws "Invalid
    // Initialization Vector" and keeps the previous IV on a wrong length.
    void SetIV(std::span<const uint8_t> iv) override { SetIVRange(iv); }
    virtual void SetIVRange(std::span<const uint8_t> iv);

    // Switching to cmGCM needs a 16-byte-multiple block (else the GCM message).
    void SetMode(TCipherMode mode);
    TCipherMode Mode() const noexcept { return FMode; }

    void SetPadding(TPaddingMode padding) noexcept { FPadding = padding; }
    TPaddingMode Padding() const noexcept { return FPadding; }

    // Associated data of the next cmGCM message.
    void SetAdditionalData(std::span<const uint8_t> data) {
        FAdditionalData.assign(data.begin(), data.end());
    }
    std::span<const uint8_t> AdditionalData() const noexcept { return FAdditionalData; }

    // Tag of the last cmGCM message; throws "GCM mode must be used" in other modes and
    // "Encrypted data is corrupt" after a decryption whose tag did not match (the tag of
    // a forged message is never handed out).
    std::array<uint8_t, 16> GetTag() const;

    // Expected tag of the next cmGCM decryption (any length is stored; only 16 bytes
    // can match).
    void SetTag(std::span<const uint8_t> tag) { FExpectedTag.assign(tag.begin(), tag.end()); }

    // Zeroes the IV, the chaining vector and the tag; keeps the key.
    void ClearIV();

    // Forgets the key and zeroes every state buffer.
    void ClearState();

    // Chaining back to the IV (a new CBC message with the same IV). Does not rewind a
    // CTR or GCM counter. RC4 restarts its key stream.
    virtual void Reset();

    // The mode drivers. Throw "%s is not initialized. Set Key first" without a key.
    // cmGCM encryption refuses ("Invalid Initialization Vector") a message without a
    // fresh SetIV and a nonce that one of the last NonceHistory messages under the same
    // key used: both would reuse the key stream and expose the authentication key.
    // cmECB refuses a trailing partial block of a block cipher (it could not be
    // decrypted). On a wrong or missing tag cmGCM decryption throws "Encrypted data is
    // corrupt" and the buffer holds the ciphertext again: no plaintext of a forged
    // message is ever handed out.
    void EncodeInPlace(std::span<uint8_t> buffer);
    void DecodeInPlace(std::span<uint8_t> buffer);

    // Copy source to dest (when they differ; dest must hold source.size() bytes), then
    // transform dest in place.
    void EncodeBuffer(std::span<const uint8_t> source, std::span<uint8_t> dest);
    void DecodeBuffer(std::span<const uint8_t> source, std::span<uint8_t> dest);

    // EncodeInPlace then Reset.
    void EncodeBufferAndReset(std::span<uint8_t> buffer);

    // Fresh random key of KeySize() bytes or IV of BlockSize() bytes from the operating
    // system's generator (or from the given source), then SetKey / SetIV.
    void GenerateKey();
    void GenerateKey(IScRandom& random);
    void GenerateIV();
    void GenerateIV(IScRandom& random);

    // Chooses the direction of the ICryptoTransform view and returns it.
    ICryptoTransform& CreateEncryptor() noexcept {
        FEncrypting = true;
        return *this;
    }
    ICryptoTransform& CreateDecryptor() noexcept {
        FEncrypting = false;
        return *this;
    }

    void TransformBlock(std::span<uint8_t> data) override;
    size_t TransformBlock(std::span<const uint8_t> input, std::span<uint8_t> output) override;
    void TransformFinalBlock(std::span<uint8_t> data) override { TransformBlock(data); }

    // Block length (1 for stream ciphers).
    size_t GetBlockSize() const override { return IsStreamCipher() ? 1 : FBlockSize; }
    const TKeySizes& KeySizes() const noexcept { return FKeySizes; }
    size_t KeySize() const noexcept { return FKeySize; }
    bool IsKeySet() const noexcept { return FKeySet; }

    // The IV buffer (the counter block in CTR and GCM).
    std::span<const uint8_t> IV() const noexcept { return FIV; }

protected:
    TSymmetricAlgorithm(size_t blockSize, TKeySizes keySizes);

    // Cipher hooks. Blocks are whole blocks of BlockSize bytes; in and out may be the
    // same memory.
    virtual void ExpandKey(std::span<const uint8_t> key) = 0;
    virtual void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) = 0;
    virtual void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) = 0;
    virtual void WipeContext() = 0;  // zeroes the expanded key

    // Stream ciphers (RC4) override these: XorKeyStream transforms any length.
    virtual bool IsStreamCipher() const noexcept { return false; }
    virtual void XorKeyStream(uint8_t* data, size_t length);

    // Faster mode kernels a cipher may supply (AES with AES-NI). The defaults run the
    // generic code over EncryptBlocks/DecryptBlocks.
    virtual void CbcEncrypt(uint8_t* data, size_t blocks);
    virtual void CbcDecrypt(uint8_t* data, size_t blocks);
    // XORs blocks of key stream into data: S := E(counter), then the counter in FIV
    // steps (the whole block as a big-endian number, or only its last 32 bits when
    // inc32 is set, as GCM counts).
    virtual void CtrXor(uint8_t* data, size_t blocks, bool inc32);

    // Authenticated mode. The default is GCM over a 16-byte block cipher; ciphers that
    // cannot run it report false from SupportsGCM and SetMode(cmGCM) refuses them.
    virtual bool SupportsGCM() const noexcept { return FBlockSize == 16 && !IsStreamCipher(); }
    virtual void PrepareAuth();
    virtual void SetAuthIV(std::span<const uint8_t> iv);
    virtual void AuthEncrypt(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag);
    // Computes the tag of ciphertext without decrypting.
    virtual void AuthTagOfCiphertext(std::span<const uint8_t> buffer, std::span<uint8_t, 16> tag);
    // Decrypts once the tag has been verified. The key stream is its own inverse, so a
    // second call turns the plaintext back into the ciphertext.
    virtual void AuthDecryptVerified(std::span<uint8_t> buffer);
    // Decrypts and computes the tag of the ciphertext in one pass, before the tag is
    // checked; returns false for a cipher without such a pass, which then computes the
    // tag first and decrypts only a message whose tag matched.
    virtual bool AuthDecryptUnverified(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag);
    // The identity of the current nonce (GCM: the pre-counter block J0).
    virtual std::span<const uint8_t> AuthNonce() const { return FIV; }

    // GHASH kernels; AES overrides them with carry-less multiplication.
    virtual void GHashInit(const uint8_t h[16]);
    virtual void GHashBlocks(uint8_t accumulator[16], const uint8_t* data, size_t blocks);
    void GHashBytes(uint8_t accumulator[16], std::span<const uint8_t> data);
    // Counter-mode pass over any length; a trailing part uses one more counter block.
    void CtrXorBytes(uint8_t* data, size_t length, bool inc32);
    void IncrementCounter(bool inc32);
    // ECB, CBC (with its trailing partial block), CTR and stream-cipher passes over a
    // buffer in place; the authenticated mode is handled by the callers.
    void TransformUnauthenticated(std::span<uint8_t> buffer, bool encrypt);

    void ThrowNotInitialized() const;

    size_t FBlockSize;
    TKeySizes FKeySizes;
    size_t FKeySize;
    bool FKeySet = false;
    TCipherMode FMode = cmCBC;
    TPaddingMode FPadding = TPaddingMode::pmNone;
    bool FEncrypting = true;
    bool FAuthIVUsed = true;  // cmGCM: the current IV has encrypted a message already
    TSecureBytes FIV;         // IV; counter block in CTR/GCM; J0 before a GCM message
    TSecureBytes FChaining;   // previous ciphertext block in CBC
    TSecureBytes FScratch;    // key-stream and partial-block work area
    std::array<uint8_t, 16> FTag{};
    bool FTagValid = true;  // false after a failed cmGCM decryption

    // Nonces of the last messages encrypted under the current key (a ring).
    static constexpr size_t NonceHistory = 64;
    std::array<std::array<uint8_t, 16>, NonceHistory> FUsedNonces{};
    size_t FUsedNonceCount = 0;
    bool IsNonceUsed(std::span<const uint8_t> nonce) const noexcept;
    void RecordNonce(std::span<const uint8_t> nonce) noexcept;
    std::vector<uint8_t> FAdditionalData;
    std::vector<uint8_t> FExpectedTag;

    // GHASH key H (set by PrepareAuth) as two big-endian halves for the portable
    // multiplication, which runs in constant time (no table indexed by data).
    std::array<uint64_t, 2> FGHashKey{};
};

}  // namespace halvik
