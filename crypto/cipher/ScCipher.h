#pragma once

#include <array>
#include <cstdint>

#include "crypto/cipher/ScSymmetricAlgorithm.h"

namespace halvik {

// AES (FIPS 197), 16-byte blocks, 16/24/32-byte keys; GCM through the framework.
// With AES-NI and PCLMULQDQ the block, CBC, CTR and GHASH kernels use them; otherwise
// constant-time portable code runs (a bitsliced S-box, no lookup tables).
class TCipher_Rijndael final : public TSymmetricAlgorithm {
public:
    TCipher_Rijndael();
    ~TCipher_Rijndael() override;
    std::string_view ClassName() const override { return "TCipher_Rijndael"; }

    // Number of rounds of the current key (10, 12 or 14; 0 before a key).
    int Rounds() const noexcept { return FRounds; }

protected:
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void WipeContext() override;
    void CbcEncrypt(uint8_t* data, size_t blocks) override;
    void CbcDecrypt(uint8_t* data, size_t blocks) override;
    void CtrXor(uint8_t* data, size_t blocks, bool inc32) override;
    void AuthEncrypt(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag) override;
    bool AuthDecryptUnverified(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag) override;
    void GHashInit(const uint8_t h[16]) override;
    void GHashBlocks(uint8_t accumulator[16], const uint8_t* data, size_t blocks) override;

private:
    // GCM with AES-NI and PCLMULQDQ: counter mode and GHASH in one pass over the buffer.
    void GcmOnePass(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag, bool decrypt);

    int FRounds = 0;
    bool FUseAesNi = false;
    bool FUseClmul = false;
    alignas(16) std::array<uint8_t, 240> FEncKeys{};  // round keys, FIPS 197 byte order
    alignas(16) std::array<uint8_t, 240> FDecKeys{};  // equivalent inverse cipher keys
    alignas(16) std::array<uint8_t, 256> FHPowers{};  // H^1..H^8 byte-reflected, then Karatsuba halves
};

// Blowfish with big-endian halves; keys of 4 to 56 bytes.
class TCipher_Blowfish : public TSymmetricAlgorithm {
public:
    TCipher_Blowfish();
    ~TCipher_Blowfish() override;
    std::string_view ClassName() const override { return "TCipher_Blowfish"; }

protected:
    explicit TCipher_Blowfish(bool littleEndianHalves);
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void WipeContext() override;

    void EncryptHalves(uint32_t& left, uint32_t& right) const noexcept;
    void DecryptHalves(uint32_t& left, uint32_t& right) const noexcept;
    void LoadInitialTables() noexcept;
    void XorKeyIntoP(std::span<const uint8_t> key) noexcept;
    // Encrypts a chain starting from a zero block into P, then into S (the key-schedule
    // step that follows XorKeyIntoP when there is no salt).
    void ChainTables() noexcept;

    bool FLittleEndian;
    std::array<uint32_t, 18> FP{};
    std::array<uint32_t, 1024> FS{};
};

// Blowfish with little-endian halves, plus the bcrypt key-expansion steps.
class TCipher_BlowfishLE final : public TCipher_Blowfish {
public:
    TCipher_BlowfishLE();
    std::string_view ClassName() const override { return "TCipher_BlowfishLE"; }

    // Unsalted bcrypt step on the current tables (any non-empty key length).
    void ExpandKeyUnsalted(std::span<const uint8_t> key);

    // Salted bcrypt step; salt length must be a non-zero multiple of 4, else
    // "Invalid Initialization Vector". Loads the initial tables when no key is set.
    void ExpandKeySalted(std::span<const uint8_t> key, std::span<const uint8_t> salt);
};

// DES (FIPS 46-3); 8-byte keys, parity bits ignored.
class TCipher_1DES : public TSymmetricAlgorithm {
public:
    TCipher_1DES();
    ~TCipher_1DES() override;
    std::string_view ClassName() const override { return "TCipher_1DES"; }

protected:
    TCipher_1DES(TKeySizes keySizes);
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void WipeContext() override;

    // 16 subkeys, each as eight 6-bit groups.
    using TSchedule = std::array<uint64_t, 16>;
    static void MakeSchedule(const uint8_t* key8, TSchedule& schedule);
    static uint64_t Crypt(uint64_t block, const TSchedule& schedule, bool decrypt);

    std::array<TSchedule, 3> FSchedules{};
};

// Triple DES (EDE): 16-byte keys (K3 = K1) or 24-byte keys.
class TCipher_3DES final : public TCipher_1DES {
public:
    TCipher_3DES();
    std::string_view ClassName() const override { return "TCipher_3DES"; }

protected:
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
};

// CAST-128 (RFC 2144); 5 to 16-byte keys, 12 rounds up to 10 bytes.
class TCipher_Cast128 final : public TSymmetricAlgorithm {
public:
    TCipher_Cast128();
    ~TCipher_Cast128() override;
    std::string_view ClassName() const override { return "TCipher_Cast128"; }

protected:
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void WipeContext() override;

private:
    int FRounds = 16;
    std::array<uint32_t, 16> FMasking{};
    std::array<uint8_t, 16> FRotation{};
};

// RC2 (RFC 2268); 1 to 128-byte keys. The effective key length is 8 x the length of
// the first key set on the object and is kept for later keys.
class TCipher_RC2 final : public TSymmetricAlgorithm {
public:
    TCipher_RC2();
    ~TCipher_RC2() override;
    std::string_view ClassName() const override { return "TCipher_RC2"; }

    // Effective key length in bits (0 until the first key).
    int EffectiveKeyBits() const noexcept { return FEffectiveBits; }

protected:
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void WipeContext() override;

private:
    int FEffectiveBits = 0;
    std::array<uint16_t, 64> FK{};
};

// RC4 stream cipher; 5 to 256-byte keys. Any length in any mode but cmGCM (refused);
// the key stream continues from call to call and Reset restarts it.
class TCipher_RC4 final : public TSymmetricAlgorithm {
public:
    TCipher_RC4();
    ~TCipher_RC4() override;
    std::string_view ClassName() const override { return "TCipher_RC4"; }
    void Reset() override;

protected:
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void WipeContext() override;
    bool IsStreamCipher() const noexcept override { return true; }
    void XorKeyStream(uint8_t* data, size_t length) override;

private:
    std::array<uint8_t, 256> FS{};
    std::array<uint8_t, 256> FSavedS{};
    uint8_t FI = 0;
    uint8_t FJ = 0;
};

// ChaCha20-Poly1305 AEAD of RFC 8439, run in cmGCM: one EncodeInPlace/DecodeInPlace is
// one message; the nonce (exactly 12 bytes) comes from SetIV before each message.
// Uses AVX2 for the key stream when present.
class TCipher_Chacha20Poly1305 final : public TSymmetricAlgorithm {
public:
    TCipher_Chacha20Poly1305();
    ~TCipher_Chacha20Poly1305() override;
    std::string_view ClassName() const override { return "TCipher_Chacha20Poly1305"; }

    // RFC 8439 section 2.4 key stream XOR starting at the given block counter, for the
    // raw ChaCha20 users and tests.
    void Chacha20Xor(std::span<uint8_t> data, uint32_t counter);

protected:
    void ExpandKey(std::span<const uint8_t> key) override;
    void EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void DecryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) override;
    void WipeContext() override;
    bool SupportsGCM() const noexcept override { return true; }
    void PrepareAuth() override {}
    void SetAuthIV(std::span<const uint8_t> iv) override;
    void AuthEncrypt(std::span<uint8_t> buffer, std::span<uint8_t, 16> tag) override;
    void AuthTagOfCiphertext(std::span<const uint8_t> buffer, std::span<uint8_t, 16> tag) override;
    void AuthDecryptVerified(std::span<uint8_t> buffer) override;
    std::span<const uint8_t> AuthNonce() const override {
        return {reinterpret_cast<const uint8_t*>(FState.data() + 13), 12};
    }

private:
    std::array<uint32_t, 16> FState{};  // constants, key, counter, nonce
};

}  // namespace halvik
