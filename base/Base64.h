#pragma once

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks on output).
//
// Decoding skips every byte outside the alphabet (line breaks, blanks, bytes of 128 and
// above) and stops at the first "=". A final group without padding still yields its bytes
// (two characters give one byte, three give two). All functions are thread-safe and check
// their offsets and counts (EArgumentOutOfRangeException).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvik {

class MemoryStream;

struct TBase64 {
    static std::vector<uint8_t> Encode(std::span<const uint8_t> data);
    static std::vector<uint8_t> Encode(std::span<const uint8_t> data, size_t offset, size_t count);
    static std::vector<uint8_t> Decode(std::span<const uint8_t> data);
    static std::vector<uint8_t> Decode(std::span<const uint8_t> data, size_t offset, size_t count);

    // Encodes count bytes from offset into output[outOffset...] (4 * ceil(count / 3) bytes,
    // which must fit); returns the number written.
    static size_t InternalEncode(std::span<const uint8_t> data, size_t offset, size_t count,
                                 std::span<uint8_t> output, size_t outOffset);

    struct TDecodeResult {
        size_t OutCount = 0;   // bytes written to the output
        size_t Remainder = 0;  // input bytes after the last complete 4-character group
    };
    // Decodes count characters from offset into output[outOffset...] (which must hold
    // count * 3 / 4 bytes). With padFound false on entry, OutCount stops at the end of the last
    // complete group, so that a caller can feed the Remainder again with more input; with
    // padFound true (or once a "=" is met, which sets it) every byte produced counts.
    static TDecodeResult InternalDecode(std::span<const uint8_t> data, size_t offset, size_t count,
                                        std::span<uint8_t> output, size_t outOffset, bool& padFound);

    // Encode or decode from the input's position to its end, appending at the output's
    // position; the output is cut at its new position. The two streams must differ
    // (Exception "Invalid input arguments"). Decoding carries an incomplete group from one
    // block to the next, so any amount of blanks or junk between characters is crossed.
    static void EncodeStream(MemoryStream& input, MemoryStream& output);
    static void DecodeStream(MemoryStream& input, MemoryStream& output);
};

}  // namespace halvik
