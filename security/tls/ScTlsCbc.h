#pragma once

// The constant-time check of a decrypted CBC record (TLS 1.0 to 1.2, MAC-then-encrypt):
// padding, MAC and the extraction of the received MAC, with no branch and no memory index
// that depends on the padding length, so that a bad padding and a bad MAC cost the same
// (Lucky Thirteen; RFC 5246 6.2.3.2 implementation note).

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvik {

class THMAC;

namespace tlscbc {

// The longest MAC of a CBC suite (SHA-384).
inline constexpr size_t MaxMacSize = 48;

// Checks plaintext = data || MAC || padding || padding length. mac is the record MAC key
// (any state; it is initialised here), macPrefix the 8-byte sequence number followed by the
// content type and the two version bytes. plaintext.size() must be at least macSize + 1
// (the caller refuses shorter records, whose length is public). On return dataLength is
// the data length of a good record and plaintext.size() - macSize - 1 for a bad one;
// the result is 0xFF for a good record and 0x00 for a bad padding or MAC. Both are secret
// until the caller declassifies the verdict.
uint8_t CheckRecord(THMAC& mac, std::span<const uint8_t, 11> macPrefix, std::span<const uint8_t> plaintext,
                    size_t macSize, size_t& dataLength);

// 0xFF when a and b are equal, 0x00 otherwise, reading every byte (b.size() == a.size()).
uint8_t EqualMask(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tlscbc

}  // namespace halvik
