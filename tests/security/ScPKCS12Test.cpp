// The PKCS#12 reader on the containers of tests/data/pkcs12 (made by openssl 3.0 and
// python3-cryptography, and assembled by make-pkcs12.py), on damaged ones and on hostile
// ones built here.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ScConsts.h"
#include "security/asn1/ScASN1Compiler.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScPKCS12Processor.h"
#include "security/keystore/ScStorage.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCertificate.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {
namespace {

std::string Pkcs12Dir() { return SourceDir() + "/tests/data/pkcs12/"; }
std::vector<uint8_t> Fixture(const std::string& name) { return ReadFileBytes(Pkcs12Dir() + name); }

std::shared_ptr<TScKey> LeafKey() {
    auto key = TScKey::Create();
    key->ImportFrom(Fixture("leaf-key.der"));
    return key;
}

std::shared_ptr<TScCertificate> Certificate(const std::string& name) {
    auto certificate = TScCertificate::Create();
    certificate->ImportFromFile(Pkcs12Dir() + name + ".pem");
    return certificate;
}

// A certificate of the fixtures holding its private key.
std::shared_ptr<TScCertificate> CertificateWithKey(const std::string& name) {
    auto certificate = Certificate(name);
    auto key = TScKey::Create();
    key->ImportFromFile(Pkcs12Dir() + name + ".key");
    certificate->GetKey()->Assign(*key);
    certificate->GetKey()->SaveToStorage();
    return certificate;
}

TScCertificate& CertificateOf(const TScPKCS12Bag& bag) { return static_cast<TScCertificate&>(*bag.Item); }
TScKey& KeyOf(const TScPKCS12Bag& bag) { return static_cast<TScKey&>(*bag.Item); }

// --- DER pieces for the hostile containers -------------------------------------------------
std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        std::vector<uint8_t> length;
        for (size_t v = n; v > 0; v >>= 8) {
            length.insert(length.begin(), static_cast<uint8_t>(v));
        }
        out.push_back(static_cast<uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}
// 1.2.840.113549.1.12.10.1.x and 1.2.840.113549.1.7.1 as OBJECT IDENTIFIER elements.
std::vector<uint8_t> BagOid(uint8_t kind) {
    return {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, kind};
}
const std::vector<uint8_t> DataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

// A PFX without MAC whose one safe contents holds bags.
std::vector<uint8_t> PlainPfx(const std::vector<uint8_t>& bags) {
    const auto safeContents = Tlv(0x30, bags);
    const auto authSafe = Tlv(0x30, Tlv(0x30, Cat({DataOid, Tlv(0xA0, Tlv(0x04, safeContents))})));
    return Tlv(0x30, Cat({{0x02, 0x01, 0x03}, Tlv(0x30, Cat({DataOid, Tlv(0xA0, Tlv(0x04, authSafe))}))}));
}

// Safe-contents bags nested depth deep around an empty safe contents.
std::vector<uint8_t> NestedBags(int depth) {
    std::vector<uint8_t> inner = Tlv(0x30, {});
    for (int i = 0; i < depth; ++i) {
        inner = Tlv(0x30, Cat({BagOid(6), Tlv(0xA0, inner)}));
        if (i + 1 < depth) {
            inner = Tlv(0x30, inner);
        }
    }
    return depth == 0 ? std::vector<uint8_t>() : inner;
}

int ImportCode(TScPKCS12Processor& processor, std::span<const uint8_t> data, std::string_view password) {
    return ErrorCodeOf([&] { processor.ImportFromBytes(data, password); });
}

// --- containers that open ----------------------------------------------------------------------
struct TContainerCase {
    const char* Name;
    const char* File;
    const char* Password;
    bool FriendlyNames;  // openssl's "alice" on the key and the leaf certificate
};

const TContainerCase ContainerCases[] = {
    {"Default", "default.p12", "pw", true},
    {"Legacy", "legacy.p12", "pw", true},
    {"TripleDesKeyRc2Certificates", "pbe-3des-rc2.p12", "pw", true},
    {"NoEncryption", "pbe-none.p12", "pw", true},
    {"MacSha1", "mac-sha1.p12", "pw", true},
    {"MacSha512", "mac-sha512.p12", "pw", true},
    {"OneIteration", "iter1.p12", "pw", true},
    {"HundredThousandIterations", "iter100000.p12", "pw", true},
    {"NoMac", "nomac.p12", "pw", true},
    {"EmptyPassword", "empty.p12", "", true},
    {"EmptyPasswordNoMac", "empty-nomac.p12", "", true},
    {"EmptyPasswordLegacy", "empty-legacy.p12", "", true},
    {"EmptyPasswordLegacyNoMac", "empty-legacy-nomac.p12", "", true},
    {"PythonBestAvailable", "py-best.p12", "pw", true},
    {"PythonTripleDes", "py-3des.p12", "pw", true},
};

class Pkcs12Containers : public testing::TestWithParam<TContainerCase> {};

// Each container gives the leaf key, the leaf certificate holding that key, and the CA
// certificate, which carries no localKeyID and must not take the leaf's key.
TEST_P(Pkcs12Containers, OpenWithKeyLinkedToItsOwnCertificate) {
    const TContainerCase& c = GetParam();
    TScPKCS12Processor processor;
    processor.ImportFromFile(Pkcs12Dir() + c.File, c.Password);

    ASSERT_EQ(processor.KeyBags().size(), 1u);
    const auto leafKey = LeafKey();
    const TScKey& key = KeyOf(processor.KeyBags()[0]);
    EXPECT_TRUE(key.GetIsPrivate());
    EXPECT_EQ(ToHex(key.ExportPKCS8()), ToHex(leafKey->ExportPKCS8()));

    ASSERT_EQ(processor.CertificateBags().size(), 2u);
    const TScPKCS12Bag* leaf = nullptr;
    const TScPKCS12Bag* ca = nullptr;
    for (const auto& bag : processor.CertificateBags()) {
        (CertificateOf(bag).GetRawData() == Fixture("leaf.der") ? leaf : ca) = &bag;
    }
    ASSERT_NE(leaf, nullptr);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(CertificateOf(*ca).GetRawData(), Fixture("ca.der"));
    EXPECT_TRUE(CertificateOf(*leaf).GetKey()->GetIsPrivate());
    EXPECT_TRUE(CertificateOf(*leaf).GetKey()->IsEqual(*leafKey));
    EXPECT_FALSE(CertificateOf(*ca).GetKey()->GetIsPrivate());
    if (c.FriendlyNames) {
        EXPECT_EQ(processor.KeyBags()[0].FriendlyName, "alice");
        EXPECT_EQ(leaf->FriendlyName, "alice");
        EXPECT_FALSE(leaf->LocalKeyId.empty());
        EXPECT_EQ(leaf->LocalKeyId, processor.KeyBags()[0].LocalKeyId);
        EXPECT_TRUE(ca->LocalKeyId.empty());
    }
    EXPECT_TRUE(processor.CRLBags().empty());
}

INSTANTIATE_TEST_SUITE_P(Peers, Pkcs12Containers, testing::ValuesIn(ContainerCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Assembled containers: no localKeyID on any bag, a CRL, a secret, a bag type nobody knows
// (passed over) and a nested safe contents whose certificate comes as Base64 text. The BER
// one has indefinite lengths inside the authenticated safe: its MAC holds only over the
// octets as received.
TEST(Pkcs12Assembled, EveryBagKindWithoutLocalKeyIds) {
    for (const char* file : {"nolocalkeyid.p12", "ber.p12"}) {
        SCOPED_TRACE(file);
        TScPKCS12Processor processor;
        processor.ImportFromFile(Pkcs12Dir() + file, "pw");
        ASSERT_EQ(processor.KeyBags().size(), 1u);
        EXPECT_TRUE(KeyOf(processor.KeyBags()[0]).IsEqual(*LeafKey()));
        // Reading order: the two certificate bags, then the one of the nested safe contents.
        ASSERT_EQ(processor.CertificateBags().size(), 3u);
        EXPECT_EQ(CertificateOf(processor.CertificateBags()[0]).GetRawData(), Fixture("leaf.der"));
        EXPECT_EQ(CertificateOf(processor.CertificateBags()[1]).GetRawData(), Fixture("ca.der"));
        EXPECT_EQ(CertificateOf(processor.CertificateBags()[2]).GetRawData(), Fixture("ca.der"));
        EXPECT_TRUE(CertificateOf(processor.CertificateBags()[0]).GetKey()->GetIsPrivate());
        EXPECT_FALSE(CertificateOf(processor.CertificateBags()[1]).GetKey()->GetIsPrivate());
        EXPECT_FALSE(CertificateOf(processor.CertificateBags()[2]).GetKey()->GetIsPrivate());
        ASSERT_EQ(processor.CRLBags().size(), 1u);
        EXPECT_EQ(static_cast<TScCRL&>(*processor.CRLBags()[0].Item).GetRawData(),
                  ReadFileBytes(SourceDir() + "/tests/data/asn1/ca-crl.der"));
        ASSERT_EQ(processor.SecretBags().size(), 1u);
        EXPECT_EQ(processor.SecretBags()[0].TypeId, "1.2.3.4");
        EXPECT_EQ(std::string(processor.SecretBags()[0].Value.begin(), processor.SecretBags()[0].Value.end()),
                  "secret value");
        EXPECT_EQ(processor.SecretBags()[0].Item, nullptr);
    }
}

TEST(Pkcs12Assembled, FriendlyNamesAreReadAsWritten) {
    TScPKCS12Processor processor;
    processor.ImportFromFile(Pkcs12Dir() + "friendly.p12", "pw");
    std::vector<std::string> names;
    for (const auto& bag : processor.KeyBags()) {
        names.push_back(bag.FriendlyName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alice ", " ", "../x", "../../x"}));
}

// A stream at its end is read from its start; a new read drops the previous bags.
TEST(Pkcs12Assembled, StreamAtItsEndIsReadFromTheStart) {
    const auto data = Fixture("default.p12");
    std::istringstream stream(std::string(data.begin(), data.end()));
    stream.seekg(0, std::ios::end);
    TScPKCS12Processor processor;
    processor.ImportFromStream(stream, "pw");
    EXPECT_EQ(processor.KeyBags().size(), 1u);
    stream.clear();
    stream.seekg(0, std::ios::end);
    processor.ImportFromStream(stream, "pw");
    EXPECT_EQ(processor.KeyBags().size(), 1u);
    EXPECT_EQ(processor.CertificateBags().size(), 2u);
}

// --- signed and enveloped authenticated safes ----------------------------------------------------

// The leaf's key and certificate, linked (the safes the fixture script signed or enveloped).
void ExpectLeafPair(TScPKCS12Processor& processor, std::span<const uint8_t> data) {
    processor.ImportFromBytes(data, "pw");
    ASSERT_EQ(processor.KeyBags().size(), 1u);
    ASSERT_EQ(processor.CertificateBags().size(), 1u);
    EXPECT_EQ(CertificateOf(processor.CertificateBags()[0]).GetRawData(), Fixture("leaf.der"));
    EXPECT_TRUE(CertificateOf(processor.CertificateBags()[0]).GetKey()->GetIsPrivate());
}

TEST(Pkcs12Cms, SignedAuthSafeOpensWithItsSignerOnly) {
    const auto data = Fixture("signed.p12");
    TScPKCS12Processor processor;
    EXPECT_EQ(ImportCode(processor, data, "pw"), seCertificateSignNotSet);

    processor.SetCertificateSign(Certificate("signer"));
    ExpectLeafPair(processor, data);

    // The signature is the last octets of the container.
    auto flipped = data;
    flipped.back() ^= 0x01;
    EXPECT_EQ(ImportCode(processor, flipped, "pw"), seInvalidSignature);

    TScPKCS12Processor reduced(TScPKCS12Contents::pcPlainAndEncrypted);
    reduced.SetCertificateSign(Certificate("signer"));
    EXPECT_EQ(ImportCode(reduced, data, "pw"), seWrongPKCS12Context);
}

TEST(Pkcs12Cms, EnvelopedSafeOpensWithItsRecipientOnly) {
    const auto data = Fixture("enveloped.p12");
    TScPKCS12Processor processor;
    EXPECT_EQ(ImportCode(processor, data, "pw"), seCertificateEncNotSet);

    processor.SetCertificateEnc(CertificateWithKey("signer"));
    ExpectLeafPair(processor, data);

    processor.SetCertificateEnc(CertificateWithKey("stranger"));
    EXPECT_EQ(ImportCode(processor, data, "pw"), seRecipientInfoNotFound);

    TScPKCS12Processor reduced(TScPKCS12Contents::pcPlainAndEncrypted);
    reduced.SetCertificateEnc(CertificateWithKey("signer"));
    EXPECT_EQ(ImportCode(reduced, data, "pw"), seWrongPKCS12Context);
}

// --- import into a storage ------------------------------------------------------------------------

std::set<std::string> Names(const TScStorageList& list) {
    const auto names = list.GetItemNames();
    return {names.begin(), names.end()};
}

std::shared_ptr<TScFileStorage> FileStorage(const std::string& path) {
    auto storage = TScFileStorage::Create();
    storage->SetPath(path);
    storage->SetPassword("storage password");
    storage->SetAlgorithm(saAES256_cbc);
    return storage;
}

// Friendly names that are taken once trimmed, blank, or no file names: the whole container
// goes in, every name follows the rules, nothing is written outside the directory, and a
// second import adds nothing. Before, "alice " beside "alice" raised seDuplicateObjName, " "
// seObjNameMissing, and "../x" wrote outside the directory.
TEST(Pkcs12Import, FriendlyNamesIntoAFileStorage) {
    TScratchDir dir;
    const std::string path = dir.File("outer/store");
    auto storage = FileStorage(path);
    auto alice = TScKey::Create();
    alice->GenerateEC(secp256r1);
    alice->SetName("alice");
    storage->GetKeys()->Add(alice);

    storage->ImportFromPKCS12File(Pkcs12Dir() + "friendly.p12", "pw");
    EXPECT_EQ(Names(*storage->GetKeys()), (std::set<std::string>{"alice", "key0", "key1", "key2", "key3"}));
    storage->ImportFromPKCS12File(Pkcs12Dir() + "friendly.p12", "pw");
    EXPECT_EQ(storage->GetKeys()->GetCount(), 5u);

    std::set<std::string> outside;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
        if (entry.is_regular_file() && entry.path().parent_path() != path) {
            outside.insert(entry.path().string());
        }
    }
    EXPECT_TRUE(outside.empty()) << *outside.begin();

    // A fresh storage on the directory reads every key back.
    auto fresh = FileStorage(path);
    EXPECT_EQ(fresh->GetKeys()->GetCount(), 5u);
    for (const auto& name : fresh->GetKeys()->GetItemNames()) {
        EXPECT_TRUE(fresh->GetKeys()->KeyByName(name)->GetIsPrivate()) << name;
    }
}

TEST(Pkcs12Import, TwiceAddsNothing) {
    TScratchDir dir;
    const std::vector<std::shared_ptr<TScStorage>> storages = {TScMemoryStorage::Create(), FileStorage(dir.Path())};
    for (const auto& storage : storages) {
        for (int round = 0; round < 2; ++round) {
            TScPKCS12Processor processor;
            processor.ImportFromFile(Pkcs12Dir() + "nolocalkeyid.p12", "pw");
            storage->ImportFromPKCS12(processor);
            EXPECT_EQ(processor.KeyBags()[0].Item == nullptr, round == 0);  // taken once
        }
        EXPECT_EQ(Names(*storage->GetKeys()), (std::set<std::string>{"key0"}));
        // The CA comes twice in the container (once as Base64 text): one item.
        EXPECT_EQ(Names(*storage->GetCertificates()), (std::set<std::string>{"crt0", "crt1"}));
        EXPECT_EQ(Names(*storage->GetCRLs()), (std::set<std::string>{"crl0"}));
        EXPECT_EQ(storage->GetCertificates()->GetCount(), 2u);
    }
}

// --- damaged and hostile containers -----------------------------------------------------------

// The MacData's iteration count, set through the template and written back as DER.
std::vector<uint8_t> WithMacIterations(const std::vector<uint8_t>& pfx, int64_t iterations) {
    TScASN1Compiler compiler;
    EXPECT_TRUE(compiler.Parse(asn1_PFX_DESC, pfx));
    compiler.GetLexem("Iters").SetAsInteger(iterations);
    const TSecureBytes der = compiler.Build();
    return {der.begin(), der.end()};
}

TEST(Pkcs12Damaged, WrongPasswordAndFlippedBytesAreBrokenData) {
    TScPKCS12Processor processor;
    for (const char* file : {"default.p12", "legacy.p12", "py-best.p12", "ber.p12"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ImportCode(processor, Fixture(file), "wrong"), sePKCS12DataBroken);
        EXPECT_EQ(ImportCode(processor, Fixture(file), ""), sePKCS12DataBroken);
    }
    // The MAC's digest is the first OCTET STRING of MacData, 32 bytes for SHA-256, which ends
    // 17 octets before the container's end (salt 8 and iterations 2048 follow).
    auto macFlipped = Fixture("default.p12");
    macFlipped[macFlipped.size() - 19] ^= 0x80;
    EXPECT_EQ(ImportCode(processor, macFlipped, "pw"), sePKCS12DataBroken);
    // A byte in the middle of the first encrypted content.
    auto bodyFlipped = Fixture("default.p12");
    bodyFlipped[bodyFlipped.size() / 3] ^= 0x01;
    EXPECT_EQ(ImportCode(processor, bodyFlipped, "pw"), sePKCS12DataBroken);
    // Without a MAC nothing checks the password first: openssl's -nomac leaves the
    // certificates in plain data, and the shrouded key does not decrypt.
    EXPECT_EQ(ImportCode(processor, Fixture("nomac.p12"), "wrong"), seBrokenKey);
    EXPECT_EQ(ImportCode(processor, Fixture("empty-legacy-nomac.p12"), "wrong"), seBrokenKey);
}

TEST(Pkcs12Damaged, MacIterationsOutsideTheBoundsFailAtOnce) {
    const auto pfx = Fixture("default.p12");
    TScPKCS12Processor processor;
    // Still 2048 after the round trip through the template: only the password is wrong.
    EXPECT_EQ(ImportCode(processor, WithMacIterations(pfx, 2048), "pw"), -1);
    for (const int64_t iterations : {int64_t{0x7FFFFFFF}, int64_t{10'000'001}, int64_t{0}}) {
        SCOPED_TRACE(iterations);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ImportCode(processor, WithMacIterations(pfx, iterations), "pw"), seWrongPKCS12Context);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST(Pkcs12Damaged, NestingAndBagCountAreCapped) {
    TScPKCS12Processor processor;
    EXPECT_EQ(ImportCode(processor, PlainPfx(NestedBags(TScPKCS12Processor::MaxNesting)), ""), -1);
    EXPECT_EQ(ImportCode(processor, PlainPfx(NestedBags(TScPKCS12Processor::MaxNesting + 1)), ""), seWrongPKCS12Context);
    EXPECT_EQ(ImportCode(processor, PlainPfx(NestedBags(1000)), ""), seWrongPKCS12Context);

    // Bags of a type nobody knows are passed over, but still counted.
    const auto unknownBag = Tlv(0x30, Cat({BagOid(99), Tlv(0xA0, {0x05, 0x00})}));
    std::vector<uint8_t> bags;
    for (size_t i = 0; i < TScPKCS12Processor::MaxBags; ++i) {
        bags.insert(bags.end(), unknownBag.begin(), unknownBag.end());
    }
    EXPECT_EQ(ImportCode(processor, PlainPfx(bags), ""), -1);
    bags.insert(bags.end(), unknownBag.begin(), unknownBag.end());
    EXPECT_EQ(ImportCode(processor, PlainPfx(bags), ""), seWrongPKCS12Context);
}

TEST(Pkcs12Damaged, NotAContainer) {
    TScPKCS12Processor processor;
    const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x03};
    EXPECT_EQ(ImportCode(processor, garbage, "pw"), seWrongPKCS12Context);
    EXPECT_EQ(ImportCode(processor, Fixture("leaf.der"), "pw"), seWrongPKCS12Context);
    EXPECT_EQ(ImportCode(processor, {}, "pw"), seWrongPKCS12Context);

    TScASN1Compiler compiler;
    ASSERT_TRUE(compiler.Parse(asn1_PFX_DESC, Fixture("default.p12")));
    compiler.GetLexem("Version").SetAsInteger(2);
    const TSecureBytes version2 = compiler.Build();
    EXPECT_EQ(ImportCode(processor, version2, "pw"), seWrongPKCS12Context);
}

}  // namespace
}  // namespace halvik::test
