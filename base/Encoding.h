#pragma once

// Text encodings: conversion between 8-bit strings, UTF-16 strings and byte arrays.
//
// Representation: an 8-bit string (std::string) that the driver builds holds UTF-8 text; a
// UTF-16 string is std::u16string; bytes are TBytes. An Encoding turns text into the bytes of
// its character set and back:
//   UTF8Encoding        bytes are the UTF-8 text itself (8-bit strings pass unchanged)
//   UnicodeEncoding     UTF-16 little endian, BigEndianUnicodeEncoding big endian (no BOM)
//   ANSIEncoding        the system ANSI code page, chosen from LANG (GetAnsiCodePageFromLocale)
//   ASCIIEncoding       converts exactly like ANSIEncoding; GetEncoding(20127) returns it
//   CodePageEncoding    any other code page the C library's iconv knows
// Text produced from bytes (GetAnsiString) is UTF-8; GetWideString gives UTF-16.
//
// Bad text never fails a conversion: a character the target cannot hold, or a byte sequence
// invalid in the source, becomes "?" and the conversion goes on; an incomplete sequence at the
// end of the input becomes "?" and ends it. A code page no iconv name opens for converts
// bytes 0..255 to the characters of the same value and anything else to "?".
//
// Ranged operations check their ranges (character indexes count from 1, byte indexes from 0)
// and throw EArgumentOutOfRangeException ("invalid count [n]" and the like); they never read or
// write outside their arguments.
//
// Ownership and threads: the singletons and the code-page encodings are process-wide, never
// freed by their users, and usable from any thread. Each iconv descriptor carries conversion
// state, so every descriptor is used under its own lock. The code-page cache is locked, so
// concurrent first requests get one object per code page.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

using TBytes = std::vector<uint8_t>;

class Encoding {
public:
    virtual ~Encoding() = default;
    Encoding(const Encoding&) = delete;
    Encoding& operator=(const Encoding&) = delete;

    // The bytes of an 8-bit (UTF-8) string.
    virtual TBytes GetBytes(std::string_view s) const = 0;
    // Encodes charCount characters of s from charIndex (1-based) into bytes[byteIndex...];
    // returns the number of bytes written. The destination must be large enough.
    virtual int32_t GetBytes(std::string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                             int32_t byteIndex) const = 0;
    virtual TBytes GetBytes(std::u16string_view s) const = 0;
    // charIndex and charCount count UTF-16 units.
    virtual int32_t GetBytes(std::u16string_view s, int32_t charIndex, int32_t charCount, TBytes& bytes,
                             int32_t byteIndex) const = 0;
    // Overload helpers so that string literals pick the 8-bit forms.
    TBytes GetBytes(const char* s) const { return GetBytes(std::string_view(s)); }
    TBytes GetBytes(const std::string& s) const { return GetBytes(std::string_view(s)); }
    TBytes GetBytes(const std::u16string& s) const { return GetBytes(std::u16string_view(s)); }

    // The text of the bytes as UTF-8.
    virtual std::string GetAnsiString(std::span<const uint8_t> bytes) const;
    virtual std::string GetAnsiString(std::span<const uint8_t> bytes, int32_t index, int32_t count) const = 0;
    virtual std::u16string GetWideString(std::span<const uint8_t> bytes) const;
    virtual std::u16string GetWideString(std::span<const uint8_t> bytes, int32_t index,
                                         int32_t count) const = 0;

    // Bytes that charCount characters may need, and characters byteCount bytes may give.
    virtual int32_t GetMaxByteCount(int32_t charCount) const { return charCount; }
    virtual int32_t GetMaxCharCount(int32_t byteCount) const { return byteCount; }

    // The code page this object converts (65001, 1200, 1201, the ANSI page, or its own).
    virtual uint32_t CodePage() const = 0;

    std::string GetString(std::span<const uint8_t> bytes) const { return GetAnsiString(bytes); }
    std::string GetString(std::span<const uint8_t> bytes, int32_t index, int32_t count) const {
        return GetAnsiString(bytes, index, count);
    }

    // Process-wide singletons. Default and UTF8 are the same object.
    static const Encoding& Default();
    static const Encoding& UTF8();
    static const Encoding& ASCII();
    static const Encoding& ANSI();
    static const Encoding& Unicode();
    static const Encoding& BigEndianUnicode();
    // 1200 and 1201 the UTF-16 singletons, 20127 ASCII, 65001 UTF-8, the process's default
    // 8-bit code page the ANSI singleton, any other the cached CodePageEncoding for it.
    static const Encoding& GetEncoding(uint32_t codePage);

    // Re-encodes count bytes from index: a copy of the slice when src and dst are the same
    // object, otherwise dst's bytes of src's text.
    static TBytes Convert(const Encoding& src, const Encoding& dst, std::span<const uint8_t> bytes,
                          int32_t index, int32_t count);
    static TBytes Convert(const Encoding& src, const Encoding& dst, std::span<const uint8_t> bytes);

protected:
    Encoding() = default;
};

// UTF-8 bytes of UTF-16 text (unpaired surrogates are dropped).
std::string UTF8Encode(std::u16string_view s);
// UTF-16 text of UTF-8 bytes; malformed sequences decode to "?": a stray continuation byte,
// a lead byte without its continuation bytes (the lead alone becomes "?"), overlong forms,
// three-byte values below U+0800, above U+FFFD or in the surrogate range, four-byte values
// outside U+10000..U+10FFFF, and five- and six-byte forms.
std::u16string UTF8Decode(std::string_view s);
// The same UTF-16 text into a buffer without allocating: the first capacityUnits units go to
// out (two bytes each, native order, no alignment needed; nothing when out is null); returns
// the number of units of the whole text.
size_t UTF8DecodeTo(std::string_view s, void* out, size_t capacityUnits);

// Buffer conversions. With a null destination they return the length needed; otherwise they
// write at most the given space and return what they wrote. UnicodeToUtf8 writes one "?" for a
// last character that no longer fits (when a byte is left); Utf8ToUnicode turns a sequence cut
// short at the end into "?".
uint32_t UnicodeToUtf8(char* dest, uint32_t maxDestBytes, const char16_t* source, uint32_t sourceUnits);
uint32_t Utf8ToUnicode(char16_t* dest, uint32_t maxDestUnits, const char* source, uint32_t sourceBytes);
// How many bytes at the end of the buffer belong to an incomplete UTF-8 sequence (0 when it
// ends on a character boundary).
int32_t IncompleteUTF8TailLength(const uint8_t* buffer, int32_t count);

// Swap the two bytes of each 16-bit unit of the first count bytes; an odd last byte stays.
void SwapWordBytes(uint8_t* buffer, size_t count) noexcept;
void CopySwapWordBytes(const uint8_t* source, uint8_t* dest, size_t count) noexcept;

// The locale name LANG gives (default "en_US"): the text before the first ".", followed by
// ".utf8" when a "." followed at least one character.
std::string GetLocaleName();
// The system ANSI code page for a LANG value (Windows code pages by language, 1252 when the
// language is not listed), and for the process's LANG.
uint16_t GetAnsiCodePageFromLocaleName(std::string_view localeName);
uint16_t GetAnsiCodePageFromLocale();

// The system ANSI code page's text of the bytes as UTF-8, and the ANSI bytes of UTF-8 text
// (returned as raw bytes in an 8-bit string).
std::string AnsiBytesToUTF8(std::span<const uint8_t> bytes);
std::string UTF8ToAnsiBytes(std::string_view text);

// The code page of an iconv character-set name ("UTF-8" 65001, "CP1252" 1252, "ISO-8859-1"
// 28591, ...), or 0 when the name is not known.
uint32_t CodePageFromCharsetName(std::string_view name);

}  // namespace halvik
