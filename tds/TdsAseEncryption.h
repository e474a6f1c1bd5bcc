#pragma once

// The password encryption of the oldest encrypted-password exchange (message kind 1): the
// FEAL-8 block cipher (8 rounds, 64-bit blocks, 16 subkeys of 16 bits) with a key schedule
// that holds FEAL's chaining value at zero, a table of FEAL keys derived from a constant table
// shared with the server side, and a scheme that spreads the password over 32 bytes and
// encrypts its four 8-byte parts, each under a chain of nine table keys chosen by the server's
// 8-byte key. Stateless functions; safe from any thread.

#include <array>
#include <cstdint>
#include <span>

namespace halvik {

using TFealBlock = std::array<uint8_t, 8>;
using TFealSubkeys = std::array<std::array<uint8_t, 2>, 16>;

namespace aseencryption {

constexpr size_t BlockSize = 32;
constexpr size_t MaxPasswordBytes = 30;

// FEAL's key function fK(a, b) on 4-byte halves.
std::array<uint8_t, 4> FK(std::span<const uint8_t, 4> a, std::span<const uint8_t, 4> b);
// The schedule of this exchange: FEAL's, with the chaining value zero in every round.
TFealSubkeys MakeSubkeys(std::span<const uint8_t, 8> key);
TFealBlock EncryptBlock(const TFealBlock& block, const TFealSubkeys& subkeys);
TFealBlock DecryptBlock(const TFealBlock& block, const TFealSubkeys& subkeys);
// Entry (row, column) of the key table; rows 2..255 are the ones the encryption uses.
TFealBlock KeyTableEntry(int row, int column);

// The 32-byte block: 0x5C everywhere, the first min(30, size) password bytes from position
// key[0] % 32 on, wrapping round.
std::array<uint8_t, BlockSize> SpreadPassword(std::span<const uint8_t> key, std::span<const uint8_t> password);

// Writes the 32 encrypted bytes into `output` and returns the password's full length; a key
// that is not 8 bytes writes nothing and returns 0. The spread block is wiped afterwards.
int32_t EncryptPassword(std::span<const uint8_t> key, std::span<const uint8_t> password,
                        std::span<uint8_t, BlockSize> output);

}  // namespace aseencryption

}  // namespace halvik
