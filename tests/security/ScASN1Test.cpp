/*
 * Tests the ASN.1 layer from the bottom up: identifier content, template text, decoding and
 * rebuilding of trees, malformed input, and the table of identifier descriptions. Data goes in and
 * out as hex through Hex and HexOf, and CodeOf turns a thrown error into a code that can be
 * compared. A decode can end in three ways which the tests keep apart: true, false without an
 * exception, and an EScError. Several inputs are decoded both from memory and from a stream, and
 * the two have to agree.
 */
#include "security/asn1/ScASN1.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/CRFunctions.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/asn1/ScOIDDescriptions.h"

namespace halvik {
namespace {

// Blanks are dropped before conversion, so test data can be grouped for reading.
std::vector<uint8_t> Hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ') {
            compact.push_back(c);
        }
    }
    return HexToBytes(compact);
}

// Letters are raised to upper case to match the expected strings. The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string HexOf(std::span<const uint8_t> bytes) {
    std::string text = BytesToHex(bytes);
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Returns seSuccess when the action throws nothing. Its return value is lost, so callers that need
// it capture a variable by reference. Exceptions of other types pass through and fail the test in
// GoogleTest.
TScErrorCode CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EScError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

// --- OBJECT IDENTIFIER content ---------------------------------------------------------------

struct TOidCase {
    const char* Name;
    const char* Dotted;
    const char* Content;
};

// The first two arcs share one number, 40 * first + second, and each number is written in groups
// of seven bits with the top bit set on all but the last octet. So 1.2 gives 42, or 2A, and 128
// gives 81 00. For 2.999 the number is 80 + 999 = 1079 = 8 * 128 + 55, hence 88 37, which shows
// that the first number may itself take more than one octet.
const TOidCase OidCases[] = {
    {"Rsadsi", "1.2.840.113549", "2A864886F70D"},
    {"Arc128", "1.2.128", "2A8100"},
    {"Arc2097152", "1.2.2097152", "2A81808000"},
    {"TwoOctetFirstSubidentifier", "2.999", "8837"},
    {"CommonName", "2.5.4.3", "550403"},
    {"ArcAbove32Bits", "2.5.4.4294967299", "55049080808003"},
    {"Arc64Bits", "1.2.18446744073709551615", "2A81FFFFFFFFFFFFFFFF7F"},
    {"ZeroZero", "0.0", "00"},
};

class OidCodec : public testing::TestWithParam<TOidCase> {};

// Each row is checked in both directions, so an encoder and a decoder that share the same mistake
// still fail against the fixed text.
TEST_P(OidCodec, EncodesAndDecodesExactly) {
    const auto& c = GetParam();
    EXPECT_EQ(HexOf(TScASN1Writer::SetOID(c.Dotted)), c.Content);
    EXPECT_EQ(TScASN1Reader::GetOID(Hex(c.Content)), c.Dotted);
}

// Name becomes part of the test name, so a new row needs a unique one made of letters and digits,
// without blanks or dots.
INSTANTIATE_TEST_SUITE_P(Asn1, OidCodec, testing::ValuesIn(OidCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(OidCodec, RefusesMalformedContent) {
    struct TBad {
        const char* Content;
        const char* Why;
    };
    const TBad bad[] = {
        {"55048003", "leading 0x80 in an arc would read like 2.5.4.3"},
        {"808837", "leading 0x80 in the first subidentifier"},
        {"550483", "content ends inside an arc"},
        {"2A8280808080808080808000", "arc beyond 64 bits"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(CodeOf([&] { TScASN1Reader::GetOID(Hex(b.Content)); }), seWrongDataFormat) << b.Why;
    }
    // Empty content is not an error: it reads as an empty string.
    EXPECT_EQ(TScASN1Reader::GetOID({}), "");
}

TEST(OidCodec, RefusesWhatItCannotEncode) {
    // The prefix takes one octet and the 40 arcs take 160, so the content would come to 161
    // octets.
    std::string longOid = "1.2";
    for (int i = 0; i < 40; ++i) {
        longOid += ".268435455";  // four octets each: far beyond 128 content octets
    }
    // In turn: an arc that is no number, a first arc above 2, a second arc above 39 under a first
    // arc of 1, a single arc, an arc one past the 64-bit maximum, and a negative arc. The limit of
    // 39 keeps the combined first number unambiguous: 1.40 would give 80, the same as 2.0.
    const char* bad[] = {"1.2.x", "3.1", "1.40", "1", "1.2.18446744073709551616", "1.-2"};
    for (const char* text : bad) {
        EXPECT_EQ(CodeOf([&] { TScASN1Writer::SetOID(text); }), seCannotConvert) << text;
    }
    EXPECT_EQ(CodeOf([&] { TScASN1Writer::SetOID(longOid); }), seCannotConvert);
}

// --- templates -------------------------------------------------------------------------------

TEST(Asn1Template, SignatureValueBuildsDer) {
    TScASN1Compiler compiler;
    // Parsing with a description and no data only sets up the tree, whose nodes are then filled in
    // by name.
    compiler.Parse(asn1_EC_SIGN_DESC);
    ASSERT_NE(compiler.GetRoot(), nullptr);
    EXPECT_EQ(compiler.GetLexem("R").Tag(), 0x02);
    compiler.GetLexem("R").SetAsInteger(1);
    compiler.GetLexem("s").SetAsInteger(2);
    EXPECT_EQ(HexOf(compiler.Build()), "3006020101020102");
}

TEST(Asn1Template, TagsFollowTheNotation) {
    auto root = TScASN1Compiler::CompileTemplate(
        "\"A\" [0] IMPLICIT OCTSTR, \"B\" [1] IMPLICIT SEQ {INT}, \"C\" [3] SEQ[] {INT}, \"D\" ANY, "
        "\"T\" CHOICE {UTCTIME, GENTIME}, \"F\" CHOICE {OCTSTR, IA5STR, ANY}");
    // 0x80 is the context-specific class with number 0. B adds the constructed bit 0x20 because a
    // SEQ is constructed: 0x80 + 0x20 + 1 = 0xA1. C has an explicit tag, which wraps a whole
    // element and so is constructed as well.
    EXPECT_EQ(root->Lexems("A").Tag(), 0x80);
    EXPECT_EQ(root->Lexems("B").Tag(), 0xA1);
    EXPECT_EQ(root->Lexems("C").Tag(), 0xA3);
    EXPECT_EQ(root->Lexems("C").Kind(), TScLexemKind::lkArray);
    // ANY has no tag of its own; 0xFF marks that.
    EXPECT_EQ(root->Lexems("D").Tag(), 0xFF);
    // A choice made up of the two time types gets a simpler node type than one that mixes other
    // types or ANY.
    EXPECT_EQ(root->Lexems("T").DataType(), dtSimpleChoice);
    EXPECT_EQ(root->Lexems("F").DataType(), dtChoice);
}

TEST(Asn1Template, MalformedTextIsRefused) {
    const char* bad[] = {
        "\"A\" FOO",               // not a keyword
        "\"A INT",                 // missing closing quote
        "\"A\" [0 INT",            // missing bracket
        "\"A\" [0] IMPLICIT ANY",  // IMPLICIT on ANY
        "\"A\" IMPLICIT INT",      // IMPLICIT without a tag
        "\"A\" SEQ",               // SEQ without a body
        "\"A\" SEQ {INT",          // missing closing brace
        "\"A\" OID(1.2",           // missing parenthesis
        "\"A\" INT [x]",           // "[" that is not "[]"
        "\"A\" [31] INT",          // tag number beyond the one-octet form
        "\"A\" seq {INT}",         // keywords are upper case
    };
    for (const char* text : bad) {
        EXPECT_EQ(CodeOf([&] { TScASN1Compiler::CompileTemplate(text); }), seWrongDataFormat) << text;
    }
}

TEST(Asn1Template, OptionalElementsAndNullNodes) {
    auto tmpl = TScASN1Compiler::CompileTemplate(
        "SEQ {\"A\" INT, \"B\" OPTIONAL BOOL, \"C\" OCTSTR, \"D\" OPTIONAL INT, \"N\" NULL}");
    TScASN1Compiler compiler;
    // A and C present, B missing between them, D missing at the end.
    ASSERT_TRUE(compiler.ParseTree(*tmpl, Hex("3009020105040201020500")));
    EXPECT_TRUE(compiler.GetLexem("B").IsNull());
    EXPECT_EQ(compiler.GetLexem("A").AsInteger(), 5u);
    EXPECT_EQ(HexOf(compiler.GetLexem("C").AsBytes()), "0102");
    EXPECT_TRUE(compiler.GetLexem("D").IsNull());
    EXPECT_EQ(HexOf(compiler.Build()), "3009020105040201020500");
    // A mandatory element missing fails the decode.
    EXPECT_FALSE(compiler.ParseTree(*tmpl, Hex("30070201050101FF0500")));

    // Building: a null optional node is left out; NULL is written as 05 00.
    TScASN1Compiler builder;
    // Empty data leaves nothing to decode, so the result is ignored; the call serves to give the
    // builder a tree to fill.
    builder.ParseTree(*TScASN1Compiler::CompileTemplate("SEQ {\"A\" INT, \"N\" NULL, \"O\" OPTIONAL INT}"), {});
    builder.GetLexem("A").SetAsInteger(1);
    EXPECT_EQ(HexOf(builder.Build()), "30050201010500");
}

TEST(Asn1Template, IntegerAccessors) {
    auto tmpl = TScASN1Compiler::CompileTemplate("\"I\" INT");
    TScASN1Compiler c;
    ASSERT_TRUE(c.ParseTree(*tmpl, Hex("0201FF")));
    // The content octet FF is read as unsigned 255, although as a two's complement INTEGER it
    // would be -1.
    EXPECT_EQ(c.GetLexem("I").AsInteger(), 255u);
    c.GetLexem("I").SetAsInteger(-5);
    // A negative value is not encoded as such: it is written as zero.
    EXPECT_EQ(HexOf(c.Build()), "020100");
    c.GetLexem("I").SetAsInteger(128);
    // 128 is 0x80, whose top bit would read as a sign, so a zero octet goes in front.
    EXPECT_EQ(HexOf(c.Build()), "02020080");
    // An accessor that does not suit the node's type throws, as does the search for an unknown
    // name.
    EXPECT_EQ(CodeOf([&] { c.GetLexem("I").AsOID(); }), seCannotConvert);
    EXPECT_EQ(CodeOf([&] { c.GetLexem("nothere"); }), seLexemNotFound);
}

TEST(Asn1Template, TimesAndTheirCentury) {
    auto tmpl = TScASN1Compiler::CompileTemplate("\"T\" CHOICE {UTCTIME, GENTIME}");
    TScASN1Compiler c;
    ASSERT_TRUE(c.ParseTree(*tmpl, Hex("170D3530303130313030303030305A")));  // 500101000000Z
    EXPECT_EQ(c.GetLexem("T").DataType(), dtUTCTime);
    // UTCTime has two year digits: 50 to 99 belong to the 1900s and 00 to 49 to the 2000s. The
    // inputs 50 and 49 sit on either side of that border.
    EXPECT_EQ(DecodeDate(c.GetLexem("T").AsDateTime()).Year, 1950);
    ASSERT_TRUE(c.ParseTree(*tmpl, Hex("170D3439303130313030303030305A")));  // 490101000000Z
    EXPECT_EQ(DecodeDate(c.GetLexem("T").AsDateTime()).Year, 2049);
    // A GeneralizedTime sets the node's type; fractions of a second are refused.
    ASSERT_TRUE(c.ParseTree(*tmpl, Hex("180F32303236313231323132303030305A")));
    EXPECT_EQ(c.GetLexem("T").DataType(), dtGeneralizedTime);
    // The decode itself succeeds, because the content is not examined until it is read as a date;
    // the refusal comes from AsDateTime.
    ASSERT_TRUE(c.ParseTree(*tmpl, Hex("181132303236313231323132303030302E355A")));
    EXPECT_EQ(CodeOf([&] { c.GetLexem("T").AsDateTime(); }), seCannotConvert);
}

TEST(Asn1Template, NameSearchFindsDirectChildFirst) {
    auto tmpl = TScASN1Compiler::CompileTemplate("SEQ {SEQ {\"X\" INT}, \"X\" BOOL}");
    TScASN1Compiler c;
    ASSERT_TRUE(c.ParseTree(*tmpl, Hex("3008300302010701 01FF")));
    // The root's direct child is the outer SEQ; its direct child "X" (BOOL) wins over the deeper INT.
    EXPECT_EQ(c.GetRoot()->Lexems("X").DataType(), dtBoolean);
}

TEST(Asn1Template, ArraysDecodeEveryItem) {
    TScASN1Compiler c;
    // CN=a, O=b as a Name.
    const auto name = Hex("3018310A300806035504030C0161310A300806035504 0A0C0162");
    ASSERT_TRUE(c.Parse(asn1_DISTINGUISHED_NAME_FORMAT, name, TScASN1Mode::amDER));
    TScLexemInfo* root = c.GetRoot();
    // The name has one SET for each attribute, 12 octets apiece, which makes the outer length 24,
    // or 0x18.
    ASSERT_EQ(root->GetItemCount(), 2u);
    EXPECT_EQ(GetOIDDescription(root->GetItem(0).Lexems("AttrType").AsOID()), "CN");
    EXPECT_EQ(root->GetItem(1).Lexems("AttrValue").AsString(), "b");
    EXPECT_EQ(HexOf(c.Build()), HexOf(name));
}

TEST(Asn1Template, IndefiniteLengthsInBerOnly) {
    auto tmpl = TScASN1Compiler::CompileTemplate("SEQ {\"A\" INT, \"B\" ANY}");
    TScASN1Compiler c;
    // Both SEQUENCEs have the length octet 80 and end with a pair of zero octets: the first pair
    // closes the inner one, which falls to B, and the second closes the outer one.
    const auto indefinite = Hex("30800201053080020101000000 00");
    ASSERT_TRUE(c.ParseTree(*tmpl, indefinite));
    // The input has 14 octets; without the two of the header, 12 remain, and they include the
    // closing zero pair.
    EXPECT_EQ(c.GetRoot()->Size(), static_cast<int64_t>(indefinite.size() - 2));  // counts the pair
    EXPECT_EQ(c.GetLexem("A").AsInteger(), 5u);
    // Re-encoded as definite DER, with the ANY element kept as it came.
    EXPECT_EQ(HexOf(c.Build()), "300A02010530800201010000");
    // DER forbids indefinite lengths, so the same bytes throw instead of returning false.
    EXPECT_EQ(CodeOf([&] { c.ParseTree(*tmpl, indefinite, TScASN1Mode::amDER); }), seWrongDataFormat);

    // The same from a stream.
    std::stringstream stream(std::string(indefinite.begin(), indefinite.end()));
    // Decoding fills the tree it is given, so a clone is used and the compiled template stays free
    // of data.
    auto tree = tmpl->Clone();
    ASSERT_TRUE(DecodeASN1Stream(*tree, stream, TScASN1Mode::amBER));
    EXPECT_EQ(tree->Lexems("A").AsInteger(), 5u);
    EXPECT_EQ(HexOf(EncodeASN1Tree(*tree)), "300A02010530800201010000");

    // Empty contents (a NULL) read from a stream after other reads.
    auto withNull = TScASN1Compiler::CompileTemplate("SEQ {\"A\" INT, \"N\" NULL, \"B\" OCTSTR}");
    const auto definite = Hex("30090201050500040201 02");
    std::stringstream nullStream(std::string(definite.begin(), definite.end()));
    auto nullTree = withNull->Clone();
    // The NULL has no content to read, and the following OCTSTR shows that the stream position is
    // still right after it.
    ASSERT_TRUE(DecodeASN1Stream(*nullTree, nullStream, TScASN1Mode::amDER));
    EXPECT_EQ(nullTree->Lexems("B").AsBytes().size(), 2u);
    EXPECT_EQ(HexOf(EncodeASN1Tree(*nullTree)), HexOf(definite));
}

struct TMalformedCase {
    const char* Name;
    const char* Data;
    TScASN1Mode Mode;
    TScErrorCode Code;  // seSuccess: the decode returns False without raising
};

// Rows with seWrongDataFormat break the encoding itself, such as an inner element that claims four
// octets where its parent has one left. Rows with seSuccess can be read but do not fit: a wrong
// type, or octets left over in DER. HugeLength has all 64 bits set, which would turn into -1 in a
// signed length, and NineLengthOctets spells a mere 3 in more octets than a 64-bit length needs.
const TMalformedCase MalformedCases[] = {
    {"LengthPastInput", "3005020101", TScASN1Mode::amBER, seWrongDataFormat},
    {"LengthPastParent", "30030204010203", TScASN1Mode::amBER, seWrongDataFormat},
    {"HugeLength", "3088FFFFFFFFFFFFFFFF020101", TScASN1Mode::amBER, seWrongDataFormat},
    {"NineLengthOctets", "3089000000000000000003020101", TScASN1Mode::amBER, seWrongDataFormat},
    {"LengthOctetsPastInput", "3084000000", TScASN1Mode::amBER, seWrongDataFormat},
    {"IndefinitePrimitive", "3080028001000000", TScASN1Mode::amBER, seWrongDataFormat},
    {"UnterminatedIndefinite", "3080020101", TScASN1Mode::amBER, seWrongDataFormat},
    {"NonMinimalLengthInDer", "308103020101", TScASN1Mode::amDER, seWrongDataFormat},
    {"LeadingZeroLengthInDer", "30820003020101", TScASN1Mode::amDER, seWrongDataFormat},
    {"TrailingByteInDer", "30030201010000", TScASN1Mode::amDER, seSuccess},
    {"ContentAfterLastChildInDer", "3006020101020102", TScASN1Mode::amDER, seSuccess},
    {"WrongType", "3003040101", TScASN1Mode::amBER, seSuccess},
    {"HighTagNumber", "1F8101", TScASN1Mode::amBER, seWrongDataFormat},
};

class Asn1Malformed : public testing::TestWithParam<TMalformedCase> {};

TEST_P(Asn1Malformed, IsRefusedWithoutReadingPastTheInput) {
    const auto& c = GetParam();
    auto tmpl = TScASN1Compiler::CompileTemplate("SEQ {\"A\" INT}");
    // An exact-size heap copy, so that ASan sees any read past the end.
    const auto data = Hex(c.Data);
    TScASN1Compiler compiler;
    // Starts as true so that the later check for false proves the decode really returned it.
    bool result = true;
    const TScErrorCode code = CodeOf([&] { result = compiler.ParseTree(*tmpl, data, c.Mode); });
    EXPECT_EQ(code, c.Code);
    if (c.Code == seSuccess) {
        EXPECT_FALSE(result);
    }
    // Read from a stream, the same data gets the same answer.
    std::stringstream stream(std::string(data.begin(), data.end()));
    // A fresh clone, so that nothing from the decode above can affect the one from the stream.
    auto tree = tmpl->Clone();
    result = true;
    EXPECT_EQ(CodeOf([&] { result = DecodeASN1Stream(*tree, stream, c.Mode); }), c.Code);
    if (c.Code == seSuccess) {
        EXPECT_FALSE(result);
    }
}

INSTANTIATE_TEST_SUITE_P(Asn1, Asn1Malformed, testing::ValuesIn(MalformedCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Asn1Malformed, LeftoverContentIsAcceptedInBer) {
    auto tmpl = TScASN1Compiler::CompileTemplate("SEQ {\"A\" INT}");
    TScASN1Compiler compiler;
    // These are the data of the rows ContentAfterLastChildInDer and TrailingByteInDer. With no
    // mode given, leftovers inside the SEQUENCE and after it are both accepted, so the refusal
    // belongs to DER alone.
    EXPECT_TRUE(compiler.ParseTree(*tmpl, Hex("3006020101020102")));
    EXPECT_TRUE(compiler.ParseTree(*tmpl, Hex("30030201010000")));
}

TEST(Asn1Malformed, DeepIndefiniteNestingIsCapped) {
    // ANY over 10,000 nested indefinite SEQUENCEs: refused, no deep recursion.
    std::vector<uint8_t> data;
    // Each 30 80 opens a SEQUENCE, and the second loop adds one closing zero pair for each. The
    // nesting is complete and well formed, so the depth is what gets it refused.
    for (int i = 0; i < 10000; ++i) {
        data.push_back(0x30);
        data.push_back(0x80);
    }
    for (int i = 0; i < 10000; ++i) {
        data.push_back(0);
        data.push_back(0);
    }
    auto tmpl = TScASN1Compiler::CompileTemplate("\"A\" ANY");
    TScASN1Compiler compiler;
    EXPECT_EQ(CodeOf([&] { compiler.ParseTree(*tmpl, data); }), seWrongDataFormat);
}

TEST(Asn1Malformed, ManyTinyArrayItemsAreBounded) {
    // 100,000 empty SETs against a template whose items are large: refused or decoded,
    // never a blow-up of copies.
    std::vector<uint8_t> data = {0x30, 0x83, 0x03, 0x0D, 0x40};
    for (int i = 0; i < 100000; ++i) {
        data.push_back(0x31);
        data.push_back(0x00);
    }
    TScASN1Compiler compiler;
    ASSERT_TRUE(compiler.Parse(asn1_DISTINGUISHED_NAME_FORMAT, data));
    // An empty SET still counts as an item, although it holds no attribute.
    EXPECT_EQ(compiler.GetRoot()->GetItemCount(), 100000u);
}

// --- OID descriptions ---------------------------------------------------------------------------

TEST(OidDescriptions, LooksUpBothWays) {
    EXPECT_EQ(GetOIDDescription("2.5.4.3"), "CN");
    // The search by description ignores case, while the stored label is returned as CN.
    EXPECT_EQ(GetOIDByDescription("cn"), "2.5.4.3");
    EXPECT_EQ(GetOIDByDescription("RSA"), "1.2.840.113549.1.1.1");  // first of three rows
    // An unknown identifier or description gives an empty string and no error.
    EXPECT_EQ(GetOIDDescription("1.3.6.1.4.1.99999.1"), "");
    EXPECT_EQ(GetOIDDescription("2.16.840.1.101.3.4.2.1"), "sha256");
    EXPECT_EQ(GetOIDDescription("2.5.29.17"), "Subject Alternative Name");
    EXPECT_EQ(GetOIDByDescription("no such name"), "");
}

// The labels of distinguished names, both ways, and the telling rows of the table.
TEST(OidDescriptions, NamesOfDistinguishedNamesAndAlgorithms) {
    // A row belongs here only if its identifier is the first one in the table with that
    // description, because the reverse lookup returns the first.
    const std::pair<const char*, const char*> rows[] = {
        {"2.5.4.3", "CN"},
        {"2.5.4.4", "SN"},
        {"2.5.4.5", "SERIALNUMBER"},
        {"2.5.4.6", "C"},
        {"2.5.4.7", "L"},
        {"2.5.4.8", "S"},
        {"2.5.4.9", "STREET"},
        {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"},
        {"2.5.4.12", "T"},
        {"2.5.4.42", "G"},
        {"2.5.4.43", "I"},
        {"1.2.840.113549.1.9.1", "E"},
        {"0.9.2342.19200300.100.1.25", "DC"},
        {"0.9.2342.19200300.100.1.1", "userID"},
        {"1.2.840.113549.1.1.1", "RSA"},
        {"1.2.840.10045.3.1.7", "ECDSA_P256"},
        {"2.16.840.1.101.3.4.2.1", "sha256"},
        {"2.16.840.1.101.3.4.1.42", "aes256"},
        {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
        {"1.3.6.1.5.5.7.3.1", "Server Authentication"},
        {"1.3.6.1.5.5.7.1.1", "Authority Information Access"},
        {"2.5.29.17", "Subject Alternative Name"},
        {"2.5.29.19", "Basic Constraints"},
        {"1.2.840.113549.1.12.10.1.3", "pkcs-12 Certificate Bag"},
    };
    for (const auto& [oid, description] : rows) {
        EXPECT_EQ(GetOIDDescription(oid), description) << oid;
        EXPECT_EQ(GetOIDByDescription(description), oid) << description;
    }
    // Further identifiers that share the name RSA can be checked in this direction only, since the
    // reverse lookup leads to the first row of that name.
    EXPECT_EQ(GetOIDDescription("1.3.14.3.2.1.1"), "RSA");
    EXPECT_EQ(GetOIDDescription("2.5.8.1.1"), "RSA");
    EXPECT_EQ(GetOIDByDescription("street"), "2.5.4.9");
}

// The whole table: 2060 rows in ascending OID text order, from Telesec to Set-data; every
// row is found by its OID, and its description leads to the first row of that name.
TEST(OidDescriptions, EveryRowLooksUpBothWays) {
    ASSERT_EQ(OIDDescriptionCount(), 2060u);
    EXPECT_EQ(OIDDescriptionRow(0),
              std::make_pair(std::string_view("0.2.262.1.10"), std::string_view("Telesec")));
    EXPECT_EQ(OIDDescriptionRow(2059),
              std::make_pair(std::string_view("2.54.1775.99"), std::string_view("Set-data")));
    // An index equal to the row count is tolerated and gives an empty identifier.
    EXPECT_EQ(OIDDescriptionRow(2060).first, "");
    // Filled during the walk, and emplace leaves an existing key alone, so each name keeps the
    // identifier of its first row.
    std::map<std::string, std::string> firstByName;
    for (size_t i = 0; i < OIDDescriptionCount(); ++i) {
        const auto [oid, description] = OIDDescriptionRow(i);
        if (i > 0) {
            EXPECT_LT(OIDDescriptionRow(i - 1).first, oid) << oid;  // sorted, no duplicates
        }
        EXPECT_FALSE(description.empty()) << oid;
        EXPECT_EQ(GetOIDDescription(oid), description) << oid;
        // The key is folded to lower case because the lookup by description ignores case; names
        // that differ in case alone have to share one entry.
        std::string folded(description);
        for (char& ch : folded) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        firstByName.emplace(folded, std::string(oid));
        EXPECT_EQ(GetOIDByDescription(description), firstByName[folded]) << description;
    }
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

// Template text is checked when it is compiled, so a mistake in a built-in one would otherwise
// show up only on its first use. The number printed on failure identifies the description.
TEST(Asn1Template, EveryBuiltInTemplateCompiles) {
    for (TScASN1Description description : TScASN1Compiler::Descriptions()) {
        EXPECT_NO_THROW(TScASN1Compiler::CachedTemplate(description)) << int(description);
    }
}

}  // namespace
}  // namespace halvik
