#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace halvik {

// The interface through which digests and MACs pass between modules (the algorithm
// factory hands out HMACs this way).
class IHashTransform {
public:
    virtual ~IHashTransform() = default;

    // Digest of the whole input; the object is ready for the next message afterwards.
    virtual std::vector<uint8_t> ComputeHash(std::span<const uint8_t> data) = 0;

    // Digest length in bytes.
    virtual size_t GetHashSize() const = 0;
};

// Contract of every message digest and MAC of the secure stack. An object holds the
// state of one message and is used by one thread at a time.
//
// Life of a message: TransformBlock (any number of times, any sizes), then
// TransformFinalBlock or Final; the object is then finished and the caller calls
// Initialize before the next message. ComputeHash does all of it and re-initializes.
class THashAlgorithm : public IHashTransform {
public:
    ~THashAlgorithm() override = default;

    // Absorbs data; no output.
    void TransformBlock(std::span<const uint8_t> data) { HashCore(data); }

    // Absorbs input and copies it to output unless both are the same memory;
    // returns the number of bytes absorbed. Output must hold input.size() bytes.
    size_t TransformBlockCopy(std::span<const uint8_t> input, std::span<uint8_t> output);

    // Absorbs data and finishes the message; the digest is then in Hash(). The object
    // is not re-initialized.
    void TransformFinalBlock(std::span<const uint8_t> data);

    // Finishes the message into digest (which must hold at least GetDigestLength()
    // bytes) without touching Hash(): the allocation-free form for record layers.
    void Final(std::span<uint8_t> digest);

    // Digest of data (empty data is the empty message); sets Hash() and re-initializes.
    std::vector<uint8_t> ComputeHash(std::span<const uint8_t> data) override;

    // The digest of the last finished message (empty until then).
    const std::vector<uint8_t>& Hash() const noexcept { return FHash; }

    // Starts a new message.
    virtual void Initialize() = 0;

    size_t GetHashSize() const override = 0;

    // Number of bytes the next finish produces; equals GetHashSize() except for a
    // BLAKE2b configured to a shorter digest.
    virtual size_t GetDigestLength() const { return GetHashSize(); }

    // Input block length in bytes (HMAC pads keys to it).
    virtual size_t GetBlockSize() const = 0;

    // Class name as the secure stack reports it (e.g. "THash_SHA2_256").
    virtual std::string_view ClassName() const = 0;

    // A new, initialized object of the same class (the "class reference" of HMAC).
    virtual std::unique_ptr<THashAlgorithm> CreateNew() const = 0;

    // A copy of this object with its running state, e.g. to read a transcript hash
    // and keep hashing.
    virtual std::unique_ptr<THashAlgorithm> Clone() const = 0;

protected:
    THashAlgorithm() = default;
    THashAlgorithm(const THashAlgorithm&) = default;
    THashAlgorithm& operator=(const THashAlgorithm&) = default;

    virtual void HashCore(std::span<const uint8_t> data) = 0;

    // Finishes the computation and writes GetDigestLength() bytes. Does not reset.
    virtual void HashFinal(std::span<uint8_t> digest) = 0;

private:
    std::vector<uint8_t> FHash;
};

}  // namespace halvik
