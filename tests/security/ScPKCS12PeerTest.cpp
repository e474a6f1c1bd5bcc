// PKCS#12 containers that openssl makes at test time around RSA and DSA keys (the fixtures of
// tests/data/pkcs12 hold P-256 keys): each opens with its key equal to `openssl pkey
// -outform DER` and its certificate equal to `openssl x509 -outform DER`.

#include <gtest/gtest.h>

#include <string>

#include "security/keys/ScKey.h"
#include "security/keystore/ScPKCS12Processor.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/KeysTestUtil.h"

namespace halvik::test {
namespace {

// PrepareCommand builds the shell line that fills the suite's directory, and the test finds the
// results through F() as kind-form.p12, such as dsa-legacy.p12. The DER files written beside them
// are the expected values, so they come from openssl and not from the code under test.
class Pkcs12OpensslPeer : public TOpenSSLSuite<Pkcs12OpensslPeer> {
public:
    static std::string PrepareCommand(const std::string& dir) {
        // The steps are chained with &&, so the first that fails stops the rest and gives the
        // whole command a failing status.
        std::string command = "cd " + dir + " && set -e";
        for (const char* kind : {"rsa", "dsa"}) {
            const std::string k = kind;
            // DSA needs its domain parameters first, so its key takes two commands.
            command += k == "rsa" ? " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key"
                                  : " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048"
                                    " -out dsa.param && openssl genpkey -paramfile dsa.param -out dsa.key";
            command += " && openssl req -x509 -new -key " + k + ".key -subj /CN=" + k + " -days 30 -out " + k +
                       ".pem && openssl pkey -in " + k + ".key -outform DER -out " + k +
                       ".key.der && openssl x509 -in " + k + ".pem -outform DER -out " + k + ".der";
            command += " && openssl pkcs12 -export -inkey " + k + ".key -in " + k + ".pem -passout pass:pw -out " + k +
                       "-default.p12";
            command += " && openssl pkcs12 -export -legacy -inkey " + k + ".key -in " + k + ".pem -passout pass:pw -out " +
                       k + "-legacy.p12";
            // Key and certificate stay unencrypted, but there is still a SHA-512 MAC, computed
            // with the empty password.
            command += " && openssl pkcs12 -export -keypbe NONE -certpbe NONE -macalg sha512 -inkey " + k + ".key -in " +
                       k + ".pem -passout pass: -out " + k + "-plain.p12";
        }
        return command;
    }
};

TEST_F(Pkcs12OpensslPeer, RsaAndDsaContainersOpenEqualToTheirInputs) {
    for (const char* kind : {"rsa", "dsa"}) {
        for (const char* form : {"default", "legacy", "plain"}) {
            SCOPED_TRACE(std::string(kind) + "-" + form);
            TScPKCS12Processor processor;
            // form is a const char*, so one side becomes a std::string to compare text and not
            // addresses.
            processor.ImportFromFile(F(std::string(kind) + "-" + form + ".p12"), form == std::string("plain") ? "" : "pw");
            ASSERT_EQ(processor.KeyBags().size(), 1u);
            ASSERT_EQ(processor.CertificateBags().size(), 1u);
            auto expected = TScKey::Create();
            expected->ImportFrom(ReadFileBytes(F(std::string(kind) + ".key.der")));
            const auto& key = static_cast<const TScKey&>(*processor.KeyBags()[0].Item);
            // Both keys pass through the same export, so differences in how the two files encode
            // them do not matter.
            EXPECT_EQ(ToHex(key.ExportPKCS8()), ToHex(expected->ExportPKCS8()));
            const auto& certificate = static_cast<const TScCertificate&>(*processor.CertificateBags()[0].Item);
            EXPECT_EQ(certificate.GetRawData(), ReadFileBytes(F(std::string(kind) + ".der")));
            // The certificate file holds only a public key; a private one here means the import
            // linked the key bag to it.
            EXPECT_TRUE(certificate.GetKey()->GetIsPrivate());
        }
    }
}

}  // namespace
}  // namespace halvik::test
