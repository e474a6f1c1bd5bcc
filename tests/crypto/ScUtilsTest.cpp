// Utilities of the secure stack: list splitting, Base32, host-name masks, time helpers,
// the compression refusal, value-object lists, collections and the byte helpers.
#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "base/CRFunctions.h"
#include "crypto/ScByteUtils.h"
#include "crypto/ScUtils.h"

using namespace halvik;

namespace {

// Table-driven suites feed Base32 texts and masks to the decoder and the matcher and compare the
// results with literals. Mask matching is checked a second time against ReferenceMatch, a slow
// recursive matcher, on random masks and names. The list and collection tests need concrete items,
// so small classes here implement the clone, assign and text hooks. Where the code or text of a
// refusal matters, the test catches the exception and compares it, with ADD_FAILURE on the path
// where nothing was thrown. The process-wide LC_CTYPE locale is changed by one test, which
// restores it before checking its results.
struct TBase32Case {
    const char* Name;
    const char* Encoded;
    const char* Decoded;
};

void PrintTo(const TBase32Case& c, std::ostream* os) {
    *os << c.Encoded;
}

// Each symbol carries five bits and leftover bits are dropped: M is 12 and Y is 24, so MY gives
// 01100 11000, of which the first eight bits are 0x66, 'f'. In "mzxw6" the lower-case letters are
// skipped and the 6 alone yields five bits, too few for a byte, hence the empty result. Skipping
// the space and the dash in "MZX W6-YTB" leaves eight symbols, which make exactly five bytes.
const TBase32Case Base32Cases[] = {
    // RFC 4648 section 10, plus the skipping rules
    {"Empty", "", ""},
    {"F", "MY======", "f"},
    {"Fo", "MZXQ====", "fo"},
    {"Foo", "MZXW6===", "foo"},
    {"Foob", "MZXW6YQ=", "foob"},
    {"Fooba", "MZXW6YTB", "fooba"},
    {"Foobar", "MZXW6YTBOI======", "foobar"},
    {"LowerCaseIsSkipped", "mzxw6", ""},
    {"SeparatorsSkipped", "MZX W6-YTB", "fooba"},
    {"PadEndsDecoding", "MY======MZXW6===", "f"},
};

class Base32 : public testing::TestWithParam<TBase32Case> {};

TEST_P(Base32, Decodes) {
    const auto bytes = TBase32::Decode(std::string_view(GetParam().Encoded));
    // The decoded bytes are copied into a string so that they compare with the literal and print
    // readably on failure.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), GetParam().Decoded);
}

// The Name field becomes part of the test name, so it must be unique within the table and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base32, testing::ValuesIn(Base32Cases),
                         [](const auto& info) { return std::string(info.param.Name); });

struct TMaskCase {
    const char* Name;
    const char* Mask;
    const char* Text;
    bool Matches;
};

void PrintTo(const TMaskCase& c, std::ostream* os) {
    *os << c.Mask << " ~ " << c.Text;
}

// The order of wildcards matters: in "a*?" the question mark directly after the star is ignored,
// so "a" matches, while in "a?*" it comes first and needs a character of its own. The bytes 0xE9
// and 0xC9 differ by 0x20, just as ASCII 'a' and 'A' do, yet they must not fold. The letter t ends
// the hex escape before it, since it is no hex digit.
const TMaskCase MaskCases[] = {
    {"WildcardHost", "*.ab", "x.AB", true},
    {"WildcardNeedsTheDot", "*.ab", "ab", false},
    {"NegatedSetRejectsDigit", "a[!0-9]c", "a1c", false},
    {"NegatedSetAcceptsLetter", "a[!0-9]c", "abc", true},
    {"CaseInsensitive", "WWW.Example.COM", "www.example.com", true},
    {"MustConsumeWholeName", "www.example.com", "www.example.com.evil", false},
    {"StarMatchesEmpty", "a*b", "ab", true},
    {"StarBacktracks", "*.example.com", "a.b.example.com", true},
    {"Question", "h?st", "host", true},
    {"QuestionNeedsACharacter", "h?st", "hst", false},
    {"RangeSet", "v[1-3].example", "V2.example", true},
    {"RangeSetOutside", "v[1-3].example", "v4.example", false},
    {"StarAtEnd", "abc*", "abcdef", true},
    {"SeveralStars", "*a*b*c*", "xxaxxbxxcxx", true},
    {"SeveralStarsOrder", "*a*b*c*", "cba", false},
    {"StarThenQuestionIsOneStar", "a*?", "a", true},
    {"QuestionThenStar", "a?*", "a", false},
    {"OnlyAsciiLettersFoldCase", "\xE9t\xE9", "\xC9T\xC9", false},
    {"HighBytesCompareAsThemselves", "\xE9t\xE9", "\xE9T\xE9", true},
};

class Masks : public testing::TestWithParam<TMaskCase> {};

TEST_P(Masks, MatchAsExpected) {
    const auto& c = GetParam();
    EXPECT_EQ(TScMask(c.Mask).Matches(c.Text), c.Matches) << c.Mask << " vs " << c.Text;
}

INSTANTIATE_TEST_SUITE_P(HostNames, Masks, testing::ValuesIn(MaskCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Case folding is for ASCII letters only, also when the program runs under an 8-bit locale
// whose toupper would fold accented letters as well.
TEST(Masks, FoldOnlyAsciiUnderAnEightBitLocale) {
    // The name is copied because a later setlocale call may overwrite the string it returned.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
    if (std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1") == nullptr && std::setlocale(LC_CTYPE, "de_DE") == nullptr) {
        GTEST_SKIP() << "no ISO-8859-1 locale here (tools/install-deps.sh installs locales-all)";
    }
    // Both results are kept in variables so that the locale can be put back before any expectation
    // is evaluated.
    const bool folded = TScMask("\xE9t\xE9").Matches("\xC9T\xC9");
    const bool ascii = TScMask("\xE9t\xE9").Matches("\xE9T\xE9");
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_FALSE(folded);
    EXPECT_TRUE(ascii);
}

// A certificate's names come from the peer: a mask with many stars against a long name that
// almost matches must still be answered at once (trying every split of the name between the
// stars would take longer than any handshake may).
TEST(Masks, ManyStarsAgainstALongNameAnswerAtOnce) {
    // The finished mask holds 29 "*a" pairs and a final "*b", 30 stars in all, which is the
    // largest number the constructor is shown to accept in InvalidMasksAreRefused.
    std::string mask;
    for (int i = 0; i < 29; ++i) {
        mask += "*a";
    }
    mask += "*b";
    const std::string name(4000, 'a');
    EXPECT_FALSE(TScMask(mask).Matches(name));
    EXPECT_TRUE(TScMask(mask).Matches(name + "b"));
    // The mask needs 29 letters a before the b, and this name has 28, so it fails by a single
    // character.
    EXPECT_FALSE(TScMask(mask).Matches(std::string(28, 'a') + "b"));
    // Six negated sets need six characters other than a before the final c, and the tail supplies
    // exactly six b's. The 3000 leading a's all have to go to the stars.
    EXPECT_TRUE(TScMask("*[!a]*[!a]*[!a]*[!a]*[!a]*[!a]*c").Matches(std::string(3000, 'a') + "bbbbbbc"));
}

// Every split of the name between the stars, tried one by one: slow but plainly right, for
// short masks over a small alphabet.
bool ReferenceMatch(std::string_view mask, std::string_view name) {
    // Folds by character range instead of toupper, so the locale has no influence on the
    // reference.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (mask.empty()) {
        return name.empty();
    }
    if (mask[0] == '*') {
        size_t rest = 1;
        while (rest < mask.size() && (mask[rest] == '*' || mask[rest] == '?')) {
            ++rest;  // "**" is one star, and "?" right after a star is ignored
        }
        // The bound is inclusive: the star may take nothing or the whole name.
        for (size_t taken = 0; taken <= name.size(); ++taken) {
            if (ReferenceMatch(mask.substr(rest), name.substr(taken))) {
                return true;
            }
        }
        return false;
    }
    if (name.empty()) {
        return false;
    }
    if (mask[0] == '?') {
        return ReferenceMatch(mask.substr(1), name.substr(1));
    }
    if (mask[0] == '[') {
        const size_t close = mask.find(']');
        const bool negate = mask[1] == '!';
        const std::string_view members = mask.substr(negate ? 2 : 1, close - (negate ? 2 : 1));
        // For "[!A]" and the name character 'a', the folded 'A' is found, so in equals negate and
        // the match fails. For 'b' nothing is found, in differs from negate, and matching goes on
        // behind the bracket.
        const bool in = members.find(upper(name[0])) != std::string_view::npos;
        return in != negate && ReferenceMatch(mask.substr(close + 1), name.substr(1));
    }
    return upper(mask[0]) == upper(name[0]) && ReferenceMatch(mask.substr(1), name.substr(1));
}

TEST(Masks, AgreeWithTryingEverySplit) {
    // The sets are in upper case because ReferenceMatch requires it. Neighbouring pieces can join
    // into longer wildcard runs such as "**?", which the table above does not cover.
    const char* const pieces[] = {"a", "b", "?", "*", "[AB]", "[!A]", "**", "*?"};
    const char letters[] = {'a', 'b', 'A', 'c'};
    // The standard fixes the output of mt19937 for a given seed, and the plain remainders below
    // avoid library-specific distributions, so a failing pair comes up again on the next run.
    std::mt19937 random(20261212);
    for (int round = 0; round < 20000; ++round) {
        std::string mask;
        // Gives 0 to 6 pieces, so the empty mask occurs too. At most 12 stars can come together,
        // well under the limit at which the constructor refuses a mask.
        for (int n = static_cast<int>(random() % 7); n > 0; --n) {
            mask += pieces[random() % std::size(pieces)];
        }
        std::string name;
        for (int n = static_cast<int>(random() % 9); n > 0; --n) {
            name += letters[random() % std::size(letters)];
        }
        ASSERT_EQ(TScMask(mask).Matches(name), ReferenceMatch(mask, name)) << mask << " ~ " << name;
    }
}

TEST(Masks, InvalidMasksAreRefused) {
    // The number in parentheses is a position counted from 1: in "a[]b" the closing bracket is
    // character 3, in "[-a]" the dash is character 2, and for the unclosed "[abc" it is the last
    // character, 4.
    const std::pair<std::string, std::string> cases[] = {
        {"[abc", "'[abc' is an invalid mask at (4)"},
        {"a[]b", "'a[]b' is an invalid mask at (3)"},
        {"[-a]", "'[-a]' is an invalid mask at (2)"},
    };
    for (const auto& [mask, message] : cases) {
        try {
            TScMask m(mask);
            ADD_FAILURE() << mask << " accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), message);
        }
    }
    std::string thirtyOne;
    for (int i = 0; i < 31; ++i) {
        thirtyOne += "*a";
    }
    EXPECT_THROW(TScMask{thirtyOne}, Exception);
    // Dropping the first "*a" leaves 30 stars, so the two lines together pin the limit from both
    // sides.
    EXPECT_NO_THROW(TScMask{thirtyOne.substr(2)});
}

TEST(Time, UtcOffsetIsAFractionOfADay) {
    // The offset is a fraction of a day, so multiplying by 86400 gives seconds: one hour is 1/24,
    // or 3600. The second of slack in the bounds and the half second below absorb floating-point
    // rounding.
    const double seconds = GetUTCOffset() * 86400.0;
    EXPECT_GT(seconds, -14.0 * 3600 - 1);
    EXPECT_LT(seconds, 14.0 * 3600 + 1);
    EXPECT_NEAR(seconds, static_cast<double>(GetUTCOffsetSeconds()), 0.5);
}

TEST(Compression, IsRefusedInsteadOfEmptyingPayloads) {
    TScZCompression compression;
    const std::vector<uint8_t> payload{1, 2, 3};
    // Pass 0 compresses and pass 1 decompresses; both must throw, since returning normally would
    // count as success.
    for (int op = 0; op < 2; ++op) {
        try {
            if (op == 0) {
                compression.Compress(payload, true);
            } else {
                compression.Decompress(payload);
            }
            ADD_FAILURE() << "compression operation " << op << " succeeded";
        } catch (const EScError& e) {
            EXPECT_EQ(e.ErrorCode(), seCompressionNotSupported);
        }
    }
}

// Minimal value object with one string, used as the element type of the list test and as the
// target of failing assignments.
class TTestName : public TScPersistent {
public:
    explicit TTestName(std::string value = {}) : FValue(std::move(value)) {}
    std::unique_ptr<TScPersistent> Clone() const override { return std::make_unique<TTestName>(FValue); }
    void Assign(const TScPersistent* source) override {
        // The cast gives null for an object of another class and for a null source alike, so one
        // branch covers both. RaiseAssignError has to leave by an exception, because other is
        // dereferenced right after it.
        const auto* other = dynamic_cast<const TTestName*>(source);
        if (other == nullptr) {
            RaiseAssignError(source);
        }
        FValue = other->FValue;
    }
    std::string_view ClassName() const override { return "TTestName"; }
    std::string FValue;
};

// A second, unrelated class, needed so that an assignment between different classes can fail; it
// refuses every source itself.
class TTestOid : public TScPersistent {
public:
    std::unique_ptr<TScPersistent> Clone() const override { return std::make_unique<TTestOid>(); }
    void Assign(const TScPersistent* source) override { RaiseAssignError(source); }
    std::string_view ClassName() const override { return "TTestOid"; }
};

TEST(Persistent, AssignErrorNamesBothClasses) {
    TTestName name;
    TTestOid oid;
    try {
        name.Assign(&oid);
        ADD_FAILURE() << "assigned";
    } catch (const EScError& e) {
        // The source class is named first and the target second; a null source appears as nil in
        // the message below.
        EXPECT_EQ(e.Message(), "Cannot assign a TTestOid to a TTestName");
        EXPECT_EQ(e.ErrorCode(), seAssignError);
    }
    try {
        name.Assign(nullptr);
        ADD_FAILURE() << "assigned";
    } catch (const EScError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a nil to a TTestName");
    }
}

TEST(PersistentList, OwnsClonesAndRefusesNull) {
    TScPersistentObjectList<TTestName> list;
    list.Add(std::make_unique<TTestName>("a"));
    list.Add(std::make_unique<TTestName>("b"));
    EXPECT_THROW(list.Add(nullptr), EScError);
    // The refused null must not leave an empty slot behind, so the count stays at 2.
    EXPECT_EQ(list.Count(), 2u);

    TScPersistentObjectList<TTestName> copy;
    copy.Assign(list);
    ASSERT_EQ(copy.Count(), 2u);
    EXPECT_EQ(copy.Items(1).FValue, "b");
    // Different addresses show that Assign cloned the items, so neither list depends on the
    // lifetime of the other's.
    EXPECT_NE(&copy.Items(1), &list.Items(1));
    // Self-assignment must keep the items; clearing the target before cloning the source would
    // empty both, as they are the same list.
    copy.Assign(copy);
    EXPECT_EQ(copy.Count(), 2u);

    // Remove looks for the object by address and returns the index it had, or -1 for an item that
    // belongs to another list.
    EXPECT_EQ(list.Remove(&list.Items(0)), 0);
    EXPECT_EQ(list.Remove(&copy.Items(0)), -1);
    EXPECT_THROW(list.Delete(5), Exception);
    list.SetItem(0, std::make_unique<TTestName>("z"));
    EXPECT_EQ(list.Items(0).FValue, "z");
}

class TNamedItem : public TScCollectionItem {
public:
    explicit TNamedItem(std::string name) : FName(std::move(name)) {}
    std::string GetAsString() const override { return FName; }
    std::string FName;
};

TEST(Collection, JoinsNamesWithCommasAndNotifies) {
    TScCollection collection;
    int changes = 0;
    collection.OnChanged = [&](TScCollection&) { ++changes; };
    EXPECT_EQ(collection.GetAsString(), "");
    collection.Add(std::make_unique<TNamedItem>("aes128-ctr"));
    collection.Add(std::make_unique<TNamedItem>("aes256-ctr"));
    EXPECT_EQ(collection.GetAsString(), "aes128-ctr,aes256-ctr");
    collection.Clear();
    // Two additions and one Clear make three notifications; reading the joined text adds none.
    EXPECT_EQ(changes, 3);
}

TEST(StreamUtils, WriteLineEndsWithLineFeed) {
    std::ostringstream out;
    TStreamUtils::WriteLine(out, "-----BEGIN PUBLIC KEY-----");
    TStreamUtils::WriteLine(out, "");
    // An empty line still writes its line feed, and no carriage return is added.
    EXPECT_EQ(out.str(), "-----BEGIN PUBLIC KEY-----\n\n");
}

TEST(ByteUtils, MixBytesAndFriends) {
    std::vector<uint8_t> one{0};
    EXPECT_EQ(MixBytes(0, one), 1u);
    EXPECT_EQ(one[0], 0);
    std::vector<uint8_t> two{0, 0};
    // Starting again from 0, the state is 1 after the first zero byte, as shown above, and
    // 134775814 after the second. The data byte is zero, so the expected output is the top byte of
    // that state, 8.
    const uint32_t state = MixBytes(0, two);
    EXPECT_EQ(state, 134775814u);
    EXPECT_EQ(two[1], static_cast<uint8_t>(134775814u >> 24));

    // The count is taken modulo 32, so 33 rotates by one: the top bit wraps round to bit 0 and the
    // old bit 0 moves to bit 1.
    EXPECT_EQ(RotateLeft32(0x80000001u, 33), 0x00000003u);
    EXPECT_EQ(ReverseNibbleBits(0x1), 0x8);
    EXPECT_EQ(ReverseNibbleBits(0x6), 0x6);
    EXPECT_EQ(ByteSwap32(0x01020304u), 0x04030201u);
    EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);

    std::vector<uint8_t> buffer(10, 0);
    // The offset counts 32-bit words, so 1 means byte 4. Seven source bytes meet six remaining
    // buffer bytes, and the surplus one is dropped instead of written past the end.
    XorWords(buffer, 1, std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));

    std::vector<uint8_t> words(12, 0);
    PutIntLE(0x01020304u, words, 0);
    PutIntBE(0x01020304u, words, 4);
    EXPECT_EQ(GetIntBE(words, 4), 0x01020304u);
    EXPECT_EQ(words[0], 0x04);
    // Eight bytes from offset 4 end exactly at the buffer's size of 12; from offset 5 they would
    // need 13, so that call must throw.
    PutInt64BE(0x1122334455667788ull, words, 4);
    EXPECT_EQ(GetInt64BE(words, 4), 0x1122334455667788ull);
    EXPECT_ANY_THROW(PutInt64BE(1, words, 5));
    EXPECT_ANY_THROW(GetIntBE(words, 100));

    std::vector<uint8_t> reversed{1, 2, 3, 4};
    ReverseBytes(reversed);
    EXPECT_EQ(reversed, (std::vector<uint8_t>{4, 3, 2, 1}));
}

}  // namespace
