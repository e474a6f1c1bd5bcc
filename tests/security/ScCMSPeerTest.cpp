// CMS signed and enveloped messages against `openssl cms`, both ways, and the tamper rows
// that must not verify or decrypt.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ScClock.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/cms/ScCMSArmour.h"
#include "security/cms/ScCMSEnvelopedData.h"
#include "security/cms/ScCMSProcessor.h"
#include "security/cms/ScCMSSignedData.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"

namespace halvik::test {
namespace {

struct TCmsSuite {
    // Two RSA certificates (with subject key identifiers), a DSA one, EC ones on P-256,
    // P-384 and P-521 and an Ed25519 one, each with its key.
    static std::string PrepareCommand(const std::string& dir) {
        // The steps are chained with &&, so the first failure ends the command. The loops need
        // their own "exit 1", because a loop returns the status of its last round alone. A pair
        // such as ec384:P-384 is split by the shell into the file name ec384 and the curve P-384.
        // Each name gets a .pem and a .key file, the pair that Cert reads. The DSA parameters come
        // first, since req takes them from a file.
        return "cd " + dir +
               " && printf 'signed and enveloped content\\n' > data.bin && : > empty.bin"
               " && for n in rsa other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $n.key"
               " -out $n.pem -subj /CN=cms-$n -days 3650 2>/dev/null || exit 1; done"
               " && openssl x509 -in rsa.pem -pubkey -noout > rsa.pub"
               " && openssl dsaparam -out dsap.pem 2048 2>/dev/null"
               " && openssl req -x509 -newkey dsa:dsap.pem -nodes -keyout dsa.key -out dsa.pem"
               " -subj /CN=cms-dsa -days 3650 -sha256 2>/dev/null"
               " && for c in ec:P-256 ec384:P-384 ec521:P-521; do n=${c%%:*}; openssl req -x509 -newkey ec"
               " -pkeyopt ec_paramgen_curve:${c#*:} -nodes -keyout $n.key -out $n.pem -subj /CN=cms-$n"
               " -days 3650 2>/dev/null || exit 1; done"
               " && openssl req -x509 -newkey ed25519 -nodes -keyout ed.key -out ed.pem -subj /CN=cms-ed"
               " -days 3650 2>/dev/null";
    }
};

// The fixture gives the tests one directory of keys and certificates, reached through a static
// pointer, so the tests share it. Several of them use the same file names, so a test must write a
// message file before it reads it; what it may count on finding is what PrepareCommand made.
class CmsPeer : public TOpenSSLSuite<TCmsSuite> {
protected:
    static std::string F(const std::string& name) { return Dir->File(name); }
    // Builds a new object on each call, so a test that renames or lists a certificate does not
    // affect another. Without the key it holds what a verifier or a sender has: the public part
    // alone. A temporary passed as *Cert(...) lives to the end of the statement.
    static std::shared_ptr<TScCertificate> Cert(const std::string& name, bool withKey = true) {
        auto cert = TScCertificate::Create();
        cert->ImportFromFile(F(name + ".pem"));
        if (withKey) {
            cert->GetKey()->ImportFromFile(F(name + ".key"));
        }
        return cert;
    }
    // The command and its output are printed on failure alone. The result is returned instead of
    // asserted, so the caller chooses whether a failure ends the test.
    static bool Run(const std::string& command) {
        std::string log;
        const bool ok = Shell(command, &log);
        if (!ok) {
            std::cerr << command << "\n" << log;
        }
        return ok;
    }
};

// --- signed data: ours verified by openssl -----------------------------------------------

struct TOurSignRow {
    const char* Name;
    const char* Signer;
    TScCMSSubjectIdentifierType Id;
    TScHashAlgorithm Hash;
    const char* SignatureOID;
    // Zero leaves out the signed attributes, and the signature is then made over the content
    // itself, not over a set that holds its digest.
    TScCMSIncludedAttributes Attributes;
    bool Detached;
    bool Empty;
};

TEST_F(CmsPeer, OursVerifyWithOpenSSL) {
    // 1.2.840.113549.1.1.1 is plain rsaEncryption and names no hash, so DigestAlgorithm alone
    // decides it, as in the SHA-1 and SHA-512 rows. The other PKCS #1 OID and the ECDSA OIDs each
    // name a hash, and those rows set the same one as digest.
    const TOurSignRow rows[] = {
        {"issuer-serial sha256", "rsa", sitIssuerAndSerialNumber, haSHA2_256, "1.2.840.113549.1.1.1",
         DefaultCMSIncludedAttributes, false, false},
        {"ski sha1", "rsa", sitSubjectKeyIdentifier, haSHA1, "1.2.840.113549.1.1.1", DefaultCMSIncludedAttributes,
         false, false},
        {"sha384 detached", "rsa", sitIssuerAndSerialNumber, haSHA2_384, "1.2.840.113549.1.1.12",
         DefaultCMSIncludedAttributes, true, false},
        {"sha512 no attributes", "rsa", sitIssuerAndSerialNumber, haSHA2_512, "1.2.840.113549.1.1.1", 0, false,
         false},
        {"pss sha256", "rsa", sitIssuerAndSerialNumber, haSHA2_256, "1.2.840.113549.1.1.10",
         DefaultCMSIncludedAttributes, false, false},
        {"empty content", "rsa", sitIssuerAndSerialNumber, haSHA2_256, "1.2.840.113549.1.1.1",
         DefaultCMSIncludedAttributes, false, true},
        {"dsa sha256", "dsa", sitIssuerAndSerialNumber, haSHA2_256, "2.16.840.1.101.3.4.3.2",
         DefaultCMSIncludedAttributes, false, false},
        {"ecdsa p-256 sha256", "ec", sitIssuerAndSerialNumber, haSHA2_256, "1.2.840.10045.4.3.2",
         DefaultCMSIncludedAttributes, false, false},
        {"ecdsa p-256 sha1 no attributes", "ec", sitIssuerAndSerialNumber, haSHA1, "1.2.840.10045.4.1", 0, false,
         false},
        {"ecdsa p-384 sha384 ski", "ec384", sitSubjectKeyIdentifier, haSHA2_384, "1.2.840.10045.4.3.3",
         DefaultCMSIncludedAttributes, false, false},
        {"ecdsa p-521 sha512 detached", "ec521", sitIssuerAndSerialNumber, haSHA2_512, "1.2.840.10045.4.3.4",
         DefaultCMSIncludedAttributes, true, false},
        {"ecdsa p-256 sha512 empty content", "ec", sitIssuerAndSerialNumber, haSHA2_512, "1.2.840.10045.4.3.4",
         DefaultCMSIncludedAttributes, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto content = ReadFileBytes(F(row.Empty ? "empty.bin" : "data.bin"));
        TScCMSSignerInfo signer;
        signer.Certificate = Cert(row.Signer);
        signer.IdentifierType = row.Id;
        signer.DigestAlgorithm = row.Hash;
        signer.SignatureAlgorithm = row.SignatureOID;
        signer.IncludedAttributes = row.Attributes;
        // The PSS OID says nothing about the hash, the mask hash or the salt length, so the
        // parameters travel separately. The salt of 32 bytes is as long as a SHA-256 digest.
        if (std::string(row.SignatureOID) == "1.2.840.113549.1.1.10") {
            TScPSSParams pss;
            pss.HashAlgorithm = haSHA2_256;
            pss.MGFHashAlgorithm = haSHA2_256;
            pss.SaltLength = 32;
            signer.PSSParams = pss;
        }
        TScCMSSignedData message;
        message.SetContent(content);
        message.AddSigner(signer);
        // The argument tells Encode whether to embed the content, hence the negation.
        WriteFileBytes(F("ours.der"), message.Encode(!row.Detached));
        // The option names data.bin whatever the row's content is, so a row must not be both
        // detached and empty.
        const std::string detached = row.Detached ? " -content " + F("data.bin") : "";
        // -noverify skips the check of the certificate chain, which self-signed certificates would
        // not pass; the signature and the digest are still checked. -binary keeps openssl from
        // changing line ends.
        ASSERT_TRUE(Run("openssl cms -verify -binary -noverify -inform DER -in " + F("ours.der") + detached +
                        " -out " + F("ours.out")));
        EXPECT_EQ(ReadFileBytes(F("ours.out")), content);

        // And ours reads its own message back.
        TScCMSSignedData decoded;
        decoded.Decode(ReadFileBytes(F("ours.der")));
        if (row.Detached) {
            // A detached message decodes without its content, and Verify reports the lack of it
            // until SetDetachedContent supplies some. The embedded rows go straight to Verify.
            EXPECT_EQ(ErrorCodeOf([&] { decoded.Verify(*signer.Certificate); }), seContentDataNotFound);
            decoded.SetDetachedContent(content);
        }
        decoded.Verify(*signer.Certificate);
        // No signer identifier matches this certificate, so the lookup fails before any signature
        // is checked. The code is the one the enveloped messages give for an unknown recipient.
        EXPECT_EQ(ErrorCodeOf([&] { decoded.Verify(*Cert("other", false)); }), seRecipientInfoNotFound);
    }
}

// --- signed data: openssl's verified by ours ---------------------------------------------

TEST_F(CmsPeer, OpenSSLSignedVerifyWithOurs) {
    struct TRow {
        const char* Name;
        const char* Signer;
        // Goes into the command after -signer and -inkey, so a -keyopt in it applies to that
        // signer.
        const char* Options;
        const char* Input;
    };
    const TRow rows[] = {
        {"default", "rsa", "", "data.bin"},
        {"keyid", "rsa", "-keyid", "data.bin"},
        {"sha1", "rsa", "-md sha1", "data.bin"},
        {"sha384", "rsa", "-md sha384", "data.bin"},
        {"sha512", "rsa", "-md sha512", "data.bin"},
        {"pss", "rsa", "-keyopt rsa_padding_mode:pss", "data.bin"},
        {"noattr", "rsa", "-noattr", "data.bin"},
        {"empty file", "rsa", "", "empty.bin"},
        {"dsa", "dsa", "-md sha256", "data.bin"},
        {"ecdsa", "ec", "", "data.bin"},
        {"ecdsa keyid sha384", "ec384", "-keyid -md sha384", "data.bin"},
        {"ecdsa sha512", "ec521", "-md sha512", "data.bin"},
        {"ecdsa sha1 noattr", "ec", "-md sha1 -noattr", "data.bin"},
        {"ecdsa empty file", "ec", "", "empty.bin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string signer = row.Signer;
        // data.bin ends in a bare line feed. Without -binary openssl would sign it with a carriage
        // return added, and the content compared below would differ. -nodetach embeds the content
        // in the message.
        ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -outform DER -in " + F(row.Input) + " -signer " +
                        F(signer + ".pem") + " -inkey " + F(signer + ".key") + " " + row.Options + " -out " +
                        F("theirs.der")));
        TScCMSSignedData message;
        message.Decode(ReadFileBytes(F("theirs.der")));
        EXPECT_EQ(message.GetContent(), ReadFileBytes(F(row.Input)));
        // openssl puts the signer's certificate in the message. Verify is still given one of our
        // own loading, without the private key.
        ASSERT_EQ(message.GetCertificates().size(), 1u);
        message.Verify(*Cert(signer, false));
        // The signing time and the S/MIME capabilities openssl signs along, read back.
        const TScCMSSignature& signature = message.GetSignatures().at(0);
        // With -noattr there is no signed attribute to read from, and the fields derived from them
        // stay at zero or empty.
        if (std::string(row.Options).find("-noattr") != std::string::npos) {
            EXPECT_EQ(signature.SigningTime, 0);
            EXPECT_TRUE(signature.SMIMECapabilities.empty());
            EXPECT_TRUE(signature.GetSignedAttributes().empty());
        } else {
            // TDateTime counts days, so the difference is multiplied by 86400 to give seconds;
            // five minutes are allowed between the two clock readings.
            EXPECT_LT(std::abs(signature.SigningTime - ScGetUTCNow()) * 86400.0, 300.0);
            std::vector<std::string> capabilities;
            for (const auto& capability : signature.SMIMECapabilities) {
                // Written as OID, colon, and the parameter's value bytes in hex, with nothing
                // after the colon where there is no parameter.
                capabilities.push_back(capability.Type().Value() + ":" + ToHex(capability.Value()));
            }
            // The order is the one openssl writes and is part of the check. RC2,
            // 1.2.840.113549.3.2, stands there three times with its key bits as an INTEGER: 0080
            // is 128, 40 is 64 and 28 is 40. The first needs its leading zero byte, since 80 alone
            // would be a negative number in DER.
            EXPECT_EQ(capabilities, (std::vector<std::string>{
                                        "2.16.840.1.101.3.4.1.42:", "2.16.840.1.101.3.4.1.22:",
                                        "2.16.840.1.101.3.4.1.2:", "1.2.840.113549.3.7:", "1.2.840.113549.3.2:0080",
                                        "1.2.840.113549.3.2:40", "1.3.14.3.2.7:", "1.2.840.113549.3.2:28"}));
            EXPECT_EQ(signature.SMIMECapabilities.at(4).DataType(), dtInteger);
            // The four are the content type, the signing time, the message digest and the S/MIME
            // capabilities.
            EXPECT_EQ(signature.GetSignedAttributes().size(), 4u);
        }
        EXPECT_TRUE(signature.GetUnsignedAttributes().empty());
        // Content other than what was signed never verifies.
        message.SetDetachedContent(AsBytes("other content"));
        // -1 is what ErrorCodeOf gives when nothing was thrown. The exact code is left open
        // because it depends on the row: with signed attributes the digest differs, and without
        // them the signature itself fails.
        EXPECT_NE(ErrorCodeOf([&] { message.Verify(*Cert(signer, false)); }), -1);
    }
}

TEST_F(CmsPeer, StreamedBEROutputIsRefused) {
    // With -stream openssl writes indefinite lengths, which BER allows and DER does not. Decode
    // refuses them as a wrong format.
    ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -stream -outform DER -in " + F("data.bin") +
                    " -signer " + F("rsa.pem") + " -inkey " + F("rsa.key") + " -out " + F("ber.der")));
    TScCMSSignedData message;
    EXPECT_EQ(ErrorCodeOf([&] { message.Decode(ReadFileBytes(F("ber.der"))); }), seWrongDataFormat);
}

// --- signed data: tampered messages ------------------------------------------------------

std::vector<uint8_t> Attr(std::string_view oid, uint8_t tag, std::span<const uint8_t> value) {
    return cms::Element(0x30, cms::Concat({cms::OIDElement(oid), cms::Element(0x31, cms::Element(tag, value))}));
}

// The identifier holds the OID alone, with no parameters, not even a NULL; the control rows show
// that this form is accepted.
std::vector<uint8_t> AlgId(std::string_view oid) {
    return cms::Element(0x30, cms::OIDElement(oid));
}

// A SignedData built by hand: the signer's key signs exactly the attributes given (no
// check of ours is involved in making it).
std::vector<uint8_t> HandSigned(const TScCertificate& sidCert, const TScKey& key, std::string_view eContentType,
                                std::span<const uint8_t> content, std::span<const uint8_t> attrs,
                                std::string_view digestOID, TScHashAlgorithm signHash, std::string_view sigOID,
                                bool keepEmptyAttrs = false) {
    std::vector<uint8_t> signedAttrs;
    std::vector<uint8_t> toSign(content.begin(), content.end());
    // CMS stores the signed attributes under the tag A0 but signs them as a SET, tag 31. Both are
    // built from the same bytes, so they differ in the tag alone. With no attributes the field is
    // left out and the content is signed directly; keepEmptyAttrs keeps an empty A0 element, which
    // a row uses to have it refused.
    if (!attrs.empty() || keepEmptyAttrs) {
        signedAttrs = cms::Element(0xA0, attrs);
        toSign = cms::Element(0x31, attrs);
    }
    // The key hashes with signHash, while the message names digestOID and sigOID. The three are
    // independent, so a row can let the message claim an algorithm that was not used. For DSA and
    // ECDSA the result is a DER pair of integers.
    const auto signature = key.Sign(toSign, signHash, pmPKCS1, nullptr, sfDER);
    TScCMSSubjectIdentifier sid;
    sid.AssignCertificate(sitIssuerAndSerialNumber, sidCert);
    // The order of the fields is fixed by CMS, and version 1 belongs to a signer named by issuer
    // and serial number. When signedAttrs is empty, Concat adds nothing for it.
    const auto info = cms::Element(0x30, cms::Concat({cms::IntegerElement(1), sid.Encode(), AlgId(digestOID),
                                                      signedAttrs, AlgId(sigOID), cms::Element(0x04, signature)}));
    const auto encap = cms::Element(
        0x30, cms::Concat({cms::OIDElement(eContentType), cms::Element(0xA0, cms::Element(0x04, content))}));
    // No certificates are embedded, so the certificate given to Verify is the one source of the
    // public key.
    const auto body = cms::Element(0x30, cms::Concat({cms::IntegerElement(1), cms::Element(0x31, AlgId(digestOID)),
                                                      encap, cms::Element(0x31, info)}));
    return cms::Element(0x30, cms::Concat({cms::OIDElement(OID_CMS_SIGNED_DATA), cms::Element(0xA0, body)}));
}

TEST_F(CmsPeer, TamperedSignaturesAreRefused) {
    const auto rsa = Cert("rsa");
    const auto dsa = Cert("dsa");
    const auto ec = Cert("ec");
    const auto ec384 = Cert("ec384");
    const auto ed = Cert("ed");
    const auto other = Cert("other");
    const auto content = AsBytes("the signed content");
    const auto changed = AsBytes("the changed content");
    const auto sha256 = std::string(HashAlgorithmToOID(haSHA2_256));
    // SetOID gives the value bytes of the OID, and Attr puts the tag 06 and the length in front.
    const auto typeData = Attr(OID_CMS_CONTENT_TYPE, 0x06, TScASN1Writer::SetOID(OID_CMS_DATA));
    const auto typeOther = Attr(OID_CMS_CONTENT_TYPE, 0x06, TScASN1Writer::SetOID("1.2.840.113549.1.7.5"));
    // The digest is SHA-256, matching the digest OID the rows pass to HandSigned.
    const auto digestOf = [&](std::span<const uint8_t> data) {
        return Attr(OID_CMS_MESSAGE_DIGEST, 0x04, ComputeDigest(haSHA2_256, data));
    };
    // These attributes describe the original content. Signed together with the changed content
    // they make a message whose signature is right but whose digest is not.
    const auto good = cms::Concat({typeData, digestOf(content)});
    struct TRow {
        const char* Name;
        std::vector<uint8_t> Message;
        const TScCertificate* Verifier;
        int Error;
    };
    // Apart from the controls the rows differ from a good message in one respect. In the attribute
    // rows the signature does fit the attributes, so the refusal has to come from the check on the
    // attributes: a dropped or doubled one gives seMessageDigestNotExists, a digest of other
    // content gives seInvalidMessageDigest. Where the OID, the hash or the key does not fit the
    // signature, the answer is seInvalidSignature. Empty S/MIME capabilities are accepted, while
    // ones that do not decode are refused.
    const TRow rows[] = {
        {"control", HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256,
                               "1.2.840.113549.1.1.1"),
         rsa.get(), -1},
        {"content changed, message digest dropped",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, changed, typeData, sha256, haSHA2_256, "1.2.840.113549.1.1.1"),
         rsa.get(), seMessageDigestNotExists},
        {"content type attribute dropped",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content, digestOf(content), sha256, haSHA2_256,
                    "1.2.840.113549.1.1.1"),
         rsa.get(), seMessageDigestNotExists},
        {"message digest twice",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content,
                    cms::Concat({typeData, digestOf(content), digestOf(content)}), sha256, haSHA2_256,
                    "1.2.840.113549.1.1.1"),
         rsa.get(), seMessageDigestNotExists},
        {"digest of other content",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, changed, good, sha256, haSHA2_256, "1.2.840.113549.1.1.1"),
         rsa.get(), seInvalidMessageDigest},
        {"content type attribute not the encapsulated type",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content, cms::Concat({typeOther, digestOf(content)}), sha256,
                    haSHA2_256, "1.2.840.113549.1.1.1"),
         rsa.get(), seInvalidSignature},
        {"signature hash is not the digest algorithm",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.113549.1.1.13"),
         rsa.get(), seInvalidSignature},
        {"RSA OID over a DSA signature",
         HandSigned(*dsa, *dsa->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.113549.1.1.1"),
         dsa.get(), seInvalidSignature},
        {"signer certificate of another key",
         HandSigned(*other, *rsa->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.113549.1.1.1"),
         other.get(), seInvalidSignature},
        {"empty signed attributes",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content, {}, sha256, haSHA2_256, "1.2.840.113549.1.1.1",
                    true),
         rsa.get(), seWrongDataFormat},
        {"empty S/MIME capabilities",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content,
                    cms::Concat({good, Attr("1.2.840.113549.1.9.15", 0x30, {})}), sha256, haSHA2_256,
                    "1.2.840.113549.1.1.1"),
         rsa.get(), -1},
        {"S/MIME capabilities that do not decode",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content,
                    cms::Concat({good, Attr("1.2.840.113549.1.9.15", 0x04, AsBytes("not a list"))}), sha256,
                    haSHA2_256, "1.2.840.113549.1.1.1"),
         rsa.get(), seWrongDataFormat},
        {"ecdsa control",
         HandSigned(*ec, *ec->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.10045.4.3.2"),
         ec.get(), -1},
        {"RSA OID over an ECDSA signature",
         HandSigned(*ec, *ec->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.113549.1.1.11"),
         ec.get(), seInvalidSignature},
        {"ECDSA OID over an RSA signature",
         HandSigned(*rsa, *rsa->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.10045.4.3.2"),
         rsa.get(), seInvalidSignature},
        {"ecdsa-with-SHA384 over a SHA-256 digest",
         HandSigned(*ec, *ec->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.10045.4.3.3"),
         ec.get(), seInvalidSignature},
        {"ECDSA signer certificate of another curve",
         HandSigned(*ec384, *ec->GetKey(), OID_CMS_DATA, content, good, sha256, haSHA2_256, "1.2.840.10045.4.3.2"),
         ec384.get(), seInvalidSignature},
        {"Ed25519 signature (not a signer kind here)",
         HandSigned(*ed, *ed->GetKey(), OID_CMS_DATA, content, good, sha256, haNone, "1.3.101.112"), ed.get(),
         seInvalidSignature},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Decode and Verify share one call, so a row states the error but not which of the two
        // steps raises it.
        EXPECT_EQ(ErrorCodeOf([&] {
                      TScCMSSignedData message;
                      message.Decode(row.Message);
                      message.Verify(*row.Verifier);
                  }),
                  row.Error);
    }
}

TEST_F(CmsPeer, SigningRefusesKeysTheSignatureOIDDoesNotFit) {
    // Cert("small") below reads the two files made here. 768 bits are enough for a SHA-256
    // signature, so the key could sign; the refusal is a matter of the length limit.
    ASSERT_TRUE(Run("cd " + Dir->Path() + " && openssl req -x509 -newkey rsa:768 -nodes -keyout small.key" +
                    " -out small.pem -subj /CN=cms-small -days 3650 2>/dev/null"));
    struct TRow {
        const char* Name;
        const char* Signer;
        bool WithKey;
        const char* SignatureOID;
        TScHashAlgorithm Hash;
        int Error;
    };
    // Three checks are told apart. A key of the wrong kind for the OID gives
    // seInvalidPublicKeyAlgorithm, and Ed25519 gets it even with its own OID. A fitting key whose
    // OID names another hash gives seInvalidSignatureAlgorithm: 1.2.840.10045.4.3.3 is ECDSA with
    // SHA-384, but the digest asked for is SHA-256. A certificate without its private key gives
    // seCannotSignData.
    const TRow rows[] = {
        {"dsa key, default rsaEncryption", "dsa", true, "1.2.840.113549.1.1.1", haSHA2_256,
         seInvalidPublicKeyAlgorithm},
        {"ec key, default rsaEncryption", "ec", true, "1.2.840.113549.1.1.1", haSHA2_256,
         seInvalidPublicKeyAlgorithm},
        {"rsa key, ecdsa OID", "rsa", true, "1.2.840.10045.4.3.2", haSHA2_256, seInvalidPublicKeyAlgorithm},
        {"ed25519 key, ecdsa OID", "ed", true, "1.2.840.10045.4.3.2", haSHA2_256, seInvalidPublicKeyAlgorithm},
        {"ed25519 key, its own OID", "ed", true, "1.3.101.112", haSHA2_512, seInvalidPublicKeyAlgorithm},
        {"ecdsa OID naming another hash", "ec", true, "1.2.840.10045.4.3.3", haSHA2_256,
         seInvalidSignatureAlgorithm},
        {"no private key", "rsa", false, "1.2.840.113549.1.1.1", haSHA2_256, seCannotSignData},
        {"rsa key under 1024 bits", "small", true, "1.2.840.113549.1.1.11", haSHA2_256,
         seSmallCertificateKeyLength},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScCMSSignedData message;
        message.SetContent(AsBytes("x"));
        TScCMSSignerInfo signer;
        signer.Certificate = Cert(row.Signer, row.WithKey);
        signer.SignatureAlgorithm = row.SignatureOID;
        signer.DigestAlgorithm = row.Hash;
        EXPECT_EQ(ErrorCodeOf([&] { message.AddSigner(signer); }), row.Error);
        // A refused signer must leave nothing half added, or a later Encode would write an
        // unsigned entry.
        EXPECT_TRUE(message.GetSignatures().empty());
    }
}

TEST_F(CmsPeer, SigningLeavesTheCallersCertificateAlone) {
    TScCertificateList list;
    const auto cert = Cert("rsa");
    cert->SetName("signer");
    list.Add(cert);
    TScCMSSignedData message;
    message.SetContent(AsBytes("twice"));
    TScCMSSignerInfo signer;
    // The lookup by name hands out the listed object itself, not a copy, so a change made by
    // signing would show in the list.
    signer.Certificate = list.CertificateByName("signer");
    message.AddSigner(signer);
    signer.DigestAlgorithm = haSHA2_512;
    // The same certificate signs twice with different digests. That makes two signatures, but the
    // certificate is stored once.
    message.AddSigner(signer);
    EXPECT_EQ(message.GetSignatures().size(), 2u);
    EXPECT_EQ(message.GetCertificates().size(), 1u);
    EXPECT_EQ(cert->GetName(), "signer");
    // The certificate still belongs to the caller's list. Had AddSigner moved the object into the
    // message's own store, the storage pointer and the lookup by name would no longer hold.
    EXPECT_EQ(cert->GetStorageList(), &list);
    EXPECT_EQ(list.CertificateByName("signer"), cert);
    EXPECT_TRUE(cert->GetKey()->GetIsPrivate());
    WriteFileBytes(F("twice.der"), message.Encode());
    // openssl checks both signatures, so the second one must not have spoilt the first.
    EXPECT_TRUE(Run("openssl cms -verify -binary -noverify -inform DER -in " + F("twice.der") + " -out /dev/null"));
}

// Unsigned attributes ride along outside the signature; the signing time reads back as
// written; both survive decoding and encoding again.
TEST_F(CmsPeer, UnsignedAttributesAndSigningTime) {
    TScPKCS7Attribute note;
    note.SetType("1.3.6.1.4.1.99999.1");
    // One attribute carries two values of different types, so both the order of the values and
    // their types have to survive.
    note.AddValue(AsBytes("a note outside the signature"), dtUTF8String);
    note.AddValue({0x01, 0x02}, dtOctetString);
    TScCMSSignerInfo signer;
    signer.Certificate = Cert("ec");
    signer.SignatureAlgorithm = "1.2.840.10045.4.3.2";
    signer.UnsignedAttributes = {note};
    TScCMSSignedData message;
    message.SetContent(ReadFileBytes(F("data.bin")));
    message.AddSigner(signer);
    // The time is set when AddSigner signs, not when the message is encoded, so it can be read
    // before Encode and compared later.
    const TDateTime signedAt = message.GetSignatures().at(0).SigningTime;
    EXPECT_LT(std::abs(signedAt - ScGetUTCNow()) * 86400.0, 60.0);
    WriteFileBytes(F("unsigned.der"), message.Encode());
    ASSERT_TRUE(Run("openssl cms -verify -binary -noverify -inform DER -in " + F("unsigned.der") + " -out /dev/null"));
    ASSERT_TRUE(Run("openssl cms -cmsout -print -inform DER -in " + F("unsigned.der") + " > " + F("unsigned.txt")));
    const auto printed = ReadFileBytes(F("unsigned.txt"));
    const std::string text(printed.begin(), printed.end());
    // The searches below start at this heading, so text printed earlier, such as the signed
    // attributes, cannot satisfy them.
    const auto unsignedAt = text.find("unsignedAttrs:");
    ASSERT_NE(unsignedAt, std::string::npos);
    EXPECT_NE(text.find("1.3.6.1.4.1.99999.1", unsignedAt), std::string::npos);
    EXPECT_NE(text.find("a note outside the signature", unsignedAt), std::string::npos);

    // The first round reads the file written above and writes its own encoding over it; the second
    // reads that. A loss in encoding a decoded message would show in the second round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "decoded" : "encoded again");
        TScCMSSignedData decoded;
        decoded.Decode(ReadFileBytes(F("unsigned.der")));
        decoded.Verify(*Cert("ec", false));
        const TScCMSSignature& signature = decoded.GetSignatures().at(0);
        // The comparison is exact, so the value kept after signing must already be one that the
        // encoded time can carry, with no fraction that encoding would drop.
        EXPECT_EQ(signature.SigningTime, signedAt);
        const auto attributes = signature.GetUnsignedAttributes();
        ASSERT_EQ(attributes.size(), 1u);
        EXPECT_EQ(attributes[0].Encode(), note.Encode());
        // Our signer writes no S/MIME capabilities unless told to, unlike openssl's above.
        EXPECT_TRUE(signature.SMIMECapabilities.empty());
        WriteFileBytes(F("unsigned.der"), decoded.Encode());
    }
    ASSERT_TRUE(Run("openssl cms -verify -binary -noverify -inform DER -in " + F("unsigned.der") + " -out /dev/null"));

    // What cannot be written is refused before anything is signed.
    TScPKCS7Attribute empty;
    // An attribute with no value at all, since its SET would be empty.
    empty.SetType("1.3.6.1.4.1.99999.2");
    TScPKCS7Attribute untyped;
    untyped.SetType("1.3.6.1.4.1.99999.3");
    // dtAny names no ASN.1 type, so there is no tag to write the value under.
    untyped.AddValue({0x01}, dtAny);
    for (const auto& bad : {empty, untyped}) {
        signer.UnsignedAttributes = {bad};
        EXPECT_EQ(ErrorCodeOf([&] { message.AddSigner(signer); }), seInvalidInputArgs);
    }
    // The bad attribute is taken out first, so that the identifier type is what gets refused. A
    // signer can be named by issuer and serial number or by subject key identifier, not by
    // sitKeyIdentifier.
    signer.UnsignedAttributes.clear();
    signer.IdentifierType = sitKeyIdentifier;
    EXPECT_EQ(ErrorCodeOf([&] { message.AddSigner(signer); }), seInvalidIdentifierType);
    // One signature, the one from the start of the test: the three refused calls added none.
    EXPECT_EQ(message.GetSignatures().size(), 1u);
}

// PEM and S/MIME both ways; the S/MIME body we write gets its headers from the test.
TEST_F(CmsPeer, ArmouredMessagesBothWays) {
    TScCMSSignedData message;
    message.SetContent(ReadFileBytes(F("data.bin")));
    TScCMSSignerInfo signer;
    signer.Certificate = Cert("rsa");
    message.AddSigner(signer);
    const auto der = message.Encode();
    WriteFileBytes(F("ours.pem"), CMSEncodeText(cePEM, der));
    EXPECT_TRUE(Run("openssl cms -verify -binary -noverify -inform PEM -in " + F("ours.pem") + " -out /dev/null"));
    // The blank line at the end closes the headers. Without it the base64 text would be read as
    // more headers.
    std::string smime = "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
                        "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\n"
                        "Content-Transfer-Encoding: base64\n\n";
    const auto body = CMSEncodeText(ceSMIME, der);
    smime.append(body.begin(), body.end());
    WriteFileBytes(F("ours.smime"), AsBytes(smime));
    EXPECT_TRUE(Run("openssl cms -verify -binary -noverify -inform SMIME -in " + F("ours.smime") + " -out /dev/null"));

    for (const auto& [form, kind] : {std::pair<std::string, TScCMSEncoding>{"PEM", cePEM}, {"SMIME", ceSMIME}}) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -outform " + form + " -in " + F("data.bin") +
                        " -signer " + F("rsa.pem") + " -inkey " + F("rsa.key") + " -out " + F("theirs.txt")));
        // CMSDecodeText is not told the form. It finds it from the text and returns it as Kind
        // beside the DER bytes.
        const auto decoded = CMSDecodeText(ReadFileBytes(F("theirs.txt")));
        EXPECT_EQ(decoded.Kind, kind);
        TScCMSSignedData theirs;
        theirs.Decode(decoded.Der);
        theirs.Verify(*Cert("rsa", false));
    }
    // openssl's detached S/MIME default is multipart/signed: refused, never misread.
    ASSERT_TRUE(Run("openssl cms -sign -outform SMIME -in " + F("data.bin") + " -signer " + F("rsa.pem") +
                    " -inkey " + F("rsa.key") + " -out " + F("multipart.txt")));
    EXPECT_EQ(ErrorCodeOf([&] { CMSDecodeText(ReadFileBytes(F("multipart.txt"))); }), seWrongDataFormat);
    ASSERT_TRUE(Run("openssl cms -encrypt -binary -outform SMIME -aes256 -in " + F("data.bin") + " -recip " +
                    F("rsa.pem") + " -out " + F("env.txt")));
    TScCMSEnvelopedData envelope;
    envelope.Decode(CMSDecodeText(ReadFileBytes(F("env.txt"))).Der);
    const auto plain = envelope.Decrypt(*Cert("rsa"));
    // Decrypt returns its own buffer type, so the bytes are copied into a plain vector to be
    // compared.
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), ReadFileBytes(F("data.bin")));
}

// Signed, then enveloped: ours through openssl and openssl's through ours.
TEST_F(CmsPeer, SignThenEncryptBothWays) {
    TScCMSSignedData inner;
    inner.SetContent(ReadFileBytes(F("data.bin")));
    TScCMSSignerInfo signer;
    signer.Certificate = Cert("rsa");
    inner.AddSigner(signer);
    TScCMSEnvelopedData outer;
    outer.SetContentCipher(ccAES192);
    // No content type is passed, so the envelope describes the signed message as plain data, which
    // is how openssl labels it too.
    outer.SetContent(inner.Encode());
    outer.AddRecipient(*Cert("other", false));
    WriteFileBytes(F("se.der"), outer.Encode());
    // The shell returns the status of the last command in the pipe, the verification. A failed
    // decryption still shows, because it leaves the second command no valid message.
    EXPECT_TRUE(Run("openssl cms -decrypt -binary -inform DER -in " + F("se.der") + " -recip " + F("other.pem") +
                    " -inkey " + F("other.key") + " | openssl cms -verify -binary -noverify -inform DER -out " +
                    F("se.out")));
    EXPECT_EQ(ReadFileBytes(F("se.out")), ReadFileBytes(F("data.bin")));

    ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -outform DER -in " + F("data.bin") + " -signer " +
                    F("rsa.pem") + " -inkey " + F("rsa.key") + " | openssl cms -encrypt -binary -outform DER -aes128" +
                    " -recip " + F("other.pem") + " -out " + F("theirs-se.der")));
    TScCMSEnvelopedData envelope;
    envelope.Decode(ReadFileBytes(F("theirs-se.der")));
    // The decrypted bytes are a complete DER message and go to Decode as they are. The two steps
    // use different certificates: "other" opens the envelope and "rsa" is the signer.
    const auto signedDer = envelope.Decrypt(*Cert("other"));
    TScCMSSignedData theirs;
    theirs.Decode(signedDer);
    theirs.Verify(*Cert("rsa", false));
    EXPECT_EQ(theirs.GetContent(), ReadFileBytes(F("data.bin")));
}

TEST_F(CmsPeer, MalformedEnvelopesAreRefused) {
    TScCMSEnvelopedData message;
    message.SetContentCipher(ccAES128);
    message.SetContent(AsBytes("content"));
    message.AddRecipient(*Cert("rsa", false));
    const auto der = message.Encode();
    // The IV parameters: OCTET STRING tag 04 10 right after the AES-128 OID.
    const std::vector<uint8_t> aes128{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02, 0x04, 0x10};
    const auto at = std::search(der.begin(), der.end(), aes128.begin(), aes128.end());
    ASSERT_NE(at, der.end());
    auto notOctets = der;
    // The pattern starts with the tag and length of the OID and its nine bytes, offsets 0 to 10,
    // so offset 11 is the tag of the IV. Changing the tag alone keeps the lengths right.
    notOctets[static_cast<size_t>(at - der.begin()) + 11] = 0x0C;  // a UTF8String of 16 bytes
    TScCMSEnvelopedData decoded;
    // Decode still accepts the message, as the cipher parameters are interpreted when decrypting.
    decoded.Decode(notOctets);
    EXPECT_EQ(ErrorCodeOf([&] { decoded.Decrypt(*Cert("rsa")); }), seWrongDataFormat);

    auto notEnveloped = der;
    // The value bytes of 1.2.840.113549.1.7.3, enveloped data. The last byte, at offset 8, becomes
    // 06, which names encrypted data: a valid type, but another one.
    const std::vector<uint8_t> oid{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
    const auto type = std::search(notEnveloped.begin(), notEnveloped.end(), oid.begin(), oid.end());
    *(type + 8) = 0x06;
    EXPECT_EQ(ErrorCodeOf([&] { decoded.Decode(notEnveloped); }), seNotEnvelopedData);
    // With the last byte cut off, the outer length promises more than there is.
    EXPECT_EQ(ErrorCodeOf([&] { decoded.Decode(std::span<const uint8_t>(der).first(der.size() - 1)); }),
              seWrongDataFormat);
}

// The stream forms: content read from a file and the message written to one, and
// openssl's message read from a file with the content left in it.
TEST_F(CmsPeer, SignedStreamsBothWays) {
    std::vector<uint8_t> big(300000);
    for (size_t i = 0; i < big.size(); ++i) {
        // i * 131 alone repeats after 256 bytes. The shifted term adds one every 512 bytes, so a
        // chunk written twice, skipped or out of place changes the result.
        big[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    }
    WriteFileBytes(F("big.bin"), big);
    // Detached comes second on purpose of order: big.der is left in the detached form, which the
    // last part of the test reads.
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "embedded");
        {
            // The block closes the streams before openssl reads the file, so the end of the
            // message is not left in the output buffer. The content stream is declared before the
            // message and outlives it.
            std::ifstream content(F("big.bin"), std::ios::binary);
            content.seekg(0);
            TScCMSSignedData message;
            message.SetContent(content);
            TScCMSSignerInfo signer;
            signer.Certificate = Cert("rsa");
            message.AddSigner(signer);
            std::ofstream out(F("big.der"), std::ios::binary);
            message.Encode(out, !detached);
        }
        const std::string withContent = detached ? " -content " + F("big.bin") : "";
        ASSERT_TRUE(Run("openssl cms -verify -binary -noverify -inform DER -in " + F("big.der") + withContent +
                        " -out " + F("big.out")));
        EXPECT_EQ(ReadFileBytes(F("big.out")), big);
    }
    ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -outform DER -in " + F("big.bin") + " -signer " +
                    F("rsa.pem") + " -inkey " + F("rsa.key") + " -out " + F("theirs-big.der")));
    std::ifstream in(F("theirs-big.der"), std::ios::binary);
    TScCMSSignedData theirs;
    // The message reads its content from the stream later, in Verify and in WriteContent, so the
    // stream has to stay open and in place until both are done.
    theirs.Decode(in);
    theirs.Verify(*Cert("rsa", false));
    std::ostringstream copy;
    theirs.WriteContent(copy);
    EXPECT_EQ(copy.str(), std::string(big.begin(), big.end()));
    // A detached message verified against a content stream, and against a wrong one.
    TScCMSSignedData detached;
    detached.Decode(std::span<const uint8_t>(ReadFileBytes(F("big.der"))));
    std::ifstream content(F("big.bin"), std::ios::binary);
    detached.SetDetachedContent(content);
    detached.Verify(*Cert("rsa", false));
    // As long as the real content, so the length gives nothing away and the digest has to find the
    // difference.
    std::istringstream wrong(std::string(big.size(), 'x'));
    // Setting detached content again replaces the earlier stream, and Verify computes the digest
    // anew.
    detached.SetDetachedContent(wrong);
    EXPECT_EQ(ErrorCodeOf([&] { detached.Verify(*Cert("rsa", false)); }), seInvalidMessageDigest);
}

// --- enveloped data ----------------------------------------------------------------------

TEST_F(CmsPeer, OursDecryptWithOpenSSL) {
    struct TRow {
        const char* Name;
        TScCMSContentCipher Cipher;
        TScCMSSubjectIdentifierType Id;
        size_t Size;
    };
    // The sizes cover the edges of the padding. Nothing at all becomes one block of 16 padding
    // bytes, and 16 bytes get a whole further block. 1000 bytes are 62 blocks and 8 bytes, so 8
    // are added. 15 bytes under the 8-byte block of triple DES need a single one.
    const TRow rows[] = {
        {"aes128", ccAES128, sitIssuerAndSerialNumber, 0},
        {"aes192", ccAES192, sitIssuerAndSerialNumber, 16},
        {"aes256 keyid", ccAES256, sitSubjectKeyIdentifier, 1000},
        {"des3", ccTripleDES, sitIssuerAndSerialNumber, 15},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<uint8_t> content(row.Size);
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<uint8_t>(i * 7);
        }
        TScCMSEnvelopedData message;
        message.SetContentCipher(row.Cipher);
        message.SetContent(content);
        message.AddRecipient(*Cert("rsa", false), row.Id);
        message.AddRecipient(*Cert("other", false), row.Id);
        message.AddRecipient(*Cert("rsa", false), row.Id);  // once only
        // The third call names a recipient already present. It is accepted but adds no second
        // entry.
        ASSERT_EQ(message.GetRecipients().size(), 2u);
        WriteFileBytes(F("env.der"), message.Encode());
        for (const char* who : {"rsa", "other"}) {
            ASSERT_TRUE(Run("openssl cms -decrypt -binary -inform DER -in " + F("env.der") + " -recip " +
                            F(std::string(who) + ".pem") + " -inkey " + F(std::string(who) + ".key") + " -out " +
                            F("env.out")));
            EXPECT_EQ(ReadFileBytes(F("env.out")), content);
        }
        TScCMSEnvelopedData decoded;
        decoded.Decode(ReadFileBytes(F("env.der")));
        // "other" was added second, so the right entry has to be found by its identifier and not
        // taken by position.
        const auto plain = decoded.Decrypt(*Cert("other"));
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), content);
    }
}

TEST_F(CmsPeer, EncodeAgainAfterAddingTheRecipientAgain) {
    TScCMSEnvelopedData message;
    message.SetContentCipher(ccAES128);
    message.SetContent(AsBytes("twice"));
    message.AddRecipient(*Cert("rsa", false));
    message.Encode();
    // One Encode uses up what AddRecipient prepared. A second one is refused instead of writing a
    // message whose recipients could not open it.
    EXPECT_EQ(ErrorCodeOf([&] { message.Encode(); }), seDataNotEncrypted);
    // Adding the same certificate again is not ignored here as it is before an Encode: it makes
    // the message ready to be encoded once more.
    message.AddRecipient(*Cert("rsa", false));
    WriteFileBytes(F("again.der"), message.Encode());
    ASSERT_TRUE(Run("openssl cms -decrypt -binary -inform DER -in " + F("again.der") + " -recip " + F("rsa.pem") +
                    " -inkey " + F("rsa.key") + " -out " + F("again.out")));
    EXPECT_EQ(ReadFileBytes(F("again.out")), AsBytes("twice"));
}

TEST_F(CmsPeer, OpenSSLEncryptedDecryptWithOurs) {
    struct TRow {
        const char* Name;
        const char* Options;
        int Error;  // -1: decrypts
    };
    // The "rsa" recipient comes second in the command, and the options follow it, so the OAEP
    // setting applies to the certificate that decrypts below.
    const TRow rows[] = {
        {"aes128", "-aes128", -1},
        {"aes256", "-aes256", -1},
        {"des3", "-des3", -1},
        {"keyid", "-aes256 -keyid", -1},
        {"oaep", "-aes128 -keyopt rsa_padding_mode:oaep", seCipherNotSupported},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // -keyopt applies to the -recip before it.
        ASSERT_TRUE(Run("openssl cms -encrypt -binary -outform DER -in " + F("data.bin") + " -recip " +
                        F("other.pem") + " -recip " + F("rsa.pem") + " " + row.Options + " -out " +
                        F("theirs-env.der")));
        TScCMSEnvelopedData message;
        message.Decode(ReadFileBytes(F("theirs-env.der")));
        // A message with an OAEP recipient decodes normally; the refusal comes when its key is to
        // be decrypted.
        if (row.Error != -1) {
            EXPECT_EQ(ErrorCodeOf([&] { message.Decrypt(*Cert("rsa")); }), row.Error);
            continue;
        }
        const auto plain = message.Decrypt(*Cert("rsa"));
        EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), ReadFileBytes(F("data.bin")));
        // The DSA certificate matches neither recipient, so the lookup ends before any key is
        // tried.
        EXPECT_EQ(ErrorCodeOf([&] { message.Decrypt(*Cert("dsa")); }), seRecipientInfoNotFound);
    }
}

// Encrypted from a stream into a stream; decrypted from a stream into a file, which exists
// only when the padding was right and is readable by its owner alone.
TEST_F(CmsPeer, EnvelopedStreamsBothWays) {
    // 200003 is 12500 AES blocks and 3 bytes, so the last block is partly padding, 13 bytes of it.
    std::vector<uint8_t> big(200003);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 77 + (i >> 11));
    }
    WriteFileBytes(F("big-plain.bin"), big);
    {
        // The block closes the output before openssl reads it.
        std::ifstream content(F("big-plain.bin"), std::ios::binary);
        TScCMSEnvelopedData message;
        message.SetContentCipher(ccAES256);
        message.SetContent(content);
        message.AddRecipient(*Cert("rsa", false));
        std::ofstream out(F("big-env.der"), std::ios::binary);
        message.Encode(out);
    }
    ASSERT_TRUE(Run("openssl cms -decrypt -binary -inform DER -in " + F("big-env.der") + " -recip " + F("rsa.pem") +
                    " -inkey " + F("rsa.key") + " -out " + F("big-env.out")));
    EXPECT_EQ(ReadFileBytes(F("big-env.out")), big);

    ASSERT_TRUE(Run("openssl cms -encrypt -binary -outform DER -aes128 -in " + F("big-plain.bin") + " -recip " +
                    F("rsa.pem") + " -out " + F("theirs-big-env.der")));
    {
        std::ifstream in(F("theirs-big-env.der"), std::ios::binary);
        TScCMSEnvelopedData theirs;
        theirs.Decode(in);
        ::umask(0);
        // With the umask at 0 the process takes no permission bits away, so the 0600 found below
        // must have been asked for by DecryptToFile. The usual mask is put back afterwards.
        theirs.DecryptToFile(*Cert("rsa"), F("plain.out"));
        ::umask(022);
        EXPECT_EQ(ReadFileBytes(F("plain.out")), big);
        struct stat info {};
        ASSERT_EQ(::stat(F("plain.out").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // A bad last block leaves no file and no work file behind.
    auto tampered = ReadFileBytes(F("theirs-big-env.der"));
    // The encrypted content ends the message, so this byte is in the last cipher block. Changing
    // it turns the whole last block of plain text into noise, while the ASN.1 around it stays
    // right.
    tampered[tampered.size() - 1] ^= 0x55;
    WriteFileBytes(F("tampered-env.der"), tampered);
    std::ifstream in(F("tampered-env.der"), std::ios::binary);
    TScCMSEnvelopedData bad;
    // The encrypted bytes are opaque to Decode, so it passes, and the damage is found when
    // decrypting.
    bad.Decode(in);
    const std::string target = F("tampered.out");
    const int error = ErrorCodeOf([&] { bad.DecryptToFile(*Cert("rsa"), target); });
    // Noise ends in a valid padding about once in 256 times, and the key is new for each run, so
    // both outcomes have to be allowed for.
    if (error == -1) {
        EXPECT_NE(ReadFileBytes(target), big);  // a padding that happens to fit: wrong data
    } else {
        EXPECT_EQ(error, seIPCorruptData);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    size_t workFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Dir->Path())) {
        // The work file is looked for beside the target, under a name made of a dot and the
        // target's name.
        workFiles += entry.path().filename().string().starts_with(".tampered.out") ? 1 : 0;
    }
    EXPECT_EQ(workFiles, 0u);
}

TEST_F(CmsPeer, ProcessorSignsWithECDSAWhenToldTheOID) {
    // The processor signs with an EC certificate only when told the ECDSA OID.
    TScCMSProcessor processor;
    processor.SetCertificate(Cert("ec"));
    // An EC certificate alone does not change the signature algorithm; the RSA default stays and
    // does not fit the key.
    EXPECT_EQ(ErrorCodeOf([&] { processor.Sign(AsBytes("x"), true, ceDER); }), seInvalidPublicKeyAlgorithm);
    processor.SetSignatureAlgorithm("1.2.840.10045.4.3.2");
    const auto content = ReadFileBytes(F("data.bin"));
    WriteFileBytes(F("ecdsa-ours.pem"), processor.Sign(content, true, cePEM));
    ASSERT_TRUE(Run("openssl cms -verify -binary -noverify -inform PEM -in " + F("ecdsa-ours.pem") + " -out " +
                    F("ecdsa-ours.out")));
    EXPECT_EQ(ReadFileBytes(F("ecdsa-ours.out")), content);
    // Verify reports a failure by throwing, so a plain call is the check. The same holds for the
    // other bare Verify calls.
    processor.Verify(ReadFileBytes(F("ecdsa-ours.pem")));
}

// Key agreement, KEK and password recipients made by openssl: every field is read, each
// info is written back exactly as openssl wrote it, and none is taken for a key-transport
// recipient when decrypting.
TEST_F(CmsPeer, OtherRecipientKindsDecodeAndWriteBack) {
    const std::string data = F("data.bin");
    struct TRow {
        const char* Name;
        std::string Options;
        std::string Kind;
        std::string KeyEncryptionAlgorithm;
    };
    // The key-wrap algorithm follows the length of the secret key, not the content cipher. 32 hex
    // digits are 16 bytes and give AES-128 wrap; 64 digits are 32 bytes and give AES-256 wrap,
    // although the content is under AES-192.
    const TRow rows[] = {
        {"kari p-256", "-aes128 -recip " + F("ec.pem"), "kari", "1.3.133.16.840.63.0.2"},
        {"kari p-384 by key id", "-aes256 -keyid -recip " + F("ec384.pem"), "kari", "1.3.133.16.840.63.0.2"},
        {"kari sha256 kdf", "-aes128 -recip " + F("ec521.pem") + " -keyopt ecdh_kdf_md:sha256", "kari",
         "1.3.132.1.11.1"},
        {"kekri", "-aes128 -secretkey 000102030405060708090a0b0c0d0e0f -secretkeyid 0a0b0c", "kekri",
         "2.16.840.1.101.3.4.1.5"},
        {"kekri aes-256 wrap", "-aes192 -secretkey " + std::string(64, '7') + " -secretkeyid 01", "kekri",
         "2.16.840.1.101.3.4.1.45"},
        {"pwri", "-aes256 -pwri_password secret", "pwri", "1.2.840.113549.1.9.16.3.9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_TRUE(Run("openssl cms -encrypt -binary -outform DER -in " + data + " " + row.Options + " -out " +
                        F("other.der")));
        const auto der = ReadFileBytes(F("other.der"));
        TScCMSEnvelopedData envelope;
        envelope.Decode(der);
        ASSERT_EQ(envelope.GetRecipients().size(), 1u);
        const TScCMSRecipientInfo& info = envelope.GetRecipients()[0];
        EXPECT_EQ(info.Kind, row.Kind);
        EXPECT_EQ(info.KeyEncryptionAlgorithm, row.KeyEncryptionAlgorithm);
        EXPECT_FALSE(info.EncryptedKey.empty());
        if (row.Kind == "kari") {
            // CMS fixes the version for each kind: 3 for key agreement, 4 for a KEK and 0 for a
            // password.
            EXPECT_EQ(info.GetVersion(), 3);
            EXPECT_EQ(info.Originator.IdentifierType, oitPublicKeyInfo);
            EXPECT_EQ(info.Originator.Algorithm, "1.2.840.10045.2.1");
            ASSERT_FALSE(info.Originator.PublicKey.empty());
            EXPECT_EQ(info.Originator.PublicKey[0], 0x04);  // an uncompressed ephemeral point
            EXPECT_FALSE(info.Ukm.has_value());
            const bool byKeyId = row.Options.find("-keyid") != std::string::npos;
            // A key agreement recipient named by key id is reported as sitKeyIdentifier, while the
            // key-transport and signer calls take sitSubjectKeyIdentifier.
            EXPECT_EQ(info.Rid.IdentifierType, byKeyId ? sitKeyIdentifier : sitIssuerAndSerialNumber);
            const auto cert = Cert(byKeyId ? "ec384" : row.Options.find("ec521") != std::string::npos ? "ec521" : "ec");
            EXPECT_TRUE(info.Rid.MatchesCertificate(*cert));
            EXPECT_FALSE(info.Rid.MatchesCertificate(*Cert("rsa", false)));
            // The EC certificate is not a key-transport recipient; the info is no key transport.
            EXPECT_EQ(ErrorCodeOf([&] { envelope.Decrypt(*cert); }), seRecipientInfoNotFound);
            // Here the info is handed over directly, so there is no lookup to fail. The refusal is
            // about its kind, which is why the code differs from the one above.
            EXPECT_EQ(ErrorCodeOf([&] { envelope.DecryptFor(info, *cert->GetKey()); }), seInvalidRecipientInfo);
        } else if (row.Kind == "kekri") {
            EXPECT_EQ(info.GetVersion(), 4);
            EXPECT_EQ(ToHex(info.KeyIdentifier), row.Name == std::string("kekri") ? "0a0b0c" : "01");
            // The date is optional in a KEK identifier and openssl wrote none, so it reads as
            // zero.
            EXPECT_EQ(info.Date, 0);
            EXPECT_TRUE(info.KeyEncryptionParameters.empty());
        } else {
            EXPECT_EQ(info.GetVersion(), 0);
            EXPECT_EQ(info.KeyDerivationAlgorithm, "1.2.840.113549.1.5.12");  // PBKDF2
            // A password recipient needs both sets: the salt and count for deriving the key, and
            // the inner cipher with its IV for the wrap. The AES key wrap of the KEK rows takes
            // none.
            EXPECT_FALSE(info.KeyDerivationParameters.empty());
            EXPECT_FALSE(info.KeyEncryptionParameters.empty());
        }
        EXPECT_EQ(ErrorCodeOf([&] { envelope.Decrypt(*Cert("rsa")); }), seRecipientInfoNotFound);
        // Written back byte for byte: the element appears as it is in openssl's message.
        const auto element = info.Encode();
        EXPECT_NE(std::search(der.begin(), der.end(), element.begin(), element.end()), der.end());
        // A copy has to carry every field that encoding needs, whichever kind it is.
        const TScCMSRecipientInfo copy = info;
        EXPECT_EQ(copy.Encode(), element);
    }

    // A key agreement beside a key transport: the RSA recipient decrypts, and a message
    // made again from it (its content key is new) refuses to write the stale kari.
    ASSERT_TRUE(Run("openssl cms -encrypt -binary -outform DER -aes128 -in " + data + " -recip " + F("ec.pem") +
                    " -recip " + F("rsa.pem") + " -out " + F("kari.der")));
    TScCMSEnvelopedData envelope;
    envelope.Decode(ReadFileBytes(F("kari.der")));
    const auto plain = envelope.Decrypt(*Cert("rsa"));
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), ReadFileBytes(data));
    envelope.AddRecipient(*Cert("other"));
    EXPECT_EQ(ErrorCodeOf([&] { envelope.Encode(); }), seDataNotEncrypted);
    // An EC certificate cannot be a key-transport recipient.
    TScCMSEnvelopedData fresh;
    // Both calls fail on the arguments, with no cipher chosen and nothing encoded yet.
    fresh.SetContent(AsBytes("x"));
    EXPECT_EQ(ErrorCodeOf([&] { fresh.AddRecipient(*Cert("ec", false)); }), seECCannotEncrypt);
    EXPECT_EQ(ErrorCodeOf([&] { fresh.AddRecipient(*Cert("rsa", false), sitKeyIdentifier); }),
              seInvalidIdentifierType);
}

// --- processor ---------------------------------------------------------------------------

TEST_F(CmsPeer, ProcessorBothWays) {
    TScCMSProcessor processor;
    EXPECT_EQ(ErrorCodeOf([&] { processor.GetCertificate(); }), seCertificateNotDefined);
    processor.SetCertificate(Cert("other"));
    processor.SetCertificateName("from a storage");  // the one set last wins
    // Setting a name replaces the certificate set before it. The name has to be looked up in a
    // storage, and none was given, so the error is about the storage and not about a certificate.
    EXPECT_EQ(ErrorCodeOf([&] { processor.GetCertificate(); }), seStorageNoSet);
    // The direct certificate replaces the name in turn, and the rest of the test works with it.
    processor.SetCertificate(Cert("rsa"));
    EXPECT_EQ(ErrorCodeOf([&] { processor.SetDigestAlgorithm(haNone); }), seUnknownHashAlgorithm);
    // The refused call left the digest at its default.
    EXPECT_EQ(processor.GetDigestAlgorithm(), haSHA2_256);
    const auto content = ReadFileBytes(F("data.bin"));

    // Ours through openssl: decrypt, then verify.
    WriteFileBytes(F("pse.pem"), processor.SignAndEncrypt(content, cePEM));
    ASSERT_TRUE(Run("openssl cms -decrypt -binary -inform PEM -in " + F("pse.pem") + " -recip " + F("rsa.pem") +
                    " -inkey " + F("rsa.key") + " | openssl cms -verify -binary -noverify -inform DER -out " +
                    F("pse.out")));
    EXPECT_EQ(ReadFileBytes(F("pse.out")), content);
    const auto back = processor.DecryptAndVerify(ReadFileBytes(F("pse.pem")));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), content);

    // openssl's sign-then-encrypt through ours: its envelope says plain data around the whole
    // signed message. A plain envelope around anything else is no signed message.
    ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -outform DER -in " + F("data.bin") + " -signer " +
                    F("rsa.pem") + " -inkey " + F("rsa.key") + " | openssl cms -encrypt -binary -outform SMIME" +
                    " -aes256 -recip " + F("rsa.pem") + " -out " + F("theirs-se.txt")));
    const auto theirs = processor.DecryptAndVerify(ReadFileBytes(F("theirs-se.txt")));
    EXPECT_EQ(std::vector<uint8_t>(theirs.begin(), theirs.end()), content);
    EXPECT_EQ(ErrorCodeOf([&] { processor.DecryptAndVerify(processor.Encrypt(content, ceDER)); }), seWrongDataFormat);
    // Inside the outer envelope is another envelope: well-formed CMS, but not signed data, so it
    // is refused like plain content.
    const auto twice = processor.Encrypt(processor.Encrypt(content, ceDER), ceDER);
    EXPECT_EQ(ErrorCodeOf([&] { processor.DecryptAndVerify(twice); }), seWrongDataFormat);

    // Detached: verified with its content only.
    const auto detached = processor.Sign(content, false, cePEM);
    EXPECT_EQ(ErrorCodeOf([&] { processor.Verify(detached); }), seContentDataNotFound);
    processor.Verify(detached, content);
    // A detached signature checked with other content fails on the digest, not on the signature,
    // since the signed attributes are unchanged.
    EXPECT_EQ(ErrorCodeOf([&] { processor.Verify(detached, AsBytes("other")); }), seInvalidMessageDigest);

    // A DSA certificate signs only with a fitting signature OID.
    TScCMSProcessor dsa;
    dsa.SetCertificate(Cert("dsa"));
    EXPECT_EQ(ErrorCodeOf([&] { dsa.Sign(content, true, ceDER); }), seInvalidPublicKeyAlgorithm);
    // Setting the DSA OID is enough; the certificate stays in place between the two calls.
    dsa.SetSignatureAlgorithm("2.16.840.1.101.3.4.3.2");
    WriteFileBytes(F("dsa.der"), dsa.Sign(content, true, ceDER));
    EXPECT_TRUE(Run("openssl cms -verify -binary -noverify -inform DER -in " + F("dsa.der") + " -out /dev/null"));
}

TEST_F(CmsPeer, ProcessorFilesLeaveNoPlainText) {
    TScCMSProcessor processor;
    processor.SetCertificate(Cert("rsa"));
    ::umask(0);
    // The umask is 0 from here until both file calls are done, so the mode checked below comes
    // from the processor. The work file holds the signed message before it is encrypted and so
    // contains the content in the clear; it has to be gone when the call returns.
    processor.SignAndEncryptFile(F("data.bin"), F("files.der"), F("work.tmp"));
    EXPECT_FALSE(std::filesystem::exists(F("work.tmp")));
    ASSERT_TRUE(Run("openssl cms -decrypt -binary -inform DER -in " + F("files.der") + " -recip " + F("rsa.pem") +
                    " -inkey " + F("rsa.key") + " | openssl cms -verify -binary -noverify -inform DER -out " +
                    F("files.out")));
    EXPECT_EQ(ReadFileBytes(F("files.out")), ReadFileBytes(F("data.bin")));

    // The same work name can be used again because the previous call removed its file.
    processor.DecryptAndVerifyFile(F("files.der"), F("files.plain"), F("work.tmp"));
    ::umask(022);
    EXPECT_EQ(ReadFileBytes(F("files.plain")), ReadFileBytes(F("data.bin")));
    EXPECT_FALSE(std::filesystem::exists(F("work.tmp")));
    struct stat info {};
    ASSERT_EQ(::stat(F("files.plain").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Verified by another certificate: no output, no work file.
    TScCMSProcessor other;
    other.SetCertificate(Cert("other"));
    // The message was enveloped for "rsa" alone, so this fails while looking for the recipient,
    // before there is plain text to write.
    EXPECT_EQ(ErrorCodeOf([&] { other.DecryptAndVerifyFile(F("files.der"), F("other.plain"), F("work.tmp")); }),
              seRecipientInfoNotFound);
    EXPECT_FALSE(std::filesystem::exists(F("other.plain")));
    EXPECT_FALSE(std::filesystem::exists(F("work.tmp")));
}

// The stream and file forms in every encoding, through openssl both ways. The content is
// a few blocks of the stream chunks long, so that it crosses their boundaries.
TEST_F(CmsPeer, ProcessorStreamsAndFilesBothWays) {
    TScCMSProcessor processor;
    processor.SetCertificate(Cert("rsa"));
    // Long enough to span several chunks and not a multiple of a cipher block, so the last one is
    // short.
    std::string big(200003, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 + i / 977);
    }
    WriteFileBytes(F("big.bin"), AsBytes(big));
    const auto content = ReadFileBytes(F("big.bin"));
    const std::string smimeHeader = "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
                                    "Content-Type: application/pkcs7-mime; name=\"smime.p7m\"\n"
                                    "Content-Transfer-Encoding: base64\n\n";
    // openssl reads S/MIME under its headers; ours writes the bare body.
    const auto forOpenSSL = [&](const std::string& name, TScCMSEncoding encoding) {
        if (encoding == ceSMIME) {
            const auto body = ReadFileBytes(F(name));
            // The file is rewritten in place, so what runs after the call, ours as well as
            // openssl, reads the version with headers. The other forms are left as they are.
            WriteFileBytes(F(name), AsBytes(smimeHeader + std::string(body.begin(), body.end())));
        }
    };
    struct TForm {
        const char* Name;
        TScCMSEncoding Encoding;
    };
    for (const TForm form : {TForm{"DER", ceDER}, TForm{"PEM", cePEM}, TForm{"SMIME", ceSMIME}}) {
        SCOPED_TRACE(form.Name);
        const std::string inform = std::string(" -inform ") + form.Name;
        // Ours signed on streams, verified by openssl (embedded and detached) and by ours.
        {
            // The block ends the streams, so the message is completely written before it is read
            // below.
            std::ifstream in(F("big.bin"), std::ios::binary);
            std::ofstream out(F("s.msg"), std::ios::binary);
            processor.Sign(in, out, true, form.Encoding);
        }
        processor.SignFile(F("big.bin"), F("d.msg"), false, form.Encoding);
        forOpenSSL("s.msg", form.Encoding);
        forOpenSSL("d.msg", form.Encoding);
        // The work file is given by name and must not exist before the call or after it.
        processor.VerifyFile(F("s.msg"), F("verify.work"));
        EXPECT_FALSE(std::filesystem::exists(F("verify.work")));
        {
            std::ifstream in(F("d.msg"), std::ios::binary);
            std::ifstream detachedContent(F("big.bin"), std::ios::binary);
            processor.Verify(in, detachedContent);
            // The first Verify has read its stream, so the second gets a new one on the same file.
            // Without content to compare, a detached message is refused.
            std::ifstream again(F("d.msg"), std::ios::binary);
            EXPECT_EQ(ErrorCodeOf([&] { processor.Verify(again); }), seContentDataNotFound);
        }
        EXPECT_TRUE(Run("openssl cms -verify -binary -noverify" + inform + " -in " + F("s.msg") + " -out " +
                        F("s.out")));
        EXPECT_EQ(ReadFileBytes(F("s.out")), content);
        EXPECT_TRUE(Run("openssl cms -verify -binary -noverify" + inform + " -in " + F("d.msg") + " -content " +
                        F("big.bin") + " -out /dev/null"));

        // openssl's signature read from a stream in the same form.
        ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -outform " + std::string(form.Name) + " -in " +
                        F("big.bin") + " -signer " + F("rsa.pem") + " -inkey " + F("rsa.key") + " -out " +
                        F("theirs.msg")));
        processor.VerifyFile(F("theirs.msg"));
        {
            std::ifstream in(F("theirs.msg"), std::ios::binary);
            // A work stream can be given instead of a work file, here one in memory; the
            // VerifyFile call above does without either.
            std::stringstream work;
            processor.Verify(in, &work);
        }

        // Ours encrypted, decrypted by openssl; openssl's decrypted by ours.
        processor.EncryptFile(F("big.bin"), F("e.msg"), form.Encoding);
        forOpenSSL("e.msg", form.Encoding);
        EXPECT_TRUE(Run("openssl cms -decrypt -binary" + inform + " -in " + F("e.msg") + " -recip " + F("rsa.pem") +
                        " -inkey " + F("rsa.key") + " -out " + F("e.out")));
        EXPECT_EQ(ReadFileBytes(F("e.out")), content);
        ASSERT_TRUE(Run("openssl cms -encrypt -binary -aes256 -outform " + std::string(form.Name) + " -in " +
                        F("big.bin") + " -recip " + F("rsa.pem") + " -out " + F("theirs-e.msg")));
        processor.DecryptFile(F("theirs-e.msg"), F("theirs-e.plain"));
        EXPECT_EQ(ReadFileBytes(F("theirs-e.plain")), content);
        {
            std::ifstream in(F("theirs-e.msg"), std::ios::binary);
            std::stringstream out;
            // The output already holds four bytes and its write position stands behind them.
            // Decrypt has to start there and not at the beginning of the stream.
            out << "kept";
            processor.Decrypt(in, out);
            EXPECT_EQ(out.str(), "kept" + big);
        }

        // Signed, then enveloped, in the form; and back.
        processor.SignAndEncryptFile(F("big.bin"), F("se.msg"), F("se.work"), form.Encoding);
        forOpenSSL("se.msg", form.Encoding);
        processor.DecryptAndVerifyFile(F("se.msg"), F("se.plain"), F("se.work"));
        EXPECT_EQ(ReadFileBytes(F("se.plain")), content);
        // The form applies to the outer envelope alone. The signed message inside is DER in each
        // round, so the second openssl reads DER whatever the first was told.
        EXPECT_TRUE(Run("openssl cms -decrypt -binary" + inform + " -in " + F("se.msg") + " -recip " +
                        F("rsa.pem") + " -inkey " + F("rsa.key") +
                        " | openssl cms -verify -binary -noverify -inform DER -out " + F("se.out")));
        EXPECT_EQ(ReadFileBytes(F("se.out")), content);

        // The stream forms of the same, with a work stream and without (then made and
        // decrypted as read): ours through openssl and back, and openssl's sign-then-encrypt
        // (the signed message enveloped as plain data) through ours. Dest keeps what stood
        // before its position.
        for (const bool withWork : {false, true}) {
            SCOPED_TRACE(withWork ? "with work" : "without work");
            std::stringstream work;
            // The work stream starts with one byte that is not ours to change. It is used again by
            // the calls below without being emptied, so each must work from its current position
            // and not rely on finding it empty.
            work << "w";
            {
                std::ifstream in(F("big.bin"), std::ios::binary);
                std::ofstream out(F("sse.msg"), std::ios::binary);
                processor.SignAndEncrypt(in, out, withWork ? &work : nullptr, form.Encoding);
            }
            forOpenSSL("sse.msg", form.Encoding);
            EXPECT_TRUE(Run("openssl cms -decrypt -binary" + inform + " -in " + F("sse.msg") + " -recip " +
                            F("rsa.pem") + " -inkey " + F("rsa.key") +
                            " | openssl cms -verify -binary -noverify -inform DER -out " + F("sse.out")));
            EXPECT_EQ(ReadFileBytes(F("sse.out")), content);
            for (const char* name : {"sse.msg", "theirs-sse.msg"}) {
                SCOPED_TRACE(name);
                // This file is made when its turn comes, in both rounds of the outer loop, so it
                // matches the current form.
                if (std::string(name) == "theirs-sse.msg") {
                    ASSERT_TRUE(Run("openssl cms -sign -binary -nodetach -outform DER -in " + F("big.bin") +
                                    " -signer " + F("rsa.pem") + " -inkey " + F("rsa.key") +
                                    " | openssl cms -encrypt -binary -aes128 -outform " + form.Name + " -recip " +
                                    F("rsa.pem") + " -out " + F(name)));
                }
                std::ifstream in(F(name), std::ios::binary);
                std::stringstream out;
                out << "kept";
                EXPECT_EQ(ErrorCodeOf([&] { processor.DecryptAndVerify(in, out, withWork ? &work : nullptr); }), -1);
                EXPECT_EQ(out.str(), "kept" + big);
            }
            // The byte that stood in the work stream before the first call is still there.
            EXPECT_EQ(work.str().substr(0, 1), "w");
        }
    }
}

// Reads count bytes at each position of a seekable stream (backwards too) and compares them
// with expected.
void ExpectSeeksRead(std::istream& stream, const std::string& expected) {
    const size_t size = expected.size();
    // The stream may be at its end or in a failed state from an earlier read, and reading would
    // then fail at once, so the state is cleared before each move.
    stream.clear();
    stream.seekg(0, std::ios::end);
    ASSERT_EQ(static_cast<size_t>(stream.tellg()), size);
    std::string got(5000, '\0');
    // The positions jump forwards and backwards, with some just around 65536 and twice that, where
    // a chunk could end. For short streams size - 100 wraps around, which is defined for size_t,
    // and the remainder below brings it back into range. The expected text must not be empty,
    // since the remainder divides by its size.
    for (size_t position : {size_t{0}, size / 2 + 3, size_t{1}, size - 1, size_t{65535}, size_t{65537}, size_t{17},
                            size - 100, size_t{8}, size_t{131080}}) {
        position %= size;
        SCOPED_TRACE(position);
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(position));
        stream.read(got.data(), static_cast<std::streamsize>(got.size()));
        // Near the end the read comes back short: with 200003 bytes, position 200002 yields a
        // single byte.
        const size_t count = std::min(got.size(), size - position);
        ASSERT_EQ(static_cast<size_t>(stream.gcount()), count);
        EXPECT_EQ(got.substr(0, count), expected.substr(position, count));
    }
    stream.clear();
    stream.seekg(0);
    // A last read from the start to the end, to show that the jumps left nothing behind that
    // disturbs reading in order.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()), expected);
}

// The views the stream forms read through: a signed message made as it is read is its
// encoding byte for byte, and an envelope decrypted as it is read is its content, from any
// position, for content held in memory or in a stream, with either block size.
TEST_F(CmsPeer, ViewsReadLikeTheirWholeForms) {
    // One byte fits in a single cipher block. 16 bytes fill one AES block or two triple DES blocks
    // exactly, so a whole block of padding follows. The long one spans several chunks.
    for (const size_t length : {size_t{1}, size_t{16}, size_t{200003}}) {
        std::string content(length, '\0');
        for (size_t i = 0; i < length; ++i) {
            content[i] = static_cast<char>(i * 7 + i / 251);
        }
        SCOPED_TRACE(length);
        TScCMSSignerInfo signer;
        signer.Certificate = Cert("rsa");
        TScCMSSignedData inMemory;
        inMemory.SetContent(AsBytes(content));
        inMemory.AddSigner(signer);
        const auto encoded = inMemory.Encode();
        // The signature is made once, in AddSigner, so Encode and the view carry the same bytes
        // even though a fresh signature would have another time.
        ExpectSeeksRead(*inMemory.EncodedStream(), std::string(encoded.begin(), encoded.end()));
        std::istringstream source(content);
        TScCMSSignedData streamed;
        streamed.SetContent(source);
        streamed.AddSigner(signer);
        const auto encodedStreamed = streamed.Encode();
        // The same check with the content in a stream: Encode has already read it, so the view has
        // to position it again by itself.
        ExpectSeeksRead(*streamed.EncodedStream(), std::string(encodedStreamed.begin(), encodedStreamed.end()));

        // Blocks of 16 and of 8 bytes, since the view turns a position into a block number.
        for (const TScCMSContentCipher cipher : {ccAES128, ccTripleDES}) {
            SCOPED_TRACE(static_cast<int>(cipher));
            TScCMSEnvelopedData envelope;
            envelope.SetContentCipher(cipher);
            envelope.SetContent(AsBytes(content));
            envelope.AddRecipient(*Cert("rsa", false));
            const auto der = envelope.Encode();
            TScCMSEnvelopedData fromBytes;
            fromBytes.Decode(der);
            ExpectSeeksRead(*fromBytes.DecryptStream(*Cert("rsa")), content);
            // The message stream is declared before the envelope that reads from it, and has to
            // live as long as the view does.
            std::istringstream derStream(std::string(der.begin(), der.end()));
            TScCMSEnvelopedData fromStream;
            fromStream.Decode(derStream);
            ExpectSeeksRead(*fromStream.DecryptStream(*Cert("rsa")), content);
            // Bad padding is refused when the view is made, before any read: the last byte
            // of the block before the last flips the padding's last byte (P becomes P ^ 1,
            // which never fits the other padding bytes or the block size).
            if (length >= 16) {
                auto broken = der;
                // In CBC a bit changed in one cipher block changes the same bit of the next plain
                // block. With 16 bytes under AES the padding is 16, and 16 ^ 1 = 17 is above the
                // block size; with 200003 bytes it is 13, and 12 does not fit the other padding
                // bytes. Content of one byte is skipped because there is just one cipher block,
                // and the byte before it belongs to the header.
                broken[broken.size() - 1 - CMSCipherInfo(cipher).BlockSize] ^= 0x01;
                TScCMSEnvelopedData tampered;
                tampered.Decode(broken);
                EXPECT_EQ(ErrorCodeOf([&] { tampered.DecryptStream(*Cert("rsa")); }), seIPCorruptData);
            }
        }
    }
}

// DecryptAndVerify on streams writes nothing to dest unless the signature verified, and
// refuses an envelope that holds no signed message, whichever way the plain text goes.
TEST_F(CmsPeer, StreamedDecryptAndVerifyWritesOnlyVerifiedContent) {
    TScCMSProcessor signer;
    signer.SetCertificate(Cert("other"));
    const std::string content(100000, 'v');
    // Signed by "other", enveloped for "rsa": rsa decrypts, but the signature is not its.
    TScCMSSignedData inner;
    inner.SetContent(AsBytes(content));
    TScCMSSignerInfo info;
    info.Certificate = Cert("other");
    inner.AddSigner(info);
    TScCMSEnvelopedData outer;
    outer.SetContentCipher(ccAES256);
    // The envelope states that it holds signed data, so the refusals below are not about its
    // content type.
    outer.SetContent(inner.Encode(), OID_CMS_SIGNED_DATA);
    outer.AddRecipient(*Cert("rsa", false));
    const auto foreign = outer.Encode();
    // Content tampered under a good envelope: the digest no longer holds.
    TScCMSSignedData tampered;
    tampered.Decode(inner.Encode());
    auto signedDer = tampered.Encode();
    // The content is found by sixteen of its letters in a row. The changed byte is 100 further on,
    // well inside the 100000, so no length or tag is touched.
    const auto at = std::search(signedDer.begin(), signedDer.end(), content.begin(), content.begin() + 16);
    ASSERT_NE(at, signedDer.end());
    at[100] ^= 0x01;
    TScCMSEnvelopedData changed;
    changed.SetContentCipher(ccAES128);
    changed.SetContent(signedDer, OID_CMS_SIGNED_DATA);
    changed.AddRecipient(*Cert("other", false));
    const auto changedDer = changed.Encode();

    TScCMSProcessor rsa;
    rsa.SetCertificate(Cert("rsa"));
    struct TRow {
        const char* Name;
        // A reference, so the two processors must outlive the rows. Each row uses the one that can
        // open its envelope, since the error must come from what is inside.
        const TScCMSProcessor& Processor;
        std::vector<uint8_t> Message;
        int Error;
    };
    // In the first row "rsa" opens the envelope, but no signature in it is by "rsa". In the second
    // the signer's own certificate opens it and matches the signature, so the check gets as far as
    // the digest.
    const TRow rows[] = {
        {"signed by another certificate", rsa, CMSEncodeText(cePEM, foreign), seRecipientInfoNotFound},
        {"content changed", signer, changedDer, seInvalidMessageDigest},
        {"no signed message inside", rsa, rsa.Encrypt(AsBytes(content), ceSMIME), seWrongDataFormat},
    };
    for (const auto& row : rows) {
        for (const bool withWork : {false, true}) {
            SCOPED_TRACE(std::string(row.Name) + (withWork ? ", with work" : ", without work"));
            std::string text(row.Message.begin(), row.Message.end());
            // DER starts with 30 and PEM with dashes. The S/MIME text is a bare body without
            // headers, so it is given a header and a blank line here.
            if (text.rfind("MIME", 0) != 0 && text.rfind("-----", 0) != 0 && text[0] != 0x30) {
                text = "MIME-Version: 1.0\n\n" + text;
            }
            std::istringstream in(text);
            std::stringstream out;
            std::stringstream work;
            out << "kept";
            EXPECT_EQ(ErrorCodeOf([&] { row.Processor.DecryptAndVerify(in, out, withWork ? &work : nullptr); }),
                      row.Error);
            // Both ways are held to this: without a work stream there is nowhere to put the plain
            // text before the signature is known to be right.
            EXPECT_EQ(out.str(), "kept");
        }
    }
}

// Decryption into a caller's stream that fails on the padding leaves no plain text there:
// what was written is zeros and the stream stands where the output began. A private
// output file is not made at all.
TEST_F(CmsPeer, FailedDecryptionLeavesNoPlainText) {
    TScCMSProcessor processor;
    processor.SetCertificate(Cert("rsa"));
    // One repeated letter, so that any plain text left in the output can be found by looking for
    // it.
    const std::vector<uint8_t> content(100000, 'p');
    TScCMSEnvelopedData message;
    message.SetContentCipher(ccAES128);
    message.SetContent(content);
    message.AddRecipient(*Cert("rsa"));
    auto der = message.Encode();
    der.back() ^= 0x01;  // the last cipher block: the padding no longer holds
    const std::string text(der.begin(), der.end());
    std::istringstream in(text);
    std::stringstream out;
    out << "kept";
    const int error = ErrorCodeOf([&] { processor.Decrypt(in, out); });
    EXPECT_TRUE(error == seIPCorruptData || error == seWrongDataFormat) << error;
    const std::string left = out.str();
    EXPECT_EQ(left.substr(0, 4), "kept");
    // The search starts behind the four bytes that were there before, so it covers whatever the
    // failed call wrote.
    EXPECT_EQ(left.find('p', 4), std::string::npos);
    // The position is back at 4, so a caller that goes on writing overwrites the zeros.
    EXPECT_EQ(out.tellp(), 4);

    WriteFileBytes(F("bad.der"), der);
    // The file form has to fail with the same code as the stream form for the same bytes.
    EXPECT_EQ(ErrorCodeOf([&] { processor.DecryptFile(F("bad.der"), F("bad.plain")); }), error);
    EXPECT_FALSE(std::filesystem::exists(F("bad.plain")));
    // A work file already there is someone else's: refused and left alone.
    WriteFileBytes(F("taken.work"), AsBytes("theirs"));
    processor.SignFile(F("data.bin"), F("taken.pem"), true, cePEM);
    // Both messages are good ones, so the refusals below can come from the work file alone.
    processor.SignAndEncryptFile(F("data.bin"), F("taken-se.pem"), "", cePEM);  // no work file
    const std::function<void()> calls[] = {
        [&] { processor.VerifyFile(F("taken.pem"), F("taken.work")); },
        [&] { processor.SignAndEncryptFile(F("data.bin"), F("taken.out"), F("taken.work")); },
        [&] { processor.DecryptAndVerifyFile(F("taken-se.pem"), F("taken.out"), F("taken.work")); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(ErrorCodeOf(call), seInvalidInputArgs);
        EXPECT_EQ(ReadFileBytes(F("taken.work")), AsBytes("theirs"));
    }
    // An empty name means no work file. The same message that was refused above now goes through.
    processor.DecryptAndVerifyFile(F("taken-se.pem"), F("taken.out"), "");
    EXPECT_EQ(ReadFileBytes(F("taken.out")), ReadFileBytes(F("data.bin")));
}

// Bad key-transport blocks give what a right key over tampered content gives: the
// content's padding error, or wrong data; never another error, and the same both times.
TEST_F(CmsPeer, KeyTransportHasNoPaddingOracle) {
    const std::string content(200, 'c');
    TScCMSEnvelopedData message;
    message.SetContentCipher(ccAES128);
    message.SetContent(AsBytes(content));
    message.AddRecipient(*Cert("rsa", false));
    const auto der = message.Encode();
    const auto rsa = Cert("rsa");

    // Blocks 00 02 PS 00 M made by hand, then raw-encrypted by openssl.
    const auto block = [](std::vector<uint8_t> head, size_t keyLength, bool separator) {
        // 256 bytes is the length of a 2048-bit modulus. The filler 5A is not zero, so it cannot
        // be taken for the separator. With a key length of 16 the separator is at index 239 and
        // the key takes 240 to 255.
        std::vector<uint8_t> em(256, 0x5A);
        std::copy(head.begin(), head.end(), em.begin());
        if (separator) {
            em[256 - keyLength - 1] = 0x00;
        }
        return em;
    };
    struct TRow {
        const char* Name;
        std::vector<uint8_t> Block;
    };
    // AES-128 needs a key of 16 bytes. Each row breaks one rule of the block: its leading bytes,
    // the separator, or the length that the separator's place implies.
    const TRow rows[] = {
        {"wrong leading bytes", block({0x00, 0x01}, 16, true)},
        {"no zero separator", block({0x00, 0x02}, 16, false)},
        {"key too short", block({0x00, 0x02}, 15, true)},
        {"key too long", block({0x00, 0x02}, 17, true)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        WriteFileBytes(F("block.bin"), row.Block);
        // Without padding openssl needs exactly 256 bytes of input and encrypts them as they are.
        // The leading zero keeps the number below the modulus.
        ASSERT_TRUE(Run("openssl pkeyutl -encrypt -pubin -inkey " + F("rsa.pub") +
                        " -pkeyopt rsa_padding_mode:none -in " + F("block.bin") + " -out " + F("block.enc")));
        const auto encryptedKey = ReadFileBytes(F("block.enc"));
        // As long as the real encrypted key, so it can be copied over it without changing a length
        // in the message.
        ASSERT_EQ(encryptedKey.size(), 256u);
        // Put the crafted key in place of the real one.
        auto tampered = der;
        TScCMSEnvelopedData decoded;
        decoded.Decode(der);
        const auto& original = decoded.GetRecipients().at(0).EncryptedKey;
        const auto at = std::search(tampered.begin(), tampered.end(), original.begin(), original.end());
        ASSERT_NE(at, tampered.end());
        std::copy(encryptedKey.begin(), encryptedKey.end(), at);

        // Turns one attempt into text, either the wrong plain text or the error message, so that
        // two attempts can be compared. A wrong content key may by chance give a valid padding,
        // which is why both ways out are accepted.
        const auto outcome = [&] {
            TScCMSEnvelopedData bad;
            bad.Decode(tampered);
            try {
                const auto plain = bad.Decrypt(*rsa);
                EXPECT_NE(std::string(plain.begin(), plain.end()), content);
                return std::string(plain.begin(), plain.end());
            } catch (const EScError& e) {
                EXPECT_EQ(e.ErrorCode(), seIPCorruptData);
                return std::string(e.what());
            }
        };
        const std::string first = outcome();
        // The key used in place of a bad one must depend on the message alone. One drawn anew for
        // each attempt would give other plain text, or a padding error one time and not the next.
        EXPECT_EQ(outcome(), first);
    }

    // The reference: the right key over tampered content.
    auto tampered = der;
    // 200 bytes are padded with 8 to 208, thirteen blocks. The changed byte is byte 12 of the last
    // block but one, so that block turns into noise and byte 12 of the last one, a padding byte,
    // goes from 8 to 9.
    tampered[tampered.size() - 20] ^= 1;
    TScCMSEnvelopedData bad;
    bad.Decode(tampered);
    try {
        const auto plain = bad.Decrypt(*rsa);
        EXPECT_NE(std::string(plain.begin(), plain.end()), content);
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), seIPCorruptData);
    }
}

}  // namespace
}  // namespace halvik::test
