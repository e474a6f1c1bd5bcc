#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace halvik {

// X25519 (RFC 7748) and pure Ed25519 (RFC 8032: no pre-hash, no context). Routines only;
// every call keeps its temporaries to itself, so all of them are reentrant.
using T32Bytes = std::array<uint8_t, 32>;

// The u-coordinate of scalar * point. The scalar is clamped; the top bit of the point
// is ignored and non-canonical coordinates (p .. 2^255-1) are reduced. No check of the
// result is made here: a low-order point gives 32 zero bytes, and refusing that shared
// secret is the key layer's business. Constant time in the scalar, which is wiped.
T32Bytes X25519ScalarMult(const T32Bytes& scalar, const T32Bytes& point);

// The public key of a private seed. Constant time in the seed.
T32Bytes Ed25519GetPublicKey(const T32Bytes& seed);

// The 64-byte signature R || S of message under the key pair (seed, publicKey); the
// public key is the caller's and is not recomputed. Every secret derived from the seed
// is wiped before returning.
std::vector<uint8_t> Ed25519Sign(std::span<const uint8_t> message, const T32Bytes& seed,
                                 const T32Bytes& publicKey);

// True when signature is a valid signature of message under publicKey. False (never an
// exception) for a signature that is not 64 bytes, for S not below the group order L
// (which would let anybody make a second valid signature from a first), for a public
// key that does not decode, and for a mismatch.
bool Ed25519Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                   const T32Bytes& publicKey);

}  // namespace halvik
