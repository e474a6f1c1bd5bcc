// DER made by openssl: decoded strictly, re-encoded byte for byte, and the element
// positions compared with `openssl asn1parse`.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>

#include "security/asn1/ScASN1Compiler.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::Shell;

// Supplies the command that makes the keys and the certificate; the tests then read them from the
// suite's directory through Dir.
class Asn1OpenSSL : public test::TOpenSSLSuite<Asn1OpenSSL> {
public:
    static std::string PrepareCommand(const std::string& d) {
        // The steps are joined with && so that the first failure stops the rest. Their order
        // matters: rsa.pem feeds the other RSA files and the certificate, and dsap.pem has to
        // exist before gendsa can make dsa.pem. The initial cd lets the relative output names land
        // in the given directory.
        return "cd " + d +
               " && openssl genrsa -out rsa.pem 2048"
               " && openssl rsa -in rsa.pem -outform DER -traditional -out rsa1.der"
               " && openssl rsa -in rsa.pem -pubout -outform DER -out rsaspki.der"
               " && openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsapub1.der"
               " && openssl pkcs8 -topk8 -nocrypt -in rsa.pem -outform DER -out rsa8.der"
               " && openssl dsaparam -out dsap.pem 1024"
               " && openssl gendsa -out dsa.pem dsap.pem"
               " && openssl dsa -in dsa.pem -pubout -outform DER -out dsaspki.der"
               " && openssl pkcs8 -topk8 -nocrypt -in dsa.pem -outform DER -out dsa8.der"
               " && openssl req -x509 -new -key rsa.pem -subj '/CN=halvik test/O=Halvik/C=NO'"
               " -days 30 -addext 'subjectAltName=DNS:a.example,IP:127.0.0.1' -outform DER -out cert.der";
    }

protected:
    static std::vector<uint8_t> Der(const std::string& name) { return test::ReadFileBytes(Dir->File(name)); }
};

struct TDerCase {
    const char* File;
    TScASN1Description Description;
};

TEST_F(Asn1OpenSSL, DecodesStrictlyAndReencodesByteIdentically) {
    // rsaspki.der and rsa8.der appear twice, each with two descriptions, because both templates
    // have to accept the same bytes.
    const TDerCase cases[] = {
        {"rsa1.der", asn1_RSA_PRIVATE_KEY_PKCS1_DESC},  {"rsapub1.der", asn1_RSA_PUBLIC_KEY_PKCS1_DESC},
        {"rsaspki.der", asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2}, {"rsaspki.der", asn1_EC_PUBLIC_KEY_DESC},
        {"rsa8.der", asn1_RSA_PKCS8_KEY_DESC},            {"rsa8.der", asn1_PKCS8_KEY_DESC},
        {"dsaspki.der", asn1_DSA_PUBLIC_KEY_OPENSSL_DESC}, {"dsa8.der", asn1_DSA_PKCS8_KEY_DESC},
        {"cert.der", asn1_CERTIFICATE_DESC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        const auto der = Der(c.File);
        ASSERT_FALSE(der.empty());
        TScASN1Compiler compiler;
        ASSERT_TRUE(compiler.Parse(c.Description, der, TScASN1Mode::amDER));
        // DER allows one encoding for a value, so a byte that differs after rebuilding from the
        // tree means an element was lost, reordered or changed.
        const TSecureBytes again = compiler.Build();
        EXPECT_EQ(test::ToHex(again), test::ToHex(der));
    }
}

// Every decoded element of the certificate sits where asn1parse says, with its header
// and content lengths.
void CollectElements(TScLexemInfo& node, std::vector<TScLexemInfo*>& out) {
    // Absent optional nodes, the root and choice nodes are not collected themselves; the walk
    // below goes on to what they contain.
    if (!node.IsNull() && node.Kind() != TScLexemKind::lkRoot && node.DataType() != dtChoice) {
        // The top two bits of a tag give its class, zero meaning universal: 0x30 & 0xC0 is 0,
        // while 0xA3 & 0xC0 is 0x80. A non-universal tag that is not IMPLICIT is an explicit
        // wrapper and is left out of the comparison. 0xFF has to be tested first, since it is what
        // an ANY node carries and its class bits are set too.
        const bool isExplicit = node.Tag() != 0xFF && (node.Tag() & 0xC0) != 0 && !node.IsImplicit();
        if (!isExplicit) {
            out.push_back(&node);
        }
    }
    // Decoded items are reached through GetItem; the return keeps the Children() of an array node
    // out of the walk.
    if (node.Kind() == TScLexemKind::lkArray) {
        for (size_t i = 0; i < node.GetItemCount(); ++i) {
            CollectElements(node.GetItem(i), out);
        }
        return;
    }
    if (node.DataType() == dtChoice) {
        // A choice can return itself as its chosen lexem, and recursing into the same node would
        // then never end.
        if (&node.GetChoiceLexem() != &node) {
            CollectElements(node.GetChoiceLexem(), out);
        }
        return;
    }
    for (const auto& child : node.Children()) {
        CollectElements(*child, out);
    }
}

// Every decoded element sits where asn1parse says, with its header and content lengths:
// the certificate made here, and the revocation list and CMS messages of the fixtures.
TEST_F(Asn1OpenSSL, ElementPositionsAgreeWithAsn1parse) {
    const std::string fixtures = test::SourceDir() + "/tests/data/asn1/";
    const std::pair<std::string, TScASN1Description> files[] = {
        {Dir->File("cert.der"), asn1_CERTIFICATE_DESC},
        {fixtures + "ca-crl.der", asn1_CERTIFICATE_LIST_DESC},
        {fixtures + "cms-signed.der", asn1_SIGNED_DATA_DESC},
        {fixtures + "cms-enveloped.der", asn1_ENVELOPED_DATA_DESC},
    };
    for (const auto& [file, description] : files) {
        SCOPED_TRACE(file);
        const test::TCommandResult listing = test::RunCommand("openssl asn1parse -inform DER -in " + file, {});
        ASSERT_EQ(listing.ExitStatus, 0);
        // Holds offset, header length and content length, in the same order as the tuple looked up
        // for each node below.
        std::set<std::tuple<int64_t, int64_t, int64_t>> elements;
        std::istringstream lines(listing.Output);
        std::string line;
        while (std::getline(lines, line)) {
            const auto hlAt = line.find("hl=");
            // The leading blank matters: without it the search would stop at the "l=" inside
            // "hl=".
            const auto lAt = line.find(" l=");
            if (hlAt == std::string::npos || lAt == std::string::npos) {
                continue;
            }
            // A listing line looks like "4:d=1  hl=4 l= 591 cons: SEQUENCE", which gives 4, 4 and
            // 591. stoll skips leading blanks and stops at the first character that is not a
            // digit, so the rest of the line need not be cut off.
            const long long offset = std::stoll(line.substr(0, line.find(':')));
            const long long hl = std::stoll(line.substr(hlAt + 3));
            const long long l = std::stoll(line.substr(lAt + 3));
            elements.insert({offset, hl, l});
        }
        // Guards against a listing whose lines were skipped for lack of the expected fields.
        ASSERT_GT(elements.size(), 20u);

        TScASN1Compiler compiler;
        ASSERT_TRUE(compiler.Parse(description, test::ReadFileBytes(file), TScASN1Mode::amDER));
        std::vector<TScLexemInfo*> nodes;
        CollectElements(*compiler.GetRoot(), nodes);
        // With few or no nodes collected, the loop below would pass while checking next to
        // nothing.
        ASSERT_GT(nodes.size(), 20u);
        for (TScLexemInfo* node : nodes) {
            // The comparison runs one way: a collected node has to be in the listing, but a listed
            // element without a node is not reported.
            EXPECT_TRUE(elements.count({node->Offset(), node->HeaderSize(), node->Size()}) == 1)
                << node->Name() << " at " << node->Offset();
        }
    }
}

TEST_F(Asn1OpenSSL, CertificateExtensionsDecodeThroughTheirTemplates) {
    TScASN1Compiler compiler;
    ASSERT_TRUE(compiler.Parse(asn1_CERTIFICATE_DESC, Der("cert.der"), TScASN1Mode::amDER));
    TScLexemInfo& extensions = compiler.GetLexem("Extensions");
    // Records that the extension was met, since a loop that never matched would otherwise pass
    // without checking anything.
    bool found = false;
    for (size_t i = 0; i < extensions.GetItemCount(); ++i) {
        TScLexemInfo& extension = extensions.GetItem(i);
        if (extension.Lexems("ExtnID").AsOID() != "2.5.29.17") {
            continue;
        }
        found = true;
        TScASN1Compiler names;
        // The extension value is an octet string whose content is itself DER, so it needs a second
        // parse with its own template.
        ASSERT_TRUE(names.Parse(asn1_ALTERNATIVE_NAME_EXTENSION_DESC, extension.Lexems("ExtnValue").AsBytes(),
                                TScASN1Mode::amDER));
        TScLexemInfo& list = names.GetLexem("GeneralNames");
        // The two names requested by -addext, expected in the order given there: DNS first, then
        // IP.
        ASSERT_EQ(list.GetItemCount(), 2u);
        TScLexemInfo& dns = list.GetItem(0).GetChoiceLexem();
        EXPECT_EQ(dns.Name(), "DNSName");
        EXPECT_EQ(dns.AsString(), "a.example");
        TScLexemInfo& ip = list.GetItem(1).GetChoiceLexem();
        EXPECT_EQ(ip.Name(), "IPAddress");
        EXPECT_EQ(test::ToHex(ip.AsBytes()), "7f000001");
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace halvik
