#pragma once

#include <array>
#include <memory>

#include "crypto/SecureMemory.h"
#include "crypto/hash/ScHashAlgorithm.h"

namespace halvik {

// Base of keyed digests: a hash object that also holds its key.
class TKeyedHashAlgorithm : public THashAlgorithm {
public:
    std::span<const uint8_t> Key() const noexcept { return FKey; }

protected:
    TKeyedHashAlgorithm() = default;
    TKeyedHashAlgorithm(const TKeyedHashAlgorithm&) = default;
    TSecureBytes FKey;
};

// HMAC of RFC 2104 over any hash of the secure stack. Driven through the hash contract
// (TransformBlock, TransformFinalBlock, Final, ComputeHash). The key is fixed at
// construction; a new key needs a new object. One thread at a time.
class THMAC final : public TKeyedHashAlgorithm {
public:
    // Takes ownership of innerHash (its class selects the MAC). Throws Exception
    // "Invalid input arguments" when innerHash is null. Any key length is accepted;
    // a key longer than the block is hashed first.
    THMAC(std::unique_ptr<THashAlgorithm> innerHash, std::span<const uint8_t> key);

    // THMAC over a fresh object of hash class H.
    template <typename H>
    static std::unique_ptr<THMAC> Create(std::span<const uint8_t> key) {
        return std::make_unique<THMAC>(std::make_unique<H>(), key);
    }

    ~THMAC() override;

    // Finishes the MAC with the first length bytes of data appended, length (at most
    // data.size()) being secret: the inner hash runs over the same blocks whatever its
    // value (TBlockHash::FinalSecretLength). Throws Exception "Invalid input arguments"
    // when the hash is not a block hash with a state layout.
    void FinalSecretLength(std::span<const uint8_t> data, size_t length, std::span<uint8_t> digest);

    void Initialize() override;
    size_t GetHashSize() const override { return FInner->GetHashSize(); }
    size_t GetDigestLength() const override { return FInner->GetDigestLength(); }
    size_t GetBlockSize() const override { return FBlockSize; }
    std::string_view ClassName() const override { return "THMAC"; }

    // A new HMAC with the same hash class and key.
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;

protected:
    void HashCore(std::span<const uint8_t> data) override;
    void HashFinal(std::span<uint8_t> digest) override;

private:
    THMAC(const THMAC& other);
    // The outer hash over the inner digest; wipes the inner digest.
    void FinishOuter(std::array<uint8_t, 64>& innerDigest, size_t length, std::span<uint8_t> digest);

    std::unique_ptr<THashAlgorithm> FInner;  // owned
    size_t FBlockSize;
    TSecureBytes FInnerPad;
    TSecureBytes FOuterPad;
    bool FStarted = false;
};

}  // namespace halvik
