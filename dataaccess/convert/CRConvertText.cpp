/*
 * Turns text, bytes, numbers, decimals, dates and GUIDs into the form a destination wants and
 * reports loss through a TConvertStatus. Variable-length values end in a fixed buffer, a heap
 * buffer held by a slot, or a blob; those writers take destLen as the capacity and return in it
 * the length reached. They refuse a value that does not fit before touching the destination,
 * unless errors are ignored: then they store what fits and still return the status. The number and
 * date functions build text or plain values and leave the storing to their callers. Dates are
 * written by AppendFormatted and read through ReadWithFormat, which takes its date order from
 * ConverterDefaultSettings when no format is given.
 */
#include "dataaccess/convert/CRConvertText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dataaccess/convert/CRConvertStorage.h"
#include "base/Assert.h"
#include "base/CRLists.h"
#include "base/Encoding.h"
#include "dataaccess/convert/CRConverterFamilies.h"
#include "dataaccess/storage/StringHeap.h"
#include "dataaccess/convert/CRTextReaders.h"

namespace halvik {

namespace {

// Digits printed to decide whether a float lies exactly halfway between two decimals of
// the wanted length: enough for the exact expansion of any 80-bit value.
constexpr int ExactFloatDigits = 16500;

// Counts units up to the terminator, which must exist; the writers call it only for a negative
// sourceLen and a non-null source.
template <class TChar>
int32_t MeasureText(const TChar* text) {
    int32_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// A cut of text after n units moved back to the start of the character it would split: a
// UTF-8 continuation byte or a UTF-16 low surrogate is never the first unit left out.
template <class TChar>
int32_t CharacterBoundary(const TChar* text, int32_t n) {
    // The unit at n is read, so the source must hold more than n units; the callers ask only when
    // they really cut.
    if constexpr (sizeof(TChar) == 1) {
        int32_t k = n;
        // Steps back over at most three continuation bytes, the most a UTF-8 character has. For
        // the bytes 61 C3 A9 cut at 2, text[2] is a continuation byte and text[1] the lead byte,
        // so the cut moves to 1. If the walk does not end on a lead byte, n stands.
        while (k > 0 && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80 && n - k < 3) {
            --k;
        }
        return (static_cast<uint8_t>(text[k]) & 0xC0) == 0xC0 ? k : n;
    } else {
        // Moves back only when the cut falls between a high and a low surrogate; an unpaired
        // surrogate stays where it is. Testing n > 0 first keeps text[n - 1] inside the text.
        return n > 0 && text[n] >= 0xDC00 && text[n] <= 0xDFFF && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF ? n - 1
                                                                                                                 : n;
    }
}

// Shared rule of the fixed text writers.
template <class TChar>
TConvertStatus TextToBuf(const TChar* source, int32_t sourceOffset, int32_t& sourceLen, TChar* dest,
                         int32_t destOffset, int32_t& destLen, bool ignoreErrors) {
    // On entry destLen is the room in units from the start of dest, without the terminator, so
    // dest must hold destLen + 1 units. On return sourceLen is what the source had after its
    // offset, even if less was copied, and destLen is the end of the text in dest, offset
    // included. With "hello", room for 3 and errors ignored, dest gets "hel", sourceLen is 5 and
    // destLen 3.
    sourceOffset = std::max(sourceOffset, 0);
    destOffset = std::max(destOffset, 0);
    // A negative length asks for the terminator to be searched for; a null source then counts as
    // empty.
    if (sourceLen < 0) {
        sourceLen = source != nullptr ? MeasureText(source) : 0;
    }
    // A source offset at or past the end leaves nothing to copy.
    sourceLen = std::max(sourceLen - sourceOffset, 0);
    // From here destLen counts the room behind the offset. A refusal returns it in that form, with
    // dest untouched.
    destLen -= destOffset;
    TConvertStatus status = csSuccess;
    int32_t n = sourceLen;
    if (sourceLen > destLen) {
        status = csStringTruncated;
        if (!ignoreErrors) {
            return status;
        }
        n = destLen;
    }
    // n is negative when the offset lies beyond the room: nothing is written then, not even a
    // terminator, and the addition below restores the caller's destLen.
    if (n >= 0) {
        if (n < sourceLen) {
            n = CharacterBoundary(source + sourceOffset, n);
        }
        if (n > 0) {
            std::memcpy(dest + destOffset, source + sourceOffset, static_cast<size_t>(n) * sizeof(TChar));
        }
        dest[destOffset + n] = 0;
        destLen = n;
    }
    destLen += destOffset;
    return status;
}

// Shared rule of the heap writers: unitSize bytes per unit, a terminator of one unit
// (text), one spare byte (bytes) or a 16-bit length word in front (var bytes).
enum class THeapLayout { hlText, hlBytes, hlVarBytes };

TConvertStatus ToHeap(TStringHeap* heap, const uint8_t* source, int32_t unitSize, int32_t sourceOffset,
                      int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                      bool ignoreErrors, THeapLayout layout) {
    // Builds a new buffer from the first destOffset units of the old one and the source units,
    // then puts it in the slot. Offsets and lengths count units, while the sizes below count
    // bytes.
    sourceOffset = std::max(sourceOffset, 0);
    destOffset = std::max(destOffset, 0);
    sourceLen = std::max(sourceLen - sourceOffset, 0);
    destLen -= destOffset;
    TConvertStatus status = csSuccess;
    int32_t n = sourceLen;
    if (sourceLen > destLen) {
        status = layout == THeapLayout::hlText ? csStringTruncated : csBinaryTruncated;
        if (!ignoreErrors) {
            return status;
        }
        n = destLen;
        // Bytes may be cut anywhere, but text only between characters, so the source has to be
        // viewed in its own unit width again.
        if (n > 0 && layout == THeapLayout::hlText) {
            n = unitSize == 1 ? CharacterBoundary(reinterpret_cast<const char*>(source) + sourceOffset, n)
                              : CharacterBoundary(reinterpret_cast<const char16_t*>(source) + sourceOffset, n);
        }
    }
    if (n >= 0) {
        // Two UTF-16 units kept and three added take 0 + 5 * 2 + 2 = 12 bytes; three var bytes at
        // offset 0 take 2 + 3 + 0 = 5.
        const size_t header = layout == THeapLayout::hlVarBytes ? 2 : 0;
        const size_t tail = layout == THeapLayout::hlVarBytes ? 0 : static_cast<size_t>(unitSize);
        const size_t size = header + static_cast<size_t>(destOffset + n) * static_cast<size_t>(unitSize) + tail;
        HALVIK_ASSERT(heap != nullptr, "Heap destination without a string heap");
        auto* buffer = static_cast<uint8_t*>(heap->NewBuf(static_cast<int32_t>(size)));
        // Zeroing supplies the terminator and fills the gap when the old buffer holds fewer units
        // than destOffset.
        std::memset(buffer, 0, size);
        uint8_t* old = convert_detail_slot::Get(destSlot);
        // The old prefix must be copied before DisposeBuf gives the buffer back; at offset 0
        // nothing of it is kept.
        if (old != nullptr) {
            if (destOffset > 0) {
                const auto oldBytes = static_cast<size_t>(std::max(TStringHeap::BufSize(old), 0));
                // Bounded by what the old buffer holds behind its header, so a destOffset past its
                // end does not read beyond it.
                const size_t keep = std::min(static_cast<size_t>(destOffset) * static_cast<size_t>(unitSize),
                                             oldBytes > header ? oldBytes - header : 0);
                std::memcpy(buffer + header, old + header, keep);
            }
            heap->DisposeBuf(old);
        }
        if (n > 0) {
            std::memcpy(buffer + header + static_cast<size_t>(destOffset) * static_cast<size_t>(unitSize),
                        source + static_cast<size_t>(sourceOffset) * static_cast<size_t>(unitSize),
                        static_cast<size_t>(n) * static_cast<size_t>(unitSize));
        }
        if (layout == THeapLayout::hlVarBytes) {
            // The length word counts the kept prefix as well as the new bytes, but not its own
            // two.
            const uint16_t length = static_cast<uint16_t>(destOffset + n);
            std::memcpy(buffer, &length, 2);
        }
        convert_detail_slot::Set(destSlot, buffer);
        destLen = n;
    }
    destLen += destOffset;
    return status;
}

}  // namespace

TConvertStatus AnsiTextToBuf(const char* source, int32_t sourceOffset, int32_t& sourceLen, char* dest,
                             int32_t destOffset, int32_t& destLen, bool ignoreErrors) {
    return TextToBuf(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreErrors);
}

TConvertStatus WideTextToBuf(const char16_t* source, int32_t sourceOffset, int32_t& sourceLen,
                             char16_t* dest, int32_t destOffset, int32_t& destLen, bool ignoreErrors) {
    return TextToBuf(source, sourceOffset, sourceLen, dest, destOffset, destLen, ignoreErrors);
}

TConvertStatus AnsiTextToHeap(TStringHeap* heap, const char* source, int32_t sourceOffset,
                              int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                              bool ignoreErrors) {
    // Measured here because ToHeap treats a negative length as empty.
    if (sourceLen < 0) {
        sourceLen = source != nullptr ? MeasureText(source) : 0;
    }
    return ToHeap(heap, reinterpret_cast<const uint8_t*>(source), 1, sourceOffset, sourceLen, destSlot,
                  destOffset, destLen, ignoreErrors, THeapLayout::hlText);
}

TConvertStatus WideTextToHeap(TStringHeap* heap, const char16_t* source, int32_t sourceOffset,
                              int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                              bool ignoreErrors) {
    if (sourceLen < 0) {
        sourceLen = source != nullptr ? MeasureText(source) : 0;
    }
    return ToHeap(heap, reinterpret_cast<const uint8_t*>(source), 2, sourceOffset, sourceLen, destSlot,
                  destOffset, destLen, ignoreErrors, THeapLayout::hlText);
}

// Raw bytes have no terminator to search for, so a negative sourceLen means no bytes here, unlike
// in the text versions.
TConvertStatus BytesToHeap(TStringHeap* heap, const uint8_t* source, int32_t sourceOffset,
                           int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                           bool ignoreErrors) {
    return ToHeap(heap, source, 1, sourceOffset, sourceLen, destSlot, destOffset, destLen, ignoreErrors,
                  THeapLayout::hlBytes);
}

TConvertStatus VarBytesToHeap(TStringHeap* heap, const uint8_t* source, int32_t sourceOffset,
                              int32_t& sourceLen, void* destSlot, int32_t destOffset, int32_t& destLen,
                              bool ignoreErrors) {
    return ToHeap(heap, source, 1, sourceOffset, sourceLen, destSlot, destOffset, destLen, ignoreErrors,
                  THeapLayout::hlVarBytes);
}

// Lengths are bytes. A destLen of zero or less on entry sets no limit. The refusal comes before
// the slot is read, so the blob stays as it was. On return destLen is the offset really used plus
// the bytes written: with no limit, 3 bytes at offset 10 into a 4-byte blob give 4 + 3 = 7.
TConvertStatus BytesToBlob(const uint8_t* source, int32_t sourceOffset, int32_t& sourceLen, void* blobSlot,
                           int32_t destOffset, int32_t& destLen, bool ignoreErrors) {
    sourceOffset = std::max(sourceOffset, 0);
    destOffset = std::max(destOffset, 0);
    sourceLen = std::max(sourceLen - sourceOffset, 0);
    if (destLen > 0) {
        destLen -= destOffset;
    }
    TConvertStatus status = csSuccess;
    int32_t n = sourceLen;
    if (destLen > 0 && destLen < sourceLen) {
        status = csBinaryTruncated;
        if (!ignoreErrors) {
            return status;
        }
        n = destLen;
    }
    TBlob* blob = BlobOfSlot(blobSlot);
    // The object has no holes: an offset past its end appends, and the length says so.
    destOffset = std::min(destOffset, static_cast<int32_t>(std::min<uint32_t>(BlobSize(blob), INT32_MAX)));
    // Rollback is enabled before the first change to the content.
    BlobEnableRollback(blob);
    // At offset 0 the old content is replaced as a whole, so an empty source leaves an empty blob.
    if (destOffset == 0) {
        BlobClear(blob);
    }
    if (n > 0) {
        BlobWrite(blob, static_cast<uint32_t>(destOffset), static_cast<uint32_t>(n), source + sourceOffset);
    }
    destLen = destOffset + std::max(n, 0);
    return status;
}

// ---- blob readers --------------------------------------------------------------------------

namespace {

// Reads into text the units from sourceOffset that fit the destination. sourceLen becomes the
// count of units left after the offset, even when fewer are read. A 10-byte blob read as UTF-16
// has 5 units; offset 2 with a destLen of 2 gives two units, a sourceLen of 3 and
// csStringTruncated.
template <class TChar>
TConvertStatus ReadBlobUnits(const TBlob* blob, int32_t& sourceOffset, int32_t& sourceLen, int32_t destOffset,
                             int32_t destLen, std::basic_string<TChar>& text) {
    const auto units = static_cast<int32_t>(std::min<uint32_t>(BlobSize(blob) / sizeof(TChar), INT32_MAX));
    const int32_t offset = std::clamp(sourceOffset, 0, units);
    sourceLen = units - offset;
    const int32_t room = destLen - destOffset;
    int32_t n = sourceLen;
    TConvertStatus status = csSuccess;
    // A room of exactly -1 means no limit; any other negative room reads nothing and counts as
    // truncated.
    if (room != -1 && room < sourceLen) {
        n = std::max(room, 0);
        status = csStringTruncated;
    }
    text.assign(static_cast<size_t>(n), TChar{});
    if (n > 0) {
        BlobRead(blob, static_cast<uint32_t>(offset) * sizeof(TChar), static_cast<uint32_t>(n) * sizeof(TChar),
                 text.data());
    }
    // text already starts at the offset, so the offset is cleared to keep a following writer from
    // skipping the same units twice.
    sourceOffset = 0;
    return status;
}

}  // namespace

// Hands out the stored units unconverted, hence the assertion on the kind; BlobAsAnsiText reads a
// blob of either kind.
TConvertStatus BlobToAnsiText(const void* blobSlot, int32_t& sourceOffset, int32_t& sourceLen, int32_t destOffset,
                              int32_t destLen, std::string& text) {
    const TBlob* blob = BlobOfSlot(blobSlot);
    HALVIK_ASSERT(!BlobIsUnicode(blob), "Large object holds text of the other kind");
    return ReadBlobUnits(blob, sourceOffset, sourceLen, destOffset, destLen, text);
}

TConvertStatus BlobToWideText(const void* blobSlot, int32_t& sourceOffset, int32_t& sourceLen, int32_t destOffset,
                              int32_t destLen, std::u16string& text, bool requireUnicode) {
    const TBlob* blob = BlobOfSlot(blobSlot);
    // Without requireUnicode the bytes are read as UTF-16 units whatever kind the blob is marked
    // as.
    HALVIK_ASSERT(!requireUnicode || BlobIsUnicode(blob), "Large object holds text of the other kind");
    return ReadBlobUnits(blob, sourceOffset, sourceLen, destOffset, destLen, text);
}

// Takes the content whole, with no offset or limit. sourceLen counts the bytes of the resulting
// text, which can differ from the stored size when a conversion took place.
TConvertStatus BlobAsAnsiText(const void* blobSlot, int32_t& sourceLen, std::string& text) {
    text = BlobAnsiText(BlobOfSlot(blobSlot));
    sourceLen = static_cast<int32_t>(text.size());
    return csSuccess;
}

TConvertStatus BlobAsWideText(const void* blobSlot, int32_t& sourceLen, std::u16string& text) {
    text = BlobWideText(BlobOfSlot(blobSlot));
    sourceLen = static_cast<int32_t>(text.size());
    return csSuccess;
}

// ---- code page -------------------------------------------------------------------------------

std::u16string AnsiToWide(std::string_view text) { return UTF8Decode(text); }

// The 8-bit text is UTF-8, so one UTF-16 unit can become up to three bytes, and lengths must be
// taken again after converting.
std::string WideToAnsi(std::u16string_view text) { return UTF8Encode(text); }

// ---- numbers as text -----------------------------------------------------------------------

std::string CurrencyToText(int64_t value, char decimalSeparator) {
    // value counts ten-thousandths. The magnitude is formed in unsigned arithmetic because
    // INT64_MIN has no positive int64_t counterpart.
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    const uint64_t whole = magnitude / 10000;
    uint64_t fraction = magnitude % 10000;
    std::string s = (negative && magnitude != 0) ? "-" : "";
    s += std::to_string(whole);
    if (fraction != 0) {
        char digits[5];
        // The leading zeros must be there before the trailing ones are dropped: -10050 splits into
        // 1 and 50, which prints as "0050", loses its last zero and gives "-1.005".
        std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(fraction));
        int32_t len = 4;
        while (len > 0 && digits[len - 1] == '0') {
            --len;
        }
        s += decimalSeparator;
        s.append(digits, static_cast<size_t>(len));
    }
    return s;
}

// The check has to look for the separator the text was written with, so both calls use the process
// default. text is filled whatever the check finds.
TConvertStatus CurrencyToNumericText(int64_t value, std::string& text, int32_t precision, int32_t scale) {
    text = CurrencyToText(value, DefaultFormatSettings().DecimalSeparator);
    return CheckNumericText(text, precision, scale, DefaultFormatSettings().DecimalSeparator);
}

TConvertStatus CheckNumericText(std::string_view text, int32_t precision, int32_t scale, char decimalSeparator) {
    const auto length = static_cast<int32_t>(text.size());
    if (precision >= length) {
        return csSuccess;
    }
    // c counts the characters that use up no precision: a minus sign and one leading zero. The
    // scale is consulted only when the remaining characters, separator included, outnumber
    // precision.
    int32_t c = 0;
    size_t first = 0;
    if (!text.empty() && text[0] == '-') {
        ++c;
        first = 1;
    }
    if (first < text.size() && text[first] == '0') {
        ++c;
    }
    if (precision >= length - c) {
        return csSuccess;
    }
    const size_t at = text.find(decimalSeparator);
    // Without a separator the characters left are all integer digits, and there are more of them
    // than precision allows.
    if (at == std::string_view::npos) {
        return csValueOverflow;
    }
    // d is the number of integer digits plus one for the separator. "-123.456" has c = 1, at = 4
    // and d = 4. Precision 4 with scale 2 leaves 2 places for 3 integer digits, an overflow.
    // Precision 5 leaves 3, which is enough, but the 8 - 1 - 4 = 3 fraction digits exceed the
    // scale, so the result is csFractionTruncated.
    const int32_t d = static_cast<int32_t>(at) + 1 - c;
    if (precision - scale < d - 1) {
        return csValueOverflow;
    }
    return (length - c - d > scale) ? csFractionTruncated : csSuccess;
}

TConvertStatus PadNumericText(std::string& text, int32_t scale, int32_t maxLen, char decimalSeparator) {
    // Zeros fill the fraction up to scale, while a longer fraction is left alone; nothing is cut
    // here, only reported. "12.5" with scale 3 becomes "12.500". With maxLen 5 that is
    // csFractionTruncated, because the separator at index 2 shows that the integer part fits.
    size_t at = text.find(decimalSeparator);
    if (scale > 0) {
        if (at == std::string::npos) {
            text += decimalSeparator;
            text.append(static_cast<size_t>(scale), '0');
            at = text.find(decimalSeparator);
        } else {
            const auto fraction = static_cast<int32_t>(text.size() - at - 1);
            if (fraction < scale) {
                text.append(static_cast<size_t>(scale - fraction), '0');
            }
        }
    }
    if (static_cast<int32_t>(text.size()) <= maxLen) {
        return csSuccess;
    }
    return (at != std::string::npos && static_cast<int32_t>(at) <= maxLen) ? csFractionTruncated : csValueOverflow;
}

void SetDecimalSeparator(std::string& text, char separator) { ReplaceDecimalSeparator(text, separator); }

namespace {

// Splits a scientific text "d.ddd[e|E][+-]xx" into its digits and exponent.
void SplitScientific(std::string_view text, std::string& digits, int& exponent) {
    // Whatever is no digit is skipped, so the decimal point may be any character: "1.25e-03" gives
    // "125" and -3.
    digits.clear();
    size_t i = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits += text[i];
        }
    }
    exponent = 0;
    bool negative = false;
    for (++i; i < text.size(); ++i) {
        if (text[i] == '-') {
            negative = true;
        } else if (text[i] >= '0' && text[i] <= '9') {
            exponent = exponent * 10 + (text[i] - '0');
        }
    }
    if (negative) {
        exponent = -exponent;
    }
}

// Scientific text of a with precision digits after the first, correctly rounded (ties to
// even): std::to_chars for values a double holds, the C library otherwise (which writes
// the locale's decimal point; only the digits are used).
std::string Scientific(long double a, int precision) {
    // A value that survives the trip through double is exactly a double, so to_chars, which
    // ignores the locale, yields the same digits. The 32 extra characters hold the first digit,
    // the point and the exponent.
    if (static_cast<long double>(static_cast<double>(a)) == a) {
        std::string out(static_cast<size_t>(precision) + 32, '\0');
        const auto result = std::to_chars(out.data(), out.data() + out.size(), static_cast<double>(a),
                                          std::chars_format::scientific, precision);
        out.resize(static_cast<size_t>(result.ptr - out.data()));
        return out;
    }
    std::string out(static_cast<size_t>(precision) + 32, '\0');
    const int len = std::snprintf(out.data(), out.size(), "%.*Le", precision, a);
    out.resize(static_cast<size_t>(std::max(len, 0)));
    return out;
}

}  // namespace

// Rounds to significantDigits digits, which must be at least 1, corrects exact ties unless they go
// to even, drops trailing zeros and leaves the placing of the point to LayoutFloatText. Both zeros
// give "0".
std::string FloatToText(long double value, int significantDigits, bool tiesToEven, char decimalSeparator) {
    if (std::isnan(value)) {
        return "Nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-Inf" : "+Inf";
    }
    if (value == 0) {
        return "0";
    }
    const bool negative = std::signbit(value);
    const long double a = std::fabs(value);
    const int n = significantDigits;
    std::string digits;
    int exponent = 0;
    SplitScientific(Scientific(a, n - 1), digits, exponent);
    if (!tiesToEven) {
        // Correct rounding breaks an exact tie to even; the text form breaks it away from
        // zero. Only an exact tie needs more work: n + 1 digits ending in 5 and nothing after.
        std::string more;
        int moreExponent = 0;
        SplitScientific(Scientific(a, n), more, moreExponent);
        // The extra digit is itself rounded, so a final 5 only hints at a tie. The double nearest
        // 0.15 lies just below it: with n = 1 more is "15", but the exact digits begin with
        // "1499", and the first rounding stands.
        if (more.back() == '5') {
            const bool isDouble = static_cast<long double>(static_cast<double>(a)) == a;
            std::string exact;
            int exactExponent = 0;
            // 800 digits hold the exact expansion of any double, which has at most 767 significant
            // digits.
            SplitScientific(Scientific(a, isDouble ? 800 : ExactFloatDigits), exact, exactExponent);
            const bool isTie = exactExponent == moreExponent && exact.compare(0, static_cast<size_t>(n) + 1, more) == 0 &&
                               exact.find_first_not_of('0', static_cast<size_t>(n) + 1) == std::string::npos;
            // Adds one to the last kept digit by hand, carrying over nines. 2.5 to one digit first
            // came out as "2"; more is "25", so the "2" becomes "3".
            if (isTie) {
                std::string truncated = more.substr(0, static_cast<size_t>(n));
                int k = n - 1;
                for (; k >= 0; --k) {
                    if (truncated[static_cast<size_t>(k)] == '9') {
                        truncated[static_cast<size_t>(k)] = '0';
                    } else {
                        ++truncated[static_cast<size_t>(k)];
                        break;
                    }
                }
                exponent = moreExponent;
                // The kept digits were all nines and are now zeros. A 1 goes in front, the last
                // zero leaves to keep the length, and the exponent rises: 9.5 to one digit becomes
                // "1" with exponent 1.
                if (k < 0) {
                    truncated.insert(truncated.begin(), '1');
                    truncated.pop_back();
                    ++exponent;
                }
                digits = truncated;
            }
        }
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    char out[FloatTextCapacity];
    return std::string(out, LayoutFloatText(negative, digits, exponent, -5, n, decimalSeparator, out));
}

// digits is the significand without a point and must not be empty; exponent is the power of ten of
// its first digit. The fixed form applies from lowestFixed up to, but not including,
// significantDigits. out needs room for FloatTextCapacity characters and gets no terminator, so
// the caller must use the returned length.
size_t LayoutFloatText(bool negative, std::string_view digits, int exponent, int lowestFixed,
                       int significantDigits, char decimalSeparator, char* out) {
    char* p = out;
    const auto put = [&p](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    if (negative) {
        *p++ = '-';
    }
    if (exponent >= lowestFixed && exponent < significantDigits) {
        if (exponent >= 0) {
            const auto intDigits = static_cast<size_t>(exponent) + 1;
            // "125" with exponent 4 needs five integer digits, so two zeros follow and it reads
            // "12500"; with exponent 1 it is split into "12" and "5".
            if (digits.size() <= intDigits) {
                put(digits);
                std::memset(p, '0', intDigits - digits.size());
                p += intDigits - digits.size();
            } else {
                put(digits.substr(0, intDigits));
                *p++ = decimalSeparator;
                put(digits.substr(intDigits));
            }
        } else {
            *p++ = '0';
            *p++ = decimalSeparator;
            // Exponent -3 puts two zeros between the point and the first digit: "125" becomes
            // "0.00125".
            std::memset(p, '0', static_cast<size_t>(-exponent - 1));
            p += -exponent - 1;
            put(digits);
        }
    } else {
        *p++ = digits[0];
        if (digits.size() > 1) {
            *p++ = decimalSeparator;
            put(digits.substr(1));
        }
        *p++ = 'E';
        // A positive exponent gets neither a sign nor padding, as in "1.25E20".
        if (exponent < 0) {
            *p++ = '-';
        }
        p = std::to_chars(p, out + FloatTextCapacity, std::abs(exponent)).ptr;
    }
    return static_cast<size_t>(p - out);
}

namespace {

// The text of a value that has no digits to lay out (NaN, an infinity, a zero of either sign),
// or 0 for any other value.
size_t SpecialFloatText(double value, char* out) {
    if (std::isnan(value)) {
        std::memcpy(out, "Nan", 3);
        return 3;
    }
    if (std::isinf(value)) {
        std::memcpy(out, value < 0 ? "-Inf" : "+Inf", 4);
        return 4;
    }
    // Negative zero compares equal to 0 and so loses its sign here.
    if (value == 0) {
        out[0] = '0';
        return 1;
    }
    return 0;
}

// The shortest digits that read back as the same value, and the decimal exponent of the first:
// std::to_chars writes "d.ddde+XX" (or "de-XXX"), whose digits are the first one and those after
// the point, moved up over the point. b: room for 40 characters; the digits lie in it.
template <class T>
std::string_view ShortestDigits(T magnitude, char* b, int& exponent) {
    char* end = std::to_chars(b, b + 40, magnitude, std::chars_format::scientific).ptr;
    // The exponent has two digits or, for very large and very small doubles, three, so the "e"
    // stands four or five characters before the end.
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;
    exponent = 0;
    for (const char* q = e + 2; q < end; ++q) {
        exponent = exponent * 10 + (*q - '0');
    }
    if (e[1] == '-') {
        exponent = -exponent;
    }
    const char* first = b;
    // The first digit is copied over the point: "1.25e+02" becomes "1125e+02", and the digits
    // "125" start at b + 1. A single digit has no point behind it and is used in place.
    if (e > b + 1) {
        b[1] = b[0];
        first = b + 1;
    }
    return std::string_view(first, static_cast<size_t>(e - first));
}

}  // namespace

// Special values are dealt with first, so ShortestDigits gets a finite number other than zero,
// with the sign taken off and handed to the layout. The fixed form covers exponents -5 to 14:
// 0.00001 is written out, while ten to the 15th gives "1E15".
size_t ShortestDoubleText(double value, char decimalSeparator, char* out) {
    if (const size_t size = SpecialFloatText(value, out); size != 0) {
        return size;
    }
    char b[40];
    int exponent = 0;
    const std::string_view digits = ShortestDigits(std::fabs(value), b, exponent);
    return LayoutFloatText(std::signbit(value), digits, exponent, -5, 15, decimalSeparator, out);
}

size_t ShortestSingleText(float value, char decimalSeparator, char* out) {
    if (const size_t size = SpecialFloatText(static_cast<double>(value), out); size != 0) {
        return size;
    }
    // A single needs up to nine digits: with the fixed form only from 1E-4 on, a sign, nine
    // digits, a point and "E-38" (or "0.000") are the most any text takes.
    char b[40];
    int exponent = 0;
    // std::fabs keeps the type float, so the digits are the shortest for a single: 0.1f gives "1",
    // where its value as a double would need many more.
    const std::string_view digits = ShortestDigits(std::fabs(value), b, exponent);
    return LayoutFloatText(std::signbit(value), digits, exponent, -4, 10, decimalSeparator, out);
}

// ---- decimals ------------------------------------------------------------------------------

TConvertStatus FitDecimal(TDecimalDigits& value, int32_t precision, int32_t scale, bool ignoreErrors) {
    // With neither a precision nor a scale there is nothing to fit. Otherwise the work is done on
    // the copy b, so a refusal leaves value unchanged. If both checks fail, csValueOutOfRange
    // replaces csInvalidValueScale.
    if (precision <= 0 && scale <= 0) {
        return csSuccess;
    }
    TConvertStatus status = csSuccess;
    TDecimalDigits b = value;
    int32_t actualScale = DecimalActualScale(b);
    if (scale >= 0 && scale < actualScale) {
        status = csInvalidValueScale;
        if (!ignoreErrors) {
            return status;
        }
        // The integer digits are kept and scale fraction digits allowed, with 64 digits as the
        // upper bound for both together.
        const int32_t integerDigits = std::max(0, b.Precision - b.Places);
        TDecimalDigits cut;
        NormalizeDecimal(b, cut, std::min(integerDigits + scale, 64), scale);
        b = cut;
        actualScale = DecimalActualScale(b);
    }
    // The digits the value needs at the destination's scale: its integer digits from the
    // first non-zero one, plus the scale (a zero needs none).
    int32_t needed = 0;
    // Leading zeros do not count. 012.5 at scale 2 has two integer digits and needs 2 + 2 = 4,
    // which a precision of 3 cannot hold.
    if (!DecimalIsZero(b)) {
        int32_t integerDigits = 0;
        for (int32_t i = 0; i < b.Precision - b.Places; ++i) {
            if (b.Digits[static_cast<size_t>(i)] != 0) {
                integerDigits = b.Precision - b.Places - i;
                break;
            }
        }
        needed = integerDigits + (scale >= 0 ? std::max(scale, actualScale) : actualScale);
    }
    if (precision >= 0 && precision < needed) {
        status = csValueOutOfRange;
        if (!ignoreErrors) {
            return status;
        }
        // Precision 0 leaves no place for a nine, so a fixed fallback value is used.
        if (precision == 0) {
            b = ZeroFallbackDecimal();
        } else {
            const int32_t s = std::max(scale, 0);
            // The substitute is the largest value the destination can hold: precision 5 with scale
            // 2 gives "999.99", and equal precision and scale give a single 0 before the point.
            // The text carries no sign, so the sign is saved and put back after parsing.
            std::string nines = precision - s > 0 ? std::string(static_cast<size_t>(precision - s), '9') : "0";
            if (s > 0) {
                nines += '.';
                nines.append(static_cast<size_t>(s), '9');
            }
            const bool negative = b.Negative;
            DecimalFromText(nines, '.', b);
            b.Negative = negative;
        }
    }
    value = b;
    return status;
}

TConvertStatus FitBcd(TBcd& dest, int32_t precision, int32_t scale, bool ignoreErrors, const TBcd& source) {
    TDecimalDigits value = UnpackBcd(source);
    const TConvertStatus status = FitDecimal(value, precision, scale, ignoreErrors);
    // After a failure dest is written only if errors are ignored; otherwise it keeps its old
    // content.
    if (status == csSuccess || ignoreErrors) {
        dest = PackBcd(value);
    }
    return status;
}

TConvertStatus BcdToCurrencyValue(const TBcd& bcd, int64_t& value, int32_t precision, int32_t scale,
                                  bool ignoreErrors) {
    bool written = false;
    return BcdToCurrencyAmount(bcd, value, precision, scale, ignoreErrors, written);
}

// value counts ten-thousandths. written tells whether value was set, which the status alone does
// not show: an amount out of range is stored as the nearest limit even when errors are not
// ignored, unless the scale step returns first.
TConvertStatus BcdToCurrencyAmount(const TBcd& bcd, int64_t& value, int32_t precision, int32_t scale,
                                   bool ignoreErrors, bool& written) {
    written = false;
    const TDecimalDigits d = UnpackBcd(bcd);
    TConvertStatus status = csSuccess;
    if (DecimalActualScale(d) > 4) {
        status = csFractionTruncated;
        if (!ignoreErrors) {
            return status;
        }
    }
    // Ten-thousandths: the integer digits and the first four fraction digits; further
    // fraction digits are cut.
    const int32_t integerDigits = d.Precision - d.Places;
    // Positions the decimal does not have read as 0, which pads short fractions up to four places.
    const auto digitAt = [&](int32_t power) -> uint8_t {  // power 0 = units, -1 = tenths
        const int32_t index = integerDigits - 1 - power;
        return (index >= 0 && index < d.Precision) ? d.Digits[static_cast<size_t>(index)] : 0;
    };
    __int128 v = 0;
    bool overflow = false;
    // 12.34567 has two integer digits, so the powers run from 1 down to -4 and collect 1, 2, 3, 4,
    // 5 and 6 into 123456; the 7 is not reached.
    for (int32_t power = std::max(integerDigits - 1, 0); power >= -4; --power) {
        v = v * 10 + digitAt(power);
        // One more than INT64_MAX is let through because it is the magnitude of INT64_MIN.
        // Stopping beyond it keeps the 128-bit product from overflowing, however many digits
        // follow.
        if (v > static_cast<__int128>(INT64_MAX) + 1) {
            overflow = true;
            break;
        }
    }
    if (d.Negative) {
        v = -v;
    }
    int64_t result = 0;
    if (overflow || v > INT64_MAX || v < INT64_MIN) {
        status = csValueOutOfRange;
        result = d.Negative ? INT64_MIN : INT64_MAX;
    } else {
        result = static_cast<int64_t>(v);
    }
    // An amount has four places, so only scales below 4 can cut it. At scale 2 the divisor is 100:
    // 123456 loses 56 and becomes 123400, that is 12.34. The remainder has the sign of result, so
    // negative amounts are cut toward zero too. An earlier status is kept.
    if ((precision > 0 || scale > 0) && scale >= 0 && scale < 4) {
        static constexpr int64_t Divisors[4] = {10000, 1000, 100, 10};
        const int64_t divisor = Divisors[scale];
        if (result % divisor != 0) {
            if (status == csSuccess) {
                status = csInvalidValueScale;
            }
            if (!ignoreErrors) {
                return status;
            }
            result -= result % divisor;
        }
    }
    value = result;
    written = true;
    return status;
}

// ---- dates and times -----------------------------------------------------------------------

std::string ShortenDateTimeFormat(std::string_view format, int32_t maxLen) {
    if (static_cast<int32_t>(format.size()) <= maxLen) {
        return std::string(format);
    }
    // Takes off one kind of ending only: an AM/PM marker, or as many fraction letters as needed.
    // "hh:nn:ss.zzz" with maxLen 10 becomes "hh:nn:ss.z"; with 8 all three letters go, and then
    // the bare point. The result can still be longer than maxLen.
    std::string f(format);
    const auto endsWith = [&](std::string_view tail) {
        return f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith("AM/PM")) {
        f.resize(f.size() - 5);
    } else if (endsWith("AMPM")) {
        f.resize(f.size() - 4);
    } else if (endsWith("A/P")) {
        f.resize(f.size() - 3);
    } else {
        while (!f.empty() && (f.back() == 'z' || f.back() == 'Z') && static_cast<int32_t>(f.size()) > maxLen) {
            f.pop_back();
        }
        if (!f.empty() && f.back() == '.') {
            f.pop_back();
        }
    }
    return std::string(TrimText(f));
}

namespace {

std::string Pad2(int32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

void AppendFormatted(std::string& out, std::string_view format, const TFormatDateTime& v,
                     const TFormatSettings& settings, int depth);

// Writes the short date, and the time behind it only when it is not midnight. The depth is raised
// for both, so that AppendFormatted can stop formats that refer to themselves.
void AppendC(std::string& out, const TFormatDateTime& v, const TFormatSettings& settings, int depth) {
    AppendFormatted(out, settings.ShortDateFormat, v, settings, depth + 1);
    const bool hasTime = v.Hour != 0 || v.Minute != 0 || v.Second != 0 || (v.UseFractions && v.Fractions != 0);
    if (hasTime) {
        out += ' ';
        AppendFormatted(out, settings.LongTimeFormat, v, settings, depth + 1);
    }
}

void AppendFormatted(std::string& out, std::string_view format, const TFormatDateTime& v,
                     const TFormatSettings& settings, int depth) {
    // Nested formats ("c", "t", "ddddd") refer to the settings' own formats; a format that
    // names itself would recurse without end.
    if (depth > 3) {
        return;
    }
    // The format is walked in runs of the same letter, ignoring case, and the run's length picks
    // the width or the form. Each branch must move i forward, or the loop would not end.
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // Determined before the loop because the marker may stand behind the hours it changes.
    bool twelveHour = false;
    {
        std::string lf;
        for (char c : format) {
            lf += lower(c);
        }
        twelveHour = lf.find("am/pm") != std::string::npos || lf.find("a/p") != std::string::npos ||
                     lf.find("ampm") != std::string::npos;
    }
    // Set by an hour and kept across separators, this makes a following "m" or "mm" mean minutes:
    // "hh:mm" gives hour and minute, while "mm/dd" gives month and day.
    bool lastWasHour = false;
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        const char lc = lower(c);
        if (c == '"' || c == '\'') {
            const size_t end = format.find(c, i + 1);
            // A quote that is not closed makes the rest of the format literal text.
            const size_t stop = end == std::string_view::npos ? format.size() : end;
            out.append(format.substr(i + 1, stop - i - 1));
            i = stop == format.size() ? stop : stop + 1;
            continue;
        }
        size_t run = 1;
        while (i + run < format.size() && lower(format[i + run]) == lc) {
            ++run;
        }
        switch (lc) {
            case 'c':
                AppendC(out, v, settings, depth);
                i += 1;
                lastWasHour = false;
                continue;
            case 'f':
                AppendFormatted(out, settings.ShortDateFormat, v, settings, depth + 1);
                out += ' ';
                AppendFormatted(out, settings.LongTimeFormat, v, settings, depth + 1);
                i += 1;
                continue;
            case 'd': {
                // Index into the day names. Monday gives 1 % 7 = 1, so the name arrays start with
                // Sunday. A date that is not valid skips the calculation and takes index 0.
                int weekday = 0;
                if (v.Year >= 1 && v.Year <= 9999 && v.Month >= 1 && v.Month <= 12 && v.Day >= 1 &&
                    v.Day <= DaysInMonth(static_cast<int32_t>(v.Year), static_cast<int32_t>(v.Month))) {
                    // 0001-01-01 (day 1) was a Monday.
                    weekday = DateToDayNumber(static_cast<uint32_t>(v.Year), static_cast<uint32_t>(v.Month),
                                              static_cast<uint32_t>(v.Day)) % 7;
                }
                if (run == 1) {
                    out += std::to_string(v.Day);
                } else if (run == 2) {
                    out += Pad2(v.Day);
                } else if (run == 3) {
                    out += settings.ShortDayNames[static_cast<size_t>(weekday)];
                } else if (run == 4) {
                    out += settings.LongDayNames[static_cast<size_t>(weekday)];
                } else if (run == 5) {
                    AppendFormatted(out, settings.ShortDateFormat, v, settings, depth + 1);
                } else {
                    AppendFormatted(out, settings.LongDateFormat, v, settings, depth + 1);
                }
                i += run;
                lastWasHour = false;
                continue;
            }
            case 'm':
                if (lastWasHour && run <= 2) {
                    out += run == 1 ? std::to_string(v.Minute) : Pad2(v.Minute);
                } else if (run <= 2) {
                    out += run == 1 ? std::to_string(v.Month) : Pad2(v.Month);
                } else if (run == 3) {
                    // The clamp keeps a month of 0 inside the name array.
                    out += settings.ShortMonthNames[static_cast<size_t>(std::clamp(v.Month, 1, 12) - 1)];
                } else {
                    out += settings.LongMonthNames[static_cast<size_t>(std::clamp(v.Month, 1, 12) - 1)];
                }
                i += run;
                lastWasHour = false;
                continue;
            case 'y': {
                char b[16];
                // One or two letters give the year within its century, three or more the whole
                // year: 2024 prints as "24" or "2024".
                if (run <= 2) {
                    std::snprintf(b, sizeof b, "%02d", v.Year % 100);
                } else {
                    std::snprintf(b, sizeof b, "%04d", v.Year);
                }
                out += b;
                i += run;
                lastWasHour = false;
                continue;
            }
            case 'h': {
                int32_t hour = v.Hour;
                // Hours 0 and 12 both show as 12, and 13 shows as 1.
                if (twelveHour) {
                    hour = hour % 12;
                    if (hour == 0) {
                        hour = 12;
                    }
                }
                out += run == 1 ? std::to_string(hour) : Pad2(hour);
                i += run;
                lastWasHour = true;
                continue;
            }
            case 'n':
                out += run == 1 ? std::to_string(v.Minute) : Pad2(v.Minute);
                i += run;
                lastWasHour = false;
                continue;
            case 's':
                out += run == 1 ? std::to_string(v.Second) : Pad2(v.Second);
                i += run;
                lastWasHour = false;
                continue;
            case 'z': {
                char b[16];
                // Fractions are billionths, printed with their leading zeros and cut to the length
                // of the run: 5000000 under "zzz" shows "005".
                if (v.UseFractions) {
                    std::snprintf(b, sizeof b, "%09u", static_cast<unsigned>(v.Fractions));
                    out.append(b, std::min<size_t>(run, 9));
                } else if (run == 1) {
                    out += std::to_string(v.MilliSecond);
                } else {
                    std::snprintf(b, sizeof b, "%03d", v.MilliSecond);
                    out += b;
                }
                i += run;
                continue;
            }
            case 't':
                AppendFormatted(out, run == 1 ? settings.ShortTimeFormat : settings.LongTimeFormat, v, settings,
                                depth + 1);
                // At most two letters are used up, so "ttt" gives the long time followed by the
                // short one.
                i += std::min<size_t>(run, 2);
                continue;
            case 'a': {
                const std::string_view rest = format.substr(i);
                const bool pm = v.Hour >= 12;
                // The marker is copied from the format, so its case carries over: in the afternoon
                // "AM/PM" gives "PM" and "am/pm" gives "pm". Only "ampm" takes its text from the
                // settings.
                if (rest.size() >= 5 && SameText(rest.substr(0, 5), "am/pm")) {
                    const std::string_view src = pm ? rest.substr(3, 2) : rest.substr(0, 2);
                    out.append(src);
                    i += 5;
                } else if (rest.size() >= 3 && SameText(rest.substr(0, 3), "a/p")) {
                    out += pm ? rest[2] : rest[0];
                    i += 3;
                } else if (rest.size() >= 4 && SameText(rest.substr(0, 4), "ampm")) {
                    out += pm ? settings.TimePMString : settings.TimeAMString;
                    i += 4;
                } else {
                    // A stray "a" is kept as a character: a conversion never fails on its format.
                    out += c;
                    i += 1;
                }
                continue;
            }
            case '/':
                out += settings.DateSeparator;
                i += 1;
                continue;
            case ':':
                out += settings.TimeSeparator;
                i += 1;
                continue;
            default:
                out += c;
                i += 1;
                continue;
        }
    }
}

}  // namespace

std::string FormatDateTimeText(std::string_view format, const TFormatDateTime& value,
                               const TFormatSettings& settings) {
    std::string out;
    // An empty format acts like "c", so midnight shows the date alone.
    if (format.empty()) {
        AppendC(out, value, settings, 0);
    } else {
        AppendFormatted(out, format, value, settings, 0);
    }
    return out;
}

namespace {

bool HasFractionLetters(std::string_view format) {
    return format.find_first_of("zZ") != std::string_view::npos;
}

// Two digits of v at p.
inline void PutTwo(char* p, int32_t v) {
    // v must lie between 0 and 99; a larger one would give a character that is no digit.
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

size_t DefaultDateTimeChars(const TFormatDateTime& value, int32_t fractionDigits, const TFormatSettings& settings,
                            char* out) {
    // Only this pair of patterns is handled, and only years whose two halves fit PutTwo; otherwise
    // 0 sends the caller to the general formatter. The other fields are taken to have at most two
    // digits. The separators may be any characters, as they come from the settings.
    if (settings.ShortDateFormat != "yyyy/mm/dd" || settings.LongTimeFormat != "hh:nn:ss" || value.Year < 0 ||
        value.Year > 9999) {
        return 0;
    }
    // The converters' default form, written directly: "yyyy-mm-dd hh:nn:ss[.f]".
    const int32_t digits = std::clamp(fractionDigits, 0, 9);
    char* b = out;
    PutTwo(b, value.Year / 100);
    PutTwo(b + 2, value.Year % 100);
    b[4] = settings.DateSeparator;
    PutTwo(b + 5, value.Month);
    b[7] = settings.DateSeparator;
    PutTwo(b + 8, value.Day);
    b[10] = ' ';
    PutTwo(b + 11, value.Hour);
    b[13] = settings.TimeSeparator;
    PutTwo(b + 14, value.Minute);
    b[16] = settings.TimeSeparator;
    PutTwo(b + 17, value.Second);
    // With the point and nine fraction digits at most 19 + 1 + 9 = 29 characters are written, and
    // no terminator.
    size_t n = 19;
    if (digits > 0) {
        b[n++] = '.';
        uint32_t f = value.Fractions % 1000000000u;
        // The nine digits are taken from the last one backwards, and only those in the first
        // digits places are stored. The fraction is therefore cut, not rounded: 123456789 with
        // three digits gives ".123".
        for (int32_t k = 8; k >= 0; --k) {
            if (k < digits) {
                b[n + static_cast<size_t>(k)] = static_cast<char>('0' + f % 10);
            }
            f /= 10;
        }
        n += static_cast<size_t>(digits);
    }
    return n;
}

std::string DateTimeValueText(const TFormatDateTime& value, int32_t fractionDigits, std::string_view format,
                              const TFormatSettings& settings) {
    std::string s;
    const int32_t digits = std::clamp(fractionDigits, 0, 9);
    if (format.empty()) {
        char b[DateTimeCharsCapacity];
        // A result of 0 means that the settings or the year do not suit the direct way, and the
        // general formatter below takes over.
        if (const size_t n = DefaultDateTimeChars(value, digits, settings, b)) {
            return std::string(b, n);
        }
    }
    if (format.empty()) {
        // A date-time value shows its date and its time, also at midnight.
        AppendFormatted(s, settings.ShortDateFormat, value, settings, 0);
        s += ' ';
        AppendFormatted(s, settings.LongTimeFormat, value, settings, 0);
    } else {
        s = FormatDateTimeText(format, value, settings);
    }
    // A format with its own "z" has already placed the fraction, so it is not added a second time.
    if (digits > 0 && (format.empty() || !HasFractionLetters(format))) {
        char b[16];
        std::snprintf(b, sizeof b, "%09u", static_cast<unsigned>(value.Fractions % 1000000000u));
        s += '.';
        s.append(b, static_cast<size_t>(digits));
    }
    return s;
}

std::string SQLTimeStampToText(const TSQLTimeStamp& value, int32_t fractionDigits, std::string_view format,
                               const TFormatSettings& settings) {
    TFormatDateTime v;
    v.Year = value.Year;
    v.Month = value.Month;
    v.Day = value.Day;
    v.Hour = value.Hour;
    v.Minute = value.Minute;
    v.Second = value.Second;
    v.Fractions = value.Fractions;
    // The division drops what lies below a millisecond. As UseFractions is set, "z" is written
    // from the full Fractions instead.
    v.MilliSecond = static_cast<int32_t>(value.Fractions / NanosecondsPerMillisecond);
    v.UseFractions = true;
    return DateTimeValueText(v, fractionDigits, format, settings);
}

namespace {

enum class TFormatUse { fuDate, fuTime, fuDateTime };

// Derives the parser's date order and separator from format, or from the converters' defaults if
// it is empty. "dd-mm-yyyy hh:nn" used for a date-time gives the order "dd-mm-yyyy" and the
// separator '-'; a format without '-' gives '.'. A time format leaves the parser's own date order
// in place.
std::optional<TDateTimeText> ReadWithFormat(std::string_view text, std::string_view format, TFormatUse use) {
    TDateParseSettings settings;
    if (format.empty()) {
        const TFormatSettings& defaults = ConverterDefaultSettings();
        settings.ShortDateFormat = defaults.ShortDateFormat;
        settings.DateSeparator = defaults.DateSeparator;
        settings.TimeAMString = defaults.TimeAMString;
        settings.TimePMString = defaults.TimePMString;
    } else {
        if (use == TFormatUse::fuDate) {
            settings.ShortDateFormat = format;
        } else if (use == TFormatUse::fuDateTime) {
            // Without a space find returns npos, and the whole format is taken as the date part.
            settings.ShortDateFormat = format.substr(0, format.find(' '));
        }
        settings.DateSeparator = format.find('-') != std::string_view::npos ? '-' : '.';
    }
    return ParseDateTimeText(TrimText(text), settings);
}

// Gives the days since DateDelta with the time of day as the fraction. For days before it the
// fraction is subtracted, because the fraction's size still runs forward through the day: 06:00 on
// the day before DateDelta is -1.25, not -0.75.
double DayCountOf(const TDateTimeText& value) {
    const double fraction = static_cast<double>(value.MSecs) / MSecsPerDay;
    const double days = static_cast<double>(value.Days - DateDelta);
    return days < 0 ? days - fraction : days + fraction;
}

// dateTime stays unchanged if the text cannot be read. The three parsers below differ only in the
// use they pass.
bool ReadDayCount(std::string_view text, std::string_view format, TFormatUse use, double& dateTime) {
    const std::optional<TDateTimeText> value = ReadWithFormat(text, format, use);
    if (!value) {
        return false;
    }
    dateTime = DayCountOf(*value);
    return true;
}

}  // namespace

bool ParseDateText(std::string_view text, std::string_view format, double& dateTime) {
    return ReadDayCount(text, format, TFormatUse::fuDate, dateTime);
}

bool ParseTimeText(std::string_view text, std::string_view format, double& dateTime) {
    return ReadDayCount(text, format, TFormatUse::fuTime, dateTime);
}

bool ParseDateTimeText(std::string_view text, std::string_view format, double& dateTime) {
    return ReadDayCount(text, format, TFormatUse::fuDateTime, dateTime);
}

// days stays on the parser's own scale, without the subtraction of DateDelta that the double
// results have. An unreadable text stores DateDelta if errors are ignored and leaves days alone
// otherwise; the status is the same in both cases. A time other than midnight is dropped with
// csDataTruncated, but days is still set.
TConvertStatus TextToDateDays(std::string_view text, std::string_view format, int32_t& days, bool ignoreErrors) {
    const std::optional<TDateTimeText> value = ReadWithFormat(text, format, TFormatUse::fuDate);
    if (!value) {
        if (ignoreErrors) {
            days = DateDelta;
        }
        return csInvalidDateTimeValue;
    }
    days = value->Days;
    return value->MSecs != 0 ? csDataTruncated : csSuccess;
}

TConvertStatus TextToTimeMSecs(std::string_view text, std::string_view format, int32_t& msecs, bool ignoreErrors) {
    const std::optional<TDateTimeText> value = ReadWithFormat(text, format, TFormatUse::fuTime);
    if (!value) {
        if (ignoreErrors) {
            msecs = 0;
        }
        return csInvalidDateTimeValue;
    }
    // A date that stands in the text is dropped here without a status.
    msecs = value->MSecs;
    return csSuccess;
}

bool ParseSQLTimeStampText(std::string_view text, std::string_view format, TSQLTimeStamp& ts) {
    ts = TSQLTimeStamp{};
    std::string_view rest;
    uint32_t nanoseconds = 0;
    const std::string_view trimmed = TrimText(text);
    // The fraction is split off first because the parser's result counts milliseconds, too coarse
    // for nanoseconds; TimeStampOfText joins the two again. ts was cleared above, so after a
    // failure it holds a default value and not the caller's old one.
    if (!SplitTimeFraction(trimmed, rest, nanoseconds)) {
        return false;
    }
    const std::optional<TDateTimeText> value = ReadWithFormat(rest, format, TFormatUse::fuDateTime);
    if (!value) {
        return false;
    }
    ts = TimeStampOfText(*value, nanoseconds);
    return true;
}

// A date of all zeros is accepted, so a value may carry a time alone, but a partly zero date is
// not. An invalid value is overwritten with 1899-12-30 at midnight as well as reported.
TConvertStatus ValidateSQLTimeStamp(TSQLTimeStamp& value) {
    const bool dateZero = value.Year == 0 && value.Month == 0 && value.Day == 0;
    const bool timeZero = value.Hour == 0 && value.Minute == 0 && value.Second == 0;
    bool valid = true;
    if (!dateZero) {
        // The order matters: the month is known to be valid before DaysInMonth is asked about it.
        valid = value.Year != 0 && value.Month >= 1 && value.Month <= 12 && value.Day >= 1 &&
                value.Day <= DaysInMonth(value.Year, value.Month);
    }
    if (valid && !timeZero) {
        valid = value.Hour <= 23 && value.Minute <= 59 && value.Second <= 59;
    }
    if (valid) {
        return csSuccess;
    }
    value = TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0};
    return csInvalidSQLTimeStampValue;
}

// The caller's destLen is replaced by 38, the 32 digits, four dashes and two braces, so dest must
// have room for 39 characters with the terminator. If the text is no GUID and errors are ignored,
// the all-zero GUID is written and csInvalidGUIDValue still returned.
TConvertStatus GuidTextToBuf(std::string_view text, int32_t& sourceLen, char* dest, int32_t& destLen,
                             bool ignoreErrors) {
    static constexpr std::string_view ZeroGuid = "{00000000-0000-0000-0000-000000000000}";
    std::optional<std::string> guid = NormalizeGuidText(text);
    TConvertStatus status = csSuccess;
    if (!guid) {
        status = csInvalidGUIDValue;
        if (!ignoreErrors) {
            return status;
        }
        guid = std::string(ZeroGuid);
    }
    sourceLen = static_cast<int32_t>(guid->size());
    destLen = 38;
    const TConvertStatus copy = AnsiTextToBuf(guid->data(), 0, sourceLen, dest, 0, destLen, ignoreErrors);
    return status != csSuccess ? status : copy;
}

TConvertStatus GuidTextToBytes(const char* source, int32_t sourceLen, uint8_t* dest, int32_t destLen,
                               bool ignoreErrors) {
    // A destination under 16 bytes never gets a part of the GUID: it is refused or, with errors
    // ignored, filled with zeros.
    if (destLen < 16) {
        if (!ignoreErrors) {
            return csBinaryTruncated;
        }
        if (destLen > 0) {
            std::memset(dest, 0, static_cast<size_t>(destLen));
        }
        return csSuccess;
    }
    std::string_view text(source, static_cast<size_t>(std::max(sourceLen, 0)));
    if (!text.empty() && text[0] == '{') {
        // Skips the opening brace and takes the 36 characters that a GUID has between its braces.
        text = text.substr(1, 36);
    }
    std::string hex;
    for (const char c : text) {
        if (c != '-') {
            hex += c;
        }
    }
    uint8_t bytes[16] = {};
    // Pairs are read until one holds a character outside "0".."f"; characters inside that
    // range that are no hexadecimal digits count as 0.
    const auto nibble = [](char c, bool& stop) -> uint8_t {
        if (c < '0' || c > 'f') {
            stop = true;
            return 0;
        }
        if (c <= '9') {
            return static_cast<uint8_t>(c - '0');
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<uint8_t>(c - 'A' + 10);
        }
        if (c >= 'a') {
            return static_cast<uint8_t>(c - 'a' + 10);
        }
        return 0;
    };
    // Two characters make one byte, in the order of the text and without swapping groups: "0A1B"
    // begins with 0x0A and 0x1B. If the text is short or the reading stops early, the bytes not
    // reached stay 0; a pair that holds the stopping character is not stored.
    for (size_t k = 0; k < 16 && 2 * k + 1 < hex.size(); ++k) {
        bool stop = false;
        const uint8_t high = nibble(hex[2 * k], stop);
        const uint8_t low = nibble(hex[2 * k + 1], stop);
        if (stop) {
            break;
        }
        bytes[k] = static_cast<uint8_t>((high << 4) | low);
    }
    std::memcpy(dest, bytes, 16);
    return csSuccess;
}

const TFormatSettings& ConverterDefaultSettings() {
    // The process defaults write a two-digit year ("15-1-24"), which reads back in another
    // century for most dates; the converters' own defaults write the ISO date instead.
    static const TFormatSettings defaults = [] {
        // The process defaults are copied once, at the first call, so later changes to them do not
        // show here. DefaultDateTimeChars looks for exactly these two patterns; with others it
        // would return 0, and each date would take the general path.
        TFormatSettings s = DefaultFormatSettings();
        s.ShortDateFormat = "yyyy/mm/dd";
        s.DateSeparator = '-';
        s.LongTimeFormat = "hh:nn:ss";
        s.TimeSeparator = ':';
        return s;
    }();
    return defaults;
}

// Returns a reference to the caller's own object or to the static defaults, so the caller's
// settings must live as long as the result is used.
const TFormatSettings& SettingsOf(const TFormatSettings* settings) {
    return settings != nullptr ? *settings : ConverterDefaultSettings();
}

}  // namespace halvik

namespace halvik::convert_detail {

namespace {

// Writes text into the blob of ci.Dest. The offsets, SourceLen and DestLen count units of TChar;
// only the blob calls take bytes. A DestLen of zero or less on entry sets no limit. Six UTF-16
// units with both offsets 0, DestLen 4 and errors ignored: four units are written as 8 bytes,
// SourceLen is 6, DestLen 4 and the status csStringTruncated.
template <class TChar>
TConvertStatus LobTextRule(TConvertInfo& ci, bool unicode, const TChar* text, int32_t length, bool checkKind = true) {
    const int32_t sourceOffset = std::max(ci.SourceOffset, 0);
    const int32_t requestedOffset = std::max(ci.DestOffset, 0);
    ci.SourceLen = std::max(length - sourceOffset, 0);
    int32_t limit = ci.DestLen;
    if (limit > 0) {
        limit -= requestedOffset;
    }
    TConvertStatus status = csSuccess;
    int32_t n = ci.SourceLen;
    if (limit > 0 && limit < ci.SourceLen) {
        status = csStringTruncated;
        if (!ci.IgnoreConvertErrors) {
            // A refusal reports the room behind the offset, as the buffer writers do, and comes
            // before the blob is touched.
            ci.DestLen = limit;
            return status;
        }
        n = limit;
    }
    TBlob* blob = BlobOfSlot(ci.Dest);
    if (checkKind) {
        // An empty blob takes on the kind of the text. One with content must already match,
        // because one object cannot hold units of both widths.
        if (BlobSize(blob) == 0) {
            BlobSetIsUnicode(blob, unicode);
        }
        HALVIK_ASSERT(BlobIsUnicode(blob) == unicode, "Large object holds text of the other kind");
    }
    // An offset past the end is moved back to the end of the content, so the text is appended
    // without a gap.
    const int32_t destOffset = std::min(requestedOffset, static_cast<int32_t>(BlobSize(blob) / sizeof(TChar)));
    BlobEnableRollback(blob);
    if (destOffset == 0) {
        BlobClear(blob);
    }
    if (n > 0) {
        BlobWrite(blob, static_cast<uint32_t>(destOffset * sizeof(TChar)), static_cast<uint32_t>(n * sizeof(TChar)),
                  text + sourceOffset);
    }
    // Counts from the start of the blob and uses the corrected offset, so it can be less than the
    // requested offset plus n.
    ci.DestLen = destOffset + std::max(n, 0);
    return status;
}

}  // namespace

// The text is converted before the rule is applied, so the offsets and lengths in ci count units
// of the stored form: an "é" is two bytes in an 8-bit memo but one unit in a wide one.
TConvertStatus DeliverLobText(TConvertInfo& ci, uint16_t destType, std::string_view text) {
    if (destType == ToCode(TDataType::dtWideMemo)) {
        const std::u16string wide = AnsiToWide(text);
        return LobTextRule(ci, true, wide.data(), static_cast<int32_t>(wide.size()));
    }
    return LobTextRule(ci, false, text.data(), static_cast<int32_t>(text.size()));
}

TConvertStatus DeliverLobWideText(TConvertInfo& ci, uint16_t destType, std::u16string_view text) {
    if (destType == ToCode(TDataType::dtWideMemo)) {
        return LobTextRule(ci, true, text.data(), static_cast<int32_t>(text.size()));
    }
    const std::string ansi = WideToAnsi(text);
    return LobTextRule(ci, false, ansi.data(), static_cast<int32_t>(ansi.size()));
}

// Turns the kind check off and leaves the blob's mark alone, so UTF-16 units can go into an object
// that is not marked as Unicode.
TConvertStatus DeliverBlobWideText(TConvertInfo& ci, std::u16string_view text) {
    return LobTextRule(ci, true, text.data(), static_cast<int32_t>(text.size()), false);
}

}  // namespace halvik::convert_detail
