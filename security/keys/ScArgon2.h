#pragma once

// Argon2 (RFC 9106, version 0x13) in its three types: the memory-hard password hash of
// protected PuTTY key files. One object holds the parameters; Hash may be called any
// number of times and gives the same tag for the same inputs.

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/SecureMemory.h"

namespace halvik {

enum class TArgon2Type : uint32_t { Argon2d = 0, Argon2i = 1, Argon2id = 2 };

class TArgon2 {
public:
    // Limits on parameters that come from key files, checked before any memory is taken.
    static constexpr int64_t MaxMemoryKiB = 1024 * 1024;             // 1 GiB
    static constexpr int64_t MaxWorkKiB = 64 * int64_t(1024 * 1024);  // passes x memory, 64 GiB
    static constexpr int MaxLanes = 255;
    static constexpr int MinHashLength = 4;
    static constexpr int MaxHashLength = 1024;

    TArgon2(TArgon2Type type, int hashLength) : HashLength(hashLength), FType(type) {}

    TArgon2Type Type() const noexcept { return FType; }

    // The tag of password (HashLength bytes). InvalidOperationException for parameters
    // outside the limits: a tag length outside 4..1024, no pass, fewer than 8 blocks per
    // lane (RFC 9106 3.1: m >= 8p), lanes outside 1..255, memory above 1 GiB, or passes
    // times memory above 64 GiB.
    TSecureBytes Hash(std::span<const uint8_t> password) const;

    std::vector<uint8_t> AssociatedData;  // X
    std::vector<uint8_t> Salt;            // S
    TSecureBytes Secret;                  // K
    int DegreeOfParallelism = 1;          // p, lanes
    int MemorySize = 0;                   // m, KiB; rounded down to 4p for the blocks only
    int Iterations = 0;                   // t, passes
    int HashLength;                       // T, bytes

private:
    void CheckParameters() const;

    TArgon2Type FType;
};

class TArgon2d final : public TArgon2 {
public:
    explicit TArgon2d(int hashLength) : TArgon2(TArgon2Type::Argon2d, hashLength) {}
};

class TArgon2i final : public TArgon2 {
public:
    explicit TArgon2i(int hashLength) : TArgon2(TArgon2Type::Argon2i, hashLength) {}
};

class TArgon2id final : public TArgon2 {
public:
    explicit TArgon2id(int hashLength) : TArgon2(TArgon2Type::Argon2id, hashLength) {}
};

}  // namespace halvik
