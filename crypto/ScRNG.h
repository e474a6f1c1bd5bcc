#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace halvik {

class TSymmetricAlgorithm;

// Source of random bytes for keys, nonces, padding, prime candidates and protocol
// randoms. Implementations are thread-safe: one source may be shared by all threads.
// Modules that need randomness own one source each (as std::unique_ptr<IScRandom>)
// for the life of the library.
class IScRandom {
public:
    virtual ~IScRandom() = default;

    // Mixes caller data (entropy, a test seed) into the state. It never replaces the
    // state: what was there before still counts. An empty span changes nothing.
    virtual void Seed(std::span<const uint8_t> data) = 0;

    // Fills the whole buffer with random bytes. An empty buffer changes nothing.
    virtual void Random(std::span<uint8_t> buffer) = 0;

    // Conveniences over the two operations above. RandomRange fills count bytes of data
    // from offset; a range that does not lie inside data throws EScError
    // seInvalidInputArgs and writes nothing.
    void SeedBytes(std::span<const uint8_t> data) { Seed(data); }
    void RandomRange(std::span<uint8_t> data, size_t offset, size_t count);
};

// Fills the buffer from the operating system's generator (getrandom). Throws
// halvik::Exception when the kernel cannot deliver. Used to seed every generator.
void GetSystemRandomBytes(std::span<uint8_t> buffer);

// 128-bit linear feedback shift register stepped a byte at a time, whitened by a
// Blowfish cipher in CBC mode that encrypts every output and the register after each
// seeding. A generator made with the default constructor takes its register seed and
// its whitening key and IV from the operating system; Seed() mixes further material
// in. All operations take FLock, so one generator may be shared by all threads.
// A generator seeded by the operating system notices when it runs in a child made by
// fork() (the process id changed) and mixes fresh system randomness in before its next
// output, so parent and child never draw the same bytes.
class TScRandomLFSR final : public IScRandom {
public:
    // Seeds the register and the whitening cipher from the operating system.
    TScRandomLFSR();

    // Deterministic generator for tests: the register and the whitening key and IV are
    // derived from testSeed only, so the output stream is reproducible. Never use it
    // for key material.
    static std::unique_ptr<TScRandomLFSR> CreateDeterministic(std::span<const uint8_t> testSeed);

    // Wipes the register and the whitening key before the memory is released.
    ~TScRandomLFSR() override;

    TScRandomLFSR(const TScRandomLFSR&) = delete;
    TScRandomLFSR& operator=(const TScRandomLFSR&) = delete;

    void Seed(std::span<const uint8_t> data) override;
    void Random(std::span<uint8_t> buffer) override;

    // Number of bytes produced so far (wraps at 2^32, as the generator's counter does).
    uint32_t Count() const;

private:
    struct TDeterministicTag {};
    TScRandomLFSR(TDeterministicTag, std::span<const uint8_t> testSeed);

    void InitRegister();
    void StepBytes(std::span<uint8_t> buffer);            // caller holds FLock
    void Whiten(std::span<uint8_t> buffer);               // caller holds FLock
    void MixIntoRegister(std::span<const uint8_t> data);  // caller holds FLock

    mutable std::mutex FLock;                      // guards every field below
    int FPid = 0;  // process that last seeded from the system; 0 for a deterministic generator
    std::unique_ptr<TSymmetricAlgorithm> FCipher;  // whitening cipher, owned
    uint32_t FCount = 0;
    uint32_t FRegisterSize = 0;
    uint32_t FBasicSeed = 0;
    uint32_t FIndex = 0;
    std::array<uint16_t, 256> FStepTable{};
    std::array<uint8_t, 256> FRegister{};
};

}  // namespace halvik
