/*
 * Checks that TBase64 turns bytes into Base64 text and back, on whole buffers, on index ranges and
 * on streams. Bytes and Text convert between the string views of the tables and the byte vectors
 * that the codec works on. The first table runs in both directions, while the lenient one is only
 * decoded, since encoding cannot bring back junk or a missing pad. Random data is then compared
 * with an outside program, and the last test spreads one group across a long stream.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "BaseTestTools.h"
#include "base/Base64.h"
#include "base/Exceptions.h"
#include "base/MemoryHelpers.h"

namespace halvik {
namespace {

// Converting char to uint8_t keeps the bit pattern, so \x80 reaches the decoder as 128 even where
// char is signed.
std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

struct Base64Case {
    std::string_view name, encoded, decoded;
};

const Base64Case kRfc4648[] = {
    {"Empty", "", ""},
    {"OneByteTwoPads", "Zg==", "f"},
    {"TwoBytesOnePad", "Zm8=", "fo"},
    {"ThreeBytesNoPad", "Zm9v", "foo"},
    {"FourBytes", "Zm9vYg==", "foob"},
    {"FiveBytes", "Zm9vYmE=", "fooba"},
    {"SixBytes", "Zm9vYmFy", "foobar"},
};

class Base64Vectors : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Vectors, DecodesAndRoundTrips) {
    const auto& c = GetParam();
    EXPECT_EQ(Text(TBase64::Decode(Bytes(c.encoded))), c.decoded);
    EXPECT_EQ(Text(TBase64::Encode(Bytes(c.decoded))), c.encoded);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors, testing::ValuesIn(kRfc4648),
                         [](const auto& info) { return std::string(info.param.name); });

struct LenientCase {
    std::string_view name, encoded, decoded;
};

// "QUI" carries 18 bits, of which 16 make "AB" and the last two are dropped. The literal with high
// bytes is split after \xFF because the 9 that follows is a hex digit and would otherwise join the
// escape.
const LenientCase kLenient[] = {
    {"LineBreaks", "Zm9v\r\nYmFy\n", "foobar"},
    {"UnpaddedThree", "QUI", "AB"},
    {"UnpaddedTwo", "QQ", "A"},
    {"StopsAtPad", "Zg==Zm9v", "f"},
    {"HighBytesAndJunkSkipped",
     "Z\x80m\xFF"
     "9*v",
     "foo"},
    {"OnlyJunk", " \t\r\n!!", ""},
};

class Base64Lenient : public testing::TestWithParam<LenientCase> {};

TEST_P(Base64Lenient, SkipsWhatIsNotBase64) {
    EXPECT_EQ(Text(TBase64::Decode(Bytes(GetParam().encoded))), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Lenient, testing::ValuesIn(kLenient),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Base64, InternalDecodeReportsTheIncompleteGroup) {
    const auto input = Bytes("Zm9vYm");
    std::vector<uint8_t> out(8);
    bool padFound = false;
    // Of the six characters, "Zm9v" gives three bytes and "Ym" is left over, hence a remainder of
    // 2.
    const auto r = TBase64::InternalDecode(input, 0, input.size(), out, 0, padFound);
    EXPECT_EQ(r.OutCount, 3u);
    EXPECT_EQ(r.Remainder, 2u);
    EXPECT_FALSE(padFound);
    EXPECT_THROW(TBase64::InternalDecode(input, 4, 3, out, 0, padFound), EArgumentOutOfRangeException);
    EXPECT_THROW(TBase64::Encode(input, 5, 2), EArgumentOutOfRangeException);
    // Three bytes encode to four characters, so this buffer is one short.
    std::vector<uint8_t> small(3);
    EXPECT_THROW(TBase64::InternalEncode(input, 0, 3, small, 0), EArgumentOutOfRangeException);
}

// Random data against coreutils base64: our unwrapped text equals `base64 -w0`, and its
// default output, wrapped at 76 columns, decodes back through us.
TEST(Base64, MatchesCoreutils) {
    if (!test::HaveProgram("base64")) {
        GTEST_SKIP() << "needs coreutils base64";
    }
    std::mt19937 rng(64);
    // 57 bytes make exactly one full line of 76 characters, so 56, 57 and 58 test both sides of
    // the wrap.
    for (size_t length : {1u, 2u, 3u, 56u, 57u, 58u, 1000u, 70000u}) {
        std::string data(length, '\0');
        for (auto& c : data) {
            c = static_cast<char>(rng());
        }
        const auto flat = test::RunCommand("base64 -w0", data);
        ASSERT_TRUE(flat.has_value());
        EXPECT_EQ(Text(TBase64::Encode(Bytes(data))), *flat) << length;
        const auto wrapped = test::RunCommand("base64", data);
        ASSERT_TRUE(wrapped.has_value());
        EXPECT_EQ(Text(TBase64::Decode(Bytes(*wrapped))), data) << length;

        MemoryStream in;
        in.Write(Bytes(*wrapped));
        in.Seek(0, TSeekOrigin::soBeginning);
        MemoryStream out;
        TBase64::DecodeStream(in, out);
        EXPECT_EQ(Text(out.ToArray()), data) << length;

        MemoryStream plain;
        plain.Write(Bytes(data));
        plain.Seek(0, TSeekOrigin::soBeginning);
        MemoryStream encoded;
        TBase64::EncodeStream(plain, encoded);
        EXPECT_EQ(Text(encoded.ToArray()), *flat) << length;
    }
}

// A long run of blanks (more than one read block) between the characters of one group must
// not stop the stream decoder from making progress.
TEST(Base64, DecodeStreamCrossesLongRunsOfJunk) {
    // "Zm" holds only 12 bits of the group, which the decoder must carry across the blanks until
    // "9v" completes "foo".
    std::string text = "Zm";
    text += std::string(200000, ' ');
    text += "9v";
    text += std::string(70000, '\n');
    MemoryStream in;
    in.Write(Bytes(text));
    in.Seek(0, TSeekOrigin::soBeginning);
    MemoryStream out;
    TBase64::DecodeStream(in, out);
    EXPECT_EQ(Text(out.ToArray()), "foo");

    MemoryStream junkOnly;
    junkOnly.Write(std::vector<uint8_t>(140000, '*'));
    junkOnly.Seek(0, TSeekOrigin::soBeginning);
    MemoryStream none;
    TBase64::DecodeStream(junkOnly, none);
    EXPECT_EQ(none.Length(), 0u);
    EXPECT_THROW(TBase64::DecodeStream(none, none), Exception);
}

}  // namespace
}  // namespace halvik
