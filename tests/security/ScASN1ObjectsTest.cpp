/*
 * Exercises the identifier, signature algorithm and attribute classes by setting values, reading
 * back what is derived from them and comparing encodings with fixed hex. Where decoding is tested,
 * an object is encoded, parsed by TScASN1Compiler against a template, and the parsed root node is
 * handed to Decode of a second object. Expected errors are caught as EScError and compared by
 * code.
 */
#include "security/keys/ScASN1Objects.h"

#include <gtest/gtest.h>

#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "tests/security/KeysTestUtil.h"

namespace halvik {
namespace {

TEST(ScOId, ValueAndFriendlyName) {
    TScOId oid;
    oid.SetValue("2.5.4.3");
    EXPECT_EQ(oid.GetFriendlyName(), "CN");
    oid.SetFriendlyName("o");
    EXPECT_EQ(oid.Value(), "2.5.4.10");
    oid.SetFriendlyName("no such name");
    EXPECT_EQ(oid.Value(), "2.5.4.10");  // the value stays
    oid.SetReadOnly(true);
    // FAIL() ends the test when nothing is thrown, so a silent write to a read-only object cannot
    // pass.
    try {
        oid.SetValue("2.5.4.3");
        FAIL();
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seChangingReadOnlyObject);
    }
}

struct TSignatureCase {
    const char* OID;
    TScHashAlgorithm Hash;
    TScPaddingMode Padding;
};

TEST(SignatureAlgorithmIdentifier, MapsOIDsToDigestAndPadding) {
    // The two RSA identifiers imply PKCS#1 padding, while the ECDSA and DSA ones have no padding
    // to report.
    const TSignatureCase cases[] = {
        {"1.2.840.113549.1.1.11", haSHA2_256, pmPKCS1},
        {"1.2.840.10045.4.3.2", haSHA2_256, pmNone},
        {"2.16.840.1.101.3.4.3.2", haSHA2_256, pmNone},
        {"1.2.840.113549.1.1.5", haSHA1, pmPKCS1},
    };
    for (const auto& c : cases) {
        TScSignatureAlgorithmIdentifier id;
        id.SetAlgorithm(c.OID);
        EXPECT_EQ(id.HashAlgorithm(), c.Hash) << c.OID;
        EXPECT_EQ(id.PaddingMode(), c.Padding) << c.OID;
    }
    TScSignatureAlgorithmIdentifier pss;
    TScPSSParams sha384;
    sha384.HashAlgorithm = haSHA2_384;
    sha384.MGFHashAlgorithm = haSHA2_384;
    sha384.SaltLength = 48;
    // SEQ {OID RSASSA-PSS, params}, decoded through the node as a certificate would.
    TScASN1AlgorithmIdentifier plain;
    plain.SetAlgorithm("1.2.840.113549.1.1.10");
    plain.SetParameters(sha384.Encode());
    TScASN1Compiler c;
    auto tmpl = TScASN1Compiler::CompileTemplate("SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}");
    ASSERT_TRUE(c.ParseTree(*tmpl, plain.Encode(), TScASN1Mode::amDER));
    pss.Decode(*c.GetRoot());
    EXPECT_EQ(pss.PaddingMode(), pmPSS);
    // The digest inside the PSS parameters does not reach HashAlgorithm(), which reads haSHA1
    // here; code that needs the PSS digest has to take it from PSSParams().
    EXPECT_EQ(pss.HashAlgorithm(), haSHA1);
    EXPECT_EQ(pss.PSSParams().HashAlgorithm, haSHA2_384);
    EXPECT_EQ(pss.PSSParams().SaltLength, 48);

    TScSignatureAlgorithmIdentifier rsa;
    try {
        // This identifier names plain RSA without a digest, so SetAlgorithm has no hash to map it
        // to and throws.
        rsa.SetAlgorithm("1.2.840.113549.1.1.1");
        FAIL();
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seUnknownHashAlgorithm);
    }
}

TEST(Attributes, ValueEqualityAndEncoding) {
    const TScASN1Attribute printable("2.5.4.3", std::string_view("abc"), dtPrintableString);
    const TScASN1Attribute utf8("2.5.4.3", std::string_view("abc"), dtUTF8String);
    // The characters are equal but the string types differ, and the type counts in the comparison.
    EXPECT_FALSE(printable.ValueEquals(utf8));
    EXPECT_EQ(printable.GetValueText(), "abc");
    EXPECT_EQ(test::ToHex(printable.Encode()), "0603550403130361626" "3");

    TScPKCS7Attribute attribute;
    attribute.SetType("1.2.840.113549.1.9.3");
    attribute.AddValue({0x2A, 0x03}, dtObjectIdentifier);
    attribute.AddValue({0x01}, dtInteger);
    const auto der = attribute.Encode();
    // The values keep the order in which they were added, and the index check below depends on
    // that. Lengths: 11 octets of identifier plus 9 of SET make 20, or 0x14.
    EXPECT_EQ(test::ToHex(der), "3014" "06092a864886f70d010903" "3107" "06022a03" "020101");
    TScASN1Compiler c;
    ASSERT_TRUE(c.Parse(asn1_ATTRIBUTE_DESC, der, TScASN1Mode::amDER));
    TScPKCS7Attribute back;
    back.Decode(*c.GetRoot());
    ASSERT_EQ(back.GetValueCount(), 2u);
    EXPECT_EQ(back.GetValue(1).DataType(), dtInteger);
    EXPECT_EQ(test::ToHex(back.Encode()), test::ToHex(der));
}

}  // namespace
}  // namespace halvik
