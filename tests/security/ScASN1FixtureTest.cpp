// The templates of certificates and their extensions, revocation lists, PKCS#12 and CMS
// against DER that openssl made (tests/data/asn1, made by make-asn1.sh): each structure
// decodes strictly, its nodes hold what openssl put there, and it re-encodes byte for byte.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/asn1/ScOIDDescriptions.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

// The path is built from the source directory, not from the working directory of the test run.
std::vector<uint8_t> Fixture(const std::string& name) {
    return test::ReadFileBytes(test::SourceDir() + "/tests/data/asn1/" + name);
}

// Copies octet for octet, so a carriage return or a zero octet survives and a comparison with a
// literal sees it.
std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Decodes DER strictly with the template and expects the same bytes back from Build.
void ExpectRoundTrip(TScASN1Compiler& compiler, TScASN1Description description,
                     const std::vector<uint8_t>& der) {
    // A failed ASSERT here returns from this helper, not from the test that called it. The caller
    // goes on with a compiler that holds no good tree, so further failures after this one are
    // usually its consequences.
    ASSERT_TRUE(compiler.Parse(description, der, TScASN1Mode::amDER)) << int(description);
    // Build returns a TSecureBytes and der is a vector. Hex text makes the two comparable and lets
    // a failure show where the encodings part.
    EXPECT_EQ(test::ToHex(compiler.Build()), test::ToHex(der)) << int(description);
}

// The list has to follow the enumeration: entry i has the value i, and the number of entries
// equals ASN1DescriptionCount. A description added in one place but not the other, or out of
// order, fails here before its template is tried.
TEST(Asn1Templates, EveryTemplateCompiles) {
    const auto descriptions = TScASN1Compiler::Descriptions();
    ASSERT_EQ(descriptions.size(), ASN1DescriptionCount);
    for (size_t i = 0; i < descriptions.size(); ++i) {
        EXPECT_EQ(size_t(descriptions[i]), i);
        // Stays null when CachedTemplate throws. The failure is then recorded with its index and
        // the loop goes on to the next template instead of reading through a null pointer.
        const TScLexemInfo* root = nullptr;
        EXPECT_NO_THROW(root = &TScASN1Compiler::CachedTemplate(descriptions[i])) << i;
        if (root != nullptr) {
            // The root is a holder: the structure's own top-level element is its first child, so a
            // template without children describes nothing.
            EXPECT_FALSE(root->Children().empty()) << i;
        }
    }
}

// The tag of each template's top-level element where the structure fixes it.
TEST(Asn1Templates, TopLevelTagsFollowTheStructures) {
    // Tag is compared only for rows whose Type is neither dtChoice nor dtImplicitArray; in the
    // other rows its value has no effect.
    struct TCase {
        TScASN1Description Description;
        uint8_t Tag;
        TScASN1DataType Type;
    };
    // Tags from 0xA0 up are context-specific and constructed: 0xA2 is 0x80 + 0x20 + 2, so [2].
    // Such a tag stands in place of the 0x30 of a plain SEQUENCE, while the data type stays
    // dtSequence.
    const TCase cases[] = {
        {asn1_RECIPIENT_KEY_IDENTIFIER_DESC, 0xA0, dtSequence},
        {asn1_PUBLIC_KEY_DESC, 0xA1, dtSequence},
        {asn1_SMIME_ATTRIBUTE_DESC, 0x3F, dtImplicitArray},
        {asn1_KEY_TRANS_RECIPIENT_INFO_DESC, 0x30, dtSequence},
        {asn1_KEY_AGREE_RECIPIENT_INFO_DESC, 0xA1, dtSequence},
        {asn1_KEK_RECIPIENT_INFO_DESC, 0xA2, dtSequence},
        {asn1_PASSWORD_RECIPIENT_INFO_DESC, 0xA3, dtSequence},
        {asn1_AUTH_SAFE_DESC_EX, 0x3F, dtChoice},
        {asn1_SAFE_CONTENTS_DESC_EX, 0x3F, dtChoice},
        {asn1_SIGNED_ATTRS_DESC, 0xA0, dtSet},
        {asn1_UNSIGNED_ATTRS_DESC, 0xA1, dtSet},
    };
    for (const auto& c : cases) {
        const TScLexemInfo& root = TScASN1Compiler::CachedTemplate(c.Description);
        // Guards the access to Children()[0] below, which has no element to refer to when the list
        // is empty.
        ASSERT_FALSE(root.Children().empty());
        const TScLexemInfo& top = *root.Children()[0];
        EXPECT_EQ(top.DataType(), c.Type) << int(c.Description);
        // A CHOICE takes the tag of whichever alternative is present, so no single tag can be
        // expected of it.
        if (c.Type != dtChoice && c.Type != dtImplicitArray) {
            EXPECT_EQ(top.Tag(), c.Tag) << int(c.Description);
        }
    }
    // DisplayText stays one node that takes the string type it finds; a CertBag's value,
    // which holds OCTSTR and ANY, stays a full CHOICE.
    TScASN1Compiler bag;
    // Parse without data lays out the template's nodes and decodes nothing, so the types seen here
    // are those of the template. After decoding, the same Value node reports the type of the
    // alternative it found, as the PKCS#12 test shows with dtOctetString.
    bag.Parse(asn1_SAFE_BAG_VALUE_DESC);
    EXPECT_EQ(bag.GetLexem("Value").DataType(), dtChoice);
}

// One decoding case. A file may appear in more than one row, each time with another template.
struct TFileCase {
    const char* File;
    TScASN1Description Description;
};

// The revocation list goes through both the full and the partial template, and each has to give
// back the whole file. A template that skips part of a structure therefore still has to keep the
// octets it skipped.
TEST(Asn1Fixtures, OpensslDerReencodesByteIdentically) {
    const TFileCase cases[] = {
        {"ca-cert.der", asn1_CERTIFICATE_DESC},
        {"leaf-cert.der", asn1_CERTIFICATE_DESC},
        {"ca-crl.der", asn1_CERTIFICATE_LIST_DESC},
        {"ca-crl.der", asn1_PARTIAL_CERTIFICATE_LIST_DESC},
        {"bundle.p12", asn1_PFX_DESC},
        {"bundle-plain.p12", asn1_PFX_DESC},
        {"cms-signed.der", asn1_SIGNED_DATA_DESC},
        {"cms-enveloped.der", asn1_ENVELOPED_DATA_DESC},
    };
    for (const auto& c : cases) {
        // ExpectRoundTrip prints only the number of the description; the trace adds the file,
        // which tells apart rows that share a template.
        SCOPED_TRACE(c.File);
        const auto der = Fixture(c.File);
        ASSERT_FALSE(der.empty());
        TScASN1Compiler compiler;
        ExpectRoundTrip(compiler, c.Description, der);
    }
}

// Every extension of the leaf certificate through its own template.
TEST(Asn1Fixtures, CertificateExtensionsDecode) {
    // Keyed by the extension's OID. Subject and issuer alternative names (17 and 18) have the same
    // structure and share one template. The number of entries matters too: it is compared with the
    // number of extensions in the certificate, so a new extension in the fixture needs a row here.
    const std::map<std::string, TScASN1Description> templates = {
        {"2.5.29.19", asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC},
        {"2.5.29.15", asn1_KEY_USAGE_EXTENSION_DESC},
        {"2.5.29.37", asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC},
        {"2.5.29.14", asn1_SUBJECT_KEY_ID_EXTENSION_DESC},
        {"2.5.29.35", asn1_AUTHORITY_KEY_ID_EXTENSION_DESC},
        {"2.5.29.17", asn1_ALTERNATIVE_NAME_EXTENSION_DESC},
        {"2.5.29.18", asn1_ALTERNATIVE_NAME_EXTENSION_DESC},
        {"2.5.29.32", asn1_CERTIFICATE_POLICIES_EXTENSION_DESC},
        {"2.5.29.31", asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC},
        {"1.3.6.1.5.5.7.1.1", asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC},
        {"1.3.6.1.5.5.7.1.11", asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC},
        {"2.5.29.33", asn1_POLICY_MAPPINGS_EXTENSION_DESC},
    };
    TScASN1Compiler cert;
    ASSERT_TRUE(cert.Parse(asn1_CERTIFICATE_DESC, Fixture("leaf-cert.der"), TScASN1Mode::amDER));
    TScLexemInfo& extensions = cert.GetLexem("Extensions");
    // An extension missing from the fixture, or one added to it, shows up in the count; the lookup
    // in the loop then names an OID that has no template.
    ASSERT_EQ(extensions.GetItemCount(), templates.size());
    std::map<std::string, std::vector<uint8_t>> values;
    for (size_t i = 0; i < extensions.GetItemCount(); ++i) {
        const std::string id = extensions.GetItem(i).Lexems("ExtnID").AsOID();
        // ExtnValue is an OCTET STRING whose content is itself DER. AsBytes gives that content
        // without the OCTET STRING header, which is what the extension's template expects to start
        // with.
        const auto value = extensions.GetItem(i).Lexems("ExtnValue").AsBytes();
        ASSERT_EQ(templates.count(id), 1u) << id;
        SCOPED_TRACE(id);
        TScASN1Compiler extension;
        ExpectRoundTrip(extension, templates.at(id), value);
        // Kept for the detailed checks after the loop. They look values up with operator[], which
        // would quietly create an empty entry for an OID that was not stored here.
        values[id] = value;
    }

    // This compiler is used again for one extension after another. References taken from its tree,
    // such as names, policies and points, are used up before the next Parse replaces the tree. The
    // strict round trip was made in the loop, so these calls give no mode.
    TScASN1Compiler c;
    ASSERT_TRUE(c.Parse(asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC, values["2.5.29.19"]));
    EXPECT_TRUE(c.GetLexem("CA").IsNull());  // CA:FALSE is the default, left out

    ASSERT_TRUE(c.Parse(asn1_KEY_USAGE_EXTENSION_DESC, values["2.5.29.15"]));
    // Bit 0 of a BIT STRING is the highest bit of the first octet: a0 is 1010 0000, so bits 0 and
    // 2 are set. The octet that counts the unused bits (5 here) is not part of AsBytes.
    EXPECT_EQ(test::ToHex(c.GetLexem("Data").AsBytes()), "a0");  // digitalSignature, keyEncipherment

    ASSERT_TRUE(c.Parse(asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC, values["2.5.29.37"]));
    // Item 0 is read below, so a wrong count has to end the test here.
    ASSERT_EQ(c.GetLexem("Usage").GetItemCount(), 3u);
    EXPECT_EQ(c.GetLexem("Usage").GetItem(0).AsOID(), "1.3.6.1.5.5.7.3.1");
    EXPECT_EQ(GetOIDDescription(c.GetLexem("Usage").GetItem(0).AsOID()), "Server Authentication");

    // keyid and issuer: the issuer as a directory name, read by both templates.
    ASSERT_TRUE(c.Parse(asn1_AUTHORITY_KEY_ID_EXTENSION_DESC, values["2.5.29.35"]));
    // 20 octets is the length of a SHA-1 hash.
    EXPECT_EQ(c.GetLexem("KeyID").AsBytes().size(), 20u);
    // An item of GeneralNames is a CHOICE. GetChoiceLexem leads to the alternative that was found,
    // and the name of that node tells which one it is.
    EXPECT_EQ(c.GetLexem("Issuer").GetItem(0).GetChoiceLexem().Name(), "DirectoryName");
    EXPECT_FALSE(c.GetLexem("SerialNumber").IsNull());
    // The second template has no CHOICE step to go through: the issuer's item is the directory
    // name itself, and its items are the relative names.
    TScASN1Compiler aki2;
    ExpectRoundTrip(aki2, asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2, values["2.5.29.35"]);
    TScLexemInfo& directory = aki2.GetLexem("Issuer").GetItem(0);
    EXPECT_EQ(directory.GetItemCount(), 3u);  // CN, O, C
    // Three levels: the first relative name, its first attribute, then that attribute's value.
    EXPECT_EQ(directory.GetItem(0).GetItem(0).Lexems("AttrValue").AsString(), "Halvik Test CA");

    // Every GeneralName alternative openssl writes.
    ASSERT_TRUE(c.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, values["2.5.29.17"]));
    TScLexemInfo& names = c.GetLexem("GeneralNames");
    ASSERT_EQ(names.GetItemCount(), 7u);
    // In the order in which the fixture holds them. The checks after the loop rely on the same
    // positions: 3 is the URL, 4 the registered ID and 6 the other name.
    const char* kinds[] = {"DNSName",      "IPAddress",     "Rfc822Name", "URL",
                           "RegisteredID", "DirectoryName", "OtherName"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(names.GetItem(i).GetChoiceLexem().Name(), kinds[i]);
    }
    EXPECT_EQ(names.GetItem(3).GetChoiceLexem().AsString(), "https://a.example/");
    EXPECT_EQ(names.GetItem(4).GetChoiceLexem().AsOID(), "1.2.3.4");
    // The OID of a user principal name, a common use of the otherName alternative.
    EXPECT_EQ(names.GetItem(6).GetChoiceLexem().Lexems("TypeId").AsOID(), "1.3.6.1.4.1.311.20.2.3");

    // Any policy, then one with a CPS pointer and a user notice.
    ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_POLICIES_EXTENSION_DESC, values["2.5.29.32"]));
    TScLexemInfo& policies = c.GetLexem("Policies");
    ASSERT_EQ(policies.GetItemCount(), 2u);
    EXPECT_EQ(policies.GetItem(0).Lexems("Identifier").AsOID(), "2.5.29.32.0");
    // An optional element that is absent still has its node in the tree: looking it up succeeds,
    // and IsNull tells that nothing was there.
    EXPECT_TRUE(policies.GetItem(0).Lexems("Qualifiers").IsNull());
    TScLexemInfo& qualifiers = policies.GetItem(1).Lexems("Qualifiers");
    ASSERT_EQ(qualifiers.GetItemCount(), 2u);
    // Looked up by its field name, this CHOICE answers as the alternative found: asked for
    // Qualifier, the node calls itself CPSuri here and UserNotice for the next item. No
    // GetChoiceLexem is needed, unlike for the items of a list of names.
    EXPECT_EQ(qualifiers.GetItem(0).Lexems("Qualifier").Name(), "CPSuri");
    EXPECT_EQ(qualifiers.GetItem(0).Lexems("Qualifier").AsString(), "https://a.example/cps");
    TScLexemInfo& notice = qualifiers.GetItem(1).Lexems("Qualifier");
    EXPECT_EQ(notice.Name(), "UserNotice");
    EXPECT_EQ(notice.Lexems("ExplicitText").AsString(), "Test notice");
    EXPECT_EQ(notice.Lexems("Organization").AsString(), "Halvik");
    EXPECT_EQ(notice.Lexems("NoticeNumbers").GetItemCount(), 3u);

    ASSERT_TRUE(c.Parse(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC, values["2.5.29.31"]));
    TScLexemInfo& points = c.GetLexem("CRLDistributionPoints");
    ASSERT_EQ(points.GetItemCount(), 2u);
    EXPECT_EQ(points.GetItem(0).Lexems("DistributionPoint").Name(), "FullName");
    // The alternative can also be reached by its own name from the point, without going through
    // DistributionPoint.
    EXPECT_EQ(points.GetItem(0).Lexems("FullName").GetItem(0).GetChoiceLexem().AsString(),
              "http://crl.a.example/ca.crl");
    EXPECT_TRUE(points.GetItem(0).Lexems("Reasons").IsNull());
    // The two points complement each other: the first has a full name and no reasons, the second
    // has reasons and a CRL issuer. Each optional part is thus seen both ways or at least present
    // once.
    EXPECT_FALSE(points.GetItem(1).Lexems("Reasons").IsNull());
    EXPECT_EQ(points.GetItem(1).Lexems("CRLIssuer").GetItem(0).GetChoiceLexem().Name(), "DirectoryName");

    ASSERT_TRUE(c.Parse(asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC, values["1.3.6.1.5.5.7.1.1"]));
    TScLexemInfo& access = c.GetLexem("AuthorityInfoAccess");
    ASSERT_EQ(access.GetItemCount(), 2u);
    // The OID of OCSP as an access method.
    EXPECT_EQ(access.GetItem(0).Lexems("AccessMethod").AsOID(), "1.3.6.1.5.5.7.48.1");
    // The location is a GeneralName, yet its text is read straight from the field's node, as with
    // the policy qualifiers.
    EXPECT_EQ(access.GetItem(1).Lexems("AccessLocation").AsString(), "http://a.example/ca.cer");

    ASSERT_TRUE(c.Parse(asn1_POLICY_MAPPINGS_EXTENSION_DESC, values["2.5.29.33"]));
    EXPECT_EQ(c.GetLexem("SubjectDomainPolicy").AsOID(), "1.2.3.5");
}

// Entry extensions and list extensions are separate: the first belong to one revoked certificate
// and are decoded on their own, the second belong to the whole list.
TEST(Asn1Fixtures, RevocationListAndItsExtensions) {
    TScASN1Compiler crl;
    ASSERT_TRUE(crl.Parse(asn1_CERTIFICATE_LIST_DESC, Fixture("ca-crl.der"), TScASN1Mode::amDER));
    TScLexemInfo& revoked = crl.GetLexem("RevokedCertificates");
    ASSERT_EQ(revoked.GetItemCount(), 2u);
    EXPECT_EQ(revoked.GetItem(0).Lexems("UserCertificate").AsInteger(), 0x1001u);

    // The entry extensions: a reason and an invalidity date.
    TScASN1Compiler entry;
    // EncodedData gives the element with its tag and length, and the template needs the outer
    // SEQUENCE header. AsBytes, used for ExtnValue below, gives the content alone. Swapping the
    // two would start the decoder at the wrong octet.
    ASSERT_TRUE(entry.Parse(asn1_EXTENSIONS_DESC,
                            revoked.GetItem(0).Lexems("CrlEntryExtensions").EncodedData(),
                            TScASN1Mode::amDER));
    // The list of extensions is the root itself, so it is reached through GetRoot and not by a
    // name.
    TScLexemInfo& entryExtensions = *entry.GetRoot();
    ASSERT_EQ(entryExtensions.GetItemCount(), 2u);
    TScASN1Compiler reason;
    // The entry's extensions are taken by position, reason first and date second; their OIDs are
    // not compared.
    ExpectRoundTrip(reason, asn1_CRL_REASON_EXTENSION_DESC,
                    entryExtensions.GetItem(0).Lexems("ExtnValue").AsBytes());
    EXPECT_EQ(reason.GetLexem("CRLReason").AsInteger(), 1u);  // keyCompromise
    TScASN1Compiler invalidity;
    ExpectRoundTrip(invalidity, asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC,
                    entryExtensions.GetItem(1).Lexems("ExtnValue").AsBytes());
    // The date is written as GeneralizedTime, with a four-digit year, and not as UTCTime; the type
    // is checked apart from the value because both forms could give the same date.
    EXPECT_EQ(invalidity.GetLexem("InvalidityDate").DataType(), dtGeneralizedTime);
    EXPECT_EQ(invalidity.GetLexem("InvalidityDate").AsDateTime(), EncodeDateTime(2024, 1, 2, 3, 4, 5, 0));

    TScLexemInfo& extensions = crl.GetLexem("CrlExtensions");
    ASSERT_EQ(extensions.GetItemCount(), 3u);
    // The checks in the loop run only when their OID turns up. Without these flags the test would
    // pass on a list that lacks the extension.
    bool sawPoint = false, sawNumber = false;
    for (size_t i = 0; i < extensions.GetItemCount(); ++i) {
        const std::string id = extensions.GetItem(i).Lexems("ExtnID").AsOID();
        const auto value = extensions.GetItem(i).Lexems("ExtnValue").AsBytes();
        TScASN1Compiler c;
        if (id == "2.5.29.28") {
            sawPoint = true;
            EXPECT_TRUE(extensions.GetItem(i).Lexems("Critical").AsBoolean());
            ExpectRoundTrip(c, asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC, value);
            EXPECT_TRUE(c.GetLexem("OnlyContainsUserCerts").AsBoolean());
            // FALSE is the default of this field and DER leaves defaults out, so the node is null
            // rather than a boolean that reads false.
            EXPECT_TRUE(c.GetLexem("OnlyContainsCACerts").IsNull());
            EXPECT_FALSE(c.GetLexem("OnlySomeReasons").IsNull());
            EXPECT_EQ(c.GetLexem("FullName").GetItem(0).GetChoiceLexem().AsString(),
                      "http://crl.a.example/ca.crl");
        } else if (id == "2.5.29.20") {
            sawNumber = true;
            ExpectRoundTrip(c, asn1_CRL_NUMBER_EXTENSION_DESC, value);
            EXPECT_EQ(c.GetLexem("CRLNumber").AsInteger(), 1u);
        }
    }
    EXPECT_TRUE(sawPoint);
    EXPECT_TRUE(sawNumber);
}

// openssl's default PKCS#12: the certificates in an encrypted safe, the key shrouded in a
// plain one; and one with plain bags whose certificate bag holds the leaf certificate.
TEST(Asn1Fixtures, Pkcs12LayersDecode) {
    TScASN1Compiler pfx;
    ASSERT_TRUE(pfx.Parse(asn1_PFX_DESC, Fixture("bundle.p12"), TScASN1Mode::amDER));
    EXPECT_EQ(pfx.GetLexem("Version").AsInteger(), 3u);
    EXPECT_EQ(pfx.GetLexem("ContentType").AsOID(), "1.2.840.113549.1.7.1");
    // The iteration count of the MAC over the file. The encrypted safe has a count of its own,
    // read further down from its PBES2 parameters.
    EXPECT_EQ(pfx.GetLexem("Iters").AsInteger(), 2048u);
    TScLexemInfo& content = pfx.GetLexem("Content");
    ASSERT_EQ(content.DataType(), dtOctetString);

    // Wrapped in its OCTET STRING and bare, the authenticated safe reads the same.
    TScASN1Compiler bare;
    // AsBytes drops the OCTET STRING header and leaves the bare sequence of safes; EncodedData,
    // two lines on, keeps it. The two calls thus feed the two alternatives of the template's
    // CHOICE.
    ExpectRoundTrip(bare, asn1_AUTH_SAFE_DESC_EX, content.AsBytes());
    TScASN1Compiler safes;
    ExpectRoundTrip(safes, asn1_AUTH_SAFE_DESC_EX, content.EncodedData());
    // Alternative 0 is the form wrapped in an OCTET STRING, alternative 1 the bare one.
    EXPECT_EQ(safes.GetRoot()->ChoiceIndex(), 0);
    EXPECT_EQ(bare.GetRoot()->ChoiceIndex(), 1);
    TScLexemInfo& list = safes.GetLexem("AuthSafes");
    ASSERT_EQ(list.GetItemCount(), 2u);

    // 1: encrypted data (PBES2).
    EXPECT_EQ(list.GetItem(0).Lexems("ContentType").AsOID(), "1.2.840.113549.1.7.6");
    TScASN1Compiler encrypted;
    ExpectRoundTrip(encrypted, asn1_ENCRYPTED_DATA_DESC, list.GetItem(0).Lexems("Content").EncodedData());
    EXPECT_EQ(encrypted.GetLexem("ContentEncryptionAlgorithm").Lexems("Algorithm").AsOID(),
              "1.2.840.113549.1.5.13");
    // openssl names the PRF after the iteration count, which the template does not hold:
    // read leniently.
    TScASN1Compiler pbes2;
    ASSERT_TRUE(
        pbes2.Parse(asn1_PBES2_PARAMS_DESC,
                    encrypted.GetLexem("ContentEncryptionAlgorithm").Lexems("Parameters").EncodedData()));
    EXPECT_EQ(pbes2.GetLexem("Iters").AsInteger(), 2048u);
    // aes256-CBC.
    EXPECT_EQ(pbes2.GetLexem("Algo").AsOID(), "2.16.840.1.101.3.4.1.42");
    // Nothing is decrypted here: the test goes no further than finding ciphertext in its place.
    EXPECT_FALSE(encrypted.GetLexem("EncryptedContent").AsBytes().empty());

    // 2: plain data holding the shrouded key bag with its friendly name.
    EXPECT_EQ(list.GetItem(1).Lexems("ContentType").AsOID(), "1.2.840.113549.1.7.1");
    TScASN1Compiler bags;
    ExpectRoundTrip(bags, asn1_SAFE_CONTENTS_DESC_EX, list.GetItem(1).Lexems("Content").EncodedData());
    TScLexemInfo& safeBags = bags.GetLexem("SafeBags");
    ASSERT_EQ(safeBags.GetItemCount(), 1u);
    EXPECT_EQ(safeBags.GetItem(0).Lexems("BagID").AsOID(), "1.2.840.113549.1.12.10.1.2");
    TScASN1Compiler shrouded;
    ExpectRoundTrip(shrouded, asn1_PRIVATE_KEY_PKCS8ENC_DESC,
                    safeBags.GetItem(0).Lexems("BagValue").EncodedData());
    TScLexemInfo& attributes = safeBags.GetItem(0).Lexems("BagAttributes");
    ASSERT_EQ(attributes.GetItemCount(), 2u);
    EXPECT_EQ(attributes.GetItem(0).Lexems("AttrId").AsOID(), "1.2.840.113549.1.9.20");
    TScLexemInfo& friendly = attributes.GetItem(0).Lexems("AttrValues").GetItem(0);
    // A BMPString holds two octets for each character, so this name takes 16 octets in the file;
    // AsString gives it back as 8 characters of plain text.
    EXPECT_EQ(friendly.DataType(), dtBMPString);
    EXPECT_EQ(friendly.AsString(), "Leaf key");

    TScASN1Compiler plain;
    ASSERT_TRUE(plain.Parse(asn1_PFX_DESC, Fixture("bundle-plain.p12"), TScASN1Mode::amDER));
    TScASN1Compiler plainSafes;
    // Given without its OCTET STRING header, so this goes through the bare alternative.
    ASSERT_TRUE(
        plainSafes.Parse(asn1_AUTH_SAFE_DESC_EX, plain.GetLexem("Content").AsBytes(), TScASN1Mode::amDER));
    TScLexemInfo& plainList = plainSafes.GetLexem("AuthSafes");
    ASSERT_EQ(plainList.GetItemCount(), 2u);
    TScASN1Compiler certBags;
    // In this bundle the safes are plain data, so the contents of both can be decoded directly,
    // without the encrypted layer of the other file.
    ASSERT_TRUE(certBags.Parse(asn1_SAFE_CONTENTS_DESC_EX,
                               plainList.GetItem(0).Lexems("Content").EncodedData(), TScASN1Mode::amDER));
    TScLexemInfo& certs = certBags.GetLexem("SafeBags");
    ASSERT_EQ(certs.GetItemCount(), 2u);
    EXPECT_EQ(certs.GetItem(0).Lexems("BagID").AsOID(), "1.2.840.113549.1.12.10.1.3");
    TScASN1Compiler certBag;
    ExpectRoundTrip(certBag, asn1_SAFE_BAG_VALUE_DESC, certs.GetItem(0).Lexems("BagValue").EncodedData());
    EXPECT_EQ(certBag.GetLexem("TypeID").AsOID(), "1.2.840.113549.1.9.22.1");
    TScLexemInfo& value = certBag.GetLexem("Value");
    EXPECT_EQ(value.DataType(), dtOctetString);  // the chosen alternative
    // The certificate lies whole inside the OCTET STRING, so its content has to equal the file
    // octet for octet.
    EXPECT_EQ(test::ToHex(value.AsBytes()), test::ToHex(Fixture("leaf-cert.der")));

    TScASN1Compiler keyBags;
    ASSERT_TRUE(keyBags.Parse(asn1_SAFE_CONTENTS_DESC_EX,
                              plainList.GetItem(1).Lexems("Content").EncodedData(), TScASN1Mode::amDER));
    TScLexemInfo& keyBag = keyBags.GetLexem("SafeBags").GetItem(0);
    // A plain key bag, whose value is an unencrypted PKCS#8 key. The other bundle has a shrouded
    // bag (the same OID but ending in 2), whose value needs the template for encrypted keys.
    EXPECT_EQ(keyBag.Lexems("BagID").AsOID(), "1.2.840.113549.1.12.10.1.1");
    TScASN1Compiler key;
    ExpectRoundTrip(key, asn1_RSA_PKCS8_KEY_DESC, keyBag.Lexems("BagValue").EncodedData());
}

// The message is taken apart from the outside in: the content, the certificates, the signer, then
// the signer's attributes. Each inner piece is cut out with EncodedData and decoded again by its
// own template.
TEST(Asn1Fixtures, CmsSignedDataDecodes) {
    TScASN1Compiler signedData;
    ASSERT_TRUE(signedData.Parse(asn1_SIGNED_DATA_DESC, Fixture("cms-signed.der"), TScASN1Mode::amDER));
    EXPECT_EQ(signedData.GetLexem("ContentType").AsOID(), "1.2.840.113549.1.7.2");
    EXPECT_EQ(signedData.GetLexem("eContentType").AsOID(), "1.2.840.113549.1.7.1");
    EXPECT_EQ(Text(signedData.GetLexem("eContent").AsBytes()),
              "Halvik ASN.1 fixture message.\r\n");  // MIME text
    EXPECT_EQ(signedData.GetLexem("DigestAlgorithms").GetItemCount(), 1u);

    TScLexemInfo& certificates = signedData.GetLexem("Certificates");
    ASSERT_EQ(certificates.GetItemCount(), 2u);
    for (size_t i = 0; i < certificates.GetItemCount(); ++i) {
        EXPECT_EQ(certificates.GetItem(i).GetChoiceLexem().Name(), "Certificate");
    }
    // The position in the set is fixed by the fixture: the leaf is the second certificate.
    EXPECT_EQ(test::ToHex(certificates.GetItem(1).GetChoiceLexem().EncodedData()),
              test::ToHex(Fixture("leaf-cert.der")));
    EXPECT_TRUE(signedData.GetLexem("Crls").IsNull());

    TScLexemInfo& signers = signedData.GetLexem("SignerInfos");
    ASSERT_EQ(signers.GetItemCount(), 1u);
    TScASN1Compiler signer;
    ExpectRoundTrip(signer, asn1_SIGNER_INFO_DESC, signers.GetItem(0).EncodedData());
    EXPECT_EQ(signer.GetLexem("Version").AsInteger(), 1u);
    EXPECT_EQ(signer.GetLexem("Sid").Name(), "IssuerAndSerialNumber");
    TScASN1Compiler issuerAndSerial;
    ExpectRoundTrip(issuerAndSerial, asn1_ISSUER_AND_SERIAL_NUMBER_DESC,
                    signer.GetLexem("Sid").EncodedData());
    EXPECT_EQ(issuerAndSerial.GetLexem("SerialNumber").AsInteger(), 0x1001u);
    // 256 octets is the length of a signature by a 2048-bit RSA key.
    EXPECT_EQ(signer.GetLexem("Signature").AsBytes().size(), 256u);
    EXPECT_TRUE(signer.GetLexem("UnsignedAttrs").IsNull());

    // The signed attributes on their own, and the S/MIME capabilities among them.
    TScASN1Compiler attrs;
    // Inside the signer the attributes carry the tag [0]. EncodedData keeps that 0xA0, and it is
    // the tag at the top of this template.
    ExpectRoundTrip(attrs, asn1_SIGNED_ATTRS_DESC, signer.GetLexem("SignedAttrs").EncodedData());
    TScLexemInfo& list = *attrs.GetRoot();
    // Stays empty unless the loop meets the capabilities attribute, so the assertion after the
    // loop also proves that it is there.
    std::vector<uint8_t> capabilities;
    for (size_t i = 0; i < list.GetItemCount(); ++i) {
        if (list.GetItem(i).Lexems("Type").AsOID() == "1.2.840.113549.1.9.15") {
            capabilities = list.GetItem(i).Lexems("Values").GetItem(0).AsBytes();
        }
    }
    ASSERT_FALSE(capabilities.empty());
    TScASN1Compiler smime;
    ExpectRoundTrip(smime, asn1_SMIME_ATTRIBUTE_DESC, capabilities);
    TScLexemInfo& caps = smime.GetLexem("Attrs");
    // The length of this list is bounded only from below; of its entries just the first is pinned.
    ASSERT_GT(caps.GetItemCount(), 3u);
    EXPECT_EQ(caps.GetItem(0).Lexems("AttrType").AsOID(), "2.16.840.1.101.3.4.1.42");  // aes256-CBC
}

// The fixture holds one recipient of each of four kinds in a fixed order, and the loop's index
// selects both the expected row and the checks that fit that kind alone.
TEST(Asn1Fixtures, CmsEnvelopedDataDecodesEveryRecipientKind) {
    TScASN1Compiler enveloped;
    ASSERT_TRUE(enveloped.Parse(asn1_ENVELOPED_DATA_DESC, Fixture("cms-enveloped.der"), TScASN1Mode::amDER));
    EXPECT_EQ(enveloped.GetLexem("ContentType").AsOID(), "1.2.840.113549.1.7.3");
    EXPECT_TRUE(enveloped.GetLexem("OriginatorInfo").IsNull());
    EXPECT_EQ(enveloped.GetLexem("ContentEncryptionAlgorithm").Lexems("Algorithm").AsOID(),
              "2.16.840.1.101.3.4.1.42");
    EXPECT_FALSE(enveloped.GetLexem("EncryptedContent").AsBytes().empty());

    TScLexemInfo& recipients = enveloped.GetLexem("RecipientInfos");
    ASSERT_EQ(recipients.GetItemCount(), 4u);
    struct TRecipient {
        const char* Alternative;
        TScASN1Description Description;
        // The version goes with the kind of recipient and, for ktri, with how the certificate is
        // named: 0 with issuer and serial number, 2 with a subject key identifier, as in the ktri
        // built in a later test.
        uint64_t Version;
    };
    const TRecipient expected[] = {
        {"ktri", asn1_KEY_TRANS_RECIPIENT_INFO_DESC, 0},
        {"kari", asn1_KEY_AGREE_RECIPIENT_INFO_DESC, 3},
        {"kekri", asn1_KEK_RECIPIENT_INFO_DESC, 4},
        {"pwri", asn1_PASSWORD_RECIPIENT_INFO_DESC, 0},
    };
    for (size_t i = 0; i < 4; ++i) {
        TScLexemInfo& chosen = recipients.GetItem(i).GetChoiceLexem();
        // Ends the test when the order differs, since the template used below would not fit
        // another kind.
        ASSERT_EQ(chosen.Name(), expected[i].Alternative);
        SCOPED_TRACE(chosen.Name());
        TScASN1Compiler recipient;
        // The alternative keeps its context tag in EncodedData (0xA1 for kari, 0xA2 for kekri,
        // 0xA3 for pwri), and these templates start with the same tags.
        ExpectRoundTrip(recipient, expected[i].Description, chosen.EncodedData());
        EXPECT_EQ(recipient.GetLexem("Version").AsInteger(), expected[i].Version);
        EXPECT_FALSE(recipient.GetLexem("EncryptedKey").AsBytes().empty());
        if (i == 0) {
            EXPECT_EQ(recipient.GetLexem("RecipientIdentifier").Name(), "IssuerAndSerialNumber");
            EXPECT_EQ(recipient.GetLexem("SerialNumber").AsInteger(), 0x1001u);
        } else if (i == 1) {
            TScLexemInfo& originator = recipient.GetLexem("Originator");
            ASSERT_EQ(originator.Name(), "PublicKey");
            TScASN1Compiler publicKey;
            // The originator's key is tagged [1], and its template expects that 0xA1 in place of a
            // plain SEQUENCE.
            ExpectRoundTrip(publicKey, asn1_PUBLIC_KEY_DESC, originator.EncodedData());
            EXPECT_EQ(publicKey.GetLexem("Algorithm").Lexems("Algorithm").AsOID(), "1.2.840.10045.2.1");
            TScLexemInfo& keys = recipient.GetLexem("RecipientEncryptedKeys");
            ASSERT_EQ(keys.GetItemCount(), 1u);
            EXPECT_EQ(keys.GetItem(0).Lexems("Rid").Name(), "IssuerAndSerialNumber");
            // A different serial number from that of the ktri recipient: this one names another
            // certificate.
            EXPECT_EQ(keys.GetItem(0).Lexems("SerialNumber").AsInteger(), 0x1002u);
        } else if (i == 2) {
            EXPECT_EQ(test::ToHex(recipient.GetLexem("KeyIdentifier").AsBytes()), "0a0b0c0d");
            EXPECT_TRUE(recipient.GetLexem("Date").IsNull());
        } else {
            EXPECT_EQ(recipient.GetLexem("KeyDerivationAlgorithm").Lexems("Algorithm").AsOID(),
                      "1.2.840.113549.1.5.12");
        }
    }
}

TEST(Asn1Fixtures, CmsEncryptedDataDecodes) {
    // A ContentInfo: the encrypted data sits in its [0] content.
    const auto contentInfo =
        TScASN1Compiler::CompileTemplate("SEQ {\"ContentType\" OID, \"Content\" [0] ANY}");
    TScASN1Compiler outer;
    // ParseTree takes a tree compiled from text in place of a numbered description; after it,
    // lookups by name work the same way.
    ASSERT_TRUE(outer.ParseTree(*contentInfo, Fixture("cms-encrypted.der"), TScASN1Mode::amDER));
    EXPECT_EQ(outer.GetLexem("ContentType").AsOID(), "1.2.840.113549.1.7.6");
    TScASN1Compiler encrypted;
    ExpectRoundTrip(encrypted, asn1_ENCRYPTED_DATA_DESC, outer.GetLexem("Content").EncodedData());
    // aes128-CBC is expected next, while the enveloped message and the PKCS#12 file use
    // aes256-CBC.
    EXPECT_EQ(encrypted.GetLexem("Version").AsInteger(), 0u);
    EXPECT_EQ(encrypted.GetLexem("ContentEncryptionAlgorithm").Lexems("Algorithm").AsOID(),
              "2.16.840.1.101.3.4.1.2");
}

// Structures built from nothing, read back by the same templates.
TEST(Asn1Templates, BuildsCmsPiecesThatDecodeAgain) {
    TScASN1Compiler kid;
    kid.Parse(asn1_RECIPIENT_KEY_IDENTIFIER_DESC);
    const uint8_t ski[] = {1, 2, 3, 4};
    kid.GetLexem("SubjectKeyIdentifier").SetAsBytes(ski);
    // A0 06 opens the [0] element with 6 octets of content: the OCTET STRING header 04 04 and the
    // four octets of the identifier. Optional nodes that were not set add nothing.
    EXPECT_EQ(test::ToHex(kid.Build()),
              "a0060404"
              "01020304");

    TScASN1Compiler ktri;
    ktri.Parse(asn1_KEY_TRANS_RECIPIENT_INFO_DESC);
    ktri.GetLexem("Version").SetAsInteger(2);
    // The alternative is chosen before its value is set: the next line looks the node up by the
    // alternative's name.
    ktri.GetLexem("RecipientIdentifier").SetChoiceLexem("SubjectKeyIdentifier");
    ktri.GetLexem("SubjectKeyIdentifier").SetAsBytes(ski);
    ktri.GetLexem("KeyEncryptionAlgorithm").Lexems("Algorithm").SetAsOID("1.2.840.113549.1.1.7");
    const uint8_t key[] = {0xAA, 0xBB};
    ktri.GetLexem("EncryptedKey").SetAsBytes(key);
    const TSecureBytes der = ktri.Build();
    // 1a is 26: 3 octets for the version, 6 for the identifier under its implicit tag 80, 13 for
    // the algorithm without parameters and 4 for the key.
    EXPECT_EQ(test::ToHex(der), "301a020102800401020304300b06092a864886f70d0101070402aabb");
    TScASN1Compiler again;
    ExpectRoundTrip(again, asn1_KEY_TRANS_RECIPIENT_INFO_DESC, std::vector<uint8_t>(der.begin(), der.end()));
    EXPECT_EQ(again.GetLexem("RecipientIdentifier").Name(), "SubjectKeyIdentifier");
}

// --- streamed values --------------------------------------------------------------------------

TScErrorCode FixtureCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EScError& e) {
        // Only EScError is turned into a code. Another exception passes through and fails the test
        // that called.
        return e.ErrorCode();
    }
    // Reached when the action did not throw; the comparison with the expected code then fails.
    return TScErrorCode(0);
}

// A stream over bytes in memory that counts the octets handed out.
class TCountingBuf : public std::streambuf {
public:
    // The three equal pointers make the get area empty, so the very first read goes through
    // underflow and is counted. The pointers lead into FData, which therefore must not change as
    // long as the buffer is in use.
    explicit TCountingBuf(std::string data) : FData(std::move(data)) {
        setg(FData.data(), FData.data(), FData.data());
    }
    // Counts a chunk in full when it is made available, even if the reader takes less, and counts
    // again what is read again after a seek. It is thus an upper bound on what the reader took.
    size_t Delivered = 0;

protected:
    int_type underflow() override {
        char* pos = gptr();
        if (pos >= FData.data() + FData.size()) {
            return traits_type::eof();
        }
        // Hand out at most 512 octets at a time, so that every read is counted.
        const size_t chunk = std::min<size_t>(512, static_cast<size_t>(FData.data() + FData.size() - pos));
        // The start of the area stays at the first octet of the data, so the distance from there
        // to gptr is the stream position; seekoff depends on that.
        setg(FData.data(), pos, pos + chunk);
        Delivered += chunk;
        return traits_type::to_int_type(*pos);
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // A tellg arrives here as offset 0 from the current position and must answer without
        // moving. Forward, backward and from-the-end seeks all become an absolute position, and
        // seekpos checks its range.
        off_type base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::end ? off_type(FData.size())
                                                    : off_type(gptr() - FData.data());
        return seekpos(pos_type(base + off), std::ios_base::in);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        // The position just past the last octet is allowed, and the next read there reports the
        // end. Anything beyond, or negative, is refused with -1 and leaves the position as it was.
        if (pos < 0 || size_t(pos) > FData.size()) {
            return pos_type(off_type(-1));
        }
        // Empties the get area at the new position, so octets skipped by a seek are not counted
        // and the next read is.
        setg(FData.data(), FData.data() + off_type(pos), FData.data() + off_type(pos));
        return pos;
    }

private:
    std::string FData;
};

// A signed message read from a stream that starts elsewhere: the values come from the
// stream, the content is found by its reference, and the whole re-encodes unchanged.
TEST(Asn1Stream, SignedDataDecodesFromAStream) {
    const auto der = Fixture("cms-signed.der");
    std::stringstream stream;
    stream << "leading octets";
    stream.write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
    // 14 is the length of "leading octets", so the message does not start at position 0 of the
    // stream. A reference counted from the start of the message instead of the stream would be off
    // by these 14.
    stream.seekg(14);

    TScASN1Compiler compiler;
    ASSERT_TRUE(compiler.ParseStream(asn1_SIGNED_DATA_DESC, stream, TScASN1Mode::amDER));
    EXPECT_EQ(compiler.GetLexem("eContentType").AsOID(), "1.2.840.113549.1.7.1");
    EXPECT_EQ(compiler.GetLexem("SignerInfos").GetItem(0).Lexems("SerialNumber").AsInteger(), 0x1001u);
    const TScASN1ValueRef ref = compiler.GetLexem("eContent").GetValueRef();
    // The reference names the stream and carries no octets, so the stream has to outlive it and
    // still hold the same data when the content is fetched.
    ASSERT_EQ(ref.Stream, &stream);
    EXPECT_TRUE(ref.Bytes.empty());
    // 29 characters of text and the CR LF.
    ASSERT_EQ(ref.Length, 31);
    std::string content(size_t(ref.Length), '\0');
    // Decoding may have left the end-of-file or fail state set, and a seek on a failed stream does
    // nothing.
    stream.clear();
    stream.seekg(ref.Position);
    stream.read(content.data(), ref.Length);
    EXPECT_EQ(content, "Halvik ASN.1 fixture message.\r\n");
    EXPECT_EQ(test::ToHex(compiler.Build()), test::ToHex(der));

    // From bytes the reference is a view into them, positioned from their start.
    TScASN1Compiler bytes;
    ASSERT_TRUE(bytes.Parse(asn1_SIGNED_DATA_DESC, der, TScASN1Mode::amDER));
    const TScASN1ValueRef inMemory = bytes.GetLexem("eContent").GetValueRef();
    EXPECT_EQ(inMemory.Stream, nullptr);
    // Both references point at the same octet; the one into memory lacks the 14 octets that
    // precede the message in the stream.
    EXPECT_EQ(inMemory.Position, ref.Position - 14);
    EXPECT_EQ(std::string(inMemory.Bytes.begin(), inMemory.Bytes.end()), content);

    // A null node has no reference; a value set by the program lies in no decoded data.
    EXPECT_EQ(bytes.GetLexem("Crls").GetValueRef().Length, 0);
    bytes.GetLexem("eContent").SetAsBytes(der);
    EXPECT_EQ(FixtureCodeOf([&] { bytes.GetLexem("eContent").GetValueRef(); }), seInternalError);
}

// A large content is not read while decoding; a stream shorter than a length claims is
// refused without reading past its end.
TEST(Asn1Stream, LargeContentStaysInTheStream) {
    const size_t big = 8u << 20;
    // 0x84 announces a length of four octets, written highest first by the loops below. For these
    // sizes three would do, and DER demands the shortest form, so this data is decoded as BER.
    std::string der = "\x30\x84";
    // With 8 MiB of content this is 8388618, written as 00 80 00 0A.
    const size_t inner = 4 + 6 + big;  // OID(1.2.3) element, OCTET STRING element
    for (int shift = 24; shift >= 0; shift -= 8) {
        der.push_back(char((inner >> shift) & 0xFF));
    }
    der += std::string("\x06\x02\x2a\x03", 4);
    der += "\x04\x84";
    for (int shift = 24; shift >= 0; shift -= 8) {
        der.push_back(char((big >> shift) & 0xFF));
    }
    der += std::string(big, 'x');
    ASSERT_EQ(der.size(), 2 + 4 + inner + 0u);
    const auto tree = TScASN1Compiler::CompileTemplate("SEQ {\"Type\" OID, \"Data\" OCTSTR}");

    TCountingBuf buffer(der);
    std::istream stream(&buffer);
    // Decoding fills the nodes of the tree it is given. A clone keeps the template empty, so it
    // can serve again for the truncated stream.
    std::unique_ptr<TScLexemInfo> root = tree->Clone();
    ASSERT_TRUE(DecodeASN1Stream(*root, stream, TScASN1Mode::amBER));
    EXPECT_LT(buffer.Delivered, 64u * 1024);
    EXPECT_EQ(root->Lexems("Type").AsOID(), "1.2.3");
    const TScASN1ValueRef ref = root->Lexems("Data").GetValueRef();
    // 6 octets of SEQUENCE header, 4 of the OID element and 6 of OCTET STRING header come before
    // the content.
    EXPECT_EQ(ref.Position, 16);
    EXPECT_EQ(size_t(ref.Length), big);
    // Checked again because asking for the type and the reference must not have pulled in the
    // content either.
    EXPECT_LT(buffer.Delivered, 64u * 1024);

    // The outer length still claims more than 8 million octets, of which 100000 are there.
    std::stringstream truncated(der.substr(0, 100000));
    std::unique_ptr<TScLexemInfo> other = tree->Clone();
    EXPECT_EQ(FixtureCodeOf([&] { DecodeASN1Stream(*other, truncated, TScASN1Mode::amBER); }), seWrongDataFormat);
}

// An announced content is left out of the output; its node tells where it goes, and with
// it spliced in the output equals the DER of the same content held in the tree.
TEST(Asn1Stream, AnnouncedContentIsWrittenByTheCaller) {
    // The content has an element after it and two headers around it, so the test sees that the
    // encoder goes on correctly behind the gap.
    const auto text = "SEQ {\"eContentType\" OID, \"eContent\" OPTIONAL [0] OCTSTR, \"After\" INT}";
    const auto tree = TScASN1Compiler::CompileTemplate(text);
    // 300 octets no longer fit a one-octet length, so the headers around the content take their
    // longer form.
    const std::vector<uint8_t> content(300, 0x5A);

    const auto whole = tree->Clone();
    whole->Lexems("eContentType").SetAsOID("1.2.840.113549.1.7.1");
    whole->Lexems("eContent").SetAsBytes(content);
    whole->Lexems("After").SetAsInteger(7);
    const TSecureBytes expected = EncodeASN1Tree(*whole);

    const auto streamed = tree->Clone();
    streamed->Lexems("eContentType").SetAsOID("1.2.840.113549.1.7.1");
    TScLexemInfo& node = streamed->Lexems("eContent");
    // Gives the node a length but no octets. The lengths of the headers around it count the 300
    // octets as if they were there, which is why splicing them in later needs no correction.
    node.SetValueSize(int64_t(content.size()));
    EXPECT_TRUE(node.IsPreDefined());
    streamed->Lexems("After").SetAsInteger(7);
    const TSecureBytes head = EncodeASN1Tree(*streamed);
    ASSERT_EQ(head.size() + content.size(), expected.size());
    // Offset and HeaderSize are read after EncodeASN1Tree, which lays out the positions.
    // HeaderSize covers both the [0] header and the OCTET STRING header, so their sum, 15 + 8 =
    // 23, is where the content goes.
    const size_t at = size_t(node.Offset() + node.HeaderSize());
    // 4 octets of SEQUENCE header (30 82 01 42) and 11 of the OID element.
    EXPECT_EQ(node.Offset(), 15);
    EXPECT_EQ(node.HeaderSize(), 8);  // A0 82 01 30, 04 82 01 2C
    std::vector<uint8_t> spliced(head.begin(), head.begin() + std::ptrdiff_t(at));
    spliced.insert(spliced.end(), content.begin(), content.end());
    spliced.insert(spliced.end(), head.begin() + std::ptrdiff_t(at), head.end());
    EXPECT_EQ(test::ToHex(spliced), test::ToHex(expected));

    // Size 0 takes the announcement back (an empty content); a negative size is refused.
    node.SetValueSize(0);
    EXPECT_FALSE(node.IsPreDefined());
    // The optional element is still written, as an empty OCTET STRING inside [0] (a0 02 04 00),
    // and not dropped. The whole shrinks to 11 + 4 + 3 = 18 octets, the 12 in the outer header.
    EXPECT_EQ(test::ToHex(EncodeASN1Tree(*streamed)),
              "301206092a864886f70d010701"
              "a0020400"
              "020107");
    EXPECT_EQ(FixtureCodeOf([&] { node.SetValueSize(-1); }), seInvalidInputArgs);
}

}  // namespace
}  // namespace halvik
