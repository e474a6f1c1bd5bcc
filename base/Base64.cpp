/*
 * Converts bytes to Base64 text and back, over spans and over memory streams. The vector-returning
 * forms check the range, size a buffer and hand the work to the two Internal functions, which fill
 * memory the caller owns. EncodeStream runs InternalEncode block by block, while DecodeStream
 * keeps its own TDecoderState, because a group of four characters may be split between two blocks.
 * Both decoders share one lookup table built at compile time.
 */
#include "base/Base64.h"

#include <array>
#include <string>

#include "base/Exceptions.h"
#include "base/MemoryHelpers.h"

namespace halvik {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t PadChar = '=';

// Maps a byte to its 6-bit value, or to -1 when it is outside the alphabet. "=" also maps to -1,
// so the decoders must test for it before the lookup; otherwise it would be skipped like a line
// break.
struct TDecodeTable {
    int8_t Values[256];
    constexpr TDecodeTable() : Values{} {
        for (int i = 0; i < 256; ++i) {
            Values[i] = -1;
        }
        for (int i = 0; i < 64; ++i) {
            Values[static_cast<uint8_t>(Alphabet[i])] = static_cast<int8_t>(i);
        }
    }
};
constexpr TDecodeTable DecodeTable;

// Blocks the stream forms read: a multiple of 3, so pads only occur at the very end.
constexpr size_t StreamBlock = 65535;

// Compares count with the space left after offset instead of adding the two, since the sum could
// wrap around. With size 10 and offset 4, a count of 6 passes and 7 throws.
void CheckBase64Range(const char* what, size_t offset, size_t count, size_t size) {
    if (offset > size || count > size - offset) {
        throw EArgumentOutOfRangeException(std::string(what) + ": " + std::to_string(count) + " bytes at " +
                                           std::to_string(offset) + " outside " + std::to_string(size));
    }
}

// Decoder state carried across blocks: the bits of an incomplete group.
struct TDecoderState {
    uint32_t Bits = 0;
    int BitCount = 0;
    bool PadFound = false;

    // Feeds characters, appending whole bytes to out; stops at "=".
    void Feed(const uint8_t* data, size_t count, std::vector<uint8_t>& out) {
        for (size_t i = 0; i < count && !PadFound; ++i) {
            const uint8_t c = data[i];
            if (c == PadChar) {
                PadFound = true;
                break;
            }
            const int8_t v = DecodeTable.Values[c];
            if (v < 0) {
                continue;
            }
            // Trace for "TW": T (19) leaves 6 bits, W (22) makes 12 with Bits 1238; 1238 >> 4
            // gives byte 77, and the low 4 bits wait for the next character.
            Bits = (Bits << 6) | static_cast<uint32_t>(v);
            BitCount += 6;
            if (BitCount >= 8) {
                BitCount -= 8;
                out.push_back(static_cast<uint8_t>(Bits >> BitCount));
                Bits &= (1u << BitCount) - 1;
            }
        }
    }
};

}  // namespace

size_t TBase64::InternalEncode(std::span<const uint8_t> data, size_t offset, size_t count,
                               std::span<uint8_t> output, size_t outOffset) {
    CheckBase64Range("Base64 input", offset, count, data.size());
    const size_t outCount = (count + 2) / 3 * 4;
    CheckBase64Range("Base64 output", outOffset, outCount, output.size());
    const uint8_t* in = data.data() + offset;
    uint8_t* out = output.data() + outOffset;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = static_cast<uint8_t>(Alphabet[v >> 18]);
        *out++ = static_cast<uint8_t>(Alphabet[(v >> 12) & 63]);
        *out++ = static_cast<uint8_t>(Alphabet[(v >> 6) & 63]);
        *out++ = static_cast<uint8_t>(Alphabet[v & 63]);
    }
    // The bits missing from a short last group are zero, and pads fill it up to four characters:
    // 4D gives "TQ==", 4D 61 gives "TWE=".
    if (count - i == 1) {
        const uint32_t v = uint32_t{in[i]} << 16;
        *out++ = static_cast<uint8_t>(Alphabet[v >> 18]);
        *out++ = static_cast<uint8_t>(Alphabet[(v >> 12) & 63]);
        *out++ = PadChar;
        *out++ = PadChar;
    } else if (count - i == 2) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        *out++ = static_cast<uint8_t>(Alphabet[v >> 18]);
        *out++ = static_cast<uint8_t>(Alphabet[(v >> 12) & 63]);
        *out++ = static_cast<uint8_t>(Alphabet[(v >> 6) & 63]);
        *out++ = PadChar;
    }
    return outCount;
}

TBase64::TDecodeResult TBase64::InternalDecode(std::span<const uint8_t> data, size_t offset, size_t count,
                                               std::span<uint8_t> output, size_t outOffset, bool& padFound) {
    CheckBase64Range("Base64 input", offset, count, data.size());
    // Room is demanded for the worst case, where every input character belongs to the alphabet, so
    // the loop can write without a check per byte.
    CheckBase64Range("Base64 output", outOffset, count * 3 / 4, output.size());
    const uint8_t* in = data.data() + offset;
    uint8_t* out = output.data() + outOffset;
    const bool padGiven = padFound;
    uint32_t bits = 0;
    int bitCount = 0;
    size_t produced = 0;
    size_t chars = 0;
    size_t groupEndInput = 0;   // input bytes up to the end of the last complete group
    size_t groupEndOutput = 0;  // output bytes up to the end of the last complete group
    bool padMet = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = in[i];
        if (c == PadChar) {
            padMet = true;
            // Everything from the pad on counts as consumed, so Remainder becomes 0.
            groupEndInput = count;
            break;
        }
        const int8_t v = DecodeTable.Values[c];
        if (v < 0) {
            continue;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            // Never beyond count * 3 / 4: that bound holds for any mix of characters.
            out[produced++] = static_cast<uint8_t>(bits >> bitCount);
            bits &= (1u << bitCount) - 1;
        }
        // chars counts only alphabet characters, so a line break inside a group does not shift its
        // end. Four characters are 24 bits, so no bits are left over here.
        if (++chars % 4 == 0) {
            groupEndInput = i + 1;
            groupEndOutput = produced;
        }
    }
    if (padMet) {
        padFound = true;
    }
    TDecodeResult result;
    // For "QUJDRA" with padFound false on entry, OutCount is 3 and Remainder 2, so the caller can
    // repeat "RA" with more input. With padFound true the byte from "RA" counts too and OutCount
    // is 4.
    result.OutCount = (padGiven || padMet) ? produced : groupEndOutput;
    result.Remainder = count - groupEndInput;
    return result;
}

std::vector<uint8_t> TBase64::Encode(std::span<const uint8_t> data) {
    return Encode(data, 0, data.size());
}

std::vector<uint8_t> TBase64::Encode(std::span<const uint8_t> data, size_t offset, size_t count) {
    // Checked here as well, because the vector is sized from count before InternalEncode runs.
    CheckBase64Range("Base64 input", offset, count, data.size());
    std::vector<uint8_t> out((count + 2) / 3 * 4);
    InternalEncode(data, offset, count, out, 0);
    return out;
}

std::vector<uint8_t> TBase64::Decode(std::span<const uint8_t> data) {
    return Decode(data, 0, data.size());
}

std::vector<uint8_t> TBase64::Decode(std::span<const uint8_t> data, size_t offset, size_t count) {
    CheckBase64Range("Base64 input", offset, count, data.size());
    std::vector<uint8_t> out(count * 3 / 4);
    bool padFound = true;  // a final unpadded group belongs to the result
    const TDecodeResult r = InternalDecode(data, offset, count, out, 0, padFound);
    // Pads and skipped characters make the result shorter than the estimate: "TQ==" allocates 3
    // bytes and keeps 1.
    out.resize(r.OutCount);
    return out;
}

void TBase64::EncodeStream(MemoryStream& input, MemoryStream& output) {
    if (&input == &output) {
        throw Exception("Invalid input arguments");
    }
    std::vector<uint8_t> block(StreamBlock);
    std::vector<uint8_t> encoded((StreamBlock + 2) / 3 * 4);
    while (true) {
        const size_t n = input.Read(block, 0, block.size());
        if (n == 0) {
            break;
        }
        const size_t written = InternalEncode(block, 0, n, encoded, 0);
        output.Write(encoded, 0, written);
    }
    output.SetLength(output.Position());
}

void TBase64::DecodeStream(MemoryStream& input, MemoryStream& output) {
    if (&input == &output) {
        throw Exception("Invalid input arguments");
    }
    std::vector<uint8_t> block(StreamBlock);
    std::vector<uint8_t> decoded;
    decoded.reserve(StreamBlock);
    // Lives outside the loop so that leftover bits reach the next block: if a block ends after
    // "TW", its 4 spare bits join the first character of the next.
    TDecoderState state;
    // A "=" ends the loop, but the rest of its block has already been read from the input and is
    // ignored.
    while (!state.PadFound) {
        const size_t n = input.Read(block, 0, block.size());
        if (n == 0) {
            break;  // every pass consumed its block: the loop always ends
        }
        decoded.clear();
        state.Feed(block.data(), n, decoded);
        output.Write(decoded, 0, decoded.size());
    }
    output.SetLength(output.Position());
}

}  // namespace halvik
