/*
 * Converts text between UTF-8, UTF-16 and 8-bit or multi-byte code pages, and works out which code
 * page the process's locale implies. UTF-16 is the pivot: the code-page classes decode UTF-8 input
 * to UTF-16 first, and Encoding::Convert decodes with the source and encodes with the destination.
 * Code pages other than the Unicode ones go through TCodePageConverter, which uses iconv under a
 * lock, or a prebuilt table when decoding many single-byte pages. Encoding objects are handed out
 * as references to function-local statics or to cache entries that stay until the process ends, so
 * callers never own them. Malformed or unmappable input becomes '?' or is dropped instead of
 * raising an error, while bad indexes and short buffers throw.
 */
#include "base/Encoding.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/Exceptions.h"

namespace halvik {

namespace {

// Decoders emit '?' for malformed input, not U+FFFD, so the replacement exists in any ASCII-based
// code page the text may be encoded to later.
constexpr char16_t ReplacementUnit = u'?';
constexpr uint8_t ReplacementByte = '?';

// ---- Range checks of the ranged operations

[[noreturn]] void ThrowEncodingRange(const char* format, int32_t value) {
    // The text is formatted into a local buffer that is gone once the exception leaves, so the
    // exception class must keep its own copy of the message.
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    throw EArgumentOutOfRangeException(text);
}

// Checks an encode request: charIndex 1-based over sourceLength units, output at byteIndex.
void CheckEncodeRange(size_t sourceLength, int32_t charIndex, int32_t charCount, const TBytes& bytes,
                      int32_t byteIndex) {
    // Tested before the index so that an empty destination gets its own message. Whether the
    // encoded bytes fit is not checked here: their number is known only after conversion, so
    // PlaceBytes or the caller checks it.
    if (charCount > 0 && bytes.empty()) {
        throw EArgumentOutOfRangeException("invalid destination array");
    }
    if (byteIndex < 0 || (charCount > 0 && static_cast<size_t>(byteIndex) >= bytes.size())) {
        ThrowEncodingRange("invalid destination index [%d]", byteIndex);
    }
    if (charIndex < 1) {
        ThrowEncodingRange("character index out of bounds [%d]", charIndex);
    }
    // The sum is done in 64 bits because charIndex + charCount can exceed int32_t. With
    // sourceLength 5 and charIndex 4, a count of 2 gives 4 - 1 + 2 = 5 and passes, while 3 gives 6
    // and throws.
    if (charCount < 0 ||
        static_cast<int64_t>(charIndex) - 1 + charCount > static_cast<int64_t>(sourceLength)) {
        ThrowEncodingRange("invalid count [%d]", charCount);
    }
}

// Checks a decode request over `size` bytes.
void CheckDecodeRange(size_t size, int32_t index, int32_t count) {
    // An index equal to size is accepted, so an empty range at the very end, or in an empty
    // buffer, is valid as long as count is 0.
    if (index < 0 || static_cast<size_t>(index) > size) {
        ThrowEncodingRange("invalid destination index [%d]", index);
    }
    if (count < 0 || static_cast<int64_t>(index) + count > static_cast<int64_t>(size)) {
        ThrowEncodingRange("invalid count [%d]", count);
    }
}

// Writes `encoded` at bytes[byteIndex]; throws when it does not fit.
int32_t PlaceBytes(const uint8_t* encoded, size_t length, TBytes& bytes, int32_t byteIndex,
                   const char* message) {
    // The subtraction on the right is reached only when byteIndex <= bytes.size(), so it cannot
    // wrap around. UTF8Encoding's UTF-16 overload does not call CheckEncodeRange and relies on
    // this test to reject a bad byteIndex.
    if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size() ||
        length > bytes.size() - static_cast<size_t>(byteIndex)) {
        throw Exception(message);
    }
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (length != 0) {
        std::memcpy(bytes.data() + byteIndex, encoded, length);
    }
    return static_cast<int32_t>(length);
}

// ---- UTF-8

void AppendUtf8(std::string& out, char32_t c) {
    // Picks the shortest form for c. U+20AC falls in the three-byte branch and gives E2 82 AC;
    // U+1F600 takes four bytes, F0 9F 98 80. Surrogates are not filtered here: UTF8Encode pairs or
    // drops them before calling.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one character at s[i]; advances i; appends the UTF-16 units (one or two, or the
// replacement) to `out` (a std::u16string or a TUnitWriter).
template <class Out>
void DecodeOneUtf8(std::string_view s, size_t& i, Out& out) {
    // Requires i < s.size(); each path advances i by at least one, which is what makes the
    // callers' loops end.
    const auto lead = static_cast<uint8_t>(s[i]);
    if (lead < 0x80) {
        out += static_cast<char16_t>(lead);
        ++i;
        return;
    }
    // The lead byte gives the sequence length and the top bits of the value. The old five- and
    // six-byte forms are recognised too, so that a well-formed one is consumed whole and yields
    // one replacement instead of five or six.
    int length;
    char32_t value;
    if (lead < 0xC0) {
        out += ReplacementUnit;  // stray continuation byte
        ++i;
        return;
    } else if (lead < 0xE0) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead < 0xF8) {
        length = 4;
        value = lead & 0x07;
    } else if (lead < 0xFC) {
        length = 5;
        value = lead & 0x03;
    } else if (lead < 0xFE) {
        length = 6;
        value = lead & 0x01;
    } else {
        out += ReplacementUnit;
        ++i;
        return;
    }
    // Only the lead byte is skipped, so the bytes after it are decoded on their own. E2 82 at the
    // end of the input therefore gives two replacements: one for E2 and one for the stray 82.
    if (i + static_cast<size_t>(length) > s.size()) {
        out += ReplacementUnit;  // lead byte without its continuation bytes
        ++i;
        return;
    }
    for (int k = 1; k < length; ++k) {
        const auto c = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
        // i still points at the lead byte here, so the byte that broke the sequence is not lost:
        // E2 41 42 decodes to '?', 'A', 'B'.
        if ((c & 0xC0) != 0x80) {
            out += ReplacementUnit;
            ++i;
            return;
        }
        value = (value << 6) | (c & 0x3F);
    }
    // The sequence is structurally complete, so all of it is consumed before the value is judged.
    // The overlong pair C0 80 thus gives a single '?'.
    i += static_cast<size_t>(length);
    bool valid;
    switch (length) {
        case 2:
            valid = value >= 0x80;
            break;
        case 3:
            // Rejects overlong forms, encoded surrogates and the values FFFE and FFFF. Letting a
            // surrogate through would put an unpaired unit into the UTF-16 output.
            valid = value >= 0x800 && value <= 0xFFFD && !(value >= 0xD800 && value <= 0xDFFF);
            break;
        case 4:
            valid = value >= 0x10000 && value <= 0x10FFFF;
            break;
        default:
            valid = false;  // five- and six-byte forms
            break;
    }
    if (!valid) {
        out += ReplacementUnit;
    } else if (value >= 0x10000) {
        // Splits the value into a surrogate pair: 1F600 less 10000 is F600, whose top ten bits 3D
        // give D83D and whose low ten bits 200 give DE00.
        value -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (value >> 10));
        out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
        out += static_cast<char16_t>(value);
    }
}

// UTF-16 units into a byte buffer (native order, no alignment needed) up to its capacity;
// counts every unit, written or not.
struct TUnitWriter {
    // The caller owns this buffer. It may be null only when CapacityUnits is 0, because then
    // nothing is written.
    uint8_t* Out;
    size_t CapacityUnits;
    size_t Count = 0;

    // Mirrors the += of std::u16string so that DecodeOneUtf8 works with either. memcpy is used
    // because Out may be unaligned for char16_t.
    TUnitWriter& operator+=(char16_t unit) {
        if (Count < CapacityUnits) {
            std::memcpy(Out + Count * sizeof unit, &unit, sizeof unit);
        }
        // Counting goes on past the capacity, so the final Count is the size the whole text needs.
        ++Count;
        return *this;
    }
};

// ---- Code-page names for iconv

struct TCodePageNames {
    uint32_t CodePage;
    std::array<const char*, 3> Names;  // tried in order; nullptr ends the list
};

// Used in both directions: TCodePageConverter looks up names by number, and
// CodePageFromCharsetName looks up a number by name and takes the first row that matches. Row
// order matters for the second use: "EUC-KR" is listed under 949 and under 51949, and resolves to
// 949.
constexpr TCodePageNames CodePageNameTable[] = {
    {874, {"CP874", "WINDOWS-874", "TIS-620"}},
    {932, {"CP932", "WINDOWS-31J", "SHIFT_JIS"}},
    {936, {"CP936", "GBK", nullptr}},
    {949, {"CP949", "UHC", "EUC-KR"}},
    {950, {"CP950", "BIG5", nullptr}},
    {1200, {"UTF-16LE", nullptr, nullptr}},
    {1201, {"UTF-16BE", nullptr, nullptr}},
    {1250, {"CP1250", "WINDOWS-1250", nullptr}},
    {1251, {"CP1251", "WINDOWS-1251", nullptr}},
    {1252, {"CP1252", "WINDOWS-1252", nullptr}},
    {1253, {"CP1253", "WINDOWS-1253", nullptr}},
    {1254, {"CP1254", "WINDOWS-1254", nullptr}},
    {1255, {"CP1255", "WINDOWS-1255", nullptr}},
    {1256, {"CP1256", "WINDOWS-1256", nullptr}},
    {1257, {"CP1257", "WINDOWS-1257", nullptr}},
    {1258, {"CP1258", "WINDOWS-1258", nullptr}},
    {10000, {"MACINTOSH", "MAC", nullptr}},
    {12000, {"UTF-32LE", nullptr, nullptr}},
    {12001, {"UTF-32BE", nullptr, nullptr}},
    {20127, {"ASCII", "ANSI_X3.4-1968", "US-ASCII"}},
    {20866, {"KOI8-R", nullptr, nullptr}},
    {21866, {"KOI8-U", nullptr, nullptr}},
    {28591, {"ISO-8859-1", nullptr, nullptr}},
    {28592, {"ISO-8859-2", nullptr, nullptr}},
    {28593, {"ISO-8859-3", nullptr, nullptr}},
    {28594, {"ISO-8859-4", nullptr, nullptr}},
    {28595, {"ISO-8859-5", nullptr, nullptr}},
    {28596, {"ISO-8859-6", nullptr, nullptr}},
    {28597, {"ISO-8859-7", nullptr, nullptr}},
    {28598, {"ISO-8859-8", nullptr, nullptr}},
    {28599, {"ISO-8859-9", nullptr, nullptr}},
    {28603, {"ISO-8859-13", nullptr, nullptr}},
    {28605, {"ISO-8859-15", nullptr, nullptr}},
    {50220, {"ISO-2022-JP", nullptr, nullptr}},
    {51932, {"EUC-JP", nullptr, nullptr}},
    {51936, {"EUC-CN", "GB2312", nullptr}},
    {51949, {"EUC-KR", nullptr, nullptr}},
    {54936, {"GB18030", nullptr, nullptr}},
    {65000, {"UTF-7", nullptr, nullptr}},
    {65001, {"UTF-8", nullptr, nullptr}},
};

// Single-byte code pages whose bytes decode one by one, independent of their neighbours: their
// decoding runs from a table built once through iconv, with no lock and no iconv call per
// value. CP1255 and CP1258 are not listed: iconv composes base letters with combining marks.
constexpr uint32_t TableCodePages[] = {
    437,   737,   775,   850,   852,   855,   857,   860,   861,   862,   863,   864,   865,
    866,   869,   874,   1250,  1251,  1252,  1253,  1254,  1256,  1257,  10000, 20127, 20866,
    21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605,
};

bool IsTableCodePage(uint32_t codePage) {
    for (uint32_t cp : TableCodePages) {
        if (cp == codePage) {
            return true;
        }
    }
    return false;
}

const TCodePageNames* FindCodePageNames(uint32_t codePage) {
    for (const auto& row : CodePageNameTable) {
        if (row.CodePage == codePage) {
            return &row;
        }
    }
    return nullptr;
}

// Closes an iconv descriptor when it goes out of scope.
class TIconvHandle {
public:
    TIconvHandle() = default;
    // iconv_open reports failure with (iconv_t)-1, the same value an empty handle holds, so IsOpen
    // covers both cases.
    TIconvHandle(const char* to, const char* from) : FHandle(iconv_open(to, from)) {}
    ~TIconvHandle() {
        if (IsOpen()) {
            iconv_close(FHandle);
        }
    }
    TIconvHandle(const TIconvHandle&) = delete;
    TIconvHandle& operator=(const TIconvHandle&) = delete;
    TIconvHandle(TIconvHandle&& other) noexcept : FHandle(other.FHandle) {
        other.FHandle = reinterpret_cast<iconv_t>(-1);
    }
    // Swapping hands the previous descriptor to other, whose destructor closes it, so nothing
    // leaks.
    TIconvHandle& operator=(TIconvHandle&& other) noexcept {
        std::swap(FHandle, other.FHandle);
        return *this;
    }
    bool IsOpen() const noexcept { return FHandle != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const noexcept { return FHandle; }

private:
    iconv_t FHandle = reinterpret_cast<iconv_t>(-1);
};

// Converts between one code page and UTF-16 through iconv. Each direction has its own
// descriptor, used only under FLock because iconv keeps shift state in it.
class TCodePageConverter {
public:
    // Tries the table's names first, then names made from the number, so a page without a row,
    // such as 437, is still found as "CP437". If no name works the object stays usable through the
    // one-to-one fallbacks in Decode and Encode; construction does not fail.
    explicit TCodePageConverter(uint32_t codePage) : FCodePage(codePage) {
        std::vector<std::string> names;
        if (const TCodePageNames* row = FindCodePageNames(codePage)) {
            for (const char* name : row->Names) {
                if (name) {
                    names.emplace_back(name);
                }
            }
        }
        names.push_back("CP" + std::to_string(codePage));
        names.push_back("WINDOWS-" + std::to_string(codePage));
        names.push_back("IBM" + std::to_string(codePage));
        for (const auto& name : names) {
            TIconvHandle decoder("UTF-16LE", name.c_str());
            TIconvHandle encoder(name.c_str(), "UTF-16LE");
            // Both directions must open under the same name. Accepting only one would break
            // IsUsable, which looks at the decoder alone but also tells Encode whether FEncoder
            // may be used.
            if (decoder.IsOpen() && encoder.IsOpen()) {
                FDecoder = std::move(decoder);
                FEncoder = std::move(encoder);
                break;
            }
        }
        // This must come after the descriptors are stored, because BuildTable decodes through
        // FDecoder.
        if (IsUsable() && IsTableCodePage(codePage)) {
            BuildTable();
        }
    }

    uint32_t CodePage() const noexcept { return FCodePage; }
    bool IsUsable() const noexcept { return FDecoder.IsOpen(); }

    // UTF-8 text of the bytes (the table path writes it directly).
    std::string DecodeToUtf8(const uint8_t* data, size_t count) const {
        if (!FHasTable) {
            return UTF8Encode(Decode(data, count));
        }
        // One byte can grow to three, so the reserved size is only a lower bound and the string
        // may still reallocate.
        std::string text;
        text.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const TUtf8Char& c = FUtf8Table[data[i]];
            text.append(c.Bytes, c.Length);
        }
        return text;
    }

    // Takes one of three routes: the table, the fallback without iconv, or iconv itself. The first
    // two need no lock, since they touch nothing that changes after construction.
    std::u16string Decode(const uint8_t* data, size_t count) const {
        std::u16string result;
        if (count == 0) {
            return result;
        }
        if (FHasTable) {
            result.resize(count);
            for (size_t i = 0; i < count; ++i) {
                result[i] = FTable[data[i]];
            }
            return result;
        }
        // With no iconv converter each byte becomes the unit of the same value, as in ISO-8859-1.
        // Encode has the matching rule, so such bytes survive a round trip.
        if (!IsUsable()) {
            result.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                result += static_cast<char16_t>(data[i]);
            }
            return result;
        }
        // Room for two units per input byte plus a little spare. This is a first guess, and the
        // loop doubles the buffer when it proves too small.
        std::vector<char> out(count * 4 + 16);
        size_t produced = 0;
        {
            std::scoped_lock lock(FLock);
            // Returns the descriptor to its initial state, since an earlier call may have stopped
            // in the middle of a sequence or in a shifted state.
            iconv(FDecoder.Get(), nullptr, nullptr, nullptr, nullptr);
            char* in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
            size_t inLeft = count;
            bool flushed = false;
            while (true) {
                char* outPtr = out.data() + produced;
                size_t outLeft = out.size() - produced;
                // Null input asks iconv to write out what it still holds; otherwise it converts
                // from where the previous pass stopped, because iconv advances in and inLeft
                // itself.
                const size_t r = inLeft == 0 ? iconv(FDecoder.Get(), nullptr, nullptr, &outPtr, &outLeft)
                                             : iconv(FDecoder.Get(), &in, &inLeft, &outPtr, &outLeft);
                // Must be updated before the result is examined: iconv can have written output
                // even when it reports an error, and outPtr is no longer valid after a resize.
                produced = static_cast<size_t>(outPtr - out.data());
                if (r != static_cast<size_t>(-1)) {
                    if (inLeft == 0) {
                        if (flushed) {
                            break;
                        }
                        // One more pass emits what a stateful decoder still holds (CP1255
                        // keeps a base letter back, waiting for a combining mark).
                        flushed = true;
                    }
                    continue;
                }
                // The buffer is full but the input position and the shift state are intact, so the
                // next pass simply carries on in the larger buffer.
                if (errno == E2BIG) {
                    out.resize(out.size() * 2);
                    continue;
                }
                // The replacement is one UTF-16LE unit, so two free bytes are needed.
                if (out.size() - produced < 2) {
                    out.resize(out.size() * 2);
                }
                out[produced++] = static_cast<char>(ReplacementUnit);
                out[produced++] = 0;
                // Skips only the offending byte and tries again from the next one, so a single bad
                // byte does not discard the rest of the input.
                if (errno == EILSEQ) {
                    ++in;
                    --inLeft;
                    continue;
                }
                break;  // EINVAL: incomplete sequence at the end
            }
        }
        result.resize(produced / 2);
        // Units are assembled from bytes, low byte first, because the descriptor was opened as
        // UTF-16LE; this makes the result independent of the machine's byte order.
        for (size_t k = 0; k < result.size(); ++k) {
            result[k] = static_cast<char16_t>(static_cast<uint8_t>(out[2 * k]) |
                                              (static_cast<uint8_t>(out[2 * k + 1]) << 8));
        }
        return result;
    }

    TBytes Encode(const char16_t* units, size_t count) const {
        TBytes result;
        if (count == 0) {
            return result;
        }
        // Counterpart of the fallback in Decode: units below 256 become the byte of the same value
        // and others become '?'.
        if (!IsUsable()) {
            result.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                result.push_back(units[i] < 256 ? static_cast<uint8_t>(units[i]) : ReplacementByte);
            }
            return result;
        }
        // Writes the units as explicit little-endian bytes to match the "UTF-16LE" name the
        // encoder was opened with, whatever the host's byte order.
        std::vector<char> in(count * 2);
        for (size_t k = 0; k < count; ++k) {
            in[2 * k] = static_cast<char>(units[k] & 0xFF);
            in[2 * k + 1] = static_cast<char>(units[k] >> 8);
        }
        // Starts with four bytes per unit plus spare room for shift sequences. It grows on E2BIG
        // and is cut to the real length at the end.
        result.resize(count * 4 + 16);
        size_t produced = 0;
        std::scoped_lock lock(FLock);
        // The encoder may still be in a shifted state from an earlier call, which would make this
        // output start in the wrong character set.
        iconv(FEncoder.Get(), nullptr, nullptr, nullptr, nullptr);
        char* inPtr = in.data();
        size_t inLeft = in.size();
        bool flushed = false;
        while (true) {
            char* outPtr = reinterpret_cast<char*>(result.data()) + produced;
            size_t outLeft = result.size() - produced;
            const size_t r = inLeft == 0 ? iconv(FEncoder.Get(), nullptr, nullptr, &outPtr, &outLeft)
                                         : iconv(FEncoder.Get(), &inPtr, &inLeft, &outPtr, &outLeft);
            produced = static_cast<size_t>(outPtr - reinterpret_cast<char*>(result.data()));
            if (r != static_cast<size_t>(-1)) {
                if (inLeft == 0) {
                    if (flushed) {
                        break;
                    }
                    flushed = true;  // one more pass writes any closing shift sequence
                }
                continue;
            }
            if (errno == E2BIG) {
                result.resize(result.size() * 2);
                continue;
            }
            if (produced == result.size()) {
                result.resize(result.size() * 2);
            }
            result[produced++] = ReplacementByte;
            if (errno == EILSEQ) {
                // Skip the unit (a whole surrogate pair when it is one).
                const auto unit = static_cast<char16_t>(static_cast<uint8_t>(inPtr[0]) |
                                                        (static_cast<uint8_t>(inPtr[1]) << 8));
                // An unmappable character outside the basic plane takes two units but must yield
                // one '?'. Skipping only the high half would leave the low half to fail again and
                // add a second one. inLeft >= 4 guards the read of the next unit.
                size_t skip = 2;
                if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4) {
                    const auto next = static_cast<char16_t>(static_cast<uint8_t>(inPtr[2]) |
                                                            (static_cast<uint8_t>(inPtr[3]) << 8));
                    if (next >= 0xDC00 && next <= 0xDFFF) {
                        skip = 4;
                    }
                }
                inPtr += skip;
                inLeft -= skip;
                continue;
            }
            break;  // EINVAL: a lone high surrogate at the end
        }
        result.resize(produced);
        return result;
    }

private:
    // Three bytes are enough because BuildTable accepts only units of the basic plane that are not
    // surrogates.
    struct TUtf8Char {
        char Bytes[3];
        uint8_t Length;
    };

    // Decodes every byte alone through iconv; keeps the table only when each byte gives
    // exactly one unit of the basic plane.
    void BuildTable() {
        // Filled locally first, so that a rejected page leaves the members untouched and decoding
        // stays with iconv.
        std::array<char16_t, 256> table{};
        for (int b = 0; b < 256; ++b) {
            const uint8_t byte = static_cast<uint8_t>(b);
            // FHasTable is still false at this point, so Decode takes the iconv route and does not
            // read the table being built. A byte the page does not define comes back as '?' and is
            // stored as that.
            const std::u16string one = Decode(&byte, 1);
            if (one.size() != 1 || (one[0] >= 0xD800 && one[0] <= 0xDFFF)) {
                return;
            }
            table[static_cast<size_t>(b)] = one[0];
        }
        for (size_t b = 0; b < 256; ++b) {
            FTable[b] = table[b];
            const std::string utf8 = UTF8Encode(std::u16string_view(&table[b], 1));
            std::memcpy(FUtf8Table[b].Bytes, utf8.data(), utf8.size());
            FUtf8Table[b].Length = static_cast<uint8_t>(utf8.size());
        }
        // Set last, because from here on Decode and DecodeToUtf8 read the tables.
        FHasTable = true;
    }

    uint32_t FCodePage;
    bool FHasTable = false;  // set once in the constructor, read-only afterwards
    std::array<char16_t, 256> FTable{};
    std::array<TUtf8Char, 256> FUtf8Table{};
    TIconvHandle FDecoder;
    TIconvHandle FEncoder;
    mutable std::mutex FLock;  // guards the conversion state of FDecoder and FEncoder
};

// The process's system ANSI converter, created on first use (thread-safe static).
const TCodePageConverter& SystemAnsiConverter() {
    // LANG is read once, at the first call. Changing the variable later does not change the ANSI
    // code page.
    static const TCodePageConverter converter(GetAnsiCodePageFromLocale());
    return converter;
}

// The process's default 8-bit code page from the C library's locale code set.
uint32_t DefaultProcessCodePage() {
    // Also fixed at the first call. nl_langinfo reports the locale set with setlocale, so a later
    // setlocale has no effect on this value. The result is 0 when the charset name is not
    // recognised.
    static const uint32_t codePage = CodePageFromCharsetName(nl_langinfo(CODESET));
    return codePage;
}

// ---- The encoding classes

// Conversion through one code-page converter: the ANSI and ASCII singletons share the system
// converter, each CodePageEncoding owns its own. UTF-8 text goes to UTF-16 first.
class ConverterEncoding : public Encoding {
public:
    // Keeps only a reference, so the converter must outlive this object.
    explicit ConverterEncoding(const TCodePageConverter& converter) : FConverter(converter) {}

    TBytes GetBytes(std::string_view s) const override {
        const std::u16string wide = UTF8Decode(s);
        return FConverter.Encode(wide.data(), wide.size());
    }
    int32_t GetBytes(std::string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const override {
        if (charCount < 1) {
            return 0;
        }
        // The index and count apply to the UTF-16 form, not to the bytes of s. In "é1" character 2
        // is '1', although that is byte 3 of the UTF-8 text.
        return GetBytes(UTF8Decode(s), charIndex, charCount, bytes, byteIndex);
    }
    TBytes GetBytes(std::u16string_view s) const override { return FConverter.Encode(s.data(), s.size()); }
    int32_t GetBytes(std::u16string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const override {
        if (charCount < 1) {
            return 0;
        }
        CheckEncodeRange(s.size(), charIndex, charCount, bytes, byteIndex);
        // Only the requested range is encoded, into a temporary. Its length is not known
        // beforehand, so the fit is checked afterwards and bytes is left unchanged when it is too
        // small.
        const TBytes encoded = FConverter.Encode(s.data() + charIndex - 1, static_cast<size_t>(charCount));
        return PlaceBytes(encoded.data(), encoded.size(), bytes, byteIndex, "Invalid buffer length");
    }
    using Encoding::GetAnsiString;
    std::string GetAnsiString(std::span<const uint8_t> bytes, int32_t index, int32_t count) const override {
        CheckDecodeRange(bytes.size(), index, count);
        if (count == 0) {
            return std::string();
        }
        return FConverter.DecodeToUtf8(bytes.data() + index, static_cast<size_t>(count));
    }
    using Encoding::GetWideString;
    std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                 int32_t count) const override {
        CheckDecodeRange(bytes.size(), index, count);
        return FConverter.Decode(bytes.data() + index, static_cast<size_t>(count));
    }
    uint32_t CodePage() const override { return FConverter.CodePage(); }

private:
    const TCodePageConverter& FConverter;
};

class ANSIEncoding : public ConverterEncoding {
public:
    // The converter is complete before the static object calling this constructor is, so it is
    // destroyed after that object and the stored reference stays valid.
    ANSIEncoding() : ConverterEncoding(SystemAnsiConverter()) {}
};

// Inherits everything from ANSIEncoding, so it converts with the system ANSI code page and
// CodePage() reports that page's number.
class ASCIIEncoding : public ANSIEncoding {};

// UTF-16 in little-endian byte order, with no byte order mark written or removed. Units are copied
// as they are, so unpaired surrogates survive between UTF-16 and bytes and are dropped only on the
// way to UTF-8.
class UnicodeEncoding : public Encoding {
public:
    TBytes GetBytes(std::string_view s) const override { return GetBytes(UTF8Decode(s)); }
    int32_t GetBytes(std::string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const override {
        return GetBytes(std::u16string_view(UTF8Decode(s)), charIndex, charCount, bytes, byteIndex);
    }
    TBytes GetBytes(std::u16string_view s) const override {
        TBytes bytes(2 * s.size());
        if (!s.empty()) {
            // A virtual call: for BigEndianUnicodeEncoding it reaches the override that swaps the
            // bytes, so that class needs no version of its own here. Empty text is skipped because
            // there is nothing to place.
            GetBytes(s, 1, static_cast<int32_t>(s.size()), bytes, 0);
        }
        return bytes;
    }
    int32_t GetBytes(std::u16string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const override {
        if (charCount < 1) {
            return 0;
        }
        CheckEncodeRange(s.size(), charIndex, charCount, bytes, byteIndex);
        // The size is known exactly at two bytes per unit, so this is tested before the first
        // write and a failure leaves bytes unchanged.
        if (static_cast<size_t>(byteIndex) + 2 * static_cast<size_t>(charCount) > bytes.size()) {
            throw Exception("Invalid buffer length");
        }
        uint8_t* out = bytes.data() + byteIndex;
        for (int32_t k = 0; k < charCount; ++k) {
            const char16_t unit = s[static_cast<size_t>(charIndex - 1 + k)];
            out[2 * k] = static_cast<uint8_t>(unit & 0xFF);
            out[2 * k + 1] = static_cast<uint8_t>(unit >> 8);
        }
        return 2 * charCount;
    }
    using Encoding::GetAnsiString;
    std::string GetAnsiString(std::span<const uint8_t> bytes, int32_t index, int32_t count) const override {
        // GetWideString is virtual, so the big-endian class gets its own byte order here as well.
        return UTF8Encode(GetWideString(bytes, index, count));
    }
    using Encoding::GetWideString;
    std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                 int32_t count) const override {
        CheckDecodeRange(bytes.size(), index, count);
        // An odd last byte is ignored: a count of 5 gives two units.
        std::u16string text(static_cast<size_t>(count) / 2, u'\0');
        const uint8_t* in = bytes.data() + index;
        for (size_t k = 0; k < text.size(); ++k) {
            text[k] = static_cast<char16_t>(in[2 * k] | (in[2 * k + 1] << 8));
        }
        return text;
    }
    int32_t GetMaxByteCount(int32_t charCount) const override { return 2 * charCount; }
    int32_t GetMaxCharCount(int32_t byteCount) const override {
        return static_cast<int32_t>(static_cast<uint32_t>(byteCount) >> 1);
    }
    uint32_t CodePage() const override { return 1200; }
};

// Lets the base class do the range checks and the little-endian work, then swaps each pair of
// bytes. Text given as UTF-8 or as a whole UTF-16 string also ends up in the ranged GetBytes
// below.
class BigEndianUnicodeEncoding : public UnicodeEncoding {
public:
    using UnicodeEncoding::GetBytes;
    int32_t GetBytes(std::u16string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const override {
        const int32_t written = UnicodeEncoding::GetBytes(s, charIndex, charCount, bytes, byteIndex);
        // Only the bytes just written are swapped, so neighbouring content of the buffer keeps its
        // order. With nothing written the count is 0 and the buffer is not touched.
        SwapWordBytes(bytes.data() + byteIndex, static_cast<size_t>(written));
        return written;
    }
    using UnicodeEncoding::GetWideString;
    std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                 int32_t count) const override {
        std::u16string text = UnicodeEncoding::GetWideString(bytes, index, count);
        for (char16_t& unit : text) {
            unit = static_cast<char16_t>((unit >> 8) | (unit << 8));
        }
        return text;
    }
    uint32_t CodePage() const override { return 1201; }
};

class UTF8Encoding : public Encoding {
public:
    // The text is already UTF-8, so its bytes are copied without validation; malformed sequences
    // pass through unchanged.
    TBytes GetBytes(std::string_view s) const override { return TBytes(s.begin(), s.end()); }
    int32_t GetBytes(std::string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const override {
        if (charCount < 1) {
            return 0;
        }
        // For this overload the index and count are in bytes of s, unlike the code-page classes,
        // which count UTF-16 units. A range may therefore start or end inside a character.
        CheckEncodeRange(s.size(), charIndex, charCount, bytes, byteIndex);
        return PlaceBytes(reinterpret_cast<const uint8_t*>(s.data()) + charIndex - 1,
                          static_cast<size_t>(charCount), bytes, byteIndex, "Invalid buffer length");
    }
    TBytes GetBytes(std::u16string_view s) const override {
        const std::string text = UTF8Encode(s);
        return TBytes(text.begin(), text.end());
    }
    int32_t GetBytes(std::u16string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                     int32_t byteIndex) const override {
        if (charCount < 1) {
            return 0;
        }
        if (charIndex < 1 ||
            static_cast<int64_t>(charIndex) - 1 + charCount > static_cast<int64_t>(s.size())) {
            ThrowEncodingRange("invalid count [%d]", charCount);
        }
        // The range is cut before encoding, so a surrogate pair split by its edge counts as
        // unpaired and its half is dropped.
        const std::string text =
            UTF8Encode(s.substr(static_cast<size_t>(charIndex - 1), static_cast<size_t>(charCount)));
        return PlaceBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), bytes, byteIndex,
                          "Invalid buffer length");
    }
    using Encoding::GetAnsiString;
    std::string GetAnsiString(std::span<const uint8_t> bytes, int32_t index, int32_t count) const override {
        CheckDecodeRange(bytes.size(), index, count);
        return std::string(reinterpret_cast<const char*>(bytes.data()) + index, static_cast<size_t>(count));
    }
    using Encoding::GetWideString;
    std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                 int32_t count) const override {
        CheckDecodeRange(bytes.size(), index, count);
        return UTF8Decode(std::string_view(reinterpret_cast<const char*>(bytes.data()) + index,
                                           static_cast<size_t>(count)));
    }
    // One unit of the basic plane needs at most three bytes. A surrogate pair needs four for its
    // two units, which is below the six allowed here.
    int32_t GetMaxByteCount(int32_t charCount) const override { return 3 * charCount; }
    uint32_t CodePage() const override { return 65001; }
};

// The converter lives in a base constructed before ConverterEncoding keeps its reference.
struct TOwnedConverter {
    explicit TOwnedConverter(uint32_t codePage) : FOwnedConverter(codePage) {}
    TCodePageConverter FOwnedConverter;
};

// TOwnedConverter has to stay first in the base list: bases are built in that order and destroyed
// in reverse, so the converter outlives the part that refers to it.
class CodePageEncoding : private TOwnedConverter, public ConverterEncoding {
public:
    explicit CodePageEncoding(uint32_t codePage)
        : TOwnedConverter(codePage), ConverterEncoding(FOwnedConverter) {}
};

// The code-page cache: one CodePageEncoding per code page, kept until the process ends.
struct TCodePageCache {
    std::mutex Lock;  // guards Items
    // Entries are held by pointer so that growth of the vector moves only the pointers; references
    // already given out by GetEncoding stay valid.
    std::vector<std::unique_ptr<CodePageEncoding>> Items;
};

TCodePageCache& CodePageCache() {
    static TCodePageCache cache;
    return cache;
}

const UTF8Encoding& Utf8Singleton() {
    static const UTF8Encoding instance;
    return instance;
}

}  // namespace

// ---- Encoding

std::string Encoding::GetAnsiString(std::span<const uint8_t> bytes) const {
    return GetAnsiString(bytes, 0, static_cast<int32_t>(bytes.size()));
}

std::u16string Encoding::GetWideString(std::span<const uint8_t> bytes) const {
    return GetWideString(bytes, 0, static_cast<int32_t>(bytes.size()));
}

const Encoding& Encoding::Default() {
    return Utf8Singleton();
}
const Encoding& Encoding::UTF8() {
    return Utf8Singleton();
}

const Encoding& Encoding::ASCII() {
    static const ASCIIEncoding instance;
    return instance;
}

const Encoding& Encoding::ANSI() {
    static const ANSIEncoding instance;
    return instance;
}

const Encoding& Encoding::Unicode() {
    static const UnicodeEncoding instance;
    return instance;
}

const Encoding& Encoding::BigEndianUnicode() {
    static const BigEndianUnicodeEncoding instance;
    return instance;
}

const Encoding& Encoding::GetEncoding(uint32_t codePage) {
    // These pages are served by the built-in singletons and never enter the cache, so for 1200,
    // 1201 and 65001 iconv is not involved.
    switch (codePage) {
        case 1200:
            return Unicode();
        case 1201:
            return BigEndianUnicode();
        case 20127:
            return ASCII();
        case 65001:
            return UTF8();
        default:
            break;
    }
    if (codePage == DefaultProcessCodePage()) {
        return ANSI();
    }
    TCodePageCache& cache = CodePageCache();
    // Held while searching and while creating, so two threads asking for the same new page get the
    // same object. Opening the descriptors and building the table happen under this lock too.
    std::scoped_lock lock(cache.Lock);
    for (const auto& item : cache.Items) {
        if (item->CodePage() == codePage) {
            return *item;
        }
    }
    // A page iconv does not know is cached as well and works through the converter's one-to-one
    // fallback, so this function returns an encoding for any number.
    cache.Items.push_back(std::make_unique<CodePageEncoding>(codePage));
    return *cache.Items.back();
}

TBytes Encoding::Convert(const Encoding& src, const Encoding& dst, std::span<const uint8_t> bytes,
                         int32_t index, int32_t count) {
    CheckDecodeRange(bytes.size(), index, count);
    // Compares objects, not code pages. Default() and UTF8() are the same object, so converting
    // between them copies the bytes as they are, without replacing malformed sequences.
    if (&src == &dst) {
        return TBytes(bytes.begin() + index, bytes.begin() + index + count);
    }
    return dst.GetBytes(std::u16string_view(src.GetWideString(bytes, index, count)));
}

TBytes Encoding::Convert(const Encoding& src, const Encoding& dst, std::span<const uint8_t> bytes) {
    return Convert(src, dst, bytes, 0, static_cast<int32_t>(bytes.size()));
}

// ---- UTF-8 helpers

std::string UTF8Encode(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t unit = s[i];
        // Joins a surrogate pair into one character: D83D DE00 gives 10000 + (3D << 10) + 200 =
        // 1F600. The extra ++i steps over the low half, and the loop's own increment over the high
        // half.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                const char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                   (static_cast<char32_t>(s[i + 1]) - 0xDC00);
                AppendUtf8(out, c);
                ++i;
            }
            continue;  // an unpaired high surrogate is dropped
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            continue;  // an unpaired low surrogate is dropped
        }
        AppendUtf8(out, unit);
    }
    return out;
}

std::u16string UTF8Decode(std::string_view s) {
    std::u16string out;
    // UTF-16 never needs more units than the UTF-8 text has bytes, so this avoids any
    // reallocation.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        DecodeOneUtf8(s, i, out);
    }
    return out;
}

size_t UTF8DecodeTo(std::string_view s, void* out, size_t capacityUnits) {
    // A null out gives capacity 0: nothing is written and the call only measures. With a buffer
    // the return value is still the full length, so a result above capacityUnits tells the caller
    // that the text was cut.
    TUnitWriter writer{static_cast<uint8_t*>(out), out != nullptr ? capacityUnits : 0};
    size_t i = 0;
    // Leading ASCII that fits, eight bytes at a time: each byte is its own unit.
    while (i + 8 <= s.size() && i + 8 <= writer.CapacityUnits) {
        uint64_t bytes;
        std::memcpy(&bytes, s.data() + i, 8);
        // Tests the top bit of all eight bytes at once. One non-ASCII byte sends the whole group
        // to the general loop below, which starts again at i.
        if ((bytes & 0x8080808080808080ull) != 0) {
            break;
        }
        char16_t units[8];
        for (size_t k = 0; k < 8; ++k) {
            units[k] = static_cast<uint8_t>(s[i + k]);
        }
        std::memcpy(writer.Out + i * 2, units, sizeof units);
        i += 8;
    }
    // In the fast path one byte was one unit, so i is also the number of units written. For 20
    // ASCII bytes and room for 10, one group of 8 is copied, then the loop writes 2 more and
    // counts up to 20.
    writer.Count = i;
    while (i < s.size()) {
        DecodeOneUtf8(s, i, writer);
    }
    return writer.Count;
}

uint32_t UnicodeToUtf8(char* dest, uint32_t maxDestBytes, const char16_t* source, uint32_t sourceUnits) {
    if (!source) {
        return 0;
    }
    const std::string all = UTF8Encode(std::u16string_view(source, sourceUnits));
    // A null destination asks only for the size needed.
    if (!dest) {
        return static_cast<uint32_t>(all.size());
    }
    // Convert character by character so that a character is never cut in half.
    uint32_t written = 0;
    size_t i = 0;
    while (i < sourceUnits) {
        // Takes a valid surrogate pair as one piece. Converted separately, both halves would be
        // treated as unpaired and dropped.
        size_t units = 1;
        if (source[i] >= 0xD800 && source[i] <= 0xDBFF && i + 1 < sourceUnits && source[i + 1] >= 0xDC00 &&
            source[i + 1] <= 0xDFFF) {
            units = 2;
        }
        const std::string piece = UTF8Encode(std::u16string_view(source + i, units));
        // written never exceeds maxDestBytes, so the subtraction cannot wrap. If the final
        // character alone does not fit and a byte is free, '?' takes its place: "a€" into 3 bytes
        // gives "a?". If more text follows, output just stops. No terminating zero is added.
        if (piece.size() > maxDestBytes - written) {
            if (i + units >= sourceUnits && written < maxDestBytes) {
                dest[written++] = '?';
            }
            break;
        }
        std::memcpy(dest + written, piece.data(), piece.size());
        written += static_cast<uint32_t>(piece.size());
        i += units;
    }
    return written;
}

uint32_t Utf8ToUnicode(char16_t* dest, uint32_t maxDestUnits, const char* source, uint32_t sourceBytes) {
    if (!source) {
        return 0;
    }
    const std::u16string all = UTF8Decode(std::string_view(source, sourceBytes));
    if (!dest) {
        return static_cast<uint32_t>(all.size());
    }
    // Output beyond maxDestUnits is cut off, and the return value is the number of units written,
    // without a terminator. To learn the full length, call with a null dest.
    const size_t n = std::min<size_t>(all.size(), maxDestUnits);
    std::copy_n(all.begin(), n, dest);
    return static_cast<uint32_t>(n);
}

int32_t IncompleteUTF8TailLength(const uint8_t* buffer, int32_t count) {
    if (!buffer || count <= 0) {
        return 0;
    }
    // Walks back over continuation bytes to the last lead byte, at most six bytes since that is
    // the longest form. It returns how many trailing bytes to hold back until more input arrives,
    // or 0 when the text ends on a complete character or an ASCII byte.
    for (int32_t back = 1; back <= 6 && back <= count; ++back) {
        const uint8_t b = buffer[count - back];
        if (b < 0x80) {
            return 0;
        }
        if ((b & 0xC0) == 0xC0) {
            int length = 2;
            // Counts the further leading one bits to get the announced length. For E2 82 the lead
            // E2 is found at back = 2 and announces 3, so 2 is returned; with E2 82 AC back is 3
            // and the result is 0.
            for (uint8_t mask = 0x20; mask != 0 && (b & mask) && length < 6; mask >>= 1) {
                ++length;
            }
            return back < length ? back : 0;
        }
    }
    return 0;
}

void SwapWordBytes(uint8_t* buffer, size_t count) noexcept {
    // With an odd count the last byte stays where it is.
    for (size_t i = 0; i + 1 < count; i += 2) {
        std::swap(buffer[i], buffer[i + 1]);
    }
}

void CopySwapWordBytes(const uint8_t* source, uint8_t* dest, size_t count) noexcept {
    size_t i = 0;
    for (; i + 1 < count; i += 2) {
        // The first byte is saved before anything is written, so source and dest may be the same
        // buffer.
        const uint8_t a = source[i];
        dest[i] = source[i + 1];
        dest[i + 1] = a;
    }
    // Unlike SwapWordBytes, this writes to another buffer, so an odd last byte has to be copied
    // explicitly.
    if (i < count) {
        dest[i] = source[i];
    }
}

// ---- Locale rule

namespace {

struct TLanguageCodePage {
    const char* Name;
    uint16_t CodePage;
};

// Keys must be lower case, because the lookup compares them exactly with the lowered language
// part. Languages without a row get 1252.
constexpr TLanguageCodePage LanguageCodePages[] = {
    {"ar", 1256},      {"az-cyrl", 1251}, {"az-latn", 1254}, {"be", 1251},      {"bg", 1251}, {"cs", 1250},
    {"el", 1253},      {"et", 1257},      {"fa", 1256},      {"he", 1255},      {"hr", 1250}, {"hu", 1250},
    {"ja", 932},       {"kk", 1251},      {"ko", 949},       {"lt", 1257},      {"lv", 1257}, {"mk", 1251},
    {"pa-arab", 1256}, {"pl", 1250},      {"ro", 1250},      {"ru", 1251},      {"sk", 1250}, {"sl", 1250},
    {"sq", 1250},      {"sr-cyrl", 1251}, {"sr-latn", 1250}, {"th", 874},       {"tr", 1254}, {"uk", 1251},
    {"ur", 1256},      {"uz-arab", 1256}, {"uz-cyrl", 1251}, {"uz-latn", 1254}, {"vi", 1258},
};

constexpr TLanguageCodePage ChineseCodePages[] = {
    {"zh_cn", 936},      {"zh_hk", 950}, {"zh-hans_hk", 936}, {"zh_mo", 950},
    {"zh-hans_mo", 936}, {"zh_sg", 936}, {"zh_tw", 950},
};

std::string LocaleNameOf(std::string_view lang) {
    const size_t dot = lang.find('.');
    if (dot == std::string_view::npos) {
        return std::string(lang);
    }
    // Replaces whatever charset follows the dot: "de_DE.ISO-8859-1" becomes "de_DE.utf8". A value
    // that starts with the dot has no locale part and gives an empty name.
    std::string name(lang.substr(0, dot));
    if (dot > 0) {
        name += ".utf8";
    }
    return name;
}

std::string LowerAsciiUntil(std::string_view text, char stop) {
    std::string out;
    for (char c : text) {
        if (c == stop) {
            break;
        }
        // Changes only ASCII letters, so the result does not depend on the C library's current
        // locale as tolower would.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
}

}  // namespace

std::string GetLocaleName() {
    const char* lang = std::getenv("LANG");
    return LocaleNameOf(lang ? lang : "en_US");
}

uint16_t GetAnsiCodePageFromLocaleName(std::string_view lang) {
    const std::string localeName = LocaleNameOf(lang);
    // The language is the part before the underscore: "ru_RU.UTF-8" gives "ru" and so 1251.
    const std::string language = LowerAsciiUntil(localeName, '_');
    if (language.empty()) {
        return 1252;
    }
    // Chinese is looked up separately because the code page depends on the region and not just on
    // the language. Other languages that begin with z, such as "zu", end in this branch too and
    // get 1252.
    if (language[0] == 'z') {
        const std::string name = LowerAsciiUntil(localeName, '@');
        for (const auto& row : ChineseCodePages) {
            if (name == row.Name) {
                return row.CodePage;
            }
        }
        return (name.size() >= 2 && name[1] == 'h') ? 936 : 1252;
    }
    for (const auto& row : LanguageCodePages) {
        if (language == row.Name) {
            return row.CodePage;
        }
    }
    return 1252;
}

uint16_t GetAnsiCodePageFromLocale() {
    // An unset LANG counts as "en_US", which gives 1252.
    const char* lang = std::getenv("LANG");
    return GetAnsiCodePageFromLocaleName(lang ? lang : "en_US");
}

std::string AnsiBytesToUTF8(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        return std::string();
    }
    return SystemAnsiConverter().DecodeToUtf8(bytes.data(), bytes.size());
}

// The returned string holds raw bytes in the system ANSI code page, not UTF-8. Characters the page
// cannot represent arrive as '?'.
std::string UTF8ToAnsiBytes(std::string_view text) {
    const std::u16string wide = UTF8Decode(text);
    const TBytes bytes = SystemAnsiConverter().Encode(wide.data(), wide.size());
    return std::string(bytes.begin(), bytes.end());
}

uint32_t CodePageFromCharsetName(std::string_view name) {
    // Charset names are compared without regard to ASCII case, as the table holds them in upper
    // case.
    const std::string upper = [&] {
        std::string u;
        for (char c : name) {
            u += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        }
        return u;
    }();
    // The table has only the hyphenated "UTF-8", so the short spelling is handled here.
    if (upper == "UTF8") {
        return 65001;
    }
    for (const auto& row : CodePageNameTable) {
        for (const char* n : row.Names) {
            if (n && upper == n) {
                return row.CodePage;
            }
        }
    }
    // Accepts names that carry their number, so "cp437" gives 437 without needing a row. At least
    // one digit must follow the prefix, and the limit of five keeps stoul from overflowing.
    for (const char* prefix : {"CP", "WINDOWS-", "IBM"}) {
        const std::string p(prefix);
        if (upper.size() > p.size() && upper.compare(0, p.size(), p) == 0) {
            const std::string digits = upper.substr(p.size());
            if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 5) {
                return static_cast<uint32_t>(std::stoul(digits));
            }
        }
    }
    // 0 means that the name is unknown.
    return 0;
}

}  // namespace halvik
