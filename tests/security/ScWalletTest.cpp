// The wallet storage on the wallets of tests/data/wallet (make-wallets.sh: openssl PKCS#12
// containers behind both wrapper variants, written by python3-cryptography), its damaged
// and borderline wrappers, the location rules and reading at first use.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "base/BufferedFileStream.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/keystore/ODBCSsoStorage.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::ErrorCodeOf;
using test::ReadFileBytes;
using test::TScratchDir;
using test::WriteFileBytes;

std::string WalletDir() {
    return test::SourceDir() + "/tests/data/wallet";
}

std::shared_ptr<TODBCSsoFileStorage> Wallet(const std::string& path,
                                            const std::string& fileName = "cwallet.sso") {
    auto storage = TODBCSsoFileStorage::Create();
    storage->SetPath(path);
    storage->SetFileName(fileName);
    return storage;
}

// The storage holds the client's key, its certificate (with the key) and the CA's.
void ExpectClientPair(TScStorage& storage) {
    auto expectedKey = TScKey::Create();
    expectedKey->ImportFromFile(WalletDir() + "/client.key");
    auto expectedCert = TScCertificate::Create();
    expectedCert->ImportFromFile(WalletDir() + "/client.pem");
    auto ca = TScCertificate::Create();
    ca->ImportFromFile(WalletDir() + "/ca.pem");

    const auto keys = storage.GetKeys();
    ASSERT_EQ(keys->GetCount(), 1u);
    EXPECT_TRUE(keys->GetKey(0)->IsEqual(*expectedKey));
    const auto certificates = storage.GetCertificates();
    ASSERT_EQ(certificates->GetCount(), 2u);
    const auto client = certificates->FindCertificate("client");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetRawData(), expectedCert->GetRawData());
    EXPECT_TRUE(client->GetKey()->GetIsPrivate());
    EXPECT_TRUE(client->GetKey()->IsEqual(*expectedKey));
    const bool caFound = certificates->GetCertificate(0)->GetRawData() == ca->GetRawData() ||
                         certificates->GetCertificate(1)->GetRawData() == ca->GetRawData();
    EXPECT_TRUE(caFound);
}

TEST(Wallet, BothVariantsHandOverTheClientCertificateAndKey) {
    const struct {
        std::string Path;
        std::string Password;
        std::streamoff Container;  // where the container starts
    } rows[] = {
        {WalletDir(), "Wallet-Pass-0016", 45},
        {WalletDir() + "/a5", "A5-Wallet-Pass-00020", 77},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Path);
        std::ifstream file(row.Path + "/cwallet.sso", std::ios::binary);
        EXPECT_EQ(std::string(TScPKCS12Processor::ReadSsoPassword(file)), row.Password);
        EXPECT_EQ(file.tellg(), row.Container);
        ExpectClientPair(*Wallet(row.Path));
    }
}

TEST(Wallet, DamagedAndBorderlineWrappers) {
    const struct {
        const char* File;
        std::string Password;  // empty: sePKCS12DataBroken
    } rows[] = {
        {"short-45", ""},  // one byte short of the least wrapper
        {"bang-46", "Wallet-Pass-0016"},
        {"version-7", "Wallet-Pass-0016"},
        {"version-5", ""},
        {"magic", ""},
        {"fixed", ""},
        {"tag", ""},
        {"a5-fill-0", std::string("twenty-three-characters\0", 24)},
        {"a5-fill-9", ""},
        {"a5-fill-mixed", ""},
        {"a5-key-text", ""},  // hexadecimal text with a bad pair: no short key reaches DES
        {"a5-data-text", ""},
        {"a5-no-container", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.File);
        std::ifstream file(WalletDir() + "/edges/" + row.File + ".sso", std::ios::binary);
        ASSERT_TRUE(file);
        if (row.Password.empty()) {
            EXPECT_EQ(ErrorCodeOf([&] { TScPKCS12Processor::ReadSsoPassword(file); }), sePKCS12DataBroken);
        } else {
            EXPECT_EQ(std::string(TScPKCS12Processor::ReadSsoPassword(file)), row.Password);
        }
    }
    // The 46-byte wallet passes the wrapper and fails in the container reader.
    const auto storage = Wallet(WalletDir() + "/edges", "bang-46.sso");
    const int code = ErrorCodeOf([&] { storage->GetKeys(); });
    EXPECT_NE(code, -1);
    EXPECT_NE(code, sePKCS12DataBroken);
}

TEST(Wallet, SetLocationSplitsFileAndDirectory) {
    const struct {
        const char* Location;
        const char* Path;
        const char* FileName;
    } rows[] = {
        {"/x/y/wallet.p12", "/x/y/", "wallet.p12"},
        {"/x/y", "/x/y", "cwallet.sso"},
        {"/x/y/", "/x/y/", "cwallet.sso"},
        {"/x/y/.", "/x/y/.", "cwallet.sso"},
        {"/x/y.d/keys", "/x/y.d/keys", "cwallet.sso"},
        {"wallet.sso", "", "wallet.sso"},
        {".", ".", "cwallet.sso"},
        {"", "", "cwallet.sso"},
        {" /x/w.sso", " /x/", "w.sso"},  // as given: no trimming
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Location);
        auto storage = TODBCSsoFileStorage::Create();
        storage->SetLocation(row.Location);
        EXPECT_EQ(storage->GetPath(), row.Path);
        EXPECT_EQ(storage->GetFileName(), row.FileName);
    }
    // The setters trim, and a path beginning with "." is taken from the start directory.
    auto storage = TODBCSsoFileStorage::Create();
    storage->SetPath(" ./w ");
    storage->SetFileName(" x.sso\t");
    EXPECT_EQ(storage->GetFullFileName(), TScStorage::StartDirectory() + "/./w/x.sso");
    auto copy = TODBCSsoFileStorage::Create();
    storage->AssignTo(*copy);
    EXPECT_EQ(copy->GetFullFileName(), storage->GetFullFileName());

    // SetLocation keeps the lists it finds.
    auto loaded = Wallet(WalletDir());
    const auto keys = loaded->GetKeys();
    loaded->SetLocation("/nowhere/at/all.sso");
    EXPECT_EQ(loaded->GetKeys(), keys);
}

// A change of place or ReadOnly, and Clear, forget the wallet with the lists: the next
// request reads the file at the storage's place now, and reports a file that is not there.
TEST(Wallet, ChangesReadTheWalletAgainAtItsPlace) {
    TScratchDir dir;
    WriteFileBytes(dir.File("one.sso"), ReadFileBytes(WalletDir() + "/cwallet.sso"));
    auto storage = Wallet(dir.Path(), "one.sso");
    ASSERT_EQ(storage->GetKeys()->GetCount(), 1u);

    storage->SetFileName("two.sso");
    EXPECT_THROW(storage->GetKeys(), EFileStreamError);
    storage->SetFileName("one.sso");
    ExpectClientPair(*storage);

    std::filesystem::rename(dir.File("one.sso"), dir.File("gone.sso"));
    storage->SetReadOnly(true);
    EXPECT_THROW(storage->GetCertificates(), EFileStreamError);
    std::filesystem::rename(dir.File("gone.sso"), dir.File("one.sso"));
    ExpectClientPair(*storage);  // a read-only wallet still reads

    // Clear drops the lists and leaves the file.
    storage->SetReadOnly(false);
    const auto key = storage->GetKeys()->GetKey(0);
    storage->Clear();
    EXPECT_TRUE(std::filesystem::exists(dir.File("one.sso")));
    ASSERT_EQ(storage->GetKeys()->GetCount(), 1u);
    EXPECT_NE(storage->GetKeys()->GetKey(0), key);
    EXPECT_TRUE(key->GetReady());  // an item taken before holds

    // Items added live in memory only; the folder is not written.
    auto extra = TScKey::Create();
    extra->ImportFromFile(WalletDir() + "/client.key");
    extra->SetName("extra");
    storage->GetKeys()->Add(extra);
    EXPECT_EQ(storage->GetKeys()->GetCount(), 2u);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
        1);
    storage->SetReadOnly(true);
    EXPECT_EQ(ErrorCodeOf([&] { storage->GetKeys()->Add(extra->Clone()); }), seChangingReadOnlyStorage);
}

// Counts the reads of one wallet file.
class TCountingWallet final : public TODBCSsoStorage {
public:
    std::atomic<int> Reads{0};

protected:
    void LoadWallet() override {
        ++Reads;
        std::ifstream file(WalletDir() + "/cwallet.sso", std::ios::binary);
        const TSecretString password = TScPKCS12Processor::ReadSsoPassword(file);
        ImportWallet(file, password);
    }
};

TEST(Wallet, ThreadsAskingForTheListsAtFirstUseReadTheFileOnce) {
    auto storage = std::make_shared<TCountingWallet>();
    constexpr int Threads = 8;
    std::latch start(Threads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const size_t count =
                i % 2 == 0 ? storage->GetKeys()->GetCount() : storage->GetCertificates()->GetCount();
            wrong += count != (i % 2 == 0 ? 1u : 2u);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(storage->Reads.load(), 1);
    storage->GetCRLs();
    EXPECT_EQ(storage->Reads.load(), 1);
}

}  // namespace
}  // namespace halvik
