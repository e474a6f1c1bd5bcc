// Certificates, names and extensions read from the fixtures of tests/data/certs: fields,
// PEM and DER, the strict DER rules, name equality, SCT lists and names with a NUL.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/CRFunctions.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/x509/ScCertificate.h"
#include "security/x509/ScNameConstraints.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/VectorFile.h"

namespace halvik {
namespace {

using test::ErrorCodeOf;
using test::LoadCert;

TEST(Certificate, FieldsOfTheLeaf) {
    const auto leaf = LoadCert("leaf");
    EXPECT_EQ(leaf->GetVersion(), 3);
    EXPECT_EQ(leaf->GetSubjectName().ToString(), "C=NO; O=Halvik Test; CN=leaf.example");
    EXPECT_EQ(leaf->GetSubject(), "leaf.example");
    EXPECT_EQ(leaf->GetIssuer(), "Halvik Intermediate 2");
    EXPECT_EQ(leaf->GetSubjectName().GetValue("cn"), "leaf.example");
    EXPECT_EQ(leaf->GetSubjectName().GetValue("2.5.4.3"), "leaf.example");
    EXPECT_EQ(ErrorCodeOf([&] { leaf->GetSubjectName().GetValue("2.5.4.5"); }), seDistinguishedNameNotFound);
    EXPECT_EQ(leaf->GetSignatureAlgorithm().HashAlgorithm(), haSHA2_256);
    EXPECT_EQ(leaf->GetKey()->GetAlgorithm(), aaRSA);
    EXPECT_EQ(leaf->GetKey()->GetBitCount(), 2048);

    const TScExtensions& extensions = leaf->GetExtensions();
    const auto* constraints = extensions.FindExtension<TScCertBasicConstraintsExtension>();
    ASSERT_NE(constraints, nullptr);
    EXPECT_FALSE(constraints->CA());
    const auto* usage = extensions.FindExtension<TScCertKeyUsageExtension>();
    ASSERT_NE(usage, nullptr);
    EXPECT_TRUE(usage->Critical());
    EXPECT_EQ(usage->GetText(), "Digital Signature, Key Encipherment");
    const auto* purposes = extensions.FindExtension<TScCertExtendedKeyUsageExtension>();
    ASSERT_NE(purposes, nullptr);
    ASSERT_EQ(purposes->KeyPurposes().size(), 1u);
    EXPECT_EQ(purposes->KeyPurposes()[0].Value(), "1.3.6.1.5.5.7.3.1");
    const auto* san = extensions.FindExtension<TScCertSubjectAlternativeNameExtension>();
    ASSERT_NE(san, nullptr);
    EXPECT_EQ(san->GetText(), "DNSName=leaf.example");
    // A subclass is not the class asked for.
    EXPECT_EQ(extensions.FindExtension<TScCertIssuerAlternativeNameExtension>(), nullptr);

    const auto root = LoadCert("root");
    EXPECT_TRUE(root->GetIsSelfSigned());
    EXPECT_FALSE(leaf->GetIsSelfSigned());
    EXPECT_EQ(root->GetSubjectKeyIdentifier().size(), 40u);
    const auto inter1 = LoadCert("inter1");
    EXPECT_EQ(inter1->GetExtensions().FindExtension<TScCertAuthorityKeyIdExtension>()->KeyIdentifier(),
              root->GetSubjectKeyIdentifier());
}

TEST(Certificate, PemAndDerRoundTrips) {
    const auto leaf = LoadCert("leaf");
    const std::vector<uint8_t> der = leaf->ExportTo(cfCER);
    const std::vector<uint8_t> pem = leaf->ExportTo(cfPEM);
    EXPECT_EQ(pem, test::ReadFileBytes(test::CertsDir() + "/leaf.pem"));  // openssl's own lines
    for (const std::string label : {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}) {
        std::string text(pem.begin(), pem.end());
        for (const std::string marker : {"BEGIN ", "END "}) {
            const size_t at = text.find(marker + "CERTIFICATE");
            text.replace(at + marker.size(), 11, label);
        }
        auto copy = TScCertificate::Create();
        copy->ImportFrom(test::AsBytes(text));
        EXPECT_EQ(copy->ExportTo(cfCER), der) << label;
    }
    auto fromDer = TScCertificate::Create();
    fromDer->ImportFrom(der);
    EXPECT_EQ(fromDer->ExportTo(cfPEM), pem);
    EXPECT_TRUE(fromDer->IsEqual(*leaf));
    EXPECT_EQ(ErrorCodeOf([] { TScCertificate::Create()->ExportTo(cfPEM); }), seCertificateNotReady);
    EXPECT_EQ(ErrorCodeOf([&] { fromDer->Assign(*TScKey::Create()); }), seAssignError);
}

// Each malformed certificate fails cleanly: when the encoding is set, or when the
// extensions are first read; then again on every later call.
TEST(Certificate, MalformedInputEndsInCleanErrors) {
    struct TCase {
        const char* File;
        int LoadError;       // -1: loads
        int ExtensionError;  // -1: the extensions decode
    } cases[] = {
        {"mal-trailing.der", seWrongCertContext, -1},
        {"mal-indefinite.der", seWrongCertContext, -1},
        {"mal-v1-ext.der", seWrongCertContext, -1},
        {"mal-v4.der", seWrongCertContext, -1},
        {"mal-boolean.der", seWrongCertContext, -1},
        {"mal-duplicate-ext.der", -1, seWrongExtensionData},
        {"mal-ext-boolean.der", -1, seWrongExtensionData},
        {"mal-pathlen-negative.der", -1, seWrongExtensionData},
        {"mal-sct-overrun.der", -1, seWrongExtensionData},
        {"mal-sct-spare.der", -1, seWrongExtensionData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        const auto bytes = test::ReadFileBytes(test::CertsDir() + "/" + c.File);
        auto certificate = TScCertificate::Create();
        EXPECT_EQ(ErrorCodeOf([&] { certificate->SetRawData(bytes); }), c.LoadError);
        if (c.LoadError != -1) {
            EXPECT_FALSE(certificate->GetReady());
            continue;
        }
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(ErrorCodeOf([&] { certificate->GetExtensions(); }), c.ExtensionError);
        }
        // Verification asks for the same list and must not see a part of it.
        TScCertificateStatusSet status = 0;
        EXPECT_EQ(ErrorCodeOf([&] {
                      TScCertificateChain::VerifyCertificate(*certificate, nullptr, nullptr, status);
                  }),
                  c.ExtensionError);
    }
    EXPECT_EQ(ErrorCodeOf([] { TScCertificate::Create()->SetRawData({}); }), seWrongCertContext);
}

TEST(Certificate, PathLengthConstraintValues) {
    struct TCase {
        const char* File;
        bool HasLimit;
        int32_t Limit;
    } cases[] = {
        {"pathlen-2p31.der", false, 0},
        {"pathlen-2p32.der", false, 0},
        {"pathlen0", true, 0},
        {"crafted-root.der", false, 0},
    };
    for (const auto& c : cases) {
        const auto certificate = LoadCert(c.File);
        const auto* constraints =
            certificate->GetExtensions().FindExtension<TScCertBasicConstraintsExtension>();
        ASSERT_NE(constraints, nullptr) << c.File;
        EXPECT_TRUE(constraints->CA()) << c.File;
        EXPECT_EQ(constraints->HasPathLenConstraint(), c.HasLimit) << c.File;
        EXPECT_EQ(constraints->PathLenConstraint(), c.Limit) << c.File;
    }
}

// The key links back to its certificate, weakly: while the certificate lives the key cannot
// move to a list, and once it is gone nothing holds it.
TEST(Certificate, KeyLinksItsCertificateWeakly) {
    auto certificate = LoadCert("leaf");
    const std::shared_ptr<TScKey> key = certificate->GetKey();
    EXPECT_EQ(key->GetLinkedItemCount(), 1u);
    TScKeyList list;
    EXPECT_EQ(ErrorCodeOf([&] { list.Add(key); }), seCertStorageCannotBeChanged);
    EXPECT_EQ(list.GetCount(), 0u);
    key->AddLinkedItem(TScKey::Create());  // not a certificate: ignored
    EXPECT_EQ(key->GetLinkedItemCount(), 1u);
    const std::weak_ptr<TScCertificate> gone = certificate;
    certificate.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(key->GetLinkedItemCount(), 0u);
    list.Add(key);
    EXPECT_EQ(list.GetCount(), 1u);
}

std::shared_ptr<TScKey> LoadKey(const std::string& name) {
    auto key = TScKey::Create();
    key->ImportFromFile(test::CertsDir() + "/" + name + ".key");
    return key;
}

// Certificates whose private key lies beside them, each with a private key of another pair and
// the hash its signatures use.
const struct TKeyedCertificate {
    const char* Certificate;
    const char* OtherKey;
    TScHashAlgorithm Hash;
} kKeyedCertificates[] = {
    {"rsa-keyed", "rsa-other", haSHA2_256},
    {"ec-keyed", "ed-keyed", haSHA2_256},
    {"ed-keyed", "ec-keyed", haNone},
};

// A certificate gets its private key assigned into its key and saved (or linked, below).
// Only the private key of its own pair stays; anything else is refused and undone.
TEST(Certificate, AttachesOnlyItsOwnPrivateKey) {
    const std::vector<uint8_t> data = test::AsBytes("data signed with a certificate");
    for (const auto& c : kKeyedCertificates) {
        SCOPED_TRACE(c.Certificate);
        const auto certificate = LoadCert(c.Certificate);
        const std::shared_ptr<TScKey> key = certificate->GetKey();
        const auto publicKey = std::static_pointer_cast<TScKey>(key->Clone());
        ASSERT_FALSE(key->GetIsPrivate());
        EXPECT_NE(ErrorCodeOf([&] { certificate->Sign(data, c.Hash); }), -1);

        // The public key saved again, and a key of another pair: refused, the key restored.
        EXPECT_EQ(ErrorCodeOf([&] { key->SaveToStorage(); }), seCertKeyCannotBeChanged);
        key->Assign(*LoadKey(c.OtherKey));
        EXPECT_EQ(ErrorCodeOf([&] { key->SaveToStorage(); }), seCertKeyCannotBeChanged);
        EXPECT_FALSE(key->GetIsPrivate());
        EXPECT_TRUE(key->IsEqual(*publicKey));

        key->Assign(*LoadKey(c.Certificate));
        key->SaveToStorage();
        ASSERT_TRUE(key->GetIsPrivate());
        EXPECT_EQ(certificate->GetKey(), key);  // the same object, now private
        const std::vector<uint8_t> signature = certificate->Sign(data, c.Hash);
        const auto verifier = LoadCert(c.Certificate);
        EXPECT_TRUE(verifier->VerifySign(data, signature, c.Hash));
        std::vector<uint8_t> altered = data;
        altered[0] ^= 1;
        EXPECT_FALSE(verifier->VerifySign(altered, signature, c.Hash));

        // Equal encodings are equal items only when both or neither hold a private key.
        EXPECT_FALSE(certificate->IsEqual(*verifier));
        EXPECT_TRUE(verifier->IsEqual(*LoadCert(c.Certificate)));

        // Once attached, a later change to another pair is undone to the private key.
        key->Assign(*LoadKey(c.OtherKey));
        EXPECT_EQ(ErrorCodeOf([&] { key->SaveToStorage(); }), seCertKeyCannotBeChanged);
        EXPECT_TRUE(key->GetIsPrivate());
        EXPECT_TRUE(key->IsEqual(*LoadKey(c.Certificate)));
    }
}

// A private key linked to certificates of its pair is shared by them, unchanged: each builds
// its own key from it when first asked, and a change through one never reaches the shared
// key or another certificate. A public key or one of another pair is refused, and a
// certificate whose key was handed out already takes the private key into that object.
TEST(Certificate, LinksASharedPrivateKeyOfItsOwnPair) {
    const std::vector<uint8_t> data = test::AsBytes("data signed with a certificate");
    for (const auto& c : kKeyedCertificates) {
        SCOPED_TRACE(c.Certificate);
        const std::shared_ptr<const TScKey> shared = LoadKey(c.Certificate);
        const auto publicKey = TScKey::Create();
        publicKey->ImportFrom(shared->ExportPublicKeyInfo());
        const auto refused = LoadCert(c.Certificate);
        EXPECT_EQ(ErrorCodeOf([&] { refused->LinkPrivateKey(publicKey); }), seCertKeyCannotBeChanged);
        EXPECT_EQ(ErrorCodeOf([&] { refused->LinkPrivateKey(LoadKey(c.OtherKey)); }),
                  seCertKeyCannotBeChanged);
        EXPECT_FALSE(refused->GetHasPrivateKey());
        EXPECT_FALSE(refused->GetKey()->GetIsPrivate());

        const auto first = LoadCert(c.Certificate);
        const auto second = LoadCert(c.Certificate);
        first->LinkPrivateKey(shared);
        second->LinkPrivateKey(shared);
        EXPECT_EQ(shared.use_count(), 3);  // no key built from it yet
        EXPECT_TRUE(first->GetHasPrivateKey());
        EXPECT_TRUE(first->IsEqual(*second));
        EXPECT_FALSE(first->IsEqual(*refused));

        const std::shared_ptr<TScKey> own = first->GetKey();
        EXPECT_EQ(shared.use_count(), 2);  // the first certificate holds its own copy now
        EXPECT_TRUE(own->GetIsPrivate());
        EXPECT_TRUE(own->IsEqual(*shared));
        EXPECT_TRUE(publicKey->VerifySign(data, first->Sign(data, c.Hash), c.Hash));
        own->SetReady(false);
        EXPECT_TRUE(shared->GetReady());
        EXPECT_TRUE(second->GetKey()->GetIsPrivate());
        EXPECT_NE(second->GetKey(), own);
        EXPECT_TRUE(publicKey->VerifySign(data, second->Sign(data, c.Hash), c.Hash));

        // The key handed out before: the private key goes into that very object.
        const auto held = LoadCert(c.Certificate);
        const std::shared_ptr<TScKey> key = held->GetKey();
        held->LinkPrivateKey(shared);
        EXPECT_TRUE(key->GetIsPrivate());
        EXPECT_EQ(held->GetKey(), key);
        EXPECT_EQ(shared.use_count(), 1);  // every certificate has its own copy

        // A new encoding lets the link go.
        second->SetRawData(second->GetRawData());
        EXPECT_FALSE(second->GetHasPrivateKey());
    }
}

TEST(Certificate, EncryptsAndDecryptsWithTheAttachedKey) {
    const auto sender = LoadCert("rsa-keyed");
    const std::vector<uint8_t> message = test::AsBytes("for the holder of the private key");
    const std::vector<uint8_t> sealed = sender->Encrypt(message);
    EXPECT_EQ(sealed.size(), 256u);
    EXPECT_NE(ErrorCodeOf([&] { sender->Decrypt(sealed); }), -1);  // no private key yet

    const auto holder = LoadCert("rsa-keyed");
    holder->GetKey()->Assign(*LoadKey("rsa-keyed"));
    holder->GetKey()->SaveToStorage();
    const TSecureBytes opened = holder->Decrypt(sealed);
    EXPECT_EQ(std::vector<uint8_t>(opened.begin(), opened.end()), message);
    // PKCS#1 v1.5 is the padding: the key opens it directly as well.
    const TSecureBytes direct = LoadKey("rsa-keyed")->Decrypt(sealed, pmPKCS2);
    EXPECT_EQ(std::vector<uint8_t>(direct.begin(), direct.end()), message);
    // An emptied key is made again from the certificate, public, and the old one let go.
    const std::shared_ptr<TScKey> emptied = holder->GetKey();
    emptied->SetReady(false);
    EXPECT_NE(holder->GetKey(), emptied);
    EXPECT_FALSE(holder->GetKey()->GetIsPrivate());
    EXPECT_EQ(holder->GetKey()->GetBitCount(), 2048);
    EXPECT_EQ(emptied->GetLinkedItemCount(), 0u);
    EXPECT_EQ(holder->GetKey()->GetLinkedItemCount(), 1u);

    // Generating into a certificate's key is a change like any other: refused and undone.
    const auto ec = LoadCert("ec-keyed");
    const auto before = std::static_pointer_cast<TScKey>(ec->GetKey()->Clone());
    EXPECT_EQ(ErrorCodeOf([&] { ec->GetKey()->GenerateEC(secp256r1); }), seCertKeyCannotBeChanged);
    EXPECT_TRUE(ec->GetKey()->IsEqual(*before));
    EXPECT_FALSE(ec->GetKey()->GetIsPrivate());
}

// A certificate keeps where its fields lie in the DER, not its decoded tree: every getter
// gives what a decode of the whole certificate gives, for every fixture that loads (v1 and
// v3, RSA, DSA, EC and Ed25519 keys, PSS, names with NULs, long extension lists).
TEST(Certificate, FieldsMatchADecodeOfTheWhole) {
    size_t checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::CertsDir())) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".pem" && entry.path().extension() != ".der") {
            continue;
        }
        auto certificate = TScCertificate::Create();
        try {
            certificate->ImportFromFile(entry.path().string());
        } catch (const EScError&) {
            continue;  // the malformed rows
        }
        SCOPED_TRACE(file);
        const std::vector<uint8_t> der = certificate->GetRawData();
        TScASN1Compiler tree;
        ASSERT_TRUE(tree.Parse(asn1_CERTIFICATE_DESC, der, TScASN1Mode::amDER));
        const auto element = [&](std::string_view name) { return tree.GetLexem(name).EncodedData(); };
        TScLexemInfo& version = tree.GetLexem("Version");
        EXPECT_EQ(certificate->GetVersion(), version.IsNull() ? 1 : static_cast<int>(version.AsInteger()) + 1);
        std::string serial = BytesToHex(tree.GetLexem("SerialNumber").ContentRef());
        std::transform(serial.begin(), serial.end(), serial.begin(), [](char c) { return std::toupper(c); });
        EXPECT_EQ(certificate->GetSerialNumber(), serial);
        EXPECT_EQ(certificate->GetNotBefore(), tree.GetLexem("NotBefore").GetChoiceLexem().AsDateTime());
        EXPECT_EQ(certificate->GetNotAfter(), tree.GetLexem("NotAfter").GetChoiceLexem().AsDateTime());
        EXPECT_EQ(certificate->GetTBSData(), element("TBSCertificate"));
        EXPECT_EQ(certificate->GetTBSSignatureAlgorithmDER(), element("Signature"));
        EXPECT_EQ(certificate->GetOuterSignatureAlgorithmDER(), element("SignatureAlgorithm"));
        EXPECT_EQ(certificate->GetSignature(), tree.GetLexem("SignatureValue").AsBytes());
        for (const std::string_view field : {"Issuer", "Subject"}) {
            TScDistinguishedName name;
            name.DecodeNode(&tree.GetLexem(field));
            EXPECT_EQ((field == "Issuer" ? certificate->GetIssuerName() : certificate->GetSubjectName()).ToString(),
                      name.ToString());
        }
        TScLexemInfo& spki = tree.GetLexem("SubjectPublicKeyInfo");
        EXPECT_EQ(certificate->GetKeyFamily(),
                  TScCertificate::KeyFamilyOfOID(spki.Lexems("Algorithm").Lexems("Algorithm").AsOID()));
        TScLexemInfo& extensions = tree.GetLexem("Extensions");
        try {
            const TScExtensions& list = certificate->GetExtensions();
            ASSERT_EQ(list.GetCount(), extensions.IsNull() ? 0u : extensions.GetItemCount());
            for (size_t i = 0; i < list.GetCount(); ++i) {
                EXPECT_EQ(list.GetExtension(i).OId().Value(),
                          extensions.GetItem(i).Lexems("ExtnID").AsOID());
            }
        } catch (const EScError& e) {
            EXPECT_EQ(e.ErrorCode(), seWrongExtensionData);  // the rows with broken extensions
        }
        try {
            certificate->GetSignatureAlgorithm();
        } catch (const EScError& e) {
            EXPECT_EQ(e.ErrorCode(), seUnknownHashAlgorithm);
        }
        ++checked;
    }
    EXPECT_GT(checked, 50u);
}

// Clone copies the encoding into a new certificate of no list; Assign replaces the encoding;
// neither carries an attached private key.
TEST(Certificate, CloneAndAssign) {
    const auto leaf = LoadCert("leaf");
    const auto clone = std::static_pointer_cast<TScCertificate>(leaf->Clone());
    EXPECT_EQ(clone->GetRawData(), leaf->GetRawData());
    EXPECT_EQ(clone->GetSubject(), "leaf.example");
    EXPECT_NE(clone->GetKey(), leaf->GetKey());
    EXPECT_TRUE(clone->IsEqual(*leaf));

    clone->Assign(*LoadCert("root"));
    EXPECT_EQ(clone->GetSubject(), "Halvik Test Root");
    EXPECT_TRUE(clone->GetIsSelfSigned());
    EXPECT_EQ(leaf->GetSubject(), "leaf.example");
    clone->Assign(*clone);
    EXPECT_EQ(clone->GetSubject(), "Halvik Test Root");
    EXPECT_EQ(ErrorCodeOf([&] { clone->Assign(*LoadKey("rsa-keyed")); }), seAssignError);
    EXPECT_EQ(clone->GetSubject(), "Halvik Test Root");

    const auto keyed = LoadCert("rsa-keyed");
    keyed->GetKey()->Assign(*LoadKey("rsa-keyed"));
    keyed->GetKey()->SaveToStorage();
    const auto copy = std::static_pointer_cast<TScCertificate>(keyed->Clone());
    EXPECT_FALSE(copy->GetKey()->GetIsPrivate());
    EXPECT_FALSE(copy->IsEqual(*keyed));
}

// The TLS client looks issuers up by subject name in its lists.
TEST(CertificateList, FindsIssuersBySubject) {
    TScCertificateList list;
    for (const char* name : {"root", "inter1", "inter2", "ec-root", "crafted-root.der"}) {
        const auto certificate = LoadCert(name);
        certificate->SetName(name);
        list.Add(certificate);
    }
    EXPECT_EQ(list.FindCertificateBySubject(LoadCert("leaf")->GetIssuerName()),
              list.FindCertificate("inter2"));
    EXPECT_EQ(list.FindCertificateBySubject(LoadCert("inter1")->GetIssuerName())->GetSubject(),
              "Halvik Test Root");
    EXPECT_EQ(list.FindCertificateBySubject(LoadCert("ed-leaf")->GetIssuerName()), nullptr);
    // Names compare byte for byte: the same text in another case is another name.
    EXPECT_EQ(list.FindCertificateBySubject(LoadCert("alg-mismatch.der")->GetIssuerName()),
              list.FindCertificate("crafted-root.der"));
    EXPECT_EQ(list.FindCertificateBySubject(LoadCert("case-issuer.der")->GetIssuerName()), nullptr);

    EXPECT_EQ(ErrorCodeOf([&] { list.Add(TScKey::Create()); }), seInvalidObjectClass);
    const auto again = LoadCert("leaf");
    again->SetName("ROOT");
    EXPECT_EQ(ErrorCodeOf([&] { list.Add(again); }), seDuplicateObjName);
    EXPECT_EQ(list.GetCount(), 5u);
}

// Every key family a certificate may carry is handed out; a key-agreement key signs nothing.
TEST(Certificate, KeysOfEveryFamily) {
    struct TCase {
        const char* File;
        TScKeyFamily Family;
        TScAsymmetricAlgorithm Algorithm;
        int Bits;
    } cases[] = {
        {"leaf", TScKeyFamily::kyRSA, aaRSA, 2048},         {"leaf-dsa", TScKeyFamily::kyRSA, aaRSA, 2048},
        {"dsa-ca", TScKeyFamily::kyDSA, aaDSA, 2048},       {"ec-leaf", TScKeyFamily::kyEC, aaEC, 256},
        {"p384-leaf", TScKeyFamily::kyEC, aaEC, 384},       {"ed-leaf", TScKeyFamily::kyEd25519, aaEC, 256},
        {"x25519-leaf", TScKeyFamily::kyX25519, aaEC, 256},
    };
    for (const auto& c : cases) {
        const auto certificate = LoadCert(c.File);
        EXPECT_EQ(certificate->GetKeyFamily(), c.Family) << c.File;
        EXPECT_EQ(certificate->GetKey()->GetAlgorithm(), c.Algorithm) << c.File;
        EXPECT_EQ(certificate->GetKey()->GetBitCount(), c.Bits) << c.File;
    }
    // An X25519 subject cannot have issued anything.
    EXPECT_FALSE(LoadCert("p384-leaf")->VerifySignature(*LoadCert("x25519-leaf")));
    EXPECT_TRUE(LoadCert("x25519-leaf")->VerifySignature(*LoadCert("p384-root")));
}

TEST(Certificate, SignatureAlgorithmMustFitTheIssuerKey) {
    struct TCase {
        const char* File;
        TScKeyFamily Fits;
    } cases[] = {{"leaf", TScKeyFamily::kyRSA},          {"leaf-pss", TScKeyFamily::kyRSA},
                 {"leaf-dsa", TScKeyFamily::kyDSA},      {"ec-leaf", TScKeyFamily::kyEC},
                 {"p384-sha1-leaf", TScKeyFamily::kyEC}, {"ed-leaf", TScKeyFamily::kyEd25519}};
    for (const auto& c : cases) {
        const auto certificate = LoadCert(c.File);
        for (const auto family :
             {TScKeyFamily::kyRSA, TScKeyFamily::kyDSA, TScKeyFamily::kyEC, TScKeyFamily::kyEd25519}) {
            EXPECT_EQ(certificate->SignatureAlgorithmFits(family), family == c.Fits) << c.File << int(family);
        }
    }
    // A DSA signature under an RSA issuer is refused before any verification.
    EXPECT_FALSE(LoadCert("leaf-dsa")->VerifySignature(*LoadCert("root")));
    EXPECT_FALSE(LoadCert("alg-mismatch.der")->SignatureAlgorithmFits(TScKeyFamily::kyRSA));
}

// The display texts of the extensions the chain reads, and the lists beside them.
TEST(Extensions, DisplayTexts) {
    struct TCase {
        const char* Name;
        const char* OID;
        const char* Value;  // the extension value, DER in hexadecimal
        std::string Text;
    } cases[] = {
        {"BasicConstraintsEmpty", "2.5.29.19", "3000",
         "Subject Type=End Entity; Path Length Constraint=None"},
        {"BasicConstraintsPathLenZero", "2.5.29.19", "30060101ff020100",
         "Subject Type=CA; Path Length Constraint=0"},
        {"ObsoleteBasicConstraintsCA", "2.5.29.10", "300403020780",
         "Subject Type=CA; Path Length Constraint=None"},
        {"ObsoleteBasicConstraintsEndEntity", "2.5.29.10", "300403020640",
         "Subject Type=End Entity; Path Length Constraint=None"},
        {"KeyUsage", "2.5.29.15", "030205a0", "Digital Signature, Key Encipherment"},
        {"KeyUsageNone", "2.5.29.15", "030100", ""},
        {"KeyUsageDecipherOnly", "2.5.29.15", "0303070080", "Decipher Only"},
        {"ExtendedKeyUsage", "2.5.29.37", "300f06082b0601050507030106032a0304",
         "Server Authentication (1.3.6.1.5.5.7.3.1), 1.2.3.4 (1.2.3.4)"},
        {"SubjectKeyId", "2.5.29.14", "040201ab", "01ab"},
        {"AuthorityKeyId", "2.5.29.35", "3004800201ab", "KeyID=01ab"},
        {"AuthorityKeyIdWithSerial", "2.5.29.35", "3008800201ab82020080",
         "KeyID=01ab; \r\nCertificate SerialNumber=0080"},
        {"OnePolicy", "2.5.29.32", "3006300406022a03", "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3"},
        {"TwoPolicies", "2.5.29.32", "300c300406022a03300406022a04",
         "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3; \r\n"
         "[2]Certificate Policy: \r\nPolicy Identifier=1.2.4"},
        {"AnyPolicyWithCPS", "2.5.29.32",
         "302b30290604551d20003021301f06082b060105050702011613687474703a2f2f6370732e6578616d706c652f",
         "[1]Certificate Policy: \r\nPolicy Identifier=All Issuance Policies; \r\n"
         "[1,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=CPS; Qualifier: http://cps.example/"},
        {"UserNoticeExplicitTextOnly", "2.5.29.32",
         "301d301b06022a033015301306082b0601050507020230070c0568656c6c6f",
         "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3; \r\n"
         "[1,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=User Notice; Qualifier: Explicit Text=hello"},
        {"UserNoticeWithOrganization", "2.5.29.32",
         "3026302406022a03301e301c06082b060105050702023010300a0c034f726730030201010c026869",
         "[1]Certificate Policy: \r\nPolicy Identifier=1.2.3; \r\n"
         "[1,1]Policy Qualifier Info: \r\nPolicy Qualifier Id=User Notice; Qualifier: Organization=Org; "
         "Explicit Text=hi"},
        {"PolicyMappings", "2.5.29.33", "3016300806022a0306022a04300a0604551d200006022a05",
         "Issuer Domain Policy=1.2.3, Subject Domain Policy=1.2.4; \r\n"
         "Issuer Domain Policy=All Issuance Policies, Subject Domain Policy=1.2.5"},
        {"AuthorityInfoAccess", "1.3.6.1.5.5.7.1.1",
         "3021301f06082b060105050730018613687474703a2f2f6f6373702e6578616d706c65",
         "[1]Authority Info Access \r\nAccess Method=On-line Certificate Status Protocol "
         "(1.3.6.1.5.5.7.48.1); \r\nAlternative Name: URL=http://ocsp.example"},
        {"Unknown", "1.2.3.4.5", "0500", "0500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto extension = CreateExtension(c.OID, false, test::FromHex(c.Value));
        EXPECT_EQ(extension->GetText(), c.Text);
    }
}

TEST(Certificate, SignedCertificateTimestamps) {
    const auto certificate = LoadCert("sct.der");
    const auto* list =
        certificate->GetExtensions().FindExtension<TScCertSignedCertificateTimestampListExtension>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Timestamps().size(), 2u);
    const auto& first = list->Timestamps()[0];
    EXPECT_EQ(first.Version, 0);
    EXPECT_EQ(first.LogID, std::vector<uint8_t>(32, 0x11));
    EXPECT_EQ(first.TimestampMs, 1735689600123u);
    EXPECT_EQ(first.HashAlgorithm, haSHA2_256);
    EXPECT_EQ(first.SignatureAlgorithm, aaEC);
    EXPECT_EQ(test::ToHex(first.Signature), "3003020101");
    EXPECT_EQ(test::ToHex(list->Timestamps()[1].Signature), "aabb");
}

TScRelativeDistinguishedName RDN(std::initializer_list<std::pair<const char*, const char*>> attributes,
                                 TScASN1DataType type = dtUTF8String) {
    TScRelativeDistinguishedName rdn;
    for (const auto& [oid, text] : attributes) {
        rdn.Add(oid, text, type);
    }
    return rdn;
}

TEST(DistinguishedName, EqualityIsOneToOneAndSymmetric) {
    constexpr const char* OU = "2.5.4.11";
    struct TCase {
        TScRelativeDistinguishedName A, B;
        bool Equal;
    } cases[] = {
        {RDN({{OU, "a"}, {OU, "b"}}), RDN({{OU, "b"}, {OU, "a"}}), true},
        {RDN({{OU, "a"}, {OU, "a"}}), RDN({{OU, "a"}, {OU, "b"}}), false},
        {RDN({{OU, "a"}, {OU, "a"}}), RDN({{OU, "a"}, {OU, "a"}}), true},
        {RDN({{OU, "a"}}), RDN({{OU, "A"}}), false},
        {RDN({{OU, "a"}}), RDN({{OU, "a"}}, dtPrintableString), false},
        {RDN({{OU, "a"}}), RDN({{"2.5.4.10", "a"}}), false},
        {RDN({{OU, "a"}}), RDN({{OU, "a"}, {OU, "a"}}), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].A.Equals(cases[i].B), cases[i].Equal) << i;
        EXPECT_EQ(cases[i].B.Equals(cases[i].A), cases[i].Equal) << i;
    }
    // RDN order matters between RDNs.
    TScDistinguishedName first, second;
    first.AddRDN("2.5.4.6", "NO", dtPrintableString);
    first.AddRDN("2.5.4.3", "x", dtUTF8String);
    second.AddRDN("2.5.4.3", "x", dtUTF8String);
    second.AddRDN("2.5.4.6", "NO", dtPrintableString);
    EXPECT_FALSE(first.Equals(second));
    EXPECT_TRUE(first.Equals(first));
}

TEST(DistinguishedName, DecodesEncodesAndRefusesGarbage) {
    const auto certificate = LoadCert("names-multi.der");
    const TScDistinguishedName& subject = certificate->GetSubjectName();
    EXPECT_EQ(subject.GetCount(), 5u);
    EXPECT_EQ(subject.GetAttributeCount(), 6u);
    EXPECT_EQ(subject.GetRDN(1).ToString(), "OU=b, OU=a");
    EXPECT_EQ(subject.GetValue("CN"), "Grønn");
    EXPECT_EQ(subject.GetRDN(2).GetAttribute(0).DataType(), dtBMPString);
    EXPECT_EQ(TScCertificate::GetDisplayName(subject), "Grønn");
    EXPECT_EQ(ErrorCodeOf([&] { subject.GetName(6); }), -2);  // list index out of bounds

    // The encoding is the certificate's, byte for byte, and decodes back to an equal name.
    const std::vector<uint8_t> der = subject.Encode();
    TScDistinguishedName decoded;
    decoded.Decode(der);
    EXPECT_TRUE(decoded.Equals(subject));
    const std::vector<uint8_t> raw = certificate->GetRawData();
    EXPECT_NE(std::search(raw.begin(), raw.end(), der.begin(), der.end()), raw.end());

    const std::vector<uint8_t> garbage = {0x30, 0x03, 0x31, 0x01};
    EXPECT_EQ(ErrorCodeOf([&] { decoded.Decode(garbage); }), seWrongDataFormat);
    EXPECT_TRUE(decoded.Equals(subject));  // unchanged
}

TEST(GeneralNames, EmbeddedNulNeverEqualsTheShorterName) {
    const auto certificate = LoadCert("nul-names.der");
    const auto* san = certificate->GetExtensions().FindExtension<TScCertSubjectAlternativeNameExtension>();
    ASSERT_NE(san, nullptr);
    ASSERT_EQ(san->Names().GetCount(), 3u);
    const std::string expected[] = {std::string("www.evil.example\0.good.example", 30),
                                    std::string("user@evil.example\0.good.example", 31),
                                    std::string("https://www.good.example\0.evil.example/", 39)};
    for (size_t i = 0; i < 3; ++i) {
        const TScGeneralName& name = san->Names().GetName(i);
        EXPECT_EQ(name.Value(), expected[i]);
        // Never the name cut at the NUL, as a reader of C strings would see it.
        EXPECT_NE(name.Value(), expected[i].substr(0, expected[i].find('\0')));
    }
    // The common name with a NUL is not the name cut at the NUL.
    TScDistinguishedName cut;
    cut.AddRDN("2.5.4.3", "www.good.example", dtUTF8String);
    EXPECT_FALSE(LoadCert("nul-cn.der")->GetSubjectName().Equals(cut));
    EXPECT_FALSE(cut.Equals(LoadCert("nul-cn.der")->GetSubjectName()));
    // Host names: neither the text before nor after the NUL matches; nor does a NUL CN.
    for (const char* host : {"www.evil.example", "www.good.example", "good.example"}) {
        EXPECT_FALSE(ScCertificateMatchesHostName(*certificate, host)) << host;
        EXPECT_FALSE(ScCertificateMatchesHostName(*LoadCert("nul-cn.der"), host)) << host;
    }
    EXPECT_TRUE(ScCertificateMatchesHostName(*LoadCert("leaf"), "LEAF.example"));
    EXPECT_FALSE(ScCertificateMatchesHostName(*LoadCert("leaf"), "other.example"));
    // The CN with a NUL against a name constraint: fails closed.
    const auto anchor = LoadCert("crafted-nc-root.der");
    const auto* constraints = anchor->GetExtensions().FindExtension<TScCertNameConstraintsExtension>();
    ASSERT_NE(constraints, nullptr);
    EXPECT_FALSE(ScNamesSatisfyConstraints(*LoadCert("nul-cn.der"), *constraints, true));
    EXPECT_TRUE(ScNamesSatisfyConstraints(*LoadCert("leaf"), *constraints, true));
}

}  // namespace
}  // namespace halvik
