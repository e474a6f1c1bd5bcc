/*
 * Checks conversions into and out of reference-counted large objects, and the readers that turn
 * such an object into a string. The tests keep an object alive through a RefPtr and give the
 * converter the address of a raw pointer to it, the slot. A TConvertInfo takes room, offsets and
 * error mode in and brings lengths back in the same fields, so it is built afresh before a further
 * conversion. Long texts are read in pieces, the DestLen of one call moving the SourceOffset of
 * the next, and a TLobCursor shared by those calls bounds the cost.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Assert.h"
#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRTypeCodes.h"
#include "dataaccess/storage/StringHeap.h"
#include "tests/dataaccess/convert/ConvertTestSupport.h"

namespace halvik {
namespace {

using namespace typecodes;
using test::Convert;
using test::Info;

// Adopt takes over the reference the object is created with, so the count starts at 1; the sharing
// test below relies on that. The bytes are stored raw: for a UTF-16 object the caller passes two
// bytes per unit. Empty input skips the write and leaves an object of size 0.
RefPtr<TBlob> NewBlob(bool unicode, std::string_view bytes = {}) {
    auto blob = RefPtr<TBlob>::Adopt(new TBlob(unicode));
    if (!bytes.empty()) {
        blob->Write(0, static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    return blob;
}

// Sizes the string before reading, so zero bytes in the object survive and count in comparisons.
std::string Content(const TBlob& blob) {
    std::string s(blob.GetSize(), '\0');
    blob.Read(0, static_cast<uint32_t>(s.size()), s.data());
    return s;
}

// A limit of 0 means no limit here: "abc" is stored whole. At offset 0 the old ten bytes are
// cleared first, which is why the result is "abc" and not "abc3456789".
TEST(TextIntoLargeObjects, ClearsOrAppendsAtTheOffset) {
    auto blob = NewBlob(false, "0123456789");
    TBlob* slot = blob.Get();
    TConvertInfo info = Info("abc", &slot, 0);
    info.SourceLen = 3;
    EXPECT_EQ(Convert(dtString, dtMemo, info), csSuccess);
    EXPECT_EQ(Content(*blob), "abc");
    EXPECT_EQ(info.DestLen, 3);
    info = Info("XY", &slot, 0);
    info.SourceLen = 2;
    // Offset 5 lies past the three bytes held, so "XY" lands at 3. DestLen then reports the size
    // of the whole object, 5, not the two characters added.
    info.DestOffset = 5;
    EXPECT_EQ(Convert(dtString, dtMemo, info), csSuccess);
    // The object has no holes: an offset past its end appends there.
    EXPECT_EQ(Content(*blob), "abcXY");
    EXPECT_EQ(info.DestLen, 5);
}

// Covers the limit on stored text, the match between the kind of the text and the kind of the
// object, and a slot without an object.
TEST(TextIntoLargeObjects, LimitAndKinds) {
    auto blob = NewBlob(false);
    TBlob* slot = blob.Get();
    // Six characters against a limit of 4: without the ignore flag the object stays empty, with it
    // the first four are stored. The status is csStringTruncated both times.
    TConvertInfo info = Info("abcdef", &slot, 4);
    info.SourceLen = 6;
    EXPECT_EQ(Convert(dtString, dtMemo, info), csStringTruncated);
    EXPECT_EQ(blob->GetSize(), 0u);
    info = Info("abcdef", &slot, 4, true);
    info.SourceLen = 6;
    EXPECT_EQ(Convert(dtString, dtMemo, info), csStringTruncated);
    EXPECT_EQ(Content(*blob), "abcd");
    // A non-empty 8-bit object refuses UTF-16 text: a contract violation.
    info = Info("ab", &slot, 0);
    info.SourceLen = 2;
    // The refusal depends on the "abcd" left by the step before; on an empty object the same call
    // succeeds, as the next step shows.
    EXPECT_THROW(Convert(dtString, dtWideMemo, info), EAssertionFailed);
    // An empty object takes the kind of the text.
    auto wide = NewBlob(false);
    TBlob* wideSlot = wide.Get();
    info = Info("ab", &wideSlot, 0);
    info.SourceLen = 2;
    EXPECT_EQ(Convert(dtString, dtWideMemo, info), csSuccess);
    EXPECT_TRUE(wide->IsUnicode());
    EXPECT_EQ(wide->GetAsWideString(), u"ab");
    // Text needs an existing object to go into: a null slot raises the assertion instead of
    // getting a new object.
    TBlob* none = nullptr;
    info = Info("ab", &none, 0);
    info.SourceLen = 2;
    EXPECT_THROW(Convert(dtString, dtMemo, info), EAssertionFailed);
}

// One object is reused throughout, so each step also shows that the previous content is replaced.
// A memo receives the text of the number, a blob its stored bytes.
TEST(NumbersIntoLargeObjects, TextAndBytes) {
    auto blob = NewBlob(false, "old content");
    TBlob* slot = blob.Get();
    const float value = 1.5f;
    TConvertInfo info = Info(&value, &slot, 0);
    EXPECT_EQ(Convert(dtSingle, dtMemo, info), csSuccess);
    EXPECT_EQ(Content(*blob), "1.5");
    // Four different bytes make the order visible: the lowest, 0x01, comes first in the object.
    const int32_t number = 0x04030201;
    info = Info(&number, &slot, 0);
    EXPECT_EQ(Convert(dtInt32, dtBlob, info), csSuccess);
    EXPECT_EQ(Content(*blob), std::string("\x01\x02\x03\x04", 4));
    const int16_t yes = -1;
    info = Info(&yes, &slot, 0);
    // The text of a true value is the single character "1", so an offset of 1 passes over all of
    // it. The four bytes from the step before must still be cleared.
    info.SourceOffset = 1;
    EXPECT_EQ(Convert(dtBoolean, dtMemo, info), csSuccess);
    EXPECT_EQ(blob->GetSize(), 0u);
    EXPECT_EQ(info.DestLen, 0);
}

struct TBlobFixedCase {
    const char* Name;
    // A std::string built with an explicit length, because the contents hold zero bytes that would
    // end a plain literal.
    std::string Content;
    uint16_t Dest;
    bool Ignore;
    TConvertStatus Status;
    // Compared with the front of a destination prefilled with 0xA5, so 0xA5 here means the byte
    // must stay untouched.
    std::vector<uint8_t> Stored;
};

// An integer needs exactly its own width, or an empty object, which reads as 0. With three bytes
// for an Int32 the destination is left alone, or with Ignore gets those three bytes and keeps its
// fourth. A boolean takes two bytes and is true when either is non-zero: 00 01 is stored as FF FF.
// At a wrong width it is stored as false even without Ignore.
const TBlobFixedCase kBlobFixedCases[] = {
    {"EmptyIsZero", "", dtInt32, false, csSuccess, {0, 0, 0, 0}},
    {"ExactWidth", std::string("\x07\x00\x00\x00", 4), dtInt32, false, csSuccess, {7, 0, 0, 0}},
    {"WrongWidthUntouched", std::string("\x01\x02\x03", 3), dtInt32, false, csInvalidBlobValue, {0xA5, 0xA5, 0xA5, 0xA5}},
    {"WrongWidthPartial", std::string("\x01\x02\x03", 3), dtInt32, true, csInvalidBlobValue, {1, 2, 3, 0xA5}},
    {"BooleanTrue", std::string("\x00\x01", 2), dtBoolean, false, csSuccess, {0xFF, 0xFF}},
    {"BooleanWrongWidth", std::string("\x01\x01\x01", 3), dtBoolean, false, csInvalidBlobValue, {0, 0}},
};

class BlobToFixedWidth : public testing::TestWithParam<TBlobFixedCase> {};

// The room passed is 0, as the width follows from the destination type. The check covers as many
// bytes as the case lists, not the whole buffer.
TEST_P(BlobToFixedWidth, ReadsTheWidth) {
    const auto& c = GetParam();
    auto blob = NewBlob(false, c.Content);
    TBlob* slot = blob.Get();
    uint8_t dest[16];
    std::memset(dest, 0xA5, sizeof dest);
    TConvertInfo info = Info(&slot, dest, 0, c.Ignore);
    EXPECT_EQ(Convert(dtBlob, c.Dest, info), c.Status);
    EXPECT_EQ(std::vector<uint8_t>(dest, dest + c.Stored.size()), c.Stored);
}

INSTANTIATE_TEST_SUITE_P(Blobs, BlobToFixedWidth, testing::ValuesIn(kBlobFixedCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Reads 100 characters with room for 40, starting at 0, 40 and 80. SourceLen reports what remains
// from the offset on, this piece included: 100, 60, 20. The last piece fits, so its status is
// csSuccess.
TEST(LargeObjectsToText, ReadInPieces) {
    const std::string content(100, 'm');
    auto blob = NewBlob(false, content);
    TBlob* slot = blob.Get();
    // Forty characters and the terminator, which DestLen does not count.
    char dest[41];
    struct TPiece {
        int32_t Offset;
        TConvertStatus Status;
        int32_t SourceLen;
    };
    for (const TPiece& piece : {TPiece{0, csStringTruncated, 100}, TPiece{40, csStringTruncated, 60},
                                TPiece{80, csSuccess, 20}}) {
        TConvertInfo info = Info(&slot, dest, 40, true);
        info.SourceOffset = piece.Offset;
        EXPECT_EQ(Convert(dtMemo, dtString, info), piece.Status);
        EXPECT_EQ(info.SourceLen, piece.SourceLen);
        EXPECT_EQ(std::strlen(dest), static_cast<size_t>(std::min(40, piece.SourceLen)));
    }
}

// Zero bytes are content, not an end: DestLen is 4 where strlen would give 2.
TEST(LargeObjectsToText, KeepsZeroBytesAndReadsUnits) {
    auto blob = NewBlob(false, std::string("ab\0\0", 4));
    TBlob* slot = blob.Get();
    char dest[8];
    TConvertInfo info = Info(&slot, dest, 7);
    EXPECT_EQ(Convert(dtBlob, dtString, info), csSuccess);
    EXPECT_EQ(info.DestLen, 4);
    // Seven bytes read as UTF-16 make three units; the odd last byte is dropped and the status is
    // still csSuccess.
    auto odd = NewBlob(false, std::string("a\0b\0c\0x", 7));
    slot = odd.Get();
    char16_t wide[8] = {};
    info = Info(&slot, wide, 7);
    EXPECT_EQ(Convert(dtBlob, dtWideString, info), csSuccess);
    EXPECT_EQ(std::u16string(wide), u"abc");
}

// Numbers are parsed from the object's text, whose length comes from the object, so SourceLen is
// not set. Blanks around the digits are passed over, and SourceOffset 3 skips "xyz".
TEST(LargeObjectsToNumbers, MemoReadsLikeText) {
    auto memo = NewBlob(false, "   42  ");
    TBlob* slot = memo.Get();
    int32_t dest = 0;
    TConvertInfo info = Info(&slot, &dest);
    EXPECT_EQ(Convert(dtMemo, dtInt32, info), csSuccess);
    EXPECT_EQ(dest, 42);
    auto skip = NewBlob(false, "xyz17");
    slot = skip.Get();
    info = Info(&slot, &dest);
    info.SourceOffset = 3;
    EXPECT_EQ(Convert(dtMemo, dtInt32, info), csSuccess);
    EXPECT_EQ(dest, 17);
    auto amount = NewBlob(false, "12.5");
    slot = amount.Get();
    int64_t bcd = 0;
    info = Info(&slot, &bcd);
    EXPECT_EQ(Convert(dtMemo, dtBCD, info), csSuccess);
    // dtBCD holds the value times 10000, so 12.5 becomes 125000.
    EXPECT_EQ(bcd, 125000);
}

// Between large object types the pointer is copied, not the content. The new object gains a
// reference (1 to 2) and the replaced one loses the slot's (2 to 1).
TEST(LargeObjects, ReferenceCopySharesTheObject) {
    auto blob = NewBlob(true);
    auto other = NewBlob(false);
    TBlob* source = blob.Get();
    TBlob* dest = other.Get();
    other->AddRef();  // the slot's own reference
    TConvertInfo info = Info(&source, &dest);
    EXPECT_EQ(Convert(dtWideMemo, dtBlob, info), csSuccess);
    EXPECT_EQ(dest, source);
    EXPECT_TRUE(dest->IsUnicode());
    // The slot holds a reference of its own and gave up the one it had.
    EXPECT_EQ(blob->RefCount(), 2);
    EXPECT_EQ(other->RefCount(), 1);
    // The source's holder lets go: the object lives on for the slot.
    blob = RefPtr<TBlob>();
    EXPECT_EQ(dest->RefCount(), 1);
    EXPECT_TRUE(dest->IsUnicode());
    // The slot is a raw pointer with no destructor, so its reference has to be given back by hand.
    TSharedObject::Free(dest);
}

// An empty object into the heap byte kinds: nothing to copy, and no copy from a null
// buffer (UBSan).
TEST(LargeObjects, EmptyIntoHeapBytes) {
    TStringHeap heap;
    auto blob = NewBlob(false);
    TBlob* slot = blob.Get();
    for (const uint16_t dest : {dtByteArray, dtExtVarBytes}) {
        uint8_t* buffer = nullptr;
        TConvertInfo info = Info(&slot, &buffer, 10);
        info.StringHeap = &heap;
        EXPECT_EQ(Convert(dtBlob, dest, info), csSuccess);
        // Even an empty value gets a buffer. The assertion also guards the reads of the length
        // word below.
        ASSERT_NE(buffer, nullptr);
        if (dest == dtExtVarBytes) {
            EXPECT_EQ(buffer[0] | buffer[1] << 8, 0);
        }
        heap.DisposeBuf(buffer);
    }
}

// Large objects read into text in chunks, at successive offsets, give the whole content.
TEST(LargeObjectsToText, ChunkedReadsGiveTheWholeContent) {
    std::string content;
    for (int i = 0; i < 20000; ++i) {
        // A chunk of 4096 starts 14 letters further along the alphabet than the one before, so a
        // repeated or misplaced chunk shows up in the final comparison. The 20000 characters take
        // five reads, the last of 3616.
        content += static_cast<char>('a' + i % 26);
    }
    auto blob = NewBlob(false, content);
    TBlob* slot = blob.Get();
    std::string read;
    char chunk[4097];
    for (int32_t offset = 0; offset < static_cast<int32_t>(content.size());) {
        // DestLen is the room on entry and the written length on return, so it has to be set again
        // for each chunk.
        TConvertInfo info = Info(&slot, chunk, 4096, true);
        info.SourceOffset = offset;
        const TConvertStatus status = Convert(dtMemo, dtString, info);
        EXPECT_EQ(info.SourceLen, static_cast<int32_t>(content.size()) - offset);
        EXPECT_EQ(status, info.SourceLen > 4096 ? csStringTruncated : csSuccess);
        read.append(chunk, static_cast<size_t>(info.DestLen));
        offset += info.DestLen;
    }
    EXPECT_EQ(read, content);
}

// Text objects read as text of the other kind in 4 KB pieces: the pieces join to the whole
// converted text, no piece ends inside a character, SourceLen is what remains, and with a
// cursor the read converts each object unit a bounded number of times (measured once, then
// delivered once, plus at most two blocks of 4096 units of overlap per piece); the cost does
// not grow with the square of the object's size (reading from the start for every piece
// would convert about pieces x size / 2 units, over 20 times the bound here).
struct TAcrossCase {
    const char* Name;
    bool WideObject;  // a UTF-16 object into 8-bit text, else an 8-bit one into UTF-16
    // Whether the pieces share a TLobCursor. Without one the joined text is still checked, but not
    // the cost.
    bool Cursor;
};

class LobAcrossKinds : public testing::TestWithParam<TAcrossCase> {};

// Reads the whole object through one loop, in 4096 bytes or 2048 units at a time, and joins the
// pieces.
TEST_P(LobAcrossKinds, PiecesJoinAndCostStaysLinear) {
    const TAcrossCase& c = GetParam();
    // Characters of one to four UTF-8 bytes (one or two UTF-16 units), so that pieces cut
    // everywhere.
    std::u16string wide;
    // Five steps add 6 UTF-16 units and 11 UTF-8 bytes, so the loop ends at exactly 300000 units,
    // which are 550000 bytes. Neither cycle divides the piece size, so cuts fall at changing
    // places within it.
    for (int i = 0; wide.size() < 300000; ++i) {
        switch (i % 5) {
            case 0: wide += static_cast<char16_t>('a' + i % 26); break;
            case 1: wide += u"\u00e9"; break;
            case 2: wide += u"\u20ac"; break;
            case 3: wide += u"\U0001F600"; break;
            default: wide += u"x"; break;
        }
    }
    const std::string utf8 = WideToAnsi(wide);
    auto blob = c.WideObject ? NewBlob(true, std::string_view(reinterpret_cast<const char*>(wide.data()),
                                                              wide.size() * 2))
                             : NewBlob(false, utf8);
    TBlob* slot = blob.Get();
    const int64_t objectUnits = c.WideObject ? static_cast<int64_t>(wide.size()) : static_cast<int64_t>(utf8.size());
    // Offsets and SourceLen count units of the text being produced, not of the object, so the
    // total comes from the other form of the text.
    const int32_t total = c.WideObject ? static_cast<int32_t>(utf8.size()) : static_cast<int32_t>(wide.size());
    TLobCursor cursor;
    std::string read8;
    std::u16string read16;
    int32_t pieces = 0;
    for (int32_t offset = 0; offset < total; ++pieces) {
        TConvertInfo info;
        char chunk8[4097];
        char16_t chunk16[2049];
        info.Source = &slot;
        info.SourceOffset = offset;
        info.IgnoreConvertErrors = true;
        info.LobCursor = c.Cursor ? &cursor : nullptr;
        if (c.WideObject) {
            info.Dest = chunk8;
            info.DestLen = 4096;
            const TConvertStatus status = Convert(dtWideMemo, dtString, info);
            EXPECT_EQ(status, info.SourceLen > 4096 ? csStringTruncated : csSuccess);
            // The loop moves on by DestLen; a piece of length 0 would repeat forever, so the test
            // stops here instead.
            ASSERT_GT(info.DestLen, 0);
            read8.append(chunk8, static_cast<size_t>(info.DestLen));
            // The piece ends at a character boundary: the next byte begins a character.
            if (offset + info.DestLen < total) {
                // UTF-8 continuation bytes have the top bits 10, which the mask 0xC0 turns into
                // 0x80.
                EXPECT_NE(static_cast<uint8_t>(utf8[static_cast<size_t>(offset + info.DestLen)]) & 0xC0, 0x80);
            }
        } else {
            info.Dest = chunk16;
            info.DestLen = 2048;
            const TConvertStatus status = Convert(dtMemo, dtWideString, info);
            EXPECT_EQ(status, info.SourceLen > 2048 ? csStringTruncated : csSuccess);
            ASSERT_GT(info.DestLen, 0);
            read16.append(chunk16, static_cast<size_t>(info.DestLen));
        }
        EXPECT_EQ(info.SourceLen, total - offset);
        offset += info.DestLen;
    }
    if (c.WideObject) {
        EXPECT_EQ(read8, utf8);
    } else {
        EXPECT_EQ(read16, wide);
    }
    if (c.Cursor) {
        // 550000 bytes need at least 135 pieces and 300000 units at least 147, so the bound below
        // is tested on a long run.
        EXPECT_GT(pieces, 100);
        // The allowance of 8200 units per piece is just over two blocks of 4096. With 300000 units
        // in 135 pieces the bound is 600000 + 1107000.
        EXPECT_LE(cursor.UnitsConverted, 2 * objectUnits + static_cast<int64_t>(pieces) * 2 * 4100);
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, LobAcrossKinds,
                         testing::Values(TAcrossCase{"WideIntoAnsiWithCursor", true, true},
                                         TAcrossCase{"AnsiIntoWideWithCursor", false, true},
                                         TAcrossCase{"WideIntoAnsiWithoutCursor", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A cursor follows its object: another object, a changed size or an earlier offset start
// it again, and the text read stays right.
TEST(LobAcrossKinds, CursorStartsAgainForAnotherObjectOrAnEarlierOffset) {
    const std::u16string first(10000, u'\u00e9');  // two UTF-8 bytes each
    const std::u16string second(10000, u'z');
    auto a = NewBlob(true, std::string_view(reinterpret_cast<const char*>(first.data()), first.size() * 2));
    auto b = NewBlob(true, std::string_view(reinterpret_cast<const char*>(second.data()), second.size() * 2));
    TLobCursor cursor;
    // Reads up to ten UTF-8 bytes with the one shared cursor. The total is the length of the whole
    // converted text, from which the expected remainder follows.
    const auto readAt = [&](TBlob* blob, int32_t offset, int32_t total) {
        char chunk[11] = {};
        TBlob* slot = blob;
        TConvertInfo info;
        info.Source = &slot;
        info.SourceOffset = offset;
        info.Dest = chunk;
        info.DestLen = 10;
        info.IgnoreConvertErrors = true;
        info.LobCursor = &cursor;
        Convert(dtWideMemo, dtString, info);
        EXPECT_EQ(info.SourceLen, total - offset);
        return std::string(chunk, static_cast<size_t>(info.DestLen));
    };
    EXPECT_EQ(readAt(a.Get(), 12000, 20000), "\u00e9\u00e9\u00e9\u00e9\u00e9");
    EXPECT_EQ(readAt(b.Get(), 9995, 10000), "zzzzz");
    EXPECT_EQ(readAt(a.Get(), 2, 20000), "\u00e9\u00e9\u00e9\u00e9\u00e9");
    // The offset here counts bytes of the object: 10000 units take 20000 bytes, so this appends
    // one UTF-16 "q". The converted text grows from 20000 to 20001 bytes, and from 19998 one
    // two-byte character and the "q" remain.
    a->Write(20000, 2, "q\0");
    EXPECT_EQ(readAt(a.Get(), 19998, 20001), "\u00e9q");
}

// Calls the readers directly. The offset is passed by reference and comes back as 0 once applied,
// so it is set again before a further read; a limit of -1 reads to the end.
TEST(BlobReaders, PiecesAndWholeTexts) {
    auto blob = NewBlob(false, "0123456789");
    TBlob* slot = blob.Get();
    int32_t offset = 4;
    int32_t sourceLen = 0;
    std::string text;
    EXPECT_EQ(BlobToAnsiText(&slot, offset, sourceLen, 0, 3, text), csStringTruncated);
    EXPECT_EQ(text, "456");
    EXPECT_EQ(sourceLen, 6);
    EXPECT_EQ(offset, 0);
    offset = 8;
    EXPECT_EQ(BlobToAnsiText(&slot, offset, sourceLen, 0, -1, text), csSuccess);
    EXPECT_EQ(text, "89");
    std::u16string wide;
    EXPECT_EQ(BlobAsWideText(&slot, sourceLen, wide), csSuccess);
    EXPECT_EQ(wide, u"0123456789");
    EXPECT_THROW(BlobToWideText(&slot, offset, sourceLen, 0, -1, wide, true), EAssertionFailed);
    offset = 1;
    EXPECT_EQ(BlobToWideText(&slot, offset, sourceLen, 0, -1, wide, false), csSuccess);
    // The bytes are taken as two-byte units here, so the remainder after offset 1 is 4 units, not
    // 9 bytes.
    EXPECT_EQ(sourceLen, 4);
}

// An offset equal to the size appends, and DestLen reports the new size, 6. Offset 0 clears the
// object first, as it does for text.
TEST(BytesIntoLargeObjects, OffsetsAndLimit) {
    auto blob = NewBlob(false, "0123");
    TBlob* slot = blob.Get();
    const uint8_t bytes[] = {'a', 'b'};
    TConvertInfo info = Info(bytes, &slot, 0);
    info.SourceLen = 2;
    info.DestOffset = 4;
    EXPECT_EQ(Convert(dtBytes, dtBlob, info), csSuccess);
    EXPECT_EQ(Content(*blob), "0123ab");
    EXPECT_EQ(info.DestLen, 6);
    info = Info(bytes, &slot, 0);
    info.SourceLen = 2;
    EXPECT_EQ(Convert(dtBytes, dtBlob, info), csSuccess);
    EXPECT_EQ(Content(*blob), "ab");
}

}  // namespace
}  // namespace halvik
