/*
 * Checks the conversions between UTF-16, UTF-8 and code page bytes, the shared encoding objects
 * and the choice of a code page from a locale or charset name. Small cases pin down index bases,
 * range errors, malformed input and buffer limits with literal bytes. Larger ones send a sample
 * text in many scripts through the iconv command and compare the results in both directions; they
 * are skipped where iconv is absent. One test changes LANG for the whole process, and the ANSI
 * encoding keeps the value it saw at first use.
 */
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BaseTestTools.h"
#include "base/Encoding.h"
#include "base/Exceptions.h"

namespace halvik {
namespace {

// The result is a view, so the text must outlive it. Its length comes from the string_view, which
// keeps zero bytes inside the data.
std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string AsText(const TBytes& b) {
    return std::string(b.begin(), b.end());
}

// Addresses are compared, not contents: a repeated request must return the same object, and a code
// page with an object of its own must return that one.
TEST(Encoding, SingletonsAndTheCodePageCache) {
    EXPECT_EQ(&Encoding::GetEncoding(65001), &Encoding::Default());
    EXPECT_EQ(&Encoding::UTF8(), &Encoding::Default());
    EXPECT_EQ(&Encoding::GetEncoding(1200), &Encoding::Unicode());
    EXPECT_EQ(&Encoding::GetEncoding(1201), &Encoding::BigEndianUnicode());
    EXPECT_EQ(&Encoding::GetEncoding(20127), &Encoding::ASCII());
    const Encoding& first = Encoding::GetEncoding(1252);
    EXPECT_EQ(&Encoding::GetEncoding(1252), &first);
    EXPECT_NE(&Encoding::GetEncoding(1251), &first);
    EXPECT_EQ(first.CodePage(), 1252u);
}

struct LocaleCase {
    const char* lang;
    uint16_t codePage;
};

// The part after the dot can change the answer: zh_TW gives 950 but zh_TW.UTF-8 gives 936, while
// ru_RU gives 1251 with either suffix. Letter case does not matter, as UK_ua shows. An empty name,
// "C" and a language without an entry, such as zu_ZA, give 1252.
const LocaleCase kLocaleCases[] = {
    {"en_US", 1252},
    {"C", 1252},
    {"ru_RU.UTF-8", 1251},
    {"ru_RU.cp1251", 1251},
    {"zh_TW", 950},
    {"zh_TW.UTF-8", 936},
    {"sr_RS", 1252},
    {"de_DE.ISO-8859-1", 1252},
    {"ja_JP.eucJP", 932},
    {"ko_KR.UTF-8", 949},
    {"th_TH", 874},
    {"vi_VN", 1258},
    {"pl_PL", 1250},
    {"UK_ua", 1251},
    {"he_IL", 1255},
    {"el_GR.UTF-8", 1253},
    {"zh_HK", 950},
    {"zh_CN", 936},
    {"zh_SG@x", 936},
    {"zu_ZA", 1252},
    {"zh", 936},
    {".utf8", 1252},
    {"", 1252},
    {"tr_TR", 1254},
    {"lt_LT", 1257},
    {"ar_EG", 1256},
    {"fa_IR", 1256},
    {"hu_HU", 1250},
};

class AnsiCodePageFromLocale : public testing::TestWithParam<LocaleCase> {};

TEST_P(AnsiCodePageFromLocale, FollowsTheLanguageTable) {
    EXPECT_EQ(GetAnsiCodePageFromLocaleName(GetParam().lang), GetParam().codePage);
}

INSTANTIATE_TEST_SUITE_P(Lang, AnsiCodePageFromLocale, testing::ValuesIn(kLocaleCases));

TEST(AnsiCodePageFromLocale, ReadsLangAndDefaultsToEnUs) {
    // The environment belongs to the process, so the last value of LANG set here stays in force
    // for tests that run later in it.
    unsetenv("LANG");
    EXPECT_EQ(GetLocaleName(), "en_US");
    EXPECT_EQ(GetAnsiCodePageFromLocale(), 1252);
    setenv("LANG", "de_DE.ISO-8859-1", 1);
    // The code set of LANG is replaced by utf8, while the default used for an unset variable has
    // no suffix at all.
    EXPECT_EQ(GetLocaleName(), "de_DE.utf8");
    setenv("LANG", "ru_RU.UTF-8", 1);
    EXPECT_EQ(GetAnsiCodePageFromLocale(), 1251);
    // The ANSI encoding follows LANG as it was at first use.
    const TBytes bytes = Encoding::ANSI().GetBytes("\xD0\x96");  // U+0416
    // Code page 1251 places U+0416 at 0xC6. Under 1252 this character could not be represented, so
    // the byte also shows which page was chosen.
    EXPECT_EQ(bytes, (TBytes{0xC6}));
    EXPECT_EQ(Encoding::ANSI().GetAnsiString(TBytes{0xC6, 0x41}),
              "\xD0\x96"
              "A");
    EXPECT_EQ(AnsiBytesToUTF8(TBytes{0xE0}), "\xD0\xB0");
    EXPECT_EQ(UTF8ToAnsiBytes("\xD0\xB0z"), "\xE0z");
}

TEST(UnicodeEncoding, ByteOrderAndOddLengths) {
    EXPECT_EQ(Encoding::BigEndianUnicode().GetBytes("A"), (TBytes{0x00, 0x41}));
    EXPECT_EQ(Encoding::Unicode().GetBytes("A"), (TBytes{0x41, 0x00}));
    // Five bytes hold two whole units, and the odd last byte is dropped. The first pair 41 00
    // reads as U+0041 in little-endian order and as U+4100 in big-endian order.
    const TBytes five = {0x41, 0x00, 0x42, 0x00, 0x43};
    EXPECT_EQ(Encoding::Unicode().GetWideString(five), u"AB");
    EXPECT_EQ(Encoding::BigEndianUnicode().GetWideString(five), u"\u4100\u4200");
    // U+1F600 lies outside the 16-bit range and is stored as the pair D83D DE00. Each half is
    // written in the byte order of the encoding, but the order of the halves stays the same.
    const std::u16string smile = u"x\U0001F600";
    EXPECT_EQ(Encoding::BigEndianUnicode().GetBytes(smile), (TBytes{0x00, 0x78, 0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(Encoding::Unicode().GetAnsiString(Encoding::Unicode().GetBytes(smile)), "x\xF0\x9F\x98\x80");
    TBytes out(6, 0xEE);
    // The character index counts from one and the byte index from zero. Start 2 with count 2 picks
    // "bc", whose four bytes go to offsets 1 to 4, so the filler at both ends must survive.
    EXPECT_EQ(Encoding::BigEndianUnicode().GetBytes(std::u16string_view(u"abc"), 2, 2, out, 1), 4);
    EXPECT_EQ(out, (TBytes{0xEE, 0x00, 0x62, 0x00, 0x63, 0xEE}));
    EXPECT_EQ(Encoding::Unicode().GetMaxByteCount(5), 10);
    // Seven bytes make three whole units, since the division rounds down.
    EXPECT_EQ(Encoding::Unicode().GetMaxCharCount(7), 3);
}

TEST(UTF8Encoding, PassesEightBitTextThroughUnchanged) {
    // Eight-bit strings are taken to be UTF-8 already, so this pair of calls copies bytes without
    // validating them. Decoding and encoding again would turn FF, FE and 80 into question marks.
    const std::string notUtf8 = "\xFF\xFE plain \x80";
    EXPECT_EQ(AsText(Encoding::UTF8().GetBytes(notUtf8)), notUtf8);
    EXPECT_EQ(Encoding::UTF8().GetAnsiString(AsBytes(notUtf8)), notUtf8);
    // Byte positions count from zero, unlike the character index of GetBytes: start 1 with count 3
    // gives "ell".
    EXPECT_EQ(Encoding::UTF8().GetString(AsBytes("hello"), 1, 3), "ell");
    TBytes small(2);
    // Two letters of two bytes each need four bytes and the buffer has two, so the call throws.
    // The next call takes only the second letter, which fits exactly.
    EXPECT_THROW(Encoding::UTF8().GetBytes(std::u16string_view(u"\u00e9\u00e9"), 1, 2, small, 0), Exception);
    EXPECT_EQ(Encoding::UTF8().GetBytes(std::u16string_view(u"\u00e9\u00e9"), 2, 1, small, 0), 2);
    EXPECT_EQ(small, (TBytes{0xC3, 0xA9}));
    // The bound is three bytes for each UTF-16 unit. A surrogate pair needs four bytes for two
    // units, so it stays within it.
    EXPECT_EQ(Encoding::UTF8().GetMaxByteCount(4), 12);
}

TEST(Encoding, ConvertBetweenObjects) {
    const std::string text = "\xC3\xA9t\xC3\xA9";  // été
    // The text is C3 A9 74 C3 A9, and the slice from byte 1 with length 3 cuts both accented
    // letters in half. Decoding would turn the halves into question marks, so their survival shows
    // that equal encodings take a plain copy.
    const TBytes same = Encoding::Convert(Encoding::UTF8(), Encoding::UTF8(), AsBytes(text), 1, 3);
    EXPECT_EQ(AsText(same), "\xA9t\xC3");  // a copy of the slice, not decoded
    const TBytes latin1 = Encoding::Convert(Encoding::UTF8(), Encoding::GetEncoding(28591), AsBytes(text));
    EXPECT_EQ(latin1, (TBytes{0xE9, 't', 0xE9}));
    const TBytes wide = Encoding::Convert(Encoding::GetEncoding(28591), Encoding::Unicode(), latin1);
    EXPECT_EQ(wide, (TBytes{0xE9, 0, 't', 0, 0xE9, 0}));
}

// The name becomes part of the test's name, where GoogleTest expects only letters, digits and
// underscores.
struct RangeCase {
    const char* name;
    int32_t charIndex, charCount;
    size_t destSize;
    int32_t byteIndex;
};

// The ranges apply to the four characters "abcd" with an index that counts from one. Index 0 is
// therefore out of range, and index 4 with count 2 would need a fifth character. Byte index 8 lies
// just past an eight-byte buffer.
const RangeCase kRangeCases[] = {
    {"CharIndexZero", 0, 1, 8, 0},       {"CountPastEnd", 4, 2, 8, 0},     {"NegativeCount", 1, -1, 8, 0},
    {"NegativeByteIndex", 1, 1, 8, -1},  {"ByteIndexPastEnd", 1, 1, 8, 8}, {"EmptyDestination", 1, 1, 0, 0},
    {"DestinationTooShort", 1, 4, 2, 0},
};

class EncodingRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(EncodingRanges, BadRangesThrowAndWriteNothing) {
    const auto& c = GetParam();
    for (const Encoding* e : {&Encoding::GetEncoding(1252), &Encoding::Unicode(), &Encoding::ANSI()}) {
        // The filler makes a stray write visible. The buffer is compared as a whole after the
        // call, so a partial conversion before the error would fail too.
        TBytes dest(c.destSize, 0x5A);
        const TBytes before = dest;
        if (c.charCount < 0) {
            // A negative count converts nothing in the encodings that test it first.
            try {
                EXPECT_EQ(
                    e->GetBytes(std::u16string_view(u"abcd"), c.charIndex, c.charCount, dest, c.byteIndex),
                    0);
            } catch (const Exception&) {
            }
        } else {
            // At least one of the index, the count and the destination is bad in these cases, and
            // each encoding must notice it. The code page is printed to tell which of the three
            // objects failed.
            EXPECT_THROW(
                e->GetBytes(std::u16string_view(u"abcd"), c.charIndex, c.charCount, dest, c.byteIndex),
                Exception)
                << e->CodePage();
        }
        EXPECT_EQ(dest, before);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodingRanges, testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Encoding, DecodeRangesAreChecked) {
    const TBytes bytes = {'a', 'b', 'c'};
    for (const Encoding* e : {&Encoding::UTF8(), &Encoding::Unicode(), &Encoding::GetEncoding(1252)}) {
        EXPECT_THROW(e->GetAnsiString(bytes, -1, 1), EArgumentOutOfRangeException);
        EXPECT_THROW(e->GetAnsiString(bytes, 2, 2), EArgumentOutOfRangeException);
        // Start 4 lies beyond the three bytes and is refused even with a count of zero. Start 3 is
        // the end of the data and gives an empty text.
        EXPECT_THROW(e->GetWideString(bytes, 4, 0), EArgumentOutOfRangeException);
        EXPECT_EQ(e->GetWideString(bytes, 3, 0), u"");
    }
}

struct Utf8DecodeCase {
    const char* name;
    std::string bytes;
    std::u16string text;
};

// A sequence of full length with a forbidden value gives one question mark, as E0 80 80 does. One
// cut short at the end gives one for each byte, so E2 82 becomes two. After C3 28 the second byte
// is kept, because it is no continuation byte. Some literals are split because a hex escape would
// swallow a following letter from a to f.
const Utf8DecodeCase kUtf8DecodeCases[] = {
    {"LeadWithoutContinuation", "\xC3\x28", u"?("},
    {"StrayContinuation", "a\x80z", u"a?z"},
    {"OverlongTwoByte", "\xC0\x80", u"?"},
    {"ThreeByteBelow800", "\xE0\x80\x80", u"?"},
    {"SurrogateRange", "\xED\xA0\x80", u"?"},
    {"AboveFFFD", "\xEF\xBF\xBE", u"?"},
    {"FFFDItself", "\xEF\xBF\xBD", u"\uFFFD"},
    {"FourByteBeyond10FFFF", "\xF4\x90\x80\x80", u"?"},
    {"FourByteOverlong", "\xF0\x80\x80\x80", u"?"},
    {"FiveByteForm", "\xF8\x88\x80\x80\x80", u"?"},
    {"SixByteForm", "\xFC\x84\x80\x80\x80\x80", u"?"},
    {"SurrogatePair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"CutShortAtEnd", "ab\xE2\x82", u"ab??"},
    {"MixedValid", "\xD0\x96\xE2\x82\xAC!", u"\u0416\u20AC!"},
    {"Empty", "", u""},
    {"PairThenAscii",
     "\xF0\x9F\x98\x80"
     "ab",
     u"\U0001F600ab"},
    // Runs of ASCII longer than eight bytes, broken inside and after a block of eight.
    {"LongAsciiThenPair", "abcdefghijklmnop\xF0\x9F\x98\x80q", u"abcdefghijklmnop\U0001F600q"},
    {"AsciiBrokenInsideABlock",
     "abcd\xC3\xA9"
     "efghijklmnopq\x80",
     u"abcd\u00E9efghijklmnopq?"},
    {"AsciiOnly", "name 0000042 abcdefghijklmnopqrstuvwxyz0", u"name 0000042 abcdefghijklmnopqrstuvwxyz0"},
};

class Utf8Decode : public testing::TestWithParam<Utf8DecodeCase> {};

TEST_P(Utf8Decode, MalformedSequencesBecomeQuestionMarks) {
    EXPECT_EQ(UTF8Decode(GetParam().bytes), GetParam().text);
}

// Into a buffer: the same units, cut at every capacity, the whole length always reported.
TEST_P(Utf8Decode, IntoABufferGivesTheSameUnitsCutAtItsCapacity) {
    const std::u16string& text = GetParam().text;
    // With a null buffer nothing is written, whatever the capacity says, and the call only reports
    // the length. A caller can use this to size its buffer.
    EXPECT_EQ(UTF8DecodeTo(GetParam().bytes, nullptr, 8), text.size());
    for (size_t capacity = 0; capacity <= text.size() + 1; ++capacity) {
        // Odd offset: the writer must not need an aligned buffer.
        std::vector<uint8_t> buffer(1 + 2 * (text.size() + 2), 0xEE);
        EXPECT_EQ(UTF8DecodeTo(GetParam().bytes, buffer.data() + 1, capacity), text.size());
        const size_t written = std::min(capacity, text.size());
        std::u16string units(written, u'\0');
        // The units start at an odd address, so they are copied out as bytes and not read through
        // a char16_t pointer.
        std::memcpy(units.data(), buffer.data() + 1, written * 2);
        EXPECT_EQ(units, text.substr(0, written)) << "capacity " << capacity;
        // This is the first byte after the written units. For "a?z" with capacity 2 the units fill
        // bytes 1 to 4, and byte 5 must still hold the filler.
        EXPECT_EQ(buffer[1 + written * 2], 0xEE) << "written past the capacity " << capacity;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decode, testing::ValuesIn(kUtf8DecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Encode, DropsUnpairedSurrogates) {
    EXPECT_EQ(UTF8Encode(u"a\xD800"
                         u"b\xDC00"
                         u"c"),
              "abc");
    EXPECT_EQ(UTF8Encode(std::u16string(1, char16_t(0xD83D))), "");
    EXPECT_EQ(UTF8Encode(u"\u00e9\u20ac\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8Buffers, ConversionsRespectTheDestinationSize) {
    const std::u16string text = u"a\u00e9\u20ac";  // 1 + 2 + 3 bytes
    // Without a destination the call returns the number of bytes needed.
    EXPECT_EQ(UnicodeToUtf8(nullptr, 0, text.data(), 3), 6u);
    char out[8] = {};
    EXPECT_EQ(UnicodeToUtf8(out, 8, text.data(), 3), 6u);
    EXPECT_EQ(std::string(out, 6), "a\xC3\xA9\xE2\x82\xAC");
    std::fill(std::begin(out), std::end(out), 'X');
    EXPECT_EQ(UnicodeToUtf8(out, 4, text.data(), 3), 4u);  // the euro sign does not fit: "?"
    // Byte 4 still holds the filler, so neither a part of the euro sign nor a terminating zero was
    // written past the capacity.
    EXPECT_EQ(std::string(out, 5), "a\xC3\xA9?X");

    char16_t units[4] = {};
    const std::string utf8 = "a\xC3\xA9\xE2\x82";  // the last character is cut short
    // The units are "a", U+00E9 and one question mark for each of the two leftover bytes, which
    // makes four.
    EXPECT_EQ(Utf8ToUnicode(nullptr, 0, utf8.data(), static_cast<uint32_t>(utf8.size())), 4u);
    // A capacity of two units ends the conversion after U+00E9, and the zero in the third unit
    // stays untouched.
    EXPECT_EQ(Utf8ToUnicode(units, 2, utf8.data(), static_cast<uint32_t>(utf8.size())), 2u);
    EXPECT_EQ(units[1], u'\u00e9');
    EXPECT_EQ(units[2], 0);
}

TEST(Utf8Buffers, IncompleteTailLength) {
    struct Case {
        std::string bytes;
        int32_t tail;
    };
    // The tail counts the bytes at the end that belong to a character still waiting for more. F0
    // 9F 98 lacks its fourth byte and gives 3, while the complete E2 82 AC gives 0. Continuation
    // bytes without a lead byte give 0, and FE counts as the lead of a longer form, so FE 80 gives
    // 2.
    const Case cases[] = {
        {"abc", 0},
        {"a\xC3", 1},
        {"a\xC3\xA9", 0},
        {"\xE2\x82", 2},
        {"\xE2\x82\xAC", 0},
        {"\xF0\x9F\x98", 3},
        {"\xF0\x9F\x98\x80", 0},
        {"", 0},
        {"\x82\x82", 0},
        {"a\xFE\x80", 2},
        {"\xFF\x80\x80\x80\x80\x80", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IncompleteUTF8TailLength(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                           static_cast<int32_t>(c.bytes.size())),
                  c.tail)
            << test::ToHex(TBytes(c.bytes.begin(), c.bytes.end()));
    }
}

TEST(SwapWordBytes, LeavesAnOddLastByte) {
    uint8_t data[5] = {1, 2, 3, 4, 5};
    SwapWordBytes(data, 5);
    EXPECT_EQ(TBytes(data, data + 5), (TBytes{2, 1, 4, 3, 5}));
    uint8_t copy[5] = {};
    // The copying form swaps the pairs again, which restores the original order, and it must carry
    // the odd last byte over as well.
    CopySwapWordBytes(data, copy, 5);
    EXPECT_EQ(TBytes(copy, copy + 5), (TBytes{1, 2, 3, 4, 5}));
}

TEST(CodePageEncoding, UnknownCodePageFallsBackToBytesOfTheSameValue) {
    // For a number without a known code page, bytes and the first 256 characters map to each other
    // by value. The euro sign, U+20AC, lies above that range and becomes a question mark.
    const Encoding& unknown = Encoding::GetEncoding(59999);
    EXPECT_EQ(unknown.GetWideString(TBytes{0x41, 0xE9}), u"A\u00e9");
    EXPECT_EQ(unknown.GetBytes(std::u16string_view(u"A\u00e9\u20ac")), (TBytes{0x41, 0xE9, '?'}));
}

TEST(CodePageEncoding, BadBytesAndUnmappableCharactersBecomeQuestionMarks) {
    const Encoding& cp1252 = Encoding::GetEncoding(1252);
    EXPECT_EQ(cp1252.GetWideString(TBytes{'a', 0x81, 'b'}), u"a?b");  // 0x81 is unassigned
    // U+1F600 takes two UTF-16 units but gives one question mark, so a surrogate pair is replaced
    // as one character.
    EXPECT_EQ(cp1252.GetBytes("\xD0\x96x\xF0\x9F\x98\x80y"), (TBytes{'?', 'x', '?', 'y'}));
    const Encoding& cp932 = Encoding::GetEncoding(932);
    EXPECT_EQ(cp932.GetWideString(TBytes{'a', 0x82}), u"a?");            // lead byte cut short
    EXPECT_EQ(cp932.GetAnsiString(TBytes{0x82, 0xA0}), "\xE3\x81\x82");  // HIRAGANA A
    EXPECT_EQ(cp932.CodePage(), 932u);
}

// Sample text: Latin-1, Latin Extended, Greek, Cyrillic, Hebrew, Arabic, Thai, Vietnamese,
// kana, CJK and Hangul, plus punctuation that code pages place differently.
std::string SampleText() {
    std::u16string text;
    auto range = [&](char16_t from, char16_t to) {
        // The counter is wider than char16_t, so it can pass an upper bound of 0xFFFF without
        // wrapping to zero. Both ends of a range are included. None of the ranges below touches
        // the surrogates, so UTF8Encode drops nothing.
        for (char32_t c = from; c <= to; ++c) {
            text += static_cast<char16_t>(c);
        }
    };
    range(0x20, 0x7E);
    range(0xA0, 0x17F);
    range(0x2010, 0x2030);
    text += u"\u20AC\u2122\u0192\u02C6\u02DC";
    range(0x370, 0x3CE);
    range(0x400, 0x45F);
    range(0x490, 0x491);
    range(0x5D0, 0x5EA);
    range(0x60C, 0x64A);
    range(0xE01, 0xE3A);
    range(0x1EA0, 0x1EF9);
    range(0x3041, 0x3096);
    range(0x30A1, 0x30FA);
    range(0x4E00, 0x4FFF);
    range(0xAC00, 0xAD80);
    range(0xFF61, 0xFF9F);
    return UTF8Encode(text);
}

class CodePageRoundTrip : public testing::TestWithParam<uint32_t> {};

// The code page's bytes of the sample text, as the iconv command makes them (characters it
// cannot represent dropped), must equal ours, and must decode back to the same text.
TEST_P(CodePageRoundTrip, MatchesTheIconvCommand) {
    if (!test::HaveProgram("iconv")) {
        GTEST_SKIP() << "needs the iconv command";
    }
    const uint32_t codePage = GetParam();
    // Three of the pages are known to iconv under a charset name; the others use "CP" and the
    // number.
    const std::string name = codePage == 20127   ? "ASCII"
                             : codePage == 28591 ? "ISO-8859-1"
                             : codePage == 20866 ? "KOI8-R"
                                                 : "CP" + std::to_string(codePage);
    // The iconv command may report failure after dropping characters even with -c, and "|| true"
    // hides that status. An empty result is still caught below.
    const auto bytes = test::RunCommand("iconv -c -f UTF-8 -t " + name + " || true", SampleText());
    ASSERT_TRUE(bytes.has_value());
    ASSERT_FALSE(bytes->empty());
    // Decoding iconv's own bytes leaves only the characters that the code page can hold, so the
    // comparisons below can demand equality in both directions.
    const auto text = test::RunCommand("iconv -f " + name + " -t UTF-8", *bytes);
    ASSERT_TRUE(text.has_value());
    const Encoding& e = codePage == 20127 ? Encoding::GetEncoding(20127) : Encoding::GetEncoding(codePage);
    if (codePage == 20127) {
        // 20127 answers the ASCII object, which converts through the system ANSI code page;
        // check the ASCII repertoire through a code page encoding of its own.
        const Encoding& ascii = Encoding::GetEncoding(28591);
        EXPECT_EQ(AsText(ascii.GetBytes(*text)), *bytes);
        return;
    }
    EXPECT_EQ(AsText(e.GetBytes(*text)), *bytes);
    EXPECT_EQ(e.GetAnsiString(AsBytes(*bytes)), *text);
    EXPECT_EQ(UTF8Encode(e.GetWideString(AsBytes(*bytes))), *text);
    // The ranged form writes the same bytes at an offset.
    const std::u16string wide = UTF8Decode(*text);
    TBytes dest(bytes->size() + 3, 0);
    // Start 1 is the first character, and the three bytes before the offset are the only spare
    // room. The output must fit the rest of the buffer exactly.
    EXPECT_EQ(e.GetBytes(std::u16string_view(wide), 1, static_cast<int32_t>(wide.size()), dest, 3),
              static_cast<int32_t>(bytes->size()));
    EXPECT_EQ(std::string(dest.begin() + 3, dest.end()), *bytes);
}

INSTANTIATE_TEST_SUITE_P(CodePages, CodePageRoundTrip,
                         testing::Values(874u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1253u, 1254u,
                                         1255u, 1256u, 1257u, 1258u, 20127u, 28591u, 20866u));

// The Unicode encodings against the iconv command on the same text (astral characters too).
TEST(UnicodeRoundTrip, MatchesTheIconvCommand) {
    if (!test::HaveProgram("iconv")) {
        GTEST_SKIP() << "needs the iconv command";
    }
    // The two added characters, U+1F600 and U+10348, need surrogate pairs in UTF-16, which the
    // sample text does not contain.
    const std::string text = SampleText() + "\xF0\x9F\x98\x80\xF0\x90\x8D\x88";
    struct Case {
        const Encoding* encoding;
        const char* name;
    };
    // The names with LE and BE matter: plain UTF-16 would make iconv write a byte order mark in
    // front, and the bytes would differ.
    for (const Case& c :
         {Case{&Encoding::Unicode(), "UTF-16LE"}, Case{&Encoding::BigEndianUnicode(), "UTF-16BE"},
          Case{&Encoding::UTF8(), "UTF-8"}}) {
        const auto bytes = test::RunCommand(std::string("iconv -f UTF-8 -t ") + c.name, text);
        ASSERT_TRUE(bytes.has_value()) << c.name;
        EXPECT_EQ(AsText(c.encoding->GetBytes(UTF8Decode(text))), *bytes) << c.name;
        EXPECT_EQ(c.encoding->GetAnsiString(AsBytes(*bytes)), text) << c.name;
    }
}

// The code set of real locales names the code page the process runs in.
TEST(CodePageFromCharsetName, NamesTheCodeSetsOfInstalledLocales) {
    struct Case {
        const char* locale;
        uint32_t codePage;
    };
    const Case cases[] = {
        {"ru_RU.CP1251", 1251}, {"ru_RU.KOI8-R", 20866},     {"de_DE.ISO-8859-1", 28591},
        {"en_US.UTF-8", 65001}, {"ja_JP.EUC-JP", 51932},     {"zh_TW.BIG5", 950},
        {"C", 20127},           {"pl_PL.ISO-8859-2", 28592},
    };
    for (const auto& c : cases) {
        // A separate locale object is queried, so the locale of the process stays as it is for
        // other tests.
        locale_t loc = newlocale(LC_CTYPE_MASK, c.locale, nullptr);
        if (!loc) {
            ADD_FAILURE() << "locale " << c.locale << " is not installed (package locales-all)";
            // An absent locale counts as a failure, but the remaining cases still run.
            continue;
        }
        // The name must be used before freelocale, because the returned string may belong to the
        // locale object.
        EXPECT_EQ(CodePageFromCharsetName(nl_langinfo_l(CODESET, loc)), c.codePage) << c.locale;
        freelocale(loc);
    }
    EXPECT_EQ(CodePageFromCharsetName("windows-1250"), 1250u);
    EXPECT_EQ(CodePageFromCharsetName("ibm866"), 866u);
    // Zero stands for a name that is not recognised.
    EXPECT_EQ(CodePageFromCharsetName("no-such-set"), 0u);
}

class SingleByteDecoding : public testing::TestWithParam<uint32_t> {};

// Every byte of a single-byte code page decodes as the iconv command decodes it, and an
// unassigned byte becomes "?".
TEST_P(SingleByteDecoding, EveryByteMatchesTheIconvCommand) {
    if (!test::HaveProgram("iconv")) {
        GTEST_SKIP() << "needs the iconv command";
    }
    const uint32_t codePage = GetParam();
    // Each byte gets a line of its own, so a byte that iconv drops leaves an empty line and the
    // later ones keep their positions. Byte 0x41, for example, is at index 0x21. Starting at 0x20
    // keeps the line feed itself out of the data.
    std::string lines;
    for (int b = 0x20; b < 0x100; ++b) {
        lines += static_cast<char>(b);
        lines += '\n';
    }
    const auto decoded =
        test::RunCommand("iconv -c -f CP" + std::to_string(codePage) + " -t UTF-8 || true", lines);
    ASSERT_TRUE(decoded.has_value());
    const auto expected = test::SplitLines(*decoded);
    // The bytes from 0x20 to 0xFF make 0xE0 lines. Any other count would shift the index used
    // below.
    ASSERT_EQ(expected.size(), 0xE0u);
    const Encoding& e = Encoding::GetEncoding(codePage);
    for (int b = 0x20; b < 0x100; ++b) {
        const TBytes one = {static_cast<uint8_t>(b)};
        const std::string& want = expected[static_cast<size_t>(b - 0x20)];
        const std::string got = e.GetAnsiString(one);
        if (want.empty()) {
            EXPECT_EQ(got, "?") << "byte " << b;
        } else {
            EXPECT_EQ(got, want) << "byte " << b;
            // Only an assigned byte can be encoded back. The question mark of an unassigned one
            // would give 0x3F.
            EXPECT_EQ(e.GetBytes(got), one) << "byte " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CodePages, SingleByteDecoding,
                         testing::Values(874u, 1250u, 1251u, 1252u, 1253u, 1254u, 1255u, 1256u, 1257u));

}  // namespace
}  // namespace halvik
