#pragma once

#include <array>
#include <cstdint>

#include "crypto/hash/ScHashAlgorithm.h"

namespace halvik {

// Shared buffering of the block-iterated hashes (MD2, MD4, MD5, SHA-1, SHA-2): whole
// blocks are compressed straight from the caller's memory, only a partial block is kept.
// The byte counter is 64 bits, so messages of 4 GiB and more hash correctly.
class TBlockHash : public THashAlgorithm {
public:
    ~TBlockHash() override;
    size_t GetBlockSize() const override { return FBlockSize; }

    // Finishes the message with the first length bytes of data appended, where length (at
    // most data.size()) is secret: the same blocks are compressed and the same memory is
    // read whatever its value, and the digest is picked out with masks. For the record MAC
    // of CBC suites, whose data length depends on the secret padding (Lucky Thirteen).
    // Throws Exception "Invalid input arguments" for a hash without a state layout (MD2).
    // A length above data.size() gives a meaningless digest (it is never compared, so that
    // it cannot branch). Like Final, leaves the object finished.
    void FinalSecretLength(std::span<const uint8_t> data, size_t length, std::span<uint8_t> digest);

protected:
    explicit TBlockHash(size_t blockSize) : FBlockSize(blockSize) {}

    // The chaining state for FinalSecretLength: its words in memory, their size and the
    // digest's byte order. Empty for hashes that do not support it.
    struct TStateLayout {
        std::span<uint8_t> Bytes;
        size_t WordSize = 4;
        bool BigEndian = true;
    };
    virtual TStateLayout StateLayout() { return {}; }
    TBlockHash(const TBlockHash&) = default;

    void HashCore(std::span<const uint8_t> data) final;

    // Compresses count whole blocks at data into the chaining state.
    virtual void CompressBlocks(const uint8_t* data, size_t count) = 0;

    // Merkle-Damgard finish: 0x80, zeros, then the bit count in lengthFieldSize bytes
    // (8 or 16) in the given order, compressed.
    void PadWithLength(bool bigEndian, size_t lengthFieldSize);

    void ResetBuffer();

    template <typename Word, size_t N>
    static std::span<uint8_t> AsBytes(std::array<Word, N>& words) noexcept {
        return {reinterpret_cast<uint8_t*>(words.data()), sizeof(Word) * N};
    }

    uint64_t FByteCount = 0;
    std::array<uint8_t, 128> FBuffer{};
    size_t FBlockSize;
};

// MD2 of RFC 1319 (with the published checksum erratum). Block 16, digest 16.
class THash_MD2 final : public TBlockHash {
public:
    THash_MD2();
    ~THash_MD2() override;
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    std::string_view ClassName() const override { return "THash_MD2"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 16;

protected:
    void CompressBlocks(const uint8_t* data, size_t count) override;
    void HashFinal(std::span<uint8_t> digest) override;

private:
    std::array<uint8_t, 48> FX{};
    std::array<uint8_t, 16> FChecksum{};
};

// MD4 of RFC 1320. Block 64, digest 16, little-endian words and length.
class THash_MD4 : public TBlockHash {
public:
    THash_MD4();
    ~THash_MD4() override;
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    std::string_view ClassName() const override { return "THash_MD4"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 16;

protected:
    void CompressBlocks(const uint8_t* data, size_t count) override;
    void HashFinal(std::span<uint8_t> digest) override;
    TStateLayout StateLayout() override { return {AsBytes(FState), 4, false}; }

    std::array<uint32_t, 4> FState{};
};

// MD5 of RFC 1321. Block 64, digest 16.
class THash_MD5 final : public THash_MD4 {
public:
    THash_MD5() = default;
    std::string_view ClassName() const override { return "THash_MD5"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;

protected:
    void CompressBlocks(const uint8_t* data, size_t count) override;
};

// SHA-1 of FIPS 180-4. Block 64, digest 20. Uses the SHA instructions when present.
class THash_SHA1 final : public TBlockHash {
public:
    THash_SHA1();
    ~THash_SHA1() override;
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    std::string_view ClassName() const override { return "THash_SHA1"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 20;

protected:
    void CompressBlocks(const uint8_t* data, size_t count) override;
    void HashFinal(std::span<uint8_t> digest) override;
    TStateLayout StateLayout() override { return {AsBytes(FState), 4, true}; }

private:
    std::array<uint32_t, 5> FState{};
};

// SHA-256 of FIPS 180-4. Block 64, digest 32. Uses the SHA instructions when present.
class THash_SHA2_256 : public TBlockHash {
public:
    THash_SHA2_256();
    ~THash_SHA2_256() override;
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    std::string_view ClassName() const override { return "THash_SHA2_256"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 32;

protected:
    void CompressBlocks(const uint8_t* data, size_t count) override;
    void HashFinal(std::span<uint8_t> digest) override;
    TStateLayout StateLayout() override { return {AsBytes(FState), 4, true}; }

    std::array<uint32_t, 8> FState{};
};

// SHA-224 of FIPS 180-4: SHA-256 with its own initial values, digest 28.
class THash_SHA2_224 final : public THash_SHA2_256 {
public:
    THash_SHA2_224();
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    std::string_view ClassName() const override { return "THash_SHA2_224"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 28;
};

// SHA-512 of FIPS 180-4. Block 128, digest 64, 128-bit big-endian length.
class THash_SHA2_512 : public TBlockHash {
public:
    THash_SHA2_512();
    ~THash_SHA2_512() override;
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    std::string_view ClassName() const override { return "THash_SHA2_512"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 64;

protected:
    void CompressBlocks(const uint8_t* data, size_t count) override;
    void HashFinal(std::span<uint8_t> digest) override;
    TStateLayout StateLayout() override { return {AsBytes(FState), 8, true}; }

    std::array<uint64_t, 8> FState{};
};

// SHA-384 of FIPS 180-4: SHA-512 with its own initial values, digest 48.
class THash_SHA2_384 final : public THash_SHA2_512 {
public:
    THash_SHA2_384();
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    std::string_view ClassName() const override { return "THash_SHA2_384"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 48;
};

// BLAKE2b of RFC 7693 (sequential mode), digest 1 to 64 bytes (default 64), optional
// key. GetHashSize() stays 64 whatever the configured length; GetDigestLength() is
// the configured length.
class THash_Blake2b final : public THashAlgorithm {
public:
    THash_Blake2b();
    ~THash_Blake2b() override;
    void Initialize() override;
    size_t GetHashSize() const override { return HashSize; }
    size_t GetDigestLength() const override { return FDigestLength; }
    size_t GetBlockSize() const override { return 128; }
    std::string_view ClassName() const override { return "THash_Blake2b"; }
    std::unique_ptr<THashAlgorithm> CreateNew() const override;
    std::unique_ptr<THashAlgorithm> Clone() const override;
    static constexpr size_t HashSize = 64;

    // Sets the digest length (1 to 64; anything else throws Exception "Invalid input
    // arguments") and starts a new message.
    void SetHashSize(size_t lengthInBytes);

    // Makes the next message a keyed BLAKE2b. Call after construction, Initialize or
    // SetHashSize and before any data. A key longer than 64 bytes throws Exception
    // "Invalid input arguments" and changes nothing; an empty key does nothing. The next
    // Initialize forgets the key.
    void SetKey(std::span<const uint8_t> key);

protected:
    void HashCore(std::span<const uint8_t> data) override;
    void HashFinal(std::span<uint8_t> digest) override;

private:
    void Compress(const uint8_t* block, bool isLast);

    std::array<uint64_t, 8> FState{};
    std::array<uint8_t, 128> FBuffer{};
    size_t FBuffered = 0;
    uint64_t FT0 = 0;
    uint64_t FT1 = 0;
    size_t FDigestLength = 64;
};

}  // namespace halvik
