// Converters whose source is bytes, a large object, a variant or a GUID text.
//
// Byte sources are raw: their bytes are reinterpreted in place, never parsed; text
// destinations receive the bytes as characters. Large objects are read as bytes of a
// fixed width (dtBlob), as text (the memo kinds into numbers and dates) or as a stream
// from SourceOffset (into text and bytes).

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "base/Assert.h"
#include "dataaccess/convert/CRConvertStorage.h"
#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/convert/CRConverterRows.h"
#include "dataaccess/convert/CRVariantBridge.h"

namespace halvik {

namespace {

using namespace convert_detail;

constexpr bool IsByteSource(uint16_t s) { return IsFixedByteCode(s) || IsHeapByteCode(s); }
constexpr bool IsLobSource(uint16_t s) { return s == dtBlob || s == dtMemo || s == dtWideMemo; }
// Each code accepted here needs a width in FixedWidth. A code missing there gets width 0, and
// BytesToFixed would then take an empty value as the exact length.
constexpr bool IsFixedWidthDest(uint16_t d) {
    return IsIntegerCode(d) || IsFloatCode(d) || d == dtBCD || d == dtFMTBCD || d == dtBoolean ||
           (d >= dtDate && d <= dtSQLTimeStampOffset);
}

// Gives the stored size that BytesToFixed compares with the length of the value. The sizes are
// those of the in-record forms, so dtBoolean counts two bytes and dtSQLTimeStampOffset 20: the 16
// of a dtSQLTimeStamp plus the zone hour and minute.
constexpr int32_t FixedWidth(uint16_t d) {
    if (IsIntegerCode(d)) {
        return IntegerWidth(d);
    }
    switch (d) {
        case dtSingle: return 4;
        case dtFloat: case dtCurrency: case dtBCD: case dtDateTime: return 8;
        case dtExtended: return 10;
        case dtFMTBCD: return static_cast<int32_t>(sizeof(TBcd));
        case dtBoolean: return 2;
        case dtDate: case dtTime: return 4;
        case dtSQLTimeStamp: return 16;
        case dtSQLTimeStampOffset: return 20;
        default: return 0;
    }
}

// Decides at compile time which pairs get a converter. Pick instantiates BinaryConvert for a pair
// accepted here and yields null for the rest, so a pair added here also needs a branch in the
// converter of its source, or it falls into that converter's last else.
constexpr bool IsBinaryDest(uint16_t s, uint16_t d) {
    const bool bytes = d == dtBytes || d == dtVarBytes || d == dtExtVarBytes || d == dtByteArray;
    if (IsByteSource(s)) {
        return IsFixedWidthDest(d) || IsTextCode(d) || bytes || d == dtBlob || d == dtMemo || d == dtWideMemo ||
               d == dtVariant || d == dtGuid;
    }
    if (s == dtBlob) {
        return IsFixedWidthDest(d) || IsTextCode(d) || bytes || d == dtVariant;
    }
    if (s == dtMemo || s == dtWideMemo) {
        return IsFixedWidthDest(d) || IsTextCode(d) || bytes;
    }
    if (s == dtGuid) {
        return IsTextCode(d) || bytes;
    }
    if (s == dtVariant) {
        return IsIntegerCode(d) || IsFloatCode(d) || d == dtBCD || d == dtFMTBCD || d == dtBoolean || d == dtDate ||
               d == dtTime || d == dtDateTime || IsTextCode(d) || bytes || d == dtBlob;
    }
    return false;
}

// A byte value: where its bytes start and how many there are.
struct TBytesView {
    const uint8_t* Data = nullptr;
    int32_t Length = 0;
    bool Counted = false;  // dtVarBytes and dtExtVarBytes keep trailing zeros in texts
};

// Finds the bytes without copying them, so the view is valid only while the source buffer is. The
// uncounted kinds take their length from SourceLen; the counted kinds carry it in front of the
// data and SourceLen is not looked at.
template <uint16_t S>
TBytesView SourceBytes(const TConvertInfo& ci) {
    TBytesView v;
    if constexpr (S == dtBytes) {
        v.Data = static_cast<const uint8_t*>(ci.Source);
        v.Length = std::max(ci.SourceLen, 0);
    } else if constexpr (S == dtByteArray) {
        v.Data = SlotPointer(ci.Source);
        // A null slot is an empty value whatever SourceLen says, so later code may rely on Data
        // being non-null when Length is above 0.
        v.Length = v.Data != nullptr ? std::max(ci.SourceLen, 0) : 0;
    } else {
        const uint8_t* buffer = S == dtVarBytes ? static_cast<const uint8_t*>(ci.Source) : SlotPointer(ci.Source);
        if (buffer != nullptr) {
            // The length word is read as a signed 16-bit number; a negative one holds nothing.
            v.Length = std::max<int32_t>(Load<int16_t>(buffer), 0);
            v.Data = buffer + 2;
        }
        v.Counted = true;
    }
    return v;
}

// ---- fixed-width destinations (rules 1 to 5) ---------------------------------------------------

template <uint16_t D>
TConvertStatus BytesToFixed(TConvertInfo& ci, const uint8_t* data, int32_t n) {
    // The length must equal the width of D. With 2 bytes for a 4-byte integer, the plain branch at
    // the end returns csInvalidBinaryValue and leaves Dest alone; under IgnoreConvertErrors it
    // overwrites the first 2 bytes, keeps the other 2 as they were, and still returns that status.
    constexpr int32_t w = FixedWidth(D);
    const bool exact = n == w;
    const auto copyInto = [&](void* target) {
        // An empty value may come with a null data pointer, which memcpy must not receive even for
        // a count of 0.
        if (n > 0) {
            // The smaller count protects both sides: Dest has room for w bytes, and
            // LobSourceConvert passes the full object size as n with a buffer of at most w bytes.
            std::memcpy(target, data, static_cast<size_t>(std::min(n, w)));
        }
    };
    if constexpr (D == dtBoolean) {
        // Any non-zero byte of the two means true. A single byte 01 gives true under
        // IgnoreConvertErrors and false without it, because scratch then stays zero; the status is
        // csInvalidBinaryValue in both cases.
        uint8_t scratch[2] = {};
        if (exact || ci.IgnoreConvertErrors) {
            copyInto(scratch);
        }
        // The boolean is written whatever the outcome.
        PutBoolean(ci.Dest, scratch[0] != 0 || scratch[1] != 0);
        return exact ? csSuccess : csInvalidBinaryValue;
    } else if constexpr (D == dtSQLTimeStamp || D == dtSQLTimeStampOffset) {
        if (!exact && !ci.IgnoreConvertErrors) {
            return csInvalidBinaryValue;
        }
        // Work is done on a zeroed copy, large enough for the wider of the two types, so that a
        // short value reads zeros for its missing fields and Dest is not touched before the checks
        // are done.
        uint8_t scratch[20] = {};
        copyInto(scratch);
        TSQLTimeStamp part = Load<TSQLTimeStamp>(scratch);
        TConvertStatus check = ValidateSQLTimeStamp(part);
        // The checked part goes back into scratch, so that Dest receives it as the validation left
        // it. For dtSQLTimeStampOffset this must come before the zoned value is loaded from the
        // same bytes.
        std::memcpy(scratch, &part, sizeof part);
        if constexpr (D == dtSQLTimeStampOffset) {
            auto zoned = Load<TSQLTimeStampOffset>(scratch);
            // With a zone hour of 0 the sign can only sit in the minute, so -59 to 59 is accepted
            // there; with any other hour the minute must be 0 to 59. Hour 0 with minute -30
            // passes, hour -5 with minute -30 does not.
            const bool minuteValid = zoned.TimeZoneHour == 0 ? (zoned.TimeZoneMinute >= -59 && zoned.TimeZoneMinute <= 59)
                                                             : (zoned.TimeZoneMinute >= 0 && zoned.TimeZoneMinute <= 59);
            // The zone is judged only when the date and time passed, so an earlier error keeps its
            // own status.
            if (check == csSuccess && !minuteValid) {
                zoned.TimeZoneMinute = 0;
                check = csInvalidSQLTimeStampValue;
            }
            Store(scratch, zoned);
        }
        if (check == csSuccess || ci.IgnoreConvertErrors) {
            std::memcpy(ci.Dest, scratch, static_cast<size_t>(w));
        }
        // A wrong length outranks whatever the validation found, since the fields were then cut or
        // filled with zeros.
        return exact ? check : csInvalidBinaryValue;
    } else {
        if (!exact && !ci.IgnoreConvertErrors) {
            return csInvalidBinaryValue;
        }
        copyInto(ci.Dest);
        TConvertStatus status = exact ? csSuccess : csInvalidBinaryValue;
        // The value is checked after it was copied, so without IgnoreConvertErrors a negative one
        // stays in Dest beside the error status. With it, a date becomes DateDelta and a time
        // becomes 0. A negative value also replaces the status of a wrong length.
        if constexpr (D == dtDate || D == dtTime) {
            if (Load<int32_t>(ci.Dest) < 0) {
                status = csInvalidDateTimeValue;
                if (ci.IgnoreConvertErrors) {
                    Store<int32_t>(ci.Dest, D == dtDate ? DateDelta : 0);
                }
            }
        } else if constexpr (D == dtDateTime) {
            if (exact) {
                const double value = Load<double>(ci.Dest);
                // Values of -1.0 and below are refused, while a fraction such as -0.5 passes. The
                // negated comparison is true for a NaN as well, and isfinite adds the positive
                // infinity.
                const bool negative = !(value > -1.0) || !std::isfinite(value);
                if (negative) {
                    status = csInvalidDateTimeValue;
                }
            }
            // Unlike dates and times above, a wrong length also ends in the default here, because
            // the partly copied bytes would not form a meaningful double. The product is taken in
            // 64 bits, since a day count in milliseconds soon exceeds an int32_t.
            if (status != csSuccess && ci.IgnoreConvertErrors) {
                Store<double>(ci.Dest, static_cast<double>(static_cast<int64_t>(DateDelta) * MSecsPerDay));
            }
        }
        return status;
    }
}

// ---- byte destinations (rule 8) --------------------------------------------------------------

template <uint16_t D>
TConvertStatus BytesToBytes(TConvertInfo& ci, const uint8_t* data, int32_t n) {
    if constexpr (D == dtByteArray) {
        // The count must come from n: for a counted source or a large object, the SourceLen the
        // caller passed in is not the length of the value. The caller gets the full length back
        // through the same field.
        ci.SourceLen = n;
        return BytesToHeap(ci.StringHeap, data, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                           ci.IgnoreConvertErrors);
    } else if constexpr (D == dtExtVarBytes) {
        ci.SourceLen = n;
        return VarBytesToHeap(ci.StringHeap, data, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                              ci.DestLen, ci.IgnoreConvertErrors);
    } else {
        return PutBytesInRecord<D>(ci, data, n);
    }
}

// ---- text destinations (rules 6, 7) ------------------------------------------------------------

template <uint16_t D>
TConvertStatus BytesToText(TConvertInfo& ci, const TBytesView& v) {
    // Fixed-size byte values are padded with zeros, so trailing zeros are cut unless the value
    // carries its own length. The bytes 41 42 00 00 give "AB" with SourceLen 2 from dtBytes, but
    // four characters from dtVarBytes; zeros inside the value stay in both cases.
    if constexpr (D == dtString || D == dtExtString) {
        int32_t n = v.Length;
        if (!v.Counted) {
            while (n > 0 && v.Data[n - 1] == 0) {
                --n;
            }
        }
        const std::string text(reinterpret_cast<const char*>(v.Data), static_cast<size_t>(n));
        ci.SourceLen = n;
        if constexpr (D == dtString) {
            return AnsiTextToBuf(text.data(), ci.SourceOffset, ci.SourceLen, static_cast<char*>(ci.Dest),
                                 ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else {
            return AnsiTextToHeap(ci.StringHeap, text.data(), ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                                  ci.DestLen, ci.IgnoreConvertErrors);
        }
    } else {
        int32_t n = v.Length;
        std::u16string text;
        // Builds a UTF-16 unit with the low byte first. When the length is odd, the last byte has
        // no partner and its high half is taken as 0.
        const auto unitAt = [&](int32_t i) {
            const uint8_t low = v.Data[2 * i];
            const uint8_t high = 2 * i + 1 < n ? v.Data[2 * i + 1] : 0;
            return static_cast<char16_t>(low | (high << 8));
        };
        int32_t units = (n + 1) / 2;
        // An odd last byte is kept as a unit if it is non-zero or the value is counted. Uncounted
        // 41 00 42 gives two units, "AB". Uncounted 41 00 00 drops the odd zero and gives "A",
        // while the same three bytes counted give "A" followed by a zero unit.
        if (!v.Counted && n > 0 && !(n % 2 == 1 && v.Data[n - 1] != 0)) {
            units = n / 2;
            while (units > 0 && unitAt(units - 1) == 0) {
                --units;
            }
        }
        for (int32_t i = 0; i < units; ++i) {
            text += unitAt(i);
        }
        // From here SourceLen and SourceOffset count UTF-16 units, not bytes.
        ci.SourceLen = units;
        if constexpr (D == dtWideString) {
            return WideTextToBuf(text.data(), ci.SourceOffset, ci.SourceLen, static_cast<char16_t*>(ci.Dest),
                                 ci.DestOffset, ci.DestLen, ci.IgnoreConvertErrors);
        } else {
            return WideTextToHeap(ci.StringHeap, text.data(), ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset,
                                  ci.DestLen, ci.IgnoreConvertErrors);
        }
    }
}

TConvertStatus BytesToGuid(TConvertInfo& ci, const TBytesView& v) {
    static constexpr std::string_view ZeroGuid = "{00000000-0000-0000-0000-000000000000}";
    std::string text;
    // The bytes are printed in the order they are stored, with no swapping in the first three
    // groups: 00 11 22 33 44 55 and so on becomes {00112233-4455-...}. The 32 digits, 4 hyphens
    // and 2 braces make 38 characters.
    if (v.Length == 16) {
        char hex[33] = {};
        for (int i = 0; i < 16; ++i) {
            hex[2 * i] = "0123456789ABCDEF"[v.Data[i] >> 4];
            hex[2 * i + 1] = "0123456789ABCDEF"[v.Data[i] & 15];
        }
        text = "{" + std::string(hex, 8) + "-" + std::string(hex + 8, 4) + "-" + std::string(hex + 12, 4) + "-" +
               std::string(hex + 16, 4) + "-" + std::string(hex + 20, 12) + "}";
    } else {
        // Any length other than 16 is refused, or replaced by the zero GUID under
        // IgnoreConvertErrors. In that second case the status returned is the one GuidTextToBuf
        // gives for the zero GUID.
        if (!ci.IgnoreConvertErrors) {
            return csInvalidGUIDValue;
        }
        text = ZeroGuid;
    }
    return GuidTextToBuf(text, ci.SourceLen, static_cast<char*>(ci.Dest), ci.DestLen, ci.IgnoreConvertErrors);
}

// Routes a byte value by the kind of its destination. Fixed-width and GUID destinations take the
// value as a whole and do not look at SourceOffset.
template <uint16_t S, uint16_t D>
TConvertStatus ByteSourceConvert(TConvertInfo& ci) {
    const TBytesView v = SourceBytes<S>(ci);
    if constexpr (IsFixedWidthDest(D)) {
        return BytesToFixed<D>(ci, v.Data, v.Length);
    } else if constexpr (IsTextCode(D)) {
        return BytesToText<D>(ci, v);
    } else if constexpr (D == dtBlob || D == dtMemo || D == dtWideMemo) {
        // SourceLen is the whole length here, with the clamped offset passed beside it; the
        // variant branch below reports only what remains after the offset.
        ci.SourceLen = v.Length;
        return BytesToBlob(v.Data, std::clamp(ci.SourceOffset, 0, v.Length), ci.SourceLen, ci.Dest, ci.DestOffset,
                           ci.DestLen, ci.IgnoreConvertErrors);
    } else if constexpr (D == dtVariant) {
        // Clamping lets a read past the end deliver nothing. For 10 bytes, offset 4 leaves 6 and
        // offset 12 is taken as 10 and leaves 0.
        const int32_t offset = std::clamp(ci.SourceOffset, 0, v.Length);
        ci.SourceLen = v.Length - offset;
        return PutVariantBytes(ci, v.Data + offset, ci.SourceLen);
    } else if constexpr (D == dtGuid) {
        return BytesToGuid(ci, v);
    } else {
        return BytesToBytes<D>(ci, v.Data, v.Length);
    }
}

// ---- large-object sources ----------------------------------------------------------------------

std::vector<uint8_t> BlobContent(const TBlob* blob, uint32_t from = 0) {
    const uint32_t size = BlobSize(blob);
    // The comparison comes first because size - from is unsigned and would wrap to a huge count
    // for an offset past the end.
    std::vector<uint8_t> bytes(from < size ? size - from : 0);
    if (!bytes.empty()) {
        BlobRead(blob, from, static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    return bytes;
}

// Joins byte pairs, low byte first; an odd last byte is dropped.
std::u16string UnitsOf(const std::vector<uint8_t>& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return text;
}

// A large object read as text of its own units: only from SourceOffset, and only what the
// room takes (one unit more, so that a cut sees the character it would split), so that an
// object read in chunks costs what is read. SourceLen receives what remained from the offset.
template <uint16_t D>
TConvertStatus LobTextInUnits(TConvertInfo& ci, const TBlob* blob) {
    using TChar = std::conditional_t<IsWideTextCode(D), char16_t, char>;
    const int64_t units = BlobSize(blob) / sizeof(TChar);
    const int64_t offset = std::max(ci.SourceOffset, 0);
    const int64_t remaining = std::max<int64_t>(units - offset, 0);
    const int64_t room = std::max(ci.DestLen - std::max(ci.DestOffset, 0), 0);
    // For 100 units, offset 10 and a room of 20, remaining is 90 and 21 units are read. SourceLen
    // still becomes 90, so the text helpers below are told a length greater than what text holds
    // and must not look further than one unit past the room.
    const int64_t take = std::min(remaining, room + 1);
    std::basic_string<TChar> text(static_cast<size_t>(take), TChar{});
    if (take > 0) {
        BlobRead(blob, static_cast<uint32_t>(offset * static_cast<int64_t>(sizeof(TChar))),
                 static_cast<uint32_t>(take * static_cast<int64_t>(sizeof(TChar))), text.data());
    }
    ci.SourceLen = static_cast<int32_t>(std::min<int64_t>(remaining, INT32_MAX));
    if constexpr (D == dtString) {
        return AnsiTextToBuf(text.data(), 0, ci.SourceLen, static_cast<char*>(ci.Dest), ci.DestOffset, ci.DestLen,
                             ci.IgnoreConvertErrors);
    } else if constexpr (D == dtExtString) {
        return AnsiTextToHeap(ci.StringHeap, text.data(), 0, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                              ci.IgnoreConvertErrors);
    } else if constexpr (D == dtWideString) {
        return WideTextToBuf(text.data(), 0, ci.SourceLen, static_cast<char16_t*>(ci.Dest), ci.DestOffset, ci.DestLen,
                             ci.IgnoreConvertErrors);
    } else {
        return WideTextToHeap(ci.StringHeap, text.data(), 0, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                              ci.IgnoreConvertErrors);
    }
}

// ---- text large objects read as text of the other kind ----------------------------------------

// Object units converted at a time; a block ends at a character boundary.
constexpr int64_t LobBlockUnits = 4096;

// Tells whether a unit continues a character begun before it: a low surrogate in UTF-16, or a byte
// of the form 10xxxxxx in UTF-8. ReadLobBlock uses it to avoid cutting a character in two.
template <class TFrom>
constexpr bool IsTrailingUnit(TFrom unit) {
    if constexpr (sizeof(TFrom) == 2) {
        return unit >= 0xDC00 && unit <= 0xDFFF;
    } else {
        return (static_cast<uint8_t>(unit) & 0xC0) == 0x80;
    }
}

// Reads the block of object units that starts at `from` into block; returns where it ends.
template <class TFrom>
int64_t ReadLobBlock(const TBlob* blob, int64_t units, int64_t from, std::basic_string<TFrom>& block) {
    int64_t end = std::min(from + LobBlockUnits, units);
    // Three units more are read because a UTF-8 character has at most three continuation bytes. If
    // the units at 4096 and 4097 continue a character, the block grows to 4098 and the rest of the
    // extra read is dropped. For any start below units the returned end is greater than the start,
    // which is what ends the callers' loops.
    const int64_t readEnd = std::min(end + 3, units);
    block.resize(static_cast<size_t>(readEnd - from));
    if (readEnd > from) {
        BlobRead(blob, static_cast<uint32_t>(from * static_cast<int64_t>(sizeof(TFrom))),
                 static_cast<uint32_t>((readEnd - from) * static_cast<int64_t>(sizeof(TFrom))), block.data());
    }
    while (end < readEnd && IsTrailingUnit(block[static_cast<size_t>(end - from)])) {
        ++end;
    }
    block.resize(static_cast<size_t>(end - from));
    return end;
}

// Converts to the other text kind, so the result type depends on TFrom; the caller derives the
// type of its collected text from it.
template <class TFrom>
auto ConvertLobUnits(const std::basic_string<TFrom>& units) {
    if constexpr (sizeof(TFrom) == 2) {
        return WideToAnsi(units);
    } else {
        return AnsiToWide(units);
    }
}

// A UTF-16 text object read as 8-bit text, or an 8-bit one as UTF-16: SourceOffset and
// SourceLen count units of the converted text. Only the blocks from the cursor's position to
// what the room takes are converted; the whole length is measured once per cursor.
template <uint16_t D, class TFrom>
TConvertStatus LobTextAcrossKinds(TConvertInfo& ci, const TBlob* blob) {
    // Without a cursor from the caller, a local one serves this call alone, and each chunk then
    // measures the whole object anew.
    TLobCursor local;
    TLobCursor& cursor = ci.LobCursor != nullptr ? *ci.LobCursor : local;
    const int64_t size = BlobSize(blob);
    const int64_t units = size / static_cast<int64_t>(sizeof(TFrom));
    const int64_t offset = std::max(ci.SourceOffset, 0);
    // A cursor can only move forward, so it starts over for another object, a changed size or an
    // offset before its position. The -1 marks the total as not measured, which makes the loop
    // below run again; UnitsConverted is carried over as a running count.
    if (cursor.Blob != blob || cursor.BlobSize != size || cursor.DestUnits > offset) {
        const int64_t converted = cursor.UnitsConverted;
        cursor = TLobCursor{blob, size, 0, 0, -1, converted};
    }
    std::basic_string<TFrom> block;
    if (cursor.TotalDestUnits < 0) {
        int64_t total = 0;
        for (int64_t at = 0; at < units;) {
            const int64_t next = ReadLobBlock(blob, units, at, block);
            total += static_cast<int64_t>(ConvertLobUnits(block).size());
            cursor.UnitsConverted += next - at;
            at = next;
        }
        cursor.TotalDestUnits = total;
    }
    // The converted text from the block that holds offset to one character past the room.
    const int64_t room = std::max(ci.DestLen - std::max(ci.DestOffset, 0), 0);
    // The 4 extra units cover the longest UTF-8 character, so a cut at the end of the room can see
    // the whole character it would split.
    const int64_t wanted = offset + room + 4;
    decltype(ConvertLobUnits(block)) text;
    // Take 10000 ASCII units of UTF-16, offset 5000 and room 100, so wanted is 5104. The first
    // block ends at 4096 and only moves the cursor there. The second is kept, text reaches 8192
    // and the loop stops; skip becomes 904 and SourceLen 5000.
    for (int64_t at = cursor.SourceUnits; at < units && cursor.DestUnits + static_cast<int64_t>(text.size()) < wanted;) {
        const int64_t next = ReadLobBlock(blob, units, at, block);
        auto piece = ConvertLobUnits(block);
        cursor.UnitsConverted += next - at;
        // The cursor stays at the start of the block that holds offset, so the next chunk can
        // begin there. Once text has content the cursor must not move, because text starts at
        // cursor.DestUnits: without the empty test, a shorter later block could be skipped by
        // mistake.
        if (text.empty() && cursor.DestUnits + static_cast<int64_t>(piece.size()) <= offset) {
            cursor.SourceUnits = next;
            cursor.DestUnits += static_cast<int64_t>(piece.size());
        } else {
            text += piece;
        }
        at = next;
    }
    const auto skip = static_cast<size_t>(std::clamp<int64_t>(offset - cursor.DestUnits, 0, static_cast<int64_t>(text.size())));
    const auto* from = text.data() + skip;
    // Reports all that remains from offset, although from points only at the converted blocks. An
    // offset past the end gives 0.
    ci.SourceLen = static_cast<int32_t>(std::clamp<int64_t>(cursor.TotalDestUnits - offset, 0, INT32_MAX));
    if constexpr (D == dtString) {
        return AnsiTextToBuf(from, 0, ci.SourceLen, static_cast<char*>(ci.Dest), ci.DestOffset, ci.DestLen,
                             ci.IgnoreConvertErrors);
    } else if constexpr (D == dtExtString) {
        return AnsiTextToHeap(ci.StringHeap, from, 0, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                              ci.IgnoreConvertErrors);
    } else if constexpr (D == dtWideString) {
        return WideTextToBuf(from, 0, ci.SourceLen, static_cast<char16_t*>(ci.Dest), ci.DestOffset, ci.DestLen,
                             ci.IgnoreConvertErrors);
    } else {
        return WideTextToHeap(ci.StringHeap, from, 0, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                              ci.IgnoreConvertErrors);
    }
}

template <uint16_t S, uint16_t D>
TConvertStatus LobSourceConvert(TConvertInfo& ci) {
    const TBlob* blob = BlobOfSlot(ci.Source);
    if constexpr (IsFixedWidthDest(D) && S == dtBlob) {
        constexpr int32_t w = FixedWidth(D);
        const std::vector<uint8_t> content = BlobContent(blob);
        const auto size = static_cast<int32_t>(content.size());
        std::vector<uint8_t> bytes(static_cast<size_t>(w), 0);
        // An empty object counts as w zero bytes of the right length, so an integer destination
        // gets 0 with csSuccess.
        const int32_t n = size == 0 ? w : size;
        if (size != 0) {
            // At most w bytes are kept, but n still holds the real size, so a 6-byte object for a
            // 4-byte integer fails the length check. That failure is reported as
            // csInvalidBlobValue below; other statuses pass unchanged.
            bytes.assign(content.begin(), content.begin() + std::min(size, w));
        }
        const TConvertStatus status = BytesToFixed<D>(ci, bytes.data(), n);
        return status == csInvalidBinaryValue ? csInvalidBlobValue : status;
    } else if constexpr (IsFixedWidthDest(D)) {
        // The memo kinds are read as text from SourceOffset and converted like a text value.
        HALVIK_ASSERT(BlobIsUnicode(blob) == (S == dtWideMemo), "Large object holds text of the other kind");
        // SourceOffset counts characters of the object's own kind, so it is doubled to reach the
        // byte position in UTF-16 text. SourceLen below counts the same units, not the bytes of
        // the converted copy.
        const uint32_t unit = S == dtWideMemo ? 2 : 1;
        const std::vector<uint8_t> content = BlobContent(blob, static_cast<uint32_t>(std::max(ci.SourceOffset, 0)) * unit);
        std::string copy;
        if constexpr (S == dtWideMemo) {
            copy = WideToAnsi(UnitsOf(content));
            ci.SourceLen = static_cast<int32_t>(content.size() / 2);
        } else {
            copy.assign(content.begin(), content.end());
            ci.SourceLen = static_cast<int32_t>(content.size());
        }
        // The copy already begins at the offset, which must not be applied a second time.
        ci.SourceOffset = 0;
        return ConvertTextToParsed(ci, D, copy);
    } else if constexpr (IsTextCode(D)) {
        constexpr bool toWide = IsWideTextCode(D);
        // Same-kind pairs and dtBlob sources are copied unit by unit without conversion; a dtBlob
        // read into a wide text has its bytes taken as UTF-16 units. The two mixed memo pairs need
        // the converting path.
        if constexpr (!(S == dtMemo && toWide) && !(S == dtWideMemo && !toWide)) {
            if constexpr (S == dtWideMemo) {
                HALVIK_ASSERT(BlobIsUnicode(blob), "Large object holds text of the other kind");
            } else if constexpr (!toWide) {
                HALVIK_ASSERT(!BlobIsUnicode(blob), "Large object holds text of the other kind");
            }
            return LobTextInUnits<D>(ci, blob);
        } else if constexpr (S == dtWideMemo) {
            HALVIK_ASSERT(BlobIsUnicode(blob), "Large object holds text of the other kind");
            return LobTextAcrossKinds<D, char16_t>(ci, blob);
        } else {
            return LobTextAcrossKinds<D, char>(ci, blob);
        }
    } else if constexpr (D == dtVariant) {
        const std::vector<uint8_t> content = BlobContent(blob, static_cast<uint32_t>(std::max(ci.SourceOffset, 0)));
        ci.SourceLen = static_cast<int32_t>(content.size());
        return PutVariantBytes(ci, content.data(), ci.SourceLen);
    } else {
        // Only the bytes from SourceOffset that the room takes are read.
        const uint32_t size = BlobSize(blob);
        const int32_t offset = std::max(ci.SourceOffset, 0);
        const int64_t remaining = std::max<int64_t>(static_cast<int64_t>(size) - offset, 0);
        const int64_t room = std::max(ci.DestLen - std::max(ci.DestOffset, 0), 0);
        // For 1000 bytes, offset 200 and a room of 100, 100 bytes are read while BytesToBytes is
        // told 800, the count that remains. The buffer is thus shorter than the stated length, and
        // the helpers must stop at the room.
        std::vector<uint8_t> bytes(static_cast<size_t>(std::min(remaining, room)));
        if (!bytes.empty()) {
            BlobRead(blob, static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes.size()), bytes.data());
        }
        // The buffer starts at the offset, so the helpers must see 0. The offset is put back
        // afterwards, with a negative one returned as 0, so that a caller reading in chunks finds
        // its position.
        ci.SourceOffset = 0;
        const TConvertStatus status =
            BytesToBytes<D>(ci, bytes.data(), static_cast<int32_t>(std::min<int64_t>(remaining, INT32_MAX)));
        ci.SourceOffset = offset;
        return status;
    }
}

// ---- GUID sources ------------------------------------------------------------------------------

template <uint16_t D>
TConvertStatus GuidSourceConvert(TConvertInfo& ci) {
    // The source is the GUID as text, with SourceLen characters. Text destinations receive those
    // characters, while byte destinations receive the 16 bytes parsed from them.
    const char* text = static_cast<const char*>(ci.Source);
    if constexpr (D == dtString) {
        return AnsiTextToBuf(text, ci.SourceOffset, ci.SourceLen, static_cast<char*>(ci.Dest), ci.DestOffset,
                             ci.DestLen, ci.IgnoreConvertErrors);
    } else if constexpr (D == dtExtString) {
        return AnsiTextToHeap(ci.StringHeap, text, ci.SourceOffset, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                              ci.IgnoreConvertErrors);
    } else if constexpr (IsWideTextCode(D)) {
        // A negative SourceLen would turn into a huge size_t, so anything not above 0 becomes an
        // empty text.
        const std::string copy = ci.SourceLen > 0 ? std::string(text, static_cast<size_t>(ci.SourceLen)) : std::string();
        return DeliverText<D>(ci, copy, false);
    } else if constexpr (D == dtBytes) {
        const TConvertStatus status =
            GuidTextToBytes(text, ci.SourceLen, static_cast<uint8_t*>(ci.Dest), ci.DestLen, ci.IgnoreConvertErrors);
        ci.SourceLen = 16;
        return status;
    } else if constexpr (D == dtVarBytes) {
        // The bytes go behind the 2-byte length word, so DestLen is the room after that word. With
        // a successful status and a DestLen of 10 the word becomes 10; after a failed one it
        // becomes 0.
        const TConvertStatus status = GuidTextToBytes(text, ci.SourceLen, static_cast<uint8_t*>(ci.Dest) + 2,
                                                      ci.DestLen, ci.IgnoreConvertErrors);
        // The length word never claims more bytes than the room held.
        ci.SourceLen = status == csSuccess ? std::min(16, std::max(ci.DestLen, 0)) : 0;
        Store(ci.Dest, static_cast<uint16_t>(ci.SourceLen));
        return status;
    } else {
        // The heap forms parse into a zeroed local buffer with errors ignored and then deliver 16
        // bytes, so the status the caller sees comes from the heap helper and not from the parse.
        uint8_t bytes[16] = {};
        GuidTextToBytes(text, ci.SourceLen, bytes, 16, true);
        ci.SourceLen = 16;
        if constexpr (D == dtByteArray) {
            return BytesToHeap(ci.StringHeap, bytes, 0, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                               ci.IgnoreConvertErrors);
        } else {
            return VarBytesToHeap(ci.StringHeap, bytes, 0, ci.SourceLen, ci.Dest, ci.DestOffset, ci.DestLen,
                                  ci.IgnoreConvertErrors);
        }
    }
}

// Gives each supported pair one function of the common TConvertProcedure signature. The source is
// chosen at compile time, except that variants go to ConvertFromVariant, which receives the
// destination code as an argument.
template <uint16_t S, uint16_t D>
TConvertStatus BinaryConvert(TConvertInfo& ci) {
    if constexpr (IsByteSource(S)) {
        return ByteSourceConvert<S, D>(ci);
    } else if constexpr (IsLobSource(S)) {
        return LobSourceConvert<S, D>(ci);
    } else if constexpr (S == dtGuid) {
        return GuidSourceConvert<D>(ci);
    } else {
        return ConvertFromVariant(ci, D);
    }
}

struct TBinaryFamily {
    template <uint16_t S, uint16_t D>
    static constexpr TConvertProcedure Pick() {
        // The compile-time test keeps BinaryConvert from being instantiated for unsupported pairs,
        // where the last else of a source's converter would be compiled for a destination it was
        // not written for.
        if constexpr (IsBinaryDest(S, D)) {
            return &BinaryConvert<S, D>;
        } else {
            return nullptr;
        }
    }
};

}  // namespace

// Maps the two run-time codes to an instantiated converter. The list must name each source that
// IsBinaryDest handles: a source type added there but not here has no row to be found in.
TConvertProcedure FindBinarySourceConverter(uint16_t sourceType, uint16_t destType) {
    return FindRowConverter<TBinaryFamily, dtBytes, dtVarBytes, dtByteArray, dtExtVarBytes, dtBlob, dtMemo, dtWideMemo, dtGuid, dtVariant>(sourceType, destType);
}

}  // namespace halvik
