/*
 * Checks the file storage against the openssl and ssh-keygen command-line tools: what one side
 * writes, the other has to read. One test copies encrypted key files of several formats into a
 * scratch directory, opens them as one key list, changes the storage password and hands the
 * rewritten files to the tools. The other stores a certificate with its private key, signs through
 * the CMS processor by certificate name and lets openssl verify the result. Both skip themselves
 * when a tool is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/ScConsts.h"
#include "security/cms/ScCMSProcessor.h"
#include "security/keystore/ScStorage.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::AsBytes;
using test::CertsDir;
using test::ReadFileBytes;
using test::Shell;
using test::TScratchDir;
using test::WriteFileBytes;

std::string SshDir() { return test::SourceDir() + "/tests/data/ssh"; }
std::string KeysDir() { return test::SourceDir() + "/tests/data/keys"; }

bool HavePeer(const std::string& tool) { return Shell("command -v " + tool); }

// Key files of every peer format, named *.key in one directory, open with the storage's
// password; after a password change every private key opens in openssl and ssh-keygen with
// the new one.
TEST(StoragePeers, KeyFilesOfThePeersAndThePasswordChange) {
    if (!HavePeer("openssl") || !HavePeer("ssh-keygen")) {
        GTEST_SKIP() << "openssl or ssh-keygen missing";
    }
    TScratchDir dir;
    // The second member is the item name: "putty2" is written as putty2.key below and then listed
    // as putty2.
    const std::vector<std::pair<std::string, std::string>> files = {
        {SshDir() + "/ecdsa256-enc.key", "openssh-ecdsa"},
        {SshDir() + "/ed25519256-enc.key", "openssh-ed25519"},
        {SshDir() + "/rsa1024-aes256-ctr.key", "openssh-rsa"},
        {SshDir() + "/rsa1024-v2.ppk", "putty2"},
        {SshDir() + "/rsa1024-v3-argon2id-m1024-t3-p1.ppk", "putty3"},
        {SshDir() + "/rsa1024-enc.ietf", "ietf"},
        {KeysDir() + "/rsa1024-enc.pem", "classic-pem"},
        {KeysDir() + "/rsa1024-pkcs8enc.pem", "pkcs8"},
    };
    // The source extensions (.ppk, .ietf, .pem) are lost here, so the storage has to tell the
    // formats apart by content.
    for (const auto& [from, name] : files) {
        WriteFileBytes(dir.File(name + ".key"), ReadFileBytes(from));
    }
    auto storage = TScFileStorage::Create();
    storage->SetPath(dir.Path());
    storage->SetPassword("secret");
    storage->SetAlgorithm(saAES256_cbc);
    auto keys = storage->GetKeys();
    ASSERT_EQ(keys->GetCount(), files.size());
    std::map<std::string, std::vector<uint8_t>> blobs;
    for (const auto& [from, name] : files) {
        const auto key = keys->KeyByName(name);
        EXPECT_TRUE(key->GetIsPrivate()) << name;
        // The public blob holds neither file format nor encryption, so it can identify the key
        // after the files are rewritten.
        blobs[name] = key->ExportSSHPublicBlob();
    }

    storage->ChangePassword("new password");
    // A second storage has no lists in memory, so its keys must come from the rewritten files.
    auto reader = TScFileStorage::Create();
    reader->SetPath(dir.Path());
    reader->SetPassword("new password");
    for (const auto& [from, name] : files) {
        const std::string path = dir.File(name + ".key");
        EXPECT_EQ(reader->GetKeys()->KeyByName(name)->ExportSSHPublicBlob(), blobs[name]) << name;
        std::string log;
        // With -noout only the exit status matters; the inner quotes keep the space in the
        // password from splitting the argument.
        EXPECT_TRUE(Shell("openssl pkey -passin 'pass:new password' -in " + path + " -noout", &log)) << name << log;
    }
    // ssh-keygen reads the stored RSA and ECDSA keys (PKCS#8) and prints their public line;
    // it reads no Ed25519 PKCS#8.
    for (const std::string name : {"openssh-ecdsa", "openssh-rsa", "classic-pem"}) {
        std::string line;
        ASSERT_TRUE(Shell("ssh-keygen -y -P 'new password' -f " + dir.File(name + ".key"), &line)) << line;
        auto key = TScKey::Create();
        key->ImportFrom(AsBytes(line));
        EXPECT_EQ(key->ExportSSHPublicBlob(), blobs[name]) << name;
    }
}

// Signing by certificate name from a file storage, twice; openssl verifies both messages.
TEST(StoragePeers, CMSProcessorSignsByNameForOpenSSL) {
    if (!HavePeer("openssl")) {
        GTEST_SKIP() << "openssl missing";
    }
    TScratchDir dir;
    auto storage = TScFileStorage::Create();
    // The storage gets its own subdirectory, apart from the message files this test writes.
    storage->SetPath(dir.File("store"));
    auto certificate = TScCertificate::Create();
    certificate->ImportFromFile(CertsDir() + "/rsa-keyed.pem");
    certificate->SetName("signer");
    storage->GetCertificates()->Add(certificate);
    auto listed = storage->GetCertificates()->CertificateByName("signer");
    auto privateKey = TScKey::Create();
    privateKey->ImportFromFile(CertsDir() + "/rsa-keyed.key");
    // Assign comes first, since SaveToStorage writes what the certificate's key holds at that
    // moment.
    listed->GetKey()->Assign(*privateKey);
    listed->GetKey()->SaveToStorage();

    TScCMSProcessor processor;
    processor.SetStorage(storage);
    processor.SetCertificateName("signer");
    const std::vector<uint8_t> content = AsBytes("signed by a stored certificate");
    WriteFileBytes(dir.File("content.txt"), content);
    // The second round shows that the first signing left the processor and the stored certificate
    // usable.
    for (int round = 0; round < 2; ++round) {
        const std::string out = dir.File("signed" + std::to_string(round) + ".der");
        WriteFileBytes(out, processor.Sign(content, true, ceDER));
        std::string log;
        // -noverify skips the signer's certificate chain but still checks the signature. No
        // content file is passed, so the message must carry the content itself.
        EXPECT_TRUE(Shell("openssl cms -verify -binary -noverify -inform DER -in " + out + " -out " +
                              dir.File("out.txt"), &log)) << log;
        EXPECT_EQ(ReadFileBytes(dir.File("out.txt")), content);
    }
    // Signing must not rename the certificate, take it out of its list or cost it the private key.
    EXPECT_EQ(listed->GetName(), "signer");
    EXPECT_EQ(listed->GetStorageList(), storage->GetCertificates().get());
    EXPECT_TRUE(listed->GetKey()->GetIsPrivate());
}

}  // namespace
}  // namespace halvik
